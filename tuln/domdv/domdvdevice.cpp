/*
 * Turns interpreter state and colour values into DOM objects and keeps them for reuse within one
 * job. A device is bound to an interpreter context before use, and the accessors for the context
 * and root object raise an error until then. Transparency records update a set of compositing
 * values, with a finished soft mask parked until the next record that names one. Colours flow from
 * a record to a colour space, then to its components and a hash; spaces are looked up by a digest
 * of the array that describes them, and nested spaces come back through the same lookup. Failures
 * are raised as errors carrying a place name and line.
 */
#include "domdvdevice.h"

#include <cstring>

#include "colour.h"
#include "kplerror.h"
#include "domclassids.h"
#include "domfunction.h"
#include "kplhash.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "pdfobjectaccessor.h"
#include "renderertransform.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmpdfscan.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvdevice";
// Colour errors are raised under this place name, so the colour methods call domdvFail directly
// instead of the fail helper, which reports kPlace.
const char* const kColourPlace = "tuln\\domdv\\domdvcolour";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Both sides are compared after vmLiteral, so an executable name matches the system name just as
// the literal one does.
bool isSystemName(VmContext* ctx, VmValue v, int index) {
    return vmIsName(vmLiteral(v)) && vmLiteral(v) == nameSystem(ctx, index);
}

// A structural key of an interpreter colour-space array: equal contents give
// equal keys, whatever objects hold them (a freed dictionary's address may
// come back). Dictionaries count by their entries in any order; other heap
// objects (streams, PDF objects, which live as long as the job) by identity.
// The walk is bounded in depth.
void hashValue(VmValue v, int depth, uint64_t* state) {
    const VmValue l = vmLiteral(v);
    // A tag goes in ahead of each value so that kinds cannot be mistaken for each other: the
    // integer 5 feeds 1 then 5, while an array of five elements feeds 5, 5 and then its elements.
    auto tag = [&](uint32_t t) { hashValue64(t, state); };
    // Anything nested more than eight levels down adds the same mark, whatever it holds. This also
    // ends the walk of an array that contains itself.
    if (depth > 8) {
        tag(0);
    } else if (vmIsInt(l)) {
        tag(1);
        hashValue64(vmIntOf(l), state);
    } else if (vmIsType(l, VT_REAL)) {
        tag(2);
        hashValue64(vmRealOf(l)->i, state);
    } else if (vmIsName(l) || vmIsSpecial(l)) {
        // The executable bit is read from v, since l has already lost it. An executable name
        // therefore gets tag 8 and its literal twin tag 3.
        tag(vmIsTagged(v) && (v & VM_EXECBIT) ? 8 : 3);
        hashValue64(l, state);
    } else if (vmIsType(l, VT_STRING)) {
        const VmString* s = vmStr(l);
        tag(4);
        // The length goes in before the characters, so the neighbouring strings (ab)(c) and
        // (a)(bc) hash differently although their characters run together alike.
        hashValue64(s->h.length, state);
        if (s->h.length > 0) hashData64(s->chars, uint32_t(s->h.length), state);
    } else if (vmIsType(l, VT_ARRAY)) {
        const int32_t n = vmObj(l)->length;
        tag(vmObj(l)->attrs & A_EXEC ? 7 : 5);
        hashValue64(n, state);
        // Elements are passed on unconverted, so the recursive call can still see whether a name
        // among them is executable.
        for (int32_t i = 0; i < n; ++i) hashValue(objArrayGet(vmArr(l), i), depth + 1, state);
    } else if (vmIsType(l, VT_DICT)) {
        const VmDictStorage* st = vmDictOf(l)->storage;
        // Each entry is hashed from zero on its own and the results are added. Addition ignores
        // order, so two dictionaries with the same entries in different slots give the same sum.
        uint64_t sum = 0;
        for (uint32_t i = 0; st && i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            // Slots without a key are skipped, so the capacity of the storage does not influence
            // the hash. A dictionary without storage sums to 0, like an empty one.
            if (k == VM_EMPTY || k == VM_NULL) continue;
            uint64_t e = 0;
            hashValue(k, depth + 1, &e);
            hashValue(st->values[i], depth + 1, &e);
            sum += e;
        }
        tag(6);
        hashValue64(sum, state);
    } else if (vmIsType(l, VT_PDFREF)) {
        // Objects of the file by number, whichever value refers to them.
        const VmPdfRef* r = reinterpret_cast<const VmPdfRef*>(vmObj(l));
        tag(10);
        hashValue64(uint32_t(r->objNum), state);
        hashValue64(uint32_t(r->gen), state);
    } else if (vmIsType(l, VT_PDFSTREAM) && reinterpret_cast<const VmPdfStream*>(vmObj(l))->objNum > 0) {
        const VmPdfStream* r = reinterpret_cast<const VmPdfStream*>(vmObj(l));
        tag(11);
        hashValue64(uint32_t(r->objNum), state);
        hashValue64(uint32_t(r->gen), state);
    } else {
        tag(9);
        hashValue64(l, state);
    }
}

}  // namespace

