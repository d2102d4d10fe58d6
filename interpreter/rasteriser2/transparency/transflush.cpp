// The region engine behind the transparency devices' recording: the marks,
// groups and params the back device records also go into a region engine
// state of its own, and a region flush composites what it holds into the
// devices below the back device.
#include <cstring>
#include <algorithm>
#include <cmath>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transdevcomp.h"
#include "transparency.h"
#include "vmcore.h"

namespace {
void dropBatch(VmContext* ctx, TransparencyState* st);
}  // namespace

namespace {

// Regions of every group go, then the groups (the engine's own reset keeps
// regions it does not walk).
void dropRegions(VmContext* ctx, TransState* e) {
    for (TransGroup* g = e->groupChain; g; g = g->allocLink) {
        TransRegion* r = transGroupTakeRegions(g);
        while (r) {
            TransRegion* n = r->next;
            transRegionRelease(ctx, e, r);
            r = n;
        }
    }
    transDeviceReset(ctx, e, 0);
    transGlyphRunsFree(ctx, e);
}

// The blending space of the page: the page group's model, else the device's.
BlendSpace* pageSpace(const TransparencyState* st, TransState* e, int32_t* components) {
    int32_t n = st->pageGroupComponents > 0 ? st->pageGroupComponents : st->deviceComponents;
    if (n != 1 && n != 3 && n != 4) n = 3;
    *components = n;
    return e->builtIn[n];
}

int openPage(VmContext* ctx, TransparencyState* st, TransState* e) {
    int32_t n = 0;
    BlendSpace* space = pageSpace(st, e, &n);
    if (!space) return E_configurationerror;
    e->defaultSpace = space;
    e->pageProcessCount = n;
    // The output's colourants, before the page group takes its channels: a
    // spot the page device keeps composites in a channel of its own instead
    // of through its alternate. The page opens before any mark is counted.
    e->node = st->node;
    e->detectAlways = 1;
    if (const int r = transDetectColourants(ctx, e)) return r;
    // Spot channels follow the page's process channels.
    e->pageSpotCount = e->processColourants == n ? e->extraColourants : 0;
    e->largestComponents = std::max(e->largestComponents, n);
    e->tileX0 = st->window[0];
    e->tileY0 = st->window[1];
    e->tileX1 = st->window[2];
    e->tileY1 = st->window[3];
    if (e->tileX1 <= e->tileX0 || e->tileY1 <= e->tileY0) {
        // No page rectangle: the clip's bounds are the page.
        PathObj* clip = gsCurrent(ctx) ? gsCurrent(ctx)->clip : nullptr;
        if (clip && !(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
        if (!clip || !(clip->boundsState & PB_VALID) || !(clip->bounds[1] > clip->bounds[0]) ||
            !(clip->bounds[3] > clip->bounds[2]) || clip->bounds[0] < -1e8f || clip->bounds[1] > 1e8f ||
            clip->bounds[2] < -1e8f || clip->bounds[3] > 1e8f)
            return 0;  // nothing can be painted: the engine stays closed
        e->tileX0 = int32_t(std::floor(clip->bounds[0]));
        e->tileX1 = int32_t(std::ceil(clip->bounds[1]));
        e->tileY0 = int32_t(std::floor(clip->bounds[2]));
        e->tileY1 = int32_t(std::ceil(clip->bounds[3]));
    }
    if (const int r = transTemplatePaintInit(ctx, e)) return r;
    if (const int r = transBeginGroup(ctx, e, -1, -1, GR_PAGE | GR_ISOLATED)) return r;
    // The page's space is the page group's already: groups of another space
    // blend in theirs and are converted into it when they end.
    e->pageSpaceFixed = 1;
    transSetAlphaState(ctx, e, reinterpret_cast<const AlphaState*>(&st->params));
    return 0;
}

// A rectangular clip around every region of the list, set in the state and
// below on a clip save (*widened) unless the clip in force holds them.
int widenClip(VmContext* ctx, const TransRegion* list, DeviceNode* below, bool* widened) {
    *widened = false;
    int32_t box[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const TransRegion* g = list; g; g = g->next) {
        const ShapeObj* s = g->shape;
        if (!s || shapeIsEmpty(s)) continue;
        box[0] = std::min(box[0], s->xmin);
        box[1] = std::min(box[1], s->ymin);
        box[2] = std::max(box[2], s->xmax);
        box[3] = std::max(box[3], s->ymax);
    }
    if (box[0] >= box[2] || box[1] >= box[3]) return 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    // A rectangular clip that holds them already cuts nothing (the page's, at showpage).
    if (PathObj* clip = gs->clip) {
        const ShapeObj* cs = clip->shape;
        if (cs && !shapeIsEmpty(cs) && pathIsRectangle(clip) && cs->xmin <= box[0] && cs->ymin <= box[1] &&
            cs->xmax >= box[2] && cs->ymax >= box[3])
            return 0;
    }
    if (const int e = clipSave(ctx)) return e;
    *widened = true;
    // A pixel of margin: the rectangle's own pixels need not be the bounds'.
    const VmValue v =
        pathNewRect(ctx, float(box[0]) - 1, float(box[1]) - 1, float(box[2]) + 1, float(box[3]) + 1);
    if (vmIsCode(v)) return int(v);
    int e = clipSetPath(ctx, pathOf(v), 0);
    objRelease(ctx, v);
    // Told as a new clip (as initclip tells it), not as a clip path: a
    // device that records clips (the page's display list) intersects those
    // with the clip in force, which would keep the narrow one.
    if (!e) e = devForwardClip(ctx, 4, below);
    return e == VM_NOTHANDLED ? 0 : e;
}

// The clip from before widenClip, told below the same way.
int restoreClip(VmContext* ctx, DeviceNode* below) {
    if (!clipRestore(ctx)) return 0;
    const int e = devForwardClip(ctx, 4, below);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Whether the engine holds a page. Its conversions go to the devices below the
// node the back device stands at now: nodes move when a device is inserted in
// their place (the display list's back end), so the engine follows it.
bool live(const TransparencyState* st) { return st && st->engine && st->engine->currentGroup; }
bool live(TransparencyState* st) {
    if (!st || !st->engine || !st->engine->currentGroup) return false;
    if (st->node) st->engine->node = st->node;
    return true;
}

// What a flushed region painted, when its paint is one flat colour
// composited over the page: the backdrop of the marks after the flush.
struct Flushed {
    ShapeObj* shape = nullptr;  // one reference
    uint16_t header[4] = {};
    std::vector<uint16_t> colour;
};

int keepFlushed(VmContext* ctx, const TransRegion* region, std::vector<Flushed>* kept) {
    const PaintNode* top = region->paint;
    // Rasters, glyph runs and the like are gone with the page's resources:
    // later marks over them still start on the page's template.
    if (top->kind != PK_FLAT || !(top->flags & PN_RESOLVED) || top->header[0] != 0x8000) return 0;
    for (const PaintNode* n = top; n; n = n->below)
        if (n->kind != PK_FLAT) return 0;
    const VmValue v = shapeRetain(ctx, region->shape);
    if (vmIsCode(v)) return int(v);
    Flushed f;
    f.shape = shapeOf(v);
    std::copy(top->header, top->header + 4, f.header);
    const uint16_t* c = pnColour(top);
    f.colour.assign(c, c + top->highestChannel + 1);
    kept->push_back(std::move(f));
    return 0;
}

// The kept colours as regions of the new page group, already down below:
// painted again only once a later mark composites onto them.
int restoreFlushed(VmContext* ctx, TransState* e, std::vector<Flushed>* kept) {
    TransGroup* page = e->currentGroup;
    if (!page || !(page->flags & GR_PAGE)) return 0;
    const int32_t channels = transWidestChannels(page);
    for (Flushed& f : *kept) {
        if (int32_t(f.colour.size()) != channels) continue;
        // On the page group's list already, over the page's template.
        TransRegion* region = transRegionNew(ctx, e, page, f.shape, PK_FLAT, nullptr);
        if (!region) return E_VMerror;
        f.shape = nullptr;  // the region's now
        PaintNode* top = region->paint;
        std::copy(f.header, f.header + 4, top->header);
        std::copy(f.colour.begin(), f.colour.end(), pnColour(top));
        top->flags |= PN_DOWN;
    }
    return 0;
}

// What a flushed region painted when its top is an opaque image of the page
// group's channels: the image stays the backdrop of the marks after the
// flush (they blended over white, and painted over the image with that).
struct FlushedRaster {
    ShapeObj* shape = nullptr;  // one reference
    RasterObject* raster = nullptr;
    std::vector<uint8_t> paint;  // the top paint node's bytes
};

// The images kept past a flush are bounded as those kept before one.
constexpr uint64_t kKeptRasterBudget = uint64_t(64) << 20;

uint64_t rasterBytes(const RasterObject* r) { return uint64_t(std::max(r->rowBytes, 0)) * uint64_t(std::max(r->height, 0)); }

int keepFlushedRaster(VmContext* ctx, const TransRegion* region, int32_t channels, uint64_t* budget,
                      std::vector<FlushedRaster>* kept) {
    const PaintNode* top = region->paint;
    if (top->kind != PK_RASTER || (top->flags & (PN_OPAQUE | PN_MULTIPLY)) != PN_OPAQUE ||
        top->blendMode != BM_NORMAL || top->header[0] != 0x8000 || top->deferred)
        return 0;
    auto* raster = static_cast<RasterObject*>(top->object);
    if (!raster || raster->hasAlpha || raster->isSoftMask || raster->channelIndex >= 0 || raster->componentMap ||
        int32_t(raster->family & 0x1f) != channels)
        return 0;
    bool counted = false;
    for (const FlushedRaster& f : *kept) counted = counted || f.raster == raster;
    if (!counted) {
        const uint64_t bytes = rasterBytes(raster);
        if (bytes > *budget) return 0;
        *budget -= bytes;
    }
    const VmValue v = shapeRetain(ctx, region->shape);
    if (vmIsCode(v)) return int(v);
    FlushedRaster f;
    f.shape = shapeOf(v);
    f.raster = raster;
    const auto* bytes = reinterpret_cast<const uint8_t*>(top);
    f.paint.assign(bytes, bytes + transPaintNodeBytes(top->highestChannel + 1));
    kept->push_back(std::move(f));
    return 0;
}

// The kept images are taken off the engine's list before its reset frees
// it, and put back on the list of the new page.
void holdRasters(TransState* e, const std::vector<FlushedRaster>& kept) {
    RasterObject** link = &e->rasters;
    while (RasterObject* r = *link) {
        bool held = false;
        for (const FlushedRaster& f : kept) held = held || f.raster == r;
        if (held) *link = r->next;
        else link = &r->next;
    }
}

void returnRasters(TransState* e, const std::vector<FlushedRaster>& kept, uint64_t* bytes) {
    for (size_t i = 0; i < kept.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || kept[j].raster == kept[i].raster;
        if (seen) continue;
        kept[i].raster->next = e->rasters;
        e->rasters = kept[i].raster;
        *bytes += rasterBytes(kept[i].raster);
    }
}

// The kept images as regions of the new page group, already down below.
int restoreFlushedRasters(VmContext* ctx, TransState* e, std::vector<FlushedRaster>* kept) {
    TransGroup* page = e->currentGroup;
    if (!page || !(page->flags & GR_PAGE)) return 0;
    const int32_t channels = transWidestChannels(page);
    for (FlushedRaster& f : *kept) {
        if (int32_t(f.raster->family & 0x1f) != channels) continue;
        auto* source = reinterpret_cast<PaintNode*>(f.paint.data());
        source->sourceGroup = source->targetGroup = nullptr;
        source->below = source->above = nullptr;
        TransRegion* region = transRegionNew(ctx, e, page, f.shape, PK_RASTER, source);
        if (!region) return E_VMerror;
        f.shape = nullptr;  // the region's now
        region->paint->object = f.raster;
        // What the compositor marked on the old stack (repaints, knockout) stays behind.
        region->paint->flags = (region->paint->flags & PN_RESOLVED) | PN_OPAQUE | PN_DOWN;
        region->flags |= RG_RASTER;
    }
    page->fragmentValid = 0;
    return 0;
}

// The compositor takes an opaque Normal mark for one painted when it was
// added, and leaves it out of the composite (or repaints nothing for it).
// Here only the marks flagged PN_DOWN went below as they came: an opaque
// image or fill inside a group was only recorded, so it must be composited
// (it was lost).
void composeUnpainted(TransRegion* region) {
    int depth = 0;
    for (PaintNode* n = region->paint; n && depth < 100000; n = n->below, ++depth)
        if (!(n->flags & PN_DOWN)) n->flags &= ~uint32_t(PN_OPAQUE);
}

}  // namespace

static_assert(sizeof(AlphaState) == sizeof(TransparencyParams), "the params are the engine's alpha state");

// One row of gray, RGB or CMYK samples (m components, 1 or 2 bytes each,
// 16-bit ones in native order) as the samples of a raster of n of those
// components, with the colour layer's formulas: gray is 77/150/29 of 256 of
// R, G and B; RGB from CMYK is (1 - c)(1 - k); CMYK from RGB takes
// k = 1 - max(r, g, b) and c = 1 - r - k; gray is C = M = Y = 0, K = 1 - g.
// CMYK rasters hold the engine's inverted words (no ink high).
void compEngineConvertRow(const uint8_t* in, int32_t m, uint8_t* out, int32_t n, int32_t bytes, size_t pixels) {
    const uint32_t top = bytes == 1 ? 0xffu : 0xffffu;
    auto sample = [&](size_t i) -> uint32_t {
        if (bytes == 1) return in[i];
        uint16_t w;
        std::memcpy(&w, in + 2 * i, 2);
        return w;
    };
    auto put = [&](size_t i, uint32_t v) {
        if (bytes == 1) out[i] = uint8_t(v);
        else {
            const uint16_t w = uint16_t(v);
            std::memcpy(out + 2 * i, &w, 2);
        }
    };
    for (size_t x = 0; x < pixels; ++x) {
        uint32_t rgb[3];
        const size_t at = x * size_t(m);
        if (m == 1) {
            rgb[0] = rgb[1] = rgb[2] = sample(at);
        } else if (m == 3) {
            for (int k = 0; k < 3; ++k) rgb[k] = sample(at + size_t(k));
        } else {
            const uint32_t white = top - sample(at + 3);
            for (int k = 0; k < 3; ++k)
                rgb[k] = uint32_t((uint64_t(top - sample(at + size_t(k))) * white + top / 2) / top);
        }
        const size_t o = x * size_t(n);
        if (n == 1) {
            put(o, m == 1 ? rgb[0] : (77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2] + 128) >> 8);
        } else if (n == 3) {
            for (int k = 0; k < 3; ++k) put(o + size_t(k), rgb[k]);
        } else {
            // Inverted: 1 - c = r + (1 - max) and 1 - k = max.
            const uint32_t high = std::max({rgb[0], rgb[1], rgb[2]});
            for (int k = 0; k < 3; ++k) put(o + size_t(k), rgb[k] + top - high);
            put(o + 3, high);
        }
    }
}

namespace {

constexpr int kControlShapeOnlyGlyphs = 0x14023;

int makeEngine(VmContext* ctx, TransparencyState* st) {
    TransState* e = transStateNew(ctx);
    if (!e) return E_VMerror;
    if (const int r = transBlendSpaceInitBuiltins(ctx, e)) {
        transStateFree(ctx, e);
        return r;
    }
    // Colours go through the colour-management device where it has
    // converters, as they do on pages without transparency; groups blend
    // in its profiles.
    transBlendSpaceSetRoles(e, st->modelIds);
    int32_t shapeOnly = 0;
    const int q = devForwardControl(ctx, kControlShapeOnlyGlyphs, &shapeOnly, sizeof shapeOnly, st->node->next);
    if (q && q != VM_NOTHANDLED) {
        transStateFree(ctx, e);
        return q;
    }
    // A chain without a control procedure answers 0 to anything: the answer word decides.
    e->shapeOnlyGlyphs = q == 0 && shapeOnly != 0 ? 1 : 0;
    if (const int r = transBlendSpaceRegisterProfiles(ctx, e, st->node->next)) {
        transStateFree(ctx, e);
        return r;
    }
    st->engine = e;
    compEngineIntent(st);
    return 0;
}

}  // namespace

int compFrontBeginGroup(VmContext* ctx, TransparencyState* st, int32_t a, int32_t b, int32_t kind) {
    if (!st || !st->engine) return 0;
    const int32_t family = a > 0 ? a : a == 0 && (kind & GR_SOFTMASK) ? 0 : -1;
    return transFrontBeginGroup(ctx, st->engine, family, b, uint32_t(kind));
}

int compFrontEndGroup(VmContext* ctx, TransparencyState* st, int softMaskEnd) {
    return st && st->engine ? transFrontEndGroup(ctx, st->engine, softMaskEnd) : 0;
}

void compEngineTextKnockout(TransparencyState* st, int open) {
    if (st->engine) st->engine->markFlags[11] = uint8_t(open ? 1 : 0);
}

void compEngineIntent(TransparencyState* st) {
    if (st->engine && vmIsName(st->renderingIntent)) st->engine->defaultSpaceName = st->renderingIntent;
}

int compRegisterColourModel(VmContext* ctx, TransparencyState* st, const void* block, size_t size) {
    // The block of control 0x10602: {bytes, size, index, channels}.
    struct Profile {
        const uint8_t* bytes;
        int32_t size;
        int32_t index;
        int32_t channels;
    };
    // Without an engine yet the profiles are found when it is made.
    if (!st || !st->engine || !block || size < sizeof(Profile)) return 0;
    Profile p;
    std::memcpy(&p, block, sizeof p);
    if (p.index < 1 || p.channels <= 0 || p.channels > 31 || p.size < 0) return 0;
    if (transBlendSpaceFind(ctx, st->engine, p.index)) return 0;
    const BlendSpaceRegistration r{p.bytes, p.bytes && p.size > 0 ? uint32_t(p.size) : 0, uint32_t(p.channels),
                                   p.index};
    return transBlendSpaceRegister(ctx, st->engine, &r);
}

int compEnginePage(VmContext* ctx, TransparencyState* st) {
    dropBatch(ctx, st);
    if (!st->node) return 0;  // a copy made for a capture renders nothing of its own
    st->keptImageBytes = 0;
    TransState* e = st->engine;
    if (!e) {
        if (const int r = makeEngine(ctx, st)) return r;
        e = st->engine;
    } else {
        dropRegions(ctx, e);
        if (e->prunePending && !e->currentGroup) {
            transBlendSpacePrune(ctx, e);
            e->prunePending = 0;
        }
    }
    const int r = openPage(ctx, st, e);
    if (r) dropRegions(ctx, e);
    return r;
}

int compEngineTileGrid(VmContext* ctx, TransparencyState* st) {
    if (!st->tiles) return 0;
    if (st->directMode) {
        if (!live(st)) return 0;
    } else {
        // Below a page list the front counts the marks while the list is
        // recorded, before any band opens the engine's page.
        if (!st->node) return 0;
        if (!st->engine)
            if (const int r = makeEngine(ctx, st)) return r;
    }
    TransState* e = st->engine;
    const int r = transTileGridInit(ctx, e, st->originX, st->originY, st->columns, st->rows, st->columnShift,
                                    st->rowShift);
    // A grid the engine cannot hold leaves it without statistics, as a page without tiles.
    if (r == E_rangecheck) return 0;
    if (!r) e->tiles.analysis = 1;
    return r;
}

int compEngineNextTileArea(VmContext* ctx, TransparencyState* st, bool forceLast, int* found, int32_t* top, int* last) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    *found = 0;
    *last = 1;
    if (!st->engine || !st->engine->tiles.tiles) return 0;
    TransTileGrid& g = st->engine->tiles;
    const size_t count = size_t(g.columns) * size_t(g.rows);
    // What the passes count from here on only marks the tiles.
    g.analysis = 0;
    g.grouping = 1;
    g.complexityLimit = st->tileComplexityLimit ? st->tileComplexityLimit : 200;
    // The page's opaque marks go straight down as they come (direct mode):
    // they cost an area no compositing, so under the default limit only the
    // tiles of marks that need it are budgeted. A limit given counts them all.
    g.opaqueFree = st->tileComplexityLimit ? 0 : 1;
    // Choosing the area sets the engine's tile box to it; the pass paints a
    // band of whole rows under its clip, so the page's box stays in force
    // (glyph runs and rasters cut to the area's box lost what lay outside it).
    TransState* en = st->engine;
    const int32_t box[4] = {en->tileX0, en->tileY0, en->tileX1, en->tileY1};
    int pending = 0;
    const int r = transNextPendingTile(ctx, en, &pending);
    en->tileX0 = box[0];
    en->tileY0 = box[1];
    en->tileX1 = box[2];
    en->tileY1 = box[3];
    if (r) return r;
    if (!pending || !g.areaClip) {
        for (size_t i = 0; i < count; ++i) g.tiles[i].painted = 0;
        return 0;
    }
    *found = 1;
    *top = g.areaClip->ymin;
    // The pass's clip limits its marks; the engine treats them as on a page
    // of one pass (an area clip of tiles would cut glyph runs' areas short
    // of the rows the pass paints, a current tile change how they settle).
    shapeReleaseRef(ctx, g.areaClip);
    g.areaClip = nullptr;
    g.column = g.row = -1;
    bool left = false;
    for (size_t i = 0; i < count; ++i)
        if (transTileHasMarks(g.tiles[i]) && !g.tiles[i].painted) {
            left = true;
            if (forceLast) g.tiles[i].painted = 1;
        }
    *last = left && !forceLast ? 0 : 1;
    return 0;
}

int compEngineNextBandArea(VmContext* ctx, TransparencyState* st, int32_t firstRow, int32_t lastRow, bool forceLast,
                           ShapeObj** area, int* last, int* marked) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    *area = nullptr;
    *last = 1;
    *marked = 0;
    if (!st->engine || !st->engine->tiles.tiles) return 0;
    TransState* en = st->engine;
    TransTileGrid& g = en->tiles;
    // The list is recorded: what the bands' plays send counts no more.
    g.analysis = 0;
    g.grouping = 1;
    g.complexityLimit = st->tileComplexityLimit ? st->tileComplexityLimit : 200;
    // Opaque marks of the page go straight down as the band plays: under the
    // default limit only the tiles of marks that composite cost an area, and
    // only those start one (the last play paints what no area took).
    g.opaqueFree = st->tileComplexityLimit ? 0 : 1;
    const int32_t first = std::max(0, firstRow), end = std::min(lastRow, g.rows - 1);
    if (first > end) return 0;
    g.bandFirstRow = first;
    g.bandLastRow = end;
    auto starts = [&](const TransTileRecord& t) {
        return transTileHasMarks(t) && !t.painted && (!g.opaqueFree || t.compositedWeight != 0);
    };
    int32_t column = -1, row = -1;
    for (int32_t r = end; r >= first; --r)
        for (int32_t c = 0; c < g.columns; ++c) {
            const TransTileRecord& t = g.tiles[size_t(r) * size_t(g.columns) + size_t(c)];
            if (transTileHasMarks(t)) *marked = 1;
            if (row < 0 && starts(t)) {
                column = c;
                row = r;
            }
        }
    if (row < 0) return 0;
    g.column = column;
    g.row = row;
    // The engine's tile box stays the band's: the play's clip limits its marks.
    const int32_t box[4] = {en->tileX0, en->tileY0, en->tileX1, en->tileY1};
    ShapeObj* grown = nullptr;
    const int r = transTileGrow(ctx, &grown, en);
    en->tileX0 = box[0];
    en->tileY0 = box[1];
    en->tileX1 = box[2];
    en->tileY1 = box[3];
    g.column = g.row = -1;
    if (r || !grown) {
        if (grown) shapeReleaseRef(ctx, grown);
        return r ? r : E_VMerror;
    }
    bool left = false;
    for (int32_t y = end; y >= first; --y)
        for (int32_t c = 0; c < g.columns; ++c) {
            TransTileRecord& t = g.tiles[size_t(y) * size_t(g.columns) + size_t(c)];
            if (!starts(t)) continue;
            left = true;
            if (forceLast) t.painted = 1;
        }
    *last = left && !forceLast ? 0 : 1;
    *area = grown;
    return 0;
}

