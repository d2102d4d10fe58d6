#include "packcolour.h"

#include <atomic>

#include "domclassids.h"
#include "domcolorspace.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL::PackColour {

namespace {
constexpr const char* kPlace = "common\\libpack\\packcolour";
std::atomic<IProvider*> g_provider{nullptr};
}  // namespace

void setProvider(IProvider* provider) { g_provider.store(provider); }

shared_ptr<IDOMColorSpace> deviceSpace(IKPLClassFactory* factory, uint32_t components) {
    if (!factory) return nullptr;
    const CClassID* id = nullptr;
    switch (components) {
        case 1: id = &DOMClassID::CDOMColorSpaceDeviceGray; break;
        case 3: id = &DOMClassID::CDOMColorSpaceDeviceRGB; break;
        case 4: id = &DOMClassID::CDOMColorSpaceDeviceCMYK; break;
        default: return nullptr;
    }
    shared_ptr<IKPLObject> object;
    if (!factory->getSharedInstance(object, *id)) return nullptr;
    return objectCast<IDOMColorSpace>(std::move(object));
}

bool spaceProfile(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream) {
    stream.reset();
    if (!space || space->getColorSpaceType() != eDOMColorSpaceICCBased) return false;
    IProvider* p = g_provider.load();
    return p && p->spaceProfile(space, stream);
}

bool defaultProfile(IKPLClassFactory* factory, int32_t spaceType, shared_ptr<IInputStream>& stream) {
    stream.reset();
    if (spaceType != eDOMColorSpacesGray && spaceType != eDOMColorSpacesRGB) return false;
    if (!factory) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__);
    IProvider* p = g_provider.load();
    return p && p->defaultProfile(factory, spaceType, stream);
}

void indexedSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IDOMColorSpace>& base,
                  shared_ptr<ILookup>& lookup) {
    IProvider* p = g_provider.load();
    if (!space || !p || !p->indexedSpace(space, base, lookup) || !base || !lookup)
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Indexed color space has no underlying color space");
}

shared_ptr<IDOMColorSpace> spaceFromEmbeddedProfile(IKPLClassFactory* factory, const uint8_t* data,
                                                    uint32_t length) {
    IProvider* p = g_provider.load();
    return p ? p->spaceFromEmbeddedProfile(factory, data, length) : nullptr;
}

}  // namespace KPL::PackColour
