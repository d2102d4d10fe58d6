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

struct HalftoneTile;
struct HtRun;
// Which sample each pixel of a row along device rows takes where samples are
// narrower than pixels: count pixels take the samples base + code, base +
// code + 1, ...; a negative code c gives them NOT c, NOT c + 1, ... and sets
// base to NOT c with its low three bits cleared. base starts at 0.
struct HtSampleMap {
    int32_t code;
    int32_t count;
};
// Where the samples of an image's rows fall, kept from row to row of one
// image along device rows or columns: each further row only takes the level
// patterns (values, colours) of its own samples. imgRunsWidth -1 rebuilds all.
template <class Run>
struct HtImageRuns {
    Run* imgRuns;            // imgRunsWidth + 1 entries
    Run* imgRunsEnd;         // end of the valid entries (rows along columns)
    int32_t imgRunsWidth;
    HtSampleMap* imgMap;     // imgMapCount + 1 entries
    int32_t imgMapCount;
    HtSampleMap* imgMapCursor;
    HtSampleMap* imgMapEnd;
    int32_t imgRunsClipped;  // 1 when the runs were made for a clipped span
    float imgMatrix[6];      // the matrix the runs were made for
    int32_t imgLastRow;
    int32_t imgClipX0, imgClipX1;
    int32_t imgRunsRoom;     // entries imgRuns holds
};
// Where the rows of a screened paint are being made: rows run downwards from
// topRow - 1; the phase is that of column firstColumn of row topRow - 1
// (threshold screens: phase column and row; angled screens: cell position,
// 20 fraction bits, quarter rows).
struct TileWalk {
    int32_t active;       // 1 once set up
    int32_t topRow;
    int32_t level;        // 1 to 254
    int32_t phaseX;
    int32_t phaseY;
    const HalftoneScreen* screen;
    const uint8_t* thresholdRow;  // the thresholds of phase row 0
};
struct Ht1Private : HtImageRuns<HtRun> {
    uint32_t screenId;  // 0: none
    int32_t tileLevel;  // -1 at open
    Ht1Source paint;    // the paint selectPaint chose
    Ht1Source image;    // the screen of the image rows
    HalftoneTile* tile;      // the periodic tile of the paint (case 1), or none
    TileWalk walk;           // the screened paint of cases 2 to 4
    TileWalk savedWalk;
    int32_t tileIsWindow;    // 0: the tile serves the same screen and level again unchanged
    int32_t paintCase;       // what selectPaint answered last
    uint64_t tileInvert;     // the polarity the tile's rows were made with
};
// The band word k of scanline y a screened paint gives.
using HtWordSource = uint64_t (*)(const void* paint, int64_t k, int32_t y);
// Makes every row of a tile (of the window [windowBase - rows, windowBase)).
using HtRowsSource = void (*)(const void* paint, HalftoneTile* t);
// Where a screened format keeps its tile and what it was made for; rows, when
// given, makes the tile's rows in place of the word source.
struct HtTileState {
    HalftoneTile** tile;
    uint32_t* screenId;
    int32_t* tileLevel;
    int32_t* tileIsWindow;
    uint64_t* tileInvert;
    HtRowsSource rows = nullptr;
    const void* rowsPaint = nullptr;
    // A screen narrower than the band whose rows repeat unshifted always gets
    // its periodic tile, however tall: copying it beats the pattern walk.
    bool tileNarrowScreens = false;
};
// The periodic tile of a screened paint (case 1), made from the paint's words
// or reused when screen, level and polarity are those it was made for: 1; 2
// when the screen is better painted straight from its pattern; -2 without
// memory. A fill from the tile gives the words the source gives.
// A screen that repeats too late for a periodic tile gets a window tile of
// its height from the top of bounds (or the band) down.
int renderHtPrepareTile(VmContext* ctx, BandBuffer* b, const HalftoneScreen* s, int level, HtWordSource source,
                        const void* paint, const HtTileState& state, const ShapeObj* bounds);
// The rows of the window [windowBase - rows, windowBase), every word from the source.
void htFillWindowRows(HalftoneTile* t, HtWordSource source, const void* paint);
// selectPaint operations 1 to 3 on a window tile (s: the screen whose brick
// shift the rows rotate by, or none to make them again): 1 moves it down n windows,
// 2 back to the saved window, 3 saves it. Rows move by rotation inside the
// screen's period where the row holds one, else are made again. 0.
int renderHtMoveWindow(const HalftoneScreen* s, int operation, int n, HtWordSource source, const void* paint,
                       HalftoneTile* t, HtRowsSource rows = nullptr, const void* rowsPaint = nullptr);
// Window-tile rows of the 1-bit format from the walk (phase of the window's
// first column on row topRow - 1): a threshold screen's row from its level
// pattern along the row runs for the words of the smallest multiple of its
// period that needs two words, the rest copied from one such multiple to the
// left; a stochastic screen's row of device row walk topRow - 1.
void renderHt1ThresholdTileRow(int64_t firstColumn, int64_t endColumn, uint8_t* rowData, const TileWalk* walk);
void renderHt1StochasticTileRow(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                                const TileWalk* walk);
// Every row of the tile of a threshold screen from the walk, the walk set to
// the window's top (walk: a TileWalk, its phase stepped down the rows).
void renderHt1ThresholdTileRows(const void* walk, HalftoneTile* t);

