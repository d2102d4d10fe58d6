// Zero-width lines into the contone bands: one pixel per row for steep
// segments, one per column for shallow ones, stepping a 24-bit fraction.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "halftoned.h"
#include "linewalk.h"
#include "rasterprivate.h"
#include "vmpar.h"

namespace {

// The shared clipped painter with the combine flag cleared for the formats whose lines never combine.
int lineClippedPlain(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg, const uint64_t* word,
                     const uint64_t* mask) {
    GsState* gs = gsCurrent(ctx);
    const uint32_t flags = gs->sp.paintFlags;
    gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    const int e = renderLineSegmentClipped(ctx, b, clip, seg, word, mask);
    gs->sp.paintFlags = flags;
    return e;
}

// Pixel cells: colour c (already under the write mask) and second word s:
// 32-bit cells take c OR (cell AND s) with s the mask's complement, or the
// masked combine with s the mask; 64-bit cells take the write-mask pair.
template <int Bytes, typename Keep>
void paintCells(VmContext* ctx, BandBuffer* b, const int64_t* seg, uint64_t c, uint64_t s, Keep keep) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const bool combine = rasterCombining(ctx);
    auto pixel = [&](int64_t x, int64_t y) {
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1 || !keep(x, y)) return;
        uint8_t* p = bandRow(b, int32_t(y)) + (x + b->originX) * Bytes;
        if (Bytes == 4) {
            const uint32_t m = combine ? uint32_t(s) : ~uint32_t(s);
            rasterPix32Write(ctx, p, uint32_t(c), m, combine);
        } else {
            rasterPix64Write(ctx, p, c, s, combine);
        }
    };
    auto run = [&](int64_t y, int64_t first, int64_t end) {
        first = std::max<int64_t>(first, bx0);
        end = std::min<int64_t>(end, bx1);
        for (int64_t x = first; x < end; ++x) pixel(x, y);
    };
    walkSegment(seg, bx0, bx1, by0, by1, pixel, run);
}

// Which cells of a walk lie in the clip's spans. The walk's rows only grow
// and its columns only move in the direction of travel, so a row group
// cursor and a span cursor (restarted in each group at its end of travel)
// keep their places: no span list is searched from its start.
struct SpanCursor {
    const ShapeObj* s;
    bool leftward;
    int32_t g = 0, k = 0;
    bool started = false;
    int32_t spans() const { return s->bands[g].x ? s->bands[g].count / 2 : 0; }
    void restart() { k = leftward ? spans() - 1 : 0; }
    bool inside(int64_t x, int64_t y) {
        const int32_t last = s->bandCount - 1;
        if (last < 1 || !s->bands) return false;
        if (!started) started = true, restart();
        while (g < last && y >= s->bands[g + 1].y) ++g, restart();
        if (g >= last || y < s->bands[g].y) return false;
        const int32_t* x01 = s->bands[g].x;
        const int32_t n = spans();
        if (n <= 0) return false;
        // Either way along the row (a horizontal run is handed over left to right).
        while (k + 1 < n && x01[2 * k + 1] <= x) ++k;
        while (k > 0 && x01[2 * k] > x) --k;
        return x01[2 * k] <= x && x < x01[2 * k + 1];
    }
};

template <int Bytes>
int pixLine(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask) {
    paintCells<Bytes>(ctx, b, seg, *word, mask ? *mask : 0, [](int64_t, int64_t) { return true; });
    return 0;
}

// The unclipped walk's cells that lie in the clip's spans, so that a line
// paints the same cells however a clip or a band boundary cuts it.
template <int Bytes>
int pixLineInShape(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg, const uint64_t* word,
                   const uint64_t* mask) {
    if (!clip) return 0;
    // The direction the walk travels, from its lower end (walkSegment's order).
    const bool leftward = seg[1] < seg[3] ? seg[2] < seg[0] : seg[0] < seg[2];
    SpanCursor cursor{clip, leftward};
    paintCells<Bytes>(ctx, b, seg, *word, mask ? *mask : 0,
                      [&cursor](int64_t x, int64_t y) { return cursor.inside(x, y); });
    return 0;
}




}  // namespace

