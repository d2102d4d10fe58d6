// Band buffers: the pixel memory one band of an output raster is painted into,
// its format key and the render-procedure table that paints each format; band
// memory with its rebase list; the colour levels, combine kernels and span
// fills shared by the formats.
//
// Every procedure takes the interpreter context first and answers 0 or an
// interpreter error code (a small value 8k + 2); procedures that answer a
// pointer answer the code in its place (vmIsCode). Marks come from documents:
// every painter writes only inside the band's rows and columns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "glyphruns.h"
#include "graphics.h"

struct BandBuffer;
struct ImageRowRecord;


// The render procedures of a format, called only through this table. An
// absent entry is null; fillShape, drawLines, fillGlyphs, imageRow8 and
// imageMaskRow are present in every format.
struct BandProcs {
    int (*fillShape)(VmContext* ctx, BandBuffer* band, ShapeObj* clip, ShapeObj* shape);
    // segments: count times x0, y0, x1, y1 in 1/4096 of a device pixel.
    int (*drawLines)(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const int64_t* segments, int32_t count,
                     ShapeObj* bounds);
    int (*fillGlyphs)(VmContext* ctx, BandBuffer* band, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                      ShapeObj* bounds);
    int (*imageBegin)(VmContext* ctx, BandBuffer* band, void* setup, ShapeObj* shape);
    int (*imageRow8)(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                     const uint8_t* samples, int32_t width, int32_t samplesPerPixel, void* state);
    int (*imageRow16)(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint16_t* samples, int32_t width, int32_t samplesPerPixel, void* state);
    int (*imageEnd)(VmContext* ctx, BandBuffer* band);
    int (*imageMaskRow)(VmContext* ctx, BandBuffer* band, ShapeObj* shape, const ImageRowRecord* row);
    // Called first by slots 0, 1, 2 and 7 with their slot number and arguments.
    int (*prePaint)(VmContext* ctx, BandBuffer* band, int slot, const void* arguments);
    // Operation 0 answers a paint case: -1 nothing to paint, -2 no memory, 0 solid
    // (fill word and write mask stored), 1 to 4 halftone cases.
    int (*selectPaint)(VmContext* ctx, BandBuffer* band, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                       uint64_t* mask);
    int (*releaseCaches)(VmContext* ctx, BandBuffer* band);
    int (*destroy)(VmContext* ctx, BandBuffer* band);
    int (*setMarkColour)(VmContext* ctx, BandBuffer* band, const ColourRecord* colour);
};

struct BandBuffer {
    const BandProcs* procs;
    uint32_t flags;
    VmValue colourantName;
    uint8_t colourantIndex[4];  // process index per component, 255 none
    uint8_t componentOf[4];
    uint64_t invertMask;
    uint64_t pageInvertMask;
    uint8_t colourModel;
    uint8_t bitsPerPixel;
    uint8_t halftoned;
    uint8_t ownsBuffer;
    uint8_t* buffer;
    uint64_t stride;
    uint64_t bufferStep;
    uint64_t size;
    uint32_t pixelShift;
    int32_t x0, x1, y0, y1;
    int32_t originX;  // -x0
    int32_t originY;  // 1 - y1: row y lies at buffer - (y + originY) * stride
    int32_t* shared;  // reference-counted lookup record, count first
    void* priv;
    void* layer;
};

struct BandRequest {
    uint32_t flags;
    VmValue colourantName;  // 0 keeps "Gray"
    uint8_t* buffer;        // the caller's pixel memory unless BR_ALLOCATE
    uint64_t stride;        // 0: computed
    uint64_t size;          // 0: computed
};

enum : uint32_t {
    BR_MODEL_MASK = 0x1f,
    BR_ONE = 0x20,
    BR_THREE = 0x40,
    BR_FOUR = 0x80,
    BR_INVERTED = 0x400,
    BR_FORMAT = 0x1000,
    BR_REBASE = 0x10000,
    BR_ALLOCATE = 0x20000,
    BR_KEY_MASK = 0xff8073e0,
};
inline constexpr uint32_t bandKey(uint32_t bits, uint32_t components) { return bits << 23 | BR_FORMAT | components; }

