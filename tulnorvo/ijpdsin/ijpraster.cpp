// IJPDS page rasters (see ijpraster.h).
#include "ijpraster.h"

#include <algorithm>
#include <cstring>

#include "ijppriv.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijpraster";

inline bool combineDot(uint8_t mode, bool s, bool d) {
    switch (mode) {
    case 0: return s;
    case 1: return s || d;
    case 2: return s && d;
    case 3: return s != d;
    case 4: return d && !s;
    case 5: return !s;
    case 6: return d || !s;
    default: return !(s || d);
    }
}

}  // namespace

void IRasterFrameBuffer::resize(uint64_t size) {
    if (size == m_size && (m_data || size == 0)) return;
    std::unique_ptr<uint8_t[]> data(new uint8_t[size ? size : 1]);
    if (m_data) std::memcpy(data.get(), m_data.get(), std::min(size, m_size));
    m_data = std::move(data);
    m_size = size;
}

KPL::shared_ptr<IRaster> IRaster::create(uint32_t width, uint32_t height, uint32_t resolutionX, uint32_t resolutionY,
                                         bool filled) {
    // Sizes come from 16- and 32-bit record fields: a few bytes could ask for terabytes.
    if (strideOf(width) * height > kIJPMaxRasterBytes) raiseIJPError("Page raster too large", kPlace, __LINE__);
    KPL::shared_ptr<IRaster> r = KPL::makeObject<IRaster>();
    r->m_width = width;
    r->m_height = height;
    r->m_stride = uint32_t(strideOf(width));
    r->m_resolutionX = resolutionX;
    r->m_resolutionY = resolutionY;
    r->m_filled = filled;
    return r;
}

uint8_t* IRaster::getBuffer() {
    if (m_buffer) return m_buffer;
    if (m_offered) m_frameBuffer = m_offered;
    if (!m_frameBuffer) m_frameBuffer = std::make_shared<IRasterFrameBuffer>();
    m_frameBuffer->resize(getBufferSize());
    m_buffer = m_frameBuffer->data();
    std::memset(m_buffer, m_filled ? 0xFF : 0x00, size_t(getBufferSize()));
    return m_buffer;
}

void IRaster::releaseBuffers() {
    m_buffer = nullptr;
    m_frameBuffer.reset();
    m_offered.reset();
}

void IRaster::setCombineMode(uint32_t mode) {
    if (mode > 7) {
        KPL::CKPLError e(KPL::KPL_ERR_IJPDS, kPlace, __LINE__);
        e.setParameterInt64(0, 2);
        throw e;
    }
    m_combineMode = uint8_t(mode);
}

template <class Source>
void IRaster::combine(int64_t x, int64_t y, uint32_t width, uint32_t height, const Source& source) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + width, m_width), y1 = std::min<int64_t>(y + height, m_height);
    m_marked = true;
    if (x0 >= x1 || y0 >= y1) return;
    uint8_t* buffer = getBuffer();
    const uint8_t mode = m_combineMode;
    for (int64_t row = y0; row < y1; ++row) {
        uint8_t* line = buffer + size_t(row) * m_stride;
        for (int64_t col = x0; col < x1; ++col) {
            uint8_t& byte = line[col >> 3];
            const uint8_t bit = uint8_t(0x80 >> (col & 7));
            const bool d = byte & bit;
            if (combineDot(mode, source(uint32_t(col - x), uint32_t(row - y)), d))
                byte |= bit;
            else
                byte &= uint8_t(~bit);
        }
    }
}

void IRaster::drawRaster(int64_t x, int64_t y, IRaster& source) {
    if (!source.hasBuffer()) {
        drawSolid(x, y, source.getWidth(), source.getHeight(), source.isFilled());
        return;
    }
    combine(x, y, source.getWidth(), source.getHeight(),
            [&source](uint32_t sx, uint32_t sy) { return source.dot(sx, sy); });
}

void IRaster::drawSolid(int64_t x, int64_t y, uint32_t width, uint32_t height, bool ink) {
    combine(x, y, width, height, [ink](uint32_t, uint32_t) { return ink; });
}

KPL::shared_ptr<IRaster> IRaster::resized(uint32_t height) {
    KPL::shared_ptr<IRaster> r = create(m_width, height, m_resolutionX, m_resolutionY, m_filled);
    r->m_combineMode = m_combineMode;
    r->m_marked = m_marked;
    r->m_inputPage = m_inputPage;
    r->m_ripNumber = m_ripNumber;
    r->m_userOutputSignals = m_userOutputSignals;
    if (m_buffer) {
        uint8_t* to = r->getBuffer();
        std::memcpy(to, m_buffer, size_t(m_stride) * std::min(height, m_height));
    }
    return r;
}

}  // namespace TulnOrvo
