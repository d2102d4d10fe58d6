// Synthetic bold for PCL XL outline fonts: every character rendered once per
// substitution mode as a thickened one-bit bitmap and kept as a Type 3 glyph
// of the same form as a downloaded bitmap character.
#include <algorithm>
#include <cmath>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "pdfobjects.h"
#include "pxlfont.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Renders characters of another font as thickened bitmaps and serves them as glyphs of one Type 3
// font. init() makes the empty font and scales the source font's ascent and descent; addChar()
// then renders one character and leaves its glyph in m_pending. complete() hands pending glyphs to
// the Type 3 font, moves them to m_committed and sets the bounding box, so it has to run after the
// last addChar() for the font to hold them. getGlyph() and getVerticalOffset() search both maps
// and so also see glyphs not yet handed over.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlfontbold";

using Matrix = KPL::CTransformMatrix<double>;
using Rect = KPL::RectTmpl<double>;

// One glyph bitmap of a larger size would take hundreds of megabytes.
constexpr double kMaxPixelsPerEm = 16384;

[[noreturn]] void fail(int32_t code, int line) { KPL::throwKPLError(code, kPlace, line); }

KPL::shared_ptr<TulnOrvo::IPDFArray> numbers(std::initializer_list<double> values) {
    KPL::shared_ptr<TulnOrvo::IPDFArray> a = TulnOrvo::IPDFArray::create(0, false);
    for (double v : values) a->append(TulnOrvo::IPDFReal::create(v));
    return a;
}

// A field of zero or less counts as unset and takes whatever value comes. With larger false, 12
// then 8 then 20 leaves 8; with larger true the same run leaves 20.
void widen(int16_t& field, int16_t value, bool larger) {
    if (field <= 0 || (larger ? value > field : value < field)) field = value;
}

}  // namespace

KPL::shared_ptr<IPxlFont> CPxlEmboldenedFont::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                     const KPL::shared_ptr<IPxlFont>& font,
                                                     const KPL::shared_ptr<IBuiltInSymbolSet>& set, int64_t generation,
                                                     double size, double bold) {
    KPL::shared_ptr<CPxlEmboldenedFont> made = KPL::makeObject<CPxlEmboldenedFont>();
    made->init(root, font, set, generation, size, bold);
    return made;
}

void CPxlEmboldenedFont::makeType3Font() {
    m_dictionary = TulnOrvo::IPDFDictionary::create(m_root.get(), 2);
    if (!m_dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The identity matrix means glyph coordinates are bitmap pixels, the unit makeGlyph() uses.
    // The box below stays empty until complete() knows the largest glyph.
    m_dictionary->put("FontMatrix", numbers({1, 0, 0, 1, 0, 0}));
    m_dictionary->put("FontBBox", numbers({0, 0, 0, 0}));
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = m_dictionary;
    record.tempStore = m_root->getTempStore();
    record.factory = m_root.get();
    m_type3 = KPL::createInstance<KPL::IDOMType3Font>(m_root.get(), KPL::DOMClassID::CDOMType3Font, &record);
    if (!m_type3) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

void CPxlEmboldenedFont::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPxlFont>& font,
                              const KPL::shared_ptr<IBuiltInSymbolSet>& set, int64_t generation, double size,
                              double bold) {
    // A null symbol set is allowed: addChar() then takes the character code itself as the Unicode
    // value.
    if (!root || !font || generation < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_font = font;
    m_symbolSet = set;
    m_bold = bold;
    m_size = size;
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMFont> dom = font->getDOMFont(generation, face);
    makeType3Font();
    KPL::shared_ptr<KPL::IDOMFontSource> source = KPL::dynamicCast<KPL::IDOMFontSource>(dom);
    if (!source) fail(KPL::KPL_ERR_INVALID_GLYPHS, __LINE__);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(root.get());
    int32_t a = 0, d = 0;
    library->getAscentDescent(source, uint32_t(face), a, d);
    const uint32_t units = library->getUnitsPerEm(source, uint32_t(face));
    if (units == 0) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    // Font units become pixels at the size glyphs are rendered in, so getVerticalOffset() can mix
    // them with bitmap offsets. With an ascent of 1500, a size of 100 and 2000 units per em the
    // result is 75.
    m_ascent = a * size / units;
    m_descent = d * size / units;
}

// This and the next three methods throw whatever the argument, so callers must not treat this font
// like a downloaded one with a symbol set, a resolution or removable generations.
uint16_t CPxlEmboldenedFont::getSymbolSet() const { fail(KPL::KPL_ERR_UNDEFINED, __LINE__); }
double CPxlEmboldenedFont::getResolution(int64_t) const { fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__); }
bool CPxlEmboldenedFont::isCharDefinedAt(int64_t) { fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__); }
void CPxlEmboldenedFont::remove(int64_t) { fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__); }

