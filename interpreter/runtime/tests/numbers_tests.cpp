// Number helpers and degree-based maths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "harness.h"
#include "vmimage.h"

namespace {

TEST(Numbers, FloatToFixed12) {
    EXPECT_EQ(mathFloatToFixed12(1.0f), 4096);
    EXPECT_EQ(mathFloatToFixed12(-2.5f), -10240);
    EXPECT_EQ(mathFloatToFixed12(0.0001f), 0);
    EXPECT_EQ(mathFloatToFixed12(3e15f), INT64_MAX);
    EXPECT_EQ(mathFloatToFixed12(0.0f), 0);
}

TEST(Numbers, ReadersRoundAndCheck) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    auto real = [&](float f) {
        VmValue v;
        vmMakeReal(ctx, f, &v);
        return v;
    };
    int32_t i = 0;
    const VmValue a = real(2.5f), b = real(-2.5f), c = real(3e9f), d = real(3.0005f), e = real(3.01f);
    ASSERT_EQ(objGetIntRounded(a, &i), 1);
    EXPECT_EQ(i, 3);
    ASSERT_EQ(objGetIntRounded(b, &i), 1);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(objGetIntRounded(c, &i), 0);
    ASSERT_EQ(objGetIntegral(d, &i), 1);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(objGetIntegral(e, &i), 0);
    for (VmValue v : {a, b, c, d, e}) objRelease(ctx, v);
    // The unchecked forms saturate, and read only numbers: setsystemparams
    // converted every value of its dictionary, strings among them.
    static const std::pair<float, int32_t> rounded[] = {
        {2.5f, 3}, {-2.5f, -3}, {3e9f, INT32_MAX}, {-5.2e13f, INT32_MIN}, {1e30f, INT32_MAX}, {NAN, 0}};
    for (const auto& [f, want] : rounded) {
        const VmValue v = real(f);
        EXPECT_EQ(objToIntRounded(v), want) << f;
        EXPECT_EQ(mathRoundToInt(f), want) << f;
        objRelease(ctx, v);
    }
    job.run("(a long string that is no number)");
    EXPECT_EQ(objToIntRounded(ctx->top[-1]), 0);
    job.run("pop");
    job.run("[1 2 3 4 5 6] [1 (x)] 1 2.5");
    float out[6];
    EXPECT_EQ(objArrayToFloats(ctx->top[-3], out, -6), 1);
    EXPECT_EQ(objArrayToFloats(ctx->top[-3], out, 5), 0);
    EXPECT_EQ(objArrayToFloats(ctx->top[-2], out, 2), 0);
    EXPECT_EQ(objStackToFloats(ctx, ctx->top - 1, out, 2), 0);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(objStackToFloats(ctx, ctx->top - 2, out, 3), E_typecheck);
    EXPECT_EQ(objStackToFloats(ctx, ctx->base - 1, out, 1), E_stackunderflow);
}

TEST(Numbers, AlignmentGcdAndHypot) {
    EXPECT_EQ(mathAlignDown(10, 5), 5);
    EXPECT_EQ(mathAlignDown(8, 4), 8);
    EXPECT_EQ(mathAlignUp(10, 5), 10);
    EXPECT_EQ(mathAlignUp(11, 4), 12);
    EXPECT_EQ(mathGcd(12, 18), 6);
    EXPECT_EQ(mathLcm(4, 6), 12);
    EXPECT_NEAR(mathHypot(3, 4), 5.0f, 1e-5);
    EXPECT_EQ(mathHypot(0, -7), 7.0f);
}

