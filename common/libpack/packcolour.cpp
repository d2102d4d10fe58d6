/*
 * Picks device colour spaces by component count and takes ICC profile streams and Indexed parts
 * out of colour space objects. The functions are independent of one another and keep no state;
 * results go back as shared references. Where a profile is optional its absence is a plain false,
 * while a broken Indexed space raises an error through Pack::fail.
 */
#include "packcolour.h"

#include "domclassids.h"
#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL::PackColour {

namespace {
constexpr const char* kPlace = "common\\libpack\\packcolour";
}  // namespace

shared_ptr<IDOMColorSpace> deviceSpace(IKPLClassFactory* factory, uint32_t components) {
    if (!factory) return nullptr;
    const CClassID* id = nullptr;
    switch (components) {
        case 1: id = &DOMClassID::CDOMColorSpaceDeviceGray; break;
        case 3: id = &DOMClassID::CDOMColorSpaceDeviceRGB; break;
        case 4: id = &DOMClassID::CDOMColorSpaceDeviceCMYK; break;
        // Two components, for instance, have no device space, so the result is empty rather than
        // an error.
        default: return nullptr;
    }
    shared_ptr<IKPLObject> object;
    if (!factory->getSharedInstance(object, *id)) return nullptr;
    return objectCast<IDOMColorSpace>(std::move(object));
}

bool spaceProfile(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream) {
    // Emptied first, so that a false result leaves no earlier stream with the caller.
    stream.reset();
    auto icc = dynamicCast<IDOMColorSpaceICCBased>(space);
    if (!icc) return false;
    shared_ptr<IDOMICCProfile> profile = icc->getProfile();
    if (!profile) return false;
    stream = profile->getStream();
    return true;
}

bool defaultProfile(IKPLClassFactory* factory, int32_t spaceType, shared_ptr<IInputStream>& stream) {
    stream.reset();
    // Tested before the factory: an unsupported type gives false even when factory is null.
    if (spaceType != eDOMColorSpacesGray && spaceType != eDOMColorSpacesRGB) return false;
    if (!factory) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__);
    shared_ptr<IColorManager> cm = IColorManager::create(factory);
    shared_ptr<IDOMICCProfile> profile =
        spaceType == eDOMColorSpacesGray ? cm->getDefaultGrayProfile() : cm->getDefaultRGBProfile();
    if (!profile) return false;
    stream = profile->getStream();
    return true;
}

void indexedSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IDOMColorSpace>& base,
                  shared_ptr<IDOMFunction>& lookup) {
    auto indexed = dynamicCast<IDOMColorSpaceIndexed>(space);
    base = indexed ? indexed->getBaseSpace() : nullptr;
    // This also catches a space that is not Indexed, since base is then empty; indexed can
    // therefore be dereferenced below.
    if (!base)
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Indexed color space has no underlying color space");
    lookup = indexed->getLookupFunction();
    if (!lookup) Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Indexed color space has no mapping function");
}

}  // namespace KPL::PackColour
