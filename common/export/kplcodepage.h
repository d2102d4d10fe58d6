// Narrow text in legacy code pages, decoded to UTF-16.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplstring.h"

namespace TulnOrvo {

// The fallback encodings of NarrowStringToU16String.
enum ENarrowEncoding : int {
    kNarrowSystem = 0,      // the system code page: Windows-1252 here
    kNarrowMacRoman = 1,
    kNarrowWindows1252 = 2,
    kNarrowPDFText = 3,     // a PDF text string, UTF-8 byte-order mark allowed
    kNarrowShiftJIS = 4,
};

// Each raises error 19 for a byte (or byte sequence) the code page leaves
// undefined.
KPL::KPLString Windows1252StringToU16String(std::string_view bytes);
KPL::KPLString MacRomanStringToU16String(std::string_view bytes);
// Shift-JIS as Windows code page 932; truncated double-byte codes are error 19 too.
KPL::KPLString ShiftJISStringToU16String(std::string_view bytes);

// Well-formed UTF-8 is decoded as such; other bytes by the fallback encoding.
// When that encoding leaves a byte undefined, the whole string is decoded as
// a PDF text string instead; error 19 when that fails as well.
KPL::KPLString NarrowStringToU16String(std::string_view bytes, int fallbackEncoding);

}  // namespace TulnOrvo
