// "@disclist" and the band walk of a recorded page.
#include "disclist.h"
#include "band.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "graphics.h"
#include "pageraster.h"
#include "screen.h"
#include "vmpar.h"
#include "vmsubsystems.h"
#include "vmsysnamesidx.h"

namespace {

std::atomic<uint64_t> g_arenaBytes{uint64_t(4) << 20};
std::atomic<bool> g_imageSink{true};

int disclistOpen(VmContext* ctx, DeviceNode* n) {
    if (g_imageSink.load(std::memory_order_relaxed)) n->flags |= DEV_IMAGE_SINK;
    return dlistOpenPage(ctx, n, g_arenaBytes.load(std::memory_order_relaxed));
}


// A band's plays in a row at most: the tile areas of a band's passes are
// fewer, and a device that asks again and again must not hold the walk.
constexpr int32_t kMaxBandPlays = 16;

// The "@displaylist" frame of one band's playback under dlBandShowPage: the
// list's replay runs above it; this frame's step follows once the replay's
// records are played.
struct BandPlay {
    int32_t stage;  // 1 records played, 0 done
    int32_t saved;  // the band's graphics state is saved
    int32_t again;  // a device below asked for the band once more (control 14)
    int32_t plays;
    BandState* band;
    int32_t* played;  // a walk's count of plays, when it asked for one
};

VmValue bandPlayStep(VmFrame* f);

bool isTransparency(const DeviceNode* n) {
    return n && n->desc && n->desc->name && std::strcmp(n->desc->name, "@transparency") == 0;
}

// The transparency device right below the chain's first image sink (the
// page runner puts it there when the list takes the page's images): it
// composites each band's marks. None for any other device there. A list
// taken off the chain above its compositor and played into it still needs
// it: with no sink in the chain, the node played into when it is one.
DeviceNode* bandCompositor(VmContext* ctx, DeviceNode* played) {
    int guard = 0;
    for (DeviceNode* n = devHead(ctx); n && ++guard < 1000; n = n->next)
        if (n->flags & DEV_IMAGE_SINK) return isTransparency(n->next) ? n->next : nullptr;
    return isTransparency(played) ? played : nullptr;
}

// The page rectangle: the page device's, else the clip's bounds; with
// page-device flag 0x400 only the rows that meet the page's marks.
// The page device's page rectangle, else the clip's bounds.
void pageBase(VmContext* ctx, int32_t* px0, int32_t* px1, int32_t* py0, int32_t* py1) {
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    GsState* gs = gsCurrent(ctx);
    if (gs->pd && gs->pd->pageRect[1] > gs->pd->pageRect[0] && gs->pd->pageRect[3] > gs->pd->pageRect[2]) {
        x0 = gs->pd->pageRect[0];
        x1 = gs->pd->pageRect[1];
        y0 = gs->pd->pageRect[2];
        y1 = gs->pd->pageRect[3];
    } else if (PathObj* c = gs->clip) {
        if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
        x0 = int32_t(std::floor(c->bounds[0]));
        x1 = int32_t(std::ceil(c->bounds[1]));
        y0 = int32_t(std::floor(c->bounds[2]));
        y1 = int32_t(std::ceil(c->bounds[3]));
    }
    *px0 = x0;
    *px1 = x1;
    *py0 = y0;
    *py1 = y1;
}

void pageRect(VmContext* ctx, const DlList* list, int32_t* px0, int32_t* px1, int32_t* py0, int32_t* py1) {
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    pageBase(ctx, &x0, &x1, &y0, &y1);
    GsState* gs = gsCurrent(ctx);
    if (gs->pd && (gs->pd->pageFlags & 0x400)) {
        // Only the bands that meet the page's marks (bands are whole rows; a
        // mark may touch the pixel row beyond its box).
        const float* b = list->bbox;
        const int32_t from = std::max(y0, int32_t(std::floor(b[1])) - 1), to = std::min(y1, int32_t(std::ceil(b[3])) + 1);
        y0 = from < to ? from : 0;
        y1 = from < to ? to : 0;
    }
    *px0 = x0;
    *px1 = x1;
    *py0 = y0;
    *py1 = y1;
}

// --- Several contexts playing one page ------------------------------------------------------

// The context a line of contexts was made from (bounded: a parent line
// that loops ends where it started).
VmContext* firstOfLine(VmContext* ctx) {
    VmContext* first = ctx;
    for (int depth = 0; first->parent && first->parent != ctx && depth < 64; ++depth) first = first->parent;
    return first;
}

struct WorkerPlay {
    VmContext* master;
    DlList* list;
    const DisclistWorkers* play;
    int32_t pageLeft, pageTop, pageRight, pageBottom;
    int32_t bandHeight;
    void (*hostPoll)(VmContext* ctx, VmConfig* config);  // the master's
    std::atomic<uint32_t> interrupt{0};  // the first interrupt any player saw
    std::atomic<int32_t> played{0};
};

// The playing thread's page: its render poll hands an interrupt seen by one
// player (or the master) to every other.
thread_local WorkerPlay* t_play = nullptr;

void workerPoll(VmContext* ctx, VmConfig* config) {
    WorkerPlay* p = t_play;
    if (!p) return;
    if (p->hostPoll) p->hostPoll(ctx, config);
    uint32_t seen = __atomic_load_n(&ctx->interrupt, __ATOMIC_ACQUIRE);
    if (!seen) seen = __atomic_load_n(&p->master->interrupt, __ATOMIC_ACQUIRE);
    uint32_t none = 0;
    if (seen) p->interrupt.compare_exchange_strong(none, seen);
    if (const uint32_t code = p->interrupt.load()) __atomic_store_n(&ctx->interrupt, code, __ATOMIC_RELEASE);
}

// Runs the worker's frames down to base: 0 or the first error (the frames
// above base popped, their cleanups run). A worker executes no procedures.
int runWorkerFrames(VmContext* w, VmFrame* base) {
    int code = 0;
    while (w->topFrame && w->topFrame != base) {
        VmFrame* f = w->topFrame;
        const VmValue r = f->step(f);
        if (r == 0) {
            vmPopFrame(w);
            continue;
        }
        if (r == VM_XNULL) continue;
        if (vmIsCode(r) && int(r) == VM_PUSHED) continue;
        code = vmIsCode(r) ? int(r) : E_unregistered;
        break;
    }
    while (w->topFrame && w->topFrame != base) vmPopFrame(w);
    return code;
}

int playWorkerBands(VmContext* w, WorkerPlay* p, DeviceNode* node, int index);

// A pool thread's step: the bands its band steps take until none is left, an error or an interrupt.
int playOnWorker(VmContext* w, int index, void* data) {
    auto* p = static_cast<WorkerPlay*>(data);
    const DisclistWorkers* play = p->play;
    if (play->workers > 0 && index >= play->workers) return 0;
    const int slot = vmClaimWorkerSlot(w);
    if (slot >= vmWorkerCount()) return E_unregistered;
    // A graphics state of its own for the step.
    void* root = nullptr;
    if (!w->gstate) {
        if (const int e = vmSubsystems().gsInitRoot(w, &root)) {
            parFreeSlot(w, slot);
            return e;
        }
    }
    // The master's built screens serve the worker's halftones (a worker runs no spot function).
    if (const int e = htCacheShareFrom(w, p->master)) {
        if (root) {
            vmSubsystems().gsReleaseRoot(w, root);
            if (w->gstate == root) w->gstate = nullptr;
            vmReleaseCaches(w);
        }
        parFreeSlot(w, slot);
        return e;
    }
    // The bands are played under the master's user parameters (interpolation,
    // blending limits and the like), as its own walk plays them: the
    // worker's come back afterwards.
    VmUserParams own;
    std::memcpy(own.ints, w->up.ints, sizeof own.ints);
    std::memcpy(own.reals, w->up.reals, sizeof own.reals);
    std::memcpy(own.bools, w->up.bools, sizeof own.bools);
    std::memcpy(w->up.ints, p->master->up.ints, sizeof own.ints);
    std::memcpy(w->up.reals, p->master->up.reals, sizeof own.reals);
    std::memcpy(w->up.bools, p->master->up.bools, sizeof own.bools);
    VmConfig* config = w->g->config;
    auto* const hook = config->renderPollHook;
    config->renderPollHook = workerPoll;
    t_play = p;
    DeviceNode* node = nullptr;
    int e = play->prepare ? play->prepare(w, index, play->user, &node) : 0;
    if (!e && !node) node = devHead(w);
    if (!e && !node) e = E_configurationerror;
    bool interrupted = false;
    if (!e) {
        e = playWorkerBands(w, p, node, index);
        // An interrupt seen before a band, or in one (not written), ends the player's bands.
        if (w->interrupt) {
            interrupted = true;
            if (e == E_interrupt) e = 0;
        }
    }
    if ((interrupted || e) && node) {
        devForwardControl(w, 3, nullptr, 0, node);
        devForwardControl(w, 4, nullptr, 0, node);
    }
    if (interrupted) {
        w->interrupt = 0;
        if (!e) e = E_interrupt;
    }
    if (e && play->failed) play->failed(w, index, e, play->user);
    if (play->finish) play->finish(w, index, play->user);
    t_play = nullptr;
    config->renderPollHook = hook;
    std::memcpy(w->up.ints, own.ints, sizeof own.ints);
    std::memcpy(w->up.reals, own.reals, sizeof own.reals);
    std::memcpy(w->up.bools, own.bools, sizeof own.bools);
    if (root) {
        vmSubsystems().gsReleaseRoot(w, root);
        if (w->gstate == root) w->gstate = nullptr;
        // The caches its graphics made go with the state: a worker's memory
        // holds nothing between steps.
        vmReleaseCaches(w);
    }
    parFreeSlot(w, slot);
    return e;
}

// The page list starts again empty, in an arena of the size it had (the
// translator's lists have their own budget). A list that is playing is left
// to its walk, and one that holds nothing stays.
int startListAgain(VmContext* ctx, DeviceNode* n) {
    auto* o = static_cast<DlistObject*>(n->priv);
    if (!o || o->pageId < 0 || o->walks > 0 || o->store.recordCount == 0) return 0;
    const uint64_t arena = o->store.block && !o->store.lentSize ? o->store.arenaSize : 0;
    n->priv = nullptr;
    objRelease(ctx, vmVal(&o->list));
    return dlistOpenPage(ctx, n, arena);
}

// Control 7 is a restore that takes global memory back: what the page's
// records name may go with it, so the page starts again before the devices
// below hear the code.
int disclistControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code == 0x10104) {
        // The band walk's page ends (its frame's cleanup sends this).
        auto* o = static_cast<DlistObject*>(n->priv);
        if (!o || !block || size < sizeof(BandState) || static_cast<BandState*>(block)->list != &o->list) return 0;
        return dlBandDone(ctx, &o->list, static_cast<BandState*>(block));
    }
    if (code != 7) return kDevDList.control(ctx, code, block, size, n);
    if (int e = startListAgain(ctx, n)) return e;
    return devForwardControl(ctx, code, block, size, n->next);
}

