// Internals shared by the rasteriser's sources and its tests.
#pragma once

#include "band.h"
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vmcore.h"

// The general placement's nearest-sample walk over columns [c0, c1) of
// device row y (inv: the row trapezoids' inverse, w samples): fn(i, index)
// for pixel i, the index kept to the row; false when the walk is not finite.
// A position a sample beyond either end stays there: the walk is monotonic,
// and the sums stay far from overflowing.
template <class Fn>
bool renderGeneralWalk(const float* inv, int32_t c0, int32_t c1, int32_t y, int32_t w, Fn&& fn) {
    const int64_t n = int64_t(c1) - c0;
    const float W = float(w);
    const float u0 = float(c0) * inv[0] + float(y) * inv[2] + inv[4];
    const float uStart = u0 < 0 ? 0.001f : std::min(W - 0.001f, u0);
    float slope = 0;
    if (n != 1) slope = float(c1) * inv[0] + float(y) * inv[2] + inv[4] - u0;
    if (!std::isfinite(uStart) || !std::isfinite(slope)) return false;
    const int64_t limit = (int64_t(w) + 1) * 4096;
    int64_t pos = mathRoundToInt64(uStart * 4096.0f);
    const int64_t step = std::clamp<int64_t>(slope >= 0 ? mathRoundToInt64(slope / float(n) * 4096.0f)
                                                        : -mathRoundToInt64(-slope / float(n) * 4096.0f),
                                             -limit, limit);
    for (int64_t i = 0; i < n; ++i, pos = std::clamp(pos + step, -limit, limit))
        fn(i, std::clamp<int64_t>(pos >> 12, 0, w - 1));
    return true;
}

// How the halftoned formats' general rows step over samples narrower than
// pixels: the threshold painters round the step and repeat the last sample
// reached for a tail; the accurate and stochastic painters floor it (through
// 32 or 64 bits) and take one unit off when the end would leave the row.
enum class HtDownStep { Tail, Floor32, Floor64 };

// The halftoned formats' sample walk over columns [xs, xe) of device row y
// of a general row (inv: the row trapezoids' inverse, width samples), in
// 1/16384 of a sample: run(index, count) for each run of pixels on one
// sample, left to right; false when the walk is not finite. Samples wider
// than pixels go by runs of pixels per sample; narrower ones by a step per
// pixel. An index is kept to the row whatever the matrix.
template <class Fn>
bool htGeneralSpanWalk(const float* inv, int32_t xs, int32_t xe, int32_t y, int32_t width, HtDownStep rule,
                       Fn&& run) {
    int64_t n = int64_t(xe) - xs;
    if (n <= 0 || width <= 0) return true;
    const float W = float(width);
    float u0 = float(xs) * inv[0] + float(y) * inv[2] + inv[4];
    float u1 = n == 1 ? u0 : float(xe) * inv[0] + float(y) * inv[2] + inv[4];
    if (!std::isfinite(u0) || !std::isfinite(u1)) return false;
    u0 = u0 < 0 ? 0.001f : std::min(u0, W - 0.001f);
    u1 = u1 < 0.001f ? 0.001f : std::min(u1, W - 0.001f);
    const int64_t last = int64_t(width) - 1;
    // A span of one pixel (a turned row crosses many device rows in a few
    // pixels) takes the sample of its first pixel.
    if (n == 1) {
        const float a = inv[0];
        run(std::clamp<int64_t>(a >= 1 || a <= -1 ? mathRoundToInt64(u0 * 16384.0f) >> 14 : mathFloorToInt(u0), 0, last),
            1);
        return true;
    }
    int64_t current = -1, count = 0;
    auto put = [&](int64_t index, int64_t k) __attribute__((always_inline)) {
        if (k <= 0) return;
        index = std::clamp<int64_t>(index, 0, last);
        if (index == current) {
            count += k;
            return;
        }
        if (count) run(current, count);
        current = index, count = k;
    };
    const float a = inv[0];
    if (a >= 1 || a <= -1) {
        const int64_t P = mathRoundToInt64(u0 * 16384.0f);
        int64_t D, tail = 0, pixels = n;
        if (rule == HtDownStep::Tail) {
            if (u1 >= u0) {
                D = mathRoundToInt64((u1 - u0) / float(n) * 16384.0f);
                while (pixels > 1 && ((P + pixels * D) >> 14) >= width) --pixels, ++tail;
            } else {
                D = -mathRoundToInt64((u0 - u1) / float(n) * 16384.0f);
                while (pixels > 1 && P + pixels * D < 0) --pixels, ++tail;
            }
        } else {
            auto fl = [&](float v) {
                return rule == HtDownStep::Floor32 ? int64_t(mathFloorToInt(v)) : mathFloorToInt64(v);
            };
            if (u1 >= u0) {
                D = fl((u1 - u0) / float(n) * 16384.0f);
                if (((P + n * D) >> 14) >= width) D -= 1;
            } else {
                D = -fl((u0 - u1) / float(n) * 16384.0f);
                if (P + n * D < 0) D += 1;
            }
        }
        int64_t pos = P;
        for (int64_t i = 0; i < pixels; ++i, pos += D) put(pos >> 14, 1);
        put(current, tail);
    } else {
        int64_t sample = mathFloorToInt(u0);
        const float f = u0 - float(sample);
        int64_t first, step = 0, dir = 1;
        const int32_t r = mathRoundToInt(float(n) / (u1 - u0));
        if (u0 == u1 || (uint32_t(r < 0 ? -int64_t(r) : r) >> 17) != 0) {
            first = n * 16384;
        } else if (u1 > u0) {
            first = mathRoundToInt64((1 - f) * 16384.0f * float(n) / (u1 - u0));
            step = mathRoundToInt64(float(n) * 16384.0f / (u1 - u0));
        } else {
            first = mathRoundToInt64(f * -16384.0f * float(n) / (u1 - u0));
            step = mathRoundToInt64(-float(n) * 16384.0f / (u1 - u0));
            dir = -1;
        }
        int64_t acc = first + 16384, left = n;
        int64_t k = std::min(left, acc >> 14);
        put(sample, k);
        left -= std::max<int64_t>(k, 0);
        acc &= 16383;
        // Runs of no pixel cannot outnumber the samples: past them the rest keeps the last.
        for (int64_t guard = 0; left > 0 && step > 0 && guard <= int64_t(width) + 1; ++guard) {
            sample += dir;
            acc += step;
            k = std::min(left, acc >> 14);
            acc &= 16383;
            if (k > 0) guard = 0;
            put(sample, k);
            left -= std::max<int64_t>(k, 0);
        }
        put(current, left);
    }
    if (count) run(current, count);
    return true;
}

