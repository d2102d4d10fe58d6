// Insideness operators against the span shapes painting sends, their stack
// forms and errors, and the user-path cache parameters.
#include <cmath>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

// The pixels of a span shape as a grid of n × n.
std::vector<bool> shapePixels(const ShapeObj* s, int n) {
    std::vector<bool> grid(size_t(n) * n, false);
    for (int i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        for (int k = 0; k + 1 < b.count; k += 2)
            for (int y = std::max(b.y, 0); y < std::min(s->bands[i + 1].y, n); ++y)
                for (int x = std::max(b.x[k], 0); x < std::min(b.x[k + 1], n); ++x) grid[size_t(y) * n + x] = true;
    }
    return grid;
}

std::vector<bool> answers(const std::string& stack) {
    std::vector<bool> out;
    std::istringstream s(stack);
    std::string w;
    while (s >> w) out.push_back(w == "true");
    return out;
}

// Every answer of the insideness operator agrees with the pixels of the shape
// the raster road paints for the same path and rule (converted whole, as the
// display list converts it).
TEST(Insideness, AnswersAgreeWithThePaintedPixels) {
    gfxtest::TraceJob t;
    constexpr int n = 40;
    struct Case {
        const char* path;
        const char* setup;
        int rule;
        const char* test;
    };
    static const Case cases[] = {
        {"3.3 4.7 20.2 11.6 rectangle", "", 0, "infill"},
        {"5 5 moveto 35 8 lineto 12 33 lineto closepath", "", 0, "infill"},
        {"20 20 14 0 360 arc closepath", "", 0, "infill"},
        // A star: the centre is inside under the non-zero rule only.
        {"20 2 moveto 31 36 lineto 2 14 lineto 38 14 lineto 9 36 lineto closepath", "", 0, "infill"},
        {"20 2 moveto 31 36 lineto 2 14 lineto 38 14 lineto 9 36 lineto closepath", "", 1, "ineofill"},
        {"4 4 moveto 36 30 lineto 10 36 lineto", "3 setlinewidth", 2, "instroke"},
        {"6 30 moveto 20 4 lineto 34 30 lineto", "5 setlinewidth 1 setlinejoin", 2, "instroke"},
        {"0.5 0.5 translate 2 3 moveto 27 33 lineto", "4 setlinewidth 1 setlinecap", 2, "instroke"},
    };
    for (const Case& c : cases) {
        t.run("initgraphics clear /rectangle { 4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath } def");
        t.job().clearStack();
        const std::string prefix = std::string("gsave ") + c.setup + " newpath " + c.path;
        t.run(prefix);
        PathObj* p = t.gs()->path;
        const VmValue sv = shapeFromPath(t.ctx(), p, c.rule, kScanNoClip);
        ASSERT_FALSE(vmIsCode(sv)) << c.path;
        const std::vector<bool> painted = shapePixels(shapeOf(sv), n);
        const std::string trace = gfxtest::rows(shapeOf(sv));
        shapeReleaseRef(t.ctx(), shapeOf(sv));
        t.run("grestore");
        // The points are given in device space (the path may sit under a translation).
        const std::string stack = t.eval(prefix + " 0 1 39 { 0.5 add /y exch def 0 1 39 { 0.5 add y itransform " +
                                         c.test + " } for } for grestore");
        const std::vector<bool> got = answers(stack);
        ASSERT_EQ(got.size(), size_t(n) * n) << c.path << " " << t.lastError();
        int differences = 0, set = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            differences += got[i] != painted[i];
            set += painted[i];
        }
        EXPECT_GT(set, 0) << c.path << "\n" << trace;
        EXPECT_EQ(differences, 0) << c.path << " " << c.test << "\n" << trace;
    }
}
// The raster device draws hairlines itself: the answers must trace the line,
// a connected run of pixels from end to end, none far from it.
TEST(Insideness, HairlinesAreFound) {
    gfxtest::TraceJob t(DEV_RASTER);
    const std::string stack = t.eval(
        "0 setlinewidth newpath 2 3 moveto 37 29 lineto "
        "0 1 39 { 0.5 add /y exch def 0 1 39 { 0.5 add y instroke } for } for");
    const std::vector<bool> got = answers(stack);
    ASSERT_EQ(got.size(), 1600u) << t.lastError();
    EXPECT_TRUE(got[3 * 40 + 2]);
    EXPECT_TRUE(got[29 * 40 + 37] || got[28 * 40 + 36]);
    for (int y = 0; y < 40; ++y) {
        int inRow = 0;
        for (int x = 0; x < 40; ++x) {
            if (!got[size_t(y) * 40 + x]) continue;
            ++inRow;
            // Distance of the pixel centre from the line through (2,3) and (37,29).
            const double d = std::abs(26.0 * (x + 0.5 - 2) - 35.0 * (y + 0.5 - 3)) / std::hypot(26.0, 35.0);
            EXPECT_LT(d, 1.5) << x << "," << y;
        }
        if (y >= 4 && y <= 28) {
            EXPECT_GE(inRow, 1) << "row " << y;
        }
    }
}

