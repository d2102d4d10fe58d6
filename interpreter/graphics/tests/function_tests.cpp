// Function objects evaluated against hand-computed tables: sampled functions
// at orders 1 and 3 and several bit depths, exponential, stitching bounds and
// Encode, every calculator operator and its errors, and execfunction.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "function.h"
#include "gfxtest.h"

namespace {

// All tests share one job, and a test passes state between the helpers through two fields:
// compile() stores the dictionary in held, fn() looks up the record compiled for it, and eval()
// runs that record and leaves the status in last. A test therefore calls compile() before eval(),
// and a second compile() replaces the function under test.
class FunctionTest : public ::testing::Test {
protected:
    // The _strfile operator is defined once here, because the job and its definitions outlive the
    // single test.
    static void SetUpTestSuite() {
        job = new gfxtest::TraceJob();
        gfxtest::defineStringFile(job->ctx());
    }
    static void TearDownTestSuite() {
        // Deleting the job also runs its check for leftover blocks, so a leak made by one test is
        // reported at the end of the suite.
        delete job;
        job = nullptr;
    }
    void SetUp() override { job->job().clearStack(); }
    VmContext* ctx() { return job->ctx(); }

    // Builds the dictionary from PostScript and compiles it: 0 or the error.
    int compile(const std::string& dict) {
        // Clearing first means that operand 0 afterwards can only come from this source text. The
        // dictionary is not popped, so it is still on the operand stack when compile() returns,
        // and some tests go on to edit it there.
        job->job().clearStack();
        job->run(dict);
        // Source text that leaves nothing on the stack gives -1 and keeps the old held value.
        if (!vmHas(ctx(), 1)) return -1;
        held = vmArg(ctx(), 0);
        return funcCreate(ctx(), held);
    }
    FuncRecord* fn() { return funcOf(ctx(), held); }
    // The input vector is taken by value because it is resized to the record's input count:
    // missing inputs become 0 and surplus ones are dropped. Without a compiled record the result
    // is empty and last keeps its earlier value.
    std::vector<float> eval(std::vector<float> in) {
        FuncRecord* f = fn();
        std::vector<float> out(size_t(f ? f->n : 0));
        if (!f) return out;
        in.resize(size_t(f->m));
        FuncArgs a{in.data(), out.data()};
        last = funcEvaluate(ctx(), f, &a);
        return out;
    }
    // Reads the first output without a check, so it needs a successful compile() before it.
    float eval1(float x) { return eval({x})[0]; }
    static gfxtest::TraceJob* job;
    VmValue held = 0;
    // Status of the latest funcEvaluate call; compile() does not reset it.
    int last = 0;
};
gfxtest::TraceJob* FunctionTest::job = nullptr;

struct Point {
    float x;
    float y;
};

TEST_F(FunctionTest, SampledOrderOneEightBits) {
    // Samples 0, 51, 255 over [0 1]: Encode [0 2], Decode [0 1].
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [3] "
                      "/DataSource <0033FF> >>"),
              0);
    // Byte 0x33 is 51, and 51 / 255 = 0.2. Input 0.25 encodes to 0.5, halfway between 0 and 51,
    // which gives 25.5 / 255 = 0.1; input 0.75 encodes to 1.5, and (51 + 255) / 2 / 255 = 0.6.
    // Inputs -5 and 7 are clipped to the Domain first.
    static const Point table[] = {
        {0, 0}, {0.25f, 0.1f}, {0.5f, 0.2f}, {0.75f, 0.6f}, {1, 1}, {-5, 0}, {7, 1},
    };
    for (const Point& p : table) EXPECT_NEAR(eval1(p.x), p.y, 1e-6) << p.x;
    EXPECT_EQ(fn()->order, 1);
    EXPECT_EQ(fn()->flags & 0xE, 2u);  // one byte per stored sample
}