// The screen of the band's colourant with the pattern of a level (level < 0:
// the screen alone): the paint case 2 or 4, or -2 without screen or memory.
int renderHtSelectScreen(VmContext* ctx, BandBuffer* b, int level, Ht1Source* out);
// The thresholds of pixels [x, x + n) of device row y (as htThresholdAt
// gives them), in a buffer of the thread's that the next call reuses; none
// for a stochastic screen.
uint8_t* renderHtSpanThresholds(const HalftoneScreen* s, int64_t x, int32_t y, int32_t n);
// Columns [x0, x1) of device row y (cut to the band) from the source.
void renderHt1SpanRow(BandBuffer* b, const Ht1Source& src, int32_t y, int32_t x0, int32_t x1);
int renderHt1FillScreened(BandBuffer* b, const Ht1Source& src, const ShapeObj* shape);
// The case painters of a screened paint, walking the shape's row groups from
// the top, each span's rows downwards: case 2 the walk's threshold screen
// along its row and column runs (two rows a pass for one-word rows, the phase
// carried from a group of one span to the next), case 3 its angled screen by
// the row painters, case 4 the stochastic screen of the band's colourant at
// the level given. 0, or VMerror for a stochastic screen without patterns.
// Bands whose rows are not whole words take renderHt1FillScreened.
int renderHt1FillThresholdRows(VmContext* ctx, BandBuffer* b, const ShapeObj* shape);
int renderHt1FillAngled(VmContext* ctx, BandBuffer* b, const ShapeObj* shape);
int renderHt1FillStochastic(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const int32_t* level);
// The format's fill, thin-line and image-mask slots.
int renderHt1FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape);
int renderHt1DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                       ShapeObj* bounds);
int renderHt1ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row);
// The format's glyph slot and its painters of one glyph (the clipped ones
// paint device rows [y0, y1) and columns [x0, x1) only): solid (case 0: the
// glyph's bits set for a non-zero fill word, else cleared), from the tile's
// rows (cases 1 and 2), from an angled or stochastic screen's pattern rows
// made in the tile's first two rows, run-length glyphs under a stochastic
// screen straight from their runs, and where no tile is made the pattern's
// words at each band word's phase. 0, VMerror, or the glyph decoder's error.
int renderHt1FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                        ShapeObj* bounds);
int renderHt1GlyphRows(BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, int32_t y0, int32_t y1);
int renderHt1GlyphBits(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphBlock64(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphBlock(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphAngled(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphStochastic(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1PackedGlyphStochastic(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphPattern(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*);
int renderHt1GlyphBitsClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*,
                              int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1GlyphBlock64Clipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*,
                                 int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1GlyphBlockClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*,
                               int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1GlyphAngledClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*,
                                int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1GlyphStochasticClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*,
                                    const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1PackedGlyphStochasticClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*,
                                          const uint64_t*, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1GlyphPatternClipped(VmContext*, BandBuffer*, const GlyphPlacement*, const uint64_t*, const uint64_t*,
                                 int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt1SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask);
int renderHt1ReleaseCaches(VmContext* ctx, BandBuffer* b);
// Rows of a general matrix (kinds 0 and 3) under every screen kind, placed as the general placement places them: 0, VMerror without
// memory, 1 when the band's rows are not whole words (the shared placement
// paints them).
int renderHt1ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix,
                          const uint8_t* samples, int32_t width);
// Image rows of kinds 1 and 2 under any screen, placed
// once an image and band and then only given each row's level patterns: 0,
// VMerror, or 1 when the row is not one these placements take.
// The format's image-row slot: a source row of 8-bit amounts of the band's
// colourant, each pixel against the screen at it; kind 3 placed as kind 0.
int renderHt1ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint8_t* samples, int32_t width, int32_t, void*);
// Kind 1: one clip span [xs, xe) over device rows [yLo, yHi); kind 2:
// columns [xs, xe) over the rows of one clip row group. rectClip is 1 when the
// clip is its bounding rectangle. 0 or VMerror.
int renderHt1ImageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* screen, int rectClip);
int renderHt1ImageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                         const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* screen,
                         int rectClip);
// Kind 1 blocks of the 1-bit format: rows yHi - 1 down (rows of them), from
// the word holding column c of row yHi - 1, a row a stride on, every row the
// runs in imgRuns: by the threshold tile from phase (px, py), by the accurate
// screen at device column x and row y, by the stochastic screen's rows below
// yHi; samples narrower than pixels under a threshold tile each against its
// threshold, the samples from first stepped by step (1/16384 of a sample) from
// fraction, the row ending at the first pixel past its count of samples.
void renderHt1ImageRunThreshold(BandBuffer* b, uint64_t* word, int64_t stride, int64_t c, int32_t rows,
                                int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* screen);
void renderHt1ImageRunAngled(BandBuffer* b, uint64_t* word, int64_t stride, int64_t c, int32_t rows, int64_t x,
                             int32_t y, const HalftoneScreen* screen);
void renderHt1ImageRunStochastic(BandBuffer* b, uint32_t* word, int64_t stride, int64_t c, int32_t yHi, int32_t rows,
                                 const HalftoneScreen* screen);
void renderHt1ImageRunSampled(uint64_t* word, int64_t stride, int64_t c, int32_t pixels, int32_t rows,
                              int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* screen,
                              const uint8_t* first, int64_t fraction, int64_t step, uint64_t invertMask,
                              int64_t count);
// Kind 2 of the 1-bit format: columns [xs, xe) from row yEnd - 1 down, the
// entries of imgRuns up to runsEnd each its pattern for its count of rows.
void renderHt1ImageColumnThreshold(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yEnd,
                                   const HtRun* runsEnd, const HalftoneScreen* screen);
void renderHt1ImageColumnStochastic(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yEnd,
                                    const HtRun* runsEnd, const HalftoneScreen* screen);
// Kind 0 of the 1-bit format: columns [xs, xe) of device row y, the samples
// by the halftoned walk over the row's trapezoids (their inverse).
void renderHt1ImageSpanThreshold(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                 const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                 const HalftoneScreen* screen);
void renderHt1ImageSpanAngled(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                              const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                              const HalftoneScreen* screen);
void renderHt1ImageSpanStochastic(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                  const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                  const HalftoneScreen* screen);
// The same for the packed format.
int renderHt4ImageRun(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi, const float* m,
                      const uint8_t* samples, int32_t width, const HalftoneScreen* screen, int rectClip);
int renderHt4ImageColumn(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t yLo, int32_t yHi,
                         const float* m, const uint8_t* samples, int32_t width, const HalftoneScreen* screen,
                         int rectClip);
// Rows along device rows (kind 1) of the dithered palette, one span [x0, x1)
// over rows [yLo, yHi): each sample the columns whose centres lie left of its
// far edge, in 1/16384 of a pixel from the row's left end.
void renderPal8ImageRun(VmContext* ctx, BandBuffer* b, int32_t x0, int32_t x1, int32_t yLo, int32_t yHi,
                        const float* m, const uint8_t* samples, int32_t width);
// Rows along device columns (kind 2): columns [x0, x1) over the group's rows
// [yLo, yHi), each row end rounded from its own 14-bit position.
void renderPal8ImageColumn(VmContext* ctx, BandBuffer* b, int32_t x0, int32_t x1, int32_t yLo, int32_t yHi,
                           const float* m, const uint8_t* samples, int32_t width);
// The palette's image painters, by the first screen's kind (each screen's
// thresholds by its own). Kind 0: n pixels of row y from column x (first: its
// byte), pixel j on the sample at (position + j step) >> 14, indices kept to
// the row's width samples.
void renderPal8ImageSpanThreshold(BandBuffer* b, uint8_t* first, int32_t y, int32_t x, int32_t n, int64_t position,
                                  int64_t step, const uint8_t* samples, int32_t width);
void renderPal8ImageSpanAngled(BandBuffer* b, uint8_t* first, int32_t y, int32_t x, int32_t n, int64_t position,
                               int64_t step, const uint8_t* samples, int32_t width);
// Kind 1: row y from column first to end (firstByte: column first's); each
// sample takes the columns below boundary >> 14, boundary stepping by w; the
// samples from `samples` by sampleStep bytes, count of them, the last holding.
void renderPal8ImageRunThreshold(BandBuffer* b, uint8_t* firstByte, int32_t y, int64_t first, int64_t end,
                                 int64_t boundary, int64_t w, const uint8_t* samples, int64_t sampleStep,
                                 int64_t count);
void renderPal8ImageRunAngled(BandBuffer* b, uint8_t* firstByte, int32_t y, int64_t first, int64_t end,
                              int64_t boundary, int64_t w, const uint8_t* samples, int64_t sampleStep, int64_t count);
// Kind 2: columns [x, x + n) from row topRow (firstByte: column x's there,
// rows a stride apart downwards) down to row low, topEnd = topRow + 1; each
// sample the rows from max(boundary >> 14, low) up to those painted, boundary
// stepping down by o; the last of count samples reaches low.
void renderPal8ImageColumnThreshold(BandBuffer* b, uint8_t* firstByte, int64_t stride, int32_t topRow, int64_t x,
                                    int32_t n, int64_t low, int64_t topEnd, int64_t boundary, int64_t o,
                                    const uint8_t* samples, int64_t sampleStep, int64_t count);
void renderPal8ImageColumnAngled(BandBuffer* b, uint8_t* firstByte, int64_t stride, int32_t topRow, int64_t x,
                                 int32_t n, int64_t low, int64_t topEnd, int64_t boundary, int64_t o,
                                 const uint8_t* samples, int64_t sampleStep, int64_t count);
int renderHt1ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width);
void renderHt1ImageRelease(VmContext* ctx, Ht1Private* p);
int renderHt1Destroy(VmContext* ctx, BandBuffer* b);
extern const BandProcs kHt1Procs;

// Glyph lists through the paint selectPaint chooses and the given painters.
int renderHtFillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                       ShapeObj* bounds, GlyphPaint paint, GlyphPaintClipped clipped);
// Kind 1 image-mask rows of the 1-bit format in paint case c (word: the fill
// word of case 0): the row's runs placed by the edge table in every clip span
// of the rows it covers, solid runs and runs of a one-word tile as bit ranges,
// others as rectangles through the case's painter.
int renderHt1ImageMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const ImageRowRecord* row, int c,
                              const uint64_t* word);

