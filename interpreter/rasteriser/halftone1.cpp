// The 1-bit halftoned format: one colourant at one bit per pixel, every level
// between none and full painted through the screen of the buffer's colourant.
// Fills, glyphs and image masks copy 64-bit chunks of the screen's level
// pattern; image pixels compare their sample with the threshold at their phase,
// which gives the same bit as the pattern of the sample's level.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "halftoned.h"
#include "rasterprivate.h"

namespace {

// Paints a band of one-bit pixels through a halftone screen. A paint is first selected: the colour
// level becomes a solid word or a screen pattern, together with a paint case and, for some cases,
// a tile of ready-made pattern rows, all kept in the buffer's private data. Fills, glyphs and
// image masks then read that state, so selection must come before painting. Image rows keep a
// separate source, because each pixel has its own level and is compared with thresholds. The words
// written are merged under a mask, so neighbouring pixels stay as they were.
const uint64_t kFullMask = ~uint64_t(0);

// Reads the bytes of a word that lie before the row's end and leaves the others zero, since the
// stride need not be a multiple of 8: with a stride of 12 the second word has 4 bytes. p must not
// be past end, or the count would wrap to a huge size.
inline uint64_t loadCut(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeCut(uint8_t* p, const uint8_t* end, uint64_t v) { std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8); }

// The slot is the painter's position in kHt1Procs (0 shapes, 1 lines, 2 glyphs, 4 image rows, 7
// mask rows). The painters below return at once when the answer is not 0.
int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

Ht1Private* privOf(BandBuffer* b) { return static_cast<Ht1Private*>(b->priv); }

// Bits of glyph row g for glyph columns [i, i + 64), zero outside [0, width).
uint64_t glyphWord(const uint8_t* g, int64_t width, int64_t i) {
    uint64_t v = 0;
    // i is negative when the glyph starts inside the word: with i = -6, glyph column 0 lands in
    // bit 6 and the bits below it stay zero.
    const int64_t lo = std::max<int64_t>(i, 0), hi = std::min<int64_t>(i + 64, width);
    for (int64_t k = lo; k < hi;) {
        // Whole bytes are taken once k is on a byte boundary and 8 columns remain; the ends go bit
        // by bit, so columns past the width are left out even if their padding bits are set.
        if ((k & 7) == 0 && k + 8 <= hi) {
            v |= uint64_t(g[k >> 3]) << (k - i);
            k += 8;
        } else {
            if ((g[k >> 3] >> (k & 7)) & 1) v |= uint64_t(1) << (k - i);
            ++k;
        }
    }
    return v;
}

}  // namespace

uint64_t Ht1Source::bits(int64_t column, int32_t y) const {
    // Bit 0 of the answer is the pixel at `column`, bit 63 the one 63 columns on.
    if (kind == 0) return solid;
    if (kind == 4) {
        // Stochastic rows of 64 bytes; each 32-bit word of the band takes its
        // word of the pattern row at a random offset.
        const int64_t h = screen->height > 0 ? screen->height : 1;
        // Division rounded down, so rows below zero carry on the same pattern: at height 64, y =
        // -3 gives u = -1 and t = 61.
        int64_t u = y / h, t = y % h;
        if (t < 0) t += h, --u;
        const uint32_t* row = reinterpret_cast<const uint32_t*>(pattern) + t * 16;
        uint64_t v = 0;
        for (int half = 0; half < 2; ++half) {
            // The place in the pattern depends on the 32-bit word holding the column, not on the
            // column itself, so this kind has to be asked at word boundaries.
            const int64_t b = (column >> 5) + half;
            const uint32_t e = ((b ^ u) & 1) ? 8 : 0;
            // A byte offset wrapped within the 64-byte row, then cut down to a whole word: a table
            // value of 61 with e = 8 gives 69 & 63 = 5, which is word 1.
            const uint32_t off = (e + screen->randomTable[uint64_t(b ^ (u * 13)) & 0xfff]) & 63;
            v |= uint64_t(row[off >> 2]) << (32 * half);
        }
        return v;
    }
    int64_t px = column, py = y;
    const uint64_t* row;
    if (screen->flags & HS_ACCURATE_CLASS) {
        int32_t u, v;
        htAccuratePhase(screen, column, y, &u, &v);
        int64_t r;
        htAccuratePlace(screen, u, v, &r, &px);
        row = pattern + r * words;
    } else {
        htTilePhase(&px, &py, screen);
        // Phase row 0 is the second stored row of the pattern, as it is in the threshold data.
        row = pattern + (py + 1) * words;
    }
    // Joins two words when the phase is not on a word boundary: px = 70 takes 58 bits from word 1
    // and the top 6 from word 2. A shift of 0 is kept apart because shifting by 64 is undefined,
    // and the next word is then not read.
    const int64_t w = px >> 6, sh = px & 63;
    return sh ? (row[w] >> sh) | (row[w + 1] << (64 - sh)) : row[w];
}

