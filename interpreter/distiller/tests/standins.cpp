// Stand-ins for the entries the page-writing half calls that this half does
// not give yet: no glyph paths, font records freed whole.
#include "distpart1.h"
#include "vmcore.h"

int distIsGlyphPath(VmContext*, PathObj*) { return 0; }
void distFreeFontRecord(VmContext* ctx, DistFont* font) { memFree(ctx, font); }