// One segment in a 1-bit band without a clip: a horizontal run sets or clears
// whole words between its head and tail masks, a vertical run four rows a step.
int renderHt1Line(VmContext*, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t*) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const bool set = *word != 0;
    auto pixel = [&](int64_t x, int64_t y) {
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
        uint8_t* p = bandRow(b, int32_t(y)) + ((x + b->originX) >> 3);
        const uint8_t bit = uint8_t(1u << ((x + b->originX) & 7));
        *p = set ? uint8_t(*p | bit) : uint8_t(*p & ~bit);
    };
    auto run = [&](int64_t y, int64_t first, int64_t end) {
        first = std::max<int64_t>(first, bx0);
        end = std::min<int64_t>(end, bx1);
        if (first >= end || y < by0 || y >= by1) return;
        uint8_t* row = bandRow(b, int32_t(y));
        uint8_t* const rowEnd = row + b->stride;
        const int64_t c0 = first + b->originX, c1 = end + b->originX;
        for (int64_t w = c0 >> 6; w <= (c1 - 1) >> 6; ++w) {
            uint64_t m = ~uint64_t(0);
            if (w * 64 < c0) m &= ~uint64_t(0) << (c0 - w * 64);
            if (w * 64 + 64 > c1) m &= ~uint64_t(0) >> (w * 64 + 64 - c1);
            uint8_t* q = row + w * 8;
            const size_t n = rowEnd - q < 8 ? size_t(rowEnd - q) : 8;
            uint64_t v = 0;
            std::memcpy(&v, q, n);
            v = set ? v | m : v & ~m;
            std::memcpy(q, &v, n);
        }
    };
    auto column = [&](int64_t x, int64_t first, int64_t end) {
        if (x < bx0 || x >= bx1) return;
        first = std::max<int64_t>(first, by0);
        end = std::min<int64_t>(end, by1);
        if (first >= end) return;
        const int64_t c = x + b->originX;
        const uint8_t bit = uint8_t(1u << (c & 7));
        uint8_t* p = bandRow(b, int32_t(first)) + (c >> 3);
        // Rows lie a stride apart, downwards in memory as rows go down.
        const int64_t stride = end - first > 1 ? bandRow(b, int32_t(first + 1)) - bandRow(b, int32_t(first)) : 0;
        int64_t n = end - first;
        for (; n >= 4; n -= 4, p += 4 * stride) {
            if (set) p[0] |= bit, p[stride] |= bit, p[2 * stride] |= bit, p[3 * stride] |= bit;
            else p[0] &= uint8_t(~bit), p[stride] &= uint8_t(~bit), p[2 * stride] &= uint8_t(~bit), p[3 * stride] &= uint8_t(~bit);
        }
        for (; n > 0; --n, p += stride) *p = set ? uint8_t(*p | bit) : uint8_t(*p & ~bit);
    };
    walkSegment(seg, bx0, bx1, by0, by1, pixel, run, column);
    return 0;
}


