// Whole render calls: colour set-ups on the GPU, DOM images, failing tiles,
// and renderers used and destroyed from several threads.
#include <cmath>
#include <thread>

#include "domtesthelpers.h"
#include "kplcolormanager.h"
#include "kplimageframe.h"
#include "kplstreamclasses.h"
#include "rendertestsupport.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

KPL::shared_ptr<KPL::IDOMFixedPage> busyPage(double w, double h) {
    auto p = page(w, h);
    for (int i = 0; i < 40; ++i) {
        const double x = std::fmod(i * 137.0, w - 40), y = std::fmod(i * 91.0, h - 40);
        auto g = group(0.7f, 1 + i % 16, i % 3 == 0, i % 5 == 0);
        g->appendChild(filled(rectGeometry(x, y, 40, 30), solid(rgb(), {float(i % 7) / 7, 0.5f, 0.3f})));
        g->appendChild(filled(pathGeometry("M " + std::to_string(x) + "," + std::to_string(y + 30) + " l 30,-25 l 10,25 z"),
                              solid(rgb(), {0.1f, float(i % 5) / 5, 0.9f}, 0.5f)));
        p->appendChild(g);
    }
    return p;
}

}  // namespace

TEST(VornPipeline, DeviceColourThroughTheColourManager) {
    // An RGB fill on a CMYK page equals the colour manager's conversion.
    auto p = page(8, 8);
    const float c[3] = {0.2f, 0.6f, 0.9f};
    p->appendChild(filled(rectGeometry(0, 0, 8, 8), KPL::IDOMSolidColorBrush::create(factory(), rgb(), 1.0f, c)));
    CRenderOptions o;
    o.process = cmyk();
    CRendered out = render(p, 8, 8, o);
    auto cm = KPL::IColorManager::create(factory());
    float want[4];
    cm->transformColors(1, false, cm->getRGBSubstitute(), cm->getCMYKSubstitute(), cmyk()->getRenderingIntent(), 0, c,
                        want);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(double(out.sample(4, 4, k)), std::round(want[k] * 255), 1) << k;
}

TEST(VornPipeline, TheFinalColourSpaceThroughALookupTable) {
    // Grid points of the table convert exactly as the colour manager does.
    auto p = page(32, 4);
    std::vector<std::array<float, 3>> colours;
    for (int i = 0; i < 8; ++i) {
        std::array<float, 3> c = {float((i * 5) % 33) / 32, float((i * 11) % 33) / 32, float((i * 3) % 33) / 32};
        colours.push_back(c);
        p->appendChild(filled(rectGeometry(i * 4, 0, 4, 4), KPL::IDOMSolidColorBrush::create(factory(), rgb(), 1.0f, c.data())));
    }
    CRenderOptions o;
    o.process = rgb();
    o.finalSpace = cmyk();
    o.depth = 16;
    CRendered out = render(p, 32, 4, o);
    auto cm = KPL::IColorManager::create(factory());
    for (int i = 0; i < 8; ++i) {
        // The rendered colour went to the GPU as 16-bit samples first.
        float c[3], want[4];
        for (int k = 0; k < 3; ++k) c[k] = float(std::round(colours[size_t(i)][size_t(k)] * 65535) / 65535);
        cm->transformColors(1, false, cm->getRGBSubstitute(), cm->getCMYKSubstitute(), 1, 0, c, want);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_NEAR(double(out.sample(uint32_t(i) * 4 + 1, 1, k)), want[k] * 65535, 40) << i << " " << k;
    }
}