bool Ht1Source::bit(int64_t column, int32_t y, uint8_t sample, uint64_t invert) const {
    if (kind == 4) {
        // The copy takes the pattern of this sample's level, and the word holding the column is
        // asked for, as the stochastic kind needs. invert is not applied here:
        // renderHtSelectScreen gave the inversion to htStochasticLevels.
        Ht1Source s = *this;
        s.pattern = screen->levels[sample];
        return (s.bits(column & ~int64_t(63), y) >> (column & 63)) & 1;
    }
    const uint8_t t = htThresholdAt(screen, column, y);
    // A sample equal to its threshold counts as painted: 128 against 128 is on, and off when
    // invert has its low bit set.
    return (sample >= t) != ((invert & 1) != 0);
}

uint8_t* renderHtSpanThresholds(const HalftoneScreen* s, int64_t x, int32_t y, int32_t n) {
    // Null tells the caller that there is no plain threshold row to compare with, and that it must
    // go pixel by pixel.
    if (!s || !s->data || s->rowStride <= 0 || (s->flags & HS_STOCHASTIC) || n <= 0) return nullptr;
    // One buffer per thread, which only grows. The pointer returned is good until the next call on
    // the same thread.
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < size_t(n)) buffer.resize(size_t(n));
    uint8_t* out = buffer.data();
    if (s->flags & HS_ACCURATE_CLASS) {
        // A word's pixels lie side by side in one tile row from its first pixel's place.
        for (int64_t c = x, c1 = x + n; c < c1;) {
            const int64_t first = c & ~int64_t(63), hi = std::min(c1, first + 64);
            int32_t u, v;
            htAccuratePhase(s, first, y, &u, &v);
            int64_t r, col;
            htAccuratePlace(s, u, v, &r, &col);
            // Shifted back by `first` so that it can be indexed with the band column: t[first] is
            // the threshold at col.
            const uint8_t* t = s->data + r * int64_t(s->rowStride) + col - first;
            for (; c < hi; ++c) *out++ = t[c];
        }
        return buffer.data();
    }
    // A tile row repeats every cellWidth pixels from the phase on.
    int64_t px = x, py = y;
    htTilePhase(&px, &py, s);
    const uint8_t* row = s->data + (py + 1) * int64_t(s->rowStride);
    const int64_t period = s->cellWidth > 0 ? s->cellWidth : 1;
    for (int32_t i = 0; i < n; ++i) {
        *out++ = row[px];
        // The phase wraps at the cell's width, not at the row stride.
        if (++px == period) px = 0;
    }
    return buffer.data();
}

void renderHt1SpanRow(BandBuffer* b, const Ht1Source& src, int32_t y, int32_t x0, int32_t x1) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (y < by0 || y >= by1) return;
    x0 = std::max(x0, bx0);
    x1 = std::min(x1, bx1);
    if (x0 >= x1) return;
    uint8_t* row = bandRow(b, y);
    uint8_t* const end = row + b->stride;
    // From here on columns are the band's own: device column plus originX.
    const int64_t c0 = int64_t(x0) + b->originX, c1 = int64_t(x1) + b->originX;
    // The angled painter works on 64-bit words, so it is used only where the stride is made of
    // whole words; other strides take the loop below, which cuts the last word at the row's end.
    if (src.kind == 2 && (src.screen->flags & HS_ACCURATE_CLASS) && b->stride % 8 == 0) {
        HtAngledRow one, two;
        renderHt1AngledPainters(src.screen, &one, &two);
        int32_t u, v;
        // The phase is taken at the start of the word holding c0, as the tile place is fixed per
        // word; the pixels before c0 are passed over through the start bit c0 & 63.
        htAccuratePhase(src.screen, c0 & ~int64_t(63), y, &u, &v);
        // The second run, with a null pattern, closes the list.
        const HtRun runs[2] = {{src.pattern, int32_t(c1 - c0)}, {nullptr, 0}};
        one(reinterpret_cast<uint64_t*>(row + (c0 >> 6) * 8), 0, int32_t(c0 & 63), u, v, runs, src.screen);
        return;
    }
    for (int64_t w = c0 >> 6; w <= (c1 - 1) >> 6; ++w) {
        const int64_t first = w * 64;
        uint64_t m = kFullMask;
        // The two shifts leave the bits of [c0, c1): for columns 70 to 100 the word starts at 64,
        // and shifts of 6 and 28 leave bits 6 to 35.
        if (first < c0) m &= kFullMask << (c0 - first);
        if (first + 64 > c1) m &= kFullMask >> (first + 64 - c1);
        uint8_t* p = row + w * 8;
        const uint64_t v = src.bits(first, y);
        storeCut(p, end, (loadCut(p, end) & ~m) | (v & m));
    }
}


