// The render job: process profiles and device links bound as "%kpl%" files,
// page set-up texts selecting the output devices, and DOM pages painted
// through the adapter into caller buffers, raw images or separations.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "domadapter.h"
#include "dombase.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "kplimageframe.h"
#include "optionalcontent.h"
#include "dompage.h"
#include "domresources.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "devtransparency.h"
#include "disclist.h"
#include "fileoutput.h"
#include "pageraster.h"
#include "rasterout.h"
#include "spotinks.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmembed.h"
#include "vmpar.h"
#include "writebehind.h"

namespace KPL {

// The adapter's name for a retained spot (its painters' header shares a name
// with the DOM's).
KPLSysString renameSpotColorant(VmContext* ctx, const KPLSysString& name);

namespace {

// Location string stored in each error thrown from here, beside the line number that the throwing
// call passes in.
const char* const kPlace = "tuln\\tulnrender";
// Size limit for a page set-up text. sendPageSetup refuses a text of this length or more, so 4,095
// bytes pass and 4,096 do not. The contone renders use it as it stands; the separation and screen
// renders add the lengths of their variable parts to it.
constexpr size_t kSetupLimit = 4096;
// The largest raster renderPageToImage allocates.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 30;

// The line is a parameter and not taken here, so that __LINE__ expands at the caller and the error
// names the check that failed.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// Carries a readable text in the error as its parameter 0, for failures where the code alone would
// not tell the caller which rule was broken.
[[noreturn]] void failWith(int code, int line, const char* text) {
    CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// Puts the warning in the message log before throwing, so the log explains the failure even where
// the caller sees no more than an error code.
[[noreturn]] void warnAndFail(const char* function, const char* warning, int code, int line) {
    reportWarningMessage(function, warning);
    fail(code, line);
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Builds a string of whatever length the arguments need: a first vsnprintf call with no buffer
// measures, a second one writes. A measured length of zero or a formatting error gives an empty
// string. The attribute on the declaration lets the compiler check arguments against the format.
std::string format(const char* f, ...) {
    va_list args;
    va_start(args, f);
    // The measuring call uses up args, so the writing call needs its own copy, taken before the
    // first one runs.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, f, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        // vsnprintf writes a terminating zero as well, so the string is made one byte longer for
        // the call and cut back to n afterwards. The text "abc" measures 3, is written into 4
        // bytes and ends as 3.
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), f, again);
        out.resize(size_t(n));
    }
    va_end(again);
    return out;
}

// Colour space types that the buffer, separation and screen renders turn down before they touch
// the page. Spaces that pass are still checked for their number of components by the caller.
bool refusedKind(int32_t kind) {
    return kind == eDOMColorSpacescRGB || kind == eDOMColorSpaceIndexed || kind == eDOMColorSpaceDeviceN ||
           kind == eDOMColorSpaceLab;
}

// An unset variable and one set to nothing both come back as an empty string. Switches tested with
// empty() therefore count as set for whatever text they hold, "0" included.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A name as the PostScript text "<hex> cvn ": bytes never reach the text raw.
std::string hexName(std::string_view name) {
    // Writes the bytes as a PostScript hex string and lets cvn turn it into a name: "Red" becomes
    // "<526564> cvn ". Spaces, brackets or slashes in a spot name thus cannot end the token early.
    // The trailing blank lets results be joined directly into an array body.
    std::string out = "<";
    // The loop variable is unsigned so that a byte such as 0xE9 prints as e9; a signed char would
    // be widened to a negative int and print as ffffffe9.
    for (unsigned char c : name) out += format("%02x", c);
    out += "> cvn ";
    return out;
}

// Registers caller buffers with the raw-buffer writer for the render's
// length and drops them again however the render ends.
class BufferRegistration {
public:
    // Starts with nothing registered. The object must be declared before the page set-up is sent,
    // because that text hands the buffer addresses to the device, and it must stay alive until the
    // page has been painted.
    explicit BufferRegistration(VmContext* ctx) : m_ctx(ctx) {}
    // Runs on a normal return and when an error is thrown, so the context does not keep the
    // caller's addresses once the render is over.
    ~BufferRegistration() {
        for (void* a : m_addresses) rasterOutUnregisterBuffer(m_ctx, a);
    }
    // Copying is ruled out because two objects would unregister the same addresses, the first of
    // them while the render may still be using the memory.
    BufferRegistration(const BufferRegistration&) = delete;
    BufferRegistration& operator=(const BufferRegistration&) = delete;
    // The rows' span: height rows stride bytes apart from first (a negative
    // stride walks down in memory), each rowBytes long and starting lead
    // bytes before its first pixel (a negative pixel stride walks left). The
    // raw-buffer writer asks for exactly that span; the direct device asks
    // for whole rows of stride bytes.
    void add(uint8_t* first, int64_t stride, uint32_t height, uint64_t rowBytes, uint64_t lead, bool wholeRows) {
        // Works out the lowest address and the length of the rows. With first at 1000, stride
        // -100, 3 rows and no lead, step is 100, low is 1000 - 200 = 800 and the size is 200 +
        // rowBytes. The height must be at least 1, since height - 1 would wrap at zero; the
        // renders refuse a zero height before they get here.
        const uint64_t step = uint64_t(stride < 0 ? -stride : stride);
        const uintptr_t low = uintptr_t(first) - (stride < 0 ? step * (height - 1) : 0) - lead;
        uint64_t size = step * (height - 1) + rowBytes;
        // The last row normally counts with rowBytes alone. For whole rows it counts with its full
        // stride, so 3 rows of stride 100 register 300 bytes even if a row holds fewer samples.
        if (wholeRows) size = std::max<uint64_t>(size, step * height);
        void* start = reinterpret_cast<void*>(low);
        if (!rasterOutRegisterBuffer(m_ctx, start, size_t(size))) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
        // Noted after the registration has succeeded, so the destructor drops what was really
        // registered and leaves a refused address alone.
        m_addresses.push_back(start);
    }

private:
    VmContext* m_ctx;
    std::vector<void*> m_addresses;
};

// The temporary objects of a render's raster files.
struct RasterFile {
    // Two ends of one temporary object. The writer is bound under the file name the device will
    // open; the reader is kept back and becomes the source of the resulting image once the writer
    // has been closed.
    shared_ptr<IInputStream> reader;
    shared_ptr<IOutputStream> writer;
};

// behind: the compressed raster is written on a thread of its own (one file a
// page; a page of many separations would take a thread and blocks for each).
RasterFile makeRasterFile(IKPLTempStore& store, IKPLClassFactory* factory, bool compressed, bool behind = false) {
    // Creates the object, then both of its ends at once. If one of them is missing the render
    // stops here, before a page set-up could name a file that has nothing behind it.
    shared_ptr<IKPLTempStoreObject> object = store.createTempObject();
    if (!object) fail(KPL_ERR_UNDEFINED, __LINE__);
    RasterFile f;
    f.reader = object->createReader();
    f.writer = object->createWriter();
    if (!f.reader || !f.writer) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Both ends are wrapped together: a compressing writer with a plain reader would hand LZ4 data
    // to the image as if it were samples.
    if (compressed) {
        // The planes never leave the temporary store: no content checksum.
        f.reader = IInputStream::createFromLz4Compressed(factory, f.reader);
        f.writer = IOutputStream::createToLz4Compressed(factory, f.writer, true, false);
        if (!f.reader || !f.writer) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The write-behind stream goes on the outside, around the compressing one, so the device
        // hands over plain samples and the compression is done behind it. A request for it has no
        // effect when the rasters are not compressed.
        if (behind) f.writer = createWriteBehind(f.writer);
    }
    return f;
}

// Fits the page to width x height units at the scale factor: its content
// moves into a group that stretches it, and the page takes the new size.
void fitPage(IKPLClassFactory* factory, const shared_ptr<IDOMFixedPage>& page, double width, double height) {
    // The old size is read first because it gives the scale and is overwritten below. A page of
    // 816 by 1056 units fitted to 1632 by 2112 gets a group scaling by 2 in both directions. Both
    // sizes must be above zero as they are divisors; the callers check that beforehand.
    const double w = page->getWidth(), h = page->getHeight();
    shared_ptr<IDOMGroup> group =
        IDOMGroup::create(factory, CTransformMatrix<double>(width / w, 0, 0, height / h, 0, 0), nullptr);
    if (!group) fail(KPL_ERR_DOM_CREATE, __LINE__);
    while (shared_ptr<IDOMNode> child = page->extractChild(nullptr)) group->appendChild(child);
    // The group is inserted after the loop has emptied the page. Put in earlier, it would itself
    // be extracted as a child and appended to itself.
    page->insertAfter(nullptr, group, false);
    // The change stays on the caller's page after the render. For that reason the renders do their
    // argument checks before they call this.
    page->setWidth(width);
    page->setHeight(height);
}

// What the page set-up needs to know of a process colour space. The order of names is also the
// order of the process planes, of the frame buffers and of the images handed back. The model is a
// PostScript name with its slash, and additive tells whether a high sample means light or ink.
struct ProcessModel {
    std::vector<std::string> names;
    const char* model;
    bool additive;
    bool deviceN;
};

// Chooses by the number of components alone: 1 is gray, 3 is RGB, 4 is CMYK, and names given for
// these are ignored. Other counts become a DeviceN model, which needs the caller's names. Callers
// that pass an empty list therefore limit themselves to 1, 3 or 4 components.
ProcessModel processModel(const shared_ptr<IDOMColorSpace>& space, const CKPLVector<KPLSysString>& names) {
    switch (space->getNumComponents()) {
    case 1: return {{"Gray"}, "/DeviceGray", true, false};
    case 3: return {{"Red", "Green", "Blue"}, "/DeviceRGB", true, false};
    case 4: return {{"Cyan", "Magenta", "Yellow", "Black"}, "/DeviceCMYK", false, false};
    default: break;
    }
    // The names become the first separations one for one, so a list of another length would shift
    // the spots and the alpha plane against their buffers or files.
    if (names.size() != space->getNumComponents())
        failWith(KPL_ERR_BAD_ARGUMENTS, __LINE__,
                 "For multi-colour/hifi profile, processColorNames not provided or has the wrong number of components");
    ProcessModel m{{}, "/DeviceN", false, true};
    for (const KPLSysString& n : names) m.names.emplace_back(n.data(), n.size());
    return m;
}

// Name of the separation that carries the page's alpha. It is reserved: renderSeparations refuses
// it among the retained and the dropped spots, because planes are later recognised as alpha by
// comparing with this name.
const char* const kAlphaSpot = "ORVOAlphaAsSpot";

// A contone render paints a Separation or DeviceN colorant named after an
// additive colorant through its alternate, as the GPU renderer does, not as
// the device's own Red, Green or Blue.
const std::vector<std::string>* contoneSpotRenames() {
    // The list is static because callers get a pointer to it. A null result means that the
    // environment variable has switched renaming off, and callers must test for it before they
    // walk the list.
    static const std::vector<std::string> names = {"Red", "Green", "Blue"};
    return envText("ORVO_DISABLE_SPOT_COLOR_RENAME").empty() ? &names : nullptr;
}

uint32_t pixelsFor(double units, uint32_t resolution) {
    // Units are 1/96 inch, rounded to the nearest pixel: 816 units at 300 dpi give 816 / 96 * 300
    // = 2550. Tiny sizes give 1. A size beyond 32 bits or not a number gives 0, which callers use
    // as the sign of failure. A zero resolution gives 1 here, so it needs a check of its own.
    const double v = units / 96.0 * resolution + 0.5;
    return v >= 1.0 && v < 4294967295.0 ? uint32_t(v) : (v < 1.0 ? 1u : 0u);
}

}  // namespace

// --- Profiles ------------------------------------------------------------------------------------

void CTulnInstance::getProfileStreamAndName(const shared_ptr<IDOMICCProfile>& profile,
                                            shared_ptr<IInputStream>& stream, KPLSysString& name) {
    // Gives a profile the file name under which the set-up texts refer to it. The name is made
    // from the hash of the profile, so profiles with the same hash end up under the same name and
    // binding one of them twice does no harm to the text.
    if (!profile) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    uint64_t hash = 0;
    if (!profile->computeHash(hash))
        warnAndFail("KPL::CTulnInstance::getProfileStreamAndName", "Could not hash profile!", KPL_ERR_UNDEFINED,
                    __LINE__);
    stream = profile->getStream();
    if (!stream) {
        reportWarningMessage("KPL::CTulnInstance::getProfileStreamAndName", "Could not get stream from profile!");
        failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Could not obtain stream from an IDOMICCProfile");
    }
    // The hash is printed in hex without leading zeros, so a hash of 0x1a2b gives "1a2b.icc". The
    // name holds no character that would disturb the lists built with semicolons, commas and
    // equals signs.
    const std::string text = format("%" PRIx64 ".icc", hash);
    name.assign(text.data(), text.size());
}

