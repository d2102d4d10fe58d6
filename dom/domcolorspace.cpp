#include <cmath>
#include <vector>

#include "dombase.h"
#include "domcolorspaceimpl.h"
#include "dompaint.h"

namespace KPL {

using namespace paint;

namespace {

[[noreturn]] void csFail(int code, int line, const char* text = nullptr) {
    domFail(code, kColorSpacePlace, line, text);
}

template <class I>
shared_ptr<I> sharedSpace(IKPLClassFactory* factory, const CClassID& id) {
    if (!factory) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IKPLObject> object;
    factory->getSharedInstance(object, id);
    shared_ptr<I> space = objectCast<I>(std::move(object));
    if (!space) csFail(KPL_ERR_DOM_CREATE, __LINE__);
    return space;
}

// The device and standard kinds differ only in these constants.
struct DeviceKind {
    int32_t type;
    uint8_t count;
    const char* tag;
    const char* names[4];
    bool hasRanges;
    // 0: intent 1; 1: colour-managed, 1 without factory; 2: colour-managed, error 2 without factory;
    // 3: 1, error 2 without factory.
    int intentRule;
};

constexpr DeviceKind kDeviceRGB{eDOMColorSpaceDeviceRGB, 3, "DeviceRGBColorSpace", {"Red", "Green", "Blue"}, true, 1};
constexpr DeviceKind kDeviceGray{eDOMColorSpaceDeviceGray, 1, "DeviceGrayColorSpace", {"Gray"}, true, 2};
constexpr DeviceKind kDeviceCMYK{
    eDOMColorSpaceDeviceCMYK, 4, "DeviceCMYKColorSpace", {"Cyan", "Magenta", "Yellow", "Black"}, true, 2};
constexpr DeviceKind kDeviceCMY{eDOMColorSpaceDeviceCMY, 3, "DeviceCMYColorSpace", {"Cyan", "Magenta", "Yellow"}, true, 3};
constexpr DeviceKind ksRGB{eDOMColorSpacesRGB, 3, "sRGBColorSpace", {"Red", "Green", "Blue"}, true, 0};
constexpr DeviceKind ksGray{eDOMColorSpacesGray, 1, "GrayColorSpace", {"Gray"}, true, 0};
constexpr DeviceKind kscRGB{eDOMColorSpacescRGB, 3, "scRGBColorSpace", {"Red", "Green", "Blue"}, false, 0};

template <class I, const DeviceKind& K, const CClassID& ID>
class CDOMColorSpaceDevice : public CDOMColorSpaceCommon<I> {
public:
    using CDOMColorSpaceCommon<I>::CDOMColorSpaceCommon;
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        if (!factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
        return makeObject<CDOMColorSpaceDevice>(factory);
    }

    CClassID getClassID() const override { return ID; }
    bool init(const CClassParams&) override { return false; }
    // The target factory's own instance of the kind.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out.reset();
        if (!factory) return false;
        factory->getSharedInstance(out, ID);
        return bool(out);
    }
    bool computeHash(uint64_t& hash) override {
        hash = 0;
        hashText(K.tag, hash);
        return true;
    }

