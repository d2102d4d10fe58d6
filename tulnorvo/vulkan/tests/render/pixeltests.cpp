// Pixels of rendered pages against CPU references drawn from the same span
// shapes: rectangles, strokes, dashes, clips, every output layout, tiles.
#include <cmath>
#include <cstring>

#include "rendertestsupport.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

// A rectangle in page units with one colour value per RGB component. The page and its CPU
// reference are both built from this one list, so they can't drift apart.
struct CRect {
    double x, y, w, h;
    std::vector<float> rgb;
};

// Order matters: the first two overlap at x 14 to 24 and y 8 to 14, where the second must win. The
// third ends at y 44, exactly where the last begins, and the last runs the full width down to the
// page edge at 48. All coordinates are whole numbers, which both the integer reference shapes and
// the exact comparison rely on.
const std::vector<CRect> kRects = {
    {4, 4, 20, 10, {1, 0, 0}},
    {14, 8, 30, 20, {0, 0.5f, 1}},
    {40, 30, 20, 14, {0.2f, 0.8f, 0.4f}},
    {0, 44, 64, 4, {0, 0, 0}},
};

KPL::shared_ptr<KPL::IDOMFixedPage> rectanglePage() {
    auto p = page(64, 48);
    for (const CRect& r : kRects)
        p->appendChild(filled(rectGeometry(r.x, r.y, r.w, r.h),
                              KPL::IDOMSolidColorBrush::create(factory(), rgb(), 1.0f, r.rgb.data())));
    return p;
}

// Draws kRects in page order with every coordinate multiplied by scale. The casts to int lose
// nothing while the coordinates stay whole; a fractional one would be truncated here but not on
// the page.
CReference rectangleReference(uint32_t scale) {
    CReference ref(64 * scale, 48 * scale, 3);
    for (const CRect& r : kRects) {
        auto shape = KPL::IDOMShape::create(factory(), 96.0f,
                                            KPL::RectTmpl<int>(int(r.x * scale), int(r.y * scale), int(r.w * scale),
                                                               int(r.h * scale)));
        ref.fill(shape, {r.rgb[0], r.rgb[1], r.rgb[2]});
    }
    return ref;
}

}  // namespace

TEST(VornPixels, PixelAlignedRectanglesAreExactAtEveryFactor) {
    // One unscaled reference serves all four factors. Each edge lies on a pixel boundary, so all
    // samples inside a pixel agree and averaging them can't change its value. That is why no
    // difference at all is tolerated.
    auto p = rectanglePage();
    const CReference ref = rectangleReference(1);
    for (uint8_t factor = 1; factor <= 4; ++factor) {
        CRenderOptions o;
        o.antiAlias = factor;
        CRendered out = render(p, 64, 48, o);
        EXPECT_EQ(countDifferences(out, ref, 0, "rectangles"), 0u) << "factor " << int(factor);
    }
}

// The page at anti-alias factors 1 and 2 against the reference that draw
// paints at each factor's scale (within one level at factor 2).
template <class Draw>
void expectShapesAtFactors(const shared_ptr<KPL::IDOMFixedPage>& p, uint32_t width, uint32_t height,
                           const char* what, Draw&& draw) {
    for (uint32_t factor : {1u, 2u}) {
        SCOPED_TRACE(factor);
        // Takes page coordinates to the enlarged reference: at factor 2 the point (10, 8) lands on
        // (20, 16). draw must pass this matrix to every shape it builds and paint in page order;
        // reduced then brings the result back to width by height for the comparison.
        const KPL::CTransformMatrix<double> m(factor, 0, 0, factor, 0, 0);
        CReference ref(width * factor, height * factor, 3);
        draw(ref, m);
        CRenderOptions o;
        o.antiAlias = uint8_t(factor);
        CRendered out = render(p, width, height, o);
        EXPECT_EQ(countDifferences(out, ref.reduced(factor), factor == 1 ? 0 : 1, what), 0u);
    }
}

