/*
 * Builds each kind of brush with the factory f() and checks what it accepts, what it refuses and
 * what it reports back. The BrushTest helpers make colours, stops and gradients, and each test
 * passes them to creation, setters, hashing, transformed copies or colour-space conversion.
 * Refusals go through expectError with the expected code, and several tests then read the brush
 * again to see that its old state survived. Many comparisons are between pointers, because whether
 * a brush, stop list or colour is shared or copied is part of what is being checked.
 */
#include "domgroup.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

class BrushTest : public PaintTest {
protected:
    shared_ptr<IDOMGradientStop> stop(double offset, const shared_ptr<IDOMColor>& c) const {
        return IDOMGradientStop::create(f(), c, offset);
    }
    // An empty list is allowed and gives a brush without stops, which other tests rely on. Stops
    // are added in the order given, unsorted, so a test can pass in an irregular list.
    shared_ptr<IDOMLinearGradientBrush> linear(std::initializer_list<shared_ptr<IDOMGradientStop>> stops) const {
        shared_ptr<IDOMLinearGradientBrush> b = createInstance<IDOMLinearGradientBrush>(f());
        for (const auto& s : stops) b->addStop(s);
        return b;
    }
    // Needs a brush with at least one stop, because getStops raises error 503 on an empty
    // gradient.
    static std::vector<double> offsets(const IDOMGradientBrush& b) {
        std::vector<double> v;
        for (const auto& s : b.getStops()) v.push_back(s->getOffset());
        return v;
    }
    shared_ptr<IDOMColor> red() const { return colour(srgb(), {1, 0, 0}); }
    shared_ptr<IDOMColor> blue() const { return colour(srgb(), {0, 0, 1}); }
    // The object must implement IDOMHashable, as the cast result is used unchecked. Starting from
    // zero on every call keeps two results comparable.
    static uint64_t hashOf(const shared_ptr<IDOMBrush>& b) {
        uint64_t h = 0;
        EXPECT_TRUE(dynamic_cast<IDOMHashable*>(b.get())->computeHash(h));
        return h;
    }
};

