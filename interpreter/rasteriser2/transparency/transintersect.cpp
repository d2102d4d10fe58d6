// Where two object paints (glyph runs, image masks, or earlier overlaps of
// them) lie on top of each other inside a region, the overlap is recorded once
// as an intersection paint, through a cache of intersection shapes keyed by
// the pair of objects. And the batch of fills collected while text knockout
// nesting is active.
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Records where object paints overlap in a region, and gathers fills into batches. For a newly
// added paint, transIntersectNewObject walks the paints below it, gets a cached record for each
// pair from transIntersectObjects and pushes a paint for any overlap not already covered. The
// cache owns the records and their shapes, while paint nodes just point at them, so records must
// outlive those paints. Fill batches are separate: transDeferFill joins fills of one key until one
// that cannot join makes it flush, and markFlags[10] tells whether a batch is open. The constant
// bounds the walks along linked lists.
constexpr int kMaxDepth = 100000;

bool isObjectKind(int32_t kind) { return kind == PK_GLYPHRUN || kind == PK_MASK || kind == PK_INTERSECTION; }

// Addresses are divided by 8 before they are added. The sum is the same in either order, so (A, B)
// and (B, A) share a bucket, but the lookup compares first and second separately and keeps them as
// two records.
int32_t bucketOf(const void* a, const void* b) {
    return int32_t((uintptr_t(a) / 8 + uintptr_t(b) / 8) % uintptr_t(kIntersectionBuckets));
}

// The shape of an object of a kind (one reference).
int shapeOfObject(VmContext* ctx, TransState* st, int32_t kind, void* object, ShapeObj** out) {
    PaintNode probe{};
    probe.kind = kind;
    probe.object = object;
    return transObjectShape(ctx, st, &probe, out);
}

}  // namespace

int transIntersectObjects(VmContext* ctx, TransState* st, const PaintNode* lower, int32_t kind, void* object,
                          int32_t* bucket, ObjectIntersection** out) {
    *out = nullptr;
    *bucket = -1;
    if (!lower || !isObjectKind(lower->kind) || !lower->object || !isObjectKind(kind) || !object) return E_limitcheck;
    // The bucket table is made on first use and stays until transIntersectionsFree.
    if (!st->intersections) {
        st->intersections =
            static_cast<ObjectIntersection**>(memAllocZero(ctx, sizeof(ObjectIntersection*) * kIntersectionBuckets));
        if (!st->intersections) return E_VMerror;
    }
    const int32_t b = bucketOf(lower->object, object);
    int d = 0;
    // On a hit, bucket stays -1. A caller can so tell a record found in the cache from one made by
    // this call, which matters when it wants to drop the record again.
    for (ObjectIntersection* r = st->intersections[b]; r && d < kMaxDepth; r = r->next, ++d)
        if (r->first == lower->object && r->second == object) {
            *out = r;
            return 0;
        }
    ShapeObj* a = nullptr;
    int e = transObjectShape(ctx, st, lower, &a);
    if (e) return e;
    ShapeObj* s = nullptr;
    e = shapeOfObject(ctx, st, kind, object, &s);
    if (e) {
        shapeReleaseRef(ctx, a);
        return e;
    }
    ShapeObj* both = nullptr;
    e = transShapeMeet(ctx, a, s, &both);
    // Both input shapes are released whether or not the meet succeeded; only the overlap is kept
    // from here on.
    shapeReleaseRef(ctx, a);
    shapeReleaseRef(ctx, s);
    // Objects that do not overlap return 0 with no record, so the caller must test out as well as
    // the error. Nothing is cached for such a pair.
    if (e || !both) return e;
    auto* r = static_cast<ObjectIntersection*>(memAllocZero(ctx, sizeof(ObjectIntersection)));
    if (!r) {
        shapeReleaseRef(ctx, both);
        return E_VMerror;
    }
    // The record takes over the reference to the overlap, which is released when the record is
    // forgotten or the cache is freed.
    r->shape = both;
    r->firstIsIntersection = lower->kind == PK_INTERSECTION ? 1 : 0;
    r->secondIsIntersection = kind == PK_INTERSECTION ? 1 : 0;
    r->first = lower->object;
    r->second = object;
    r->next = st->intersections[b];
    st->intersections[b] = r;
    *bucket = b;
    *out = r;
    return 0;
}

void transIntersectionForget(VmContext* ctx, TransState* st, ObjectIntersection* record, int32_t bucket) {
    // A bucket of -1, as given for a record that was already cached, makes this do nothing, so a
    // shared record stays.
    if (!record || !st->intersections || bucket < 0 || bucket >= kIntersectionBuckets) return;
    // Walking the links rather than the records lets the head of the bucket be unlinked like any
    // other entry.
    ObjectIntersection** at = &st->intersections[bucket];
    int d = 0;
    while (*at && *at != record && d++ < kMaxDepth) at = &(*at)->next;
    if (*at != record) return;
    *at = record->next;
    shapeReleaseRef(ctx, record->shape);
    memFree(ctx, record);
}

