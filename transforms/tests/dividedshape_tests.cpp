// Divided shapes against a pixel model of the same region: union,
// subtraction, intersection and copies of random shapes, with the tree's own
// rules (leaves inside their cells, quarters tiling the cell, leaves past 600
// band records only in cells under 20 pixels) checked after every step; the
// split arithmetic, the split threshold and the refusals. Item shapes: their
// bounds in DOM units and the regions their copies share.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dividedshape.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using KPL::IDOMShape;
using KPL::RectTmpl;

// pixelRect takes this as its default resolution and the trees here are mostly created with it,
// because a tree refuses a shape whose resolution differs from its own.
constexpr float kRes = 300.0f;

// Every pixel the tests can touch.
constexpr int kLeft = -40, kTop = -60, kWidth = 560, kHeight = 1800;

// One byte per pixel, 0 or 1, over the same fixed window for each model. That shared layout lets
// the set operations below run index by index with no coordinate arithmetic, and it lets two
// regions be compared by comparing their vectors.
struct CPixels {
    std::vector<uint8_t> bits = std::vector<uint8_t>(size_t(kWidth) * kHeight, 0);

    // Half-open on both axes: x runs from -40 to 519 and y from -60 to 1739.
    bool inWindow(int x, int y) const { return x >= kLeft && x < kLeft + kWidth && y >= kTop && y < kTop + kHeight; }
    // Unchecked, so callers stay inside the window. Rows follow one another: (-40, -60) is index 0
    // and (0, 0) is 60 * 560 + 40 = 33640.
    uint8_t& at(int x, int y) { return bits[size_t(y - kTop) * kWidth + size_t(x - kLeft)]; }
    uint8_t at(int x, int y) const { return bits[size_t(y - kTop) * kWidth + size_t(x - kLeft)]; }
    bool any() const {
        for (uint8_t b : bits)
            if (b) return true;
        return false;
    }
    // The tight bounding box, with exclusive right and bottom edges: a lone pixel at (3, 4) gives
    // (3, 4, 1, 1).
    RectTmpl<int> box() const {
        int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (int y = kTop; y < kTop + kHeight; ++y)
            for (int x = kLeft; x < kLeft + kWidth; ++x)
                if (at(x, y)) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
                }
        // With no pixel set x0 is still INT32_MAX and x1 INT32_MIN, and the test comes first so
        // that x1 - x0 is never computed from those values.
        return x0 > x1 ? RectTmpl<int>::emptyRect() : RectTmpl<int>(x0, y0, x1 - x0, y1 - y0);
    }
    // Keeps x in [r.x, r.x + r.width) and y likewise, so a rectangle of zero width or height
    // clears the whole model.
    void clipTo(const RectTmpl<int>& r) {
        for (int y = kTop; y < kTop + kHeight; ++y)
            for (int x = kLeft; x < kLeft + kWidth; ++x)
                if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height) at(x, y) = 0;
    }
    void unite(const CPixels& o) {
        for (size_t i = 0; i < bits.size(); ++i) bits[i] |= o.bits[i];
    }
    void subtract(const CPixels& o) {
        // The ! turns a set pixel into 0 and a clear one into 1, which keeps the bytes at 0 or 1.
        // A bitwise ~ would also work on the mask, but the plain 0/1 form relies on no byte ever
        // holding another value.
        for (size_t i = 0; i < bits.size(); ++i) bits[i] &= uint8_t(!o.bits[i]);
    }
    void intersect(const CPixels& o) {
        for (size_t i = 0; i < bits.size(); ++i) bits[i] &= o.bits[i];
    }
    // The same answer as intersecting a copy and asking any(), without the copy, and it stops at
    // the first common pixel.
    bool meets(const CPixels& o) const {
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] && o.bits[i]) return true;
        return false;
    }
};

// The pixels of a DOM shape (all of which the window must hold).
CPixels pixelsOf(const shared_ptr<IDOMShape>& shape) {
    // A null shape counts as an empty region. That matters for collectShape, which returns null
    // for a tree that holds nothing.
    CPixels p;
    if (!shape) return p;
    int32_t count = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(count);
    // A band record covers the rows from its own y up to the y of the next record, so the last
    // record only closes the one before it. With a count of 0 or 1 nothing is drawn.
    for (int32_t k = 0; k + 1 < count; ++k)
        for (int y = bands[k].y; y < bands[k + 1].y; ++y)
            for (int32_t i = 0; i + 1 < bands[k].n; i += 2)
                for (int x = bands[k].x[i]; x < bands[k].x[i + 1]; ++x) {
                    // A pixel outside the window is reported as a failure and then skipped,
                    // because at() would write outside the vector. Enlarge the window when a new
                    // case trips this.
                    EXPECT_TRUE(p.inWindow(x, y)) << x << "," << y;
                    if (p.inWindow(x, y)) p.at(x, y) = 1;
                }
    return p;
}