// A new page begins: what the list holds of the last one goes. The page
// device below still begins its page from the call (its front device for
// an alpha separation, the compositor its page group).
int disclistBeginPage(VmContext* ctx, DeviceNode* n) {
    if (int e = startListAgain(ctx, n)) return e;
    return devForwardBeginPage(ctx, n->next);
}

}  // namespace

const DeviceDescriptor* disclistDescriptor() {
    // The recorder's slots are "@dlist"'s: copied once they are there.
    static const DeviceDescriptor d = [] {
        DeviceDescriptor c = kDevDList;
        c.name = "@disclist";
        c.open = disclistOpen;
        // Forms reach the page list whole (cached and offered through its
        // form procedure), not run mark by mark as under "@dlist".
        c.flags &= ~DEV_DISPLAY_LIST;
        // The page's list: showpage and erasepage act through it whatever
        // device is below. It keeps its clip paths (converted at playback,
        // band by band) and takes the reduced images of the downsampling.
        // With the image-sink bit (disclistSetImageSink, off by default) the
        // PDF page runner puts "@transparency" below the list, composited
        // band by band.
        c.flags |= DEV_PAGE | DEV_OWN_CLIPS;
        c.form = dlForm;
        c.control = disclistControl;
        c.beginPage = disclistBeginPage;
        c.copyState = dlCopyState;
        return c;
    }();
    return &d;
}