void domdvFail(int code, const char* place, int line) { throwKPLError(code, place, line); }

void domdvFailWith(int code, const char* place, int line, const char* message) {
    throwKPLErrorWithMessage(code, place, line, message);
}

// The hooks are static, so one setting serves the devices of all jobs. Two start with a converter
// in place; the others start null, and getColourSpace and getPdfVersion test theirs before
// calling.
shared_ptr<IDOMColorSpace> (*CDomDevice::convertColourSpaceArray)(CDomDevice*, VmValue) = nullptr;
float (*CDomDevice::pdfVersionOf)(VmContext*) = nullptr;
shared_ptr<IDOMFunction> domdvFunctionOfValue(CDomDevice* device, VmValue function);
bool domdvPatternFacts(VmValue pattern, int32_t* id, int32_t* patternType, int32_t* paintType);
bool (*CDomDevice::patternFacts)(VmValue, int32_t*, int32_t*, int32_t*) = domdvPatternFacts;
shared_ptr<IDOMFunction> (*CDomDevice::functionFromObject)(CDomDevice*, VmValue) = domdvFunctionOfValue;
void (*CDomDevice::defaultColourSpaces)(VmContext*, VmValue (&)[3]) = nullptr;

CDomDevice::CDomDevice() = default;
CDomDevice::~CDomDevice() = default;

// The constructor leaves the device unbound. If init raises an error the caller gets no device, so
// a half-bound one never leaves here.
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
    // The job holds its factory under a more general type. It must really be the root object,
    // because the device spaces, the renderer transform and the form cache are all made or
    // registered with it.
    auto* root = dynamic_cast<ITulnOrvo*>(job->classFactory);
    if (!root) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The page record names its source; a job without one is not a DOM job.
    if (exchange->sourceID == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_root = shared_ptr<ITulnOrvo>(root);
    m_ctx = ctx;
    m_objectStore = exchange->sourceID;
    m_deviceRGB = IDOMColorSpaceDeviceRGB::create(root);
    m_deviceGray = IDOMColorSpaceDeviceGray::create(root);
    m_deviceCMYK = IDOMColorSpaceDeviceCMYK::create(root);
    // Asked, as the GPU renderer asks its own, whether content needs the CPU;
    // the job's abort object stops its long walks.
    m_rendererTransform = IRendererTransform::create(m_root, shared_ptr<IAbort>(job->abortQuery));
    if (!m_rendererTransform) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_rendererTransform->setRenderTransparency(true);
    // Registration with the root comes last, after every check in this method, so a binding that
    // fails earlier leaves no cache registered.
    m_formCache.attach(root);
}

bool CDomDevice::rendererNeedsContent(const shared_ptr<IDOMNode>& content) {
    if (!content) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_rendererTransform) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_rendererTransform->needsRendering(content);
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

IKPLClassFactory* CDomDevice::getFontFactory() const { return m_fontProvider ? m_fontProvider.get() : getFactory(); }

// --- Compositing ---------------------------------------------------------------------------

