// The emulation's matrices with their opt flags and the transformations of
// orientations, print directions and duplex registration.
#include <gtest/gtest.h>

#include <string>

#include "kplerror.h"
#include "pcl5matrix.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The matrix checks compare one string holding all six terms and the opt flag, so a wrong flag
// fails just as a wrong term does. %g drops trailing zeros but keeps the sign of zero, which is
// why an expected string can hold -0.
std::string text(const Pcl5Matrix& m) {
    char s[160];
    std::snprintf(s, sizeof s, "{%g %g %g %g %g %g} %d", m.a, m.b, m.c, m.d, m.tx, m.ty, int(m.opt));
    return s;
}

// Points are row vectors: x' = a*x + c*y + tx and y' = b*x + d*y + ty. The opt flag tells which
// linear terms count: 0 none, 1 a and d, 2 b and c, 3 all four.
TEST(Pcl5Matrix, Operations) {
    Pcl5Matrix out;
    // Here x' = 4y + 1 and y' = 2x + 1, so x = 0.5y' - 0.5 and y = 0.25x' - 0.25: the off-diagonal
    // form survives inversion with its terms crossed over.
    ASSERT_TRUE(matrix_invert(pcl5Matrix(0, 2, 4, 0, 1, 1), out));
    EXPECT_EQ(text(out), "{0 0.25 0.5 0 -0.5 -0.25} 2");
    ASSERT_TRUE(matrix_invert(pcl5Matrix(2, 0, 0, 4, 2, 8), out));
    EXPECT_EQ(text(out), "{0.5 0 0 0.25 -1 -2} 1");
    ASSERT_TRUE(matrix_invert(pcl5Matrix(1, 1, 0, 1, 0, 0), out));
    EXPECT_EQ(text(out), "{1 -1 -0 1 0 0} 3");
    // A singular matrix makes the inversion return false and leaves the output as it was, so the
    // last good inverse must still be there after both calls.
    const Pcl5Matrix before = out;
    EXPECT_FALSE(matrix_invert(pcl5Matrix(0, 0, 0, 0, 3, 3), out));
    EXPECT_FALSE(matrix_invert(pcl5Matrix(1, 0, 0, 0, 3, 3), out));
    EXPECT_EQ(text(out), text(before));
    // Terms opt does not mark count as 0.
    Pcl5Matrix stale{2, 5, 5, 2, 0, 0, 1};
    EXPECT_EQ(text(pcl5Matrix(0, 0, 0, 0, 0, 0)), "{0 0 0 0 0 0} 0");
    // With opt 1 the two fives are ignored; multiplying by the identity also clears them from the
    // result.
    matrix_mult(stale, pcl5Matrix(1, 0, 0, 1, 0, 0), out);
    EXPECT_EQ(text(out), "{2 0 0 2 0 0} 1");
    // A product with a zero linear part.
    EXPECT_EQ(matrix_mult(pcl5Matrix(1, 1, 1, 1, 0, 0), pcl5Matrix(1, -1, -1, 1, 0, 0), out), 0);
    EXPECT_EQ(out.opt, 0);
    // The left operand applies first: its translation (2, 3) is scaled by 2 and moved by 1, giving
    // 2*2+1 = 5 and 3*2+1 = 7.
    matrix_mult(pcl5Matrix(0, 0, 0, 0, 2, 3), pcl5Matrix(2, 0, 0, 2, 1, 1), out);
    EXPECT_EQ(text(out), "{0 0 0 0 5 7} 0");
    // An opt outside 0 to 3 is raised as an error by both operations rather than read as some
    // combination of terms.
    Pcl5Matrix bad{1, 0, 0, 1, 0, 0, 7};
    EXPECT_EQ(errorCodeOf([&] { matrix_mult(bad, bad, out); }), KPL::KPL_ERR_PCL5);
    EXPECT_EQ(errorCodeOf([&] { matrix_invert(bad, out); }), KPL::KPL_ERR_PCL5);
    matrix_scale(pcl5Matrix(1, 0, 0, 1, 5, 5), 0, 0, out);
    EXPECT_EQ(text(out), "{0 0 0 0 5 5} 0");
    // Scaling acts before the matrix: the x factor multiplies a and b, the y factor c and d, and
    // the translation stays 5, 5.
    matrix_scale(pcl5Matrix(0, 1, 1, 0, 5, 5), 2, 3, out);
    EXPECT_EQ(text(out), "{0 2 3 0 5 5} 2");
    // The shift is given in the matrix's source space, so it passes through the linear part: tx =
    // 1 + 100*3 = 301, ty = 1 + 10*2 = 21.
    matrix_translate(pcl5Matrix(0, 2, 3, 0, 1, 1), 10, 100, out);
    EXPECT_EQ(text(out), "{0 2 3 0 301 21} 2");
    matrix_set_scale(out, 0, 0);
    EXPECT_EQ(out.opt, 0);
}

