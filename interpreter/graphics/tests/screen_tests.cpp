// Halftone screens: standard and accurate cells, spot-function and threshold
// tiles built through the "@spotfunction" continuation, level patterns against
// the thresholds, stochastic patterns and the screen cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devices.h"
#include "gfxprivate.h"
#include "gfxtest.h"
#include "halftone.h"
#include "screen.h"

namespace {

TEST(ScreenCell, StandardCells) {
    struct C {
        double f, a, x, y;
        int32_t maxItem;
        int32_t t, u, o, rr;
        float frequency, angle;
    };
    static const C cases[] = {
        {60, 45, 600, 600, 0, 7, 7, 7, 7, 60.609f, 45},
        {60, 0, 600, 600, 0, 10, 0, 0, 10, 60, 0},
        {60, 90, 600, 600, 0, 10, 0, 0, 10, 60, 90},
        {60, 405, 600, 600, 0, 7, 7, 7, 7, 60.609f, 45},   // reduced to 0..360
        {50, -45, 300, 300, 0, 4, 4, 4, 4, 53.033f, 315},  // quadrant 3
        // Unequal resolutions with a whole ratio: the larger axis is scaled.
        {60, 0, 600, 1200, 0, 10, 20, 0, 0, 60, 0},
    };
    for (const C& c : cases) {
        HtCell cell{};
        ASSERT_EQ(htStandardCell(c.f, c.a, c.x, c.y, c.maxItem, &cell), 0);
        if (c.y == 2 * c.x) {
            // (t, u) is (10, 0) with the y scale 2 applied to the second vector.
            EXPECT_EQ(cell.t, 10);
            EXPECT_EQ(cell.rr, 20);
            EXPECT_EQ(cell.u, 0);
            EXPECT_EQ(cell.o, 0);
            continue;
        }
        EXPECT_EQ(cell.t, c.t) << c.f << " " << c.a;
        EXPECT_EQ(cell.u, c.u) << c.f << " " << c.a;
        EXPECT_EQ(cell.o, c.o) << c.f << " " << c.a;
        EXPECT_EQ(cell.rr, c.rr) << c.f << " " << c.a;
        EXPECT_NEAR(cell.frequency, c.frequency, 0.01) << c.f << " " << c.a;
        EXPECT_NEAR(cell.angle, c.angle, 0.05) << c.f << " " << c.a;
    }
    // The quarter turns taken off the angle; a first vector straight up (no x
    // part left) counts as the next quadrant's.
    struct Q {
        double a;
        int32_t t, u, o, rr;
        int quadrant;
        float angle;
    };
    static const Q turns[] = {
        {45, 1, 1, 1, 1, 0, 45}, {135, 1, 1, 1, 1, 1, 135}, {315, 1, 1, 1, 1, 3, 315},
        {88, 0, 7, 7, 0, 1, 90}, {178, 0, 7, 7, 0, 2, 180}, {358, 0, 7, 7, 0, 0, 0},
    };
    for (const Q& c : turns) {
        HtCell cell{};
        ASSERT_EQ(htStandardCell(c.t ? 50 : 10, c.a, c.t ? 100 : 72, c.t ? 100 : 72, 0, &cell), 0);
        if (c.t == 0) {
            EXPECT_EQ(cell.t, 0) << c.a;
            EXPECT_EQ(cell.u, c.u) << c.a;
            EXPECT_EQ(cell.o, c.o) << c.a;
            EXPECT_EQ(cell.rr, 0) << c.a;
        }
        EXPECT_EQ(cell.quadrant, c.quadrant) << c.a;
        EXPECT_NEAR(cell.angle, c.angle, 0.05) << c.a;
    }
    HtCell bad{};
    EXPECT_EQ(htStandardCell(0, 0, 600, 600, 0, &bad), E_rangecheck);
    EXPECT_EQ(htStandardCell(NAN, 0, 600, 600, 0, &bad), E_rangecheck);
}

TEST(ScreenCell, MaxScreenItemRaisesTheFrequency) {
    HtCell big{}, small{};
    ASSERT_EQ(htStandardCell(10, 0, 600, 600, 0, &big), 0);
    EXPECT_EQ(big.t, 60);
    EXPECT_EQ(big.rr, 60);
    ASSERT_EQ(htStandardCell(10, 0, 600, 600, 400, &small), 0);
    EXPECT_LE(int64_t(small.t + small.o) * (small.u + small.rr), 400);
    EXPECT_GT(small.frequency, 29.9f);
    EXPECT_TRUE(small.fits);
    // A frequency of almost nothing with no limit still gives a bounded cell.
    HtCell huge{};
    ASSERT_EQ(htStandardCell(1e-9, 30, 600, 600, 0, &huge), 0);
    EXPECT_LE(int64_t(huge.t + huge.o) * (huge.u + huge.rr), int64_t(1) << 24);
}

TEST(ScreenCell, SupercellsDoubleCellsOfFewLevels) {
    // 600 dpi, 60 lines: 45 degrees is a cell of 98 pixels, 0 degrees of 100. A cell with
    // fewer pixels than the level threshold and than MaxSuperScreen becomes a 2 x 2 supercell.
    struct C {
        double f, a;
        float threshold;
        int32_t maxSuper;
        int32_t supercell, t, u, o, rr, brick;
        float frequency;
    };
    static const C cases[] = {
        {60, 45, 256, 200, 2, 14, 14, 14, 14, 28, 30.305f},
        {60, 45, 256, 0, 0, 7, 7, 7, 7, 14, 60.609f},    // MaxSuperScreen 0: never
        {60, 45, 64, 200, 0, 7, 7, 7, 7, 14, 60.609f},   // enough levels already
        {60, 45, 256, 90, 0, 7, 7, 7, 7, 14, 60.609f},   // the cell is not below MaxSuperScreen
        {60, 0, 256, 1000, 2, 20, 0, 0, 20, 20, 30},
        {20, 0, 256, 10000, 0, 30, 0, 0, 30, 30, 20},    // 900 pixels: above the threshold
    };
    for (const C& c : cases) {
        HtCell cell{};
        ASSERT_EQ(htStandardCell(c.f, c.a, 600, 600, 0, &cell, c.threshold, c.maxSuper), 0);
        EXPECT_EQ(cell.supercell, c.supercell) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.t, c.t) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.u, c.u) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.o, c.o) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.rr, c.rr) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.brickWidth, c.brick) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_EQ(cell.brickHeight, c.brick) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_NEAR(cell.frequency, c.frequency, 0.01) << c.f << " " << c.a << " " << c.maxSuper;
        EXPECT_NEAR(cell.angle, c.a, 0.05);
    }
}

TEST(ScreenCell, ScaledAxesNeverGiveCellsBeyondTheTileLimit) {
    // Resolutions from a document with a whole ratio near a million scale one axis; a tiny
    // frequency then asks for a cell far beyond any tile: limitcheck, or a cell within bounds.
    struct C {
        double f, a, x, y;
        float threshold;
        int32_t maxSuper;
    };
    static const C cases[] = {{1e-6, 0, 1, 999999, 0, 0},   {1e-6, 30, 999999, 1, 0, 0},
                              {1e-6, 45, 3, 2999997, 0, 0}, {0.5, 10, 1, 999999, 256, 1000000},
                              {60, 45, 1, 999999, 256, 1000000}};
    for (const C& c : cases) {
        HtCell cell{};
        const int e = htStandardCell(c.f, c.a, c.x, c.y, 0, &cell, c.threshold, c.maxSuper);
        if (e) {
            EXPECT_EQ(e, E_limitcheck) << c.f << " " << c.a << " " << c.x << " " << c.y;
            continue;
        }
        for (int32_t v : {cell.t, cell.u, cell.o, cell.rr}) {
            EXPECT_GE(v, 0) << c.f << " " << c.a << " " << c.x << " " << c.y;
            EXPECT_LE(v, int32_t(1) << 24) << c.f << " " << c.a << " " << c.x << " " << c.y;
        }
        EXPECT_GT(int64_t(cell.t) * cell.rr + int64_t(cell.o) * cell.u, 0);
        EXPECT_GT(cell.brickWidth, 0);
        EXPECT_GT(cell.brickHeight, 0);
    }
}

