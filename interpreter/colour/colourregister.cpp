// Entry of the colour operators into the runtime.
#include "colourops.h"
#include "graphics.h"

void colourRegister() {}
