// Image preparation: the lazy chain of filters that brings an image into the
// scene's space at 8 or 16 bits, no finer than the device needs and cropped to
// what is visible when it is larger than the upload limit; its key and the
// start of its upload.
#include <cmath>
#include <vector>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimagefilter.h"
#include "kplimageframe.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-image";

// The default argument is evaluated where the helper is called, so the line passed on is that of
// the failed check and not of this function. Calling it from another wrapper would report the
// wrapper's line unless the wrapper takes and hands on a line of its own, as these three do.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }
[[noreturn]] void badSpace(const char* text, int line = __builtin_LINE()) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, line, text);
}

using CFilters = KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImageFilter>>;

// Turns a failed hash into an exception, so a key left at its initial 0 never reaches the lookup
// of uploaded images, where unrelated images could then share one entry.
uint64_t hashImage(const KPL::shared_ptr<KPL::IDOMImage>& image) {
    uint64_t key = 0;
    if (!image || !image->computeHash(key)) internal("Internal Error: Could not hash DOM image");
    return key;
}

// Widens odd sample depths to the next of 8 or 16 bits. A 4-bit image gets a scaler to 8, a 12-bit
// one a scaler to 16; 8 and 16 match neither branch, so an image that needs nothing else keeps an
// empty filter list and is uploaded without a wrapper.
void bitDepth(KPL::IKPLClassFactory* factory, uint8_t bits, CFilters& filters) {
    if (bits <= 7)
        filters.push_back(KPL::IDOMImageBitScalerFilter::create(factory, 8));
    else if (bits >= 9 && bits <= 15)
        filters.push_back(KPL::IDOMImageBitScalerFilter::create(factory, 16));
}

// The colour samples complemented, the extra channel (alpha or mask) kept: the
// DOM inverter complements every channel, so an image with alpha or a mask
// would come out with its opacity turned over. One XOR pattern per row: bits
// of colour samples set, those of the extra sample and the padding clear.
class CColourInverterFrame : public KPL::CImageFilterFrame {
public:
    KPL::CClassID getClassID() const override { return KPL::CClassID(0x4F52564F, 0x564B5231, 0x1C0B1A7E, 0x3D55E0A1); }
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        // The caller's buffer must hold the whole pattern row, because the loop below touches
        // every pattern byte. A larger buffer is accepted, and the bytes past the pattern stay as
        // the source wrote them.
        if (!buffer || size < m_pattern.size()) badArguments();
        source()->readScanLine(buffer, size);
        // XOR with all bits of a sample set gives the maximum minus the value: the 8-bit sample 64
        // becomes 191. Samples need not be unpacked for this, whatever their depth, and byte order
        // does not matter for 16-bit ones, since both of their bytes are flipped whole.
        for (size_t i = 0; i < m_pattern.size(); ++i) buffer[i] ^= m_pattern[i];
    }
    // The pattern is the same for every row, so this frame keeps no row position and skipping is
    // left to the source alone.
    void skipScanLines(uint32_t count) override { source()->skipScanLines(count); }

protected:
    const KPL::CImageFilterClassParams* castRecord(const KPL::CClassParams& record) const override {
        return dynamic_cast<const KPL::CImageFilterClassParams*>(&record);
    }
    // Builds the row pattern once, from the source's geometry, so that reading a row costs only
    // one XOR a byte. On failure nothing is thrown here: the result is false and createFrame()
    // raises the error.
    bool setUp(const KPL::CImageFilterClassParams& record) override {
        const KPL::shared_ptr<KPL::IImageFrame>& s = record.source;
        if (!s) return false;
        const uint32_t bits = s->getBPC(), channels = s->getNumChannels(), w = s->getWidth();
        if (bits < 1 || bits > 16 || channels == 0)
            return reportFailure("Unsupported sample depth");
        const uint64_t bytes = s->getRawBytesPerRow();
        // The pattern is as long as the source's raw row but is filled by counting sample bits. A
        // raw row shorter than width times channels times depth would let that count run past the
        // end of the vector, so it is refused here.
        if (bytes < KPL::imageScanLineSize(w, channels, bits) || bytes > 0x7FFFFFFFu) return reportFailure("Bad row size");
        // Starts with every bit clear: whatever the loop does not set, the extra sample and the
        // padding at the end of the row, is XORed with 0 and passes through.
        m_pattern.assign(size_t(bytes), 0);
        // The extra channel is taken to be the last sample of each pixel, so the colour samples
        // are those with an index below this count.
        const uint32_t colour = s->hasExtraChannel() ? channels - 1 : channels;
        // Runs over the row bit by bit, the highest bit of a byte first, and counts the bits of
        // the extra sample too so that the position stays right. One pixel of three 8-bit colours
        // plus alpha gives FF FF FF 00; a 4-bit colour with a 4-bit mask gives F0.
        uint64_t bit = 0;
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t b = 0; b < bits; ++b, ++bit)
                    if (c < colour) m_pattern[size_t(bit / 8)] |= uint8_t(0x80u >> (bit % 8));
        return true;
    }
    const char* initName() const override { return "TulnOrvo::CColourInverterFrame::init"; }
    const char* noSourceText() const override { return "Colour inverter frame has no source frame"; }
    const char* errorPlace() const override { return kPlace; }

