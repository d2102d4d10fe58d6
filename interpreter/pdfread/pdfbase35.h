// The PDF font loader's question to its host about the standard fonts: which
// font an unembedded standard font is to be looked up by when its glyph
// names are not all standard ones.
#pragma once

#include "pdfread.h"

// The replacement name the host assigns to a standard font name, or the
// empty marker. One for the process; null: no host answers.
extern VmValue (*pdfBase35SubstituteHook)(VmContext* ctx, VmValue name);
// Whether the loaded font (by its name) is the one the host assigned to the standard name: 1 or 0.
// Such a font is the document's font in its own right, not a stand-in that writers name by the
// standard name. Null: no host answers.
extern int (*pdfBase35EquivalentHook)(VmContext* ctx, VmValue standardName, VmValue fontName);

// Whether a simple font's /Differences name a glyph outside the standard
// Latin set at a code of 0 to 255: 0 when they do, 10 when not (a symbolic
// font, no Encoding dictionary or no Differences), or an error (typecheck
// for a descriptor's /Flags that is not an integer).
int pdfDifferencesNonStandard(VmContext* ctx, PdfFile* pf, VmDict* font);
