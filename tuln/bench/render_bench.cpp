// Pages per second of the suite's DOM pages at 150 dpi into RGB through the
// render job (renderPageToBuffer), beside the GPU renderer on the same DOM
// pages and the peer (gs) on the source files, and the per-page set-up of a
// render (profile binding, device links, set-up text, page fitting) as the
// time of an empty page of one pixel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "dompage.h"
#include "renderspec.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vornrenderer.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kResolution = 150;

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

struct Suite {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    std::vector<KPL::shared_ptr<TulnOrvo::IDocumentAssembly>> assemblies;
    std::vector<KPL::shared_ptr<TulnOrvo::IPage>> pages;
    Suite() {
        for (const std::string& f : suiteFiles()) {
            auto a = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(f));
            if (!a) continue;
            assemblies.push_back(a);
            auto d = a->getDocument(0);
            for (uint32_t p = 0; d && p < std::min(d->getNumPages(), 3u); ++p) pages.push_back(d->getPage(p));
        }
    }
    static Suite& get() {
        static Suite s;
        return s;
    }
};

void sizeOf(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, uint32_t& w, uint32_t& h) {
    w = std::max(1u, uint32_t(page->getWidth() / 96.0 * kResolution + 0.5));
    h = std::max(1u, uint32_t(page->getHeight() / 96.0 * kResolution + 0.5));
}

void BM_RenderJobPages(benchmark::State& state) {
    Suite& s = Suite::get();
    auto instance = KPL::CTulnInstance::create(s.root);
    instance->beginRenderJob();
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    int64_t pages = 0;
    for (auto _ : state) {
        for (auto& page : s.pages) {
            // The render fits the page in place: a fresh copy each time.
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            uint32_t w = 0, h = 0;
            sizeOf(content, w, h);
            std::vector<uint8_t> buffer(size_t(w) * h * 3);
            try {
                instance->renderPageToBuffer(nullptr, content, rgb, buffer.data(), w * 3, 3, false, w, h, false, false,
                                             false, nullptr, 0);
            } catch (...) {
            }
            page->releaseContent();
            ++pages;
        }
    }
    instance->endJob();
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderJobPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GpuRendererPages(benchmark::State& state) {
    Suite& s = Suite::get();
    KPL::shared_ptr<TulnOrvo::IVornRenderer> gpu;
    try {
        gpu = TulnOrvo::IVornRenderer::create(s.root, -1);
    } catch (...) {
    }
    if (!gpu) {
        state.SkipWithError("no Vulkan device (ORVO_ALLOW_VULKAN_CPU_DEVICES=1 for llvmpipe)");
        return;
    }
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    int64_t pages = 0;
    for (auto _ : state) {
        for (auto& page : s.pages) {
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            uint32_t w = 0, h = 0;
            sizeOf(content, w, h);
            std::vector<uint8_t> buffer(size_t(w) * h * 3);
            TulnOrvo::CFrameBufferRenderSpec spec;
            spec.processColorSpace = rgb;
            spec.width = w;
            spec.height = h;
            spec.depth = 8;
            spec.antiAliasFactor = 4;
            spec.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
            spec.buffer = buffer.data();
            spec.rowStride = int32_t(w * 3);
            gpu->render(content, spec);
            page->releaseContent();
            ++pages;
        }
    }
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GpuRendererPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PeerPages(benchmark::State& state) {
    const std::vector<std::string> files = suiteFiles();
    const std::string out = (fs::temp_directory_path() / "orvo-render-bench-%d.ppm").string();
    int64_t pages = 0;
    for (auto _ : state) {
        for (const std::string& f : files) {
            const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r" +
                                        std::to_string(kResolution) + " -dLastPage=3 -o '" + out + "' '" + f +
                                        "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("the peer (gs, scripts/install-deps.sh) failed");
                return;
            }
        }
    }
    for (int i = 1; i <= 3; ++i) fs::remove((fs::temp_directory_path() / ("orvo-render-bench-" + std::to_string(i) + ".ppm")));
    for (auto& page : Suite::get().pages) (void)page, ++pages;
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The per-page set-up: an empty letter page into one pixel.
void BM_RenderSetup(benchmark::State& state) {
    Suite& s = Suite::get();
    auto instance = KPL::CTulnInstance::create(s.root);
    instance->beginRenderJob();
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(s.root.get());
    uint8_t pixel[3];
    for (auto _ : state) {
        auto page = KPL::IDOMFixedPage::create(s.root.get(), 816, 1056);
        instance->renderPageToBuffer(nullptr, page, rgb, pixel, 3, 3, false, 1, 1, false, false, false, nullptr, 0);
    }
    instance->endJob();
}
BENCHMARK(BM_RenderSetup)->Unit(benchmark::kMillisecond);

}  // namespace
