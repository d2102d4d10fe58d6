// The ink queries: which named colorants content uses, their kinds and
// full-strength colours, and the colorant records for a target space.
#include <gtest/gtest.h>

#include "complexcolour.h"
#include "domclassids.h"
#include "domglyphs.h"
#include "dompage.h"
#include "domtesthelpers.h"
#include "kplstreamclasses.h"
#include "rendererinks.h"
#include "transformtest.h"

namespace KPL::test {
namespace {

using TulnOrvo::CRendererInkQueries;
using Info = IDOMColorSpaceDeviceN::CColorantInfo;

// A factory with the stream classes too: conversions read the built-in profiles.
shared_ptr<IKPLClassFactory> makeInkFactory() {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    registerStreamClasses(factory.get());
    registerDOMClasses(factory.get());
    return factory;
}

class InkTest : public ::testing::Test {
protected:
    // A raw pointer for calls that take one; the fixture's m_factory keeps the factory alive for
    // the length of the test.
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    // A DeviceN space whose colorants go linearly to the given CMYK values
    // through the space's one tint transform.
    shared_ptr<IDOMColorSpaceDeviceN> deviceN(std::initializer_list<std::pair<const char*, CKPLVector<float>>> inks) {
        CKPLVector<Info> infos;
        CKPLVector<KPLSysString> names;
        // infos feeds the tint transform and names declares the colorants. Both are filled in the
        // same order, so input i of the transform belongs to colorant i.
        for (const auto& [name, values] : inks) {
            Info info;
            info.name = name;
            info.values = values;
            infos.push_back(info);
            names.push_back(info.name);
        }
        return IDOMColorSpaceDeviceN::createFromColorantNames(f(), names, cmyk(),
                                                              createDeviceNTintTransform(f(), infos, cmyk()), nullptr);
    }
    // Gives each component the same value. The default of 1 is full strength for the colorants of
    // a DeviceN space, and index 1 for an Indexed one.
    shared_ptr<IDOMColor> colour(const shared_ptr<IDOMColorSpace>& space, float value = 1.0f) const {
        CKPLVector<float> v;
        for (uint8_t i = 0; i < space->getNumComponents(); ++i) v.push_back(value);
        return IDOMColor::createFromVector(f(), space, 1.0f, v);
    }
    shared_ptr<IDOMBrush> solid(const shared_ptr<IDOMColorSpace>& space) const {
        return IDOMSolidColorBrush::create(f(), colour(space), 1.0f);
    }
    shared_ptr<IDOMFixedPage> page(std::initializer_list<shared_ptr<IDOMNode>> marks) const {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 100, 100);
        for (const auto& m : marks) p->appendChild(m);
        return p;
    }
    shared_ptr<IDOMNode> group(std::initializer_list<shared_ptr<IDOMNode>> marks) const {
        shared_ptr<IDOMGroup> g = makeGroup(f());
        for (const auto& m : marks) g->appendChild(m);
        return g;
    }
    // Keeps the list's order, so a comparison also checks that the inks come sorted by name. The
    // kinds these tests meet are 1 for a colorant of a space with several, 2 for the one colorant
    // of its space, 3 for a colorant with its own alternate space, and 0 for the colorants of a
    // space that passes complexColorTest.
    std::vector<std::pair<std::string, int>> namesAndKinds(const CRendererInkQueries::CInkList& inks) const {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& ink : inks) out.emplace_back(std::string(ink.name), ink.kind);
        return out;
    }
    using Kinds = std::vector<std::pair<std::string, int>>;
    shared_ptr<IKPLClassFactory> m_factory = makeInkFactory();
};

TEST_F(InkTest, ProcessColoursGiveNoInks) {
    // Device RGB, CMYK and gray, used here as fills and a stroke, have no named colorants, so the
    // list stays empty rather than naming process channels.
    shared_ptr<IDOMFixedPage> p =
        page({makePath({0, 0, 1, 1}, solid(rgb()), solid(cmyk())), makePath({0, 0, 1, 1}, solid(IDOMColorSpaceDeviceGray::create(f())))});
    EXPECT_TRUE(CRendererInkQueries::findInks(f(), p).empty());
}