TEST_F(FunctionTest, SampledSizeTwoAtDomainUpperAndEncodeBeyondSize) {
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1] /BitsPerSample 8 /Size [2] "
                      "/DataSource <00FF8040> >>"),
              0);
    // With two outputs the bytes are interleaved by sample: 00 FF belong to the first point and 80
    // 40 to the second. Input 1 lands exactly on the last point, where there is no right-hand
    // neighbour to blend with.
    std::vector<float> y = eval({1});
    EXPECT_NEAR(y[0], 128 / 255.0f, 1e-6);
    EXPECT_NEAR(y[1], 64 / 255.0f, 1e-6);
    // Encode maps the upper half of the domain past Size - 1: the last sample point.
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Encode [0 4] /BitsPerSample 8 /Size [2] "
                      "/DataSource <00FF> >>"),
              0);
    // Input 0.125 encodes to 0.5, halfway between the two samples. Input 0.6 encodes to 2.4, which
    // is held at index 1 and yields 255 / 255.
    EXPECT_NEAR(eval1(0.125f), 0.5f, 1e-6);
    EXPECT_NEAR(eval1(0.6f), 1.0f, 1e-6);
}

TEST_F(FunctionTest, SampledBitDepthsAndDecode) {
    struct C {
        const char* bits;
        const char* data;
        float at0;   // sample 0 through Decode [0 1]
        float atHalf;
    };
    // The expected values show how each depth is scaled. Depths 1, 2 and 4 are spread over 0 to
    // 255, so a 2-bit 2 becomes 170 and a 4-bit 8 becomes 136. A 12-bit sample is widened to 16
    // bits by repeating its top bits: 0x800 becomes 0x8008, or 32776 of 65535. At 24 bits the
    // divisor is 2^24 - 1, but at 32 bits it is 2^32, so a full sample falls just short of 1.
    static const C cases[] = {
        {"1", "<80>", 1.0f, 0.5f},  // 1 0: 255, 0
        {"2", "<E0>", 1.0f, (255 + 170) / 2.0f / 255},  // 3 2 -> 255, 170
        {"4", "<F8>", 1.0f, (255 + 136) / 2.0f / 255},  // 15 8 -> 255, 136
        {"12", "<FFF800>", 1.0f, (65535 + ((0x800 << 4) | 8)) / 2.0f / 65535},
        {"16", "<FFFF8000>", 1.0f, (65535 + 32768) / 2.0f / 65535},
        {"24", "<FFFFFF800000>", 1.0f, float((16777215.0 + 8388608.0) / 2 / 16777215.0)},
        {"32", "<FFFFFFFF80000000>", float(4294967295.0 / 4294967296.0), float((4294967295.0 + 2147483648.0) / 2 / 4294967296.0)},
    };
    for (const C& c : cases) {
        ASSERT_EQ(compile(std::string("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample ") +
                          c.bits + " /DataSource " + c.data + " >>"),
                  0)
            << c.bits;
        EXPECT_NEAR(eval1(0), c.at0, 2e-6) << c.bits;
        EXPECT_NEAR(eval1(0.5f), c.atHalf, 2e-6) << c.bits;
    }
    // Decode [10 20] with the output clipped to Range [0 15].
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 15] /Decode [10 20] /BitsPerSample 8 /Size [2] "
                      "/DataSource <00FF> >>"),
              0);
    EXPECT_NEAR(eval1(0), 10, 1e-5);
    EXPECT_NEAR(eval1(0.25f), 12.5f, 1e-5);
    // Decode alone would give 20 at this end; the Range is applied after it.
    EXPECT_NEAR(eval1(1), 15, 1e-5);
}

TEST_F(FunctionTest, SampledTwoInputsBilinear) {
    // Corners (x, y): (0,0)=0 (1,0)=100 (0,1)=200 (1,1)=255; first input fastest.
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1 0 1] /Range [0 255] /Decode [0 255] /BitsPerSample 8 "
                      "/Size [2 2] /DataSource <0064C8FF> >>"),
              0);
    struct C {
        float x, y, v;
    };
    // The last case blends along x first: at y = 1 that is 0.75 * 200 + 0.25 * 255 = 213.75, at y
    // = 0 it is 25. Blending along y then gives 0.75 * 213.75 + 0.25 * 25 = 166.5625. Swapping the
    // order of the inputs would change the result, which the symmetric centre point cannot show.
    static const C cases[] = {
        {0, 0, 0}, {1, 0, 100}, {0, 1, 200}, {1, 1, 255}, {0.5f, 0, 50}, {0, 0.5f, 100},
        {0.5f, 0.5f, (0 + 100 + 200 + 255) / 4.0f}, {0.25f, 0.75f, 0.75f * (0.75f * 200 + 0.25f * 255) + 0.25f * 25},
    };
    for (const C& c : cases) EXPECT_NEAR(eval({c.x, c.y})[0], c.v, 1e-3) << c.x << "," << c.y;
}