// Counts the closing record too, so a shape of n rows that all differ has n + 1 records. The shape
// must not be null.
int32_t bandRecords(const shared_ptr<IDOMShape>& shape) {
    int32_t count = 0;
    shape->getSpans(count);
    return count;
}

shared_ptr<IDOMShape> pixelRect(int x, int y, int w, int h, float res = kRes) {
    return IDOMShape::create(f(), res, RectTmpl<int>(x, y, w, h));
}

// A shape with one band per row: row y covers [x0(y), x1(y)).
template <class F>
shared_ptr<IDOMShape> rowShape(int y0, int rows, F span) {
    // Starts from the empty shape (zero width and height) and unites one rectangle of height 1 per
    // row.
    shared_ptr<IDOMShape> s = pixelRect(0, 0, 0, 0);
    for (int y = y0; y < y0 + rows; ++y) {
        auto [x0, x1] = span(y);
        // A row whose span is empty or reversed is left out. The shape makers use this to leave
        // gaps, for instance by returning (0, 0).
        if (x1 > x0) s->unite(pixelRect(x0, y, x1 - x0, 1));
    }
    return s;
}

// Checks the tree's own rules below a node and returns the pixels of its leaves.
CPixels checkTree(const CDividedShape& node, int depth = 0) {
    // A cell halves at each level, so even 1250 rows fall below 20 within seven levels. Reaching
    // 40 means that the split no longer shrinks its cells.
    EXPECT_LT(depth, 40);
    CPixels p;
    if (!node.isDivided()) {
        // A node is in one of three states: empty (no leaf, no quarters), a leaf, or divided with
        // four quarters and no leaf. This line and the check for a leaf below keep the states from
        // mixing.
        EXPECT_FALSE(node.getQuarter(0) || node.getQuarter(1) || node.getQuarter(2) || node.getQuarter(3));
        if (!node.getLeaf()) return p;
        p = pixelsOf(node.getLeaf());
        // Clipping a copy to the cell must change nothing. If it does, the leaf has pixels that
        // belong to a neighbouring cell.
        CPixels outside = p;
        outside.clipTo(node.getArea());
        EXPECT_EQ(outside.bits, p.bits) << "leaf outside its cell";
        const RectTmpl<int>& a = node.getArea();
        // One side below the minimum is enough to excuse a complex leaf: a 15 x 625 cell may keep
        // 626 records, a 20 x 625 cell may not.
        if (uint32_t(bandRecords(node.getLeaf())) > CDividedShape::kMaxLeafSpans) {
            EXPECT_TRUE(a.width < CDividedShape::kMinSplitSize || a.height < CDividedShape::kMinSplitSize)
                << "complex leaf left in a " << a.width << " x " << a.height << " cell";
        }
        return p;
    }
    EXPECT_FALSE(node.getLeaf());
    RectTmpl<int> expected[4];
    // The expected cells come from the same arithmetic that the tree offers, so this checks that
    // the tree uses it. The arithmetic itself is checked against literal numbers in
    // QuarterAreasGiveOddPixelsAwayFromTheOrigin.
    CDividedShape::quarterAreas(node.getArea(), expected);
    for (int i = 0; i < 4; ++i) {
        const auto& q = node.getQuarter(i);
        // ADD_FAILURE does not leave the function, so the loop has to step over the missing
        // quarter itself before it is dereferenced.
        if (!q) {
            ADD_FAILURE() << "null quarter";
            continue;
        }
        EXPECT_EQ(q->getArea(), expected[i]);
        EXPECT_EQ(q->getResolution(), node.getResolution());
        p.unite(checkTree(*q, depth + 1));
    }
    return p;
}

