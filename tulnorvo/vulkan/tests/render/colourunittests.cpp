// Colour intercepts and scenarios, black preservation, lookup tables and the
// transparency checks.
#include <cmath>
#include <functional>

#include "checktransparency.h"
#include "kplcolormanager.h"
#include "kplstreamclasses.h"
#include "preserveblack.h"
#include "pvalue.h"
#include "rendertestsupport.h"
#include "vkrcolour.h"
#include "vkrcolourconversion.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

using Names = KPL::CKPLVector<KPL::KPLSysString>;

// Names keep the order of the list, and that order matters: the position of a name in a set is the
// channel its tint is expected in. The set is finalised after the last name and before anyone
// looks a name up.
std::shared_ptr<CVkRColorantNameSet> names(std::initializer_list<const char*> list) {
    auto set = std::make_shared<CVkRColorantNameSet>();
    for (const char* n : list) set->addName(n);
    set->finalize();
    return set;
}

// Builds a DeviceN space over CMYK. "None" and "All" go in like any other name, so their special
// meaning has to be found by the code under test.
KPL::shared_ptr<KPL::IDOMColorSpace> deviceN(std::initializer_list<const char*> colorants,
                                              KPL::IKPLClassFactory* f = factory()) {
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    // The cyan value grows by 0.2 per colorant (0.1, 0.3, 0.5 and so on), which gives colorants of
    // one space different tints and lets a mix-up of their order show.
    float k = 0.1f;
    for (const char* n : colorants) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = n;
        info.values = {k, 0.2f, 0.3f, 0.0f};
        k += 0.2f;
        infos.push_back(info);
    }
    return KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(f, infos, KPL::IDOMColorSpaceDeviceCMYK::create(f),
                                                              nullptr);
}

// A build state over an empty scene in `target`, for a render in `process`.
struct CRequest {
    CVkRBuildSceneState state;
    CVkRColourScenarioCache cache{64};
    // The factory passed here must be the one that made both spaces when a test changes settings
    // of its own factory.
    explicit CRequest(const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                      const KPL::shared_ptr<KPL::IDOMColorSpace>& process, KPL::IKPLClassFactory* f = factory()) {
        // The intercepts come first because the scene is created with them. With the flag false,
        // the process space is not taken as an output intent.
        state.intercepts = CVkRColourIntercepts::create(f, false, process);
        state.processColourSpace = process;
        state.scene = CVkRScene::create(f, nullptr, target, 1, 0, state.intercepts, {});
        // Only a process of four components gets colorant names; for a gray one the field keeps
        // its default. The order fixes the channels: Magenta is at index 1.
        if (process->getNumComponents() == 4) state.processColorants = names({"Cyan", "Magenta", "Yellow", "Black"});
        state.makeAlpha = 0;
    }
    // Tests change fields of the state between calls, while the cache lives as long as the
    // request. A scenario found in it must therefore still fit the state at the time of the call.
    KPL::shared_ptr<CVkRColourScenario> get(const KPL::shared_ptr<KPL::IDOMColorSpace>& source, bool overprint = false,
                                            bool mode = false, bool black = false, CVkRIntentSettings s = {}) {
        return getColourScenario(cache, source, state, s, overprint, mode, black);
    }
};

// The count comes from the colour's own space, so comparing the vectors also checks that the
// result has the right number of components.
std::vector<float> components(const KPL::shared_ptr<KPL::IDOMColor>& c) {
    std::vector<float> v;
    for (uint8_t i = 0; i < c->getColorSpace()->getNumComponents(); ++i) v.push_back(c->getComponent(i));
    return v;
}

}  // namespace

