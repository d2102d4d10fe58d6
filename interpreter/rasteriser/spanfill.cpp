// Span fills: every span of a span shape becomes a run of bits inside the
// band's 64-bit words, stored plainly or combined through the paint modes.
#include <algorithm>
#include <cstring>

#include "halftoned.h"
#include "rasterprivate.h"

namespace {

// One span on one row: first word, m middle words, last word.
struct SpanWords {
    uint8_t* first;
    int64_t middle;  // -1: the span lies in one word
    uint64_t startMask, endMask;
    uint8_t* rowEnd;  // a row of an odd stride ends inside its last word
    uint8_t* row;     // the row's first byte
    int32_t y;        // the scanline
};

// The word at p, of which only the bytes before end exist.
// Whole words take one move; only a row's cut last word copies fewer bytes.
inline uint64_t load(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    if (end - p >= 8) std::memcpy(&v, p, 8);
    else std::memcpy(&v, p, size_t(end - p));
    return v;
}
inline void store(uint8_t* p, const uint8_t* end, uint64_t v) {
    if (end - p >= 8) std::memcpy(p, &v, 8);
    else std::memcpy(p, &v, size_t(end - p));
}

// n whole words of the pattern c from p on. Long runs go through the
// library's block moves: a pattern of one repeated byte (every plain 8-bit
// colour) is a byte fill, any other doubles what is already written.
inline void fillWords(uint8_t* p, uint64_t c, int64_t n) {
    if (n < 8) {
        for (int64_t i = 0; i < n; ++i, p += 8) std::memcpy(p, &c, 8);
        return;
    }
    const size_t bytes = size_t(n) * 8;
    if (c == (c & 0xff) * 0x0101010101010101ull) {
        std::memset(p, int(c & 0xff), bytes);
        return;
    }
    std::memcpy(p, &c, 8);
    for (size_t done = 8; done < bytes;) {
        const size_t k = std::min(done, bytes - done);
        std::memcpy(p + done, p, k);
        done += k;
    }
}

// A kernel call on one word that may be cut by the row's end.
template <typename Kernel>
inline void combineOne(uint8_t* p, const uint8_t* end, Kernel kernel) {
    if (end - p >= 8) {
        kernel(reinterpret_cast<uint64_t*>(p));
        return;
    }
    uint64_t w = load(p, end);
    kernel(&w);
    store(p, end, w);
}

// The columns and rows of the band that have pixel memory, and the bit range of those columns.
struct PaintArea {
    int32_t x0, x1, y0, y1;
    int64_t bit0, bit1;
};
bool paintArea(const BandBuffer* b, PaintArea* a) {
    bandPaintLimits(b, &a->x0, &a->x1, &a->y0, &a->y1);
    a->bit0 = int64_t(a->x0 + b->originX) << b->pixelShift;
    a->bit1 = int64_t(a->x1 + b->originX) << b->pixelShift;
    return a->x0 < a->x1 && a->y0 < a->y1;
}

// Bits [bit, bit + nbits) of every row of scanlines [low, top), painted from
// the top scanline (first in memory) down, one stride a row.
template <typename Paint>
void paintRows(const BandBuffer* b, int32_t low, int32_t top, int64_t bit, int64_t nbits, Paint paint) {
    SpanWords s;
    s.row = bandRow(b, top - 1);
    s.startMask = ~uint64_t(0) << (bit & 63);
    s.endMask = ~uint64_t(0) >> ((-(bit + nbits)) & 63);
    const int64_t v = nbits + (bit & 63) - 65;
    s.middle = v < 0 ? -1 : v >> 6;
    for (s.y = top - 1; s.y >= low; --s.y, s.row += b->stride) {
        s.rowEnd = s.row + b->stride;
        s.first = s.row + (bit >> 6) * 8;
        paint(s);
    }
}

// The span walk: row groups from the last (the top scanlines) down to the
// first, every span of a group in list order on each of the group's rows,
// all inside the band and its pixel memory.
template <typename Paint>
void walkSpans(const BandBuffer* b, const ShapeObj* shape, Paint paint) {
    PaintArea a;
    if (!shape || !shape->bands || !paintArea(b, &a)) return;
    const int shift = int(b->pixelShift);
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        const int32_t low = std::max(band.y, a.y0), top = std::min(shape->bands[g + 1].y, a.y1);
        if (low >= top || band.count < 2 || !band.x) continue;
        for (int32_t i = 0; i + 1 < band.count; i += 2) {
            const int32_t xa = std::max(band.x[i], a.x0), xb = std::min(band.x[i + 1], a.x1);
            if (xa >= xb) continue;
            paintRows(b, low, top, int64_t(xa + b->originX) << shift, int64_t(xb - xa) << shift, paint);
        }
    }
}