// The dithered palette's walk over a general row's span: pixel j takes the
// sample at position + j × step (1/16384 of a sample), the position at the
// span's first pixel kept to the row and the step inverse.a's, truncated.
template <class Fn>
bool htPaletteSpanWalk(const float* inv, int32_t xs, int32_t xe, int32_t y, int32_t width, Fn&& run) {
    const int64_t n = int64_t(xe) - xs;
    if (n <= 0 || width <= 0) return true;
    const float u = float(xs) * inv[0] + float(y) * inv[2] + inv[4];
    const float a = inv[0] * 16384.0f;
    if (!std::isfinite(u) || !std::isfinite(a)) return false;
    // A step or position past the row's ends takes the same end sample: kept
    // within a sample of them, the sums never overflow.
    const int64_t limit = (int64_t(width) + 1) * 16384;
    const int64_t step = int64_t(std::clamp(double(a), -double(limit), double(limit)));
    const int64_t position = std::clamp<int64_t>(mathRoundToInt64(u * 16384.0f), 0, int64_t(width) * 16384 - 1);
    const int64_t last = int64_t(width) - 1;
    int64_t current = -1, count = 0, pos = position;
    for (int64_t j = 0; j < n; ++j, pos = std::clamp(pos + step, -limit, limit)) {
        const int64_t index = std::clamp<int64_t>(pos >> 14, 0, last);
        if (index == current) {
            ++count;
            continue;
        }
        if (count) run(current, count);
        current = index, count = 1;
    }
    if (count) run(current, count);
    return true;
}

// The general placement's walk down a row's trapezoids (t, made for clip)
// through the clip's row groups: fn(y, xs, xe) for every span of a device
// row, cut to the band's columns [bx0, bx1) and rows [by0, by1). Each row's
// edges come from its trapezoid's first row, never accumulated.
template <class Fn>
void renderGeneralRows(const ShapeObj* clip, const ImageRowTrapezoids& t, int32_t bx0, int32_t bx1, int32_t by0,
                       int32_t by1, Fn&& fn) {
    if (t.count <= 0 || !clip || clip->bandCount < 2) return;
    constexpr int64_t kEdgeLimit = int64_t(1) << 42;
    const int first = t.capacity - t.count;
    int32_t y = t.trapezoids[first].firstRow;
    const ShapeBand* g = shapeFindRowGroup(clip, y);
    if (!g) return;
    const ShapeBand* closing = clip->bands + clip->bandCount - 1;
    if (g >= closing) return;
    for (int k = first; k < t.capacity; ++k) {
        const ImageRowTrapezoid& z = t.trapezoids[k];
        const int32_t end = k + 1 < t.capacity ? t.trapezoids[k + 1].firstRow : t.endRow;
        for (int32_t j = 0; y < end; ++j) {
            while (y >= g[1].y)
                if (++g >= closing) return;
            if (y >= g->y && y >= by0 && y < by1 && g->x) {
                const float xl = j == 0 ? z.leftX : z.leftX + float(j) * z.leftSlope;
                const float xr = j == 0 ? z.rightX : z.rightX + float(j) * z.rightSlope;
                const int64_t lo = (std::clamp(mathFloatToInt64(xl), -kEdgeLimit, kEdgeLimit) + 2047) >> 12;
                const int64_t hi = (std::clamp(mathFloatToInt64(xr), -kEdgeLimit, kEdgeLimit) + 2048) >> 12;
                for (int32_t i = 0; i + 1 < g->count; i += 2) {
                    const int64_t xs = std::max<int64_t>(lo, std::max(g->x[i], bx0));
                    const int64_t xe = std::min<int64_t>(hi, std::min(g->x[i + 1], bx1));
                    if (xs < xe) fn(y, int32_t(xs), int32_t(xe));
                }
            }
            if (y == INT32_MAX) return;
            ++y;
        }
    }
}

