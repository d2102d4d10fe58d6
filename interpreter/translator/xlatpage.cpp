// The base layer's open, the start of every page, the end of a page with
// its per-page file, an embedded EPS file's end, a dropped page and the end
// of the job.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "graphics.h"
#include "pagedevice.h"
#include "vmnames.h"
#include "xlatcolourlayers.h"
#include "xlatimage.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlattext.h"

namespace {

// The file is closed while the reference still holds its object, and the variable is cleared so
// that a second call does nothing.
void releaseFile(VmContext* ctx, VmValue* file) {
    if (!*file) return;
    fileClose(ctx, vmFileOf(*file), 0);
    objRelease(ctx, *file);
    *file = 0;
}

// Throws away what the device has gathered but not written: path, shape, image and text. It runs
// when a page begins, ends or is discarded, so that nothing of one page reaches the next.
void dropPending(XlatDevice* dev) {
    if (dev->path) pathRelease(dev->ctx, dev->path);
    dev->path = nullptr;
    if (dev->shape) objRelease(dev->ctx, vmVal(dev->shape));
    dev->shape = nullptr;
    dev->paintFlags = 0;
    xlatAbandonImage(dev);
    xlatReleaseMirror(dev);
    xlatDropText(dev);
}

// Names the temporary file of a page body. With firstPage 5 and nextPage 7 the tag is "pg2"; in
// per-page mode it stays "pg0", as one body is used up before the next begins. To find the same
// file again, nextPage must not have moved in between.
void pageTag(const XlatDevice* dev, char tag[32]) {
    const XlatJob* job = dev->job;
    if (dev->epsSubFile) std::snprintf(tag, 32, "ep");
    else std::snprintf(tag, 32, "pg%d", job->outputMode == XLAT_MODE_PER_PAGE ? 0 : job->nextPage - job->firstPage);
}

int32_t inkNumber(const char* name) {
    if (std::strcmp(name, "Cyan") == 0) return 1;
    if (std::strcmp(name, "Magenta") == 0) return 2;
    if (std::strcmp(name, "Yellow") == 0) return 3;
    if (std::strcmp(name, "Black") == 0) return 4;
    return -1;
}

}  // namespace

// Takes the marked device rectangle back through the inverse of the default matrix. Four corners
// are mapped because under a rotation another corner may give the minimum. Without marks, or with
// a matrix that has no inverse, the box stays zero.
void xlatMarksToDefault(XlatDevice* dev, int32_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!dev->hasMarks) return;
    const PageDeviceRecord* pd = xlatPageDevice(dev);
    const float* m = pd ? pd->defaultMatrix : nullptr;
    const double det = m ? double(m[0]) * m[3] - double(m[1]) * m[2] : 0;
    if (!m || det == 0 || !std::isfinite(det)) return;
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    for (int k = 0; k < 4; ++k) {
        const double dx = ((k & 1) ? dev->marks[2] : dev->marks[0]) - m[4];
        const double dy = ((k & 2) ? dev->marks[3] : dev->marks[1]) - m[5];
        // With m = {2, 0, 0, 2, 10, 10} and marks from x = 20 to 41, dx is 10 and 31, which gives
        // 10 * 2 / 4 = 5 and 15.5.
        const double ux = (dx * m[3] - dy * m[2]) / det;
        const double uy = (dy * m[0] - dx * m[1]) / det;
        x0 = std::min(x0, ux), y0 = std::min(y0, uy), x1 = std::max(x1, ux), y1 = std::max(y1, uy);
    }
    auto clampInt = [](double v) { return int32_t(std::clamp(v, -2e9, 2e9)); };
    // Rounded outwards so that the box still covers the marks: the 15.5 above becomes 16.
    out[0] = clampInt(std::floor(x0));
    out[1] = clampInt(std::floor(y0));
    out[2] = clampInt(std::ceil(x1));
    out[3] = clampInt(std::ceil(y1));
}