private:
    std::vector<uint8_t> m_pattern;
};

class CColourInverterFilter : public KPL::IDOMImageFilter {
public:
    KPL::CClassID getClassID() const override { return KPL::CClassID(0x4F52564F, 0x564B5231, 0x1C0B1A7E, 0x3D55E0A2); }
    // The filter has no settings, so there is nothing to read from the record, and
    // colourInverter() can use the object without calling this.
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    // The row pattern belongs to the frame and not to the filter, so one filter object can serve
    // several sources of different widths and depths.
    KPL::shared_ptr<KPL::IImageFrame> createFrame(KPL::IKPLClassFactory* factory,
                                                  const KPL::shared_ptr<KPL::IImageFrame>& source) override {
        KPL::CImageFilterClassParams record(factory, source);
        KPL::shared_ptr<KPL::IImageFrame> out;
        if (!KPL::createFilterFrame<CColourInverterFrame>("TulnOrvo::createColourInverterFrame", record, out))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Could not create frame!");
        return out;
    }
    // With no settings to tell two instances apart, a fixed tag is the whole identity of the
    // filter. The length 19 is that of the text without its terminator. A parameter added to the
    // filter would have to be hashed here as well, or images that differ only in it would get
    // equal hashes.
    uint64_t computeFilterHash() const override {
        uint64_t h = 0;
        KPL::hashData64("SceneColourInverter", 19, &h);
        return h;
    }
};

// The complement of the colour samples alone: the DOM inverter where there is
// no extra channel to keep.
KPL::shared_ptr<KPL::IDOMImageFilter> colourInverter(KPL::IKPLClassFactory* factory, const KPL::IImageFrame& frame) {
    // The frame is that of the image before its filters, so the choice is made while the chain is
    // put together and not when rows are read.
    if (!frame.hasExtraChannel()) return KPL::IDOMImageInverterFilter::create(factory);
    return KPL::makeObject<CColourInverterFilter>();
}

// The DeviceN space again, with a tint transform of its own (its evaluation
// caches are then not shared with the document's).
KPL::shared_ptr<KPL::IDOMColorSpace> ownDeviceN(KPL::IKPLClassFactory* factory,
                                                const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> deviceN = KPL::objectCast<KPL::IDOMColorSpaceDeviceN>(space);
    if (!deviceN) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t n = deviceN->getNumComponents();
    // The upper bound also keeps the loop index below within the uint8_t that getColorant() takes.
    if (n < 1 || n > 32) badSpace("Invalid number of components in DeviceN color space");
    KPL::shared_ptr<KPL::IDOMFunction> tint = deviceN->getTintTransform();
    if (!tint) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    tint = KPL::cloneAs<KPL::IDOMFunction>(tint, factory);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> colorants;
    for (uint32_t i = 0; i < n; ++i) colorants.push_back(deviceN->getColorant(uint8_t(i)));
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> copy;
    // A failure can come as an exception or as a null result. Both end in the one colour space
    // error after the block, so callers see the same message for either.
    try {
        copy = KPL::IDOMColorSpaceDeviceN::create(factory, colorants, deviceN->getAlternateSpace(), tint,
                                                  deviceN->getProcessColorSpace(),
                                                  deviceN->getProcessComponentNames(), deviceN->getPrintingOrder(),
                                                  deviceN->isNChannel());
    } catch (const KPL::IKPLError&) {
        copy = nullptr;
    }
    if (!copy) badSpace("Failed to initialize DeviceN color space");
    return copy;
}

}  // namespace