PageCtrlInfo a4() { return PageCtrlInfo(); }

TEST(Pcl5Matrix, A4PortraitAt600Dpi) {
    Pcl5CtmRecord r;
    // A base of 1/12 maps 7200 units per inch to 600 pixels per inch, so the page-space origin
    // (1704, 3600) lands on pixel (142, 300).
    r.baseMatrix = pcl5Matrix(1.0 / 12, 0, 0, 1.0 / 12, 0, 0);
    pcl5CtmBuild(r, a4(), JobCtrlInfo(), 1);
    const KPL::PointTmpl<double> p = pcl5Transform(r.printDirectionCtm, 0, 0);
    EXPECT_DOUBLE_EQ(p.x, 142);
    EXPECT_DOUBLE_EQ(p.y, 300);
    const KPL::PointTmpl<int32_t> px = pcl5CtmToDevicePixel(r, 0, 0);
    EXPECT_EQ(px.x, 142);
    EXPECT_EQ(px.y, 300);
    EXPECT_EQ(r.resolution, 600);
    const Pcl5DeviceAxes axes = pcl5CtmDeviceAxes(r.baseMatrix);
    EXPECT_EQ(axes.dpiX, 600);
    EXPECT_EQ(axes.dpiY, 600);
    EXPECT_EQ(axes.axes, 0);

    // Times 7200 the two scales are 599.999976 and 599.76: the first is near enough to 600 to be
    // snapped, the second keeps its value. A second call finds nothing to change and returns
    // false.
    r.baseMatrix = pcl5Matrix(0.08333333, 0, 0, 0.0833, 0, 0);
    pcl5CtmBuild(r, a4(), JobCtrlInfo(), 1);
    EXPECT_TRUE(pcl5CtmSnapBase(r));
    EXPECT_EQ(r.baseMatrix.a, 600.0 / 7200);
    EXPECT_EQ(r.baseMatrix.d, 0.0833);
    EXPECT_FALSE(pcl5CtmSnapBase(r));
}

