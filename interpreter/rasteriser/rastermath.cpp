// Rounding to the nearest integer for the rasteriser (the saturating floor is
// the runtime's mathFloorToInt).
#include "band.h"

int64_t mathRoundToInt64(float x) {
    const double d = x;
    const double v = d >= 0 ? d + 0.5 : d - 0.5;
    if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) return v > 0 ? INT64_MAX : INT64_MIN;
    return int64_t(v);
}
