// Span-shape subtraction and union against a pixel-set model, in canonical
// form; the early results and who holds a reference; the holder forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gfxtest.h"
#include "shapetest.h"

namespace {

using shapetest::Group;
using shapetest::makeShape;
using shapetest::Pixels;

class SetOpsTest : public gfxtest::SharedJobTest {
protected:
    void TearDown() override { shapeSetScratchRelease(ctx()); }
};

ShapeObj* randomShape(VmContext* ctx, std::mt19937& rng) {
    if (rng() % 9 == 0) return makeShape(ctx, {}, 0);
    std::vector<Group> groups;
    int32_t y = int32_t(rng() % 10) - 4;
    const int n = 1 + int(rng() % 5);
    for (int g = 0; g < n; ++g) {
        Group gr{y, {}};
        int32_t x = int32_t(rng() % 12) - 4;
        for (int s = int(rng() % 4); s > 0; --s) {
            const int32_t a = x + int32_t(rng() % 6), b = a + 1 + int32_t(rng() % 8);
            gr.x.push_back(a);
            gr.x.push_back(b);
            x = b + 1 + int32_t(rng() % 3);
        }
        if (g == 0 && gr.x.empty()) gr.x = {0, 3};
        groups.push_back(gr);
        y += 1 + int32_t(rng() % 3);
    }
    if (groups.back().x.empty()) groups.back().x = {1, 2};
    return makeShape(ctx, groups, y);
}

TEST_F(SetOpsTest, RandomShapesAgreeWithPixelSets) {
    std::mt19937 rng(130);
    for (int k = 0; k < 300; ++k) {
        ShapeObj* a = randomShape(ctx(), rng);
        ShapeObj* b = randomShape(ctx(), rng);
        const Pixels pa = shapetest::pixels(a), pb = shapetest::pixels(b);
        Pixels diff, both;
        std::set_difference(pa.begin(), pa.end(), pb.begin(), pb.end(), std::inserter(diff, diff.end()));
        std::set_union(pa.begin(), pa.end(), pb.begin(), pb.end(), std::inserter(both, both.end()));
        for (int inScratch : {0, 1}) {
            SCOPED_TRACE(testing::Message() << k << " scratch " << inScratch);
            const VmValue d = shapeSubtract(ctx(), a, b, inScratch);
            ASSERT_FALSE(vmIsCode(d));
            EXPECT_EQ(shapetest::pixels(shapeOf(d)), diff);
            // An early result (an operand) is as canonical as the operand; a computed one always.
            if (shapeOf(d) != a) { EXPECT_TRUE(shapetest::canonical(shapeOf(d))); }
            if (!inScratch) shapeReleaseRef(ctx(), shapeOf(d));
            const VmValue u = shapeUnion(ctx(), a, b, inScratch);
            ASSERT_FALSE(vmIsCode(u));
            EXPECT_EQ(shapetest::pixels(shapeOf(u)), both);
            if (shapeOf(u) != a && shapeOf(u) != b) { EXPECT_TRUE(shapetest::canonical(shapeOf(u))); }
            if (!inScratch) shapeReleaseRef(ctx(), shapeOf(u));
        }
        shapeReleaseRef(ctx(), a);
        shapeReleaseRef(ctx(), b);
    }
}

// A shape of many rows of many spans, and small shapes at its edges, inside
// it and beside it: the rows of the large one outside the small one's rows
// and columns are taken over whole by subtraction and union and passed over
// by intersection, and every result is still the pixel sets' own.
TEST_F(SetOpsTest, LongRowsAgainstSmallShapesAgreeWithPixelSets) {
    std::mt19937 rng(83);
    for (int k = 0; k < 60; ++k) {
        std::vector<Group> groups;
        int32_t y = int32_t(rng() % 5);
        for (int g = 0, n = 4 + int(rng() % 20); g < n; ++g) {
            Group gr{y, {}};
            int32_t x = int32_t(rng() % 4);
            for (int s = 8 + int(rng() % 30); s > 0; --s) {
                const int32_t a = x + int32_t(rng() % 3), b = a + 1 + int32_t(rng() % 4);
                gr.x.push_back(a);
                gr.x.push_back(b);
                x = b + 1 + int32_t(rng() % 2);
            }
            groups.push_back(gr);
            y += 1 + int32_t(rng() % 3);
        }
        ShapeObj* large = makeShape(ctx(), groups, y);
        const Pixels pl = shapetest::pixels(large);
        for (int m = 0; m < 6; ++m) {
            ShapeObj* small = randomShape(ctx(), rng);
            // Moved to somewhere over the large shape, or just past an edge of it.
            const int32_t dx = int32_t(rng() % uint32_t(large->xmax + 20)) - 10;
            const int32_t dy = int32_t(rng() % uint32_t(large->ymax + 20)) - 10;
            for (int32_t g = 0; g < small->bandCount; ++g) {
                small->bands[g].y += dy;
                for (int32_t i = 0; i < small->bands[g].count; ++i) small->bands[g].x[i] += dx;
            }
            if (!shapeIsEmpty(small)) shapeComputeBounds(small);
            const Pixels ps = shapetest::pixels(small);
            Pixels ls, sl, both, meet;
            std::set_difference(pl.begin(), pl.end(), ps.begin(), ps.end(), std::inserter(ls, ls.end()));
            std::set_difference(ps.begin(), ps.end(), pl.begin(), pl.end(), std::inserter(sl, sl.end()));
            std::set_union(pl.begin(), pl.end(), ps.begin(), ps.end(), std::inserter(both, both.end()));
            std::set_intersection(pl.begin(), pl.end(), ps.begin(), ps.end(), std::inserter(meet, meet.end()));
            SCOPED_TRACE(testing::Message() << k << " " << m);
            struct Op {
                const char* name;
                VmValue (*run)(VmContext*, ShapeObj*, ShapeObj*, int);
                ShapeObj *x, *y;
                const Pixels& want;
            } ops[] = {{"large - small", shapeSubtract, large, small, ls},
                       {"small - large", shapeSubtract, small, large, sl},
                       {"large + small", shapeUnion, large, small, both},
                       {"small + large", shapeUnion, small, large, both},
                       {"large & small", shapeIntersect, large, small, meet},
                       {"small & large", shapeIntersect, small, large, meet}};
            for (const Op& op : ops) {
                SCOPED_TRACE(op.name);
                const VmValue r = op.run(ctx(), op.x, op.y, 0);
                ASSERT_FALSE(vmIsCode(r));
                EXPECT_EQ(shapetest::pixels(shapeOf(r)), op.want);
                if (shapeOf(r) != op.x && shapeOf(r) != op.y && !shapeIsEmpty(shapeOf(r))) {
                    EXPECT_TRUE(shapetest::canonical(shapeOf(r)));
                }
                shapeReleaseRef(ctx(), shapeOf(r));
            }
            shapeReleaseRef(ctx(), small);
        }
        shapeReleaseRef(ctx(), large);
    }
}

// The worked cases: the rows and boundaries of each result.
TEST_F(SetOpsTest, WorkedCases) {
    auto rows = [](const ShapeObj* s) {
        std::vector<std::vector<int32_t>> out;
        for (int32_t g = 0; g < s->bandCount; ++g) {
            std::vector<int32_t> r{s->bands[g].y};
            for (int32_t k = 0; k < s->bands[g].count; ++k) r.push_back(s->bands[g].x[k]);
            out.push_back(r);
        }
        return out;
    };
    using Rows = std::vector<std::vector<int32_t>>;
    ShapeObj* a = makeShape(ctx(), {{0, {0, 10}}}, 1);
    ShapeObj* right = makeShape(ctx(), {{0, {5, 10}}}, 1);
    ShapeObj* left = makeShape(ctx(), {{0, {0, 5}}}, 1);
    ShapeObj* next = makeShape(ctx(), {{0, {5, 10}}}, 1);
    VmValue r = shapeSubtract(ctx(), a, right, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 0, 5}, {1}}));
    r = shapeSubtract(ctx(), a, left, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 5, 10}, {1}}));
    // Touching intervals: one interval for the union; the subtraction is A itself.
    r = shapeUnion(ctx(), left, next, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 0, 10}, {1}}));
    EXPECT_EQ(shapeOf(shapeSubtract(ctx(), left, next, 1)), left);
    // B covering A: the empty shape.
    r = shapeSubtract(ctx(), right, a, 0);
    EXPECT_TRUE(shapeIsEmpty(shapeOf(r)));
    shapeReleaseRef(ctx(), shapeOf(r));
    // A hole over the middle rows stays one empty row; a cut of the last rows ends the shape early.
    ShapeObj* tall = makeShape(ctx(), {{0, {0, 10}}}, 9);
    ShapeObj* middle = makeShape(ctx(), {{3, {-5, 20}}}, 6);
    ShapeObj* bottom = makeShape(ctx(), {{6, {-5, 20}}}, 12);
    r = shapeSubtract(ctx(), tall, middle, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 0, 10}, {3}, {6, 0, 10}, {9}}));
    r = shapeSubtract(ctx(), tall, bottom, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 0, 10}, {6}}));
    // B starting above A: nothing above A's first row.
    ShapeObj* above = makeShape(ctx(), {{-8, {0, 2}}}, 2);
    r = shapeSubtract(ctx(), tall, above, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 2, 10}, {2, 0, 10}, {9}}));
    // Rows alike over several groups of the operands coalesce into one.
    ShapeObj* split1 = makeShape(ctx(), {{0, {0, 4}}, {2, {0, 4}}}, 5);
    ShapeObj* split2 = makeShape(ctx(), {{0, {2, 6}}, {3, {2, 6}}}, 5);
    r = shapeUnion(ctx(), split1, split2, 1);
    EXPECT_EQ(rows(shapeOf(r)), (Rows{{0, 0, 6}, {5}}));
    for (ShapeObj* s : {a, right, left, next, tall, middle, bottom, above, split1, split2}) shapeReleaseRef(ctx(), s);
}

