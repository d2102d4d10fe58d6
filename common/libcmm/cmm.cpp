// The colour manager: settings, caches, profiles of colour spaces, default
// profiles and substitutes, colour and sample conversion.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cmmimpl.h"
#include "dombase.h"
#include "domcolorspace.h"
#include "domresources.h"
#include "kplbitsamples.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"
#include "lcmsimpl.h"

namespace KPL {

namespace {
// Converts float colours and packed integer samples between colour spaces through Little CMS, and
// builds ICC profiles from CIE-based parameters. A conversion swaps device spaces for their
// substitutes, finds a profile for each side by the hash of its space, lets a registered device
// link replace the pair, and takes the matching transform from a cache. Lab spaces run on an XYZ
// profile, with a converter before or after the transform. registerColorManager installs one
// manager as the factory's shared instance and IColorManager::create fetches it, so settings,
// substitutes and links are common to its users.
constexpr const char* kPlace = "common\\libcmm\\cmm";

// Both branches throw, which [[noreturn]] promises to the compiler, so a switch default or null
// check that calls fail needs no return after it. Callers pass their own __LINE__, because the
// macro expanded in here would give one place for every error.
[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    if (text) throwKPLErrorWithMessage(code, kPlace, line, text);
    throwKPLError(code, kPlace, line);
}

// Mixes the raw bytes of v into the running hash h. T has to be a plain value without padding, and
// a key must be chained with the same types wherever it is built, since the width of T decides how
// many bytes are hashed.
template <class T>
void chain(const T& v, uint64_t& h) {
    hashData64(&v, uint32_t(sizeof(T)), &h);
}

class CColorManager : public IColorManager {
public:
    explicit CColorManager(IKPLClassFactory* factory) : m_factory(factory), m_transforms(makeObject<CTransformCache>(30)) {}

    CClassID getClassID() const override { return kClassID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
        out.reset();
        return false;
    }

    void transformSamples(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                          const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode,
                          const uint8_t* in, uint8_t* out, uint8_t inBits, uint8_t outBits) override;
    void transformColors(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                         const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode,
                         const float* in, float* out) override;

    // The queries that take a space use it exactly as passed, with no substitute step. A raw
    // DeviceRGB therefore throws KPL_ERR_COLOR_CONVERSION from profileForColorSpace; pass it
    // through getEffectiveColorSpace first to learn about its substitute.
    uint8_t getNumComponents(const shared_ptr<IDOMColorSpace>& space) override {
        return profileForColorSpace(space)->getNumComponents();
    }
    // Wraps the profile in a temporary ICC-based space, so that the count comes by way of the same
    // hash and profile cache as the other queries.
    uint8_t getNumComponents(const shared_ptr<IDOMICCProfile>& profile) override {
        if (!profile) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
        IDOMColorSpaceICCBased::Data record;
        record.profile = profile;
        shared_ptr<IDOMColorSpaceICCBased> space = createInstance<IDOMColorSpaceICCBased>(m_factory);
        if (!space || !space->init(record))
            fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize ICCBased color space");
        return getNumComponents(shared_ptr<IDOMColorSpace>(space));
    }
    int32_t getRenderingIntent(const shared_ptr<IDOMColorSpace>& space) override {
        return profileForColorSpace(space)->getRenderingIntent();
    }
    uint32_t getColorSpaceSignature(const shared_ptr<IDOMColorSpace>& space) override {
        return profileForColorSpace(space)->getColorSpace();
    }
    void getProfileVersion(const shared_ptr<IDOMColorSpace>& space, uint8_t& major, uint8_t& minor) override {
        profileForColorSpace(space)->getVersion(major, minor);
    }
    uint32_t getDeviceClass(const shared_ptr<IDOMColorSpace>& space) override {
        return profileForColorSpace(space)->getDeviceClass();
    }
    uint32_t getPCSSignature(const shared_ptr<IDOMColorSpace>& space) override { return profileForColorSpace(space)->getPCS(); }
    bool isIntentSupported(const shared_ptr<IDOMColorSpace>& space, int32_t intent, bool input) override {
        return profileForColorSpace(space)->isIntentSupported(intent, input);
    }
    void getProfileDescription(const shared_ptr<IDOMColorSpace>& space, KPLSysString& out) override {
        out = profileForColorSpace(space)->getDescription();
    }
    CKPLVector<KPLSysString> getColorantNames(const shared_ptr<IDOMColorSpace>& space) override {
        return profileForColorSpace(space)->getColorantNames();
    }

    // The defaults are made on first request and then held, so repeated calls return the same
    // resource object.
    shared_ptr<IDOMICCProfile> getDefaultCMYKProfile() override { return defaultProfile(m_cmykProfile, getBuiltInCMYKProfile); }
    shared_ptr<IDOMICCProfile> getDefaultGrayProfile() override { return defaultProfile(m_grayProfile, getBuiltInGrayProfile); }
    shared_ptr<IDOMICCProfile> getDefaultRGBProfile() override { return defaultProfile(m_rgbProfile, getBuiltInsRGBProfile); }
    shared_ptr<IDOMICCProfile> getDefaultscRGBProfile() override {
        return defaultProfile(m_scrgbProfile, getBuiltInscRGBProfile);
    }

    void setGrayToK(bool on) override { m_grayToK = on; }
    bool getGrayToK() const override { return m_grayToK; }
    // Mode 0 passed to a conversion or gamut check means that this default applies. The default
    // itself starts at 0, and then 0 goes on to the transform.
    void setDefaultBlackPointMode(int32_t mode) override { m_defaultBlackPointMode = mode; }
    int32_t getDefaultBlackPointMode() const override { return m_defaultBlackPointMode; }
    void setColorManagementOptions(bool a, bool b) override {
        m_optionA = a;
        m_optionB = b;
    }
    bool getColorManagementOptionA() const override { return m_optionA; }
    bool getColorManagementOptionB() const override { return m_optionB; }

    void setGraySubstitute(const shared_ptr<IDOMColorSpace>& space) override {
        setSubstitute(m_graySubstitute, space, eDOMColorSpaceDeviceGray, 1);
    }
    shared_ptr<IDOMColorSpace> getGraySubstitute() override {
        return substitute(m_graySubstitute, DOMClassID::CDOMColorSpacesGray);
    }
    void setRGBSubstitute(const shared_ptr<IDOMColorSpace>& space) override {
        setSubstitute(m_rgbSubstitute, space, eDOMColorSpaceDeviceRGB, 3);
    }
    shared_ptr<IDOMColorSpace> getRGBSubstitute() override {
        return substitute(m_rgbSubstitute, DOMClassID::CDOMColorSpacesRGB);
    }
    void setCMYKSubstitute(const shared_ptr<IDOMColorSpace>& space) override {
        setSubstitute(m_cmykSubstitute, space, eDOMColorSpaceDeviceCMYK, 4);
    }
    shared_ptr<IDOMColorSpace> getCMYKSubstitute() override;
    // Only the three device types are replaced. Null comes back as null, which the conversions
    // rely on when a device-link source has no destination. The mapping is applied once and not
    // repeated on its result.
    shared_ptr<IDOMColorSpace> getEffectiveColorSpace(const shared_ptr<IDOMColorSpace>& space) override {
        if (!space) return space;
        switch (space->getColorSpaceType()) {
            case eDOMColorSpaceDeviceGray: return getGraySubstitute();
            case eDOMColorSpaceDeviceRGB: return getRGBSubstitute();
            case eDOMColorSpaceDeviceCMYK: return getCMYKSubstitute();
            default: return space;
        }
    }
    // Device spaces are resolved first, so DeviceCMYK with its ICC-based substitute yields the
    // profile inside that substitute. Types without a case here, Lab among them, yield null and no
    // error.
    shared_ptr<IDOMICCProfile> getICCProfile(const shared_ptr<IDOMColorSpace>& space) override {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        shared_ptr<IDOMColorSpace> e = getEffectiveColorSpace(space);
        switch (e->getColorSpaceType()) {
            case eDOMColorSpacesRGB: return getDefaultRGBProfile();
            case eDOMColorSpacesGray: return getDefaultGrayProfile();
            case eDOMColorSpacescRGB: return getDefaultscRGBProfile();
            case eDOMColorSpaceICCBased: return dynamicCast<IDOMColorSpaceICCBased>(e)->getProfile();
            default: return shared_ptr<IDOMICCProfile>();
        }
    }

