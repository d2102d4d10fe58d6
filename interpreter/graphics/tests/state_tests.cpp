// Shapes and intersection, matrices, line parameters, stroke parameters and
// the state serials.
#include <gtest/gtest.h>

#include <cmath>

#include "gfxprivate.h"
#include "gfxtest.h"

void gsSetSerialCounter(int32_t value);

namespace {

using gfxtest::rows;

class StateTest : public gfxtest::SharedJobTest {
protected:
    // Runs the code from initial graphics parameters with an empty stack and returns the text that
    // the job's eval gives. PostScript's initgraphics leaves flatness, transfer functions and
    // overprint mode alone, so a case that changes one of those can affect later cases unless it
    // is put back.
    std::string eval(const std::string& code) {
        job->run("initgraphics clear");
        job->job().clearStack();
        return job->eval(code);
    }
    // Builds a shape from path text; the intermediate path is released here on success and failure
    // alike. A code from shapeFromPath becomes a null pointer, and otherwise the caller must
    // release the shape.
    ShapeObj* shape(const char* path, int rule = 0) {
        PathObj* p = gfxtest::parsePath(ctx(), path);
        const VmValue r = shapeFromPath(ctx(), p, rule, nullptr);
        pathRelease(ctx(), p);
        return vmIsCode(r) ? nullptr : shapeOf(r);
    }
};

struct Case {
    const char* code;
    const char* result;
};

TEST_F(StateTest, Intersection) {
    ShapeObj* a = shapeOf(shapeRect(ctx(), 0, 0, 10, 10));
    ShapeObj* b = shapeOf(shapeRect(ctx(), 5, 5, 20, 20));
    ShapeObj* edge = shapeOf(shapeRect(ctx(), 10, 0, 20, 10));
    ShapeObj* tri = shape("M 0 0 L 10 0 L 0 10 Z");
    ShapeObj* empty = shapeOf(shapeEmpty(ctx()));
    // With 0 as last argument the answer carries a reference of its own, even when it is one of
    // the inputs. Releasing it here therefore leaves the inputs valid for the next call and for
    // the releases at the end.
    auto meet = [&](ShapeObj* x, ShapeObj* y) {
        const VmValue r = shapeIntersect(ctx(), x, y, 0);
        const std::string s = rows(shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        return s;
    };
    // rows writes each band as y0-y1:x0..x1, so this is y from 5 to 10 and x from 5 to 10.
    EXPECT_EQ(meet(a, b), "5-10:5..10");
    EXPECT_EQ(meet(a, edge), "empty");  // sharing an edge only
    EXPECT_EQ(meet(a, a), "0-10:0..10");
    EXPECT_EQ(meet(tri, empty), "empty");
    ShapeObj* b2 = shapeOf(shapeRect(ctx(), 3, 5, 20, 20));
    // The slanted side is x = 10 - y, so the triangle's rows from y = 5 on end at 5, 4 and 3. With
    // b2 starting at x = 3 the first two keep 3..5 and 3..4, and the third would be 3..3 and is
    // dropped.
    EXPECT_EQ(meet(tri, b2), "5-6:3..5 6-7:3..4");
    // A rectangle containing the other shape answers that very shape.
    ShapeObj* big = shapeOf(shapeRect(ctx(), -5, -5, 50, 50));
    const VmValue same = shapeIntersect(ctx(), big, tri, 0);
    EXPECT_EQ(shapeOf(same), tri);
    shapeReleaseRef(ctx(), shapeOf(same));
    // Through the temporary: valid until the next intersection unless retained.
    const VmValue t1 = shapeIntersect(ctx(), tri, b2, 1);
    EXPECT_EQ(shapeOf(t1), shapeTemporary(ctx()));
    // The retained value must still read as the first result after another intersection has gone
    // through the temporary. It is released below, while t1, which is the temporary itself, is
    // not.
    const VmValue kept = shapeRetain(ctx(), shapeOf(t1));
    shapeIntersect(ctx(), tri, a, 1);
    EXPECT_EQ(rows(shapeOf(kept)), "5-6:3..5 6-7:3..4");
    shapeReleaseRef(ctx(), shapeOf(kept));
    // Bands whose spans only touch leave zero-width spans: the empty shape.
    ShapeObj* left = shapeOf(shapeRect(ctx(), 0, 0, 5, 5));
    ShapeObj* thin = shape("M 5 0 L 6 0 L 5.5 5 Z");
    // left ends at x = 5, where thin begins, so a shared band could hold no more than the span
    // 5..5.
    EXPECT_EQ(meet(left, thin), "empty");
    for (ShapeObj* s : {a, b, b2, edge, tri, empty, big, left, thin}) shapeReleaseRef(ctx(), s);
}

TEST_F(StateTest, WorkingClipIntersectsInPlace) {
    ShapeObj* clip = shapeOf(shapeRect(ctx(), 0, 0, 40, 40));
    ShapeObj* tri = shape("M 0 0 L 30 0 L 0 30 Z");
    ShapeObj* band = shapeOf(shapeRect(ctx(), 2, 5, 50, 9));
    ShapeObj* big = shapeOf(shapeRect(ctx(), -5, -5, 90, 90));
    ShapeObj* far = shapeOf(shapeRect(ctx(), 60, 60, 70, 70));
    // The same intersections made one by one, for comparison.
    const VmValue step1 = shapeIntersect(ctx(), clip, tri, 0);
    const VmValue step2 = shapeIntersect(ctx(), shapeOf(step1), band, 0);
    const std::string expected = rows(shapeOf(step2));
    ShapeWork* w = nullptr;
    // Narrowing a working clip takes two calls: shapeWorkIntersect answers a shape, then
    // shapeWorkTake makes that shape the working one. The starting shape is not used up, since
    // clip is read again in the loop and released at the end.
    ASSERT_EQ(shapeWorkNew(ctx(), &w, clip), 0);
    EXPECT_EQ(rows(shapeWorkShape(w)), "0-40:0..40");
    // big contains everything left by then, so the third round must change nothing; that is why
    // the comparison shape needs just the two steps with tri and band.
    for (ShapeObj* s : {tri, band, big}) {
        const VmValue r = shapeWorkIntersect(ctx(), w, s);
        ASSERT_FALSE(vmIsCode(r));
        ASSERT_EQ(shapeWorkTake(ctx(), w, shapeOf(r)), 0);
        // The inputs are untouched by the exchange of buffers.
        EXPECT_EQ(rows(clip), "0-40:0..40");
    }
    EXPECT_EQ(rows(shapeWorkShape(w)), expected);
    EXPECT_FALSE(shapeWorkIsEmpty(w));
    // A shape the clip lies inside answers the shape: it is copied in.
    ShapeWork* inner = nullptr;
    ASSERT_EQ(shapeWorkNew(ctx(), &inner, big), 0);
    const VmValue r = shapeWorkIntersect(ctx(), inner, tri);
    EXPECT_EQ(shapeOf(r), tri);
    ASSERT_EQ(shapeWorkTake(ctx(), inner, shapeOf(r)), 0);
    EXPECT_EQ(rows(shapeWorkShape(inner)), rows(tri));
    // This working clip is dropped without a finished shape, so it is freed directly; w ends
    // through shapeWorkFinish instead.
    shapeWorkFree(ctx(), inner);
    const VmValue done = shapeWorkFinish(ctx(), w);
    ASSERT_FALSE(vmIsCode(done));
    EXPECT_EQ(rows(shapeOf(done)), expected);
    // The finished shape belongs to the caller alone, with one reference to release.
    EXPECT_EQ(shapeOf(done)->h.refs, 1);
    // A disjoint shape empties the working clip; its finished shape is empty.
    ASSERT_EQ(shapeWorkNew(ctx(), &w, shapeOf(done)), 0);
    ASSERT_EQ(shapeWorkTake(ctx(), w, shapeOf(shapeWorkIntersect(ctx(), w, far))), 0);
    EXPECT_TRUE(shapeWorkIsEmpty(w));
    const VmValue none = shapeWorkFinish(ctx(), w);
    EXPECT_EQ(rows(shapeOf(none)), "empty");
    for (VmValue v : {step1, step2, done, none}) shapeReleaseRef(ctx(), shapeOf(v));
    for (ShapeObj* s : {clip, tri, band, big, far}) shapeReleaseRef(ctx(), s);
}

TEST_F(StateTest, TranslateAndGrow) {
    ShapeObj* t = shape("M 0 0 L 10 0 L 0 10 Z");
    const std::string before = rows(t);
    // The releases in this test balance if shapeTranslate and shapeGrow take over the reference
    // passed to them: t is retained once and released once after its creation, and moved is not
    // released at all.
    shapeRetainRef(t);  // shared: translation copies
    const VmValue moved = shapeTranslate(ctx(), t, 3, -2);
    EXPECT_NE(shapeOf(moved), t);
    EXPECT_EQ(rows(t), before);
    // Moving by (3, -2) turns the first band 0-1:0..10 into -2--1:3..13, where the second minus
    // sign belongs to the end row -1.
    EXPECT_EQ(rows(shapeOf(moved)).substr(0, 14), "-2--1:3..13 -1");
    const VmValue grown = shapeGrow(ctx(), shapeOf(moved), 1, 1, 0);
    // Growing by 1 each way widens 3..13 to 2..14 and moves the top from -2 to -3.
    EXPECT_EQ(rows(shapeOf(grown)).substr(0, 12), "-3--1:2..14 ");
    shapeReleaseRef(ctx(), shapeOf(grown));
    shapeReleaseRef(ctx(), t);
    ShapeObj* e = shapeOf(shapeEmpty(ctx()));
    const VmValue em = shapeTranslate(ctx(), e, 5, 5);
    // Moving an empty shape has nothing to change, so the same object comes back.
    EXPECT_EQ(shapeOf(em), e);
    shapeReleaseRef(ctx(), e);
}

TEST_F(StateTest, Matrices) {
    // The number format is part of the result: computed entries print as reals, while entries an
    // operator does not write keep their integers, as in [2.0 0 0 3.0 0 0] for scale. In the
    // inversion case the translation (2, 4) divided by the scales 2 and 4 and negated gives -1.0
    // -1.0.
    static const Case cases[] = {
        {"matrix", "[1 0 0 1 0 0]"},
        {"1 2 transform", "1.0 2.0"},
        {"2 2 scale 1 2 transform 1 2 dtransform 2 4 itransform 2 4 idtransform", "2.0 4.0 2.0 4.0 1.0 2.0 1.0 2.0"},
        {"1 2 [2 0 0 2 1 1] transform", "3.0 5.0"},
        // Two numbers on top of an array are not the matrix form.
        {"[2 0 0 2 0 0] 1 2 transform", "[2 0 0 2 0 0] 1.0 2.0"},
        {"[2 0 0 4 2 4] matrix invertmatrix", "[0.5 -0.0 -0.0 0.25 -1.0 -1.0]"},
        {"[1 2 3 4 5 6] [1 0 0 1 10 20] matrix concatmatrix", "[1.0 2.0 3.0 4.0 15.0 26.0]"},
        {"30 matrix rotate", "[0.866025388 0.5 -0.5 0.866025388 0 0]"},
        {"2 3 matrix scale", "[2.0 0 0 3.0 0 0]"},
        {"matrix defaultmatrix", "[1.0 0.0 0.0 1.0 0.0 0.0]"},
        {"matrix identmatrix", "[1.0 0.0 0.0 1.0 0.0 0.0]"},
        {"[1.00001 0 0 1.00001 0 0] setmatrix 1 1 scale matrix currentmatrix", "[1.00001001 0.0 0.0 1.00001001 0.0 0.0]"},
        {"30 rotate 1 0 transform", "0.866025388 0.5"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
    // A mirrored matrix is conformal; an unequal scale is not.
    job->run("[-2 0 0 2 0 0] setmatrix");
    EXPECT_TRUE(job->gs()->sp.paintFlags & PF_CONFORMAL);
    job->run("[2 0 0 3 0 0] setmatrix");
    EXPECT_FALSE(job->gs()->sp.paintFlags & PF_CONFORMAL);
    // invDet is the reciprocal of the determinant, here 2 * 3 - 0 * 0 = 6.
    EXPECT_FLOAT_EQ(job->gs()->sp.invDet, 1.0f / 6);
}

// The failure table of the matrix operators: the error, with the operands left.
TEST_F(StateTest, MatrixOperatorErrors) {
    struct E {
        const char* code;
        const char* error;
        const char* stack;
    };
    // Several cases fix the order of the checks. A readonly array of five entries gives
    // invalidaccess while a writable one gives rangecheck, so access is tested before length, and
    // a missing operand is reported ahead of a readonly or singular matrix. A singular matrix is
    // undefinedresult for invertmatrix but rangecheck for itransform. In the last case 1e38 * 10
    // exceeds the single-precision range.
    static const E cases[] = {
        {"currentmatrix", "stackunderflow", ""},
        {"5 array currentmatrix", "typecheck", "[null null null null null]"},
        {"1 currentmatrix", "typecheck", "1"},
        {"matrix readonly currentmatrix", "invalidaccess", "[1 0 0 1 0 0]"},
        {"[1 2 3 4 5 /x] setmatrix", "typecheck", "[1 2 3 4 5 /x]"},
        {"[1 0 0 1 0] concat", "typecheck", "[1 0 0 1 0]"},
        {"matrix matrix 1 concatmatrix", "typecheck", "[1 0 0 1 0 0] [1 0 0 1 0 0] 1"},
        {"matrix matrix 5 array readonly concatmatrix", "invalidaccess",
         "[1 0 0 1 0 0] [1 0 0 1 0 0] [null null null null null]"},
        {"matrix matrix 5 array concatmatrix", "rangecheck", "[1 0 0 1 0 0] [1 0 0 1 0 0] [null null null null null]"},
        {"[2 0 0 0 0 0] matrix invertmatrix", "undefinedresult", "[2 0 0 0 0 0] [1 0 0 1 0 0]"},
        {"matrix 5 array invertmatrix", "rangecheck", "[1 0 0 1 0 0] [null null null null null]"},
        {"matrix matrix readonly invertmatrix", "invalidaccess", "[1 0 0 1 0 0] [1 0 0 1 0 0]"},
        {"/a rotate", "typecheck", "/a"},
        {"1 matrix readonly scale", "stackunderflow", "1 [1 0 0 1 0 0]"},
        {"1 2 matrix readonly translate", "invalidaccess", "1 2 [1 0 0 1 0 0]"},
        {"1 [2 0 0 0 0 0] itransform", "stackunderflow", "1 [2 0 0 0 0 0]"},
        {"1 2 [2 0 0 0 0 0] itransform", "rangecheck", "1 2 [2 0 0 0 0 0]"},
        {"1 /y transform", "typecheck", "1 /y"},
        {"1e38 1e38 [10 0 0 10 0 0] transform", "rangecheck", "9.99999968e+37 9.99999968e+37 [10 0 0 10 0 0]"},
    };
    for (const E& c : cases) {
        job->run("clear initgraphics " + std::string(c.code));
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        EXPECT_EQ(job->job().stack(), c.stack) << c.code;
    }
    job->run("clear initgraphics");
    // Snapping of the device matrix: within 1/4096 of whole numbers after a
    // translation, not after concat, and not when an entry is below 0.5.
    const float* d = job->gs()->sp.dm;
    // d points at the live matrix, so each check below reads what the latest operator left there.
    job->run("[1.00001 1 -1 1.00001 100.0001 50] concat");
    EXPECT_EQ(d[0], 1.00001f);
    job->run("0 0 translate");
    // 100.0001 is 0.0001 from 100 and 1.00001 is 0.00001 from 1, both under 1/4096, about
    // 0.000244, and no entry is smaller than 0.5 in size.
    const float snapped[6] = {1, 1, -1, 1, 100, 50};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d[i], snapped[i]) << i;
    job->run("[1.00001 0 0 1.00001 0 0] setmatrix 1 1 scale");
    EXPECT_EQ(d[0], 1.00001f);
    job->run("initgraphics");
}

TEST_F(StateTest, DefaultMatrixFromThePageDevice) {
    PageDeviceRecord pd{};
    gsMatrixSet(pd.baseMatrix, 2, 0, 0, -2, 0, 400);
    gsMatrixSet(pd.defaultMatrix, 2, 0, 0, -2, 0, 400);
    GsState* gs = job->gs();
    gs->pd = &pd;
    EXPECT_EQ(eval("initmatrix matrix currentmatrix"), "[2.0 0.0 0.0 -2.0 0.0 400.0]");
    // Under a base matrix D = U x B.
    job->run("[1 0 0 1 10 10] setmatrix newpath 0 0 moveto 1 0 lineto");
    // The user point (0, 0) moves to (10, 10) under the translation, then to x = 2 * 10 = 20 and y
    // = 400 - 2 * 10 = 380. The second point (1, 0) ends at x = 2 * 11 = 22.
    EXPECT_EQ(gfxtest::pathText(gs->path), "L 20 380 22 380");
    // pd is a local variable, so the state must let go of it before the test returns. The
    // initgraphics after this then sets the matrix without that record.
    gs->pd = nullptr;
    job->run("initgraphics newpath");
}

TEST_F(StateTest, LineParameters) {
    // Out-of-range values are adjusted rather than refused: a negative width loses its sign,
    // flatness is held to 0.2..100 and smoothness to 0.001..1. The dash [3] repeats after 3 on and
    // 3 off, so an offset of -10 becomes -10 + 2 * 6 = 2, whereas the positive offset 12 is kept
    // even though it exceeds the period 5.
    static const Case cases[] = {
        {"-3 setlinewidth currentlinewidth", "3.0"},
        {"0 setflat currentflat 500 setflat currentflat", "0.200000003 100.0"},
        {"0 setsmoothness currentsmoothness 2 setsmoothness currentsmoothness", "0.00100000005 1.0"},
        {"[3] -10 setdash currentdash", "[3.0] 2.0"},
        {"[3 2] 12 setdash currentdash", "[3.0 2.0] 12.0"},
        {"[] 0 setdash currentdash", "[] 0"},
        {"true setoverprintmode currentoverprintmode false setoverprintmode", "true"},
        {"{pop 0.5} settransfer currenttransfer", "{pop 0.5}"},
        {"{} {} {} {} setcolortransfer currentcolortransfer", "{} {} {} {}"},
        {"{pop 0} setblackgeneration currentblackgeneration {pop 0} setundercolorremoval currentundercolorremoval",
         "{pop 0} {pop 0}"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
    // initgraphics does not reset these procedures, so they are put back to empty ones by hand.
    job->run("{} settransfer {} setblackgeneration {} setundercolorremoval clear");
    // Two setdash calls with the same array give different serials.
    job->run("[3 2] 0 setdash");
    const int32_t s1 = job->gs()->sp.dashSerial;
    job->run("[3 2] 0 setdash");
    EXPECT_NE(job->gs()->sp.dashSerial, s1);
    job->run("[] 0 setdash");
    // Stroke padding: round caps, miter joins, limit 10, width 2 under the identity.
    job->run("initgraphics 2 setlinewidth 1 setlinecap 0 setlinejoin 10 setmiterlimit");
    // A miter tip can reach the limit times half the width, 10 * 1 = 10, from the line; the
    // padding expected on both axes is 2 more than that.
    EXPECT_FLOAT_EQ(job->gs()->padding[0], 12);
    EXPECT_FLOAT_EQ(job->gs()->padding[1], 12);
    job->run("initgraphics");
}

TEST_F(StateTest, StrokeParameterComparison) {
    GsStrokeParams a{}, b{};
    gsMatrixSet(a.dm, 1, 0, 0, 1, 0, 0);
    gsMatrixSet(b.dm, 1.005f, 0, 0, 1.005f, 0, 0);
    // The matrices were written directly into the structures, so gsParamsMatrixChanged has to run
    // on each before they are compared.
    gsParamsMatrixChanged(&a);
    gsParamsMatrixChanged(&b);
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x0200), 0u);     // the shape agrees within 1 per cent
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x0400), 0x0400u);  // the scale changes by about 1 per cent
    b = a;
    b.halfWidth = 2;
    b.dashSerial = 7;
    // The third argument selects which differences are reported. The width and the dash serial
    // together give the two bits of 0x0140; 0x6091 contains neither bit, so the same pair compares
    // equal under it.
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x45FF), 0x0140u);
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x6091), 0u);  // a fill does not care about the width
    b = a;
    b.paintFlags |= PF_OVERPRINT;
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x6091), 0x0001u);
    // The overprint difference has bit 0x0001, which this mask leaves out.
    EXPECT_EQ(gsDiffStrokeParams(&a, &b, 0x0080), 0u);
}

