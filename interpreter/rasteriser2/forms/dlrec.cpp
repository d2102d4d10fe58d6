// Recorded lists: the display-list object, its element table, reservation
// against the spill limits, bounding box, clip-containment tracking, clip
// marks and release.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fonts.h"
#include "formsprivate.h"
#include "kplplatform.h"

namespace {

constexpr uint64_t kObjectCost = 304;
constexpr int kGrowBy = 10;
// Each growth of the element table is charged as a whole when it happens, 10 * 16 = 160, apart
// from the cost of the payloads.
constexpr uint64_t kGrowCost = kGrowBy * 16;

void destroyList(VmContext* ctx, VmObject* o) {
    auto* l = reinterpret_cast<DlList*>(o);
    // Glyphs a list records stay in the font cache while it lives; once no
    // list that records glyphs is left, the cache may free them again (else
    // every page's glyphs stayed, and the full cache gave later pages their
    // glyphs as outlines).
    bool glyphsHeld = false;
    // Read now, because the list's memory is gone by the time the answer is needed at the end.
    const bool heldGlyphs = (l->content & DLC_GLYPHS) != 0;
    FormsGlobals* g = formsGlobals(ctx);
    if (g) {
        for (DlList** p = &g->lists; *p;) {
            if (*p == l) {
                *p = l->next;
                // p stays where it is: *p already names the following list, and stepping on would
                // leave that one out of the glyph check.
                continue;
            }
            if ((*p)->content & DLC_GLYPHS) glyphsHeld = true;
            p = &(*p)->next;
        }
    }
    if (l->freeContents) l->freeContents(ctx, l);
    memFree(ctx, l);
    // Marks are dropped only if this list recorded glyphs and the walk met no remaining list that
    // does; otherwise glyphs another list still refers to would lose their protection.
    if (g && heldGlyphs && !glyphsHeld) glyphCacheClearListMarks(ctx);
}

}  // namespace

// dlRecNewObject stamps its objects VT_DLIST, and this slot is how the object system reaches
// destroyList for that type.
void formsRegisterLists() { vmSubsystems().destroy[VT_DLIST] = destroyList; }

// Gives null without a context, without its globals or before the forms part is set up, so callers
// test the result before they use the list chain or the total.
FormsGlobals* formsGlobals(VmContext* ctx) { return ctx && ctx->g ? static_cast<FormsGlobals*>(ctx->g->forms) : nullptr; }

uint64_t dlRecTotal(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    return g ? g->total : 0;
}

uint32_t dlRecLevel(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs ? gs->nesting : 0;
}

// Walks the saved states outwards from the current one, stepping over bare clip entries, and stops
// at the nearest state saved for a device installation. Null means that no such state is on the
// stack.
DeviceNode* dlRecCaptureChain(VmContext* ctx) {
    for (void* p = gsCurrent(ctx)->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        if (s->saveKind == GSK_DEVICE) return s->chain;
        p = s->saved;
    }
    return nullptr;
}

// Takes two opposite corners in either order: {50, 80, 10, 20} becomes {10, 20, 50, 80}.
void formsNormaliseBox(const float* in, float* out) {
    out[0] = std::min(in[0], in[2]);
    out[1] = std::min(in[1], in[3]);
    out[2] = std::max(in[0], in[2]);
    out[3] = std::max(in[1], in[3]);
}

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. The sums are done in
// double so that adding 0.5 to a large float loses nothing. Not-a-number gives 0 and the
// infinities give plus or minus 2^30.
int formsRoundHalfAway(float v) {
    // Offsets far past any page (and not-a-number) are held where later sums cannot overflow.
    constexpr double kLimit = double(1 << 30);
    if (!(std::fabs(v) < kLimit)) return std::isnan(v) ? 0 : v > 0 ? 1 << 30 : -(1 << 30);
    return v >= 0 ? int(std::floor(double(v) + 0.5)) : -int(std::floor(0.5 - double(v)));
}

int formsNumbers(VmValue v, float* out, int n) { return objArrayToFloats(v, out, n); }

VmValue formsGet(VmContext* ctx, VmValue dict, int sysName) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    return dictGetSysName(ctx, vmDictOf(dict), sysName);
}

bool formsUserBool(VmContext* ctx, const char* key) { return upBool(ctx, upBoolIndex(key)); }

