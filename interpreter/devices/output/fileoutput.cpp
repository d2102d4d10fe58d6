// filepage, fileband and filebanddirect: constructors, output interface
// procedures and the band steps that write or copy each rendered band.
#include "fileoutput.h"

#include "antialias.h"
#include "band.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "devdither.h"
#include "devnewfdn.h"
#include "disclist.h"
#include "eds.h"
#include "graphics.h"
#include "iccmodule.h"
#include "rasterout.h"
#include "vmcore.h"
#include "vmpar.h"

namespace {

enum Kind { K_PAGE, K_BAND, K_DIRECT, K_SEPARATED, K_PAGESEP, K_BANDSEP, K_AA, K_DITHER, K_AASEP };

constexpr int32_t kMaxSide = 1 << 24;
constexpr int32_t kMaxCopies = 1000;

// The device record (the output interface's client data, freed by "@page").
struct FileDevice {
    int kind;
    DevOptions o;
    uint32_t format;
    void* writer;   // writer state of ";format=" (none for filebanddirect)
    void* page;     // the writer page in progress
    int32_t fileNumber;  // the page number its file was named with
    int32_t clear;  // the page is cleared once it is output
    int32_t copies;  // band mode: copies of the page in output still to be written, this one included
    int32_t direct;  // filebanddirect: 1 while a page is being copied
    int32_t width, height;
    PageBandRecord band;
    DevListConfig list;  // banded devices: what the page's display list is made from
    uint8_t* scratch;
    size_t scratchSize;
    // fileband ";eds": the diffusion of the page in output, and the depth of
    // its drop rows (0: the diffused band itself is written).
    int32_t edsActive;
    EdsState eds;
    int32_t dropBits;
    // newfiledn: one writer page per plane of the pass in output, and the
    // page's number (every plane of a page has the same).
    void** planes;
    int32_t planeCount;
    int32_t pagePlanes;  // planes of the page: passes when they go one at a time
    int32_t planeNumber;
    // antialiased: the filter, the sample rows the next output rows still
    // need (top-down from cacheFirst), the output rows of a band, and one
    // work record per worker slot.
    AaFilter filter;
    uint8_t* cache;
    int64_t cacheStride;
    int32_t cacheCapacity, cacheFirst, cacheCount;
    // While a band is reduced, the sample rows after the cache's are read in
    // the band itself: rows [cacheFirst + cacheCount, + bandCount), row t at
    // band row bandTop - 1 - t, from byte bandOffset (only the rows later
    // bands still need are copied into the cache).
    const BandBuffer* bandRaster;
    int32_t bandCount, bandTop;
    int64_t bandOffset;
    int32_t outWidth, outHeight, nextOut;
    // The page's output rows written, [outFirst, outHeight): the whole page,
    // or on a page limited to its marks the rows their snapped box covers.
    int32_t outFirst, limitedFirst, limitedEnd;
    struct AaWork* work;
    int32_t workCount;
    // dither: the error rows of the page in output, one per image of a band.
    DitherErrors errors;
    // filebandseparationaa: per plane the rows a band left over (fewer than
    // f, the same count for every plane), continued by the next band.
    uint8_t* carry;
    int32_t carryRows;
    int32_t carryPlanes;
    // 1 while the pool's contexts play the page: the master's memory they
    // write through was sized before, and nothing is allocated on it.
    int32_t playing;
    // The rows the band walk of the page in output plays, [walkBottom,
    // walkTop): the page's, or on a page limited to its marks their rows.
    int32_t walkBottom, walkTop;
};

// The devices of one or more separated planes, written by separatedRows.
bool separatedKind(int kind) { return kind == K_SEPARATED || kind == K_BANDSEP || kind == K_AASEP; }

// Bytes of an anti-aliased output row, whole words.
int64_t aaOutStride(const FileDevice* d) { return (int64_t(d->outWidth) * d->filter.cell + 7) & ~int64_t(7); }

// A run of output rows for a worker slot: the window rows are read-only
// while the band's rows are reduced, and each work item writes only its own
// rows.
struct AaWork {
    VmContext* ctx;
    uint32_t slot;
    const FileDevice* d;
    int32_t row, end;  // output rows [row, end), from the page's top
    int32_t sampleHeight;
    uint8_t* out;      // row `row`; the next rows follow at outStride
    int64_t outStride;
};

FileDevice* deviceOf(PageOutput* out) { return static_cast<FileDevice*>(out->client); }

// After a page's output: the job says whether to go on.
int keepPage(VmContext* ctx) { return jobKeepPage(ctx) ? 0 : E_unregistered; }

// Every plane of a page's separations has one writer page, named after its colourant.
void colourantText(const BandBuffer* b, char (&name)[256]) {
    name[0] = 0;
    if (b->colourantName && vmIsName(b->colourantName))
        std::snprintf(name, sizeof name, "%.*s", int(std::min<size_t>(nameLength(b->colourantName), 255)),
                      nameText(b->colourantName));
}

DeviceNode* disclistNode(VmContext* ctx) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (n->desc && std::strcmp(n->desc->name, "@disclist") == 0) return n;
    return nullptr;
}

// The page's list starts again empty.
int resetList(VmContext* ctx) {
    DeviceNode* n = disclistNode(ctx);
    if (!n) return E_configurationerror;
    DlList* l = nullptr;
    if (int e = devForwardControl(ctx, 0x10002, &l, sizeof l, n); e && e != VM_NOTHANDLED) return e;
    if (l) objRelease(ctx, vmVal(l));
    n->priv = nullptr;
    return disclistDescriptor()->open(ctx, n);
}

void endDiffusion(VmContext* ctx, FileDevice* d) {
    if (d->edsActive) edsFree(ctx, &d->eds);
    d->edsActive = 0;
    d->dropBits = 0;
}

// A failed page of a writer that writes files (TIFF, JPEG, PDF raster,
// libtiff, the raw image stream) leaves part of one, which would pass for
// output: it goes. Only files of pages the writer began are named here, so
// a file of that name the page never opened is left alone.
void removeFailedFile(VmContext* ctx, const FileDevice* d, int32_t number, const char* colourant = nullptr) {
    const int row = rasterWriterNumber(d->o.format);
    if (row != 0 && row != 1 && row != 4 && row != 5 && row != 7) return;
    char name[512];
    if (rasterOutFormatName(d->o.filename, number, colourant, name) == 0) fsDeleteFile(ctx, name);
}

int endWriterPage(VmContext* ctx, FileDevice* d) {
    endDiffusion(ctx, d);
    if (!d->page) return 0;
    const int e = rasterWriterEndPage(ctx, d->writer, &d->page);
    if (e) {
        rasterWriterAbort(ctx, d->writer, &d->page);
        removeFailedFile(ctx, d, d->fileNumber);
    }
    d->page = nullptr;
    return e;
}

// A begin that failed may not have opened the file: a file of that name is
// not this page's, and stays.
int failBegin(VmContext* ctx, FileDevice* d, void** page, int e) {
    if (*page) rasterWriterAbort(ctx, d->writer, page);
    *page = nullptr;
    return e;
}

int failPage(VmContext* ctx, FileDevice* d, int e) {
    endDiffusion(ctx, d);
    if (d->page) {
        rasterWriterAbort(ctx, d->writer, &d->page);
        removeFailedFile(ctx, d, d->fileNumber);
    }
    d->page = nullptr;
    return e;
}

// Ends every plane's writer page (aborting them all after a failure) and
// frees the array. targets: the planes' rasters, whose colourants name the
// files a failure removes (none: the files stay).
int endPlanes(VmContext* ctx, FileDevice* d, bool abort, BandBuffer* const* targets = nullptr) {
    int first = 0;
    std::vector<char> begun(size_t(std::max(0, d->planeCount)));
    for (int32_t i = 0; i < d->planeCount; ++i) {
        begun[size_t(i)] = d->planes[i] != nullptr;
        if (!d->planes[i]) continue;
        const int e = abort || first ? 0 : rasterWriterEndPage(ctx, d->writer, &d->planes[i]);
        if (e && !first) first = e;
    }
    for (int32_t i = 0; i < d->planeCount; ++i)
        if (d->planes[i]) rasterWriterAbort(ctx, d->writer, &d->planes[i]);
    if ((abort || first) && targets)
        for (int32_t i = 0; i < d->planeCount; ++i)
            if (begun[size_t(i)] && targets[i]) {
                char name[256];
                colourantText(targets[i], name);
                removeFailedFile(ctx, d, d->planeNumber, name);
            }
    memFree(ctx, d->planes);
    d->planes = nullptr;
    d->planeCount = 0;
    return first;
}

int closeDevice(VmContext* ctx, PageOutput* out) {
    FileDevice* d = deviceOf(out);
    if (!d) return 0;
    // antialiased and dither abort a page left open rather than end it half written.
    if ((d->kind == K_AA || d->kind == K_DITHER) && d->page) failPage(ctx, d, 0);
    const int planes = endPlanes(ctx, d, false);
    const int ended = planes ? planes : endWriterPage(ctx, d);
    const int released = d->writer ? rasterWriterRelease(ctx, &d->writer) : 0;
    d->writer = nullptr;
    memFree(ctx, d->scratch);
    d->scratch = nullptr;
    aaFilterFree(ctx, &d->filter);
    ditherFreeErrors(ctx, &d->errors);
    memFree(ctx, d->carry);
    d->carry = nullptr;
    memFree(ctx, d->cache);
    d->cache = nullptr;
    memFree(ctx, d->work);
    d->work = nullptr;
    return released ? released : ended;
}

uint8_t* scratchOf(VmContext* ctx, FileDevice* d, size_t want) {
    if (d->scratchSize < want) {
        if (d->playing) return nullptr;
        memFree(ctx, d->scratch);
        d->scratch = static_cast<uint8_t*>(memAlloc(ctx, want));
        d->scratchSize = d->scratch ? want : 0;
    }
    return d->scratch;
}

// Tests fail the band (or the rows written) that holds this row.
std::atomic<int32_t> g_failRow{-1};
// Writer pages begun on one context (every plane's, every copy's).
std::atomic<int64_t> g_writerPages{0};

// Rows [from, to) of the target to the writer page, through a copy: writers
// may rewrite the rows they are given, and a retained page must keep its own.
int writeRows(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t pageBottom, int32_t from, int32_t to) {
    from = std::max(from, b->y0);
    to = std::min(to, b->y1);
    if (to <= from) return 0;
    if (const int32_t fail = g_failRow.load(std::memory_order_relaxed); fail >= from && fail < to) {
        if (int e = writeRows(ctx, d, b, pageBottom, fail + 1, to)) return e;
        return E_ioerror;
    }
    const uint64_t stride = b->stride;
    if (stride == 0 || stride > uint64_t(INT32_MAX)) return E_limitcheck;
    const int32_t chunk = int32_t(std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(to - from), (uint64_t(1) << 20) / stride)));
    if (!scratchOf(ctx, d, size_t(uint64_t(chunk) * stride))) return E_VMerror;
    // Writers take rows in order from the top of the page down: the runs of
    // a band too large for one go from its top down too.
    for (int32_t y = to; y > from;) {
        const int32_t n = std::min(chunk, y - from);
        const int32_t low = y - n;
        // The top row of the run comes first in memory, the lower rows after it.
        std::memcpy(d->scratch, bandRow(b, y - 1), size_t(uint64_t(n) * stride));
        const int32_t line = low - pageBottom;
        uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t(d->scratch) + uintptr_t(stride * uint64_t(line + n - 1)));
        if (int e = rasterWriterWriteRows(ctx, d->writer, d->page, base, line, n, int32_t(stride))) return e;
        y = low;
    }
    return 0;
}

int beginWriterPage(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t width, int32_t height, int32_t bits) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const int32_t number = jobPageNumber(ctx);
    if (number < 0) return E_undefined;
    d->fileNumber = number;
    g_writerPages.fetch_add(1, std::memory_order_relaxed);
    const int e = rasterWriterBeginPage(ctx, d->writer, &d->page, d->o.filename, number, nullptr,
                                        const_cast<BandBuffer*>(b), width, height, bits,
                                        pd ? pd->xres : d->o.dpi, pd ? pd->yres : d->o.dpi);
    if (e) endDiffusion(ctx, d);
    return e ? failBegin(ctx, d, &d->page, e) : 0;
}

// The first band of a diffused page: the error rows over the band's width,
// and for 8-bit bands drop rows of 1 bit (one drop size) or 4 bits.
int startDiffusion(VmContext* ctx, FileDevice* d, const BandBuffer* b) {
    endDiffusion(ctx, d);
    const int planes = b->bitsPerPixel == 8 ? 1 : b->bitsPerPixel == 24 ? 3 : b->bitsPerPixel == 32 ? 4 : 0;
    if (!planes) return 0;
    d->eds = EdsState{};
    if (int e = edsInit(ctx, &d->eds, b->x1 - b->x0, planes)) return e;
    d->edsActive = 1;
    if (planes == 1) {
        const int32_t n = d->eds.params.dropSizes;
        d->dropBits = n == 1 ? 1 : n >= 2 && n <= 4 ? 4 : 0;
    }
    return 0;
}

