// The resident fonts (see orvofontbuiltin.h).
#include "orvofontbuiltin.h"

#include "domfont.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplstream.h"

namespace TulnOrvo {

namespace {

// Serves the resident fonts from a fixed table and measures their characters through the OpenType
// data behind them. A font object is made from one table row, and its data is opened the first
// time a glyph has to be looked up. Widths and glyph boxes both go through mapCharacter, so the
// two agree on which glyph a code stands for. A copy of a font is a light proxy that keeps its own
// serial and symbol set and shares the resident font with the other proxies made from it.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontbuiltin";

// Macros rather than constants, because a braced list can initialise the array member of a row
// directly; both are undefined again after the table. The bytes run from most to least
// significant.
#define TEXT_SET {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x23, 0xFF, 0xFE}
#define SYMBOL_SET {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}

// The columns follow the member order of Pcl5BuiltInFontInfo. Slanted rows have style 1, condensed
// rows 4 and rows that are both 5. Four rows name a symbol set of their own; the zero in the
// others keeps create from looking one up. The name is also what getDOMFont passes to
// openResidentFont, so changing it changes which data is asked for.
const Pcl5BuiltInFontInfo kFonts[] = {
    {"Courier", false, 0.602482, 0, 4099, 0, TEXT_SET, 0},
    {"Courier Bold", false, 0.602482, 0, 4099, 0, TEXT_SET, 3},
    {"Courier Italic", false, 0.602482, 1, 4099, 0, TEXT_SET, 0},
    {"Courier Bold Italic", false, 0.602482, 1, 4099, 0, TEXT_SET, 3},
    {"CG Times", true, 0.296288, 0, 4101, 0, TEXT_SET, 0},
    {"CG Times Bold", true, 0.296288, 0, 4101, 0, TEXT_SET, 3},
    {"CG Times Italic", true, 0.296288, 1, 4101, 0, TEXT_SET, 0},
    {"CG Times Bold Italic", true, 0.296288, 1, 4101, 0, TEXT_SET, 3},
    {"Letter Gothic", false, 0.50205, 0, 4102, 0, TEXT_SET, 0},
    {"Letter Gothic Bold", false, 0.50205, 0, 4102, 0, TEXT_SET, 3},
    {"Letter Gothic Italic", false, 0.50205, 1, 4102, 0, TEXT_SET, 0},
    {"CG Omega", true, 0.277727, 0, 4113, 0, TEXT_SET, 0},
    {"CG Omega Bold", true, 0.277727, 0, 4113, 0, TEXT_SET, 3},
    {"CG Omega Italic", true, 0.277727, 1, 4113, 0, TEXT_SET, 0},
    {"CG Omega Bold Italic", true, 0.277727, 1, 4113, 0, TEXT_SET, 3},
    {"Coronet", true, 0.203712, 1, 4116, 0, TEXT_SET, 0},
    {"Clarendon Condensed", true, 0.222273, 4, 4140, 0, TEXT_SET, 3},
    {"Univers Medium", true, 0.333295, 0, 4148, 0, TEXT_SET, 0},
    {"Univers Bold", true, 0.333295, 0, 4148, 0, TEXT_SET, 3},
    {"Univers Medium Italic", true, 0.333295, 1, 4148, 0, TEXT_SET, 0},
    {"Univers Bold Italic", true, 0.333295, 1, 4148, 0, TEXT_SET, 3},
    {"Univers Medium Condensed", true, 0.222273, 4, 4148, 0, TEXT_SET, 0},
    {"Univers Bold Condensed", true, 0.222273, 4, 4148, 0, TEXT_SET, 3},
    {"Univers Medium Condensed Italic", true, 0.222273, 5, 4148, 0, TEXT_SET, 0},
    {"Univers Bold Condensed Italic", true, 0.222273, 5, 4148, 0, TEXT_SET, 3},
    {"Antique Olive", true, 0.296288, 0, 4168, 0, TEXT_SET, 0},
    {"Antique Olive Bold", true, 0.333295, 0, 4168, 0, TEXT_SET, 3},
    {"Antique Olive Italic", true, 0.296288, 1, 4168, 0, TEXT_SET, 0},
    {"Garamond Antiqua", true, 0.25928, 0, 4197, 0, TEXT_SET, 0},
    {"Garamond Halbfett", true, 0.277727, 0, 4197, 0, TEXT_SET, 3},
    {"Garamond Kursiv", true, 0.24072, 1, 4197, 0, TEXT_SET, 0},
    {"Garamond Halbfett Kursiv", true, 0.25928, 1, 4197, 0, TEXT_SET, 3},
    {"Marigold", true, 0.222273, 0, 4297, 0, TEXT_SET, 0},
    {"Albertus Medium", true, 0.314849, 0, 4362, 0, TEXT_SET, 1},
    {"Albertus Extra Bold", true, 0.370417, 0, 4362, 0, TEXT_SET, 4},
    {"Arial", true, 0.277832, 0, 16602, 0, TEXT_SET, 0},
    {"Arial Bold", true, 0.277832, 0, 16602, 0, TEXT_SET, 3},
    {"Arial Italic", true, 0.277832, 1, 16602, 0, TEXT_SET, 0},
    {"Arial Bold Italic", true, 0.277832, 1, 16602, 0, TEXT_SET, 3},
    {"Symbol", true, 0.25, 0, 16686, 621, SYMBOL_SET, 0},
    {"Times New Roman", true, 0.25, 0, 16901, 0, TEXT_SET, 0},
    {"Times New Roman Bold", true, 0.25, 0, 16901, 0, TEXT_SET, 3},
    {"Times New Roman Italic", true, 0.25, 1, 16901, 0, TEXT_SET, 0},
    {"Times New Roman Bold Italic", true, 0.25, 1, 16901, 0, TEXT_SET, 3},
    {"NimbusMonoPS-Regular", false, 0.6, 0, 24579, 0, TEXT_SET, 0},
    {"NimbusMonoPS-Bold", false, 0.6, 0, 24579, 0, TEXT_SET, 3},
    {"NimbusMonoPS-Italic", false, 0.6, 1, 24579, 0, TEXT_SET, 0},
    {"NimbusMonoPS-BoldItalic", false, 0.6, 1, 24579, 0, TEXT_SET, 3},
    {"Helvetica", true, 0.278, 0, 24580, 0, TEXT_SET, 0},
    {"Helvetica Bold", true, 0.278, 0, 24580, 0, TEXT_SET, 3},
    {"Helvetica Oblique", true, 0.278, 1, 24580, 0, TEXT_SET, 0},
    {"Helvetica Bold Oblique", true, 0.278, 1, 24580, 0, TEXT_SET, 3},
    {"Helvetica Narrow", true, 0.228, 4, 24580, 0, TEXT_SET, 0},
    {"Helvetica Narrow Bold", true, 0.228, 4, 24580, 0, TEXT_SET, 3},
    {"Helvetica Narrow Oblique", true, 0.228, 5, 24580, 0, TEXT_SET, 0},
    {"Helvetica Narrow Bold Oblique", true, 0.228, 5, 24580, 0, TEXT_SET, 3},
    {"Palatino", true, 0.25, 0, 24591, 0, TEXT_SET, 0},
    {"Palatino Bold", true, 0.25, 0, 24591, 0, TEXT_SET, 3},
    {"Palatino Italic", true, 0.25, 1, 24591, 0, TEXT_SET, 0},
    {"Palatino Bold Italic", true, 0.25, 1, 24591, 0, TEXT_SET, 3},
    {"ITC Avant Garde Gothic Book", true, 0.277, 0, 24607, 0, TEXT_SET, 0},
    {"ITC Avant Garde Gothic Demi", true, 0.28, 0, 24607, 0, TEXT_SET, 2},
    {"ITC Avant Garde Gothic Book Oblique", true, 0.277, 1, 24607, 0, TEXT_SET, 0},
    {"ITC Avant Garde Gothic Demi Oblique", true, 0.28, 1, 24607, 0, TEXT_SET, 2},
    {"ITC Bookman Demi", true, 0.34, 0, 24623, 0, TEXT_SET, 2},
    {"ITC Bookman Light", true, 0.32, 0, 24623, 0, TEXT_SET, -3},
    {"ITC Bookman Demi Italic", true, 0.34, 1, 24623, 0, TEXT_SET, 2},
    {"ITC Bookman Light Italic", true, 0.3, 1, 24623, 0, TEXT_SET, -3},
    {"New Century Schoolbook Roman", true, 0.278, 0, 24703, 0, TEXT_SET, 0},
    {"New Century Schoolbook Bold", true, 0.287, 0, 24703, 0, TEXT_SET, 3},
    {"New Century Schoolbook Italic", true, 0.278, 1, 24703, 0, TEXT_SET, 0},
    {"New Century Schoolbook Bold Italic", true, 0.287, 1, 24703, 0, TEXT_SET, 3},
    {"Times Roman", true, 0.25, 0, 25093, 0, TEXT_SET, 0},
    {"Times Bold", true, 0.25, 0, 25093, 0, TEXT_SET, 3},
    {"Times Italic", true, 0.25, 1, 25093, 0, TEXT_SET, 0},
    {"Times Bold Italic", true, 0.25, 1, 25093, 0, TEXT_SET, 3},
    {"Wingdings", true, 1.0, 0, 31402, 18540, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
    {"ITC Zapf Chancery Medium Italic", true, 0.22, 1, 45099, 0, TEXT_SET, 0},
    {"ITC Zapf Dingbats", true, 0.278, 0, 45101, 460, SYMBOL_SET, 0},
    {"StandardSymbolsPS", true, 0.25, 0, 45358, 621, SYMBOL_SET, 0},
};

#undef TEXT_SET
#undef SYMBOL_SET

// Holds the table to the count the header promises; adding or dropping a row stops the build until
// both are updated.
static_assert(sizeof kFonts / sizeof kFonts[0] == 80);

// Surrogates are no characters by themselves: 0xD7FF and 0xE000 pass, while 0xD800 to 0xDFFF fail.
bool validScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

// The result points into the static table, so it stays valid for the whole run and the caller must
// not free it.
const Pcl5BuiltInFontInfo* pcl5BuiltInFonts(size_t& count) {
    count = sizeof kFonts / sizeof kFonts[0];
    return kFonts;
}

// Copies the row into the new font, so the caller's struct may go away afterwards; the name inside
// it is copied as a pointer and has to live on, as the literals in the table do.
KPL::shared_ptr<CPcl5BuiltInFont> CPcl5BuiltInFont::create(KPL::IKPLClassFactory* factory,
                                                           const Pcl5BuiltInFontInfo& info) {
    if (!factory) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<CPcl5BuiltInFont> font = KPL::makeObject<CPcl5BuiltInFont>();
    // Kept as a plain pointer without ownership and used again when getDOMFont first opens the
    // data, so the factory must outlive the font.
    font->m_factory = factory;
    font->m_info = info;
    font->m_library = KPL::IFontLibrary::create(factory);
    // What isBound reports. It is decided by typeface and not by symbolSet, so Wingdings, with a
    // symbol set of 18540, still reports unbound.
    font->m_symbolFont = info.typeface == 16686 || info.typeface == 45358;
    // The symbol set is fetched just to read its type and is then let go. Rows with 0 skip this
    // and keep the member's default type of 1.
    if (info.symbolSet != 0) {
        KPL::shared_ptr<IBuiltInSymbolSet> set;
        IBuiltInSymbolSet::create(set, info.symbolSet);
        font->m_fontType = uint8_t(set->getSymbolSetType());
    }
    return font;
}

// Makes a proxy onto this font instead of a second font, so the opened data is shared. Wrapping
// this in a new shared_ptr relies on the reference count being kept with the object, because
// another pointer already holds the font. Note that the proxy's create takes symbolSet before
// serial, the reverse of the order here; a negative serial is refused there.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5BuiltInFont::copyFont(int32_t serial, uint32_t symbolSet) {
    return CPcl5BuiltInFontProxy::create(KPL::shared_ptr<IPcl5UnderlyingFont>(this), symbolSet, serial);
}

// A resident font is permanent: clearing the flag is accepted and changes nothing, setting it is
// error 16. A proxy is what can be temporary.
void CPcl5BuiltInFont::setTemporary(bool temporary) {
    if (temporary) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
}

uint64_t CPcl5BuiltInFont::getCharacterComplement() const {
    uint64_t v = 0;
    // Each byte pushes the earlier ones up, so the first ends on top: the text rows give
    // 0xFFFFFFFF0023FFFE.
    for (uint8_t b : m_info.complement) v = (v << 8) | b;
    return v;
}

float CPcl5BuiltInFont::getPitchAtOnePoint() const {
    // The space width in em is its width in points at one point, and 72 points make an inch, so
    // the quotient is characters per inch at that size. Courier gives 72 / 0.602482, about 119.5,
    // which is about 9.96 at 12 point. A zero width gives 0 instead of a division by zero.
    return m_info.spaceWidth == 0 ? 0.0f : float(72.0 / m_info.spaceWidth);
}

// Opens the data on first use and keeps it. The member is set last, so a failure on the way leaves
// it empty and the next call tries again.
KPL::shared_ptr<KPL::IDOMFont> CPcl5BuiltInFont::getDOMFont() {
    if (!m_domFont) {
        KPL::shared_ptr<KPL::IInputStream> stream;
        openResidentFont(stream, m_factory, m_info.name);
        KPL::shared_ptr<KPL::IDOMFontOpenType> font = KPL::IDOMFontOpenType::create(m_factory, stream);
        if (!font) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
        font->setPermissionMark(true);
        m_domFont = font;
    }
    return m_domFont;
}

// Takes the code itself as the Unicode value. On each path text ends up with exactly one
// character, which the callers check, and a glyph of 0 comes back together with approximate set.
void CPcl5BuiltInFont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    glyph = 0;
    approximate = false;
    text.clear();
    // Code 0 and the Wingdings code 32 become a space without a glyph, and they return before the
    // font data is opened.
    if ((code == 32 && m_info.typeface == 31402) || code == 0) {
        text.push_back(U' ');
        approximate = true;
        return;
    }
    char32_t c = code;
    // A 16-bit code can be a lone surrogate, which must not get into the text; a space takes its
    // place.
    if (!validScalar(c)) {
        text.push_back(U' ');
        approximate = true;
        return;
    }
    text.push_back(c);
    glyph = m_library->getGlyphIndexForUnicode(getDOMFont(), 0, c);
    // Symbol faces keep their characters either at the symbol codes or at U+F000 above them.
    if (glyph == 0 && m_info.symbolSet != 0) {
        // The two ranges do not overlap, so at most one second lookup runs. Code 0xF041 is tried
        // again at 0x41, and 0x41 at 0xF041. The text keeps the first value either way; just the
        // glyph changes.
        if (c >= 0xF020 && c <= 0xF0FF) glyph = m_library->getGlyphIndexForUnicode(getDOMFont(), 0, c - 0xF000);
        if (c >= 0x20 && c <= 0xFF) glyph = m_library->getGlyphIndexForUnicode(getDOMFont(), 0, c + 0xF000);
    }
    if (glyph == 0) approximate = true;
}

// Returns false, with width untouched, when there is no glyph to measure. A code without a glyph
// ends that way whatever useMissingGlyph says; the flag changes the result for a space that does
// have a glyph.
bool CPcl5BuiltInFont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    if (!m_library) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    mapCharacter(code, text, glyph, approximate);
    if (approximate && glyph == 0 && !useMissingGlyph) return false;
    if (text.size() != 1) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // A real space, such as code 32 in Courier, is held back here unless the caller asked for
    // missing glyphs as well.
    if (text[0] == U' ' && !useMissingGlyph) return false;
    // The mapped glyph: a symbol face may hold the character at its symbol code, not at the text's.
    if (!approximate && glyph == 0) glyph = m_library->getGlyphIndexForUnicode(getDOMFont(), 0, text[0]);
    if (glyph == 0) return false;
    KPL::IDOMGlyph::Data record;
    m_library->getGlyphMetrics(getDOMFont()->getFontSource(), 0, glyph, record);
    width = float(record.advance);
    return true;
}

