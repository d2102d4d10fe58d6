// The halftone tile and the screen phases: tile shapes per screen and band,
// row shifts against a pixel-by-pixel reference of the wrap rule, phases
// against the cell coordinates computed here in double precision, and the
// tile span-fill bodies against the tile rows they copy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>

#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

class TileTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        savedFlags = gs->sp.paintFlags;
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
    }
    void TearDown() override { gs->sp.paintFlags = savedFlags; }
    GsState* gs = nullptr;
    uint32_t savedFlags = 0;
};

// A threshold screen record of period w, height h and brick shift k. Its rows
// repeat after the shifts come round, h * w / gcd(w, k) rows; as the screen
// builder does, a repeat past 2000 rows is not marked as one.
HalftoneScreen thresholdScreen(int32_t w, int32_t h, int32_t k = 0) {
    HalftoneScreen s{};
    s.screenId = 1;
    s.width = w;
    s.height = h;
    s.cellWidth = w;
    s.brickShift = k;
    const int32_t shift = ((k % w) + w) % w;
    s.brickWidth = w;
    s.brickHeight = shift ? h * (w / std::gcd(w, shift)) : h;
    if (s.brickHeight <= 2000) s.flags |= HS_FITS;
    s.lattice[0] = w;
    s.lattice[3] = h;
    s.inverse[0] = 1.0f / float(w);
    s.inverse[3] = 1.0f / float(h);
    return s;
}

bool bitOf(const uint64_t* row, int64_t bit) { return (row[bit >> 6] >> (bit & 63)) & 1; }

TEST_F(TileTest, OneWordTilesForPowerOfTwoPeriodsElseBandWide) {
    struct Case {
        uint32_t shift;   // band pixel shift
        int32_t period;   // screen period in pixels
        int32_t bits;     // expected tile width in bits (0: band-wide)
    };
    const Case cases[] = {{0, 1, 64},  {0, 2, 64},  {0, 4, 64},  {0, 8, 64}, {0, 16, 64}, {0, 32, 64},
                          {0, 64, 64}, {0, 3, 0},   {0, 24, 0},  {0, 65, 0}, {0, 128, 0}, {2, 16, 64},
                          {2, 8, 64},  {2, 32, 0},  {2, 5, 0}};
    for (const Case& c : cases) {
        RawBand raw(-10, 0, 190, 12, c.shift);  // x1 + originX = 200 pixels
        HalftoneScreen s = thresholdScreen(c.period, 5);
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        const int32_t want = c.bits ? c.bits : int32_t(256 << c.shift);
        EXPECT_EQ(t->widthBits, want) << c.shift << " " << c.period;
        EXPECT_EQ(t->rowBytes, want / 8);
        EXPECT_EQ(t->rows, 5);
        EXPECT_TRUE(t->periodic);
        EXPECT_EQ(t->pixelBits, 1 << c.shift);
        // A new tile: no columns made yet, no window, no level, its rows and a word after them clear.
        EXPECT_EQ(t->firstColumn, 0);
        EXPECT_EQ(t->endColumn, 0);
        EXPECT_EQ(t->windowBase, 0);
        EXPECT_EQ(t->grayLevel, 0);
        const int64_t words = int64_t(t->rowBytes) / 8 * (t->rows + t->spare) + 1;
        for (int64_t i = 0; i < words; ++i) ASSERT_EQ(t->rowData[i], 0u) << i;
        // The same screen again: the same block.
        EXPECT_EQ(htTileObtain(ctx(), &raw.band, &s, t), t);
        htTileFree(ctx(), t);
    }
    // Stochastic and angled screens are always band-wide.
    RawBand raw(0, 0, 70, 4, 0);
    for (uint32_t flags : {uint32_t(HS_STOCHASTIC), uint32_t(1), uint32_t(3)}) {
        HalftoneScreen s = thresholdScreen(8, 16);
        s.flags = flags;
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->widthBits, 128) << flags;
        if (flags == HS_STOCHASTIC) {
            EXPECT_FALSE(t->periodic);
            EXPECT_EQ(t->rows, 16);
            EXPECT_EQ(t->spare, 0);
        }
        htTileFree(ctx(), t);
    }
}