void disclistRegister() {
    dlistRegister();
    devAddBuiltin(disclistDescriptor());
    // The banded devices reserve the band memory: it goes with the context.
    vmSubsystems().bandMemoryRelease = arenaRelease;
}

void disclistSetArenaBytes(uint64_t bytes) { g_arenaBytes.store(bytes, std::memory_order_relaxed); }
uint64_t disclistArenaBytes() { return g_arenaBytes.load(std::memory_order_relaxed); }

void disclistSetImageSink(bool on) { g_imageSink.store(on, std::memory_order_relaxed); }

void disclistWalkRows(VmContext* ctx, const DlList* list, int32_t* y0, int32_t* y1) {
    int32_t x0 = 0, x1 = 0;
    pageRect(ctx, list, &x0, &x1, y0, y1);
}

int disclistPlayBandAgain(VmContext* ctx, int again) {
    int guard = 0;
    for (VmFrame* f = ctx->topFrame; f && ++guard < 100000; f = f->parent)
        if (f->step == bandPlayStep) {
            vmFrameDataAs<BandPlay>(f)->again = again ? 1 : 0;
            return 0;
        }
    return VM_NOTHANDLED;
}

int disclistPlayOnWorkers(VmContext* ctx, DlList* list, const DisclistWorkers* play) {
    if (!dlistOf(list) || !play) return E_typecheck;
    if (vmThreadMode() != 1 || !parWorkersStarted(ctx) || parPoolSize() < 1) return E_configurationerror;
    WorkerPlay p;
    p.master = ctx;
    p.list = list;
    p.play = play;
    pageRect(ctx, list, &p.pageLeft, &p.pageRight, &p.pageTop, &p.pageBottom);
    const int32_t rows = std::max(0, p.pageBottom - p.pageTop);
    // A band is at most the page: band rows never pass the page's.
    p.bandHeight = play->bandHeight > 0 ? std::min(play->bandHeight, std::max(1, rows)) : std::max(1, rows);
    p.hostPoll = ctx->g->config ? ctx->g->config->renderPollHook : nullptr;
    // Player i plays band i first, then the counter's next: the counter
    // (the last band taken, in the configuration of the line's first
    // context) starts at the last player's band.
    VmConfig* const first = firstOfLine(ctx)->g ? firstOfLine(ctx)->g->config : nullptr;
    if (!first) return E_configurationerror;
    const int32_t players = play->workers > 0 ? std::min(play->workers, parPoolSize()) : parPoolSize();
    // What playback allocates into the list is the master's, made before the workers read it.
    if (int e = dlistPrepareShared(ctx, list)) return e;
    objAddRef(vmVal(list));
    dlistWalking(list, 1);
    __atomic_store_n(&first->bandCounter, players - 1, __ATOMIC_RELEASE);
    VmParDevice device{nullptr, playOnWorker, nullptr, &p};
    int r = parRunTask(ctx, &device, nullptr, nullptr);
    if (!r) {
        r = parRunBand(ctx, &device, nullptr, nullptr);
        // The step's slots go back for the next.
        if (const int e = parRunTask(ctx, nullptr, nullptr, nullptr); e && !r) r = e;
    }
    dlistWalking(list, -1);
    objRelease(ctx, vmVal(list));
    if (play->played) *play->played = p.played.load();
    if (const uint32_t code = p.interrupt.load()) {
        ctx->interrupt = code;
        return vmInterrupt(ctx);
    }
    return r;
}

// --- Page start and band steps driven by an output device --------------------------------------

namespace {


int bandPlayCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* p = vmFrameDataAs<BandPlay>(f);
    VmContext* ctx = f->ctx;
    BandState* b = p->band;
    if (p->stage != 0 && b && b->node) {
        // Ended short by an error or an interrupt: the band is aborted and
        // the page ended for the devices below.
        devForwardControl(ctx, 3, nullptr, 0, b->node);
        devForwardControl(ctx, 4, nullptr, 0, b->node);
    }
    if (p->saved) gsRestore(ctx);
    p->saved = 0;
    if (b) b->bandPending = 0;
    p->stage = 0;
    // The screens' level patterns go with the band (the devices below let
    // go of what they made of them at control 1, or at the abort).
    htCacheDropLevels(ctx);
    return 1;
}

BandState* bandStateFrame(VmContext* ctx, VmFrame** frame) {
    int guard = 0;
    for (VmFrame* f = ctx->topFrame; f && ++guard < 100000; f = f->parent)
        if (f->control == dlBandShowPageCleanup) {
            if (frame) *frame = f;
            return vmFrameDataAs<BandState>(f);
        }
    return nullptr;
}

DeviceNode* pageListNode(VmContext* ctx) {
    int guard = 0;
    for (DeviceNode* n = devHead(ctx); n && ++guard < 1000; n = n->next)
        if (n->desc && n->desc->name && std::strcmp(n->desc->name, "@disclist") == 0) return n;
    return nullptr;
}

// Plays the band once: its rows, its clip, beginPage below, then the list.
int playBandOnce(VmContext* ctx, BandPlay* p) {
    BandState* b = p->band;
    if (p->played) ++*p->played;
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    p->saved = 1;
    // The band starts under an empty parameter block: the list's own
    // parameter-block records give what its marks were painted under.
    ParamBlock* params = gsNewParamBlock(ctx, 0);
    if (!params) return E_VMerror;
    GsState* gs = gsCurrent(ctx);
    gsReleaseParamBlock(ctx, gs->params);
    gs->params = params;
    gs->sp.paramSerial = params->serial;
    gsUpdateTransferFlag(ctx, gs);
    gsSetDeviceBand(ctx, b->bandTop, b->bandBottom);
    int r = clipIntersectPath(ctx, b->bandPath, 0);
    if (r == 0) r = devForwardClipPath(ctx, b->bandPath, 0, b->node);
    if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return r;
    if (DeviceNode* below = bandCompositor(ctx, b->node)) {
        below->desc->state |= DEVS_BAND_BEGIN;
        r = devForwardBeginPage(ctx, below);
        below->desc->state &= ~uint32_t(DEVS_BAND_BEGIN);
    } else {
        r = devForwardBeginPage(ctx, b->node);
    }
    if (r && r != VM_NOTHANDLED) return r;
    DlList* l = b->list;
    r = l->replay(ctx, l, &l->base, &l->base, nullptr, b->node);
    return r == VM_NOTHANDLED ? 0 : r;
}

