// A page of 20 opaque HP-GL/2 shaded rectangles (TR0, FT10 at levels 10 to
// 86, 1 x 0.8 inch each) read from its job and rendered on the GPU renderer
// at 300 dpi: the whole page, reported as pages per second (a page must
// take well under a second). Each cell of a shading is 8 x 8 pixels at 300
// dpi, so a rectangle is about 3,500 cells.
//   ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
//       build/release/tulnorvo/pcl5in/pcl5shade_bench   (Mesa's CPU device; drop both on a GPU)
#include <benchmark/benchmark.h>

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

std::string job() {
    const std::string E = "\x1b";
    std::string plot = "IN;SP1;TR0;";
    for (int k = 0; k < 20; ++k)
        plot += "FT10," + std::to_string(10 + k * 4) + ";PU" + std::to_string(600 + (k % 4) * 1600) + "," +
                std::to_string(600 + (k / 4) * 1600) + ";RR1016,813;";
    return E + "E" + E + "%0B" + plot + E + "%0A" + E + "E";
}

void BM_OpaqueShadedRectanglesPage(benchmark::State& state) {
    const std::string data = job();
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
            spec.width = uint32_t(w * 300 / 96);
            spec.height = uint32_t(h * 300 / 96);
            spec.antiAliasFactor = 1;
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
}
BENCHMARK(BM_OpaqueShadedRectanglesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