    int32_t getColorSpaceType() const override { return K.type; }
    uint8_t getNumComponents() const override { return K.count; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t component, float& minimum, float& maximum) const override {
        if (!K.hasRanges || component >= K.count) return false;
        minimum = 0.0f;
        maximum = 1.0f;
        return true;
    }
    int32_t getRenderingIntent() const override {
        if (K.intentRule == 0) return 1;
        if (!this->m_factory) {
            if (K.intentRule == 1) return 1;
            csFail(KPL_ERR_UNDEFINED, __LINE__);
        }
        if (K.intentRule == 3) return 1;
        shared_ptr<IColorManager> cm = findColorManager(this->m_factory);
        if (!cm) return 1;
        shared_ptr<IDOMColorSpace> substitute = cm->getICCSubstitute(this->self());
        if (!substitute || substitute->getColorSpaceType() != eDOMColorSpaceICCBased) return 1;
        return cm->getProfileRenderingIntent(substitute);
    }
    KPLSysString getColorantName(uint8_t index) const override {
        if (index >= K.count) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return KPLSysString(K.names[index]);
    }
    bool matchesComponentCount(uint32_t count) const { return count == K.count; }
};

using CDOMColorSpaceDeviceRGB = CDOMColorSpaceDevice<IDOMColorSpaceDeviceRGB, kDeviceRGB, DOMClassID::CDOMColorSpaceDeviceRGB>;
using CDOMColorSpaceDeviceGray =
    CDOMColorSpaceDevice<IDOMColorSpaceDeviceGray, kDeviceGray, DOMClassID::CDOMColorSpaceDeviceGray>;
using CDOMColorSpaceDeviceCMYK =
    CDOMColorSpaceDevice<IDOMColorSpaceDeviceCMYK, kDeviceCMYK, DOMClassID::CDOMColorSpaceDeviceCMYK>;
using CDOMColorSpaceDeviceCMY = CDOMColorSpaceDevice<IDOMColorSpaceDeviceCMY, kDeviceCMY, DOMClassID::CDOMColorSpaceDeviceCMY>;
using CDOMColorSpacesRGB = CDOMColorSpaceDevice<IDOMColorSpacesRGB, ksRGB, DOMClassID::CDOMColorSpacesRGB>;
using CDOMColorSpacesGray = CDOMColorSpaceDevice<IDOMColorSpacesGray, ksGray, DOMClassID::CDOMColorSpacesGray>;
using CDOMColorSpacescRGB = CDOMColorSpaceDevice<IDOMColorSpacescRGB, kscRGB, DOMClassID::CDOMColorSpacescRGB>;

// Every equivalence grid colour of up to this many components is tried; more
// components would need 5^n conversions, and such spaces count as different.
constexpr uint32_t kMaxEquivalenceComponents = 6;

// Runs a colour conversion; false when it fails as a conversion (error 2501).
// Every other error passes on.
template <class F>
bool conversionSucceeds(F&& convert) {
    try {
        convert();
        return true;
    } catch (const IKPLError& e) {
        if (e.getErrorCode() == KPL_ERR_COLOR_CONVERSION) return false;
        throw;
    }
}

bool indexedEquivalent(IDOMColorSpaceIndexed* a, IDOMColorSpaceIndexed* b, int32_t intent, uint32_t flags) {
    shared_ptr<IDOMColorSpace> baseB = b->getBaseSpace();
    if (!a->getBaseSpace()->isEquivalent(baseB, intent, flags)) return false;
    float aLo = 0, aHi = 0, bLo = 0, bHi = 0;
    a->getComponentRange(0, aLo, aHi);
    b->getComponentRange(0, bLo, bHi);
    if (aLo != bLo || aHi != bHi) return false;
    shared_ptr<IDOMFunction> f = a->getLookupFunction(), g = b->getLookupFunction();
    if (f == g) return true;
    return falseOnError([&] { return functionsAreEquivalent(f.get(), g.get()); });
}

}  // namespace

// --- Creation functions of the shared kinds ----------------------------------------

shared_ptr<IDOMColorSpaceDeviceRGB> IDOMColorSpaceDeviceRGB::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpaceDeviceRGB>(factory, DOMClassID::CDOMColorSpaceDeviceRGB);
}
shared_ptr<IDOMColorSpaceDeviceGray> IDOMColorSpaceDeviceGray::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpaceDeviceGray>(factory, DOMClassID::CDOMColorSpaceDeviceGray);
}
shared_ptr<IDOMColorSpaceDeviceCMYK> IDOMColorSpaceDeviceCMYK::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpaceDeviceCMYK>(factory, DOMClassID::CDOMColorSpaceDeviceCMYK);
}
shared_ptr<IDOMColorSpaceDeviceCMY> IDOMColorSpaceDeviceCMY::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpaceDeviceCMY>(factory, DOMClassID::CDOMColorSpaceDeviceCMY);
}
shared_ptr<IDOMColorSpacesRGB> IDOMColorSpacesRGB::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpacesRGB>(factory, DOMClassID::CDOMColorSpacesRGB);
}
shared_ptr<IDOMColorSpacesGray> IDOMColorSpacesGray::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpacesGray>(factory, DOMClassID::CDOMColorSpacesGray);
}
shared_ptr<IDOMColorSpacescRGB> IDOMColorSpacescRGB::create(IKPLClassFactory* factory) {
    return sharedSpace<IDOMColorSpacescRGB>(factory, DOMClassID::CDOMColorSpacescRGB);
}

