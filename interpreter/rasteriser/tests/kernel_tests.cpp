// The rasteriser's conversions and combine kernels against their worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rasterprivate.h"
#include "rastertest.h"

namespace {

// Checks float-to-integer conversions and the kernels that combine source values into destination
// pixels, against fixed expected results. The conversion tests are plain tables of input and
// answer, aimed at ties, range limits, infinities and NaN. The kernel tests share a fixture that
// writes the paint mode and lane mask into the current graphics state, which the kernels read
// through the context, so both must be set before a kernel is called.
TEST(RasterMath, FloorToIntEdges) {
    const float nanNeg = -std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x;
        // Results saturate at plus or minus 0x7fffffff, so the most negative int32 is not an
        // answer here. The literal 16777217.0f is already 16777216 before the call, because a
        // float holds 24 significant bits.
        int32_t want;
    } cases[] = {
        {1.0f, 1}, {-1.0f, -1}, {0.999f, 0}, {-0.001f, -1}, {2.5f, 2}, {-2.5f, -3}, {-0.25f, -1}, {0.25f, 0},
        {0.0f, 0}, {-0.0f, 0}, {2147483520.0f, 2147483520}, {2147483648.0f, 0x7fffffff},
        {-2147483648.0f, -0x7fffffff}, {std::numeric_limits<float>::infinity(), 0x7fffffff},
        {-std::numeric_limits<float>::infinity(), -0x7fffffff}, {nanNeg, -0x7fffffff},
        {std::numeric_limits<float>::denorm_min(), 0}, {-std::numeric_limits<float>::denorm_min(), -1},
        {-1e-30f, -1}, {16777217.0f, 16777216}, {-3e9f, -0x7fffffff},
    };
    for (const auto& c : cases) EXPECT_EQ(mathFloorToInt(c.x), c.want) << c.x;
}

TEST(RasterMath, RoundToInt64Edges) {
    const struct {
        float x;
        // Ties round away from zero: 2.5 gives 3 and -2.5 gives -3. Unlike the floor conversion,
        // negative overflow reaches the true minimum, INT64_MIN.
        int64_t want;
    } cases[] = {
        {0.5f, 1}, {-0.5f, -1}, {1.4999999f, 1}, {2.5f, 3}, {-2.5f, -3}, {0.49f, 0},
        {1099511627776.0f, 1099511627776}, {-1099511627776.0f, -1099511627776},
        {std::numeric_limits<float>::infinity(), INT64_MAX}, {-1e30f, INT64_MIN},
        // NaN takes the negative road (a half subtracted) and ends at the most negative value.
        {std::numeric_limits<float>::quiet_NaN(), INT64_MIN}, {-std::numeric_limits<float>::quiet_NaN(), INT64_MIN},
        {-0.49f, 0}, {-1.5f, -2}, {8388607.5f, 8388608},
    };
    for (const auto& c : cases) EXPECT_EQ(mathRoundToInt64(c.x), c.want) << c.x;
}

TEST(RasterMath, FloatToInt64FixedPoint) {
    const struct {
        float x;
        // The result is x times 4096, a fixed-point value with 12 fraction bits. Ties go to the
        // even neighbour: 3/8192 scales to 1.5 and gives 2, while 1/8192 scales to 0.5 and gives
        // 0. Scaling 2^51 would reach 2^63, so it saturates, and the negative limit is -INT64_MAX.
        int64_t want;
    } cases[] = {
        {1.0f, 4096}, {0.5f, 2048}, {-0.5f, -2048}, {1.0f / 4096, 1}, {3.0f / 8192, 2}, {-3.0f / 8192, -2}, {1.0f / 8192, 0}, {-1.0f / 8192, 0},
        {0.0001f, 0}, {2251799813685248.0f, INT64_MAX}, {-2251799813685248.0f, -INT64_MAX},
        {std::numeric_limits<float>::quiet_NaN(), INT64_MAX}, {-std::numeric_limits<float>::infinity(), -INT64_MAX},
        {1125899906842624.0f, int64_t(1125899906842624) * 4096},
    };
    for (const auto& c : cases) EXPECT_EQ(mathFloatToInt64(c.x), c.want) << c.x;
}

