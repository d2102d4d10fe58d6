// The device's raster images: consecutive images that continue each other
// are one pending image of several strips, placed as one image when it ends.
#include "orvoimage.h"

#include <algorithm>
#include <cmath>

#include "domclassids.h"
#include "domderivedimages.h"
#include "domfunction.h"
#include "domimagefilters.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "orvodevice.h"
#include "orvopaint.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// An image passes through three calls: beginImage keeps the pending image or ends it and starts
// another, addImageStrip appends rows to it, and endImage places it on the page. needsNewImage
// decides whether a start is really a continuation. The pending image carries its own copy of the
// paint and raster state, which endImage sets on the painter while it places the image and then
// takes back. Strips are brought to one width and stacked into one image where that is possible,
// and are placed one below the other where it is not. Strips and their image objects share an
// index throughout.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvoimage";
// From units of 7200 to page units of 96: 7200 becomes 96, and 75 becomes 1.
constexpr double kDom = 96.0 / 7200.0;
// Raw bytes a merged image may reach when narrower strips are widened to its
// width; past it each strip is placed as an image of its own.
constexpr uint64_t kMaxWidenedBytes = uint64_t(1) << 28;

[[noreturn]] void fail(const char* message, int line) { pcl5Fail(message, kPlace, line); }

// Rows are rounded up to whole bytes: 10 pixels of one bit and one component take 2 bytes.
size_t rowBytesOf(int32_t width, const CPCL5ImageStrip& s) {
    return (size_t(width) * s.bitsPerComponent * s.components + 7) / 8;
}

// The byte a strip of this space is widened with: white, all ones in gray
// and RGB, none in CMYK, in a stencil nothing; in an indexed space the
// first index whose colour is white, repeated at the depth. False when the
// space has no white index.
bool widenByte(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint8_t bits, bool stencil, uint8_t& pad) {
    // Zero is already the answer for stencils and CMYK; the indexed search below ORs its bits into
    // it.
    pad = 0;
    if (stencil) return true;
    switch (space->getColorSpaceType()) {
    case KPL::eDOMColorSpaceDeviceCMYK: return true;
    case KPL::eDOMColorSpaceIndexed: break;
    default: pad = 0xFF; return true;
    }
    auto* indexed = dynamic_cast<KPL::IDOMColorSpaceIndexed*>(space.get());
    KPL::shared_ptr<KPL::IDOMFunction> lookup = indexed ? indexed->getLookupFunction() : nullptr;
    KPL::shared_ptr<KPL::IDOMColorSpace> base = indexed ? indexed->getBaseSpace() : nullptr;
    // The limit of 32 outputs matches the buffer that each lookup is evaluated into.
    if (!lookup || !base || bits == 0 || bits > 8 || lookup->getNumOutputs() == 0 || lookup->getNumOutputs() > 32)
        return false;
    const int32_t type = base->getColorSpaceType();
    if (type != KPL::eDOMColorSpaceDeviceRGB && type != KPL::eDOMColorSpaceDeviceGray &&
        type != KPL::eDOMColorSpaceDeviceCMYK)
        return false;
    float lo = 0, hi = 0;
    lookup->getDomain(0, lo, hi);
    // The search stops at the last index that both the depth and the lookup's domain allow: 4 bits
    // and a domain up to 255 give 15, a domain up to 2 gives 2.
    const int32_t top = std::min<int32_t>((1 << bits) - 1, int32_t(std::max(0.0f, hi)));
    for (int32_t i = 0; i <= top; ++i) {
        float out[32];
        lookup->evaluate(&i, out);
        bool white = true;
        // White is 0 in each component for a CMYK base and 1 for gray and RGB, within a
        // thousandth.
        for (uint32_t k = 0; k < lookup->getNumOutputs(); ++k)
            white = white && std::abs(out[k] - (type == KPL::eDOMColorSpaceDeviceCMYK ? 0.0f : 1.0f)) < 1e-3f;
        if (!white) continue;
        // The index is repeated across the byte, so that a fill works for pixels at each position:
        // index 1 at 2 bits gives 0x55, index 3 at 4 bits gives 0x33.
        for (uint32_t b = 0; b < 8; b += bits) pad = uint8_t(pad | (uint32_t(i) << (8 - bits - b)));
        return true;
    }
    return false;
}

}  // namespace

