// The region compositor: a settled region's paint-node stack is composited
// from the bottom up into a stack of 16-bit layers (one per open group) and
// the finished top layer goes to a render callback; opaque marks that need
// no compositing are handed back to be repainted as themselves.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

constexpr int kMaxDepth = 100000;

const RasterObject* rasterOf(const PaintNode* n) {
    return n && n->kind == PK_RASTER ? static_cast<const RasterObject*>(n->object) : nullptr;
}

const RasterObject* maskRasterOf(const PaintNode* n) {
    if (!n || n->kind != PK_SOFTMASK || !n->object) return nullptr;
    return static_cast<const RasterObject*>(static_cast<const SoftMaskPatch*>(n->object)->raster);
}

bool hasUnpainted(const PaintNode* n, int32_t words) {
    const uint16_t* c = pnColour(n);
    const int32_t w = std::min(words, n->highestChannel + 1);
    for (int32_t k = 0; k < w; ++k)
        if (c[k] == 0xffff) return true;
    return false;
}

PaintNode* bottomOf(PaintNode* n) {
    int d = 0;
    while (n && n->below && d++ < kMaxDepth) n = n->below;
    return n;
}

// Step 1: whether the region needs compositing at all.
bool needsCompositing(const TransState* st, const TransRegion* r, bool* fullRes) {
    const TransGroup* g = st->currentGroup;
    bool forced = g && (g->flags & GR_SOFTMASK);
    int d = 0;
    for (const PaintNode* n = r->paint; n && !forced && d < kMaxDepth; n = n->below, ++d) {
        if (n->kind == PK_SOFTMASK) forced = true;
        const RasterObject* ro = rasterOf(n);
        if (ro && ro->isSoftMask) forced = true;
    }
    // Separations paint no mark as it is added: every region is composited.
    if (forced || st->separated) return true;
    const int32_t words = g ? g->channelCount : 0;
    // Glyphs over a covering mark, for an output that keeps text: the
    // covering mark is composited so that the glyphs go down as text.
    bool textSeen = false;
    d = 0;
    for (const PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d) {
        if (n->kind == PK_GROUPMARK) {
            // A group that is not opaque Normal changes what its opaque marks leave.
            if ((n->flags & PN_GROUPEND) && (n->header[0] != 0x8000 || n->blendMode != BM_NORMAL)) return true;
            continue;
        }
        if ((n->flags & (PN_OPAQUE | PN_MULTIPLY)) != PN_OPAQUE) return true;
        bool covering = false;
        if (n->kind == PK_RASTER) {
            const RasterObject* ro = rasterOf(n);
            if (ro && !ro->hasAlpha) {
                covering = true;
            } else if (n->flags & PN_FULLRES) {
                *fullRes = true;
                return true;
            } else {
                continue;
            }
        } else if (n->kind == PK_GLYPHRUN || n->kind == PK_MASK) {
            if (n->kind == PK_GLYPHRUN && st->outputKeepsText) textSeen = true;
            // What a group raster accumulates is composited, objects included.
            if (st->rasterMode) return true;
            continue;
        } else if (n->kind == PK_INTERSECTION) {
            continue;
        } else {
            if (n->kind == PK_FLAT && !st->rasterMode && hasUnpainted(n, words)) continue;
            covering = true;
        }
        if (covering) {
            if (n->flags & PN_FULLRES) {
                *fullRes = true;
                return true;
            }
            return st->rasterMode != 0 || textSeen;
        }
    }
    return false;
}

bool sameMatrix(const float* a, const float* b) {
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline float det(const float* m) { return m[0] * m[3] - m[1] * m[2]; }

}  // namespace