// The first band of a diffused separated pass: error rows for every plane
// (8-bit planes only; others are written as rendered).
int startSeparatedDiffusion(VmContext* ctx, FileDevice* d, const PageState* s) {
    endDiffusion(ctx, d);
    const BandBuffer* b = s->out.targets[0];
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (s->out.targets[i]->bitsPerPixel != 8 || s->out.targets[i]->x1 - s->out.targets[i]->x0 != b->x1 - b->x0)
            return 0;
    d->eds = EdsState{};
    if (int e = edsInit(ctx, &d->eds, b->x1 - b->x0, s->out.targetCount)) return e;
    d->edsActive = 1;
    d->dropBits = d->eds.params.dropSizes == 1 ? 1 : 4;
    return 0;
}

// Rows [from, to) diffused in the band, then written as they are or packed into drops.
// planes: interleaved colourants of the band (from the state's plane firstPlane on).
int diffuseRows(VmContext* ctx, FileDevice* d, BandBuffer* b, int32_t pageBottom, int32_t from, int32_t to,
                int planes, int32_t firstPlane) {
    from = std::max(from, b->y0);
    to = std::min(to, b->y1);
    if (to <= from) return 0;
    uint8_t* first = bandRow(b, to - 1);  // the rows lie from the top down in memory
    if (int e = edsScreen(b->x1 - b->x0, to - from, int64_t(b->stride), planes, planes == 1 ? 1 : 4, first, first,
                           &d->eds, firstPlane))
        return e;
    if (!d->dropBits) return writeRows(ctx, d, b, pageBottom, from, to);
    const int64_t width = int64_t(b->x1) - b->x0;
    const uint64_t dropStride = ((uint64_t(width) * uint64_t(d->dropBits) + 7) / 8 + 7) & ~uint64_t(7);
    if (dropStride == 0 || dropStride > uint64_t(INT32_MAX)) return E_limitcheck;
    const int32_t n = to - from;
    uint8_t* drops = scratchOf(ctx, d, size_t(dropStride * uint64_t(n)));
    if (!drops) return E_VMerror;
    edsPack(int32_t(width), n, int64_t(b->stride), int64_t(dropStride), first, drops, d->dropBits);
    const int32_t line = from - pageBottom;
    uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t(drops) + uintptr_t(dropStride * uint64_t(line + n - 1)));
    return rasterWriterWriteRows(ctx, d->writer, d->page, base, line, n, int32_t(dropStride));
}

// --- filepage ----------------------------------------------------------------------------------

int pageBegin(VmContext* ctx, PageOutput*, int) { return devInitGraphics(ctx); }

// filepageseparation: every plane of the page to its own writer page, in the
// order of the page's planes; a plane that fails stops the page.
int separatedPage(VmContext* ctx, FileDevice* d, PageOutput* out) {
    const int32_t number = jobPageNumber(ctx);
    if (number < 0) return 0;
    d->planes = static_cast<void**>(memAllocZero(ctx, sizeof(void*) * size_t(out->targetCount)));
    if (!d->planes) return E_VMerror;
    d->planeCount = out->targetCount;
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    for (int32_t i = 0; i < d->planeCount; ++i) {
        const BandBuffer* b = out->targets[i];
        char name[256];
        colourantText(b, name);
        g_writerPages.fetch_add(1, std::memory_order_relaxed);
        int e = rasterWriterBeginPage(ctx, d->writer, &d->planes[i], d->o.filename, number, name,
                                      const_cast<BandBuffer*>(b), b->x1 - b->x0, b->y1 - b->y0, b->bitsPerPixel,
                                      pd ? pd->xres : d->o.dpi, pd ? pd->yres : d->o.dpi);
        const int32_t made = e ? i : i + 1;  // the page's files so far
        if (e) failBegin(ctx, d, &d->planes[i], e);
        if (!e) {
            d->page = d->planes[i];
            e = writeRows(ctx, d, b, b->y0, b->y0, b->y1);
            d->planes[i] = d->page;
            d->page = nullptr;
        }
        if (!e) e = rasterWriterEndPage(ctx, d->writer, &d->planes[i]);
        if (e) {
            // The page failed: none of its separations is left as if output.
            endPlanes(ctx, d, true);
            for (int32_t k = 0; k < made; ++k) {
                colourantText(out->targets[k], name);
                removeFailedFile(ctx, d, number, name);
            }
            return e;
        }
        d->planes[i] = nullptr;
    }
    return endPlanes(ctx, d, false);
}

int pageOutput(VmContext* ctx, PageOutput* out, int32_t, int clear, int32_t) {
    FileDevice* d = deviceOf(out);
    if (out->targetCount < 1) return E_configurationerror;
    const BandBuffer* b = out->targets[0];
    if (PageState* s = pageStateOf(ctx))
        if (int e = pageFlushTargets(ctx, s)) return e;
    if (d->kind == K_PAGESEP) {
        if (int e = separatedPage(ctx, d, out)) return e;
    } else {
        // No job to number the page: nothing is written.
        if (jobPageNumber(ctx) < 0) return 0;
        if (int e = beginWriterPage(ctx, d, b, b->x1 - b->x0, b->y1 - b->y0, b->bitsPerPixel)) return e;
        if (int e = writeRows(ctx, d, b, b->y0, b->y0, b->y1)) return failPage(ctx, d, e);
        if (int e = endWriterPage(ctx, d)) return e;
    }
    if (int e = keepPage(ctx)) return e;
    return clear ? devInitGraphics(ctx) : 0;
}

// --- Band mode ---------------------------------------------------------------------------------

int bandDone(VmContext* ctx, int32_t top, int32_t bottom, void* user);

// A new page: what an unfinished page left open is ended, the list starts
// empty, the targets are built over the band record and the page is erased.
int bandBegin(VmContext* ctx, PageOutput* out, int) {
    FileDevice* d = deviceOf(out);
    const int planes = endPlanes(ctx, d, false);
    const int ended = planes ? planes : endWriterPage(ctx, d);
    d->direct = 0;
    if (int e = resetList(ctx)) return e;
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    if (!pd) return E_configurationerror;
    d->band = PageBandRecord{};
    d->band.left = pd->pageRect[0];
    d->band.right = pd->pageRect[1];
    d->band.bottom = pd->pageRect[2];
    d->band.top = pd->pageRect[3];
    d->band.bandMemory = d->o.bandSize ? d->o.bandSize : 2000000;
    if (int e = devForwardControl(ctx, 9, &d->band, sizeof d->band, out->node)) return e;
    if (int e = devInitGraphics(ctx)) return e;
    return ended;
}

// --- Bands played on several contexts ------------------------------------------------------

std::atomic<int32_t> g_workerBands{0};

constexpr int kMaxPlayers = 16;

int directCheck(VmContext* ctx, const FileDevice* d, const BandBuffer* b);
void directRow(const FileDevice* d, const uint8_t* src, uint8_t* dst, int bits);

int aaBeginPage(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t bandRows);
int aaRows(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t top, int32_t bottom);
int separatedBegin(VmContext* ctx, FileDevice* d, PageState* s);
int separatedRows(VmContext* ctx, FileDevice* d, BandBuffer* const* targets, int32_t top, int32_t bottom);
int separatedPageDone(VmContext* ctx, FileDevice* d, PageState* s);
int firstSeparation(VmContext* ctx, PageState* s);

// A band played before its turn: a copy of its planes' rows, each plane a
// band buffer over its part of the copy.
struct KeptBand {
    std::unique_ptr<uint8_t[]> rows;
    std::vector<BandBuffer> planes;
};

// What the page's players share: read-only while they play, but for each
// player's own slot.
struct BandPlayers {
    FileDevice* d;
    const PageDeviceRecord* pd;
    const PageState* page;  // the master's
    const DeviceDescriptor* colour;  // "@colourc" above "@page", or none
    DeviceNode* colourNode;
    const DeviceDescriptor* sixColour;  // newfiledn's "@newfdn" right above "@page", or none
    DeviceNode* sixColourNode;
    // "@transparency" right below the list, compositing a PDF page's bands:
    // every player composites into a copy of its own (copyState).
    const DeviceDescriptor* compositor;
    DeviceNode* compositorNode;
    // The list takes the page's images: a pass-through stands in its place
    // on top of a player's chain, so that the images replayed are prepared
    // below it as on the master.
    bool listTakesImages;
    float matrix[6];
    uint8_t processModel;
    int32_t bandRows, threads;
    int32_t separation;  // the separation of the pass (separations one pass apiece)
    PageDeviceRecord* records[kMaxPlayers];
    PageBandRecord bands[kMaxPlayers];
    // The writer pages go to the players in page order. The player whose
    // band is next holds them (under `writer`) and hands on that band and
    // every band kept for after it (written, or reduced and written); a
    // band played early is kept as a copy of its rows (at most `keepLimit`,
    // beyond that its player waits its turn). A failed player stops every
    // other.
    VmContext* master;
    std::mutex writer;
    std::condition_variable turn;
    int32_t nextTop;  // the top row (exclusive) of the next band for the writer
    std::map<int32_t, KeptBand> kept;  // by the band's top row (exclusive)
    size_t keepLimit;
    int stopped;  // the first error of a player, or 0
};

// Rows per band when the page's bands are shared among `threads` band
// threads: the band rows divided among them, at least 16 (all of them when
// they are 16 or fewer).
int32_t threadBandRows(int32_t bandRows, int32_t threads) {
    int32_t perThread = bandRows / std::max(1, threads);
    if (perThread <= 15) perThread = bandRows <= 16 ? bandRows : 16;
    return std::max(1, perThread);
}

// A player's devices: "@page" over its own targets of the master's formats,
// one band high, starting at row 0, under the master's page record and
// device matrix, with "@colourc" above it when the master has one.
int playerPrepare(VmContext* w, int index, void* user, DeviceNode** node) {
    auto* p = static_cast<BandPlayers*>(user);
    if (index < 0 || index >= kMaxPlayers) return E_rangecheck;
    GsState* gs = gsCurrent(w);
    auto* rec = static_cast<PageDeviceRecord*>(memAlloc(w, sizeof(PageDeviceRecord)));
    if (!rec) return E_VMerror;
    // A copy the player may write (the halftone flag); the paths it points at
    // stay the master's and are not taken, but for a copy of the page's
    // default clip: the list's clips that go back to the page's initial clip
    // take it, as on the master (else they would keep the band's).
    std::memcpy(rec, p->pd, sizeof *rec);
    rec->defaultClip = nullptr;
    rec->pagePath[0] = rec->pagePath[1] = nullptr;
    p->records[index] = rec;
    if (p->pd->defaultClip) {
        rec->defaultClip = pathCopy(w, p->pd->defaultClip, 0);
        if (!rec->defaultClip) return E_VMerror;
    }
    gs->pd = rec;
    gs->processModel = p->processModel;
    gsSetDeviceMatrix(w, p->matrix);
    if (int e = devSetBase(w, pageDescriptor())) return e;
    PageState* s = pageStateOf(w);
    if (!s) return E_configurationerror;
    const PageOutput& from = p->page->out;
    if (from.formatCount > 0) {
        const size_t bytes = sizeof(PageRasterFormat) * size_t(from.formatCount);
        s->out.formats = static_cast<PageRasterFormat*>(memAlloc(w, bytes));
        if (!s->out.formats) return E_VMerror;
        std::memcpy(s->out.formats, from.formats, bytes);
        s->out.formatCount = from.formatCount;
    }
    if (from.selectionCount > 0) {
        s->out.selection = static_cast<uint8_t*>(memAlloc(w, size_t(from.selectionCount)));
        if (!s->out.selection) return E_VMerror;
        std::memcpy(s->out.selection, from.selection, size_t(from.selectionCount));
        s->out.selectionCount = from.selectionCount;
    }
    s->out.selectionMask = from.selectionMask;
    s->out.passes = 1;
    PageBandRecord* band = &p->bands[index];
    *band = PageBandRecord{};
    band->left = p->page->band->left;
    band->right = p->page->band->right;
    band->bottom = p->page->band->bottom;
    band->top = p->page->band->top;
    band->bandMemory = p->page->band->bandMemory;
    band->minBandHeight = p->page->band->minBandHeight;
    band->separation = p->separation;
    s->band = band;
    s->threaded = 1;
    s->threadCount = p->threads;
    s->threadIndex = 0;
    if (int e = pageBuildTargets(w, s)) return e;
    if (s->out.targetCount < 1 || s->bandRows != p->bandRows) return E_configurationerror;
    if (const int32_t y0 = s->out.targets[0]->y0)
        if (int e = pageShiftBands(w, s, 0, -y0)) return e;
    if (p->sixColour) {
        if (int e = devPush(w, p->sixColour)) return e;
        if (int e = p->sixColour->copyState ? p->sixColour->copyState(w, 0, p->sixColourNode, devHead(w))
                                            : E_configurationerror)
            return e;
    }
    if (p->colour) {
        if (int e = devPush(w, p->colour)) return e;
        DeviceNode* head = devHead(w);
        if (p->colour->copyState)
            if (int e = p->colour->copyState(w, 0, p->colourNode, head); e && e != VM_NOTHANDLED) return e;
    }
    if (p->compositor) {
        if (int e = devPush(w, p->compositor)) return e;
        if (int e = p->compositor->copyState ? p->compositor->copyState(w, 0, p->compositorNode, devHead(w))
                                              : E_configurationerror)
            return e;
    }
    DeviceNode* const played = devHead(w);
    if (p->listTakesImages) {
        const DeviceDescriptor* pass = devBuiltin("@nullfilter");
        if (!pass) return E_configurationerror;
        if (int e = devPush(w, pass)) return e;
        devHead(w)->flags |= DEV_IMAGE_SINK;
        gs->devFlags |= DEV_IMAGE_SINK;
    }
    // The page is the clip; every band narrows it to its rows.
    const VmValue clip = pathNewRect(w, float(p->pd->pageRect[0]), float(p->pd->pageRect[2]), float(p->pd->pageRect[1]),
                                     float(p->pd->pageRect[3]));
    if (vmIsCode(clip)) return int(clip);
    PathObj* old = gs->clip;
    gs->clip = pathOf(clip);
    pathRelease(w, old);
    if (int e = devApplyClip(w, 4); e && e != VM_NOTHANDLED) return e;
    *node = played;
    return 0;
}

