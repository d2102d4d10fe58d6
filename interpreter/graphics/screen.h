// Halftone screens: cells from frequency, angle and resolution, threshold tiles
// sampled from spot functions or read from threshold files, stochastic screens,
// the one-bit level patterns the rasteriser paints with, and the screen cache.
#pragma once

#include <cstdint>

#include "halftone.h"

// The lattice a standard cell gives.
struct HtCell {
    int32_t t, u, o, rr;          // cell vectors (t, u) and (-o, rr), axis scales applied
    int32_t brickWidth, brickHeight;
    int32_t quadrant;
    int32_t supercell;            // 0 for none, else the factor
    int32_t fits;                 // the brick fits MaxScreenItem
    float frequency, angle;       // actual values
};

// The accurate cell.
struct HtAccurateCell {
    int32_t width, height;        // B and F
    int32_t quadrant;
    int32_t accurateClass;        // 1 angle 0, 2 angle 45, 3 other
    int32_t oversample;
    float g;                      // the angle within the quadrant (G)
    double e, d, k, c;            // the vectors (e, k) and (-d, c) in pixels
    float frequency, angle;
};

// A component's cell; maxItem 0 means no limit. The resolutions are the page device's.
// A cell of fewer pixels than the page device's level threshold and than
// maxSuper (MaxSuperScreen) becomes a 2 x 2 supercell: lattice, brick and
// period doubled, four times the grey levels.
int htStandardCell(double frequency, double angle, double xres, double yres, int32_t maxItem, HtCell* out,
                   float levelThreshold = 0, int32_t maxSuper = 0);
// multiply90 scales the frequency of a cell at a multiple of 90 degrees (a
// positive finite factor; anything else changes nothing).
int htAccurateCell(double frequency, double angle, double xres, double yres, int32_t maxItem, int32_t oversample,
                   float multiply90, HtAccurateCell* out);
// The pixels an accurate screen of these flags and first vector x moves right
// by for Offset45: 45 degree cells only; 0 for values that are not finite.
int64_t htOffset45Shift(uint32_t flags, double firstX, float offset45);

enum : uint32_t {
    HS_ACCURATE_CLASS = 0x3,
    HS_ALIGNED45 = 0x4,
    HS_STOCHASTIC = 0x10,
    HS_FLUSHTILE = 0x20,
    HS_OWNED = 0x40,
    HS_FITS = 0x80,
    HS_SUPERCELL = 0x100,
    HS_FILLING = 0x200,
    HS_LOCKED = 0x400,
    HS_STALE = 0x1000,      // built for another resolution: the next build of its halftone makes it again
};

// The lattice of an accurate screen (flags & HS_ACCURATE_CLASS). A pixel's
// cell phase (u, v), 20 fraction bits modulo 2^20, is a linear function of the
// pixel, so that stepping along a row or down a column is exact. The tile holds
// thresholds at quarter pixels over the box of the cell with a word's margin to
// its right: pattern row 4 q + c is quarter row q at column phase c (the
// quarter-pixel horizontal offset), and the phase (u, v) lies at tile position
// u (first vector) + v (second vector) minus the box's corner.
struct HtAccurateLattice {
    int64_t stepX[2];  // phase change a pixel to the right (u, v)
    int64_t stepY[2];  // a row up (device row y + 1)
    int64_t origin[2]; // the phase of pixel (0, 0)'s centre
    int64_t vec[4];    // first vector (x, y), second vector (x, y): pixels, 12 fraction bits
    int64_t corner[2]; // the box's corner: pixels, 32 fraction bits
    int32_t oversample;
    int32_t quadrant;
};

// The walk along a phase row of a threshold screen: from phase column px a
// walk runs rowStride - px pixels, then jumps to the lattice point `length`
// columns back in row `next` (threshold pointer by thresholdStep bytes,
// level-pattern row pointer by patternStep bytes) and runs `length` pixels
// to the next jump. A word walker that holds the pointer to the row's last
// word takes wordStep instead, with lastWordBits of that word in use.
struct ScreenRowRun {
    const ScreenRowRun* next;
    int32_t length;
    int32_t patternStep;
    int32_t thresholdStep;
    int32_t lastWordBits;
    int32_t wordStep;
};
// The walk down a phase column (decreasing device y): below phase row 0 the
// walk goes on at (column, row) with that row's run, and takes `next`.
struct ScreenColumnRun {
    const ScreenColumnRun* next;
    int32_t column;
    int32_t row;
    const ScreenRowRun* rowRun;
};

// One built screen of the cache.
struct HalftoneScreen {
    HalftoneScreen* next;
    int32_t screenId;
    VmValue colorant;
    int32_t useCount;
    uint32_t flags;
    int32_t width, height;          // threshold tile in pixels
    int32_t brickHeight, brickWidth;
    int32_t rowStride;              // bytes (and pattern bits) per row, a multiple of 64
    int32_t dataSize;               // bytes of threshold data
    int32_t lattice[4];             // (first x, first y, second x leftwards, second y)
    int32_t rowProducts[2];
    float inverse[6];               // device pixel to cell coordinates
    int32_t cellWidth;              // horizontal period P of the tile's rows (every stored row repeats every P)
    int32_t brickShift;             // row y + height is row y moved left by this (0..P-1)
    int32_t dotSize;                // stochastic screens
    uint8_t* data;                  // rows 0..height, row 0 the row above phase row 0
    uint8_t* randomTable;           // stochastic: 4096 offsets, multiples of 8 below 64
    uint64_t polarity;              // the word the patterns were made with
    int32_t levelsComplete;         // 1 when all 256 exist
    uint64_t* levels[256];          // level patterns, or none
    uint64_t* currentLevel;
    int32_t patternBytes;           // bytes of one level pattern
    HtAccurateLattice accurate;     // accurate screens: height counts quarter rows
    float resolution[2];            // spot screens: the page device resolution the cell was made for
    ScreenRowRun* rowTables;        // threshold screens: one run a stored row (0..height), or none yet
    ScreenRowRun* rowRuns;          // rowTables + 1: indexed by phase row
    ScreenColumnRun* columnRuns;    // one a column of the stride, in the same block
};

