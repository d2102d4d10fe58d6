// Glyph bitmaps into 1-bit halftoned bands: every set bit of a glyph takes the
// bit a fill of the current colour puts at its pixel. Solid colours set or
// clear the bits; tiles are read row by row; angled and stochastic screens
// make the pattern of one or two glyph rows in the tile's first two rows and
// merge from there.
#include <algorithm>
#include <cstring>

#include "glyphruns.h"
#include "halftoned.h"
#include "rasterprivate.h"

namespace {

const uint64_t kAll = ~uint64_t(0);

Ht1Private* privOf(BandBuffer* b) { return static_cast<Ht1Private*>(b->priv); }

inline uint64_t loadCut(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeCut(uint8_t* p, const uint8_t* end, uint64_t v) { std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8); }

// Bits [i, i + 64) of a glyph row of rowBytes bytes (32-bit words), zero
// outside [0, width).
uint64_t glyphWord(const uint8_t* g, int64_t rowBytes, int64_t width, int64_t i) {
    if (i >= width || i + 64 <= 0) return 0;
    uint64_t v = 0;
    // Three 32-bit words of the row cover any 64 bits from a 32-bit boundary on.
    const int64_t w0 = (i >= 0 ? i : i - 31) / 32;
    const int64_t sh = i - w0 * 32;
    uint32_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const int64_t at = (w0 + k) * 4;
        if (at >= 0 && at + 4 <= rowBytes) std::memcpy(&parts[k], g + at, 4);
    }
    const unsigned __int128 all = (unsigned __int128)parts[0] | ((unsigned __int128)parts[1] << 32) |
                                  ((unsigned __int128)parts[2] << 64);
    v = uint64_t(all >> sh);
    if (i < 0) v &= kAll << (-i);
    if (width - i < 64) v &= (uint64_t(1) << (width - i)) - 1;
    return v;
}

// The painted part of a glyph: device rows top - 1 down to top - rows, glyph
// row skipTop first, band columns [c0, c1) (originX added).
struct GlyphCut {
    int64_t top, rows, skipTop;
    int64_t c0, c1;
};

// The clipping of the clipped painters, also cut to the band.
bool cutGlyph(const BandBuffer* b, const GlyphPlacement* p, int64_t y0, int64_t y1, int64_t x0, int64_t x1,
              GlyphCut* out) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->width <= 0 || g->height <= 0) return false;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    y0 = std::max<int64_t>(y0, by0);
    y1 = std::min<int64_t>(y1, by1);
    x0 = std::max<int64_t>(x0, bx0);
    x1 = std::min<int64_t>(x1, bx1);
    const int64_t y = p->y, x = p->x;
    const int64_t top = std::min(y, y1);
    const int64_t skipTop = y - top;
    const int64_t rows = std::min<int64_t>(g->height - skipTop, top - y0);
    if (rows <= 0) return false;
    const int64_t skipLeft = x < x0 ? x0 - x : 0;
    if (skipLeft >= g->width) return false;
    const int64_t right = std::min<int64_t>(x + g->width, x1);
    if (x + skipLeft >= right) return false;
    *out = GlyphCut{top, rows, skipTop, x + skipLeft + b->originX, right + b->originX};
    return true;
}

// Merges the glyph's rows into the band: new = (P AND M) OR (old AND NOT M),
// M the glyph's bits in the cut's columns, P = pattern(i, y, k) the pattern
// word of band word k of device row y (painted row i); begin(i, y) runs
// before each row.
template <class Begin, class Pattern>
void mergeRows(BandBuffer* b, const GlyphPlacement* p, const GlyphCut& c, Begin&& begin, Pattern&& pattern) {
    const CachedGlyph* g = p->glyph;
    const int64_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    const int64_t gx = int64_t(p->x) + b->originX;  // band column of glyph column 0
    for (int64_t i = 0; i < c.rows; ++i) {
        const int32_t y = int32_t(c.top - 1 - i);
        begin(i, y);
        const uint8_t* grow = bits + size_t(c.skipTop + i) * size_t(rowBytes);
        uint8_t* row = bandRow(b, y);
        uint8_t* const end = row + b->stride;
        for (int64_t k = c.c0 >> 6; k <= (c.c1 - 1) >> 6; ++k) {
            const int64_t first = k * 64;
            uint64_t m = glyphWord(grow, rowBytes, g->width, first - gx);
            if (first < c.c0) m &= kAll << (c.c0 - first);
            if (first + 64 > c.c1) m &= kAll >> (first + 64 - c.c1);
            if (!m) continue;
            uint8_t* q = row + k * 8;
            storeCut(q, end, (loadCut(q, end) & ~m) | (pattern(i, y, k) & m));
        }
    }
}

