// Whole render calls: colour set-ups on the GPU, DOM images, failing tiles,
// and renderers used and destroyed from several threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "domderivedimages.h"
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

// The page is the same on each call, so separate renders of it can be compared sample by sample.
// The fmod keeps each 40 by 30 shape on the page: at 200 by 120, i = 2 gives x = 274 mod 160 = 114
// and y = 182 mod 80 = 22. Width and height must be above 40.
KPL::shared_ptr<KPL::IDOMFixedPage> busyPage(double w, double h) {
    auto p = page(w, h);
    for (int i = 0; i < 40; ++i) {
        const double x = std::fmod(i * 137.0, w - 40), y = std::fmod(i * 91.0, h - 40);
        // The second argument runs from 1 to 16 and starts again, and the two flags change at
        // steps of 3 and 5, so the 40 groups mix many settings. Both flags are set at i = 0, 15
        // and 30.
        auto g = group(0.7f, 1 + i % 16, i % 3 == 0, i % 5 == 0);
        g->appendChild(filled(rectGeometry(x, y, 40, 30), solid(rgb(), {float(i % 7) / 7, 0.5f, 0.3f})));
        // The triangle has its corners at (x, y+30), (x+30, y+5) and (x+40, y+30), so it lies half
        // transparent over the group's own rectangle.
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
    // The wanted values use the rendering intent of the same process space that the render was
    // given, since another intent could convert differently.
    cm->transformColors(1, false, cm->getRGBSubstitute(), cm->getCMYKSubstitute(), cmyk()->getRenderingIntent(), 0, c,
                        want);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(double(out.sample(4, 4, k)), std::round(want[k] * 255), 1) << k;
}

TEST(VornPipeline, TheFinalColourSpaceThroughALookupTable) {
    // Grid points of the table convert exactly as the colour manager does.
    auto p = page(32, 4);
    std::vector<std::array<float, 3>> colours;
    for (int i = 0; i < 8; ++i) {
        // Each component is a multiple of 1/32, one of 33 steps from 0 to 1, so no interpolation
        // error enters. For i = 7 the colour is 2/32, 11/32, 21/32.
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
        // The wanted value starts from the rounded sample: 11/32 is 22527.66 of 65535 and is
        // stored as 22528.
        for (int k = 0; k < 3; ++k) c[k] = float(std::round(colours[size_t(i)][size_t(k)] * 65535) / 65535);
        cm->transformColors(1, false, cm->getRGBSubstitute(), cm->getCMYKSubstitute(), 1, 0, c, want);
        // Patch i covers x from 4i to 4i+3, so 4i+1 lies inside it. The tolerance of 40 is out of
        // 65535, far below one 8-bit step of 257.
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_NEAR(double(out.sample(uint32_t(i) * 4 + 1, 1, k)), want[k] * 65535, 40) << i << " " << k;
    }
}

TEST(VornPipeline, PureBlackAndGrayToBlack) {
    auto p = page(8, 4);
    p->appendChild(filled(rectGeometry(0, 0, 4, 4), solid(rgb(), {0, 0, 0})));
    p->appendChild(filled(rectGeometry(4, 0, 4, 4), solid(gray(), {0.3f})));
    // The gray setting below belongs to this factory's colour manager. A factory of its own keeps
    // it away from factory(), which the other tests use.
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
    // The RGB black must give full black ink and may leave a trace of up to 3 in the other inks.
    // The gray must leave none at all: 0.3 gray is 0.7 black, about 178.5, so 178 and 179 both
    // pass.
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
    // Four process channels and the alpha make five images, in the channel order of the
    // interleaved render they are compared with.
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
            // Each call gives the next row from the top, so the rows must be read in order, and
            // one buffer serves them all.
            frame->readScanLine(row.data(), uint32_t(row.size()));
            // ASSERT ends the test at the first difference; one channel alone has 24000 samples to
            // complain about.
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
        // The reference is the same page rendered into a frame buffer with the same space, depth
        // and alpha, so only the path to the image differs.
        CRendered want = render(p, w, h, o);
        KPL::shared_ptr<KPL::IImageFrame> frame = request.image->getImageFrame(factory());
        ASSERT_EQ(frame->getWidth(), w);
        ASSERT_EQ(frame->getHeight(), h);
        const uint32_t n = want.channels, bytes = k.depth / 8u;
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        // A raw row may be longer than its samples but not shorter, or the reads below would run
        // past its end.
        ASSERT_GE(row.size(), size_t(w) * n * bytes);
        uint64_t wrong = 0;
        for (uint32_t y = 0; y < h; ++y) {
            frame->readScanLine(row.data(), uint32_t(row.size()));
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < n; ++c) {
                    // Samples are interleaved, alpha last. With four channels at 16 bits, channel
                    // 3 of pixel 10 starts at byte (10 * 4 + 3) * 2 = 86.
                    const size_t at = (size_t(x) * n + c) * bytes;
                    // The image's 16-bit samples are big-endian.
                    const uint32_t got = bytes == 1 ? row[at] : uint32_t(row[at]) << 8 | row[at + 1];
                    // The increment stands after the comparison, so each wrong sample is counted
                    // but only the first five are printed. A case can have over 17 million
                    // samples.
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
        // Inverting 0.2 gives 0.8, which is 204; 0.6 stays at 153; the constant half is 127.5,
        // whatever the 0.9 was.
        o.toneCurves = {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.5f, 0.5f}};
        CRendered out = render(p, 8, 8, o);
        EXPECT_NEAR(double(out.sample(3, 3, 0)), 204, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 1)), 153, 1);
        EXPECT_NEAR(double(out.sample(3, 3, 2)), 128, 1);
        // A curve of many values is interpolated between its neighbours.
        std::vector<float> square(256);
        // Entry i holds the square of i/255. The input 0.2 falls on entry 51 and gives 0.04, while
        // 0.9 falls at 229.5, halfway between two entries, and gives about 0.81.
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
        // The ink values go through the curves directly: cyan 0.8 halves to 0.4 (102), magenta
        // stays at 0.4 (102), yellow 0.2 inverts to 0.8 (204). Mapping the complement instead
        // would turn the cyan into 0.9, about 230.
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

