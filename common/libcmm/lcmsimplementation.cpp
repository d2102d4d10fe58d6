/*
 * Opens ICC profiles through Little CMS, answers questions about them, and builds the transforms
 * that convert pixels or test them against a gamut. A profile object owns its library handle and
 * carries a 64-bit hash, taken from its bytes or, for the built-in profiles, from a fixed text.
 * The transform creators check that the profiles they get are of this implementation, then init
 * derives the pixel formats and flags and makes the handle. Building transforms, built-in profiles
 * and PostScript texts is serialised by the lock from getLcmsLock, while applying a transform
 * takes no lock. A transform can be applied only after init has succeeded, which the creators see
 * to.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "domresources.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"
#include "lcmsimpl.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libcmm\\lcmsimplementation";
constexpr const char* kPrivPlace = "common\\libcmm\\cmmpriv";

// One of the two throws ends every call, which lets functions such as typeBits finish with it
// instead of a return value.
[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    if (text) throwKPLErrorWithMessage(code, kPlace, line, text);
    throwKPLError(code, kPlace, line);
}

// Atomic, because the counters are read without the Little CMS lock.
std::atomic<uint64_t> transformsMade{0};
std::atomic<uint64_t> csasMade{0};

// Gives the built-in profiles, which have no source bytes here, an identity that is the same at
// each creation, so that caches keyed by hash can recognise them.
uint64_t hashOfText(const char* text) {
    uint64_t h = 0;
    hashData64(text, uint32_t(std::strlen(text)), &h);
    return h;
}

// Describes the sample only; init adds the channel count and, for integers, the colour space. With
// three channels, eCmmSample16Extra means four 2-byte samples, 8 bytes a pixel.
uint32_t typeBits(int32_t type) {
    switch (type) {
        case eCmmSample8: return BYTES_SH(1);
        case eCmmSample8Extra: return EXTRA_SH(1) | BYTES_SH(1);
        case eCmmSample16: return BYTES_SH(2);
        case eCmmSample16Extra: return EXTRA_SH(1) | BYTES_SH(2);
        case eCmmSampleFloat: return FLOAT_SH(1) | BYTES_SH(4);
        case eCmmSampleFloatExtra: return FLOAT_SH(1) | EXTRA_SH(1) | BYTES_SH(4);
        default: fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Internal error - invalid transform parameters");
    }
}

}  // namespace

uint64_t lcmsTransformsMade() { return transformsMade.load(); }
uint64_t lcmsPostScriptCSAsMade() { return csasMade.load(); }

CKPLCriticalSection& getLcmsLock() {
    // Made once, never destroyed: profiles and transforms may be built during exit.
    static CKPLCriticalSection* lock = new CKPLCriticalSection();
    return *lock;
}

uint8_t lcmsNumComponentsOfColorSpace(uint32_t s) {
    switch (s) {
        case cmsSigGrayData: return 1;
        case cmsSigXYZData:
        case cmsSigLabData:
        case cmsSigLuvData:
        case cmsSigYCbCrData:
        case cmsSigYxyData:
        case cmsSigRgbData:
        case cmsSigHsvData:
        case cmsSigHlsData:
        case cmsSigCmyData: return 3;
        case cmsSigCmykData: return 4;
        default: break;
    }
    // "2CLR" .. "9CLR", "ACLR" .. "FCLR".
    if ((s & 0x00FFFFFFu) == 0x00434C52u) {
        const uint32_t c = s >> 24;
        // The first character is the count as one hexadecimal digit: "6CLR" gives 6, "ACLR" 10 and
        // "FCLR" 15. "1CLR" matches neither range and ends in the error below.
        if (c >= '2' && c <= '9') return uint8_t(c - '0');
        if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    }
    fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Profile has unexpected ICC color space");
}

// --- Profiles ---------------------------------------------------------------------------

CLcmsProfile::~CLcmsProfile() {
    if (m_handle) cmsCloseProfile(m_handle);
}

void CLcmsProfile::openFromMemory(const void* bytes, uint32_t length) {
    m_hash = 0;
    // The hash covers the whole profile, so equal bytes give equal hashes whichever way they were
    // loaded.
    hashData64(bytes, length, &m_hash);
    try {
        // Little CMS makes its own copy of the block, so the caller's bytes, such as the local
        // buffer in createFromStream, may go away afterwards.
        m_handle = cmsOpenProfileFromMem(bytes, length);
    } catch (const std::exception&) {
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Exception while attempting to internally load an ICC profile");
    }
    if (!m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Failed to internally load ICC profile");
}

shared_ptr<ICmmProfile> CLcmsProfile::createFromMemory(const void* bytes, uint32_t length) {
    if (!bytes || length == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CLcmsProfile> p = makeObject<CLcmsProfile>();
    p->openFromMemory(bytes, length);
    return p;
}

shared_ptr<ICmmProfile> CLcmsProfile::createFromStream(const shared_ptr<IInputStream>& stream) {
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPrivPlace, __LINE__);
    CKPLBuffer buffer;
    const bool read = readStreamToBuffer(stream, buffer, 0);
    // The stream is closed before the result is looked at, so a read that reports failure leaves
    // it closed too. An empty stream counts as a read error.
    stream->close();
    if (!read || buffer.empty()) throwKPLError(KPL_ERR_IO, kPrivPlace, __LINE__);
    return createFromMemory(buffer.data(), buffer.length());
}

shared_ptr<ICmmProfile> CLcmsProfile::createFromICCProfile(const shared_ptr<IDOMICCProfile>& profile) {
    if (!profile) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPrivPlace, __LINE__);
    // A null stream needs no test here, since createFromStream refuses it.
    return createFromStream(profile->getStream());
}

shared_ptr<ICmmProfile> CLcmsProfile::createXYZ() {
    shared_ptr<CLcmsProfile> p = makeObject<CLcmsProfile>();
    {
        // The inner block holds the lock just for the library call; the checks and the hashing
        // after it need none.
        CKPLLock lock(getLcmsLock());
        p->m_handle = cmsCreateXYZProfile();
    }
    if (!p->m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    p->m_hash = hashOfText("lcmsxyzprofile");
    return p;
}

shared_ptr<ICmmProfile> CLcmsProfile::createNull() {
    shared_ptr<CLcmsProfile> p = makeObject<CLcmsProfile>();
    {
        CKPLLock lock(getLcmsLock());
        p->m_handle = cmsCreateNULLProfile();
    }
    if (!p->m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    p->m_hash = hashOfText("nullprofile");
    return p;
}

// The queries reach the library through this check, so an object that was never opened gives an
// error instead of passing a null handle on.
cmsHPROFILE CLcmsProfile::getHandle() const {
    if (!m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    return m_handle;
}

uint8_t CLcmsProfile::getNumComponents() const { return lcmsNumComponentsOfColorSpace(cmsGetColorSpace(getHandle())); }

uint8_t CLcmsProfile::getNumPCSComponents() const { return lcmsNumComponentsOfColorSpace(cmsGetPCS(getHandle())); }

int32_t CLcmsProfile::getRenderingIntent() const {
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(getHandle());
    // The header field is a free 32-bit number; only 0 to 3 are accepted.
    if (intent > 3) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    return int32_t(intent);
}

uint32_t CLcmsProfile::getColorSpace() const { return uint32_t(cmsGetColorSpace(getHandle())); }
uint32_t CLcmsProfile::getPCS() const { return uint32_t(cmsGetPCS(getHandle())); }
uint32_t CLcmsProfile::getDeviceClass() const { return uint32_t(cmsGetDeviceClass(getHandle())); }
bool CLcmsProfile::isDeviceLink() const { return cmsGetDeviceClass(getHandle()) == cmsSigLinkClass; }
bool CLcmsProfile::isLab() const { return cmsGetColorSpace(getHandle()) == cmsSigLabData; }
bool CLcmsProfile::isPCSLab() const { return cmsGetPCS(getHandle()) == cmsSigLabData; }

bool CLcmsProfile::isIntentSupported(int32_t intent, bool input) const {
    cmsHPROFILE h = getHandle();
    // A device link can only stand at the input side. The handle is fetched first, so an unopened
    // profile raises an error rather than answering false.
    if (isDeviceLink() && !input) return false;
    // Must precede the cast below, which would turn -1 into a huge unsigned intent.
    if (intent < 0) return false;
    return cmsIsIntentSupported(h, cmsUInt32Number(intent), input ? LCMS_USED_AS_INPUT : LCMS_USED_AS_OUTPUT) != 0;
}

void CLcmsProfile::getVersion(uint8_t& major, uint8_t& minor) const {
    const cmsUInt32Number v = cmsGetEncodedICCversion(getHandle());
    // The version has one decimal digit in each 4 bits: 0x04200000 gives hi 0, lo 4 and minor 2,
    // so version 4.2. A digit above 9 is refused; by then minor has already been written, but
    // major has not.
    const uint32_t hi = (v >> 28) & 0xF, lo = (v >> 24) & 0xF;
    minor = uint8_t((v >> 20) & 0xF);
    if (hi > 9 || lo > 9 || minor > 9) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid ICC profile version");
    major = uint8_t(hi * 10 + lo);
}

KPLSysString CLcmsProfile::getDescription() const {
    cmsHPROFILE h = getHandle();
    // The first call only asks for the size, which is in bytes and includes the terminator; the
    // second fills the buffer.
    const cmsUInt32Number size = cmsGetProfileInfo(h, cmsInfoDescription, cmsNoLanguage, cmsNoCountry, nullptr, 0);
    if (size == 0) return KPLSysString();
    if (size % sizeof(wchar_t) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Little CMS hands out wchar_t text (UTF-32 here).
    std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, 0);
    if (cmsGetProfileInfo(h, cmsInfoDescription, cmsNoLanguage, cmsNoCountry, wide.data(), size) == 0)
        return KPLSysString();
    // Counts characters and then drops trailing zeros: with 4-byte characters a four-letter name
    // reports 20 bytes, so n starts at 5 and ends at 4.
    size_t n = size / sizeof(wchar_t);
    while (n > 0 && wide[n - 1] == 0) --n;
    std::u32string u32;
    for (size_t i = 0; i < n; ++i) u32.push_back(char32_t(wide[i]));
    KPLSysString out;
    // An empty description is a valid answer; only text that is there but cannot be converted is
    // an error.
    if (n > 0 && (!convertU32StringToUTF8(u32, out) || out.empty())) fail(KPL_ERR_INVALID_UNICODE, __LINE__);
    return out;
}

CKPLVector<KPLSysString> CLcmsProfile::getColorantNames() const {
    cmsHPROFILE h = getHandle();
    CKPLVector<KPLSysString> names;
    // The four common spaces have fixed names in channel order, and their profile is not searched
    // for a table. Any other space must bring its own names in the 'clrt' tag.
    switch (cmsGetColorSpace(h)) {
        case cmsSigGrayData: names.push_back("Gray"); return names;
        case cmsSigRgbData: names = {"Red", "Green", "Blue"}; return names;
        case cmsSigCmyData: names = {"Cyan", "Magenta", "Yellow"}; return names;
        case cmsSigCmykData: names = {"Cyan", "Magenta", "Yellow", "Black"}; return names;
        default: break;
    }
    constexpr int kNoName = KPL_ERR_NO_COLOR_NAME;
    if (!cmsIsTag(h, cmsSigColorantTableTag))
        fail(kNoName, __LINE__, "ICC profile has no 'clrt' tag, so no colorant names could be determined");
    const cmsUInt32Number size = cmsReadRawTag(h, cmsSigColorantTableTag, nullptr, 0);
    if (size < 1) fail(kNoName, __LINE__, "Could not read ICC 'clrt' tag");
    std::vector<uint8_t> raw(size);
    // The second read must deliver exactly the announced size, or part of the buffer would hold
    // only its initial zeros.
    if (cmsReadRawTag(h, cmsSigColorantTableTag, raw.data(), size) != size)
        fail(kNoName, __LINE__, "Could not read ICC 'clrt' tag");
    constexpr const char* kFormat = "ICC profile 'clrt' tag does not have expected format";
    // A raw tag starts with its type signature and four zero bytes, followed by the count. The
    // size is tested first, so that bytes 0 to 11 exist before they are read.
    if (size < 12 || std::memcmp(raw.data(), "clrt\0\0\0\0", 8) != 0) fail(kNoName, __LINE__, kFormat);
    // The count is stored with its high byte first: 00 00 00 06 means 6.
    const uint32_t count = (uint32_t(raw[8]) << 24) | (uint32_t(raw[9]) << 16) | (uint32_t(raw[10]) << 8) | raw[11];
    // This also bounds the count, as getNumComponents returns at most 15.
    if (count != getNumComponents())
        fail(kNoName, __LINE__, "ICC profile 'clrt' tag has different number of components to profile");
    // Each entry takes 38 bytes, so six colorants need 12 + 6 * 38 = 240. The sum is formed in 64
    // bits and cannot wrap.
    if (uint64_t(12) + uint64_t(38) * count > size) fail(kNoName, __LINE__, kFormat);
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* entry = raw.data() + 12 + 38 * j;
        // The name fills the first 32 bytes of an entry. A zero in its last byte ensures that
        // building the string stops within the entry.
        if (entry[31] != 0) fail(kNoName, __LINE__, "ICC profile 'clrt' colorant name not NULL terminated");
        names.push_back(KPLSysString(reinterpret_cast<const char*>(entry)));
    }
    return names;
}

uint64_t CLcmsProfile::getHash() const {
    // Called for its error alone: a missing handle is reported before the hash is looked at.
    getHandle();
    // Zero stands for "no hash", so a profile whose hash came out as 0 is refused as well.
    if (m_hash == 0) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    return m_hash;
}

void CLcmsProfile::getPostScriptCSA(int32_t intent, CKPLBuffer& out) const {
    // Refuses a profile without handle or hash before the lock is taken.
    getHash();
    cmsHPROFILE h = getHandle();
    // Little CMS answers 0 for an intent it does not know.
    CKPLLock lock(getLcmsLock());
    // Without a buffer the library only returns the size needed. The lock is held over both calls,
    // so sizing and writing run as one step.
    const cmsUInt32Number size = cmsGetPostScriptCSA(nullptr, h, cmsUInt32Number(intent), 0, nullptr, 0);
    if (size == 0)
        fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to produce PostScript CSA for an ICC based colour space");
    out.resize(size);
    const cmsUInt32Number written = cmsGetPostScriptCSA(nullptr, h, cmsUInt32Number(intent), 0, out.data(), size);
    if (written == 0 || written > size) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The second call may write less than was announced; the buffer is cut to what was really
    // written.
    out.resize(written);
    ++csasMade;
}

bool CLcmsProfile::getEmbeddedCSA(CKPLBuffer& out) const {
    getHash();
    cmsHPROFILE h = getHandle();
    // Emptied first, so that a profile without the tag leaves no old text behind and the result is
    // false.
    out.clear();
    CKPLLock lock(getLcmsLock());
    // Little CMS hands back the "data" type record: length, flag, bytes.
    const auto* data = static_cast<const cmsICCData*>(cmsReadTag(h, cmsSigPs2CSATag));
    // The record belongs to the open profile and must not be freed here.
    if (data && data->len > 0) out.assign(data->data, data->len);
    return !out.empty();
}

// --- Transforms ---------------------------------------------------------------------------

template <class T>
uint32_t CLcmsTransformCommon<T>::buildFlags(const ICmmProfile& input, const ICmmProfile* output, bool gamut,
                                             int32_t type, int32_t blackPointMode) {
    uint32_t flags = gamut ? (cmsFLAGS_GAMUTCHECK | cmsFLAGS_SOFTPROOFING) : 0;
    const uint32_t in = input.getNumComponents();
    // Without an output profile the far side of the input itself counts, which for a device link
    // is its output space.
    const uint32_t out = output ? output->getNumComponents() : input.getNumPCSComponents();
    // Only types 0 to 3 get a grid choice. The table grows as points to the power of the input
    // channels: four channels take 20^4 = 160000 nodes towards three outputs and 30^4 = 810000
    // otherwise, five take 17^5 = 1419857. From six channels on no such table is made. One to
    // three channels keep the library's own choice, unless the input is XYZ.
    if (type >= 0 && type <= 3) {
        if (input.getColorSpace() == cmsSigXYZData)
            flags |= cmsFLAGS_NOOPTIMIZE;
        else if (in == 4 && out == 3)
            flags |= cmsFLAGS_GRIDPOINTS(20);
        else if (in == 4)
            flags |= cmsFLAGS_GRIDPOINTS(30);
        else if (in == 5)
            flags |= cmsFLAGS_GRIDPOINTS(17);
        else if (in >= 6)
            flags |= cmsFLAGS_NOOPTIMIZE;
    }
    switch (blackPointMode) {
        case eCmmBlackPointDefault: break;
        case eCmmBlackPointCompensate: flags |= cmsFLAGS_BLACKPOINTCOMPENSATION; break;
        // A stock Little CMS has no switch for its automatic compensation of
        // version-4 profiles; the mode asks for no compensation of its own.
        case eCmmBlackPointNoAuto: break;
        default: fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    // The result is dropped; the call is there to refuse an unknown sample type.
    typeBits(type);
    return flags | cmsFLAGS_NOCACHE;
}

template <class T>
void CLcmsTransformCommon<T>::init(const ICmmProfile& input, const ICmmProfile* output, const ICmmProfile* gamutOutput,
                                   int32_t type, int32_t intent, int32_t blackPointMode) {
    // A second init would overwrite the handle and leak the first one, as the destructor deletes
    // only one.
    if (m_handle)
        fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Invalid state when creating color conversion internal transform");
    // The creators have already checked the profiles' type. A null pointer stays null through the
    // cast: no output means a device link, no gamut output an ordinary conversion.
    const auto* in = dynamic_cast<const CLcmsProfile*>(&input);
    const auto* out = dynamic_cast<const CLcmsProfile*>(output);
    const auto* gamutProfile = dynamic_cast<const CLcmsProfile*>(gamutOutput);
    const uint32_t inChannels = input.getNumComponents();
    const uint32_t outChannels = output ? output->getNumComponents() : input.getNumPCSComponents();
    const uint32_t flags = buildFlags(input, output, gamutOutput != nullptr, type, blackPointMode);
    const uint32_t bits = typeBits(type);
    cmsUInt32Number inFormat = CHANNELS_SH(inChannels) | bits;
    cmsUInt32Number outFormat = CHANNELS_SH(outChannels) | bits;
    // Integer samples also name their colour space: Little CMS picks its
    // fast 8-bit and prelinearised paths only then (more than ten times
    // faster for RGB input), and integer encodings do not depend on it.
    // Float samples stay without, which keeps them 0 to 1 for every space.
    if (type <= eCmmSample16Extra) {
        const int inSpace = _cmsLCMScolorSpace(cmsColorSpaceSignature(input.getColorSpace()));
        const int outSpace =
            _cmsLCMScolorSpace(cmsColorSpaceSignature(output ? output->getColorSpace() : input.getPCS()));
        // An answer of zero or less means the library has no number for the space, and the format
        // then stays without one.
        if (inSpace > 0) inFormat |= COLORSPACE_SH(cmsUInt32Number(inSpace));
        if (outSpace > 0) outFormat |= COLORSPACE_SH(cmsUInt32Number(outSpace));
    }
    // The intent goes to Little CMS as it is: one it does not know makes no transform.
    CKPLLock lock(getLcmsLock());
    // For a gamut check the null profile takes the output's place and the real target is the
    // profile being proofed. The result is one 8-bit gray value a pixel whatever the sample type,
    // so outFormat is not used here.
    if (gamutProfile)
        m_handle = cmsCreateProofingTransform(in->getHandle(), inFormat, gamutProfile->getHandle(), TYPE_GRAY_8,
                                              out->getHandle(), cmsUInt32Number(intent), cmsUInt32Number(intent), flags);
    else
        m_handle = cmsCreateTransform(in->getHandle(), inFormat, out ? out->getHandle() : nullptr, outFormat,
                                      cmsUInt32Number(intent), flags);
    if (!m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    // Reached only after a successful build, so failures are not counted.
    ++transformsMade;
}

template <class T>
void CLcmsTransformCommon<T>::transform(const void* in, void* out, uint32_t count) const {
    if (!m_handle) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    if (!in || !out) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The count is in pixels, not bytes or samples; both buffers must be large enough for that
    // many pixels in their own format.
    cmsDoTransform(m_handle, in, out, count);
}

shared_ptr<ICmmTransform> CLcmsTransform::create(const shared_ptr<ICmmProfile>& input,
                                                 const shared_ptr<ICmmProfile>& output, int32_t type, int32_t intent,
                                                 int32_t blackPointMode) {
    // The cast doubles as the null test, since casting a null pointer gives null. It has to come
    // first, because isDeviceLink is called through the same pointers.
    if (!dynamic_cast<CLcmsProfile*>(input.get()) || !dynamic_cast<CLcmsProfile*>(output.get()) ||
        input->isDeviceLink() || output->isDeviceLink())
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CLcmsTransform> t = makeObject<CLcmsTransform>();
    t->init(*input, output.get(), nullptr, type, intent, blackPointMode);
    return t;
}

shared_ptr<ICmmTransform> CLcmsTransform::createDeviceLink(const shared_ptr<ICmmProfile>& link, int32_t type,
                                                           int32_t intent, int32_t blackPointMode) {
    if (!dynamic_cast<CLcmsProfile*>(link.get()) || !link->isDeviceLink()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CLcmsTransform> t = makeObject<CLcmsTransform>();
    // With no output given, init takes channel count and colour space of the far side from the
    // link itself.
    t->init(*link, nullptr, nullptr, type, intent, blackPointMode);
    return t;
}

shared_ptr<ICmmOutOfGamutTransform> CLcmsOutOfGamutTransform::create(const shared_ptr<ICmmProfile>& input,
                                                                     const shared_ptr<ICmmProfile>& target,
                                                                     int32_t type, int32_t intent,
                                                                     int32_t blackPointMode) {
    // checkGamut steps through its input as plain floats without an extra channel, so no other
    // sample type can be let in.
    if (type != eCmmSampleFloat) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unsupported transform type");
    shared_ptr<CLcmsOutOfGamutTransform> t = makeObject<CLcmsOutOfGamutTransform>();
    {
        // The alarm codes are a process-wide setting of the library, hence the lock. All ones make
        // an out-of-gamut pixel come out as 255 in 8-bit gray, the value checkGamut looks for. The
        // block ends before createNull, which takes the same lock itself.
        CKPLLock lock(getLcmsLock());
        cmsUInt16Number alarm[cmsMAXCHANNELS];
        for (auto& a : alarm) a = 0xFFFF;
        cmsSetAlarmCodes(alarm);
    }
    t->m_nullProfile = CLcmsProfile::createNull();
    if (!t->m_nullProfile) fail(KPL_ERR_GENERAL, __LINE__, "Failed to create NULL profile");
    if (!dynamic_cast<CLcmsProfile*>(input.get()) || !dynamic_cast<CLcmsProfile*>(target.get()) ||
        input->isDeviceLink() || target->isDeviceLink())
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!dynamic_cast<CLcmsProfile*>(t->m_nullProfile.get()))
        fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Invalid null profile when initializing transform");
    // Kept because checkGamut gets only an untyped pointer and needs the channel count to find
    // each block's start.
    t->m_inputChannels = input->getNumComponents();
    t->init(*input, target.get(), t->m_nullProfile.get(), type, intent, blackPointMode);
    return t;
}

bool CLcmsOutOfGamutTransform::checkGamut(const void* in, uint32_t count) {
    // No pixels are in gamut by definition; this comes before the null test, so a null pointer
    // with a count of 0 is accepted.
    if (count == 0) return true;
    if (!in) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The proofing transform writes one gray byte a pixel: 255 out of gamut.
    // The bytes are the call's own, in blocks on the stack: the colour
    // manager hands one cached gamut check to every thread, so a result
    // buffer kept in the object would be written by several at once.
    uint8_t result[256];
    const auto* pixels = static_cast<const uint8_t*>(in);
    // Three channels give 3 * 4 = 12 bytes a pixel. The type is size_t so that the offset below is
    // not computed in 32 bits.
    const size_t pixelBytes = size_t(m_inputChannels) * sizeof(float);
    for (uint32_t done = 0; done < count;) {
        // 600 pixels run as blocks of 256, 256 and 88. The first pixel out of gamut ends the
        // check, and later blocks are not transformed.
        const uint32_t n = std::min<uint32_t>(count - done, uint32_t(sizeof result));
        transform(pixels + size_t(done) * pixelBytes, result, n);
        for (uint32_t i = 0; i < n; ++i)
            if (result[i] == 255) return false;
        done += n;
    }
    return true;
}

// The template's member functions are defined in this source file, so these lines create the code
// that other sources link to. A further base class would need its own line here.
template class CLcmsTransformCommon<ICmmTransform>;
template class CLcmsTransformCommon<ICmmOutOfGamutTransform>;

}  // namespace KPL