TEST_F(InkTest, SeparationIsKindTwoWithItsTintAtFullStrength) {
    shared_ptr<IDOMFixedPage> p = page({makePath({0, 0, 1, 1}, solid(deviceN({{"Orange", {0.0f, 0.5f, 1.0f, 0.0f}}})))});
    CRendererInkQueries::CInkList inks = CRendererInkQueries::findInks(f(), p);
    ASSERT_EQ(namesAndKinds(inks), (Kinds{{"Orange", 2}}));
    ASSERT_EQ(inks[0].color->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    // Full strength is tint 1, where the linear tint transform gives the values the colorant was
    // declared with.
    const float expected[] = {0.0f, 0.5f, 1.0f, 0.0f};
    for (uint8_t i = 0; i < 4; ++i) EXPECT_NEAR(inks[0].color->getComponent(i), expected[i], 1e-3) << int(i);
}

TEST_F(InkTest, HigherKindWinsWhateverTheOrderAndAllAndNoneAreSkipped) {
    // Orange occurs in both spaces with different magenta, 0.5 here and 0.6 in its separation.
    // That makes it visible below which of the two the list took its colour from, not just its
    // kind.
    shared_ptr<IDOMBrush> three = solid(deviceN({{"Green", {1, 0, 1, 0}}, {"Orange", {0, 0.5f, 1, 0}}, {"All", {1, 1, 1, 1}}}));
    shared_ptr<IDOMBrush> separation = solid(deviceN({{"Orange", {0, 0.6f, 1, 0}}}));
    // Both orders are tried, since a search that simply kept the first or the last entry it met
    // would still pass one of them.
    for (bool separationFirst : {false, true}) {
        shared_ptr<IDOMFixedPage> p = separationFirst ? page({makePath({}, separation), makePath({}, three)})
                                                      : page({makePath({}, three), makePath({}, nullptr, separation)});
        CRendererInkQueries::CInkList inks = CRendererInkQueries::findInks(f(), p);
        EXPECT_EQ(namesAndKinds(inks), (Kinds{{"Green", 1}, {"Orange", 2}})) << separationFirst;
        EXPECT_NEAR(inks[1].color->getComponent(1), 0.6f, 1e-3) << separationFirst;
    }
    EXPECT_TRUE(CRendererInkQueries::findInksInColorSpace(f(), deviceN({{"None", {0, 0, 0, 0}}})).empty());
}

TEST_F(InkTest, ColorantWithItsOwnSpaceIsKindThreeInThatSpace) {
    IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 3;
    // The values at tint 1. An exponential function gives c1 there, so Gold at full strength is
    // (1, 0.25, 0) in its own RGB space.
    d.c1 = {1.0f, 0.25f, 0.0f};
    shared_ptr<IDOMFunction> ownTint = createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &d);
    ASSERT_TRUE(ownTint);
    IDOMDeviceNColorant::Data rec;
    rec.name = "Gold";
    rec.alternateSpace = rgb();
    rec.tintTransform = ownTint;
    shared_ptr<IDOMDeviceNColorant> gold = createInstance<IDOMDeviceNColorant>(f(), DOMClassID::CDOMDeviceNColorant, &rec);
    ASSERT_TRUE(gold);
    // Supplies the shared tint transform and the Blue colorant for the space built below. It also
    // gives Gold a CMYK value, which must go unused once Gold brings its own space.
    shared_ptr<IDOMColorSpaceDeviceN> plain = deviceN({{"Gold", {0, 0.2f, 1, 0}}, {"Blue", {1, 0.5f, 0, 0}}});
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    colorants.push_back(gold);
    colorants.push_back(plain->getColorant(1));
    shared_ptr<IDOMColorSpaceDeviceN> space = IDOMColorSpaceDeviceN::create(
        f(), colorants, cmyk(), plain->getTintTransform(), nullptr, {}, {}, false);
    CRendererInkQueries::CInkList inks = CRendererInkQueries::findInksInColorSpace(f(), space);
    ASSERT_EQ(namesAndKinds(inks), (Kinds{{"Blue", 1}, {"Gold", 3}}));
    EXPECT_EQ(inks[1].color->getColorSpace(), rgb());
    // 0.25 is the green of Gold's own function; the shared transform would have given CMYK values
    // instead.
    EXPECT_NEAR(inks[1].color->getComponent(1), 0.25f, 1e-6);
}

