// PCL5 paths, the device's graphics-state stack and path table, fills,
// strokes and clips as DOM dumps, raster-operation groups and the shared
// solid-colour brushes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "domdump.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompage.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "orvofonts.h"
#include "orvopaint.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using Matrix = KPL::CTransformMatrix<double>;
using Point = KPL::PointTmpl<double>;

// The factory f() from RootTest goes into each object made here. The helpers turn pages,
// geometries and paths into text, so that a test compares one string instead of walking nodes.
class OrvoPaintTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IDOMColor> rgb(double r, double g, double b) {
        return KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0, r, g, b);
    }
    std::string page(COrvoDevice& device) { return std::string(KPL::dumpDOMTree(device.currentPage().get())); }
    // The dumper takes a node, so the geometry is wrapped in a filled path node with no brush and
    // the identity matrix. The text then holds the geometry's own coordinates, untouched by any
    // node transform.
    std::string dumpGeometry(const KPL::shared_ptr<KPL::IDOMPathGeometry>& g) {
        KPL::shared_ptr<KPL::IDOMPathNode> node =
            KPL::IDOMPathNode::createFilled(f(), g, nullptr, Matrix(), nullptr, 1.0f, 0, 0);
        return std::string(KPL::dumpDOMTree(node.get()));
    }
    // Each element is printed as its type number and point with a space after it, so expected
    // strings end in a space. The cases below show 0 for a move, 1 for a close, 2 for a line and 3
    // for each of a curve's three points. The %g format keeps six significant digits, so a
    // difference such as 5.000001 against 5 does not show in this text.
    static std::string elements(const IPcl5Path& p) {
        std::string out;
        for (const KPL::CDOMPointsListElement& e : p.elements()) {
            char text[64];
            std::snprintf(text, sizeof text, "%d(%g,%g) ", int(e.type), e.x, e.y);
            out += text;
        }
        return out;
    }
};