// The packed 4-bit format: every level between two of its sixteen values is a
// mixture of the two, chosen pixel by pixel by the screen at the level the
// shared level table gives.
struct Ht4Paint {
    Ht1Source src;                 // kind 0: the solid word in src.solid
    const uint32_t* expand = nullptr;  // eight pattern bits to eight nibbles
    int32_t level = 0;             // the band level (0 to 255) it was chosen for
};
// A run of the packed format's image rows: the sample value its pixels take
// (the painters look up its level and expansion) and their count; a count of
// 0 ends the list.
struct HtValueRun {
    int32_t level;
    int32_t count;
};
// The image rows' runs and map are kept as the 1-bit format keeps them.
struct Ht4Private : HtImageRuns<HtValueRun> {
    HalftoneTile* tile;     // as the 1-bit format's
    TileWalk walk;          // where window rows are made (level: the band level 0 to 255)
    TileWalk savedWalk;     // kept by selectPaint operation 3
    uint32_t screenId;
    int32_t tileIsWindow;
    int32_t tileLevel;      // -1 at open
    Ht4Paint paint;
    Ht1Source image;        // the screen of the image rows
    int32_t paintCase;
    uint64_t tileInvert;
    int32_t* sharedRef;     // the second reference to the level table
};
// The slot procedures.
int renderHt4FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape);
int renderHt4DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                       ShapeObj* bounds);
int renderHt4FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                        ShapeObj* bounds);
int renderHt4ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint8_t* samples, int32_t width, int32_t, void*);
int renderHt4ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row);
// Kind 1 mask rows: the row's edge table, its rows from the scaled row, each
// clip span's runs by paint case c (0: flat runs of the fill word).
int renderHt4ImageMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const ImageRowRecord* row, int c,
                              const uint64_t* word);