TEST_F(InkTest, HiddenColorantBehindNoneMakesKindZero) {
    // "Spot" changes nothing in the alternate space: the space passes the complex-colour test.
    shared_ptr<IDOMColorSpaceDeviceN> hidden = deviceN({{"Spot", {0, 0, 0, 0}}, {"None", {0, 0, 0, 0}}, {"Red", {0, 1, 1, 0}}});
    // Two things together make this pass: a None colorant, and another one whose tint leaves the
    // alternate space unchanged. The two spaces below each lack one of them, first the unchanged
    // colorant and then None, and fail it. Kind 0 goes to Red as well, though Red does show.
    EXPECT_TRUE(complexColorTest(hidden));
    EXPECT_EQ(namesAndKinds(CRendererInkQueries::findInksInColorSpace(f(), hidden)), (Kinds{{"Red", 0}, {"Spot", 0}}));
    shared_ptr<IDOMColorSpaceDeviceN> visible = deviceN({{"Spot", {0, 1, 0, 0}}, {"None", {0, 0, 0, 0}}});
    EXPECT_FALSE(complexColorTest(visible));
    EXPECT_FALSE(complexColorTest(deviceN({{"Spot", {0, 0, 0, 0}}, {"Red", {0, 1, 1, 0}}})));
    expectKPLError([] { complexColorTest(nullptr); }, 16);
}

// Every place a colour can come from: glyph fills, strokes, gradient stops,
// masked sub-brushes, uncoloured patterns, shading spaces and backgrounds,
// Indexed bases and the content of brushes.
TEST_F(InkTest, EveryPaintThatCarriesColourIsSearched) {
    // Gives each source a separation of its own name, so a name lacking from the result points at
    // the kind of paint that was not searched.
    auto sep = [&](const char* name) { return deviceN({{name, {0, 0, 1, 0}}}); };
    shared_ptr<IDOMGlyphs> glyphs = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    ASSERT_TRUE(glyphs);
    glyphs->setFill(solid(sep("GlyphInk")));
    shared_ptr<IDOMLinearGradientBrush> gradient = createInstance<IDOMLinearGradientBrush>(f());
    gradient->addStop(IDOMGradientStop::create(f(), colour(rgb()), 0.0));
    gradient->addStop(IDOMGradientStop::create(f(), colour(sep("StopInk")), 1.0));
    shared_ptr<IDOMBrush> masked = makeObject<CTestMaskedBrush>(solid(sep("MaskedInk")));
    // The uncoloured pattern has an empty cell and gets its colour as an argument; the coloured
    // one further down gets no colour and carries its ink in the cell. The two reach the search by
    // different ways.
    shared_ptr<IDOMBrush> uncoloured = IDOMTilingPatternBrush::create(f(), makeGroup(f()), {0, 0, 1, 1}, 2,
                                                                      colour(sep("PatternInk")), 1, 1, 1, {});
    shared_ptr<IDOMBrush> coloured = IDOMTilingPatternBrush::create(
        f(), group({makePath({}, solid(sep("CellInk")))}), {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {});
    IDOMShadingPatternType2Brush::Data shadingData;
    // The shading's space and its background are two sources in one brush, so they get different
    // inks.
    shadingData.colorSpace = sep("ShadingInk");
    shadingData.background = colour(sep("BackgroundInk"));
    shared_ptr<IDOMBrush> shading = createInstance<IDOMShadingPatternType2Brush>(f(), &shadingData);
    ASSERT_TRUE(shading);
    // The table has one byte an entry, as the base has one component: entry 0 is no ink and entry
    // 1 full ink. solid() picks entry 1.
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), sep("IndexedInk"), {0, 255});
    shared_ptr<IDOMBrush> visual = makeObject<CTestVisualBrush>(group({makePath({}, nullptr, solid(sep("VisualInk")))}));

    shared_ptr<IDOMFixedPage> p = page({glyphs, makePath({}, gradient, masked), makePath({}, uncoloured, shading),
                                        makePath({}, coloured, solid(indexed)), makePath({}, visual)});
    Kinds expected;
    for (const char* n : {"BackgroundInk", "CellInk", "GlyphInk", "IndexedInk", "MaskedInk", "PatternInk",
                          "ShadingInk", "StopInk", "VisualInk"})
        expected.emplace_back(n, 2);
    EXPECT_EQ(namesAndKinds(CRendererInkQueries::findInks(f(), p)), expected);
}

