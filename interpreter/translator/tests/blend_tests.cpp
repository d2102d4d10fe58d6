// Smooth shades: the ramp text, the operand and call lines, flat ramps as
// fills, the sampled ramps' two forms, and what is written run by gs through
// the blend procset's emulation.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "colour.h"
#include "graphics.h"
#include "xlatblend.h"
#include "xlatfixture.h"
#include "xlatprocsets.h"
#include "xlatregister.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Out;

const float kMatrix[6] = {100, 0, 0, 100, 50, 50};

struct Emitted {
    int err;
    std::string text;
    int32_t procsets;
};

Emitted emit(const char* options, const void* colours, int64_t steps, int32_t kind, uint32_t family,
             const char* shape = "linear", int64_t leadIn = 0, int separations = 0) {
    Out out(options);
    out.dev.transferIndex = out.dev.halftoneIndex = -1;
    out.dev.written.transfer = out.dev.written.halftone = -1;
    out.dev.separations = uint8_t(separations);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = identity[k];
    ColourRecord c{};
    c.family = family;
    Emitted e;
    e.err = xlatEmitBlend(&out.dev, colours, steps, kind, &c, 0, kMatrix, shape, leadIn);
    e.procsets = out.state->procsets;
    e.text = out.bytes();
    return e;
}

std::vector<uint8_t> samples(size_t n, uint8_t (*f)(size_t)) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = f(i);
    return v;
}

const float kGreyRamp[2] = {0.2f, 0.6f};
const float kFlatGrey[2] = {0.5f, 0};
const float kNanGrey[2] = {NAN, 0};
const float kRgb[6] = {1, 0, 0, -1, 1, 0};
const float kCmyk[8] = {0, 0, 0, 0, 1, 0, 0, 1};
const std::vector<uint8_t> kEqual = samples(100, [](size_t) { return uint8_t(128); });
const std::vector<uint8_t> kAlternating = samples(100, [](size_t i) { return uint8_t(i % 2 ? 255 : 0); });
const std::vector<uint8_t> kHalves = samples(100, [](size_t i) { return uint8_t(i < 50 ? 0 : 255); });

TEST(XlatBlend, PageText) {
    const struct {
        const char* name;
        const void* colours;
        int64_t steps;
        int32_t kind;
        uint32_t family;
        const char* shape;
        std::string text;
        bool procset;
    } cases[] = {
        {"grey linear ramp", kGreyRamp, 256, 0, FAM_GRAY, "linear",
         "[0.2 0.6]\n 0 g 256 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n", true},
        {"no change is a flat fill", kFlatGrey, 256, 0, FAM_GRAY, "linear",
         "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n0.5 g\nf\n", false},
        {"RGB ramp", kRgb, 20, 1, FAM_RGB, "radial",
         "[1 0 0 -1 1 0]\n 0 0 0 r 20 /log 3 0 [100 0 0 100 50 50 ]/radial blnd\n", true},
        {"CMYK ramp", kCmyk, 10, 7, FAM_CMYK, "square",
         "[0 0 0 0 1 0 0 1]\n 0 0 0 1 k 10 /double 4 0 [100 0 0 100 50 50 ]/square blnd\n", true},
        {"an unknown kind has no name", kGreyRamp, 5, 12, FAM_GRAY, "unknown_blend_shape",
         "[0.2 0.6]\n 0 g 5 / 1 0 [100 0 0 100 50 50 ]/unknown_blend_shape blnd\n", true},
        {"a start that is no number fills black", kNanGrey, 256, 0, FAM_GRAY, "linear",
         "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n0 g\nf\n", false},
        {"100 equal samples are a flat fill", kEqual.data(), 100, 8, FAM_GRAY, "linear",
         "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n0.502 g\nf\n", false},
    };
    for (const auto& c : cases) {
        const Emitted e = emit("xlat;level3", c.colours, c.steps, c.kind, c.family, c.shape);
        EXPECT_EQ(e.err, 0) << c.name;
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ((e.procsets & 0x8) != 0, c.procset) << c.name;
    }
}

// Run-length coding is used only when it is shorter than the raw samples.
TEST(XlatBlend, SampledRampForms) {
    const Emitted alternating = emit("xlat;level3", kAlternating.data(), 100, 8, FAM_GRAY);
    EXPECT_NE(alternating.text.find("\n 0 g 100 /custom 1 0 ["), std::string::npos) << alternating.text;
    EXPECT_EQ(alternating.text.find("custom2"), std::string::npos);
    EXPECT_EQ(alternating.text.rfind("<~", 0), 0u) << alternating.text;
    const Emitted halves = emit("xlat;level3", kHalves.data(), 100, 8, FAM_GRAY);
    EXPECT_NE(halves.text.find("\n 0 g 100 /custom2 1 0 ["), std::string::npos) << halves.text;
    // Level 1: hexadecimal, the packed samples 0xCF 00 0xCF FF.
    const Emitted hex = emit("xlat;level1", kHalves.data(), 100, 8, FAM_GRAY);
    EXPECT_EQ(hex.text.rfind("<cf00cfff>\n", 0), 0u) << hex.text;
}