TEST_F(BrushTest, OpacityAndCreationChecks) {
    shared_ptr<IDOMBrush> brushes[] = {
        IDOMSolidColorBrush::create(f(), red(), 1.0f), IDOMNullBrush::create(f()), linear({}),
        createInstance<IDOMRadialGradientBrush>(f()),
        IDOMTilingPatternBrush::create(f(), createInstance<IDOMGroup>(f()), {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {})};
    // Runs parallel to brushes: types[i] is the expected type of brushes[i], so a new entry has to
    // go at the same position in both arrays.
    const int32_t types[] = {0, 12, 1, 2, 7};
    for (size_t i = 0; i < std::size(brushes); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(brushes[i]->getBrushType(), types[i]);
        // Both limits are valid. Ending on 1.0 matters, since the last check in the loop expects
        // that value to survive the two refusals.
        brushes[i]->setOpacity(0.0f);
        brushes[i]->setOpacity(1.0f);
        expectError([&] { brushes[i]->setOpacity(1.01f); }, 16);
        expectError([&] { brushes[i]->setOpacity(-0.01f); }, 16);
        EXPECT_EQ(brushes[i]->getOpacity(), 1.0f);
    }
    // The same bad opacity has different codes: 504 from creation with a colour object, 16 from
    // the setter and from creation with a colour space and component values.
    expectError([&] { IDOMSolidColorBrush::create(f(), red(), 1.5f); }, 504);
    expectError([&] { IDOMSolidColorBrush::create(f(), nullptr, 1.0f); }, 16);
    const float values[3] = {0, 1, 0};
    expectError([&] { IDOMSolidColorBrush::create(f(), srgb(), 1.5f, values); }, 16);
    // getColor is chained inside the lambda, so the check holds whether creation or the later
    // access raises the error.
    expectError([&] { IDOMSolidColorBrush::create(nullptr, red(), 1.0f)->getColor(); }, 16);
    EXPECT_EQ(IDOMSolidColorBrush::create(f(), srgb(), 0.5f, values)->getColor()->getComponent(1), 1.0f);
    IDOMNullBrush::Data nullRecord;
    // init keeps the record's opacity as given: 1.5 is read back, although setOpacity refuses
    // anything above 1.
    nullRecord.opacity = 1.5f;
    shared_ptr<IDOMNullBrush> n = createInstance<IDOMNullBrush>(f());
    EXPECT_TRUE(n->init(nullRecord));
    EXPECT_EQ(n->getOpacity(), 1.5f);
}

TEST_F(BrushTest, EqualBrushesHashEqualAndAttributesChangeTheHash) {
    shared_ptr<IDOMSolidColorBrush> a = IDOMSolidColorBrush::create(f(), red(), 0.5f);
    const uint64_t h = hashOf(a);
    // Two separately built brushes must agree, so the hash has to come from the contents and not
    // from object addresses.
    EXPECT_EQ(h, hashOf(IDOMSolidColorBrush::create(f(), red(), 0.5f)));
    EXPECT_NE(h, hashOf(IDOMSolidColorBrush::create(f(), red(), 0.6f)));
    EXPECT_NE(h, hashOf(IDOMSolidColorBrush::create(f(), blue(), 0.5f)));
    // The components equal those of red() and only the colour space differs, so the space must
    // enter the hash too.
    EXPECT_NE(h, hashOf(IDOMSolidColorBrush::create(f(), colour(rgb(), {1, 0, 0}), 0.5f)));
    shared_ptr<IDOMNullBrush> n1 = IDOMNullBrush::create(f()), n2 = IDOMNullBrush::create(f());
    EXPECT_EQ(hashOf(n1), hashOf(n2));
    n2->setOpacity(0.5f);
    EXPECT_NE(hashOf(n1), hashOf(n2));
    // A clone shares the colour.
    shared_ptr<IKPLObject> copy;
    ASSERT_TRUE(a->clone(copy, f()));
    EXPECT_EQ(dynamic_cast<IDOMSolidColorBrush*>(copy.get())->getColor(), a->getColor());
}

TEST_F(BrushTest, TransformedCopies) {
    shared_ptr<IDOMLinearGradientBrush> g = linear({stop(0, red()), stop(1, blue())});
    g->setBrushTransform({2, 0, 0, 2, 0, 0});
    EXPECT_EQ(g->getTransformedBrush(f(), {}).get(), g.get());
    // The determinant is 1*4 - 2*2 = 0, so there is no inverse to apply and the brush itself comes
    // back.
    EXPECT_EQ(g->getTransformedBrush(f(), {1, 2, 2, 4, 0, 0}).get(), g.get());  // singular
    shared_ptr<IDOMBrush> solid = IDOMSolidColorBrush::create(f(), red(), 1);
    // A plain colour looks the same wherever it is moved, so no copy is needed.
    EXPECT_EQ(solid->getTransformedBrush(f(), {1, 0, 0, 1, 10, 0}).get(), solid.get());
    // The brush takes the inverse of the given matrix, after its own: x becomes 2x, then 2x - 10.
    // The other order would give an offset of -20.
    shared_ptr<IDOMBrush> moved = g->getTransformedBrush(f(), {1, 0, 0, 1, 10, 0});
    ASSERT_NE(moved.get(), g.get());
    EXPECT_EQ(dynamic_cast<IDOMTransformableBrush*>(moved.get())->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, -10, 0));
    EXPECT_EQ(g->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, 0, 0));
    // The copy owns new stops that share the colours.
    auto* copy = dynamic_cast<IDOMGradientBrush*>(moved.get());
    EXPECT_NE(copy->getStops()[0].get(), g->getStops()[0].get());
    EXPECT_EQ(copy->getStops()[0]->getColor(), g->getStops()[0]->getColor());
    copy->getStops()[0]->setOffset(0.5);
    EXPECT_EQ(g->getStops()[0]->getOffset(), 0.0);
    // The factory is checked even for the matrix {}, which needs no copy.
    expectError([&] { g->getTransformedBrush(nullptr, {}); }, 16);
}