// Intersection paints hold plain pointers to these records, so none may be read after this. The
// table pointer is cleared, and the next intersection builds a new table.
void transIntersectionsFree(VmContext* ctx, TransState* st) {
    if (!st->intersections) return;
    for (int32_t b = 0; b < kIntersectionBuckets; ++b)
        for (ObjectIntersection* r = st->intersections[b]; r;) {
            // The link is read before the record that holds it is freed.
            ObjectIntersection* next = r->next;
            shapeReleaseRef(ctx, r->shape);
            memFree(ctx, r);
            r = next;
        }
    memFree(ctx, st->intersections);
    st->intersections = nullptr;
}

int transPushIntersectionPaint(VmContext* ctx, TransState* st, TransGroup* target, TransRegion* region,
                               const PaintNode* lower, ObjectIntersection* record, int resolved, PaintNode* paint,
                               int32_t blend) {
    PaintNode* n = transPaintNodeNew(ctx, st, target, PK_INTERSECTION, lower, lower->blendMode, 0);
    if (!n) return E_VMerror;
    // The new paint takes the lower paint's flags except resolved and visited. Resolved is then
    // set again if the caller asks for it or the region's top paint has it.
    n->flags = lower->flags & ~(PN_RESOLVED | PN_VISITED);
    if (resolved || (region->paint && (region->paint->flags & PN_RESOLVED))) n->flags |= PN_RESOLVED;
    n->object = record;
    // The overlap shows the paint over what the lower object painted there.
    const int e = transCompositeColours(ctx, st, n, n, paint, target, target, blend);
    // The node is linked in after the colours succeed, so a failure releases it and leaves the
    // region's list as it was.
    if (e) {
        transPaintNodeRelease(ctx, st, n);
        return e;
    }
    n->below = region->paint;
    n->above = nullptr;
    if (region->paint) region->paint->above = n;
    region->paint = n;
    region->flags |= RG_OBJECTS;
    return 0;
}

namespace {

// Ignores bit 0 of the flags and the family bits in 0x01fc0000; all else that is compared must
// match exactly.
bool samePaint(const PaintNode* a, const PaintNode* b) {
    if (a->blendMode != b->blendMode || (a->flags & ~1u) != (b->flags & ~1u)) return false;
    if ((a->family & ~0x01fc0000u) != (b->family & ~0x01fc0000u)) return false;
    if (a->pendingOpacity != b->pendingOpacity || a->highestChannel != b->highestChannel) return false;
    if (std::memcmp(a->header, b->header, sizeof a->header) != 0) return false;
    // highestChannel is an index, so 3 means four colour words, or 8 bytes. With -1 there are no
    // colours to compare and the paints are equal.
    const int32_t words = a->highestChannel + 1;
    return words <= 0 || std::memcmp(pnColour(a), pnColour(b), size_t(words) * 2) == 0;
}

// rec's shape within the region less the intersection paints between top and lower.
int remainingOverlap(VmContext* ctx, TransRegion* region, const ObjectIntersection* rec, const PaintNode* top,
                     const PaintNode* lower, bool* left) {
    *left = false;
    ShapeObj* o = nullptr;
    // No overlap inside the region returns 0 with left still false, just as a fully covered
    // overlap does.
    int e = transShapeMeet(ctx, rec->shape, region->shape, &o);
    if (e || !o) return e;
    int d = 0;
    // Each intersection paint above lower takes its area away, and the walk stops early once
    // nothing remains. If a 10 by 10 overlap already lies under one such paint of the same area,
    // left ends up false.
    for (const PaintNode* p = top; p && p != lower && d < kMaxDepth && !shapeIsEmpty(o); p = p->below, ++d) {
        if (p->kind != PK_INTERSECTION || !p->object) continue;
        const ShapeObj* other = static_cast<const ObjectIntersection*>(p->object)->shape;
        if (!other) continue;
        // The subtraction gives either a new shape or an error code, and the old shape is released
        // in both cases.
        const VmValue rest = shapeSubtract(ctx, o, const_cast<ShapeObj*>(other), 0);
        if (vmIsCode(rest)) {
            shapeReleaseRef(ctx, o);
            return int(rest);
        }
        shapeReleaseRef(ctx, o);
        o = shapeOf(rest);
    }
    *left = !shapeIsEmpty(o);
    shapeReleaseRef(ctx, o);
    return 0;
}

}  // namespace