// Steps 3 and 4 of the compositor: which raster's matrix the composite image
// takes, at what resolution, and over which pixel box.
int transCompositePlacement(const TransState* st, const TransRegion* region, const CompositeResolution& res,
                            CompositePlacement* out) {
    std::memset(out, 0, sizeof *out);
    const TransGroup* group = st ? st->currentGroup : nullptr;
    const bool accumulate = st && st->rasterMode && group && !(group->flags & GR_SOFTMASK);
    float chosen[6] = {0, 0, 0, 0, 0, 0};
    const RasterObject* chosenFrom = nullptr;  // the raster whose grid the composite takes
    bool chosenYet = false, chosenAlpha = false;
    int32_t carried = 0;
    const PaintNode* n = bottomOf(const_cast<PaintNode*>(region->paint));
    int d = 0;
    for (; n && d < kMaxDepth; n = n->above, ++d) {
        const RasterObject* r = nullptr;
        if (n->kind == PK_RASTER) {
            r = rasterOf(n);
            if (n->flags & PN_FULLRES) out->fullResolution = 1;
        } else if (n->kind == PK_SOFTMASK) {
            r = maskRasterOf(n);
        } else if (n->kind != PK_GROUPMARK) {
            out->topIsOpaqueRaster = 0;
        }
        if (!r) continue;
        out->rasterCount++;
        // Per-pixel alpha is a raster object's; a reference's mask only scales what it covers.
        if (n->kind == PK_RASTER && (r->hasAlpha || r->isSoftMask)) out->perPixel = 1;
        if ((r->width == 1 && r->matrix[0] != 1) || (r->height == 1 && r->matrix[3] != 1)) out->noRunList = 1;
        float cand[6];
        std::memcpy(cand, r->matrix, sizeof cand);
        const int32_t split = r->interpolation > 0 && r->height == 1 ? r->interpolation : 0;
        if (split == 0) carried = 0;
        // A singular raster before chose nothing to divide against.
        if (chosenYet && !sameMatrix(chosen, cand)) {
            if (split > 0 && carried > 0) {
                chosen[2] /= float(carried);
                chosen[3] /= float(carried);
            }
            if (split > 0) {
                cand[2] /= float(split);
                cand[3] /= float(split);
                carried = 0;
            } else {
                carried = split;
            }
        }
        out->haveMatrix = 1;
        if (det(cand) == 0) continue;  // a singular raster says nothing about the placement
        if ((n->flags & PN_OPAQUE) && n->blendMode == BM_NORMAL && !r->hasAlpha) {
            std::memcpy(chosen, r->matrix, sizeof chosen);
            chosenFrom = r;
            out->topIsOpaqueRaster = 1;
            chosenYet = true;
            continue;
        }
        out->topIsOpaqueRaster = 0;
        const bool alphaRaster = (r->hasAlpha && !r->isSoftMask);
        const bool axis = cand[1] == 0 && cand[2] == 0;
        const bool chosenAxis = chosen[1] == 0 && chosen[2] == 0;
        if (!chosenYet || (alphaRaster && !chosenAlpha) || std::fabs(det(chosen)) > std::fabs(det(cand)) ||
            (axis && !chosenAxis)) {
            std::memcpy(chosen, cand, sizeof chosen);
            chosenFrom = r;
        }
        if (r->hasAlpha || r->isSoftMask) chosenAlpha = true;
        chosenYet = true;
    }
    if (accumulate) {
        // The composite lies on the group raster's pixels (or, before the
        // group has one, on device pixels at the state's translation).
        const auto* gr = static_cast<const GroupRaster*>(group->groupRaster);
        if (gr && gr->raster) {
            std::memcpy(chosen, gr->raster->matrix, sizeof chosen);
        } else {
            const float m[6] = {1, 0, 0, 1, st->rasterTranslation[0], st->rasterTranslation[1]};
            std::memcpy(chosen, m, sizeof chosen);
        }
        chosenFrom = nullptr;
        out->haveMatrix = out->perPixel = out->forceFull = 1;
        out->topIsOpaqueRaster = 0;
        out->noRunList = 0;
    }
    if (!out->haveMatrix) return 0;
    // Resolution: device units per composite pixel.
    float w = 1.0f;
    if (!res.fullResolutionFlattening && !out->fullResolution && !out->forceFull) w = res.screenRatio * 0.5f;
    // The limit holds for accumulated composites too.
    if (res.maxImageResolution > 0) {
        const int32_t L = std::max(int32_t(res.xResolution), int32_t(res.yResolution));
        if (L > 0 && (w <= 0 || float(L) / w > float(res.maxImageResolution))) w = float(L) / float(res.maxImageResolution);
    }
    // Without a screen figure (and no limit) the ratio is 0: a lone raster
    // takes device pixels below, and several are scaled to nothing and
    // brought back to one device pixel each.
    float* m = chosen;
    if (out->rasterCount < 2) {
        if (res.maxImageResolution == 0) w = 1.0f;
        if (m[1] == 0 && m[2] == 0) {
            out->orientation = 1;
            if (m[0] > -w && m[0] < w) m[0] = w;
            if (m[3] > -w && m[3] < w) m[3] = w;
        } else if (m[0] == 0 && m[3] == 0) {
            if (m[1] > -w && m[1] < w) m[1] = w;
            if (m[2] > -w && m[2] < w) m[2] = w;
        } else {
            const float dt = std::fabs(det(m));
            if (dt == 0) return E_undefinedresult;
            const float s = std::sqrt(1.0f / dt) * w;
            if (s > 1) {
                for (int i = 0; i < 4; ++i) m[i] *= s;
            }
        }
    } else {
        const float lx = std::hypot(m[0], m[1]), ly = std::hypot(m[2], m[3]);
        const float ratio = ly > 0 ? lx / ly : 0;
        if (!res.oldScalingMethod && lx > 0 && ly > 0 && (ratio < 0.5f || ratio > 2.0f)) {
            m[0] *= w / lx;
            m[1] *= w / lx;
            m[2] *= w / ly;
            m[3] *= w / ly;
        } else {
            const float dt = std::fabs(det(m));
            if (dt == 0) return E_undefinedresult;
            const float s = std::sqrt(1.0f / dt) * w;
            for (int i = 0; i < 4; ++i) m[i] *= s;
        }
        if (m[1] == 0 && m[2] == 0) {
            out->orientation = 1;
            if (m[0] > -1 && m[0] < 1) m[0] = 1;
            if (m[3] > -1 && m[3] < 1) m[3] = 1;
        } else if (m[0] == 0 && m[3] == 0) {
            out->orientation = 2;
            if (m[1] > -1 && m[1] < 1) m[1] = 1;
            if (m[2] > -1 && m[2] < 1) m[2] = 1;
        }
    }
    // A grid on an image's samples passes through the whole image's first
    // sample, not through the first sample its raster kept: the rows and
    // columns a clip or a band keeps of the image would move it.
    if (chosenFrom && chosenFrom->hasWhole && std::fabs(chosenFrom->whole[4]) < 1e9f &&
        std::fabs(chosenFrom->whole[5]) < 1e9f) {
        m[4] = chosenFrom->whole[4];
        m[5] = chosenFrom->whole[5];
    }
    // A grid of device pixels lies on the device's own (a group raster's keeps
    // that raster's): else its phase would be the raster's origin, which moves
    // with the rows a clip keeps of the image, and the composite resampled
    // the raster half a pixel off twice over.
    const bool unit = !out->forceFull &&
                      ((m[1] == 0 && m[2] == 0 && std::fabs(m[0]) == 1 && std::fabs(m[3]) == 1) ||
                       (m[0] == 0 && m[3] == 0 && std::fabs(m[1]) == 1 && std::fabs(m[2]) == 1));
    if (unit && std::fabs(m[4]) < 1e9f && std::fabs(m[5]) < 1e9f) {
        m[4] = std::round(m[4]);
        m[5] = std::round(m[5]);
    }
    const float dt = det(m);
    if (dt == 0) return E_undefinedresult;
    // The region's box widened by half a pixel, through the inverse matrix.
    const ShapeObj* s = region->shape;
    const float bx[4] = {float(s->xmin) - 0.5f, float(s->xmax) + 0.5f, float(s->xmin) - 0.5f, float(s->xmax) + 0.5f};
    const float by[4] = {float(s->ymin) - 0.5f, float(s->ymin) - 0.5f, float(s->ymax) + 0.5f, float(s->ymax) + 0.5f};
    float u0 = 1e30f, v0 = 1e30f, u1 = -1e30f, v1 = -1e30f;
    for (int i = 0; i < 4; ++i) {
        const float x = bx[i] - m[4], y = by[i] - m[5];
        const float u = (m[3] * x - m[2] * y) / dt, v = (-m[1] * x + m[0] * y) / dt;
        u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
    }
    const double fx0 = std::floor(double(u0)), fy0 = std::floor(double(v0));
    const double fx1 = std::ceil(double(u1)), fy1 = std::ceil(double(v1));
    if (!(fx1 - fx0 < 1e8 && fy1 - fy0 < 1e8) || (fx1 - fx0) * (fy1 - fy0) > 0x7fffffff) return E_limitcheck;
    out->width = int32_t(fx1 - fx0);
    out->height = int32_t(fy1 - fy0);
    m[4] = float(double(m[4]) + double(m[0]) * fx0 + double(m[2]) * fy0);
    m[5] = float(double(m[5]) + double(m[1]) * fx0 + double(m[3]) * fy0);
    std::memcpy(out->matrix, m, sizeof out->matrix);
    return 0;
}

