// Transparency groups on the GPU against the compositing formulas: the 16
// blend modes, opacity, isolation, knockout, and groups flattened away.
#include <algorithm>
#include <array>
#include <cmath>

#include "rendertestsupport.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vkrtiling.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

using RGB = std::array<double, 3>;

// The weights add up to 1, so a gray has its own level as its luminosity, and adding d to each
// channel raises the result by exactly d. setLum depends on that.
double lum(const RGB& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
// Pulls channels back into 0 to 1 by shrinking their distances from the luminosity, which leaves
// the luminosity as it was. The colours passed here spread over at most 1, so they can cross one
// end but not both, and x taken before the first step still holds for the second. When n is
// negative, l is above it because setLum's target is not negative, so the divisor is not zero.
RGB clipColour(RGB c) {
    const double l = lum(c), n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    if (n < 0)
        for (double& v : c) v = l + (v - l) * l / (l - n);
    if (x > 1)
        for (double& v : c) v = l + (v - l) * (1 - l) / (x - l);
    return c;
}
// Moves the colour to luminosity l by one equal shift. kSource (0.502) set to the luminosity of
// kBackdrop (0.513) gains 0.011 in each channel: 0.911, 0.311, 0.511.
RGB setLum(RGB c, double l) {
    const double d = l - lum(c);
    for (double& v : c) v += d;
    return clipColour(c);
}
double sat(const RGB& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
// Stretches the channels so that the largest becomes s and the smallest 0, keeping their order.
// kSource with s = 0.7 gives red 0.7, green 0 and blue 0.2 * 0.7 / 0.6 = 0.233. A gray has no
// spread to divide by and comes back black; setLum then gives it its level.
RGB setSat(RGB c, double s) {
    int i[3] = {0, 1, 2};
    std::sort(i, i + 3, [&](int a, int b) { return c[a] > c[b]; });
    RGB r{};
    if (c[i[0]] > c[i[2]]) {
        r[i[1]] = (c[i[1]] - c[i[2]]) * s / (c[i[0]] - c[i[2]]);
        r[i[0]] = s;
    }
    return r;
}

// The blend function B(cb, cs) of the DOM's blend modes 1 to 16.
RGB blend(int mode, const RGB& b, const RGB& s) {
    // These four modes mix the channels through luminosity and saturation, so they take the whole
    // colour at once and return before the loop that works channel by channel.
    if (mode >= 13) {
        switch (mode) {
            case 13: return setLum(setSat(s, sat(b)), lum(b));
            case 14: return setLum(setSat(b, sat(s)), lum(b));
            case 15: return setLum(s, lum(b));
            default: return setLum(b, lum(s));
        }
    }
    RGB r{};
    for (int k = 0; k < 3; ++k) {
        const double cb = b[k], cs = s[k];
        // The second argument picks the branch: up to 0.5 it multiplies by 2s, above that it
        // screens with 2s - 1. Mode 6 lets the source choose; mode 4 swaps the arguments so that
        // the backdrop does.
        auto hard = [](double b, double s) { return s <= 0.5 ? b * 2 * s : b + (2 * s - 1) - b * (2 * s - 1); };
        // Mode 1 has no case below, so this starting value is its result: the source replaces the
        // backdrop.
        double v = cs;
        switch (mode) {
            case 2: v = cb * cs; break;
            case 3: v = cb + cs - cb * cs; break;
            case 4: v = hard(cs, cb); break;
            case 5:
                if (cs <= 0.5) {
                    v = cb - (1 - 2 * cs) * cb * (1 - cb);
                } else {
                    // The two pieces meet at cb = 0.25, where the polynomial gives ((4 - 12) *
                    // 0.25 + 4) * 0.25 = 0.5, the same as the square root.
                    const double d = cb <= 0.25 ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
                    v = cb + (2 * cs - 1) * (d - cb);
                }
                break;
            case 6: v = hard(cb, cs); break;
            // The order of the tests matters: a black backdrop stays 0 even under a source of 1,
            // and the second test catches cs = 1 before the division. With cb 0.6 and cs 0.3 the
            // result is 0.6 / 0.7 = 0.857.
            case 7: v = cb == 0 ? 0 : cb >= 1 - cs ? 1 : cb / (1 - cs); break;
            // The mirror of mode 7: a white backdrop stays 1, and cs = 0 meets the second test, so
            // it does not reach the division. With cb 0.2 and cs 0.9 the result is 1 - 0.8 / 0.9 =
            // 0.111.
            case 8: v = cb == 1 ? 1 : 1 - cb >= cs ? 0 : 1 - (1 - cb) / cs; break;
            case 9: v = std::min(cb, cs); break;
            case 10: v = std::max(cb, cs); break;
            case 11: v = std::fabs(cb - cs); break;
            case 12: v = cb + cs - 2 * cb * cs; break;
        }
        r[k] = v;
    }
    return r;
}

KPL::shared_ptr<KPL::IDOMBrush> brushOf(const RGB& c, float opacity = 1.0f) {
    const float v[3] = {float(c[0]), float(c[1]), float(c[2])};
    return KPL::IDOMSolidColorBrush::create(factory(), rgb(), opacity, v);
}

// Clamps the formula's result and rounds it to an 8-bit level; the default tolerance leaves two
// levels for rounding in the passes on the GPU.
void expectColour(const CRendered& out, uint32_t x, uint32_t y, const RGB& want, const char* what, uint32_t tolerance = 2) {
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_NEAR(double(out.sample(x, y, k)), std::round(std::clamp(want[k], 0.0, 1.0) * 255), tolerance)
            << what << " at " << x << "," << y << " channel " << k;
}

// Together with kSource and the second source of the blend test, these levels reach both branches
// of modes 4 to 8, and both pieces of mode 5's curve.
const RGB kBackdrop = {0.2, 0.6, 0.9};
const RGB kSource = {0.9, 0.3, 0.5};

}  // namespace

// An isolated group is composed by itself first, so its mode applies once, to the finished group
// against the backdrop. The top half of a column holds kSource, the lower left quarter a second
// source, and the lower right quarter nothing.
TEST(VornGroups, EveryBlendModeOfAnIsolatedGroup) {
    // Sixteen columns, one group each: opacity 0.6 over a backdrop.
    auto p = page(16 * 8, 8);
    p->appendChild(filled(rectGeometry(0, 0, 128, 8), brushOf(kBackdrop)));
    for (int mode = 1; mode <= 16; ++mode) {
        auto g = group(0.6f, mode, true, false);
        g->appendChild(filled(rectGeometry((mode - 1) * 8, 0, 8, 4), brushOf(kSource)));
        g->appendChild(filled(rectGeometry((mode - 1) * 8, 4, 4, 4), brushOf({0.1, 0.9, 0.2})));
        p->appendChild(g);
    }
    CRendered out = render(p, 128, 8, {});
    for (int mode = 1; mode <= 16; ++mode) {
        SCOPED_TRACE(mode);
        const uint32_t x = uint32_t(mode - 1) * 8;
        const RGB b = blend(mode, kBackdrop, kSource), b2 = blend(mode, kBackdrop, {0.1, 0.9, 0.2});
        RGB want{}, want2{};
        for (int k = 0; k < 3; ++k) {
            // The fills are opaque, so the group's opacity is the whole alpha. For mode 2 in red,
            // B is 0.2 * 0.9 = 0.18 and the result 0.08 + 0.108 = 0.188, level 48.
            want[k] = 0.4 * kBackdrop[k] + 0.6 * b[k];
            want2[k] = 0.4 * kBackdrop[k] + 0.6 * b2[k];
        }
        expectColour(out, x + 2, 1, want, "source");
        expectColour(out, x + 1, 6, want2, "second");
        expectColour(out, x + 6, 6, kBackdrop, "outside");
    }
}

TEST(VornGroups, OpacityIsolationAndKnockout) {
    // Each group holds two overlapping half-transparent squares.
    auto p = page(96, 16);
    p->appendChild(filled(rectGeometry(0, 0, 96, 16), brushOf(kBackdrop)));
    const RGB s1 = {1, 0, 0}, s2 = {0, 0, 1};
    // The squares span x to x + 12 and x + 6 to x + 18. So x + 3 sees the first alone, x + 9 sees
    // both, and six columns stay free before the next group.
    auto fill = [&](KPL::shared_ptr<KPL::IDOMNode> g, double x) {
        g->appendChild(filled(rectGeometry(x, 0, 12, 16), brushOf(s1, 0.5f)));
        g->appendChild(filled(rectGeometry(x + 6, 0, 12, 16), brushOf(s2, 0.5f)));
        p->appendChild(g);
    };
    fill(group(1.0f, 1, false, false), 0);   // a plain group
    fill(group(1.0f, 1, false, true), 24);   // knockout: the second replaces the first
    fill(group(0.5f, 1, true, false), 48);   // an isolated group at half opacity
    fill(group(1.0f, 1, true, true), 72);    // isolated knockout
    CRendered out = render(p, 96, 16, {});
    auto over = [](const RGB& b, const RGB& s, double a) {
        RGB r{};
        for (int k = 0; k < 3; ++k) r[k] = (1 - a) * b[k] + a * s[k];
        return r;
    };
    // Red over the backdrop gives 0.6, 0.3, 0.45; blue over that gives 0.3, 0.15, 0.725.
    const RGB both = over(over(kBackdrop, s1, 0.5), s2, 0.5);
    expectColour(out, 9, 8, both, "plain");
    expectColour(out, 24 + 9, 8, over(kBackdrop, s2, 0.5), "knockout");
    expectColour(out, 24 + 3, 8, over(kBackdrop, s1, 0.5), "knockout, first alone");
    // Isolated at half opacity: the group's own colour (alpha 0.75) at 0.5 over the backdrop.
    {
        // Two halves cover 1 - 0.5 * 0.5 = 0.75. Dividing the premultiplied sum by it gives the
        // group colour 1/3, 0, 2/3, which lands on the backdrop at 0.5 * 0.75 = 0.375.
        const double a = 0.75;
        RGB g{};
        for (int k = 0; k < 3; ++k) g[k] = (0.5 * 0.5 * s1[k] + 0.5 * s2[k]) / a;
        expectColour(out, 48 + 9, 8, over(kBackdrop, g, 0.5 * a), "isolated");
    }
    // Knockout leaves just the blue square at alpha 0.5 here, so in the normal mode isolation
    // makes no difference to the result.
    expectColour(out, 72 + 9, 8, over(kBackdrop, s2, 0.5), "isolated knockout");
}

// The blend modes sit on the fills, not on the group. They give these colours because the group
// starts from the page; in an isolated group the fills would meet an empty backdrop and show
// kSource unblended.
TEST(VornGroups, ANonIsolatedGroupBlendsWithThePage) {
    auto p = page(32, 8);
    p->appendChild(filled(rectGeometry(0, 0, 32, 8), brushOf(kBackdrop)));
    auto g = group(1.0f, 1, false, false);
    g->appendChild(filled(rectGeometry(0, 0, 8, 8), brushOf(kSource), 1.0f, 2));
    g->appendChild(filled(rectGeometry(16, 0, 8, 8), brushOf(kSource), 1.0f, 3));
    p->appendChild(g);
    CRendered out = render(p, 32, 8, {});
    expectColour(out, 4, 4, blend(2, kBackdrop, kSource), "multiply");
    expectColour(out, 20, 4, blend(3, kBackdrop, kSource), "screen");
    expectColour(out, 12, 4, kBackdrop, "between");
}

TEST(VornGroups, GroupsInTheirOwnColourSpace) {
    // An isolated group blended in DeviceGray on an RGB page.
    auto p = page(16, 8);
    p->appendChild(filled(rectGeometry(0, 0, 16, 8), brushOf(kBackdrop)));
    auto g = group(1.0f, 1, true, false, gray());
    g->appendChild(filled(rectGeometry(0, 0, 8, 8), solid(gray(), {0.5f})));
    g->appendChild(filled(rectGeometry(4, 0, 8, 8), solid(gray(), {0.25f}), 0.5f));
    p->appendChild(g);
    CRendered out = render(p, 16, 8, {});
    // Gray 0.5 through the gray and RGB intercepts comes back neutral.
    const uint32_t v = out.sample(2, 4, 0);
    EXPECT_NEAR(double(out.sample(2, 4, 1)), v, 2);
    EXPECT_NEAR(double(out.sample(2, 4, 2)), v, 2);
    EXPECT_GT(v, 90u);
    EXPECT_LT(v, 160u);
    expectColour(out, 14, 4, kBackdrop, "outside");
}

TEST(VornGroups, OpaqueGroupsAreFlattened) {
    auto content = page(32, 32);
    auto g = group(1.0f, 1, true, false);
    g->appendChild(filled(rectGeometry(0, 0, 10, 10), solid(rgb(), {1, 0, 0})));
    g->appendChild(filled(rectGeometry(5, 5, 10, 10), solid(rgb(), {0, 1, 0})));
    content->appendChild(g);
    auto intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    const KPL::CKPLVector<KPL::KPLSysString> none{};
    auto scene = CVkRScene::build(renderer(), content, rgb(), intercepts, none, none, 32, 32,
                                  KPL::RectTmpl<double>(0, 0, 32, 32), 0, nullptr, 0);
    ASSERT_EQ(scene->getItemCount(), 2u);
    for (CVkRSceneItem* item = scene->getFirstItem(); item; item = item->next)
        EXPECT_EQ(item->getType(), kVkRFlatItem);
    // Not isolated, it needs its group (it has two paths: no folding either).
    g->setIsolated(false);
    // The page is the same but for the flag, and the build now yields one group item in place of
    // two flat ones.
    scene = CVkRScene::build(renderer(), content, rgb(), intercepts, none, none, 32, 32,
                             KPL::RectTmpl<double>(0, 0, 32, 32), 0, nullptr, 0);
    ASSERT_EQ(scene->getItemCount(), 1u);
    EXPECT_EQ(scene->getFirstItem()->getType(), kVkRGroupItem);
    // A group around one path at half opacity folds into the path.
    auto folded = page(32, 32);
    auto single = group(0.5f, 1, false, false);
    single->appendChild(filled(rectGeometry(0, 0, 10, 10), solid(rgb(), {1, 0, 0})));
    folded->appendChild(single);
    scene = CVkRScene::build(renderer(), folded, rgb(), intercepts, none, none, 32, 32,
                             KPL::RectTmpl<double>(0, 0, 32, 32), 0, nullptr, 0);
    ASSERT_EQ(scene->getItemCount(), 1u);
    EXPECT_EQ(scene->getFirstItem()->getType(), kVkRFlatItem);
    // The group's opacity has moved into the item's alpha; without that, the folded path would
    // draw as solid red.
    EXPECT_FLOAT_EQ(scene->getFirstItem()->sourceAlpha, 0.5f);
    CRendered out = render(folded, 32, 32, {});
    expectColour(out, 5, 5, {1, 0.5, 0.5}, "folded");
}

TEST(VornGroups, NestedGroupsAcrossTilesMatchOneTile) {
    // Half-transparent fills on either side of nested groups, the groups over
    // the edges of 512-pixel tiles: the nested passes share the page's scratch
    // images and draw only over their own bounds.
    auto p = page(1100, 300);
    // The outer and inner groups cross x = 512 and the knockout group crosses x = 1024, so a
    // group's pieces have to agree on both sides of a tile edge.
    p->appendChild(filled(rectGeometry(0, 0, 1100, 300), brushOf(kBackdrop)));
    p->appendChild(filled(rectGeometry(20, 20, 1060, 40), brushOf(kSource, 0.5f)));
    auto outer = group(0.75f, 1, true, false);
    outer->appendChild(filled(rectGeometry(400, 80, 300, 150), brushOf({1, 0, 0}, 0.5f)));
    auto inner = group(1.0f, 2, false, false);
    inner->appendChild(filled(rectGeometry(480, 100, 80, 100), brushOf({0, 1, 0}, 0.5f)));
    inner->appendChild(filled(rectGeometry(500, 120, 80, 100), brushOf({0, 0, 1}), 1.0f, 3));
    outer->appendChild(inner);
    p->appendChild(outer);
    p->appendChild(filled(rectGeometry(20, 240, 1060, 40), brushOf(kSource, 0.5f)));
    auto knockout = group(1.0f, 1, false, true);
    knockout->appendChild(filled(rectGeometry(900, 100, 150, 100), brushOf({1, 1, 0}, 0.5f)));
    knockout->appendChild(filled(rectGeometry(1000, 150, 90, 100), brushOf({0, 1, 1}, 0.5f)));
    p->appendChild(knockout);
    // A group that no tile's pixels reach.
    auto outside = group(0.5f, 1, true, false);
    outside->appendChild(filled(rectGeometry(2000, 0, 10, 10), brushOf({0, 0, 0})));
    p->appendChild(outside);
    for (uint8_t factor : {1, 2}) {
        SCOPED_TRACE(int(factor));
        CRenderOptions o;
        o.antiAlias = factor;
        CRendered whole = render(p, 1100, 300, o);
        auto over = [](const RGB& b, const RGB& s, double a) {
            RGB r{};
            for (int k = 0; k < 3; ++k) r[k] = (1 - a) * b[k] + a * s[k];
            return r;
        };
        expectColour(whole, 100, 40, over(kBackdrop, kSource, 0.5), "the band above");
        expectColour(whole, 100, 260, over(kBackdrop, kSource, 0.5), "the band below");
        expectColour(whole, 100, 150, kBackdrop, "outside every group");
        // The outer group alone: red at 0.5, the group at 0.75.
        expectColour(whole, 420, 150, over(kBackdrop, {1, 0, 0}, 0.375), "outer group");
        // Set after the whole page is drawn, and undone at the end of the loop body, so the next
        // factor's reference render is again made without this limit.
        CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
        CRendered tiled = render(p, 1100, 300, o);
        EXPECT_TRUE(samePixels(whole, tiled));
    }
}

TEST(VornBuild, ContentPlacingTooManyNodesIsRefusedNotBuiltForHours) {
    // Forty levels: a trillion fills. The build stops at its bound, here
    // lowered so that reaching it is quick.
    const uint64_t saved = setVkRMaxContentVisits(100000);
    const CCaught build = caught([&] { buildScene(doublingForms(40), 100, 100, rgb()); });
    // The bound outlives this test, so it goes back before the checks. caught hands the error back
    // as a value, so this line is reached after the refusal.
    setVkRMaxContentVisits(saved);
    EXPECT_EQ(build.code, 99);
    EXPECT_NE(build.text.find("Content places too many nodes"), std::string::npos) << build.text;
    // Sixteen levels (65536 fills) are well within the bound in force.
    EXPECT_EQ(caught([&] { buildScene(doublingForms(16), 100, 100, rgb()); }).code, 0);
}