// Changes the list's size and the total by the same amount, because the total is later reduced by
// list->size in one go. A payload added without a charge would escape the spill limits.
void dlRecCharge(VmContext* ctx, DlList* list, int64_t bytes) {
    list->size = uint64_t(int64_t(list->size) + bytes);
    if (FormsGlobals* g = formsGlobals(ctx)) g->total = uint64_t(int64_t(g->total) + bytes);
}

// Whole-pixel distance between two placements, taken from the translation parts alone. With dm[4]
// at 10.25 in the base and 12.75 in the placement, dx is 2.5 rounded to 3.
void dlRecOffset(const GsStrokeParams* base, const GsStrokeParams* placement, int32_t* dx, int32_t* dy) {
    *dx = formsRoundHalfAway(placement->dm[4] - base->dm[4]);
    *dy = formsRoundHalfAway(placement->dm[5] - base->dm[5]);
}

// Takes the current stroke parameters but puts m in place of their matrix, so the values derived
// from the matrix have to be worked out again. For m = {0, 2, -2, 0, ...} a equals d and b equals
// -c, which sets PF_CONFORMAL; the determinant is 4 and invDet 0.25.
void dlRecPlacement(VmContext* ctx, GsStrokeParams* out, const float* m) {
    *out = dlRecParams(gsCurrent(ctx)->sp);
    std::memcpy(out->dm, m, sizeof out->dm);
    const float a = m[0], b = m[1], c = m[2], d = m[3];
    if ((a == d && b == -c) || (a == -d && b == c))
        out->paintFlags |= PF_CONFORMAL;
    else
        out->paintFlags &= ~PF_CONFORMAL;
    // Computed in double to limit cancellation. A singular matrix stores 0 as its inverse
    // determinant instead of dividing by zero.
    const double det = double(a) * d - double(b) * c;
    out->invDet = det != 0 ? float(1.0 / det) : 0.0f;
}

// Makes an empty list with one reference, which recOpen gives to the device node, and links it at
// the head of the chain that destroyList unlinks it from. Returns null when the forms globals are
// absent or memory runs out, and in both cases nothing has been charged or linked.
DlList* dlRecNewObject(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return nullptr;
    auto* l = static_cast<DlList*>(memAllocZero(ctx, sizeof(DlList)));
    if (!l) return nullptr;
    l->h.refs = 1;
    l->h.type = VT_DLIST;
    // The table lives inside the object and is released with it; only its element array is a
    // separate allocation.
    l->table = &l->tableStorage;
    l->table->formId = -1;
    l->formRecord.objNum = l->formRecord.gen = -1;
    l->size = kObjectCost;
    // The box starts inside out, so the first mark replaces all four sides without a special case.
    // A list with no marks keeps minimum above maximum, and readers must expect that.
    l->bbox[0] = l->bbox[1] = 1000000.0f;
    l->bbox[2] = l->bbox[3] = -1000000.0f;
    GsState* gs = gsCurrent(ctx);
    l->base = dlRecParams(gs->sp);
    l->placement = l->base;
    l->next = g->lists;
    g->lists = l;
    g->total += kObjectCost;
    l->markGlyphs = dlRecMarkGlyphs;
    return l;
}

// Flags the cached glyph behind each entry of each DLK_GLYPHS element again, the same way
// recGlyphMasksOnce does while recording. Entries for which no glyph block is found are passed
// over.
void dlRecMarkGlyphs(VmContext* ctx, DlList* l) {
    if (!l || !l->table) return;
    const DlTable* t = l->table;
    for (int32_t i = 0; i < t->count; ++i) {
        if (t->elements[i].kind != DLK_GLYPHS || !t->elements[i].payload) continue;
        const auto* g = static_cast<const DlGlyphs*>(t->elements[i].payload);
        for (int32_t k = 0; k < g->count; ++k)
            if (VmGlyphBlock* b = vmGlyphBlockOfData(ctx, g->entries[k].glyph))
                b->flags = (b->flags & ~VMGB_UNMARKED) | VMGB_LISTMARK | VMGB_LISTHELD;
    }
}