int renderHt4ReleaseCaches(VmContext* ctx, BandBuffer* b);
int renderHt4Destroy(VmContext* ctx, BandBuffer* b);
// Paint cases: 0 solid, 1 the tile, 2 the pattern, 3 an accurate screen's
// row painter, 4 a stochastic screen's; -1 nothing to paint, -2 no memory.
int renderHt4SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask);
int renderHt4PrepareAngled(VmContext* ctx, BandBuffer* b, int a);
int renderHt4PrepareThreshold(VmContext* ctx, BandBuffer* b, int a, int kind, ShapeObj* bounds);
int renderHt4FillScreened(BandBuffer* b, const Ht4Paint& paint, const ShapeObj* shape);
// Window-tile rows of the packed format from the walk (its level the band
// level; the table's screen level and expansion in the band's polarity):
// one threshold row of columns [firstColumn, endColumn) (firstColumn a
// multiple of 64) from the walk's phase, the level pattern's bits expanded to
// nibbles; count rows of an accurate screen from the walk's cell phase (of
// column firstColumn on row topRow - 1), one row a painter call, the walk
// stepped down past them; one stochastic row of device row topRow - 1.
// Nibbles outside the columns keep their value.
void renderHt4ThresholdTileRow(int64_t firstColumn, int64_t endColumn, uint8_t* rowData, const TileWalk* walk,
                               const struct HtLevelTable* shared, uint64_t invertMask);
void renderHt4AngledTileRows(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                             int64_t rowStep, TileWalk* walk, int32_t count);
void renderHt4StochasticTileRow(BandBuffer* b, int64_t firstColumn, int64_t endColumn, uint8_t* rowData,
                                const TileWalk* walk);