// Finds the profile that stands for a colour space, after the colour manager has replaced the
// space by the one it really uses. sRGB and sGray take the manager's default profiles and an ICC
// based space brings its own; other types end the call with an error. The stream and name are set
// in the last step.
void CTulnInstance::getProfileStreamAndNameForSpace(const shared_ptr<IDOMColorSpace>& space,
                                                    shared_ptr<IInputStream>& stream, KPLSysString& name) {
    const char* const function = "KPL::CTulnInstance::getProfileStreamAndNameForSpace";
    if (!space || !m_colorManager) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The switch below must look at the effective space and not at the argument, since a device
    // space has no profile until the manager has put another space in its place.
    shared_ptr<IDOMColorSpace> used = m_colorManager->getEffectiveColorSpace(space);
    if (!used) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
    shared_ptr<IDOMICCProfile> profile;
    switch (used->getColorSpaceType()) {
    case eDOMColorSpacesRGB: profile = m_colorManager->getDefaultRGBProfile(); break;
    case eDOMColorSpacesGray: profile = m_colorManager->getDefaultGrayProfile(); break;
    case eDOMColorSpaceICCBased: {
        auto* icc = dynamic_cast<IDOMColorSpaceICCBased*>(used.get());
        if (!icc) fail(KPL_ERR_BAD_COLOR_SPACE, __LINE__);
        profile = icc->getProfile();
        break;
    }
    default:
        reportWarningMessage(function, "Unexpected colour space type!");
        failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unexpected color space type after interception");
    }
    if (!profile) warnAndFail(function, "Could not get profile!", KPL_ERR_UNDEFINED, __LINE__);
    getProfileStreamAndName(profile, stream, name);
}

// --- The job -------------------------------------------------------------------------------------

void CTulnInstance::beginRenderJob() {
    // Starts a job from the idle state: restarts the interpreter, registers the transparency
    // devices, creates the adapter state, sends the user parameters that hold for the whole job
    // and resolves the process profiles. The page renders refuse to run until this has finished.
    if (!m_context || m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    // Cleared before the restart, so that an interrupt left over from earlier work does not carry
    // into the new job.
    p->interrupted = 0;
    // The restart drops the job records of the context, so the job data are
    // made after it.
    startTuln(nullptr, nullptr);
    // Fetched again because the pointer taken above belongs to the time before the restart and
    // says nothing about the context as it is now.
    p = orvoPrivateOf(m_context);
    if (!p) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    // The pages painted by the job composite their groups, soft masks and
    // alpha: the PDF page runner and the adapter install these per page.
    for (const auto& [name, desc] : {std::pair{"@transparencyfront", &kDevTransparencyFront},
                                     std::pair{"@transparencyfront2", &kDevTransparencyFront2},
                                     std::pair{"@transparency", &kDevTransparency}})
        if (devRegisterDescriptor(m_context, name, desc) != 0) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // The adapter state lives in the context and is made after the restart. The lines that follow,
    // setSpotNames and the page renders all reach it through domAdapterStateOf.
    if (domMakeAdapterState(m_context, DOM_PAINT_RENDER) != 0) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    DomAdapterState* s = domAdapterStateOf(m_context);
    s->grossClipImages = envText("ORVO_RENDER_GROSS_CLIP_IMAGES") == "disable" ? 0 : 1;
    // The default is 0xA00000, which is 10,485,760 bytes or 10 MiB. It stays in force when the
    // environment variable is missing or does not hold a usable number.
    s->patternDLLimit = 0xA00000;
    const std::string limit = envText("ORVO_RENDER_PATTERN_DL_LIMIT_BYTES");
    if (!limit.empty()) {
        char* end = nullptr;
        // strtoll reports overflow through errno and does not clear it on success, so an old value
        // would make a good number look bad.
        errno = 0;
        const long long v = std::strtoll(limit.c_str(), &end, 10);
        // The text must be one whole number between 0 and 2,147,483,647. "4194304" is taken; "4M"
        // stops at the M and "-1" is below the range, so both leave the default. Zero is accepted.
        if (end && *end == '\0' && errno == 0 && v >= 0 && v <= INT32_MAX) s->patternDLLimit = int32_t(v);
    }
    // Start values for what the page renders set. The optional content and the process space are
    // raw pointers that the state borrows from the caller of a render, so a job begins without
    // them.
    s->optionalContent = nullptr;
    s->optionalContentEvent = 0;
    s->processSpace = nullptr;
    s->processSpaceSwitch = 0;
    s->preserveBlackInText = 0;
    s->preserveBlackInGraphics = 0;
    setSpotNames(nullptr);

    m_renderJobSetup.clear();
    // Keeps a copy of each job-wide line in m_renderJobSetup while sending it, so the set-up a job
    // ran with can be read back afterwards.
    auto send = [&](const char* text) {
        m_renderJobSetup += text;
        sendPostScript(text);
    };
    // Makes the first page of this job install the EndPage procedure again, as the restart has put
    // the start-up page device back.
    m_endPageSet = false;
    send(envText("ORVO_RENDER_FULL_RESOLUTION_RADIAL") == "enabled"
                       ? "<< /UseFullResolutionForRadialBlend true >> setuserparams\n"
                       : "<< /UseFullResolutionForRadialBlend false >> setuserparams\n");
    // Whatever non-empty value is found turns the old method on. This differs from the variable
    // above, which must hold exactly "enabled".
    send(!envText("ORVO_USE_OLD_MULTIPLE_IMAGE_SCALING").empty()
                       ? "<< /UseOldTRDVMultipleImageScalingMethod true >> setuserparams\n"
                       : "<< /UseOldTRDVMultipleImageScalingMethod false >> setuserparams\n");
    // Here the sense is turned round: the variable asks for the old way, while the parameter sent
    // to the interpreter names the new one.
    send(!envText("ORVO_USE_OLD_THIN_LINE_RENDERING").empty()
                       ? "<< /UseNewThinLineRendering false >> setuserparams\n"
                       : "<< /UseNewThinLineRendering true >> setuserparams\n");
    m_wrapRenderedImages = envText("ORVO_DONT_WRAP_RENDERED_IMAGES").empty();
    send(m_colorManager->getGrayToK()
                       ? "<< /IgnoreColourCorrectionForDeviceGrayToDeviceCMYK true >> setuserparams\n"
                       : "<< /IgnoreColourCorrectionForDeviceGrayToDeviceCMYK false >> setuserparams\n");

    // The positions in this array are fixed: 0 gray, 1 RGB, 2 CMYK, 3 XYZ. The renders copy the
    // first three and index them by colour family, so a change of order has to be made in them as
    // well.
    ProfileFile& gray = m_processProfiles[0];
    ProfileFile& rgb = m_processProfiles[1];
    ProfileFile& cmyk = m_processProfiles[2];
    ProfileFile& xyz = m_processProfiles[3];
    getProfileStreamAndNameForSpace(m_colorManager->getCMYKSubstitute(), cmyk.stream, cmyk.name);
    getProfileStreamAndNameForSpace(m_colorManager->getRGBSubstitute(), rgb.stream, rgb.name);
    getProfileStreamAndNameForSpace(m_colorManager->getGraySubstitute(), gray.stream, gray.name);
    CKPLVector<double> white;
    white.push_back(0.9642);
    white.push_back(1.0);
    white.push_back(0.8249);
    // The XYZ profile is made from a white point and does not come from a substitute space. It
    // takes the fourth place and appears as the XYZ entry at the end of the ProfileSetup texts.
    shared_ptr<IDOMICCProfile> identity = m_colorManager->createXYZProfile(white, CKPLVector<double>());
    getProfileStreamAndName(identity, xyz.stream, xyz.name);
    // Set as the last step. If something above throws, the state is still idle, so page renders
    // are refused and beginRenderJob can be called again.
    m_jobState = eRender;
}

// Replaces the list of spot names that the adapter renames; null or an empty list turns renaming
// off. The instance keeps its own copy, so the caller's list need not outlive the call. The
// argument must not be m_spotNames itself, which is cleared before the copy is made.
void CTulnInstance::setSpotNames(const std::vector<std::string>* names) {
    m_spotNames.clear();
    m_spotNamePointers.clear();
    if (names) m_spotNames = *names;
    // The pointers are gathered after the strings have been copied. Growing m_spotNames afterwards
    // could move the strings and leave the pointers dangling, so both lists are rebuilt together.
    for (const std::string& n : m_spotNames) m_spotNamePointers.push_back(n.c_str());
    // The adapter gets pointers into this instance's vectors. An empty list is passed as null with
    // a count of 0.
    if (DomAdapterState* s = domAdapterStateOf(m_context)) {
        s->spotRenames = m_spotNamePointers.empty() ? nullptr : m_spotNamePointers.data();
        s->spotRenameCount = uint32_t(m_spotNamePointers.size());
    }
}

// Binds the streams found by beginRenderJob under their hash names, so that "%kpl%" names in the
// set-up text can be opened. It runs for each colour-managed page, because a finished render
// clears the file system's streams.
void CTulnInstance::bindProcessProfiles(const char* function) {
    CKPLFS* fs = getKPLFS();
    for (int i : {2, 1, 0, 3}) {
        const ProfileFile& f = m_processProfiles[i];
        if (!f.stream || !fs->setStreamForFile(f.stream, std::string_view(f.name.data(), f.name.size())))
            warnAndFail(function, "Could not set streams for profiles!", KPL_ERR_UNDEFINED, __LINE__);
    }
}

// Turns the colour manager's device links into the DeviceLinkProfileSetup entry and binds the link
// profiles. The value has the form (source,destination=link;source,destination=link), all by hash
// name. The members are refilled on each call, so links added between two pages take effect on the
// second.
std::string CTulnInstance::buildDeviceLinkSetup(const char* function) {
    m_linkSources.clear();
    m_linkDestinations.clear();
    m_linkNames.clear();
    m_linkStreams.clear();
    // getDeviceLink takes an 8-bit index. The bound of 256 keeps the cast from wrapping, as index
    // 256 would fetch entry 0 again.
    for (uint32_t i = 0; i < m_colorManager->getNumDeviceLinks() && i < 256; ++i) {
        shared_ptr<IDOMColorSpace> source, destination;
        shared_ptr<IDOMICCProfile> link;
        m_colorManager->getDeviceLink(uint8_t(i), source, destination, link);
        if (!source || !destination || !link)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Device link entry incomplete");
        // Source and destination serve as keys in the text, so their names are enough and their
        // streams are dropped. The link's stream is kept, since the interpreter has to read that
        // file.
        shared_ptr<IInputStream> unused, linkStream;
        KPLSysString sourceName, destinationName, linkName;
        getProfileStreamAndNameForSpace(source, unused, sourceName);
        getProfileStreamAndNameForSpace(destination, unused, destinationName);
        getProfileStreamAndName(link, linkStream, linkName);
        m_linkSources.push_back(sourceName);
        m_linkDestinations.push_back(destinationName);
        m_linkNames.push_back(linkName);
        m_linkStreams.push_back(linkStream);
    }
    // With no links the whole entry is left out. The callers paste the result in front of
    // BlendingProfileSetup, where an empty string changes nothing.
    if (m_linkNames.empty()) return std::string();
    CKPLFS* fs = getKPLFS();
    std::string text = "/DeviceLinkProfileSetup\n   (";
    for (size_t i = 0; i < m_linkNames.size(); ++i) {
        if (!fs->setStreamForFile(m_linkStreams[i], std::string_view(m_linkNames[i].data(), m_linkNames[i].size())))
            warnAndFail(function, "Could not set streams for profiles!", KPL_ERR_UNDEFINED, __LINE__);
        // The semicolon stands between entries, so it is written before the second and later ones
        // and the list has none at its end.
        if (i) text += ';';
        text.append(m_linkSources[i].data(), m_linkSources[i].size());
        text += ',';
        text.append(m_linkDestinations[i].data(), m_linkDestinations[i].size());
        text += '=';
        text.append(m_linkNames[i].data(), m_linkNames[i].size());
    }
    text += ")\n";
    return text;
}

// Gives the PostScript word for VDXIgnorePageGroupSpace: "true" when the page's group space can be
// ignored because it is the target space, "false" when it differs. The result is a literal and
// needs no freeing.
const char* CTulnInstance::pageGroupSpaceIsTarget(const shared_ptr<IDOMFixedPage>& page,
                                                  const shared_ptr<IDOMColorSpace>& space) {
    shared_ptr<IDOMTransparencyGroup> group = page ? page->getPageGroup() : nullptr;
    shared_ptr<IDOMColorSpace> groupSpace = group ? group->getColorSpace() : nullptr;
    // A page without a group, or with a group that names no space, has nothing that could differ
    // from the target, so it counts as a match.
    if (!groupSpace) return "true";
    return space && groupSpace->equals(space, false) ? "true" : "false";
}

// The steps after the argument checks that every render shares: messages
// emptied, the owning thread, the monitor, the base page number of the files.
void CTulnInstance::beginRender(const char* function, const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) {
    // Emptied for the new page, so that the messages and the set-up text found after a render
    // belong to that render and not to an earlier one.
    m_messageLog.clear();
    m_lastPageSetup.clear();
    // The context may last have been used from another thread. It is handed to the calling one
    // before PostScript is sent from here; if that fails, the render stops before it has sent
    // anything.
    if (!vmAttachThread(m_context)) warnAndFail(function, "Could not change owning thread!", KPL_ERR_UNDEFINED, __LINE__);
    setProgressMonitor(monitor);
    getKPLFS();
    // The devices name their files after the job's page numbers: this page's
    // number is the instance's page counter.
    if (VmJobRecord* j = jobRecord(m_context)) {
        // File renders bind names such as out7.raw from m_pageCounter while the device fills %d
        // from the job's page number. The two must agree, or the device would open a name with no
        // stream behind it.
        j->basePage = int32_t(m_pageCounter);
        jobRestartPageNumbers(m_context);
    }
}

// Sends a page set-up that was built as one text. The limit counts a terminating zero, which is
// why a length equal to the limit is refused too.
void CTulnInstance::sendPageSetup(std::string text, size_t limit) {
    // Recorded before the length check, so a refused text can still be looked at after the error.
    m_lastPageSetup = text;
    // A cut text would select the wrong device or profiles.
    if (text.size() >= limit)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "The page set-up text does not fit its buffer");
    sendPostScript(text.c_str());
    // The start-up page device has no EndPage, and a page device without one
    // transmits no page; the devices later renders select inherit this one.
    if (!m_endPageSet) {
        // EndPage receives a page count and a reason code and returns whether to transmit the
        // page. The procedure drops the count and compares the reason with 2, which PostScript
        // uses for a device being deactivated. So showpage and copypage put out the page and a
        // change of device does not. A device that has an EndPage keeps it.
        sendPostScript("currentpagedevice /EndPage known not { << /EndPage { exch pop 2 ne } bind >> setpagedevice } if\n");
        // Set after the text has been accepted, so that if sending throws, the next page tries
        // again.
        m_endPageSet = true;
    }
}

