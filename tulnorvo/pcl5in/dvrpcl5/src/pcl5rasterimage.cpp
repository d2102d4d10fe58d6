// Raster rows on their way to the device: decoded rows gather in a strip of
// bounded size, which goes to the device's image store as one strip of the
// pending image; the rows of an image are never held whole.
#include <algorithm>

#include "dombrush.h"
#include "domcolorspace.h"
#include "orvoimage.h"
#include "orvopaint.h"
#include "pcl5interp.h"

namespace TulnOrvo {

namespace {

// Pixel bytes of a strip before it is stored.
constexpr size_t kPcl5StripBytes = size_t(1) << 20;
// Pixel bytes of one image: rows past it are dropped.
constexpr size_t kPcl5MaxImageBytes = size_t(1) << 28;
constexpr int32_t kPcl5MaxRasterSide = 65535;

}  // namespace

bool CPcl5Interpreter::keepRasterRow(std::vector<uint8_t>&& row, int32_t pixels) {
    Raster& r = m_raster;
    if (r.rowCount >= r.effHeight) return false;
    if (r.rowCount >= kPcl5MaxRasterSide) return false;
    const bool rgb = r.rgb || r.indexBits > 0 || r.planes > 1;
    const int32_t widest = std::max(r.rowWidth, pixels);
    const bool declared = r.width != Raster::kNotSet;
    const size_t width = size_t(declared ? r.effWidth : widest);
    const size_t rowBytes = rgb ? width * ((r.rgb && r.cmy) || r.planeCmy ? 4 : 3) : (width + 7) / 8;
    // The image keeps to its limit at the width it has reached.
    if (size_t(r.rowCount + 1) * rowBytes > kPcl5MaxImageBytes) return false;
    r.rowWidth = widest;
    r.strip.push_back(std::move(row));
    ++r.rowCount;
    if (r.strip.size() * rowBytes >= kPcl5StripBytes) storeRasterStrip();
    return true;
}

void CPcl5Interpreter::storeRasterStrip() {
    Raster& r = m_raster;
    if (r.strip.empty()) return;
    const bool declared = r.width != Raster::kNotSet;
    const uint32_t width = uint32_t(declared ? r.effWidth : r.rowWidth);
    // Rows without a pixel of data so far: nothing to draw, the cursor still moves.
    if (width == 0) {
        r.storedRows += int32_t(r.strip.size());
        r.strip.clear();
        return;
    }
    // Indexed pixels become the palette's RGB colours.
    const bool rgb = r.rgb || r.indexBits > 0 || r.planes > 1;
    COrvoPainter& painter = m_device.painter();
    if (!r.image) {
        prepareRasterPaint();
        // Masks paint in the colour just installed.
        m_device.setFillMode(2);
        auto image = std::make_shared<CPCL5Image>();
        image->resolution = r.resolution;
        image->widthDeclared = declared;
        image->heightDeclared = r.height != Raster::kNotSet;
        image->width = declared ? r.effWidth : 1;
        image->height = image->heightDeclared ? r.effHeight : 1;
        image->components = rgb ? 3 : 1;
        image->scaleX = float(r.scaleX);
        image->scaleY = float(r.scaleY);
        image->x = r.x;
        image->y = r.y;
        image->transform = rasterTransform();
        image->followsLogicalPage = r.follows;
        image->brush = painter.state().getFillBrush();
        image->rop = painter.getRop();
        image->sourceTransparent = painter.getSourceTransparent();
        image->patternTransparent = painter.getPatternTransparent();
        image->paintTransform = painter.state().getTransform();
        // Black and white rows with transparent white under S or P in a solid colour paint that colour
        // where they are black and leave the rest: a stencil of the ones, which needs no flattening.
        const bool solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(image->brush.get()) != nullptr;
        if (!rgb && image->sourceTransparent && image->rop == 252 && solid &&
            !(image->patternTransparent && COrvoPainter::isWhiteSolidBrush(image->brush)))
            image->kind = 1;
        r.image = image;
    }
    // Direct CMY rows, by pixel or by plane, become DeviceCMYK, a black sample of 0 after each pixel's three.
    const bool cmyk = (r.rgb && r.cmy && r.indexBits == 0 && r.planes == 1) || r.planeCmy;
    const size_t stride = cmyk ? size_t(width) * 4 : rgb ? size_t(width) * 3 : (size_t(width) + 7) / 8;
    // Ones are black: gray samples are the complement, a stencil's the ones themselves.
    const bool gray = !rgb && r.image->kind == 0;
    std::vector<uint8_t> pixels(stride * r.strip.size(), !cmyk && (gray || rgb) ? 0xFF : 0x00);
    for (size_t y = 0; y < r.strip.size(); ++y) {
        if (r.indexBits > 0) r.strip[y] = indexedRowToRgb(r.strip[y], width);
        const std::vector<uint8_t>& row = r.strip[y];
        uint8_t* out = pixels.data() + stride * y;
        if (cmyk) {
            for (size_t x = 0; x < width && x * 3 + 2 < row.size(); ++x) std::copy_n(row.begin() + long(x * 3), 3, out + x * 4);
            continue;
        }
        const size_t n = std::min(row.size(), stride);
        for (size_t k = 0; k < n; ++k) out[k] = gray ? uint8_t(~row[k]) : row[k];
    }
    // Each strip continues the pending image, or starts one where its rows go.
    r.image->y = r.y + r.storedRows * (7200.0 * r.scaleY / r.resolution);
    m_device.beginImage(*r.image);
    CPCL5ImageStrip strip;
    strip.colorSpace = cmyk  ? KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceCMYK::create(m_factory))
                       : rgb ? KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceRGB::create(m_factory))
                             : KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceGray::create(m_factory));
    // A strip the size of a trivial image stays in memory until the image outgrows it.
    if (uint64_t(width) * r.strip.size() <= m_device.maxTrivialImagePixels())
        strip.bytes = std::move(pixels);
    else
        strip.data = m_device.storeImageData(pixels.data(), pixels.size());
    strip.width = int32_t(width);
    strip.rows = int32_t(r.strip.size());
    strip.bitsPerComponent = rgb ? 8 : 1;
    strip.components = cmyk ? 4 : rgb ? 3 : 1;
    m_device.addImageStrip(strip);
    r.storedRows += strip.rows;
    r.strip.clear();
}

}  // namespace TulnOrvo
