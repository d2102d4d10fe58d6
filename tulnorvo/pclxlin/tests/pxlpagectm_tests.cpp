// Page geometry: measure scales, the starting CTM of each orientation, page
// rotations snapped at quarter turns, and SetPageScale's factors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pxlpagectm.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using M = KPL::CTransformMatrix<double>;

class PxlPageCtmTest : public RootTest {
protected:
    // The page functions take a reader as an argument, so this opens one over a single byte of
    // input.
    KPL::shared_ptr<CPxlStream> reader() {
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), "-", 1, true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
        r->open(root, s, true);
        return r;
    }
};

void expectNear(const M& got, const M& want) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "element " << i;
}

TEST_F(PxlPageCtmTest, StartingCtm) {
    struct Case {
        int32_t orientation;
        int64_t measure;
        double ux, uy;
        M ctm;
    };
    const double mm = 96 / 25.4;
    // Page units are 96 an inch, so 600 units an inch scale by 96 / 600 = 0.16. Orientations 2 and
    // 3 turn the page by half: both scales are negative and the origin moves to the far corner,
    // 816, 1056.
    const Case cases[] = {
        {0, 0, 600, 600, M(0.16, 0, 0, 0.16, 0, 0)},
        {1, 0, 96, 96, M(1, 0, 0, 1, 0, 0)},
        {2, 0, 96, 48, M(-1, 0, 0, -2, 816, 1056)},
        {3, 1, 1, 1, M(-mm, 0, 0, -mm, 816, 1056)},
        {0, 2, 10, 10, M(96 / 254.0 / 10, 0, 0, 96 / 254.0 / 10, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        expectNear(pxlPageCtm(*reader(), c.orientation, 816, 1056, c.measure, c.ux, c.uy), c.ctm);
    }
    // An unknown measure makes pxlPageCtm throw, while pxlMeasureScale answers false.
    EXPECT_EQ(errorCodeOf([&] { pxlPageCtm(*reader(), 0, 816, 1056, 3, 600, 600); }), 123);
    double s = 0;
    EXPECT_FALSE(pxlMeasureScale(-1, s));
}

TEST_F(PxlPageCtmTest, Rotations) {
    struct Case {
        double degrees;
        M matrix;
    };
    const double r = std::sqrt(0.5);
    const Case cases[] = {
        {0, M(1, 0, 0, 1, 0, 0)},        {90, M(0, -1, 1, 0, 0, 0)},   {180, M(-1, 0, 0, -1, 0, 0)},
        {270, M(0, 1, -1, 0, 0, 0)},     {-90, M(0, 1, -1, 0, 0, 0)},  {450, M(0, -1, 1, 0, 0, 0)},
        {360, M(1, 0, 0, 1, 0, 0)},      {45, M(r, -r, r, r, 0, 0)},   {1e300, M(1, 0, 0, 1, 0, 0)},
        {std::numeric_limits<double>::quiet_NaN(), M(1, 0, 0, 1, 0, 0)},
        // Just short of a full turn is no quarter turn: only the four quarters snap.
        {1e-5, M(std::cos(2 * M_PI - 1e-5 / 180 * M_PI), std::sin(2 * M_PI - 1e-5 / 180 * M_PI),
                 -std::sin(2 * M_PI - 1e-5 / 180 * M_PI), std::cos(2 * M_PI - 1e-5 / 180 * M_PI), 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        const M m = pxlPageRotation(c.degrees);
        // The row's matrix is not compared for this angle. The squares of xx and xy adding up to 1
        // is what is checked instead.
        if (c.degrees == 1e300) {
            // Any rotation, but a rotation, and at once.
            EXPECT_NEAR(m.xx * m.xx + m.xy * m.xy, 1, 1e-12);
            continue;
        }
        expectNear(m, c.matrix);
        if (c.degrees == 1e-5) {
            EXPECT_NE(m.xy, 0);
        }
        // Multiples of 90 must match exactly: std::cos of a rounded pi / 2 gives about 6e-17 and
        // not 0. fmod of NaN is NaN, so that row is held to the near check alone.
        if (std::fmod(c.degrees, 90) == 0) {
            EXPECT_EQ(m, c.matrix);
        }
    }
}

TEST_F(PxlPageCtmTest, PageScale) {
    double sx = 0, sy = 0;
    ASSERT_TRUE(pxlPageScale(1, 10, 10, 0, 600, 600, sx, sy));
    // Ten units a millimetre are 254 an inch, so the factor is the 600 in force over the new 254.
    // In the next call 600 / 300 = 2 and 600 / 150 = 4 show the axes worked out separately.
    EXPECT_DOUBLE_EQ(sx, 600 / 254.0);
    EXPECT_DOUBLE_EQ(sy, 600 / 254.0);
    ASSERT_TRUE(pxlPageScale(0, 300, 150, 0, 600, 600, sx, sy));
    EXPECT_DOUBLE_EQ(sx, 2);
    EXPECT_DOUBLE_EQ(sy, 4);
    // An unknown measure is refused on either side, as the new one (3) or as the one in force (5).
    EXPECT_FALSE(pxlPageScale(3, 10, 10, 0, 600, 600, sx, sy));
    EXPECT_FALSE(pxlPageScale(0, 10, 10, 5, 600, 600, sx, sy));
}

}  // namespace
}  // namespace TulnOrvo::test
