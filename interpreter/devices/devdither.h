// "@dither": the filter device of the dither output. Sampled images are
// painted into the 8-bit gray plane of the band and, at their end, diffused
// into the one-bit plane inside their visible area; everything else paints
// the one-bit plane as usual.
#pragma once

#include <cstdint>

#include "devices.h"

struct ShapeObj;

extern const DeviceDescriptor kDevDither;

// The error rows of a page: one row per image of a band (images are counted
// in display-list order, so an image gets the same row in every band).
struct DitherErrors {
    int32_t capacity;
    int32_t** rows;      // capacity entries, none until an image needs its row
    int32_t rowLength;   // integers a row: the gray row's bytes plus one
    int32_t imageCounter;
};
void ditherFreeErrors(VmContext* ctx, DitherErrors* errors);

// The two planes of the band in progress.
struct DitherPlanes {
    const uint8_t* gray;  // 8-bit samples
    int64_t grayStride;   // bytes from row y to row y + 1 (negative when rows lie top down); at least width
    uint64_t* bits;       // pixel x in bit x % 64 of word x / 64
    int64_t bitWords;     // words from row y to row y + 1, likewise; at least (width + 63) / 64
    uint64_t background;  // the one-bit raster's background word
    int32_t firstRow;     // device row of the planes' first row
    int32_t rows;
    int32_t width;        // pixels of a row
    DitherErrors* errors;
};

// Diffuses the gray samples inside the area into the one-bit plane with the
// image's error row (made, or the array grown by 5, when needed): 0, VMerror
// or rangecheck for planes that do not hold their width.
int ditherDiffuse(VmContext* ctx, const ShapeObj* area, DitherPlanes* planes);

// How "@dither" finds the planes at an image's end; the dither output sets
// it. Without one, or when it answers fewer than two planes, the image's end
// is configurationerror.
extern int (*ditherPlaneSource)(VmContext* ctx, DitherPlanes* planes);
