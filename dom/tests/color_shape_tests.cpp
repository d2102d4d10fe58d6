// DOM colours and shapes: creation checks, component storage and clamping,
// and the pixel rectangles of shapes.
#include <limits>

#include "domcolor.h"
#include "domshape.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// Fixture with one space per common component count: 1, 3 and 4. The pair passed to makeSpace is
// the range applied to the components; a space made without it has no range, and the tests below
// rely on that to store values unclamped.
class ColorTest : public DOMTest {
protected:
    shared_ptr<IDOMColorSpace> gray = makeSpace(eDOMColorSpaceDeviceGray, 1, std::make_pair(0.0f, 1.0f));
    shared_ptr<IDOMColorSpace> rgb = makeSpace(eDOMColorSpaceDeviceRGB, 3, std::make_pair(0.0f, 1.0f));
    shared_ptr<IDOMColorSpace> cmyk = makeSpace(eDOMColorSpaceDeviceCMYK, 4, std::make_pair(0.0f, 1.0f));
};

// Puts each refusal in a table of callables and expects the error code listed beside it. The
// callables capture the locals by reference, so everything they use has to be declared before the
// table and outlive the loop.
TEST_F(ColorTest, CreationRefusals) {
    const float comps[4] = {0, 0, 0, 0};
    CKPLVector<float> three{0.1f, 0.2f, 0.3f};
    CKPLVector<float> none;
    // With zero components the count agrees with the empty vector, so the refusal cannot come from
    // a count mismatch. That is why this case expects 17 where the vector of 3 for cmyk expects
    // 16.
    shared_ptr<IDOMColorSpace> empty = makeSpace(eDOMColorSpaceDeviceN, 0);
    shared_ptr<IKPLClassFactory> emptyFactory = makeEmptyFactory();
    struct Case {
        const char* what;
        std::function<void()> fn;
        int code;
    };
    const Case cases[] = {
        {"3 components for gray", [&] { IDOMColor::createWith3Components(f(), gray, 1, 0, 0, 0); }, 16},
        {"1 component for rgb", [&] { IDOMColor::createWith1Component(f(), rgb, 1, 0); }, 16},
        {"2 components for rgb", [&] { IDOMColor::createWith2Components(f(), rgb, 1, 0, 0); }, 16},
        {"4 components for rgb", [&] { IDOMColor::createWith4Components(f(), rgb, 1, 0, 0, 0, 0); }, 16},
        {"no factory", [&] { IDOMColor::createWith1Component(nullptr, gray, 1, 0); }, 16},
        {"no space", [&] { IDOMColor::createWith1Component(f(), nullptr, 1, 0); }, 16},
        {"alpha 1.2 (colour setter)", [&] { IDOMColor::createWith1Component(f(), gray, 1.2, 0); }, 16},
        {"alpha 1.2 (array)", [&] { IDOMColor::createFromArray(f(), gray, 1.2f, comps); }, 16},
        {"alpha NaN (array)",
         [&] { IDOMColor::createFromArray(f(), gray, std::numeric_limits<float>::quiet_NaN(), comps); }, 16},
        {"null array", [&] { IDOMColor::createFromArray(f(), gray, 1, nullptr); }, 16},
        {"vector of 3 for cmyk", [&] { IDOMColor::createFromVector(f(), cmyk, 1, three); }, 16},
        {"empty vector, no components", [&] { IDOMColor::createFromVector(f(), empty, 1, none); }, 17},
        {"factory without colours", [&] { IDOMColor::createWith1Component(emptyFactory.get(), gray, 1, 0); }, 504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The source name is compared for the cases with code 16 or 504 and left out for code 17.
        // SCOPED_TRACE puts the row's text into a failure, since all rows share this line.
        expectKPLError(c.fn, c.code, nullptr, c.code == 17 ? nullptr : "dom\\domcolor");
    }
}

// The creators receive doubles such as 0.1, and the checks compare with 0.1f exactly. This holds
// because the value is narrowed once to the nearest float, so no tolerance is needed.
TEST_F(ColorTest, ComponentsReadBackAsTheNearestFloatsAndAreClamped) {
    shared_ptr<IDOMColor> c = IDOMColor::createWith4Components(f(), cmyk, 0.5, 0.1, 0.2, 0.3, 0.4);
    EXPECT_EQ(c->getAlpha(), 0.5f);
    EXPECT_EQ(c->getComponent(0), 0.1f);
    EXPECT_EQ(c->getComponent(1), 0.2f);
    EXPECT_EQ(c->getComponent(2), 0.3f);
    EXPECT_EQ(c->getComponent(3), 0.4f);
    EXPECT_EQ(c->getColorSpace().get(), cmyk.get());
    // Four components give indexes 0 to 3, which makes 4 the first one refused. Reading and
    // writing follow the same rule, while an out-of-range value is clamped instead of refused.
    expectKPLError([&] { c->getComponent(4); }, 16, "Invalid index");
    c->setComponent(0, 1.5f);
    EXPECT_EQ(c->getComponent(0), 1.0f);
    c->setComponent(0, -0.5f);
    EXPECT_EQ(c->getComponent(0), 0.0f);
    expectKPLError([&] { c->setComponent(4, 0); }, 16);
    // Clamping also applies at creation: 3.0 in a 0 to 1 range is stored as 1.0.
    shared_ptr<IDOMColor> g = IDOMColor::createWith1Component(f(), gray, 1, 3.0);
    EXPECT_EQ(g->getComponent(0), 1.0f);
    // No range: stored as given.
    shared_ptr<IDOMColor> free = IDOMColor::createWith1Component(f(), makeSpace(eDOMColorSpaceICCBased, 1), 1, 7.5);
    EXPECT_EQ(free->getComponent(0), 7.5f);
}

// The array holds 32 values whatever the space needs, and the component count decides how many are
// used. With five components values[0] to values[4] are read back, and index 5 is refused although
// values[5] holds 0.5.
TEST_F(ColorTest, ThirtyTwoComponentsAndVectors) {
    shared_ptr<IDOMColorSpace> five = makeSpace(eDOMColorSpaceDeviceN, 5, std::make_pair(0.0f, 1.0f));
    double values[32];
    for (int i = 0; i < 32; ++i) values[i] = i / 10.0;
    shared_ptr<IDOMColor> c = IDOMColor::createWith32Components(f(), five, 1, values);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(c->getComponent(i), float(i / 10.0));
    expectKPLError([&] { c->getComponent(5); }, 16);
    CKPLVector<float> v{0.25f, 0.5f, 0.75f};
    shared_ptr<IDOMColor> r = IDOMColor::createFromVector(f(), rgb, 0.0f, v);
    EXPECT_EQ(r->getComponent(2), 0.75f);
    EXPECT_EQ(r->getAlpha(), 0.0f);
    // A space of more than four components keeps them all.
    shared_ptr<IDOMColorSpace> seven = makeSpace(eDOMColorSpaceDeviceN, 7, std::make_pair(0.0f, 1.0f));
    shared_ptr<IDOMColor> s = IDOMColor::createWith32Components(f(), seven, 1, values);
    EXPECT_EQ(s->getComponent(6), 0.6f);
}

// Follows one colour through a chain of spaces, so each step depends on the values left by the one
// before. Inserting or reordering steps changes what the later checks expect.
TEST_F(ColorTest, ChangingTheSpaceFitsTheComponents) {
    // A colour made directly by the factory has alpha 1 but no space. Alpha can be read at once,
    // while the space and the components raise 2500 until setColorSpace has run.
    shared_ptr<IDOMColor> c = createInstance<IDOMColor>(f());
    EXPECT_EQ(c->getAlpha(), 1.0f);
    expectKPLError([&] { c->getColorSpace(); }, 2500, "IDOMColor has NULL colorspace");
    expectKPLError([&] { c->getComponent(0); }, 2500, "Invalid color object");
    expectKPLError([&] { c->setColorSpace(nullptr, true); }, 16);
    shared_ptr<IDOMColorSpace> lab = makeSpace(eDOMColorSpaceLab, 3, std::make_pair(-100.0f, 100.0f));
    c->setColorSpace(lab, true);
    // The reset value is the low end of the range and not zero; with a range of -100 to 100 the
    // two can be told apart.
    EXPECT_EQ(c->getComponent(0), -100.0f);
    c->setComponent(0, 50);
    c->setComponent(1, -50);
    c->setComponent(2, 0.5f);
    // The components 50, -50 and 0.5 meet ranges of 0 to 1 and become 1, 0 and 0.5.
    c->setColorSpace(rgb, false);  // same count: kept, clamped into the new ranges
    EXPECT_EQ(c->getComponent(0), 1.0f);
    EXPECT_EQ(c->getComponent(1), 0.0f);
    EXPECT_EQ(c->getComponent(2), 0.5f);
    c->setColorSpace(cmyk, false);  // more: reset
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(c->getComponent(i), 0.0f);
    c->setComponent(0, 0.9f);
    // The old first component, 0.9, would fit the range 0.5 to 1. Reading 0.5 afterwards therefore
    // proves a reset to the low end and not a clamp.
    c->setColorSpace(makeSpace(eDOMColorSpaceDeviceGray, 1, std::make_pair(0.5f, 1.0f)), false);  // fewer: reset
    EXPECT_EQ(c->getComponent(0), 0.5f);
    expectKPLError([&] { c->getComponent(1); }, 16);
    // The literal rounds to the next float above 1, so the upper limit is tested without any
    // tolerance. The refused call must leave the earlier alpha in place.
    expectKPLError([&] { c->setAlpha(1.0000001f); }, 16);
    EXPECT_EQ(c->getAlpha(), 1.0f);
    c->setAlpha(0.0f);
    EXPECT_EQ(c->getAlpha(), 0.0f);
}

// The space is shared by pointer, while alpha and components belong to the copy: writing 0.9 to
// the clone leaves 0.1 in the source.
TEST_F(ColorTest, CloneCopiesSpaceAlphaAndComponents) {
    shared_ptr<IDOMColor> c = IDOMColor::createWith3Components(f(), rgb, 0.25, 0.1, 0.2, 0.3);
    shared_ptr<IDOMColor> d = cloneAs<IDOMColor>(c, f());
    EXPECT_NE(d.get(), c.get());
    EXPECT_EQ(d->getColorSpace().get(), rgb.get());
    EXPECT_EQ(d->getAlpha(), 0.25f);
    EXPECT_EQ(d->getComponent(2), 0.3f);
    d->setComponent(0, 0.9f);
    EXPECT_EQ(c->getComponent(0), 0.1f);
    shared_ptr<IKPLObject> out;
    // Cloning a colour that has no space reports failure through its return value and does not
    // raise an error.
    EXPECT_FALSE(createInstance<IDOMColor>(f())->clone(out, f()));  // no space yet
}

// One conversion from DOM units, 96 to the inch, to whole pixels at the given resolution. Both
// rectangles are x, y, width and height.
struct ShapeCase {
    float resolution;
    RectTmpl<double> rect;
    RectTmpl<int> expected;
};

TEST(ShapeTest, RectanglesInDOMUnitsCoverTheTouchedPixels) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    // Edges are scaled by resolution / 96, then the near edge is rounded down and the far edge up.
    // In the second row x runs from 10.2 to 15.2 and covers 10 to 16, width 6. At 72, -9.6 becomes
    // -7.2 and rounds down to -8. A side of zero length still covers one pixel, as in the first
    // and fifth rows.
    const ShapeCase cases[] = {
        {96, {10.0, 20.0, 5.0, 0.0}, {10, 20, 5, 1}},
        {96, {10.2, 20.7, 5.0, 1.0}, {10, 20, 6, 2}},
        {300, {0, 0, 96, 96}, {0, 0, 300, 300}},
        {72, {-9.6, 0, 9.6, 96}, {-8, 0, 8, 72}},
        {96, {3, 3, 0, 0}, {3, 3, 1, 1}},
    };
    for (const ShapeCase& c : cases) {
        shared_ptr<IDOMShape> s = IDOMShape::createFromRect(f.get(), c.resolution, c.rect);
        EXPECT_EQ(s->getPixelBounds(), c.expected) << c.rect.x << " " << c.rect.y;
        EXPECT_FALSE(s->isEmpty());
        EXPECT_TRUE(s->isRectangular());
        EXPECT_EQ(s->getResolution(), c.resolution);
    }
    // The empty rectangle is a value of its own, distinct from a rectangle of zero width and
    // height, which covers one pixel above.
    shared_ptr<IDOMShape> empty = IDOMShape::createFromRect(f.get(), 96, RectTmpl<double>::emptyRect());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(empty->getBounds(), RectTmpl<double>::emptyRect());
}