// Solid paint of one span's words: 0 clears, all ones sets, other words are
// merged; with the combine flag through the lane kernels.
inline void paintSolid(VmContext* ctx, const SpanWords& s, uint64_t c, bool combine) {
    const uint8_t* e = s.rowEnd;
    if (combine) {
        const bool deep = rasterDeepLanes(ctx);
        auto masked = deep ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        auto plain = deep ? renderCombineLanes16 : renderCombineLanes8;
        if (s.middle < 0) {
            combineOne(s.first, e, [&](uint64_t* w) { masked(ctx, w, s.startMask & s.endMask, c, 1); });
            return;
        }
        masked(ctx, reinterpret_cast<uint64_t*>(s.first), s.startMask, c, 1);
        plain(ctx, reinterpret_cast<uint64_t*>(s.first + 8), c, s.middle);
        combineOne(s.first + 8 + 8 * s.middle, e, [&](uint64_t* w) { masked(ctx, w, s.endMask, c, 1); });
        return;
    }
    uint8_t* const last = s.middle < 0 ? s.first : s.first + 8 + 8 * s.middle;
    const uint64_t head = s.middle < 0 ? s.startMask & s.endMask : s.startMask;
    if (c == 0) {
        store(s.first, e, load(s.first, e) & ~head);
        if (s.middle < 0) return;
        std::memset(s.first + 8, 0, size_t(s.middle) * 8);
        store(last, e, load(last, e) & ~s.endMask);
        return;
    }
    if (c == ~uint64_t(0)) {
        store(s.first, e, load(s.first, e) | head);
        if (s.middle < 0) return;
        std::memset(s.first + 8, 0xff, size_t(s.middle) * 8);
        store(last, e, load(last, e) | s.endMask);
        return;
    }
    // A word the span covers whole is stored without reading it first: fresh
    // band memory is then written before it is ever read.
    const auto merge = [c](uint8_t* p, const uint8_t* end, uint64_t m) {
        store(p, end, m == ~uint64_t(0) ? c : (c & m) | (load(p, end) & ~m));
    };
    merge(s.first, e, head);
    if (s.middle < 0) return;
    fillWords(s.first + 8, c, s.middle);
    merge(last, e, s.endMask);
}

// Masked solid paint with write mask w and t = word AND w.
inline void paintMasked(VmContext* ctx, const SpanWords& s, uint64_t t, uint64_t w, bool combine) {
    const uint8_t* e = s.rowEnd;
    if (combine) {
        auto masked = rasterDeepLanes(ctx) ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        if (s.middle < 0) {
            combineOne(s.first, e, [&](uint64_t* p) { masked(ctx, p, w & s.startMask & s.endMask, t, 1); });
            return;
        }
        masked(ctx, reinterpret_cast<uint64_t*>(s.first), w & s.startMask, t, 1);
        masked(ctx, reinterpret_cast<uint64_t*>(s.first + 8), w, t, s.middle);
        combineOne(s.first + 8 + 8 * s.middle, e, [&](uint64_t* p) { masked(ctx, p, w & s.endMask, t, 1); });
        return;
    }
    if (s.middle < 0) {
        const uint64_t m = w & s.startMask & s.endMask;
        store(s.first, e, (load(s.first, e) & ~m) | (t & m));
        return;
    }
    store(s.first, e, (load(s.first, e) & ~(w & s.startMask)) | (s.startMask & t));
    uint8_t* p = s.first + 8;
    for (int64_t i = 0; i < s.middle; ++i, p += 8) store(p, e, t | (load(p, e) & ~w));
    store(p, e, (load(p, e) & ~(w & s.endMask)) | (s.endMask & t));
}

// Rows [y0, y1) and bits [bit0, bit1) cut to the band's pixel memory; false when nothing is left.
bool cutRange(const BandBuffer* b, int32_t* y0, int32_t* y1, int64_t* bit0, int64_t* bit1) {
    PaintArea a;
    if (!paintArea(b, &a)) return false;
    *y0 = std::max(*y0, a.y0);
    *y1 = std::min(*y1, a.y1);
    *bit0 = std::max(*bit0, a.bit0);
    *bit1 = std::min(*bit1, a.bit1);
    return *y0 < *y1 && *bit0 < *bit1;
}

}  // namespace

void bandPaintLimits(const BandBuffer* b, int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1) {
    // Columns and rows that lie both in the band and in its pixel memory (a
    // caller's stride or size may be smaller than the band).
    const uint64_t cells = b->pixelShift < 64 ? (b->stride * 8) >> b->pixelShift : 0;
    const int64_t xEnd = int64_t(b->x0) + int64_t(cells < uint64_t(INT32_MAX) ? cells : uint64_t(INT32_MAX));
    *x0 = b->x0;
    *x1 = int32_t(xEnd < b->x1 ? xEnd : b->x1);
    const uint64_t rows = b->stride ? b->size / b->stride : 0;
    const int64_t yStart = int64_t(b->y1) - int64_t(rows < uint64_t(INT32_MAX) ? rows : uint64_t(INT32_MAX));
    *y0 = int32_t(yStart > b->y0 ? yStart : b->y0);
    *y1 = b->y1;
    if (!b->buffer) *x1 = *x0;
}

