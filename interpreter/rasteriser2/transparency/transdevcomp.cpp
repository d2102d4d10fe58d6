// The compositor entries of the transparency devices: objects recorded into
// the current group, with the params, paints and tile statistics they carry.
#include "transdevcomp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "colour.h"
#include "glyphruns.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

bool normalBlend(int32_t mode) { return mode == 0 || mode == 18; }

TransparencyObject* newObject(VmContext* ctx, TransparencyState* st, int32_t kind, ShapeObj* shape) {
    TransparencyGroup* g = st->currentGroup;
    if (!g) return nullptr;
    auto* o = static_cast<TransparencyObject*>(memAllocZero(ctx, sizeof(TransparencyObject)));
    if (!o) return nullptr;
    o->kind = kind;
    o->alpha = st->paintAlpha;
    o->opaque = st->paintOpaque;
    if (shape) {
        const VmValue held = shapeRetain(ctx, shape);  // a temporary shape is copied
        if (vmIsCode(held)) {
            memFree(ctx, o);
            return nullptr;
        }
        o->shape = shapeOf(held);
    }
    *g->tail = o;
    g->tail = &o->next;
    ++g->objectCount;
    return o;
}

void freeObjects(VmContext* ctx, TransparencyGroup* g) {
    for (TransparencyObject* o = g->objects; o;) {
        TransparencyObject* next = o->next;
        if (o->shape) shapeReleaseRef(ctx, o->shape);
        if (o->image) compFreeImage(ctx, o->image);
        memFree(ctx, o);
        o = next;
    }
    g->objects = nullptr;
    g->tail = &g->objects;
    g->objectCount = 0;
}

// Adds a painted box (x0, y0, x1, y1, exclusive) to the tiles it meets.
int noteBox(TransparencyState* st, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int objectFlags) {
    if (!st->tiles || x1 <= x0 || y1 <= y0) return 0;
    if (st->directMode && !st->pageActive) return 0;
    const int64_t c0 = std::max<int64_t>(0, (int64_t(x0) - st->originX) >> st->columnShift);
    const int64_t c1 = std::min<int64_t>(st->columns - 1, (int64_t(x1) - 1 - st->originX) >> st->columnShift);
    const int64_t r0 = std::max<int64_t>(0, (int64_t(y0) - st->originY) >> st->rowShift);
    const int64_t r1 = std::min<int64_t>(st->rows - 1, (int64_t(y1) - 1 - st->originY) >> st->rowShift);
    for (int64_t r = r0; r <= r1; ++r)
        for (int64_t c = c0; c <= c1; ++c) {
            TransparencyTile& t = st->tiles[r * st->columns + c];
            const int32_t tx0 = st->originX + int32_t(c << st->columnShift), ty0 = st->originY + int32_t(r << st->rowShift);
            const int32_t ax0 = std::max(x0, tx0), ax1 = std::min<int64_t>(x1, int64_t(tx0) + st->tileWidth);
            const int32_t ay0 = std::max(y0, ty0), ay1 = std::min<int64_t>(y1, int64_t(ty0) + st->tileHeight);
            ++t.objectCount;
            if (objectFlags & 1) ++t.imageCount;
            t.minX = std::min(t.minX, ax0);
            t.maxX = std::max(t.maxX, ax1);
            t.minY = std::min(t.minY, ay0);
            t.maxY = std::max(t.maxY, ay1);
            const uint64_t area = uint64_t(ax1 - ax0) * uint64_t(ay1 - ay0);
            t.painted = uint32_t(std::min<uint64_t>(0xFFFFFFFFu, uint64_t(t.painted) + area));
        }
    return 0;
}

// The page's own group, composited plainly onto the blank page: its marks
// are the page's.
bool pageOwnGroup(const TransparencyGroup* g) {
    const TransparencyParams& p = g->params;
    return (g->kind & 4) && !(g->kind & 9) && g->parent && g->parent->kind == 6 && !g->parent->parent &&
           normalBlend(p.blendMode) && p.softMask == 0 && p.fillAlpha >= 1.0f && p.strokeAlpha >= 1.0f;
}

// A group of no flags that changes what its marks paint: an alpha below one,
// a blend mode other than Normal or a soft mask.
bool plainGroupComposites(const TransparencyGroup* g) {
    const TransparencyParams& p = g->params;
    return p.softMask != 0 || p.fillAlpha < 1.0f || p.strokeAlpha < 1.0f || !normalBlend(p.blendMode);
}

}  // namespace