int renderLineSegmentClipped(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const int64_t* seg,
                             const uint64_t* word, const uint64_t*) {
    if (!clip || clip->bandCount < 2 || !clip->bands || !seg) return 0;
    const ShapeBand* const first = clip->bands;
    const ShapeBand* const sentinel = clip->bands + clip->bandCount - 1;
    const int32_t Y0 = first->y, Y1 = sentinel->y;
    const bool upward = seg[1] < seg[3];
    const int64_t yl = upward ? seg[1] : seg[3], yh = upward ? seg[3] : seg[1];
    const int64_t xl = upward ? seg[0] : seg[2], xh = upward ? seg[2] : seg[0];
    // Rejects: below the clip's rows, above them, or beside its columns.
    if ((yl >> 12) >= Y1 || (yh >> 12) < Y0) return 0;
    if (clip->xmin <= clip->xmax && (std::max(xl, xh) >> 12 < clip->xmin || std::min(xl, xh) >> 12 >= clip->xmax))
        return 0;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(band, &bx0, &bx1, &by0, &by1);
    const int shift = int(band->pixelShift);
    const uint64_t c = *word;
    const bool right = xh >= xl;
    // The row group of the walk's scanline, followed forward as scanlines
    // advance, and a span cursor moving in the direction of x travel.
    const ShapeBand* g = first;
    int32_t cursor = 0;
    int64_t group = INT64_MIN;  // the scanline g was found for
    const auto follow = [&](int64_t y) {
        if (y == group) return;
        while (g + 1 < sentinel && y >= g[1].y) ++g;
        group = y;
        cursor = right ? 0 : g->count - 2;
    };
    // Columns [a, b) of scanline y, cut to the group's spans: bit runs.
    const auto paintRun = [&](int64_t y, int64_t a, int64_t b) {
        if (y < Y0 || y >= Y1 || a >= b) return;
        follow(y);
        if (!g->x || g->count < 2) return;
        const auto inSpan = [&](int32_t i) {
            const int64_t lo = std::max<int64_t>(a, g->x[i]), hi = std::min<int64_t>(b, g->x[i + 1]);
            if (lo < hi)
                renderBitRangeSolid(ctx, band, int32_t(y), int32_t(y + 1), (lo + band->originX) << shift,
                                    (hi + band->originX) << shift, c);
        };
        if (right) {
            while (cursor + 2 < g->count && g->x[cursor + 1] <= a) cursor += 2;
            for (int32_t i = cursor; i + 1 < g->count && g->x[i] < b; i += 2) inSpan(i);
        } else {
            while (cursor > 0 && g->x[cursor] >= b) cursor -= 2;
            for (int32_t i = cursor; i >= 0 && g->x[i + 1] > a; i -= 2) inSpan(i);
        }
    };
    // Consecutive pixels of one scanline are gathered into one run.
    int64_t runY = INT64_MIN, runA = 0, runB = 0;
    const auto flush = [&] {
        if (runY != INT64_MIN) paintRun(runY, runA, runB);
        runY = INT64_MIN;
    };
    const auto pixel = [&](int64_t x, int64_t y) {
        if (y == runY && (x == runB || x + 1 == runA)) {
            runA = std::min(runA, x);
            runB = std::max(runB, x + 1);
            return;
        }
        flush();
        runY = y, runA = x, runB = x + 1;
    };
    const auto run = [&](int64_t y, int64_t a, int64_t b) {
        flush();
        paintRun(y, a, b);
    };
    // The walk of the unclipped painters, its steps outside the clip's rows
    // and the band skipped in closed form: a clipped line paints the pixels the
    // same line paints unclipped, those inside the clip.
    const int64_t wx0 = std::max<int64_t>(bx0, clip->xmin <= clip->xmax ? clip->xmin : bx0);
    const int64_t wx1 = std::min<int64_t>(bx1, clip->xmin <= clip->xmax ? clip->xmax : bx1);
    const int64_t wy0 = std::max<int64_t>(by0, Y0), wy1 = std::min<int64_t>(by1, Y1);
    if (wx0 >= wx1 || wy0 >= wy1) return 0;
    walkSegment(seg, wx0, wx1, wy0, wy1, pixel, run);
    flush();
    return 0;
}

namespace {

// The group holding scanline y, else the first.
const ShapeBand* groupOf(const ShapeObj* s, int64_t y) {
    if (y >= s->bands[0].y && y < s->bands[s->bandCount - 1].y)
        if (const ShapeBand* g = shapeFindRowGroup(s, int32_t(y))) return g;
    return s->bands;
}

}  // namespace

