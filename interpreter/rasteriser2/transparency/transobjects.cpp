// Glyph runs and image masks added to a group as object paints: the object's
// shape cuts the regions, the paint goes on their stacks with the object, and
// the compositor later composites the object in a pass of its own, clipped to
// its shape.
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Bounds the walks down a paint stack's below links, so a looped chain still ends; nodes deeper
// than this are ignored.
constexpr int kMaxDepth = 100000;

// Replaces *m with *m minus o. The old shape is released only once the new one exists, so on
// failure *m is unchanged and still the caller's to release.
int subtractInto(VmContext* ctx, ShapeObj** m, ShapeObj* o) {
    const VmValue rest = shapeSubtract(ctx, *m, o, 0);
    if (vmIsCode(rest)) return int(rest);
    shapeReleaseRef(ctx, *m);
    *m = shapeOf(rest);
    return 0;
}

// Zeroes words 2 and 3 through the whole stack and leaves words 0 and 1. A stack copied from a
// backdrop thus keeps its colour and alpha but counts nothing as painted by the group itself.
void clearGroupAlpha(TransRegion* r) {
    int d = 0;
    for (PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d) n->header[2] = n->header[3] = 0;
}

// Hands back a reference the caller must release, whether the area is the shared clip or a fresh
// rectangle; null means the rectangle could not be made.
ShapeObj* tileArea(VmContext* ctx, TransState* st) {
    if (st->tiles.areaClip) return shapeOf(shapeRetain(ctx, st->tiles.areaClip));
    const VmValue r = shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
    return vmIsCode(r) ? nullptr : shapeOf(r);
}

// Where the search for overlapped objects starts: the bottom of an unresolved
// stack, else the paint just above its topmost flat paint.
PaintNode* rememberedPaint(PaintNode* top) {
    if (!top) return nullptr;
    PaintNode* lowest = top;
    int d = 0;
    while (lowest->below && d++ < kMaxDepth) lowest = lowest->below;
    if (!(top->flags & PN_RESOLVED)) return lowest;
    d = 0;
    // For a resolved stack of object A over flat F, the search passes A, finds F and answers A.
    // With F on top there is nothing above it, so F itself is the answer.
    for (PaintNode* p = top; p && d < kMaxDepth; p = p->below, ++d)
        if (p->kind == PK_FLAT) return p->above ? p->above : p;
    return lowest;
}

// The marks with flag 0x10 the current tile counted.
int32_t flaggedInTile(const TransState* st) {
    const TransTileGrid& g = st->tiles;
    // Without a tile grid, or with a current tile outside it, the count is 0, which mergeAllowed
    // reads as no restriction.
    if (!g.tiles || g.column < 0 || g.row < 0 || g.column >= g.columns || g.row >= g.rows) return 0;
    return g.tiles[size_t(g.row) * size_t(g.columns) + size_t(g.column)].flaggedMarks;
}

// Whether an object paint settles at once over a resolved stack, and on what:
// the first flat paint (the template backdrop at a page group when there is
// none). Only a settled flat paint on top takes it: a settled object paint
// holds that flat and its own paint alone, so where two of them overlap, an
// unsettled overlap's pass that puts each in place of the layer would keep
// only the upper one.
bool mergeAllowed(const TransState* st, const TransGroup* target, PaintNode* top, const PaintNode* paint,
                  int32_t blend, PaintNode** source) {
    *source = nullptr;
    // An empty or unresolved stack has nothing settled to composite onto, so the new paint must
    // wait for the later pass.
    if (!top || !(top->flags & PN_RESOLVED)) return false;
    PaintNode* flat = nullptr;
    int d = 0;
    for (PaintNode* p = top; p && d < kMaxDepth; p = p->below, ++d)
        if (p->kind == PK_FLAT) {
            flat = p;
            break;
        }
    // The source is reported even when the answer turns out to be false: transPushObjectPaint
    // still reads it to decide whether the new node may stay opaque.
    if (flat) {
        *source = flat;
    } else if (target && (target->flags & GR_PAGE)) {
        *source = st->templatePaint;
    }
    // With no flat in the stack, flat is null and differs from top, so the template backdrop is
    // only reported, not merged onto.
    if (flat != top) return false;
    const bool opaque = paint->header[0] == 0x8000 && paint->header[1] == 0x8000 &&
                        (blend == BM_NORMAL || blend == BM_OVERPRINT);
    // In a tile with flagged marks only a paint with full words 0 and 1 and a normal or overprint
    // blend settles at once; a half-opaque one, 0x4000, is left for the pass.
    return flaggedInTile(st) == 0 || opaque;
}

}  // namespace