// Rows [top, bottom) of a band's planes, in page order, to the writer pages
// (on the master's memory, which the player holds through p->writer).
int takeInTurn(BandPlayers* p, BandBuffer* const* planes, int32_t top, int32_t bottom) {
    switch (p->d->kind) {
    case K_AA: return aaRows(p->master, p->d, planes[0], top, bottom);
    case K_SEPARATED:
    case K_BANDSEP:
    case K_AASEP: return separatedRows(p->master, p->d, planes, top, bottom);
    default: return writeRows(p->master, p->d, planes[0], p->d->walkBottom, top, bottom);
    }
}

// The writer pages handed to the player of the next band: its rows, then the
// rows of the bands kept for after it, in page order (holding p->writer).
int writeInTurn(BandPlayers* p, BandBuffer* const* planes, int32_t top) {
    int e = takeInTurn(p, planes, top, p->nextTop);
    p->nextTop = top;
    for (auto k = p->kept.find(p->nextTop); !e && k != p->kept.end(); k = p->kept.find(p->nextTop)) {
        std::vector<BandBuffer*> kept;
        for (BandBuffer& b : k->second.planes) kept.push_back(&b);
        const int32_t from = kept[0]->y0;
        e = takeInTurn(p, kept.data(), from, kept[0]->y1);
        p->nextTop = from;
        p->kept.erase(k);
    }
    if (e && !p->stopped) p->stopped = e;
    p->turn.notify_all();
    return e;
}

// A band played before its turn is kept as a copy of its planes' rows, or
// its player waits for its turn when enough are kept already.
int handBandToWriter(BandPlayers* p, BandBuffer* const* planes, int32_t count, int32_t top, int32_t bottom) {
    std::unique_lock<std::mutex> hold(p->writer);
    p->turn.wait(hold, [&] { return p->stopped || p->nextTop == bottom || p->kept.size() < p->keepLimit; });
    if (p->stopped) return E_ioerror;
    if (p->nextTop == bottom) return writeInTurn(p, planes, top);
    uint64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        const BandBuffer* b = planes[i];
        if (std::max(top, b->y0) != top || std::min(bottom, b->y1) != bottom || bottom <= top)
            return E_configurationerror;
        bytes += uint64_t(bottom - top) * b->stride;
    }
    KeptBand kb;
    kb.rows.reset(new (std::nothrow) uint8_t[size_t(bytes)]);
    if (!kb.rows) return E_VMerror;
    uint8_t* at = kb.rows.get();
    for (int32_t i = 0; i < count; ++i) {
        // The band's top row comes first in memory, as in the band.
        const BandBuffer* b = planes[i];
        const uint64_t n = uint64_t(bottom - top) * b->stride;
        std::memcpy(at, bandRow(b, bottom - 1), size_t(n));
        BandBuffer copy = *b;
        copy.buffer = at;
        copy.y0 = top;
        copy.y1 = bottom;
        copy.originY = 1 - bottom;
        copy.ownsBuffer = 0;
        kb.planes.push_back(copy);
        at += n;
    }
    p->kept[bottom] = std::move(kb);
    return 0;
}

// A player's band failed or was interrupted: the bands after it are not written.
void playerFailed(VmContext*, int, int error, void* user) {
    auto* p = static_cast<BandPlayers*>(user);
    std::lock_guard<std::mutex> hold(p->writer);
    if (!p->stopped) p->stopped = error;
    p->turn.notify_all();
}

// A played band's rows into the caller's buffer (every band has rows of its
// own) or, for the file devices, to the writer pages in page order.
int playerBandDone(VmContext* w, int, int32_t top, int32_t bottom, void* user) {
    auto* p = static_cast<BandPlayers*>(user);
    PageState* s = pageStateOf(w);
    if (!s || s->out.targetCount < 1) return E_configurationerror;
    if (int e = pageFlushTargets(w, s)) return e;
    const int32_t fail = g_failRow.load(std::memory_order_relaxed);
    if (fail >= top && fail < bottom) return E_ioerror;
    const FileDevice* d = p->d;
    const int32_t pageBottom = p->pd->pageRect[2], pageTop = p->pd->pageRect[3];
    if (d->kind != K_DIRECT) {
        const bool separated = separatedKind(d->kind);
        const int32_t from = std::max(top, pageBottom), to = std::min(bottom, pageTop);
        if (to <= from) return 0;
        // Every plane of the master's pass has its writer page.
        if (separated && s->out.targetCount != d->planeCount) return E_configurationerror;
        if (int e = handBandToWriter(p, s->out.targets, separated ? s->out.targetCount : 1, from, to)) return e;
        g_workerBands.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const BandBuffer* b = s->out.targets[0];
    const int32_t from = std::max({top, pageBottom, b->y0}), to = std::min({bottom, pageTop, b->y1});
    auto* buffer = reinterpret_cast<uint8_t*>(d->o.buffer);
    for (int32_t y = to - 1; y >= from; --y)
        directRow(d, bandRow(b, y), buffer + uint64_t(d->height - 1 - (y - pageBottom)) * d->o.stride, b->bitsPerPixel);
    g_workerBands.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The player's devices go before its page record does.
void playerFinish(VmContext* w, int index, void* user) {
    auto* p = static_cast<BandPlayers*>(user);
    GsState* gs = gsCurrent(w);
    while (gs && gs->chain) devPop(w);
    renderFreeScratch(w);
    if (index < 0 || index >= kMaxPlayers) return;
    if (gs && gs->pd == p->records[index]) gs->pd = nullptr;
    if (p->records[index] && p->records[index]->defaultClip) pathRelease(w, p->records[index]->defaultClip);
    memFree(w, p->records[index]);
    p->records[index] = nullptr;
}

// The devices between "@disclist" and "@page" a player can make for itself:
// "@transparency" (a PDF page's compositor) or none, then "@colourc" or
// none, and with a place for it (newfiledn) "@newfdn" under that.
bool playersCanMake(DeviceNode* below, BandPlayers* p, bool sixColours) {
    auto take = [&](const char* name, const DeviceDescriptor** desc, DeviceNode** node) {
        *desc = nullptr;
        *node = nullptr;
        if (!below || !below->desc || std::strcmp(below->desc->name, name) != 0) return false;
        *desc = below->desc;
        *node = below;
        below = below->next;
        return true;
    };
    take("@transparency", &p->compositor, &p->compositorNode);
    take("@colourc", &p->colour, &p->colourNode);
    p->sixColour = nullptr;
    p->sixColourNode = nullptr;
    if (sixColours && !take("@newfdn", &p->sixColour, &p->sixColourNode)) return false;
    return below && below->desc && std::strcmp(below->desc->name, "@page") == 0 && !below->next;
}

// The master's part of a pass before the players play it: the writer pages
// begun, and the memory the players write through made at its largest.
int beginPlayedPass(VmContext* ctx, FileDevice* d, PageState* s, const BandPlayers& p) {
    const BandBuffer* b = s->out.targets[0];
    const PageDeviceRecord* pd = p.pd;
    const int32_t rows = std::max(p.bandRows, s->bandRows);
    uint64_t want = 0;
    if (d->kind == K_BAND) {
        if (int e = beginWriterPage(ctx, d, b, pd->pageRect[1] - pd->pageRect[0], d->walkTop - d->walkBottom,
                                    b->bitsPerPixel))
            return e;
    } else if (d->kind == K_AA) {
        if (int e = aaBeginPage(ctx, d, b, rows)) return e;
        // The most output rows one band gives: its own, those the window held back, and the page's last.
        const int64_t f = d->filter.factor, w = d->filter.window;
        want = uint64_t(aaOutStride(d)) * uint64_t((int64_t(rows) + 2 * w + 2 * f) / f + 2);
    } else {
        if (int e = separatedBegin(ctx, d, s)) return e;
        if (d->kind == K_AASEP)
            want = uint64_t(aaOutStride(d)) * uint64_t((int64_t(d->filter.factor) - 1 + rows) / d->filter.factor + 1);
    }
    if (d->kind != K_AA && d->kind != K_AASEP)
        for (int32_t i = 0; i < (d->kind == K_BAND ? 1 : s->out.targetCount); ++i) {
            const uint64_t stride = s->out.targets[i]->stride;
            if (stride == 0 || stride > uint64_t(INT32_MAX)) return E_limitcheck;
            const uint64_t chunk = std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(rows), (uint64_t(1) << 20) / stride));
            want = std::max(want, chunk * stride);
        }
    return want && !scratchOf(ctx, d, size_t(want)) ? E_VMerror : 0;
}

// A played pass that failed: its writer pages aborted and their files
// removed, and a separated page starts at its first separation again.
void failPlayedPass(VmContext* ctx, FileDevice* d, PageState* s) {
    const int32_t number = d->fileNumber;
    const bool open = d->page != nullptr;
    failPage(ctx, d, 0);
    if (open) removeFailedFile(ctx, d, number);
    if (d->planes) endPlanes(ctx, d, true, s->out.targetCount == d->planeCount ? s->out.targets : nullptr);
    if (separatedKind(d->kind)) {
        d->planeNumber = 0;
        firstSeparation(ctx, s);
    }
}

