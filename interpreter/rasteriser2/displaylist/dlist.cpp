// "@dlist": records the painting calls it receives into the record stream of
// a display-list store, lazily (state changes are written in front of the
// next mark that needs them, and only when they differ from what was last
// written), and plays them back into the chain below a node.
#include "dlist.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <utility>

#include "blendpaint.h"
#include "formsprivate.h"
#include "graphics.h"
#include "halftone.h"
#include "vmsysnamesidx.h"

int opClipsave(VmContext* ctx, VmOperator* op);

struct DlistImage {
    DlistImage* next;
    DlImagePlace place;
};

struct DlistRowSource {
    int32_t ordinal;
    ImageRowSource source;
};

struct DlistBlendBox {
    int32_t ordinal;
    float matrix[6];
    float box[4];
};

namespace {

// In thread mode 1 several contexts play one list at once: the store's image
// streams keep one read position each and mode-3 images one tile column, so
// their reads take turns. Record readers keep their own position and window
// and take the same lock only to refill it.
std::atomic<bool> g_indexUsed{true};
std::atomic<bool> g_cullByBox{false};
std::atomic<bool> g_blendRecords{true};
std::atomic<bool> g_rowSources{true};
std::atomic<bool> g_cellsRoad{true};
std::atomic<int64_t> g_cellsRows{0};

std::unique_lock<std::mutex> sharedReads() {
    return vmThreadMode() == 1 ? std::unique_lock<std::mutex>(dlStoreSharedReads()) : std::unique_lock<std::mutex>();
}

DlistObject* objectOf(DeviceNode* n) { return n ? static_cast<DlistObject*>(n->priv) : nullptr; }
int ok(int r) { return r == VM_NOTHANDLED ? 0 : r; }

void dropKept(VmContext* ctx, DlistObject* o) {
    pathRelease(ctx, o->keptPath);
    o->keptPath = nullptr;
    if (o->keptShape) shapeReleaseRef(ctx, o->keptShape);
    o->keptShape = nullptr;
}

uint64_t dlDestroy(VmContext* ctx, DlList* l) {
    auto* o = reinterpret_cast<DlistObject*>(l);
    dropKept(ctx, o);
    pathRelease(ctx, o->lastPath);
    o->lastPath = nullptr;
    if (o->lastShape) shapeReleaseRef(ctx, o->lastShape);
    o->lastShape = nullptr;
    pathRelease(ctx, l->table->clipRef);
    l->table->clipRef = nullptr;
    pathRelease(ctx, l->recClip);
    l->recClip = nullptr;
    dlClipMarksPop(ctx, l, 1);
    // Closes every stream: its spill files are removed.
    dlStoreDestroy(ctx, &o->store);
    if (o->pageId >= 0) dlStoreReleasePageId(ctx, o->pageId);
    while (DlistImage* i = o->images) {
        o->images = i->next;
        memFree(ctx, i);
    }
    memFree(ctx, o->spans);
    o->spans = nullptr;
    o->spanCount = o->spanCapacity = 0;
    memFree(ctx, o->blendBoxes);
    o->blendBoxes = nullptr;
    o->blendBoxCount = o->blendBoxCapacity = 0;
    for (int32_t i = 0; i < o->rowSourceCount; ++i) {
        ImageRowSource& r = o->rowSources[i].source;
        if (r.release) r.release(ctx, r.work);
    }
    memFree(ctx, o->rowSources);
    o->rowSources = nullptr;
    o->rowSourceCount = o->rowSourceCapacity = 0;
    memFree(ctx, o->name);
    o->name = nullptr;
    if (FormsGlobals* g = formsGlobals(ctx)) g->total -= std::min<uint64_t>(l->size, g->total);
    return l->size;
}

void noGlyphMarks(VmContext*, DlList*) {}

// The arena: lent (the caller's memory), or allocated; with `shrink` a size
// that cannot be had is tried again at nine tenths while it stays above 16 KB.
struct ArenaChoice {
    uint64_t bytes;
    void* lent;
    bool shrink;
    const char* name;
    int32_t bufferSize;
};

DlistObject* newObject(VmContext* ctx, int* error, bool page, const ArenaChoice& arena) {
    const uint64_t arenaBytes = arena.bytes;
    FormsGlobals* g = formsGlobals(ctx);
    *error = E_VMerror;
    if (!g) return nullptr;
    int32_t id = 0;
    if (page) {
        // A page list takes one of the context's 32 page ids; without one nothing is made.
        id = dlStoreClaimPageId(ctx);
        if (id < 0) {
            *error = E_limitcheck;
            return nullptr;
        }
    } else {
        id = dlStoreNextListId(ctx);
    }
    auto* o = static_cast<DlistObject*>(memAllocZero(ctx, sizeof(DlistObject)));
    if (!o) {
        if (page) dlStoreReleasePageId(ctx, id);
        return nullptr;
    }
    o->pageId = page ? id : -1;
    o->rowSourcesOn = page && g_rowSources.load(std::memory_order_relaxed) ? 1 : 0;
    DlList* l = &o->list;
    l->h.refs = 1;
    l->h.type = VT_DLIST;
    l->table = &l->tableStorage;
    l->table->formId = -1;
    l->formRecord.objNum = l->formRecord.gen = -1;
    l->size = sizeof(DlistObject);
    l->bbox[0] = l->bbox[1] = 1000000.0f;
    l->bbox[2] = l->bbox[3] = -1000000.0f;
    GsState* gs = gsCurrent(ctx);
    l->base = dlRecParams(gs->sp);
    l->placement = l->base;
    o->written = l->base;
    o->writtenOverprint = gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE);
    const char* base = ctx->g && ctx->g->config ? ctx->g->config->dispListSpillFile : nullptr;
    auto fail = [&](int e) {
        if (page) dlStoreReleasePageId(ctx, id);
        memFree(ctx, o);
        *error = e;
        return nullptr;
    };
    if (arena.name) {
        const size_t n = std::strlen(arena.name);
        o->name = static_cast<char*>(memAlloc(ctx, n + 1));
        if (!o->name) return fail(E_VMerror);
        std::memcpy(o->name, arena.name, n + 1);
    }
    auto failNamed = [&](int e) {
        memFree(ctx, o->name);
        return fail(e);
    };
    uint64_t bytes = arenaBytes;
    int init = dlStoreInit(ctx, &o->store, id, base, arena.lent, bytes, false);
    while (init == E_VMerror && arena.shrink && !arena.lent) {
        const uint64_t next = (bytes / 10 * 9 + bytes % 10 * 9 / 10) & ~uint64_t(7);
        if (next <= 16384) break;
        bytes = next;
        init = dlStoreInit(ctx, &o->store, id, base, nullptr, bytes, false);
    }
    if (init) return failNamed(init);
    o->store.bufferSize = arena.bufferSize;
    if (!bytes)
        if (int e = dlStreamOpen(ctx, &o->store, &o->store.records, DLS_RECORDS, 0)) {
            dlStoreDestroy(ctx, &o->store);
            return failNamed(e);
        }
    // "@dlist" keeps its screen cells in the screen file from the start; a page list opens it when a cell needs it.
    if (!page)
        if (int e = dlStoreOpenScreenFile(ctx, &o->store)) {
            dlStoreDestroy(ctx, &o->store);
            return fail(e);
        }
    l->freeContents = dlDestroy;
    l->replay = dlistReplay;
    l->markGlyphs = noGlyphMarks;
    l->state = DLS_PASSTHROUGH;
    l->next = g->lists;
    g->lists = l;
    g->total += l->size;
    *error = 0;
    return o;
}

// The box of a mark, clipped to the current clip's bounds, widens the list's.
void dlGrowPageBox(VmContext* ctx, DlistObject* o, float x0, float y0, float x1, float y1) {
    GsState* gs = gsCurrent(ctx);
    if (PathObj* c = gs->clip) {
        if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
        x0 = std::max(x0, c->bounds[0]);
        x1 = std::min(x1, c->bounds[1]);
        y0 = std::max(y0, c->bounds[2]);
        y1 = std::min(y1, c->bounds[3]);
    }
    if (!(x0 <= x1 && y0 <= y1)) return;
    float* b = o->list.bbox;
    b[0] = std::min(b[0], x0);
    b[1] = std::min(b[1], y0);
    b[2] = std::max(b[2], x1);
    b[3] = std::max(b[3], y1);
}

void growBoxPath(VmContext* ctx, DlistObject* o, PathObj* p, float px, float py) {
    if (p->count == 0) {
        if (ShapeObj* s = p->shape; s && s->bandCount)
            dlGrowPageBox(ctx, o, float(s->xmin), float(s->ymin), float(s->xmax), float(s->ymax));
        return;
    }
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    dlGrowPageBox(ctx, o, p->bounds[0] - px, p->bounds[2] - py, p->bounds[1] + px, p->bounds[3] + py);
}

void growBoxShape(VmContext* ctx, DlistObject* o, const ShapeObj* s) {
    if (s && s->bandCount) dlGrowPageBox(ctx, o, float(s->xmin), float(s->ymin), float(s->xmax), float(s->ymax));
}

// --- The record index ----------------------------------------------------------------------------

// A run takes marks while they stay this close together (rows beyond the
// taller of the run and the mark), and this many at most: a band then
// jumps over runs it misses rather than over nothing.
constexpr float kSpanRows = 32;
constexpr int32_t kSpanRecords = 256;
// Rows beyond what the playback's own cull computes for a mark.
constexpr float kSpanMargin = 4;

// Where the store's next record starts.
struct RecordAt {
    int64_t bytes;
    int32_t count;
};
RecordAt recordAt(const DlistObject* o) { return RecordAt{o->store.accountedSize, o->store.recordCount}; }

// The mark or colour record written since `at` (a mark reaching rows y0 to
// y1, of kind `kind`) joins the index: the open run when it follows on from
// it and (a mark) stays close, else a run of its own. Anything but exactly
// one record written is left out (and so ends the run).
void indexRecord(VmContext* ctx, DlistObject* o, RecordAt at, uint8_t kind, float y0, float y1) {
    const DlStore* st = &o->store;
    if (st->recordCount != at.count + 1 || st->accountedSize <= at.bytes || at.bytes < 0) return;
    // A form record or a cell notice reaches no rows and leaves no state to
    // replay: a tile's cells and their notices make one run.
    const bool notice = kind == DLR_FORM || kind == DLR_CONTROL;
    const bool mark = kind != DLR_COLOUR && !notice;
    if (mark) {
        if (!(y0 <= y1) || !std::isfinite(y0) || !std::isfinite(y1)) return;
        y0 -= kSpanMargin;
        y1 += kSpanMargin;
    }
    DlistSpan* open = o->spanCount ? &o->spans[o->spanCount - 1] : nullptr;
    bool join = open && open->end == uint64_t(at.bytes) && open->last == at.count &&
                open->last - open->first < kSpanRecords;
    if (join && mark && open->y0 <= open->y1) {
        const float u0 = std::min(open->y0, y0), u1 = std::max(open->y1, y1);
        join = u1 - u0 <= std::max(open->y1 - open->y0, y1 - y0) + kSpanRows;
    }
    if (!join) {
        if (o->spanCount == o->spanCapacity) {
            // The index stays small beside the records it covers: past that,
            // later records are simply played.
            const int32_t cap = o->spanCapacity ? 2 * o->spanCapacity : 64;
            const uint64_t bytes = sizeof(DlistSpan) * uint64_t(cap);
            if (cap > (int32_t(1) << 24) || bytes > std::max<uint64_t>(uint64_t(1) << 16, uint64_t(st->accountedSize) / 2))
                return;
            auto* grown = static_cast<DlistSpan*>(memAlloc(ctx, sizeof(DlistSpan) * size_t(cap)));
            if (!grown) return;
            if (o->spanCount) std::memcpy(grown, o->spans, sizeof(DlistSpan) * size_t(o->spanCount));
            memFree(ctx, o->spans);
            o->spans = grown;
            o->spanCapacity = cap;
        }
        open = &o->spans[o->spanCount++];
        open->start = uint64_t(at.bytes);
        open->first = at.count;
        // No rows until a mark comes.
        open->y0 = 1e30f;
        open->y1 = -1e30f;
        open->lastPath = open->lastShape = open->lastColour = -1;
        open->lastPathOrdinal = open->lastShapeOrdinal = open->lastColourOrdinal = -1;
        open->notices = 0;
    }
    if (notice) open->notices = 1;
    open->end = uint64_t(st->accountedSize);
    open->last = st->recordCount;
    if (mark) {
        open->y0 = std::min(open->y0, y0);
        open->y1 = std::max(open->y1, y1);
    }
    if (kind == DLR_PATH) {
        open->lastPath = at.bytes;
        open->lastPathOrdinal = at.count;
    } else if (kind == DLR_SHAPE) {
        open->lastShape = at.bytes;
        open->lastShapeOrdinal = at.count;
    } else if (kind == DLR_COLOUR) {
        open->lastColour = at.bytes;
        open->lastColourOrdinal = at.count;
    }
}

void indexMark(VmContext* ctx, DlistObject* o, RecordAt at, uint8_t kind, float y0, float y1) {
    indexRecord(ctx, o, at, kind, y0, y1);
}

// The rows a stroke may reach beyond its path: the padding of the state,
// or of its stroke parameters when they were just changed.
void strokeReach(const GsState* gs, float out[2]) {
    gsStrokePaddingOf(gs, out);
    out[0] = std::max(out[0], gs->padding[0]);
    out[1] = std::max(out[1], gs->padding[1]);
}

bool hasGlyphSegment(const PathObj* p) {
    for (int32_t i = 0; i < p->count; ++i)
        if (p->kinds[i] == SEG_GLYPH) return true;
    return false;
}

// The rows of a path (its shape's when it has no segments), `pad` wider.
bool pathRows(VmContext* ctx, PathObj* p, float pad, float* y0, float* y1) {
    if (p->count == 0) {
        const ShapeObj* s = p->shape;
        if (!s || !s->bandCount) return false;
        *y0 = float(s->ymin) - pad;
        *y1 = float(s->ymax) + pad;
        return true;
    }
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    *y0 = p->bounds[2] - pad;
    *y1 = p->bounds[3] + pad;
    return true;
}

// A copy of the colour whose space and DeviceN attributes survive restore
// (the record keeps them, and a restore reclaims local objects whatever
// references they have); releaseGlobalColour drops the copies once written.
int globalColour(VmContext* ctx, const ColourRecord* c, ColourRecord* out) {
    *out = *c;
    if (vmIsHeap(c->space)) {
        const VmValue s = objDeepCopy(ctx, c->space);
        if (vmIsCode(s)) return int(s);
        out->space = s;
    }
    // Only a DeviceN colour's attributes are its own (the word is borrowed
    // from the space, and stale after another family's space replaced it).
    if (!(c->family & FAM_DEVICEN)) out->attributes = VM_NULL;
    if (vmIsHeap(out->attributes)) {
        const VmValue a = objDeepCopy(ctx, c->attributes);
        if (vmIsCode(a)) {
            if (out->space != c->space) objRelease(ctx, out->space);
            out->space = c->space;
            return int(a);
        }
        out->attributes = a;
    }
    return 0;
}

void releaseGlobalColour(VmContext* ctx, ColourRecord* kept, const ColourRecord* c) {
    if (kept->space != c->space) objRelease(ctx, kept->space);
    if (kept->attributes != c->attributes) objRelease(ctx, kept->attributes);
}

bool sameColour(const ColourRecord& a, const ColourRecord& b) {
    // The erase colour is marked by its colorant name.
    if (a.family != b.family || a.space != b.space || a.pattern != b.pattern || a.colorantCount != b.colorantCount ||
        a.colorantName != b.colorantName)
        return false;
    if (std::memcmp(a.deviceValues, b.deviceValues, sizeof a.deviceValues) ||
        std::memcmp(a.familyValues, b.familyValues, sizeof a.familyValues) ||
        std::memcmp(a.components, b.components, sizeof a.components) || a.tint != b.tint || a.index != b.index ||
        a.separationValue != b.separationValue || a.invertedTint != b.invertedTint)
        return false;
    return true;
}

int dlRecordFlatness(VmContext* ctx, DlistObject* o) {
    GsState* gs = gsCurrent(ctx);
    const bool f = gs->sp.flatness != o->written.flatness, s = gs->sp.smoothness != o->written.smoothness;
    if (!f && !s) return 0;
    if (int e = dlRecWriteFillScalars(ctx, &o->store, f ? &gs->sp.flatness : nullptr, s ? &gs->sp.smoothness : nullptr))
        return e;
    o->written.flatness = gs->sp.flatness;
    o->written.smoothness = gs->sp.smoothness;
    return 0;
}

// The graphics state's parameter block, whole, when it is not the one last
// written; with `ask` only when the devices below want blocks (control 0x10606).
int recordParamBlock(VmContext* ctx, DlistObject* o, bool ask) {
    const ParamBlock* b = gsCurrent(ctx)->params;
    if (!b || b->serial == o->written.paramSerial) return 0;
    if (ask) {
        DeviceNode* below = nullptr;
        for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
            if (n->priv == o) below = n->next;
        if (!below) return 0;
        uint8_t wanted = 0;
        const int r = devForwardControl(ctx, 0x10606, &wanted, 1, below);
        if (r && r != VM_NOTHANDLED) return r;
        if (!wanted) return 0;
    }
    if (int e = dlRecWriteParamBlock(ctx, &o->store, b, 0)) return e;
    o->written.paramSerial = b->serial;
    o->emptyParamsWritten = 0;
    return 0;
}

// True when the block holds no entry a parameter-block record would carry.
bool paramsEmpty(const ParamBlock* b) {
    if (!b) return true;
    for (int32_t i = 0; i < 23 + b->extra; ++i)
        if (gsParamSlots(b)[i] && (b->mask & (1u << (i % 32)))) return false;
    return true;
}

