// The TrueType hint processor: fonts whose hinting instructions do not run
// cleanly are refused or replaced. Mode 1 refuses a TrueType font with a
// glyph whose instructions fail (error 132); mode 3 gives every TrueType
// font a copy without any instructions (and without 'cvt ', 'fpgm', 'prep');
// any other mode gives a copy without the instructions of the failing glyphs
// only, and the font itself when none fails. CFF-flavoured fonts pass.
// Each font (and face) is looked at once; a copy is a single font (face 0).
//
// Threads: one walk at a time. Errors (place "transforms\\tthintprocessor"):
// 15 an abort; 16 an empty root object or font; 132 "Invalid TrueType
// instructions encountered"; errors of the font checks are passed on.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ITrueTypeHintProcessorTransform : public ITransform {
public:
    enum eMode : uint32_t { eModeAllow = 0, eModeError = 1, eModeStrip = 2, eModeStripAll = 3 };
    static KPL::shared_ptr<ITrueTypeHintProcessorTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                                   uint32_t mode,
                                                                   const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