// --- Equality and equivalence ------------------------------------------------------

bool sameColorSpaceKindAndHash(IDOMColorSpace* a, IDOMColorSpace* b) {
    if (!a || !b) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t type = a->getColorSpaceType();
    if (type != b->getColorSpaceType()) return false;
    if (isDeviceOrStandardColorSpaceType(type)) return true;
    uint64_t ha = 0, hb = 0;
    if (!a->computeHash(ha) || !b->computeHash(hb)) return false;
    return ha == hb;
}

template <class I>
bool CDOMColorSpaceCommon<I>::equals(const shared_ptr<IDOMColorSpace>& other, bool strict) {
    if (!other) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (this->getNumComponents() != other->getNumComponents()) return false;
    if (sameColorSpaceKindAndHash(this, other.get())) return true;
    if (strict) return false;
    shared_ptr<IColorManager> cm = findColorManager(m_factory);
    if (!cm) csFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColorSpace> me = self();
    shared_ptr<IDOMColorSpace> a = cm->getICCSubstitute(me), b = cm->getICCSubstitute(other);
    if (a == me && b == other) return false;
    if (!a || !b) return false;
    return sameColorSpaceKindAndHash(a.get(), b.get());
}

template <class I>
bool CDOMColorSpaceCommon<I>::isEquivalent(const shared_ptr<IDOMColorSpace>& other, int32_t intent, uint32_t flags) {
    if (equals(other, false)) return true;
    shared_ptr<IColorManager> cm = findColorManager(m_factory);
    if (!cm) csFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColorSpace> a = cm->getICCSubstitute(self()), b = cm->getICCSubstitute(other);
    if (!a || !b) csFail(KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t n = a->getNumComponents();
    if (n != b->getNumComponents()) return false;
    auto* ia = dynamic_cast<IDOMColorSpaceIndexed*>(a.get());
    auto* ib = dynamic_cast<IDOMColorSpaceIndexed*>(b.get());
    if (a->getColorSpaceType() == eDOMColorSpaceIndexed || b->getColorSpaceType() == eDOMColorSpaceIndexed) {
        if (!ia || !ib) return false;
        return indexedEquivalent(ia, ib, intent, flags);
    }
    if (a->getColorSpaceType() == eDOMColorSpaceDeviceN || b->getColorSpaceType() == eDOMColorSpaceDeviceN) return false;
    if (n == 0 || n > kMaxEquivalenceComponents) return false;

    uint32_t count = 1;
    for (uint32_t i = 0; i < n; ++i) count *= 5;
    float lo[32], hi[32];
    for (uint32_t i = 0; i < n; ++i) {
        if (!a->getComponentRange(uint8_t(i), lo[i], hi[i])) {
            lo[i] = 0.0f;
            hi[i] = 1.0f;
        }
    }
    // One colour at a time, the first component varying fastest; the walk
    // stops at the first sample outside the tolerance.
    float in[kMaxEquivalenceComponents], out[32];
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t k = c;
        for (uint32_t i = 0; i < n; ++i, k /= 5) in[i] = lo[i] + float(k % 5) * (hi[i] - lo[i]) / 5.0f;
        if (!conversionSucceeds([&] { cm->transformColors(1, false, a, b, intent, int32_t(flags), in, out); }))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!(std::fabs(out[i] - in[i]) <= 0.0009765625f)) return false;
    }
    return true;
}