TEST(Numbers, WordsAreCopiedForwards) {
    struct Case {
        int count, offset;
        std::vector<uint32_t> after;
    };
    const Case cases[] = {
        {7, 8, {1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}},  // apart: a plain copy
        {9, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},  // one word on: the first word repeats
        {6, 2, {1, 2, 1, 2, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0}},
        {0, 1, {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> w = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memCopyWords(w.data(), w.data() + c.offset, c.count), 0);
        EXPECT_EQ(w, c.after) << c.count << " at " << c.offset;
    }
    const uint32_t a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
    EXPECT_EQ(memWordsDiffer(a, b, 2), 0);
    EXPECT_EQ(memWordsDiffer(a, b, 3), 1);
}

// Positions reduced into a tile's cell: a plain 8 x 4 rectangle, and a brick
// of 8 x 4 whose odd rows of cells are shifted by 4 (lattice (8, 0), row step
// (4 back, 4 down), period 8 x 8, the inverse lattice as its matrix).
TEST(Numbers, TilePositionsWrapIntoTheCell) {
    const VmTileCell plain{8, 4, 0, 0, 0, {1, 0, 0, 1, 0, 0}, 0, 0, 0};
    const VmTileCell brick{8, 4, 4, 8, 8, {0.125f, 0, 0.125f, 0.25f, 0.00001f, 0.00001f}, 8, 0, 4};
    const struct {
        const VmTileCell* tile;
        int32_t x, y, cx, cy;
    } cases[] = {
        {&plain, 10, -1, 2, 3},  {&plain, -8, -4, 0, 0}, {&plain, -9, 5, 7, 1}, {&plain, 3, 2, 3, 2},
        {&brick, 13, 5, 1, 1},   {&brick, 2, 2, 2, 2},   {&brick, 0, 4, 4, 0},  {&brick, -3, -1, 1, 3},
        {&brick, 21, 12, 1, 0},  {&brick, 7, 3, 7, 3},
    };
    for (const auto& c : cases) {
        int32_t x = c.x, y = c.y;
        tileWrapPoint(&x, &y, c.tile);
        EXPECT_EQ(x, c.cx) << c.x << "," << c.y << (c.tile == &plain ? " plain" : " brick");
        EXPECT_EQ(y, c.cy) << c.x << "," << c.y << (c.tile == &plain ? " plain" : " brick");
    }
    // Steps that cannot bring x back end the walk; a brick without its period is left alone.
    const VmTileCell stuck{2, 4, 4, 8, 8, {0, 0, 0, 0, 0, 0}, 0, 0, 0};
    int32_t x = 100, y = 0;
    tileWrapPoint(&x, &y, &stuck);
    EXPECT_EQ(x, 4);
    const VmTileCell unset{8, 4, 4, 0, 0, {1, 0, 0, 1, 0, 0}, 8, 0, 4};
    x = -5;
    y = 9;
    tileWrapPoint(&x, &y, &unset);
    EXPECT_EQ(x, -5);
    EXPECT_EQ(y, 9);
}

// The image record's pending stage becomes current only in an inactive
// record without current data; the first word falls back to the pending one.
TEST(Numbers, ImageStagesPromoteThePendingOne) {
    int block = 0, other = 0;
    VmImageStages r{};
    r.kind[1] = 2;
    r.first[1] = 7;
    r.second[1] = 8;
    r.third[1] = 9;
    r.fourth[1] = 10;
    r.data[1] = &block;
    EXPECT_EQ(imageCurrentWord(nullptr, &r), 7);
    VmImageStages busy = r;
    busy.active = 1;
    imagePromotePending(&busy);
    EXPECT_EQ(busy.data[1], &block);
    VmImageStages holding = r;
    holding.data[0] = &other;
    imagePromotePending(&holding);
    EXPECT_EQ(holding.data[0], &other);
    EXPECT_EQ(holding.first[0], 0);
    imagePromotePending(&r);
    EXPECT_EQ(r.active, 1);
    EXPECT_EQ(r.data[0], &block);
    EXPECT_EQ(r.data[1], nullptr);
    EXPECT_EQ(r.kind[0], 2);
    EXPECT_EQ(r.first[0], 7);
    EXPECT_EQ(r.first[1], 0);
    EXPECT_EQ(r.second[0], 8);
    EXPECT_EQ(r.third[0], 9);
    EXPECT_EQ(r.fourth[0], 10);
    EXPECT_EQ(imageCurrentWord(nullptr, &r), 7);
    VmImageStages none{};
    imagePromotePending(&none);
    EXPECT_EQ(none.active, 0);
}

// Formatting in the C locale into the caller's buffer: a text that does not
// fit is a rangecheck.
TEST(Numbers, FormattingIntoABuffer) {
    char small[4], wide[16];
    EXPECT_EQ(osSnprintf(nullptr, small, sizeof small, "%d", 12345), E_rangecheck);
    EXPECT_EQ(osSnprintf(nullptr, small, sizeof small, "%d", 123), 0);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(osSnprintf(nullptr, wide, sizeof wide, "%g", 1.5), 0);
    EXPECT_STREQ(wide, "1.5");
}

TEST(Numbers, DegreeMathsByTable) {
    for (float a : {0.0f, 30.0f, 45.0f, 60.0f, 123.4f, 271.0f, -33.3f, 720.5f}) {
        EXPECT_NEAR(mathSinDeg(a), std::sin(double(a) * M_PI / 180), 2e-6) << a;
        EXPECT_NEAR(mathCosDeg(a), std::cos(double(a) * M_PI / 180), 2e-6) << a;
    }
    EXPECT_EQ(mathSinDeg(360), 0.0f);
    EXPECT_EQ(mathSinDeg(90), 1.0f);
    EXPECT_NEAR(mathSinDeg(30), 0.5f, 1e-6);
    EXPECT_EQ(mathAtan2Deg(0, 0, 1), 0.0f);
    EXPECT_EQ(mathAtan2Deg(1, 1, 1), 45.0f);
    EXPECT_NEAR(mathAtan2Deg(-1, -1, 0), -135.0f, 1e-4);
    EXPECT_NEAR(mathAtan2Deg(1, 3, 1), float(std::atan2(1.0, 3.0) * 180 / M_PI), 2e-4);
    EXPECT_EQ(mathIntPow(3, 4), 81u);
    EXPECT_EQ(mathPowf(1e-9f, 2.0f), 0.0f);
    // Hostile angles stay inside the tables.
    for (float a : {1e30f, -1e30f, INFINITY, NAN}) EXPECT_TRUE(std::isfinite(mathSinDeg(a)));
}

}  // namespace
