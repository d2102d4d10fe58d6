// Shape division: an item's area cut by the item entries of its render stack,
// each item shape checked against the region worked out with plain shape
// operations, and the order in which fragments are numbered.
#include <gtest/gtest.h>

#include <vector>

#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CGeometry = shared_ptr<CItemGeometry>;

// Boxes are given in whole pixels and entry rectangles in page units. At this resolution one unit
// is one pixel, so the two can be compared directly.
constexpr float kRes = 96.0f;

shared_ptr<IDOMShape> box(int x, int y, int w, int h) { return IDOMShape::create(f(), kRes, RectTmpl<int>(x, y, w, h)); }

// The subtraction works in place, so the shape is cloned first. Tests reuse the same operands for
// several expected regions, which would otherwise shrink from one use to the next.
shared_ptr<IDOMShape> minus(shared_ptr<IDOMShape> a, std::initializer_list<shared_ptr<IDOMShape>> others) {
    a = cloneAs<IDOMShape>(a, f());
    for (const auto& o : others) a->subtract(o);
    return a;
}

// Intersecting also changes its object, so it is done on a clone and both arguments keep their
// areas.
shared_ptr<IDOMShape> common(const shared_ptr<IDOMShape>& a, const shared_ptr<IDOMShape>& b) {
    shared_ptr<IDOMShape> c = cloneAs<IDOMShape>(a, f());
    c->intersect(b);
    return c;
}

// The divided shape is bounded by 0 to 100 in both directions; boxes passed here must lie inside
// that square.
std::shared_ptr<CDividedShape> region(const shared_ptr<IDOMShape>& s) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    d->addShape(s);
    return d;
}

// The page geometry spans -10 to 190 both ways, so none of the rectangles used in these tests is
// cut by it. The sequence number goes in last and ends up as the number of the shapes this entry
// tops.
shared_ptr<CItemStackEntry> entry(const RectTmpl<double>& r, int32_t sequence, bool opaque) {
    CGeometry page, g;
    CItemGeometry::createForRect(page, root(), -10, -10, 200, 200, kRes);
    CItemGeometry::createForPathGeometry(g, root(), rect(r.x, r.y, r.width, r.height), page, {}, kRes);
    return CItemStackEntry::create(root(), g, solid({1, 0, 0}), 1.0f, nullptr, 1, false, false, false, 1, opaque,
                                   true, 0, sequence);
}

// What one divided shape must look like. The part no entry covers has no ids, sequence 0 and
// unassigned set.
struct CExpected {
    shared_ptr<IDOMShape> region;
    std::set<uint64_t> ids;
    uint32_t sequence;
    bool unassigned;
    shared_ptr<IDOMShape> render;  // null: the region itself
};

void expectShapes(const CRendererTransform::CItemShapeList& list, const std::vector<CExpected>& expected,
                  const char* what) {
    SCOPED_TRACE(what);
    // Stops this helper before the loop can index past the expected shapes. The calling test still
    // goes on afterwards.
    ASSERT_EQ(list.size(), expected.size());
    size_t i = 0;
    for (const CItemShape& s : list) {
        const CExpected& e = expected[i++];
        EXPECT_TRUE(s.getDividedShape()->collectShape()->equals(e.region)) << "region of " << i - 1;
        EXPECT_EQ(s.entryIDs, e.ids) << i - 1;
        EXPECT_EQ(s.sequenceNumber, e.sequence) << i - 1;
        EXPECT_EQ(s.unassigned, e.unassigned) << i - 1;
        shared_ptr<IDOMShape> render = e.render ? e.render : e.region;
        EXPECT_TRUE(s.getRenderShape()->collectShape()->equals(render)) << "render region of " << i - 1;
        // The bounds follow the region.
        EXPECT_EQ(s.bounds, e.region->getBounds()) << i - 1;
    }
}

