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
                 uint32_t allowed = 0) {
    uint32_t bad = 0;
    const double offsets[5] = {0.0, -0.6, 0.6, -1.2, 1.2};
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

TEST(VornShadings, MeshShadingsAreRefused) {
    auto mesh = refusedBrush();
    ASSERT_TRUE(mesh);
    auto p = page(8, 8);
    p->appendChild(filled(rectGeometry(0, 0, 8, 8), mesh));
    const CCaught c = caught([&] { buildScene(p, 8, 8, rgb()); });
    EXPECT_EQ(c.code, KPL::KPL_ERR_UNSUPPORTED);
    EXPECT_EQ(c.text, "Mesh shadings are not supported by the GPU renderer yet");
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
                                                           const shared_ptr<KPL::IDOMColor>& background = nullptr) {
    KPL::IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = type;
    d.bitsPerFlag = 8;
    d.bitsPerCoordinate = 8;
    d.bitsPerComponent = 8;
    d.verticesPerRow = perRow;
    d.decode = {0, 255, 0, 255};
    for (uint32_t i = 0; i < (fn ? 1u : 3u); ++i) {
        d.decode.push_back(0);
        d.decode.push_back(1);
    }
    d.colorSpace = rgb();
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
