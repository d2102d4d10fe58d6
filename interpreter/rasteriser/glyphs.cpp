// Glyph lists and the contone formats' glyph painters. Glyph records come
// from the glyph cache and their positions from documents: every painter
// limits itself to the band's pixel memory as well as to its clip.
#include <algorithm>
#include <cstring>

#include "rasterprivate.h"

namespace {

// Paints cached glyph bitmaps into a band's pixel memory. A list painter takes the placements in
// order, passes over empty glyphs and hands the others to a format's painter; under a clip it does
// so once per clip rectangle, with the plain painter where a glyph lies whole inside. Run-coded
// glyphs go to a painter of their own when the caller gives one, else through one scratch bitmap
// kept in the VM globals. The 32- and 64-bit pixel painters share one bitmap walk, while the
// run-coded painter turns runs into span shapes. Device rows count upwards, but glyph rows are
// stored from the top down.
struct ByteLaneTable {
    uint64_t t[256];
    ByteLaneTable() {
        for (int i = 0; i < 256; ++i) {
            // Bit k of the index fills byte k of the entry: index 5 (bits 0 and 2) gives 0xff00ff.
            uint64_t v = 0;
            for (int k = 0; k < 8; ++k)
                if (i & (1 << k)) v |= uint64_t(0xff) << (8 * k);
            t[i] = v;
        }
    }
};
const ByteLaneTable kByteLanes;

// Has to be asked before packed(), which reads the glyph record without a null check.
bool paintable(const GlyphPlacement& g) { return g.glyph && g.glyph->height > 0 && g.glyph->width > 0; }
bool packed(const GlyphPlacement& g) { return g.glyph->kind == GLYPH_RUNS; }

// A plain painter's call for a run-coded glyph: through the scratch bitmap.
template <typename Call>
int viaScratch(VmContext* ctx, const GlyphPlacement& p, Call call) {
    const CachedGlyph* plain = nullptr;
    if (int e = glyphCacheUnpack(ctx, p.glyph, &plain)) return e;
    // Only this copy points at the unpacked glyph, so the caller's placement keeps its run-coded
    // one. The bitmap lasts until another glyph is unpacked into the same scratch, so the call
    // must not keep the pointer.
    GlyphPlacement q = p;
    q.glyph = plain;
    return call(&q);
}

// Columns run from the lowest bit up: column 10 is bit 2 of byte 1.
inline bool glyphBit(const uint8_t* row, int32_t i) { return (row[i >> 3] >> (i & 7)) & 1; }

// Calls put(rowPointer, firstColumn, bitsOfTheWord) for every band word that
// holds set pixels of the glyph inside the clip and the band, Cells pixels a word.
template <int Cells, typename Put>
void walkGlyph(const BandBuffer* b, const GlyphPlacement* p, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh,
               Put put) {
    const CachedGlyph* g = p->glyph;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    // The box is worked out in 64 bits because position plus size may pass the int32 range, and
    // the limits may be INT32_MIN and INT32_MAX. p->y is the row after the glyph's top row: with
    // p->y 50, height 20, yHigh 45 and band rows 0 to 40, rows 30 to 39 are painted.
    const int64_t top = std::min<int64_t>({yHigh, p->y, by1});
    const int64_t low = std::max<int64_t>({yLow, int64_t(p->y) - g->height, by0});
    const int64_t left = std::max<int64_t>({xLow, p->x, bx0});
    const int64_t right = std::min<int64_t>({xHigh, int64_t(p->x) + g->width, bx1});
    if (top <= low || right <= left) return;
    const uint32_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    for (int64_t y = top - 1; y >= low; --y) {
        // Turns the upward device row into the downward glyph row: with p->y 50, device row 49
        // reads glyph row 0 and row 30 reads glyph row 19.
        const uint8_t* grow = bits + size_t(int64_t(p->y) - 1 - y) * rowBytes;
        uint8_t* row = bandRow(b, int32_t(y));
        // Words from the one holding the first column to the one holding the last.
        const int64_t c0 = left + b->originX, c1 = right + b->originX;
        // Starts at a multiple of Cells, so the first and last words may reach outside the box;
        // the test on c below keeps those columns out of the mask. With 8 cells and c0 = 13 the
        // first word starts at 8 and only bits 5 to 7 can be set.
        for (int64_t w = c0 - c0 % Cells; w < c1; w += Cells) {
            uint32_t m = 0;
            for (int k = 0; k < Cells; ++k) {
                const int64_t c = w + k;
                if (c < c0 || c >= c1) continue;
                if (glyphBit(grow, int32_t(c - b->originX - p->x))) m |= 1u << k;
            }
            // put also gets the end of the row, for painters whose last word may be cut off by the
            // stride.
            if (m) put(row, w, m, row + b->stride);
        }
    }
}

template <GlyphPaintClipped Clipped>
int unclipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask) {
    return Clipped(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}

// Pixel cells: the first fill word and write mask (low halves for 32-bit cells).
template <int Bytes>
int pixClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask,
               int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    // The combining state is read once here, so it holds for the whole glyph. A null mask means
    // that all bits of the pixel are written.
    const bool combine = rasterCombining(ctx);
    const uint64_t c = word[0], m = mask ? mask[0] : ~uint64_t(0);
    walkGlyph<1>(b, p, yLow, yHigh, xLow, xHigh, [&](uint8_t* row, int64_t w, uint32_t, const uint8_t*) {
        if (Bytes == 4)
            rasterPix32Write(ctx, row + 4 * w, uint32_t(c), uint32_t(m), combine);
        else
            rasterPix64Write(ctx, row + 8 * w, c, m, combine);
    });
    return 0;
}

}  // namespace