TEST_F(TileTest, BrickShiftedScreensRepeatAfterTheirShiftsComeRound) {
    RawBand raw(0, 0, 200, 4, 0);
    struct Case {
        int32_t w, h, k, rows;
        bool periodic;
    };
    // Period 12 with shift 4 comes round after 3 bricks; shift 5 after 12; a huge repeat is a window.
    const Case cases[] = {{12, 3, 0, 3, true}, {12, 3, 4, 9, true}, {12, 3, 5, 36, true}, {997, 5, 1, 5, false}};
    for (const Case& c : cases) {
        HalftoneScreen s = thresholdScreen(c.w, c.h, c.k);
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rows, c.rows) << c.w << " " << c.k;
        EXPECT_EQ(bool(t->periodic), c.periodic);
        EXPECT_EQ(t->spare, c.periodic ? 0 : 1);
        // A changed shape gives a new tile.
        HalftoneScreen other = thresholdScreen(c.w, c.h + 1, c.k);
        HalftoneTile* u = htTileObtain(ctx(), &raw.band, &other, t);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->rows, c.periodic ? c.rows / c.h * (c.h + 1) : c.h + 1);
        htTileFree(ctx(), u);
    }
    // The repeat follows the phase rule: the phase of (x, y + rows) is that of (x, y).
    HalftoneScreen s = thresholdScreen(12, 3, 5);
    const int32_t v = htScreenRepeatRows(&s);
    for (int64_t y = -40; y < 40; ++y)
        for (int64_t x = 0; x < 30; ++x) {
            int64_t ax = x, ay = y, bx = x, by = y + v;
            htTilePhase(&ax, &ay, &s);
            htTilePhase(&bx, &by, &s);
            ASSERT_EQ(ax, bx);
            ASSERT_EQ(ay, by);
        }
}

// The tile's rows come from what the screen says of itself: its vertical
// repeat when its rows repeat exactly, else its height with a spare row (none
// for a stochastic screen), whatever its brick shift would come round to.
TEST_F(TileTest, RowsAreTheScreensOwnRepeatWhenItRepeatsExactly) {
    RawBand raw(0, 0, 200, 4, 0);
    const struct {
        const char* name;
        uint32_t flags;
        int32_t height, brickHeight, brickShift;
        int32_t rows;
        bool periodic;
        int32_t spare;
    } cases[] = {
        {"repeat below the height", HS_FITS, 6, 3, 0, 3, true, 0},
        {"repeat past the shifts' round", HS_FITS, 3, 9, 5, 9, true, 0},
        {"repeat of more than a thousand rows", HS_FITS, 1500, 1500, 0, 1500, true, 0},
        {"not repeating exactly", 0, 5, 5, 0, 5, false, 1},
        {"not repeating exactly, shifted", 0, 3, 36, 5, 3, false, 1},
        {"stochastic, repeating exactly", HS_FITS | HS_STOCHASTIC, 16, 8, 0, 8, true, 0},
        {"stochastic", HS_STOCHASTIC, 16, 16, 0, 16, false, 0},
        {"a repeat of no rows", HS_FITS, 4, 0, 0, 4, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalftoneScreen s = thresholdScreen(12, c.height, c.brickShift);
        s.flags = c.flags;
        s.brickHeight = c.brickHeight;
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rows, c.rows);
        EXPECT_EQ(bool(t->periodic), c.periodic);
        EXPECT_EQ(t->spare, c.spare);
        EXPECT_EQ(t->repeatRows, c.brickHeight);
        EXPECT_EQ(t->cellWidth, 12);
        // Its rows and the spare row (when there is one) and a word after them are clear.
        const int64_t words = int64_t(t->rowBytes) / 8 * (t->rows + t->spare) + 1;
        for (int64_t i = 0; i < words; ++i) ASSERT_EQ(t->rowData[i], 0u) << i;
        htTileFree(ctx(), t);
    }
}

