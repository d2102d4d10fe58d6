// Whole pages through the GPU renderer at 150 dpi (a letter page: 1275 x 1650
// pixels, RGB, 8 bits), reported as pages per second: a vector-heavy page of
// fills and strokes, a group-heavy page of transparency groups in every blend
// mode, a text-heavy page (TrueType glyph runs) and an image-heavy page (RGB,
// CMYK, gray, Indexed and soft-masked images, some downsampled), each at
// anti-alias factors 1 and 2; and the vector page rendered by four threads at
// once on one renderer. The text and image pages are rendered once before
// timing, so glyph shapes and uploads come from the renderer's caches as they
// do for the later pages of a document.
// Mesh shadings at 150 dpi, reported as triangles and patches per second: a
// free-form triangle mesh and a Coons patch mesh covering the page (each
// iteration paints a brush of its own, so the shade cache does not answer).
//   ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
//       build/release/tulnorvo/vulkan/vornrender_bench   (Mesa's CPU device; drop both on a GPU)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "domderivedimages.h"
#include "domfont.h"
#include "domglyphs.h"
#include "dombrush.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "pdfobjects.h"
#include "kplstreamclasses.h"
#include "vornrenderer.h"
#include "vulkanrender.h"

using namespace TulnOrvo;

namespace {

// Times whole-page renders, nearly all of them through one shared renderer. The first benchmark to
// call setup builds the factory, the renderer and the test pages; the page benchmarks then render
// those same pages, so what the renderer has cached carries over from one to the next. If building
// fails, the error text is kept and each benchmark skips itself with it. The mesh benchmarks build
// fresh pages as they go, and the listing benchmark fresh renderers. Since the renderer is shared,
// a benchmark that changes its state must put it back.
constexpr double kScale = 150.0 / 96.0;
// Page units are 1/96 inch, so a page of 816 x 1056 units is 816 * 1.5625 = 1275 pixels wide and
// 1056 * 1.5625 = 1650 high.
constexpr uint32_t kWidth = 1275, kHeight = 1650;

// What the benchmarks share. The constructor builds the members in the order they need each other:
// the factory and its registered classes, then rgb and the renderer, then the pages, which use the
// factory and rgb.
struct CSetup {
    KPL::shared_ptr<KPL::IKPLClassFactory> factory;
    KPL::shared_ptr<IVornRenderer> renderer;
    KPL::shared_ptr<KPL::IDOMColorSpace> rgb;
    KPL::shared_ptr<KPL::IDOMFixedPage> vectors, groups, text, images, opaque;
    std::string error;

    CSetup() {
        // A KPL error is kept as text instead of escaping through setup, so each benchmark can
        // report it and the run goes on.
        try {
            factory = KPL::createClassFactory();
            KPL::registerStreamClasses(factory.get());
            KPL::registerDOMClasses(factory.get());
            KPL::registerFontLibrary(factory.get());
            rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory.get());
            renderer = IVornRenderer::create(factory, -1);
            vectors = vectorPage();
            groups = groupPage();
            text = textPage();
            images = imagePage();
            opaque = opaquePage();
        } catch (const KPL::IKPLError& e) {
            error = KPL::toUTF8SysString(e.getDescription()).c_str();
        }
    }

    KPL::shared_ptr<KPL::IDOMBrush> brush(double r, double g, double b, double opacity = 1.0) {
        const float v[3] = {float(r), float(g), float(b)};
        return KPL::IDOMSolidColorBrush::create(factory.get(), rgb, float(opacity), v);
    }
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry(const std::string& text) {
        return KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(factory.get(), text, {});
    }
    KPL::shared_ptr<KPL::IDOMPathNode> fill(const std::string& text, const KPL::shared_ptr<KPL::IDOMBrush>& b) {
        return KPL::IDOMPathNode::createFilled(factory.get(), geometry(text), b, {}, nullptr, 1.0f, 1, 0);
    }
    KPL::shared_ptr<KPL::IDOMPathNode> stroke(const std::string& text, const KPL::shared_ptr<KPL::IDOMBrush>& b,
                                              double width) {
        return KPL::IDOMPathNode::createStroked(factory.get(), geometry(text), b, {}, nullptr, width, 10.0, 0, 0, 0, 0,
                                                1, 0.0, {}, true, 1.0f, 1, 0);
    }

