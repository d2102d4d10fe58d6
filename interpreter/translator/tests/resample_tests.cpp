// The image writer's resampling filters, driven the way the writer drives
// them: begin, one row call per input row, finish until done, end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "vmcore.h"
#include "xlatimage.h"
#include "xlatjob.h"

namespace {

using Rows = std::vector<std::vector<uint8_t>>;

// out and at grow in step, so at[i] tells which call delivered out[i]. When begin refuses, only
// that field is set and the rest stays empty.
struct Filtered {
    int begin = 0;
    Rows out;             // every row delivered
    std::vector<int> at;  // the input row that delivered it; -1 from finish
    int32_t produced = 0;
};

// Takes one filter through its whole life against a private image state, so callers compare only
// the returned record. width counts pixels and n counts components, where n = 0 means one-bit
// pixels packed into bytes.
Filtered run(VmContext* ctx, const XlatResampler& filter, int32_t n, uint32_t width, const Rows& rows, int32_t outWidth,
        int32_t outHeight) {
    Filtered r;
    XlatImageState image{};
    image.outWidth = outWidth;
    image.outHeight = outHeight;
    image.srcHeight = int32_t(rows.size());
    // One-bit rows round up to whole bytes: 9 pixels need (9 + 7) / 8 = 2 bytes, while 9 pixels of
    // 3 components need 27.
    const size_t outBytes = n ? size_t(outWidth) * size_t(n) : (size_t(outWidth) + 7) / 8;
    std::vector<uint8_t> outRow(outBytes + 16, 0xEE);  // the tail shows writes past the row
    image.outRow = outRow.data();
    // The first row's length stands for them all, so the rows handed in must be equally long. No
    // rows at all gives a length of 0.
    const uint32_t rowBytes = uint32_t(rows.empty() ? 0 : rows[0].size());
    r.begin = filter.begin(ctx, &image, n, rowBytes);
    // A refused begin must leave no state behind, which is why this path returns without calling
    // end.
    if (r.begin) {
        EXPECT_EQ(image.resamplerState, nullptr);
        return r;
    }
    auto take = [&](int at) {
        // Each delivered row is copied out at once because the same outRow buffer serves for the
        // next one. The guard tail is left out of the copy.
        r.out.emplace_back(outRow.begin(), outRow.begin() + long(outBytes));
        r.at.push_back(at);
    };
    for (size_t a = 0; a < rows.size(); ++a) {
        const int got = filter.row(ctx, &image, uint32_t(a), width, n, rows[a].data());
        // 1 means this input row completed an output row, -1 that nothing was delivered. Any other
        // answer counts as an error here.
        EXPECT_TRUE(got == 1 || got == -1) << got;
        if (got == 1) take(int(a));
    }
    // finish answers 0 for each row it still delivers and nonzero when it has no more. The guard
    // stops a filter that never ends after 1000 rows, so the test fails on its row count instead
    // of hanging.
    for (int guard = 0; guard < 1000 && filter.finish(ctx, &image, n) == 0; ++guard) take(-1);
    for (size_t i = outBytes; i < outRow.size(); ++i) EXPECT_EQ(outRow[i], 0xEE) << "written past the row";
    // The count is read before end, so it doesn't depend on what end does to the image state.
    r.produced = image.rowsProduced;
    filter.end(ctx, &image);
    EXPECT_EQ(image.resamplerState, nullptr);
    return r;
}

// Builds rows with the components of a pixel side by side: with n = 3, component 1 of pixel 2
// lands at byte 2 * 3 + 1 = 7. px must accept each coordinate below width and height.
Rows image(uint32_t width, uint32_t height, int32_t n, uint8_t (*px)(uint32_t x, uint32_t y, int32_t c)) {
    Rows rows(height, std::vector<uint8_t>(size_t(width) * size_t(n)));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < n; ++c) rows[y][size_t(x) * size_t(n) + size_t(c)] = px(x, y, c);
    return rows;
}

// The arithmetic is unsigned and wraps modulo 2^32, and the top byte is kept. The same coordinates
// give the same value, so tests can recompute their expected input instead of storing it: noise(0,
// 0, 0) is 0 and noise(0, 0, 1) is 236.
uint8_t noise(uint32_t x, uint32_t y, int32_t c) { return uint8_t((x * 131u + y * 71u + uint32_t(c) * 29u) * 2654435761u >> 24); }