// The colour in front of a mark when it changed since it was last written.
int dlRecordColour(VmContext* ctx, DlistObject* o, uint32_t argument) {
    DlStore* st = &o->store;
    GsState* gs = gsCurrent(ctx);
    const ColourRecord& c = gs->colour;
    if ((c.family & FAM_PATTERN) || !(st->flags & DLIST_COLOURPENDING)) return 0;
    st->flags &= ~DLIST_COLOURPENDING;
    if (int e = dlRecordFlatness(ctx, o)) return e;
    const bool deviceN = (c.family & FAM_DEVICEN) != 0;
    if (o->hasLastColour && !deviceN && sameColour(c, o->lastColour)) return 0;
    if (int e = recordParamBlock(ctx, o, true)) {
        st->flags |= DLIST_COLOURPENDING;
        return e;
    }
    ColourRecord kept;
    if (int e = globalColour(ctx, &c, &kept)) return e;
    const RecordAt at = recordAt(o);
    int e = dlRecWriteColour(ctx, st, DLR_COLOUR, &kept, argument);
    releaseGlobalColour(ctx, &kept, &c);  // the store keeps its own references
    if (e) {
        st->flags |= DLIST_COLOURPENDING;
        return e;
    }
    indexRecord(ctx, o, at, DLR_COLOUR, 0, 0);
    o->lastColour = c;
    o->lastColour.names = nullptr;
    o->lastColour.tints = nullptr;
    o->lastColour.tints16 = nullptr;
    o->lastColour.transferredTints = nullptr;
    o->hasLastColour = 1;
    return 0;
}

int dlRecordStrokeParams(VmContext* ctx, DlistObject* o) {
    GsState* gs = gsCurrent(ctx);
    uint32_t c = gsDiffStrokeParams(&gs->sp, &o->written, 0x45FF);
    // The dash is compared by its serial; a list that started without one writes it once.
    if (!c) return 0;
    c |= 0x100;
    if (int e = dlRecWriteStrokeParams(ctx, &o->store, c, &gs->sp, gs->dash)) return e;
    const int32_t serial = o->written.paramSerial;
    o->written = dlRecParams(gs->sp);
    o->written.paramSerial = serial;
    return 0;
}

// A path for a mark: a repeat record when it is the path written last.
int dlRecordPath(VmContext* ctx, DlistObject* o, PathObj* p, int rule, uint8_t op, uint8_t extra,
               uint8_t* kind = nullptr) {
    DlStore* st = &o->store;
    uint8_t unused = 0;
    if (!kind) kind = &unused;
    *kind = 0;
    if (p->count == 0) {
        if (p->shape) {
            if (int e = dlRecWriteShape(ctx, st, op, extra, p->shape)) return e;
            *kind = DLR_SHAPE;
            return 0;
        }
        if (op != DLOP_CLIP) return 0;
    }
    if (o->lastPath && (o->lastPath == p || pathEqual(o->lastPath, p))) {
        *kind = DLR_REPEATPATH;
        return dlRecWriteRepeatPath(ctx, st, op, uint8_t(rule), extra);
    }
    if (int e = dlRecWritePath(ctx, st, op, uint8_t(rule), extra, p, vmThreadMode() != 0)) return e;
    *kind = DLR_PATH;
    PathObj* last = pathKeepPastRestore(ctx, p);
    pathRelease(ctx, o->lastPath);
    o->lastPath = last;
    return 0;
}

int dlRecordShape(VmContext* ctx, DlistObject* o, ShapeObj* s, uint8_t op, uint8_t extra, uint8_t* kind = nullptr) {
    DlStore* st = &o->store;
    uint8_t unused = 0;
    if (!kind) kind = &unused;
    *kind = 0;
    if (o->lastShape && (o->lastShape == s || shapeEqual(o->lastShape, s))) {
        *kind = DLR_REPEATSHAPE;
        return dlRecWriteRepeatShape(ctx, st, op, extra);
    }
    if (int e = dlRecWriteShape(ctx, st, op, extra, s)) return e;
    *kind = DLR_SHAPE;
    const VmValue kept = shapeRetain(ctx, s);
    if (vmIsCode(kept)) return int(kept);
    if (o->lastShape) shapeReleaseRef(ctx, o->lastShape);
    o->lastShape = shapeOf(kept);
    return 0;
}

// A halftone set since the last mark goes in front of the next. A restore
// before the page is played takes the local objects of the state's halftone
// whatever their references: the record keeps copies that outlive it.
int dlRecordHalftone(VmContext* ctx, DlistObject* o) {
    DlStore* st = &o->store;
    if (!(st->flags & DLIST_HALFTONEPENDING)) return 0;
    VmValue halftone, dict;
    if (const int k = htKeepCurrentPastRestore(ctx, &halftone, &dict)) return k;
    const int e = dlRecWriteHalftone(ctx, st, halftone, dict);
    // The store keeps its own references.
    objRelease(ctx, halftone);
    objRelease(ctx, dict);
    if (!e) st->flags &= ~DLIST_HALFTONEPENDING;
    return e;
}

bool clipEmpty(VmContext* ctx) {
    const VmValue s = clipCurrentShape(ctx);
    return !vmIsCode(s) && shapeIsEmpty(shapeOf(s));
}

// --- Slots -------------------------------------------------------------------------------------

int openObject(VmContext* ctx, DeviceNode* n, bool page, const ArenaChoice& arena) {
    int error = 0;
    DlistObject* o = newObject(ctx, &error, page, arena);
    if (!o) return error;
    GsState* gs = gsCurrent(ctx);
    // The recorder's paths are held past restores of the page.
    o->list.recClip = pathKeepPastRestore(ctx, gs->clip);
    if (gs->clip && !o->list.recClip) {
        objRelease(ctx, vmVal(&o->list));
        return E_VMerror;
    }
    // Below a spilling recording: recorded under its block, with its content.
    for (DeviceNode* m = gs->chain; m && m != n; m = m->next) {
        if (m->next != n || !(m->flags & DEV_OBJECT_DATA) || !m->priv) continue;
        const auto* upper = static_cast<const DlList*>(m->priv);
        if (upper->h.type != VT_DLIST || !(upper->objFlags & DLO_TABLE)) continue;
        o->list.base = upper->base;
        o->list.placement = upper->base;
        o->written = upper->base;
        o->writtenOverprint = upper->base.paintFlags & (PF_OVERPRINT | PF_OPMODE);
        o->list.content |= upper->content;
    }
    o->store.flags |= DLIST_COLOURPENDING;
    if (clipEmpty(ctx)) o->store.flags |= DLIST_EMPTYCLIP;
    n->priv = o;
    return 0;
}

int dlOpen(VmContext* ctx, DeviceNode* n) { return openObject(ctx, n, false, ArenaChoice{}); }

int dlSetColour(VmContext* ctx, int, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    DlStore* st = &o->store;
    st->flags |= DLIST_COLOURPENDING;
    if (o->walks > 0) return 0;
    if (gsCurrent(ctx)->colour.colorantName == VM_EMPTY) {
        // The erase colour goes in at once, a record of its own.
        o->hasLastColour = 0;
        if (int e = dlRecordColour(ctx, o, 1)) return e;
        st->flags |= DLIST_ERASECOLOUR;
    } else if (st->flags & DLIST_ERASECOLOUR) {
        if (int e = dlRecordColour(ctx, o, 1)) return e;
        st->flags &= ~DLIST_ERASECOLOUR;
    }
    return 0;
}

int dlSetOverprint(VmContext* ctx, int change, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    const uint32_t bits = gsCurrent(ctx)->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE);
    if (bits == o->writtenOverprint) return 0;
    // While the list plays, state calls are the devices' below, not the page's.
    if (o->walks > 0) return devForwardSetOverprint(ctx, change, n->next);
    o->list.content |= DLC_OVERPRINT;
    if (int e = dlRecWriteOverprint(ctx, &o->store, bits)) return e;
    o->writtenOverprint = bits;
    return 0;
}

int dlSetHalftone(VmContext* ctx, int, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    if (!gsCurrent(ctx)->halftone) return 0;
    o->list.content |= DLC_HALFTONE;
    o->store.flags |= DLIST_HALFTONEPENDING;
    return 0;
}

int dlSetTransfer(VmContext* ctx, int change, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    if (o->walks > 0) return devForwardSetTransfer(ctx, change, n->next);
    GsState* gs = gsCurrent(ctx);
    o->list.content |= DLC_TRANSFER;
    // Copies that outlive a restore before the page is played, one for each
    // procedure however many slots hold it.
    const VmValue slots[6] = {gs->transfer[0], gs->transfer[1], gs->transfer[2], gs->transfer[3], gs->blackGen, gs->ucr};
    // No transfer at all: the bare header.
    bool none = true;
    for (VmValue v : slots) none = none && v == VM_NULL;
    if (none) return dlRecWriteTransfer(ctx, &o->store, nullptr, nullptr, 0);
    VmValue values[6];
    int e = 0, k = 0;
    for (; k < 6; ++k) {
        int same = 0;
        while (same < k && slots[same] != slots[k]) ++same;
        const VmValue v = same < k ? values[same] : objKeepPastRestore(ctx, slots[k]);
        if (vmIsCode(v)) {
            e = int(v);
            break;
        }
        if (same < k) objAddRef(v);
        values[k] = v;
    }
    const uint16_t indices[6] = {0, 1, 2, 3, 4, 5};
    if (!e) e = dlRecWriteTransfer(ctx, &o->store, values, indices, 6);
    for (int i = 0; i < k; ++i) objRelease(ctx, values[i]);
    return e;
}

int dlSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    DlStore* st = &o->store;
    if (o->keptShape) shapeReleaseRef(ctx, o->keptShape);
    o->keptShape = nullptr;
    if (st->flags & DLIST_EMPTYCLIP) {
        st->flags |= DLIST_NOTHING;
        pathRelease(ctx, o->keptPath);
        o->keptPath = nullptr;
        return 0;
    }
    st->flags &= ~DLIST_NOTHING;
    PathObj* kept = pathKeepPastRestore(ctx, path);
    if (path && !kept) return E_VMerror;
    pathRelease(ctx, o->keptPath);
    o->keptPath = kept;
    o->keptRule = rule;
    return 0;
}

int dlSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    DlStore* st = &o->store;
    pathRelease(ctx, o->keptPath);
    o->keptPath = nullptr;
    if (o->keptShape) shapeReleaseRef(ctx, o->keptShape);
    o->keptShape = nullptr;
    if ((st->flags & DLIST_EMPTYCLIP) || !shape || shape->bandCount == 0) {
        st->flags |= DLIST_NOTHING;
        return 0;
    }
    st->flags &= ~DLIST_NOTHING;
    const VmValue kept = shapeRetain(ctx, shape);
    if (vmIsCode(kept)) return int(kept);
    o->keptShape = shapeOf(kept);
    return 0;
}

int dlFill(VmContext* ctx, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o || (o->store.flags & DLIST_NOTHING)) return 0;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    if (int e = dlRecordColour(ctx, o, 1)) return e;
    if (int e = dlRecordFlatness(ctx, o)) return e;
    if (o->keptPath) {
        if (o->keptPath->h.attrs & 0x1000)
            if (int e = dlRecordStrokeParams(ctx, o)) return e;
        const RecordAt at = recordAt(o);
        uint8_t kind = 0;
        if (int e = dlRecordPath(ctx, o, o->keptPath, o->keptRule, DLOP_FILL, 0, &kind)) return e;
        growBoxPath(ctx, o, o->keptPath, 0, 0);
        // A path of glyph places fills what its glyphs give: not bounded here.
        float y0, y1;
        if (kind && !hasGlyphSegment(o->keptPath) && pathRows(ctx, o->keptPath, 1, &y0, &y1))
            indexMark(ctx, o, at, kind, y0, y1);
    } else if (o->keptShape) {
        const RecordAt at = recordAt(o);
        uint8_t kind = 0;
        if (int e = dlRecordShape(ctx, o, o->keptShape, DLOP_FILL, 0, &kind)) return e;
        growBoxShape(ctx, o, o->keptShape);
        if (kind && o->keptShape->bandCount)
            indexMark(ctx, o, at, kind, float(o->keptShape->ymin) - 1, float(o->keptShape->ymax) + 1);
    }
    // The erase fill leaves nothing marked.
    if (gsCurrent(ctx)->colour.colorantName == VM_EMPTY) {
        o->list.bbox[0] = o->list.bbox[1] = kEraseBoxMin;
        o->list.bbox[2] = o->list.bbox[3] = -kEraseBoxMin;
    }
    return 0;
}

int dlStroke(VmContext* ctx, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o || (o->store.flags & DLIST_NOTHING)) return 0;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    if (int e = dlRecordColour(ctx, o, 1)) return e;
    if (int e = dlRecordStrokeParams(ctx, o)) return e;
    o->list.content |= DLC_STROKE;
    GsState* gs = gsCurrent(ctx);
    float reach[2];
    strokeReach(gs, reach);
    const RecordAt at = recordAt(o);
    if (PathObj* p = o->keptPath) {
        growBoxPath(ctx, o, p, gs->padding[0], gs->padding[1]);
        if (p->count == 1 && p->kinds[0] == SEG_LINE) {
            const float* s = p->slots[0].p;
            const float y0 = std::min(s[1], s[3]) - reach[1], y1 = std::max(s[1], s[3]) + reach[1];
            const bool dot = s[0] == s[2] && s[1] == s[3];
            const int e = dot ? dlRecWriteDot(ctx, &o->store, s[0], s[1])
                              : dlRecWriteLine(ctx, &o->store, s[0], s[1], s[2], s[3]);
            pathRelease(ctx, o->keptPath);
            o->keptPath = nullptr;
            if (!e) indexMark(ctx, o, at, dot ? DLR_DOT : DLR_LINE, y0, y1);
            return e;
        }
        uint8_t kind = 0;
        if (int e = dlRecordPath(ctx, o, p, o->keptRule, DLOP_STROKE, 0, &kind)) return e;
        float y0, y1;
        if (kind && !hasGlyphSegment(p) && pathRows(ctx, p, reach[1] + 1, &y0, &y1)) indexMark(ctx, o, at, kind, y0, y1);
        return 0;
    }
    if (o->keptShape) {
        uint8_t kind = 0;
        if (int e = dlRecordShape(ctx, o, o->keptShape, DLOP_STROKE, 0, &kind)) return e;
        growBoxShape(ctx, o, o->keptShape);
        if (kind && o->keptShape->bandCount)
            indexMark(ctx, o, at, kind, float(o->keptShape->ymin) - reach[1] - 1,
                      float(o->keptShape->ymax) + reach[1] + 1);
    }
    return 0;
}

// The whole current clip, replacing the clip the playback started with.
int recordWholeClip(VmContext* ctx, DlistObject* o, uint8_t extra) {
    GsState* gs = gsCurrent(ctx);
    if (!gs->clip) return 0;
    if (gs->clip->count == 0 && !gs->clip->shape) {
        // A clip held as its shape only (the page's, after initclip).
        const VmValue s = clipCurrentShape(ctx);
        if (vmIsCode(s)) return int(s);
        return dlRecWriteShape(ctx, &o->store, DLOP_CLIPREPLACE, extra, shapeOf(s));
    }
    return dlRecordPath(ctx, o, gs->clip, (gs->stateFlags & SF_EOCLIP) ? 1 : 0, DLOP_CLIPREPLACE, extra);
}

int dlClip(VmContext* ctx, int mode, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    // A band walk's own clips (the band's, the restore after it) are not the page's.
    if (!o || o->walks > 0) return 0;
    DlStore* st = &o->store;
    if (st->flags & DLIST_NOCLIPS) return 0;
    const bool nothing = (st->flags & DLIST_NOTHING) != 0;
    st->flags &= ~(DLIST_EMPTYCLIP | DLIST_NOTHING);
    if (clipEmpty(ctx)) st->flags |= DLIST_EMPTYCLIP;
    o->list.content |= DLC_CLIP;
    if (mode == 0 && nothing) {
        // The clip became empty: nothing is painted until it changes again.
        st->flags |= DLIST_EMPTYCLIP;
        return 0;
    }
    if (mode == 4) {
        dlClipMarksPop(ctx, &o->list, 1);
        dropKept(ctx, o);
        return recordWholeClip(ctx, o, 1);
    }
    if (mode == 1) {
        const int popped = dlClipMarksPop(ctx, &o->list, 0);
        if (popped > 0) return dlRecWriteClipRestore(ctx, st, uint32_t(popped));
        return recordWholeClip(ctx, o, 0);
    }
    if (mode == 0 && (o->keptPath || o->keptShape)) {
        const int pushed = dlClipMarkPush(ctx, &o->list);
        if (pushed && pushed != VM_NOTHANDLED) return pushed;
        const uint8_t extra = pushed == 0 ? 1 : 0;
        if (o->keptPath) return dlRecordPath(ctx, o, o->keptPath, o->keptRule, DLOP_CLIP, extra);
        return dlRecordShape(ctx, o, o->keptShape, DLOP_CLIP, extra);
    }
    return recordWholeClip(ctx, o, 0);
}

int dlGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o || (o->store.flags & DLIST_EMPTYCLIP) || !glyphs || count <= 0) return 0;
    if (int e = dlRecordColour(ctx, o, 1)) return e;
    // A run whose masks cover nothing has no box: no glyph record.
    bool covers = false;
    for (int i = 0; i < count && !covers; ++i) {
        const CachedGlyph* m = static_cast<const GlyphPlacement*>(glyphs)[i].glyph;
        covers = m && m->width > 0 && m->height > 0;
    }
    if (!covers) return 0;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    if (int e = dlRecordFlatness(ctx, o)) return e;
    const auto* g = static_cast<const GlyphPlacement*>(glyphs);
    int32_t y0 = INT32_MAX, y1 = INT32_MIN;
    for (int i = 0; i < count; ++i) {
        const int32_t h = g[i].glyph ? g[i].glyph->height : 0;
        y0 = std::min(y0, g[i].y - h);
        y1 = std::max(y1, g[i].y);
        if (g[i].glyph) {
            const int32_t x = g[i].x + g[i].glyph->offsetX;
            dlGrowPageBox(ctx, o, float(x), float(g[i].y - h), float(x + g[i].glyph->width), float(g[i].y));
        }
        // The list now uses the cached glyph: it stays until the store resets.
        if (VmGlyphBlock* b = vmGlyphBlockOfData(ctx, const_cast<CachedGlyph*>(g[i].glyph)))
            b->flags = (b->flags & ~VMGB_UNMARKED) | VMGB_LISTMARK | VMGB_LISTHELD;
    }
    o->list.content |= DLC_GLYPHS;
    static_assert(sizeof(GlyphPlacement) == sizeof(DlRecGlyph), "glyph placements are recorded whole");
    // The rows the playback's cull gives the run (wide of each glyph whichever way its offsets point).
    float r0 = 1e30f, r1 = -1e30f;
    for (int i = 0; i < count; ++i) {
        const CachedGlyph* c = g[i].glyph;
        const float h = c ? float(c->height) : 0, oy = c ? std::fabs(float(c->offsetY)) : 0;
        r0 = std::min(r0, float(g[i].y) - oy - h);
        r1 = std::max(r1, float(g[i].y) + oy + h);
    }
    const RecordAt at = recordAt(o);
    const int e = dlRecWriteGlyphs(ctx, &o->store, y0, y1, static_cast<const DlRecGlyph*>(glyphs), uint32_t(count));
    if (!e) indexMark(ctx, o, at, DLR_GLYPHS, r0 - 1, r1 + 1);
    return e;
}

int dlImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    DlStore* st = &o->store;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    const bool mask = image->kind == 0;
    if (mask) {
        if (int e = dlRecordColour(ctx, o, 1)) return e;
    } else if (int e = recordParamBlock(ctx, o, false)) {
        return e;
    }
    DlImageDesc desc{};
    desc.components = mask ? 1 : image->components;
    desc.bitsPerComponent = mask ? 8 : image->bitsPerComponent;
    // A mask's rows are stored as bytes.
    desc.width = mask ? int32_t((int64_t(image->width[0]) + 7) >> 3) : image->width[0];
    desc.rows = image->rows[0];
    if (image->kind == 2) {
        desc.maskWidth = image->width[1];
        desc.maskRows = image->rows[1];
    }
    // A mask's bytes each hold eight samples of its row: transposed byte by
    // byte they would no longer be its columns, so a mask is kept in order.
    desc.b = mask ? 0.0f : image->matrix[1];
    desc.d = image->matrix[3];
    auto* place = static_cast<DlistImage*>(memAllocZero(ctx, sizeof(DlistImage)));
    if (!place) return E_VMerror;
    if (int e = dlStoreImageBegin(ctx, st, &desc, 8 * uint64_t(std::max(1, desc.components)), &place->place)) {
        memFree(ctx, place);
        return e;
    }
    place->next = o->images;
    o->images = place;
    ImageRecord copy = *image;
    // A palette passed with the rows is the converters' note of the colours
    // they already expanded the rows into: the rows are the image, and a
    // replay prepares the chain for them alone.
    copy.lookup = nullptr;
    ColourRecord kept{};
    if (!mask && image->colour) {
        if (int e = globalColour(ctx, image->colour, &kept)) {
            dlStoreImageEnd(ctx, st);
            return e;
        }
        copy.colour = &kept;
    }
    o->imageOrdinal = st->recordCount;
    const int e = dlRecWriteImage(ctx, st, &copy, &place->place, (st->flags & DLIST_UNCULLED) != 0);
    if (copy.colour == &kept) releaseGlobalColour(ctx, &kept, image->colour);
    if (e) {
        dlStoreImageEnd(ctx, st);
        return e;
    }
    o->list.content |= DLC_IMAGE;
    o->imageRowBytes = st->image.rowBytes;
    o->imageMaskRowBytes = st->image.maskRowBytes;
    if (image->outline) growBoxPath(ctx, o, image->outline, 0, 0);
    dropKept(ctx, o);
    return 0;
}

int dlImageData(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    DlStore* st = &o->store;
    if (!st->image.place) return E_undefined;
    if (image->hasData && image->data) {
        if (image->rowBytes < o->imageRowBytes) return E_rangecheck;
        const int32_t rows = std::max(1, image->rowCount);
        for (int32_t i = 0; i < rows; ++i)
            if (int e = dlStoreImageData(ctx, st, image->data + int64_t(i) * image->rowBytes, nullptr)) return e;
    }
    if (image->hasMask && image->maskData) {
        if (image->maskRowBytes < o->imageMaskRowBytes) return E_rangecheck;
        if (int e = dlStoreImageData(ctx, st, nullptr, image->maskData)) return e;
    }
    return 0;
}

int dlImageEnd(VmContext* ctx, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    o->store.flags &= ~DLIST_UNCULLED;
    return dlStoreImageEnd(ctx, &o->store);
}

// Glyphs are recorded as the outlines or masks the show paints next.
int dlShowGlyphs(VmContext*, GlyphRun*, DeviceNode*) { return 0; }

int dlSetFont(VmContext*, int, DeviceNode* n) {
    if (DlistObject* o = objectOf(n)) o->list.content |= DLC_FONT;
    return 0;
}

int dlSetColourSpace(VmContext* ctx, int, VmValue space, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (o) o->store.flags |= DLIST_COLOURPENDING;
    // A page list records no pattern colours: the pattern device in front of
    // it paints them as marks. Below a spilled recording the recorder above
    // takes patterns itself.
    if (o && o->pageId >= 0 && vmIsHeap(space) && vmIsType(space, VT_PATTERN))
        return devSetPatternDevice(ctx, space, 0, n);
    return 0;
}

}  // namespace

// A form call reaching a page list: the form is offered to the devices below
// at playback (a form record in front of the form's marks); answering 0 lets
// the form's list play on through this node, so its marks are recorded too.
int dlForm(VmContext* ctx, void* form, void*, void* placement, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    auto* list = static_cast<DlList*>(form);
    if (!o || !list || list->h.type != VT_DLIST || !placement) return 0;
    if (o->store.flags & DLIST_EMPTYCLIP) return 0;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    if (int e = dlRecordColour(ctx, o, 1)) return e;
    const RecordAt at = recordAt(o);
    if (int e = dlRecWriteForm(ctx, &o->store, vmVal(list), static_cast<const GsStrokeParams*>(placement))) return e;
    indexRecord(ctx, o, at, DLR_FORM, 0, 0);
    return 0;
}

namespace {

int dlSaveRestore(VmContext* ctx, int code, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (!o) return 0;
    if (o->walks > 0) return devForwardSaveRestore(ctx, code, n->next);
    return dlRecWriteSaveRestore(ctx, &o->store, DLR_SAVERESTORE, uint32_t(code) & 0xFFFFFF);
}

// A page list keeps the producer of the image being recorded instead of its
// rows (168 MB of a supersampled page's shading were written and read back a
// band at a time): the rows are made at each playback, the same bytes.
int keepRowSource(VmContext* ctx, DlistObject* o, ImageRowSource* source, DeviceNode* n) {
    if (!source || source->taker != n || o->pageId < 0 || !o->rowSourcesOn || !source->open || !source->row ||
        !source->close || !source->release)
        return 0;
    if (o->rowSourceCount == o->rowSourceCapacity) {
        const int32_t cap = o->rowSourceCapacity ? 2 * o->rowSourceCapacity : 4;
        if (cap > (1 << 24)) return 0;
        auto* grown = static_cast<DlistRowSource*>(memAlloc(ctx, sizeof(DlistRowSource) * size_t(cap)));
        if (!grown) return 0;
        if (o->rowSourceCount) std::memcpy(grown, o->rowSources, sizeof(DlistRowSource) * size_t(o->rowSourceCount));
        memFree(ctx, o->rowSources);
        o->rowSources = grown;
        o->rowSourceCapacity = cap;
    }
    if (!dlStoreImageRowsElsewhere(&o->store)) return 0;
    o->rowSources[o->rowSourceCount++] = DlistRowSource{o->imageOrdinal, *source};
    return 10;
}

const ImageRowSource* rowSourceOf(const DlistObject* o, int32_t ordinal) {
    const DlistRowSource* begin = o->rowSources;
    const DlistRowSource* end = begin + o->rowSourceCount;
    const DlistRowSource* k = std::lower_bound(begin, end, ordinal,
                                               [](const DlistRowSource& a, int32_t v) { return a.ordinal < v; });
    return k != end && k->ordinal == ordinal ? &k->source : nullptr;
}

bool passedOn(int code) {
    const int group = code & ~0xFF;
    if (group == 0x10500) return code != 0x10507 && code != 0x10508;
    if (group == 0x10A00 && code != 0x10A0F && code != 0x10A12) return true;
    if (group == 0x10900 && (code & 0xC0) == 0x80) return true;
    switch (code) {
    case 0x10001: case 0x10003: case 0x10602: case 0x10603: case 0x1400B: case 0x14016: case 0x14017:
    case 0x14018: case 0x14019: case 0x1401C: case 0x1401D: case 0x1401E: case 0x1401F: case 0x14020:
    case 0x14021: case 0x14022: case 0x10801: case 0x10802: case 0x10304: case 0x10305: case 0x10601: case 0x10605:
    case 0x10606: case 0x10607: case 0x12006: return true;
    default: return false;
    }
}

// The notices a tile's cell is played between (its start, the replay's end
// and the unwind after it): they carry nothing.
bool cellNotice(int code, size_t size) { return size == 0 && (code == 0x1000D || code == 0x10006 || code == 0x10007); }

bool ignoredControl(int code) {
    const int group = code & ~0xFF;
    if (code >= 0 && code < 0x100) return true;
    if (group == 0x10200 || group == 0x10400) return true;
    return group == 0x10900 && (code & 0xC0) == 0x40;
}

int dlControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    if (code == DEV_IMAGE_ROW_SOURCE) return o ? keepRowSource(ctx, o, static_cast<ImageRowSource*>(block), n) : 0;
    if (code == 0x10011) {
        if (!o) return 0;
        dlClipMarksPop(ctx, &o->list, 1);
        if (auto* from = static_cast<DlList*>(block)) {
            o->list.marks = from->marks;
            from->marks = nullptr;
        }
        o->store.flags &= ~DLIST_NOCLIPS;
        // The recording goes on here: the colour in force goes in front of its next mark.
        o->store.flags |= DLIST_COLOURPENDING;
        return 0;
    }
    if (code == 0x10010) {
        if (o) o->store.flags |= DLIST_NOCLIPS;
        return 0;
    }
    if (code == 12) return devForwardControl(ctx, code, block, size, n->next);
    // A page list records the page for the page device below it, which still
    // takes the page's own calls (finish, output, erase, set-up, install) and
    // the chain's notices of this range (memory low, clip saves, band sizes).
    if (o && o->pageId >= 0 && code >= 0 && code < 0x100 && code != 13)
        return devForwardControl(ctx, code, block, size, n->next);
    // The chain asks for its display list: the answer is this one (null
    // without a list), never a record of the page.
    if (code == 0x10101) {
        if (block && size >= sizeof(DlList*)) *static_cast<DlList**>(block) = o ? &o->list : nullptr;
        return 0;
    }
    if (code == 13) {
        // The initial clip (initclip asks): the one a spilling recording set, else the device's below.
        if (!o || !o->list.table->clipRef) return devForwardControl(ctx, code, block, size, n->next);
        if (block) {
            PathObj* p = o->list.table->clipRef;
            pathRetain(p);
            *static_cast<PathObj**>(block) = p;
        }
        return 0;
    }
    if (ignoredControl(code)) return 0;
    if (code != 0x10A0F && passedOn(code)) return devForwardControl(ctx, code, block, size, n->next);
    if (!o) return 0;
    DlStore* st = &o->store;
    switch (code) {
    case 0x10301: return 0;
    case 0x21: return 0;
    case 0x10002:
    case 0x10004:
        if (block) *static_cast<DlList**>(block) = &o->list;
        n->priv = nullptr;  // the caller takes the node's reference
        return 0;
    case 0x1000A:
        if (block && size >= 4) std::memcpy(&o->controlWord, block, 4);
        return 0;
    default: break;
    }
    // While the list plays, what it would record is the devices' below: the
    // list holds the page as it was recorded. Its own state calls still answer.
    if (o->walks > 0 && code != 0x10005 && code != 0x10008 && code != 0x10009) {
        if (code >= 0x12015 && code <= 0x12018) return 0;
        return devForwardControl(ctx, code, block, size, n->next);
    }
    if (code == 0x10105 && o->pageId >= 0) {
        // A page list writes the parameter block in force, once while it stays empty.
        const ParamBlock* b = gsCurrent(ctx)->params;
        const bool empty = paramsEmpty(b);
        if (!b || (empty && o->emptyParamsWritten)) return 0;
        if (int e = dlRecWriteParamBlock(ctx, st, b, 0)) return e;
        o->written.paramSerial = b->serial;
        o->emptyParamsWritten = empty ? 1 : 0;
        return 0;
    }
    o->list.content |= DLC_CONTROL;
    if (code == 0x14007) {
        o->list.content |= DLC_CONTROL11;
        st->flags |= DLIST_UNCULLED;
    }
    if (code == 0x14006) o->list.content |= DLC_CONTROL9;
    switch (code) {
    case 0x10005: {
        PathObj* from = block ? *static_cast<PathObj**>(block) : nullptr;
        PathObj* p = pathKeepPastRestore(ctx, from);
        if (from && !p) return E_VMerror;
        pathRelease(ctx, o->list.table->clipRef);
        o->list.table->clipRef = p;
        return 0;
    }
    case 0x10008: o->list.objFlags |= DLO_PATTERN; return 0;
    case 0x10009:
        if (block) *static_cast<int32_t*>(block) = (o->list.objFlags & DLO_PATTERN) ? 1 : 0;
        return 0;
    case 0x10A0F: {
        // A pattern colour travels as no colour.
        if (!block || (static_cast<const ColourRecord*>(block)->family & FAM_PATTERN))
            return dlRecWriteColour(ctx, st, DLR_PAINTCOLOUR, nullptr, 0);
        // A word after the colour is the call's own: its low byte, sign-extended, ends the record.
        uint32_t word = 0;
        if (size >= sizeof(ColourRecord) + 8) word = uint32_t(int32_t(static_cast<const int8_t*>(block)[sizeof(ColourRecord)]));
        ColourRecord kept;
        if (int e = globalColour(ctx, static_cast<const ColourRecord*>(block), &kept)) return e;
        const int e = dlRecWriteColour(ctx, st, DLR_PAINTCOLOUR, &kept, word);
        releaseGlobalColour(ctx, &kept, static_cast<const ColourRecord*>(block));
        return e;
    }
    default: break;
    }
    if (size > 0x10000000) return E_limitcheck;
    const bool colourBefore = (code >= 0x11000 && code <= 0x12014) || code >= 0x12019;
    const bool colourAfter = code >= 0x12015 && code <= 0x12018;
    if (colourBefore)
        if (int e = dlRecordColour(ctx, o, 1)) return e;
    uint64_t word = 0;
    if (!size && block) std::memcpy(&word, &block, sizeof word);
    // A display-list break leaves a marker ahead of its own record.
    if (code == 0x10103) {
        if (int e = dlRecWriteMarker(ctx, st)) return e;
    }
    const RecordAt at = recordAt(o);
    if (int e = dlRecWriteControl(ctx, st, uint32_t(code), block, uint32_t(size), word)) return e;
    if (cellNotice(code, size)) indexRecord(ctx, o, at, DLR_CONTROL, 0, 0);
    if (colourAfter) return dlRecordColour(ctx, o, 1);
    return 0;
}

// Keeps the window box of the radial blend record of this ordinal.
int keepBlendBox(VmContext* ctx, DlistObject* o, int32_t ordinal, const float* matrix, const float* box) {
    if (o->blendBoxCount == o->blendBoxCapacity) {
        const int32_t cap = o->blendBoxCapacity ? 2 * o->blendBoxCapacity : 8;
        if (cap > (int32_t(1) << 24)) return E_VMerror;
        auto* grown = static_cast<DlistBlendBox*>(memAlloc(ctx, sizeof(DlistBlendBox) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (o->blendBoxCount) std::memcpy(grown, o->blendBoxes, sizeof(DlistBlendBox) * size_t(o->blendBoxCount));
        memFree(ctx, o->blendBoxes);
        o->blendBoxes = grown;
        o->blendBoxCapacity = cap;
    }
    DlistBlendBox& k = o->blendBoxes[o->blendBoxCount++];
    k.ordinal = ordinal;
    std::memcpy(k.matrix, matrix, sizeof k.matrix);
    std::memcpy(k.box, box, sizeof k.box);
    return 0;
}

// The window box kept for the radial blend record of this ordinal and
// matrix, or none.
const float* blendBoxOf(const DlistObject* o, int32_t ordinal, const float* matrix) {
    const DlistBlendBox* begin = o->blendBoxes;
    const DlistBlendBox* end = begin + o->blendBoxCount;
    const DlistBlendBox* k = std::lower_bound(
        begin, end, ordinal, [](const DlistBlendBox& a, int32_t v) { return a.ordinal < v; });
    if (k == end || k->ordinal != ordinal || std::memcmp(k->matrix, matrix, sizeof k->matrix) != 0) return nullptr;
    return k->box;
}

// Blends are recorded as the marks the default painter makes of them: passed
// by, a colour converter below the list took them and painted them at once,
// past the list, so the page never showed them. With blend records on (the
// default), a page list records each blend as its call (kind 21), painted
// at playback. A call no record holds goes to the painter, which answers it
// as it would unrecorded.
int dlRecordBlend(VmContext* ctx, DlistObject* o, const DlRecBlendArgs& b) {
    if (o->store.flags & DLIST_EMPTYCLIP) return 0;
    // A radial blend's raster window is cut to the clip it is painted under:
    // played in a band or tile area of its own clip, the window would
    // follow that clip, and the cells' edges fall otherwise than on the page
    // painted once. The box kept beside the record is the clip's now.
    float box[4];
    if (b.form == DLB_RADIAL && !colourRadialWindowBox(ctx, box)) return 0;
    if (int e = dlRecordHalftone(ctx, o)) return e;
    // The painter plays sampled images under the block in force.
    if (int e = recordParamBlock(ctx, o, false)) return e;
    ColourRecord kept{};
    if (int e = globalColour(ctx, b.colour, &kept)) return e;
    DlRecBlendArgs args = b;
    args.colour = &kept;
    const int32_t ordinal = o->store.recordCount;
    const int e = dlRecWriteBlend(ctx, &o->store, &args);
    releaseGlobalColour(ctx, &kept, b.colour);
    if (e) return e;
    if (b.form == DLB_RADIAL)
        if (int k = keepBlendBox(ctx, o, ordinal, b.matrix, box)) return k;
    o->list.content |= DLC_BLEND;
    // The blend covers the unit square of its matrix (within the clip).
    float x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    if (gsMatrixTransformBBox(b.matrix, &x0, &y0, &x1, &y1)) dlGrowPageBox(ctx, o, x0, y0, x1, y1);
    dropKept(ctx, o);
    return 0;
}

bool blendRecordable(const DlRecBlendArgs& b) {
    if (!b.data || !b.matrix || dlRecBlendBytes(b.colour, b.count, b.kind, b.bits) < 0) return false;
    return b.form != DLB_RADIAL || (b.shape >= 0 && b.shape <= 255 && b.skip >= 0 && b.skip < b.count);
}

int dlLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int bits, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    const DlRecBlendArgs b{DLB_LINEAR, data, count, format, pad, bits, colour, static_cast<const float*>(geometry), 0, 0};
    if (o && o->pageId >= 0 && g_blendRecords.load(std::memory_order_relaxed) && blendRecordable(b))
        return dlRecordBlend(ctx, o, b);
    if (!devDefaultLinearBlend) return E_unimplemented;
    return devDefaultLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, n);
}