    // 1500 fills (rectangles, triangles, curved shapes) and 500 strokes.
    KPL::shared_ptr<KPL::IDOMFixedPage> vectorPage() {
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        // Position, size and colour follow from i alone, so each run draws the same page. For i =
        // 20, x is 1074 mod 760 = 314, y is 1946 mod 1000 = 946 and s is 28: a rectangle of 28 x
        // 14 at half opacity.
        for (int i = 0; i < 2000; ++i) {
            const double x = std::fmod(i * 53.7, 760), y = std::fmod(i * 97.3, 1000), s = 8 + i % 40;
            const std::string at = std::to_string(x) + "," + std::to_string(y);
            // Every tenth shape is half transparent. Those indices are even and the strokes have
            // odd ones, so the 200 transparent shapes are all fills.
            auto b = brush((i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0, i % 10 == 0 ? 0.5 : 1.0);
            if (i % 4 == 3)
                p->appendChild(stroke("M " + at + " c 20,-30 40,30 " + std::to_string(s * 2) + ",0", b, 0.5 + i % 3));
            else if (i % 4 == 2)
                p->appendChild(fill("M " + at + " c 10,-20 30,-20 " + std::to_string(s) + ",0 z", b));
            else if (i % 4 == 1)
                p->appendChild(fill("M " + at + " l " + std::to_string(s) + ",0 l -10," + std::to_string(s) + " z", b));
            else
                p->appendChild(fill("M " + at + " h " + std::to_string(s) + " v " + std::to_string(s / 2) + " h -" +
                                        std::to_string(s) + " z",
                                    b));
        }
        return p;
    }

    // 2000 opaque fills and strokes: a page the opaque road can draw.
    KPL::shared_ptr<KPL::IDOMFixedPage> opaquePage() {
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        for (int i = 0; i < 2000; ++i) {
            const double x = std::fmod(i * 53.7, 760), y = std::fmod(i * 97.3, 1000), s = 8 + i % 40;
            const std::string at = std::to_string(x) + "," + std::to_string(y);
            // No opacity is given, so it stays at 1.0. One shape in three is a stroke, 666 in all,
            // and since i % 3 is 2 for these, their width is 2.5.
            auto b = brush((i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0);
            if (i % 3 == 2)
                p->appendChild(stroke("M " + at + " c 20,-30 40,30 " + std::to_string(s * 2) + ",0", b, 0.5 + i % 3));
            else
                p->appendChild(fill("M " + at + " l " + std::to_string(s) + ",0 l -10," + std::to_string(s) + " z", b));
        }
        return p;
    }

    // 200 groups in every blend mode, a third knockout, half isolated.
    KPL::shared_ptr<KPL::IDOMFixedPage> groupPage() {
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        // An opaque backdrop over the whole page, painted first, so the groups have a colour to
        // blend with.
        p->appendChild(fill("M 0,0 h 816 v 1056 h -816 z", brush(0.9, 0.85, 0.7)));
        for (int i = 0; i < 200; ++i) {
            const double x = std::fmod(i * 71.3, 740), y = std::fmod(i * 43.9, 980);
            // The blend mode runs through 1 to 16. As 16 is even, a mode comes with the same
            // isolated flag each time (mode 1 at i = 0, 16 and 32, all isolated), while its
            // knockout flag changes: set for i = 0, clear for 16 and 32.
            auto g = KPL::IDOMTransparencyGroup::create(factory.get(), {}, nullptr, 0.8f, nullptr, 1 + i % 16, nullptr,
                                                        i % 2 == 0, i % 3 == 0);
            // Each rectangle lies 12 right of and 9 below the one before and overlaps it, which
            // gives knockout something to act on. The last one ends before x = 740 + 24 + 50 =
            // 814, inside the page.
            for (int k = 0; k < 3; ++k) {
                const std::string at = std::to_string(x + k * 12) + "," + std::to_string(y + k * 9);
                g->appendChild(fill("M " + at + " h 50 v 40 h -50 z", brush(k / 3.0, (i % 4) / 4.0, 0.6, 0.7)));
            }
            p->appendChild(g);
        }
        return p;
    }

    // 66 lines of 90 characters at 10.5 points (DejaVu Sans), a heading at 24
    // points, some lines in colour and some rotated.
    KPL::shared_ptr<KPL::IDOMFixedPage> textPage() {
        std::vector<uint8_t> bytes;
        if (FILE* f = std::fopen("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb")) {
            uint8_t buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
            std::fclose(f);
        }
        // The constructor turns this throw into the error text, so without the font file the other
        // benchmarks are skipped too, not just the text page.
        if (bytes.empty()) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_FILE_NOT_FOUND, "renderbench", __LINE__, "DejaVuSans.ttf");
        auto stream = KPL::IInputStream::createFromMemory(factory.get(), bytes.data(), int32_t(bytes.size()), true, false);
        auto font = KPL::IDOMFontOpenType::create(factory.get(), stream);
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        const std::string words = "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 0123456789 ";
        // Draws 90 characters of words, starting 7 further along for each i and wrapping at the
        // end, so the lines differ but draw on the same small set of glyphs.
        auto line = [&](int i, double size, double x, double y, const KPL::CTransformMatrix<double>& m,
                        const KPL::shared_ptr<KPL::IDOMBrush>& b) {
            KPL::KPLString u;
            for (int k = 0; k < 90; ++k) u.push_back(char16_t(words[size_t(i * 7 + k) % words.size()]));
            p->appendChild(KPL::IDOMGlyphs::create(factory.get(), u, size, KPL::PointTmpl<double>(x, y), b, font, 0, 0,
                                                   m, nullptr, 1.0f));
        };
        // 32 units of 1/96 inch are 24 points.
        line(0, 32, 48, 60, {}, brush(0.1, 0.1, 0.4));
        for (int i = 0; i < 66; ++i)
            line(i, 14, 48 + (i % 3) * 0.3, 100 + i * 14.2, {}, i % 11 == 5 ? brush(0.7, 0.1, 0.1) : brush(0, 0, 0));
        // The matrix turns (x, y) into (y + 790 - 14i, 1000 - x), so these lines run up the page
        // from y = 1000, side by side near the right edge.
        for (int i = 0; i < 4; ++i) line(i, 12, 0, 0, KPL::CTransformMatrix<double>(0, -1, 1, 0, 790 - i * 14, 1000), brush(0, 0.3, 0));
        return p;
    }

    KPL::shared_ptr<KPL::IDOMImage> image(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint16_t w, uint16_t h,
                                          int32_t extra, uint32_t seed) {
        // A nonzero extra adds one channel after the colours; its samples come from the same
        // formula as theirs.
        const uint32_t channels = space->getNumComponents() + (extra ? 1 : 0);
        std::vector<uint8_t> samples(size_t(w) * h * channels);
        // Ramps in x and y, shifted by the seed, plus 64 in alternate squares of 16 pixels, cut to
        // the low byte. With seed 0, pixel (20, 0) gets 20 * 2 + 64 = 104 in channel 1. For the
        // Indexed image the sample is a table index, and any byte is valid because that table has
        // 256 entries.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < channels; ++c)
                    samples[(size_t(y) * w + x) * channels + c] =
                        uint8_t((x * (c + 1) + y * (3 - c % 3) + seed * 37 + ((x / 16 + y / 16) % 2) * 64) & 0xFF);
        return KPL::IDOMTrivialImage::create(factory.get(), space, w, h, uint32_t(w) * channels, 8, samples.data(),
                                             samples.size(), extra, KPL::eDITRaw);
    }
    void place(const KPL::shared_ptr<KPL::IDOMFixedPage>& p, const KPL::shared_ptr<KPL::IDOMImage>& img, double x,
               double y, double w, double h) {
        // The brush and the path below get the same rectangle, so the image covers exactly the
        // shape that it fills.
        auto b = KPL::IDOMImageBrush::create(factory.get(), img, KPL::RectTmpl<double>(0, 0, -1, -1),
                                             KPL::RectTmpl<double>(x, y, w, h), {}, 1.0f, KPL::eDOMTileNone, {}, nullptr,
                                             nullptr);
        p->appendChild(KPL::IDOMPathNode::createFilled(factory.get(),
                                                       KPL::IDOMPathGeometry::createFromRect(
                                                           factory.get(), KPL::RectTmpl<double>(x, y, w, h), true, {}),
                                                       b, {}, nullptr, 1.0f, 1, 0));
    }
    // Twelve images: photographs at about page resolution, a scan four
    // times finer than the page (downsampled), CMYK, gray, Indexed and an
    // RGB image with an alpha channel over text-like stripes.
    KPL::shared_ptr<KPL::IDOMFixedPage> imagePage() {
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        auto cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(factory.get());
        auto gray = KPL::IDOMColorSpaceDeviceGray::create(factory.get());
        KPL::CKPLVector<uint8_t> table;
        // Three bytes for each of the 256 entries. The third wraps, so entry 100 is (100, 155,
        // 44).
        for (int i = 0; i < 256; ++i)
            for (uint8_t v : {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)}) table.push_back(v);
        auto indexed = KPL::IDOMColorSpaceIndexed::createFromTable(factory.get(), rgb, table);
        // 380 units are about 594 pixels, so 600 samples across come to nearly one sample per
        // pixel.
        for (int i = 0; i < 4; ++i) place(p, image(rgb, 600, 400, 0, uint32_t(i)), 20 + (i % 2) * 400, 20 + (i / 2) * 260, 380, 250);
        // 2400 samples over about 594 pixels: some four samples to a pixel in each direction.
        place(p, image(gray, 2400, 1600, 0, 9), 20, 540, 380, 250);
        place(p, image(cmyk, 500, 350, 0, 5), 420, 540, 380, 250);
        place(p, image(indexed, 400, 300, 0, 6), 20, 800, 250, 180);
        // The stripes go in before the alpha image, so they lie beneath it and its alpha has
        // something to blend with.
        for (int i = 0; i < 12; ++i) p->appendChild(fill("M 290," + std::to_string(800 + i * 15) + " h 500 v 6 h -500 z", brush(0, 0, 0)));
        place(p, image(rgb, 500, 300, KPL::eImageExtraChannelAlpha, 7), 290, 800, 500, 200);
        for (int i = 0; i < 4; ++i) place(p, image(rgb, 150, 100, 0, uint32_t(20 + i)), 20 + i * 200, 1000, 180, 40);
        return p;
    }

