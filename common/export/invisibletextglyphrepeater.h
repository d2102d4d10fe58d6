// The invisible-text glyph repeater: every invisible glyph run in an
// OpenType font moves to a copy of the font in which each character code
// reaches a glyph (and a glyph name) of its own: a glyph that several codes
// share is repeated once for each further code. Visible runs and Type 3 runs
// are never touched. One copy per font and face for the life of the
// transform; a font whose copy cannot be made keeps its runs (tried again
// on the next run).
//
// Threads: the copies are kept under a lock of their own, so one transform
// may serve several walks. Errors (place
// "transforms\\invisibletextglyphrepeater"): 15 an abort; 16 an empty root
// object or node; 2 no font library; 2402 "Could not hash font".
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IInvisibleTextUnicodeGlyphRepeater : public ITransform {
public:
    static KPL::shared_ptr<IInvisibleTextUnicodeGlyphRepeater> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                                      const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