// selectPaint operations 1 and 2 on a threshold window tile: n windows down,
// or back to the saved window, its rows rotated or made from the walk.
int renderHt4StepThresholdTile(BandBuffer* b, int operation, int n);
// Case 2: every span from its phase in the group's top row, down the phase
// column a row at a time, by the screen's row runs.
int renderHt4FillThresholdRows(VmContext* ctx, BandBuffer* b, const ShapeObj* shape);
// Cases 3 and 4: every span row by the screen's row painter (one row a call);
// the stochastic fill answers VMerror without its screen or patterns.
int renderHt4FillAngled(VmContext* ctx, BandBuffer* b, const ShapeObj* shape);
int renderHt4FillStochastic(VmContext* ctx, BandBuffer* b, const ShapeObj* shape);
// One zero-width segment: the contone walk with 4-bit pixels, horizontal runs
// stored a word at a time.
int renderHt4Line(VmContext* ctx, BandBuffer* b, const int64_t* seg, const uint64_t* word, const uint64_t* mask);
// Eight glyph bits to the write mask of eight pixels: nibble k all ones where bit k is set.
struct Ht4NibbleMasks {
    uint32_t t[256];
    constexpr Ht4NibbleMasks() : t() {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k)
                if ((b >> k) & 1) t[b] |= 0xfu << (4 * k);
    }
};
extern const Ht4NibbleMasks kHt4NibbleMask;
// Glyph painters: a glyph's set bits take the nibbles a fill of the paint
// gives (solid: the fill word; tile: its rows, stepping a window tile through
// selectPaint; angled and stochastic: a row made by the row painter). The
// clipped ones paint rows [y0, y1) and columns [x0, x1) only.
int renderHt4GlyphRows(BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, int32_t y0, int32_t y1);
int renderHt4GlyphBits(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                       const uint64_t* mask);
int renderHt4GlyphBlock64(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                          const uint64_t* mask);
int renderHt4GlyphBlock(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                        const uint64_t* mask);
int renderHt4GlyphPattern(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                          const uint64_t* mask);
int renderHt4GlyphAngled(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                         const uint64_t* mask);
int renderHt4GlyphStochastic(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                             const uint64_t* mask);
int renderHt4GlyphBitsClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                              const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt4GlyphBlock64Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                 const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt4GlyphBlockClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                               const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt4GlyphPatternClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                 const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt4GlyphAngledClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
int renderHt4GlyphStochasticClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                    const uint64_t* mask, int32_t y0, int32_t y1, int32_t x0, int32_t x1);
extern const BandProcs kHt4Procs;
// As renderHt1ImageGeneral and renderHt1ImageAxis, for the packed format's rows.
// The packed format's kind 0 span painters by screen kind: columns [xs, xe)
// of device row y, the samples by the halftoned formats' walk.
void renderHt4ImageSpanThreshold(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                 const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                 const HalftoneScreen* screen);
void renderHt4ImageSpanAngled(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                              const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                              const HalftoneScreen* screen);
void renderHt4ImageSpanStochastic(VmContext* ctx, BandBuffer* b, int32_t y, int32_t xs, int32_t xe,
                                  const ImageRowTrapezoids& t, const uint8_t* samples, int32_t width,
                                  const HalftoneScreen* screen);
int renderHt4ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix,
                          const uint8_t* samples, int32_t width);
int renderHt4ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width);
void renderHt4ImageRelease(VmContext* ctx, Ht4Private* p);
// A row painter of an accurate screen in the packed format: from band column
// c on (word: the 32-bit band word holding it), the runs' pixels of the row
// whose 64-bit word of column c rounded down to 64 begins at cell phase
// (u, v) (htAccuratePhase, as the 1-bit painters take it), each pixel its
// value's lower nibble plus the bit of its level's pattern; nibbles outside
// the runs keep their value, nothing is stored at or past rowEnd.
using Ht4AngledRow = void (*)(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs,
                              const HalftoneScreen* s, const struct HtLevelTable* shared, uint64_t invertMask,
                              const uint8_t* rowEnd);
// Angle kind 1 (the pattern row from the device row alone), and every other kind.
void renderHt4AngledRow(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs,
                        const HalftoneScreen* s, const struct HtLevelTable* shared, uint64_t invertMask,
                        const uint8_t* rowEnd);
void renderHt4AngledRowLattice(uint32_t* word, int64_t c, int32_t u, int32_t v, const HtValueRun* runs,
                               const HalftoneScreen* s, const struct HtLevelTable* shared, uint64_t invertMask,
                               const uint8_t* rowEnd);
// The screen's single-row painter (there are no two-row ones in this format).
Ht4AngledRow renderHt4AngledPainters(const HalftoneScreen* s);
// A row of a stochastic screen in the packed format: from pixel firstPixel of
// 32-pixel word column `column` on (word: the 32-bit band word holding that
// pixel), pattern row t of tile row u, as renderHt1StochasticRow picks the
// bits, each pixel its value's lower nibble plus its bit.
void renderHt4StochasticRow(uint32_t* word, int32_t firstPixel, int64_t column, int64_t t, int64_t u,
                            const HtValueRun* runs, const HalftoneScreen* s, const struct HtLevelTable* shared,
                            uint64_t invertMask, const uint8_t* rowEnd);
// Kind 1 blocks of the packed format: rows from the block's top row down
// (rows of them, the first at word, the 32-bit word holding band column c,
// each next one stride bytes on), every row the runs (pixels at most) from
// column c. Threshold screens start at phase column and row (htTilePhase of
// c and the top row) and walk down the phase column; accurate screens take
// each row's phase at phaseColumn and row topRow - k; stochastic screens
// start at row yHi - 1.
void renderHt4ImageRunThreshold(BandBuffer* b, uint32_t* word, int64_t stride, int64_t c, int32_t rows,
                                int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s,
                                const struct HtLevelTable* shared, uint64_t invertMask, const HtValueRun* runs,
                                int64_t pixels);
void renderHt4ImageRunAngled(BandBuffer* b, uint32_t* word, int64_t stride, int64_t c, int32_t rows, int64_t phaseColumn,
                             int32_t topRow, const HalftoneScreen* s, const struct HtLevelTable* shared,
                             uint64_t invertMask, const HtValueRun* runs, int64_t pixels);
void renderHt4ImageRunStochastic(BandBuffer* b, uint32_t* word, int64_t stride, int64_t c, int32_t yHi, int32_t rows,
                                 const HalftoneScreen* s, const struct HtLevelTable* shared, uint64_t invertMask,
                                 const HtValueRun* runs, int64_t pixels);
