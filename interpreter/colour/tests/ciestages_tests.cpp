// The CIE stage compiler and the row conversion to XYZ, against direct
// formulas of the same pipelines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "ciestages.h"
#include "gfxtest.h"
#include "vmcore.h"

namespace {

using Curve = std::function<float(float)>;

std::vector<float> sampled(const std::vector<Curve>& curves, const CieRange* ranges) {
    std::vector<float> s;
    for (size_t i = 0; i < curves.size(); ++i)
        for (int k = 0; k < kCieCurveSamples; ++k)
            s.push_back(curves[i](cieSamplePosition(ranges[i].min, ranges[i].max, k)));
    return s;
}

// A compiled stage, freed with the test.
struct Stage {
    VmContext* ctx;
    uint8_t* block = nullptr;
    int32_t size = 0;
    int error = 0;
    Stage(VmContext* c, const std::vector<Curve>& curves, const CieRange* ranges, const float* matrix = nullptr,
          bool inRange = false, bool passThrough = false)
        : ctx(c) {
        const std::vector<float> s = sampled(curves, ranges);
        const CieStageSource src{int(curves.size()), s.data(), ranges, matrix, inRange, passThrough, CIE_CURVES_FIRST, nullptr};
        error = cieCompileCurves(ctx, &src, &block, &size);
    }
    ~Stage() { memFree(ctx, block); }
    const CieStage* get() const { return reinterpret_cast<const CieStage*>(block); }
};

const Curve kSame = [](float x) { return x; };
const Curve kLabL = [](float x) { return (x + 16) / 116; };
const Curve kLabA = [](float x) { return x / 500; };
const Curve kLabB = [](float x) { return x / 200; };
const Curve kGamma = [](float x) { return std::pow(std::max(x, 0.0f), 2.2f); };
// The Lab decodes of LMN: the cube above 6/29, the linear part below.
const Curve kCube = [](float x) { return x >= 6.0f / 29 ? x * x * x : (108.0f / 841) * (x - 4.0f / 29); };

constexpr float kD50[3] = {0.9642f, 1.0f, 0.8249f};

class CieStages : public gfxtest::SharedJobTest {};

TEST_F(CieStages, CurvesAreRecognisedInOrderAndTablesHoldTheRest) {
    const CieRange lab[3] = {{0, 100}, {-128, 127}, {-128, 127}};
    Stage s(ctx(), {kLabL, kLabA, kLabB}, lab);
    ASSERT_EQ(s.error, 0);
    ASSERT_NE(s.get(), nullptr);
    // The Lab decodes need no table data: the record alone.
    EXPECT_EQ(s.size, int32_t((sizeof(CieStage) + 7) & ~size_t(7)));
    const int32_t want[3] = {CIE_CURVE_LAB_L, CIE_CURVE_LAB_A, CIE_CURVE_LAB_B};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cieCurveKind(s.get(), i), want[i]) << i;
    EXPECT_FLOAT_EQ(cieEvaluateCurve(s.get(), 0, 50), 66.0f / 116);

    const CieRange unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    // A gamma curve and one off the identity by more than the tolerance keep tables.
    Stage g(ctx(), {kGamma, kSame, [](float x) { return x + 0.001f; }}, unit);
    ASSERT_EQ(g.error, 0);
    EXPECT_EQ(cieCurveKind(g.get(), 0), CIE_CURVE_TABLE);
    EXPECT_EQ(cieCurveKind(g.get(), 1), CIE_CURVE_IDENTITY);
    EXPECT_EQ(cieCurveKind(g.get(), 2), CIE_CURVE_TABLE);
    // The table gives its samples back at the sample positions and interpolates between them.
    for (int k = 0; k < kCieCurveSamples; ++k) {
        const float x = cieSamplePosition(0, 1, k);
        EXPECT_NEAR(cieEvaluateCurve(g.get(), 0, x), kGamma(x), 1e-6) << k;
    }
    for (float x = 0; x <= 1; x += 0.0137f) EXPECT_NEAR(cieEvaluateCurve(g.get(), 0, x), kGamma(x), 2e-4) << x;
    // Beyond the ends the repeated end samples hold the value, never reading past the data.
    EXPECT_NEAR(cieEvaluateCurve(g.get(), 0, 5.0f), 1.0f, 1e-6);
    EXPECT_TRUE(std::isfinite(cieEvaluateCurve(g.get(), 0, -1e30f)));
    EXPECT_TRUE(std::isfinite(cieEvaluateCurve(g.get(), 0, 1e30f)));
}