void compSetParams(VmContext* ctx, TransparencyState* st, const TransparencyParams* p) {
    st->params = *p;
    if (st->currentGroup) st->currentGroup->params = *p;
    compUpdateOpaqueFlags(ctx, st);
    compEngineParams(ctx, st);
}

void compUpdateOpaqueFlags(VmContext*, TransparencyState* st) {
    const TransparencyParams& p = st->params;
    const bool plain = normalBlend(p.blendMode) && p.softMask == 0;
    st->opaqueFill = plain && p.fillAlpha >= 1.0f && st->groupFillAlpha >= 1.0f;
    st->opaqueStroke = plain && p.strokeAlpha >= 1.0f && st->groupStrokeAlpha >= 1.0f;
    // Straight to the devices below only when nothing under it can show through.
    // The page's own group (non-knockout, straight under the root) composites
    // onto the blank page: an opaque mark in it is final as well.
    bool pageLevel = true;
    for (TransparencyGroup* g = st->currentGroup; g; g = g->parent)
        if (g->kind != 6 && !pageOwnGroup(g)) pageLevel = false;
    st->directFill = st->opaqueFill && pageLevel;
    st->directStroke = st->opaqueStroke && pageLevel;
}

int compSetPaint(VmContext*, TransparencyState* st, int32_t alpha, int opaque, int) {
    st->paintAlpha = alpha;
    st->paintOpaque = uint8_t(opaque ? 1 : 0);
    return 0;
}

int compSetPaintImage(VmContext* ctx, TransparencyState* st, int32_t alpha, int opaque) {
    return compSetPaint(ctx, st, alpha, opaque, 0);
}

int compFrontRecordPath(VmContext* ctx, TransparencyState* st, PathObj* path, int rule, int objectFlags, int shading) {
    if (!path || path->count == 0) return 0;
    const float* b = path->bounds;
    if (const int e = noteBox(st, int32_t(std::floor(b[0])), int32_t(std::floor(b[2])), int32_t(std::ceil(b[1])) + 1,
                              int32_t(std::ceil(b[3])) + 1, objectFlags))
        return e;
    return compEngineTileNotePath(ctx, st, path, rule == 2, objectFlags, shading);
}

int compFrontRecordShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int objectFlags, int shading) {
    if (!shape || shapeIsEmpty(shape)) return 0;
    if (const int e = noteBox(st, shape->xmin, shape->ymin, shape->xmax, shape->ymax, objectFlags)) return e;
    return compEngineTileNoteShape(ctx, st, shape, objectFlags, shading);
}

TransparencyGroup* compBeginGroup(VmContext* ctx, TransparencyState* st, int32_t a, int32_t b, int32_t kind) {
    auto* g = static_cast<TransparencyGroup*>(memAllocZero(ctx, sizeof(TransparencyGroup)));
    if (!g) return nullptr;
    g->a = a;
    g->b = b;
    g->kind = kind;
    g->tail = &g->objects;
    g->parent = st->currentGroup;
    g->model = g->parent ? g->parent->model : st->pageGroupModel;
    g->components = g->parent ? g->parent->components : st->pageGroupComponents;
    g->params = st->params;
    g->pageNext = st->groups;
    st->groups = g;
    st->currentGroup = g;
    compUpdateOpaqueFlags(ctx, st);
    // Implicit groups are the engine's own business (its mark paint opens them).
    // A plain group (no flags) under an alpha, a blend mode or a soft mask
    // composites as one, or its marks would paint at full opacity and
    // overlapping marks would each take the mask.
    if (g->parent && (kind != 0 || plainGroupComposites(g)) && !pageOwnGroup(g) &&
        compEngineBeginGroup(ctx, st, g) != 0) {
        st->currentGroup = g->parent;
        st->groups = g->pageNext;
        memFree(ctx, g);
        compUpdateOpaqueFlags(ctx, st);
        return nullptr;
    }
    return g;
}

int compEndGroup(VmContext* ctx, TransparencyState* st, void* block, DeviceNode*) {
    TransparencyGroup* g = st->currentGroup;
    if (!g) return E_undefined;
    st->currentGroup = g->parent;
    compUpdateOpaqueFlags(ctx, st);
    return compEngineEndGroup(ctx, st, g, block);
}