namespace {

int spillUnavailable(VmContext* ctx, const char* why) {
    vmSetErrorInfoName(ctx, SN_DispListSpillBytes, why);
    return E_limitcheck;
}

// The clip current when the recording device was installed.
PathObj* captureClip(VmContext* ctx) {
    for (void* p = gsCurrent(ctx)->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        if (s->saveKind == GSK_DEVICE) return s->clip;
        p = s->saved;
    }
    return nullptr;
}

// The recording grew past its bounds: an "@dlist" device goes in below the
// recording device, what was recorded is played into it, and from now on the
// recording device passes every call down to it. The call being recorded is
// then made again (DL_SPILLED), and goes to "@dlist" too.
int dlRecSpill(VmContext* ctx, DlList* list, DeviceNode* node) {
    // Returns DL_SPILLED once everything has moved, 0 when the list should simply go on recording,
    // and an error otherwise. The device is looked up before anything changes, so a missing
    // "@dlist" leaves the recording as it was.
    const DeviceDescriptor* desc = devFindDescriptor(ctx, "@dlist");
    if (!desc || !devIsNamed(ctx, desc, "@dlist") || !node || !node->next)
        return spillUnavailable(ctx, "the recording needs a display-list spill, which is not available");
    // An image taking rows cannot be cut: its rows go on into the list.
    if (list->table->imageOpen) return 0;
    DlTable* t = list->table;
    if (int e = devInsertAt(ctx, desc, node->next)) return e;
    // Read after the insertion: node->next is now the new "@dlist" node, whose private data is the
    // list that will receive the content.
    DeviceNode* spill = node->next;
    auto* target = static_cast<DlList*>(spill->priv);
    if (!target) return E_VMerror;
    // The new list is recorded under the recording's block and clip.
    target->base = list->base;
    target->placement = list->base;
    target->content |= list->content;
    if (PathObj* c = list->recClip) {
        // Retained before the old clip is released, so the path survives even if both lists
        // already share it.
        pathRetain(c);
        pathRelease(ctx, target->recClip);
        target->recClip = c;
    }
    // While this state holds, dlRecReserve answers 2 and does not start another spill, which keeps
    // the replay below from recursing into this function.
    list->state = DLS_SPILLING;
    // Each step runs only if the one before succeeded or was not handled. The pattern mark and the
    // reference clip go down first so that "@dlist" has them before the replayed elements arrive.
    int r = 0;
    if (list->objFlags & DLO_PATTERN) r = devForwardControl(ctx, 0x10008, nullptr, 0, spill);
    if (!r || r == VM_NOTHANDLED) {
        PathObj* ref = t->clipRef;
        r = devForwardControl(ctx, 0x10005, &ref, sizeof ref, spill);
    }
    if (!r || r == VM_NOTHANDLED) r = dlRecReplayNow(ctx, list, captureClip(ctx), spill);
    if (r && r != VM_NOTHANDLED) {
        // The recording cannot go on in either place.
        devRemoveNode(ctx, spill);
        list->state = DLS_RECORDING;
        return r;
    }
    // The list is no longer charged: "@dlist" holds the page content now.
    if (FormsGlobals* g = formsGlobals(ctx)) g->total -= std::min(list->size, g->total);
    // From here the recording device's slots hand their calls to node->next. The state also tells
    // dlRecFreeContents that this list's size has already left the total.
    list->state = DLS_PASSTHROUGH;
    t->flags &= ~uint32_t(DLT_COLOURPENDING);
    r = devForwardControl(ctx, 0x10011, list, sizeof *list, spill);
    if (r && r != VM_NOTHANDLED) return r;
    return DL_SPILLED;
}

}  // namespace

// Makes sure one more element fits, and spills first if a limit is passed. Returns 1 when there is
// room, 2 when there is room during a spill, 0 when memory ran out, and any other value is a code
// for the caller to return, DL_SPILLED included. A list with a colour still pending does not
// spill, since the replay would not contain that colour.
int dlRecReserve(VmContext* ctx, DlList* list, uint64_t projected, DeviceNode* node, int checkLimits) {
    int result = list->state == DLS_SPILLING ? 2 : 1;
    DlTable* t = list->table;
    if (checkLimits == 1 && !(t->flags & DLT_COLOURPENDING) && list->state == DLS_RECORDING) {
        const int32_t one = (list->objFlags & DLO_PATTERN) && ctx->patternDLLimit != 0 ? ctx->patternDLLimit
                                                                                      : ctx->up.ints[UPI_DispListSpillBytes];
        const int32_t all = ctx->up.ints[UPI_DispListTotalSpillBytes];
        // A limit of -1 spills at once and 0 means no limit. With a limit of 1000, a list of 304
        // and a new cost of 600 give 904 + 160 = 1064, so the list spills.
        bool spill = one == -1 || (one > 0 && projected + 160 > uint64_t(uint32_t(one)));
        // The limit across all lists is compared with what is charged so far; the new cost is not
        // part of this sum.
        if (!spill && all > 0) spill = dlRecTotal(ctx) + 160 > uint64_t(uint32_t(all));
        if (spill) {
            const int e = dlRecSpill(ctx, list, node);
            if (e == E_VMerror) return 0;
            if (e) return e;
        }
    }
    if (t->count >= t->capacity) {
        const int32_t cap = t->capacity + kGrowBy;
        auto* grown = static_cast<DlElement*>(memRealloc(ctx, t->elements, size_t(cap) * sizeof(DlElement)));
        // The old array and capacity are still in place here, so the list stays usable after a
        // failed growth.
        if (!grown) return 0;
        t->elements = grown;
        t->capacity = cap;
        dlRecCharge(ctx, list, int64_t(kGrowCost));
    }
    return result;
}