TEST(XlatBlend, PackedSamples) {
    const struct {
        std::string samples;
        size_t k;
        std::string packed;
    } cases[] = {
        {"AAA", 1, "\xfe" "A"},
        {"AB", 1, std::string("\x01", 1) + "AB"},
        {"ABCCC", 1, std::string("\x01", 1) + "AB\xfe" "C"},
        {"AABBB", 1, std::string("\x01", 1) + "AA\xfe" "B"},
        {std::string(129, 'A'), 1, std::string("\x81" "A\x00" "A", 4)},
        {std::string(130, 'A'), 1, "\x81" "A\x01" "AA"},
        {"xyxyxyab", 2, "\xfe" "xy" + std::string("\x00", 1) + "ab"},
        {"xyxzxyxz", 2, std::string("\x03", 1) + "xyxzxyxz"},
    };
    for (const auto& c : cases) {
        const std::string got = xlatPackBlendSamples(reinterpret_cast<const uint8_t*>(c.samples.data()),
                                                     c.samples.size() / c.k, c.k);
        EXPECT_EQ(got, c.packed) << c.samples.substr(0, 12) << " x" << c.samples.size();
    }
    // 200 literals: records of at most 128 samples.
    std::string literal;
    for (int i = 0; i < 200; ++i) literal += char(i);
    const std::string got = xlatPackBlendSamples(reinterpret_cast<const uint8_t*>(literal.data()), 200, 1);
    ASSERT_EQ(got.size(), 202u);
    EXPECT_EQ(uint8_t(got[0]), 127);
    EXPECT_EQ(uint8_t(got[129]), 71);
}

TEST(XlatBlend, LeadInRepeatsTheFirstSample) {
    const uint8_t four[4] = {10, 20, 30, 40};
    const Emitted e = emit("xlat;level1", four, 4, 8, FAM_GRAY, "radial", 2);
    EXPECT_EQ(e.text.rfind("<0a0a0a14>\n 0 g 4 /custom 1 0 [", 0), 0u) << e.text;
    const Emitted all = emit("xlat;level1", four, 4, 8, FAM_GRAY, "radial", 9);
    EXPECT_EQ(all.text.rfind("50 50 m", 0), 0u) << all.text;  // every sample the first: flat
}

