// The renderer transform over the suite's DOM pages (the first 10 of each
// file) at 150 dpi into 8-bit RGB, each page rendered whole (every node
// rendered, no alpha), nothing written: one page at a time on one thread,
// and as many pages in flight as there are CPUs the process may run on (a
// transform a thread; under taskset, the pinned CPUs).
// Each iteration renders a deep copy of every page, since the transform
// takes the nodes it replaces. Each transform renders one page before the
// timing, so that its instance of the render pool is made and bound to it.
// Reported: pages per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domcolorspace.h"
#include "kplplatform.h"
#include "renderertransform.h"
#include "suitepages.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

struct CSuite {
    shared_ptr<ITulnOrvo> root;
    std::vector<shared_ptr<IDOMFixedPage>> pages;
};

const CSuite& suite() {
    static const CSuite s = [] {
        CSuite s;
        s.root = ITulnOrvo::create("", "", {});
        benchsuite::forEachPage(s.root, [&](const shared_ptr<IPage>& page) { s.pages.push_back(page->getContent()); });
        return s;
    }();
    return s;
}

bool renderEverything(void*, const shared_ptr<IDOMNode>&) { return true; }

shared_ptr<IRendererTransform> wholePageRenderer(const CSuite& s) {
    shared_ptr<IRendererTransform> t = IRendererTransform::create(s.root, nullptr);
    t->setResolution(150);
    t->setColorSpace(IDOMColorSpaceDeviceRGB::create(s.root.get()));
    t->setRenderAlpha(false);
    t->setUseThreadPool(false);
    t->setRenderCallback(renderEverything, nullptr);
    return t;
}

void renderPage(IRendererTransform& t, const CSuite& s, const shared_ptr<IDOMFixedPage>& page) {
    shared_ptr<IDOMNode> copy = page->cloneDeep(s.root.get());
    shared_ptr<IDOMNode> out;
    bool changed = false;
    t.transform(out, copy, &changed, true, CTransformState());
    benchmark::DoNotOptimize(out);
}

void BM_RendererTransformSingle(benchmark::State& state) {
    const CSuite& s = suite();
    shared_ptr<IRendererTransform> t = wholePageRenderer(s);
    renderPage(*t, s, s.pages.front());
    for (auto _ : state)
        for (const auto& page : s.pages) renderPage(*t, s, page);
    state.counters["pages/s"] =
        benchmark::Counter(double(s.pages.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pages"] = double(s.pages.size());
}
BENCHMARK(BM_RendererTransformSingle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RendererTransformThreaded(benchmark::State& state) {
    const CSuite& s = suite();
    const uint32_t threads = uint32_t(std::max(1, kplGetProcessorCount()));
    std::vector<shared_ptr<IRendererTransform>> transforms;
    for (uint32_t i = 0; i < threads; ++i) transforms.push_back(wholePageRenderer(s));
    {
        std::vector<std::thread> warm;
        for (uint32_t i = 0; i < threads; ++i) warm.emplace_back([&, i] { renderPage(*transforms[i], s, s.pages.front()); });
        for (std::thread& w : warm) w.join();
    }
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (uint32_t i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                for (size_t p; (p = next.fetch_add(1)) < s.pages.size();) renderPage(*transforms[i], s, s.pages[p]);
            });
        for (std::thread& w : workers) w.join();
    }
    state.counters["pages/s"] =
        benchmark::Counter(double(s.pages.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = double(threads);
}
BENCHMARK(BM_RendererTransformThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