TEST(VornPipeline, ToneCurvePassesTakeFourCurvesRepeatingTheLastGiven) {
    // The pass pushes the widths of its four curve images (a curve's image is
    // as wide as the curve is long), in curve order.
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    // Declared before the hook, so it outlives the handler that writes to it.
    std::vector<std::array<uint32_t, 4>> pushed;
    VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdPushConstants> push(device.functions);
    push.handle([&](VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                    uint32_t size, const void* values) {
        // A push is picked out by stage, offset and size alone, so another pass pushing 16 bytes
        // would be recorded too. The check below therefore counts the wanted widths and does not
        // compare the whole list.
        if (stages == VK_SHADER_STAGE_FRAGMENT_BIT && offset == 0 && size == 16) {
            std::array<uint32_t, 4> v;
            std::memcpy(v.data(), values, 16);
            pushed.push_back(v);
        }
        // The real function is still called, or the passes would draw with push constants that
        // were never set.
        push.real()(cb, layout, stages, offset, size, values);
    });
    struct CCase {
        const char* what;
        shared_ptr<KPL::IDOMColorSpace> process;
        std::vector<std::vector<float>> curves;
        std::array<uint32_t, 4> widths;
    };
    // The lengths differ within the second case, so an exchanged curve would show: 2, 3 and 5
    // values, then 5 again for the missing fourth.
    const CCase cases[] = {
        {"one curve", gray(), {{0, 0.5f, 0.7f, 1}}, {4, 4, 4, 4}},
        {"three curves", rgb(), {{0, 1}, {0, 0.5f, 1}, {0, 0.2f, 0.4f, 0.6f, 1}}, {2, 3, 5, 5}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 8, 8),
                              c.process->getNumComponents() == 1 ? solid(gray(), {0.5f}) : solid(rgb(), {0.5f, 0.5f, 0.5f})));
        CRenderOptions o;
        o.process = c.process;
        o.toneCurves = c.curves;
        // The record is shared by the cases, and a push left from the one before could be counted
        // again.
        pushed.clear();
        render(p, 8, 8, o);
        EXPECT_EQ(std::count(pushed.begin(), pushed.end(), c.widths), 1);
    }
}