// Returns true unless the new image agrees with the pending one in format, placement and paint and
// also starts on its next row. Brushes are compared by object, not by content.
bool COrvoDevice::needsNewImage(const CPCL5Image& n) const {
    const CPCL5Image* p = m_pendingImage.get();
    if (!p) return true;
    if (n.kind != p->kind || n.resolution != p->resolution || n.width != p->width || n.height != p->height ||
        n.widthDeclared != p->widthDeclared || n.heightDeclared != p->heightDeclared ||
        n.components != p->components || n.scaleX != p->scaleX || n.scaleY != p->scaleY ||
        !(n.transform == p->transform) || n.followsLogicalPage != p->followsLogicalPage || n.decode != p->decode)
        return true;
    // An image drawn under another paint or print model, or starting at another left edge, is another image.
    if (n.brush.get() != p->brush.get() || n.rop != p->rop || n.sourceTransparent != p->sourceTransparent ||
        n.patternTransparent != p->patternTransparent || !(n.paintTransform == p->paintTransform) || n.x != p->x)
        return true;
    if (p->resolution <= 0) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The height of one row in 7200ths: a scale of 1 at resolution 300 gives 24.
    const double rowHeight = double(p->scaleY) * 7200.0 / p->resolution;
    if (!(rowHeight > 0)) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // It continues the pending image only when it starts where the received rows end.
    const double rows = std::floor((n.y - p->y) / rowHeight + 1e-6);
    return rows != double(p->rowsReceived);
}

// For a continuation this changes nothing, and the strips that follow go to the pending image.
void COrvoDevice::beginImage(const CPCL5Image& image) {
    if (!needsNewImage(image)) return;
    // The old image is placed and the open text run is flushed before the new image is set up, so
    // that earlier marks are finished first.
    endImage();
    flushGlyphs();
    m_pendingImage = std::make_unique<CPCL5Image>(image);
    m_pendingImage->rowsReceived = 0;
    // A declared width is final; otherwise the width starts at 0 and grows with the strips.
    m_pendingImage->widestWidth = image.widthDeclared ? image.width : 0;
    m_pendingImage->widestValidWidth = 0;
    // The pending image is a copy of the caller's, so any strips and counts that came with it are
    // dropped.
    m_pendingImage->strips.clear();
    m_pendingImage->stripImages.clear();
    // Taken now: a later image's set-up may change the override colour before this one ends.
    m_pendingImage->maskPaint = (m_fillMode == 1 || m_fillMode == 2) && m_overrideColor
                                    ? painter().getSolidColorBrush(m_overrideColor)
                                    : KPL::shared_ptr<KPL::IDOMBrush>(KPL::IDOMNullBrush::create(m_factory));
    // Having no override colour gives a null brush object, not a null pointer, so a null here is a
    // failure.
    if (!m_pendingImage->maskPaint) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
}

// The colour is taken from the painter at the time of the call, and later colour changes do not
// reach it. A mode other than 0, 1 and 2 leaves the earlier colour in place, though beginImage
// does not use it then.
void COrvoDevice::setFillMode(uint8_t mode) {
    m_fillMode = mode;
    if (mode == 0)
        m_overrideColor = nullptr;
    else if (mode == 1 || mode == 2)
        m_overrideColor = painter().state().getColor();
}

