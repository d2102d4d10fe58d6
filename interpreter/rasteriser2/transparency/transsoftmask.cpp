// Soft masks: a finished mask group becomes a list of disjoint patches of
// constant alpha, a group painted under a soft mask is split along the
// patches, and fills are painted through the patches they meet.
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Bound on the walk down a chain of below links, so that a chain closed on itself ends too.
constexpr int kMaxDepth = 100000;

inline bool isCode(VmValue v) { return vmIsCode(v); }
inline int codeOf(VmValue v) { return int(v); }

// Gives back the patch's shape but not its raster, which belongs to the state's raster list.
void freePatch(VmContext* ctx, SoftMaskPatch* p) {
    shapeReleaseRef(ctx, p->shape);
    memFree(ctx, p);
}

void freeRecord(VmContext* ctx, SoftMaskRecord* m) {
    for (SoftMaskPatch* p = m->patches; p;) {
        SoftMaskPatch* n = p->next;
        freePatch(ctx, p);
        p = n;
    }
    if (m->opaquePath && !vmIsCode(m->opaquePath) && m->opaquePath != VM_NULL) objRelease(ctx, m->opaquePath);
    memFree(ctx, m);
}

// The mask value of a paint: its group alpha, as luminosity when the group
// has a blending space, through the transfer table.
int maskValue(VmContext* ctx, TransState* st, const TransGroup* g, const PaintNode* n, uint32_t* out) {
    uint32_t v = n->header[2];
    // Zero alpha skips the luminosity but still goes through the transfer table, whose first entry
    // may be above zero.
    if (v != 0 && g->blendSpace && g->blendSpace->luminosity) {
        uint32_t l = 0;
        const int e = g->blendSpace->luminosity(ctx, st, pnColour(n), &l, v);
        if (e) return e;
        v = l > 0x8000 ? 0x8000 : l;
    }
    if (g->transferTable) v = transApplyTransfer(g->transferTable, v);
    *out = v;
    return 0;
}

}  // namespace

// Looks v up in a table over 0 to 0x8000 in steps of 128, with linear interpolation by the low 7
// bits. v = 0x4040 gives i = 128 and f = 64, half way between t[128] and t[129]; v = 0x8000 gives
// i = 256 and f = 0, exactly t[256]. The result is held to 0 to 0x8000.
uint32_t transApplyTransfer(const uint16_t* t, uint32_t v) {
    if (v > 0x8000) v = 0x8000;
    const int32_t i = int32_t(v >> 7), f = int32_t(v & 127);
    const int32_t a = t[i], b = i + 1 < 258 ? t[i + 1] : t[i];
    const int32_t r = a + ((f * (b - a)) >> 7);
    return uint32_t(r < 0 ? 0 : r > 0x8000 ? 0x8000 : r);
}

// Puts a new patch for the region right after the record's cursor and cuts its area from the
// patches behind the cursor, so the last one added wins where they overlap. Null with *error 0
// means that nothing was left to add. The caller must set the alpha, and the raster if there is
// one.
SoftMaskPatch* transMaskListAddShape(VmContext* ctx, TransState* st, TransRegion* region, const PaintNode* paint,
                                     SoftMaskRecord* m, int* error) {
    *error = 0;
    ShapeObj* s = shapeOf(shapeRetain(ctx, region->shape));
    if (paint && paint->object &&
        (paint->kind == PK_GLYPHRUN || paint->kind == PK_MASK || paint->kind == PK_INTERSECTION)) {
        // An object's value holds only where the object is.
        ShapeObj* os = nullptr;
        int e = transObjectShape(ctx, st, paint, &os);
        if (!e && os) {
            const VmValue v = shapeIntersect(ctx, os, s, 0);
            shapeReleaseRef(ctx, os);
            if (vmIsCode(v)) {
                e = int(v);
            } else {
                shapeReleaseRef(ctx, s);
                s = shapeOf(v);
            }
        }
        if (e) {
            shapeReleaseRef(ctx, s);
            *error = e;
            return nullptr;
        }
        // The object lies outside the region; *error is still 0, which the callers take as
        // success.
        if (shapeIsEmpty(s)) {
            shapeReleaseRef(ctx, s);
            return nullptr;
        }
    }
    SoftMaskPatch* after = static_cast<SoftMaskPatch*>(m->cursor);
    // Later patches of this record lose the new patch's area.
    SoftMaskPatch* prev = after;
    // Patches up to the cursor come from earlier regions and are left as they are. prev follows
    // the last patch kept, since one that is cut away entirely is unlinked.
    for (SoftMaskPatch* p = after ? after->next : m->patches; p;) {
        SoftMaskPatch* next = p->next;
        if (!shapeBoundsDisjoint(p->shape, s)) {
            const VmValue rest = shapeSubtract(ctx, p->shape, s, 0);
            if (isCode(rest)) {
                shapeReleaseRef(ctx, s);
                *error = codeOf(rest);
                return nullptr;
            }
            shapeReleaseRef(ctx, p->shape);
            p->shape = shapeOf(rest);
            if (shapeIsEmpty(p->shape)) {
                if (prev)
                    prev->next = next;
                else
                    m->patches = next;
                freePatch(ctx, p);
                p = next;
                continue;
            }
        }
        prev = p;
        p = next;
    }
    auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx, sizeof(SoftMaskPatch)));
    if (!patch) {
        shapeReleaseRef(ctx, s);
        *error = E_VMerror;
        return nullptr;
    }
    patch->shape = s;
    // Inserted in front of the patches of the same region; the cursor does not move until
    // transBuildSoftMask is done with the region.
    if (after) {
        patch->next = after->next;
        after->next = patch;
    } else {
        patch->next = m->patches;
        m->patches = patch;
    }
    return patch;
}