class Resample : public ::testing::Test {
protected:
    VmContext* ctx() { return job.ctx; }
    vmtest::Job job;
};

TEST_F(Resample, RoundingIsHalfAwayFromZero) {
    // The halves tell this rounding from its neighbours: half to even would turn 2.5 into 2, and
    // half up would turn -2.5 into -2. 3e10 lies beyond int32_t and must saturate rather than
    // overflow.
    const struct {
        float x;
        int32_t r;
    } cases[] = {{0.5f, 1}, {1.49f, 1}, {2.5f, 3}, {-0.5f, -1}, {-2.5f, -3}, {-1.4f, -1}, {0.0f, 0}, {3e10f, INT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(xlatRound(c.x), c.r) << c.x;
}

// 100 x 100 to 50 x 50: each output pixel the truncated mean of its 2 x 2 block.
TEST_F(Resample, AveragingHalvesIntoTwoByTwoMeans) {
    for (const int32_t n : {1, 3, 4}) {
        const Rows in = image(100, 100, n, noise);
        const Filtered r = run(ctx(), xlatAverager, n, 100, in, 50, 50);
        ASSERT_EQ(r.begin, 0);
        ASSERT_EQ(r.out.size(), 50u) << n;
        EXPECT_EQ(r.produced, 50);
        for (uint32_t y = 0; y < 50; ++y) {
            // A block is complete only with its second input row, so output row 0 arrives with
            // input row 1 and output row 49 with input row 99. None may wait for finish.
            EXPECT_EQ(r.at[y], int(2 * y + 1));
            for (uint32_t x = 0; x < 50; ++x)
                for (int32_t c = 0; c < n; ++c) {
                    // The bytes are promoted to int before they are added, so a sum of up to 4 *
                    // 255 = 1020 doesn't wrap.
                    const unsigned sum = noise(2 * x, 2 * y, c) + noise(2 * x + 1, 2 * y, c) +
                                         noise(2 * x, 2 * y + 1, c) + noise(2 * x + 1, 2 * y + 1, c);
                    ASSERT_EQ(r.out[y][x * unsigned(n) + unsigned(c)], sum / 4) << n << " " << x << "," << y;
                }
        }
    }
}

uint8_t byRow(uint32_t, uint32_t y, int32_t) {
    // Five values, so y must stay below 5. The last is far from the others, so a mean that misses
    // the final row or takes it in wrongly stands out.
    static const uint8_t values[] = {10, 20, 30, 40, 250};
    return values[y];
}

// 5 rows to 2: boundaries after rows 2 and 4; the last output row ends at
// the last input row (a boundary one row earlier would drop it).
TEST_F(Resample, AveragingRowBoundaries) {
    // at holds the input rows on which output is due. Four rows to 2 split evenly, (10 + 20) / 2 =
    // 15 and (30 + 40) / 2 = 35, while equal heights pass each row through unchanged.
    const struct {
        uint32_t height;
        int32_t outHeight;
        std::vector<int> at;
        std::vector<uint8_t> values;
    } cases[] = {
        {5, 2, {2, 4}, {20, 145}},  // (10 + 20 + 30) / 3, (40 + 250) / 2
        {5, 1, {4}, {70}},          // 350 / 5
        {4, 2, {1, 3}, {15, 35}},
        {3, 3, {0, 1, 2}, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        // The image is built at the full height of five and then cut, which keeps the first rows
        // and their values for the shorter cases.
        Rows in = image(1, 5, 1, byRow);
        in.resize(c.height);
        const Filtered r = run(ctx(), xlatAverager, 1, 1, in, 1, c.outHeight);
        EXPECT_EQ(r.at, c.at) << c.height << " to " << c.outHeight;
        std::vector<uint8_t> values;
        for (const auto& row : r.out) values.push_back(row[0]);
        EXPECT_EQ(values, c.values) << c.height << " to " << c.outHeight;
    }
}

// Encodes the source coordinates in the sample, so a wrong pick shows where it came from. Within a
// component the values are distinct while x stays below 16. The largest used here, 8 * 16 + 8 +
// 100 = 236, still fits a byte.
uint8_t position(uint32_t x, uint32_t y, int32_t c) { return uint8_t(y * 16 + x + uint32_t(c) * 100); }

// Nearest sample: 9 rows to 3 takes rows 1, 4 and 7, pixels round(3i).
TEST_F(Resample, SubsamplingTakesNearestRowsAndPixels) {
    // Rows and pixels are chosen differently: 3 rows to 1 takes the middle row 1, but 7 pixels to
    // 1 takes pixel 0, because pixel positions start at 0 and advance by the step.
    const struct {
        uint32_t width, height;
        int32_t outWidth, outHeight;
        std::vector<int> rows, pixels;
    } cases[] = {
        {9, 9, 3, 3, {1, 4, 7}, {0, 3, 6}},
        {10, 5, 4, 2, {0, 3}, {0, 3, 5, 8}},  // hstep 2.5: round(2.5) = 3, round(7.5) = 8
        {5, 5, 5, 5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {7, 3, 1, 1, {1}, {0}},
    };
    for (const auto& c : cases) {
        // Two components check that a pixel moves as a whole, with the step counted in pixels and
        // not in bytes.
        for (const int32_t n : {1, 2}) {
            const Filtered r = run(ctx(), xlatSubsampler, n, c.width, image(c.width, c.height, n, position), c.outWidth,
                              c.outHeight);
            // This has to be fatal: the loops below index r.out by the expected rows and would run
            // past its end if fewer had come.
            ASSERT_EQ(r.at, c.rows) << c.width << "x" << c.height;
            for (size_t y = 0; y < c.rows.size(); ++y)
                for (size_t x = 0; x < c.pixels.size(); ++x)
                    for (int32_t k = 0; k < n; ++k)
                        EXPECT_EQ(r.out[y][x * size_t(n) + size_t(k)],
                                  position(uint32_t(c.pixels[x]), uint32_t(c.rows[y]), k))
                            << c.width << "x" << c.height << " pixel " << x;
        }
    }
}

// One-bit rows: bits packed most significant first, the last byte's unused
// low bits 0.
TEST_F(Resample, SubsamplingOneBitRows) {
    // Set bits after the last pixel in the input must not reach the output. 0xBF is 1011 1111, and
    // its three pixels 101 give 0xA0. With 18 pixels to 9, bit 16 becomes the ninth output pixel,
    // alone at the top of a second byte, 0x80.
    const struct {
        uint32_t width;
        int32_t outWidth;
        std::vector<uint8_t> in, out;
    } cases[] = {
        {10, 5, {0x8C, 0xFF}, {0xA8}},           // bits 0, 2, 4, 6, 8 of 1000 1100 11: 10101
        {10, 5, {0x55, 0x7F}, {0x00}},           // 0101 0101 01: the even bits are all 0
        {16, 8, {0xAA, 0xAA}, {0xFF}},
        {18, 9, {0xAA, 0xAA, 0xBF}, {0xFF, 0x80}},
        {3, 3, {0xBF}, {0xA0}},
    };
    for (const auto& c : cases) {
        // n = 0 selects the one-bit form. The width is then in bits, while the row length given to
        // begin is in bytes: 10 pixels in 2 bytes.
        const Filtered r = run(ctx(), xlatSubsampler, 0, c.width, Rows{c.in}, c.outWidth, 1);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0], c.out) << c.width << " to " << c.outWidth;
    }
}

// Components get 77, 127 and 177, so a filter that mixes neighbouring components changes the value
// even though the image is flat.
uint8_t flat(uint32_t, uint32_t, int32_t c) { return uint8_t(77 + c * 50); }

// A flat image stays flat through every filter, with exactly the output rows
// asked for: the kernel's weights sum to one and no row is lost or doubled.
TEST_F(Resample, FlatImagesKeepTheirValueAndRowCount) {
    // The sizes cover uneven ratios such as 7 x 5 to 3 x 2, a single input row, and 2 x 11 kept as
    // it is.
    const struct {
        uint32_t width, height;
        int32_t outWidth, outHeight;
    } sizes[] = {{10, 10, 5, 5}, {7, 5, 3, 2}, {3, 3, 2, 2}, {100, 9, 33, 3}, {4, 1, 2, 1}, {2, 11, 2, 11}};
    const struct {
        const char* name;
        const XlatResampler* filter;
    } filters[] = {{"subsample", &xlatSubsampler}, {"average", &xlatAverager}, {"bicubic", &xlatBicubicResampler}};
    for (const auto& f : filters)
        for (const auto& s : sizes)
            for (const int32_t n : {1, 3}) {
                const Filtered r = run(ctx(), *f.filter, n, s.width, image(s.width, s.height, n, flat), s.outWidth,
                                  s.outHeight);
                ASSERT_EQ(r.out.size(), size_t(s.outHeight)) << f.name << " " << s.width << "x" << s.height;
                EXPECT_EQ(r.produced, s.outHeight);
                // The component is recovered from the byte's place in the row: with n = 3, byte 4
                // belongs to component 4 % 3 = 1 and must be 127.
                for (const auto& row : r.out)
                    for (size_t i = 0; i < row.size(); ++i)
                        ASSERT_EQ(row[i], flat(0, 0, int32_t(i % size_t(n)))) << f.name << " " << s.width;
            }
}

// 3 rows to 2: the first output row comes at the last input row, the second
// from finish, equal to the first.
TEST_F(Resample, BicubicDeliversTheLastRowsFromFinish) {
    const Rows in = image(6, 3, 1, noise);
    const Filtered r = run(ctx(), xlatBicubicResampler, 1, 6, in, 4, 2);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.at, (std::vector<int>{2, -1}));
    EXPECT_EQ(r.out[0], r.out[1]);
    // Rows delivered by finish count in rowsProduced just as those delivered by row do.
    EXPECT_EQ(r.produced, 2);
}

// Output width 1: the kernel reads P(0), P(1), P(0), P(2), the last from the
// zeroed padding. The half row of (p0, p1) is ((p0 + p1) / 2, p1, 0), so the
// sample is (-m + 9 p1 + 9 m) / 16 truncated, m = (p0 + p1) / 2.
TEST_F(Resample, BicubicOutputWidthOneReadsThePadding) {
    // m is itself truncated, which decides the second case: for (0, 255) it is 127, giving -127 +
    // 2295 + 1143 = 3311 and 206, where 127.5 would give 3315 and 207. The third case holds the
    // pairs (100, 200) and (10, 20), one for each component.
    const struct {
        std::vector<uint8_t> row;
        int32_t n;
        std::vector<uint8_t> out;
    } cases[] = {
        {{100, 200}, 1, {187}},              // 3000 / 16
        {{0, 255}, 1, {206}},                // 3311 / 16
        {{100, 10, 200, 20}, 2, {187, 18}},  // 300 / 16 for the second component
    };
    for (const auto& c : cases) {
        const Filtered r = run(ctx(), xlatBicubicResampler, c.n, 2, Rows{c.row}, 1, 1);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0], c.out) << int(c.row[0]) << " " << int(c.row[1]);
    }
}