// One Type 3 font serves all generations, so the generation is ignored and the face is 0.
KPL::shared_ptr<KPL::IDOMFont> CPxlEmboldenedFont::getDOMFont(int64_t, int32_t& faceIndex) {
    faceIndex = 0;
    return m_type3;
}

KPL::shared_ptr<KPL::IDOMGlyph> CPxlEmboldenedFont::findGlyph(uint16_t code, uint32_t mode) const {
    // Any nonzero mode shares slot 1, the same folding addChar() applies to the first byte of its
    // data.
    const uint32_t m = mode ? 1 : 0;
    if (auto it = m_committed[m].find(code); it != m_committed[m].end()) return it->second;
    if (auto it = m_pending[m].find(code); it != m_pending[m].end()) return it->second;
    return nullptr;
}

KPL::shared_ptr<KPL::IDOMBrush> CPxlEmboldenedFont::makeBrush(const uint8_t* rows, uint32_t rowBytes, uint32_t width,
                                                              uint32_t height) {
    KPL::IKPLClassFactory* f = m_root.get();
    // Tested before the size, so null rows are an error even for an empty image.
    if (!rows) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // An image of no samples: nothing to mask.
    if (width < 1 || height < 1) return KPL::IDOMNullBrush::create(f);
    if (width > 0xFFFF || height > 0xFFFF) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    // The product is taken in 64 bits because a row may be wider than its pixels need: 40000 bytes
    // by 65535 rows is over the limit below and must not wrap first.
    const uint64_t bytes = uint64_t(rowBytes) * height;
    if (bytes > 0x7FFFFFFF) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    return pxlRawMaskBrush(m_root, rows, rowBytes, width, height);
}

KPL::shared_ptr<KPL::IDOMBrush> CPxlEmboldenedFont::makeBlankBrush(uint32_t width, uint32_t height) {
    // An empty size has to leave here: the vector below would be empty, its data() may be null,
    // and makeBrush() rejects null rows.
    if (width < 1 || height < 1) return KPL::IDOMNullBrush::create(m_root.get());
    if (width > 0xFFFF || height > 0xFFFF) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    // Rows are padded to whole bytes, so a width of 9 takes 2 bytes.
    const uint32_t rowBytes = (width + 7) / 8;
    const std::vector<uint8_t> blank(size_t(rowBytes) * height, 0);
    return makeBrush(blank.data(), rowBytes, width, height);
}