// The cases go from names that need no tint transform to those that do. One CMYK request serves
// nearly all of them, and its known colorants are set only midway, so the cases before that point
// run without any.
TEST(VornColour, DeviceNScenarios) {
    // All colorants None: nothing is painted.
    CRequest r(cmyk(), cmyk());
    auto none = r.get(deviceN({"None", "None"}));
    EXPECT_EQ(none->getKind(), CVkRColourScenario::NoPaint);
    // A caller has to look at the kind first: a scenario that paints nothing has no colour to give
    // and throws instead.
    EXPECT_EQ(caught([&] { none->getOutputColour(colour(deviceN({"None", "None"}), {1, 1})); }).text,
              "Internal Error: Asked for an output color when no painting should occur");

    // "All" outside a separation pass: inverted for a gray process, as it is for CMYK.
    CRequest g(gray(), gray());
    auto all = deviceN({"All"});
    auto grayAll = g.get(all);
    EXPECT_EQ(grayAll->getKind(), CVkRColourScenario::RemapInverted);
    // A tint counts ink and gray counts light, so 0.25 of every colorant becomes 1 - 0.25 = 0.75.
    EXPECT_FLOAT_EQ(grayAll->getOutputColour(colour(all, {0.25f}))->getComponent(0), 0.75f);
    auto cmykAll = r.get(all);
    EXPECT_EQ(cmykAll->getKind(), CVkRColourScenario::Remap);
    // In CMYK the tint is already an amount of ink, so it goes unchanged into all four channels.
    EXPECT_EQ(components(cmykAll->getOutputColour(colour(all, {0.25f}))), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));

    // [Magenta] is remapped through the process colorants, not converted.
    auto magenta = deviceN({"Magenta"});
    auto m = r.get(magenta);
    EXPECT_EQ(m->getKind(), CVkRColourScenario::Remap);
    EXPECT_EQ(components(m->getOutputColour(colour(magenta, {0.6f}))), (std::vector<float>{0, 0.6f, 0, 0}));
    float mask[4];
    // Without overprint there is no mask to apply, and the array is not read afterwards.
    EXPECT_FALSE(m->getOverprintMask(colour(magenta, {0.6f}), mask));
    auto mo = r.get(magenta, true);
    EXPECT_TRUE(mo->getOverprintMask(colour(magenta, {0.6f}), mask));
    // A 1 marks a channel the fill writes, a 0 one that keeps what lies beneath. The mask follows
    // the colorants, not the tint of 0.6.
    EXPECT_EQ(std::vector<float>(mask, mask + 4), (std::vector<float>{0, 1, 0, 0}));

    // Known spot colorants paint white (or nothing under overprint); an unknown one converts.
    r.state.knownColorants = names({"SpotA"});
    auto spotA = deviceN({"SpotA"});
    // White knocks out what lies beneath the spot, while the overprinting request on the next line
    // leaves it alone.
    EXPECT_EQ(r.get(spotA)->getKind(), CVkRColourScenario::White);
    EXPECT_EQ(r.get(spotA, true)->getKind(), CVkRColourScenario::NoPaint);
    // SpotB is not in the known set, and one unknown colorant is enough to convert the whole
    // space, SpotA included.
    auto twoSpots = deviceN({"SpotA", "SpotB"});
    auto converted = r.get(twoSpots);
    EXPECT_EQ(converted->getKind(), CVkRColourScenario::Convert);
    // Through the tint transform into the alternate space, which is the scene's.
    float out[4], in[2] = {0, 1};
    converted->convertComponents(out, 4, in, 2);
    float tinted[4];
    // The expected values come from the space's own tint transform, so the test holds no numbers
    // of its own. The input is full SpotB without SpotA, which would show a swap of the two.
    KPL::objectCast<KPL::IDOMColorSpaceDeviceN>(twoSpots)->getTintTransform()->evaluate(in, tinted);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], tinted[i], 1e-6);
}

