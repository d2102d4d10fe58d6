// Axial and radial shadings on the GPU against CPU references of the same
// DOM functions: extends, backgrounds, bounding boxes, exponential, stitching
// and calculator functions; scratch updates, the shade cache, refusals.
//
// Tolerance: a pixel passes when each channel lies within 6 steps (8 bits)
// of the range the reference takes within 1.2 pixels of the pixel's centre
// along each axis. Bands and rings are linear within 0.02 of the function
// (about 5 steps), circle outlines are flattened to within one device pixel
// (so ring vertices and edges may sit a pixel inside the circle), and the
// band or ring next to a jump of the function is one device unit wide.
#include <array>
#include <cmath>
#include <functional>
#include <optional>

#include "pdfobjects.h"
#include "rendertestsupport.h"
#include "vkrcaches.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

constexpr uint32_t kTolerance = 6;

shared_ptr<KPL::IDOMShadingPatternType2Brush> axial(const shared_ptr<KPL::IDOMColorSpace>& space,
                                                    const shared_ptr<KPL::IDOMFunction>& fn, KPL::PointTmpl<double> s,
                                                    KPL::PointTmpl<double> e, bool before, bool after,
                                                    const shared_ptr<KPL::IDOMColor>& background = nullptr) {
    KPL::IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = space;
    d.function = fn;
    d.startPoint = s;
    d.endPoint = e;
    d.extendStart = before;
    d.extendEnd = after;
    d.background = background;
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType2Brush>(factory(), &d);
    if (!brush) throw std::runtime_error("axial brush");
    return brush;
}

shared_ptr<KPL::IDOMShadingPatternType3Brush> radial(const shared_ptr<KPL::IDOMColorSpace>& space,
                                                     const shared_ptr<KPL::IDOMFunction>& fn,
                                                     KPL::PointTmpl<double> c0, float r0, KPL::PointTmpl<double> c1,
                                                     float r1, bool before, bool after,
                                                     const shared_ptr<KPL::IDOMColor>& background = nullptr) {
    KPL::IDOMShadingPatternType3Brush::Data d;
    d.colorSpace = space;
    d.function = fn;
    d.startCenter = c0;
    d.startRadius = r0;
    d.endCenter = c1;
    d.endRadius = r1;
    d.extendStart = before;
    d.extendEnd = after;
    d.background = background;
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType3Brush>(factory(), &d);
    if (!brush) throw std::runtime_error("radial brush");
    return brush;
}

// The colour at a page point, or none where the shading paints nothing.
using CReferenceColour = std::function<std::optional<std::vector<double>>(double x, double y)>;

std::vector<double> evaluate(const shared_ptr<KPL::IDOMFunction>& fn, double t) {
    float in = float(t), out[32] = {};
    fn->evaluate(&in, out);
    std::vector<double> c;
    for (uint32_t i = 0; i < fn->getNumOutputs(); ++i) c.push_back(std::clamp(double(out[i]), 0.0, 1.0));
    return c;
}

CReferenceColour axialReference(const shared_ptr<KPL::IDOMFunction>& fn, KPL::PointTmpl<double> s,
                                KPL::PointTmpl<double> e, bool before, bool after,
                                std::optional<std::vector<double>> background) {
    return [=](double x, double y) -> std::optional<std::vector<double>> {
        const double dx = e.x - s.x, dy = e.y - s.y;
        const double u = ((x - s.x) * dx + (y - s.y) * dy) / (dx * dx + dy * dy);
        if ((u < 0 && !before) || (u > 1 && !after)) return background;
        return evaluate(fn, std::clamp(u, 0.0, 1.0));
    };
}

CReferenceColour radialReference(const shared_ptr<KPL::IDOMFunction>& fn, KPL::PointTmpl<double> c0, double r0,
                                 KPL::PointTmpl<double> c1, double r1, bool before, bool after,
                                 std::optional<std::vector<double>> background) {
    return [=](double x, double y) -> std::optional<std::vector<double>> {
        // The circles through the point: |p - C(s)| = r(s), a s^2 + b s + c = 0;
        // the largest s of the painted range with r(s) >= 0 wins.
        const double cx = c1.x - c0.x, cy = c1.y - c0.y, dr = r1 - r0;
        const double px = x - c0.x, py = y - c0.y;
        const double a = cx * cx + cy * cy - dr * dr, b = -2 * (px * cx + py * cy + r0 * dr),
                     c = px * px + py * py - r0 * r0;
        std::vector<double> roots;
        if (std::fabs(a) < 1e-12) {
            if (b != 0) roots.push_back(-c / b);
        } else {
            const double disc = b * b - 4 * a * c;
            if (disc >= 0) {
                roots.push_back((-b + std::sqrt(disc)) / (2 * a));
                roots.push_back((-b - std::sqrt(disc)) / (2 * a));
            }
        }
        std::sort(roots.rbegin(), roots.rend());
        for (double s : roots) {
            if (r0 + s * dr < 0) continue;
            if ((s < 0 && !before) || (s > 1 && !after)) continue;
            return evaluate(fn, std::clamp(s, 0.0, 1.0));
        }
        return background;
    };
}

// Pixels outside the range of the reference colours near the pixel centre.
uint32_t compare(const CRendered& out, const std::vector<double>& backdrop, const CReferenceColour& reference,
                 uint32_t allowed = 0, double reach = 1.2, double step = 0.6) {
    uint32_t bad = 0;
    std::vector<double> offsets;
    for (double o = -reach; o <= reach + 1e-9; o += step) offsets.push_back(o);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            std::vector<double> lo(out.channels, 1e9), hi(out.channels, -1e9);
            for (double oy : offsets)
                for (double ox : offsets) {
                    const std::vector<double> want = reference(x + 0.5 + ox, y + 0.5 + oy).value_or(backdrop);
                    for (uint32_t c = 0; c < out.channels; ++c) {
                        lo[c] = std::min(lo[c], std::round(want[c] * 255));
                        hi[c] = std::max(hi[c], std::round(want[c] * 255));
                    }
                }
            bool inside = true;
            for (uint32_t c = 0; c < out.channels; ++c) {
                const double v = out.sample(x, y, c);
                inside = inside && v >= lo[c] - kTolerance && v <= hi[c] + kTolerance;
            }
            if (!inside) {
                if (bad < 4 && allowed == 0) {
                    const auto centre = reference(x + 0.5, y + 0.5).value_or(backdrop);
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << out.sample(x, y, 0) << " "
                                  << out.sample(x, y, 1) << " " << out.sample(x, y, 2) << ", expected about "
                                  << centre[0] * 255 << " " << centre[1] * 255 << " " << centre[2] * 255;
                }
                ++bad;
            }
        }
    return bad;
}

// A page with a backdrop rectangle and the shading filling `area`.
shared_ptr<KPL::IDOMFixedPage> shadedPage(uint32_t w, uint32_t h, const shared_ptr<KPL::IDOMBrush>& brush,
                                          const KPL::RectTmpl<double>& area, const std::vector<float>& backdrop) {
    auto p = page(w, h);
    p->appendChild(filled(rectGeometry(0, 0, w, h), solid(rgb(), {backdrop[0], backdrop[1], backdrop[2]})));
    p->appendChild(filled(rectGeometry(area.x, area.y, area.width, area.height), brush));
    return p;
}

struct CFunctionCase {
    const char* name;
    shared_ptr<KPL::IDOMFunction> fn;
};

std::vector<CFunctionCase> functionCases() {
    return {
        {"linear", exponential({1, 0, 0}, {0, 0, 1})},
        {"exponent 2.2", exponential({0.1f, 0.9f, 0.2f}, {0.9f, 0.1f, 0.6f}, 2.2f)},
        // A hard edge at the middle of the axis.
        {"stitching", stitching({exponential({1, 1, 0}, {1, 0, 0}), exponential({0, 0, 1}, {0, 1, 1})}, {0.5f},
                                {0, 1, 0, 1})},
        {"calculator", calculator(1, 3, {"dup", "dup", "mul", "exch", "1", "exch", "sub", "0.5"})},
    };
}

}  // namespace