int renderFillSpans(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word) {
    const uint64_t c = *word;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) { paintSolid(ctx, s, c, combine); });
    return 0;
}

int renderFillSpansMasked(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                          const uint64_t* mask) {
    const uint64_t w = *mask, t = *word & w;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) { paintMasked(ctx, s, t, w, combine); });
    return 0;
}

void renderBitRangeSolid(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                         uint64_t word) {
    if (!cutRange(band, &y0, &y1, &bit0, &bit1)) return;
    const bool combine = rasterCombining(ctx);
    paintRows(band, y0, y1, bit0, bit1 - bit0, [&](const SpanWords& s) { paintSolid(ctx, s, word, combine); });
}

void renderBitRangeMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                          uint64_t word, uint64_t mask) {
    if (!cutRange(band, &y0, &y1, &bit0, &bit1)) return;
    const bool combine = rasterCombining(ctx);
    paintRows(band, y0, y1, bit0, bit1 - bit0,
              [&](const SpanWords& s) { paintMasked(ctx, s, word & mask, mask, combine); });
}

namespace {

// One span painted from a source of band words: src(k) is the word for band
// word k of the row; first and last words merged under their masks.
template <typename Source>
void paintSpanFrom(VmContext* ctx, const SpanWords& s, Source src, bool combine) {
    const uint8_t* e = s.rowEnd;
    const int64_t k = (s.first - s.row) / 8;
    if (combine) {
        const bool deep = rasterDeepLanes(ctx);
        auto masked = deep ? renderCombineLanes16Masked : renderCombineLanes8Masked;
        auto plain = deep ? renderCombineLanes16 : renderCombineLanes8;
        if (s.middle < 0) {
            combineOne(s.first, e, [&](uint64_t* w) { masked(ctx, w, s.startMask & s.endMask, src(k), 1); });
            return;
        }
        combineOne(s.first, e, [&](uint64_t* w) { masked(ctx, w, s.startMask, src(k), 1); });
        uint8_t* p = s.first + 8;
        for (int64_t i = 0; i < s.middle; ++i, p += 8)
            combineOne(p, e, [&](uint64_t* w) { plain(ctx, w, src(k + 1 + i), 1); });
        combineOne(p, e, [&](uint64_t* w) { masked(ctx, w, s.endMask, src(k + 1 + s.middle), 1); });
        return;
    }
    if (s.middle < 0) {
        const uint64_t m = s.startMask & s.endMask;
        store(s.first, e, (src(k) & m) | (load(s.first, e) & ~m));
        return;
    }
    store(s.first, e, (src(k) & s.startMask) | (load(s.first, e) & ~s.startMask));
    uint8_t* p = s.first + 8;
    for (int64_t i = 0; i < s.middle; ++i, p += 8) store(p, e, src(k + 1 + i));
    store(p, e, (src(k + 1 + s.middle) & s.endMask) | (load(p, e) & ~s.endMask));
}

// The tile word of band word k of a band-wide tile row (zero past the row).
inline uint64_t tileWord(const HalftoneTile* t, const uint64_t* row, int64_t k) {
    return k >= 0 && k < t->rowBytes / 8 ? row[k] : 0;
}

}  // namespace

int renderFillSpansTile64(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t*, const uint64_t*,
                          const HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint64_t p = *tile->row(tile->rowOf(s.y));
        paintSpanFrom(ctx, s, [p](int64_t) { return p; }, combine);
    });
    return 0;
}

void renderBitRangeTile64(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                          const HalftoneTile* tile) {
    if (!tile || tile->rows <= 0 || !cutRange(band, &y0, &y1, &bit0, &bit1)) return;
    const bool combine = rasterCombining(ctx);
    paintRows(band, y0, y1, bit0, bit1 - bit0, [&](const SpanWords& s) {
        const uint64_t p = *tile->row(tile->rowOf(s.y));
        paintSpanFrom(ctx, s, [p](int64_t) { return p; }, combine);
    });
}

int renderFillSpansTile256(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t*, const uint64_t*,
                           const HalftoneTile* tile) {
    if (!tile || tile->rows <= 0 || tile->rowBytes < 32) return 0;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, shape, [&](const SpanWords& s) {
        const uint64_t* q = tile->row(tile->rowOf(s.y));
        paintSpanFrom(ctx, s, [q](int64_t k) { return q[k & 3]; }, combine);
    });
    return 0;
}

