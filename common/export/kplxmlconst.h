// Constants shared by the code that writes or checks XML text.
#pragma once

#include <cstdint>

#include "kplstring.h"

namespace KPL {

// True for the code points that may be written into XML text as they are:
// U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF. Tab, line feed
// and carriage return are refused, unlike XML's Char production.
bool isXmlTextChar(uint32_t codePoint) noexcept;

// The characters XML writers replace, and their replacements at the same
// positions: & < > " ' CR LF.
inline constexpr uint32_t kXmlEscapeCount = 7;
extern const char g_xmlEscapeChars[kXmlEscapeCount + 1];
extern const char* const g_xmlEscapeReplacements[kXmlEscapeCount];

// The XML Schema instance "type" attribute as Expat names it with the "|" separator.
extern const char g_xsiTypeExpatName[];

// Short shared texts.
extern const KPLSysString g_xmlColon;     // ":"
extern const KPLSysString g_xmlStar;      // "*"
extern const KPLSysString g_xmlStarStar;  // "**"
extern const KPLSysString g_xmlAt;        // "@"
extern const KPLSysString g_xmlEmpty;     // ""

}  // namespace KPL