int renderHt1FillScreened(BandBuffer* b, const Ht1Source& src, const ShapeObj* shape) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (src.kind == 2 && src.screen && (src.screen->flags & HS_ACCURATE_CLASS) && b->stride % 8 == 0) {
        // The last group only gives the end row of the one before it, so the walk starts at
        // bandCount - 2 and goes down the page.
        for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
            const ShapeBand& band = shape->bands[g];
            if (band.count < 2 || !band.x) continue;
            const int32_t top = std::max(band.y, by0), stop = std::min(shape->bands[g + 1].y, by1);
            if (top >= stop) continue;
            // Each span is a block of the group's rows, from its top row down.
            for (int32_t i = 0; i + 1 < band.count; i += 2) {
                const int32_t x0 = std::max(band.x[i], bx0), x1 = std::min(band.x[i + 1], bx1);
                if (x0 >= x1) continue;
                // Rows are given from the top: the address is that of row stop - 1, followed by
                // the row after it and the number of rows.
                renderHt1AngledTileRows(src.screen, src.pattern, int64_t(x0) + b->originX, int64_t(x1) + b->originX,
                                        bandRow(b, stop - 1), b->stride, stop, stop - top);
            }
        }
        return 0;
    }
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        if (band.count < 2 || !band.x) continue;
        const int32_t top = std::max(band.y, by0), stop = std::min(shape->bands[g + 1].y, by1);
        for (int32_t y = stop - 1; y >= top; --y)
            for (int32_t i = 0; i + 1 < band.count; i += 2) renderHt1SpanRow(b, src, y, band.x[i], band.x[i + 1]);
    }
    return 0;
}


// Glyph pixels take the bits the current paint's pattern gives them, word by word.
int renderHt1GlyphPatternClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*, const uint64_t*,
                    int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    // The word and mask arguments are not used. The bits come from the paint that
    // renderHt1SelectPaint left in the private data, so it must have run for the current colour.
    const CachedGlyph* g = p->glyph;
    if (!g || g->width <= 0 || g->height <= 0) return 0;
    const Ht1Source& src = privOf(b)->paint;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const int64_t top = std::min<int64_t>({yHigh, p->y, by1});
    const int64_t low = std::max<int64_t>({yLow, int64_t(p->y) - g->height, by0});
    const int64_t left = std::max<int64_t>({xLow, p->x, bx0});
    const int64_t right = std::min<int64_t>({xHigh, int64_t(p->x) + g->width, bx1});
    if (top <= low || right <= left) return 0;
    const uint32_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    for (int64_t y = top - 1; y >= low; --y) {
        const uint8_t* grow = bits + size_t(int64_t(p->y) - 1 - y) * rowBytes;
        uint8_t* row = bandRow(b, int32_t(y));
        uint8_t* const end = row + b->stride;
        const int64_t c0 = left + b->originX, c1 = right + b->originX;
        for (int64_t w = c0 >> 6; w <= (c1 - 1) >> 6; ++w) {
            const int64_t first = w * 64;
            // The glyph's bits for this band word: with originX 0, p->x 70 and first 64, the first
            // glyph column asked for is -6, so the glyph begins at bit 6.
            uint64_t m = glyphWord(grow, g->width, first - b->originX - p->x);
            // The glyph may be wider than the clip, so its bits are cut to [c0, c1) as well.
            if (first < c0) m &= kFullMask << (c0 - first);
            if (first + 64 > c1) m &= kFullMask >> (first + 64 - c1);
            if (!m) continue;
            uint8_t* q = row + w * 8;
            storeCut(q, end, (loadCut(q, end) & ~m) | (src.bits(first, int32_t(y)) & m));
        }
    }
    return 0;
}

