// The 8-bit dithered palette format: one byte per pixel, an index into the
// band's cube palette. Colours on the palette's levels are stored as they
// are; a component between two levels takes the upper one where its level is
// at or above its screen's threshold at the pixel. Fills, glyphs and image
// masks paint from the band's tile of dithered rows: a narrow tile of one or
// four words a row, a whole period, or a window of rows moved down the band.
#include <algorithm>
#include <cstring>
#include <vector>

#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Steps a tile position (u, v, 20 fraction bits) back into the tile of
// W20 x H20 by the cell lattice (A, B): a step of less than a pixel may leave
// a run's start right of the tile, where the run would have no pixels.
inline void latticeIntoTile(int64_t& u, int64_t& v, int64_t W20, int64_t H20, int64_t AU, int64_t AV, int64_t BU,
                            int64_t BV) {
    // The lattice moves are A = (AU, AV) and B = (BU, -BV); adding or taking away either lands on
    // an equal position of the screen. With A = (3, 1), B = (1, -3) and W = 4 in pixels, (5, 0)
    // goes by -B to (4, 3), then by -A to (1, 2).
    if (u >= W20) {
        // The guard bounds the loop, so a lattice that makes no headway ends after 4096 steps with
        // the position still outside; the callers clamp it afterwards.
        for (int guard = 0; u >= W20 && guard < 4096; ++guard) {
            // A is taken away only while v stays at or above zero; otherwise B is taken away,
            // which raises v.
            if (v >= AV)
                v -= AV, u -= AU;
            else
                v += BV, u -= BU;
        }
    } else if (v >= H20) {
        // One step is enough to be tried here: it may push u below zero, which the loop below then
        // repairs.
        v -= AV, u -= AU;
    } else if (v < 0) {
        v += BV, u -= BU;
    }
    // Runs after each of the branches above, as they can all leave u negative. Going right, v > BV
    // decides for B so that v stays positive, and A is added otherwise.
    for (int guard = 0; u < 0 && guard < 4096; ++guard) {
        if (v > BV)
            v -= BV, u += BU;
        else
            v += AV, u += AU;
    }
}


const uint64_t kFullMask = ~uint64_t(0);
// Multiplying by an index copies it into all eight bytes of a word: 0x2a gives 0x2a2a2a2a2a2a2a2a.
constexpr uint64_t kBytes = 0x0101010101010101ull;

int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

Pal8Private* privOf(BandBuffer* b) { return static_cast<Pal8Private*>(b->priv); }
const CubePalette* paletteOf(const BandBuffer* b) { return reinterpret_cast<const CubePalette*>(b->shared); }

// The threshold this format reads at a pixel: a threshold screen's phase row
// p at stored row p (the row a walk down the column reaches from phase row p
// + 1), an angled screen's as every format reads it.
uint8_t thresholdAt(const HalftoneScreen* s, int64_t x, int32_t y) {
    // Angled screens have no stored tile phase to index, so they are asked pixel by pixel.
    if (s->flags & HS_ACCURATE_CLASS) return htThresholdAt(s, x, y);
    int64_t px = x, py = y;
    // Reduces px and py in place to a column and row of the stored tile, which makes the index
    // below valid for any x and y, negative ones included.
    htTilePhase(&px, &py, s);
    return s->data[py * s->rowStride + px];
}
// The same along n pixels of row y from x, in a buffer of the thread's:
// the phase row walked by its row runs (defined below).
const uint8_t* spanThresholds(const HalftoneScreen* s, int64_t x, int32_t y, int32_t n);

// A null screen counts as not angled, so callers may ask before they know that a screen exists.
bool angledScreen(const HalftoneScreen* s) { return s && (s->flags & HS_ACCURATE_CLASS); }

// The palette's maps give a value on a level > 0 the position 255 with that
// level's part, and value 0 the lowest level's part: such a component takes
// its own level, and none steps below the lowest level.
bool onLevel(uint16_t e) { return (e >> 8) == 0 || (e >> 8) == 255; }
// How far the index falls when a component takes the level below. An entry whose low byte equals
// that of value 0 is already on the lowest level and gives 0; without this the index would run
// into another component's part of the cube.
int32_t stepDown(const CubePalette* p, int k, uint16_t e) {
    return (e & 0xff) == (p->channel[k][0] & 0xff) ? 0 : p->strides[k];
}
// The undithered index of a colour, for paint without a halftone, for colours on the levels and
// for lines. A component between two levels takes the lower one.
uint8_t solidIndex(const CubePalette* p, int r, int g, int b) {
    // A grey entry holds the lower index in bits 0-7, the upper in bits 8-15 and the level from
    // bit 16 up. Level 255 takes the upper index; any other level takes the lower.
    if (r == g && g == b) return uint8_t((p->grey[r] >> 16) == 255 ? p->grey[r] >> 8 : p->grey[r]);
    const int c[3] = {r, g, b};
    int32_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = p->channel[k][c[k]];
        // The low byte is the upper level's part of the index and the high byte the position
        // between levels. Position 255 keeps the part; a lower one steps down, by 0 on the lowest
        // level.
        sum += (e & 0xff) - ((e >> 8) == 255 ? 0 : stepDown(p, k, e));
    }
    return uint8_t(sum);
}

// --- Walk phases ---------------------------------------------------------------------------------

// A threshold screen's phase reduced into its stored tile.
void tilePhase(const HalftoneScreen* s, int64_t x, int64_t y, int32_t* pu, int32_t* pv) {
    // x and y are this function's own copies, so reducing them in place leaves the caller's values
    // alone.
    htTilePhase(&x, &y, s);
    *pu = int32_t(x);
    *pv = int32_t(y);
}

// The walk's phases for device column x of device row y.
void walkPhases(Pal8Walk& w, int64_t x, int64_t y) {
    // A gray walk fills in screen 0 alone; screens 1 and 2 are null there and must not be read.
    const int used = w.grayMode ? 1 : 3;
    for (int k = 0; k < used; ++k) {
        const HalftoneScreen* s = w.screens[k];
        if (angledScreen(s))
            htAccuratePhase(s, x, y, &w.phaseU[k], &w.phaseV[k]);
        else
            tilePhase(s, x, y, &w.phaseU[k], &w.phaseV[k]);
    }
}

// The walk moved rows device rows down (up for a negative count).
void walkDown(Pal8Walk& w, int64_t rows) {
    // Moving down means a smaller device y, so both kinds of phase fall as rows grows. The result
    // must equal walkPhases at the new row, since blocks made after a move have to join those made
    // before it.
    const int used = w.grayMode ? 1 : 3;
    for (int k = 0; k < used; ++k) {
        const HalftoneScreen* s = w.screens[k];
        if (angledScreen(s)) {
            // Angled phases are kept modulo 2^20. The mask also wraps a negative difference: phase
            // 0x10 less a step of 0x20 becomes 0xffff0.
            w.phaseU[k] = int32_t((w.phaseU[k] - rows * s->accurate.stepY[0]) & 0xfffff);
            w.phaseV[k] = int32_t((w.phaseV[k] - rows * s->accurate.stepY[1]) & 0xfffff);
        } else {
            // Inside the stored tile a row down is just a smaller v and u stays. Once v leaves
            // 0..height-1 the neighbouring tile may be shifted sideways, so u must be reduced
            // together with it. With height 4, going from 1 to 0 is direct and from 0 to -1 is
            // reduced.
            const int64_t v = w.phaseV[k] - rows;
            if (v < 0 || v >= s->height)
                tilePhase(s, w.phaseU[k], v, &w.phaseU[k], &w.phaseV[k]);
            else
                w.phaseV[k] = int32_t(v);
        }
    }
}

// --- Angled walkers ------------------------------------------------------------------------------

// The change of (u, v) over one pixel of a run, from the cell's factors and lattice.
void runSteps(const Pal8AngledCell& c, int64_t* su, int64_t* sv) {
    *su = *sv = 0;
    // Without a usable cell the steps are zero, and r below is not computed from factors that may
    // all be zero.
    if (!c.usable) return;
    // The reciprocal of the determinant of the cell's factors, which inverts the turn from phase
    // to tile position.
    const float r = 1.0f / (c.cellVy * c.cellUx + c.cellVx * c.cellUy);
    const double u = double(c.latticeAU) * double(c.cellVy * r) - double(c.latticeBU) * double(-c.cellVx * r);
    const double v = double(c.latticeBV) * double(-c.cellVx * r) + double(c.latticeAV) * double(c.cellVy * r);
    // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The value passes through float
    // first. Both the step tables and the walker without tables get their steps here, so the two
    // ways reach the same positions.
    const auto half = [](float f) {
        const double d = double(f);
        return int64_t(d < 0 ? d - 0.5 : d + 0.5);
    };
    *su = half(float(u));
    *sv = half(float(v));
}

