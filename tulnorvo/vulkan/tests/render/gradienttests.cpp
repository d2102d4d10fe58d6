// Gradient fills: linear and radial gradients drawn as shadings, each pixel
// against the gradient computed at its centre; stop alphas as a mask inside
// a group of their own; hostile periods refused rather than followed.
#include <algorithm>
#include <cmath>
#include <functional>

#include "rendertestsupport.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

constexpr uint32_t kW = 32, kH = 16;

shared_ptr<KPL::IDOMGradientStop> stop(std::initializer_list<float> c, float alpha, double offset) {
    return KPL::IDOMGradientStop::create(factory(), colour(rgb(), c, alpha), offset);
}

shared_ptr<KPL::IDOMLinearGradientBrush> linear(double x0, double x1, int32_t spread) {
    auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
    g->addStop(stop({0, 0, 0}, 1.0f, 0.0));
    g->addStop(stop({1, 1, 1}, 1.0f, 1.0));
    g->setStartPoint(KPL::PointTmpl<double>(x0, 0));
    g->setEndPoint(KPL::PointTmpl<double>(x1, 0));
    g->setSpreadMethod(spread);
    return g;
}

// The gradient parameter of a radial gradient of circles (origin o, centre c,
// radius r) at point q: the t whose circle, centre o + t (c - o) and radius
// t r, passes through q.
double radialT(double qx, double qy, double ox, double oy, double cx, double cy, double r) {
    const double dx = cx - ox, dy = cy - oy, px = qx - ox, py = qy - oy;
    const double a = dx * dx + dy * dy - r * r, b = px * dx + py * dy, c = px * px + py * py;
    return (b - std::sqrt(b * b - a * c)) / a;
}

}  // namespace

// Gray ramps from black to white (a level equals its own parameter) over a
// white page, each pixel against the ramp at its centre: the spreads, the
// brush's and the path's opacity, the brush transform, and stop alphas with an
// origin away from the centre.
TEST(VornGradientFill, EachPixelTakesTheGradientAtItsCentre) {
    auto padded = linear(4, 28, KPL::eDOMSpreadPad);
    auto reflected = linear(2, 10, KPL::eDOMSpreadReflect);
    auto repeated = linear(-3, 7, KPL::eDOMSpreadRepeat);
    auto none = linear(8, 24, KPL::eDOMSpreadNone);
    auto faded = linear(0, 32, KPL::eDOMSpreadPad);
    faded->setOpacity(0.5f);
    auto turned = linear(0, 16, KPL::eDOMSpreadRepeat);
    turned->setBrushTransform(KPL::CTransformMatrix<double>(0, 1, -1, 0, 0, 0));  // along y, period 16
    // Alpha from 0.2 at the origin to 1 at the ellipse, black throughout.
    auto radial = KPL::createInstance<KPL::IDOMRadialGradientBrush>(factory());
    radial->addStop(stop({0, 0, 0}, 0.2f, 0.0));
    radial->addStop(stop({0, 0, 0}, 1.0f, 1.0));
    radial->setCenter(KPL::PointTmpl<double>(16, 8));
    radial->setGradientOrigin(KPL::PointTmpl<double>(12, 8));
    radial->setRadiusX(10);
    radial->setRadiusY(10);
    const auto wrap = [](double t) { return t - std::floor(t); };
    const auto mirror = [](double t) {
        const double u = std::fmod(std::fabs(t), 2.0);
        return u > 1.0 ? 2.0 - u : u;
    };
    struct Case {
        const char* name;
        shared_ptr<KPL::IDOMBrush> brush;
        float pathOpacity;
        // The gray level painted at (x, y) and its alpha.
        std::function<std::pair<double, double>(double, double)> paint;
        double tolerance;
    };
    const Case cases[] = {
        {"padded", padded, 1.0f, [](double x, double) { return std::make_pair(std::clamp((x - 4) / 24, 0.0, 1.0), 1.0); }, 4.0},
        {"reflected", reflected, 1.0f, [&](double x, double) { return std::make_pair(mirror((x - 2) / 8), 1.0); }, 4.0},
        {"repeated", repeated, 1.0f, [&](double x, double) { return std::make_pair(wrap((x + 3) / 10), 1.0); }, 4.0},
        {"no spread", none, 1.0f,
         [](double x, double) { return std::make_pair((x - 8) / 16, x > 8 && x < 24 ? 1.0 : 0.0); }, 4.0},
        {"brush at half opacity, path at half opacity", faded, 0.5f,
         [](double x, double) { return std::make_pair(x / 32, 0.25); }, 4.0},
        {"transformed and repeated", turned, 1.0f, [&](double, double y) { return std::make_pair(wrap(y / 16), 1.0); }, 4.0},
        {"stop alphas, origin off the centre", radial, 1.0f,
         [](double x, double y) {
             const double t = std::clamp(radialT(x, y, 12, 8, 16, 8, 10), 0.0, 1.0);
             return std::make_pair(0.0, 0.2 + 0.8 * t);
         },
         20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(kW, kH);
        p->appendChild(filled(rectGeometry(0, 0, kW, kH), c.brush, c.pathOpacity));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                // Pixels a period's edge crosses may take either side.
                const double cx = x + 0.5, cy = y + 0.5;
                const auto [level, alpha] = c.paint(cx, cy);
                const auto [left, leftAlpha] = c.paint(cx - 0.5, cy - 0.5);
                const auto [right, rightAlpha] = c.paint(cx + 0.5, cy + 0.5);
                if (std::fabs(left - right) > 0.5 || leftAlpha != rightAlpha) continue;
                const double want = std::lround((level * alpha + (1.0 - alpha)) * 255.0);
                for (uint32_t k = 0; k < 3; ++k)
                    if (std::fabs(double(out.sample(x, y, k)) - want) > c.tolerance && ++wrong <= 4)
                        ADD_FAILURE() << x << "," << y << " channel " << k << ": " << out.sample(x, y, k) << ", want "
                                      << want;
            }
        EXPECT_EQ(wrong, 0u);
    }
}

