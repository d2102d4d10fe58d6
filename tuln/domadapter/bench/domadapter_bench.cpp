// A DOM page of 100,000 path nodes (fills and strokes in device colours, in
// 1,000 clipped groups) painted through the adapter into "@null", against the
// PostScript the DOM device made the page from, run directly into "@null" in
// the same interpreter set-up. Reports nodes per second, the share of nodes
// that took a real interpreter save and the ratio of the two times.
#include <benchmark/benchmark.h>

#include <chrono>

#include "devices.h"
#include "dompagejob.h"
#include "domdvtest.h"
#include "domtesthelpers.h"

namespace {

using namespace KPL;

constexpr int kNodes = 100000;

const char* kProgram =
    "0 1 999 { dup 40 mod 15 mul exch 25 idiv 20 mul 2 copy gsave 60 60 rectclip "
    "0 1 49 { 7 mod 7 div 0.2 0.6 setrgbcolor 2 copy 10 10 rectfill } for "
    "0 1 49 { 0.5 setgray 1 setlinewidth 2 copy moveto 12 0 rlineto 0 12 rlineto closepath stroke } for "
    "pop pop grestore } for";

void BM_AdapterAgainstDirect(benchmark::State& state) {
    // The source job's SDK root is the page's class factory: it lives as long.
    domdvtest::DomDvJob source(600, 800);
    source.beginPage();
    source.run(kProgram);
    shared_ptr<IDOMFixedPage> page = source.endPage();
    if (!page) {
        state.SkipWithError("no page");
        return;
    }
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
    double adapterSeconds = 0, directSeconds = 0;
    uint64_t saves = 0;
    for (auto _ : state) {
        // Each pass paints a page of its own, the copy made outside the timing.
        shared_ptr<IDOMFixedPage> copy = dynamicCast<IDOMFixedPage>(page->cloneDeep(factory.get()));
        domadaptertest::PageJob job(DOM_PAINT_RENDER, factory.get(), 600, 800);
        job.trace.options.write = nullptr;
        devPush(job.ctx(), devFindDescriptor(job.ctx(), "@null"));
        const auto a = std::chrono::steady_clock::now();
        job.paint(copy);
        const auto b = std::chrono::steady_clock::now();
        if (!job.error().empty()) state.SkipWithError(job.error().c_str());
        saves = job.state()->realSaves;
        job.trace.run("initgraphics");
        const auto c = std::chrono::steady_clock::now();
        job.trace.run(kProgram);
        const auto d = std::chrono::steady_clock::now();
        const double adapter = std::chrono::duration<double>(b - a).count();
        adapterSeconds += adapter;
        directSeconds += std::chrono::duration<double>(d - c).count();
        state.SetIterationTime(adapter);
    }
    state.counters["nodes"] = benchmark::Counter(double(kNodes), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["realSaveShare"] = double(saves) / kNodes;
    state.counters["ratioToDirect"] = directSeconds > 0 ? adapterSeconds / directSeconds : 0;
}
BENCHMARK(BM_AdapterAgainstDirect)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