namespace {

// A window tile's walk. Groups from the top down; a group that fits in what
// is left of the window is painted whole, any other in blocks that end where
// the window does, the window advanced one period at each such end. A group
// lying below the window first moves it down to the group's top row; groups
// without spans are stepped through by the same blocks, painting nothing.
int fillSpansWindow(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                    HalftoneTile* tile, bool combine, bool inBlocks) {
    PaintArea a;
    if (!shape || !shape->bands || !paintArea(band, &a)) return 0;
    const int shift = int(band->pixelShift);
    const int32_t R = tile->rows;
    // 0 moved, 1 the walk ends (a window that cannot move), or an error.
    const auto advance = [&](int64_t n) {
        const int32_t before = tile->windowBase;
        const int c = band->procs->selectPaint(ctx, band, 1, nullptr, int(std::min<int64_t>(n, INT32_MAX)), word, mask);
        if (c < 0) return c == -2 ? int(E_VMerror) : 1;
        return tile->windowBase < before ? 0 : 1;
    };
    const auto paintBlock = [&](const ShapeBand& grp, int32_t low, int32_t top) {
        for (int32_t i = 0; i + 1 < grp.count; i += 2) {
            const int32_t xa = std::max(grp.x[i], a.x0), xb = std::min(grp.x[i + 1], a.x1);
            if (xa >= xb) continue;
            paintRows(band, low, top, int64_t(xa + band->originX) << shift, int64_t(xb - xa) << shift,
                      [&](const SpanWords& s) {
                          const uint64_t* q = tile->row(tile->rowOf(s.y));
                          paintSpanFrom(ctx, s, [&](int64_t k) { return tileWord(tile, q, k); }, combine);
                      });
        }
    };
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& grp = shape->bands[g];
        const int32_t low = std::max(grp.y, a.y0), top = std::min(shape->bands[g + 1].y, a.y1);
        if (low >= top) continue;
        const bool spans = grp.count >= 2 && grp.x;
        int32_t y = top - 1;
        if (y >= tile->windowBase) {
            // Above the window (a later shape of one paint): back to the window selectPaint set up.
            const int c = band->procs->selectPaint(ctx, band, 2, nullptr, 0, word, mask);
            if (c < 0) return c == -2 ? E_VMerror : 0;
            if (y >= tile->windowBase) return 0;
        }
        if (int64_t(y) < int64_t(tile->windowBase) - R)
            if (const int e = advance((int64_t(tile->windowBase) - y - 1) / R)) return e == 1 ? 0 : e;
        int32_t r = tile->rowOf(y);
        int64_t h = int64_t(top) - low;
        if (!inBlocks && spans && R - r >= h) {
            paintBlock(grp, low, top);
            continue;
        }
        while (h > 0) {
            const int32_t n = int32_t(std::min<int64_t>(h, R - r));
            if (spans) paintBlock(grp, y - n + 1, y + 1);
            h -= n;
            y -= n;
            if (r + n < R) {
                r += n;
                continue;
            }
            if (const int e = advance(1)) return e == 1 ? 0 : e;
            r = 0;
        }
    }
    return 0;
}

}  // namespace

int renderFillSpansTile(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                        HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    const bool combine = rasterCombining(ctx);
    if (tile->periodic) {
        walkSpans(band, shape, [&](const SpanWords& s) {
            const uint64_t* q = tile->row(tile->rowOf(s.y));
            paintSpanFrom(ctx, s, [&](int64_t k) { return tileWord(tile, q, k); }, combine);
        });
        return 0;
    }
    return fillSpansWindow(ctx, band, shape, word, mask, tile, combine, false);
}

int renderFillSpansTileWrap(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                            HalftoneTile* tile) {
    if (!tile || tile->rows <= 0) return 0;
    if (tile->periodic) return renderFillSpansTile(ctx, band, shape, word, mask, tile);
    if (!shape || shape->bandCount < 2 || !shape->bands) return 0;
    const int64_t end = shape->bands[shape->bandCount - 1].y, R = tile->rows;
    if (int64_t(tile->windowBase) - R >= end) {
        // The window moves down to the block holding the shape's top row in one step, and stays remembered.
        const int32_t before = tile->windowBase;
        const int64_t n = (int64_t(tile->windowBase) - end) / R;
        int c = band->procs->selectPaint(ctx, band, 1, nullptr, int(std::min<int64_t>(n, INT32_MAX)), word, mask);
        if (c < 0) return c == -2 ? E_VMerror : 0;
        if (tile->windowBase >= before) return 0;
        c = band->procs->selectPaint(ctx, band, 3, nullptr, 0, word, mask);
        if (c < 0) return c == -2 ? E_VMerror : 0;
    }
    return fillSpansWindow(ctx, band, shape, word, mask, tile, rasterCombining(ctx), true);
}
