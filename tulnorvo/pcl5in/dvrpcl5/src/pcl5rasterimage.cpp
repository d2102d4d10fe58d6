// Raster rows on their way to the device: decoded rows gather in a strip of
// bounded size, which goes to the device's image store as one strip of the
// pending image; the rows of an image are never held whole.
#include <algorithm>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "kplbitsamples.h"
#include "kplerror.h"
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
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5raster";

// Three samples a pixel become four, a black sample of 0 after each three,
// at the same depth: CMY rows as the device takes them. False when the
// depth has no sample reader or writer.
bool cmyRowsToCmyk(const std::vector<uint8_t>& in, uint32_t width, size_t rows, uint8_t bits, std::vector<uint8_t>& out) {
    KPL::shared_ptr<KPL::IBitSampleReader> reader;
    KPL::shared_ptr<KPL::IBitSampleWriter> writer;
    if (!KPL::IBitSampleReader::create(bits, reader) || !KPL::IBitSampleWriter::create(bits, writer) || !reader ||
        !writer)
        return false;
    const size_t from = (size_t(width) * bits * 3 + 7) / 8, to = (size_t(width) * bits * 4 + 7) / 8;
    out.assign(to * rows, 0);
    for (size_t y = 0; y < rows; ++y) {
        reader->setBuffer(in.data() + y * from);
        writer->setBuffer(out.data() + y * to);
        for (uint32_t x = 0; x < width; ++x) {
            uint16_t cmy[3];
            reader->readSamples(cmy, 3);
            writer->writeSamples(cmy, 3);
            writer->writeSample(0);
        }
        writer->flush();
    }
    return true;
}

}  // namespace