// Unites the glyph bitmaps, clips the union to the tile area and stores it in the run. Later calls
// return that stored shape whatever the tile or soft mask depth is by then. On success the caller
// owns one reference in *out.
int transGlyphRunShape(VmContext* ctx, TransState* st, GlyphRunObject* run, ShapeObj** out) {
    *out = nullptr;
    if (run->cached) {
        *out = shapeOf(shapeRetain(ctx, run->cached));
        return 0;
    }
    // The base is retained because the loop releases its accumulator after each union; without the
    // extra reference the run's own base would be used up.
    VmValue acc = run->base ? shapeRetain(ctx, run->base) : shapeEmpty(ctx);
    if (vmIsCode(acc)) return int(acc);
    ShapeObj* s = shapeOf(acc);
    for (int32_t i = 0; i < run->count; ++i) {
        const GlyphPlacement& p = run->runs[i];
        // Glyphs without pixels, such as spaces, add nothing to the shape.
        if (!p.glyph || p.glyph->width == 0 || p.glyph->height == 0) continue;
        // A placement covers the rows y - height to y - 1.
        const VmValue gv = glyphBitmapToShape(ctx, p.glyph, p.x, p.y - int32_t(p.glyph->height));
        if (vmIsCode(gv)) {
            shapeReleaseRef(ctx, s);
            return int(gv);
        }
        // The union is a new shape, so both inputs are released afterwards, the glyph's shape
        // before the result is even checked so that the error path has only s left to drop.
        const VmValue u = shapeUnion(ctx, s, shapeOf(gv), 0);
        shapeReleaseRef(ctx, shapeOf(gv));
        if (vmIsCode(u)) {
            shapeReleaseRef(ctx, s);
            return int(u);
        }
        shapeReleaseRef(ctx, s);
        s = shapeOf(u);
    }
    ShapeObj* area = tileArea(ctx, st);
    if (!area) {
        shapeReleaseRef(ctx, s);
        return E_VMerror;
    }
    const VmValue c = shapeIntersect(ctx, s, area, 0);
    shapeReleaseRef(ctx, area);
    shapeReleaseRef(ctx, s);
    if (vmIsCode(c)) return int(c);
    s = shapeOf(c);
    // Inside a soft mask the run's own area narrows the shape further, and this happens before
    // caching so the stored shape includes it.
    if (st->softMaskDepth > 0 && run->area) {
        const VmValue d = shapeIntersect(ctx, s, run->area, 0);
        shapeReleaseRef(ctx, s);
        if (vmIsCode(d)) return int(d);
        s = shapeOf(d);
    }
    // The cache takes a reference of its own, dropped in transGlyphRunsFree; the one in s passes
    // to the caller.
    run->cached = shapeOf(shapeRetain(ctx, s));
    *out = s;
    return 0;
}

namespace {

// The outline a glyph-cache block keeps in its last header word, or none.
PathObj* cachedOutline(VmContext* ctx, const CachedGlyph* g) {
    // The returned path is borrowed from the glyph block, so callers must copy it before changing
    // it.
    VmGlyphBlock* b = vmGlyphBlockOfData(ctx, g);
    if (!b || !(b->flags & VMGB_COUNTEDREF) || b->headerSize < sizeof(VmValue)) return nullptr;
    VmValue ref;
    // The reference occupies the end of the header: with a 40-byte header and an 8-byte value it
    // is read from offset 32. The flag and size tests above must come first, or these bytes might
    // be something else.
    std::memcpy(&ref, reinterpret_cast<const uint8_t*>(b) + b->headerSize - sizeof(VmValue), sizeof ref);
    if (!vmIsHeap(ref) || vmObj(ref)->type != VT_PATH) return nullptr;
    return pathOf(ref);
}

}  // namespace

