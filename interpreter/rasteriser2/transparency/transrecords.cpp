// The engine's records: group records, regions and paint nodes with their
// exact-size free lists, region-list linking, the reset at the end of a tile
// or page, and the small state operations shared by the engine.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// List 0 holds regions; lists 1 to 17 hold paint nodes by channel count. Wider nodes go straight
// to the allocator.
constexpr int32_t kListCount = 18;
constexpr size_t kFixedNodeBytes = 128;

// These kinds take 128 bytes whatever the group's channel count, and go through list 1.
inline bool fixedKind(int32_t kind) { return kind == PK_RASTER || kind == PK_GROUPMARK || kind == PK_SOFTMASK; }

// The list a node of that size goes to (0 when it bypasses the lists).
inline int32_t listOf(const PaintNode* n) {
    if (fixedKind(n->kind)) return 1;
    const int32_t w = n->highestChannel + 1;
    return w >= 1 && w < kListCount ? w : 0;
}

// A pooled node's first word is the link to the next one. The rest still holds what its last user
// left, so the caller must fill or clear all of it.
void* takeFromList(TransState* st, int32_t list) {
    if (list <= 0 || list >= kListCount || !st->freeLists[list]) return nullptr;
    void* n = st->freeLists[list];
    st->freeLists[list] = *static_cast<void**>(n);
    st->paintPoolCount--;
    return n;
}

// The list and the byte count must describe the same size: a pooled node is handed out without its
// size being checked.
PaintNode* allocNode(VmContext* ctx, TransState* st, int32_t list, size_t bytes) {
    if (void* n = takeFromList(st, list)) return static_cast<PaintNode*>(n);
    return static_cast<PaintNode*>(memAlloc(ctx, bytes));
}

void markNesting(const TransState* st, PaintNode* n) { n->controlNested = st->controlNesting > 0 ? 1 : 0; }

// Overprint flag 0x4 in the node's ink overrides the argument and marks the node as multiplying
// instead of resolved. It reads n->ink, so the ink must be in place before this is called.
void setResolved(PaintNode* n, int resolved) {
    if (resolved)
        n->flags |= PN_RESOLVED;
    else
        n->flags &= ~PN_RESOLVED;
    if (n->ink.overprintFlags & 0x4) {
        n->flags &= ~PN_RESOLVED;
        n->flags |= PN_MULTIPLY;
    }
}

// Like takeFromList, this can return a region with stale contents; both callers clear it before
// use.
TransRegion* takeRegion(VmContext* ctx, TransState* st) {
    if (void* r = st->freeLists[0]) {
        st->freeLists[0] = *static_cast<void**>(r);
        st->regionPoolCount--;
        return static_cast<TransRegion*>(r);
    }
    return static_cast<TransRegion*>(memAlloc(ctx, sizeof(TransRegion)));
}

// The link is read before the release, since a pooled node's first word is overwritten and a freed
// one is gone.
void freeStack(VmContext* ctx, TransState* st, PaintNode* top) {
    while (top) {
        PaintNode* below = top->below;
        transPaintNodeRelease(ctx, st, top);
        top = below;
    }
}

}  // namespace

// The variable counts only if the whole string is a decimal number in range: "500" gives 500,
// while an unset or blank variable, "500x" or -2147483648 gives the default of 750.
int32_t transFragmapThreshold() {
    const char* v = std::getenv("Q_FRAGMAP_THRESH");
    if (!v || !*v) return 750;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != 0 || n < -2147483647L || n > 2147483647L) return 750;
    return int32_t(n);
}

// The state starts zeroed, so just the fields whose resting value is not zero are set. An index of
// -1 means that there is none.
TransState* transStateNew(VmContext* ctx) {
    auto* st = static_cast<TransState*>(memAllocZero(ctx, sizeof(TransState)));
    if (!st) return nullptr;
    transAlphaStateInit(&st->alpha);
    st->cumulativeFill = st->cumulativeStroke = 1.0f;
    st->fillFactor = st->strokeFactor = 1.0f;
    st->fragmapThreshold = transFragmapThreshold();
    st->singleSeparationIndex = -1;
    st->alphaChannelIndex = -1;
    for (int32_t& r : st->roleIndex) r = -1;
    for (int32_t& c : st->converterIndex) c = -1;
    st->intermediateCount = 3;
    st->defaultSpaceName = nameSystem(ctx, SN_Default);
    return st;
}

// The full reset has to come first, because it walks the chains and free lists that hang from the
// state.
void transStateFree(VmContext* ctx, TransState* st) {
    if (!st) return;
    transDeviceReset(ctx, st, 1);
    transTileGridFree(ctx, st);
    transBlendSpaceFreeAll(ctx, st);
    memFree(ctx, st->scratchRow);
    memFree(ctx, st);
    // The set operations' scratch grew for this state's region cuts; nothing else ends it.
    shapeSetScratchRelease(ctx);
}

// --- Group areas ---------------------------------------------------------------------------------
int transGroupSetArea(TransGroup* group, ShapeObj* shape) {
    // An empty shape is refused, so a group with an area has at least one row.
    if (!group || !shape || shapeIsEmpty(shape)) return E_typecheck;
    group->fragmentValid = 0;
    group->fragmentRows = nullptr;
    // The group takes a reference of its own and the caller keeps the one it had. An area already
    // held is overwritten without a release, so transGroupReleaseArea must run before a second
    // call.
    objAddRef(vmVal(shape));
    group->area = shape;
    return 0;
}

void transGroupReleaseArea(VmContext* ctx, TransGroup* group) {
    group->fragmentValid = 0;
    if (group->area) {
        // The map holds one row array per pixel row of the area.
        if (group->fragmentRows) {
            // The number of row arrays is not stored but worked out from the area's bounds, so the
            // rows must be freed before the area is released.
            const int32_t rows = group->area->ymax - group->area->ymin;
            for (int32_t y = 0; y < rows; ++y) memFree(ctx, group->fragmentRows[y]);
        }
        memFree(ctx, group->fragmentRows);
        group->fragmentRows = nullptr;
        shapeReleaseRef(ctx, group->area);
        group->area = nullptr;
    }
}

// Looks at the group and its ancestors, so that a paint node sized by this can hold the colours of
// any of them as results move up the parents. The depth limit ends the walk if the parent links
// ever form a loop.
int32_t transWidestChannels(const TransGroup* group) {
    int32_t w = 0;
    int depth = 0;
    for (const TransGroup* g = group; g && depth < 100000; g = g->parent, ++depth)
        if (g->channelCount > w) w = g->channelCount;
    return w;
}

// --- Paint nodes -------------------------------------------------------------------------------
PaintNode* transPaintNodeNew(VmContext* ctx, TransState* st, TransGroup* group, int32_t kind, const PaintNode* source,
                             int32_t blend, int resolved) {
    // Size, list and highest channel are chosen together, because transPaintNodeRelease later
    // finds the list again from the kind and highest channel.
    size_t bytes;
    int32_t list, highest;
    if (fixedKind(kind)) {
        bytes = kFixedNodeBytes;
        list = 1;
        highest = 0;
    } else if (group) {
        const int32_t w = transWidestChannels(group);
        bytes = transPaintNodeBytes(w);
        list = w < kListCount ? w : 0;
        highest = w - 1;
    } else {
        // Without a group the node is just its head. Its highest channel of -1 keeps it out of the
        // free lists.
        bytes = kPaintNodeHead;
        list = 0;
        highest = -1;
    }
    PaintNode* n = allocNode(ctx, st, list, bytes);
    if (!n) return nullptr;
    // A narrower source is copied as far as it reaches; the rest is zeroed.
    size_t copy = 0;
    if (source) {
        // The source's own size bounds the copy, so a narrow source is not read past its end. A
        // source with 4 channels copied to a node of 6 leaves the last two zero.
        const size_t own = fixedKind(source->kind) ? kFixedNodeBytes : transPaintNodeBytes(source->highestChannel + 1);
        copy = own < bytes ? own : bytes;
        std::memcpy(n, source, copy);
    }
    if (bytes > copy) std::memset(reinterpret_cast<uint8_t*>(n) + copy, 0, bytes - copy);
    // The copy has also brought over the source's links, kind, blend mode and channel limit, so
    // these are set after it. setResolved comes later still, since it looks at the ink just
    // copied.
    n->blendMode = blend;
    n->kind = kind;
    n->below = n->above = nullptr;
    n->highestChannel = highest;
    setResolved(n, resolved);
    markNesting(st, n);
    return n;
}

