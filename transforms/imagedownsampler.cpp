// The image downsampler: images above the needed resolution read through a
// downsampling filter.
#include "imagedownsampler.h"

#include <cmath>
#include <cstring>

#include "domderivedimages.h"
#include "domimagefilters.h"
#include "kplplatform.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\imagedownsampler";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// The target and threshold a masked brush's mask imposes on what it masks.
struct CResolutionOverride {
    // Both stay 0 unless transformMaskedBrush fills them from the mask's settings; a target of 0
    // turns downsampling off for the masked image.
    float target = 0;
    float threshold = 0;
};

// transformImageBrush adds the brush's viewbox mapping to the state and passes the image on;
// transformImageUncached then compares the resolution at the drawn size with the limits for that
// kind of image. transformMaskedBrush handles a mask and the brush beneath it, and can impose the
// mask's limits through state.extra. The setters feed optionsChanged, which keeps the identity
// hash in step with the options.
class CImageDownsamplerTransform : public CTransformCommon<IImageDownsamplerTransform> {
    using Base = CTransformCommon<IImageDownsamplerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IAbort>& abort) {
        if (!root) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(root.get()), abort);
        changesImages = true;
        stateInCacheKey = true;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = false;
        // The drawn scale decides the effective resolution, and an uncoloured pattern forces
        // method 0, so results made under different values of either must not be mixed up.
        dependsOnScale = dependsOnUncolouredPattern = true;
        updateIdentityHash();
        // Builds the seed from the default options, so the identity is complete before any setter
        // is called.
        optionsChanged();
        cacheResults = !transformEnvironmentSwitch("ORVO_DONT_CACHE_DOWNSAMPLED_IMAGES");
    }

    void setColorImageDownsamplingMethod(uint32_t m) override { setMethod(colorMethod, m); }
    uint32_t getColorImageDownsamplingMethod() const override { return get(colorMethod); }
    void setGrayImageDownsamplingMethod(uint32_t m) override { setMethod(grayMethod, m); }
    uint32_t getGrayImageDownsamplingMethod() const override { return get(grayMethod); }
    void setMonoImageDownsamplingMethod(uint32_t m) override { setMethod(monoMethod, m); }
    uint32_t getMonoImageDownsamplingMethod() const override { return get(monoMethod); }
    // Each group's threshold is set along with its resolution, so a separate threshold has to be
    // set after this call.
    void setImageDownsamplingResolution(float r) override {
        setColorImageDownsamplingResolution(r);
        setGrayImageDownsamplingResolution(r);
        setMonoImageDownsamplingResolution(r);
    }
    void setImageDownsamplingThreshold(float t) override {
        setColorImageDownsamplingThreshold(t);
        setGrayImageDownsamplingThreshold(t);
        setMonoImageDownsamplingThreshold(t);
    }
    void setColorImageDownsamplingResolution(float r) override { setResolution(colorResolution, colorThreshold, r); }
    float getColorImageDownsamplingResolution() const override { return get(colorResolution); }
    void setColorImageDownsamplingThreshold(float t) override { setThreshold(colorThreshold, t); }
    float getColorImageDownsamplingThreshold() const override { return get(colorThreshold); }
    void setGrayImageDownsamplingResolution(float r) override { setResolution(grayResolution, grayThreshold, r); }
    float getGrayImageDownsamplingResolution() const override { return get(grayResolution); }
    void setGrayImageDownsamplingThreshold(float t) override { setThreshold(grayThreshold, t); }
    float getGrayImageDownsamplingThreshold() const override { return get(grayThreshold); }
    void setMonoImageDownsamplingResolution(float r) override { setResolution(monoResolution, monoThreshold, r); }
    float getMonoImageDownsamplingResolution() const override { return get(monoResolution); }
    void setMonoImageDownsamplingThreshold(float t) override { setThreshold(monoThreshold, t); }
    float getMonoImageDownsamplingThreshold() const override { return get(monoThreshold); }
    void setDownsampleMaskedImages(bool on) override {
        if (downsampleMaskedImages == on) return;
        downsampleMaskedImages = on;
        optionsChanged();
    }
    void setUseMaskResolutionForMaskedImages(bool on) override {
        if (useMaskResolutionForMaskedImages == on) return;
        useMaskResolutionForMaskedImages = on;
        optionsChanged();
    }

    // The override a masked brush sets changes what an image becomes, so it
    // is part of every key made under it.
    void hashState(uint64_t* key, const CTransformState& state) override {
        // Any non-null extra is read as a CResolutionOverride, so nothing else may be stored there
        // while this transform runs.
        Base::hashState(key, state);
        if (state.extra) {
            const auto* o = static_cast<const CResolutionOverride*>(state.extra);
            // The values are hashed and not the pointer, which refers to a local of
            // transformMaskedBrush and says nothing about the limits.
            const float pair[2] = {o->target, o->threshold};
            hashData64("MaskResolution", 14, key);
            hashData64(pair, 8, key);
        }
    }

    void transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                const CTransformState& state) override {
        poll(kPlace);
        if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
        const shared_ptr<IDOMImage> img = image;
        shared_ptr<IImageFrame> frame = img->getImageFrame(classFactory);
        if (!frame) fail(KPL_ERR_UNDEFINED);
        const double xres = frame->getXResolution(), yres = frame->getYResolution();
        // Written as !(x > 0) so that NaN is caught as well as zero and negatives. Such an image
        // has no usable scale and is returned as it is.
        if (!(xres > 0) || !(yres > 0) || !std::isfinite(xres) || !std::isfinite(yres)) {
            out = img;
            return;
        }
        const CTransformMatrix<double>& m = state.transform;
        // Length of one pixel step after the transform, in units of 1/96 inch. Using hypot over
        // both components keeps the result right under rotation. At 300 dpi and a scale of 0.5, a
        // pixel is 0.32 units wide and is drawn 0.16 wide.
        const double lx = std::hypot(m.xx * 96.0 / xres, m.xy * 96.0 / xres);
        const double ly = std::hypot(m.yx * 96.0 / yres, m.yy * 96.0 / yres);
        uint32_t method = 0;
        float target = 0, threshold = 0;
        // Comes before the override, which replaces only target and threshold: the method remains
        // that of the image's own group.
        parameters(frame, method, target, threshold);
        if (state.extra) {
            const auto* o = static_cast<const CResolutionOverride*>(state.extra);
            target = o->target;
            threshold = o->threshold;
        }
        // The resolutions start at 0, so a group is left alone until one is set for it.
        if (!(target > 0)) {
            out = img;
            return;
        }
        // An axis drawn with no length paints nothing along it: it keeps its resolution.
        double newX = xres, newY = yres;
        bool changed = false;
        if (lx > 0 && std::isfinite(lx)) {
            // The effective resolution along this axis: a pixel drawn 0.16 units wide gives 96 /
            // 0.16 = 600 dpi.
            const double ex = 96.0 / lx;
            // Both tests are needed, because a threshold may lie below the target. With threshold
            // 100 and target 150, an axis at 120 would otherwise be scaled up by 150 / 120.
            if (ex > threshold && ex > target) {
                // Converts the target back to the image's own resolution. At 300 dpi drawn at half
                // size, ex is 600, and a target of 150 gives 300 * 150 / 600 = 75 dpi, which drawn
                // at half size is 150 again.
                newX = xres * (target / ex);
                changed = true;
            }
        }
        // The vertical axis is judged by itself, so an image stretched one way may lose resolution
        // along one axis only.
        if (ly > 0 && std::isfinite(ly)) {
            const double ey = 96.0 / ly;
            if (ey > threshold && ey > target) {
                newY = yres * (target / ey);
                changed = true;
            }
        }
        // Handing back the same pointer is how transformImageBrush sees that nothing was done.
        if (!changed) {
            out = img;
            return;
        }
        if (method != 0 && state.uncolouredPattern) method = 0;
        // The filter is given resolutions rather than pixel counts; an axis that wasn't reduced
        // passes its old value.
        shared_ptr<IDOMImageFilter> filter =
            IDOMImageDownsamplerFilter::create(classFactory, newX, newY, int32_t(method));
        shared_ptr<IDOMImage> result = IDOMFilteredImage::createWithFilter(classFactory, img, filter);
        if (cacheResults) result = IDOMCachedImage::create(classFactory, result, true, false);
        out = std::move(result);
    }

    void transformImageBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMImageBrush>& brush,
                             const CTransformState& state) override {
        poll(kPlace);
        if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
        const shared_ptr<IDOMImageBrush> b = brush;
        // The caller's state is const and stays valid for its other content; only this copy takes
        // on the viewbox mapping.
        CTransformState s = state;
        const RectTmpl<double> box = b->getViewbox();
        const RectTmpl<double> port = b->getViewport();
        double sx = 1, sy = 1, tx = 0, ty = 0;
        // An empty viewbox or viewport can't be mapped, and dividing by its size would fail, so
        // the identity values above are kept.
        if (box.width > 0 && port.width > 0 && box.height > 0 && port.height > 0) {
            sx = port.width / box.width;
            sy = port.height / box.height;
            // Makes the corner of the viewbox land on the corner of the viewport. A box at 10, 100
            // wide, and a port at 20, 50 wide, give sx = 0.5 and tx = 15, so 10 goes to 20 and 110
            // to 70.
            tx = port.x - sx * box.x;
            ty = port.y - sy * box.y;
        }
        // Put in front, since image coordinates go through the viewbox mapping before the
        // transform already in the state.
        s.transform.preMultiply(CTransformMatrix<double>(sx, 0, 0, sy, tx, ty));
        const shared_ptr<IDOMImage> image = b->getImage();
        if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
        shared_ptr<IDOMImage> newImage;
        transformImage(newImage, image, s);
        if (newImage == image) {
            out = b;
            return;
        }
        // Cloning keeps the other settings of the brush. A masked brush also passes through here,
        // and transformMaskedBrush casts the result back to one.
        shared_ptr<IDOMImageBrush> copy = cloneAs<IDOMImageBrush>(b, classFactory);
        copy->setImage(newImage);
        if (newImage) {
            shared_ptr<IImageFrame> before = image->getImageFrame(classFactory);
            if (!before) fail(KPL_ERR_UNDEFINED);
            // True when the viewbox covers the full image, to within 0.001 pixel. For 300 pixels
            // at 300 dpi that is a width of 96.
            const bool whole = box.x == 0 && box.y == 0 &&
                               std::fabs(before->getXResolution() * box.width / 96.0 - before->getWidth()) <= 0.001 &&
                               std::fabs(before->getYResolution() * box.height / 96.0 - before->getHeight()) <= 0.001;
            if (whole) {
                shared_ptr<IImageFrame> after = newImage->getImageFrame(classFactory);
                if (!after) fail(KPL_ERR_UNDEFINED);
                // Pixel counts are whole numbers, so the physical size can shift a little. If 301
                // pixels at 300 dpi became 101 at 100 dpi, the width would go from 96.32 to 96.96,
                // and the old box would miss an edge. A brush showing just a part keeps its box.
                copy->setViewbox(RectTmpl<double>(0, 0, after->getWidth() / after->getXResolution() * 96.0,
                                                  after->getHeight() / after->getYResolution() * 96.0));
            }
        }
        out = std::move(copy);
    }

    void transformMaskedBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMMaskedBrush>& brush,
                              const CTransformState& state) override {
        poll(kPlace);
        if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
        const shared_ptr<IDOMMaskedBrush> b = brush;
        CTransformState s1 = state;
        const shared_ptr<IDOMBrush> sub = b->getSubBrush();
        if (!sub) fail(KPL_ERR_BAD_ARGUMENTS);
        // Must outlive the calls below, which reach it through s1.extra; it is therefore declared
        // at method level and not inside the branch that fills it.
        CResolutionOverride pair;
        if (sub->getBrushType() == eDOMImageBrush) {
            // With the option off, the brush is returned whole: neither the masked image nor its
            // mask is touched.
            if (!downsampleMaskedImages) {
                out = b;
                return;
            }
            if (useMaskResolutionForMaskedImages) {
                const shared_ptr<IDOMImage> mask = b->getImage();
                if (!mask) fail(KPL_ERR_BAD_ARGUMENTS);
                shared_ptr<IImageFrame> frame = mask->getImageFrame(classFactory);
                if (!frame) fail(KPL_ERR_UNDEFINED);
                uint32_t method = 0;
                // Limits are taken from the mask's group. A 1-bit mask with a mono target of 600
                // keeps a colour image at up to 600 dpi, even if the colour target is 150. The
                // method found here is dropped.
                parameters(frame, method, pair.target, pair.threshold);
                s1.extra = &pair;
            }
        }
        const CTransformState s2 = CTransformState::enterBrush(s1, b, s1.brushUsage);
        shared_ptr<IDOMBrush> newBrush;
        // A masked brush is an image brush whose own image is the mask, so this step downsamples
        // the mask.
        transformImageBrush(newBrush, shared_ptr<IDOMImageBrush>(b), s2);
        shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(newBrush);
        if (!masked) {
            out = std::move(newBrush);
            return;
        }
        shared_ptr<IDOMBrush> newSub;
        // The sub-brush starts from s1, because s2 has already entered the masked brush.
        transformBrush(newSub, sub, s1.brushUsage, s1);
        if (newSub == sub) {
            out = std::move(masked);
            return;
        }
        // The mask was left alone, so masked is still the caller's object and has to be cloned
        // before its sub-brush is replaced. Otherwise it is already a copy.
        if (masked == b) {
            if (!classFactory) fail(KPL_ERR_UNDEFINED);
            masked = cloneAs<IDOMMaskedBrush>(b, classFactory);
        }
        masked->setSubBrush(newSub);
        out = std::move(masked);
    }

    // The group whose settings apply to a frame.
    void parameters(const shared_ptr<IImageFrame>& frame, uint32_t& method, float& target, float& threshold) const {
        if (!frame) fail(KPL_ERR_UNDEFINED);
        const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
        const uint32_t extra = frame->hasExtraChannel() ? 1 : 0;
        // An extra channel doesn't count as colour: two channels, one of them extra, leave one and
        // make the image gray.
        const uint32_t colourChannels = frame->getNumChannels() - extra;
        const bool indexed = space && space->getColorSpaceType() == eDOMColorSpaceIndexed;
        enum { kColour, kGray, kMono } group;
        // Tested before the palette, so a 1-bit indexed image takes the mono limits, though its
        // method still ends up as 0.
        if (colourChannels == 1 && frame->getBPC() == 1) {
            group = kMono;
        } else if (indexed) {
            auto ix = objectCast<IDOMColorSpaceIndexed>(space);
            shared_ptr<IDOMColorSpace> base = ix ? ix->getBaseSpace() : nullptr;
            // A palette is judged by the colours it holds and not by its single index channel. If
            // the base space can't be found, the colour settings apply.
            group = base && base->getNumComponents() == 1 ? kGray : kColour;
        } else {
            group = colourChannels == 1 ? kGray : kColour;
        }
        switch (group) {
            case kMono: method = monoMethod, target = monoResolution, threshold = monoThreshold; break;
            case kGray: method = grayMethod, target = grayResolution, threshold = grayThreshold; break;
            default: method = colorMethod, target = colorResolution, threshold = colorThreshold; break;
        }
        // Palette indices are never averaged or interpolated.
        if (indexed) method = 0;
    }

    bool cachesResults() const { return cacheResults; }