int renderHt1GlyphPattern(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                          const uint64_t* mask) {
    return renderHt1GlyphPatternClipped(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}

namespace {

// A shape in the screened paint selectPaint prepared (case 1: its tile).
int ht1FillCase(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int c, uint64_t* word, uint64_t* mask) {
    Ht1Private* p = privOf(b);
    if (c == 1 && p->tile) {
        // A tile one word wide repeats in every band word and has a painter of its own.
        if (p->tile->widthBits == 64) return renderFillSpansTile64(ctx, b, shape, word, mask, p->tile);
        return renderFillSpansTile(ctx, b, shape, word, mask, p->tile);
    }
    // The default takes case 1 without a tile: the pattern is then read word by word from the
    // source.
    switch (c) {
    case 2: return renderHt1FillThresholdRows(ctx, b, shape);
    case 3: return renderHt1FillAngled(ctx, b, shape);
    case 4: return renderHt1FillStochastic(ctx, b, shape, &p->walk.level);
    default: return renderHt1FillScreened(b, p->paint, shape);
    }
}

// A span-fill body of the screened paint for the image-mask walks: a tile one
// word wide, else the case painter straight from the pattern (tiles of
// threshold screens too, so that masks never move a window).
int ht1MaskFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t* mask,
                const void*) {
    // The case painters take writable pointers, so they get local copies. Without a word the fill
    // is 0, without a mask all bits are written.
    uint64_t w = word ? *word : 0, m = mask ? *mask : ~uint64_t(0);
    Ht1Private* p = privOf(b);
    // The mask walks pass no paint case, so it is read from the private data; selectPaint must
    // have run for this paint first.
    const int c = p->paintCase;
    if (c == 1 && p->tile && p->tile->widthBits == 64) return renderFillSpansTile64(ctx, b, shape, &w, &m, p->tile);
    if (c == 1 && p->walk.screen && !(p->walk.screen->flags & (HS_ACCURATE_CLASS | HS_STOCHASTIC)))
        return renderHt1FillThresholdRows(ctx, b, shape);
    return ht1FillCase(ctx, b, shape, c, &w, &m);
}

// The solid span-fill body for mask rows of case 0.
int ht1SolidFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t*,
                 const void*) {
    return renderFillSpans(ctx, b, shape, word);
}

// Image pixels against the screen of the row being painted.
void ht1ImagePixel(BandBuffer* b, int64_t column, int32_t y, uint8_t sample) {
    const Ht1Source& src = privOf(b)->image;
    // Nothing is clipped here: column and y must already lie inside the band's memory.
    const bool on = src.bit(column, y, sample, b->invertMask);
    uint8_t* p = bandRow(b, y) + (column >> 3);
    const uint8_t m = uint8_t(1u << (column & 7));
    *p = on ? uint8_t(*p | m) : uint8_t(*p & ~m);
}

// A run of image pixels against the screen: each pixel's bit is its sample
// against its threshold, as ht1ImagePixel gives it, assembled a band word at
// a time. Stochastic screens go pixel by pixel.
void ht1ImageSpan(BandBuffer* b, int64_t c0, int32_t y, const uint8_t* samples, int32_t n, int32_t step) {
    const Ht1Source& src = privOf(b)->image;
    // Null here for the stochastic kind, whose pixels depend on the level's own pattern.
    uint8_t* thresholds = src.kind == 2 ? renderHtSpanThresholds(src.screen, c0, y, n) : nullptr;
    if (!thresholds) {
        for (int32_t i = 0; i < n; ++i) ht1ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
        return;
    }
    uint8_t* row = bandRow(b, y);
    uint8_t* const end = row + b->stride;
    const uint64_t invert = (b->invertMask & 1) ? kFullMask : 0;
    const int64_t c1 = c0 + n;
    const uint8_t* sp = samples;
    const uint8_t* tp = thresholds;
    for (int64_t w = c0 >> 6; w <= (c1 - 1) >> 6; ++w) {
        const int64_t first = w * 64, lo = std::max(c0, first), hi = std::min(c1, first + 64);
        uint64_t bits = 0;
        int64_t x = lo;
#if defined(__SSE2__)
        // Sixteen pixels a step: sample >= threshold where max(sample, threshold) is the sample.
        if (step == 1)
            for (; x + 16 <= hi; x += 16, sp += 16, tp += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
                const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tp));
                // SSE2 has no unsigned greater-or-equal for bytes, so the maximum is compared with
                // the sample: 200 against 100 gives 200, equal, bit set; 50 against 100 gives 100,
                // bit clear.
                const uint32_t ge = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, t), a)));
                bits |= uint64_t(ge) << (x - first);
            }