void compEngineEndBand(TransparencyState* st, int32_t firstRow, int32_t lastRow) {
    if (!st->engine || !st->engine->tiles.tiles) return;
    TransTileGrid& g = st->engine->tiles;
    for (int32_t r = std::max(0, firstRow); r <= std::min(lastRow, g.rows - 1); ++r)
        for (int32_t c = 0; c < g.columns; ++c) g.tiles[size_t(r) * size_t(g.columns) + size_t(c)].painted = 0;
}

namespace {

// Marks are noted into the tiles while the engine holds a page; below a
// page list only while the list is recorded (the counting pass of its
// bands): what a band's play sends through fronts of its own is counted
// already.
bool noting(TransparencyState* st) {
    if (!st || !st->engine || !st->engine->tiles.tiles) return false;
    return st->directMode ? live(st) : st->engine->tiles.analysis != 0;
}

}  // namespace

int compEngineTileNotePath(VmContext* ctx, TransparencyState* st, PathObj* path, int stroke, int objectFlags,
                           int shading) {
    if (!noting(st) || !path) return 0;
    GsState* gs = gsCurrent(ctx);
    float hx = 0, hy = 0;
    if (stroke && gs) {
        // The half line width in device space, along each axis.
        const float* m = gs->sp.dm;
        const float w = std::fabs(gs->sp.halfWidth);
        hx = w * (std::fabs(m[0]) + std::fabs(m[2]));
        hy = w * (std::fabs(m[1]) + std::fabs(m[3]));
        if (!std::isfinite(hx) || !std::isfinite(hy)) hx = hy = 0;
    }
    ShapeObj* clip = gs && gs->clip ? gs->clip->shape : nullptr;
    return transTileNotePath(ctx, st->engine, path, stroke ? 2 : 0, uint32_t(objectFlags), shading, 0, clip, hx, hy);
}

