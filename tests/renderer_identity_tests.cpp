// The GPU and the CPU render the same pages alike: every page of the suite
// (up to the tool's 10 a file) at 150 dpi into 8-bit RGB, by the GPU renderer
// on Mesa's CPU Vulkan device (anti-alias factor 1, on the transform's pixel
// grid) and by the renderer transform told to render every node (the page
// becomes image items over a white page), compared after a 4 x 4 box average.
// Each page's figure goes to the log; every page is to reach 30 dB and the
// median 38 dB (the files that fall short hold floors, named below).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bandpage.h"
#include "constructfixtures.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "suitefiles.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "domhashing.h"
#include "domimage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "optionalcontent.h"
#include "renderertransform.h"
#include "renderspec.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "toolenvironment.h"
#include "tulnpage.h"
#include "vornrenderer.h"

namespace {

namespace fs = std::filesystem;
using KPL::shared_ptr;

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";
constexpr uint32_t kResolution = 150;
constexpr double kPageTarget = 30.0, kMedianTarget = 38.0;
// The median is 45.9 dB over the 59 pages (46.4 over the first pages
// alone): held a little under it, so that a loss shows.
#ifdef ORVO_SANITIZE_BUILD
// The sanitised flavour checks the road, not every page: CI's time.
constexpr uint32_t kPagesPerFile = 1;
constexpr double kMedianFloor = 44.5;
#else
constexpr uint32_t kPagesPerFile = 10;
constexpr double kMedianFloor = 45.0;
#endif

// Files whose pages fall short, with floors a little under their lowest
// page. (The transparency pages met the target once the compositor took its
// colours through the colour-management device: smask-group-shading 20.5 to
// 31.8 dB, the poster 25.5 to 43.2; incremental-linearized's table of
// 0.398-point rules, 0.83 pixels, once the GPU renderer drew thin adjusted
// strokes one pixel wide as the interpreter does, not on every pixel their
// pen touches: 23.5 to 42.7 dB.)
const std::map<std::string, double> kFloorsBelowTarget = {};

std::vector<std::string> suiteFiles() { return KPL::test::pdfFileNames(kSuiteDir); }

// The area of width x height pixels at the test's resolution. The GPU is
// given this grid rather than the page's own size: the transform renders at
// the resolution exactly (its items are whole pixels), and a page is rarely a
// whole number of pixels, so stretching the page onto the rounded size would
// move the GPU's marks by a fraction of a pixel and flip glyph origins across
// pixel edges.
KPL::RectTmpl<double> pixelGrid(uint32_t width, uint32_t height) {
    return KPL::RectTmpl<double>(0, 0, width * 96.0 / kResolution, height * 96.0 / kResolution);
}

bool renderEverything(void*, const shared_ptr<KPL::IDOMNode>&) { return true; }

// Paints the transform's output into an RGB canvas: each rendered item is a
// rectangle filled with its image at the item's pixels. Anything else left in
// the page is named in `left`.
class CResultPainter {
public:
    CResultPainter(KPL::IKPLClassFactory* factory, uint32_t width, uint32_t height)
        : m_factory(factory), m_width(width), m_height(height), pixels(size_t(width) * height * 3, 255) {}