// Joins the cached outlines of the run's glyphs into one path owned by the caller. A return of 0
// with a null *out means no outline is available, which is not an error.
int transGlyphRunOutline(VmContext* ctx, TransState*, const PaintNode* node, PathObj** out) {
    *out = nullptr;
    if (!node || node->kind != PK_GLYPHRUN || !node->object) return 0;
    const auto* run = static_cast<const GlyphRunObject*>(node->object);
    PathObj* acc = nullptr;
    for (int32_t i = 0; i < run->count; ++i) {
        const GlyphPlacement& p = run->runs[i];
        if (!p.glyph || p.glyph->width == 0 || p.glyph->height == 0) continue;
        PathObj* outline = cachedOutline(ctx, p.glyph);
        if (!outline) {
            // Passed over before the first outline; after one the union
            // gives up and the caller takes the shape.
            if (!acc) continue;
            // A partial outline would lose this glyph, so the whole path is dropped. Outlines for
            // none, A, B give A and B joined; A, none, B give null.
            objRelease(ctx, vmVal(acc));
            return 0;
        }
        // Kept relative to the glyph's origin, which the placement's offsets give.
        PathObj* moved = pathCopy(ctx, outline, 0);
        // The translation below changes the path in place, so it works on a copy and the glyph
        // cache keeps its own outline unmoved.
        if (!moved) {
            if (acc) objRelease(ctx, vmVal(acc));
            return E_VMerror;
        }
        // A placement at x = 120 whose glyph has offsetX 3 moves the outline by 117.
        int e = pathTranslate(ctx, moved, float(p.x - p.glyph->offsetX), float(p.y - p.glyph->offsetY));
        if (!e && acc) e = pathAppendPath(ctx, acc, moved);
        // The first moved path becomes the accumulator even if its translation failed, so the
        // single release in the error branch below covers both cases.
        if (acc) objRelease(ctx, vmVal(moved));
        else acc = moved;
        if (e) {
            objRelease(ctx, vmVal(acc));
            return e;
        }
    }
    *out = acc;
    return 0;
}

// Gives the caller its own reference to the object's shape. Only a glyph run computes it, on first
// use; masks and intersections must already hold one, and other kinds are refused.
int transObjectShape(VmContext* ctx, TransState* st, const PaintNode* node, ShapeObj** out) {
    *out = nullptr;
    if (!node || !node->object) return E_limitcheck;
    switch (node->kind) {
    case PK_GLYPHRUN: return transGlyphRunShape(ctx, st, static_cast<GlyphRunObject*>(node->object), out);
    case PK_MASK: {
        auto* m = static_cast<MaskObject*>(node->object);
        if (!m->shape) return E_limitcheck;
        *out = shapeOf(shapeRetain(ctx, m->shape));
        return 0;
    }
    case PK_INTERSECTION: {
        auto* rec = static_cast<ObjectIntersection*>(node->object);
        if (!rec->shape) return E_limitcheck;
        *out = shapeOf(shapeRetain(ctx, rec->shape));
        return 0;
    }
    default: return E_limitcheck;
    }
}