int renderLineList(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const int64_t* segments, int32_t count,
                   const ShapeObj* bounds, const uint64_t* word, const uint64_t* mask, LinePaint paint,
                   LinePaintClipped clipped) {
    if (!clip || shapeIsEmpty(clip) || !segments || count <= 0) return 0;
    const VmValue v = bounds ? shapeIntersect(ctx, const_cast<ShapeObj*>(clip), const_cast<ShapeObj*>(bounds), 1)
                             : vmVal(clip);
    if (vmIsCode(v)) return int(v);
    const ShapeObj* r = shapeOf(v);
    if (shapeIsEmpty(r)) return 0;
    if (bounds && shapeEqual(r, bounds)) {
        for (int32_t i = 0; i < count; ++i)
            if (const int e = paint(ctx, band, segments + 4 * int64_t(i), word, mask)) return e;
        return 0;
    }
    // Against the clip's spans (a rectangle too: a copy of the segment cut to
    // it would be walked from other ends and paint other pixels, so a line
    // crossing a band's edge would change there): a segment inside one span of
    // the group of its lower end goes to the line painter, one in a hole
    // nowhere, any other to the clipped painter.
    const int32_t first = clip->bands[0].y, end = clip->bands[clip->bandCount - 1].y;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t* s = segments + 4 * int64_t(i);
        const bool upward = s[1] < s[3];
        const int64_t dl = (upward ? s[1] : s[3]) >> 12, dh = (upward ? s[3] : s[1]) >> 12;
        if (dh < first || dl >= end) continue;
        const ShapeBand* q = groupOf(clip, dl);
        int e = 0;
        // The walk may paint a pixel past its ends' pixels (a short segment's
        // first centre lies beyond its end): inside means a pixel clear of the edges.
        if (dl >= q->y && dh + 1 < q[1].y) {
            const int64_t xa = std::min(s[0], s[2]) >> 12, xb = std::max(s[0], s[2]) >> 12;
            for (int32_t k = 0; k + 1 < q->count && q->x; k += 2) {
                if (q->x[k] > xb + 1) break;          // right of the segment: nothing left to paint
                if (q->x[k + 1] <= xa - 1) continue;  // left of it
                if (q->x[k] < xa && xb + 1 < q->x[k + 1]) e = paint(ctx, band, s, word, mask);
                else e = clipped(ctx, band, clip, s, word, mask);
                // The clipped painter cuts the whole segment to every span: once is all.
                break;
            }
        } else {
            e = clipped(ctx, band, clip, s, word, mask);
        }
        if (e) return e;
    }
    return 0;
}