    void getPostScriptCSA(CKPLBuffer& out, const shared_ptr<IDOMColorSpace>& space, int32_t intent) override;
    bool getEmbeddedCSA(CKPLBuffer& out, const shared_ptr<IDOMColorSpace>& space) override {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return profileForColorSpace(space)->getEmbeddedCSA(out);
    }
    shared_ptr<IDOMICCProfile> createCIEBasedAProfile(const CKPLVector<double>& whitePoint, double gamma,
                                                      const CKPLVector<double>& blackPoint) override;
    shared_ptr<IDOMICCProfile> createCIEBasedATableProfile(const CKPLVector<double>& whitePoint,
                                                           const CKPLVector<float>& table,
                                                           const CKPLVector<double>& blackPoint) override;
    shared_ptr<IDOMICCProfile> createCIEBasedABCProfile(const CKPLVector<double>& whitePoint,
                                                        const CKPLVector<double>& gammas,
                                                        const CKPLVector<double>& matrix,
                                                        const CKPLVector<double>& blackPoint) override;
    shared_ptr<IDOMICCProfile> createXYZProfile(const CKPLVector<double>& whitePoint,
                                                const CKPLVector<double>& blackPoint) override;

    void addDeviceLink(const shared_ptr<IDOMICCProfile>& source, const shared_ptr<IDOMICCProfile>& destination,
                       const shared_ptr<IDOMICCProfile>& link) override;
    void addDeviceLink(const shared_ptr<IDOMColorSpace>& source, const shared_ptr<IDOMColorSpace>& destination,
                       const shared_ptr<IDOMICCProfile>& link) override;
    uint32_t getNumDeviceLinks() override {
        CKPLLock lock(m_linksLock);
        return uint32_t(m_links.size());
    }
    void getDeviceLink(uint8_t index, shared_ptr<IDOMColorSpace>& source, shared_ptr<IDOMColorSpace>& destination,
                       shared_ptr<IDOMICCProfile>& link) override;
    void removeDeviceLink(const shared_ptr<IDOMICCProfile>& source,
                          const shared_ptr<IDOMICCProfile>& destination) override;
    void removeDeviceLink(const shared_ptr<IDOMColorSpaceICCBased>& source,
                          const shared_ptr<IDOMColorSpaceICCBased>& destination) override {
        if (!source || !destination) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        removeDeviceLink(source->getProfile(), destination->getProfile());
    }
    bool isInGamut(uint32_t count, const shared_ptr<IDOMColorSpace>& source,
                   const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode,
                   const float* values) override;

    // The factory's maker of its one colour manager; null without a factory.
    static shared_ptr<IKPLObject> createShared(IKPLClassFactory* factory) {
        if (!factory) return shared_ptr<IKPLObject>();
        return makeObject<CColorManager>(factory);
    }

    // The profile of a space, from the profile cache; device spaces have none.
    shared_ptr<ICmmProfile> profileForColorSpace(const shared_ptr<IDOMColorSpace>& space);
    shared_ptr<IXyzConverter> xyzConverterForColorSpace(const shared_ptr<IDOMColorSpace>& space);
    CTransformCache& transforms() { return *m_transforms; }

private:
    using BuiltIn = bool (*)(const uint8_t*&, uint32_t&);
    shared_ptr<IDOMICCProfile> defaultProfile(shared_ptr<IDOMICCProfile>& held, BuiltIn bytes);
    shared_ptr<IDOMColorSpace> substitute(shared_ptr<IDOMColorSpace>& held, const CClassID& id);
    void setSubstitute(shared_ptr<IDOMColorSpace>& held, const shared_ptr<IDOMColorSpace>& space, int32_t standsFor,
                       uint8_t count);
    // The source's device-link profile and its output count.
    shared_ptr<ICmmProfile> deviceLinkOf(const shared_ptr<IDOMColorSpace>& source, uint32_t& outputs);
    // An ICC-based space over a profile resource, without alternate.
    shared_ptr<IDOMColorSpace> iccSpace(const shared_ptr<IDOMICCProfile>& profile);
    // Serialises a profile that build makes under the Little CMS lock and
    // wraps its bytes as a profile resource; error 2 when anything fails.
    template <class Build>
    shared_ptr<IDOMICCProfile> buildProfile(Build&& build);
    // The registered link of a pair of profiles, or null.
    shared_ptr<IDOMColorSpace> findDeviceLink(uint64_t sourceKey, uint64_t destinationKey);
    // Profile selection past the same-profile shortcut: a registered link
    // becomes the source profile of a link transform and the destination
    // profile goes.
    void applyDeviceLink(shared_ptr<ICmmProfile>& source, shared_ptr<ICmmProfile>& destination) {
        // Without a destination the source is already a link, so there is no pair to look up.
        if (!source || !destination) return;
        if (shared_ptr<IDOMColorSpace> link = findDeviceLink(source->getHash(), destination->getHash())) {
            source = profileForColorSpace(link);
            // A null destination makes getTransform build a device-link transform. Left in place
            // it would be refused there, because a link may not be paired with another profile.
            destination.reset();
        }
    }

    // One registered link. The keys are hashes of the two profiles, not of the spaces, and are
    // stored so that a search compares numbers without fetching profiles. addDeviceLink keeps a
    // pair of keys unique in the list.
    struct CDeviceLinkICCProfile {
        shared_ptr<IDOMColorSpace> source;
        uint64_t sourceKey = 0;
        shared_ptr<IDOMColorSpace> destination;
        uint64_t destinationKey = 0;
        shared_ptr<IDOMColorSpace> link;
    };