int compEngineTileNoteShape(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int objectFlags, int shading) {
    if (!noting(st) || !shape) return 0;
    GsState* gs = gsCurrent(ctx);
    ShapeObj* clip = gs && gs->clip ? gs->clip->shape : nullptr;
    return transTileNoteShape(ctx, st->engine, shape, uint32_t(objectFlags), shading, 0, clip);
}

void compEngineFree(VmContext* ctx, TransparencyState* st) {
    dropBatch(ctx, st);
    memFree(ctx, st->batchShapes);
    st->batchShapes = nullptr;
    st->batchCapacity = 0;
    if (!st->engine) return;
    dropRegions(ctx, st->engine);
    transStateFree(ctx, st->engine);
    st->engine = nullptr;
}

void compEngineRestore(VmContext* ctx, TransparencyState* st) {
    compEngineFlushMarks(ctx, st);
    TransState* e = st->engine;
    if (!e || !e->profilesRegistered) return;
    if (e->currentGroup) {
        e->prunePending = 1;
        return;
    }
    transBlendSpacePrune(ctx, e);
    e->prunePending = 0;
}

void compEngineDiscard(VmContext* ctx, TransparencyState* st) {
    dropBatch(ctx, st);
    if (st->engine) dropRegions(ctx, st->engine);
}