private:
    template <class T>
    T get(const T& field) const {
        // Options can't be read before Base::init has run.
        if (!initialised) fail(KPL_ERR_PANIC);
        return field;
    }
    void setMethod(uint32_t& field, uint32_t method) {
        if (!initialised) fail(KPL_ERR_PANIC);
        // Methods 0, 1 and 2 are accepted; the range is checked before the field changes, so a bad
        // value leaves the old one in place.
        if (method > 2) fail(KPL_ERR_BAD_ARGUMENTS);
        if (field == method) return;
        field = method;
        optionsChanged();
    }
    void setResolution(float& resolution, float& threshold, float value) {
        // NaN compares false with everything, so it would pass the first test and needs one of its
        // own.
        if (value < 0 || std::isnan(value)) fail(KPL_ERR_BAD_ARGUMENTS);
        // Returns early without resetting the threshold, so repeating the present resolution keeps
        // a threshold set separately.
        if (resolution == value) return;
        resolution = value;
        // The threshold follows each new resolution. Setting 150 and then threshold 225 leaves
        // images up to 225 dpi alone; in the reverse order the 225 is lost and the limit is 150.
        threshold = value;
        optionsChanged();
    }
    void setThreshold(float& threshold, float value) {
        if (value < 0 || std::isnan(value)) fail(KPL_ERR_BAD_ARGUMENTS);
        if (threshold == value) return;
        threshold = value;
        optionsChanged();
    }
    // Hashes every option that shapes the result, from zero and in a fixed order, so equal options
    // give equal seeds however they were reached. An option added to the class has to be added
    // here, or results made under its different values would share an identity.
    void optionsChanged() {
        uint64_t h = 0;
        hashData64("IImageDownsamplerTransform", 26, &h);
        const uint32_t ints[3] = {colorMethod, grayMethod, monoMethod};
        const float floats[3][2] = {
            {colorResolution, colorThreshold}, {grayResolution, grayThreshold}, {monoResolution, monoThreshold}};
        for (int g = 0; g < 3; ++g) {
            hashData64(&ints[g], 4, &h);
            hashData64(&floats[g][0], 4, &h);
            hashData64(&floats[g][1], 4, &h);
        }
        // Turned into bytes of 0 or 1 so that the hash gets a defined value for each flag.
        const uint8_t flags[2] = {uint8_t(useMaskResolutionForMaskedImages ? 1 : 0),
                                  uint8_t(downsampleMaskedImages ? 1 : 0)};
        hashData64(&flags[0], 1, &h);
        hashData64(&flags[1], 1, &h);
        identitySeed = h;
        updateIdentityHash();
    }

    // Set once in setUp and left out of the identity: it decides whether the result is wrapped in
    // a cached image, not which resolution it gets.
    bool cacheResults = true;
    uint32_t colorMethod = 2;
    float colorResolution = 0;
    float colorThreshold = 0;
    uint32_t grayMethod = 2;
    float grayResolution = 0;
    float grayThreshold = 0;
    uint32_t monoMethod = 0;
    float monoResolution = 0;
    float monoThreshold = 0;
    bool useMaskResolutionForMaskedImages = false;
    bool downsampleMaskedImages = true;
};

}  // namespace

shared_ptr<IImageDownsamplerTransform> IImageDownsamplerTransform::create(const shared_ptr<ITulnOrvo>& root,
                                                                          const shared_ptr<IAbort>& abort) {
    shared_ptr<CImageDownsamplerTransform> t = makeObject<CImageDownsamplerTransform>();
    t->setUp(root, abort);
    return t;
}

}  // namespace TulnOrvo
