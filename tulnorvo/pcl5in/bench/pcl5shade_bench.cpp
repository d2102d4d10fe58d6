// Pages of opaque HP-GL/2 shaded fills read from their jobs and rendered on
// the GPU renderer, reported as pages per second and as the time of one
// fill: 20 rectangles (TR0, FT10 at levels 10 to 86, 1 x 0.8 inch each) at
// 300 dpi, and 100 boxes of a bar chart as gnuplot's pcl5 terminal draws
// them under "set style fill solid 0.5" (TR0;FT10,50;RR, 0.09 inch wide, up
// to 4 inches high) at 150 dpi with an anti-aliasing factor of 4, beside the
// same boxes filled solid (FT1), whose difference is the cost of the
// shading. Each cell of a shading is 8 x 8 pixels at 300 dpi.
//   ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
//       build/release/tulnorvo/pcl5in/pcl5shade_bench   (Mesa's CPU device; drop both on a GPU)
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "dompage.h"
#include "kplerror.h"
#include "pcl5input.h"
#include "renderspec.h"
#include "tulnorvo.h"
#include "vornrenderer.h"

namespace {

std::string plotJob(const std::string& plot) {
    const std::string E = "\x1b";
    return E + "E" + E + "%0B" + plot + E + "%0A" + E + "E";
}

std::string rectanglesJob() {
    std::string plot = "IN;SP1;TR0;";
    for (int k = 0; k < 20; ++k)
        plot += "FT10," + std::to_string(10 + k * 4) + ";PU" + std::to_string(600 + (k % 4) * 1600) + "," +
                std::to_string(600 + (k / 4) * 1600) + ";RR1016,813;";
    return plotJob(plot);
}

// 100 boxes side by side, their heights a sine wave, in the fill type given.
std::string boxesJob(const std::string& fill) {
    std::string plot = "IN;SP1;TR0;" + fill + ";";
    for (int k = 0; k < 100; ++k) {
        const int h = 500 + int(3500 * (1 + std::sin(k / 10.0)) / 2);
        plot += "PU" + std::to_string(600 + k * 90) + ",600;RR80," + std::to_string(h) + ";";
    }
    return plotJob(plot);
}

void renderPage(benchmark::State& state, const std::string& data, double dpi, uint32_t antiAlias, int fills) {
    std::vector<uint8_t> pixels;
    try {
        KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
        KPL::shared_ptr<TulnOrvo::IVornRenderer> renderer = TulnOrvo::IVornRenderer::create(root, -1);
        KPL::shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
        auto page = [&] {
            KPL::shared_ptr<TulnOrvo::CPcl5Input> input = TulnOrvo::CPcl5Input::create(root, nullptr);
            KPL::shared_ptr<KPL::IInputStream> stream =
                KPL::IInputStream::createFromMemory(root.get(), data.data(), int32_t(data.size()), false, false);
            KPL::shared_ptr<KPL::IDOMFixedPage> content = input->open(stream)->getDocument(0)->getPage(0)->getContent();
            if (!content) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "pcl5shade_bench", __LINE__);
            const double w = content->getWidth(), h = content->getHeight();
            TulnOrvo::CFrameBufferRenderSpec spec;
            spec.processColorSpace = rgb;
            spec.width = uint32_t(w * dpi / 96);
            spec.height = uint32_t(h * dpi / 96);
            spec.antiAliasFactor = antiAlias;
            spec.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
            pixels.resize(size_t(spec.width) * spec.height * 3);
            spec.buffer = pixels.data();
            spec.rowStride = int32_t(spec.width * 3);
            renderer->render(content, spec);
        };
        page();  // pipelines warm
        for (auto _ : state) page();
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(KPL::toUTF8SysString(e.getDescription()).c_str());
        return;
    }
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["fills/s"] =
        benchmark::Counter(double(state.iterations()) * fills, benchmark::Counter::kIsRate);
}

void BM_OpaqueShadedRectanglesPage(benchmark::State& state) { renderPage(state, rectanglesJob(), 300, 1, 20); }
BENCHMARK(BM_OpaqueShadedRectanglesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpaqueShadedBoxesPage(benchmark::State& state) { renderPage(state, boxesJob("FT10,50"), 150, 4, 100); }
BENCHMARK(BM_OpaqueShadedBoxesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SolidBoxesPage(benchmark::State& state) { renderPage(state, boxesJob("FT1"), 150, 4, 100); }
BENCHMARK(BM_SolidBoxesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