// The radial call's a, b and c are the shape, the bits and the leading samples to skip.
int dlRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int a, int b, int64_t c, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    const DlRecBlendArgs r{DLB_RADIAL, data, count, format, pad, b, colour, static_cast<const float*>(geometry), a, c};
    if (o && o->pageId >= 0 && g_blendRecords.load(std::memory_order_relaxed) && blendRecordable(r))
        return dlRecordBlend(ctx, o, r);
    if (!devDefaultRadialBlend) return E_unimplemented;
    return devDefaultRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, n);
}

// The list's spill files written out; the list goes on as it was.
int dlFlush(VmContext* ctx, int, DeviceNode* n) {
    DlistObject* o = objectOf(n);
    return o ? dlStoreFlush(ctx, &o->store) : 0;
}

DeviceDescriptor makeDescriptor() {
    DeviceDescriptor d{};
    d.name = "@dlist";
    d.flags = DEV_DEPTH_AWARE | DEV_DISPLAY_LIST | DEV_OBJECT_DATA;
    d.setColour = dlSetColour;
    d.setOverprint = dlSetOverprint;
    d.setHalftone = dlSetHalftone;
    d.setTransfer = dlSetTransfer;
    d.setPath = dlSetPath;
    d.setShape = dlSetShape;
    d.fill = dlFill;
    d.stroke = dlStroke;
    d.clip = dlClip;
    d.glyphMasks = dlGlyphMasks;
    d.imageBegin = dlImageBegin;
    d.imageEnd = dlImageEnd;
    d.imageData = dlImageData;
    d.linearBlend = dlLinearBlend;
    d.radialBlend = dlRadialBlend;
    d.open = dlOpen;
    d.setFont = dlSetFont;
    d.showGlyphs = dlShowGlyphs;
    d.setColourSpace = dlSetColourSpace;
    d.control = dlControl;
    d.saveRestore = dlSaveRestore;
    d.flush = dlFlush;
    return d;
}

// --- Playback ------------------------------------------------------------------------------------

struct PendingRecord {
    uint8_t kept;
    uint32_t header;
    int32_t segments;
    float bounds[4];  // a path of more than four segments: its record's box
    int32_t box[6];
    bool rectangle;
    uint8_t* bytes;
    uint64_t capacity;
};

void dropPending(VmContext* ctx, PendingRecord* k) {
    memFree(ctx, k->bytes);
    k->bytes = nullptr;
    k->capacity = 0;
    k->kept = 0;
}

struct PlaybackState {
    int32_t stage;
    int32_t error;  // kept across the stages
    DlistObject* object;  // counted
    PathObj* bandStartClip;   // counted
    DeviceNode* node;
    int32_t dx, dy, offset;
    int32_t bounds[2];  // carried with the playback
    int32_t opened;
    uint32_t flags;       // empty clip (0x2) while playing
    DlRecReader reader;
    DlStreamPos at;       // where the next record starts in the record stream
    PathObj* path;        // the path of the last path record (counted)
    DlHolders holders;    // paths and shapes read in place from arena records
    DlReadState current;  // paths and shapes read from the record stream
    int32_t rule;
    ShapeObj* shape;      // the shape of the last shape record (counted)
    // The image being played: the record the chain sees, its colour (owned),
    // outline (counted), where its samples lie, the next rows and the row buffer.
    int32_t resumeImage;
    int32_t hasColour;
    ImageRecord work;
    ColourRecord colour;
    PathObj* outline;
    DlImagePlace place;
    float decode[64];
    int32_t key[32], keyRange[32];  // its colour keys and their ranges
    float blendMatrix[6];           // of the blend played last (its colour is `colour`)
    int32_t dataRow, maskRow, acc, polls;
    int32_t rowBytes, maskRowBytes;
    uint8_t* rows;  // a mask row (padded to 4), then a data row
    // The last path record and the last shape record when they were culled
    // (or jumped over) before their objects were made: their words, kept for
    // a repeat record, which makes the object then.
    PendingRecord pendingPath, pendingShape;
    // The records counted when the reader opened, and the next run of the
    // record index to look at (-1: the index is not used).
    int32_t total;
    int32_t span;
    // Whether the devices below let form records and cell notices by
    // (dlistNoticesPassBy): 0 not asked yet, 1 they do, 2 they do not.
    int32_t notices;
    // Image rows that cannot reach the clip are not read (when the devices
    // below paint each row by itself): rows outside cullFirst to cullLast
    // (mask rows outside maskCullFirst to maskCullLast) are given zeroed
    // (cullFirst -1: every row is read). Such rows after the last that can
    // reach it are not passed on at all.
    int32_t rowCulling;
    int32_t imageUnculled;  // the image playing asked to be played whole
    int32_t cullDecided, cullFirst, cullLast, maskCullFirst, maskCullLast;
    int32_t rowZeroed;   // the data row buffer holds zeros
    int32_t maskZeroed;  // the mask row buffer holds zeros
    // The producer of the image being played when the list kept it instead
    // of the rows, and its cursor (opened at the first row read).
    const ImageRowSource* source;
    void* cursor;
    // Rows of a kept producer that would reach the page's one target as
    // plain cells (decideCells): 0 not decided, 1 they go there straight, 2
    // they go down the chain. The nodes they skip, the cells' byte order and
    // the cell buffer.
    int32_t cellsRoad;
    DeviceNode* cellsMask;
    DeviceNode* cellsPage;
    int8_t cellsOrder[4];
    uint32_t* cells;
};

// Before a stream record is read: the clip state and the rows played, in record space.
void readStateBegin(PlaybackState* d) {
    DlReadState& st = d->current;
    st.flags = (st.flags & ~uint32_t(DLRS_EMPTYCLIP)) | ((d->flags & DLIST_EMPTYCLIP) ? DLRS_EMPTYCLIP : 0);
    st.firstRow = int64_t(d->bounds[0]) - d->dy;
    st.lastRow = int64_t(d->bounds[1]) - d->dy;
}

void endImage(VmContext* ctx, PlaybackState* d) {
    if (d->cursor && d->source) d->source->close(ctx, d->cursor);
    d->cursor = nullptr;
    d->source = nullptr;
    d->cellsRoad = 0;
    d->cellsMask = d->cellsPage = nullptr;
    memFree(ctx, d->cells);
    d->cells = nullptr;
    pathRelease(ctx, d->outline);
    d->outline = nullptr;
    if (d->hasColour) colourRelease(ctx, &d->colour);
    d->hasColour = 0;
    memFree(ctx, d->rows);
    d->rows = nullptr;
    d->resumeImage = 0;
}

void releasePlay(VmContext* ctx, PlaybackState* d) {
    endImage(ctx, d);
    dropPending(ctx, &d->pendingPath);
    dropPending(ctx, &d->pendingShape);
    if (d->opened) dlRecReaderClose(ctx, &d->reader);
    d->opened = 0;
    pathRelease(ctx, d->path);
    d->path = nullptr;
    if (d->shape) shapeReleaseRef(ctx, d->shape);
    d->shape = nullptr;
    dlHoldersFree(ctx, &d->holders);
    dlReadStateFree(ctx, &d->current);
    pathRelease(ctx, d->bandStartClip);
    d->bandStartClip = nullptr;
    if (d->object) objRelease(ctx, vmVal(&d->object->list));
    d->object = nullptr;
}

int dlPlaybackCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    releasePlay(f->ctx, vmFrameDataAs<PlaybackState>(f));
    return 1;
}

// A path object of the record: its segments and kinds copied, the objects
// of glyph segments counted; its bounds computed, or taken from `bounds`
// when they were computed from the record already.
PathObj* pathOfRecord(VmContext* ctx, const DlRec& r, int* error, const float* bounds = nullptr) {
    *error = E_VMerror;
    PathObj* p = pathNew(ctx, std::max(1, r.segments));
    if (!p) return nullptr;
    if (r.segments > p->capacity) {
        if (!pathGrow(ctx, p, r.segments, 0)) {
            pathRelease(ctx, p);
            return nullptr;
        }
    }
    if (r.segments) {
        std::memcpy(p->slots, r.segmentData, 32 * size_t(r.segments));
        std::memcpy(p->kinds, r.segmentKinds, size_t(r.segments));
    }
    p->count = r.segments;
    for (int32_t i = 0; i < r.segments; ++i) {
        if (p->kinds[i] > SEG_GLYPH) {
            p->count = i;
            pathRelease(ctx, p);
            *error = E_ioerror;
            return nullptr;
        }
        if (p->kinds[i] != SEG_GLYPH) continue;
        PathGlyphSlot* g = pathGlyph(p, i);
        objAddRef(g->font);
        objAddRef(g->second);
    }
    const uint32_t h = r.header;
    p->h.attrs = (p->h.attrs & ~uint32_t(0x800 | 0x1000 | 0x8000)) | ((h & 0x100000) ? 0x800u : 0) |
                 ((h & 0x200000) ? 0x1000u : 0) | ((h & 0x400000) ? 0x8000u : 0);
    p->boundsState = 0;
    if (bounds && p->count > 0) {
        std::memcpy(p->bounds, bounds, sizeof p->bounds);
        p->boundsState |= PB_VALID;
    } else {
        pathComputeBBox(ctx, p);
    }
    *error = 0;
    return p;
}

ShapeObj* shapeOfRecord(VmContext* ctx, const DlRec& r, int* error) {
    *error = E_VMerror;
    if (r.rectangle) {
        const VmValue s = shapeRect(ctx, r.box[0], r.box[1], r.box[2], r.box[3]);
        if (vmIsCode(s)) {
            *error = int(s);
            return nullptr;
        }
        *error = 0;
        return shapeOf(s);
    }
    const int32_t rows = r.box[4], words = r.box[5];
    ShapeObj* s = shapeAlloc(ctx, rows, words);
    if (!s) return nullptr;
    dlRecFillShape(s, r);
    if (words) std::memcpy(s->spans, r.spans, 4 * size_t(words));
    s->spanWords = words;
    *error = 0;
    return s;
}

void updateClipFlags(VmContext* ctx, PlaybackState* d) {
    if (clipEmpty(ctx))
        d->flags |= DLIST_EMPTYCLIP;
    else
        d->flags &= ~DLIST_EMPTYCLIP;
}

// True when a mark whose device bounds (x0..x1, y0..y1, the offset not yet
// applied) are these cannot paint inside the current clip (a band's, say):
// it is not sent. The margin covers pixels a mark's edge touches.
bool markOutside(VmContext* ctx, PlaybackState* d, float x0, float x1, float y0, float y1) {
    PathObj* c = gsCurrent(ctx)->clip;
    if (!c) return false;
    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
    const float m = 2.0f;
    x0 += float(d->dx) - m;
    x1 += float(d->dx) + m;
    y0 += float(d->dy) - m;
    y1 += float(d->dy) + m;
    return x1 < c->bounds[0] || x0 > c->bounds[1] || y1 < c->bounds[2] || y0 > c->bounds[3];
}

// The page's initial clip, as initclip finds it, becomes the current clip.
int initialClip(VmContext* ctx, PlaybackState* d) {
    GsState* gs = gsCurrent(ctx);
    PathObj* got = nullptr;
    const int r = devForwardControl(ctx, 13, &got, sizeof got, d->node);
    if (r && r != VM_NOTHANDLED) {
        pathRelease(ctx, got);
        return r;
    }
    if (!got && gs->pd && gs->pd->defaultClip) {
        got = gs->pd->defaultClip;
        pathRetain(got);
    }
    if (!got) {
        got = d->bandStartClip;
        pathRetain(got);
    }
    pathRelease(ctx, gs->clip);
    gs->clip = got;
    // In a band, the band's rows of it: the band walk clipped the replay to
    // them, and the marks culled by the clip's bounds are those beyond them.
    int32_t first = 0, end = 0;
    if (!got || !gsDeviceBand(ctx, &first, &end)) return 0;
    if (!(got->boundsState & PB_VALID)) pathComputeBBox(ctx, got);
    float x0 = got->bounds[0], x1 = got->bounds[1];
    if (got->count == 0 && got->shape && got->shape->bandCount > 0) {
        x0 = float(got->shape->xmin);
        x1 = float(got->shape->xmax);
    }
    if (!(x0 <= x1) || !std::isfinite(x0) || !std::isfinite(x1)) return 0;
    const VmValue rows = pathNewRect(ctx, std::floor(x0) - 1, float(first), std::ceil(x1) + 1, float(end));
    if (vmIsCode(rows)) return int(rows);
    const int cut = clipIntersectPath(ctx, pathOf(rows), 0);
    pathRelease(ctx, pathOf(rows));
    return cut == VM_NOTHANDLED ? 0 : cut;
}

int recordBody(VmContext* ctx, PlaybackState* d, DlRec* rec);

// A read from the record stream at the playback's own position (another
// playback of the list may have read it meanwhile), as nextRecord reads.
template <class Read>
int onRecordStream(VmContext* ctx, PlaybackState* d, Read read) {
    DlSpillStream* stream = &d->object->store.records;
    if (d->reader.stream.fromStream && !d->reader.stream.windowed && stream->open) {
        const auto turn = sharedReads();
        int e = dlStreamSeek(ctx, stream, d->at);
        if (!e) e = read();
        d->at = dlStreamTell(stream);
        return e;
    }
    return read();
}

// Keeps n bytes of a culled record for a later repeat record.
bool keepPending(VmContext* ctx, PendingRecord* k, const void* bytes, uint64_t n) {
    if (n > k->capacity || !k->bytes) {
        auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(std::max<uint64_t>(n, 8))));
        if (!grown) return false;
        memFree(ctx, k->bytes);
        k->bytes = grown;
        k->capacity = std::max<uint64_t>(n, 8);
    }
    if (n && bytes) std::memcpy(k->bytes, bytes, size_t(n));
    return true;
}

// A path record kept for a later repeat instead of its object: 0 or VMerror.
int keepPathPending(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    PendingRecord* k = &d->pendingPath;
    const int32_t n = std::max(0, rec.segments);
    // Segments then kinds in one block.
    if (!keepPending(ctx, k, nullptr, 33 * uint64_t(n))) return E_VMerror;
    if (n && rec.segmentData && rec.segmentKinds) {
        std::memcpy(k->bytes, rec.segmentData, 32 * size_t(n));
        std::memcpy(k->bytes + 32 * size_t(n), rec.segmentKinds, size_t(n));
    }
    pathRelease(ctx, d->path);
    d->path = nullptr;
    d->rule = rec.rule;
    k->kept = 1;
    k->header = rec.header;
    k->segments = n;
    std::memcpy(k->bounds, rec.bounds, sizeof k->bounds);
    return 0;
}

// A shape record kept likewise.
int keepShapePending(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    PendingRecord* k = &d->pendingShape;
    const int32_t* b = rec.box;
    const uint64_t bytes = rec.rectangle || b[4] <= 0 ? 0 : 8 * uint64_t(b[4]) + 4 * uint64_t(std::max(0, b[5]));
    if (!keepPending(ctx, k, rec.rows, bytes)) return E_VMerror;
    if (d->shape) shapeReleaseRef(ctx, d->shape);
    d->shape = nullptr;
    k->kept = 1;
    k->header = rec.header;
    std::memcpy(k->box, rec.box, sizeof k->box);
    k->rectangle = rec.rectangle;
    return 0;
}

// A fill or stroke whose path record cannot paint inside the clip is culled
// before its path object is made: a record of more than four segments is
// decided from its box before the rest is read, a shorter one from its
// segments as the object would compute them. 1 when culled (the record read
// and kept for a repeat); 2 when it plays, with its bounds; 0 when it plays
// and no bounds were taken; or an error.
int cullPathRecord(VmContext* ctx, PlaybackState* d, DlRec& rec, float* bounds) {
    if ((rec.op != DLOP_FILL && rec.op != DLOP_STROKE) || rec.segments <= 0) return 0;
    PathObj view{};
    const float* b = rec.bounds;
    if (rec.segments <= 4) {
        if (int e = recordBody(ctx, d, &rec)) return e;
        if (!rec.segmentData) return 0;
        for (int32_t i = 0; i < rec.segments; ++i)
            if (rec.segmentKinds[i] > SEG_GLYPH) return E_ioerror;
        view.count = rec.segments;
        view.capacity = rec.segments;
        view.slots = reinterpret_cast<PathSlot*>(const_cast<uint8_t*>(rec.segmentData));
        view.kinds = const_cast<uint8_t*>(rec.segmentKinds);
        pathComputeBBox(ctx, &view);
        b = view.bounds;
    }
    const GsState* gs = gsCurrent(ctx);
    const float px = rec.op == DLOP_STROKE ? gs->padding[0] : 0, py = rec.op == DLOP_STROKE ? gs->padding[1] : 0;
    if (!markOutside(ctx, d, b[0] - px, b[1] + px, b[2] - py, b[3] + py)) {
        std::memcpy(bounds, b, sizeof view.bounds);
        return 2;
    }
    if (int e = recordBody(ctx, d, &rec)) return e;
    if (int e = keepPathPending(ctx, d, rec)) return e;
    return 1;
}