// Adds one constant value for the region. Area outside every patch counts as zero, so a value of
// zero adds no patch and leaves the list as it is.
int transMaskCollectFlat(VmContext* ctx, TransState* st, TransRegion* region, const PaintNode* paint, SoftMaskRecord* m) {
    const TransGroup* g = st->currentGroup;
    if (!g) return E_undefined;
    uint32_t v = 0;
    const int e = maskValue(ctx, st, g, paint, &v);
    if (e || v == 0) return e;
    int err = 0;
    SoftMaskPatch* p = transMaskListAddShape(ctx, st, region, paint, m, &err);
    if (!p) return err;
    p->alpha = uint16_t(v);
    return 0;
}

namespace {

// The compositor's callback for a mask region that needed compositing: a
// uniform result is one alpha, any other a raster of alpha samples.
int collectPass(VmContext* ctx, TransState* st, TransRegion* region, CompositeLayer* top, CompositeContext* cc,
                SoftMaskRecord* m);

// Called by transCompositeRegion with the record as user. Without a clip node the pass counts for
// the whole region, otherwise for the part under the node's object, which goes on as a region of
// its own.
int collectLayer(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
                 CompositeContext* cc, void* user) {
    auto* m = static_cast<SoftMaskRecord*>(user);
    if (!clipNode) return collectPass(ctx, st, region, top, cc, m);
    // An object's pass is the mask only where the object is.
    ShapeObj* os = nullptr;
    int e = transObjectShape(ctx, st, clipNode, &os);
    if (e) return e;
    const VmValue v = shapeIntersect(ctx, os, region->shape, 0);
    shapeReleaseRef(ctx, os);
    if (vmIsCode(v)) return int(v);
    // A stack copy with a narrower shape; the region itself keeps its shape, and the reference
    // from the intersection is released through part.shape below.
    TransRegion part = *region;
    transRegionUnlisted(&part);
    transRegionSetShape(&part, shapeOf(v));
    e = shapeIsEmpty(part.shape) ? 0 : collectPass(ctx, st, &part, top, cc, m);
    shapeReleaseRef(ctx, part.shape);
    return e;
}

// A uniform top becomes a flat patch. Otherwise each pixel's mask value goes into a 16-bit raster
// with the composite's size and matrix, and the patch gets full alpha plus that raster.
int collectPass(VmContext* ctx, TransState* st, TransRegion* region, CompositeLayer* top, CompositeContext* cc,
                SoftMaskRecord* m) {
    if (top->uniform || cc->pixelCount <= 0) return transMaskCollectFlat(ctx, st, region, &top->node, m);
    const TransGroup* g = st->currentGroup;
    const int32_t W = cc->image.width, H = cc->image.height, C = cc->componentCount;
    // The loop below runs over pixelCount while the buffer is sized by W and H, so the two must
    // agree; the product is formed in 64 bits.
    if (W <= 0 || H <= 0 || int64_t(W) * H != cc->pixelCount) return E_rangecheck;
    const size_t bytes = sizeof(RasterObject) + size_t(W) * size_t(H) * 2;
    auto* r = static_cast<RasterObject*>(memAllocZero(ctx, bytes));
    if (!r) return E_VMerror;
    auto* samples = reinterpret_cast<uint16_t*>(r + 1);
    r->samples = samples;
    r->width = W;
    r->height = H;
    r->bits = 16;
    r->family = 1;
    r->hasAlpha = r->isSoftMask = 1;
    r->channelIndex = -1;
    r->interpolation = H == 1 ? W : 0;
    std::memcpy(r->matrix, cc->image.matrix, sizeof r->matrix);
    const uint16_t* px = layerPixels(top);
    const int32_t step = top->perPixelHeaders ? C + 4 : C;
    PaintNode* probe = static_cast<PaintNode*>(memAllocZero(ctx, transPaintNodeBytes(C)));
    if (!probe) {
        memFree(ctx, r);
        return E_VMerror;
    }
    int e = 0;
    for (int64_t i = 0; i < cc->pixelCount && !e; ++i, px += step) {
        std::memcpy(probe->header, top->perPixelHeaders ? px : top->node.header, 8);
        std::memcpy(pnColour(probe), top->perPixelHeaders ? px + 4 : px, size_t(C) * 2);
        uint32_t v = 0;
        e = maskValue(ctx, st, g, probe, &v);
        samples[i] = uint16_t(v);
    }
    memFree(ctx, probe);
    ShapeObj* tile = nullptr;
    if (!e) {
        // The raster covers the region within the tile's area clip, or within the tile when there
        // is none, and below also within the current clip.
        const VmValue t = st->tiles.areaClip ? shapeRetain(ctx, st->tiles.areaClip)
                                             : shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
        if (vmIsCode(t)) e = int(t);
        else tile = shapeOf(t);
    }
    if (!e) {
        const VmValue v = shapeIntersect(ctx, region->shape, tile, 0);
        if (vmIsCode(v)) e = int(v);
        else r->shape = shapeOf(v);
    }
    const GsState* gs = gsCurrent(ctx);
    if (!e && gs && gs->clip && gs->clip->shape) {
        const VmValue v = shapeIntersect(ctx, r->shape, gs->clip->shape, 0);
        if (vmIsCode(v)) {
            e = int(v);
        } else {
            shapeReleaseRef(ctx, r->shape);
            r->shape = shapeOf(v);
        }
    }
    if (tile) shapeReleaseRef(ctx, tile);
    // The raster is not yet on the state's list, so a failure has to free it here.
    if (e) {
        if (r->shape) shapeReleaseRef(ctx, r->shape);
        memFree(ctx, r);
        return e;
    }
    // The state owns the raster from here (freed at the reset).
    r->next = st->rasters;
    st->rasters = r;
    // No paint is passed: the region's shape already has the object's outline where there was one.
    // From here a failure leaves the raster to the state.
    SoftMaskPatch* patch = transMaskListAddShape(ctx, st, region, nullptr, m, &e);
    if (!patch) return e;
    // Full alpha because the samples hold the values; the raster pointer keeps this patch out of
    // the merging of opaque ones in transBuildSoftMask.
    patch->alpha = 0x8000;
    patch->raster = r;
    return 0;
}

}  // namespace