namespace {

constexpr float kFarLimit = 2049870720.0f;
constexpr int32_t kThinBatch = 100;

struct ThinBatch {
    int64_t segments[kThinBatch][4];
    int32_t count;
};

int flushThin(VmContext* ctx, ThinBatch& q, const int32_t box[4], ThinLineSink sink, void* user) {
    if (q.count == 0) return 0;
    const int32_t n = q.count;
    q.count = 0;
    return sink(ctx, user, &q.segments[0][0], n, box);
}

int addThin(VmContext* ctx, ThinBatch& q, const int32_t box[4], ThinLineSink sink, void* user, float x0, float y0,
            float x1, float y1) {
    if (q.count == kThinBatch)
        if (int e = flushThin(ctx, q, box, sink, user)) return e;
    int64_t* s = q.segments[q.count++];
    s[0] = mathFloatToFixed12(x0);
    s[1] = mathFloatToFixed12(y0);
    s[2] = mathFloatToFixed12(x1);
    s[3] = mathFloatToFixed12(y1);
    return 0;
}

int thinSegments(VmContext* ctx, PathObj* p, const int32_t box[4], ThinLineSink sink, void* user) {
    GsState* gs = gsCurrent(ctx);
    ThinBatch q;
    q.count = 0;
    for (int i = 0; i < p->count; ++i) {
        const float* a = p->slots[i].p;
        switch (p->kinds[i]) {
        case SEG_LINE:
        case SEG_CLOSE:
            if (int e = addThin(ctx, q, box, sink, user, a[0], a[1], a[2], a[3])) return e;
            break;
        case SEG_CURVE: {
            if (i + 1 >= p->count) return 0;
            const float* b = p->slots[i + 1].p;
            const float c[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
            const int steps = std::clamp(curveStepCount(c, gs->sp.flatness), 1, 4096);
            float px = c[0], py = c[1];
            for (int k = 1; k <= steps; ++k) {
                const float t = float(k) / float(steps), u = 1 - t;
                const float x = u * u * u * c[0] + 3 * u * u * t * c[2] + 3 * u * t * t * c[4] + t * t * t * c[6];
                const float y = u * u * u * c[1] + 3 * u * u * t * c[3] + 3 * u * t * t * c[5] + t * t * t * c[7];
                if (int e = addThin(ctx, q, box, sink, user, px, py, x, y)) return e;
                px = x;
                py = y;
            }
            ++i;
            break;
        }
        default: break;
        }
    }
    return flushThin(ctx, q, box, sink, user);
}

// A run of a row's pixels, [x0, x1).
struct RowRun {
    int32_t y, x0, x1;
    bool operator<(const RowRun& o) const { return y != o.y ? y < o.y : x0 < o.x0; }
};

struct WalkShape {
    int32_t window[4];  // x0, y0, x1, y1
    std::vector<RowRun> runs;
    size_t joinAt;  // runs held before they are joined again
};

// Sorts the runs and joins those of a row that touch or overlap.
void joinRuns(std::vector<RowRun>& runs) {
    std::sort(runs.begin(), runs.end());
    size_t n = 0;
    for (const RowRun& r : runs) {
        if (n > 0 && runs[n - 1].y == r.y && r.x0 <= runs[n - 1].x1)
            runs[n - 1].x1 = std::max(runs[n - 1].x1, r.x1);
        else
            runs[n++] = r;
    }
    runs.resize(n);
}

int collectWalk(VmContext*, void* user, const int64_t* segments, int32_t count, const int32_t*) {
    auto* w = static_cast<WalkShape*>(user);
    const int64_t bx0 = w->window[0], by0 = w->window[1], bx1 = w->window[2], by1 = w->window[3];
    try {
        auto pixel = [&](int64_t x, int64_t y) {
            if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
            w->runs.push_back(RowRun{int32_t(y), int32_t(x), int32_t(x + 1)});
        };
        auto run = [&](int64_t y, int64_t first, int64_t end) {
            if (y < by0 || y >= by1) return;
            first = std::max(first, bx0);
            end = std::min(end, bx1);
            if (first < end) w->runs.push_back(RowRun{int32_t(y), int32_t(first), int32_t(end)});
        };
        for (int32_t i = 0; i < count; ++i) walkSegment(segments + 4 * int64_t(i), bx0, bx1, by0, by1, pixel, run);
        // Many segments over the same pixels (a document's) hold no more than the pixels they paint.
        if (w->runs.size() > w->joinAt) {
            joinRuns(w->runs);
            w->joinAt = std::max(w->joinAt, 2 * w->runs.size());
        }
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    return 0;
}

// The runs as a span shape: each row's runs joined, equal neighbouring rows one band.
VmValue shapeFromRuns(VmContext* ctx, std::vector<RowRun>& runs) {
    if (runs.empty()) return shapeEmpty(ctx);
    joinRuns(runs);
    const size_t n = runs.size();
    // Bands: a row starts one unless it follows the last band's row with the same runs.
    struct Band {
        int32_t y, end;  // rows [y, end)
        size_t first, count;
    };
    std::vector<Band> bands;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && runs[j].y == runs[i].y) ++j;
        bool same = false;
        if (!bands.empty() && bands.back().end == runs[i].y && bands.back().count == j - i) {
            same = true;
            for (size_t k = 0; k < j - i && same; ++k)
                same = runs[bands.back().first + k].x0 == runs[i + k].x0 &&
                       runs[bands.back().first + k].x1 == runs[i + k].x1;
        }
        if (same) {
            bands.back().end = runs[i].y + 1;
        } else {
            if (!bands.empty() && bands.back().end != runs[i].y) bands.push_back(Band{bands.back().end, runs[i].y, 0, 0});
            bands.push_back(Band{runs[i].y, runs[i].y + 1, i, j - i});
        }
        i = j;
    }
    size_t words = 0;
    for (const Band& b : bands) words += 2 * b.count;
    ShapeObj* s = shapeAlloc(ctx, int(bands.size() + 1), int(words));
    if (!s) return VmValue(E_VMerror);
    int32_t* at = s->spans;
    for (size_t i = 0; i < bands.size(); ++i) {
        const Band& b = bands[i];
        s->bands[i] = ShapeBand{b.y, int32_t(2 * b.count), b.count ? at : nullptr};
        for (size_t k = 0; k < b.count; ++k) {
            *at++ = runs[b.first + k].x0;
            *at++ = runs[b.first + k].x1;
        }
    }
    s->bands[bands.size()] = ShapeBand{bands.back().end, 0, nullptr};
    shapeComputeBounds(s);
    if (bands.size() == 1 && bands[0].count == 1) s->h.attrs |= SH_RECT | SH_ONESPAN;
    return vmVal(s);
}

}  // namespace

