// Image-mask rows: each source row of a stencil becomes device rectangles
// (axis-aligned and quarter-turned rows, through a table of sample edges) or
// the row's outline filled as a span shape (any other transform), clipped to
// the clip shape and painted in the current colour.
#include <algorithm>
#include <cmath>
#include <new>

#include "devbits.h"
#include "halftoned.h"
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

static_assert(sizeof(RectShape) <= sizeof(VmGlobals::maskRectShape) && alignof(RectShape) <= 8,
              "the context's room for the rectangle shape");
// The context's rectangle shape, set up afresh.
RectShape& tempRect(VmContext* ctx) { return *new (ctx->g->maskRectShape) RectShape; }

bool allOnes(const uint64_t* mask) { return !mask || *mask == ~uint64_t(0); }

int solidFill(VmContext* ctx, BandBuffer* b, const ShapeObj* s, const uint64_t* word, const uint64_t* mask,
              const void*) {
    return allOnes(mask) ? renderFillSpans(ctx, b, s, word) : renderFillSpansMasked(ctx, b, s, word, mask);
}

int32_t rowFloor(float v) { return mathFloorToInt(v + 0.4995f); }

// Scanlines or columns that keep the edge table's arithmetic far from overflow;
// every painter clips to the band and the clip afterwards.
constexpr int64_t kEdgeLimit = int64_t(1) << 24;

// The next run of set samples in the scan direction: first and second index
// the sample edges of its two ends (forward: its first sample and one past its
// last; backward: one past its last and its first), so that with the scan
// direction following the scale's sign first is the device-left (or upper) end.
int nextRun(const ImageRowRecord* row, int32_t* pos, bool forward, int32_t* first, int32_t* second) {
    int32_t edge = 0;
    if (!maskFindNextRun(row->samples, &edge, pos, forward ? 1 : 0, row->width)) return 0;
    *first = edge;
    *second = *pos;
    return 1;
}

void freeEdges(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    memFree(ctx, g->maskEdges);
    g->maskEdges = nullptr;
    g->maskEdgeCount = 0;
}

// Kind 1 runs over rows [y0, y1) inside the span [c0, c1): paint(bit0, bit1)
// for every run's bit range [max(edge[s], span start), min(edge[e], span end)).
template <typename Paint>
void eachRunBits(VmContext* ctx, const BandBuffer* band, int32_t c0, int32_t c1, const ImageRowRecord* row,
                 Paint paint) {
    const int32_t* edge = ctx->g->maskEdges;
    if (!edge || ctx->g->maskEdgeCount != row->width || c0 >= c1) return;
    const int shift = int(band->pixelShift);
    const int64_t spanStart = int64_t(c0 + int64_t(band->originX)) << shift;
    const int64_t spanEnd = int64_t(c1 + int64_t(band->originX)) << shift;
    const bool forward = row->matrix[0] > 0;
    int32_t pos = forward ? 0 : row->width, s = 0, e = 0;
    while (nextRun(row, &pos, forward, &s, &e)) {
        const int64_t b0 = std::max<int64_t>(edge[s], spanStart), b1 = std::min<int64_t>(edge[e], spanEnd);
        if (b0 < b1) paint(b0, b1);
    }
}

// A rectangle of device columns [x0, x1) by scanlines [y0, y1), solid or under the write mask.
void paintRect(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
               const uint64_t* word, const uint64_t* mask) {
    const int shift = int(band->pixelShift);
    const int64_t b0 = int64_t(x0 + int64_t(band->originX)) << shift;
    const int64_t b1 = int64_t(x1 + int64_t(band->originX)) << shift;
    if (allOnes(mask))
        renderBitRangeSolid(ctx, band, y0, y1, b0, b1, *word);
    else
        renderBitRangeMasked(ctx, band, y0, y1, b0, b1, *word, *mask);
}

// The device columns [x0, x1) a quarter-turned row covers; false when none.
bool columnRange(const ImageRowRecord* row, int32_t* x0, int32_t* x1) {
    const float* m = row->matrix;
    const float v = float(row->row);
    *x0 = rowFloor(v * m[2] + m[4]);
    *x1 = rowFloor((v + 1) * m[2] + m[4]);
    if (m[2] <= 0) std::swap(*x0, *x1);
    return *x0 < *x1;
}

