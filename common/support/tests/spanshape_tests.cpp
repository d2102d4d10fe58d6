// Span shapes: the fixed shapes, reference counting, set operations and moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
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

// At process exit the shared empty shape gives its own reference back; a
// holder that remains keeps it alive.
TEST(SpanShapeDeathTest, TheSharedEmptyShapeGivesItsReferenceBackAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static TulnShape* held = nullptr;
            // Registered before the shape is made, so it runs after the shape's own exit.
            std::atexit([] { std::_Exit(held && held->refs == 1 ? 7 : 8); });
            held = getEmptyTulnShape();
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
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

namespace KPL {
namespace {

// A shape of one band over the rows [y0, y1) holding the given x values.
TulnShape* oneBand(int32_t y0, int32_t y1, std::vector<int32_t> x) {
    ShapeWorkspace ws;
    if (!reserveShapeWorkspace(ws, std::max<int64_t>(y1 - y0, int64_t(x.size()))) || x.size() > ws.valueCapacity)
        return nullptr;
    std::copy(x.begin(), x.end(), ws.values);
    ws.bands[0] = {y0, int32_t(x.size()), ws.values};
    ws.bands[1] = {y1, 0, nullptr};
    TulnShape* s = finishWorkspaceShape(ws, x.size(), 2, false);
    return s == kShapeOutOfMemory ? nullptr : s;
}

std::string bandsOf(const TulnShape* s) {
    std::string out;
    for (int32_t i = 0; s && i < s->bandCount; ++i) {
        out += "y" + std::to_string(s->bands[i].y);
        for (int32_t k = 0; k < s->bands[i].n; ++k) out += " " + std::to_string(s->bands[i].x[k]);
        out += s->bands[i].x ? ";" : ".";
    }
    return out;
}

// The scratch comes in whole steps: rows + 4 band records to a multiple of
// 256, twice as many values, kept while big enough; release gives both back.
TEST(ShapeWorkspaceTest, ScratchIsReservedInSteps) {
    ShapeWorkspace ws;
    EXPECT_EQ(ws.parameters, &ws.scan);
    EXPECT_EQ(ws.scan.flatness, 0.5f);
    EXPECT_EQ(ws.scan.stroke[9], 0.5f);
    EXPECT_EQ(ws.scan.stroke[10], 2.0f);
    const struct {
        int64_t rows;
        size_t bands, values;
    } steps[] = {{0, 256, 512}, {252, 256, 512}, {253, 512, 1024}, {10, 512, 1024}, {1000, 1024, 2048}};
    for (const auto& step : steps) {
        ASSERT_TRUE(reserveShapeWorkspace(ws, step.rows)) << step.rows;
        EXPECT_EQ(ws.bandCapacity, step.bands) << step.rows;
        EXPECT_EQ(ws.valueCapacity, step.values) << step.rows;
    }
    EXPECT_FALSE(reserveShapeWorkspace(ws, -1));
    releaseShapeWorkspace(ws);
    EXPECT_EQ(ws.bands, nullptr);
    EXPECT_EQ(ws.values, nullptr);
    EXPECT_EQ(ws.bandCapacity + ws.valueCapacity, 0u);
}

// In-workspace results take no reference: operands come back as they are,
// others are the temporary shape over the scratch. Finishing drops trailing
// empty records; a band needing more values than fit grows the scratch by
// the shortfall in steps of 512, the bands written following it.
TEST(ShapeWorkspaceTest, ResultsInTheWorkspace) {
    Held a(makeRectTulnShape(0, 0, 10, 2)), b(makeRectTulnShape(0, 8, 10, 10)), e(getEmptyTulnShape());
    ShapeWorkspace ws;
    EXPECT_EQ(unionInWorkspace(ws, a.s, e.s, true), a.s);
    EXPECT_EQ(a->refs, 1);
    TulnShape* u = unionInWorkspace(ws, a.s, b.s, true);
    ASSERT_EQ(u, &ws.temporary);
    EXPECT_EQ(bandsOf(u), "y0 0 10;y2;y8 0 10;y10.");
    EXPECT_EQ(u->origin, 3);
    EXPECT_EQ(getTulnShapeBounds(u), RectTmpl<int32_t>(0, 0, 10, 10));
    EXPECT_EQ(u->bands, ws.bands);
    EXPECT_EQ(intersectInWorkspace(ws, a.s, b.s, true)->bandCount, 0);  // disjoint

    // Trailing empty records go; the first of them closes the shape.
    ASSERT_TRUE(reserveShapeWorkspace(ws, 8));
    ws.values[0] = 1, ws.values[1] = 4;
    ws.bands[0] = {0, 2, ws.values};
    ws.bands[1] = {3, 0, ws.values + 2};
    ws.bands[2] = {5, 0, ws.values + 2};
    ws.bands[3] = {8, 0, nullptr};
    TulnShape* f = finishWorkspaceShape(ws, 2, 4, true);
    EXPECT_EQ(bandsOf(f), "y0 1 4;y3.");
    EXPECT_EQ(f->flags, 0x1200u);
    EXPECT_EQ(finishWorkspaceShape(ws, 0, 0, true)->bandCount, 0);

    // 600 spans in one band against a rectangle over one row: 1202 values
    // where 512 fit, so 1024 more.
    std::vector<int32_t> many;
    for (int32_t k = 0; k < 600; ++k) many.push_back(4 * k), many.push_back(4 * k + 1);
    Held comb(oneBand(0, 1, many));
    ASSERT_TRUE(comb.s);
    ShapeWorkspace fresh;
    Held rect(makeRectTulnShape(1, 0, 3, 1));
    TulnShape* all = unionInWorkspace(fresh, comb.s, rect.s, true);
    ASSERT_EQ(all, &fresh.temporary);
    EXPECT_EQ(fresh.valueCapacity, 1536u);
    EXPECT_EQ(all->valueCount, 1200);
    EXPECT_EQ(all->bands[0].x, fresh.values);
    EXPECT_EQ(all->values[1], 3);
}

// The one-span walk gives what the general intersection gives.
TEST(ShapeWorkspaceTest, TheSimpleIntersectionAgreesWithTheSweep) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<int32_t> x;
        for (int32_t at = int32_t(random() % 5); at < 60; at += 1 + int32_t(random() % 6)) x.push_back(at);
        if (x.size() % 2) x.pop_back();
        if (x.empty()) continue;
        Held other(oneBand(0, 3, x));
        const int32_t s0 = int32_t(random() % 50), s1 = s0 + 1 + int32_t(random() % 20);
        Held simple(oneBand(1, 5, {s0, s1}));
        ASSERT_TRUE(other.s && simple.s);
        ASSERT_TRUE(simple->flags & 0x1000u);
        ShapeWorkspace w1, w2;
        TulnShape* quick = intersectSimpleInWorkspace(w1, simple.s, other.s, true);
        // The general sweep, on shapes without the one-span flag.
        other->flags &= ~0x1000u;
        Held copy(oneBand(1, 5, {s0, s1, 200, 201}));
        Held general(intersectTulnShapes(copy.s, other.s));
        EXPECT_EQ(bandsOf(quick), bandsOf(general.s)) << s0 << " " << s1;
    }
}

}  // namespace
}  // namespace KPL
