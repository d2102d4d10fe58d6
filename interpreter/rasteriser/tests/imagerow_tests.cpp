// Image rows into the separation bands: the footprint trapezoids against the
// parallelogram computed here in double precision, and the placed samples of
// every kind against the inverse matrix at each pixel centre.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <vector>

#include "rasterprivate.h"
#include "rastertest.h"

namespace {

using rastertest::RawBand;
using rastertest::Shape;

// Fixture for the image row tests. It holds the current graphics state so that a test can change
// its paint flags, and it clears the combine flag first. With that flag set, a painted cell would
// depend on what it held before, and the exact values expected below would no longer apply.
class ImageRowTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        // The flags are saved before the combine bit is cleared, since TearDown writes this copy
        // back. Swapping the two lines would leave the bit cleared for whatever uses this graphics
        // state next.
        gs = gsCurrent(ctx());
        savedFlags = gs->sp.paintFlags;
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    }
    // Runs after a fatal assertion in the test body as well, so a test that sets the combine flag
    // itself and then leaves early still hands back the original flags.
    void TearDown() override { gs->sp.paintFlags = savedFlags; }
    GsState* gs = nullptr;
    uint32_t savedFlags = 0;
};

// One rectangle from row -100 to row 300 and column -100 to column 300. It covers every band used
// with it here, so what appears in the band is decided by the matrix and the sample row alone.
Shape wide() { return Shape({{-100, {-100, 300}}}, 300); }

TEST_F(ImageRowTest, TheWorkedFootprint) {
    Shape clip({{0, {0, 100}}}, 100);
    // Worked by hand: row 3 of four samples spans x from 10 to 10 + 2 * 4 = 18 and y from 20 + 2 *
    // 3 = 26 to 20 + 2 * 4.05 = 28.1. The pixel centres 26.5 and 27.5 fall inside and 28.5 does
    // not, hence first row 26 and end row 28.
    const float m[6] = {2, 0, 0, 2, 10, 20};
    ImageRowTrapezoids t;
    renderImageRowTrapezoids(ctx(), clip.get(), 3, m, 4, &t);
    EXPECT_EQ(t.capacity, 3);
    ASSERT_EQ(t.count, 1);
    // The x translation already includes the half pixel to the centre: (x + 0.5 - 10) / 2 = 0.5x -
    // 4.75. The y translation has no such half: -20 / 2 = -10. Code that uses this inverse must
    // add the half in y itself and must not add it again in x.
    const float inv[6] = {0.5f, 0, 0, 0.5f, -4.75f, -10};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.inverse[i], inv[i]) << i;
    // The source step per device column is fixed point with 12 fraction bits: 0.5 * 4096 = 2048.
    EXPECT_EQ(t.sourceStepX, 2048);
    // Trapezoids fill the array from its end, so with a count of 1 the one in use sits in slot 2
    // and slots 0 and 1 carry nothing. Readers start at index 3 - count.
    const ImageRowTrapezoid& z = t.trapezoids[2];
    EXPECT_EQ(z.firstRow, 26);
    EXPECT_EQ(z.leftX, 10);
    EXPECT_EQ(z.leftSlope, 0);
    EXPECT_EQ(z.rightX, 18);
    EXPECT_EQ(z.rightSlope, 0);
    EXPECT_EQ(t.endRow, 28);
}

// The parallelogram of row r (source y in [r, r + 1.05)) cut by the line
// through the centre of device row y: the x range, or false when it misses.
bool reference(const float* m, int32_t r, int32_t w, int32_t y, double* lo, double* hi) {
    // A device row belongs to the footprint when its centre does, so everything here is measured
    // on the line y + 0.5.
    const double yc = y + 0.5;
    // The corners go round the parallelogram in order, because the edge loop below joins each
    // corner to the next. The far side lies at r + 1.05, so a row reaches a twentieth of a source
    // row into its successor.
    const double corners[4][2] = {{0, double(r)}, {double(w), double(r)}, {double(w), r + 1.05}, {0, r + 1.05}};
    double px[4], py[4];
    for (int i = 0; i < 4; ++i) {
        px[i] = m[0] * corners[i][0] + m[2] * corners[i][1] + m[4];
        py[i] = m[1] * corners[i][0] + m[3] * corners[i][1] + m[5];
    }
    const double top = std::min({py[0], py[1], py[2], py[3]}), bottom = std::max({py[0], py[1], py[2], py[3]});
    // Half open: a centre exactly on the top edge counts, one exactly on the bottom edge does not.
    // Upright at four device rows a source row from 7.1, row 2 runs from 15.1 to 19.3 and takes
    // device rows 15 to 18.
    if (!(yc >= top && yc < bottom)) return false;
    *lo = INFINITY, *hi = -INFINITY;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        const double y0 = py[i], y1 = py[j];
        // A level edge would divide by zero below. It matters just when it lies on the centre line
        // itself, and then both of its ends bound the range.
        if (y0 == y1) {
            if (y0 == yc) *lo = std::min({*lo, px[i], px[j]}), *hi = std::max({*hi, px[i], px[j]});
            continue;
        }
        const double t = (yc - y0) / (y1 - y0);
        // The centre line meets the edge's extension beyond one of its ends, so this edge adds
        // nothing to the range.
        if (t < 0 || t > 1) continue;
        const double x = px[i] + t * (px[j] - px[i]);
        *lo = std::min(*lo, x), *hi = std::max(*hi, x);
    }
    // If no edge was crossed, lo is still plus infinity and hi minus infinity, and the comparison
    // answers false.
    return *lo <= *hi;
}

// Compares coverage and edges row by row with reference(). The thin case has an empty footprint:
// row 1 at 0.3 device rows a source row runs from 10.9 to about 11.2, which contains no pixel
// centre, so no trapezoid may claim a device row there.
TEST_F(ImageRowTest, FootprintsCoverTheRowsOfTheParallelogram) {
    const double pi = std::acos(-1.0);
    const float c = float(std::cos(pi / 6)), s = float(std::sin(pi / 6));
    struct Case {
        const char* name;
        float m[6];
        int32_t row, width;
    };
    const Case cases[] = {
        {"upright", {3, 0, 0, 4, 5.3f, 7.1f}, 2, 9},
        {"flipped", {3, 0, 0, -4, 5.3f, 60.2f}, 2, 9},
        {"mirrored", {-3, 0, 0, 4, 40.3f, 7.1f}, 1, 9},
        {"quarter turn", {0, 3, 4, 0, 7.7f, 2.2f}, 3, 11},
        {"rotated", {5 * c, 5 * s, -6 * s, 6 * c, 40, 3}, 2, 10},
        {"rotated back", {5 * c, -5 * s, 6 * s, 6 * c, 10, 70}, 1, 10},
        {"sheared", {4, 0, 2.5f, 5, 3, 4}, 2, 12},
        {"steep", {0.5f, 7, 6, 1, 5, 1}, 0, 6},
        {"thinner than a row", {4, 0, 0, 0.3f, 2, 10.6f}, 1, 9},
    };
    // Reaches 200 columns left of zero and starts at row 0, above each footprint in the table, so
    // the clip does not shorten any of them.
    Shape clip({{0, {-200, 400}}}, 400);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ImageRowTrapezoids t;
        renderImageRowTrapezoids(ctx(), clip.get(), k.row, k.m, k.width, &t);
        ASSERT_EQ(t.capacity, 3);
        // The count is used as an offset into a three-slot array below, so its range is settled
        // with fatal assertions first.
        ASSERT_GE(t.count, 0);
        ASSERT_LE(t.count, 3);
        for (int32_t y = 0; y < 200; ++y) {
            double lo = 0, hi = 0;
            const bool want = reference(k.m, k.row, k.width, y, &lo, &hi);
            const ImageRowTrapezoid* z = nullptr;
            for (int i = 3 - t.count; i < 3; ++i) {
                // A trapezoid stores no end of its own. It ends where the next one begins, and the
                // last one, in slot 2, ends at endRow.
                const int32_t end = i < 2 ? t.trapezoids[i + 1].firstRow : t.endRow;
                if (y >= t.trapezoids[i].firstRow && y < end) z = &t.trapezoids[i];
            }
            // Works in both directions: a row the reference covers must have a trapezoid, and a
            // row it leaves out must have none.
            ASSERT_EQ(z != nullptr, want) << "row " << y;
            if (!z) continue;
            // leftX and rightX hold at the centre of the trapezoid's first row and the slopes are
            // per device row, so row j is reached by j whole steps. The tolerance of 0.01 pixel
            // absorbs the rounding of float edges against the double reference.
            const int32_t j = y - z->firstRow;
            EXPECT_NEAR(z->leftX + j * z->leftSlope, lo, 0.01) << "row " << y;
            EXPECT_NEAR(z->rightX + j * z->rightSlope, hi, 0.01) << "row " << y;
        }
    }
}

