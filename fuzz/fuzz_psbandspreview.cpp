// The psbands target with the bands behind raster layer lists (overprint
// preview): recorded marks of any size, cut and replayed, paint only inside
// the bands, and every list is flushed and destroyed at the end.
#define PSBANDS_OVERPRINT_PREVIEW true
#include "fuzz_psbands.cpp"