// In thread mode 1 with the pool started, a page of filebanddirect,
// fileband, antialiased, newfiledn, filebandseparation or
// filebandseparationaa whose bands take one pass (separations one pass
// apiece: each pass) is played by
// the pool's contexts: 1 when it was (*result is the page's outcome), 0 to
// play it on this context.
int playOnWorkers(VmContext* ctx, FileDevice* d, PageOutput* out, DlList* list, DeviceNode* listNode, int* result) {
    DeviceNode* const below = listNode->next;
    if (vmThreadMode() != 1 || !parWorkersStarted(ctx) || parPoolSize() < 1) return 0;
    PageState* s = pageStateOf(ctx);
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const bool separated = separatedKind(d->kind);
    if ((d->kind != K_DIRECT && d->kind != K_BAND && d->kind != K_AA && !separated) ||
        (d->pagePlanes != 1 && !separated) || out->passes != 1 || !s || !s->band || !pd || s->bandRows < 1 ||
        out->targetCount < 1)
        return 0;
    // A page whose writer pages an earlier output left open stays here.
    // (";eds", whose error rows run from band to band, is refused in this mode.)
    if (d->kind != K_DIRECT && (d->page || d->planes)) return 0;
    // Simulated overprint is the master's user parameter: its layer lists stay on the master.
    if (upBool(ctx, UPB_SimulateOverprint)) return 0;
    BandPlayers p{};
    if (!playersCanMake(below, &p, d->kind == K_SEPARATED)) return 0;
    p.listTakesImages = (listNode->flags & DEV_IMAGE_SINK) != 0;
    if (p.compositor) {
        // A compositor only lies below a list that takes the page's images (the band walk composites there).
        if (!p.listTakesImages) return 0;
        // The players open the device as it was installed: its open changes the node's descriptor copy.
        p.compositor = devFindDescriptor(ctx, p.compositor->name);
        if (!p.compositor || !p.compositor->copyState) return 0;
    }
    // The players copy the page's default clip: its bounds are made here, not while they read it.
    if (PathObj* clip = pd->defaultClip; clip && !(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
    // The page's first band tells the buffer layout, as on one context.
    const BandBuffer* b = out->targets[0];
    d->width = pd->pageRect[1] - pd->pageRect[0];
    d->height = pd->pageRect[3] - pd->pageRect[2];
    if (d->kind == K_DIRECT && (*result = directCheck(ctx, d, b))) return 1;
    p.d = d;
    p.master = ctx;
    p.pd = pd;
    p.page = s;
    std::memcpy(p.matrix, gsCurrent(ctx)->sp.dm, sizeof p.matrix);
    p.processModel = gsCurrent(ctx)->processModel;
    // The band rows are shared among the players that play: fewer players
    // than pool threads play bands as tall (each band replays the whole list).
    p.threads = std::min(std::min(vmBandThreads(), parPoolSize()), kMaxPlayers);
    if (p.threads < 1) return 0;
    // The master's build shared its band rows among the band threads and
    // published them: the players take that height.
    p.bandRows = vmBandHeight() == s->bandRows ? s->bandRows : threadBandRows(s->bandRows, p.threads);
    // Players a few bands ahead of the writer keep their rows; further ahead they wait.
    p.keepLimit = d->kind == K_DIRECT ? 0 : size_t(2 * p.threads);
    const DisclistWorkers play{p.bandRows, p.threads, nullptr, playerPrepare, playerBandDone, playerFinish, &p,
                               playerFailed};
    const int32_t passes = separated ? std::max(1, d->pagePlanes) : 1;
    int e = 0;
    for (int32_t pass = 0; pass < passes && !e; ++pass) {
        if (pass > 0) {
            // The master's targets take the pass's separation: its files are named after them.
            s->band->separation = pass;
            if (s->pageRegion) {
                s->band->x = s->pageRegion->xmin;
                s->band->y = s->pageRegion->ymin;
            }
            if ((e = pageBandFromRecord(ctx, s))) break;
        }
        p.separation = pass;
        p.nextTop = d->walkTop;
        p.stopped = 0;
        if (d->kind != K_DIRECT && (e = beginPlayedPass(ctx, d, s, p))) {
            // A begin that failed has aborted what it began; the memory it could not make fails the pass.
            failPlayedPass(ctx, d, s);
            *result = e;
            return 1;
        }
        // The rows go through the master's writer pages and memory: nothing is allocated on it meanwhile.
        d->playing = 1;
        e = disclistPlayOnWorkers(ctx, list, &play);
        d->playing = 0;
        if (e == 18) {
            // A player failed: the first error is the page's.
            e = p.stopped;
            for (int i = 0; !e && i < parPoolSize(); ++i) e = parContextError(parWorkerContext(ctx, i));
            if (!e) e = 18;
        }
        p.kept.clear();
        if (d->kind == K_DIRECT) break;
        // Every row reached the writer pages, or their files go. An interrupt
        // left pending for the loop is the page's end.
        if (!e && p.nextTop > d->walkBottom) {
            if (p.stopped == E_interrupt && ctx->interrupt) {
                failPlayedPass(ctx, d, s);
                *result = 0;
                return 1;
            }
            e = p.stopped ? p.stopped : E_ioerror;
        }
        if (e) {
            failPlayedPass(ctx, d, s);
        } else if (separated) {
            endDiffusion(ctx, d);
            if ((e = endPlanes(ctx, d, false, s->out.targets))) {
                d->planeNumber = 0;
                firstSeparation(ctx, s);
            }
        } else {
            e = endWriterPage(ctx, d);
        }
    }
    d->direct = 0;
    if (!e && separated) e = separatedPageDone(ctx, d, s);
    else if (!e) e = keepPage(ctx);
    if (!e && !separated && d->clear) e = resetList(ctx);
    if (!e && !separated && d->clear) e = devInitGraphics(ctx);
    *result = e;
    return 1;
}

// The walk over the bands stopped short (an error or an interrupt): the
// writer pages the page began are aborted and their files go, so no part of
// the page passes for output.
void bandPageFailed(VmContext* ctx, void* user) {
    auto* d = static_cast<FileDevice*>(user);
    d->direct = 0;
    failPage(ctx, d, 0);
    PageState* s = pageStateOf(ctx);
    if (d->planes)
        endPlanes(ctx, d, true, s && s->out.targetCount == d->planeCount ? s->out.targets : nullptr);
    d->planeNumber = 0;
    firstSeparation(ctx, s);
}

void bandsAborted(VmContext* ctx, void* device) { bandPageFailed(ctx, device); }

// The page's band steps. The first call plays the first band (the writer
// page opens with its rows); each later one writes the band just played,
// moves up a band and plays it, until the band has passed the page's top:
// the pass is over, and the next one starts at the first band again. The
// frame's callerWord counts the passes still to write here.
VmValue fileBandStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* b = vmFrameDataAs<BandState>(f);
    auto* d = static_cast<FileDevice*>(b->device);
    if (!b->list) return VmValue(0);
    if (b->deviceWord) {
        // The writers take the rows of the page's walk; a band may run past them.
        const int32_t top = std::max(b->bandTop, d->walkBottom), bottom = std::min(b->bandBottom, d->walkTop);
        if (bottom > top)
            if (int e = bandDone(ctx, top, bottom, d)) return VmValue(e);
        if (int e = dlBandAdvance(ctx, b->bandHeight)) return VmValue(e);
        if (b->bandBottom <= b->pageTop || b->bandBottom <= d->walkBottom) {
            --b->callerWord;
            if (int e = dlBandNext(ctx)) return VmValue(e);
            // Every pass is out: the list is let go, so the frame's end is no failure.
            if (b->callerWord <= 0 || !b->list) return VmValue(0);
        }
    }
    b->deviceWord = 1;
    if (ctx->interrupt)
        if (const int code = vmPollInterrupt(ctx)) return VmValue(code);
    const int r = dlFlushPartialPage(ctx);
    if (r == VM_PUSHED || r == 0) return r == 0 ? VmValue(VM_XNULL) : VmValue(VM_PUSHED);
    return VmValue(r);
}

// The page's bands, `passes` times over, through the band steps.
int showBands(VmContext* ctx, FileDevice* d, int32_t passes) {
    const int r = dlBandShowPage(ctx, d, std::max(1, passes), 1, std::max(1, passes), fileBandStep);
    if (r != VM_PUSHED) return r;
    if (BandState* b = dlBandStateOf(ctx)) b->aborted = bandsAborted;
    return r;
}

int bandOutput(VmContext* ctx, PageOutput* out, int32_t copies, int clear, int32_t) {
    FileDevice* d = deviceOf(out);
    if (copies <= 0) return 0;
    if (out->targetCount < 1) return E_configurationerror;
    DeviceNode* n = disclistNode(ctx);
    if (!n || !n->priv) return E_configurationerror;
    d->clear = clear;
    d->errors.imageCounter = 0;
    // An output that ends before showpage goes on (a page played by the
    // pool, or one with no rows) has the page device let go of the band
    // record after it: the targets are still the record's.
    if (PageState* s = pageStateOf(ctx); s && !s->band && d->band.bandMemory) s->band = &d->band;
    DlList* list = &static_cast<DlistObject*>(n->priv)->list;
    // fileband, newfiledn and filebandseparation write every copy of the
    // page: the list is played again for each, into a new set of files.
    // The count comes from the document (NumCopies, #copies): a copy is a
    // whole playback, so it is bounded.
    d->copies = d->kind == K_BAND || d->kind == K_SEPARATED || d->kind == K_BANDSEP ? std::min(copies, kMaxCopies) : 1;
    // Separated planes that take one target each go out one pass apiece.
    d->pagePlanes = 1;
    d->planeNumber = 0;
    if ((d->kind == K_SEPARATED || d->kind == K_BANDSEP || d->kind == K_AASEP) && !d->o.parallel && out->targetCount == 1 &&
        (d->format & 0x1f) == 0xf)
        if (const PageDeviceRecord* pd = gsCurrent(ctx)->pd; pd && pd->separationOrder)
            while (pd->separationOrder[d->pagePlanes] && d->pagePlanes < 4096) ++d->pagePlanes;
    const int32_t passes = int32_t(std::min<int64_t>(INT32_MAX, int64_t(d->pagePlanes) * d->copies));
    disclistWalkRows(ctx, list, &d->walkBottom, &d->walkTop);
    // antialiased limited to its marks: the output rows whose filter windows
    // meet the marks' rows (with the box filter the blocks they meet), none
    // when they fall only in the page's last partial block.
    d->limitedFirst = d->limitedEnd = 0;
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const bool limited = d->kind == K_AA && pd && (pd->pageFlags & PDF_AUTO_BBOX) && d->walkTop > d->walkBottom;
    const int64_t f = d->filter.factor, m = d->filter.margin, w = d->filter.window;
    const int64_t pageTop = pd ? pd->pageRect[3] : 0, height = pd ? int64_t(pd->pageRect[3]) - pd->pageRect[2] : 0;
    if (limited) {
        const int64_t t0 = pageTop - d->walkTop, t1 = pageTop - d->walkBottom;
        const int64_t before = t0 + m - w;  // the last window above the marks ends at t0
        const int64_t first = std::max<int64_t>(0, (before >= 0 ? before / f : -((-before + f - 1) / f)) + 1);
        const int64_t end = std::min(height / f, (t1 + m + f - 1) / f);
        d->limitedFirst = int32_t(first);
        d->limitedEnd = int32_t(std::max(first, end));
        if (end <= first) d->walkTop = d->walkBottom;
    }
    // The count is the last page's: none for a page played here.
    g_workerBands.store(0, std::memory_order_relaxed);
    if (d->walkTop <= d->walkBottom) {
        // A page limited to marks it has not got has no rows: no file (one
        // of no rows is no image), and the page is done under its number.
        if (jobPageNumber(ctx) < 0) return E_undefined;
        if (separatedKind(d->kind)) return separatedPageDone(ctx, d, pageStateOf(ctx));
        if (int e = keepPage(ctx)) return e;
        if (!clear) return 0;
        if (int e = resetList(ctx)) return e;
        return devInitGraphics(ctx);
    }
    if (limited) {
        // The walk plays every sample row the windows of those output rows
        // read (the display list's box widened to them for this walk; the
        // pool's players lay their bands over the whole page, so it stays here).
        const int64_t from = std::max<int64_t>(0, d->limitedFirst * f - m),
                      to = std::min(height, (d->limitedEnd - 1) * f - m + w);
        float* box = list->bbox;
        const float kept[2] = {box[1], box[3]};
        box[1] = float(pageTop - to + 1);
        box[3] = float(pageTop - from - 1);
        disclistWalkRows(ctx, list, &d->walkBottom, &d->walkTop);
        const int e = showBands(ctx, d, passes);
        box[1] = kept[0];
        box[3] = kept[1];
        return e;
    }
    // The pool plays one copy.
    if (int played = 0; d->copies == 1 && playOnWorkers(ctx, d, out, list, n, &played)) return played;
    return showBands(ctx, d, passes);
}

// The buffer layout of a filebanddirect page: every row's bytes inside the stride.
int directCheck(VmContext* ctx, const FileDevice* d, const BandBuffer* b) {
    const uint64_t w = uint64_t(std::max(0, d->width));
    const uint64_t stride = d->o.stride;
    if (!rasterOutBufferHolds(ctx, reinterpret_cast<const uint8_t*>(d->o.buffer), uint64_t(d->height) * stride))
        return E_configurationerror;
    uint64_t ps = d->o.pixelStride;
    switch (b->bitsPerPixel) {
    case 1: return 0;
    case 8: ps = ps ? ps : 1; return ps == 1 || w == 0 || (w - 1) * ps + 1 <= stride ? 0 : E_configurationerror;
    case 24: ps = ps ? ps : 3; return w == 0 || (w - 1) * ps + 3 <= stride ? 0 : E_configurationerror;
    case 32:
        ps = ps ? ps : 4;
        if (ps == 4 && !d->o.reverse) return 0;
        return w == 0 || (w - 1) * ps + 4 <= stride ? 0 : E_configurationerror;
    default: return E_configurationerror;
    }
}

void directRow(const FileDevice* d, const uint8_t* src, uint8_t* dst, int bits) {
    const uint64_t w = uint64_t(std::max(0, d->width));
    const uint64_t stride = d->o.stride;
    const bool rev = d->o.reverse != 0;
    switch (bits) {
    case 1: {
        std::memcpy(dst, src, size_t(std::min<uint64_t>(stride, (w + 7) / 8)));
        bufferReverseBits(dst, size_t(stride));
        break;
    }
    case 8: {
        const uint64_t ps = d->o.pixelStride ? d->o.pixelStride : 1;
        if (ps == 1) std::memcpy(dst, src, size_t(std::min(stride, w)));
        else
            for (uint64_t x = 0; x < w; ++x) dst[x * ps] = src[x];
        break;
    }
    case 24: {
        const uint64_t ps = d->o.pixelStride ? d->o.pixelStride : 3;
        if (ps == 3 && w > 0) {
            // Packed pixels a word at a time: each word's fourth byte is the
            // next pixel's first, stored over by the next word.
            auto pixel = [rev](const uint8_t* s) {
                uint32_t v;
                std::memcpy(&v, s, 4);
                return rev ? ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu) : v;
            };
            for (uint64_t x = 0; x + 1 < w; ++x) {
                const uint32_t v = pixel(src + 4 * x);
                std::memcpy(dst + 3 * x, &v, 4);
            }
            const uint32_t v = pixel(src + 4 * (w - 1));
            std::memcpy(dst + 3 * (w - 1), &v, 3);
            break;
        }
        for (uint64_t x = 0; x < w; ++x) {
            const uint8_t* s = src + 4 * x;
            uint8_t* t = dst + x * ps;
            t[0] = rev ? s[2] : s[0];
            t[1] = s[1];
            t[2] = rev ? s[0] : s[2];
        }
        break;
    }
    case 32: {
        // The band keeps CMYK as the complement of the ink; the caller gets ink.
        const uint64_t ps = d->o.pixelStride ? d->o.pixelStride : 4;
        if (ps == 4 && !rev) {
            const size_t n = size_t(std::min(stride, 4 * w));
            for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(~src[i]);
            break;
        }
        for (uint64_t x = 0; x < w; ++x) {
            const uint8_t* s = src + 4 * x;
            uint8_t* t = dst + x * ps;
            for (int k = 0; k < 4; ++k) t[k] = uint8_t(~(rev ? s[3 - k] : s[k]));
        }
        break;
    }
    default: break;
    }
}