TEST(ShapeTest, DeviceRectanglesAndRefusals) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    shared_ptr<IDOMShape> s = IDOMShape::create(f.get(), 150, {1, 2, 3, 4});
    // Here the numbers are already device pixels, so a resolution of 150 does not scale them.
    EXPECT_EQ(s->getBounds(), (RectTmpl<double>(1, 2, 3, 4)));
    // Zero width means empty for device rectangles, unlike createFromRect, which widens it to one
    // pixel.
    EXPECT_TRUE(IDOMShape::create(f.get(), 96, {0, 0, 0, 10})->isEmpty());
    expectKPLError([&] { IDOMShape::create(nullptr, 96, {0, 0, 1, 1}); }, 16, nullptr, "dom\\domshape");
    expectKPLError([&] { IDOMShape::createFromRect(nullptr, 96, {0, 0, 1, 1}); }, 16);
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();
    expectKPLError([&] { IDOMShape::create(empty.get(), 96, {0, 0, 1, 1}); }, 504, nullptr, "dom\\domshape");
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity is refused, whereas finite values of any size tried here are accepted.
    expectKPLError([&] { IDOMShape::createFromRect(f.get(), 96, {0, 0, inf, 1}); }, 16);
    // Huge rectangles are pinned, not overflowed.
    shared_ptr<IDOMShape> huge = IDOMShape::createFromRect(f.get(), 96, {-1e300, -1e300, 2e300, 2e300});
    // Both edges, -1e300 and 1e300, lie far outside int. The sign is checked because a width
    // computed between the two int limits would itself overflow.
    EXPECT_GT(huge->getPixelBounds().width, 0);
    // A shape made without a span shape has no bounds.
    shared_ptr<IDOMShape> bare = createInstance<IDOMShape>(f.get());
    EXPECT_TRUE(bare->isEmpty());
    EXPECT_FALSE(bare->isRectangular());
    expectKPLError([&] { bare->getBounds(); }, 2, "Object has no shape!");
    // A copy shares the area.
    shared_ptr<IDOMShape> copy = cloneAs<IDOMShape>(s, f.get());
    EXPECT_EQ(copy->getPixelBounds(), s->getPixelBounds());
    EXPECT_EQ(copy->getResolution(), 150.0f);
    // Dropping the source first shows that the copy does not depend on the source object staying
    // alive.
    s.reset();
    EXPECT_EQ(copy->getPixelBounds(), (RectTmpl<int>(1, 2, 3, 4)));
}

}  // namespace
}  // namespace KPL::test
