/*
 * Checks matrix and rectangle arithmetic against numbers worked out by hand. A matrix (a, b, c, d,
 * e, f) takes the point (x, y) to (a*x + c*y + e, b*x + d*y + f), and the order in which matrices
 * are combined decides which acts first. Rectangles are given as x, y, width and height; a
 * negative size means empty, while a zero size still counts as a rectangle.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "kplerror.h"
#include "kplgeometry.h"

using namespace KPL;

TEST(Matrix, MultiplyOrderOnNonCommutingPair) {
    CMatrixD scale(2, 0, 0, 3, 0, 0);
    CMatrixD move(1, 0, 0, 1, 10, 20);
    CPointD p(1, 1);

    CMatrixD postM = scale;
    // The point (1, 1) is scaled to (2, 3) and then moved to (12, 23).
    postM.postMultiply(move);  // scale first, then move
    CPointD q = postM.transform(p);
    EXPECT_DOUBLE_EQ(q.x, 12);
    EXPECT_DOUBLE_EQ(q.y, 23);

    CMatrixD preM = scale;
    // The point is moved to (11, 21) first, so the scale also multiplies the offset: (22, 63).
    preM.preMultiply(move);  // move first, then scale
    q = preM.transform(p);
    EXPECT_DOUBLE_EQ(q.x, 22);
    EXPECT_DOUBLE_EQ(q.y, 63);
}

TEST(Matrix, RotationAndShearDoNotCommute) {
    CMatrixD rot(0, 1, -1, 0, 0, 0);  // quarter turn
    CMatrixD shear(1, 0, 1, 1, 0, 0);
    // The first argument of product acts first: (1, 0) turns to (0, 1) and is then sheared to (1,
    // 1). In the other order it ends at (0, 1).
    CMatrixD a = CMatrixD::product(rot, shear);
    CMatrixD b = CMatrixD::product(shear, rot);
    EXPECT_FALSE(a == b);
    CPointD p(1, 0);
    CPointD viaA = a.transform(p);
    CPointD step = shear.transform(rot.transform(p));
    EXPECT_DOUBLE_EQ(viaA.x, step.x);
    EXPECT_DOUBLE_EQ(viaA.y, step.y);
}

TEST(Matrix, InvertAndSingular) {
    CMatrixD m(2, 1, 1, 3, 5, -7);
    CMatrixD inv = m;
    ASSERT_TRUE(inv.invert());
    // The determinant is 2*3 - 1*1 = 5, so an inverse exists. The point (3, 4) goes to (15, 8) and
    // must come back within rounding.
    CPointD p = inv.transform(m.transform(CPointD(3, 4)));
    EXPECT_NEAR(p.x, 3, 1e-12);
    EXPECT_NEAR(p.y, 4, 1e-12);

    // The determinant is 1*4 - 2*2 = 0. A failed invert returns false and must leave the matrix as
    // it was.
    CMatrixD singular(1, 2, 2, 4, 1, 1);
    CMatrixD copy = singular;
    EXPECT_FALSE(copy.invert());
    EXPECT_TRUE(copy == singular);
}

TEST(Matrix, TransformRect) {
    CMatrixD rot(0, 1, -1, 0, 100, 0);
    CRectD r(0, 0, 10, 20);
    // Here x becomes 100 - y and y becomes x, so y from 0 to 20 gives x from 80 to 100, and width
    // and height change places.
    rot.transformRect(r);
    EXPECT_EQ(r, CRectD(80, 0, 20, 10));

    CRectD noMove(0, 0, 10, 20);
    // The second argument leaves out the translation, so the same turn gives x from -20 to 0.
    rot.transformRect(noMove, true);
    EXPECT_EQ(noMove, CRectD(-20, 0, 20, 10));

    CRectD empty(1, 2, -1, 5);
    // An empty rectangle comes back untouched; not even the translation is applied.
    rot.transformRect(empty);
    EXPECT_EQ(empty, CRectD(1, 2, -1, 5));
}

TEST(Matrix, RotateQuarterTurnsExact) {
    CMatrixD m;
    // In doubles cos(M_PI / 2) is about 6e-17, so the whole-number entries depend on quarter turns
    // being snapped.
    m.rotate(M_PI / 2);
    EXPECT_EQ(m, CMatrixD(0, 1, -1, 0, 0, 0));
    CMatrixD n;
    n.rotate(-M_PI / 2);
    EXPECT_EQ(n, CMatrixD(0, -1, 1, 0, 0, 0));
}

TEST(Matrix, RotationGoesInFrontOfTheMatrix) {
    // The rotation is applied first, then the matrix it is put before.
    CMatrixD m(2, 0, 0, 3, 5, 7);
    m.rotate(2 * M_PI + M_PI / 2);
    EXPECT_EQ(m, CMatrixD(0, 3, -2, 0, 5, 7));
    CMatrixD n(1, 0, 0, 1, 10, 20);
    n.rotate(M_PI);
    EXPECT_EQ(n, CMatrixD(-1, 0, -0.0, -1, 10, 20));
}

TEST(Matrix, RotateReducesHugeAnglesAndRefusesNonFinite) {
    struct Case {
        double angle;
        CMatrixD expect;
    } cases[] = {
        {1000 * 2 * M_PI + M_PI / 2, CMatrixD(0, 1, -1, 0, 0, 0)},
        {-1000 * 2 * M_PI - M_PI, CMatrixD(-1, 0, -0.0, -1, 0, 0)},
        {4 * M_PI, CMatrixD()},
    };
    for (const Case& c : cases) {
        CMatrixD m;
        m.rotate(c.angle);
        EXPECT_EQ(m, c.expect) << c.angle;
    }
    for (double huge : {1e300, -1e300, 1e17, -DBL_MAX}) {
        CMatrixD m;
        m.rotate(huge);  // once looped for ever
        double c = std::cos(std::fmod(huge, 2 * M_PI));
        EXPECT_NEAR(m.xx, c, 1e-5) << huge;  // quarter turns snap
        // The first row holds the cosine and sine, whose squares must still add up to 1 after the
        // angle is reduced.
        EXPECT_NEAR(m.xx * m.xx + m.xy * m.xy, 1.0, 1e-12) << huge;
    }
    for (double bad : {INFINITY, -INFINITY, NAN}) {
        // A matrix other than the identity is used so that a partial change before the throw would
        // show.
        CMatrixD m(2, 0, 0, 2, 5, 6);
        try {
            m.rotate(bad);
            ADD_FAILURE() << bad;
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_BAD_ARGUMENTS);
        }
        EXPECT_EQ(m, CMatrixD(2, 0, 0, 2, 5, 6)) << "left unchanged";
    }
}

TEST(Rect, IntersectTable) {
    struct Case {
        CRectD a, b, expect;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
        {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}},  // touching: zero width
        {{0, 0, 10, 10}, {20, 0, 5, 5}, {20, 0, -10, 5}},  // apart: negative
        {{1, 2, -1, 10}, {0, 0, 5, 5}, {1, 2, -1, -1}},  // empty operand
    };
    for (const Case& c : cases) {
        CRectD r = c.a;
        // The result runs from the larger left edge to the smaller right edge. In the third row
        // that is 20 to 10, hence the width -10.
        r.intersect(c.b);
        EXPECT_EQ(r, c.expect);
    }
    // These two share only the corner (10, 10), which is enough because edges belong to the
    // rectangle.
    EXPECT_TRUE(CRectD(0, 0, 10, 10).intersects(CRectD(10, 10, 1, 1)));
    EXPECT_FALSE(CRectD(0, 0, 10, 10).intersects(CRectD(10.5, 10, 1, 1)));
    EXPECT_FALSE(CRectD().intersects(CRectD(0, 0, 1, 1)));
}

TEST(Rect, UnionAndIncludePoint) {
    CRectD r;
    r.unionRect(CRectD(1, 1, 2, 2));
    EXPECT_EQ(r, CRectD(1, 1, 2, 2));
    r.unionRect(CRectD());
    EXPECT_EQ(r, CRectD(1, 1, 2, 2));
    // The old rectangle reaches (3, 3), so the union runs from (-1, 0) to (3, 3).
    r.unionRect(CRectD(-1, 0, 1, 1));
    EXPECT_EQ(r, CRectD(-1, 0, 4, 3));
    // An empty rectangle takes the other's values, empty ones included.
    CRectD empty(0, 0, -1, -1);
    empty.unionRect(CRectD(5, 6, -1, 2));
    EXPECT_EQ(empty, CRectD(5, 6, -1, 2));
    // A contained rectangle changes nothing, not even by rounding: 0.1 + 0.2
    // less 0.1 is not 0.2 in doubles.
    CRectD holder(0.1, 0.1, 0.2, 0.2);
    holder.unionRect(CRectD(0.15, 0.15, 0.1, 0.1));
    EXPECT_EQ(holder, CRectD(0.1, 0.1, 0.2, 0.2));
    holder.unionRect(CRectD(0.1, 0.1, 0.2, 0.2));
    EXPECT_EQ(holder, CRectD(0.1, 0.1, 0.2, 0.2));

    CRectD p;
    // The result tells whether the rectangle changed. The first point turns an empty rectangle
    // into one of zero size at that point.
    EXPECT_TRUE(p.includePoint(CPointD(3, 4)));
    EXPECT_EQ(p, CRectD(3, 4, 0, 0));
    EXPECT_FALSE(p.includePoint(CPointD(3, 4)));
    EXPECT_TRUE(p.includePoint(CPointD(1, 6)));
    EXPECT_EQ(p, CRectD(1, 4, 2, 2));
}