// The group is opened at the bottom and closed on top. Entries are listed from the lowest up, so
// in stackOf({b, a}) a lies over b.
CRenderStack stackOf(std::initializer_list<shared_ptr<CItemStackEntry>> entries) {
    CRenderStack stack;
    stack.push_back(CPushGroupStackEntry::create(root(), 1, nullptr, 1, nullptr, false, false, false));
    for (const auto& e : entries) stack.push_back(e);
    stack.push_back(CPopGroupStackEntry::create(false));
    return stack;
}

TEST(ShapeDivision, WithoutItemEntriesTheWholeAreaStaysUnassigned) {
    shared_ptr<IDOMShape> w = box(0, 0, 100, 100);
    CRendererTransform::CItemShapeList list;
    // A leftover shape is put in first: the division has to replace the list's contents, since one
    // shape is expected afterwards and not two.
    list.emplace_back(region(box(0, 0, 5, 5)), std::set<uint64_t>{9}, 1, false);
    std::shared_ptr<CDividedShape> d = region(w);
    CRendererTransform::divideShape(list, d, stackOf({}));
    expectShapes(list, {{w, {}, 0, true, nullptr}}, "no entries");
    // An area nothing divides is handed on as the same object, not as an equal copy.
    EXPECT_EQ(list.front().getDividedShape().get(), d.get());
}

TEST(ShapeDivision, AnEntryCoveringAShapeOnlyAddsItself) {
    shared_ptr<IDOMShape> w = box(10, 10, 20, 20);
    // The entry spans 0 to 50 and the area 10 to 30, so nothing is left over and no second,
    // unassigned shape may appear.
    shared_ptr<CItemStackEntry> a = entry({0, 0, 50, 50}, 4, false);
    CRendererTransform::CItemShapeList list;
    CRendererTransform::divideShape(list, region(w), stackOf({a}));
    expectShapes(list, {{w, {a->id}, 4, false, nullptr}}, "covering");
}

TEST(ShapeDivision, OverlappingMarksWithAndWithoutAnOpaqueTop) {
    // sa spans 20 to 60 and sb 40 to 80 in both directions, so they share the square from 40 to
    // 60.
    shared_ptr<IDOMShape> w = box(0, 0, 100, 100), sa = box(20, 20, 40, 40), sb = box(40, 40, 40, 40);
    for (bool opaque : {false, true}) {
        shared_ptr<CItemStackEntry> a = entry({20, 20, 40, 40}, 5, opaque), b = entry({40, 40, 40, 40}, 3, false);
        CRendererTransform::CItemShapeList list;
        CRendererTransform::divideShape(list, region(w), stackOf({b, a}));
        // The numbers are chosen against the stacking: a is on top with 5, b beneath with 3.
        const CExpected rest{minus(w, {sa, sb}), {}, 0, true, nullptr};
        const CExpected onlyB{minus(sb, {sa}), {b->id}, 3, false, nullptr};
        if (!opaque) {
            // The region lacks the overlap, but the render region stays the whole of sa. That
            // difference decides the order below.
            const CExpected onlyA{minus(sa, {sb}), {a->id}, 5, false, sa};
            const CExpected both{common(sa, sb), {a->id, b->id}, 5, false, nullptr};
            expectShapes(list, {both, onlyB, onlyA, rest}, "divided");
            CRendererTransform::orderItemShapes(list);
            // Sorting by number gives 0, 3, 5, 5. The tie is broken by the render region of onlyA,
            // which reaches into the overlap, so onlyA moves ahead of both although it was listed
            // after it.
            expectShapes(list, {rest, onlyB, onlyA, both}, "ordered");
        } else {
            // The opaque top is finished whole: nothing beneath divides it.
            const CExpected onlyA{sa, {a->id}, 5, false, nullptr};
            expectShapes(list, {onlyB, rest, onlyA}, "opaque top");
            CRendererTransform::orderItemShapes(list);
            expectShapes(list, {rest, onlyB, onlyA}, "opaque top ordered");
        }
    }
}