    // Not owned: the factory has to outlive the manager, which uses it later to make profiles,
    // spaces and streams.
    IKPLClassFactory* m_factory;
    bool m_grayToK = false;
    int32_t m_defaultBlackPointMode = 0;
    bool m_optionA = false, m_optionB = false;
    // Guards the default profiles and the substitutes. getCMYKSubstitute holds it while
    // getDefaultCMYKProfile takes it again on the same thread, so it has to be re-entrant.
    CKPLCriticalSection m_defaultsLock;
    shared_ptr<IDOMICCProfile> m_cmykProfile, m_grayProfile, m_rgbProfile, m_scrgbProfile;
    shared_ptr<IDOMColorSpace> m_graySubstitute, m_rgbSubstitute, m_cmykSubstitute;
    shared_ptr<CTransformCache> m_transforms;
    // Keyed by the hash of the space. Profiles and converters are added with weight 1, so their
    // limits count entries; m_csa weighs an entry by its text length, so its limit bounds the
    // total text.
    CKPLCache<shared_ptr<ICmmProfile>> m_profiles{60};
    CKPLCache<shared_ptr<IXyzConverter>> m_converters{20};
    CKPLCache<shared_ptr<CCachedCSA>> m_csa{10485760};
    // Guards m_links alone. Profiles are fetched and hashed before it is taken, or after it is
    // released, so building a profile does not hold up other searches.
    CKPLCriticalSection m_linksLock;
    CKPLVector<CDeviceLinkICCProfile, 1> m_links;
};

// Runs wholly under the lock, so two first callers cannot make two resources. held is assigned
// only once the profile has its stream, so a failure leaves it null and the next call tries again.
shared_ptr<IDOMICCProfile> CColorManager::defaultProfile(shared_ptr<IDOMICCProfile>& held, BuiltIn builtIn) {
    CKPLLock lock(m_defaultsLock);
    if (held) return held;
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!builtIn(data, length) || !data || length == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IInputStream> stream = IInputStream::createFromMemory(m_factory, data, int32_t(length), false, false);
    if (!stream) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(m_factory);
    if (!profile) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    profile->setStream(stream);
    held = profile;
    return held;
}

// Fetches the factory's shared object for id on first use, unless setSubstitute has filled held
// before. An object that is not a colour space casts to null and throws, which leaves held empty
// for another try.
shared_ptr<IDOMColorSpace> CColorManager::substitute(shared_ptr<IDOMColorSpace>& held, const CClassID& id) {
    CKPLLock lock(m_defaultsLock);
    if (held) return held;
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IKPLObject> object;
    m_factory->getSharedInstance(object, id);
    held = objectCast<IDOMColorSpace>(std::move(object));
    if (!held) fail(KPL_ERR_UNDEFINED, __LINE__);
    return held;
}

// Gray and RGB fall back on a shared space of the factory, but CMYK gets an ICC-based space built
// around the default CMYK profile, with the shared DeviceCMYK space as its alternate. The member
// is set only after init has succeeded.
shared_ptr<IDOMColorSpace> CColorManager::getCMYKSubstitute() {
    CKPLLock lock(m_defaultsLock);
    if (m_cmykSubstitute) return m_cmykSubstitute;
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDOMColorSpaceICCBased::Data record;
    record.profile = getDefaultCMYKProfile();
    shared_ptr<IKPLObject> alternate;
    m_factory->getSharedInstance(alternate, DOMClassID::CDOMColorSpaceDeviceCMYK);
    record.alternateSpace = objectCast<IDOMColorSpace>(std::move(alternate));
    shared_ptr<IDOMColorSpaceICCBased> space = createInstance<IDOMColorSpaceICCBased>(m_factory);
    if (!space || !space->init(record)) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_cmykSubstitute = space;
    return m_cmykSubstitute;
}

// The component count must match and the type may not be Indexed, DeviceN or the device type being
// replaced. For RGB a Lab space passes, while a four-component ICC space throws. Null is refused,
// so a substitute can be exchanged but not cleared. The profile and transform caches need no
// flush, as their keys come from the spaces and profiles actually used.
void CColorManager::setSubstitute(shared_ptr<IDOMColorSpace>& held, const shared_ptr<IDOMColorSpace>& space,
                                  int32_t standsFor, uint8_t count) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t type = space->getColorSpaceType();
    if (type == standsFor || type == eDOMColorSpaceIndexed || type == eDOMColorSpaceDeviceN ||
        space->getNumComponents() != count)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLLock lock(m_defaultsLock);
    held = space;
}

// Looks in the cache under the hash of the space, and on a miss lets the type choose between
// built-in bytes, the space's own ICC profile and a generated XYZ profile. Device spaces have no
// case and throw, so conversions call getEffectiveColorSpace beforehand.
shared_ptr<ICmmProfile> CColorManager::profileForColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint64_t key = 0;
    if (!space->computeHash(key)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<ICmmProfile> profile;
    if (m_profiles.find(key, profile)) {
        if (!profile) fail(KPL_ERR_UNDEFINED, __LINE__);
        return profile;
    }
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    switch (space->getColorSpaceType()) {
        case eDOMColorSpacesRGB:
            if (!getBuiltInsRGBProfile(data, length)) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to load default sRGB profile");
            profile = CLcmsProfile::createFromMemory(data, length);
            break;
        case eDOMColorSpacesGray:
            if (!getBuiltInGrayProfile(data, length)) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to load default sGray profile");
            profile = CLcmsProfile::createFromMemory(data, length);
            break;
        case eDOMColorSpacescRGB:
            if (!getBuiltInscRGBProfile(data, length))
                fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to load default scRGB profile");
            profile = CLcmsProfile::createFromMemory(data, length);
            break;
        case eDOMColorSpaceICCBased: {
            auto* icc = dynamic_cast<IDOMColorSpaceICCBased*>(space.get());
            if (!icc) fail(KPL_ERR_COLOR_CONVERSION, __LINE__);
            profile = CLcmsProfile::createFromICCProfile(icc->getProfile());
            break;
        }
        // The Lab space itself is not read here. The converter from xyzConverterForColorSpace
        // turns its values into XYZ, and the transform then works on XYZ alone.
        case eDOMColorSpaceLab:
            profile = CLcmsProfile::createXYZ();
            break;
        default:
            fail(KPL_ERR_COLOR_CONVERSION, __LINE__);
    }
    if (!profile) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to obtain internal profile for input color space");
    // Added after the null check, so a later hit finds a usable profile. Handing out the same
    // object for the same key is what lets the conversions recognise equal ends by comparing
    // pointers.
    m_profiles.add(key, profile, 1);
    return profile;
}

// Null is the normal answer for a space other than Lab, and callers read it as nothing to convert
// on that side. Converters are cached per Lab space, because each one is created from the space it
// serves.
shared_ptr<IXyzConverter> CColorManager::xyzConverterForColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (space->getColorSpaceType() != eDOMColorSpaceLab) return shared_ptr<IXyzConverter>();
    uint64_t key = 0;
    if (!space->computeHash(key)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IXyzConverter> converter;
    if (m_converters.find(key, converter)) {
        if (!converter) fail(KPL_ERR_UNDEFINED, __LINE__);
        return converter;
    }
    shared_ptr<IDOMColorSpaceLAB> lab = dynamicCast<IDOMColorSpaceLAB>(space);
    if (!lab) fail(KPL_ERR_UNDEFINED, __LINE__);
    converter = CLabXyzConverter::create(lab);
    m_converters.add(key, converter, 1);
    return converter;
}

// Checks the one case in which a conversion may lack a destination: the source must be ICC-based
// and its profile a device link. The PCS side of a link is its output, so a link from RGB to CMYK
// sets outputs to 4. More than 32 outputs are refused.
shared_ptr<ICmmProfile> CColorManager::deviceLinkOf(const shared_ptr<IDOMColorSpace>& source, uint32_t& outputs) {
    if (source->getColorSpaceType() != eDOMColorSpaceICCBased) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<ICmmProfile> p = profileForColorSpace(source);
    if (!p->isDeviceLink()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    outputs = p->getNumPCSComponents();
    if (outputs > 32) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return p;
}

namespace {

// The working memory of one conversion: a fixed buffer for a single pixel
// (so that converting one colour allocates nothing), else one allocation for
// the call (error 6 when it cannot be had).
template <class T, size_t Fixed>
class CWorkBuffer {
public:
    // n counts elements, not bytes. With 512 of them an RGB to CMYK sample conversion, at 3 + 4
    // per pixel, handles 73 pixels (511 elements) without the heap. Zero is allowed and still
    // gives a valid pointer.
    explicit CWorkBuffer(size_t n) {
        if (n <= Fixed) {
            m_data = m_fixed;
            return;
        }
        try {
            m_heap.resize(n);
        } catch (const std::bad_alloc&) {
            fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
        }
        m_data = m_heap.data();
    }
    T* data() { return m_data; }

private:
    // m_data may point into this array, so a copied object would refer to the buffer of the one it
    // came from: keep it a local and do not copy it. The array starts uninitialised and has to be
    // written before it is read.
    T m_fixed[Fixed];
    std::vector<T> m_heap;
    T* m_data;
};

// Room for one pixel of any space (255 components) and its extra value, in
// and out.
using CFloatWork = CWorkBuffer<float, 512>;
using CSampleWork = CWorkBuffer<uint16_t, 512>;

// Lab floats of a profile whose own space is Lab into its 0..1 encoding, as
// the float transforms take them.
void encodeLab(const float* in, float* work, uint32_t count, size_t stride) {
    for (uint32_t p = 0; p < count; ++p) {
        const float* i = in + size_t(p) * stride;
        float* w = work + size_t(p) * stride;
        // Copies the whole pixel first, so that components past the third and an extra value are
        // kept, then overwrites the three Lab channels. L 50, a 0, b 127 become 0.5, about 0.502
        // and 1.
        for (size_t c = 0; c < stride; ++c) w[c] = i[c];
        w[0] = i[0] / 100.0f;
        w[1] = (i[1] + 128.0f) / 255.0f;
        w[2] = (i[2] + 128.0f) / 255.0f;
    }
}

// Packed samples at 8 and 16 bits are widened and narrowed directly; other
// depths go through the packed-sample readers, writers and scalers.
bool directDepth(uint8_t bits) { return bits == 8 || bits == 16; }

void unpackTo16(const uint8_t* in, uint16_t* out, size_t n, uint8_t bits, const shared_ptr<IBitSampleReader>& reader,
                const shared_ptr<IBitScaler>& up) {
    if (bits == 8) {
        // Multiplying by 257 puts the byte in both halves: 255 becomes 65535 and 128 becomes
        // 0x8080. packFrom16 keeps the high byte, so an unchanged sample returns exactly.
        for (size_t i = 0; i < n; ++i) out[i] = uint16_t(in[i] * 257);
    } else if (bits == 16) {
        // 16-bit samples are big-endian in the buffer, so bytes 0x12 0x34 give 0x1234 on any host.
        for (size_t i = 0; i < n; ++i) out[i] = uint16_t(in[2 * i] << 8 | in[2 * i + 1]);
    } else {
        // The n samples are read as one run, without a new start at each pixel, and are then
        // stretched to 16 bits in place.
        reader->setBuffer(in);
        reader->readSamples(out, uint32_t(n));
        up->scale(out, out, uint32_t(n));
    }
}

// For depths other than 8 and 16 the scaling overwrites in, so the caller must be finished with
// its 16-bit samples.
void packFrom16(uint16_t* in, uint8_t* out, size_t n, uint8_t bits, const shared_ptr<IBitSampleWriter>& writer,
                const shared_ptr<IBitScaler>& down) {
    if (bits == 8) {
        // The low byte is dropped without rounding, so 0x80FF becomes 0x80.
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] >> 8);
    } else if (bits == 16) {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = uint8_t(in[i] >> 8);
            out[2 * i + 1] = uint8_t(in[i]);
        }
    } else {
        down->scale(in, in, uint32_t(n));
        writer->setBuffer(out);
        writer->writeSamples(in, uint32_t(n));
        // A run need not end on a byte boundary, as three 4-bit samples make 12 bits, so bits
        // still held by the writer are pushed out here.
        writer->flush();
    }
}

}  // namespace

