// The halftoned band formats: what a paint takes from the screen of the
// buffer's colourant, and the formats' private records.
#pragma once

#include "band.h"
#include "screen.h"

// The bits a paint gives the band: a solid word (kind 0), a threshold screen's
// level pattern (kind 2) or a stochastic screen's (kind 4).
struct Ht1Source {
    int32_t kind = 0;
    uint64_t solid = 0;
    const HalftoneScreen* screen = nullptr;
    const uint64_t* pattern = nullptr;
    int64_t words = 0;  // 64-bit words per pattern row
    // The 64 pixels from band column column (a multiple of 64) of device row y.
    uint64_t bits(int64_t column, int32_t y) const;
    // The bit of an image sample at a pixel: the bit of the sample's level pattern.
    bool bit(int64_t column, int32_t y, uint8_t sample, uint64_t invert) const;
};

struct Ht1Private {
    uint32_t screenId;  // 0: none
    int32_t tileLevel;  // -1 at open
    Ht1Source paint;    // the paint selectPaint chose
    Ht1Source image;    // the screen of the image rows
};

// The screen of the band's colourant with the pattern of a level (level < 0:
// the screen alone): the paint case 2 or 4, or -2 without screen or memory.
int renderHtSelectScreen(VmContext* ctx, BandBuffer* b, int level, Ht1Source* out);
// Columns [x0, x1) of device row y (cut to the band) from the source.
void renderHt1SpanRow(BandBuffer* b, const Ht1Source& src, int32_t y, int32_t x0, int32_t x1);
int renderHt1FillScreened(BandBuffer* b, const Ht1Source& src, const ShapeObj* shape);
int renderHt1SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask);
int renderHt1ReleaseCaches(VmContext* ctx, BandBuffer* b);
int renderHt1Destroy(VmContext* ctx, BandBuffer* b);
extern const BandProcs kHt1Procs;

// What the screened formats share but their painters: glyph lists through
// the paint selectPaint chooses, kind 1 mask rows placed by the edge table
// and filled by the format's fill, and image-mask rows of every kind.
int renderHtFillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                       ShapeObj* bounds, GlyphPaint paint, GlyphPaintClipped clipped);
int renderHtMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const ImageRowRecord* row, MaskFill fill);
int renderHtImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row, MaskFill fill);

// The packed 4-bit format: every level between two of its sixteen values is a
// mixture of the two, chosen pixel by pixel by the screen at the level the
// shared level table gives.
struct Ht4Paint {
    Ht1Source src;                 // kind 0: the solid word in src.solid
    const uint32_t* expand = nullptr;  // eight pattern bits to eight nibbles
};
struct Ht4Private {
    uint32_t screenId;
    int32_t tileLevel;      // -1 at open
    Ht4Paint paint;
    Ht1Source image;        // the screen of the image rows
    int32_t* sharedRef;     // the second reference to the level table
};
int renderHt4SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask);
int renderHt4FillScreened(BandBuffer* b, const Ht4Paint& paint, const ShapeObj* shape);
extern const BandProcs kHt4Procs;

// The 8-bit dithered palette format (key 8 << 23 | 0x1000 | 0x40): indices of
// the shared cube palette; a colour between two levels of a component takes
// the upper or lower level by that component's screen (Red, Green, Blue; the
// Gray screen and the gray ramp when R = G = B). Phases are taken at device
// columns, so bands of any origin dither in register.
struct Pal8Dither {
    int32_t kind = 0;           // 0 solid, 1 gray ramp, 2 three screens
    uint8_t solid = 0;          // kind 0
    uint8_t lower = 0, upper = 0;  // kind 1
    int32_t level[3] = {0, 0, 0};  // L per component (kind 1: the first)
    int32_t part[3] = {0, 0, 0};   // the upper levels' index parts
    int32_t step[3] = {0, 0, 0};
    const HalftoneScreen* screens[3] = {nullptr, nullptr, nullptr};
    // The index of device pixel (x, y).
    uint8_t pixel(int64_t x, int32_t y) const;
};
struct Pal8Private {
    int32_t screenIds[4];
    Pal8Dither paint;
    const HalftoneScreen* image[4];  // the Red, Green, Blue and Gray screens of the image rows
};
// The dither of (R, G, B) over the band's palette: 0 solid, 1 screened,
// -2 no screen, -3 a stochastic screen.
int renderPal8Dither(VmContext* ctx, BandBuffer* b, int r, int g, int bl, Pal8Dither* out);
extern const BandProcs kPal8Procs;