// Unlike transPaintNodeNew, this keeps the source's blend mode, resolved flags and nesting mark.
// Only the links are cut, and a node that is not of a fixed kind may grow.
PaintNode* transPaintNodeCopy(VmContext* ctx, TransState* st, const PaintNode* node) {
    size_t bytes;
    int32_t list, highest;
    const size_t used = transPaintNodeBytes(node->highestChannel + 1);
    if (fixedKind(node->kind)) {
        bytes = kFixedNodeBytes;
        list = 1;
        highest = 0;
    } else {
        int32_t w = node->highestChannel + 1;
        const int32_t g = transWidestChannels(st->currentGroup);
        // The copy is widened to what the current group chain needs, never narrowed: 4 channels in
        // a chain whose widest group has 6 gives a copy of 6 with two zero words at the end.
        if (g > w) w = g;
        bytes = transPaintNodeBytes(w);
        list = w >= 1 && w < kListCount ? w : 0;
        highest = w - 1;
    }
    PaintNode* n = allocNode(ctx, st, list, bytes);
    if (!n) return nullptr;
    const size_t copy = used < bytes ? used : bytes;
    std::memcpy(n, node, copy);
    if (bytes > copy) std::memset(reinterpret_cast<uint8_t*>(n) + copy, 0, bytes - copy);
    if (!fixedKind(node->kind)) n->highestChannel = highest;
    n->below = n->above = nullptr;
    return n;
}

// Gives a cleared node for a plain channel count, without looking at groups. The caller has to set
// kind, blend mode and flags; null means a count out of range or no memory.
PaintNode* transPaintNodeSized(VmContext* ctx, TransState* st, int32_t channels) {
    if (channels < 1 || channels > kMaxColourWords) return nullptr;
    const size_t bytes = transPaintNodeBytes(channels);
    PaintNode* n = allocNode(ctx, st, channels < kListCount ? channels : 0, bytes);
    if (!n) return nullptr;
    std::memset(n, 0, bytes);
    n->highestChannel = channels - 1;
    return n;
}

void transPaintNodeRelease(VmContext* ctx, TransState* st, PaintNode* n) {
    if (!n) return;
    // The list is derived from the kind and highest channel as they are now. Changing either on a
    // live node without regard to its size would put it in a list of another size.
    const int32_t list = listOf(n);
    // A node without colour words (highest channel -1) is always freed.
    if (list > 0 && n->highestChannel >= 0 && st->paintPoolCount < kMaxPooledPaints) {
        *reinterpret_cast<void**>(n) = st->freeLists[list];
        st->freeLists[list] = n;
        st->paintPoolCount++;
        return;
    }
    memFree(ctx, n);
}

// --- Regions -----------------------------------------------------------------------------------
TransRegion* transRegionNew(VmContext* ctx, TransState* st, TransGroup* group, ShapeObj* shape, int32_t kind,
                            PaintNode* paint) {
    // On success the region takes over the caller's shape reference, without adding one. On
    // failure the shape is untouched and remains the caller's to release.
    TransRegion* r = takeRegion(ctx, st);
    if (!r) return nullptr;
    std::memset(r, 0, sizeof *r);
    // The flag says that the region has met no blend mode other than normal or overprint so far;
    // no paint counts as normal.
    r->flags = (!paint || paint->blendMode == BM_NORMAL || paint->blendMode == BM_OVERPRINT) ? uint32_t(RG_NORMALONLY) : 0u;
    PaintNode* top = nullptr;
    // In a page group the backdrop is known at once, so the stack begins with an opaque flat node
    // taken from the template paint and the mark is composited onto it here. Rasters go the other
    // way, to a single node whose colours are not resolved yet.
    if (group && (group->flags & GR_PAGE) && kind != PK_RASTER) {
        const int32_t w = transWidestChannels(group);
        PaintNode* b = allocNode(ctx, st, w < kListCount ? w : 0, transPaintNodeBytes(w));
        if (!b) goto fail;
        if (st->templatePaint) {
            const size_t have = transPaintNodeBytes(st->templatePaint->highestChannel + 1);
            const size_t want = transPaintNodeBytes(w);
            // The template may have been made for another channel count. The shorter length is
            // copied and extra channels start at zero.
            std::memcpy(b, st->templatePaint, have < want ? have : want);
            if (want > have) std::memset(reinterpret_cast<uint8_t*>(b) + have, 0, want - have);
        } else {
            std::memset(b, 0, transPaintNodeBytes(w));
        }
        b->below = b->above = nullptr;
        b->kind = PK_FLAT;
        b->blendMode = BM_NORMAL;
        b->highestChannel = w - 1;
        // The template's flags are dropped before setResolved, which can then still turn the node
        // to multiply if the template's ink asks for that.
        b->flags = 0;
        setResolved(b, 1);
        b->flags |= PN_OPAQUE;
        markNesting(st, b);
        top = b;
        // A flat mark is merged into the backdrop node itself. Any other kind gets a node of its
        // own on top, so the backdrop stays readable beneath it.
        if (kind != PK_FLAT) {
            PaintNode* k = transPaintNodeNew(ctx, st, group, kind, paint, paint ? paint->blendMode : 0, 1);
            if (!k) {
                // b is released by hand and top cleared, because top still points to b and the
                // failure path would release it a second time.
                transPaintNodeRelease(ctx, st, b);
                top = nullptr;
                goto fail;
            }
            k->below = b;
            b->above = k;
            top = k;
        }
        if (paint) {
            const int e = transCompositeColours(ctx, st, top, top == b ? b : top, paint, group, group, paint->blendMode);
            if (e) goto fail;
            // A mark covering the page's backdrop is what went below, if it went.
            if (paint->blendMode == BM_NORMAL && paint->header[0] == 0x8000 && paint->header[1] == 0x8000)
                top->flags |= paint->flags & PN_DOWN;
        }
    } else {
        // Rasters and group marks start unresolved; other kinds carry their final colours from the
        // start.
        top = transPaintNodeNew(ctx, st, group, kind, paint, paint ? paint->blendMode : 0,
                                kind == PK_RASTER || kind == PK_GROUPMARK ? 0 : 1);
        if (!top) goto fail;
    }
    r->paint = top;
    if (kind == PK_GLYPHRUN || kind == PK_MASK || kind == PK_INTERSECTION) r->flags |= RG_OBJECTS;
    // The shape goes in before the append, so that linkBetween can enter the region in the row
    // index with its real bounds.
    transRegionSetShape(r, shape);
    if (group) transRegionAppend(r, group);
    r->group = group;
    return r;
fail:
    // top reaches all the nodes made so far through the below links, so one call releases the
    // whole stack. The region was not linked to the group yet.
    freeStack(ctx, st, top);
    memFree(ctx, r);
    return nullptr;
}

