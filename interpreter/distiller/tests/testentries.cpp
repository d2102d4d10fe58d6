// Test-only entry for what the page-writing half calls and this half does
// not give: no glyph paths.
#include "distpart1.h"
#include "vmcore.h"

int distGlyphOutlineCount(VmContext*, PathObj*) { return 0; }
