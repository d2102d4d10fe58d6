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
    const ShapeBand* g = shapeFindRow(clip, y);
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

// The contone formats' glyph painters (the unclipped ones limit themselves to the band).
extern GlyphPaint const kSep8GlyphBits, kSep16GlyphBits, kPal16GlyphBits;
extern GlyphPaintClipped const kSep8GlyphBitsClipped, kSep16GlyphBitsClipped, kPal16GlyphBitsClipped;
// The contone formats' line painters (every pixel kept inside the band's memory).
extern LinePaint const kSep8Line, kSep16Line, kPal16Line;
extern LinePaintClipped const kSep8LineClipped, kSep16LineClipped, kPal16LineClipped;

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

// The pixel formats' glyph and line painters.
extern GlyphPaint const kPix32GlyphBits, kPix64GlyphBits;
extern GlyphPaintClipped const kPix32GlyphBitsClipped, kPix64GlyphBitsClipped;
extern LinePaint const kPix32Line, kPix64Line;
extern LinePaintClipped const kPix32LineClipped, kPix64LineClipped;

// The 1-bit halftoned format's line painters (thin lines are not screened).
extern LinePaint const kHt1Line;
extern LinePaintClipped const kHt1LineClipped;
// The packed 4-bit format's line painters.
extern LinePaint const kHt4Line;
extern LinePaintClipped const kHt4LineClipped;
