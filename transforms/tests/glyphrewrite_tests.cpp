// The transforms that move glyph runs without changing what they draw: the
// glyph-origin zeroer and the CFF sanitiser.
#include "cffsanitiser.h"
#include "fonttesthelpers.h"
#include "fonttransformtest.h"
#include "glyphorigintrans.h"
#include "glyphsclusters.h"
#include "otffont.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Matrix = CTransformMatrix<double>;

// A brush that cannot be transformed records a failure here and yields the identity, so the
// calling test goes on to its other checks instead of dereferencing null.
Matrix brushMatrix(const shared_ptr<IDOMBrush>& brush) {
    shared_ptr<IDOMTransformableBrush> t = objectCast<IDOMTransformableBrush>(brush);
    EXPECT_TRUE(t);
    return t ? t->getBrushTransform() : Matrix();
}

// Compares all six elements by position, scales at 0 and 3 and the translation at 4 and 5, within
// an absolute 1e-9 that absorbs the rounding of matrix products and inverses.
void expectMatrix(const Matrix& got, const Matrix& want) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "element " << i;
}

// The font is loaded at the first call and then shared, so tests can compare fonts by pointer.
const shared_ptr<IDOMFontOpenType>& dejaVu() {
    static shared_ptr<IDOMFontOpenType> font = fontFromBytes(KPL::test::readFile(KPL::test::dejaVuSans()));
    return font;
}

