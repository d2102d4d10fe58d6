// IJPDS fonts (see ijpfont.h).
#include "ijpfont.h"

#include "ijppriv.h"

namespace TulnOrvo {

KPL::shared_ptr<IIJPFont> IIJPFont::create(uint64_t serial, uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    KPL::shared_ptr<IIJPFont> f = KPL::makeObject<IIJPFont>();
    f->m_firstSerial = serial;
    f->m_type = type;
    f->m_ripNumber = ripNumber;
    f->m_number = number;
    f->m_xEscapement = xEscapement;
    f->m_yEscapement = yEscapement;
    f->m_rotation = rotation & 3;
    return f;
}

IJPGlyph IIJPFont::addGlyph(uint16_t code, uint64_t serial, const IJPGlyph& glyph) {
    std::vector<std::pair<uint64_t, IJPGlyph>>& versions = m_glyphs[code];
    IJPGlyph g = glyph;
    g.code = code;
    if (g.turns != int32_t(m_rotation & 3)) {
        g.turned = ijpRotated(g.bitmap, m_rotation);
        g.turns = int32_t(m_rotation & 3);
    }
    // A redefinition at the same serial replaces; a later one is a new version.
    if (!versions.empty() && versions.back().first == serial)
        versions.back().second = g;
    else
        versions.emplace_back(serial, g);
    return g;
}

const IJPGlyph* IIJPFont::getGlyph(uint16_t code, uint64_t serial) const {
    auto it = m_glyphs.find(code);
    if (it == m_glyphs.end()) return nullptr;
    const IJPGlyph* found = nullptr;
    for (const auto& [at, glyph] : it->second)
        if (at <= serial) found = &glyph;
    return found;
}

uint32_t IIJPFont::codeBytes() const {
    if (m_type == 16 || m_type == 32) return 1;
    if (m_type == 17 || m_type == 33) return 2;
    raiseIJPError("Unknown font type", "tulnorvo\\ijpdsin\\ijpfont", __LINE__);
}

KPL::shared_ptr<IRaster> ijpRotated(const KPL::shared_ptr<IRaster>& bitmap, uint32_t quarterTurns) {
    quarterTurns &= 3;
    if (!bitmap || quarterTurns == 0) return bitmap;
    const uint32_t w = bitmap->getWidth(), h = bitmap->getHeight();
    const bool odd = quarterTurns & 1;
    const uint32_t rx = bitmap->getResolutionX(), ry = bitmap->getResolutionY();
    KPL::shared_ptr<IRaster> r = IRaster::create(odd ? h : w, odd ? w : h, odd ? ry : rx, odd ? rx : ry, false);
    r->setCombineMode(bitmap->getCombineMode());
    uint8_t* to = r->getBuffer();
    bitmap->getPixels();
    // Below its drawn rows a raster of paper has no dots to move.
    const uint32_t rows = bitmap->isFilled() ? h : bitmap->getDrawnRows();
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            if (!bitmap->dot(x, y)) continue;
            uint32_t nx = x, ny = y;
            if (quarterTurns == 1) {
                nx = h - 1 - y;
                ny = x;
            } else if (quarterTurns == 2) {
                nx = w - 1 - x;
                ny = h - 1 - y;
            } else {
                nx = y;
                ny = w - 1 - x;
            }
            to[size_t(ny) * r->getStride() + nx / 8] |= uint8_t(0x80 >> (nx % 8));
        }
    }
    r->setMarked(true);
    return r;
}

}  // namespace TulnOrvo
