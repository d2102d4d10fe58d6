// The "dist" output device and its DOM-painting page device "@distpage".
#include "distdevice.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "distlayers.h"
#include "distpaint.h"
#include "distiller2.h"
#include "domadapter.h"
#include "graphics.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmpdfscan.h"

namespace {

// Becomes the job's byte budget for a page thumbnail. 0xE00000 is 14,680,064 bytes, so three bytes
// a pixel fit up to 4,893,354 pixels.
constexpr int64_t kRasterMemoryLimit = 0xE00000;
// Counts characters without the terminator; the buffers in DistOptions are one byte longer.
constexpr size_t kMaxOptionText = 512;
// 200 inches are 14400 points, exactly kMaxPoints, so a page of the default size passes the strict
// comparison in distPageSetup and gets no user unit.
constexpr double kDefaultInches = 200;
// A side of more pixels (at 288 dpi) than this refuses the string.
constexpr double kMaxSidePixels = 16777216;
constexpr float kMaxPoints = 14400;

struct DistOptions {
    int32_t points[2];
    char fileName[kMaxOptionText + 1];
    char temp[kMaxOptionText + 1];
};

// A dimension item: inches at 288 dpi (halves away from zero), or pixels.
bool readSide(VmContext* ctx, const char* text, int32_t* points) {
    double x = 0;
    if (devParseDimension(ctx, text, &x) != 0 || !std::isfinite(x) || x == 0) return false;
    // A positive item is inches: 8.5 gives 2448 pixels and so 612 points. A negative one is a
    // pixel count: -1000 gives 1000 pixels and 250 points.
    const double pixels = x > 0 ? std::round(x * 288) : std::fabs(x);
    if (!(pixels >= 1 && pixels <= kMaxSidePixels)) return false;
    *points = int32_t(pixels * 72 / 288);
    // One to three pixels truncate to 0 points; such a side is refused rather than stored as an
    // empty page.
    return *points >= 1;
}

// Copies the value up to the next semicolon or the end of the string. An empty value is accepted,
// 512 characters still fit, and 513 refuse the whole option string.
bool readText(const char* text, char* out) {
    const char* end = std::strchr(text, ';');
    const size_t n = end ? size_t(end - text) : std::strlen(text);
    if (n > kMaxOptionText) return false;
    std::memcpy(out, text, n);
    out[n] = 0;
    return true;
}

// 1 when every item matches a key, else 0.
int parseOptions(VmContext* ctx, const char* s, DistOptions* o) {
    // The defaults go in first, so an item that is absent keeps its default, and of two items with
    // one key the later wins.
    std::memset(o, 0, sizeof *o);
    o->points[0] = o->points[1] = int32_t(kDefaultInches * 72);
    std::strcpy(o->fileName, "tuln.pdf");
    // Text before the first semicolon is skipped, so a string without one yields the defaults and
    // succeeds. The semicolon is matched as part of the key, which means ";;" or a trailing ";" is
    // an item without a key and refuses the string.
    for (const char* p = std::strchr(s, ';'); p; p = std::strchr(p + 1, ';')) {
        bool ok = false;
        if (std::strncmp(p, ";width=", 7) == 0) ok = readSide(ctx, p + 7, &o->points[0]);
        else if (std::strncmp(p, ";height=", 8) == 0) ok = readSide(ctx, p + 8, &o->points[1]);
        else if (std::strncmp(p, ";filename=", 10) == 0) ok = readText(p + 10, o->fileName);
        else if (std::strncmp(p, ";temp=", 6) == 0) ok = readText(p + 6, o->temp);
        if (!ok) return 0;
    }
    return 1;
}

// An empty text still takes one byte, so a null result can only mean that memory ran out.
// distCloseJob frees the copies kept in the job.
char* copyText(VmContext* ctx, const char* text) {
    const size_t n = std::strlen(text);
    auto* c = static_cast<char*>(memAlloc(ctx, n + 1));
    if (c) std::memcpy(c, text, n + 1);
    return c;
}

// The clip-box test off on the top node, its descriptor copy and the chain,
// so that marks outside the clip box still reach the distiller.
void clearClipTest(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (DeviceNode* top = gs->chain) {
        top->flags &= ~DEV_CLIP_TEST;
        if (top->desc) top->desc->flags &= ~DEV_CLIP_TEST;
    }
    gs->devFlags &= ~DEV_CLIP_TEST;
}

// The environment's kerning precision: digits from a C long of at least 0.
// More than nine would only add digits the number writer drops.
void kernPrecision(DistState* job, bool dom) {
    int32_t digits = dom ? 2 : 0;
    // Outside DOM painting the variable is not read: 0 digits, multiplier 1, step 0.5. With the
    // DOM default of 2 digits the multiplier is 100 and the step 0.005, half a unit of the last
    // digit kept.
    if (dom)
        if (const char* text = std::getenv("Q_KERN_PRECISION_DIGITS")) {
            const long n = std::strtol(text, nullptr, 10);
            // A negative number leaves the default of 2. Text that does not start with a number
            // reads as 0 and therefore sets 0 digits.
            if (n >= 0) digits = n > 9 ? 9 : int32_t(n);
        }
    float multiplier = 1;
    for (int32_t i = 0; i < digits; ++i) multiplier *= 10;
    job->kernDecimals = digits;
    job->device.kernMultiplier = multiplier;
    job->device.kernStep = 0.5f / multiplier;
}

// True for a nonzero decimal number, negative ones included; unset, empty or worded values such as
// "yes" count as false.
bool envFlag(const char* name) {
    const char* text = std::getenv(name);
    return text && std::strtol(text, nullptr, 10) != 0;
}

void hookNothing(VmContext*, DistState*) {}
// distDeviceOpen calls the opened hook without testing for null, so the slot needs a procedure
// even when there is nothing to do.
int hookOpened(VmContext*, DistState*, void*) { return 0; }
int hookPage(VmContext*, DistState*, void*, int) { return 0; }

DistState* jobOf(DeviceNode* node) { return static_cast<DistState*>(node->priv); }

int pageOk(VmContext*, DeviceNode*) { return 0; }
int pagePath(VmContext*, PathObj*, int, DeviceNode*) { return 0; }
int pageShape(VmContext*, ShapeObj*, DeviceNode*) { return 0; }
int pageClip(VmContext*, int, DeviceNode*) { return 0; }
int pageGlyphs(VmContext*, const void*, int, DeviceNode*) { return 0; }
int pageImage(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int pageRadial(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t, DeviceNode*) {
    return 0;
}

// The job arrives after the open, through control 0x13804. Until then priv is null, and controls 5
// and 8 answer configurationerror.
int pageOpen(VmContext*, DeviceNode* node) {
    node->priv = nullptr;
    return 0;
}

// Here the device frees the job's contents and the record itself, unlike outClose, which leaves
// the record to "@page". Clearing priv makes a second close do nothing.
int pageClose(VmContext* ctx, DeviceNode* node) {
    if (DistState* job = jobOf(node)) {
        distCloseJob(ctx, job);
        memFree(ctx, job);
        node->priv = nullptr;
    }
    return 0;
}

int installRecord(VmContext* ctx, DistState* job) {
    // The new dictionary is made before the old one is released, so a failure leaves the current
    // page device in place. gs->pd points at the record of that dictionary and has to change
    // together with it.
    const VmValue dict = distMakePageRecord(ctx, job);
    if (vmIsCode(dict)) return int(dict);
    GsState* gs = gsCurrent(ctx);
    if (gs->pageDevice) objRelease(ctx, gs->pageDevice);
    gs->pageDevice = dict;
    gs->pd = pageRecordOf(dict);
    return 0;
}

int pageControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DistState* job = jobOf(node);
    switch (code) {
    case 4: return devInitGraphics(ctx);
    case 5: {
        if (!job) return E_configurationerror;
        // A block of another size is treated as no request dictionary, not as an error;
        // distPageSetup then works from the current page record alone.
        VmDict* dict = block && size == sizeof(VmDict*) ? *static_cast<VmDict**>(block) : nullptr;
        return distPageSetup(ctx, job, gsCurrent(ctx)->pd, dict);
    }
    case 8:
        if (!job) return E_configurationerror;
        return installRecord(ctx, job);
    case 0x13804:
        // The block holds a pointer to the job, not the job itself, so the size tested is that of
        // a pointer.
        if (!block || size != sizeof(DistState*)) return E_typecheck;
        node->priv = *static_cast<DistState**>(block);
        return 0;
    // These requests end here with success and do not reach a device below; codes that are not
    // listed are forwarded to node->next.
    case 1: case 2: case 3: case 6: case 9: case 10: case 11: case 14: case 16: case 32:
    case 0x10501: case 0x10502: case 0x10503: case 0x10504: case 0x10505: case 0x10506: case 0x10507:
    case 0x10508: case 0x10509: case 0x10A0F: case 0x10A12: case 0x14012: case 0x14013:
        return 0;
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

DeviceDescriptor makeDistPage() {
    DeviceDescriptor d{};
    d.name = "@distpage";
    d.flags = 0x10C06012u;
    d.state = 0;
    d.setPath = pagePath;
    d.setShape = pageShape;
    d.fill = pageOk;
    d.stroke = pageOk;
    d.clip = pageClip;
    d.glyphMasks = pageGlyphs;
    d.imageBegin = pageImage;
    d.imageEnd = pageOk;
    d.imageData = pageImage;
    d.open = pageOpen;
    d.close = pageClose;
    d.beginPage = pageOk;
    d.radialBlend = pageRadial;
    d.control = pageControl;
    return d;
}

// The page-mode procedures of "@page"'s output interface.
DistState* clientOf(PageOutput* out) { return static_cast<DistState*>(out->client); }
int outClose(VmContext* ctx, PageOutput* out) {
    if (DistState* job = clientOf(out)) distCloseJob(ctx, job);
    return 0;
}
VmValue outMakeRecord(VmContext* ctx, PageOutput* out) { return distMakePageRecord(ctx, clientOf(out)); }
int outSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* record, void* argument) {
    VmDict* dict = argument ? *static_cast<VmDict**>(argument) : nullptr;
    return distPageSetup(ctx, clientOf(out), record, dict);
}

// The page procedures of a distiller page device: every page shown is a page
// of the file (EndPage answers true but for the device's deactivation).
int putPageProcedures(VmContext* ctx, VmDict* dict) {
    static const char* const kProcedures[][2] = {
        {"BeginPage", "{pop}"}, {"EndPage", "{exch pop 2 ne}"}, {"Install", "{}"}};
    // With EndPage the interpreter leaves a page count and, above it, a reason code. "exch pop"
    // drops the count and "2 ne" gives true for reason 0 (showpage) and false for reason 2
    // (deactivation).
    for (const auto& p : kProcedures) {
        const VmValue key = nameFromCString(ctx, p[0]);
        if (vmIsCode(key)) return int(key);
        // A procedure already present in the dictionary is kept.
        if (dictGet(ctx, dict, key) != VM_EMPTY) continue;
        VmString* text = vmNewStringFrom(ctx, p[1], std::strlen(p[1]), vmAllocGlobal(ctx));
        if (!text) return E_VMerror;
        VmValue proc = 0;
        int32_t used = 0;
        // The scanner turns the text into a procedure object. The string is released straight
        // after, whatever the result, and r must be 1 with an array, or the text was not one
        // complete procedure.
        const int r = scanStringToken(ctx, text, &proc, &used);
        objRelease(ctx, vmVal(text));
        if (r != 1 || !vmIsType(proc, VT_ARRAY)) {
            if (r == 1 && vmIsHeap(proc)) objRelease(ctx, proc);
            return E_VMerror;
        }
        if (int e = dictPut(ctx, dict, key, proc)) {
            // proc is still held here when the put fails; after a successful put it belongs to the
            // dictionary entry and must not be released.
            objRelease(ctx, proc);
            return e;
        }
    }
    return 0;
}

// Has to run after a change to the record's resolution, page size or flags, since the matrix and
// the regions are derived values that would otherwise describe the old page.
void recomputeGeometry(VmContext* ctx, PageDeviceRecord* r) {
    pageBuildDefaultMatrix(ctx, r);
    pageComputeRegions(ctx, r);
}

}  // namespace

const DeviceDescriptor kDistPageDevice = makeDistPage();

void distDeviceRegister() { pageRegisterOutputDevice("dist", distDeviceOpen); }

// The order of steps decides who frees the job. Until a page device holds it, errors free it here;
// afterwards they just return, and the device's close procedure releases it. The page size must be
// in the job before the closing call to distMakePageRecord, which reads it.
VmValue distDeviceOpen(VmContext* ctx, const char* options) {
    if (!ctx) return VmValue(E_unregistered);
    vmSetSwitch(ctx, 0);
    DistOptions o;
    if (!options || !parseOptions(ctx, options, &o)) return 0;
    vmRandomSeed(ctx, uint32_t(std::time(nullptr)));
    // Zeroed memory lets distCloseJob run on a job whose set-up stopped halfway: members not
    // reached yet read as null.
    auto* job = static_cast<DistState*>(memAllocZero(ctx, sizeof(DistState)));
    if (!job) return VmValue(E_VMerror);
    job->device.rasterMemoryLimit = kRasterMemoryLimit;
    job->device.count = 256;
    const bool dom = KPL::domAdapterActive(ctx);
    kernPrecision(job, dom);
    int e = 0;
    if (dom) {
        uint32_t first = 0;
        e = KPL::domPaintSwitchA(ctx, &first);
        if (!e && (first & 1)) job->jobFlags |= DIST_JOB_NO_CULLING;
        if (!e) e = devSetBase(ctx, &kDistPageDevice);
        if (!e) {
            // From here "@distpage" owns the record.
            job->device.domSetup = 1;
            if (job->jobFlags & DIST_JOB_NO_CULLING) clearClipTest(ctx);
            DistState* held = job;
            e = devControl(ctx, 0x13804, &held, sizeof held);
            if (e) return VmValue(e);
        }
    } else {
        // "@page" owns the record once installed (and frees it at its close).
        e = pageInstallOutput(ctx, job, outClose, outMakeRecord, nullptr, nullptr, nullptr, outSetup);
    }
    // An error gets here only while no installed device holds the job, because a failing 0x13804
    // returns on its own above.
    if (e) {
        memFree(ctx, job);
        return VmValue(e);
    }
    if (envFlag("Q_REMOVE_DUPLICATE_CNTRMASK")) job->jobFlags |= DIST_JOB_REMOVE_DUP_CNTRMASK;
    else job->jobFlags &= ~DIST_JOB_REMOVE_DUP_CNTRMASK;

    // The parameters: their defaults, applied to the job.
    VmDict* params = vmNewDict(ctx, 48, 0);
    if (!params) return VmValue(E_VMerror);
    if ((e = distInitDefaultParams(ctx, params)) != 0) {
        objRelease(ctx, vmVal(params));
        return VmValue(e);
    }
    // Up to this line nothing but the local variable holds params, which is why the error path
    // above releases it. From here it is the job's.
    job->storedParams = params;
    if ((e = distReapplyParams(ctx, job)) != 0) return VmValue(e);
    if ((e = distNewFileState(ctx, job)) != 0) return VmValue(e);

    // Must be read before the layer is pushed, while the head of the chain is still the page
    // device that will lie under it.
    job->device.below = gsCurrent(ctx)->chain;
    if ((e = distPushLayer(ctx, job)) != 0) return VmValue(e);
    // clearClipTest changes the node that is on top at the time, so the earlier call did not cover
    // the layer just pushed.
    if (job->jobFlags & DIST_JOB_NO_CULLING) clearClipTest(ctx);

    job->device.fileName = copyText(ctx, o.fileName);
    job->device.tempPath = copyText(ctx, o.temp);
    if (!job->device.fileName || !job->device.tempPath) return VmValue(E_VMerror);
    // An alias, not a second copy: distCloseJob compares the two pointers so that the name is
    // freed once.
    job->outputName = job->device.fileName;
    job->device.pageWidth = o.points[0];
    job->device.pageHeight = o.points[1];
    job->pages.size[0] = float(o.points[0]);
    job->pages.size[1] = float(o.points[1]);
    job->pages.crop[0] = job->pages.nextCrop[0] = 1;
    job->pages.sdkRotation = -1;
    job->userUnit = 1;
    job->device.scale[0] = job->device.scale[1] = 1;
    job->device.text[0] = job->device.text[1] = 'Z';
    job->device.settings[0] = 9;
    job->device.settings[1] = 2;
    job->device.settings[2] = 0.015f;
    job->device.settings[3] = 1;
    job->device.further = 0;
    job->host.beginDocument = hookNothing;
    job->host.opened = hookOpened;
    job->host.page = hookPage;
    job->host.pageData = nullptr;
    distInstallSecurityHooks(&job->host);
    job->host.userData = nullptr;
    job->device.encodings[0] = nameFromCString(ctx, "MacRomanEncoding");
    job->device.encodings[1] = nameFromCString(ctx, "WinAnsiEncoding");
    job->device.encodings[2] = 0;
    for (int i = 0; i < 2; ++i)
        if (vmIsCode(job->device.encodings[i])) {
            const VmValue code = job->device.encodings[i];
            // The slot holds an error code, not a name; it is emptied so that nobody later takes
            // the code for an encoding name.
            job->device.encodings[i] = 0;
            return code;
        }

    if (fsFindDevice(ctx, "%ram%")) job->jobFlags |= DIST_JOB_RAM_DEVICE;
    if (IODevice* temp = fsFindDevice(ctx, "%temp%")) job->device.tempDevice = temp->state;

    uint32_t second = 0;
    if ((e = KPL::domPaintSwitchB(ctx, &second)) != 0) return VmValue(e);
    // An incremental update: numbers, the update map and the file's end come from the SDK glue.
    job->jobFlags &= ~DIST_JOB_SDK_NUMBERING;
    job->sdk = nullptr;
    job->incrementalUpdate = 0;
    // The flag, the services pointer and incrementalUpdate are cleared above and set together
    // here, so they agree. Without installed services the open fails rather than number objects
    // alone.
    if (second) {
        if (!distSdkServicesHook) return VmValue(E_configurationerror);
        job->jobFlags |= DIST_JOB_SDK_NUMBERING;
        job->sdk = distSdkServicesHook;
        job->incrementalUpdate = 1;
    }

    if ((e = job->host.opened(ctx, job, nullptr)) != 0) return VmValue(e);
    return distMakePageRecord(ctx, job);
}

VmValue distMakePageRecord(VmContext* ctx, DistState* job) {
    if (!job) return VmValue(E_configurationerror);
    // The default 14400 points give 57600 pixels a side at 288 dpi. distPageSetup stores a new
    // size in pages.size and leaves pageWidth and pageHeight alone, so a later record starts from
    // the option string's size again.
    const VmValue dict = pageNewDevice(ctx, float(job->device.pageWidth), float(job->device.pageHeight), 288, 288, 4, 0);
    if (vmIsCode(dict)) return dict;
    PageDeviceRecord* r = pageRecordOf(dict);
    r->pageFlags = (r->pageFlags | 0x88180u) & ~0x400000u;
    r->flags2 |= 0x2;
    r->compositeModels = 8;
    r->chosenModel = 8;
    r->blendModel = 39;
    r->blendFixed = 1;
    recomputeGeometry(ctx, r);
    if (int e = putPageProcedures(ctx, vmDictOf(dict))) {
        objRelease(ctx, dict);
        return VmValue(e);
    }
    return dict;
}

int distThumbnailFormats(VmContext* ctx, int64_t area, int64_t limit, bool mono, PageRasterFormat out[3]) {
    std::memset(out, 0, 3 * sizeof(PageRasterFormat));
    if (area < 0) return 0;
    // In 128 bits 3 * a cannot overflow, whatever 64-bit area is passed.
    const __int128 a = area, l = limit;
    if (!mono) {
        // Tries the richest layout first: three bytes a pixel, three one-bit planes, then a single
        // one-bit plane, or none. Under the 14,680,064 byte limit a page of 2448 x 3168 pixels
        // needs 23,265,792 bytes in full, so it gets three planes of 2,908,224 bytes together. The
        // default page of 57600 x 57600 gets no thumbnail.
        if (3 * a <= l) {
            out[0].format = 0xC00104Fu;
            return 1;
        }
        if (3 * a / 8 <= l) {
            static const uint32_t kPlanes[3] = {0x801021u, 0x881021u, 0x901021u};
            static const char* const kNames[3] = {"Red", "Green", "Blue"};
            for (int i = 0; i < 3; ++i) {
                out[i].format = kPlanes[i];
                out[i].colourant = nameFromCString(ctx, kNames[i]);
                // A name that cannot be made leaves the plane without a colourant; the count stays
                // 3.
                if (vmIsCode(out[i].colourant)) out[i].colourant = 0;
            }
            return 3;
        }
    }
    if (a / 8 <= l) {
        out[0].format = 0x801022u;
        return 1;
    }
    return 0;
}

int distPageSetup(VmContext* ctx, DistState* job, PageDeviceRecord* r, VmDict* dict) {
    if (!job) return E_configurationerror;
    if (dict) {
        // Copied before HWResolution is removed from dict below, and before the previous copy is
        // released, so running out of memory leaves the old one intact.
        const VmValue copy = distKeptValue(ctx, vmVal(dict));
        if (!copy) return E_VMerror;
        if (job->device.pageParams) objRelease(ctx, job->device.pageParams);
        job->device.pageParams = copy;
    }
    if (!r) return 0;
    if (dict) {
        const VmValue key = nameFromCString(ctx, "HWResolution");
        const VmValue hw = dictGet(ctx, dict, key);
        if (hw != VM_EMPTY) {
            float res[2];
            if (!objArrayToFloats(hw, res, 2)) return E_typecheck;
            // Brings the resolution into 72 to 2400: 5000 becomes 2400, and a value that is not a
            // number becomes 72.
            for (float& v : res) v = std::isnan(v) ? 72.f : std::fmin(std::fmax(v, 72.f), 2400.f);
            r->xres = res[0];
            r->yres = res[1];
            // The media entries carry a resolution of their own and are kept equal to the
            // record's.
            for (int32_t i = 0; i < r->mediaCount && r->media; ++i) {
                r->media[i].resolution[0] = res[0];
                r->media[i].resolution[1] = res[1];
            }
            recomputeGeometry(ctx, r);
            // The entry has been applied, so it is taken out of the request.
            dictUndef(ctx, dict, key);
        }
    }
    const float w = r->pageSize[0], h = r->pageSize[1];
    if (std::fabs(w) > kMaxPoints || std::fabs(h) > kMaxPoints) {
        if (job->device.domSetup || job->compatLevel < 16) return E_configurationerror;
        const PageMedium* m = nullptr;
        if (r->media && r->mediaCount > 0)
            m = r->mediaPosition >= 0 && r->mediaPosition < r->mediaCount ? &r->media[r->mediaPosition] : &r->media[0];
        // A medium without a positive side counts as 14400 points on that side.
        const double mw = m && m->width > 0 ? m->width : kMaxPoints;
        const double mh = m && m->height > 0 ? m->height : kMaxPoints;
        const double ux = std::fabs(w) > kMaxPoints ? std::ceil(std::fabs(w) / mw) : 1;
        const double uy = std::fabs(h) > kMaxPoints ? std::ceil(std::fabs(h) / mh) : 1;
        // Both axes share one unit, the larger. A page 20000 points wide on a 14400 point medium
        // gives ceil(1.39) = 2, so userUnit is 2 and the stored width becomes 10000.
        const double u = std::fmax(ux, uy);
        // A unit no page could need (or no number at all) is no page size.
        if (!(u >= 1 && u <= 75000)) return E_configurationerror;
        job->userUnit = int32_t(u);
        for (int i = 0; i < 2; ++i) {
            r->pageSize[i] = float(r->pageSize[i] / u);
            r->requestedSize[i] = float(r->requestedSize[i] / u);
        }
        recomputeGeometry(ctx, r);
    }
    // The page written next takes the device's size.
    if (r->pageSize[0] > 0 && r->pageSize[1] > 0) {
        job->pages.size[0] = r->pageSize[0];
        job->pages.size[1] = r->pageSize[1];
    }
    if (job->device.domSetup) return 0;
    PageRasterFormat formats[3];
    int count = 0;
    if (job->switches & DIST_SW_DO_THUMBNAILS) {
        const int64_t area = int64_t(r->pageRect[1] - r->pageRect[0]) * int64_t(r->pageRect[3] - r->pageRect[2]);
        count = distThumbnailFormats(ctx, area, job->device.rasterMemoryLimit,
                                     (job->switches & DIST_SW_MONO_THUMBNAILS) != 0, formats);
    }
    // With a count of 0 the request is still sent, as null with size 0. A chain that does not
    // handle it is no error.
    const int e = devControl(ctx, 0x10504, count ? formats : nullptr, size_t(count) * sizeof(PageRasterFormat));
    return e == VM_NOTHANDLED ? 0 : e;
}

void distCloseJob(VmContext* ctx, DistState* job) {
    if (!job) return;
    // The layer's content went with the chain above the page device: the
    // document the job holds is freed through a bare content of the job.
    DistContent bare;
    std::memset(&bare, 0, sizeof bare);
    // The reset reaches the document through the content's job pointer; the other members stay
    // zero because there is no layer left to describe.
    bare.job = job;
    distResetDocument(ctx, &bare);
    distFreeColourSpaces(ctx, job);
    distFreeParams(ctx, job);
    for (VmDict** d : {&job->gstateDigests, &job->capturedFunctions, &job->patternNames})
        if (*d) {
            objRelease(ctx, vmVal(*d));
            *d = nullptr;
        }
    distCloseOutput(ctx, job);
    distResetObjectStore(ctx, job);
    if (job->fileId) objRelease(ctx, job->fileId);
    job->fileId = 0;
    // The alias goes before the name it points to is freed, or it would dangle.
    if (job->outputName == job->device.fileName) job->outputName = nullptr;
    memFree(ctx, job->device.fileName);
    memFree(ctx, job->device.tempPath);
    job->device.fileName = job->device.tempPath = nullptr;
    if (job->device.pageParams) objRelease(ctx, job->device.pageParams);
    job->device.pageParams = 0;
}