void compEngineParams(VmContext* ctx, TransparencyState* st) {
    compEngineFlushMarks(ctx, st);
    if (live(st)) transSetAlphaState(ctx, st->engine, reinterpret_cast<const AlphaState*>(&st->params));
}

int compEngineBeginGroup(VmContext* ctx, TransparencyState* st, TransparencyGroup* group) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!live(st) || !group) return 0;
    // A group of no blending space of its own inherits its parent's; a soft
    // mask of family 0 is an alpha mask and blends in none (else its content
    // would be read as luminosity).
    const int32_t family = group->a > 0 ? group->a : group->a == 0 && (group->kind & GR_SOFTMASK) ? 0 : -1;
    const int r = transBeginGroup(ctx, st->engine, family, group->b, uint32_t(group->kind) & ~uint32_t(GR_PAGE));
    if (r) return r;
    group->engineGroup = 1;
    return 0;
}

int compEngineEndGroup(VmContext* ctx, TransparencyState* st, TransparencyGroup* group, const void* block) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!group || !group->engineGroup) return 0;
    group->engineGroup = 0;
    if (!live(st) || !st->engine->currentGroup->parent) return 0;
    int32_t mask = 0;
    if (block && (group->kind & GR_SOFTMASK)) mask = *static_cast<const int32_t*>(block);
    if ((group->kind & GR_SOFTMASK) && mask == 0) {
        // A mask's content ended without a mask to make of it: it paints
        // nothing (merged as a group it came out on the page).
        TransGroup* g = st->engine->currentGroup;
        TransRegion* r = transGroupTakeRegions(g);
        while (r) {
            TransRegion* next = r->next;
            transRegionRelease(ctx, st->engine, r);
            r = next;
        }
        g->fragmentValid = 0;
    }
    // The mask's transfer table (control 0x14008: 257 entries, the mask
    // values at j / 256) goes with the engine's group, one entry longer for
    // the interpolation at the top.
    TransGroup* eg = st->engine->currentGroup;
    if ((group->kind & GR_SOFTMASK) && group->side && group->sideSize >= 257 * sizeof(uint16_t)) {
        if (!eg->transferTable) {
            eg->transferTable = static_cast<uint16_t*>(memAlloc(ctx, 258 * sizeof(uint16_t)));
            if (!eg->transferTable) return E_VMerror;
        }
        std::memcpy(eg->transferTable, group->side, 257 * sizeof(uint16_t));
        eg->transferTable[257] = eg->transferTable[256];
    }
    const int r = transEndGroup(ctx, st->engine, mask, nullptr);
    // The alpha state after a group is the one its content started from.
    compEngineParams(ctx, st);
    return r;
}