TEST_F(OrvoPaintTest, PathElements) {
    // With the identity, points are stored as given. The case named "mapped" uses its own matrix
    // instead: (1,2) becomes 1*2+10 = 12 and 2*3+20 = 26, which shows that a path stores points
    // already transformed.
    const Matrix id;
    struct Case {
        const char* name;
        std::function<void(IPcl5Path&)> build;
        const char* elements;
    };
    // The flag after the matrix tells absolute from relative, and the last flag of a line or curve
    // is the pen. In the relative curve all three points are offsets from the current point
    // (10,10), not from one another: 1, 2 and 3 give 11, 12 and 13. A close records the start
    // point of its subpath, and a second close adds nothing.
    const Case cases[] = {
        {"moves collapse", [&](IPcl5Path& p) { p.moveTo({1, 1}, id, true), p.moveTo({2, 3}, id, true); }, "0(2,3) "},
        {"pen-up line is a move", [&](IPcl5Path& p) { p.lineTo({4, 5}, id, true, false); }, "0(4,5) "},
        {"relative curve from one point",
         [&](IPcl5Path& p) { p.moveTo({10, 10}, id, true), p.curveTo({1, 0}, {2, 0}, {3, 0}, id, false, true); },
         "0(10,10) 3(11,10) 3(12,10) 3(13,10) "},
        {"close once",
         [&](IPcl5Path& p) { p.moveTo({0, 0}, id, true), p.lineTo({5, 0}, id, true, true), p.closePath(), p.closePath(); },
         "0(0,0) 2(5,0) 1(0,0) "},
        {"mapped", [&](IPcl5Path& p) { p.moveTo({1, 2}, Matrix(2, 0, 0, 3, 10, 20), true); }, "0(12,26) "},
        {"rectangle",
         [&](IPcl5Path& p) { p.addRectangle({0, 0}, {4, 2}, id, true, true); }, "0(0,0) 2(4,0) 2(4,2) 2(0,2) 1(0,0) "},
    };
    for (const Case& c : cases) {
        // A fresh path for each case, since elements pile up and a leftover current point would
        // change what a relative or pen-up call does.
        KPL::CRCObjectSingle<CPcl5Path> p(f());
        c.build(p);
        EXPECT_EQ(elements(p), c.elements) << c.name;
    }
    // A relative line needs a current point even with the pen up, whereas the absolute pen-up line
    // in the table starts a path by itself. Closing an empty path or asking for its bounds is an
    // error too, not a silent no-op or an empty rectangle.
    KPL::CRCObjectSingle<CPcl5Path> empty(f());
    EXPECT_EQ(errorCodeOf([&] { empty.lineTo({1, 1}, id, false, false); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { empty.closePath(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { empty.getBounds(false); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { IPcl5Path::create(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // The return to the subpath's start is judged with a tolerance: (9,5) is away from (5,5), but
    // (5.000001,5), a millionth off, counts as back at the start.
    KPL::CRCObjectSingle<CPcl5Path> back(f());
    back.moveTo({5, 5}, id, true);
    back.lineTo({9, 5}, id, true, true);
    EXPECT_FALSE(back.isAtSubpathStart());
    back.lineTo({5.000001, 5}, id, true, true);
    EXPECT_TRUE(back.isAtSubpathStart());
    // The stored point comes back through the inverse of the given matrix: (5.000001 - 1) / 2 =
    // 2.0000005 and (5 - 1) / 2 = 2.
    const Point cp = back.getCurrentPoint(Matrix(2, 0, 0, 2, 1, 1));
    EXPECT_NEAR(cp.x, 2.0000005, 1e-9);
    EXPECT_DOUBLE_EQ(cp.y, 2);

    KPL::CRCObjectSingle<CPcl5Path> lone(f());
    lone.moveTo({-5, -5}, id, true);
    lone.lineTo({1, 1}, id, true, false);  // a second move: the first is replaced
    // This move replaces the pen-up one at (1,1). The close that follows fixes it in the path, so
    // the later move to (2,2) starts a new subpath instead of replacing it.
    lone.moveTo({-50, -50}, id, true);
    lone.closePath();
    lone.moveTo({2, 2}, id, true);
    lone.lineTo({3, 4}, id, true, true);
    // With false the bounds take in the closed subpath that is only a move, hence x = -50. With
    // true only drawn parts count: the line from (2,2) to (3,4), so x = 2, width 1 and height 2.
    const KPL::RectTmpl<double> all = lone.getBounds(false), drawn = lone.getBounds(true);
    EXPECT_EQ(all.x, -50);
    EXPECT_EQ(drawn.x, 2);
    EXPECT_EQ(drawn.width, 1);
    EXPECT_EQ(drawn.height, 2);
}

TEST_F(OrvoPaintTest, PathGeometries) {
    KPL::CRCObjectSingle<CPcl5Path> rect(f());
    // Stored doubled, as (20,20) to (60,40). Asking for the geometry under the same matrix undoes
    // the doubling, which is why the dump below shows 10,10 to 30,20 again.
    rect.addRectangle({10, 10}, {30, 20}, Matrix(2, 0, 0, 2, 0, 0), true, true);
    // A matrix that collapses everything to one point has no inverse, so there is no way back to
    // the caller's units. The answer is a null geometry, not an error, and callers have to test
    // for it.
    EXPECT_FALSE(rect.getGeometry(Matrix(0, 0, 0, 0, 1, 1), 1, false, false));
    // One rectangle: the rectangle geometry, in the caller's units.
    KPL::shared_ptr<KPL::IDOMPathGeometry> asRect = rect.getGeometry(Matrix(2, 0, 0, 2, 0, 0), 1, false, true);
    ASSERT_TRUE(asRect);
    EXPECT_TRUE(asRect->getClassID() == KPL::DOMClassID::CDOMRectPathGeometry);
    EXPECT_EQ(dumpGeometry(asRect), "Path blend=0 data=\"F1 M 10,10 L 30,10 30,20 10,20 Z\"\n");
    // Not closed: the points list stays when a closed rectangle is asked for.
    KPL::CRCObjectSingle<CPcl5Path> open(f());
    // The last line returns to (0,0), but no close element is recorded. Coming back to the start
    // is therefore not enough to be given the rectangle geometry.
    open.moveTo({0, 0}, Matrix(), true);
    open.lineTo({4, 0}, Matrix(), true, true);
    open.lineTo({4, 2}, Matrix(), true, true);
    open.lineTo({0, 2}, Matrix(), true, true);
    open.lineTo({0, 0}, Matrix(), true, true);
    KPL::shared_ptr<KPL::IDOMPathGeometry> openGeometry = open.getGeometry(Matrix(), 1, false, true);
    ASSERT_TRUE(openGeometry);
    EXPECT_FALSE(openGeometry->getClassID() == KPL::DOMClassID::CDOMRectPathGeometry);
    KPL::CRCObjectSingle<CPcl5Path> tri(f());
    tri.moveTo({0, 0}, Matrix(), true);
    tri.lineTo({10.7, -0.2}, Matrix(), true, true);
    tri.curveTo({1.5, 1.5}, {2.5, 2.5}, {3.5, 3.5}, Matrix(), true, true);
    // The third argument snaps points to whole units by rounding down: 10.7 becomes 10 and -0.2
    // becomes -1, where rounding to nearest would give 11 and 0. Only end points move: the curve's
    // control point (1.5,1.5) stays, while its end (3.5,3.5) becomes (3,3).
    KPL::shared_ptr<KPL::IDOMPathGeometry> snapped = tri.getGeometry(Matrix(), 0, true, false);
    ASSERT_TRUE(snapped);
    const std::string dump = dumpGeometry(snapped);
    EXPECT_NE(dump.find("10,-1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("1.5,1.5"), std::string::npos) << dump;
    EXPECT_NE(dump.find("3,3"), std::string::npos) << dump;
}

// The line width serves as a marker that tells which state is current. The number given to a save
// is the tag by which an exchange finds the saved state.
TEST_F(OrvoPaintTest, SavedAndExchangedStates) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    p.state().getStrokeParams().lineWidth = 7;
    p.saveGraphicsState(5);
    p.state().getStrokeParams().lineWidth = 9;
    // No saved state has the tag 4, so the exchange answers false and leaves the current width at
    // 9.
    EXPECT_FALSE(p.exchangeGraphicsState(4, 6));
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 9);
    // The exchange swaps the current state with the saved one and gives the saved one the new tag.
    // Here 7 becomes current and 9 is kept under tag 6; the next call, from 6 to 5, swaps them
    // back, so the restore after it finds 7.
    EXPECT_TRUE(p.exchangeGraphicsState(5, 6));
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 7);
    EXPECT_TRUE(p.exchangeGraphicsState(6, 5));
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 9);
    p.restoreGraphicsState();
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 7);
    // The state saved at creation, then nothing.
    p.restoreGraphicsState();
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 1);
    // With no saved state left, both calls raise an error. An exchange thus answers false for an
    // unknown tag, but fails on an empty stack. Neither failure disturbs the current state, whose
    // width is still 1.
    EXPECT_EQ(errorCodeOf([&] { p.restoreGraphicsState(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { p.exchangeGraphicsState(1, 1); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(p.state().getStrokeParams().lineWidth, 1);
    // A saved state keeps its own copy of the current path.
    p.state().getPath()->moveTo({1, 1}, Matrix(), true);
    // If the saved state shared the path, the line added next would show up in it too. After the
    // restore there is one element, the move, so the copy was a real one.
    p.saveGraphicsState(2);
    p.state().getPath()->lineTo({2, 2}, Matrix(), true, true);
    p.restoreGraphicsState();
    EXPECT_EQ(p.state().getPath()->elements().size(), 1u);

    // Path numbers are not handed out again: after a is deleted the next number is still greater
    // than b, so a stale number gives an error instead of finding another path.
    const uint64_t a = p.newPath(), b = p.newPath();
    EXPECT_NE(a, b);
    EXPECT_TRUE(p.getPath(a));
    p.deletePath(a);
    EXPECT_EQ(errorCodeOf([&] { p.getPath(a); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_GT(p.newPath(), b);
}

TEST_F(OrvoPaintTest, ClipGroups) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    // 7200 units an inch: 75 a DOM unit.
    p.pushClipRectangle(0, 0, 7500, 7500);
    // Marks made under an unchanged clip gather in one group. These two fills share the first
    // group, and the pop and new push start another for the third fill, which gives the child
    // counts {2, 1}.
    p.fillRectangle(750, 750, 750, 750);
    p.fillRectangle(1500, 1500, 750, 750);
    p.popClipPath();
    p.pushClipRectangle(0, 0, 3750, 3750);
    p.fillRectangle(750, 750, 750, 750);
    EXPECT_TRUE(device.pageMarked());
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed = device.currentPage();
    std::vector<size_t> children;
    for (KPL::shared_ptr<KPL::IDOMNode> c = fixed->getFirstChild(); c; c = c->getNextSibling()) {
        ASSERT_TRUE(KPL::objectCast<KPL::IDOMGroup>(c)) << page(device);
        size_t n = 0;
        for (KPL::shared_ptr<KPL::IDOMNode> g = c->getFirstChild(); g; g = g->getNextSibling()) ++n;
        children.push_back(n);
    }
    EXPECT_EQ(children, (std::vector<size_t>{2, 1})) << page(device);
    // The page transform is 96 / 7200 = 1/75, printed with six digits as 0.0133333.
    const std::string dump = page(device);
    // The clip group carries the page transform once; the fills inside have none.
    EXPECT_NE(dump.find("matrix=[0.0133333 0 0 0.0133333 0 0]"), std::string::npos) << dump;

    // A pop with nothing pushed takes the latest saved state's clip without removing it.
    p.saveGraphicsState(3);
    while (!p.state().clipPaths().empty()) p.popClipPath();
    // The second pop succeeds like the first because the state saved under 3 is still on the stack
    // after it.
    EXPECT_TRUE(p.popClipPath());
    EXPECT_TRUE(p.popClipPath());
    // Two restores use up the state saved under 3 and the one saved at creation. Once the clips
    // are emptied as well, a pop has neither a pushed clip nor a saved state to turn to, and it
    // raises an error.
    p.restoreGraphicsState();
    p.restoreGraphicsState();
    while (!p.state().clipPaths().empty()) p.popClipPath();
    EXPECT_EQ(errorCodeOf([&] { p.popClipPath(); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(OrvoPaintTest, RopGroups) {
    struct Case {
        uint8_t rop;
        bool patternTransparent;
        double r, g, b;
        const char* shape;  // "plain" or the group's properties
    };
    // A group is needed only when the result depends on what lies beneath. Operation 160 is paint
    // AND destination: black paint gives black over anything, so a plain node will do, but red
    // needs the destination. Operation 90 is paint XOR destination and needs it too. Under 252 a
    // transparent pattern matters only for white paint, whose pixels leave the page as it was; red
    // has none of those.
    const Case cases[] = {
        {252, false, 1, 0, 0, "plain"},
        {240, false, 1, 0, 0, "plain"},
        {90, false, 1, 0, 0, "RopGroup=90"},
        {252, true, 1, 0, 0, "plain"},
        {252, true, 1, 1, 1, "RopGroup=252 PaintTransparent"},
        {160, false, 0, 0, 0, "plain"},
        {160, false, 1, 0, 0, "RopGroup=160"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.rop));
        // Each case gets its own device, because the operation and the transparency flag stay set,
        // and the checks read the page's first child.
        COrvoDevice device(f());
        COrvoPainter& p = device.painter();
        p.setRop(c.rop);
        p.setPatternTransparent(c.patternTransparent);
        p.state().setColor(rgb(c.r, c.g, c.b));
        KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f());
        // A path holds transformed points, so the rectangle has to go in through the state's
        // transformation to land where a mark of this state would.
        path->addRectangle({0, 0}, {750, 750}, p.state().getTransform(), true, true);
        p.fillPath(1, path);
        KPL::shared_ptr<KPL::IDOMNode> mark = device.currentPage()->getFirstChild();
        ASSERT_TRUE(mark);
        KPL::PValue v;
        if (std::string(c.shape) == "plain") {
            EXPECT_TRUE(KPL::objectCast<KPL::IDOMPathNode>(mark)) << page(device);
            EXPECT_FALSE(mark->getProperty("RopPaint", v));
            continue;
        }
        ASSERT_TRUE(KPL::objectCast<KPL::IDOMGroup>(mark)) << page(device);
        std::string shape;
        if (mark->getProperty("RopGroup", v)) shape += "RopGroup=" + std::to_string(v.getInt());
        if (mark->getProperty("PaintTransparent", v)) shape += " PaintTransparent";
        EXPECT_EQ(shape, c.shape);
        KPL::shared_ptr<KPL::IDOMPathNode> source = KPL::objectCast<KPL::IDOMPathNode>(mark->getFirstChild());
        KPL::shared_ptr<KPL::IDOMPathNode> paint = KPL::objectCast<KPL::IDOMPathNode>(mark->getLastChild());
        // First and last child would be the same node in a group of one, so the inequality proves
        // that there are two.
        ASSERT_TRUE(source && paint && source != paint);
        EXPECT_TRUE(source->getProperty("RopSource", v));
        // The first child is a black copy that gives the shape, and the last has the real paint.
        // Their order and the RopSource and RopPaint properties tell them apart.
        EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(source->getFill()));
        EXPECT_TRUE(paint->getProperty("RopPaint", v));
        // Brushes are compared as objects: the painter hands out one shared brush for a colour, so
        // the mark has to hold that very one.
        EXPECT_EQ(paint->getFill(), p.getSolidColorBrush(p.state().getColor()));
    }
    // A rectangle fill of a solid paint ignores pattern transparency, and leaves the flag set.
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    // The same white paint and flag that made a PaintTransparent group through fillPath in the
    // table give a plain node here.
    p.setPatternTransparent(true);
    p.state().setColor(rgb(1, 1, 1));
    p.fillRectangle(0, 0, 750, 750);
    EXPECT_TRUE(KPL::objectCast<KPL::IDOMPathNode>(device.currentPage()->getFirstChild())) << page(device);
    EXPECT_TRUE(p.getPatternTransparent());
    // A node that is both filled and stroked has no raster-operation form.
    KPL::shared_ptr<KPL::IDOMPathNode> both = KPL::objectCast<KPL::IDOMPathNode>(device.currentPage()->getFirstChild());
    // Operation 90 needs a group, as the table shows, and the group holds one source and one
    // paint. A node with a fill and a stroke does not fit that form and is refused with an error.
    both->setStroke(device.blackBrush());
    p.setRop(90);
    EXPECT_EQ(errorCodeOf([&] { p.applyRopToPath(both); }), KPL::KPL_ERR_PCL5);
}

TEST_F(OrvoPaintTest, Strokes) {
    struct Case {
        double width;
        uint8_t join, startCap;
        double thickness;
        int32_t domJoin;
        std::vector<double> dashes;
    };
    // Thickness has a floor of 1, and dashes are given in multiples of the thickness after that
    // floor. Width 4 turns {2, 1} into {0.5, 0.25}; width 0.25 is drawn as 1 and keeps {2, 1},
    // where dividing by 0.25 would give {8, 4}. Join 12 takes its shape from the start cap: cap 1
    // gives DOM join 2, the same as join 1, and cap 0 gives 1.
    const Case cases[] = {
        {0.25, 0, 0, 1, 0, {2, 1}},
        {4, 0, 0, 4, 0, {0.5, 0.25}},
        {1, 12, 1, 1, 2, {2, 1}},
        {1, 12, 0, 1, 1, {2, 1}},
        {1, 11, 0, 1, 1, {2, 1}},
        {1, 1, 0, 1, 2, {2, 1}},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        COrvoPainter& p = device.painter();
        p.state().getStrokeParams().lineWidth = c.width;
        p.state().getStrokeParams().join = c.join;
        p.state().getStrokeParams().startCap = c.startCap;
        p.state().getStrokeParams().dashArray = {2, 1};
        KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f());
        path->moveTo({0, 0}, p.state().getTransform(), true);
        path->lineTo({7500, 0}, p.state().getTransform(), true, true);
        p.strokePath(path);
        KPL::shared_ptr<KPL::IDOMPathNode> node =
            KPL::objectCast<KPL::IDOMPathNode>(device.currentPage()->getFirstChild());
        ASSERT_TRUE(node) << page(device);
        EXPECT_EQ(node->getStrokeThickness(), c.thickness) << c.width;
        EXPECT_EQ(node->getStrokeLineJoin(), c.domJoin) << int(c.join);
        const KPL::DOMDashArray& d = node->getStrokeDashArray();
        // Exact comparison works here, since 2/4 and 1/4 have exact binary values.
        EXPECT_EQ(std::vector<double>(d.data(), d.data() + d.size()), c.dashes) << c.width;
    }
    COrvoDevice device(f());
    device.painter().state().getStrokeParams().startCap = 7;
    KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f());
    path->moveTo({0, 0}, Matrix(), true);
    EXPECT_EQ(errorCodeOf([&] { device.painter().strokePath(path); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(OrvoPaintTest, PatternBrushes) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    // Kinds other than colour and pattern paint white.
    for (int32_t kind : {1, 2, 3, 5}) {
        Pcl5PaintRecord other;
        other.kind = kind;
        p.state().setPaint(other);
        EXPECT_EQ(p.state().getFillBrush(), device.whiteBrush()) << kind;
    }
    p.state().setPaint(Pcl5PaintRecord());
    EXPECT_EQ(p.state().getFillBrush(), p.getSolidColorBrush(p.state().getColor()));
    EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(p.state().getFillBrush()));

    // Static storage keeps the bytes valid for as long as a stream or image may read them.
    static const uint8_t cells[8] = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0};
    // The same eight bytes serve both depths: at 8 bits they are one row of eight pixels, at 1 bit
    // eight rows of eight.
    auto image = [&](uint8_t bits) -> KPL::shared_ptr<KPL::IDOMImage> {
        KPL::shared_ptr<KPL::IInputStream> data = KPL::IInputStream::createFromMemory(f(), cells, 8, true, false);
        return KPL::IDOMPCLImage::create(f(), data, KPL::IDOMColorSpaceDeviceGray::create(f()), bits, 8, bits == 8 ? 1 : 8,
                                         1, 0);
    };
    Pcl5PaintRecord paint;
    // The state's pattern brush of the record as it stands.
    auto patternBrush = [&](const Matrix& m, bool background) {
        p.state().setPaint(paint);
        return p.state().patternBrush(m, background);
    };
    paint.kind = 4;
    paint.image = image(8);
    paint.bitsPerComponent = 8;
    paint.width = 8;
    paint.height = 1;
    paint.referenceX = 10;
    paint.referenceY = 20;
    const Matrix identity;
    KPL::shared_ptr<KPL::IDOMBrush> a = patternBrush(identity, true);
    KPL::shared_ptr<KPL::IDOMBrush> b = patternBrush(identity, true);
    // Equal matrices over equal images share one brush.
    EXPECT_EQ(a, b);
    EXPECT_EQ(p.patternBrushesMade(), 1u);
    auto* tiling = dynamic_cast<KPL::IDOMTilingPatternBrush*>(a.get());
    ASSERT_TRUE(tiling);
    // 300 dpi cells at 600 dpi: two device units a pixel, from the reference point.
    EXPECT_EQ(tiling->getBrushTransform(), Matrix(2, 0, 0, 2, 10, 20));
    // The cell scale is the whole part of 600 over the resolution: 600/300 = 2, but 600/400 = 1.5
    // becomes 1.
    paint.xResolution = paint.yResolution = 400;
    EXPECT_EQ(dynamic_cast<KPL::IDOMTilingPatternBrush*>(patternBrush(identity, true).get())->getBrushTransform(),
              Matrix(1, 0, 0, 1, 10, 20));
    // The quarter turn is applied to the cell about the reference point, so the translation stays
    // (10,20).
    paint.rotation = 90;
    EXPECT_EQ(dynamic_cast<KPL::IDOMTilingPatternBrush*>(patternBrush(identity, true).get())->getBrushTransform(),
              Matrix(0, 1, -1, 0, 10, 20));
    // Under another transformation the brush maps back through its inverse.
    paint.rotation = 0;
    // The inverse of a halving doubles everything: the 400 dpi scale of 1 becomes 2 and the
    // reference point (10,20) becomes (20,40).
    const Matrix half(0.5, 0, 0, 0.5, 0, 0);
    EXPECT_EQ(dynamic_cast<KPL::IDOMTilingPatternBrush*>(patternBrush(half, true).get())->getBrushTransform(),
              Matrix(2, 0, 0, 2, 20, 40));
    // Four brushes for five requests: 300 dpi, 400 dpi, 400 dpi turned, and 400 dpi under the
    // halving. The repeated first request added none.
    EXPECT_EQ(p.patternBrushesMade(), 4u);

    // A 1-bit pattern is a mask of the colour, built afresh, with white behind it on fills only.
    paint.image = image(1);
    paint.bitsPerComponent = 1;
    paint.width = paint.height = 8;
    // Counts the nodes in a tile's visual. A brush that is not a tiling one gives 0, so a wrong
    // kind of brush fails the comparison instead of crashing.
    auto cellsOf = [](const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        size_t n = 0;
        auto* t = dynamic_cast<KPL::IDOMTilingPatternBrush*>(brush.get());
        for (KPL::shared_ptr<KPL::IDOMNode> c = t ? t->getVisual()->getFirstChild() : nullptr; c; c = c->getNextSibling())
            ++n;
        return n;
    };
    KPL::shared_ptr<KPL::IDOMBrush> fill = patternBrush(identity, true), glyph = patternBrush(identity, false);
    EXPECT_EQ(cellsOf(fill), 2u);
    EXPECT_EQ(cellsOf(glyph), 1u);
    // An equal request gives a different object, unlike the 8-bit pattern above, which is shared.
    EXPECT_NE(fill, patternBrush(identity, true));
    // A pattern without cells paints white.
    paint.width = 0;
    EXPECT_EQ(patternBrush(identity, true), device.whiteBrush());
}

// Small cells are laid as tiles of whole cells, up to 256 pixels a side:
// the renderer draws a pattern cell by cell. The tile repeats the cell.
TEST_F(OrvoPaintTest, SmallPatternCellsAreTiledWhole) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    // A 5 x 3 cell of 1 bit (rows padded to a byte) and a 10 x 300 cell of 8 bits.
    struct Case {
        uint8_t bits;
        uint32_t width, height, across, down;
    };
    // The repeat count is the whole part of 256 over the cell's side, and at least 1. A width of 5
    // goes 51 times (255 pixels), a height of 3 goes 85 times (255), a width of 10 goes 25 times
    // (250), and a height of 300 is already beyond 256, so it is laid once.
    for (const Case& c : {Case{1, 5, 3, 51, 85}, Case{8, 10, 300, 25, 1}}) {
        SCOPED_TRACE(int(c.bits));
        const uint32_t stride = c.bits == 1 ? 1 : c.width;
        std::vector<uint8_t> cell(size_t(stride) * c.height);
        // In the 1-bit cell the mask 0xF8 keeps the five pixel bits and clears the three padding
        // bits. The rows differ: 0x5B gives 01011 and the next, 0xB6, gives 10110, so a tile that
        // repeats the wrong row is noticed.
        for (size_t i = 0; i < cell.size(); ++i) cell[i] = uint8_t(c.bits == 1 ? (i * 0x5B) & 0xF8 : i * 37);
        KPL::shared_ptr<KPL::IInputStream> data =
            KPL::IInputStream::createFromMemory(f(), cell.data(), int32_t(cell.size()), true, false);
        Pcl5PaintRecord paint;
        paint.kind = 4;
        paint.image = KPL::IDOMPCLImage::create(f(), data, KPL::IDOMColorSpaceDeviceGray::create(f()), c.bits,
                                                c.width, c.height, 1, 0);
        paint.bitsPerComponent = c.bits;
        paint.width = int32_t(c.width);
        paint.height = int32_t(c.height);
        p.state().setPaint(paint);
        const KPL::shared_ptr<KPL::IDOMBrush> brush = p.state().patternBrush(Matrix(), false);
        auto* tiling = dynamic_cast<KPL::IDOMTilingPatternBrush*>(brush.get());
        ASSERT_TRUE(tiling);
        float sx = 0, sy = 0;
        tiling->getStep(sx, sy);
        EXPECT_EQ(sx, float(c.width * c.across));
        EXPECT_EQ(sy, float(c.height * c.down));
        KPL::shared_ptr<KPL::IDOMNode> node = tiling->getVisual()->getFirstChild();
        auto* path = dynamic_cast<KPL::IDOMPathNode*>(node.get());
        ASSERT_TRUE(path);
        KPL::shared_ptr<KPL::IDOMImage> tile;
        // A 1-bit pattern is painted through a mask and an 8-bit one as an image, so the tile is
        // looked for in both kinds of brush.
        if (auto* masked = dynamic_cast<KPL::IDOMMaskedBrush*>(path->getFill().get())) tile = masked->getImage();
        if (auto* image = dynamic_cast<KPL::IDOMImageBrush*>(path->getFill().get())) tile = image->getImage();
        ASSERT_TRUE(tile);
        KPL::shared_ptr<KPL::IImageFrame> frame = tile->getImageFrame(f());
        ASSERT_EQ(frame->getWidth(), c.width * c.across);
        ASSERT_EQ(frame->getHeight(), c.height * c.down);
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        size_t wrong = 0;
        for (uint32_t y = 0; y < frame->getHeight(); ++y) {
            // Scan lines come one after another, so the rows have to be read in order with one
            // read for each y.
            frame->readScanLine(row.data(), row.size());
            const uint8_t* from = cell.data() + size_t(y % c.height) * stride;
            for (uint32_t x = 0; x < frame->getWidth(); ++x) {
                // The leftmost pixel is the highest bit of its byte. Five does not divide eight,
                // so repeated cells start in the middle of bytes and have to be compared pixel by
                // pixel: x = 7 is the lowest bit of the tile's first byte and must equal pixel 2
                // of the cell, bit 5 of its byte.
                const uint32_t u = x % c.width;
                const int got = c.bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
                const int want = c.bits == 1 ? (from[u / 8] >> (7 - u % 8)) & 1 : from[u];
                wrong += got != want;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(OrvoPaintTest, MonochromePagesEndInGray) {
    for (bool color : {true, false}) {
        COrvoDevice device(f());
        device.painter().state().setColor(rgb(1, 0, 0));
        device.painter().fillRectangle(0, 0, 750, 750);
        // The flag is set after the red mark is already on the page. The turn to gray therefore
        // has to happen when the page is finished and reach marks made earlier.
        device.setColorPage(color);
        device.finishPage();
        // The next page starts in colour.
        EXPECT_TRUE(device.isColorPage());
        KPL::shared_ptr<KPL::IDOMFixedPage> page = device.takeCompletedPage();
        ASSERT_TRUE(page);
        const std::string dump(KPL::dumpDOMTree(page.get()));
        EXPECT_NE(dump.find(color ? "SolidColor(DeviceRGB)" : "SolidColor(DeviceGray)"), std::string::npos) << dump;
    }
}

TEST_F(OrvoPaintTest, SolidBrushCacheKeepsTheLatest256Colours) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    std::vector<KPL::shared_ptr<KPL::IDOMColor>> colours;
    // All the colours are distinct, and none is black or white, which have brushes of their own
    // outside this count.
    for (int i = 0; i < 257; ++i) colours.push_back(rgb((i + 1) / 300.0, 0.5, 0.25));
    std::vector<KPL::shared_ptr<KPL::IDOMBrush>> brushes;
    for (int i = 0; i < 256; ++i) brushes.push_back(p.getSolidColorBrush(colours[size_t(i)]));
    // The look-ups go in the order the colours were first used, so colour 0 is still the oldest
    // afterwards even if a look counts as a use.
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(p.solidBrushCached(colours[size_t(i)])) << i;
    // Colour 0 used again: colour 1 is now the least recently used.
    EXPECT_EQ(p.getSolidColorBrush(colours[0]), brushes[0]);
    // The 257th colour pushes out just one entry, colour 1. Colour 0 would have gone if the cache
    // dropped the first one added instead of the least recently used.
    p.getSolidColorBrush(colours[256]);
    EXPECT_TRUE(p.solidBrushCached(colours[0]));
    EXPECT_FALSE(p.solidBrushCached(colours[1]));
    EXPECT_TRUE(p.solidBrushCached(colours[2]));
    // The old brush is still held in the vector, so its address cannot be taken by the new one,
    // and the inequality proves that a second brush was built.
    EXPECT_NE(p.getSolidColorBrush(colours[1]), brushes[1]);
    // DeviceRGB black and white are the device's gray brushes.
    EXPECT_EQ(p.getSolidColorBrush(rgb(0, 0, 0)), device.blackBrush());
    EXPECT_EQ(p.getSolidColorBrush(rgb(1, 1, 1)), device.whiteBrush());
    EXPECT_EQ(errorCodeOf([&] { p.getSolidColorBrush(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST_F(OrvoPaintTest, CapAndJoinCodesBecomeTheDomOnes) {
    // The numbers are not passed straight through: cap codes 1 and 2 become DOM caps 2 and 1, and
    // code 10 becomes 3.
    struct Case {
        uint8_t cap;
        int32_t domCap;
    } const caps[] = {{0, 0}, {1, 2}, {2, 1}, {10, 3}};
    struct JoinCase {
        uint8_t join;
        int32_t domJoin;
    } const joins[] = {{0, 0}, {10, 0}, {2, 1}, {11, 1}, {1, 2}};
    // Returns the first mark on the page, so it has to be given a device on which nothing has been
    // drawn.
    auto stroke = [&](COrvoDevice& device) {
        KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f());
        path->moveTo({0, 0}, device.painter().state().getTransform(), true);
        path->lineTo({7500, 0}, device.painter().state().getTransform(), true, true);
        device.painter().strokePath(path);
        return KPL::objectCast<KPL::IDOMPathNode>(device.currentPage()->getFirstChild());
    };
    for (const Case& c : caps) {
        SCOPED_TRACE(int(c.cap));
        // Each of the three caps read on its own.
        for (int which = 0; which < 3; ++which) {
            COrvoDevice device(f());
            // The conditional below yields the field itself, so the assignment changes just the
            // chosen cap and the other two keep their defaults.
            Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
            (which == 0 ? s.startCap : which == 1 ? s.endCap : s.dashCap) = c.cap;
            KPL::shared_ptr<KPL::IDOMPathNode> node = stroke(device);
            ASSERT_TRUE(node);
            EXPECT_EQ(which == 0 ? node->getStrokeStartLineCap()
                      : which == 1 ? node->getStrokeEndLineCap()
                                   : node->getStrokeDashCap(),
                      c.domCap)
                << which;
        }
    }
    for (const JoinCase& c : joins) {
        SCOPED_TRACE(int(c.join));
        COrvoDevice device(f());
        device.painter().state().getStrokeParams().join = c.join;
        KPL::shared_ptr<KPL::IDOMPathNode> node = stroke(device);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->getStrokeLineJoin(), c.domJoin);
    }
    // Codes off the tables are refused: an end cap, a dash cap, a join.
    for (int which = 0; which < 3; ++which) {
        COrvoDevice device(f());
        // Code 3 is in neither table, although 3 is a valid DOM cap.
        Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
        (which == 0 ? s.endCap : which == 1 ? s.dashCap : s.join) = 3;
        EXPECT_EQ(errorCodeOf([&] { stroke(device); }), KPL::KPL_ERR_UNDEFINED) << which;
        // The codes are checked before anything is laid, so a refused stroke leaves the page
        // empty.
        EXPECT_FALSE(device.currentPage()->getFirstChild()) << which;
    }
}

// These tests work on the graphics state itself, either made by its own factory functions or taken
// from a device's painter.
class Pcl5GraphicsStateTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IDOMColor> rgb(double r, double g, double b) {
        return KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0, r, g, b);
    }
    // A 1-bit 8 x 8 pattern record at 300 dpi from (10, 20).
    Pcl5PaintRecord pattern() {
        static const uint8_t cells[8] = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0};
        // Each call makes a new stream and image over the same bytes. Two records from here are
        // therefore equal in content without sharing an image object, which is what the
        // brush-sharing test needs.
        KPL::shared_ptr<KPL::IInputStream> data = KPL::IInputStream::createFromMemory(f(), cells, 8, true, false);
        Pcl5PaintRecord p;
        p.kind = 4;
        p.image = KPL::IDOMPCLImage::create(f(), data, KPL::IDOMColorSpaceDeviceGray::create(f()), 1, 8, 8, 1, 0);
        p.bitsPerComponent = 1;
        p.width = p.height = 8;
        p.referenceX = 10;
        p.referenceY = 20;
        return p;
    }
    // Tells how a tile is built: 2 means white behind the cells, 1 the cells alone, and 0 a brush
    // that does not tile.
    static size_t cellsOf(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        size_t n = 0;
        auto* t = dynamic_cast<KPL::IDOMTilingPatternBrush*>(brush.get());
        for (KPL::shared_ptr<KPL::IDOMNode> c = t ? t->getVisual()->getFirstChild() : nullptr; c; c = c->getNextSibling())
            ++n;
        return n;
    }
};

TEST_F(Pcl5GraphicsStateTest, CreationResetAndFields) {
    COrvoDevice device(f());
    EXPECT_EQ(errorCodeOf([&] { pcl5_gstate_create_shared(nullptr, &device, 0, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { pcl5_gstate_create_shared(f(), nullptr, 0, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // The raw form hands over one reference.
    IPcl5GraphicsState* raw = pcl5_gstate_create(f(), &device, 2, nullptr);
    ASSERT_TRUE(raw);
    // The caller owns that single reference and has to release it, as is done below; the shared
    // form does this by itself.
    EXPECT_EQ(raw->getRefCount(), 1u);
    EXPECT_EQ(raw->getMode(), 2);
    raw->release();
    KPL::shared_ptr<IPcl5GraphicsState> s = pcl5_gstate_create_shared(f(), &device, 0, nullptr);
    // After the reset: the fill brush is the device's brush for black; 1/12 and 0.16.
    EXPECT_TRUE(COrvoPainter::isBlackSolidBrush(s->getFillBrush()));
    EXPECT_EQ(s->getFillBrush(), device.painter().getSolidColorBrush(s->getColor()));
    EXPECT_TRUE(s->getTransform() == IPcl5GraphicsState::kTransformation);
    // 7200 units an inch over 12 are 600 device units, and 600 times 0.16 are the DOM's 96.
    EXPECT_TRUE(s->getPageTransform() == Matrix(1.0 / 12 * 0.16, 0, 0, 1.0 / 12 * 0.16, 0, 0));
    EXPECT_EQ(s->getStrokeParams().miterLimit, 10.0);
    // The reset keeps the dash array and its mode.
    s->getStrokeParams().dashArray = {3, 1};
    s->getStrokeParams().dashMode = 2;
    s->getStrokeParams().lineWidth = 5;
    // The line width goes back to 1, while the dashes set above stay. Code that wants solid lines
    // after a reset has to clear them itself.
    s->reset();
    EXPECT_EQ(s->getStrokeParams().dashArray, (std::vector<double>{3, 1}));
    EXPECT_EQ(s->getStrokeParams().dashMode, 2);
    EXPECT_EQ(s->getStrokeParams().lineWidth, 1.0);
    // Paths: a missing one is refused; the saved stack answers none when empty.
    EXPECT_EQ(errorCodeOf([&] { s->setPath(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Holding the first path keeps its address in use, so the comparison after newPath cannot
    // match by chance.
    const KPL::shared_ptr<IPcl5Path> first = s->getPath();
    s->newPath();
    EXPECT_NE(s->getPath(), first);
    EXPECT_FALSE(s->popPath());
    EXPECT_FALSE(s->topPath());
    // The saved paths are a stack: the current path, pushed last, comes off first, then the first
    // one, and after that a null answer and no error.
    s->pushPath(first);
    s->pushPath(s->getPath());
    EXPECT_EQ(s->getSavedPaths().size(), 2u);
    EXPECT_EQ(s->topPath(), s->getPath());
    EXPECT_EQ(s->popPath(), s->getPath());
    EXPECT_EQ(s->popPath(), first);
    EXPECT_FALSE(s->popPath());
    // The font: none is refused on read and on write.
    EXPECT_EQ(errorCodeOf([&] { s->getFont(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { s->setFont(nullptr, Matrix()); }), KPL::KPL_ERR_UNDEFINED);
    // Points: through the transformation, without its translation for a vector; back through its inverse.
    s->setTransform(Matrix(2, 0, 0, 4, 10, 20));
    // A point goes to 1*2+10 = 12 and 1*4+20 = 24. A vector leaves out the translation and goes to
    // (2,4).
    EXPECT_EQ(s->transformPoint(1, 1, false), Point(12, 24));
    EXPECT_EQ(s->transformPoint(1, 1, true), Point(2, 4));
    EXPECT_EQ(s->inverseTransformPoint(12, 24, false), Point(1, 1));
    EXPECT_EQ(s->inverseTransformPoint(2, 4, true), Point(1, 1));
    // The determinant is 1*4 - 2*2 = 0, so there is no inverse. The answer is (0,0) and not an
    // error, which a caller cannot tell from a real origin.
    s->setTransform(Matrix(1, 2, 2, 4, 5, 5));
    EXPECT_EQ(s->inverseTransformPoint(7, 9, false), Point(0, 0));
    // concatTransform: the given matrix first, then the transformation.
    s->setTransform(Matrix(2, 0, 0, 2, 0, 0));
    // The shift by 3 is applied first and then doubled, hence 6; the other order would leave it at
    // 3.
    s->concatTransform(Matrix(1, 0, 0, 1, 3, 0));
    EXPECT_TRUE(s->getTransform() == Matrix(2, 0, 0, 2, 6, 0));
}

TEST_F(Pcl5GraphicsStateTest, BrushesFollowTheirSourcesNotTheMarks) {
    COrvoDevice device(f());
    COrvoPainter& painter = device.painter();
    // A reference to the painter's own state, so the fills below paint with what is set here.
    IPcl5GraphicsState& s = painter.state();
    // One brush for marks in one colour: fills in a row share it, an equal colour keeps it.
    s.setColor(rgb(1, 0, 0));
    const KPL::shared_ptr<KPL::IDOMBrush> red = s.getFillBrush();
    painter.fillRectangle(0, 0, 100, 100);
    painter.fillRectangle(200, 0, 100, 100);
    s.setColor(rgb(1, 0, 0));
    EXPECT_EQ(s.getFillBrush(), red);
    // A pattern paint: one tiling brush for every mark until the paint or the transformation changes.
    s.setPaint(pattern());
    const KPL::shared_ptr<KPL::IDOMBrush> fill = s.getFillBrush();
    // Read after the fill brush has been fetched, so its making is already counted and later marks
    // should add nothing. A 1-bit brush is built afresh when asked for directly, as PatternBrushes
    // shows; here the state has to keep the one it has.
    const size_t made = painter.patternBrushesMade();
    painter.fillRectangle(0, 0, 100, 100);
    painter.fillRectangle(200, 0, 100, 100);
    s.setPaint(pattern());  // the same record over an equal image
    EXPECT_EQ(s.getFillBrush(), fill);
    EXPECT_EQ(painter.patternBrushesMade(), made);
    // The fill brush has white behind the 1-bit cells; the glyph brush has not.
    EXPECT_EQ(cellsOf(fill), 2u);
    const KPL::shared_ptr<KPL::IDOMBrush> glyph = s.getGlyphBrush();
    EXPECT_EQ(cellsOf(glyph), 1u);
    // setTransform rebuilds the fill brush and leaves the glyph brush.
    s.setTransform(Matrix(0.5, 0, 0, 0.5, 0, 0));
    EXPECT_NE(s.getFillBrush(), fill);
    EXPECT_EQ(s.getGlyphBrush(), glyph);
    // The glyph brush: the font matrix, then the transformation, its second row negated.
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    registry->selectByCharacteristics(criteria, 300);
    // The halving is still in force, so the font matrix gives 3 * 0.5 = 1.5, and the negated
    // second row gives -1.5.
    s.setFont(registry->getFont(criteria.selectedFont), Matrix(3, 0, 0, 3, 0, 0));
    EXPECT_NE(s.getGlyphBrush(), glyph);
    // Cell pixels (2 device units at 600 dpi) from the reference point, mapped back through M = (1.5, 0, 0, -1.5).
    auto* tiling = dynamic_cast<KPL::IDOMTilingPatternBrush*>(s.getGlyphBrush().get());
    ASSERT_TRUE(tiling);
    const Matrix t = tiling->getBrushTransform();
    // The inverse turns the scale of 2 into 1.333 and -1.333, and the reference point (10,20) into
    // (6.667, -13.333). None of these is exact in binary, hence the tolerance.
    EXPECT_NEAR(t.xx, 2 / 1.5, 1e-12);
    EXPECT_NEAR(t.yy, -2 / 1.5, 1e-12);
    EXPECT_NEAR(t.dx, 10 / 1.5, 1e-12);
    EXPECT_NEAR(t.dy, -20 / 1.5, 1e-12);
    // A colour change rebuilds both; a clone shares them and copies the path.
    const KPL::shared_ptr<KPL::IDOMBrush> fillBefore = s.getFillBrush(), glyphBefore = s.getGlyphBrush();
    s.setColor(rgb(0, 0, 1));
    EXPECT_NE(s.getFillBrush(), fillBefore);
    EXPECT_NE(s.getGlyphBrush(), glyphBefore);
    KPL::shared_ptr<IPcl5GraphicsState> copy = s.clone();
    EXPECT_EQ(copy->getFillBrush(), s.getFillBrush());
    EXPECT_EQ(copy->getGlyphBrush(), s.getGlyphBrush());
    EXPECT_EQ(copy->getFont(), s.getFont());
    // The brushes may be shared because a change replaces them, but a path is added to in place: a
    // shared one would let the copy's drawing alter the original.
    EXPECT_NE(copy->getPath(), s.getPath());
    EXPECT_EQ(copy->getMode(), s.getMode());
}

TEST_F(Pcl5GraphicsStateTest, GlyphBrushKeepsTheTransformationOfItsLastSource) {
    // The glyph brush is made when the colour, paint or font is set, under the transformation of that moment: a
    // later transformation does not move its cells, the next colour, paint or font does.
    COrvoDevice device(f());
    IPcl5GraphicsState& s = device.painter().state();
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    registry->selectByCharacteristics(criteria, 300);
    const KPL::shared_ptr<CPcl5Font> font = registry->getFont(criteria.selectedFont);
    // With an identity font matrix, the glyph brush's scale depends on the transformation alone.
    s.setFont(font, Matrix(1, 0, 0, 1, 0, 0));
    s.setTransform(Matrix(2, 0, 0, 2, 0, 0));
    s.setPaint(pattern());
    s.setTransform(Matrix(4, 0, 0, 4, 0, 0));
    // Gives 0 when the brush is not a tiling one, which matches none of the expected scales.
    auto scaleOf = [&] {
        auto* tiling = dynamic_cast<KPL::IDOMTilingPatternBrush*>(s.getGlyphBrush().get());
        return tiling ? tiling->getBrushTransform().xx : 0.0;
    };
    // Cells of 2 device units through the inverse of the transformation when the paint was set.
    EXPECT_NEAR(scaleOf(), 2.0 / 2, 1e-12);
    s.setTransform(Matrix(8, 0, 0, 8, 0, 0));
    EXPECT_NEAR(scaleOf(), 2.0 / 2, 1e-12);
    // Setting the same colour again takes the transformation of now.
    s.setColor(s.getColor());
    EXPECT_NEAR(scaleOf(), 2.0 / 8, 1e-12);
    s.setTransform(Matrix(4, 0, 0, 4, 0, 0));
    // The same font and matrix are enough to renew the glyph brush, now under the scale of 4: 2/4
    // = 0.5.
    s.setFont(font, Matrix(1, 0, 0, 1, 0, 0));
    EXPECT_NEAR(scaleOf(), 2.0 / 4, 1e-12);
    // The fill brush always follows the transformation.
    auto* fill = dynamic_cast<KPL::IDOMTilingPatternBrush*>(s.getFillBrush().get());
    ASSERT_TRUE(fill);
    EXPECT_NEAR(fill->getBrushTransform().xx, 2.0 / 4, 1e-12);
}

// A brush the caller made stands as the fill brush until it is taken back;
// then the paint's own is built again, not the caller's kept.
TEST_F(OrvoPaintTest, AFillBrushSetByTheCallerStandsUntilTakenBack) {
    COrvoDevice device(f());
    COrvoPainter& p = device.painter();
    const KPL::shared_ptr<KPL::IDOMBrush> own = p.state().getFillBrush();
    ASSERT_TRUE(COrvoPainter::isBlackSolidBrush(own));
    p.state().setFillBrush(device.whiteBrush());
    EXPECT_EQ(p.state().getFillBrush(), device.whiteBrush());
    // Null is not stored as the brush; it hands the choice back to the state's paint.
    p.state().setFillBrush(nullptr);
    // The rebuilt brush is the same object as before, because the painter shares one solid brush
    // for each colour it still holds.
    EXPECT_EQ(p.state().getFillBrush(), own);
}

}  // namespace
}  // namespace TulnOrvo::test