// Early results return an operand: with a reference of its own unless in the scratch.
TEST_F(SetOpsTest, EarlyResultsAndReferences) {
    ShapeObj* a = makeShape(ctx(), {{0, {0, 5}}}, 2);
    ShapeObj* far = makeShape(ctx(), {{10, {20, 25}}}, 12);
    ShapeObj* none = makeShape(ctx(), {}, 0);
    const int32_t before = a->h.refs;
    struct Case {
        bool subtract;
        ShapeObj *x, *y, *expect;
    };
    const Case cases[] = {{true, a, far, a}, {true, a, none, a}, {true, none, a, none}, {false, none, a, a},
                          {false, a, none, a}};
    for (const Case& c : cases) {
        for (int inScratch : {0, 1}) {
            const int32_t refs = c.expect->h.refs;
            const VmValue r = c.subtract ? shapeSubtract(ctx(), c.x, c.y, inScratch) : shapeUnion(ctx(), c.x, c.y, inScratch);
            ASSERT_EQ(shapeOf(r), c.expect);
            EXPECT_EQ(c.expect->h.refs, refs + (inScratch ? 0 : 1));
            if (!inScratch) shapeReleaseRef(ctx(), shapeOf(r));
        }
    }
    EXPECT_EQ(a->h.refs, before);
    for (ShapeObj* s : {a, far, none}) shapeReleaseRef(ctx(), s);
}