TEST(VornShadings, AxialShadingsAgainstTheirFunctions) {
    constexpr uint32_t kW = 40, kH = 12;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    for (const CFunctionCase& f : functionCases()) {
        struct CExtend {
            bool before, after;
            bool background;
        } extends[] = {{true, true, false}, {false, false, false}, {false, true, true}, {true, false, false}};
        for (const CExtend& e : extends) {
            SCOPED_TRACE(std::string(f.name) + (e.before ? " before" : "") + (e.after ? " after" : "") +
                         (e.background ? " background" : ""));
            const KPL::PointTmpl<double> s(6, 3), end(32, 9);
            auto bg = e.background ? colour(rgb(), {0.5f, 0.5f, 0.5f}) : nullptr;
            auto brush = axial(rgb(), f.fn, s, end, e.before, e.after, bg);
            CRendered out = render(shadedPage(kW, kH, brush, KPL::RectTmpl<double>(2, 1, 36, 10), green), kW, kH,
                                   CRenderOptions{});
            std::optional<std::vector<double>> background;
            if (e.background) background = std::vector<double>{0.5, 0.5, 0.5};
            auto shading = axialReference(f.fn, s, end, e.before, e.after, background);
            auto reference = [&](double x, double y) -> std::optional<std::vector<double>> {
                if (x < 2 || x > 38 || y < 1 || y > 11) return std::nullopt;
                return shading(x, y);
            };
            EXPECT_EQ(compare(out, backdrop, reference), 0u);
        }
    }
}

TEST(VornShadings, RadialShadingsAgainstTheirFunctions) {
    constexpr uint32_t kW = 40, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    struct CCircles {
        const char* name;
        KPL::PointTmpl<double> c0;
        float r0;
        KPL::PointTmpl<double> c1;
        float r1;
    } circles[] = {
        {"concentric", {20, 20}, 3, {20, 20}, 16},
        {"inside", {16, 18}, 2, {22, 20}, 15},
        {"shrinking", {22, 20}, 16, {18, 18}, 3},
        {"apart", {8, 20}, 4, {30, 22}, 7},
        {"cone from a point", {8, 10}, 0, {26, 26}, 9},
        // Circles touching from inside: the extension is a half-plane.
        {"start on the end circle", {20, 10}, 0, {20, 20}, 10},
        {"end on the start circle", {20, 22}, 12, {20, 16}, 6},
    };
    for (const CFunctionCase& f : functionCases()) {
        for (const CCircles& c : circles) {
            for (int variant = 0; variant < 3; ++variant) {
                const bool before = variant == 0, after = variant == 0, background = variant == 2;
                SCOPED_TRACE(std::string(f.name) + ", " + c.name + (before ? ", extended" : "") +
                             (background ? ", background" : ""));
                auto bg = background ? colour(rgb(), {0.5f, 0.5f, 0.5f}) : nullptr;
                auto brush = radial(rgb(), f.fn, c.c0, c.r0, c.c1, c.r1, before, after, bg);
                CRendered out = render(shadedPage(kW, kH, brush, KPL::RectTmpl<double>(0, 0, kW, kH), green), kW, kH,
                                       CRenderOptions{});
                std::optional<std::vector<double>> behind;
                if (bg) behind = std::vector<double>{0.5, 0.5, 0.5};
                // Along the envelope of uncontained circles the parameter
                // changes without bound; a few pixels there may differ more.
                EXPECT_LE(compare(out, backdrop, radialReference(f.fn, c.c0, c.r0, c.c1, c.r1, before, after, behind),
                                  kW * kH / 100),
                          kW * kH / 100);
            }
        }
    }
}

TEST(VornShadings, CMYKShadingsHoldInk) {
    constexpr uint32_t kW = 24, kH = 4;
    auto fn = exponential({0, 0.2f, 0, 0}, {1, 0.2f, 0.4f, 0.1f});
    auto p = page(kW, kH);
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), axial(cmyk(), fn, {0, 0}, {kW, 0}, true, true)));
    CRenderOptions options;
    options.process = cmyk();
    CRendered out = render(p, kW, kH, options);
    for (uint32_t x = 0; x < kW; ++x) {
        const std::vector<double> want = evaluate(fn, (x + 0.5) / kW);
        for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(out.sample(x, 2, c), std::lround(want[c] * 255), 2) << x;
    }
}

TEST(VornShadings, BoundingBoxClipsTheShading) {
    constexpr uint32_t kW = 20, kH = 10;
    KPL::IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = rgb();
    d.function = exponential({1, 0, 0}, {0, 0, 1});
    d.endPoint = KPL::PointTmpl<double>(kW, 0);
    d.extendStart = d.extendEnd = true;
    d.hasBoundingBox = true;
    d.boundingBox = {15, 2, 6, 5};  // given with left > right
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType2Brush>(factory(), &d);
    auto p = page(kW, kH);
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), brush));
    CRendered out = render(p, kW, kH, CRenderOptions{});
    auto fn = d.function;
    auto reference = [&](double x, double y) -> std::optional<std::vector<double>> {
        if (x < 5 || x > 15 || y < 2 || y > 6) return std::nullopt;
        return evaluate(fn, x / kW);
    };
    EXPECT_EQ(compare(out, {1, 1, 1}, reference), 0u);
}

TEST(VornShadings, UncoveredShapeGetsAScratchUpdate) {
    constexpr uint32_t kW = 20, kH = 4;
    auto fn = exponential({1, 0, 0}, {0, 0, 1});
    for (bool background : {false, true}) {
        SCOPED_TRACE(background);
        auto brush = axial(rgb(), fn, {5, 0}, {10, 0}, false, false,
                           background ? colour(rgb(), {0, 0, 0}) : nullptr);
        auto p = page(kW, kH);
        p->appendChild(filled(rectGeometry(0, 0, kW, kH), brush));
        auto scene = buildScene(p, kW, kH, rgb());
        const std::vector<int32_t> expected =
            background ? std::vector<int32_t>{kVkRShadeItem} : std::vector<int32_t>{kVkRUpdateScratchItem, kVkRShadeItem};
        EXPECT_EQ(itemTypes(*scene), expected);
    }
}

TEST(VornShadings, ALinearShadingIsOneBand) {
    auto brush = axial(rgb(), exponential({1, 0, 0}, {0, 0, 1}), {0, 0}, {16, 0}, false, false,
                       colour(rgb(), {0, 0, 0}));
    auto p = page(16, 4);
    p->appendChild(filled(rectGeometry(0, 0, 16, 4), brush));
    auto scene = buildScene(p, 16, 4, rgb());
    ASSERT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRShadeItem});
    // The background rectangle and one band.
    EXPECT_EQ(static_cast<const CVkRSceneShadeItem*>(scene->getFirstItem())->getVertices().size(), 12u);
}

TEST(VornShadings, RepeatedShadingsComeFromTheShadeCache) {
    auto& shades = renderer().getCaches().shades;
    auto brush = radial(rgb(), exponential({1, 0, 0}, {0, 0, 1}, 3.0f), {10, 10}, 1, {12, 10}, 9, true, true);
    auto p = page(20, 20);
    p->appendChild(filled(rectGeometry(0, 0, 20, 20), brush));
    const uint64_t before = shades.getCount();
    CRendered first = render(p, 20, 20, CRenderOptions{});
    EXPECT_EQ(shades.getCount(), before + 1);
    uint64_t key = 0;
    shades.forEachOldestFirst([&](uint64_t k, const auto&, uint64_t) { key = k; });
    KPL::shared_ptr<CVkRCachedShade> entry;
    ASSERT_TRUE(shades.find(key, entry));
    CRendered second = render(p, 20, 20, CRenderOptions{});
    EXPECT_EQ(shades.getCount(), before + 1);
    KPL::shared_ptr<CVkRCachedShade> again;
    ASSERT_TRUE(shades.find(key, again));
    // A hit puts a fresh copy back.
    EXPECT_NE(entry.get(), again.get());
    EXPECT_TRUE(samePixels(first, second));
}