auto noBegin = [](int64_t, int32_t) {};

}  // namespace

// Solid (case 0): set the glyph's bits for a non-zero fill word, clear them for 0.
int renderHt1GlyphRows(BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, int32_t y0, int32_t y1) {
    GlyphCut c;
    if (!cutGlyph(b, p, y0, y1, INT32_MIN, INT32_MAX, &c)) return 0;
    const uint64_t w = word && *word ? kAll : 0;
    mergeRows(b, p, c, noBegin, [w](int64_t, int32_t, int64_t) { return w; });
    return 0;
}

int renderHt1GlyphBits(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t*) {
    GlyphCut c;
    if (!cutGlyph(b, p, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, &c)) return 0;
    const bool set = word && *word;
    const CachedGlyph* g = p->glyph;
    const int64_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    const int64_t gx = int64_t(p->x) + b->originX;
    // Two rows a pass, the last alone when the count is odd.
    for (int64_t i = 0; i < c.rows; i += 2) {
        const int64_t n = std::min<int64_t>(2, c.rows - i);
        for (int64_t k = c.c0 >> 6; k <= (c.c1 - 1) >> 6; ++k) {
            const int64_t first = k * 64;
            uint64_t lim = kAll;
            if (first < c.c0) lim &= kAll << (c.c0 - first);
            if (first + 64 > c.c1) lim &= kAll >> (first + 64 - c.c1);
            for (int64_t j = 0; j < n; ++j) {
                const uint8_t* grow = bits + size_t(c.skipTop + i + j) * size_t(rowBytes);
                const uint64_t m = glyphWord(grow, rowBytes, g->width, first - gx) & lim;
                if (!m) continue;
                uint8_t* row = bandRow(b, int32_t(c.top - 1 - i - j));
                uint8_t* const end = row + b->stride;
                uint8_t* q = row + k * 8;
                const uint64_t old = loadCut(q, end);
                storeCut(q, end, set ? old | m : old & ~m);
            }
        }
    }
    return 0;
}

int renderHt1GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                              const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    const CachedGlyph* g = p->glyph;
    if (!g) return 0;
    // Only rows cut: the row painter.
    if (p->x >= x0 && int64_t(p->x) + g->width < x1) return renderHt1GlyphRows(b, p, word, y0, y1);
    (void)ctx, (void)mask;
    GlyphCut c;
    if (!cutGlyph(b, p, y0, y1, x0, x1, &c)) return 0;
    const uint64_t w = word && *word ? kAll : 0;
    mergeRows(b, p, c, noBegin, [w](int64_t, int32_t, int64_t) { return w; });
    return 0;
}

namespace {

// Tile painters (cases 1 and 2): tile row T.rows - 1 - (v mod T.rows) of device
// row v, one row down the next tile row. A window tile is first brought back
// to its saved place and down to the glyph's top, and moved down a window
// each time the row index wraps.
template <bool OneWord>
int glyphBlock(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask,
               int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    Ht1Private* pr = privOf(b);
    HalftoneTile* t = pr->tile;
    GlyphCut c;
    if (!t || t->rows <= 0 || !cutGlyph(b, p, y0, y1, x0, x1, &c)) return 0;
    uint64_t w = word ? *word : 0, m = mask ? *mask : kAll;
    // A window that already holds the glyph's top row is where the two moves
    // below would bring it back to.
    const bool holds = int64_t(t->windowBase) - t->rows <= c.top - 1 && c.top - 1 < t->windowBase &&
                       (int64_t(t->savedBase) - t->windowBase) % t->rows == 0 && t->savedBase >= c.top;
    if (!t->periodic && !holds) {
        if (int e = b->procs->selectPaint(ctx, b, 2, nullptr, 0, &w, &m); e < 0) return E_VMerror;
        if (int64_t(t->windowBase) - t->rows >= c.top) {
            const int64_t n = (int64_t(t->windowBase) - c.top) / t->rows;
            b->procs->selectPaint(ctx, b, 1, nullptr, int32_t(std::min<int64_t>(n, INT32_MAX)), &w, &m);
        }
    }
    int32_t r = t->rowOf(c.top - 1);
    const int64_t words = t->rowBytes / 8;
    mergeRows(
        b, p, c,
        [&](int64_t i, int32_t) {
            if (i == 0) return;
            if (++r == t->rows) {
                r = 0;
                if (!t->periodic) b->procs->selectPaint(ctx, b, 1, nullptr, 1, &w, &m);
            }
        },
        [&](int64_t, int32_t, int64_t k) -> uint64_t {
            if (OneWord) return t->row(r)[0];
            return k >= 0 && k < words ? t->row(r)[k] : 0;
        });
    return 0;
}

}  // namespace