#endif
        // Takes the pixels left over from the steps of sixteen, or all of them when the samples
        // are not side by side.
        for (; x < hi; ++x, sp += step, ++tp) bits |= uint64_t(*sp >= *tp) << (x - first);
        uint64_t m = kFullMask;
        if (first < lo) m &= kFullMask << (lo - first);
        if (first + 64 > hi) m &= kFullMask >> (first + 64 - hi);
        uint8_t* p = row + w * 8;
        // The inversion also flips bits outside the run; m drops them, so the pixels around the
        // run stay.
        storeCut(p, end, (loadCut(p, end) & ~m) | ((bits ^ invert) & m));
    }
}

// Rounds an edge to the nearest row, with halves going down: 2.5 gives 2 and 2.6 gives 3. Both
// edges of a mask row go through it, so rows that share an edge meet without a gap or an overlap.
int32_t maskRowFloor(float v) { return mathFloorToInt(v + 0.4995f); }

}  // namespace

// Answers the source's kind, 4 for a stochastic screen and 2 for a threshold one, or -2 on
// failure. A negative level asks for the screen alone, as image rows do.
int renderHtSelectScreen(VmContext* ctx, BandBuffer* b, int level, Ht1Source* out) {
    GsState* gs = gsCurrent(ctx);
    HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, b->colourantName);
    if (!s) return -2;
    out->screen = s;
    if (s->flags & HS_STOCHASTIC) {
        if (!htStochasticLevels(ctx, b->invertMask, s)) return -2;
        out->kind = 4;
        // For images the pattern of level 0 only stands in, since Ht1Source::bit puts in the one
        // of each sample.
        out->pattern = s->levels[level < 0 ? 0 : level];
        out->words = 8;
        return 4;
    }
    out->kind = 2;
    // Thresholds take a byte per pixel and the pattern a bit, so a stride of 128 bytes makes rows
    // of 2 words.
    out->words = s->rowStride / 64;
    if (level < 0) return 2;
    if (!htLevel(ctx, b->invertMask, s, level)) return -2;
    out->pattern = s->currentLevel;
    return 2;
}

namespace {
uint64_t ht1TileWord(const void* paint, int64_t k, int32_t y) {
    return static_cast<const Ht1Source*>(paint)->bits(k * 64, y);
}

// The rows of the window tile made again from the walk, from its top row down.
void ht1RemakeWindow(BandBuffer* b, Ht1Private* p) {
    HalftoneTile* t = p->tile;
    const HalftoneScreen* s = p->walk.screen;
    // Without a tile, a screen or any columns there is nothing to make, and the walk stays as it
    // is.
    if (!t || !s || t->firstColumn >= t->endColumn) return;
    if (s->flags & HS_STOCHASTIC) {
        // Works on a copy because topRow is counted down with each row; the shared walk gets its
        // top row at the end.
        TileWalk w = p->walk;
        w.topRow = t->windowBase;
        for (int32_t r = 0; r < t->rows; ++r, --w.topRow)
            renderHt1StochasticTileRow(b, t->firstColumn, t->endColumn, reinterpret_cast<uint8_t*>(t->row(r)), &w);
    } else if (s->flags & HS_ACCURATE_CLASS) {
        renderHt1AngledTileRows(s, p->paint.pattern, t->firstColumn, t->endColumn,
                                reinterpret_cast<uint8_t*>(t->rowData), t->rowBytes, t->windowBase, t->rows);
    } else {
        renderHt1ThresholdTileRows(&p->walk, t);
    }
    p->walk.topRow = t->windowBase;
}
}  // namespace