TEST_F(FunctionTest, SampledOrderThree) {
    // Samples 0 0 255 255 on 4 points: Catmull-Rom through (1,0) and (2,255) at t = 0.5.
    ASSERT_EQ(compile("<< /FunctionType 0 /Order 3 /Domain [0 3] /Range [-1 2] /Decode [0 1] /BitsPerSample 8 /Size [4] "
                      "/DataSource <0000FFFF> >>"),
              0);
    EXPECT_EQ(fn()->order, 3);
    // The Bezier values for this cell are 0, 42.5, 212.5 and 255, so the midpoint is (0 + 3 * 42.5
    // + 3 * 212.5 + 255) / 8 = 127.5, or 0.5 after scaling.
    EXPECT_NEAR(eval1(1.5f), 0.5f, 1e-6);
    // At t = 0.25 between samples 1 and 2: b = 0, 42.5, 212.5, 255 (x 1/255).
    const float t = 0.25f, u = 0.75f;
    const float b1 = 255.0f / 6, b2 = 255 - 255.0f / 6;
    // The term for the first Bezier value is left out because that value is 0. The sum is about
    // 51.8, so the expected output is near 0.203, where linear interpolation would give 0.25.
    const float expect = (3 * u * u * t * b1 + 3 * u * t * t * b2 + t * t * t * 255) / 255;
    EXPECT_NEAR(eval1(1.25f), expect, 1e-5);
    // First and last cells keep their neighbours inside the table.
    // x = 0.5: neighbours 0 (clamped), 0, 0, 255 give b2 = -42.5 and 3 u t^2 b2 / 255.
    EXPECT_NEAR(eval1(0.5f), -0.0625f, 1e-6);
    EXPECT_NEAR(eval1(3), 1.0f, 1e-6);
    EXPECT_NEAR(eval1(0), 0.0f, 1e-6);
    // Order 3 with a Size below 4 evaluates linearly.
    ASSERT_EQ(compile("<< /FunctionType 0 /Order 3 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [3] "
                      "/DataSource <0000FF> >>"),
              0);
    // The record itself carries the reduced order, so the choice is made when the function is
    // compiled. Input 0.75 then encodes to 1.5, halfway between samples 0 and 255.
    EXPECT_EQ(fn()->order, 1);
    EXPECT_NEAR(eval1(0.75f), 0.5f, 1e-6);
}

TEST_F(FunctionTest, SampledErrors) {
    struct C {
        const char* dict;
        int error;
    };
    // The error code depends on the entry at fault. An unsupported BitsPerSample and a reversed
    // Domain are rangecheck, while a bad Order, a Size of 0, a missing Range and arrays whose
    // length does not fit the number of inputs or outputs are typecheck. The large table would
    // need 100000^3 = 10^15 samples.
    static const C cases[] = {
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 3 /Size [2] /DataSource <00FF> >>", E_rangecheck},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Order 2 /Size [2] /DataSource <00FF> >>",
         E_typecheck},
        {"<< /FunctionType 0 /Domain [1 0] /Range [0 1] /BitsPerSample 8 /Size [2] /DataSource <00FF> >>", E_rangecheck},
        {"<< /FunctionType 0 /Domain [0 1] /BitsPerSample 8 /Size [2] /DataSource <00FF> >>", E_typecheck},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Decode [0 1 0 1] /BitsPerSample 8 /Size [2] /DataSource <00FF> >>",
         E_typecheck},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [0] /DataSource <00FF> >>", E_typecheck},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [2 2] /DataSource <00FF> >>", E_typecheck},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [2] /DataSource 5 >>", E_typecheck},
        {"<< /FunctionType 0 /Domain [0 1 2] /Range [0 1] /BitsPerSample 8 /Size [2] /DataSource <00FF> >>", E_typecheck},
        // Huge tables are refused before anything is allocated.
        {"<< /FunctionType 0 /Domain [0 1 0 1 0 1] /Range [0 1] /BitsPerSample 8 /Size [100000 100000 100000] "
         "/DataSource <00> >>",
         E_limitcheck},
        {"<< /FunctionType 1 >>", E_typecheck},
        {"<< /FunctionType (0) >>", E_typecheck},
    };
    for (const C& c : cases) EXPECT_EQ(compile(c.dict), c.error) << c.dict;
    // Sample data that ends early from a file is ioerror; a string repeats from its start.
    EXPECT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [4] "
                      "/DataSource (\\000\\377) _strfile >>"),
              E_ioerror);
    ASSERT_EQ(compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [4] "
                      "/DataSource <00FF> >>"),
              0);
    // Input 2/3 encodes to index 2, the first sample read after the two-byte string has started
    // over, so it is 0 and not 255.
    EXPECT_NEAR(eval1(2.0f / 3), 0.0f, 1e-6);  // samples 0 255 0 255
}