// Counts outside 32 bits, and what this output does not take, write nothing.
TEST(XlatBlend, NothingWritten) {
    const struct {
        const char* name;
        int64_t steps, leadIn;
        uint32_t family;
        int separations;
    } cases[] = {
        {"no steps", 0, 0, FAM_GRAY, 0},
        {"negative steps", -3, 0, FAM_GRAY, 0},
        {"steps over 32 bits", int64_t(1) << 31, 0, FAM_GRAY, 0},
        {"steps x components over 32 bits", int64_t(1) << 30, 0, FAM_CMYK, 0},
        {"negative lead-in", 16, -1, FAM_GRAY, 0},
        {"lead-in over 32 bits", 16, int64_t(1) << 32, FAM_GRAY, 0},
        {"two components", 16, 0, 2, 0},
        {"a Separation colour on composite output", 16, 0, FAM_SEPARATION | 4, 0},
    };
    const float ramp[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    for (const auto& c : cases) {
        const Emitted e = emit("xlat;level3", ramp, c.steps, 0, c.family, "linear", c.leadIn, c.separations);
        EXPECT_EQ(e.err, 0) << c.name;
        EXPECT_EQ(e.text, "") << c.name;
    }
}

// A blend on one plate of separations output.
Emitted emitOnPlate(const void* colours, int64_t steps, int32_t kind, uint32_t family, int32_t plateCode,
                    const char* plateName, const char* colorant = nullptr, bool overprint = false) {
    Out out("xlatsep;level1");  // hexadecimal samples
    out.dev.transferIndex = out.dev.halftoneIndex = -1;
    out.dev.written.transfer = out.dev.written.halftone = -1;
    out.dev.separations = 1;
    out.dev.plateCode = plateCode;
    std::snprintf(out.state->plateName, sizeof out.state->plateName, "%s", plateName);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = identity[k];
    if (overprint) out.job.run("true setoverprint");
    ColourRecord c{};
    c.family = family;
    VmValue name = VM_NULL;
    if (colorant) name = out.eval(std::string("/") + colorant);
    c.colorantName = name;
    Emitted e;
    e.err = xlatEmitBlend(&out.dev, colours, steps, kind, &c, 0, kMatrix, "linear", 0);
    e.procsets = out.state->procsets;
    e.text = out.bytes();
    if (colorant) objRelease(out.ctx(), name);
    return e;
}

// Each plate gets its own share of the ramp as grey (1 - ink).
TEST(XlatBlend, SeparationsPlates) {
    const float redToGreen[6] = {1, 0, 0, -1, 1, 0};  // magenta ink 1 to 0
    const float spot[2] = {0.3f, 0.5f};
    const uint8_t cmykSamples[8] = {0, 40, 0, 0, 0, 200, 0, 0};
    const uint8_t greySamples[3] = {0, 100, 255};
    const char* const square = "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n";
    const struct {
        const char* name;
        const void* colours;
        int64_t steps;
        int32_t kind;
        uint32_t family;
        int32_t plateCode;
        const char* plateName;
        const char* colorant;
        bool overprint;
        std::string text;
    } cases[] = {
        {"RGB on magenta", redToGreen, 20, 0, FAM_RGB, 5, "Magenta", nullptr, false,
         "[0 1]\n 0 g 20 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"RGB on yellow", redToGreen, 20, 0, FAM_RGB, 6, "Yellow", nullptr, false, std::string(square) + "0 g\nf\n"},
        {"CMYK on black", kCmyk, 10, 0, FAM_CMYK, 7, "Black", nullptr, false,
         "[1 -1]\n 0 g 10 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"grey on black", kGreyRamp, 256, 0, FAM_GRAY, 7, "Black", nullptr, false,
         "[0.2 0.6]\n 0 g 256 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"grey on cyan is white", kGreyRamp, 256, 0, FAM_GRAY, 4, "Cyan", nullptr, false,
         std::string(square) + "1 g\nf\n"},
        {"CMYK on a spot plate knocks out", kCmyk, 10, 0, FAM_CMYK, -1, "Gold", nullptr, false, "1 g cl f\n"},
        {"CMYK on a spot plate with overprint", kCmyk, 10, 0, FAM_CMYK, -1, "Gold", nullptr, true, ""},
        {"spot on its plate", spot, 16, 0, FAM_SEPARATION | 4, -1, "Gold", "Gold", false,
         "[0.7 -0.5]\n 0 g 16 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"All on any plate", spot, 16, 0, FAM_SEPARATION | 4, 5, "Magenta", "All", false,
         "[0.7 -0.5]\n 0 g 16 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"spot on another plate", spot, 16, 0, FAM_SEPARATION | 4, 5, "Magenta", "Gold", false, "1 g cl f\n"},
        {"CMYK samples on magenta", cmykSamples, 2, 8, FAM_CMYK, 5, "Magenta", nullptr, false,
         "<d737>\n 0 g 2 /custom 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"grey samples on black", greySamples, 3, 8, FAM_GRAY, 7, "Black", nullptr, false,
         "<0064ff>\n 0 g 3 /custom 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
    };
    for (const auto& c : cases) {
        const Emitted e = emitOnPlate(c.colours, c.steps, c.kind, c.family, c.plateCode, c.plateName, c.colorant,
                                      c.overprint);
        EXPECT_EQ(e.err, 0) << c.name;
        EXPECT_EQ(e.text, c.text) << c.name;
    }
}

// A spot the separations device prints no plate for goes to the process
// plates as its CMYK equivalent (Gold: 0 0.3 1 0) times the tint ramp.
TEST(XlatBlend, SpotWithoutAPlateGoesToTheProcessPlates) {
    const float tints[2] = {0.2f, 0.5f};
    const uint8_t tintSamples[2] = {0, 200};
    const char* const square = "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n";
    const struct {
        const void* colours;
        int32_t kind;
        int32_t plateCode;
        const char* plateName;
        std::string text;
    } cases[] = {
        {tints, 0, 6, "Yellow", "[0.8 -0.5]\n 0 g 16 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {tints, 0, 5, "Magenta", "[0.94 -0.15]\n 0 g 16 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {tints, 0, 4, "Cyan", std::string(square) + "1 g\nf\n"},
        {tintSamples, 8, 5, "Magenta", "<ffc3>\n 0 g 2 /custom 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {tints, 0, -1, "Silver", "1 g cl f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plateName);
        Out out("xlatsep;level1");
        out.dev.transferIndex = out.dev.halftoneIndex = -1;
        out.dev.written.transfer = out.dev.written.halftone = -1;
        out.dev.separations = 1;
        out.dev.plateCode = c.plateCode;
        std::snprintf(out.state->plateName, sizeof out.state->plateName, "%s", c.plateName);
        for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = k == 0 || k == 3;
        // The plates the device prints: the process four and Silver.
        VmValue plates[6] = {};
        const char* const plateNames[5] = {"/Cyan", "/Magenta", "/Yellow", "/Black", "/Silver"};
        for (int i = 0; i < 5; ++i) plates[i] = out.eval(plateNames[i]);
        PageDeviceRecord pd{};
        pd.separationOrder = plates;
        out.dev.playedPd = &pd;
        const float gold[4] = {0, 0.3f, 1, 0};
        int32_t index = -1;
        ASSERT_EQ(xlatRegisterSpot(&out.dev, reinterpret_cast<const uint8_t*>("Gold"), 4, gold, nullptr, &index), 0);
        ColourRecord colour{};
        colour.family = FAM_SEPARATION | 4;
        colour.colorantName = out.eval("/Gold");
        colour.space = out.eval("[/Separation /Gold /DeviceCMYK {dup 0 mul exch dup 0.3 mul exch 1 mul 0}]");
        const int e = xlatEmitBlend(&out.dev, c.colours, c.kind == 8 ? 2 : 16, c.kind, &colour, 0, kMatrix, "linear", 0);
        EXPECT_EQ(e, 0);
        EXPECT_EQ(out.bytes(), c.text);
        objRelease(out.ctx(), colour.colorantName);
        objRelease(out.ctx(), colour.space);
        for (int i = 0; i < 5; ++i) objRelease(out.ctx(), plates[i]);
        out.dev.playedPd = nullptr;
    }
}

// On a plate an HSB ramp goes as its samples (the interpreter's, between
// two CMYK colours), each the plate's share: magenta to yellow runs the
// magenta plate from full ink to none and the yellow plate the other way.
TEST(XlatBlend, HsbRampsOnAPlateAreItsSamples) {
    // (start, increment per step) of C, M, Y and K over 20 steps.
    const float magentaToYellow[8] = {0, 0, 1, -1.0f / 19, 0, 1.0f / 19, 0, 0};
    for (int32_t kind : {3, 5}) {
        SCOPED_TRACE(kind);
        for (const auto& [code, name, first, last] :
             {std::tuple{5, "Magenta", 0x00, 0xff}, std::tuple{6, "Yellow", 0xff, 0x00}}) {
            SCOPED_TRACE(name);
            const Emitted e = emitOnPlate(magentaToYellow, 20, kind, FAM_CMYK, code, name);
            EXPECT_EQ(e.err, 0);
            // Hexadecimal light levels, raw ("custom") or run-length coded ("custom2").
            ASSERT_EQ(e.text.substr(0, 1), "<") << e.text;
            const size_t end = e.text.find('>');
            ASSERT_NE(end, std::string::npos) << e.text;
            std::vector<uint8_t> data;
            for (size_t i = 1; i + 1 < end; i += 2) data.push_back(uint8_t(std::stoi(e.text.substr(i, 2), nullptr, 16)));
            const bool packed = e.text.find(" /custom2 ") != std::string::npos;
            std::vector<uint8_t> levels;
            for (size_t i = 0; packed && i < data.size();) {
                const uint8_t c = data[i++];
                if (c < 128) {
                    for (int j = 0; j <= c && i < data.size(); ++j) levels.push_back(data[i++]);
                } else if (i < data.size()) {
                    levels.insert(levels.end(), size_t(257 - c), data[i++]);
                }
            }
            if (!packed) levels = data;
            ASSERT_EQ(levels.size(), 20u) << e.text;
            EXPECT_EQ(levels.front(), first) << e.text;
            EXPECT_EQ(levels.back(), last) << e.text;
            EXPECT_EQ(e.text.substr(end), std::string(">\n 0 g 20 /") + (packed ? "custom2" : "custom") +
                                              " 1 0 [100 0 0 100 50 50 ]/linear blnd\n");
        }
    }
}

// The sampled transfers of the state take the ramp's ends (analytic ramps) or every sample: on the
// magenta plate the magenta table, on composite output gray's or each CMYK component's (through
// its complement). A state marked without transfers, or a colorant without a table, keeps the ramp.
TEST(XlatBlend, TransfersTakeTheRamp) {
    const float redToGreen[6] = {1, 0, 0, -1, 1, 0};  // magenta ink 1 to 0: light levels 0 to 1
    const uint8_t greySamples[3] = {0, 100, 255};
    const struct {
        const char* name;
        bool plate;
        int32_t plateCode;
        const char* plateName;
        const void* colours;
        int64_t steps;
        int32_t kind;
        uint32_t family;
        int slot;          // the table's slot: 12 + the process index
        bool inverse;      // 255 - v, else v / 2 (255 gives 127)
        bool noTransfer;   // the state says no transfer applies
        std::string text;
        bool preserve = false;  // the output keeps the transfers: the printer applies them
    } cases[] = {
        {"RGB on magenta, halved", true, 5, "Magenta", redToGreen, 20, 0, FAM_RGB, 17, false, false,
         "[0 0.4980392]\n 0 g 20 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"another plate's table is not magenta's", true, 5, "Magenta", redToGreen, 20, 0, FAM_RGB, 16, false, false,
         "[0 1]\n 0 g 20 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"no transfer in the state", true, 5, "Magenta", redToGreen, 20, 0, FAM_RGB, 17, false, true,
         "[0 1]\n 0 g 20 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"grey samples on black, halved", true, 7, "Black", greySamples, 3, 8, FAM_GRAY, 19, false, false,
         "<00327f>\n 0 g 3 /custom 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"grey inverted", false, 0, "", kGreyRamp, 256, 0, FAM_GRAY, 15, true, false,
         "[0.8 -0.6]\n 0 g 256 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"cyan halved through its complement", false, 0, "", kCmyk, 10, 0, FAM_CMYK, 16, false, false,
         "[0.50196 0 0 0 0.4980392 0 0 1]\n 0 0 0 1 k 10 /linear 4 0 [100 0 0 100 50 50 ]/linear blnd\n"},
        {"transfers kept in the output", false, 0, "", kGreyRamp, 256, 0, FAM_GRAY, 15, true, false,
         "[0.2 0.6]\n 0 g 256 /linear 1 0 [100 0 0 100 50 50 ]/linear blnd\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out(c.plate ? "xlatsep;level1" : c.preserve ? "xlat;level3;preservetransfers" : "xlat;level3");
        out.dev.transferIndex = out.dev.halftoneIndex = -1;
        out.dev.written.transfer = out.dev.written.halftone = -1;
        out.dev.separations = c.plate ? 1 : 0;
        out.dev.plateCode = c.plateCode;
        std::snprintf(out.state->plateName, sizeof out.state->plateName, "%s", c.plateName);
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = identity[k];
        ASSERT_EQ(gsSetParamCache(out.ctx(), c.slot, 256, 0), 1);
        GsState* gs = gsCurrent(out.ctx());
        uint8_t* t = paramEntryBytes(gsParamEntry(gs->params, c.slot));
        for (int v = 0; v < 256; ++v) t[v] = uint8_t(c.inverse ? 255 - v : v / 2);
        if (c.noTransfer) gs->stateFlags |= SF_NOTRANSFER;
        else gs->stateFlags &= ~uint32_t(SF_NOTRANSFER);
        ColourRecord colour{};
        colour.family = c.family;
        EXPECT_EQ(xlatEmitBlend(&out.dev, c.colours, c.steps, c.kind, &colour, 0, kMatrix, "linear", 0), 0);
        EXPECT_EQ(out.bytes(), c.text);
    }
}

TEST(XlatBlend, ShapeNames) {
    EXPECT_STREQ(xlatBlendShapeName(0), "radial");
    EXPECT_STREQ(xlatBlendShapeName(1), "square");
    EXPECT_STREQ(xlatBlendShapeName(2), "diamond");
    EXPECT_STREQ(xlatBlendShapeName(5), "unknown_blend_shape");
    EXPECT_STREQ(xlatBlendShapeName(-1), "unknown_blend_shape");
}

std::string procsetText(int id, const char* options) {
    Out out(options);
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, id), 0);
    return out.bytes();
}

// The grey levels gs paints at 72 dpi on a 200 x 200 page, rows from the top.
std::vector<uint8_t> gsGrey(const std::string& program, int* status) {
    const std::string base = "/tmp/xlatblend-" + std::to_string(::getpid());
    std::ofstream(base + ".ps", std::ios::binary) << program;
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -dDEVICEWIDTHPOINTS=200 "
                            "-dDEVICEHEIGHTPOINTS=200 -dFIXEDMEDIA -sOutputFile=" + base + ".pgm " + base + ".ps > " +
                            base + ".log 2>&1";
    *status = std::system(cmd.c_str());
    std::ifstream in(base + ".pgm", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".ps").c_str());
    std::remove((base + ".pgm").c_str());
    std::remove((base + ".log").c_str());
    // "P5", a comment line, the size and the maximum, then the rows.
    if (data.size() < 40000 || data.compare(0, 3, "P5\n") != 0) return {};
    const size_t sizeAt = data.find("\n200 200\n255\n");
    if (sizeAt == std::string::npos || data.size() - (sizeAt + 13) != 40000) return {};
    return std::vector<uint8_t>(data.begin() + long(sizeAt + 13), data.end());
}

// What the emitter writes, painted by gs through the emulation of both
// levels: the ramp runs from the start on the left to the end on the right,
// sampled ramps raw and packed alike, nothing outside the blend's square.
TEST(XlatBlend, EmulationPaintsTheRamp) {
    const float ramp[2] = {0, 1};
    struct Probe {
        int x, grey;
    };
    const struct {
        const char* name;
        const void* colours;
        int64_t steps;
        int32_t kind;
        std::vector<Probe> probes;  // along y 100; -1: black or white by the sample's parity
    } cases[] = {
        {"analytic", ramp, 256, 0, {{55, 13}, {100, 128}, {145, 242}}},
        // The second number is the change over the ramp: 0.2 to 0.8.
        {"a start and a change", kGreyRamp, 256, 0, {{55, 59}, {100, 128}, {145, 197}}},
        {"raw samples", kAlternating.data(), 100, 8, {{60, -1}, {75, -1}, {120, -1}, {140, -1}}},
        {"packed samples", kHalves.data(), 100, 8, {{55, 0}, {95, 0}, {105, 255}, {145, 255}}},
    };
    for (const int id : {XLAT_PS_BLEND_EMULATION, XLAT_PS_BLEND_LEVEL3_EMULATION}) {
        const std::string head = procsetText(XLAT_PS_BASIC, "xlat;level3") + procsetText(id, "xlat;level3");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kXlatProcsets[id].name) + " " + c.name);
            const Emitted e = emit("xlat;level3", c.colours, c.steps, c.kind, FAM_GRAY);
            int status = -1;
            const std::vector<uint8_t> grey = gsGrey(head + "Transdict begin ps\n" + e.text + "pr end showpage\n", &status);
            ASSERT_EQ(status, 0) << e.text;
            ASSERT_EQ(grey.size(), 40000u);
            auto at = [&](int x, int y) { return int(grey[size_t(199 - y) * 200 + size_t(x)]); };
            EXPECT_EQ(at(20, 100), 255);   // left of the square
            EXPECT_EQ(at(180, 100), 255);  // right of it
            EXPECT_EQ(at(100, 20), 255);   // below it
            for (const Probe& p : c.probes) {
                // The square spans x 50 to 150: one sample per unit.
                const int expected = p.grey >= 0 ? p.grey : ((p.x - 50) % 2 ? 255 : 0);
                EXPECT_NEAR(at(p.x, 100), expected, 12) << "x " << p.x;
            }
        }
    }
}