// Copies the region's paint stack node by node, top first, and gives the copy another shape. The
// result belongs to no list, so the caller has to link it; the shape reference passes to the copy
// on success.
TransRegion* transRegionCopy(VmContext* ctx, TransState* st, TransRegion* region, ShapeObj* shape) {
    TransRegion* r = takeRegion(ctx, st);
    if (!r) return nullptr;
    std::memset(r, 0, sizeof *r);
    transRegionSetShape(r, shape);
    r->flags = region->flags;
    r->backdrop = region->backdrop;
    r->group = region->group;
    PaintNode* top = nullptr;
    PaintNode* last = nullptr;
    int depth = 0;
    for (PaintNode* n = region->paint; n && depth < 1000000; n = n->below, ++depth) {
        PaintNode* c = transPaintNodeCopy(ctx, st, n);
        if (!c) {
            freeStack(ctx, st, top);
            // The shape is detached before the free, so that after a failure it is still the
            // caller's.
            transRegionSetShape(r, nullptr);
            memFree(ctx, r);
            return nullptr;
        }
        if (!top) top = c;
        // Links are rebuilt among the copies, since transPaintNodeCopy clears both. The order of
        // the stack stays the same.
        if (last) {
            last->below = c;
            c->above = last;
        }
        last = c;
    }
    r->paint = top;
    return r;
}

// --- Groups --------------------------------------------------------------------------------
TransGroup* transGroupNew(VmContext* ctx, TransState* st, BlendSpace* space, int32_t processCount, int32_t spotCount,
                          uint32_t flags) {
    auto* g = static_cast<TransGroup*>(memAllocZero(ctx, sizeof(TransGroup)));
    if (!g) return nullptr;
    const bool empty = st->tileX1 <= st->tileX0 || st->tileY1 <= st->tileY0;
    const VmValue rect = empty ? shapeEmpty(ctx) : shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
    if (vmIsCode(rect)) {
        memFree(ctx, g);
        return nullptr;
    }
    auto* shape = reinterpret_cast<ShapeObj*>(rect);
    const int e = transGroupSetArea(g, shape);
    // transGroupSetArea has taken the group's reference, so the local one is dropped whether it
    // worked or not.
    shapeReleaseRef(ctx, shape);
    if (e) {
        memFree(ctx, g);
        return nullptr;
    }
    g->blendSpace = space;
    // A soft mask group carries no spot channels, whatever the caller passes.
    g->spotCount = (flags & GR_SOFTMASK) ? 0 : spotCount;
    g->processCount = processCount;
    g->channelCount = g->spotCount + processCount;
    g->separationCount = 0;
    g->separationName = VM_NULL;
    g->separationChannel = -1;
    g->gstate = VM_NULL;
    g->defaultSpaceName = VM_NULL;
    TransGroup* cur = st->currentGroup;
    // A group in the same blending space takes the channel layout of the current group, overriding
    // the counts passed in, so the channels of the two line up one to one. Soft mask groups keep
    // their own layout.
    if (cur && cur->blendSpace == space && !(flags & GR_SOFTMASK)) {
        g->separationCount = cur->separationCount;
        g->separationName = cur->separationName;
        g->separationChannel = cur->separationChannel;
        g->processCount = cur->processCount;
        g->spotCount = cur->spotCount;
        g->channelCount = cur->channelCount;
    }
    g->flags = flags;
    g->alphaBegin = st->alpha;
    g->alphaSaved = st->alpha;
    // Finds the width the shared currentPaint must have. With 3 process and 2 spot channels and a
    // default space of 4 words, 4 - 3 adds one and widest is 6, enough for the colours after
    // conversion to the page's space.
    int32_t widest = g->channelCount;
    if (st->defaultSpace) {
        const int32_t pageComponents = blendSpaceWords(st->defaultSpace);
        if (pageComponents > g->processCount) widest += pageComponents - g->processCount;
    }
    if (widest > st->widestChannels) {
        // The new paint is allocated before the old one is freed, so running out of memory leaves
        // the state usable. Colours in the old paint are not carried over.
        auto* n = static_cast<PaintNode*>(memAllocZero(ctx, transPaintNodeBytes(widest)));
        if (!n) {
            transGroupReleaseArea(ctx, g);
            memFree(ctx, g);
            return nullptr;
        }
        memFree(ctx, st->currentPaint);
        st->currentPaint = n;
        st->widestChannels = widest;
    }
    // The chain owns the group: transDeviceReset frees it, so callers must not. The group is not
    // made current and gets no parent here.
    g->allocLink = st->groupChain;
    st->groupChain = g;
    return g;
}

// --- Region lists --------------------------------------------------------------------------------
struct TransListWrite {
    // List links, owner, order, shape and index range must change together, so writes to these
    // fields go through this one door, in the functions below.
    template <class T>
    static void set(TransListField<T>& f, T v) {
        f.v_ = v;
    }
};

namespace {

using W = TransListWrite;

bool indexAdd(TransRegionIndex* x, TransRegion* r);
void indexRemove(TransRegionIndex* x, TransRegion* r);
// Room between neighbours: a place is found between two for 32 inserts at one
// spot before the list is numbered again.
constexpr uint64_t kOrderGap = uint64_t(1) << 32;
// Starting at 2^62 leaves room on both sides: 2^30 pushes to the front and three times as many
// appends fit at a step of 2^32 before the numbers run out.
constexpr uint64_t kOrderStart = uint64_t(1) << 62;

// Gives fresh, evenly spaced numbers in list order. It costs a walk of the whole list, which is
// why the gaps are made so wide.
void renumber(TransGroup* g) {
    uint64_t o = kOrderStart;
    for (TransRegion* r = g->regionHead; r; r = r->next, o += kOrderGap) W::set(r->order, o);
}

// Links first and numbers second. renumber walks the list from its head, so the new region must
// already be in it to get a number. The region must not be in another list, as its old neighbours
// are not told.
void linkBetween(TransRegion* r, TransRegion* before, TransRegion* after, TransGroup* g) {
    W::set(r->prev, before);
    W::set(r->next, after);
    if (before) W::set(before->next, r);
    else W::set(g->regionHead, r);
    if (after) W::set(after->prev, r);
    else W::set(g->regionTail, r);
    W::set(r->owner, g);
    W::set(g->regionCount, g->regionCount + 1);
    // If the index cannot grow it is dropped whole. The list stays right and a later search can
    // build the index again.
    if (g->rowIndex && !indexAdd(g->rowIndex, r)) transGroupIndexFree(g);
    if (!before && !after) {
        W::set(r->order, kOrderStart);
    } else if (!after) {
        // The test is made before adding, so that the order cannot wrap round to a small number
        // and sort the last region first.
        if (before->order > UINT64_MAX - kOrderGap) renumber(g);
        else W::set(r->order, before->order + kOrderGap);
    } else if (!before) {
        if (after->order < kOrderGap) renumber(g);
        else W::set(r->order, after->order - kOrderGap);
    } else if (after->order - before->order < 2) {
        renumber(g);
    } else {
        // Half the difference is added instead of halving the sum, which could overflow 64 bits.
        W::set(r->order, before->order + (after->order - before->order) / 2);
    }
}

}  // namespace

// Puts the region on top of the list, after all that were added before it. The list takes the
// region as it is and does not set its group field.
void transRegionAppend(TransRegion* region, TransGroup* group) {
    linkBetween(region, group->regionTail, nullptr, group);
}

void transRegionPushFront(TransRegion* region, TransGroup* group) {
    linkBetween(region, nullptr, group->regionHead, group);
}

void transRegionInsertAfter(TransRegion* region, TransRegion* after, TransGroup* group) {
    // after must be a member of this group's list: its next link and order number decide the new
    // place.
    linkBetween(region, after, after->next, group);
}