int32_t CDomDevice::mapBlendMode(int32_t code) {
    // Indexed by the interpreter's code: 0 gives 1, the mode hasCompositing treats as the default,
    // and 3 gives 11. Code 18 lies outside the table and also gives 1; 16, 17, negative and higher
    // codes raise the error.
    static const int32_t kModes[16] = {1, 2, 3, 11, 9, 10, 7, 8, 12, 6, 4, 5, 16, 13, 14, 15};
    if (code >= 0 && code < 16) return kModes[code];
    if (code == 18) return 1;
    fail(KPL_ERR_UNDEFINED, __LINE__);
}

// The mode and the mask are worked out before any compositing member is assigned, so a record with
// an unknown blend mode or soft mask leaves the current values as they were.
void CDomDevice::setCompositing(const DomDvTransparencyRecord* record) {
    if (!record || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int32_t mode = mapBlendMode(record->blendMode);
    shared_ptr<IDOMBrush> mask;
    if (record->softMask != 0) {
        // A waiting mask is taken by the first record that has a soft mask at all, and is filed
        // under the signature it was announced with. Later records with that number find it in the
        // map. A record with softMask 0 clears the current mask but leaves a waiting one waiting.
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

// Goes back to the defaults written in CCompositing. The named and pending soft masks are kept, so
// later records can still refer to them.
void CDomDevice::resetCompositing() { restoreCompositing(CCompositing{}); }

CDomDevice::CCompositing CDomDevice::getCompositing() const {
    // The values stand in the order CCompositing declares its members. Two neighbouring flags or
    // opacities swapped here would still compile.
    return {m_alphaIsShape, m_textKnockout, m_blendMode, m_fillOpacity, m_strokeOpacity, m_softMask};
}

void CDomDevice::restoreCompositing(const CCompositing& kept) {
    m_alphaIsShape = kept.alphaIsShape;
    m_textKnockout = kept.textKnockout;
    m_blendMode = kept.blendMode;
    m_fillOpacity = kept.fillOpacity;
    m_strokeOpacity = kept.strokeOpacity;
    m_softMask = kept.softMask;
}

// Looks at blend mode, opacities and soft mask. A state that differs from the defaults only in
// alpha-is-shape or text knockout gives false.
bool CDomDevice::hasCompositing() const {
    return m_blendMode != 1 || m_fillOpacity != 1.0f || m_strokeOpacity != 1.0f || m_softMask;
}

// Signature 0 is refused because a transparency record uses 0 for no mask. A second call before
// the next such record replaces the first mask, which is then never filed.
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
        // An unknown name only warns, and the setting made before stays in force.
        reportWarningMessage("TulnOrvo::CDomDevice::setBlackPointCompensation",
                             "Ignoring unsupported or bad rendering intent");
    }
}

PdfFile* CDomDevice::getPdfFile() const {
    VmContext* ctx = getContext();
    // Asked each time: the reader may close one file and open another while the device lives.
    PdfContentState* cs = pdfCurrentState(ctx);
    PdfFile* pf = cs && cs->file ? pdfStateFile(cs) : nullptr;
    if (!pf) fail(KPL_ERR_UNDEFINED, __LINE__);
    return pf;
}

float CDomDevice::getPdfVersion() const {
    VmContext* ctx = getContext();
    // The hook is asked first, so with one set a version can be had even when no PDF file is open.
    if (pdfVersionOf) return pdfVersionOf(ctx);
    return getPdfFile()->version;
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

// Device names are answered at once. Anything else must be an array, which is looked up by digest
// and, if new, converted according to its family name. Nested spaces call back into this method,
// so they are shared through the same map.
shared_ptr<IDOMColorSpace> CDomDevice::getColourSpace(VmValue value) {
    if (!value || !m_ctx) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    if (shared_ptr<IDOMColorSpace> s = getDeviceColourSpace(value)) return s;
    const VmValue array = vmLiteral(value);
    if (!vmIsType(array, VT_ARRAY)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    // The key is the MD5 digest of the array's contents. The digest feeds a
    // PDF stream (an ICC profile) as nothing of its own, so the identities of
    // the file's objects follow, or two profiles would share one space.
    DistMd5* md5 = distMd5New(m_ctx);
    if (!md5) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    distMd5AddObject(m_ctx, md5, array);
    uint64_t identities = 0;
    hashValue(array, 0, &identities);
    // The identities join the digest before it is finished, so the key covers both the contents
    // and the file objects behind them.
    distMd5Update(md5, &identities, sizeof identities);
    std::array<uint8_t, 16> key;
    distMd5FinishDigest(md5, key.data());
    memFree(m_ctx, md5);
    if (auto it = m_colourSpaces.find(key); it != m_colourSpaces.end()) return it->second;
    const int32_t n = vmObj(array)->length;
    if (n == 0) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    // Spaces nest (Pattern, Indexed, ICCBased alternates); an array that holds
    // itself must end too.
    if (m_spaceDepth >= kMaxSpaceNesting) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    // The destructor lowers the count on every way out, including an error raised by a nested
    // space. Without it, failed conversions would use up the nesting allowance for good.
    struct Depth {
        int& d;
        explicit Depth(int& v) : d(v) { ++d; }
        ~Depth() { --d; }
    } depth(m_spaceDepth);
    const VmValue family = vmLiteral(objArrayGet(vmArr(array), 0));
    if (!vmIsName(family)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    shared_ptr<IDOMColorSpace> space;
    // An integer in second place marks a profile registered by index; a profile from a PDF file
    // stands there as a stream or a reference.
    const bool registeredICC = n == 3 && vmIsInt(objArrayGet(vmArr(array), 1));
    // This test must come before the Lab and ICCBased branches further down. It takes the Lab
    // arrays whose second entry is not a direct dictionary, and leaves [/Lab dictionary] to
    // createLabSpace.
    if (isSystemName(m_ctx, family, SN_CalGray) || isSystemName(m_ctx, family, SN_CalRGB) ||
        isSystemName(m_ctx, family, SN_CIEBasedA) || isSystemName(m_ctx, family, SN_CIEBasedABC) ||
        (isSystemName(m_ctx, family, SN_ICCBased) && !registeredICC) ||
        (isSystemName(m_ctx, family, SN_Lab) && n >= 2 && !vmIsType(vmLiteral(objArrayGet(vmArr(array), 1)), VT_DICT))) {
        // As a PDF file writes them (profiles as streams, dictionaries by reference).
        space = convertPdfColourSpace(array);
    } else if (isSystemName(m_ctx, family, SN_Pattern)) {
        // A Pattern space is answered by its underlying space, the one an uncoloured pattern is
        // painted in. [/Pattern] alone leaves none and ends in the error below.
        if (n >= 2) space = getColourSpace(objArrayGet(vmArr(array), 1));
    } else if (shared_ptr<IDOMColorSpace> d = getDeviceColourSpace(family)) {
        space = d;
    } else if (isSystemName(m_ctx, family, SN_Indexed)) {
        space = createIndexedSpace(array);
    } else if (isSystemName(m_ctx, family, SN_Lab)) {
        space = createLabSpace(array);
    } else if (isSystemName(m_ctx, family, SN_Separation)) {
        space = createSeparationSpace(array);
    } else if (isSystemName(m_ctx, family, SN_DeviceN)) {
        space = createDeviceNSpace(array);
    } else if (isSystemName(m_ctx, family, SN_ICCBased) && n == 3 && vmIsInt(objArrayGet(vmArr(array), 1))) {
        // [/ICCBased N alternate]: a profile the interpreter registered.
        space = applyRegisteredProfile(getColourSpace(objArrayGet(vmArr(array), 2)),
                                       vmIntOf(objArrayGet(vmArr(array), 1)));
    } else if (convertColourSpaceArray) {
        space = convertColourSpaceArray(this, array);
    }
    if (!space)
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__,
                      "Unable to create color space from PDF color space");
    // Only finished spaces are stored, so an array that failed is converted again the next time it
    // is met.
    m_colourSpaces[key] = space;
    return space;
}

namespace {

// Reads exactly `count` numbers of an array into out; false for anything else.
bool readNumbers(VmValue v, float* out, int32_t count) {
    const VmValue a = vmLiteral(v);
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length != count) return false;
    for (int32_t i = 0; i < count; ++i)
        if (!objGetFloat(objArrayGet(vmArr(a), i), &out[i])) return false;
    return true;
}

}  // namespace

// The colour table becomes a sampled function with one input, the index, and one output for each
// component of the base space.
shared_ptr<IDOMColorSpace> CDomDevice::createIndexedSpace(VmValue array) {
    if (!vmIsType(array, VT_ARRAY) || vmObj(array)->length != 4) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    if (!m_root || !m_ctx) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    shared_ptr<IDOMColorSpace> base = getColourSpace(objArrayGet(vmArr(array), 1));
    const uint32_t n = base->getNumComponents();
    if (n == 0) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    const VmValue hival = objArrayGet(vmArr(array), 2);
    // The interpreter validated the space; hival stays within what a table can index.
    if (!vmIsInt(hival) || vmIntOf(hival) < 0 || vmIntOf(hival) > 4095)
        domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    const VmValue table = vmLiteral(objArrayGet(vmArr(array), 3));
    // A table given as a stream is read with the PDF reader.
    if (!vmIsType(table, VT_STRING))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__, "Invalid Indexed Table type");
    // With hival limited to 4095 this is at most 4096. For hival 1 over an RGB base there are 2
    // entries and the string must hold at least 6 bytes; bytes beyond those are ignored.
    const uint32_t entries = uint32_t(vmIntOf(hival)) + 1;
    const VmString* str = vmStr(table);
    if (uint64_t(str->h.length) < uint64_t(n) * entries) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    IDOMSampledFunction::Data d;
    d.numInputs = 1;
    d.domain = {0.0f, float(entries - 1)};
    d.numOutputs = n;
    for (uint32_t j = 0; j < n; ++j) {
        float lo = 0, hi = 1;
        // A base that cannot tell a component's range gets 0 to 1.
        if (!base->getComponentRange(uint8_t(j), lo, hi)) lo = 0, hi = 1;
        d.range.push_back(lo);
        d.range.push_back(hi);
    }
    d.size.push_back(entries);
    d.bitsPerSample = 8;
    // Decoding to the component ranges spreads the bytes 0 to 255 over each of them. For a
    // component running from -100 to 100, byte 0 gives -100, byte 51 gives -60 and byte 255 gives
    // 100.
    d.decode = d.range;
    // The string's order is kept, with the components of one entry side by side: over an RGB base,
    // entry 1 is bytes 3 to 5.
    for (size_t i = 0; i < size_t(n) * entries; ++i) d.samples.push_back(str->chars[i]);
    shared_ptr<IDOMSampledFunction> lookup =
        createInstance<IDOMSampledFunction>(m_root.get(), DOMClassID::CDOMSampledFunction);
    if (!lookup || !lookup->init(d)) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    return IDOMColorSpaceIndexed::create(m_root.get(), base, lookup);
}

shared_ptr<IDOMColorSpace> CDomDevice::createLabSpace(VmValue array) {
    if (!vmIsType(array, VT_ARRAY) || vmObj(array)->length < 2) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    if (!m_root || !m_ctx) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
    const VmValue dict = vmLiteral(objArrayGet(vmArr(array), 1));
    if (!vmIsType(dict, VT_DICT))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__, "Unable to retrieve Lab color space dictionary");
    VmDict* d = vmDictOf(dict);
    // The black point and range hold their defaults until the dictionary overrides them. The white
    // point has none, so a missing one fails like a malformed one.
    float white[3], black[3] = {0, 0, 0}, range[4] = {-100, 100, -100, 100};
    if (!readNumbers(dictGetSysName(m_ctx, d, SN_WhitePoint), white, 3))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__, "Invalid size of Lab WhitePoint array");
    const VmValue bp = dictGetSysName(m_ctx, d, SN_BlackPoint);
    if (bp != VM_EMPTY && !readNumbers(bp, black, 3))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__, "Invalid size of Lab BlackPoint array");
    const VmValue r = dictGetSysName(m_ctx, d, SN_Range);
    if (r != VM_EMPTY && !readNumbers(r, range, 4))
        domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kColourPlace, __LINE__, "Invalid size of Lab range array");
    // The range is passed as it stands in the array: minimum and maximum of a*, then minimum and
    // maximum of b*.
    return IDOMColorSpaceLAB::create(m_root.get(), white[0], white[1], white[2], black[0], black[1], black[2],
                                     range[0], range[1], range[2], range[3]);
}