// The graphics state's overprint flag and mode, as the mark paint set-up reads them.
static void takeOverprint(VmContext* ctx, TransState* e) {
    const GsState* gs = gsCurrent(ctx);
    e->graphicsOverprint = gs ? gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE) : 0u;
}

namespace {

// The bytes of two paints that decide what they paint: all but the links and the object.
bool samePaint(const PaintNode* a, const PaintNode* b) {
    if (a->highestChannel != b->highestChannel) return false;
    const size_t head = offsetof(PaintNode, kind), object = offsetof(PaintNode, object);
    const size_t after = offsetof(PaintNode, deferred), end = transPaintNodeBytes(a->highestChannel + 1);
    const auto* x = reinterpret_cast<const uint8_t*>(a);
    const auto* y = reinterpret_cast<const uint8_t*>(b);
    return std::memcmp(x + head, y + head, object - head) == 0 && std::memcmp(x + after, y + after, end - after) == 0;
}

void dropBatch(VmContext* ctx, TransparencyState* st) {
    for (int32_t i = 0; i < st->batchCount; ++i) shapeReleaseRef(ctx, st->batchShapes[i]);
    st->batchCount = 0;
    if (st->batchPaint && st->engine) transPaintNodeRelease(ctx, st->engine, st->batchPaint);
    st->batchPaint = nullptr;
    st->batchGroup = nullptr;
}

}  // namespace

// The held marks into the engine as one shape: painting each opaque mark of
// one paint over the last is painting their union.
int compEngineFlushMarks(VmContext* ctx, TransparencyState* st) {
    if (!st->batchPaint) return 0;
    ShapeObj** a = st->batchShapes;
    int32_t n = st->batchCount;
    const int e = compUnitePairwise(ctx, a, &n);
    st->batchCount = n;
    if (e || !live(st) || st->engine->currentGroup != st->batchGroup) {
        dropBatch(ctx, st);
        return e;
    }
    ShapeObj* shape = n ? a[0] : nullptr;
    st->batchCount = 0;
    PaintNode* paint = st->batchPaint;
    st->batchPaint = nullptr;
    st->batchGroup = nullptr;
    const int r = shape ? transAddFillShape(ctx, st->engine, shape, paint) : 0;
    transPaintNodeRelease(ctx, st->engine, paint);
    return r;
}

bool compEngineHoldsMarks(const TransparencyState* st) { return st->batchPaint != nullptr; }

