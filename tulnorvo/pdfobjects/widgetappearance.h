// The building blocks of the widget appearances: DA parsing, the inset
// rectangle and the words of the text-field layout.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "domcolor.h"
#include "domfont.h"
#include "kplgeometry.h"
#include "kplstring.h"

namespace TulnOrvo {

// Each side moved in by dx (dy); a side shorter than twice that collapses
// to its middle; an empty rectangle stays.
void RectInset(KPL::RectTmpl<double>& rect, double dx, double dy);
// The colour of the first g, rg or k operator (its last 1, 3 or 4 numbers);
// none when there is none or too few numbers.
KPL::shared_ptr<KPL::IDOMColor> parseDefaultAppearanceColor(KPL::IKPLClassFactory* factory, std::string_view da);
// "/Name size Tf" from the first "/"; error 99 with the font-details text otherwise.
void parseDefaultAppearanceFont(std::string_view da, KPL::KPLSysString& fontName, float& fontSize);

// A word of the text layout: glyph entries (advances in ems), or a line
// break of its own.
struct CFormWord {
    struct Entry {
        uint32_t codePoint;
        float advance;
    };
    bool carriageReturn = false;
    std::vector<Entry> entries;

    float fullWidth() const;
    // The width after the leading white space; leading = full - visible.
    float getVisibleWidth() const;
    float leadingWidth() const;
    // The longest leading run that fits the width into first, the rest into
    // second; error 99 for a line break.
    void split(double width, CFormWord& first, CFormWord& second) const;
};

// Words at the text's line-break opportunities, carriage returns as words
// of their own, advances from the font library.
void splitTextIntoWords(KPL::IKPLClassFactory* factory, std::vector<CFormWord>& words, const KPL::U32String& text,
                        const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex);

}  // namespace TulnOrvo