// A blend in a Separation colour on composite output.
struct SeparationBlend {
    int err;
    std::string text;
    int32_t procsets;
    std::string spots;   // the keys of the spots it used
    int32_t spacesUsed;  // the Transspaces entries it used
};

const char* const kGoldSpot = "[/Separation (Gold) /DeviceCMYK {0 0.3 1 0 stdtinttransform} bind]";
// Not a multiple of one CMYK equivalent: kept as the space itself.
const char* const kGoldSpace = "[/Separation (Gold) /DeviceCMYK {dup dup mul 0.3 mul exch 0 exch 0}]";

SeparationBlend emitSeparation(const char* options, const char* space, uint32_t family, const void* colours,
                               int64_t steps, int32_t kind, const char* colorant = "/Gold") {
    Out out(options);
    out.dev.transferIndex = out.dev.halftoneIndex = -1;
    out.dev.written.transfer = out.dev.written.halftone = -1;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = identity[k];
    for (int k = 0; k < 3; ++k) out.dev.fillIndex[k] = -1;
    ColourRecord c{};
    c.family = family;
    c.space = out.eval(space);
    c.colorantName = out.eval(colorant);
    SeparationBlend r;
    r.err = xlatEmitBlend(&out.dev, colours, steps, kind, &c, 0, kMatrix, "linear", 0);
    r.text = out.bytes();
    r.procsets = out.state->procsets;
    for (int32_t k = 0; k < out.state->spotCount; ++k)
        if (out.state->spots[k].used)
            r.spots += std::string(reinterpret_cast<const char*>(out.state->spots[k].key), out.state->spots[k].keyLength) + ";";
    r.spacesUsed = 0;
    for (int32_t k = 0; k < out.state->spaceCount; ++k) r.spacesUsed += out.state->spaces[k].used ? 1 : 0;
    // The blend's registration leaves the fill colour's own indices.
    EXPECT_EQ(out.dev.fillIndex[0], -1);
    EXPECT_EQ(out.dev.fillIndex[2], -1);
    objRelease(out.ctx(), c.space);
    objRelease(out.ctx(), c.colorantName);
    return r;
}

