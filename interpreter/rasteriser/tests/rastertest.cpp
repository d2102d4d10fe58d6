#include "rastertest.h"

namespace rastertest {

Shape::Shape(std::vector<Group> groups, int32_t end) : m_groups(std::move(groups)) {
    for (Group& g : m_groups) m_bands.push_back(ShapeBand{g.y, int32_t(g.x.size()), g.x.empty() ? nullptr : g.x.data()});
    if (!m_groups.empty()) m_bands.push_back(ShapeBand{end, 0, nullptr});
    m_shape.bandCount = int32_t(m_bands.size());
    m_shape.bands = m_bands.empty() ? nullptr : m_bands.data();
    m_shape.xmin = INT32_MAX;
    m_shape.xmax = INT32_MIN;
    for (const Group& g : m_groups)
        for (size_t i = 0; i < g.x.size(); ++i) {
            m_shape.xmin = std::min(m_shape.xmin, g.x[i]);
            m_shape.xmax = std::max(m_shape.xmax, g.x[i]);
        }
    m_shape.ymin = m_groups.empty() ? 0 : m_groups.front().y;
    m_shape.ymax = m_groups.empty() ? 0 : end;
}

bool Shape::contains(int32_t x, int32_t y) const {
    for (size_t g = 0; g + 1 < m_bands.size(); ++g) {
        if (y < m_bands[g].y || y >= m_bands[g + 1].y) continue;
        const Group& gr = m_groups[g];
        for (size_t i = 0; i + 1 < gr.x.size(); i += 2)
            if (x >= gr.x[i] && x < gr.x[i + 1]) return true;
    }
    return false;
}

RawBand::RawBand(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t pixelShift, uint64_t stride) {
    const uint64_t bits = uint64_t(x1 - x0) << pixelShift;
    band.stride = stride ? stride : ((bits + 63) / 64) * 8;
    band.size = band.stride * uint64_t(y1 - y0);
    memory.assign(size_t(band.size), 0);
    band.buffer = memory.data();
    band.pixelShift = pixelShift;
    band.bitsPerPixel = uint8_t(1u << pixelShift);
    band.x0 = x0;
    band.x1 = x1;
    band.y0 = y0;
    band.y1 = y1;
    band.originX = -x0;
    band.originY = 1 - y1;
}

uint64_t RawBand::pixel(int32_t x, int32_t y) const {
    const uint8_t* row = bandRow(&band, y);
    const uint64_t bit = uint64_t(x + band.originX) << band.pixelShift;
    const unsigned w = 1u << band.pixelShift;
    uint64_t v = 0;
    for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = bit + k;
        v |= uint64_t((row[b >> 3] >> (b & 7)) & 1) << k;
    }
    return v;
}

void RawBand::setPixel(int32_t x, int32_t y, uint64_t v) {
    uint8_t* row = const_cast<uint8_t*>(bandRow(&band, y));
    const uint64_t bit = uint64_t(x + band.originX) << band.pixelShift;
    const unsigned w = 1u << band.pixelShift;
    for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = bit + k;
        row[b >> 3] = uint8_t((row[b >> 3] & ~(1u << (b & 7))) | (((v >> k) & 1) << (b & 7)));
    }
}

}  // namespace rastertest