KPL::shared_ptr<KPL::IDOMGlyph> CPxlEmboldenedFont::makeGlyph(uint16_t index, uint32_t unicode,
                                                              const KPL::KPLSysString& name, int32_t left, int32_t top,
                                                              uint32_t width, uint32_t height,
                                                              const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    KPL::IKPLClassFactory* f = m_root.get();
    KPL::IDOMGlyph::Data d;
    d.glyphIndex = index;
    d.unicode = KPL::U32String(1, char32_t(unicode));
    d.glyphName = KPL::IFontLibrary::create(f)->getGlyphName(name);
    // The advance is the bitmap's width, not the advance of the source font; getVerticalOffset()
    // relies on it to find the glyph's middle.
    d.advance = double(width);
    d.uOffset = double(left);
    // The offset is that of the bitmap's bottom edge: a top of 20 and a height of 25 give -5.
    d.vOffset = double(top) - double(height);
    d.bounds = Rect(0, 0, double(width), double(height));
    KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f, d);
    if (!glyph) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A glyph without area gets no path and stays an empty glyph with its index, name and code
    // point.
    if (width != 0 && height != 0) {
        const double w = width, h = height;
        // Bitmap rows run downwards while glyph space runs upwards, so the brush matrix maps y to
        // h - y. For a height of 25 the first row lands at 25 and the bottom edge at 0.
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
            f, KPL::IDOMPathGeometry::createFromRect(f, Rect(0, 0, w, h), true, Matrix()), brush,
            Matrix(1, 0, 0, -1, 0, h), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
        if (!node) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        glyph->appendChild(node);
    }
    return glyph;
}

void CPxlEmboldenedFont::addChar(int64_t generation, uint32_t code, const KPL::CKPLBuffer& data) {
    if (data.empty()) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint32_t mode = *data.at(0) ? 1 : 0;
    // A character already rendered in this mode is kept, so a repeated call costs no rendering and
    // cannot replace the glyph.
    if (code <= 0xFFFF && findGlyph(uint16_t(code), mode)) return;
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(m_root.get());
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMFont> dom = m_font->getDOMFont(generation, face);
    KPL::shared_ptr<KPL::IDOMFontSource> source = KPL::dynamicCast<KPL::IDOMFontSource>(dom);
    if (!source) fail(KPL::KPL_ERR_INVALID_GLYPHS, __LINE__);
    if (code > 0xFFFF) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint16_t v = m_symbolSet ? m_symbolSet->mapToUnicode(uint16_t(code)) : uint16_t(code);
    int32_t glyph = -1, keepVertical = 1;
    bool indexed = false;
    KPL::U32String text;
    // keepVertical goes in as 1 and the source font may clear it; only a glyph that comes back
    // with 1 is entered in m_sideways below.
    m_font->getGlyph(generation, v, text, glyph, indexed, *data.at(0), keepVertical);
    const uint32_t first = text.empty() ? 32 : uint32_t(text[0]);
    // A negative index means the source font gave none, so the glyph is looked up by the first
    // code point, or by a space when the text is empty.
    if (glyph < 0) glyph = library->getGlyphIndexForUnicode(dom, uint32_t(face), first);
    // Written as a negated comparison so that a size that is not a number fails too.
    if (!(m_size <= kMaxPixelsPerEm)) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    KPL::CGlyphBitmap bitmap;
    library->getGlyphBitmap(source, uint32_t(face), uint16_t(glyph), m_size, m_size, m_bold, bitmap);
    ++m_rendered;
    widen(m_minWidth, int16_t(bitmap.width), false);
    widen(m_minHeight, int16_t(bitmap.rows), false);
    widen(m_maxWidth, int16_t(bitmap.width), true);
    widen(m_maxHeight, int16_t(bitmap.rows), true);
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    if (!bitmap.data.empty()) {
        // Guards the division that follows. With 75 bytes in 25 rows each row has 3 bytes, or 24
        // bits, so a width above 24 is refused.
        if (bitmap.rows == 0) fail(KPL::KPL_ERR_INVALID_GLYPHS, __LINE__);
        const uint32_t rowBytes = bitmap.data.size() / bitmap.rows;
        if (uint64_t(rowBytes) * 8 < bitmap.width) fail(KPL::KPL_ERR_INVALID_GLYPHS, __LINE__);
        brush = makeBrush(bitmap.data.data(), rowBytes, bitmap.width, bitmap.rows);
    } else {
        brush = makeBlankBrush(bitmap.width, bitmap.rows);
    }
    KPL::KPLSysString name = ".notdef";
    if (glyph != 0) KPL::unicodeToGlyphName(first, name, false);
    // The suffix gives the two renderings of one character different glyph names in the same font.
    if (mode == 1) name += ".vert";
    m_pending[mode][uint16_t(code)] =
        makeGlyph(uint16_t(glyph), first, name, bitmap.left, bitmap.top, bitmap.width, bitmap.rows, brush);
    if (keepVertical == 1) m_sideways[uint16_t(glyph)] = true;
    // Makes the next complete() run again, so characters may still be added after an earlier one.
    m_finalised = false;
}