// A custom colour is painted with cblnd and its spot's key, another Separation with rblnd and its
// Transspaces key, in the call's order "ramp n /kind key split matrix /shape"; one tint is the
// square filled in that colour; below level 2 a Separation has no resource.
TEST(XlatBlend, SeparationOnCompositeOutput) {
    const uint32_t spot = FAM_SEPARATION | FAM_STDTINT | 4, plain = FAM_SEPARATION | 4;
    const float ramp[2] = {0, 1}, part[2] = {0.2f, 0.6f}, flat[2] = {0.6f, 0};
    const char* const square = "50 50 m\n150 50 l\n150 150 l\n50 150 l\nC\n";
    const struct {
        const char* name;
        const char* options;
        const char* space;
        uint32_t family;
        const void* colours;
        int64_t steps;
        int32_t kind;
        std::string text;
        const char* spots;
        int32_t spaces;
    } cases[] = {
        {"custom colour", "xlat;level3", kGoldSpot, spot, ramp, 64, 0,
         "[0 1]\n64 /linear(Gold)0 [100 0 0 100 50 50 ]/linear cblnd\n", "Gold;", 0},
        {"custom colour at level 2", "xlat;level2", kGoldSpot, spot, ramp, 64, 1,
         "[0 1]\n64 /log(Gold)0 [100 0 0 100 50 50 ]/linear cblnd\n", "Gold;", 0},
        {"custom colour at level 1", "xlat;level1", kGoldSpot, spot, ramp, 64, 1, "", "", 0},
        {"another Separation", "xlat;level3", kGoldSpace, plain, part, 16, 0,
         "[0.2 0.6]\n16 /linear /S0 0 [100 0 0 100 50 50 ]/linear rblnd\n", "", 1},
        {"another Separation at level 1", "xlat;level1", kGoldSpace, plain, part, 16, 0, "", "", 0},
        {"one tint of a spot", "xlat;level3", kGoldSpot, spot, flat, 64, 0, std::string(square) + "0.6(Gold)cc\nf\n",
         "Gold;", 0},
        {"one tint of a space", "xlat;level3", kGoldSpace, plain, flat, 64, 0,
         std::string(square) + "/S0 tsscs 0.6 setcolor\nf\n", "", 1},
        {"equal tint samples", "xlat;level3", kGoldSpot, spot, kEqual.data(), 100, 8,
         std::string(square) + "0.502(Gold)cc\nf\n", "Gold;", 0},
        {"an HSB kind", "xlat;level3", kGoldSpot, spot, ramp, 64, 3, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SeparationBlend e = emitSeparation(c.options, c.space, c.family, c.colours, c.steps, c.kind);
        EXPECT_EQ(e.err, 0);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.spots, c.spots);
        EXPECT_EQ(e.spacesUsed, c.spaces);
        // The custom-colour procsets, and the blend's own where a ramp is written.
        if (!c.text.empty()) {
            EXPECT_TRUE(e.procsets & 0x80);
            EXPECT_EQ((e.procsets & 0x8) != 0, c.text.find("blnd") != std::string::npos);
        }
    }
    // Sampled tints keep their bytes (0 is no ink) with the key after the kind.
    const SeparationBlend sampled = emitSeparation("xlat;level2", kGoldSpot, spot, kAlternating.data(), 100, 8);
    EXPECT_EQ(sampled.text.rfind("<~!<3'!!<3'!", 0), 0u) << sampled.text;
    EXPECT_NE(sampled.text.find(">\n100 /custom(Gold)0 [100 0 0 100 50 50 ]/linear cblnd\n"), std::string::npos)
        << sampled.text;
    // The colorant "All" is a spot of every plate.
    const SeparationBlend all =
        emitSeparation("xlat;level3", "[/Separation /All /DeviceCMYK {dup dup dup}]", FAM_SEPARATION | 4, ramp, 8, 0, "/All");
    EXPECT_EQ(all.text, "[0 1]\n8 /linear(All)0 [100 0 0 100 50 50 ]/linear cblnd\n");
}