TEST(RasterKernels, ScreenTableIsTheScreenFormula) {
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            // The small subtraction stops floating-point error from lifting an exact quotient to
            // the next integer; real fractions are at least 1/255, so they still round up. For a =
            // b = 128, 127 * 127 / 255 is 63.25, rounded up to 64, giving 191.
            const int want = 255 - int(std::ceil((255 - a) * (255 - b) / 255.0 - 1e-9));
            ASSERT_EQ(screenTable[a][b], want) << a << " " << b;
        }
}

class KernelTest : public gfxtest::SharedJobTest {
protected:
    void mode(int m) {
        GsState* gs = gsCurrent(ctx());
        // Only the paint mode field is replaced and the other flags survive. The value is not
        // masked, so m must fit the field.
        gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_PAINTMODE_MASK)) | uint32_t(m) << PF_PAINTMODE_SHIFT;
    }
    // Zero means no restriction: all lanes combine, as the last check of the mask test relies on.
    void laneMask(uint64_t m) { gsCurrent(ctx())->overprintLaneMask = m; }
    void TearDown() override {
        mode(0);
        laneMask(0);
    }
};

// One lane value through each element kind, in lane 1 of a word whose other lanes hold d too.
TEST_F(KernelTest, PaintModesOnEveryElementKind) {
    enum Kind { L16, L8, W32L8, W32L16, V16, BYTE };
    const struct {
        Kind kind;
        int m;
        // Mode 0 screens, mode 1 multiplies and mode 3 takes the source. BYTE differs in mode 0:
        // it screens the complements, so 255 leaves d alone, 0 clears it, and 128 with 128 gives
        // 128 * 128 / 255 rounded up, 65. Mode 2 is neither a sum nor an OR: 0x10 with 0x20 gives
        // 0x31, yet 0x33 with itself stays 0x33.
        uint32_t d, s, want;
    } cases[] = {
        {L16, 0, 0x1234, 0, 0x1234},      {L16, 0, 0, 0x8000, 32769},      {L16, 0, 0x4000, 0x4000, 0x7001},
        {L16, 1, 0x1234, 0xffff, 0x1234}, {L16, 1, 0x8000, 0x8000, 0x4000}, {L16, 2, 0x10, 0x20, 0x31},
        {L16, 3, 0x1234, 0x5678, 0x5678}, {L8, 0, 0x40, 0, 0x40},           {L8, 0, 0x80, 0x80, 0xbf},
        {L8, 1, 0x40, 255, 0x40},          {L8, 1, 255, 128, 127},          {L8, 2, 0x10, 0x20, 0x31},
        {L8, 2, 0, 0x20, 0x20},            {L8, 2, 0x0f, 0xf0, 0xff},        {L8, 2, 0x33, 0x33, 0x33},
        {L8, 3, 0x12, 0x34, 0x34},         {W32L8, 1, 255, 128, 127},       {W32L8, 0, 0x80, 0x80, 0xbf},
        {W32L16, 0, 0, 0x8000, 32769},     {W32L16, 2, 0x10, 0x20, 0x31},    {V16, 0, 0x4000, 0x4000, 0x7001},
        {V16, 1, 0xffff, 0x8000, 0x7fff},  {BYTE, 0, 77, 255, 77},          {BYTE, 0, 77, 0, 0},
        {BYTE, 0, 128, 128, 65},           {BYTE, 1, 255, 128, 127},        {BYTE, 2, 0x0f, 0xf0, 0xff},
    };
    for (const auto& c : cases) {
        mode(c.m);
        uint32_t got = 0;
        switch (c.kind) {
        case L16: {
            uint64_t w = uint64_t(c.d) * 0x0001000100010001ull;
            renderCombineLanes16(ctx(), &w, uint64_t(c.s) * 0x0001000100010001ull, 1);
            got = uint32_t(w >> 16) & 0xffff;
            // Equal inputs must give equal lanes, so a carry leaking into a neighbour shows up
            // here.
            EXPECT_EQ(w, uint64_t(got) * 0x0001000100010001ull);
            break;
        }
        case L8: {
            uint64_t w = uint64_t(c.d) * 0x0101010101010101ull;
            renderCombineLanes8(ctx(), &w, uint64_t(c.s) * 0x0101010101010101ull, 1);
            got = uint32_t(w >> 8) & 0xff;
            EXPECT_EQ(w, uint64_t(got) * 0x0101010101010101ull);
            break;
        }
        case W32L8: {
            uint32_t w = c.d * 0x01010101u;
            renderCombineWords32Lanes8(ctx(), &w, c.s * 0x01010101u, 1);
            got = (w >> 8) & 0xff;
            break;
        }
        case W32L16: {
            uint32_t w = c.d * 0x00010001u;
            renderCombineWords32Lanes16(ctx(), &w, c.s * 0x00010001u, 1, 0);
            got = w >> 16;
            break;
        }
        case V16: {
            uint16_t v[2] = {uint16_t(c.d), uint16_t(c.d)};
            // The source is a byte stream with the low byte first: 0x8000 is passed as 0x00, 0x80.
            const uint8_t s[2] = {uint8_t(c.s), uint8_t(c.s >> 8)};
            EXPECT_EQ(renderCombineValues16(ctx(), v, s, 2), v + 2);
            got = v[1];
            break;
        }
        case BYTE: {
            uint8_t b[3] = {uint8_t(c.d), uint8_t(c.d), uint8_t(c.d)};
            EXPECT_EQ(renderCombineBytes(ctx(), b, uint8_t(c.s), 3), b + 3);
            got = b[2];
            break;
        }
        }
        EXPECT_EQ(got, c.want) << "kind " << c.kind << " mode " << c.m << " d " << c.d << " s " << c.s;
    }
}