// A run of an angled screen: its start brought back into the tile by the
// cell's lattice, m pixels to the tile's right edge along the first of the
// four quarter-pixel copies; (u, v) then placed at the next run's start.
struct AngledWalker {
    // Of the fields below, u and v hold the next run's start with 20 fraction bits, t the next
    // threshold to read and counter the pixels left in the run. A walker is used either through
    // next() or by calling run() and reading t directly; the counter is kept up by next() alone.
    Pal8AngledCell c;
    const HalftoneScreen* s;
    // Borrowed from Pal8Private's step tables, not owned. When null, the one-pixel steps su and sv
    // are multiplied instead.
    const int64_t* U;  // the step tables, when made for this screen
    const int64_t* V;
    int64_t su, sv;
    int64_t u, v;
    int64_t counter;
    const uint8_t* t;
    void start(const Pal8Private* p, int k, const HalftoneScreen* screen, int32_t pu, int32_t pv) {
        s = screen;
        c = renderPal8AngledCell(s);
        U = V = nullptr;
        su = sv = 0;
        // A table belongs to one component and one screen. Id and row width must both match,
        // because another screen's table would hold wrong steps and could be shorter than the run
        // length used to index it.
        if (p && p->runStepU[k] && p->stepScreenIds[k] == s->screenId && p->stepWidths[k] == s->rowStride) {
            U = p->runStepU[k];
            V = p->runStepV[k];
        } else {
            runSteps(c, &su, &sv);
        }
        // Turns the phase into a tile position measured from the cell's corner.
        // renderPal8ImageThresholds uses the same expression; change both together, or images and
        // fills on one screen drift apart.
        u = int64_t(float(pu) * c.cellUx - float(pv) * c.cellUy) - c.cornerU;
        v = int64_t(float(pv) * c.cellVy + float(pu) * c.cellVx) - c.cornerV;
        // Zero makes the first next() fetch a run before it reads t, which is still null here.
        counter = 0;
        t = nullptr;
    }
    // The next run's start and length.
    int64_t run() {
        // At least 1 each, so that the clamps below have a valid range and the run is never empty,
        // even for an unusable cell whose sizes are zero.
        const int64_t W = std::max<int64_t>(c.width, 1), H = std::max<int64_t>(c.height, 1);
        const int64_t W20 = W << 20, H20 = H << 20;
        const int64_t AU = c.latticeAU, AV = c.latticeAV, BU = c.latticeBU, BV = c.latticeBV;
        if (c.usable) {
            latticeIntoTile(u, v, W20, H20, AU, AV, BU, BV);
        }
        // A position the steps leave outside the tile reads the tile's nearest edge.
        const int64_t col = std::clamp<int64_t>(u >> 20, 0, W - 1), q = std::clamp<int64_t>(v >> 20, 0, H - 1);
        // The pixels from col to the right edge, at least 1, so every caller's loop gets on. With
        // W = 16 and col = 13 the run is 3 pixels.
        const int64_t m = W - col;
        // Each tile row is stored as four copies of W bytes, hence the factor 4; the first copy is
        // read.
        t = s->data + q * 4 * W + col;
        // m can be the whole width W, which is why a step table has W + 1 entries. The new
        // position may lie outside the tile; the next call brings it back.
        u += U ? U[m] : m * su;
        v += V ? V[m] : m * sv;
        return m;
    }
    // The threshold of the next pixel (renderPal8AngledStep for one screen).
    uint8_t next() {
        // The counter is tested before it falls, and the pixel read now is taken off the new run.
        // A run of 3 sets it to 2, the next two calls bring it to 0, and the fourth call starts
        // another run.
        if (counter-- == 0) counter = run() - 1;
        return *t++;
    }
};

// A threshold screen's walk along a stored row by its row runs.
struct ThresholdWalker {
    // t points at the next threshold, left counts the pixels up to the next jump, and rr is the
    // record which that jump will take.
    const uint8_t* t;
    int64_t left;
    const ScreenRowRun* rr;
    void start(const HalftoneScreen* s, const uint8_t* thresholds, int32_t pu, int32_t pv) {
        // The phase must already be reduced into the tile: pv selects both the stored row and the
        // row's first run record, and pu has to be below rowStride so that left starts above zero.
        t = thresholds + int64_t(pv) * s->rowStride + pu;
        left = s->rowStride - pu;
        rr = &s->rowRuns[pv];
    }
    // Called when left has reached 0, with t just past the run's last byte; thresholdStep is
    // counted from there.
    void jump() {
        t += rr->thresholdStep;
        // A length below 1 is taken as 1. With 0 the count would go straight to -1 and the test
        // for 0 would not be met again.
        left = std::max(rr->length, 1);
        rr = rr->next;
    }
    // The value is read before the jump, and the jump is made as soon as the run is used up, so t
    // and left are ready for the next call.
    uint8_t next() {
        const uint8_t v = *t++;
        if (--left == 0) jump();
        return v;
    }
};

// Returns null where no span can be read: no screen or data, a stochastic screen, or no pixels.
// Otherwise the result lies in a buffer of the thread's that the next call overwrites, so a caller
// needing several screens has to copy each one.
const uint8_t* spanThresholds(const HalftoneScreen* s, int64_t x, int32_t y, int32_t n) {
    if (!s || !s->data || s->rowStride <= 0 || (s->flags & HS_STOCHASTIC) || n <= 0) return nullptr;
    thread_local std::vector<uint8_t> buffer;
    // The buffer grows and does not shrink, so a long span pays for the allocation once.
    if (buffer.size() < size_t(n)) buffer.resize(size_t(n));
    int64_t px = x, py = y;
    htTilePhase(&px, &py, s);
    if (s->rowRuns) {
        ThresholdWalker th;
        th.start(s, s->data, int32_t(px), int32_t(py));
        for (int32_t i = 0; i < n; ++i) buffer[size_t(i)] = th.next();
        return buffer.data();
    }
    // No row runs (they could not be made): the row repeats every period.
    const uint8_t* row = s->data + py * int64_t(s->rowStride);
    // At least 1, so the wrap below always has a column to go back to.
    const int64_t period = s->cellWidth > 0 ? s->cellWidth : 1;
    for (int32_t i = 0; i < n; ++i) {
        buffer[size_t(i)] = row[px];
        if (++px == period) px = 0;
    }
    return buffer.data();
}

// Either walker, by the screen's own kind.
struct ScreenWalker {
    // Chosen in start(): one of the two walkers below is set up and the other stays unset, so
    // next() must go by this flag.
    bool angled;
    AngledWalker a;
    ThresholdWalker th;
    void start(const Pal8Private* p, const Pal8Walk& w, int k) {
        const HalftoneScreen* s = w.screens[k];
        angled = angledScreen(s);
        if (angled)
            a.start(p, k, s, w.phaseU[k], w.phaseV[k]);
        else
            th.start(s, w.screenThresholds[k], w.phaseU[k], w.phaseV[k]);
    }
    uint8_t next() { return angled ? a.next() : th.next(); }
};

// The three walkers of a colour row and the thresholds under them.
struct Pal8Stepper {
    ScreenWalker walker[3];
    uint8_t t[3];
};
// Moves the three walkers one pixel on (a walker whose run is used up wraps
// into its next run first).
void renderPal8AngledStep(const BandBuffer*, Pal8Stepper* st) {
    // Reads one threshold from each walker and moves it on. The walkers wrap at different pixels,
    // each by its own run, which is what lets the three screens be of different sizes or kinds.
    for (int k = 0; k < 3; ++k) st->t[k] = st->walker[k].next();
}

inline uint8_t colourPixel(const Pal8Walk& w, int32_t S, uint8_t t0, uint8_t t1, uint8_t t2) {
    // S is the sum of the three upper parts, and each component below its threshold takes off its
    // own step. With parts 36, 12 and 2 (S = 50), steps 36, 6 and 1, levels 100, 200 and 30 and
    // thresholds 120, 150 and 40, components 0 and 2 step down: 50 - 36 - 1 = 13.
    int32_t v = S;
    if (w.componentLevel[0] < t0) v -= int32_t(w.indexStep[0]);
    if (w.componentLevel[1] < t1) v -= int32_t(w.indexStep[1]);
    if (w.componentLevel[2] < t2) v -= int32_t(w.indexStep[2]);
    return uint8_t(v);
}

// The rows of the tile's block from the walk, the walk stepped one row down after each.
void generateBlock(BandBuffer* b, Pal8Private* p) {
    // Needs the walk's phases at column firstColumn of device row blockTop - 1. On return the
    // phases stand one block lower while blockTop is unchanged, so a caller that wants the next
    // block lowers blockTop by t->rows and calls again.
    HalftoneTile* t = p->tile;
    Pal8Walk& w = p->walk;
    // Keeps the walk as it was before the first row, which reinitialise later records as the block
    // to go back to.
    p->blockWalk = w;
    auto* data = reinterpret_cast<uint8_t*>(t->rowData);
    const bool angled = angledScreen(w.screens[0]);
    // An angled screen whose lattice the walk cannot step (or whose tile is
    // short of its box) gives each pixel its own threshold.
    bool walkable = true;
    for (int k = 0; k < (w.grayMode ? 1 : 3); ++k)
        if (angledScreen(w.screens[k]) && !renderPal8AngledCell(w.screens[k]).usable) walkable = false;
    for (int32_t i = 0; i < t->rows; ++i) {
        // widthBits is used as a count of bytes here, as a pixel is one byte; it is the distance
        // between rows.
        uint8_t* row = data + int64_t(i) * t->widthBits;
        if (!walkable) {
            // Row 0 of the tile is the block's highest device row, and y falls as i grows.
            const int64_t y = int64_t(w.blockTop) - 1 - i;
            // In gray mode this sum goes unread, as a pixel there is one of two indices.
            const int32_t S = w.upperPart[0] + w.upperPart[1] + w.upperPart[2];
            for (int32_t x = t->firstColumn; x < t->endColumn; ++x) {
                // Tile columns are band columns; the screens are asked by device column, hence x0.
                const int64_t dx = int64_t(x) + b->x0;
                if (w.grayMode) {
                    row[x] = w.componentLevel[0] >= thresholdAt(w.screens[0], dx, int32_t(y)) ? uint8_t(w.upperPart[0])
                                                                                               : uint8_t(w.indexLow);
                } else {
                    row[x] = colourPixel(w, S, thresholdAt(w.screens[0], dx, int32_t(y)),
                                         thresholdAt(w.screens[1], dx, int32_t(y)),
                                         thresholdAt(w.screens[2], dx, int32_t(y)));
                }
            }
        } else if (angled)
            renderPal8AngledRow(b, t->firstColumn, t->endColumn, row, &w);
        else
            renderPal8ThresholdRow(b, t->firstColumn, t->endColumn, row, &w);
        // Also done when the pixels were looked up one by one, so that the phases still agree with
        // blockTop for the next move.
        walkDown(w, 1);
    }
}

