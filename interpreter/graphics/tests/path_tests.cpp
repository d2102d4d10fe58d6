// The path object, the construction primitives and operators, user paths and
// the path utilities (pathforall, upath, reversepath, flattenpath).
#include <gtest/gtest.h>

#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

class PathTest : public gfxtest::SharedJobTest {
protected:
    // Runs the code after a reset and answers the current path in device space.
    std::string path(const std::string& code) {
        job->run("initgraphics clear newpath " + code);
        EXPECT_EQ(job->lastError(), "") << code;
        job->job().clearStack();
        return gfxtest::pathText(job->gs()->path);
    }
    std::string eval(const std::string& code) {
        job->run("initgraphics clear newpath");
        job->job().clearStack();
        return job->eval(code);
    }
};

struct Case {
    const char* code;
    const char* result;
};

TEST_F(PathTest, Growth) {
    PathObj* p = pathNewBlank(ctx(), 199, A_READ);
    ASSERT_TRUE(pathGrow(ctx(), p, 200, 1));
    EXPECT_EQ(p->capacity, 219);
    pathRelease(ctx(), p);
    struct G {
        int from, rule, to;
    };
    for (const G& g : {G{1999, 1, 2199}, G{2000, 1, 2500}, G{2000, 2, 2200}, G{0, 2, 20}, G{19999, 2, 20199},
                       G{20000, 2, 25000}}) {
        PathObj* q = pathNewBlank(ctx(), g.from, A_READ);
        ASSERT_TRUE(pathGrow(ctx(), q, g.from + 1, g.rule));
        EXPECT_EQ(q->capacity, g.to) << g.from << " rule " << g.rule;
        pathRelease(ctx(), q);
    }
    // Kind bytes follow the slots when the block grows.
    PathObj* c = pathNewBlank(ctx(), 2, A_READ);
    pathAppendSegment(ctx(), c, SEG_LINE);
    pathAppendSegment(ctx(), c, SEG_CURVE);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(c->kinds[0], SEG_LINE);
    EXPECT_EQ(c->kinds[1], SEG_CURVE);
    EXPECT_EQ(c->kinds[2], SEG_CURVE);
    // A subpath end on an empty path appends nothing and succeeds.
    PathObj* e = pathNewBlank(ctx(), 0, A_READ);
    EXPECT_NE(pathAppendSegment(ctx(), e, SEG_END), nullptr);
    EXPECT_EQ(e->count, 0);
    pathRelease(ctx(), e);
    pathRelease(ctx(), c);
}

TEST_F(PathTest, CopiesEqualityAndTranslation) {
    PathObj* empty = pathCopy(ctx(), nullptr, 0);
    EXPECT_EQ(empty->capacity, 20);
    PathObj* other = pathNewBlank(ctx(), 0, A_READ);
    EXPECT_TRUE(pathEqual(empty, other));
    const VmValue r = pathNewRect(ctx(), 10, 20, 3.5f, 7.25f);
    ASSERT_FALSE(vmIsCode(r));
    PathObj* rect = pathOf(r);
    EXPECT_EQ(rect->bounds[0], 3.5f);
    EXPECT_EQ(rect->bounds[1], 10.0f);
    EXPECT_EQ(rect->bounds[2], 7.25f);
    EXPECT_EQ(rect->bounds[3], 20.0f);
    EXPECT_TRUE(pathIsRectangle(rect));
    EXPECT_EQ(gfxtest::rows(rect->shape), "7-20:3..10");
    PathObj* copy = pathCopy(ctx(), rect, 0);
    EXPECT_TRUE(pathEqual(copy, rect));
    EXPECT_EQ(copy->shape, nullptr);
    ASSERT_EQ(pathTranslate(ctx(), rect, 3, -2), 0);
    EXPECT_EQ(gfxtest::rows(rect->shape), "5-18:6..13");
    EXPECT_EQ(gfxtest::pathText(rect), "L 6.5 5.25 13 5.25 L 13 5.25 13 18 L 13 18 6.5 18 Z 6.5 18 6.5 5.25");
    EXPECT_FALSE(pathEqual(copy, rect));
    for (PathObj* p : {empty, other, rect, copy}) pathRelease(ctx(), p);
    // A shared path copied for writing loses its fixed bounds.
    job->run("initgraphics newpath 0 0 10 10 setbbox 1 1 moveto gsave 2 2 lineto");
    EXPECT_EQ(job->gs()->path->boundsState & PB_FIXED, 0u);
    job->run("grestore");
    EXPECT_EQ(job->gs()->path->boundsState & PB_FIXED, uint32_t(PB_FIXED));
}