VmValue bandPlayStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<BandPlay>(f);
    BandState* b = p->band;
    if (p->stage != 1) return VmValue(E_VMerror);
    if (ctx->interrupt)
        if (const int code = vmPollInterrupt(ctx)) return VmValue(code);
    // The band's records are played.
    if (int e = devForwardControl(ctx, 1, nullptr, 0, b->node); e && e != VM_NOTHANDLED) return VmValue(e);
    if (p->saved) {
        p->saved = 0;
        if (int e = gsRestore(ctx); e && e != VM_NOTHANDLED && e != VM_PUSHED) return VmValue(e);
    }
    // The compositor paints what it holds of the band into it.
    if (DeviceNode* below = bandCompositor(ctx, b->node)) {
        int32_t more = 0;
        const int r = devForwardControl(ctx, 0x14002, &more, sizeof more, below);
        if (r && r != VM_NOTHANDLED) return VmValue(r);
    }
    if (p->again) {
        // Played again over what it painted, before the device writes it out.
        p->again = 0;
        if (++p->plays >= kMaxBandPlays) return VmValue(E_limitcheck);
        const int r = playBandOnce(ctx, p);
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        if (r) return VmValue(r);
        return VmValue(VM_XNULL);
    }
    p->stage = 0;
    b->bandPending = 0;
    return VmValue(0);
}

// Moves the devices' bands to the band state's rows (and by dx columns):
// the devices here take the move as the signed shift of their rows.
int moveDeviceBands(VmContext* ctx, BandState* b, int32_t dx) {
    if (b->bandTop == b->deviceTop && dx == 0) return 0;
    DisclistBandMove move{dx, b->bandTop - b->deviceTop};
    const int r = devForwardControl(ctx, 10, &move, sizeof move, b->node);
    if (r && r != VM_NOTHANDLED) return r;
    b->deviceTop = b->bandTop;
    b->deviceLeft += dx;
    return 0;
}

int translateBand(VmContext* ctx, BandState* b, int32_t dx, int32_t dy) {
    if (int64_t(b->bandTop) + dy < INT32_MIN || int64_t(b->bandBottom) + dy > INT32_MAX ||
        int64_t(b->bandTop) + dy > INT32_MAX || int64_t(b->bandBottom) + dy < INT32_MIN)
        return E_rangecheck;
    if (b->bandPath && (dx || dy))
        if (int e = pathTranslate(ctx, b->bandPath, float(dx), float(dy)); e && e != VM_NOTHANDLED) return e;
    b->bandTop += dy;
    b->bandBottom += dy;
    return 0;
}

constexpr uint32_t kSeparationsSkipped = 0x8000;

// The configuration of a context playing bands of a page with others, or
// null when it plays alone.
VmConfig* bandContextConfig(VmContext* ctx) {
    VmConfig* c = ctx->g ? ctx->g->config : nullptr;
    return c && (c->flags & VMCFG_BAND_CONTEXT) ? c : nullptr;
}

bool sharedConfig(const VmConfig* c) { return c && (c->flags & VMCFG_SHARED_MEMORY); }

// The band counter the context takes its bands from: under a shared
// configuration the one of the context the players were made from (the
// first of its line, as the band memory is), else its own.
int32_t* bandCounterOf(VmContext* ctx, VmConfig* c) {
    if (!sharedConfig(c)) return &c->bandCounter;
    VmContext* first = firstOfLine(ctx);
    VmConfig* fc = first->g ? first->g->config : nullptr;
    return fc ? &fc->bandCounter : &c->bandCounter;
}

// The host's band callback (the output interface control 0x10503 answers),
// or null when it offers none.
PageOutput* hostBandOutput(VmContext* ctx, DeviceNode* node) {
    PageOutput* out = nullptr;
    const int e = devForwardControl(ctx, 0x10503, &out, sizeof out, node);
    return !e && out && out->bandLayout ? out : nullptr;
}

// Band `index`'s rows from the host's callback: its band record's rows,
// checked to hold at least one row and no more than the band buffers do.
int hostBandRows(VmContext* ctx, PageOutput* out, BandState* b, int32_t index, int32_t* top, int32_t* bottom) {
    PageBandRecord rec{};
    rec.left = b->pageLeft;
    rec.right = b->pageRight;
    rec.top = b->pageTop;
    rec.bottom = b->pageBottom;
    rec.bandMemory = b->bandMemory;
    rec.bandHeight = b->bandHeight;
    int32_t rows = b->bandHeight, region[2] = {0, 0};
    if (int e = out->bandLayout(ctx, &rec, index, &rows, region)) return e;
    if (region[1] <= region[0] || int64_t(region[1]) - region[0] > b->bandHeight) return E_rangecheck;
    *top = region[0];
    *bottom = region[1];
    return 0;
}

// Band k of the page counted from its bottom: its rows, checked.
int countedBandRows(const BandState* b, int32_t k, int32_t* top, int32_t* bottom) {
    const int64_t bot = int64_t(b->pageBottom) - int64_t(b->bandHeight) * k, t = bot - b->bandHeight;
    if (k < 0 || t < INT32_MIN || bot > INT32_MAX) return E_rangecheck;
    *top = int32_t(t);
    *bottom = int32_t(bot);
    return 0;
}

}  // namespace

BandState* dlBandStateOf(VmContext* ctx) { return bandStateFrame(ctx, nullptr); }