bool CPcl5Interpreter::keepRasterRow(std::vector<uint8_t>&& row, int32_t pixels) {
    Raster& r = m_raster;
    if (r.rowCount >= r.effHeight) return false;
    if (r.rowCount >= kPcl5MaxRasterSide) return false;
    const int32_t widest = std::max(r.rowWidth, pixels);
    // Rows are stored at the merged row's width, the effective width in whole bytes.
    const size_t width = size_t(std::max(r.effWidth, 0));
    // Bits of a stored pixel: CMY pixels take a fourth sample.
    const size_t bits = r.rgb ? (r.cmy ? 32 : 24) : r.planeDirect ? (r.planeCmy ? 4 : 3) : r.indexDepth ? r.indexDepth : 1;
    const size_t rowBytes = (width * bits + 7) / 8;
    // The image keeps to its limit.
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
    // Without a declared width every strip is as wide as the merged row, its
    // whole bytes of pixels, and its valid width is where the widest row's data ends.
    const uint64_t bits = r.rgb ? 24 : r.planeDirect ? 3 : r.indexDepth ? r.indexDepth : 1;
    const uint64_t effective = uint64_t(std::max(r.effWidth, 0));
    const uint32_t width = uint32_t(declared ? effective : (effective * bits + 7) / 8 * 8 / bits);
    const int32_t valid = declared ? 0 : r.rowWidth > 0 && r.rowWidth < int32_t(width) ? r.rowWidth : int32_t(width);
    // Rows without a pixel of data so far: nothing to draw, the cursor still moves.
    if (width == 0 || (!declared && r.rowWidth == 0)) {
        r.storedRows += int32_t(r.strip.size());
        r.strip.clear();
        return;
    }
    if (!r.image) {
        prepareRasterPaint();
        // Masks paint in the colour just installed.
        m_device.setFillMode(2);
        // The paint is taken before the set-up replaces the colour.
        KPL::shared_ptr<KPL::IDOMBrush> brush = m_device.painter().state().getFillBrush();
        rasterDescribeImage();
        r.image = rasterCreateImage(brush);
    }
    const RasterDescription& d = r.description;
    const size_t stride = (size_t(width) * d.bitsPerComponent * d.components + 7) / 8;
    // Rows are packed as they came. Pixels past a row's data are white: all
    // ones in RGB, none in the others; indices by pixel are 0 there, as a
    // zero-filled row gives, and by plane the first white index (a row of
    // planes is cut where its data ends, the page past it is blank).
    uint8_t pad = d.colorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceRGB ? 0xFF : 0x00;
    if (r.indexDepth && r.planes > 1)
        for (int32_t i = 0; i < int32_t(m_color.active().entryCount()) && i < (1 << r.indexDepth); ++i) {
            float c[3];
            m_color.entryRgb(i, c);
            if (c[0] < 1 || c[1] < 1 || c[2] < 1) continue;
            for (uint32_t b = 0; b < 8; b += r.indexDepth) pad = uint8_t(pad | (uint32_t(i) << (8 - r.indexDepth - b)));
            break;
        }
    std::vector<uint8_t> pixels(stride * r.strip.size(), pad);
    for (size_t y = 0; y < r.strip.size(); ++y) {
        const std::vector<uint8_t>& row = r.strip[y];
        std::copy_n(row.begin(), std::min(row.size(), stride), pixels.begin() + long(stride * y));
    }
    CPCL5ImageStrip strip;
    strip.colorSpace = d.colorSpace;
    strip.bitsPerComponent = d.bitsPerComponent;
    strip.components = d.components;
    // CMY strips reach the device as CMYK.
    if (d.colorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceCMY) {
        std::vector<uint8_t> cmyk;
        if (!cmyRowsToCmyk(pixels, width, r.strip.size(), d.bitsPerComponent, cmyk)) {
            r.storedRows += int32_t(r.strip.size());
            r.strip.clear();
            return;
        }
        pixels = std::move(cmyk);
        strip.colorSpace = KPL::IDOMColorSpaceDeviceCMYK::create(m_factory);
        if (!strip.colorSpace) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        strip.components = 4;
    }
    // Each strip continues the pending image, or starts one where its rows go.
    r.image->y = r.y + r.storedRows * (7200.0 * r.scaleY / r.resolution);
    m_device.beginImage(*r.image);
    // A strip the size of a trivial image stays in memory until the image outgrows it.
    if (uint64_t(width) * r.strip.size() <= m_device.maxTrivialImagePixels())
        strip.bytes = std::move(pixels);
    else
        strip.data = m_device.storeImageData(pixels.data(), pixels.size());
    strip.width = int32_t(width);
    strip.rows = int32_t(r.strip.size());
    strip.validWidth = valid;
    m_device.addImageStrip(strip);
    r.storedRows += strip.rows;
    r.strip.clear();
}

KPL::shared_ptr<KPL::IDOMColorSpace> CPcl5Interpreter::rasterIndexedSpace() const {
    // Entries as RGB, over DeviceRGB: a CMY palette's entries are the
    // complements of RGB and stay the saturated colours they name.
    const size_t n = m_color.active().entryCount();
    KPL::CKPLVector<uint8_t> table;
    for (size_t i = 0; i < n; ++i) {
        float c[3];
        m_color.entryRgb(int32_t(i), c);
        for (float v : c) table.push_back(uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)));
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> base = KPL::IDOMColorSpaceDeviceRGB::create(m_factory);
    KPL::shared_ptr<KPL::IDOMColorSpace> space =
        base ? KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceIndexed::createFromTable(m_factory, base, table))
             : nullptr;
    if (!space) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    return space;
}

void CPcl5Interpreter::rasterSetupColour() {
    const Raster& r = m_raster;
    KPL::shared_ptr<KPL::IDOMColor> colour;
    if (r.indexDepth) {
        colour = KPL::IDOMColor::createWith1Component(m_factory, rasterIndexedSpace(), 1, 0);
    } else if (r.rgb || r.planeDirect) {
        // Black of the palette's space; other spaces keep the colour.
        const uint8_t space = m_color.active().space;
        if (space == 0)
            colour = KPL::IDOMColor::createWith3Components(m_factory, KPL::IDOMColorSpaceDeviceRGB::create(m_factory),
                                                           1, 0, 0, 0);
        else if (space == 1)
            colour = KPL::IDOMColor::createWith4Components(m_factory, KPL::IDOMColorSpaceDeviceCMYK::create(m_factory),
                                                           1, 0, 0, 0, 1);
        else
            return;
    } else {
        colour = KPL::IDOMColor::createWith1Component(m_factory, KPL::IDOMColorSpaceDeviceGray::create(m_factory), 1, 0);
    }
    if (!colour) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_device.painter().state().setColor(colour);
}