int compEngineMark(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int kind) {
    if (!live(st) || !shape || shapeIsEmpty(shape)) return 0;
    TransState* e = st->engine;
    const bool stroke = kind == TR_OBJ_STROKE;
    const float opacity = std::clamp(stroke ? st->params.strokeAlpha : st->params.fillAlpha, 0.0f, 1.0f);
    // An opaque mark of the Normal mode in a group that knocks nothing out,
    // with no soft mask, overprint or group of its own: held while the next
    // marks have the same paint. What rules a mark out is known before its
    // paint is set up, which may open a group for it: the marks held go
    // first then, into the group they were made in.
    const GsState* gs = gsCurrent(ctx);
    const bool mayHold = opacity == 1.0f && !e->currentSoftMask && !st->markDown && e->alpha.blendMode == BM_NORMAL &&
                         gs && (gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE)) == 0 && e->currentGroup &&
                         !(e->currentGroup->flags & GR_KNOCKOUT);
    if (st->batchPaint && (!mayHold || st->batchGroup != e->currentGroup || st->batchKind != kind))
        if (const int r = compEngineFlushMarks(ctx, st)) return r;
    takeOverprint(ctx, e);
    if (const int r = transSetMarkPaint(ctx, e, opacity, 1, 1, stroke ? 1 : 0)) {
        dropBatch(ctx, st);
        return r;
    }
    if (st->markDown) e->currentPaint->flags |= PN_DOWN;
    const PaintNode* p = e->currentPaint;
    const bool holdable = mayHold && !e->markFlags[8] && p->header[0] == 0x8000 && p->header[1] == 0x8000 &&
                          p->blendMode == BM_NORMAL && p->kind == PK_FLAT;
    if (st->batchPaint && (!holdable || !samePaint(st->batchPaint, p)))
        if (const int r = compEngineFlushMarks(ctx, st)) return r;
    if (holdable) {
        if (!st->batchPaint) {
            st->batchPaint = transPaintNodeCopy(ctx, e, p);
            if (!st->batchPaint) return E_VMerror;
            st->batchGroup = e->currentGroup;
            st->batchKind = kind;
        }
        if (st->batchCount == st->batchCapacity) {
            const int32_t grown = st->batchCapacity ? st->batchCapacity * 2 : 256;
            auto* more = static_cast<ShapeObj**>(memAlloc(ctx, size_t(grown) * sizeof(ShapeObj*)));
            if (!more) return E_VMerror;
            if (st->batchCount) std::memcpy(more, st->batchShapes, size_t(st->batchCount) * sizeof(ShapeObj*));
            memFree(ctx, st->batchShapes);
            st->batchShapes = more;
            st->batchCapacity = grown;
        }
        const VmValue held = shapeRetain(ctx, shape);
        if (vmIsCode(held)) return int(held);
        st->batchShapes[st->batchCount++] = shapeOf(held);
        // A bounded hold: so many marks go in as one and the next start again.
        constexpr int32_t kMostHeld = 1 << 16;
        return st->batchCount >= kMostHeld ? compEngineFlushMarks(ctx, st) : 0;
    }
    const VmValue held = shapeRetain(ctx, shape);  // taken over by the engine
    if (vmIsCode(held)) return int(held);
    int r = e->currentSoftMask ? transPaintFillThroughMask(ctx, e, shapeOf(held), stroke ? 1 : 0)
                               : transAddFillShape(ctx, e, shapeOf(held), e->currentPaint);
    if (e->markFlags[8]) {
        e->markFlags[8] = 0;
        const int g = transEndGroup(ctx, e, 0, nullptr);
        if (!r) r = g;
    }
    return r;
}

int compEngineGlyphs(VmContext* ctx, TransparencyState* st, const GlyphPlacement* glyphs, int count, ShapeObj* clip) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!live(st) || !glyphs || count <= 0) return 0;
    // The glyphs' pixels as a shape now: the cached glyphs may be gone by the
    // flush. The run takes the text block the device holds for them.
    uint8_t* text = st->glyphTextData;
    const uint32_t textLength = st->glyphTextLength;
    st->glyphTextData = nullptr;
    st->glyphTextLength = 0;
    if (text) st->glyphTextInRun = 1;
    GlyphRunObject* run = transGlyphRunNew(ctx, st->engine, glyphs, count, nullptr, text, textLength);
    if (!run) return E_VMerror;
    ShapeObj* shape = nullptr;
    if (const int r = transGlyphRunShape(ctx, st->engine, run, &shape)) return r;
    if (!shape) return 0;
    ShapeObj* s = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 0);
        shapeReleaseRef(ctx, shape);
        if (vmIsCode(v)) return int(v);
        s = shapeOf(v);
    }
    const int r = compEngineMark(ctx, st, s, TR_OBJ_FILL);
    shapeReleaseRef(ctx, s);
    return r;
}

int compEngineImageBegin(VmContext* ctx, TransparencyState* st, const ImageRecord* image) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    st->engineImage = 0;
    st->engineImageFrom = 0;
    if (!live(st) || !image || (image->kind != 1 && image->kind != 2) || !image->colour || !image->outline) return 10;
    if (image->bitsPerComponent != 8 && image->bitsPerComponent != 16) return 10;
    // Device samples of the group's own model only: palettes, decodes and
    // colour keys are the converters' below.
    if (image->lookup || image->decode || image->colourKey) return 10;
    TransState* e = st->engine;
    const uint32_t family = image->colour->family;
    const int32_t n = image->components;
    const TransGroup* g = e->currentGroup;
    const BlendSpace* space = g->blendSpace ? g->blendSpace : e->defaultSpace;
    if ((family & 0x1f00) != 0 || int32_t(family & 0x1f) != n || !space || (n != 1 && n != 3 && n != 4))
        return 10;
    // Gray, RGB and CMYK rows in a group of another of the three models are
    // converted as the colour layer converts flat colours (a shading's RGB
    // rows in a gray soft mask, a CMYK image in an RGB group); other models
    // are the converters' below.
    const int32_t words = blendSpaceWords(space);
    const bool convert = words != n && (words == 1 || words == 3 || words == 4);
    if (words != n && !convert) return 10;
    ImageRecord asGroup = *image;
    ColourRecord colourAsGroup = *image->colour;
    if (convert) {
        colourAsGroup.family = (family & ~0x1fu) | uint32_t(words);
        asGroup.colour = &colourAsGroup;
        asGroup.components = words;
    }
    const VmValue outline = shapeFromPath(ctx, image->outline, 0, nullptr);
    if (vmIsCode(outline)) return int(outline);
    const int r = transBuildRasterObject(ctx, e, convert ? &asGroup : image, shapeOf(outline), 1);
    shapeReleaseRef(ctx, shapeOf(outline));
    if (r) return r;
    RasterObject* raster = e->currentRaster;
    if (raster && (raster->bits != uint8_t(image->bitsPerComponent) || int32_t(raster->family & 0x1f) != words)) {
        // Kept at another depth than the rows come: the raster stays unused.
        e->currentRaster = nullptr;
        return 10;
    }
    st->engineImage = 1;
    st->engineImageFrom = convert ? uint8_t(n) : 0;
    // With colour management in the chain, flat colours reach the group
    // through its profiles: the rows go the same way, not by the plain
    // formulas (an RGB photograph in a CMYK group came out grey).
    st->engineImageChain = 0;
    if (convert && e->roleIndex[5] > 0 && e->softMaskDepth == 0 && e->node && e->node->next) {
        const int32_t input = image->colour->profileIndex > 0 ? image->colour->profileIndex
                                                               : e->roleIndex[n == 1 ? 6 : n == 3 ? 7 : 8];
        const int32_t output = space->converterIndex > 0 ? space->converterIndex : transConverterIndex(e, uint32_t(words), 0);
        if (input > 0 && output > 0) {
            st->engineImageChain = 1;
            st->engineImageSource = input;
            st->engineImageDestination = output;
            st->engineImageDestinationModel = space->model & 0x1f;
            st->engineImageInterpolate = image->interpolate[0] ? 1 : 0;
        }
    }
    return 0;
}