// The horizontal shift of a threshold screen's pattern after rows device
// rows: row y - height is row y moved by brickShift; -1 when rows is no
// whole number of heights.
int64_t rowShift(const HalftoneScreen* s, int64_t rows) {
    // With height 4, brickShift 3 and 8 rows, the pattern has moved two heights and the shift is
    // 6. The -1 for other counts tells the caller that the block cannot be made by rotation.
    if (!s || s->height <= 0 || rows % s->height) return -1;
    return (rows / s->height) * int64_t(s->brickShift);
}

// One rotation moves all three components of a pixel together, so it stands in for new dithering
// only if the three screens repeat in the same way.
bool sameLattice(const HalftoneScreen* a, const HalftoneScreen* b) {
    return std::memcmp(a->lattice, b->lattice, sizeof a->lattice) == 0 && a->height == b->height &&
           a->cellWidth == b->cellWidth && a->brickShift == b->brickShift;
}

// Every tile row rotated left by a bytes inside [firstColumn, endColumn), through the spare row.
void rotateRows(HalftoneTile* t, int64_t a) {
    const int64_t f = t->firstColumn, e = t->endColumn, P = t->cellWidth;
    // At least one period must be present, because the bytes that enter at the right are taken
    // from one period earlier.
    if (P <= 0 || e - f < P) return;
    // Brought into 0..P-1; moves up the band pass a negative amount. A whole number of periods
    // changes nothing and ends below.
    a %= P;
    if (a < 0) a += P;
    if (a == 0) return;
    auto* data = reinterpret_cast<uint8_t*>(t->rowData);
    // The spare row follows the last tile row. renderPal8TileObtain adds it to tiles that are not
    // periodic.
    uint8_t* spare = data + int64_t(t->rows) * t->widthBits;
    for (int32_t r = 0; r < t->rows; ++r) {
        uint8_t* row = data + int64_t(r) * t->widthBits;
        std::memcpy(spare + f, row + f, size_t(e - f));
        std::memcpy(row + f, spare + f + a, size_t(e - a - f));
        // The last a bytes would come from beyond e, and by the period they equal those from e - P
        // on. With f = 0, e = 8, P = 4 and a = 1, byte 7 wants column 8 and takes column 4.
        std::memcpy(row + e - a, spare + e - P, size_t(a));
    }
}

}  // namespace

// --- Records and paint set-up ------------------------------------------------------------------

int renderPal8CurrentRGB(VmContext* ctx, int32_t* r, int32_t* g, int32_t* bl) {
    GsState* gs = gsCurrent(ctx);
    const ColourRecord& c = gs->colour;
    const VmValue name = c.colorantName;
    // Returns -1 when nothing is to be painted, as for the None colorant here; otherwise 1 with
    // the three values in 0..255.
    if (vmIsName(name) && name == nameSystem(ctx, SN_None)) return -1;
    if (vmIsName(name)) {
        // A process colorant, or one the device does not have, is painted through its device
        // values. The high byte of each 16-bit value is used: 0xffff gives 255.
        if (colourIsProcessColorant(ctx, name, c.family) || !colourDeviceHasColorant(ctx, name, c.family)) {
            *r = c.deviceValues[0] >> 8;
            *g = c.deviceValues[1] >> 8;
            *bl = c.deviceValues[2] >> 8;
            return 1;
        }
        // Reached for a colorant that the device has as its own. With overprint set it leaves
        // these bytes untouched; otherwise the tint table below gives the colour, as it does for
        // colours without a colorant name.
        if (gs->sp.paintFlags & PF_OVERPRINT) return -1;
    }
    *r = colourTintTableLevel(ctx, nameSystem(ctx, SN_Red)) >> 8;
    *g = colourTintTableLevel(ctx, nameSystem(ctx, SN_Green)) >> 8;
    *bl = colourTintTableLevel(ctx, nameSystem(ctx, SN_Blue)) >> 8;
    return 1;
}

// Makes, for every run length n from 0 to the screen's width, the change of u and v over n pixels.
// Returns 0 only when the memory is refused; having nothing to do, or lacking a screen, counts as
// success.
int renderPal8StepTables(VmContext* ctx, BandBuffer* b, const HalftoneScreen* const screens[3]) {
    Pal8Private* p = privOf(b);
    bool angled = false, same = p->stepTables != nullptr;
    for (int k = 0; k < 3; ++k) {
        const HalftoneScreen* s = screens[k];
        if (!s) return 1;
        angled = angled || angledScreen(s);
        // The tables are kept only if all three screens still match by id and width, since the six
        // tables share one block and are replaced together.
        same = same && p->stepScreenIds[k] == s->screenId && p->stepWidths[k] == s->rowStride;
    }
    if (!angled || same) return 1;
    // The old block is freed and every pointer and id into it cleared before the allocation, so a
    // refusal leaves no table that a walker could still match.
    memFree(ctx, p->stepTables);
    p->stepTables = nullptr;
    for (int k = 0; k < 3; ++k) {
        p->runStepU[k] = p->runStepV[k] = nullptr;
        p->stepScreenIds[k] = p->stepWidths[k] = 0;
    }
    // Six tables of W + 1 entries, the 6 being the entry for n = 0 or n = W of each. For widths
    // 16, 16 and 20 that is 6 + 32 + 32 + 40 = 110 entries.
    int64_t entries = 6;
    for (int k = 0; k < 3; ++k) entries += 2 * int64_t(std::max(screens[k]->rowStride, 0));
    // One block for all tables, owned through stepTables; runStepU and runStepV only point into
    // it.
    auto* at = static_cast<int64_t*>(memAlloc(ctx, size_t(entries) * sizeof(int64_t)));
    if (!at) return 0;
    p->stepTables = at;
    for (int k = 0; k < 3; ++k) {
        const HalftoneScreen* s = screens[k];
        const int64_t W = std::max(s->rowStride, 0);
        int64_t su, sv;
        runSteps(renderPal8AngledCell(s), &su, &sv);
        int64_t* U = at;
        int64_t* V = at + W + 1;
        for (int64_t n = 0; n <= W; ++n) U[n] = n * su, V[n] = n * sv;
        p->runStepU[k] = U;
        p->runStepV[k] = V;
        // These two are what AngledWalker::start and renderPal8ImageThresholds compare before they
        // read a table.
        p->stepScreenIds[k] = s->screenId;
        p->stepWidths[k] = s->rowStride;
        at += 2 * (W + 1);
    }
    return 1;
}

int renderPal8StepTables(VmContext* ctx, Pal8Private* p) {
    // The other form reads nothing of the band but priv, so an otherwise empty band is enough. The
    // screens are those set for images.
    BandBuffer b{};
    b.priv = p;
    return renderPal8StepTables(ctx, &b, p->image);
}