namespace {

int writeText(XlatDevice* dev, const char* s) { return xlatWriteText(dev->ctx, dev->pageFile, s, &dev->job->column); }

// Closes the page body: the page restore, the copy count, the file.
int closeBody(XlatDevice* dev, int32_t copies) {
    // Open saves must be closed before the page restore that follows. An early return here leaves
    // pageOpen set, so the next xlatBeginPage or xlatEndJob discards the page.
    if (int e = xlatCloseSaves(dev)) return e;
    if (int e = writeText(dev, "pr\n")) return e;
    // Written after the restore, because a PostScript restore undoes definitions made since its
    // save.
    if (copies != 1 && !(dev->job->options & XLAT_OPT_EPS))
        if (int e = xlatWritef(dev, dev->pageFile, "/#copies %d def\n", copies)) return e;
    // Flushed before the release so that a write error still reaches the caller; the file is given
    // up either way.
    int err = dev->pageFile ? fileFlushBuffer(dev->ctx, vmFileOf(dev->pageFile)) : 0;
    releaseFile(dev->ctx, &dev->pageFile);
    dev->pageOpen = 0;
    return err;
}

int appendRecord(XlatJob* job, VmContext* ctx, const XlatPageRecord& r) {
    // The capacity runs 8, 16, 32 and so on. The old array is freed only once the new one is
    // filled, so a failed allocation leaves the records as they were.
    if (job->pageRecords == job->pageCapacity) {
        if (job->pageCapacity > (1 << 24)) return E_limitcheck;
        const int32_t cap = job->pageCapacity ? job->pageCapacity * 2 : 8;
        auto* grown = static_cast<XlatPageRecord*>(memAlloc(ctx, sizeof(XlatPageRecord) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->pages) std::memcpy(grown, job->pages, sizeof(XlatPageRecord) * size_t(job->pageRecords));
        memFree(ctx, job->pages);
        job->pages = grown;
        job->pageCapacity = cap;
    }
    job->pages[job->pageRecords++] = r;
    return 0;
}

// The slot is the page's distance from firstPage, so a page begun again after a discard writes
// over its own slot instead of adding one.
int recordPlate(XlatJob* job, VmContext* ctx) {
    const int32_t at = job->nextPage - job->firstPage;
    if (at < 0) return E_rangecheck;
    if (at >= job->plateCapacity) {
        if (at > (1 << 24)) return E_limitcheck;
        // Doubling alone would stay at zero, hence at + 1: the capacity goes from 0 to 1, 2 and 4.
        const int32_t cap = std::max(at + 1, job->plateCapacity * 2);
        auto* grown = static_cast<XlatPlate*>(memAllocZero(ctx, sizeof(XlatPlate) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->plates) std::memcpy(grown, job->plates, sizeof(XlatPlate) * size_t(job->plateRecords));
        memFree(ctx, job->plates);
        job->plates = grown;
        job->plateCapacity = cap;
    }
    std::snprintf(job->plates[at].name, sizeof job->plates[at].name, "%s", job->plateName);
    job->plates[at].page = job->currentPage;
    job->plateRecords = std::max(job->plateRecords, at + 1);
    return 0;
}

// Copies text into out at *at, failing when it does not fit.
bool put(char* out, size_t size, size_t* at, const char* s, size_t n) {
    // One byte is kept for the terminator, so a text that would exactly fill the buffer is
    // refused. A refusal leaves out unchanged.
    if (*at + n >= size) return false;
    std::memcpy(out + *at, s, n);
    *at += n;
    out[*at] = 0;
    return true;
}

}  // namespace

int xlatPageFileName(XlatDevice* dev, char* out, size_t size) {
    XlatJob* job = dev->job;
    if (!out || size == 0) return E_rangecheck;
    out[0] = 0;
    size_t at = 0;
    if ((job->options & XLAT_OPT_EPS) && job->epsDir && !put(out, size, &at, job->epsDir, std::strlen(job->epsDir)))
        return E_limitcheck;
    const char* tmpl = job->fileName;
    if (const char* u = std::strstr(tmpl, "%utf8%")) {
        // The 6 is the length of "%utf8%". The marker and what precedes it are copied as they
        // stand, since in "%utf8%doc.ps" the closing "%" and the "d" would otherwise pass for
        // "%d".
        const size_t n = size_t(u - tmpl) + 6;
        if (!put(out, size, &at, tmpl, n)) return E_limitcheck;
        tmpl += n;
    }
    // The template is the job's text: only "%d", "%s" and "%%" are
    // conversions; any other "%" stays as it is.
    const bool plates = (job->options & XLAT_OPT_SEPARATIONS) != 0;
    // xlatEndPage has raised nextPage by the time it asks for a name, so the page just finished is
    // nextPage - 1: 1 for the first page by default.
    const int32_t number = plates ? job->currentPage : job->nextPage - 1;
    bool usedD = false, usedS = false;
    for (const char* p = tmpl; *p; ++p) {
        if (p[0] == '%' && p[1] == 'd' && !usedD) {
            char num[16];
            const int n = std::snprintf(num, sizeof num, "%d", number);
            if (!put(out, size, &at, num, size_t(n))) return E_limitcheck;
            usedD = true;
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !usedS && plates) {
            // The plate's name is the job's: its path separators cannot name another folder.
            char plate[sizeof job->plateName];
            std::snprintf(plate, sizeof plate, "%s", job->plateName);
            for (char* c = plate; *c; ++c)
                if (*c == '/' || *c == '\\' || *c == ':' || *c == '%') *c = '_';
            if (!put(out, size, &at, plate, std::strlen(plate))) return E_limitcheck;
            usedS = true;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            if (!put(out, size, &at, "%", 1)) return E_limitcheck;
            ++p;
        } else if (!put(out, size, &at, p, 1)) {
            return E_limitcheck;
        }
    }
    return 0;
}

int xlatDeviceOpen(VmContext* ctx, DeviceNode* node) {
    auto* dev = static_cast<XlatDevice*>(memAllocZero(ctx, sizeof(XlatDevice)));
    if (!dev) return E_VMerror;
    dev->ctx = ctx;
    dev->captureBits = 8;
    dev->plateCount = 1;
    dev->plateCode = -1;
    // -1 stands for no entry; the zeroed memory would name entry 0.
    for (int k = 0; k < 3; ++k) dev->fillIndex[k] = dev->strokeIndex[k] = -1;
    dev->transferIndex = dev->halftoneIndex = -1;
    dev->paintPattern = -1;
    dev->shadingPainted = -1;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(dev->defaultMatrix, identity, sizeof identity);
    std::memcpy(dev->writtenMatrix, identity, sizeof identity);
    node->priv = dev;
    return 0;
}

int xlatBeginPage(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = xlatDeviceOf(node);
    if (!dev || !dev->job) return 0;
    XlatJob* job = dev->job;
    GsState* gs = gsCurrent(ctx);
    // Happens with the first page and not again, as outputFile is set from then on. An embedded
    // EPS file is left out because xlatEndEpsFile writes it to a file of its own.
    if (job->outputMode == XLAT_MODE_STREAMED && !job->outputFile && !dev->epsSubFile) {
        if (int e = xlatOpenOutputFile(dev)) return e;
        if (int e = xlatWriteStreamHeader(dev, job->outputFile)) return e;
    }
    // A page still open here was begun but not ended; its body is deleted before a new one is
    // opened.
    if (dev->pageOpen)
        if (int e = xlatDiscardPage(dev)) return e;
    job->flattening = xlatChainHasMarkedDevice(ctx);
    job->flatteningKnown = 1;
    char tag[32];
    pageTag(dev, tag);
    const VmValue f = xlatTempOpen(dev, tag);
    // xlatTempOpen answers a file or an error code in the same value. pageOpen is set after this
    // test, so a failed open leaves no page to end.
    if (vmIsCode(f)) return int(f);
    dev->pageFile = f;
    dev->pageOpen = 1;
    // The page state starts again.
    if (dev->epsSubFile) std::memcpy(dev->defaultMatrix, gs->sp.dm, sizeof dev->defaultMatrix);
    else if (gs->pd) std::memcpy(dev->defaultMatrix, gs->pd->defaultMatrix, sizeof dev->defaultMatrix);
    std::memcpy(dev->writtenMatrix, dev->defaultMatrix, sizeof dev->writtenMatrix);
    dropPending(dev);
    xlatResetState(dev, gs ? gs->sp.flatness : 1, gs ? gs->sp.paintFlags : 0);
    dev->transferIndex = dev->written.transfer = -1;
    dev->transferPending = 0;
    dev->halftoneIndex = dev->written.halftone = -1;
    dev->halftonePending = 0;
    dev->hasMarks = 0;
    std::memset(dev->marks, 0, sizeof dev->marks);
    if (job->options & XLAT_OPT_SEPARATIONS) {
        if (job->outputMode != XLAT_MODE_PER_PAGE)
            if (int e = recordPlate(job, ctx)) return e;
        // Operands come before the operator in PostScript: first the plate's name, then its ink
        // number, such as 1 for Cyan, then "ink".
        if (int e = xlatWriteString(dev, dev->pageFile, reinterpret_cast<const uint8_t*>(job->plateName),
                                    std::strlen(job->plateName), 0))
            return e;
        if (int e = xlatWritef(dev, dev->pageFile, "%d ink\n", inkNumber(job->plateName))) return e;
    }
    return 0;
}

float xlatPageExtent(const PageDeviceRecord* pd, int axis) {
    // The page device keeps its size in whole device pixels; the file is no
    // raster, and a size that lost part of a point (or was truncated) would
    // cut the page's top. The size asked for stands unless the device chose
    // another medium.
    const float used = pd->pageSize[axis], asked = pd->requestedSize[axis];
    // At 300 dpi a pixel is 0.24 points: 841.89 asked and 841.68 used differ by 0.21, so 841.89
    // stands. A resolution of zero leaves no tolerance.
    const float res = axis ? pd->yres : pd->xres;
    const float pixel = res > 0 ? 72 / res : 0;
    const float size = asked > 0 && std::fabs(asked - used) <= pixel ? asked : used;
    return std::clamp(size, -2e9f, 2e9f);
}

// Finishes the body, records the page and moves nextPage on, then writes what the output mode asks
// for: nothing yet for XLAT_MODE_END, the page into the open file when streamed, or a file of its
// own. A failure returns at once and does not undo the earlier steps.
int xlatEndPage(XlatDevice* dev, int32_t copies) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    if (!dev->pageOpen) return 0;
    if (int e = closeBody(dev, copies)) return e;
    // The fonts and keys the page's text selects, kept until the page is assembled.
    if (!dev->epsSubFile)
        if (int e = xlatWritePageFonts(dev, job->outputMode == XLAT_MODE_PER_PAGE ? 0 : job->nextPage - job->firstPage))
            return e;
    const PageDeviceRecord* pd = xlatPageDevice(dev);
    const float width = pd ? xlatPageExtent(pd, 0) : float(job->width);
    const float height = pd ? xlatPageExtent(pd, 1) : float(job->height);
    const int32_t orientation = pd ? pd->orientation : 0;
    // The first page sets the document's size, against which later pages are compared. In per-page
    // mode every page is a document and sets it anew.
    if (job->outputMode == XLAT_MODE_PER_PAGE || job->nextPage == job->firstPage) {
        job->docWidth = width;
        job->docHeight = height;
        job->docOrientation = orientation;
        job->sameSize = job->sameSize2 = 1;
    } else if (width != job->docWidth || height != job->docHeight || orientation != job->docOrientation) {
        job->sameSize = 0;
    } else if (height == job->docWidth && width == job->docHeight) {
        job->sameSize2 = 0;
    }
    XlatPageRecord r{};
    r.width = width;
    r.height = height;
    r.orientation = orientation;
    xlatMarksToDefault(dev, r.marks);
    if (job->outputMode != XLAT_MODE_PER_PAGE) {
        float pb[4];
        if (xlatDscPageBoundingBox(dev, pb)) {
            r.hasPageBox = 1;
            r.pageBox[0] = int32_t(std::floor(pb[0]));
            r.pageBox[1] = int32_t(std::floor(pb[1]));
            r.pageBox[2] = int32_t(std::ceil(pb[2]));
            r.pageBox[3] = int32_t(std::ceil(pb[3]));
        }
        if (int e = appendRecord(job, ctx, r)) return e;
        // The first box is copied, because merging it with the zeroed box of a new job would pull
        // the origin in.
        if (job->pageRecords == 1) {
            std::memcpy(job->unionBox, r.marks, sizeof job->unionBox);
        } else {
            job->unionBox[0] = std::min(job->unionBox[0], r.marks[0]);
            job->unionBox[1] = std::min(job->unionBox[1], r.marks[1]);
            job->unionBox[2] = std::max(job->unionBox[2], r.marks[2]);
            job->unionBox[3] = std::max(job->unionBox[3], r.marks[3]);
        }
        // With an odd orientation width and height trade places, so 612 by 792 counts as 792 by
        // 612.
        const bool odd = (orientation & 1) != 0;
        job->largest[0] = std::max(job->largest[0], odd ? height : width);
        job->largest[1] = std::max(job->largest[1], odd ? width : height);
    }
    // Comes after the fonts were written under the page's old number and before the output below,
    // since xlatPageFileName relies on nextPage being raised already.
    ++job->nextPage;
    dropPending(dev);
    switch (job->outputMode) {
    case XLAT_MODE_END: break;
    case XLAT_MODE_STREAMED:
        if (!job->outputFile) return E_ioerror;
        if (int e = xlatWriteStreamPage(dev, job->outputFile)) return e;
        break;
    case XLAT_MODE_PER_PAGE: {
        char name[1024];
        if (int e = xlatPageFileName(dev, name, sizeof name)) return e;
        const VmValue out = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
        if (vmIsCode(out)) return int(out);
        VmValue held = out;
        int err = xlatWritePageDocument(dev, out);
        if (err == 0) err = fileFlushBuffer(ctx, vmFileOf(out));
        releaseFile(ctx, &held);
        if (err) return err;
        break;
    }
    default: return E_configurationerror;
    }
    // The box belongs to this page and must not carry over to the next; the error returns above
    // skip this step.
    xlatDscClearPageBoundingBox(dev);
    return 0;
}

// Leaves nextPage and the page records alone, because the EPS file is a document of its own and
// not a page of the job.
int xlatEndEpsFile(XlatDevice* dev) {
    VmContext* ctx = dev->ctx;
    if (!dev->pageOpen || !dev->epsSubFile) return 0;
    if (int e = closeBody(dev, 1)) return e;
    XlatJob* job = dev->job;
    char name[1024];
    std::snprintf(name, sizeof name, "%s/%s", job->epsDir ? job->epsDir : "", dev->epsName ? dev->epsName : "");
    const VmValue out = fsOpenFile(ctx, name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
    if (vmIsCode(out)) return int(out);
    VmValue held = out;
    // The document size in the job is lent to the EPS file for the write and put back before err
    // is looked at, so a failed write cannot leave the wrong size behind.
    const float w = job->docWidth, h = job->docHeight;
    const int32_t o = job->docOrientation;
    const PageDeviceRecord* pd = xlatPageDevice(dev);
    job->docWidth = pd ? xlatPageExtent(pd, 0) : float(job->width);
    job->docHeight = pd ? xlatPageExtent(pd, 1) : float(job->height);
    int err = xlatWritePageDocument(dev, out);
    job->docWidth = w, job->docHeight = h, job->docOrientation = o;
    if (err == 0) err = fileFlushBuffer(ctx, vmFileOf(out));
    releaseFile(ctx, &held);
    return err;
}

// The file is closed before it is deleted, as some systems refuse to delete an open one. nextPage
// stays, so the next page takes the same number.
int xlatDiscardPage(XlatDevice* dev) {
    releaseFile(dev->ctx, &dev->pageFile);
    dev->pageOpen = 0;
    char tag[32];
    pageTag(dev, tag);
    xlatTempDelete(dev, tag);
    dropPending(dev);
    return 0;
}

// A name's place in this table is its bit number in colourLayerFlags, and xlatReleaseColourLayers
// walks the table backwards, so the order matters.
const char* const kXlatColourLayerNames[4] = {"@frontcie2base", "@cie2base", "@ind2base", "@csd2base"};

namespace {

// Looks at the descriptor's own name and not at the one it is registered under: the translator's
// layers sit under the names in the table above but call themselves "@xlat_" something.
bool translatorLayer(VmContext* ctx, const char* name) {
    const DeviceDescriptor* d = devFindDescriptor(ctx, name);
    return d && d->name && std::strncmp(d->name, "@xlat_", 6) == 0;
}

}  // namespace

int xlatTakeColourLayers(VmContext* ctx, XlatDevice* dev) {
    // Noted before registering, since afterwards the job's own layers look the same as another's.
    uint32_t before = 0;
    for (int k = 0; k < 4; ++k)
        if (translatorLayer(ctx, kXlatColourLayerNames[k])) before |= 1u << k;
    if (const int err = xlatRegisterColourLayers(ctx, dev)) return err;
    // Each job holds an entry of its own under each name: a translator opened
    // while another's layers are in place (the next device installed before
    // the last one closes) keeps them when the other's end takes one away.
    for (int k = 0; k < 4; ++k) {
        const char* name = kXlatColourLayerNames[k];
        if (before & (1u << k))
            if (const int err = devRegisterDescriptor(ctx, name, devFindDescriptor(ctx, name))) return err;
        if (translatorLayer(ctx, name)) dev->job->colourLayerFlags |= 1u << k;
    }
    return 0;
}

void xlatReleaseColourLayers(VmContext* ctx, XlatJob* job) {
    // The order the layers are given back in: "@csd2base", "@ind2base", "@cie2base", "@frontcie2base".
    for (int k = 3; k >= 0; --k) {
        // Bits are cleared as layers go, so a second call does nothing. The name is checked again
        // before the layer is taken away, so that a decoder which is not the translator's stays in
        // place.
        if (!(job->colourLayerFlags & (1u << k))) continue;
        if (translatorLayer(ctx, kXlatColourLayerNames[k])) devUnregister(ctx, kXlatColourLayerNames[k]);
        job->colourLayerFlags &= ~(1u << k);
    }
}

namespace {

// The translators of each context whose job has not ended. A gstate object
// keeps the layers it was made on, so a job that kept one (ps2write's
// prolog keeps one in userdict) would hold its translator open past the
// device that replaced it, and its document would never be written.
struct LiveJob {
    VmContext* ctx;
    DeviceNode* node;
};
std::mutex g_liveLock;
std::vector<LiveJob> g_liveJobs;

}  // namespace

void xlatNoteLiveJob(VmContext* ctx, DeviceNode* node) {
    std::lock_guard<std::mutex> l(g_liveLock);
    g_liveJobs.push_back({ctx, node});
}

int xlatEndReplacedJobs(VmContext* ctx) {
    // The nodes are copied out first because xlatEndJob takes g_liveLock itself, and one thread
    // cannot lock a std::mutex twice. It also erases from the list that would be walked here.
    std::vector<DeviceNode*> nodes;
    {
        std::lock_guard<std::mutex> l(g_liveLock);
        for (const LiveJob& j : g_liveJobs)
            if (j.ctx == ctx) nodes.push_back(j.node);
    }
    // One job's error does not keep the others from ending; the first error is the one returned.
    int first = 0;
    for (DeviceNode* node : nodes)
        if (const int err = xlatEndJob(ctx, node); err && !first) first = err;
    return first;
}

int xlatEndJob(VmContext* ctx, DeviceNode* node) {
    {
        std::lock_guard<std::mutex> l(g_liveLock);
        // Taken off the list before anything can fail, and even when the device has no job, so
        // that xlatEndReplacedJobs does not pick the node up again.
        g_liveJobs.erase(std::remove_if(g_liveJobs.begin(), g_liveJobs.end(),
                                        [&](const LiveJob& j) { return j.ctx == ctx && j.node == node; }),
                         g_liveJobs.end());
    }
    XlatDevice* dev = xlatDeviceOf(node);
    if (!dev || !dev->job) return 0;
    XlatJob* job = dev->job;
    int err = 0;
    if (dev->pageOpen) err = xlatDiscardPage(dev);
    if (err == 0) {
        memFree(ctx, dev->epsName);
        dev->epsName = nullptr;
        // An interrupted job is abandoned: its document is not written.
        const bool abandoned = ctx->interrupt != 0;
        // A streamed header went out when the first page began: its trailer
        // completes the document even when no page was shown.
        const bool streamedOpen = job->outputMode == XLAT_MODE_STREAMED && job->outputFile;
        // nextPage still equal to firstPage means that no page was ended, and such a job writes no
        // document unless a streamed one is already open.
        if (!abandoned && !dev->epsSubFile && (job->nextPage > job->firstPage || streamedOpen)) {
            switch (job->outputMode) {
            case XLAT_MODE_END:
                err = xlatOpenOutputFile(dev);
                if (err == 0) err = xlatWriteSetup(dev, job->outputFile);
                break;
            case XLAT_MODE_PER_PAGE: break;
            case XLAT_MODE_STREAMED:
                err = job->outputFile ? xlatWriteTrailer(dev, job->outputFile) : E_ioerror;
                break;
            default: err = E_configurationerror;
            }
        }
        if (job->outputFile) {
            // Flushed even after an error, but the earlier error is the one reported.
            const int f = fileFlushBuffer(ctx, vmFileOf(job->outputFile));
            if (err == 0) err = f;
        }
    }
    // The bodies of a document that was not written go with the job.
    const int32_t left = job->outputMode == XLAT_MODE_END && (err || job->outputFile == 0) ? job->pageRecords : 0;
    for (int32_t k = 0; k < left; ++k) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "pg%d", k);
        xlatTempDelete(dev, tag);
    }
    xlatTempDelete(dev, "ep");
    // Abandoned or not, later devices of the context get the standard decoders again.
    xlatReleaseColourLayers(ctx, job);
    xlatCloseJob(dev);
    return err;
}

int xlatSkipMark(VmContext* ctx, XlatDevice* dev, DeviceNode* node) {
    // A one-shot flag: it drops a single mark and resets itself.
    if (dev->skipOnce) {
        dev->skipOnce = 0;
        return 1;
    }
    const GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->pd || gs->pageDevice == VM_EMPTY) return 1;
    // An empty clip counts only for a node whose flags ask for the clip test.
    if (dev->clipEmpty && (node->flags & DEV_CLIP_TEST)) return 1;
    // Noted here but answered at the end, so that the glyph flags below are still set for a
    // suppressed mark.
    if (dev->suppressCount > 0) dev->paintSuppressed = 1;
    // The glyph may be under way on a parent device, so the whole chain of parents is searched,
    // while the flags are set on dev itself.
    for (const XlatDevice* d = dev; d; d = d->parent)
        if (d->inGlyph) {
            dev->glyphPainted[0] = dev->glyphPainted[1] = 1;
            break;
        }
    return dev->suppressCount > 0;
}