TEST(VornPipeline, DownsamplingPushesTheOutputSizeAndTheFactor) {
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    std::vector<std::array<int32_t, 3>> pushed;
    VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdPushConstants> push(device.functions);
    push.handle([&](VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                    uint32_t size, const void* values) {
        // Twelve bytes are three 32-bit integers: the output's width and height, then the factor.
        if (stages == VK_SHADER_STAGE_FRAGMENT_BIT && offset == 0 && size == 12) {
            std::array<int32_t, 3> v;
            std::memcpy(v.data(), values, 12);
            pushed.push_back(v);
        }
        push.real()(cb, layout, stages, offset, size, values);
    });
    auto p = page(12, 8);
    p->appendChild(filled(rectGeometry(0, 0, 6, 8), solid(rgb(), {1, 0, 0})));
    CRenderOptions o;
    o.antiAlias = 4;
    CRendered out = render(p, 12, 8, o);
    // The whole list is compared, so exactly one such push is allowed. The size is that of the
    // output, 12 by 8, not the 48 by 32 that factor 4 stands for.
    EXPECT_EQ(pushed, (std::vector<std::array<int32_t, 3>>{{12, 8, 4}}));
    // The red ends at x = 6, on a pixel edge of the output, so no pixel mixes red and white: green
    // is 0 on the left and 255 on the right.
    EXPECT_EQ(out.sample(2, 4, 1), 0);
    EXPECT_EQ(out.sample(9, 4, 1), 255);
}

TEST(VornPipeline, AFailingTileFailsTheCallAfterTheOthers) {
    // The refused brush lies in the second tile only.
    auto p = page(1024, 512);
    p->appendChild(filled(rectGeometry(0, 0, 100, 100), solid(rgb(), {1, 0, 0})));
    p->appendChild(filled(rectGeometry(600, 0, 100, 100), refusedBrush()));
    // At most 512 a side splits the page into two tiles, at x = 0 and x = 512. The refused brush,
    // from 600 to 700, touches only the second.
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = rgb();
    spec.width = 1024;
    spec.height = 512;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 1024, 512);
    // The buffer starts at zero, so the 255 found below at pixel (10, 10) can only come from the
    // render.
    std::vector<uint8_t> buffer(1024 * 512 * 3, 0);
    spec.buffer = buffer.data();
    spec.rowStride = 1024 * 3;
    // The tile's own error, as the sequential path gives it, once every tile has ended.
    const auto threaded = caught([&] { renderer().render(p, spec); });
    EXPECT_EQ(threaded.code, 503);
    EXPECT_EQ(buffer[(10 * 1024 + 10) * 3], 255u);  // the first tile was written
    // Set only now, after the first call, so that the same page goes through both paths and their
    // errors can be compared.
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "");
    const auto alone = caught([&] { renderer().render(p, spec); });
    EXPECT_EQ(alone.code, 503);
    EXPECT_EQ(alone.text, "Invalid flag in Type 6 shading brush data source");
    EXPECT_EQ(threaded.text, alone.text);
}