TEST_F(PathTest, ConstructionPrimitives) {
    static const Case cases[] = {
        {"1 1 moveto 2 2 moveto 3 3 lineto", "L 2 2 3 3"},
        {"0 0 moveto 1 0 lineto 1 1 moveto 2 2 moveto 3 3 lineto", "L 0 0 1 0 E L 2 2 3 3"},
        {"1 1 moveto 1 1 lineto 1 1 lineto", "L 1 1 1 1"},
        {"1 1 moveto 1 1 2 2 2 2 curveto", "L 1 1 2 2"},
        {"1 1 moveto closepath", "Z 1 1 1 1"},
        {"0 0 10 0 0 arc", "L 10 0 10 0"},
        {"5 5 moveto 0 0 10 0 90 arc", "L 5 5 10 0 C 10 0 10 5.523 5.523 10 0 10"},
        {"0 0 10 0 360 arc",
         "C 10 0 10 5.523 5.523 10 0 10 C 0 10 -5.523 10 -10 5.523 -10 0 "
         "C -10 0 -10 -5.523 -5.523 -10 0 -10 C 0 -10 5.523 -10 10 -5.523 10 0"},
        // arcn from 0 to 90 sweeps clockwise through 270 degrees.
        {"0 0 10 0 90 arcn",
         "C 10 0 10 -5.523 5.523 -10 0 -10 C 0 -10 -5.523 -10 -10 -5.523 -10 0 "
         "C -10 0 -10 5.523 -5.523 10 0 10"},
        {"0 0 moveto 10 0 20 0 5 arct", "L 0 0 10 0"},
        {"0 0 moveto 10 0 10 10 2 arct", "L 0 0 8 0 C 8 0 9.105 0 10 0.895 10 2"},
    };
    for (const Case& c : cases) EXPECT_EQ(path(c.code), c.result) << c.code;
    EXPECT_EQ(eval("0 0 moveto 10 0 10 10 2 arcto"), "8.0 0.0 10.0 2.0");
    EXPECT_EQ(eval("0 0 moveto 10 0 10 10 2 arct currentpoint"), "10 2");
    EXPECT_EQ(eval("1 1 moveto closepath currentpoint"), "1 1");
}

TEST_F(PathTest, FixedBounds) {
    EXPECT_EQ(eval("10 0 0 0 setbbox"), "10 0 0 0");
    EXPECT_EQ(job->lastError(), "rangecheck");
    EXPECT_EQ(eval("0 0 10 10 setbbox 1 1 moveto 10.05 5 lineto currentpoint"), "10.0500002 5");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(eval("0 0 10 10 setbbox 1 1 moveto 10.2 5 lineto"), "10.1999998 5");
    EXPECT_EQ(job->lastError(), "rangecheck");
    EXPECT_EQ(eval("0 0 10 10 setbbox 11 1 moveto"), "11 1");
    EXPECT_EQ(job->lastError(), "rangecheck");
    EXPECT_EQ(eval("0 0 10 10 setbbox 1 1 moveto 2 2 lineto pathbbox"), "0 0 10 10");
}