// The quarter-turned walk: row groups from the last down to the first, for
// each span overlapping [x0, x1) the runs from the sample whose edge interval
// holds the group's first scanline on, each run's scanlines inside the group
// handed to rect(columns, scanlines) until a run starts past the group's end.
template <typename Rect>
int columnWalk(VmContext* ctx, const ShapeObj* clip, const ImageRowRecord* row, int32_t x0, int32_t x1, Rect rect) {
    const int32_t* edge = ctx->g->maskEdges;
    const int32_t w = row->width;
    const bool forward = row->matrix[1] > 0;
    for (int32_t g = clip->bandCount - 2; g >= 0; --g) {
        const ShapeBand& grp = clip->bands[g];
        const int32_t g0 = grp.y, g1 = clip->bands[g + 1].y;
        if (g0 >= g1 || !grp.x) continue;
        for (int32_t k = 0; k + 1 < grp.count; k += 2) {
            const int32_t a = std::max(grp.x[k], x0), b = std::min(grp.x[k + 1], x1);
            if (a >= b) continue;
            // The sample i whose edges hold g0, by bisection from the end the scan starts at.
            int32_t pos;
            if (forward) {
                if (edge[w] <= g0) continue;  // every sample ends above the group
                int32_t lo = 0, hi = w;       // edge[lo] <= g0 or lo = 0; edge[hi] > g0
                while (hi - lo > 1) {
                    const int32_t mid = lo + (hi - lo) / 2;
                    (edge[mid] <= g0 ? lo : hi) = mid;
                }
                pos = lo;
            } else {
                if (edge[0] <= g0) continue;
                int32_t lo = 0, hi = w;  // edge[lo] > g0; edge[hi] <= g0 or hi = w
                while (hi - lo > 1) {
                    const int32_t mid = lo + (hi - lo) / 2;
                    (edge[mid] > g0 ? lo : hi) = mid;
                }
                pos = hi;
            }
            int32_t s = 0, e = 0;
            while (nextRun(row, &pos, forward, &s, &e)) {
                if (edge[s] >= g1) break;
                const int32_t top = std::max(edge[s], g0), end = std::min(edge[e], g1);
                if (top < end)
                    if (const int err = rect(a, b, top, end)) return err;
            }
        }
    }
    return 0;
}

// The quarter-turned row's edge table and columns; 1 when there is nothing to paint.
int columnSetUp(VmContext* ctx, const ShapeObj* clip, const ImageRowRecord* row, int32_t* x0, int32_t* x1) {
    if (!clip || clip->bandCount < 2 || row->width <= 0 || !row->samples) return 1;
    const float* m = row->matrix;
    if (const int e = renderMaskEdgeTable(ctx, m[1], m[5], row->width, 0, 0)) return e;
    const int32_t* edge = ctx->g->maskEdges;
    if (edge[row->width] == edge[0]) return 1;
    return columnRange(row, x0, x1) ? 0 : 1;
}

}  // namespace

int renderMaskEdgeTable(VmContext* ctx, float step, float origin, int32_t count, int32_t shift, int32_t offset) {
    VmGlobals* g = ctx->g;
    if (g->maskEdges && g->maskEdgeCount == count && g->maskEdgeStep == step && g->maskEdgeOrigin == origin &&
        g->maskEdgeShift == shift && g->maskEdgeOffset == offset)
        return 0;
    freeEdges(ctx);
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
    freeEdges(ctx);
    // The glyph cache's scratch bitmap has no other owner to free it.
    VmGlobals* g = ctx->g;
    memFree(ctx, g->glyphScratch);
    g->glyphScratch = nullptr;
    g->glyphScratchSize = 0;
    g->glyphScratchSource = nullptr;
}

int renderMaskRowRects(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                       const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask, MaskFill fill,
                       const void* tile) {
    const int32_t* edge = ctx->g->maskEdges;
    if (y0 >= y1 || c0 >= c1 || !edge || ctx->g->maskEdgeCount != row->width) return 0;
    const int shift = int(band->pixelShift);
    const bool forward = row->matrix[0] > 0;
    int32_t pos = forward ? 0 : row->width, s = 0, e = 0;
    RectShape& r = tempRect(ctx);
    while (nextRun(row, &pos, forward, &s, &e)) {
        // The table holds device columns here (made with offset 0).
        const int32_t x0 = std::max(edge[s] >> shift, c0), x1 = std::min(edge[e] >> shift, c1);
        if (x0 >= x1) continue;
        if (int err = fill(ctx, band, r.set(x0, y0, x1, y1), word, mask, tile)) return err;
    }
    return 0;
}