// Converts count float pixels, each followed by one unconverted extra value when extra is set.
// Gray to K and equal profiles are handled first and return early. Otherwise Lab input is turned
// into XYZ or the 0..1 encoding, the transform runs, Lab output is turned back, and the result is
// clamped to the ranges of the destination.
void CColorManager::transformColors(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                                    const shared_ptr<IDOMColorSpace>& destination, int32_t intent,
                                    int32_t blackPointMode, const float* in, float* out) {
    if (count < 1 || !source || !in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (blackPointMode == 0) blackPointMode = m_defaultBlackPointMode;
    const uint32_t ex = extra ? 1 : 0;
    uint32_t linkOutputs = 0;
    // Without a destination space only the link can tell the number of outputs. The call also
    // rejects a source that is not a device link before any other work is done.
    if (!destination) deviceLinkOf(source, linkOutputs);
    // Tests the spaces as passed and not their substitutes, so an ICC-based gray still goes
    // through profiles. Gray 0.25 becomes C, M and Y 0 with K 0.75.
    if (m_grayToK && destination && source->getColorSpaceType() == eDOMColorSpaceDeviceGray &&
        destination->getColorSpaceType() == eDOMColorSpaceDeviceCMYK) {
        for (int32_t p = 0; p < count; ++p, in += 1 + ex, out += 4 + ex) {
            out[0] = out[1] = out[2] = 0.0f;
            out[3] = 1.0f - in[0];
            if (ex) out[4] = in[1];
        }
        return;
    }
    const uint32_t nIn = source->getNumComponents();
    const uint32_t nOut = destination ? destination->getNumComponents() : linkOutputs;
    if (nIn == 0 || nOut == 0)
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of components in input or output color space");
    shared_ptr<IDOMColorSpace> es = getEffectiveColorSpace(source);
    shared_ptr<IDOMColorSpace> ed = getEffectiveColorSpace(destination);
    shared_ptr<ICmmProfile> ps = profileForColorSpace(es);
    shared_ptr<ICmmProfile> pd = ed ? profileForColorSpace(ed) : shared_ptr<ICmmProfile>();
    shared_ptr<IXyzConverter> labIn, labOut;
    // Without a destination the source is an ICC-based link, so no Lab space can occur and both
    // converters stay null.
    if (ed) {
        labIn = xyzConverterForColorSpace(es);
        labOut = xyzConverterForColorSpace(ed);
    }
    const size_t strideIn = nIn + ex, strideOut = nOut + ex;
    // Equal profiles need no transform, so the values, extras included, are copied as they are.
    // The comparison is between pointers and rests on the profile cache. memcpy requires that in
    // and out do not overlap.
    if (pd && ps == pd && es->getColorSpaceType() == ed->getColorSpaceType()) {
        if (nIn != nOut) fail(KPL_ERR_UNDEFINED, __LINE__);
        std::memcpy(out, in, size_t(count) * strideIn * sizeof(float));
        return;
    }
    // From here pd may be null and ps a link although destination is still set. The code below
    // must therefore test pd for the profile and destination for the space.
    applyDeviceLink(ps, pd);

    const float* input = in;
    // A Lab space needs its converter to XYZ, while an ICC profile whose data space is Lab needs
    // only scaling. In other cases the transform reads the caller's input directly and work stays
    // unused.
    const bool encoded = labIn || ps->isLab();
    CFloatWork work(encoded ? size_t(count) * strideIn : 0);
    if (labIn) {
        labIn->labToXYZ(in, work.data(), count, intent, extra);
        // work does not start as a copy of in, so the extra slot of each pixel has to be filled
        // here. encodeLab copies the extra itself.
        if (ex)
            for (int32_t p = 0; p < count; ++p) work.data()[size_t(p) * strideIn + nIn] = in[size_t(p) * strideIn + nIn];
        input = work.data();
    } else if (encoded) {
        encodeLab(in, work.data(), uint32_t(count), strideIn);
        input = work.data();
    }
    // The type with an extra value is the plain type plus 1. The 8-bit and 16-bit types are used
    // the same way, so each such pair of enum values must stay adjacent.
    const int32_t type = eCmmSampleFloat + int32_t(ex);
    shared_ptr<ICmmTransform> t = m_transforms->getTransform(ps, pd, type, intent, blackPointMode, false);
    t->transform(input, out, uint32_t(count));
    // The extra comes from the caller's input and not from the transform. With 3 colours in and 4
    // out, the extra of the second pixel moves from index 7 to index 9.
    if (ex)
        for (int32_t p = 0; p < count; ++p) out[size_t(p) * strideOut + nOut] = in[size_t(p) * strideIn + nIn];
    if (labOut) {
        labOut->xyzToLab(out, out, count, intent, extra);
    } else if ((pd && pd->isLab()) || (!pd && ps->isPCSLab())) {
        for (int32_t p = 0; p < count; ++p) {
            float* o = out + size_t(p) * strideOut;
            // Reverses the scaling of encodeLab: 0.5 becomes L 50, and 1.0 in the second channel
            // becomes 127. When a link has taken the place of the pair, its PCS decides whether
            // the output is Lab.
            o[0] = o[0] * 100.0f;
            o[1] = o[1] * 255.0f - 128.0f;
            o[2] = o[2] * 255.0f - 128.0f;
        }
    }
    // The ranges are those of the space the caller named, not of its substitute. scRGB is exempt
    // because its values may validly lie outside 0..1. A link used without a destination has no
    // space to ask, so its output is not clamped.
    if (destination && destination->getColorSpaceType() != eDOMColorSpacescRGB) {
        if (nOut > 32) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of components in output color space");
        float lo[32], hi[32];
        for (uint32_t c = 0; c < nOut; ++c)
            if (!destination->getComponentRange(uint8_t(c), lo[c], hi[c])) {
                // A component for which the space reports no range is held to 0..1.
                lo[c] = 0.0f;
                hi[c] = 1.0f;
            }
        for (int32_t p = 0; p < count; ++p) {
            float* o = out + size_t(p) * strideOut;
            for (uint32_t c = 0; c < nOut; ++c) o[c] = o[c] < lo[c] ? lo[c] : (o[c] > hi[c] ? hi[c] : o[c]);
        }
    }
}

// Follows the steps of transformColors on packed samples, by one of two routes. With 8 bits on
// both sides and neither Lab nor scRGB involved, an 8-bit transform works directly on the caller's
// buffers. Everything else is widened to 16 bits, converted and narrowed. Both routes test gray to
// K first, then equal profiles, then device links; keep them in step when changing one.
void CColorManager::transformSamples(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                                     const shared_ptr<IDOMColorSpace>& destination, int32_t intent,
                                     int32_t blackPointMode, const uint8_t* in, uint8_t* out, uint8_t inBits,
                                     uint8_t outBits) {
    if (count < 1 || !source || !in || !out) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (blackPointMode == 0) blackPointMode = m_defaultBlackPointMode;
    const uint32_t ex = extra ? 1 : 0;
    shared_ptr<IDOMColorSpace> es = getEffectiveColorSpace(source);
    shared_ptr<IDOMColorSpace> ed = getEffectiveColorSpace(destination);
    // Asked about the effective spaces, so a Lab substitute for DeviceRGB also leaves the 8-bit
    // route. The null destination of a device link counts as neither.
    auto labOrScRGB = [](const shared_ptr<IDOMColorSpace>& s) {
        return s && (s->getColorSpaceType() == eDOMColorSpaceLab || s->getColorSpaceType() == eDOMColorSpacescRGB);
    };
    uint32_t linkOutputs = 0;
    if (!destination) deviceLinkOf(source, linkOutputs);
    const bool grayToK = m_grayToK && destination && source->getColorSpaceType() == eDOMColorSpaceDeviceGray &&
                         destination->getColorSpaceType() == eDOMColorSpaceDeviceCMYK;
    const uint32_t nIn = source->getNumComponents();

    if (inBits == 8 && outBits == 8 && !labOrScRGB(es) && !labOrScRGB(ed)) {
        if (grayToK) {
            for (int32_t p = 0; p < count; ++p, in += 1 + ex, out += 4 + ex) {
                out[0] = out[1] = out[2] = 0;
                // Gray 255 (white) gives K 0, and gray 64 gives K 191.
                out[3] = uint8_t(255 - in[0]);
                if (ex) out[4] = in[1];
            }
            return;
        }
        const uint32_t nOut = destination ? destination->getNumComponents() : linkOutputs;
        if (nIn == 0 || nOut == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<ICmmProfile> ps = profileForColorSpace(es);
        shared_ptr<ICmmProfile> pd = ed ? profileForColorSpace(ed) : shared_ptr<ICmmProfile>();
        if (pd && ps == pd && es->getColorSpaceType() == ed->getColorSpaceType()) {
            if (nIn != nOut) fail(KPL_ERR_UNDEFINED, __LINE__);
            std::memcpy(out, in, size_t(count) * (nIn + ex));
            return;
        }
        applyDeviceLink(ps, pd);
        shared_ptr<ICmmTransform> t =
            m_transforms->getTransform(ps, pd, eCmmSample8 + int32_t(ex), intent, blackPointMode, false);
        t->transform(in, out, uint32_t(count));
        // ex is 1 here, so the strides are nIn + 1 and nOut + 1.
        if (ex)
            for (int32_t p = 0; p < count; ++p) out[size_t(p) * (nOut + 1) + nOut] = in[size_t(p) * (nIn + 1) + nIn];
        return;
    }

    // Every other depth, and Lab and scRGB spaces, go through 16 bits. The
    // readers, writers and scalers are needed (and made) only for depths
    // other than 8 and 16; a depth they refuse is error 2 as ever.
    shared_ptr<IBitSampleReader> reader;
    shared_ptr<IBitSampleWriter> writer;
    shared_ptr<IBitScaler> up, down;
    // Both depths are checked before a reader or a work buffer is made: 12 goes on, 0 and 17
    // throw.
    auto usable = [](uint8_t bits) { return bits >= 1 && bits <= 16; };
    if (!usable(inBits) || !usable(outBits)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // unpackTo16 uses the reader and scaler without a null check, so both must exist unless
    // directDepth holds. The writer and its scaler follow the same rule for packFrom16.
    if (!directDepth(inBits) && (!IBitSampleReader::create(inBits, reader) || !IBitScaler::create(inBits, 16, up)))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!directDepth(outBits) && (!IBitSampleWriter::create(outBits, writer) || !IBitScaler::create(16, outBits, down)))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    if (grayToK) {
        // Gray through 16 bits to K behind three zero samples.
        const size_t pixelIn = 1 + ex, pixelOut = 4 + ex;
        // One buffer holds the widened input with the output behind it. For 10 pixels with an
        // extra it takes 10 * (2 + 5) = 70 samples, and b starts at sample 20.
        CSampleWork work(size_t(count) * (pixelIn + pixelOut));
        uint16_t* a = work.data();
        uint16_t* b = a + size_t(count) * pixelIn;
        unpackTo16(in, a, size_t(count) * pixelIn, inBits, reader, up);
        for (int32_t p = 0; p < count; ++p) {
            const uint16_t* i = a + size_t(p) * pixelIn;
            uint16_t* o = b + size_t(p) * pixelOut;
            o[0] = o[1] = o[2] = 0;
            // The complement of a 16-bit sample is 65535 minus it, so gray 0x4000 gives K 0xBFFF.
            // The cast drops the high bits that integer promotion adds.
            o[3] = uint16_t(~i[0]);
            if (ex) o[4] = i[1];
        }
        packFrom16(b, out, size_t(count) * pixelOut, outBits, writer, down);
        return;
    }
    const uint32_t nOut = ed ? ed->getNumComponents() : linkOutputs;
    if (nIn == 0 || nOut == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    const size_t strideIn = nIn + ex, strideOut = nOut + ex;
    shared_ptr<ICmmProfile> ps = profileForColorSpace(es);
    shared_ptr<ICmmProfile> pd = ed ? profileForColorSpace(ed) : shared_ptr<ICmmProfile>();
    shared_ptr<IXyzConverter> labIn = ed ? xyzConverterForColorSpace(es) : shared_ptr<IXyzConverter>();
    shared_ptr<IXyzConverter> labOut = ed ? xyzConverterForColorSpace(ed) : shared_ptr<IXyzConverter>();
    // The input part, then the output part.
    CSampleWork work(size_t(count) * (strideIn + strideOut));
    uint16_t* a = work.data();
    uint16_t* b = a + size_t(count) * strideIn;
    unpackTo16(in, a, size_t(count) * strideIn, inBits, reader, up);
    // Equal profiles skip the transform but not the buffers, because the two depths can differ: an
    // 8-bit sample of 128 leaves as 0x8080 at 16 bits.
    if (pd && ps == pd && es->getColorSpaceType() == ed->getColorSpaceType()) {
        if (strideIn != strideOut) fail(KPL_ERR_COLOR_CONVERSION, __LINE__);
        std::memcpy(b, a, size_t(count) * strideIn * sizeof(uint16_t));
    } else {
        applyDeviceLink(ps, pd);
        // Works in place, so a holds XYZ from here on. For a Lab destination b likewise holds XYZ
        // until labOut rewrites it.
        if (labIn) labIn->labToXYZ(a, a, count, intent, extra);
        shared_ptr<ICmmTransform> t =
            m_transforms->getTransform(ps, pd, eCmmSample16 + int32_t(ex), intent, blackPointMode, false);
        t->transform(a, b, uint32_t(count));
        if (labOut) labOut->xyzToLab(b, b, count, intent, extra);
        if (ex)
            for (int32_t p = 0; p < count; ++p) b[size_t(p) * strideOut + nOut] = a[size_t(p) * strideIn + nIn];
    }
    packFrom16(b, out, size_t(count) * strideOut, outBits, writer, down);
}

// --- PostScript colour-space text and CIE-based profiles --------------------------------

void CColorManager::getPostScriptCSA(CKPLBuffer& out, const shared_ptr<IDOMColorSpace>& space, int32_t intent) {
    // Intents 0 to 3 are the four ICC rendering intents. A device space gets past this check but
    // throws in profileForColorSpace, since no substitute is looked up.
    if (!space || intent < 0 || intent > 3) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint64_t key = 0;
    if (!space->computeHash(key)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The text depends on the intent. With the hash of the space alone, a second intent would be
    // answered with the text of the first.
    chain(intent, key);
    shared_ptr<CCachedCSA> cached;
    if (m_csa.find(key, cached)) {
        if (!cached) fail(KPL_ERR_UNDEFINED, __LINE__);
        out = cached->text;
        return;
    }
    profileForColorSpace(space)->getPostScriptCSA(intent, out);
    shared_ptr<CCachedCSA> entry = makeObject<CCachedCSA>();
    entry->text = out;
    // The cache itself refuses a text longer than its whole limit.
    m_csa.add(key, entry, out.length());
}

namespace {

// A white point: three finite values, Y above 0 (chromaticities divide by it).
bool validWhitePoint(const CKPLVector<double>& w) {
    // The sum needs its own test because X or Z may be negative: -2, 1, 0.5 has a valid Y but a
    // sum of -0.5.
    return w.size() == 3 && std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2]) && w[1] > 0.0 &&
           w[0] + w[1] + w[2] > 0.0;
}
bool allFinite(const CKPLVector<double>& v) {
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}
// An empty vector means that no black point was given, and the tag and the CSA entry are then left
// out.
bool validBlackPoint(const CKPLVector<double>& b) { return (b.empty() || b.size() == 3) && allFinite(b); }
bool validGamma(double g) { return std::isfinite(g) && g >= 0.0; }

// Divides without a check, so the caller must have ruled out a zero sum. For 0.9642, 1, 0.8249 the
// sum is 2.7891, which gives x 0.3457 and y 0.3585.
cmsCIExyY chromaticity(double X, double Y, double Z) {
    const double sum = X + Y + Z;
    return cmsCIExyY{X / sum, Y / sum, Y};
}

// The CSA text: each piece with its values printed as "%f" does in the C
// locale, whatever the process locale; a piece that does not fit 64 bytes
// (an absurd value) is refused rather than cut.
class CCSAText {
public:
    CCSAText& text(const char* piece) {
        m_text += piece;
        return *this;
    }
    // The format's "%f" replaced by the values in turn.
    CCSAText& format(const char* pattern, std::initializer_list<double> values) {
        // The bound applies to one call of format, not to the whole text. Three values such as
        // 0.950000 with two blanks take 26 bytes.
        char piece[64];
        size_t used = 0;
        auto value = values.begin();
        for (const char* p = pattern; *p; ++p) {
            // When the values have run out, a further %f is copied as plain characters. Values
            // left over at the end are ignored.
            if (p[0] == '%' && p[1] == 'f' && value != values.end()) {
                // The end limit leaves the last byte of piece free, as the check on plain
                // characters does, so at most 63 bytes are used. No NUL is written, which is why
                // the append passes a length.
                auto [end, ec] = std::to_chars(piece + used, piece + sizeof(piece) - 1, *value++,
                                               std::chars_format::fixed, 6);
                if (ec != std::errc()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
                used = size_t(end - piece);
                ++p;
            } else {
                if (used + 1 >= sizeof(piece)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
                piece[used++] = *p;
            }
        }
        m_text.append(piece, used);
        return *this;
    }
    // Reads three elements unchecked. Call it only with a validated white point, or with a
    // validated black point that is not empty.
    CCSAText& point(const CKPLVector<double>& p) { return format("%f %f %f", {p[0], p[1], p[2]}); }
    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};

// Closes a profile left open by a failure (the lock is held around it).
struct CProfileHandle {
    // Must be set back to null when the profile is handed on, or the destructor would close a
    // profile that the receiver still uses.
    cmsHPROFILE handle = nullptr;
    ~CProfileHandle() {
        if (handle) cmsCloseProfile(handle);
    }
};
// Frees whichever curves exist, so a failure on the third does not leak the first two. Little CMS
// stores its own copy of a curve in the profile, so these may go once the profile has been
// created.
struct CToneCurves {
    cmsToneCurve* curves[3] = {nullptr, nullptr, nullptr};
    ~CToneCurves() {
        for (cmsToneCurve* c : curves)
            if (c) cmsFreeToneCurve(c);
    }
};

void writeBlackPoint(cmsHPROFILE h, const CKPLVector<double>& black) {
    if (black.empty()) return;
    cmsCIEXYZ xyz{black[0], black[1], black[2]};
    if (!cmsWriteTag(h, cmsSigMediaBlackPointTag, &xyz)) fail(KPL_ERR_UNDEFINED, __LINE__);
}

// The text and its NUL as an ICC data element (flag 0: ASCII).
void writeCSATag(cmsHPROFILE h, const std::string& text) {
    const size_t length = text.size() + 1;
    // Little CMS copies sizeof(cmsICCData) + len - 1 bytes, past the text's
    // end by the structure's padding: room for the whole structure and the text.
    std::vector<cmsUInt32Number> storage((sizeof(cmsICCData) + length + 3) / 4, 0);
    // 32-bit storage gives the structure its alignment. A 10-character text has length 11; with a
    // 12-byte structure that reserves 6 words, 24 bytes, for a copy of 22.
    auto* record = reinterpret_cast<cmsICCData*>(storage.data());
    record->len = cmsUInt32Number(length);
    record->flag = 0;
    std::memcpy(record->data, text.c_str(), length);
    if (!cmsWriteTag(h, cmsSigPs2CSATag, record)) fail(KPL_ERR_UNDEFINED, __LINE__);
}

}  // namespace

template <class Build>
shared_ptr<IDOMICCProfile> CColorManager::buildProfile(Build&& build) {
    std::vector<uint8_t> bytes;
    try {
        // Declared before the profile guard, so that after an exception the profile is closed
        // while the lock is still held. build runs inside it too, which covers the Little CMS
        // calls of the callers' lambdas.
        CKPLLock lock(getLcmsLock());
        CProfileHandle profile;
        profile.handle = build();
        if (!profile.handle) fail(KPL_ERR_UNDEFINED, __LINE__);
        cmsUInt32Number size = 0;
        // With a null buffer Little CMS only reports the size needed; the second call below fills
        // the buffer.
        if (!cmsSaveProfileToMem(profile.handle, nullptr, &size) || size == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile.handle, bytes.data(), &size) || size != bytes.size())
            fail(KPL_ERR_UNDEFINED, __LINE__);
        // The guard gives up the handle before the close, so that a failed close, which throws, is
        // not followed by a second close in the destructor.
        cmsHPROFILE h = profile.handle;
        profile.handle = nullptr;
        if (!cmsCloseProfile(h)) fail(KPL_ERR_UNDEFINED, __LINE__);
    } catch (const IKPLError& e) {
        // Errors from build come out as KPL_ERR_UNDEFINED whatever code they carried, except
        // panics, which pass unchanged. An argument error that should keep its code has to be
        // thrown before buildProfile is called.
        if (isPanic(e)) throw;
        fail(KPL_ERR_UNDEFINED, __LINE__);
    } catch (const std::bad_alloc&) {
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // The length is passed on as int32_t, and a larger size would not fit in it.
    if (bytes.size() > 0x7FFFFFFF) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDOMICCProfile::Data record;
    record.stream = IInputStream::createFromMemory(m_factory, bytes.data(), int32_t(bytes.size()), true, false);
    if (!record.stream) fail(KPL_ERR_UNDEFINED, __LINE__);
    record.length = bytes.size();
    shared_ptr<IDOMICCProfile> resource = createInstance<IDOMICCProfile>(m_factory, &record);
    if (!resource) fail(KPL_ERR_UNDEFINED, __LINE__);
    return resource;
}

// Makes a gray profile from a white point and a gamma, and embeds a CIEBasedA text written from
// the same values. The checks and the text come before buildProfile, so bad input keeps the code
// KPL_ERR_BAD_ARGUMENTS. Gamma 2.2 is written as { 2.200000 exp } bind.
shared_ptr<IDOMICCProfile> CColorManager::createCIEBasedAProfile(const CKPLVector<double>& white, double gamma,
                                                                 const CKPLVector<double>& black) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!validWhitePoint(white) || !validGamma(gamma) || !validBlackPoint(black)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CCSAText csa;
    csa.text("[ /CIEBasedA << ").text("/DecodeA ").format("{ %f exp } bind ", {gamma});
    // MatrixA repeats the white point so that A = 1, which the gamma leaves at 1, lands exactly on
    // white.
    csa.text("/WhitePoint [ ").point(white).text(" ] ").text("/MatrixA [ ").point(white).text(" ] ");
    if (!black.empty()) csa.text("/BlackPoint [ ").point(black).text(" ] ");
    csa.text("/RangeLMN [ 0 100 0 100 0 100 ] ").text(" >> ]");
    const cmsCIExyY wp = chromaticity(white[0], white[1], white[2]);
    return buildProfile([&] {
        CToneCurves curve;
        curve.curves[0] = cmsBuildGamma(nullptr, gamma);
        if (!curve.curves[0]) fail(KPL_ERR_UNDEFINED, __LINE__);
        cmsHPROFILE h = cmsCreateGrayProfile(&wp, curve.curves[0]);
        if (!h) fail(KPL_ERR_UNDEFINED, __LINE__);
        // From here a throw closes h. Clearing the handle just before the return passes ownership
        // to buildProfile, and the other builders do the same.
        CProfileHandle profile{h};
        // Set before any tag is written, because Little CMS chooses the encoding of a tag by the
        // profile version at the time of writing.
        cmsSetProfileVersion(h, 2.1);
        writeBlackPoint(h, black);
        writeCSATag(h, csa.str());
        profile.handle = nullptr;
        return h;
    });
}

// Makes the gray profile from a sampled curve. Interpolation needs at least two points, and all
// must be finite. Unlike the gamma variant, it embeds no CSA text.
shared_ptr<IDOMICCProfile> CColorManager::createCIEBasedATableProfile(const CKPLVector<double>& white,
                                                                      const CKPLVector<float>& table,
                                                                      const CKPLVector<double>& black) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!validWhitePoint(white) || table.size() < 2 || !validBlackPoint(black)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (float v : table)
        if (!std::isfinite(v)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const cmsCIExyY wp = chromaticity(white[0], white[1], white[2]);
    return buildProfile([&] {
        CToneCurves curve;
        curve.curves[0] = cmsBuildTabulatedToneCurveFloat(nullptr, table.size(), table.data());
        if (!curve.curves[0]) fail(KPL_ERR_UNDEFINED, __LINE__);
        cmsHPROFILE h = cmsCreateGrayProfile(&wp, curve.curves[0]);
        if (!h) fail(KPL_ERR_UNDEFINED, __LINE__);
        CProfileHandle profile{h};
        cmsSetProfileVersion(h, 2.1);
        writeBlackPoint(h, black);
        profile.handle = nullptr;
        return h;
    });
}

// Makes an RGB profile from optional gammas and an optional matrix. Empty gammas give linear
// curves and an empty matrix gives unit primaries. The CSA text then omits the entry concerned,
// for which PostScript's default is the identity as well.
shared_ptr<IDOMICCProfile> CColorManager::createCIEBasedABCProfile(const CKPLVector<double>& white,
                                                                   const CKPLVector<double>& gammas,
                                                                   const CKPLVector<double>& matrix,
                                                                   const CKPLVector<double>& black) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!validWhitePoint(white) || !validBlackPoint(black) || !(gammas.empty() || gammas.size() == 3) ||
        !(matrix.empty() || matrix.size() == 9) || !allFinite(matrix))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (double g : gammas)
        if (!validGamma(g)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The primaries are the matrix's columns in MatrixLMN order, or the unit vectors.
    static constexpr double kUnit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double* m = matrix.empty() ? kUnit : matrix.data();
    cmsCIExyY primary[3];
    for (uint32_t c = 0; c < 3; ++c) {
        // Three consecutive values form one primary. A first triple of 0.41, 0.21, 0.02 sums to
        // 0.64 and gives x 0.641 and y 0.328.
        const double X = m[3 * c], Y = m[3 * c + 1], Z = m[3 * c + 2];
        // The values are finite by now, but an all-zero triple would still make chromaticity
        // divide by zero.
        if (X + Y + Z == 0.0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        primary[c] = chromaticity(X, Y, Z);
    }
    CCSAText csa;
    csa.text("[ /CIEBasedABC << ");
    if (!gammas.empty()) {
        csa.text("/DecodeLMN [ ");
        for (double g : gammas) csa.format("{ %f exp } bind ", {g});
        csa.text("] ");
    }
    csa.text("/WhitePoint [ ").point(white).text(" ] ");
    if (!black.empty()) csa.text("/BlackPoint [ ").point(black).text(" ] ");
    if (!matrix.empty()) {
        csa.text("/MatrixLMN [ ");
        // The loop variable hides the pointer m that the primaries were read from.
        for (double m : matrix) csa.format("%f ", {m});
        csa.text("] ");
    }
    csa.text(" >> ]");
    const cmsCIExyY wp = chromaticity(white[0], white[1], white[2]);
    const cmsCIExyYTRIPLE primaries{primary[0], primary[1], primary[2]};
    return buildProfile([&] {
        CToneCurves curves;
        for (uint32_t c = 0; c < 3; ++c) {
            curves.curves[c] = cmsBuildGamma(nullptr, gammas.empty() ? 1.0 : gammas[c]);
            if (!curves.curves[c]) fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        cmsHPROFILE h = cmsCreateRGBProfile(&wp, &primaries, curves.curves);
        if (!h) fail(KPL_ERR_UNDEFINED, __LINE__);
        CProfileHandle profile{h};
        cmsSetProfileVersion(h, 2.1);
        writeBlackPoint(h, black);
        writeCSATag(h, csa.str());
        profile.handle = nullptr;
        return h;
    });
}

// Null primaries and curves make Little CMS leave out the colorant and curve tags. The result is
// then relabelled as an abstract profile from XYZ to XYZ and given an identity A2B0 pipeline.
shared_ptr<IDOMICCProfile> CColorManager::createXYZProfile(const CKPLVector<double>& white,
                                                           const CKPLVector<double>& black) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!validWhitePoint(white) || !validBlackPoint(black)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const cmsCIExyY wp = chromaticity(white[0], white[1], white[2]);
    return buildProfile([&] {
        cmsHPROFILE h = cmsCreateRGBProfile(&wp, nullptr, nullptr);
        if (!h) fail(KPL_ERR_UNDEFINED, __LINE__);
        CProfileHandle profile{h};
        cmsSetProfileVersion(h, 4.3);
        cmsSetDeviceClass(h, cmsSigAbstractClass);
        cmsSetColorSpace(h, cmsSigXYZData);
        cmsSetPCS(h, cmsSigXYZData);
        cmsMLU* description = cmsMLUalloc(nullptr, 1);
        // The outcome is kept in a flag so that the description is freed before a failure throws;
        // cmsWriteTag stores its own copy. The pipeline below is handled the same way.
        const bool named = description && cmsMLUsetASCII(description, "en", "US", "XYZ identity built-in") &&
                           cmsWriteTag(h, cmsSigProfileDescriptionTag, description);
        if (description) cmsMLUfree(description);
        if (!named) fail(KPL_ERR_UNDEFINED, __LINE__);
        cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
        // Identity curves: Little CMS writes an A2B0 pipeline only with curves.
        cmsStage* stage = lut ? cmsStageAllocToneCurves(nullptr, 3, nullptr) : nullptr;
        // The pipeline owns the stage once inserted.
        const bool inserted = stage && cmsPipelineInsertStage(lut, cmsAT_BEGIN, stage);
        if (stage && !inserted) cmsStageFree(stage);
        const bool identity = inserted && cmsWriteTag(h, cmsSigAToB0Tag, lut);
        if (lut) cmsPipelineFree(lut);
        if (!identity) fail(KPL_ERR_UNDEFINED, __LINE__);
        writeBlackPoint(h, black);
        profile.handle = nullptr;
        return h;
    });
}

shared_ptr<IDOMColorSpace> CColorManager::iccSpace(const shared_ptr<IDOMICCProfile>& profile) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDOMColorSpaceICCBased::Data record;
    record.profile = profile;
    shared_ptr<IDOMColorSpaceICCBased> space = createInstance<IDOMColorSpaceICCBased>(m_factory);
    if (!space || !space->init(record))
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize ICCBased color space");
    return space;
}

// Wraps both profiles in ICC-based spaces, so that the checks and the registration happen in one
// place, the overload that takes spaces.
void CColorManager::addDeviceLink(const shared_ptr<IDOMICCProfile>& source,
                                  const shared_ptr<IDOMICCProfile>& destination,
                                  const shared_ptr<IDOMICCProfile>& link) {
    if (!source || !destination || !link) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    addDeviceLink(iccSpace(source), iccSpace(destination), link);
}

// Registers link for a pair after checking both of its ends: a link from RGB to CMYK needs an RGB
// source and a CMYK destination. Later conversions between profiles with the same two hashes use
// the link in place of the pair.
void CColorManager::addDeviceLink(const shared_ptr<IDOMColorSpace>& source,
                                  const shared_ptr<IDOMColorSpace>& destination,
                                  const shared_ptr<IDOMICCProfile>& link) {
    if (!source || !destination || !link) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> linkSpace = iccSpace(link);
    shared_ptr<ICmmProfile> pl = profileForColorSpace(linkSpace);
    // The spaces as passed: a device space has no profile of its own (2501).
    shared_ptr<ICmmProfile> ps = profileForColorSpace(source);
    shared_ptr<ICmmProfile> pd = profileForColorSpace(destination);
    if (!pl->isDeviceLink()) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "The specified ICC profile is not DeviceLink");
    if (ps->getColorSpace() != pl->getColorSpace())
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "The specified source space and the DeviceLink color space are mismatched");
    if (pd->getColorSpace() != pl->getPCS())
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "The specified destination space and the DeviceLink PCS are mismatched");
    const uint64_t sk = ps->getHash(), dk = pd->getHash();
    CKPLLock lock(m_linksLock);
    // Registering a pair again swaps its link and keeps its index and the spaces stored first.
    // Cached transforms can stay, because getTransform keys a link transform by the hash of the
    // link itself.
    for (CDeviceLinkICCProfile& e : m_links) {
        if (e.sourceKey == sk && e.destinationKey == dk) {
            e.link = linkSpace;
            return;
        }
    }
    m_links.push_back(CDeviceLinkICCProfile{source, sk, destination, dk, linkSpace});
}