TEST(ScreenCell, AccurateCells) {
    HtAccurateCell a{};
    ASSERT_EQ(htAccurateCell(60, 0, 600, 600, 0, 1, 1, &a), 0);
    EXPECT_EQ(a.accurateClass, 1);
    EXPECT_NEAR(a.frequency, 60, 0.01);
    EXPECT_EQ(a.width, 10);
    ASSERT_EQ(htAccurateCell(60, 45, 600, 600, 0, 1, 1, &a), 0);
    EXPECT_EQ(a.accurateClass, 2);
    EXPECT_NEAR(a.angle, 45, 0.05);
    ASSERT_EQ(htAccurateCell(60, 100, 600, 600, 0, 1, 1, &a), 0);
    EXPECT_EQ(a.quadrant, 1);
    EXPECT_EQ(a.accurateClass, 3);
    EXPECT_NEAR(a.angle, 100, 0.05);
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = new gfxtest::TraceJob();
        gfxtest::defineStringFile(job->ctx());
        pd.xres = pd.yres = 600;
        job->gs()->pd = &pd;
    }
    void TearDown() override {
        job->run("initgraphics");
        job->gs()->pd = nullptr;
        delete job;
    }
    VmContext* ctx() { return job->ctx(); }
    // The cell vectors (t, u) and (-o, rr) of a standard screen at the fixture's
    // resolution (the record keeps the steps its readers take, which for a
    // mirrored cell are the rectangle it repeats as).
    static std::array<int64_t, 4> cellOf(double frequency, double angle, float super = 0, int32_t maxSuper = 0) {
        HtCell c{};
        EXPECT_EQ(htStandardCell(frequency, angle, 600, 600, 0, &c, super, maxSuper), 0);
        return {c.t, c.u, c.o, c.rr};
    }
    HalftoneScreen* screen(const char* colorant = "Default") {
        return htScreenForColourant(ctx(), job->gs()->halftone, nameFromCString(ctx(), colorant));
    }
    uint8_t at(const HalftoneScreen* s, int64_t x, int64_t phaseRow) {
        return s->data[(phaseRow + 1) * s->rowStride + x];
    }
    // Every level pattern bit against its threshold.
    void checkLevels(HalftoneScreen* s, uint64_t polarity) {
        ASSERT_EQ(htLevelsAll(ctx(), polarity, s), 1);
        const int32_t words = s->rowStride / 64;
        for (int level : {0, 1, 17, 128, 254, 255}) {
            const uint64_t* p = s->levels[level];
            ASSERT_NE(p, nullptr);
            for (int32_t r = 0; r <= s->height; ++r)
                for (int32_t x = 0; x < s->rowStride; ++x) {
                    const bool bit = ((p[r * words + x / 64] ^ polarity) >> (x % 64)) & 1;
                    ASSERT_EQ(bit, s->data[int64_t(r) * s->rowStride + x] <= level) << level << " " << r << " " << x;
                }
        }
    }
    // A supercell's sub-cells fill in step: at every level the sub-cell sampled first (order[0],
    // by the quarter of the cell it lies in) has as many dots as the next or one more, and so
    // on; together they hold the pixels the rank rule gives the cell's entries.
    void checkInStep(HalftoneScreen* s, std::array<int64_t, 4> cell, int quadrant, std::array<int, 4> order) {
        const int64_t t = cell[0], u = cell[1], o = cell[2], rr = cell[3];
        const int64_t det = t * rr + o * u;
        const int64_t domain = int64_t(s->cellWidth) * s->height;
        ASSERT_EQ(domain % det, 0);
        const int64_t mult = domain / det;
        // The quarter of a pixel from its cell coordinates turned by the quadrant (exact, in
        // units of 1 / (20 det)): 0 low-low, 1 high-low, 2 high-high, 3 low-high.
        auto quarter = [&](int64_t x, int64_t y) {
            const int64_t D = 20 * det, X20 = 20 * x + 1, Y20 = 20 * y + 1;
            auto mod = [D](int64_t v) { return ((v % D) + D) % D; };
            const int64_t a = mod(rr * X20 + o * Y20), b = mod(-u * X20 + t * Y20);
            int64_t qa = a, qb = b;
            if (quadrant == 1) qa = mod(D - b), qb = a;
            if (quadrant == 2) qa = mod(D - a), qb = mod(D - b);
            if (quadrant == 3) qa = b, qb = mod(D - a);
            const bool ha = 2 * qa >= D, hb = 2 * qb >= D;
            return !ha && !hb ? 0 : ha && !hb ? 1 : ha && hb ? 2 : 3;
        };
        int64_t pixels[4] = {};
        bool seen[256] = {};
        for (int64_t y = 0; y < s->height; ++y)
            for (int64_t x = 0; x < s->cellWidth; ++x) {
                ++pixels[quarter(x, y)];
                seen[at(s, x, y)] = true;
            }
        for (int j = 0; j < 4; ++j) EXPECT_EQ(pixels[j], mult * det / 4) << j;
        int distinct = 0;
        for (int v = 1; v < 256; ++v) distinct += seen[v];
        EXPECT_EQ(distinct, 255);  // a plain cell of a quarter the pixels has fewer than 256 levels
        for (int level = 1; level < 255; ++level) {
            int64_t on[4] = {};
            for (int64_t y = 0; y < s->height; ++y)
                for (int64_t x = 0; x < s->cellWidth; ++x)
                    if (at(s, x, y) <= level) ++on[quarter(x, y)];
            int64_t want = 0;
            for (int64_t p = 0; p < det; ++p)
                want += 1 + int64_t(std::floor(double(p) * 254.999 / double(det - 1))) <= level;
            ASSERT_EQ(on[0] + on[1] + on[2] + on[3], mult * want) << level;
            for (int j = 0; j < 3; ++j) {
                ASSERT_GE(on[order[j]], on[order[j + 1]]) << level << " " << j;
                ASSERT_LE(on[order[j]], on[order[j + 1]] + mult) << level << " " << j;
            }
            ASSERT_LE(on[order[0]], on[order[3]] + mult) << level;
        }
    }
    gfxtest::TraceJob* job = nullptr;
    PageDeviceRecord pd{};
};

TEST_F(ScreenTest, SpotScreenAt45Degrees) {
    const std::string t = job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("sethalftone"), std::string::npos) << t;
    const HtRecord* r = reinterpret_cast<HtRecord*>(vmObj(job->gs()->halftone));
    EXPECT_NEAR(r->comps[0].actualFrequency, 60.609f, 0.01);
    HalftoneScreen* s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 14);
    EXPECT_EQ(s->height, 14);
    EXPECT_EQ(s->rowStride, 128);  // the period 14 and a word
    EXPECT_EQ(s->cellWidth, 14);
    EXPECT_EQ(s->brickShift, 0);
    // The cell (7, 7), (-7, 7) repeats as the 14 x 14 rectangle its readers step by.
    EXPECT_EQ(cellOf(60, 45), (std::array<int64_t, 4>{7, 7, 7, 7}));
    EXPECT_EQ(s->lattice[0], 14);
    EXPECT_EQ(s->lattice[1], 0);
    EXPECT_EQ(s->lattice[2], 0);
    EXPECT_EQ(s->lattice[3], 14);
    EXPECT_EQ(s->flags & HS_FILLING, 0u);
    // The tile follows the lattice (7, 7) and (-7, 7) everywhere it is stored.
    for (int y = -1; y + 7 < s->height; ++y)
        for (int x = 0; x < s->rowStride; ++x) {
            const uint8_t v = at(s, x, y);
            ASSERT_GE(v, 1);
            if (x + 7 < s->rowStride) { ASSERT_EQ(v, at(s, x + 7, y + 7)) << x << " " << y; }
            if (x >= 7) { ASSERT_EQ(v, at(s, x - 7, y + 7)) << x << " " << y; }
        }
    // One cell holds every rank: thresholds from 1 to 255, the cell's corner
    // (the spot function's lowest value) lightens first, its centre last.
    EXPECT_EQ(at(s, 0, 0), 1);
    EXPECT_GE(at(s, 0, 7), 250);
    checkLevels(s, 0);
    checkLevels(s, ~uint64_t(0));
}