TEST_F(TileTest, RowShiftsWrapInsideThePeriod) {
    std::mt19937 rng(7);
    for (uint32_t shift : {0u, 2u}) {
        for (int32_t w : {5, 24, 40, 100}) {
            RawBand raw(0, 0, 300, 4, shift);
            // A repeat longer than a tile holds: a window tile of 600 rows with its spare row.
            HalftoneScreen s = thresholdScreen(w, 600, 1);
            HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(t->spare, 1);
            t->firstColumn = 64;
            t->endColumn = 256;
            const int64_t pb = t->pixelBits, first = 64 * pb, end = 256 * pb, period = w * pb;
            for (int32_t r = 0; r <= t->rows; ++r)
                for (int32_t i = 0; i < t->rowBytes / 8; ++i) t->row(r)[i] = (uint64_t(rng()) << 32) | rng();
            // Row 0 repeats every period; row 1 is random.
            for (int64_t b = first + period; b < end; ++b) {
                uint64_t* row = t->row(0);
                const uint64_t m = uint64_t(1) << (b & 63);
                row[b >> 6] = bitOf(row, b - period) ? row[b >> 6] | m : row[b >> 6] & ~m;
            }
            std::vector<uint64_t> zero(t->row(0), t->row(0) + t->rowBytes / 8);
            std::vector<uint64_t> one(t->row(1), t->row(1) + t->rowBytes / 8);
            for (int64_t sh : {int64_t(0), int64_t(1), int64_t(w / 2), int64_t(w - 1), int64_t(w)}) {
                // Shift 0 and the period copy a row that repeats every period.
                htTileCopyRowShifted(t, 0, t->rows, sh);
                const uint64_t* out = t->row(t->rows);
                if (sh == 0 || sh == w) {
                    for (int64_t b = first; b < end; ++b) ASSERT_EQ(bitOf(out, b), bitOf(zero.data(), b)) << w << " " << sh;
                }
                // Any shift on any row: x takes x + s, or x + s - W past the end.
                htTileCopyRowShifted(t, 1, t->rows, sh);
                for (int64_t b = first; b < end; ++b) {
                    int64_t src = b + sh * pb;
                    if (src >= end) src -= period;
                    ASSERT_EQ(bitOf(out, b), bitOf(one.data(), src)) << w << " " << sh << " " << b;
                }
                // Bits outside the generated columns are left alone.
                for (int64_t b = 0; b < first; ++b) ASSERT_EQ(bitOf(t->row(1), b), bitOf(one.data(), b));
            }
            // Rotation shifts every row in place by the same rule.
            if (w <= 192) {
                std::vector<std::vector<uint64_t>> before;
                for (int32_t r = 0; r < t->rows; ++r) before.emplace_back(t->row(r), t->row(r) + t->rowBytes / 8);
                const int64_t sh = w / 3 + 1;
                htTileRotateRows(t, sh);
                for (int32_t r = 0; r < t->rows; ++r)
                    for (int64_t b = first; b < end; ++b) {
                        int64_t src = b + sh * pb;
                        if (src >= end) src -= period;
                        ASSERT_EQ(bitOf(t->row(r), b), bitOf(before[size_t(r)].data(), src)) << w << " " << r << " " << b;
                    }
                // Outside the generated columns the rows stay as they were.
                for (int32_t r = 0; r < t->rows; r += 97)
                    for (int64_t b = 0; b < int64_t(t->widthBits); b = b + 1 == first ? end : b + 1)
                        ASSERT_EQ(bitOf(t->row(r), b), bitOf(before[size_t(r)].data(), b)) << w << " " << r << " " << b;
                // A shift of more than a period turns as its remainder does.
                before.clear();
                for (int32_t r = 0; r < t->rows; ++r) before.emplace_back(t->row(r), t->row(r) + t->rowBytes / 8);
                htTileRotateRows(t, 2 * w + 3);
                for (int32_t r = 0; r < t->rows; r += 13)
                    for (int64_t b = first; b < end; ++b) {
                        int64_t src = b + (3 % w) * pb;
                        if (src >= end) src -= period;
                        ASSERT_EQ(bitOf(t->row(r), b), bitOf(before[size_t(r)].data(), src)) << w << " " << r << " " << b;
                    }
            }
            htTileFree(ctx(), t);
        }
    }
}

