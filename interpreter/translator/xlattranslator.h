// The translator's entry points for the page-device code and the embedding.
#pragma once

#include "xlatjob.h"

// The open of "xlat" (separations 0) and "xlatsep" (1): a new empty
// dictionary, VM_TRUE when the options ask for no device, or an error code.
VmValue xlatOpen(VmContext* ctx, const char* options, int separations);
// The JPEG quality factors of the job's two quality steps, from systemdict's
// xlatstuff when it is there (typecheck when it is no dictionary).
int xlatQualityFactors(VmContext* ctx, XlatJob* job);
// Gives the two devices their open (before jobs run).
bool xlatRegister();
