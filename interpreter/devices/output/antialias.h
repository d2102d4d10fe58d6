// The reduction of the anti-aliased output: rows rendered at f times the
// resolution become output rows by a box filter (the mean of f x f samples)
// or a triangle filter (a tent over 2f x 2f samples, in fixed point through
// look-up tables). Samples are cells of the band raster: 1 or 2 bytes (8, 16
// bits), 4 bytes (24, 32 bits) or four 16-bit words (48, 64 bits).
#pragma once

#include <cstdint>

struct VmContext;

struct AaFilter {
    int32_t factor = 0;   // f
    int32_t kind = 0;     // 0 box, 1 triangle
    int32_t window = 0;   // W: f (box) or 2f (triangle)
    int32_t margin = 0;   // m: 0 (box) or (f + 1) / 2
    int32_t bits = 0;     // bits per pixel of the rows
    int32_t cell = 0;     // bytes per pixel of the rows
    int32_t channels = 0; // components per cell
    bool wide = false;    // 16-bit components
    bool premultiply = false;  // 32 and 64 bits on an RGB page: the last component is alpha
    // Triangle: f x f tables (cell (r, s) at r * f + s, (s, r) sharing (r, s)'s), of
    // `entries` entries each: entry k is k times the cell's weight, rounded.
    uint32_t** tables = nullptr;
    uint32_t* storage = nullptr;
    int32_t entries = 0;
};

// 0, or 1 when the depth has no reduction rule (8, 16, 24, 32, 48 and 64 bits
// have), the factor is outside 1 to 64, 16-bit samples meet the triangle
// filter with a factor other than 2 or 4, or the tables cannot be allocated.
int aaFilterInit(VmContext* ctx, AaFilter* filter, int32_t factor, int32_t kind, int32_t bits);
void aaFilterFree(VmContext* ctx, AaFilter* filter);

// One output row from the window's sample rows, top row first: W rows for
// the triangle filter (the first m rows above the output row's own), f for
// the box filter. Sample columns outside 0 .. sampleWidth - 1 repeat the edge
// column; outWidth pixels are written.
void aaReduceRow(const AaFilter* filter, const uint8_t* const* rows, int32_t sampleWidth, uint8_t* out,
                 int32_t outWidth);