// Finds its glyph as getAdvanceWidth does, but has no special case for a space: code 32 in Courier
// returns whatever box the font data records for it.
KPL::RectTmpl<double> CPcl5BuiltInFont::getGlyphBounds(uint16_t code) {
    if (!m_library) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    const KPL::RectTmpl<double> none(0, 0, -1, -1);
    KPL::U32String text;
    uint16_t glyph = 0;
    bool approximate = false;
    mapCharacter(code, text, glyph, approximate);
    if (approximate && glyph == 0) return none;
    if (text.size() != 1) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // The glyph the advance is measured by.
    if (!approximate && glyph == 0) glyph = m_library->getGlyphIndexForUnicode(getDOMFont(), 0, text[0]);
    if (glyph == 0) return none;
    KPL::IDOMGlyph::Data record;
    m_library->getGlyphMetrics(getDOMFont()->getFontSource(), 0, glyph, record);
    return record.bounds;
}

// The override the interface asks for; it ignores the last two arguments, so the box is the same
// for any direction or rotation.
void CPcl5BuiltInFont::getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t, int32_t) {
    bounds = getGlyphBounds(code);
}

KPL::RectTmpl<double> CPcl5BuiltInFontProxy::getGlyphBounds(uint16_t code) {
    // The one-argument getGlyphBounds is not an override, so it has to be reached through the
    // concrete class. The cast also means that the proxy must hold a resident font directly and
    // not another proxy.
    auto* resident = dynamic_cast<CPcl5BuiltInFont*>(&font());
    if (!resident) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    return resident->getGlyphBounds(code);
}

KPL::shared_ptr<CPcl5BuiltInFontProxy> CPcl5BuiltInFontProxy::create(const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                                                                     uint32_t symbolSet, int32_t serial) {
    // With these checks a proxy's serial is 0 or more and can't be mistaken for the -1 of the
    // resident font.
    if (!font || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5BuiltInFontProxy> proxy = KPL::makeObject<CPcl5BuiltInFontProxy>();
    proxy->m_font = font;
    proxy->m_serial = serial;
    proxy->m_symbolSet = symbolSet;
    return proxy;
}

// Passes on the held font rather than this proxy, so copies of copies stay one step from the
// resident font. The symbol set argument is ignored and the copy keeps this proxy's own.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5BuiltInFontProxy::copyFont(int32_t serial, uint32_t) {
    return create(m_font, m_symbolSet, serial);
}

IPcl5UnderlyingFont& CPcl5BuiltInFontProxy::font() const {
    // The constructor leaves the font empty until create fills it in; this turns a use in that
    // state into an error rather than a null dereference.
    if (!m_font) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    return *m_font;
}

}  // namespace TulnOrvo
