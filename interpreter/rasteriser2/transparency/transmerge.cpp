// Compositing one paint of any kind into a region (a finished group's paints
// going onto their backdrop), and the overlaps of a wrapped group's object
// paints with the object paints of its backdrop.
#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

constexpr int kMaxDepth = 100000;

bool isObjectKind(int32_t kind) { return kind == PK_GLYPHRUN || kind == PK_MASK || kind == PK_INTERSECTION; }

// The paint is composited into a paint of the region holding the same object.
int compositeInto(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, PaintNode* into,
                  PaintNode* paint, int32_t blend) {
    const int e = transCompositeColours(ctx, st, into, into, paint, source, target, blend);
    if (!e) into->flags |= PN_VISITED;
    return e;
}

// Whether the shape of a lies wholly inside b, both taken within the region.
int insideWithin(VmContext* ctx, ShapeObj* a, ShapeObj* b, ShapeObj* region, bool* inside) {
    *inside = false;
    ShapeObj* ar = nullptr;
    int e = transShapeMeet(ctx, a, region, &ar);
    if (e) return e;
    if (!ar) {
        *inside = true;
        return 0;
    }
    const VmValue rest = shapeSubtract(ctx, ar, b, 0);
    shapeReleaseRef(ctx, ar);
    if (vmIsCode(rest)) return int(rest);
    *inside = shapeIsEmpty(shapeOf(rest));
    shapeReleaseRef(ctx, shapeOf(rest));
    return 0;
}

}  // namespace

int transCompositePaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, TransRegion* region,
                        PaintNode* paint, int32_t blend) {
    if (!region || !paint) return 0;
    PaintNode* top = region->paint;
    if (top && top->kind == PK_GROUPMARK) {
        // The group marker left by a wrapped group gives way to the paint.
        PaintNode* n = transPaintNodeCopy(ctx, st, paint);
        if (!n) return E_VMerror;
        n->below = top->below;
        n->above = nullptr;
        if (n->below) n->below->above = n;
        region->paint = n;
        transPaintNodeRelease(ctx, st, top);
        return 0;
    }
    switch (paint->kind) {
    case PK_FLAT: {
        const bool opaque = paint->header[0] == 0x8000 && paint->header[1] == 0x8000 && blend == BM_NORMAL;
        return transCompositeFlatPaint(ctx, st, source, target, region, paint, blend, opaque ? 1 : 0);
    }
    case PK_GLYPHRUN:
    case PK_MASK: {
        int d = 0;
        for (PaintNode* n = top; n && d < kMaxDepth; n = n->below, ++d)
            if (n->kind == paint->kind && n->object == paint->object)
                return compositeInto(ctx, st, source, target, n, paint, blend);
        return transCompositeObjectPaint(ctx, st, source, target, region, paint->kind, paint->object, paint, blend);
    }
    case PK_RASTER:
        return transCompositeRasterPaint(ctx, st, target, region, static_cast<RasterObject*>(paint->object), paint,
                                         blend);
    case PK_INTERSECTION: {
        auto* rec = static_cast<ObjectIntersection*>(paint->object);
        if (!rec) return 0;
        int d = 0;
        for (PaintNode* n = top; n && d < kMaxDepth; n = n->below, ++d)
            if (n->kind == PK_INTERSECTION && n->object == rec)
                return compositeInto(ctx, st, source, target, n, paint, blend);
        // A paint of either member: the overlap goes on it as an intersection.
        d = 0;
        for (PaintNode* n = top; n && d < kMaxDepth; n = n->below, ++d)
            if (isObjectKind(n->kind) && n->object && (n->object == rec->first || n->object == rec->second))
                return transPushIntersectionPaint(ctx, st, target, region, n, rec, 0, paint, blend);
        return transCompositeObjectPaint(ctx, st, source, target, region, PK_INTERSECTION, rec, paint, blend);
    }
    default: return 0;
    }
}

int transResolveObjectIntersections(VmContext* ctx, TransState* st, TransGroup* group, TransRegion* region,
                                    TransRegion* backdrop, PaintNode* paint) {
    if (!region || !backdrop || !paint || !isObjectKind(paint->kind) || !paint->object || !region->shape) return 0;
    PaintNode* p = backdrop->paint;
    int d = 0;
    while (p && p->below && d++ < kMaxDepth) p = p->below;
    d = 0;
    for (; p && d < kMaxDepth; p = p->above, ++d) {
        if (!isObjectKind(p->kind) || !p->object) continue;
        int32_t bucket = -1;
        ObjectIntersection* rec = nullptr;
        int e = transIntersectObjects(ctx, st, p, paint->kind, paint->object, &bucket, &rec);
        if (e) return e;
        if (!rec) continue;
        ShapeObj* within = nullptr;
        e = transShapeMeet(ctx, rec->shape, region->shape, &within);
        if (e) return e;
        if (!within) {
            // Made for nothing here: out of the cache again (a record found
            // there may be in use elsewhere and stays).
            transIntersectionForget(ctx, st, rec, bucket);
            continue;
        }
        // Unresolved overlaps below that the new record covers go.
        PaintNode* keep = p->below;
        PaintNode* q = keep ? keep->below : nullptr;
        int k = 0;
        while (q && !e && k++ < kMaxDepth) {
            PaintNode* next = q->below;
            if (q->kind == PK_INTERSECTION && q->object && !(q->flags & PN_RESOLVED)) {
                const ShapeObj* qs = static_cast<const ObjectIntersection*>(q->object)->shape;
                bool inside = false;
                if (qs) e = insideWithin(ctx, const_cast<ShapeObj*>(qs), within, region->shape, &inside);
                if (!e && inside) {
                    if (q->above) q->above->below = q->below;
                    if (q->below) q->below->above = q->above;
                    transPaintNodeRelease(ctx, st, q);
                }
            }
            q = next;
        }
        shapeReleaseRef(ctx, within);
        if (e) return e;
        // The overlap shows the group's paint over the backdrop's object.
        e = transPushIntersectionPaint(ctx, st, group, region, p, rec, 0, paint, BM_NORMAL);
        if (e) return e;
    }
    return 0;
}
