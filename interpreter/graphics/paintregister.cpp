// Entry of the function, image and halftone operators into the runtime.
#include "function.h"
#include "gfxprivate.h"

void gsRegisterPaintOperators() {
    vmRegisterOperator(SN_execfunction, opExecfunction);
    vmSubsystems().destroy[VT_FUNCTION] = funcDestroy;
}
