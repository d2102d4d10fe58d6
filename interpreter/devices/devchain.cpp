// Device descriptors, lookup by name (the context's registrations, the host
// table, the built-in table), the chain queries and the image-data hand-off.
#include <cstring>

#include "devprivate.h"
#include "vmpar.h"
#include "devrecord.h"
#include "devdither.h"
#include "devnewfdn.h"
#include "devpagefront.h"
#include "sepconvert.h"

namespace {

int answerUndefined(VmContext*, DeviceNode*) { return E_undefined; }
int answerUndefinedInt(VmContext*, int, DeviceNode*) { return E_undefined; }
int badSetPath(VmContext*, PathObj*, int, DeviceNode*) { return E_undefined; }
int badSetShape(VmContext*, ShapeObj*, DeviceNode*) { return E_undefined; }
int badGlyphs(VmContext*, const void*, int, DeviceNode*) { return E_undefined; }
int badImage(VmContext*, ImageRecord*, DeviceNode*) { return E_undefined; }

DeviceDescriptor makeBad() {
    DeviceDescriptor d{};
    d.name = "@bad";
    d.flags = DEV_BASE;
    d.setColour = answerUndefinedInt;
    d.setOverprint = answerUndefinedInt;
    d.setHalftone = answerUndefinedInt;
    d.setTransfer = answerUndefinedInt;
    d.setPath = badSetPath;
    d.setShape = badSetShape;
    d.fill = answerUndefined;
    d.stroke = answerUndefined;
    d.clip = answerUndefinedInt;
    d.glyphMasks = badGlyphs;
    d.imageBegin = badImage;
    d.imageEnd = answerUndefined;
    return d;
}

DeviceDescriptor makeNamed(const char* name, uint32_t flags, uint32_t state) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = flags;
    d.state = state;
    return d;
}

// "@null" takes every painting call and throws it away: installed above
// other devices (the first pass of a PDF page with transparency puts it
// there), nothing it is given may reach them. Controls go down the chain but
// for the page-level calls and the initial clip, which it answers itself.
int nullInt(VmContext*, int, DeviceNode*) { return 0; }
int nullNode(VmContext*, DeviceNode*) { return 0; }
int nullSetPath(VmContext*, PathObj*, int, DeviceNode*) { return 0; }
int nullSetShape(VmContext*, ShapeObj*, DeviceNode*) { return 0; }
int nullGlyphs(VmContext*, const void*, int, DeviceNode*) { return 0; }
int nullImageData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int nullShowGlyphs(VmContext*, GlyphRun*, DeviceNode*) { return 0; }
int nullSetColourSpace(VmContext*, int, VmValue, DeviceNode*) { return 0; }
int nullLinearBlend(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, DeviceNode*) { return 0; }
int nullRadialBlend(VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t,
                    DeviceNode*) {
    return 0;
}

// No image data is produced for it.
int nullImageBegin(VmContext*, ImageRecord* image, DeviceNode*) {
    if (image) image->paintsNothing = 1;
    return 10;
}

// A null device put in under a saved state of the same chain but another
// clip (or one that had its pattern device taken out) takes the pattern-removed
// flag, so that the restore sends that state again in full; the glyph-path
// flag comes with the saved state's chain.
int nullOpen(VmContext* ctx, DeviceNode* node) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->saved || gsIsClipEntry(gs->saved)) return 0;
    const auto* saved = static_cast<const GsState*>(gs->saved);
    if ((saved->chain == gs->chain && saved->clip != gs->clip) || (saved->devFlags & DEV_PATTERN_REMOVED))
        node->flags |= DEV_PATTERN_REMOVED;
    if (saved->devFlags & DEV_GLYPHPATHS) node->flags |= DEV_GLYPHPATHS;
    return 0;
}

int nullControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    switch (code) {
    case 13: {
        // initclip under it makes the clip empty.
        if (!block || size != sizeof(PathObj*)) return 0;
        const VmValue v = pathNewRect(ctx, 0, 0, 0, 0);
        if (vmIsCode(v)) return int(v);
        PathObj** out = static_cast<PathObj**>(block);
        if (*out) pathRelease(ctx, *out);
        *out = pathOf(v);
        return 0;
    }
    case 1:
    case 2:
    case 3:
    case 4:
    case 6: return 0;
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

DeviceDescriptor makeNull() {
    DeviceDescriptor d = makeNamed("@null", DEV_NULL | DEV_BASE, 0);
    d.setColour = nullInt;
    d.setOverprint = nullInt;
    d.setHalftone = nullInt;
    d.setTransfer = nullInt;
    d.setPath = nullSetPath;
    d.setShape = nullSetShape;
    d.fill = nullNode;
    d.stroke = nullNode;
    d.clip = nullInt;
    d.glyphMasks = nullGlyphs;
    d.imageBegin = nullImageBegin;
    d.imageEnd = nullNode;
    d.imageData = nullImageData;
    d.showGlyphs = nullShowGlyphs;
    d.setColourSpace = nullSetColourSpace;
    d.linearBlend = nullLinearBlend;
    d.radialBlend = nullRadialBlend;
    d.open = nullOpen;
    d.control = nullControl;
    return d;
}

constexpr int kMaxBuiltins = 64;

struct Builtins {
    const DeviceDescriptor* list[kMaxBuiltins];
    int count = 0;
    Builtins() {
        list[count++] = &kDevNull;
        list[count++] = &kDevNullFilter;
    }
};

Builtins& builtins() {
    static Builtins b;
    return b;
}

struct RegEntry {
    RegEntry* next;
    char* name;
    DeviceDescriptor* desc;
};

}  // namespace

DevGlobals* devGlobals(VmContext* ctx, bool create) {
    void*& slot = ctx->g->deviceRegistry;
    if (!slot && create) slot = memAllocZero(ctx, sizeof(DevGlobals));
    return static_cast<DevGlobals*>(slot);
}

const DeviceDescriptor kDevNull = makeNull();
const DeviceDescriptor kDevNullFilter = makeNamed("@nullfilter", 0, 0);
const DeviceDescriptor kDevBad = makeBad();

DeviceDescriptor* devCopyDescriptor(VmContext* ctx, const DeviceDescriptor* d) {
    const char* name = d->name ? d->name : "";
    const size_t n = std::strlen(name);
    auto* c = static_cast<DeviceDescriptor*>(memAlloc(ctx, sizeof(DeviceDescriptor) + n + 1));
    if (!c) return nullptr;
    *c = *d;
    char* text = reinterpret_cast<char*>(c + 1);
    std::memcpy(text, name, n + 1);
    c->name = text;
    return c;
}

void devAddBuiltin(const DeviceDescriptor* d) {
    Builtins& b = builtins();
    for (int i = 0; i < b.count; ++i)
        if (b.list[i] == d) return;
    if (b.count < kMaxBuiltins) b.list[b.count++] = d;
}

const DeviceDescriptor* devBuiltin(const char* name) {
    Builtins& b = builtins();
    for (int i = 0; i < b.count; ++i)
        if (std::strcmp(b.list[i]->name, name) == 0) return b.list[i];
    return &kDevBad;
}

const DeviceDescriptor* devFindDescriptor(VmContext* ctx, const char* name) {
    if (!name) return &kDevBad;
    if (DevGlobals* g = devGlobals(ctx, false))
        for (RegEntry* e = static_cast<RegEntry*>(g->registry); e; e = e->next)
            if (std::strcmp(e->name, name) == 0) return e->desc;
    if (ctx->g->config && ctx->g->config->deviceTable)
        for (auto* h = static_cast<const DevHostEntry*>(ctx->g->config->deviceTable); h->name; ++h)
            if (std::strcmp(h->name, name) == 0) return h->desc;
    return devBuiltin(name);
}

int devIsNamed(VmContext*, const DeviceDescriptor* d, const char* name) {
    return d && d->name && name && std::strcmp(d->name, name) == 0;
}

int devRegisterDescriptor(VmContext* ctx, const char* name, const DeviceDescriptor* d) {
    DevGlobals* g = devGlobals(ctx, true);
    if (!g || !name || !d) return E_VMerror;
    // One block: the entry, then its copy of the name.
    const size_t n = std::strlen(name);
    auto* e = static_cast<RegEntry*>(memAlloc(ctx, sizeof(RegEntry) + n + 1));
    if (!e) return E_VMerror;
    char* text = reinterpret_cast<char*>(e + 1);
    std::memcpy(text, name, n + 1);
    DeviceDescriptor* c = devCopyDescriptor(ctx, d);
    if (!c) {
        memFree(ctx, e);
        return E_VMerror;
    }
    e->name = text;
    e->desc = c;
    e->next = static_cast<RegEntry*>(g->registry);
    g->registry = e;
    return 0;
}

void devUnregister(VmContext* ctx, const char* name) {
    DevGlobals* g = devGlobals(ctx, false);
    if (!g) return;
    for (RegEntry** p = reinterpret_cast<RegEntry**>(&g->registry); *p; p = &(*p)->next) {
        if (std::strcmp((*p)->name, name) != 0) continue;
        RegEntry* e = *p;
        *p = e->next;
        memFree(ctx, e->desc);
        memFree(ctx, e);
        return;
    }
}