// A clip whose first row lies inside the footprint cuts it there, every
// trapezoid's edges advanced to that row; one below the footprint leaves none.
TEST_F(ImageRowTest, FootprintsBeginAtTheClipsFirstRow) {
    const double pi = std::acos(-1.0);
    const float c = float(std::cos(pi / 5)), s = float(std::sin(pi / 5));
    struct Case {
        const char* name;
        float m[6];
        int32_t row, width, clipTop;
        int wantCount;
    };
    // For the upright cases row 3 runs from 20 + 8 * 3 = 44 to 20 + 8 * 4.05 = 52.4. A clip
    // starting at 47 leaves rows 47 to 51 in one trapezoid, and one starting at 53 leaves nothing.
    // Flipped, the row runs from 57.6 to 66, so a clip at 62 cuts it too.
    const Case cases[] = {
        {"upright, cut", {2, 0, 0, 8, 10, 20}, 3, 4, 47, 1},
        {"upright, below", {2, 0, 0, 8, 10, 20}, 3, 4, 53, 0},
        {"flipped, cut", {2, 0, 0, -8, 10, 90}, 3, 4, 62, 1},
        // Rows 17.6 to 57.0: the top triangle ends at 25.2, the middle band at 49.3.
        {"rotated, cut in the top", {9 * c, 9 * s, -9 * s, 9 * c, 40, 3}, 2, 6, 22, 3},
        {"rotated, cut in the middle", {9 * c, 9 * s, -9 * s, 9 * c, 40, 3}, 2, 6, 40, 2},
        {"rotated, cut in the bottom", {9 * c, 9 * s, -9 * s, 9 * c, 40, 3}, 2, 6, 53, 1},
        {"rotated, below", {9 * c, 9 * s, -9 * s, 9 * c, 40, 3}, 2, 6, 60, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The clip's last row is far below every footprint, so its first row is the one limit
        // under test.
        Shape clip({{k.clipTop, {-200, 400}}}, 400);
        ImageRowTrapezoids t;
        renderImageRowTrapezoids(ctx(), clip.get(), k.row, k.m, k.width, &t);
        ASSERT_EQ(t.capacity, 3);
        ASSERT_EQ(t.count, k.wantCount);
        if (t.count == 0) continue;
        // Trapezoids wholly above the clip are dropped from the front, so the first slot in use
        // moves to 3 - count, and it must begin exactly at the clip's first row.
        EXPECT_EQ(t.trapezoids[3 - t.count].firstRow, k.clipTop);
        int covered = 0;
        // Starts ten rows above the clip so that a trapezoid still covering rows there is noticed;
        // want is false for all of them.
        for (int32_t y = k.clipTop - 10; y < 200; ++y) {
            double lo = 0, hi = 0;
            const bool want = y >= k.clipTop && reference(k.m, k.row, k.width, y, &lo, &hi);
            const ImageRowTrapezoid* z = nullptr;
            for (int i = 3 - t.count; i < 3; ++i) {
                const int32_t end = i < 2 ? t.trapezoids[i + 1].firstRow : t.endRow;
                if (y >= t.trapezoids[i].firstRow && y < end) z = &t.trapezoids[i];
            }
            ASSERT_EQ(z != nullptr, want) << "row " << y;
            if (!z) continue;
            ++covered;
            // The edges are measured from the cut first row. A trapezoid whose first row was
            // raised without advancing leftX and rightX by the skipped rows would be off by slope
            // times rows skipped on each slanted edge.
            const int32_t j = y - z->firstRow;
            EXPECT_NEAR(z->leftX + j * z->leftSlope, lo, 0.01) << "row " << y;
            EXPECT_NEAR(z->rightX + j * z->rightSlope, hi, 0.01) << "row " << y;
        }
        // Keeps the loop from passing by comparing nothing: a count above zero has to come with at
        // least one covered row.
        EXPECT_GT(covered, 0);
    }
}

TEST_F(ImageRowTest, HostileMatricesCoverNothing) {
    Shape clip({{0, {0, 100}}}, 100);
    // In order: all zero; two proportional rows with determinant 2 * 2 - 4 * 1 = 0; a NaN; an
    // infinity; a determinant of about 9e76, beyond the float range; and a regular matrix that
    // puts the row 1e30 device rows above the clip. Each must report no trapezoid while the
    // capacity still reads 3.
    const float cases[][6] = {
        {0, 0, 0, 0, 1, 1}, {2, 4, 1, 2, 0, 0}, {NAN, 0, 0, 1, 0, 0}, {1, 0, 0, INFINITY, 0, 0},
        {3e38f, 0, 0, 3e38f, 0, 0}, {1, 0, 0, 1, 0, -1e30f},
    };
    for (const auto& m : cases) {
        ImageRowTrapezoids t;
        renderImageRowTrapezoids(ctx(), clip.get(), 0, m, 10, &t);
        EXPECT_EQ(t.capacity, 3);
        EXPECT_EQ(t.count, 0);
    }
}

// A matrix with the kind of placement to ask for: 1 for rows along device rows, 2 for rows along
// device columns, 0 for the general placement and 3 for its precise variant. Kinds 1 and 2 require
// the matching zeros in the matrix; 0 and 3 take any of the matrices listed here.
struct Placement {
    const char* name;
    float m[6];
    int kind;
};

// Derives the kind from the zeros of the matrix. It does not answer 3, since the precise placement
// is the caller's choice and cannot be read from the matrix.
int classify(const float* m) { return m[1] == 0 && m[2] == 0 ? 1 : m[0] == 0 && m[3] == 0 ? 2 : 0; }

// A clip with a gap between its row groups and two spans in one of them.
Shape gappedClip() {
    // Each entry is a first row and its x ranges, and 150 is the end row. Rows 20 to 30 have the
    // two spans 3 to 30 and 41 to 200, rows 31 to 36 have none, and rows 37 to 69 narrow to 8 to
    // 90. The bands used with it extend above and below, so stray rows outside the clip are seen
    // as well.
    return Shape({{-5, {-5, 200}}, {20, {3, 30, 41, 200}}, {31, {}}, {37, {8, 90}}, {70, {-5, 200}}}, 150);
}

// Every painted pixel lies in the clip and shows the sample under its centre
// (except within 1/256 of a sample of a boundary, widened for kind 0 by the
// drift of its rounded step), and pixels well inside the row are painted.
// The pixels of the pixel formats' rows: four distinct components per sample.
uint32_t pix32Sample(int32_t i) { return uint32_t(i + 1) * 0x01010101u + 0x96643200u; }
// The 16-bit counterpart: sample 0 holds 0x2101, 0x4101, 0x6101 and 0x8101 from the lowest
// component up. The largest index used adds 0x1717, which is below the 0x2000 between components,
// so the four stay distinct and fit in 16 bits.
uint64_t pix64Sample(int32_t i) {
    uint64_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint64_t((i + 1) * 0x101 + 0x2000 * (k + 1)) << (16 * k);
    return v;
}
// Multiplying a byte by 257 repeats it in both halves of a 16-bit component, 0x12 becoming 0x1212,
// so 0 stays 0 and 0xff becomes the full 0xffff. The product is formed before the shift to the
// component's place.
uint64_t widened(uint32_t v) {
    uint64_t r = 0;
    for (int k = 0; k < 4; ++k) r |= uint64_t((v >> (8 * k)) & 0xff) * 257 << (16 * k);
    return r;
}

// Depth 8 and 16: separation levels; 32: 32-bit pixels; 64: 64-bit pixels (of
// 8-bit or 16-bit samples).
template <int Depth, int SampleDepth>
void checkPlacement(VmContext* ctx, const Placement& p, Shape& clip) {
    const int32_t w = 23;
    const float* m = p.m;
    // Rows of kind 3 reach the pixel formats' general placement.
    const int kind = Depth >= 32 && p.kind == 3 ? 0 : p.kind;
    double inv[6];
    {
        // The inverse is built in double from the forward matrix and shares nothing with the
        // painters' own float or fixed-point inverse, so an error in theirs cannot cancel out
        // here.
        const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
        inv[0] = m[3] / det, inv[1] = -m[1] / det, inv[2] = -m[2] / det, inv[3] = m[0] / det;
        inv[4] = -(inv[0] * m[4] + inv[2] * m[5]);
        inv[5] = -(inv[1] * m[4] + inv[3] * m[5]);
    }
    for (int32_t r : {0, 3}) {
        // The last argument is the base-two logarithm of the bits in a cell: 3 for 8 bits up to 6
        // for 64. A new band is made for each row, because a zero cell is taken below to mean that
        // this row did not paint it.
        RawBand raw(-10, -10, 160, 160, Depth == 8 ? 3 : Depth == 16 ? 4 : Depth == 32 ? 5 : 6);
        BandBuffer* b = &raw.band;
        std::vector<uint8_t> s8(static_cast<size_t>(w));
        std::vector<uint16_t> s16(static_cast<size_t>(w));
        std::vector<uint32_t> p32(static_cast<size_t>(w));
        std::vector<uint64_t> p64(static_cast<size_t>(w));
        for (int32_t i = 0; i < w; ++i) {
            // No sample is zero in any of the four forms, so painted and unpainted cells cannot be
            // confused. The 16-bit ones start at 0x2101.
            s8[size_t(i)] = uint8_t(i + 1), s16[size_t(i)] = uint16_t((i + 1) * 0x101 + 0x2000);
            p32[size_t(i)] = pix32Sample(i), p64[size_t(i)] = pix64Sample(i);
        }
        // The pixel formats have separate entries for general and axis placement and take the row
        // by value. The separation entries choose by kind themselves, so they receive the original
        // p.kind, including 3.
        const bool general = kind == 0;
        if (Depth == 32 && general)
            renderPix32ImageGeneral(ctx, b, clip.get(), r, m, p32.data(), w, ~uint64_t(0));
        else if (Depth == 32)
            renderPix32ImageAxis(ctx, b, clip.get(), r, m, kind, p32.data(), w, ~0u);
        else if (Depth == 64 && SampleDepth == 8 && general)
            renderPix64ImageGeneral8(ctx, b, clip.get(), r, m, p32.data(), w, ~0u);
        else if (Depth == 64 && SampleDepth == 8)
            renderPix64ImageAxis8(ctx, b, clip.get(), r, m, kind, p32.data(), w, ~0u);
        else if (Depth == 64 && general)
            renderPix64ImageGeneral16(ctx, b, clip.get(), r, m, p64.data(), w, ~0u);
        else if (Depth == 64)
            renderPix64ImageAxis16(ctx, b, clip.get(), r, m, kind, p64.data(), w, ~0u);
        else if (SampleDepth == 8)
            renderSepImageRow8(ctx, b, clip.get(), &r, m, p.kind, s8.data(), w);
        else
            renderSepImageRow16(ctx, b, clip.get(), &r, m, p.kind, s16.data(), w);
        int painted = 0;
        for (int32_t y = -10; y < 160; ++y) {
            const uint8_t* line = bandRow(b, y);
            // Reads one cell as an integer. The band begins at column -10, hence the x + 10. A
            // 32-bit cell is copied into the low half of v, which relies on a little-endian host,
            // and 16-bit cells are put together low byte first.
            auto at = [&](int32_t x) -> uint64_t {
                if (Depth >= 32) {
                    uint64_t v = 0;
                    std::memcpy(&v, line + (Depth / 8) * (x + 10), Depth / 8);
                    return v;
                }
                return Depth == 8 ? line[x + 10] : uint64_t(line[2 * (x + 10)] | line[2 * (x + 10) + 1] << 8);
            };
            // The leftmost painted column of the device row marks where the run began, and the
            // drift allowed below grows from there. It stays at INT32_MAX if the row is blank, in
            // which case no painted pixel uses it.
            int32_t firstX = INT32_MAX;
            for (int32_t x = -10; x < 160; ++x)
                if (at(x)) firstX = std::min(firstX, x);
            for (int32_t x = -10; x < 160; ++x) {
                const uint64_t v = at(x);
                const double cx = x + 0.5, cy = y + 0.5;
                // Maps the pixel centre back into the image: sx is the position along the sample
                // row, and sy says which source row it falls in.
                const double sx = inv[0] * cx + inv[2] * cy + inv[4], sy = inv[1] * cx + inv[3] * cy + inv[5];
                if (v == 0) {
                    // A blank pixel is an error just when its centre is at least 0.02 of a sample
                    // inside the row on all sides and the clip holds it with both horizontal
                    // neighbours. Nearer the edges, rounding may decide either way.
                    const bool deep = sy > r + 0.02 && sy < r + 0.98 && sx > 0.02 && sx < w - 0.02;
                    if (deep && clip.contains(x, y) && clip.contains(x - 1, y) && clip.contains(x + 1, y)) {
                        // The helper stops at its first failure. One wrong step usually spoils
                        // thousands of pixels, and the first position says the most.
                        ADD_FAILURE() << r << ": " << x << "," << y << " not painted";
                        return;
                    }
                    continue;
                }
                ++painted;
                // The allowed source range is the footprint's 1.05 rows with about a hundredth to
                // spare on either side.
                if (!clip.contains(x, y) || !(sy > r - 0.06 && sy < r + 1.06)) {
                    ADD_FAILURE() << r << ": " << x << "," << y << " outside the clip or off the row";
                    return;
                }
                int64_t index = -1;
                if (SampleDepth == 8 && Depth == 8) index = int64_t(v) - 1;
                // An 8-bit sample in a 16-bit cell must have two equal bytes; anything else
                // becomes -1 and is reported below. For 16-bit samples the base is removed first:
                // 0x2303 gives 0x303 / 0x101 - 1 = 2.
                if (SampleDepth == 8 && Depth == 16) index = (v & 0xff) == v >> 8 ? int64_t(v & 0xff) - 1 : -1;
                if (SampleDepth == 16 && Depth == 16) index = (int64_t(v) - 0x2000) / 0x101 - 1;
                if (Depth == 32) index = int64_t(v & 0xff) - 1;
                if (Depth == 64 && SampleDepth == 8) index = int64_t(v & 0xff) - 1;
                if (Depth == 64 && SampleDepth == 16) index = (int64_t(v & 0xffff) - 0x2000) / 0x101 - 1;
                // Every component of a pixel comes from the one sample.
                if (index >= 0 && index < w && Depth >= 32) {
                    const int32_t k = int32_t(index);
                    // The index came from the low component alone. Comparing the whole cell with
                    // the sample built for that index catches components taken from different
                    // samples or put in the wrong order, and -1 sends it to the failure that
                    // follows.
                    const uint64_t whole = Depth == 32 ? pix32Sample(k) : SampleDepth == 8 ? widened(pix32Sample(k)) : pix64Sample(k);
                    if (v != whole) index = -1;
                }
                if (index < 0 || index >= w) {
                    ADD_FAILURE() << r << ": " << x << "," << y << " holds " << v;
                    return;
                }
                // A painted centre may map slightly before the first sample or past the last one,
                // where the end sample is expected. Stopping just short of w makes floor give w -
                // 1 = 22 and not 23.
                const double want = std::clamp(sx, 0.0, double(w) - 1e-9);
                // A general run steps at the row's own slope, also where it
                // reaches the row's end: only its rounded step drifts.
                double slack = 1.0 / 256;
                // The step is rounded to 1/4096 of a sample, so each pixel can add half a unit of
                // error. A hundred pixels into a run the slack is 1/256 + 100 * 0.5 / 4096, about
                // 0.016 of a sample.
                if (kind == 0) slack += (x - firstX) * 0.5 / 4096;
                const double f = want - std::floor(want);
                // Within the slack of a boundary either neighbouring sample is a correct answer,
                // so the exact index is not compared.
                if (f < slack || f > 1 - slack) continue;
                const int64_t exact = int64_t(std::floor(want));
                if (index != exact) {
                    ADD_FAILURE() << r << ": " << x << "," << y << " shows " << index << " at source x " << sx;
                    return;
                }
            }
        }
        // Each pixel check above would also pass over a blank band in places, so every row has to
        // paint something.
        EXPECT_GT(painted, 0) << "row " << r;
    }
}

const double kPi = std::acos(-1.0);
// Cosine and sine of 30 degrees, from which the rotated matrices are built as {a * cos, a * sin,
// -b * sin, b * cos}, with a device pixels along the row and b across it for each sample.
const float kC = float(std::cos(kPi / 6)), kS = float(std::sin(kPi / 6));

// The list mixes enlargement, reduction, exact size, mirroring and both quarter turns. The entry
// 'upright as general' repeats the x3 matrix with kind 0, because the general placement has to
// give correct results for a matrix aligned with the axes too.
const Placement kPlacements[] = {
    {"upright x3", {3, 0, 0, 5, 2.3f, 4.1f}, 1},
    {"upright x0.5", {0.5f, 0, 0, 7, 30.2f, 3.3f}, 1},
    {"upright x1", {1, 0, 0, 6, 7.25f, 2}, 1},
    {"upright x8", {8, 0, 0, 9, -40.6f, 1}, 1},
    {"flipped", {3, 0, 0, -9, 4, 60.4f}, 1},
    {"mirrored", {-3, 0, 0, 7, 90.5f, 2}, 1},
    {"quarter turn", {0, 3, 6, 0, 7.7f, 2.2f}, 2},
    {"quarter turn back", {0, -4, 5, 0, 3.1f, 120.6f}, 2},
    {"quarter turn x0.5", {0, 0.5f, -6, 0, 60.1f, 30.3f}, 2},
    {"rotated", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 60, 3}, 0},
    {"rotated precise", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 60, 3}, 3},
    {"rotated back", {3 * kC, -3 * kS, 8 * kS, 8 * kC, 10, 90}, 0},
    {"sheared", {4, 0, 2.5f, 6, 3, 4}, 0},
    {"upright as general", {3, 0, 0, 5, 2.3f, 4.1f}, 0},
    {"magnified precise", {60, 0, 0, 60, -200.3f, -60.2f}, 3},
};