// A shape fill that cannot paint inside the clip, culled before its shape is
// made (a rectangle's bounds taken a pixel wider): as cullPathRecord.
int cullShapeRecord(VmContext* ctx, PlaybackState* d, DlRec& rec) {
    if (rec.op != DLOP_FILL) return 0;
    const int32_t* b = rec.box;
    bool outside;
    if (rec.rectangle) {
        if (!(b[0] < b[2] && b[1] < b[3])) return 0;
        outside = markOutside(ctx, d, float(b[0]) - 1, float(b[2]) + 1, float(b[1]) - 1, float(b[3]) + 1);
    } else {
        if (b[4] <= 0) return 0;
        outside = markOutside(ctx, d, float(b[0]), float(b[1]), float(b[2]), float(b[3]));
    }
    if (!outside) return 0;
    if (int e = recordBody(ctx, d, &rec)) return e;
    if (int e = keepShapePending(ctx, d, rec)) return e;
    return 1;
}

// A repeat record after a kept one: the object is made now (0 or an error).
int makePending(VmContext* ctx, PlaybackState* d, uint8_t kind) {
    PendingRecord* k = kind == DLR_PATH ? &d->pendingPath : &d->pendingShape;
    if (!k->kept) return 0;
    k->kept = 0;
    DlRec* r = static_cast<DlRec*>(memAllocZero(ctx, sizeof(DlRec)));
    if (!r) return E_VMerror;
    r->header = k->header;
    int e = 0;
    if (kind == DLR_PATH) {
        r->segments = k->segments;
        r->segmentData = k->bytes;
        r->segmentKinds = k->bytes + 32 * size_t(k->segments);
        d->path = pathOfRecord(ctx, *r, &e, k->segments > 4 ? k->bounds : nullptr);
    } else {
        std::memcpy(r->box, k->box, sizeof r->box);
        r->rectangle = k->rectangle;
        r->rows = reinterpret_cast<const int32_t*>(k->bytes);
        r->spans = r->rows + 2 * size_t(std::max(0, r->box[4]));
        d->shape = shapeOfRecord(ctx, *r, &e);
    }
    memFree(ctx, r);
    return e;
}

int dlPlayPathPaint(VmContext* ctx, PlaybackState* d, uint8_t op, int rule, uint8_t extra) {
    if (!d->path) return E_ioerror;
    if ((op == DLOP_FILL || op == DLOP_STROKE) && d->path->count > 0) {
        PathObj* q = d->path;
        if (!(q->boundsState & PB_VALID)) pathComputeBBox(ctx, q);
        const GsState* gs = gsCurrent(ctx);
        const float px = op == DLOP_STROKE ? gs->padding[0] : 0, py = op == DLOP_STROKE ? gs->padding[1] : 0;
        if (markOutside(ctx, d, q->bounds[0] - px, q->bounds[1] + px, q->bounds[2] - py, q->bounds[3] + py)) return 0;
    }
    PathObj* p = dlRecPathForReplay(ctx, d->path, d->dx, d->dy, vmThreadMode() != 0);
    if (!p) return E_VMerror;
    int r = 0;
    GsState* gs = gsCurrent(ctx);
    switch (op) {
    case DLOP_FILL:
        if (d->flags & DLIST_EMPTYCLIP) break;
        r = ok(devForwardSetPathOrShape(ctx, p, rule, d->node));
        if (!r) r = ok(devForwardFill(ctx, d->node));
        break;
    case DLOP_STROKE:
        if (d->flags & DLIST_EMPTYCLIP) break;
        r = ok(devForwardSetPathOrShape(ctx, p, rule, d->node));
        if (!r) r = ok(devForwardStroke(ctx, d->node));
        break;
    case DLOP_CLIP:
        if (extra && (r = opClipsave(ctx, nullptr))) break;
        r = clipIntersectPath(ctx, p, rule);
        if (r == 0) r = devForwardClipPath(ctx, p, rule, d->node);
        r = ok(r);
        updateClipFlags(ctx, d);
        break;
    case DLOP_CLIPREPLACE:
        if (extra) {
            // Back to the initial clip of the page.
            if ((r = initialClip(ctx, d))) break;
            gs = gsCurrent(ctx);
        } else {
            pathRetain(d->bandStartClip);
            pathRelease(ctx, gs->clip);
            gs->clip = d->bandStartClip;
        }
        r = clipIntersectPath(ctx, p, rule);
        if (r == 0 || r == VM_NOTHANDLED) {
            r = ok(devForwardSetPathOrShape(ctx, p, rule, d->node));
            if (!r) r = ok(devForwardClip(ctx, 2, d->node));
        }
        updateClipFlags(ctx, d);
        break;
    default: break;
    }
    pathRelease(ctx, p);
    return r;
}

int dlPlayShapePaint(VmContext* ctx, PlaybackState* d, uint8_t op, uint8_t extra) {
    if (!d->shape) return E_ioerror;
    if (op == DLOP_FILL && d->shape->bandCount &&
        markOutside(ctx, d, float(d->shape->xmin), float(d->shape->xmax), float(d->shape->ymin), float(d->shape->ymax)))
        return 0;
    objAddRef(vmVal(d->shape));
    const VmValue moved = shapeTranslate(ctx, d->shape, d->dx, d->dy);
    if (vmIsCode(moved)) return int(moved);
    ShapeObj* s = shapeOf(moved);
    int r = 0;
    switch (op) {
    case DLOP_FILL:
        if (!(d->flags & DLIST_EMPTYCLIP)) r = ok(devForwardFillShape(ctx, s, d->node));
        break;
    case DLOP_STROKE:
        if (!(d->flags & DLIST_EMPTYCLIP)) {
            r = ok(devForwardSetShape(ctx, s, d->node));
            if (!r) r = ok(devForwardStroke(ctx, d->node));
        }
        break;
    case DLOP_CLIP:
    case DLOP_CLIPREPLACE: {
        if (op == DLOP_CLIP && extra && (r = opClipsave(ctx, nullptr))) break;
        if (op == DLOP_CLIPREPLACE) {
            GsState* gs = gsCurrent(ctx);
            pathRetain(d->bandStartClip);
            pathRelease(ctx, gs->clip);
            gs->clip = d->bandStartClip;
        }
        PathObj* carrier = pathNew(ctx, 0);
        if (!carrier) {
            r = E_VMerror;
            break;
        }
        objAddRef(vmVal(s));
        carrier->shape = s;
        const int rule = s->rule == 1 ? 1 : 0;
        r = clipIntersectPath(ctx, carrier, rule);
        if (r == 0 || (r == VM_NOTHANDLED && op == DLOP_CLIPREPLACE)) {
            r = ok(devForwardSetShape(ctx, s, d->node));
            if (!r) r = ok(devForwardClip(ctx, op == DLOP_CLIP ? 0 : 2, d->node));
        }
        r = ok(r);
        pathRelease(ctx, carrier);
        updateClipFlags(ctx, d);
        break;
    }
    default: break;
    }
    shapeReleaseRef(ctx, s);
    return r;
}

int playColour(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    GsState* gs = gsCurrent(ctx);
    if (rec.kind == DLR_PAINTCOLOUR) {
        if (!rec.hasColour) return ok(devForwardControl(ctx, 0x10A0F, nullptr, 0, d->node));
        DlPaintColourBlock b;
        std::memset(&b, 0, sizeof b);
        b.colour = rec.colour;
        b.colour.tableBorrowed = 1;
        b.word = rec.argument;
        return ok(devForwardControl(ctx, 0x10A0F, &b, sizeof b, d->node));
    }
    if (gs->colour.family & FAM_PATTERN) {
        const int r = ok(devSetPatternDevice(ctx, VM_NULL, 0, d->node));
        if (r) return r;
        gs = gsCurrent(ctx);
    }
    ColourRecord c = rec.colour;
    if (int e = colourCopy(ctx, &gs->colour, 1, &c)) return e;
    return ok(devForwardSetColour(ctx, 0, d->node));
}

int playStrokeParams(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    GsState* gs = gsCurrent(ctx);
    const auto& s = rec.stroke;
    const uint32_t c = s.changes;
    if (c & 0x400) {
        // The recorded matrix, as the replay's block: strokes are of device-space paths already moved.
        gsSetDeviceMatrix(ctx, s.matrix);
        gs = gsCurrent(ctx);
    }
    bool overprint = false;
    if (c & 0xF) {
        const uint32_t mask = PF_OVERPRINT | PF_JOINMASK | PF_CAPMASK | PF_STROKEADJUST;
        overprint = ((gs->sp.paintFlags ^ s.paintFlags) & PF_OVERPRINT) != 0;
        gs->sp.paintFlags = (gs->sp.paintFlags & ~mask) | (s.paintFlags & mask);
    }
    if (c & 0x10) gs->sp.flatness = s.flatness;
    if (c & 0x2000) gs->sp.smoothness = s.smoothness;
    if (c & 0x20) gs->sp.miterLimit = s.miterLimit;
    if (c & 0x40) gs->sp.halfWidth = s.halfWidth;
    if (c & 0x100) {
        gsReleaseDash(ctx, gs->dash);
        gs->dash = nullptr;
        gs->sp.dashSerial = 0;
        if (s.dashCount > 0) {
            auto* dash = static_cast<DashBlock*>(memAlloc(ctx, sizeof(DashBlock) + size_t(s.dashCount) * sizeof(float)));
            if (!dash) return E_VMerror;
            dash->refs = 1;
            dash->count = s.dashCount;
            dash->offset = s.dashOffset;
            std::memcpy(dash->lengths, s.dash, sizeof(float) * size_t(s.dashCount));
            gs->dash = dash;
            gs->sp.dashSerial = gsNextDashSerial();
        }
    }
    if (c & 0x6F) gsStrokePadding(ctx, gs);
    return overprint ? ok(devForwardSetOverprint(ctx, 1, d->node)) : 0;
}

int playTransfer(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    GsState* gs = gsCurrent(ctx);
    VmValue* slots[6] = {&gs->transfer[0], &gs->transfer[1], &gs->transfer[2], &gs->transfer[3], &gs->blackGen, &gs->ucr};
    // The bare header: the state goes without transfers.
    if (rec.operand == 0)
        for (VmValue* s : slots) {
            objRelease(ctx, *s);
            *s = VM_NULL;
        }
    for (uint32_t i = 0; i < rec.operand; ++i) {
        const uint16_t at = rec.indices[i];
        if (at >= 6) return E_ioerror;
        objAddRef(VmValue(rec.values[i]));
        objRelease(ctx, *slots[at]);
        *slots[at] = VmValue(rec.values[i]);
    }
    return ok(devForwardSetTransfer(ctx, 1, d->node));
}

// The band's rows widened by the stroke padding, in record rows (before the
// playback's offset): false when no band is being played.
bool paddedBandRows(VmContext* ctx, const PlaybackState* d, float* top, float* bottom) {
    int32_t first = 0, end = 0;
    if (!gsDeviceBand(ctx, &first, &end)) return false;
    const float pad = gsCurrent(ctx)->padding[1];
    *top = float(first) - pad - float(d->dy);
    *bottom = float(end) + pad - float(d->dy);
    return true;
}

int strokeSegment(VmContext* ctx, PlaybackState* d, float x0, float y0, float x1, float y1);

// In a band a dot is culled by the band's padded rows, and only when the
// devices below cull by band themselves (DEV_CLIP_TEST); outside one, by
// the clip's box.
int dlPlayDot(VmContext* ctx, PlaybackState* d, float x, float y) {
    if (d->flags & DLIST_EMPTYCLIP) return 0;
    float top, bottom;
    if (paddedBandRows(ctx, d, &top, &bottom)) {
        if ((d->node && (d->node->flags & DEV_CLIP_TEST)) && !(y < bottom && y > top)) return 0;
    } else {
        const GsState* gs = gsCurrent(ctx);
        if (markOutside(ctx, d, x - gs->padding[0], x + gs->padding[0], y - gs->padding[1], y + gs->padding[1]))
            return 0;
    }
    return strokeSegment(ctx, d, x, y, x, y);
}

// In a band a line plays when its rows meet the band's padded rows; outside
// one, when its box widened by the padding meets the clip's.
int dlPlayLine(VmContext* ctx, PlaybackState* d, float x0, float y0, float x1, float y1) {
    if (d->flags & DLIST_EMPTYCLIP) return 0;
    float top, bottom;
    if (paddedBandRows(ctx, d, &top, &bottom)) {
        if (!(std::min(y0, y1) < bottom && std::max(y0, y1) > top)) return 0;
    } else {
        const GsState* gs = gsCurrent(ctx);
        if (markOutside(ctx, d, std::min(x0, x1) - gs->padding[0], std::max(x0, x1) + gs->padding[0],
                        std::min(y0, y1) - gs->padding[1], std::max(y0, y1) + gs->padding[1]))
            return 0;
    }
    return strokeSegment(ctx, d, x0, y0, x1, y1);
}

// A one-segment stroke between the two ends, its box the segment's.
int strokeSegment(VmContext* ctx, PlaybackState* d, float x0, float y0, float x1, float y1) {
    PathObj* p = pathNew(ctx, 1);
    if (!p) return E_VMerror;
    PathSlot* s = pathAppendSegment(ctx, p, SEG_LINE);
    if (!s) {
        pathRelease(ctx, p);
        return E_VMerror;
    }
    std::memset(s, 0, sizeof *s);
    s->p[0] = x0 + float(d->dx);
    s->p[1] = y0 + float(d->dy);
    s->p[2] = x1 + float(d->dx);
    s->p[3] = y1 + float(d->dy);
    p->boundsState = 0;
    pathComputeBBox(ctx, p);
    int r = ok(devForwardSetPathOrShape(ctx, p, 0, d->node));
    if (!r) r = ok(devForwardStroke(ctx, d->node));
    pathRelease(ctx, p);
    return r;
}

// The devices below paint an image row where the row's own samples land,
// whatever the rows around it hold.
// Devices that take an image's rows one at a time and paint (or pass on)
// each by itself, so that rows no mark of the clip can take may be zeroed:
// the page devices, the colour converter (a row at a time), the stencil-mask
// device (a zeroed mask row paints nothing) and devices that pass images on
// without a procedure of their own.
bool rowsPaintAlone(const DeviceNode* n) {
    int guard = 0;
    for (; n; n = n->next) {
        const DeviceDescriptor* desc = n->desc;
        const char* name = desc ? desc->name : nullptr;
        if (!name || ++guard > 64) return false;
        if (std::strcmp(name, "@page") == 0 || std::strcmp(name, "@pagefront") == 0 ||
            std::strcmp(name, "@colourc") == 0 || std::strcmp(name, "@mask") == 0)
            continue;
        if (desc->imageBegin || desc->imageData || desc->imageEnd) return false;
    }
    return true;
}

// Which stored rows of the image being played can reach the clip: those
// whose device footprint meets the clip's rows (with markOutside's margin),
// two rows more on each side (three when interpolated), and the mask rows
// over them (a mask row spans R / M data rows of the same unit square).
// Only into devices that paint rows by themselves.
void decideRowCulling(VmContext* ctx, PlaybackState* d) {
    d->cullDecided = 1;
    d->cullFirst = d->cullLast = d->maskCullFirst = d->maskCullLast = -1;
    d->rowZeroed = d->maskZeroed = 0;
    const int32_t R = d->place.rows, M = d->place.maskRows;
    if (!d->rowCulling || d->imageUnculled || R <= 0 || d->rowBytes <= 0) return;
    if (!rowsPaintAlone(d->node)) return;
    PathObj* c = gsCurrent(ctx)->clip;
    if (!c) return;
    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
    const ImageRecord& w = d->work;
    const double W = double(w.width[0] ? w.width[0] : w.width[1]), H = double(w.rows[0] ? w.rows[0] : w.rows[1]);
    if (H != double(R) || !(W > 0)) return;
    const double m1 = w.matrix[1], m3 = w.matrix[3], m5 = w.matrix[5];
    const double Y0 = double(c->bounds[2]) - 2, Y1 = double(c->bounds[3]) + 2;
    // A row r spans a + m3 r .. b + m3 (r + 1) (m3 > 0) down the device.
    const double a = m5 + std::min(0.0, m1 * W), b = m5 + std::max(0.0, m1 * W);
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(m3) || !std::isfinite(Y0) || !std::isfinite(Y1)) return;
    double first, last;
    if (m3 > 0) {
        first = std::ceil((Y0 - b) / m3 - 1);
        last = std::floor((Y1 - a) / m3);
    } else if (m3 < 0) {
        first = std::ceil((Y1 - a) / m3 - 1);
        last = std::floor((Y0 - b) / m3);
    } else {
        return;
    }
    const double extra = w.interpolate[0] || w.interpolate[1] ? 3 : 2;
    first -= extra;
    last += extra;
    if (g_cullByBox.load(std::memory_order_relaxed)) {
        // The other rule, to compare: images of samples or of a mask alone,
        // the rows under the box of the outline within the clip mapped back
        // through the image matrix, one row more each side (two when
        // interpolated).
        if (d->maskRowBytes > 0 && M > 0) return;
        const PathObj* o = d->outline;
        if (!o || !(o->boundsState & PB_VALID)) return;
        const double bx0 = std::max(o->bounds[0], c->bounds[0]), bx1 = std::min(o->bounds[1], c->bounds[1]);
        const double by0 = std::max(o->bounds[2], c->bounds[2]), by1 = std::min(o->bounds[3], c->bounds[3]);
        const double ma = w.matrix[0], mb = w.matrix[1], mc = w.matrix[2], md = w.matrix[3];
        const double det = ma * md - mb * mc;
        if (!(std::fabs(det) > 0) || !std::isfinite(det)) return;
        if (!(bx0 <= bx1 && by0 <= by1)) {
            first = double(R);
            last = -1;
        } else {
            double vmin = INFINITY, vmax = -INFINITY;
            for (int k = 0; k < 4; ++k) {
                const double x = ((k & 1) ? bx1 : bx0) - double(w.matrix[4]), y = ((k & 2) ? by1 : by0) - double(w.matrix[5]);
                const double v = (ma * y - mb * x) / det;
                vmin = std::min(vmin, v);
                vmax = std::max(vmax, v);
            }
            const double more = w.interpolate[0] || w.interpolate[1] ? 2 : 1;
            first = std::floor(vmin) - more;
            last = std::ceil(vmax) + more;
        }
    }
    if (!std::isfinite(first) || !std::isfinite(last)) return;
    d->cullFirst = int32_t(std::clamp(first, 0.0, double(R)));
    d->cullLast = int32_t(std::clamp(last, -1.0, double(R - 1)));
    if (d->maskRowBytes > 0 && M > 0) {
        // Mask row m spans data rows m R / M to (m + 1) R / M.
        const double scale = double(M) / double(R);
        d->maskCullFirst = int32_t(std::clamp(std::floor(double(d->cullFirst) * scale) - 1, 0.0, double(M)));
        d->maskCullLast = int32_t(std::clamp(std::ceil(double(d->cullLast + 1) * scale), -1.0, double(M - 1)));
    }
}