int renderMaskRowRunsFlat(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                          const ImageRowRecord* row, const uint64_t* word) {
    if (y0 >= y1) return 0;
    const uint64_t c = *word;
    eachRunBits(ctx, band, c0, c1, row,
                [&](int64_t b0, int64_t b1) { renderBitRangeSolid(ctx, band, y0, y1, b0, b1, c); });
    return 0;
}

int renderMaskRowRunsMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                            const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask) {
    if (y0 >= y1) return 0;
    const uint64_t c = *word, w = *mask;
    eachRunBits(ctx, band, c0, c1, row,
                [&](int64_t b0, int64_t b1) { renderBitRangeMasked(ctx, band, y0, y1, b0, b1, c, w); });
    return 0;
}

int renderMaskRowRunsTile(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                          const ImageRowRecord* row, const HalftoneTile* tile) {
    if (y0 >= y1 || !tile || tile->rows <= 0) return 0;
    eachRunBits(ctx, band, c0, c1, row,
                [&](int64_t b0, int64_t b1) { renderBitRangeTile64(ctx, band, y0, y1, b0, b1, tile); });
    return 0;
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
    for (const ShapeBand* g = shapeFindRowGroup(clip, y0); g && g->y < y1 && g + 1 < clip->bands + clip->bandCount;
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
    int32_t x0 = 0, x1 = 0;
    if (const int e = columnSetUp(ctx, clip, row, &x0, &x1)) return e == 1 ? 0 : e;
    RectShape& r = tempRect(ctx);
    return columnWalk(ctx, clip, row, x0, x1, [&](int32_t a, int32_t b, int32_t top, int32_t end) {
        return fill(ctx, band, r.set(a, top, b, end), word, mask, tile);
    });
}

int renderMaskColumnRectClip(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                             int32_t x0, int32_t x1, const uint64_t* word, const uint64_t* mask) {
    const int32_t* edge = ctx->g->maskEdges;
    if (!clip || clip->bandCount < 2 || !edge || ctx->g->maskEdgeCount != row->width || x0 >= x1) return 0;
    const ShapeBand* const sentinel = clip->bands + clip->bandCount - 1;
    const bool forward = row->matrix[1] > 0;
    int32_t pos = forward ? 0 : row->width, s = 0, e = 0;
    // Each run once, against the row groups its scanlines meet, from its last scanline up.
    while (nextRun(row, &pos, forward, &s, &e)) {
        const int32_t lo = std::max(edge[s], clip->bands[0].y), hi = std::min(edge[e], sentinel->y);
        if (lo >= hi) continue;
        for (const ShapeBand* g = shapeFindRowGroup(clip, hi - 1); g && g >= clip->bands; --g) {
            const int32_t top = std::max(lo, g->y), end = std::min(hi, g[1].y);
            if (top < end && g->x && g->count >= 2) {
                const int32_t a = std::max(g->x[0], x0), b = std::min(g->x[1], x1);
                if (a < b) paintRect(ctx, band, a, b, top, end, word, mask);
            }
            if (g->y <= lo) break;
        }
    }
    return 0;
}

int renderMaskColumn(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                     const uint64_t* word, const uint64_t* mask) {
    int32_t x0 = 0, x1 = 0;
    if (const int e = columnSetUp(ctx, clip, row, &x0, &x1)) return e == 1 ? 0 : e;
    if (!(clip->h.attrs & SH_RECT) && (clip->h.attrs & SH_ONESPAN))
        return renderMaskColumnRectClip(ctx, band, clip, row, x0, x1, word, mask);
    return columnWalk(ctx, clip, row, x0, x1, [&](int32_t a, int32_t b, int32_t top, int32_t end) {
        paintRect(ctx, band, a, b, top, end, word, mask);
        return 0;
    });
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
