// Internals shared by the rasteriser's sources and its tests.
#pragma once

#include "band.h"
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
