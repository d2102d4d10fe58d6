// Image-mask rows: each source row of a stencil becomes device rectangles
// (axis-aligned and quarter-turned rows, through a table of sample edges) or
// the row's outline filled as a span shape (any other transform), clipped to
// the clip shape and painted in the current colour.
#include <algorithm>
#include <cmath>

#include "devbits.h"
#include "rasterprivate.h"

namespace {

// A rectangle as a span shape of one group and one span, built where it is used.
struct RectShape {
    ShapeObj s{};
    ShapeBand bands[2]{};
    int32_t x[2]{};
    RectShape() {
        s.h.refs = 1;
        s.h.type = VT_SHAPE;
        s.h.attrs = SH_RECT | SH_ONESPAN | SH_INLINE;
        s.bandCount = 2;
        s.bands = bands;
        s.spanWords = 2;
        s.spans = x;
    }
    const ShapeObj* set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        x[0] = x0;
        x[1] = x1;
        bands[0] = ShapeBand{y0, 2, x};
        bands[1] = ShapeBand{y1, 0, nullptr};
        s.xmin = x0;
        s.xmax = x1;
        s.ymin = y0;
        s.ymax = y1;
        return &s;
    }
};

bool allOnes(const uint64_t* mask) { return !mask || *mask == ~uint64_t(0); }

int solidFill(VmContext* ctx, BandBuffer* b, const ShapeObj* s, const uint64_t* word, const uint64_t* mask,
              const void*) {
    return allOnes(mask) ? renderFillSpans(ctx, b, s, word) : renderFillSpansMasked(ctx, b, s, word, mask);
}

int32_t rowFloor(float v) { return mathFloorToInt(v + 0.4995f); }

// Scanlines or columns that keep the edge table's arithmetic far from overflow;
// every painter clips to the band and the clip afterwards.
constexpr int64_t kEdgeLimit = int64_t(1) << 24;

// The next run [lo, hi) of set samples in the scan direction; 0 when none is left.
int nextRun(const ImageRowRecord* row, int32_t* pos, bool forward, int32_t* lo, int32_t* hi) {
    int32_t start = 0;
    if (forward) {
        if (!maskFindNextRun(row->samples, &start, pos, 1, row->width)) return 0;
        *lo = start;
        *hi = *pos;
        return 1;
    }
    const int32_t before = *pos;
    if (!maskFindNextRun(row->samples, &start, pos, 0, row->width)) return 0;
    int32_t end = start;
    while (end < before && ((row->samples[end >> 3] >> (7 - (end & 7))) & 1)) ++end;
    *lo = start;
    *hi = end;
    return 1;
}

}  // namespace

int renderMaskEdgeTable(VmContext* ctx, float step, float origin, int32_t count, int32_t shift, int32_t offset) {
    VmGlobals* g = ctx->g;
    if (g->maskEdges && g->maskEdgeCount == count && g->maskEdgeStep == step && g->maskEdgeOrigin == origin &&
        g->maskEdgeShift == shift && g->maskEdgeOffset == offset)
        return 0;
    renderFreeScratch(ctx);
    if (count <= 0 || shift < 0 || shift > 6) return E_rangecheck;
    auto* e = static_cast<int32_t*>(rasterAlloc(ctx, (size_t(count) + 1) * sizeof(int32_t), false));
    if (!e) return E_VMerror;
    double position = origin;
    for (int32_t i = 0; i <= count; ++i, position += step) {
        const int64_t r = std::clamp<int64_t>(mathRoundToInt64(float(position)), -kEdgeLimit, kEdgeLimit);
        const int64_t n = std::clamp<int64_t>(int64_t(offset) + r, -kEdgeLimit, kEdgeLimit);
        e[i] = int32_t(n * (int64_t(1) << shift));
    }
    g->maskEdges = e;
    g->maskEdgeCount = count;
    g->maskEdgeStep = step;
    g->maskEdgeOrigin = origin;
    g->maskEdgeShift = shift;
    g->maskEdgeOffset = offset;
    return 0;
}