TEST_F(BrushTest, TilingPatternCreationAndSetters) {
    shared_ptr<IDOMNode> visual = createInstance<IDOMGroup>(f());
    shared_ptr<IDOMTilingPatternBrush> t =
        IDOMTilingPatternBrush::create(f(), visual, {10, 20, 30, 40}, 2, nullptr, 5, 6, 1, {});
    // The third field is 20 + 40 = 60 and the fourth is 10 + 30 = 40, so the box holds far edges
    // where creation took sizes.
    EXPECT_EQ(t->getCellBox(), (CDOMBrushBox{10, 20, 60, 40}));
    // Paint type 2 created without a colour falls back to gray 0. Type 1 refuses a colour
    // outright, as the next creation check shows.
    shared_ptr<IDOMColor> c = t->getPatternColor();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getColorSpace(), gray());
    EXPECT_EQ(c->getComponent(0), 0.0f);
    expectError([&] { IDOMTilingPatternBrush::create(f(), visual, {0, 0, 1, 1}, 1, red(), 1, 1, 1, {}); }, 16);
    expectError([&] { IDOMTilingPatternBrush::create(f(), visual, {0, 0, -1, 1}, 1, nullptr, 1, 1, 1, {}); }, 16);
    expectError([&] { IDOMTilingPatternBrush::create(f(), nullptr, {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {}); }, 16);
    expectError([&] { t->setPaintType(3); }, 16);
    expectError([&] { t->setTilingType(0); }, 16);
    expectError([&] { t->setVisual(nullptr); }, 16);
    // Leaving paint type 2 takes the pattern colour away.
    t->setPaintType(1);
    EXPECT_FALSE(t->getPatternColor());
    // A colour kept in the record of a pattern that is not uncoloured is not its pattern colour.
    IDOMTilingPatternBrush::Data unset;
    unset.visual = visual;
    unset.color = red();
    shared_ptr<IDOMTilingPatternBrush> kept = createInstance<IDOMTilingPatternBrush>(f());
    ASSERT_TRUE(kept->init(unset));
    EXPECT_EQ(kept->getPaintType(), 0);
    EXPECT_FALSE(kept->getPatternColor());
    float x, y;
    t->getStep(x, y);
    EXPECT_EQ(x, 5.0f);
    EXPECT_EQ(y, 6.0f);
}

TEST_F(BrushTest, GradientChecksRefusedWithTheirCodes) {
    // A gradient without stops can be built; the error comes only when its stops are read.
    expectError([&] { linear({})->getStops(); }, 503);
    expectError([&] { createInstance<IDOMRadialGradientBrush>(f())->getStops(); }, 503, "Radial gradient brush has no stops");
    shared_ptr<IDOMLinearGradientBrush> g = linear({stop(0, red())});
    expectError([&] { g->setStops({}); }, 16);
    expectError([&] { g->setStops({stop(0, red()), nullptr}); }, 16);
    // Neither refused list emptied or extended the brush's stops.
    EXPECT_EQ(g->getStops().size(), 1u);
    expectError([&] { g->addStop(nullptr); }, 16);
    shared_ptr<IDOMRadialGradientBrush> r = createInstance<IDOMRadialGradientBrush>(f());
    // Zero is a valid radius; only negative values are refused.
    r->setRadiusX(0);
    expectError([&] { r->setRadiusX(-1); }, 16);
    expectError([&] { r->setRadiusY(-1); }, 16);
    expectError([&] { IDOMGradientStop::create(f(), nullptr, 0); }, 16);
    IDOMGradientStop::Data noColour;
    // Unlike create, init reports a missing colour by returning false.
    EXPECT_FALSE(createInstance<IDOMGradientStop>(f())->init(noColour));
    expectError([&] { g->convertColorSpace(nullptr, nullptr, 1, 0); }, 16);
}