TEST(VornShadings, MalformedMeshShadingsAreRefused) {
    auto mesh = refusedBrush();
    ASSERT_TRUE(mesh);
    auto p = page(8, 8);
    p->appendChild(filled(rectGeometry(0, 0, 8, 8), mesh));
    const CCaught c = caught([&] { buildScene(p, 8, 8, rgb()); });
    EXPECT_EQ(c.code, KPL::KPL_ERR_BAD_BRUSH);
    EXPECT_EQ(c.text, "Invalid flag in Type 6 shading brush data source");
}


namespace {

shared_ptr<KPL::IDOMShadingPatternType1Brush> functionBased(const shared_ptr<KPL::IDOMFunction>& fn,
                                                            const float domain[4],
                                                            const KPL::CTransformMatrix<double>& matrix,
                                                            const shared_ptr<KPL::IDOMColor>& background = nullptr) {
    KPL::IDOMShadingPatternType1Brush::Data d;
    d.colorSpace = rgb();
    d.function = fn;
    std::copy(domain, domain + 4, d.domain);
    d.matrix = matrix;
    d.background = background;
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType1Brush>(factory(), &d);
    if (!brush) throw std::runtime_error("function-based brush");
    return brush;
}

// f(x, y) where the page point maps back into the domain, else the background.
CReferenceColour functionReference(const shared_ptr<KPL::IDOMFunction>& fn, const float domain[4],
                                   KPL::CTransformMatrix<double> matrix,
                                   std::optional<std::vector<double>> background) {
    matrix.invert();
    const std::vector<double> d(domain, domain + 4);
    return [=](double x, double y) -> std::optional<std::vector<double>> {
        const KPL::PointTmpl<double> p = matrix.transform(KPL::PointTmpl<double>(x, y));
        if (p.x < d[0] || p.x > d[1] || p.y < d[2] || p.y > d[3]) return background;
        float in[2] = {float(p.x), float(p.y)}, out[32] = {};
        fn->evaluate(in, out);
        std::vector<double> c;
        for (uint32_t i = 0; i < fn->getNumOutputs(); ++i) c.push_back(std::clamp(double(out[i]), 0.0, 1.0));
        return c;
    };
}

}  // namespace

