// Entry of the function, image and halftone operators into the runtime.
#include "blend.h"
#include "function.h"
#include "gfxprivate.h"
#include "halftone.h"
#include "image.h"
#include "vmidiom.h"

// Connects the paint operators to the runtime by filling its tables: one handler per operator
// name, then the destroy callbacks by value type, then two makers for the idiom code. The three
// image names share opImage, so a change there reaches all of them. Each call or assignment here
// stands alone, with no result checked.
void gsRegisterPaintOperators() {
    vmRegisterOperator(SN_execfunction, opExecfunction);
    vmRegisterOperator(SN_sym_tulnblend, opTulnBlend);
    vmRegisterOperator(SN_image, opImage);
    vmRegisterOperator(SN_imagemask, opImage);
    vmRegisterOperator(SN_colorimage, opImage);
    vmRegisterOperator(SN_sethalftone, opSethalftone);
    vmRegisterOperator(SN_setscreen, opSetscreen);
    vmRegisterOperator(SN_setcolorscreen, opSetcolorscreen);
    vmRegisterOperator(SN_currentscreen, opCurrentscreen);
    vmRegisterOperator(SN_currentcolorscreen, opCurrentcolorscreen);
    vmRegisterOperator(SN_currenthalftone, opCurrenthalftone);
    vmRegisterOperator(SN_defaultspot, opDefaultspot);
    vmSubsystems().destroy[VT_FUNCTION] = funcDestroy;
    vmSubsystems().destroy[VT_HALFTONE] = htDestroy;
    idiomSetPatternSpotMaker(htPatternSpotProc);  // bind's pattern spot idioms
    idiomSetRectPathMaker(gsRectPathOperator);    // and its rectangle idiom
}