// A shape less itself or less an equal copy is the empty shape; in the
// scratch too; neither operand gains or loses a reference.
TEST_F(SetOpsTest, SubtractingAnEqualShape) {
    const std::vector<Group> groups{{0, {0, 5, 8, 12}}, {2, {1, 4}}, {3, {0, 5, 8, 12}}};
    ShapeObj* a = makeShape(ctx(), groups, 6);
    ShapeObj* copy = makeShape(ctx(), groups, 6);
    ShapeObj* other = makeShape(ctx(), {{0, {0, 5, 8, 12}}, {2, {1, 4}}, {3, {0, 5, 8, 13}}}, 6);
    const int32_t refsA = a->h.refs, refsCopy = copy->h.refs;
    for (ShapeObj* b : {a, copy}) {
        for (int inScratch : {0, 1}) {
            const VmValue r = shapeSubtract(ctx(), a, b, inScratch);
            ASSERT_FALSE(vmIsCode(r));
            EXPECT_TRUE(shapeIsEmpty(shapeOf(r)));
            if (!inScratch) shapeReleaseRef(ctx(), shapeOf(r));
        }
    }
    EXPECT_EQ(a->h.refs, refsA);
    EXPECT_EQ(copy->h.refs, refsCopy);
    // One boundary apart: the one column left.
    const VmValue r = shapeSubtract(ctx(), other, a, 0);
    ASSERT_FALSE(vmIsCode(r));
    EXPECT_EQ(shapetest::pixels(shapeOf(r)), (Pixels{{12, 3}, {12, 4}, {12, 5}}));
    shapeReleaseRef(ctx(), shapeOf(r));
    for (ShapeObj* s : {a, copy, other}) shapeReleaseRef(ctx(), s);
}

// The holder forms read the holder's shape and leave out alone when B is empty.
TEST_F(SetOpsTest, HolderForms) {
    ShapeObj* a = makeShape(ctx(), {{0, {0, 10}}}, 4);
    ShapeObj* b = makeShape(ctx(), {{1, {2, 4}}}, 3);
    ShapeObj* none = makeShape(ctx(), {}, 0);
    ShapeWork *h1 = nullptr, *h2 = nullptr;
    ASSERT_EQ(shapeWorkNew(ctx(), &h1, a), 0);
    ASSERT_EQ(shapeWorkNew(ctx(), &h2, b), 0);
    ShapeObj* out = nullptr;
    ASSERT_EQ(shapeHolderSubtract(ctx(), h1, b, &out), 0);
    ASSERT_NE(out, nullptr);
    Pixels expect = shapetest::pixels(a);
    for (const auto& p : shapetest::pixels(b)) expect.erase(p);
    EXPECT_EQ(shapetest::pixels(out), expect);
    out = nullptr;
    ASSERT_EQ(shapeHolderSubtractHolder(ctx(), h1, h2, &out), 0);
    EXPECT_EQ(shapetest::pixels(out), expect);
    ShapeObj* kept = a;
    EXPECT_EQ(shapeHolderSubtract(ctx(), h1, none, &kept), 0);
    EXPECT_EQ(kept, a);
    ASSERT_EQ(shapeHolderUnion(ctx(), h2, a, &out), 0);
    EXPECT_EQ(shapetest::pixels(out), shapetest::pixels(a));
    shapeWorkFree(ctx(), h1);
    shapeWorkFree(ctx(), h2);
    for (ShapeObj* s : {a, b, none}) shapeReleaseRef(ctx(), s);
}

}  // namespace