TEST_F(ImageRowTest, EveryKindShowsTheSampleUnderEachPixel) {
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        // Guards the table: a matrix labelled 1 or 2 without the zeros that kind needs would test
        // a case the axis painters are not meant for.
        ASSERT_TRUE(p.kind == 3 || p.kind == classify(p.m) || p.kind == 0);
        Shape clip = gappedClip();
        checkPlacement<8, 8>(ctx(), p, clip);
        checkPlacement<16, 8>(ctx(), p, clip);
        checkPlacement<16, 16>(ctx(), p, clip);
        checkPlacement<32, 8>(ctx(), p, clip);
        checkPlacement<64, 8>(ctx(), p, clip);
        checkPlacement<64, 16>(ctx(), p, clip);
        // A second pass through a clip that is one rectangle, which also exposes the pixels the
        // gapped clip hides.
        Shape open = wide();
        checkPlacement<8, 8>(ctx(), p, open);
        checkPlacement<32, 8>(ctx(), p, open);
    }
}

// Rows along device columns under a clip of one span a row group (not one
// rectangle) walk down the column once: each pixel shows the sample under its
// centre, also below a row group that misses the row's columns, and the walk
// paints what the column painter paints group by group.
TEST_F(ImageRowTest, ColumnsUnderAOneSpanClipWalkTheirSamples) {
    const Placement turned[] = {
        {"quarter turn", {0, 3, 6, 0, 7.7f, 2.2f}, 2},
        {"quarter turn back", {0, -4, 5, 0, 3.1f, 120.6f}, 2},
        {"quarter turn tall", {0, 1.5f, 9, 0, 20.2f, -3.3f}, 2},
    };
    // Builds the same ragged clip twice, once marked as having one span a row group and once
    // unmarked, so that any difference in the painted bands comes from the path the mark selects.
    auto clipOf = [](bool oneSpan) {
        // Rows 31 to 36 hold just columns 100 to 120, away from the image's columns. The walk must
        // still advance its sample position across those rows, or everything from row 37 down
        // would show samples that are several rows late.
        Shape c({{-5, {-5, 200}}, {20, {3, 30}}, {31, {100, 120}}, {37, {8, 90}}, {70, {-5, 200}}}, 150);
        // The mark is set by hand and is a promise about the data: no row group here may hold more
        // than one span. Adding a second range to the list above would make the mark false.
        if (oneSpan) c.get()->h.attrs |= SH_ONESPAN;
        return c;
    };
    for (const Placement& p : turned) {
        SCOPED_TRACE(p.name);
        Shape walked = clipOf(true), grouped = clipOf(false);
        checkPlacement<8, 8>(ctx(), p, walked);
        checkPlacement<16, 16>(ctx(), p, walked);
        // Rows further along the image lie in columns further right. For the first matrix row 9
        // covers columns near 62 to 68, which rows 20 to 36 of the clip leave out completely,
        // while row 3 is cut by the span ending at 30.
        for (int32_t r : {0, 3, 9}) {
            RawBand a(-10, -10, 160, 160, 3), b(-10, -10, 160, 160, 3);
            std::vector<uint8_t> s(23);
            for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i + 1);
            renderSepImageRow8(ctx(), &a.band, walked.get(), &r, p.m, 2, s.data(), 23);
            renderSepImageRow8(ctx(), &b.band, grouped.get(), &r, p.m, 2, s.data(), 23);
            int painted = 0;
            for (int32_t y = -10; y < 160; ++y)
                for (int32_t x = -10; x < 160; ++x) {
                    ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << r << ": " << x << "," << y;
                    painted += a.pixel(x, y) != 0;
                }
            EXPECT_GT(painted, 0) << r;
        }
    }
}