TEST(VornPixels, StrokesDashesAndClipsMatchTheirShapes) {
    auto p = page(96, 80);
    auto lineGeometry = pathGeometry("M 5,70 L 90,8 L 60,75");
    auto line = stroked(lineGeometry, solid(rgb(), {0, 0, 1}), 3.0);
    KPL::DOMDashArray dashes;
    dashes.push_back(3.0);
    dashes.push_back(2.0);
    auto dashGeometry = pathGeometry("M 10,10 L 80,40");
    auto dashed = stroked(dashGeometry, solid(rgb(), {1, 0, 0}), 2.0, dashes);
    auto clipGeometry = pathGeometry("F1 M 20,20 L 70,25 L 45,70 Z");
    // The group's transform is the identity, so the clip and the path inside it share page
    // coordinates and the reference can use the same matrix for both.
    auto clipGroup = KPL::IDOMGroup::create(factory(), KPL::CTransformMatrix<double>(), clipGeometry);
    // Starts at x 10, left of the clip triangle, whose smallest x is 20, so part of this path has
    // to be cut away.
    auto clippedGeometry = pathGeometry("M 10,30 C 40,0 80,60 90,50 L 30,78 Z");
    clipGroup->appendChild(filled(clippedGeometry, solid(rgb(), {0, 0.6f, 0})));
    p->appendChild(line);
    p->appendChild(dashed);
    p->appendChild(clipGroup);

    expectShapesAtFactors(p, 96, 80, "strokes", [&](CReference& ref, const KPL::CTransformMatrix<double>& m) {
        ref.fill(strokeShape(line, m), {0, 0, 1});
        ref.fill(strokeShape(dashed, m), {1, 0, 0});
        // The clip is rebuilt on the CPU as an intersection of spans. It changes the shape in
        // place, so it must come before the fill.
        auto clipped = fillShape(clippedGeometry, m);
        clipped->intersect(fillShape(clipGeometry, m));
        ref.fill(clipped, {0, 0.6, 0});
    });
}

// A path with a fill and a stroke paints its fill, then its stroke over it.
TEST(VornPixels, AFilledAndStrokedPathPaintsItsFillThenItsStroke) {
    auto p = page(64, 48);
    auto geometry = pathGeometry("M 10,8 L 54,8 L 54,40 L 10,40 Z");
    // Never added to the page. It gives the reference a stroke of the same geometry and thickness
    // as the combined path.
    auto outline = stroked(geometry, solid(rgb(), {0, 0, 1}), 4.0);
    auto both = stroked(geometry, solid(rgb(), {0, 0, 1}), 4.0);
    both->setFill(solid(rgb(), {1, 0, 0}));
    p->appendChild(both);
    expectShapesAtFactors(p, 64, 48, "fill and stroke", [&](CReference& ref, const KPL::CTransformMatrix<double>& m) {
        // The stroke is centred on the outline, so at the left edge, x 10, it covers 8 to 12 and
        // the fill begins at 10. Painted the other way round, the strip from 10 to 12 would come
        // out red instead of blue.
        ref.fill(fillShape(geometry, m), {1, 0, 0});
        ref.fill(strokeShape(outline, m), {0, 0, 1});
    });
}

namespace {

struct CFormatCase {
    const char* space;
    uint8_t depth;
    bool alpha;
};

// Gives names such as Gray16Alpha. They must differ between cases and hold only letters, digits
// and underscores for GoogleTest to accept them.
std::string caseName(const testing::TestParamInfo<CFormatCase>& info) {
    return std::string(info.param.space) + std::to_string(info.param.depth) + (info.param.alpha ? "Alpha" : "");
}

class VornCopyOut : public testing::TestWithParam<CFormatCase> {};

}  // namespace