// Leaves in p->tile a tile of the size that the screens need, reusing the present one if it fits.
// Returns 0 on success and 1 when memory is refused or the tile would be too large. The rows are
// not dithered here; that is left to the caller.
int renderPal8TileObtain(VmContext* ctx, BandBuffer* b, const HalftoneScreen* const sc[3], int slot7Mode) {
    Pal8Private* p = privOf(b);
    // The repeats the screens give of themselves; a screen that gives none
    // counts as past the limit.
    const auto vertical = [](const HalftoneScreen* s) -> int64_t {
        return s->brickHeight > 0 ? s->brickHeight : 1 << 20;
    };
    const auto horizontal = [](const HalftoneScreen* s) -> int64_t {
        return std::max(s->brickWidth > 0 ? s->brickWidth : s->cellWidth, 1);
    };
    // The common repeat of all three screens: heights 4, 6 and 8 repeat together after 24 rows.
    const int64_t C = mathLcm(mathLcm(vertical(sc[0]), vertical(sc[1])), vertical(sc[2]));
    const int64_t W = mathLcm(mathLcm(horizontal(sc[0]), horizontal(sc[1])), horizontal(sc[2]));
    const bool angled0 = angledScreen(sc[0]);
    // A tile that repeats down the whole band needs screen 0 to be a threshold screen and all
    // three to carry HS_FITS.
    bool periodic = !angled0 && (sc[0]->flags & sc[1]->flags & sc[2]->flags & HS_FITS);
    int64_t width = 0, rows = 0;
    if (periodic) {
        width = W;
        rows = C;
        if (rows > 150) periodic = false;
    }
    if (!periodic) {
        width = C;
        // A windowed tile is as high as the tallest screen's tile and is moved down the band block
        // by block.
        rows = std::max({sc[0]->height, sc[1]->height, sc[2]->height, 1});
    }
    // Rows that repeat only within a window have no narrow form: a narrow
    // tile's rows would repeat every window without the screens' shift.
    if (periodic && (width & (width - 1)) == 0) {
        if (width <= 8)
            width = 8;
        else if (!slot7Mode && width <= 32)
            width = 32;
    }
    const bool narrow = periodic && (width == 8 || width == 32);
    if (angled0 || !narrow) {
        // A row covers the band's width, rounded up to whole 8-byte words: 1003 pixels take 1008
        // bytes.
        width = ((int64_t(b->x1) - b->x0 + 7) & ~int64_t(7));
        if (width <= 0) width = 8;
        if (angled0 && !renderPal8StepTables(ctx, b, sc)) return 1;
    }
    // Any angled screen walks by the step tables.
    if (!angled0 && (angledScreen(sc[1]) || angledScreen(sc[2])) && !renderPal8StepTables(ctx, b, sc)) return 1;
    HalftoneTile* t = p->tile;
    // A tile of the same size is reused as it stands. Its old rows stay in it, so the repeats are
    // renewed here and the caller makes the rows again.
    if (t && t->widthBits == width && t->rows == rows && t->periodic == uint32_t(periodic)) {
        t->repeatRows = int32_t(std::min<int64_t>(C, INT32_MAX));
        t->cellWidth = int32_t(std::min<int64_t>(W, INT32_MAX));
        return 0;
    }
    htTileFree(ctx, t);
    // Cleared before the attempts below, which may fail, so that p->tile does not point at the
    // freed tile.
    p->tile = nullptr;
    const int64_t total = rows + (periodic ? 0 : 1);
    // The limit is tested by division, so the product of width and rows is formed only after it is
    // known to stay within 2^30.
    if (width > (int64_t(1) << 30) / total) return 1;
    // Header and rows are one allocation, the rows beginning right after the header, so freeing
    // the tile frees both.
    t = static_cast<HalftoneTile*>(rasterAlloc(ctx, sizeof(HalftoneTile) + size_t(width * total) + 8, false));
    if (!t) return 1;
    std::memset(t, 0, sizeof(HalftoneTile));
    t->widthBits = int32_t(width);
    t->rows = int32_t(rows);
    t->rowBytes = int32_t(width);
    t->pixelBits = 8;
    t->periodic = periodic ? 1u : 0u;
    t->repeatRows = int32_t(std::min<int64_t>(C, INT32_MAX));
    t->cellWidth = int32_t(std::min<int64_t>(W, INT32_MAX));
    t->rowData = reinterpret_cast<uint64_t*>(t + 1);
    t->spare = periodic ? 0 : 1;
    std::memset(t->rowData, 0, size_t(width * total));
    p->tile = t;
    return 0;
}

// Chooses how the current colour is painted. Returns 0 for a solid colour, its bytes in *word; 1
// for a tile in p->tile; -1 when nothing is to be painted; -2 when a palette, screen, table or
// tile cannot be had; and -3 for a stochastic screen, which this tile cannot represent.
int renderPal8PaintSetup(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int slot7Mode, uint64_t* word) {
    Pal8Private* p = privOf(b);
    const CubePalette* pal = paletteOf(b);
    if (!p || !pal) return -2;
    int32_t R, G, B;
    if (b->flags & BR_ONE) {
        const uint16_t v = renderBandColourLevel(ctx, b);
        // 0xffff is the answer for no paint in this band, and is tested before the level is cut to
        // 8 bits.
        if (v == 0xffff) return -1;
        R = G = B = v >> 8;
    } else if (renderPal8CurrentRGB(ctx, &R, &G, &B) < 0) {
        return -1;
    }
    GsState* gs = gsCurrent(ctx);
    const auto solid = [&] {
        if (word) *word = uint64_t(solidIndex(pal, R, G, B)) * kBytes;
    };
    // Without a halftone there are no thresholds, so components between levels fall to the lower
    // one.
    if (!vmIsType(gs->halftone, VT_HALFTONE)) {
        solid();
        return 0;
    }
    const HalftoneScreen* sc[3];
    const bool gray = R == G && G == B;
    const auto screenOf = [&](int name, const HalftoneScreen** out) {
        HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, nameSystem(ctx, name));
        if (!s) return -2;
        // Told apart from the other failures because the fill and glyph painters report it as a
        // limit rather than as lack of memory.
        if (s->flags & HS_STOCHASTIC) return -3;
        if (!angledScreen(s) && (!s->data || s->rowStride <= 0 || !htRowTablesIfNeeded(ctx, s))) return -2;
        *out = s;
        return 0;
    };
    int32_t ge = 0;
    uint16_t ce[3] = {0, 0, 0};
    if (gray) {
        ge = pal->grey[R];
        // At 0 or 255 every threshold would be decided the same way or the colour lies on the
        // ramp, so the solid word is enough and no tile is made.
        if (((ge >> 16) & 0xffff) == 0 || ((ge >> 16) & 0xffff) == 255) {
            solid();
            p->tileStale = 1;
            return 0;
        }
        if (int e = screenOf(SN_Gray, &sc[0])) return e;
        // The tile's size is worked out from three screens; repeating the one leaves its own
        // periods as the common ones.
        sc[1] = sc[2] = sc[0];
    } else {
        const int32_t c[3] = {R, G, B};
        bool between = false;
        for (int k = 0; k < 3; ++k) {
            ce[k] = pal->channel[k][c[k]];
            // One component between levels is enough to need the tile; the others then carry
            // position 0 or 255 in the same walk.
            between = between || !onLevel(ce[k]);
        }
        if (!between) {
            solid();
            p->tileStale = 1;
            return 0;
        }
        static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
        for (int k = 0; k < 3; ++k)
            if (int e = screenOf(kNames[k], &sc[k])) return e;
    }
    if (renderPal8TileObtain(ctx, b, sc, slot7Mode)) return -2;
    HalftoneTile* t = p->tile;
    p->tileStale = 0;
    bool notAngled = true;
    if (angledScreen(sc[0])) p->tileStale = 1, notAngled = false;
    p->lastRGB[0] = R, p->lastRGB[1] = G, p->lastRGB[2] = B;
    // The range in device columns, then in tile bytes (band columns).
    int64_t d, e, c;
    if (shape && shape->bandCount >= 1 && shape->bands) {
        d = std::max(shape->xmin, b->x0);
        e = std::min(shape->xmax, b->x1);
        // The last band's y is the shape's upper end and is exclusive, so the top row painted is c
        // - 1.
        c = shape->bands[shape->bandCount - 1].y;
    } else {
        d = b->x0, e = b->x1, c = b->y1;
    }
    if (!t->periodic) p->tileStale = 1;
    const int64_t rows = t->rows;
    // Replicable means that the band is wide enough to hold a whole period, which lets rows be
    // completed or rotated by copying.
    const bool replicable = notAngled && int64_t(t->cellWidth) <= int64_t(b->x1) - b->x0;
    const int64_t x0 = b->x0, bandEnd = (int64_t(b->x1) - x0 + 7) & ~int64_t(7);
    // A narrow tile is read at every word of the band, so it is made over its whole width whatever
    // the shape covers.
    if (replicable && (t->widthBits == 8 || t->widthBits == 32)) {
        d = 0;
        e = t->widthBits;
    } else if (replicable) {
        p->tileStale = 1;
        // The range is widened to whole words: columns 13 to 21 become 8 to 24.
        d = std::max<int64_t>(d - x0, 0) & ~int64_t(7);
        e = (e - x0 + 7) & ~int64_t(7);
        // A gray range is stretched to at least one period, which is what
        // renderPal8AdvanceThreshold needs to move the block by rotation. Near the band's right
        // end the range is shifted left instead of running past it.
        if (gray && e - d < t->cellWidth) {
            const int64_t P8 = (int64_t(t->cellWidth) + 7) & ~int64_t(7);
            e = d + P8;
            if (e > bandEnd) {
                e = bandEnd;
                d = std::max<int64_t>(e - P8, 0);
            }
        }
    } else {
        d -= x0;
        e -= x0;
    }
    // Keeps the writes of the row makers inside a tile row, and e at or above d, even for a shape
    // lying outside the band.
    d = std::clamp<int64_t>(d, 0, t->widthBits);
    e = std::clamp<int64_t>(e, d, t->widthBits);
    // The block of the range's top row.
    int64_t r = (c - 1) % rows;
    // The remainder of a negative row is negative. For c - 1 = -3 and rows = 8 it goes from -3 to
    // 5, and K = 0 covers rows -1 to -8.
    if (r < 0) r += rows;
    const int64_t K = c - 1 - r + rows;
    // Both ends of the block must fit the 32-bit fields they are stored in.
    if (K > INT32_MAX || K - rows < INT32_MIN) return -1;
    t->windowBase = int32_t(K);
    t->savedBase = int32_t(K);
    t->firstColumn = int32_t(d);
    t->endColumn = int32_t(e);
    Pal8Walk& w = p->walk;
    // Clears what an earlier colour left, so a gray walk has no screens 1 and 2.
    w = Pal8Walk{};
    w.blockTop = int32_t(K);
    if (gray) {
        w.grayMode = 1;
        // The three parts of the grey entry: the lower index, the upper index and the level
        // compared with the threshold.
        w.indexLow = uint32_t(ge & 0xff);
        w.upperPart[0] = (ge >> 8) & 0xff;
        w.componentLevel[0] = (ge >> 16) & 0xffff;
        w.screens[0] = sc[0];
        w.screenThresholds[0] = sc[0]->data;
    } else {
        for (int k = 0; k < 3; ++k) {
            w.indexStep[k] = uint32_t(stepDown(pal, k, ce[k]));
            w.upperPart[k] = ce[k] & 0xff;
            w.componentLevel[k] = ce[k] >> 8;
            w.screens[k] = sc[k];
            w.screenThresholds[k] = sc[k]->data;
        }
    }
    // Phases for the range's first column at the block's top row, exactly what generateBlock
    // expects.
    walkPhases(w, d + x0, K - 1);
    // Recorded before the block is made, because making it moves the phases. Operation 2 returns
    // to this state.
    p->savedWalk = w;
    // For mask rows most wide tiles are held back, as their fills place the window themselves
    // before painting. The narrow tiles' fills paint the tile as it stands, so narrow colour tiles
    // have to be made here.
    const bool generate = !slot7Mode || (gray && notAngled && replicable) ||
                          (!gray && (t->widthBits == 8 || t->widthBits == 32));
    if (generate) {
        generateBlock(b, p);
        return 1;
    }
    // Held back: the walk moved down the block without writing.
    p->blockWalk = w;
    // One block below the saved walk, so that a later operation 2 does not find the two equal and
    // makes the held-back block.
    if (angledScreen(sc[0])) w.blockTop = int32_t(K - rows);
    // Leaves the phases where generateBlock would have left them, as the moves that follow count
    // from there.
    walkDown(w, rows);
    return 1;
}