// Each member's procedures one by one paint what the row entries paint for
// every placement; the run painter alone gives the two-pixel samples.
TEST_F(ImageRowTest, TheFamilyOneProcedureAtATime) {
    std::vector<uint8_t> s8(23);
    std::vector<uint16_t> s16(23);
    for (size_t i = 0; i < s8.size(); ++i) s8[i] = uint8_t(i + 1), s16[i] = uint16_t((i + 1) * 0x101 + 0x2000);
    Shape clip = gappedClip();
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        // Member 0 is an 8-bit band with 8-bit samples, member 1 a 16-bit band with 8-bit samples,
        // and member 2 a 16-bit band with 16-bit samples.
        for (int member = 0; member < 3; ++member) {
            const uint32_t shift = member == 0 ? 3 : 4;
            // Band a is painted through the row entries and b by calling the individual
            // procedures. Both collect rows 0 and 3 before they are compared, so the overlap
            // between rows is treated alike.
            RawBand a(-10, -10, 160, 160, shift), b(-10, -10, 160, 160, shift);
            for (int32_t r : {0, 3}) {
                if (member == 2)
                    renderSepImageRow16(ctx(), &a.band, clip.get(), &r, p.m, p.kind, s16.data(), 23);
                else
                    renderSepImageRow8(ctx(), &a.band, clip.get(), &r, p.m, p.kind, s8.data(), 23);
                using G8 = void (*)(VmContext*, BandBuffer*, const ShapeObj*, int32_t, const float*, const uint8_t*, int32_t);
                using G16 = void (*)(VmContext*, BandBuffer*, const ShapeObj*, int32_t, const float*, const uint16_t*, int32_t);
                // Indexed by member and then by whether the kind is 3. The comparison used as the
                // second index yields 0 for the ordinary procedure and 1 for the precise one.
                const G8 general8[2][2] = {{renderSep8ImageGeneral, renderSep8ImageGeneralPrecise},
                                           {renderSep16ImageGeneral8, renderSep16ImageGeneralPrecise8}};
                const G16 general16[2] = {renderSep16ImageGeneral16, renderSep16ImageGeneralPrecise16};
                if (p.kind == 0 || p.kind == 3) {
                    if (member == 2)
                        general16[p.kind == 3](ctx(), &b.band, clip.get(), r, p.m, s16.data(), 23);
                    else
                        general8[member][p.kind == 3](ctx(), &b.band, clip.get(), r, p.m, s8.data(), 23);
                } else if (member == 0) {
                    renderSep8ImageAxis(ctx(), &b.band, clip.get(), r, p.m, p.kind, s8.data(), 23);
                } else if (member == 1) {
                    renderSep16ImageAxis8(ctx(), &b.band, clip.get(), r, p.m, p.kind, s8.data(), 23);
                } else {
                    renderSep16ImageAxis16(ctx(), &b.band, clip.get(), r, p.m, p.kind, s16.data(), 23);
                }
            }
            // Compares the bands' whole memory at once, so it reports the member and not the
            // pixel; the placement test above gives positions for the same matrices.
            ASSERT_EQ(a.memory, b.memory) << "member " << member;
        }
    }
    const float m[6] = {2, 0, 0, 1, 10, 20};
    const uint8_t row[3] = {11, 22, 33};
    RawBand run(0, 0, 40, 40, 3), run16(0, 0, 40, 40, 4);
    // The run painter receives its span and rows directly, with no clip and no source row: columns
    // 0 to 40 and row 20 alone, both ends exclusive. It has to find for itself that three samples
    // two pixels wide from column 10 fill just columns 10 to 15.
    renderSep8ImageRun(ctx(), &run.band, 0, 40, 20, 21, m, row, 3);
    renderSep16ImageRun8(ctx(), &run16.band, 0, 40, 20, 21, m, row, 3);
    for (int32_t x = 0; x < 40; ++x) {
        const uint64_t want = x >= 10 && x < 16 ? row[(x - 10) / 2] : 0;
        EXPECT_EQ(run.pixel(x, 20), want) << x;
        EXPECT_EQ(run16.pixel(x, 20), want * 257) << x;
        EXPECT_EQ(run.pixel(x, 21), 0u) << x;
    }
}

// The worked cases, pixel for pixel.
TEST_F(ImageRowTest, TwoPixelsPerSampleAndTheExactCopy) {
    Shape clip = wide();
    RawBand raw(0, 0, 40, 40, 3);
    const uint8_t s[3] = {11, 22, 33};
    const float m[6] = {2, 0, 0, 1, 10, 20};
    int32_t r = 0;
    renderSepImageRow8(ctx(), &raw.band, clip.get(), &r, m, 1, s, 3);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            // Columns 10 and 11 show 11, columns 12 and 13 show 22, and columns 14 and 15 show 33.
            // All other cells, including those of row 21, must still be zero.
            const uint64_t want = y == 20 && x >= 10 && x < 16 ? s[(x - 10) / 2] : 0;
            ASSERT_EQ(raw.pixel(x, y), want) << x << "," << y;
        }
    RawBand copy(0, 0, 40, 4, 3);
    const uint8_t row[5] = {1, 2, 3, 4, 5};
    const float one[6] = {1, 0, 0, 1, 7.3f, 0};
    renderSepImageRow8(ctx(), &copy.band, clip.get(), &r, one, 1, row, 5);
    // The first column whose centre is not left of the edge, in units of 1/16384 pixel: 7.3
    // becomes 119603, adding 8191 gives 127794, and the shift by 14 leaves 7. An edge at 7.6 would
    // give 8, since the centre 7.5 lies left of it.
    const int32_t first = int32_t((mathRoundToInt64(7.3f * 16384) + 8191) >> 14);
    for (int32_t x = 0; x < 40; ++x)
        EXPECT_EQ(copy.pixel(x, 0), x >= first && x < first + 5 ? uint64_t(row[x - first]) : 0) << x;
}

// Rows along device rows, pixel for pixel: row 20 only, the columns listed.
TEST_F(ImageRowTest, RunsOfMirroredAndReducedRows) {
    struct Case {
        const char* name;
        float m[6];
        int32_t width, first;
        std::vector<uint8_t> shown;  // sample indices from column first on
    };
    // In the mirrored case sample 0 ends at column 30 and the row runs left to 24, so sample 2
    // comes first. With a = 0.5, six samples share three pixels: column 11 has its centre 1.5
    // pixels from the start, which is sample 1.5 / 0.5 = 3.
    const Case cases[] = {
        {"negative a", {-2, 0, 0, 1, 30, 20}, 3, 24, {2, 2, 1, 1, 0, 0}},
        // The first pixel shows the first sample, later ones the sample under their centre.
        {"a = 0.5", {0.5f, 0, 0, 1, 10, 20}, 6, 10, {0, 3, 5}},
        {"a = 3", {3, 0, 0, 1, 4, 20}, 2, 4, {0, 0, 0, 1, 1, 1}},
    };
    Shape clip = wide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawBand raw(0, 0, 40, 40, 3);
        std::vector<uint8_t> s(static_cast<size_t>(c.width));
        // Values start at 100 so that sample 0 differs from an unpainted zero cell.
        for (int32_t i = 0; i < c.width; ++i) s[size_t(i)] = uint8_t(100 + i);
        int32_t r = 0;
        renderSepImageRow8(ctx(), &raw.band, clip.get(), &r, c.m, 1, s.data(), c.width);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const int32_t k = x - c.first;
                const bool in = y == 20 && k >= 0 && k < int32_t(c.shown.size());
                ASSERT_EQ(raw.pixel(x, y), in ? uint64_t(100 + c.shown[size_t(k)]) : 0u) << x << "," << y;
            }
    }
}

