// Function-based, axial and radial shading brushes.
#include <algorithm>
#include <cmath>
#include <functional>

#include "domcolor.h"
#include "domdump.h"
#include "domtesthelpers.h"
#include "shadingfixture.h"

namespace KPL::test {
namespace {

// The tests build shading brushes from records or setters and check what the brushes report,
// refuse, hash and convert to. The fixture's helpers make a bare type 1 brush, a radial brush and
// small functions, which the tests then complete or break one field at a time. Pointer comparisons
// matter as much as values here: they show whether a gradient was kept or rebuilt, and whether a
// copy shares its function and colours. Tests that expect a kept gradient hold it in a shared
// pointer, so a rebuilt one cannot turn up at the same address.
class ShadingBrushTest : public ShadingTest {
protected:
    // No record is passed, so the brush starts with neither colour space nor function. The
    // missing-field checks and the dump test depend on that; other callers set both before they
    // hash or convert.
    shared_ptr<IDOMShadingPatternType1Brush> type1() const {
        return createInstance<IDOMShadingPatternType1Brush>(f());
    }
    // The start radius, the domain and the extend flags are left at the record's defaults, which
    // the dump test shows as r=0, t=[0 1] and extend=00. The zero start radius matters: with any
    // other, the radial equivalent used by several tests could be refused.
    shared_ptr<IDOMShadingPatternType3Brush> radial(const shared_ptr<IDOMFunction>& fn) const {
        IDOMShadingPatternType3Brush::Data d;
        d.colorSpace = rgb();
        d.function = fn;
        d.startCenter = {0, 0};
        d.endCenter = {5, 5};
        d.endRadius = 10;
        return createInstance<IDOMShadingPatternType3Brush>(f(), &d);
    }
    // (x, y) -> (x, y, last) over [0, 1] x [0, 1].
    shared_ptr<IDOMFunction> twoInputs(int last = 0) const {
        // The domain holds one low and high pair for each of the 2 inputs, and the range one pair
        // for each of the 3 outputs. Only the program depends on the argument, so twoInputs(1)
        // differs from twoInputs(0) in nothing else, and the hash test uses that to show the
        // function's content counts.
        IDOMPostScriptCalculatorFunction::Data d;
        d.numInputs = 2;
        d.numOutputs = 3;
        d.domain = {0, 1, 0, 1};
        d.range = {0, 1, 0, 1, 0, 1};
        d.program = program({last});
        d.factory = f();
        return createInstance<IDOMPostScriptCalculatorFunction>(f(), &d);
    }
    shared_ptr<IDOMFunction> redToBlue() const { return exponential({1, 0, 0}, {0, 0, 1}); }
    // The table has two entries of three bytes, one byte per RGB component: index 0 is red (255,
    // 0, 0) and index 1 is blue (0, 0, 255).
    shared_ptr<IDOMColorSpace> indexed() const {
        return IDOMColorSpaceIndexed::createFromTable(f(), rgb(), CKPLVector<uint8_t>{255, 0, 0, 0, 0, 255});
    }
};

TEST_F(ShadingBrushTest, RequiredFieldsAreRefusedWhenMissingWithTheirCodes) {
    // The position in this array ties everything together: index i picks the message in the three
    // tables below and gives brush type 8 + i and shading type 1 + i, so the radial brush at index
    // 2 reports 10 and 3. A brush added or moved here needs its messages moved too.
    shared_ptr<IDOMShadingPatternBrush> brushes[] = {
        type1(), createInstance<IDOMShadingPatternType2Brush>(f()), createInstance<IDOMShadingPatternType3Brush>(f())};
    // The wording is not uniform across the types, for example "color space" against "colorspace",
    // so each text is spelled out instead of being built from the index.
    const char* noSpace[] = {"Type 1 shading brush has no color space", "Type 2 shading pattern has no color space",
                             "Type 3 shading pattern has no colorspace"};
    const char* noFunction[] = {"Type 1 shading brush has no function", "Type 2 shading pattern has no function",
                                "Type 3 shading pattern has no function"};
    const char* indexedText[] = {"Type 1 shading brush uses indexed color space",
                                 "Type 2 shading brush uses indexed color space",
                                 "Type 3 shading brush uses indexed color space"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        shared_ptr<IDOMShadingPatternBrush> b = brushes[i];
        EXPECT_EQ(b->getBrushType(), 8 + i);
        EXPECT_EQ(b->getShadingType(), 1 + i);
        // These checks have to come before the setters below, as they need a brush with no colour
        // space and no function. Reading state that is missing or unusable gives 503, while a bad
        // argument to a setter gives 16.
        expectError([&] { b->getColorSpace(); }, 503, noSpace[i]);
        expectError([&] { b->getFunction(); }, 503, noFunction[i]);
        // With no colour space at all, the type query already answers with the indexed-space text,
        // the same one it gives further down once an indexed space is really set.
        expectError([&] { b->getColorSpaceType(); }, 503, indexedText[i]);
        expectError([&] { b->setColorSpace(nullptr); }, 16);
        expectError([&] { b->setFunction(nullptr); }, 16);
        expectError([&] { b->setOpacity(1.5f); }, 16);
        // The two checks look at one failure from both sides: the helper turns it into false,
        // while the direct call raises error 99.
        EXPECT_FALSE(hashes(b.get()));  // no colour space
        expectError([&] { dynamic_cast<IDOMHashable*>(b.get())->getHash(); }, 99, "Hashing failure");
        // The setter accepts an indexed space. The refusal comes later, when the space is resolved
        // or its type is asked for.
        b->setColorSpace(indexed());
        expectError([&] { b->resolveIndexedColorSpace(f()); }, 503, indexedText[i]);
        expectError([&] { b->getColorSpaceType(); }, 503, indexedText[i]);
        b->setColorSpace(rgb());
        EXPECT_EQ(b->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
        // With a space that is not indexed this call must simply pass without an error.
        b->resolveIndexedColorSpace(f());
        // The box starts with values other than those set below, so reading 5, 6, 7, 8 back proves
        // that the getter filled it.
        CDOMBrushBox box{1, 2, 3, 4};
        EXPECT_FALSE(b->getBBox(box));
        b->setBBox({5, 6, 7, 8});
        ASSERT_TRUE(b->getBBox(box));
        EXPECT_EQ(box, (CDOMBrushBox{5, 6, 7, 8}));
    }
    // Radii: the setters refuse negative ones, the getters report one from the record.
    IDOMShadingPatternType3Brush::Data d;
    // The record is not checked on creation, so it is the way to get a negative radius into a
    // brush: the instance is made, and the error appears only when the radius is read.
    d.startRadius = -1;
    shared_ptr<IDOMShadingPatternType3Brush> r = createInstance<IDOMShadingPatternType3Brush>(f(), &d);
    ASSERT_TRUE(r);
    expectError([&] { r->getStartRadius(); }, 503, "Negative circle radius in Type 3 shading brush");
    expectError([&] { r->setStartRadius(-1); }, 16);
    expectError([&] { r->setEndRadius(-0.5f); }, 16);
    // A valid value set afterwards repairs the brush, and the getter works again.
    r->setStartRadius(2);
    EXPECT_EQ(r->getStartRadius(), 2);
    // A record with the box flag clear reports no box whatever it holds.
    IDOMShadingPatternType2Brush::Data d2;
    d2.boundingBox = {1, 2, 3, 4};
    CDOMBrushBox box;
    EXPECT_FALSE(createInstance<IDOMShadingPatternType2Brush>(f(), &d2)->getBBox(box));
}

// Every field takes part in the hash: equal state hashes equal, each change differs.
TEST_F(ShadingBrushTest, EqualShadingsHashEqualAndEachFieldChangesTheHash) {
    using Edit = std::function<void(IDOMShadingPatternBrush&)>;
    // Joins the edits shared by the three kinds with those of one kind. Each edit must move a
    // field away from the value the factory gives it, or the hash would rightly stay the same and
    // the test would fail.
    auto common = [&](std::vector<Edit> extra) {
        std::vector<Edit> edits = {
            [](IDOMShadingPatternBrush& b) { b.setOpacity(0.5f); },
            [](IDOMShadingPatternBrush& b) { b.setBBox({0, 0, 1, 1}); },
            [](IDOMShadingPatternBrush& b) { b.setAntiAlias(true); },
            [&](IDOMShadingPatternBrush& b) { b.setColorSpace(srgb()); },
            [&](IDOMShadingPatternBrush& b) { b.setBackground(colour(rgb(), {0, 1, 0})); },
            [](IDOMShadingPatternBrush& b) { b.setBrushTransform({2, 0, 0, 2, 0, 0}); },
        };
        edits.insert(edits.end(), extra.begin(), extra.end());
        return edits;
    };
    // The factory is called anew for each check, so edits never pile up and two equal brushes are
    // separate objects.
    struct Kind {
        std::function<shared_ptr<IDOMShadingPatternBrush>()> make;
        std::vector<Edit> edits;
    };
    // The cast is to a reference, so an edit listed under the wrong kind throws std::bad_cast and
    // cannot pass unnoticed.
    auto as1 = [](IDOMShadingPatternBrush& b) -> IDOMShadingPatternType1Brush& {
        return dynamic_cast<IDOMShadingPatternType1Brush&>(b);
    };
    auto as2 = [](IDOMShadingPatternBrush& b) -> IDOMShadingPatternType2Brush& {
        return dynamic_cast<IDOMShadingPatternType2Brush&>(b);
    };
    auto as3 = [](IDOMShadingPatternBrush& b) -> IDOMShadingPatternType3Brush& {
        return dynamic_cast<IDOMShadingPatternType3Brush&>(b);
    };
    // The edits change as little as they can, such as the axial start from (10, 20) to (11, 20).
    // The axial kind sets the two extend flags in separate edits, so a hash that left out one of
    // them would be caught. The lambdas capture the cast helpers by reference and must not outlive
    // this test body.
    Kind kinds[] = {
        {[&] {
             shared_ptr<IDOMShadingPatternType1Brush> b = type1();
             b->setColorSpace(rgb());
             b->setFunction(twoInputs());
             return b;
         },
         common({[&](auto& b) { as1(b).setDomain(0, 2, 0, 1); }, [&](auto& b) { as1(b).setMatrix({1, 0, 0, 1, 5, 0}); },
                 [&](auto& b) { b.setFunction(twoInputs(1)); }})},
        {[&] { return axial(redToBlue(), rgb()); },
         common({[&](auto& b) { as2(b).setStartPoint({11, 20}); }, [&](auto& b) { as2(b).setEndPoint({30, 21}); },
                 [&](auto& b) { as2(b).setDomain(0, 0.5f); }, [&](auto& b) { as2(b).setExtend(true, false); },
                 [&](auto& b) { as2(b).setExtend(false, true); },
                 [&](auto& b) { b.setFunction(exponential({1, 0, 0}, {0, 1, 1})); }})},
        {[&] { return radial(redToBlue()); },
         common({[&](auto& b) { as3(b).setStartCenter({1, 0}); }, [&](auto& b) { as3(b).setStartRadius(1); },
                 [&](auto& b) { as3(b).setEndCenter({5, 6}); }, [&](auto& b) { as3(b).setEndRadius(11); },
                 [&](auto& b) { as3(b).setDomain(0.5f, 1); }, [&](auto& b) { as3(b).setExtend(true, true); },
                 [&](auto& b) { b.setFunction(exponential({1, 0, 0}, {0, 1, 1})); }})},
    };
    for (size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE(k);
        const uint64_t base = hashOf(kinds[k].make().get());
        // twoInputs() creates a new function object on each call, so equal hashes here mean that
        // the function is hashed by content and not by address.
        EXPECT_EQ(base, hashOf(kinds[k].make().get()));
        for (size_t e = 0; e < kinds[k].edits.size(); ++e) {
            SCOPED_TRACE(e);
            shared_ptr<IDOMShadingPatternBrush> b = kinds[k].make();
            kinds[k].edits[e](*b);
            EXPECT_NE(hashOf(b.get()), base);
        }
    }
    // The kinds differ by their tags.
    shared_ptr<IDOMShadingPatternType2Brush> a = axial(redToBlue(), rgb());
    EXPECT_NE(hashOf(a.get()), hashOf(radial(redToBlue()).get()));
}

// A copy under a coordinate change paints the same colours at the moved places.
TEST_F(ShadingBrushTest, CopyUnderACoordinateChangeMovesCoordinatesAndKeepsColours) {
    shared_ptr<IDOMShadingPatternType2Brush> a = axial(redToBlue(), rgb());
    a->setBackground(colour(rgb(), {0, 1, 0}));
    // The brush gets a transform of its own first, so the test covers combining two transforms and
    // not just storing one.
    a->setBrushTransform({2, 0, 0, 2, 0, 0});
    const uint64_t before = hashOf(a.get());
    const CDOMBrushMatrix m(1, 0, 0, 1, 10, 5);
    shared_ptr<IDOMBrush> moved = a->getTransformedBrush(f(), m);
    ASSERT_NE(moved.get(), a.get());
    auto* b = dynamic_cast<IDOMShadingPatternType2Brush*>(moved.get());
    ASSERT_TRUE(b);
    // The old start point maps to where M^-1 sends its old place.
    const PointTmpl<double> oldStart = a->getBrushTransform().transform(a->getStartPoint());
    const PointTmpl<double> newStart = b->getBrushTransform().transform(b->getStartPoint());
    EXPECT_EQ(newStart, PointTmpl<double>(oldStart.x - 10, oldStart.y - 5));
    // These three compare pointers: the copy shares the function, the colour space and the
    // background with its source.
    EXPECT_EQ(b->getFunction(), a->getFunction());
    EXPECT_EQ(b->getColorSpace(), a->getColorSpace());
    EXPECT_EQ(b->getBackground(), a->getBackground());
    EXPECT_EQ(hashOf(a.get()), before);  // the source is untouched
    EXPECT_NE(hashOf(b), before);
    // The determinant is 1 * 4 - 2 * 2 = 0, so the matrix has no inverse, and the brush itself
    // comes back in place of a copy.
    EXPECT_EQ(a->getTransformedBrush(f(), {1, 2, 2, 4, 0, 0}).get(), a.get());  // singular

    // A radial clone carries the equivalent gradient already built.
    shared_ptr<IDOMShadingPatternType3Brush> r = radial(redToBlue());
    shared_ptr<IDOMBrush> g = r->getEquivalentRadialGradientBrush(f(), 16);
    ASSERT_TRUE(g);
    shared_ptr<IDOMShadingPatternType3Brush> copy = copyOf(r);
    // The clone is asked for the same number of steps as its source, so the gradient it carries
    // satisfies the request and the pointer must match.
    EXPECT_EQ(copy->getEquivalentRadialGradientBrush(f(), 16).get(), g.get());
    EXPECT_EQ(hashOf(copy.get()), hashOf(r.get()));
    EXPECT_EQ(copyOf(type1())->getBrushType(), eDOMShadingPatternType1Brush);
}

TEST_F(ShadingBrushTest, EquivalentGradientStops) {
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMFunction>()> fn;
        uint32_t steps;
        bool extend;
        std::vector<double> offsets;  // checked when not empty
        uint32_t count;
    };
    // A linear function needs only its two end colours, however many steps are asked for; without
    // extension each end gains a transparent stop, making 4. In the case above the range, blue is
    // 1.5t and is cut to 1 from t = 2/3, so the result is no longer linear and is sampled at the 3
    // steps asked for. Stitching gives 255 samples plus 2 transparent stops, 257.
    const Case cases[] = {
        {"linear exponential", [&] { return redToBlue(); }, 255, false, {0, 0.0001, 0.999, 1}, 4},
        {"linear exponential extended", [&] { return redToBlue(); }, 255, true, {0, 1}, 2},
        {"exponent 2", [&] { return exponential({1, 0, 0}, {0, 0, 1}, 2); }, 3, true, {0, 0.5, 1}, 3},
        {"end above the range", [&] { return exponential({1, 0, 0}, {0, 0, 1.5f}); }, 3, true, {0, 0.5, 1}, 3},
        {"stitching", [&] { return stitched({1, 0, 0}, {0, 1, 0}, {0, 0, 1}); }, 255, false, {}, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMShadingPatternType2Brush> s = axial(c.fn(), rgb());
        s->setExtend(c.extend, c.extend);
        shared_ptr<IDOMBrush> b = s->getEquivalentLinearGradientBrush(f(), c.steps);
        auto* g = dynamic_cast<IDOMLinearGradientBrush*>(b.get());
        ASSERT_TRUE(g);
        EXPECT_EQ(g->getStartPoint(), PointTmpl<double>(10, 20));
        const CDOMGradientStops& stops = g->getStops();
        ASSERT_EQ(stops.size(), c.count);
        for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_NEAR(stops[uint32_t(i)]->getOffset(), c.offsets[i], 1e-6);
        // An extended end stays opaque at its outermost stop, while an end that is not extended
        // closes with a fully transparent one.
        EXPECT_EQ(stops[0]->getColor()->getAlpha(), c.extend ? 1.0f : 0.0f);
        EXPECT_EQ(stops[stops.size() - 1]->getColor()->getAlpha(), c.extend ? 1.0f : 0.0f);
        // Each stop carries the function's colour at its place; the opaque
        // stops of a fade carry the colours of the ends.
        const uint32_t inner = c.extend ? 0 : 1, n = stops.size();
        for (uint32_t i = inner; i < n - inner; ++i) {
            // The opaque end stops of a fade sit slightly inside the range, at 0.0001 and 0.999,
            // yet carry the colours for exactly 0 and 1, so their t is fixed and not read from the
            // offset. With n = 4 and inner = 1, stop 1 uses t = 0 and stop 2 uses t = 1.
            const float t = i == inner ? 0.0f : i == n - 1 - inner ? 1.0f : float(stops[i]->getOffset());
            std::vector<float> expected = eval(*s->getFunction(), t);
            for (float& v : expected) v = std::clamp(v, 0.0f, 1.0f);  // colours keep to the space's ranges
            expectNear(components(*stops[i]->getColor()), expected, 1e-5f);
        }
    }
    // 257 stops: the inner ones at i / 254; past 1001 and 10001 steps the opaque
    // ends move half way to their neighbours.
    shared_ptr<IDOMShadingPatternType2Brush> s = axial(stitched({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), rgb());
    auto stopsFor = [&](uint32_t steps) {
        // The shared pointer returned is gone at the end of this statement, and the gradient lives
        // on only because the shading keeps it. The offsets must therefore be copied out before
        // setExtend drops it.
        auto* g = dynamic_cast<IDOMGradientBrush*>(s->getEquivalentLinearGradientBrush(f(), steps).get());
        std::vector<double> v;
        for (const auto& st : g->getStops()) v.push_back(st->getOffset());
        s->setExtend(false, false);  // drops the cache
        return v;
    };
    // Stop 0 is transparent and stop 1 is sample 0 moved to 0.0001, so v[2] is sample 1, at 1/254.
    // From the other end, the third stop from last is sample 253.
    std::vector<double> v = stopsFor(255);
    EXPECT_NEAR(v[2], 1.0 / 254, 1e-7);
    EXPECT_NEAR(v[v.size() - 3], 253.0 / 254, 1e-6);
    // With 2001 steps the last inner sample lies at 1999/2000 = 0.9995, already past 0.999, so the
    // opaque end goes half way between it and 1, to 0.99975. The first inner sample, at 0.0005,
    // still leaves room for 0.0001.
    v = stopsFor(2001);
    EXPECT_NEAR(v[v.size() - 2], (1999.0 / 2000 + 1) / 2, 1e-6);
    EXPECT_NEAR(v[1], 0.0001, 1e-9);
    // The samples are now 0.00005 apart, closer than 0.0001, so the opaque start moves to half
    // that distance, 0.000025.
    v = stopsFor(20001);
    EXPECT_NEAR(v[1], 0.5 / 20000, 1e-9);
    // A sampled function gives one stop per sample.
    IDOMSampledFunction::Data sd;
    sd.numInputs = 1;
    sd.domain = {0, 1};
    sd.numOutputs = 3;
    sd.range = {0, 1, 0, 1, 0, 1};
    sd.size = {5};
    sd.bitsPerSample = 8;
    // 5 samples of 3 outputs at 8 bits each take 15 bytes.
    sd.samples.resize(15);
    shared_ptr<IDOMShadingPatternType2Brush> sampledShading = axial(createInstance<IDOMSampledFunction>(f(), &sd), rgb());
    // Extending both ends keeps the transparent stops out, so the count is the 5 samples alone
    // although 255 steps are asked for.
    sampledShading->setExtend(true, true);
    EXPECT_EQ(dynamic_cast<IDOMGradientBrush*>(sampledShading->getEquivalentLinearGradientBrush(f(), 255).get())
                  ->getStops()
                  .size(),
              5u);
    // A function whose outputs do not fit the space is refused.
    expectError([&] { axial(exponential({1}, {0}), rgb())->getEquivalentLinearGradientBrush(f(), 4); }, 503,
                "Shading pattern colourspace has invalid number of components");
}

TEST_F(ShadingBrushTest, EquivalentGradientCacheFollowsTheFieldsItIsBuiltFrom) {
    // A stitched function is used because its stop count follows the steps asked for; a linear one
    // would give two colours at any number.
    shared_ptr<IDOMShadingPatternType2Brush> s = axial(stitched({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), rgb());
    shared_ptr<IDOMBrush> g = s->getEquivalentLinearGradientBrush(f(), 64);
    EXPECT_EQ(s->getEquivalentLinearGradientBrush(f(), 64).get(), g.get());
    EXPECT_EQ(s->getEquivalentLinearGradientBrush(f(), 16).get(), g.get());  // built with more samples
    // The kept gradient serves requests for as many samples or fewer: the one built with 64
    // answers 16, but 128 needs a new one.
    EXPECT_NE(s->getEquivalentLinearGradientBrush(f(), 128).get(), g.get());  // fewer than asked
    using Edit = std::function<void()>;
    // The edits run in this order on one brush and add up, so each must change a value left by
    // those before it. The opacity set here is also still expected after the loop.
    const Edit edits[] = {
        [&] { s->setEndPoint({40, 20}); },   [&] { s->setDomain(0, 0.5f); },
        [&] { s->setExtend(true, false); },  [&] { s->setFunction(redToBlue()); },
        [&] { s->setColorSpace(srgb()); },   [&] { s->setBackground(colour(rgb(), {1, 1, 1})); },
        [&] { s->setOpacity(0.25f); },       [&] { s->setBrushTransform({1, 0, 0, 1, 3, 3}); },
        [&] { s->setStartPoint({0, 0}); },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        // Asking first makes sure a gradient is kept at this point, so the comparison after the
        // edit shows that the edit itself dropped it.
        shared_ptr<IDOMBrush> before = s->getEquivalentLinearGradientBrush(f(), 64);
        edits[i]();
        EXPECT_NE(s->getEquivalentLinearGradientBrush(f(), 64).get(), before.get());
    }
    EXPECT_EQ(s->getEquivalentLinearGradientBrush(f(), 64)->getOpacity(), 0.25f);
    // Radial: a start circle with a radius has no gradient equivalent; the end circle is the ellipse.
    shared_ptr<IDOMShadingPatternType3Brush> r = radial(redToBlue());
    // The raw pointer stays usable because the shading keeps the gradient; it must not be used
    // after the setStartRadius call below, which drops it.
    auto* rg = dynamic_cast<IDOMRadialGradientBrush*>(r->getEquivalentRadialGradientBrush(f(), 8).get());
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->getCenter(), PointTmpl<double>(5, 5));
    EXPECT_EQ(rg->getRadiusX(), 10);
    r->setStartRadius(0.5f);
    EXPECT_FALSE(r->getEquivalentRadialGradientBrush(f(), 8));
}

// A shading with a bounding box: the box, filled with the gradient and
// clipped to it, in the visual root of a visual brush that carries the
// shading's transform; the gradient keeps the opacity.
TEST_F(ShadingBrushTest, EquivalentOfABoxedShadingIsTheBoxFilledWithTheGradient) {
    // Unequal scales and an offset make a transform applied twice, left out or applied to the box
    // show up in the numbers below.
    const CDOMBrushMatrix m(2, 0, 0, 3, 5, 7);
    shared_ptr<IDOMShadingPatternType2Brush> a = axial(stitched({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), rgb());
    a->setBrushTransform(m);
    a->setOpacity(0.5f);
    // Counted before any box is set, while the equivalent is still the plain gradient. Later the
    // gradient found inside the visual must have as many stops.
    const size_t unboxedStops =
        dynamic_cast<IDOMGradientBrush*>(a->getEquivalentLinearGradientBrush(f(), 64).get())->getStops().size();
    shared_ptr<IDOMShadingPatternType3Brush> r = radial(redToBlue());
    r->setBrushTransform(m);
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMBrush>()> equivalent;
        std::function<void(const CDOMBrushBox&)> setBox;
        int32_t gradientType;
        float opacity;
    };
    const Case cases[] = {
        {"axial", [&] { return a->getEquivalentLinearGradientBrush(f(), 64); },
         [&](const CDOMBrushBox& b) { a->setBBox(b); }, eDOMLinearGradientBrush, 0.5f},
        {"radial", [&] { return r->getEquivalentRadialGradientBrush(f(), 64); },
         [&](const CDOMBrushBox& b) { r->setBBox(b); }, eDOMRadialGradientBrush, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Corners given the wrong way round: the box is still 10..110 by 20..220.
        c.setBox({110, 220, 20, 10});
        shared_ptr<IDOMBrush> eq = c.equivalent();
        auto visual = objectCast<IDOMVisualBrush>(eq);
        ASSERT_TRUE(visual);
        EXPECT_EQ(visual->getTileMode(), eDOMTileNone);
        // The transform belongs to the visual brush alone. The viewbox and the path stay in the
        // shading's own coordinates, and the fill is checked below to have the identity, so the
        // transform takes effect once.
        EXPECT_EQ(visual->getBrushTransform(), m);
        // The opacity is placed just once as well. If the visual carried 0.5 in addition to the
        // gradient, the result would be painted at 0.25.
        EXPECT_EQ(visual->getOpacity(), 1.0f);
        // The rectangle is given as x, y, width and height: 110 - 10 = 100 and 220 - 20 = 200.
        EXPECT_EQ(visual->getViewbox(), (RectTmpl<double>(10, 20, 100, 200)));
        EXPECT_EQ(visual->getViewport(), visual->getViewbox());
        shared_ptr<IDOMNode> root = visual->getVisual();
        ASSERT_EQ(root->getNodeType(), eDOMVisualRootNode);
        EXPECT_TRUE(root->isCompleted());
        auto path = objectCast<IDOMPathNode>(root->getFirstChild());
        ASSERT_TRUE(path);
        EXPECT_FALSE(path->getNextSibling());
        EXPECT_TRUE(path->isCompleted());
        RectTmpl<double> bounds;
        path->getGeometry()->getBounds(bounds, true);
        EXPECT_EQ(bounds, (RectTmpl<double>(10, 20, 100, 200)));
        ASSERT_TRUE(path->getClip());
        path->getClip()->getBounds(bounds, true);
        EXPECT_EQ(bounds, (RectTmpl<double>(10, 20, 100, 200)));
        shared_ptr<IDOMBrush> fill = path->getFill();
        ASSERT_TRUE(fill);
        EXPECT_EQ(fill->getBrushType(), c.gradientType);
        EXPECT_TRUE(objectCast<IDOMTransformableBrush>(fill)->getBrushTransform().isIdentity());
        EXPECT_EQ(fill->getOpacity(), c.opacity) << "the gradient keeps the shading's opacity";
        // The reference count was taken from the axial shading, so only that case can be compared
        // with it.
        if (c.gradientType == eDOMLinearGradientBrush) {
            EXPECT_EQ(dynamic_cast<IDOMGradientBrush*>(fill.get())->getStops().size(), unboxedStops);
        }
        EXPECT_EQ(c.equivalent().get(), eq.get()) << "kept with the shading";
        // An empty box paints nothing.
        c.setBox({10, 20, 20, 10});
        // The pointer check above showed the visual brush to be kept, so getting an empty one now
        // also shows that setting the box drops it.
        auto empty = objectCast<IDOMVisualBrush>(c.equivalent());
        ASSERT_TRUE(empty);
        EXPECT_FALSE(empty->getVisual()->getFirstChild());
        EXPECT_EQ(empty->getVisual()->getNodeType(), eDOMVisualRootNode);
    }
}

TEST_F(ShadingBrushTest, ColourSpaceConversionResamplesTheFunction) {
    // Refused targets change nothing.
    shared_ptr<IDOMShadingPatternType1Brush> s1 = type1();
    s1->setColorSpace(rgb());
    s1->setFunction(twoInputs());
    const uint64_t h1 = hashOf(s1.get());
    // A space with one colorant over CMYK, whose tint function turns one value into four. It is
    // refused as a target here and serves as a source at the end of the test.
    shared_ptr<IDOMColorSpace> deviceN =
        IDOMColorSpaceDeviceN::createFromColorantNames(f(), {"Spot"}, cmyk(), exponential({0, 0, 0, 0}, {1, 0, 0, 0}), nullptr);
    expectError([&] { s1->convertColorSpace(f(), indexed(), 0, 0); }, 16);
    expectError([&] { s1->convertColorSpace(f(), deviceN, 0, 0); }, 16);
    expectError([&] { s1->convertColorSpace(nullptr, gray(), 0, 0); }, 16);
    // The hash covers the colour space and the function, so an equal hash shows that the three
    // refused calls left both alone.
    EXPECT_EQ(hashOf(s1.get()), h1);
    expectError([&] { type1()->convertColorSpace(f(), gray(), 0, 0); }, 503,
                "Type 1 shading pattern missing function and/or color space");
    expectError([&] { createInstance<IDOMShadingPatternType2Brush>(f())->convertColorSpace(f(), gray(), 0, 0); }, 503);
    // A conversion that fails leaves the background unconverted too.
    IDOMShadingPatternType3Brush::Data noFunction;
    // The record has a space and a background but no function, so the conversion has something it
    // could change before it fails.
    noFunction.colorSpace = rgb();
    noFunction.background = colour(rgb(), {0, 1, 0});
    shared_ptr<IDOMShadingPatternType3Brush> half = createInstance<IDOMShadingPatternType3Brush>(f(), &noFunction);
    expectError([&] { half->convertColorSpace(f(), gray(), 0, 0); }, 503);
    // A pointer comparison: the very same background object must still be in place, not a
    // converted copy.
    EXPECT_EQ(half->getBackground(), noFunction.background);
    EXPECT_EQ(half->getColorSpace(), rgb());

    // Type 1 to gray: 256 x 256 8-bit samples; (x, y, 0) in RGB gives gray between.
    s1->convertColorSpace(f(), gray(), 0, 0);
    EXPECT_EQ(s1->getColorSpace(), gray());
    auto* sampled = dynamic_cast<IDOMSampledFunction*>(s1->getFunction().get());
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->getSize(0), 256u);
    EXPECT_EQ(sampled->getSize(1), 256u);
    EXPECT_EQ(sampled->getBitsPerSample(), 8);
    shared_ptr<IDOMColor> expected = colour(rgb(), {1, 0, 0});
    expected->convertToColorSpace(gray(), 0, 0, f());
    float out = 0;
    // Samples lie at i / 256, so x = 255/256 falls on the last one. Its red is about 0.996, while
    // the expected gray is made from red 1; the tolerance allows one 8-bit step of 1/255 and 0.01
    // more for that difference.
    const float in[2] = {255.0f / 256, 0};
    s1->getFunction()->evaluate(in, &out);
    EXPECT_NEAR(out, expected->getComponent(0), 1.0 / 255 + 0.01);

    // Type 2 to CMYK: the background is converted on a copy; 256 16-bit
    // samples at t = i / 256 stored big-endian.
    shared_ptr<IDOMColor> bg = colour(rgb(), {0, 1, 0});
    shared_ptr<IDOMShadingPatternType2Brush> s2 = axial(exponential({0}, {1}), gray());
    s2->setBackground(bg);
    s2->convertColorSpace(f(), sgray(), 0, 0);
    EXPECT_NE(s2->getBackground().get(), bg.get());
    // Anyone else holding the original colour must still see it in RGB, as the conversion may not
    // alter a shared object.
    EXPECT_EQ(bg->getColorSpace(), rgb());
    EXPECT_EQ(s2->getBackground()->getColorSpace(), sgray());
    sampled = dynamic_cast<IDOMSampledFunction*>(s2->getFunction().get());
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->getBitsPerSample(), 16);
    const CKPLVector<uint8_t>& bytes = sampled->getSamples();
    // 256 samples of one output at 2 bytes each make 512 bytes.
    ASSERT_EQ(bytes.size(), 512u);
    // Gray to sGray keeps the values (both 0..1): sample 128 is t = 0.5.
    shared_ptr<IDOMColor> mid = colour(gray(), {0.5f});
    mid->convertToColorSpace(sgray(), 0, 0, f());
    // Sample 128 starts at byte 128 * 2 = 256, with the high byte first, and its place is 128/256
    // = 0.5.
    const int stored = bytes[256] << 8 | bytes[257];
    EXPECT_NEAR(stored / 65535.0, mid->getComponent(0), 0.002);
    EXPECT_EQ(bytes[0] << 8 | bytes[1], 0);

    // DeviceN sources are sampled through their tint transform.
    shared_ptr<IDOMShadingPatternType3Brush> s3 = radial(exponential({0}, {1}));
    // The function has a single output, which fits the one colorant but not the RGB space the
    // helper sets, so the space is replaced before converting.
    s3->setColorSpace(deviceN);
    s3->convertColorSpace(f(), cmyk(), 0, 0);
    EXPECT_EQ(s3->getColorSpace(), cmyk());
    // The new function gives CMYK components directly, so its outputs grow from 1 to 4.
    EXPECT_EQ(s3->getFunction()->getNumOutputs(), 4u);
    // The number of inputs must match the resampler: a function of two inputs is refused by the 1D
    // one, and a function of one input by the 2D one.
    expectError([&] { resampleShadingFunction1D(f(), twoInputs(), rgb(), gray(), 0, 0); }, 16);
    expectError([&] { resampleShadingFunction2D(f(), redToBlue(), rgb(), gray(), 0, 0); }, 16);
}

TEST_F(ShadingBrushTest, DumpNamesShadingFields) {
    shared_ptr<IDOMShadingPatternType2Brush> s = axial(redToBlue(), rgb());
    // Only the start is extended, so the dump must read extend=10, which also fixes the order of
    // the two flags.
    s->setExtend(true, false);
    s->setBBox({0, 0, 5, 5});
    // The decode array has three pairs, for x, y and the single gray component. The 9 bytes of
    // data appear in the dump only as a size, data=9B.
    IDOMShadingPatternType4567Brush::Data md;
    md.shadingType = 5;
    md.colorSpace = gray();
    md.verticesPerRow = 3;
    md.bitsPerCoordinate = 8;
    md.bitsPerComponent = 8;
    md.decode = {0, 1, 0, 1, 0, 1};
    md.dataSource = TulnOrvo::IPDFString::create(std::string(9, '\0'), false, false);
    shared_ptr<IDOMGroup> root = makeGroup(f());
    root->appendChild(makePath({}, s, radial(redToBlue())));
    // The record has no function and the type 1 brush has neither function nor space, so this path
    // covers how the dump writes absent fields, as none.
    root->appendChild(makePath({}, createInstance<IDOMShadingPatternType4567Brush>(f(), &md), type1()));
    // The text is compared whole, so any change to spacing, field order or number format in the
    // dump has to be repeated here.
    EXPECT_EQ(dumpDOMTree(root.get()),
              "Group\n"
              "  Path fill=Shading2(DeviceRGB bbox=[0 0 5 5] 10,20->30,20 t=[0 1] extend=10 function=yes) "
              "stroke=Shading3(DeviceRGB 0,0 r=0->5,5 r=10 t=[0 1] extend=00 function=yes)\n"
              "  Path fill=Shading4567(DeviceGray type=5 bits=0/8/8 row=3 data=9B decode=[0 1 0 1 0 1] function=none) "
              "stroke=Shading1(none domain=[0 1 0 1] function=none)\n");
}

}  // namespace
}  // namespace KPL::test