TEST_F(CieStages, IdentityStagesPassThroughOnlyWhenAllowedAndInRange) {
    const CieRange unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    const float scaled[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    const float nearly[9] = {1.00005f, 0, 0, 0, 1, 0, 0, 0.00005f, 1};
    const struct {
        const float* matrix;
        bool inRange, mayPass, empty;
    } cases[] = {
        {nullptr, true, true, true},   {nearly, true, true, true},  {scaled, true, true, false},
        {nullptr, false, true, false}, {nullptr, true, false, false},
    };
    for (const auto& c : cases) {
        Stage s(ctx(), {kSame, kSame, kSame}, unit, c.matrix, c.inRange, c.mayPass);
        EXPECT_EQ(s.error, 0);
        EXPECT_EQ(s.block == nullptr, c.empty) << c.inRange << c.mayPass;
        EXPECT_EQ(s.size == 0, c.empty);
    }
    // The tolerance is strict: a curve, or a matrix element, off by exactly 1e-4 is not the identity.
    const float offByTolerance[9] = {1, 1e-4f, 0, 0, 1, 0, 0, 0, 1};
    Stage m(ctx(), {kSame, kSame, kSame}, unit, offByTolerance, true, true);
    EXPECT_EQ(m.error, 0);
    EXPECT_NE(m.block, nullptr);
    Stage e(ctx(), {[](float x) { return x == 0 ? 1e-4f : x; }, kSame, kSame}, unit, nullptr, true, true);
    ASSERT_EQ(e.error, 0);
    ASSERT_NE(e.block, nullptr);
    EXPECT_EQ(cieCurveKind(e.get(), 0), CIE_CURVE_TABLE);
    // Five curves is more than any stage has.
    const CieRange five[5] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    Stage s(ctx(), {kSame, kSame, kSame, kSame, kSame}, five);
    EXPECT_EQ(s.error, E_rangecheck);
    EXPECT_EQ(s.block, nullptr);
}

TEST_F(CieStages, D50WhiteIsUnchangedAndOtherWhitesAdaptToIt) {
    // An XYZ space: ABC identity curves over the white's box.
    const CieRange box[3] = {{0, kD50[0]}, {0, 1}, {0, kD50[2]}};
    Stage abc(ctx(), {kSame, kSame, kSame}, box);
    ASSERT_NE(abc.get(), nullptr);
    CieXyzStages st{};
    st.abc = abc.get();
    std::memcpy(st.white, kD50, sizeof kD50);
    const uint8_t white[3] = {255, 255, 255};
    uint8_t out[3] = {};
    const CieRowRequest r{white, out, nullptr, 8, 8, 3, 1, &st, nullptr};
    ASSERT_EQ(cieConvertRow(&r), 0);
    // Halved: Y = 1 is 128.
    EXPECT_EQ(out[0], uint8_t(0.9642 / 2 * 255 + 0.5));
    EXPECT_EQ(out[1], 128);
    EXPECT_EQ(out[2], uint8_t(0.8249 / 2 * 255 + 0.5));
    uint16_t wide[3] = {};
    const CieRowRequest r16{white, reinterpret_cast<uint8_t*>(wide), nullptr, 8, 16, 3, 1, &st, nullptr};
    ASSERT_EQ(cieConvertRow(&r16), 0);
    EXPECT_EQ(wide[1], 32768);

    // The D65 white goes to the D50 white; absolute colorimetric keeps it.
    const float d65[3] = {0.9505f, 1.0f, 1.089f};
    std::memcpy(st.white, d65, sizeof d65);
    const CieRange d65box[3] = {{0, d65[0]}, {0, 1}, {0, d65[2]}};
    Stage abc65(ctx(), {kSame, kSame, kSame}, d65box);
    st.abc = abc65.get();
    float xyz[3];
    const float one[3] = {1, 1, 1};
    cieXyzOf(&st, one, false, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], kD50[i], 2e-3) << i;
    st.absolute = true;
    cieXyzOf(&st, one, false, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], d65[i], 1e-5) << i;
}

// L*a*b* to XYZ in double precision, halved, as 8 bits.
void labReference(double l, double a, double b, uint8_t* out) {
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const auto inv = [](double f) { return f >= 6.0 / 29 ? f * f * f : 108.0 / 841 * (f - 4.0 / 29); };
    const double xyz[3] = {kD50[0] * inv(fx), inv(fy), kD50[2] * inv(fz)};
    for (int i = 0; i < 3; ++i) out[i] = uint8_t(std::min(1.0, std::max(0.0, xyz[i] / 2)) * 255 + 0.5);
}

