// IJPDS fonts (see ijpfont.h).
#include "ijpfont.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "ijppriv.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {
constexpr const char* kFontPlace = "tulnorvo\\ijpdsin\\ijpfont";
}

KPL::shared_ptr<IIJPFont> IIJPFont::create(uint64_t serial, uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    return create(serial, 0, 0, type, ripNumber, number, xEscapement, yEscapement, rotation);
}

KPL::shared_ptr<IIJPFont> IIJPFont::create(uint64_t serial, uint32_t resolutionX, uint32_t resolutionY,
                                           uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    KPL::shared_ptr<IIJPFont> f = KPL::makeObject<IIJPFont>();
    f->m_firstSerial = serial;
    f->m_resolutionX = resolutionX;
    f->m_resolutionY = resolutionY;
    f->m_type = type;
    f->m_ripNumber = ripNumber;
    f->m_number = number;
    f->m_xEscapement = xEscapement;
    f->m_yEscapement = yEscapement;
    f->m_rotation = rotation & 3;
    IJPGlyphSet first;
    first.first = int64_t(serial);
    first.fontNumber = number;
    first.ripNumber = ripNumber;
    f->m_sets.push_back(first);
    return f;
}

void IIJPFont::openGlyphSet(uint64_t serial) {
    freezeGlyphs();
    // Opened at the serial the glyph is defined at, so that the older set
    // still covers the records read before it.
    IJPGlyphSet& newest = m_sets.back();
    if (newest.last == -1) newest.last = int64_t(serial) - 1;
    IJPGlyphSet set;
    set.first = int64_t(serial);
    set.largestWidth = m_maxWidth;
    set.largestHeight = m_maxHeight;
    set.fontNumber = m_number;
    set.ripNumber = m_ripNumber;
    m_sets.push_back(set);
    m_frozen = false;
}

IJPGlyph IIJPFont::addGlyph(uint16_t code, uint64_t serial, const IJPGlyph& glyph) {
    std::vector<Version>& versions = m_glyphs[code];
    if (!versions.empty() || m_frozen) openGlyphSet(serial);
    IJPGlyph g = glyph;
    g.code = code;
    if (g.turns != int32_t(m_rotation & 3)) {
        g.turned = ijpRotated(g.bitmap, m_rotation);
        g.turns = int32_t(m_rotation & 3);
    }
    versions.push_back(Version{uint32_t(m_sets.size() - 1), serial, g});
    const int16_t w = int16_t(uint16_t(g.width)), h = int16_t(uint16_t(g.height));
    m_minWidth = m_minWidth <= 0 ? w : std::min(m_minWidth, w);
    m_minHeight = m_minHeight <= 0 ? h : std::min(m_minHeight, h);
    m_maxWidth = m_maxWidth <= 0 ? w : std::max(m_maxWidth, w);
    m_maxHeight = m_maxHeight <= 0 ? h : std::max(m_maxHeight, h);
    return g;
}

const IJPGlyph* IIJPFont::getGlyph(uint16_t code, uint64_t serial) const {
    auto it = m_glyphs.find(code);
    if (it == m_glyphs.end()) return nullptr;
    // Versions are in serial order: the last one defined at the serial or before.
    const std::vector<Version>& v = it->second;
    auto after = std::upper_bound(v.begin(), v.end(), serial,
                                  [](uint64_t s, const Version& x) { return s < x.serial; });
    return after == v.begin() ? nullptr : &std::prev(after)->glyph;
}

const IJPGlyph* IIJPFont::getGlyph(uint16_t code) const {
    auto it = m_glyphs.find(code);
    return it == m_glyphs.end() || it->second.empty() ? nullptr : &it->second.back().glyph;
}

const IJPGlyphSet* IIJPFont::coveringSet(int64_t serial) const {
    for (const IJPGlyphSet& set : m_sets)
        if (set.first <= serial && (set.last == -1 || serial <= set.last)) return &set;
    return nullptr;
}

const IJPGlyphSet& IIJPFont::glyphSetAt(int64_t serial) const {
    if (serial < int64_t(m_firstSerial) || (m_lastSerial != -1 && serial > m_lastSerial))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kFontPlace, __LINE__);
    const IJPGlyphSet* set = coveringSet(serial);
    if (!set) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    return *set;
}

