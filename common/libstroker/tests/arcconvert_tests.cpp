// Arc and Bezier conversions and the type codes.
#include <cmath>

#include "domstroker.h"
#include "dompage.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

using Pt = PointTmpl<double>;
using M = CTransformMatrix<double>;

class ConversionTest : public DOMTest {};

TEST_F(ConversionTest, ArcsSplitAtQuarterTurns) {
    DOMPointVector pts;
    // Half circle starting on an axis: two pieces with the fixed handle factor.
    ASSERT_EQ(tulnPSArcToBezierPoints({0, 0}, 10, 0, 180, false, {}, pts), 0);
    ASSERT_EQ(pts.size(), 6u);
    EXPECT_NEAR(pts[0].x, 10, 1e-12);
    EXPECT_NEAR(pts[0].y, 5.522847498666668, 1e-8);
    EXPECT_NEAR(pts[5].x, -10, 1e-9);
    // Starting at 45 degrees: three pieces.
    pts.clear();
    ASSERT_EQ(tulnPSArcToBezierPoints({0, 0}, 10, 45, 225, false, {}, pts), 0);
    EXPECT_EQ(pts.size(), 9u);
    // Decreasing angles run the other way round.
    pts.clear();
    ASSERT_EQ(tulnPSArcToBezierPoints({0, 0}, 10, 90, 0, true, {}, pts), 0);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_NEAR(pts[2].x, 10, 1e-9);
    pts.clear();
    EXPECT_EQ(tulnPSArcToBezierPoints({0, 0}, INFINITY, 0, 90, false, {}, pts), -1);
}

TEST_F(ConversionTest, EndpointArcs) {
    Pt c;
    double r, a1, a2;
    bool dec, line;
    M m;
    convertXPSArcToPSArc({0, 0}, {0, 0}, 5, 5, 0, false, true, c, r, a1, a2, dec, m, line);
    EXPECT_TRUE(line);
    convertXPSArcToPSArc({0, 0}, {10, 0}, 0, 5, 0, false, true, c, r, a1, a2, dec, m, line);
    EXPECT_TRUE(line);
    // Radii too small to reach the end are enlarged: the centre lies midway.
    convertXPSArcToPSArc({0, 0}, {10, 0}, 1, 1, 0, false, true, c, r, a1, a2, dec, m, line);
    EXPECT_FALSE(line);
    EXPECT_NEAR(c.x, 5, 1e-9);
    EXPECT_NEAR(c.y, 0, 1e-9);
    EXPECT_NEAR(r, 5, 1e-9);
    EXPECT_NEAR(std::fabs(a2 - a1), 180, 1e-9);
    // Unequal radii map the unit circle.
    convertXPSArcToPSArc({0, 0}, {20, 0}, 10, 5, 0, false, true, c, r, a1, a2, dec, m, line);
    EXPECT_EQ(r, 1);
    EXPECT_NEAR(m.xx, 10, 1e-12);
    EXPECT_NEAR(m.yy, 5, 1e-12);
}

TEST_F(ConversionTest, QuadraticsAndCubics) {
    shared_ptr<IDOMPolyQuadraticBezierSegment> q =
        IDOMPolyQuadraticBezierSegment::create(f(), false, {{3, 3}, {6, 0}, {9, 3}, {12, 0}});
    shared_ptr<IDOMPolyBezierSegment> c;
    ASSERT_TRUE(convertQuadraticSegmentToCubic({0, 0}, *q, c, f()));
    ASSERT_EQ(c->getNumPoints(), 6u);
    EXPECT_FALSE(c->isStroked());
    EXPECT_EQ(c->getPoints()[0], Pt(2, 2));
    EXPECT_EQ(c->getPoints()[1], Pt(4, 2));
    EXPECT_EQ(c->getPoints()[2], Pt(6, 0));
    EXPECT_NEAR(c->getPoints()[3].x, 8, 1e-12);
    // Cubics into quadratics: a straight cubic subdivides to midpoints.
    const CCubicPolynomial k = CCubicPolynomial::fromPoints({0, 0}, {1, 0}, {2, 0}, {3, 0});
    DOMPointVector qs;
    ASSERT_TRUE(cubicToQuadratic(k, 0, 1, qs, 2));
    ASSERT_EQ(qs.size(), 8u);
    EXPECT_NEAR(qs[0].x, 0.375, 1e-12);
    // A curved geometry converts and stays close to its cubic.
    shared_ptr<IDOMPathGeometry> g =
        IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "M 0,0 C 0,100 100,100 100,0", {});
    shared_ptr<IDOMPathGeometry> editable;
    g->toPathGeometry(editable, f());
    ASSERT_TRUE(convertCubicSegmentsToQuadratic(f(), editable));
    auto* quad = dynamic_cast<IDOMPolyQuadraticBezierSegment*>(editable->getFigures()[0]->getSegments()[0].get());
    ASSERT_TRUE(quad);
    EXPECT_EQ(quad->getNumPoints() % 2, 0u);
    EXPECT_EQ(quad->getPoints()[quad->getNumPoints() - 1], Pt(100, 0));
}

TEST_F(ConversionTest, TypeCodes) {
    EXPECT_EQ(getNodeType(IDOMPathNode::createFilled(f(), nullptr, nullptr, {}, nullptr, 1, 1, 0).get()), 9u);
    EXPECT_EQ(getNodeType(IDOMPathGeometry::create(f(), {}, {}, 0).get()), 8u);
    EXPECT_EQ(getNodeType(IDOMFixedPage::create(f(), 1, 1).get()), 5u);
    // Not listed, or another class for the same interface.
    EXPECT_EQ(getNodeType(makeGroup(f()).get()), 0u);
    EXPECT_EQ(getNodeType(IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}).get()), 0u);
    EXPECT_EQ(getNodeType(static_cast<IKPLObject*>(nullptr)), 0u);
    EXPECT_EQ(getPathSegmentType(IDOMArcSegment::create(f(), true, {1, 1}, 1, 1, 0, false, 0).get()), 1u);
    EXPECT_EQ(getPathSegmentType(IDOMPolyQuadraticBezierSegment::create(f(), true, {}).get()), 4u);
}

}  // namespace
}  // namespace KPL::test
