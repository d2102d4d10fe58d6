#include "domdvdevice.h"

#include <cstring>

#include "colour.h"
#include "kplerror.h"
#include "kplhash.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvdevice";
const char* const kColourPlace = "tuln\\domdv\\domdvcolour";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

bool isSystemName(VmContext* ctx, VmValue v, int index) {
    return vmIsName(vmLiteral(v)) && vmLiteral(v) == nameSystem(ctx, index);
}

// A structural key of an interpreter colour-space array: equal contents give
// equal keys. Dictionaries, streams and procedures count by identity, which
// keeps two uses of one resource together. The walk is bounded.
void hashValue(VmValue v, int depth, uint64_t* state) {
    const VmValue l = vmLiteral(v);
    uint32_t tag = 0;
    if (vmIsInt(l)) {
        tag = 1;
        hashValue64(tag, state);
        hashValue64(vmIntOf(l), state);
    } else if (vmIsType(l, VT_REAL)) {
        tag = 2;
        hashValue64(tag, state);
        hashValue64(vmRealOf(l)->i, state);
    } else if (vmIsName(l) || vmIsSpecial(l)) {
        tag = 3;
        hashValue64(tag, state);
        hashValue64(l, state);
    } else if (vmIsType(l, VT_STRING)) {
        tag = 4;
        const VmString* s = vmStr(l);
        hashValue64(tag, state);
        hashValue64(s->h.length, state);
        if (s->h.length > 0) hashData64(s->chars, uint32_t(s->h.length), state);
    } else if (vmIsType(l, VT_ARRAY) && depth < 8 && !(vmObj(l)->attrs & A_EXEC)) {
        tag = 5;
        const int32_t n = vmObj(l)->length;
        hashValue64(tag, state);
        hashValue64(n, state);
        for (int32_t i = 0; i < n; ++i) hashValue(objArrayGet(vmArr(l), i), depth + 1, state);
    } else {
        tag = 6;
        hashValue64(tag, state);
        hashValue64(l, state);
    }
}

}  // namespace

void domdvFail(int code, const char* place, int line) { throwKPLError(code, place, line); }

void domdvFailWith(int code, const char* place, int line, const char* message) {
    throwKPLErrorWithMessage(code, place, line, message);
}

shared_ptr<IDOMColorSpace> (*CDomDevice::convertColourSpaceArray)(CDomDevice*, VmValue) = nullptr;
float (*CDomDevice::pdfVersionOf)(VmContext*) = nullptr;
bool (*CDomDevice::patternFacts)(VmValue, int32_t*, int32_t*, int32_t*) = nullptr;

CDomDevice::CDomDevice() = default;
CDomDevice::~CDomDevice() = default;

shared_ptr<CDomDevice> CDomDevice::create(VmContext* ctx) {
    shared_ptr<CDomDevice> d = makeObject<CDomDevice>();
    d->init(ctx);
    return d;
}

