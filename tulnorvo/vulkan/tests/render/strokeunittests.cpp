// Which strokes stroke adjustment draws as hairlines, and the node it draws
// in their place.
#include <cmath>

#include "rendertestsupport.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

using M = KPL::CTransformMatrix<double>;

// 150 dpi from points, y down, and the page matrix of a tool render whose
// page is stretched onto whole pixels (not quite one scale).
const M k150(150.0 / 72, 0, 0, -150.0 / 72, 0, 875);
const M kStretched(2.08307, 0, 0, -2.08341, 0, 0);

// Both axes keep the same length and stay at right angles, so the stroke's width in pixels is
// thickness times scale at any angle. The shift by 3, 7 must have no influence on the answer.
M rotated(double degrees, double scale) {
    const double r = degrees * M_PI / 180;
    return M(scale * std::cos(r), scale * std::sin(r), -scale * std::sin(r), scale * std::cos(r), 3, 7);
}

}  // namespace

// The limit is pinned from both sides: at 150 dpi a point is 2.083 px, so 0.67 pt gives 1.396 and
// is thin, while 0.68 pt gives 1.417 and is not.
TEST(VornStrokeAdjust, ThinStrokesAreThoseUnderAboutOnePointFourPixels) {
    struct Case {
        const char* what;
        double thickness;
        M matrix;
        bool thin;
    };
    // Under a uniform scale the full width in pixels counts; otherwise half the width along each
    // axis does. With x scaled by four, 0.3 reaches 0.15 * 4 = 0.6, over 0.45, and 0.2 reaches
    // 0.4. A thickness that is zero, negative, infinite or no number is never thin, so zero-width
    // hairlines have to be recognised apart from this function.
    const Case cases[] = {
        {"0.1 pt at 150 dpi (0.21 px)", 0.1, k150, true},
        {"0.4 pt at 150 dpi (0.83 px)", 0.4, k150, true},
        {"0.6 pt at 150 dpi (1.25 px)", 0.6, k150, true},
        {"0.67 pt at 150 dpi (1.396 px)", 0.67, k150, true},
        {"0.68 pt at 150 dpi (1.417 px)", 0.68, k150, false},
        {"1 pt at 150 dpi (2.08 px)", 1.0, k150, false},
        {"0.4 pt at 300 dpi (1.67 px)", 0.4, M(300.0 / 72, 0, 0, 300.0 / 72, 0, 0), false},
        {"0.398 pt on a stretched page", 0.398, kStretched, true},
        // Not conformal: each axis's reach at most 0.45, both at most 0.636.
        {"0.43 pt on a stretched page (0.448 px a side)", 0.43, kStretched, true},
        {"0.44 pt on a stretched page (0.458 px a side)", 0.44, kStretched, false},
        {"1.3 px rotated by 30 degrees", 1.3, rotated(30, 1), true},
        {"1.45 px rotated by 30 degrees", 1.45, rotated(30, 1), false},
        {"1 px mirrored", 1.0, M(-1, 0, 0, 1, 0, 0), true},
        {"0.3 wide, x four times y", 0.3, M(4, 0, 0, 1, 0, 0), false},
        {"0.2 wide, x four times y", 0.2, M(4, 0, 0, 1, 0, 0), true},
        // Sheared: the y axis reaches across both device axes.
        {"0.64 sheared", 0.64, M(1, 0, 1, 1, 0, 0), false},
        {"0.6 sheared", 0.6, M(1, 0, 1, 1, 0, 0), true},
        {"thickness 0", 0.0, k150, false},
        {"negative thickness", -0.4, k150, false},
        {"no number", std::nan(""), k150, false},
        {"infinite", INFINITY, k150, false},
    };
    for (const Case& c : cases) EXPECT_EQ(strokeIsThin(c.thickness, c.matrix), c.thin) << c.what;
}

