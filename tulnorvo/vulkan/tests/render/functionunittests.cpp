// Where shading functions may jump: the cut points of the shading builders.
#include <set>

#include "rendertestsupport.h"
#include "vkrcolour.h"
#include "vkrfunctions.h"
#include "vkrscene.h"
#include "vkrshademesh.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// Gray content in a gray scene: the scenario that needs no conversion.
KPL::shared_ptr<CVkRColourScenario> grayScenario(CVkRBuildSceneState& state, CVkRColourScenarioCache& cache) {
    state.intercepts = CVkRColourIntercepts::create(factory(), false, gray());
    state.processColourSpace = gray();
    state.scene = CVkRScene::create(factory(), nullptr, gray(), 1, 0, state.intercepts, {});
    return getColourScenario(cache, gray(), state, CVkRIntentSettings{}, false, false, false);
}

std::set<float> cuts(const shared_ptr<KPL::IDOMFunction>& fn) {
    CFunctionDiscontinuities d;
    d.init(fn, 0);
    return d.values();
}

shared_ptr<KPL::IDOMFunction> sampled(uint32_t samples) {
    KPL::IDOMSampledFunction::Data d;
    d.numInputs = 1;
    d.domain = {0, 1};
    d.numOutputs = 1;
    d.range = {0, 1};
    d.size = {samples};
    d.bitsPerSample = 8;
    for (uint32_t i = 0; i < samples; ++i) d.samples.push_back(uint8_t(i * 7));
    auto fn = KPL::createInstance<KPL::IDOMSampledFunction>(factory(), &d);
    if (!fn) throw std::runtime_error("sampled function");
    return fn;
}

}  // namespace

TEST(VornFunctionCuts, EachKindOfFunction) {
    EXPECT_EQ(cuts(exponential({0}, {1})), (std::set<float>{0.0f, 1.0f}));
    EXPECT_EQ(cuts(sampled(4)), (std::set<float>{0.25f, 0.5f, 0.75f}));
    const auto three = stitching({exponential({0}, {1}), exponential({1}, {0}), exponential({0}, {1})}, {0.3f, 0.6f},
                                 {0, 1, 0, 1, 0, 1});
    const std::set<float> s = cuts(three);
    for (float v : {0.0f, 0.3f, 0.6f, 1.0f}) EXPECT_TRUE(s.count(v)) << v;
    // A calculator is cut into 256 steps of the top-level range.
    const std::set<float> c = cuts(calculator(1, 1, {"dup", "mul"}));
    EXPECT_EQ(c.size(), 255u);
    EXPECT_TRUE(c.count(1.0f / 256));
    EXPECT_TRUE(c.count(255.0f / 256));
}

TEST(VornFunctionCuts, SubFunctionsMapIntoTheirIntervals) {
    // A calculator over a quarter of a stitching function gets 64 steps; a
    // backwards encode range still lands inside its interval.
    const auto fn = stitching({calculator(1, 1, {"dup", "mul"}), exponential({0}, {1})}, {0.25f}, {0, 1, 1, 0});
    const std::set<float> s = cuts(fn);
    uint32_t inside = 0;
    for (float v : s) inside += v > 0.0f && v < 0.25f ? 1 : 0;
    EXPECT_EQ(inside, 63u);
    for (float v : s) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
}

TEST(VornFunctionCuts, NextDiscontinuity) {
    CFunctionDiscontinuities d;
    d.collect(exponential({0}, {1}), 0, 0, 1, 0.25f, 0.5f, 1.0);  // the ends 0.25 and 0.5
    EXPECT_EQ(d.nextDiscontinuity(0.0f, 1.0f), 0.25f);
    EXPECT_EQ(d.nextDiscontinuity(0.25f, 1.0f), 0.5f);   // strictly above a
    EXPECT_EQ(d.nextDiscontinuity(0.3f, 0.5f), 0.5f);    // a member equal to b
    EXPECT_EQ(d.nextDiscontinuity(0.3f, 0.4f), 0.4f);    // the next member is past b
    EXPECT_EQ(d.nextDiscontinuity(0.6f, 0.9f), 0.9f);    // none above
    CFunctionDiscontinuities empty;
    KPL::IDOMExponentialFunction::Data z;
    z.domain = {0.5f, 0.5f};
    z.numOutputs = 1;
    auto flat = KPL::createInstance<KPL::IDOMExponentialFunction>(factory(), &z);
    ASSERT_TRUE(flat);
    empty.init(flat, 0);
    EXPECT_TRUE(empty.values().empty());
}