TEST(VornColour, SeparationPasses) {
    // The target always has four channels here; the one spot sits in the first and "None" fills
    // the rest.
    auto target = deviceN({"SpotA", "None", "None", "None"});
    CRequest r(target, cmyk());
    r.state.separationColorants = names({"SpotA"});
    // RGB contains none of the colorants of this pass, so it can only knock out or, under
    // overprint, leave the channels untouched.
    EXPECT_EQ(r.get(rgb())->getKind(), CVkRColourScenario::White);
    EXPECT_EQ(r.get(rgb(), true)->getKind(), CVkRColourScenario::NoPaint);
    // The same overprinting request has just given NoPaint from the same cache. Alpha being wanted
    // must change the answer, so a cached scenario may not hide a change of this field.
    r.state.makeAlpha = 1;
    auto alphaOnly = r.get(rgb(), true);
    EXPECT_EQ(alphaOnly->getKind(), CVkRColourScenario::AlphaOnly);
    float mask[4];
    EXPECT_TRUE(alphaOnly->getOverprintMask(colour(rgb(), {1, 0, 0}), mask));
    // All zeros protect every colour channel, which leaves the alpha as the only thing written.
    EXPECT_EQ(std::vector<float>(mask, mask + 4), (std::vector<float>{0, 0, 0, 0}));
    // White in a separation is no ink; the shared white serves opaque colours only.
    auto white = r.get(rgb())->getOutputColour(colour(rgb(), {1, 0, 0}));
    EXPECT_EQ(components(white), (std::vector<float>{0, 0, 0, 0}));
    auto scenario = r.get(rgb());
    // The pointers are compared, not the values: an opaque colour gets the shared white object
    // itself.
    EXPECT_EQ(scenario->getOutputColour(colour(rgb(), {1, 0, 0})).get(), scenario->getWhiteColor().get());
    // The shared white cannot carry an alpha of 0.5, so a translucent source needs an object of
    // its own. Changing the shared one would alter every other user of it.
    auto half = scenario->getOutputColour(colour(rgb(), {1, 0, 0}, 0.5f));
    EXPECT_NE(half.get(), scenario->getWhiteColor().get());
    EXPECT_FLOAT_EQ(half->getAlpha(), 0.5f);
    // The spot itself lands in its channel.
    auto spotA = deviceN({"SpotA"});
    auto spot = r.get(spotA);
    EXPECT_EQ(spot->getKind(), CVkRColourScenario::Remap);
    // SpotA has index 0 among the separation colorants, so 0.4 goes to the first channel and the
    // others stay without ink.
    EXPECT_EQ(components(spot->getOutputColour(colour(spotA, {0.4f}))), (std::vector<float>{0.4f, 0, 0, 0}));
}

TEST(VornColour, DeviceScenarios) {
    CRequest r(cmyk(), cmyk());
    // Overprint mode 1 into CMYK masks the zero components.
    auto over = r.get(cmyk(), true, true);
    EXPECT_EQ(over->getKind(), CVkRColourScenario::OverprintCMYK);
    float mask[4];
    EXPECT_TRUE(over->getOverprintMask(colour(cmyk(), {0.5f, 0, 0.2f, 0}), mask));
    // Here the mask depends on the colour, unlike that of a remap: 0.5 and 0.2 are written, and
    // the two zero components keep what lies beneath.
    EXPECT_EQ(std::vector<float>(mask, mask + 4), (std::vector<float>{1, 0, 1, 0}));
    EXPECT_EQ(r.get(cmyk())->getKind(), CVkRColourScenario::PassThrough);
    // Device to device through the colour manager (Little CMS), between the intercepts.
    auto toCmyk = r.get(rgb());
    EXPECT_EQ(toCmyk->getKind(), CVkRColourScenario::Convert);
    auto c = toCmyk->getOutputColour(colour(rgb(), {0.2f, 0.6f, 0.9f}));
    float in[3] = {0.2f, 0.6f, 0.9f}, want[4];
    // The expected values use the intercepts' spaces and the scenario's own intent. Taking other
    // spaces for the device ones would give a different conversion.
    KPL::IColorManager::create(factory())->transformColors(
        1, false, r.state.intercepts->getRGBSpace(), r.state.intercepts->getCMYKSpace(), toCmyk->getIntent(), 0, in,
        want);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c->getComponent(uint8_t(i)), want[i], 1e-5) << i;
    float out[4];
    // The path over bare component arrays has to agree with the one over colour objects checked
    // just above.
    toCmyk->convertComponents(out, 4, in, 3);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << i;
    // Pure black stays black ink only.
    auto black = r.get(rgb(), false, false, true)->getOutputColour(colour(rgb(), {0, 0, 0}));
    EXPECT_FLOAT_EQ(black->getComponent(3), 1.0f);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_NEAR(black->getComponent(i), 0.0f, 0.01f);
    // Naive device conversions: the fixed formulas.
    r.state.naiveDeviceConversions = 1;
    auto naive = r.get(rgb());
    EXPECT_EQ(naive->getKind(), CVkRColourScenario::NaiveConvert);
    // Each ink is 1 minus its light: red 1 gives cyan 0, green 0.5 gives magenta 0.5 and blue 0
    // gives yellow 1. Black is 0 for this colour.
    EXPECT_EQ(components(naive->getOutputColour(colour(rgb(), {1, 0.5f, 0}))), (std::vector<float>{0, 0.5f, 1, 0}));
}

