// DOM shapes: set operations and their refusals, tests between shapes, moves,
// hashes and the geometry of a shape.
#include <functional>

#include "domshape.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

using IRect = RectTmpl<int>;

// Checks pixel shapes through the bands of spans they are stored as. rect makes a shape from two
// corners, a set operation changes it in place, and spans turns the result into text that a test
// compares with a literal. Shapes made without a region are kept apart from empty ones, because
// operations raise errors on the former. Later tests follow a shape through a copy, a move and a
// round trip to path geometry.
class DOMShapeTest : public DOMTest {
protected:
    shared_ptr<IDOMShape> rect(int x0, int y0, int x1, int y1, float resolution = 96) {
        // create wants an origin and a size: corners (5,5) and (20,20) become {5, 5, 15, 15}.
        return IDOMShape::create(f(), resolution, {x0, y0, x1 - x0, y1 - y0});
    }
    // The spans of a shape as "y:[a,b)..." per band, the closing band last.
    static std::string spans(const shared_ptr<IDOMShape>& s) {
        int32_t count = 0;
        const TulnShapeBand* bands = s->getSpans(count);
        std::string out;
        for (int32_t i = 0; i < count; ++i) {
            out += std::to_string(bands[i].y) + ":";
            // n counts x coordinates, two per span, so n = 4 prints two spans and the closing
            // band, with n = 0, prints just its y.
            for (int32_t k = 0; k + 1 < bands[i].n; k += 2)
                out += "[" + std::to_string(bands[i].x[k]) + "," + std::to_string(bands[i].x[k + 1]) + ")";
            out += i + 1 < count ? " " : "";
        }
        return out;
    }
};

