// Group rasters: device-resolution pixels a group accumulates into, made
// over the tile area, reused by later groups of the same blending space, and
// read back as the backdrop of a non-isolated group from the rasters of the
// groups below it.
#include <algorithm>
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Keeps a linked list of pixel buffers on the TransState and lends them to groups. Acquiring takes
// a free buffer of the group's colour family or links a new one, and dropping its shapes makes it
// available again without freeing its memory. Code that writes pixels must set GRR_USED, because a
// resize that keeps the same memory zeroes it only when that flag is set. Backdrop gathering walks
// from a group up through its parents and copies the samples each one covers, converting colours
// where the blending spaces differ.
constexpr int kMaxDepth = 100000;

// The nearest group with a space of its own decides; a group without one inherits, and the state's
// default space, or 0, ends the search.
uint32_t spaceFamily(const TransState* st, const TransGroup* g) {
    for (int d = 0; g && d < kMaxDepth; g = g->parent, ++d)
        if (g->blendSpace) return g->blendSpace->model;
    return st->defaultSpace ? st->defaultSpace->model : 0;
}

// Four leading words come before the colour, then one per spot and one per component, counted in
// the low five bits of the family. Five-bit value 4 with 2 spots gives 10 words.
int32_t wordsOf(const TransState* st, uint32_t family) { return 4 + st->pageSpotCount + int32_t(family & 0x1f); }

// A raster can have lost its GRR_TAKEN mark while a group on the stack still points to it, so the
// acquisition asks this as well.
bool heldByStack(const TransState* st, const GroupRaster* r) {
    int d = 0;
    for (const TransGroup* g = st->currentGroup; g && d < kMaxDepth; g = g->parent, ++d)
        if (g->groupRaster == r) return true;
    return false;
}

// Takes device coordinates and gives null outside the raster. With x0 = 10, width 5 and 8 words
// per pixel, x = 12 on the second row is (5 + 2) * 8 = 56 words in.
uint16_t* pixelAt(GroupRaster* r, int32_t x, int32_t y) {
    const RasterObject* o = r->raster;
    const int32_t cx = x - r->x0, cy = y - r->y0;
    if (cx < 0 || cy < 0 || cx >= o->width || cy >= o->height) return nullptr;
    return static_cast<uint16_t*>(const_cast<void*>(o->samples)) +
           (size_t(cy) * size_t(o->width) + size_t(cx)) * size_t(r->wordsPerPixel);
}

}  // namespace

int transGroupRasterNew(VmContext* ctx, TransState* st) {
    // Widened before subtracting, so that extreme tile coordinates cannot overflow 32 bits.
    const int64_t w = int64_t(st->tileX1) - st->tileX0, h = int64_t(st->tileY1) - st->tileY0;
    if (w <= 0 || h <= 0 || w > (1 << 20) || h > (1 << 20)) return E_rangecheck;
    const uint32_t family = spaceFamily(st, st->currentGroup);
    const int32_t words = wordsOf(st, family);
    const size_t bytes = size_t(w) * size_t(h) * size_t(words) * 2;
    // Dividing back detects a product that wrapped; the second test caps one raster at 16 GiB. A
    // 1000 by 1000 tile at 8 words takes 16,000,000 bytes.
    if (bytes / 2 / size_t(words) != size_t(w) * size_t(h) || bytes > (size_t(1) << 34)) return E_VMerror;
    auto* gr = static_cast<GroupRaster*>(memAllocZero(ctx, sizeof(GroupRaster)));
    auto* r = static_cast<RasterObject*>(memAllocZero(ctx, sizeof(RasterObject)));
    void* samples = memAllocZero(ctx, bytes);
    const VmValue shape = shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
    if (!gr || !r || !samples || vmIsCode(shape)) {
        memFree(ctx, gr);
        memFree(ctx, r);
        memFree(ctx, samples);
        // An error code holds no shape, so there is a reference to release only when the shape was
        // made.
        if (!vmIsCode(shape)) shapeReleaseRef(ctx, shapeOf(shape));
        return E_VMerror;
    }
    r->shape = shapeOf(shape);
    r->hasAlpha = 1;
    r->bits = 16;
    r->family = family;
    r->width = int32_t(w);
    r->height = int32_t(h);
    r->interpolation = h == 1 ? int32_t(w) : 0;
    r->matrix[0] = r->matrix[3] = 1;
    r->matrix[4] = float(st->tileX0);
    r->matrix[5] = float(st->tileY0);
    r->channelIndex = -1;
    r->samples = samples;
    // Both pointers name one block. Resizing and the final release free it through link, so
    // samples must not be freed separately.
    r->link = samples;
    r->rowBytes = int32_t(w) * words * 2;
    gr->raster = r;
    gr->x0 = st->tileX0;
    gr->y0 = st->tileY0;
    gr->wordsPerPixel = words;
    gr->capacity = bytes;
    // The new raster goes to the head of the list, where transGroupRasterAcquire picks it up.
    gr->next = st->groupRasters;
    if (st->groupRasters) st->groupRasters->back = gr;
    st->groupRasters = gr;
    return 0;
}