namespace {

// The walk's frame: the band steps' state first (they read the frame as
// theirs), then what the walk's caller asked.
struct WalkState {
    BandState band;
    DisclistShow show;
    int32_t moveBands;  // the devices' bands are the bands played (control 9 gave their rows)
    int32_t started;    // a band has been played
};

VmValue walkStep(VmFrame* f);
VmValue workerBandStep(VmFrame* f);

// Pushes the "@bandshowpage" frame that plays `list` (held by `listNode`
// when it is the chain's) into `node`. A walk (`walk` given) takes the
// page's rows as disclistWalkRows gives them (or `page`, left, top, right,
// bottom, when given) and its own band height.
int pushBandShow(VmContext* ctx, void* device, int32_t passes, int32_t keepAtEnd, int32_t callerWord,
                 VmValue (*step)(VmFrame*), DlList* list, DeviceNode* listNode, DeviceNode* node,
                 const DisclistShow* walk, const int32_t* page = nullptr) {
    DlistObject* o = dlistOf(list);
    // Contexts playing the page's bands together under one configuration
    // share the list as it is: its memory split leaves it where it lies, and
    // what the recorder holds is their first context's.
    VmConfig* const multi = bandContextConfig(ctx);
    const bool shared = sharedConfig(multi);
    // What the recorder held for a next mark goes: the page is shown.
    if (!shared) {
        if (o->keptPath) pathRelease(ctx, o->keptPath);
        o->keptPath = nullptr;
        if (o->keptShape) shapeReleaseRef(ctx, o->keptShape);
        o->keptShape = nullptr;
    }
    VmFrame* f = vmPushFrameNamed(ctx, step, dlBandShowPageCleanup, 0x100, SN_at_bandshowpage,
                                  walk ? sizeof(WalkState) : sizeof(BandState));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* b = vmFrameDataAs<BandState>(f);
    b->device = device;
    b->passes = passes;
    b->keepAtEnd = keepAtEnd;
    b->callerWord = callerWord;
    objAddRef(vmVal(list));
    b->list = list;
    b->tileWord = 0;
    b->node = node;
    b->listNode = listNode;
    // A shared list's walk is its first context's (the players' marks of it are not atomic).
    if (!shared) dlistWalking(list, 1);
    // The store's memory split between the list and the band buffers.
    if (int e = dlStoreSplitForBands(ctx, &o->store, shared, &b->bandMemory)) {
        vmPopFrame(ctx);
        return e;
    }
    // The page rectangle, with flag 0x400 limited to the box of the page's
    // marks and rounded up to the band alignments. The box is a pixel wider
    // each side: a mark's edge pixels (fill adjustment) lie beyond its box.
    GsState* gs = gsCurrent(ctx);
    const PageDeviceRecord* pd = gs->pd;
    int32_t r[4] = {0, 0, 0, 0};  // left, top, right, bottom
    if (walk && page) std::memcpy(r, page, sizeof r);
    else if (walk) pageRect(ctx, list, &r[0], &r[2], &r[1], &r[3]);
    else pageBase(ctx, &r[0], &r[2], &r[1], &r[3]);
    if (!walk && pd && (pd->pageFlags & 0x400)) {
        const float* box = list->bbox;  // x0, y0, x1, y1
        for (int axis = 0; axis < 2; ++axis) {
            const int32_t lo = r[axis], hi = r[axis + 2];
            const float bmin = box[axis], bmax = box[axis + 2];
            int32_t a = lo, z = lo;
            if (std::isfinite(bmin) && std::isfinite(bmax)) {
                a = int32_t(std::clamp<double>(std::floor(bmin) - 1, lo, hi));
                z = int32_t(std::clamp<double>(std::ceil(bmax) + 1, lo, hi));
            }
            if (z <= a) a = z = 0;
            const int64_t g = pd->granularity[axis];
            int64_t extent = int64_t(z) - a;
            if (g > 0 && extent > 0) extent = (extent + g - 1) / g * g;
            r[axis] = a;
            r[axis + 2] = int32_t(std::min<int64_t>(INT32_MAX, a + extent));
        }
    }
    b->pageLeft = r[0];
    b->pageTop = r[1];
    b->pageRight = r[2];
    b->pageBottom = r[3];
    // The devices below give the band's rows and columns; their bands stand
    // at the page's first rows and columns.
    // A walk of its own band height plays inside the devices' band and asks
    // them nothing.
    DisclistBandSize size{0, 0};
    if (!walk || walk->bandHeight <= 0)
        if (int e = devForwardControl(ctx, 9, &size, sizeof size, b->node); e && e != VM_NOTHANDLED) {
            vmPopFrame(ctx);
            return e;
        }
    const int32_t pageRows = std::max(0, b->pageBottom - b->pageTop), pageColumns = std::max(0, b->pageRight - b->pageLeft);
    const bool devices = size.rows > 0;
    b->bandHeight = walk && walk->bandHeight > 0 ? walk->bandHeight : size.rows > 0 ? size.rows : std::max(1, pageRows);
    b->bandWidth = size.columns > 0 ? size.columns : std::max(1, pageColumns);
    // The devices' bands start at the page's first rows.
    b->deviceTop = 0;
    b->deviceLeft = 0;
    if (multi && !shared) __atomic_store_n(&multi->bandCounter, 0, __ATOMIC_RELEASE);
    b->bandBottom = b->pageBottom;
    b->bandTop = int32_t(std::max<int64_t>(INT32_MIN, int64_t(b->bandBottom) - b->bandHeight));
    if (shared) {
        // The context's own band k: the host's callback places it, else it
        // is the k-th band up from the page's bottom.
        const int32_t k = multi->bandNumber;
        int e = 0;
        if (PageOutput* out = hostBandOutput(ctx, b->node)) e = hostBandRows(ctx, out, b, k, &b->bandTop, &b->bandBottom);
        else e = countedBandRows(b, k, &b->bandTop, &b->bandBottom);
        if (e) {
            vmPopFrame(ctx);
            return e;
        }
        b->bandNumber = k;
    }
    if (walk) {
        // A walk's bands end at the page's edge (the last one short), from
        // the page's highest rows down or from its lowest up.
        auto* w = reinterpret_cast<WalkState*>(b);
        w->show = *walk;
        w->moveBands = devices;
        if (walk->fromTop) {
            b->bandTop = std::max(b->pageTop, b->bandTop);
        } else {
            b->bandTop = b->pageTop;
            b->bandBottom = int32_t(std::min<int64_t>(b->pageBottom, int64_t(b->pageTop) + b->bandHeight));
        }
    }
    b->firstBandTop = b->bandTop;
    b->bandLeft = b->firstBandLeft = b->pageLeft;
    b->bandRight = int32_t(std::min<int64_t>(INT32_MAX, int64_t(b->bandLeft) + b->bandWidth));
    const VmValue band = pathNewRect(ctx, float(b->bandLeft), float(b->bandTop), float(b->bandRight), float(b->bandBottom));
    if (vmIsCode(band)) {
        vmPopFrame(ctx);
        return int(band);
    }
    b->bandPath = pathOf(band);
    // The image stream gets a tail of 32 zero bytes at every show, and is
    // rewound (the replay adds none after this); a shared list's stream is
    // the recorder's, read by every player as it stands.
    if (DlStore* st = &o->store; st->images.open && !shared) {
        static const uint8_t tail[32] = {};
        int e = dlStreamSeek(ctx, &st->images, DlStreamPos{st->images.fileCount - 1, st->images.endOffset});
        if (!e) e = dlStreamWrite(ctx, st, &st->images, tail, sizeof tail);
        if (!e) e = dlStreamRewind(ctx, &st->images);
        if (e) {
            vmPopFrame(ctx);
            return e;
        }
        st->flags |= DLF_REPLAYED;
    }
    if (!devices) b->deviceTop = b->bandTop;
    if (int e = moveDeviceBands(ctx, b, 0)) {
        vmPopFrame(ctx);
        return e;
    }
    return VM_PUSHED;
}

}  // namespace