// Tolerance as for the axial and radial shadings: triangles are linear within
// 0.005 of the function at their centroids and about a device pixel small
// where they are not, so 6 steps about the reference range near each pixel.
TEST(VornShadings, FunctionBasedShadingsAgainstTheirFunctions) {
    constexpr uint32_t kW = 40, kH = 36;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    struct CCase {
        const char* name;
        shared_ptr<KPL::IDOMFunction> fn;
        float domain[4];
        KPL::CTransformMatrix<double> matrix;
        bool background;
    } cases[] = {
        {"x, y squared on the unit square", calculator(2, 3, {"dup", "mul", "0.6"}), {0, 1, 0, 1},
         KPL::CTransformMatrix<double>(30, 0, 0, 28, 4, 3), false},
        {"an offset domain with a background", calculator(2, 3, {"exch", "0.5", "sub", "dup", "mul", "exch", "1", "add", "0.5", "mul", "0.3"}),
         {0.5f, 1.5f, -1, 1}, KPL::CTransformMatrix<double>(30, 0, 0, 15, -11, 18), true},
        {"rotated and sheared", calculator(2, 3, {"dup", "mul", "exch", "dup", "mul", "exch", "0.5"}), {0, 1, 0, 1},
         KPL::CTransformMatrix<double>(20, 10, -8, 22, 12, 2), false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto bg = c.background ? colour(rgb(), {0.5f, 0.5f, 0.5f}) : nullptr;
        auto brush = functionBased(c.fn, c.domain, c.matrix, bg);
        CRendered out;
        const CCaught failure = caught([&] {
            out = render(shadedPage(kW, kH, brush, KPL::RectTmpl<double>(0, 0, kW, kH), green), kW, kH, CRenderOptions{});
        });
        ASSERT_EQ(failure.code, 0) << failure.text;
        std::optional<std::vector<double>> behind;
        if (bg) behind = std::vector<double>{0.5, 0.5, 0.5};
        EXPECT_EQ(compare(out, backdrop, functionReference(c.fn, c.domain, c.matrix, behind)), 0u);
    }
}

TEST(VornShadings, FunctionBasedShadingEdgeCases) {
    const float unit[4] = {0, 1, 0, 1};
    const KPL::CTransformMatrix<double> m(20, 0, 0, 20, 2, 2);
    {
        SCOPED_TRACE("reversed domains fail");
        for (const std::array<float, 4>& d : {std::array<float, 4>{1, 0, 0, 1}, std::array<float, 4>{0, 1, 1, 0}}) {
            auto p = page(24, 24);
            p->appendChild(filled(rectGeometry(0, 0, 24, 24), functionBased(calculator(2, 3, {"0.5"}), d.data(), m)));
            const CCaught c = caught([&] { buildScene(p, 24, 24, rgb()); });
            EXPECT_EQ(c.code, KPL::KPL_ERR_GENERAL);
            EXPECT_NE(c.text.find("Internal error: Invalid Type 1 shading domain"), std::string::npos) << c.text;
        }
    }
    {
        SCOPED_TRACE("a one-input function fails");
        auto p = page(24, 24);
        p->appendChild(filled(rectGeometry(0, 0, 24, 24), functionBased(exponential({1, 0, 0}, {0, 0, 1}), unit, m)));
        EXPECT_EQ(caught([&] { buildScene(p, 24, 24, rgb()); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    }
    {
        SCOPED_TRACE("a point domain, a singular matrix and a box beside the shape draw nothing");
        const float point[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        auto boxed = functionBased(calculator(2, 3, {"pop", "pop", "1", "0", "0"}), unit, m);
        boxed->setBBox(KPL::CDOMBrushBox{30, 30, 40, 40});
        for (const shared_ptr<KPL::IDOMBrush>& b :
             {shared_ptr<KPL::IDOMBrush>(functionBased(calculator(2, 3, {"0.5"}), point, m)),
              shared_ptr<KPL::IDOMBrush>(
                  functionBased(calculator(2, 3, {"0.5"}), unit, KPL::CTransformMatrix<double>(0, 0, 0, 0, 0, 0))),
              shared_ptr<KPL::IDOMBrush>(boxed)}) {
            auto p = page(24, 24);
            p->appendChild(filled(rectGeometry(0, 0, 24, 24), b));
            CRendered out = render(p, 24, 24, CRenderOptions{});
            uint32_t painted = 0;
            for (uint32_t y = 0; y < 24; ++y)
                for (uint32_t x = 0; x < 24; ++x) painted += out.sample(x, y, 1) != 255u;
            EXPECT_EQ(painted, 0u);
        }
    }
}

namespace {

// A mesh brush over packed data: 8-bit flags, coordinates and components,
// coordinates decoded to page units 0..255 and components to 0..1 (or t to
// the function's 0..1).
shared_ptr<KPL::IDOMShadingPatternType4567Brush> meshBrush(uint8_t type, const std::vector<uint8_t>& bytes,
                                                           const shared_ptr<KPL::IDOMFunction>& fn = nullptr,
                                                           int32_t perRow = 0,
                                                           const shared_ptr<KPL::IDOMColor>& background = nullptr,
                                                           float scale = 1.0f, float valueRange = 1.0f,
                                                           const shared_ptr<KPL::IDOMColorSpace>& space = nullptr) {
    KPL::IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = type;
    d.bitsPerFlag = 8;
    d.bitsPerCoordinate = 8;
    d.bitsPerComponent = 8;
    d.verticesPerRow = perRow;
    d.decode = {0, 255 * scale, 0, 255 * scale};
    const uint32_t values = fn ? 1u : space ? space->getNumComponents() : 3u;
    for (uint32_t i = 0; i < values; ++i) {
        d.decode.push_back(0);
        d.decode.push_back(valueRange);
    }
    d.colorSpace = space ? space : rgb();
    d.function = fn;
    d.background = background;
    d.dataSource = TulnOrvo::IPDFString::create(std::string(bytes.begin(), bytes.end()), false, false);
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType4567Brush>(factory(), &d);
    if (!brush) throw std::runtime_error("mesh brush");
    return brush;
}

struct CMeshPoint {
    double x, y;
    std::vector<double> values;  // RGB, or t
};
using CTriangle = std::array<CMeshPoint, 3>;

// The last triangle holding the point, its values interpolated linearly and
// taken through the function when there is one.
CReferenceColour meshReference(const std::vector<CTriangle>& triangles, const shared_ptr<KPL::IDOMFunction>& fn,
                               std::optional<std::vector<double>> background = std::nullopt) {
    return [=](double x, double y) -> std::optional<std::vector<double>> {
        for (auto t = triangles.rbegin(); t != triangles.rend(); ++t) {
            const CMeshPoint &a = (*t)[0], &b = (*t)[1], &c = (*t)[2];
            const double det = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
            if (det == 0) continue;
            const double l0 = ((b.y - c.y) * (x - c.x) + (c.x - b.x) * (y - c.y)) / det;
            const double l1 = ((c.y - a.y) * (x - c.x) + (a.x - c.x) * (y - c.y)) / det;
            const double l2 = 1 - l0 - l1;
            if (l0 < 0 || l1 < 0 || l2 < 0) continue;
            std::vector<double> v;
            for (size_t i = 0; i < a.values.size(); ++i)
                v.push_back(l0 * a.values[i] + l1 * b.values[i] + l2 * c.values[i]);
            return fn ? evaluate(fn, v[0]) : v;
        }
        return background;
    };
}

// Free-form vertices: flag, x, y, then the values in 1/255 steps.
void vertex(std::vector<uint8_t>& bytes, uint8_t flag, uint8_t x, uint8_t y, std::initializer_list<uint8_t> values) {
    bytes.push_back(flag);
    bytes.push_back(x);
    bytes.push_back(y);
    bytes.insert(bytes.end(), values);
}

CMeshPoint point(uint8_t x, uint8_t y, std::initializer_list<uint8_t> values) {
    CMeshPoint p{double(x), double(y), {}};
    for (uint8_t v : values) p.values.push_back(v / 255.0);
    return p;
}

}  // namespace

// Tolerance as for the axial shadings: 6 steps about the reference range
// within 1.2 pixels of each pixel centre (triangle edges are anti-aliased).
TEST(VornMeshShadings, FreeFormMeshesWithEveryFlag) {
    constexpr uint32_t kW = 48, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    // Flags 0, x, x, 1, 2, 0, x, x: the x flags are ignored whatever they hold.
    struct CV {
        uint8_t flag, x, y;
        std::initializer_list<uint8_t> rgb;
    };
    const CV v[8] = {{0, 2, 2, {255, 0, 0}},   {7, 30, 4, {0, 255, 0}},   {9, 6, 30, {0, 0, 255}},
                     {1, 28, 34, {255, 255, 0}}, {2, 44, 20, {0, 255, 255}}, {0, 34, 2, {40, 40, 40}},
                     {3, 46, 2, {250, 250, 250}}, {255, 46, 14, {128, 0, 128}}};
    std::vector<uint8_t> bytes;
    for (const CV& c : v) vertex(bytes, c.flag, c.x, c.y, c.rgb);
    auto pt = [&](int i) { return point(v[i].x, v[i].y, v[i].rgb); };
    const std::vector<CTriangle> triangles = {
        {pt(0), pt(1), pt(2)}, {pt(1), pt(2), pt(3)}, {pt(1), pt(3), pt(4)}, {pt(5), pt(6), pt(7)}};
    CRendered out = render(shadedPage(kW, kH, meshBrush(4, bytes), KPL::RectTmpl<double>(0, 0, kW, kH), green), kW,
                           kH, CRenderOptions{});
    EXPECT_EQ(compare(out, backdrop, meshReference(triangles, nullptr)), 0u);
}

TEST(VornMeshShadings, MeshesWithAFunctionAreCutAtItsJumps) {
    constexpr uint32_t kW = 40, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    // Jumps at 0.3 and 0.7; t 0, 1 and 0.5 at the corners; a second triangle
    // with a corner exactly on a jump.
    auto fn = stitching({exponential({1, 0, 0}, {1, 1, 0}), exponential({0, 0, 1}, {0, 1, 1}),
                         exponential({0.2f, 0.2f, 0.2f}, {0.9f, 0.9f, 0.9f})},
                        {0.3f, 0.7f}, {0, 1, 0, 1, 0, 1});
    const uint8_t third = uint8_t(std::lround(0.3 * 255));
    std::vector<uint8_t> bytes;
    vertex(bytes, 0, 2, 2, {0});
    vertex(bytes, 0, 36, 6, {255});
    vertex(bytes, 0, 8, 24, {128});
    vertex(bytes, 0, 4, 38, {third});
    vertex(bytes, 0, 38, 38, {255});
    vertex(bytes, 0, 38, 12, {0});
    const std::vector<CTriangle> triangles = {{point(2, 2, {0}), point(36, 6, {255}), point(8, 24, {128})},
                                              {point(4, 38, {third}), point(38, 38, {255}), point(38, 12, {0})}};
    CRendered out = render(shadedPage(kW, kH, meshBrush(4, bytes, fn), KPL::RectTmpl<double>(0, 0, kW, kH), green),
                           kW, kH, CRenderOptions{});
    EXPECT_EQ(compare(out, backdrop, meshReference(triangles, fn)), 0u);
    // Within half a pixel of the cuts too: a triangle beside a jump keeps its
    // own side's colour up to the cut, not the other side's at its corners.
    EXPECT_EQ(compare(out, backdrop, meshReference(triangles, fn), 0, 0.5, 0.5), 0u);
}

// Cuts whose far corner lies far off in t: interpolated in single precision,
// the cut vertex lands further from the jump than a millionth of the side's
// span, and a corner can lie within rounding of the jump without being on it.
TEST(VornMeshShadings, CutsThatRoundingLeavesBesideAJump) {
    constexpr uint32_t kW = 40, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    struct CCase {
        const char* name;
        float bound, range;
        uint8_t t[3];
    } cases[] = {
        {"t 0, 0.39 and 100 with a jump at 0.2", 0.2f, 100.0f, {0, 1, 255}},
        // The jump a float step above the first corner's t (bound 0 below):
        // the cut through the far corner runs within rounding of it.
        {"a cut leaving within rounding of a corner", 0, 1020.0f, {32, 64, 255}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        vertex(bytes, 0, 2, 2, {c.t[0]});
        vertex(bytes, 0, 38, 6, {c.t[1]});
        vertex(bytes, 0, 10, 36, {c.t[2]});
        float bound = c.bound;
        if (bound == 0) {
            const float t0 = meshBrush(4, bytes, exponential({0}, {1}), 0, nullptr, 1, c.range)->getMeshEntries()[0].colors[0][0];
            bound = std::nextafter(t0, c.range);
        }
        auto fn = stitching({exponential({1, 0, 0}, {1, 1, 0}), exponential({0, 0, 1}, {0, 1, 1})}, {bound},
                            {0, 1, 0, 1}, {0, c.range});
        auto at = [&](uint8_t x, uint8_t y, uint8_t t) { return CMeshPoint{double(x), double(y), {t / 255.0 * c.range}}; };
        const std::vector<CTriangle> triangles = {{at(2, 2, c.t[0]), at(38, 6, c.t[1]), at(10, 36, c.t[2])}};
        CRendered out;
        const CCaught got = caught([&] {
            out = render(shadedPage(kW, kH, meshBrush(4, bytes, fn, 0, nullptr, 1, c.range),
                                    KPL::RectTmpl<double>(0, 0, kW, kH), green),
                         kW, kH, CRenderOptions{});
        });
        EXPECT_EQ(got.code, 0) << got.text;
        if (got.code) continue;
        EXPECT_EQ(compare(out, backdrop, meshReference(triangles, fn)), 0u);
    }
}

// An Indexed mesh blends its palette colours, as the mesh's colours are
// re-expressed in the base space first; the painted brush stays Indexed.
TEST(VornMeshShadings, IndexedMeshesBlendTheirPaletteColours) {
    constexpr uint32_t kW = 40, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    // Red, green, blue: corners of index 0 and 2 blend red into blue, where
    // blending the indices would pass through green.
    KPL::CKPLVector<uint8_t> table = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    auto indexed = KPL::IDOMColorSpaceIndexed::createFromTable(factory(), rgb(), table);
    std::vector<uint8_t> bytes;
    vertex(bytes, 0, 2, 2, {0});
    vertex(bytes, 0, 38, 4, {255});
    vertex(bytes, 0, 6, 38, {0});
    auto brush = meshBrush(4, bytes, nullptr, 0, nullptr, 1, 2, indexed);
    const auto entriesBefore = brush->getMeshEntries();
    const std::vector<CTriangle> triangles = {
        {CMeshPoint{2, 2, {1, 0, 0}}, CMeshPoint{38, 4, {0, 0, 1}}, CMeshPoint{6, 38, {1, 0, 0}}}};
    for (int paint = 0; paint < 2; ++paint) {
        SCOPED_TRACE(paint);
        CRendered out =
            render(shadedPage(kW, kH, brush, KPL::RectTmpl<double>(0, 0, kW, kH), green), kW, kH, CRenderOptions{});
        EXPECT_EQ(compare(out, backdrop, meshReference(triangles, nullptr)), 0u);
    }
    EXPECT_EQ(brush->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceIndexed);
    const auto entriesAfter = brush->getMeshEntries();
    ASSERT_EQ(entriesAfter.size(), entriesBefore.size());
    for (uint32_t i = 0; i < entriesAfter.size(); ++i) EXPECT_EQ(entriesAfter[i].colors, entriesBefore[i].colors) << i;
}

TEST(VornMeshShadings, LatticeMeshes) {
    constexpr uint32_t kW = 40, kH = 40;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    // Three vertices a row; two full rows, then one vertex of a third row,
    // which adds the one triangle {P0, Q0, P1}.
    struct CV {
        uint8_t x, y;
        std::initializer_list<uint8_t> rgb;
    };
    const CV v[7] = {{2, 2, {255, 0, 0}},    {20, 4, {0, 255, 0}},   {38, 2, {0, 0, 255}},  {4, 20, {255, 255, 0}},
                     {18, 22, {0, 0, 0}},    {36, 18, {255, 255, 255}}, {2, 38, {255, 0, 255}}};
    std::vector<uint8_t> bytes;
    for (const CV& c : v) {
        bytes.push_back(c.x);
        bytes.push_back(c.y);
        bytes.insert(bytes.end(), c.rgb);
    }
    auto pt = [&](int i) { return point(v[i].x, v[i].y, v[i].rgb); };
    const std::vector<CTriangle> triangles = {{pt(0), pt(3), pt(1)}, {pt(4), pt(3), pt(1)}, {pt(1), pt(4), pt(2)},
                                              {pt(5), pt(4), pt(2)}, {pt(3), pt(6), pt(4)}};
    CRendered out = render(shadedPage(kW, kH, meshBrush(5, bytes, nullptr, 3), KPL::RectTmpl<double>(0, 0, kW, kH), green),
                           kW, kH, CRenderOptions{});
    EXPECT_EQ(compare(out, backdrop, meshReference(triangles, nullptr)), 0u);
}

TEST(VornMeshShadings, ShortAndMalformedMeshesAreRefused) {
    std::vector<uint8_t> two;
    for (int i = 0; i < 2; ++i) {
        vertex(two, 0, 2, 2, {255, 0, 0});
        vertex(two, 0, 30, 4, {0, 255, 0});
        vertex(two, 0, 6, 30, {0, 0, 255});
    }
    std::vector<uint8_t> extra = two;
    vertex(extra, 0, 9, 9, {1, 2, 3});
    std::vector<uint8_t> cut = two;
    cut.resize(cut.size() - 2);  // the last vertex ends inside its colour
    // Five lattice vertices (no flags) where a row holds eight.
    const std::vector<uint8_t> fiveLattice(25, 10);
    std::vector<uint8_t> badFlag = two;
    badFlag[0 + 6 * 3] = 3;  // the fourth vertex follows a complete triangle
    struct CCase {
        const char* name;
        shared_ptr<KPL::IDOMBrush> brush;
        int code;
        const char* text;
    } cases[] = {
        {"a vertex after the last triangle", meshBrush(4, extra), KPL::KPL_ERR_GENERAL,
         "Internal Error: insufficient type 4 shading mesh data"},
        {"data ending inside a vertex", meshBrush(4, cut), KPL::KPL_ERR_BAD_ARGUMENTS, nullptr},
        {"an edge flag of 3", meshBrush(4, badFlag), KPL::KPL_ERR_GENERAL,
         "Internal Error: invalid type 4 shading edge flag value"},
        {"a lattice shorter than a row", meshBrush(5, fiveLattice, nullptr, 8), KPL::KPL_ERR_GENERAL,
         "Internal Error: insufficient type 5 shading mesh data"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(40, 40);
        p->appendChild(filled(rectGeometry(0, 0, 40, 40), c.brush));
        const CCaught got = caught([&] { buildScene(p, 40, 40, rgb()); });
        EXPECT_EQ(got.code, c.code) << got.text;
        if (c.text) {
            EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
        }
    }
    // No entries draws nothing, not even the background.
    auto empty = page(8, 8);
    empty->appendChild(filled(rectGeometry(0, 0, 8, 8),
                              meshBrush(4, {}, nullptr, 0, colour(rgb(), {0, 0, 0}))));
    CRendered out = render(empty, 8, 8, CRenderOptions{});
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.sample(x, y, 0), 255u) << x << "," << y;
}

namespace {

// A patch as the stream holds it: 12 (Coons) or 16 (tensor) points and four
// corner colours, in stream order; `flag` says how it continues the last.
struct CStreamPatch {
    uint8_t flag = 0;
    std::vector<KPL::PointTmpl<double>> points;
    std::vector<std::vector<uint8_t>> colours;
};

// Stream order of the points of a patch as p[i][j], i along u and j along v.
constexpr int kPatchI[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
constexpr int kPatchJ[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};

// The stream of one patch: flag, then the points and colours a patch with
// that flag carries (a continuation omits the first four points and the
// first two colours, which come from the last patch's edge).
void patchBytes(std::vector<uint8_t>& bytes, const CStreamPatch& p) {
    bytes.push_back(p.flag);
    const size_t k0 = p.flag ? 4 : 0, c0 = p.flag ? 2 : 0;
    for (size_t k = k0; k < p.points.size(); ++k) {
        bytes.push_back(uint8_t(std::lround(p.points[k].x)));
        bytes.push_back(uint8_t(std::lround(p.points[k].y)));
    }
    for (size_t c = c0; c < 4; ++c) bytes.insert(bytes.end(), p.colours[c].begin(), p.colours[c].end());
}

// The next patch of a mesh: its first points and colours are the edge of the
// last patch that the flag names (stream points 3-6, 6-9 or 9-11 and 0;
// colours 1-2, 2-3 or 3 and 0), its others given.
CStreamPatch continuation(const CStreamPatch& last, uint8_t flag, std::vector<KPL::PointTmpl<double>> rest,
                          std::vector<std::vector<uint8_t>> colours) {
    static const int edges[4][4] = {{0, 0, 0, 0}, {3, 4, 5, 6}, {6, 7, 8, 9}, {9, 10, 11, 0}};
    static const int shared[4][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 0}};
    CStreamPatch p;
    p.flag = flag;
    for (int k = 0; k < 4; ++k) p.points.push_back(last.points[size_t(edges[flag][k])]);
    p.points.insert(p.points.end(), rest.begin(), rest.end());
    p.colours = {last.colours[size_t(shared[flag][0])], last.colours[size_t(shared[flag][1])]};
    p.colours.insert(p.colours.end(), colours.begin(), colours.end());
    return p;
}

double bernstein(int i, double t) {
    const double s = 1 - t;
    switch (i) {
        case 0: return s * s * s;
        case 1: return 3 * t * s * s;
        case 2: return 3 * t * t * s;
        default: return t * t * t;
    }
}

// The surface point: the tensor product of a 16-point patch, or the Coons
// surface of the four boundary curves of a 12-point patch.
KPL::PointTmpl<double> surface(const CStreamPatch& patch, double u, double v) {
    KPL::PointTmpl<double> p[4][4];
    for (size_t k = 0; k < patch.points.size(); ++k) p[kPatchI[k]][kPatchJ[k]] = patch.points[k];
    double x = 0, y = 0;
    if (patch.points.size() == 16) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const double b = bernstein(i, u) * bernstein(j, v);
                x += b * p[i][j].x, y += b * p[i][j].y;
            }
        return {x, y};
    }
    for (int i = 0; i < 4; ++i) {
        const double bu = bernstein(i, u), bv = bernstein(i, v);
        x += (1 - v) * bu * p[i][0].x + v * bu * p[i][3].x + (1 - u) * bv * p[0][i].x + u * bv * p[3][i].x;
        y += (1 - v) * bu * p[i][0].y + v * bu * p[i][3].y + (1 - u) * bv * p[0][i].y + u * bv * p[3][i].y;
    }
    x -= (1 - v) * ((1 - u) * p[0][0].x + u * p[3][0].x) + v * ((1 - u) * p[0][3].x + u * p[3][3].x);
    y -= (1 - v) * ((1 - u) * p[0][0].y + u * p[3][0].y) + v * ((1 - u) * p[0][3].y + u * p[3][3].y);
    return {x, y};
}

// What the patches paint, sampled densely in (u, v) into cells of 1/8 pixel:
// later patches over earlier ones, larger v over smaller, then larger u. The
// colour is bilinear in the corner colours (stream colours 0-3 sit at
// (0, 0), (0, 1), (1, 1), (1, 0)) and taken through the function when given.
CReferenceColour patchReference(const std::vector<CStreamPatch>& patches, uint32_t width, uint32_t height,
                                const shared_ptr<KPL::IDOMFunction>& fn = nullptr, double valueRange = 1) {
    constexpr int kCells = 8, kSamples = 600;
    const uint32_t cw = width * kCells, ch = height * kCells;
    struct CCells {
        std::vector<std::array<double, 3>> colour;
        std::vector<uint8_t> written;
    };
    auto cells = std::make_shared<CCells>();
    cells->colour.resize(size_t(cw) * ch);
    cells->written.resize(size_t(cw) * ch, 0);
    for (const CStreamPatch& patch : patches) {
        for (int b = 0; b <= kSamples; ++b)
            for (int a = 0; a <= kSamples; ++a) {
                const double u = double(a) / kSamples, v = double(b) / kSamples;
                const KPL::PointTmpl<double> s = surface(patch, u, v);
                const double cx = std::floor(s.x * kCells), cy = std::floor(s.y * kCells);
                if (cx < 0 || cy < 0 || cx >= cw || cy >= ch) continue;
                const size_t at = size_t(cy) * cw + size_t(cx);
                for (size_t k = 0; k < patch.colours[0].size() && k < 3; ++k) {
                    const double c00 = patch.colours[0][k], c01 = patch.colours[1][k], c11 = patch.colours[2][k],
                                 c10 = patch.colours[3][k];
                    cells->colour[at][k] =
                        ((1 - u) * (1 - v) * c00 + (1 - u) * v * c01 + u * v * c11 + u * (1 - v) * c10) / 255;
                }
                cells->written[at] = 1;
            }
    }
    // With a function the cells hold t until here.
    if (fn)
        for (size_t at = 0; at < cells->written.size(); ++at)
            if (cells->written[at]) {
                const std::vector<double> c = evaluate(fn, cells->colour[at][0] * valueRange);
                for (size_t k = 0; k < 3; ++k) cells->colour[at][k] = c[k];
            }
    return [=](double x, double y) -> std::optional<std::vector<double>> {
        const double cx = std::floor(x * kCells), cy = std::floor(y * kCells);
        if (cx < 0 || cy < 0 || cx >= cw || cy >= ch) return std::nullopt;
        const size_t at = size_t(cy) * cw + size_t(cx);
        if (!cells->written[at]) return std::nullopt;
        return std::vector<double>(cells->colour[at].begin(), cells->colour[at].end());
    };
}

std::vector<uint8_t> meshBytes(const std::vector<CStreamPatch>& patches) {
    std::vector<uint8_t> bytes;
    for (const CStreamPatch& p : patches) patchBytes(bytes, p);
    return bytes;
}

using P = KPL::PointTmpl<double>;

// Four Coons patches with curved edges in a chain of flags 0, 1, 2, 3: each
// continues on an edge of the last one.
std::vector<CStreamPatch> coonsChain() {
    CStreamPatch a;
    a.points = {P(4, 4),   P(3, 10),  P(5, 17),  P(4, 24), P(10, 26), P(17, 23),
                P(24, 24), P(25, 17), P(23, 10), P(24, 4), P(17, 3),  P(10, 5)};
    a.colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    CStreamPatch b = continuation(a, 1, {P(25, 30), P(23, 37), P(24, 44), P(17, 45), P(10, 43), P(4, 44), P(5, 37), P(3, 30)},
                                  {{255, 0, 255}, {0, 255, 255}});
    CStreamPatch c = continuation(b, 2, {P(5, 50), P(3, 57), P(4, 64), P(10, 65), P(17, 63), P(24, 64), P(25, 57), P(23, 50)},
                                  {{40, 40, 40}, {250, 250, 250}});
    CStreamPatch d = continuation(c, 3, {P(30, 45), P(37, 43), P(44, 44), P(45, 50), P(43, 57), P(44, 64), P(37, 65), P(30, 63)},
                                  {{128, 0, 128}, {0, 128, 64}});
    return {a, b, c, d};
}

// Inner points of a tensor patch: bilinear thirds of the corners pushed off
// by (dx, dy), so the inside bulges where a Coons patch would not.
void addInnerPoints(CStreamPatch& p, double dx, double dy) {
    KPL::PointTmpl<double> q[4][4];
    for (size_t k = 0; k < 12; ++k) q[kPatchI[k]][kPatchJ[k]] = p.points[k];
    auto at = [&](double u, double v, double ox, double oy) {
        return P((1 - u) * (1 - v) * q[0][0].x + (1 - u) * v * q[0][3].x + u * v * q[3][3].x + u * (1 - v) * q[3][0].x + ox,
                 (1 - u) * (1 - v) * q[0][0].y + (1 - u) * v * q[0][3].y + u * v * q[3][3].y + u * (1 - v) * q[3][0].y + oy);
    };
    const double t = 1.0 / 3, s = 2.0 / 3;
    p.points.resize(16);
    p.points[12] = at(t, t, dx, dy);    // p11
    p.points[13] = at(t, s, -dx, dy);   // p12
    p.points[14] = at(s, s, dx, -dy);   // p22
    p.points[15] = at(s, t, -dx, -dy);  // p21
    for (size_t k = 12; k < 16; ++k) p.points[k] = P(std::round(p.points[k].x), std::round(p.points[k].y));
}

}  // namespace

// Tolerance as for the triangle meshes: 6 steps about the range the reference
// takes within 1.2 pixels of each pixel centre. Leaves are flat to within a
// device unit and linear in colour to within 0.005 of the bilinear colour.
TEST(VornMeshShadings, CoonsAndTensorPatchesWithEveryFlag) {
    constexpr uint32_t kW = 48, kH = 68;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    const std::vector<CStreamPatch> coons = coonsChain();
    std::vector<CStreamPatch> tensor = coons;
    const double offsets[4][2] = {{3, -2}, {-3, 2}, {2, 3}, {-2, -3}};
    for (size_t i = 0; i < tensor.size(); ++i) addInnerPoints(tensor[i], offsets[i][0], offsets[i][1]);
    for (uint8_t type : {uint8_t(6), uint8_t(7)}) {
        SCOPED_TRACE(int(type));
        const std::vector<CStreamPatch>& patches = type == 6 ? coons : tensor;
        CRendered out = render(shadedPage(kW, kH, meshBrush(type, meshBytes(patches)), KPL::RectTmpl<double>(0, 0, kW, kH),
                                          green),
                               kW, kH, CRenderOptions{});
        EXPECT_EQ(compare(out, backdrop, patchReference(patches, kW, kH)), 0u);
    }
}

// Tolerance as above, the reference range sampled every 0.1 pixel so that
// it holds the colours on both sides right up to a jump.
TEST(VornMeshShadings, PatchesWithAFunctionAreCutAtItsJumps) {
    constexpr uint32_t kW = 48, kH = 68;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    auto fn = stitching({exponential({1, 0, 0}, {1, 1, 0}), exponential({0, 0, 1}, {0, 1, 1}),
                         exponential({0.2f, 0.2f, 0.2f}, {0.9f, 0.9f, 0.9f})},
                        {0.3f, 0.7f}, {0, 1, 0, 1, 0, 1});
    std::vector<CStreamPatch> patches = coonsChain();
    const std::vector<std::vector<uint8_t>> t = {{0}, {255}, {128}, {40}, {200}, {90}, {255}, {0}, {180}, {20}};
    // Flag 0 takes four values, the continuations two new ones each.
    patches[0].colours = {t[0], t[1], t[2], t[3]};
    for (size_t i = 1; i < patches.size(); ++i) {
        static const int shared[4][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 0}};
        const auto& last = patches[i - 1].colours;
        patches[i].colours = {last[size_t(shared[patches[i].flag][0])], last[size_t(shared[patches[i].flag][1])],
                              t[2 + 2 * i], t[3 + 2 * i]};
    }
    CRendered out = render(shadedPage(kW, kH, meshBrush(6, meshBytes(patches), fn), KPL::RectTmpl<double>(0, 0, kW, kH),
                                      green),
                           kW, kH, CRenderOptions{});
    EXPECT_EQ(compare(out, backdrop, patchReference(patches, kW, kH, fn), 0, 1.2, 0.1), 0u);
}

// A function over [0, 1000] (as a chart package writes its colour maps)
// whose jump is no float: cuts and iso-lines meet it within float rounding
// only, which grows with the values. A lattice and a patch over which t runs
// across the jump are drawn, each side of it in its own colour up to it
// (the reference sampled every 0.1 pixel within 1.2 pixels, as above).
TEST(VornMeshShadings, JumpsOfAFunctionOverAWideDomain) {
    constexpr uint32_t kW = 48, kH = 48;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    auto fn = stitching({exponential({1, 0, 0}, {1, 0, 0}), exponential({0, 0, 1}, {0, 0, 1})}, {500.02866f},
                        {0, 1, 0, 1}, {0, 1000});
    auto scaled = [](std::vector<CTriangle> triangles) {
        for (CTriangle& t : triangles)
            for (CMeshPoint& p : t) p.values[0] *= 1000;
        return triangles;
    };
    // Narrow columns (triangles split down to slivers keep their length, so
    // colour at a corner on the jump would run along them): t from 0 at the
    // bottom to 1000 at the top, across the jump and through a row of
    // vertices on the jump itself.
    const float onJump = 1000.0f * float(128.0 / 255);
    auto onJumpFn = stitching({exponential({1, 0, 0}, {1, 0, 0}), exponential({0, 0, 1}, {0, 0, 1})}, {onJump},
                              {0, 1, 0, 1}, {0, 1000});
    struct CLattice {
        const char* what;
        std::vector<uint8_t> bytes;
        shared_ptr<KPL::IDOMFunction> fn;
        std::vector<CTriangle> cells;
    };
    const CLattice lattices[] = {
        {"across", {20, 2, 0, 26, 2, 0, 20, 46, 255, 26, 46, 255}, fn,
         scaled({{point(20, 2, {0}), point(20, 46, {255}), point(26, 2, {0})},
                 {point(26, 46, {255}), point(20, 46, {255}), point(26, 2, {0})}})},
        {"a row on the jump", {20, 2, 0, 26, 2, 0, 20, 24, 128, 26, 24, 128, 20, 46, 255, 26, 46, 255}, onJumpFn,
         scaled({{point(20, 2, {0}), point(20, 24, {128}), point(26, 2, {0})},
                 {point(26, 24, {128}), point(20, 24, {128}), point(26, 2, {0})},
                 {point(20, 24, {128}), point(20, 46, {255}), point(26, 24, {128})},
                 {point(26, 46, {255}), point(20, 46, {255}), point(26, 24, {128})}})},
    };
    for (const CLattice& l : lattices) {
        SCOPED_TRACE(l.what);
        CRendered drawn = render(shadedPage(kW, kH, meshBrush(5, l.bytes, l.fn, 2, nullptr, 1, 1000),
                                            KPL::RectTmpl<double>(0, 0, kW, kH), green),
                                 kW, kH, CRenderOptions{});
        EXPECT_EQ(compare(drawn, backdrop, meshReference(l.cells, l.fn), 0, 1.2, 0.1), 0u);
    }
    // A square patch whose corners (0, 0) and (1, 1) share t = 600: its
    // leaves are split on the iso-line of 600 through them.
    CStreamPatch square;
    square.points = {P(4, 4),   P(4, 18),  P(4, 30),  P(4, 44),  P(18, 44), P(30, 44),
                     P(44, 44), P(44, 30), P(44, 18), P(44, 4),  P(30, 4),  P(18, 4)};
    square.colours = {{153}, {0}, {153}, {255}};
    CRendered patch = render(shadedPage(kW, kH, meshBrush(6, meshBytes({square}), fn, 0, nullptr, 1, 1000),
                                        KPL::RectTmpl<double>(0, 0, kW, kH), green),
                             kW, kH, CRenderOptions{});
    EXPECT_EQ(compare(patch, backdrop, patchReference({square}, kW, kH, fn, 1000), 0, 1.2, 0.1), 0u);
}

// A patch whose v curves run forward and back, and a bow tie whose u = 0 and
// u = 1 edges cross: where the patch covers itself the larger v shows.
TEST(VornMeshShadings, APatchFoldingOverItself) {
    constexpr uint32_t kW = 48, kH = 48;
    const std::vector<float> green = {0.2f, 0.8f, 0.3f};
    const std::vector<double> backdrop = {0.2, 0.8, 0.3};
    CStreamPatch fold;
    // u runs along x; along v, y goes from 4 to about 34 and back to 14.
    fold.points = {P(4, 4),   P(4, 44),  P(4, 44),  P(4, 14),  P(16, 14), P(30, 14),
                   P(44, 14), P(44, 44), P(44, 44), P(44, 4),  P(30, 4),  P(16, 4)};
    fold.colours = {{255, 0, 0}, {0, 0, 255}, {0, 255, 255}, {255, 255, 0}};
    CStreamPatch tensor = fold;
    addInnerPoints(tensor, 0, 0);
    // The inner points follow the fold too.
    tensor.points[12] = P(16, 44), tensor.points[13] = P(16, 44), tensor.points[14] = P(30, 44), tensor.points[15] = P(30, 44);
    // A bow tie: the u = 0 and u = 1 edges cross, so leaves are twisted.
    CStreamPatch bow;
    auto third = [](P a, P b, double t) { return P(std::round(a.x + (b.x - a.x) * t), std::round(a.y + (b.y - a.y) * t)); };
    const P b00(4, 4), b01(44, 44), b11(4, 44), b10(44, 4);
    bow.points = {b00, third(b00, b01, 1.0 / 3), third(b00, b01, 2.0 / 3), b01, third(b01, b11, 1.0 / 3),
                  third(b01, b11, 2.0 / 3), b11, third(b11, b10, 1.0 / 3), third(b11, b10, 2.0 / 3), b10,
                  third(b10, b00, 1.0 / 3), third(b10, b00, 2.0 / 3)};
    bow.colours = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 0}};
    // In one colour nothing refines its leaf but the cut where it crosses.
    CStreamPatch plainBow = bow;
    plainBow.colours = {{200, 0, 0}, {200, 0, 0}, {200, 0, 0}, {200, 0, 0}};
    for (const CStreamPatch& patch : {fold, tensor, bow, plainBow}) {
        const uint8_t type = patch.points.size() == 16 ? 7 : 6;
        SCOPED_TRACE(int(type));
        CRendered out = render(shadedPage(kW, kH, meshBrush(type, meshBytes({patch})), KPL::RectTmpl<double>(0, 0, kW, kH),
                                          green),
                               kW, kH, CRenderOptions{});
        EXPECT_EQ(compare(out, backdrop, patchReference({patch}, kW, kH)), 0u);
    }
}

// One colour over a contrasting backdrop: strongly curved patches, divided to
// different depths on either side of their seams and along the edges they
// share (continued by a flag, or repeated by a patch of its own), leave no
// pixel inside the union showing the backdrop.
TEST(VornMeshShadings, SharedEdgesBetweenPatchesHaveNoCracks) {
    constexpr uint32_t kW = 220, kH = 160;
    const std::vector<float> black = {0, 0, 0};
    const std::vector<uint8_t> white = {255, 255, 255};
    CStreamPatch a;
    a.points = {P(10, 10), P(40, 50),  P(0, 100), P(10, 150), P(40, 120), P(60, 180), P(100, 150),
                P(70, 100), P(130, 50), P(100, 10), P(60, 40),  P(40, 0)};
    a.colours = {white, white, white, white};
    // Continues on a's u = 1 edge (stream points 6 to 9).
    CStreamPatch b = continuation(a, 2, {P(130, 120), P(160, 170), P(200, 150), P(170, 100), P(210, 50), P(200, 10),
                                         P(160, 40), P(130, 0)},
                                  {white, white});
    // Repeats b's v = 1 edge in the other direction as a patch of its own.
    CStreamPatch c;
    c.points = {b.points[9], b.points[8], b.points[7], b.points[6], P(205, 152), P(210, 155), P(216, 150),
                P(218, 100), P(214, 50), P(216, 10), P(210, 8), P(205, 9)};
    c.colours = {white, white, white, white};
    const std::vector<CStreamPatch> patches = {a, b};
    std::vector<uint8_t> bytes = meshBytes(patches);
    patchBytes(bytes, c);
    auto p = page(kW, kH);
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {black[0], black[1], black[2]})));
    p->appendChild(filled(rectGeometry(0, 0, kW, kH), meshBrush(6, bytes)));
    CRendered out = render(p, kW, kH, CRenderOptions{});
    // Quarter-pixel cells the surfaces cover.
    constexpr int kCells = 4, kSamples = 1200;
    std::vector<uint8_t> covered(size_t(kW * kH * kCells * kCells), 0);
    for (const CStreamPatch& patch : {a, b, c})
        for (int j = 0; j <= kSamples; ++j)
            for (int i = 0; i <= kSamples; ++i) {
                const KPL::PointTmpl<double> s = surface(patch, double(i) / kSamples, double(j) / kSamples);
                const double cx = std::floor(s.x * kCells), cy = std::floor(s.y * kCells);
                if (cx >= 0 && cy >= 0 && cx < kW * kCells && cy < kH * kCells)
                    covered[size_t(cy) * kW * kCells + size_t(cx)] = 1;
            }
    uint32_t cracks = 0, inside = 0;
    for (uint32_t y = 2; y + 2 < kH; ++y)
        for (uint32_t x = 2; x + 2 < kW; ++x) {
            // Pixels whose every cell within 1.5 pixels is covered.
            bool all = true;
            for (uint32_t cy = y * kCells - 6; cy < (y + 1) * kCells + 6 && all; ++cy)
                for (uint32_t cx = x * kCells - 6; cx < (x + 1) * kCells + 6 && all; ++cx)
                    all = covered[size_t(cy) * kW * kCells + cx] != 0;
            if (!all) continue;
            ++inside;
            for (uint32_t ch = 0; ch < 3; ++ch)
                if (out.sample(x, y, ch) < 250) {
                    if (cracks < 4) ADD_FAILURE() << "crack at " << x << "," << y << ": " << out.sample(x, y, ch);
                    ++cracks;
                    break;
                }
        }
    EXPECT_GT(inside, 10000u);
    EXPECT_EQ(cracks, 0u);
}