// Moves the raster to the box, or to the tile when box is null. The words per pixel stay as they
// were made, and capacity never shrinks, so a later box that fits needs no allocation.
int transGroupRasterResize(VmContext* ctx, TransState* st, GroupRaster* gr, const int32_t* box) {
    const int32_t x0 = box ? box[0] : st->tileX0, y0 = box ? box[1] : st->tileY0;
    const int32_t x1 = box ? box[2] : st->tileX1, y1 = box ? box[3] : st->tileY1;
    const int64_t w = int64_t(x1) - x0, h = int64_t(y1) - y0;
    if (w <= 0 || h <= 0 || w > (1 << 20) || h > (1 << 20)) return E_rangecheck;
    RasterObject* r = gr->raster;
    const size_t need = size_t(w) * size_t(h) * size_t(gr->wordsPerPixel) * 2;
    if (need > gr->capacity) {
        // A larger box than the raster was made for needs new room.
        void* more = memAllocZero(ctx, need);
        if (!more) return E_VMerror;
        // Freed only once the new block exists: a failed allocation leaves the raster as it was.
        memFree(ctx, r->link);
        r->link = more;
        r->samples = more;
        gr->capacity = need;
    } else if (gr->flags & GRR_USED) {
        // The whole capacity is cleared, not just the new box, since a later, larger box may reach
        // pixels beyond this one without any clearing of its own.
        std::memset(r->link, 0, gr->capacity);
    }
    gr->flags &= ~GRR_USED;
    const VmValue shape = shapeRect(ctx, x0, y0, x1, y1);
    // The old shape and box are still in place here, and they fit the samples even if the block
    // was just replaced by a larger one.
    if (vmIsCode(shape)) return E_VMerror;
    shapeReleaseRef(ctx, r->shape);
    r->shape = shapeOf(shape);
    r->width = int32_t(w);
    r->height = int32_t(h);
    r->interpolation = h == 1 ? int32_t(w) : 0;
    r->matrix[4] = float(x0);
    r->matrix[5] = float(y0);
    r->rowBytes = int32_t(w) * gr->wordsPerPixel * 2;
    gr->x0 = x0;
    gr->y0 = y0;
    return 0;
}

// Sets the current group's raster as well as returning it. Null means either no current group or a
// failure.
GroupRaster* transGroupRasterAcquire(VmContext* ctx, TransState* st) {
    TransGroup* g = st->currentGroup;
    if (!g) return nullptr;
    const uint32_t family = spaceFamily(st, g);
    for (GroupRaster* gr = st->groupRasters; gr; gr = gr->next) {
        if ((gr->flags & GRR_TAKEN) || gr->raster->family != family || heldByStack(st, gr)) continue;
        // A failed resize ends the search; the raster has not been marked taken, so it stays
        // available.
        if (transGroupRasterResize(ctx, st, gr, nullptr)) return nullptr;
        gr->flags |= GRR_TAKEN;
        g->groupRaster = gr;
        return gr;
    }
    if (transGroupRasterNew(ctx, st)) return nullptr;
    GroupRaster* gr = st->groupRasters;
    gr->flags |= GRR_TAKEN;
    g->groupRaster = gr;
    return gr;
}

