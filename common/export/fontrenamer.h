// The font renamer: every OpenType font met in the content is replaced by a
// copy named with a fresh subset tag: six random capitals, "+" and the
// font's own PostScript name (a tag it already had dropped), at most 63
// characters. Names are unique for the life of the transform; each distinct
// font (and face) is renamed once. Type 3 fonts are kept.
//
// Threads: the names given out are kept under a lock of their own, so one
// transform may serve several walks. Errors (place
// "transforms\\fontrenamer"): 15 an abort; 16 an empty root object; 2402 a
// font without PostScript name; 99 "Failed to create a unique font name for
// a font in IFontRenamerTransform"; errors of the font copy are passed on.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IFontRenamerTransform : public ITransform {
public:
    static KPL::shared_ptr<IFontRenamerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                         const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