TEST_F(KernelTest, MasksSteerTheLanes) {
    // Multiplying makes the outcome visible: 0x80 with 0x80 becomes 0x40 where a lane combines and
    // stays 0x80 where the source is merely stored.
    mode(1);
    // Write mask 0 touches nothing and still steps over the words.
    uint64_t w[2] = {0x1111, 0x2222};
    EXPECT_EQ(renderCombineLanes8Masked(ctx(), w, 0, 0, 2), w + 2);
    EXPECT_EQ(w[0], 0x1111u);
    // Count 0 returns the start and reads nothing.
    EXPECT_EQ(renderCombineLanes16(ctx(), nullptr, 0, 0), nullptr);
    // A negative count behaves like zero.
    EXPECT_EQ(renderCombineBytes(ctx(), nullptr, 0, -3), nullptr);
    EXPECT_EQ(renderCombineValues16(ctx(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(renderCombineValues16Xor(ctx(), nullptr, nullptr, nullptr, 0), nullptr);
    // Only the lanes named by the lane mask combine; the others take the source.
    laneMask(0xff000000ff000000ull);
    uint32_t v = 0x80808080u;
    renderCombineWords32Lanes8(ctx(), &v, 0x80808080u, 1);
    EXPECT_EQ(v, 0x40808080u);
    uint64_t q = 0x8000800080008000ull;
    laneMask(0x00000000ffff0000ull);
    renderCombineLanes16(ctx(), &q, 0x8000800080008000ull, 1);
    EXPECT_EQ(q, 0x8000800040008000ull);
    // The high half of the lane mask describes the upper word of a 64-bit pixel.
    laneMask(0x0000ffff00000000ull);
    uint32_t h = 0x80008000u;
    renderCombineWords32Lanes16(ctx(), &h, 0x80008000u, 1, 1);
    EXPECT_EQ(h, 0x80004000u);
    laneMask(0);
    // A write mask cutting a lane combines the lane from its masked parts and
    // keeps the bits outside the mask.
    uint64_t c = 0xffffffffffffffffull;
    // Lane 0 multiplies 0xf0 by 0x80 to about 0x78; only its high nibble is written, giving 0x7f.
    // Lane 1 multiplies 0x0f by 0x08, which comes to 0, and only its low nibble is written, giving
    // 0xf0.
    renderCombineLanes8Masked(ctx(), &c, 0x0ff0, 0x0880, 1);  // lane 0: d 0xf0 s 0x80; lane 1: d 0x0f s 0x08
    EXPECT_EQ(c, 0xfffffffffffff07full);
}

}  // namespace