// A supercell's four sub-cells take their samples from one spot function pass and fill in
// step: at every level sub-cell 0 has as many dots as sub-cell 1 or one more, and so on down
// to sub-cell 3, and together they hold exactly the pixels the rank rule gives 4 x 98 samples.
TEST_F(ScreenTest, SupercellsFillTheirFourSubCellsInStep) {
    pd.htThreshold = 256;
    job->run("<< /MaxSuperScreen 1000 >> setuserparams /H << /HalftoneType 1 /Frequency 60 /Angle 45 "
             "/SpotFunction {dup mul exch dup mul add 1 exch sub} /ActualFrequency 0 >> def H sethalftone");
    ASSERT_EQ(job->lastError(), "");
    // The dictionary reports the dots' frequency, the component the supercell's.
    EXPECT_NEAR(std::stod(job->eval("H /ActualFrequency get")), 60.609, 0.01);
    const HtRecord* r = reinterpret_cast<HtRecord*>(vmObj(job->gs()->halftone));
    EXPECT_EQ(r->comps[0].supercell, 2);
    EXPECT_NEAR(r->comps[0].actualFrequency, 30.305f, 0.01);
    HalftoneScreen* s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->flags & HS_SUPERCELL);
    const std::array<int64_t, 4> cell = cellOf(60, 45, 256, 1000);
    ASSERT_EQ(cell, (std::array<int64_t, 4>{14, 14, 14, 14}));
    ASSERT_EQ(s->lattice[0], 28);
    ASSERT_EQ(s->lattice[3], 28);
    checkInStep(s, cell, 0, {0, 1, 2, 3});
    checkLevels(s, 0);
    // Angle 0 (lattice 20) and a quadrant turn (135 degrees: the turn takes the sub-cells
    // half a vector away round the other way).
    job->run("60 0 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    s = screen();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->lattice[0], 20);
    ASSERT_EQ(s->lattice[3], 20);
    checkInStep(s, cellOf(60, 0, 256, 1000), 0, {0, 1, 2, 3});
    job->run("60 135 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    s = screen();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->flags & HS_SUPERCELL);
    checkInStep(s, cellOf(60, 135, 256, 1000), 1, {0, 3, 2, 1});
    // Without MaxSuperScreen the same screen is the plain cell.
    job->run("<< /MaxSuperScreen 0 >> setuserparams 60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->flags & HS_SUPERCELL);
    EXPECT_EQ(s->lattice[0], 14);
    EXPECT_EQ(s->width, 14);
}

// Each pixel of a cell is one sample: the ranks of a cell are all distinct thresholds when
// the cell has fewer than 256 pixels, each met once a cell, and no hole needs filling
// (pixels on a cell's edge belong to one cell only).
TEST_F(ScreenTest, EveryPixelOfACellIsSampledOnce) {
    static const struct {
        double frequency, angle;
    } screens[] = {{60, 45}, {60, 0}, {47, 17}, {50, 135}, {75, 60},
                   // Lattices (9, 9) and (10, 10): edge pixels whose cell coordinates
                   // rounded across the edge were sampled twice or not at all.
                   {47, 45}, {42, 135}};
    for (const auto& sc : screens) {
        const std::string setup = std::to_string(sc.frequency) + " " + std::to_string(sc.angle) +
                                  " {dup mul exch dup mul add 1 exch sub} setscreen";
        job->run(setup);
        ASSERT_EQ(job->lastError(), "") << setup;
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        const auto [t, u, o, rr] = cellOf(sc.frequency, sc.angle);
        const int64_t det = t * rr + o * u, domain = int64_t(s->cellWidth) * s->height;
        ASSERT_LT(det, 256) << setup;
        ASSERT_EQ(domain % det, 0) << setup;
        int64_t count[256] = {};
        for (int64_t y = 0; y < s->height; ++y)
            for (int64_t x = 0; x < s->cellWidth; ++x) ++count[at(s, x, y)];
        for (int64_t p = 0; p < det; ++p) {
            const int v = 1 + int(std::floor(double(p) * 254.999 / double(det - 1)));
            EXPECT_EQ(count[v], domain / det) << setup << " rank " << p;
        }
    }
}

// Equal spot values keep the order the radix exchange sort leaves them in, as
// written out here: scan up past entries without the bit, down past those with
// it, exchange, split where the scans cross. An upright 10 x 10 cell samples its
// pixels row by row, so sample i is pixel (i mod 10, i div 10). A spot answering
// NaN (a binary token) sorts as 0.
TEST_F(ScreenTest, EqualSpotValuesTakeTheRadixExchangeOrder) {
    auto exchangeSort = [](std::vector<int32_t>& idx, const std::vector<int32_t>& key) {
        struct Range {
            int32_t lo, hi, b;
        };
        std::vector<Range> ranges{{0, int32_t(idx.size()), 8192}};
        while (!ranges.empty()) {
            auto [lo, hi, b] = ranges.back();
            ranges.pop_back();
            while (b != 0) {
                int32_t i = lo, j = hi - 1;
                bool again = false;
                for (;;) {
                    while (i < hi && !(key[idx[i]] & b)) ++i;
                    if (i == hi) { again = true; break; }
                    while (j >= lo && (key[idx[j]] & b)) --j;
                    if (j < lo) { again = true; break; }
                    if (j < i) break;
                    std::swap(idx[i], idx[j]);
                }
                b >>= 1;
                if (again) continue;
                if (i - lo > 1) ranges.push_back({lo, i, b});
                if (hi - i < 2) break;
                lo = i;
            }
        }
    };
    struct Case {
        const char* spot;
        int32_t (*key)(int32_t column);  // the key of a sample in that column
    };
    static const Case cases[] = {
        {"{pop pop 0}", [](int32_t) { return 4096; }},
        {"{pop pop (\\212\\177\\300\\000\\000) cvx exec}", [](int32_t) { return 4096; }},
        // Even columns low, odd columns high: the exchanges reorder both halves.
        {"{pop 1 add 5 mul floor cvi 2 mod 0 eq {-0.5} {0.5} ifelse}",
         [](int32_t c) { return c % 2 == 0 ? 2048 : 6144; }},
        {"{pop 1 add 5 mul floor cvi 2 mod 0 eq {(\\212\\177\\300\\000\\000) cvx exec} {-0.5} ifelse}",
         [](int32_t c) { return c % 2 == 0 ? 4096 : 2048; }},
        {"{pop 1 add 5 mul floor cvi 3 mod 1 sub 0.25 mul}",
         [](int32_t c) { return c % 3 == 0 ? 3072 : c % 3 == 1 ? 4096 : 5120; }},
    };
    for (const Case& c : cases) {
        job->run(std::string("clear 60 0 ") + c.spot + " setscreen");
        ASSERT_EQ(job->lastError(), "") << c.spot;
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr) << c.spot;
        ASSERT_EQ(s->lattice[0], 10);
        ASSERT_EQ(s->lattice[3], 10);
        std::vector<int32_t> key(100), idx(100);
        for (int32_t i = 0; i < 100; ++i) key[i] = c.key(i % 10), idx[i] = i;
        exchangeSort(idx, key);
        for (int32_t p = 0; p < 100; ++p) {
            const int32_t x = idx[p] % 10, y = idx[p] / 10;
            const int want = 1 + int(std::floor(double(p) * 254.999 / 99.0));
            ASSERT_EQ(at(s, x, y), want) << c.spot << " rank " << p;
        }
    }
}

// The steps a made standard screen is read by: a mirrored cell ((t, u) and
// (-t, u)) as the rectangle 2t x 2u it repeats as, its inverse and row
// products with it; any other cell keeps its vectors, also a cell with
// t = o whose second component differs (600 x 1000 dpi at 43 degrees), whose
// (2t, 0) is no lattice vector.
TEST_F(ScreenTest, MirroredCellsAreSteppedAsTheirRectangle) {
    static const struct {
        float xres, yres;
        const char* screen;
        int32_t lattice[4], width;
    } cases[] = {
        {600, 600, "60 45", {14, 0, 0, 14}, 14},
        {600, 600, "60 135", {14, 0, 0, 14}, 14},
        {600, 1000, "60 43", {7, 11, 7, 12}, 14},
        {600, 600, "60 15", {10, 3, 3, 10}, 13},
        {600, 600, "60 0", {10, 0, 0, 10}, 10},
    };
    for (const auto& c : cases) {
        pd.xres = c.xres;
        pd.yres = c.yres;
        job->run(std::string(c.screen) + " {dup mul exch dup mul add 1 exch sub} setscreen");
        ASSERT_EQ(job->lastError(), "") << c.screen;
        const HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        SCOPED_TRACE(c.screen);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s->lattice[i], c.lattice[i]) << i;
        EXPECT_EQ(s->width, c.width);
        const double t = c.lattice[0], u = c.lattice[1], o = c.lattice[2], rr = c.lattice[3];
        const double det = t * rr + o * u;
        const float inv[6] = {float(rr / det), float(-u / det), float(o / det), float(t / det), 0.00001f, 0.00001f};
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(s->inverse[i], inv[i]) << i;
        EXPECT_EQ(s->rowProducts[0], c.width * c.lattice[1]);
        EXPECT_EQ(s->rowProducts[1], c.width * c.lattice[3]);
        // The steps are periods of the stored tile.
        for (int64_t y = 0; y < 3 * s->height; ++y)
            for (int64_t x = 0; x < 3 * s->cellWidth; ++x) {
                ASSERT_EQ(htThresholdAt(s, x, y), htThresholdAt(s, x + c.lattice[0], y + c.lattice[1])) << x << " " << y;
                ASSERT_EQ(htThresholdAt(s, x, y), htThresholdAt(s, x - c.lattice[2], y + c.lattice[3])) << x << " " << y;
            }
    }
    pd.xres = pd.yres = 600;
}

