// Registered ICC profiles: the interpreter hands profiles over as bytes and
// names them by index afterwards; converted spaces are re-based on them.
#include "domdvdevice.h"
#include "domresources.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvcolour";

// The caller passes __LINE__ itself, so the reported line is that of the failed check and not of
// this helper.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

}  // namespace

// Returns the index that the other profile methods take. It counts from 1, so the first profile
// gets 1 and sits in m_profiles[0], and 0 never names a profile.
int32_t CDomDevice::registerICCProfile(const void* bytes, int32_t length) {
    if (!bytes || length <= 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Keeps the new size within int32_t for the cast in the return.
    if (m_profiles.size() >= size_t(INT32_MAX)) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = m_root.get();
    shared_ptr<IInputStream> stream = IInputStream::createFromMemory(f, bytes, length, true, false);
    shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(f, stream, uint64_t(length), KPLSysString());
    try {
        // A trial only: the space is dropped, and what counts is whether creating it throws. Any
        // error but a bad colour space leaves before the push, so no index is used up.
        IDOMColorSpaceICCBased::create(f, profile, nullptr);
    } catch (const IKPLError& e) {
        // A profile that cannot back a space is registered empty.
        if (e.getErrorCode() != KPL_ERR_BAD_COLOR_SPACE) throw;
        // The empty slot still takes an index, which keeps the numbering in step with the
        // registrations.
        profile.reset();
    }
    m_profiles.push_back(profile);
    return int32_t(m_profiles.size());
}

shared_ptr<IDOMColorSpace> CDomDevice::getRegisteredProfileSpace(int32_t index) {
    if (index <= 0 || size_t(index) > m_profiles.size()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const shared_ptr<IDOMICCProfile>& profile = m_profiles[size_t(index) - 1];
    // An empty result means the profile was registered but cannot back a space; an index outside 1
    // to the number of profiles is an error instead.
    if (!profile) return {};
    return IDOMColorSpaceICCBased::create(getFactory(), profile, nullptr);
}

// Recurses through Indexed bases and DeviceN alternates until it reaches a space of another kind,
// which is the one the profile replaces. An Indexed space over DeviceN with a CMYK alternate thus
// keeps its lookup and colorants, and only the CMYK space at the bottom becomes ICC based.
shared_ptr<IDOMColorSpace> CDomDevice::applyRegisteredProfile(const shared_ptr<IDOMColorSpace>& space, int32_t index) {
    if (!space || index <= 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = m_root.get();
    uint64_t key = 0;
    if (!space->computeHash(key)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The index goes into the key because one space may be re-based on several profiles, each with
    // its own result.
    hashValue64(index, &key);
    if (auto it = m_rebased.find(key); it != m_rebased.end()) return it->second;
    shared_ptr<IDOMColorSpace> result;
    switch (space->getColorSpaceType()) {
    case eDOMColorSpaceIndexed: {
        auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(space.get());
        if (!indexed) fail(KPL_ERR_UNDEFINED, __LINE__);
        result = IDOMColorSpaceIndexed::create(f, applyRegisteredProfile(indexed->getBaseSpace(), index),
                                               indexed->getLookupFunction());
        break;
    }
    case eDOMColorSpaceDeviceN: {
        auto* n = dynamic_cast<IDOMColorSpaceDeviceN*>(space.get());
        if (!n) fail(KPL_ERR_UNDEFINED, __LINE__);
        result = rebuildDeviceN(*n, applyRegisteredProfile(n->getAlternateSpace(), index), false);
        break;
    }
    default: {
        // The upper bound is checked only here, where the profile is fetched; wrapped spaces reach
        // it through the recursion before anything is stored for them.
        if (size_t(index) > m_profiles.size()) fail(KPL_ERR_UNDEFINED, __LINE__);
        const shared_ptr<IDOMICCProfile>& profile = m_profiles[size_t(index) - 1];
        // With an empty profile the space stays as it is, and that outcome is cached too.
        result = profile ? shared_ptr<IDOMColorSpace>(IDOMColorSpaceICCBased::create(f, profile, space)) : space;
    }
    }
    // Reached only on success, so a failed conversion leaves no entry. The recursion has by now
    // stored the inner spaces under their own keys.
    m_rebased[key] = result;
    return result;
}

// Copies the space with a new alternate and keeps the tint transform, so the alternate must take
// the same number of components as the old one. With fromRecord the space is set up through init,
// whose failure becomes a bad colour space error.
shared_ptr<IDOMColorSpace> CDomDevice::rebuildDeviceN(const IDOMColorSpaceDeviceN& space,
                                                     const shared_ptr<IDOMColorSpace>& alternate, bool fromRecord) {
    const uint32_t n = space.getNumComponents();
    // The limit also keeps the uint8_t cast of the colorant index lossless.
    if (n < 1 || n > 32)
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Invalid number of components in DeviceN color space");
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    for (uint32_t i = 0; i < n; ++i) colorants.push_back(space.getColorant(uint8_t(i)));
    IKPLClassFactory* f = getFactory();
    if (!fromRecord)
        return IDOMColorSpaceDeviceN::create(f, colorants, alternate, space.getTintTransform(),
                                             space.getProcessColorSpace(), space.getProcessComponentNames(),
                                             space.getPrintingOrder(), space.isNChannel());
    IDOMColorSpaceDeviceN::Data d;
    d.isNChannel = space.isNChannel();
    d.alternateSpace = alternate;
    d.tintTransform = space.getTintTransform();
    d.colorants = colorants;
    d.processColorSpace = space.getProcessColorSpace();
    d.processComponentNames = space.getProcessComponentNames();
    d.printingOrder = space.getPrintingOrder();
    shared_ptr<IDOMColorSpaceDeviceN> s =
        createInstance<IDOMColorSpaceDeviceN>(f, DOMClassID::CDOMColorSpaceDeviceN);
    if (!s || !s->init(d))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to initialize DeviceN color space");
    return s;
}

// Hands back the very same pointer when nothing is replaced; the Indexed and DeviceN cases compare
// pointers to tell whether they need rebuilding.
shared_ptr<IDOMColorSpace> CDomDevice::applyDefaultColourSpaces(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    switch (space->getColorSpaceType()) {
    case eDOMColorSpaceDeviceGray:
    case eDOMColorSpaceDeviceRGB:
    case eDOMColorSpaceDeviceCMYK: {
        const int which = space->getColorSpaceType() == eDOMColorSpaceDeviceGray  ? 0
                          : space->getColorSpaceType() == eDOMColorSpaceDeviceRGB ? 1
                                                                                  : 2;
        // Ordered gray, RGB, CMYK, to match which. The callback is asked on each call and nothing
        // is cached, so a changed default takes effect at the next call.
        VmValue defaults[3] = {0, 0, 0};
        if (defaultColourSpaces) defaultColourSpaces(getContext(), defaults);
        // Only an array counts as a default space; for any other value the device space stays.
        if (vmIsType(vmLiteral(defaults[which]), VT_ARRAY)) return getColourSpace(defaults[which]);
        return space;
    }
    case eDOMColorSpaceIndexed: {
        auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(space.get());
        if (!indexed) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMColorSpace> base = indexed->getBaseSpace();
        shared_ptr<IDOMColorSpace> replaced = applyDefaultColourSpaces(base);
        if (replaced == base) return space;
        return IDOMColorSpaceIndexed::create(getFactory(), replaced, indexed->getLookupFunction());
    }
    case eDOMColorSpaceDeviceN: {
        auto* n = dynamic_cast<IDOMColorSpaceDeviceN*>(space.get());
        if (!n) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMColorSpace> alternate = n->getAlternateSpace();
        shared_ptr<IDOMColorSpace> replaced = applyDefaultColourSpaces(alternate);
        if (replaced == alternate) return space;
        return rebuildDeviceN(*n, replaced, true);
    }
    // Spaces that are neither device, Indexed nor DeviceN pass through untouched, ICC based ones
    // among them.
    default: return space;
    }
}

}  // namespace TulnOrvo
