// Entry of the function, image and halftone operators into the runtime.
#include "function.h"
#include "gfxprivate.h"
#include "image.h"

void gsRegisterPaintOperators() {
    vmRegisterOperator(SN_execfunction, opExecfunction);
    vmRegisterOperator(SN_image, opImage);
    vmRegisterOperator(SN_imagemask, opImage);
    vmRegisterOperator(SN_colorimage, opImage);
    vmSubsystems().destroy[VT_FUNCTION] = funcDestroy;
}