// Kind 1 blocks whose samples are narrower than pixels under a threshold
// screen: rows from the block's top row down (word, stride and c as above,
// the phase from phaseColumn and phaseRow), pixels from column c on. Pixel 0
// takes sample `first` of the row's width (or the next ones, past those
// that end before its centre: offset < 0); each next pixel moves one sample
// by dir (+1 or -1) and on past the samples that hold no pixel centre (t,
// from offset, the first sample's extent beyond the pixel's centre less
// one, X the sample width, both in 1/16384 of a pixel), never past the
// row's end sample. Values by the pixel rule against the pixel's threshold,
// stored complemented under an inverted polarity.
void renderHt4ImageRunSampled(uint32_t* word, int64_t stride, int64_t c, int32_t pixels, int32_t rows,
                              int32_t phaseColumn, int32_t phaseRow, const HalftoneScreen* s, const uint8_t* samples,
                              int32_t width, int64_t first, int64_t offset, int64_t X, int32_t dir,
                              const struct HtLevelTable* shared, uint64_t invertMask);
// Kind 2 under a threshold screen: each entry's value for its count of rows,
// from row end - 1 down, columns [xs, xe), the phase walked down the column.
void renderHt4ImageColumnThreshold(VmContext* ctx, BandBuffer* b, int32_t xs, int32_t xe, int32_t end, const HtValueRun* runs,
                                   const HtValueRun* runsEnd, const HalftoneScreen* s);

// The 8-bit dithered palette format (key 8 << 23 | 0x1000 | 0x40): indices of
// the shared cube palette; a colour between two levels of a component takes
// the upper or lower level by that component's screen (Red, Green, Blue; the
// Gray screen and the gray ramp when R = G = B). Fills, glyphs and image masks
// paint from a tile of dithered rows; image rows dither where they land.
// Tile bytes sit at band columns, phases are taken at device columns.
struct Pal8Walk {
    int32_t grayMode;            // 1: one screen and the gray ramp; 0: three screens
    int32_t blockTop;            // exclusive top device row of the walk's block
    uint32_t indexLow;           // gray: the lower gray index
    int32_t upperPart[3];        // upper level's index part (gray: [0] the upper gray index)
    uint32_t indexStep[3];       // the step down to each component's lower level
    int32_t componentLevel[3];   // position L (gray: [0])
    int32_t phaseU[3];           // phase of the next row's first pixel: tile column, or cell u (20 bits)
    int32_t phaseV[3];           // tile row, or cell v (20 bits)
    const HalftoneScreen* screens[3];
    const uint8_t* screenThresholds[3];
};
// A run of the dithered palette's image rows: the sample (R, G, B and a
// fourth byte) its pixels take and their count; a count of 0 ends the list.
struct HtColourRun {
    uint32_t sample;
    int32_t count;
};
// The image rows' runs and map are kept as the 1-bit format keeps them.
struct Pal8Private : HtImageRuns<HtColourRun> {
    int32_t screenIds[4];
    // Run steps of the angled walks, one allocation: entry n of runStepU[k]
    // is n su of screen k (n = 0 to its rowStride), runStepV[k] n sv.
    int64_t* stepTables;
    const int64_t* runStepU[3];
    const int64_t* runStepV[3];
    int32_t stepScreenIds[3];
    HalftoneTile* tile;
    Pal8Walk walk;
    Pal8Walk savedWalk;
    int32_t reinitPending;           // set by the image-mask rows, cleared by the re-initialising fill
    int32_t lastRGB[3];
    int32_t tileStale;
    Pal8Walk blockWalk;              // the walk at the first row of the block the tile holds
    const HalftoneScreen* image[3];  // the Red, Green and Blue screens of the image rows
    int32_t stepWidths[3];           // the rowStride each table was made for
};
// An angled screen's walk in tile coordinates, from its lattice: a phase
// (pu, pv) lies at tile column pu cellUx - pv cellUy and quarter row
// pv cellVy + pu cellVx (20 fraction bits, less the tile's corner); the
// lattice steps bring a position back into the tile's rowStride columns and
// height quarter rows.
struct Pal8AngledCell {
    float cellUx, cellUy, cellVx, cellVy;
    int64_t latticeAU, latticeAV, latticeBU, latticeBV;
    int64_t cornerU, cornerV;       // the tile's corner, 20 fraction bits
    int64_t width, height;          // rowStride and quarter rows
    bool usable;                    // a lattice the walk can step (first vector rightwards)
};
Pal8AngledCell renderPal8AngledCell(const HalftoneScreen* s);
// The step tables of three screens (the image rows': those of the private
// record's image): 1 ready (also when none is angled), 0 out of memory (no
// tables, no screens recorded).
int renderPal8StepTables(VmContext* ctx, BandBuffer* b, const HalftoneScreen* const screens[3]);
int renderPal8StepTables(VmContext* ctx, Pal8Private* p);
// The thresholds of image pixels [x, x + n) of device row y under screen k of
// the image: an angled screen's walked from the first pixel's phase in runs
// along the first of its four quarter-pixel copies, a threshold screen's
// along its row.
const uint8_t* renderPal8ImageThresholds(const Pal8Private* p, int k, int64_t x, int32_t y, int32_t n);
// The paint set-up of every paint: -1 nothing to paint, -2 no screen or no
// memory, -3 a stochastic screen, 0 solid (word stored), 1 the tile set up
// (its first block's rows made unless slot7Mode held them back).
int renderPal8PaintSetup(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int slot7Mode, uint64_t* word);
// The current colour's R, G, B: -1 nothing to paint, 1 stored.
int renderPal8CurrentRGB(VmContext* ctx, int32_t* r, int32_t* g, int32_t* bl);
// The band's tile for three screens: 0, or 1 out of memory.
int renderPal8TileObtain(VmContext* ctx, BandBuffer* b, const HalftoneScreen* const screens[3], int slot7Mode);
// One tile row, bytes [d, e), from the walk's phases.
void renderPal8ThresholdRow(BandBuffer* b, int32_t d, int32_t e, uint8_t* row, const Pal8Walk* walk);
void renderPal8AngledRow(BandBuffer* b, int32_t d, int32_t e, uint8_t* row, const Pal8Walk* walk);
// The window: op 1 n blocks down, op 2 back to the saved block.
void renderPal8AdvanceThreshold(VmContext* ctx, BandBuffer* b, int op, int32_t n);
void renderPal8AdvanceAngled(BandBuffer* b, int op, int32_t n);
int renderPal8SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* shape, int kind, uint64_t* word,
                          uint64_t* mask);
