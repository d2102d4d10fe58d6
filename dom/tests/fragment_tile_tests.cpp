// Fragments and tiles: their records, copies and the tile's rectangle.
#include <limits>

#include "domfragment.h"
#include "domgroup.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

class FragmentTileTest : public DOMTest {};

// The sevens are a value that no test expects. If getRect returned true without writing its
// result, the comparison in the caller would fail.
RectTmpl<int> rectOf(const IDOMTile& tile) {
    RectTmpl<int> r(7, 7, 7, 7);
    EXPECT_TRUE(tile.getRect(r));
    return r;
}

// A leaf whose bounds cannot be had.
class CFailingBounds : public CTestPath {
public:
    // The code is static and thus shared by all objects and tests, so it must be set before each
    // use and not assumed to hold its initial value.
    static inline int s_code = KPL_ERR_GENERAL;
    RectTmpl<double> getBounds(bool, bool) const override { throwKPLError(s_code); }
};

TEST_F(FragmentTileTest, TileRectangleCoversItsNodes) {
    shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->getNodeType(), eDOMTileNode);
    EXPECT_EQ(rectOf(*tile), RectTmpl<int>::emptyRect());

    struct Step {
        RectTmpl<double> bounds;
        RectTmpl<int> after;
    };
    // The expected rectangles accumulate from step to step, so the order matters. The third step
    // joins {10, 20, 5, 3}, which ends at 15 and 23, with a corner at 0, 0 and gives {0, 0, 15,
    // 23}. An empty rectangle adds nothing. In the last step -2.9 becomes -2, and with the right
    // edge still at 15 the width is 17.
    const Step steps[] = {
        {{10.7, 20.2, 5.9, 3.1}, {10, 20, 5, 3}},  // truncated toward zero
        {{11, 21, 1, 1}, {10, 20, 5, 3}},           // inside: unchanged
        {{0, 0, 2, 2}, {0, 0, 15, 23}},             // grows to hold both
        {RectTmpl<double>::emptyRect(), {0, 0, 15, 23}},
        {{-2.9, 1, 1, 1}, {-2, 0, 17, 23}},
    };
    std::vector<IDOMNode*> added;
    for (const Step& s : steps) {
        shared_ptr<IDOMNode> n = makePath(s.bounds);
        EXPECT_TRUE(tile->addNode(n));
        // The raw pointer stays valid after n goes out of scope because the tile owns the node.
        // The list is compared by identity and in order of adding.
        added.push_back(n.get());
        EXPECT_EQ(rectOf(*tile), s.after);
    }
    std::vector<IDOMNode*> listed;
    for (const shared_ptr<IDOMNode>& n : tile->getNodes()) listed.push_back(n.get());
    EXPECT_EQ(listed, added);

    // A node's bounds are taken transformed and clipped.
    shared_ptr<IDOMTile> t2 = createInstance<IDOMTile>(f());
    // The matrix scales by 2 and moves by 1, so the child's 0 to 3 becomes 1 to 7, a width of 6.
    // Untransformed bounds would give a width of 3.
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {2, 0, 0, 2, 1, 1}, nullptr);
    g->appendChild(makePath({0, 0, 3, 3}));
    EXPECT_TRUE(t2->addNode(g));
    EXPECT_EQ(rectOf(*t2), (RectTmpl<int>(1, 1, 6, 6)));
}

TEST_F(FragmentTileTest, EmptyFirstNodeIsReplacedByTheNextOne) {
    shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
    EXPECT_TRUE(tile->addNode(makePath()));
    EXPECT_TRUE(rectOf(*tile).isEmpty());
    // The empty rectangle is not joined as a point at the origin. If it were, the result would
    // begin at 0, 0 and measure 8 by 10.
    EXPECT_TRUE(tile->addNode(makePath({3, 4, 5, 6})));
    EXPECT_EQ(rectOf(*tile), (RectTmpl<int>(3, 4, 5, 6)));
    // A slightly negative size is empty, not a point.
    shared_ptr<IDOMTile> t2 = createInstance<IDOMTile>(f());
    // Emptiness has to be judged before the conversion to integers, since truncation turns -0.5
    // into 0 and loses the sign.
    EXPECT_TRUE(t2->addNode(makePath({1, 1, -0.5, 2})));
    EXPECT_EQ(rectOf(*t2), RectTmpl<int>::emptyRect());
}

TEST_F(FragmentTileTest, TileRefusals) {
    shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
    shared_ptr<IDOMGroup> parent = makeGroup(f());
    // The parent now owns the tile. A tile owning its parent would close a ring of shared pointers
    // that never frees itself.
    parent->appendChild(tile);
    EXPECT_FALSE(tile->addNode(nullptr));
    EXPECT_FALSE(tile->addNode(tile));    // would keep itself alive
    EXPECT_FALSE(tile->addNode(parent));  // likewise through its parent
    CFailingBounds::s_code = KPL_ERR_GENERAL;
    EXPECT_FALSE(tile->addNode(makeObject<CDOMNodeSingle<CFailingBounds>>()));
    // Each refusal, including the one after a failure to get bounds, must leave the list as it
    // was.
    EXPECT_TRUE(tile->getNodes().empty());
    // A general error becomes a false result, but this code must pass through addNode and reach
    // the caller.
    CFailingBounds::s_code = KPL_ERR_PANIC;
    expectKPLError([&] { tile->addNode(makeObject<CDOMNodeSingle<CFailingBounds>>()); }, 1);
    EXPECT_TRUE(tile->addNode(makePath({0, 0, 1, 1})));  // a child or any other node is fine
}

