// The conformance modes of the output, from the SDK job's paint flags taken
// when the job opened and the latched level.
#include "distpart1.h"

int distPdfAMode(DistState* state) {
    if (!(state->jobPaintFlags & 0x4u)) return 0;
    return distParams(state)->compatLevel == 17 ? 2 : 1;
}

int distPdfXMode(DistState* state) {
    if (!(state->jobPaintFlags & 0x2u)) return 0;
    return distParams(state)->compatLevel == 16 ? 4 : 1;
}