    // Rows have three bytes a pixel and no padding: 3825 bytes a row, 6311250 in all. The caller
    // owns pixels, so after the first call with a vector the resize allocates nothing and does not
    // disturb the timing. Threads that render at once need a vector each.
    void render(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, uint8_t factor, std::vector<uint8_t>& pixels) {
        CFrameBufferRenderSpec spec;
        spec.processColorSpace = rgb;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.antiAliasFactor = factor;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, kWidth / kScale, kHeight / kScale);
        pixels.resize(size_t(kWidth) * kHeight * 3);
        spec.buffer = pixels.data();
        spec.rowStride = int32_t(kWidth * 3);
        renderer->render(page, spec);
    }
};

CSetup& setup() {
    // Built at the first call, which the benchmarks make before their timed loops, and kept until
    // the program ends.
    static CSetup s;
    return s;
}

// The number which picks the page: 0 vectors, 1 groups, 2 text, anything else images. The
// benchmark's argument, set by Arg at registration, is the anti-alias factor.
void pages(benchmark::State& state, int which) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const uint8_t factor = uint8_t(state.range(0));
    std::vector<uint8_t> pixels;
    try {
        const KPL::shared_ptr<KPL::IDOMFixedPage>& page =
            which == 0 ? s.vectors : which == 1 ? s.groups : which == 2 ? s.text : s.images;
        s.render(page, factor, pixels);  // pipelines and caches warm
        for (auto _ : state) s.render(page, factor, pixels);
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
        return;
    }
    // A rate divides by the elapsed time. UseRealTime at registration makes that wall time, which
    // includes waiting for the device, where this thread's CPU time would miss it.
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VectorPage(benchmark::State& state) { pages(state, 0); }
void BM_GroupPage(benchmark::State& state) { pages(state, 1); }
void BM_TextPage(benchmark::State& state) { pages(state, 2); }
void BM_ImagePage(benchmark::State& state) { pages(state, 3); }
BENCHMARK(BM_VectorPage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupPage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextPage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImagePage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four threads rendering the vector page at once on one renderer.
// An opaque page by the opaque road (0) or the transparency road (1), at factor 1.
void BM_OpaquePageRoad(benchmark::State& state) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // The switch is called on the concrete class, so a renderer of another class skips the
    // benchmark.
    auto* renderer = dynamic_cast<CVulkanRenderer*>(s.renderer.get());
    if (!renderer) {
        state.SkipWithError("not the Vulkan renderer");
        return;
    }
    renderer->setForceTransparencyRoad(state.range(0) == 1);
    std::vector<uint8_t> pixels;
    try {
        // Rendered once with the switch already set, so that what this road needs at first use is
        // made before timing starts.
        s.render(s.opaque, 1, pixels);
        for (auto _ : state) s.render(s.opaque, 1, pixels);
    } catch (const KPL::IKPLError& e) {
        // There is no return here, because the switch must be cleared after an error too: later
        // benchmarks use the same renderer.
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
    }
    renderer->setForceTransparencyRoad(false);
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpaquePageRoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VectorPageFourThreads(benchmark::State& state) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // One buffer per thread, since render resizes and writes the one it is given.
    std::vector<std::vector<uint8_t>> pixels(4);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // t is captured by value, as the loop changes it while the threads run. The threads are
        // started and joined inside the iteration, so their start-up is part of the time.
        for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] {
            // An exception that leaves a thread's function ends the program, so it is stopped
            // here.
            try {
                s.render(s.vectors, 1, pixels[size_t(t)]);
            } catch (...) {
            }
        });
        for (std::thread& t : threads) t.join();
    }
    // One iteration renders four pages.
    state.counters["pages/s"] = benchmark::Counter(4.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VectorPageFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// A GPU listing followed by a renderer, as the tool's all-GPUs mode does: with
// the listing's instance taken by the renderer (1), and with the listing
// tearing its loader and instance down first (0), so the driver loads twice.
void BM_ListingThenRenderer(benchmark::State& state) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool keep = state.range(0) != 0;
    try {
        for (auto _ : state) {
            benchmark::DoNotOptimize(IVornRenderer::enumerateGpuDevices().size());
            if (!keep) {
                CVulkanLoader loader;
                CVulkanInstance instance;
                // On true the loader and the instance belong to this block, which has to destroy
                // them. The instance goes first, because its functions come from the library that
                // the loader holds. On false there is nothing to tear down.
                if (takeListingInstance(loader, instance)) {
                    destroyVulkanInstance(instance);
                    destroyVulkanLoader(loader);
                }
            }
            // The new renderer is a temporary that goes at the end of this statement, so its
            // teardown is timed along with its creation.
            benchmark::DoNotOptimize(IVornRenderer::create(s.factory, -1).get());
        }
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
    }
}
BENCHMARK(BM_ListingThenRenderer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mesh data: 8-bit flags, 16-bit coordinates over the page, 8-bit RGB.
struct CMeshBytes {
    std::string bytes;
    void flag(uint8_t f) { bytes.push_back(char(f)); }
    void point(double x, double y) {
        // A coordinate becomes a fraction of the page in 16 bits, high byte first: x = 408 gives
        // 0.5 * 65535 = 32767.5, rounded to 32768, so the bytes 0x80 0x00. The clamp matters for
        // patch points that bulge past the page edge: x = -6 is stored as 0.
        for (double v : {x / 816.0, y / 1056.0}) {
            const uint32_t q = uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
            bytes.push_back(char(q >> 8));
            bytes.push_back(char(q & 0xFF));
        }
    }
    void colour(int i) {
        // Red, green and blue are the low bytes of 37i, 91i + 90 and 145i + 180. For i = 1 that is
        // 37, 181 and 69.
        for (int k = 0; k < 3; ++k) bytes.push_back(char((i * (37 + 54 * k) + k * 90) & 0xFF));
    }
};

constexpr int kMeshColumns = 40, kMeshRows = 50;

// Two triangles per cell of a 40 x 50 grid over the page: 4000 triangles.
std::string triangleMesh() {
    CMeshBytes m;
    const double w = 816.0 / kMeshColumns, h = 1056.0 / kMeshRows;
    for (int r = 0; r < kMeshRows; ++r)
        for (int c = 0; c < kMeshColumns; ++c) {
            const double x = c * w, y = r * h;
            const int i = r * kMeshColumns + c;
            // Flag 0 starts a new triangle, which takes three vertices; the second and third carry
            // a flag byte as well.
            m.flag(0), m.point(x, y), m.colour(i);
            m.flag(0), m.point(x + w, y), m.colour(i + 1);
            m.flag(0), m.point(x, y + h), m.colour(i + 7);
            // Flag 1 joins this vertex to the last two before it, (x + w, y) and (x, y + h), which
            // makes the other half of the cell. A cell takes 4 vertices of 8 bytes instead of 6,
            // so the mesh has 64000 bytes.
            m.flag(1), m.point(x + w, y + h), m.colour(i + 3);
        }
    return m.bytes;
}

constexpr int kPatchColumns = 16, kPatchRows = 20;

// 320 Coons patches with bulging edges over the page.
std::string patchMesh() {
    CMeshBytes m;
    const double w = 816.0 / kPatchColumns, h = 1056.0 / kPatchRows, b = 6;
    for (int r = 0; r < kPatchRows; ++r)
        for (int c = 0; c < kPatchColumns; ++c) {
            const double x = c * w, y = r * h;
            // Flag 0 starts a patch that borrows no edge from the one before, so all 12 points and
            // 4 colours follow: 1 + 48 + 12 = 61 bytes a patch.
            m.flag(0);
            // The points go round the patch from (x, y) by way of (x, y + h), (x + w, y + h) and
            // (x + w, y), with two curve points between corners. Those two lie b to either side of
            // the straight edge, which gives it an S shape.
            m.point(x, y), m.point(x - b, y + h / 3), m.point(x + b, y + 2 * h / 3), m.point(x, y + h);
            m.point(x + w / 3, y + h + b), m.point(x + 2 * w / 3, y + h - b), m.point(x + w, y + h);
            m.point(x + w + b, y + 2 * h / 3), m.point(x + w - b, y + h / 3), m.point(x + w, y);
            m.point(x + 2 * w / 3, y + b), m.point(x + w / 3, y - b);
            const int i = r * kPatchColumns + c;
            // One colour for each corner, in the order in which the corners are listed above.
            for (int k = 0; k < 4; ++k) m.colour(i * 5 + k * 11);
        }
    return m.bytes;
}

// The type is the PDF shading type, 4 for free-form triangles and 6 for Coons patches. count is
// the number of triangles or patches on one page, and counter names the reported rate.
void meshes(benchmark::State& state, uint8_t type, const std::string& data, double count, const char* counter) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::vector<uint8_t> pixels;
    auto source = TulnOrvo::IPDFString::create(data, false, false);
    // Builds a page with one rectangle filled by a mesh brush. The bit sizes must match what
    // CMeshBytes writes, and decode undoes its scaling: 65535 maps back to about 816 across and to
    // 1056 down.
    auto pageFor = [&](int64_t iteration) {
        KPL::IDOMShadingPatternType4567Brush::Data d;
        d.shadingType = type;
        d.bitsPerFlag = 8;
        d.bitsPerCoordinate = 16;
        d.bitsPerComponent = 8;
        // A decode of its own each time: a new shade key, drawn afresh.
        d.decode = {0, float(816 + 1e-3 * double(iteration % 1000)), 0, 1056, 0, 1, 0, 1, 0, 1};
        d.colorSpace = s.rgb;
        d.dataSource = source;
        auto brush = KPL::createInstance<KPL::IDOMShadingPatternType4567Brush>(s.factory.get(), &d);
        auto p = KPL::IDOMFixedPage::create(s.factory.get(), 816, 1056);
        p->appendChild(s.fill("M 0,0 h 816 v 1056 h -816 z", brush));
        return p;
    };
    try {
        // The warm-up page gets 815.999 as its decode limit, while the timed ones run from 816.000
        // to 816.999, so it leaves no shade behind under a key that the loop uses.
        s.render(pageFor(-1), 1, pixels);
        int64_t n = 0;
        for (auto _ : state) {
            // Building the page and its brush is kept out of the time, so the rate covers the
            // render alone.
            state.PauseTiming();
            auto p = pageFor(n++);
            state.ResumeTiming();
            s.render(p, 1, pixels);
        }
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
        return;
    }
    state.counters[counter] = benchmark::Counter(count * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TriangleMeshPage(benchmark::State& state) {
    meshes(state, 4, triangleMesh(), 2.0 * kMeshColumns * kMeshRows, "triangles/s");
}
void BM_PatchMeshPage(benchmark::State& state) {
    meshes(state, 6, patchMesh(), double(kPatchColumns * kPatchRows), "patches/s");
}
BENCHMARK(BM_TriangleMeshPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatchMeshPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