// --- Rows and the tile window ------------------------------------------------------------------

void renderPal8ThresholdRow(BandBuffer* b, int32_t d, int32_t e, uint8_t* row, const Pal8Walk* walk) {
    // Writes row[d..e) from the walk's phases, which belong to column d. The walk is only read;
    // the caller moves it to the next row.
    const Pal8Walk& w = *walk;
    if (w.grayMode) {
        ThresholdWalker th;
        th.start(w.screens[0], w.screenThresholds[0], w.phaseU[0], w.phaseV[0]);
        const uint8_t lo = uint8_t(w.indexLow), hi = uint8_t(w.upperPart[0]);
        const int32_t L = w.componentLevel[0];
        for (int32_t x = d; x < e; ++x) row[x] = L >= th.next() ? hi : lo;
        return;
    }
    if (angledScreen(w.screens[1]) || angledScreen(w.screens[2])) {
        // Screens of both kinds: each walked by its own.
        renderPal8AngledRow(b, d, e, row, walk);
        return;
    }
    ThresholdWalker th[3];
    for (int k = 0; k < 3; ++k) th[k].start(w.screens[k], w.screenThresholds[k], w.phaseU[k], w.phaseV[k]);
    const int32_t S = w.upperPart[0] + w.upperPart[1] + w.upperPart[2];
    // The three walks in common runs.
    const auto common = [&] {
        // Each walker's left is the distance to its next jump, and the smallest of them can be
        // painted without testing any walker. The amount is taken off all three in advance. With
        // 5, 8 and 8 left, n = 5 and 0, 3 and 3 remain.
        int64_t n = std::min<int64_t>({1000000, th[0].left, th[1].left, th[2].left});
        for (auto& t : th) t.left -= n;
        return n;
    };
    int64_t n = common();
    for (int32_t x = d; x < e; ++x) {
        row[x] = colourPixel(w, S, *th[0].t++, *th[1].t++, *th[2].t++);
        if (--n == 0) {
            // Walkers with nothing left jump; the others go on where they are. When the run was
            // cut by the cap of 1000000 there may be none to jump.
            for (auto& t : th)
                if (t.left == 0) t.jump();
            n = common();
        }
    }
}

void renderPal8AngledRow(BandBuffer* b, int32_t d, int32_t e, uint8_t* row, const Pal8Walk* walk) {
    const Pal8Walk& w = *walk;
    // Gives the walkers the step tables, when tables made for their screens are there.
    const Pal8Private* p = static_cast<const Pal8Private*>(b->priv);
    if (w.grayMode) {
        AngledWalker a;
        a.start(p, 0, w.screens[0], w.phaseU[0], w.phaseV[0]);
        const uint8_t lo = uint8_t(w.indexLow), hi = uint8_t(w.upperPart[0]);
        const int32_t L = w.componentLevel[0];
        for (int32_t x = d; x < e;) {
            // The gray case has one screen, so whole runs are compared without a test per pixel.
            // The last run is cut at e, and the walker is dropped after the row.
            const int64_t m = a.run();
            const int64_t n = std::min<int64_t>(e - x, m);
            for (int64_t i = 0; i < n; ++i, ++x) row[x] = L >= *a.t++ ? hi : lo;
        }
        return;
    }
    // The stepper: each screen's walker moved one pixel on before every pixel.
    Pal8Stepper st;
    // ScreenWalker picks the kind for each component, which is why threshold rows with an angled
    // second or third screen are sent here too.
    for (int k = 0; k < 3; ++k) st.walker[k].start(p, w, k);
    const int32_t S = w.upperPart[0] + w.upperPart[1] + w.upperPart[2];
    for (int32_t x = d; x < e; ++x) {
        renderPal8AngledStep(b, &st);
        row[x] = colourPixel(w, S, st.t[0], st.t[1], st.t[2]);
    }
}

// Operation 2 goes back to the saved block; any other moves n blocks down. The block is always
// made anew, as an angled pattern has no whole-pixel shift to rotate by.
void renderPal8AdvanceAngled(BandBuffer* b, int op, int32_t n) {
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    if (!t || t->rows <= 0) return;
    Pal8Walk& w = p->walk;
    if (op == 2) {
        if (w.blockTop == p->savedWalk.blockTop) return;
        w = p->savedWalk;
    } else {
        // n blocks down: 0 makes the block again, a negative n moves up.
        const int64_t j = (int64_t(n) - 1) * t->rows, top = int64_t(w.blockTop) - j - t->rows;
        // Checked before anything changes, so a move out of range leaves tile and walk as they
        // were.
        if (top < INT32_MIN || top > INT32_MAX) return;
        if (j) {
            w.blockTop = int32_t(w.blockTop - j);
            walkDown(w, j);
        }
        w.blockTop -= t->rows;
    }
    generateBlock(b, p);
    t->windowBase = w.blockTop;
}

void renderPal8AdvanceThreshold(VmContext*, BandBuffer* b, int op, int32_t n) {
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    if (!t || t->rows <= 0) return;
    Pal8Walk& w = p->walk;
    // The saved block is already in the tile.
    if (op == 2 && w.blockTop == p->savedWalk.blockTop) return;
    const int64_t R = t->rows;
    if (op == 1) {
        const int64_t top = int64_t(w.blockTop) - int64_t(n) * R;
        if (top < INT32_MIN || top > INT32_MAX) return;
    }
    // Rows holding a whole period move down by whole blocks by rotation.
    bool rotate = t->endColumn - t->firstColumn >= t->cellWidth && t->cellWidth > 0;
    const HalftoneScreen* s0 = w.screens[0];
    if (rotate) {
        if (w.grayMode)
            rotate = !(s0->flags & HS_FITS) || (s0->height > 0 && s0->height % R == 0);
        else
            rotate = sameLattice(s0, w.screens[1]) && sameLattice(s0, w.screens[2]);
    }
    // The shift for one block down. Where the block is not a whole number of screen heights this
    // is -1 and the rows are made again below.
    const int64_t s = rotate ? rowShift(s0, R) : -1;
    if (rotate && s >= 0) {
        int64_t total;
        if (op == 1) {
            total = s * n;
            // Only blockTop moves when rotating; the phases stay at the last block that was
            // dithered. reinitialise does not depend on them, as it finds the phases again from
            // windowBase.
            w.blockTop = int32_t(w.blockTop - int64_t(n) * R);
        } else {
            // The blocks between here and the saved one, negative when going up. From blockTop 80
            // back to 104 with R = 8, q = -3, which undoes three rotations by s.
            const int64_t q = (int64_t(w.blockTop) - p->savedWalk.blockTop) / R;
            w.blockTop = p->savedWalk.blockTop;
            total = s * q;
        }
        t->windowBase = w.blockTop;
        rotateRows(t, total);
        return;
    }
    if (op == 2) {
        w = p->savedWalk;
    } else {
        if (n != 1) {
            // As for the angled tile, the phases are one block ahead already, so n - 1 blocks are
            // walked and generateBlock covers the last.
            const int64_t j = (int64_t(n) - 1) * R;
            w.blockTop = int32_t(w.blockTop - j);
            walkDown(w, j);
        }
        w.blockTop = int32_t(w.blockTop - R);
    }
    generateBlock(b, p);
    t->windowBase = w.blockTop;
}

namespace {

// Op 3: the window re-initialised at the tile's block (flag set), and that block recorded.
void reinitialise(BandBuffer* b, int flag) {
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    if (!t) return;
    if (flag) {
        Pal8Walk& w = p->walk;
        // The window may have been moved by replaceWindow since the walk was last placed, so the
        // block top and the phases are both taken afresh from windowBase.
        w.blockTop = t->windowBase;
        walkPhases(w, int64_t(t->firstColumn) + b->x0, int64_t(t->windowBase) - 1);
        generateBlock(b, p);
    }
    // The record of the block's first row, so that op 2 makes that block again.
    p->savedWalk = p->blockWalk;
    // blockWalk's own blockTop is not relied on; the record has to carry the top that operation 2
    // compares and goes back to.
    p->savedWalk.blockTop = p->walk.blockTop;
}

}  // namespace

// The meaning of kind depends on the operation: for 0 it is slot7Mode, for 1 the number of blocks
// to move down, for 3 whether to make the block again. Operation 0 returns the codes of
// renderPal8PaintSetup, and the others return 0.
int renderPal8SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* shape, int kind, uint64_t* word,
                          uint64_t* mask) {
    if (mask) *mask = kFullMask;
    if (operation == 0) return renderPal8PaintSetup(ctx, b, shape, kind, word);
    Pal8Private* p = privOf(b);
    // Without a tile or a walk there is no window to move, and the call does nothing.
    if (!p || !p->tile || !p->walk.screens[0]) return 0;
    if (operation == 1 || operation == 2) {
        if (angledScreen(p->walk.screens[0]))
            renderPal8AdvanceAngled(b, operation, kind);
        else
            renderPal8AdvanceThreshold(ctx, b, operation, kind);
    } else if (operation == 3) {
        reinitialise(b, kind);
    }
    return 0;
}