int renderHt1GlyphBlock64Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                 const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    return glyphBlock<true>(ctx, b, p, word, mask, y0, y1, x0, x1);
}
int renderHt1GlyphBlockClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                               const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    return glyphBlock<false>(ctx, b, p, word, mask, y0, y1, x0, x1);
}

// Angled (case 3): each glyph row's pattern made in a scratch row of the
// tile, two rows at a time by the pair painter, aligned to band words.
int renderHt1GlyphAngledClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*, const uint64_t*,
                                int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    Ht1Private* pr = privOf(b);
    const HalftoneScreen* s = pr->walk.screen;
    HalftoneTile* t = pr->tile;
    GlyphCut c;
    if (!s || !pr->paint.pattern || !t || t->rows < 2 || !cutGlyph(b, p, y0, y1, x0, x1, &c)) return 0;
    if (((c.c1 + 63) >> 6) * 8 > t->rowBytes || b->stride % 8 != 0) return 0;
    const HtRun runs[2] = {{pr->paint.pattern, int32_t(c.c1 - c.c0)}, {nullptr, 0}};
    uint8_t* const scratch = reinterpret_cast<uint8_t*>(t->rowData);
    const int64_t rowBytes = t->rowBytes;
    const uint64_t* row = nullptr;
    mergeRows(
        b, p, c,
        [&](int64_t i, int32_t y) {
            if (i % 2 == 0) {
                // Rows y and y - 1 into scratch rows 0 and 1.
                renderHt1AngledRunRows(s, runs, c.c0, scratch, rowBytes, int64_t(y) + 1,
                                       int32_t(std::min<int64_t>(2, c.rows - i)));
                row = reinterpret_cast<const uint64_t*>(scratch);
            } else {
                row = reinterpret_cast<const uint64_t*>(scratch + rowBytes);
            }
        },
        [&](int64_t, int32_t, int64_t k) { return row[k]; });
    return 0;
}

namespace {

// The stochastic screen of the band's colourant with its patterns, or none.
HalftoneScreen* stochasticScreen(VmContext* ctx, BandBuffer* b) {
    HalftoneScreen* s = htScreenForColourant(ctx, gsCurrent(ctx)->halftone, b->colourantName);
    if (!s || !(s->flags & HS_STOCHASTIC) || !htStochasticLevels(ctx, b->invertMask, s) || !s->randomTable)
        return nullptr;
    return s;
}

// Pattern row t and tile row u of device row y.
void stochasticPhase(const HalftoneScreen* s, int64_t y, int64_t* t, int64_t* u) {
    const int64_t h = s->height > 0 ? s->height : 1;
    *u = y / h, *t = y % h;
    if (*t < 0) *t += h, --*u;
}

}  // namespace