int transIntersectNewObject(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target,
                            TransRegion* region, PaintNode* from, PaintNode* paint, int32_t blend) {
    // The new paint must already be on top of the region when this is called. With no paint there,
    // or one of a kind that has no object shape, there is nothing to do.
    PaintNode* added = region->paint;
    if (!added || !from || !isObjectKind(added->kind)) return 0;
    const bool textKnockout = source && source->alphaSaved.textKnockout;
    // From the remembered paint up to the one right under the new paint; the
    // pushes go on top, so the walk is bounded by the new paint.
    int d = 0;
    for (PaintNode* l = from; l && l != added && d < kMaxDepth; l = l->above, ++d) {
        if (!isObjectKind(l->kind) || !l->object) continue;
        if (added->kind == PK_INTERSECTION &&
            transIntersectionInvolves(l, static_cast<const ObjectIntersection*>(added->object)))
            continue;
        // With source-over blending, the paint directly under the new one gets no intersection
        // paint.
        if (blend == BM_SOURCEOVER && l->above == added) continue;
        // Under text knockout, a glyph run with the same paint as the new one is skipped when the
        // new paint's blend mode is normal.
        if (added->blendMode == BM_NORMAL && l->kind == PK_GLYPHRUN && textKnockout && samePaint(l, added)) continue;
        int32_t bucket = -1;
        ObjectIntersection* rec = nullptr;
        int e = transIntersectObjects(ctx, st, l, added->kind, added->object, &bucket, &rec);
        if (e) return e;
        if (!rec) continue;
        bool left = false;
        // The search starts at the region's current top, not at the new paint, so overlaps pushed
        // earlier in this walk are subtracted too.
        e = remainingOverlap(ctx, region, rec, region->paint, l, &left);
        if (e) return e;
        if (!left) {
            // A record made for nothing: out of the cache again.
            transIntersectionForget(ctx, st, rec, bucket);
            continue;
        }
        e = transPushIntersectionPaint(ctx, st, target, region, l, rec, 0, paint, blend);
        if (e) return e;
    }
    return 0;
}

// --- Fill batches -----------------------------------------------------------------------------
void transFillBatchFree(VmContext* ctx, TransState* st) {
    FillBatch* b = st->fillBatch;
    // The pointer and its flag are cleared together, before the null test, so the call is valid
    // without a batch and leaves no flag behind.
    st->fillBatch = nullptr;
    st->markFlags[10] = 0;
    if (!b) return;
    if (b->pending) shapeReleaseRef(ctx, b->pending);
    if (b->accumulated) shapeReleaseRef(ctx, b->accumulated);
    memFree(ctx, b);
}

namespace {

// Adds a shape to a union, leaving the caller's own reference alone. The first shape is just
// retained; after that the union replaces the old shape, which is released once the new one
// exists, so a failure leaves the union as it was.
int unite(VmContext* ctx, ShapeObj** into, ShapeObj* shape) {
    if (!*into) {
        *into = shapeOf(shapeRetain(ctx, shape));
        return 0;
    }
    const VmValue u = shapeUnion(ctx, *into, shape, 0);
    if (vmIsCode(u)) return int(u);
    shapeReleaseRef(ctx, *into);
    *into = shapeOf(u);
    return 0;
}

}  // namespace

// Takes over the caller's reference to shape and releases it on success and on failure; what the
// batch needs it retains for itself.
int transDeferFill(VmContext* ctx, TransState* st, ShapeObj* shape, int32_t key) {
    if (!shape) return 0;
    int e = 0;
    FillBatch* b = st->markFlags[10] ? st->fillBatch : nullptr;
    if (b) {
        bool flush = b->key != key;
        // Outside text knockout, a fill that overlaps the batch must not join it. With the same
        // key, a fill over 5 to 15 following one over 0 to 10 flushes the batch first; under
        // knockout the two are united.
        if (!flush && !st->alpha.textKnockout && b->accumulated) {
            ShapeObj* o = nullptr;
            e = transShapeMeet(ctx, shape, b->accumulated, &o);
            if (o) shapeReleaseRef(ctx, o);
            // Just the existence of an overlap counts, so its shape is released at once. If the
            // test itself fails, the batch is neither flushed nor extended.
            flush = !e && o;
        }
        if (!e && flush) {
            // The device paints the batch; a batch it leaves behind is dropped.
            e = st->flushFillBatch ? st->flushFillBatch(ctx, st) : E_configurationerror;
            transFillBatchFree(ctx, st);
        }
        // Read again because the flush has freed the old batch; b is then null and the shape
        // starts a new one below.
        b = st->markFlags[10] ? st->fillBatch : nullptr;
    }
    if (!e && b) {
        e = unite(ctx, &b->pending, shape);
        if (!e) e = unite(ctx, &b->accumulated, shape);
    } else if (!e) {
        b = static_cast<FillBatch*>(memAllocZero(ctx, sizeof(FillBatch)));
        if (!b) {
            e = E_VMerror;
        } else {
            // Clears any batch still held by the state while its flag was off, before the pointer
            // is overwritten.
            transFillBatchFree(ctx, st);
            b->key = key;
            b->pending = shapeOf(shapeRetain(ctx, shape));
            b->accumulated = shapeOf(shapeRetain(ctx, shape));
            b->box[0] = shape->xmin;
            b->box[1] = shape->ymin;
            b->box[2] = shape->xmax;
            b->box[3] = shape->ymax;
            st->fillBatch = b;
            st->markFlags[10] = 1;
        }
    }
    shapeReleaseRef(ctx, shape);
    return e;
}
