// The pending path with its clip and painting operators, line parameters and matrices.
#include <gtest/gtest.h>

#include <cmath>

#include "gfxtest.h"
#include "storefixture.h"

using disttest::Fixture;

namespace {

// Paints a device-space path ("M x y L x y C ... Z") with the mode and rules.
std::string paint(Fixture& f, const char* path, int mode, int fillRule = 0, int clipRule = 0) {
    // The content takes over the new path's reference here. distPaintPending must give it up and
    // put the mode back to 3, nothing to paint, which the two checks below hold for each call, so
    // one fixture can serve a whole table of cases.
    f.content.pendingPath = gfxtest::parsePath(f.ctx(), path);
    f.content.paintMode = uint8_t(mode);
    f.content.fillRule = uint8_t(fillRule);
    f.content.clipRule = uint8_t(clipRule);
    // The output is taken before the error is looked at, so a failed call leaves no text behind
    // for the next one. An error comes back as text such as "error 5", which no expected operator
    // string matches.
    const int e = distPaintPending(f.ctx(), &f.content, nullptr);
    const std::string text = f.take();
    EXPECT_EQ(f.content.pendingPath, nullptr);
    EXPECT_EQ(f.content.paintMode, 3);
    return e ? "error " + std::to_string(e) : text;
}

// The two paths differ only in the closepath, which is what chooses between S and s, or B and b.
const char* kOpen = "M 0 0 L 10 0 L 10 10";
const char* kClosed = "M 0 0 L 10 0 L 10 10 Z";

// The mode is a paint choice of 0 fill, 1 stroke, 2 both or 3 none, plus 4 to clip as well. So 4
// gives W f, 6 gives W and b, and 7 clips without painting, W n. The two rules are separate: clip
// rule 1 stars only the W, fill rule 1 only the painting operator.
TEST(Paths, PaintingOperators) {
    Fixture f;
    const struct {
        const char* path;
        int mode, fillRule, clipRule;
        const char* ops;  // after the construction operators
    } cases[] = {
        {kOpen, 0, 0, 0, "f\n"},        {kOpen, 0, 1, 0, "f*\n"},      {kOpen, 1, 0, 0, "S\n"},
        {kOpen, 2, 0, 0, "B\n"},        {kOpen, 2, 1, 0, "B*\n"},      {kClosed, 1, 0, 0, "s\n"},
        {kClosed, 2, 0, 0, "b\n"},      {kClosed, 2, 1, 0, "b*\n"},    {kOpen, 7, 0, 0, "W n\n"},
        {kOpen, 7, 0, 1, "W* n\n"},     {kOpen, 4, 0, 0, "W f\n"},     {kClosed, 6, 0, 1, "W* b\n"},
    };
    for (const auto& c : cases) {
        const std::string text = paint(f, c.path, c.mode, c.fillRule, c.clipRule);
        // The construction text is the same for the closed path, since its Z shows only in the
        // small letter of s or b.
        EXPECT_EQ(text, std::string("0 0 m\n10 0 l\n10 10 l\n") + c.ops) << c.path << " mode " << c.mode;
    }
    // The fill rule goes back to non-zero winding after painting.
    EXPECT_EQ(f.content.fillRule, 0);
}

TEST(Paths, ColoursAndThePendingSaveComeFirst) {
    Fixture f;
    f.fillText = "0 g\n";
    f.strokeText = "1 G\n";
    // Both settings are used up by the first paint, which writes q and ET. The later two expect
    // neither, though nothing here resets them.
    f.content.flags |= DIST_CONTENT_SAVE_PENDING;
    f.content.inText = 1;
    EXPECT_EQ(paint(f, kOpen, 2), "q\nET\n0 g\n1 G\n0 0 m\n10 0 l\n10 10 l\nB\n");
    // A stroke brings only the stroke colour, and the clip after it brings no colour at all.
    EXPECT_EQ(paint(f, kOpen, 1), "1 G\n0 0 m\n10 0 l\n10 10 l\nS\n");
    EXPECT_EQ(paint(f, kOpen, 7), "0 0 m\n10 0 l\n10 10 l\nW n\n");
}

TEST(Paths, ClosingRules) {
    Fixture f;
    const struct {
        const char* path;
        int mode;
        const char* pdf;
    } cases[] = {
        // The line back to the start and the closepath are the closing operator's.
        {"M 0 0 L 10 0 L 10 10 L 0 0 Z", 1, "0 0 m\n10 0 l\n10 10 l\ns\n"},
        {"M 0 0 L 10 0 L 10 10 L 0 0 Z", 0, "0 0 m\n10 0 l\n10 10 l\nf\n"},
        // An axis-aligned rectangle is one re.
        {"M 10 20 L 110 20 L 110 70 L 10 70 Z", 0, "10 20 100 50 re\nf\n"},
        {"M 10 20 L 110 20 L 110 70 L 10 70 Z", 1, "10 20 100 50 re\ns\n"},
        // Closed subpaths before the last keep their h.
        {"M 0 0 L 5 0 L 5 5 Z M 20 20 L 30 20 L 30 30 Z", 1, "0 0 m\n5 0 l\n5 5 l\nh\n20 20 m\n30 20 l\n30 30 l\ns\n"},
        // A closepath alone is its point and m.
        {"M 3 4 Z", 1, "3 4 m\ns\n"},
        // Curves: v when the first control point is the start, y when the second is the end.
        {"M 0 0 C 0 0 5 5 10 0", 1, "0 0 m\n5 5 10 0 v\nS\n"},
        {"M 0 0 C 3 3 10 0 10 0", 1, "0 0 m\n3 3 10 0 y\nS\n"},
        {"M 0 0 C 1 2 3 4 5 6", 1, "0 0 m\n1 2 3 4 5 6 c\nS\n"},
        {"", 0, "0 0 0 0 re\nf\n"},
    };
    // The mode 0 cases show that a fill drops the closepath without an h, because PDF closes open
    // subpaths itself when it fills.
    for (const auto& c : cases) EXPECT_EQ(paint(f, c.path, c.mode), c.pdf) << c.path;
}

TEST(Paths, RectanglesNeedAxisKeepingMatrices) {
    Fixture f;
    const char* rect = "M 10 20 L 110 20 L 110 70 L 10 70 Z";
    // A quarter turn keeps axes apart: still re.
    gsMatrixSet(f.content.matrix, 0, 1, -1, 0, 0, 0);
    // The matrix sends (x, y) to (-y, x). The corner (10, 20) becomes (-20, 10) and (110, 70)
    // becomes (-70, 110), so the width is -50 and the height 100. The negative width is written as
    // it is.
    EXPECT_EQ(paint(f, rect, 0), "-20 10 -50 100 re\nf\n");
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    gsMatrixSet(f.content.matrix, c, s, -s, c, 0, 0);
    const std::string text = paint(f, rect, 0);
    // After a turn of half a radian the sides no longer follow the axes, so the path must fall
    // back to m and l. Only the operators are checked, not the rounded coordinates.
    EXPECT_EQ(text.find("re"), std::string::npos) << text;
    EXPECT_NE(text.find(" m\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "f\n");
    // A dashed stroke keeps its lines.
    gsMatrixIdentity(f.content.matrix);
    f.job.run("[3 2] 0 setdash");
    EXPECT_EQ(paint(f, rect, 1), "10 20 m\n110 20 l\n110 70 l\n10 70 l\ns\n");
}

TEST(Paths, TwoMovetosMakeAnEmptyRectangle) {
    Fixture f;
    f.job.run("newpath 5 5 moveto 7 7 moveto");
    PathObj* p = gsCurrent(f.ctx())->path;
    // The graphics state still holds its current path, and painting releases one reference, so the
    // pending use needs its own.
    objAddRef(vmVal(p));
    f.content.pendingPath = p;
    f.content.paintMode = 0;
    ASSERT_EQ(distPaintPending(f.ctx(), &f.content, nullptr), 0);
    const std::string text = f.take();
    // Only the last ten characters are compared: the size must be 0 by 0, while the position is
    // left open.
    EXPECT_EQ(text.substr(text.size() - 10), " 0 0 re\nf\n") << text;
}

TEST(Paths, PdfaClampsCoordinates) {
    Fixture f;
    EXPECT_EQ(paint(f, "M 50000 -50000 L 0 0", 1), "50000 -50000 m\n0 0 l\nS\n");
    f.modes.pdfa = 1;
    // The same path is written unchanged before the mode is set. With it, each coordinate is held
    // to the range -32767 to 32767, sign kept.
    EXPECT_EQ(paint(f, "M 50000 -50000 L 0 0", 1), "32767 -32767 m\n0 0 l\nS\n");
}

TEST(Paths, ClipShapesAsRectangles) {
    Fixture f;
    VmContext* c = f.ctx();
    const VmValue r = pathNewRect(c, 10, 20, 30, 60);
    ASSERT_FALSE(vmIsCode(r));
    PathObj* rect = reinterpret_cast<PathObj*>(vmObj(r));
    ASSERT_TRUE(rect->shape);
    // Painting drops the pending shape's reference while the path keeps its own, so one is added
    // before each of the two paints. The path itself is released at the end.
    objAddRef(vmVal(rect->shape));
    f.content.pendingShape = rect->shape;
    f.content.paintMode = 7;
    ASSERT_EQ(distPaintPending(c, &f.content, nullptr), 0);
    const std::string text = f.take();
    EXPECT_NE(text.find(" re\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "W n\n") << text;
    EXPECT_EQ(f.content.pendingShape, nullptr);
    // The same shape as the clip: its box alone.
    objAddRef(vmVal(rect->shape));
    f.content.pendingShape = rect->shape;
    f.content.paintMode = 0;
    f.content.sameAsClip = 1;
    ASSERT_EQ(distPaintPending(c, &f.content, nullptr), 0);
    const ShapeObj* s = rect->shape;
    char box[96];
    // The expected box comes from the shape's own bounds, so the test does not depend on how
    // pathNewRect turned its arguments into them.
    std::snprintf(box, sizeof box, "%d %d %d %d re\nf\n", s->xmin, s->ymin, s->xmax - s->xmin, s->ymax - s->ymin);
    EXPECT_EQ(f.take(), box);
    pathRelease(c, rect);
}

TEST(Paths, NothingPendingReleasesAndWritesNothing) {
    Fixture f;
    f.content.pendingPath = gfxtest::parsePath(f.ctx(), kOpen);
    // With mode 3 there is nothing to write, but the path must still be released or its reference
    // would leak.
    f.content.paintMode = 3;
    ASSERT_EQ(distPaintPending(f.ctx(), &f.content, nullptr), 0);
    EXPECT_EQ(f.content.pendingPath, nullptr);
    EXPECT_EQ(f.take(), "");
}

TEST(Paths, SyncWithTheSaveSetAsideWritesNoClip) {
    Fixture f;
    f.content.pendingPath = gfxtest::parsePath(f.ctx(), kOpen);
    f.content.paintMode = 4;
    f.content.flags |= DIST_CONTENT_SAVE_PENDING;
    f.content.inText = 1;
    // Mode 4 would normally give W f after a q. With the last argument 1 the save stays pending
    // and the W is left out, since PDF can widen a clip again only by restoring a saved state. The
    // fill and the ET are still written.
    ASSERT_EQ(distSyncContent(f.ctx(), &f.content, nullptr, 1), 0);
    EXPECT_EQ(f.take(), "ET\n0 0 m\n10 0 l\n10 10 l\nf\n");
    EXPECT_TRUE(f.content.flags & DIST_CONTENT_SAVE_PENDING);
    // Without a pending path only the text object ends.
    f.content.inText = 1;
    // The save is still pending from above, yet no q comes out.
    ASSERT_EQ(distSyncContent(f.ctx(), &f.content, nullptr, 0), 0);
    EXPECT_EQ(f.take(), "ET\n");
}

TEST(LineState, ChangedParametersInOrder) {
    Fixture f;
    f.job.run("1 setlinecap 2 setlinejoin 0.5 setflat 4 setmiterlimit 3 setlinewidth [3 2] 0 setdash");
    ASSERT_EQ(distWriteLineState(f.ctx(), &f.content, DIST_LINE_CAP | DIST_LINE_JOIN | DIST_LINE_FLATNESS |
                                                            DIST_LINE_MITER | DIST_LINE_DASH | DIST_LINE_WIDTH),
              0);
    // The order is the writer's own, not that of the calls: the width was set before the dash but
    // is written after it.
    EXPECT_EQ(f.take(), "1 J 2 j 0.5 i 4 M [3 2 ]0 d 3 w \n");
    EXPECT_EQ(f.content.writtenCap, 1);
    EXPECT_EQ(f.content.writtenJoin, 2);
    f.job.run("[0 2.123456] 1.5 setdash");
    f.content.lineWidthScale = 2;
    ASSERT_EQ(distWriteLineState(f.ctx(), &f.content, DIST_LINE_DASH), 0);
    // Dash lengths and offset are multiplied by the scale of 2: 2.123456 becomes 4.2469 and 1.5
    // becomes 3. A zero length is written as 0.0001.
    EXPECT_EQ(f.take(), "[0.0001 4.2469 ]3 d \n");
    f.job.run("[] 0 setdash");
    ASSERT_EQ(distWriteLineState(f.ctx(), &f.content, DIST_LINE_DASH), 0);
    EXPECT_EQ(f.take(), "[]0 d \n");
    ASSERT_EQ(distWriteLineState(f.ctx(), &f.content, DIST_LINE_ALL), 0);
    // Asked for everything, the writer gives only what differs from the last values written. The
    // width went out as 3 before the scale was set and is now 3 times 2.
    EXPECT_EQ(f.take(), "6 w \n");
    ASSERT_EQ(distWriteLineState(f.ctx(), &f.content, 0), 0);
    EXPECT_EQ(f.take(), "");
}

// A scale of 40000 is written as 5000 followed by a cm of 8. The later cm acts on coordinates
// first, so the product is unchanged and the translation stays undivided. 300000 needs two steps,
// 37500 and then 4687.5, which takes -1 to -0.015625. A coefficient as small as 0.005 prevents the
// split, and a large translation alone does not cause one.
TEST(Matrices, ConcatSplitsLargeScales) {
    Fixture f;
    const struct {
        float m[6];
        const char* pdf;
    } cases[] = {
        {{40000, 0, 0, 40000, 1, 2}, "5000 0 0 5000 1 2 cm\n8 0 0 8 0 0 cm\n"},
        {{40000, 0.005f, 0, 40000, 1, 2}, "40000 0.005 0 40000 1 2 cm\n"},
        {{300000, 0, 0, -1, 0, 0}, "4687.5 0 0 -0.015625 0 0 cm\n8 0 0 8 0 0 cm\n8 0 0 8 0 0 cm\n"},
        {{1, 0, 0, 1, 100000, 0}, "1 0 0 1 100000 0 cm\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(distWriteConcat(f.ctx(), &f.content, c.m), 0);
        EXPECT_EQ(f.take(), c.pdf);
    }
    // The largest finite coefficients split a bounded number of times.
    const float huge[6] = {3e38f, 0, 0, 3e38f, 0, 0};
    // Dividing 3e38 by 8 takes 38 rounds to come down to about 14400, hence the bounds of 30 and
    // 45 below.
    ASSERT_EQ(distWriteConcat(f.ctx(), &f.content, huge), 0);
    const std::string text = f.take();
    size_t eights = 0;
    for (size_t at = 0; (at = text.find("8 0 0 8 0 0 cm", at)) != std::string::npos; ++at) ++eights;
    EXPECT_GT(eights, 30u);
    EXPECT_LT(eights, 45u);
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        const float m[6] = {1, 0, 0, 1, bad, 0};
        EXPECT_EQ(distWriteConcat(f.ctx(), &f.content, m), E_rangecheck);
        EXPECT_EQ(distWriteTextMatrix(f.ctx(), &f.content, m), E_rangecheck);
        // A refused matrix must leave no partial operator in the content.
        EXPECT_EQ(f.take(), "");
    }
    const float t[6] = {40000, 0, 0, 40000, 1, 2};
    // Tm replaces the text matrix instead of multiplying into it, so it cannot be split into
    // factors and the 40000 is written whole.
    ASSERT_EQ(distWriteTextMatrix(f.ctx(), &f.content, t), 0);
    EXPECT_EQ(f.take(), "40000 0 0 40000 1 2 Tm\n");
}

}  // namespace