void renderFreeScratch(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    memFree(ctx, g->maskEdges);
    g->maskEdges = nullptr;
    g->maskEdgeCount = 0;
    memFree(ctx, g->glyphScratch);
    g->glyphScratch = nullptr;
    g->glyphScratchSize = 0;
    g->glyphScratchSource = nullptr;
}

int renderMaskRowRects(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                       const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask, MaskFill fill,
                       const void* tile) {
    if (y0 >= y1 || c0 >= c1 || !ctx->g->maskEdges) return 0;
    const int32_t* edge = ctx->g->maskEdges;
    const int shift = int(band->pixelShift);
    const bool forward = row->matrix[0] > 0;
    int32_t pos = forward ? 0 : row->width, s = 0, e = 0;
    RectShape r;
    while (nextRun(row, &pos, forward, &s, &e)) {
        int32_t a = edge[s], b = edge[e];
        if (a > b) std::swap(a, b);
        // Edges are bits of the band row: back to device columns.
        const int32_t x0 = std::max((a >> shift) - band->originX, c0);
        const int32_t x1 = std::min((b >> shift) - band->originX, c1);
        if (x0 >= x1) continue;
        if (int err = fill(ctx, band, r.set(x0, y0, x1, y1), word, mask, tile)) return err;
    }
    return 0;
}

int renderMaskRowRunsFlat(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                          const ImageRowRecord* row, const uint64_t* word) {
    return renderMaskRowRects(ctx, band, y0, y1, c0, c1, row, word, nullptr, solidFill, nullptr);
}

int renderMaskRowRunsMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                            const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask) {
    return renderMaskRowRects(ctx, band, y0, y1, c0, c1, row, word, mask, solidFill, nullptr);
}

int renderMaskRowAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                      const uint64_t* word, const uint64_t* mask) {
    if (!clip || clip->bandCount < 2 || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    if (int e = renderMaskEdgeTable(ctx, m[0], m[4], row->width, int32_t(band->pixelShift), band->originX)) return e;
    const float v = float(row->row);
    int32_t y0 = rowFloor(v * m[3] + m[5]), y1 = rowFloor((v + 1) * m[3] + m[5]);
    if (m[3] <= 0) std::swap(y0, y1);
    y0 = std::max(y0, clip->bands[0].y);
    y1 = std::min(y1, clip->bands[clip->bandCount - 1].y);
    if (y0 >= y1) return 0;
    const bool flat = allOnes(mask);
    for (const ShapeBand* g = shapeFindRow(clip, y0); g && g->y < y1 && g + 1 < clip->bands + clip->bandCount;
         ++g) {
        const int32_t top = std::max(y0, g->y), end = std::min(y1, g[1].y);
        if (top >= end || !g->x) continue;
        for (int32_t k = 0; k + 1 < g->count; k += 2) {
            const int e = flat ? renderMaskRowRunsFlat(ctx, band, top, end, g->x[k], g->x[k + 1], row, word)
                               : renderMaskRowRunsMasked(ctx, band, top, end, g->x[k], g->x[k + 1], row, word, mask);
            if (e) return e;
        }
    }
    return 0;
}

int renderMaskColumnRects(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                          const uint64_t* word, const uint64_t* mask, MaskFill fill, const void* tile) {
    if (!clip || clip->bandCount < 2 || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    if (int e = renderMaskEdgeTable(ctx, m[1], m[5], row->width, 0, 0)) return e;
    const int32_t* edge = ctx->g->maskEdges;
    if (edge[row->width] == edge[0]) return 0;
    const float v = float(row->row);
    int32_t x0 = rowFloor(v * m[2] + m[4]), x1 = rowFloor((v + 1) * m[2] + m[4]);
    if (m[2] <= 0) std::swap(x0, x1);
    if (x0 >= x1) return 0;
    const ShapeBand* const sentinel = clip->bands + clip->bandCount - 1;
    const bool forward = m[1] > 0;
    int32_t pos = forward ? 0 : row->width, s = 0, e = 0;
    RectShape r;
    // Each run once, against the row groups its scanlines meet.
    while (nextRun(row, &pos, forward, &s, &e)) {
        int32_t lo = edge[s], hi = edge[e];
        if (lo > hi) std::swap(lo, hi);
        lo = std::max(lo, clip->bands[0].y);
        hi = std::min(hi, sentinel->y);
        if (lo >= hi) continue;
        for (const ShapeBand* g = shapeFindRow(clip, lo); g && g < sentinel && g->y < hi; ++g) {
            const int32_t top = std::max(lo, g->y), end = std::min(hi, g[1].y);
            if (top >= end || !g->x) continue;
            for (int32_t k = 0; k + 1 < g->count; k += 2) {
                if (g->x[k] >= x1) break;
                const int32_t a = std::max(g->x[k], x0), b = std::min(g->x[k + 1], x1);
                if (a >= b) continue;
                if (int err = fill(ctx, band, r.set(a, top, b, end), word, mask, tile)) return err;
            }
        }
    }
    return 0;
}

int renderMaskColumn(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                     const uint64_t* word, const uint64_t* mask) {
    return renderMaskColumnRects(ctx, band, clip, row, word, mask, solidFill, nullptr);
}

int renderMaskRowByPath(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                        const uint64_t* word, const uint64_t* mask, MaskFill fill, const void* tile) {
    if (!clip || clip->bandCount < 2 || row->width <= 0 || !row->samples) return 0;
    GsState* gs = gsCurrent(ctx);
    // The row's outline is built as the current path; the caller's comes back after.
    PathObj* savedPath = gs->path;
    pathRetain(savedPath);
    const uint32_t savedFlag = gs->stateFlags & SF_CURPOINT;
    const float saved[4] = {gs->cp[0], gs->cp[1], gs->start[0], gs->start[1]};
    auto restore = [&] {
        PathObj* temp = gs->path;
        gs->path = savedPath;
        if (temp != savedPath) pathRelease(ctx, temp);
        else pathRelease(ctx, savedPath);  // the reference taken above
        gs->stateFlags = (gs->stateFlags & ~uint32_t(SF_CURPOINT)) | savedFlag;
        gs->cp[0] = saved[0];
        gs->cp[1] = saved[1];
        gs->start[0] = saved[2];
        gs->start[1] = saved[3];
    };
    int e = gsNewPath(ctx);
    if (!e) e = pathAppendMaskRow(ctx, row, row->matrix);
    if (!e && gs->path->count > 0) {
        const VmValue shape = shapeFromPath(ctx, gs->path, 0, const_cast<ShapeObj*>(clip));
        if (vmIsCode(shape)) {
            e = int(shape);
        } else {
            const VmValue both = shapeIntersect(ctx, shapeOf(shape), const_cast<ShapeObj*>(clip), 0);
            if (vmIsCode(both)) {
                e = int(both);
            } else {
                if (!shapeIsEmpty(shapeOf(both))) e = fill(ctx, band, shapeOf(both), word, mask, tile);
                shapeReleaseRef(ctx, shapeOf(both));
            }
            shapeReleaseRef(ctx, shapeOf(shape));
        }
    }
    restore();
    return e;
}

int renderMaskRowByPathFlat(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                            const uint64_t* word, const uint64_t* mask) {
    return renderMaskRowByPath(ctx, band, clip, row, word, mask, solidFill, nullptr);
}

int renderMaskRow(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                  const uint64_t* word, const uint64_t* mask) {
    if (!row) return 0;
    switch (row->kind) {
    case 1: return renderMaskRowAxis(ctx, band, clip, row, word, mask);
    case 2: return renderMaskColumn(ctx, band, clip, row, word, mask);
    default: return renderMaskRowByPathFlat(ctx, band, clip, row, word, mask);
    }
}