int dlBandShowPage(VmContext* ctx, void* device, int32_t passes, int32_t keepAtEnd, int32_t callerWord,
                   VmValue (*step)(VmFrame*)) {
    if (!step) return E_typecheck;
    // The chain's display list (control 0x10101), and the node that holds it.
    DlList* list = nullptr;
    if (int e = devForwardControl(ctx, 0x10101, &list, sizeof list, devHead(ctx)); e && e != VM_NOTHANDLED) return e;
    DlistObject* o = list ? dlistOf(list) : nullptr;
    DeviceNode* n = nullptr;
    int guard = 0;
    for (DeviceNode* m = o ? devHead(ctx) : nullptr; m && ++guard < 1000 && !n; m = m->next)
        if (m->priv == o) n = m;
    if (!n || !n->next) return E_configurationerror;
    return pushBandShow(ctx, device, passes, keepAtEnd, callerWord, step, list, n, n->next, nullptr);
}

int dlFlushPartialPage(VmContext* ctx) {
    VmFrame* f = nullptr;
    BandState* b = bandStateFrame(ctx, &f);
    if (!b || f != ctx->topFrame || !b->list) return E_undefined;
    b->bandRight = b->bandWidth;
    b->bandLeft = 0;
    return dlStartPlayback(ctx);
}

int dlStartPlayback(VmContext* ctx) {
    VmFrame* bf = nullptr;
    BandState* b = bandStateFrame(ctx, &bf);
    if (!b || bf != ctx->topFrame || !b->list || !b->bandPath) return E_undefined;
    VmFrame* f = vmPushFrameNamed(ctx, bandPlayStep, bandPlayCleanup, 0x2000, SN_at_displaylist, sizeof(BandPlay));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* p = vmFrameDataAs<BandPlay>(f);
    p->band = b;
    p->stage = 1;
    if (bf->step == walkStep || bf->step == workerBandStep) p->played = reinterpret_cast<WalkState*>(b)->show.played;
    b->bandPending = 1;
    const int r = playBandOnce(ctx, p);
    if (r && r != VM_PUSHED) {
        vmPopFrame(ctx);
        return r;
    }
    return VM_PUSHED;
}

int dlBandAdvance(VmContext* ctx, int32_t rows) {
    BandState* b = bandStateFrame(ctx, nullptr);
    if (!b) return E_undefined;
    if (rows < 0) return E_rangecheck;
    b->stepWord = 0;
    int64_t offset = rows;
    VmConfig* const multi = bandContextConfig(ctx);
    if (multi && (multi->flags & VMCFG_BAND_ASSIGN)) {
        // The band counter holds the last band taken: this context takes the
        // one after it, skipping those the others took; the host's callback,
        // when it offers one, gives that band's rows.
        const int32_t taken = __atomic_fetch_add(bandCounterOf(ctx, multi), 1, __ATOMIC_ACQ_REL);
        if (taken < 0 || taken == INT32_MAX) return E_rangecheck;
        const int32_t next = taken + 1;
        if (PageOutput* out = hostBandOutput(ctx, b->node)) {
            int32_t top = 0, bottom = 0;
            if (int e = hostBandRows(ctx, out, b, next, &top, &bottom)) return e;
            offset = int64_t(b->bandTop) - top;
            if (int64_t(b->bandBottom) - offset != bottom) {
                // A band of another height than the last: its rectangle made
                // anew where the move below takes it from.
                const int64_t from = int64_t(bottom) + offset;
                if (from > INT32_MAX) return E_rangecheck;
                const VmValue band = pathNewRect(ctx, float(b->bandLeft), float(b->bandTop), float(b->bandRight), float(from));
                if (vmIsCode(band)) return int(band);
                if (b->bandPath) pathRelease(ctx, b->bandPath);
                b->bandPath = pathOf(band);
                b->bandBottom = int32_t(from);
            }
        } else {
            offset = int64_t(rows) * (int64_t(next) - b->bandNumber);
        }
        b->bandNumber = next;
    } else {
        ++b->bandNumber;
    }
    if (offset < INT32_MIN || offset > INT32_MAX) return E_rangecheck;
    const int32_t left = b->bandLeft;
    if (int e = translateBand(ctx, b, -left, -int32_t(offset))) return e;
    b->bandLeft = 0;
    b->bandOffset = 0;
    b->bandRight = b->bandWidth;
    return moveDeviceBands(ctx, b, -left);
}