TEST_F(ImageRowTest, InvertedSixteenBitBandsTakeEightBitSamples) {
    const Placement cases[] = {
        {"kind 1", {3, 0, 0, 5, 2, 3}, 1},
        {"kind 2 wide columns", {0, 3, 7, 0, 4, 2}, 2},
        {"kind 0", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 40, 3}, 0},
        {"kind 3", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 40, 3}, 3},
    };
    for (const Placement& p : cases) {
        SCOPED_TRACE(p.name);
        Shape clip = wide();
        RawBand raw(0, 0, 80, 80, 4);
        // With every mask bit set, the sample is widened from 0x12 to 0x1212 and then inverted to
        // 0xEDED. All six samples are equal, so the result is the same wherever a pixel falls and
        // just the conversion is under test.
        raw.band.invertMask = ~uint64_t(0);
        // Paper of 0x5555 differs from both 0x1212 and 0xEDED, so an untouched cell can be skipped
        // and a cell written without inversion still fails.
        std::fill(raw.memory.begin(), raw.memory.end(), 0x55);
        const uint8_t s[6] = {0x12, 0x12, 0x12, 0x12, 0x12, 0x12};
        int32_t r = 0, n = 0;
        renderSepImageRow8(ctx(), &raw.band, clip.get(), &r, p.m, p.kind, s, 6);
        for (int32_t y = 0; y < 80; ++y)
            for (int32_t x = 0; x < 80; ++x) {
                const uint64_t v = raw.pixel(x, y);
                if (v == 0x5555) continue;
                ++n;
                ASSERT_EQ(v, 0xEDEDu) << x << "," << y;
            }
        EXPECT_GT(n, 0);
    }
}

// Under the combine flag every placement of 8-bit samples combines each
// byte of a pixel with the byte kernel, also rows along device columns three
// or more columns wide: in paint mode 0 the byte kernel and the lane kernel
// take opposite ends of the range for no ink, so a column span would change
// its tone with its width.
TEST_F(ImageRowTest, CombinedRowsTakeTheByteKernelAtEveryWidth) {
    const struct {
        const char* name;
        float m[6];
        int kind;
    } cases[] = {
        {"kind 1", {3, 0, 0, 5, 2, 3}, 1},
        {"kind 2, one column", {0, 3, 1, 0, 4, 2}, 2},
        {"kind 2, two columns", {0, 3, 2, 0, 4, 2}, 2},
        {"kind 2, three columns", {0, 3, 3, 0, 4, 2}, 2},
        {"kind 2, nine columns", {0, -3, 9, 0, 4, 40}, 2},
        {"kind 0", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 40, 3}, 0},
        {"kind 3", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 40, 3}, 3},
    };
    const uint32_t saved = gs->sp.paintFlags;
    // The mode bits are cleared before the combine flag is added, which selects mode 0 whatever
    // the shared state held.
    gs->sp.paintFlags = (saved & ~uint32_t(PF_PAINTMODE_MASK)) | PF_COMBINE;  // mode 0
    uint8_t want = 128;
    // The expected tone comes from the byte kernel itself, combining 128 onto 128 in place. The
    // check for 65 that follows fixes the number, so the loops below do not merely compare the
    // kernel with itself.
    renderCombineBytes(ctx(), &want, 128, 1);
    EXPECT_EQ(want, 65);
    for (const auto& p : cases)
        for (uint32_t shift : {3u, 4u}) {
            SCOPED_TRACE(std::string(p.name) + (shift == 3 ? " 8-bit band" : " 16-bit band"));
            Shape clip = wide();
            RawBand raw(0, 0, 80, 80, shift);
            std::fill(raw.memory.begin(), raw.memory.end(), 128);
            const uint8_t s[6] = {128, 128, 128, 128, 128, 128};
            int32_t r = 0, n = 0;
            renderSepImageRow8(ctx(), &raw.band, clip.get(), &r, p.m, p.kind, s, 6);
            // A 16-bit cell holds the byte result in both halves: 65 * 257 = 0x4141, against paper
            // of 0x8080. The two differ in every byte, so a cell combined in just one half fails.
            const uint64_t untouched = shift == 3 ? 128 : 0x8080, combined = shift == 3 ? want : want * 257u;
            for (int32_t y = 0; y < 80; ++y)
                for (int32_t x = 0; x < 80; ++x) {
                    const uint64_t v = raw.pixel(x, y);
                    if (v == untouched) continue;
                    ++n;
                    ASSERT_EQ(v, combined) << x << "," << y;
                }
            EXPECT_GT(n, 0);
        }
    // Restored by hand at the normal end of the test; if an assertion leaves early, TearDown
    // restores the flags.
    gs->sp.paintFlags = saved;
}

TEST_F(ImageRowTest, FloorToInt64) {
    // Floors toward minus infinity, so -2.5 gives -3 and -0.25 gives -1, where a plain cast would
    // give -2 and 0. Values beyond the range saturate: 9.5e18 gives INT64_MAX, its negative gives
    // -INT64_MAX and not INT64_MIN, and NaN is treated like a large positive value.
    const struct {
        float x;
        int64_t want;
    } cases[] = {{1.0f, 1},     {-1.0f, -1},         {-0.0f, 0},          {2.5f, 2},
                 {-2.5f, -3},   {-0.25f, -1},        {0.25f, 0},          {9.5e18f, INT64_MAX},
                 {-9.5e18f, -INT64_MAX}, {INFINITY, INT64_MAX}, {NAN, INT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(mathFloorToInt64(c.x), c.want) << c.x;
}

// Enormous, tiny and non-finite matrices paint nothing outside the clip and
// read nothing past the row (the sample buffer is exactly the row).
TEST_F(ImageRowTest, HostileRowsStayInsideTheClipAndTheRow) {
    const float cases[][6] = {
        {1e9f, 0, 0, 1e9f, -5e8f, -5e8f}, {1e-9f, 0, 0, 1e-9f, 3, 3},   {0, 1e9f, 1e9f, 0, -4e8f, -4e8f},
        {1e9f, 1, 1, 1e9f, -5e9f, 0},     {3e38f, 0, 0, 1, -1e38f, 2},   {1, 0, 0, 1, 1e30f, 1e30f},
        {0, 0, 0, 0, 0, 0},               {NAN, 0, 0, 1, 0, 0},          {1e6f, 0.5f, 0.25f, 1e6f, -1e7f, -1e7f},
        {-2.5e9f, 0, 0, 3, 2.4e9f, 1},    {0, -3e9f, 2, 0, 1, 3e9f},
    };
    // Has a row group with two spans and an empty one, so staying inside means more than staying
    // inside the outer box. The band is larger than the clip on every side but the left.
    Shape clip({{2, {3, 30}}, {10, {5, 9, 12, 40}}, {20, {}}, {25, {0, 50}}}, 50);
    for (const auto& m : cases)
        for (int kind = 0; kind < 4; ++kind) {
            RawBand raw(0, 0, 60, 60, 3);
            // Exactly seven bytes on the heap, so a read past the row leaves the allocation, where
            // a memory checker can report it. The value 9 makes any painted cell nonzero.
            std::vector<uint8_t> s(7, 9);
            int32_t r = 1;
            renderSepImageRow8(ctx(), &raw.band, clip.get(), &r, m, kind, s.data(), 7);
            for (int32_t y = 0; y < 60; ++y)
                for (int32_t x = 0; x < 60; ++x)
                    if (raw.pixel(x, y)) { ASSERT_TRUE(clip.contains(x, y)) << kind << " " << x << "," << y; }
        }
}

// The palette format turns colours into indices, then places them: every
// pixel shows the index of its sample's colour; a new width reallocates the
// index row.
TEST_F(ImageRowTest, PaletteRowsShowTheirColoursIndices) {
    const VmValue r0 = shapeRect(ctx(), 0, 0, 64, 64);
    ASSERT_FALSE(vmIsCode(r0));
    BandRequest req{bandKey(16, BR_THREE) | 8 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r0));
    // The rectangle's reference is given back before the result is checked, because a failed
    // assertion leaves the test at once and would otherwise keep it.
    shapeReleaseRef(ctx(), shapeOf(r0));
    ASSERT_FALSE(bandIsError(b));
    std::memset(b->buffer, 0xff, size_t(b->size));
    const uint8_t a[4] = {200, 10, 30, 0}, c[4] = {5, 250, 90, 0};
    std::vector<uint8_t> px;
    for (int i = 0; i < 7; ++i) px.insert(px.end(), i % 2 ? c : a, (i % 2 ? c : a) + 4);
    // Looking both colours up in advance gives the indices to expect. The rows painted later must
    // find these same entries for the same colours.
    const int32_t ia = renderPaletteIndex(ctx(), b, a[0], a[1], a[2], a[3]);
    const int32_t ic = renderPaletteIndex(ctx(), b, c[0], c[1], c[2], c[3]);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ic, 0);
    Shape clip = wide();
    const Placement cases[] = {
        {"kind 1 x3", {3, 0, 0, 2, 4, 3}, 1},
        {"kind 2", {0, 3, 2, 0, 40, 3}, 2},
        {"kind 0", {3 * kC, 3 * kS, -3 * kS, 3 * kC, 30, 10}, 0},
    };
    auto* priv = static_cast<Pal16Private*>(b->priv);
    for (const Placement& p : cases) {
        SCOPED_TRACE(p.name);
        // Paper of 0xffff marks untouched cells, since zero is a valid palette index and cannot
        // serve for that here.
        std::memset(b->buffer, 0xff, size_t(b->size));
        int32_t r = 0;
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, p.m, p.kind, px.data(), 7, 4, nullptr), 0);
        EXPECT_EQ(priv->cachedWidth, 7);
        const double det = double(p.m[0]) * p.m[3] - double(p.m[1]) * p.m[2];
        int painted = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                const uint8_t* q = bandRow(b, y) + 2 * x;
                const int v = q[0] | q[1] << 8;
                if (v == 0xffff) continue;
                ++painted;
                const double cx = x + 0.5 - p.m[4], cy = y + 0.5 - p.m[5];
                // The inverse mapping along the row, written out with the translation already
                // taken off. For the x3 case column 8 gives cx = 4.5 and sx = 2 * 4.5 / 6 = 1.5,
                // which is sample 1, the odd colour.
                const double sx = (p.m[3] * cx - p.m[2] * cy) / det;
                const double f = sx - std::floor(sx);
                // Centres within a twentieth of a sample boundary, or beyond the row's ends, may
                // fall to either neighbour and are not compared.
                if (f < 0.05 || f > 0.95 || sx < 0 || sx >= 7) continue;
                EXPECT_EQ(v, int(std::floor(sx)) % 2 ? ic : ia) << x << "," << y;
            }
        EXPECT_GT(painted, 0);
    }
    int32_t r = 0;
    // Six pixels after seven: the row of indices is kept for one width, so the cached width has to
    // follow the change.
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, cases[0].m, 1, px.data(), 6, 4, nullptr), 0);
    EXPECT_EQ(priv->cachedWidth, 6);
    bandFree(ctx(), b);
}