// Stochastic (case 4): pattern rows made two at a time in the scratch rows,
// always an odd phase row and the even one below it.
int renderHt1GlyphStochasticClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                    const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    HalftoneScreen* s = stochasticScreen(ctx, b);
    if (!s) return E_VMerror;
    Ht1Private* pr = privOf(b);
    HalftoneTile* t = pr->tile;
    GlyphCut c;
    if (!t || t->rows < 2 || !cutGlyph(b, p, y0, y1, x0, x1, &c)) return 0;
    if (((c.c1 + 63) >> 6) * 8 > t->rowBytes || b->stride % 8 != 0) return 0;
    const uint16_t v = renderBandColourLevel(ctx, b);
    const HtRun runs[2] = {{s->levels[(v >> 8) & 0xff], int32_t(c.c1 - c.c0)}, {nullptr, 0}};
    const int64_t h = s->height > 0 ? s->height : 1;
    uint8_t* const scratch = reinterpret_cast<uint8_t*>(t->rowData);
    const int64_t rowBytes = t->rowBytes;
    // The pair in the scratch rows: phase rows (pairT, pairT - 1) of tile row pairU.
    int64_t pairT = -1, pairU = 0;
    const uint64_t* row = nullptr;
    auto make = [&](int64_t top, int64_t u, bool two) {
        auto* out = reinterpret_cast<uint32_t*>(scratch + (c.c0 >> 5) * 4);
        if (two) renderHt1StochasticRowPair(out, rowBytes, int32_t(c.c0 & 31), c.c0 >> 5, top, u, runs, s);
        else renderHt1StochasticRow(out, int32_t(c.c0 & 31), c.c0 >> 5, top, u, runs, s);
        pairT = top, pairU = u;
    };
    mergeRows(
        b, p, c,
        [&](int64_t, int32_t y) {
            int64_t pt, u;
            stochasticPhase(s, y, &pt, &u);
            if (u == pairU && (pt == pairT || (pt == pairT - 1 && pairT >= 1))) {
                row = reinterpret_cast<const uint64_t*>(scratch + (pt == pairT ? 0 : rowBytes));
                return;
            }
            if (pt % 2 == 1) {
                make(pt, u, true);
                row = reinterpret_cast<const uint64_t*>(scratch);
            } else if (pt + 1 < h) {
                make(pt + 1, u, true);
                row = reinterpret_cast<const uint64_t*>(scratch + rowBytes);
            } else {
                make(pt, u, false);
                pairT = -2;  // one row only: never taken as a pair
                row = reinterpret_cast<const uint64_t*>(scratch);
            }
        },
        [&](int64_t, int32_t, int64_t k) { return row[k]; });
    return 0;
}

// Run-length glyphs under a stochastic screen: the runs painted straight
// into the band, a row or two rows at a time.
int renderHt1PackedGlyphStochasticClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                          const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    HalftoneScreen* s = stochasticScreen(ctx, b);
    if (!s) return E_VMerror;
    const CachedGlyph* g = p->glyph;
    if (!g || g->height <= 0 || b->stride % 8 != 0) return 0;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const int64_t low = std::max<int64_t>({int64_t(p->y) - g->height, y0, by0});
    const int64_t high = std::min<int64_t>({int64_t(y1), by1});
    const int64_t cx0 = std::max<int64_t>(x0, bx0) + b->originX, cx1 = std::min<int64_t>(x1, bx1) + b->originX;
    if (low >= p->y || low >= high || cx0 >= cx1) return 0;
    const uint16_t v = renderBandColourLevel(ctx, b);
    const uint64_t* pattern = s->levels[(v >> 8) & 0xff];
    GlyphRunReader r;
    glyphRunsStart(&r, g, p->y, p->x + b->originX);
    r.bottom = int32_t(low);
    while (r.top > r.bottom) {
        if (int e = glyphRunDecodeNext(&r)) return e;
        const int64_t n = std::min(r.rows, r.top - r.bottom);
        // The group's rows cut at y1 above.
        const int64_t gTop = std::min<int64_t>(r.top, high), gLow = int64_t(r.top) - n;
        r.top -= int32_t(n);
        if (gLow >= gTop) continue;
        for (int32_t k = 0; k + 1 < r.count; k += 2) {
            const int64_t a = std::max<int64_t>(r.x[k], cx0), e = std::min<int64_t>(r.x[k + 1], cx1);
            if (a >= e) continue;
            const HtRun runs[2] = {{pattern, int32_t(e - a)}, {nullptr, 0}};
            int64_t t, u;
            stochasticPhase(s, gTop - 1, &t, &u);
            const int64_t h = s->height > 0 ? s->height : 1;
            for (int64_t y = gTop - 1; y >= gLow;) {
                auto* out = reinterpret_cast<uint32_t*>(bandRow(b, int32_t(y)) + (a >> 5) * 4);
                int step = 1;
                if (y - 1 >= gLow && t > 0) {
                    renderHt1StochasticRowPair(out, b->stride, int32_t(a & 31), a >> 5, t, u, runs, s);
                    step = 2;
                } else {
                    renderHt1StochasticRow(out, int32_t(a & 31), a >> 5, t, u, runs, s);
                }
                y -= step, t -= step;
                if (t < 0) t += h, --u;
            }
        }
    }
    return 0;
}