TEST_F(InkTest, ColorantsInTheTargetSpaceAndArgumentErrors) {
    CRendererInkQueries::CInkList inks =
        CRendererInkQueries::findInksInColorSpace(f(), deviceN({{"Cyanish", {1, 0, 0, 0}}, {"Yellowish", {0, 0, 1, 0}}}));
    CKPLVector<Info, 1> colorants = CRendererInkQueries::inksToColorants(f(), inks, rgb());
    ASSERT_EQ(colorants.size(), 2u);
    EXPECT_EQ(colorants[0].name, "Cyanish");
    EXPECT_EQ(colorants[1].name, "Yellowish");
    // RGB gives three values for each ink. colorSpace stays empty: the values are in the target
    // space the caller passed in.
    for (const Info& c : colorants) {
        EXPECT_EQ(c.values.size(), 3u);
        EXPECT_FALSE(c.colorSpace);
    }
    // Yellow ink is red and green in RGB and has no blue.
    EXPECT_GT(colorants[1].values[0], 0.8f);
    EXPECT_LT(colorants[1].values[2], 0.2f);
    // The inks keep their own colours: the target gets converted copies.
    EXPECT_EQ(inks[0].color->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);

    // A missing space or page gives 16, while a missing factory with a valid page gives 2.
    expectKPLError([&] { CRendererInkQueries::inksToColorants(f(), inks, nullptr); }, 16);
    expectKPLError([&] { CRendererInkQueries::findInksInColorSpace(f(), nullptr); }, 16);
    expectKPLError([&] { CRendererInkQueries::findInks(f(), nullptr); }, 16);
    expectKPLError([&] { CRendererInkQueries::findInks(nullptr, page({makePath({}, solid(rgb()))})); }, 2);
}