// Row dataRow (maskRow) of the image being played: from the store, or made
// by the producer the list kept.
int sourceRow(VmContext* ctx, PlaybackState* d, int32_t y, uint8_t* data, uint8_t* mask) {
    if (!d->cursor) {
        d->cursor = d->source->open(ctx, d->source->work);
        if (!d->cursor) return E_VMerror;
    }
    return d->source->row(ctx, d->cursor, y, data, mask);
}

int readDataRow(VmContext* ctx, PlaybackState* d, DlStore* st, uint8_t* out) {
    if (d->source) return sourceRow(ctx, d, d->dataRow, out, nullptr);
    const auto turn = sharedReads();
    return dlStoreImageReadRow(ctx, st, &d->place, d->dataRow, out);
}

int readMaskRow(VmContext* ctx, PlaybackState* d, DlStore* st, uint8_t* out) {
    if (d->source) return sourceRow(ctx, d, d->maskRow, nullptr, out);
    const auto turn = sharedReads();
    return dlStoreImageReadMaskRow(ctx, st, &d->place, d->maskRow, out);
}

// Whether the rows the kept producer makes would reach the page device's
// one target as plain cells: "@colourc" passes them as their high bytes,
// "@mask" (a mask row a data row) hands on the runs its mask lets through,
// "MaskTrackDV" lets them by, and "@page" puts 8-bit RGB into cells as they
// are. The rows then skip the chain: the cells are made here and placed by
// the page device as it places them itself.
void decideCells(VmContext* ctx, PlaybackState* d) {
    d->cellsRoad = 2;
    const ImageRecord& w = d->work;
    if (!d->source || !g_cellsRoad.load(std::memory_order_relaxed) || w.bitsPerComponent != 16 ||
        w.components != 3 || w.decode || w.lookup || w.colourKey || d->place.components != 3 ||
        d->place.sampleBytes != 2 || d->place.mode != 0 || d->place.width != w.width[0] ||
        int64_t(d->rowBytes) != int64_t(d->place.width) * 6)
        return;
    const bool masked = w.kind == 2;
    if (w.kind != 1 && !masked) return;
    if (masked && (d->place.maskRows != d->place.rows || d->place.maskWidth != d->place.width || w.width[1] != w.width[0] ||
                   w.rows[1] != w.rows[0]))
        return;
    DeviceNode *colourc = nullptr, *mask = nullptr, *page = nullptr;
    int guard = 0;
    for (DeviceNode* n = d->node; n; n = n->next) {
        const char* name = n->desc ? n->desc->name : nullptr;
        if (!name || ++guard > 16 || page) return;
        if (std::strcmp(name, "@colourc") == 0 && !colourc && !mask)
            colourc = n;
        else if (std::strcmp(name, "@mask") == 0 && colourc && !mask)
            mask = n;
        else if (std::strcmp(name, "@page") == 0 && colourc)
            page = n;
        else if (std::strcmp(name, "MaskTrackDV") != 0)
            return;
    }
    const ColourRecord* space = nullptr;
    if (!page || (mask != nullptr) != masked || !devRowsAreHighBytes || !devPageTakesCells || !devPagePlaceCells ||
        !devRowsAreHighBytes(ctx, colourc, &space))
        return;
    if (mask && !maskPassesRuns(mask)) return;
    if (!devPageTakesCells(ctx, page, d->cellsOrder)) return;
    d->cells = static_cast<uint32_t*>(memAlloc(ctx, sizeof(uint32_t) * size_t(d->place.width) + 16));
    if (!d->cells) return;
    d->cellsMask = mask;
    d->cellsPage = page;
    d->cellsRoad = 1;
}

struct CellsRun {
    VmContext* ctx;
    PlaybackState* d;
    const uint16_t* samples;
};

// The high bytes of count pixels of 16-bit RGB as cells, four pixels a step:
// byte order[c] of a cell takes component c, order[3] 255. Answers the
// pixels done (the last few are left: each step reads past its twelve words).
__attribute__((target("ssse3"))) int32_t highByteCellsSsse3(const uint16_t* in, uint32_t* out, int32_t count,
                                                            const int8_t* order) {
    alignas(16) int8_t low[16], high[16];
    alignas(16) uint8_t alpha[16] = {};
    for (int k = 0; k < 16; ++k) low[k] = high[k] = int8_t(0x80);
    for (int p = 0; p < 2; ++p) {
        for (int c = 0; c < 3; ++c) {
            low[4 * p + order[c]] = int8_t(6 * p + 2 * c + 1);
            high[8 + 4 * p + order[c]] = int8_t(6 * p + 2 * c + 1);
        }
    }
    for (int p = 0; p < 4; ++p) alpha[4 * p + order[3]] = 255;
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
    const __m128i opaque = _mm_load_si128(reinterpret_cast<const __m128i*>(alpha));
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    int32_t i = 0;
    for (; i + 6 <= count; i += 4) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 6 * size_t(i)));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 6 * size_t(i) + 12));
        const __m128i cells = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(first, a), _mm_shuffle_epi8(second, b)), opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), cells);
    }
    return i;
}

// One run of a row: its samples' high bytes into cells, placed by the page device.
int placeCellsRun(void* user, int32_t col, int32_t count, const float* matrix) {
    auto* r = static_cast<CellsRun*>(user);
    PlaybackState* d = r->d;
    if (col < 0 || count <= 0 || int64_t(col) + count > d->place.width) return 0;
    const uint32_t s0 = 8u * uint32_t(d->cellsOrder[0]), s1 = 8u * uint32_t(d->cellsOrder[1]),
                   s2 = 8u * uint32_t(d->cellsOrder[2]), alpha = 255u << (8u * uint32_t(d->cellsOrder[3]));
    const uint16_t* in = r->samples + size_t(col) * 3;
    uint32_t* out = d->cells + col;
    static const bool shuffles = __builtin_cpu_supports("ssse3");
    int32_t i = shuffles && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? highByteCellsSsse3(in, out, count, d->cellsOrder)
                                                                      : 0;
    for (in += size_t(i) * 3; i < count; ++i, in += 3)
        out[i] = uint32_t(in[0] >> 8) << s0 | uint32_t(in[1] >> 8) << s1 | uint32_t(in[2] >> 8) << s2 | alpha;
    return devPagePlaceCells(r->ctx, d->cellsPage, d->work.firstRow, matrix, out, count);
}

// The row just read, by the cells road: what the chain would paint of it.
int playCellsRow(VmContext* ctx, PlaybackState* d) {
    const ImageRecord& w = d->work;
    CellsRun run{ctx, d, reinterpret_cast<const uint16_t*>(w.data)};
    g_cellsRows.fetch_add(1, std::memory_order_relaxed);
    if (!d->cellsMask) return placeCellsRun(&run, 0, w.width[0], w.matrix);
    // A mask row that cannot reach the clip lets nothing through.
    if (w.maskOutside) return 0;
    return maskEachRun(d->cellsMask, w.maskData, w.maskRowBytes, placeCellsRun, &run);
}

// Feeds the rows of the image being played: R data rows and M mask rows
// interleaved evenly; 2 when a call answered it (the next call goes on with
// the next rows), 0 after the image's end.
int dlPlayImageStep(VmContext* ctx, PlaybackState* d) {
    DlStore* st = &d->object->store;
    const int32_t R = d->place.rows, M = d->place.maskRows;
    const bool hasData = d->rowBytes > 0 && R > 0, hasMask = d->maskRowBytes > 0 && M > 0;
    if (!d->cullDecided) decideRowCulling(ctx, d);
    int interrupted = 0;
    for (;;) {
        const bool dataLeft = hasData && d->dataRow < R, maskLeft = hasMask && d->maskRow < M;
        if (!dataLeft && !maskLeft) break;
        // Past the culled range every row left is zeros that cannot reach the
        // clip: the image ends here (a band would otherwise pass on every row
        // of a tall image below it).
        if (d->cullFirst >= 0 && (!dataLeft || d->dataRow > d->cullLast) &&
            (!maskLeft || d->maskRow > d->maskCullLast))
            break;
        if ((++d->polls & 15) == 0) {
            osHostRenderPoll(ctx);
            // An interrupt ends the image: the devices below see its end.
            if (ctx->interrupt) {
                interrupted = vmPollInterrupt(ctx);
                break;
            }
        }
        if (d->work.paintsNothing) break;
        bool feedData = dataLeft, feedMask = maskLeft;
        if (dataLeft && maskLeft && R != M) {
            if (R > M) {
                const int32_t sum = M + d->acc;
                feedMask = sum >= R;
                feedData = sum <= R;
                d->acc = sum < R ? sum : sum == R ? 0 : d->acc - R;
            } else {
                const int32_t sum = R + d->acc;
                feedData = sum >= M;
                feedMask = sum <= M;
                d->acc = sum < M ? sum : sum == M ? 0 : d->acc - M;
            }
        }
        uint8_t* maskBuf = d->rows;
        uint8_t* dataBuf = d->rows + ((int64_t(d->maskRowBytes) + 3) & ~int64_t(3));
        d->work.hasData = feedData;
        d->work.hasMask = feedMask;
        d->work.data = feedData ? dataBuf : nullptr;
        d->work.maskData = feedMask ? maskBuf : nullptr;
        d->work.rowOutside = 0;
        d->work.maskOutside = 0;
        if (feedData) {
            if (d->cullFirst >= 0 && (d->dataRow < d->cullFirst || d->dataRow > d->cullLast)) {
                // A row that cannot reach the clip: not read.
                if (!d->rowZeroed) std::memset(dataBuf, 0, size_t(d->rowBytes));
                d->rowZeroed = 1;
                d->work.rowOutside = 1;
            } else {
                if (int e = readDataRow(ctx, d, st, dataBuf)) return e;
                d->rowZeroed = 0;
            }
            d->work.firstRow = d->dataRow++;
            d->work.rowCount = 1;
        }
        if (feedMask) {
            if (d->cullFirst >= 0 && d->maskRowBytes > 0 &&
                (d->maskRow < d->maskCullFirst || d->maskRow > d->maskCullLast)) {
                // Zero: the mask lets nothing through where no mark can show.
                if (!d->maskZeroed) std::memset(maskBuf, 0, size_t(d->maskRowBytes));
                d->maskZeroed = 1;
                d->work.maskOutside = 1;
            } else {
                if (int e = readMaskRow(ctx, d, st, maskBuf)) return e;
                d->maskZeroed = 0;
            }
            d->work.maskRow = d->maskRow++;
        }
        if (!d->cellsRoad) decideCells(ctx, d);
        const bool straight = d->cellsRoad == 1 && feedData && feedMask == (d->cellsMask != nullptr);
        const int r = straight ? playCellsRow(ctx, d) : ok(devForwardImageData(ctx, &d->work, d->node));
        if (r) return r;
    }
    const int r = ok(devForwardImageEnd(ctx, d->node));
    endImage(ctx, d);
    return interrupted ? interrupted : r;
}

int dlPlayImageBegin(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    const auto& im = rec.image;
    endImage(ctx, d);
    // An arena image's place is where the store keeps it now.
    d->place = im.arenaPlace ? *im.arenaPlace : im.place;
    const int32_t ordinal = d->total - d->reader.left - 1;
    const ImageRowSource* source = d->object->rowSourceCount ? rowSourceOf(d->object, ordinal) : nullptr;
    ImageRecord& w = d->work;
    std::memset(&w, 0, sizeof w);
    w.kind = im.kind;
    w.orientation = im.orientation;
    w.interpolate[0] = im.interpolate[0];
    w.interpolate[1] = im.interpolate[1];
    d->imageUnculled = im.unculled ? 1 : 0;
    w.bitsPerComponent = im.bitsPerComponent;
    w.components = im.components;
    w.width[0] = im.width[0];
    w.width[1] = im.width[1];
    w.rows[0] = im.rows[0];
    w.rows[1] = im.rows[1];
    w.maskNotice = im.maskNotice;
    w.intent = im.intent;
    std::memcpy(w.matrix, im.matrix, sizeof w.matrix);
    if (d->place.mode != 0) {
        // Stored transposed (or in tiles): each stored row is a source column.
        std::swap(w.matrix[0], w.matrix[2]);
        std::swap(w.matrix[1], w.matrix[3]);
        w.width[0] = d->place.width;
        w.rows[0] = d->place.rows;
        w.orientation = w.matrix[1] == 0 && w.matrix[2] == 0 ? 1 : w.matrix[0] == 0 && w.matrix[3] == 0 ? 2 : 0;
    }
    w.matrix[4] += float(d->dx);
    w.matrix[5] += float(d->dy);
    {
        // An image that cannot paint inside the clip is culled before its
        // colour, rows and outline are made: its corners' bounds, taken a
        // little wider than the outline's, decide it.
        const double W = double(w.width[0] ? w.width[0] : w.width[1]), H = double(w.rows[0] ? w.rows[0] : w.rows[1]);
        const float* m = w.matrix;
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        for (int k = 0; k < 4; ++k) {
            const double u = (k & 1) ? W : 0, v = (k & 2) ? H : 0;
            const double x = double(m[0]) * u + double(m[2]) * v + double(m[4]);
            const double y = double(m[1]) * u + double(m[3]) * v + double(m[5]);
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
        auto wide = [](double v, double sign) { return float(v + sign * (1 + std::fabs(v) * 1e-5)); };
        if (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1) &&
            std::fabs(x0) < 1e9 && std::fabs(x1) < 1e9 && std::fabs(y0) < 1e9 && std::fabs(y1) < 1e9 &&
            markOutside(ctx, d, wide(x0, -1) - float(d->dx), wide(x1, 1) - float(d->dx), wide(y0, -1) - float(d->dy),
                        wide(y1, 1) - float(d->dy))) {
            endImage(ctx, d);
            return 0;
        }
    }
    if (im.decodeCount) {
        std::memcpy(d->decode, im.decode, sizeof(float) * size_t(im.decodeCount));
        w.decode = d->decode;
    }
    if (im.hasKey) {
        const size_t bytes = 4 * size_t(im.components);
        std::memcpy(d->key, im.key, bytes);
        w.colourKey = d->key;
        if (im.hasKeyRange) {
            std::memcpy(d->keyRange, im.keyRange, bytes);
            w.colourKeyRange = d->keyRange;
        }
    }
    if (rec.hasColour) {
        if (int e = colourCopy(ctx, &d->colour, 0, &rec.colour)) return e;
        d->hasColour = 1;
        w.colour = &d->colour;
    }
    const uint64_t sample = uint64_t(d->place.components) * uint64_t(d->place.sampleBytes);
    const uint64_t rowBytes = uint64_t(d->place.width) * sample, maskBytes = (uint64_t(d->place.maskWidth) + 7) >> 3;
    if (rowBytes > uint64_t(INT32_MAX) || maskBytes > uint64_t(INT32_MAX)) return E_ioerror;
    d->rowBytes = int32_t(rowBytes);
    d->maskRowBytes = int32_t(maskBytes);
    w.rowBytes = d->rowBytes;
    w.maskRowBytes = d->maskRowBytes;
    d->rows = static_cast<uint8_t*>(memAlloc(ctx, size_t(((maskBytes + 3) & ~uint64_t(3)) + rowBytes + 4)));
    if (!d->rows) return E_VMerror;
    if (d->flags & DLIST_EMPTYCLIP) {
        endImage(ctx, d);
        return 0;
    }
    const VmValue outline = pathNewTransformedRect(ctx, w.matrix, 0, 0, float(w.width[0] ? w.width[0] : w.width[1]),
                                                   float(w.rows[0] ? w.rows[0] : w.rows[1]));
    if (vmIsCode(outline)) {
        endImage(ctx, d);
        return int(outline);
    }
    d->outline = pathOf(outline);
    w.outline = d->outline;
    {
        PathObj* o = d->outline;
        if (!(o->boundsState & PB_VALID)) pathComputeBBox(ctx, o);
        if (markOutside(ctx, d, o->bounds[0] - float(d->dx), o->bounds[1] - float(d->dx), o->bounds[2] - float(d->dy),
                        o->bounds[3] - float(d->dy))) {
            endImage(ctx, d);
            return 0;
        }
    }
    d->dataRow = d->maskRow = 0;
    d->cullDecided = 0;
    d->acc = d->rowBytes && d->maskRowBytes && d->place.rows && d->place.maskRows
                 ? std::abs(d->place.rows - d->place.maskRows)
                 : 0;
    d->resumeImage = 1;
    d->source = source;
    // Rows come one a delivery with their index: devices below may keep
    // what they made of them for the next playback of the same image, when
    // no device on the way makes rows of its own of them (not when every
    // row is read and played, to compare).
    if (d->rowCulling && rowsPaintAlone(d->node)) {
        w.replayKey = dlStoreImageKey(&d->object->store, &d->place);
        // Made rows take no stream bytes: the next image starts where this
        // one's place points, and the record's ordinal keeps their keys apart.
        if (source) w.replayKey = (w.replayKey ^ (uint64_t(uint32_t(ordinal)) + 1) * 0x9E3779B97F4A7C15ull) | 1;
    }
    const int r = devForwardImageBegin(ctx, &w, d->node);
    if (r == VM_NOTHANDLED || (r == 0 && w.paintsNothing)) {
        endImage(ctx, d);
        return 0;
    }
    if (r == VM_PUSHED) return r;
    if (r) {
        endImage(ctx, d);
        return r;
    }
    return dlPlayImageStep(ctx, d);
}

