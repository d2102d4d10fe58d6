// Glyph bitmaps into the contone bands: each glyph row becomes the write
// masks of the band words it covers (eight 8-bit or four 16-bit pixels a
// word), one read-modify-write a word. Positions come from documents: the
// unclipped painters hand a glyph that reaches past the band to the clipped
// ones, and the clipped ones keep to the band as well as to their rectangle.
#include <algorithm>
#include <cstring>

#include "rasterprivate.h"

namespace {

// Byte i of a glyph row, 0 outside its pixels (bits from the width on are cleared).
struct GlyphRow {
    const uint8_t* bits;
    int64_t bytes;     // bytes holding pixels: ceil(width / 8)
    uint8_t lastMask;  // the pixels' bits of the last one
    uint32_t at(int64_t i) const {
        if (i < 0 || i >= bytes) return 0;
        return i == bytes - 1 ? bits[i] & lastMask : bits[i];
    }
};

GlyphRow glyphRow(const CachedGlyph* g, int64_t k) {
    GlyphRow r;
    r.bits = glyphBits(g) + size_t(k) * glyphRowBytes(g);
    r.bytes = (int64_t(g->width) + 7) >> 3;
    r.lastMask = (g->width & 7) ? uint8_t((1u << (g->width & 7)) - 1) : uint8_t(0xff);
    return r;
}

// The clip rectangle cut to the band's rows and columns.
void cutToBand(const BandBuffer* b, int32_t* yLow, int32_t* yHigh, int32_t* xLow, int32_t* xHigh) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    *yLow = std::max(*yLow, by0);
    *yHigh = std::min(*yHigh, by1);
    *xLow = std::max(*xLow, bx0);
    *xHigh = std::min(*xHigh, bx1);
}

bool insideBand(const BandBuffer* b, const GlyphPlacement* p) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const CachedGlyph* g = p->glyph;
    return p->x >= bx0 && int64_t(p->x) + g->width <= bx1 && int64_t(p->y) - g->height >= by0 && p->y <= by1;
}

// The first bitmap row painted and their number for rows [yLow, yHigh).
bool rowRange(const GlyphPlacement* p, int32_t yLow, int32_t yHigh, int64_t* k0, int64_t* n, int64_t* top) {
    *top = std::min<int64_t>(yHigh, p->y);
    *k0 = int64_t(p->y) - *top;
    *n = std::min<int64_t>(int64_t(p->glyph->height) - *k0, *top - yLow);
    return *n > 0;
}

// A band word of which a row of an odd stride may hold only the first bytes.
inline uint64_t loadWord(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeWord(uint8_t* p, const uint8_t* end, uint64_t v) {
    std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8);
}

// Eight 8-bit pixels under a mask byte, through the byte-lane write.
void writeLanes8(VmContext* ctx, uint8_t* at, const uint8_t* rowEnd, uint32_t mask, uint64_t word) {
    if (rowEnd - at >= 8) {
        renderWriteByteLanes(ctx, at, mask, word);
        return;
    }
    uint64_t v = loadWord(at, rowEnd);
    renderWriteByteLanes(ctx, reinterpret_cast<uint8_t*>(&v), mask, word);
    storeWord(at, rowEnd, v);
}

// Four 16-bit pixels under the lane mask of a nibble: stored, or combined.
void writeLanes16(VmContext* ctx, uint8_t* at, const uint8_t* rowEnd, uint32_t nibble, uint64_t word, bool combine) {
    if (!nibble) return;
    const uint64_t mask = laneMasks[nibble & 15];
    uint64_t v = loadWord(at, rowEnd);
    if (combine) renderCombineLanes16Masked(ctx, &v, mask, word, 1);
    else v = (word & mask) | (v & ~mask);
    storeWord(at, rowEnd, v);
}