void transRegionUnlink(TransRegion* region, TransGroup* group) {
    // A region that is not in this group's list is left alone, so a second unlink does nothing.
    if (region->owner != group) return;
    // The index goes by the cell range stored in the region, so this works whatever has become of
    // the shape. The shape itself is kept.
    if (group->rowIndex) indexRemove(group->rowIndex, region);
    W::set(group->regionCount, group->regionCount - 1);
    TransRegion* before = region->prev;
    TransRegion* after = region->next;
    if (before) W::set(before->next, after);
    else W::set(group->regionHead, after);
    if (after) W::set(after->prev, before);
    else W::set(group->regionTail, before);
    W::set(region->next, static_cast<TransRegion*>(nullptr));
    W::set(region->prev, static_cast<TransRegion*>(nullptr));
    W::set(region->owner, static_cast<TransGroup*>(nullptr));
}

// Empties the group and hands its regions over as a bare chain, with next and prev links intact.
// Dropping the index as a whole avoids taking the regions out one at a time.
TransRegion* transGroupTakeRegions(TransGroup* group) {
    transGroupIndexFree(group);
    W::set(group->regionCount, int32_t(0));
    TransRegion* list = group->regionHead;
    for (TransRegion* r = list; r; r = r->next) W::set(r->owner, static_cast<TransGroup*>(nullptr));
    W::set(group->regionHead, static_cast<TransRegion*>(nullptr));
    W::set(group->regionTail, static_cast<TransRegion*>(nullptr));
    return list;
}

// Changes no reference counts: the old shape is for the caller to release, and the region takes
// over the new one. Shapes of listed regions must be changed through here, or the index would go
// on answering with the old bounds.
void transRegionSetShape(TransRegion* region, ShapeObj* shape) {
    TransRegionIndex* x = region->owner ? static_cast<TransRegionIndex*>(region->owner->rowIndex) : nullptr;
    // Removal has to come first, since indexAdd overwrites the cell range by which the old entries
    // are found.
    if (x) indexRemove(x, region);
    W::set(region->shape, shape);
    if (x && !indexAdd(x, region)) transGroupIndexFree(region->owner);
}

// For a region whose fields were copied from a listed one: it clears the copied links and cell
// range, so that the copy cannot disturb the original's neighbours or index entries.
void transRegionUnlisted(TransRegion* copy) {
    W::set(copy->next, static_cast<TransRegion*>(nullptr));
    W::set(copy->prev, static_cast<TransRegion*>(nullptr));
    W::set(copy->owner, static_cast<TransGroup*>(nullptr));
    W::set(copy->indexFrom, int32_t(0));
    W::set(copy->indexTo, int32_t(-1));
}

// Chains are loose lists with no owner, count or index; the caller holds head and tail. Both must
// be null for an empty chain.
void transChainAppend(TransRegion* region, TransRegion** head, TransRegion** tail) {
    W::set(region->next, static_cast<TransRegion*>(nullptr));
    W::set(region->prev, *tail);
    W::set(region->owner, static_cast<TransGroup*>(nullptr));
    if (*tail) W::set((*tail)->next, region);
    else *head = region;
    *tail = region;
}

void transChainPushFront(TransRegion* region, TransRegion** head, TransRegion** tail) {
    W::set(region->next, *head);
    W::set(region->prev, static_cast<TransRegion*>(nullptr));
    W::set(region->owner, static_cast<TransGroup*>(nullptr));
    if (*head) W::set((*head)->prev, region);
    *head = region;
    // In an empty chain the first region is the tail as well.
    if (!*tail) *tail = region;
}

// Takes the head off and cuts its links, so it can go straight into a group. A tail pointer held
// by the caller is not updated.
TransRegion* transChainPop(TransRegion** chain) {
    TransRegion* r = *chain;
    if (!r) return nullptr;
    *chain = r->next;
    if (*chain) W::set((*chain)->prev, static_cast<TransRegion*>(nullptr));
    W::set(r->next, static_cast<TransRegion*>(nullptr));
    W::set(r->prev, static_cast<TransRegion*>(nullptr));
    return r;
}

// Regions keep their chain order and go on top of what the group already has, getting new order
// numbers as they are linked.
void transGroupAppendChain(TransGroup* group, TransRegion* chain) {
    while (TransRegion* r = transChainPop(&chain)) transRegionAppend(r, group);
}

// --- The row index of a group's regions ----------------------------------------------------------
// Buckets of 64 rows hold the regions whose bounds reach into them, each with
// those bounds, so a search reads neither the regions nor their shapes until
// their bounds meet. Rows outside the buckets' range share the first or last.
// Within a bucket a region of at most four columns of 128 pixels sits in the
// cells of its columns (only the cells used are kept), a wider one in the
// row's own list: a page of small pattern cells holds thousands of regions in
// one row of buckets, which every mark read whole.
struct TransRegionIndex {
    // Bounds are half open: x1 and y1 lie just outside the region.
    struct Entry {
        TransRegion* region;
        int32_t x0, x1, y0, y1;
    };
    // Within one row of buckets a region sits either in wide or in cells, never in both. The cells
    // stay sorted by column, which cellFrom relies on.
    struct Row {
        std::vector<Entry> wide;
        std::vector<std::pair<int32_t, std::vector<Entry>>> cells;  // by column
    };
    std::vector<Row> buckets;
};

// When this is off transRegionsMeeting always answers false, which sends its callers to their own
// walk of the list.
bool transRegionIndexOn = true;