void CPcl5Interpreter::rasterDescribeImage() {
    Raster& r = m_raster;
    RasterDescription d;
    d.width = r.effWidth;
    d.height = r.effHeight;
    const uint8_t components = r.rgb || r.planeDirect ? 3 : 1;
    if (components > 8) pcl5Fail("Too many channels in PCL image", kPlace, __LINE__);
    if (r.indexDepth) {
        // Indices map to themselves over the index range.
        const uint32_t top = (1u << r.indexDepth) - 1;
        if (top > 255) pcl5Fail("decode max is too large", kPlace, __LINE__);
        for (uint8_t k = 0; k < components; ++k) d.decode.insert(d.decode.end(), {0.0f, float(top)});
    } else {
        // A set bit of a single component is black.
        for (uint8_t k = 0; k < components; ++k)
            d.decode.insert(d.decode.end(), components > 1 ? std::initializer_list<float>{0, 1}
                                                           : std::initializer_list<float>{1, 0});
    }
    d.bitsPerComponent = r.indexDepth ? r.indexDepth : r.rgb ? 8 : 1;
    rasterSetupColour();
    KPL::shared_ptr<KPL::IDOMColor> colour = m_device.painter().state().getColor();
    if (!colour) pcl5Fail("Unable to get gstate color", kPlace, __LINE__);
    d.colorSpace = colour->getColorSpace();
    // CMYK images are described by their three inks.
    if (d.colorSpace && d.colorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceCMYK)
        d.colorSpace = KPL::IDOMColorSpaceDeviceCMY::create(m_factory);
    if (!d.colorSpace) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    d.components = d.colorSpace->getNumComponents();
    r.description = std::move(d);
}

std::shared_ptr<CPCL5Image> CPcl5Interpreter::rasterCreateImage(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    const Raster& r = m_raster;
    const RasterDescription& d = r.description;
    COrvoPainter& painter = m_device.painter();
    const bool declared = r.width != Raster::kNotSet;
    auto image = std::make_shared<CPCL5Image>();
    image->resolution = r.resolution;
    image->widthDeclared = declared;
    image->heightDeclared = r.height != Raster::kNotSet;
    image->width = declared ? d.width : 1;
    image->height = image->heightDeclared ? d.height : 1;
    image->widestWidth = declared ? image->width : 0;
    image->components = r.rgb || r.planeDirect ? 3 : 1;
    image->scaleX = float(r.scaleX);
    image->scaleY = float(r.scaleY);
    image->x = r.x;
    image->y = r.y;
    image->transform = rasterTransform();
    image->followsLogicalPage = r.follows;
    image->decode = d.decode;
    image->brush = brush;
    image->rop = painter.getRop();
    image->sourceTransparent = painter.getSourceTransparent();
    image->patternTransparent = painter.getPatternTransparent();
    image->paintTransform = painter.state().getTransform();
    // Black and white rows with transparent white under S or P in a solid colour paint that colour
    // where they are black and leave the rest: a stencil of the ones, which needs no flattening.
    const bool solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(image->brush.get()) != nullptr;
    const bool mono = d.colorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceGray;
    if (mono && image->sourceTransparent && image->rop == 252 && solid &&
        !(image->patternTransparent && COrvoPainter::isWhiteSolidBrush(image->brush))) {
        image->kind = 1;
        // A stencil's ones are its ink, as they come.
        image->decode.clear();
    }
    return image;
}

}  // namespace TulnOrvo