// The test has a factory of its own because the gray setting is reached through the factory; on
// the shared one it would change the conversions of other tests.
TEST(VornColour, GrayToBlackOnly) {
    shared_ptr<KPL::IKPLClassFactory> own = KPL::createClassFactory();
    KPL::registerStreamClasses(own.get());
    KPL::registerDOMClasses(own.get());
    // The manager returned here is not kept, so the setting has to be found again through the same
    // factory. It is made before the request builds its intercepts and scenarios.
    KPL::IColorManager::create(own.get())->setGrayToK(true);
    auto space = KPL::IDOMColorSpaceDeviceCMYK::create(own.get());
    CRequest r(space, space, own.get());
    auto graySpace = KPL::IDOMColorSpaceDeviceGray::create(own.get());
    auto s = r.get(graySpace);
    EXPECT_EQ(s->getKind(), CVkRColourScenario::RemapInverted);
    auto c = KPL::IDOMColor::createWith1Component(own.get(), graySpace, 1.0, 0.3);
    // The gray value is 0.3 and the 1.0 before it is the alpha. Inverting gives 1 - 0.3 = 0.7, all
    // of it in black.
    EXPECT_EQ(components(s->getOutputColour(c)), (std::vector<float>{0, 0, 0, 0.7f}));
}

// Each key differs from the base in one input only, so an input left out of the key fails its own
// line. Two requests with equal keys would share a scenario.
TEST(VornColour, ScenarioKeys) {
    CRequest r(cmyk(), cmyk());
    const CVkRIntentSettings base;
    const uint64_t k = CVkRColourScenario::key(rgb(), r.state, base, false, false, false);
    CVkRIntentSettings bpc;
    bpc.blackPointCompensation = 1;
    EXPECT_NE(CVkRColourScenario::key(rgb(), r.state, bpc, false, false, false), k);
    EXPECT_NE(CVkRColourScenario::key(rgb(), r.state, base, true, false, false), k);
    EXPECT_NE(CVkRColourScenario::key(rgb(), r.state, base, false, true, false), k);
    EXPECT_NE(CVkRColourScenario::key(rgb(), r.state, base, false, false, true), k);
    CVkRIntentSettings intent;
    intent.intent = 3;  // not set: ignored
    EXPECT_EQ(CVkRColourScenario::key(rgb(), r.state, intent, false, false, false), k);
    // The value 3 has not changed since the last line; only now does it count.
    intent.intentSet = true;
    EXPECT_NE(CVkRColourScenario::key(rgb(), r.state, intent, false, false, false), k);
    // Cached: the same request gives the same scenario.
    EXPECT_EQ(r.get(rgb()).get(), r.get(rgb()).get());
}