// Turns the finished mask group into a record at the head of st->softMasks: patches are collected
// region by region, then the opaque ones are joined into one. A mask that yields no patch still
// gives a record, and transSplitBySoftMask then drops every region it splits by it.
int transBuildSoftMask(VmContext* ctx, TransState* st, TransGroup* g) {
    auto* m = static_cast<SoftMaskRecord*>(memAllocZero(ctx, sizeof(SoftMaskRecord)));
    if (!m) return E_VMerror;
    m->opaquePath = VM_NULL;
    int e = 0;
    for (TransRegion* r = g->regionHead; r && !e; r = r->next) {
        // A resolved region's paints are taken as they are, from the lowest up, so that a higher
        // paint cuts its area from those below; any other region with a paint is composited and
        // comes back through collectLayer.
        if (r->paint && (r->paint->flags & PN_RESOLVED)) {
            PaintNode* n = r->paint;
            int d = 0;
            while (n->below && d++ < kMaxDepth) n = n->below;
            for (; n && !e; n = n->above) e = transMaskCollectFlat(ctx, st, r, n, m);
        } else if (r->paint) {
            r->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
            e = transCompositeRegion(ctx, st, r, collectLayer, nullptr, m, 8);
        }
        // The cursor moves to the end of the list, so the next region can neither cut nor precede
        // these patches. The walk starts at the old cursor.
        SoftMaskPatch* last = static_cast<SoftMaskPatch*>(m->cursor);
        for (SoftMaskPatch* p = last ? last : m->patches; p; p = p->next) last = p;
        m->cursor = last;
    }
    if (e) {
        freeRecord(ctx, m);
        return e;
    }
    m->cursor = nullptr;
    // Opaque patches become one.
    ShapeObj* q = nullptr;
    SoftMaskPatch* prev = nullptr;
    for (SoftMaskPatch* p = m->patches; p && !e;) {
        SoftMaskPatch* next = p->next;
        // A patch with a raster also has alpha 0x8000 but is not constant, so it stays separate.
        if (p->alpha == 0x8000 && !p->raster) {
            if (!q) {
                q = shapeOf(shapeRetain(ctx, p->shape));
            } else {
                const VmValue u = shapeUnion(ctx, q, p->shape, 0);
                if (isCode(u)) {
                    e = codeOf(u);
                    // p is still linked here, so freeRecord releases it with the rest.
                    break;
                }
                shapeReleaseRef(ctx, q);
                q = shapeOf(u);
            }
            if (prev)
                prev->next = next;
            else
                m->patches = next;
            freePatch(ctx, p);
        } else {
            prev = p;
        }
        p = next;
    }
    if (e) {
        if (q) shapeReleaseRef(ctx, q);
        freeRecord(ctx, m);
        return e;
    }
    if (q) {
        bool wholeTile = false;
        if (!m->patches) {
            // The tile's area clip, or the tile itself without one.
            const VmValue tile = st->tiles.areaClip ? shapeRetain(ctx, st->tiles.areaClip)
                                                    : shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
            if (!isCode(tile)) {
                wholeTile = shapeEqual(q, shapeOf(tile)) != 0;
                shapeReleaseRef(ctx, shapeOf(tile));
            }
        }
        if (wholeTile) {
            // An opaque mask over the whole tile changes nothing.
            shapeReleaseRef(ctx, q);
            freeRecord(ctx, m);
            return 0;
        }
        auto* patch = static_cast<SoftMaskPatch*>(memAllocZero(ctx, sizeof(SoftMaskPatch)));
        if (!patch) {
            shapeReleaseRef(ctx, q);
            freeRecord(ctx, m);
            return 0;
        }
        // The opaque path: a path object whose shape is the union of the opaque patches.
        PathObj* opaque = pathNew(ctx, 0);
        if (!opaque) {
            memFree(ctx, patch);
            shapeReleaseRef(ctx, q);
            freeRecord(ctx, m);
            return 0;
        }
        // The path takes a second reference; q itself goes to the patch.
        opaque->shape = shapeOf(shapeRetain(ctx, q));
        m->opaquePath = vmVal(&opaque->h);
        patch->alpha = 0x8000;
        patch->shape = q;
        patch->next = m->patches;
        m->patches = patch;
    }
    m->id = 0;
    m->next = st->softMasks;
    st->softMasks = m;
    return 0;
}