// Threshold (and level-pattern) rows of a screen that is not stochastic: the
// phase rows and the row above them, or four column phases a quarter row.
int32_t htThresholdRows(const HalftoneScreen* s);
// The cell phase of device pixel (x, y) of an accurate screen.
void htAccuratePhase(const HalftoneScreen* s, int64_t x, int64_t y, int32_t* u, int32_t* v);
// Where a phase lies in an accurate screen's tile: pattern row and column.
void htAccuratePlace(const HalftoneScreen* s, int32_t u, int32_t v, int64_t* row, int64_t* column);
// The threshold of device pixel (x, y) of a screen that is not stochastic. An
// accurate screen places the 64 pixels of a band word together: the word's
// first pixel by its phase, the others to its right in the same tile row, so
// that every painter reading whole words gives the same dots.
uint8_t htThresholdAt(const HalftoneScreen* s, int64_t x, int64_t y);
// An accurate screen's tile from its lattice (the record made by htCacheNew):
// a spot value a quarter pixel, from the 128 x 128 table (row-major, the spot
// function at (2 i / 128 - 1, 2 j / 128 - 1)) or the built-in kind 1 or 2 when
// the table is null, ranked per column and row phase into thresholds → 0 or VMerror.
int htAccurateThresholds(VmContext* ctx, HalftoneScreen* s, const float* table, int builtin);

// Reduces a pixel (band column x, device row y) to its phase in a threshold
// screen's stored tile: 0 <= x < cellWidth, 0 <= y < height.
void htTilePhase(int64_t* x, int64_t* y, const HalftoneScreen* s);

// Pattern rows of a screen (rows of rowStride bits, 64 pixels a word, or 64-byte
// stochastic rows).
int32_t htPatternRows(const HalftoneScreen* s);

// Level patterns: 1, or 0 when memory runs out (the record stays consistent).
int htLevel(VmContext* ctx, uint64_t polarity, HalftoneScreen* s, int level);
int htLevelsAll(VmContext* ctx, uint64_t polarity, HalftoneScreen* s);
int htStochasticLevels(VmContext* ctx, uint64_t polarity, HalftoneScreen* s);
// The row and column walks of a threshold screen (neither accurate nor
// stochastic) from its lattice, stride and height: 1, or 0 when memory runs
// out or the screen has none. The IfNeeded form keeps tables already made.
int htRowTables(VmContext* ctx, HalftoneScreen* s);
int htRowTablesIfNeeded(VmContext* ctx, HalftoneScreen* s);

// The cache (one per interpreter instance, bytes in CurScreenStorage, limit MaxScreenStorage).
HalftoneScreen* htCacheFindId(VmContext* ctx, int32_t screenId);
HalftoneScreen* htCacheFind(VmContext* ctx, const HtRecord* r, VmValue colorant);
HalftoneScreen* htCacheNew(VmContext* ctx, const HtComponent* c);
// The record htCacheNew makes, outside the list (room is made for it).
HalftoneScreen* htCacheNewUnlinked(VmContext* ctx, const HtComponent* c);
// Links a record made off the list, in the place and with the use count of a
// record of the same screen id (which is freed), else at the front.
void htCacheInsert(VmContext* ctx, HalftoneScreen* s);
void htCacheMakeRoom(VmContext* ctx, int64_t bytes);
void htCacheRetain(VmContext* ctx, const HtRecord* r);
void htCacheRelease(VmContext* ctx, const HtRecord* r);
void htCacheDropLevels(VmContext* ctx);
// After a change of the page device's resolution: the unlocked screens of the
// current graphics state and of the saved states sharing its page device
// become stale. They serve on (a record still used by a state is never left
// missing) until the next build of their halftone (htBuildScreens) makes them
// again in their place, keeping their use counts.
void htCacheDropPageDevice(VmContext* ctx);
// A screen of a spot function made for another resolution than the current
// page device's (threshold and stochastic screens have none of their own).
bool htCacheOtherResolution(VmContext* ctx, const HalftoneScreen* s);
// Whether a component of the halftone record has no screen, or one that its
// next build makes again (stale, or of another resolution).
bool htScreensMissing(VmContext* ctx, const HtRecord* r);
void htCacheFreeNode(VmContext* ctx, HalftoneScreen* s);
void htCacheFreeAll(VmContext* ctx);
int32_t htCacheCount(VmContext* ctx);
// Another context's built screens join this context's cache: copies with
// their own threshold data (the other may evict its records later), their
// level patterns made here. Taken while the other waits (the workers of one
// page at each step start), as its list is read → 0 or VMerror.
int htCacheShareFrom(VmContext* ctx, VmContext* from);

// The screen serving a colorant of a halftone record, or none.
HalftoneScreen* htScreenForColourant(VmContext* ctx, VmValue halftone, VmValue colorant);

// Pushes the "@spotfunction" continuation that builds the screens of the current
// halftone (those missing, stale or made for another resolution) and then tells
// the device chain: 2, or an error.
int htBuildScreens(VmContext* ctx, DeviceNode* node);