// A parameter-block record becomes the graphics state's block.
int playParamBlock(VmContext* ctx, const DlRec& rec) {
    if (const int e = dlReadParamBlock(ctx, rec)) return e;
    gsUpdateTransferFlag(ctx, gsCurrent(ctx));
    return 0;
}

// A blend record is painted as the call it was, moved by the offset, unless
// it cannot paint inside the clip. Its colour and matrix stay
// in the frame until the next image or blend: a device below may re-issue the
// call from frames of its own (the samples stay in the reader's buffer until
// the next record is read).
int playBlend(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    endImage(ctx, d);
    if (d->flags & DLIST_EMPTYCLIP) return 0;
    const auto& bl = rec.blend;
    float* m = d->blendMatrix;
    std::memcpy(m, bl.matrix, sizeof d->blendMatrix);
    m[4] += float(d->dx);
    m[5] += float(d->dy);
    float x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    if (gsMatrixTransformBBox(m, &x0, &y0, &x1, &y1) && std::isfinite(x0) && std::isfinite(x1) &&
        std::isfinite(y0) && std::isfinite(y1) &&
        markOutside(ctx, d, x0 - 1 - float(d->dx), x1 + 1 - float(d->dx), y0 - 1 - float(d->dy),
                    y1 + 1 - float(d->dy)))
        return 0;
    if (int e = colourCopy(ctx, &d->colour, 0, &rec.colour)) return e;
    d->hasColour = 1;
    // Painted here, as the images of its ramp that the devices below take
    // as they take images: handed down as a blend, the transparency device
    // outside its direct mode passes it by its engine, and a blend in a
    // group lost the group's compositing.
    if (bl.form == DLB_LINEAR) {
        if (!devDefaultLinearBlend) return E_unimplemented;
        return ok(devDefaultLinearBlend(ctx, bl.data, bl.count, bl.kind, &d->colour, bl.pad, m, bl.bits, d->node));
    }
    // A radial blend's raster window is the one it had on the page: the box
    // of the clip it was recorded under, moved by the offset, not the band's.
    const float* kept = blendBoxOf(d->object, d->total - d->reader.left - 1, bl.matrix);
    if (kept && bl.skip >= 0 && bl.skip <= INT32_MAX) {
        const float box[4] = {kept[0] + float(d->dx), kept[1] + float(d->dy), kept[2] + float(d->dx),
                              kept[3] + float(d->dy)};
        return ok(colourPaintRadialBlendIn(ctx, bl.data, bl.count, bl.kind, &d->colour, bl.pad, m, bl.bits, 1.0f,
                                           int(bl.skip), bl.shape, box, d->node));
    }
    if (!devDefaultRadialBlend) return E_unimplemented;
    return ok(devDefaultRadialBlend(ctx, bl.data, bl.count, bl.kind, &d->colour, bl.pad, m, bl.shape, bl.bits, bl.skip,
                                    d->node));
}

// A form record offers the form to the first device below with a form
// procedure; its marks were recorded after the record and are played anyway,
// so the form is never replayed from here.
int playForm(VmContext* ctx, PlaybackState* d, const DlRec& rec) {
    if (d->flags & DLIST_EMPTYCLIP) return 0;
    if (!vmIsHeap(rec.form)) return E_ioerror;
    auto* list = reinterpret_cast<DlList*>(vmObj(rec.form));
    if (list->h.type != VT_DLIST) return E_ioerror;
    if (!d->reader.stream.fromStream) {
        // Played from the arena, no paint colour goes with the form's marks.
        DlPaintColourBlock none;
        std::memset(&none, 0, sizeof none);
        if (const int e = ok(devForwardControl(ctx, 0x10A0F, &none, sizeof none, d->node))) return e;
    }
    for (DeviceNode* n = d->node; n; n = n->next) {
        if (!n->desc || !n->desc->form) continue;
        GsStrokeParams params = *rec.formParams;
        const int r = n->desc->form(ctx, list, &list->base, &params, n);
        return r == VM_NOTHANDLED ? 0 : r;
    }
    return 0;
}

// n clip restores, or with n = 0 every clip save of the level undone.
int dlPlayClipRestore(VmContext* ctx, PlaybackState* d, uint32_t n) {
    int changed = 0;
    if (n == 0) changed = clipRestoreGsaveClip(ctx);
    for (uint32_t i = 0; i < n; ++i) changed |= clipRestore(ctx);
    const int r = changed ? ok(devForwardClip(ctx, 1, d->node)) : 0;
    updateClipFlags(ctx, d);
    return r;
}

int playRecord(VmContext* ctx, PlaybackState* d, DlRec& rec) {
    GsState* gs = gsCurrent(ctx);
    switch (rec.kind) {
    case DLR_NOP:
    case DLR_NOP26: return 0;
    case DLR_COLOUR:
    case DLR_PAINTCOLOUR: return playColour(ctx, d, rec);
    case DLR_OVERPRINT: {
        const uint32_t bits = ((rec.header >> 8) & 1) | ((rec.header >> 8) & 0x100);
        if ((gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE)) == bits) return 0;
        gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) | bits;
        return ok(devForwardSetOverprint(ctx, 1, d->node));
    }
    case DLR_TRANSFER: return playTransfer(ctx, d, rec);
    case DLR_HALFTONE: {
        VmValue halftone;
        if (const int e = dlReadHalftone(ctx, &d->object->store, rec, &halftone)) return e;
        objAddRef(rec.halftone.dict);
        objRelease(ctx, gs->halftone);
        objRelease(ctx, gs->htDict);
        gs->halftone = halftone;
        gs->htDict = rec.halftone.dict;
        return ok(devForwardSetHalftone(ctx, 1, d->node));
    }
    case DLR_PATH: {
        d->pendingPath.kept = 0;
        float bounds[4];
        const int c = cullPathRecord(ctx, d, rec, bounds);
        if (c == 1) return 0;
        if (c && c != 2) return c;
        // Records in the arena are read where they lie; from the stream the reader reads on.
        if (!d->reader.stream.fromStream)
            if (int e = recordBody(ctx, d, &rec)) return e;
        // The holder is read again only once the last record's path is let go.
        pathRelease(ctx, d->path);
        d->path = nullptr;
        PathObj* p = nullptr;
        int e = dlMemReadPath(ctx, &d->holders, rec, c == 2 ? bounds : nullptr, &p);
        if (e == VM_NOTHANDLED) {
            readStateBegin(d);
            if ((e = onRecordStream(ctx, d, [&] { return dlReadPath(ctx, &d->current, rec, &d->reader); }))) return e;
            p = d->current.path;
        } else if (e) {
            return e;
        }
        pathRetain(p);
        d->path = p;
        d->rule = rec.rule;
        return dlPlayPathPaint(ctx, d, rec.op, rec.rule, rec.extra);
    }
    case DLR_REPEATPATH:
        if (int e = makePending(ctx, d, DLR_PATH)) return e;
        return dlPlayPathPaint(ctx, d, rec.op, rec.rule, rec.extra);
    case DLR_SHAPE: {
        d->pendingShape.kept = 0;
        if (const int c = cullShapeRecord(ctx, d, rec)) return c == 1 ? 0 : c;
        if (!d->reader.stream.fromStream)
            if (int e = recordBody(ctx, d, &rec)) return e;
        if (d->shape) shapeReleaseRef(ctx, d->shape);
        d->shape = nullptr;
        ShapeObj* s = nullptr;
        int e = rec.rectangle ? dlMemReadShapeRect(ctx, &d->holders, rec.box[0], rec.box[1], rec.box[2], rec.box[3], &s)
                              : dlMemReadShape(ctx, &d->holders, rec, &s);
        if (e == VM_NOTHANDLED) {
            readStateBegin(d);
            if ((e = onRecordStream(ctx, d, [&] { return dlReadShape(ctx, &d->current, rec, &d->reader); }))) return e;
            s = d->current.shape;
        } else if (e) {
            return e;
        }
        objAddRef(vmVal(s));
        d->shape = s;
        return dlPlayShapePaint(ctx, d, rec.op, rec.extra);
    }
    case DLR_REPEATSHAPE:
        if (int e = makePending(ctx, d, DLR_SHAPE)) return e;
        return dlPlayShapePaint(ctx, d, rec.op, rec.extra);
    case DLR_FILLSCALARS:
        if (rec.hasFlatness) gs->sp.flatness = rec.f[0];
        if (rec.hasSmoothness) gs->sp.smoothness = rec.f[1];
        return 0;
    case DLR_STROKEPARAMS: return playStrokeParams(ctx, d, rec);
    case DLR_DOT: return dlPlayDot(ctx, d, rec.f[0], rec.f[1]);
    case DLR_LINE: return dlPlayLine(ctx, d, rec.f[0], rec.f[1], rec.f[2], rec.f[3]);
    default: break;
    }
    switch (rec.kind) {
    case DLR_CLIPRESTORE: return dlPlayClipRestore(ctx, d, rec.operand);
    case DLR_GLYPHS: {
        if (d->flags & DLIST_EMPTYCLIP) return 0;
        {
            float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
            for (uint32_t i = 0; i < rec.operand; ++i) {
                const auto* g = reinterpret_cast<const CachedGlyph*>(uintptr_t(rec.glyphs[i].glyph));
                const float gx = float(rec.glyphs[i].x), gy = float(rec.glyphs[i].y);
                // Wide of the glyph whichever way its offsets point.
                const float w = g ? float(g->width) : 0, h = g ? float(g->height) : 0;
                const float ox = g ? std::fabs(float(g->offsetX)) : 0, oy = g ? std::fabs(float(g->offsetY)) : 0;
                x0 = std::min(x0, gx - ox - w);
                x1 = std::max(x1, gx + ox + w);
                y0 = std::min(y0, gy - oy - h);
                y1 = std::max(y1, gy + oy + h);
            }
            // In a band a run is culled by the band's rows: from memory only
            // when the devices below cull by band themselves (DEV_CLIP_TEST),
            // from the record stream always; outside one, by the clip's box.
            int32_t first = 0, end = 0;
            if (rec.operand && gsDeviceBand(ctx, &first, &end)) {
                const bool cull = d->reader.stream.fromStream || (d->node && (d->node->flags & DEV_CLIP_TEST));
                const float top = float(first) - float(d->dy), bottom = float(end) - float(d->dy);
                if (cull && !(y0 < bottom && top < y1)) return 0;
            } else if (rec.operand && markOutside(ctx, d, x0, x1, y0, y1)) {
                return 0;
            }
        }
        if (!d->offset) return ok(devForwardGlyphMasks(ctx, rec.glyphs, int(rec.operand), d->node));
        auto* moved = static_cast<DlRecGlyph*>(memAlloc(ctx, sizeof(DlRecGlyph) * std::max<size_t>(1, rec.operand)));
        if (!moved) return E_VMerror;
        for (uint32_t i = 0; i < rec.operand; ++i) {
            moved[i] = rec.glyphs[i];
            moved[i].x += d->dx;
            moved[i].y += d->dy;
        }
        const int r = ok(devForwardGlyphMasks(ctx, moved, int(rec.operand), d->node));
        memFree(ctx, moved);
        return r;
    }
    case DLR_IMAGE: return dlPlayImageBegin(ctx, d, rec);
    case DLR_PARAMBLOCK: return playParamBlock(ctx, rec);
    case DLR_FORM: return playForm(ctx, d, rec);
    case DLR_SAVERESTORE1:
        if (rec.blend.form) return playBlend(ctx, d, rec);
        return ok(devForwardSaveRestore(ctx, int(rec.operand), d->node));
    case DLR_SAVERESTORE: return ok(devForwardSaveRestore(ctx, int(rec.operand), d->node));
    case DLR_CONTROL: {
        if (rec.size) return ok(devForwardControl(ctx, int(rec.code), const_cast<uint8_t*>(rec.data), rec.size, d->node));
        void* word = nullptr;
        std::memcpy(&word, &rec.word, sizeof word);
        return ok(devForwardControl(ctx, int(rec.code), word, 0, d->node));
    }
    default: return E_ioerror;
    }
}

// Where the reader's next record starts, from the record stream's start.
uint64_t readerOffset(const PlaybackState* d) {
    const DlRecordReader& r = d->reader.stream;
    if (!r.fromStream) return r.arenaOffset;
    if (r.windowed) return r.position;
    return (uint64_t(d->at.fileIndex) << dlStoreFileShift()) + uint64_t(d->at.offset);
}

// The reader goes on at the record of that offset and ordinal.
void seekReader(PlaybackState* d, uint64_t offset, int32_t ordinal) {
    DlRecordReader& r = d->reader.stream;
    if (!r.fromStream)
        r.arenaOffset = offset;
    else if (r.windowed)
        r.position = offset;
    else
        d->at = dlStreamAdvance(DlStreamPos{0, 0}, offset);
    d->reader.left = d->total - ordinal;
    d->reader.unread.kind = 0;
}

// The next record: 0, 1 after the last, or an error.
int nextRecord(VmContext* ctx, PlaybackState* d, DlRec* rec) {
    // Another playback of the list may have read its stream meanwhile.
    DlSpillStream* stream = &d->object->store.records;
    if (d->reader.stream.fromStream && !d->reader.stream.windowed && stream->open) {
        const auto turn = sharedReads();
        int e = dlStreamSeek(ctx, stream, d->at);
        if (!e) e = dlRecNext(ctx, &d->reader, rec);
        d->at = dlStreamTell(stream);
        return e;
    }
    return dlRecNext(ctx, &d->reader, rec);
}

// The rest of a path or shape record the reader left, read as nextRecord reads.
int recordBody(VmContext* ctx, PlaybackState* d, DlRec* rec) {
    if (!rec->bodyLeft) return 0;
    return onRecordStream(ctx, d, [&] { return dlRecReadBody(ctx, &d->reader, rec); });
}

// The run of the index that starts at the reader, when the current clip lies
// wholly beside the rows its marks reach (the margin markOutside gives
// them): null otherwise.
const DlistSpan* spanMissed(VmContext* ctx, PlaybackState* d) {
    const DlistObject* o = d->object;
    const uint64_t at = readerOffset(d);
    while (d->span < o->spanCount && o->spans[d->span].start < at) ++d->span;
    if (d->span >= o->spanCount) return nullptr;
    const DlistSpan* s = &o->spans[d->span];
    if (s->start != at || s->last > d->total || s->first != d->total - d->reader.left) return nullptr;
    PathObj* c = gsCurrent(ctx)->clip;
    if (!c) return nullptr;
    if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
    const float m = 2.0f, dy = float(d->dy);
    if (!(s->y1 + dy + m < c->bounds[2] || s->y0 + dy - m > c->bounds[3])) return nullptr;
    if (s->notices) {
        if (!d->notices) d->notices = dlistNoticesPassBy(d->node) ? 1 : 2;
        if (d->notices != 1) return nullptr;
    }
    return s;
}

// Jumps over a run: its last path and shape records are read and kept for
// repeats after it, and its last colour set, as playing the run would have
// left them.
int skipSpan(VmContext* ctx, PlaybackState* d, const DlistSpan* s) {
    const int64_t at[3] = {s->lastPath, s->lastShape, s->lastColour};
    const int32_t ordinal[3] = {s->lastPathOrdinal, s->lastShapeOrdinal, s->lastColourOrdinal};
    const uint8_t kinds[3] = {DLR_PATH, DLR_SHAPE, DLR_COLOUR};
    const uint64_t end = s->end;
    const int32_t last = s->last;
    for (int i = 0; i < 3; ++i) {
        if (at[i] < 0) continue;
        seekReader(d, uint64_t(at[i]), ordinal[i]);
        DlRec rec;
        const int e = nextRecord(ctx, d, &rec);
        if (e) return e == 1 ? E_ioerror : e;
        if (rec.kind != kinds[i]) return E_ioerror;
        if (const int b = recordBody(ctx, d, &rec)) return b;
        if (i < 2) {
            if (const int k = i == 0 ? keepPathPending(ctx, d, rec) : keepShapePending(ctx, d, rec)) return k;
            continue;
        }
        // The playback goes on past the run whatever the colour's call answers.
        seekReader(d, end, last);
        ++d->span;
        return playColour(ctx, d, rec);
    }
    seekReader(d, end, last);
    ++d->span;
    return 0;
}

// Plays records until one answers anything but 0; the reader stays past it.
// The reader reads records where they lie in the arena, or through the
// record stream: a store holds a list wholly in one or the other.
int playRecordLoop(VmContext* ctx, PlaybackState* d) {
    // The host is polled every 15 records after the first 16, and at the
    // record after a blend, whose painting takes as long as many records.
    int poll = 16;
    // An image left when a call answered 2 goes on first.
    if (d->resumeImage)
        if (const int r = dlPlayImageStep(ctx, d)) return r;
    for (;;) {
        if (--poll < 1) {
            poll += 15;
            osHostRenderPoll(ctx);
            // An interrupt ends the playback: taken here as its error when the loop would take it now.
            if (ctx->interrupt) {
                const int code = vmPollInterrupt(ctx);
                return code ? code : d->error;
            }
        }
        if (d->span >= 0 && d->reader.left > 0)
            if (const DlistSpan* s = spanMissed(ctx, d)) {
                if (int e = skipSpan(ctx, d, s)) return e;
                continue;
            }
        DlRec rec;
        const int e = nextRecord(ctx, d, &rec);
        if (e == 1) return 0;
        if (e) return e;
        const int r = playRecord(ctx, d, rec);
        if (rec.kind == DLR_SAVERESTORE1 && rec.blend.form) poll -= 16;
        // A body no road took is passed over before the index is consulted.
        if (const int b = r ? 0 : recordBody(ctx, d, &rec)) return b;
        if (r) return r;
    }
}