// Halves each axis on its own while a pair of samples still covers less than 0.51 of a device
// pixel. The value c is the length of one sample step after the transform: at c = 0.1 and 600 dpi,
// 0.2 and 0.4 pass the test and 0.8 does not, so the filter gets 150 dpi. Returns null when
// neither axis can be halved, and the callers then add no filter.
KPL::shared_ptr<KPL::IDOMImageFilter> CVulkanRenderer::createDownsamplerFilter(
    const KPL::CTransformMatrix<double>& m, double xResolution, double yResolution) {
    // Written as a negated comparison so that a NaN resolution is refused along with zero and
    // negative ones; the divisions below rely on it.
    if (!(xResolution > 0) || !(yResolution > 0)) badArguments();
    double xres = xResolution, yres = yResolution;
    bool halved = false;
    double c = std::hypot(96.0 / xres * m.xx, 96.0 / xres * m.xy);
    // The test for c > 0 is what ends the loop: a matrix that collapses this axis gives c = 0, and
    // doubling 0 would never reach the limit.
    if (c > 0 && 2 * c < 0.51) {
        do {
            xres *= 0.5;
            c *= 2;
        } while (2 * c < 0.51);
        halved = true;
    }
    double d = std::hypot(96.0 / yres * m.yx, 96.0 / yres * m.yy);
    if (d > 0 && 2 * d < 0.51) {
        do {
            yres *= 0.5;
            d *= 2;
        } while (2 * d < 0.51);
        halved = true;
    }
    if (!halved) return nullptr;
    return KPL::IDOMImageDownsamplerFilter::create(getFactory(), xres, yres, 0);
}

namespace {

// The crop of a working image larger than the upload limit to what the
// bounds show: false when nothing of it is visible or the mapping cannot be
// inverted.
bool cropRect(const KPL::IImageFrame& frame, const CTransformState& transform, const KPL::RectTmpl<double>& bounds,
              KPL::RectTmpl<int32_t>& crop, double xResolution = 0, double yResolution = 0) {
    const uint32_t w = frame.getWidth(), h = frame.getHeight();
    // Maps pixels of the frame to scene pixels: first by 96 over the resolution, then by the
    // transform. A resolution passed in wins over the frame's own, which matters for the reduced
    // copy, whose filter rounds it.
    KPL::CTransformMatrix<double> m(96.0 / (xResolution > 0 ? xResolution : frame.getXResolution()), 0, 0,
                                    96.0 / (yResolution > 0 ? yResolution : frame.getYResolution()), 0, 0);
    m.postMultiply(transform.transform);
    // Inverted, the same matrix carries the visible bounds back into the frame's pixels. For a
    // rotated image the result is the box around the rotated bounds, so the crop can hold more
    // than is visible, not less on that account.
    if (!m.invert()) return false;
    KPL::RectTmpl<double> r = bounds;
    m.transformRect(r);
    r.intersect(KPL::RectTmpl<double>(0, 0, w, h));
    const double x0 = std::floor(r.x), y0 = std::floor(r.y), x1 = std::floor(r.x + r.width),
                 y1 = std::floor(r.y + r.height);
    if (r.isEmpty() || x1 - x0 < 0 || y1 - y0 < 0) return false;
    // Clamped to the frame before the conversion to integers, so the origin is never negative.
    const int32_t cx = int32_t(std::max(0.0, x0)), cy = int32_t(std::max(0.0, y0));
    crop = KPL::RectTmpl<int32_t>(cx, cy, int32_t(std::min<double>(w, x1)) - cx, int32_t(std::min<double>(h, y1)) - cy);
    // A visible part narrower than one pixel still takes that pixel.
    if (crop.width == 0) crop.width = 1;
    // A visible strip from 10.2 to 10.8 has both edges floored to 10 and so a size of 0; it
    // becomes the single pixel 10. The two checks that follow move a crop widened this way back
    // inside the frame if it sticks out.
    if (crop.height == 0) crop.height = 1;
    if (uint32_t(crop.x + crop.width) > w) crop.x = int32_t(w) - crop.width;
    if (uint32_t(crop.y + crop.height) > h) crop.y = int32_t(h) - crop.height;
    return true;
}

}  // namespace