void CDomDevice::init(VmContext* ctx) {
    if (!ctx) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    OrvoPrivate* job = orvoPrivateOf(ctx);
    OrvoDomPage* exchange = orvoDomPageOf(ctx);
    if (!job || !exchange) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* root = dynamic_cast<ITulnOrvo*>(job->classFactory);
    if (!root) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The page record names its source; a job without one is not a DOM job.
    if (exchange->sourceID == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_root = shared_ptr<ITulnOrvo>(root);
    m_ctx = ctx;
    m_deviceRGB = IDOMColorSpaceDeviceRGB::create(root);
    m_deviceGray = IDOMColorSpaceDeviceGray::create(root);
    m_deviceCMYK = IDOMColorSpaceDeviceCMYK::create(root);
}

VmContext* CDomDevice::getContext() const {
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_ctx;
}

const shared_ptr<ITulnOrvo>& CDomDevice::getRootObject() const {
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

IKPLClassFactory* CDomDevice::getFactory() const { return getRootObject().get(); }

// --- Compositing ---------------------------------------------------------------------------

int32_t CDomDevice::mapBlendMode(int32_t code) {
    static const int32_t kModes[16] = {1, 2, 3, 11, 9, 10, 7, 8, 12, 6, 4, 5, 16, 13, 14, 15};
    if (code >= 0 && code < 16) return kModes[code];
    if (code == 18) return 1;
    fail(KPL_ERR_UNDEFINED, __LINE__);
}

void CDomDevice::setCompositing(const DomDvTransparencyRecord* record) {
    if (!record || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int32_t mode = mapBlendMode(record->blendMode);
    shared_ptr<IDOMBrush> mask;
    if (record->softMask != 0) {
        if (m_pendingSoftMask) {
            if (m_pendingSoftMaskSignature == 0)
                domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid soft mask signature");
            m_softMasks[m_pendingSoftMaskSignature] = m_pendingSoftMask;
            mask = std::move(m_pendingSoftMask);
            m_pendingSoftMaskSignature = 0;
        } else {
            auto it = m_softMasks.find(record->softMask);
            if (it == m_softMasks.end()) fail(KPL_ERR_UNDEFINED, __LINE__);
            mask = it->second;
        }
    }
    m_fillOpacity = record->fillOpacity;
    m_strokeOpacity = record->strokeOpacity;
    m_textKnockout = record->textKnockout != 0;
    m_alphaIsShape = record->alphaIsShape != 0;
    m_blendMode = mode;
    m_softMask = std::move(mask);
}

void CDomDevice::resetCompositing() {
    m_alphaIsShape = false;
    m_textKnockout = true;
    m_blendMode = 1;
    m_fillOpacity = 1.0f;
    m_strokeOpacity = 1.0f;
    m_softMask.reset();
}

bool CDomDevice::hasCompositing() const {
    return m_blendMode != 1 || m_fillOpacity != 1.0f || m_strokeOpacity != 1.0f || m_softMask;
}

void CDomDevice::setPendingSoftMask(const shared_ptr<IDOMBrush>& mask, int32_t signature) {
    if (!mask || signature == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_pendingSoftMask = mask;
    m_pendingSoftMaskSignature = signature;
}

void CDomDevice::setBlackPointCompensation(VmValue name) {
    VmContext* ctx = getContext();
    if (isSystemName(ctx, name, SN_Default)) {
        m_blackPointCompensation = 0;
    } else if (isSystemName(ctx, name, SN_ON)) {
        m_blackPointCompensation = 1;
    } else if (isSystemName(ctx, name, SN_OFF)) {
        m_blackPointCompensation = 2;
    } else {
        reportWarningMessage("TulnOrvo::CDomDevice::setBlackPointCompensation",
                             "Ignoring unsupported or bad rendering intent");
    }
}

float CDomDevice::getPdfVersion() const {
    VmContext* ctx = getContext();
    return pdfVersionOf ? pdfVersionOf(ctx) : 0.0f;
}

// --- Colour --------------------------------------------------------------------------------

shared_ptr<IDOMColorSpace> CDomDevice::getDeviceColourSpace(VmValue value) const {
    if (!value) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    VmContext* ctx = getContext();
    if (isSystemName(ctx, value, SN_DeviceGray)) return m_deviceGray;
    if (isSystemName(ctx, value, SN_DeviceRGB)) return m_deviceRGB;
    if (isSystemName(ctx, value, SN_DeviceCMYK)) return m_deviceCMYK;
    return {};
}

shared_ptr<IDOMColorSpace> CDomDevice::getColourSpace(VmValue value) {
    if (!value || !m_ctx) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    if (shared_ptr<IDOMColorSpace> s = getDeviceColourSpace(value)) return s;
    const VmValue array = vmLiteral(value);
    if (!vmIsType(array, VT_ARRAY)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    uint64_t h[2] = {0, 0};
    hashValue(array, 0, &h[0]);
    h[1] = h[0];
    hashValue64(uint32_t(0x43535043), &h[1]);  // a second, independent half of the key
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), h, 16);
    if (auto it = m_colourSpaces.find(key); it != m_colourSpaces.end()) return it->second;
    const int32_t n = vmObj(array)->length;
    if (n == 0) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    const VmValue family = vmLiteral(objArrayGet(vmArr(array), 0));
    if (!vmIsName(family)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    shared_ptr<IDOMColorSpace> space;
    if (isSystemName(m_ctx, family, SN_Pattern)) {
        if (n >= 2) space = getColourSpace(objArrayGet(vmArr(array), 1));
    } else if (shared_ptr<IDOMColorSpace> d = getDeviceColourSpace(family)) {
        space = d;
    } else if (convertColourSpaceArray) {
        space = convertColourSpaceArray(this, array);
    }
    if (!space)
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__,
                      "Unable to create color space from PDF color space");
    m_colourSpaces[key] = space;
    return space;
}

shared_ptr<IDOMColorSpace> CDomDevice::getColourSpaceOfColour(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    // Re-basing on a registered profile comes with the ICC profile registration.
    return getColourSpace(record->space);
}

void CDomDevice::getColourComponents(const shared_ptr<IDOMColorSpace>& space, const ColourRecord* record,
                                     CKPLVector<float>& out) const {
    if (!space || !record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    const uint32_t n = space->getNumComponents();
    out.clear();
    auto take = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) out.push_back(record->components[i]);
    };
    switch (space->getColorSpaceType()) {
    case eDOMColorSpaceDeviceRGB: take(3); break;
    case eDOMColorSpaceDeviceGray: take(1); break;
    case eDOMColorSpaceDeviceCMYK: take(4); break;
    case eDOMColorSpaceICCBased:
        if (n > 4) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        take(n);
        break;
    case eDOMColorSpaceIndexed:
        if (n > 1) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        out.push_back(float(record->index));
        break;
    case eDOMColorSpaceDeviceN:
        if (record->family & FAM_SEPARATION) {
            if (n > 1) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
            out.push_back(record->tint);
        } else if (record->family & FAM_DEVICEN) {
            if (!record->tints || record->colorantCount < n) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
            for (uint32_t i = 0; i < n; ++i) out.push_back(record->tints[i]);
        } else {
            domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        }
        break;
    case eDOMColorSpaceLab:
        if (n != 3) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        take(3);
        break;
    case eDOMColorSpacesRGB:
    case eDOMColorSpacesGray:
    case eDOMColorSpacescRGB: domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    default: domdvFail(KPL_ERR_PANIC, kColourPlace, __LINE__);
    }
}

uint64_t CDomDevice::colourKey(const shared_ptr<IDOMColorSpace>& space, const CKPLVector<float>& components) {
    uint64_t key = 0;
    if (!space || !space->computeHash(key))
        domdvFailWith(KPL_ERR_GENERAL, kColourPlace, __LINE__, "Could not hash incoming colour space");
    if (!components.empty()) hashData64(components.data(), uint32_t(components.size() * sizeof(float)), &key);
    return key;
}

shared_ptr<IDOMSolidColorBrush> CDomDevice::findSolidBrush(uint64_t key) {
    shared_ptr<IDOMSolidColorBrush> b;
    m_solidBrushes.find(key, b);
    return b;
}

void CDomDevice::addSolidBrush(uint64_t key, const shared_ptr<IDOMSolidColorBrush>& brush) {
    m_solidBrushes.add(key, brush, 1);
}

uint64_t CDomDevice::hashColour(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    uint8_t patternFlag = 0;
    uint64_t hash = 0;
    int32_t id = 0, patternType = 0, paintType = 0;
    const bool hasPattern = (record->family & FAM_PATTERN) && vmIsHeap(record->pattern) && patternFacts &&
                            patternFacts(record->pattern, &id, &patternType, &paintType);
    if (hasPattern && (patternType != 1 || paintType == 1)) {
        patternFlag = 1;
        hashValue64(id, &hash);
    } else {
        if (!m_root) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        shared_ptr<IDOMColorSpace> space = getColourSpaceOfColour(record);
        CKPLVector<float> components;
        getColourComponents(space, record, components);
        shared_ptr<IDOMColor> colour = IDOMColor::createFromVector(m_root.get(), space, 1.0f, components);
        if (!colour || !colour->computeHash(hash)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    }
    hashValue64(patternFlag, &hash);
    return hash;
}

}  // namespace TulnOrvo