// Colours of a shading function in the scene's space, and the linearity test.
TEST(VornFunctionColours, SetupEvaluationAndLinearity) {
    CVkRBuildSceneState state;
    CVkRColourScenarioCache cache{8};
    auto scenario = grayScenario(state, cache);
    CFunctionColours colours;
    EXPECT_EQ(caught([&] { colours.getNumComponents(); }).text, "Internal Error: Bad state in CFunctionColours");
    EXPECT_EQ(caught([&] { colours.setup(factory(), nullptr, scenario); }).code, 16);
    EXPECT_EQ(caught([&] { colours.setup(factory(), calculator(3, 1, {"pop", "pop"}), scenario); }).code, 16);

    colours.setup(factory(), exponential({0.0f}, {1.0f}), scenario);
    EXPECT_EQ(colours.getNumComponents(), 1u);
    float out[32];
    colours.getColour(0.25f, out);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_EQ(caught([&] { colours.getColour(0.5f, nullptr); }).code, 16);
    EXPECT_EQ(caught([&] { colours.getColour2(0.5f, 0.5f, out); }).text, "Internal Error: Bad state in CFunctionColours");
    EXPECT_TRUE(colours.isLinear(0.0f, 1.0f));
    EXPECT_TRUE(colours.isLinear(0.5f, 0.5f));
    // x squared bends more than 0.02 between the ends.
    colours.setup(factory(), calculator(1, 1, {"dup", "mul"}), scenario);
    EXPECT_FALSE(colours.isLinear(0.0f, 1.0f));
    EXPECT_TRUE(colours.isLinear(0.5f, 0.51f));
    // Two inputs, in the order given.
    colours.setup(factory(), calculator(2, 1, {"pop"}), scenario);
    colours.getColour2(0.75f, 0.125f, out);
    EXPECT_FLOAT_EQ(out[0], 0.75f);
    EXPECT_EQ(caught([&] { colours.getColour(0.5f, out); }).text, "Internal Error: Bad state in CFunctionColours");
}

TEST(VornMeshShadeColours, ValuesAsTheyAreOrThroughTheCache) {
    CVkRBuildSceneState state;
    CVkRColourScenarioCache cache{8};
    auto scenario = grayScenario(state, cache);
    ASSERT_EQ(scenario->getKind(), CVkRColourScenario::PassThrough);
    CMeshShadeColours colours;
    float out[4] = {};
    EXPECT_EQ(caught([&] { colours.getColour({0.5f}, out); }).text, "Internal Error: Bad state in CMeshShadeColours");
    EXPECT_EQ(caught([&] { colours.setup(nullptr, nullptr, scenario); }).code, 16);
    EXPECT_EQ(caught([&] { colours.setup(factory(), nullptr, nullptr); }).code, 16);

    // No conversion and no function: the values themselves, nothing cached.
    colours.setup(factory(), nullptr, scenario);
    colours.getColour({0.3f}, out);
    EXPECT_EQ(out[0], 0.3f);
    EXPECT_EQ(colours.cachedColours(), 0u);
    EXPECT_EQ(caught([&] { colours.getColour({0.3f}, nullptr); }).code, 16);

    // Through a function: one colour per distinct value, at most 500 kept,
    // the oldest going first.
    colours.setup(factory(), calculator(1, 1, {"dup", "mul"}), scenario);
    colours.getColour({0.5f}, out);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    colours.getColour({0.5f}, out);
    EXPECT_EQ(colours.cachedColours(), 1u);
    for (int i = 0; i < 600; ++i) colours.getColour({float(i) / 600.0f}, out);
    EXPECT_EQ(colours.cachedColours(), CMeshShadeColours::kCacheLimit);
    colours.getColour({0.75f}, out);
    EXPECT_FLOAT_EQ(out[0], 0.5625f);
}