namespace {

// Rows of m components into the group's n through the chain's colour
// management, as the group's flat colours go, in the engine's words (CMYK
// inverted).
int chainConvertRow(VmContext* ctx, TransparencyState* st, const uint8_t* in, int32_t m, uint8_t* out, int32_t n,
                    int32_t bytes, size_t pixels) {
    TransState* e = st->engine;
    ChainConvertRequest req{};
    req.sourceModel = uint32_t(m);
    req.sourceIndex = st->engineImageSource;
    req.sourceSamples = in;
    req.sourceBits = uint32_t(bytes * 8);
    req.destinationModel = st->engineImageDestinationModel ? st->engineImageDestinationModel : uint32_t(n);
    req.destinationIndex = st->engineImageDestination;
    req.destinationSamples = out;
    req.destinationBits = uint32_t(bytes * 8);
    req.flags = st->engineImageInterpolate ? 3 : 1;
    req.pixelCount = pixels;
    if (const int r = devForwardControl(ctx, kControlChainConvert, &req, sizeof req, e->node->next)) return r;
    if (n == 4) {
        const size_t samples = pixels * 4;
        if (bytes == 1)
            for (size_t i = 0; i < samples; ++i) out[i] = uint8_t(~out[i]);
        else
            for (size_t i = 0; i < samples; ++i) {
                uint16_t v;
                std::memcpy(&v, out + 2 * i, 2);
                v = uint16_t(~v);
                std::memcpy(out + 2 * i, &v, 2);
            }
    }
    return 0;
}

}  // namespace

int compEngineImageRow(VmContext* ctx, TransparencyState* st, const ImageRecord* image, int32_t y, const uint8_t* row) {
    if (!st->engineImage || !live(st)) return 0;
    TransState* e = st->engine;
    RasterObject* r = e->currentRaster;
    if (!r || !row || y < e->rasterFirstRow || y >= e->rasterFirstRow + e->rasterRowCount) return 0;
    const int32_t n = int32_t(r->family & 0x1f);
    const int32_t bytes = r->bits / 8;
    const size_t count = size_t(r->rowBytes);
    uint8_t* out = static_cast<uint8_t*>(const_cast<void*>(r->samples)) + size_t(y - e->rasterFirstRow) * count;
    if (const int32_t m = st->engineImageFrom) {
        // Rows of m components into the raster's n.
        const size_t pixels = count / (size_t(n) * size_t(bytes));
        const size_t from = size_t(e->firstImageColumn) * size_t(m) * size_t(bytes);
        if (image->rowBytes < 0 || from + pixels * size_t(m) * size_t(bytes) > size_t(image->rowBytes))
            return E_rangecheck;
        if (st->engineImageChain) return chainConvertRow(ctx, st, row + from, m, out, n, bytes, pixels);
        compEngineConvertRow(row + from, m, out, n, bytes, pixels);
        return 0;
    }
    const size_t from = size_t(e->firstImageColumn) * size_t(n) * size_t(bytes);
    if (image->rowBytes < 0 || from + count > size_t(image->rowBytes)) return E_rangecheck;
    const uint8_t* in = row + from;
    // The engine's words are 1.0 at 0xfffe with CMYK inverted (no ink high).
    const bool inverted = n == 4;
    if (bytes == 1) {
        for (size_t i = 0; i < count; ++i) out[i] = inverted ? uint8_t(~in[i]) : in[i];
    } else {
        // 16-bit rows come in native order, as every device below takes them.
        auto* w = reinterpret_cast<uint16_t*>(out);
        for (size_t i = 0; i < count / 2; ++i) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            w[i] = inverted ? uint16_t(~v) : v;
        }
    }
    return 0;
}

int compEngineImageEnd(VmContext* ctx, TransparencyState* st, bool opaque) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!st->engineImage) return 0;
    st->engineImage = 0;
    st->engineImageFrom = 0;
    st->engineImageChain = 0;
    if (!live(st)) return 0;
    TransState* e = st->engine;
    RasterObject* raster = e->currentRaster;
    e->currentRaster = nullptr;
    if (!raster || e->invisible) return 0;
    const float opacity = std::clamp(st->params.fillAlpha, 0.0f, 1.0f);
    // The mark paint gives the node the group's channels; the raster's samples replace its colour.
    takeOverprint(ctx, e);
    if (const int r = transSetMarkPaint(ctx, e, opacity, opaque ? 1 : 0, 1, 0)) return r;
    if (st->markDown) e->currentPaint->flags |= PN_DOWN;
    int r = e->currentSoftMask ? transPaintRasterThroughMask(ctx, e, raster)
                               : transAddRasterObject(ctx, e, raster, e->currentPaint);
    if (e->markFlags[8]) {
        e->markFlags[8] = 0;
        const int g = transEndGroup(ctx, e, 0, nullptr);
        if (!r) r = g;
    }
    return r;
}

int compEngineImageMask(VmContext* ctx, TransparencyState* st, ShapeObj* mask) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!st->engineImage || !live(st) || !mask) return 0;
    TransState* e = st->engine;
    RasterObject* raster = e->currentRaster;
    if (!raster || !raster->shape) return 0;
    const VmValue both = shapeIntersect(ctx, raster->shape, mask, 0);
    if (vmIsCode(both)) return int(both);
    shapeReleaseRef(ctx, raster->shape);
    raster->shape = shapeOf(both);
    if (shapeIsEmpty(raster->shape)) e->invisible = 1;
    return 0;
}

void compEngineImageDrop(TransparencyState* st) {
    st->engineImage = 0;
    st->engineImageFrom = 0;
    st->engineImageChain = 0;
    if (live(st)) st->engine->currentRaster = nullptr;
}

namespace {

// Whether a region's top paint went down and leaves nothing of the region
// to paint: alone, or opaque over what lies under it (an image kept as the
// backdrop of later marks).
bool downAndCovering(const PaintNode* p) {
    if (!(p->flags & PN_DOWN)) return false;
    if (!p->below) return true;
    if ((p->flags & (PN_OPAQUE | PN_MULTIPLY)) != PN_OPAQUE || p->blendMode != BM_NORMAL || p->header[0] != 0x8000)
        return false;
    if (p->kind == PK_FLAT) return true;
    const auto* raster = p->kind == PK_RASTER ? static_cast<const RasterObject*>(p->object) : nullptr;
    return raster && !raster->hasAlpha && !raster->isSoftMask;
}

}  // namespace

bool compEngineHolds(const TransparencyState* st) {
    if (!live(st)) return false;
    if (compEngineHoldsMarks(st)) return true;
    // What a flush painted, or an image that went down, with nothing marked
    // over it since, is down already.
    for (const TransGroup* g = st->engine->groupChain; g; g = g->allocLink)
        for (const TransRegion* r = g->regionHead; r; r = r->next)
            if (!r->paint || !downAndCovering(r->paint)) return true;
    return false;
}