// A new band buffer for the request over the bounding box of boundsShape, or an
// error code: configurationerror when no format takes the request, VMerror.
// Nothing is left allocated on failure.
BandBuffer* bandCreate(VmContext* ctx, const BandRequest* request, const ShapeObj* boundsShape);
void bandFree(VmContext* ctx, BandBuffer* band);
inline bool bandIsError(const BandBuffer* b) { return vmIsCode(VmValue(uintptr_t(b))); }
inline int bandError(const BandBuffer* b) { return int(uintptr_t(b)); }
// The first byte of device row y.
inline uint8_t* bandRow(const BandBuffer* b, int32_t y) {
    return b->buffer - (int64_t(y) + b->originY) * int64_t(b->stride);
}

// The columns [x0, x1) and rows [y0, y1) that lie both in the band and in its pixel memory.
void bandPaintLimits(const BandBuffer* band, int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1);

// --- Band memory -------------------------------------------------------------------------------
void* arenaObtain(VmContext* ctx, int perWorker, uint64_t minimum, uint64_t wanted, uint64_t* given);
void arenaShrinkToUse(VmContext* ctx);
int arenaRegisterPointer(VmContext* ctx, void** variable);
int arenaRegisterIfArena(VmContext* ctx, void** variable);
void arenaUnregisterPointer(VmContext* ctx, void** variable);
// Frees the block and the rebase list (the context ends).
void arenaRelease(VmContext* ctx);

// --- Numeric conversions -----------------------------------------------------------------------
// mathFloorToInt (the runtime's) saturates to +-0x7fffffff from 2^31, NaN and infinities included.
// x rounded halves away from zero, in double precision.
int64_t mathRoundToInt64(float x);

// x rounded towards minus infinity, saturating at +-(2^63 - 1) (infinities and NaN too).
int64_t mathFloorToInt64(float x);

// --- Image rows --------------------------------------------------------------------------------
// The device footprint of one source row (the parallelogram of x in [0, width),
// y in [row, row + 1.05)) as up to three trapezoids, the valid ones the last
// count entries, top to bottom; count 0 when nothing is covered (a singular or
// non-finite matrix included).
struct ImageRowTrapezoid {
    int32_t firstRow;
    float leftX, leftSlope, rightX, rightSlope;  // edges at the centre of firstRow, advance per row
};
struct ImageRowTrapezoids {
    float inverse[6];     // device pixel centre to source, tx raised by (a + c) / 2
    int64_t sourceStepX;  // inverse a in 1/4096 of a sample
    int32_t count, capacity;
    ImageRowTrapezoid trapezoids[3];
    int32_t endRow;  // exclusive end of the last valid trapezoid
};
void renderImageRowTrapezoids(VmContext* ctx, const ShapeObj* shape, int32_t row, const float* matrix, int32_t width,
                              ImageRowTrapezoids* result);
// Nearest-sample placement of one row of band levels into a separation band
// (8-bit samples into 8- or 16-bit bands, 16-bit samples into 16-bit bands);
// row points at the source row index. Always 0.
int renderSepImageRow8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width);
// The nearest-sample placement of the halftoned formats: write(band, band
// column, device row, sample) for every pixel of the row's footprint inside the
// clip and the band; kind 3 takes the general placement.
// A format that paints whole runs gives span(band, band column, device row,
// samples, count, step): count pixels from the column rightwards, pixel i
// taking samples[i * step] (step 0: one sample for all); pixels are then
// placed a run at a time, the same pixels with the same samples.
using HtPixelWrite = void (*)(BandBuffer* band, int64_t column, int32_t y, uint8_t sample);
using HtSpanWrite = void (*)(BandBuffer* band, int64_t column, int32_t y, const uint8_t* samples, int32_t count,
                             int32_t step);
void renderHtImagePlace(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                        const uint8_t* samples, int32_t width, HtPixelWrite write, HtSpanWrite span = nullptr);
// The same for four-byte samples (R, G, B and a byte not read).
using HtPixelWrite32 = void (*)(BandBuffer* band, int64_t column, int32_t y, uint32_t sample);
using HtSpanWrite32 = void (*)(BandBuffer* band, int64_t column, int32_t y, const uint32_t* samples, int32_t count,
                               int32_t step);