void devFreeRegistry(VmContext* ctx) {
    if (!ctx || !ctx->g) return;
    DevGlobals* g = devGlobals(ctx, false);
    if (!g) return;
    for (RegEntry* e = static_cast<RegEntry*>(g->registry); e;) {
        RegEntry* next = e->next;
        memFree(ctx, e->desc);
        memFree(ctx, e);
        e = next;
    }
    g->registry = nullptr;
    memFree(ctx, g->pageInfo);
    memFree(ctx, g);
    ctx->g->deviceRegistry = nullptr;
}

DeviceNode* devHead(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs ? gs->chain : nullptr;
}

uint32_t devChainFlags(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs ? gs->devFlags : 0;
}

int devChainSampleDepth(VmContext* ctx, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->chain) return -1;
    for (DeviceNode* n = node; n && n->desc; n = n->next)
        if ((n->desc->flags & DEV_DEPTH_AWARE) && (n->desc->state & DEVS_DEEP)) return 16;
    return 8;
}

int devAcceptsDeepSamples(VmContext*, DeviceNode* node) {
    if (!node || !node->desc || !(node->desc->flags & DEV_DEPTH_AWARE)) return 0;
    for (DeviceNode* n = node; n && n->desc; n = n->next) {
        if (n->desc->imageData) {
            if (n->flags & DEV_BASE) return 1;
            break;
        }
    }
    for (DeviceNode* n = node; n && n->desc; n = n->next)
        if (n->desc->state & DEVS_DEEP) return 1;
    return 0;
}

// The dispatcher's turn for a block: it runs on the dispatcher thread, where
// the record goes straight to the receiving node. The request's event is the
// dispatcher's to set once it has left the request.
int parJobSignal(VmImageRequest* q) {
    auto* n = q ? static_cast<DeviceNode*>(q->node) : nullptr;
    if (!n || !n->desc || !n->desc->imageData || !q->ctx || !q->ctx->thread || !q->data) return E_unregistered;
    auto* image = static_cast<ImageRecord*>(q->data);
    image->handoff = 1;
    return n->desc->imageData(q->ctx, image, n);
}

void parResetDeviceCounters(DeviceNode* list) {
    for (DeviceNode* d = list; d; d = d->next) {
        d->imageSequence = 0;
        d->pendingImages = nullptr;
    }
}

namespace {

// A slot's work item: the receiver converts the block and forwards it; a
// block that failed, or that never reached the sink's queue, still takes its
// turn there so that the blocks after it are not left waiting.
int handedBlockItem(void* argument) {
    auto* image = static_cast<ImageRecord*>(argument);
    auto* ctx = static_cast<VmContext*>(image->owner);
    const int slot = image->workerIndex;
    DeviceNode* n = image->receiver;
    int e = n->desc->imageData(ctx, image, n);
    if (e == VM_NOTHANDLED) e = 0;
    if (e) parImageWorkerFail(ctx, e);
    if (image->handoff == 2) {
        VmImageRequest q{ctx, uint32_t(image->sequence), &image->sink->imageSequence, &image->sink->pendingImages,
                         slot, nullptr, nullptr, nullptr, 0, nullptr};
        if (parImageRequest(&q) == E_unregistered) parImageWorkerFail(ctx, E_unregistered);
    }
    osSetEvent(ctx, ctx->workers->events[slot]);
    return 0;
}

}  // namespace

namespace {
int reserveSlices(VmContext* ctx, DevRowSlices* s, int64_t bytes, uint32_t n) {
    const int64_t slice = bytes > 0 ? (bytes + 15) & ~int64_t(15) : 16;
    if (bytes < 0 || slice > INT32_MAX) return E_VMerror;
    if (s->block && s->slices == n && s->sliceBytes >= size_t(slice)) return 0;
    auto* block = static_cast<uint8_t*>(memAlloc(ctx, size_t(slice) * n));
    if (!block) return E_VMerror;
    memFree(ctx, s->block);
    s->block = block;
    s->sliceBytes = size_t(slice);
    s->slices = n;
    return 0;
}
}  // namespace

int devPrepareWorkers(VmContext* ctx) {
    if (!gsCurrent(ctx)) return 0;
    for (DeviceNode* n = devHead(ctx); n; n = n->next) {
        if (!n->desc || !n->desc->control) continue;
        const int r = n->desc->control(ctx, 1, nullptr, 0, n);
        if (r && r != VM_NOTHANDLED) return r;
    }
    return 0;
}

int devSlicesReserve(VmContext* ctx, DevRowSlices* s, int64_t bytes) {
    // Without slots every row comes on the interpreter's thread: the slice grows as rows need it.
    if (!ctx->workers || ctx->workers->count <= 1) return bytes < 0 ? E_VMerror : 0;
    return reserveSlices(ctx, s, bytes, ctx->workers->count);
}