// A band of newfiledn: every plane's rows to its writer; at the first band of
// a pass a writer page per plane, named after its colourant; after the last
// band of a pass the pages end and the next separation, if any, is taken.
// filebandseparationaa: the band's rows of plane i, after the rows the last
// band left over, reduced by f x f blocks and written; the rows that do not
// fill a block are left over for the next band (the page's last band drops them).
int aaSeparatedRows(VmContext* ctx, FileDevice* d, int32_t plane, const BandBuffer* b, int32_t from, int32_t to,
                    int32_t* leftOver, int32_t* written) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const AaFilter* f = &d->filter;
    const int32_t n = f->factor;
    const int32_t sampleWidth = pd->pageRect[1] - pd->pageRect[0];
    const int64_t rowBytes = int64_t(sampleWidth) * f->cell;
    if (b->bitsPerPixel != f->bits || b->x0 > pd->pageRect[0] || b->x1 < pd->pageRect[1]) return E_configurationerror;
    uint8_t* carry = d->carry + int64_t(plane) * (n - 1) * rowBytes;
    const int32_t k = d->carryRows, bandRows = std::max(0, to - from);
    auto sampleRow = [&](int32_t j) -> const uint8_t* {
        return j < k ? carry + int64_t(j) * rowBytes
                     : bandRow(b, to - 1 - (j - k)) + int64_t(pd->pageRect[0] - b->x0) * f->cell;
    };
    int32_t count = std::min((k + bandRows) / n, d->outHeight - d->nextOut);
    if (count > 0) {
        const int64_t outStride = aaOutStride(d);
        uint8_t* out = scratchOf(ctx, d, size_t(outStride * count));
        if (!out) return E_VMerror;
        const uint8_t* rows[32];
        for (int32_t g = 0; g < count; ++g) {
            for (int32_t r = 0; r < n; ++r) rows[r] = sampleRow(g * n + r);
            aaReduceRow(f, rows, sampleWidth, out + int64_t(g) * outStride, d->outWidth);
        }
        const int32_t line = d->outHeight - (d->nextOut + count);
        uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t(out) + uintptr_t(outStride * (line + count - 1)));
        if (int e = rasterWriterWriteRows(ctx, d->writer, d->planes[plane], base, line, count, int32_t(outStride)))
            return e;
    }
    count = std::max(count, 0);
    *written = count;
    // Rows after the last whole block, in order (a carried row moves only forward).
    const int32_t rest = k + bandRows - count * n;
    *leftOver = std::min(rest, n - 1);
    for (int32_t i = 0; i < *leftOver; ++i) std::memmove(carry + int64_t(i) * rowBytes, sampleRow(count * n + i), size_t(rowBytes));
    return 0;
}

// The next page starts at the first separation, in targets made for it
// again (they still held the last pass's colourant and name).
int firstSeparation(VmContext* ctx, PageState* s) {
    PageBandRecord* band = s ? s->band : nullptr;
    if (!band || band->separation == 0) return 0;
    band->separation = 0;
    if (s->pageRegion) {
        band->x = s->pageRegion->xmin;
        band->y = s->pageRegion->ymin;
    }
    return pageBandFromRecord(ctx, s);
}

// The first band of a separated pass: a writer page per plane, named after
// its colourant, and for the anti-aliased planes their carried rows. On an
// error every plane's page is aborted.
int separatedBegin(VmContext* ctx, FileDevice* d, PageState* s) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const bool reduced = d->kind == K_AASEP;
    const int32_t factor = reduced ? d->filter.factor : 1;
    // A page limited to its marks is written as their rows (reduced: the
    // whole blocks of them from their top row down).
    const int32_t width = (pd->pageRect[1] - pd->pageRect[0]) / factor,
                  height = (d->walkTop - d->walkBottom) / factor;
    int e = 0;
    d->planes = static_cast<void**>(memAllocZero(ctx, sizeof(void*) * size_t(s->out.targetCount)));
    if (!d->planes) return E_VMerror;
    d->planeCount = s->out.targetCount;
    if (!d->planeNumber) d->planeNumber = jobPageNumber(ctx);
    if (d->planeNumber < 0) e = E_undefined;
    // ";eds": one error plane per separation, and drops of 1 bit (one drop size) or 4 bits.
    if (!e && d->o.eds) e = startSeparatedDiffusion(ctx, d, s);
    for (int32_t i = 0; i < d->planeCount && !e; ++i) {
        const BandBuffer* b = s->out.targets[i];
        char name[256];
        colourantText(b, name);
        g_writerPages.fetch_add(1, std::memory_order_relaxed);
        e = rasterWriterBeginPage(ctx, d->writer, &d->planes[i], d->o.filename, d->planeNumber, name,
                                  const_cast<BandBuffer*>(b), width, height,
                                  d->dropBits ? d->dropBits : b->bitsPerPixel, pd->xres / factor, pd->yres / factor);
        if (e) failBegin(ctx, d, &d->planes[i], e);
    }
    if (!e && reduced) {
        // The carried rows of every plane, f - 1 rows of the rendered width each.
        d->outWidth = width;
        d->outHeight = height;
        d->nextOut = d->carryRows = 0;
        const uint64_t bytes = uint64_t(d->planeCount) * uint64_t(factor - 1) *
                               uint64_t(pd->pageRect[1] - pd->pageRect[0]) * uint64_t(d->filter.cell);
        memFree(ctx, d->carry);
        d->carry = bytes ? static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes))) : nullptr;
        if (bytes && !d->carry) e = E_VMerror;
        if (width < 1 || height < 1) e = E_configurationerror;
    }
    if (e) {
        endDiffusion(ctx, d);
        endPlanes(ctx, d, true, s->out.targets);
    }
    return e;
}

// Rows [top, bottom) of every plane of a pass, taken in page order, to the
// planes' writer pages (reduced first on filebandseparationaa, diffused
// with ";eds"). The caller aborts the planes on an error.
int separatedRows(VmContext* ctx, FileDevice* d, BandBuffer* const* targets, int32_t top, int32_t bottom) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const int32_t pageBottom = pd->pageRect[2], pageTop = pd->pageRect[3];
    const bool reduced = d->kind == K_AASEP;
    const int64_t rowCounter = d->edsActive ? d->eds.rowCounter : 0;
    int32_t leftOver = 0, written = 0;
    int e = 0;
    for (int32_t i = 0; i < d->planeCount && !e; ++i) {
        d->page = d->planes[i];
        if (reduced) {
            const BandBuffer* b = targets[i];
            e = aaSeparatedRows(ctx, d, i, b, std::max({top, pageBottom, b->y0}), std::min({bottom, pageTop, b->y1}),
                                &leftOver, &written);
        } else if (d->edsActive) {
            // Every plane continues from the same row of its own errors.
            d->eds.rowCounter = rowCounter;
            e = diffuseRows(ctx, d, targets[i], d->walkBottom, top, bottom, 1, i);
        } else {
            e = writeRows(ctx, d, targets[i], d->walkBottom, top, bottom);
        }
        d->planes[i] = d->page;
        d->page = nullptr;
    }
    if (!e && reduced) {
        d->nextOut += written;
        d->carryRows = leftOver;
    }
    return e;
}

// After a separated page's last pass: the first separation again, and the job asked whether to go on.
int separatedPageDone(VmContext* ctx, FileDevice* d, PageState* s) {
    if (int e = firstSeparation(ctx, s)) return e;
    d->planeNumber = 0;
    if (int e = keepPage(ctx)) return e;
    if (!d->clear) return 0;
    if (int e = resetList(ctx)) return e;
    return devInitGraphics(ctx);
}

int separatedBand(VmContext* ctx, FileDevice* d, PageState* s, int32_t top, int32_t bottom) {
    if (!d->planes)
        if (int e = separatedBegin(ctx, d, s)) return e;
    int e = separatedRows(ctx, d, s->out.targets, top, bottom);
    if (e) {
        endDiffusion(ctx, d);
        endPlanes(ctx, d, true, s->out.targets);
        return e;
    }
    // The walk's last band ends the pass.
    if (top > d->walkBottom) return 0;
    endDiffusion(ctx, d);
    if ((e = endPlanes(ctx, d, false, s->out.targets))) return e;
    if (PageBandRecord* band = s->band; band && band->separation + 1 < d->pagePlanes) {
        // The next pass paints the next separation into the same targets, where they are.
        ++band->separation;
        if (s->pageRegion) {
            band->x = s->pageRegion->xmin;
            band->y = s->pageRegion->ymin;
        }
        if ((e = pageBandFromRecord(ctx, s))) return e;
        pageEraseTargets(ctx, s);
        return 0;
    }
    if (--d->copies > 0) {
        // The next copy: a new set of files from the first separation on.
        if ((e = firstSeparation(ctx, s))) return e;
        pageEraseTargets(ctx, s);
        return 0;
    }
    return separatedPageDone(ctx, d, s);
}

// --- antialiased ------------------------------------------------------------------------------

// Sample row t of the page: in the cache, or in the band being reduced.
const uint8_t* aaSampleRow(const FileDevice* d, int32_t t) {
    const int32_t held = d->cacheFirst + d->cacheCount;
    if (t < held || !d->bandRaster) return d->cache + int64_t(t - d->cacheFirst) * d->cacheStride;
    return bandRow(d->bandRaster, d->bandTop - 1 - t) + d->bandOffset;
}

// Output row K of the page from the sample rows held (rows above and below
// the page repeat its edge rows; a window past the rows held, on a page's
// last band, repeats the last one).
void aaReduce(const FileDevice* d, int32_t row, int32_t sampleHeight, uint8_t* out) {
    const AaFilter* f = &d->filter;
    const uint8_t* rows[64];
    const int32_t last = std::min(sampleHeight, d->cacheFirst + d->cacheCount + d->bandCount) - 1;
    for (int32_t r = 0; r < f->window; ++r) {
        const int32_t t = std::clamp(row * f->factor - f->margin + r, d->cacheFirst, std::max(d->cacheFirst, last));
        rows[r] = aaSampleRow(d, t);
    }
    aaReduceRow(f, rows, int32_t(d->cacheStride / f->cell), out, d->outWidth);
}

// Output rows the worker slots reduced (tests see that the pool took rows).
std::atomic<int64_t> g_pooledRows{0};

int aaWorkItem(void* argument) {
    const AaWork* w = static_cast<const AaWork*>(argument);
    for (int32_t k = w->row; k < w->end; ++k)
        aaReduce(w->d, k, w->sampleHeight, w->out + int64_t(k - w->row) * w->outStride);
    g_pooledRows.fetch_add(w->end - w->row, std::memory_order_relaxed);
    // The item's last act: the slot is free again.
    osSetEvent(w->ctx, w->ctx->workers->events[w->slot]);
    return 0;
}

// Rows [first, end) reduced on the worker slots, a run of rows a work item
// (a row each would spend more on waking the slots than on the row); a run
// no slot takes is reduced here. All are done when this returns 0.
int aaReduceRows(VmContext* ctx, FileDevice* d, int32_t first, int32_t end, int32_t sampleHeight, uint8_t* out,
                 int64_t outStride) {
    // The pool's players reduce their rows themselves: the slots are the master's.
    const int slots = ctx->workers && !d->playing ? osWorkerCount(ctx) : 0;
    if (slots > 0 && d->workCount < slots) {
        memFree(ctx, d->work);
        d->work = static_cast<AaWork*>(memAllocZero(ctx, sizeof(AaWork) * size_t(slots)));
        d->workCount = d->work ? slots : 0;
    }
    // One run of whole rows a slot and the last one here, while the slots reduce theirs.
    const int32_t run = slots > 0 ? std::max<int32_t>(1, (end - first + slots) / (slots + 1)) : end - first;
    bool queued = false;
    for (int32_t k = first; k < end; k += run) {
        const int32_t to = std::min(end, k + run);
        uint8_t* row = out + int64_t(k - first) * outStride;
        int index = -1;
        if (to < end && slots > 0 && d->workCount > 0 && osWaitEvents(ctx, 0, &index, nullptr) == 0 && index >= 0 &&
            index < d->workCount) {
            d->work[index] = AaWork{ctx, uint32_t(index), d, k, to, sampleHeight, row, outStride};
            if (osQueueWork(ctx, uint32_t(index), aaWorkItem, &d->work[index]) == 0) {
                queued = true;
                continue;
            }
        }
        for (int32_t r = k; r < to; ++r) aaReduce(d, r, sampleHeight, out + int64_t(r - first) * outStride);
    }
    int index = 0;
    if (queued && osWaitEvents(ctx, 1, &index, nullptr) != 0) return E_undefined;
    return 0;
}