TEST(VornColour, InterceptsFromAnOutputIntent) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    KPL::getBuiltInCMYKProfile(data, length);
    auto stream = KPL::IInputStream::createFromMemory(factory(), data, int32_t(length), false, false);
    auto profile = KPL::IDOMICCProfile::create(factory(), stream, 0, "intent");
    KPL::shared_ptr<KPL::IDOMColorSpace> icc = KPL::IDOMColorSpaceICCBased::create(factory(), profile, nullptr);
    // The flag decides, not the space: with true the four-component profile stands in for device
    // CMYK, with false the same argument is not used for it.
    auto withIntent = CVkRColourIntercepts::create(factory(), true, icc);
    EXPECT_EQ(withIntent->getCMYKSpace().get(), icc.get());
    auto without = CVkRColourIntercepts::create(factory(), false, icc);
    EXPECT_NE(without->getCMYKSpace().get(), icc.get());
    EXPECT_TRUE(without->isDeviceCMYK(cmyk()));
    // An intercept counts as a device space too, so a colour that was already replaced by it is
    // still recognised.
    EXPECT_TRUE(without->isDeviceOrIntercept(without->getCMYKSpace()));
    EXPECT_FALSE(without->isDeviceOrIntercept(
        KPL::IDOMColorSpaceLAB::create(factory(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100)));
    EXPECT_EQ(caught([&] { without->intercept(deviceN({"Spot"})); }).code, 16);
}

TEST(VornColour, PreservedBlack) {
    auto f = factory();
    auto keep = [&](KPL::shared_ptr<KPL::IDOMColor> c, const KPL::shared_ptr<KPL::IDOMColorSpace>& target) {
        // make_pair takes c by reference and copies it only after preservePureBlack has run, so
        // the pair holds the colour that call left in c, whichever argument is evaluated first.
        return std::make_pair(KPL::preservePureBlack(f, c, target, 1, 0), c);
    };
    auto [cmykBlack, c1] = keep(colour(cmyk(), {0, 0, 0, 1}), KPL::IColorManager::create(f)->getCMYKSubstitute());
    EXPECT_TRUE(cmykBlack);
    EXPECT_FLOAT_EQ(c1->getComponent(3), 1.0f);
    // Full black with 0.01 of yellow is no longer pure. The result is false and the colour keeps
    // its values, so the caller still has to convert it.
    auto [almost, c2] = keep(colour(cmyk(), {0, 0, 0.01f, 1}), cmyk());
    EXPECT_FALSE(almost);
    EXPECT_FLOAT_EQ(c2->getComponent(2), 0.01f);
    auto srgb = KPL::IDOMColorSpacesRGB::create(f);
    auto [rgbBlack, c3] = keep(colour(rgb(), {0, 0, 0}), srgb);
    EXPECT_TRUE(rgbBlack);
    // On success the colour has moved to the target space, so no conversion follows.
    EXPECT_EQ(c3->getColorSpace().get(), srgb.get());
    EXPECT_EQ(components(c3), (std::vector<float>{0, 0, 0}));
    auto black = deviceN({"Black"});
    auto [deviceNBlack, c4] = keep(colour(black, {1}), cmyk());
    EXPECT_TRUE(deviceNBlack);
    EXPECT_EQ(components(c4), (std::vector<float>{0, 0, 0, 1}));
    // No ink at all is not black, and these colorants do not include Black. The Lab colour below
    // has lightness 0 and is refused as well: its space is not one the check recognises.
    EXPECT_FALSE(KPL::preservePureBlackRecursive(f, colour(deviceN({"Cyan", "Magenta"}), {0, 0})));
    auto lab = KPL::IDOMColorSpaceLAB::create(f, 1, 1, 1, 0, 0, 0, -100, 100, -100, 100);
    EXPECT_FALSE(KPL::preservePureBlackRecursive(f, colour(lab, {0, 0, 0})));
}

