// The path flattener: curves within one output pixel, the result's space, and
// the geometries it leaves alone.
#include <cmath>

#include "domstroker.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

using Pt = PointTmpl<double>;
using M = CTransformMatrix<double>;

// Evaluates the cubic directly from its Bernstein weights, independently of the flattener, so it
// can serve as the reference curve. At t = 0 and t = 1 the other weights vanish, giving p0 and p3.
Pt cubicAt(const Pt& p0, const Pt& p1, const Pt& p2, const Pt& p3, double t) {
    const double u = 1 - t;
    return {u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
            u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y};
}

// The shortest distance from p to any segment of the polyline. With fewer than two points the loop
// never runs and the result stays infinite, so every tolerance check against it fails.
double distanceToPolyline(const DOMPointVector& line, const Pt& p) {
    double best = INFINITY;
    for (uint32_t i = 0; i + 1 < line.size(); ++i) {
        const Pt &a = line[i], &b = line[i + 1];
        // len is the squared length, which is what the projection below divides by. A repeated
        // point makes it 0; t then stays 0 and the distance is taken to a itself.
        const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
        double t = len > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len : 0;
        // Keeps the nearest point on the segment rather than on its infinite line: for a = (0,0),
        // b = (10,0) and p = (13,4), t is 1.3, becomes 1, and the distance is 5.
        t = std::clamp(t, 0.0, 1.0);
        best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
    }
    return best;
}

TEST(FlattenTest, CurvesStayWithinTolerance) {
    const Pt cubics[][4] = {
        {{0, 0}, {0, 100}, {100, 100}, {100, 0}},
        {{0, 0}, {300, 50}, {-200, 50}, {100, 0}},  // a loop
        {{5, 5}, {5.1, 5.2}, {5.3, 5.1}, {5.5, 5}},  // tiny
        {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
    };
    for (const auto& c : cubics) {
        DOMPointVector line;
        flattenCubicToPoints(c[0], c[1], c[2], c[3], line);
        // Must stop the test on failure, since line[0] and back() below need points to read.
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line[0], c[0]);
        EXPECT_EQ(line.back(), c[3]);
        for (int i = 0; i <= 1000; ++i) EXPECT_LE(distanceToPolyline(line, cubicAt(c[0], c[1], c[2], c[3], i / 1000.0)), 1.0);
    }
}

class PathFlattenerTest : public DOMTest {};

TEST_F(PathFlattenerTest, GeometriesInOutputPixels) {
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromAbbreviatedSyntax(
        f(), "M 0,0 C 0,50 50,50 50,0 L 60,10 Z M 100,100 A 20,20 0 1 0 140,100", M(1, 0, 0, 1, 10, 0));
    g->setFillRule(1);
    shared_ptr<IDOMPathGeometry> flat;
    g->getFlattened(flat, f(), M(2, 0, 0, 2, 0, 0), 192);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->getFillRule(), 1);
    // The transform undoes the matrix and the resolution scale.
    EXPECT_EQ(flat->getTransform(), M(0.25, 0, 0, 0.25, 0, 0));
    DOMFigureVector figs = flat->getFigures();
    ASSERT_EQ(figs.size(), 2u);
    EXPECT_TRUE(figs[0]->isClosed());
    EXPECT_EQ(figs[0]->getStartPoint(), Pt(40, 0));  // (0 + 10) x 2 x 2
    // Covers the arc of the second figure as well as the Bezier. The unchecked casts below rely on
    // each segment being a poly-line.
    for (const auto& fig : figs)
        for (const auto& s : fig->getSegments()) ASSERT_EQ(getPathSegmentType(s.get()), 2u);
    // Within a pixel of the curve, in output pixels.
    const DOMPointVector& pts = dynamic_cast<IDOMPolyLineSegment*>(figs[0]->getSegments()[0].get())->getPoints();
    // The segment's points leave out the figure's start, so it is put in front; otherwise the
    // first chord would be missing.
    DOMPointVector line{figs[0]->getStartPoint()};
    for (const Pt& p : pts) line.push_back(p);
    for (int i = 0; i <= 200; ++i) {
        // The control points already include the geometry's own shift of 10; the factor 4 below is
        // matrix 2 times 192 / 96.
        const Pt q = cubicAt({10, 0}, {10, 50}, {60, 50}, {60, 0}, i / 200.0);
        EXPECT_LE(distanceToPolyline(line, {q.x * 4, q.y * 4}), 1.0);
    }
    // The lines keep their points (mapped) and stroked flags.
    const auto* tail = dynamic_cast<IDOMPolyLineSegment*>(figs[0]->getSegments()[1].get());
    // (60 + 10) x 4 = 280 and 10 x 4 = 40.
    EXPECT_EQ(tail->getPoints()[0], Pt(280, 40));
}

TEST_F(PathFlattenerTest, WhatIsLeftAlone) {
    shared_ptr<IDOMPathGeometry> lines =
        IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "M 0,0 L 10,0 10,10", M(1, 0, 0, 1, 5, 5));
    shared_ptr<IDOMPathGeometry> flat;
    flattenPathGeometry(flat, lines, M(3, 0, 0, 3, 0, 0), 96, f());
    EXPECT_EQ(flat->getTransform(), M(1, 0, 0, 1, 5, 5));  // the simplified source itself
    // A degenerate matrix: the transform is the matrix with the scale.
    shared_ptr<IDOMPathGeometry> curve = IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "M 0,0 Q 5,5 10,0", {});
    flattenPathGeometry(flat, curve, M(0, 0, 0, 0, 1, 1), 192, f());
    // With a zero linear part there is no inverse to hand back. The translation 1 is scaled by 192
    // / 96 to 2.
    EXPECT_EQ(flat->getTransform(), M(0, 0, 0, 0, 2, 2));
    expectKPLError([&] { flattenPathGeometry(flat, curve, {}, 0, f()); }, 16, nullptr,
                   "common\\libstroker\\pathflattener");
    expectKPLError([&] { flattenPathGeometry(flat, nullptr, {}, 96, f()); }, 16);
    expectKPLError([&] { flattenPathGeometry(flat, curve, {}, 96, nullptr); }, 2);
}

}  // namespace
}  // namespace KPL::test