bool renderStrokeDrawnAsLines(VmContext* ctx, const PathObj* p) {
    const GsState* gs = gsCurrent(ctx);
    if (gs->dash && gs->dash->count > 0) return false;
    if (upBool(ctx, UPB_SimulateOverprint)) return false;
    if (!strokeIsThin(ctx)) return false;
    for (int32_t i = 0; i < p->count; ++i)
        if (p->kinds[i] != SEG_LINE && p->kinds[i] != SEG_CLOSE && p->kinds[i] != SEG_CURVE && p->kinds[i] != SEG_END)
            return false;
    return true;
}

int renderThinStroke(VmContext* ctx, PathObj* p, ThinLineSink sink, void* user) {
    if (p->count == 0) return 0;
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    const float* b = p->bounds;
    if (!(b[0] <= b[1]) || !(b[2] <= b[3])) return 0;
    if (b[1] < -kFarLimit || b[0] > kFarLimit || b[3] < -kFarLimit || b[2] > kFarLimit) return 0;
    PathObj* use = p;
    VmValue clipped = 0;
    if (b[0] < -kFarLimit || b[1] > kFarLimit || b[2] < -kFarLimit || b[3] > kFarLimit) {
        clipped = pathClipToBox(ctx, p, -kFarLimit, kFarLimit, -kFarLimit, kFarLimit, 0);
        if (vmIsCode(clipped)) return int(clipped);
        if (clipped) use = pathOf(clipped);
        if (!(use->boundsState & PB_VALID)) pathComputeBBox(ctx, use);
    }
    const float* u = use->bounds;
    auto cell = [](float v) { return int32_t(std::clamp(std::floor(v), -1073741824.0f, 1073741824.0f)); };
    const int32_t box[4] = {cell(u[0] - 0.5f), cell(u[2] - 0.5f), cell(u[1] + 0.5f) + 1, cell(u[3] + 0.5f) + 1};
    const int e = thinSegments(ctx, use, box, sink, user);
    if (clipped) pathRelease(ctx, pathOf(clipped));
    return e;
}