void CPxlEmboldenedFont::complete() {
    if (m_finalised) return;
    const uint32_t w = m_minWidth > 0 ? uint32_t(m_minWidth) : 0, h = m_minHeight > 0 ? uint32_t(m_minHeight) : 0;
    // Character codes 32 and 0 of mode 0 get blank glyphs when nothing was rendered for them,
    // sized by the smallest width and height seen. getGlyph() falls back to glyph 0, so the font
    // needs one.
    if (!m_committed[0].count(32) && !m_pending[0].count(32))
        m_type3->addGlyph(makeGlyph(32, 32, "space", 0, 0, w, h, makeBlankBrush(w, h)));
    if (!m_committed[0].count(0) && !m_pending[0].count(0))
        m_type3->addGlyph(makeGlyph(0, 0, ".notdef", 0, 0, w, h, makeBlankBrush(w, h)));
    // Each glyph passes to the font once: it moves to m_committed here, and clearing m_pending
    // keeps a later run from adding it again.
    for (uint32_t m = 0; m < 2; ++m) {
        for (const auto& [code, glyph] : m_pending[m]) {
            m_type3->addGlyph(glyph);
            m_committed[m][code] = glyph;
        }
        m_pending[m].clear();
    }
    m_dictionary->put("FontBBox", numbers({0, 0, double(m_maxWidth), double(m_maxHeight)}));
    m_finalised = true;
}

void CPxlEmboldenedFont::getGlyph(int64_t, uint16_t code, KPL::U32String& unicode, int32_t& glyph,
                                  bool& indexRequired, uint32_t subMode, int32_t& writingMode) {
    indexRequired = true;
    glyph = 0;
    uint32_t u = 32;
    // Code 0 and codes without a glyph both end as glyph 0 with a space as their text.
    if (code != 0) {
        if (KPL::shared_ptr<KPL::IDOMGlyph> found = findGlyph(code, subMode)) {
            glyph = found->getGlyphIndex();
            uint32_t single = 0;
            if (found->getCodePoint(single)) u = single;
        }
    }
    unicode = KPL::U32String(1, char32_t(u));
    // Sideways setting survives only for glyph indices addChar() noted in m_sideways.
    if (writingMode == 1 && !m_sideways.count(uint16_t(glyph))) writingMode = 0;
}

bool CPxlEmboldenedFont::getVerticalOffset(uint16_t code, int32_t, uint32_t subMode, int32_t writingMode, double& u,
                                           double& v) {
    u = v = 0;
    KPL::shared_ptr<KPL::IDOMGlyph> found = writingMode == 0 ? nullptr : findGlyph(code, subMode);
    if (!found) return false;
    const double bottom = found->getOffsetY(), left = found->getOffsetX(), width = found->getAdvanceX();
    // Both results are pixels times 100. With ascent 75, descent -20, bottom -5, left 2 and width
    // 40, u is (75 + 5 - 1) * 100 = 7900 and v is (2 + 20 - 20) * 100 = 200.
    u = double((float(m_ascent - bottom) - 1.0f) * 100.0f);
    v = (left + width * 0.5 + m_descent) * 100;
    return true;
}

}  // namespace TulnOrvo