// The pass-through table accepts a zeroed image, reports each row as delivered, and has nothing
// left for finish.
TEST_F(Resample, NoResamplingTable) {
    XlatImageState image{};
    const uint8_t row[1] = {0};
    EXPECT_EQ(xlatNoResampling.begin(ctx(), &image, 1, 1), 0);
    EXPECT_EQ(xlatNoResampling.finish(ctx(), &image, 1), 1);
    EXPECT_EQ(xlatNoResampling.row(ctx(), &image, 0, 1, 1, row), 1);
    xlatNoResampling.end(ctx(), &image);
    // finish without a begin: with no state these two must answer that they are done, not reach
    // through the null pointer.
    EXPECT_EQ(xlatSubsampler.finish(ctx(), &image, 1), 1);
    EXPECT_EQ(xlatAverager.finish(ctx(), &image, 1), 1);
}

// The filters that check their sizes in begin. xlatNoResampling is left out because it accepts an
// output size of 0, which these must refuse.
const XlatResampler* const kFilters[] = {&xlatSubsampler, &xlatAverager, &xlatBicubicResampler};

// Memory exhaustion at any allocation of begin: VMerror, no state.
TEST_F(Resample, BeginOutOfMemory) {
    for (const XlatResampler* f : kFilters)
        for (int fail = 0; fail < 3; ++fail) {
            XlatImageState image{};
            image.outWidth = image.outHeight = 2;
            image.srcHeight = 4;
            // fail moves the failing allocation along, so each pass leaves begin with a different
            // amount already allocated.
            gMemFailAfter = fail;
            const int err = f->begin(ctx(), &image, 1, 4);
            // Switched off before anything else runs, so the simulated shortage touches begin
            // alone.
            gMemFailAfter = -1;
            // A filter that allocates fewer times than the failure point succeeds. It then holds
            // state that has to be ended here.
            if (err == 0) {
                EXPECT_NE(image.resamplerState, nullptr);
                f->end(ctx(), &image);
                continue;
            }
            EXPECT_EQ(err, E_VMerror) << fail;
            // begin must undo its own partial work when it fails, since end is not called on this
            // path.
            EXPECT_EQ(image.resamplerState, nullptr);
        }
}