// What the emitter writes for the two Separation blends, run by gs through the procsets (the band
// emulation, and the level 3 one), paints as gs paints the same ramp as an axial shading in the
// same Separation space.
TEST(XlatBlend, SeparationBlendsPaintInTheirSpace) {
    const float ramp[2] = {0.1f, 0.8f};
    // The custom colour's space as gs can run it (it has no stdtinttransform).
    const std::string spotSpace = "[/Separation (Gold) /DeviceCMYK {dup 0 mul exch dup 0.3 mul exch dup 1 mul exch 0 mul}]";
    const struct {
        const char* name;
        const char* jobSpace;   // the space the blend's colour is in
        uint32_t family;
        const char* resources;  // what the document's set-up defines for it
    } cases[] = {
        {"cblnd", kGoldSpot, FAM_SEPARATION | FAM_STDTINT | 4,
         "/Transspots 2 dict def Transspots (Gold) [0 0.3 1 0 (Gold)] put"},
        {"rblnd", kGoldSpace, FAM_SEPARATION | 4,
         "/Transspaces 2 dict def Transspaces /S0 [/Separation (Gold) /DeviceCMYK {dup dup mul 0.3 mul exch 0 exch 0}] put"},
    };
    for (const int blend : {XLAT_PS_BLEND_EMULATION, XLAT_PS_BLEND_LEVEL3_EMULATION}) {
        const int custom = blend == XLAT_PS_BLEND_EMULATION ? XLAT_PS_CUSTOM_COLOUR_BLEND_EMULATION
                                                            : XLAT_PS_CUSTOM_COLOUR_BLEND_LEVEL3_EMULATION;
        const std::string head = procsetText(XLAT_PS_BASIC, "xlat;level3") + procsetText(blend, "xlat;level3") +
                                 procsetText(XLAT_PS_CUSTOM_COLOUR, "xlat;level3") + procsetText(custom, "xlat;level3");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kXlatProcsets[custom].name) + " " + c.name);
            const SeparationBlend e = emitSeparation("xlat;level3", c.jobSpace, c.family, ramp, 256, 0);
            ASSERT_NE(e.text.find(c.name), std::string::npos) << e.text;
            const std::string doc = head + "Transdict begin " + c.resources + " ps\n" + e.text + "pr end showpage\n";
            const std::string jobSpace = (c.family & FAM_STDTINT) ? spotSpace : c.jobSpace;
            const std::string source = "50 50 translate 100 100 scale 0 0 1 1 rectclip << /ShadingType 2 /ColorSpace " +
                                       jobSpace + " /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] "
                                       "/C0 [0.1] /C1 [0.9] /N 1 >> >> shfill showpage\n";
            const std::vector<xlattest::Raster> a = xlattest::gsRender(doc, 72), b = xlattest::gsRender(source, 72);
            ASSERT_EQ(a.size(), 1u) << doc;
            ASSERT_EQ(b.size(), 1u);
            EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 35.0) << doc;
        }
    }
}