// Points on the device grid: an edge belongs to the pixel right of it, and
// the tested area is not clipped to the page.
TEST(Insideness, PointsAndApertures) {
    gfxtest::TraceJob t;
    struct Case {
        const char* code;
        const char* stack;
    };
    static const Case cases[] = {
        {"newpath 0 0 10 10 rectangle 10 5 infill", "false"},
        {"newpath 0 0 10 10 rectangle 9.99 5 infill", "true"},
        {"newpath 0 0 10 10 rectangle 5 -0.01 infill", "false"},
        {"newpath 0 0 10 10 rectangle 2 2 scale 4.99 4.99 infill 5 5 infill", "true false"},
        // The current path is kept.
        {"newpath 0 0 10 10 rectangle 5 5 infill pathbbox", "true 0 0 10 10"},
        // Beyond the page (200 × 200) the fill still counts.
        {"newpath 300 300 10 10 rectangle 305 305 infill", "true"},
        {"newpath 300 300 10 10 rectangle { 305 305 400 400 setbbox 305 305 moveto 400 305 lineto 400 400 lineto "
         "closepath } infill",
         "true"},
        {"newpath 0 0 10 10 rectangle { 20 20 30 30 setbbox 20 20 moveto 30 20 lineto 30 30 lineto closepath } infill",
         "false"},
        // Apertures need only touch the area.
        {"newpath 0 0 10 10 rectangle { 9 9 30 30 setbbox 9 9 moveto 30 9 lineto 30 30 lineto 9 30 lineto closepath } "
         "ineofill",
         "true"},
        // A ring: its hole is outside under the even-odd rule only.
        {"newpath 0 0 30 30 rectangle 10 10 10 10 rectangle 15 15 infill 15 15 ineofill", "true false"},
        {"newpath 5 5 moveto 25 5 lineto 2 setlinewidth 15 5.5 instroke 15 7 instroke", "true false"},
        // The user-path forms leave the current path alone.
        {"newpath 1 1 moveto 5 5 { 0 0 10 10 setbbox 0 0 moveto 10 0 lineto 10 10 lineto 0 10 lineto closepath } "
         "inufill currentpoint",
         "true 1 1"},
        {"15 5 { 0 0 10 10 setbbox 0 0 moveto 10 0 lineto 10 10 lineto 0 10 lineto closepath } inueofill", "false"},
        {"{ 10 10 20 20 setbbox 12 12 moveto 18 12 lineto 18 18 lineto closepath } { 0 0 10 10 setbbox 0 0 moveto 10 0 lineto 10 10 lineto 0 10 lineto "
         "closepath } inufill",
         "false"},
        {"2 setlinewidth 5 5.5 { 0 0 10 10 setbbox 0 5 moveto 10 5 lineto } inustroke 5 7 { 0 0 10 10 setbbox 0 5 moveto 10 5 lineto } "
         "inustroke",
         "true false"},
        // The matrix widens the stroke (3 units) for the test only.
        {"5 2.5 { 0 0 10 10 setbbox 0 0 moveto 10 0 lineto } [6 0 0 6 0 0] inustroke currentlinewidth", "true 1.0"},
    };
    for (const Case& c : cases) {
        t.run("initgraphics clear /rectangle { 4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto "
              "closepath } def");
        t.job().clearStack();
        EXPECT_EQ(t.eval(c.code), c.stack) << c.code << " " << t.lastError();
    }
}

// A path of some four billion rows: the answer costs the rows of the tested
// pixel or aperture, not the whole path's conversion (which took minutes).
TEST(Insideness, TheTestCostsThePlaceTested) {
    gfxtest::TraceJob t;
    struct Case {
        const char* test;
        const char* answer;
    };
    static const Case cases[] = {
        {"0 0 infill", "true"},
        {"1e9 0 infill", "false"},
        {"3e9 0 infill", "false"},
        {"{ -1 -1 1 1 setbbox -1 -1 moveto 1 -1 lineto 1 1 lineto closepath } infill", "true"},
        // Inside the fill, far from the outline.
        {"5 setlinewidth 0 0 instroke", "false"},
    };
    for (const Case& c : cases) {
        t.run("initgraphics clear [1 0 0 1 0 0] setmatrix newpath -2e9 -2e9 moveto 2e9 -2e9 lineto 0 2e9 lineto "
              "closepath");
        t.job().clearStack();
        const GfxGlobals* g = gfxGlobals(t.ctx());
        const int64_t before = g->scanSteps;
        EXPECT_EQ(t.eval(c.test), c.answer) << c.test << " " << t.lastError();
        EXPECT_LT(g->scanSteps - before, 10000) << c.test;
    }
}