TransparencyGroup* compOpenPageGroup(VmContext* ctx, TransparencyState* st, uint32_t model, int32_t a, int32_t b,
                                     int32_t kind) {
    TransparencyGroup* g = compBeginGroup(ctx, st, a, b, kind);
    if (g && model) g->model = model;
    if (g && !g->parent && compEnginePage(ctx, st) != 0) return nullptr;
    return g;
}

void compFreeGroups(VmContext* ctx, TransparencyState* st, int) {
    for (TransparencyGroup* g = st->groups; g;) {
        TransparencyGroup* next = g->pageNext;
        freeObjects(ctx, g);
        if (g->side) memFree(ctx, g->side);
        memFree(ctx, g);
        g = next;
    }
    st->groups = st->currentGroup = nullptr;
    if (st->pendingLayer) {
        compFreeLayer(ctx, st->pendingLayer);
        st->pendingLayer = nullptr;
    }
    st->layerPending = 0;
    if (st->currentImage) {
        compFreeImage(ctx, st->currentImage);
        st->currentImage = nullptr;
    }
}

int compRenderObjects(VmContext* ctx, TransparencyState* st, TransparencyObject*, DeviceNode* node, int) {
    // The engine holds the objects' pixels: a flush composites them into the devices below.
    return compFlushRegion(ctx, st, nullptr, node, false);
}

void compReleaseObjects(VmContext* ctx, TransparencyState*, TransparencyGroup* group) {
    if (group) freeObjects(ctx, group);
}

void compFreePageObjects(VmContext* ctx, TransparencyState* st) {
    for (TransparencyGroup* g = st->groups; g; g = g->pageNext) freeObjects(ctx, g);
}

int compAddShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind) {
    if (!newObject(ctx, st, kind, shape)) return E_VMerror;
    return compEngineMark(ctx, st, shape, kind);
}

int compAddShapeUnderMask(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind) {
    TransparencyObject* o = newObject(ctx, st, kind, shape);
    if (!o) return E_VMerror;
    o->underMask = 1;
    return compEngineMark(ctx, st, shape, kind);
}

int compAddToTextLayer(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind) {
    // The engine takes the text's pixels at once; the layer keeps their boxes.
    if (const int e = compEngineMark(ctx, st, shape, kind)) return e;
    if (!st->pendingLayer) {
        const int e = compStartTextLayer(ctx, st, shape, 0, kind);
        return e == 10 ? 0 : e;  // 10: an empty shape needs no layer
    }
    return compAppendLayerGlyphs(ctx, st, shape, 0);
}

int compStartTextLayer(VmContext* ctx, TransparencyState* st, ShapeObj* box, int32_t glyphs, int kind) {
    if (!box || shapeIsEmpty(box)) return 10;
    auto* l = static_cast<TransparencyTextLayer*>(memAllocZero(ctx, sizeof(TransparencyTextLayer)));
    if (!l) return E_VMerror;
    l->kind = kind;
    l->box[0] = box->xmin;
    l->box[1] = box->ymin;
    l->box[2] = box->xmax;
    l->box[3] = box->ymax;
    shapeRetain(ctx, box);
    l->shape = box;
    l->glyphCount = glyphs;
    st->pendingLayer = l;
    st->layerPending = 1;
    return 0;
}

int compAppendLayerGlyphs(VmContext* ctx, TransparencyState* st, ShapeObj* box, int32_t glyphs) {
    TransparencyTextLayer* l = st->pendingLayer;
    if (!l || !box || shapeIsEmpty(box)) return 0;
    // Slot 0 stays free for the merged shape when the boxes are merged.
    if (l->runCount + 1 >= l->runCapacity) {
        if (l->runCapacity > (1 << 28)) return E_limitcheck;
        const int32_t capacity = l->runCapacity ? l->runCapacity * 2 : 16;
        auto* grown = static_cast<ShapeObj**>(memRealloc(ctx, l->runs, size_t(capacity) * sizeof(ShapeObj*)));
        if (!grown) return E_VMerror;
        l->runs = grown;
        l->runCapacity = capacity;
    }
    shapeRetain(ctx, box);
    l->runs[++l->runCount] = box;
    l->box[0] = std::min(l->box[0], box->xmin);
    l->box[1] = std::min(l->box[1], box->ymin);
    l->box[2] = std::max(l->box[2], box->xmax);
    l->box[3] = std::max(l->box[3], box->ymax);
    l->glyphCount += glyphs;
    return 0;
}