// The whole-glyph painters: their clipped twins over the glyph's own box.
int renderHt1GlyphBlock64(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                          const uint64_t* mask) {
    const int64_t h = p->glyph ? p->glyph->height : 0, w = p->glyph ? p->glyph->width : 0;
    return renderHt1GlyphBlock64Clipped(ctx, b, p, word, mask, int32_t(p->y - h), p->y, p->x, int32_t(p->x + w));
}
int renderHt1GlyphBlock(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                        const uint64_t* mask) {
    const int64_t h = p->glyph ? p->glyph->height : 0, w = p->glyph ? p->glyph->width : 0;
    return renderHt1GlyphBlockClipped(ctx, b, p, word, mask, int32_t(p->y - h), p->y, p->x, int32_t(p->x + w));
}
int renderHt1GlyphAngled(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask) {
    const int64_t h = p->glyph ? p->glyph->height : 0, w = p->glyph ? p->glyph->width : 0;
    return renderHt1GlyphAngledClipped(ctx, b, p, word, mask, int32_t(p->y - h), p->y, p->x, int32_t(p->x + w));
}
int renderHt1GlyphStochastic(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                             const uint64_t* mask) {
    const int64_t h = p->glyph ? p->glyph->height : 0, w = p->glyph ? p->glyph->width : 0;
    return renderHt1GlyphStochasticClipped(ctx, b, p, word, mask, int32_t(p->y - h), p->y, p->x, int32_t(p->x + w));
}
int renderHt1PackedGlyphStochastic(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                   const uint64_t* mask) {
    const int64_t h = p->glyph ? p->glyph->height : 0, w = p->glyph ? p->glyph->width : 0;
    return renderHt1PackedGlyphStochasticClipped(ctx, b, p, word, mask, int32_t(p->y - h), p->y, p->x,
                                                 int32_t(p->x + w));
}

int renderHt1FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                        ShapeObj* bounds) {
    if (b->procs->prePaint) {
        const void* args[4] = {clip, glyphs, &count, bounds};
        if (int e = b->procs->prePaint(ctx, b, 2, args)) return e;
    }
    if (!bounds || count <= 0) return 0;
    ShapeObj* r = bounds;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, bounds, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    const bool inside = shapeEqual(bounds, r);
    uint64_t word = 0, second = kAll;
    const int c = b->procs->selectPaint(ctx, b, 0, bounds, 2, &word, &second);
    if (c == -2) return E_VMerror;
    GlyphPaint bits = nullptr, packed = nullptr;
    GlyphPaintClipped bitsClipped = nullptr, packedClipped = nullptr;
    const HalftoneTile* t = privOf(b)->tile;
    switch (c) {
    case 0:
        bits = renderHt1GlyphBits, bitsClipped = renderHt1GlyphBitsClipped;
        packed = renderPackedGlyphEntry, packedClipped = renderPackedGlyphClippedEntry;
        break;
    case 1:
        if (!t) return 0;
        if (t->widthBits == 64) {
            bits = renderHt1GlyphBlock64, bitsClipped = renderHt1GlyphBlock64Clipped;
        } else if (t->periodic) {
            bits = renderHt1GlyphBlock, bitsClipped = renderHt1GlyphBlockClipped;
        } else {
            // A window tile would be moved back and down for every glyph taller
            // than it: the pattern's words give the same bits for less.
            bits = renderHt1GlyphPattern, bitsClipped = renderHt1GlyphPatternClipped;
        }
        break;
    case 2:
        // No tile was made for this paint (any tile left is an earlier
        // paint's): every pixel's bit straight from the pattern.
        bits = renderHt1GlyphPattern, bitsClipped = renderHt1GlyphPatternClipped;
        break;
    case 3: bits = renderHt1GlyphAngled, bitsClipped = renderHt1GlyphAngledClipped; break;
    case 4:
        bits = renderHt1GlyphStochastic, bitsClipped = renderHt1GlyphStochasticClipped;
        packed = renderHt1PackedGlyphStochastic, packedClipped = renderHt1PackedGlyphStochasticClipped;
        break;
    default: return 0;
    }
    if (inside) return renderGlyphList(ctx, b, glyphs, count, &word, &second, bits, packed);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &second, bits, bitsClipped, packed, packedClipped);
}