TEST_F(FunctionTest, Exponential) {
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 1] /C0 [0 1] /C1 [1 0] /N 2 >>"), 0);
    // Each output is C0 + x^N * (C1 - C0). With x = 0.5 and N = 2 the factor is 0.25, so the first
    // output is 0.25 and the second is 1 - 0.25 = 0.75.
    std::vector<float> y = eval({0.5f});
    EXPECT_NEAR(y[0], 0.25f, 1e-6);
    EXPECT_NEAR(y[1], 0.75f, 1e-6);
    // N = 1 as an integer is the linear evaluator; 1.0 is the general one with the same values.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 1] /N 1 >>"), 0);
    EXPECT_EQ(fn()->flags & FUNC_EXP_N1, FUNC_EXP_N1);
    EXPECT_NEAR(eval1(0.3f), 0.3f, 1e-6);
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 1] /N 1.0 >>"), 0);
    EXPECT_EQ(fn()->flags & (FUNC_EXP_N1 | FUNC_EXP_NINT), 0u);
    EXPECT_NEAR(eval1(0.3f), 0.3f, 1e-6);
    // Fractional and negative exponents.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 4] /C0 0 /C1 10 /N 0.5 >>"), 0);
    EXPECT_NEAR(eval1(4), 20, 1e-5);
    EXPECT_NEAR(eval1(0), 0, 1e-6);
    // The Domain starts at 1 because a negative exponent is refused when the Domain contains 0, as
    // the error table below checks.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [1 4] /N -2 >>"), 0);
    EXPECT_NEAR(eval1(2), 0.25f, 1e-6);
    // An integer exponent allows negative inputs; a fractional one over such a Domain is a
    // typecheck.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [-2 2] /N 3 >>"), 0);
    EXPECT_NEAR(eval1(-2), -8, 1e-5);
    // A Range equal to C0, C1 is dropped.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /Range [0 1] /N 2 >>"), 0);
    EXPECT_EQ(fn()->range, nullptr);
    // This Range is narrower than the outputs, so it must stay: the raw value at x = 2 is 2,
    // clipped to 0.5.
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 2] /C0 [0] /C1 [1] /Range [0 0.5] /N 1 >>"), 0);
    EXPECT_NEAR(eval1(2), 0.5f, 1e-6);
    struct C {
        const char* dict;
        int error;
    };
    // In order: a fractional power of negative inputs, a negative power of 0, no N, two inputs, C0
    // and C1 of different lengths in two forms, and a Range with more pairs than there are
    // outputs.
    static const C errors[] = {
        {"<< /FunctionType 2 /Domain [-1 1] /N 0.5 >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1] /N -1 >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1] >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1 0 1] /N 1 >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0 0] /C1 1 /N 1 >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0 0] /C1 [1 1 1] /N 1 >>", E_typecheck},
        {"<< /FunctionType 2 /Domain [0 1] /Range [0 1 0 1] /N 1 >>", E_typecheck},
    };
    for (const C& c : errors) EXPECT_EQ(compile(c.dict), c.error) << c.dict;
}