TEST(VornColour, LookupTableTexels) {
    // Gray to RGB by the formulas: every entry its own value three times.
    const std::vector<float> gray3 = CVkRColourConversions::makeLUTTexels(factory(), gray(), rgb(), 1, 0, true);
    // One entry per gray step with four floats each, whatever the number of output components. The
    // fourth stays 0 when the target has three.
    ASSERT_EQ(gray3.size(), 4096u * 4);
    for (uint32_t e : {0u, 2047u, 4095u}) {
        EXPECT_FLOAT_EQ(gray3[e * 4], e / 4095.0f);
        EXPECT_FLOAT_EQ(gray3[e * 4 + 2], e / 4095.0f);
        EXPECT_FLOAT_EQ(gray3[e * 4 + 3], 0.0f);
    }
    // CMYK to RGB: entry e holds the conversion of grid point e (first component slowest).
    const std::vector<float> cmyk3 = CVkRColourConversions::makeLUTTexels(factory(), cmyk(), rgb(), 1, 0, true);
    ASSERT_EQ(cmyk3.size(), 160000u * 4);
    // Twenty grid points per component give 20^4 = 160000 entries. For the indices 3, 0, 19 and 5
    // this is entry 24385.
    const uint32_t e = ((3 * 20 + 0) * 20 + 19) * 20 + 5;  // c = 3/19, m = 0, y = 1, k = 5/19
    const float c = 3 / 19.0f, y = 1.0f, k = 5 / 19.0f;
    // Red is 1 - 8/19, about 0.579, and green 1 - 5/19, about 0.737. For blue, y + k is 24/19 and
    // is capped at 1, which gives 0; without the cap it would be negative.
    EXPECT_NEAR(cmyk3[e * 4], 1 - std::min(1.0f, c + k), 1e-6);
    EXPECT_NEAR(cmyk3[e * 4 + 1], 1 - std::min(1.0f, k), 1e-6);
    EXPECT_NEAR(cmyk3[e * 4 + 2], 1 - std::min(1.0f, y + k), 1e-6);
    // Four output components are stored as 1 - ink.
    const std::vector<float> rgb4 = CVkRColourConversions::makeLUTTexels(factory(), rgb(), cmyk(), 1, 0, true);
    // With 33 grid points per component, the last red with no green or blue is entry 32 * 33 * 33
    // = 34848. Pure red needs full magenta, which is stored as 1 - 1 = 0.
    const uint32_t red = (32 * 33 + 0) * 33 + 0;
    EXPECT_NEAR(rgb4[red * 4 + 1], 0.0f, 1e-6);  // m = 1
    EXPECT_NEAR(rgb4[red * 4 + 0], 1.0f, 1e-6);  // c = 0
    // A three-component table puts its slices side by side: 33 * 33 = 1089 texels in a row.
    EXPECT_EQ(lutGeometry(3).width, 1089u);
    EXPECT_EQ(caught([] { lutGeometry(2); }).text, "Internal Error: Invalid number of input colorspace components");
}