int compEngineCoveredBelow(VmContext* ctx, TransparencyState* st, const ImageRecord* image) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!live(st) || !image || !image->outline || !compEngineAtPage(st)) return 0;
    TransGroup* page = st->engine->currentGroup;
    if (!page->regionHead) return 0;
    // The image covers only what the clip leaves of it, also when the chain
    // keeps its clip paths unconverted.
    PathObj* clip = gsCurrent(ctx) ? gsCurrent(ctx)->clip : nullptr;
    ShapeObj* limit = clip ? clip->shape : nullptr;
    if (clip && !limit && clip->count > 0) {
        const VmValue c = clipCurrentShape(ctx);
        if (vmIsCode(c)) return int(c);
        limit = shapeOf(c);
    }
    const VmValue v = shapeFromPath(ctx, image->outline, 0, limit);
    if (vmIsCode(v)) return int(v);
    ShapeObj* area = shapeOf(v);
    int err = 0;
    for (TransRegion* r = page->regionHead; r && !err;) {
        TransRegion* next = r->next;
        ShapeObj* s = r->shape;
        const bool meets = s && !shapeIsEmpty(area) && s->xmin < area->xmax && area->xmin < s->xmax &&
                           s->ymin < area->ymax && area->ymin < s->ymax;
        if (!meets) {
            r = next;
            continue;
        }
        const VmValue rest = shapeSubtract(ctx, s, area, 0);
        if (vmIsCode(rest)) {
            err = int(rest);
            break;
        }
        if (shapeIsEmpty(shapeOf(rest))) {
            shapeReleaseRef(ctx, shapeOf(rest));
            transRegionUnlink(r, page);
            transRegionRelease(ctx, st->engine, r);
        } else {
            transRegionSetShape(r, shapeOf(rest));
            shapeReleaseRef(ctx, s);
        }
        r = next;
    }
    page->fragmentValid = 0;
    shapeReleaseRef(ctx, area);
    return err;
}

bool compEngineLive(const TransparencyState* st) { return live(st); }

bool compEngineAtPage(const TransparencyState* st) {
    return live(st) && st->engine->currentGroup->parent == nullptr;
}

namespace {

int flushRegions(VmContext* ctx, TransparencyState* st, bool passEnd) {
    st->keptImageBytes = 0;  // counted again for the images kept past the flush
    TransState* e = st->engine;
    // Groups left open by the content end here, so that their marks show.
    for (int guard = 0; e->currentGroup && e->currentGroup->parent && guard < 100000; ++guard)
        if (const int r = transEndGroup(ctx, e, 0, nullptr)) {
            dropRegions(ctx, e);
            return r;
        }
    for (TransparencyGroup* g = st->groups; g; g = g->pageNext) g->engineGroup = 0;
    // Every region of the page goes down: one whose top paint is opaque
    // Normal needs no compositing but was not painted when its mark lay in a
    // group, the others composited. A top mark painted below as it came (an
    // image kept past earlier flushes too) is not painted again: the region's shape need not fall on the same pixels
    // (glyphs came out bolder).
    DeviceNode* below = st->node ? st->node->next : nullptr;
    TransGroup* page = e->currentGroup;
    TransRegion* list = transGroupTakeRegions(page);
    int r = 0;
    // At the end of a pass no colour space of the content (a pattern's
    // device) stays below for the composited output.
    if (passEnd && below) {
        const int c = devForwardSetColourSpace(ctx, 0, VM_NULL, below);
        if (c && c != VM_NOTHANDLED) r = c;
    }
    // The content's paint parameters (overprint, stroke settings) are not
    // the composited output's: they are kept aside while it goes down.
    TransPassSnapshot snapshot{};
    const bool snapped = below && list;
    if (snapped) {
        const int t = transPassSnapshotTake(ctx, e, &snapshot, below);
        if (!r) r = t;
    }
    // The regions were cut to the clips of their marks when recorded; the
    // flush may come under a narrower clip (an image's that forces it), which
    // the devices below would cut them to again. A clip around every region
    // stands for the page while they go down.
    bool widened = false;
    if (!r && snapped) r = widenClip(ctx, list, below, &widened);
    std::vector<Flushed> kept;
    std::vector<FlushedRaster> keptRasters;
    uint64_t rasterBudget = kKeptRasterBudget;
    int32_t pageChannels = 0;
    pageSpace(st, e, &pageChannels);
    while (list) {
        TransRegion* region = transChainPop(&list);
        const PaintNode* top = region->paint;
        if (!r && below && top && region->shape && !shapeIsEmpty(region->shape)) {
            const bool plain = top->kind == PK_FLAT && (top->flags & (PN_OPAQUE | PN_MULTIPLY)) == PN_OPAQUE &&
                               top->blendMode == BM_NORMAL;
            if (!plain && !downAndCovering(top)) {
                composeUnpainted(region);
                r = transRenderRegion(ctx, e, region, st->node);
            }
            else if (!(top->flags & PN_DOWN)) r = transPaintDirect(ctx, e, region, region->paint, below, 1);
            if (!r) r = keepFlushed(ctx, region, &kept);
            if (!r) r = keepFlushedRaster(ctx, region, pageChannels, &rasterBudget, &keptRasters);
        }
        transRegionRelease(ctx, e, region);
    }
    if (snapped) r = transPassSnapshotPut(ctx, e, &snapshot, below, r);
    holdRasters(e, keptRasters);
    dropRegions(ctx, e);
    // Back on the engine's list at once: freed by its next reset whatever follows.
    returnRasters(e, keptRasters, &st->keptImageBytes);
    // Marks after the flush start on a new page group, over what it painted.
    if (!r) r = openPage(ctx, st, e);
    if (!r && e->currentGroup) r = restoreFlushed(ctx, e, &kept);
    if (!r && e->currentGroup) r = restoreFlushedRasters(ctx, e, &keptRasters);
    for (Flushed& f : kept)
        if (f.shape) shapeReleaseRef(ctx, f.shape);
    for (FlushedRaster& f : keptRasters)
        if (f.shape) shapeReleaseRef(ctx, f.shape);
    if (widened) {
        const int c = restoreClip(ctx, below);
        if (!r) r = c;
    }
    return r;
}

}  // namespace

int compFlushRegion(VmContext* ctx, TransparencyState* st, void*, DeviceNode*, bool passEnd) {
    if (const int held = compEngineFlushMarks(ctx, st)) return held;
    if (!live(st)) return 0;
    st->engine->flushing = 1;
    const int r = flushRegions(ctx, st, passEnd);
    if (st->engine) st->engine->flushing = 0;
    return r;
}

bool compEngineFlushing(const TransparencyState* st) { return st && st->engine && st->engine->flushing; }