TEST_F(CieStages, LabSpaceRowsAgreeWithTheFormulaAndTheCacheServesRepeats) {
    const CieRange lab[3] = {{0, 100}, {-128, 127}, {-128, 127}};
    const float matrixABC[9] = {1, 1, 1, 1, 0, 0, 0, 0, -1};
    Stage abc(ctx(), {kLabL, kLabA, kLabB}, lab, matrixABC);
    // LMN inputs: the box the ABC stage can give.
    const CieRange lmnBox[3] = {{-128.0f / 500, 1 + 127.0f / 500}, {0, 1}, {-127.0f / 200, 1 + 128.0f / 200}};
    const float matrixLMN[9] = {kD50[0], 0, 0, 0, 1, 0, 0, 0, kD50[2]};
    Stage lmn(ctx(), {kCube, kCube, kCube}, lmnBox, matrixLMN, true, true);
    ASSERT_NE(abc.get(), nullptr);
    ASSERT_NE(lmn.get(), nullptr);
    EXPECT_EQ(cieCurveKind(lmn.get(), 0), CIE_CURVE_TABLE);
    CieXyzStages st{};
    st.abc = abc.get();
    st.lmn = lmn.get();
    std::memcpy(st.white, kD50, sizeof kD50);
    const CieRange decode[3] = {{0, 100}, {-128, 255}, {-128, 255}};
    std::vector<uint8_t> row;
    for (int l = 0; l < 256; l += 15)
        for (int a = 0; a < 256; a += 17)
            for (int b = 0; b < 256; b += 17) row.insert(row.end(), {uint8_t(l), uint8_t(a), uint8_t(b)});
    const int32_t width = int32_t(row.size() / 3);
    std::vector<uint8_t> out(row.size());
    const CieRowRequest r{row.data(), out.data(), decode, 8, 8, 3, width, &st, nullptr};
    ASSERT_EQ(cieConvertRow(&r), 0);
    int off = 0;
    for (int32_t x = 0; x < width; ++x) {
        uint8_t want[3];
        labReference(row[3 * x] * 100.0 / 255, -128 + row[3 * x + 1], -128 + row[3 * x + 2], want);
        for (int i = 0; i < 3; ++i)
            if (std::abs(int(out[3 * x + i]) - int(want[i])) > 1 && ++off < 5)
                ADD_FAILURE() << "sample " << int(row[3 * x]) << " " << int(row[3 * x + 1]) << " "
                              << int(row[3 * x + 2]) << " component " << i << ": " << int(out[3 * x + i]) << " want "
                              << int(want[i]);
    }

    // A palette filled into a cache of its size serves every row sample; a full cache drops the oldest.
    CieColourCache* cache = cieCacheNew(ctx(), 2);
    ASSERT_NE(cache, nullptr);
    const uint8_t palette[6] = {255, 128, 128, 0, 128, 128};
    CieRowRequest fill{palette, nullptr, decode, 8, 8, 3, 2, &st, cache};
    ASSERT_EQ(cieConvertRow(&fill), 0);
    EXPECT_EQ(cieCacheCount(cache), 2);
    uint64_t v;
    EXPECT_TRUE(cieCacheFind(cache, 0xFF808000u, false, &v));
    EXPECT_EQ(v >> 16 & 0xFF, 128u);  // Y of L* 100, halved
    EXPECT_TRUE(cieCacheFind(cache, 0x00808000u, false, &v));
    EXPECT_EQ(v, 0u);  // black
    // The white was used less recently than the black: a third colour takes its entry.
    cieCacheInsert(cache, 0x01020300u, false, 7);
    EXPECT_FALSE(cieCacheFind(cache, 0xFF808000u, false, &v));
    EXPECT_TRUE(cieCacheFind(cache, 0x00808000u, false, &v));
    EXPECT_TRUE(cieCacheFind(cache, 0x01020300u, false, &v));
    EXPECT_EQ(v, 7u);
    // Wide keys differing only below the top 16 bits are told apart.
    cieCacheInsert(cache, 0x0001000000000000ull, true, 1);
    cieCacheInsert(cache, 0x0000000000010000ull, true, 2);
    EXPECT_TRUE(cieCacheFind(cache, 0x0001000000000000ull, true, &v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(cieCacheFind(cache, 0x0000000000010000ull, true, &v));
    EXPECT_EQ(v, 2u);
    cieCacheFree(ctx(), cache);
    EXPECT_EQ(cieCacheNew(ctx(), 0), nullptr);
}

// The rows read what the palette pass put in the cache: a colour of the
// cache comes from it (a planted value shows it), a colour not in it is
// computed and added, but rows on the image workers neither add nor reorder.
TEST_F(CieStages, RowsReadThePaletteCacheAndAddTheirMissesOnOneThread) {
    const CieRange lab[3] = {{0, 100}, {-128, 127}, {-128, 127}};
    const float matrixABC[9] = {1, 1, 1, 1, 0, 0, 0, 0, -1};
    Stage abc(ctx(), {kLabL, kLabA, kLabB}, lab, matrixABC);
    ASSERT_NE(abc.get(), nullptr);
    CieXyzStages st{};
    st.abc = abc.get();
    std::memcpy(st.white, kD50, sizeof kD50);
    const CieRange decode[3] = {{0, 100}, {-128, 255}, {-128, 255}};
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "on the image workers" : "on the interpreter's thread");
        CieColourCache* cache = cieCacheNew(ctx(), 4);
        ASSERT_NE(cache, nullptr);
        const uint8_t palette[6] = {255, 128, 128, 0, 128, 128};
        const CieRowRequest fill{palette, nullptr, decode, 8, 8, 3, 2, &st, cache};
        ASSERT_EQ(cieConvertRow(&fill), 0);
        ASSERT_EQ(cieCacheCount(cache), 2);
        // Planted: L* 40 answers 0x112233. Newest first: planted, black, white.
        cieCacheInsert(cache, 0x66808000u, false, 0x11223300u);
        const uint8_t row[9] = {0x66, 128, 128, 200, 128, 128, 255, 128, 128};
        uint8_t out[9] = {};
        CieRowRequest r{row, out, decode, 8, 8, 3, 3, &st, cache};
        r.sharedCache = shared;
        ASSERT_EQ(cieConvertRow(&r), 0);
        EXPECT_EQ(out[0], 0x11);
        EXPECT_EQ(out[1], 0x22);
        EXPECT_EQ(out[2], 0x33);
        EXPECT_GT(out[4], 0) << "a colour not in the cache is computed";
        // On the interpreter's thread a miss is added; the workers only read.
        EXPECT_EQ(cieCacheCount(cache), shared ? 3 : 4);
        // Reordered, the row's look-ups left the black the oldest; kept, the white.
        cieCacheInsert(cache, 0x01020300u, false, 7);
        cieCacheInsert(cache, 0x02030400u, false, 8);
        uint64_t v;
        EXPECT_EQ(cieCacheFind(cache, 0x00808000u, false, &v), shared) << "the black";
        EXPECT_EQ(cieCacheFind(cache, 0xFF808000u, false, &v), !shared) << "the white";
        cieCacheFree(ctx(), cache);
    }
}