// Applies the whole filter chain to a source that can only be read in sequence and keeps the
// reduced result in the image cache, so that later crops need not decode the source again. Null
// means no such copy can be had: a resolution or scale that is not positive, or a result without
// random access. prepareImage() then falls back to caching the source.
KPL::shared_ptr<KPL::IDOMImage> CVulkanRenderer::reducedCopy(const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                             const KPL::IImageFrame& frame, const CFilters& filters,
                                                             const CTransformState& transform, uint8_t antiAliasFactor) {
    KPL::IKPLClassFactory* factory = getFactory();
    // Halved while a halving keeps at least one sample an output pixel (the
    // scene's pixels are the anti-alias factor's multiple of those).
    const KPL::CTransformMatrix<double>& m = transform.transform;
    // The transform leads to scene pixels, which are finer than output pixels by this factor.
    // Dividing by it measures the samples against output pixels; a factor of 0 counts as 1.
    const double aa = std::max<double>(1, antiAliasFactor);
    double xres = frame.getXResolution(), yres = frame.getYResolution();
    if (!(xres > 0) || !(yres > 0)) return nullptr;
    double cx = std::hypot(96.0 / xres * m.xx, 96.0 / xres * m.xy) / aa;
    double cy = std::hypot(96.0 / yres * m.yx, 96.0 / yres * m.yy) / aa;
    if (!(cx > 0) || !(cy > 0)) return nullptr;
    // With cx = 0.2 the steps 0.4 and 0.8 are taken and 1.6 is not, so 1200 dpi becomes 300. The
    // limit of 16 rounds bounds the reduction at 65536 for each axis, however small the scale is.
    for (int i = 0; i < 16 && 2 * cx <= 1; ++i, cx *= 2) xres *= 0.5;
    for (int i = 0; i < 16 && 2 * cy <= 1; ++i, cy *= 2) yres *= 0.5;
    // The image's filters with the averaging in place of a downsampler of
    // their own: first, or after the deindexer (indices are not averaged).
    KPL::shared_ptr<KPL::IDOMImageFilter> averager;
    if (xres < frame.getXResolution() || yres < frame.getYResolution())
        averager = KPL::IDOMImageDownsamplerFilter::create(factory, xres, yres, 1);
    // Looked up before the chain is rebuilt, because the averager's place depends on it: it goes
    // to the front only when no deindexer comes later.
    bool indexed = false;
    for (const auto& f : filters) indexed |= bool(dynamic_cast<KPL::IDOMImageDeindexerFilter*>(f.get()));
    CFilters reduced;
    if (averager && !indexed) reduced.push_back(averager);
    for (const auto& f : filters) {
        // The chain's own downsampler is left out, since the averager works from the full
        // resolution and the image would otherwise be reduced twice.
        if (dynamic_cast<KPL::IDOMImageDownsamplerFilter*>(f.get())) continue;
        reduced.push_back(f);
        if (averager && dynamic_cast<KPL::IDOMImageDeindexerFilter*>(f.get())) reduced.push_back(averager);
    }
    // The list can be empty, for instance when its one filter was a downsampler that was dropped
    // and no halving applies. The source itself is then cached.
    KPL::shared_ptr<KPL::IDOMImage> staged = reduced.empty() ? image : KPL::IDOMFilteredImage::create(factory, image, reduced);
    KPL::shared_ptr<KPL::IDOMCachedImage> copy = KPL::IDOMCachedImage::create(factory, staged, true, true);
    KPL::shared_ptr<KPL::IImageFrame> copyFrame = copy ? copy->getImageFrame(factory) : nullptr;
    // Refused by the cache (too large for it): the copy would read the data again.
    if (!copyFrame || !copyFrame->isRandomAccess()) return nullptr;
    return copy;
}