TEST(VornStrokeAdjust, TheHairlineIsACopyWhoseDashesKeepTheirLengths) {
    auto geometry = pathGeometry("M 10,20 L 110,20");
    auto black = solid(gray(), {0});
    // The path's own transform counts: 0.2 units doubled is 0.83 px at 150 dpi.
    const M own(2, 0, 0, 2, 5, 0);
    // Dashes and their offset are given in multiples of the thickness: 3.0 and 1.5 mean 0.6 and
    // 0.3 units here, and the offset of 0.5 means 0.1.
    auto path = stroked(geometry, black, 0.2, {3.0, 1.5});
    path->setTransform(own);
    path->setStrokeDashOffset(0.5);
    path->setStrokeAdjust(true);

    shared_ptr<KPL::IDOMPathNode> hairline = adjustedThinStroke(factory(), path, k150);
    ASSERT_TRUE(hairline);
    // It has to be a node of its own: pen, dashes and shift depend on the matrix, and the same
    // page may be rendered again under another one.
    EXPECT_NE(hairline.get(), path.get());
    const M toDevice = M::product(own, k150);
    // The page matrix flips y, which makes the determinant negative, hence the absolute value. The
    // scale is 2 * 150 / 72 = 4.167.
    const double scale = std::sqrt(std::fabs(toDevice.determinant()));
    const double pen = hairline->getStrokeThickness();
    // The new pen is 1/1024 pixel wide on the device, about 0.000234 in the path's units.
    EXPECT_NEAR(pen * scale, 1.0 / 1024, 1e-12);
    ASSERT_EQ(hairline->getStrokeDashCount(), 2u);
    // As dashes count in pen widths, a thinner pen needs larger numbers for the same length: 0.6
    // units become 0.6 / 0.000234, about 2560. Copying the 3.0 unchanged would shrink the dashes
    // to almost nothing.
    EXPECT_NEAR(hairline->getStrokeDashArray()[0] * pen, 3.0 * 0.2, 1e-12);
    EXPECT_NEAR(hairline->getStrokeDashArray()[1] * pen, 1.5 * 0.2, 1e-12);
    EXPECT_NEAR(hairline->getStrokeDashOffset() * pen, 0.5 * 0.2, 1e-12);
    // The centre line moves by 1/512 pixel on both axes, nothing else.
    const M placed = M::product(hairline->getTransform(), k150);
    EXPECT_NEAR(placed.xx, toDevice.xx, 1e-12);
    EXPECT_NEAR(placed.yy, toDevice.yy, 1e-12);
    EXPECT_NEAR(placed.xy, 0, 1e-12);
    EXPECT_NEAR(placed.yx, 0, 1e-12);
    // The shift is measured on the device, after the page matrix. Since that matrix flips y, the
    // node's own transform has to move the other way in y to come out at plus 1/512.
    EXPECT_NEAR(placed.dx - toDevice.dx, 1.0 / 512, 1e-9);
    EXPECT_NEAR(placed.dy - toDevice.dy, 1.0 / 512, 1e-9);
    // The page's node is left as it was.
    EXPECT_EQ(path->getStrokeThickness(), 0.2);
    EXPECT_EQ(path->getStrokeDashArray()[0], 3.0);
    EXPECT_TRUE(path->getTransform() == own);
}

// A null answer means that the node is to be drawn as it stands. Each case lacks one condition for
// the replacement, and the undashed stroke at the end meets them all.
TEST(VornStrokeAdjust, OnlyThinStrokesThatAskForAdjustmentAreReplaced) {
    auto geometry = pathGeometry("M 10,20 L 110,20");
    auto black = solid(gray(), {0});
    auto unadjusted = stroked(geometry, black, 0.4);
    EXPECT_FALSE(adjustedThinStroke(factory(), unadjusted, k150)) << "no stroke adjustment";
    auto thick = stroked(geometry, black, 1.0);
    thick->setStrokeAdjust(true);
    EXPECT_FALSE(adjustedThinStroke(factory(), thick, k150)) << "2.08 px";
    // The rectangle is 0.42 px high, thin enough for a stroke, but a filled path has no pen to
    // replace.
    auto fill = filled(rectGeometry(0, 0, 1, 0.2), black);
    fill->setStrokeAdjust(true);
    EXPECT_FALSE(adjustedThinStroke(factory(), fill, k150)) << "a fill";
    auto flat = stroked(geometry, black, 0.4);
    flat->setStrokeAdjust(true);
    // The scale is 0 here, and a pen of 1/1024 pixel cannot be expressed in units that have no
    // size on the device.
    EXPECT_FALSE(adjustedThinStroke(factory(), flat, M(0, 0, 0, 0, 0, 0))) << "a matrix that flattens everything";
    auto undashed = stroked(geometry, black, 0.4);
    undashed->setStrokeAdjust(true);
    shared_ptr<KPL::IDOMPathNode> hairline = adjustedThinStroke(factory(), undashed, k150);
    ASSERT_TRUE(hairline);
    EXPECT_FALSE(hairline->isDashed());
    // A missing node is an error with code 16, unlike the null answers above.
    EXPECT_EQ(caught([&] { adjustedThinStroke(factory(), nullptr, k150); }).code, 16);
}

TEST(VornStrokeAdjust, ZeroWidthHairlinesAreReplacedWithoutAdjustment) {
    auto geometry = pathGeometry("M 10,20 L 110,20");
    auto black = solid(gray(), {0});
    // Dashes of a zero-width line are lengths of the path's units.
    auto zero = stroked(geometry, black, 0.0, {4.0, 2.0});
    // The rest of the test depends on this flag being set for a width of 0, so a failure stops
    // here.
    ASSERT_TRUE(zero->getZeroWidthHairline());
    shared_ptr<KPL::IDOMPathNode> hairline = adjustedThinStroke(factory(), zero, k150);
    ASSERT_TRUE(hairline);
    const double pen = hairline->getStrokeThickness();
    EXPECT_NEAR(pen * 150.0 / 72, 1.0 / 1024, 1e-12);
    // Multiples of a zero thickness would all be zero, so 4.0 is taken as the length itself. With
    // a pen of 0.00046875 units the stored number becomes about 8533.
    EXPECT_NEAR(hairline->getStrokeDashArray()[0] * pen, 4.0, 1e-12);
    EXPECT_NEAR(hairline->getStrokeDashArray()[1] * pen, 2.0, 1e-12);
    // Without the flag a thickness of 0 is taken as given.
    auto invisible = stroked(geometry, black, 0.0);
    // With the flag cleared, even a request for adjustment gives no hairline, as a thickness of 0
    // does not count as thin.
    invisible->setZeroWidthHairline(false);
    invisible->setStrokeAdjust(true);
    EXPECT_FALSE(adjustedThinStroke(factory(), invisible, k150));
}