// The same page into every output layout: opaque colour, a half-transparent
// colour over white, and nothing at all.
TEST_P(VornCopyOut, InterleavedAndPerChannel) {
    const CFormatCase c = GetParam();
    // Any name other than Gray or RGB selects CMYK.
    KPL::shared_ptr<KPL::IDOMColorSpace> space = std::string(c.space) == "Gray" ? gray()
                                                : std::string(c.space) == "RGB" ? rgb()
                                                                                : cmyk();
    const uint32_t n = space->getNumComponents();
    std::vector<float> paint = n == 1 ? std::vector<float>{0.25f}
                              : n == 3 ? std::vector<float>{0.2f, 0.6f, 1.0f}
                                       : std::vector<float>{0.1f, 0.0f, 0.7f, 0.3f};
    auto p = page(16, 8);
    // Covers the left half only; columns 8 to 15 stay unpainted and check the background.
    p->appendChild(filled(rectGeometry(0, 0, 8, 8), KPL::IDOMSolidColorBrush::create(factory(), space, 1.0f, paint.data())));
    CRenderOptions o;
    o.process = space;
    o.depth = c.depth;
    o.alpha = c.alpha;
    CRendered out = render(p, 16, 8, o);
    const double maximum = c.depth == 8 ? 255.0 : 65535.0;
    // Without alpha the page is composited over white (no ink for CMYK).
    const double white = n == 4 ? 0.0 : 1.0;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool painted = x < 8;
            for (uint32_t k = 0; k < n; ++k) {
                const double v = painted ? paint[k] : white;
                // One level of slack absorbs rounding: 0.7f times 255 falls just below 178.5, so a
                // tiny difference in arithmetic picks the neighbouring level. Unpainted pixels
                // must hold white's values with alpha too.
                ASSERT_NEAR(double(out.sample(x, y, k)), std::round(v * maximum), 1.0) << x << "," << y << " " << k;
            }
            if (c.alpha) {
                // Alpha follows the n colour samples and has to be exact, full where painted and
                // zero elsewhere.
                ASSERT_EQ(out.sample(x, y, n), painted ? uint32_t(maximum) : 0u) << x << "," << y;
            }
        }

    // Per-channel buffers: planes, 16-bit samples high byte first.
    CFrameBuffersRenderSpec spec;
    spec.processColorSpace = space;
    spec.width = 16;
    spec.height = 8;
    spec.depth = c.depth;
    spec.alpha = c.alpha;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 16, 8);
    spec.hostByteOrder = false;
    const uint32_t channels = n + (c.alpha ? 1 : 0), sample = c.depth / 8;
    // The 0x5A prefill makes a sample that was never written stand out, as no expected value here
    // equals it.
    std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(16 * 8 * sample, 0x5A));
    // The spec holds raw pointers into planes, so those vectors must not be resized or destroyed
    // before the render ends.
    for (auto& plane : planes) spec.frameBuffers.push_back({plane.data(), 0, int32_t(16 * sample), 0});
    renderer().render(p, spec);
    for (uint32_t k = 0; k < channels; ++k)
        for (uint32_t i = 0; i < 16 * 8; ++i) {
            uint32_t v = planes[k][i * sample];
            // Joins the two bytes, so 0x40 then 0x00 reads as 16384.
            if (sample == 2) v = (v << 8) | planes[k][i * sample + 1];
            const uint32_t x = i % 16, y = i / 16;
            // Exact, since the interleaved samples were already checked against the computed
            // colours and both layouts must agree.
            ASSERT_EQ(v, out.sample(x, y, k)) << "plane " << k << " at " << x << "," << y;
        }
}

// Each space runs at both depths and both with and without alpha, but not in every combination.
INSTANTIATE_TEST_SUITE_P(Formats, VornCopyOut,
                         testing::Values(CFormatCase{"Gray", 8, false}, CFormatCase{"Gray", 16, true},
                                         CFormatCase{"RGB", 8, true}, CFormatCase{"RGB", 16, false},
                                         CFormatCase{"CMYK", 8, false}, CFormatCase{"CMYK", 16, true},
                                         CFormatCase{"Gray", 16, false}, CFormatCase{"RGB", 8, false},
                                         CFormatCase{"CMYK", 8, true}),
                         caseName);

