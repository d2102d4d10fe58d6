// Function dictionaries of shadings and the other emitters that need one.
#pragma once

#include "function.h"
#include "xlatdevice.h"

// One function as a PostScript function dictionary ("<</FunctionType ... >>\n"),
// stitched sub-functions within it. Nesting deeper than 32 is limitcheck.
int xlatWriteFunction(XlatDevice* dev, VmValue file, const FuncRecord* function);