// Chooses the filters from the colour scenario, wraps the image in them, crops it if it is too
// large and then finds or queues its upload. A result without an image means there is nothing to
// draw, either because the scenario paints nothing or because no part is visible. The resolution
// and crop offset returned are those of the image as uploaded, and the caller needs them to place
// it.
CVulkanRenderer::CPreparedImage CVulkanRenderer::prepareImage(CVkRBuildSceneState& state,
                                                              const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                              const KPL::shared_ptr<KPL::IDOMColorSpace>& sceneSpace,
                                                              bool downsample, const KPL::RectTmpl<double>& bounds,
                                                              bool overprint, const CTransformState& transform) {
    if (!image || !sceneSpace || !state.commandPool || !state.intercepts) badArguments();
    KPL::IKPLClassFactory* factory = getFactory();
    CPreparedImage out;
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
    if (!frame) internal("Internal Error: Image has no frame");
    KPL::shared_ptr<KPL::IDOMColorSpace> space = frame->getColorSpace();
    if (!space) badArguments();
    out.xResolution = frame->getXResolution();
    out.yResolution = frame->getYResolution();
    CFilters filters;
    // Placed first in the chain, so every later filter has fewer samples to handle.
    if (downsample)
        if (KPL::shared_ptr<KPL::IDOMImageFilter> f = createDownsamplerFilter(transform.transform, out.xResolution,
                                                                              out.yResolution))
            filters.push_back(f);
    // An indexed image is judged by its base space from here on, as the deindexer has turned the
    // indices into colours of that space before any later filter sees them.
    if (space->getColorSpaceType() == KPL::eDOMColorSpaceIndexed) {
        filters.push_back(KPL::IDOMImageDeindexerFilter::create(factory));
        KPL::shared_ptr<KPL::IDOMColorSpaceIndexed> indexed = KPL::objectCast<KPL::IDOMColorSpaceIndexed>(space);
        if (!indexed || !indexed->getBaseSpace()) badArguments();
        space = indexed->getBaseSpace();
    }
    KPL::shared_ptr<CVkRColourScenario> scenario = getColourScenario(space, state, transform, overprint, false, false);
    const int32_t kind = scenario->getKind();
    switch (kind) {
        case CVkRColourScenario::NoPaint: return out;
        // The image's own samples do not matter in these two cases, so one solid colour stands in
        // for them and no filter chain is built. For AlphaOnly the zeroed mask additionally keeps
        // the colour channels from being painted.
        case CVkRColourScenario::White:
        case CVkRColourScenario::AlphaOnly:
            if (kind == CVkRColourScenario::AlphaOnly) {
                out.intercept = true;
                for (float& m : out.overprintMask) m = 0.0f;
            }
            out.image = getSolidColourImage(state, scenario->getWhiteColor());
            return out;
        case CVkRColourScenario::Remap:
        case CVkRColourScenario::RemapInverted: {
            KPL::CKPLVector<int8_t> remap;
            scenario->getRemap(remap);
            out.intercept = scenario->getRemapMask(out.overprintMask);
            // The inversion has to come before the permutation: the inverter was chosen for the
            // source's channel layout, and after the permutation it would also turn over channels
            // that take no sample from the source.
            if (kind == CVkRColourScenario::RemapInverted) filters.push_back(colourInverter(factory, *frame));
            filters.push_back(KPL::IDOMImagePermuteFilter::create(factory, sceneSpace, remap));
            space = sceneSpace;
            break;
        }
        default: {
            if (space->getColorSpaceType() == KPL::eDOMColorSpaceDeviceN) {
                // A DeviceN image is first brought to its alternate space through the private copy
                // of its tint transform. The code below then treats it like an image in that
                // alternate space, which may already be the scene's and need no further
                // conversion.
                KPL::shared_ptr<KPL::IDOMColorSpace> own = ownDeviceN(factory, space);
                filters.push_back(KPL::IDOMImageColorSpaceSubstitutionFilter::create(factory, own));
                KPL::IDOMImageDeviceNToBaseFilter::Data record;
                record.lookupAllowed = true;
                KPL::shared_ptr<KPL::IDOMImageDeviceNToBaseFilter> toBase =
                    KPL::createInstance<KPL::IDOMImageDeviceNToBaseFilter>(
                        factory, KPL::DOMClassID::CDOMImageDeviceNToBaseFilter, &record);
                if (!toBase) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
                filters.push_back(toBase);
                space = KPL::objectCast<KPL::IDOMColorSpaceDeviceN>(own)->getAlternateSpace();
            }
            if (!state.intercepts->isSameSpace(space, sceneSpace, false)) {
                if (kind == CVkRColourScenario::NaiveConvert) {
                    filters.push_back(KPL::IDOMImageColorConverterFilter::createDefault(factory, sceneSpace));
                } else {
                    KPL::shared_ptr<KPL::IDOMColorSpace> source = state.intercepts->intercept(space);
                    KPL::shared_ptr<KPL::IDOMColorSpace> target = state.intercepts->intercept(sceneSpace);
                    // The pointer comparison settles the common case cheaply. The substitution is
                    // added only when the replacement really differs from the space the samples
                    // are in.
                    if (source.get() != space.get() && !source->equals(space, true))
                        filters.push_back(KPL::IDOMImageColorSpaceSubstitutionFilter::create(factory, source));
                    // Gray counts light and black counts ink, hence the inversion first: an 8-bit
                    // gray of 64 becomes a black of 191. The order list then feeds channel 0 to
                    // the fourth channel and nothing to the other three.
                    if (state.intercepts->getGrayToK() && state.intercepts->isDeviceGray(space) &&
                        state.intercepts->isDeviceCMYK(sceneSpace)) {
                        // Gray goes to the black channel alone.
                        filters.push_back(colourInverter(factory, *frame));
                        const KPL::CKPLVector<int8_t> order = {-1, -1, -1, 0};
                        filters.push_back(KPL::IDOMImagePermuteFilter::create(factory, sceneSpace, order));
                    } else {
                        // An intent set on the transform wins; without one the scene space's own
                        // is used.
                        const int32_t intent =
                            transform.renderingIntentSet ? transform.renderingIntent : sceneSpace->getRenderingIntent();
                        filters.push_back(KPL::IDOMImageColorConverterFilter::create(
                            factory, target, uint32_t(intent), uint32_t(transform.blackPointCompensation)));
                    }
                }
            }
            break;
        }
    }
    bitDepth(factory, frame->getBPC(), filters);

    KPL::shared_ptr<KPL::IDOMImage> working = image;
    // From here on the frame and resolution are those of the filtered image, since a downsampler
    // changes both. The limit and the crop below are worked out in its pixels and not in the
    // source's.
    if (!filters.empty()) {
        working = KPL::IDOMFilteredImage::create(factory, image, filters);
        frame = working->getImageFrame(factory);
        if (!frame) internal("Internal Error: Image has no frame");
        out.xResolution = frame->getXResolution();
        out.yResolution = frame->getYResolution();
    }
    const uint32_t limit = getMaxUploadImageDimension();
    if (frame->getWidth() > limit || frame->getHeight() > limit) {
        KPL::RectTmpl<int32_t> crop;
        if (!cropRect(*frame, transform, bounds, crop)) return out;
        // A crop equal to the whole frame would change nothing, so the image goes on as it is.
        if (!(crop == KPL::RectTmpl<int32_t>(0, 0, int32_t(frame->getWidth()), int32_t(frame->getHeight())))) {
            KPL::shared_ptr<KPL::IDOMImage> source = image;
            KPL::shared_ptr<KPL::IImageFrame> sourceFrame = image->getImageFrame(factory);
            if (!sourceFrame) internal("Internal Error: Image has no frame");
            if (!sourceFrame->isRandomAccess()) {
                // Every tile's crop would decode the data from the first row
                // to its own, across the whole width: decoded once instead,
                // into a random-access copy of the image reduced to the output
                // pixels, when that copy fits the root's image cache.
                if (KPL::shared_ptr<KPL::IDOMImage> copy =
                        reducedCopy(image, *sourceFrame, filters, transform, state.antiAliasFactor)) {
                    working = copy;
                    frame = working->getImageFrame(factory);
                    if (!frame) internal("Internal Error: Image has no frame");
                    // The copy's samples span the source's extent exactly: its
                    // resolution as the sizes give it, not as the filter rounds it.
                    out.xResolution = sourceFrame->getXResolution() * frame->getWidth() / sourceFrame->getWidth();
                    // With a source 10001 pixels wide at 600 dpi and a copy of 2500, this way of
                    // computing gives about 149.985 dpi, where halving twice says 150. The
                    // difference would shift the far edge of the image.
                    out.yResolution = sourceFrame->getYResolution() * frame->getHeight() / sourceFrame->getHeight();
                    // The copy already has these filters applied; keeping them would convert the
                    // colours a second time. The crop is worked out again too, because the copy
                    // has fewer pixels than the frame it was measured in.
                    filters.clear();
                    source = copy;
                    if (!cropRect(*frame, transform, bounds, crop, out.xResolution, out.yResolution)) return out;
                } else {
                    source = KPL::IDOMCachedImage::create(factory, image, true, false);
                }
            }
            // Tested again because the reduced copy may now fit the limit. It is then uploaded
            // whole, with the crop offset left alone.
            if (frame->getWidth() > limit || frame->getHeight() > limit) {
                // The crop counts pixels of the filtered image, so the cropper must be the last
                // filter, behind any downsampler.
                filters.push_back(KPL::IDOMImageCropperFilter::create(factory, crop));
                working = KPL::IDOMFilteredImage::create(factory, source, filters);
                frame = working->getImageFrame(factory);
                if (!frame) internal("Internal Error: Image has no frame");
                out.cropX = crop.x;
                out.cropY = crop.y;
            }
        }
    }
    // Taken from the image with its filters and crop, not from the source, because that is what
    // the uploaded pixels are. Only when no upload is known under this key is the frame queued.
    const uint64_t key = hashImage(working);
    if (!findUploadedImage(state, key, out.image)) queueImageUpload(key, false, out.image, frame);
    return out;
}