TEST(VornTransparency, BrushesAndNodes) {
    auto f = factory();
    auto brush = [&](float opacity, float alpha) {
        return KPL::IDOMSolidColorBrush::create(f, colour(rgb(), {1, 0, 0}, alpha), opacity);
    };
    // A brush that paints nothing, through its alpha or its opacity, counts as transparent only
    // when the last argument is true. A brush at 0.5 counts even when it is false.
    EXPECT_FALSE(KPL::checkBrushForTransparency(f, brush(1, 0), false));
    EXPECT_TRUE(KPL::checkBrushForTransparency(f, brush(1, 0), true));
    EXPECT_TRUE(KPL::checkBrushForTransparency(f, brush(0.5f, 1), false));
    EXPECT_FALSE(KPL::checkBrushForTransparency(f, brush(0, 1), false));
    EXPECT_TRUE(KPL::checkBrushForTransparency(f, brush(0, 1), true));

    auto geometry = rectGeometry(0, 0, 10, 10);
    // The node's opacity of 0 hides the half-transparent brush, so nothing is drawn that could
    // need blending.
    EXPECT_FALSE(KPL::checkNodeForTransparency(f, filled(geometry, brush(0.5f, 1), 0.0f), false));
    // Brush and opacity are both full here; the last argument of filled() alone makes the node
    // transparent.
    EXPECT_TRUE(KPL::checkNodeForTransparency(f, filled(geometry, brush(1, 1), 1.0f, 2), false));
    auto g = group(1.0f, 1, true, false);
    g->appendChild(filled(geometry, brush(1, 1)));
    EXPECT_TRUE(KPL::checkNodeForTransparency(f, g, false));
    // The isolated group was transparent although its content is opaque. Marked as the page's own
    // group, the same node is not.
    g->setProperty("IsPageGroup", KPL::PValue(int32_t(1)));
    EXPECT_FALSE(KPL::checkNodeForTransparency(f, g, false));
    auto knockout = group(1.0f, 1, true, true);
    knockout->setProperty("IsPageGroup", KPL::PValue(int32_t(1)));
    // Neither part would be enough alone: the page group mark lifted the check above, and a brush
    // of alpha 0 did not count with a last argument of false. Only in a knockout group does the
    // answer turn to true.
    knockout->appendChild(filled(geometry, brush(1, 0)));
    EXPECT_TRUE(KPL::checkNodeForTransparency(f, knockout, false));
}

TEST(VornTransparency, TheFlatteningTest) {
    CheckIfOpaque check(factory());
    auto geometry = rectGeometry(0, 0, 10, 10);
    // Each group differs from the passing one in a single property, so every refusal has one
    // cause. The two fills share one geometry and so overlap fully.
    auto make = [&](float opacity, bool isolated) {
        auto g = group(opacity, 1, isolated, false);
        g->appendChild(filled(geometry, solid(rgb(), {1, 0, 0})));
        g->appendChild(filled(geometry, solid(rgb(), {0, 1, 0})));
        return g;
    };
    EXPECT_TRUE(check.check(make(1.0f, true)));
    EXPECT_FALSE(check.check(make(1.0f, false)));
    EXPECT_FALSE(check.check(make(0.5f, true)));
    auto overprinted = make(1.0f, true);
    // One overprinting child is enough; the second fill stays as it was.
    KPL::objectCast<KPL::IDOMPathNode>(overprinted->getFirstChild())->setFillOverprint(true);
    EXPECT_FALSE(check.check(overprinted));
    auto nested = make(1.0f, true);
    // The outer group would pass by itself, so the refusal shows that the check goes down into
    // nested groups.
    nested->appendChild(make(1.0f, false));
    EXPECT_FALSE(check.check(nested));
}