TEST(Pcl5Matrix, OrientationsAndPrintDirections) {
    // PCL (0, 0) and (100, 0) in page units on an A4 sheet (page space, base identity).
    struct Case {
        int32_t orientation, direction;
        double x0, y0, x1, y1;
    };
    const PageCtrlInfo p;
    const double w = p.physical_width, l = p.physical_length;
    const Case cases[] = {
        {0, 0, 1704, 3600, 1804, 3600},
        // Landscape: PCL x runs up the sheet from near its bottom left corner.
        {1, 0, 3600, l - 1416, 3600, l - 1516},
        {2, 0, w - 1704, l - 3600, w - 1804, l - 3600},
        {3, 0, w - 3600, 1416, w - 3600, 1516},
    };
    for (const Case& c : cases) {
        PageCtrlInfo page = p;
        page.orientation = c.orientation;
        Pcl5CtmRecord r;
        pcl5CtmBuild(r, page, JobCtrlInfo(), 1);
        const KPL::PointTmpl<double> a = pcl5Transform(r.printDirectionCtm, 0, 0);
        // The second point, 100 units along PCL x, shows direction and scale, which the origin
        // alone would not.
        const KPL::PointTmpl<double> b = pcl5Transform(r.printDirectionCtm, 100, 0);
        EXPECT_DOUBLE_EQ(a.x, c.x0) << c.orientation;
        EXPECT_DOUBLE_EQ(a.y, c.y0) << c.orientation;
        EXPECT_DOUBLE_EQ(b.x, c.x1) << c.orientation;
        EXPECT_DOUBLE_EQ(b.y, c.y1) << c.orientation;
    }
    // Each print direction turns PCL x by 90 degrees more; 180 puts the origin
    // at the far corner of the text area.
    {
        PageCtrlInfo page = p;
        page.print_direction = 180;
        Pcl5CtmRecord r;
        pcl5CtmBuild(r, page, JobCtrlInfo(), 1);
        const KPL::PointTmpl<double> o = pcl5Transform(r.printDirectionCtm, 0, 0);
        EXPECT_DOUBLE_EQ(o.x, 1704 + p.logical_width);
        EXPECT_DOUBLE_EQ(o.y, p.max_text_length);
    }
    struct Dir {
        int32_t direction;
        double dx, dy;  // where PCL x points in page space
    };
    // Page y grows down the sheet, so (0, -1) at 90 degrees points up.
    const Dir dirs[] = {{0, 1, 0}, {90, 0, -1}, {180, -1, 0}, {270, 0, 1}};
    for (const Dir& d : dirs) {
        PageCtrlInfo page = p;
        page.print_direction = d.direction;
        Pcl5CtmRecord r;
        pcl5CtmBuild(r, page, JobCtrlInfo(), 1);
        const KPL::PointTmpl<double> a = pcl5Transform(r.printDirectionCtm, 0, 0);
        const KPL::PointTmpl<double> b = pcl5Transform(r.printDirectionCtm, 1, 0);
        // Subtracting the two transformed points cancels the origin, which differs between
        // directions, and leaves the unit vector of PCL x.
        EXPECT_DOUBLE_EQ(b.x - a.x, d.dx) << d.direction;
        EXPECT_DOUBLE_EQ(b.y - a.y, d.dy) << d.direction;
    }
    PageCtrlInfo bad = p;
    bad.print_direction = 45;
    Pcl5CtmRecord r;
    EXPECT_EQ(errorCodeOf([&] { pcl5CtmBuild(r, bad, JobCtrlInfo(), 1); }), KPL::KPL_ERR_PCL5);
    // Starting again from the good page makes the orientation, whose range is 0 to 3, the sole
    // reason for the second error.
    bad = p;
    bad.orientation = 4;
    EXPECT_EQ(errorCodeOf([&] { pcl5CtmBuild(r, bad, JobCtrlInfo(), 1); }), KPL::KPL_ERR_PCL5);
}

TEST(Pcl5Matrix, RegistrationOnDuplexSides) {
    struct Case {
        int32_t duplex, binding, side;
        double dx, dy;
    };
    // On side 2 of a duplex job the offset changes sign along one axis: x for binding 1, y for
    // binding 2. Side 3 is a front again, and without duplex side 2 keeps both signs.
    const Case cases[] = {
        {1, 1, 1, 720, 360}, {1, 1, 2, -720, 360}, {1, 1, 3, 720, 360},
        {1, 2, 2, 720, -360}, {0, 1, 2, 720, 360},
    };
    for (const Case& c : cases) {
        JobCtrlInfo job;
        job.duplex = c.duplex;
        job.binding = c.binding;
        job.left_registration = 720;
        job.top_registration = 360;
        Pcl5CtmRecord plain, moved;
        // The same side built with the default job is the baseline; with the identity base the
        // difference in translation is the registration itself, in page units.
        pcl5CtmBuild(plain, PageCtrlInfo(), JobCtrlInfo(), c.side);
        pcl5CtmBuild(moved, PageCtrlInfo(), job, c.side);
        EXPECT_DOUBLE_EQ(moved.printDirectionCtm.tx - plain.printDirectionCtm.tx, c.dx) << c.side;
        EXPECT_DOUBLE_EQ(moved.printDirectionCtm.ty - plain.printDirectionCtm.ty, c.dy) << c.side;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