TEST(Insideness, ErrorsLeaveTheOperands) {
    gfxtest::TraceJob t;
    struct Case {
        const char* code;
        const char* error;
        const char* stack;
    };
    static const Case cases[] = {
        {"newpath 0 0 moveto 1 infill", "stackunderflow", "1"},
        {"newpath 0 0 moveto (a) 1 infill", "typecheck", "(a) 1"},
        {"newpath 0 0 moveto [1e30 0 0 1e30 0 0] setmatrix 2000000000 1 infill", "rangecheck", "2000000000# 1"},
        {"inufill", "stackunderflow", ""},
        {"1 2 3 inufill", "typecheck", "1 2 3"},
        {"2 { 0 0 1 1 setbbox 0 0 moveto } inufill", "stackunderflow", "2 {0 0 1 1 setbbox 0 0 moveto}"},
        {"1 2 (x) inustroke", "typecheck", "1 2 (x)"},
        {"1 2 setucacheparams", "unmatchedmark", "1 2"},
        {"mark (x) setucacheparams", "typecheck", "-mark- (x)"},
        {"mark 1.5 setucacheparams", "typecheck", "-mark- 1.5"},
        {"mark -1 setucacheparams", "rangecheck", "-mark- -1"},
        {"mark 262145 setucacheparams", "rangecheck", "-mark- 262145"},
    };
    for (const Case& c : cases) {
        t.run("initgraphics clear");
        t.job().clearStack();
        t.run(c.code);
        EXPECT_EQ(t.lastError(), c.error) << c.code;
        EXPECT_EQ(t.job().stack(), c.stack) << c.code;
        t.job().clearStack();
    }
}

TEST(UserPathCache, StatusAndLimit) {
    gfxtest::TraceJob t;
    EXPECT_EQ(t.eval("ucachestatus"), "-mark- 0 262144 0 0 65536");
    EXPECT_EQ(t.eval("mark 1000.0005 setucacheparams ucachestatus"), "-mark- 0 262144 0 0 1000");
    // A refused limit leaves the one before.
    t.run("mark 300000 setucacheparams");
    t.job().clearStack();
    EXPECT_EQ(t.eval("ucachestatus"), "-mark- 0 262144 0 0 1000");
    // The operand just above the mark is the limit; everything down to the mark goes.
    EXPECT_EQ(t.eval("1 mark 7 8 setucacheparams ucachestatus"), "1 -mark- 0 262144 0 0 7");
}
}  // namespace