void renderHtImagePlace32(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                          const uint32_t* samples, int32_t width, HtPixelWrite32 write, HtSpanWrite32 span = nullptr);
int renderSepImageRow16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                        const uint16_t* samples, int32_t width);
// The placements one by one, for each member (8-bit band of 8-bit samples,
// 16-bit band of 8-bit and of 16-bit samples): general (kind 0), general in
// double precision (kind 3), the axis dispatch (kind 1 runs, any other
// columns), the run painter (columns [x0, x1) of rows [ys, ye)), the column
// painter (columns [c0, c1) of rows [ys, ye)) and the column walk (columns
// [lo, hi) under a clip of one span a row group).
void renderSep8ImageGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                            const uint8_t* samples, int32_t w);
void renderSep8ImageGeneralPrecise(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                                   const uint8_t* samples, int32_t w);
void renderSep8ImageAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
                         const uint8_t* samples, int32_t w);
void renderSep8ImageRun(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                        const float* m, const uint8_t* samples, int32_t w);
void renderSep8ImageColumn(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                           const float* m, const uint8_t* samples, int32_t w);
void renderSep8ImageColumnWalk(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                               const float* m, const uint8_t* samples, int32_t w);
void renderSep16ImageGeneral8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                              const uint8_t* samples, int32_t w);
void renderSep16ImageGeneralPrecise8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r,
                                     const float* m, const uint8_t* samples, int32_t w);
void renderSep16ImageAxis8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                           int kind, const uint8_t* samples, int32_t w);
void renderSep16ImageRun8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                          const float* m, const uint8_t* samples, int32_t w);
void renderSep16ImageColumn8(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                             const float* m, const uint8_t* samples, int32_t w);
void renderSep16ImageColumnWalk8(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                                 const float* m, const uint8_t* samples, int32_t w);
void renderSep16ImageGeneral16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                               const uint16_t* samples, int32_t w);
void renderSep16ImageGeneralPrecise16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r,
                                      const float* m, const uint16_t* samples, int32_t w);
void renderSep16ImageAxis16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                            int kind, const uint16_t* samples, int32_t w);
void renderSep16ImageRun16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye,
                           const float* m, const uint16_t* samples, int32_t w);
void renderSep16ImageColumn16(VmContext* ctx, BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye,
                              const float* m, const uint16_t* samples, int32_t w);
void renderSep16ImageColumnWalk16(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t lo, int32_t hi,
                                  const float* m, const uint16_t* samples, int32_t w);

// A row of four-byte colours into the 16-bit palette: palette indices (the
// last three pixels looked back on), then placed; 0, or VMerror without memory
// for the index row. A colour the palette refuses drops the row (0).
int renderPal16ImageRow(VmContext* ctx, BandBuffer* band, ShapeObj* clip, void* row, const float* matrix, int kind,
                        const uint8_t* pixels, int32_t width);
// Its placements of the indices: general (kind 0), the axis dispatch (kind 1
// runs, others columns), the run and column painters of one clip span.
void renderPal16ImageGeneral(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m,
                             const uint16_t* indices, int32_t w);
void renderPal16ImageAxis(BandBuffer* band, const ShapeObj* clip, int32_t r, const float* m, int kind,
                          const uint16_t* indices, int32_t w);
void renderPal16ImageRun(BandBuffer* band, int32_t x0, int32_t x1, int32_t ys, int32_t ye, const float* m,
                         const uint16_t* indices, int32_t w);
void renderPal16ImageColumn(BandBuffer* band, int32_t c0, int32_t c1, int32_t ys, int32_t ye, const float* m,
                            const uint16_t* indices, int32_t w);

// --- Colour levels -----------------------------------------------------------------------------
// Levels are amounts of light: 0xfffe white, 0 full ink, 0xffff a colourant left untouched.
uint16_t colourSeparationLevel(VmContext* ctx, int processIndex, VmValue colourant);
uint16_t colourTintTableLevel(VmContext* ctx, VmValue colourant);
int colourDeviceNIsProcessSet(VmContext* ctx, const ColourRecord* colour);
uint16_t renderBandColourLevel(VmContext* ctx, const BandBuffer* band);
// 1, or -1 when nothing is to be painted.
int renderColourPixel32(VmContext* ctx, const BandBuffer* band, uint8_t pixel[4], uint32_t* writeMask,
                        uint32_t* laneMask);