// A 45-degree cell of 600 dpi at 60 lines: vectors (7, 7) and (-7, 7).
HalftoneScreen angledScreen() {
    HalftoneScreen s{};
    s.lattice[0] = 7;
    s.lattice[1] = 7;
    s.lattice[2] = 7;
    s.lattice[3] = 7;
    const double v = 1.0 / (7.0 * 7 + 7.0 * 7);
    s.inverse[0] = float(7 * v);
    s.inverse[1] = float(-7 * v);
    s.inverse[2] = float(7 * v);
    s.inverse[3] = float(7 * v);
    return s;
}

TEST_F(TileTest, DevicePhasesLieInTheCellAndFollowTheLattice) {
    std::mt19937_64 rng(11);
    for (const HalftoneScreen& s : {angledScreen(), thresholdScreen(12, 5), thresholdScreen(7, 3)}) {
        const double k1 = s.inverse[0], k2 = s.inverse[1], k3 = s.inverse[2], k4 = s.inverse[3];
        for (int i = 0; i < 20000; ++i) {
            const int64_t x = i < 10000 ? int64_t(rng() % 4000) - 2000 : int64_t(int32_t(rng()));
            const int64_t y = i < 10000 ? int64_t(rng() % 4000) - 2000 : int64_t(int32_t(rng()));
            int32_t u, v;
            htDevicePhase(x, y, &s, &u, &v);
            ASSERT_GE(u, 0);
            ASSERT_LT(u, 1 << 20);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, 1 << 20);
            if (i >= 10000) continue;
            // The fractional cell coordinates of the pixel centre, and the same at a lattice step away.
            const double e = double(x) + 0.5, d = double(y) + 0.5;
            const double cu = e * k1 + d * k3, cv = e * k2 + d * k4;
            auto distance = [](double got, double want) {
                double f = got / 1048576.0 - (want - std::floor(want));
                f -= std::floor(f + 0.5);
                return std::fabs(f);
            };
            ASSERT_LT(distance(u, cu), 1e-4) << x << " " << y;
            ASSERT_LT(distance(v, cv), 1e-4) << x << " " << y;
            int32_t u2, v2;
            htDevicePhase(x + s.lattice[0], y + s.lattice[1], &s, &u2, &v2);
            ASSERT_LT(distance(u2, u / 1048576.0), 1e-4);
            htDevicePhase(x - s.lattice[2], y + s.lattice[3], &s, &u2, &v2);
            ASSERT_LT(distance(v2, v / 1048576.0), 1e-4);
        }
    }
}

TEST_F(TileTest, CellReduceBringsLatticeTranslatesTogether) {
    const HalftoneScreen s = angledScreen();
    std::mt19937 rng(3);
    for (int n = 0; n < 5000; ++n) {
        const int32_t pu = int32_t(rng() % (14 << 20)), pv = int32_t(rng() % (14 << 20));
        int32_t u0 = pu, v0 = pv;
        htCellReduce(&u0, &v0, &s);
        // Inside the cell: cell coordinates in [0, 1).
        const double a = u0 / 1048576.0, b = v0 / 1048576.0;
        ASSERT_GT(a * s.inverse[0] + b * s.inverse[2], -1e-6);
        ASSERT_LT(a * s.inverse[0] + b * s.inverse[2], 1 + 1e-6);
        ASSERT_GT(a * s.inverse[1] + b * s.inverse[3], -1e-6);
        ASSERT_LT(a * s.inverse[1] + b * s.inverse[3], 1 + 1e-6);
        const int i = int(rng() % 5) - 2, j = int(rng() % 5) - 2;
        int32_t u1 = pu + ((i * 7 - j * 7) << 20), v1 = pv + ((i * 7 + j * 7) << 20);
        htCellReduce(&u1, &v1, &s);
        ASSERT_NEAR(u1, u0, 2) << pu << " " << pv << " " << i << " " << j;
        ASSERT_NEAR(v1, v0, 2);
    }
}

// Tile rows filled with a known pattern: word k of row r.
uint64_t patternWord(int32_t r, int64_t k) { return 0x9e3779b97f4a7c15ull * uint64_t(r * 131 + k * 7 + 1); }

