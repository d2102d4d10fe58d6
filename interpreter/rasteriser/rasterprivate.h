// Internals shared by the rasteriser's sources and its tests.
#pragma once

#include "band.h"
#include <cstring>

#include "vmcore.h"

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