// The palette's colour lookups: a colour equal to one of the last three
// pixels takes its index without a lookup, and a colour the palette refuses
// drops the whole row. A palette with room for only the row's first colours
// (then answering -1 to every lookup) shows how many lookups a row made.
TEST_F(ImageRowTest, PaletteRowsLookUpColoursOnceAndDropRowsThePaletteRefuses) {
    const VmValue r0 = shapeRect(ctx(), 0, 0, 64, 64);
    ASSERT_FALSE(vmIsCode(r0));
    BandRequest req{bandKey(16, BR_THREE) | 8 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r0));
    shapeReleaseRef(ctx(), shapeOf(r0));
    ASSERT_FALSE(bandIsError(b));
    auto* table = reinterpret_cast<ColourIndexTable*>(b->shared);
    ASSERT_NE(table, nullptr);
    auto* priv = static_cast<Pal16Private*>(b->priv);
    const uint8_t colours[4][4] = {{200, 16, 32, 0}, {16, 240, 96, 0}, {48, 64, 224, 0}, {128, 128, 16, 0}};
    struct Case {
        const char* name;
        std::vector<int> pixels;  // colour numbers
        int32_t room;             // lookups the palette still answers
        bool painted;
    };
    // Five pixels in a cycle of four show the limit. The last pixel repeats colour 0, but the
    // three before it are 1, 2 and 3, so it needs a fifth lookup; the table has room for four and
    // the whole row is dropped.
    const Case cases[] = {
        {"alternating, two lookups", {0, 1, 0, 1, 0, 1, 0}, 2, true},
        {"repeating every three, three lookups", {0, 1, 2, 0, 1, 2, 0, 1}, 3, true},
        {"runs, one lookup each", {0, 0, 0, 1, 1, 1, 1}, 2, true},
        {"repeating every four, beyond the look-back", {0, 1, 2, 3, 0}, 4, false},
        {"refused in the middle", {0, 0, 0, 1, 0}, 1, false},
    };
    const float m[6] = {1, 0, 0, 1, 2, 3};
    Shape clip = wide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(b->buffer, 0xee, size_t(b->size));
        // Clearing the heads makes the table forget the colours of the previous case, so each
        // case's colours are entered afresh and its count of lookups starts from nothing.
        std::memset(table->heads, 0, sizeof table->heads);
        table->fullPolicy = 0;
        // New entries are numbered from the count, and 65536 is full. With room for two, colour 0
        // takes 65534 and colour 1 takes 65535, and the next lookup is refused.
        table->count = 65536 - c.room;
        std::vector<uint8_t> px;
        for (int k : c.pixels) px.insert(px.end(), colours[k], colours[k] + 4);
        const int32_t n = int32_t(c.pixels.size());
        int32_t r = 0;
        // A refused colour is not an error to the caller: the call answers 0 for dropped rows as
        // well, and just the band shows the difference.
        ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, 1, px.data(), n, 4, nullptr), 0);
        // Colour k took the k-th free entry.
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                const uint8_t* q = bandRow(b, y) + 2 * x;
                const int v = q[0] | q[1] << 8;
                const bool in = c.painted && y == 3 && x >= 2 && x < 2 + n;
                // Painted cells hold 65536 - room + colour number, at least 65533 in the painted
                // cases, so they cannot be mistaken for the paper 0xeeee.
                const int want = in ? 65536 - c.room + c.pixels[size_t(x - 2)] : 0xeeee;
                ASSERT_EQ(v, want) << x << "," << y;
            }
    }
    // The index row is kept while rows keep their width; a new width that
    // finds no memory is VMerror with nothing painted and no index row.
    std::memset(table->heads, 0, sizeof table->heads);
    table->count = 0;
    const std::vector<uint8_t> five(20, 77), six(24, 77);
    int32_t r = 0;
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, 1, five.data(), 5, 4, nullptr), 0);
    const uint16_t* kept = priv->indexRow;
    std::memset(b->buffer, 0xee, size_t(b->size));
    // Makes the next allocation fail. The call with an unchanged width must still succeed, which
    // proves that it allocates nothing and reuses the index row.
    gMemFailAfter = 0;
    EXPECT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, 1, five.data(), 5, 4, nullptr), 0);
    EXPECT_EQ(priv->indexRow, kept);
    EXPECT_EQ(priv->cachedWidth, 5);
    // Byte 4 of the line is the low half of column 2, the first column the matrix paints. The
    // table was emptied, so the single colour took index 0.
    EXPECT_EQ(bandRow(b, 3)[4], 0);  // painted, index 0
    std::memset(b->buffer, 0xee, size_t(b->size));
    gMemFailAfter = 0;
    // Width 6 differs from the cached 5, so a new index row is needed and the allocation fails.
    EXPECT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, 1, six.data(), 6, 4, nullptr), E_VMerror);
    gMemFailAfter = -1;
    // After the failure no width is cached and no pointer is kept. Had the old width stayed with
    // the row gone, a later row of five pixels would have written through a null pointer.
    EXPECT_EQ(priv->cachedWidth, -1);
    EXPECT_EQ(priv->indexRow, nullptr);
    for (uint64_t i = 0; i < b->size; ++i) ASSERT_EQ(b->buffer[i], 0xee) << i;
    // With memory available again the same row succeeds, so a failed allocation does not leave the
    // band unusable.
    ASSERT_EQ(b->procs->imageRow8(ctx(), b, clip.get(), &r, m, 1, six.data(), 6, 4, nullptr), 0);
    EXPECT_EQ(priv->cachedWidth, 6);
    bandFree(ctx(), b);
}

// The palette's own painters over 16-bit cells: the run painter's one loop
// (enlarged, reduced, leftwards, far away), the column painter, the axis
// dispatch with no column walk under a one-span clip, the general placement's
// last centre on the row's far edge taking the last index, and indices stored
// as they are under the combine flag.
TEST_F(ImageRowTest, PaletteIndicesPlacedByThePalettesOwnPainters) {
    // Each index is distinct and nonzero, so a zero cell of the fresh band means unpainted and any
    // other value names its position in the row.
    const uint16_t idx[6] = {0x101, 0x202, 0x303, 0x404, 0x505, 0x606};
    struct Case {
        const char* name;
        float m[6];
        int kind;
        int32_t width;
        // (x, y, index position) of every painted cell.
        std::vector<std::array<int32_t, 3>> cells;
    };
    // In the far-edge case the row starts at -0.5, so column x has its centre at source position x
    // + 1. Column 3 lands on 4, one past the last index, and must take index 3. The two
    // wide-column cases leave their cells empty and have them worked out in the loop.
    const Case cases[] = {
        {"three columns a sample", {3, 0, 0, 1, 4, 20}, 1, 3,
         {{4, 20, 0}, {5, 20, 0}, {6, 20, 0}, {7, 20, 1}, {8, 20, 1}, {9, 20, 1}, {10, 20, 2}, {11, 20, 2}, {12, 20, 2}}},
        {"two samples a pixel", {0.5f, 0, 0, 1, 10, 20}, 1, 6, {{10, 20, 0}, {11, 20, 3}, {12, 20, 5}}},
        {"leftwards", {-1, 0, 0, 1, 20, 20}, 1, 3, {{17, 20, 2}, {18, 20, 1}, {19, 20, 0}}},
        {"columns two rows a sample", {0, 2, 1, 0, 5, 10}, 2, 3,
         {{5, 10, 0}, {5, 11, 0}, {5, 12, 1}, {5, 13, 1}, {5, 14, 2}, {5, 15, 2}}},
        {"columns three wide", {0, 2, 3, 0, 5, 10}, 2, 2, {}},
        {"columns five wide", {0, 2, 5, 0, 5, 10}, 2, 2, {}},
        {"last centre on the far edge", {1, 0, 0, 1, -0.5f, 30}, 0, 4, {{0, 30, 1}, {1, 30, 2}, {2, 30, 3}, {3, 30, 3}}},
    };
    Shape clip = wide();
    // The expected cells are the same in both passes. Indices are names and not tones, so
    // combining an old index with a new one would give an unrelated colour.
    for (const bool combine : {false, true}) {
        const uint32_t saved = gsCurrent(ctx())->sp.paintFlags;
        if (combine) gsCurrent(ctx())->sp.paintFlags |= PF_COMBINE;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (combine ? " combining" : ""));
            RawBand raw(0, 0, 40, 40, 4);
            if (c.kind == 0)
                renderPal16ImageGeneral(ctx(), &raw.band, clip.get(), 0, c.m, idx, c.width);
            else
                renderPal16ImageAxis(&raw.band, clip.get(), 0, c.m, c.kind, idx, c.width);
            std::vector<uint64_t> want(40 * 40, 0);
            for (const auto& cell : c.cells) want[size_t(cell[1] * 40 + cell[0])] = idx[cell[2]];
            if (c.cells.empty()) {
                // Wide columns: every column from 5 on of the row's span, two rows a sample.
                const int32_t columns = int32_t(c.m[2]);
                // A sample row m[2] columns wide fills columns 5 to 5 + m[2], end exclusive. The
                // 0.05 by which the footprint reaches further adds at most a quarter of a column
                // here and so takes in no further centre.
                for (int32_t x = 5; x < 5 + columns; ++x)
                    for (int32_t y = 10; y < 14; ++y) want[size_t(y * 40 + x)] = idx[(y - 10) / 2];
            }
            for (int32_t y = 0; y < 40; ++y)
                for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(raw.pixel(x, y), want[size_t(y * 40 + x)]) << x << "," << y;
        }
        gsCurrent(ctx())->sp.paintFlags = saved;
    }
    // A one-span clip that is no rectangle, samples two rows tall: the column
    // painter for each row group, the rows of the gap left alone.
    Shape ragged({{0, {0, 40}}, {12, {0, 3}}, {13, {0, 40}}}, 40);
    RawBand raw(0, 0, 40, 40, 4);
    const float m[6] = {0, 2, 1, 0, 5, 10};
    renderPal16ImageAxis(&raw.band, ragged.get(), 0, m, 2, idx, 3);
    // Row 12 is clipped to columns 0 to 3 and leaves column 5 blank. Row 13 must then show sample
    // 1, as it would without the gap, so the position is taken from the row number and not from
    // the count of rows painted.
    for (int32_t y = 10; y < 16; ++y) EXPECT_EQ(raw.pixel(5, y), y == 12 ? 0u : idx[(y - 10) / 2]) << y;
    // A row far beyond the coordinate bound paints the columns its first sample covers, reading nothing past it.
    RawBand far(0, 0, 40, 40, 4);
    // The first sample alone stretches from -5e8 to 5e8, so all 40 columns show index 0 although
    // the row's end is far outside the band.
    const float huge[6] = {1e9f, 0, 0, 1, -5e8f, 0};
    renderPal16ImageAxis(&far.band, clip.get(), 0, huge, 1, idx, 2);
    for (int32_t x = 0; x < 40; ++x) EXPECT_EQ(far.pixel(x, 0), idx[0]) << x;
}