// --- ICC-based ----------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMColorSpaceICCBased::createObject(const CClassParams*, IKPLClassFactory* factory) {
    if (!factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return makeObject<CDOMColorSpaceICCBased>(factory);
}

shared_ptr<IDOMColorSpaceICCBased> IDOMColorSpaceICCBased::create(IKPLClassFactory* factory,
                                                                  const shared_ptr<IDOMICCProfile>& profile,
                                                                  const shared_ptr<IDOMColorSpace>& alternateSpace) {
    if (!factory || !profile) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.profile = profile;
    record.alternateSpace = alternateSpace;
    shared_ptr<IDOMColorSpaceICCBased> space = createInstance<IDOMColorSpaceICCBased>(factory);
    if (!space) csFail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (!space->init(record)) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize ICCBased color space");
    const uint8_t n = space->getNumComponents();
    if (alternateSpace) {
        if (alternateSpace->getNumComponents() != n)
            csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
                   "Alternate color space for ICCBased colour space has a different number of components to the "
                   "ICC profile");
        return space;
    }
    if (n == 1)
        record.alternateSpace = IDOMColorSpaceDeviceGray::create(factory);
    else if (n == 3)
        record.alternateSpace = IDOMColorSpaceDeviceRGB::create(factory);
    else if (n == 4)
        record.alternateSpace = IDOMColorSpaceDeviceCMYK::create(factory);
    else
        return space;
    if (!space->init(record)) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize ICCBased color space");
    return space;
}

bool CDOMColorSpaceICCBased::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    if (!r || !r->profile) return false;
    m_data.alternateSpace = r->alternateSpace;
    m_intent = 1;
    return falseOnError([&] {
        setProfile(r->profile);
        return true;
    });
}

bool CDOMColorSpaceICCBased::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    out.reset();
    if (!factory) return false;
    Data record;
    record.profile = m_data.profile;
    record.alternateSpace = m_data.alternateSpace;
    return factory->createInstance(out, classID(), &record) && out;
}

void CDOMColorSpaceICCBased::setProfile(const shared_ptr<IDOMICCProfile>& profile) {
    if (!profile) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
    m_data.profile = profile;
    shared_ptr<IColorManager> cm = findColorManager(m_factory);
    if (!cm) csFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColorSpace> me = self();
    m_count = cm->getProfileComponentCount(me);
    m_intent = cm->getProfileRenderingIntent(me);
    m_isLab = cm->getProfileColorSpace(me) == kICCSignatureLab;
}

shared_ptr<IDOMICCProfile> CDOMColorSpaceICCBased::getProfile() const {
    if (!m_data.profile) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "ICCBased color space has no profile");
    return m_data.profile;
}

uint8_t CDOMColorSpaceICCBased::getNumComponents() const {
    if (!m_data.profile) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "ICCBased color space has no profile");
    if (m_count == 0) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unknown number of ICC components");
    return m_count;
}

bool CDOMColorSpaceICCBased::getComponentRange(uint8_t component, float& minimum, float& maximum) const {
    if (!m_isLab || component > 2) return false;
    minimum = component == 0 ? 0.0f : -128.0f;
    maximum = component == 0 ? 100.0f : 127.0f;
    return true;
}