// The records of a list in the arena, played in place.
int dlPlayFromMemory(VmContext* ctx, PlaybackState* d) { return playRecordLoop(ctx, d); }
// The records of a spilled list, read back from its record stream.
int dlPlayFromStream(VmContext* ctx, PlaybackState* d) { return playRecordLoop(ctx, d); }

// Stages: 1 start, 2 playing (again after each pushed step), 3 the band's
// cell notices end, 5 the graphics states of the playback unwound, 6 the
// notices' end goes below, 7 done, 0 after.
VmValue dlPlaybackStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PlaybackState>(f);
    for (;;) {
        switch (d->stage) {
        case 1: d->stage = 2; [[fallthrough]];
        case 2: {
            const int r = d->reader.stream.fromStream ? dlPlayFromStream(ctx, d) : dlPlayFromMemory(ctx, d);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            d->error = r;
            d->stage = 3;
            continue;
        }
        case 3: {
            d->stage = 5;
            const int r = ok(devForwardControl(ctx, 0x10006, nullptr, 0, d->node));
            if (r && r != VM_PUSHED) return VmValue(r);
            if (r) return VmValue(VM_PUSHED);
            continue;
        }
        case 5: {
            d->stage = 6;
            const int r = ok(gsUnwindTo(ctx, d->node, GSK_REPLAY1));
            if (r && r != VM_PUSHED) return VmValue(r);
            if (r) return VmValue(VM_PUSHED);
            continue;
        }
        case 6: {
            d->stage = 7;
            const int r = ok(devForwardControl(ctx, 0x10007, nullptr, 0, d->node));
            if (r && r != VM_PUSHED) return VmValue(r);
            if (r) return VmValue(VM_PUSHED);
            continue;
        }
        case 7: d->stage = 0; return VmValue(d->error);
        default: return VmValue(E_VMerror);
        }
    }
}

// The playback's set-up: the recorded clip within the clip in force, the
// level's clip from it (bandStartClip), the reader at the first record.
int dlPlaybackBegin(VmContext* ctx, PlaybackState* d) {
    DlistObject* o = d->object;
    DeviceNode* node = d->node;
    const int32_t dx = d->dx, dy = d->dy;
    if (o->list.recClip) {
        PathObj* clip = dlRecPathForReplay(ctx, o->list.recClip, dx, dy, 0);
        if (!clip) return E_VMerror;
        int r = clipIntersectPath(ctx, clip, 0);
        if (r == 0) r = devForwardClipPath(ctx, clip, 0, node);
        pathRelease(ctx, clip);
        if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return r;
    }
    // The playback's level starts at this clip: undoing the level, or a clip
    // restore without a save, comes back to it and never widens past it.
    GsState* level = gsCurrent(ctx);
    d->bandStartClip = level->clip;
    pathRetain(d->bandStartClip);
    pathRetain(level->clip);
    pathRelease(ctx, level->gsaveClip);
    level->gsaveClip = level->clip;
    {
        const auto turn = sharedReads();
        // Before the first replay the image stream gets a tail of 32 bytes.
        DlStore* st = &o->store;
        if (st->images.open && !(st->flags & DLF_REPLAYED)) {
            static const uint8_t tail[32] = {};
            const DlStreamPos at = dlStreamTell(&st->images);
            int e = dlStreamSeek(ctx, &st->images, DlStreamPos{st->images.fileCount - 1, st->images.endOffset});
            if (!e) e = dlStreamWrite(ctx, st, &st->images, tail, sizeof tail);
            if (!e) e = dlStreamSeek(ctx, &st->images, at);
            if (e) return e;
            st->flags |= DLF_REPLAYED;
        }
        if (int e = dlRecReaderOpen(ctx, &o->store, &d->reader, vmThreadMode() != 0)) return e;
        d->reader.leaveBodies = true;
    }
    d->opened = 1;
    d->total = d->reader.left;
    // The index is of this list's records as counted now; a reader of a
    // spilled list without a stream of its own position plays them all.
    const bool seekable = !d->reader.stream.fromStream || d->reader.stream.windowed || o->store.records.open;
    d->span = g_indexUsed.load(std::memory_order_relaxed) && seekable && o->spanCount ? 0 : -1;
    d->notices = 0;
    d->rowCulling = g_indexUsed.load(std::memory_order_relaxed) ? 1 : 0;
    updateClipFlags(ctx, d);
    return 0;
}

}  // namespace

const DeviceDescriptor kDevDList = makeDescriptor();

void dlistRegister() { devAddBuiltin(&kDevDList); }

namespace {
int openPage(VmContext* ctx, DeviceNode* node, const ArenaChoice& arena) {
    if (int e = openObject(ctx, node, true, arena)) return e;
    // A page's list opens before the page's graphics start: the clip then in
    // force is the last page's, or the previous device's at a new page size,
    // and every band would be cut to it. The page is recorded under its own
    // initial clip.
    const GsState* gs = gsCurrent(ctx);
    DlistObject* o = objectOf(node);
    if (o && gs->pd && gs->pd->defaultClip) {
        pathRetain(gs->pd->defaultClip);
        pathRelease(ctx, o->list.recClip);
        o->list.recClip = gs->pd->defaultClip;
    }
    return 0;
}
}  // namespace

int dlistOpenPage(VmContext* ctx, DeviceNode* node, uint64_t arenaBytes) {
    return openPage(ctx, node, ArenaChoice{arenaBytes, nullptr, false, nullptr, 0});
}

uint64_t dlOwnArenaBytes(int64_t budget, uint64_t sizeA, uint64_t sizeB) {
    const uint64_t reserve = sizeB < 8 ? 16384 : sizeB & ~uint64_t(7);
    const uint64_t a = sizeA & ~uint64_t(7);
    if (budget <= 0 || uint64_t(budget) <= reserve || uint64_t(budget) - reserve <= a) return 0;
    return ((uint64_t(budget) - reserve - a) / 2) & ~uint64_t(7);
}

int dlCreate(VmContext* ctx, DeviceNode* node, const DlCreateParams* p) {
    if (!node || !p) return E_VMerror;
    ArenaChoice arena{0, nullptr, false, p->name, p->bufferSize};
    if (p->options & DLCREATE_OWN_ARENA) {
        arena.bytes = dlOwnArenaBytes(ctx->pools.renderBudget, p->sizeA, p->sizeB);
        arena.shrink = true;
        // A list of its own arena has one; a budget that leaves none gives none.
        if (!arena.bytes) return E_VMerror;
    } else {
        arena.bytes = p->sizeA & ~uint64_t(7);
        arena.lent = arena.bytes ? p->memory : nullptr;
    }
    // The node's list gives way only once its successor stands.
    void* old = node->priv;
    node->priv = nullptr;
    if (int e = openPage(ctx, node, arena)) {
        node->priv = old;
        return e;
    }
    // The sizes the band steps split the memory by: an own arena has no first
    // size, its second size A and its reserve B; the caller's memory is the
    // first size A with the standard reserve and B (or 2000000) as second.
    if (DlistObject* o = objectOf(node)) {
        DlStore* st = &o->store;
        const uint64_t a = p->sizeA & ~uint64_t(7), b = p->sizeB & ~uint64_t(7);
        if (p->options & DLCREATE_OWN_ARENA) {
            st->firstSize = 0;
            st->secondSize = a;
            st->reserve = p->sizeB < 8 ? 16384 : b;
        } else {
            st->firstSize = a;
            st->secondSize = p->sizeB < 8 ? 2000000 : b;
            st->reserve = 16384;
        }
    }
    if (old) objRelease(ctx, vmVal(&static_cast<DlistObject*>(old)->list));
    return 0;
}

namespace {
template <class T>
int copyArray(VmContext* ctx, const T* from, int32_t count, T** to, int32_t* capacity) {
    if (count <= 0) return 0;
    *to = static_cast<T*>(memAlloc(ctx, sizeof(T) * size_t(count)));
    if (!*to) return E_VMerror;
    std::memcpy(*to, from, sizeof(T) * size_t(count));
    *capacity = count;
    return 0;
}

// Fills the new list `d` with what `s` recorded.
int copyList(VmContext* ctx, DlistObject* s, DlistObject* d) {
    DlStore* ss = &s->store;
    DlStore* ds = &d->store;
    // Records: in the new arena while they fit it, else in its record stream.
    if (ss->flags & DLF_ARENARECORDS) {
        const uint64_t held = uint64_t(ss->writePos - ss->recordBase);
        if (ds->block && (ds->flags & DLF_ARENARECORDS) && held <= ds->arenaSize) {
            if (held) std::memcpy(ds->recordBase, ss->recordBase, size_t(held));
            ds->writePos = ds->recordBase + held;
            if (ds->windowSize < held) ds->windowSize = held;
        } else if (held) {
            if (!ds->records.open)
                if (int e = dlStreamOpen(ctx, ds, &ds->records, DLS_RECORDS, ds->bufferSize)) return e;
            ds->flags &= ~DLF_ARENARECORDS;
            ds->writePos = ds->recordBase;
            if (int e = dlStreamWrite(ctx, ds, &ds->records, ss->recordBase, held)) return e;
        }
    } else {
        ds->flags &= ~DLF_ARENARECORDS;
        ds->writePos = ds->recordBase;
        if (int e = dlStoreCopyStreamState(ctx, ss, &ss->records, ds, &ds->records)) return e;
    }
    if (int e = dlStoreCopyStreamState(ctx, ss, &ss->images, ds, &ds->images)) return e;
    if (int e = dlStoreCopyStreamState(ctx, ss, &ss->masks, ds, &ds->masks)) return e;
    if (int e = dlStoreCopyStreamState(ctx, ss, &ss->tiles, ds, &ds->tiles)) return e;
    if (int e = dlStoreCopyStreamState(ctx, ss, ds)) return e;
    // Kept objects: a reference of the copy's own for each (two for font records).
    if (ss->keptCount > 0) {
        ds->kept = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(ss->keptCount)));
        if (!ds->kept) return E_VMerror;
        ds->keptCapacity = ss->keptCount;
        for (int32_t i = 0; i < ss->keptCount; ++i) {
            const VmValue v = ss->kept[i];
            objAddRef(v);
            if (vmObj(v)->type == VT_FONTREC) objAddRef(v);
            ds->kept[ds->keptCount++] = v;
        }
    }
    // Stream images: their places by value (none lies in the source's arena).
    DlistImage** tail = &d->images;
    for (const DlistImage* i = s->images; i; i = i->next) {
        auto* c = static_cast<DlistImage*>(memAlloc(ctx, sizeof(DlistImage)));
        if (!c) return E_VMerror;
        c->next = nullptr;
        c->place = i->place;
        *tail = c;
        tail = &c->next;
    }
    if (int e = copyArray(ctx, s->spans, s->spanCount, &d->spans, &d->spanCapacity)) return e;
    d->spanCount = s->spanCount;
    if (int e = copyArray(ctx, s->blendBoxes, s->blendBoxCount, &d->blendBoxes, &d->blendBoxCapacity)) return e;
    d->blendBoxCount = s->blendBoxCount;
    ds->recordCount = ss->recordCount;
    ds->accountedSize = ss->accountedSize;
    ds->image = ss->image;
    ds->image.place = nullptr;
    // The store's own bits that follow what it holds, and the recorder's; the
    // repeat and colour caches start empty, so the next marks write in full.
    const uint32_t placed = DLF_ARENARECORDS | DLF_ARENASCREENS | DLF_ARENAIMAGE;
    ds->flags = (ds->flags & placed) | (ss->flags & ~placed & ~uint32_t(DLIST_SAMEPATH | DLIST_SAMESHAPE));
    ds->flags |= DLIST_COLOURPENDING;
    // The state its records leave in force is what the copy compares with.
    d->written = s->written;
    d->writtenOverprint = s->writtenOverprint;
    d->controlWord = s->controlWord;
    d->emptyParamsWritten = s->emptyParamsWritten;
    d->imageRowBytes = s->imageRowBytes;
    d->imageMaskRowBytes = s->imageMaskRowBytes;
    d->imageOrdinal = s->imageOrdinal;
    d->hasLastColour = 0;
    if (s->keptPath) pathRetain(s->keptPath);
    d->keptPath = s->keptPath;
    d->keptRule = s->keptRule;
    if (s->keptShape) {
        const VmValue kept = shapeRetain(ctx, s->keptShape);
        if (vmIsCode(kept)) return int(kept);
        d->keptShape = shapeOf(kept);
    }
    DlList* sl = &s->list;
    DlList* dl = &d->list;
    std::memcpy(dl->bbox, sl->bbox, sizeof dl->bbox);
    dl->base = sl->base;
    dl->placement = sl->placement;
    dl->content = sl->content;
    dl->objFlags = sl->objFlags;
    dl->clipMode = sl->clipMode;
    if (sl->recClip) pathRetain(sl->recClip);
    pathRelease(ctx, dl->recClip);
    dl->recClip = sl->recClip;
    if (sl->table->clipRef) pathRetain(sl->table->clipRef);
    pathRelease(ctx, dl->table->clipRef);
    dl->table->clipRef = sl->table->clipRef;
    return 0;
}
}  // namespace

int dlCopyState(VmContext* ctx, int, DeviceNode* from, DeviceNode* to) {
    DlistObject* s = objectOf(from);
    DlistObject* old = objectOf(to);
    if (!s || !to || s == old) return 0;
    const DlStore* ss = &s->store;
    // Left to the source: an image still being recorded, images whose rows lie
    // in its arena (their records name its places by address), and row
    // producers, whose work only their release may end.
    if (ss->image.place || ss->imageBytes || ss->pendingImages || (ss->flags & DLF_ARENAIMAGE) || s->rowSourceCount)
        return E_limitcheck;
    for (const DlistImage* i = s->images; i; i = i->next)
        if (i->place.inArena) return E_limitcheck;
    // The copy is a new list of the destination's arena size; the old one goes once it stands.
    const uint64_t arena = old ? (old->store.block ? old->store.arenaSize : 0) : ss->arenaSize;
    to->priv = nullptr;
    if (int e = openPage(ctx, to, ArenaChoice{arena, nullptr, false, s->name, ss->bufferSize})) {
        to->priv = old;
        return e;
    }
    DlistObject* d = objectOf(to);
    if (int e = copyList(ctx, s, d)) {
        objRelease(ctx, vmVal(&d->list));
        to->priv = old;
        return e;
    }
    if (old) objRelease(ctx, vmVal(&old->list));
    return 0;
}

int dlistPrepareShared(VmContext* ctx, DlList* l) {
    DlistObject* o = dlistOf(l);
    return o ? dlStorePrepareSharedReads(ctx, &o->store) : E_typecheck;
}

void dlistWalking(DlList* list, int delta) {
    if (DlistObject* o = dlistOf(list)) o->walks = std::max(0, o->walks + delta);
}

// Whether every device below passes form records and cell notices on
// untouched (none has a form procedure; these three forward the notices to
// the end of the chain): only then may a run holding them be jumped over.
bool dlistNoticesPassBy(const DeviceNode* n) {
    int guard = 0;
    for (; n; n = n->next) {
        const DeviceDescriptor* desc = n->desc;
        const char* name = desc ? desc->name : nullptr;
        if (!name || ++guard > 64 || desc->form) return false;
        if (std::strcmp(name, "@page") != 0 && std::strcmp(name, "@colourc") != 0 &&
            std::strcmp(name, "MaskTrackDV") != 0)
            return false;
    }
    return true;
}

void dlistSetIndexUsed(bool used) { g_indexUsed.store(used, std::memory_order_relaxed); }
void dlistSetRowCullingByBox(bool on) { g_cullByBox.store(on, std::memory_order_relaxed); }
void dlistSetBlendRecords(bool on) { g_blendRecords.store(on, std::memory_order_relaxed); }
void dlistSetRowSources(bool on) { g_rowSources.store(on, std::memory_order_relaxed); }
void dlistSetCellsRoad(bool on) { g_cellsRoad.store(on, std::memory_order_relaxed); }
int64_t dlistCellsRows() { return g_cellsRows.load(std::memory_order_relaxed); }

DlistObject* dlistOf(DlList* l) {
    return l && l->h.type == VT_DLIST && l->replay == dlistReplay ? reinterpret_cast<DlistObject*>(l) : nullptr;
}

int dlistReplay(VmContext* ctx, DlList* l, GsStrokeParams* base, GsStrokeParams* placement, DlFormProc formProc,
                DeviceNode* node) {
    DlistObject* o = dlistOf(l);
    if (!o) return E_typecheck;
    int32_t dx = 0, dy = 0;
    bool play = false;
    if (const int r = dlReplayCheck(ctx, l, base, placement, formProc, node, &dx, &dy, &play); !play) return r;
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    GsState* gs = gsCurrent(ctx);
    VmFrame* f = vmPushFrameNamed(ctx, dlPlaybackStep, dlPlaybackCleanup, 0, SN_at_displaylist, sizeof(PlaybackState));
    if (vmFrameFailed(f)) {
        gsRestore(ctx);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<PlaybackState>(f);
    // The recorded block: the records' coordinates are its device space, moved by the offset.
    dlReplayPlace(ctx, gs, base);
    d->stage = 1;
    d->bounds[0] = -2049870754;
    d->bounds[1] = 2049870754;
    objAddRef(vmVal(l));
    d->object = o;
    d->node = node;
    d->dx = dx;
    d->dy = dy;
    d->offset = dx || dy;
    auto fail = [&](int code) {
        vmPopFrame(ctx);
        gsUnwindTo(ctx, node, GSK_REPLAY1);
        return code;
    };
    if (const int e = dlPlaybackBegin(ctx, d)) return fail(e);
    return VM_PUSHED;
}
