// PostScript glyph names and Unicode values (the Adobe Glyph List, the ITC
// Zapf Dingbats list and the digit names, carried as sorted tables).
#pragma once

#include <cstdint>

#include "kplstring.h"

namespace KPL {

// The Unicode value a glyph name stands for. With validate, a value outside
// U+0020..U+D7FF, U+E000..U+FFFD and U+10000..U+10FFFF is refused (it is
// still stored in code). stripSuffix cuts "A.sc" at its last full stop.
bool glyphNameToUnicode(const KPLSysString& name, uint32_t& code, bool validate, bool acceptDigitNames,
                        bool stripSuffix, bool acceptDingbats);
// The standard name of a value (the first in name order), else "uniXXXX";
// false only when there is no standard name and noFallback is set.
bool unicodeToGlyphName(uint32_t code, KPLSysString& name, bool noFallback);

}  // namespace KPL