// Operation 0 selects the paint for the current colour and answers its case: 0 solid, 1 tile, 2
// threshold rows, 3 angled, 4 stochastic, -1 nothing to paint, -2 failure. Operations 1 to 3 work
// on the window of a paint selected earlier: 3 remembers its place, 2 goes back to that place, and
// 1 moves it without going back. `kind` is 0 for shapes, 1 for masks and 2 for glyphs, but has
// another meaning for the window operations.
int renderHt1SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask) {
    Ht1Private* p = privOf(b);
    if (operation != 0) {
        HalftoneTile* t = p->tile;
        if (!t || !p->tileIsWindow || !p->walk.active || operation < 1 || operation > 3) return 0;
        if (operation == 3) {
            p->savedWalk = p->walk;
            t->savedBase = t->windowBase;
            // A flag asks for the window's rows to be made again where they are.
            if (kind != 0) ht1RemakeWindow(b, p);
            return 0;
        }
        if (p->paintCase != 1) return 0;
        // The remembered walk has to be back before the window is moved, because the rows are made
        // from it.
        if (operation == 2 && p->savedWalk.topRow != p->walk.topRow) p->walk = p->savedWalk;
        const int e = renderHtMoveWindow(p->paint.screen, operation, kind, ht1TileWord, &p->paint, t,
                                         renderHt1ThresholdTileRows, &p->walk);
        // Keeps the walk and the tile on the same top row; a later operation 3 saves both.
        p->walk.topRow = t->windowBase;
        return e;
    }
    const uint16_t v = renderBandColourLevel(ctx, b);
    if (v == 0xffff) return -1;
    // Only the high byte is the level, so 0x00ff still counts as none and 0xff00 already as full.
    const int a = v >> 8;
    if (a == 0 || a == 255) {
        // With an invertMask of 0, level 0 gives a word of zeros and level 255 a word of ones; an
        // inverted buffer swaps them.
        const uint64_t w = a == 0 ? b->invertMask : ~b->invertMask;
        p->paint.kind = 0;
        p->paint.solid = w;
        if (word) *word = w;
        if (mask) *mask = kFullMask;
        return 0;
    }
    int c = renderHtSelectScreen(ctx, b, a, &p->paint);
    if (c < 0) return c;
    HalftoneScreen* s = const_cast<HalftoneScreen*>(p->paint.screen);
    if (c == 2 && (s->flags & HS_ACCURATE_CLASS)) {
        c = 3;
    } else if (c == 2) {
        // Painted straight from the pattern along the screen's row and column runs.
        if (!htRowTablesIfNeeded(ctx, s)) return -2;
        // A screen whose rows repeat soon enough is painted from a periodic
        // tile, its rows made from the walk.
        p->walk.screen = s;
        // The level must be in the walk before the tile is prepared, since the tile's rows are
        // made from the walk.
        p->walk.level = a;
        // Points into the private data, so that the preparation updates the tile and the values it
        // was made for in place.
        const HtTileState st{&p->tile,       &p->screenId,              &p->tileLevel, &p->tileIsWindow,
                             &p->tileInvert, renderHt1ThresholdTileRows, &p->walk,      true};
        c = renderHtPrepareTile(ctx, b, s, a, ht1TileWord, &p->paint, st, bounds);
        if (c < 0) return c;
    }
    if (c == 3 || (c == 4 && kind != 0)) {
        // Glyphs make their pattern rows in the first two rows of the band's tile.
        const uint32_t id = uint32_t(s->screenId);
        // Obtained on every paint: the old tile when it still fits the band,
        // which may have widened since.
        p->tile = htTileObtain(ctx, b, s, p->tile);
        // Two rows are needed at least, so a lower tile is made again with the same width.
        if (p->tile && p->tile->rows < 2)
            p->tile = htTileMake(ctx, p->tile, p->tile->widthBits, 2, false, false, p->tile->pixelBits, s->cellWidth, 0);
        if (!p->tile) {
            p->screenId = 0;
            return -2;
        }
        p->screenId = id;
        // Only an angled paint marks this tile as a window. That lets operation 3 through for it,
        // while operations 1 and 2 still do nothing because its case is not 1.
        p->tileIsWindow = c == 3 ? 1 : 0;
        p->tileLevel = a;
        p->tile->grayLevel = a;
    }
    // The walk starts at the top of the paint's bounds, rounded up to a whole
    // screen height, at its first column's word.
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    // Without bounds the walk covers the band's whole paint limits.
    int64_t top = by1, left = bx0;
    if (bounds && bounds->bandCount >= 2) {
        top = bounds->bands[bounds->bandCount - 1].y;
        left = std::max<int64_t>(left, bounds->xmin);
    }
    const int64_t h = p->tile && c != 0 ? std::max<int32_t>(p->tile->rows, 1) : std::max<int32_t>(s->height, 1);
    // Finds the multiple of h at or above top. With h = 16, top 37 gives m = 4 and 37 + 16 - 4 - 1
    // = 48, and top 48 stays 48. The correction for a negative remainder keeps this true below row
    // 0.
    int64_t m = (top - 1) % h;
    if (m < 0) m += h;
    // Held to half the int32 range, so that later steps from this row have room on both sides.
    const int64_t topRow = std::clamp<int64_t>(top + h - m - 1, INT32_MIN / 2, INT32_MAX / 2);
    TileWalk& w = p->walk;
    w.active = 1;
    w.level = a;
    w.screen = s;
    w.topRow = int32_t(topRow);
    w.thresholdRow = (s->flags & HS_STOCHASTIC) || !s->data ? nullptr : s->data + s->rowStride;
    const int64_t first = (left + b->originX) & ~int64_t(63);
    if (c >= 3 && p->tile) {
        // The window of the scratch and window rows: the paint's columns.
        HalftoneTile* t = p->tile;
        int64_t right = bx1;
        if (bounds && bounds->bandCount >= 2) right = std::min<int64_t>(right, bounds->xmax);
        // The columns the tile's rows have room for; the window's ends are held to it.
        const int64_t limit = int64_t(t->widthBits) / std::max(t->pixelBits, 1);
        t->firstColumn = int32_t(std::clamp<int64_t>(first, 0, limit));
        // The end is rounded up to a whole word and the start was rounded down: columns 70 to 130
        // give a window of 64 to 192.
        t->endColumn = int32_t(std::clamp<int64_t>((right + b->originX + 63) & ~int64_t(63), t->firstColumn, limit));
        t->windowBase = t->savedBase = int32_t(topRow);
    }
    htWalkStartPhase(s, first, topRow, &w.phaseX, &w.phaseY);
    // The window set up here is the one operation 2 returns to.
    p->savedWalk = w;
    p->paintCase = c;
    return c;
}