// Runs the page that the caller has just pushed as a host object. The order is fixed: page set-up
// first, then pushHostObject, then the adapter's fields, then this call.
void CTulnInstance::paintPage(const shared_ptr<IDOMFixedPage>& page, bool clearOptionalContentOnError) {
    try {
        sendPostScript("domprocesspage\n");
    } catch (...) {
        // The adapter holds a bare pointer to optional content owned by the caller. On an error
        // the render leaves without reaching its own reset, so the pointer is dropped here before
        // the error travels on.
        if (clearOptionalContentOnError)
            if (DomAdapterState* s = domAdapterStateOf(m_context)) s->optionalContent = nullptr;
        // The page's host object may still be on the stack.
        (void)page;
        throw;
    }
}

// --- Contone -------------------------------------------------------------------------------------

void CTulnInstance::renderPageToBuffer(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                       const shared_ptr<IDOMFixedPage>& page,
                                       const shared_ptr<IDOMColorSpace>& colorSpace, void* buffer, uint32_t stride,
                                       uint32_t pixelStride, bool reverseComponents, uint32_t width, uint32_t height,
                                       bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                                       const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                       int32_t optionalContentEvent) {
    // Paints one page straight into the caller's memory with 8 bits a component. The page is
    // fitted to the pixel size, the profiles are bound, the buffer is registered and its address
    // is written into the device text.
    const char* const function = "KPL::CTulnInstance::renderPageToBuffer";
    m_lastPageSetup.clear();
    // The sizes are tested as !(x > 0) and not as x <= 0, so that a size that is not a number is
    // refused as well.
    if (!page || !colorSpace || !buffer || !width || !height || !(page->getWidth() > 0) || !(page->getHeight() > 0))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_context || m_jobState != eRender) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Every argument is checked before the page is touched: a failing call
    // leaves the caller's page as it was.
    if (optionalContent && optionalContentEvent == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (refusedKind(colorSpace->getColorSpaceType()))
        warnAndFail(function, "Unsupported space for rendering!", KPL_ERR_UNDEFINED, __LINE__);
    // The count picks the profile family and the bits of a pixel. Three components give family 1
    // and bits=24 in the device text.
    const uint32_t components = colorSpace->getNumComponents();
    if (components != 1 && components != 3 && components != 4)
        warnAndFail(function, "Unsupported number of components!", KPL_ERR_UNDEFINED, __LINE__);
    // The product is formed in 64 bits so that it cannot wrap. For 100 pixels with a pixel stride
    // of 4 the row stride must be at least 400. A pixel stride larger than the component count
    // leaves the extra bytes between pixels.
    if (pixelStride < components || uint64_t(stride) < uint64_t(pixelStride) * width)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_messageLog.clear();
    // The device below runs at 48 dpi, so a pixel covers two units of 1/96 inch. A width of 100
    // pixels needs a page of 200 units, as 200 / 96 * 48 = 100.
    fitPage(m_classFactory, page, 2.0 * width, 2.0 * height);
    beginRender(function, monitor);

    const char* groupIsTarget = pageGroupSpaceIsTarget(page, colorSpace);
    bindProcessProfiles(function);
    const std::string links = buildDeviceLinkSetup(function);
    // A copy of the job's process profiles in which just the target's family is replaced. The
    // other two families keep the substitutes, and the members stay as they are for the next page.
    ProfileFile output[3] = {m_processProfiles[0], m_processProfiles[1], m_processProfiles[2]};
    const int family = components == 1 ? 0 : components == 3 ? 1 : 2;
    getProfileStreamAndNameForSpace(colorSpace, output[family].stream, output[family].name);
    CKPLFS* fs = getKPLFS();
    for (const ProfileFile& f : output)
        if (!fs->setStreamForFile(f.stream, std::string_view(f.name.data(), f.name.size())))
            warnAndFail(function, "Could not set streams for output profiles!", KPL_ERR_UNDEFINED, __LINE__);
    // Input profiles are what device colours on the page are read with. They are normally the
    // job's substitutes, whatever the target is.
    KPLSysString input[3] = {m_processProfiles[0].name, m_processProfiles[1].name, m_processProfiles[2].name};
    // With an output intent, device colours of the target's family are read with the output
    // profile itself, so the same file stands on the input and the output side.
    if (usingOutputIntent) input[family] = output[family].name;

    // Declared before the set-up is sent and destroyed on leaving the function, so the buffer
    // counts as registered for as long as the device may write to it.
    BufferRegistration registration(m_context);
    registration.add(static_cast<uint8_t*>(buffer), stride, height, uint64_t(pixelStride) * (width - 1) + components, 0,
                     true);
    // In these formats %%kpl%%%s yields %kpl% followed by a file name, and width=%up yields a text
    // such as width=100p. The buffer's address goes in as text, which the device has to match with
    // a registered span.
    std::string text = format(
        "[ 10.0 72.0 div 0 0 10.0 72 div 0 0 ] setmatrix\n"
        "<< /Enable16BitTransparency true >> setuserparams\n"
        "<< /ColorCorrectProcessSeparations false >> setuserparams\n"
        "<<\n"
        "   /OutputDevice\n"
        "   (filebanddirect;cc;bits=%d;dpi=%u;width=%up;height=%up;buffer=%p;stride=%u;pixelstride=%u;"
        "reversecomponents=%u)\n"
        "   %s   /BlendingProfileSetup\n"
        "   (RGB=%%kpl%%%s;CMYK=%%kpl%%%s)\n"
        "   /ProfileSetup\n"
        "   (InputGrey=%%kpl%%%s;OutputGrey=%%kpl%%%s;InputRGB=%%kpl%%%s;OutputRGB=%%kpl%%%s;InputCMYK=%%kpl%%%s;"
        "OutputCMYK=%%kpl%%%s;XYZ=%%kpl%%%s)\n"
        ">> setpagedevice\n"
        "<< /VDXIgnorePageGroupSpace %s /Threshold 0 >> setuserparams\n",
        int(components * 8), 48u, width, height, buffer, stride, pixelStride, reverseComponents ? 1u : 0u,
        links.c_str(), output[1].name.c_str(), output[2].name.c_str(), input[0].c_str(), output[0].name.c_str(),
        input[1].c_str(), output[1].name.c_str(), input[2].c_str(), output[2].name.c_str(),
        m_processProfiles[3].name.c_str(), groupIsTarget);
    sendPageSetup(std::move(text), kSetupLimit);

    // The page is pushed after the set-up has gone through, so a rejected device text leaves no
    // host object waiting on the stack.
    pushHostObject(page);
    DomAdapterState* s = domAdapterStateOf(m_context);
    if (!s) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    // Bare pointers are stored here and for the process space. They hold for the painting because
    // the shared pointers in the argument list are alive until this function returns.
    s->optionalContent = optionalContent.get();
    s->optionalContentEvent = optionalContentEvent;
    setSpotNames(contoneSpotRenames());
    s->preserveBlackInText = preserveBlackText;
    s->preserveBlackInGraphics = preserveBlackGraphics;
    s->processSpaceSwitch = usingOutputIntent;
    s->processSpace = colorSpace.get();
    s->rgbProcessSpace = 0;
    s->grayProcessSpace = 0;
    paintPage(page, true);
    s->optionalContent = nullptr;
    fs->clearStreams();
    // Counted after success, so a page that failed does not use up its number and the next render
    // takes it over.
    ++m_pageCounter;
}