// 8-bit rows: bitmap rows k0 .. k0 + n - 1 onto device rows top - 1 down,
// destination words j of each row masked to the columns [xLow, xHigh).
void sep8Rows(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, uint64_t word, int64_t k0, int64_t n,
              int64_t top, int64_t xLow, int64_t xHigh) {
    const CachedGlyph* g = p->glyph;
    const int64_t c = int64_t(p->x) + b->originX, s = c & 7;
    const int64_t words = (s + g->width + 7) >> 3;
    // The words holding columns of the glyph inside [xLow, xHigh); column x - s + 8j starts word j.
    const int64_t base = int64_t(p->x) - s;
    const int64_t j0 = std::max<int64_t>(0, (xLow - base) >> 3);
    const int64_t j1 = std::min<int64_t>(words, (xHigh - base + 7) >> 3);
    if (j0 >= j1) return;
    for (int64_t k = k0; k < k0 + n; ++k) {
        const GlyphRow r = glyphRow(g, k);
        uint8_t* row = bandRow(b, int32_t(top - 1 - (k - k0)));
        const uint8_t* rowEnd = row + b->stride;
        for (int64_t j = j0; j < j1; ++j) {
            // Byte j of the row shifted left by s.
            uint32_t m = ((r.at(j) << s) | (s ? r.at(j - 1) >> (8 - s) : 0)) & 0xff;
            const int64_t first = base + 8 * j;
            if (first < xLow) m &= 0xffu << (xLow - first);
            if (first + 8 > xHigh) m &= 0xffu >> (first + 8 - xHigh);
            if (m) writeLanes8(ctx, row + (c - s) + 8 * j, rowEnd, m, word);
        }
    }
}

// 16-bit rows: each bitmap byte b (group g of eight pixels), shifted by s
// with the carry of the byte before, gives the lane masks of two words.
void rows16(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, uint64_t word, bool combine, int64_t k0,
            int64_t n, int64_t top, int64_t xLow, int64_t xHigh) {
    const CachedGlyph* g = p->glyph;
    const int64_t c = int64_t(p->x) + b->originX, s = c & 3;
    const int64_t base = int64_t(p->x) - s;
    const int64_t bytes = (int64_t(g->width) + 7) >> 3;
    // Groups from the one holding xLow; the group after the last byte holds its carry.
    const int64_t g0 = std::max<int64_t>(0, (xLow - base) >> 3);
    const int64_t g1 = std::min<int64_t>(bytes + 1, (xHigh - base + 7) >> 3);
    if (g0 >= g1) return;
    for (int64_t k = k0; k < k0 + n; ++k) {
        const GlyphRow r = glyphRow(g, k);
        uint8_t* row = bandRow(b, int32_t(top - 1 - (k - k0)));
        const uint8_t* rowEnd = row + b->stride;
        for (int64_t gi = g0; gi < g1; ++gi) {
            uint32_t t = (r.at(gi) << s) | ((r.at(gi - 1) << s) >> 8);
            const int64_t first = base + 8 * gi;
            if (first < xLow) t &= ~0u << (xLow - first);
            if (first + 8 > xHigh) t &= (1u << (xHigh - first)) - 1;
            t &= 0xff;
            if (!t) continue;
            uint8_t* at = row + 2 * (c - s) + 16 * gi;
            writeLanes16(ctx, at, rowEnd, t & 15, word, combine);
            writeLanes16(ctx, at + 8, rowEnd, t >> 4, word, combine);
        }
    }
}

template <bool Combines>
int glyphRows16(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, uint64_t word, int32_t yLow, int32_t yHigh) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->height == 0 || g->width == 0) return 0;
    int32_t xLow = INT32_MIN, xHigh = INT32_MAX;
    cutToBand(b, &yLow, &yHigh, &xLow, &xHigh);
    int64_t k0, n, top;
    if (!rowRange(p, yLow, yHigh, &k0, &n, &top)) return 0;
    rows16(ctx, b, p, word, Combines && rasterCombining(ctx), k0, n, top, xLow, xHigh);
    return 0;
}