// The divided shape against the model: its leaves, its one collected shape,
// emptiness and bounds.
void expectRegion(CDividedShape& d, const CPixels& model, const std::string& step) {
    // Adds the step's name to each failure reported below, including those from the recursion in
    // checkTree, which does not know the step.
    SCOPED_TRACE(step);
    EXPECT_TRUE(checkTree(d).bits == model.bits) << "leaves differ from the model";
    EXPECT_TRUE(pixelsOf(d.collectShape()).bits == model.bits) << "collected shape differs from the model";
    EXPECT_EQ(d.isEmpty(), !model.any());
    // The bounds are brought up to date before they are read, which is why the tree is taken by
    // non-const reference.
    d.updateBounds();
    EXPECT_EQ(d.getBounds(), model.box());
}

// Counts levels of division: 0 for a lone leaf or an empty node, 1 for a root whose quarters are
// all undivided. It dereferences the quarters, so it relies on a divided node having all four.
int depthOf(const CDividedShape& d) {
    if (!d.isDivided()) return 0;
    int m = 0;
    for (int i = 0; i < 4; ++i) m = std::max(m, depthOf(*d.getQuarter(i)));
    return m + 1;
}

// Random shapes: combs of one band per row (complex enough to split),
// rectangles, shapes partly outside the area and the empty shape.
class CShapeMaker {
public:
    explicit CShapeMaker(uint32_t seed) : m_rng(seed) {}
    // Both ends are included. The standard leaves the distribution's algorithm to the library, so
    // a seed repeats its sequence with one standard library but may give another sequence with a
    // different one.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    shared_ptr<IDOMShape> make(const RectTmpl<int>& area) {
        // Half of the draws are combs (0 to 2); a rectangle, the rows with holes and the empty
        // shape get one draw in six each.
        switch (pick(0, 5)) {
            case 0:
            case 1:
            case 2: {
                // A comb over most of the area's height, spilling past its edges.
                int y0 = area.y - 10 + pick(0, area.height / 4);
                // In an area 1250 high this gives 625 to 1250 rows, and since nearly each row has
                // its own span, such a comb usually has more than 600 band records.
                int rows = pick(area.height / 2, area.height);
                int base = area.x - 5 + pick(0, std::max(1, area.width / 3));
                int reach = std::max(2, area.width / 2);
                return rowShape(y0, rows, [&](int) {
                    int x0 = base + pick(0, reach);
                    // A drawn width of 0 makes an empty span, which rowShape skips, so combs have
                    // an occasional missing row as well.
                    return std::pair<int, int>(x0, x0 + pick(0, reach));
                });
            }
            case 3: {
                int x = area.x - 10 + pick(0, area.width), y = area.y - 10 + pick(0, area.height);
                return pixelRect(x, y, pick(1, std::max(1, area.width / 2)), pick(1, std::max(1, area.height / 3)));
            }
            case 4: {
                // Holes: many short rows with gaps between them.
                int x = area.x + pick(0, area.width / 2);
                return rowShape(area.y, area.height, [&](int y) {
                    // Rows divisible by three hold 1 to 9 pixels. A gap needs a band record of its
                    // own, since a record lasts until the next one starts: over rows 0 to 1249 the
                    // 417 filled rows give 834 records, enough to split.
                    return (y % 3) ? std::pair<int, int>(0, 0) : std::pair<int, int>(x, x + pick(1, 9));
                });
            }
            default:
                // The empty shape goes through the same operations as the others: adding or
                // subtracting it must change nothing, and it must intersect nothing.
                return pixelRect(0, 0, 0, 0);
        }
    }

private:
    std::mt19937 m_rng;
};

struct CRandomCase {
    const char* name;
    RectTmpl<int> area;
    uint32_t seed;
    int steps;
};

class DividedShapeRandomTest : public ::testing::TestWithParam<CRandomCase> {};