TEST_F(StateTest, Serials) {
    job->run("initgraphics");
    GsState* gs = job->gs();
    const int32_t before = gs->serial;
    job->run("gsave");
    const int32_t inside = gs->serial;
    EXPECT_NE(inside, before);
    // The low 16 bits of nesting count the clip saves of the current gsave level: 0 right after
    // gsave, and one more after clipsave.
    EXPECT_EQ(gs->nesting & 0xFFFFu, 0u);
    job->run("grestore");
    EXPECT_EQ(gs->serial, before);
    // clipsave and cliprestore bring back the serial and the nesting word.
    const uint32_t nesting = gs->nesting;
    job->run("clipsave");
    EXPECT_EQ(gs->nesting, nesting + 1);
    // The first word of the saved entry is negative when the entry comes from clipsave.
    EXPECT_LT(*static_cast<int32_t*>(gs->saved), 0);
    job->run("cliprestore");
    EXPECT_EQ(gs->serial, before);
    EXPECT_EQ(gs->nesting, nesting);
    // Counter A hands out 2^31 - 1, then 1 again; 0 is never a serial.
    gsSetSerialCounter(0x7FFFFFFE);
    // The counter was set to 2^31 - 2, so the first call reaches the largest positive value and
    // the second must wrap to 1.
    EXPECT_EQ(gsNextSerial(), 0x7FFFFFFF);
    EXPECT_EQ(gsNextSerial(), 1);
    EXPECT_EQ(gsNextSerial(), 2);
}