VmValue renderThinStrokeShape(VmContext* ctx, PathObj* p, ShapeObj* clip) {
    if (!clip || shapeIsEmpty(clip)) return shapeEmpty(ctx);
    WalkShape w;
    w.window[0] = clip->xmin;
    w.window[1] = clip->ymin;
    w.window[2] = clip->xmax;
    w.window[3] = clip->ymax;
    w.joinAt = size_t(1) << 20;
    const int e = renderThinStroke(ctx, p, collectWalk, &w);
    if (e) return VmValue(e);
    VmValue walk;
    try {
        walk = shapeFromRuns(ctx, w.runs);
    } catch (const std::bad_alloc&) {
        return VmValue(E_VMerror);
    }
    if (vmIsCode(walk)) return walk;
    const VmValue r = shapeIntersect(ctx, shapeOf(walk), clip, 0);
    shapeReleaseRef(ctx, shapeOf(walk));
    return r;
}

LinePaintClipped const kSep8LineClipped = renderLineSegmentClipped;
LinePaintClipped const kSep16LineClipped = renderLineSegmentClipped;
LinePaintClipped const kPal16LineClipped = lineClippedPlain;
int renderPix32Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask) {
    return pixLine<4>(ctx, b, seg, word, mask);
}
int renderPix64Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask) {
    return pixLine<8>(ctx, b, seg, word, mask);
}
int renderPix32LineInShape(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg,
                           const uint64_t* word, const uint64_t* mask) {
    return pixLineInShape<4>(ctx, b, clip, seg, word, mask);
}
int renderPix64LineInShape(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg,
                           const uint64_t* word, const uint64_t* mask) {
    return pixLineInShape<8>(ctx, b, clip, seg, word, mask);
}

LinePaint const kPix32Line = renderPix32Line;
LinePaint const kPix64Line = renderPix64Line;
LinePaintClipped const kPix32LineClipped = renderPix32LineInShape;
LinePaintClipped const kPix64LineClipped = renderPix64LineInShape;
LinePaint const kHt1Line = renderHt1Line;
LinePaintClipped const kHt1LineClipped = lineClippedPlain;
// Horizontal runs take the fill word a 32-bit word at a time between the
// nibble masks of their ends.
int renderHt4Line(VmContext*, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t*) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const uint8_t fill = uint8_t(*word);
    const uint32_t fillWord = uint32_t(*word);
    auto pixel = [&](int64_t x, int64_t y) {
        if (x < bx0 || x >= bx1 || y < by0 || y >= by1) return;
        const int64_t c = x + b->originX;
        uint8_t* p = bandRow(b, int32_t(y)) + (c >> 1);
        const uint8_t m = uint8_t(0x0f << (4 * (c & 1)));
        *p = uint8_t((*p & ~m) | (fill & m));
    };
    auto run = [&](int64_t y, int64_t first, int64_t end) {
        if (y < by0 || y >= by1) return;
        first = std::max<int64_t>(first, bx0);
        end = std::min<int64_t>(end, bx1);
        if (first >= end) return;
        uint8_t* row = bandRow(b, int32_t(y));
        const uint8_t* rowEnd = row + b->stride;
        const int64_t c0 = first + b->originX, c1 = end + b->originX;
        for (int64_t w = c0 >> 3; w <= (c1 - 1) >> 3; ++w) {
            uint32_t m = ~0u;
            if (w * 8 < c0) m &= ~0u << (4 * (c0 - w * 8));
            if (w * 8 + 8 > c1) m &= ~0u >> (4 * (w * 8 + 8 - c1));
            uint8_t* p = row + w * 4;
            if (p + 4 > rowEnd) {  // a row whose length is not whole words: its last bytes alone
                for (int64_t c = std::max(c0, w * 8); c < c1; ++c) pixel(c - b->originX, y);
                continue;
            }
            uint32_t old;
            std::memcpy(&old, p, 4);
            old = (old & ~m) | (fillWord & m);
            std::memcpy(p, &old, 4);
        }
    };
    walkSegment(seg, bx0, bx1, by0, by1, pixel, run);
    return 0;
}

LinePaint const kHt4Line = renderHt4Line;
LinePaintClipped const kHt4LineClipped = lineClippedPlain;