// Bits [bit0, bit1) of the band rows of scanlines [y0, y1) painted as a span
// of the span fills (from the top row down, cut to the band's pixel memory):
// solid, under a write mask, or from the row's word of a one-word tile.
struct HalftoneTile;
void renderBitRangeSolid(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                         uint64_t word);
void renderBitRangeMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                          uint64_t word, uint64_t mask);
void renderBitRangeTile64(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int64_t bit0, int64_t bit1,
                          const HalftoneTile* tile);

// Tests make the n-th next allocation of the rasteriser fail (-1: never).
extern int gRasterFailAfter;
// 8-aligned, optionally zeroed; null when memory runs out.
void* rasterAlloc(VmContext* ctx, size_t size, bool zero);

// The combine kernels for the component depth of the page (16-bit or 8-bit lanes).
inline bool rasterDeepLanes(VmContext* ctx) { return ctx->g->componentDepth == 16; }
inline uint32_t rasterPaintFlags(VmContext* ctx) { return gsCurrent(ctx)->sp.paintFlags; }
inline bool rasterCombining(VmContext* ctx) { return (rasterPaintFlags(ctx) & PF_COMBINE) != 0; }

// One registered pointer variable into the band memory (newest first).
struct RebaseEntry {
    RebaseEntry* next;
    uint64_t highWater;  // the size asked for when registered, raised on re-registration
    void** variable;
};

// --- Contone formats: slot procedures and painters ---------------------------------------------
// Every bit set: the write mask of the contone formats' whole-pixel writes.
extern const uint64_t fullMask;
// Entry n: 16-bit lane k all ones where bit k of n is set (four pixels of a 16-bit word).
extern const uint64_t laneMasks[16];
// Under the combine flag and overprint mode, process CMYK with a Gray level
// clears the combine flag in the graphics state (the 16-bit separation's rule).
void renderSep16CombineCheck(VmContext* ctx);
int renderSep8FillShape(VmContext* ctx, BandBuffer* band, ShapeObj* clip, ShapeObj* shape);
int renderSep16FillShape(VmContext* ctx, BandBuffer* band, ShapeObj* clip, ShapeObj* shape);
int renderPal16FillShape(VmContext* ctx, BandBuffer* band, ShapeObj* clip, ShapeObj* shape);
int renderSep8DrawLines(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const int64_t* segments, int32_t count,
                        ShapeObj* bounds);
int renderSep16DrawLines(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds);
int renderPal16DrawLines(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds);
int renderSep8FillGlyphs(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                         ShapeObj* bounds);
int renderSep16FillGlyphs(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const GlyphPlacement* glyphs,
                          int32_t count, ShapeObj* bounds);
int renderPal16FillGlyphs(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const GlyphPlacement* glyphs,
                          int32_t count, ShapeObj* bounds);
int renderSep8ImageRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width, int32_t samplesPerPixel, void* state);
int renderSep16ImageRow8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t samplesPerPixel, void* state);
int renderSep16ImageRow16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                          const uint16_t* samples, int32_t width, int32_t samplesPerPixel, void* state);
int renderSep8ImageMaskRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const ImageRowRecord* row);
int renderSep16ImageMaskRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const ImageRowRecord* row);
int renderPal16ImageMaskRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const ImageRowRecord* row);
// -1 when the colour leaves the band untouched, else 0 with the fill word and an all-ones mask.
int renderSep8SelectPaint(VmContext* ctx, BandBuffer* band, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                          uint64_t* mask);
int renderSep16SelectPaint(VmContext* ctx, BandBuffer* band, int operation, ShapeObj* bounds, int kind,
                           uint64_t* word, uint64_t* mask);
int renderPal16ReleaseCaches(VmContext* ctx, BandBuffer* band);