TEST_F(ScreenTest, CellsBeyondTheTileLimitAreLimitcheck) {
    // A whole resolution ratio near a million and a tiny frequency: no screen, and the cache
    // holds no half-made record (its bytes are those of the records it lists).
    job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    pd.xres = 1;
    pd.yres = 999999;
    job->run("0.000001 0 {pop pop 0} setscreen");
    EXPECT_EQ(job->lastError(), "limitcheck");
    EXPECT_EQ(screen(), nullptr);
    int64_t listed = 0;
    for (HalftoneScreen* s = gfxGlobals(ctx())->screens; s; s = s->next) {
        EXPECT_FALSE(s->flags & HS_FILLING);
        listed += s->dataSize + 240;
    }
    EXPECT_EQ(ctx()->g->curScreenStorage, listed);
    pd.xres = pd.yres = 600;
    job->run("clear 60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(screen(), nullptr);
}

// The phase of any pixel differs from it by a lattice vector and lies in the stored tile.
TEST_F(ScreenTest, TilePhasesFollowTheLattice) {
    for (const char* setup : {"60 45 {dup mul exch dup mul add 1 exch sub} setscreen",
                              "47 17 {dup mul exch dup mul add 1 exch sub} setscreen",
                              "<< /HalftoneType 10 /Xsquare 3 /Ysquare 2 /Thresholds <0102030405060708090a0b0c0d> >> sethalftone"}) {
        job->run(setup);
        ASSERT_EQ(job->lastError(), "") << setup;
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        const int64_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
        const int64_t det = t * rr + o * u;
        ASSERT_GT(det, 0);
        ASSERT_LE(s->cellWidth + 64, s->rowStride) << setup;
        for (int64_t y = -40; y < 40; y += 3)
            for (int64_t x = 0; x < 300; x += 7) {
                int64_t px = x, py = y;
                htTilePhase(&px, &py, s);
                ASSERT_TRUE(px >= 0 && px < s->cellWidth && py >= 0 && py < s->height) << x << " " << y;
                // (dx, dy) = m (t, u) + l (-o, rr) with integers m and l.
                const int64_t dx = x - px, dy = y - py;
                ASSERT_EQ((rr * dx + o * dy) % det, 0) << setup << " " << x << " " << y;
                ASSERT_EQ((-u * dx + t * dy) % det, 0) << setup << " " << x << " " << y;
                // Inside the stored rows the pixel holds the value of its phase.
                if (y >= 0 && y < s->height && x < s->rowStride) { ASSERT_EQ(at(s, x, y), at(s, px, py)) << x << " " << y; }
            }
    }
}

TEST_F(ScreenTest, BuiltInSpotAndAngleZero) {
    job->run("60 0 /defaultspot load setscreen");
    ASSERT_EQ(job->lastError(), "");
    HalftoneScreen* s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 10);
    EXPECT_EQ(s->height, 10);
    EXPECT_EQ(s->lattice[1], 0);
    EXPECT_EQ(s->lattice[2], 0);
    // Rows repeat every 10 columns, and the row above the tile is the last row.
    for (int y = -1; y < 10; ++y)
        for (int x = 0; x + 10 < 64; ++x) ASSERT_EQ(at(s, x, y), at(s, x + 10, y));
    for (int x = 0; x < 64; ++x) ASSERT_EQ(at(s, x, -1), at(s, x, 9));
    EXPECT_EQ(at(s, 5, 5), 255);  // the centre of the dot
}