TEST(VornPipeline, PureBlackAndGrayToBlack) {
    auto p = page(8, 4);
    p->appendChild(filled(rectGeometry(0, 0, 4, 4), solid(rgb(), {0, 0, 0})));
    p->appendChild(filled(rectGeometry(4, 0, 4, 4), solid(gray(), {0.3f})));
    shared_ptr<KPL::IKPLClassFactory> own = KPL::createClassFactory();
    KPL::registerStreamClasses(own.get());
    KPL::registerDOMClasses(own.get());
    KPL::IColorManager::create(own.get())->setGrayToK(true);
    auto r = IVornRenderer::create(own, -1);
    r->setColourManagementOptions(false, true);
    // Spaces of the renderer's own factory.
    auto ownPage = page(8, 4);
    const float black[3] = {0, 0, 0}, g = 0.3f;
    ownPage->appendChild(filled(rectGeometry(0, 0, 4, 4),
                                KPL::IDOMSolidColorBrush::create(own.get(), KPL::IDOMColorSpaceDeviceRGB::create(own.get()), 1.0f, black)));
    ownPage->appendChild(filled(rectGeometry(4, 0, 4, 4),
                                KPL::IDOMSolidColorBrush::create(own.get(), KPL::IDOMColorSpaceDeviceGray::create(own.get()), 1.0f, &g)));
    CRenderOptions o;
    o.process = KPL::IDOMColorSpaceDeviceCMYK::create(own.get());
    CRendered out = render(*r, ownPage, 8, 4, o);
    EXPECT_EQ(out.sample(1, 1, 3), 255u);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_LE(out.sample(1, 1, k), 3u) << k;
    EXPECT_EQ(out.sample(5, 1, 0), 0u);
    EXPECT_EQ(out.sample(5, 1, 1), 0u);
    EXPECT_EQ(out.sample(5, 1, 2), 0u);
    EXPECT_NEAR(double(out.sample(5, 1, 3)), std::round(0.7 * 255), 1);
}

TEST(VornPipeline, ImagesPerChannel) {
    auto p = busyPage(200, 120);
    CImagesRenderSpec spec;
    spec.processColorSpace = cmyk();
    spec.width = 200;
    spec.height = 120;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 200, 120);
    spec.alpha = true;
    // One raw image a channel, written through the raw codec.
    CCaught failure = caught([&] { renderer().render(p, spec); });
    ASSERT_EQ(failure.code, 0) << failure.text;
    ASSERT_EQ(spec.images.size(), 5u);
    CRenderOptions o;
    o.process = cmyk();
    o.alpha = true;
    CRendered want = render(p, 200, 120, o);
    for (uint32_t k = 0; k < 5; ++k) {
        KPL::shared_ptr<KPL::IImageFrame> frame = spec.images[k]->getImageFrame(factory());
        ASSERT_EQ(frame->getWidth(), 200u);
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        for (uint32_t y = 0; y < 120; ++y) {
            frame->readScanLine(row.data(), uint32_t(row.size()));
            for (uint32_t x = 0; x < 200; ++x) ASSERT_EQ(row[x], want.sample(x, y, k)) << k << " " << x << "," << y;
        }
    }
}