// Undoing a level's clip saves: all of them go, also those that changed
// nothing, and the clip is the level's own again.
TEST_F(StateTest, ReturningToTheGsaveClipTakesEveryClipSaveOfTheLevel) {
    // changed is the expected return value: 1 if the clip itself had to be put back, 0 if at most
    // unused clip saves were removed. The third case changes the clip without any clipsave and
    // must still be undone.
    const struct {
        const char* code;
        int changed;
    } cases[] = {
        {"clipsave clipsave", 0},
        {"clipsave 10 10 50 50 rectclip clipsave 20 20 5 5 rectclip", 1},
        {"20 20 5 5 rectclip", 1},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The first gsave and rectclip give the level a clip of its own; the second gsave opens
        // the level in which the case runs.
        job->run("initgraphics gsave 0 0 100 100 rectclip gsave");
        GsState* gs = job->gs();
        PathObj* level = gs->clip;
        const uint32_t nesting = gs->nesting;
        job->run(c.code);
        EXPECT_EQ(clipRestoreGsaveClip(ctx()), c.changed);
        // The pointers are compared, so the very same path object must come back, not an equal
        // copy.
        EXPECT_EQ(gs->clip, level);
        EXPECT_EQ(gs->nesting, nesting);
        // Either nothing is saved any more or the top entry is no clip save, so the enclosing
        // gsave entries stay usable.
        EXPECT_FALSE(gs->saved && gsIsClipEntry(gs->saved));
        // A cliprestore now finds no save of this level left.
        job->run("cliprestore");
        EXPECT_EQ(gs->clip, level);
        // One grestore for each gsave in the setup, so the next case does not start at a deeper
        // level.
        job->run("grestore grestore");
    }
}

}  // namespace