// A job whose blends are in Separation colours (the interpreter's own blend operator with spot
// names of the job's Transspots, whose spaces are a custom colour and another Separation): the blends reach the output whole, past
// the page recorder, written as cblnd and rblnd after their ramps, and the translation paints as
// gs paints the same ramps as axial shadings in those spaces.
TEST(XlatBlend, SeparationBlendsOfAJob) {
    // The custom colour's space as this interpreter makes it (the standard tint transform) and as gs can run it.
    const std::string own = "[5 1 roll /stdtinttransform load] cvx";
    const std::string plain = "{dup 0 mul exch dup 0.3 mul exch dup 1 mul exch 0 mul}";
    const std::string other = "{dup dup mul 0.3 mul exch 0 exch 0}";
    // (Ochre's space has a tint transform of its own.)
    const std::string setup = "/setcustomimagecolorspace {dup 4 get (Ochre) eq {pop [/Separation (Ochre) /DeviceCMYK " +
                              other + "]} {aload pop /n exch def " + own +
                              " /t exch def [/Separation n /DeviceCMYK /t load]} ifelse setcolorspace} def "
                              "/Transspots << (Gold) [0 0.3 1 0 (Gold)] (Ochre) [0 0.3 0 0 (Ochre)] >> def ";
    const std::string page =
        "[0 0.015625] 65 /linear (Gold) 0 [300 0 0 200 100 100] /linear ##_tulnblend_## "
        "[0.2 0.0125] 65 /linear (Ochre) 0 [300 0 0 200 100 400] /linear ##_tulnblend_## showpage";
    const auto axial = [](const std::string& space, const char* box, const char* c0, const char* c1) {
        return std::string("gsave ") + box + " 0 0 1 1 rectclip << /ShadingType 2 /ColorSpace " + space +
               " /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [" + c0 + "] /C1 [" + c1 +
               "] /N 1 >> >> shfill grestore ";
    };
    const std::string gsJob = axial("[/Separation (Gold) /DeviceCMYK " + plain + "]", "100 100 translate 300 200 scale", "0", "1") +
                              axial("[/Separation (Ochre) /DeviceCMYK " + other + "]", "100 400 translate 300 200 scale", "0.2", "1") +
                              "showpage";
    for (const char* items : {"level3", "level2"}) {
        SCOPED_TRACE(items);
        const std::string doc = xlattest::translateJob(setup + page, items);
        const std::string body = xlattest::pageBody(doc);
        EXPECT_NE(body.find("[0 1]\n65 /linear(Gold)0 [300 0 0 200 100 100 ]/linear cblnd\n"), std::string::npos) << body;
        EXPECT_NE(body.find("[0.2 0.8]\n65 /linear /S0 0 [300 0 0 200 100 400 ]/linear rblnd\n"), std::string::npos) << body;
        EXPECT_EQ(body.find("img"), std::string::npos) << body;
        xlattest::expectValidDocument(doc);
        xlattest::expectRendersLikeTheJob("", doc, gsJob);
    }
    // Tint samples go down as they are: five bands of the spot.
    const std::string sampled = setup + "<00408040ff> 5 /custom (Gold) 0 [250 0 0 100 100 600] /linear ##_tulnblend_## showpage";
    std::string bands;
    for (int k = 0; k < 5; ++k) {
        const char* tints[] = {"0", "0.251", "0.502", "0.251", "1"};
        bands += std::string("[/Separation (Gold) /DeviceCMYK ") + plain + "] setcolorspace " + tints[k] + " setcolor " +
                 std::to_string(100 + 50 * k) + " 600 50 100 rectfill ";
    }
    const std::string doc = xlattest::translateJob(sampled, "level3");
    EXPECT_NE(xlattest::pageBody(doc).find("5 /custom(Gold)0 [250 0 0 100 100 600 ]/linear cblnd\n"), std::string::npos)
        << xlattest::pageBody(doc);
    xlattest::expectRendersLikeTheJob("", doc, bands + "showpage");
    // Level 1 has no Separation spaces: the blends are painted as the recorder paints them.
    const std::string level1 = xlattest::pageBody(xlattest::translateJob(setup + page, "level1"));
    EXPECT_EQ(level1.find("blnd"), std::string::npos) << level1;
}
}  // namespace

