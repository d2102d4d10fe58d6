// Downloaded PCL XL bitmap fonts: each character a DOM glyph whose content
// is its bitmap as a mask over a rectangle, gathered into one DOM Type 3
// font per version.
#include <cstdio>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "pdfobjects.h"
#include "pxlfont.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Turns the header and characters of a downloaded bitmap font into DOM Type 3 fonts, one per
// version. init checks the header and opens the first version. addChar makes a glyph from the
// bitmap, keeps it in a map shared by the versions and opens a new version when a code is
// redefined or the current one is completed. Glyphs enter a version's DOM font only in complete(),
// which startVersion and remove also run, so a font fetched earlier has none yet. Lookups by
// generation first find the version holding it. Glyph coordinates are in font dots.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlfontbitmap";

using Matrix = KPL::CTransformMatrix<double>;
using Rect = KPL::RectTmpl<double>;

// Being noreturn, it can end functions that have no value to return, as in getVersion and
// getResolution.
[[noreturn]] void fail(int32_t code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Values are stored high byte first: the bytes 0x01 0x2C give 300.
uint16_t get16(const KPL::CKPLBuffer& b, uint32_t at) { return uint16_t(*b.at(at) << 8 | *b.at(at + 1)); }
uint32_t get32(const KPL::CKPLBuffer& b, uint32_t at) {
    return uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// Orientations whose characters advance by their height.
bool sideways(uint8_t orientation) { return (orientation & ~2) != 0; }

KPL::shared_ptr<TulnOrvo::IPDFArray> numbers(std::initializer_list<double> values) {
    KPL::shared_ptr<TulnOrvo::IPDFArray> a = TulnOrvo::IPDFArray::create(0, false);
    for (double v : values) a->append(TulnOrvo::IPDFReal::create(v));
    return a;
}

}  // namespace

void CPxlBitmapFont::init(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation, const KPL::CKPLBuffer& header) {
    if (!root || generation < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_firstGeneration = generation;
    m_lastGeneration = -1;
    m_complete = false;
    if (header.size() < 8 || *header.at(0) != 0) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    m_orientation = *header.at(1);
    m_mapping = get16(header, 2);
    // A set that is not found is no error for the font: with a null set, unicodeOf passes codes
    // through unchanged. Other errors still end the init.
    try {
        IBuiltInSymbolSet::create(m_symbolSet, m_mapping);
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_SYMBOL_SET_NOT_FOUND) throw;
        m_symbolSet = nullptr;
    }
    if (*header.at(4) != 254 || *header.at(5) != 0) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    // Segments until 0xFFFF; each size is checked against the header before it is skipped.
    uint64_t at = 8;
    // Each segment is a 2-byte id and a 4-byte size, then its data. The end mark is read the same
    // way, so it needs its size bytes too, and the shortest header accepted has 8 + 6 = 14 bytes.
    for (;;) {
        if (at + 6 > header.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const uint16_t id = get16(header, uint32_t(at));
        const uint32_t size = get32(header, uint32_t(at + 2));
        at += 6;
        if (id == 0xFFFF) {
            startVersion(m_firstGeneration);
            return;
        }
        // The sum is made in 64 bits. In 32 bits a size of 0xFFFFFFFF at offset 14 would wrap to
        // 13 and pass the check.
        if (at + size > header.size()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (id == 0x4252) {  // "BR"
            m_xResolution = get16(header, uint32_t(at));
            m_yResolution = get16(header, uint32_t(at + 2));
            if (m_xResolution != m_yResolution) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        at += size;
    }
}

// For 300 dots per inch this gives 300, about 11.81 per millimetre and about 1.181 per tenth of a
// millimetre.
double CPxlBitmapFont::getResolution(int64_t measure) const {
    switch (measure) {
        case 0: return double(m_yResolution);
        case 1: return double(m_yResolution) / 25.4;
        case 2: return double(m_yResolution) / 254.0;
        default: fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
}

void CPxlBitmapFont::getGenerationRange(int64_t& first, int64_t& last) const {
    first = m_firstGeneration;
    last = m_lastGeneration;
}

// Versions adjoin: one closed at g - 1 is followed by one that starts at g. The reference points
// into m_versions, so it must not be kept across a startVersion, which may move the elements.
CPxlFontVersion& CPxlBitmapFont::getVersion(int64_t g) {
    for (CPxlFontVersion& v : m_versions)
        if (v.holds(g)) return v;
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

KPL::shared_ptr<KPL::IDOMFont> CPxlBitmapFont::getDOMFont(int64_t g, int32_t& faceIndex) {
    if (!(m_firstGeneration <= g && (m_lastGeneration == -1 || g <= m_lastGeneration)))
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    faceIndex = 0;
    return getVersion(g).font;
}

// Looks for a definition made exactly at g, not for one still valid at g. The blank glyphs that
// complete() adds carry -1 and so never match.
bool CPxlBitmapFont::isCharDefinedAt(int64_t g) {
    if (!(m_firstGeneration <= g && (m_lastGeneration == -1 || g <= m_lastGeneration))) return false;
    for (const auto& [code, at] : getVersion(g).definitions)
        if (at == g) return true;
    return false;
}

// The generation of the removal itself is outside the font: removed at 12, it last holds 11. The
// open version is completed first so that pages up to there find its glyphs; a version already
// closed keeps its end.
void CPxlBitmapFont::remove(int64_t g) {
    if (m_versions.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_lastGeneration = g - 1;
    complete();
    if (m_versions.back().last == -1) m_versions.back().last = g - 1;
}

// The old version is completed and closed before the new one is pushed, because complete() works
// on the last element. The new version inherits the definitions with their original generations,
// so earlier characters stay valid in it.
void CPxlBitmapFont::startVersion(int64_t g) {
    if (!m_versions.empty()) {
        complete();
        if (m_versions.back().last == -1) m_versions.back().last = g - 1;
    }
    CPxlFontVersion v;
    v.first = g;
    if (!m_versions.empty()) v.definitions = m_versions.back().definitions;
    v.font = createDOMFont();
    m_versions.push_back(std::move(v));
    m_complete = false;
}

KPL::shared_ptr<KPL::IDOMType3Font> CPxlBitmapFont::createDOMFont() {
    KPL::shared_ptr<TulnOrvo::IPDFDictionary> d = TulnOrvo::IPDFDictionary::create(m_root.get(), 2);
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // An identity matrix, since the glyphs are already laid out in dots.
    d->put("FontMatrix", numbers({1, 0, 0, 1, 0, 0}));
    // Quarter-turned characters swap their sides, so the box swaps the largest width and height as
    // well.
    const bool turned = sideways(m_orientation);
    d->put("FontBBox", numbers({0, 0, double(turned ? m_maxHeight : m_maxWidth),
                                double(turned ? m_maxWidth : m_maxHeight)}));
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = d;
    record.tempStore = m_root->getTempStore();
    record.factory = m_root.get();
    KPL::shared_ptr<KPL::IDOMType3Font> font =
        KPL::createInstance<KPL::IDOMType3Font>(m_root.get(), KPL::DOMClassID::CDOMType3Font, &record);
    if (!font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return font;
}

KPL::shared_ptr<KPL::IDOMBrush> CPxlBitmapFont::createBrush(const uint8_t* bits, uint32_t width, uint32_t height) {
    const uint32_t rowBytes = (width + 7) / 8;
    const uint64_t bytes = uint64_t(rowBytes) * height;
    // A character without pixels, such as an empty space, gets a brush that paints nothing. Only
    // in this case may bits be null, which addChar relies on.
    if (bytes == 0) return KPL::IDOMNullBrush::create(m_root.get());
    if (!bits || bytes > 0x7FFFFFFF) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return pxlRawMaskBrush(m_root, bits, rowBytes, width, height);
}

KPL::shared_ptr<KPL::IDOMBrush> pxlRawMaskBrush(const KPL::shared_ptr<ITulnOrvo>& root, const uint8_t* bits,
                                                uint32_t rowBytes, uint32_t width, uint32_t height) {
    KPL::IKPLClassFactory* f = root.get();
    const uint64_t bytes = uint64_t(rowBytes) * height;
    // The upper limit is there because the length is passed on as an int32_t.
    if (!bits || bytes == 0 || bytes > 0x7FFFFFFF) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The rows go from the character data to the image writer one at a time.
    KPL::shared_ptr<KPL::IInputStream> rows = KPL::IInputStream::createFromMemory(f, bits, int32_t(bytes), false, false);
    if (!rows) fail(KPL::KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (!rows->isOpen()) rows->open();
    if (!rows->isOpen()) fail(KPL::KPL_ERR_IMAGE_ENCODE, __LINE__);
    KPL::shared_ptr<KPL::ISession> session(root.get());
    KPL::shared_ptr<KPL::IKPLTempStore> store = session->getTempStore();
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    writer->open();
    KPL::shared_ptr<KPL::IImageFrameWriter> frame;
    KPL::shared_ptr<KPL::IDOMImage> image =
        KPL::IDOMRawImage::create(session, frame, KPL::IDOMColorSpaceDeviceGray::create(f), width, height, 1, 96.0, 96.0,
                                  KPL::eImageExtraChannelNone, reader, writer);
    if (!image || !frame) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A stored row may be narrower than the image's own: the rest is 0.
    std::vector<uint8_t> row(std::max<size_t>(rowBytes, (size_t(width) + 7) / 8), 0);
    for (uint32_t y = 0; y < height; ++y) {
        // A full stored row is read even if the image needs fewer bytes, so the next read starts
        // at the next row. With 2-byte rows and a width of 20, the third byte of each image row
        // stays 0.
        if (rows->read(row.data(), rowBytes) != int32_t(rowBytes)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        frame->writeScanLine(row.data());
    }
    // The rows must be flushed and the writer closed before the brush is used, as the image takes
    // its data from the reader of the same temporary store.
    frame->flush();
    writer->close();
    // The second rectangle maps one pixel to one unit, matching the width by height rectangle that
    // createGlyph fills.
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMMaskedBrush::create(
        f, image, KPL::IDOMNullBrush::create(f), Rect(0, 0, -1, -1), Rect(0, 0, double(width), double(height)),
        KPL::CDOMBrushMatrix(), 1.0f, {}, nullptr, nullptr);
    if (!brush) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return brush;
}

uint32_t CPxlBitmapFont::unicodeOf(uint16_t code) const {
    return m_symbolSet ? m_symbolSet->mapToUnicode(code) : code;
}

KPL::shared_ptr<KPL::IDOMGlyph> CPxlBitmapFont::createGlyph(uint16_t code, int16_t left, int16_t top, uint16_t w,
                                                            uint16_t h, const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    KPL::IKPLClassFactory* f = m_root.get();
    const double W = w, H = h, L = left, T = top;
    const bool turned = sideways(m_orientation);
    const double advance = turned ? H : W;
    const double cross = turned ? W : H;
    // The character rectangle (y down the rows) into glyph space (y up), and the offset of its box.
    Matrix place;
    double x = L, y = T - H;
    // Each matrix moves the turned bitmap into a box at the origin, and x and y say where that box
    // lies from the reference point. With left 2, top 20, width 10 and height 24, orientation 0
    // gives (2, -4), 1 gives (-4, -12), 2 gives (-12, -20) and 3 gives (-20, 2). Matrix and offset
    // must be changed together.
    switch (m_orientation) {
        case 0: place = Matrix(1, 0, 0, -1, 0, H); break;
        case 1: place = Matrix(0, -1, -1, 0, H, W); x = T - H; y = -(L + W); break;
        // The half turn of the portrait box (left, top - h, w, h).
        case 2: place = Matrix(-1, 0, 0, 1, W, 0); x = -(L + W); y = -T; break;
        case 3: place = Matrix(0, 1, 1, 0, 0, 0); x = -T; y = L; break;
        default: place = Matrix(1, 0, 0, -1, 0, H); break;
    }
    KPL::IDOMGlyph::Data d;
    d.advance = advance;
    d.uOffset = x;
    d.vOffset = y;
    d.unicode = KPL::U32String(1, char32_t(unicodeOf(code)));
    // The index is the character code itself, so it stays the same when a code is redefined in a
    // later version.
    d.glyphIndex = code;
    char name[16];
    std::snprintf(name, sizeof name, "id%u", unsigned(code));
    d.glyphName = KPL::IFontLibrary::create(f)->getGlyphName(name);
    d.bounds = Rect(0, 0, advance, cross);
    KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f, d);
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect = KPL::IDOMPathGeometry::createFromRect(f, Rect(0, 0, W, H), true, Matrix());
    KPL::shared_ptr<KPL::IDOMPathNode> node =
        KPL::IDOMPathNode::createFilled(f, rect, brush, Matrix(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    // The turn sits on the group, so the rectangle and its brush stay in bitmap coordinates for
    // all orientations.
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, place, nullptr);
    if (!glyph || !node || !group) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    group->appendChild(node);
    glyph->appendChild(group);
    return glyph;
}

void CPxlBitmapFont::addChar(int64_t g, uint32_t code32, const KPL::CKPLBuffer& data) {
    if (data.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (*data.at(0) != 0 || *data.at(1) != 0) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    const uint16_t code = uint16_t(code32);
    const int16_t left = int16_t(get16(data, 2));
    const int16_t top = int16_t(get16(data, 4));
    const uint16_t width = get16(data, 6);
    const uint16_t height = get16(data, 8);
    // A field of 0 or less counts as not set, so the first character sets both the minimum and the
    // maximum. Widths 20, 12 and 30 leave 12 and 30.
    const auto widen = [](int16_t& field, int16_t value, bool larger) {
        if (field <= 0 || (larger ? value > field : value < field)) field = value;
    };
    widen(m_minWidth, int16_t(width), false);
    widen(m_minHeight, int16_t(height), false);
    widen(m_maxWidth, int16_t(width), true);
    widen(m_maxHeight, int16_t(height), true);
    // Rows are padded to whole bytes: 10 by 12 pixels take 2 * 12 = 24 bytes, so the data needs at
    // least 34 with the 10 before the bitmap.
    const uint64_t bytes = uint64_t((width + 7) / 8) * height;
    // The whole bitmap must be there before any of it is read.
    if (10 + bytes > data.size()) fail(KPL::KPL_ERR_FONT_PROCESSING, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> brush = createBrush(bytes ? data.at(10) : nullptr, width, height);
    // Must come before the glyph is replaced: completing the old version adds what m_glyphs holds,
    // which must still be the old shape. If code 65 is defined at 4 and again at 7 in a font begun
    // at 3, the first version covers 3 to 6 with the old glyph and the second starts at 7 with the
    // new one.
    if (m_glyphs.count(code) || m_complete) startVersion(g);
    m_glyphs[code] = createGlyph(code, left, top, width, height, brush);
    m_versions.back().definitions[code] = g;
}

void CPxlBitmapFont::complete() {
    // A second call does nothing, so the glyphs are not added to the same DOM font twice.
    if (m_complete || m_versions.empty()) return;
    CPxlFontVersion& v = m_versions.back();
    // Glyph 0 has to exist because getGlyph falls back to it for undefined codes. Both blanks take
    // the smallest width and height seen so far.
    const bool lacksSpace = !v.definitions.count(32), lacksZero = !v.definitions.count(0);
    if (lacksSpace || lacksZero) {
        const uint16_t w = uint16_t(m_minWidth > 0 ? m_minWidth : 0), h = uint16_t(m_minHeight > 0 ? m_minHeight : 0);
        const uint32_t bytes = uint32_t((w + 7) / 8) * h;
        KPL::CKPLBuffer blank(bytes ? bytes : 1, true);
        // Before any character there is no size: the blank glyphs paint nothing.
        KPL::shared_ptr<KPL::IDOMBrush> brush = createBrush(blank.data(), bytes ? w : 0, bytes ? h : 0);
        for (uint16_t code : {uint16_t(32), uint16_t(0)}) {
            if (v.definitions.count(code)) continue;
            m_glyphs[code] = createGlyph(code, 0, 0, w, h, brush);
            // The version is still open here, so this stores -1: the code counts as defined for
            // getGlyph but belongs to no font event.
            v.definitions[code] = v.last;
        }
    }
    // The map also holds characters from earlier versions, so each DOM font is whole by itself and
    // unchanged glyphs are shared.
    for (const auto& [code, glyph] : m_glyphs) v.font->addGlyph(glyph);
    // From now on addChar opens a new version instead of changing this one.
    m_complete = true;
}

void CPxlBitmapFont::getGlyph(int64_t g, uint16_t code, KPL::U32String& unicode, int32_t& glyph, bool& indexRequired,
                              uint32_t, int32_t& writingMode) {
    indexRequired = true;
    writingMode = 0;
    const CPxlFontVersion& v = getVersion(g);
    auto it = m_glyphs.find(code);
    // The version's definitions decide, since m_glyphs may already hold codes of later versions. A
    // code first defined in a version starting at 9 gives glyph 0 when asked for at 5.
    glyph = v.definitions.count(code) && it != m_glyphs.end() ? int32_t(it->second->getGlyphIndex()) : 0;
    uint32_t u = unicodeOf(code);
    // Surrogates and values past the Unicode range are no characters, so a space is reported
    // instead; the glyph drawn is not affected.
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 32;
    unicode = KPL::U32String(1, char32_t(u));
}

KPL::shared_ptr<IPxlFont> createPxlFont(const KPL::shared_ptr<ITulnOrvo>& root, int64_t generation,
                                        const std::string& name, const KPL::CKPLBuffer& header) {
    const uint8_t scaling = *header.at(4);
    if (scaling == 254) {
        KPL::shared_ptr<CPxlBitmapFont> font = KPL::makeObject<CPxlBitmapFont>();
        // Errors from init pass to the caller, so a font that is returned already has its first
        // version open and can take characters.
        font->init(root, generation, header);
        return font;
    }
    if (scaling == 1) return CPxlTrueTypeFont::create(root, generation, name, header);
    return nullptr;
}

}  // namespace TulnOrvo