// Makes one paint node for the object and puts it on top of the region's stack, either settled at
// once or left for the object's pass. The caller keeps ownership of paint, and the node stores
// object as a plain pointer. Until the node is linked a failure leaves the stack as it was;
// afterwards the region owns the node even if an error is returned.
int transPushObjectPaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, TransRegion* region,
                         int32_t kind, void* object, int knockoutReplace, PaintNode* paint, int32_t blend) {
    if (blend != BM_NORMAL) region->flags &= ~RG_NORMALONLY;
    const bool opaqueNormal = paint->header[0] == 0x8000 && (blend == BM_NORMAL || blend == BM_OVERPRINT);
    PaintNode* mergeSource = nullptr;
    const bool merge = !knockoutReplace && mergeAllowed(st, target, region->paint, paint, blend, &mergeSource);
    PaintNode* n = nullptr;
    if (merge) {
        // Settled at once: what lies under the object, the paint composited in.
        n = transPaintNodeNew(ctx, st, target, kind, mergeSource, mergeSource ? mergeSource->blendMode : BM_NORMAL, 1);
        // Compositing gets a copy because transAddShapeObject uses the same paint again for its
        // other regions.
        PaintNode* p = n ? transPaintNodeCopy(ctx, st, paint) : nullptr;
        if (!p) {
            if (n) transPaintNodeRelease(ctx, st, n);
            return E_VMerror;
        }
        const int e = transCompositeColours(ctx, st, n, n, p, source, target, blend);
        transPaintNodeRelease(ctx, st, p);
        if (e) {
            transPaintNodeRelease(ctx, st, n);
            return e;
        }
        n->flags = PN_RESOLVED | (opaqueNormal ? uint32_t(PN_OPAQUE) : 0u);
        if (kind != PK_MASK) n->family |= paint->family & 0x01fc0000u;
    } else {
        n = transPaintNodeNew(ctx, st, target, kind, paint, blend, 0);
        if (!n) return E_VMerror;
        // The flags that came with the paint describe the mark, not this node, so they are cleared
        // and set anew from the arguments.
        n->flags &= ~(PN_RESOLVED | PN_OPAQUE | PN_KNOCKOUT);
        if (knockoutReplace) n->flags |= PN_KNOCKOUT;
        if (opaqueNormal) n->flags |= PN_OPAQUE;
        // An unsettled node waits on the target's stack, so its colour is converted when the two
        // groups' blend spaces differ. A knockout replacement skips this.
        if (!knockoutReplace && source && target && source->blendSpace != target->blendSpace) {
            const int e = transConvertColourRecord(ctx, st, n, source, n, target);
            if (e) {
                transPaintNodeRelease(ctx, st, n);
                return e;
            }
            n->pendingOpacity = 0x8000;
        }
    }
    // An object over a flat that is not opaque cannot hide what lies below that flat, even if its
    // own paint is at full opacity.
    if (mergeSource && !(mergeSource->flags & PN_OPAQUE)) n->flags &= ~PN_OPAQUE;
    n->object = object;
    // Must be found before the new node is linked, since the search would otherwise begin at the
    // node itself.
    PaintNode* from = rememberedPaint(region->paint);
    n->below = region->paint;
    n->above = nullptr;
    if (region->paint) region->paint->above = n;
    region->paint = n;
    region->flags |= RG_OBJECTS;
    return transIntersectNewObject(ctx, st, source, target, region, from, paint, blend);
}

// Applies the knockout rules, then pushes the paint. With full shape the object is stacked on a
// copy of the initial backdrop; with partial shape the node is only marked as replacing.
int transCompositeObjectPaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target,
                              TransRegion* region, int32_t kind, void* object, PaintNode* paint, int32_t blend) {
    int knockoutReplace = 0;
    if (target && (target->flags & GR_KNOCKOUT)) {
        // With no initial backdrop to return to, replacing what the group painted comes down to
        // the source-over mode.
        if ((target->flags & GR_ISOLATED) || !region->backdrop) {
            blend = BM_SOURCEOVER;
        } else if (paint->header[1] == 0x8000) {
            // The object replaces what the group painted here: onto the initial backdrop.
            TransRegion* copy = transRegionCopy(ctx, st, region->backdrop, nullptr);
            if (!copy) return E_VMerror;
            clearGroupAlpha(copy);
            const int e = transPushObjectPaint(ctx, st, source, target, copy, kind, object, 0, paint, blend);
            if (!e) {
                // The stacks are exchanged only after success, so a failure leaves the region's
                // paint untouched. The old stack now belongs to the copy and is released with it.
                PaintNode* old = region->paint;
                region->paint = copy->paint;
                region->flags |= RG_OBJECTS;
                copy->paint = old;
            }
            transRegionRelease(ctx, st, copy);
            return e;
        } else {
            knockoutReplace = 1;
        }
    }
    return transPushObjectPaint(ctx, st, source, target, region, kind, object, knockoutReplace, paint, blend);
}