KPLSysString CDOMColorSpaceICCBased::getColorantName(uint8_t index) const {
    if (!m_factory)
        csFail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Bad state attempting to get ICC colorant names");
    shared_ptr<IColorManager> cm = IColorManager::create(m_factory);
    CKPLVector<KPLSysString> names = cm->getColorantNames(self());
    if (index >= names.size()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return names[index];
}

bool CDOMColorSpaceICCBased::computeHash(uint64_t& hash) {
    hash = 0;
    uint64_t profileHash = 0, alternateHash = 0;
    if (!m_data.profile || !tryHashOf(m_data.profile.get(), profileHash)) return false;
    if (!tryHashOfOptional(m_data.alternateSpace.get(), alternateHash)) return false;
    hashText("ICCBasedColorSpace", hash);
    hashPod(profileHash, hash);
    hashPod(alternateHash, hash);
    return true;
}

// --- Indexed --------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMColorSpaceIndexed::createObject(const CClassParams*, IKPLClassFactory* factory) {
    if (!factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return makeObject<CDOMColorSpaceIndexed>(factory);
}

shared_ptr<IDOMColorSpaceIndexed> IDOMColorSpaceIndexed::create(IKPLClassFactory* factory,
                                                                const shared_ptr<IDOMColorSpace>& baseSpace,
                                                                const shared_ptr<IDOMFunction>& lookup) {
    if (!factory || !baseSpace || !lookup) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.baseSpace = baseSpace;
    record.lookup = lookup;
    shared_ptr<IDOMColorSpaceIndexed> space = createInstance<IDOMColorSpaceIndexed>(factory);
    if (!space || !space->init(record))
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize Indexed color space");
    return space;
}

shared_ptr<IDOMColorSpaceIndexed> IDOMColorSpaceIndexed::createFromTable(IKPLClassFactory* factory,
                                                                         const shared_ptr<IDOMColorSpace>& baseSpace,
                                                                         const CKPLVector<uint8_t>& table) {
    if (!factory || !baseSpace || table.empty()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t k = baseSpace->getNumComponents();
    if (k == 0)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
               "Unable to determine number of components of Indexed underlying color space");
    if (table.size() % k != 0)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed table is not a multiple of the number components in size");
    const uint32_t entries = table.size() / k;
    IDOMSampledFunction::Data f;
    f.numInputs = 1;
    f.domain = {0.0f, float(entries - 1)};
    f.numOutputs = k;
    f.size = {entries};
    f.bitsPerSample = 8;
    for (uint32_t c = 0; c < k; ++c) {
        float lo = 0.0f, hi = 1.0f;
        if (!baseSpace->getComponentRange(uint8_t(c), lo, hi)) {
            lo = 0.0f;
            hi = 1.0f;
        }
        f.range.push_back(lo);
        f.range.push_back(hi);
    }
    f.decode = f.range;
    f.samples = table;
    shared_ptr<IDOMSampledFunction> lookup = createInstance<IDOMSampledFunction>(factory);
    if (!lookup || !lookup->init(f)) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return create(factory, baseSpace, lookup);
}

bool CDOMColorSpaceIndexed::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    if (!r || !r->baseSpace || !r->lookup) return false;
    m_data = *r;
    return falseOnError([&] {
        if (m_data.lookup->getNumOutputs() != m_data.baseSpace->getNumComponents()) return false;
        if (m_data.lookup->getNumInputs() != 1) return false;
        float lo = 0, hi = 0;
        m_data.lookup->getDomain(0, lo, hi);
        const double top = std::ceil(double(hi));
        m_hival = top >= 2147483647.0 ? INT32_MAX : (top <= -2147483648.0 ? INT32_MIN : int32_t(top));
        return true;
    });
}

bool CDOMColorSpaceIndexed::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    out.reset();
    return factory && factory->createInstance(out, classID(), &m_data) && out;
}

bool CDOMColorSpaceIndexed::getComponentRange(uint8_t, float& minimum, float& maximum) const {
    if (!m_data.baseSpace || !m_data.lookup)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
               "Indexed color space is missing an underlying space or mapping function");
    minimum = 0.0f;
    maximum = float(m_hival);
    return true;
}

int32_t CDOMColorSpaceIndexed::getRenderingIntent() const {
    if (!m_data.baseSpace) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color space has no underlying space");
    return m_data.baseSpace->getRenderingIntent();
}

KPLSysString CDOMColorSpaceIndexed::getColorantName(uint8_t) const {
    csFail(KPL_ERR_NO_COLOR_NAME, __LINE__, "No colorant name for Indexed color space");
}

shared_ptr<IDOMColorSpace> CDOMColorSpaceIndexed::getBaseSpace() const {
    if (!m_data.baseSpace)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color space has no underlying color space");
    return m_data.baseSpace;
}

