// Form XObjects: their preparation (the form dictionary execform takes) and
// the form frame of Do.
#pragma once

#include "pdfcontent.h"

// Set on a content state's fill and stroke colours while a form runs through
// execform: the form paints in the colour it inherits. Colour operators clear it.
inline constexpr uint32_t PDFC_INHERITED = 0x2000000;

// Paints the form XObject `stream` for Do (its name stays on the operand
// stack). 2 when frames were pushed; 0 with *run a procedure for the caller
// to run (a transparency-group form), or an error.
int pdfFormDispatch(VmContext* ctx, PdfContentState* cs, VmValue stream, VmValue* run);

// The prepared form dictionary of a form XObject (one reference): the
// stream's entries with /PaintProc, /FormType 1 and a resolved /BBox and
// /Matrix ([1 0 0 1 0 0] when absent). Kept by the file for later uses.
VmValue pdfPrepareForm(VmContext* ctx, PdfContentState* cs, VmValue stream);