// Cuts the regions of g along the patches of the current soft mask, so that each remaining region
// lies in one patch and notes it in softMaskPatch. A region 0 to 100 with patches 0 to 30 and 30
// to 60 becomes 0 to 30 and 30 to 60; the rest, 60 to 100, meets no patch and is released.
int transSplitBySoftMask(VmContext* ctx, TransState* st, TransGroup* g) {
    SoftMaskRecord* m = st->currentSoftMask;
    TransGroup* p = g->parent;
    if (!m || !p) return 0;
    TransRegion* list = transGroupTakeRegions(g);
    TransRegion* listTail = nullptr;  // the chain is taken from its head only
    int e = 0;
    while (list) {
        TransRegion* r = transChainPop(&list);
        // After a failure the remaining regions are only released, so none is leaked.
        if (e) {
            transRegionRelease(ctx, st, r);
            continue;
        }
        SoftMaskPatch* patch = m->patches;
        ShapeObj* in = nullptr;
        for (; patch && !e; patch = patch->next) {
            e = transShapeMeet(ctx, r->shape, patch->shape, &in);
            if (in) break;
        }
        if (e || !in) {
            // Outside every patch the mask is zero: the region is gone.
            transRegionRelease(ctx, st, r);
            continue;
        }
        const VmValue outV = shapeSubtract(ctx, r->shape, in, 0);
        if (isCode(outV)) {
            shapeReleaseRef(ctx, in);
            transRegionRelease(ctx, st, r);
            e = codeOf(outV);
            continue;
        }
        ShapeObj* out = shapeOf(outV);
        if (!shapeIsEmpty(out)) {
            TransRegion* rest = transRegionCopy(ctx, st, r, out);
            // A backdrop region in the parent has to be cut in the same way, so that each piece
            // keeps a backdrop of its own shape.
            TransRegion* b = r->backdrop;
            TransRegion* bRest = nullptr;
            if (rest && b && b->group == p) {
                ShapeObj* bout = shapeOf(shapeRetain(ctx, out));
                bRest = transRegionCopy(ctx, st, b, bout);
                if (!bRest) {
                    shapeReleaseRef(ctx, bout);
                } else {
                    transRegionInsertAfter(bRest, b, p);
                    shapeReleaseRef(ctx, b->shape);
                    transRegionSetShape(b, shapeOf(shapeRetain(ctx, in)));
                    p->fragmentValid = 0;
                }
            }
            if (!rest || (b && b->group == p && !bRest)) {
                // rest owns out once it exists; before that, out must be released on its own.
                if (rest) transRegionRelease(ctx, st, rest);
                else shapeReleaseRef(ctx, out);
                shapeReleaseRef(ctx, in);
                transRegionRelease(ctx, st, r);
                e = E_VMerror;
                continue;
            }
            if (bRest) rest->backdrop = bRest;
            // The rest is matched against the later patches.
            transChainPushFront(rest, &list, &listTail);
        } else {
            shapeReleaseRef(ctx, out);
        }
        shapeReleaseRef(ctx, r->shape);
        transRegionSetShape(r, in);
        r->softMaskPatch = patch;
        transRegionAppend(r, g);
    }
    return e;
}