int renderHt1FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        // The answer is either a code, passed on to the caller, or the shape itself.
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word, mask;
    // Goes through the buffer's table, not straight to renderHt1SelectPaint, so a table with
    // another selector is followed. The bounds given are the clip's, not the shape's; without a
    // clip the band's limits serve.
    const int c = b->procs->selectPaint(ctx, b, 0, clip, 0, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    if (c == 0) return renderFillSpans(ctx, b, r, &word);
    return ht1FillCase(ctx, b, r, c, &word, &mask);
}

int renderHt1DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                       ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    const uint16_t v = renderBandColourLevel(ctx, b);
    if (v == 0xffff) return 0;
    // Lines are not screened: a level above 0x7fff draws them full, any other as none, and the
    // inversion is applied after that.
    const uint64_t word = (v > 0x7fff ? kFullMask : 0) ^ b->invertMask;
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, kHt1Line, kHt1LineClipped);
}

int renderHtFillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                       ShapeObj* bounds, GlyphPaint paint, GlyphPaintClipped clipped) {
    const void* args[4] = {clip, glyphs, &count, bounds};
    if (int e = prePaint(ctx, b, 2, args)) return e;
    if (!bounds || count <= 0) return 0;
    ShapeObj* r = bounds;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, bounds, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word, mask;
    // The window is set up from the uncut bounds, although painting is limited to r.
    const int c = b->procs->selectPaint(ctx, b, 0, bounds, 2, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    // When the clip takes nothing off the bounds, the glyphs need no cutting and go to the plain
    // painter.
    if (shapeEqual(bounds, r)) return renderGlyphList(ctx, b, glyphs, count, &word, &kFullMask, paint);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &kFullMask, paint, clipped);
}

int renderHt1ImageMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const ImageRowRecord* row, int c,
                              const uint64_t* word) {
    if (!shape || shape->bandCount < 2 || !shape->bands || row->width <= 0 || !row->samples) return 0;
    const Ht1Private* p = privOf(b);
    const bool tile64 = c == 1 && p->tile && p->tile->widthBits == 64;
    const float* m = row->matrix;
    // Bit-range runs take band columns; the rectangles of the case painters device columns.
    const int32_t offset = c == 0 || tile64 ? b->originX : 0;
    if (int e = renderMaskEdgeTable(ctx, m[0], m[4], row->width, int32_t(b->pixelShift), offset)) return e;
    const float v = float(row->row);
    // With m[3] = 2.5 and m[5] = 0, mask row 0 covers band rows 0 and 1, and mask row 1 rows 2 to
    // 4. A row too thin to reach a new edge gets y0 == y1 and paints nothing.
    int32_t y0 = maskRowFloor(v * m[3] + m[5]), y1 = maskRowFloor((v + 1) * m[3] + m[5]);
    // A negative scale runs down the page, which gives the edges in reverse order.
    if (m[3] <= 0) std::swap(y0, y1);
    y0 = std::max(y0, shape->bands[0].y);
    y1 = std::min(y1, shape->bands[shape->bandCount - 1].y);
    if (y0 >= y1) return 0;
    uint64_t w = word ? *word : 0;
    // Starts at the group holding y0 and goes up; the last test keeps g[1], read for the end row,
    // inside the array.
    for (const ShapeBand* g = shapeFindRowGroup(shape, y0);
         g && g->y < y1 && g + 1 < shape->bands + shape->bandCount; ++g) {
        const int32_t top = std::max(y0, g->y), end = std::min(y1, g[1].y);
        if (top >= end || !g->x) continue;
        for (int32_t k = 0; k + 1 < g->count; k += 2) {
            const int32_t x0 = g->x[k], x1 = g->x[k + 1];
            // Solid paint and one-word tiles write bit runs directly, while the other cases turn
            // the runs into rectangles for ht1MaskFill.
            const int e = c == 0   ? renderMaskRowRunsFlat(ctx, b, top, end, x0, x1, row, &w)
                          : tile64 ? renderMaskRowRunsTile(ctx, b, top, end, x0, x1, row, p->tile)
                                   : renderMaskRowRects(ctx, b, top, end, x0, x1, row, &w, &kFullMask, ht1MaskFill,
                                                        nullptr);
            if (e) return e;
        }
    }
    return 0;
}

