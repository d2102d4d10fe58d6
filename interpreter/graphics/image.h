// The image operators and the image continuation "@image".
#pragma once

#include "graphics.h"

// variant 0 image, 1 imagemask, 2 colorimage. The PDF reader passes the image
// dictionary (or stream dictionary), the colour of the image's space (none for
// a stencil mask) and whether it paints a soft mask itself; PostScript passes
// VM_NULL and none. Answers 2 (the continuation is pushed, or an empty image
// was skipped) or an error; PostScript operands are popped only on 2.
int imageSetup(VmContext* ctx, int variant, VmValue pdfDict, ColourRecord* colour, int callerSoftMask);
int opImage(VmContext* ctx, VmOperator* op);