namespace {

// The mark's paint for one patch: the patch alpha folded into the mark's
// opacity, trunc(patch x alpha) / 2^15; null without memory.
PaintNode* patchPaint(VmContext* ctx, TransState* st, const PaintNode* paint, const SoftMaskPatch* p, float alpha,
                      bool opaqueFlag) {
    PaintNode* n = transPaintNodeCopy(ctx, st, paint);
    if (!n) return nullptr;
    const int32_t words = paint->highestChannel + 1;
    const uint16_t c = uint16_t(int32_t(float(p->alpha) * alpha));
    n->header[0] = n->header[2] = c;
    // Words 1 and 3 follow the alpha only when alpha counts as shape, otherwise they are full.
    n->header[1] = n->header[3] = st->alpha.alphaIsShape ? c : 0x8000;
    n->flags &= ~PN_OPAQUE;
    // Opaque holds only if nothing shows through: full alpha, no samples under the mark and normal
    // blending.
    if (c == 0x8000 && opaqueFlag && !p->raster && n->blendMode == BM_NORMAL) n->flags |= PN_OPAQUE;
    uint16_t* w = pnColour(n);
    // The colours are multiplied by the same alpha; a word of 0xffff is a mark, not a value, and
    // stays.
    for (int32_t k = 0; k < words; ++k)
        if (w[k] != 0xffff) w[k] = uint16_t((uint32_t(w[k]) * c) >> 15);
    return n;
}

// The patch's alpha samples go under the mark, limited to the overlap o.
int addPatchRaster(VmContext* ctx, TransState* st, const SoftMaskPatch* p, ShapeObj* o, PaintNode* n) {
    if (!p->raster) return 0;
    auto* r = static_cast<RasterObject*>(p->raster);
    // The raster belongs to the mask's patch and serves later marks as well, so its shape is
    // swapped for this one call and put back on failure too. o stays the caller's.
    ShapeObj* own = r->shape;
    r->shape = o;
    const int e = transAddRasterObject(ctx, st, r, n);
    r->shape = own;
    return e;
}

// The loop the four marks share: for every patch the mark's shape meets, the
// patch's paint and samples, then the mark limited to the overlap.
template <typename Add>
int throughPatches(VmContext* ctx, TransState* st, ShapeObj* shape, float alpha, bool opaqueFlag, Add add) {
    // Without a current mask, paint or shape nothing is painted and 0 is returned. add must take
    // over the reference to o, on failure as well, since it is released here only when add is not
    // called.
    SoftMaskRecord* m = st->currentSoftMask;
    if (!m || !st->currentPaint || !shape) return 0;
    const PaintNode* paint = st->currentPaint;
    int e = 0;
    for (SoftMaskPatch* p = m->patches; p && !e; p = p->next) {
        ShapeObj* o = nullptr;
        e = transShapeMeet(ctx, shape, p->shape, &o);
        if (e || !o) continue;
        PaintNode* n = patchPaint(ctx, st, paint, p, alpha, opaqueFlag);
        if (!n) {
            shapeReleaseRef(ctx, o);
            e = E_VMerror;
            break;
        }
        // Samples go in before the mark, with the same paint node, because they must lie under it.
        e = addPatchRaster(ctx, st, p, o, n);
        if (!e) e = add(o, n);  // takes over o
        else shapeReleaseRef(ctx, o);
        transPaintNodeRelease(ctx, st, n);
    }
    return e;
}

}  // namespace

