// Image-mask rows of the 64-bit pixel format: the row's runs of set bits as
// whole 64-bit cells of the fill word, under the write mask, along device rows
// (kind 1), down device columns (kind 2) or through the row's outline.
#include <algorithm>
#include <cstring>

#include "devbits.h"
#include "rasterprivate.h"

namespace {

constexpr uint64_t kAll = ~uint64_t(0);

int32_t edgeFloor(float v) { return mathFloorToInt(v + 0.4995f); }

// Runs of set samples in one direction: [lo, hi) each, forward from `pos` or
// backward from it.
struct Runs {
    const ImageRowRecord* row;
    bool forward;
    int32_t pos;
    bool next(int32_t* lo, int32_t* hi) {
        // One end of the run, and the position the scan goes on from (its other end).
        int32_t edge = 0;
        if (!maskFindNextRun(row->samples, &edge, &pos, forward ? 1 : 0, row->width)) return false;
        *lo = std::min(edge, pos);
        *hi = std::max(edge, pos);
        return true;
    }
};

// Cells [c0, c1) of the band's buffer (device column + originX) on rows
// [y0, y1), cut to the band, written from the top row down.
void writeCells(VmContext* ctx, BandBuffer* b, int64_t c0, int64_t c1, int32_t y0, int32_t y1, uint64_t c,
                uint64_t m) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    c0 = std::max<int64_t>(c0, int64_t(bx0) + b->originX);
    c1 = std::min<int64_t>(c1, int64_t(bx1) + b->originX);
    y0 = std::max(y0, by0);
    y1 = std::min(y1, by1);
    if (c0 >= c1 || y0 >= y1) return;
    const bool combine = rasterCombining(ctx);
    const size_t n = size_t(c1 - c0);
    for (int32_t y = y1 - 1; y >= y0; --y) {
        uint8_t* p = bandRow(b, y) + size_t(c0) * 8;
        if (!combine && m == kAll && (c == 0 || c == kAll)) {
            std::memset(p, c ? 0xff : 0, n * 8);  // clear or set whole cells by bytes
            continue;
        }
        for (size_t i = 0; i < n; ++i, p += 8) rasterPix64Write(ctx, p, m == kAll ? c : c & m, m, combine);
    }
}

// The rows a run of samples [i, j) covers in a kind 2 row: [top, end).
void runRows(const int32_t* edge, int32_t i, int32_t j, int32_t* top, int32_t* end) {
    *top = std::min(edge[i], edge[j]);
    *end = std::max(edge[i], edge[j]);
}

}  // namespace

int renderPix64MaskRowRunsMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t spanX0,
                                 int32_t spanX1, const ImageRowRecord* row, const uint64_t* C, const uint64_t* M) {
    const int32_t* edge = ctx->g->maskEdges;
    if (!edge || y0 >= y1 || spanX0 >= spanX1 || !row || !row->samples) return 0;
    const bool forward = row->matrix[0] > 0;
    Runs runs{row, forward, forward ? 0 : row->width};
    const int64_t lo = int64_t(spanX0) + band->originX, hi = int64_t(spanX1) + band->originX;
    int32_t i = 0, j = 0;
    while (runs.next(&i, &j)) {
        const int64_t a = std::max<int64_t>(std::min(edge[i], edge[j]), lo);
        const int64_t b = std::min<int64_t>(std::max(edge[i], edge[j]), hi);
        if (a < b) writeCells(ctx, band, a, b, y0, y1, C[0], M ? M[0] : kAll);
    }
    return 0;
}

int renderPix64MaskRowRuns(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t spanX0, int32_t spanX1,
                           const ImageRowRecord* row, const uint64_t* C) {
    return renderPix64MaskRowRunsMasked(ctx, band, y0, y1, spanX0, spanX1, row, C, nullptr);
}

