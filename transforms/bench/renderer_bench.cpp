// The renderer transform over the suite's DOM pages (the first 10 of each
// file) at 150 dpi into 8-bit RGB, each page rendered whole (every node
// rendered, no alpha), nothing written: one page at a time on one thread,
// and as many pages in flight as there are CPUs the process may run on (a
// transform a thread; under taskset, the pinned CPUs).
// Each iteration renders a deep copy of every page, since the transform
// takes the nodes it replaces. Each transform renders one page before the
// timing, so that its instance of the render pool is made and bound to it.
// Reported: pages per second.
// ORVO_BENCH_MATCH=word keeps the files whose names hold the word (one page
// of the suite to profile); ORVO_RENDERER_BENCH_DIGESTS=file writes a digest
// of each page's rendered pixels there before the timing, so that a change
// meant to keep the pixels can be checked against a run before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplimageframe.h"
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

struct CDigest {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
    }
    void add(double v) { add(&v, sizeof v); }
};

// The placement and the pixels of every rendered image under the node.
void digestNode(CDigest& d, IKPLClassFactory* factory, const shared_ptr<IDOMNode>& node) {
    d.add(double(node->getNodeType()));
    if (auto group = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(node))) {
        const CTransformMatrix<double> m = group->getTransform();
        for (double v : {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy}) d.add(v);
    }
    if (auto path = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(node)))
        if (auto brush = objectCast<IDOMImageBrush>(path->getFill())) {
            const RectTmpl<double> v = brush->getViewport();
            for (double x : {v.x, v.y, v.width, v.height}) d.add(x);
            if (shared_ptr<IImageFrame> frame = brush->getImage()->getImageFrame(factory)) {
                d.add(double(frame->getWidth()));
                d.add(double(frame->getHeight()));
                d.add(double(frame->getNumChannels()));
                std::vector<uint8_t> row(frame->getRawBytesPerRow());
                for (uint32_t y = 0; y < frame->getHeight(); ++y) {
                    frame->readScanLine(row.data(), row.size());
                    d.add(row.data(), row.size());
                }
            }
        }
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        digestNode(d, factory, child);
}

void writeDigests(const CSuite& s, const char* file) {
    FILE* f = std::fopen(file, "w");
    if (!f) return;
    shared_ptr<IRendererTransform> t = wholePageRenderer(s);
    for (size_t p = 0; p < s.pages.size(); ++p) {
        shared_ptr<IDOMNode> copy = s.pages[p]->cloneDeep(s.root.get());
        shared_ptr<IDOMNode> out;
        bool changed = false;
        t->transform(out, copy, &changed, true, CTransformState());
        CDigest d;
        if (out) digestNode(d, s.root.get(), out);
        std::fprintf(f, "page %zu %016llx\n", p, static_cast<unsigned long long>(d.h));
    }
    std::fclose(f);
}

void BM_RendererTransformSingle(benchmark::State& state) {
    const CSuite& s = suite();
    if (const char* digests = std::getenv("ORVO_RENDERER_BENCH_DIGESTS")) writeDigests(s, digests);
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