template <bool Combines>
int glyphBits16Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, uint64_t word, int32_t yLow,
                       int32_t yHigh, int32_t xLow, int32_t xHigh) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->height == 0 || g->width == 0) return 0;
    cutToBand(b, &yLow, &yHigh, &xLow, &xHigh);
    // Columns inside the clip's (the right end tested strictly): the row painter.
    if (p->x >= xLow && int64_t(p->x) + g->width < xHigh) return glyphRows16<Combines>(ctx, b, p, word, yLow, yHigh);
    int64_t k0, n, top;
    if (!rowRange(p, yLow, yHigh, &k0, &n, &top)) return 0;
    const int64_t skip = std::max<int64_t>(0, int64_t(xLow) - p->x);
    if (skip >= g->width) return 0;
    rows16(ctx, b, p, word, Combines && rasterCombining(ctx), k0, n, top, xLow, xHigh);
    return 0;
}

}  // namespace

int renderSep8GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                               const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    const CachedGlyph* g = glyph->glyph;
    if (!g || g->height == 0 || g->width == 0) return 0;
    cutToBand(band, &yLow, &yHigh, &xLow, &xHigh);
    int64_t k0, n, top;
    if (!rowRange(glyph, yLow, yHigh, &k0, &n, &top)) return 0;
    if (int64_t(xLow) - glyph->x >= g->width) return 0;
    sep8Rows(ctx, band, glyph, *word, k0, n, top, xLow, xHigh);
    return 0;
}

int renderSep8GlyphBits(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                        const uint64_t* mask) {
    const CachedGlyph* g = glyph->glyph;
    if (!g || g->height == 0 || g->width == 0) return 0;
    if (!insideBand(band, glyph))
        return renderSep8GlyphBitsClipped(ctx, band, glyph, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
    sep8Rows(ctx, band, glyph, *word, 0, g->height, glyph->y, INT64_MIN / 4, INT64_MAX / 4);
    return 0;
}

int renderSep16GlyphRows(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, uint64_t word, int32_t yLow,
                         int32_t yHigh) {
    return glyphRows16<true>(ctx, band, glyph, word, yLow, yHigh);
}

int renderPal16GlyphRows(BandBuffer* band, const GlyphPlacement* glyph, uint64_t word, int32_t yLow, int32_t yHigh) {
    return glyphRows16<false>(nullptr, band, glyph, word, yLow, yHigh);
}

int renderSep16GlyphBits(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                         const uint64_t*) {
    const CachedGlyph* g = glyph->glyph;
    if (!g) return 0;
    return renderSep16GlyphRows(ctx, band, glyph, *word, int32_t(int64_t(glyph->y) - g->height), glyph->y);
}

int renderPal16GlyphBits(VmContext*, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                         const uint64_t*) {
    const CachedGlyph* g = glyph->glyph;
    if (!g) return 0;
    return renderPal16GlyphRows(band, glyph, *word, int32_t(int64_t(glyph->y) - g->height), glyph->y);
}

int renderSep16GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return glyphBits16Clipped<true>(ctx, band, glyph, *word, yLow, yHigh, xLow, xHigh);
}

int renderPal16GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return glyphBits16Clipped<false>(ctx, band, glyph, *word, yLow, yHigh, xLow, xHigh);
}

GlyphPaint const kSep8GlyphBits = renderSep8GlyphBits;
GlyphPaintClipped const kSep8GlyphBitsClipped = renderSep8GlyphBitsClipped;
GlyphPaint const kSep16GlyphBits = renderSep16GlyphBits;
GlyphPaintClipped const kSep16GlyphBitsClipped = renderSep16GlyphBitsClipped;
GlyphPaint const kPal16GlyphBits = renderPal16GlyphBits;
GlyphPaintClipped const kPal16GlyphBitsClipped = renderPal16GlyphBitsClipped;
