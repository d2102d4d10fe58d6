// Whole pages through the GPU renderer at 150 dpi (a letter page: 1275 x 1650
// pixels, RGB, 8 bits), reported as pages per second: a vector-heavy page of
// fills and strokes, a group-heavy page of transparency groups in every blend
// mode, each at anti-alias factors 1 and 2; and the vector page rendered by
// four threads at once on one renderer.
//   ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
//       build/release/tulnorvo/vulkan/vornrender_bench   (Mesa's CPU device; drop both on a GPU)
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dombrush.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "vornrenderer.h"

using namespace TulnOrvo;

namespace {

constexpr double kScale = 150.0 / 96.0;
constexpr uint32_t kWidth = 1275, kHeight = 1650;

struct CSetup {
    KPL::shared_ptr<KPL::IKPLClassFactory> factory;
    KPL::shared_ptr<IVornRenderer> renderer;
    KPL::shared_ptr<KPL::IDOMColorSpace> rgb;
    KPL::shared_ptr<KPL::IDOMFixedPage> vectors, groups;
    std::string error;

    CSetup() {
        try {
            factory = KPL::createClassFactory();
            KPL::registerStreamClasses(factory.get());
            KPL::registerDOMClasses(factory.get());
            rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory.get());
            renderer = IVornRenderer::create(factory, -1);
            vectors = vectorPage();
            groups = groupPage();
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
        for (int i = 0; i < 2000; ++i) {
            const double x = std::fmod(i * 53.7, 760), y = std::fmod(i * 97.3, 1000), s = 8 + i % 40;
            const std::string at = std::to_string(x) + "," + std::to_string(y);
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

    // 200 groups in every blend mode, a third knockout, half isolated.
    KPL::shared_ptr<KPL::IDOMFixedPage> groupPage() {
        auto p = KPL::IDOMFixedPage::create(factory.get(), 816, 1056);
        p->appendChild(fill("M 0,0 h 816 v 1056 h -816 z", brush(0.9, 0.85, 0.7)));
        for (int i = 0; i < 200; ++i) {
            const double x = std::fmod(i * 71.3, 740), y = std::fmod(i * 43.9, 980);
            auto g = KPL::IDOMTransparencyGroup::create(factory.get(), {}, nullptr, 0.8f, nullptr, 1 + i % 16, nullptr,
                                                        i % 2 == 0, i % 3 == 0);
            for (int k = 0; k < 3; ++k) {
                const std::string at = std::to_string(x + k * 12) + "," + std::to_string(y + k * 9);
                g->appendChild(fill("M " + at + " h 50 v 40 h -50 z", brush(k / 3.0, (i % 4) / 4.0, 0.6, 0.7)));
            }
            p->appendChild(g);
        }
        return p;
    }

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
    static CSetup s;
    return s;
}

void pages(benchmark::State& state, bool groups) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const uint8_t factor = uint8_t(state.range(0));
    std::vector<uint8_t> pixels;
    try {
        s.render(groups ? s.groups : s.vectors, factor, pixels);  // pipelines and caches warm
        for (auto _ : state) s.render(groups ? s.groups : s.vectors, factor, pixels);
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
        return;
    }
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VectorPage(benchmark::State& state) { pages(state, false); }
void BM_GroupPage(benchmark::State& state) { pages(state, true); }
BENCHMARK(BM_VectorPage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupPage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four threads rendering the vector page at once on one renderer.
void BM_VectorPageFourThreads(benchmark::State& state) {
    CSetup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::vector<std::vector<uint8_t>> pixels(4);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] {
            try {
                s.render(s.vectors, 1, pixels[size_t(t)]);
            } catch (...) {
            }
        });
        for (std::thread& t : threads) t.join();
    }
    state.counters["pages/s"] = benchmark::Counter(4.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VectorPageFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