// Spreads the object over the group in three stages: regions the group already has, then regions
// of its backdrop, then area nobody painted. Throughout, m is the part of the object not yet
// placed; each stage subtracts what it covers, so no area receives the object twice.
int transAddShapeObject(VmContext* ctx, TransState* st, int32_t kind, void* object, ShapeObj* area, PaintNode* paintIn) {
    TransGroup* g = st->currentGroup;
    if (!g || !object || !area || shapeIsEmpty(area) || paintIn->header[0] == 0) return 0;
    PaintNode* paint = transPaintNodeCopy(ctx, st, paintIn);
    if (!paint) return E_VMerror;
    const int32_t blend = paint->blendMode;
    g->fragmentValid = 0;
    ShapeObj* m = shapeOf(shapeRetain(ctx, area));
    int e = 0;
    // Cut parts go to the front of the list, behind the walk.
    TransRegionWalk walk(g, m);
    for (TransRegion* r = walk.first(); r && !e && !shapeIsEmpty(m); r = walk.after(r)) {
        ShapeObj* o = nullptr;
        e = transShapeMeet(ctx, m, r->shape, &o);
        if (e || !o) continue;
        // For a region over columns 0 to 99 and an object over 40 to 59, the rest is 0 to 39 and
        // 60 to 99. The rest goes to a copy with the old stack, and the region shrinks to 40 to
        // 59.
        const VmValue restV = shapeSubtract(ctx, r->shape, o, 0);
        if (vmIsCode(restV)) {
            shapeReleaseRef(ctx, o);
            e = int(restV);
            break;
        }
        ShapeObj* rest = shapeOf(restV);
        if (!shapeIsEmpty(rest)) {
            // The part outside the object goes to the front of the list, untouched.
            TransRegion* c = transRegionCopy(ctx, st, r, rest);
            if (!c) {
                shapeReleaseRef(ctx, rest);
                shapeReleaseRef(ctx, o);
                e = E_VMerror;
                break;
            }
            transRegionPushFront(c, g);
            shapeReleaseRef(ctx, r->shape);
            // The region takes over the reference in o, which is why this branch does not release
            // it.
            transRegionSetShape(r, o);
        } else {
            shapeReleaseRef(ctx, rest);
            shapeReleaseRef(ctx, o);
        }
        // Uses the region's shape because o may already be released; when nothing was left over,
        // the region lies wholly inside the object.
        e = subtractInto(ctx, &m, r->shape);
        if (!e) e = transCompositeObjectPaint(ctx, st, g, g, r, kind, object, paint, blend);
    }
    TransGroup* endedAt = nullptr;
    // An isolated group does not see its backdrop, so the second stage is skipped and the
    // remaining area goes straight to the third.
    if (!e && !shapeIsEmpty(m) && !(g->flags & GR_ISOLATED)) {
        TransGroup* use = transFirstBackdropGroup(g, paint->header[0], blend);
        if (use && !use->regionHead)
            if (TransGroup* pg = transVisiblePage(use)) use = pg;
        // Remembered because the last stage needs to know whether the search stopped at a page
        // group.
        endedAt = use;
        TransRegionWalk backdrops(use, m);
        for (TransRegion* b = backdrops.first(); b && !e && !shapeIsEmpty(m); b = backdrops.after(b)) {
            ShapeObj* o = nullptr;
            e = transShapeMeet(ctx, b->shape, m, &o);
            if (e || !o) continue;
            e = subtractInto(ctx, &m, o);
            if (e) {
                shapeReleaseRef(ctx, o);
                break;
            }
            TransRegion* c = nullptr;
            if (b->paint && (b->paint->flags & PN_RESOLVED)) {
                c = transRegionCopy(ctx, st, b, o);
                if (c) {
                    // The copied paint is backdrop here, not something this group painted, so its
                    // group alpha is cleared before the object goes on top.
                    clearGroupAlpha(c);
                    c->group = g;
                    // Must be set before compositing, because a knockout group reads this link to
                    // find its initial backdrop.
                    c->backdrop = b;
                    transRegionAppend(c, g);
                    e = transCompositeObjectPaint(ctx, st, g, g, c, kind, object, paint, blend);
                }
            } else {
                // An unresolved backdrop cannot be copied as a settled colour yet, so the new
                // region holds the object's paint alone and keeps a link to what lies beneath.
                c = transRegionNew(ctx, st, g, o, kind, paint);
                if (c) {
                    c->paint->object = object;
                    c->paint->flags &= ~PN_RESOLVED;
                    c->backdrop = b;
                }
            }
            if (!c) {
                shapeReleaseRef(ctx, o);
                e = E_VMerror;
            }
        }
    }
    if (!e && !shapeIsEmpty(m)) {
        TransGroup* pageGroup = (g->flags & GR_PAGE) ? g : (endedAt && (endedAt->flags & GR_PAGE)) ? endedAt : nullptr;
        if (pageGroup) {
            // Nobody painted here: the page's template backdrop is under the object.
            ShapeObj* pm = pageGroup == g ? m : shapeOf(shapeRetain(ctx, m));
            TransRegion* pr = transRegionNew(ctx, st, pageGroup, pm, PK_FLAT, nullptr);
            if (!pr) {
                if (pm != m) shapeReleaseRef(ctx, pm);
                e = E_VMerror;
            } else if (pageGroup == g) {
                // The new region now owns the shape; clearing m keeps the release at the end from
                // dropping it again.
                m = nullptr;
                e = transCompositeObjectPaint(ctx, st, g, g, pr, kind, object, paint, blend);
            } else {
                TransRegion* c = transRegionCopy(ctx, st, pr, m);
                if (!c) {
                    e = E_VMerror;
                } else {
                    m = nullptr;
                    // The page gained a region too, so its fragment is as stale as the group's
                    // own.
                    pageGroup->fragmentValid = 0;
                    clearGroupAlpha(c);
                    c->group = g;
                    c->backdrop = pr;
                    transRegionAppend(c, g);
                    e = transCompositeObjectPaint(ctx, st, g, g, c, kind, object, paint, blend);
                }
            }
        } else {
            // With no page below, the object starts a region of its own with nothing under it.
            TransRegion* c = transRegionNew(ctx, st, g, m, kind, paint);
            if (!c) {
                e = E_VMerror;
            } else {
                m = nullptr;
                c->paint->object = object;
                c->paint->flags &= ~PN_RESOLVED;
            }
        }
    }
    if (m) shapeReleaseRef(ctx, m);
    transPaintNodeRelease(ctx, st, paint);
    return e;
}

