/*
 * Checks the function objects that map input numbers to output numbers: sampled tables,
 * exponential ramps, and the stitching and grouping functions built from others. The fixture's
 * helpers fill a record, create an object and pass the record to init, and they return null when
 * init refuses it. Tests then call evaluate on accepted functions or look at the refusal. Warnings
 * arrive through a process-wide callback that writes to two shared variables, so a test that
 * installs the callback also removes it.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domfunctionimpl.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

class FunctionTest : public PaintTest {
protected:
    // A refused record and a failed creation both come back as null, so a test can check either
    // with a plain false.
    shared_ptr<IDOMFunction> sampled(IDOMSampledFunction::Data d) const {
        shared_ptr<IDOMSampledFunction> fn = createInstance<IDOMSampledFunction>(f());
        return fn && fn->init(d) ? fn : shared_ptr<IDOMFunction>();
    }
    // Describes a table with two samples for one input and one output, both running from 0 to 1.
    // The bytes hold the samples packed at the given depth, so their number must match: two
    // samples of 12 bits need 3 bytes.
    static IDOMSampledFunction::Data oneInput(uint8_t bps, std::vector<uint8_t> bytes) {
        IDOMSampledFunction::Data d;
        d.numInputs = 1;
        d.domain = {0, 1};
        d.numOutputs = 1;
        d.range = {0, 1};
        d.size = {2};
        d.bitsPerSample = bps;
        for (uint8_t b : bytes) d.samples.push_back(b);
        return d;
    }
    shared_ptr<IDOMFunction> exponential(std::initializer_list<float> c0, std::initializer_list<float> c1,
                                         uint32_t n, float exponent = 1) const {
        // Empty c0 and c1 lists are allowed and leave the function its defaults, which run from 0
        // to 1 in each output.
        IDOMExponentialFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = n;
        for (float v : c0) d.c0.push_back(v);
        for (float v : c1) d.c1.push_back(v);
        d.exponent = exponent;
        shared_ptr<IDOMExponentialFunction> fn = createInstance<IDOMExponentialFunction>(f());
        return fn && fn->init(d) ? fn : shared_ptr<IDOMFunction>();
    }
};

int warnings = 0;
std::string lastWarning;
int countWarning(void*, const char*, const char* message) {
    ++warnings;
    // The text is copied into a string, so later checks do not depend on how long the caller keeps
    // the message.
    lastWarning = message;
    return 0;
}

TEST_F(FunctionTest, SampledTablesOfEveryDepthInterpolate) {
    // Two samples, 0 and the depth's maximum: at 0.25 the output is 0.25.
    struct Row {
        uint8_t bps;
        // Samples are packed from the high bit down. At 1 bit, 0x40 is 01 and gives 0 and 1; at 2
        // bits, 0x30 begins with 0011 and gives 0 and 3; at 12 bits the three bytes give 000 and
        // FFF.
        std::vector<uint8_t> bytes;
    } rows[] = {
        {1, {0x40}},
        {2, {0x30}},
        {4, {0x0F}},
        {8, {0x00, 0xFF}},
        {12, {0x00, 0x0F, 0xFF}},
        {16, {0, 0, 0xFF, 0xFF}},
        {24, {0, 0, 0, 0xFF, 0xFF, 0xFF}},
        {32, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.bps));
        shared_ptr<IDOMFunction> fn = sampled(oneInput(r.bps, r.bytes));
        ASSERT_TRUE(fn);
        for (float x : {0.0f, 0.25f, 1.0f}) {
            float out = -1;
            fn->evaluate(&x, &out);
            EXPECT_NEAR(out, x, 1e-5);
        }
    }
}

TEST_F(FunctionTest, SampledGridsInterpolateMultilinearly) {
    // 2 x 2 grid, first input fastest: (0,0)=0, (1,0)=100, (0,1)=200, (1,1)=255.
    IDOMSampledFunction::Data d;
    d.numInputs = 2;
    d.domain = {0, 1, 0, 1};
    d.numOutputs = 1;
    d.range = {0, 255};
    d.size = {2, 2};
    d.bitsPerSample = 8;
    d.decode = {0, 255};
    d.samples = {0, 100, 200, 255};
    shared_ptr<IDOMFunction> fn = sampled(d);
    ASSERT_TRUE(fn);
    // The centre is the mean of the four corners, (0 + 100 + 200 + 255) / 4 = 138.75. The input 2,
    // 2 lies outside the domain and is clamped to 1, 1.
    struct Case {
        float x, y, expected;
    } cases[] = {{0, 0, 0}, {1, 0, 100}, {0, 1, 200}, {1, 1, 255}, {0.5f, 0, 50}, {0.5f, 0.5f, 138.75f}, {2, 2, 255}};
    for (const Case& c : cases) {
        const float in[2] = {c.x, c.y};
        float out = -1;
        fn->evaluate(in, &out);
        EXPECT_NEAR(out, c.expected, 1e-3) << c.x << "," << c.y;
        fn->evaluate(in, &out);  // from the cache
        EXPECT_NEAR(out, c.expected, 1e-3);
    }
    // Integer inputs are taken at face value and not scaled, so 1, 0 picks the corner that holds
    // 100.
    const int32_t ints[2] = {1, 0};
    float out = -1;
    fn->evaluate(ints, &out);
    EXPECT_NEAR(out, 100, 1e-3);
}

TEST_F(FunctionTest, SampledRecordsAreChecked) {
    setWarningCallback(countWarning, nullptr);
    IDOMSampledFunction::Data d = oneInput(8, {0, 255});
    d.samples.pop_back();
    EXPECT_FALSE(sampled(d));
    EXPECT_EQ(lastWarning, "Size of table data is not as expected!");
    d = oneInput(3, {0, 0});
    EXPECT_FALSE(sampled(d));
    EXPECT_EQ(lastWarning, "Invalid BitsPerSample!");
    // A table whose size does not fit 32 bits is refused without reading it.
    d = oneInput(32, {0, 0, 0, 0});
    d.numInputs = 2;
    d.domain = {0, 1, 0, 1};
    // The grid has 65536 * 65536 = 2^32 points, which wraps to 0 in 32 bits. A size computed that
    // way would seem to fit any table.
    d.size = {65536, 65536};
    EXPECT_FALSE(sampled(d));
    EXPECT_EQ(lastWarning, "Size of table data is not as expected!");
    setWarningCallback(nullptr, nullptr);
    // Surplus bytes are no reason to refuse: the table is accepted and cut to the two samples it
    // needs.
    d = oneInput(8, {0, 255, 7});
    shared_ptr<IDOMFunction> cut = sampled(d);
    ASSERT_TRUE(cut);
    EXPECT_EQ(dynamic_cast<IDOMSampledFunction*>(cut.get())->getSamples().size(), 2u);
}

TEST_F(FunctionTest, NaNInputsWarnAndTakeTheLowerBound) {
    setWarningCallback(countWarning, nullptr);
    warnings = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float out = -1;
    // NaN fails every ordered comparison, so simple clamping might let it through. It is replaced
    // by the lower end of the domain, which gives the first sample here and c0 = 0.5 below, with
    // one warning for each call.
    sampled(oneInput(8, {0, 255}))->evaluate(&nan, &out);
    EXPECT_EQ(out, 0.0f);
    exponential({0.5f}, {1}, 1)->evaluate(&nan, &out);
    EXPECT_EQ(out, 0.5f);
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(lastWarning, "Non-finite value being presented to a function!");
    setWarningCallback(nullptr, nullptr);
}

TEST_F(FunctionTest, StitchingPicksTheSegmentAboveABound) {
    IDOMStitchingFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 1;
    d.bounds = {0.5f};
    // One encode pair per function maps its segment to 0 to 1. For x = 0.75 the second segment,
    // 0.5 to 1, gives t = 0.5 and the result 10 + 10 * 0.5 = 15. At exactly 0.5 the second
    // function already applies and gives 10.
    d.encode = {0, 1, 0, 1};
    d.functions.push_back(exponential({0}, {1}, 1));   // ramp
    d.functions.push_back(exponential({10}, {20}, 1));  // 10 + 10 t
    shared_ptr<IDOMStitchingFunction> fn = createInstance<IDOMStitchingFunction>(f());
    ASSERT_TRUE(fn->init(d));
    struct Case {
        float x, expected;
    } cases[] = {{0, 0}, {0.25f, 0.5f}, {0.5f, 10}, {0.75f, 15}, {1, 20}, {2, 20}, {-1, 0}};
    for (const Case& c : cases) {
        float out = -1;
        fn->evaluate(&c.x, &out);
        EXPECT_NEAR(out, c.expected, 1e-4) << c.x;
    }
    // Two bounds make three segments, but the record still holds two functions, so it is refused.
    d.bounds = {0.3f, 0.6f};
    EXPECT_FALSE(createInstance<IDOMStitchingFunction>(f())->init(d));
    expectError([&] { fn->getFunction(2); }, 16);
}

TEST_F(FunctionTest, GroupingAndExponentialAnswers) {
    shared_ptr<IDOMFunction> id3 = exponential({}, {}, 3);
    const float x = 0.3f;
    float out[3];
    id3->evaluate(&x, out);
    for (float v : out) EXPECT_NEAR(v, 0.3f, 1e-6);
    expectError([&] {
        float a, b;
        id3->getDomain(1, a, b);
    }, 16);

    IDOMGroupingFunction::Data g;
    g.functions.push_back(exponential({0}, {1}, 1));
    g.functions.push_back(exponential({1}, {0}, 1));
    shared_ptr<IDOMGroupingFunction> group = createInstance<IDOMGroupingFunction>(f());
    ASSERT_TRUE(group->init(g));
    float two[2];
    group->evaluate(&x, two);
    EXPECT_NEAR(two[0], 0.3f, 1e-6);
    EXPECT_NEAR(two[1], 0.7f, 1e-6);
    // Each member of a group must supply exactly one output.
    g.functions.push_back(id3);  // three outputs: refused
    EXPECT_FALSE(createInstance<IDOMGroupingFunction>(f())->init(g));
}

TEST_F(FunctionTest, DeeplyNestedFunctionsAreRefused) {
    shared_ptr<IDOMFunction> fn = exponential({0}, {1}, 1);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        IDOMStitchingFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = 1;
        d.encode = {0, 1};
        // A single function covers the whole domain, so the record needs one encode pair and no
        // bounds.
        d.functions.push_back(fn);
        shared_ptr<IDOMStitchingFunction> next = createInstance<IDOMStitchingFunction>(f());
        if (!next->init(d)) {
            refused = true;
            // The attempt numbered kMaxFunctionNesting is the first to fail. The innermost
            // exponential function counts as a level, so that many levels in all are accepted. The
            // limit of 200 only ends the loop if nothing is refused.
            EXPECT_EQ(uint32_t(i + 1), kMaxFunctionNesting);
        }
        fn = next;
    }
    EXPECT_TRUE(refused);
}

TEST_F(FunctionTest, EqualFunctionsHashEqualAndChangesShow) {
    auto hashOf = [](const shared_ptr<IDOMFunction>& fn) {
        uint64_t h = 0;
        EXPECT_TRUE(fn->computeHash(h));
        return h;
    };
    const uint64_t a = hashOf(sampled(oneInput(8, {0, 255})));
    EXPECT_EQ(a, hashOf(sampled(oneInput(8, {0, 255}))));
    // Each comparison changes one thing: the last sample, then the range, then the exponent. A
    // field left out of the hash would make its pair equal.
    EXPECT_NE(a, hashOf(sampled(oneInput(8, {0, 254}))));
    IDOMSampledFunction::Data d = oneInput(8, {0, 255});
    d.range = {0, 2};
    EXPECT_NE(a, hashOf(sampled(d)));
    EXPECT_NE(hashOf(exponential({0}, {1}, 1)), hashOf(exponential({0}, {1}, 1, 2)));
}

}  // namespace
}  // namespace KPL::test