// Each step adds, subtracts, intersects, copies or adds another divided
// shape, in the tree and in the model alike.
TEST_P(DividedShapeRandomTest, MatchesThePixelModel) {
    const CRandomCase& c = GetParam();
    CShapeMaker maker(c.seed);
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), c.area, kRes);
    CPixels model;
    int maxDepth = 0;
    // Marks the operations drawn, so that a seed that happens to miss one is noticed at the end.
    bool tested[6] = {};
    for (int step = 0; step < c.steps; ++step) {
        shared_ptr<IDOMShape> s = maker.make(c.area);
        CPixels sp = pixelsOf(s);
        CPixels clipped = sp;
        // The tree takes only what lies in its area, so additions use the clipped model.
        // Subtraction and intersection can use the unclipped one, because the model has no pixels
        // outside the area.
        clipped.clipTo(c.area);
        // The first steps add, so that there is something to cut.
        int op = step < 2 ? 0 : maker.pick(0, 5);
        tested[op] = true;
        std::string name = "step " + std::to_string(step) + " op " + std::to_string(op);
        // Asked before the operation, while the tree and the model still describe the state that
        // the last step checked.
        EXPECT_EQ(d->intersects(s), model.meets(sp)) << name;
        switch (op) {
            case 0:
            case 1:
                d->addShape(s);
                model.unite(clipped);
                break;
            case 2:
                d->subtract(s);
                model.subtract(sp);
                break;
            case 3: {
                // The intersection of an empty tree is refused, so the step is skipped. The break
                // leaves only the switch, and the common check after it still runs.
                if (!model.any()) break;
                std::shared_ptr<CDividedShape> part = d->intersection(s);
                CPixels common = model;
                common.intersect(sp);
                // The result's area is the tight box of the tree's old pixels, neither the tree's
                // own area nor the box of the common part.
                EXPECT_EQ(part->getArea(), model.box()) << name;
                expectRegion(*part, common, name + " intersection");
                // The tree itself is unchanged.
                expectRegion(*d, model, name + " after intersection");
                break;
            }
            case 4: {
                // A copy is independent both ways.
                std::shared_ptr<CDividedShape> copy = d->clone();
                CPixels copyModel = model;
                // First the copy changes and the original is checked, then the original changes
                // and the copy is checked. A leaf shared between the two would show up in one of
                // these checks.
                copy->subtract(s);
                copyModel.subtract(sp);
                expectRegion(*copy, copyModel, name + " copy");
                expectRegion(*d, model, name + " original after the copy changed");
                d->addShape(s);
                model.unite(clipped);
                expectRegion(*copy, copyModel, name + " copy after the original changed");
                break;
            }
            default: {
                // Another divided shape over a shifted area, added leaf by leaf.
                RectTmpl<int> other(c.area.x + c.area.width / 3, c.area.y - 20, c.area.width, c.area.height);
                std::shared_ptr<CDividedShape> o = CDividedShape::create(root(), other, kRes);
                o->addShape(s);
                CPixels om = sp;
                // The shape is cut by the other tree's area here and by this tree's area further
                // down, so only the overlap arrives. For the area (0, 0, 300, 1250) the other one
                // is (100, -20, 300, 1250), and columns 100 to 299 of rows 0 to 1229 can be added.
                om.clipTo(other);
                EXPECT_EQ(d->intersectsDivided(o), model.meets(om)) << name;
                d->addDividedShape(o);
                om.clipTo(c.area);
                model.unite(om);
                break;
            }
        }
        expectRegion(*d, model, name);
        maxDepth = std::max(maxDepth, depthOf(*d));
        // Once the tree and the model differ, the later steps would mostly repeat the same
        // difference.
        if (::testing::Test::HasFailure()) break;
    }
    // Tall cases divide; a cell of fewer than 600 rows never holds more than
    // 600 band records, so it stays a leaf.
    if (c.area.height < 600) {
        EXPECT_EQ(maxDepth, 0);
    } else {
        EXPECT_GE(maxDepth, 1);
    }
    // After an early break this also reports the operations that were not reached, so the first
    // failure in the log is the one to read.
    for (int op = 0; op < 6; ++op) EXPECT_TRUE(tested[op]) << "operation " << op << " never drawn";
}

// Widths decide how far a tree can go on splitting: 30 gives quarters 15 wide, which stay leaves,
// while 41 gives 20 and 21, which may split once more. "short" is the case under 600 rows, which
// never divides.
INSTANTIATE_TEST_SUITE_P(
    Cases, DividedShapeRandomTest,
    ::testing::Values(CRandomCase{"tall", {0, 0, 300, 1250}, 1, 24}, CRandomCase{"offset", {17, -13, 257, 1201}, 2, 24},
                      CRandomCase{"narrow", {5, 0, 30, 1250}, 3, 24}, CRandomCase{"odd", {0, 0, 41, 1211}, 4, 30},
                      CRandomCase{"short", {0, 0, 300, 400}, 5, 20}, CRandomCase{"again", {0, 0, 300, 1250}, 6, 30}),
    [](const ::testing::TestParamInfo<CRandomCase>& i) { return std::string(i.param.name); });