int compUnitePairwise(VmContext* ctx, ShapeObj** a, int32_t* count) {
    // Neighbours merged pairwise, level by level: each shape takes part in
    // about log n merges of shapes of its neighbourhood's size. A union is the
    // set's own row list whatever the order, so the pixels are those of
    // merging one by one.
    int32_t n = *count;
    int e = 0;
    while (n > 1 && !e) {
        int32_t out = 0, i = 0;
        for (; i + 1 < n; i += 2) {
            const VmValue u = shapeUnion(ctx, a[i], a[i + 1], 0);
            if (vmIsCode(u)) {
                e = int(u);
                break;
            }
            shapeReleaseRef(ctx, a[i]);
            shapeReleaseRef(ctx, a[i + 1]);
            a[out++] = shapeOf(u);
        }
        for (; i < n; ++i) a[out++] = a[i];  // the odd one, or those an error left
        n = out;
    }
    *count = n;
    return e;
}

int compLayerShape(VmContext* ctx, TransparencyTextLayer* layer) {
    if (!layer || layer->runCount == 0) return 0;
    ShapeObj** a = layer->runs;
    a[0] = layer->shape;
    layer->shape = nullptr;
    int32_t n = layer->runCount + 1;
    const int e = compUnitePairwise(ctx, a, &n);
    // After an error the shapes left still cover every box: the layer keeps them.
    layer->shape = a[0];
    layer->runCount = n - 1;
    return e;
}

int compEmitLayer(VmContext* ctx, TransparencyState* st, TransparencyTextLayer* layer, int underMask) {
    if (const int e = compLayerShape(ctx, layer)) return e;
    TransparencyObject* o = newObject(ctx, st, TR_OBJ_LAYER, layer->shape);
    if (!o) return E_VMerror;
    o->underMask = uint8_t(underMask);
    o->glyphCount = layer->glyphCount;
    return 0;
}

void compFreeLayer(VmContext* ctx, TransparencyTextLayer* layer) {
    if (!layer) return;
    if (layer->shape) shapeReleaseRef(ctx, layer->shape);
    for (int32_t k = 1; k <= layer->runCount; ++k) shapeReleaseRef(ctx, layer->runs[k]);
    if (layer->runs) memFree(ctx, layer->runs);
    memFree(ctx, layer);
}

namespace {

int beginImage(VmContext* ctx, TransparencyState* st, const ImageRecord* image, int kind) {
    if (st->currentImage) {
        compFreeImage(ctx, st->currentImage);
        st->currentImage = nullptr;
    }
    const int32_t w = image->width[0], h = image->rows[0];
    if (w <= 0 || h <= 0) return E_rangecheck;
    auto* im = static_cast<TransparencyImage*>(memAllocZero(ctx, sizeof(TransparencyImage)));
    if (!im) return E_VMerror;
    im->kind = kind;
    im->width = w;
    im->height = h;
    std::memcpy(im->matrix, image->matrix, sizeof im->matrix);
    im->components = kind == 0 ? 1 : std::max(1, image->components);
    const int32_t want = st->currentGroup && st->currentGroup->components > 0 ? st->currentGroup->components
                                                                             : st->deviceComponents;
    im->takesSamples = kind != 0 && (want <= 0 || want == im->components);
    im->sourceComponents = im->components;
    // Gray, RGB and CMYK rows convert into a gray, RGB or CMYK group by the
    // default converter; image mode 1 keeps the image's own samples.
    const auto process = [](int32_t n) { return n == 1 || n == 3 || n == 4; };
    // Tints, indices and CIE samples are no gray, RGB or CMYK values.
    const uint32_t family = image->colour ? image->colour->family : 0;
    const bool deviceSamples = (family & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)) == 0 &&
                               int32_t(family & FAM_COUNT) == im->components;
    if (kind != 0 && !im->takesSamples && st->imageMode != 1 && deviceSamples && process(im->components) &&
        process(want)) {
        im->converted = 1;
        im->components = want;
    }
    im->deep = kind != 0 && (st->imageMode == 1 || image->bitsPerComponent == 16 || image->bitsPerComponent == 8);
    // Rows of 16-bit words; kind 2 leads each pixel with its coverage.
    const uint64_t perPixel = uint64_t(im->components) + (kind == 2 ? 1 : 0);
    const uint64_t row = kind == 0 ? (uint64_t(w) + 7) / 8 : perPixel * uint64_t(w) * (im->deep ? 2 : 1);
    const uint64_t total = row * uint64_t(h);
    if (row == 0 || total > (uint64_t(1) << 31)) {
        memFree(ctx, im);
        return E_limitcheck;
    }
    im->rowSize = size_t(row);
    im->size = size_t(total);
    im->data = static_cast<uint8_t*>(memAllocZero(ctx, im->size));
    if (!im->data) {
        memFree(ctx, im);
        return E_VMerror;
    }
    st->currentImage = im;
    st->imageRowFirst = 0;
    st->imageRowEnd = h;
    st->imageColumnOffset = 0;
    st->imageRowSize = im->rowSize;
    st->imageCursor = 0;
    return 0;
}