TEST_F(FunctionTest, StitchingBoundsAndEncode) {
    // [0 0.5) -> x^1 over Encode [0 1]; [0.5 1] -> 1 - x over Encode [1 0].
    ASSERT_EQ(compile("<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 1 0] /Functions ["
                      "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>"
                      "<< /FunctionType 2 /Domain [0 1] /C0 [10] /C1 [20] /N 1 >> ] >>"),
              0);
    // Input 0.25 is halfway through the first part and encodes to 0.5. At 0.5 the second part
    // takes over, and its reversed Encode starts at 1, which gives 20; 0.75 encodes to 0.5 and
    // gives 15, and 1 encodes to 0 and gives 10. Inputs 3 and -1 are clipped to the Domain.
    static const Point table[] = {
        {0, 0}, {0.25f, 0.5f}, {0.4999f, 0.9998f}, {0.5f, 20}, {0.75f, 15}, {1, 10}, {3, 10}, {-1, 0},
    };
    for (const Point& p : table) EXPECT_NEAR(eval1(p.x), p.y, 1e-3) << p.x;
    // The union of the sub-functions' Ranges becomes the Range.
    ASSERT_EQ(compile("<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions ["
                      "<< /FunctionType 2 /Domain [0 1] /Range [0 2] /N 1 >>"
                      "<< /FunctionType 2 /Domain [0 1] /Range [-1 0.5] /N 1 >> ] >>"),
              0);
    ASSERT_NE(fn()->range, nullptr);
    // The lower end is the smaller of 0 and -1, and the upper end the larger of 2 and 0.5.
    EXPECT_EQ(fn()->range[0], -1);
    EXPECT_EQ(fn()->range[1], 2);
    // An empty subdomain takes slope 0 and the value at the right of a bound.
    ASSERT_EQ(compile("<< /FunctionType 3 /Domain [0 1] /Bounds [0.5 0.5] /Encode [0 1 5 5 0 1] /Functions ["
                      "<< /FunctionType 2 /Domain [0 10] /N 1 >> << /FunctionType 2 /Domain [0 10] /N 1 >>"
                      "<< /FunctionType 2 /Domain [0 10] /C0 [100] /C1 [101] /N 1 >> ] >>"),
              0);
    // Both bounds are 0.5, so the middle part is empty and the third one answers, at the start of
    // its Encode: 100 + 0 = 100. The middle part would have given 5.
    EXPECT_NEAR(eval1(0.5f), 100, 1e-4);
    struct C {
        const char* dict;
        int error;
    };
    // Some entries break more than one rule, and the expected code then shows which check comes
    // first: 2001 sub-functions do not match the Bounds or Encode given either, yet the answer is
    // limitcheck. In the last entry the sub-function lacks N, and its own error is passed up
    // through the stitching function.
    static const C errors[] = {
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [1] >>", E_typecheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [2] /Encode [0 1 0 1] /Functions ["
         "<< /FunctionType 2 /Domain [0 1] /N 1 >> << /FunctionType 2 /Domain [0 1] /N 1 >> ] >>",
         E_typecheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions ["
         "<< /FunctionType 2 /Domain [0 1] /C0 [0 0] /C1 [1 1] /N 1 >> << /FunctionType 2 /Domain [0 1] /N 1 >> ] >>",
         E_typecheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1 0] /Functions ["
         "<< /FunctionType 2 /Domain [0 1] /N 1 >> ] >>",
         E_typecheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [] /Functions [] >>", E_rangecheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [2001 { << /FunctionType 2 /Domain [0 1] "
         "/N 1 >> } repeat] >>",
         E_limitcheck},
        {"<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [<< /FunctionType 2 /Domain [0 1] >>] >>",
         E_typecheck},
    };
    for (const C& c : errors) EXPECT_EQ(compile(c.dict), c.error) << c.dict;
    // A function that stitches itself ends on the nesting bound.
    EXPECT_EQ(compile("<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] >> "
                      "dup /Functions 1 array dup 0 4 index put put"),
              E_limitcheck);
    job->run("dup /Functions [] put");  // break the cycle so that the dictionary can go
}