int devOnImageSlot(VmContext* ctx, const ImageRecord* image) {
    const VmWorkerRecord* w = ctx->workers;
    // Handed rows: on the slot's thread (2), or on the dispatcher while the slot waits (1).
    return w && (w->imageFlags & 1) && image->handoff != 0 && image->workerIndex >= 0 &&
           uint32_t(image->workerIndex) < w->count;
}

uint8_t* devSliceFor(VmContext* ctx, DevRowSlices* s, const ImageRecord* image, int64_t bytes) {
    if (bytes < 0) return nullptr;
    if (devOnImageSlot(ctx, image)) {
        const auto slot = uint32_t(image->workerIndex);
        if (!s->block || slot >= s->slices || size_t(bytes) > s->sliceBytes) return nullptr;
        return s->block + s->sliceBytes * slot;
    }
    // Rows delivered on the interpreter's thread: the image is not on the
    // slots, and a larger delivery needs only the first slice.
    if (!s->block || size_t(bytes) > s->sliceBytes)
        if (reserveSlices(ctx, s, bytes, 1)) return nullptr;
    return s->block;
}

void devSlicesFree(VmContext* ctx, DevRowSlices* s) {
    memFree(ctx, s->block);
    *s = DevRowSlices{};
}

int devOfferImageRows(VmContext* ctx, ImageRowSource* source, DeviceNode* node) {
    DeviceNode* n = node;
    while (n && !(n->desc && n->desc->imageData)) n = n->next;
    // Only the node the rows go to may take them: a device between that
    // changes rows would pass the offer on to one below it.
    if (!n || !n->desc->control || !source) return 0;
    source->taker = n;
    const int r = n->desc->control(ctx, DEV_IMAGE_ROW_SOURCE, source, sizeof *source, n);
    return r == 10 ? 10 : 0;
}

int devForwardImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    DeviceNode* n = node;
    while (n && !(n->desc && n->desc->imageData)) n = n->next;
    if (!n) return 0;
    image->receiver = n;
    if (!image->owner) image->owner = ctx;
    VmWorkerRecord* w = ctx->workers;
    if (!w || !(w->imageFlags & 1) || image->workerIndex < 0 || uint32_t(image->workerIndex) >= w->count)
        return n->desc->imageData(ctx, image, n);
    DeviceNode* sink = n;
    while (sink && !(sink->flags & DEV_IMAGE_SINK)) sink = sink->next;
    if (sink && (n->converterMark & 1)) {
        if (image->handoff != 0) return n->desc->imageData(ctx, image, n);
        image->handoff = 2;
        image->sink = sink;
        return osQueueWork(ctx, uint32_t(image->workerIndex), handedBlockItem, image) ? E_unregistered : 0;
    }
    if (image->handoff == 2 && image->sink) {
        VmImageRequest q{ctx, uint32_t(image->sequence), &image->sink->imageSequence, &image->sink->pendingImages,
                         image->workerIndex, parJobSignal, image, n, 0, nullptr};
        if (parPostImageRequest(&q) != 0) return E_unregistered;
        image->handoff = 1;  // the sink's queue has the block now
        if (parWaitImageRequest(ctx, q.event) != 0) return E_unregistered;
        // A failed block is its sender's failure at once, not only the
        // worker error the image operator reads later.
        return q.result;
    }
    return n->desc->imageData(ctx, image, n);
}

int devImageData(VmContext* ctx, ImageRecord* image) { return devForwardImageData(ctx, image, devHead(ctx)); }

void devRegister() {
    devAddBuiltin(&kDevRecord);
    devAddBuiltin(&kDevReduceTo8);
    devAddBuiltin(&kDevFrontSep2Base);
    devAddBuiltin(&kDevSep2Base);
    devAddBuiltin(&kDevFrontDn2Base);
    devAddBuiltin(&kDevDn2Base);
    devSepNeedsConversion = sepNeedsConversion;
    devSepImageNeedsDevice = sepImageNeedsDevice;
    devAddBuiltin(&kDevPrerotate);
    devAddBuiltin(&kDevInterp);
    // "@downsample" is inserted through its descriptor only, never found by name.
    devAddBuiltin(&kDevPageFront);
    devAddBuiltin(&kDevNewFdn);
    devAddBuiltin(&kDevDither);
    devImageMergePrepare = imgmrgMaybeInsert;
    VmSubsystemTable& t = vmSubsystems();
    t.devControl = devControl;
    t.devReleaseChain = devFreeRegistry;
    t.devPrepareWorkers = devPrepareWorkers;
}