namespace {

struct Walk {
    VmContext* ctx;
    TransState* st;
    CompositeContext cc{};
    TransGroup* group = nullptr;
    bool fullRes = false;
    bool perPixel = false;
    bool haveMatrix = false;
    bool accumulate = false;  // the group raster takes the result
    ColourRecord colour{};    // the output colour of the composite image
};

// Overprint simulation over named colourants: a CMYK image that overprints
// in mode 1 over an image of named colourants multiplies into it (and no
// longer counts as mode 1); a group holding one overprinting paint of
// named colourants multiplies into its backdrop as a whole.
void overprintBlends(VmContext* ctx, PaintNode* n) {
    const PaintNode* below = n->below;
    if (n->kind == PK_RASTER && n->blendMode == BM_OVERPRINT && (n->family & 0x1f) == 4 &&
        (n->ink.overprintFlags & 0x3) == 0x3 && below && below->kind == PK_RASTER && below->ink.namedCount > 0 &&
        upBool(ctx, UPB_SimulateOverprint)) {
        n->blendMode = BM_MULTIPLY;
        n->ink.overprintFlags &= ~0x2u;
    }
    if (n->kind == PK_GROUPMARK && (n->flags & PN_GROUPSTART)) {
        PaintNode* inside = n->above;
        PaintNode* end = inside ? inside->above : nullptr;
        if (inside && inside->ink.namedCount > 0 && inside->blendMode == BM_OVERPRINT && end && end->kind == PK_GROUPMARK &&
            (end->flags & PN_GROUPEND))
            end->blendMode = BM_MULTIPLY;
    }
}

int32_t largestChannels(const TransState* st) {
    int32_t w = st->currentGroup ? st->currentGroup->channelCount : 0;
    int d = 0;
    for (const TransGroup* g = st->groupChain; g && d < kMaxDepth; g = g->allocLink, ++d) w = std::max(w, g->channelCount);
    if (st->templatePaint) w = std::max(w, st->templatePaint->highestChannel + 1);
    return std::max(w, 1);
}

void releaseClipPath(Walk& w) {
    if (w.cc.image.clipPath) pathRelease(w.ctx, static_cast<PathObj*>(w.cc.image.clipPath));
    w.cc.image.clipPath = nullptr;
}

// What the call made for its image: the clip path and the colour record's
// colourant block and space.
void releaseImage(Walk& w) {
    releaseClipPath(w);
    ColourRecord& c = w.colour;
    if ((c.family & FAM_DEVICEN) && c.names && !c.tableBorrowed) memFree(w.ctx, c.names);
    c.names = nullptr;
    if (vmIsHeap(c.space)) objRelease(w.ctx, c.space);
    c.space = VM_NULL;
    w.cc.image.colour = nullptr;
}

CompositeLayer* sourceLayer(Walk& w) { return w.cc.layers; }
CompositeLayer* topLayer(Walk& w) { return w.cc.layers ? w.cc.layers->next : nullptr; }

void setCounts(Walk& w, const TransGroup* g) {
    if (!g) return;
    w.cc.componentCount = g->channelCount;
    w.cc.processCount = g->processCount;
    w.cc.extraCount = g->spotCount;
}

void copyNodeInto(CompositeLayer* l, const PaintNode* n, int32_t maxComponents) {
    PaintNode* to = &l->node;
    std::memcpy(to, n, kPaintNodeHead);
    const int32_t words = std::min(maxComponents, n->kind == PK_RASTER || n->kind == PK_GROUPMARK ||
                                                          n->kind == PK_SOFTMASK
                                                      ? 1
                                                      : n->highestChannel + 1);
    std::memset(pnColour(to), 0, size_t(maxComponents) * 2);
    if (words > 0) std::memcpy(pnColour(to), pnColour(n), size_t(words) * 2);
    to->highestChannel = maxComponents - 1;
    to->below = to->above = nullptr;
}

// The layer that a new one links above: layers run source, top, ..., bottom.
void pushAboveTop(Walk& w, CompositeLayer* l) {
    CompositeLayer* src = w.cc.layers;
    l->next = src->next;
    src->next = l;
}

void popTop(Walk& w) {
    CompositeLayer* src = w.cc.layers;
    CompositeLayer* top = src->next;
    src->next = top->next;
    transLayerFree(w.ctx, top);
}

CompositeLayer* knockoutBackdropLayer(Walk& w) {
    int d = 0;
    for (CompositeLayer* l = topLayer(w); l && d < kMaxDepth; l = l->next, ++d)
        if (l->knockoutBackdrop) return l;
    return nullptr;
}

// A layer of the top's size, uniform and transparent or a copy of the top.
CompositeLayer* newGroupLayer(Walk& w, const PaintNode* start, TransGroup* g) {
    CompositeLayer* top = topLayer(w);
    const bool isolated = (start->flags & PN_ISOLATEDSTART) != 0;
    const bool uniform = isolated || top->uniform || !w.haveMatrix;
    CompositeLayer* l = transLayerNew(w.ctx, &w.cc, g, uniform ? 1 : 0, top->perPixelHeaders);
    if (!l) return nullptr;
    if (isolated) {
        // Transparent throughout: its values are the node's, whatever layout
        // the layer below has (the pixels of a uniform layer hold nothing:
        // read as per-pixel headers, they lost what was composited into it).
        l->uniform = 1;
        l->perPixelHeaders = 0;
        std::memset(l->node.header, 0, sizeof l->node.header);
    } else {
        l->uniform = top->uniform;
        l->perPixelHeaders = top->perPixelHeaders;
        const size_t fixed = size_t(l->pixelBase - reinterpret_cast<uint8_t*>(l));
        const size_t bytes = std::min(size_t(l->byteSize), size_t(top->byteSize)) - fixed;
        std::memcpy(&l->node, &top->node, kPaintNodeHead + size_t(w.cc.maxComponents) * 2);
        if (!top->uniform) std::memcpy(l->pixelBase, top->pixelBase, bytes);
        l->node.header[2] = l->node.header[3] = 0;
        if (l->perPixelHeaders && !l->uniform) {
            const int32_t step = w.cc.componentCount + 4;
            uint16_t* px = layerPixels(l);
            for (int32_t i = 0; i < w.cc.pixelCount; ++i, px += step) px[2] = px[3] = 0;
        }
    }
    top->knockoutBackdrop = (start->flags & PN_KNOCKOUTBACKDROP) ? 1 : 0;
    l->node.flags = start->flags;
    l->node.family = start->family;
    l->node.ink = start->ink;
    l->group = g;
    CompositeLayer* src = sourceLayer(w);
    l->pendingMask = src->pendingMask;
    src->pendingMask = nullptr;
    l->alphaIsShape = src->alphaIsShape;
    l->directRepaint = (!isolated && (start->flags & PN_OPAQUEGROUP)) ? top->directRepaint : 0;
    l->knockoutBackdrop = 0;
    return l;
}


int endGroup(Walk& w, PaintNode* n, bool isTopNode) {
    CompositeLayer* g = topLayer(w);
    CompositeLayer* b = g ? g->next : nullptr;
    if (!g || !b) return E_undefinedresult;
    const TransGroup* bg = b->group;
    int e = 0;
    if (n->flags & PN_NONISOLATEDEND) {
        if (bg && g->group && bg->blendSpace != g->group->blendSpace) {
            CompositeLayer* c = transConvertLayer(w.ctx, w.st, &w.cc, g, const_cast<TransGroup*>(bg));
            if (!c) return E_VMerror;
            g = c;
            setCounts(w, bg);
        }
        const bool headersOne = g->node.header[0] == 0x8000 && g->node.header[1] == 0x8000 &&
                                g->node.header[2] == 0x8000 && g->node.header[3] == 0x8000;
        if ((g->uniform && !b->uniform) || !headersOne || b->perPixelHeaders || (g->uniform && g->node.family == 0)) {
            e = transCompositeLayers(w.ctx, w.st, &w.cc, g, g, b, BM_REMOVEBACKDROP, 0, 0);
            if (e) return e;
            g = topLayer(w);
            b = g->next;
        }
    }
    std::memcpy(w.cc.groupEndHeaders, n->header, sizeof w.cc.groupEndHeaders);
    if (g->pendingMask) {
        const auto* patch = static_cast<const SoftMaskPatch*>(g->pendingMask);
        g->pendingMask = nullptr;
        // The group takes its mask's samples, or without them its opacity.
        if (patch->raster) {
            e = transApplySoftMaskTo(w.ctx, w.st, &w.cc, &g, static_cast<const RasterObject*>(patch->raster),
                                     g->alphaIsShape);
            if (e) return e;
            b = g->next;
        } else {
            const uint16_t o = patch->alpha;
            const uint16_t s = g->alphaIsShape ? o : 0x8000;
            transLayerScaleAlpha(&w.cc, g, o, o, s, s, 0);
        }
    }
    if (bg && g->group && bg->blendSpace != g->group->blendSpace) {
        CompositeLayer* c = transConvertLayer(w.ctx, w.st, &w.cc, g, const_cast<TransGroup*>(bg));
        if (!c) return E_VMerror;
        g = c;
        b = g->next;
    }
    setCounts(w, bg);
    if (!(n->flags & PN_NONISOLATEDEND)) {
        // What the isolated group left unpainted is knocked out at its end.
        const int32_t C = w.cc.componentCount;
        uint16_t* c = pnColour(&g->node);
        for (int32_t k = 0; k < C; ++k)
            if (c[k] == 0xffff) c[k] = 0xfffe;
    }
    e = transCompositeLayers(w.ctx, w.st, &w.cc, b, b, g, n->blendMode, 0, 1);
    if (e && e != VM_NOTHANDLED) return e;
    if (e == VM_NOTHANDLED) w.cc.image.notHandled = 1;
    g = topLayer(w);
    b = g->next;
    if (isTopNode && (n->flags & PN_NONISOLATEDEND) && g->uniform && b->uniform) {
        // The group's result is the region's: one uniform layer stays.
        std::memcpy(&g->node, &b->node, kPaintNodeHead + size_t(w.cc.maxComponents) * 2);
        g->perPixelHeaders = b->perPixelHeaders;
        g->group = b->group;
        g->next = b->next;
        transLayerFree(w.ctx, b);
    } else {
        popTop(w);
    }
    if (topLayer(w)) topLayer(w)->knockoutBackdrop = 0;
    return 0;
}

// The mask waiting for the source layer: one raster's samples (the pending
// soft-mask raster, else the reference's), then the constant opacity.
int applyPendingMasks(Walk& w, CompositeLayer** src) {
    const bool hadImage = w.cc.pendingMaskImage != nullptr;
    if (hadImage) {
        RasterObject* mask = w.cc.pendingMaskImage;
        w.cc.pendingMaskImage = nullptr;
        const int e = transApplySoftMaskTo(w.ctx, w.st, &w.cc, src, mask, (*src)->alphaIsShape);
        if (e) return e;
    }
    if ((*src)->pendingMask) {
        const auto* patch = static_cast<const SoftMaskPatch*>((*src)->pendingMask);
        (*src)->pendingMask = nullptr;
        if (patch->raster && !hadImage) {
            const int e = transApplySoftMaskTo(w.ctx, w.st, &w.cc, src, static_cast<const RasterObject*>(patch->raster),
                                               (*src)->alphaIsShape);
            if (e) return e;
        }
        const uint16_t o = patch->alpha;
        const uint16_t s = (*src)->alphaIsShape ? o : 0x8000;
        transLayerScaleAlpha(&w.cc, *src, o, o, s, s, 0);
    }
    return 0;
}

int compositeMark(Walk& w, PaintNode* n) {
    CompositeLayer* top = topLayer(w);
    CompositeLayer* src = sourceLayer(w);
    const int32_t M = w.cc.maxComponents;
    if ((n->flags & PN_RESOLVED) && !w.accumulate) {
        // The mark replaces the layer outright.
        top->uniform = 1;
        top->perPixelHeaders = 0;
        copyNodeInto(top, n, M);
        return 0;
    }
    if (top->node.header[0] == 0 && !top->perPixelHeaders) {
        top->uniform = 1;
        std::memset(pnColour(&top->node), 0, size_t(M) * 2);
    }
    if (n->kind == PK_RASTER) {
        const RasterObject* r = rasterOf(n);
        if (!r) return 0;
        CompositeLayer* grown = transLayerGrow(w.ctx, &w.cc, src, int32_t(r->family & 0x1f) + w.cc.extraCount,
                                               r->hasAlpha ? 1 : 0, 0);
        if (!grown) return E_VMerror;
        src = grown;
        src->uniform = 0;
        const int e = transSampleSource(w.ctx, w.st, &w.cc, n);
        if (e) return e;
        src->node.family = n->family;
        src->node.ink = n->ink;
        src->node.flags = n->flags;
        src->node.kind = n->kind;
    } else {
        src->uniform = 1;
        src->perPixelHeaders = 0;
        copyNodeInto(src, n, M);
    }
    int e = applyPendingMasks(w, &src);
    if (e) return e;
    top = topLayer(w);
    if (n->flags & PN_KNOCKOUT) {
        CompositeLayer* k = knockoutBackdropLayer(w);
        // Without a knockout backdrop below, the mark composites as an ordinary one.
        e = k ? transCompositeLayers(w.ctx, w.st, &w.cc, top, k, src, src->node.blendMode, 1, 0)
              : transCompositeLayers(w.ctx, w.st, &w.cc, top, top, src, src->node.blendMode, 0, 0);
    } else {
        e = transCompositeLayers(w.ctx, w.st, &w.cc, top, top, src, src->node.blendMode, 0, 0);
    }
    if (e == VM_NOTHANDLED) {
        w.cc.image.notHandled = 1;
        return 0;
    }
    return e;
}

// The group raster's content as the pass's backdrop layer: where the group
// has stored nothing yet it first takes what the enclosing groups hold
// (unless it is isolated); a new raster that found nothing is not read.
int readBackGroupRaster(Walk& w, TransRegion* region, CompositeLayer* back) {
    TransGroup* g = w.group;
    const bool isolated = (g->flags & GR_ISOLATED) != 0;
    auto* gr = static_cast<GroupRaster*>(g->groupRaster);
    bool readBack = true;
    int found = 0;
    if (gr) {
        if (!isolated) {
            ShapeObj* rest = nullptr;
            if (gr->coverage) {
                const VmValue v = shapeSubtract(w.ctx, region->shape, gr->coverage, 0);
                if (vmIsCode(v)) return E_VMerror;
                rest = shapeOf(v);
            } else {
                rest = shapeOf(shapeRetain(w.ctx, region->shape));
            }
            const int e = shapeIsEmpty(rest) ? 0 : transGatherBackdropSamples(w.ctx, w.st, g, g, rest, &found);
            shapeReleaseRef(w.ctx, rest);
            if (e) return e;
        }
    } else {
        gr = transGroupRasterAcquire(w.ctx, w.st);
        if (!gr) return E_VMerror;
        readBack = false;
        if (!isolated) {
            const int e = transGatherBackdropSamples(w.ctx, w.st, g, g, region->shape, &found);
            if (e) return e;
            readBack = found != 0;
        }
    }
    if (readBack) {
        PaintNode node{};
        node.kind = PK_RASTER;
        node.flags = PN_FULLRES;
        node.object = gr->raster;
        for (uint16_t& h : node.header) h = 0x8000;
        CompositeLayer* saved = w.cc.layers;
        w.cc.layers = back;
        const int e = transSampleSource(w.ctx, w.st, &w.cc, &node);
        w.cc.layers = saved;
        return e;
    }
    return 0;
}

// The end of an accumulating pass: the raster's coverage grows by the region
// and the top layer is stored over the region (within the clip node's object).
int storeIntoGroupRaster(Walk& w, TransRegion* region, PaintNode* clipNode, CompositeLayer* top) {
    auto* gr = static_cast<GroupRaster*>(w.group->groupRaster);
    if (!gr) return 0;
    for (ShapeObj** c : {&gr->coverage, &gr->coverage2}) {
        if (!*c || shapeIsEmpty(*c)) {
            if (*c) shapeReleaseRef(w.ctx, *c);
            *c = shapeOf(shapeRetain(w.ctx, region->shape));
            continue;
        }
        const VmValue u = shapeUnion(w.ctx, *c, region->shape, 0);
        if (vmIsCode(u)) return E_VMerror;
        shapeReleaseRef(w.ctx, *c);
        *c = shapeOf(u);
    }
    ShapeObj* where = nullptr;
    if (clipNode) {
        ShapeObj* object = nullptr;
        if (transObjectShape(w.ctx, w.st, clipNode, &object)) return E_VMerror;
        const int e = transShapeMeet(w.ctx, region->shape, object, &where);
        shapeReleaseRef(w.ctx, object);
        if (e) return E_VMerror;
    } else {
        where = shapeOf(shapeRetain(w.ctx, region->shape));
    }
    int e = 0;
    if (where) e = transRasterStoreLayer(w.ctx, where, &w.cc.image, top, w.cc.componentCount, gr);
    if (where) shapeReleaseRef(w.ctx, where);
    gr->flags |= GRR_USED;
    return e;
}

}  // namespace