bool IIJPFont::definedAt(int64_t serial) const {
    if (serial < int64_t(m_firstSerial) || (m_lastSerial != -1 && serial > m_lastSerial)) return false;
    const IJPGlyphSet* set = coveringSet(serial);
    if (!set) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    const uint32_t index = uint32_t(set - m_sets.data());
    // Each code's serial as the set holds it: its last version added up to the set.
    for (const auto& [code, versions] : m_glyphs) {
        const Version* held = nullptr;
        for (const Version& v : versions)
            if (v.set <= index) held = &v;
        if (held && int64_t(held->serial) == serial) return true;
    }
    return false;
}

void IIJPFont::endAt(int64_t serial) {
    if (m_sets.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    m_lastSerial = serial - 1;
    freezeGlyphs();
    if (m_sets.back().last == -1) m_sets.back().last = serial - 1;
}

uint32_t IIJPFont::codeBytes() const {
    if (m_type == 16 || m_type == 32) return 1;
    if (m_type == 17 || m_type == 33) return 2;
    raiseIJPError("Unknown font type", kFontPlace, __LINE__);
}

namespace {

// The 8 x 8 dots of eight bytes (the first byte the top row, the high bit the
// left dot) turned about their diagonal: byte j of the result is column j.
inline uint64_t transposed8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

inline uint8_t reversedBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Each row of width dots read right to left; dots past the width are dropped.
void mirrorRows(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
    const uint32_t bytes = (width + 7) / 8, pad = bytes * 8 - width;
    std::vector<uint8_t> reversed(bytes + 1, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels + size_t(y) * stride;
        for (uint32_t i = 0; i < bytes; ++i) reversed[i] = reversedBits(row[bytes - 1 - i]);
        for (uint32_t i = 0; i < bytes; ++i)
            row[i] = pad ? uint8_t(reversed[i] << pad | reversed[i + 1] >> (8 - pad)) : reversed[i];
    }
}

}  // namespace

KPL::shared_ptr<IRaster> ijpRotated(const KPL::shared_ptr<IRaster>& bitmap, uint32_t quarterTurns) {
    quarterTurns &= 3;
    if (!bitmap || quarterTurns == 0) return bitmap;
    const uint32_t w = bitmap->getWidth(), h = bitmap->getHeight();
    const bool odd = quarterTurns & 1;
    const uint32_t rx = bitmap->getResolutionX(), ry = bitmap->getResolutionY();
    KPL::shared_ptr<IRaster> r = IRaster::create(odd ? h : w, odd ? w : h, odd ? ry : rx, odd ? rx : ry, false);
    r->setCombineMode(bitmap->getCombineMode());
    uint8_t* to = r->getBuffer();
    const uint8_t* from = bitmap->getPixels();
    const uint32_t fromStride = bitmap->getStride(), toStride = r->getStride();
    // Below its drawn rows a raster of paper has no dots to move.
    const uint32_t rows = bitmap->isFilled() ? h : bitmap->getDrawnRows();
    if (odd) {
        // Dot (x, y) to (y, x) eight by eight, the rows upwards for three
        // quarters; a quarter turn clockwise then reads each row backwards.
        for (uint32_t by = 0; by * 8 < rows; ++by) {
            for (uint32_t bx = 0; bx * 8 < w; ++bx) {
                uint64_t block = 0;
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint32_t y = by * 8 + i;
                    block = block << 8 | (y < rows ? from[size_t(y) * fromStride + bx] : 0);
                }
                if (!block) continue;
                block = transposed8x8(block);
                for (uint32_t j = 0; j < 8 && bx * 8 + j < w; ++j) {
                    const uint32_t y = quarterTurns == 1 ? bx * 8 + j : w - 1 - (bx * 8 + j);
                    to[size_t(y) * toStride + by] = uint8_t(block >> (56 - 8 * j));
                }
            }
        }
        if (quarterTurns == 1) mirrorRows(to, h, w, toStride);
    } else {
        // Half a turn: the drawn rows to the bottom, each read backwards.
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(to + size_t(h - 1 - y) * toStride, from + size_t(y) * fromStride, (w + 7) / 8);
        // Dots past the width are dropped by the mirror.
        mirrorRows(to + size_t(h - rows) * toStride, w, rows, toStride);
    }
    r->setMarked(true);
    return r;
}

}  // namespace TulnOrvo
