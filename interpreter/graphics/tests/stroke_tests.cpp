// Stroke outlines (strokepath) for each join, cap and dash phase, against
// outlines computed by hand, with and without stroke adjustment.
#include <gtest/gtest.h>

#include <cmath>

#include "gfxtest.h"

namespace {

class StrokeTest : public gfxtest::SharedJobTest {
protected:
    // Runs the set-up and path code, strokepath, and answers the outline.
    std::string outline(const std::string& setup, const std::string& path) {
        job->run("initgraphics false setstrokeadjust 2 setlinewidth " + setup + " newpath " + path + " strokepath");
        EXPECT_EQ(job->lastError(), "") << setup << " " << path;
        return gfxtest::pathText(job->gs()->path);
    }
};

struct Case {
    const char* setup;
    const char* path;
    const char* outline;
};

TEST_F(StrokeTest, Caps) {
    static const Case cases[] = {
        {"0 setlinecap", "0 0 moveto 10 0 lineto", "L 0 -1 10 -1 L 10 -1 10 1 L 10 1 0 1 Z 0 1 0 -1"},
        {"2 setlinecap", "0 0 moveto 10 0 lineto",
         "L 0 -1 10 -1 L 10 -1 11 -1 L 11 -1 11 1 L 11 1 10 1 L 10 1 0 1 L 0 1 -1 1 L -1 1 -1 -1 Z -1 -1 0 -1"},
        {"1 setlinecap", "0 0 moveto 10 0 lineto",
         "L 0 -1 10 -1 C 10 -1 10.552 -1 11 -0.552 11 0 C 11 0 11 0.552 10.552 1 10 1 L 10 1 0 1 "
         "C 0 1 -0.552 1 -1 0.552 -1 0 C -1 0 -1 -0.552 -0.552 -1 0 -1 Z 0 -1 0 -1"},
        // A zero-length subpath: a dot under round caps, nothing under the others.
        {"1 setlinecap", "5 5 moveto 5 5 lineto",
         "C 6 5 6 5.552 5.552 6 5 6 C 5 6 4.448 6 4 5.552 4 5 C 4 5 4 4.448 4.448 4 5 4 C 5 4 5.552 4 6 4.448 6 5 Z 6 5 6 5"},
        {"0 setlinecap", "5 5 moveto 5 5 lineto", ""},
        {"2 setlinecap", "5 5 moveto closepath", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(outline(c.setup, c.path), c.outline) << c.setup << " | " << c.path;
}

TEST_F(StrokeTest, Joins) {
    static const Case cases[] = {
        {"0 setlinejoin", "0 0 moveto 10 0 lineto 10 10 lineto",
         "L 11 -1 11 10 L 11 10 9 10 L 9 10 9 1 L 9 1 0 1 L 0 1 0 -1 Z 0 -1 11 -1"},
        {"2 setlinejoin", "0 0 moveto 10 0 lineto 10 10 lineto",
         "L 10 -1 11 0 L 11 0 11 10 L 11 10 9 10 L 9 10 9 1 L 9 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
        {"1 setlinejoin", "0 0 moveto 10 0 lineto 10 10 lineto",
         "C 10 -1 10.265 -1 10.52 -0.895 10.707 -0.707 C 10.707 -0.707 10.895 -0.52 11 -0.265 11 0 L 11 0 11 10 "
         "L 11 10 9 10 L 9 10 9 1 L 9 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
        // The miter limit: 90 degrees needs a limit of 1.4142.
        {"0 setlinejoin 1.4 setmiterlimit", "0 0 moveto 10 0 lineto 10 10 lineto",
         "L 10 -1 11 0 L 11 0 11 10 L 11 10 9 10 L 9 10 9 1 L 9 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
        {"0 setlinejoin 1 setmiterlimit", "0 0 moveto 10 0 lineto 10 1 lineto",
         "L 10 -1 11 0 L 11 0 11 1 L 11 1 9 1 L 9 1 9 1 L 9 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
        // A full reversal: a bevel through the vertex, or a half circle.
        {"0 setlinejoin", "0 0 moveto 10 0 lineto 0 0 lineto",
         "L 10 -1 10 0 L 10 0 10 1 L 10 1 0 1 L 0 1 0 -1 L 0 -1 10 -1 L 10 -1 10 1 L 10 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
        {"1 setlinejoin", "0 0 moveto 10 0 lineto 0 0 lineto",
         "L 10 -1 10 0 L 10 0 10 1 L 10 1 0 1 L 0 1 0 -1 L 0 -1 10 -1 C 10 -1 10.552 -1 11 -0.552 11 0 "
         "C 11 0 11 0.552 10.552 1 10 1 L 10 1 0 1 L 0 1 0 -1 Z 0 -1 10 -1"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline(c.setup, c.path), c.outline) << c.setup << " | " << c.path;
}

TEST_F(StrokeTest, ClosedSubpathsGiveTwoContours) {
    const std::string o = outline("0 setlinejoin", "0 0 moveto 10 0 lineto 10 10 lineto 0 10 lineto closepath");
    EXPECT_EQ(o,
              "L 11 -1 11 11 L 11 11 -1 11 L -1 11 -1 -1 Z -1 -1 11 -1 E "
              "L 1 1 1 9 L 1 9 9 9 L 9 9 9 1 Z 9 1 1 1");
}

TEST_F(StrokeTest, DashPhases) {
    static const Case cases[] = {
        {"[3 2] 0 setdash", "0 0 moveto 10 0 lineto",
         "L 0 -1 3 -1 L 3 -1 3 1 L 3 1 0 1 Z 0 1 0 -1 E L 5 -1 8 -1 L 8 -1 8 1 L 8 1 5 1 Z 5 1 5 -1"},
        {"[3 2] 1 setdash", "0 0 moveto 10 0 lineto",
         "L 0 -1 2 -1 L 2 -1 2 1 L 2 1 0 1 Z 0 1 0 -1 E L 4 -1 7 -1 L 7 -1 7 1 L 7 1 4 1 Z 4 1 4 -1 E "
         "L 9 -1 10 -1 L 10 -1 10 1 L 10 1 9 1 Z 9 1 9 -1"},
        // An offset equal to the first element: a 0.005 stub starts the line.
        {"[3 2] 3 setdash", "0 0 moveto 10 0 lineto",
         "L -0.005 -1 0 -1 L 0 -1 0 1 L 0 1 -0.005 1 Z -0.005 1 -0.005 -1 E L 2 -1 5 -1 L 5 -1 5 1 L 5 1 2 1 Z 2 1 2 -1 E "
         "L 7 -1 10 -1 L 10 -1 10 1 L 10 1 7 1 Z 7 1 7 -1"},
        // An odd count repeats the pattern with on and off exchanged.
        {"[4] 0 setdash", "0 0 moveto 10 0 lineto",
         "L 0 -1 4 -1 L 4 -1 4 1 L 4 1 0 1 Z 0 1 0 -1 E L 8 -1 10 -1 L 10 -1 10 1 L 10 1 8 1 Z 8 1 8 -1"},
        // Elements below a device pixel stroke as a solid line.
        {"[0.2 0.3] 0 setdash", "0 0 moveto 10 0 lineto", "L 0 -1 10 -1 L 10 -1 10 1 L 10 1 0 1 Z 0 1 0 -1"},
    };
    for (const Case& c : cases) EXPECT_EQ(outline(c.setup, c.path), c.outline) << c.setup << " | " << c.path;
}

TEST_F(StrokeTest, StrokeAdjustmentSnapsAndShrinks) {
    job->run("initgraphics true setstrokeadjust 4 setlinewidth newpath 10.3 10.6 moveto 20.6 10.6 lineto strokepath");
    EXPECT_EQ(gfxtest::pathText(job->gs()->path),
              "L 10.25 9.25 20.75 9.25 L 20.75 9.25 20.75 12.25 L 20.75 12.25 10.25 12.25 Z 10.25 12.25 10.25 9.25");
    job->run("initgraphics true setstrokeadjust 0.8 setlinewidth newpath -0.2 2000000 moveto 10 2000000 lineto strokepath");
    // A pen of 0.4 shrinks to nothing; the coordinate beyond 1,000,000 stays.
    EXPECT_EQ(gfxtest::pathText(job->gs()->path),
              "L -0.25 2000000 10.25 2000000 L 10.25 2000000 10.25 2000000 L 10.25 2000000 -0.25 2000000 "
              "Z -0.25 2000000 -0.25 2000000");
    // A two-element dash of dots much shorter than their gaps switches adjustment off.
    job->run("initgraphics true setstrokeadjust 4 setlinewidth [1 20] 0 setdash newpath 10.3 10.6 moveto 30 10.6 lineto strokepath");
    EXPECT_EQ(gfxtest::pathText(job->gs()->path),
              "L 10.3 8.6 11.3 8.6 L 11.3 8.6 11.3 12.6 L 11.3 12.6 10.3 12.6 Z 10.3 12.6 10.3 8.6");
}

TEST_F(StrokeTest, SingularMatrixStrokes) {
    job->run("initgraphics [1 0 0 0 0 0] setmatrix newpath 0 0 moveto 10 5 lineto strokepath");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_GT(job->gs()->path->count, 0);
    // Every singular matrix strokes through an invertible one: its trace zero,
    // rank one with the trace kept, and a trace so small that the null
    // directions of the matrix and of it minus its trace come out parallel.
    for (const char* m : {"[0 1 0 0 0 0]", "[1 1 1 1 0 0]", "[2 0 0 0 5 5]", "[1 1 -0.999999 -0.999999 0 0]"}) {
        job->run(std::string("initgraphics ") + m + " setmatrix newpath 0 0 moveto 10 5 lineto strokepath");
        EXPECT_EQ(job->lastError(), "") << m;
        const PathObj* p = job->gs()->path;
        ASSERT_GT(p->count, 0) << m;
        for (int i = 0; i < p->count; ++i)
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(p->slots[i].p[k])) << m;
        job->job().clearStack();
    }
}

// Hostile parameters and paths end in an outline or an error of the language,
// never a crash, hang or unbounded allocation (the sanitizer build runs these).
TEST_F(StrokeTest, HostileStrokes) {
    static const char* const cases[] = {
        "1e30 setlinewidth 0 0 moveto 10 0 lineto strokepath fill",
        "1e-30 setlinewidth 0 0 moveto 1e30 1e30 lineto strokepath fill",
        "3 setlinewidth 2 setlinejoin 0 0 moveto 100 0 lineto 0 0.0001 lineto strokepath fill",
        "3 setlinewidth 0 setlinejoin 1e6 setmiterlimit 0 0 moveto 100 0 lineto 0 0.0001 lineto strokepath fill",
        "1 setlinewidth [0.00001 0.00001] 0 setdash 0 0 moveto 1e6 0 lineto strokepath fill",
        "1 setlinewidth [1e-30] 0 setdash 0 0 moveto 1e9 0 lineto strokepath fill",
        "1 setlinewidth [0 0 0 1e-20] 0 setdash 0 0 moveto 100 0 lineto strokepath fill",
        "1 setlinewidth [1 2] 1e30 setdash 0 0 moveto 100 0 lineto strokepath fill",
        "1 setlinecap 4 setlinewidth 0 0 moveto 1e20 -1e20 -1e20 1e20 10 10 curveto strokepath fill",
        "1 setlinejoin 4 setlinewidth 0 0 moveto 1 1 lineto 0 0 lineto 1 1 lineto 0 0 lineto closepath strokepath fill",
        "2 setlinewidth -2049870720 -2049870720 moveto 2049870720 2049870720 lineto strokepath fill",
        "[1e20 0 0 1e20 0 0] setmatrix 0 0 moveto 1 1 lineto strokepath fill",
        "[1e-20 0 0 1e-20 0 0] setmatrix 1e20 setlinewidth 0 0 moveto 1e21 1e21 lineto strokepath fill",
        "true setstrokeadjust 0.3 setlinewidth [0.1 0.1] 0 setdash 0 0 moveto 1e5 1e5 lineto strokepath fill",
        "5 setlinewidth 0 0 moveto 100 0 lineto 200 0 lineto 100 0 lineto strokepath fill",
    };
    for (const char* c : cases) {
        // The recorder takes strokes as they are: strokepath makes the outline here.
        job->run("initgraphics newpath " + std::string(c));
        const std::string e = job->lastError();
        EXPECT_TRUE(e.empty() || e == "limitcheck" || e == "rangecheck" || e == "VMerror") << c << ": " << e;
        job->job().clearStack();
    }
    // An offset of very many cycles keeps its phase: 1e30 (as a float) is one
    // more than a whole number of cycles of 3.5.
    EXPECT_EQ(outline("[1 2.5] 1e30 setdash", "0 0 moveto 10 0 lineto"),
              outline("[1 2.5] 1 setdash", "0 0 moveto 10 0 lineto"));
    EXPECT_NE(outline("[1 2.5] 1 setdash", "0 0 moveto 10 0 lineto"),
              outline("[1 2.5] 0 setdash", "0 0 moveto 10 0 lineto"));
}

// An outline made for a window of rows (a band's, widened by the stroke's
// reach) strokes the curves wholly beyond it as their control polygons: its
// pixels on the band's rows are the whole outline's, for every cap and join,
// and it is shorter. A dashed stroke is outlined whole.
TEST_F(StrokeTest, AnOutlineForRowsIsTheWholeOutlineOnThoseRows) {
    // Tall curves through several bands, device rows about 10 to 190.
    const char* path = "newpath 20 20 moveto 20 120 180 60 180 180 curveto 100 190 40 150 30 100 curveto "
                       "60 60 120 30 170 10 curveto 100 100 50 0 0 0 0 180 curveto";
    // A curve just below rows 70 to 90 whose control polygon's miters reach into them.
    const char* below = "newpath 20 130 moveto 60 92 100 92 140 130 curveto 180 60 lineto";
    const struct {
        const char* name;
        const char* setup;
        std::string path;
    } cases[] = {
        {"butt caps, miter joins", "0 setlinecap 0 setlinejoin 10 setmiterlimit 6 setlinewidth", path},
        {"round caps and joins", "1 setlinecap 1 setlinejoin 9 setlinewidth", path},
        {"square caps, bevel joins, closed", "2 setlinecap 2 setlinejoin 4 setlinewidth",
         std::string(path) + " closepath"},
        {"hairline", "0 setlinewidth", path},
        {"dashed", "1 setlinejoin 3 setlinewidth [7 5] 2 setdash", path},
        {"miters near the rows", "0 setlinejoin 10 setmiterlimit 6 setlinewidth", below},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->run("initgraphics false setstrokeadjust " + std::string(c.setup) + " " + c.path);
        ASSERT_EQ(job->lastError(), "");
        VmContext* ctx = job->ctx();
        PathObj* p = job->gs()->path;
        float pad[2];
        gsStrokePaddingOf(job->gs(), pad);
        PathObj* whole = strokePathOutline(ctx, p);
        ASSERT_NE(whole, nullptr);
        bool shorter = false;
        for (const auto& [top, bottom] : {std::pair{0, 30}, std::pair{70, 90}, std::pair{150, 200}}) {
            SCOPED_TRACE(std::to_string(top) + " to " + std::to_string(bottom));
            const float rows[2] = {float(top) - pad[1], float(bottom) + pad[1]};
            PathObj* near = strokePathOutline(ctx, p, nullptr, rows);
            ASSERT_NE(near, nullptr);
            const VmValue band = shapeRect(ctx, -1000, top, 1000, bottom);
            ASSERT_FALSE(vmIsCode(band));
            const VmValue a = shapeFromPath(ctx, whole, 0, shapeOf(band));
            const VmValue b = shapeFromPath(ctx, near, 0, shapeOf(band));
            ASSERT_FALSE(vmIsCode(a));
            ASSERT_FALSE(vmIsCode(b));
            EXPECT_FALSE(shapeIsEmpty(shapeOf(a)));
            // Row by row: the two conversions may band the same pixels apart.
            for (int y = top; y < bottom; ++y) {
                const VmValue row = shapeRect(ctx, -1000, y, 1000, y + 1);
                ASSERT_FALSE(vmIsCode(row));
                const VmValue ra = shapeIntersect(ctx, shapeOf(a), shapeOf(row), 0);
                const VmValue rb = shapeIntersect(ctx, shapeOf(b), shapeOf(row), 0);
                ASSERT_FALSE(vmIsCode(ra));
                ASSERT_FALSE(vmIsCode(rb));
                EXPECT_TRUE(shapeEqual(shapeOf(ra), shapeOf(rb))) << "row " << y;
                for (VmValue v : {row, ra, rb}) shapeReleaseRef(ctx, shapeOf(v));
            }
            EXPECT_LE(near->count, whole->count);
            shorter = shorter || near->count < whole->count;
            shapeReleaseRef(ctx, shapeOf(a));
            shapeReleaseRef(ctx, shapeOf(b));
            shapeReleaseRef(ctx, shapeOf(band));
            pathRelease(ctx, near);
        }
        EXPECT_EQ(shorter, job->gs()->dash == nullptr);
        pathRelease(ctx, whole);
    }
    job->run("initgraphics newpath");
}

}  // namespace