TEST_F(PathTest, Queries) {
    static const Case cases[] = {
        {"10 20 moveto pathbbox", "10 20 10 20"},
        // The user-space extremes of the device box's corners.
        {"0 0 moveto 10 10 lineto 45 rotate pathbbox", "0 -7.07106781 14.1421356 7.07106781"},
        {"0.5 0.25 moveto currentpoint", "0.5 0.25"},
        {"3 2 scale 1 1 moveto currentpoint", "1 1"},
        {"1.00005 2 moveto currentpoint", "1 2"},
        {"[0 0 0 0 0 0] setmatrix currentpoint", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
    eval("1 1 moveto [0 0 0 0 0 0] setmatrix currentpoint");
    EXPECT_EQ(job->lastError(), "undefinedresult");
}

TEST_F(PathTest, ReverseAndFlatten) {
    EXPECT_EQ(path("0 0 moveto 10 0 lineto 10 10 lineto closepath reversepath"),
              "L 10 10 10 0 L 10 0 0 0 Z 0 0 10 10");
    EXPECT_EQ(eval("0 0 moveto 10 0 lineto 10 10 lineto reversepath currentpoint"), "0 0");
    EXPECT_EQ(path("0 0 moveto 10 0 lineto 20 0 moveto 20 10 lineto reversepath"), "L 20 10 20 0 E L 10 0 0 0");
    EXPECT_EQ(path("0 0 moveto 10 0 10 10 0 10 curveto reversepath"), "C 0 10 10 10 10 0 0 0");
    // flattenpath keeps a path without curves as it is.
    job->run("initgraphics newpath 0 0 10 10 setbbox 1 1 moveto 2 2 lineto");
    PathObj* before = job->gs()->path;
    job->run("flattenpath");
    EXPECT_EQ(job->gs()->path, before);
    EXPECT_EQ(path("1 setflat 0 0 moveto 0 10 10 10 10 0 curveto flattenpath"),
              "L 0 0 1.04 4.8 L 1.04 4.8 3.52 7.2 L 3.52 7.2 6.48 7.2 L 6.48 7.2 8.96 4.8 L 8.96 4.8 10 0");
    EXPECT_EQ(eval("strokepath"), "");
}

TEST_F(PathTest, Pathforall) {
    static const Case cases[] = {
        {"10 20 moveto {(m)} {(l)} {(c)} {(z)} pathforall", "10 20 (m)"},
        {"0 0 moveto 10 0 lineto closepath {(m)} {(l)} {(c)} {(z)} pathforall", "0 0 (m) 10 0 (l) (z)"},
        {"{(m)} {(l)} {(c)} {(z)} pathforall", ""},
        {"0 0 moveto 10 0 lineto 20 0 moveto 30 0 lineto 0 0 lineto {(m)} {(l)} {(c)} {(z)} pathforall",
         "0 0 (m) 10 0 (l) 20 0 (m) 30 0 (l) 0 0 (l)"},
        {"0 0 moveto 1 2 3 4 5 6 curveto {(m)} {(l)} {(c)} {(z)} pathforall", "0 0 (m) 1 2 3 4 5 6 (c)"},
        {"2 2 scale 1 1 moveto 2 1 lineto {(m)} {(l)} {(c)} {(z)} pathforall", "1 1 (m) 2 1 (l)"},
        // The rectangle of a clip path's pixels, valid under any rule.
        {"10 5 20 3 rectclip 0 0 20 8 rectclip clippath {(m)} {(l)} {(c)} {(z)} pathforall",
         "10 5 (m) 10 8 (l) 20 8 (l) 20 5 (l) 10 5 (l) (z)"},
        {"true upath", "true"},
        {"0 0 moveto 10 10 lineto true upath", "{ucache 0 0 10 10 setbbox 0 0 moveto 10 10 lineto}"},
        {"0 0 moveto 10 10 lineto 5 5 moveto false upath", "{0 0 10 10 setbbox 0 0 moveto 10 10 lineto 5 5 moveto}"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
    eval("true upath");
    EXPECT_EQ(job->lastError(), "nocurrentpoint");
}

// upath pushes the path's values: the operand stack may move as it grows,
// and an overflow after that puts the stack back as it was (which the
// overflow then hands over as one array).
TEST_F(PathTest, UpathThatOverflowsTheStackLeavesItAsItWas) {
    const std::string limit = eval("currentuserparams /MaxOpStack get");
    eval("<< /MaxOpStack 1000 >> setuserparams");
    // 400 lines are 1200 values: the stack grows past its first block, then overflows.
    EXPECT_EQ(eval("0 0 moveto 1 1 400 { dup lineto } for (below) true upath"), "[(below) true]");
    EXPECT_EQ(job->lastError(), "stackoverflow");
    // ucache, the bounding box, a moveto and 100 linetos.
    EXPECT_EQ(eval("0 0 moveto 1 1 100 { dup lineto } for true upath length"), "309");
    eval("<< /MaxOpStack " + limit + " >> setuserparams");
}

TEST_F(PathTest, UserPaths) {
    static const Case cases[] = {
        // ucache, setbbox, moveto, two linetos: ten values.
        {"[<9520000a 0000 0000 000a 000a 0001 0001 0005 0005 0009 0001> <0b000122 03>] uappend",
         "L 1 1 5 5 L 5 5 9 1"},
        {"[[0 0 10 10 1 1 5 5] <0001030a>] uappend", "L 1 1 5 5 Z 5 5 1 1"},
        {"{ 0 0 10 10 setbbox 1 1 moveto 5 5 lineto closepath } uappend", "L 1 1 5 5 Z 5 5 1 1"},
        // A number string of representation 32 + 8, high-order byte first: 1.0.
        {"[<95280006 0000 0000 0a00 0a00 0100 0100> <00010a0a>] uappend", "Z 1 1 1 1 Z 1 1 1 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(path(c.code), c.result) << c.code;
    // Without setbbox a drawing operator of an encoded user path is a rangecheck.
    job->run("initgraphics newpath [[1 1] <0101>] uappend");
    EXPECT_EQ(job->lastError(), "typecheck");  // an operator string of 3 bytes or fewer
    job->run("clear initgraphics newpath [[0 0 10 10 1 1] <00010000>] uappend");
    EXPECT_EQ(job->lastError(), "typecheck");  // setbbox after the second byte
    job->run("clear initgraphics newpath [[1 1 2 2 3 3] <01030303>] uappend");
    EXPECT_EQ(job->lastError(), "rangecheck");
    job->run("clear initgraphics newpath { 0 0 10 setbbox 1 1 moveto } uappend");
    EXPECT_EQ(job->lastError(), "typecheck");
    job->run("clear");
    // The interpretation rounds the translation to whole pixels.
    EXPECT_EQ(path("0.3 0.6 translate { 0 0 10 10 setbbox 1 1 moveto 5 5 lineto } uappend"), "L 1 2 5 6");
    float v[2];
    VmString* s = vmNewStringFrom(ctx(), "\x95\x28\x00\x01\x01\x00", 6, 0);
    ASSERT_TRUE(numStringDecode(vmVal(s), v, 1));
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_FALSE(numStringDecode(vmVal(s), v, 2));  // never past the end of the string
    objRelease(ctx(), vmVal(s));
}

// An axis-aligned rectangle path carries its shape with the one reference the
// path holds (a second one, left by the conversion's cache, would never be freed).
TEST_F(PathTest, TransformedRectangleHoldsItsShapeOnce) {
    // A page device's fill adjustment sends small rectangles through the cached conversion.
    GsState* gs = gsCurrent(ctx());
    PageDeviceRecord pd{};
    pd.fillAdjust = 0.3f;
    pd.flags = PD_NO_BASE_MATRIX;
    PageDeviceRecord* saved = gs->pd;
    gs->pd = &pd;
    const float m[6] = {2, 0, 0, -3, 10, 40};
    const VmValue p = pathNewTransformedRect(ctx(), m, 0, 0, 5, 4);
    gs->pd = saved;
    ASSERT_FALSE(vmIsCode(p));
    ShapeObj* s = pathOf(p)->shape;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->h.refs, 1);
    pathRelease(ctx(), pathOf(p));
}

}  // namespace

namespace {

// Bound, the prologs' rectangle procedure becomes "_rr_", which makes the same
// path as the procedure and leaves the current point where it was; one element
// changed and the procedure is bound as it is.
TEST_F(PathTest, BoundRectangleProcedureBecomesItsOperator) {
    const std::string rr = "{ 1 ^ 0 - 0 ~ - neg 0 - C }";
    eval("/^ { index } def /- { rlineto } def /~ { exch } def /C { closepath } def "
         "/rri " + rr + " def /rrb " + rr + " bind def");
    EXPECT_EQ(eval("/rrb load type"), "operatortype");
    EXPECT_EQ(eval("/rrb load"), "--_rr_--");
    EXPECT_EQ(eval("{ 1 ^ 0 - 0 ~ - neg 0 - closepath } bind type"), "arraytype");
    for (const char* size : {"5 7", "-3 2", "0 4"}) {
        const std::string interpreted =
            eval(std::string("newpath 10 20 moveto ") + size + " rri pathbbox currentpoint");
        const std::string native = eval(std::string("newpath 10 20 moveto ") + size + " rrb pathbbox currentpoint");
        EXPECT_EQ(native, interpreted) << size;
    }
    // Its errors leave the operands, as an operator's do.
    EXPECT_EQ(eval("newpath { 1 2 rrb } stopped $error /errorname get"), "1 2 true /nocurrentpoint");
    EXPECT_EQ(eval("newpath 0 0 moveto { 1 /a rrb } stopped $error /errorname get"), "1 /a true /typecheck");
    eval("newpath clear");
}

}  // namespace
