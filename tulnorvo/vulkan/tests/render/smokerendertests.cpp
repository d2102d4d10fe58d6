/*
 * Renders a page holding one red rectangle and samples single pixels inside and outside it.
 */
#include "rendertestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

// The fill ends before x 8 + 32 = 40 and y 8 + 16 = 24, so (39, 23) is its last pixel; green tells
// red from white.
TEST(VornRender, ARectangleOnAPage) {
    auto p = page(64, 64);
    p->appendChild(filled(rectGeometry(8, 8, 32, 16), solid(rgb(), {1, 0, 0})));
    CRendered out = render(p, 64, 64, {});
    EXPECT_EQ(out.sample(0, 0, 0), 255u);
    EXPECT_EQ(out.sample(0, 0, 1), 255u);
    EXPECT_EQ(out.sample(10, 10, 0), 255u);
    EXPECT_EQ(out.sample(10, 10, 1), 0u);
    EXPECT_EQ(out.sample(10, 10, 2), 0u);
    EXPECT_EQ(out.sample(39, 23, 1), 0u);
    EXPECT_EQ(out.sample(40, 24, 1), 255u);
}