// Turns dlRecReserve's answers into the usual 0 or error code and passes 1 or 2 out through
// reserved for dlRecAppend. The cost serves only the limit test; the caller charges it once the
// payload exists.
int dlRecReserveFor(VmContext* ctx, DlList* list, int64_t cost, DeviceNode* node, int limits, int* reserved) {
    const int r = dlRecReserve(ctx, list, list->size + uint64_t(cost), node, limits);
    if (r == 0) return E_VMerror;
    if (r != 1 && r != 2) return r;
    *reserved = r;
    return 0;
}

// Needs a successful dlRecReserve just before, because the capacity is not checked here.
// DLT_LASTPATH stays set only while the newest element is a path or shape, which lets recClipOnce
// turn that element into a clip.
int dlRecAppend(VmContext* ctx, DlList* list, int32_t kind, void* payload, int reserved) {
    (void)ctx;
    DlTable* t = list->table;
    DlElement& e = t->elements[t->count++];
    e.kind = kind;
    e.spare = 0;
    e.payload = payload;
    if (kind == DLK_PATH || kind == DLK_SHAPE)
        t->flags |= DLT_LASTPATH;
    else
        t->flags &= ~DLT_LASTPATH;
    return reserved == 2 ? VM_PUSHED : 0;
}

// An estimate for the limits, not an allocation size. Four segments of which one is a glyph cost
// 33 * 4 + 8 + 96 = 236.
int64_t dlRecPathCost(const PathObj* path) {
    int64_t glyphs = 0;
    for (int i = 0; i < path->count; ++i)
        if (path->kinds[i] == SEG_GLYPH) ++glyphs;
    return 33 * int64_t(path->count) + 8 * glyphs + 96;
}

int64_t dlRecShapeCost(const ShapeObj* s) { return 16 * int64_t(s->bandCount) + 4 * int64_t(s->spanWords) + 88; }

void dlRecGrowBBoxPath(VmContext* ctx, DlList* list, PathObj* path) {
    if (path->count == 0) {
        if (path->shape) dlRecGrowBBoxShape(list, path->shape);
        return;
    }
    if (!(path->boundsState & PB_VALID)) pathComputeBBox(ctx, path);
    const float* b = path->bounds;  // x min, x max, y min, y max
    // Path bounds pair the x values first while the list's box is x min, y min, x max, y max,
    // hence the crossed indices. Bounds {10, 50, 20, 80} give {10, 20, 50, 80} on an empty list.
    list->bbox[0] = std::fmin(list->bbox[0], b[0]);
    list->bbox[1] = std::fmin(list->bbox[1], b[2]);
    list->bbox[2] = std::fmax(list->bbox[2], b[1]);
    list->bbox[3] = std::fmax(list->bbox[3], b[3]);
}

void dlRecGrowBBoxShape(DlList* list, const ShapeObj* s) {
    if (!s || s->bandCount == 0) return;
    list->bbox[0] = std::fmin(list->bbox[0], float(s->xmin));
    list->bbox[1] = std::fmin(list->bbox[1], float(s->ymin));
    list->bbox[2] = std::fmax(list->bbox[2], float(s->xmax));
    list->bbox[3] = std::fmax(list->bbox[3], float(s->ymax));
}