TEST_F(DOMShapeTest, SetOperations) {
    struct Case {
        const char* what;
        // The last two numbers are the right and bottom edges, although they land in width and
        // height; the loop passes them to rect as corners.
        IRect a, b;
        char op;  // u, i, s
        const char* result;
        uint32_t flags;  // rectangle and one-span flags expected, of those two
    };
    // The hole traces as follows: 3 to 6 cut from 0 to 10 splits the rows from y = 3 into [0,3)
    // and [6,10), and a full band resumes at y = 6.
    const Case cases[] = {
        {"overlapping rectangles meet", {0, 0, 10, 10}, {5, 5, 20, 20}, 'i', "5:[5,10) 10:", 0x1200},
        {"touching rectangles do not meet", {0, 0, 10, 10}, {10, 0, 20, 10}, 'i', "", 0x200},
        {"difference keeps the rest", {0, 0, 10, 10}, {0, 0, 10, 5}, 's', "5:[0,10) 10:", 0x1200},
        {"touching spans merge", {0, 0, 10, 10}, {10, 0, 20, 10}, 'u', "0:[0,20) 10:", 0x1200},
        {"equal bands merge", {0, 0, 10, 5}, {0, 5, 10, 10}, 'u', "0:[0,10) 10:", 0x1200},
        {"gaps are empty bands", {0, 0, 10, 2}, {0, 8, 10, 10}, 'u', "0:[0,10) 2: 8:[0,10) 10:", 0},
        {"disjoint spans stay apart", {0, 0, 2, 2}, {5, 0, 7, 2}, 'u', "0:[0,2)[5,7) 2:", 0},
        {"a hole", {0, 0, 10, 10}, {3, 3, 6, 6}, 's', "0:[0,10) 3:[0,3)[6,10) 6:[0,10) 10:", 0},
        {"nothing left", {2, 2, 4, 4}, {0, 0, 10, 10}, 's', "", 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMShape> a = rect(c.a.x, c.a.y, c.a.width, c.a.height);
        shared_ptr<IDOMShape> b = rect(c.b.x, c.b.y, c.b.width, c.b.height);
        if (c.op == 'u') a->unite(b);
        if (c.op == 'i') a->intersect(b);
        if (c.op == 's') a->subtract(b);
        EXPECT_EQ(a->isEmpty(), std::string(c.result).empty());
        // Emptiness is settled above, so spans is asked just of shapes that have bands.
        if (!a->isEmpty()) {
            EXPECT_EQ(spans(a), c.result);
        }
        // An empty shape counts as rectangular too, which is why the cases with no result carry
        // 0x200.
        EXPECT_EQ(a->isRectangular(), (c.flags & 0x200) != 0);
    }
}

TEST_F(DOMShapeTest, RefusalsLeaveTheShapeAsItWas) {
    shared_ptr<IDOMShape> a = rect(0, 0, 10, 10, 96), b = rect(0, 0, 5, 5, 72);
    using Op = std::function<void()>;
    // The resolutions are 96 and 72; all three operations must refuse the mix with the same error.
    for (const Op& op : {Op([&] { a->unite(b); }), Op([&] { a->intersect(b); }), Op([&] { a->subtract(b); })})
        expectKPLError(op, 16, "Incompatible resolution!", "dom\\domshape");
    // Both operands are read again after the three refusals, so a partial change to either would
    // show here.
    EXPECT_EQ(spans(a), "0:[0,10) 10:");
    EXPECT_EQ(spans(b), "0:[0,5) 5:");
    expectKPLError([&] { a->unite(nullptr); }, 16, "No object passed!");
    shared_ptr<IDOMShape> bare = createInstance<IDOMShape>(f());
    // The code tells who is at fault: 2 when the object called has no shape, 16 when the argument
    // has none.
    expectKPLError([&] { bare->unite(a); }, 2, "Object has no shape!");
    expectKPLError([&] { a->intersect(bare); }, 16, "Passed object has no shape!");
    expectKPLError([&] { bare->offset(1, 1); }, 2, "Object has no shape!");
    // Tests answer false for another resolution or nothing.
    EXPECT_FALSE(a->intersects(b));
    EXPECT_FALSE(a->contains(nullptr));
    // Two objects without a shape are equal to each other, but not to one that has a shape.
    EXPECT_TRUE(bare->equals(createInstance<IDOMShape>(f())));
    EXPECT_FALSE(bare->equals(a));
}

TEST_F(DOMShapeTest, TestsMovesAndHashes) {
    shared_ptr<IDOMShape> a = rect(0, 0, 10, 10), b = rect(20, 20, 30, 30), inner = rect(2, 2, 4, 4);
    EXPECT_TRUE(a->contains(a));
    EXPECT_TRUE(a->contains(inner));
    EXPECT_FALSE(inner->contains(a));
    EXPECT_FALSE(a->intersects(b));
    EXPECT_TRUE(a->intersects(inner));
    const uint64_t h = a->getHash();
    a->offset(0, 0);
    EXPECT_EQ(a->getHash(), h);
    // A moved copy leaves the source where it was.
    shared_ptr<IDOMShape> copy = cloneAs<IDOMShape>(a, f());
    EXPECT_EQ(copy->getHash(), h);
    EXPECT_TRUE(copy->equals(a));
    // The move puts the copy exactly on b, so equality and hash must follow the pixels and not how
    // the shape came about.
    copy->offset(20, 20);
    EXPECT_TRUE(copy->equals(b));
    EXPECT_EQ(a->getPixelBounds(), IRect(0, 0, 10, 10));
    EXPECT_NE(copy->getHash(), h);
    EXPECT_EQ(copy->getHash(), b->getHash());
    // The geometry of a shape, in DOM units.
    shared_ptr<IDOMShape> hi = rect(0, 0, 10, 10, 192);
    shared_ptr<IDOMPathGeometry> g = hi->toPathGeometry(f());
    ASSERT_EQ(g->getNumFigures(), 1u);
    EXPECT_TRUE(g->getFigures()[0]->isClosed());
    // 96 / 192 = 0.5: ten pixels at 192 per inch span five DOM units.
    EXPECT_EQ(g->getTransform().xx, 0.5);
    RectTmpl<double> r;
    g->getBounds(r, true);
    EXPECT_EQ(r, RectTmpl<double>(0, 0, 5, 5));
    // And back: the geometry scan-converts to the same pixels.
    shared_ptr<IDOMShape> again;
    // The resolution must be 192 again; at another one the pixels, and so the comparison, would
    // differ.
    g->getShape(again, f(), {}, 192);
    EXPECT_TRUE(again->equals(hi));
    // Neither a shape nor a factory is given here, so just the code is pinned and no message.
    expectKPLError([&] { createInstance<IDOMShape>(f())->toPathGeometry(nullptr); }, 16);
}

}  // namespace
}  // namespace KPL::test