TEST(VornPipeline, OneImageHoldsTheFrameBuffersSamples) {
    // Large enough for several tiles and bands: each tile lands at its place in the image's rows.
    const uint32_t w = 2300, h = 1500;
    auto p = busyPage(w, h);
    struct Case {
        const char* what;
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        uint8_t depth;
        bool alpha;
    } cases[] = {{"RGB", rgb(), 8, false},
                 {"CMYK with alpha", cmyk(), 8, true},
                 {"gray at 16 bits", KPL::IDOMColorSpaceDeviceGray::create(factory()), 16, false},
                 {"RGB at 16 bits with alpha", rgb(), 16, true},
                 // Whole pixels at a time: CMYK complemented, 16 bits swapped.
                 {"CMYK", cmyk(), 8, false},
                 {"RGB at 16 bits", rgb(), 16, false},
                 {"CMYK at 16 bits", cmyk(), 16, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CImageRenderSpec request;
        request.processColorSpace = k.space;
        request.width = w;
        request.height = h;
        request.depth = k.depth;
        request.alpha = k.alpha;
        request.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
        CCaught failure = caught([&] { renderer().render(p, request); });
        ASSERT_EQ(failure.code, 0) << failure.text;
        ASSERT_TRUE(request.image);
        CRenderOptions o;
        o.process = k.space;
        o.depth = k.depth;
        o.alpha = k.alpha;
        CRendered want = render(p, w, h, o);
        KPL::shared_ptr<KPL::IImageFrame> frame = request.image->getImageFrame(factory());
        ASSERT_EQ(frame->getWidth(), w);
        ASSERT_EQ(frame->getHeight(), h);
        const uint32_t n = want.channels, bytes = k.depth / 8u;
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        ASSERT_GE(row.size(), size_t(w) * n * bytes);
        uint64_t wrong = 0;
        for (uint32_t y = 0; y < h; ++y) {
            frame->readScanLine(row.data(), uint32_t(row.size()));
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < n; ++c) {
                    const size_t at = (size_t(x) * n + c) * bytes;
                    // The image's 16-bit samples are big-endian.
                    const uint32_t got = bytes == 1 ? row[at] : uint32_t(row[at]) << 8 | row[at + 1];
                    if (got != want.sample(x, y, c) && wrong++ < 5)
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << got << " against "
                                      << want.sample(x, y, c);
                }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(VornPipeline, ToneCurvesMapEachChannel) {
    {
        // Additive channels map their values: inverted, unchanged, constant.
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 8, 8), solid(rgb(), {0.2f, 0.6f, 0.9f})));
        CRenderOptions o;
        o.toneCurves = {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.5f, 0.5f}};
        CRendered out = render(p, 8, 8, o);
        EXPECT_NEAR(double(out.sample(3, 3, 0)), 204, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 1)), 153, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 2)), 128, 1);
        // A curve of many values is interpolated between its neighbours.
        std::vector<float> square(256);
        for (size_t i = 0; i < square.size(); ++i) square[i] = float(i * i) / float(255 * 255);
        o.toneCurves = {square, square, square};
        out = render(p, 8, 8, o);
        EXPECT_NEAR(double(out.sample(3, 3, 0)), 0.04 * 255, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 1)), 0.36 * 255, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 2)), 0.81 * 255, 1);
    }
    {
        // Subtractive channels map their inks.
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 8, 8), solid(cmyk(), {0.8f, 0.4f, 0.2f, 0.0f})));
        CRenderOptions o;
        o.process = cmyk();
        o.toneCurves = {{0.0f, 0.5f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
        CRendered out = render(p, 8, 8, o);
        EXPECT_NEAR(double(out.sample(3, 3, 0)), 102, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 1)), 102, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 2)), 204, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 3)), 0, 1);
        // A renderer of its own, destroyed as soon as its render returns.
        CRendered own = render(*makeRenderer(), p, 8, 8, o);
        EXPECT_TRUE(samePixels(own, out));
    }
}

TEST(VornPipeline, AFailingTileFailsTheCallAfterTheOthers) {
    // The refused brush lies in the second tile only.
    auto p = page(1024, 512);
    p->appendChild(filled(rectGeometry(0, 0, 100, 100), solid(rgb(), {1, 0, 0})));
    p->appendChild(filled(rectGeometry(600, 0, 100, 100), refusedBrush()));
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = rgb();
    spec.width = 1024;
    spec.height = 512;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 1024, 512);
    std::vector<uint8_t> buffer(1024 * 512 * 3, 0);
    spec.buffer = buffer.data();
    spec.rowStride = 1024 * 3;
    // On the render threads the call fails with its own error once every tile has ended.
    const auto threaded = caught([&] { renderer().render(p, spec); });
    EXPECT_EQ(threaded.code, 99);
    EXPECT_EQ(threaded.text, "Exception thrown in tile work item\n");
    EXPECT_EQ(buffer[(10 * 1024 + 10) * 3], 255u);  // the first tile was written
    // On the calling thread the failing tile's error ends the call.
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "");
    const auto alone = caught([&] { renderer().render(p, spec); });
    EXPECT_EQ(alone.code, 503);
    EXPECT_EQ(alone.text, "Invalid flag in Type 6 shading brush data source");
}

TEST(VornPipeline, RenderersOnSeveralThreads) {
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    auto p = busyPage(900, 600);
    CRenderOptions o;
    o.antiAlias = 2;
    const CRendered want = render(p, 900, 600, o);
    // Renderers of their own, made, used and destroyed at once on four threads.
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            try {
                auto r = makeRenderer();
                same[size_t(t)] = samePixels(render(*r, p, 900, 600, o), want) ? 1 : -1;
            } catch (...) {
                same[size_t(t)] = -2;
            }
        });
    for (std::thread& t : threads) t.join();
    for (int s : same) EXPECT_EQ(s, 1);
    // One renderer shared by four threads.
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            try {
                same[size_t(t)] = samePixels(render(p, 900, 600, o), want) ? 1 : -1;
            } catch (...) {
                same[size_t(t)] = -2;
            }
        });
    for (std::thread& t : threads) t.join();
    for (int s : same) EXPECT_EQ(s, 1);
}