// Pixels stay as they are; the resize in the next acquisition clears them if needed.
void transGroupRasterDropShapes(VmContext* ctx, GroupRaster* gr) {
    gr->flags &= ~GRR_TAKEN;
    if (gr->coverage) shapeReleaseRef(ctx, gr->coverage);
    if (gr->coverage2) shapeReleaseRef(ctx, gr->coverage2);
    // Cleared so that a second call, such as the one in transGroupRastersFree, does not release
    // the same references again.
    gr->coverage = gr->coverage2 = nullptr;
}

// Copies the shape's whole bounding box, including pixels between its spans. The returned raster
// still belongs to the list, so the caller must not free it.
RasterObject* transGroupRasterSnapshot(VmContext* ctx, TransState* st, GroupRaster* source, ShapeObj* shape) {
    TransGroup* g = st->currentGroup;
    if (!g || !source || !source->raster || !shape || shapeIsEmpty(shape)) return nullptr;
    // The source is the group's: the acquisition passes over it (the stack holds it) and links the new one.
    void* link = g->groupRaster;
    GroupRaster* gr = transGroupRasterAcquire(ctx, st);
    // Restored before the null check, so the group keeps its own raster on failure too.
    g->groupRaster = link;
    if (!gr) return nullptr;
    // renderParentRegions gives the snapshot back through this pointer after compositing a parent
    // that is not a page group.
    st->immediateRaster = gr;
    const int32_t box[4] = {shape->xmin, shape->ymin, shape->xmax, shape->ymax};
    if (transGroupRasterResize(ctx, st, gr, box)) return nullptr;
    const RasterObject* from = source->raster;
    const RasterObject* to = gr->raster;
    // Only the overlap is copied: a source over 0 to 100 and a box over 40 to 120 copy 40 to 100,
    // and the rest stays zero.
    const int32_t x0 = std::max(source->x0, gr->x0), x1 = std::min(source->x0 + from->width, gr->x0 + to->width);
    const int32_t y0 = std::max(source->y0, gr->y0), y1 = std::min(source->y0 + from->height, gr->y0 + to->height);
    const int32_t words = std::min(source->wordsPerPixel, gr->wordsPerPixel);
    for (int32_t y = y0; y < y1 && x0 < x1; ++y) {
        uint16_t* d = pixelAt(gr, x0, y);
        uint16_t* s = pixelAt(source, x0, y);
        if (!d || !s) continue;
        if (words == source->wordsPerPixel && words == gr->wordsPerPixel) {
            std::memcpy(d, s, size_t(x1 - x0) * size_t(words) * 2);
            continue;
        }
        // Different pixel sizes mean different strides, so a row cannot be copied at once. From 10
        // words into 8, each pixel gets its first 8.
        for (int32_t x = x0; x < x1; ++x)
            std::memcpy(pixelAt(gr, x, y), pixelAt(source, x, y), size_t(words) * 2);
    }
    gr->flags |= GRR_USED;
    return gr->raster;
}

void transGroupRastersFree(VmContext* ctx, TransState* st) {
    for (GroupRaster* gr = st->groupRasters; gr;) {
        GroupRaster* next = gr->next;
        transGroupRasterDropShapes(ctx, gr);
        if (gr->raster) {
            shapeReleaseRef(ctx, gr->raster->shape);
            memFree(ctx, gr->raster->link);
            memFree(ctx, gr->raster);
        }
        memFree(ctx, gr);
        gr = next;
    }
    st->groupRasters = nullptr;
    st->immediateRaster = nullptr;
    // Walks every allocated group in groupChain, not just the open stack, so none keeps a pointer
    // to freed memory.
    for (TransGroup* g = st->groupChain; g; g = g->allocLink) g->groupRaster = nullptr;
}