TEST(ShapeDivision, BoxesThatOnlyTouchLeaveTheShapeAlone) {
    shared_ptr<IDOMShape> w = box(0, 0, 50, 50);
    // Its box starts at x 50, where the area's box ends; no pixel is shared.
    shared_ptr<CItemStackEntry> a = entry({50, 0, 10, 50}, 2, true);
    CRendererTransform::CItemShapeList list;
    CRendererTransform::divideShape(list, region(w), stackOf({a}));
    // The entry's id and its number 2 must leave no trace, even though it is opaque.
    expectShapes(list, {{w, {}, 0, true, nullptr}}, "touching");
}

TEST(ShapeDivision, OrderingKeepsApartShapesAndMovesMeetingOnesForward) {
    // Equal numbers whose render regions meet nothing before them keep their order.
    CRendererTransform::CItemShapeList list;
    for (int i = 0; i < 3; ++i) list.emplace_back(region(box(i * 20, 0, 10, 10)), std::set<uint64_t>{uint64_t(i)}, 7, false);
    list.emplace_back(region(box(0, 50, 10, 10)), std::set<uint64_t>{9}, 2, false);
    CRendererTransform::orderItemShapes(list);
    std::vector<uint64_t> order;
    for (const CItemShape& s : list) order.push_back(*s.entryIDs.begin());
    // The shape numbered 2 was added last and comes first; the three numbered 7 follow as they
    // were added.
    EXPECT_EQ(order, (std::vector<uint64_t>{9, 0, 1, 2}));

    // A render region reaching an earlier shape's region moves before it.
    list.clear();
    list.emplace_back(region(box(0, 0, 10, 10)), std::set<uint64_t>{1}, 7, false);
    list.emplace_back(region(box(40, 0, 10, 10)), std::set<uint64_t>{2}, 7, false);
    list.emplace_back(region(box(20, 0, 10, 10)), std::set<uint64_t>{3}, 7, false);
    // The render box spans 35 to 45. It meets shape 2 at 40 to 50 but not shape 1 at 0 to 10, so
    // shape 3 stops between them.
    list.back().setRenderShape(region(box(35, 0, 10, 10)));
    CRendererTransform::orderItemShapes(list);
    order.clear();
    for (const CItemShape& s : list) order.push_back(*s.entryIDs.begin());
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 3, 2}));

    // Shapes 1, 2, 3 reach the regions of 3, 1, 0: three passes move shapes
    // forward before one moves none.
    list.clear();
    // A shape must come before the one it reaches: 2 before 1, 1 before 3, 3 before 0. Just one
    // order satisfies that, 2, 1, 3, 0.
    const int reaches[4] = {-1, 3, 1, 0};
    for (int i = 0; i < 4; ++i) {
        list.emplace_back(region(box(i * 20, 0, 10, 10)), std::set<uint64_t>{uint64_t(i)}, 7, false);
        std::shared_ptr<CDividedShape> render = region(box(i * 20, 0, 10, 10));
        // The render region is the shape's own box plus the box it reaches; -1 adds nothing. Gaps
        // of 10 between the boxes rule out accidental meetings.
        if (reaches[i] >= 0) render->addShape(box(reaches[i] * 20, 0, 10, 10));
        list.back().setRenderShape(render);
    }
    CRendererTransform::orderItemShapes(list);
    order.clear();
    for (const CItemShape& s : list) order.push_back(*s.entryIDs.begin());
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 1, 3, 0}));

    // Two shapes whose render regions reach each other's regions still end.
    list.clear();
    list.emplace_back(region(box(0, 0, 10, 10)), std::set<uint64_t>{1}, 7, false);
    list.emplace_back(region(box(20, 0, 10, 10)), std::set<uint64_t>{2}, 7, false);
    list.front().setRenderShape(region(box(0, 0, 30, 10)));
    list.back().setRenderShape(region(box(0, 0, 30, 10)));
    CRendererTransform::orderItemShapes(list);
    // No order can satisfy both shapes, so the test asks just that the call returns and loses
    // neither.
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace TulnOrvo::test
