// The PCL XL path: elements in page units through the CTM, moves merged,
// the current point, new paths, geometries with the inverse CTM, and the
// shapes: rectangles, ellipses, round rectangles that cross themselves,
// arcs with and without a direction, full-ellipse chords and pies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "domgroup.h"
#include "domshape.h"
#include "pxlpath.h"
#include "pxlstream.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using P = KPL::PointTmpl<double>;
using M = KPL::CTransformMatrix<double>;

// The elements as text: kind letter and the point, rounded to 1e-6.
std::string dump(const CPxlPath& path) {
    static const char kinds[] = "MZLCQAE";
    std::string out;
    for (const KPL::CDOMPointsListElement& e : path.elements()) {
        char buf[96];
        const double x = std::fabs(e.x) < 5e-7 ? 0 : e.x, y = std::fabs(e.y) < 5e-7 ? 0 : e.y;
        std::snprintf(buf, sizeof buf, "%s%c%.6g,%.6g", out.empty() ? "" : " ", kinds[e.type], x, y);
        out += buf;
    }
    return out;
}

std::string errorText(const std::function<void()>& fn, std::string* position = nullptr) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        if (position) *position = std::string(KPL::toUTF8SysString(e.getParameter(1)));
        if (e.getErrorCode() != 123) return "code " + std::to_string(e.getErrorCode());
        return std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "";
}

class PxlPathTest : public RootTest {
protected:
    CPxlPath fresh() {
        CPxlPath p;
        p.reset(f());
        return p;
    }
};

TEST_F(PxlPathTest, BuildingThroughTheCtm) {
    const M scale2(2, 0, 0, 2, 10, 0);
    CPxlPath p = fresh();
    EXPECT_EQ(errorText([&] { p.lineTo(P(1, 1), M()); }), "CurrentCursorUndefined");
    p.moveTo(P(1, 1), scale2);
    p.moveTo(P(2, 2), scale2);
    EXPECT_EQ(dump(p), "M14,4");
    p.lineTo(P(3, 2), scale2);
    p.moveToRel(P(1, 1), scale2);
    p.curveTo(P(0, 0), P(1, 0), P(1, 1), scale2);
    p.arcTo(P(0, 5), P(3, 1), true, false, scale2);
    p.closeSubPath();
    EXPECT_EQ(dump(p), "M14,4 L16,4 M18,6 C10,0 C12,0 C12,2 A6,2 A0,2 A10,10 Z0,0");
    EXPECT_EQ(p.getCurrentPoint(scale2), P(0, 5));
    // After a close the kept move is the current point, not the close's zeros.
    p.newPath();
    EXPECT_EQ(dump(p), "M10,10");
    EXPECT_TRUE(p.onlyMoves());
}

TEST_F(PxlPathTest, ArcRadiiUnderARotation) {
    const M quarter(0, 1, -1, 0, 0, 0);
    CPxlPath p = fresh();
    p.moveTo(P(0, 0), quarter);
    p.arcTo(P(4, 0), P(3, 1), false, true, quarter);
    EXPECT_EQ(dump(p), "M0,0 A1,3 A0,1 A0,4");
}

TEST_F(PxlPathTest, NewPathAndErrors) {
    CPxlPath p = fresh();
    p.newPath();
    EXPECT_EQ(dump(p), "");
    std::string position;
    EXPECT_EQ(errorText([&] { p.closeSubPath(); }, &position), "CurrentCursorUndefined");
    EXPECT_EQ(position, "0");
    EXPECT_EQ(errorText([&] { p.moveToRel(P(1, 1), M()); }), "CurrentCursorUndefined");
    EXPECT_EQ(errorText([&] { p.getCurrentPoint(M()); }), "CurrentCursorUndefined");
    EXPECT_EQ(errorText([&] { p.curveTo(P(), P(), P(), M()); }), "CurrentCursorUndefined");
    EXPECT_EQ(errorText([&] { p.arcTo(P(), P(), false, false, M()); }), "CurrentCursorUndefined");
    EXPECT_EQ(errorText([&] { p.reset(nullptr); }), "code 16");
    p.addRectangle(P(1, 2), P(3, 4), M());
    EXPECT_EQ(dump(p), "M1,2 L1,4 L3,4 L3,2 Z0,0");
    // A close keeps the current point at the last corner drawn.
    p.newPath();
    EXPECT_EQ(dump(p), "M3,2");
}