TEST(DividedShapeTest, QuarterAreasGiveOddPixelsAwayFromTheOrigin) {
    RectTmpl<int> q[4];
    CDividedShape::quarterAreas(RectTmpl<int>(0, 0, 41, 41), q);
    EXPECT_EQ(q[0], RectTmpl<int>(0, 0, 20, 20));
    EXPECT_EQ(q[1], RectTmpl<int>(20, 0, 21, 20));
    EXPECT_EQ(q[2], RectTmpl<int>(0, 20, 20, 21));
    EXPECT_EQ(q[3], RectTmpl<int>(20, 20, 21, 21));
    // The halves come from the size and not from the coordinates: from x -7 with width 20 the
    // middle is -7 + 10 = 3, and from y 3 with height 21 it is 3 + 10 = 13, with the odd row below
    // it.
    CDividedShape::quarterAreas(RectTmpl<int>(-7, 3, 20, 21), q);
    EXPECT_EQ(q[0], RectTmpl<int>(-7, 3, 10, 10));
    EXPECT_EQ(q[3], RectTmpl<int>(3, 13, 10, 11));
}

// Row y alternates between two spans, so every row is a band of its own.
shared_ptr<IDOMShape> zigzag(int x, int rows) {
    // Even rows are one pixel wide and odd rows two. Equal neighbouring rows could share a band,
    // and the tests need an exact count of rows + 1 records.
    return rowShape(0, rows, [x](int y) { return std::pair<int, int>(x, x + 1 + (y & 1)); });
}

struct CSplitCase {
    int width;
    int rows;  // band records are one more
    bool splits;
};

class DividedShapeSplitTest : public ::testing::TestWithParam<CSplitCase> {};

// 601 band records split a cell of at least 20 x 20; 600 do not, and a cell
// under 20 pixels wide keeps even the complex leaf.
TEST_P(DividedShapeSplitTest, SplitsPastSixHundredBandsInCellsOfTwentyPixels) {
    const CSplitCase& c = GetParam();
    shared_ptr<IDOMShape> s = zigzag(3, c.rows);
    // The cases sit exactly on the threshold, so the test has no meaning unless the shape has the
    // expected number of records.
    ASSERT_EQ(bandRecords(s), c.rows + 1);
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, c.width, 1200), kRes);
    d->addShape(s);
    // A split need not end at one level. With width 41 the upper left quarter is 20 x 600 and
    // still holds 601 records, so the rules in checkTree require another split there.
    EXPECT_EQ(d->isDivided(), c.splits);
    CPixels model = pixelsOf(s);
    expectRegion(*d, model, "split");
}

// 19 is too narrow although there are 601 records; 20 passes both limits; 599 rows give 600
// records, which is not past the limit, however wide the cell is.
INSTANTIATE_TEST_SUITE_P(Cases, DividedShapeSplitTest,
                         ::testing::Values(CSplitCase{19, 600, false}, CSplitCase{20, 600, true},
                                           CSplitCase{20, 599, false}, CSplitCase{41, 600, true},
                                           CSplitCase{1200, 599, false}));

// A real split of a cell 41 wide: widths 20 and 21 in quarter order, each
// quarter holding its part of the leaf.
TEST(DividedShapeTest, SplitOfAnOddCellCutsTheLeafIntoItsQuarters) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 41, 1201), kRes);
    // The left edge changes from row to row, so there are 1202 records, and the spans run from
    // about 0 to about 35, across column 20, so that both halves receive pixels.
    shared_ptr<IDOMShape> s = rowShape(0, 1201, [](int y) { return std::pair<int, int>(y % 3, 35 + y % 6); });
    d->addShape(s);
    ASSERT_TRUE(d->isDivided());
    // Quarter order is upper left, upper right, lower left, lower right, with the odd row and
    // column in the later halves.
    const int widths[4] = {20, 21, 20, 21}, heights[4] = {600, 600, 601, 601};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->getQuarter(i)->getArea().width, widths[i]);
        EXPECT_EQ(d->getQuarter(i)->getArea().height, heights[i]);
        // Each quarter holds exactly the leaf's pixels in its cell.
        CPixels part = pixelsOf(s);
        part.clipTo(d->getQuarter(i)->getArea());
        EXPECT_TRUE(checkTree(*d->getQuarter(i)).bits == part.bits) << "quarter " << i;
    }
    expectRegion(*d, pixelsOf(s), "odd cell");
}