TEST_F(TileTest, TileBodiesCopyTheTileRowOfEachScanline) {
    // Groups with spans and without; spans within one word, across two and across many.
    Shape shape({{-3, {0, 64, 70, 71}}, {1, {}}, {3, {5, 190, 191, 200}}, {8, {63, 129}}}, 13);
    for (int body = 0; body < 3; ++body) {
        RawBand raw(-20, -5, 220, 14, 0);
        std::memset(raw.memory.data(), 0x5a, raw.memory.size());
        const std::vector<uint8_t> before = raw.memory;
        HalftoneScreen s = thresholdScreen(body == 0 ? 8 : 24, 3);
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->rows, 3);
        const int64_t words = t->rowBytes / 8;
        for (int32_t r = 0; r < t->rows; ++r)
            for (int64_t k = 0; k < words; ++k) t->row(r)[k] = patternWord(r, k);
        uint64_t word = 0, mask = ~uint64_t(0);
        int e = 0;
        if (body == 0) e = renderFillSpansTile64(ctx(), &raw.band, shape.get(), &word, &mask, t);
        if (body == 1) e = renderFillSpansTile256(ctx(), &raw.band, shape.get(), &word, &mask, t);
        if (body == 2) e = renderFillSpansTile(ctx(), &raw.band, shape.get(), &word, &mask, t);
        ASSERT_EQ(e, 0);
        for (int32_t y = -5; y < 14; ++y)
            for (int32_t x = -20; x < 220; ++x) {
                const int64_t c = x + raw.band.originX;
                const int32_t r = int32_t(3 - 1 - (((y % 3) + 3) % 3));
                const int64_t k = body == 0 ? 0 : body == 1 ? (c >> 6) & 3 : c >> 6;
                const bool want = shape.contains(x, y) ? ((patternWord(r, k) >> (c & 63)) & 1)
                                                       : ((before[size_t((13 - y) * raw.band.stride + (c >> 3))] >> (c & 7)) & 1);
                ASSERT_EQ(raw.pixel(x, y), uint64_t(want)) << body << " " << x << " " << y;
            }
        htTileFree(ctx(), t);
    }
}

// Under the combine flag every word of a span goes through the lane kernels
// with the tile word over it: first and last words under their masks, the
// middle words each with its own tile word (multiply mode, 8- and 16-bit cells).
TEST_F(TileTest, CombinedTileBodiesTakeTheTileWordOfEachBandWord) {
    Shape shape({{-3, {0, 8, 9, 10}}, {1, {}}, {3, {5, 61, 62, 70}}, {8, {7, 29}}}, 13);
    const int savedDepth = ctx()->g->componentDepth;
    const uint64_t savedLanes = gs->overprintLaneMask;
    gs->overprintLaneMask = 0;
    for (int deep = 0; deep < 2; ++deep) {
        ctx()->g->componentDepth = deep ? 16 : 8;
        const uint32_t shift = deep ? 4 : 3;
        const unsigned bits = 1u << shift;
        const uint64_t full = deep ? 0xffff : 0xff;
        for (int body = 0; body < 3; ++body) {
            RawBand raw(-20, -5, 80, 14, shift);
            for (size_t i = 0; i < raw.memory.size(); ++i) raw.memory[i] = uint8_t(i * 53 + 7);
            RawBand before = raw;
            before.band.buffer = before.memory.data();
            // One word a row for the one-word body, else rows as wide as the band.
            HalftoneScreen s = thresholdScreen(body == 0 ? int32_t(64 / bits) : 3, 3);
            HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
            ASSERT_NE(t, nullptr);
            const std::unique_ptr<HalftoneTile, std::function<void(HalftoneTile*)>> owned(
                t, [this](HalftoneTile* p) { htTileFree(ctx(), p); });
            ASSERT_EQ(t->rows, 3);
            ASSERT_EQ(t->rowBytes == 8, body == 0);
            for (int32_t r = 0; r < t->rows; ++r)
                for (int64_t k = 0; k < t->rowBytes / 8; ++k) t->row(r)[k] = patternWord(r, k);
            uint64_t word = 0, mask = ~uint64_t(0);
            gs->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
            int e = 0;
            if (body == 0) e = renderFillSpansTile64(ctx(), &raw.band, shape.get(), &word, &mask, t);
            if (body == 1) e = renderFillSpansTile256(ctx(), &raw.band, shape.get(), &word, &mask, t);
            if (body == 2) e = renderFillSpansTile(ctx(), &raw.band, shape.get(), &word, &mask, t);
            gs->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
            ASSERT_EQ(e, 0);
            for (int32_t y = -5; y < 14; ++y)
                for (int32_t x = -20; x < 80; ++x) {
                    const uint64_t d = before.pixel(x, y);
                    uint64_t want = d;
                    if (shape.contains(x, y)) {
                        const int64_t c = int64_t(x + raw.band.originX) * bits;
                        const int32_t r = int32_t(3 - 1 - (((y % 3) + 3) % 3));
                        const int64_t k = body == 0 ? 0 : body == 1 ? (c >> 6) & 3 : c >> 6;
                        const uint64_t src = (patternWord(r, k) >> (c & 63)) & full;
                        want = src == full ? d : (d * src) >> bits;
                    }
                    ASSERT_EQ(raw.pixel(x, y), want) << "deep " << deep << " body " << body << " " << x << " " << y;
                }
        }
    }
    ctx()->g->componentDepth = savedDepth;
    gs->overprintLaneMask = savedLanes;
}