namespace {

constexpr int32_t kBucketShift = 6;
// 65536 buckets of 64 rows reach row 4194303. The 16 bits of a bucket and the 15 of a column fill
// exactly the 31 value bits of a packed int32_t cell.
constexpr int32_t kMaxBuckets = 1 << 16;
constexpr int32_t kColumnShift = 7;
constexpr int32_t kColumnBits = 15;
constexpr int32_t kColumns = 1 << kColumnBits;
constexpr int32_t kWideColumns = 4;  // more: the row's own list
constexpr int32_t kIndexFrom = 32;   // regions in a list before a search indexes it

// Row 130 is in bucket 2. Rows above the page, such as -5, share bucket 0, and columns are clamped
// in the same way, so a bucket or cell alone does not prove a meeting.
int32_t bucketOf(int32_t y) { return std::clamp(y >> kBucketShift, 0, kMaxBuckets - 1); }
int32_t columnOf(int32_t x) { return std::clamp(x >> kColumnShift, 0, kColumns - 1); }
// Columns 2 to 5 are four and still go in cells; 2 to 6 are five and make the region wide.
bool isWide(int32_t c0, int32_t c1) { return c1 - c0 >= kWideColumns; }

using Cells = std::vector<std::pair<int32_t, std::vector<TransRegionIndex::Entry>>>;

// Gives the cell of that column or, if it is not kept, the next one to the right. The same place
// serves to find, to insert and to start a walk.
Cells::iterator cellFrom(Cells& cells, int32_t column) {
    return std::lower_bound(cells.begin(), cells.end(), column,
                            [](const Cells::value_type& c, int32_t col) { return c.first < col; });
}

// False means that the region covers nothing and cannot meet a mark, so it needs no entry.
bool boundsOf(const TransRegion* r, TransRegionIndex::Entry* e) {
    const ShapeObj* s = r->shape;
    if (!s || shapeIsEmpty(s) || s->ymin >= s->ymax || s->xmin >= s->xmax) return false;
    *e = TransRegionIndex::Entry{const_cast<TransRegion*>(r), s->xmin, s->xmax, s->ymin, s->ymax};
    return true;
}

// The last entry fills the gap, so the order within a cell is lost; searches sort their results
// afterwards.
void eraseEntry(std::vector<TransRegionIndex::Entry>& v, const TransRegion* r) {
    for (size_t k = 0; k < v.size(); ++k)
        if (v[k].region == r) {
            v[k] = v.back();
            v.pop_back();
            return;
        }
}

// A region keeps its first bucket and column in indexFrom and its last in
// indexTo (row << kColumnBits | column; none: 0 and -1).
int32_t packCell(int32_t row, int32_t column) { return row << kColumnBits | column; }

// Works from the range stored in the region and not from its shape. From 65539 (bucket 2, column
// 3) to 98309 (bucket 3, column 5) it visits buckets 2 and 3 and columns 3 to 5 in each. A last
// cell of -1 means no entries.
void indexRemove(TransRegionIndex* x, TransRegion* r) {
    const int32_t from = r->indexFrom, to = r->indexTo;
    const int32_t c0 = from & (kColumns - 1), c1 = to & (kColumns - 1);
    for (int32_t b = from >> kColumnBits; to >= 0 && b <= to >> kColumnBits && size_t(b) < x->buckets.size(); ++b) {
        TransRegionIndex::Row& row = x->buckets[size_t(b)];
        // This must give the same answer as in indexAdd, which it does because both use the first
        // and last column of the same range.
        if (isWide(c0, c1)) {
            eraseEntry(row.wide, r);
            continue;
        }
        // Emptied cells are left in place for the next region that lands there.
        for (auto it = cellFrom(row.cells, c0); it != row.cells.end() && it->first <= c1; ++it) eraseEntry(it->second, r);
    }
    W::set(r->indexFrom, int32_t(0));
    W::set(r->indexTo, int32_t(-1));
}

// False when memory for the buckets cannot be had: the caller drops the
// index and the walks go region by region again (never a wrong answer).
bool indexAdd(TransRegionIndex* x, TransRegion* r) {
    TransRegionIndex::Entry e{};
    W::set(r->indexFrom, int32_t(0));
    W::set(r->indexTo, int32_t(-1));
    // A region without area is not entered and that counts as success. The range has just been
    // cleared, so a later removal finds nothing to do.
    if (!boundsOf(r, &e)) return true;
    // The far bounds are exclusive, hence the -1: rows 0 to 64 fill bucket 0 alone and do not
    // spill into bucket 1.
    const int32_t from = bucketOf(e.y0), to = bucketOf(e.y1 - 1);
    const int32_t c0 = columnOf(e.x0), c1 = columnOf(e.x1 - 1);
    try {
        if (size_t(to) >= x->buckets.size()) x->buckets.resize(size_t(to) + 1);
        for (int32_t b = from; b <= to; ++b) {
            TransRegionIndex::Row& row = x->buckets[size_t(b)];
            // The last cell is moved on before the entries of this bucket are pushed, so the
            // stored range covers the buckets written so far even if a push runs out of memory.
            W::set(r->indexTo, packCell(b, c1));
            if (b == from) W::set(r->indexFrom, packCell(from, c0));
            if (isWide(c0, c1)) {
                row.wide.push_back(e);
                continue;
            }
            for (int32_t c = c0; c <= c1; ++c) {
                auto it = cellFrom(row.cells, c);
                // Inserting at the place cellFrom gave keeps the cells sorted.
                if (it == row.cells.end() || it->first != c) it = row.cells.emplace(it, c, std::vector<TransRegionIndex::Entry>{});
                it->second.push_back(e);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

// Cell ranges stored in the regions are left as they are; indexAdd resets them when an index is
// built again.
void transGroupIndexFree(TransGroup* group) {
    delete static_cast<TransRegionIndex*>(group->rowIndex);
    W::set(group->rowIndex, static_cast<TransRegionIndex*>(nullptr));
}

// False means that the index gives no answer and the caller has to test the regions itself; true
// with an empty result means that none meet. Meeting is judged by bounds alone, so a region found
// may still share no pixel with the shape.
bool transRegionsMeeting(TransGroup* g, const ShapeObj* m, std::vector<TransRegion*>& found) {
    found.clear();
    if (!transRegionIndexOn) return false;
    TransRegionIndex* x = g->rowIndex;
    try {
        if (!x) {
            // Short lists are not worth an index. Once it exists it is used even if the list falls
            // below 32 again.
            if (g->regionCount < kIndexFrom) return false;
            x = new TransRegionIndex;
            W::set(g->rowIndex, x);
            for (TransRegion* r = g->regionHead; r; r = r->next)
                if (!indexAdd(x, r)) {
                    transGroupIndexFree(g);
                    return false;
                }
        }
        // An empty or null shape meets nothing, which is a full answer and not a failure.
        if (!m || shapeIsEmpty(m) || m->ymin >= m->ymax) return true;
        if (m->xmin >= m->xmax) return true;
        const int32_t from = bucketOf(m->ymin), to = bucketOf(m->ymax - 1);
        const int32_t c0 = columnOf(m->xmin), c1 = columnOf(m->xmax - 1);
        // With half-open bounds, regions that merely touch do not meet: one ending at x1 = 10
        // misses a shape starting at xmin = 10.
        const auto meets = [&](const TransRegionIndex::Entry& e) {
            return e.x0 < m->xmax && m->xmin < e.x1 && e.y0 < m->ymax && m->ymin < e.y1;
        };
        // Buckets exist only as far down as some region has reached, so the search stops at the
        // last one.
        for (int32_t b = from; b <= to && size_t(b) < x->buckets.size(); ++b) {
            TransRegionIndex::Row& row = x->buckets[size_t(b)];
            // A region in several buckets or cells is taken from the first the shape meets.
            for (const TransRegionIndex::Entry& e : row.wide)
                if (meets(e) && std::max(bucketOf(e.y0), from) == b) found.push_back(e.region);
            // The same rule works in both directions. A region in buckets 1 to 3 met by a search
            // from bucket 2 is taken at max(1, 2) = 2 and skipped in bucket 3, so the result has
            // no duplicates.
            for (auto it = cellFrom(row.cells, c0); it != row.cells.end() && it->first <= c1; ++it)
                for (const TransRegionIndex::Entry& e : it->second)
                    if (meets(e) && std::max(bucketOf(e.y0), from) == b && std::max(columnOf(e.x0), c0) == it->first)
                        found.push_back(e.region);
        }
    } catch (const std::bad_alloc&) {
        transGroupIndexFree(g);
        found.clear();
        return false;
    }
    // Buckets and cells yield regions in no useful order; sorting by order number brings back list
    // order, as a walk from the head would give.
    if (found.size() > 1)
        std::sort(found.begin(), found.end(),
                  [](const TransRegion* a, const TransRegion* b) { return uint64_t(a->order) < uint64_t(b->order); });
    return true;
}

int transIntersectionInvolves(const PaintNode* node, const ObjectIntersection* record) {
    // Every object a new mark meets nests the overlap below as a first
    // operand, so the chains can be as long as a page has marks: walked with a
    // list of pending operands, not by recursion.
    constexpr int kPending = 256;
    const ObjectIntersection* pending[kPending];
    int count = 0;
    int64_t steps = 0;
    // The step limit ends the walk on a runaway or circular nest. record is then still set, and
    // the last line answers 1, the same careful answer as for a full pending list.
    while (record && steps++ < 10000000) {
        const void* operands[2] = {record->first, record->second};
        const bool nested[2] = {record->firstIsIntersection != 0, record->secondIsIntersection != 0};
        const ObjectIntersection* next = nullptr;
        for (int k = 0; k < 2; ++k) {
            if (!nested[k]) {
                if (operands[k] == node->object) return 1;
                continue;
            }
            const auto* inner = static_cast<const ObjectIntersection*>(operands[k]);
            // The first nested operand is followed at once and just a second one is stored, so a
            // long chain nested on one side uses no pending places at all.
            if (!next) {
                next = inner;
            } else if (count < kPending) {
                pending[count++] = inner;
            } else {
                // Too wide to follow: taken as involved, so that no overlap is recorded twice.
                return 1;
            }
        }
        record = next ? next : count > 0 ? pending[--count] : nullptr;
    }
    return record ? 1 : 0;
}

// --- Release and reset ---------------------------------------------------------------------------
void transRegionRelease(VmContext* ctx, TransState* st, TransRegion* region) {
    // The region must be out of its group's list by now, since its neighbours are not relinked
    // here. It gives up its shape and paints and is then pooled or freed.
    if (!region) return;
    shapeReleaseRef(ctx, region->shape);
    // Clears the pointer and, if an owner has an index, the entries too. That removal does not
    // read the shape released just above.
    transRegionSetShape(region, nullptr);
    freeStack(ctx, st, region->paint);
    region->paint = nullptr;
    if (st->regionPoolCount < kMaxPooledRegions) {
        *reinterpret_cast<void**>(region) = st->freeLists[0];
        st->freeLists[0] = region;
        st->regionPoolCount++;
    } else {
        memFree(ctx, region);
    }
}

// Pooled memory belongs to these lists alone, so they have to be emptied before the state goes.
// Regions in list 0 and paint nodes are freed alike through their first word.
void transFreeListsClear(VmContext* ctx, TransState* st) {
    for (int i = 0; i < kListCount; ++i) {
        void* n = st->freeLists[i];
        while (n) {
            void* next = *static_cast<void**>(n);
            memFree(ctx, n);
            n = next;
        }
        st->freeLists[i] = nullptr;
    }
    st->regionPoolCount = 0;
    st->paintPoolCount = 0;
}

// With all set the regions, blending spaces, names and shared paints go as well; without it the
// state is left ready for the next tile or page, with those kept.
void transDeviceReset(VmContext* ctx, TransState* st, int all) {
    // The front's records go with the device, or once its stack is closed.
    if (all || !st->frontGroup) transFrontReset(ctx, st);
    // The groups are about to be freed, so the pointer is cleared before the chain is walked.
    st->currentGroup = nullptr;
    TransGroup* g = st->groupChain;
    st->groupChain = nullptr;
    while (g) {
        TransGroup* next = g->allocLink;
        transGroupReleaseArea(ctx, g);
        memFree(ctx, g->transferTable);
        // Regions left in the list outlive the group as a chain of their own.
        TransRegion* r = transGroupTakeRegions(g);
        if (all) {
            // The next link is read first, because transRegionRelease reuses the region's first
            // word or frees it.
            while (r) {
                TransRegion* rn = r->next;
                transRegionRelease(ctx, st, r);
                r = rn;
            }
        }
        memFree(ctx, g);
        g = next;
    }
    for (RasterObject* r = st->rasters; r;) {
        RasterObject* next = r->next;
        shapeReleaseRef(ctx, r->shape);
        // link is the component map made in transBuildRasterObject; the samples lie in the
        // record's own allocation and go with it.
        memFree(ctx, r->link);
        memFree(ctx, r);
        r = next;
    }
    st->rasters = nullptr;
    st->currentRaster = nullptr;
    memFree(ctx, st->scratchRow);
    st->scratchRow = nullptr;
    st->scratchRowBytes = 0;
    for (SoftMaskRecord* m = st->softMasks; m;) {
        SoftMaskRecord* next = m->next;
        for (SoftMaskPatch* p = m->patches; p;) {
            SoftMaskPatch* pn = p->next;
            shapeReleaseRef(ctx, p->shape);
            memFree(ctx, p);
            p = pn;
        }
        // The path is released only when it holds a real object, not an error code or null value.
        if (m->opaquePath && !vmIsCode(m->opaquePath) && m->opaquePath != VM_NULL) objRelease(ctx, m->opaquePath);
        memFree(ctx, m);
        m = next;
    }
    st->softMasks = nullptr;
    st->currentSoftMask = nullptr;
    transIntersectionsFree(ctx, st);
    transFillBatchFree(ctx, st);
    transGlyphRunsFree(ctx, st);
    transTileListsFree(ctx, st);
    transGroupRastersFree(ctx, st);
    // Must come after the releases above, as transRegionRelease puts regions and paint nodes back
    // on these lists.
    transFreeListsClear(ctx, st);
    if (!all) return;
    const bool keepSpaces = vmThreadMode() == 1 && ctx->workers && (ctx->workers->flags & 0x01);
    // When the spaces are kept here, transStateFree still frees them, as it makes the same call
    // itself after the reset.
    if (!keepSpaces) transBlendSpaceFreeAll(ctx, st);
    transFreeSoftLightTable(ctx, st);
    if (st->hostBlend && st->hostBlend->release) st->hostBlend->release(ctx, st);
    st->hostBlend = nullptr;
    st->colourantNameCount = 0;
    memFree(ctx, st->templatePaint);
    st->templatePaint = nullptr;
    memFree(ctx, st->scratchPaint);
    st->scratchPaint = nullptr;
    memFree(ctx, st->currentPaint);
    st->currentPaint = nullptr;
    // With the width back at zero, the next group that has channels makes transGroupNew allocate a
    // new currentPaint.
    st->widestChannels = 0;
}

// --- Template paint and alpha state ---------------------------------------------------------------
int transTemplatePaintInit(VmContext* ctx, TransState* st) {
    // Both paints are dropped first, so after a failed call neither is left at an outdated size.
    // The template follows the current group's channels, or the largest component count if there
    // is no group.
    memFree(ctx, st->templatePaint);
    memFree(ctx, st->scratchPaint);
    st->templatePaint = st->scratchPaint = nullptr;
    int32_t n = st->currentGroup ? st->currentGroup->channelCount : st->largestComponents;
    if (n < 0) n = 0;
    // The scratch paint is made for the larger of the two counts, so it can hold colours of the
    // group as well as of the output.
    int32_t largest = st->largestComponents > n ? st->largestComponents : n;
    auto* t = static_cast<PaintNode*>(memAllocZero(ctx, transPaintNodeBytes(n)));
    auto* s = static_cast<PaintNode*>(memAllocZero(ctx, transPaintNodeBytes(largest)));
    if (!t || !s) {
        memFree(ctx, t);
        memFree(ctx, s);
        return E_VMerror;
    }
    t->kind = PK_FLAT;
    t->flags = PN_OPAQUE;
    t->highestChannel = n - 1;
    // This is the backdrop that transRegionNew copies under marks in a page group. When the output
    // keeps alpha, headers and colours stay zero, so the page starts with nothing painted.
    if (!st->outputKeepsAlpha) {
        for (uint16_t& h : t->header) h = 0x8000;
        uint16_t* c = pnColour(t);
        for (int32_t i = 0; i < n; ++i) c[i] = 0xfffe;
    }
    s->kind = PK_FLAT;
    s->highestChannel = largest - 1;
    st->templatePaint = t;
    st->scratchPaint = s;
    return 0;
}

void transAlphaStateInit(AlphaState* a) {
    // Fields are cleared as a block; the three below are the ones whose default is not zero.
    std::memset(a, 0, sizeof *a);
    a->textKnockout = 1;
    a->fillAlpha = 1.0f;
    a->strokeAlpha = 1.0f;
}

void transSetAlphaState(VmContext* ctx, TransState* st, const AlphaState* a) {
    st->alpha = *a;
    // Cleared first, so an id that matches no record leaves no mask set rather than the previous
    // one.
    st->currentSoftMask = nullptr;
    if (a->softMaskId != 0) {
        for (SoftMaskRecord* m = st->softMasks; m; m = m->next) {
            // The walk stops at the first record that is either unclaimed (id 0), which then takes
            // this id, or already carries it. The order of the list therefore decides which record
            // is bound.
            if (m->id == 0) {
                m->id = a->softMaskId;
                st->currentSoftMask = m;
                break;
            }
            if (m->id == a->softMaskId) {
                st->currentSoftMask = m;
                break;
            }
        }
    }
    // Comes last because the flags are worked out from the alpha state and mask just set.
    transUpdateOpaqueFlags(ctx, st);
}

void transSetAlphaStateGroup(VmContext* ctx, TransState* st, const AlphaState* a) {
    // Also records the state as the group's saved one, which plain transSetAlphaState leaves
    // alone.
    if (st->currentGroup) st->currentGroup->alphaSaved = *a;
    transSetAlphaState(ctx, st, a);
}

void transUpdateOpaqueFlags(VmContext*, TransState* st) {
    // All four flags start at 0 and each early return leaves them so: a paint counts as opaque
    // only if nothing below objects.
    st->fillOpaque = st->strokeOpaque = st->fillOpaqueMasked = st->strokeOpaqueMasked = 0;
    if (st->alpha.blendMode != 0) return;
    int depth = 0;
    for (TransGroup* g = st->currentGroup; g && depth < 100000; g = g->parent, ++depth) {
        // One enclosing group that is a soft mask, or began with a blend mode or mask, is enough
        // to rule out opaque painting, as is a blending space other than the default.
        if ((g->flags & GR_SOFTMASK) || g->alphaBegin.blendMode != 0 || g->alphaBegin.softMaskId != 0) return;
        if (g->blendSpace && st->defaultSpace && g->blendSpace != st->defaultSpace) return;
    }
    // A knockout group that also restores alpha does not count as knockout here.
    auto knockout = [](const TransGroup* g) { return (g->flags & GR_KNOCKOUT) && !(g->flags & GR_RESTOREALPHA); };
    // With the overprint bit clear, a knockout group anywhere up to the root rules out opaque
    // painting. With it set, the walk can end early at an isolated group whose parent is not the
    // page group, and knockout groups further out then do not matter.
    if (!(st->graphicsOverprint & 0x1)) {
        depth = 0;
        for (TransGroup* g = st->currentGroup; g && depth < 100000; g = g->parent, ++depth)
            if (knockout(g)) return;
    } else {
        depth = 0;
        for (TransGroup* g = st->currentGroup; g && depth < 100000; g = g->parent, ++depth) {
            if (g->flags & GR_PAGE) {
                int d2 = 0;
                for (TransGroup* h = st->currentGroup; h && d2 < 100000; h = h->parent, ++d2)
                    if (knockout(h)) return;
                break;
            }
            if (knockout(g)) return;
            if ((g->flags & GR_ISOLATED) && (!g->parent || !(g->parent->flags & GR_PAGE))) break;
        }
    }
    const SoftMaskRecord* m = st->currentSoftMask;
    const bool identity = !m;  // a mask record here always varies
    // Just an exact product of 1 is opaque; 0.999 is not. Since identity already requires that
    // there is no mask record, maskedMode alone decides the masked flag.
    if (st->fillFactor * st->alpha.fillAlpha == 1.0f && identity) {
        st->fillOpaque = 1;
        if (st->maskedMode || m) st->fillOpaqueMasked = 1;
    }
    if (st->strokeFactor * st->alpha.strokeAlpha == 1.0f && identity) {
        st->strokeOpaque = 1;
        if (st->maskedMode || m) st->strokeOpaqueMasked = 1;
    }
}

// --- Output colourants ----------------------------------------------------------------------------
namespace {
// The position is the bit number used below: bits 0 to 2 (0x7) are red, green and blue, bit 3
// (0x8) is gray and bits 4 to 7 (0xf0) are the four inks.
const char* const kProcessNames[8] = {"Red", "Green", "Blue", "Gray", "Cyan", "Magenta", "Yellow", "Black"};
// The match is exact, including case; -1 marks a name that is not a process colourant.
int processBit(const char* name) {
    for (int i = 0; i < 8; ++i)
        if (std::strcmp(name, kProcessNames[i]) == 0) return i;
    return -1;
}
}  // namespace

int transChooseColourantsFrom(VmContext* ctx, TransState* st, int32_t model, const char* const* names,
                              int32_t nameCount, const TransChainColourants* chain,
                              int (*accept)(void* user, const char* name), void* user) {
    // Fills st->colourantNames with the process colourants first and the extra ones behind them,
    // without repeats, and then sets the counts. Channel positions follow from this order.
    uint32_t bits = 0;
    if (nameCount < 0) nameCount = 0;
    // Limited to 64, the same limit that consider puts on the whole list.
    const int32_t override = chain ? std::min<int32_t>(chain->overrideCount, 64) : 0;
    if (model == 16 && override > 0) {
        if (!names) return E_configurationerror;
        st->separated = 1;
    } else if (model == 16) {
        if (!names) return E_configurationerror;
        for (int32_t i = 0; i < nameCount; ++i)
            if (names[i]) {
                const int b = processBit(names[i]);
                if (b >= 0) bits |= 1u << b;
            }
        // The model is inferred from the names: all four inks give 4, red, green and blue give 1,
        // gray alone gives 2. A partial set such as just Cyan falls through to 4.
        if ((bits & 0xf0) == 0xf0)
            model = 4;
        else if ((bits & 0x7) == 0x7)
            model = 1;
        else if (bits & 0x8)
            model = 2;
        else
            model = 4;
        st->separated = 1;
    }
    // Separations keep the process colourants they name; composite output has the model's set.
    uint32_t process = 0;
    // For separations named Cyan and Black, bits is 0x90 and so is process, giving two process
    // channels instead of four.
    if (st->separated)
        process = bits & (model == 1 ? 0x7u : model == 2 ? 0x8u : 0xf0u);
    else if (model == 1 || model == 8)
        process = 0x7;
    else if (model == 2)
        process = 0x8;
    else
        process = 0xf0;
    // The process colourants the output's rasters hold.
    if (chain) process |= chain->processBits & 0xffu;
    int32_t count = 0;
    if (override > 0) {
        // The blending space's own colourants are the page device's first names.
        process = 0;
        for (int32_t i = 0; i < nameCount && count < override; ++i) {
            if (!names[i]) continue;
            const VmValue nm = nameFromCString(ctx, names[i]);
            if (vmIsCode(nm)) return int(nm);
            bool listed = false;
            // Names are compared as name values, so a repeated name takes one place and does not
            // use up the override count.
            for (int32_t k = 0; k < count && !listed; ++k) listed = st->colourantNames[k] == nm;
            if (listed) continue;
            const int b = processBit(names[i]);
            if (b >= 0) process |= 1u << b;
            st->colourantNames[count++] = nm;
        }
    } else {
        // Going by bit number puts the process colourants in a fixed order, whatever order the
        // names came in.
        for (int i = 0; i < 8; ++i)
            if (process & (1u << i)) st->colourantNames[count++] = nameFromCString(ctx, kProcessNames[i]);
    }
    const int32_t processCount = count;
    // Tells whether a bit belongs to the model even when the output does not keep it. A Cyan that
    // a separation lacks is thus not listed as an extra, while Red under the four-ink model can
    // be.
    auto isProcessOfModel = [&](int b) {
        if (b < 0) return false;
        if (model == 1 || model == 8) return b <= 2;
        if (model == 2) return b == 3;
        return b >= 4;
    };
    // Extra colourants: names no process colourant covers, listed once, that the chain keeps.
    auto consider = [&](const char* name) -> int {
        // Once 64 names are held, further ones are passed over without an error.
        if (!name || count >= 64) return 0;
        const int b = processBit(name);
        if (override == 0 && (isProcessOfModel(b) || (b >= 0 && (process & (1u << b))))) return 0;
        const VmValue nm = nameFromCString(ctx, name);
        if (vmIsCode(nm)) return int(nm);
        for (int32_t k = 0; k < count; ++k)
            if (st->colourantNames[k] == nm) return 0;
        // The callback has three answers: 0 keeps the name, VM_NOTHANDLED drops it quietly, and
        // any other value ends the whole call as an error.
        if (accept) {
            const int a = accept(user, name);
            if (a == VM_NOTHANDLED) return 0;
            if (a) return a;
        }
        st->colourantNames[count++] = nm;
        return 0;
    };
    // With an answered chain, extras are taken up only while the count is below max(8, range). For
    // models 1, 2, 4 and 8 that limit is 8, for others 256; keepEvery lifts it.
    const int32_t range = model == 1 || model == 8 ? 3 : model == 2 ? 1 : model == 4 ? 4 : 256;
    auto considered = [&]() {
        return !chain || !chain->answered || count < std::max<int32_t>(8, range) || chain->keepEvery;
    };
    if (override > 0 || considered())
        for (int32_t i = 0; i < nameCount; ++i)
            if (const int e = consider(names[i])) return e;
    // considered is asked again, because the names just added may have brought the count to the
    // limit.
    if (chain && chain->equivalents && considered())
        for (int32_t i = 0; i < chain->equivalentCount && i < 4096; ++i)
            if (const int e = consider(chain->equivalents[i].name)) return e;
    st->colourantNameCount = count;
    st->processColourants = processCount;
    st->extraColourants = count - processCount;
    st->largestComponents = count;
    st->singleSeparationIndex = -1;
    st->singleModel = model;
    st->singleName = VM_NULL;
    // A lone process colourant means that the output is one separation of a larger space.
    if (processCount == 1 && count == 1) {
        int b = 0;
        while (b < 8 && !(process & (1u << b))) ++b;
        // With an override the name itself is looked up. It is copied by length into a string
        // because processBit needs a terminated one; a name that is no process colourant ends as
        // index -1.
        if (override > 0) b = processBit(std::string(nameText(st->colourantNames[0]), nameLength(st->colourantNames[0])).c_str());
        if (b < 0) b = 8;
        // Turns the bit number into the position within the colourant's own model: Magenta is bit
        // 5 and gives 1, Black is bit 7 and gives 3. Gray has no such position.
        static const int32_t kIndex[8] = {0, 1, 2, -1, 0, 1, 2, 3};
        st->singleName = st->colourantNames[0];
        st->singleSeparationIndex = b < 8 ? kIndex[b] : -1;
    } else if (processCount == 0 && count > 0) {
        st->singleName = st->colourantNames[0];
        st->singleSeparationIndex = 5;
    }
    const VmValue alphaName = nameFromCString(ctx, "ORVOAlphaAsSpot");
    for (int32_t i = processCount; i < count; ++i)
        if (st->colourantNames[i] == alphaName) st->alphaChannelIndex = i - processCount;
    return 0;
}

int transChooseColourants(VmContext* ctx, TransState* st, int32_t model, const char* const* names, int32_t nameCount,
                          int (*accept)(void* user, const char* name), void* user) {
    // Without a chain there is no override and no added process bits, and every extra name is
    // considered.
    return transChooseColourantsFrom(ctx, st, model, names, nameCount, nullptr, accept, user);
}

// --- Colourant equivalents -----------------------------------------------------------------------
int distColourantEquivalent(VmContext*, const ColourantEquivalent* table, int32_t count, const char* name,
                            uint16_t out[4]) {
    // Process colourants are refused even if the table lists them. When no entry matches, out is
    // left unchanged.
    if (!name || !table || processBit(name) >= 0) return E_undefined;
    for (int32_t i = 0; i < count; ++i)
        if (table[i].name && std::strcmp(table[i].name, name) == 0) {
            std::memcpy(out, table[i].cmyk, sizeof table[i].cmyk);
            return 0;
        }
    return E_undefined;
}

// --- Merging paints under overprint simulation --------------------------------------------------
namespace {

// Glyph runs never merge, and two rasters do not merge with each other; a raster with another kind
// can.
bool kindsMergeable(const PaintNode* top, const PaintNode* n) {
    if (top->kind == PK_GLYPHRUN || n->kind == PK_GLYPHRUN) return false;
    return !(top->kind == PK_RASTER && n->kind == PK_RASTER);
}

// Normal and overprint count as the same mode here, but multiply merges only with multiply.
bool modesMergeable(int32_t a, int32_t b) {
    const bool normalA = a == BM_NORMAL || a == BM_OVERPRINT, normalB = b == BM_NORMAL || b == BM_OVERPRINT;
    return (normalA && normalB) || (a == BM_MULTIPLY && b == BM_MULTIPLY);
}

bool sameHeaders(const PaintNode* a, const PaintNode* b) { return std::memcmp(a->header, b->header, 8) == 0; }

}  // namespace

// Answers 1 when the upper paint has named colourants, the new one has none, and both mark the
// same process colourants with equal headers.
int transPaintsMergeable(VmContext* ctx, TransState*, const PaintNode* top, int32_t topBlend, const PaintNode* n,
                         int32_t newBlend) {
    if (!upBool(ctx, UPB_SimulateOverprint) || !(n->flags & PN_OPAQUE) || !kindsMergeable(top, n)) return 0;
    if (top->ink.namedCount <= 0 || n->ink.namedCount != 0 || !modesMergeable(topBlend, newBlend)) return 0;
    const uint32_t process = top->ink.colorantBits;
    // An empty process set is not a match, even though two empty sets would compare equal.
    return process != 0 && process == n->ink.colorantBits && sameHeaders(top, n) ? 1 : 0;
}

// Answers 1 when what the upper paint marks is a subset of what the new paint marks, in named
// colourants and in process bits, so the new paint replaces all of it.
int transPaintColourantsWithinAt(VmContext* ctx, const PaintNode* top, int32_t topBlend, const PaintNode* n,
                                 int32_t newBlend) {
    if (!upBool(ctx, UPB_SimulateOverprint) || !(n->flags & PN_OPAQUE) || !kindsMergeable(top, n)) return 0;
    if (top->ink.namedCount <= 0 || n->ink.namedCount <= 0 || !modesMergeable(topBlend, newBlend)) return 0;
    // No more than 16 names are compared on either side, which keeps the loops within that many
    // entries of the names arrays.
    const int32_t tc = std::min<int32_t>(top->ink.namedCount, 16), nc = std::min<int32_t>(n->ink.namedCount, 16);
    for (int32_t i = 0; i < tc; ++i) {
        bool found = false;
        for (int32_t j = 0; j < nc && !found; ++j) found = top->ink.names[i] == n->ink.names[j];
        if (!found) return 0;
    }
    // Bits of the upper paint that the new one lacks rule it out: 0x10 against 0x30 passes, 0x50
    // against 0x30 leaves 0x40 and fails.
    if ((top->ink.colorantBits & ~n->ink.colorantBits) != 0) return 0;
    return sameHeaders(top, n) ? 1 : 0;
}

// The same test with the blend modes stored in the nodes, for paints that are already in place.
int transPaintColourantsWithin(VmContext* ctx, const PaintNode* top, const PaintNode* n) {
    return transPaintColourantsWithinAt(ctx, top, top->blendMode, n, n->blendMode);
}