TEST(VornMeshShadings, ShortAndMalformedPatchMeshesAreRefused) {
    const std::vector<CStreamPatch> chain = coonsChain();
    const std::vector<uint8_t> whole = meshBytes(chain);
    std::vector<uint8_t> cut = whole;
    cut.resize(cut.size() - 5);  // the last patch ends inside its points
    std::vector<uint8_t> firstContinues = meshBytes({chain[1]});
    std::vector<uint8_t> badFlag = whole;
    badFlag[0] = 4;
    // A triangle whose collapsed edge has an inner point 1.1 units off the
    // point (coordinates scaled by 1.1): flat by the edge test, too far to move.
    CStreamPatch collapsed;
    collapsed.points = {P(4, 4), P(5, 4), P(4, 4), P(4, 4), P(14, 20), P(24, 30), P(34, 34),
                        P(30, 24), P(20, 14), P(34, 4), P(24, 4), P(14, 4)};
    collapsed.colours = {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
    struct CCase {
        const char* name;
        uint8_t type;
        std::vector<uint8_t> bytes;
        float scale;
        int code;
        const char* text;
    } cases[] = {
        {"data ending inside a patch", 6, cut, 1, KPL::KPL_ERR_BAD_ARGUMENTS, nullptr},
        {"a first patch continuing an edge", 6, firstContinues, 1, KPL::KPL_ERR_UNDEFINED, nullptr},
        {"an edge flag of 4", 6, badFlag, 1, KPL::KPL_ERR_BAD_BRUSH, "Invalid flag in Type 6 shading brush data source"},
        {"a collapsed edge off its point", 6, meshBytes({collapsed}), 1.1f, KPL::KPL_ERR_GENERAL,
         "Internal error: Tensor projection initial point too far off curve"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(40, 40);
        p->appendChild(filled(rectGeometry(0, 0, 40, 40), meshBrush(c.type, c.bytes, nullptr, 0, nullptr, c.scale)));
        const CCaught got = caught([&] { buildScene(p, 40, 40, rgb()); });
        EXPECT_EQ(got.code, c.code) << got.text;
        if (c.text) {
            EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
        }
    }
    // No patches draw nothing, not even the background.
    for (uint8_t type : {uint8_t(6), uint8_t(7)}) {
        auto empty = page(8, 8);
        empty->appendChild(filled(rectGeometry(0, 0, 8, 8), meshBrush(type, {}, nullptr, 0, colour(rgb(), {0, 0, 0}))));
        CRendered out = render(empty, 8, 8, CRenderOptions{});
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.sample(x, y, 0), 255u) << int(type) << ": " << x << "," << y;
    }
}

// Patches far larger than the page and folded without end are divided only
// where they can be seen, and within a bounded number of parts.
TEST(VornMeshShadings, DegeneratePatchesStayBounded) {
    CStreamPatch wild;
    wild.points = {P(0, 0),   P(255, 255), P(0, 255), P(255, 0), P(0, 0), P(255, 255),
                   P(0, 255), P(255, 0),   P(0, 0),   P(255, 255), P(0, 255), P(255, 0)};
    wild.colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    KPL::IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = 6;
    d.bitsPerFlag = 8;
    d.bitsPerCoordinate = 8;
    d.bitsPerComponent = 8;
    // Coordinates spread over two million units around the page.
    d.decode = {-1e6f, 1e6f, -1e6f, 1e6f, 0, 1, 0, 1, 0, 1};
    d.colorSpace = rgb();
    const std::vector<uint8_t> bytes = meshBytes({wild, wild});
    d.dataSource = TulnOrvo::IPDFString::create(std::string(bytes.begin(), bytes.end()), false, false);
    auto brush = KPL::createInstance<KPL::IDOMShadingPatternType4567Brush>(factory(), &d);
    ASSERT_TRUE(brush);
    auto p = page(40, 40);
    p->appendChild(filled(rectGeometry(0, 0, 40, 40), brush));
    const CCaught got = caught([&] { render(p, 40, 40, CRenderOptions{}); });
    // Either drawn or refused with the depth error; never a hang.
    if (got.code != 0) {
        EXPECT_EQ(got.text, "Internal error: pos should be positive");
    }
}