int dlBandNext(VmContext* ctx) {
    BandState* b = bandStateFrame(ctx, nullptr);
    if (!b) return E_undefined;
    bool counted = true;
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    if (pd && (pd->pageFlags & 0x4000) && !(pd->pageFlags & kSeparationsSkipped)) {
        ++b->separation;
        bool more = false;
        if (const VmValue* s = pd->separations) {
            int32_t i = 0;
            while (i < b->separation && i < 4096 && s[i]) ++i;
            more = i == b->separation && s[i];
        }
        if (more) counted = false;
        else b->separation = 0;
    }
    VmConfig* const multi = bandContextConfig(ctx);
    if (counted && !b->bandPending) {
        __atomic_sub_fetch(&b->passes, 1, __ATOMIC_ACQ_REL);
        // Players sharing a configuration play one pass together: the job
        // counts it once, from its master.
        if (!sharedConfig(multi))
            if (VmJobRecord* job = jobRecord(ctx)) __atomic_add_fetch(&job->passesFinished, 1, __ATOMIC_ACQ_REL);
    }
    if (__atomic_load_n(&b->passes, __ATOMIC_ACQUIRE) <= 0) return dlBandDone(ctx, b->list, b);
    if (multi) {
        // Back to the context's own band: the band of its number when the
        // configuration asks for it, else band 0.
        const int32_t own = (multi->flags & VMCFG_OWN_BAND) ? multi->contextNumber : 0;
        if (own < 0) return E_rangecheck;
        const int64_t offset = int64_t(b->bandHeight) * (int64_t(b->bandNumber) - own);
        if (offset < INT32_MIN || offset > INT32_MAX) return E_rangecheck;
        if (int e = translateBand(ctx, b, 0, int32_t(offset))) return e;
        b->bandNumber = own;
        b->firstBandTop = b->bandTop;
    } else if (int e = translateBand(ctx, b, 0, b->firstBandTop - b->bandTop)) {
        // The first band again.
        return e;
    }
    b->bandOffset = 0;
    if (int e = moveDeviceBands(ctx, b, 0)) return e;
    const int r = devForwardControl(ctx, 11, nullptr, 0, b->node);
    return r == VM_NOTHANDLED ? 0 : r;
}

int dlBandDone(VmContext* ctx, DlList* list, BandState* b) {
    if (!b) return E_undefined;
    {
        const float pad = gsCurrent(ctx)->padding[1];
        const int32_t rows = std::isfinite(pad) && pad > 0 ? int32_t(std::min(1e6f, std::ceil(pad))) : 0;
        gsSetDeviceBand(ctx, b->pageTop - rows, b->pageBottom + rows);
    }
    if (sharedConfig(bandContextConfig(ctx))) {
        // A player of a shared page lets go of its own reference only: the
        // store, the walk and the page are its first context's to end.
        if (b->list) objRelease(ctx, vmVal(b->list));
        b->list = nullptr;
        return 0;
    }
    const bool keep = b->keepAtEnd && !b->bandPending;
    if (!list) list = b->list;
    if (b->list) {
        if (DlistObject* o = dlistOf(b->list)) dlStoreEndBands(&o->store);
        dlistWalking(b->list, -1);
        objRelease(ctx, vmVal(b->list));
    }
    b->list = nullptr;
    if (!keep && list) {
        DeviceNode* n = pageListNode(ctx);
        if (n && n->priv && &static_cast<DlistObject*>(n->priv)->list == list) return dlResetPage(ctx, 0);
    }
    return 0;
}

int dlBandShowPageCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* b = vmFrameDataAs<BandState>(f);
    VmContext* ctx = f->ctx;
    // A page still held went short (an error or an interrupt): the output
    // undoes what its bands began.
    if (b->aborted && b->list) {
        auto* aborted = b->aborted;
        b->aborted = nullptr;
        aborted(ctx, b->device);
    }
    // The page ends through the list's node (control 0x10104); one that
    // no longer answers for it is ended here.
    if (b->list && b->listNode) devForwardControl(ctx, 0x10104, b, sizeof *b, b->listNode);
    if (b->list) dlBandDone(ctx, b->list, b);
    if (b->bandPath) pathRelease(ctx, b->bandPath);
    b->bandPath = nullptr;
    if (b->node) devForwardControl(ctx, 3, nullptr, 0, b->node);
    gsClearDeviceBand(ctx);
    return 1;
}

int dlResetPage(VmContext* ctx, int) {
    DeviceNode* n = pageListNode(ctx);
    if (!n) return E_configurationerror;
    DlList* l = nullptr;
    if (int e = devForwardControl(ctx, 0x10002, &l, sizeof l, n); e && e != VM_NOTHANDLED) return e;
    if (l) objRelease(ctx, vmVal(l));
    n->priv = nullptr;
    return disclistDescriptor()->open(ctx, n);
}

// --- The walk: the band steps driven for a list played below a node ---------------------------