// The pixel formats' worked cases: the kind 1 run table in 32-bit cells, a
// write mask of one component, 8-bit samples widened (0x12 becomes 0x1212)
// and inverted, and the last sample repeated instead of a read past the row.
TEST_F(ImageRowTest, PixelRowsWorkedCases) {
    Shape clip = wide();
    int32_t r = 0;
    struct Run {
        const char* name;
        float m[6];
        int32_t width, first;
        std::vector<uint8_t> shown;
    };
    // The two a = 0.5 cases differ by a quarter pixel. From 10, column 11 lies at 1.5 / 0.5 = 3;
    // from 10.25 it lies at 1.25 / 0.5 = 2.5 and shows sample 2. Column 10 shows sample 0 in both.
    const Run runs[] = {
        {"two pixels per sample", {2, 0, 0, 1, 10, 20}, 3, 10, {0, 0, 1, 1, 2, 2}},
        {"negative a", {-1, 0, 0, 1, 20, 20}, 3, 17, {2, 1, 0}},
        {"a = 0.5 on boundaries", {0.5f, 0, 0, 1, 10, 20}, 6, 10, {0, 3, 5}},
        {"a = 0.5 off boundaries", {0.5f, 0, 0, 1, 10.25f, 20}, 6, 10, {0, 2, 4}},
        {"a = 1", {1, 0, 0, 1, 10, 20}, 4, 10, {0, 1, 2, 3}},
    };
    for (const Run& c : runs) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> s(static_cast<size_t>(c.width));
        for (int32_t i = 0; i < c.width; ++i) s[size_t(i)] = pix32Sample(i);
        RawBand raw(0, 0, 40, 40, 5);
        renderPix32ImageAxis(ctx(), &raw.band, clip.get(), r, c.m, 1, s.data(), c.width, ~0u);
        RawBand deep(0, 0, 40, 40, 6);
        // The same 32-bit samples go into a 64-bit band, where each cell must be the widened form
        // of its neighbour in the 32-bit band.
        renderPix64ImageAxis8(ctx(), &deep.band, clip.get(), r, c.m, 1, s.data(), c.width, ~0u);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const int32_t k = x - c.first;
                const bool in = y == 20 && k >= 0 && k < int32_t(c.shown.size());
                const uint32_t want = in ? pix32Sample(c.shown[size_t(k)]) : 0;
                ASSERT_EQ(raw.pixel(x, y), want) << x << "," << y;
                ASSERT_EQ(deep.pixel(x, y), widened(want)) << x << "," << y;
            }
    }
    // Component 1 only; the 64-bit cells take the mask's byte widened to 16 bits.
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        // Kind 1 gets {3, 0, 0, 4}, kind 2 the quarter turn {0, 3, 4, 0}, and kind 0 a shear {3,
        // 0, 1, 4} that no axis painter could take. The translation is 5, 6 for all three.
        const float m[6] = {kind == 2 ? 0.0f : 3.0f, kind == 2 ? 3.0f : 0.0f, kind == 0 ? 1.0f : kind == 2 ? 4.0f : 0.0f,
                            kind == 2 ? 0.0f : 4.0f, 5, 6};
        const uint32_t s[4] = {0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00};
        RawBand raw(0, 0, 40, 40, 5), deep(0, 0, 40, 40, 6);
        std::fill(raw.memory.begin(), raw.memory.end(), 0x5a);
        std::fill(deep.memory.begin(), deep.memory.end(), 0x5a);
        // Just the 64-bit band inverts, so one pass covers masked writing both with and without
        // inversion.
        deep.band.invertMask = ~uint64_t(0);
        if (kind == 0) {
            // This entry takes a 64-bit mask, the 32-bit mask repeated in both halves, unlike the
            // other pixel entries. A mask given in the low half alone would not describe both
            // halves.
            renderPix32ImageGeneral(ctx(), &raw.band, clip.get(), r, m, s, 4, 0x0000ff000000ff00ull);
            renderPix64ImageGeneral8(ctx(), &deep.band, clip.get(), r, m, s, 4, 0x0000ff00);
        } else {
            renderPix32ImageAxis(ctx(), &raw.band, clip.get(), r, m, kind, s, 4, 0x0000ff00);
            renderPix64ImageAxis8(ctx(), &deep.band, clip.get(), r, m, kind, s, 4, 0x0000ff00);
        }
        int changed = 0;
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const uint64_t v = raw.pixel(x, y), d = deep.pixel(x, y);
                ASSERT_EQ(v & 0xffff00ff, 0x5a5a005au & 0xffff00ff) << x << "," << y;
                // Mask byte 1 widens to bits 16 to 31, so the other 48 bits of the cell must still
                // hold the paper.
                ASSERT_EQ(d & ~uint64_t(0xffff0000), 0x5a5a5a5a5a5a5a5aull & ~uint64_t(0xffff0000));
                // None of the samples has 0x5a as its second byte, so that value means the cell
                // was not painted.
                if ((v >> 8 & 0xff) == 0x5a) continue;
                ++changed;
                const uint8_t b1 = uint8_t(v >> 8);
                ASSERT_TRUE(b1 == 0x33 || b1 == 0x77 || b1 == 0xbb || b1 == 0xff) << x << "," << y;
                // Ties the two bands together cell by cell: where the 32-bit band shows 0x33, the
                // inverted 64-bit band must show 0xcccc.
                ASSERT_EQ(d >> 16 & 0xffff, uint64_t(uint8_t(~b1)) * 257) << x << "," << y;
            }
        EXPECT_GT(changed, 0);
    }
    // A row reaching past the clip's right end repeats its last sample for the tail.
    RawBand tail(0, 0, 40, 4, 6);
    const uint64_t s16[2] = {0x1111222233334444ull, 0x5555666677778888ull};
    // Three columns a sample from column 2: columns 2 to 4 take the first pixel and 5 to 7 the
    // second, while column 8 and those after it stay zero although the clip runs on.
    const float up[6] = {3, 0, 0, 1, 2, 1};
    renderPix64ImageAxis16(ctx(), &tail.band, clip.get(), r, up, 1, s16, 2, ~0u);
    for (int32_t x = 0; x < 40; ++x)
        EXPECT_EQ(tail.pixel(x, 1), x >= 2 && x < 5 ? s16[0] : x >= 5 && x < 8 ? s16[1] : 0) << x;
}