int renderHt1ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row) {
    const void* args[2] = {shape, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    if (!row) return 0;
    uint64_t word = 0, mask = kFullMask;
    const int c = b->procs->selectPaint(ctx, b, 0, shape, 1, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    // Kind 1 rows lie along device rows and kind 2 along columns; any other placement goes by
    // path. Solid paint and screened paint differ only in the fill body or the column painter
    // used.
    if (row->kind == 1) return renderHt1ImageMaskRowAxis(ctx, b, shape, row, c, &word);
    if (row->kind == 2 && c == 0) return renderMaskColumn(ctx, b, shape, row, &word, &kFullMask);
    if (c == 0) return renderMaskRowByPath(ctx, b, shape, row, &word, &kFullMask, ht1SolidFill, nullptr);
    if (row->kind == 2) return renderMaskColumnRects(ctx, b, shape, row, &word, &kFullMask, ht1MaskFill, nullptr);
    return renderMaskRowByPath(ctx, b, shape, row, &word, &kFullMask, ht1MaskFill, nullptr);
}


int renderHt1ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row) return 0;
    Ht1Private* p = privOf(b);
    // Selects into `image`, so the paint chosen for fills and glyphs is left alone.
    if (renderHtSelectScreen(ctx, b, -1, &p->image) < 0) return E_VMerror;
    const int32_t v = *static_cast<const int32_t*>(row);
    // A kind other than these names no other placement: rows along device columns.
    if (kind != 0 && kind != 1 && kind != 3) kind = 2;
    const int e = kind == 0 || kind == 3 ? renderHt1ImageGeneral(ctx, b, clip, v, matrix, samples, width)
                                         : renderHt1ImageAxis(ctx, b, clip, v, matrix, kind, samples, width);
    // An answer of 1 means that the faster painter did not take the row, which is then placed
    // pixel by pixel or span by span below. Anything else, 0 or an error, is final.
    if (e != 1) return e;
    // Rows of kind 3 take the general placement.
    renderHtImagePlace(ctx, b, clip, *static_cast<const int32_t*>(row), matrix, kind == 3 ? 0 : kind, samples, width,
                       ht1ImagePixel, ht1ImageSpan);
    return 0;
}

int renderHt1ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    // Frees what hangs from the private data but not the data itself, and clears the pointer and
    // keys, so it can be called again and the next paint builds its tile anew.
    if (Ht1Private* p = privOf(b)) {
        htTileFree(ctx, p->tile);
        p->tile = nullptr;
        p->screenId = 0;
        p->paintCase = 0;
        p->paint = Ht1Source{};
        p->image = Ht1Source{};
        renderHt1ImageRelease(ctx, p);
    }
    return 0;
}

int renderHt1Destroy(VmContext* ctx, BandBuffer* b) {
    // The caches go first because they are reached through priv. An error here leaves priv in
    // place.
    if (b->procs && b->procs->releaseCaches)
        if (int e = b->procs->releaseCaches(ctx, b)) return e;
    memFree(ctx, b->priv);
    b->priv = nullptr;
    return 0;
}

// The order is that of the slot numbers given to prePaint; a null entry is an operation this
// format does not supply.
const BandProcs kHt1Procs = {
    renderHt1FillShape, renderHt1DrawLines, renderHt1FillGlyphs, nullptr, renderHt1ImageRow, nullptr, nullptr,
    renderHt1ImageMaskRow,
    nullptr,      renderHt1SelectPaint, renderHt1ReleaseCaches, renderHt1Destroy, nullptr,
};