namespace {

// A user path that asked for caching is converted once and found again at
// another whole-pixel translation; a stroke with other parameters is not.
TEST(UserPathCache, ShapesReusedAtWholePixelMoves) {
    gfxtest::TraceJob t;
    t.run("/rsize { ucachestatus pop pop 3 1 roll pop pop exch pop } def "
          "/cached { ucache 0 0 20 20 setbbox 0 0 moveto 20 0 lineto 10 20 lineto closepath } cvlit def "
          "/plain { 0 0 20 20 setbbox 0 0 moveto 20 0 lineto 10 20 lineto closepath } cvlit def "
          "/grid { /u exch def [ 45 1 74 { 0.5 add /y exch def 98 1 128 { 0.5 add y itransform u inufill } for } for ] } "
          "def");
    t.job().clearStack();
    EXPECT_EQ(t.eval("rsize"), "0");
    EXPECT_EQ(t.eval("initgraphics 100.4 50 translate 10 5 /cached load inufill rsize"), "true 1");
    // Moved by three pixels: the answers come from the cached shape and agree
    // with a fresh conversion of the same path.
    const std::string fromCache = t.eval("initgraphics 100.4 50 translate 3 0 translate /cached load grid rsize");
    const std::string fresh = t.eval("initgraphics 103.4 50 translate /plain load grid rsize");
    ASSERT_FALSE(fromCache.empty()) << t.lastError();
    EXPECT_EQ(fromCache.substr(0, fromCache.size() - 2), fresh.substr(0, fresh.size() - 2));
    EXPECT_EQ(fromCache.substr(fromCache.size() - 2), " 1");
    EXPECT_NE(fromCache.find("true"), std::string::npos);
    // Strokes are cached per line width.
    EXPECT_EQ(t.eval("initgraphics 100.4 50 translate 2 setlinewidth 10 0 /cached load inustroke rsize"), "true 2");
    EXPECT_EQ(t.eval("initgraphics 103.4 50 translate 2 setlinewidth 10 0 /cached load inustroke rsize"), "true 2");
    EXPECT_EQ(t.eval("initgraphics 100.4 50 translate 3 setlinewidth 10 0 /cached load inustroke rsize"), "true 3");
    EXPECT_NE(t.eval("ucachestatus pop pop pop pop exch pop"), "0");
}

// A user path that asked for caching, filled under a clip, is converted whole
// (less than 10000 rows high) and kept; one as high or higher is not kept.
TEST(UserPathCache, UserPathsUnderAClipAreConvertedWholeAndKept) {
    gfxtest::TraceJob t;
    t.run("/entries { ucachestatus pop pop exch pop 3 -1 roll pop exch pop } def");
    t.job().clearStack();
    VmContext* ctx = t.ctx();
    const VmValue clip = shapeRect(ctx, 0, 0, 50, 50);
    ASSERT_FALSE(vmIsCode(clip));
    struct Case {
        const char* path;
        const char* entries;
    } cases[] = {
        {"{ucache 0 0 200 200 setbbox 0 0 moveto 200 0 lineto 100 200 lineto closepath}", "1"},
        {"{ucache 0 0 200 10000 setbbox 0 0 moveto 200 0 lineto 100 10000 lineto closepath}", "1"},
    };
    for (const Case& c : cases) {
        t.run(std::string("newpath ") + c.path + " cvlit uappend");
        ASSERT_EQ(t.lastError(), "");
        PathObj* p = gsCurrent(ctx)->path;
        ASSERT_TRUE(p->h.attrs & PATH_UCACHE);
        const VmValue r = shapeFromPathCached(ctx, p, 0, shapeOf(clip), nullptr);
        ASSERT_FALSE(vmIsCode(r));
        // Whole: the rows below the clip are there.
        EXPECT_GT(shapeOf(r)->ymax, 150) << c.path;
        shapeReleaseRef(ctx, shapeOf(r));
        EXPECT_EQ(t.eval("entries"), c.entries) << c.path;
    }
    shapeReleaseRef(ctx, shapeOf(clip));
}

// Entries over the limit are not kept; the cache never holds more than its most.
TEST(UserPathCache, LimitsAndEviction) {
    gfxtest::TraceJob t;
    t.run("/status { ucachestatus pop pop exch pop 3 -1 roll pop } def "
          "/tri { ucache 0 0 200 200 setbbox 0 0 moveto 200 0 lineto 100 200 lineto closepath } cvlit def");
    t.job().clearStack();
    EXPECT_EQ(t.eval("mark 100 setucacheparams 50 50 /tri load inufill status"), "true 0 0");
    t.run("mark 65536 setucacheparams");
    t.job().clearStack();
    const std::string one = t.eval("initgraphics 50 50 /tri load inufill status");
    EXPECT_EQ(one.substr(one.size() - 2), " 1") << one;
    // User paths are built at the translation rounded to whole pixels: 0.75
    // is a move by one pixel and finds the entry; another scale does not.
    const std::string moved = t.eval("initgraphics 0.75 0 translate 50 50 /tri load inufill status");
    EXPECT_EQ(moved, one);
    const std::string two = t.eval("initgraphics 0.5 0.5 scale 50 50 /tri load inufill status");
    EXPECT_EQ(two.substr(two.size() - 2), " 2") << two;
    // An entry over the context's limit is not kept.
    EXPECT_EQ(t.eval("mark 2000 setucacheparams 3 3 scale 50 50 /tri load inufill status"), two);
    // Less room than the entries hold: a new entry pushes out the least
    // recently used one (the half-size path), the one just used stays.
    EXPECT_EQ(t.eval("<< /MaxUPathCache 4000 >> setsystemparams initgraphics 50 50 /tri load inufill status"),
              "true 3792 2");
    const std::string small = t.eval("initgraphics 0.25 0.25 scale 50 50 /tri load inufill status");
    EXPECT_EQ(small.substr(small.size() - 2), " 2") << small;
    EXPECT_EQ(t.eval("initgraphics 50 50 /tri load inufill status"), small);
    EXPECT_NE(t.eval("initgraphics 0.5 0.5 scale 50 50 /tri load inufill status"), small);

}

}  // namespace