// Pixel rows of every kind written under the combine flag, with a full write
// mask and one of a component: each cell a plain row would set to v holds
// the kernel's combination of the old cell and v (under the mask), and no
// other cell changes; 8-bit samples into 64-bit cells, inverted or not.
TEST_F(ImageRowTest, PixelRowsCombinedCellByCell) {
    const struct {
        const char* name;
        float m[6];
        int kind;
    } cases[] = {
        {"rotated", {4 * kC, 4 * kS, -7 * kS, 7 * kC, 40, 3}, 0},
        {"three cells a sample", {3, 0, 0, 5, 2, 3}, 1},
        {"two samples a cell", {0.5f, 0, 0, 4, 3, 2}, 1},
        {"leftwards", {-2, 0, 0, 3, 30, 1}, 1},
        {"columns", {0, 3, 2, 0, 4, 2}, 2},
        {"columns upwards", {0, -3, 9, 0, 4, 40}, 2},
    };
    const int32_t w = 6;
    std::vector<uint32_t> s32(w);
    std::vector<uint64_t> s64(w);
    for (int32_t i = 0; i < w; ++i) s32[size_t(i)] = pix32Sample(i), s64[size_t(i)] = pix64Sample(i);
    const uint32_t saved = gs->sp.paintFlags;
    Shape clip = wide();
    for (const auto& c : cases)
        for (int form : {32, 8, 16})      // 32-bit cells, 64-bit cells of 8-bit or 16-bit samples
            for (uint32_t writeMask : {~0u, 0x0000ff00u})
                for (bool invert : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.name << " form " << form << " mask " << std::hex << writeMask
                                                    << " invert " << invert);
                    const uint32_t shift = form == 32 ? 5 : 6;
                    // Captures by reference, so it uses the value writeMask holds at the moment of
                    // the call. The plain and the combined painting below depend on that.
                    auto paint = [&](RawBand& raw) {
                        BandBuffer* b = &raw.band;
                        b->invertMask = invert ? ~uint64_t(0) : 0;
                        const bool general = c.kind == 0;
                        if (form == 32 && general)
                            renderPix32ImageGeneral(ctx(), b, clip.get(), 0, c.m, s32.data(), w,
                                                    writeMask == ~0u ? ~uint64_t(0) : uint64_t(writeMask) * 0x100000001ull);
                        else if (form == 32)
                            renderPix32ImageAxis(ctx(), b, clip.get(), 0, c.m, c.kind, s32.data(), w, writeMask);
                        else if (form == 8 && general)
                            renderPix64ImageGeneral8(ctx(), b, clip.get(), 0, c.m, s32.data(), w, writeMask);
                        else if (form == 8)
                            renderPix64ImageAxis8(ctx(), b, clip.get(), 0, c.m, c.kind, s32.data(), w, writeMask);
                        else if (general)
                            renderPix64ImageGeneral16(ctx(), b, clip.get(), 0, c.m, s64.data(), w, writeMask);
                        else
                            renderPix64ImageAxis16(ctx(), b, clip.get(), 0, c.m, c.kind, s64.data(), w, writeMask);
                    };
                    // The cells a plain row with a full mask sets, and their values.
                    RawBand plain(0, 0, 60, 60, shift), combined(0, 0, 60, 60, shift);
                    std::fill(plain.memory.begin(), plain.memory.end(), 0x5a);
                    std::fill(combined.memory.begin(), combined.memory.end(), 0x5a);
                    const uint32_t keep = writeMask;
                    // The loop's mask is replaced by a full one while the plain band is painted,
                    // so that plain holds all components of each incoming value. It is put back
                    // before the combined painting, which must use the real mask.
                    writeMask = ~0u;
                    gs->sp.paintFlags = saved & ~uint32_t(PF_COMBINE);
                    paint(plain);
                    writeMask = keep;
                    gs->sp.paintFlags = (saved & ~uint32_t(PF_PAINTMODE_MASK)) | PF_COMBINE;  // mode 0
                    paint(combined);
                    gs->sp.paintFlags = saved;
                    const uint64_t paper = form == 32 ? 0x5a5a5a5aull : 0x5a5a5a5a5a5a5a5aull;
                    // The write mask in 64-bit form: the byte 0x0000ff00 covers the second
                    // component, which is bits 16 to 31 of the wide cell.
                    const uint64_t wide64 = writeMask == ~0u ? ~uint64_t(0) : 0xffff0000ull;
                    int changed = 0;
                    for (int32_t y = 0; y < 60; ++y)
                        for (int32_t x = 0; x < 60; ++x) {
                            const uint64_t v = plain.pixel(x, y);
                            uint64_t want = paper;
                            // A cell equal to the paper counts as not painted. That holds because
                            // the paper's components are all equal while every sample has four
                            // different ones, also after inversion.
                            if (v != paper) {
                                ++changed;
                                // The kernel is called under the same flags as the combined row,
                                // so both work in mode 0. The flags go back to the saved value
                                // before the assertion.
                                gs->sp.paintFlags = (saved & ~uint32_t(PF_PAINTMODE_MASK)) | PF_COMBINE;
                                if (form == 32) {
                                    uint32_t cell = uint32_t(paper);
                                    if (writeMask == ~0u)
                                        renderCombineWords32Lanes8(ctx(), &cell, uint32_t(v), 1);
                                    else
                                        renderCombineWords32Lanes8Masked(ctx(), &cell, writeMask, uint32_t(v) & writeMask, 1);
                                    want = cell;
                                } else {
                                    uint64_t cell = paper;
                                    if (writeMask == ~0u)
                                        renderCombineLanes16(ctx(), &cell, v, 1);
                                    else
                                        renderCombineLanes16Masked(ctx(), &cell, wide64, v & wide64, 1);
                                    want = cell;
                                }
                                gs->sp.paintFlags = saved;
                            }
                            ASSERT_EQ(combined.pixel(x, y), want) << x << "," << y;
                        }
                    EXPECT_GT(changed, 0);
                }
}

// The pixel formats' run and column painters of one span, in 32-bit and
// 64-bit cells: samples skipped left of the span, the last sample extended to
// the span's end, rows of kind 2 both ways, one component under the mask;
// the axis dispatch paints a ragged one-span clip with the column painter
// (no column walk), the rows of the gap left alone.
TEST_F(ImageRowTest, PixelRunAndColumnPaintersOfOneSpan) {
    std::vector<uint32_t> s(6);
    std::vector<uint64_t> s16(6);
    // The 16-bit samples are the widened 8-bit ones, so one table of expected cells serves all
    // three bands.
    for (int32_t i = 0; i < 6; ++i) s[size_t(i)] = pix32Sample(i), s16[size_t(i)] = widened(pix32Sample(i));
    struct Case {
        const char* name;
        bool column;
        float m[6];
        int32_t width, x0, x1, y0, y1;
        std::vector<std::array<int32_t, 3>> cells;  // (x, y, sample)
    };
    // In the first case the span begins at column 7 while the row begins at 4: the centre 7.5 is
    // 3.5 / 2 = 1.75 samples in, so painting starts with the second half of sample 1. In the last
    // case x grows upwards from row 3, so sample 0 lies in row 2 and sample 2 in row 0.
    const Case cases[] = {
        {"skips left of the span", false, {2, 0, 0, 1, 4, 0}, 4, 7, 40, 3, 4,
         {{7, 3, 1}, {8, 3, 2}, {9, 3, 2}, {10, 3, 3}, {11, 3, 3}}},
        {"last sample to the span's end", false, {3, 0, 0, 1, 2, 0}, 2, 0, 40, 1, 3,
         {{2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1},
          {2, 2, 0}, {3, 2, 0}, {4, 2, 0}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}}},
        {"rows upwards", true, {0, 1, 1, 0, 5, 0}, 3, 5, 7, 0, 40,
         {{5, 0, 0}, {6, 0, 0}, {5, 1, 1}, {6, 1, 1}, {5, 2, 2}, {6, 2, 2}}},
        {"rows downwards", true, {0, -1, 1, 0, 5, 3}, 3, 5, 6, 0, 40, {{5, 2, 0}, {5, 1, 1}, {5, 0, 2}}},
    };
    for (const Case& c : cases) {
        for (const uint32_t mask : {~0u, 0x0000ff00u}) {
            SCOPED_TRACE(std::string(c.name) + (mask == ~0u ? "" : " masked"));
            RawBand raw(0, 0, 40, 40, 5), deep(0, 0, 40, 40, 6), deep16(0, 0, 40, 40, 6);
            if (c.column) {
                renderPix32ImageColumn(ctx(), &raw.band, c.x0, c.x1, c.y0, c.y1, c.m, s.data(), c.width, mask);
                renderPix64ImageColumn8(ctx(), &deep.band, c.x0, c.x1, c.y0, c.y1, c.m, s.data(), c.width, mask);
                renderPix64ImageColumn16(ctx(), &deep16.band, c.x0, c.x1, c.y0, c.y1, c.m, s16.data(), c.width, mask);
            } else {
                renderPix32ImageRun(ctx(), &raw.band, c.x0, c.x1, c.y0, c.y1, c.m, s.data(), c.width, mask);
                renderPix64ImageRun8(ctx(), &deep.band, c.x0, c.x1, c.y0, c.y1, c.m, s.data(), c.width, mask);
                renderPix64ImageRun16(ctx(), &deep16.band, c.x0, c.x1, c.y0, c.y1, c.m, s16.data(), c.width, mask);
            }
            std::vector<uint32_t> want(40 * 40, 0);
            // The bands start at zero, so a component outside the mask stays zero and the expected
            // cell is simply the sample under the mask. Widening it afterwards gives the same
            // result as a widened mask in the 64-bit bands.
            for (const auto& cell : c.cells) want[size_t(cell[1] * 40 + cell[0])] = pix32Sample(cell[2]) & mask;
            for (int32_t y = 0; y < 40; ++y)
                for (int32_t x = 0; x < 40; ++x) {
                    const uint32_t v = want[size_t(y * 40 + x)];
                    ASSERT_EQ(raw.pixel(x, y), v) << x << "," << y;
                    ASSERT_EQ(deep.pixel(x, y), widened(v)) << x << "," << y;
                    ASSERT_EQ(deep16.pixel(x, y), widened(v)) << x << "," << y;
                }
        }
    }
    Shape ragged({{0, {0, 40}}, {12, {0, 3}}, {13, {0, 40}}}, 40);
    // Marks the clip as one span a row group, which is true of its three groups, although row 12
    // is too narrow for it to be a rectangle.
    ragged.get()->h.attrs |= SH_ONESPAN;
    RawBand raw(0, 0, 40, 40, 5);
    const float m[6] = {0, 2, 1, 0, 5, 10};
    int32_t r = 0;
    renderPix32ImageAxis(ctx(), &raw.band, ragged.get(), r, m, 2, s.data(), 3, ~0u);
    // Sample 1 covers rows 12 and 13. Row 12 is clipped away at column 5, and row 13 must still
    // show sample 1, not start over or move on to sample 2.
    for (int32_t y = 10; y < 16; ++y) EXPECT_EQ(raw.pixel(5, y), y == 12 ? 0u : pix32Sample((y - 10) / 2)) << y;
}

}  // namespace