// The same course as prepareImage() without the colour work: a mask has one channel and no
// scenario, so only downsampling, bit depth and crop remain. An invisible mask comes back without
// an image.
CVulkanRenderer::CPreparedImage CVulkanRenderer::prepareMask(CVkRBuildSceneState& state,
                                                             const KPL::shared_ptr<KPL::IDOMImage>& mask,
                                                             const KPL::RectTmpl<double>& bounds, bool downsample,
                                                             const CTransformState& transform) {
    if (!state.commandPool || !mask) badArguments();
    KPL::IKPLClassFactory* factory = getFactory();
    CPreparedImage out;
    KPL::shared_ptr<KPL::IImageFrame> frame = mask->getImageFrame(factory);
    if (!frame || frame->getNumChannels() != 1) badArguments();
    out.xResolution = frame->getXResolution();
    out.yResolution = frame->getYResolution();
    CFilters filters;
    if (downsample)
        if (KPL::shared_ptr<KPL::IDOMImageFilter> f = createDownsamplerFilter(transform.transform, out.xResolution,
                                                                              out.yResolution))
            filters.push_back(f);
    bitDepth(factory, frame->getBPC(), filters);
    KPL::shared_ptr<KPL::IDOMImage> working = mask;
    if (!filters.empty()) {
        working = KPL::IDOMFilteredImage::create(factory, mask, filters);
        frame = working->getImageFrame(factory);
        if (!frame) internal("Internal Error: Image has no frame");
        out.xResolution = frame->getXResolution();
        out.yResolution = frame->getYResolution();
    }
    const uint32_t limit = getMaxUploadImageDimension();
    if (frame->getWidth() > limit || frame->getHeight() > limit) {
        KPL::RectTmpl<int32_t> crop;
        if (!cropRect(*frame, transform, bounds, crop)) return out;
        if (!(crop == KPL::RectTmpl<int32_t>(0, 0, int32_t(frame->getWidth()), int32_t(frame->getHeight())))) {
            // Wraps the image that is already filtered instead of rebuilding the chain, so the
            // cropper again runs last and in the pixels the crop was measured in.
            working = KPL::IDOMFilteredImage::createWithFilter(factory, working,
                                                               KPL::IDOMImageCropperFilter::create(factory, crop));
            frame = working->getImageFrame(factory);
            if (!frame) internal("Internal Error: Image has no frame");
            out.cropX = crop.x;
            out.cropY = crop.y;
        }
    }
    uint64_t key = hashImage(working);
    // The tag keeps masks apart from colour images: the same picture used in both roles is queued
    // with a different flag and must not find the other role's upload.
    KPL::hashData64("ForMask", 7, &key);
    if (!findUploadedImage(state, key, out.image)) queueImageUpload(key, true, out.image, frame);
    return out;
}

}  // namespace TulnOrvo