shared_ptr<IDOMColorSpace> CDomDevice::getColourSpaceOfColour(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    shared_ptr<IDOMColorSpace> space = getColourSpace(record->space);
    // Profile indices start at 1, so a lower index means the colour stays in its own space.
    if (record->profileIndex >= 1) space = applyRegisteredProfile(space, record->profileIndex);
    return space;
}

// The type of the space, not of the record, decides which field of the record is read. The space
// should therefore be the one getColourSpaceOfColour gives for the same record. An error leaves
// out empty, since it is cleared first.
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
        // The count is checked before the copy because take reads the record's components without
        // a bound of its own.
        if (n > 4) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        take(n);
        break;
    case eDOMColorSpaceIndexed:
        if (n > 1) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
        out.push_back(float(record->index));
        break;
    case eDOMColorSpaceDeviceN:
        // Separation and DeviceN colours share one DOM space type, so the record's family tells
        // whether to read the single tint or the list of tints.
        if (record->family & FAM_SEPARATION) {
            if (n > 1) domdvFail(KPL_ERR_UNDEFINED, kColourPlace, __LINE__);
            out.push_back(record->tint);
        } else if (record->family & FAM_DEVICEN) {
            // The list may hold more tints than the space has components; the surplus is ignored.
            // A shorter one is an error, as reading on would pass its end.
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

// The hash of the space is the starting state for the component bytes, so 0.5 in a gray space and
// 0.5 in a Separation space give different keys. Without components the key is the hash of the
// space alone.
uint64_t CDomDevice::colourKey(const shared_ptr<IDOMColorSpace>& space, const CKPLVector<float>& components) {
    uint64_t key = 0;
    if (!space || !space->computeHash(key))
        domdvFailWith(KPL_ERR_GENERAL, kColourPlace, __LINE__, "Could not hash incoming colour space");
    if (!components.empty()) hashData64(components.data(), uint32_t(components.size() * sizeof(float)), &key);
    return key;
}

// Gives a null brush when the key is not in the cache; the caller then makes one and hands it to
// addSolidBrush.
shared_ptr<IDOMSolidColorBrush> CDomDevice::findSolidBrush(uint64_t key) {
    shared_ptr<IDOMSolidColorBrush> b;
    m_solidBrushes.find(key, b);
    return b;
}

void CDomDevice::addSolidBrush(uint64_t key, const shared_ptr<IDOMSolidColorBrush>& brush) {
    // Each brush costs 1, so the cache's cost limit of 1000 is a limit on the number of brushes.
    m_solidBrushes.add(key, brush, 1);
}

shared_ptr<IDOMImage> CDomDevice::shareDecodedImage(uint64_t hash, const shared_ptr<IDOMImage>& image) {
    // emplace leaves an entry that is already there untouched, so callers must go on with the
    // image returned and not the one they passed in.
    auto it = m_decodedImages.emplace(hash, image).first;
    return it->second;
}

uint64_t CDomDevice::hashColour(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kColourPlace, __LINE__);
    uint8_t patternFlag = 0;
    uint64_t hash = 0;
    int32_t id = 0, patternType = 0, paintType = 0;
    const bool hasPattern = (record->family & FAM_PATTERN) && vmIsHeap(record->pattern) && patternFacts &&
                            patternFacts(record->pattern, &id, &patternType, &paintType);
    // A shading pattern or a coloured tiling pattern brings its own colours, so its id is enough.
    // An uncoloured tiling pattern (PatternType 1, PaintType 2) is hashed below by the colour it
    // is painted with, as is a colour whose pattern facts cannot be had.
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
    // The flag is mixed in for both branches, to keep a hash made from a pattern id apart from one
    // made from a colour.
    hashValue64(patternFlag, &hash);
    return hash;
}

}  // namespace TulnOrvo