// The expected matrix is the old one with the point (0, originY) mapped through it into the
// translation. Under 2, 0, 0, 2, 5, 5 an origin of 10 gives y = 2 * 10 + 5 = 25 while x stays 5;
// under the shear it gives x = 0.5 * 10 = 5 and y = 10.
TEST(GlyphOriginZeroer, MovesTheVerticalOrigin) {
    struct Case {
        const char* name;
        double originY;
        Matrix transform;
        bool changes;
        Matrix after;
    } cases[] = {
        {"origin y 0", 0, Matrix(), false, Matrix()},
        {"origin (10, 20), identity", 20, Matrix(), true, Matrix(1, 0, 0, 1, 0, 20)},
        {"origin y 10 under 2, 0, 0, 2, 5, 5", 10, Matrix(2, 0, 0, 2, 5, 5), true, Matrix(2, 0, 0, 2, 5, 25)},
        {"origin y 10 under a shear", 10, Matrix(1, 0, 0.5, 1, 0, 0), true, Matrix(1, 0, 0.5, 1, 5, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IGlyphOriginZeroerTransform> t = IGlyphOriginZeroerTransform::create(root(), nullptr);
        shared_ptr<IDOMGlyphs> run = textRun(dejaVu(), u"AB");
        run->setOriginY(c.originY);
        run->setTransform(c.transform);
        // Held from before the walk, so that the pointer comparison below notices a replaced
        // brush.
        const shared_ptr<IDOMBrush> fill = run->getFill();
        const CRunResult r = walkRun(*t, run);
        EXPECT_EQ(r.changed, c.changes);
        // The run is edited in place: the walk hands back the same node, not a copy.
        EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
        // The horizontal origin is not folded into the matrix and keeps the value textRun gave it.
        EXPECT_EQ(run->getOriginX(), 10);
        EXPECT_EQ(run->getOriginY(), 0);
        expectMatrix(run->getTransform(), c.after);
        EXPECT_EQ(run->getFill(), fill) << "a solid fill is kept as it is";
    }
}

// Zeroing the origin adds a shift of +20 to the run's transform, which would carry along the
// brushes and the clip, as they are given in the run's coordinates. Each gets -20 in return, so on
// the page they stay where they were.
TEST(GlyphOriginZeroer, BrushesAndClipMoveBack) {
    shared_ptr<IGlyphOriginZeroerTransform> t = IGlyphOriginZeroerTransform::create(root(), nullptr);
    shared_ptr<IDOMGlyphs> run = textRun(dejaVu(), u"AB");
    run->setOriginY(20);
    const shared_ptr<IDOMBrush> gradient = linear({colour({0, 0, 0}), colour({1, 1, 1})});
    const shared_ptr<IDOMBrush> mask = linear({colour({0, 0, 0}), colour({1, 1, 1})});
    run->setFill(gradient);
    run->setOpacityMask(mask);
    shared_ptr<IDOMPathGeometry> clip = rect(0, 0, 50, 50);
    clip->setTransform(Matrix(1, 0, 0, 1, 0, 30));
    run->setClip(clip);
    EXPECT_TRUE(walkRun(*t, run).changed);
    // The moved gradient is a new object, because the old one may be in use elsewhere, as it is
    // here by the test.
    EXPECT_NE(run->getFill(), gradient);
    expectMatrix(brushMatrix(run->getFill()), Matrix(1, 0, 0, 1, 0, -20));
    expectMatrix(brushMatrix(gradient), Matrix());  // the original brush is not edited
    expectMatrix(brushMatrix(run->getOpacityMask()), Matrix(1, 0, 0, 1, 0, -20));
    ASSERT_TRUE(run->getClip());
    EXPECT_NE(run->getClip(), clip);
    // The clip's own shift of 30 becomes 30 - 20 = 10, and the run's +20 brings it back to 30 on
    // the page.
    expectMatrix(run->getClip()->getTransform(), Matrix(1, 0, 0, 1, 0, 10));
    expectMatrix(clip->getTransform(), Matrix(1, 0, 0, 1, 0, 30));
}

// Reads the first glyph of a cluster, so the cluster must exist and hold at least one glyph.
double advanceOf(const shared_ptr<IDOMGlyphs>& run, uint32_t cluster) {
    return run->getClusters()->getCluster(cluster).glyphs[0].advance;
}

// A CFF font matrix normally scales by 0.001, so 0.002 draws glyphs at twice the size. The
// replaced font loses that factor and the run's transform takes it over as a scale of 2, together
// with the origin. Whatever the run measures in its own coordinates must then shrink by 2.
TEST(CFFSanitiser, FontMatrixFoldedIntoTheRun) {
    const double half[6] = {0.002, 0, 0, 0.002, 0, 0};
    const shared_ptr<IDOMFontOpenType> odd = cffWithMatrix(half);
    shared_ptr<ICFFSanitizerTransform> t = ICFFSanitizerTransform::create(root(), nullptr);

    // The first glyph has advance 60 and offsets 10 and 4, the second advance 40. Halved, they are
    // the 30, 5, 2 and 20 expected below.
    shared_ptr<IDOMGlyphs> run = textRun(odd, u"AB", ",60,10,4;,40");
    const shared_ptr<IDOMBrush> gradient = linear({colour({0, 0, 0}), colour({1, 1, 1})});
    run->setFill(gradient);
    const CRunResult r = walkRun(*t, run);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
    EXPECT_NE(run->getFont(), odd);
    EXPECT_EQ(run->getOriginX(), 0);
    EXPECT_EQ(run->getOriginY(), 0);
    expectMatrix(run->getTransform(), Matrix(2, 0, 0, 2, 10, 40));
    EXPECT_NEAR(advanceOf(run, 0), 30, 1e-4);
    EXPECT_NEAR(advanceOf(run, 1), 20, 1e-4);
    const CIndicesGlyph g = run->getClusters()->getCluster(0).glyphs[0];
    EXPECT_NEAR(g.uOffset, 5, 1e-4);
    EXPECT_NEAR(g.vOffset, 2, 1e-4);
    // This is the inverse of the run's matrix: x = 10 goes to 0.5 * 10 - 5 = 0 and y = 40 to 0.5 *
    // 40 - 20 = 0, so the gradient stays put on the page.
    expectMatrix(brushMatrix(run->getFill()), Matrix(0.5, 0, 0, 0.5, -5, -20));

    // The repaired font has a 1000-unit em; a second run shares it.
    shared_ptr<COTFFont> back = COTFFont::create(shared_ptr<ISession>(root().get()),
                                                 objectCast<IDOMFontOpenType>(run->getFont()), false);
    EXPECT_EQ(back->getHeadTable()->unitsPerEm, 1000);
    shared_ptr<IDOMGlyphs> second = textRun(odd, u"A");
    second->setClip(rect(0, 0, 20, 20));
    walkRun(*t, second);
    // Pointer equality shows that the transform reuses its repaired font, which is why both runs
    // go through the same t.
    EXPECT_EQ(second->getFont(), run->getFont());
    ASSERT_TRUE(second->getClip());
    expectMatrix(second->getClip()->getTransform(), Matrix(0.5, 0, 0, 0.5, -5, -20));
    EXPECT_TRUE(second->getFill()) << "a solid fill stays";

    // A run in another face of the font is left alone.
    shared_ptr<IDOMGlyphs> other = textRun(odd, u"A", "", 1);
    EXPECT_FALSE(walkRun(*t, other).changed);
    EXPECT_EQ(other->getFont(), odd);
}

// With nothing to repair, the run must keep its font, its fill object and its origin; a folded run
// would have origin x 0 instead of 10.
TEST(CFFSanitiser, FontsThatNeedNothing) {
    shared_ptr<ICFFSanitizerTransform> t = ICFFSanitizerTransform::create(root(), nullptr);
    const shared_ptr<IDOMFontOpenType> fonts[] = {dejaVu(),
                                                  fontFromBytes(KPL::test::readFile(KPL::test::nimbusSans()))};
    for (const shared_ptr<IDOMFontOpenType>& font : fonts) {
        shared_ptr<IDOMGlyphs> run = textRun(font, u"AB");
        const shared_ptr<IDOMBrush> fill = run->getFill();
        EXPECT_FALSE(walkRun(*t, run).changed);
        EXPECT_EQ(run->getFont(), font);
        EXPECT_EQ(run->getFill(), fill);
        EXPECT_EQ(run->getOriginX(), 10);
    }
}

// A matrix of -0.001 against the usual 0.001 leaves an x scale of -1. Put on the whole run, it
// would also mirror the glyphs' positions, so each of the three glyphs becomes a run of its own,
// under a new parent node.
TEST(CFFSanitiser, AFlippedMatrixSplitsTheRunPerGlyph) {
    const double flipped[6] = {-0.001, 0, 0, 0.001, 0, 0};
    const shared_ptr<IDOMFontOpenType> odd = cffWithMatrix(flipped);
    shared_ptr<ICFFSanitizerTransform> t = ICFFSanitizerTransform::create(root(), nullptr);
    shared_ptr<IDOMGlyphs> run = textRun(odd, u"ABA");
    const CRunResult r = walkRun(*t, run);
    EXPECT_TRUE(r.changed);
    ASSERT_TRUE(r.node);
    const std::vector<shared_ptr<IDOMNode>> parts = kids(r.node);
    ASSERT_EQ(parts.size(), 3u);
    for (const shared_ptr<IDOMNode>& n : parts) {
        shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(n);
        ASSERT_TRUE(g);
        EXPECT_NE(g->getFont(), odd);
        EXPECT_EQ(g->getOriginX(), 0);
        const Matrix m = g->getTransform();
        EXPECT_NEAR(m.xx, -1, 1e-9);
        EXPECT_NEAR(m.yy, 1, 1e-9);
    }
}

// A matrix that maps the x axis to nothing cannot be compensated in a run.
TEST(CFFSanitiser, AMatrixWithoutXAxisIsRefused) {
    // The determinant is 0 * 0.001 - 0 * 0 = 0, so there is no inverse with which to correct
    // advances, brushes or clip.
    const double flat[6] = {0, 0, 0, 0.001, 0, 0};
    shared_ptr<ICFFSanitizerTransform> t = ICFFSanitizerTransform::create(root(), nullptr);
    EXPECT_EQ(caught([&] { walkRun(*t, textRun(cffWithMatrix(flat), u"A")); }).code, KPL_ERR_FONT_PROCESSING);
}

// The session is required, while the abort object may be null, as in the tests above. An abort
// must stop even a run that the sanitiser would leave unchanged.
TEST(FontRewriting, Refusals) {
    EXPECT_EQ(caught([] { IGlyphOriginZeroerTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(caught([] { ICFFSanitizerTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IAbort> stop(new CRCObjectSingle<CTestAbort>(1));
    shared_ptr<ITransform> transforms[] = {IGlyphOriginZeroerTransform::create(root(), stop),
                                           ICFFSanitizerTransform::create(root(), stop)};
    for (const shared_ptr<ITransform>& t : transforms)
        EXPECT_EQ(caught([&] { walkRun(*t, textRun(dejaVu(), u"A")); }).code, KPL_ERR_JOB_ABORTED);
}

}  // namespace
}  // namespace TulnOrvo::test