TEST(VornPipeline, OneImageWithSpotChannelsIsADeviceNRecombination) {
    // CMYK and two spots, with alpha: one image over a DeviceN space of six
    // colorants, each plane holding what the per-channel buffers receive.
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (const char* name : {"Orange", "Green"}) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        info.values = {0, 0.5f, 1, 0};
        infos.push_back(info);
    }
    auto spots = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
    auto p = page(16, 8);
    // Two different tints tell the spot planes apart: 0.6 gives 153 in plane 4 and 0.2 gives 51 in
    // plane 5.
    const float tints[2] = {0.6f, 0.2f};
    p->appendChild(filled(rectGeometry(0, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), spots, 1.0f, tints)));
    const float cyan[4] = {1, 0, 0, 0};
    p->appendChild(filled(rectGeometry(8, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), cmyk(), 1.0f, cyan)));
    auto fill = [&](CRenderSpec& s) {
        s.processColorSpace = cmyk();
        s.width = 16;
        s.height = 8;
        s.sourceRect = KPL::RectTmpl<double>(0, 0, 16, 8);
        s.alpha = true;
        s.spotColorants.push_back("Orange");
        s.spotColorants.push_back("Green");
    };
    // Four process channels, two spots and the alpha.
    const uint32_t n = 7;
    CFrameBuffersRenderSpec planes;
    fill(planes);
    // The fill of 0x11 differs from both empty and full, so a plane that was never written stands
    // out. The frame buffers point into these vectors, which must keep their size from here on.
    std::vector<std::vector<uint8_t>> want(n, std::vector<uint8_t>(16 * 8, 0x11));
    for (uint32_t k = 0; k < n; ++k) {
        ITulnRenderer::CFrameBufferInfo info;
        info.buffer = want[k].data();
        info.rowStride = 16;
        planes.frameBuffers.push_back(info);
    }
    renderer().render(p, planes);
    EXPECT_EQ(want[4][1], std::round(tints[0] * 255));
    EXPECT_EQ(want[5][1], std::round(tints[1] * 255));

    CImageRenderSpec request;
    fill(request);
    CCaught failure = caught([&] { renderer().render(p, request); });
    ASSERT_EQ(failure.code, 0) << failure.text;
    ASSERT_TRUE(KPL::objectCast<KPL::IDOMRecombineImage>(request.image));
    KPL::shared_ptr<KPL::IImageFrame> frame = request.image->getImageFrame(factory());
    auto space = KPL::objectCast<KPL::IDOMColorSpaceDeviceN>(frame->getColorSpace());
    ASSERT_TRUE(space);
    ASSERT_EQ(space->getNumComponents(), 6u);
    const char* names[] = {"Cyan", "Magenta", "Yellow", "Black", "Orange", "Green"};
    for (uint8_t k = 0; k < 6; ++k) EXPECT_EQ(space->getColorant(k)->getName(), names[k]) << int(k);
    ASSERT_EQ(frame->getWidth(), 16u);
    // The alpha is no colorant of the space: the space has six components, while a row carries
    // seven samples a pixel.
    EXPECT_EQ(frame->getExtraChannelType(), KPL::eImageExtraChannelAlpha);
    std::vector<uint8_t> row(frame->getRawBytesPerRow());
    ASSERT_GE(row.size(), size_t(16) * n);
    for (uint32_t y = 0; y < 8; ++y) {
        frame->readScanLine(row.data(), uint32_t(row.size()));
        for (uint32_t x = 0; x < 16; ++x)
            for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(row[x * n + k], want[k][y * 16 + x]) << k << " " << x << "," << y;
    }
}