// Copies the source's pixels under the shape into the target. A missing raster or shape counts as
// success with nothing copied.
int transCopyGroupSamples(VmContext* ctx, TransState* st, TransGroup* target, TransGroup* source, ShapeObj* shape) {
    auto* to = static_cast<GroupRaster*>(target->groupRaster);
    auto* from = static_cast<GroupRaster*>(source->groupRaster);
    if (!to || !from || !shape) return 0;
    const bool convert = target->blendSpace && source->blendSpace && target->blendSpace != source->blendSpace;
    BlendSpace* savedSource = st->sourceSpace;
    BlendSpace* savedDestination = st->destinationSpace;
    if (convert) transBlendSpaceSelectPair(ctx, st, source->blendSpace, target->blendSpace);
    const int32_t fromWords = from->wordsPerPixel - 4, toWords = to->wordsPerPixel - 4;
    int e = 0;
    // Each band runs down to the next one's y, so the last only closes the shape. Its x values
    // pair up as half-open spans: 3, 7, 10, 12 covers 3 to 6 and 10 to 11.
    for (int32_t b = 0; b + 1 < shape->bandCount && !e; ++b) {
        const ShapeBand& band = shape->bands[b];
        for (int32_t y = band.y; y < shape->bands[b + 1].y && !e; ++y)
            for (int32_t k = 0; k + 1 < band.count && !e; k += 2)
                for (int32_t x = band.x[k]; x < band.x[k + 1]; ++x) {
                    const uint16_t* s = pixelAt(from, x, y);
                    uint16_t* d = pixelAt(to, x, y);
                    if (!s || !d) continue;
                    d[0] = s[0];
                    d[1] = s[1];
                    // Not taken from the source, much as clearGroupAlpha zeroes header words 2 and
                    // 3 of a copied paint.
                    d[2] = d[3] = 0;
                    if (convert) {
                        e = transConvertColour(ctx, st, s + 4, d + 4, 0x8000, 1);
                        // Leaves only the innermost loop; the outer ones stop on e, so the saved
                        // space pair is still selected again below.
                        if (e) break;
                    } else {
                        std::memcpy(d + 4, s + 4, size_t(std::min(fromWords, toWords)) * 2);
                    }
                }
    }
    if (convert) transBlendSpaceSelectPair(ctx, st, savedSource, savedDestination);
    // Set even after an error, since some pixels may already be written.
    to->flags |= GRR_USED;
    return e;
}

int transGatherBackdropSamples(VmContext* ctx, TransState* st, TransGroup* target, TransGroup* group, ShapeObj* shape,
                               int* found) {
    *found = 0;
    if (!shape) return 0;
    // left owns a reference of its own, so it can be replaced as parts are found without touching
    // the caller's shape.
    ShapeObj* left = shapeOf(shapeRetain(ctx, shape));
    int e = 0;
    int d = 0;
    for (TransGroup* g = group; g && !shapeIsEmpty(left) && d < kMaxDepth; g = g->parent, ++d) {
        auto* gr = static_cast<GroupRaster*>(g->groupRaster);
        // The target is passed over as a source, but the walk still goes on to its parents unless
        // it is isolated.
        if (gr && gr->coverage && g != target) {
            const VmValue iv = shapeIntersect(ctx, left, gr->coverage, 0);
            if (vmIsCode(iv)) {
                e = int(iv);
                break;
            }
            ShapeObj* in = shapeOf(iv);
            if (!shapeIsEmpty(in)) {
                e = transCopyGroupSamples(ctx, st, target, g, in);
                if (!e) {
                    // Taking out what was found lets the nearest group win. If it covers 0 to 60
                    // of a 100-pixel row and its parent 40 to 100, the parent supplies only 60 to
                    // 100.
                    const VmValue rest = shapeSubtract(ctx, left, in, 0);
                    if (vmIsCode(rest)) {
                        e = E_VMerror;
                    } else {
                        shapeReleaseRef(ctx, left);
                        left = shapeOf(rest);
                        *found = 1;
                    }
                }
            }
            shapeReleaseRef(ctx, in);
            if (e) break;
        }
        // An isolated group starts on nothing: nothing below it shows through.
        if (g->flags & GR_ISOLATED) break;
    }
    shapeReleaseRef(ctx, left);
    return e;
}