int renderPal8ReleaseCaches(VmContext* ctx, BandBuffer* b);
int renderPal8FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape);
int renderPal8DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                        ShapeObj* bounds);
int renderPal8FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                         ShapeObj* bounds);
int renderPal8ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row);
int renderPal8GlyphTile64Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                 const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderPal8GlyphTile256Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                                  const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
int renderPal8GlyphTileClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word,
                               const uint64_t* mask, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh);
extern const BandProcs kPal8Procs;
// n pixels from out of one image sample dithered against the thresholds of
// its pixels (T: the Red, Green and Blue screens'), the sample's map
// entries looked up once.
void renderPal8PaintRun(const BandBuffer* b, uint8_t* out, uint32_t sample, int32_t n, const uint8_t* const T[3]);
// Image rows of a general matrix (kinds 0 and 3) placed as the 1-bit format
// places them, each span dithered against the three screens' thresholds along
// it: 0, VMerror without a screen, limitcheck for a stochastic one.
int renderPal8ImageGeneral(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix,
                           const uint8_t* samples, int32_t width);
// Image rows of kinds 1 and 2, the screens those of the private record's
// image: 0, VMerror (no screen, no memory), limitcheck (a stochastic screen),
// or 1 for another kind.
int renderPal8ImageAxis(VmContext* ctx, BandBuffer* b, ShapeObj* clip, int32_t row, const float* matrix, int kind,
                        const uint8_t* samples, int32_t width);
void renderPal8ImageRelease(VmContext* ctx, Pal8Private* p);

// One run of a row painter's list: the level pattern its pixels take and
// their count; a count of 0 ends the list.
struct HtRun {
    const uint64_t* pattern;
    int32_t count;
};
// A row painter of an accurate screen: from bit firstBit of the band word out
// on, the runs' pixels of the row whose word out begins at cell phase (u, v)
// (htAccuratePhase of the word's first pixel); bits below the first and above
// the last keep their value. A pair painter also paints device row y + 1, at
// distance bytes from out, whose phase is one row step (accurate.stepY) on.
using HtAngledRow = void (*)(uint64_t* out, int64_t distance, int32_t firstBit, int32_t u, int32_t v,
                             const HtRun* runs, const HalftoneScreen* s);