TEST(VornPipeline, SixSpotChannelsInTwoSeparationPasses) {
    // Six spots, four to a pass: the second pass's two names land in the
    // channels after the first four spots, in per-channel buffers and images alike.
    const uint32_t spots = 6, w = 4 * spots, h = 4, n = 4 + spots;
    auto p = page(w, h);
    std::vector<float> tints;
    for (uint32_t k = 0; k < spots; ++k) {
        KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = ("Spot" + std::to_string(k)).c_str();
        info.values = {0, 0.5f, 1, 0};
        infos.push_back(info);
        auto space = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
        // The tints run from 0.2 to 0.7, all different, so a spot landing in another's channel is
        // noticed by its value as well as its place.
        tints.push_back(0.1f * float(k + 2));
        p->appendChild(filled(rectGeometry(4.0 * k, 0, 4, h),
                              KPL::IDOMSolidColorBrush::create(factory(), space, 1.0f, &tints.back())));
    }
    auto fill = [&](CRenderSpec& s) {
        s.processColorSpace = cmyk();
        s.width = w;
        s.height = h;
        s.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
        for (uint32_t k = 0; k < spots; ++k) s.spotColorants.push_back(("Spot" + std::to_string(k)).c_str());
    };
    CFrameBuffersRenderSpec planes;
    fill(planes);
    std::vector<std::vector<uint8_t>> got(n, std::vector<uint8_t>(w * h, 0x11));
    for (uint32_t k = 0; k < n; ++k) {
        ITulnRenderer::CFrameBufferInfo info;
        info.buffer = got[k].data();
        info.rowStride = int32_t(w);
        planes.frameBuffers.push_back(info);
    }
    renderer().render(p, planes);
    // Each spot must appear under its own column and nowhere else. Spot 5 is sampled at x = 21 in
    // channel 9 and should be about 178.5, and 0 under the other five columns.
    for (uint32_t k = 0; k < spots; ++k)
        for (uint32_t column = 0; column < spots; ++column)
            EXPECT_NEAR(double(got[4 + k][4 * column + 1]), column == k ? tints[k] * 255.0 : 0.0, 1)
                << "spot " << k << " under column " << column;

    // The curves after the process components' follow the spots: the last
    // spot's, in the second pass, makes its channel a constant half.
    CFrameBuffersRenderSpec curved = planes;
    for (uint32_t k = 0; k < 4 + spots; ++k) {
        KPL::CKPLVector<float> curve;
        // Two values 0 and 1 make a curve that changes nothing. Only index 9, the last spot's,
        // gets the constant one.
        for (float v : k == 4 + spots - 1 ? std::vector<float>{0.5f, 0.5f} : std::vector<float>{0.0f, 1.0f})
            curve.push_back(v);
        curved.toneCurves.push_back(curve);
    }
    std::vector<std::vector<uint8_t>> before = got;
    renderer().render(p, curved);
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t x = 0; x < w; ++x) {
            if (k == n - 1)
                EXPECT_NEAR(double(got[k][x]), 127.5, 1) << x;
            else
                EXPECT_NEAR(double(got[k][x]), double(before[k][x]), 1) << k << " " << x;
        }
    got = before;

    CImagesRenderSpec images;
    fill(images);
    CCaught failure = caught([&] { renderer().render(p, images); });
    ASSERT_EQ(failure.code, 0) << failure.text;
    ASSERT_EQ(images.images.size(), size_t(n));
    for (uint32_t k = 0; k < n; ++k) {
        KPL::shared_ptr<KPL::IImageFrame> frame = images.images[k]->getImageFrame(factory());
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        for (uint32_t y = 0; y < h; ++y) {
            frame->readScanLine(row.data(), uint32_t(row.size()));
            for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(row[x], got[k][y * w + x]) << k << " " << x << "," << y;
        }
    }
}

TEST(VornPipeline, OneImageHoldsAtMost32ColourChannels) {
    // CMYK and 28 spots make 32 colour channels; 29 spots are refused.
    auto p = page(4, 4);
    for (uint32_t spots : {28u, 29u}) {
        CImageRenderSpec request;
        request.processColorSpace = cmyk();
        request.width = request.height = 4;
        request.sourceRect = KPL::RectTmpl<double>(0, 0, 4, 4);
        for (uint32_t k = 0; k < spots; ++k) request.spotColorants.push_back(("S" + std::to_string(k)).c_str());
        // The refused request must also leave its image unset, so a caller cannot mistake it for a
        // result.
        EXPECT_EQ(caught([&] { renderer().render(p, request); }).code, spots == 28 ? 0 : 16) << spots;
        EXPECT_EQ(bool(request.image), spots == 28);
    }
}