TEST_F(CieStages, DefTableSixteenBitSamplesAndUnsupportedBits) {
    // A DEF stage with a 2x2x2 table that swaps its first two inputs.
    const CieRange unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    Stage def(ctx(), {kSame, kSame, kSame}, unit);
    Stage abc(ctx(), {kSame, kSame, kSame}, unit);
    ASSERT_NE(def.get(), nullptr);
    std::vector<std::vector<uint8_t>> planes(2, std::vector<uint8_t>(2 * 2 * 3));
    const uint8_t* strings[2];
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c) {
                uint8_t* o = &planes[a][(b * 2 + c) * 3];
                o[0] = uint8_t(b * 255);
                o[1] = uint8_t(a * 255);
                o[2] = uint8_t(c * 255);
            }
        strings[a] = planes[a].data();
    }
    CieTable table{};
    table.inputs = 3;
    table.outputs = 3;
    table.dims[0] = table.dims[1] = table.dims[2] = 2;
    table.strings = strings;
    CieXyzStages st{};
    st.def = def.get();
    st.table = &table;
    st.abc = abc.get();
    for (int i = 0; i < 3; ++i) st.rangeHIJK[i] = st.rangeABC[i] = unit[i];
    std::memcpy(st.white, kD50, sizeof kD50);
    // 16-bit samples: (1, 0, 0.5) swaps to (0, 1, 0.5); halved, 16 bits.
    const uint16_t in[6] = {65535, 0, 32768, 65535, 0, 32768};
    uint16_t out[6] = {};
    const CieRowRequest r{reinterpret_cast<const uint8_t*>(in), reinterpret_cast<uint8_t*>(out), nullptr, 16, 16, 3, 2,
                          &st, nullptr};
    ASSERT_EQ(cieConvertRow(&r), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 32768);
    EXPECT_NEAR(out[2], 16384, 2);
    EXPECT_EQ(std::memcmp(out, out + 3, 6), 0);  // the repeated sample, reused
    // The device converters' first coordinate in 65535ths: a first input of 1
    // stops 1/65536 short of the table's last entry.
    st.firstCoordinateShort = true;
    ASSERT_EQ(cieConvertRow(&r), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 32767);
    st.firstCoordinateShort = false;
    for (const int bits : {1, 4, 12}) {
        CieRowRequest bad = r;
        bad.inputBits = bits;
        EXPECT_EQ(cieConvertRow(&bad), E_rangecheck) << bits;
    }
    CieRowRequest five = r;
    five.inputComponents = 5;
    EXPECT_EQ(cieConvertRow(&five), E_rangecheck);
}

}  // namespace
