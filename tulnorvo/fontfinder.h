// Finding an installed font by name, for the root objects that have fonts of
// their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domfont.h"
#include "kplstring.h"

namespace TulnOrvo {

// The font's source and its index within a collection; error 115 for a name
// it does not know. A root without it knows no font.
class ITulnFontFinder {
public:
    virtual ~ITulnFontFinder() = default;
    virtual void findFont(std::string_view name, KPL::shared_ptr<KPL::IDOMFontSource>& source, uint32_t& index) = 0;
};

// A name the font library reports, without the carriage returns and line feeds some fonts carry.
inline std::string fontNameWithoutLineEnds(const KPL::KPLSysString& text) {
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s += c;
    return s;
}

}  // namespace TulnOrvo