// A window tile whose rows are made from the scanline: the selectPaint of the
// test band regenerates the window when the body asks it to advance.
HalftoneTile* gWindow = nullptr;
int gAdvances = 0;
uint64_t windowWord(int32_t y, int64_t k) { return 0xd1b54a32d192ed03ull * uint64_t((y + 1000) * 977 + k + 1); }
void fillWindow(HalftoneTile* t) {
    for (int32_t r = 0; r < t->rows; ++r)
        for (int64_t k = 0; k < t->rowBytes / 8; ++k) t->row(r)[k] = windowWord(t->windowBase - 1 - r, k);
}
int windowSelect(VmContext*, BandBuffer*, int operation, ShapeObj*, int kind, uint64_t*, uint64_t*) {
    if (operation != 1 || kind < 1) return -1;
    ++gAdvances;
    gWindow->windowBase -= kind * gWindow->rows;
    fillWindow(gWindow);
    return 0;
}

TEST_F(TileTest, WindowTilesAdvanceAsTheWalkPassesThem) {
    RawBand raw(0, -40, 130, 20, 0);
    BandProcs procs{};
    procs.selectPaint = windowSelect;
    raw.band.procs = &procs;
    HalftoneScreen s = thresholdScreen(997, 4, 1);  // no repeat a tile holds: a window of 4 rows
    HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(t->periodic);
    ASSERT_EQ(t->rows, 4);
    gWindow = t;
    t->windowBase = 20;
    fillWindow(t);
    gAdvances = 0;
    // Rows 19..10 painted, a gap of empty rows, then rows far below: a jump of several windows.
    Shape shape({{-37, {3, 100}}, {-30, {}}, {10, {1, 129}}}, 20);
    uint64_t word = 0, mask = ~uint64_t(0);
    ASSERT_EQ(renderFillSpansTile(ctx(), &raw.band, shape.get(), &word, &mask, t), 0);
    for (int32_t y = -40; y < 20; ++y)
        for (int32_t x = 0; x < 130; ++x) {
            const bool want = shape.contains(x, y) && ((windowWord(y, x >> 6) >> (x & 63)) & 1);
            ASSERT_EQ(raw.pixel(x, y), uint64_t(want)) << x << " " << y;
        }
    // Row 19 is the window's top: no advance first. 19..10 in blocks of the
    // window (two advances), the empty rows 9..-30 stepped through block by
    // block (ten), -31..-37 two more.
    EXPECT_EQ(gAdvances, 14);
    EXPECT_EQ(t->windowBase, -36);
    // Groups that fit in what is left of the window are painted whole; the
    // window moves when a group starts below it, by as many periods as it takes.
    t->windowBase = 20;
    fillWindow(t);
    gAdvances = 0;
    Shape fits({{-9, {0, 64}}, {-8, {}}, {12, {5, 99}}, {14, {2, 70}}, {16, {}}}, 18);
    std::memset(raw.memory.data(), 0, raw.memory.size());
    ASSERT_EQ(renderFillSpansTile(ctx(), &raw.band, fits.get(), &word, &mask, t), 0);
    for (int32_t y = -40; y < 20; ++y)
        for (int32_t x = 0; x < 130; ++x) {
            const bool want = fits.contains(x, y) && ((windowWord(y, x >> 6) >> (x & 63)) & 1);
            ASSERT_EQ(raw.pixel(x, y), uint64_t(want)) << x << " " << y;
        }
    // The empty rows 17..16 end the window (one advance), 15..14 and 13..12
    // fit, the empty group starts below the window (one move) and steps on
    // block by block (five), and -9 fits in the last.
    EXPECT_EQ(gAdvances, 7);
    EXPECT_EQ(t->windowBase, -8);
    gWindow = nullptr;
    htTileFree(ctx(), t);
}