TEST(VornColour, RefusedRequestsAndQuestions) {
    CRequest r(cmyk(), cmyk());
    auto f = factory();
    // Each row holds its call as a function, so nothing runs until the loop catches its error.
    struct CCase {
        const char* what;
        std::function<void()> run;
        int code;
        const char* text;
    };
    auto passThrough = r.get(cmyk());
    auto remap = r.get(deviceN({"Magenta"}));
    auto indexed = KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceIndexed::createFromTable(f, rgb(), KPL::CKPLVector<uint8_t>{255, 0, 0, 0, 0, 255}));
    const CCase cases[] = {
        {"DeviceN target outside a separation pass",
         [&] {
             // The separation colorants are left unset, and that alone makes the DeviceN target
             // invalid.
             CRequest n(deviceN({"SpotA", "None", "None", "None"}), cmyk());
             n.get(rgb());
         },
         99, "Internal Error: Have DeviceN as a target, but not generating spots"},
        {"separation channel past four",
         [&] {
             CRequest n(deviceN({"A", "B", "C", "D"}), cmyk());
             // SpotE is the fifth name, at index 4, while the target has the channels 0 to 3.
             n.state.separationColorants = names({"A", "B", "C", "D", "SpotE"});
             n.get(deviceN({"SpotE"}));
         },
         99, "Internal Error: spot remap component index out of range"},
        {"remap of a non-remap scenario",
         [&] {
             KPL::CKPLVector<int8_t> v;
             passThrough->getRemap(v);
         },
         99, "Internal Error: getRemap() called for non-remap scenario"},
        {"remap mask of a non-remap scenario",
         [&] {
             float m[4];
             passThrough->getRemapMask(m);
         },
         99, "Internal Error: Called when not remapping"},
        {"remap mask without a mask", [&] { remap->getRemapMask(nullptr); }, 16, ""},
        {"white of a non-white scenario", [&] { passThrough->getWhiteColor(); }, 99,
         "Internal Error: getWhiteColor() called for non-white scenario"},
        {"components of an indexed scenario",
         [&] {
             CRequest n(rgb(), rgb());
             float in[1] = {0}, out[3];
             n.get(indexed)->convertComponents(out, 3, in, 3);
         },
         99, "Internal Error: Asked for an output color for an indexed case where prohibited"},
        {"components of a scenario that paints nothing",
         [&] {
             float in[2] = {0, 0}, out[4];
             r.get(deviceN({"None", "None"}))->convertComponents(out, 4, in, 2);
         },
         99, "Internal Error: Asked for an output color when all colorants are None"},
        {"component counts that do not match",
         [&] {
             float in[4] = {}, out[4];
             // The source has four components but the call says three, so it is refused before
             // anything is converted.
             passThrough->convertComponents(out, 4, in, 3);
         },
         16, ""},
        {"device type past CMYK", [&] { r.state.intercepts->isDeviceSpace(cmyk(), 3); }, 16, ""},
        {"naive conversion that preserves black",
         [&] {
             auto c = colour(rgb(), {0, 0, 0});
             r.state.intercepts->convertColour(c, cmyk(), 1, 0, true, true);
         },
         16, ""},
        {"output intent of two components",
         [&] { CVkRColourIntercepts::create(f, true, deviceN({"SpotA", "SpotB"})); }, 16, ""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CCaught failed = caught(c.run);
        EXPECT_EQ(failed.code, c.code);
        // Rows with code 16 leave their text empty; it is a filler and is not compared.
        if (c.code == 99) {
            EXPECT_EQ(failed.text, c.text);
        }
    }

    // A converted colour is a new object; the caller's keeps its space and values.
    auto mine = colour(rgb(), {0.2f, 0.6f, 0.9f});
    // Both pointers share one colour at this point. The conversion has to replace the pointer it
    // is given, since changing the object would alter the caller's colour too.
    auto converted = mine;
    r.state.intercepts->convertColour(converted, cmyk(), 1, 0, false, false);
    EXPECT_NE(converted.get(), mine.get());
    EXPECT_EQ(converted->getColorSpace()->getNumComponents(), 4);
    EXPECT_EQ(components(mine), (std::vector<float>{0.2f, 0.6f, 0.9f}));
    // An indexed colour resolves in its base space, keeping its alpha.
    CRequest n(rgb(), rgb());
    auto resolving = n.get(indexed);
    EXPECT_EQ(resolving->getKind(), CVkRColourScenario::ResolveIndexed);
    auto picked = resolving->getOutputColour(colour(indexed, {1}, 0.5f));
    // Index 1 picks the second triple of the table, 0, 0, 255, which is blue. The scene is RGB
    // like the base space, so nothing is converted after the lookup.
    EXPECT_EQ(components(picked), (std::vector<float>{0, 0, 1}));
    EXPECT_FLOAT_EQ(picked->getAlpha(), 0.5f);
}