CompositeResolution transCompositeResolution(VmContext* ctx) {
    CompositeResolution r{};
    const GsState* gs = ctx ? gsCurrent(ctx) : nullptr;
    if (const PageDeviceRecord* pd = gs ? gs->pd : nullptr) {
        const auto sane = [](float v) { return std::isfinite(v) && v > 0 && v < 1e7f ? v : 0.0f; };
        r.xResolution = sane(pd->xres);
        r.yResolution = sane(pd->yres);
        // Device pixels per screen cell, as the halftone set it: 0 without one.
        r.screenRatio = sane(pd->cellSize);
    }
    if (!ctx) return r;
    r.maxImageResolution = std::max(0, upInt(ctx, UPI_MaxTransparencyImageResolution));
    r.fullResolutionFlattening = upBool(ctx, upBoolIndex("UseFullResolutionForImageFlattening")) ? 1 : 0;
    r.oldScalingMethod = upBool(ctx, upBoolIndex("UseOldTRDVMultipleImageScalingMethod")) ? 1 : 0;
    return r;
}

namespace {

// The output device renders pixels itself and the page is not separated:
// an opaque raster that went down as it came needs no composite there.
bool rasterPageOutput(VmContext* ctx) {
    const GsState* gs = gsCurrent(ctx);
    if (gs && gs->pd && (gs->pd->processModel & 16)) return false;
    DeviceNode* n = devHead(ctx);
    int d = 0;
    while (n && n->next && d++ < kMaxDepth) n = n->next;
    return n && (n->flags & DEV_RASTER);
}

// The raster that makes the region's top opaque, when it went below as it
// was recorded (only those were painted: one recorded in a tile pass or in
// a group was not).
bool topRasterWentDown(const TransRegion* region) {
    int d = 0;
    for (const PaintNode* n = region->paint; n && d < kMaxDepth; n = n->below, ++d) {
        if (n->kind == PK_GROUPMARK) continue;
        return n->kind == PK_RASTER && (n->flags & PN_DOWN);
    }
    return false;
}

}  // namespace

