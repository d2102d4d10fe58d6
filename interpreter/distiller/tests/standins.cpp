// Stand-ins for the entries the page-writing half calls that this half does
// not give yet: no glyph paths, no pending save, colour operators through the
// colour records' writers not yet wired.
#include "distpart1.h"
#include "vmcore.h"

int distIsGlyphPath(VmContext*, PathObj*) { return 0; }
int distWritePendingSave(VmContext*, DistContent*) { return 0; }
int distWriteFillColour(VmContext*, DistContent*, DistColour*) { return 0; }
int distWriteStrokeColour(VmContext*, DistContent*, DistColour*) { return 0; }