shared_ptr<IDOMFunction> CDOMColorSpaceIndexed::getLookupFunction() const {
    if (!m_data.lookup) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Indexed color space has no mapping function");
    return m_data.lookup;
}

bool CDOMColorSpaceIndexed::computeHash(uint64_t& hash) {
    hash = 0;
    uint64_t base = 0, lookup = 0;
    if (!m_data.baseSpace || !m_data.lookup) return false;
    if (!tryHashOf(m_data.baseSpace.get(), base) || !tryHashOf(m_data.lookup.get(), lookup)) return false;
    hashText("IndexedColorSpace", hash);
    hashPod(base, hash);
    hashPod(lookup, hash);
    return true;
}

// --- Lab ------------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMColorSpaceLAB::createObject(const CClassParams*, IKPLClassFactory* factory) {
    if (!factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return makeObject<CDOMColorSpaceLAB>(factory);
}

shared_ptr<IDOMColorSpaceLAB> IDOMColorSpaceLAB::create(IKPLClassFactory* factory, float whiteX, float whiteY,
                                                        float whiteZ, float blackX, float blackY, float blackZ,
                                                        float aMin, float aMax, float bMin, float bMax) {
    if (!factory) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.aMin = aMin;
    record.aMax = aMax;
    record.bMin = bMin;
    record.bMax = bMax;
    record.whitePoint[0] = whiteX;
    record.whitePoint[1] = whiteY;
    record.whitePoint[2] = whiteZ;
    record.blackPoint[0] = blackX;
    record.blackPoint[1] = blackY;
    record.blackPoint[2] = blackZ;
    shared_ptr<IDOMColorSpaceLAB> space = createInstance<IDOMColorSpaceLAB>(factory);
    if (!space || !space->init(record)) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize LAB color space");
    return space;
}

bool CDOMColorSpaceLAB::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    // Ordered tests, so a NaN bound is refused too.
    if (!r || !(r->aMin <= r->aMax) || !(r->bMin <= r->bMax)) return false;
    m_data = *r;
    return true;
}

bool CDOMColorSpaceLAB::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    out.reset();
    return factory && factory->createInstance(out, classID(), &m_data) && out;
}

bool CDOMColorSpaceLAB::hasDefaultRanges() const {
    return m_data.aMin == 0.0f && m_data.aMax == 100.0f && m_data.bMin == 0.0f && m_data.bMax == 100.0f;
}

bool CDOMColorSpaceLAB::getComponentRange(uint8_t component, float& minimum, float& maximum) const {
    switch (component) {
        case 0: minimum = 0.0f; maximum = 100.0f; return true;
        case 1: minimum = m_data.aMin; maximum = m_data.aMax; return true;
        case 2: minimum = m_data.bMin; maximum = m_data.bMax; return true;
        default: return false;
    }
}

KPLSysString CDOMColorSpaceLAB::getColorantName(uint8_t) const {
    csFail(KPL_ERR_NO_COLOR_NAME, __LINE__, "No colorant name for LAB color space");
}

void CDOMColorSpaceLAB::getRange(float& aMin, float& aMax, float& bMin, float& bMax) const {
    aMin = m_data.aMin;
    aMax = m_data.aMax;
    bMin = m_data.bMin;
    bMax = m_data.bMax;
}

void CDOMColorSpaceLAB::getWhitePoint(float& x, float& y, float& z) const {
    x = m_data.whitePoint[0];
    y = m_data.whitePoint[1];
    z = m_data.whitePoint[2];
}

void CDOMColorSpaceLAB::getBlackPoint(float& x, float& y, float& z) const {
    x = m_data.blackPoint[0];
    y = m_data.blackPoint[1];
    z = m_data.blackPoint[2];
}