// The first band of an anti-aliased page: the writer page at the output
// size, and the sample-row cache of the filter window and `bandRows` rows.
int aaBeginPage(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t bandRows) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const int32_t sampleWidth = pd->pageRect[1] - pd->pageRect[0], sampleHeight = pd->pageRect[3] - pd->pageRect[2];
    const AaFilter* f = &d->filter;
    if (b->bitsPerPixel != f->bits || b->x0 > pd->pageRect[0] || b->x1 < pd->pageRect[1])
        return E_configurationerror;
    const int64_t rowBytes = int64_t(sampleWidth) * f->cell;
    d->outWidth = sampleWidth / f->factor;
    d->outHeight = sampleHeight / f->factor;
    d->outFirst = 0;
    if (d->limitedEnd > d->limitedFirst) {
        d->outFirst = std::clamp(d->limitedFirst, 0, d->outHeight);
        d->outHeight = std::clamp(d->limitedEnd, d->outFirst, d->outHeight);
    }
    if (d->outWidth < 1 || d->outHeight - d->outFirst < 1) return E_configurationerror;
    const int32_t number = jobPageNumber(ctx);
    if (number < 0) return E_undefined;
    if (int e = rasterWriterBeginPage(ctx, d->writer, &d->page, d->o.filename, number, nullptr,
                                      const_cast<BandBuffer*>(b), d->outWidth, d->outHeight - d->outFirst, f->bits,
                                      d->o.dpi, d->o.dpi))
        return failBegin(ctx, d, &d->page, e);
    d->fileNumber = number;
    const int32_t capacity = f->window + bandRows;
    if (d->cacheCapacity < capacity || d->cacheStride != rowBytes) {
        memFree(ctx, d->cache);
        d->cache = static_cast<uint8_t*>(memAlloc(ctx, size_t(rowBytes) * size_t(capacity)));
        d->cacheCapacity = d->cache ? capacity : 0;
        if (!d->cache) return failPage(ctx, d, E_VMerror);
    }
    d->cacheStride = rowBytes;
    d->nextOut = d->outFirst;
    // The first sample row the walk plays: that of the first output row's window.
    d->cacheFirst = std::max(0, d->outFirst * f->factor - f->margin);
    d->cacheCount = 0;
    return 0;
}

// The output rows whose windows the cache and the band now hold (all of
// them after the page's last band), reduced and written.
int aaBandRows(VmContext* ctx, FileDevice* d, bool last, int32_t sampleHeight) {
    const AaFilter* f = &d->filter;
    const int32_t held = d->cacheFirst + d->cacheCount + d->bandCount;
    int32_t end = d->nextOut;
    while (end < d->outHeight &&
           (last || std::min(sampleHeight - 1, end * f->factor - f->margin + f->window - 1) < held))
        ++end;
    if (end <= d->nextOut) return 0;
    const int32_t count = end - d->nextOut;
    const int64_t outStride = aaOutStride(d);
    uint8_t* out = scratchOf(ctx, d, size_t(outStride * count));
    if (!out) return E_VMerror;
    if (int e = aaReduceRows(ctx, d, d->nextOut, end, sampleHeight, out, outStride)) return e;
    // Writer lines count from the page's bottom; the top line comes first.
    const int32_t line = d->outHeight - end;
    uint8_t* base = reinterpret_cast<uint8_t*>(uintptr_t(out) + uintptr_t(outStride * (line + count - 1)));
    if (int e = rasterWriterWriteRows(ctx, d->writer, d->page, base, line, count, int32_t(outStride))) return e;
    d->nextOut = end;
    return 0;
}

// Rows [top, bottom) of a band, taken in page order: the output rows whose
// windows the cache and the band hold reduced and written, and the rows later
// windows need kept in the cache. The caller fails the page on an error.
int aaRows(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t top, int32_t bottom) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    const int32_t pageBottom = pd->pageRect[2], pageTop = pd->pageRect[3];
    const int32_t sampleWidth = pd->pageRect[1] - pd->pageRect[0], sampleHeight = pageTop - pageBottom;
    const AaFilter* f = &d->filter;
    if (b->bitsPerPixel != f->bits || b->x0 > pd->pageRect[0] || b->x1 < pd->pageRect[1])
        return E_configurationerror;
    const int64_t rowBytes = int64_t(sampleWidth) * f->cell;
    // The band's rows, top row first, after those the cache holds: rows come
    // once, in page order (a band's rows the cache already holds are not read again).
    const int32_t from = std::max({top, pageBottom, b->y0}), to = std::min({bottom, pageTop, b->y1});
    const int32_t next = d->cacheFirst + d->cacheCount;
    const int32_t bandFirst = pageTop - to, bandLast = pageTop - 1 - from;
    d->bandRaster = b;
    d->bandTop = pageTop;
    d->bandOffset = int64_t(pd->pageRect[0] - b->x0) * f->cell;
    d->bandCount = from < to && bandFirst <= next && bandLast >= next ? bandLast - next + 1 : 0;
    const int e = aaBandRows(ctx, d, top <= std::max(pageBottom, d->walkBottom), sampleHeight);
    // Rows no later window reaches leave the cache; the band's rows later
    // windows reach are copied into it.
    const int32_t keep = std::max(0, d->nextOut * f->factor - f->margin);
    if (!e && keep > d->cacheFirst) {
        const int32_t drop = std::min(keep - d->cacheFirst, d->cacheCount);
        std::memmove(d->cache, d->cache + int64_t(drop) * rowBytes, size_t(rowBytes) * size_t(d->cacheCount - drop));
        d->cacheFirst += drop;
        d->cacheCount -= drop;
    }
    int32_t kept = e ? d->bandCount : 0;
    for (; kept < d->bandCount && d->cacheFirst + d->cacheCount < keep; ++kept) {
        // Band rows no window needs: the cache starts at the first one kept.
        ++d->cacheFirst;
    }
    if (kept < d->bandCount && d->cacheCount + (d->bandCount - kept) > d->cacheCapacity) {
        // Players hand rows over on the master's memory: it is sized before they play.
        if (d->playing) return E_VMerror;
        const int32_t capacity = std::max(d->cacheCapacity * 2, d->cacheCount + (d->bandCount - kept));
        auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(rowBytes) * size_t(capacity)));
        if (!grown) return E_VMerror;
        std::memcpy(grown, d->cache, size_t(rowBytes) * size_t(d->cacheCount));
        memFree(ctx, d->cache);
        d->cache = grown;
        d->cacheCapacity = capacity;
    }
    for (; kept < d->bandCount; ++kept) {
        const int32_t t = d->cacheFirst + d->cacheCount;
        std::memcpy(d->cache + int64_t(d->cacheCount) * rowBytes, bandRow(b, pageTop - 1 - t) + d->bandOffset,
                    size_t(rowBytes));
        ++d->cacheCount;
    }
    d->bandRaster = nullptr;
    d->bandCount = 0;
    return e;
}

int aaBand(VmContext* ctx, FileDevice* d, const BandBuffer* b, int32_t top, int32_t bottom) {
    if (!d->page)
        if (int e = aaBeginPage(ctx, d, b, b->y1 - b->y0)) return e;
    if (int e = aaRows(ctx, d, b, top, bottom)) return failPage(ctx, d, e);
    if (top > d->walkBottom) return 0;
    if (int e = endWriterPage(ctx, d)) return e;
    if (int e = keepPage(ctx)) return e;
    if (!d->clear) return 0;
    if (int e = resetList(ctx)) return e;
    return devInitGraphics(ctx);
}

// The anti-aliased page set-up: an HWResolution that asks for the output
// resolution is taken here, any other is left to the page device; then the
// colour set-up; at 32 bits the format follows the page's model (three
// colour components and alpha on an RGB page, else four).
int colourSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* pd, void* argument);
int aaSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* pd, void* argument) {
    FileDevice* d = deviceOf(out);
    VmDict* dict = argument ? *static_cast<VmDict**>(argument) : nullptr;
    if (dict) {
        const VmValue key = nameFromCString(ctx, "HWResolution");
        const VmValue v = dictGet(ctx, dict, key);
        if (v != VM_EMPTY) {
            float r[2];
            if (!objArrayToFloats(v, r, 2)) return 0;
            const double f = d->filter.factor;
            if (!pd || double(pd->xres) != f * r[0] || double(pd->yres) != f * r[1]) return 0;
            dictUndef(ctx, dict, key);
        }
    }
    if (int e = colourSetup(ctx, out, pd, argument)) return e;
    if ((d->o.bits != 32 && d->o.bits != 64) || !pd) return 0;
    d->filter.premultiply = pd->chosenModel == 1;
    if (d->o.bits != 32) return 0;
    d->format = (d->format & ~0x3E0u) | (pd->chosenModel == 1 ? 0x40u : 0x80u);
    const PageRasterFormat f{d->format, 0, 0, nullptr, 0, 0};
    const int e = devControl(ctx, 0x10504, const_cast<PageRasterFormat*>(&f), sizeof f);
    return e == VM_NOTHANDLED ? 0 : e;
}

// The anti-aliased band layout for contexts sharing a page: a proposed
// height of *rows samples becomes whole output rows (at least one) clear of
// the filter's margin on both sides, and band `index` from the top covers its
// output rows widened by the margin, so that neighbours overlap by 2m rows.
int aaBandLayout(VmContext* ctx, PageBandRecord* band, int32_t index, int32_t* rows, int32_t region[2]) {
    PageState* s = pageStateOf(ctx);
    if (!s || !s->out.client || !band || !rows || !region) return E_configurationerror;
    const AaFilter& filter = deviceOf(&s->out)->filter;
    const int64_t f = filter.factor, m = filter.margin;
    if (f < 1 || index < 0 || band->top < band->bottom) return E_rangecheck;
    const int64_t e = std::max<int64_t>(1, (int64_t(*rows) - 2 * m) / f);
    // Page coordinates keep to the page's 2^24 pixels: band positions do too, or are refused.
    const int64_t c = band->top / f - band->bottom / f;
    const int64_t low = (c - e * (int64_t(index) + 1)) * f - m;
    const int64_t high = std::min<int64_t>(band->top, (c - e * int64_t(index)) * f + m);
    if (e * f > INT32_MAX || low < INT32_MIN || high < low) return E_rangecheck;
    *rows = int32_t(e * f);
    region[0] = int32_t(low);
    region[1] = int32_t(high);
    return 0;
}

// --- dither ------------------------------------------------------------------------------------

// An HWResolution of the page-device request unlike the record's is taken
// when the record allows a resolution change (0x100, set with ";roll"); the
// geometry and the halftone follow when setpagedevice and the next page
// rebuild them. Answers 0 with the entry taken or equal to the record's (it
// leaves the request), 1 when it stays for the page device (which keeps its
// resolution), or rangecheck beyond the constructor's limits.
int takeResolution(VmContext* ctx, PageDeviceRecord* pd, VmDict* dict) {
    if (!dict || !pd) return 0;
    const VmValue key = nameFromCString(ctx, "HWResolution");
    const VmValue v = dictGet(ctx, dict, key);
    float r[2];
    if (v == VM_EMPTY || !objArrayToFloats(v, r, 2)) return 0;
    if (r[0] != pd->xres || r[1] != pd->yres) {
        if (!(pd->pageFlags & PDF_LARGER_MEDIUM)) return 1;
        // The page at the new resolution keeps within the constructor's limits.
        for (int i = 0; i < 2; ++i)
            if (!(r[i] > 0 && r[i] <= 1e7 && double(pd->pageSize[i]) / 72 * r[i] <= kMaxSide)) return E_rangecheck;
        pd->xres = r[0];
        pd->yres = r[1];
    }
    dictUndef(ctx, dict, key);
    return 0;
}

// dither's page set-up: the resolution as above, then the colour set-up.
int ditherSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* pd, void* argument) {
    VmDict* dict = argument ? *static_cast<VmDict**>(argument) : nullptr;
    if (const int r = takeResolution(ctx, pd, dict); r != 0 && r != 1) return r;
    return colourSetup(ctx, out, pd, argument);
}