int transCompositeRegion(VmContext* ctx, TransState* st, TransRegion* region, TransRenderFn render, TransRepaintFn repaint,
                         void* user, int bits) {
    if (!region || !region->paint || !st->currentGroup) return 0;
    Walk w{ctx, st};
    bool fullRes = false;
    if (!needsCompositing(st, region, &fullRes)) return 0;
    w.fullRes = fullRes;
    TransGroup* g = st->currentGroup;
    w.group = g;
    w.accumulate = st->rasterMode && !(g->flags & GR_SOFTMASK);
    setCounts(w, g);
    w.cc.maxComponents = largestChannels(st);
    w.cc.templatePaint = st->templatePaint;
    w.cc.image.first = 1;
    w.cc.image.orientation = 0;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(w.cc.image.matrix, identity, sizeof identity);
    w.colour.space = w.colour.colorantName = w.colour.pattern = w.colour.attributes = VM_NULL;
    if (int ce = transColourFromPaint(ctx, st, &w.colour, w.cc.processCount, w.cc.extraCount, nullptr)) {
        releaseImage(w);
        return ce;
    }
    w.cc.image.colour = &w.colour;

    CompositePlacement place{};
    int e = transCompositePlacement(st, region, transCompositeResolution(ctx), &place);
    if (e || (place.topIsOpaqueRaster && topRasterWentDown(region) && rasterPageOutput(ctx))) {
        releaseImage(w);
        return e;
    }
    w.haveMatrix = place.haveMatrix != 0;
    w.perPixel = place.perPixel != 0;
    if (place.fullResolution) w.fullRes = true;
    if (w.haveMatrix) {
        std::memcpy(w.cc.image.matrix, place.matrix, sizeof place.matrix);
        w.cc.image.orientation = uint8_t(place.orientation);
        w.cc.image.width = place.width;
        w.cc.image.height = place.height;
        w.cc.pixelCount = place.width * place.height;
        // The image's rectangle in device space goes down as its outline.
        float snapped[6];
        std::memcpy(snapped, place.matrix, sizeof snapped);
        w.cc.image.clipPath = pathFromIntRectSnapMatrix(ctx, snapped, 0, 0, place.width, place.height);
        if (!w.cc.image.clipPath) {
            releaseImage(w);
            return E_VMerror;
        }
        if (!place.noRunList) {
            const int r = transImageOutlineSpans(ctx, &w.cc, region, 0, 0, place.width, place.height);
            if (r) {
                releaseImage(w);
                return r;
            }
        }
        // The emitted rows are built in the state's scratch row, replaced
        // only when a wider region needs more.
        const size_t pixels = size_t(std::max(st->minimumWidth, place.width));
        size_t need = pixels * size_t(bits > 8 ? 2 : 1) * size_t(w.cc.maxComponents);
        if (w.accumulate) need = (need + 4 * pixels) * 2;
        if (st->scratchRowBytes < need) {
            memFree(ctx, st->scratchRow);
            st->scratchRow = static_cast<uint16_t*>(memAlloc(ctx, need));
            st->scratchRowBytes = st->scratchRow ? need : 0;
            if (!st->scratchRow) {
                memFree(ctx, const_cast<int32_t*>(w.cc.runList));
                releaseImage(w);
                return E_VMerror;
            }
        }
        w.cc.image.rowBuffer = st->scratchRow;
        // Opaque marks at the top, above every raster, are repainted as
        // themselves; one under a mark that is composited is not, or it would
        // come out above that mark. What a group raster accumulates stays
        // there: painted to the device it would lie under the raster.
        int d = 0;
        for (PaintNode* n = w.accumulate ? nullptr : region->paint; n && d < kMaxDepth; n = n->below, ++d) {
            if (n->kind == PK_RASTER || maskRasterOf(n)) break;
            if (n->kind == PK_GROUPMARK) continue;
            // A mark that multiplies into what lies under it is no opaque one.
            if ((n->flags & (PN_OPAQUE | PN_MULTIPLY)) != PN_OPAQUE) break;
            n->flags |= PN_REPAINT;
        }
    } else {
        w.cc.pixelCount = 0;
    }

    // A backdrop node under a bottom that has no colour of its own.
    // Accumulating, a flat bottom is a mark over the raster read back, not
    // the backdrop itself.
    PaintNode* bottom = bottomOf(region->paint);
    const bool backdropNode = bottom->kind != PK_FLAT ? (!st->rasterMode || !w.fullRes)
                                                      : (st->rasterMode && !w.fullRes && !(g->flags & GR_SOFTMASK));
    if (backdropNode && st->templatePaint) {
        PaintNode* b = transPaintNodeSized(ctx, st, w.cc.maxComponents);
        if (!b) {
            memFree(ctx, const_cast<int32_t*>(w.cc.runList));
            releaseImage(w);
            return E_VMerror;
        }
        const int32_t have = st->templatePaint->highestChannel + 1;
        std::memcpy(b, st->templatePaint, transPaintNodeBytes(std::min(have, w.cc.maxComponents)));
        b->kind = PK_FLAT;
        b->highestChannel = w.cc.maxComponents - 1;
        b->flags |= PN_RESOLVED;
        if (st->templatePaint->ink.overprintFlags & 0x4) {
            b->flags &= ~PN_RESOLVED;
            b->flags |= PN_MULTIPLY;
        }
        if (g->flags & GR_SOFTMASK) std::memset(b->header, 0, sizeof b->header);
        // Inside a control bracket the composite goes down bracketed.
        b->controlNested = st->controlNesting > 0 ? 1 : 0;
        b->below = nullptr;
        b->above = bottom;
        bottom->below = b;
        bottom = b;
    }

    CompositeLayer* src = transLayerNew(ctx, &w.cc, g, w.haveMatrix ? 0 : 1, w.perPixel && w.fullRes);
    if (!src) {
        memFree(ctx, const_cast<int32_t*>(w.cc.runList));
        releaseImage(w);
        return E_VMerror;
    }
    src->directRepaint = 1;
    w.cc.layers = src;

    PaintNode* anchor = bottom;
    int passes = 0;
    while (!e && anchor && passes++ < kMaxDepth) {
        setCounts(w, g);
        CompositeLayer* back = transLayerNew(ctx, &w.cc, g, w.accumulate ? 0 : 1, w.accumulate || w.fullRes);
        if (!back) {
            e = E_VMerror;
            break;
        }
        back->uniform = w.accumulate ? 0 : 1;
        back->directRepaint = w.accumulate ? 0 : 1;
        copyNodeInto(back, bottom, w.cc.maxComponents);
        if (bottom->ink.overprintFlags & 0x4) back->node.flags |= PN_MULTIPLY;
        back->next = src->next;
        src->next = back;
        if (w.accumulate) {
            e = readBackGroupRaster(w, region, back);
            if (e) break;
        }
        PaintNode* clipNode = nullptr;
        for (PaintNode* n = bottom->above; n && !e; n = n->above) {
            if (n->flags & PN_MULTIPLY) n->blendMode = BM_MULTIPLY;
            overprintBlends(ctx, n);
            if (n->kind == PK_GROUPMARK && (n->flags & PN_GROUPEND)) {
                e = endGroup(w, n, n->above == nullptr);
                continue;
            }
            if (n->kind == PK_GROUPMARK && (n->flags & PN_GROUPSTART)) {
                auto* ng = static_cast<TransGroup*>(n->object);
                setCounts(w, ng ? ng : g);
                CompositeLayer* l = newGroupLayer(w, n, ng ? ng : g);
                if (!l) {
                    e = E_VMerror;
                    break;
                }
                l->perPixelHeaders = (w.perPixel && w.fullRes && !l->uniform) ? 1 : l->perPixelHeaders;
                pushAboveTop(w, l);
                continue;
            }
            if (n->kind == PK_RASTER && rasterOf(n) && rasterOf(n)->isSoftMask) {
                sourceLayer(w)->alphaIsShape = (n->flags & PN_ALPHAISSHAPE) ? 1 : 0;
                w.cc.pendingMaskImage = const_cast<RasterObject*>(rasterOf(n));
                continue;
            }
            if (n->kind == PK_SOFTMASK) {
                sourceLayer(w)->pendingMask = n->object;
                sourceLayer(w)->alphaIsShape = 0;
                continue;
            }
            if (n->kind == PK_GROUPMARK) continue;
            if (n->kind == PK_INTERSECTION) {
                if (n != anchor || !(n->flags & PN_RESOLVED)) continue;
                clipNode = n;
            }
            if (n->kind == PK_GLYPHRUN || n->kind == PK_MASK) {
                // Object marks composite in the pass anchored at them, and in
                // the pass of an unsettled overlap they take part in.
                if (anchor->kind == PK_INTERSECTION) {
                    if ((anchor->flags & PN_RESOLVED) || !anchor->object ||
                        !transIntersectionInvolves(n, static_cast<const ObjectIntersection*>(anchor->object)))
                        continue;
                } else if (w.accumulate) {
                    // Accumulating, every object composites where it lies:
                    // the raster keeps what lies outside it.
                    clipNode = n;
                    n->flags &= ~(PN_RESOLVED | PN_REPAINT);
                } else if (n->object != anchor->object || anchor->kind == PK_FLAT) {
                    continue;
                }
                if (!clipNode) clipNode = anchor;
            }
            CompositeLayer* top = topLayer(w);
            if (n->flags & PN_REPAINT) {
                if (top->directRepaint) {
                    sourceLayer(w)->pendingMask = nullptr;
                    w.cc.pendingMaskImage = nullptr;
                    continue;
                }
                n->flags &= ~PN_REPAINT;
            }
            e = compositeMark(w, n);
        }
        if (e) break;
        w.colour.family &= ~0x1FC0000u;
        if (w.accumulate && g->groupRaster)
            e = storeIntoGroupRaster(w, region, clipNode, topLayer(w));
        else if (render)
            e = render(ctx, st, region, clipNode, topLayer(w), &w.cc, user);
        if (e) break;
        // Layers below the source are done with.
        src = sourceLayer(w);
        while (src->next) {
            CompositeLayer* l = src->next;
            src->next = l->next;
            transLayerFree(ctx, l);
        }
        PaintNode* next = anchor->above;
        while (next && (next->kind == PK_FLAT || next->kind == PK_RASTER || next->kind == PK_GROUPMARK ||
                        next->kind == PK_SOFTMASK ||
                        (w.accumulate && (next->kind == PK_GLYPHRUN || next->kind == PK_MASK))))
            next = next->above;
        anchor = next;
    }
    if (!e && repaint) {
        // Repaints run bottom to top, from above the topmost raster.
        PaintNode* start = bottomOf(region->paint);
        int d = 0;
        for (PaintNode* n = region->paint; n && d < kMaxDepth; n = n->below, ++d)
            if (n->kind == PK_RASTER) {
                start = n->above;
                break;
            }
        for (PaintNode* n = start; n && !e; n = n->above)
            if (n->flags & PN_REPAINT) e = repaint(ctx, st, region, n, user);
    }
    transCompositeContextFree(ctx, &w.cc);
    memFree(ctx, const_cast<int32_t*>(w.cc.runList));
    releaseImage(w);
    return e;
}