TEST_F(FragmentTileTest, ExtremeBoundsSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
    // Values outside the int range stop at its ends: -1e300 becomes the minimum, and infinity and
    // 1e12 become the maximum.
    EXPECT_TRUE(tile->addNode(makePath({-1e300, 0, inf, 1e12})));
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(rectOf(*tile), (RectTmpl<int>(lo, 0, hi, hi)));
    // The far edge lies at 2e9 + 2e9 = 4e9, beyond the int maximum of about 2.147e9. A plain int
    // sum would overflow and spoil the stored rectangle.
    EXPECT_TRUE(tile->addNode(makePath({2e9, 2e9, 2e9, 2e9})));
    EXPECT_EQ(rectOf(*tile), (RectTmpl<int>(lo, 0, hi, hi)));
    shared_ptr<IDOMTile> t2 = createInstance<IDOMTile>(f());
    // NaN turns into 0 and the other three values are kept, so the node is not treated as empty.
    EXPECT_TRUE(t2->addNode(makePath({nan, 1, 2, 3})));
    EXPECT_EQ(rectOf(*t2), (RectTmpl<int>(0, 1, 2, 3)));
}

TEST_F(FragmentTileTest, RecordsAndCopies) {
    IDOMFragment::Data record;
    record.spans.push_back({1, 2, 3});
    record.spans.push_back({4, 5, 6});
    record.values.push_back(-9);
    record.rect = {1, 2, 3, 4};
    record.object = makeObject<CTestSolidBrush>();
    shared_ptr<IDOMFragment> frag = createInstance<IDOMFragment>(f());
    ASSERT_TRUE(frag);
    EXPECT_TRUE(frag->getSpans().empty());
    RectTmpl<int> r;
    EXPECT_TRUE(frag->getRect(r));
    EXPECT_EQ(r, RectTmpl<int>::emptyRect());
    // A fragment refuses a tile's record, and the refusal leaves it able to accept the right one
    // next.
    EXPECT_FALSE(frag->init(IDOMTile::Data()));
    ASSERT_TRUE(frag->init(record));
    record.spans.clear();  // the fragment holds its own copy
    ASSERT_EQ(frag->getSpans().size(), 2u);
    EXPECT_EQ(frag->getSpans()[1].row, 6);
    EXPECT_EQ(frag->getValues()[0], -9);
    EXPECT_EQ(frag->getObject().get(), record.object.get());
    frag->setProperty("p", PValue(int32_t(3)));
    // The child and the property are set before setCompleted, because a completed node refuses new
    // children.
    frag->appendChild(makePath({0, 0, 4, 4}));
    frag->setCompleted();

    shared_ptr<IDOMFragment> copy = objectCast<IDOMFragment>(frag->cloneDeep(f()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getSpans().size(), 2u);
    EXPECT_EQ(copy->getObject().get(), record.object.get());  // shared
    EXPECT_TRUE(copy->getRect(r));
    EXPECT_EQ(r, (RectTmpl<int>(1, 2, 3, 4)));
    PValue p;
    EXPECT_TRUE(copy->getProperty("p", p));
    EXPECT_FALSE(copy->isCompleted());
    // These bounds come from the copied child and differ from the record's rectangle, which
    // getRect returned above. The two are kept apart.
    EXPECT_EQ(copy->getBounds(true, true), (RectTmpl<double>(0, 0, 4, 4)));
    expectKPLError([&] { frag->appendChild(makePath()); }, 510, "Attempt to add child node to completed node",
                   "dom\\domnode");

    shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
    shared_ptr<IDOMNode> held = makePath({0, 0, 1, 1});
    tile->addNode(held);
    shared_ptr<IDOMTile> tileCopy = cloneAs<IDOMTile>(tile, f());
    ASSERT_EQ(tileCopy->getNodes().size(), 1u);
    EXPECT_EQ(tileCopy->getNodes().front().get(), held.get());
    EXPECT_TRUE(tileCopy->getRect(r));
    EXPECT_EQ(r, (RectTmpl<int>(0, 0, 1, 1)));
    tileCopy->addNode(makePath({5, 5, 1, 1}));
    EXPECT_EQ(tile->getNodes().size(), 1u);  // its own list
}

TEST_F(FragmentTileTest, TileReleasesTheNodesItHolds) {
    // The counter is static and may include paths that live elsewhere, so the test compares with
    // its starting value and not with zero.
    const int64_t before = CTestPath::s_live.load();
    {
        shared_ptr<IDOMTile> tile = createInstance<IDOMTile>(f());
        // Each path is handed over as a temporary, which leaves the tile as its only owner. The
        // nodes must therefore go when the tile does.
        for (int i = 0; i < 10; ++i) tile->addNode(makePath({double(i), 0, 1, 1}));
        EXPECT_EQ(CTestPath::s_live.load(), before + 10);
    }
    EXPECT_EQ(CTestPath::s_live.load(), before);
}

}  // namespace
}  // namespace KPL::test