// Needs a pending image and throws without one. A strip without rows, width, data or colour space
// is dropped and leaves the page unmarked.
void COrvoDevice::addImageStrip(const CPCL5ImageStrip& strip) {
    CPCL5Image* p = m_pendingImage.get();
    if (!p) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (strip.rows <= 0 || strip.width <= 0 || (!strip.data && strip.bytes.empty()) || !strip.colorSpace) return;
    // Used twice: for the new strip, and again when a strip's bytes have moved to the store and
    // its image has to read from there.
    auto imageOf = [&](const CPCL5ImageStrip& s) {
        KPL::shared_ptr<KPL::IInputStream> data =
            s.data ? s.data
                   : KPL::IInputStream::createFromMemory(m_factory, s.bytes.data(), int32_t(s.bytes.size()), true, false);
        KPL::shared_ptr<KPL::IDOMImage> image = data ? KPL::IDOMPCLImage::create(m_factory, data, s.colorSpace,
                                                                                 s.bitsPerComponent, uint32_t(s.width),
                                                                                 uint32_t(s.rows), 1, 0)
                                                     : nullptr;
        if (!image) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (p->decode.empty()) return image;
        // A CMYK strip of a three-component decode gets K as it is.
        KPL::CKPLVector<float> decode;
        for (float v : p->decode) decode.push_back(v);
        // Six values are three pairs; the added pair 0, 1 makes eight, enough for four components.
        if (s.colorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceCMYK && decode.size() == 6) {
            decode.push_back(0);
            decode.push_back(1);
        }
        KPL::shared_ptr<KPL::IDOMImageDecodeFilter> filter = KPL::IDOMImageDecodeFilter::create(m_factory, decode);
        KPL::shared_ptr<KPL::IDOMImage> decoded =
            filter ? KPL::shared_ptr<KPL::IDOMImage>(KPL::IDOMFilteredImage::createWithFilter(m_factory, image, filter))
                   : nullptr;
        if (!decoded) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        return decoded;
    };
    // The image is made before either list grows, so a strip that gives no image leaves both lists
    // as they were.
    p->stripImages.push_back(imageOf(strip));
    p->strips.push_back(strip);
    if (!p->widthDeclared) {
        // With strips of 600 and 800 pixels the image becomes 800 wide, and endImage widens the
        // first. The valid width is tracked apart, as the extent to which the image is shown.
        p->widestWidth = std::max(p->widestWidth, strip.width);
        p->widestValidWidth = std::max(p->widestValidWidth, strip.validWidth);
    }
    p->rowsReceived += strip.rows;
    // Rows kept in memory go to the store once the image is past a trivial image's size.
    if (uint64_t(p->rowsReceived) * uint64_t(p->widestWidth) > m_maxTrivialPixels)
        for (size_t k = 0; k < p->strips.size(); ++k) {
            // All strips are visited, not just the new one, since a later strip can push the total
            // past the limit while earlier ones are still in memory. With a limit of 1000 pixels
            // and a width of 10, a strip of 60 rows stays in memory and a second one sends both to
            // the store.
            CPCL5ImageStrip& s = p->strips[k];
            if (s.data) continue;
            s.data = storeImageData(s.bytes.data(), s.bytes.size());
            // Assigning a fresh vector gives the memory back, where clearing it could keep the
            // capacity.
            s.bytes = std::vector<uint8_t>();
            p->stripImages[k] = imageOf(s);
        }
    m_marked = true;
}

// The paint is drawn through the mask over a unit square, and placement stretches that square to
// the image's size and position. The node is appended straight to the page.
void COrvoDevice::placeStencil(const KPL::shared_ptr<KPL::IDOMImage>& mask, const KPL::CTransformMatrix<double>& placement,
                               const KPL::shared_ptr<KPL::IDOMBrush>& paint) {
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = unitSquare();
    KPL::shared_ptr<KPL::IDOMBrush> brush =
        KPL::IDOMMaskedBrush::create(m_factory, mask, paint, KPL::RectTmpl<double>(0, 0, -1, -1),
                                     KPL::RectTmpl<double>(0, 0, 1, 1), KPL::CTransformMatrix<double>(), 1.0f, {},
                                     nullptr, nullptr);
    if (!geometry || !brush) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_factory, geometry, brush, placement, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_page->appendChild(node);
    m_marked = true;
}