// An opaque gradient is shade items of the page; stop alphas put the shade
// under their mask into a group of its own, which the path's own opacity
// mask then masks; a gradient without stops paints nothing.
TEST(VornGradientFill, StopAlphasMaskTheGradientInAGroup) {
    auto opaque = linear(0, kW, KPL::eDOMSpreadPad);
    auto transparent = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
    transparent->addStop(stop({1, 0, 0}, 1.0f, 0.0));
    transparent->addStop(stop({0, 0, 1}, 0.5f, 1.0));
    transparent->setEndPoint(KPL::PointTmpl<double>(kW, 0));
    auto empty = KPL::createInstance<KPL::IDOMRadialGradientBrush>(factory());
    empty->setRadiusX(4);
    empty->setRadiusY(4);
    auto p = page(kW, kH);
    p->appendChild(filled(rectGeometry(0, 8, kW, 8), opaque));
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), empty));
    auto masked = filled(rectGeometry(0, 0, kW, 8), transparent);
    auto half = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
    half->addStop(stop({0, 0, 0}, 0.5f, 0.0));
    half->addStop(stop({0, 0, 0}, 0.5f, 1.0));
    half->setEndPoint(KPL::PointTmpl<double>(kW, 0));
    masked->setOpacityMask(half);
    p->appendChild(masked);
    auto scene = buildScene(p, kW, kH, rgb());
    const std::vector<int32_t> types = itemTypes(*scene);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), kVkRShadeItem);
    EXPECT_EQ(std::count(types.begin(), types.end(), kVkRGroupItem), 1);
    const CVkRSceneItem* item = scene->getFirstItem();
    while (item && item->getType() != kVkRGroupItem) item = item->next;
    ASSERT_TRUE(item);
    const std::vector<int32_t> inner = itemTypes(*static_cast<const CVkRSceneGroupItem*>(item)->getGroupScene());
    ASSERT_GE(inner.size(), 2u);
    EXPECT_EQ(inner.front(), kVkRSoftMaskItem);
    EXPECT_EQ(inner.back(), kVkRShadeItem);

    // Red at alpha 1 to blue at alpha 0.5, under the path's mask of 0.5,
    // over white: the group's colour mixes in sRGB, its alpha along the ramp.
    CRendered out = render(p, kW, kH, CRenderOptions{});
    for (uint32_t x = 0; x < kW; x += 5) {
        const double t = (x + 0.5) / kW, alpha = (1.0 - t) + 0.5 * t, m = 0.5 * alpha;
        EXPECT_NEAR(double(out.sample(x, 4, 0)), std::lround(((1.0 - t) * m + (1.0 - m)) * 255.0), 6.0) << x;
        EXPECT_NEAR(double(out.sample(x, 4, 2)), std::lround((t * m + (1.0 - m)) * 255.0), 6.0) << x;
    }
}

// A gradient repeating a million times across the page is refused as too many
// cells (error 100), rather than built period by period.
TEST(VornGradientFill, AGradientOfCountlessPeriodsIsRefused) {
    auto p = page(kW, kH);
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), linear(0, 0.00003, KPL::eDOMSpreadRepeat)));
    const CCaught c = caught([&] { buildScene(p, kW, kH, rgb()); });
    EXPECT_EQ(c.code, KPL::KPL_ERR_UNSUPPORTED);
}