// The same decisions with 16-bit channels: positions 0 and 1 in the first mask
// word, 2 and 3 in the second, 16 bits each.
int renderColourPixel64(VmContext* ctx, const BandBuffer* band, uint16_t pixel[4], uint32_t writeMask[2],
                        uint32_t laneMask[2]);
// The palette index of the current colour, or -1.
int32_t renderColourIndex16(VmContext* ctx, BandBuffer* band);
int32_t renderPaletteIndex(VmContext* ctx, BandBuffer* band, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3);
int renderPaletteCreate(VmContext* ctx, BandBuffer* band);
// The cube palette of an 8-bit palettised band over entries first .. first + count - 1.
int renderPaletteCreate8(VmContext* ctx, BandBuffer* band, int32_t first, int32_t count);

// The shared level table of the packed 4-bit halftoned format: for a level v,
// the lower of the two halftone levels it lies between, its position between
// them (0..255) and the expansion table choosing one of the two for eight pixels.
struct HtLevelTable {
    int32_t refs;
    const uint32_t* expand[256];          // the table of level lower[v]
    const uint32_t* expandReversed[256];  // expand[255 - w]
    int32_t lower[256];
    int32_t screen[256];
    int32_t screenInverted[256];  // 255 - screen[255 - w]
};
// Expansion table i: entry k holds eight nibbles, nibble j = i + bit j of k.
extern const uint32_t (&htExpansionTables)[15][256];
// The level table over 16 breakpoints (increasing, 0 to 255) for a 4-bit band;
// rangecheck for another depth or unusable breakpoints, VMerror.
int renderPaletteCreate4(VmContext* ctx, BandBuffer* band, const int32_t breakpoints[16]);

// The shared cube palette: a colour cube of n levels per channel and a grey ramp.
struct CubePalette {
    int32_t refs;
    uint8_t colours[3][256];   // first, second and third channel of every entry
    uint16_t channel[3][256];  // per channel value: index contribution (low byte), position to the next level (high byte)
    int32_t grey[256];         // position << 16 | upper grey entry << 8 | lower grey entry
    int32_t strides[3];        // 1, n * n, n
};

// The 16-bit colour index table of the palette formats (shared).
struct ColourIndexEntry {
    uint8_t colour[4];
    ColourIndexEntry* next;
};
struct ColourIndexTable {
    int32_t refs;
    int32_t count;
    int32_t fullPolicy;  // 0, 1 or 2: the answer when full; bit 4 single-colour mode
    int32_t shift;
    ColourIndexEntry* heads[65536];
    ColourIndexEntry entries[65536];
};

// --- Combine kernels ---------------------------------------------------------------------------
// screenTable[a][b] = a + b - ceil(a * b / 255).
extern const uint8_t (&screenTable)[256][256];
uint64_t* renderCombineLanes16(VmContext* ctx, uint64_t* words, uint64_t source, int64_t count);
uint64_t* renderCombineLanes16Masked(VmContext* ctx, uint64_t* words, uint64_t mask, uint64_t source, int64_t count);
uint64_t* renderCombineLanes8(VmContext* ctx, uint64_t* words, uint64_t source, int64_t count);
uint64_t* renderCombineLanes8Masked(VmContext* ctx, uint64_t* words, uint64_t mask, uint64_t source, int64_t count);
uint32_t* renderCombineWords32Lanes8(VmContext* ctx, uint32_t* words, uint32_t source, int64_t count);
uint32_t* renderCombineWords32Lanes8Masked(VmContext* ctx, uint32_t* words, uint32_t mask, uint32_t source,
                                           int64_t count);
uint32_t* renderCombineWords32Lanes16(VmContext* ctx, uint32_t* words, uint32_t source, int64_t count, int high);
uint32_t* renderCombineWords32Lanes16Masked(VmContext* ctx, uint32_t* words, uint32_t mask, uint32_t source,
                                            int64_t count, int high);
uint16_t* renderCombineValues16(VmContext* ctx, uint16_t* values, const uint8_t* source, int64_t count);
uint16_t* renderCombineValues16Xor(VmContext* ctx, uint16_t* values, const uint8_t* a, const uint8_t* b,
                                   int64_t count);