TEST(DividedShapeTest, ShapesOutsideOrOnTheEdgeLeaveTheNodeUnchanged) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(10, 10, 50, 50), kRes);
    // Wholly outside, empty, and sharing only the right edge (x 60 is outside).
    for (const auto& s : {pixelRect(100, 100, 5, 5), pixelRect(0, 0, 0, 0), pixelRect(60, 20, 5, 5)}) {
        d->addShape(s);
        // Not even an empty leaf is stored, so the node stays as it was created.
        EXPECT_FALSE(d->getLeaf());
        EXPECT_TRUE(d->isEmpty());
        d->updateBounds();
        EXPECT_EQ(d->getBounds(), RectTmpl<int>::emptyRect());
    }
    // Touching includes a shared edge: the area ends at x 60, so a shape starting at 60 touches
    // and one starting at 61 does not. It is a coarser question than whether pixels are shared, as
    // the loop above shows for the same rectangle.
    EXPECT_TRUE(d->areaTouches(pixelRect(60, 20, 5, 5)));
    EXPECT_FALSE(d->areaTouches(pixelRect(61, 20, 5, 5)));
    // An area of zero width takes nothing.
    std::shared_ptr<CDividedShape> none = CDividedShape::create(root(), RectTmpl<int>(0, 0, 0, 50), kRes);
    none->addShape(pixelRect(0, 0, 10, 10));
    EXPECT_TRUE(none->isEmpty());
}

TEST(DividedShapeTest, AnotherResolutionIsRefusedEvenOutsideTheArea) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 50, 50), kRes);
    // The second shape lies wholly outside the area. Its refusal shows that the resolution is
    // compared before a shape is dismissed as irrelevant.
    for (const auto& s : {pixelRect(5, 5, 5, 5, 150.0f), pixelRect(500, 500, 5, 5, 150.0f)}) {
        CCaught e = caught([&] { d->addShape(s); });
        EXPECT_EQ(e.code, 16);
        EXPECT_EQ(e.place, kDividedShapePlace);
    }
    EXPECT_TRUE(d->isEmpty());
}

TEST(DividedShapeTest, SubtractingEverythingLeavesADividedEmptyNode) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 200, 800), kRes);
    d->addShape(zigzag(10, 700));
    ASSERT_TRUE(d->isDivided());
    d->subtract(pixelRect(-5, -5, 300, 900));
    // Subtraction does not fold empty quarters back into one node, so isEmpty and updateBounds
    // have to look through the quarters instead of testing for a leaf.
    EXPECT_TRUE(d->isDivided());
    EXPECT_TRUE(d->isEmpty());
    d->updateBounds();
    EXPECT_EQ(d->getBounds(), RectTmpl<int>::emptyRect());
    EXPECT_FALSE(d->intersects(pixelRect(0, 0, 200, 800)));
    // Its intersection has no bounds to stand on.
    EXPECT_EQ(caught([&] { d->intersection(pixelRect(0, 0, 10, 10)); }).code, 16);
}

TEST(DividedShapeTest, CollectShapeOfALeafIsTheLeafItself) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 200, 800), kRes);
    EXPECT_FALSE(d->collectShape());
    d->addShape(pixelRect(5, 5, 20, 20));
    // The same object, not a copy: whoever changes the collected shape of an undivided node
    // changes the tree.
    EXPECT_EQ(d->collectShape().get(), d->getLeaf().get());
    d->addShape(zigzag(40, 700));
    ASSERT_TRUE(d->isDivided());
    shared_ptr<IDOMShape> whole = d->collectShape();
    ASSERT_TRUE(whole);
    for (int i = 0; i < 4; ++i) {
        const auto& q = d->getQuarter(i);
        // A quarter may have no leaf, being empty or divided itself. Where there is one, the
        // collected shape must be a separate object.
        if (q->getLeaf()) {
            EXPECT_NE(whole.get(), q->getLeaf().get());
        }
    }
}

