/*
 * Gives the renderer tests a surface to paint on and the small objects to paint with. A CBuffer
 * owns the bytes its frame points into, so what the renderer writes through the frame is what the
 * tests read back. Expected pictures are drawn on a second buffer with fill and fillShape, and
 * differences then lists the pixels that disagree. Colour spaces and the renderer are made on
 * first use and shared; shapes, brushes and images are new on each call.
 */
#include "roptest.h"

#include <cstdio>

#include "domcolor.h"
#include "kplimageframe.h"
#include "tulnorvo.h"

namespace TulnOrvo::roptest {

using namespace KPL;
using test::f;
using test::root;

CBuffer::CBuffer(uint32_t w, uint32_t h, uint32_t components) {
    // Five bytes beyond the pixels end each row and keep the guard value: a 10 by 10 gray buffer
    // has a stride of 15. The lead adds guards before the first row and after the last.
    const uint32_t stride = w * components + 5;
    bytes.assign(m_lead + size_t(stride) * h + m_lead, kGuard);
    frame = {bytes.data() + m_lead, w, h, stride, components};
    for (uint32_t y = 0; y < h; ++y) std::fill_n(frame.data + size_t(y) * stride, w * components, uint8_t(0xFF));
}

Pixel CBuffer::at(uint32_t x, uint32_t y) const {
    const uint8_t* p = frame.data + size_t(y) * frame.stride + size_t(x) * frame.components;
    return Pixel(p, p + frame.components);
}

void CBuffer::set(uint32_t x, uint32_t y, const Pixel& p) {
    uint8_t* q = frame.data + size_t(y) * frame.stride + size_t(x) * frame.components;
    for (uint32_t i = 0; i < frame.components; ++i) q[i] = p[i];
}

void CBuffer::fill(int x, int y, int w, int h, const Pixel& p) {
    // Cut to the buffer, since set does no range check: x = -5 with w = 10 fills columns 0 to 4.
    for (int j = std::max(y, 0); j < std::min(y + h, int(frame.height)); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, int(frame.width)); ++i) set(uint32_t(i), uint32_t(j), p);
}

void CBuffer::fillShape(const IDOMShape& shape, const Pixel& p) {
    int32_t count = 0;
    const TulnShapeBand* bands = shape.getSpans(count);
    // A band lasts until the next one's y, so the last band only closes the one before it. Its x
    // values are start and end pairs: 8, 12, 28, 32 means two runs, 8 to 12 and 28 to 32.
    for (int32_t k = 0; k + 1 < count; ++k)
        for (int32_t j = 0; j + 1 < bands[k].n; j += 2)
            fill(bands[k].x[j], bands[k].y, bands[k].x[j + 1] - bands[k].x[j], bands[k + 1].y - bands[k].y, p);
}

bool CBuffer::guardsIntact() const {
    // Checks the lead from the front and the tail from the back in one pass.
    for (uint32_t i = 0; i < m_lead; ++i)
        if (bytes[i] != kGuard || bytes[bytes.size() - 1 - i] != kGuard) return false;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t i = frame.width * frame.components; i < frame.stride; ++i)
            if (frame.data[size_t(y) * frame.stride + i] != kGuard) return false;
    return true;
}

std::string CBuffer::differences(const CBuffer& expected) const {
    std::string out;
    int shown = 0;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            if (at(x, y) == expected.at(x, y)) continue;
            // Counts each differing pixel but spells out only the first eight, by first component.
            // An empty result means the pixels are equal.
            if (shown++ < 8) {
                char line[96];
                std::snprintf(line, sizeof line, "(%u, %u) is %d expected %d; ", x, y, at(x, y)[0],
                              expected.at(x, y)[0]);
                out += line;
            }
        }
    if (shown > 8) out += std::to_string(shown) + " pixels differ";
    return out;
}

const shared_ptr<IDOMColorSpace>& gray() {
    static const shared_ptr<IDOMColorSpace> s = IDOMColorSpaceDeviceGray::create(f());
    return s;
}

const shared_ptr<IDOMColorSpace>& rgbSpace() {
    static const shared_ptr<IDOMColorSpace> s = IDOMColorSpaceDeviceRGB::create(f());
    return s;
}

shared_ptr<IDOMShape> rectShape(int x, int y, int w, int h) {
    return IDOMShape::create(f(), 96.0f, RectTmpl<int>(x, y, w, h));
}

shared_ptr<IDOMShape> clipOf(const CBuffer& b) {
    return rectShape(0, 0, int(b.frame.width), int(b.frame.height));
}

shared_ptr<IDOMBrush> grayBrush(float v) {
    return IDOMSolidColorBrush::create(f(), IDOMColor::createWith1Component(f(), gray(), 1.0, v), 1.0f);
}

shared_ptr<IDOMImage> rawImage(const shared_ptr<IDOMColorSpace>& space, uint32_t w, uint32_t h, uint8_t bits,
                               double dpi, const std::vector<std::vector<uint8_t>>& rows) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, space, w, h, bits,
                                                     dpi, dpi, 0, nullptr, nullptr);
    // Only a pointer is passed, so each row must hold a full scan line in the image's bit depth.
    for (const auto& row : rows) writer->writeScanLine(row.data());
    writer->flush();
    return img;
}

CRopRenderer& renderer() {
    // Made after the root and the pool and so gone before them at exit: its
    // user token goes with it, and the pool's interpreter of that token.
    static const shared_ptr<ITulnOrvo>& sdk = root();
    static CRopRenderer r;
    // The comma expression runs init once, as part of a static's initialisation. If init throws,
    // the next call tries again.
    static const bool initialised = (r.init(sdk), true);
    (void)initialised;
    return r;
}

}  // namespace TulnOrvo::roptest