TEST(VornPipeline, OverprintColorantsAreMergedIntoTheColour) {
    // Orange at full tint beside cyan: the page pass paints Orange white, its
    // separation pass multiplies Orange's values into the result.
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    KPL::IDOMColorSpaceDeviceN::CColorantInfo orangeInCmyk;
    orangeInCmyk.name = "Orange";
    orangeInCmyk.values = {0, 0.5f, 1, 0};
    infos.push_back(orangeInCmyk);
    auto orange = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
    // Orange at full tint equals half magenta and full yellow. The reference page paints exactly
    // that ink, so its render shows what the merged orange should look like.
    const float full = 1.0f, cyan[4] = {1, 0, 0, 0}, asInk[4] = {0, 0.5f, 1, 0};
    auto p = page(16, 8);
    p->appendChild(filled(rectGeometry(0, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), orange, 1.0f, &full)));
    p->appendChild(filled(rectGeometry(8, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), cmyk(), 1.0f, cyan)));
    // The same page with the orange painted as its process colour.
    auto plain = page(16, 8);
    plain->appendChild(filled(rectGeometry(0, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), cmyk(), 1.0f, asInk)));
    plain->appendChild(filled(rectGeometry(8, 0, 6, 8), KPL::IDOMSolidColorBrush::create(factory(), cmyk(), 1.0f, cyan)));

    struct Case {
        const char* what;
        KPL::shared_ptr<KPL::IDOMColorSpace> finalSpace;
        bool inProcess;
        std::vector<float> values;
        uint8_t factor;
        std::vector<uint32_t> orangeWanted;  // empty: as the plain page gives it
    } cases[] = {
        {"CMYK, merged in the process space", nullptr, false, {0, 0.5f, 1, 0}, 1, {0, 128, 255, 0}},
        {"CMYK at factor 2", nullptr, true, {0, 0.5f, 1, 0}, 2, {0, 128, 255, 0}},
        {"RGB values after the conversion", rgb(), false, {1, 0.5f, 0}, 1, {255, 128, 0}},
        {"CMYK values before the conversion", rgb(), true, {0, 0.5f, 1, 0}, 1, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CFrameBufferRenderSpec spec;
        spec.processColorSpace = cmyk();
        spec.finalColorSpace = k.finalSpace;
        spec.width = 16;
        spec.height = 8;
        spec.antiAliasFactor = k.factor;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, 16, 8);
        spec.mergeInProcessSpace = k.inProcess;
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = "Orange";
        for (float v : k.values) info.values.push_back(v);
        spec.overprintColorants.push_back(info);
        // The buffer holds the final space's channels if there is one: three for RGB, otherwise
        // four for CMYK.
        const uint32_t n = k.finalSpace ? 3 : 4;
        std::vector<uint8_t> buffer(16 * 8 * n, 0x11);
        spec.buffer = buffer.data();
        spec.rowStride = int32_t(16 * n);
        CCaught failure = caught([&] { renderer().render(p, spec); });
        ASSERT_EQ(failure.code, 0) << failure.text;
        CRenderOptions o;
        o.process = cmyk();
        o.finalSpace = k.finalSpace;
        o.antiAlias = k.factor;
        CRendered want = render(plain, 16, 8, o);
        for (uint32_t c = 0; c < n; ++c) {
            const double orangeWant = k.orangeWanted.empty() ? double(want.sample(2, 3, c)) : k.orangeWanted[c];
            // Row 3 is sampled at x = 2 in the orange, x = 10 in the cyan and x = 15 on bare
            // paper. The last two must come through the multiplication unchanged, since there is
            // no orange there.
            EXPECT_NEAR(double(buffer[(3 * 16 + 2) * n + c]), orangeWant, 2) << "orange, channel " << c;
            EXPECT_NEAR(double(buffer[(3 * 16 + 10) * n + c]), double(want.sample(10, 3, c)), 2) << "cyan, channel " << c;
            EXPECT_NEAR(double(buffer[(3 * 16 + 15) * n + c]), double(want.sample(15, 3, c)), 2) << "white, channel " << c;
        }
    }

    // Values of another space than the merge space are refused.
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = cmyk();
    spec.width = 16;
    spec.height = 8;
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, 16, 8);
    KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
    info.name = "Orange";
    // Three values cannot describe a colour in the CMYK merge space, which needs four.
    info.values = {1, 0.5f, 0};
    spec.overprintColorants.push_back(info);
    std::vector<uint8_t> buffer(16 * 8 * 4);
    spec.buffer = buffer.data();
    spec.rowStride = 64;
    CCaught refused = caught([&] { renderer().render(p, spec); });
    EXPECT_EQ(refused.code, 99);
    EXPECT_EQ(refused.text, "Internal Error: Merge colorant is not using the expected color space");
}