TEST_F(FunctionTest, Calculator) {
    // Here error is what the evaluation answers, not the compile step, and expect is compared only
    // when error is 0. Fractions are expected in steps of 1/65536: 1 / 3 is 21845 / 65536 and ln 2
    // is 45426 / 65536.
    struct C {
        const char* program;
        int inputs;
        float x;
        float expect;
        int error;
    };
    // Outputs are taken from the bottom of the stack, so {1 2 add} answers the input 7 and not 3.
    // Programs that build a result from constants start with pop to remove the input and let the
    // result lie at the bottom. Some edge cases are not errors: the square root of -4 and 0 0 atan
    // give 0. Halves round upwards, so -2.5 becomes -2. Shifts lose bits above the low 16, so
    // 32768 shifted left by one is 0.
    static const C cases[] = {
        {"{1 2 add}", 1, 7, 7, 0},  // the input stays at the bottom
        {"{2 mul}", 1, 0.25f, 0.5f, 0},
        {"{3 div}", 1, 1, 21845 / 65536.0f, 0},
        {"{0 div}", 1, 1, 0, E_undefinedresult},
        {"{0 idiv}", 1, 1, 0, E_undefinedresult},
        {"{pop 7 2 idiv}", 1, 0, 3, 0},
        {"{pop -7 2 idiv}", 1, 0, -3, 0},
        {"{pop 5 2 mod}", 1, 0, 1, 0},
        {"{pop -5 2 mod}", 1, 0, -1, 0},
        {"{pop 5.5 2 mod}", 1, 0, 0, E_typecheck},
        {"{pop 5 0 mod}", 1, 0, 0, E_undefinedresult},
        {"{ln}", 1, 2, 45426 / 65536.0f, 0},
        {"{ln}", 1, 0, 0, E_rangecheck},
        {"{log}", 1, 100, 2, 0},
        {"{log}", 1, -1, 0, E_rangecheck},
        {"{sqrt}", 1, 2.25f, 1.5f, 0},
        {"{sqrt}", 1, -4, 0, 0},
        {"{2 exp}", 1, -3, 9, 0},
        {"{-1 exp}", 1, 4, 0.25f, 0},
        {"{0.5 exp}", 1, -4, 0, E_undefinedresult},
        {"{0.5 exp}", 1, 4, 2, 0},
        {"{sin}", 1, 90, 1, 0},
        {"{cos}", 1, 180, -1, 0},
        {"{-1 atan}", 1, 1, 135, 0},
        {"{pop -1 0 atan}", 1, 0, 270, 0},
        {"{pop 0 0 atan}", 1, 0, 0, 0},
        {"{abs}", 1, -2.5f, 2.5f, 0},
        {"{neg}", 1, 2.5f, -2.5f, 0},
        {"{1 sub}", 1, 0.5f, -0.5f, 0},
        {"{ceiling}", 1, 1.25f, 2, 0},
        {"{ceiling}", 1, -1.25f, -1, 0},
        {"{floor}", 1, -1.25f, -2, 0},
        {"{round}", 1, 2.5f, 3, 0},
        {"{round}", 1, -2.5f, -2, 0},
        {"{truncate}", 1, -1.75f, -1, 0},
        {"{cvi}", 1, 1.75f, 1, 0},
        {"{cvr}", 1, 1.75f, 1.75f, 0},
        {"{pop 12 10 and}", 1, 0, 8, 0},
        {"{pop 12 10 or}", 1, 0, 14, 0},
        {"{pop 12 10 xor}", 1, 0, 6, 0},
        {"{pop 0 not 0 eq {5} {6} ifelse}", 1, 0, 6, 0},
        {"{pop 1 3 bitshift}", 1, 0, 8, 0},
        {"{pop 8 -2 bitshift}", 1, 0, 2, 0},
        {"{pop 1 16 bitshift}", 1, 0, 0, 0},
        {"{pop 32768 1 bitshift}", 1, 0, 0, 0},
        {"{0.5 gt {1} {2} ifelse}", 1, 0.75f, 1, 0},
        {"{0.5 gt {1} {2} ifelse}", 1, 0.25f, 2, 0},
        {"{dup 0.5 ge {pop 9} if}", 1, 0.5f, 9, 0},
        {"{dup 0.5 lt {pop 9} if}", 1, 0.5f, 0.5f, 0},
        {"{1 le}", 1, 1, -1 / 65536.0f, 0},
        {"{1 ne}", 1, 1, 0, 0},
        {"{true}", 1, 0.5f, 0.5f, 0},
        {"{2 if}", 1, 1, 0, E_typecheck},           // no pending procedure
        {"{{1} if}", 1, 0.5f, 0, E_typecheck},      // not a boolean
        {"{{1} ifelse}", 1, 0, 0, E_typecheck},     // one procedure only
        {"{1 2 3 exch pop pop pop}", 1, 4, 4, 0},
        {"{1 2 2 copy add add add}", 1, 0, 0, 0},
        {"{pop 1 2 3 3 1 roll pop pop}", 1, 0, 3, 0},
        {"{pop 1 2 3 3 -1 roll pop pop}", 1, 0, 2, 0},
        {"{pop 1 2 3 1 index}", 1, 0, 1, 0},
        {"{pop 1 5 index}", 1, 0, 0, E_stackunderflow},
        {"{pop -1 roll}", 1, 0, 0, E_stackunderflow},
        {"{pop 1 -1 copy}", 1, 0, 0, E_rangecheck},
        {"{pop 1 0.5 copy}", 1, 0, 0, E_typecheck},
        {"{pop 1 -2 1 roll}", 1, 0, 0, E_rangecheck},
        {"{pop}", 1, 0, 0, E_stackunderflow},
        {"{add}", 1, 0, 0, E_stackunderflow},
        {"{foo}", 1, 0, 0, E_undefined},
        {"{(a)}", 1, 0, 0, E_typecheck},
        {"{99 {1} repeat}", 1, 0, 0, E_undefined},
    };
    for (const C& c : cases) {
        // The wide Domain and Range keep clipping away from the operands and results in the table,
        // so a mismatch points at the operator.
        const std::string d = std::string("<< /FunctionType 4 /Domain [-1000 1000] /Range [-1000 1000] /DataSource ") +
                              c.program + " >>";
        // Every program compiles, even with an unknown name such as foo, a string, or an operator
        // outside the calculator set such as repeat. Those errors appear only when the program
        // runs.
        ASSERT_EQ(compile(d), 0) << c.program;
        const float y = eval1(c.x);
        EXPECT_EQ(last, c.error) << c.program;
        if (!c.error) {
            EXPECT_NEAR(y, c.expect, 2e-5) << c.program;
        }
    }
}