void COrvoDevice::endImage() {
    if (!m_pendingImage) return;
    // The image is taken out of the member first, so that it is no longer pending while it is
    // placed, and a failure below does not leave it to be placed again.
    const std::unique_ptr<CPCL5Image> p = std::move(m_pendingImage);
    // An image that received no strip, or that ends without a page, is dropped before the
    // painter's state is touched.
    if (p->strips.empty() || !m_page) return;
    const int32_t width = p->widestWidth;
    if (width <= 0) return;
    const double px = double(p->scaleX) * 7200.0 / p->resolution, py = double(p->scaleY) * 7200.0 / p->resolution;
    // Placed under the paint and print model the image was made with.
    COrvoPainter& paint = painter();
    // The painter's present state is kept here and set back on both ways out, after success and
    // after an exception.
    const uint8_t rop = paint.getRop();
    const bool source = paint.getSourceTransparent(), pattern = paint.getPatternTransparent();
    const CPCL5Image::Matrix transform = paint.state().getTransform();
    paint.setRop(p->rop);
    paint.setSourceTransparent(p->sourceTransparent);
    paint.setPatternTransparent(p->patternTransparent);
    paint.state().setTransform(p->paintTransform);
    // Maps the image's unit square to the page: o is its corner at row first, ax and ay are its
    // edges without translation. At 24 units a pixel, 100 pixels are 2400 units and 32 on the
    // page.
    auto place = [&](const KPL::shared_ptr<KPL::IDOMImage>& image, int32_t w, int32_t rows, int32_t first) {
        const KPL::PointTmpl<double> o = p->transform.transform({p->x, p->y + first * py});
        const KPL::PointTmpl<double> ax = p->transform.transformVector({w * px, 0});
        const KPL::PointTmpl<double> ay = p->transform.transformVector({0, rows * py});
        const CPCL5Image::Matrix placement(ax.x * kDom, ax.y * kDom, ay.x * kDom, ay.y * kDom, o.x * kDom, o.y * kDom);
        // A kind other than 0 is a stencil painted with the mask paint taken at the start; kind 0
        // uses the image's brush, or black without one.
        if (p->kind != 0)
            placeStencil(image, placement, p->maskPaint);
        else
            placeImage(image, placement, p->brush ? p->brush : m_black);
    };
    // Rows whose data ends before the widest row are shown to where the data ends.
    const int32_t shown = p->widestValidWidth > 0 && p->widestValidWidth < width ? p->widestValidWidth : width;
    auto crop = [&](const KPL::shared_ptr<KPL::IDOMImage>& image, int32_t w, int32_t rows, int32_t to) {
        // An image that is already narrow enough is returned as it is, without a filter around it.
        if (to >= w) return image;
        KPL::shared_ptr<KPL::IDOMImageCropperFilter> filter =
            KPL::IDOMImageCropperFilter::create(m_factory, KPL::RectTmpl<int32_t>(0, 0, to, rows));
        KPL::shared_ptr<KPL::IDOMImage> cropped =
            filter ? KPL::shared_ptr<KPL::IDOMImage>(KPL::IDOMFilteredImage::createWithFilter(m_factory, image, filter))
                   : nullptr;
        if (!cropped) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        return cropped;
    };
    try {
        const CPCL5ImageStrip& first = p->strips.front();
        // The size estimate uses the first strip's depth and components for all rows.
        const uint64_t rowBytes = rowBytesOf(width, first);
        const bool narrower = std::any_of(p->strips.begin(), p->strips.end(),
                                          [&](const CPCL5ImageStrip& s) { return s.width != width; });
        // Strips are widened in the space they are drawn in, after their decode.
        std::vector<uint8_t> pads(p->strips.size(), 0);
        bool padded = true;
        // Runs just when some width differs, and stops at the first strip that has no white to be
        // widened with.
        for (size_t k = 0; narrower && padded && k < p->strips.size(); ++k) {
            if (p->strips[k].width == width) continue;
            KPL::shared_ptr<KPL::IImageFrame> frame = p->stripImages[k]->getImageFrame(m_factory);
            if (!frame) fail("The strip gives no image", __LINE__);
            padded = widenByte(frame->getColorSpace(), frame->getBPC(), p->kind != 0, pads[k]);
        }
        // At 10000 pixels of 3 bytes a row takes 30000 bytes, so 8947 rows are still merged and
        // 8948 are not.
        if (narrower && (!padded || uint64_t(p->rowsReceived) * rowBytes > kMaxWidenedBytes)) {
            // Too large to widen, or indices without a white one: each strip on its own, one below the other.
            int32_t row = 0;
            for (size_t k = 0; k < p->strips.size(); ++k) {
                // The crop is done for each strip here, as there is no common image to crop.
                const int32_t w = std::min(p->strips[k].width, shown);
                place(crop(p->stripImages[k], p->strips[k].width, p->strips[k].rows, w), w, p->strips[k].rows, row);
                // Counts the rows already placed, which puts the next strip directly below.
                row += p->strips[k].rows;
            }
        } else {
            // Strips narrower than the widest are widened with white, so that all rows share one width.
            for (size_t k = 0; k < p->strips.size(); ++k) {
                CPCL5ImageStrip& s = p->strips[k];
                if (s.width == width) continue;
                KPL::shared_ptr<KPL::IImageFrame> frame = p->stripImages[k]->getImageFrame(m_factory);
                if (!frame) fail("The strip gives no image", __LINE__);
                // The rows as decoded: the widened strip needs no decode of its own.
                s.colorSpace = frame->getColorSpace();
                // Depth and components must be replaced before the row sizes are worked out, since
                // rowBytesOf reads them from the strip.
                s.bitsPerComponent = uint8_t(frame->getBPC());
                s.components = s.colorSpace ? s.colorSpace->getNumComponents() : 0;
                if (!s.colorSpace || s.bitsPerComponent == 0) fail("The strip gives no image", __LINE__);
                const size_t from = frame->getRawBytesPerRow(), to = rowBytesOf(width, s);
                // Counts the bits of the strip's own width, so it has to come before s.width is
                // changed below.
                const uint32_t usedBits = uint32_t(s.width) * s.bitsPerComponent * s.components;
                const uint8_t white = pads[k];
                std::vector<uint8_t> rows(to * size_t(s.rows), white);
                for (int32_t y = 0; y < s.rows; ++y) {
                    uint8_t* row = rows.data() + to * size_t(y);
                    frame->readScanLine(row, from);
                    // Ten pixels of one bit use 10 bits: the tail mask is 0x3F, the second byte
                    // keeps its top two bits and takes the other six from the white byte, and the
                    // fill starts at the third byte.
                    const uint8_t tail = uint8_t(0xFF >> (usedBits % 8));
                    if (usedBits % 8) row[usedBits / 8] = uint8_t((row[usedBits / 8] & ~tail) | (white & tail));
                    std::fill(row + (usedBits + 7) / 8, row + to, white);
                }
                s.data = storeImageData(rows.data(), rows.size());
                s.width = width;
                // Replaces the strip's image with one over the widened rows, without the decode
                // filter, as the decode is already in the samples.
                p->stripImages[k] = KPL::IDOMPCLImage::create(m_factory, s.data, s.colorSpace, s.bitsPerComponent,
                                                              uint32_t(width), uint32_t(s.rows), 1, 0);
                if (!p->stripImages[k]) fail("The strip gives no image", __LINE__);
            }
            KPL::shared_ptr<KPL::IDOMImage> image;
            if (p->stripImages.size() == 1) {
                image = p->stripImages.front();
            } else {
                KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>> parts;
                for (const KPL::shared_ptr<KPL::IDOMImage>& part : p->stripImages) parts.push_back(part);
                // The parts are passed in the order the strips arrived in, which is top to bottom.
                image = KPL::IDOMCompositeImage::create(m_factory, parts);
                if (!image) fail("The strips give no image", __LINE__);
            }
            image = crop(image, width, p->rowsReceived, shown);
            // Small images are decoded once.
            if (uint64_t(p->rowsReceived) * uint64_t(shown) <= m_maxTrivialPixels && shown < 65535 &&
                p->rowsReceived < 65535) {
                KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(m_factory);
                if (!frame) fail("The strips give no image", __LINE__);
                const uint32_t stride = frame->getRawBytesPerRow(), height = frame->getHeight();
                // The limit may be raised past what one buffer holds: such an image stays as it is.
                if (uint64_t(stride) * height < uint64_t(INT32_MAX)) {
                    // The rows are copied one after another at the frame's own stride, which is
                    // also handed to the new image.
                    std::vector<uint8_t> samples(size_t(stride) * height);
                    for (uint32_t y = 0; y < height; ++y) frame->readScanLine(samples.data() + size_t(stride) * y, stride);
                    image = KPL::IDOMTrivialImage::create(m_factory, frame->getColorSpace(), uint16_t(frame->getWidth()),
                                                          uint16_t(height), stride, frame->getBPC(), samples.data(),
                                                          samples.size(), KPL::eImageExtraChannelNone, KPL::eDITNone);
                    if (!image) fail("Internal Error: Failed to initialize trivial image", __LINE__);
                }
            }
            // The merged image starts at row 0 and covers all rows received, at the width that is
            // shown.
            place(image, shown, p->rowsReceived, 0);
        }
    } catch (...) {
        // The state goes back before the exception travels on, or later marks would be drawn under
        // this image's paint and print model.
        paint.setRop(rop);
        paint.setSourceTransparent(source);
        paint.setPatternTransparent(pattern);
        paint.state().setTransform(transform);
        throw;
    }
    paint.setRop(rop);
    paint.setSourceTransparent(source);
    paint.setPatternTransparent(pattern);
    paint.state().setTransform(transform);
}

}  // namespace TulnOrvo