// --- Covered-pixel runs ------------------------------------------------------------------------------
void maskSetRun(uint8_t* mask, int32_t width, int32_t height, int32_t row, int32_t x0, int32_t x1) {
    if (row < 0 || row >= height) return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, width);
    for (int32_t x = x0; x < x1; ++x) {
        const int64_t i = int64_t(row) * width + x;
        mask[i >> 3] |= uint8_t(0x80 >> (i & 7));
    }
}

namespace {

// Every pixel a convex quadrilateral touches, row by row: the quad clipped to
// each pixel row's slab gives the x extent (floor of the least, ceiling of the greatest).
void fillQuad(uint8_t* mask, int32_t width, int32_t height, const double* px, const double* py) {
    double y0 = py[0], y1 = py[0];
    for (int i = 1; i < 4; ++i) y0 = std::min(y0, py[i]), y1 = std::max(y1, py[i]);
    const int32_t r0 = int32_t(std::max(0.0, std::floor(y0)));
    const int32_t r1 = int32_t(std::min(double(height), std::ceil(y1)));
    for (int32_t r = r0; r < r1; ++r) {
        const double lo = r, hi = r + 1;
        double xmin = 1e300, xmax = -1e300;
        for (int i = 0; i < 4; ++i) {
            const double ax = px[i], ay = py[i], bx = px[(i + 1) & 3], by = py[(i + 1) & 3];
            if (ay >= lo && ay <= hi) xmin = std::min(xmin, ax), xmax = std::max(xmax, ax);
            for (double cut : {lo, hi}) {
                if ((ay - cut) * (by - cut) < 0) {
                    const double x = ax + (bx - ax) * (cut - ay) / (by - ay);
                    xmin = std::min(xmin, x), xmax = std::max(xmax, x);
                }
            }
        }
        if (xmin > xmax) continue;
        const double fx0 = std::floor(xmin), fx1 = std::ceil(xmax);
        if (fx1 < 0 || fx0 > width) continue;
        maskSetRun(mask, width, height, r, int32_t(std::max(fx0, 0.0)), int32_t(std::min(fx1 == fx0 ? fx0 + 1 : fx1, double(width))));
    }
}

}  // namespace

