// Bitmap soft fonts (see orvofontbitmap.h) and the choice of back-end for a
// downloaded font header.
#include "orvofontbitmap.h"

#include <algorithm>

#include "kplerror.h"
#include "orvofontintellifont.h"
#include "orvofonttruetype.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontbitmap";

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
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

// Shared, immutable cells: copies of a font hold the same ones.
struct CGlyphCell : public virtual KPL::IRCObject {
    CPcl5BitmapFont::Glyph glyph;
};

bool validScalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

KPL::shared_ptr<IPcl5SoftFont> createPcl5SoftFont(KPL::IKPLClassFactory* factory, const uint8_t* header, size_t size,
                                                  int32_t serial) {
    const Bytes b{header, size};
    const uint8_t format = b.u8(2);
    if (format == 0 || format == 20 || (format == 16 && size > 70 && header[70] == 254))
        return CPcl5BitmapFont::create(factory, header, size, serial);
    if (format == 15 || format == 16) return CPcl5TrueTypeFont::create(factory, header, size, serial);
    if (format == 10 || format == 11) return CPcl5Intellifont::create(header, size, serial);
    return nullptr;
}

KPL::shared_ptr<CPcl5BitmapFont> CPcl5BitmapFont::create(KPL::IKPLClassFactory*, const uint8_t* header, size_t size,
                                                         int32_t serial) {
    if (!header || size == 0 || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5BitmapFont> font = KPL::makeObject<CPcl5BitmapFont>();
    font->m_serial = serial;
    font->init(header, size);
    return font;
}

void CPcl5BitmapFont::init(const uint8_t* header, size_t size) {
    const Bytes b{header, size};
    const uint8_t format = b.u8(2);
    if (format != 0 && format != 20 && format != 16) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    if (size < (format == 16 ? 72u : 64u)) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_xResolution = m_yResolution = 300;
    if (format == 20) {
        m_xResolution = uint16_t(b.u16(64));
        m_yResolution = uint16_t(b.u16(66));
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
            if (length > size - at) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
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
        if (e.getErrorCode() != 126) throw;
        m_symbolSetObject = nullptr;
    }
    m_height = float(heightDots / m_yResolution * 72);
    const double h = std::max(0.25, double(m_height));
    m_xDot = 72.0 / m_xResolution / h;
    m_yDot = 72.0 / m_yResolution / h;
    m_pitchAtOnePoint = pitchDots == 0 ? 0.0f : float(m_xResolution / pitchDots * h);
    m_underlinePosition = float(underlineDistance * m_yDot);
    m_underlineThickness = float(underlineHeight * m_yDot);
}

KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5BitmapFont::copyFont(int32_t serial, uint32_t) {
    if (serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5BitmapFont> copy = KPL::makeObject<CPcl5BitmapFont>();
    copy->m_glyphs = m_glyphs;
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
        size_t at = 16;
        uint32_t y = 0;
        std::vector<uint8_t> row(rowBytes);
        while (y < g.height) {
            const uint32_t repeat = b.u8(at++);
            std::fill(row.begin(), row.end(), 0);
            uint32_t x = 0;
            bool ones = false;
            while (x < g.width) {
                const uint32_t run = b.u8(at++);
                if (x + run > g.width) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
                if (ones)
                    for (uint32_t k = x; k < x + run; ++k) row[k >> 3] |= uint8_t(0x80 >> (k & 7));
                x += run;
                ones = !ones;
            }
            // Repeats stop at the cell's last row.
            for (uint32_t k = 0; k <= repeat && y < g.height; ++k, ++y)
                std::copy(row.begin(), row.end(), g.rows.begin() + ptrdiff_t(size_t(y) * rowBytes));
        }
    }
    m_cellBytes = others + g.rows.size();
    m_glyphs[code] = cell;
}

void CPcl5BitmapFont::removeCharacter(uint16_t code) {
    const Glyph* old = glyph(code);
    if (old) m_cellBytes -= old->rows.size();
    m_glyphs.erase(code);
}

const CPcl5BitmapFont::Glyph* CPcl5BitmapFont::glyph(uint16_t code) const {
    auto it = m_glyphs.find(code);
    if (it == m_glyphs.end()) return nullptr;
    const CGlyphCell* cell = dynamic_cast<const CGlyphCell*>(it->second.get());
    return cell ? &cell->glyph : nullptr;
}

void CPcl5BitmapFont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyphId, bool& approximate) {
    glyphId = glyph(code) ? code : 0;
    uint32_t u = m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code;
    if (!validScalar(u) || u == 0 || u == 0xFFFF) u = 0x20;
    text.assign(1, char32_t(u));
    approximate = true;
}

bool CPcl5BitmapFont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    const Glyph* g = glyph(code);
    if (!g) {
        if (!useMissingGlyph) return false;
        width = m_pitchAtOnePoint == 0 ? 0.0f : 72.0f / m_pitchAtOnePoint;
        return true;
    }
    if (code == 0 && !useMissingGlyph) return false;
    width = float(g->deltaX * 0.25 * m_xDot);
    return true;
}

}  // namespace TulnOrvo