uint8_t* renderCombineBytes(VmContext* ctx, uint8_t* bytes, uint8_t source, int64_t count);

// Eight 8-bit pixels of a band word under a mask byte: stored, or combined
// through the paint mode while the combine flag is set.
extern const uint64_t (&byteLaneMasks)[256];
void renderWriteByteLanes(VmContext* ctx, uint8_t* word, uint32_t mask, uint64_t source);

// --- Glyph lists ---------------------------------------------------------------------------------
// A painter of one glyph; the clipped ones paint only rows [yLow, yHigh) and columns [xLow, xHigh).
using GlyphPaint = int (*)(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                           const uint64_t* mask);
using GlyphPaintClipped = int (*)(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                  const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
// Run-coded glyphs go to the packed painters when given, else are unpacked
// into the glyph scratch bitmap for the plain ones.
int renderGlyphList(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyphs, int32_t count, const uint64_t* word,
                    const uint64_t* mask, GlyphPaint paint, GlyphPaint packed = nullptr);
int renderGlyphListClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyphs, int32_t count,
                           const ShapeObj* clip, const uint64_t* word, const uint64_t* mask, GlyphPaint paint,
                           GlyphPaintClipped clipped, GlyphPaint packed = nullptr,
                           GlyphPaintClipped packedClipped = nullptr);
// A run-coded glyph painted from its runs as spans (rows [yLow, yHigh), columns
// [xLow, xHigh) for the clipped one); 0 or the decoder's rangecheck.
int renderPackedGlyph(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word);
int renderPackedGlyphClipped(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, int32_t yLow,
                             int32_t yHigh, int32_t xLow, int32_t xHigh, const uint64_t* word);
int renderPackedGlyphEntry(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                           const uint64_t* mask);
int renderPackedGlyphClippedEntry(VmContext* ctx, BandBuffer* band, const GlyphPlacement* glyph, const uint64_t* word,
                                  const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
// The plain form of a run-coded glyph in the context's scratch bitmap (kept
// until renderFreeScratch or another glyph); 0, VMerror or the decoder's error.
int glyphCacheUnpack(VmContext* ctx, const CachedGlyph* glyph, const CachedGlyph** plain);

// --- Thin lines ---------------------------------------------------------------------------------
// A painter of one segment (x0, y0, x1, y1 in 1/4096 pixel); the clipped one paints only inside the clip.
using LinePaint = int (*)(VmContext* ctx, BandBuffer* band, const int64_t* segment, const uint64_t* word,
                          const uint64_t* mask);
using LinePaintClipped = int (*)(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const int64_t* segment,
                                 const uint64_t* word, const uint64_t* mask);
// The clipped line painter of the 1-bit, packed, 8-bit and 16-bit formats: the
// segment's pixels that lie in the clip's spans, as bit runs of the band's
// pixels (combined while the combine flag is set). The write mask is not read.
int renderLineSegmentClipped(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const int64_t* segment,
                             const uint64_t* word, const uint64_t* mask = nullptr);
int renderLineList(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const int64_t* segments, int32_t count,
                   const ShapeObj* bounds, const uint64_t* word, const uint64_t* mask, LinePaint paint,
                   LinePaintClipped clipped);
// Whether the page device draws a stroke of the path under the current
// graphics state as thin lines (a line walk, one pixel a row or a column)
// rather than filling its outline, its bands taken to draw lines.
bool renderStrokeDrawnAsLines(VmContext* ctx, const PathObj* path);
// A thin-line stroke as the page device draws it: the path (cut to the far
// coordinate limits when it reaches past them) as segments of 1/4096 pixel,
// curves flattened at the graphics state's flatness, handed to the sink in
// batches of at most 100 with the box their pixels lie in (x0, y0, x1, y1).
// The sink's first error ends the walk and is returned.
using ThinLineSink = int (*)(VmContext* ctx, void* user, const int64_t* segments, int32_t count, const int32_t* box);
int renderThinStroke(VmContext* ctx, PathObj* path, ThinLineSink sink, void* user);
// The pixels the line walk of a thin-line stroke of the path paints inside
// the clip, as a span shape (one reference), or an error code.
VmValue renderThinStrokeShape(VmContext* ctx, PathObj* path, ShapeObj* clip);

// --- Span fills ----------------------------------------------------------------------------------
int renderFillSpans(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word);
int renderFillSpansMasked(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                          const uint64_t* mask);

// --- Image-mask rows -----------------------------------------------------------------------------
// A fill of a span shape as the span-fill bodies do it (tile: a halftone tile body's, else unused).
using MaskFill = int (*)(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                         const uint64_t* mask, const void* tile);
int renderMaskRow(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                  const uint64_t* word, const uint64_t* mask);
int renderMaskRowAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                      const uint64_t* word, const uint64_t* mask);
// Kind 1 runs on rows [y0, y1) inside the clip span [c0, c1).
int renderMaskRowRunsFlat(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                          const ImageRowRecord* row, const uint64_t* word);
int renderMaskRowRunsMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                            const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask);
// Kind 1 runs painted from the row word of a one-word halftone tile.
struct HalftoneTile;
int renderMaskRowRunsTile(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                          const ImageRowRecord* row, const HalftoneTile* tile);
// Kind 1 runs as rectangles through the fill (the edge table made with offset 0: device columns).
int renderMaskRowRects(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t c0, int32_t c1,
                       const ImageRowRecord* row, const uint64_t* word, const uint64_t* mask, MaskFill fill,
                       const void* tile);