TEST_F(BrushTest, ConvertColorSpaceNormalisesTheStops) {
    shared_ptr<IDOMColor> r = red(), b = blue();
    // Neither end is covered, so stops are added at 0 and 1 that reuse the colour objects of the
    // nearest stops.
    shared_ptr<IDOMLinearGradientBrush> g = linear({stop(0.2, r), stop(0.8, b)});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(offsets(*g), (std::vector<double>{0, 0.2, 0.8, 1}));
    EXPECT_EQ(g->getStops()[0]->getColor(), r);
    EXPECT_EQ(g->getStops()[3]->getColor(), b);

    // Offset 0 lies a quarter of the way from -0.25 to 0.75, so the new first stop mixes 0.75 red
    // with 0.25 blue.
    g = linear({stop(-0.25, red()), stop(0.75, b)});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(offsets(*g), (std::vector<double>{0, 0.75, 1}));
    shared_ptr<IDOMColor> mixed = g->getStops()[0]->getColor();
    EXPECT_NEAR(mixed->getComponent(0), 0.75f, 1e-3);
    EXPECT_NEAR(mixed->getComponent(2), 0.25f, 1e-3);

    // The ends are present but out of order, so sorting is all that changes the offsets.
    g = linear({stop(0.6, red()), stop(0, red()), stop(1, red()), stop(0.3, red())});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(offsets(*g), (std::vector<double>{0, 0.3, 0.6, 1}));

    // A run of equal offsets keeps its first and last stop (a list that is
    // otherwise in normal form is left as it is).
    g = linear({stop(0, red()), stop(0.5, red()), stop(0.5, b), stop(0.5, red()), stop(0.9, b)});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(offsets(*g), (std::vector<double>{0, 0.5, 0.5, 0.9, 1}));

    // Both stops lie before 0, so the last one, blue at -0.2, fills the whole range.
    g = linear({stop(-0.5, red()), stop(-0.2, b)});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(offsets(*g), (std::vector<double>{0, 1}));
    EXPECT_EQ(g->getStops()[0]->getColor(), b);
    EXPECT_EQ(g->getStops()[1]->getColor(), b);

    // Already normal and in the target: the same list object stays.
    g = linear({stop(0, red()), stop(1, b)});
    // Kept only to compare addresses: a rebuilt list or a replaced stop would show up as a
    // different pointer.
    const CDOMGradientStops* before = &g->getStops();
    const IDOMGradientStop* first = g->getStops()[0].get();
    g->convertColorSpace(f(), srgb(), 1, 0);
    EXPECT_EQ(&g->getStops(), before);
    EXPECT_EQ(g->getStops()[0].get(), first);

    // Stops in another space are converted in place to the first stop's space.
    shared_ptr<IDOMColor> grayStop = colour(gray(), {1});
    g = linear({stop(0, red()), stop(1, grayStop)});
    g->convertColorSpace(f(), nullptr, 1, 0);
    EXPECT_EQ(grayStop->getColorSpace(), srgb());
    EXPECT_NEAR(grayStop->getComponent(1), 1.0f, 2e-3);
}

}  // namespace
}  // namespace KPL::test

#include "domdump.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// BrushTest is still visible because an unnamed namespace reopened in the same translation unit is
// the same namespace.
TEST_F(BrushTest, TheDumpNamesBrushAndColourSpaceKinds) {
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {}, nullptr);
    shared_ptr<IDOMBrush> solid = IDOMSolidColorBrush::create(f(), colour(cmyk(), {0, 0, 0, 1}), 1);
    shared_ptr<IDOMBrush> gradient = linear({stop(0, red()), stop(1, blue())});
    shared_ptr<IDOMBrush> tiling =
        IDOMTilingPatternBrush::create(f(), createInstance<IDOMGroup>(f()), {0, 0, 1, 1}, 2, nullptr, 1, 1, 1, {});
    // The three brushes are passed in the order fill, stroke, mask, and each must appear under
    // that label in the dump.
    g->appendChild(makePath({}, solid, gradient, tiling));
    EXPECT_EQ(dumpDOMTree(g.get()),
              "Group\n"
              "  Path fill=SolidColor(DeviceCMYK) stroke=LinearGradient(2 stops sRGB) mask=TilingPattern(paint 2)\n");
}

}  // namespace
}  // namespace KPL::test