// Places the run and its glyph array in one allocation and links it into the state's list. It
// takes over textData even when it fails, so the caller must not free it; area is only retained.
GlyphRunObject* transGlyphRunNew(VmContext* ctx, TransState* st, const GlyphPlacement* glyphs, int32_t count,
                                 ShapeObj* area, uint8_t* textData, uint32_t textLength) {
    GlyphRunObject* g = nullptr;
    // Negative or huge counts yield null, and the limit also keeps the size computation small.
    if (count >= 0 && count <= (1 << 24))
        g = static_cast<GlyphRunObject*>(
            memAllocZero(ctx, sizeof(GlyphRunObject) + size_t(count) * sizeof(GlyphPlacement)));
    if (!g) {
        if (textData) memFree(ctx, textData);
        return nullptr;
    }
    g->textData = textData;
    g->textLength = textData ? textLength : 0;
    g->count = count;
    g->runs = reinterpret_cast<GlyphPlacement*>(g + 1);
    // The test allows a null glyphs pointer for an empty run, since memcpy requires valid pointers
    // even for zero bytes.
    if (count) std::memcpy(g->runs, glyphs, size_t(count) * sizeof(GlyphPlacement));
    if (area) g->area = shapeOf(shapeRetain(ctx, area));
    g->next = st->glyphRuns;
    st->glyphRuns = g;
    return g;
}

// Paint nodes refer to runs by plain pointer, so no node may be followed to its run after this
// call.
void transGlyphRunsFree(VmContext* ctx, TransState* st) {
    for (GlyphRunObject* g = st->glyphRuns; g;) {
        // Read before the run is freed, as the link is inside that memory.
        GlyphRunObject* next = g->next;
        if (g->area) shapeReleaseRef(ctx, g->area);
        if (g->base) shapeReleaseRef(ctx, g->base);
        if (g->cached) shapeReleaseRef(ctx, g->cached);
        if (g->textData) memFree(ctx, g->textData);
        memFree(ctx, g);
        g = next;
    }
    st->glyphRuns = nullptr;
}