int renderMaskColumn(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                     const uint64_t* word, const uint64_t* mask);
// Kind 2 under a clip that is no rectangle but has one span in every row
// group: each run once, against the groups it meets (the edge table made).
int renderMaskColumnRectClip(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                             int32_t x0, int32_t x1, const uint64_t* word, const uint64_t* mask);
int renderMaskColumnRects(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                          const uint64_t* word, const uint64_t* mask, MaskFill fill, const void* tile);
int renderMaskRowByPath(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                        const uint64_t* word, const uint64_t* mask, MaskFill fill, const void* tile);
int renderMaskRowByPathFlat(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                            const uint64_t* word, const uint64_t* mask);
// Entry i of the context's sample edge table = (offset + nearest(origin + i * step)) << shift,
// i = 0 .. count; kept while the key stays the same, another key frees it first. 0, VMerror or rangecheck.
int renderMaskEdgeTable(VmContext* ctx, float step, float origin, int32_t count, int32_t shift, int32_t offset);
// Frees the edge table and the glyph scratch bitmap (at the end of every image).
void renderFreeScratch(VmContext* ctx);

// --- Buffer utilities ----------------------------------------------------------------------------
void bufferReverseBits(uint8_t* bytes, size_t length);
void bufferSwapNibbles(uint8_t* bytes, size_t length);
void bufferInvertBytes(uint8_t* bytes, size_t length);
void bufferCopyInverted(const uint8_t* source, uint8_t* destination, size_t length);
int objNumberToUnit(VmContext* ctx, VmValue value, float* out);

// --- Contone formats -----------------------------------------------------------------------------
extern const BandProcs kSep8Procs;
extern const BandProcs kSep16Procs;
extern const BandProcs kPal16Procs;
struct Pal16Private {
    int32_t cachedWidth;  // -1: no row
    uint16_t* indexRow;
};

// --- Sample converters ---------------------------------------------------------------------------
// A run of count pixels of colour samples (8 or 16 bits, 16-bit ones low byte
// first) into device pixels: four channels at the positions order gives
// (bytes of a 4-byte pixel, or 16-bit lanes of an 8-byte one; order null is
// {0, 1, 2, 3}). paintMask: 0xff in the byte of every channel the colour
// paints. 0, or VMerror when DeviceN samples could not be reordered.
int renderSamplesToCMYK(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                        const int8_t* order, uint64_t* paintMask, int bits);
int renderSamplesToRGB(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                       const int8_t* order, uint64_t* paintMask, int bits);
int renderSamplesToCMY(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count, void* dst,
                       const int8_t* order, uint64_t* paintMask, int bits);