// Takes over the reference to shape and releases it whatever the outcome. A null shape is taken as
// a failed allocation of the caller's, hence E_VMerror.
int transPaintFillThroughMask(VmContext* ctx, TransState* st, ShapeObj* shape, int strokeIndex) {
    if (!shape) return E_VMerror;
    const float alpha = strokeIndex ? st->alpha.strokeAlpha : st->alpha.fillAlpha;
    const bool opaqueFlag = st->markFlags[strokeIndex ? 1 : 0] != 0;
    const int e = throughPatches(ctx, st, shape, alpha, opaqueFlag,
                                 [&](ShapeObj* o, PaintNode* n) { return transAddFillShape(ctx, st, o, n); });
    shapeReleaseRef(ctx, shape);
    return e;
}

int transPaintMaskThroughMask(VmContext* ctx, TransState* st, MaskObject* mask) {
    if (!mask || !mask->shape) return 0;
    return throughPatches(ctx, st, mask->shape, st->alpha.fillAlpha, st->markFlags[0] != 0,
                          [&](ShapeObj* o, PaintNode* n) {
                              // transAddShapeObject does not take over o, unlike
                              // transAddFillShape, so o is released here.
                              const int e = transAddShapeObject(ctx, st, PK_MASK, mask, o, n);
                              shapeReleaseRef(ctx, o);
                              return e;
                          });
}

int transPaintGlyphsThroughMask(VmContext* ctx, TransState* st, GlyphRunObject* run) {
    if (!run) return 0;
    if (run->count == 0) {
        // No glyphs: a fill of its plain shape.
        ShapeObj* plain = run->base ? run->base : run->area;
        if (!plain) return 0;
        // The fill releases the shape it is given, so the run's own shape is retained first.
        return transPaintFillThroughMask(ctx, st, shapeOf(shapeRetain(ctx, plain)), 0);
    }
    ShapeObj* shape = nullptr;
    int e = transGlyphRunShape(ctx, st, run, &shape);
    if (e || !shape) return e;
    e = throughPatches(ctx, st, shape, st->alpha.fillAlpha, st->markFlags[0] != 0, [&](ShapeObj* o, PaintNode* n) {
        const int r = transAddShapeObject(ctx, st, PK_GLYPHRUN, run, o, n);
        shapeReleaseRef(ctx, o);
        return r;
    });
    shapeReleaseRef(ctx, shape);
    return e;
}

int transPaintRasterThroughMask(VmContext* ctx, TransState* st, RasterObject* raster) {
    if (!raster || !raster->shape) return 0;
    ShapeObj* whole = raster->shape;
    const int e = throughPatches(ctx, st, whole, st->alpha.fillAlpha, st->markFlags[0] != 0,
                                 [&](ShapeObj* o, PaintNode* n) {
                                     // The image limited to the patch for this addition only:
                                     // the next patch needs its whole shape again.
                                     raster->shape = o;
                                     const int r = transAddRasterObject(ctx, st, raster, n);
                                     // Put back before the result is looked at, so a failure
                                     // leaves the image whole as well.
                                     raster->shape = whole;
                                     shapeReleaseRef(ctx, o);
                                     return r;
                                 });
    return e;
}
