// Helpers of the raster-operation renderer tests: a buffer with guard bytes
// around it, the expected pixels built from rectangles, raw images.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domcolorspace.h"
#include "domimage.h"
#include "domshape.h"
#include "roprender.h"
#include "transformtest.h"

namespace TulnOrvo::roptest {

using KPL::CTransformMatrix;
using KPL::RectTmpl;
using KPL::shared_ptr;
using Matrix = CTransformMatrix<double>;
using Pixel = std::vector<uint8_t>;

inline constexpr uint8_t kGuard = 0xA5;

// A white buffer of w x h pixels with guard bytes before, after and at the
// end of every row (the stride is larger than the row).
struct CBuffer {
    CBuffer(uint32_t w, uint32_t h, uint32_t components);
    CRopRenderer::CFrameBuffer frame;
    std::vector<uint8_t> bytes;
    Pixel at(uint32_t x, uint32_t y) const;
    void set(uint32_t x, uint32_t y, const Pixel& p);
    // Every pixel of the rectangle (cut to the buffer) set to p.
    void fill(int x, int y, int w, int h, const Pixel& p);
    // Every pixel of the shape's spans (cut to the buffer) set to p.
    void fillShape(const KPL::IDOMShape& shape, const Pixel& p);
    // The guard bytes as they were made.
    bool guardsIntact() const;
    // Where the two first differ, "" when equal.
    std::string differences(const CBuffer& expected) const;

private:
    uint32_t m_lead = 16;
};

const shared_ptr<KPL::IDOMColorSpace>& gray();
const shared_ptr<KPL::IDOMColorSpace>& rgbSpace();
shared_ptr<KPL::IDOMShape> rectShape(int x, int y, int w, int h);
// The buffer's whole area as a clip.
shared_ptr<KPL::IDOMShape> clipOf(const CBuffer& b);
shared_ptr<KPL::IDOMBrush> grayBrush(float v);
// A raw image of 8 (or fewer) bits per component from its packed rows.
shared_ptr<KPL::IDOMImage> rawImage(const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t w, uint32_t h,
                                    uint8_t bits, double dpi, const std::vector<std::vector<uint8_t>>& rows);
// A renderer bound to the tests' root.
CRopRenderer& renderer();

}  // namespace TulnOrvo::roptest