// Copies the entry under the lock and examines the copy after releasing it. The outputs are
// assigned once the checks have passed, so a failed check leaves them as they were.
void CColorManager::getDeviceLink(uint8_t index, shared_ptr<IDOMColorSpace>& source,
                                  shared_ptr<IDOMColorSpace>& destination, shared_ptr<IDOMICCProfile>& link) {
    if (index >= getNumDeviceLinks()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CDeviceLinkICCProfile entry;
    {
        CKPLLock lock(m_linksLock);
        // Entries removed since the count was read.
        if (index >= m_links.size()) throwVectorAccessError();
        entry = m_links[index];
    }
    if (!entry.source) fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Device link entry has no source profile");
    if (!entry.destination)
        fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Device link entry has no destination profile");
    auto icc = dynamicCast<IDOMColorSpaceICCBased>(entry.link);
    if (!icc) fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Device link entry has no device link profile");
    source = entry.source;
    destination = entry.destination;
    link = icc->getProfile();
}

// Takes its hashes from profiles the way addDeviceLink does, so the two agree on the keys. A pair
// that is not registered is ignored without an error.
void CColorManager::removeDeviceLink(const shared_ptr<IDOMICCProfile>& source,
                                     const shared_ptr<IDOMICCProfile>& destination) {
    if (!source || !destination) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t sk = profileForColorSpace(iccSpace(source))->getHash();
    const uint64_t dk = profileForColorSpace(iccSpace(destination))->getHash();
    CKPLLock lock(m_linksLock);
    for (uint32_t i = 0; i < m_links.size(); ++i) {
        if (m_links[i].sourceKey == sk && m_links[i].destinationKey == dk) {
            // Pairs are unique, so the search can stop here. Going on would also skip an entry, as
            // erasing moves the later ones down.
            m_links.erase(i);
            return;
        }
    }
}

// Returns a shared reference taken under the lock, so the link stays alive even if another thread
// removes the entry right afterwards.
shared_ptr<IDOMColorSpace> CColorManager::findDeviceLink(uint64_t sourceKey, uint64_t destinationKey) {
    CKPLLock lock(m_linksLock);
    for (const CDeviceLinkICCProfile& e : m_links) {
        if (e.sourceKey == sourceKey && e.destinationKey == destinationKey) {
            if (!e.link) fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Device link entry has no device link profile");
            return e.link;
        }
    }
    return nullptr;
}

// Prepares the input as transformColors does, without extra values, and returns what checkGamut
// reports for the whole batch. Registered device links are not consulted, because getTransform
// refuses a gamut test through a link.
bool CColorManager::isInGamut(uint32_t count, const shared_ptr<IDOMColorSpace>& source,
                              const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode,
                              const float* values) {
    if (count == 0 || !source || !destination || !values) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (blackPointMode == 0) blackPointMode = m_defaultBlackPointMode;
    // This conversion only inverts gray into K and involves no profile, so the answer does not
    // depend on the values.
    if (m_grayToK && source->getColorSpaceType() == eDOMColorSpaceDeviceGray &&
        destination->getColorSpaceType() == eDOMColorSpaceDeviceCMYK)
        return true;
    const uint32_t nIn = source->getNumComponents(), nOut = destination->getNumComponents();
    if (nIn == 0 || nOut == 0)
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of components in input or output color space");
    shared_ptr<IDOMColorSpace> es = getEffectiveColorSpace(source), ed = getEffectiveColorSpace(destination);
    shared_ptr<ICmmProfile> ps = profileForColorSpace(es), pd = profileForColorSpace(ed);
    if (!ps || !pd) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Failed to get profile for color space");
    shared_ptr<IXyzConverter> labIn = xyzConverterForColorSpace(es);
    xyzConverterForColorSpace(ed);
    // Between equal profiles a conversion is a plain copy, so there is no gamut to leave.
    if (ps == pd && es->getColorSpaceType() == ed->getColorSpaceType()) {
        if (nIn != nOut) fail(KPL_ERR_UNDEFINED, __LINE__);
        return true;
    }
    // The last argument asks for the gamut variant. It is part of the cache key, so the plain
    // float transform of the same pair cannot be returned here and fail the cast.
    auto gamut = dynamicCast<ICmmOutOfGamutTransform>(
        m_transforms->getTransform(ps, pd, eCmmSampleFloat, intent, blackPointMode, true));
    if (!gamut) fail(KPL_ERR_GENERAL, __LINE__, "Failed to get out of gamut transform");
    const float* input = values;
    const bool encoded = labIn || ps->isLab();
    CFloatWork work(encoded ? size_t(count) * nIn : 0);
    if (labIn) {
        labIn->labToXYZ(values, work.data(), int32_t(count), intent, false);
        input = work.data();
    } else if (encoded) {
        encodeLab(values, work.data(), count, nIn);
        input = work.data();
    }
    return gamut->checkGamut(input, count);
}

// The class parameters are ignored; the manager gets its settings through its setters.
shared_ptr<IKPLObject> createColorManagerObject(const CClassParams*, IKPLClassFactory* factory) {
    return CColorManager::createShared(factory);
}

}  // namespace