// A shape lies inside a clip when intersecting the two gives the shape back unchanged. Leaving the
// reference clip drops both flags, while leaving just the current clip drops DLT_INSIDE_CLIP.
// Nothing here sets a flag again, so one mark outside settles it until control 0x10005 gives a new
// reference clip.
void dlRecTrackShapeInClip(VmContext* ctx, DlList* list, ShapeObj* shape) {
    DlTable* t = list->table;
    if (!(t->flags & DLT_INSIDE_REF) || !t->clipRef) return;
    ShapeObj* ref = t->clipRef->shape;
    bool inside = false;
    if (ref && shape) {
        const VmValue x = shapeIntersect(ctx, shape, ref, 1);
        inside = !vmIsCode(x) && shapeEqual(shapeOf(x), shape);
    }
    if (!inside) {
        t->flags &= ~(DLT_INSIDE_REF | DLT_INSIDE_CLIP);
        return;
    }
    GsState* gs = gsCurrent(ctx);
    ShapeObj* clip = gs->clip ? gs->clip->shape : nullptr;
    bool inClip = false;
    if (clip && shape) {
        const VmValue x = shapeIntersect(ctx, shape, clip, 1);
        inClip = !vmIsCode(x) && shapeEqual(shapeOf(x), shape);
    }
    if (!inClip) t->flags &= ~DLT_INSIDE_CLIP;
}

// Tries cheap tests on the bounds before it scan-converts the path. An empty path that carries a
// shape is judged by that shape.
void dlRecTrackPathInClip(VmContext* ctx, DlList* list, PathObj* path, int rule) {
    DlTable* t = list->table;
    if (!(t->flags & DLT_INSIDE_REF) || !t->clipRef) return;
    if (path->count == 0 && path->shape) {
        dlRecTrackShapeInClip(ctx, list, path->shape);
        return;
    }
    if (!(path->boundsState & PB_VALID)) pathComputeBBox(ctx, path);
    ShapeObj* ref = t->clipRef->shape;
    bool boundsInside = false;
    if (ref) {
        const float* b = path->bounds;
        boundsInside = b[0] > float(ref->xmin) && b[1] < float(ref->xmax) && b[2] > float(ref->ymin) &&
                       b[3] < float(ref->ymax);
        // Strictly inside a rectangle's bounds means inside the rectangle, so no shape is needed,
        // provided DLT_INSIDE_CLIP is already lost and cannot change either.
        if (boundsInside && (ref->h.attrs & SH_RECT) && !(t->flags & DLT_INSIDE_CLIP)) return;
    }
    const VmValue s = shapeFromPath(ctx, path, rule == 2 ? 2 : rule, kScanNoClip);
    // Without a shape the bounds have to decide: DLT_INSIDE_REF survives if they were inside, but
    // nothing was proved about the current clip.
    if (vmIsCode(s)) {
        if (!boundsInside) t->flags &= ~DLT_INSIDE_REF;
        t->flags &= ~DLT_INSIDE_CLIP;
        return;
    }
    dlRecTrackShapeInClip(ctx, list, shapeOf(s));
    shapeReleaseRef(ctx, shapeOf(s));
}

// Keeps at most one mark for a nesting level, with levels rising towards the head. VM_NOTHANDLED
// says that this level is already marked and is not a failure.
int dlClipMarkPush(VmContext* ctx, DlList* list) {
    const uint32_t level = dlRecLevel(ctx);
    if (list->marks && list->marks->level >= level) return VM_NOTHANDLED;
    auto* m = static_cast<DlClipMark*>(memAlloc(ctx, sizeof(DlClipMark)));
    if (!m) return E_VMerror;
    m->level = level;
    m->next = list->marks;
    list->marks = m;
    return 0;
}

// Returns how many marks went, which is the count a DLK_CLIPRESTORE element stores. With marks at
// 1, 3 and 4 and the current level 2, it removes 4 and 3, returns 2 and leaves 1. With all set, a
// mark at level 0 goes too.
int dlClipMarksPop(VmContext* ctx, DlList* list, int all) {
    const uint32_t level = all ? 0 : dlRecLevel(ctx);
    int n = 0;
    while (list->marks && (all || list->marks->level > level)) {
        DlClipMark* m = list->marks;
        list->marks = m->next;
        memFree(ctx, m);
        ++n;
    }
    return n;
}

int32_t dlRecFormId(const DlList* list) { return (list->objFlags & DLO_TABLE) ? list->table->formId : -1; }

uint32_t dlRecContentFlags(const DlList* list) { return list->content; }