// This names the table itself, not a copy. Its constructor may run during static initialisation,
// so static initialisers in other sources can't count on finding it filled.
const uint64_t (&byteLaneMasks)[256] = kByteLanes.t;

void renderWriteByteLanes(VmContext* ctx, uint8_t* word, uint32_t mask, uint64_t source) {
    mask &= 0xff;
    uint64_t d;
    // The word goes through memcpy both ways, so it needs no alignment.
    std::memcpy(&d, word, 8);
    if (!rasterCombining(ctx)) {
        // Mask bit k stands for byte k of the word: mask 3 replaces the two low bytes and keeps
        // the other six, and mask 0 writes back what was read.
        if (mask == 255)
            d = source;
        else if (mask)
            d = (source & kByteLanes.t[mask]) | (d & ~kByteLanes.t[mask]);
        std::memcpy(word, &d, 8);
        return;
    }
    // When combining, the bytes are taken one at a time: a zero source byte clears the byte below,
    // a zero byte below takes the source as it is, and only two non-zero bytes go through
    // renderCombineBytes.
    for (int k = 0; k < 8; ++k) {
        if (!(mask & (1u << k))) continue;
        const uint8_t sb = uint8_t(source >> (8 * k));
        uint8_t db = uint8_t(d >> (8 * k));
        if (sb == 0)
            db = 0;
        else if (db == 0)
            db = sb;
        else
            renderCombineBytes(ctx, &db, sb, 1);
        d = (d & ~(uint64_t(0xff) << (8 * k))) | uint64_t(db) << (8 * k);
    }
    std::memcpy(word, &d, 8);
}

int renderGlyphList(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyphs, int32_t count, const uint64_t* word,
                    const uint64_t* mask, GlyphPaint paint, GlyphPaint packedPaint) {
    // The first error ends the list; the glyphs before it stay painted.
    for (int32_t i = 0; i < count; ++i) {
        const GlyphPlacement& p = glyphs[i];
        if (!paintable(p)) continue;
        int e;
        if (!packed(p)) e = paint(ctx, band, &p, word, mask);
        else if (packedPaint) e = packedPaint(ctx, band, &p, word, mask);
        else e = viaScratch(ctx, p, [&](const GlyphPlacement* q) { return paint(ctx, band, q, word, mask); });
        if (e) return e;
    }
    return 0;
}

int renderGlyphListClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyphs, int32_t count,
                           const ShapeObj* clip, const uint64_t* word, const uint64_t* mask, GlyphPaint paint,
                           GlyphPaintClipped clipped, GlyphPaint packedPaint, GlyphPaintClipped packedClipped) {
    // The last band of a clip only closes the one before it, so the loop stops one short. Band g
    // covers the rows from its own y up to, but not including, the next band's y.
    for (int32_t g = 0; g + 1 < clip->bandCount; ++g) {
        const ShapeBand& rows = clip->bands[g];
        const int32_t g0 = rows.y, g1 = clip->bands[g + 1].y;
        for (int32_t k = 0; k + 1 < rows.count && rows.x; k += 2) {
            const int32_t c0 = rows.x[k], c1 = rows.x[k + 1];
            for (int32_t i = 0; i < count; ++i) {
                const GlyphPlacement& p = glyphs[i];
                if (!paintable(p)) continue;
                // Widened to 64 bits so that p.y - h and p.x + w below can't overflow for far-off
                // positions.
                const int64_t h = p.glyph->height, w = p.glyph->width;
                int e = 0;
                // A glyph that touches the edges still counts as inside. In rows 0 to 10 and
                // columns 0 to 100, a 4 by 4 glyph at y 10, x 96 takes the plain painter; at x 98
                // it would end at 102 and takes the clipped one.
                if (p.y - h >= g0 && p.y <= g1 && p.x >= c0 && p.x + w <= c1) {
                    e = renderGlyphList(ctx, band, &p, 1, word, mask, paint, packedPaint);
                } else if (p.y - h < g1 && p.y > g0 && p.x < c1 && p.x + w > c0) {
                    if (!packed(p)) e = clipped(ctx, band, &p, word, mask, g0, g1, c0, c1);
                    else if (packedClipped) e = packedClipped(ctx, band, &p, word, mask, g0, g1, c0, c1);
                    else
                        e = viaScratch(ctx, p, [&](const GlyphPlacement* q) {
                            return clipped(ctx, band, q, word, mask, g0, g1, c0, c1);
                        });
                }
                if (e) return e;
            }
        }
    }
    return 0;
}

int glyphCacheUnpack(VmContext* ctx, const CachedGlyph* glyph, const CachedGlyph** plain) {
    VmGlobals* g = ctx->g;
    // The bitmap follows the record in the same block, its start rounded up to a multiple of 8
    // bytes.
    const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
    auto* scratch = static_cast<CachedGlyph*>(g->glyphScratch);
    // The scratch remembers the last glyph unpacked, so a run-coded glyph met in several clip
    // rectangles in a row is decoded once. The match is by the record's address alone.
    if (scratch && g->glyphScratchSource == glyph) {
        *plain = scratch;
        return 0;
    }
    const uint32_t rowBytes = glyphRowBytes(glyph);
    // Glyphs come from documents' fonts: the scratch stays modest.
    if (size_t(rowBytes) * glyph->height > (size_t(64) << 20)) return E_limitcheck;
    const size_t bytes = head + size_t(rowBytes) * glyph->height;
    if (bytes > g->glyphScratchSize) {
        // The new block is obtained before the old one is freed, so a failure leaves the old
        // scratch and its source usable. The scratch grows here and is not made smaller.
        void* grown = rasterAlloc(ctx, bytes, false);
        if (!grown) return E_VMerror;
        memFree(ctx, g->glyphScratch);
        g->glyphScratch = grown;
        g->glyphScratchSize = bytes;
        scratch = static_cast<CachedGlyph*>(grown);
    }
    // An error in the decode loop leaves this null, so a half-filled bitmap is not taken for the
    // glyph on the next call.
    g->glyphScratchSource = nullptr;  // until the runs are decoded whole
    *scratch = *glyph;
    scratch->kind = GLYPH_PLAIN;
    scratch->dataOffset = int32_t(head);
    scratch->dataSize = uint32_t(bytes - head);
    uint8_t* bits = reinterpret_cast<uint8_t*>(scratch) + head;
    std::memset(bits, 0, bytes - head);
    GlyphRunReader r;
    glyphRunsStart(&r, glyph, glyph->height, 0);
    while (r.top > r.bottom) {
        if (int e = glyphRunsDecodeStep(&r)) return e;
        // One decode step gives runs that hold for r.rows scanlines; the cut to the rows left
        // keeps the last step inside the bitmap.
        const int32_t n = std::min(r.rows, r.top - r.bottom);
        for (int32_t k = 0; k + 1 < r.count; k += 2) {
            // Runs are cut to the glyph's width, since a column outside it would write into
            // another row or past the bitmap.
            const int32_t a = std::max(r.x[k], 0), b = std::min<int32_t>(r.x[k + 1], glyph->width);
            // r.top counts down from the height, so height - r.top is the bitmap row: at height 10
            // a first step of 3 rows fills rows 0 to 2 and the next starts at row 3.
            for (int32_t row = glyph->height - r.top; row < glyph->height - r.top + n; ++row)
                for (int32_t i = a; i < b; ++i) bits[size_t(row) * rowBytes + size_t(i >> 3)] |= uint8_t(1u << (i & 7));
        }
        r.top -= n;
    }
    g->glyphScratchSource = glyph;
    *plain = scratch;
    return 0;
}

int renderPackedGlyphClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* p, int32_t yLow, int32_t yHigh,
                             int32_t xLow, int32_t xHigh, const uint64_t* word) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->height == 0 || yLow >= p->y || int64_t(p->y) - g->height >= yHigh) return 0;
    GlyphRunReader r;
    // unnumbered
    glyphRunsStart(&r, g, p->y, p->x + band->originX);
    // Rows below the first scanline are not decoded at all.
    r.bottom = std::max(r.bottom, yLow);
    ShapeBand rows[2];
    int32_t xs[64];
    // The shape lives on the stack and is filled again for each decoded group. Its first band
    // holds the group's spans, its second only the row where they end.
    ShapeObj shape{};
    shape.h.refs = 1;
    shape.h.type = VT_SHAPE;
    shape.bandCount = 2;
    shape.bands = rows;
    shape.spans = xs;
    while (r.top > r.bottom) {
        if (int e = glyphRunsDecodeStep(&r)) return e;
        const int32_t n = std::min(r.rows, r.top - r.bottom);
        const int32_t y1 = std::min(r.top, yHigh), y0 = std::max(r.top - n, yLow);
        // r.top moves on only after y0 and y1 are taken from it, and before the continue below, so
        // that groups outside the clip still bring the loop to its end.
        r.top -= n;
        if (y0 >= y1 || r.count == 0) continue;
        // Pairs back to device columns, clipped, sorted and joined (damaged updates may cross).
        std::pair<int32_t, int32_t> pairs[32];
        int np = 0;
        for (int32_t k = 0; k + 1 < r.count; k += 2) {
            const int64_t a = std::max<int64_t>(int64_t(r.x[k]) - band->originX, xLow);
            const int64_t b = std::min<int64_t>(int64_t(r.x[k + 1]) - band->originX, xHigh);
            if (a < b) pairs[np++] = {int32_t(a), int32_t(b)};
        }
        std::sort(pairs, pairs + np);
        int32_t words = 0;
        for (int k = 0; k < np; ++k) {
            // With the pairs sorted, a span that starts at or before the end of the last one
            // extends it: 10-20, 15-30 and 40-50 become 10-30 and 40-50.
            if (words && pairs[k].first <= xs[words - 1]) xs[words - 1] = std::max(xs[words - 1], pairs[k].second);
            else {
                xs[words++] = pairs[k].first;
                xs[words++] = pairs[k].second;
            }
        }
        if (!words) continue;
        rows[0] = ShapeBand{y0, words, xs};
        rows[1] = ShapeBand{y1, 0, nullptr};
        shape.spanWords = words;
        renderFillSpans(ctx, band, &shape, word);
    }
    return 0;
}

int renderPackedGlyph(VmContext* ctx, BandBuffer* band, const GlyphPlacement* p, const uint64_t* word) {
    return renderPackedGlyphClipped(ctx, band, p, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, word);
}

int renderPackedGlyphEntry(VmContext* ctx, BandBuffer* band, const GlyphPlacement* p, const uint64_t* word,
                           const uint64_t*) {
    // Run-coded glyphs are filled with the word alone; the mask is there to fit the GlyphPaint
    // signature.
    return renderPackedGlyph(ctx, band, p, word);
}

int renderPackedGlyphClippedEntry(VmContext* ctx, BandBuffer* band, const GlyphPlacement* p, const uint64_t* word,
                                  const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return renderPackedGlyphClipped(ctx, band, p, yLow, yHigh, xLow, xHigh, word);
}

int renderPix32GlyphBits(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask) {
    return pixClipped<4>(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}
int renderPix64GlyphBits(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask) {
    return pixClipped<8>(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}
int renderPix32GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return pixClipped<4>(ctx, b, p, word, mask, yLow, yHigh, xLow, xHigh);
}
int renderPix64GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return pixClipped<8>(ctx, b, p, word, mask, yLow, yHigh, xLow, xHigh);
}
GlyphPaint const kPix32GlyphBits = renderPix32GlyphBits;
GlyphPaintClipped const kPix32GlyphBitsClipped = renderPix32GlyphBitsClipped;
GlyphPaint const kPix64GlyphBits = renderPix64GlyphBits;
GlyphPaintClipped const kPix64GlyphBitsClipped = renderPix64GlyphBitsClipped;
