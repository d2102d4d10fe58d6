// Span shapes: the fixed shapes, reference counting, set operations and moves.
#include <gtest/gtest.h>

#include "domspanshape.h"

namespace KPL {
namespace {

struct Held {
    TulnShape* s;
    explicit Held(TulnShape* shape) : s(shape) {}
    ~Held() { releaseShapeRef(s); }
    TulnShape* operator->() const { return s; }
};

TEST(SpanShapeTest, SetOperationsOfRectangles) {
    Held a(makeRectTulnShape(0, 0, 10, 10)), b(makeRectTulnShape(5, 5, 20, 20));
    Held i(intersectTulnShapes(a.s, b.s));
    EXPECT_EQ(i->flags, 0x3200u);
    EXPECT_EQ(getTulnShapeBounds(i.s), RectTmpl<int32_t>(5, 5, 5, 5));
    Held e(getEmptyTulnShape());
    // The union with the empty shape is the shape itself, one reference more.
    Held u(uniteTulnShapes(a.s, e.s));
    EXPECT_EQ(u.s, a.s);
    EXPECT_EQ(a->refs, 2);
    Held d(subtractTulnShapes(a.s, Held(makeRectTulnShape(0, 0, 10, 5)).s));
    EXPECT_EQ(d->flags & 0x1200u, 0x1200u);
    EXPECT_EQ(d->bands[0].y, 5);
    EXPECT_TRUE(tulnShapeContains(a.s, a.s));
    EXPECT_TRUE(tulnShapeContains(a.s, i.s));
    EXPECT_FALSE(tulnShapeContains(i.s, a.s));
    EXPECT_FALSE(tulnShapesOverlap(a.s, Held(makeRectTulnShape(10, 0, 20, 10)).s));
    EXPECT_TRUE(isTulnShapeEmpty(Held(makeShapeFromRect({0, 0, 0, 10})).s));
}

TEST(SpanShapeTest, OffsetCopiesASharedShape) {
    TulnShape* a = makeRectTulnShape(0, 0, 10, 10);
    retainShapeRef(a);  // a second holder
    TulnShape* moved = offsetTulnShape(a, 3, 4);
    ASSERT_NE(moved, a);
    EXPECT_TRUE(moved->flags & kTulnShapeOneBlock);
    EXPECT_EQ(getTulnShapeBounds(moved), RectTmpl<int32_t>(3, 4, 10, 10));
    EXPECT_EQ(getTulnShapeBounds(a), RectTmpl<int32_t>(0, 0, 10, 10));
    EXPECT_EQ(a->refs, 1);
    // A shape held once moves in place.
    EXPECT_EQ(offsetTulnShape(moved, 1, 1), moved);
    EXPECT_EQ(moved->bands[0].x[0], 4);
    releaseShapeRef(moved);
    releaseShapeRef(a);
}

TEST(SpanShapeTest, EqualityIsByBands) {
    Held a(makeRectTulnShape(0, 0, 10, 10)), b(makeRectTulnShape(0, 0, 10, 5)), c(makeRectTulnShape(0, 5, 10, 10));
    Held u(uniteTulnShapes(b.s, c.s));
    EXPECT_TRUE(tulnShapesEqual(a.s, u.s));
    Held gap(uniteTulnShapes(Held(makeRectTulnShape(0, 0, 10, 2)).s, Held(makeRectTulnShape(0, 8, 10, 10)).s));
    EXPECT_EQ(gap->bandCount, 4);
    EXPECT_EQ(gap->bands[1].n, 0);
    EXPECT_NE(gap->bands[1].x, nullptr);  // an empty band, not the closing one
    EXPECT_FALSE(tulnShapesEqual(a.s, gap.s));
}

}  // namespace
}  // namespace KPL