// Returns the cached transform for these settings or makes it. Ordinary profiles must come as a
// pair and a device link alone; other combinations throw. What shapes the transform has to be in
// the key, so a new parameter must be chained as well.
shared_ptr<ICmmTransform> CTransformCache::getTransform(const shared_ptr<ICmmProfile>& source,
                                                        const shared_ptr<ICmmProfile>& destination, int32_t type,
                                                        int32_t intent, int32_t blackPointMode, bool gamutCheck) {
    if (!source) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (destination ? (source->isDeviceLink() || destination->isDeviceLink()) : !source->isDeviceLink())
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint64_t key = source->getHash();
    if (destination) chain(destination->getHash(), key);
    chain(type, key);
    chain(intent, key);
    chain(blackPointMode, key);
    const uint32_t gamut = gamutCheck ? 1 : 0;
    chain(gamut, key);
    shared_ptr<ICmmTransform> t;
    if (m_cache.find(key, t)) {
        if (!t) fail(KPL_ERR_UNDEFINED, __LINE__);
        return t;
    }
    // Another thread may have made the transform since the first search, so the cache is searched
    // again under the lock. Creation runs one at a time, while a hit in the first search never
    // waits for this lock.
    CKPLLock lock(m_createLock);
    if (m_cache.find(key, t)) {
        if (!t) fail(KPL_ERR_UNDEFINED, __LINE__);
        return t;
    }
    if (gamutCheck) {
        if (!destination) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Cannot test gamut on device link profiles");
        t = CLcmsOutOfGamutTransform::create(source, destination, type, intent, blackPointMode);
    } else if (destination) {
        t = CLcmsTransform::create(source, destination, type, intent, blackPointMode);
    } else {
        t = CLcmsTransform::createDeviceLink(source, type, intent, blackPointMode);
    }
    m_cache.add(key, t, 1);
    return t;
}

// Fetches the factory's shared manager and does not make a private one, so a setting changed
// through the result also affects the other holders.
shared_ptr<IColorManager> IColorManager::create(IKPLClassFactory* factory) {
    if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IKPLObject> object;
    factory->getSharedInstance(object, kClassID);
    shared_ptr<IColorManager> cm = objectCast<IColorManager>(std::move(object));
    if (!cm) fail(KPL_ERR_UNDEFINED, __LINE__);
    return cm;
}

// Builds the manager at once, not on first request, and sets it as the shared instance that
// IColorManager::create asks for. A null factory is ignored.
void registerColorManager(IKPLClassFactory* factory) {
    if (!factory) return;
    factory->registerClass(IColorManager::kClassID, &createColorManagerObject);
    factory->registerSharedClass(IColorManager::kClassID);
    factory->setSharedInstance(IColorManager::kClassID, createColorManagerObject(nullptr, factory));
}

}  // namespace KPL
