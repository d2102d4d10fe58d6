// XML text escaping.
#include "kplxmlescape.h"

#include "kplxmlconst.h"

namespace KPL {

// Escapes text for XML through a table lookup per byte, after optionally turning characters that
// XML text may not hold into spaces.
KPLSysString xmlEscapeText(std::string_view text, bool replaceInvalid) {
    KPLSysString cleaned;
    if (replaceInvalid) {
        U32String points;
        // Text that cannot be converted gives an empty result, just as empty input does.
        if (!convertUTF8ToU32String(text, points)) return KPLSysString();
        for (char32_t& c : points) {
            if (c != U'\t' && c != U'\n' && c != U'\r' && !isXmlTextChar(uint32_t(c))) c = U' ';
        }
        if (!convertU32StringToUTF8(points, cleaned)) return KPLSysString();
        // From here text views cleaned, which must therefore outlive the loop.
        text = cleaned;
    }
    KPLSysString out;
    out.reserve(text.size());
    for (char c : text) {
        const char* replacement = nullptr;
        for (uint32_t i = 0; i < kXmlEscapeCount; ++i) {
            if (g_xmlEscapeChars[i] == c) {
                replacement = g_xmlEscapeReplacements[i];
                break;
            }
        }
        if (replacement)
            out += replacement;
        else
            out += c;
    }
    return out;
}

}  // namespace KPL