TEST_F(FunctionTest, CalculatorStackLimitsAndSources) {
    // 98 pushes fill the stack to 99; one more number is stackoverflow; dup may reach 100.
    std::string ninetyEight, fill;
    for (int i = 0; i < 98; ++i) ninetyEight += " 1";
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource {" + ninetyEight + " dup} >>"), 0);
    eval1(0);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource {" + ninetyEight + " 1} >>"), 0);
    eval1(0);
    EXPECT_EQ(last, E_stackoverflow);
    // The first dup brings the depth from 99 to 100 and succeeds; the second finds no room.
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource {" + ninetyEight + " dup dup} >>"), 0);
    eval1(0);
    EXPECT_EQ(last, E_stackoverflow);
    // Deeply nested procedures end on the nesting bound, not the machine stack.
    std::string deep = "true";
    // Each round wraps the program once more, so the first gives "true {true} if". Every condition
    // is true, so evaluation really enters each level until the bound stops it; compiling the same
    // nesting succeeds.
    for (int i = 0; i < 150; ++i) deep = "true {" + deep + "} if";
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource {" + deep + "} >>"), 0);
    eval1(0);
    EXPECT_EQ(last, E_limitcheck);
    // The program from a string or a file; two outputs.
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 2] /DataSource ({dup 2 mul}) >>"), 0);
    // The two Range pairs make this a function of two outputs. After dup 2 mul the stack holds
    // 0.75 and 1.5 from the bottom up, which is also the order of the outputs.
    std::vector<float> y = eval({0.75f});
    EXPECT_NEAR(y[0], 0.75f, 1e-6);
    EXPECT_NEAR(y[1], 1.5f, 1e-6);
    // Text in a string is scanned while compiling, so an unclosed brace is reported there and not
    // at evaluation. Text that scans properly but is not a procedure is a typecheck.
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource ({dup) >>"), E_syntaxerror);
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource (5) >>"), E_typecheck);
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource ({1 sub neg}) "
                      "_strfile >>"),
              0);
    EXPECT_NEAR(eval1(0.25f), 0.75f, 1e-6);
    // The Range is required for this type, as it is for sampled functions.
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /DataSource {} >>"), E_typecheck);
    ASSERT_EQ(compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource 3 >>"), E_typecheck);
}