// A spot that only an image paints is an ink of the content too, also when
// the image is the paint under a mask.
TEST_F(InkTest, ImagePaintGivesTheInksOfItsImage) {
    using TulnOrvo::test::rawImage;
    // Inside the fixture a plain f() is the fixture's own factory. This test makes its objects
    // with the helpers' factory instead, which is why it has a separation builder of its own next
    // to deviceN.
    IKPLClassFactory* sdk = TulnOrvo::test::f();
    auto separation = [&](const char* name) {
        Info info;
        info.name = name;
        info.values = {1, 0, 0, 0};
        CKPLVector<Info> infos{info};
        CKPLVector<KPLSysString> names{info.name};
        shared_ptr<IDOMColorSpace> alt = IDOMColorSpaceDeviceCMYK::create(sdk);
        return IDOMColorSpaceDeviceN::createFromColorantNames(sdk, names, alt,
                                                              createDeviceNTintTransform(sdk, infos, alt), nullptr);
    };
    auto imageBrush = [&](const char* name) -> shared_ptr<IDOMBrush> {
        // Two pixels of one 8-bit channel, one without ink and one with full ink.
        return IDOMImageBrush::create(sdk, rawImage(separation(name), 2, 1, 8, {{0, 255}}), {0, 0, 2, 1},
                                      {0, 0, 10, 10}, CDOMBrushMatrix(), 1.0f, 0, {}, nullptr, nullptr);
    };
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(sdk, 100, 100);
    p->appendChild(makePath({}, imageBrush("ImageInk")));
    p->appendChild(makePath({}, makeObject<CTestMaskedBrush>(imageBrush("MaskedImageInk"))));
    // A gray image paints no named colorant.
    p->appendChild(makePath({}, IDOMImageBrush::create(sdk, TulnOrvo::test::image(), {0, 0, 2, 2}, {0, 0, 10, 10},
                                                       CDOMBrushMatrix(), 1.0f, 0, {}, nullptr, nullptr)));
    CRendererInkQueries::CInkList inks = CRendererInkQueries::findInks(sdk, p);
    EXPECT_EQ(namesAndKinds(inks), (Kinds{{"ImageInk", 2}, {"MaskedImageInk", 2}}));
    // At full strength the ink is the tint transform's cyan.
    ASSERT_EQ(inks.size(), 2u);
    EXPECT_EQ(inks[0].color->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    EXPECT_FLOAT_EQ(inks[0].color->getComponent(0), 1.0f);
}

// A brush of one kind that is not of that kind's interface.
class CMislabelledBrush : public CTestVisualBrush {
public:
    // Reports the type it was given while being a visual brush without content, so a search that
    // picks its branch by getBrushType finds that the cast to that branch's interface gives
    // nothing.
    explicit CMislabelledBrush(int32_t type) : CTestVisualBrush(nullptr), m_type(type) {}
    int32_t getBrushType() const override { return m_type; }
    int32_t m_type;
};

// Each failure of a search with its code and line.
TEST_F(InkTest, FailuresNameTheirPlace) {
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
        int line;
    };
    auto fill = [&](const shared_ptr<IDOMBrush>& brush) {
        // The brush is captured by value: the call runs in the loop further down, when the
        // temporary passed to fill is gone.
        return [this, brush] { CRendererInkQueries::findInks(f(), page({makePath({}, brush)})); };
    };
    // A null brush under a mask gives 16, a brush that is not what its type says gives 2. The two
    // gradient types fail at one shared place. A missing factory gives 2 from findInks but 16 from
    // findInksInColorSpace, which refuses it at the same place as a missing space.
    const Case cases[] = {
        {"no root", [&] { CRendererInkQueries::findInks(nullptr, page({makePath({}, solid(rgb()))})); }, 2, 6758},
        {"masked brush over nothing", fill(makeObject<CTestMaskedBrush>(nullptr)), 16, 6645},
        {"gradient that is none", fill(makeObject<CMislabelledBrush>(eDOMLinearGradientBrush)), 2, 6661},
        {"radial gradient that is none", fill(makeObject<CMislabelledBrush>(eDOMRadialGradientBrush)), 2, 6661},
        {"image brush that is none", fill(makeObject<CMislabelledBrush>(eDOMImageBrush)), 2, 6718},
        {"masked brush that is none", fill(makeObject<CMislabelledBrush>(eDOMMaskedBrush)), 2, 6732},
        {"tiling brush that is none", fill(makeObject<CMislabelledBrush>(eDOMTilingPatternBrush)), 2, 6683},
        {"shading that is none", fill(makeObject<CMislabelledBrush>(eDOMShadingPatternType2Brush)), 2, 6700},
        {"no colour space", [&] { CRendererInkQueries::findInksInColorSpace(f(), nullptr); }, 16, 6821},
        {"no root for a space", [&] { CRendererInkQueries::findInksInColorSpace(nullptr, cmyk()); }, 16, 6821},
        {"no target", [&] { CRendererInkQueries::inksToColorants(f(), {}, nullptr); }, 16, 6841},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectKPLError(c.call, c.code, nullptr, "transforms\\renderertransform", c.line);
    }
}

}  // namespace
}  // namespace KPL::test