// Drops the tile and everything that points at screens: the three walks and the image screens.
// After this the moves of renderPal8SelectPaint do nothing until a paint is set up again.
int renderPal8ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    if (Pal8Private* p = privOf(b)) {
        htTileFree(ctx, p->tile);
        p->tile = nullptr;
        p->screenIds[0] = p->screenIds[1] = p->screenIds[2] = 0;
        p->walk = p->savedWalk = p->blockWalk = Pal8Walk{};
        p->tileStale = 1;
        for (auto& s : p->image) s = nullptr;
        renderPal8ImageRelease(ctx, p);
    }
    return 0;
}

// --- Fills, lines, glyphs and image masks -------------------------------------------------------

namespace {

// The tile's width decides the painter: 8 bytes is one word for every position, 32 is four words
// in turn, and other widths have a word for each place in the band.
int fillFromTile(VmContext* ctx, BandBuffer* b, const ShapeObj* area, uint64_t* word, uint64_t* mask) {
    HalftoneTile* t = privOf(b)->tile;
    if (t->widthBits == 8) return renderFillSpansTile64(ctx, b, area, word, mask, t);
    if (t->widthBits == 32) return renderFillSpansTile256(ctx, b, area, word, mask, t);
    return renderFillSpansTile(ctx, b, area, word, mask, t);
}

}  // namespace

int renderPal8FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    // A hook's non-zero result goes back to the caller and nothing is painted.
    if (int e = prePaint(ctx, b, 0, args)) return e;
    if (!shape) return 0;
    ShapeObj* area = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        // The intersection reports failure as a code in place of a shape, and that code is the
        // result.
        if (vmIsCode(v)) return int(v);
        area = shapeOf(v);
    }
    if (!area || shapeIsEmpty(area)) return 0;
    uint64_t word = 0, mask = kFullMask;
    // The tile's range is taken from the clip when there is one; the area painted is its
    // intersection with the shape, so it lies inside that range.
    const int r = renderPal8PaintSetup(ctx, b, clip ? clip : area, 0, &word);
    if (r == -3) return E_limitcheck;
    if (r == -2) return E_VMerror;
    // A result of -1 means that the colour paints nothing here, which is success.
    if (r < 0) return 0;
    if (r == 0) return renderFillSpans(ctx, b, area, &word);
    return fillFromTile(ctx, b, area, &word, &mask);
}

int renderPal8DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                        ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    // Lines are painted in one solid index and not dithered, so no tile is set up and components
    // between levels take the lower one.
    const CubePalette* pal = paletteOf(b);
    if (!pal) return 0;
    uint8_t index;
    if (b->flags & BR_ONE) {
        const uint16_t v = renderBandColourLevel(ctx, b);
        if (v == 0xffff) return 0;
        index = solidIndex(pal, v >> 8, v >> 8, v >> 8);
    } else {
        int32_t r, g, bl;
        if (renderPal8CurrentRGB(ctx, &r, &g, &bl) < 0) return 0;
        index = solidIndex(pal, r, g, bl);
    }
    const uint64_t word = uint64_t(index) * kBytes;
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, kSep8Line, kSep8LineClipped);
}

namespace {

// Which tile word a destination word takes.
enum class GlyphSource { One, Four, Band };

// Paints one glyph from the tile inside the given limits. The glyph's rows run from y - 1 down to
// y - height. Each step handles eight destination bytes: the glyph's bits select the bytes and a
// tile word supplies them.
int glyphTileClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* pl, int32_t yLow, int32_t yHigh,
                     int32_t xLow, int32_t xHigh, GlyphSource kind) {
    const CachedGlyph* g = pl->glyph;
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p ? p->tile : nullptr;
    if (!g || g->width <= 0 || g->height <= 0 || !t || t->rows <= 0) return 0;
    const int64_t x = pl->x, y = pl->y, w = g->width, h = g->height;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    // top is exclusive and low inclusive, each the tightest of the caller's limit, the glyph and
    // the band.
    const int64_t top = std::min<int64_t>({yHigh, y, by1});
    const int64_t low = std::max<int64_t>({yLow, y - h, by0});
    if (top <= low) return 0;
    // The visible part in the glyph's own columns, from cs up to but not including ce.
    const int64_t cs = std::max<int64_t>({0, int64_t(xLow) - x, int64_t(bx0) - x});
    const int64_t ce = std::min<int64_t>({w, int64_t(xHigh) - x, int64_t(bx1) - x});
    if (cs >= w || cs >= ce) return 0;
    const int64_t bandX = x + b->originX;
    // Words start at multiples of 8, so the glyph is shifted by s bits. For bandX = 13 and w = 10,
    // s = 5, firstByte = 8 and two words are touched. A negative column also gets an s of 0..7: -3
    // gives 5 and firstByte -8.
    int64_t s = bandX % 8;
    if (s < 0) s += 8;
    const int64_t firstByte = bandX - s, words = (w + s + 7) / 8;
    // The columns a destination word may change, the same for every row.
    const auto columns = [&](int64_t j) {
        uint32_t m = 0;
        for (int k = 0; k < 8; ++k) {
            const int64_t col = 8 * j + k - s;
            if (col >= cs && col < ce) m |= 1u << k;
        }
        return m;
    };
    const uint32_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    const int32_t R = t->rows;
    uint64_t word = 0, mask = kFullMask;
    // An earlier glyph may have moved the window down, and this one may start higher, so the
    // window first goes back to the set-up block and then down to the block holding top - 1.
    if (kind == GlyphSource::Band && !t->periodic) {
        renderPal8SelectPaint(ctx, b, 2, nullptr, 0, &word, &mask);
        // The window holds rows windowBase - R to windowBase - 1. With windowBase = 104, R = 8 and
        // top = 90 the move is 14 / 8 = 1 block, to rows 95 down to 88, which hold row 89.
        if (int64_t(t->windowBase) - R >= top)
            renderPal8SelectPaint(ctx, b, 1, nullptr, int32_t((int64_t(t->windowBase) - top) / R), &word, &mask);
    }
    int32_t tr = t->rowOf(top - 1);
    for (int64_t yy = top - 1; yy >= low; --yy) {
        // The first row of the bits is the glyph's top row, y - 1.
        const uint8_t* grow = bits + size_t(y - 1 - yy) * rowBytes;
        uint8_t* row = bandRow(b, int32_t(yy));
        const uint64_t* trow = t->row(tr);
        for (int64_t j = 0; j < words; ++j) {
            // Byte j of the row's bits shifted left by s.
            const uint32_t hiBits = j < int64_t(rowBytes) ? grow[j] : 0;
            const uint32_t loBits = j > 0 && j - 1 < int64_t(rowBytes) ? grow[j - 1] : 0;
            // When s is 0 the previous byte is shifted out completely. The columns test then
            // removes pixels outside the limits.
            const uint32_t lanes = ((hiBits << s) | (loBits >> (8 - s))) & 0xff & columns(j);
            if (!lanes) continue;
            const int64_t o = firstByte + 8 * j;
            uint64_t src;
            if (kind == GlyphSource::One)
                src = trow[0];
            else if (kind == GlyphSource::Four)
                src = trow[(o / 8) & 3];
            else
                src = o / 8 < t->rowBytes / 8 ? trow[o / 8] : 0;
            renderWriteByteLanes(ctx, row + o, lanes, src);
        }
        // Past the tile's last row a periodic tile starts again at row 0; a windowed one must
        // first be moved down, as its next block differs.
        if (++tr == R) {
            tr = 0;
            if (kind == GlyphSource::Band && !t->periodic) renderPal8SelectPaint(ctx, b, 1, nullptr, 1, &word, &mask);
        }
    }
    return 0;
}

int renderPal8GlyphTile64(VmContext* ctx, BandBuffer* b, const GlyphPlacement* pl, const uint64_t* word, const uint64_t* mask) {
    // The unclipped painters pass the glyph's own box as the limits. A missing glyph gives an
    // empty box and paints nothing.
    const int64_t h = pl->glyph ? pl->glyph->height : 0, w = pl->glyph ? pl->glyph->width : 0;
    return renderPal8GlyphTile64Clipped(ctx, b, pl, word, mask, int32_t(pl->y - h), pl->y, pl->x, int32_t(pl->x + w));
}
int renderPal8GlyphTile256(VmContext* ctx, BandBuffer* b, const GlyphPlacement* pl, const uint64_t* word, const uint64_t* mask) {
    const int64_t h = pl->glyph ? pl->glyph->height : 0, w = pl->glyph ? pl->glyph->width : 0;
    return renderPal8GlyphTile256Clipped(ctx, b, pl, word, mask, int32_t(pl->y - h), pl->y, pl->x,
                                         int32_t(pl->x + w));
}
int renderPal8GlyphTile(VmContext* ctx, BandBuffer* b, const GlyphPlacement* pl, const uint64_t* word, const uint64_t* mask) {
    const int64_t h = pl->glyph ? pl->glyph->height : 0, w = pl->glyph ? pl->glyph->width : 0;
    return renderPal8GlyphTileClipped(ctx, b, pl, word, mask, int32_t(pl->y - h), pl->y, pl->x, int32_t(pl->x + w));
}

}  // namespace