int renderPix64MaskRowAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                           const uint64_t* C, const uint64_t* M) {
    if (!clip || clip->bandCount < 2 || !row || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    // 1. Edges in cell columns of the buffer.
    if (int e = renderMaskEdgeTable(ctx, m[0], m[4], row->width, 0, band->originX)) return e;
    // 2. The row's device rows, within the clip's rows.
    const float r = float(row->row);
    int32_t lo = edgeFloor(r * m[3] + m[5]), hi = edgeFloor((r + 1) * m[3] + m[5]);
    if (!(m[3] > 0)) std::swap(lo, hi);
    const ShapeBand* const last = clip->bands + clip->bandCount - 1;
    lo = std::max(lo, clip->bands[0].y);
    hi = std::min(hi, last->y);
    if (lo >= hi) return 0;
    // 3. Every row group with spans that the rows reach.
    const bool flat = !M || (M[0] == kAll && M[1] == kAll);
    for (const ShapeBand* g = shapeFindRowGroup(clip, lo); g && g < last && g->y < hi; ++g) {
        const int32_t top = std::max(lo, g->y), end = std::min(hi, g[1].y);
        if (top >= end || !g->x) continue;
        for (int32_t k = 0; k + 1 < g->count; k += 2) {
            const int e = flat ? renderPix64MaskRowRuns(ctx, band, top, end, g->x[k], g->x[k + 1], row, C)
                               : renderPix64MaskRowRunsMasked(ctx, band, top, end, g->x[k], g->x[k + 1], row, C, M);
            if (e) return e;
        }
    }
    return 0;
}

void renderPix64MaskColumnOneSpan(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                                  int32_t x0, int32_t x1, const uint64_t* C, const uint64_t* M) {
    const int32_t* edge = ctx->g->maskEdges;
    if (!edge || !clip || clip->bandCount < 2 || x0 >= x1) return;
    const ShapeBand* const first = clip->bands;
    const ShapeBand* const end = clip->bands + clip->bandCount - 1;  // the closing record
    const uint64_t c = C[0], m = M ? M[0] : kAll;
    Runs runs{row, row->matrix[1] > 0, row->matrix[1] > 0 ? 0 : row->width};
    int32_t i = 0, j = 0;
    auto columns = [&](const ShapeBand* g, int32_t* a, int32_t* b) {
        *a = g->count >= 2 ? std::max(g->x[0], x0) : 0;
        *b = g->count >= 2 ? std::min(g->x[1], x1) : 0;
        return *a < *b;
    };
    while (runs.next(&i, &j)) {
        int32_t h = 0, l = 0;
        runRows(edge, i, j, &h, &l);
        // 2. Past the clip's last rows the remaining runs lie higher still.
        if (h >= end->y) return;
        if (h >= l || l <= first->y) continue;
        // 3. The group holding row l - 1 (the last when l lies above the clip).
        const ShapeBand* g = l > end->y ? end - 1 : shapeFindRowGroup(clip, l - 1);
        if (!g) continue;
        // 4. Group by group down to the run's lowest row.
        int32_t rowTop = std::min(l, g[1].y);
        const int32_t rowBottom = std::max(h, first->y);
        for (; g >= first && rowTop > rowBottom; --g) {
            const int32_t top = std::max(rowBottom, g->y);
            int32_t a = 0, b = 0;
            if (top < rowTop && columns(g, &a, &b)) writeCells(ctx, band, int64_t(a) + band->originX,
                                                              int64_t(b) + band->originX, top, rowTop, c, m);
            rowTop = top;
        }
    }
}

int renderPix64MaskColumn(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                          const uint64_t* C, const uint64_t* M) {
    if (!clip || clip->bandCount < 2 || !row || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    // 1. Edges in device rows.
    if (int e = renderMaskEdgeTable(ctx, m[1], m[5], row->width, 0, 0)) return e;
    const int32_t* edge = ctx->g->maskEdges;
    const int32_t w = row->width;
    if (edge[w] == edge[0]) return 0;
    // 2. The row's device columns.
    const float r = float(row->row);
    int32_t lo = edgeFloor(r * m[2] + m[4]), hi = edgeFloor((r + 1) * m[2] + m[4]);
    if (!(m[2] > 0)) std::swap(lo, hi);
    if (lo >= hi) return 0;
    // 3. One span a row group, not a rectangle: one walk down the groups.
    if (!(clip->h.attrs & SH_RECT) && (clip->h.attrs & SH_ONESPAN)) {
        renderPix64MaskColumnOneSpan(ctx, band, clip, row, lo, hi, C, M);
        return 0;
    }
    // 4. Every row group from the last down, every span meeting the columns.
    const bool forward = m[1] > 0;
    const uint64_t c = C[0], mask = M ? M[0] : kAll;
    for (int32_t gi = clip->bandCount - 2; gi >= 0; --gi) {
        const ShapeBand& g = clip->bands[gi];
        const int32_t t = g.y, mEnd = clip->bands[gi + 1].y;
        if (t >= mEnd) continue;
        for (int32_t k = 0; k + 1 < g.count; k += 2) {
            if (g.x[k + 1] <= lo) continue;
            if (g.x[k] >= hi) break;
            const int32_t a = std::max(g.x[k], lo), b = std::min(g.x[k + 1], hi);
            // The first sample whose rows reach row t, by a binary search of the edges.
            int32_t start;
            if (forward) {
                int32_t low = 0, high = w;  // first i with edge[i + 1] > t
                while (low < high) {
                    const int32_t mid = low + (high - low) / 2;
                    if (edge[mid + 1] > t) high = mid;
                    else low = mid + 1;
                }
                start = low;
            } else {
                int32_t low = 0, high = w;  // first i with edge[i] <= t: samples below it reach t
                while (low < high) {
                    const int32_t mid = low + (high - low) / 2;
                    if (edge[mid] <= t) high = mid;
                    else low = mid + 1;
                }
                start = low;
            }
            Runs runs{row, forward, start};
            int32_t i = 0, j = 0;
            while (runs.next(&i, &j)) {
                int32_t top = 0, end = 0;
                runRows(edge, i, j, &top, &end);
                if (top >= mEnd) break;
                top = std::max(top, t);
                end = std::min(end, mEnd);
                if (top < end)
                    writeCells(ctx, band, int64_t(a) + band->originX, int64_t(b) + band->originX, top, end, c, mask);
            }
        }
    }
    return 0;
}

int renderPix64MaskRowByPath(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                             const uint64_t* C, const uint64_t* M) {
    // The outline of the row's runs as the current path, its span shape within
    // the clip filled with whole cells; the caller's path and point come back.
    return renderMaskRowByPath(ctx, band, clip, row, C, M,
                               [](VmContext* c, BandBuffer* b, const ShapeObj* area, const uint64_t* fill,
                                  const uint64_t* mask, const void*) {
                                   return mask && *mask != kAll ? renderPix64FillSpansMasked(c, b, area, fill, mask)
                                                                : renderPix64FillSpans(c, b, area, fill);
                               },
                               nullptr);
}