// The planes of the band in progress for "@dither": the one-bit plane and the
// 8-bit gray plane, with the device's error rows.
int ditherPlanes(VmContext* ctx, DitherPlanes* p) {
    PageState* s = pageStateOf(ctx);
    if (!s || s->out.targetCount < 2 || !s->out.client) return E_configurationerror;
    FileDevice* d = deviceOf(&s->out);
    const BandBuffer* bits = s->out.targets[0];
    const BandBuffer* gray = s->out.targets[1];
    if (d->kind != K_DITHER || bits->bitsPerPixel != 1 || gray->bitsPerPixel != 8 || bits->x0 != 0 || gray->x0 != 0 ||
        bits->y0 != gray->y0 || bits->y1 != gray->y1 || bits->stride % 8 != 0)
        return E_configurationerror;
    p->gray = bandRow(gray, gray->y0);
    p->grayStride = -int64_t(gray->stride);
    p->bits = reinterpret_cast<uint64_t*>(bandRow(bits, bits->y0));
    p->bitWords = -int64_t(bits->stride / 8);
    p->background = bits->invertMask;
    p->firstRow = bits->y0;
    p->rows = bits->y1 - bits->y0;
    p->width = std::min(bits->x1, gray->x1);
    p->errors = &d->errors;
    return 0;
}

// After each band of the walk: the band's rows to the writer or the buffer.
int bandDone(VmContext* ctx, int32_t top, int32_t bottom, void* user) {
    auto* d = static_cast<FileDevice*>(user);
    PageState* s = pageStateOf(ctx);
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    if (!s || !pd || s->out.targetCount < 1) return E_configurationerror;
    BandBuffer* b = s->out.targets[0];
    const int32_t pageBottom = pd->pageRect[2], pageTop = pd->pageRect[3];
    // What the band's layer lists still hold is painted before its rows go out.
    int e = pageFlushTargets(ctx, s);
    if (e) return e;
    if (d->kind == K_SEPARATED || d->kind == K_BANDSEP || d->kind == K_AASEP) return separatedBand(ctx, d, s, top, bottom);
    if (d->kind == K_AA) return aaBand(ctx, d, b, top, bottom);
    if (d->kind == K_DIRECT) {
        if (!d->direct) {
            d->width = pd->pageRect[1] - pd->pageRect[0];
            d->height = pageTop - pageBottom;
            if ((e = directCheck(ctx, d, b))) return e;
            d->direct = 1;
        }
        const int32_t from = std::max({top, pageBottom, b->y0}), to = std::min({bottom, pageTop, b->y1});
        if (const int32_t fail = g_failRow.load(std::memory_order_relaxed); fail >= from && fail < to) return E_ioerror;
        auto* buffer = reinterpret_cast<uint8_t*>(d->o.buffer);
        for (int32_t y = to - 1; y >= from; --y)
            directRow(d, bandRow(b, y), buffer + uint64_t(d->height - 1 - (y - pageBottom)) * d->o.stride,
                      b->bitsPerPixel);
    } else if (d->kind == K_DITHER && !d->page && jobPageNumber(ctx) < 0) {
        // dither: a page the job gives no number is not written.
        d->errors.imageCounter = 0;
        if (top <= d->walkBottom) ditherFreeErrors(ctx, &d->errors);
    } else {
        if (!d->page) {
            if (d->o.eds && (e = startDiffusion(ctx, d, b))) return e;
            if ((e = beginWriterPage(ctx, d, b, pd->pageRect[1] - pd->pageRect[0], d->walkTop - d->walkBottom,
                                     d->dropBits ? d->dropBits : b->bitsPerPixel)))
                return e;
        }
        e = d->edsActive ? diffuseRows(ctx, d, b, d->walkBottom, top, bottom, d->eds.planes, 0)
                         : writeRows(ctx, d, b, d->walkBottom, top, bottom);
        if (e) return failPage(ctx, d, e);
        // The next band numbers its images from 0 again; the page's last band ends their error rows.
        d->errors.imageCounter = 0;
        if (top <= d->walkBottom) ditherFreeErrors(ctx, &d->errors);
    }
    if (top > d->walkBottom) return 0;
    // The last band (the walk goes from the page's top down): the page is out.
    d->direct = 0;
    if ((e = endWriterPage(ctx, d))) return e;
    // The next copy is written by the next pass.
    if (--d->copies > 0) return 0;
    if ((e = keepPage(ctx))) return e;
    if (!d->clear) return 0;
    if ((e = resetList(ctx))) return e;
    return devInitGraphics(ctx);
}

// With ";cc" the colour converter on top takes the profile set-up of the
// page-device request (argument: the request's device keys), and the device
// takes the keys from the request. The separation devices set it up for
// separated output.
int profileSetup(VmContext* ctx, VmDict* dict, int flag, int32_t* final) {
    int32_t grey, rgb, cmyk;
    const int e = iccApplyProfileSetup(ctx, dict, &grey, &rgb, &cmyk, final, flag);
    for (const char* key : {"ProfileSetup", "BlendingProfileSetup", "DeviceLinkProfileSetup"})
        dictUndef(ctx, dict, nameFromCString(ctx, key));
    return e;
}

int colourSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord*, void* argument) {
    FileDevice* d = deviceOf(out);
    if (!d->o.cc || !argument) return 0;
    VmDict* dict = *static_cast<VmDict**>(argument);
    if (!dict) return 0;
    const bool separated = d->kind == K_PAGESEP || d->kind == K_BANDSEP;
    int32_t final;
    return profileSetup(ctx, dict, separated ? 1 : 0, &final);
}

// fileband and filebandseparation: the request's resolution (a change the
// record does not allow ends the set-up), then the colour set-up.
int bandSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* pd, void* argument) {
    VmDict* dict = argument ? *static_cast<VmDict**>(argument) : nullptr;
    if (const int r = takeResolution(ctx, pd, dict)) return r == 1 ? 0 : r;
    return colourSetup(ctx, out, pd, argument);
}

// newfiledn's set-up: the request's resolution, then the settings of its
// colour device (which must be in the chain): ";cc", ";mask" and the two
// thresholds. With ";mask" the mask is asked for again (this system's
// provider has none, so the device drops the one it holds and the devices
// below hear that there is none). With ";cc" the colour set-up runs; a final
// output profile it reports leaves the colour to the converter, and the
// six-colour device passes everything through.
int newfdnSetup(VmContext* ctx, PageOutput* out, PageDeviceRecord* pd, void* argument) {
    FileDevice* d = deviceOf(out);
    VmDict* dict = argument ? *static_cast<VmDict**>(argument) : nullptr;
    if (!dict) return 0;
    if (const int r = takeResolution(ctx, pd, dict)) return r == 1 ? 0 : r;
    DeviceNode* node = gsCurrent(ctx)->chain;
    for (int guard = 0; node && !(node->desc && std::strcmp(node->desc->name, "@newfdn") == 0) && guard < 4096; ++guard)
        node = node->next;
    if (!node || !node->desc || std::strcmp(node->desc->name, "@newfdn") != 0) return E_configurationerror;
    // Another device of that name keeps settings of its own.
    const int passing = newfdnPassThrough(node);
    int32_t final = -1;
    if (passing < 0) return d->o.cc ? profileSetup(ctx, dict, 1, &final) : 0;
    const NewFdnSettings settings{passing, d->o.cc, d->o.colourLow, d->o.colourHigh, d->o.mask};
    if (int e = newfdnConfigure(node, settings)) return e;
    if (d->o.mask)
        if (int e = devForwardControl(ctx, 0x10A0D, nullptr, 0, node); e && e != VM_NOTHANDLED) return e;
    if (!d->o.cc) return 0;
    const int e = profileSetup(ctx, dict, newfdnMaskPresent(node) ? 0 : 1, &final);
    newfdnSetPassThrough(node, final > 0);
    return e;
}

// --- Constructors ------------------------------------------------------------------------------