// The word and mask belong to the common painter signature and are not read: every source word
// comes from the tile.
int renderPal8GlyphTile64Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                 const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return glyphTileClipped(ctx, b, p, yLow, yHigh, xLow, xHigh, GlyphSource::One);
}
int renderPal8GlyphTile256Clipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                                  const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return glyphTileClipped(ctx, b, p, yLow, yHigh, xLow, xHigh, GlyphSource::Four);
}
int renderPal8GlyphTileClipped(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t*,
                               const uint64_t*, int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    return glyphTileClipped(ctx, b, p, yLow, yHigh, xLow, xHigh, GlyphSource::Band);
}

int renderPal8FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                         ShapeObj* bounds) {
    const void* args[4] = {clip, glyphs, &count, bounds};
    if (int e = prePaint(ctx, b, 2, args)) return e;
    if (!bounds || count <= 0) return 0;
    ShapeObj* area = bounds;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, bounds, clip, 1);
        if (vmIsCode(v)) return int(v);
        area = shapeOf(v);
    }
    if (!area || shapeIsEmpty(area)) return 0;
    // If the clip cuts nothing off the bounds, the whole list can take the unclipped painter.
    const bool inside = shapeEqual(bounds, area);
    uint64_t word = 0;
    const int r = renderPal8PaintSetup(ctx, b, bounds, 0, &word);
    if (r == -3) return E_limitcheck;
    if (r == -2) return E_VMerror;
    if (r < 0) return 0;
    // The solid painters, kept when the set-up returns 0; a tile replaces both by the pair for its
    // width.
    GlyphPaint plain = kSep8GlyphBits;
    GlyphPaintClipped clipped = kSep8GlyphBitsClipped;
    if (r == 1) {
        const int32_t wb = privOf(b)->tile->widthBits;
        plain = wb == 8 ? renderPal8GlyphTile64 : wb == 32 ? renderPal8GlyphTile256 : renderPal8GlyphTile;
        clipped = wb == 8    ? renderPal8GlyphTile64Clipped
                  : wb == 32 ? renderPal8GlyphTile256Clipped
                             : renderPal8GlyphTileClipped;
    }
    if (inside) return renderGlyphList(ctx, b, glyphs, count, &word, &kFullMask, plain);
    return renderGlyphListClipped(ctx, b, glyphs, count, area, &word, &kFullMask, plain, clipped);
}

namespace {

// The window re-placed on the block holding the shape's top row and made again there.
void replaceWindow(BandBuffer* b, const ShapeObj* shape) {
    // The caller must have checked that there is a tile.
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    const int64_t R = t->rows;
    if (shape && shape->bandCount >= 1 && shape->bands) {
        const int64_t a = shape->bands[shape->bandCount - 1].y, base = t->windowBase;
        // True when the shape's top row a - 1 lies outside the window's rows base - R to base - 1.
        if (base - R >= a || base < a) {
            int64_t m = (a - 1) % R;
            if (m < 0) m += R;
            // The same alignment as in renderPal8PaintSetup: a = 103 and R = 8 give m = 6 and K =
            // 104. If the block would not fit 32 bits the window stays where it is.
            const int64_t K = a + R - 1 - m;
            if (K <= INT32_MAX && K - R >= INT32_MIN) t->windowBase = int32_t(K);
        }
    }
    uint64_t word = 0, mask = kFullMask;
    // Done even if the window has not moved, because the block may have been held back and not
    // made yet. Operation 3 does not read the context, so null will do.
    renderPal8SelectPaint(nullptr, b, 3, nullptr, 1, &word, &mask);
}

int renderPal8MaskFillReinit(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t*, const uint64_t*,
                   const void*) {
    Pal8Private* p = privOf(b);
    HalftoneTile* t = p->tile;
    if (!t) return 0;
    uint64_t word = 0, mask = kFullMask;
    // The first rectangle of a mask row places the window and records it; the later ones return to
    // that record by operation 2, which costs nothing if the window is still there.
    if (p->reinitPending) {
        p->reinitPending = 0;
        replaceWindow(b, shape);
    } else {
        renderPal8SelectPaint(ctx, b, 2, nullptr, 0, &word, &mask);
    }
    return renderFillSpansTileWrap(ctx, b, shape, &word, &mask, t);
}

int renderPal8MaskFillTile(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t*, const uint64_t*, const void*) {
    HalftoneTile* t = privOf(b)->tile;
    if (!t) return 0;
    // Each shape may have a different top row, so the window is placed for every call and not only
    // for the first.
    replaceWindow(b, shape);
    uint64_t word = 0, mask = kFullMask;
    return renderFillSpansTileWrap(ctx, b, shape, &word, &mask, t);
}

int maskFillSolid(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t*,
                  const void*) {
    // Fits the solid fill to the signature the mask painters call; the mask is not needed as whole
    // pixels are written.
    return renderFillSpans(ctx, b, shape, word);
}
int maskFillTile64(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t* mask,
                   const void*) {
    return renderFillSpansTile64(ctx, b, shape, word, mask, privOf(b)->tile);
}
int maskFillTile256(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t* mask,
                    const void*) {
    return renderFillSpansTile256(ctx, b, shape, word, mask, privOf(b)->tile);
}

int renderPal8ImageMaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const ImageRowRecord* row,
                     const uint64_t* word, const uint64_t* mask, int r) {
    // A group of rows ends at the next band's y, so fewer than two bands hold no rows.
    if (!clip || clip->bandCount < 2 || row->width <= 0 || !row->samples) return 0;
    const float* m = row->matrix;
    const HalftoneTile* t = privOf(b)->tile;
    // Band columns for the bit-range runs of a solid colour or a one-word
    // tile; the rectangle painters of the other tiles take device columns (a
    // table of offset 0).
    const bool runs = r == 0 || (t && t->widthBits == 8);
    if (int e = renderMaskEdgeTable(ctx, m[0], m[4], row->width, int32_t(b->pixelShift), runs ? b->originX : 0))
        return e;
    const float v = float(row->row);
    // The end of one image row is computed by the same expression as the start of the next, so
    // rows meet without gap or overlap. With m[3] = 2, m[5] = 0 and row 3 the ends are 6 and 8:
    // device rows 6 and 7.
    int32_t y0 = mathFloorToInt(v * m[3] + m[5] + 0.4995f), y1 = mathFloorToInt((v + 1) * m[3] + m[5] + 0.4995f);
    // With a negative scale the image runs the other way and the two ends change places.
    if (m[3] <= 0) std::swap(y0, y1);
    y0 = std::max(y0, clip->bands[0].y);
    y1 = std::min(y1, clip->bands[clip->bandCount - 1].y);
    if (y0 >= y1) return 0;
    // The last band has no successor to give its end, so the loop stops before it.
    for (const ShapeBand* g = shapeFindRowGroup(clip, y0); g && g->y < y1 && g + 1 < clip->bands + clip->bandCount;
         ++g) {
        const int32_t top = std::max(y0, g->y), end = std::min(y1, g[1].y);
        if (top >= end || !g->x) continue;
        // The crossings come in pairs, each the start and end of one open stretch.
        for (int32_t k = 0; k + 1 < g->count; k += 2) {
            const int32_t c0 = g->x[k], c1 = g->x[k + 1];
            int e;
            if (r == 0)
                e = renderMaskRowRunsFlat(ctx, b, top, end, c0, c1, row, word);
            else if (t->widthBits == 8)
                e = renderMaskRowRunsTile(ctx, b, top, end, c0, c1, row, t);
            else
                e = renderMaskRowRects(ctx, b, top, end, c0, c1, row, word, mask, renderPal8MaskFillReinit, t);
            if (e) return e;
        }
    }
    return 0;
}

}  // namespace

int renderPal8ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    const void* args[2] = {clip, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    if (!row) return 0;
    // Set before the set-up, which may hold the tile's block back; the first rectangle painted
    // then makes it.
    privOf(b)->reinitPending = 1;
    uint64_t word = 0, mask = kFullMask;
    const int r = renderPal8PaintSetup(ctx, b, clip, 1, &word);
    if (r == -2) return E_VMerror;
    if (r < 0) return 0;
    // r is 0 or 1 from here on, solid or tile. Kind 1 takes the row painter that builds an edge
    // table.
    if (row->kind == 1) return renderPal8ImageMaskRowAxis(ctx, b, clip, row, &word, &mask, r);
    MaskFill fill = maskFillSolid;
    const HalftoneTile* t = privOf(b)->tile;
    if (r == 1) fill = t->widthBits == 8 ? maskFillTile64 : t->widthBits == 32 ? maskFillTile256 : renderPal8MaskFillTile;
    if (row->kind == 2) return renderMaskColumnRects(ctx, b, clip, row, &word, &mask, fill, t);
    return renderMaskRowByPath(ctx, b, clip, row, &word, &mask, fill, t);
}

namespace {

// Image pixels: the sample's R, G and B dithered where they land, a gray
// sample too (images take the cube, not the gray ramp).
void pal8ImagePixel(BandBuffer* b, int64_t column, int32_t y, uint32_t sample) {
    const CubePalette* pal = paletteOf(b);
    const Pal8Private* p = privOf(b);
    // The sample's lowest byte is red, then green, then blue; the fourth is ignored.
    const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
    // column counts in the band's row, while the screens are read by device column.
    const int64_t x = column - b->originX;
    int32_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = pal->channel[k][c[k]];
        // Starts from the upper levels and steps down each component below its threshold, the same
        // rule as colourPixel.
        sum += e & 0xff;
        const uint8_t* t = renderPal8ImageThresholds(p, k, x, y, 1);
        // Where the span reader gives nothing, the threshold is looked up directly.
        if ((e >> 8) < (t ? *t : thresholdAt(p->image[k], x, y))) sum -= stepDown(pal, k, e);
    }
    bandRow(b, y)[column] = uint8_t(sum);
}

