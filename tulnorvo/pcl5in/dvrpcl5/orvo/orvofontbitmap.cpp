// Bitmap soft fonts (see orvofontbitmap.h) and the choice of back-end for a
// downloaded font header.
#include "orvofontbitmap.h"

#include <algorithm>
#include <cstdio>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "kplbitsamples.h"
#include "kplimageframe.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "orvofontintellifont.h"
#include "orvofonttruetype.h"
#include "orvofonttype3.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontbitmap";

// A view of a download's big-endian bytes; it owns nothing, so the buffer must outlive it. Each
// read goes through need(), which throws when the field would end past the data, so callers can
// read by offset without a size check of their own.
struct Bytes {
    const uint8_t* data;
    size_t size;
    void need(size_t end) const {
        if (end > size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    }
    uint8_t u8(size_t at) const {
        need(at + 1);
        return data[at];
    }
    uint32_t u16(size_t at) const {
        need(at + 2);
        return uint32_t(data[at]) << 8 | data[at + 1];
    }
    // The cast through 16 bits restores the sign: bytes FF FE read as 65534 and come back as -2.
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

// Shared, immutable cells: copies of a font hold the same ones.
struct CGlyphCell : public virtual KPL::IRCObject {
    // Filled in by addCharacter before the cell enters m_glyphs and not written afterwards, which
    // is what lets copies of a font share it. The map holds it as a plain IRCObject, so glyph()
    // and finalise() cast back to this type.
    CPcl5BitmapFont::Glyph glyph;
};

}  // namespace

// Picks the class by the format in byte 2. Format 16 is shared by two kinds: byte 70 equal to 254
// means bitmap, anything else goes to TrueType, so the bitmap test has to come first. A header
// under three bytes throws, while an unknown format gives nullptr, which the caller must handle.
KPL::shared_ptr<IPcl5SoftFont> createPcl5SoftFont(KPL::IKPLClassFactory* factory, const uint8_t* header, size_t size,
                                                  int32_t serial) {
    const Bytes b{header, size};
    const uint8_t format = b.u8(2);
    if (format == 0 || format == 20 || (format == 16 && size > 70 && header[70] == 254))
        return CPcl5BitmapFont::create(factory, header, size, serial);
    if (format == 15 || format == 16) return CPcl5TrueTypeFont::create(factory, header, size, serial);
    if (format == 10 || format == 11) return CPcl5Intellifont::create(factory, header, size, serial);
    return nullptr;
}

KPL::shared_ptr<CPcl5BitmapFont> CPcl5BitmapFont::create(KPL::IKPLClassFactory* factory, const uint8_t* header,
                                                         size_t size, int32_t serial) {
    if (!factory || !header || size == 0 || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5BitmapFont> font = KPL::makeObject<CPcl5BitmapFont>();
    font->m_session = pcl5SoftFontSession(factory, kPlace);
    // The raw factory pointer is the session's own, not the caller's argument; m_session is held
    // beside it and the two are set together, here and in copyFont.
    font->m_factory = font->m_session->getClassFactory();
    font->m_serial = serial;
    font->init(header, size);
    return font;
}

// Reads the header into the fields and derives the em scale all later geometry uses. The 64-byte
// minimum covers the fixed fields; the resolution fields of format 20 lie beyond it and rely on
// the checks in Bytes.
void CPcl5BitmapFont::init(const uint8_t* header, size_t size) {
    const Bytes b{header, size};
    if (size < 64) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    const uint8_t format = b.u8(2);
    if (format != 0 && format != 20 && format != 16) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    if (format == 16 && size < 72) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_xResolution = m_yResolution = 300;
    if (format == 20) {
        m_xResolution = uint16_t(b.u16(64));
        m_yResolution = uint16_t(b.u16(66));
        // A zero resolution falls back to 300, which also keeps the divisions by resolution below
        // defined.
        if (m_xResolution == 0) m_xResolution = 300;
        if (m_yResolution == 0) m_yResolution = 300;
    } else if (format == 16) {
        for (size_t k = 64; k < 70; ++k)
            if (header[k] != 0) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
        if (header[70] != 254 || header[71] != 0) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
        // Segments: id, 32-bit size, data; the walk ends at 0xFFFF or the header's end.
        size_t at = b.u16(0);
        while (at + 6 <= size) {
            const uint32_t id = b.u16(at);
            const uint32_t length = b.u32(at + 2);
            at += 6;
            if (id == 0xFFFF) break;
            // Compared by subtraction, since at + length could wrap where size_t has 32 bits; the
            // loop condition has already made sure that at does not exceed size. The end marker is
            // tested first, so its length is not checked.
            if (length > size - at) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
            // This segment replaces the default of 300 dpi. The two values must be equal and not
            // zero; if the segment occurs twice, the later one wins.
            if (id == 0x4252) {
                const uint32_t x = b.u16(at), y = b.u16(at + 2);
                if (x != y || x == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
                m_xResolution = m_yResolution = uint16_t(x);
            }
            at += length;
        }
    }
    m_fontType = b.u8(3);
    // A bound font's type is the symbol-set type its codes print by: 0 to 3.
    if (m_fontType > 3) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_style = uint16_t(b.u8(4) << 8 | b.u8(23));
    m_orientation = b.u8(12) <= 3 ? b.u8(12) : 0;
    m_fixedPitch = b.u8(13) == 0;
    m_symbolSet = uint16_t(b.u16(14));
    // The 16-bit field counts quarter-dots and byte 40 adds 1/1024 dots: a field of 120 with a
    // zero byte gives 120 * 256 / 1024 = 30 dots. The height below is built the same way, so 200
    // gives 50 dots.
    const double pitchDots = (double(b.u16(16)) * 256 + b.u8(40)) / 1024;
    const double heightDots = (double(b.u16(18)) * 256 + b.u8(41)) / 1024;
    m_strokeWeight = int8_t(b.u8(24));
    m_typeface = uint16_t(b.u8(26) << 8 | b.u8(25));
    const int8_t underlineDistance = int8_t(b.u8(30));
    const uint8_t underlineHeight = b.u8(31);
    m_fontNumber = b.u32(44);
    try {
        IBuiltInSymbolSet::create(m_symbolSetObject, m_symbolSet);
    } catch (const KPL::CKPLError& e) {
        // Error 126 leaves the font usable without a symbol set: makeGlyph and mapCharacter then
        // take the character code itself as the text. Other errors pass on to the caller.
        if (e.getErrorCode() != 126) throw;
        m_symbolSetObject = nullptr;
    }
    m_height = float(heightDots / m_yResolution * 72);
    // The floor of a quarter point keeps the dot sizes finite for a header with zero height;
    // m_height itself keeps the value read.
    const double h = std::max(0.25, double(m_height));
    // Em units per dot. A height of 50 dots at 300 dpi is 12 points, so one dot is 72 / 300 / 12 =
    // 0.02 em and 50 dots make exactly 1 em.
    m_xDot = 72.0 / m_xResolution / h;
    m_yDot = 72.0 / m_yResolution / h;
    // Characters per inch if the font were one point high: 300 / 30 dots * 12 points = 120. Zero
    // stands for a header without a pitch, and getAdvanceWidth tests for it before dividing.
    m_pitchAtOnePoint = pitchDots == 0 ? 0.0f : float(m_xResolution / pitchDots * h);
    m_underlinePosition = float(underlineDistance * m_yDot);
    m_underlineThickness = float(underlineHeight * m_yDot);
    m_domFont = pcl5NewType3Font(m_factory, kPlace);
}

// The copy shares the glyph cells but gets a DOM font of its own, and m_built stays false, so it
// has to be finalised separately. The symbol set argument is ignored. Fields are copied one by
// one: a new member must be added here too.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5BitmapFont::copyFont(int32_t serial, uint32_t) {
    if (serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5BitmapFont> copy = KPL::makeObject<CPcl5BitmapFont>();
    copy->m_session = m_session;
    copy->m_factory = m_factory;
    copy->m_glyphs = m_glyphs;
    copy->m_box = m_box;
    copy->m_domFont = pcl5NewType3Font(m_factory, kPlace);
    copy->m_cellBytes = m_cellBytes;
    copy->m_symbolSet = m_symbolSet;
    copy->m_symbolSetObject = m_symbolSetObject;
    copy->m_fontType = m_fontType;
    copy->m_typeface = m_typeface;
    copy->m_fontNumber = m_fontNumber;
    copy->m_style = m_style;
    copy->m_strokeWeight = m_strokeWeight;
    copy->m_fixedPitch = m_fixedPitch;
    copy->m_pitchAtOnePoint = m_pitchAtOnePoint;
    copy->m_underlinePosition = m_underlinePosition;
    copy->m_underlineThickness = m_underlineThickness;
    copy->m_xResolution = m_xResolution;
    copy->m_yResolution = m_yResolution;
    copy->m_height = m_height;
    copy->m_orientation = m_orientation;
    copy->m_xDot = m_xDot;
    copy->m_yDot = m_yDot;
    copy->m_serial = serial;
    copy->m_temporary = true;
    return copy;
}

// Decodes one character into a cell, makes its DOM glyph and stores it under the code, replacing
// an earlier one. The map and the byte count change last, so a refused download leaves the earlier
// character in place.
void CPcl5BitmapFont::addCharacter(uint16_t code, const uint8_t* data, size_t size) {
    const Bytes b{data, data ? size : 0};
    if (size == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    const uint8_t klass = b.u8(3);
    if (b.u8(0) != 4 || b.u8(1) != 0 || b.u8(2) != 14 || (klass != 1 && klass != 2))
        KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    KPL::shared_ptr<CGlyphCell> cell = KPL::makeObject<CGlyphCell>();
    Glyph& g = cell->glyph;
    g.left = b.s16(6);
    g.top = b.s16(8);
    g.width = b.u16(10);
    g.height = b.u16(12);
    g.deltaX = b.s16(14);
    // A short download could otherwise ask for a 65535 x 65535 cell.
    if (g.width > kMaxSide || g.height > kMaxSide) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    const size_t rowBytes = (size_t(g.width) + 7) / 8;
    const Glyph* old = glyph(code);
    // The cell being replaced does not count against the limit. Stored cells have all passed the
    // test below, so m_cellBytes stays within kMaxFontBytes and the subtraction there cannot wrap.
    // The largest cell, 16384 x 16384, takes 2048 * 16384 bytes, half the limit.
    const size_t others = m_cellBytes - (old ? old->rows.size() : 0);
    if (rowBytes * g.height > kMaxFontBytes - others) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    g.rows.assign(rowBytes * g.height, 0);
    if (klass == 1) {
        // Rows the download does not hold completely stay blank.
        for (uint32_t y = 0; y < g.height; ++y) {
            const size_t at = 16 + size_t(y) * rowBytes;
            if (at + rowBytes > size) break;
            std::copy(data + at, data + at + rowBytes, g.rows.begin() + ptrdiff_t(size_t(y) * rowBytes));
        }
    } else {
        KPL::shared_ptr<KPL::IBitSampleWriter> bits;
        if (!KPL::IBitSampleWriter::create(1, bits) || !bits)
            pcl5Fail("Failed to create bit writer for bitmap character", kPlace, __LINE__);
        size_t at = 16;
        uint32_t y = 0;
        std::vector<uint8_t> row(rowBytes);
        while (y < g.height) {
            // A row is a repeat count, then run lengths that alternate between 0 and 1 dots,
            // starting with 0, until the width is reached. With a width of 10, the bytes 1, 3, 4,
            // 3 give three 0s, four 1s and three 0s, on two rows. A run of 0 only switches the
            // colour, so 255, 0, 45 is one run of 300. Unlike class 1, data that ends early
            // throws.
            const uint32_t repeat = b.u8(at++);
            std::fill(row.begin(), row.end(), 0);
            bits->setBuffer(row.data());
            uint32_t x = 0;
            uint16_t colour = 0;
            while (x < g.width) {
                const uint32_t run = b.u8(at++);
                // Checked before the samples are written, because the row buffer holds just one
                // row of the cell.
                if (x + run > g.width) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
                for (uint32_t k = 0; k < run; ++k) bits->writeSample(colour);
                x += run;
                colour ^= 1;
            }
            bits->flush();
            // Repeats stop at the cell's last row.
            for (uint32_t k = 0; k <= repeat && y < g.height; ++k, ++y)
                std::copy(row.begin(), row.end(), g.rows.begin() + ptrdiff_t(size_t(y) * rowBytes));
        }
    }
    // A finalised font stays as pages have it; so does the glyph a new one replaces.
    if (old || m_built) renewDOMFont();
    // An empty cell, such as a space, gets no brush; makeGlyph then builds a glyph that has an
    // advance but draws nothing.
    KPL::shared_ptr<KPL::IDOMBrush> paint;
    if (g.width > 0 && g.height > 0) {
        paint = KPL::IDOMMaskedBrush::create(m_factory, cellImage(g), KPL::IDOMNullBrush::create(m_factory),
                                             KPL::RectTmpl<double>(0, 0, -1, -1),
                                             KPL::RectTmpl<double>(0, 0, double(g.width), double(g.height)),
                                             KPL::CTransformMatrix<double>(), 1.0f, {}, nullptr, nullptr);
        if (!paint) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    }
    // Must come after renewDOMFont: makeGlyph grows m_box, and the outgoing DOM font is to be
    // assembled with the box of its own glyphs.
    g.dom = makeGlyph(code, g, paint);
    m_cellBytes = others + g.rows.size();
    m_glyphs[code] = cell;
}

KPL::shared_ptr<KPL::IDOMImage> CPcl5BitmapFont::cellImage(const Glyph& g) {
    KPL::shared_ptr<KPL::IKPLTempStore> store = m_session->getTempStore();
    if (!store) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    writer->open();
    KPL::shared_ptr<KPL::IImageFrameWriter> frame;
    // The 96 dpi here is not the font's resolution; makeGlyph scales the cell from dots to em
    // units with m_xDot and m_yDot.
    KPL::shared_ptr<KPL::IDOMImage> image =
        KPL::IDOMRawImage::create(m_session, frame, KPL::IDOMColorSpaceDeviceGray::create(m_factory), g.width,
                                  g.height, 1, 96.0, 96.0, KPL::eImageExtraChannelNone, reader, writer);
    if (!image || !frame) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    const size_t rowBytes = (size_t(g.width) + 7) / 8;
    for (uint32_t y = 0; y < g.height; ++y) frame->writeScanLine(g.rows.data() + size_t(y) * rowBytes);
    frame->flush();
    return image;
}

// Wraps the painted cell in a group that places and turns it, and as a side effect widens m_box by
// the result. The box is not shrunk when a character is removed or replaced.
KPL::shared_ptr<KPL::IDOMGlyph> CPcl5BitmapFont::makeGlyph(uint16_t code, const Glyph& g,
                                                           const KPL::shared_ptr<KPL::IDOMBrush>& paint) {
    KPL::IKPLClassFactory* f = m_factory;
    KPL::IDOMGlyph::Data d;
    d.glyphIndex = code;
    d.unicode.assign(1, pcl5SoftFontText(m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code));
    // Quarter-dots to em: a deltaX of 120 is 30 dots, or 0.6 em at 0.02 em a dot.
    d.advance = g.deltaX * 0.25 * m_xDot;
    d.fontAdvance = d.advance;
    char name[16];
    std::snprintf(name, sizeof name, "id%u", unsigned(code));
    d.glyphName = KPL::IFontLibrary::create(f)->getGlyphName(KPL::sysStr(name));
    // The cell's rows run down from its top edge, the top offset above the baseline; y is upwards.
    const double m = g.left * m_xDot, o = g.top * m_yDot;
    KPL::CTransformMatrix<double> place;
    // Each matrix flips the rows to y upwards, moves the cell by its offsets and applies the turn:
    // 1 is a quarter clockwise, 2 a half, 3 a quarter counterclockwise. With m = 0.04 and o = 0.6
    // the cell's top left corner lands at (0.04, 0.6) upright and at (0.6, -0.04) for orientation
    // 1.
    switch (m_orientation) {
        case 1: place = KPL::CTransformMatrix<double>(0, -1, -1, 0, o, -m); break;
        case 2: place = KPL::CTransformMatrix<double>(-1, 0, 0, 1, -m, -o); break;
        case 3: place = KPL::CTransformMatrix<double>(0, 1, 1, 0, -o, m); break;
        default: place = KPL::CTransformMatrix<double>(1, 0, 0, -1, m, o); break;
    }
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, place, nullptr);
    if (!group) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    if (paint) {
        // The rectangle is in dots, the same space as the brush's target rectangle in
        // addCharacter, and the node's matrix scales both to em units. Change one and the other
        // must follow.
        KPL::shared_ptr<KPL::IDOMPathGeometry> cell = KPL::IDOMPathGeometry::createFromRect(
            f, KPL::RectTmpl<double>(0, 0, double(g.width), double(g.height)), true, KPL::CTransformMatrix<double>());
        KPL::shared_ptr<KPL::IDOMPathNode> node =
            cell ? KPL::IDOMPathNode::createFilled(f, cell, paint, KPL::CTransformMatrix<double>(m_xDot, 0, 0, m_yDot, 0, 0),
                                                   nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0)
                 : nullptr;
        if (!node) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        group->appendChild(node);
    }
    d.bounds = group->getBounds(true, false);
    KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f, d);
    if (!glyph) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    glyph->appendChild(group);
    m_box.unionRect(d.bounds);
    return glyph;
}

// Call this before changing m_glyphs: the present font is completed with the glyphs as they stand,
// since getDOMFont may already have handed it out.
void CPcl5BitmapFont::renewDOMFont() {
    if (m_domFont) finalise();
    m_domFont = pcl5NewType3Font(m_factory, kPlace);
    m_built = false;
}

// Returns the font whether or not it has been assembled; its glyphs arrive with finalise().
KPL::shared_ptr<KPL::IDOMFont> CPcl5BitmapFont::getDOMFont() {
    if (!m_domFont) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    return m_domFont;
}

void CPcl5BitmapFont::finalise() {
    if (m_built) return;
    if (!m_domFont) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    std::map<uint16_t, KPL::shared_ptr<KPL::IDOMGlyph>> glyphs;
    for (const auto& [code, object] : m_glyphs)
        if (const auto* cell = dynamic_cast<const CGlyphCell*>(object.get())) glyphs[code] = cell->glyph.dom;
    pcl5AssembleType3Font(m_session, *m_domFont, m_box, glyphs, kPlace);
    // Set only after the assembly succeeded, so a call that threw can be repeated.
    m_built = true;
}

// An unknown code is ignored. The erase comes last because it may free the cell that old points
// to.
void CPcl5BitmapFont::removeCharacter(uint16_t code) {
    const Glyph* old = glyph(code);
    if (!old) return;
    renewDOMFont();
    m_cellBytes -= old->rows.size();
    m_glyphs.erase(code);
}

KPL::RectTmpl<double> CPcl5BitmapFont::getGlyphBounds(uint16_t code) const {
    const Glyph* g = glyph(code);
    if (!g || !g->dom) return KPL::RectTmpl<double>(0, 0, -1, -1);
    KPL::RectTmpl<double> b = g->dom->getBox();
    // A glyph without ink gives an empty box at the origin, distinct from the (0, 0, -1, -1) of a
    // code without a glyph.
    if (b.width < 0 || b.height < 0) return KPL::RectTmpl<double>(0, 0, 0, 0);
    // The box grown to hold the origin.
    if (b.x > 0) b.width += b.x, b.x = 0;
    // Growing moves the near edge to 0 and keeps the far one: y = 0.2 with height 0.5 becomes y =
    // 0 with height 0.7. A box wholly on the negative side is stretched up to 0 instead: x = -0.8
    // with width 0.5 gets width 0.8.
    if (b.y > 0) b.height += b.y, b.y = 0;
    if (b.x + b.width < 0) b.width = -b.x;
    if (b.y + b.height < 0) b.height = -b.y;
    return b;
}

// The pointer belongs to the cell in m_glyphs, so it must not be used after that code is replaced
// or removed.
const CPcl5BitmapFont::Glyph* CPcl5BitmapFont::glyph(uint16_t code) const {
    auto it = m_glyphs.find(code);
    if (it == m_glyphs.end()) return nullptr;
    const CGlyphCell* cell = dynamic_cast<const CGlyphCell*>(it->second.get());
    return cell ? &cell->glyph : nullptr;
}

void CPcl5BitmapFont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyphId, bool& approximate) {
    // A code without a glyph reports id 0 but still gets its text.
    glyphId = glyph(code) ? code : 0;
    text.assign(1, pcl5SoftFontText(m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code));
    approximate = true;
}

bool CPcl5BitmapFont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    const Glyph* g = glyph(code);
    if (!g) {
        if (!useMissingGlyph) return false;
        // The header's pitch stands in for the absent glyph, in em units: 72 / 120 = 0.6, the same
        // as 30 dots of 0.02 em.
        width = m_pitchAtOnePoint == 0 ? 0.0f : 72.0f / m_pitchAtOnePoint;
        return true;
    }
    // Code 0 shares its id with the one mapCharacter reports for absent glyphs, so its width is
    // given only if the caller accepts the missing glyph.
    if (code == 0 && !useMissingGlyph) return false;
    width = float(g->deltaX * 0.25 * m_xDot);
    return true;
}

}  // namespace TulnOrvo