// Line painters of one segment each (no clip of their own; every pixel kept inside the band).
int renderSep8Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word,
                   const uint64_t* mask);
int renderSep16Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word,
                    const uint64_t* mask);
int renderPal16Line(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word,
                    const uint64_t* mask);
extern LinePaint const kSep8Line, kSep16Line, kPal16Line;
// The clipped line painters the contone formats hand to renderLineList.
extern LinePaintClipped const kSep8LineClipped, kSep16LineClipped, kPal16LineClipped;

// Glyph bitmap painters (the write mask is not read: whole pixels are
// replaced, or combined under the combine flag; the palette never combines).
// The row painters paint rows [yLow, yHigh) of the glyph at every column.
int renderSep8GlyphBits(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                        const uint64_t* mask);
int renderSep8GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                               const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderSep16GlyphBits(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                         const uint64_t* mask);
int renderSep16GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderSep16GlyphRows(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, uint64_t word, int32_t yLow,
                         int32_t yHigh);
int renderPal16GlyphBits(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                         const uint64_t* mask);
int renderPal16GlyphBitsClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderPal16GlyphRows(BandBuffer* band, const GlyphPlacement* glyph, uint64_t word, int32_t yLow, int32_t yHigh);
extern GlyphPaint const kSep8GlyphBits, kSep16GlyphBits, kPal16GlyphBits;
extern GlyphPaintClipped const kSep8GlyphBitsClipped, kSep16GlyphBitsClipped, kPal16GlyphBitsClipped;

// A pixel cell written with colour c under write mask m by the four rules:
// stored, merged under the mask, combined, or combined under the mask.
inline void rasterPix32Write(VmContext* ctx, uint8_t* p, uint32_t c, uint32_t m, bool combine) {
    uint32_t cell;
    std::memcpy(&cell, p, 4);
    if (!combine)
        cell = m == ~0u ? c : (c & m) | (cell & ~m);
    else if (m == ~0u)
        renderCombineWords32Lanes8(ctx, &cell, c, 1);
    else
        renderCombineWords32Lanes8Masked(ctx, &cell, m, c & m, 1);
    std::memcpy(p, &cell, 4);
}
inline void rasterPix64Write(VmContext* ctx, uint8_t* p, uint64_t c, uint64_t m, bool combine) {
    uint64_t cell;
    std::memcpy(&cell, p, 8);
    if (!combine)
        cell = m == ~uint64_t(0) ? c : (c & m) | (cell & ~m);
    else if (m == ~uint64_t(0))
        renderCombineLanes16(ctx, &cell, c, 1);
    else
        renderCombineLanes16Masked(ctx, &cell, m, c & m, 1);
    std::memcpy(p, &cell, 8);
}

// The pixel formats' slot procedures, glyph and line painters.
int renderPix32FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape);
int renderPix64FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape);
int renderPix32DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds);
int renderPix64DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds);
int renderPix32FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds);
int renderPix64FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds);
int renderPix32ImageBegin(VmContext* ctx, BandBuffer* b, void* rows, ShapeObj* shape);
int renderPix64ImageBegin(VmContext* ctx, BandBuffer* b, void* rows, ShapeObj* shape);
int renderPix32ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t spp, void* state);
int renderPix64ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t spp, void* state);
int renderPix64ImageRow16(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                          const uint16_t* samples, int32_t width, int32_t spp, void* state);
int renderPix32ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row);
int renderPix64ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row);
int renderPix32SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                           uint64_t* mask);
int renderPix64SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                           uint64_t* mask);
int renderPix32GlyphBits(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask);
int renderPix64GlyphBits(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask);
int renderPix32GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderPix64GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
extern GlyphPaint const kPix32GlyphBits, kPix64GlyphBits;
extern GlyphPaintClipped const kPix32GlyphBitsClipped, kPix64GlyphBitsClipped;
int renderPix32Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask);
int renderPix64Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask);
// The clipped painters walk the clip's row groups run by run; their cells
// differ from the unclipped walk's where a steep walk's error term is an
// exact multiple of its step, and a shallow walk keeps its last column.
int renderPix32LineInShape(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg,
                           const uint64_t* word, const uint64_t* mask);
int renderPix64LineInShape(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const int64_t* seg,
                           const uint64_t* word, const uint64_t* mask);
extern LinePaint const kPix32Line, kPix64Line;
extern LinePaintClipped const kPix32LineClipped, kPix64LineClipped;

// The 1-bit halftoned format's line painters (thin lines are not screened).
// The 1-bit format's thin-line painter of one segment.
int renderHt1Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask);
extern LinePaint const kHt1Line;
extern LinePaintClipped const kHt1LineClipped;
// The packed 4-bit format's line painters.
extern LinePaint const kHt4Line;
extern LinePaintClipped const kHt4LineClipped;
