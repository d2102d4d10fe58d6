// Spot merging: which colorants a prepared conversion keeps, merges and
// drops, its results for colours and rows against values worked out by hand
// and against the colour manager, and its refusals.
#include <algorithm>
#include <cmath>
#include <functional>

#include "complexcolour.h"
#include "spottest.h"

namespace KPL::test {
namespace {

using Conversions = CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion>;
using Bytes = std::vector<uint8_t>;
// Expected text when a record that has nothing to do, or has no target left, is applied to a
// colour or a row.
constexpr const char* kNullResult = "Called when no processing is required or where a null result would occur";

// Every step gets the same intent and black point mode; a chain with mixed settings is put
// together by appending steps. A single null space stands for no conversion after merging.
Conversions chain(std::initializer_list<shared_ptr<IDOMColorSpace>> spaces, int32_t intent = 1,
                  int32_t blackPointMode = 0) {
    Conversions c;
    for (const auto& s : spaces) {
        IDOMImageSpotMergerFilter::CProcessConversion step;
        step.outputSpace = s;
        step.value1 = intent;
        step.value2 = blackPointMode;
        c.push_back(step);
    }
    return c;
}

CKPLVector<KPLSysString> names(std::initializer_list<const char*> list) {
    CKPLVector<KPLSysString> n;
    for (const char* s : list) n.push_back(s);
    return n;
}

// Fixture that prepares a conversion record with build() and applies it through either path:
// convert() for one colour in floats, row() for packed bytes. Expected values come from hand
// calculation, from the colour manager, or from comparing the two paths.
class SpotMergingTest : public SpotTest {
protected:
    // Always passes a valid factory and a fresh record, so the test for a null factory has to call
    // the builder directly.
    CComplexColourConversion build(const shared_ptr<IDOMColorSpaceDeviceN>& source,
                                   const shared_ptr<IDOMColorSpace>& process, bool merge,
                                   std::initializer_list<Info> infos, const CKPLVector<KPLSysString>& keep,
                                   const CKPLVector<KPLSysString>& drop, const Conversions& steps,
                                   bool preserveBlack = false) const {
        CKPLVector<Info, 1> merging;
        for (const Info& i : infos) merging.push_back(i);
        CComplexColourConversion r;
        buildSpotToProcessConversions(r, f(), source, process, merge, merging, keep, drop, steps, preserveBlack);
        return r;
    }
    static std::vector<float> convert(const CComplexColourConversion& r, const std::vector<float>& in) {
        // Tints lie between 0 and 1, so a component the conversion failed to write stays at -1 and
        // shows up in the comparison. The buffer is cut to the target's count only after the call,
        // which is why a record without a target must throw first.
        std::vector<float> out(32, -1.0f);
        complexColourConvertComponents(r, in.data(), uint32_t(in.size()), out.data(), 32);
        out.resize(r.targetSpace->getNumComponents());
        return out;
    }
    static Bytes row(const CComplexColourConversion& r, const Bytes& in, uint32_t pixels, bool extra) {
        // Exactly the bytes needed: two CMYK pixels with the extra byte take 2 x (4 + 1) = 10. The
        // target space is read before the call, so the record must have one. The 0xEE fill exposes
        // unwritten bytes.
        Bytes out(size_t(pixels) * (r.targetSpace->getNumComponents() + (extra ? 1 : 0)), 0xEE);
        complexColourConvertRow(r, pixels, in.data(), in.size(), out.data(), out.size(), extra);
        return out;
    }
    static void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 1e-6f) {
        // The loop indexes both vectors by the length of got, so unequal lengths must stop here.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
    }
    // The float path's bytes: tints rounded.
    static uint8_t byteOf(float tint) { return uint8_t(std::lround(std::clamp(tint, 0.0f, 1.0f) * 255.0f)); }