// Square and diamond blends painted by the emulation of both levels: bands
// shrinking to the centre of the blend's square, each its own shape.
TEST(XlatBlend, EmulationPaintsSquaresAndDiamonds) {
    struct Probe {
        int x, y, grey;
    };
    const struct {
        const char* shape;
        std::vector<Probe> probes;
    } cases[] = {
        // The unit square from -1 to 1 spans 50 to 150; the outer band is the start (black).
        {"square", {{55, 55, 25}, {75, 75, 128}, {145, 100, 25}, {100, 125, 128}, {20, 20, 255}}},
        {"diamond", {{60, 100, 51}, {100, 80, 153}, {60, 60, 255}, {140, 140, 255}, {20, 100, 255}}},
    };
    for (const int id : {XLAT_PS_BLEND_EMULATION, XLAT_PS_BLEND_LEVEL3_EMULATION}) {
        const std::string head = procsetText(XLAT_PS_BASIC, "xlat;level3") + procsetText(id, "xlat;level3");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kXlatProcsets[id].name) + " " + c.shape);
            int status = -1;
            const std::vector<uint8_t> grey =
                gsGrey(head + "Transdict begin ps\n[0 1] 0 g 256 /linear 1 0 [50 0 0 50 100 100] /" + c.shape +
                           " blnd pr end showpage\n",
                       &status);
            ASSERT_EQ(status, 0);
            ASSERT_EQ(grey.size(), 40000u);
            for (const Probe& p : c.probes)
                EXPECT_NEAR(int(grey[size_t(199 - p.y) * 200 + size_t(p.x)]), p.grey, 12) << p.x << " " << p.y;
        }
    }
}

// The LanguageLevel 3 emulation paints each blend, of any shape, analytic or
// sampled, with one shfill (the pictures are the tests above).
TEST(XlatBlend, Level3EmulationPaintsWithShfill) {
    const std::string head = "/shfills 0 def /shfill {/shfills shfills 1 add store systemdict /shfill get exec} def\n" +
                             procsetText(XLAT_PS_BASIC, "xlat;level3") +
                             procsetText(XLAT_PS_BLEND_LEVEL3_EMULATION, "xlat;level3");
    for (const char* ramp : {"[0 1] 0 g 256 /linear 1", "<00408040ff> 0 g 5 /custom 1", "[0 1 0 0 0 1] 0 0 0 r 64 /linear 3"})
        for (const char* shape : {"linear", "radial", "square", "diamond"}) {
            SCOPED_TRACE(std::string(ramp) + " " + shape);
            int status = -1;
            const std::vector<uint8_t> grey = gsGrey(head + "Transdict begin ps\n" + ramp + " 0 [50 0 0 50 100 100] /" +
                                                         shape + " blnd shfills pr end 1 eq {showpage} if\n",
                                                     &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(grey.size(), 40000u) << "no page: not one shfill";
        }
}