// Must match what each recorder took: one reference or allocation is given back here for each one
// made there. Kinds that hold a plain value, such as DLK_FILL and DLK_CLIPRESTORE, fall to the
// default because they own nothing. The element is blanked afterwards, so a second call does
// nothing.
void dlRecFreeElement(VmContext* ctx, DlElement* e) {
    switch (e->kind) {
    case DLK_COLOUR:
    case DLK_COLOURCONTROL:
        if (auto* c = static_cast<DlColour*>(e->payload)) {
            colourRelease(ctx, &c->colour);
            memFree(ctx, c);
        }
        break;
    case DLK_HALFTONE:
        if (auto* h = static_cast<DlHalftone*>(e->payload)) {
            objRelease(ctx, h->halftone);
            objRelease(ctx, h->htDict);
            memFree(ctx, h);
        }
        break;
    case DLK_TRANSFER:
        if (auto* t = static_cast<DlTransfer*>(e->payload)) {
            for (VmValue v : t->transfer) objRelease(ctx, v);
            objRelease(ctx, t->blackGen);
            objRelease(ctx, t->ucr);
            memFree(ctx, t);
        }
        break;
    case DLK_PATH:
    case DLK_CLIPPATH:
    case DLK_CLIPSAVEPATH:
    case DLK_CLIPRECPATH:
        if (auto* p = static_cast<DlPath*>(e->payload)) {
            pathRelease(ctx, p->path);
            memFree(ctx, p);
        }
        break;
    case DLK_SHAPE:
    case DLK_CLIPSHAPE:
    case DLK_CLIPSAVESHAPE:
        if (auto* s = static_cast<DlShape*>(e->payload)) {
            if (s->shape) shapeReleaseRef(ctx, s->shape);
            memFree(ctx, s);
        }
        break;
    case DLK_IMAGE:
        if (auto* im = static_cast<DlImage*>(e->payload)) {
            for (int i = 0; i < im->blockCount; ++i) memFree(ctx, im->blocks[i].data);
            memFree(ctx, im->blocks);
            // image.colour is set only when a colour was copied into the payload, so it tells
            // whether im->colour holds anything to release.
            if (im->image.colour) colourRelease(ctx, &im->colour);
            pathRelease(ctx, im->image.outline);
            memFree(ctx, im);
        }
        break;
    case DLK_SHOWGLYPH:
        if (auto* g = static_cast<DlShownGlyph*>(e->payload)) {
            objRelease(ctx, g->font);
            objRelease(ctx, g->selector);
            memFree(ctx, g);
        }
        break;
    case DLK_FILLSTATE:
    case DLK_STROKESTATE:
    case DLK_GLYPHS:
    case DLK_OVERPRINT:
    // Dash lengths, glyph entries and control data sit in the same allocation as their header, so
    // one free covers them.
    case DLK_CONTROL: memFree(ctx, e->payload); break;
    default: break;
    }
    e->kind = 0;
    e->payload = nullptr;
}

// Empties the list but leaves the object itself to destroyList. Pointers and counts are reset as
// they go, so the table reads as empty afterwards.
uint64_t dlRecFreeContents(VmContext* ctx, DlList* list) {
    DlTable* t = list->table;
    for (int32_t i = 0; i < t->count; ++i) dlRecFreeElement(ctx, &t->elements[i]);
    memFree(ctx, t->elements);
    t->elements = nullptr;
    t->count = t->capacity = 0;
    pathRelease(ctx, t->clipRef);
    t->clipRef = nullptr;
    pathRelease(ctx, list->recClip);
    list->recClip = nullptr;
    dlClipMarksPop(ctx, list, 1);
    // A list in pass-through had its size taken off the total when it spilled, and subtracting it
    // again would lower the share of the other lists.
    if (list->state != DLS_RECORDING) return uint64_t(list->state - 1);
    if (FormsGlobals* g = formsGlobals(ctx)) g->total -= list->size <= g->total ? list->size : g->total;
    return list->size;
}

FormDisplayListRecord* formDisplayListRecord(void* list) {
    auto* l = static_cast<DlList*>(list);
    return l && l->h.type == VT_DLIST ? &l->formRecord : nullptr;
}

// Returns 0 and leaves both outputs alone if the record is null, is not a form or has a negative
// object number. recControlOnce relies on this to keep the -1 values in the list's record.
int formObjectOf(const void* formRecord, int32_t* objNum, int32_t* gen) {
    auto* f = static_cast<const FormRecord*>(formRecord);
    if (!f || f->h.type != VT_FORM || f->objNum < 0) return 0;
    if (objNum) *objNum = f->objNum;
    if (gen) *gen = f->gen;
    return 1;
}
