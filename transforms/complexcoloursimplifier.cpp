// The complex-colour simplifier: colours, images and shadings out of DeviceN
// and Indexed spaces.
#include "complexcoloursimplifier.h"

#include "complexcolour.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Takes DeviceN and Indexed spaces out of colours, images and shading brushes, each by its own
// route: a colour goes whole to simplifyComplexColour, an image is wrapped in filters, and a
// shading brush is cloned and converted. create builds the object and runs setUp, which must come
// before any transform call because it supplies the session, the abort object, the flags and the
// identity. Images and shading brushes with nothing to take out come back as the same object.
constexpr const char* kPlace = "transforms\\complexcoloursimplifier";

// The default argument __builtin_LINE() is evaluated where fail is called, so the reported line is
// that of the failed check and not of this helper.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// A null space matches no type, so callers can test a space before checking it for null.
bool isType(const shared_ptr<IDOMColorSpace>& space, int32_t type) {
    return space && space->getColorSpaceType() == type;
}

class CComplexColorSimplifierTransform : public CTransformCommon<IComplexColorSimplifierTransform> {
    using Base = CTransformCommon<IComplexColorSimplifierTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IAbort>& abort) {
        if (!root) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(root.get()), abort);
        changesImages = changesColors = changesShadings = true;
        // The overrides below leave their CTransformState unnamed and unread, so no part of the
        // state is declared as something the results depend on.
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("IComplexColorSimplifierTransform");
        updateIdentityHash();
    }

    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                        const CTransformState&) override {
        poll(kPlace);
        shared_ptr<IDOMColor> c = color;
        if (!c) fail(KPL_ERR_BAD_ARGUMENTS);
        // c is a second pointer, so the call can replace it without changing the caller's color,
        // and out is set only once the call has returned.
        simplifyComplexColour(classFactory, c);
        out = std::move(c);
    }

    void transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                const CTransformState&) override {
        if (!initialised) fail(KPL_ERR_PANIC);
        poll(kPlace);
        if (!image) fail(KPL_ERR_BAD_ARGUMENTS);
        shared_ptr<IImageFrame> frame = image->getImageFrame(classFactory);
        if (!frame) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
        if (!space) fail(KPL_ERR_UNDEFINED);
        if (isComplexColourSpace(space)) {
            out = nullptr;
            return;
        }
        CKPLVector<shared_ptr<IDOMImageFilter>> filters;
        // Indexed comes first because its base may itself be DeviceN. Indexed over DeviceN gets
        // two filters, the deindexer and then DeviceN-to-base; DeviceN alone gets one; a space of
        // neither type gets none and the image itself is returned.
        if (isType(space, eDOMColorSpaceIndexed)) {
            filters.push_back(IDOMImageDeindexerFilter::create(classFactory));
            auto indexed = objectCast<IDOMColorSpaceIndexed>(space);
            if (!indexed) fail(KPL_ERR_UNDEFINED);
            space = indexed->getBaseSpace();
        }
        if (isType(space, eDOMColorSpaceDeviceN)) filters.push_back(IDOMImageDeviceNToBaseFilter::create(classFactory));
        if (filters.empty()) {
            out = image;
            return;
        }
        out = IDOMFilteredImage::create(classFactory, image, filters);
    }

    void transformShadingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMShadingPatternBrush>& brush,
                                      const CTransformState&) override {
        poll(kPlace);
        if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
        shared_ptr<IDOMColorSpace> space = brush->getColorSpace();
        if (!isType(space, eDOMColorSpaceIndexed) && !isType(space, eDOMColorSpaceDeviceN)) {
            out = brush;
            return;
        }
        // A complex space is answered with null before any layer is peeled.
        if (isComplexColourSpace(space)) {
            out = nullptr;
            return;
        }
        if (isType(space, eDOMColorSpaceIndexed)) {
            auto indexed = objectCast<IDOMColorSpaceIndexed>(space);
            if (!indexed) fail(KPL_ERR_UNDEFINED);
            space = indexed->getBaseSpace();
        }
        if (isType(space, eDOMColorSpaceDeviceN)) {
            auto deviceN = objectCast<IDOMColorSpaceDeviceN>(space);
            if (!deviceN) fail(KPL_ERR_UNDEFINED);
            space = deviceN->getAlternateSpace();
        }
        // At most one Indexed and one DeviceN layer are peeled. Indexed over DeviceN over a plain
        // space ends at the plain space, but a DeviceN whose alternate is Indexed fails here, as
        // does a null space.
        if (!space || isType(space, eDOMColorSpaceIndexed) || isType(space, eDOMColorSpaceDeviceN))
            transformFail(KPL_ERR_GENERAL, kPlace, __LINE__,
                          "DeviceN or Indexed color space has DeviceN or Indexed color space Alternate/Underlying");
        // The conversion is applied to a clone, so out is a new brush and not the one passed in.
        shared_ptr<IDOMShadingPatternBrush> copy = cloneAs<IDOMShadingPatternBrush>(brush, classFactory);
        copy->convertColorSpace(classFactory, space, 1, 2);
        out = std::move(copy);
    }
};

}  // namespace

shared_ptr<IComplexColorSimplifierTransform> IComplexColorSimplifierTransform::create(
    const shared_ptr<ITulnOrvo>& root, const shared_ptr<IAbort>& abort) {
    shared_ptr<CComplexColorSimplifierTransform> t = makeObject<CComplexColorSimplifierTransform>();
    t->setUp(root, abort);
    return t;
}

}  // namespace TulnOrvo