TEST(DividedShapeTest, AnEmptyShapeNeverIntersects) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(-10, -10, 50, 50), kRes);
    d->addShape(pixelRect(-10, -10, 50, 50));
    shared_ptr<IDOMShape> empty = pixelRect(0, 0, 0, 0);
    // The area includes the origin, where the empty shape lies, so the bounds test passes. It can
    // therefore only rule shapes out; the answer has to come from the pixels.
    EXPECT_TRUE(d->boundsTouch(empty));
    EXPECT_FALSE(d->intersects(empty));
    std::shared_ptr<CDividedShape> other = CDividedShape::create(root(), RectTmpl<int>(-10, -10, 50, 50), kRes);
    EXPECT_FALSE(d->intersectsDivided(other));
    // Neighbours that only share an edge have no pixel in common.
    other->addShape(pixelRect(40, -10, 5, 5));
    EXPECT_FALSE(d->intersectsDivided(other));
    // The area covers columns -10 to 39, so a shape starting at 40 is a neighbour and one starting
    // at 39 shares a column.
    EXPECT_FALSE(d->intersects(pixelRect(40, 0, 5, 5)));
    EXPECT_TRUE(d->intersects(pixelRect(39, 0, 5, 5)));
}

TEST(DividedShapeTest, Refusals) {
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 50, 50), kRes);
    struct CRefusal {
        const char* name;
        std::function<void()> fn;
        int code;
        const char* text;
    };
    // Bad arguments give code 16 with an empty text; a call made in the wrong state gives 99 with
    // a message. The place is the same for both.
    const CRefusal refusals[] = {
        {"null factory", [] { CDividedShape::create(nullptr, RectTmpl<int>(0, 0, 5, 5), kRes); }, 16, ""},
        {"negative width", [] { CDividedShape::create(root(), RectTmpl<int>(0, 0, -1, 5), kRes); }, 16, ""},
        {"negative height", [] { CDividedShape::create(root(), RectTmpl<int>(0, 0, 5, -1), kRes); }, 16, ""},
        {"add null", [&] { d->addShape(nullptr); }, 16, ""},
        {"subtract null", [&] { d->subtract(nullptr); }, 16, ""},
        {"intersects null", [&] { d->intersects(nullptr); }, 16, ""},
        {"intersectsDivided null", [&] { d->intersectsDivided(nullptr); }, 16, ""},
        {"addDividedShape null", [&] { d->addDividedShape(nullptr); }, 16, ""},
        {"intersection null", [&] { d->intersection(nullptr); }, 16, ""},
        {"split without a leaf", [&] { d->splitIfComplex(); }, 99, "Invalid state in CDividedShape; null shape"},
    };
    for (const CRefusal& r : refusals) {
        CCaught e = caught(r.fn);
        EXPECT_EQ(e.code, r.code) << r.name;
        EXPECT_EQ(e.place, kDividedShapePlace) << r.name;
        EXPECT_EQ(e.text, r.text) << r.name;
    }
    std::shared_ptr<CDividedShape> big = CDividedShape::create(root(), RectTmpl<int>(0, 0, 50, 800), kRes);
    big->addShape(zigzag(2, 700));
    ASSERT_TRUE(big->isDivided());
    // Splitting a node that is already divided is the other wrong state, and its message lacks the
    // part about a null shape.
    CCaught e = caught([&] { big->splitIfComplex(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Invalid state in CDividedShape");
}

// --- Item shapes -------------------------------------------------------------------

struct CBoundsCase {
    // Units are pixels * 96 / resolution: at 300, 30 pixels become 9.6 and 150 become 48; at 384,
    // 384 pixels become 96. The empty case expects -0.32, which is what a size of -1 pixel gives
    // at 300.
    float resolution;
    RectTmpl<int> pixels;
    RectTmpl<double> units;
};

class ItemShapeBoundsTest : public ::testing::TestWithParam<CBoundsCase> {};

TEST_P(ItemShapeBoundsTest, BoundsAreInDomUnits) {
    const CBoundsCase& c = GetParam();
    std::shared_ptr<CDividedShape> d = CDividedShape::create(root(), RectTmpl<int>(0, 0, 1000, 1000), c.resolution);
    if (!c.pixels.isEmpty()) d->addShape(pixelRect(c.pixels.x, c.pixels.y, c.pixels.width, c.pixels.height, c.resolution));
    // The constructor computes the bounds, with no call to updateBounds. The IDs are handed over
    // unsorted and are held as a set, hence {1, 3} below.
    CItemShape item(d, {3, 1}, 7, false);
    EXPECT_NEAR(item.bounds.x, c.units.x, 1e-9);
    EXPECT_NEAR(item.bounds.y, c.units.y, 1e-9);
    EXPECT_NEAR(item.bounds.width, c.units.width, 1e-9);
    EXPECT_NEAR(item.bounds.height, c.units.height, 1e-9);
    EXPECT_EQ(item.entryIDs, (std::set<uint64_t>{1, 3}));
    EXPECT_EQ(item.sequenceNumber, 7u);
    EXPECT_FALSE(item.unassigned);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemShapeBoundsTest,
                         ::testing::Values(CBoundsCase{300.0f, {30, 60, 300, 150}, {9.6, 19.2, 96, 48}},
                                           CBoundsCase{384.0f, {0, 0, 384, 192}, {0, 0, 96, 48}},
                                           CBoundsCase{300.0f, RectTmpl<int>::emptyRect(), {0, 0, -0.32, -0.32}}));

TEST(ItemShapeTest, CopiesShareRegionsAndReplaceThemOnTheirOwn) {
    std::shared_ptr<CDividedShape> a = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    a->addShape(pixelRect(10, 10, 20, 20));
    CItemShape first(a, {1}, 1, true);
    // Without a render region the region itself renders.
    EXPECT_EQ(first.getRenderShape().get(), first.getDividedShape().get());
    std::shared_ptr<CDividedShape> wider = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    first.setRenderShape(wider);
    EXPECT_EQ(first.getRenderShape().get(), wider.get());

    CItemShape copy(first);
    // A copy points to the same regions, so changing the pixels of a shared region shows in both
    // items. Only replacing a region, as done below, affects one item alone.
    EXPECT_EQ(copy.getDividedShape().get(), a.get());
    EXPECT_EQ(copy.getRenderShape().get(), wider.get());
    EXPECT_EQ(copy.bounds, first.bounds);
    std::shared_ptr<CDividedShape> b = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    copy.setDividedShape(b);
    copy.entryIDs.insert(9);
    EXPECT_EQ(first.getDividedShape().get(), a.get());
    EXPECT_EQ(first.entryIDs, std::set<uint64_t>{1});
    // Setting a region does not recompute the bounds; updateBounds does.
    EXPECT_EQ(copy.bounds, first.bounds);
    copy.updateBounds();
    EXPECT_TRUE(copy.bounds.isEmpty());
    EXPECT_FALSE(first.bounds.isEmpty());
}

TEST(ItemShapeTest, Refusals) {
    std::shared_ptr<CDividedShape> a = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    a->addShape(pixelRect(10, 10, 20, 20));
    CItemShape item(a, {}, 0, true);
    const RectTmpl<double> before = item.bounds;
    EXPECT_EQ(caught([&] { CItemShape(nullptr, {}, 0, true); }).code, 16);
    EXPECT_EQ(caught([&] { item.setDividedShape(nullptr); }).code, 16);
    EXPECT_EQ(caught([&] { item.setRenderShape(nullptr); }).code, 16);
    // The refused calls left the region in place.
    EXPECT_EQ(item.getDividedShape().get(), a.get());

    // A region without resolution: refused, the bounds kept.
    std::shared_ptr<CDividedShape> flat = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), 0.0f);
    // The setter accepts a region with resolution 0; the refusal comes when updateBounds needs the
    // resolution to convert pixels to units.
    item.setDividedShape(flat);
    CCaught e = caught([&] { item.updateBounds(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Item geometry shape has zero resolution");
    EXPECT_EQ(e.place, kRendererPrivPlace);
    EXPECT_EQ(item.bounds, before);

    // The fields are written directly, because the setters refuse null. The render region is set
    // on purpose: getRenderShape must fail for lack of the main region even though it has
    // something to return.
    item.renderShape = a;
    item.shape = nullptr;
    for (const auto& fn : std::initializer_list<std::function<void()>>{[&] { item.getDividedShape(); },
                                                                        [&] { item.getRenderShape(); }}) {
        e = caught(fn);
        EXPECT_EQ(e.code, 99);
        EXPECT_EQ(e.text, "Internal Error: Item shape has not shape.");
    }
    e = caught([&] { item.updateBounds(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Item geometry has no shape");
}

}  // namespace
}  // namespace TulnOrvo::test