bool CDOMColorSpaceLAB::computeHash(uint64_t& hash) {
    hash = 0;
    hashText("LABColorSpace", hash);
    const float values[10] = {m_data.aMin,          m_data.aMax,          m_data.bMin,          m_data.bMax,
                              m_data.whitePoint[0], m_data.whitePoint[1], m_data.whitePoint[2], m_data.blackPoint[0],
                              m_data.blackPoint[1], m_data.blackPoint[2]};
    for (float v : values) hashPod(v, hash);
    return true;
}

// --- Function equivalence ----------------------------------------------------------------

bool functionsAreEquivalent(IDOMFunction* f, IDOMFunction* g) {
    if (!f || !g) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = f->getNumInputs(), n = f->getNumOutputs();
    if (m != g->getNumInputs() || n != g->getNumOutputs()) return false;
    for (uint32_t i = 0; i < m; ++i) {
        float a0, a1, b0, b1;
        f->getDomain(i, a0, a1);
        g->getDomain(i, b0, b1);
        if (a0 != b0 || a1 != b1) return false;
    }
    for (uint32_t j = 0; j < n; ++j) {
        float a0, a1, b0, b1;
        if (!f->getRange(j, a0, a1) || !g->getRange(j, b0, b1)) return false;
        if (a0 != b0 || a1 != b1) return false;
    }
    if (m != 1 || n > 6) return false;
    float lo, hi;
    f->getDomain(0, lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    // Whole numbers of the domain; a lookup domain beyond 2^16 entries is not
    // an index range and is not sampled.
    const double first = std::trunc(double(lo)), last = std::trunc(double(hi));
    if (last - first > 65536.0) return false;
    for (double k = first; k <= last; k += 1.0) {
        const float x = float(k);
        float u[6], v[6];
        f->evaluate(&x, u);
        g->evaluate(&x, v);
        for (uint32_t j = 0; j < n; ++j)
            if (!(u[j] == v[j])) return false;
    }
    return true;
}

// --- Registration ------------------------------------------------------------------------------

void registerColorSpaceClasses(IKPLClassFactory* factory) {
    struct Entry {
        const CClassID& id;
        KPLCreatorFn creator;
        bool shared;
    };
    const Entry entries[] = {
        {DOMClassID::CDOMColorSpaceDeviceRGB, &CDOMColorSpaceDeviceRGB::createObject, true},
        {DOMClassID::CDOMColorSpaceDeviceGray, &CDOMColorSpaceDeviceGray::createObject, true},
        {DOMClassID::CDOMColorSpaceDeviceCMYK, &CDOMColorSpaceDeviceCMYK::createObject, true},
        {DOMClassID::CDOMColorSpaceDeviceCMY, &CDOMColorSpaceDeviceCMY::createObject, true},
        {DOMClassID::CDOMColorSpacesRGB, &CDOMColorSpacesRGB::createObject, true},
        {DOMClassID::CDOMColorSpacesGray, &CDOMColorSpacesGray::createObject, true},
        {DOMClassID::CDOMColorSpacescRGB, &CDOMColorSpacescRGB::createObject, true},
        {CDOMColorSpaceICCBased::classID(), &CDOMColorSpaceICCBased::createObject, false},
        {CDOMColorSpaceIndexed::classID(), &CDOMColorSpaceIndexed::createObject, false},
        {CDOMColorSpaceLAB::classID(), &CDOMColorSpaceLAB::createObject, false},
        {CDOMColorSpaceDeviceN::classID(), &CDOMColorSpaceDeviceN::createObject, false},
        {CDOMDeviceNColorant::classID(), &CDOMDeviceNColorant::createObject, false},
    };
    for (const Entry& e : entries) {
        factory->registerClass(e.id, e.creator);
        if (e.shared) factory->registerSharedClass(e.id);
    }
}

template class CDOMColorSpaceCommon<IDOMColorSpaceICCBased>;
template class CDOMColorSpaceCommon<IDOMColorSpaceIndexed>;
template class CDOMColorSpaceCommon<IDOMColorSpaceLAB>;
template class CDOMColorSpaceCommon<IDOMColorSpaceDeviceN>;

}  // namespace KPL