int addImage(VmContext* ctx, TransparencyState* st, int kind, int underMask) {
    TransparencyImage* im = st->currentImage;
    if (!im) return 0;
    TransparencyObject* o = newObject(ctx, st, kind, nullptr);
    if (!o) return E_VMerror;
    o->underMask = uint8_t(underMask);
    o->image = im;
    st->currentImage = nullptr;
    return 0;
}

}  // namespace

int compBeginImage(VmContext* ctx, TransparencyState* st, const ImageRecord* image, int) {
    return beginImage(ctx, st, image, image->kind == 2 ? 2 : 1);
}

int compBeginImageMask(VmContext* ctx, TransparencyState* st, const ImageRecord* image) {
    return beginImage(ctx, st, image, 0);
}

int compAddImage(VmContext* ctx, TransparencyState* st, int underMask) {
    return addImage(ctx, st, TR_OBJ_IMAGE, underMask);
}

int compAddImageMask(VmContext* ctx, TransparencyState* st, int underMask) {
    return addImage(ctx, st, TR_OBJ_IMAGEMASK, underMask);
}

void compFreeImage(VmContext* ctx, TransparencyImage* image) {
    if (!image) return;
    if (image->data) memFree(ctx, image->data);
    memFree(ctx, image);
}

int compStartPage(VmContext* ctx, TransparencyState* st) {
    compFreePageObjects(ctx, st);
    return 0;
}

int compResetBandWindow(VmContext* ctx, TransparencyState* st) {
    GsState* gs = gsCurrent(ctx);
    if (gs && gs->pd) {
        st->window[0] = gs->pd->pageRect[0];
        st->window[1] = gs->pd->pageRect[2];
        st->window[2] = gs->pd->pageRect[1];
        st->window[3] = gs->pd->pageRect[3];
    }
    return 0;
}

// ---- Overprint simulation ---------------------------------------------------------------------

void compOverprintReset(VmContext*, TransparencyOverprint* record, const ColourRecord*) {
    // The list's storage stays for the next colour.
    record->mode = 0;
    record->colorantCount = 0;
    record->flags = 0;
}

int compOverprintAddColorant(VmContext* ctx, TransparencyState*, TransparencyOverprint* record, VmValue name) {
    for (int32_t i = 0; i < record->colorantCount; ++i)
        if (record->colorants[i] == name) return 0;
    if (record->colorantCount == record->capacity) {
        // A DeviceN colour has at most a few thousand colorants; a list that long is no paint.
        if (record->capacity >= (1 << 16)) return E_limitcheck;
        const int32_t grown = record->capacity ? 2 * record->capacity : 8;
        auto* more = static_cast<VmValue*>(memAlloc(ctx, size_t(grown) * sizeof(VmValue)));
        if (!more) return E_VMerror;
        if (record->colorantCount) std::memcpy(more, record->colorants, size_t(record->colorantCount) * sizeof(VmValue));
        memFree(ctx, record->colorants);
        record->colorants = more;
        record->capacity = grown;
    }
    record->colorants[record->colorantCount++] = name;
    return 0;
}

void compOverprintFree(VmContext* ctx, TransparencyOverprint* record) {
    memFree(ctx, record->colorants);
    *record = TransparencyOverprint{};
}