// Sizes the filters cannot take are refused at begin; rows wider than begin's
// length or narrower than the output are ignored without a read or write.
TEST_F(Resample, HostileSizes) {
    // Each case breaks one limit: the output must be at least 1 x 1, no larger than the input, and
    // its row no longer in bytes than the input row. The last has a negative component count with
    // sizes that would otherwise do.
    const struct {
        int32_t n;
        uint32_t rowBytes;
        int32_t outWidth, outHeight, srcHeight;
    } refused[] = {
        {1, 4, 5, 1, 1},   // wider than the input
        {1, 4, 2, 3, 2},   // taller than the input
        {1, 4, 0, 1, 1},   // empty
        {1, 4, 1, 0, 1},
        {3, 8, 3, 1, 1},   // 9 bytes of output from 8 of input
        {0, 1, 9, 1, 1},   // 9 one-bit pixels from one byte
        {-1, 4, 1, 1, 1},
    };
    for (const XlatResampler* f : kFilters)
        for (const auto& c : refused) {
            XlatImageState image{};
            image.outWidth = c.outWidth;
            image.outHeight = c.outHeight;
            image.srcHeight = c.srcHeight;
            EXPECT_EQ(f->begin(ctx(), &image, c.n, c.rowBytes), E_rangecheck) << c.outWidth << "x" << c.outHeight;
            EXPECT_EQ(image.resamplerState, nullptr);
            // Calling end after a refused begin must be harmless, so a caller can clean up without
            // remembering how begin went.
            f->end(ctx(), &image);
        }
    for (const XlatResampler* f : kFilters) {
        XlatImageState image{};
        image.outWidth = 2;
        image.outHeight = 1;
        image.srcHeight = 1;
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        image.outRow = out;
        const uint8_t row[4] = {1, 2, 3, 4};
        ASSERT_EQ(f->begin(ctx(), &image, 1, 4), 0);
        EXPECT_EQ(f->row(ctx(), &image, 0, 5, 1, row), -1);  // 5 bytes from a 4-byte row
        EXPECT_EQ(f->row(ctx(), &image, 0, 1, 1, row), -1);  // narrower than the output
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(image.rowsProduced, 0);
        // Row 0 is offered again and accepted, which shows that the two ignored calls did not
        // advance the filter. It completes the only output row at once.
        EXPECT_EQ(f->row(ctx(), &image, 0, 4, 1, row), 1);
        EXPECT_EQ(f->row(ctx(), &image, 1, 4, 1, row), -1);  // after the last output row
        EXPECT_EQ(image.rowsProduced, 1);
        f->end(ctx(), &image);
    }
}

}  // namespace