// A run of image pixels: each index as pal8ImagePixel makes it, the
// thresholds of the run's three screens found together.
void pal8ImageSpan(BandBuffer* b, int64_t c0, int32_t y, const uint32_t* samples, int32_t n, int32_t step) {
    const CubePalette* pal = paletteOf(b);
    const Pal8Private* p = privOf(b);
    const int64_t x = c0 - b->originX;
    // A few pixels cost less one by one than three screens' rows; an angled
    // screen's walk runs along the span from its first pixel.
    const bool angled = (p->image[0]->flags | p->image[1]->flags | p->image[2]->flags) & HS_ACCURATE_CLASS;
    if (n < 16 && !angled) {
        for (int32_t i = 0; i < n; ++i) pal8ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
        return;
    }
    // The thresholds land in one buffer a call: each screen's are copied out.
    thread_local std::vector<uint8_t> kept;
    // Room for three rows of n thresholds, one after another, one for each component.
    if (kept.size() < size_t(n) * 3) kept.resize(size_t(n) * 3);
    for (int k = 0; k < 3; ++k) {
        const uint8_t* t = renderPal8ImageThresholds(p, k, x, y, n);
        if (!t) {
            // If one screen cannot give a span, the whole run is painted pixel by pixel; nothing
            // has been written before this point.
            for (int32_t i = 0; i < n; ++i) pal8ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
            return;
        }
        std::memcpy(kept.data() + size_t(k) * size_t(n), t, size_t(n));
    }
    const uint8_t* T[3] = {kept.data(), kept.data() + n, kept.data() + 2 * size_t(n)};
    uint8_t* row = bandRow(b, y) + c0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t sample = samples[int64_t(i) * step];
        const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) {
            const uint16_t e = pal->channel[k][c[k]];
            sum += e & 0xff;
            if ((e >> 8) < T[k][i]) sum -= stepDown(pal, k, e);
        }
        row[i] = uint8_t(sum);
    }
}

}  // namespace

// Paints n pixels of a single sample, so the palette is read once and the loop only compares
// thresholds. T holds one row of at least n thresholds for each component, lined up with out.
void renderPal8PaintRun(const BandBuffer* b, uint8_t* out, uint32_t sample, int32_t n, const uint8_t* const T[3]) {
    const CubePalette* pal = paletteOf(b);
    const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
    int32_t sum = 0, level[3], step[3];
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = pal->channel[k][c[k]];
        sum += e & 0xff;
        level[k] = e >> 8;
        step[k] = stepDown(pal, k, e);
    }
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = sum;
        for (int k = 0; k < 3; ++k)
            if (level[k] < T[k][i]) v -= step[k];
        out[i] = uint8_t(v);
    }
}

namespace {

// Samples of four bytes: R, G, B and one not read.
int renderPal8ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row || !samples || !paletteOf(b)) return 0;
    Pal8Private* p = privOf(b);
    GsState* gs = gsCurrent(ctx);
    // Image samples are always dithered, so a halftone is required here, whereas fills go on with
    // a solid colour.
    if (!vmIsType(gs->halftone, VT_HALFTONE)) return E_VMerror;
    static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
    for (int k = 0; k < 3; ++k) {
        HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, nameSystem(ctx, kNames[k]));
        if (!s) return E_VMerror;
        if (s->flags & HS_STOCHASTIC) return E_limitcheck;
        // Threshold screens are walked along a row by their row runs.
        if (!(s->flags & HS_ACCURATE_CLASS) && !htRowTablesIfNeeded(ctx, s)) return E_VMerror;
        // The image painters read their screens from here and not from the paint walk, so all
        // three must be set before any pixel is placed.
        p->image[k] = s;
    }
    // Needs the three screens stored just above. A refusal of memory ends the row before anything
    // is painted.
    if (!renderPal8StepTables(ctx, p)) return E_VMerror;
    const int32_t v = *static_cast<const int32_t*>(row);
    // A kind other than these names no other placement: rows along device
    // columns. Kind 3 (a general matrix) is placed as one.
    if (kind != 0 && kind != 1 && kind != 3) kind = 2;
    const int e = kind == 0 || kind == 3 ? renderPal8ImageGeneral(ctx, b, clip, v, matrix, samples, width)
                                         : renderPal8ImageAxis(ctx, b, clip, v, matrix, kind, samples, width);
    // A result of 1 sends the row to the general placement below, which paints through
    // pal8ImagePixel and pal8ImageSpan. Every other result is final.
    if (e != 1) return e;
    renderHtImagePlace32(ctx, b, clip, *static_cast<const int32_t*>(row), matrix, kind == 3 ? 0 : kind,
                         reinterpret_cast<const uint32_t*>(samples), width, pal8ImagePixel, pal8ImageSpan);
    return 0;
}

}  // namespace


Pal8AngledCell renderPal8AngledCell(const HalftoneScreen* s) {
    // Starts all zero with usable unset, which is also the answer for a screen that is not angled
    // or has no data.
    Pal8AngledCell c{};
    if (!s || !(s->flags & HS_ACCURATE_CLASS) || !s->data) return c;
    const HtAccurateLattice& L = s->accurate;
    c.cellUx = float(double(L.vec[0]) / 4096);
    c.cellUy = float(-double(L.vec[2]) / 4096);
    c.cellVx = float(double(L.vec[1]) / 1024);
    c.cellVy = float(double(L.vec[3]) / 1024);
    // The vectors carry 12 fraction bits (quarter rows two more): 20 with these.
    c.latticeAU = L.vec[0] * 256;
    c.latticeAV = L.vec[1] * 1024;
    c.latticeBU = -L.vec[2] * 256;
    c.latticeBV = L.vec[3] * 1024;
    // The shift drops the corner's fraction and the product puts the whole part at 20 fraction
    // bits, the scale used for u and v.
    c.cornerU = (L.corner[0] >> 32) * 1048576;
    c.cornerV = (L.corner[1] >> 30) * 1048576;
    c.width = s->rowStride;
    c.height = s->height;
    // The signs are those latticeIntoTile relies on to move a position towards the tile. The last
    // test makes sure that the data holds all rows in four copies: width 16 and height 4 need 256
    // bytes.
    c.usable = c.latticeAU > 0 && c.latticeAV >= 0 && c.latticeBU >= 0 && c.latticeBV > 0 && c.width > 0 &&
               c.height > 0 && c.width * 4 * c.height <= int64_t(s->dataSize);
    return c;
}

// Thresholds for n pixels of image component k from device column x, or null when there is no
// screen or no pixel. The result can lie in a buffer of the thread's that a later call overwrites.
const uint8_t* renderPal8ImageThresholds(const Pal8Private* p, int k, int64_t x, int32_t y, int32_t n) {
    const HalftoneScreen* s = p->image[k];
    if (!s || n <= 0) return nullptr;
    if (!(s->flags & HS_ACCURATE_CLASS)) return spanThresholds(s, x, y, n);
    const Pal8AngledCell c = renderPal8AngledCell(s);
    // Tables made for another screen are not read.
    if (!c.usable || !p->runStepU[k] || p->stepScreenIds[k] != s->screenId || p->stepWidths[k] != s->rowStride)
        return renderHtSpanThresholds(s, x, y, n);
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < size_t(n)) buffer.resize(size_t(n));
    uint8_t* out = buffer.data();
    int32_t pu, pv;
    htAccuratePhase(s, x, y, &pu, &pv);
    // The same start as AngledWalker::start; the loop below is its run() with whole runs copied.
    int64_t u = int64_t(float(pu) * c.cellUx - float(pv) * c.cellUy) - c.cornerU;
    int64_t v = int64_t(float(pv) * c.cellVy + float(pu) * c.cellVx) - c.cornerV;
    const int64_t W = c.width, H = c.height, W20 = W << 20, H20 = H << 20;
    const int64_t AU = c.latticeAU, AV = c.latticeAV, BU = c.latticeBU, BV = c.latticeBV;
    for (int32_t i = 0; i < n;) {
        latticeIntoTile(u, v, W20, H20, AU, AV, BU, BV);
        // A position the steps leave outside the tile reads the tile's nearest edge.
        const int64_t col = std::clamp<int64_t>(u >> 20, 0, W - 1), q = std::clamp<int64_t>(v >> 20, 0, H - 1);
        // The copy is cut at the end of the span, but the step is taken for the full run. That
        // matters only when the loop goes on, and then the two are equal.
        const int64_t m = W - col, take = std::min<int64_t>(m, n - i);
        std::memcpy(out + i, s->data + q * 4 * W + col, size_t(take));
        i += int32_t(take);
        u += p->runStepU[k][m];
        v += p->runStepV[k][m];
    }
    return out;
}



// The order is fixed by BandProcs, and a null entry means that this format supplies no procedure
// there. The positions of the painters are also the slot numbers they pass to prePaint, so the two
// have to be changed together.
const BandProcs kPal8Procs = {
    renderPal8FillShape, renderPal8DrawLines, renderPal8FillGlyphs, nullptr, renderPal8ImageRow, nullptr, nullptr,
    renderPal8ImageMaskRow, nullptr, renderPal8SelectPaint, renderPal8ReleaseCaches, renderHt1Destroy, nullptr,
};