// Whether renderSamplesToRGB puts 8-bit samples of colour into cells as they
// are (RGB without tables): byte order[c] of a cell component c, order[3]
// 255. Its paint mask is then 0xffffffff.
bool renderRgbCellsArePlain(VmContext* ctx, const ColourRecord* colour, const int8_t* order);
// One separation of a run (one value per pixel, 255 no colourant). status: 0
// written, 1 the samples are the separation (nothing written), -1 unpainted.
int renderSamplesToSeparation(VmContext* ctx, int32_t* status, const uint8_t* samples, const ColourRecord* colour,
                              int32_t count, void* dst, VmValue colourant, int model, int bits);
// DeviceN samples of fewer than components colourants, all process ones of the
// model, copied into a new run of that model (1; the caller frees it); 0 left
// as they are; *samples null when memory ran out.
int renderReorderDeviceNSamples(VmContext* ctx, void** samples, const ColourRecord* colour, int32_t count, int bits,
                                int components);
// The forms of the second part: CMYK, RGB at 8 or 16 bits, RGB of 16-bit samples.
int renderSamplesToPacked4Bit(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags, int bits);
int renderSamplesToPacked8Bit(VmContext* ctx, const uint8_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags, int bits);
int renderSamplesToPacked1Bit(VmContext* ctx, const uint16_t* samples, const ColourRecord* colour, int32_t count,
                              void* out, const int8_t* order, uint64_t* flags);

// --- Pixel formats (32-bit and 64-bit cells) -----------------------------------------------------
extern const BandProcs kPix32Procs;
extern const BandProcs kPix64Procs;
// Rendering switch: overprint simulation (image rows combine under the lane
// mask their imageBegin stored).
constexpr uint32_t kRenderOverprintSimulation = 0x100;
// A 16-bit colour level (0 .. 65534) stretched to the full 16 bits.
uint16_t renderPix64Component(uint16_t v);
// Image rows of the pixel formats; writeMask as the slots receive it.
void renderPix32ImageGeneral(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                             const uint32_t* samples, int32_t width, uint64_t writeMask);
void renderPix32ImageAxis(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                          const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageGeneral8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                              const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageGeneral16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                               const uint64_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageAxis8(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                           const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageAxis16(VmContext* ctx, BandBuffer* band, ShapeObj* clip, int32_t row, const float* matrix,
                            int kind, const uint64_t* samples, int32_t width, uint32_t writeMask);
// Their run painters (kind 1: one clip span, rows [y0, y1)) and column
// painters (kind 2: columns [x0, x1) of one row group's rows).
void renderPix32ImageRun(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                         const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix32ImageColumn(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                            const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageRun8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                          const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageColumn8(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                             const float* matrix, const uint32_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageRun16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                           const float* matrix, const uint64_t* samples, int32_t width, uint32_t writeMask);
void renderPix64ImageColumn16(VmContext* ctx, BandBuffer* band, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                              const float* matrix, const uint64_t* samples, int32_t width, uint32_t writeMask);
// Image-mask rows of the 64-bit format in whole cells (C, M: the fill and
// write-mask pairs): kind 1, its runs inside one clip span, kind 2, kind 2
// under a clip of one span a row group, any other placement by the row's path.
int renderPix64MaskRowAxis(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                           const uint64_t* C, const uint64_t* M);
int renderPix64MaskRowRuns(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t spanX0, int32_t spanX1,
                           const ImageRowRecord* row, const uint64_t* C);
int renderPix64MaskRowRunsMasked(VmContext* ctx, BandBuffer* band, int32_t y0, int32_t y1, int32_t spanX0,
                                 int32_t spanX1, const ImageRowRecord* row, const uint64_t* C, const uint64_t* M);
int renderPix64MaskColumn(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                          const uint64_t* C, const uint64_t* M);
void renderPix64MaskColumnOneSpan(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                                  int32_t x0, int32_t x1, const uint64_t* C, const uint64_t* M);
int renderPix64MaskRowByPath(VmContext* ctx, BandBuffer* band, const ShapeObj* clip, const ImageRowRecord* row,
                             const uint64_t* C, const uint64_t* M);
// Filled spans of 64-bit cells with the fill pair (and write-mask pair).
int renderPix64FillSpans(VmContext* ctx, BandBuffer* band, const ShapeObj* area, const uint64_t* fill);
int renderPix64FillSpansMasked(VmContext* ctx, BandBuffer* band, const ShapeObj* area, const uint64_t* fill,
                               const uint64_t* mask);