int transImageOutlineSpans(VmContext* ctx, CompositeContext* cc, const TransRegion* region, int32_t x0, int32_t y0,
                           int32_t x1, int32_t y1) {
    memFree(ctx, const_cast<int32_t*>(cc->runList));
    cc->runList = nullptr;
    const int64_t W = int64_t(x1) - x0, H = int64_t(y1) - y0;
    const ShapeObj* s = region ? (const ShapeObj*)region->shape : nullptr;
    if (W <= 0 || H <= 0 || !s || shapeIsEmpty(s) || (s->h.attrs & SH_RECT) || W * H > 0x7ffffffe) return 0;
    const float* m = cc->image.matrix;
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0 || !std::isfinite(det)) return 0;
    const size_t bytes = size_t((W * H + 7) / 8);
    auto* mask = static_cast<uint8_t*>(memAllocZero(ctx, bytes));
    if (!mask) return E_VMerror;
    auto inverse = [&](double x, double y, double* u, double* v) {
        const double dx = x - m[4], dy = y - m[5];
        *u = (m[3] * dx - m[2] * dy) / det;
        *v = (-m[1] * dx + m[0] * dy) / det;
    };
    for (int32_t b = 0; b + 1 < s->bandCount; ++b) {
        const ShapeBand& band = s->bands[b];
        const double yTop = band.y - 1, yBottom = s->bands[b + 1].y + 1;
        for (int32_t k = 0; k + 1 < band.count; k += 2) {
            const double xa = band.x[k] - 1, xb = band.x[k + 1] + 1;
            double px[4], py[4];
            inverse(xa, yTop, &px[0], &py[0]);
            inverse(xb, yTop, &px[1], &py[1]);
            inverse(xb, yBottom, &px[2], &py[2]);
            inverse(xa, yBottom, &px[3], &py[3]);
            bool finite = true;
            for (int i = 0; i < 4; ++i) finite = finite && std::isfinite(px[i]) && std::isfinite(py[i]);
            if (!finite) continue;
            fillQuad(mask, int32_t(W), int32_t(H), px, py);
        }
    }
    // Maximal runs of set bits, in pixel index order.
    std::vector<int32_t> runs;
    int64_t covered = 0;
    const int64_t n = W * H;
    for (int64_t i = 0; i < n;) {
        if (!(mask[i >> 3] & (0x80 >> (i & 7)))) {
            ++i;
            continue;
        }
        const int64_t start = i;
        while (i < n && (mask[i >> 3] & (0x80 >> (i & 7)))) ++i;
        runs.push_back(int32_t(start));
        runs.push_back(int32_t(i));
        covered += i - start;
    }
    memFree(ctx, mask);
    const double workers = ctx->workers ? double(ctx->workers->count) : 0.0;
    // A large image mostly covered is composited whole, in parallel.
    if (covered > 0 && n > 12000 && workers * 0.5 > double(n) / double(covered)) return 0;
    runs.push_back(-1);
    runs.push_back(-1);
    auto* list = static_cast<int32_t*>(memAlloc(ctx, runs.size() * sizeof(int32_t)));
    if (!list) return E_VMerror;
    std::memcpy(list, runs.data(), runs.size() * sizeof(int32_t));
    cc->runList = list;
    return 0;
}