// The wrapping body moves a window lying wholly above the shape down to the shape's top
// in one step and saves it there; then it paints as the window body does.
std::vector<int> gKinds;
std::vector<int32_t> gSavedAt;
int wrapSelect(VmContext*, BandBuffer*, int operation, ShapeObj*, int kind, uint64_t*, uint64_t*) {
    if (operation == 3) {
        gSavedAt.push_back(gWindow->windowBase);
        gWindow->savedBase = gWindow->windowBase;
        return 0;
    }
    if (operation != 1 || kind < 1) return -1;
    gKinds.push_back(kind);
    gWindow->windowBase -= kind * gWindow->rows;
    fillWindow(gWindow);
    return 0;
}

TEST_F(TileTest, WrappingWindowTilesStartAtTheShapesTop) {
    struct Case {
        int32_t base;                 // the window's base before the fill
        std::vector<int> kinds;       // the advances asked for, in order
        std::vector<int32_t> saved;   // where the window was saved
    };
    // The shape's top row is 19 (end 20): a window based at 60 moves by ten periods at once;
    // one that already holds row 19 is neither moved first nor saved (windows lie on multiples of
    // their height, as the formats place them).
    // After the first move every group goes in blocks, one period at each block's end, the empty
    // rows 9..-30 included.
    const std::vector<int> ones(14, 1);
    std::vector<int> from60{10}, from64{11};
    from60.insert(from60.end(), ones.begin(), ones.end());
    from64.insert(from64.end(), ones.begin(), ones.end());
    const Case cases[] = {{60, from60, {20}}, {20, ones, {}}, {64, from64, {20}}};
    for (const Case& c : cases) {
        RawBand raw(0, -40, 130, 20, 0);
        BandProcs procs{};
        procs.selectPaint = wrapSelect;
        raw.band.procs = &procs;
        HalftoneScreen s = thresholdScreen(997, 4, 1);
        HalftoneTile* t = htTileObtain(ctx(), &raw.band, &s, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_FALSE(t->periodic);
        gWindow = t;
        t->windowBase = c.base;
        fillWindow(t);
        gKinds.clear();
        gSavedAt.clear();
        Shape shape({{-37, {3, 100}}, {-30, {}}, {10, {1, 129}}}, 20);
        uint64_t word = 0, mask = ~uint64_t(0);
        ASSERT_EQ(renderFillSpansTileWrap(ctx(), &raw.band, shape.get(), &word, &mask, t), 0);
        for (int32_t y = -40; y < 20; ++y)
            for (int32_t x = 0; x < 130; ++x) {
                const bool want = shape.contains(x, y) && ((windowWord(y, x >> 6) >> (x & 63)) & 1);
                ASSERT_EQ(raw.pixel(x, y), uint64_t(want)) << c.base << " " << x << " " << y;
            }
        EXPECT_EQ(gKinds, c.kinds) << c.base;
        EXPECT_EQ(gSavedAt, c.saved) << c.base;
        gWindow = nullptr;
        htTileFree(ctx(), t);
    }
}

}  // namespace