VmValue makeDevice(VmContext* ctx, const char* options, int kind) {
    const char* name = kind == K_PAGE       ? "filepage"
                       : kind == K_BAND     ? "fileband"
                       : kind == K_DIRECT   ? "filebanddirect"
                       : kind == K_PAGESEP  ? "filepageseparation"
                       : kind == K_BANDSEP  ? "filebandseparation"
                       : kind == K_AA       ? "antialiased"
                       : kind == K_DITHER   ? "dither"
                       : kind == K_AASEP    ? "filebandseparationaa"
                                            : "newfiledn";
    auto* d = static_cast<FileDevice*>(memAllocZero(ctx, sizeof(FileDevice)));
    if (!d) return 0;
    int r = devParseOptions(ctx, name, options, &d->o);
    // Page sizes come from documents: a side of no pixels or of more than 2^24 is refused.
    const bool sized = d->o.pixels[0] >= 1 && d->o.pixels[1] >= 1 && d->o.pixels[0] <= kMaxSide &&
                       d->o.pixels[1] <= kMaxSide && d->o.dpi <= 1e7;
    // A granularity beyond the page side limit rounds every page past it.
    if ((kind == K_AA || kind == K_DIRECT || kind == K_DITHER) && d->o.granularity > kMaxSide) r = 0;
    if (r != 1 || d->o.bits < 1 || d->o.bits > 64 || !sized) {
        memFree(ctx, d);
        return VmValue(r == 1 ? 0 : r);
    }
    // Error rows run from band to band: with contexts sharing pages, diffusion is refused.
    if (d->o.eds && vmThreadMode() == 1) {
        memFree(ctx, d);
        return VmValue(E_configurationerror);
    }
    d->kind = kind;
    // dither reads its byte counts as 32-bit integers: 2^31 or more cannot be reserved.
    if (kind == K_DITHER && (d->o.bandSize >= (uint64_t(1) << 31) || d->o.totalSize >= (uint64_t(1) << 31) ||
                             d->o.bufSize >= (uint64_t(1) << 31))) {
        memFree(ctx, d);
        return 0;
    }
    if (kind == K_DITHER && !d->o.hasBandSize && !d->o.hasTotalSize) d->o.bandSize = 4000000;
    // The banded devices hold their band memory from the start: a string
    // asking for memory that cannot be had is refused.
    // antialiased starts a configured default at f / (f + 1) of it.
    const double defaultScale = kind == K_AA && d->o.supersample > 0 ? double(d->o.supersample) / (d->o.supersample + 1.0) : 1.0;
    if (kind != K_PAGE && kind != K_PAGESEP && !devReserveBandMemory(ctx, &d->o, &d->list, defaultScale)) {
        memFree(ctx, d);
        return 0;
    }
    if (kind == K_AASEP) {
        // Without a factor the page has no size: the string is refused. The
        // page is rendered at f times the resolution, its physical size kept.
        const int32_t f = d->o.aaFactor;
        if (f < 1 || f > 32 || aaFilterInit(ctx, &d->filter, f, 0, d->o.bits == 16 ? 16 : 8)) {
            memFree(ctx, d);
            return 0;
        }
        if (d->o.bits != 8 && d->o.bits != 16) {
            memFree(ctx, d);
            return VmValue(E_configurationerror);
        }
        const double defaults[2] = {d->o.roll ? 18.0 : 8.5, d->o.roll ? 99.0 : 11.0};
        const double sizes[2] = {d->o.width, d->o.height};
        for (int i = 0; i < 2; ++i) {
            const double v = sizes[i] == 0 ? defaults[i] : sizes[i];
            const double px = v > 0 ? std::floor(v * d->o.dpi * f + 0.5) : std::fabs(v) * f;
            if (!(px >= 1 && px <= kMaxSide)) {
                memFree(ctx, d);
                return 0;
            }
            d->o.pixels[i] = int32_t(px);
            d->o.points[i] = px * 72.0 / (d->o.dpi * f);
        }
    }
    if (kind == K_AA) {
        // A depth without a reduction rule, a factor out of range or a page
        // too large at the rendered resolution refuses the string.
        const int64_t f = d->o.supersample;
        if (aaFilterInit(ctx, &d->filter, d->o.supersample, d->o.filter, d->o.bits) ||
            int64_t(d->o.pixels[0]) * f > kMaxSide || int64_t(d->o.pixels[1]) * f > kMaxSide) {
            aaFilterFree(ctx, &d->filter);
            memFree(ctx, d);
            return 0;
        }
    }
    if ((kind == K_BAND || kind == K_BANDSEP) && d->o.eds) {
        // The band is rendered at the depth the diffusion takes; interleaved
        // colour of filebandseparation is not diffused.
        d->o.bits = kind == K_BANDSEP && d->o.palette ? 0 : edsContainerBits(d->o.bits);
        if (!d->o.bits) {
            memFree(ctx, d);
            return VmValue(E_configurationerror);
        }
    }
    if (kind == K_DIRECT) {
        // Only memory the embedding registered for this context may be written.
        if (!d->o.buffer || !d->o.stride ||
            !rasterOutBufferHolds(ctx, reinterpret_cast<const uint8_t*>(d->o.buffer), 1)) {
            memFree(ctx, d);
            return 0;
        }
    } else if (int e = rasterWriterSelect(ctx, d->o.format, options, &d->writer)) {
        memFree(ctx, d);
        return VmValue(e);
    }
    d->format = fileFormatWord(d->o.bits, kind == K_PAGE && d->o.palette);
    const uint32_t depth = uint32_t(d->o.bits & 0x7f) << 23;
    if (kind == K_AA) {
        const int32_t bits = d->o.bits;
        d->format = depth + ((bits == 8 || (bits == 16 && !d->o.palette)) ? 0x78102F
                             : bits == 24 || bits == 48                    ? 0x104F
                                                                           : 0x148F);
    }
    if (kind == K_SEPARATED) {
        d->format = depth + (d->o.bits == 1 ? 0x78142F : 0x78102F);
        if (d->o.parallel) d->format += 0x8000;
    } else if (kind == K_PAGESEP) {
        d->format = depth + (d->o.bits == 1 ? 0x78942F : 0x78902F);  // every plane at once
    } else if (kind == K_AASEP) {
        d->format = depth + (d->o.parallel ? 0x78902F : 0x78102F);
    } else if (kind == K_BANDSEP) {
        if (d->o.palette && d->o.bits > 8) d->format = depth + (d->o.bits == 24 ? 0x1041 : 0x1084);
        else d->format = depth + (d->o.bits == 1 ? 0x78142F : 0x78102F);
        if (d->o.interleaved) d->format += 0x40000;
        if (d->o.parallel) d->format += 0x8000;
    }
    const DeviceDescriptor* front = kind == K_SEPARATED ? devFindDescriptor(ctx, "@newfdn") : nullptr;
    if (kind == K_SEPARATED && (!front || front == &kDevBad)) {
        if (d->writer) rasterWriterRelease(ctx, &d->writer);
        memFree(ctx, d);
        return 0;
    }
    if (kind == K_DIRECT && d->o.bits == 1) d->format = (1u << 23) + 0x1022;  // no inversion: copied as rendered
    const bool banded = kind != K_PAGE && kind != K_PAGESEP;
    const DeviceDescriptor* cc = d->o.cc ? devFindDescriptor(ctx, "@colourc") : nullptr;
    int e = 0;
    if (d->o.cc && (!cc || cc == &kDevBad)) {
        e = E_undefined;
    } else if (!banded) {
        e = pageInstallOutput(ctx, d, closeDevice, nullptr, pageBegin, pageOutput, nullptr, colourSetup);
    } else {
        const PageSetupProc setup = kind == K_SEPARATED                     ? newfdnSetup
                                    : kind == K_AA                          ? aaSetup
                                    : kind == K_DITHER                      ? ditherSetup
                                    : kind == K_BAND || kind == K_BANDSEP ? bandSetup
                                                                            : colourSetup;
        const PageHostValues host{d, nullptr, bandBegin, bandOutput, nullptr, setup, closeDevice, {},
                                  kind == K_AA ? aaBandLayout : nullptr};
        // Top down under the page list: colour conversion, dithering, the separations' front.
        const DeviceDescriptor* extras[4] = {};
        int n = 0;
        if (cc) extras[n++] = cc;
        if (kind == K_DITHER) extras[n++] = &kDevDither;
        if (front) extras[n++] = front;
        const DlCreateParams list{"@disclist", nullptr, 0, 0, disclistArenaBytes(), d->list.second};
        e = dlInstall(ctx, &host, extras, &list);
    }
    if (e) {
        if (d->writer) rasterWriterRelease(ctx, &d->writer);
        aaFilterFree(ctx, &d->filter);
        memFree(ctx, d);
        return 0;
    }
    // From here the page device owns the record.
    if (!banded && cc && devPush(ctx, cc)) return 0;
    if (banded) {
        // Banded from the first page on: the page device never holds the whole page.
        d->band.bandMemory = d->o.bandSize ? d->o.bandSize : 2000000;
        if (PageState* s = pageStateOf(ctx)) s->band = &d->band;
    }
    const uint8_t model = uint8_t(d->format & 0x1f);
    // newfiledn separates into DeviceN planes only; the others are composite devices of their model.
    // The separation devices: every model separated (DeviceN with ";dn"), gray composite.
    const bool separations = kind == K_PAGESEP || kind == K_BANDSEP || kind == K_AASEP;
    const float xres = float(kind == K_AASEP ? d->o.dpi * d->o.aaFactor : d->o.dpi);
    const VmValue dict =
        kind == K_SEPARATED ? pageNewDevice(ctx, float(d->o.points[0]), float(d->o.points[1]), float(d->o.dpi),
                                            float(d->o.dpi), 0, 16)
        : separations ? pageNewDevice(ctx, float(d->o.points[0]), float(d->o.points[1]), xres, xres, 2,
                                      d->o.dn ? 16 : 7)
        // antialiased renders at f times the output resolution: gray, RGB, or RGB and CMYK at 32 and 64 bits.
        : kind == K_AA ? pageNewDevice(ctx, float(d->o.points[0]), float(d->o.points[1]),
                                       float(d->o.dpi * d->o.supersample), float(d->o.dpi * d->o.supersample),
                                       d->o.bits <= 16 ? 2 : d->o.bits == 24 || d->o.bits == 48 ? 1 : 5, 0)
                      : pageNewDevice(ctx, float(d->o.points[0]), float(d->o.points[1]), float(d->o.dpi),
                                      float(d->o.dpi), model, 0);
    if (vmIsCode(dict)) return dict;
    PageDeviceRecord* rec = pageRecordOf(dict);
    // Page extents are rounded up to whole multiples of the granularity
    // (filebandseparationaa: whole blocks of f samples).
    rec->granularity[0] = rec->granularity[1] = kind == K_AASEP ? d->o.aaFactor : std::max(0, d->o.granularity);
    if (kind == K_PAGE) rec->writeWhite = float(d->o.writeWhite);
    // SeparationOrder is taken, and honoured by filebanddirect.
    if (kind == K_AA || kind == K_DIRECT || kind == K_DITHER) rec->pageFlags |= PDF_SEP_ORDER_ACCEPTED;
    if (kind == K_DIRECT) rec->pageFlags |= PDF_SEP_ORDER_HONOURED;
    if (separations) {
        rec->pageFlags |= PDF_SEP_ORDER_ACCEPTED | PDF_SEP_NAMES_HONOURED;
        if (kind == K_PAGESEP || d->o.parallel) rec->pageFlags |= 0x8000;
        // Without a ProcessColorModel the page separates CMYK (DeviceN with ";dn").
        if (kind != K_AASEP) rec->chosenModel = rec->processModel = d->o.dn && kind == K_BANDSEP ? 16 : 4;
    }
    if (kind == K_BAND) rec->pageFlags |= PDF_SEP_ORDER_ACCEPTED | PDF_SEP_ORDER_HONOURED;
    if (kind == K_SEPARATED) {
        rec->pageFlags |= PDF_SEP_ORDER_ACCEPTED | PDF_SEP_NAMES_HONOURED;
        if (d->o.parallel) rec->pageFlags |= 0x8000;
    }
    if (kind == K_AASEP) {
        // Separations of the process inks unless a request names a model: CMYK, or DeviceN with ";dn".
        rec->chosenModel = rec->processModel = rec->blendModel = d->o.dn ? 16 : 4;
    }
    if (kind == K_AASEP) fileAaBlendControl(rec, std::getenv("Q_AA_LPICONTROL"), d->o.dpi, d->o.aaFactor);
    rec->antiAliasFactor = kind == K_AA ? d->o.supersample : kind == K_AASEP ? d->o.aaFactor : 0;
    // A page limited to its marks is roll-fed media cut to them (the default
    // size stays the one ";roll" gives).
    if (d->o.autoBBox) rec->pageFlags |= PDF_AUTO_BBOX;
    if (d->o.roll || d->o.autoBBox) rec->pageFlags |= PDF_ROLL_FED | PDF_LARGER_MEDIUM;
    if (d->o.ignoreBBox) rec->pageFlags |= PDF_IGNORE_BBOX;
    if (kind == K_DITHER) {
        // The one-bit plane and the 8-bit gray plane of sampled images; marks go to the first.
        PageRasterFormat planes[2] = {{0xF8142F, 0, 0, nullptr, 0, 0}, {0x478182F, 0, 0, nullptr, 0, 0}};
        uint8_t selection[2] = {1, 2};
        int32_t mask = 1;
        if (!(e = devControl(ctx, 0x10504, planes, sizeof planes)) || e == VM_NOTHANDLED)
            if (!(e = devControl(ctx, 0x10505, selection, sizeof selection)) || e == VM_NOTHANDLED)
                e = devControl(ctx, 0x10506, &mask, sizeof mask);
        if (e && e != VM_NOTHANDLED) {
            objRelease(ctx, dict);
            return VmValue(e);
        }
        ditherPlaneSource = ditherPlanes;
        return dict;
    }
    const PageRasterFormat f{d->format, 0, 0, nullptr, 0, 0};
    if ((e = devControl(ctx, 0x10504, const_cast<PageRasterFormat*>(&f), sizeof f)) && e != VM_NOTHANDLED) {
        objRelease(ctx, dict);
        return VmValue(e);
    }
    return dict;
}

}  // namespace

int devReserveBandMemory(VmContext* ctx, DevOptions* o, DevListConfig* out, double defaultScale) {
    uint64_t given = 0;
    void* arena = nullptr;
    const double scaled = double(ctx->g->defaultListMemory) * defaultScale;
    const uint64_t d = scaled >= 1.8e19 ? UINT64_MAX : uint64_t(scaled);
    if (o->hasTotalSize) {
        // A total of at least the band: exactly the total (a smaller one was dropped while scanning).
        arena = arenaObtain(ctx, 0, o->totalSize, o->totalSize, &given);
    } else if (!o->hasBandSize && d) {
        // The configured default, shrunk in 32 steps down to 10,000,000 bytes while it cannot be had.
        const uint64_t floor = 10000000;
        arena = arenaObtain(ctx, 0, d < floor ? d : floor, d, &given);
        if (arena) {
            o->totalSize = given;
            o->hasTotalSize = true;
            o->bandSize = uint64_t(double(given) * 0.2);
        }
    } else {
        // The band alone, once per render thread, with no shrinking.
        arena = arenaObtain(ctx, 1, o->bandSize, o->bandSize, &given);
    }
    if (!arena) return 0;
    out->spillPath = o->temp;
    out->arena = arena;
    out->bufferForm = !o->hasTotalSize;
    out->first = o->hasTotalSize ? o->totalSize : o->bandSize;
    out->second = o->hasTotalSize ? o->bandSize : o->bufSize;
    return 1;
}

void fileAaBlendControl(PageDeviceRecord* record, const char* value, double dpi, int32_t f) {
    record->blendReference = record->blendDivisor = 0;
    if (!value || f < 1 || !(dpi > 0)) return;
    const double render = dpi * f;
    double x;
    if (std::strcmp(value, "UNSCALED") == 0) {
        x = dpi / 2;
    } else {
        char* end = nullptr;
        const double n = std::strtod(value, &end);
        // A positive whole number below the render resolution, nothing after it.
        if (end == value || *end || !(n >= 1) || !(render > std::trunc(n))) return;
        x = std::trunc(n);
    }
    record->blendReference = float(x);
    record->blendDivisor = float(render / x);
}

uint32_t fileFormatWord(int32_t bits, bool paletteSixteen) {
    const uint32_t b = uint32_t(bits & 0x7f) << 23;
    if (bits == 1) return b + 0x1422;
    if ((bits == 4 || bits == 8 || bits == 16) && !(bits == 16 && paletteSixteen)) return b + 0x1022;
    if (bits == 24 || bits == 48) return b + 0x1041;
    return b + 0x1484;
}

VmValue filePageCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_PAGE); }
VmValue fileBandCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_BAND); }
VmValue fileBandDirectCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_DIRECT); }
VmValue newFileDnCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_SEPARATED); }
VmValue filePageSeparationCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_PAGESEP); }
VmValue fileBandSeparationCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_BANDSEP); }
VmValue antialiasedCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_AA); }
VmValue ditherCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_DITHER); }
VmValue fileBandSeparationAaCtor(VmContext* ctx, const char* options) { return makeDevice(ctx, options, K_AASEP); }

void fileOutputSetBandWorkers(int32_t workers) { parSetBandThreadLimit(workers); }
int32_t fileOutputWorkerBands() { return g_workerBands.load(std::memory_order_relaxed); }
int64_t fileOutputPooledRows() { return g_pooledRows.load(std::memory_order_relaxed); }
int64_t fileOutputWriterPages() { return g_writerPages.load(std::memory_order_relaxed); }
void fileOutputFailBandForTests(int32_t row) { g_failRow.store(row, std::memory_order_relaxed); }

void fileOutputRegister() {
    pageRegisterOutputDevice("filepage", filePageCtor);
    pageRegisterOutputDevice("fileband", fileBandCtor);
    pageRegisterOutputDevice("filebanddirect", fileBandDirectCtor);
    pageRegisterOutputDevice("newfiledn", newFileDnCtor);
    pageRegisterOutputDevice("filepageseparation", filePageSeparationCtor);
    pageRegisterOutputDevice("filebandseparation", fileBandSeparationCtor);
    pageRegisterOutputDevice("antialiased", antialiasedCtor);
    pageRegisterOutputDevice("dither", ditherCtor);
    pageRegisterOutputDevice("filebandseparationaa", fileBandSeparationAaCtor);
}