namespace {

// Turns option strings into jobs for the tests and keeps every job it hands out, so tests use the
// pointers without freeing them.
class Downsampling : public ::testing::Test {
protected:
    XlatJob* parse(const std::string& options) {
        XlatJob* job = nullptr;
        // Not an ASSERT, because GoogleTest's fatal checks can only be used in functions that
        // return void.
        EXPECT_EQ(xlatParseOptions(vm.ctx, options.c_str(), 0, &job), 0) << options;
        jobs.push_back(job);
        return job;
    }
    ~Downsampling() override {
        // Members are destroyed after this body, so the context in vm is still there when the jobs
        // are freed.
        for (XlatJob* j : jobs) xlatFreeJob(vm.ctx, j);
    }
    vmtest::Job vm;
    std::vector<XlatJob*> jobs;
};

// The flags act in combination: the second alone gives colour, but together with the third it
// gives mono. The third or the fourth alone gives grey, and no flag at all falls back to colour.
TEST_F(Downsampling, ImageClasses) {
    EXPECT_EQ(xlatImageClass(1, 0, 0, 0), XLAT_IMAGE_MONO);
    EXPECT_EQ(xlatImageClass(0, 1, 1, 0), XLAT_IMAGE_MONO);
    EXPECT_EQ(xlatImageClass(0, 1, 0, 0), XLAT_IMAGE_COLOUR);
    EXPECT_EQ(xlatImageClass(0, 0, 1, 0), XLAT_IMAGE_GREY);
    EXPECT_EQ(xlatImageClass(0, 0, 0, 1), XLAT_IMAGE_GREY);
    EXPECT_EQ(xlatImageClass(0, 0, 0, 0), XLAT_IMAGE_COLOUR);
}

// At 300 dpi a matrix of one device pixel per sample is an effective
// resolution of 1.4142 / (1.41421 / 300), just under 300 pixels per inch.
TEST_F(Downsampling, Decisions) {
    // unit puts one sample on a device pixel, and quarter puts four along each axis, about 1200
    // samples per inch at 300 dpi. rotated and mirrored must decide as unit does. flat has no
    // area, so no resolution can be derived from it.
    const float unit[6] = {1, 0, 0, 1, 10, 20}, rotated[6] = {0, 1, -1, 0, 0, 0}, quarter[6] = {0.25f, 0, 0, 0.25f, 0, 0},
                flat[6] = {0, 0, 0, 0, 5, 5}, mirrored[6] = {-1, 0, 0, -1, 0, 0};
    // The size follows the ratio of effective to wanted resolution: 300 to 150 halves 600 x 400,
    // and 300 to 100 makes 300 x 301 into 100 x 100. A side never vanishes: 2 samples reduced by
    // three give 1. A wanted resolution of 300 is not exceeded, so nothing is reduced, and a
    // threshold of 301 also holds reduction back while 250 lets it happen.
    const struct {
        // The suffix ties an option to a class, so bicubic_g leaves a colour image alone. At
        // level3 averaging needs nocie, and without it the subsampler is chosen, while level1
        // averages without it. Mono images are subsampled even when average_m is given.
        const char* options;
        int32_t imageClass;
        // A nonzero rendered or maskWidth keeps the image at full size, whatever the options ask
        // for.
        uint8_t rendered;
        int32_t maskWidth;
        const float* matrix;
        int32_t width, height;
        const XlatResampler* resampler;
        int32_t outWidth, outHeight;
    } cases[] = {
        {";level3;average_c;res_c=150;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400, &xlatAverager, 300, 200},
        {";level3;average_c;res_c=150", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400, &xlatSubsampler, 300, 200},
        {";level3;average_c;res_c=150;nocie", XLAT_IMAGE_COLOUR, 0, 0, rotated, 600, 400, &xlatAverager, 300, 200},
        {";level3;average_c;res_c=150;nocie", XLAT_IMAGE_COLOUR, 0, 0, mirrored, 600, 400, &xlatAverager, 300, 200},
        {";level3;bicubic_g;res_g=100;nocie", XLAT_IMAGE_GREY, 0, 0, unit, 300, 301, &xlatBicubicResampler, 100, 100},
        {";level3;bicubic_g;res_g=100;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 300, 300, &xlatNoResampling, 300, 300},
        {";level3;average_m;res_m=600;nocie", XLAT_IMAGE_MONO, 0, 0, quarter, 1000, 10, &xlatSubsampler, 500, 5},
        {";level3;average;res_c=150;nocie", XLAT_IMAGE_COLOUR, 1, 0, unit, 600, 400, &xlatNoResampling, 600, 400},
        {";level3;average;res_c=150;nocie", XLAT_IMAGE_COLOUR, 0, 8, unit, 600, 400, &xlatNoResampling, 600, 400},
        {";level3;average_c;res_c=300;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400, &xlatNoResampling, 600, 400},
        {";level3;average_c;res_c=150;downsamplethresh_c=301;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400,
         &xlatNoResampling, 600, 400},
        {";level3;average_c;res_c=150;downsamplethresh_c=250;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400,
         &xlatAverager, 300, 200},
        {";level3;average_c;res_c=100;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 1, 1, &xlatNoResampling, 1, 1},
        {";level3;average_c;res_c=100;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 2, 600, &xlatAverager, 1, 200},
        {";level3;average_c;res_c=100;nocie", XLAT_IMAGE_COLOUR, 0, 0, flat, 600, 400, &xlatNoResampling, 600, 400},
        {";level3;average_c;res_c=0;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400, &xlatNoResampling, 600, 400},
        {";level3;average_c;res_c=150;nocie", XLAT_IMAGE_COLOUR, 0, 0, unit, 0, 400, &xlatNoResampling, 0, 400},
        {";level1;average_c;res_c=150", XLAT_IMAGE_COLOUR, 0, 0, unit, 600, 400, &xlatAverager, 300, 200},
    };
    for (const auto& c : cases) {
        const XlatJob* job = parse(std::string("xlat") + c.options);
        XlatDownsampleInput in{};
        in.imageClass = c.imageClass;
        in.rendered = c.rendered;
        in.maskWidth = c.maskWidth;
        for (int k = 0; k < 6; ++k) in.matrix[k] = c.matrix[k];
        in.dpiX = in.dpiY = 300;
        in.width = c.width;
        in.height = c.height;
        XlatImageState image{};
        xlatSetupDownsampling(job, &in, &image);
        const std::string what = std::string(c.options) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        // Filters are compared by address, since the tables themselves are the identity of the
        // choice.
        EXPECT_EQ(image.resampler, c.resampler) << what;
        EXPECT_EQ(image.outWidth, c.outWidth) << what;
        EXPECT_EQ(image.outHeight, c.outHeight) << what;
        // The source size is recorded even when nothing is resampled, including a width of 0.
        EXPECT_EQ(image.srcWidth, c.width) << what;
        EXPECT_EQ(image.srcHeight, c.height) << what;
        // scale is exactly 1 when the image is left alone and above 1 when it is reduced, so it
        // agrees with the choice of filter.
        if (c.resampler == &xlatNoResampling)
            EXPECT_EQ(image.scale, 1.0f) << what;
        else
            EXPECT_GT(image.scale, 1.0f) << what;
    }
}

// The decision and the filter together: 600 x 400 averaged to 300 x 200
// through the job's options, every output row a 2 x 2 mean.
TEST_F(Downsampling, DecisionDrivesTheFilter) {
    const XlatJob* job = parse("xlat;level3;average_c;res_c=150;nocie");
    XlatDownsampleInput in{};
    const float unit[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k) in.matrix[k] = unit[k];
    in.dpiX = in.dpiY = 300;
    // With one device pixel per sample at 300 dpi and 150 wanted, the ratio is 2, so 60 x 40
    // becomes 30 x 20.
    in.width = 60;
    in.height = 40;
    XlatImageState state{};
    xlatSetupDownsampling(job, &in, &state);
    // Fatal, because the filter and sizes checked here are passed straight on to run.
    ASSERT_EQ(state.resampler, &xlatAverager);
    ASSERT_EQ(state.outWidth, 30);
    ASSERT_EQ(state.outHeight, 20);
    const Rows rows = image(60, 40, 3, noise);
    // run sets up an image state of its own, so only the chosen filter and the output size carry
    // over from the decision.
    const Filtered r = run(vm.ctx, *state.resampler, 3, 60, rows, state.outWidth, state.outHeight);
    ASSERT_EQ(r.out.size(), 20u);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 30; ++x) {
            // Only the middle of the three components is compared, at byte x * 3 + 1 of the output
            // row.
            const unsigned sum = noise(2 * x, 2 * y, 1) + noise(2 * x + 1, 2 * y, 1) + noise(2 * x, 2 * y + 1, 1) +
                                 noise(2 * x + 1, 2 * y + 1, 1);
            ASSERT_EQ(r.out[y][x * 3 + 1], sum / 4);
        }
}

}  // namespace