TEST_F(PxlPathTest, GeometryCarriesTheInverseCtm) {
    CPxlPath p = fresh();
    EXPECT_FALSE(p.makeGeometry(M()));
    const M ctm(2, 0, 0, 4, 10, 20);
    p.moveTo(P(0, 0), ctm);
    p.lineTo(P(5, 5), ctm);
    KPL::shared_ptr<KPL::IDOMPathGeometry> g = p.makeGeometry(ctm);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getTransform(), M(0.5, 0, 0, 0.25, -5, -5));
    EXPECT_EQ(g->getNumFigures(), 1u);
    // The end element made for the geometry is not left in the path.
    EXPECT_EQ(dump(p), "M10,20 L20,40");
    g = p.makeGeometry(M());
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->getTransform().isIdentity());
    // A CTM without an inverse gives no geometry rather than a wrong one.
    EXPECT_FALSE(p.makeGeometry(M(0, 0, 0, 0, 1, 1)));
}

TEST_F(PxlPathTest, Shapes) {
    struct Case {
        const char* name;
        std::function<void(CPxlPath&)> build;
        std::string elements;
    };
    const M id;
    const double box[4] = {300, 400, 100, 200};
    const double square[4] = {0, 0, 20, 10};
    const Case cases[] = {
        {"rectangle", [&](CPxlPath& p) { appendPxlRectangle(p, box, id); },
         "M100,200 L100,400 L300,400 L300,200 Z0,0 M300,400"},
        {"ellipse", [&](CPxlPath& p) { appendPxlEllipse(p, square, id); },
         "M20,5 A10,5 A0,0 A0,5 A10,5 A0,0 A20,5 M0,0"},
        {"round rectangle", [&](CPxlPath& p) { appendPxlRoundRectangle(p, square, P(4, 2), id); },
         "M0,1 L0,9 A2,1 A0,0 A2,10 L18,10 A2,1 A0,0 A20,9 L20,1 A2,1 A0,0 A18,0 L2,0 A2,1 A0,0 A0,1 Z0,0 M0,0"},
        // Corners larger than the box: the straight parts run backwards.
        {"crossing round rectangle", [&](CPxlPath& p) { appendPxlRoundRectangle(p, square, P(30, 2), id); },
         "M0,1 L0,9 A15,1 A0,0 A15,10 L5,10 A15,1 A0,0 A20,9 L20,1 A15,1 A0,0 A5,0 L15,0 A15,1 A0,0 A0,1 Z0,0 M0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlPath p = fresh();
        c.build(p);
        EXPECT_EQ(dump(p), c.elements);
    }
    CPxlPath p = fresh();
    EXPECT_FALSE(appendPxlRoundRectangle(p, square, P(-2, 4), id));
    EXPECT_FALSE(appendPxlRoundRectangle(p, square, P(2, -4), id));
    EXPECT_EQ(dump(p), "");
}

TEST_F(PxlPathTest, Arcs) {
    struct Case {
        const char* name;
        P start, end;
        bool directionGiven, clockwise;
        int shape;  // 0 arc, 1 chord, 2 pie
        std::string elements;
        bool largeArc;
    };
    // Box (0, 0)-(20, 10): centre (10, 5), radii (10, 5).
    const Case cases[] = {
        // Angle 0 to a quarter turn, no direction: d = 3/2 pi, large arc, sweep clear.
        {"quarter", P(15, 5), P(10, 9), false, false, 0, "M20,5 A10,5 A0,2 A10,10", true},
        {"quarter clockwise", P(15, 5), P(10, 9), true, true, 0, "M20,5 A10,5 A0,1 A10,10", false},
        {"quarter counter-clockwise", P(15, 5), P(10, 9), true, false, 0, "M20,5 A10,5 A0,2 A10,10", true},
        // A start at the centre counts as angle 0.
        {"from the centre", P(10, 5), P(0, 5), false, false, 0, "M20,5 A10,5 A0,0 A0,5", false},
        // Start and end on one ray: a full ellipse in two halves.
        {"full chord", P(12, 5), P(30, 5), false, false, 1, "M20,5 A10,5 A0,0 A0,5 A10,5 A0,0 A20,5 L20,5 M0,0", false},
        {"full pie", P(12, 5), P(30, 5), false, false, 2,
         "M20,5 A10,5 A0,0 A0,5 A10,5 A0,0 A20,5 L10,5 L20,5 M0,0", false},
        {"pie", P(15, 5), P(10, 9), false, false, 2, "M20,5 A10,5 A0,2 A10,10 L10,5 L20,5 M0,0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPxlPath p = fresh();
        CPxlArcParams arc;
        arc.start = c.start;
        arc.end = c.end;
        arc.box = {0, 0, 20, 10};
        arc.directionGiven = c.directionGiven;
        arc.clockwise = c.clockwise;
        if (c.shape == 0) appendEllipticalArc(p, arc, M());
        if (c.shape == 1) appendPxlChord(p, arc, M());
        if (c.shape == 2) appendPxlPie(p, arc, M());
        EXPECT_EQ(dump(p), c.elements);
        EXPECT_EQ(arc.largeArc, c.largeArc);
        EXPECT_EQ(arc.centre, P(10, 5));
        EXPECT_EQ(arc.radii, P(10, 5));
    }
    CPxlPath p = fresh();
    CPxlArcParams arc;
    arc.box = {0, 0, 20};
    EXPECT_EQ(errorText([&] { appendEllipticalArc(p, arc, M()); }), "code 17");
    EXPECT_EQ(dump(p), "");
}

TEST_F(PxlPathTest, ShapesAddOneRectanglePerSpan) {
    std::string bytes = "x";
    KPL::shared_ptr<KPL::IInputPushbackStream> input = KPL::IInputPushbackStream::create(
        f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
    input->open();
    KPL::shared_ptr<CPxlStream> stream = KPL::makeObject<CPxlStream>();
    stream->open(root, input, false);
    // Two x pairs in the first band, one in the second; the closing band adds nothing.
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::IDOMShape::create(f(), 96, KPL::RectTmpl<int>(2, 3, 4, 5));
    shape->unite(KPL::IDOMShape::create(f(), 96, KPL::RectTmpl<int>(10, 3, 2, 1)));
    CPxlPath p = fresh();
    p.addShape(shape, M(2, 0, 0, 2, 0, 0), *stream);
    EXPECT_EQ(dump(p), "M4,6 L4,8 L12,8 L12,6 Z0,0 M20,6 L20,8 L24,8 L24,6 Z0,0 M4,8 L4,16 L12,16 L12,8 Z0,0");
    // An empty shape adds nothing; no object, or one that is no shape, is refused.
    CPxlPath empty = fresh();
    empty.addShape(KPL::IDOMShape::create(f(), 96, KPL::RectTmpl<int>(0, 0, 0, 0)), M(), *stream);
    EXPECT_EQ(dump(empty), "");
    EXPECT_EQ(errorText([&] { empty.addShape(nullptr, M(), *stream); }), "No shape!");
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f(), M(), nullptr);
    EXPECT_EQ(errorText([&] { empty.addShape(group, M(), *stream); }), "No shape!");
}

}  // namespace
}  // namespace TulnOrvo::test