    // Has neither Yellow nor Black, so merging Orange needs channels the source lacks, while
    // keeping it does not.
    shared_ptr<IDOMColorSpaceDeviceN> cyanMagentaOrange() const {
        return deviceN({{"Cyan", {1, 0, 0, 0}}, {"Magenta", {0, 1, 0, 0}}, {"Orange", {0, 0.5f, 1, 0}}});
    }
    shared_ptr<IDOMColorSpaceDeviceN> process4(std::initializer_list<Ink> spots = {}) const {
        std::vector<Ink> inks{{"Cyan", {1, 0, 0, 0}}, {"Magenta", {0, 1, 0, 0}}, {"Yellow", {0, 0, 1, 0}},
                              {"Black", {0, 0, 0, 1}}};
        // Spots go after the four process inks, so components 0 to 3 are always Cyan, Magenta,
        // Yellow and Black.
        inks.insert(inks.end(), spots.begin(), spots.end());
        CKPLVector<Info> infos;
        CKPLVector<KPLSysString> n;
        for (const auto& [name, values] : inks) {
            infos.push_back(info(name, values));
            n.push_back(name);
        }
        return IDOMColorSpaceDeviceN::createFromColorantNames(f(), n, cmyk(),
                                                              createDeviceNTintTransform(f(), infos, cmyk()), nullptr);
    }
};

TEST_F(SpotMergingTest, ProcessChainThatChangesNothingKeepsOnlyTheSourcesColorants) {
    CComplexColourConversion r = build(cyanMagentaOrange(), cmyk(), false, {}, {}, {}, chain({cmyk()}));
    // Inactive does not mean empty: the record still names a target space, and callers must look
    // at active before applying it.
    EXPECT_FALSE(r.active);
    EXPECT_TRUE(r.conversions.empty());
    ASSERT_TRUE(r.targetSpace);
    EXPECT_EQ(r.targetSpace->getColorSpaceType(), eDOMColorSpaceDeviceN);
    EXPECT_EQ(colorantNames(r.targetSpace), (Names{"Cyan", "Magenta", "Orange"}));
    // Cyan and Magenta. Orange is a spot, and Yellow and Black are not added when nothing is
    // merged into them.
    EXPECT_EQ(r.processOutputCount, 2u);
    // Nothing to do: applying it is refused.
    float in[3] = {0.1f, 0.2f, 0.3f}, out[32];
    expectError([&] { complexColourConvertComponents(r, in, 3, out, 32); }, KPL_ERR_GENERAL, kNullResult);
    Bytes pixel{1, 2, 3}, result(3);
    // Refused although both buffers have the right size for one pixel, so the refusal comes from
    // the record.
    expectError([&] { complexColourConvertRow(r, 1, pixel.data(), 3, result.data(), 3, false); }, KPL_ERR_GENERAL,
                kNullResult);
}

TEST_F(SpotMergingTest, MergedOrangeFoldsIntoMagentaAndYellow) {
    CComplexColourConversion r =
        build(cyanMagentaOrange(), cmyk(), true, {info("Orange", {0, 0.5f, 1, 0})}, {}, {}, chain({cmyk()}));
    EXPECT_TRUE(r.active);
    // Once Orange is folded in, no spot remains, and the target is the process space object itself
    // instead of a DeviceN space around it.
    EXPECT_EQ(r.targetSpace.get(), cmyk().get());
    // M = 1 - (1 - 0.3)(1 - 0.5 x 0.5), Y = 1 - (1 - 0.5 x 1).
    expectNear(convert(r, {0.2f, 0.3f, 0.5f}), {0.2f, 0.475f, 0.5f, 0.0f});

    // Three bytes in, four out. In the row that follows, full Orange gives Magenta 0.5 x 255 =
    // 127.5, which this path stores as 127, while byteOf() would round it to 128.
    EXPECT_EQ(row(r, {255, 0, 0}, 1, false), (Bytes{255, 0, 0, 0}));
    // The extra byte follows each pixel's colour; pixels follow without padding.
    EXPECT_EQ(row(r, {255, 0, 0, 77, 0, 0, 255, 9}, 2, true), (Bytes{255, 0, 0, 0, 77, 0, 127, 255, 0, 9}));

    shared_ptr<IDOMColor> merged;
    // Alpha takes no part in the merge and must come through unchanged.
    complexColourConvertColor(r, merged, colour(cyanMagentaOrange(), {0.2f, 0.3f, 0.5f}, 0.25f), f());
    EXPECT_EQ(merged->getColorSpace().get(), cmyk().get());
    EXPECT_EQ(merged->getAlpha(), 0.25f);
    EXPECT_NEAR(merged->getComponent(1), 0.475f, 1e-6f);
}

TEST_F(SpotMergingTest, KeepDropAllAndNone) {
    // One process ink and three spots, so a single source can show merging, keeping and dropping
    // together.
    const auto four = deviceN({{"Cyan", {1, 0, 0, 0}}, {"Orange", {0, 0.5f, 1, 0}}, {"Green", {1, 0, 1, 0}},
                               {"Violet", {0.5f, 1, 0, 0}}});
    // The field active is separate from target because dropping a colorant is work even when
    // nothing is merged, as in the None case.
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpaceDeviceN> source;
        bool merge;
        std::vector<Info> infos;
        CKPLVector<KPLSysString> keep, drop;
        bool active;
        Names target;  // empty: nothing left to paint
    } cases[] = {
        {"All is never merged", deviceN({{"Cyan", {1, 0, 0, 0}}, {"All", {1, 1, 1, 1}}}), true,
         {info("All", {1, 1, 1, 1})}, {}, {}, false, {"Cyan", "All"}},
        {"None is dropped", deviceN({{"Cyan", {1, 0, 0, 0}}, {"None", {0, 0, 0, 0}}}), false, {}, {}, {}, true,
         {"Cyan"}},
        {"own infos merge, keep and drop", four, true, {}, names({"Green"}), names({"Violet"}), true,
         {"Cyan", "Magenta", "Yellow", "Black", "Green"}},
        {"without merge every spot is kept", four, false, {info("Orange", {0, 0.5f, 1, 0})}, {}, {}, false,
         {"Cyan", "Orange", "Green", "Violet"}},
        {"everything dropped", deviceN({{"Orange", {0, 0.5f, 1, 0}}, {"Green", {1, 0, 1, 0}}}), false, {}, {},
         names({"Orange", "Green"}), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKPLVector<Info, 1> infos;
        for (const Info& i : c.infos) infos.push_back(i);
        CComplexColourConversion r;
        // With no process space given and a single null step, a merge ends in DeviceCMYK. Where
        // infos is empty, Orange has to be merged by the look the source itself gives it; where
        // merge is false, the info for Orange must have no effect.
        buildSpotToProcessConversions(r, f(), c.source, nullptr, c.merge, infos, c.keep, c.drop, chain({nullptr}),
                                      false);
        EXPECT_EQ(r.active, c.active);
        if (c.target.empty()) {
            // With every colorant dropped the record is active yet has no target, so active alone
            // does not prove that there is a space to convert into.
            EXPECT_FALSE(r.targetSpace);
            expectError([&] { r.getTargetColorSpace(); }, KPL_ERR_GENERAL, "Internal Error: Target color space missing");
            // The call throws before convert() reads the missing target space.
            expectError([&] { convert(r, {1, 1}); }, KPL_ERR_GENERAL, kNullResult);
        } else {
            ASSERT_TRUE(r.targetSpace);
            EXPECT_EQ(colorantNames(r.getTargetColorSpace()), c.target);
        }
    }

    // Orange merged by its own look, Green kept as a tint, Violet dropped.
    CComplexColourConversion r = build(four, nullptr, true, {}, names({"Green"}), names({"Violet"}), chain({nullptr}));
    // Orange at 0.5 adds Magenta 0.5 x 0.5 = 0.25 and Yellow 0.5 x 1 = 0.5. Green passes through
    // as the fifth component. Violet at full strength leaves no trace; merged, it would have
    // raised Cyan to 1 - 0.5 x 0.5 = 0.75.
    expectNear(convert(r, {0.5f, 0.5f, 0.3f, 1.0f}), {0.5f, 0.25f, 0.5f, 0.0f, 0.3f}, 1e-4f);
}

TEST_F(SpotMergingTest, ProcessSpaceAndItsNames) {
    // A four-component space that is a different object from cmyk(), so comparing addresses shows
    // which one was picked.
    shared_ptr<IDOMColorSpace> icc = cm()->getCMYKSubstitute();
    // The first colorant's name is a parameter because it is matched as a process ink either by
    // the standard name or by the names the source lists.
    const auto spot = [&](const shared_ptr<IDOMColorSpace>& process, const CKPLVector<KPLSysString>& processNames,
                          const char* first) {
        return deviceN({{first, {1, 0, 0, 0}}, {"Spot", {0, 0, 1, 0}}}, process, processNames);
    };
    // Given, the source's own (with or without names), DeviceCMYK.
    EXPECT_EQ(build(spot(nullptr, {}, "Cyan"), icc, true, {}, {}, {}, chain({nullptr})).processSpace.get(), icc.get());
    CComplexColourConversion own = build(spot(icc, {}, "Cyan"), nullptr, true, {}, {}, {}, chain({nullptr}));
    EXPECT_EQ(own.processSpace.get(), icc.get());
    EXPECT_TRUE(own.hasProcessInput);
    // "C" is not a standard process name, so it can only be recognised through the source's own
    // name list, where it stands first.
    CComplexColourConversion named =
        build(spot(icc, names({"C", "M", "Y", "K"}), "C"), nullptr, true, {}, {}, {}, chain({nullptr}));
    EXPECT_TRUE(named.hasProcessInput);
    EXPECT_EQ(named.processMap[0], 0);
    // An RGB process space belonging to the source is passed over in favour of DeviceCMYK. The
    // same space given by the caller is refused below.
    CComplexColourConversion fallback = build(spot(rgb(), {}, "Cyan"), nullptr, true, {}, {}, {}, chain({nullptr}));
    EXPECT_EQ(fallback.processSpace->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    EXPECT_TRUE(fallback.hasProcessInput);

    // Three names for four components is a fault of the colour space, so it has its own code and
    // message, unlike the argument errors below.
    expectError([&] { build(spot(icc, names({"C", "M", "Y"}), "C"), nullptr, true, {}, {}, {}, chain({nullptr})); },
                KPL_ERR_BAD_COLOR_SPACE,
                "DeviceN number of process color names does not match the number of process color components");
    // The lambdas below capture this by reference, so it must live as long as the table.
    const auto source = spot(nullptr, {}, "Cyan");
    // Each entry has one thing wrong. A null step is allowed only when it is the whole chain, so
    // the same null is refused after rgb().
    const struct {
        const char* name;
        std::function<void()> build;
    } refusals[] = {
        {"three-component process space", [&] { build(source, rgb(), true, {}, {}, {}, chain({nullptr})); }},
        {"no chain", [&] { build(source, nullptr, true, {}, {}, {}, {}); }},
        {"a step of several without space", [&] { build(source, nullptr, true, {}, {}, {}, chain({rgb(), nullptr})); }},
        {"alternate of three components",
         [&] {
             CKPLVector<KPLSysString> n = names({"Spot"});
             // The source is valid in itself; it is the three-component alternate space that
             // merging into four inks cannot use.
             auto overRGB = IDOMColorSpaceDeviceN::createFromColorantNames(
                 f(), n, rgb(), createDeviceNTintTransform(f(), {info("Spot", {1, 0, 0})}, rgb()), nullptr);
             build(overRGB, nullptr, true, {}, {}, {}, chain({nullptr}));
         }},
        {"merge info of three values", [&] { build(source, nullptr, true, {info("Spot", {0, 0, 1})}, {}, {}, chain({nullptr})); }},
        {"no source", [&] { build(nullptr, nullptr, true, {}, {}, {}, chain({nullptr})); }},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        expectError(r.build, KPL_ERR_BAD_ARGUMENTS);
    }
    CComplexColourConversion unused;
    // Called directly because build() fills in the factory itself.
    expectError([&] { buildSpotToProcessConversions(unused, nullptr, source, nullptr, true, {}, {}, {}, chain({nullptr}), false); },
                KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(SpotMergingTest, TwoStepChainEqualsTheColourManagersConversions) {
    shared_ptr<IDOMColorSpace> other = otherCMYK();
    // The two steps need different settings, which one chain() call cannot give, so the second is
    // built alone and appended. The reference calls below must use the same pairs: 0, 0 and then
    // 1, 1.
    Conversions steps = chain({srgb()}, 0, 0);
    steps.push_back(chain({other}, 1, 1)[0]);
    CComplexColourConversion r = build(process4(), nullptr, false, {}, {}, {}, steps);
    EXPECT_TRUE(r.active);
    // All four inks are process inks, so no spots remain and the target is the last space of the
    // chain itself.
    EXPECT_EQ(r.targetSpace.get(), other.get());
    for (const std::vector<float>& in : {std::vector<float>{0.1f, 0.5f, 0.3f, 0.2f}, std::vector<float>{0, 0, 0, 1},
                                         std::vector<float>{1, 0.9f, 0, 0}}) {
        // The value between the two steps stays in floats. Rounding it to bytes would put the
        // result outside the 1e-6 tolerance.
        float viaRGB[3], expected[4];
        cm()->transformColors(1, false, cmyk(), srgb(), 0, 0, in.data(), viaRGB);
        cm()->transformColors(1, false, srgb(), other, 1, 1, viaRGB, expected);
        expectNear(convert(r, in), {expected[0], expected[1], expected[2], expected[3]});
    }
}

// The flag has effect for single colours but not for rows, so the same black gives different
// results on the two paths.
TEST_F(SpotMergingTest, PureBlackIsKeptByTheFloatPathOnly) {
    shared_ptr<IDOMColorSpace> other = otherCMYK();
    CComplexColourConversion r = build(process4(), nullptr, false, {}, {}, {}, chain({other}), true);
    // Full black stays black alone; CMY are the conversion of no ink.
    const std::vector<float> kept = convert(r, {0, 0, 0, 1});
    // With black set aside, the ink left to convert is zero in all channels. The expected Cyan,
    // Magenta and Yellow are therefore what the profile gives for bare paper, with Black put back
    // at 1.
    float paper[4] = {0, 0, 0, 0}, noInk[4];
    cm()->transformColors(1, false, cmyk(), other, 1, 0, paper, noInk);
    expectNear(kept, {noInk[0], noInk[1], noInk[2], 1.0f});

    // The row path converts the same black: the colour manager's rich black.
    const float black[4] = {0, 0, 0, 1};
    float rich[4];
    cm()->transformColors(1, false, cmyk(), other, 1, 0, black, rich);
    // A profile that turned black into black ink alone would make both paths agree, and the test
    // would show nothing.
    ASSERT_GT(rich[0] + rich[1] + rich[2], 0.1f) << "the profile makes a rich black";
    const Bytes bytes = row(r, {0, 0, 0, 255}, 1, false);
    // One byte step is allowed for rounding in the row path.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(bytes[c], rich[c] * 255.0f, 1.0f) << c;
}

TEST_F(SpotMergingTest, RowsAreWithinOneOfTheFloatPath) {
    shared_ptr<IDOMColorSpace> other = otherCMYK();
    // Six components: four process inks and two spots, which the cases below merge or keep.
    const auto inks = process4({{"Orange", {0, 0.5f, 1, 0}}, {"Violet", {0.5f, 1, 0, 0}}});
    struct Case {
        const char* name;
        CComplexColourConversion record;
    } cases[] = {
        {"merged into CMYK", build(inks, nullptr, true, {}, names({"Violet"}), {}, chain({other}))},
        {"kept over RGB", build(inks, nullptr, false, {}, {}, {}, chain({rgb()}))},
        {"no chain", build(inks, nullptr, true, {}, names({"Violet"}), {}, chain({nullptr}))},
    };
    // As tints these are 0, 0.2, 0.6 and 1, so both ends of the range are covered. Four levels on
    // six inks give 4^6 = 4096 colours.
    const uint8_t levels[] = {0, 51, 153, 255};
    Bytes in;
    std::vector<std::vector<float>> colours;
    for (uint32_t i = 0; i < 4096; ++i) {
        std::vector<float> c;
        // Reads i as a number in base 4, lowest digit first. For i = 27 the digits are 3, 2, 1, 0,
        // 0, 0, which gives the bytes 255, 153, 51, 0, 0, 0.
        for (uint32_t k = 0, v = i; k < 6; ++k, v /= 4) {
            in.push_back(levels[v % 4]);
            // Made from the same byte the row gets, so both paths start from the same tint and any
            // difference comes from the conversion.
            c.push_back(float(levels[v % 4]) / 255.0f);
        }
        colours.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.record.active);
        const uint32_t t = c.record.targetSpace->getNumComponents();
        // The whole table goes through in one call, so pixel p starts at byte p x t.
        const Bytes out = row(c.record, in, 4096, false);
        int worst = 0;
        for (uint32_t p = 0; p < 4096; ++p) {
            const std::vector<float> expected = convert(c.record, colours[p]);
            for (uint32_t k = 0; k < t; ++k) worst = std::max(worst, std::abs(int(out[p * t + k]) - byteOf(expected[k])));
        }
        // Checked once per case on the worst difference, so a bad conversion gives one failure
        // instead of thousands. A step of one is allowed because the row path may round
        // differently.
        EXPECT_LE(worst, 1);
    }
}

TEST_F(SpotMergingTest, ShortBuffersAndTooManyComponentsAreRefused) {
    // Three components in and four out, so two pixels need 6 and 8 bytes, or 8 and 10 with the
    // extra byte.
    CComplexColourConversion r =
        build(cyanMagentaOrange(), cmyk(), true, {info("Orange", {0, 0.5f, 1, 0})}, {}, {}, chain({cmyk()}));
    Bytes in(6), out(8);
    // Most entries miss the needed size by a single byte or component. In the extra byte case the
    // output has its full 10 bytes, so only the 6 input bytes, where 8 are needed, can cause the
    // refusal.
    const struct {
        const char* name;
        std::function<void()> call;
    } refusals[] = {
        {"null input", [&] { complexColourConvertRow(r, 2, nullptr, 6, out.data(), 8, false); }},
        {"short input", [&] { complexColourConvertRow(r, 2, in.data(), 5, out.data(), 8, false); }},
        {"short output", [&] { complexColourConvertRow(r, 2, in.data(), 6, out.data(), 7, false); }},
        {"input without room for the extra byte", [&] { complexColourConvertRow(r, 2, in.data(), 6, out.data(), 10, true); }},
        {"small input capacity", [&] { complexColourConvertComponents(r, std::vector<float>(2).data(), 2, std::vector<float>(4).data(), 4); }},
        {"small output capacity", [&] { complexColourConvertComponents(r, std::vector<float>(3).data(), 3, std::vector<float>(3).data(), 3); }},
        {"no colour", [&] {
             shared_ptr<IDOMColor> result;
             complexColourConvertColor(r, result, nullptr, f());
         }},
        {"no factory", [&] {
             shared_ptr<IDOMColor> result;
             complexColourConvertColor(r, result, colour(cyanMagentaOrange(), {0, 0, 0}), nullptr);
         }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        expectError(c.call, KPL_ERR_BAD_ARGUMENTS);
    }
    // A source past 32 components never reaches the 32 values a colour is read into.
    CComplexColourConversion wide = r;
    // The per-component lists grow along with the count, so the record stays consistent and does
    // not lead to reads past their ends.
    wide.inputCount = 33;
    // Entries copied from r keep their values; only those added by the resize get -1.
    wide.outputMap.resize(33, int8_t(-1));
    wide.tints.resize(33);
    shared_ptr<IDOMColor> result;
    expectError([&] { complexColourConvertColor(wide, result, colour(cyanMagentaOrange(), {0, 0, 0}), f()); },
                KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace KPL::test
