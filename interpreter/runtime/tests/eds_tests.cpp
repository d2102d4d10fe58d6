// Error-diffusion screening: parameters, diffusion across rows and bands, packing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eds.h"
#include "harness.h"

namespace {

// Runs the error-diffusion screen on bands small enough to work out by hand and compares the
// output bytes exactly. Parameters start as PostScript text, go through setuserparams into a job,
// and are picked up by edsInit, which sizes the state that edsScreen then uses. That state carries
// the error and the row counter from one call to the next, so the order of calls on one state
// affects the result. The default parameters are valid and send a pixel's whole error to its right
// neighbour, so a test changes just the fields it is about.
struct Params {
    int rows = 1, columns = 2, pixel = 0, denominator = 1, drops = 1, serpentine = 0;
    std::string weights = "0 1 0 0 0  0 0 0 0 0  0 0 0 0 0  0 0 0 0 0";
    std::string perturbation = "0.0";
    std::string text() const {
        return "<< /EDSParams << /WeightRows " + std::to_string(rows) + " /WeightColumns " + std::to_string(columns) +
               " /PixelColumn " + std::to_string(pixel) + " /Denominator " + std::to_string(denominator) +
               " /Weights [" + weights + "] /UseSerpentine " + std::to_string(serpentine) + " /Perturbation " +
               perturbation + " /DropSizes " + std::to_string(drops) + " >> >> setuserparams";
    }
};

// A job with the given parameters and a screen over `width` pixels of `planes` colourants.
struct Screen {
    vmtest::Job job;
    EdsState state;
    int init = 0;
    // Setting the parameters must succeed silently even when the values are bad: range and type
    // errors surface in edsInit. Its result is therefore kept in init for the test to judge, not
    // asserted here.
    Screen(const Params& p, int width, int planes = 1) {
        job.messages.clear();
        job.run(p.text());
        EXPECT_EQ(job.messages, "");
        init = edsInit(job.ctx, &state, width, planes);
    }
    // Also runs after a failed edsInit, where errors is still null. The job outlives this body
    // because members are destroyed after it, so the context is still valid.
    ~Screen() { edsFree(job.ctx, &state); }
    std::vector<uint8_t> run(const std::vector<uint8_t>& in, int width, int rows, int planes = 1, int first = 0) {
        // The 0x5A fill is neither 0 nor 255, so for one drop size a byte the screen skipped shows
        // up in the comparison.
        std::vector<uint8_t> out(in.size(), 0x5A);
        EXPECT_EQ(edsScreen(width, rows, int64_t(width) * planes, planes, planes, in.data(), out.data(), &state, first),
                  0);
        return out;
    }
};

TEST(Eds, WithoutParametersIsConfigurationError) {
    vmtest::Job job;
    EdsState state;
    EXPECT_EQ(edsInit(job.ctx, &state, 10, 1), E_configurationerror);
    EXPECT_EQ(state.errors, nullptr);
    // A null entry counts as no parameters at all, not as a wrong type.
    job.run("<< /EDSParams null >> setuserparams");
    EXPECT_EQ(edsInit(job.ctx, &state, 10, 1), E_configurationerror);
}

TEST(Eds, ParameterErrorsByTable) {
    struct Case {
        const char* what;
        void (*change)(Params&);
        int want;
    };
    static const Case cases[] = {
        {"rows 0", [](Params& p) { p.rows = 0; }, E_rangecheck},
        {"rows 5", [](Params& p) { p.rows = 5; }, E_rangecheck},
        {"columns 6", [](Params& p) { p.columns = 6; }, E_rangecheck},
        {"pixel column at columns", [](Params& p) { p.pixel = 2; }, E_rangecheck},
        {"pixel column negative", [](Params& p) { p.pixel = -1; }, E_rangecheck},
        {"denominator 0", [](Params& p) { p.denominator = 0; }, E_rangecheck},
        {"denominator 129", [](Params& p) { p.denominator = 129; }, E_rangecheck},
        {"drops 0", [](Params& p) { p.drops = 0; }, E_rangecheck},
        {"drops 9", [](Params& p) { p.drops = 9; }, E_rangecheck},
        {"19 weights", [](Params& p) { p.weights = "0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"; }, E_rangecheck},
        {"21 weights", [](Params& p) { p.weights += " 0"; }, E_rangecheck},
        {"real weight", [](Params& p) { p.weights = "0 1.5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"; }, E_typecheck},
        {"perturbation 101", [](Params& p) { p.perturbation = "101.0"; }, E_rangecheck},
        {"perturbation below 0", [](Params& p) { p.perturbation = "-0.5"; }, E_rangecheck},
        {"perturbation integer", [](Params& p) { p.perturbation = "3"; }, E_typecheck},
        {"perturbation name", [](Params& p) { p.perturbation = "/x"; }, E_typecheck},
    };
    for (const Case& c : cases) {
        Params p;
        // One change to an otherwise valid set, so the error can only come from the field named in
        // the case.
        c.change(p);
        Screen s(p, 4);
        EXPECT_EQ(s.init, c.want) << c.what;
        EXPECT_EQ(s.state.errors, nullptr) << c.what;
    }
    // Entries of the wrong kind, or missing.
    static const char* const kinds[] = {
        "/WeightRows 1.0 /WeightColumns 2 /PixelColumn 0 /Denominator 1 /Weights [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] "
        "/UseSerpentine 0 /Perturbation 0.0 /DropSizes 1",
        "/WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 /Weights (x) /UseSerpentine 0 /Perturbation 0.0 "
        "/DropSizes 1",
        "/WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 /Weights [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] "
        "/UseSerpentine (x) /Perturbation 0.0 /DropSizes 1",
        "/WeightRows 1 /WeightColumns 2 /PixelColumn 0 /Denominator 1 /Weights [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] "
        "/UseSerpentine 0 /Perturbation 0.0",
        "/WeightRows 1 /WeightColumns 2 /Denominator 1 /Weights [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] "
        "/UseSerpentine 0 /Perturbation 0.0 /DropSizes 1",
    };
    for (const char* k : kinds) {
        vmtest::Job job;
        job.run(std::string("<< /EDSParams << ") + k + " >> >> setuserparams");
        EdsParams p;
        EXPECT_EQ(edsReadParams(job.ctx, &p), E_typecheck) << k;
    }
}

TEST(Eds, ReadsTheUsedWeightsOverTheDenominator) {
    Params p;
    p.rows = 2;
    p.columns = 3;
    p.pixel = 1;
    p.denominator = 16;
    // The list has a fixed five columns per row, whatever WeightColumns says. The 9s lie outside
    // the 2 by 3 area in use and must not appear in the result.
    p.weights = "0 0 7 9 9  3 5 1 9 9  9 9 9 9 9  9 9 9 9 9";
    p.serpentine = 1;
    p.perturbation = "12.5";
    vmtest::Job job;
    job.run(p.text());
    EdsParams r;
    ASSERT_EQ(edsReadParams(job.ctx, &r), 0);
    EXPECT_EQ(r.weightRows, 2);
    EXPECT_EQ(r.weightColumns, 3);
    EXPECT_EQ(r.pixelColumn, 1);
    // The used weights are stored without gaps: the second row starts at index 5 in the list but
    // at index 3 here. Sixteenths are exact in binary, so comparing with equality is sound.
    const double want[] = {0, 0, 7 / 16.0, 3 / 16.0, 5 / 16.0, 1 / 16.0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.weights[i], want[i]) << i;
    EXPECT_EQ(r.weights[6], 0);
    EXPECT_EQ(r.serpentine, 1);
    EXPECT_EQ(r.perturbation, 12.5);
    EXPECT_EQ(r.dropSizes, 1);
    // The boolean form of the serpentine switch.
    job.run("currentuserparams /EDSParams get /UseSerpentine false put");
    // The put changed the stored dictionary in place, so a second read must see the new value.
    ASSERT_EQ(edsReadParams(job.ctx, &r), 0);
    EXPECT_EQ(r.serpentine, 0);
}

TEST(Eds, TheFirstErrorPassesToTheRight) {
    Params p;
    Screen s(p, 2);
    ASSERT_EQ(s.init, 0);
    // The first 100 prints 0 and passes on an error of 100; the second becomes 200 and prints 255.
    EXPECT_EQ(s.run({100, 100}, 2, 1), (std::vector<uint8_t>{0, 255}));
    EXPECT_EQ(s.state.rowCounter, 1);
}

TEST(Eds, DropSizesGiveEvenLevels) {
    Params p;
    p.drops = 3;
    // With all weights zero no error moves, so each pixel shows the bare quantiser.
    p.weights = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    Screen s(p, 8);
    ASSERT_EQ(s.init, 0);
    // Three drop sizes give the levels 0, 85, 170 and 255. The choice is not the nearest level: 63
    // is closer to 85 yet gives 0, and 200 is closer to 170 yet gives 255.
    EXPECT_EQ(s.run({0, 85, 170, 255, 63, 64, 200, 191}, 8, 1),
              (std::vector<uint8_t>{0, 85, 170, 255, 0, 85, 255, 170}));
}

TEST(Eds, TheGeneratorRestartsAtEveryCall) {
    Params p;
    p.perturbation = "60.0";
    p.drops = 2;
    Screen s(p, 16);
    ASSERT_EQ(s.init, 0);
    std::vector<uint8_t> in(16);
    for (int i = 0; i < 16; ++i) in[i] = uint8_t(37 + 11 * i);
    const std::vector<uint8_t> first = s.run(in, 16, 1);
    // With a single weight row no error reaches the next row, so a difference here could only come
    // from the random sequence continuing across calls.
    EXPECT_EQ(s.run(in, 16, 1), first);
    // The perturbation shows: without it the same row screens otherwise.
    Params plain = p;
    plain.perturbation = "0.0";
    Screen t(plain, 16);
    ASSERT_EQ(t.init, 0);
    EXPECT_NE(t.run(in, 16, 1), first);
}

// Two weight rows: the pixel at x sends its whole error down and to the left.
Params downLeft() {
    Params p;
    p.rows = 2;
    p.columns = 2;
    p.pixel = 1;
    // The 1 is in the second row at column 0, one to the left of pixel column 1.
    p.weights = "0 0 0 0 0  1 0 0 0 0  0 0 0 0 0  0 0 0 0 0";
    return p;
}

TEST(Eds, TheLeftColumnReceivesErrorFromAbove) {
    Screen s(downLeft(), 2);
    ASSERT_EQ(s.init, 0);
    // The 100 at the right of the first row prints 0 and its error lands on the 100 below left,
    // making 200 and so 255. The new error of -55 would fall outside the left edge and is dropped.
    EXPECT_EQ(s.run({0, 100, 100, 0}, 2, 2), (std::vector<uint8_t>{0, 0, 255, 0}));
}

TEST(Eds, ErrorCarriesFromBandToBandAndPlanesKeepTheirOwn) {
    // Three rows of two interleaved planes, each plane's error landing elsewhere.
    const std::vector<uint8_t> rows = {0, 90, 90, 0, 100, 100, 60, 60, 90, 100, 0, 90};
    Screen whole(downLeft(), 2, 2);
    ASSERT_EQ(whole.init, 0);
    const std::vector<uint8_t> once = whole.run(rows, 2, 3, 2);
    Screen banded(downLeft(), 2, 2);
    ASSERT_EQ(banded.init, 0);
    // The first band is one row of four bytes, so its error must survive in the state until the
    // next call.
    std::vector<uint8_t> parts = banded.run({rows.begin(), rows.begin() + 4}, 2, 1, 2);
    const std::vector<uint8_t> rest = banded.run({rows.begin() + 4, rows.end()}, 2, 2, 2);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(parts, once);
    EXPECT_EQ(banded.state.rowCounter, 3);
    // Plane by plane, restoring the row counter before each, as a device screens a band.
    Screen planes(downLeft(), 2, 2);
    ASSERT_EQ(planes.init, 0);
    std::vector<uint8_t> out(rows.size());
    for (int plane = 0; plane < 2; ++plane) {
        // The call for plane 0 advances the counter by three rows; without the reset plane 1 would
        // not start at the same row.
        planes.state.rowCounter = 0;
        // One plane is screened with a step of 2 between its pixels. The data pointers are offset
        // to the plane, and the last argument selects that plane's errors.
        ASSERT_EQ(edsScreen(2, 3, 4, 1, 2, rows.data() + plane, out.data() + plane, &planes.state, plane), 0);
    }
    EXPECT_EQ(out, once);
    EXPECT_EQ(once, (std::vector<uint8_t>{0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0}));
}

TEST(Eds, SerpentineRowsRunRightToLeft) {
    Params p;
    p.serpentine = 1;
    Screen s(p, 2);
    ASSERT_EQ(s.init, 0);
    // The middle row starts at its right end: that 100 prints 0 and its error moves left, making
    // 200 and 255. The weights are thus mirrored along with the direction, and the third row runs
    // left to right again.
    EXPECT_EQ(s.run({100, 100, 100, 100, 100, 100}, 2, 3), (std::vector<uint8_t>{0, 255, 255, 0, 0, 255}));
}

TEST(Eds, ScreensInPlaceAndRefusesBandsBeyondTheState) {
    Params p;
    Screen s(p, 4, 2);
    ASSERT_EQ(s.init, 0);
    std::vector<uint8_t> band = {100, 100, 100, 100};
    ASSERT_EQ(edsScreen(4, 1, 4, 1, 1, band.data(), band.data(), &s.state, 0), 0);
    // The running sums are 100, 200, 45 and 145, since printing 255 for 200 passes on -55.
    EXPECT_EQ(band, (std::vector<uint8_t>{0, 255, 0, 255}));
    std::vector<uint8_t> out(64);
    // The refusals in turn: wider than the state, first plane past the last, two planes starting
    // at the last one, a negative plane, and a stride shorter than the row.
    EXPECT_EQ(edsScreen(5, 1, 8, 1, 1, out.data(), out.data(), &s.state, 0), E_rangecheck);
    EXPECT_EQ(edsScreen(4, 1, 8, 1, 1, out.data(), out.data(), &s.state, 2), E_rangecheck);
    EXPECT_EQ(edsScreen(4, 1, 8, 2, 2, out.data(), out.data(), &s.state, 1), E_rangecheck);
    EXPECT_EQ(edsScreen(4, 1, 8, 1, 1, out.data(), out.data(), &s.state, -1), E_rangecheck);
    EXPECT_EQ(edsScreen(4, 2, 3, 1, 1, out.data(), out.data(), &s.state, 0), E_rangecheck);
    EXPECT_EQ(edsInit(s.job.ctx, &s.state, 0, 1), E_rangecheck);
    EXPECT_EQ(edsInit(s.job.ctx, &s.state, 4, 0), E_rangecheck);
    EdsState huge;
    // The product is about 2 to the power 51 entries, far beyond 32 bits, so a size that wrapped
    // round could look small enough to allocate.
    EXPECT_EQ(edsInit(s.job.ctx, &huge, INT32_MAX, 1 << 20), E_VMerror);
    EXPECT_EQ(huge.errors, nullptr);
}

TEST(Eds, PacksLevelsByTable) {
    struct Case {
        std::vector<uint8_t> in;
        int width, rows, inStride, outStride, bits;
        std::vector<uint8_t> want;
    };
    // At 1 bit the first pixel takes the lowest bit, values from 128 set it, and the byte is then
    // inverted: 255, 255, 0, 128, 127 set bits 0, 1 and 3, giving 0x0B and finally 0xF4. At 4 bits
    // the high nibble of each value is kept, the first pixel goes in the low half, and spare space
    // is filled with ones.
    const Case cases[] = {
        {{255, 0}, 2, 1, 2, 1, 1, {0xFE}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 255}, 9, 1, 9, 2, 1, {0xFF, 0xFE}},
        {{255, 255, 0, 128, 127}, 5, 1, 5, 1, 1, {0xF4}},
        {{0xF0, 0x30, 0x5F}, 3, 1, 3, 3, 4, {0x3F, 0xF5, 0xFF}},
        // Rows start at their strides; padding is filled and, for 1 bit, inverted.
        {{255, 0, 9, 0, 255, 9}, 2, 2, 3, 2, 1, {0xFE, 0xFF, 0xFD, 0xFF}},
        // Depths other than 1 and 4, and strides too short, leave the output alone.
        {{255, 0}, 2, 1, 2, 1, 2, {0x77}},
        {{255, 0, 0}, 3, 1, 3, 1, 4, {0x77}},
        {{255, 0}, 2, 1, 1, 1, 1, {0x77}},
    };
    for (const Case& c : cases) {
        // The 0x77 fill reveals whether edsPack wrote anything, which the refused cases rely on.
        std::vector<uint8_t> out(c.want.size(), 0x77);
        edsPack(c.width, c.rows, c.inStride, c.outStride, c.in.data(), out.data(), c.bits);
        EXPECT_EQ(out, c.want) << c.width << "x" << c.rows << " at " << c.bits;
    }
}

TEST(Eds, BandBitsByTable) {
    // Depths 1, 2 and 4 share the 8-bit container, while 24 and 32 keep their own. Being a
    // multiple of 8 is not enough: 16 and 48 give 0, as do zero and negative depths.
    const int32_t cases[][2] = {{1, 8}, {2, 8}, {4, 8}, {8, 8}, {24, 24}, {32, 32}, {16, 0}, {0, 0}, {3, 0}, {48, 0}, {-8, 0}};
    for (const auto& c : cases) EXPECT_EQ(edsContainerBits(c[0]), c[1]) << c[0];
}

}  // namespace