TEST(VornPipeline, SixteenBitInternalRenderingReducesToTheOutputDepth) {
    // Drawn at 16 bits and reduced at the end: the 8-bit output matches the
    // 8-bit drawing within rounding, alpha included; a 16-bit output keeps
    // the finer steps.
    auto p = page(8, 8);
    p->appendChild(filled(rectGeometry(0, 0, 8, 4), solid(rgb(), {0.2f, 0.6f, 0.9f})));
    p->appendChild(filled(rectGeometry(0, 4, 8, 4), solid(rgb(), {0.7f, 0.1f, 0.4f}, 0.5f)));
    // The 16-bit setting is made on a renderer of its own, so the shared one still gives the 8-bit
    // drawing to compare with.
    KPL::shared_ptr<IVornRenderer> wide = makeRenderer();
    wide->setUse16BitInternalRendering(true);
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha);
        CRenderOptions o;
        o.alpha = alpha;
        CRendered narrow = render(p, 8, 8, o);
        CRendered reduced = render(*wide, p, 8, 8, o);
        ASSERT_EQ(reduced.channels, narrow.channels);
        // Row 2 lies in the opaque band and row 6 in the half transparent one, where blending adds
        // its own rounding.
        for (uint32_t y : {2u, 6u})
            for (uint32_t c = 0; c < narrow.channels; ++c)
                EXPECT_NEAR(double(reduced.sample(3, y, c)), double(narrow.sample(3, y, c)), 1) << y << " " << c;
    }
    CRenderOptions deep;
    deep.depth = 16;
    CRendered out = render(*wide, p, 8, 8, deep);
    // The green of 0.6 is 39321 of 65535.
    EXPECT_NEAR(double(out.sample(3, 2, 1)), 0.6 * 65535, 160);
}

TEST(VornPipeline, ASingleBufferWithSpotsMustHoldItsRows) {
    // Described channel by channel, the buffer would pass without a row
    // check: its row stride is checked first, against every channel.
    auto p = page(8, 4);
    // Eight pixels of five channels need 40 bytes a row. One byte less is refused in either
    // direction, so the check has to use the stride's size and not its sign.
    for (int32_t stride : {39, 40, -39}) {
        CFrameBufferRenderSpec spec;
        spec.processColorSpace = cmyk();
        spec.width = 8;
        spec.height = 4;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, 8, 4);
        spec.spotColorants.push_back("Orange");
        std::vector<uint8_t> buffer(8 * 4 * 5 + 8, 0x11);
        // With a negative stride the rows run backwards in memory, so the pointer goes to the
        // start of the last row, at byte 120.
        spec.buffer = stride < 0 ? buffer.data() + 3 * 40 : buffer.data();
        spec.rowStride = stride;
        EXPECT_EQ(caught([&] { renderer().render(p, spec); }).code, stride == 40 ? 0 : 16) << stride;
        // A refused call must not have written anything, not even rows that would have fitted.
        if (stride != 40) EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0x11)) << stride;
    }
}

TEST(VornPipeline, RenderersOnSeveralThreads) {
    // The small limit cuts each render into several tiles, so tiles of different renders are in
    // work at the same time.
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    auto p = busyPage(900, 600);
    CRenderOptions o;
    o.antiAlias = 2;
    const CRendered want = render(p, 900, 600, o);
    // Renderers of their own, made, used and destroyed at once on four threads.
    std::vector<std::thread> threads;
    // One result for each thread: 1 for equal pixels, -1 for different ones, -2 for an exception,
    // 0 if nothing was stored. Each thread writes its own element and the main thread reads after
    // joining, so no lock is needed.
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the whole program, so it is
            // turned into a result here.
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
                // The results still hold the 1s of the first round, and both ways out of the
                // thread overwrite them.
                same[size_t(t)] = samePixels(render(p, 900, 600, o), want) ? 1 : -1;
            } catch (...) {
                same[size_t(t)] = -2;
            }
        });
    for (std::thread& t : threads) t.join();
    for (int s : same) EXPECT_EQ(s, 1);
}