TEST_F(FunctionTest, CachedEvaluationAndNearZero) {
    ASSERT_EQ(compile("<< /FunctionType 2 /Domain [0 1] /C0 [0.01] /C1 [0.02] /N 1 >>"), 0);
    // The cell starts as null; the first cached evaluation creates it, and the caller hands it to
    // funcCacheFree, which sets the pointer back to null.
    FuncCache* cell = nullptr;
    float in = 0.5f, out = 0;
    FuncArgs a{&in, &out};
    ASSERT_EQ(funcEvaluateCached(ctx(), fn(), &a, &cell), 0);
    EXPECT_NEAR(out, 0.015f, 1e-6);
    ASSERT_NE(cell, nullptr);
    // The value 42 lies far outside the outputs of 0.01 to 0.02, so seeing it again proves that
    // nothing was recomputed for the same input. The changed input below must miss: 0.01 + 0.25 *
    // 0.01 = 0.0125.
    cell->out[0] = 42;  // a hit copies the cached outputs
    in = 0.5f;
    ASSERT_EQ(funcEvaluateCached(ctx(), fn(), &a, &cell), 0);
    EXPECT_EQ(out, 42);
    in = 0.25f;
    ASSERT_EQ(funcEvaluateCached(ctx(), fn(), &a, &cell), 0);
    EXPECT_NEAR(out, 0.0125f, 1e-6);
    funcCacheFree(ctx(), &cell);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(funcOutputNearZero(ctx(), fn(), 0), 1);
    // The function has one output, so indexes 1 and -1 are out of range and answer 0 instead of
    // failing.
    EXPECT_EQ(funcOutputNearZero(ctx(), fn(), 1), 0);
    EXPECT_EQ(funcOutputNearZero(ctx(), fn(), -1), 0);
    ASSERT_EQ(compile("<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions ["
                      "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0.1] /N 1 >> ] >>"),
              0);
    // The test looks through the stitching function to its part, whose output reaches 0.1; the
    // peak of 0.02 above still counted as near zero.
    EXPECT_EQ(funcOutputNearZero(ctx(), fn(), 0), 0);
}

TEST_F(FunctionTest, Execfunction) {
    EXPECT_EQ(job->eval("0.5 << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 2 4] /N 1 >> execfunction"),
              "0.5 1.0 2.0");
    EXPECT_EQ(job->eval("0.5 << /FunctionType 2 /Domain [0 1] /N 2 >> execfunction"), "0.25");
    // The result is ignored because each run clears the messages first, so lastError() speaks only
    // of the latest code.
    job->eval("0.5 << /FunctionType 2 /Domain [0 1] >> execfunction");
    EXPECT_EQ(job->lastError(), "typecheck");
    job->eval("execfunction");
    EXPECT_EQ(job->lastError(), "stackunderflow");
    job->eval("0.5 5 execfunction");
    EXPECT_EQ(job->lastError(), "typecheck");
    // An error during evaluation leaves the operands.
    EXPECT_EQ(job->eval("0 /d << /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource {0 div} >> def d "
                        "{ execfunction } stopped pop type exch pop"),
              "dicttype");
    // Under PostScript every call rebuilds the record; under PDF content the first one is kept.
    job->run("/f << /FunctionType 2 /Domain [0 1] /N 1 >> def 0 f execfunction pop");
    job->job().clearStack();
    job->run("f");
    const VmValue d = vmArg(ctx(), 0);
    FuncRecord* first = funcOf(ctx(), d);
    ASSERT_NE(first, nullptr);
    // The serial is copied out because the next funcCreate replaces the record that first points
    // to.
    const int32_t serial = first->serial;
    ASSERT_EQ(funcCreate(ctx(), d), 0);
    EXPECT_NE(funcOf(ctx(), d)->serial, serial);
    const int32_t second = funcOf(ctx(), d)->serial;
    // The flag is set by hand to imitate PDF content and cleared again below, since the job is
    // shared with the other tests.
    job->gs()->stateFlags |= SF_PDF;
    ASSERT_EQ(funcCreate(ctx(), d), 0);
    EXPECT_EQ(funcOf(ctx(), d)->serial, second);
    job->gs()->stateFlags &= ~SF_PDF;
    // Changing the dictionary drops the compiled record.
    job->run("dup /N 2 put");
    EXPECT_EQ(funcOf(ctx(), d), nullptr);
    job->job().clearStack();
}

}  // namespace