TEST(VornPixels, SpotChannelsInTheInterleavedBuffer) {
    // A single buffer with a spot colorant: CMYK, then the spot's channel.
    KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
    // Must match the name in spotColorants below, which ties the brush's ink to the fifth channel.
    info.name = "Orange";
    // Magenta and yellow are nonzero here, so a spot converted to process colour would show up in
    // the checks that expect zero.
    info.values = {0, 0.5f, 1, 0};
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    infos.push_back(info);
    auto orange = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
    auto p = page(8, 4);
    const float tint = 0.6f;
    p->appendChild(filled(rectGeometry(0, 0, 4, 4), KPL::IDOMSolidColorBrush::create(factory(), orange, 1.0f, &tint)));
    const float cyan[4] = {1, 0, 0, 0};
    p->appendChild(filled(rectGeometry(4, 0, 4, 4), KPL::IDOMSolidColorBrush::create(factory(), cmyk(), 1.0f, cyan)));
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = cmyk();
    spec.width = 8;
    spec.height = 4;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 8, 4);
    spec.spotColorants.push_back("Orange");
    // Five bytes a pixel, four process channels and the spot, which makes the row stride 8 times
    // 5, or 40. The nonzero prefill shows whether zeros were really written.
    std::vector<uint8_t> buffer(8 * 4 * 5, 0x11);
    spec.buffer = buffer.data();
    spec.rowStride = 40;
    renderer().render(p, spec);
    // Reads the first row only. Pixel 1 lies in the spot rectangle, where 0.6 should give 153, and
    // pixel 5 in the cyan one.
    auto at = [&](uint32_t x, uint32_t k) { return buffer[x * 5 + k]; };
    // The spot paints its own channel, and knocks the process channels out.
    EXPECT_EQ(at(1, 4), std::round(tint * 255));
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(at(1, k), 0u) << k;
    EXPECT_EQ(at(5, 0), 255u);
    EXPECT_EQ(at(5, 4), 0u);
}

TEST(VornPixels, TilesAreSeamlessThreadedOrNot) {
    auto p = page(1100, 700);
    p->appendChild(filled(pathGeometry("M 100,100 L 1050,150 L 600,690 Z"), solid(rgb(), {0.9f, 0.1f, 0.3f})));
    p->appendChild(stroked(pathGeometry("M 10,600 C 300,-200 800,900 1090,20"), solid(rgb(), {0, 0, 0.7f}), 7.0));
    // Spans 500 to 530 both ways and so crosses a tile edge at 512. Being half transparent, it
    // would change colour where two tiles painted the same pixel twice.
    p->appendChild(filled(rectGeometry(500, 500, 30, 30), solid(rgb(), {0, 0.5f, 0}, 0.5f)));
    for (uint8_t factor : {1, 2}) {
        SCOPED_TRACE(int(factor));
        CRenderOptions o;
        o.antiAlias = factor;
        // Rendered before the size limit is set. The overrides below are local to the loop body,
        // so they end before the next factor needs its own whole render.
        CRendered whole = render(p, 1100, 700, o);
        CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
        CRendered pooled = render(p, 1100, 700, o);
        EXPECT_TRUE(samePixels(whole, pooled));
        CScopedEnv sequential("ORVO_VORN_NO_THREADS", "0");
        CRendered inOrder = render(p, 1100, 700, o);
        EXPECT_TRUE(samePixels(whole, inOrder));
    }
}

TEST(VornPixels, VerticesAreReusedAcrossTilesAndPages) {
    // The same shape at the same place in two tiles of one size: one upload.
    auto p = page(1024, 512);
    p->appendChild(filled(rectGeometry(10, 10, 100, 50), solid(rgb(), {1, 0, 0})));
    // 522 is 512 plus 10, so within its tile this rectangle sits where the first one does. Only
    // the colour differs, and that must not prevent reuse of the vertices.
    p->appendChild(filled(rectGeometry(522, 10, 100, 50), solid(rgb(), {0, 0, 1})));
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    // The renderer is shared, so entries left by an earlier render could hide the first upload and
    // upset the count.
    renderer().getCaches().vertexCache.clear();
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    {
        // Counts buffer copies while it is in scope. The block ends this hook before the next one
        // is placed on the same function.
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdCopyBuffer> copies(device.functions);
        CRendered out = render(p, 1024, 512, {});
        // Checks one pixel in each tile, so that a low copy count can't pass by leaving the second
        // rectangle undrawn or in the wrong colour.
        EXPECT_EQ(out.sample(20, 20, 0), 255u);
        EXPECT_EQ(out.sample(532, 20, 2), 255u);
        EXPECT_EQ(copies.calls(), 2);  // one scene's vertices and indices
    }
    VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdCopyBuffer> again(device.functions);
    render(p, 1024, 512, {});
    // The vertices outlive the first render, so drawing the page again copies nothing.
    EXPECT_EQ(again.calls(), 0);
}