    // The node's pixels: a rendered item, or a page or plain group of them
    // (the whole page held by one item comes back as that item's result).
    void paint(const shared_ptr<KPL::IDOMNode>& node, double dx, double dy) {
        if (auto group = KPL::objectCast<KPL::IDOMGroup>(shared_ptr<KPL::IDOMNode>(node))) {
            const KPL::CTransformMatrix<double> m = group->getTransform();
            if (m.xx != 1 || m.xy != 0 || m.yx != 0 || m.yy != 1 || group->getClip() ||
                KPL::objectCast<KPL::IDOMTransparencyGroup>(shared_ptr<KPL::IDOMNode>(node))) {
                left.push_back("a group that scales, clips or blends");
                return;
            }
            dx += m.dx;
            dy += m.dy;
        } else if (node->getNodeType() != KPL::eDOMFixedPageNode) {
            auto path = KPL::objectCast<KPL::IDOMPathNode>(shared_ptr<KPL::IDOMNode>(node));
            auto brush = path ? KPL::objectCast<KPL::IDOMImageBrush>(path->getFill()) : nullptr;
            if (brush)
                paintImage(brush, dx, dy);
            else
                left.push_back("node type " + std::to_string(int(node->getNodeType())));
            return;
        }
        for (shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
            paint(child, dx, dy);
    }

    std::vector<std::string> left;

private:
    void paintImage(const shared_ptr<KPL::IDOMImageBrush>& brush, double dx, double dy) {
        const KPL::RectTmpl<double> v = brush->getViewport();
        shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(m_factory);
        if (!frame || frame->getNumChannels() != 3 || frame->getBPC() != 8) {
            left.push_back("an image that is not 8-bit RGB");
            return;
        }
        const double s = kResolution / 96.0;
        const int32_t x0 = int32_t(std::lround((v.x + dx) * s)), y0 = int32_t(std::lround((v.y + dy) * s));
        const uint32_t w = frame->getWidth(), h = frame->getHeight();
        if (std::lround(v.width * s) != int32_t(w) || std::lround(v.height * s) != int32_t(h)) {
            left.push_back("an image of other pixels than its rectangle");
            return;
        }
        std::vector<uint8_t> row(std::max<size_t>(frame->getRawBytesPerRow(), size_t(w) * 3));
        for (uint32_t y = 0; y < h; ++y) {
            frame->readScanLine(row.data(), row.size());
            const int64_t ty = int64_t(y0) + y;
            if (ty < 0 || ty >= int64_t(m_height)) continue;
            for (uint32_t x = 0; x < w; ++x) {
                const int64_t tx = int64_t(x0) + x;
                if (tx < 0 || tx >= int64_t(m_width)) continue;
                std::copy_n(&row[size_t(x) * 3], 3, &pixels[(size_t(ty) * m_width + size_t(tx)) * 3]);
            }
        }
    }

    KPL::IKPLClassFactory* m_factory;
    uint32_t m_width, m_height;

public:
    std::vector<uint8_t> pixels;
};

// The GPU renderer's pixels of the page: width x height at the test's
// resolution, anti-alias factor 1.
std::vector<uint8_t> gpuPixels(TulnOrvo::IVornRenderer& gpu, const shared_ptr<KPL::IDOMFixedPage>& content,
                               const shared_ptr<KPL::IDOMColorSpace>& rgb, uint32_t width, uint32_t height) {
    TulnOrvo::CFrameBufferRenderSpec spec;
    spec.processColorSpace = rgb;
    spec.width = width;
    spec.height = height;
    spec.depth = 8;
    spec.antiAliasFactor = 1;
    spec.sourceRect = pixelGrid(width, height);
    std::vector<uint8_t> pixels(size_t(width) * height * 3, 0);
    spec.buffer = pixels.data();
    spec.rowStride = int32_t(width * 3);
    gpu.render(content, spec);
    return pixels;
}

// The renderer transform's output over the page, told to render every node,
// painted into width x height pixels; what it left unrendered goes to `left`.
std::vector<uint8_t> transformPixels(const shared_ptr<TulnOrvo::ITulnOrvo>& root,
                                     const shared_ptr<KPL::IDOMFixedPage>& content,
                                     const shared_ptr<KPL::IDOMColorSpace>& rgb, uint32_t width, uint32_t height,
                                     std::vector<std::string>& left) {
    // A fresh transform a page, so that no cache carries over.
    shared_ptr<TulnOrvo::IRendererTransform> renderer = TulnOrvo::IRendererTransform::create(root, nullptr);
    renderer->setResolution(kResolution);
    renderer->setColorSpace(rgb);
    renderer->setRenderAlpha(false);
    renderer->setRenderCallback(renderEverything, nullptr);
    shared_ptr<KPL::IDOMNode> out;
    bool changed = false;
    renderer->transform(out, content, &changed, true, TulnOrvo::CTransformState());
    if (!out) {
        left.push_back("no output");
        return {};
    }
    CResultPainter painter(root.get(), width, height);
    painter.paint(out, 0, 0);
    left = painter.left;
    return painter.pixels;
}

// Vertical bars every 10 units across a page that is no whole number of
// pixels wide or high (400.3 x 100.3 units: 625.47 x 156.72 pixels at 150
// dpi). Stretching the page onto 625 x 157 pixels moves the bars' edges by up
// to half a pixel, across pixel centres for many of them.
TEST(RendererIdentity, BarsOnAPageOfNoWholePixelsLandOnTheSamePixels) {
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    shared_ptr<TulnOrvo::IVornRenderer> gpu = TulnOrvo::IVornRenderer::create(root, -1);
    ASSERT_TRUE(gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    KPL::IKPLClassFactory* factory = root.get();
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory);
    const double w = 400.3, h = 100.3;
    shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(factory, w, h);
    const float black[3] = {0, 0, 0};
    for (int i = 0; i < 38; ++i) {
        auto brush = KPL::IDOMSolidColorBrush::create(factory, rgb, 1.0f, black);
        auto bar = KPL::IDOMPathGeometry::createFromRect(factory, KPL::RectTmpl<double>(10.0 + 10.0 * i, 10.0, 5.3, 80.1),
                                                         true, {});
        page->appendChild(
            KPL::IDOMPathNode::createFilled(factory, bar, brush, {}, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0));
    }
    const uint32_t width = uint32_t(w / 96.0 * kResolution + 0.5), height = uint32_t(h / 96.0 * kResolution + 0.5);
    ASSERT_EQ(width, 625u);
    ASSERT_EQ(height, 157u);
    const std::vector<uint8_t> reference = gpuPixels(*gpu, page, rgb, width, height);
    std::vector<std::string> left;
    const std::vector<uint8_t> rendered = transformPixels(root, page, rgb, width, height, left);
    EXPECT_TRUE(left.empty()) << left.front();
    const rastertest::Comparison c =
        rastertest::compareImages(rastertest::ppmOf(width, height, rendered), rastertest::ppmOf(width, height, reference));
    ASSERT_EQ(c.error, "");
    // Bars on whole pixels are filled alike by both: the pixels are to agree
    // (stretched, the GPU's bars score about 15 dB).
    std::printf("bars: renderer transform against the GPU renderer %.2f dB\n", c.psnr);
    EXPECT_GE(c.psnr, 50.0);
}

// Gradient fills of every kind the DOM has, each on a page of its own over a
// band of colour: linear and radial, the four spreads, sRGB and scRGB
// interpolation, stop alphas and the brush's opacity, brush transforms, and a
// path's own opacity, blend mode and opacity mask over them. The GPU draws
// them as the renderer transform does: each page at 40 dB or better, or at
// the floor its case names (the GPU's radial rings are polygons and differ
// by a few levels at their edges). Before the GPU drew gradient fills these
// pages scored 4 to 13 dB.
TEST(RendererIdentity, GradientFillsDrawAsTheRendererTransformDoes) {
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    shared_ptr<TulnOrvo::IVornRenderer> gpu = TulnOrvo::IVornRenderer::create(root, -1);
    ASSERT_TRUE(gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    KPL::IKPLClassFactory* f = root.get();
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(f);
    const shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(f);
    struct Stop {
        float r, g, b, alpha;
        double offset;
    };
    auto stops = [&](KPL::IDOMGradientBrush& g, std::initializer_list<Stop> list) {
        for (const Stop& s : list) {
            const float v[3] = {s.r, s.g, s.b};
            g.addStop(KPL::IDOMGradientStop::create(f, KPL::IDOMColor::createFromArray(f, srgb, s.alpha, v), s.offset));
        }
    };
    const std::initializer_list<Stop> rainbow = {{1, 0, 0, 1, 0.0}, {0.1f, 0.8f, 0.1f, 1, 0.4}, {0, 0, 1, 1, 1.0}};
    const std::initializer_list<Stop> fading = {{0.8f, 0.1f, 0.6f, 0.1f, 0.0}, {0.0f, 0.5f, 0.9f, 1.0f, 0.7},
                                                {0.2f, 0.2f, 0.2f, 0.6f, 1.0}};
    auto linear = [&](double x0, double y0, double x1, double y1, int32_t spread,
                      std::initializer_list<Stop> list) {
        auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(f);
        stops(*g, list);
        g->setStartPoint(KPL::PointTmpl<double>(x0, y0));
        g->setEndPoint(KPL::PointTmpl<double>(x1, y1));
        g->setSpreadMethod(spread);
        return g;
    };
    auto radial = [&](double cx, double cy, double ox, double oy, double rx, double ry, int32_t spread,
                      std::initializer_list<Stop> list) {
        auto g = KPL::createInstance<KPL::IDOMRadialGradientBrush>(f);
        stops(*g, list);
        g->setCenter(KPL::PointTmpl<double>(cx, cy));
        g->setGradientOrigin(KPL::PointTmpl<double>(ox, oy));
        g->setRadiusX(rx);
        g->setRadiusY(ry);
        g->setSpreadMethod(spread);
        return g;
    };
    auto square = [&](double x, double y, double w, double h, const shared_ptr<KPL::IDOMBrush>& fill) {
        return KPL::IDOMPathNode::createFilled(f, KPL::IDOMPathGeometry::createFromRect(f, {x, y, w, h}, true, {}),
                                               fill, {}, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    };
    // A repeated period that ends as it starts: no edge inside the page, so
    // that the comparison sees the periods' places rather than which side of
    // an edge each pixel takes.
    const std::initializer_list<Stop> cyclic = {{1, 0, 0, 1, 0.0}, {0.1f, 0.8f, 0.1f, 1, 0.35},
                                                {0, 0, 1, 1, 0.7}, {1, 0, 0, 1, 1.0}};
    struct Case {
        const char* name;
        shared_ptr<KPL::IDOMGradientBrush> brush;
        std::function<void(KPL::IDOMPathNode&)> path;
        double floor = 40.0;
    };
    const KPL::CTransformMatrix<double> turned(0.8, 0.5, -0.6, 0.9, 60, -20);
    using Gradient = shared_ptr<KPL::IDOMGradientBrush>;
    auto inScRGB = [](Gradient g) {
        g->setColorInterpolationMode(KPL::eDOMInterpolateScRGB);
        return g;
    };
    auto atOpacity = [](Gradient g, float opacity) {
        g->setOpacity(opacity);
        return g;
    };
    auto transformed = [&](Gradient g) {
        g->setBrushTransform(turned);
        return g;
    };
    std::vector<Case> cases = {
        {"linear, padded", linear(40, 0, 160, 0, KPL::eDOMSpreadPad, rainbow), {}},
        {"linear, reflected", linear(20, 10, 60, 30, KPL::eDOMSpreadReflect, rainbow), {}},
        {"linear, repeated", linear(30, 0, 80, 40, KPL::eDOMSpreadRepeat, cyclic), {}},
        // The transform paints the column of pixels the gradient's end
        // crosses, the GPU those whose centres it covers: one column apart.
        {"linear, no spread", linear(50, 0, 150, 0, KPL::eDOMSpreadNone, rainbow), {}, 32.0},
        {"linear in scRGB", inScRGB(linear(20, 0, 180, 0, KPL::eDOMSpreadPad, rainbow)), {}},
        {"linear with stop alphas at 0.7", atOpacity(linear(30, 0, 170, 0, KPL::eDOMSpreadPad, fading), 0.7f), {}},
        // The transform's tiles of one period leave pixels unpainted along
        // their seams (the GPU draws the periods as one shading).
        {"linear, transformed and repeated", transformed(linear(0, 0, 40, 0, KPL::eDOMSpreadRepeat, cyclic)), {}, 35.0},
        {"radial, padded, off-centre origin", radial(100, 60, 80, 50, 70, 40, KPL::eDOMSpreadPad, rainbow), {}},
        {"radial, reflected", radial(100, 60, 100, 60, 30, 20, KPL::eDOMSpreadReflect, rainbow), {}, 36.0},
        // Narrow rings of steep colour: the GPU's rings are polygons.
        {"radial, repeated in scRGB, transformed",
         transformed(inScRGB(radial(60, 40, 50, 40, 25, 25, KPL::eDOMSpreadRepeat, cyclic))), {}, 32.0},
        {"radial with stop alphas", atOpacity(radial(100, 60, 100, 60, 80, 50, KPL::eDOMSpreadPad, fading), 0.8f), {}},
        {"half-opaque multiplied path", linear(40, 0, 160, 0, KPL::eDOMSpreadPad, rainbow),
         [](KPL::IDOMPathNode& p) {
             p.setOpacity(0.5f);
             p.setBlendMode(2);
         }},
        {"stop alphas under the path's opacity mask", radial(100, 60, 100, 60, 60, 60, KPL::eDOMSpreadPad, fading),
         [&](KPL::IDOMPathNode& p) { p.setOpacityMask(linear(0, 0, 200, 0, KPL::eDOMSpreadPad,
                                                             {{0, 0, 0, 0.0f, 0.0}, {0, 0, 0, 1.0f, 1.0}})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(f, 200, 120);
        const float yellow[3] = {1.0f, 0.9f, 0.3f};
        page->appendChild(square(0, 40, 200, 40, KPL::IDOMSolidColorBrush::create(f, rgb, 1.0f, yellow)));
        shared_ptr<KPL::IDOMPathNode> filled = square(10, 10, 180, 100, c.brush);
        if (c.path) c.path(*filled);
        page->appendChild(filled);
        const uint32_t width = uint32_t(200 / 96.0 * kResolution + 0.5), height = uint32_t(120 / 96.0 * kResolution + 0.5);
        const std::vector<uint8_t> drawn = gpuPixels(*gpu, page, rgb, width, height);
        std::vector<std::string> left;
        const std::vector<uint8_t> rendered = transformPixels(root, page, rgb, width, height, left);
        EXPECT_TRUE(left.empty()) << left.front();
        const rastertest::Comparison cmp =
            rastertest::compareImages(rastertest::ppmOf(width, height, rendered), rastertest::ppmOf(width, height, drawn));
        ASSERT_EQ(cmp.error, "");
        std::printf("%s: renderer transform against the GPU renderer %.2f dB (%.2f dB at 4 x 4)\n", c.name, cmp.psnr,
                    cmp.psnrBoxed);
        EXPECT_GE(cmp.psnrBoxed, c.floor);
    }
}

// The XPS pages of gradients (gradients.xps, made by tests/xps/make_xps.py:
// every spread, sRGB and scRGB interpolation and brush transforms; then stop
// alphas, the brush's and the path's opacity and an opacity mask) through
// orvorender at 150 dpi, against the renderer transform's drawing of the same
// pages, within the floors below (4.4 and 10.3 dB while the GPU renderer drew
// no gradient fills). Under the transform a radial gradient whose origin is
// off its centre and whose stops are transparent comes out opaque inside its
// ellipse, so the pages keep such origins to opaque gradients.
TEST(RendererIdentity, XpsPagesOfGradientsThroughTheToolDrawAsTheRendererTransformDoes) {
    namespace fx = KPL::test::jpx;
    const std::string package = ORVO_XPS_PACKAGES "/gradients.xps";
    fx::TempDir dir;
    std::string log;
    ASSERT_EQ(fx::run(tooltest::toolEnvironment() + ORVO_TOOL_PATH " " + package + " " + dir.path() +
                          "/page-%u.png res=150",
                      &log),
              0)
        << log;
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root, TulnOrvo::eFormatXPS, nullptr)->open(std::string_view(package));
    ASSERT_TRUE(assembly);
    shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
    ASSERT_TRUE(document);
    // The first page's radial rings are polygons on the GPU (the transform's
    // are round), its scRGB ramps steep: 40.2 dB. The second 49.5 dB.
    const double kFloors[2] = {38.0, 45.0};
    ASSERT_EQ(document->getNumPages(), 2u);
    for (uint32_t p = 0; p < document->getNumPages(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        const tooltest::CDecodedImage ours = tooltest::decodePNG(dir.path() + "/page-" + std::to_string(p + 1) + ".png");
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_GE(ours.channels, 3u);
        std::vector<uint8_t> drawn(size_t(ours.width) * ours.height * 3);
        for (size_t i = 0; i < size_t(ours.width) * ours.height; ++i)
            for (size_t k = 0; k < 3; ++k) drawn[i * 3 + k] = uint8_t(ours.samples[i * ours.channels + k]);
        shared_ptr<KPL::IDOMFixedPage> content = document->getPage(p)->getContent();
        ASSERT_TRUE(content);
        ASSERT_EQ(ours.width, uint32_t(content->getWidth() / 96.0 * kResolution + 0.5));
        ASSERT_EQ(ours.height, uint32_t(content->getHeight() / 96.0 * kResolution + 0.5));
        std::vector<std::string> left;
        const std::vector<uint8_t> rendered = transformPixels(root, content, rgb, ours.width, ours.height, left);
        EXPECT_TRUE(left.empty()) << left.front();
        const rastertest::Comparison c = rastertest::compareImages(rastertest::ppmOf(ours.width, ours.height, rendered),
                                                                   rastertest::ppmOf(ours.width, ours.height, drawn));
        ASSERT_EQ(c.error, "");
        std::printf("gradients.xps page %u: renderer transform against orvorender %.2f dB (%.2f dB at 4 x 4)\n", p + 1,
                    c.psnr, c.psnrBoxed);
        EXPECT_GE(c.psnrBoxed, kFloors[p]);
    }
}

TEST(RendererIdentity, GpuAndRendererTransformAgreeOnEverySuitePage) {
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    shared_ptr<TulnOrvo::IVornRenderer> gpu = TulnOrvo::IVornRenderer::create(root, -1);
    ASSERT_TRUE(gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    KPL::IKPLClassFactory* factory = root.get();
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory);

    std::vector<double> figures;
    const std::vector<std::string> files = suiteFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string path = kSuiteDir + "/" + file;
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
        ASSERT_TRUE(assembly);
        shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
        ASSERT_TRUE(document);
        const auto below = kFloorsBelowTarget.find(file);
        const double floor = below == kFloorsBelowTarget.end() ? kPageTarget : below->second;
        for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p) {
            SCOPED_TRACE("page " + std::to_string(p + 1));
            shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
            shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            ASSERT_TRUE(content);
            const double w = content->getWidth(), h = content->getHeight();
            const uint32_t width = std::max(1u, uint32_t(w / 96.0 * kResolution + 0.5));
            const uint32_t height = std::max(1u, uint32_t(h / 96.0 * kResolution + 0.5));

            const std::vector<uint8_t> gpuRendered = gpuPixels(*gpu, content, rgb, width, height);
            std::vector<std::string> left;
            const std::vector<uint8_t> rendered = transformPixels(root, content, rgb, width, height, left);
            EXPECT_TRUE(left.empty()) << left.size() << " left as they were, the first " << left.front();

            const rastertest::Comparison c =
                rastertest::compareImages(rastertest::ppmOf(width, height, rendered),
                                          rastertest::ppmOf(width, height, gpuRendered));
            ASSERT_EQ(c.error, "");
            std::printf("%s page %u (%ux%u): renderer transform against the GPU renderer %.2f dB (4 x 4 box)\n",
                        file.c_str(), p + 1, width, height, c.psnrBoxed);
            std::fflush(stdout);
            figures.push_back(c.psnrBoxed);
            EXPECT_GE(c.psnrBoxed, floor);
            page->releaseContent();
        }
    }
    ASSERT_FALSE(figures.empty());
    std::vector<double> sorted = figures;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("%zu pages, median %.2f dB, lowest %.2f dB\n", n, median, sorted.front());
    RecordProperty("median", std::to_string(median));
    if (median < kMedianTarget)
        std::printf("the median is below its target of %.0f dB (held at %.1f dB)\n", kMedianTarget, kMedianFloor);
    EXPECT_GE(median, kMedianFloor);
}

// Built pages of the constructs plotting and slide packages write (soft
// masks of images and of shadings, fadings over text, spot colours named
// after RGB colorants, a pattern cell stroked at an alpha, alpha over a
// shading and over a masked image): the renderer transform against the GPU
// renderer, as the suite's pages. The hexagon pattern is held to a floor:
// the GPU renderer places its cells a pixel apart from gs, where the CPU
// road keeps to gs.
TEST(RendererIdentity, GpuAndRendererTransformAgreeOnBuiltConstructs) {
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    shared_ptr<TulnOrvo::IVornRenderer> gpu = TulnOrvo::IVornRenderer::create(root, -1);
    ASSERT_TRUE(gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
    const std::map<std::string, double> floors = {{"stroke-alpha-pattern", 29.0}};
    const std::vector<pdftest::ConstructFixture> fixtures = pdftest::constructFixtures();
    ASSERT_FALSE(fixtures.empty());
    for (const pdftest::ConstructFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.pdf.empty()) << "the fixture could not be made (its font comes from scripts/install-deps.sh)";
        const fs::path path = fs::temp_directory_path() / ("orvo-identity-" + std::to_string(::getpid()) + "-" + f.name + ".pdf");
        std::ofstream(path, std::ios::binary) << f.pdf;
        {
            shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
                TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path.string()));
            ASSERT_TRUE(assembly);
            shared_ptr<TulnOrvo::IPage> page = assembly->getDocument(0)->getPage(0);
            shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            ASSERT_TRUE(content);
            const uint32_t width = uint32_t(content->getWidth() / 96.0 * kResolution + 0.5);
            const uint32_t height = uint32_t(content->getHeight() / 96.0 * kResolution + 0.5);
            const std::vector<uint8_t> drawn = gpuPixels(*gpu, content, rgb, width, height);
            std::vector<std::string> left;
            const std::vector<uint8_t> rendered = transformPixels(root, content, rgb, width, height, left);
            EXPECT_TRUE(left.empty()) << left.front();
            const rastertest::Comparison c = rastertest::compareImages(rastertest::ppmOf(width, height, rendered),
                                                                       rastertest::ppmOf(width, height, drawn));
            ASSERT_EQ(c.error, "");
            std::printf("%s: renderer transform against the GPU renderer %.2f dB (4 x 4 box)\n", f.name.c_str(),
                        c.psnrBoxed);
            const auto below = floors.find(f.name);
            EXPECT_GE(c.psnrBoxed, below == floors.end() ? kPageTarget : below->second);
            page->releaseContent();
        }
        fs::remove(path);
    }
}

// The page flattened for an output without transparency: the marks that
// need it rendered (in vector fragments or whole), the rest left as vectors;
// null when nothing needed rendering.
shared_ptr<KPL::IDOMFixedPage> flattened(const shared_ptr<TulnOrvo::ITulnOrvo>& root,
                                         const shared_ptr<KPL::IDOMFixedPage>& content,
                                         const shared_ptr<KPL::IDOMColorSpace>& rgb, bool fragments, bool pool) {
    shared_ptr<TulnOrvo::IRendererTransform> renderer = TulnOrvo::IRendererTransform::create(root, nullptr);
    renderer->setResolution(kResolution);
    renderer->setColorSpace(rgb);
    renderer->setRenderTransparency(true);
    // An output without transparency takes opaque images only.
    renderer->setRenderAlpha(false);
    renderer->setVectorFragments(fragments);
    renderer->setUseThreadPool(pool);
    // The rebuild takes the page's nodes apart: each flattening gets a copy.
    shared_ptr<KPL::IDOMNode> copy = content->cloneDeep(root.get());
    shared_ptr<KPL::IDOMNode> out;
    bool changed = false;
    renderer->transform(out, copy, &changed, true, TulnOrvo::CTransformState());
    if (!changed) return nullptr;
    return KPL::objectCast<KPL::IDOMFixedPage>(out);
}

// Pages built here that blend, knock out and mask: a multiplied square over
// another, two half-transparent squares in a knockout group over a band, and
// a square whose opacity a gradient masks.
std::vector<std::pair<std::string, shared_ptr<KPL::IDOMFixedPage>>> transparencyFixtures(KPL::IKPLClassFactory* f) {
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(f);
    auto solid = [&](float r, float g, float b) {
        const float v[3] = {r, g, b};
        return KPL::IDOMSolidColorBrush::create(f, rgb, 1.0f, v);
    };
    auto square = [&](double x, double y, double w, double h, const shared_ptr<KPL::IDOMBrush>& fill) {
        return KPL::IDOMPathNode::createFilled(f, KPL::IDOMPathGeometry::createFromRect(f, {x, y, w, h}, true, {}),
                                               fill, {}, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    };
    std::vector<std::pair<std::string, shared_ptr<KPL::IDOMFixedPage>>> out;

    shared_ptr<KPL::IDOMFixedPage> blend = KPL::IDOMFixedPage::create(f, 200, 200);
    blend->appendChild(square(20, 20, 110, 110, solid(0.2f, 0.4f, 1.0f)));
    shared_ptr<KPL::IDOMPathNode> multiplied = square(70, 70, 110, 110, solid(1.0f, 0.8f, 0.1f));
    multiplied->setBlendMode(2);  // Multiply
    blend->appendChild(multiplied);
    out.emplace_back("blend-mode fixture", blend);

    shared_ptr<KPL::IDOMFixedPage> knockout = KPL::IDOMFixedPage::create(f, 200, 200);
    knockout->appendChild(square(0, 80, 200, 40, solid(0.0f, 0.7f, 0.2f)));
    shared_ptr<KPL::IDOMTransparencyGroup> group = KPL::IDOMTransparencyGroup::create(
        f, {}, nullptr, 1.0f, nullptr, KPL::kDOMBlendModeNormal, nullptr, false, true);
    for (double x : {30.0, 90.0}) {
        shared_ptr<KPL::IDOMPathNode> half = square(x, 40, 80, 120, solid(0.9f, 0.1f, 0.1f));
        half->setOpacity(0.5f);
        group->appendChild(half);
    }
    knockout->appendChild(group);
    out.emplace_back("knockout fixture", knockout);

    shared_ptr<KPL::IDOMFixedPage> masked = KPL::IDOMFixedPage::create(f, 200, 200);
    masked->appendChild(square(0, 0, 200, 200, solid(1.0f, 1.0f, 0.6f)));
    shared_ptr<KPL::IDOMLinearGradientBrush> ramp = KPL::createInstance<KPL::IDOMLinearGradientBrush>(f);
    const float opaque[3] = {0, 0, 0};
    ramp->addStop(KPL::IDOMGradientStop::create(f, KPL::IDOMColor::createFromArray(f, rgb, 1.0f, opaque), 0.0));
    ramp->addStop(KPL::IDOMGradientStop::create(f, KPL::IDOMColor::createFromArray(f, rgb, 0.0f, opaque), 1.0));
    ramp->setStartPoint(KPL::PointTmpl<double>(30, 0));
    ramp->setEndPoint(KPL::PointTmpl<double>(170, 0));
    shared_ptr<KPL::IDOMPathNode> faded = square(30, 30, 140, 140, solid(0.1f, 0.2f, 0.8f));
    faded->setOpacityMask(ramp);
    masked->appendChild(faded);
    out.emplace_back("soft-mask fixture", masked);

    // Every blend mode but Normal, one cell each: a square blended over two
    // backdrop bands of other hues, so that the non-separable modes mix them.
    shared_ptr<KPL::IDOMFixedPage> modes = KPL::IDOMFixedPage::create(f, 250, 150);
    for (int32_t mode = KPL::kDOMBlendModeNormal + 1; mode <= KPL::kDOMBlendModeMax; ++mode) {
        const double x = ((mode - 2) % 5) * 50.0, y = ((mode - 2) / 5) * 50.0;
        modes->appendChild(square(x + 4, y + 4, 40, 20, solid(0.1f, 0.5f, 0.9f)));
        modes->appendChild(square(x + 4, y + 24, 40, 20, solid(0.9f, 0.8f, 0.2f)));
        shared_ptr<KPL::IDOMPathNode> top = square(x + 14, y + 14, 30, 30, solid(0.8f, 0.3f, 0.4f));
        top->setBlendMode(mode);
        modes->appendChild(top);
    }
    out.emplace_back("every-blend-mode fixture", modes);

    // Isolated groups, one plain and one knocking out, whose members blend
    // among themselves and not with the band beneath.
    shared_ptr<KPL::IDOMFixedPage> isolated = KPL::IDOMFixedPage::create(f, 200, 200);
    isolated->appendChild(square(0, 80, 200, 40, solid(0.2f, 0.3f, 0.9f)));
    for (bool knocks : {false, true}) {
        shared_ptr<KPL::IDOMTransparencyGroup> g = KPL::IDOMTransparencyGroup::create(
            f, {}, nullptr, 0.8f, nullptr, KPL::kDOMBlendModeNormal, nullptr, true, knocks);
        const double y = knocks ? 110.0 : 10.0;
        g->appendChild(square(20, y, 100, 80, solid(0.9f, 0.6f, 0.1f)));
        shared_ptr<KPL::IDOMPathNode> over = square(70, y + 20, 100, 60, solid(0.3f, 0.9f, 0.5f));
        over->setBlendMode(2);  // Multiply
        over->setOpacity(0.6f);
        g->appendChild(over);
        isolated->appendChild(g);
    }
    out.emplace_back("isolated-group fixture", isolated);
    return out;
}

// Pages held to floors of their own: the soft-mask fixture, whose square
// fades along its gradient opacity mask drawn and flattened alike (60.04 dB in
// vector fragments, 60.09 whole; 10.96 while the GPU renderer left gradient
// masks out, 6.16 when the mask's shading pattern fill came out as one flat
// mark and masked it out whole).
const std::map<std::string, double> kWholeFloorsBelowTarget = {{"soft-mask fixture", 59.5}};
const std::map<std::string, double> kFragmentFloorsBelowTarget = {{"soft-mask fixture", 59.5}};

// The suite's pages that need transparency flattened, and the fixtures,
// flattened in vector fragments and whole, then drawn by the GPU renderer,
// against the GPU's drawing of the page itself: every page at 30 dB, the
// median at 38 dB; flattening with the thread pool on and off gives the same DOM.
TEST(RendererIdentity, TransparentPagesFlattenedDrawAsBefore) {
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    shared_ptr<TulnOrvo::IVornRenderer> gpu = TulnOrvo::IVornRenderer::create(root, -1);
    ASSERT_TRUE(gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
    std::vector<double> figures[2];
    uint32_t fixturesFlattened = 0;
    auto check = [&](const std::string& name, const shared_ptr<KPL::IDOMFixedPage>& content) {
        SCOPED_TRACE(name);
        const uint32_t width = std::max(1u, uint32_t(content->getWidth() / 96.0 * kResolution + 0.5));
        const uint32_t height = std::max(1u, uint32_t(content->getHeight() / 96.0 * kResolution + 0.5));
        const std::vector<uint8_t> before = gpuPixels(*gpu, content, rgb, width, height);
        for (int fragments = 1; fragments >= 0; --fragments) {
            shared_ptr<KPL::IDOMFixedPage> flat = flattened(root, content, rgb, fragments == 1, true);
            if (!flat) return false;
            const std::vector<uint8_t> after = gpuPixels(*gpu, flat, rgb, width, height);
            const rastertest::Comparison c = rastertest::compareImages(rastertest::ppmOf(width, height, after),
                                                                       rastertest::ppmOf(width, height, before));
            EXPECT_EQ(c.error, "");
            std::printf("%s flattened %s: %.2f dB (4 x 4 box)\n", name.c_str(),
                        fragments ? "in vector fragments" : "whole", c.psnrBoxed);
            std::fflush(stdout);
            figures[fragments].push_back(c.psnrBoxed);
            const auto& floors = fragments ? kFragmentFloorsBelowTarget : kWholeFloorsBelowTarget;
            const auto below = floors.find(name);
            const double floor = below == floors.end() ? kPageTarget : below->second;
            EXPECT_GE(c.psnrBoxed, floor) << (fragments ? "vector fragments" : "whole");
            if (fragments) {
                uint64_t on = 0, off = 0;
                shared_ptr<KPL::IDOMFixedPage> single = flattened(root, content, rgb, true, false);
                EXPECT_TRUE(single);
                EXPECT_TRUE(single && KPL::hashDOMNode(flat, true, true, &on));
                EXPECT_TRUE(single && KPL::hashDOMNode(single, true, true, &off));
                EXPECT_EQ(on, off) << "the thread pool changed the DOM";
            }
        }
        return true;
    };
    for (const std::string& file : suiteFiles()) {
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
        ASSERT_TRUE(assembly) << file;
        shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
        ASSERT_TRUE(document) << file;
        for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p) {
            shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
            shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            ASSERT_TRUE(content) << file;
            check(file + " page " + std::to_string(p + 1), content);
            page->releaseContent();
        }
    }
    for (const auto& [name, content] : transparencyFixtures(root.get())) fixturesFlattened += check(name, content) ? 1 : 0;
    EXPECT_EQ(fixturesFlattened, 5u) << "a fixture needed no flattening";
    for (int fragments = 0; fragments < 2; ++fragments) {
        std::vector<double>& v = figures[fragments];
        ASSERT_FALSE(v.empty());
        std::sort(v.begin(), v.end());
        const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("flattened %s: %zu pages, median %.2f dB, lowest %.2f dB\n",
                    fragments ? "in vector fragments" : "whole", v.size(), median, v.front());
        EXPECT_GE(median, kMedianTarget);
    }
}

}  // namespace