TEST_F(ScreenTest, SpotProcedureErrorsLeaveTheCacheConsistent) {
    job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    const int32_t before = htCacheCount(ctx());
    const int32_t bytes = ctx()->g->curScreenStorage;
    struct C {
        const char* proc;
        const char* error;
    };
    static const C cases[] = {{"{pop pop}", "stackunderflow"}, {"{pop pop (x)}", "typecheck"}, {"{pop pop 0 0 div}", "undefinedresult"}};
    for (const C& c : cases) {
        job->run(std::string("clear 40 30 ") + c.proc + " setscreen");
        EXPECT_EQ(job->lastError(), c.error) << c.proc;
        EXPECT_EQ(screen(), nullptr) << c.proc;
        for (HalftoneScreen* s = htCacheFindId(ctx(), 0); s; s = nullptr) ADD_FAILURE();
    }
    job->run("clear 60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(screen(), nullptr);
    // The old screen went with its halftone, the new one took its place.
    EXPECT_EQ(htCacheCount(ctx()), before);
    EXPECT_EQ(ctx()->g->curScreenStorage, bytes);
}

TEST_F(ScreenTest, ThresholdStringsAndFiles) {
    // All-zero bytes give thresholds 1.
    job->run("<< /HalftoneType 3 /Width 3 /Height 2 /Thresholds <000000000000> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    HalftoneScreen* s = screen();
    ASSERT_NE(s, nullptr);
    for (int64_t i = 0; i < s->dataSize; ++i) ASSERT_EQ(s->data[i], 1);
    EXPECT_TRUE(s->flags & HS_LOCKED);
    // Rows repeat across the stride; the row above is the last row.
    job->run("<< /HalftoneType 3 /Width 3 /Height 2 /Thresholds <0a141e28323c> >> sethalftone");
    s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rowStride, 128);
    EXPECT_EQ(s->cellWidth, 3);
    const uint8_t want[2][3] = {{10, 20, 30}, {40, 50, 60}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < s->rowStride; ++x) ASSERT_EQ(at(s, x, y), want[y][x % 3]) << x << " " << y;
    for (int x = 0; x < s->rowStride; ++x) ASSERT_EQ(at(s, x, -1), want[1][x % 3]);
    checkLevels(s, 0);
    // A file that ends one row early is rangecheck.
    job->run("<< /HalftoneType 6 /Width 2 /Height 3 /Thresholds (abcd) _strfile >> sethalftone");
    EXPECT_EQ(job->lastError(), "rangecheck");
    job->run("clear << /HalftoneType 6 /Width 2 /Height 2 /Thresholds (abcd) _strfile >> sethalftone");
    EXPECT_EQ(job->lastError(), "");
    s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(at(s, 0, 0), 'a');
    EXPECT_EQ(at(s, 3, 1), 'd');
    // 16-bit thresholds keep their high bytes; a zero high byte becomes 1.
    job->run("<< /HalftoneType 16 /Width 2 /Height 1 /Thresholds <12ff00ff> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(at(s, 0, 0), 0x12);
    EXPECT_EQ(at(s, 1, 0), 1);
    EXPECT_EQ(at(s, 2, 0), 0x12);
}

TEST_F(ScreenTest, ThresholdFilesReadOnceCanBeInstalledAgain) {
    // A threshold file is read from where it stands (the program's own file here, read on
    // after the operator), and the dictionary keeps a file of the thresholds as read, so that
    // it can be installed again.
    struct Case {
        const char* dict;
        std::string data;  // raw bytes
        uint8_t want[4];   // phase rows 0 and 1, columns 0 and 1
    };
    const Case cases[] = {
        {"/HalftoneType 6 /Width 2 /Height 2", std::string("A\0CD", 4), {0x41, 1, 0x43, 0x44}},
        {"/HalftoneType 16 /Width 2 /Height 2", std::string("\x12\x34\0\xffVxZ\x01", 8), {0x12, 1, 0x56, 0x5a}},
        {"/HalftoneType 10 /Xsquare 1 /Ysquare 1", "PQ", {0x50, 0x51, 0x51, 0x50}},
    };
    for (const Case& c : cases) {
        // The data follow the operator and one space in the program text.
        job->run(std::string("/ht << ") + c.dict + " /Thresholds currentfile >> def ht sethalftone " + c.data +
                 " /after true def");
        ASSERT_EQ(job->lastError(), "") << c.dict;
        EXPECT_EQ(job->eval("after"), "true") << c.dict;
        // The file read back gives the thresholds as kept (a 16-bit sample its high byte and 0).
        const bool squares = std::string(c.dict).find("Xsquare") != std::string::npos;
        const bool deep = std::string(c.dict).find("Type 16") != std::string::npos;
        std::string back;
        for (int i : squares ? std::vector<int>{0, 2} : std::vector<int>{0, 1, 2, 3})
            back += (back.empty() ? "" : " ") + std::to_string(c.want[i]) + (deep ? " 0" : "");
        const int bytes = (squares ? 2 : 4) * (deep ? 2 : 1);
        EXPECT_EQ(job->eval("ht /Thresholds get " + std::to_string(bytes) + " string readstring pop {} forall"), back)
            << c.dict;
        // The file holds the halftone record it reads until it is closed.
        const auto* record = reinterpret_cast<const HtRecord*>(vmObj(job->gs()->halftone));
        EXPECT_TRUE(record->flags & HT_READBACK) << c.dict;
        for (int round = 0; round < 3; ++round) {
            HalftoneScreen* s = screen();
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(at(s, 0, 0), c.want[0]) << c.dict << " " << round;
            EXPECT_EQ(at(s, 1, 0), c.want[1]) << c.dict << " " << round;
            EXPECT_EQ(at(s, 0, 1), c.want[2]) << c.dict << " " << round;
            EXPECT_EQ(at(s, 1, 1), c.want[3]) << c.dict << " " << round;
            // Another halftone in between, then the same dictionary again.
            job->run("<< /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> sethalftone ht sethalftone");
            ASSERT_EQ(job->lastError(), "") << c.dict << " " << round;
        }
        job->run("/after false def");
    }
}

TEST_F(ScreenTest, TwoRectangleTilesFollowTheirLattice) {
    // Xsquare 2 and Ysquare 1: the lattice (1, 2) and (-2, 1) of area 5.
    job->run("<< /HalftoneType 10 /Xsquare 2 /Ysquare 1 /Thresholds <0102030405> >> sethalftone");
    ASSERT_EQ(job->lastError(), "");
    HalftoneScreen* s = screen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->height, 3);
    const int32_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
    EXPECT_EQ(t, 1);
    EXPECT_EQ(u, 2);
    EXPECT_EQ(o, 2);
    EXPECT_EQ(rr, 1);
    // The given rectangles, then every stored pixel equal to its lattice neighbours.
    EXPECT_EQ(at(s, 0, 0), 1);
    EXPECT_EQ(at(s, 1, 0), 2);
    EXPECT_EQ(at(s, 0, 1), 3);
    EXPECT_EQ(at(s, 1, 1), 4);
    EXPECT_EQ(at(s, 0, 2), 5);
    for (int y = 0; y < s->height; ++y)
        for (int x = 0; x < s->rowStride; ++x) {
            if (y + u < s->height && x + t < s->rowStride) { ASSERT_EQ(at(s, x, y), at(s, x + t, y + u)) << x << " " << y; }
            if (y + rr < s->height && x >= o) { ASSERT_EQ(at(s, x, y), at(s, x - o, y + rr)) << x << " " << y; }
        }
}

// The row and column tables, made with the screen, walk the stored tile along
// device rows and down device columns onto the thresholds of the pixels they
// reach, for cells of both lattice vectors, of one (rectangles), mirrored
// cells, a cell whose first vector has no x part, and threshold tiles.
TEST_F(ScreenTest, RowAndColumnTablesWalkTheLattice) {
    static const struct {
        float xres, yres;
        const char* job;
    } cases[] = {
        {600, 600, "60 45 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {600, 600, "60 15 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {600, 1000, "60 43 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {300, 300, "50 -45 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {600, 600, "60 0 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {72, 72, "10 88 {dup mul exch dup mul add 1 exch sub} setscreen"},
        {600, 600, "<< /HalftoneType 10 /Xsquare 2 /Ysquare 1 /Thresholds <0102030405> >> sethalftone"},
        {600, 600, "<< /HalftoneType 10 /Xsquare 5 /Ysquare 3 /Thresholds 34 string >> sethalftone"},
        {600, 600, "<< /HalftoneType 3 /Width 5 /Height 3 /Thresholds <0102030405060708090a0b0c0d0e0f> >> sethalftone"},
        {600, 600, "<< /HalftoneType 16 /Width 4 /Height 3 /Width2 70 /Height2 2 /Thresholds 304 string 0 1 303 { 1 index exch dup 7 mul 256 mod put } for >> sethalftone"},
    };
    for (const auto& c : cases) {
        pd.xres = c.xres;
        pd.yres = c.yres;
        job->run(c.job);
        ASSERT_EQ(job->lastError(), "") << c.job;
        SCOPED_TRACE(c.job);
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->rowRuns, nullptr);  // made with the record, before any painting
        ASSERT_EQ(s->rowRuns, s->rowTables + 1);
        const int64_t stride = s->rowStride, h = s->height;
        const int64_t u = s->lattice[1];
        for (int64_t i = 0; i <= h; ++i) {
            const ScreenRowRun& r = s->rowTables[i];
            const int64_t d = r.next - s->rowTables, c = r.length;
            ASSERT_GE(d, 0);
            ASSERT_LE(d, h);
            ASSERT_GT(c, 0);
            ASSERT_LE(c, stride);
            if (i > 0) {
                ASSERT_GT(d, 0) << i;  // a walk from a phase row stays in phase rows
            }
            if (u == 0 && s->lattice[2] == 0) {
                ASSERT_EQ(d, i);  // one vector: each row goes on in itself
            }
            EXPECT_EQ(r.patternStep, (d - i) * stride / 8) << i;
            EXPECT_EQ(r.thresholdStep, (d - i) * stride - c) << i;
            EXPECT_EQ(r.lastWordBits, (c - 1) % 64 + 1) << i;
            EXPECT_EQ(r.wordStep, r.patternStep - 8 * ((c - 1) / 64) - 8) << i;
        }
        for (int64_t y = -2; y < 2 * h + 3; ++y)
            for (int64_t x0 : {int64_t(0), int64_t(1), int64_t(s->cellWidth) - 1, int64_t(3 * s->cellWidth / 2) + 5}) {
                int64_t px = x0, py = y;
                htTilePhase(&px, &py, s);
                const uint8_t* t = s->data + (py + 1) * stride + px;
                int64_t left = stride - px;
                const ScreenRowRun* rr = &s->rowRuns[py];
                for (int64_t k = 0; k < 3 * stride + 17; ++k) {
                    ASSERT_EQ(*t, htThresholdAt(s, x0 + k, y)) << "row " << y << " from " << x0 << " pixel " << k;
                    ++t;
                    if (--left == 0) {
                        t += rr->thresholdStep;
                        left = rr->length;
                        rr = rr->next;
                    }
                }
                px = x0, py = y;
                htTilePhase(&px, &py, s);
                const ScreenColumnRun* col = &s->columnRuns[px];
                const ScreenRowRun* row = &s->rowRuns[py];
                for (int64_t k = 0; k < 3 * h + 5; ++k) {
                    ASSERT_EQ(row, &s->rowRuns[py]);
                    ASSERT_EQ(s->data[(py + 1) * stride + px], htThresholdAt(s, x0, y - k))
                        << "column " << x0 << " from " << y << " row " << k;
                    if (--py < 0) {
                        px = col->column;
                        py = col->row;
                        row = col->rowRun;
                        col = col->next;
                    } else {
                        row = &s->rowRuns[py];
                    }
                }
            }
    }
    pd.xres = pd.yres = 600;
}

TEST_F(ScreenTest, StochasticPatternsHaveTheirLevelsDensity) {
    for (int dot : {1, 2}) {
        job->run("<< /HalftoneType 99 /DotSize " + std::to_string(dot) + " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->flags & HS_STOCHASTIC);
        for (uint64_t polarity : {uint64_t(0), ~uint64_t(0)}) {
            ASSERT_EQ(htStochasticLevels(ctx(), polarity, s), 1);
            EXPECT_EQ(s->patternBytes, dot == 1 ? 1024 : 2048);
            EXPECT_EQ(htPatternRows(s), dot == 1 ? 16 : 32);
            for (int level = 0; level < 256; ++level) {
                const uint64_t* p = s->levels[level];
                ASSERT_NE(p, nullptr);
                int64_t ones = 0;
                for (int i = 0; i < s->patternBytes / 8; ++i) ones += __builtin_popcountll(p[i] ^ polarity);
                const double density = double(ones) / (s->patternBytes * 8.0);
                EXPECT_NEAR(density, level / 256.0, 0.02) << dot << " " << level;
            }
            // Every offset is a multiple of 8 below 64.
            for (int i = 0; i < 4096; ++i) ASSERT_EQ(s->randomTable[i] % 8, 0);
        }
    }
}

// A context sharing another's screens: records of its own with their own
// threshold data and level patterns; freeing its cache leaves the other's
// screens whole.
TEST_F(ScreenTest, ScreensSharedFromAnotherContextKeepTheirThresholds) {
    job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(job->lastError(), "");
    HalftoneScreen* mine = screen();
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(htLevelsAll(ctx(), 0, mine), 1);
    std::vector<uint8_t> thresholds(mine->data, mine->data + mine->dataSize);
    gfxtest::TraceJob other;
    const int32_t before = htCacheCount(other.ctx());
    const int64_t storage = other.ctx()->g->curScreenStorage;
    ASSERT_EQ(htCacheShareFrom(other.ctx(), ctx()), 0);
    // Every copy is accounted as the primary accounts its record.
    EXPECT_EQ(other.ctx()->g->curScreenStorage, storage + ctx()->g->curScreenStorage);
    EXPECT_EQ(htCacheCount(other.ctx()), before + htCacheCount(ctx()));
    HalftoneScreen* shared = htCacheFindId(other.ctx(), mine->screenId);
    ASSERT_NE(shared, nullptr);
    EXPECT_NE(shared, mine);
    // The copy's thresholds are its own: the same bytes, kept when the
    // primary evicts its record.
    EXPECT_NE(shared->data, mine->data);
    EXPECT_TRUE(shared->flags & HS_OWNED);
    EXPECT_FALSE(shared->flags & HS_LOCKED);
    ASSERT_EQ(shared->dataSize, mine->dataSize);
    EXPECT_TRUE(std::equal(thresholds.begin(), thresholds.end(), shared->data));
    EXPECT_EQ(shared->levels[17], nullptr);  // its levels are made where it paints
    ASSERT_EQ(htLevel(other.ctx(), 0, shared, 17), 1);
    EXPECT_NE(shared->levels[17], mine->levels[17]);
    const int32_t words = shared->rowStride / 64;
    for (int32_t i = 0; i < words * (shared->height + 1); ++i) ASSERT_EQ(shared->levels[17][i], mine->levels[17][i]) << i;
    htCacheFreeAll(other.ctx());
    EXPECT_EQ(htCacheFindId(other.ctx(), mine->screenId), nullptr);
    EXPECT_EQ(screen(), mine);
    EXPECT_TRUE(std::equal(thresholds.begin(), thresholds.end(), mine->data));
    EXPECT_NE(mine->levels[17], nullptr);
    // Nothing to share from a context without screens, nor from itself.
    EXPECT_EQ(htCacheShareFrom(ctx(), ctx()), 0);
    EXPECT_EQ(htCacheShareFrom(ctx(), nullptr), 0);
}

// A threshold component (kind 3) of the given size for the colorant Default.
HtComponent thresholdComponent(VmContext* ctx, int32_t width, int32_t height, int32_t id) {
    HtComponent c{};
    c.kind = 3;
    c.width = width;
    c.height = height;
    c.colorant = nameFromCString(ctx, "Default");
    c.screenId = id;
    return c;
}

// The primary evicting its record (as it does when it loads a screen while
// playing its own bands) leaves the copy's thresholds whole.
TEST_F(ScreenTest, ACopiedScreenOutlivesItsPrimarysEviction) {
    HtComponent c = thresholdComponent(ctx(), 100, 10, 910000);
    HalftoneScreen* mine = htCacheNew(ctx(), &c);
    ASSERT_NE(mine, nullptr);
    for (int32_t i = 0; i < mine->dataSize; ++i) mine->data[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> thresholds(mine->data, mine->data + mine->dataSize);
    mine->flags &= ~(HS_LOCKED | HS_FILLING);
    mine->useCount = 0;
    gfxtest::TraceJob other;
    ASSERT_EQ(htCacheShareFrom(other.ctx(), ctx()), 0);
    HalftoneScreen* copy = htCacheFindId(other.ctx(), 910000);
    ASSERT_NE(copy, nullptr);
    htCacheMakeRoom(ctx(), int64_t(1) << 40);
    EXPECT_EQ(htCacheFindId(ctx(), 910000), nullptr);
    // The freed blocks taken again and written over.
    std::vector<void*> junk;
    for (int i = 0; i < 8; ++i) {
        void* b = memAlloc(ctx(), size_t(thresholds.size()));
        ASSERT_NE(b, nullptr);
        std::memset(b, 0xAA, thresholds.size());
        junk.push_back(b);
    }
    EXPECT_TRUE(std::equal(thresholds.begin(), thresholds.end(), copy->data));
    for (void* b : junk) memFree(ctx(), b);
    htCacheFreeAll(other.ctx());
}

// Releasing a halftone brings each of its screens to the front, a screen of
// a negative id too, which keeps its use count.
TEST_F(ScreenTest, ReleaseBringsEveryScreenToTheFront) {
    HtComponent c = thresholdComponent(ctx(), 16, 4, -920000);
    HalftoneScreen* negative = htCacheNew(ctx(), &c);
    ASSERT_NE(negative, nullptr);
    negative->flags &= ~HS_FILLING;
    negative->useCount = 3;
    c.screenId = 920001;
    HalftoneScreen* other = htCacheNew(ctx(), &c);
    ASSERT_NE(other, nullptr);
    other->flags &= ~HS_FILLING;
    ASSERT_EQ(gfxGlobals(ctx())->screens, other);
    HtRecord* r = htNewRecord(ctx(), 1);
    ASSERT_NE(r, nullptr);
    r->comps[0].screenId = -920000;
    r->comps[0].colorant = c.colorant;
    htCacheRelease(ctx(), r);
    EXPECT_EQ(gfxGlobals(ctx())->screens, negative);
    EXPECT_EQ(negative->useCount, 3);
    objRelease(ctx(), vmVal(r));
}

TEST_F(ScreenTest, IdenticalHalftonesBuildOneScreen) {
    job->run("/ht << /HalftoneType 1 /Frequency 50 /Angle 30 /SpotFunction {pop} >> def ht sethalftone");
    ASSERT_EQ(job->lastError(), "");
    HalftoneScreen* first = screen();
    ASSERT_NE(first, nullptr);
    const int32_t n = htCacheCount(ctx());
    job->run("ht sethalftone");
    EXPECT_EQ(screen(), first);
    EXPECT_EQ(htCacheCount(ctx()), n);
    // gsave shares the halftone and its screen; grestore keeps it.
    job->run("gsave 40 0 {pop} setscreen grestore");
    EXPECT_EQ(screen(), first);
    EXPECT_EQ(htCacheCount(ctx()), n);
}

TEST_F(ScreenTest, CacheEvictionAndReplacement) {
    HtComponent c = thresholdComponent(ctx(), 100, 10, 0);
    const int32_t base = ctx()->g->curScreenStorage;
    // Unlocked records (the lock is the threshold kinds'), unused.
    HalftoneScreen* made[3];
    for (int i = 0; i < 3; ++i) {
        c.screenId = 900000 + i;
        made[i] = htCacheNew(ctx(), &c);
        ASSERT_NE(made[i], nullptr);
        made[i]->flags &= ~(HS_LOCKED | HS_FILLING);
        made[i]->useCount = 0;
    }
    const int32_t one = 11 * (128 + 64) + 240;  // rows padded past a period and a word
    EXPECT_EQ(ctx()->g->curScreenStorage, base + 3 * one);
    // Replacement by id: the new record takes the old one's place and use count.
    made[1]->useCount = 5;
    c.screenId = 900001;
    HalftoneScreen* again = htCacheNew(ctx(), &c);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->useCount, 5);
    again->flags &= ~(HS_LOCKED | HS_FILLING);
    EXPECT_EQ(ctx()->g->curScreenStorage, base + 3 * one);
    EXPECT_EQ(htCacheFindId(ctx(), 900001), again);
    // A limit below one record evicts every unlocked unused record; the new one is still made.
    const int32_t limit = ctx()->g->maxScreenStorage;
    ctx()->g->maxScreenStorage = 100;
    c.screenId = 900010;
    HalftoneScreen* fresh = htCacheNew(ctx(), &c);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(htCacheFindId(ctx(), 900000), nullptr);
    EXPECT_EQ(htCacheFindId(ctx(), 900002), nullptr);
    EXPECT_NE(htCacheFindId(ctx(), 900001), nullptr);  // in use
    ctx()->g->maxScreenStorage = limit;
    EXPECT_EQ(ctx()->g->curScreenStorage, base + 2 * one);
}

// gsave and gstate share the halftone record, whose one use of its screens
// lasts while any state holds it: under a cache limit below one record a saved
// state's screen is never evicted, and a screen goes when its last state does.
TEST_F(ScreenTest, SavedStatesKeepTheirScreensUnderEviction) {
    auto install = [&](int frequency) -> HalftoneScreen* {
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(frequency) +
                 " /Angle 45 /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        EXPECT_EQ(job->lastError(), "");
        return screen();
    };
    auto idOf = [&]() { return reinterpret_cast<const HtRecord*>(vmObj(job->gs()->halftone))->comps[0].screenId; };
    HalftoneScreen* a = install(60);
    ASSERT_NE(a, nullptr);
    const int32_t idA = idOf();
    job->run("gsave /g gstate def gsave");
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(a->useCount, 1);
    const int32_t limit = ctx()->g->maxScreenStorage;
    ctx()->g->maxScreenStorage = 100;
    ASSERT_NE(install(50), nullptr);
    const int32_t idB = idOf();
    ASSERT_NE(install(40), nullptr);
    const int32_t idC = idOf();
    ctx()->g->maxScreenStorage = limit;
    EXPECT_EQ(htCacheFindId(ctx(), idA), a);
    EXPECT_EQ(htCacheFindId(ctx(), idB), nullptr);  // no state holds its halftone
    job->run("grestore");
    EXPECT_EQ(screen(), a);
    EXPECT_EQ(htCacheFindId(ctx(), idC), nullptr);
    job->run("grestore");
    EXPECT_EQ(screen(), a);
    // The gstate object alone holds it now, then nothing.
    install(30);
    EXPECT_EQ(htCacheFindId(ctx(), idA), a);
    job->run("g setgstate");
    EXPECT_EQ(screen(), a);
    job->run("/g null def initgraphics");
    install(30);
    EXPECT_EQ(htCacheFindId(ctx(), idA), nullptr);
}

// Accurate screens: the cell of real vectors, thresholds at quarter pixels
// ranked per phase. Each pixel's threshold follows the spot value at its
// centre in the cell, its level patterns are its thresholds bit by bit, and the
// phase of a pixel steps exactly along rows and columns.
TEST_F(ScreenTest, AccurateScreensHoldQuarterPixelThresholds) {
    const struct {
        const char* spot;
        double angle;
        uint32_t kind;
        bool builtin;
    } cases[] = {
        {"{dup mul exch dup mul add 1 exch sub}", 0, 1, false},
        {"{dup mul exch dup mul add 1 exch sub}", 45, 2, false},
        {"{dup mul exch dup mul add 1 exch sub}", 30, 3, false},
        {"{dup mul exch dup mul add 1 exch sub}", 100, 3, false},
        {"/defaultspot load", 15, 3, true},
        // A line screen: the value follows the first coordinate only, so a mirrored cell shows.
        {"{pop}", 20, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spot) + " " + std::to_string(c.angle));
        job->run("<< /HalftoneType 1 /Frequency 60 /Angle " + std::to_string(c.angle) +
                 " /AccurateScreens true /SpotFunction " + c.spot + " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->flags & HS_ACCURATE_CLASS, c.kind);
        ASSERT_EQ(htThresholdRows(s), 4 * s->height);
        // Phases step exactly: a pixel's phase is the phase 64 pixels before plus 64 steps.
        int32_t u0, v0, u1, v1, u2, v2;
        htAccuratePhase(s, 1000, 77, &u0, &v0);
        htAccuratePhase(s, 1064, 77, &u1, &v1);
        htAccuratePhase(s, 1000, 78, &u2, &v2);
        EXPECT_EQ(u1, int32_t((u0 + 64 * s->accurate.stepX[0]) & 0xfffff));
        EXPECT_EQ(v1, int32_t((v0 + 64 * s->accurate.stepX[1]) & 0xfffff));
        EXPECT_EQ(u2, int32_t((u0 + s->accurate.stepY[0]) & 0xfffff));
        EXPECT_EQ(v2, int32_t((v0 + s->accurate.stepY[1]) & 0xfffff));
        // Thresholds follow the spot value at the pixel's centre: of two pixels whose values
        // differ clearly, the lower value has the lower threshold.
        const float* k = s->inverse;
        auto spotAt = [&](int64_t x, int64_t y) {
            const double px = x + 0.5, py = y + 0.5;
            double a = k[0] * px + k[2] * py, b = k[1] * px + k[3] * py;
            a -= std::floor(a);
            b -= std::floor(b);
            const int q = s->accurate.quadrant;
            if (q == 1) std::tie(a, b) = std::pair(1 - b, a);
            if (q == 2) std::tie(a, b) = std::pair(1 - a, 1 - b);
            if (q == 3) std::tie(a, b) = std::pair(b, 1 - a);
            const double sx = 2 * a - 1, sy = 2 * b - 1;
            if (c.builtin) {
                // "defaultspot" above 200 dots per inch.
                const double ax = std::fabs(sx), ay = std::fabs(sy);
                if (ax + ay <= 0.75) return 1 - ax * ax - ay * ay;
                if (ax + ay <= 1.25) return 1 - 0.75 * ax - ay;
                return (ax - 1) * (ax - 1) + (ay - 1) * (ay - 1) - 1;
            }
            // Samples wrap at the cell's edge, where the line screen jumps from 1 to -1.
            if (std::string(c.spot) == "{pop}") return std::fabs(sx) > 0.9 ? 9.0 : sx;
            return 1 - sx * sx - sy * sy;
        };
        std::vector<std::pair<double, int>> px;
        for (int64_t y = 0; y < 40; ++y)
            for (int64_t x = 0; x < 200; x += 3)
                if (spotAt(x, y) < 2) px.emplace_back(spotAt(x, y), htThresholdAt(s, x, y));
        int64_t pairs = 0, wrong = 0;
        for (size_t i = 0; i < px.size(); i += 7)
            for (size_t j = 0; j < px.size(); j += 11) {
                // The built-in spot steps where its pieces meet (by 0.63 at most).
                if (px[i].first + (c.builtin ? 0.7 : 0.2) >= px[j].first) continue;
                ++pairs;
                wrong += px[i].second > px[j].second;
            }
        ASSERT_GT(pairs, 1000);
        EXPECT_EQ(wrong, 0) << pairs;
        // Every level's share of a phase's thresholds is the level's, within 1 %
        // and the 1.5 % a dot's profiles may stand from the levels they hold.
        for (int level : {1, 20, 64, 128, 200, 254}) {
            int64_t on = 0, all = 0;
            for (int32_t r = 0; r < htThresholdRows(s); ++r)
                for (int32_t x = 0; x < s->rowStride; ++x, ++all) on += s->data[int64_t(r) * s->rowStride + x] <= level;
            EXPECT_NEAR(double(on) / double(all), level / 255.0, 0.025) << level;
        }
        // The level patterns are the thresholds bit by bit, with either polarity.
        for (uint64_t polarity : {uint64_t(0), ~uint64_t(0)}) {
            ASSERT_EQ(htLevelsAll(ctx(), polarity, s), 1);
            const int32_t words = s->rowStride / 64;
            for (int level : {0, 1, 99, 254, 255}) {
                const uint64_t* p = s->levels[level];
                for (int32_t r = 0; r < htThresholdRows(s); ++r)
                    for (int32_t x = 0; x < s->rowStride; ++x) {
                        const bool bit = ((p[r * words + x / 64] ^ polarity) >> (x % 64)) & 1;
                        ASSERT_EQ(bit, s->data[int64_t(r) * s->rowStride + x] <= level) << level;
                    }
            }
        }
    }
}

// Dot profiles: where a dot's profile pixels stand for the levels they take
// (dots of about 64 pixels), the first and last eight levels hold the
// profiles alone, four quarter pixels a level and a dot, and the spot's own
// samples spread over the levels between; an end whose extrema the grid does
// not find (the round dot's corners meet in a cusp) and dots far from that
// size keep the spot order at every level. Fills at every level keep their
// density within 2 % of the level.
TEST_F(ScreenTest, DotProfilesHoldTheLevelsAtEachEnd) {
    const struct {
        const char* spot;
        int frequency;
        double angle;
        bool low, high;  // profiles at the light and dark end
    } cases[] = {
        {"/defaultspot load", 60, 15, true, true},
        {"{dup mul exch dup mul add 1 exch sub}", 60, 45, false, true},
        {"{dup mul exch dup mul add 1 exch sub}", 60, 30, false, true},
        {"/defaultspot load", 150, 15, false, false},  // dots of 16 pixels
        {"/defaultspot load", 20, 15, false, false},   // dots of 900 pixels
        {"{pop}", 60, 20, false, false},               // a line screen has no dots
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spot) + " " + std::to_string(c.frequency) + " " + std::to_string(c.angle));
        job->run("initgraphics << /HalftoneType 1 /Frequency " + std::to_string(c.frequency) + " /Angle " +
                 std::to_string(c.angle) + " /AccurateScreens true /SpotFunction " + c.spot + " >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        const HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        const int64_t n = int64_t(s->rowStride) * htThresholdRows(s);
        std::vector<int64_t> count(256, 0);
        for (int64_t i = 0; i < n; ++i) ++count[s->data[i]];
        ASSERT_EQ(count[0], 0);
        const HtAccurateLattice& L = s->accurate;
        const double area = std::fabs(double(L.vec[0]) * L.vec[3] - double(L.vec[2]) * L.vec[1]) / (4096.0 * 4096.0);
        const double dots = double(n) / 16 / area;
        const double profileLevel = 4 * dots;  // a level's quarter pixels in the profiles
        const double ends = (c.low ? 8 : 0) + (c.high ? 8 : 0);
        const double spotLevel = (double(n) - ends * profileLevel) / (255 - ends);
        // A middle level holds the spot's share.
        EXPECT_NEAR(double(count[128]), spotLevel, 0.1 * spotLevel);
        for (int level = 1; level <= 255; ++level) {
            const bool low = level <= 8, high = level >= 250;
            if (!low && !high) continue;
            const double want = (low && c.low) || (high && c.high) ? profileLevel : spotLevel;
            // A phase's share of a level may be one sample more or less.
            EXPECT_NEAR(double(count[level]), want, 0.15 * want + 16) << level;
        }
        if (c.low || c.high) { EXPECT_LT(profileLevel, 0.7 * spotLevel); }
        // Density over 40 x 40 cells at every level.
        const int64_t side = int64_t(40 * 600 / c.frequency);
        std::vector<int64_t> at(257, 0);
        for (int64_t y = 0; y < side; ++y)
            for (int64_t x = 0; x < side; ++x) ++at[htThresholdAt(s, x, y)];
        int64_t on = at[0];
        for (int level = 1; level < 255; ++level) {
            on += at[level];
            ASSERT_NEAR(double(on) / double(side * side), level / 255.0, 0.02) << level;
        }
    }
}

// Offset45 moves 45 degree accurate screens to the right, Multiply90 scales
// the frequency of accurate screens at multiples of 90 degrees; values that
// are not positive finite factors leave the screen as it is, huge ones are
// bounded.
TEST_F(ScreenTest, Offset45AndMultiply90MoveAndScaleAccurateScreens) {
    auto install = [&](double frequency, double angle) -> HalftoneScreen* {
        // Another screen between keeps the same dictionary from being taken as unchanged.
        job->run("<< /HalftoneType 1 /Frequency 17 /Angle 3 /SpotFunction {pop} >> sethalftone");
        job->run("<< /HalftoneType 1 /Frequency " + std::to_string(frequency) + " /Angle " + std::to_string(angle) +
                 " /AccurateScreens true /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        EXPECT_EQ(job->lastError(), "");
        return screen();
    };
    auto details = [&](const std::string& entries) {
        job->run("<< /AccurateScreensDetails << " + entries + " >> >> setuserparams");
        EXPECT_EQ(job->lastError(), "");
    };
    // Multiply90: 60 lines at 0 degrees and 600 dots per inch are cells of 10 pixels.
    for (const auto& [value, cell] : std::vector<std::pair<std::string, double>>{
             {"1", 10}, {"2", 5}, {"0.5", 20}, {"0", 10}, {"-3", 10}, {"1e30", 2}}) {
        SCOPED_TRACE("Multiply90 " + value);
        details("/Multiply90 " + value);
        const HalftoneScreen* s = install(60, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_NEAR(s->accurate.vec[0] / 4096.0, cell, 1e-3);
        // Other angles keep their cell.
        const HalftoneScreen* t = install(60, 30);
        ASSERT_NE(t, nullptr);
        EXPECT_NEAR(t->accurate.vec[0] / 4096.0, 10 * std::cos(30 * 3.14159265358979 / 180), 1e-3);
    }
    HtAccurateCell a{};
    for (float bad : {std::nanf(""), INFINITY, -INFINITY, 0.0f, -1.0f}) {
        ASSERT_EQ(htAccurateCell(60, 0, 600, 600, 0, 1, bad, &a), 0);
        EXPECT_NEAR(a.e, 10, 1e-9) << bad;
    }
    job->run("<< /AccurateScreensDetails << /Multiply90 (two) >> >> setuserparams");
    EXPECT_EQ(job->lastError(), "typecheck");
    job->run("clear");
    details("/Multiply90 1");
    // Offset45: a 45 degree screen moves right by round(o x 1.4142) pixels for
    // a cell of first vector x and flag 0x4, and by round(o x / 1.4142) for
    // every 45 degree cell; other angles stay.
    for (const double frequency : {60.0, 10.6}) {
        for (const std::string value : {"0.5", "1", "-2.25", "1e30"}) {
            SCOPED_TRACE(std::to_string(frequency) + " Offset45 " + value);
            details("/Offset45 0");
            const HalftoneScreen* s0 = install(frequency, 45);
            ASSERT_NE(s0, nullptr);
            const HalftoneScreen before = *s0;
            const HalftoneScreen* r0 = install(frequency, 30);
            const HalftoneScreen rotated = *r0;
            details("/Offset45 " + value);
            const HalftoneScreen* s1 = install(frequency, 45);
            ASSERT_NE(s1, nullptr);
            ASSERT_EQ(s1->flags & HS_ACCURATE_CLASS, 2u);
            const double x = s1->accurate.vec[0] / 4096.0, o = std::stod(value);
            EXPECT_EQ((s1->flags & HS_ALIGNED45) != 0, frequency < 20);
            const double bound = 1 << 24;
            const int64_t want =
                ((s1->flags & HS_ALIGNED45) ? int64_t(std::round(std::clamp(o * x * 1.4142, -bound, bound))) : 0) +
                int64_t(std::round(std::clamp(o * x / 1.4142, -bound, bound)));
            EXPECT_NE(want, 0);
            EXPECT_EQ(htOffset45Shift(s1->flags, x, float(o)), want);
            const HalftoneScreen moved = *s1;
            // A 30 degree screen does not move.
            const HalftoneScreen* r1 = install(frequency, 30);
            ASSERT_NE(r1, nullptr);
            for (int64_t px : {int64_t(0), int64_t(13), int64_t(700)})
                for (int64_t py : {int64_t(0), int64_t(-9), int64_t(311)}) {
                    int32_t u0, v0, u1, v1;
                    htAccuratePhase(&before, px, py, &u0, &v0);
                    htAccuratePhase(&moved, px + want, py, &u1, &v1);
                    EXPECT_EQ(u1, u0);
                    EXPECT_EQ(v1, v0);
                    htAccuratePhase(&rotated, px, py, &u0, &v0);
                    htAccuratePhase(r1, px, py, &u1, &v1);
                    EXPECT_EQ(u1, u0);
                    EXPECT_EQ(v1, v0);
                }
        }
    }
    // The same dictionary installed again after Offset45 changed moves its screen.
    details("/Offset45 0");
    job->run("/h45 << /HalftoneType 1 /Frequency 60 /Angle 45 /AccurateScreens true /SpotFunction "
             "{dup mul exch dup mul add 1 exch sub} >> def h45 sethalftone");
    ASSERT_NE(screen(), nullptr);
    const HalftoneScreen still = *screen();
    details("/Offset45 1");
    job->run("h45 sethalftone");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_NE(screen(), nullptr);
    const int64_t by = htOffset45Shift(screen()->flags, screen()->accurate.vec[0] / 4096.0, 1);
    EXPECT_EQ(by, 5);
    int32_t u0, v0, u1, v1;
    htAccuratePhase(&still, 40, 3, &u0, &v0);
    htAccuratePhase(screen(), 40 + by, 3, &u1, &v1);
    EXPECT_EQ(u1, u0);
    EXPECT_EQ(v1, v0);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY})
        EXPECT_EQ(htOffset45Shift(HS_ALIGNED45 | 2, 40, bad), 0) << bad;
    EXPECT_LE(std::llabs(htOffset45Shift(HS_ALIGNED45 | 2, 40, 3e38f)), int64_t(1) << 25);
    details("/Offset45 0 /Multiply90 1");
}

// The same accurate dictionary installed again under another OversampleScreens
// is a new halftone: its screen is made with the new oversampling (an
// oversampled screen never serves a plain one, nor the other way round).
TEST_F(ScreenTest, AnotherOversamplingMakesTheAccurateScreenAgain) {
    auto oversample = [&](int n) {
        job->run("<< /AccurateScreensDetails << /OversampleScreens " + std::to_string(n) + " >> >> setuserparams");
        ASSERT_EQ(job->lastError(), "");
    };
    job->run("/acc << /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true /SpotFunction "
             "{dup mul exch dup mul add 1 exch sub} >> def");
    for (int n : {1, 2, 1}) {
        SCOPED_TRACE(n);
        oversample(n);
        job->run("acc sethalftone");
        ASSERT_EQ(job->lastError(), "");
        const HalftoneScreen* s = screen();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->accurate.oversample, n);
        const auto* r = reinterpret_cast<const HtRecord*>(vmObj(job->gs()->halftone));
        EXPECT_EQ(r->comps[0].supercell, n);
    }
    // Unchanged, the same dictionary keeps its record.
    const VmValue before = job->gs()->halftone;
    job->run("acc sethalftone");
    EXPECT_EQ(job->gs()->halftone, before);
    oversample(1);
}

// The accurate frequency and angle are what the dictionary reports, and a
// failing spot procedure leaves no accurate screen behind.
TEST_F(ScreenTest, AccurateScreensReportTheirCellAndFailCleanly) {
    // The accurate cell keeps the requested angle and frequency, where a standard cell moves both.
    double freq[2], angle[2];
    for (int accurate : {1, 0}) {
        job->run(std::string("<< /HalftoneType 1 /Frequency 61 /Angle 37 /AccurateScreens ") +
                 (accurate ? "true" : "false") + " /SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone");
        ASSERT_EQ(job->lastError(), "");
        const HtRecord* r = reinterpret_cast<HtRecord*>(vmObj(job->gs()->halftone));
        freq[accurate] = r->comps[0].actualFrequency;
        angle[accurate] = r->comps[0].actualAngle;
    }
    EXPECT_NEAR(freq[1], 61, 0.1);
    EXPECT_NEAR(angle[1], 37, 0.1);
    EXPECT_GT(std::fabs(angle[0] - 37) + std::fabs(freq[0] - 61), 0.5);
    const std::string good = "clear << /HalftoneType 1 /Frequency 61 /Angle 37 /AccurateScreens true "
                             "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone";
    job->run(good);
    const int32_t before = htCacheCount(ctx());
    const int32_t bytes = ctx()->g->curScreenStorage;
    const struct {
        const char* proc;
        const char* error;
    } cases[] = {{"{pop pop}", "stackunderflow"}, {"{pop pop (x)}", "typecheck"}};
    for (const auto& c : cases) {
        job->run(std::string("clear << /HalftoneType 1 /Frequency 50 /Angle 20 /AccurateScreens true /SpotFunction ") +
                 c.proc + " >> sethalftone");
        EXPECT_EQ(job->lastError(), c.error) << c.proc;
        EXPECT_EQ(screen(), nullptr) << c.proc;
    }
    // Without MaxScreenItem a cell of a hundredth of a line per inch is past any tile.
    job->run("clear << /MaxScreenItem 0 >> setuserparams << /HalftoneType 1 /Frequency 0.01 /Angle 30 "
             "/AccurateScreens true /SpotFunction {pop} >> sethalftone");
    EXPECT_EQ(job->lastError(), "limitcheck");
    EXPECT_EQ(screen(), nullptr);
    job->run("clear << /MaxScreenItem 262144 >> setuserparams");
    job->run(good);
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(screen(), nullptr);
    EXPECT_EQ(htCacheCount(ctx()), before);
    EXPECT_EQ(ctx()->g->curScreenStorage, bytes);
}

}  // namespace