// Pattern rows of three words (a cell box of at most 64 pixels), by angle kind.
void renderHt1AngledRow64(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRowPair64(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRow64K2(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRowPair64K2(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRow64K3(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRowPair64K3(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
// Kind 1 with a horizontal first vector: the quarter row follows the device row alone.
void renderHt1AngledRowK1(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRowPairK1(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
// Any row width and kind.
void renderHt1AngledRow(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
void renderHt1AngledRowPair(uint64_t*, int64_t, int32_t, int32_t, int32_t, const HtRun*, const HalftoneScreen*);
// The single-row and two-row painter of an accurate screen.
void renderHt1AngledPainters(const HalftoneScreen* s, HtAngledRow* single, HtAngledRow* pair);
// A row of a stochastic screen: from bit firstBit of the 32-bit band word out
// (word column column) on, the runs' pixels of pattern row t in tile row u,
// each band word taking its pattern word at the random offset of its column
// and tile row; bits below the first and above the last keep their value.
// The pair also paints the device row below, distance bytes on, from pattern
// row t - 1 (t at least 1).
void renderHt1StochasticRow(uint32_t* out, int32_t firstBit, int64_t column, int64_t t, int64_t u, const HtRun* runs,
                            const HalftoneScreen* s);
void renderHt1StochasticRowPair(uint32_t* out, int64_t distance, int32_t firstBit, int64_t column, int64_t t,
                                int64_t u, const HtRun* runs, const HalftoneScreen* s);
// Count rows of a block painted from a run list under an accurate screen,
// from band column firstColumn (rows as renderHt1AngledTileRows).
void renderHt1AngledRunRows(const HalftoneScreen* s, const HtRun* runs, int64_t firstColumn, uint8_t* rowData,
                            int64_t rowStep, int64_t topRow, int32_t count);
// Count rows of a block of an accurate screen's level pattern, columns
// [firstColumn, endColumn) (device columns, the block's words indexed by
// column / 64): row k, at rowData + k * rowStep bytes, is device row
// topRow - 1 - k. Two rows a call with the pair painter while two remain,
// the last with the single-row painter; bits outside the columns keep their value.
void renderHt1AngledTileRows(const HalftoneScreen* s, const uint64_t* pattern, int64_t firstColumn,
                             int64_t endColumn, uint8_t* rowData, int64_t rowStep, int64_t topRow, int32_t count);

// The halftone tile: rows of ready-made band words that the tile span-fill
// bodies copy into the band. A one-word tile (64 bits a row) serves screens
// whose period in bits is a power of two of at most 64; every other tile is as
// wide as the band's row, its word at byte offset o painted into the band
// word at o. A periodic tile repeats every `rows` scanlines; any other holds
// the window of scanlines [windowBase - rows, windowBase).
struct HalftoneTile {
    int32_t widthBits;
    int32_t rows;
    int32_t firstColumn, endColumn;  // band columns (multiples of 64) whose words are made
    int32_t rowBytes;
    int32_t windowBase;
    int32_t pixelBits;
    int32_t repeatRows;
    int32_t cellWidth;
    uint32_t periodic;
    int32_t grayLevel;
    uint64_t* rowData;
    int32_t spare;      // 1 when row `rows` exists as the spare row
    int32_t savedBase;  // the window selectPaint set up (operation 3 moves it, 2 returns to it)
    // Tile row r (0 = the top scanline of a period or window).
    uint64_t* row(int32_t r) const { return rowData + int64_t(r) * (rowBytes / 8); }
    // The tile row of scanline y: rows - 1 - (y mod rows).
    int32_t rowOf(int64_t y) const {
        int64_t m = y % rows;
        if (m < 0) m += rows;
        return int32_t(rows - 1 - m);
    }
};

// Rows after which a screen repeats exactly (no brick shift left), 0 when
// that is more than a tile holds; a stochastic screen never does.
int32_t htScreenRepeatRows(const HalftoneScreen* s);
// The rows of a screen's tile: its vertical repeat (brickHeight) when the
// screen says its rows repeat exactly (HS_FITS), else its height; periodic
// tells which.
int32_t htTileRowsOf(const HalftoneScreen* s, bool* periodic);
// The phase a screen's walk starts at for device column x and the row
// below the exclusive top row: a stochastic screen's device position, an
// accurate screen's lattice phase, a threshold screen's tile phase.
void htWalkStartPhase(const HalftoneScreen* s, int64_t x, int64_t topRow, int32_t* phaseX, int32_t* phaseY);
// The band's tile for the screen: the old tile when its shape fits, else a new
// one (the old freed); null when memory runs out (the old is freed then too).
HalftoneTile* htTileObtain(VmContext* ctx, const BandBuffer* band, const HalftoneScreen* s, HalftoneTile* old);
void htTileFree(VmContext* ctx, HalftoneTile* t);
// A tile of the given shape: the old one when it has that shape, else a new
// one, zeroed (the old freed); null when memory runs out.
HalftoneTile* htTileMake(VmContext* ctx, HalftoneTile* old, int64_t widthBits, int64_t rows, bool periodic, bool spare,
                         int32_t pixelBits, int32_t cellWidth, int32_t repeat);
// Row b becomes row a advanced by shift pixels inside [firstColumn, endColumn),
// the row taken to repeat every cellWidth pixels. a == b only for shift 0.
void htTileCopyRowShifted(HalftoneTile* t, int32_t a, int32_t b, int64_t shift);
// Every row advanced by shift pixels in place, through the spare row.
void htTileRotateRows(HalftoneTile* t, int64_t shift);
// A cell position (pixels, 20 fraction bits) reduced into the screen's cell.
void htCellReduce(int32_t* u, int32_t* v, const HalftoneScreen* s);
// The cell phase (20 fraction bits, in [0, 2^20)) of device pixel (x, y).
void htDevicePhase(int64_t x, int64_t y, const HalftoneScreen* s, int32_t* u, int32_t* v);

// The tile span-fill bodies. Tile64: one word a row; Tile256: four words a
// row, band word k taking tile word k mod 4; Tile: a band-wide tile, a window
// tile advanced through the band's selectPaint operation 1 (word and mask
// passed on) as the walk passes its lowest row.
int renderFillSpansTile64(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                          const uint64_t* mask, const HalftoneTile* tile);
int renderFillSpansTile256(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, const uint64_t* word,
                           const uint64_t* mask, const HalftoneTile* tile);
int renderFillSpansTile(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                        HalftoneTile* tile);
// As renderFillSpansTile, a window tile first moved down to the block of the
// shape's top row when it lies wholly above the shape (operation 1), and that
// window saved (operation 3) for the fills of the same paint that follow.
int renderFillSpansTileWrap(VmContext* ctx, BandBuffer* band, const ShapeObj* shape, uint64_t* word, uint64_t* mask,
                            HalftoneTile* tile);