namespace {

// The walk's band at rows [top, bottom): its clip follows, and the devices'
// bands move there when they are the bands played.
int placeWalkBand(VmContext* ctx, WalkState* w, int32_t top, int32_t bottom) {
    BandState* b = &w->band;
    const VmValue band = pathNewRect(ctx, float(b->pageLeft), float(top), float(b->pageRight), float(bottom));
    if (vmIsCode(band)) return int(band);
    if (b->bandPath) pathRelease(ctx, b->bandPath);
    b->bandPath = pathOf(band);
    b->bandTop = top;
    b->bandBottom = bottom;
    b->bandOffset = 0;
    if (!w->moveBands) {
        b->deviceTop = top;
        return 0;
    }
    return moveDeviceBands(ctx, b, 0);
}

// The band after the one played: up the page from its highest rows, or
// down from its lowest; the page's first band again after a pass.
int nextWalkBand(VmContext* ctx, WalkState* w, bool first) {
    BandState* b = &w->band;
    const int64_t h = b->bandHeight;
    if (w->show.fromTop) {
        const int64_t bottom = first ? b->pageBottom : b->bandTop;
        return placeWalkBand(ctx, w, int32_t(std::max<int64_t>(b->pageTop, bottom - h)), int32_t(bottom));
    }
    const int64_t top = first ? b->pageTop : b->bandBottom;
    return placeWalkBand(ctx, w, int32_t(top), int32_t(std::min<int64_t>(b->pageBottom, top + h)));
}

void walkAborted(VmContext* ctx, void* device) {
    auto* w = static_cast<WalkState*>(device);
    if (w->show.pageFailed) w->show.pageFailed(ctx, w->show.user);
}

// The walk's step: the first call plays the first band; each later one hands
// the band played to the caller, places the next and plays it; a pass ends
// (dlBandNext) once a band reaches the page's far edge.
VmValue walkStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* w = vmFrameDataAs<WalkState>(f);
    BandState* b = &w->band;
    if (!b->list) return VmValue(0);
    if (!w->started && b->pageBottom <= b->pageTop) {
        // No rows to play (a page limited to marks it has none of).
        if (int e = dlBandDone(ctx, b->list, b)) return VmValue(e);
        return VmValue(0);
    }
    if (w->started) {
        if (w->show.bandDone)
            if (int e = w->show.bandDone(ctx, b->bandTop, b->bandBottom, w->show.user)) return VmValue(e);
        const bool last = w->show.fromTop ? b->bandTop <= b->pageTop : b->bandBottom >= b->pageBottom;
        if (last) {
            // Bands inside the devices' own are no moves of theirs: the pass's
            // return to the first band must not move them either.
            if (!w->moveBands) b->deviceTop = b->firstBandTop;
            if (int e = dlBandNext(ctx)) return VmValue(e);
            // Every pass is out: the list is let go, so the frame's end is no failure.
            if (!b->list) return VmValue(0);
        }
        ++b->bandNumber;
        if (int e = nextWalkBand(ctx, w, last)) return VmValue(e);
    }
    w->started = 1;
    if (ctx->interrupt)
        if (const int code = vmPollInterrupt(ctx)) return VmValue(code);
    const int r = dlFlushPartialPage(ctx);
    if (r == VM_PUSHED || r == 0) return r == 0 ? VmValue(VM_XNULL) : VmValue(VM_PUSHED);
    return VmValue(r);
}

// A pool player's step over the shared list: its first band is the one of
// its number, each advance takes the band counter's next; the bands lie
// where the walk from the page's top puts them (the last one short).
VmValue workerBandStep(VmFrame* f) {
    VmContext* w = f->ctx;
    auto* ws = vmFrameDataAs<WalkState>(f);
    BandState* b = &ws->band;
    auto* p = static_cast<WorkerPlay*>(b->device);
    const DisclistWorkers* play = p->play;
    if (!b->list) return VmValue(0);
    if (ws->started) {
        // Playback ends early when interrupted: the band is not written.
        if (w->interrupt) return VmValue(E_interrupt);
        if (play->bandDone)
            if (int e = play->bandDone(w, b->callerWord, b->bandTop, b->bandBottom, play->user)) return VmValue(e);
        if (int e = dlBandAdvance(w, b->bandHeight)) return VmValue(e);
    }
    if (b->bandBottom <= b->pageTop) {
        // No band left for this player: the pass is the first context's to end.
        if (int e = dlBandDone(w, b->list, b)) return VmValue(e);
        return VmValue(0);
    }
    const int e = b->bandTop < b->pageTop ? placeWalkBand(w, ws, b->pageTop, b->bandBottom) : moveDeviceBands(w, b, 0);
    if (e) return VmValue(e);
    ws->started = 1;
    workerPoll(w, w->g->config);
    if (w->interrupt) return VmValue(E_interrupt);
    const int r = dlFlushPartialPage(w);
    if (r == VM_PUSHED || r == 0) return r == 0 ? VmValue(VM_XNULL) : VmValue(VM_PUSHED);
    return VmValue(r);
}

// The player's bands through the band steps, under a configuration that
// shares the first context's list and band counter: 0 or the first error.
int playWorkerBands(VmContext* w, WorkerPlay* p, DeviceNode* node, int index) {
    VmConfig* const config = w->g->config;
    if (!config) return E_configurationerror;
    const VmConfig kept = *config;
    config->flags = (config->flags & ~uint32_t(VMCFG_OWN_BAND)) | VMCFG_BAND_CONTEXT | VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN;
    config->bandNumber = config->contextNumber = index;
    int32_t played = 0;
    DisclistShow show{};
    show.bandHeight = p->bandHeight;
    show.passes = 1;
    show.played = &played;
    show.fromTop = 1;
    const int32_t page[4] = {p->pageLeft, p->pageTop, p->pageRight, p->pageBottom};
    VmFrame* const base = w->topFrame;
    int e = pushBandShow(w, p, 1, 1, index, workerBandStep, p->list, nullptr, node, &show, page);
    if (e == VM_PUSHED) {
        // The player's devices start at row 0: its bands move them.
        auto* ws = vmFrameDataAs<WalkState>(w->topFrame);
        ws->moveBands = 1;
        ws->band.deviceTop = 0;
        e = runWorkerFrames(w, base);
    }
    p->played += played;
    config->flags = kept.flags;
    config->bandNumber = kept.bandNumber;
    config->contextNumber = kept.contextNumber;
    return e;
}

}  // namespace

int disclistShowPage(VmContext* ctx, DlList* list, const DisclistShow* show, DeviceNode* node) {
    if (!dlistOf(list) || !show || !node) return E_typecheck;
    const int r = pushBandShow(ctx, nullptr, std::max(1, show->passes), 1, 0, walkStep, list, nullptr, node, show);
    if (r != VM_PUSHED) return r;
    if (BandState* b = dlBandStateOf(ctx)) {
        b->device = b;
        b->aborted = walkAborted;
    }
    return r;
}
