// Span shapes: the fixed shapes, reference counting, set operations and moves.
#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// Set operations of scan-converted shapes against a bitmap of their pixels.
struct Bitmap {
    static constexpr int kSide = 48, kOrigin = -8;
    std::vector<bool> on = std::vector<bool>(kSide * kSide);
    bool at(int x, int y) const { return on[size_t(y - kOrigin) * kSide + size_t(x - kOrigin)]; }
    static Bitmap of(const TulnShape* s) {
        Bitmap b;
        for (int32_t i = 0; i + 1 < s->bandCount; ++i)
            for (int32_t y = s->bands[i].y; y < s->bands[i + 1].y; ++y)
                for (int32_t k = 0; k + 1 < s->bands[i].n; k += 2)
                    for (int32_t x = s->bands[i].x[k]; x < s->bands[i].x[k + 1]; ++x)
                        b.on[size_t(y - kOrigin) * kSide + size_t(x - kOrigin)] = true;
        return b;
    }
};

TulnShape* randomShape(std::mt19937& rng) {
    std::uniform_real_distribution<double> coord(-6, 38);
    TulnPath* path = makeTulnPath();
    const int figures = 1 + int(rng() % 3);
    for (int f = 0; f < figures; ++f) {
        if (path->count > 0) appendTulnPathSegment(path, 3);
        const int n = 3 + int(rng() % 5);
        std::vector<std::pair<float, float>> p;
        for (int i = 0; i < n; ++i) p.push_back({float(coord(rng)), float(coord(rng))});
        for (int i = 0; i < n; ++i) {
            float* seg = appendTulnPathSegment(path, 1);
            seg[0] = p[size_t(i)].first, seg[1] = p[size_t(i)].second;
            seg[2] = p[size_t((i + 1) % n)].first, seg[3] = p[size_t((i + 1) % n)].second;
        }
    }
    TulnShape* s = scanConvertTulnPath(path, int(rng() % 2), int(rng() % 2));
    releaseShapeRef(path);
    return s;
}

TEST(SpanShapeTest, SetOperationsAgainstABitmap) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 200; ++trial) {
        Held a(randomShape(rng)), b(randomShape(rng));
        ASSERT_TRUE(a.s && b.s);
        const Bitmap ma = Bitmap::of(a.s), mb = Bitmap::of(b.s);
        Held u(uniteTulnShapes(a.s, b.s)), i(intersectTulnShapes(a.s, b.s)), d(subtractTulnShapes(a.s, b.s));
        const Bitmap mu = Bitmap::of(u.s), mi = Bitmap::of(i.s), md = Bitmap::of(d.s);
        bool overlap = false, contains = true;
        for (int y = Bitmap::kOrigin; y < Bitmap::kOrigin + Bitmap::kSide; ++y)
            for (int x = Bitmap::kOrigin; x < Bitmap::kOrigin + Bitmap::kSide; ++x) {
                const bool pa = ma.at(x, y), pb = mb.at(x, y);
                ASSERT_EQ(mu.at(x, y), pa || pb) << "union, trial " << trial << " at " << x << "," << y;
                ASSERT_EQ(mi.at(x, y), pa && pb) << "intersection, trial " << trial << " at " << x << "," << y;
                ASSERT_EQ(md.at(x, y), pa && !pb) << "difference, trial " << trial << " at " << x << "," << y;
                overlap = overlap || (pa && pb);
                contains = contains && (!pb || pa);
            }
        EXPECT_EQ(tulnShapesOverlap(a.s, b.s), overlap) << trial;
        EXPECT_EQ(tulnShapeContains(a.s, b.s), contains) << trial;
        EXPECT_EQ(isTulnShapeEmpty(i.s), !overlap) << trial;
        // The union minus b is the difference; the union holds both.
        Held back(subtractTulnShapes(u.s, b.s));
        EXPECT_TRUE(tulnShapesEqual(back.s, d.s)) << trial;
        EXPECT_TRUE(tulnShapeContains(u.s, a.s) && tulnShapeContains(u.s, b.s)) << trial;
    }
}

}  // namespace
}  // namespace KPL