void CTulnInstance::renderPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                      const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                      const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t resolution,
                                      uint32_t bitsPerComponent, bool alpha, bool preserveBlackText,
                                      bool preserveBlackGraphics, bool usingOutputIntent,
                                      const CKPLVector<KPLSysString>& retainedSpots,
                                      const CKPLVector<KPLSysString>& droppedSpots,
                                      const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                      int32_t optionalContentEvent) {
    if (!page || !colorSpace || !resolution || !(page->getWidth() > 0) || !(page->getHeight() > 0))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The direct road paints 8-bit process components and nothing else. Alpha, retained spots or
    // another depth need separate planes, so these requests go through the separations and come
    // back as one recombined image.
    if (alpha || !retainedSpots.empty() || bitsPerComponent != 8) {
        // Alpha as the alpha spot: that plane comes back as the device wrote
        // it, opacity (the separate alpha plane comes back inverted).
        renderRecombined(monitor, page, result, colorSpace, resolution, bitsPerComponent, false, alpha,
                         preserveBlackText, preserveBlackGraphics, usingOutputIntent, retainedSpots, droppedSpots,
                         optionalContent, optionalContentEvent);
        return;
    }
    // A page too large for 32-bit pixel counts is a raster that cannot be had.
    if (!(page->getWidth() / 96.0 * resolution < 4294967295.0) || !(page->getHeight() / 96.0 * resolution < 4294967295.0))
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // From here on the raster has its final size in whole pixels. The division below turns it back
    // into units for the page.
    const uint32_t width = std::max(1u, pixelsFor(page->getWidth(), resolution));
    const uint32_t height = std::max(1u, pixelsFor(page->getHeight(), resolution));
    const uint32_t components = colorSpace->getNumComponents();
    if (components != 1 && components != 3 && components != 4)
        warnAndFail("KPL::CTulnInstance::renderPageToImage", "Unsupported number of components!", KPL_ERR_UNDEFINED,
                    __LINE__);
    // The raster is had whole before the interpreter is touched; sizes from
    // the page are checked in 64 bits first.
    const uint64_t rowBytes = uint64_t(width) * components;
    // With at most 32 bits in each size the products fit in 64. An RGB page of 10,000 by 10,000
    // pixels takes 300,000,000 bytes and passes; one of 20,000 by 20,000 takes 1,200,000,000 and
    // exceeds the limit of 1,073,741,824. A row must also fit 32 bits, as it is handed on as the
    // stride.
    const uint64_t bytes = rowBytes * height;
    if (rowBytes > UINT32_MAX || bytes > kMaxImageBytes) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    std::vector<uint8_t> raster;
    // A failed allocation is turned into the library's own error, so callers have one kind of
    // exception to deal with. The page has not been changed at this point.
    try {
        raster.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    // The page keeps its scale: its size becomes the rounded raster's, so the
    // fitting maps it at the resolution in both directions, and the last
    // pixel column and row hold the page's remainder and what lies past it,
    // as on a page device of the rounded size. Fitted to the raster as it is,
    // a page of no whole pixel size would be stretched by up to a pixel.
    page->setWidth(width * 96.0 / resolution);
    // At 300 dpi a height of 100.3 units gives 313 rows and is set to 313 * 96 / 300 = 100.16
    // units. renderPageToBuffer then fits it to 626 units, a scale of 626 / 100.16 = 6.25, which
    // is exactly 2 * 300 / 96.
    page->setHeight(height * 96.0 / resolution);
    // The job state, the optional content and the colour space type are checked inside this call.
    // Rows are packed, with a pixel stride equal to the component count, which is how
    // writeScanLine takes them below.
    renderPageToBuffer(monitor, page, colorSpace, raster.data(), uint32_t(rowBytes), components, false, width, height,
                       preserveBlackText, preserveBlackGraphics, usingOutputIntent, optionalContent,
                       optionalContentEvent);
    // The samples go to a temporary object (LZ4-compressed when the instance
    // compresses its rasters).
    shared_ptr<IInputStream> in;
    shared_ptr<IOutputStream> out;
    // Without compression both streams stay null and are passed to the image that way.
    if (m_compressTemporaryRasters) {
        shared_ptr<IKPLTempStore> store = m_session ? m_session->getTempStore() : nullptr;
        if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> writer;
        store->createTempStreams(reader, writer);
        if (!reader || !writer) fail(KPL_ERR_UNDEFINED, __LINE__);
        in = IInputStream::createFromLz4Compressed(m_classFactory, reader);
        out = IOutputStream::createToLz4Compressed(m_classFactory, writer, true, false);
        if (!in || !out) fail(KPL_ERR_UNDEFINED, __LINE__);
        out->open();
    }
    shared_ptr<IImageFrameWriter> frame;
    shared_ptr<IDOMRawImage> image = IDOMRawImage::create(m_session, frame, colorSpace, width, height, 8, resolution,
                                                          resolution, eImageExtraChannelNone, in, out);
    if (!image || !frame) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // The offset is computed as size_t, because row number times row length can exceed 32 bits
    // within the allowed raster size.
    for (uint32_t y = 0; y < height; ++y) frame->writeScanLine(raster.data() + size_t(rowBytes) * y);
    frame->flush();
    if (out) out->close();
    // Assigned at the very end, so a render that fails leaves the caller's image untouched.
    result = image;
}

void CTulnInstance::renderAntiAliasedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                          const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                          uint32_t resolution, uint8_t superSample, bool preserveBlackText,
                                          bool preserveBlackGraphics) {
    // Renders an RGB page through the antialiasing device into a temporary file and returns an
    // image reading from it. It does not resize the page: the device gets the real resolution, and
    // width and height are derived from the page's own size.
    const char* const function = "KPL::CTulnInstance::renderAntiAliasedPage";
    m_lastPageSetup.clear();
    if (!m_context || m_jobState != eRender) warnAndFail(function, "Not in job!", KPL_ERR_UNDEFINED, __LINE__);
    if (!page) warnAndFail(function, "Bad arguments!", KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The argument counts from zero: the device text gets superSample + 1, so 0 asks for 1 and 15
    // for 16.
    if (superSample > 15)
        warnAndFail(function, "Super sample size out of range (max 15)", KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t width = pixelsFor(page->getWidth(), resolution);
    const uint32_t height = pixelsFor(page->getHeight(), resolution);
    // pixelsFor gives 0 for a size that does not fit 32 bits, while a resolution of 0 would come
    // out as 1 pixel. The resolution is therefore tested by itself.
    if (!resolution || !width || !height) warnAndFail(function, "Bad arguments!", KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_messageLog.clear();
    shared_ptr<IKPLTempStore> store = m_session->getTempStore();
    if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    const RasterFile file = makeRasterFile(*store, m_classFactory, m_compressTemporaryRasters, true);
    beginRender(function, monitor);
    CKPLFS* fs = getKPLFS();
    // The bound name holds the page counter, and the device text holds the pattern out%d.raw. With
    // the counter at 7 the device asks for out7.raw, which is the name bound here.
    const std::string name = format("out%u.raw", m_pageCounter);
    if (!fs->setStreamForFile(file.writer, name))
        warnAndFail(function, "Could not set stream for output file...\n", KPL_ERR_UNDEFINED, __LINE__);
    bindProcessProfiles(function);
    const std::string links = buildDeviceLinkSetup(function);
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(m_classFactory);
    const char* groupIsTarget = pageGroupSpaceIsTarget(page, rgb);
    const ProfileFile* p = m_processProfiles;
    // The file name passes through two rounds of formatting. Four percent signs leave two after
    // this call, and the device reduces those to one when it fills in the page number. Input and
    // output profiles are the same for each family here, since the call has no output intent.
    std::string text = format(
        "[ 10.0 72.0 div 0 0 10.0 72 div 0 0 ] setmatrix\n"
        "<< /Enable16BitTransparency true >> setuserparams\n"
        "<<\n"
        "   /OutputDevice\n"
        "   (antialiased;cc;bits=24;filename=%%%%kpl%%%%out%%d.raw;format=orvoraw;dpi=%u;width=%up;height=%up;"
        "supersample=%u;filter=box)\n"
        "   %s   /BlendingProfileSetup\n"
        "   (RGB=%%kpl%%%s;CMYK=%%kpl%%%s)\n"
        "   /ProfileSetup\n"
        "   (InputGrey=%%kpl%%%s;OutputGrey=%%kpl%%%s;InputRGB=%%kpl%%%s;OutputRGB=%%kpl%%%s;InputCMYK=%%kpl%%%s;"
        "OutputCMYK=%%kpl%%%s;XYZ=%%kpl%%%s)\n"
        ">> setpagedevice\n"
        "<< /VDXIgnorePageGroupSpace %s /Threshold 0 >> setuserparams\n",
        resolution, width, height, unsigned(superSample) + 1, links.c_str(), p[1].name.c_str(), p[2].name.c_str(),
        p[0].name.c_str(), p[0].name.c_str(), p[1].name.c_str(), p[1].name.c_str(), p[2].name.c_str(),
        p[2].name.c_str(), p[3].name.c_str(), groupIsTarget);
    sendPageSetup(std::move(text), kSetupLimit);
    pushHostObject(page);
    DomAdapterState* s = domAdapterStateOf(m_context);
    if (!s) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    // Set after the device has been selected and before the page runs, as the painters look the
    // names up while they paint.
    setSpotNames(contoneSpotRenames());
    s->preserveBlackInText = preserveBlackText;
    s->preserveBlackInGraphics = preserveBlackGraphics;
    s->processSpace = rgb.get();
    s->rgbProcessSpace = 0;
    s->grayProcessSpace = 0;
    // No optional content is installed by this render, so there is no pointer to take back on an
    // error.
    paintPage(page, false);
    // The writer is closed before the image is made from the reader. Compressed data may still sit
    // in the writer until then, and the image would find the end of the file missing.
    file.writer->close();
    shared_ptr<IDOMRawImage> image = IDOMRawImage::createFromStream(m_classFactory, rgb, file.reader, 9);
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    result = image;
    fs->clearStreams();
    ++m_pageCounter;
}

// --- Separations ---------------------------------------------------------------------------------

struct CTulnInstance::SeparationRequest {
    // One bundle for both public forms, with results as images or in frame buffers. It borrows the
    // name lists by pointer, so it must not outlive the call that filled it in. The callers fill
    // it by position, so a new field has to be added at the same place in both.
    const char* function;
    shared_ptr<TulnOrvo::IProgressMonitor> monitor;
    shared_ptr<IDOMFixedPage> page;
    shared_ptr<IDOMColorSpace> space;
    // 0 selects the plain separation device; 1 to 15 select the antialiasing one and are passed on
    // as its aafactor.
    uint8_t antiAliasFactor;
    // At most one of the two may be set. Both add the same alpha separation at the end; they
    // differ in the image form, where the alpha plane comes back inverted and the alpha spot as
    // the device wrote it.
    bool alphaPlane, alphaAsSpot;
    uint32_t width, height, resolution, bits;
    bool preserveBlackText, preserveBlackGraphics, usingOutputIntent;
    const CKPLVector<KPLSysString>* retained;
    const CKPLVector<KPLSysString>* dropped;
    shared_ptr<TulnOrvo::IOptionalContent> optionalContent;
    int32_t optionalContentEvent;
    // Needed when the space has a number of components other than 1, 3 or 4; otherwise the fixed
    // colorant names are used.
    const CKPLVector<KPLSysString>* processNames;
    // In bytes. Zero leaves both sizes in the device text at 0.
    uint64_t bandSize;
    // The frame-buffer form: the planes' memory, byte-swapped samples.
    const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo>* frameBuffers;
    bool byteSwap;
};

// Paints a page into one plane for each process colorant, retained spot and alpha, in that order.
// The planes go to temporary files that become images, or straight to the caller's frame buffers.
// result may be null in the frame-buffer form, where it is not used.
void CTulnInstance::renderSeparations(const SeparationRequest& r, CKPLVector<shared_ptr<IDOMImage>>* result) {
    const char* const function = r.function;
    m_lastPageSetup.clear();
    const bool toBuffers = r.frameBuffers != nullptr;
    if (!m_context || m_jobState != eRender) warnAndFail(function, "Not in job!", KPL_ERR_UNDEFINED, __LINE__);
    if (!r.page || !(r.page->getWidth() > 0) || !(r.page->getHeight() > 0) || !r.space ||
        (r.alphaPlane && r.alphaAsSpot))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (toBuffers && (!r.width || !r.height)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (r.antiAliasFactor > 15)
        warnAndFail(function, "Anti Aliased out of range (max 15)", KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (r.bits != 8 && r.bits != 16) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!toBuffers && (!r.width || !r.height || !r.resolution)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Compares each retained name with each dropped one. A name in both lists would ask for a
    // plane and for no plane at once.
    for (const KPLSysString& a : *r.retained)
        for (const KPLSysString& b : *r.dropped)
            if (a == b)
                failWith(KPL_ERR_GENERAL, __LINE__,
                         "Internal Error: renderSeparatedPage() has a spot colorant that is both retained and dropped.");
    if (r.optionalContent && r.optionalContentEvent == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (refusedKind(r.space->getColorSpaceType()))
        warnAndFail(function, "Unsupported space for rendering!", KPL_ERR_UNDEFINED, __LINE__);
    // Done while the page is still untouched, because it throws for a multi-colour space whose
    // colorant names are missing or of the wrong number.
    const ProcessModel process = processModel(r.space, *r.processNames);

    // The separations: process, the retained spots as the adapter names
    // them, the alpha spot; then the declared-only dropped spots.
    std::vector<std::string> retained;
    for (const KPLSysString& n : *r.retained) {
        if (n == kAlphaSpot) {
            reportWarningMessage(function, "The specified Spot colour name ORVOAlphaAsSpot is reserved.");
            fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }
        retained.emplace_back(n.data(), n.size());
    }
    for (const KPLSysString& n : *r.dropped)
        if (n == kAlphaSpot) {
            reportWarningMessage(function, "The specified Spot colour name ORVOAlphaAsSpot is reserved.");
            fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }
    // Renaming for the retained spots' own sake; without retained spots the additive colorants
    // below can still call for a list.
    const bool rename = envText("ORVO_DISABLE_SPOT_COLOR_RENAME").empty() && !retained.empty();
    std::vector<std::string> separations = process.names;
    const size_t processCount = separations.size();
    // The device matches buffers to separations by position, so the numbers must agree. RGB with
    // two retained spots and the alpha spot needs 3 + 2 + 1 = 6 buffers.
    if (toBuffers && r.frameBuffers->size() !=
                         processCount + retained.size() + (r.alphaAsSpot ? 1 : 0))
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t sampleBytes = r.bits / 8;
    if (toBuffers)
        for (const auto& fb : *r.frameBuffers) {
            // Widened to 64 bits before the sign is changed, as the smallest 32-bit value has no
            // positive counterpart. A pixel stride of 0 is allowed and means packed samples;
            // another value must leave room for one sample.
            const int64_t ps = fb.pixelStride < 0 ? -int64_t(fb.pixelStride) : fb.pixelStride;
            if (!fb.buffer || (fb.pixelStride != 0 && ps < sampleBytes)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // A row must fit its stride: rows that overlap would be written
            // past the memory the stride and height describe.
            const int64_t step = fb.rowStride < 0 ? -int64_t(fb.rowStride) : fb.rowStride;
            // A row reaches from its first sample to the end of its last. At 8 bits, 100 pixels
            // and a pixel stride of 4 that is 4 * 99 + 1 = 397 bytes, which the row stride has to
            // cover.
            if (uint64_t(ps ? ps : sampleBytes) * (r.width - 1) + sampleBytes > uint64_t(step))
                fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        }

    shared_ptr<IKPLTempStore> store;
    if (!toBuffers) {
        store = m_session->getTempStore();
        if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    m_messageLog.clear();
    // Frame buffers are painted at 96 dpi, where a pixel is one unit, so the page is fitted to the
    // pixel size itself. In the image form the page keeps its size and the resolution does the
    // scaling.
    if (toBuffers) fitPage(m_classFactory, r.page, double(r.width), double(r.height));
    beginRender(function, r.monitor);
    // An additive model's own colorants are renamed as on a contone render
    // (the recombined road is the renderer transform's).
    std::vector<std::string> renamed = retained;
    // Red, Green and Blue are added unless the caller retains a spot of that name already, so the
    // list holds no name twice on their account.
    if (process.additive && contoneSpotRenames())
        for (const std::string& n : *contoneSpotRenames())
            if (std::find(renamed.begin(), renamed.end(), n) == renamed.end()) renamed.push_back(n);
    // A null list turns renaming off. That is the case for a subtractive model without retained
    // spots and whenever the environment variable disables it.
    setSpotNames(rename || (process.additive && contoneSpotRenames()) ? &renamed : nullptr);
    for (const std::string& n : retained) {
        // renameSpotColorant gets no more than the context and a name, so setSpotNames has put the
        // list into the context's adapter state beforehand. The plane must carry the name the
        // painters will use, or the spot's marks would not reach it.
        const KPLSysString mapped = renameSpotColorant(m_context, KPLSysString(n.data(), n.size()));
        separations.emplace_back(mapped.data(), mapped.size());
    }
    // The alpha plane is the alpha spot, handed back inverted as the other planes are.
    if (r.alphaAsSpot || r.alphaPlane) separations.emplace_back(kAlphaSpot);
    std::string orderText, declaredText;
    // SeparationOrder lists the planes to be put out, SeparationColorNames the colorants that are
    // known. Dropped spots go into the second list alone, so they are declared but get no plane,
    // file or buffer.
    for (const std::string& n : separations) orderText += hexName(n);
    declaredText = orderText;
    for (const KPLSysString& n : *r.dropped) declaredText += hexName(std::string_view(n.data(), n.size()));

    DomAdapterState* s = domAdapterStateOf(m_context);
    if (!s) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    s->preserveBlackInText = r.preserveBlackText;
    s->preserveBlackInGraphics = r.preserveBlackGraphics;
    s->processSpaceSwitch = r.usingOutputIntent;
    s->processSpace = r.space.get();
    const char* groupIsTarget = pageGroupSpaceIsTarget(r.page, r.space);

    CKPLFS* fs = getKPLFS();
    std::vector<RasterFile> files;
    // One file for each plane, bound under the page number and the separation's name. With the
    // counter at 7, the Cyan plane is out7Cyan.raw, which is what the device's pattern out%d%s.raw
    // gives.
    if (!toBuffers)
        for (const std::string& n : separations) {
            files.push_back(makeRasterFile(*store, m_classFactory, m_compressTemporaryRasters));
            if (!fs->setStreamForFile(files.back().writer, format("out%u%s.raw", m_pageCounter, n.c_str())))
                warnAndFail(function, "Could not set stream for output file...\n", KPL_ERR_UNDEFINED, __LINE__);
        }

    bindProcessProfiles(function);
    const std::string links = buildDeviceLinkSetup(function);
    ProfileFile output[3] = {m_processProfiles[0], m_processProfiles[1], m_processProfiles[2]};
    const uint32_t components = r.space->getNumComponents();
    // The family picks the profile slot to replace. -1 stands for a multi-colour space, which has
    // no slot among gray, RGB and CMYK.
    const int family = components == 1 ? 0 : components == 3 ? 1 : components == 4 ? 2 : -1;
    std::string outputFinal;
    if (family >= 0) {
        getProfileStreamAndNameForSpace(r.space, output[family].stream, output[family].name);
    } else {
        // A multi-colour profile is bound separately and named in an extra OutputFinal item at the
        // end of ProfileSetup. The three ordinary output profiles stay as the job's substitutes.
        shared_ptr<IInputStream> stream;
        KPLSysString name;
        getProfileStreamAndNameForSpace(r.space, stream, name);
        if (!fs->setStreamForFile(stream, std::string_view(name.data(), name.size())))
            failWith(KPL_ERR_GENERAL, __LINE__, "Could not set stream for output multicolor/hifi profile.");
        outputFinal = ";OutputFinal=%kpl%" + std::string(name.data(), name.size());
    }
    for (const ProfileFile& f : output)
        if (!fs->setStreamForFile(f.stream, std::string_view(f.name.data(), f.name.size())))
            warnAndFail(function, "Could not set streams for output profiles!", KPL_ERR_UNDEFINED, __LINE__);
    KPLSysString input[3] = {m_processProfiles[0].name, m_processProfiles[1].name, m_processProfiles[2].name};
    // The family is tested as well, because a multi-colour space has -1 here and there is no input
    // profile to replace.
    if (r.usingOutputIntent && family >= 0) input[family] = output[family].name;

    uint64_t totalSize = 0, bandSize = 0;
    // A requested band size is added to four fifths of the raster memory. If that size is not
    // known, 20,971,520 is taken: a fifth is 4,194,304, four of them are 16,777,216, and a band of
    // 16,777,216 brings the total to 33,554,432 bytes.
    if (r.bandSize) {
        int64_t raster = rasterMemorySize(reserveSize());
        if (raster <= 0) raster = 20971520;
        totalSize = uint64_t(raster) / 5 * 4 + r.bandSize;
        bandSize = r.bandSize;
    }
    const std::string aa = r.antiAliasFactor ? format(";aafactor=%d", int(r.antiAliasFactor)) : std::string();
    const char* const dn = process.deviceN ? ";dn" : "";
    BufferRegistration registration(m_context);
    std::string device;
    if (!toBuffers) {
        device = format("   (filebandseparation%s;cc;bits=%u;totalsize=%llu;bandsize=%llu;parallel;"
                        "filename=%%%%kpl%%%%out%%d%%s.raw;format=%s;dpi=%u;width=%up;height=%up%s%s)\n",
                        r.antiAliasFactor ? "aa" : "", r.bits, (unsigned long long)totalSize,
                        (unsigned long long)bandSize, "orvoraw", r.resolution, r.width, r.height, aa.c_str(), dn);
    } else {
        std::string buffers, strides, pstrides, inverts;
        for (size_t i = 0; i < separations.size(); ++i) {
            const auto& fb = (*r.frameBuffers)[uint32_t(i)];
            // The first pixel of the first row. With negative strides this is not the lowest
            // address of the plane, which BufferRegistration::add works out from the strides.
            uint8_t* first = fb.buffer + fb.byteOffset;
            // Zero is replaced by the sample size before it is used, so the device gets a real
            // distance: 1 byte at 8 bits, 2 at 16.
            const int32_t pixelStride = fb.pixelStride ? fb.pixelStride : int32_t(sampleBytes);
            const int64_t ps = pixelStride < 0 ? -int64_t(pixelStride) : pixelStride;
            // The distance from the first to the last sample of a row. With a pixel stride of -4
            // and 100 pixels the row reaches 396 bytes below its first pixel, and these are passed
            // as the lead.
            const uint64_t across = uint64_t(ps) * (r.width - 1);
            registration.add(first, fb.rowStride, r.height, across + sampleBytes, pixelStride < 0 ? across : 0, false);
            const char* sep = i ? "," : "";
            buffers += sep + format("%p", static_cast<void*>(first));
            strides += sep + format("%d", fb.rowStride);
            pstrides += sep + format("%d", pixelStride);
            // Planes are to come back as the image form gives them: additive process planes and
            // the alpha spot as they are, subtractive process planes and spots inverted. For RGB
            // with one spot and the alpha spot the list reads 0,0,0,1,0.
            const bool alphaSpot = separations[i] == kAlphaSpot;
            const bool additiveProcess = i < processCount && process.additive;
            inverts += sep + std::string(alphaSpot || additiveProcess ? "0" : "1");
        }
        // 96 dpi goes together with the fitting above; a different value here would paint the page
        // at the wrong scale in the buffers. The lists of addresses and strides follow the order
        // of the separations.
        device = format("   (filebandseparation%s;cc;bits=%u;totalsize=%llu;bandsize=%llu;parallel;format=mem;"
                        "buffers=%s;strides=%s;pstrides=%s;inverts=%s;dpi=%u;width=%up;height=%up%s%s%s)\n",
                        r.antiAliasFactor ? "aa" : "", r.bits, (unsigned long long)totalSize,
                        (unsigned long long)bandSize, buffers.c_str(), strides.c_str(), pstrides.c_str(),
                        inverts.c_str(), 96u, r.width, r.height, aa.c_str(), dn, r.byteSwap ? ";bswap" : "");
    }
    // The device has to be selected together with its colorant names, order and model, so they all
    // stand in one setpagedevice dictionary. The line after it uses 65,535 blend steps for 16-bit
    // samples and 1,024 for 8-bit ones.
    std::string text = "[ 10.0 72.0 div 0 0 10.0 72 div 0 0 ] setmatrix\n"
                       "<< /Enable16BitTransparency true >> setuserparams\n"
                       "<< /ColorCorrectProcessSeparations false >> setuserparams\n"
                       "<<\n"
                       "   /OutputDevice\n" +
                       device +
                       format("   %s   /BlendingProfileSetup\n"
                              "   (RGB=%%kpl%%%s;CMYK=%%kpl%%%s)\n"
                              "   /ProfileSetup\n"
                              "   (InputGrey=%%kpl%%%s;OutputGrey=%%kpl%%%s;InputRGB=%%kpl%%%s;OutputRGB=%%kpl%%%s;"
                              "InputCMYK=%%kpl%%%s;OutputCMYK=%%kpl%%%s;XYZ=%%kpl%%%s%s)\n",
                              links.c_str(), output[1].name.c_str(), output[2].name.c_str(), input[0].c_str(),
                              output[0].name.c_str(), input[1].c_str(), output[1].name.c_str(), input[2].c_str(),
                              output[2].name.c_str(), m_processProfiles[3].name.c_str(), outputFinal.c_str()) +
                       "   /SeparationColorNames [ " + declaredText + " ]\n" + "   /SeparationOrder [ " + orderText +
                       " ]\n" + "   /ProcessColorModel " + process.model + "\n" + "   /Separations true\n" +
                       ">> setpagedevice\n" +
                       format("<< /VDXIgnorePageGroupSpace %s /Threshold 0 /MaxBlendSteps %d >> setuserparams\n",
                              groupIsTarget, r.bits == 16 ? 65535 : 1024);
    // The buffer holds the texts' lengths and 4,096 bytes besides.
    sendPageSetup(std::move(text), links.size() + declaredText.size() + orderText.size() + device.size() + kSetupLimit);
    // Set after the device has been selected. They tell the adapter whether the process model is
    // RGB or gray; the other renders set both to 0.
    s->rgbProcessSpace = std::strcmp(process.model, "/DeviceRGB") == 0;
    s->grayProcessSpace = std::strcmp(process.model, "/DeviceGray") == 0;
    pushHostObject(r.page);
    s->optionalContent = r.optionalContent.get();
    s->optionalContentEvent = r.optionalContentEvent;
    // From here an error also takes the optional content out of the adapter, as it has been
    // installed just above.
    paintPage(r.page, true);
    s->optionalContent = nullptr;

    if (!toBuffers) {
        // All writers are closed before the first image is made, so each reader finds its plane
        // complete.
        for (RasterFile& f : files) f.writer->close();
        shared_ptr<IDOMColorSpace> gray = IDOMColorSpaceDeviceGray::create(m_classFactory);
        CKPLVector<shared_ptr<IDOMImage>> planes;
        for (size_t i = 0; i < separations.size(); ++i) {
            shared_ptr<IDOMImage> plane = IDOMRawImage::createFromStream(m_classFactory, gray, files[i].reader, 9);
            if (!plane) fail(KPL_ERR_DOM_CREATE, __LINE__);
            // Alpha is inverted when it was asked for as a plane and left alone as a spot. Other
            // planes are inverted unless they belong to an additive process model: for CMYK with a
            // spot that means five inverted planes, for RGB with a spot the spot alone.
            const bool inverted =
                separations[i] == kAlphaSpot ? r.alphaPlane : (i >= processCount || !process.additive);
            if (inverted) {
                // The inversion is a filter placed over the stored plane, so the samples in the
                // temporary store are left as written.
                plane = IDOMFilteredImage::createWithFilter(m_classFactory, plane,
                                                            IDOMImageInverterFilter::create(m_classFactory));
                if (!plane) fail(KPL_ERR_DOM_CREATE, __LINE__);
            }
            planes.push_back(plane);
        }
        *result = planes;
    }
    fs->clearStreams();
    ++m_pageCounter;
}

void CTulnInstance::renderSeparatedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                        const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                                        const shared_ptr<IDOMColorSpace>& processColorSpace, uint8_t antiAliasFactor,
                                        bool alphaPlane, bool alphaAsSpot, uint32_t width, uint32_t height,
                                        uint32_t resolution, uint32_t bitsPerComponent, bool preserveBlackText,
                                        bool preserveBlackGraphics, bool usingOutputIntent,
                                        const CKPLVector<KPLSysString>& retainedSpots,
                                        const CKPLVector<KPLSysString>& droppedSpots,
                                        const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                        int32_t optionalContentEvent,
                                        const CKPLVector<KPLSysString>& processColorNames, uint64_t bandSize) {
    // Filled by position. The last two values, a null list and false, choose the image form, so
    // the result pointer below must be valid.
    const SeparationRequest r{"KPL::CTulnInstance::renderSeparatedPage",
                              monitor,
                              page,
                              processColorSpace,
                              antiAliasFactor,
                              alphaPlane,
                              alphaAsSpot,
                              width,
                              height,
                              resolution,
                              bitsPerComponent,
                              preserveBlackText,
                              preserveBlackGraphics,
                              usingOutputIntent,
                              &retainedSpots,
                              &droppedSpots,
                              optionalContent,
                              optionalContentEvent,
                              &processColorNames,
                              bandSize,
                              nullptr,
                              false};
    renderSeparations(r, &result);
}

void CTulnInstance::renderSeparatedPageToFrameBuffers(
    const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, const shared_ptr<IDOMFixedPage>& page,
    const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo>& frameBuffers,
    const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t bitsPerComponent, bool byteSwap,
    uint8_t antiAliasFactor, uint32_t width, uint32_t height, bool preserveBlackText, bool preserveBlackGraphics,
    bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots, const CKPLVector<KPLSysString>& droppedSpots,
    const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent, int32_t optionalContentEvent,
    const CKPLVector<KPLSysString>& processColorNames, bool alphaAsSpot, uint64_t bandSize) {
    // The alpha plane is switched off, since alpha reaches frame buffers as a spot. The resolution
    // of 96 matches the one written into the device text for frame buffers.
    const SeparationRequest r{"KPL::CTulnInstance::renderSeparatedPageToFrameBuffers",
                              monitor,
                              page,
                              processColorSpace,
                              antiAliasFactor,
                              false,
                              alphaAsSpot,
                              width,
                              height,
                              96,
                              bitsPerComponent,
                              preserveBlackText,
                              preserveBlackGraphics,
                              usingOutputIntent,
                              &retainedSpots,
                              &droppedSpots,
                              optionalContent,
                              optionalContentEvent,
                              &processColorNames,
                              bandSize,
                              &frameBuffers,
                              byteSwap};
    // No result list: the planes are already in the caller's memory when this returns.
    renderSeparations(r, nullptr);
}

void CTulnInstance::renderSeparatedPageToSize(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                              const shared_ptr<IDOMFixedPage>& page,
                                              CKPLVector<shared_ptr<IDOMImage>>& result,
                                              const shared_ptr<IDOMColorSpace>& processColorSpace, bool alphaAsSpot,
                                              uint32_t width, uint32_t height, uint32_t bitsPerComponent,
                                              bool preserveBlackText, bool preserveBlackGraphics,
                                              bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
                                              const CKPLVector<KPLSysString>& droppedSpots,
                                              const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                              int32_t optionalContentEvent,
                                              const CKPLVector<KPLSysString>& processColorNames, uint64_t bandSize) {
    // Checked here although renderSeparations checks again, because the page is measured and
    // resized before that call.
    if (!page || !(page->getWidth() > 0) || !(page->getHeight() > 0) || !processColorSpace)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A size of 0 stands for the page's own size at one pixel a unit. A width of 816 units gives
    // 816 pixels, and the fitting then leaves that direction unscaled.
    if (!width) width = pixelsFor(page->getWidth(), 96);
    if (!height) height = pixelsFor(page->getHeight(), 96);
    if (!width || !height) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Tested before fitPage, so that a call outside a job does not leave the caller's page
    // resized.
    if (!m_context || m_jobState != eRender)
        warnAndFail("KPL::CTulnInstance::renderSeparatedPageToSize", "Not in job!", KPL_ERR_UNDEFINED, __LINE__);
    fitPage(m_classFactory, page, double(width), double(height));
    // At 96 dpi a page of width by height units fills exactly that many pixels, which is why the
    // fitting above uses the sizes as they are. Antialiasing is off.
    renderSeparatedPage(monitor, page, result, processColorSpace, 0, false, alphaAsSpot, width, height, 96,
                        bitsPerComponent, preserveBlackText, preserveBlackGraphics, usingOutputIntent, retainedSpots,
                        droppedSpots, optionalContent, optionalContentEvent, processColorNames, bandSize);
}

void CTulnInstance::renderSeparatedPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                               const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                               const shared_ptr<IDOMColorSpace>& processColorSpace,
                                               uint32_t resolution, uint32_t bitsPerComponent, bool alphaPlane,
                                               bool preserveBlackText, bool preserveBlackGraphics,
                                               bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
                                               const CKPLVector<KPLSysString>& droppedSpots,
                                               const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                               int32_t optionalContentEvent) {
    // Asks for alpha as a plane and not as a spot, so the image's extra channel comes from an
    // inverted plane. renderPageToImage takes the other way for its alpha.
    renderRecombined(monitor, page, result, processColorSpace, resolution, bitsPerComponent, alphaPlane, false,
                     preserveBlackText, preserveBlackGraphics, usingOutputIntent, retainedSpots, droppedSpots,
                     optionalContent, optionalContentEvent);
}

namespace {
// Shared by all instances in the process and possibly set on one thread while another renders,
// hence atomic. Null means that no ink search is installed.
std::atomic<TulnSpotInkFinder> g_spotInkFinder{nullptr};
}  // namespace

// Hands back the finder that was installed before, so a caller can put it back later. Null removes
// the current one.
TulnSpotInkFinder setTulnSpotInkFinder(TulnSpotInkFinder finder) { return g_spotInkFinder.exchange(finder); }
TulnSpotInkFinder tulnSpotInkFinder() { return g_spotInkFinder.load(); }

namespace {
// Every band plays the page's whole display list again: in the device's
// default bands of 2 MB a large page (74 rows of a 59-inch poster at 150 dpi,
// 77 bands) spent most of its time re-reading the list. A page of up to
// 16 MiB of rows is one band.
constexpr uint64_t kRecombinedBandBytes = uint64_t(16) << 20;
}  // namespace

void CTulnInstance::renderRecombined(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                     const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                     const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                                     uint32_t bitsPerComponent, bool alphaPlane, bool alphaAsSpot,
                                     bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                                     const CKPLVector<KPLSysString>& retainedSpots,
                                     const CKPLVector<KPLSysString>& droppedSpots,
                                     const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                     int32_t optionalContentEvent) {
    // Renders the page as separations and joins the planes into one image, with the alpha plane
    // kept beside the colour channels. With retained spots the image gets a DeviceN space over the
    // process space.
    if (!page || !processColorSpace) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t width = std::max(1u, pixelsFor(page->getWidth(), resolution));
    const uint32_t height = std::max(1u, pixelsFor(page->getHeight(), resolution));
    CKPLVector<shared_ptr<IDOMImage>> planes;
    // No process colorant names are passed, so a space whose number of components is not 1, 3 or 4
    // is refused during this call. That is what lets the code below index the fixed colorant
    // names.
    renderSeparatedPage(monitor, page, planes, processColorSpace, 0, alphaPlane, alphaAsSpot, width, height,
                        resolution, bitsPerComponent, preserveBlackText, preserveBlackGraphics, usingOutputIntent,
                        retainedSpots, droppedSpots, optionalContent, optionalContentEvent, CKPLVector<KPLSysString>(),
                        kRecombinedBandBytes);
    const uint32_t components = processColorSpace->getNumComponents();
    const bool alpha = alphaPlane || alphaAsSpot;
    // The planes are picked by position below: process first, then the retained spots, alpha last.
    // A different number would attach samples to the wrong colorant.
    if (planes.size() != components + retainedSpots.size() + (alpha ? 1 : 0)) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDOMRecombineImage::Data record;
    // Rendered samples: the outputs write them by their rendered-image
    // settings (lossless by default), never as a source photograph.
    record.type = eDITRaw;
    record.colorSpace = processColorSpace;
    const uint32_t channels = components + retainedSpots.size();
    bool inkPlanes = false;
    if (!retainedSpots.empty()) {
        // A DeviceN space of the process colorants and the spots over the
        // process space, each process colorant its own component there. Its
        // tints are ink: a plane of an additive model holds light and is
        // read inverted, its colorant then taking the light of its own
        // component away. A spot's alternate is its look on the page (the
        // ink's colour at full strength in the process space), so that the
        // image seen in the process space still shows it; a spot the page
        // does not use, or with no ink search installed, stays paper.
        const ProcessModel process = processModel(processColorSpace, CKPLVector<KPLSysString>());
        // The process planes arrive as light for an additive model, whereas the tints of the
        // DeviceN space are ink. The flag makes the loop at the end invert those planes; the spots
        // have been inverted already.
        inkPlanes = process.additive;
        const float paper = process.additive ? 1.0f : 0.0f, full = process.additive ? 0.0f : 1.0f;
        CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> inks;
        // Loaded once into a local, so that the test and the call see the same finder even if
        // another thread changes it in between.
        if (const TulnSpotInkFinder finder = tulnSpotInkFinder()) inks = finder(m_classFactory, page, processColorSpace);
        CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
        for (uint32_t i = 0; i < channels; ++i) {
            IDOMColorSpaceDeviceN::CColorantInfo info;
            const std::string& n = i < components ? process.names[i] : std::string(retainedSpots[i - components].c_str());
            info.name.assign(n.data(), n.size());
            // The colour of the colorant at full tint. In RGB paper is 1,1,1 and Red gets 0,1,1,
            // as its ink takes away the red light. In CMYK paper is 0,0,0,0 and Cyan gets 1,0,0,0.
            // For a spot i equals no k, so it starts out as paper.
            for (uint32_t k = 0; k < components; ++k) info.values.push_back(i == k ? full : paper);
            if (i >= components)
                for (const IDOMColorSpaceDeviceN::CColorantInfo& ink : inks)
                    if (ink.name == retainedSpots[i - components] && ink.values.size() == components) {
                        // An ink is taken over when its name matches and it has one value for each
                        // process component. The paper values are removed first and the ink's are
                        // limited to 0 to 1; the first match wins.
                        info.values.clear();
                        for (const float v : ink.values) info.values.push_back(std::min(1.0f, std::max(0.0f, v)));
                        break;
                    }
            info.colorSpace = processColorSpace;
            infos.push_back(info);
        }
        record.colorSpace =
            IDOMColorSpaceDeviceN::createFromColorantInfo(m_classFactory, infos, processColorSpace, processColorSpace);
        if (!record.colorSpace) fail(KPL_ERR_DOM_CREATE, __LINE__);
    }
    for (uint32_t i = 0; i < channels; ++i) {
        shared_ptr<IDOMImage> plane = planes[i];
        // Spots are left out, since their planes already hold ink. Inverting them again would show
        // full ink where the page has none.
        if (inkPlanes && i < components) {
            plane = IDOMFilteredImage::createWithFilter(m_classFactory, plane,
                                                        IDOMImageInverterFilter::create(m_classFactory));
            if (!plane) fail(KPL_ERR_DOM_CREATE, __LINE__);
        }
        record.channelImages.push_back(plane);
    }
    // The alpha separation is added last by renderSeparations, so it is the last plane whatever
    // the number of spots.
    if (alpha) record.extraImage = planes[planes.size() - 1];
    shared_ptr<IDOMRecombineImage> image = createInstance<IDOMRecombineImage>(m_classFactory, &record);
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    result = image;
}

}  // namespace KPL

namespace KPL {

// --- Screens -------------------------------------------------------------------------------------

namespace {

using Renderer = TulnOrvo::ITulnRenderer;

// Expects the halftone dictionary on the stack. It stores it in userdict as VDXHalftone and then
// installs it from there. The stored copy is what the BeginPage procedure in the screen set-up
// installs again when a page begins.
const char* const kHalftoneEnd = "userdict exch /VDXHalftone exch put\nuserdict /VDXHalftone get sethalftone\n";
// Limit on the cells of one threshold array. 255 by 257 is 65,535 and passes; 256 by 256 is 65,536
// and is refused.
constexpr uint64_t kMaxThresholds = 65535;

// One colorant's spot screen, for use inside a type 5 halftone. The indent shapes the text and has
// no effect on the result.
std::string spotDictionary(const char* indent, float frequency, float angle) {
    const std::string i = indent;
    return i + "<<\n" + i + "    /HalftoneType 1\n" + i + format("    /Frequency %f\n", double(frequency)) + i +
           format("    /Angle %f\n", double(angle)) + i + "    /SpotFunction { systemdict /defaultspot get exec } bind\n" +
           i + ">>\n";
}

// Writes a type 3 halftone with its thresholds as a hex string. bytes must hold width times height
// values, which the callers check before they come here. The space is reserved in advance, at two
// characters a threshold.
std::string thresholdDictionary(uint32_t width, uint32_t height, const uint8_t* bytes) {
    std::string text = format("<<\n   /HalftoneType 3\n   /Width  %u\n   /Height %u\n   /Thresholds <", width, height);
    const uint64_t n = uint64_t(width) * height;
    text.reserve(text.size() + size_t(n) * 2 + 8);
    static const char kHex[] = "0123456789abcdef";
    for (uint64_t k = 0; k < n; ++k) {
        // High half first, as PostScript reads hex strings: a threshold of 128 is written as 80.
        text += kHex[bytes[k] >> 4];
        text += kHex[bytes[k] & 15];
    }
    text += ">\n>>\n";
    return text;
}

// Keys for the type 5 halftone, each with its line end. They follow the order of the names in
// processModel, so that entry i of the caller's angles or arrays belongs to plane i.
const char* const kGrayName[] = {"/Gray\n"};
const char* const kRGBNames[] = {"/Red\n", "/Green\n", "/Blue\n"};
const char* const kCMYKNames[] = {"/Cyan\n", "/Magenta\n", "/Yellow\n", "/Black\n"};

const char* const* colorantNameLines(uint32_t components) {
    // Counts other than 1 and 3 get the CMYK names. The colour branches of halftoneSetup let 3 and
    // 4 through and nothing else, so the index stays inside the table.
    return components == 1 ? kGrayName : components == 3 ? kRGBNames : kCMYKNames;
}

}  // namespace

// Turns the caller's screen into PostScript by trying its type against the known classes one after
// another. Bad combinations throw before text is returned, so nothing of a refused screen is sent.
std::string CTulnInstance::halftoneSetup(const Renderer::IHalftone* halftone, uint32_t components) {
    if (!halftone || components == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    std::string text = "<< /Threshold 0 >> setuserparams\n";
    if (auto* spot = dynamic_cast<const Renderer::CSpotHalftone*>(halftone)) {
        if (components > 1) failWith(KPL_ERR_GENERAL, __LINE__, "Simple spot halftone provided when rendering to color");
        // A single screen has no angle of its own, so 45 degrees is fixed here. It applies to gray
        // targets; colour ones need an angle for each colorant.
        text += format("<<\n   /HalftoneType 1\n   /Frequency %f\n   /Angle 45\n"
                       "   /SpotFunction { systemdict /defaultspot get exec } bind\n>>\n",
                       double(spot->frequency));
        text += kHalftoneEnd;
        text += format("<< /UseFullResolutionForImageFlattening %s >> setuserparams\n",
                       spot->useFullResolutionForImageFlattening ? "true" : "false");
    } else if (auto* colour = dynamic_cast<const Renderer::CColorSpotHalftone*>(halftone)) {
        if (components != 3 && components != 4)
            failWith(KPL_ERR_GENERAL, __LINE__, "Color spot halftone provided when rendering to mono");
        if (colour->angles.size() != components)
            failWith(KPL_ERR_GENERAL, __LINE__, "Incorrect number of angles in color spot halftone for rendering target");
        text += "<<\n   /HalftoneType 5\n";
        const char* const* names = colorantNameLines(components);
        for (uint32_t i = 0; i < components; ++i)
            text += names[i] + spotDictionary("    ", colour->frequency, colour->angles[i]);
        // A type 5 halftone must have a Default entry for colorants it does not name. It takes the
        // first colorant's angle.
        text += "/Default\n" + spotDictionary("    ", colour->frequency, colour->angles[0]);
        text += ">>\n";
        text += kHalftoneEnd;
        text += format("<< /UseFullResolutionForImageFlattening %s >> setuserparams\n",
                       colour->useFullResolutionForImageFlattening ? "true" : "false");
    } else if (auto* array = dynamic_cast<const Renderer::CThresholdArrayHalftone*>(halftone)) {
        if (components > 1) failWith(KPL_ERR_GENERAL, __LINE__, "Threshold halftone provided when rendering to color");
        const uint64_t n = uint64_t(array->width) * array->height;
        if (n > kMaxThresholds) failWith(KPL_ERR_GENERAL, __LINE__, "Threshold halftone array size exceeds 65535");
        // The array must hold what its size says: the text never reads past it.
        if (n == 0 || array->thresholds.size() < n) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        text += thresholdDictionary(array->width, array->height, array->thresholds.data());
        text += kHalftoneEnd;
        text += "<< /UseFullResolutionForImageFlattening false >> setuserparams\n";
    } else if (auto* arrays = dynamic_cast<const Renderer::CColorThresholdArrayHalftone*>(halftone)) {
        if (components != 3 && components != 4)
            failWith(KPL_ERR_GENERAL, __LINE__, "Color spot halftone provided when rendering to mono");
        if (arrays->arrays.size() != components)
            failWith(KPL_ERR_GENERAL, __LINE__, "Incorrect number of angles in color spot halftone for rendering target");
        // Sizes are all checked before the text is started. The number of thresholds is checked in
        // the loop below, just before the bytes are read.
        for (const auto& a : arrays->arrays)
            if (uint64_t(a.width) * a.height > kMaxThresholds)
                failWith(KPL_ERR_GENERAL, __LINE__, "Threshold halftone array size exceeds 65535");
        text += "<<\n   /HalftoneType 5\n";
        const char* const* names = colorantNameLines(components);
        // Runs one step past the colorants, so three components give four entries: Red, Green,
        // Blue and Default.
        for (uint32_t i = 0; i <= components; ++i) {
            // The Default entry repeats the first colorant's screen.
            const auto& a = arrays->arrays[i < components ? i : 0];
            const uint64_t n = uint64_t(a.width) * a.height;
            if (n == 0 || a.thresholds.size() < n)
                failWith(KPL_ERR_GENERAL, __LINE__, "Internal error while emitting threshold array halftone");
            text += i < components ? names[i] : "/Default\n";
            text += thresholdDictionary(a.width, a.height, a.thresholds.data());
        }
        text += ">>\n";
        text += kHalftoneEnd;
        text += "<< /UseFullResolutionForImageFlattening false >> setuserparams\n";
    } else if (auto* level = dynamic_cast<const Renderer::CThresholdHalftone*>(halftone)) {
        if (components > 1) failWith(KPL_ERR_GENERAL, __LINE__, "Threshold halftone provided when rendering to color");
        // A single level becomes a 16 by 16 array in which all 256 cells hold that level, so each
        // pixel is cut at the same threshold.
        const std::vector<uint8_t> flat(256, level->level);
        text += thresholdDictionary(16, 16, flat.data());
        text += kHalftoneEnd;
        text += "<< /UseFullResolutionForImageFlattening false >> setuserparams\n";
    } else if (auto* eds = dynamic_cast<const Renderer::CEDSHalftone*>(halftone)) {
        if (eds->dropSizes < 1 || eds->dropSizes > 8) failWith(KPL_ERR_GENERAL, __LINE__, "EDS drop sizes out of range");
        // This type is sent as user parameters and not as a halftone dictionary, so kHalftoneEnd
        // is not added. renderScreens also chooses the eds item and 8 bits for it.
        text += format("<< /EDSParams\n    <<\n        /DropSizes %u\n        /WeightRows %u\n        /WeightColumns %u\n"
                       "        /PixelColumn %u\n        /Weights [",
                       eds->dropSizes, eds->weightRows, eds->weightColumns, eds->pixelColumn);
        for (uint8_t w : eds->weights) text += format(" %u", unsigned(w));
        text += format(" ]\n        /Denominator %u\n        /UseSerpentine %u\n        /Perturbation %f    >>\n"
                       ">> setuserparams\n",
                       eds->denominator, eds->serpentine ? 1u : 0u, double(eds->perturbation));
    } else {
        failWith(KPL_ERR_GENERAL, __LINE__, "Unknown halftone type!");
    }
    return text;
}

struct CTulnInstance::ScreenRequest {
    // Shared by the two public forms of a screened render. Lists and halftone are borrowed for the
    // length of the call, and both callers fill it by position. A non-null buffers list selects
    // the to-buffers form.
    const char* function;
    shared_ptr<TulnOrvo::IProgressMonitor> monitor;
    shared_ptr<IDOMFixedPage> page;
    shared_ptr<IDOMColorSpace> space;
    uint32_t resolution;
    const Renderer::IHalftone* halftone;
    bool colorManaged, preserveBlackText, preserveBlackGraphics, usingOutputIntent;
    shared_ptr<TulnOrvo::IOptionalContent> optionalContent;
    int32_t optionalContentEvent;
    // The to-buffers form.
    const CKPLVector<uint8_t*>* buffers;
    const CKPLVector<int32_t>* strides;
    // Used by the to-buffers form. For images the size is worked out from the page and the
    // resolution, and these are passed as 0.
    uint32_t width, height;
};

// Renders a page through a halftone into one plane for each process colorant. It runs along the
// lines of renderSeparations, without spots or alpha, and sends the screen between the page set-up
// and the page.
void CTulnInstance::renderScreens(const ScreenRequest& r, CKPLVector<shared_ptr<IDOMImage>>* result) {
    const char* const function = r.function;
    const bool toBuffers = r.buffers != nullptr;
    m_lastPageSetup.clear();
    if (!m_context || m_jobState != eRender) warnAndFail(function, "Not in job!", KPL_ERR_UNDEFINED, __LINE__);
    if (!r.page || !(r.page->getWidth() > 0) || !(r.page->getHeight() > 0) || !r.space) {
        if (!toBuffers) reportWarningMessage(function, "Bad arguments!");
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    if (refusedKind(r.space->getColorSpaceType()))
        warnAndFail(function, "Unsupported space for rendering!", KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t components = r.space->getNumComponents();
    if (components != 1 && components != 3 && components != 4)
        warnAndFail(function, "Unsupported number of base components!", KPL_ERR_UNDEFINED, __LINE__);
    if (r.optionalContent && r.optionalContentEvent == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The pointer doubles as a flag. For this screen type the device runs with 8 bits and the eds
    // item, for the others with 1 bit.
    auto* eds = dynamic_cast<const Renderer::CEDSHalftone*>(r.halftone);
    const uint32_t bits = eds ? 8 : 1;
    uint32_t width = r.width, height = r.height;
    if (toBuffers) {
        if (!width || !height || r.buffers->size() != components || r.strides->size() != components)
            fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The rows hold 4 bits a pixel when there is more than one drop size, otherwise 1. They
        // are rounded up to whole bytes: 100 pixels take 107 / 8 = 13 bytes at 1 bit and 407 / 8 =
        // 50 at 4 bits.
        const uint64_t perPixel = eds && eds->dropSizes > 1 ? 4 : 1;
        const uint64_t rowBytes = (uint64_t(width) * perPixel + 7) / 8;
        for (uint32_t i = 0; i < components; ++i) {
            if (!(*r.buffers)[i]) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // Widened before the sign is changed, so that the smallest 32-bit stride does not
            // overflow. Negative strides are allowed for rows that go upwards in memory.
            const int64_t stride = (*r.strides)[i];
            if (uint64_t(stride < 0 ? -stride : stride) < rowBytes)
                failWith(KPL_ERR_GENERAL, __LINE__, "Strides too small for rendered result");
        }
    } else {
        width = pixelsFor(r.page->getWidth(), r.resolution);
        height = pixelsFor(r.page->getHeight(), r.resolution);
        if (!r.resolution || !width || !height) warnAndFail(function, "Bad arguments!", KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    shared_ptr<IKPLTempStore> store;
    if (!toBuffers) {
        store = m_session->getTempStore();
        if (!store) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    m_messageLog.clear();
    // The to-buffers form runs at 48 dpi, two units a pixel, so the page is fitted to twice the
    // pixel size. The image form leaves the page as it is.
    if (toBuffers) fitPage(m_classFactory, r.page, 2.0 * width, 2.0 * height);
    beginRender(function, r.monitor);
    // An empty list of names is enough, because the component count has been limited to 1, 3 or 4
    // above.
    const ProcessModel process = processModel(r.space, CKPLVector<KPLSysString>());
    const char* groupIsTarget = pageGroupSpaceIsTarget(r.page, r.space);
    CKPLFS* fs = getKPLFS();
    std::vector<RasterFile> files;
    if (!toBuffers)
        for (const std::string& n : process.names) {
            files.push_back(makeRasterFile(*store, m_classFactory, m_compressTemporaryRasters));
            if (!fs->setStreamForFile(files.back().writer, format("out%u%s.raw", m_pageCounter, n.c_str())))
                warnAndFail(function, "Could not set stream for output file...\n", KPL_ERR_UNDEFINED, __LINE__);
        }
    // Stays empty without colour management. Then no profiles are bound, the set-up has no
    // ProfileSetup entry and the cc item is left out of the device text.
    std::string profileLines;
    if (r.colorManaged) {
        bindProcessProfiles(function);
        const std::string links = buildDeviceLinkSetup(function);
        ProfileFile output[3] = {m_processProfiles[0], m_processProfiles[1], m_processProfiles[2]};
        const int family = components == 1 ? 0 : components == 3 ? 1 : 2;
        getProfileStreamAndNameForSpace(r.space, output[family].stream, output[family].name);
        for (const ProfileFile& f : output)
            if (!fs->setStreamForFile(f.stream, std::string_view(f.name.data(), f.name.size())))
                warnAndFail(function, "Could not set streams for output profiles!", KPL_ERR_UNDEFINED, __LINE__);
        KPLSysString input[3] = {m_processProfiles[0].name, m_processProfiles[1].name, m_processProfiles[2].name};
        if (r.usingOutputIntent) input[family] = output[family].name;
        profileLines = links + format("   /BlendingProfileSetup\n"
                                      "   (RGB=%%kpl%%%s;CMYK=%%kpl%%%s)\n"
                                      "   /ProfileSetup\n"
                                      "   (InputGrey=%%kpl%%%s;OutputGrey=%%kpl%%%s;InputRGB=%%kpl%%%s;"
                                      "OutputRGB=%%kpl%%%s;InputCMYK=%%kpl%%%s;OutputCMYK=%%kpl%%%s;XYZ=%%kpl%%%s)\n",
                                      output[1].name.c_str(), output[2].name.c_str(), input[0].c_str(),
                                      output[0].name.c_str(), input[1].c_str(), output[1].name.c_str(),
                                      input[2].c_str(), output[2].name.c_str(), m_processProfiles[3].name.c_str());
    }
    std::string names;
    // The same list serves as the known colorants and as the output order, as there are no spots
    // to declare. It therefore counts twice in the size limit further down.
    for (const std::string& n : process.names) names += hexName(n);
    BufferRegistration registration(m_context);
    std::string device;
    const char* const cc = r.colorManaged ? "cc;" : "";
    const char* const edsItem = eds ? "eds;" : "";
    if (toBuffers) {
        std::string buffers, strides;
        // The bits a pixel the rows hold, as the stride check counts them.
        const uint64_t perPixel = eds && eds->dropSizes > 1 ? 4 : 1;
        for (uint32_t i = 0; i < components; ++i) {
            registration.add((*r.buffers)[i], (*r.strides)[i], height, (uint64_t(width) * perPixel + 7) / 8, 0, false);
            buffers += (i ? "," : "") + format("%p", static_cast<void*>((*r.buffers)[i]));
            strides += (i ? "," : "") + format("%d", (*r.strides)[i]);
        }
        // Additive planes are written as they are, CMYK planes inverted, one entry for each
        // buffer. This is the rule renderSeparations applies to its process planes.
        const char* inverts = components == 1 ? "0" : components == 3 ? "0,0,0" : "1,1,1,1";
        device = format("   (filebandseparation%s;%s%sbits=%u;parallel;dpi=%u;width=%up;height=%up;format=mem;"
                        "buffers=%s;strides=%s;inverts=%s)\n",
                        "", cc, edsItem, bits, 48u, width, height, buffers.c_str(), strides.c_str(), inverts);
    } else {
        device = format("   (filebandseparation%s;%s%sbits=%u;parallel;dpi=%u;width=%up;height=%up;format=%s;"
                        "filename=%%%%kpl%%%%out%%d%%s.raw)\n",
                        "", cc, edsItem, bits, r.resolution, width, height, "orvoraw");
    }
    // The BeginPage procedure installs the stored screen again when a page begins, because
    // activating a page device sets the halftone anew. It checks that VDXHalftone is known, as the
    // very first set-up runs before a screen has been sent.
    std::string text = "[ 10.0 72.0 div 0 0 10.0 72 div 0 0 ] setmatrix\n"
                       "<< /Enable16BitTransparency true >> setuserparams\n"
                       "<< /ColorCorrectProcessSeparations false >> setuserparams\n"
                       "<<\n"
                       "   /OutputDevice\n" +
                       device + "   " + profileLines + "   /SeparationColorNames [ " + names + " ]\n" +
                       "   /SeparationOrder [ " + names + " ]\n" + "   /ProcessColorModel " + process.model + "\n" +
                       "   /Separations true\n" +
                       "   /BeginPage { userdict /VDXHalftone known { userdict /VDXHalftone get sethalftone } if } "
                       "bind>> setpagedevice\n" +
                       format("<< /VDXIgnorePageGroupSpace %s /MaxBlendSteps %d >> setuserparams\n", groupIsTarget,
                              1024) +
                       "<< /IgnoreCriticalDpiForDefaultSpot true >> setuserparams\n";
    sendPageSetup(std::move(text), profileLines.size() + names.size() * 2 + device.size() + kSetupLimit);
    // The screen comes after the set-up: a refused one fails here, before the page.
    const std::string screen = halftoneSetup(r.halftone, components);
    // Appended to the recorded set-up, so m_lastPageSetup shows the screen the page was painted
    // with. It goes to the interpreter as a text of its own and is not part of the length limit.
    m_lastPageSetup += screen;
    sendPostScript(screen.c_str());

    pushHostObject(r.page);
    DomAdapterState* s = domAdapterStateOf(m_context);
    if (!s) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Orvo private structure missing");
    s->optionalContent = r.optionalContent.get();
    s->optionalContentEvent = r.optionalContentEvent;
    // Turns renaming off, so that a list left in the adapter by an earlier contone or separation
    // render does not act on this page.
    setSpotNames(nullptr);
    s->preserveBlackInText = r.preserveBlackText;
    s->preserveBlackInGraphics = r.preserveBlackGraphics;
    s->processSpaceSwitch = r.usingOutputIntent;
    s->processSpace = r.space.get();
    s->rgbProcessSpace = 0;
    s->grayProcessSpace = 0;
    paintPage(r.page, true);
    s->optionalContent = nullptr;
    if (!toBuffers) {
        for (RasterFile& f : files) f.writer->close();
        shared_ptr<IDOMColorSpace> gray = IDOMColorSpaceDeviceGray::create(m_classFactory);
        CKPLVector<shared_ptr<IDOMImage>> planes;
        // One image for each process colorant, in the order of process.names. No inverting filter
        // is put over them, so they hold the samples as the device wrote them to the files.
        for (RasterFile& f : files) {
            shared_ptr<IDOMImage> plane = IDOMRawImage::createFromStream(m_classFactory, gray, f.reader, 9);
            if (!plane) fail(KPL_ERR_DOM_CREATE, __LINE__);
            planes.push_back(plane);
        }
        *result = planes;
    }
    fs->clearStreams();
    ++m_pageCounter;
}

void CTulnInstance::renderScreenedPageToBuffers(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                                const shared_ptr<IDOMFixedPage>& page,
                                                const shared_ptr<IDOMColorSpace>& processColorSpace,
                                                const CKPLVector<uint8_t*>& buffers,
                                                const CKPLVector<int32_t>& strides, uint32_t width, uint32_t height,
                                                const Renderer::IHalftone* halftone, bool colorManaged,
                                                bool preserveBlackText, bool preserveBlackGraphics,
                                                bool usingOutputIntent,
                                                const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                                int32_t optionalContentEvent) {
    // The resolution of 48 is the one written into the device text for buffers, to which the page
    // is fitted.
    const ScreenRequest r{"KPL::CTulnInstance::renderScreenedPageToBuffers",
                          monitor,
                          page,
                          processColorSpace,
                          48,
                          halftone,
                          colorManaged,
                          preserveBlackText,
                          preserveBlackGraphics,
                          usingOutputIntent,
                          optionalContent,
                          optionalContentEvent,
                          &buffers,
                          &strides,
                          width,
                          height};
    renderScreens(r, nullptr);
}

void CTulnInstance::renderScreenedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                       const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                                       const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                                       const Renderer::IHalftone* halftone, bool colorManaged,
                                       bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                                       const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                       int32_t optionalContentEvent) {
    // The null lists choose the image form, and with it the size taken from the page and the
    // resolution.
    const ScreenRequest r{"KPL::CTulnInstance::renderScreenedPage",
                          monitor,
                          page,
                          processColorSpace,
                          resolution,
                          halftone,
                          colorManaged,
                          preserveBlackText,
                          preserveBlackGraphics,
                          usingOutputIntent,
                          optionalContent,
                          optionalContentEvent,
                          nullptr,
                          nullptr,
                          0,
                          0};
    renderScreens(r, &result);
}

}  // namespace KPL

namespace KPL {

// Registers the device families that the set-up texts refer to. It can be called from several
// threads and more than once: the first call does the work, and others that arrive meanwhile wait
// until it is done.
void tulnRegisterRenderDevices() {
    static std::once_flag once;
    std::call_once(once, [] {
        disclistRegister();
        pageRasterRegister();
        rasterOutRegister();
        fileOutputRegister();
    });
}

}  // namespace KPL
