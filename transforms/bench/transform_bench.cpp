// The common walk over the DOM pages of the suite files (the first 10 pages
// of each): a custom transform that overrides nothing, and a chain of three
// transforms (that one, one that replaces every solid colour, the page
// cropper). Each iteration walks a deep copy of every page, as transformPage
// does. Reported: nodes walked per second, the result cache's hits and
// misses, and the walk's time as a share of the time the PDF input took to
// make the same pages' DOM in this run (share_of_dom; the target is 0.10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "customtransform.h"
#include "pagecropper.h"
#include "transformchain.h"
#include "transformspriv.h"
#include "suitepages.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

struct CSuite {
    shared_ptr<ITulnOrvo> root;
    std::vector<shared_ptr<IDOMFixedPage>> pages;
    double domSeconds = 0;
    uint64_t nodes = 0;  // per pass, brush content and forms included
};

const CSuite& suite() {
    static const CSuite s = [] {
        CSuite s;
        s.root = ITulnOrvo::create("", "", {});
        benchsuite::forEachPage(s.root, [&](const shared_ptr<IPage>& page) {
            const auto start = std::chrono::steady_clock::now();
            shared_ptr<IDOMFixedPage> content = page->getContent();
            s.domSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            s.pages.push_back(content);
            content->walkTree(
                [](void* user, const shared_ptr<IDOMNode>&) {
                    ++*static_cast<uint64_t*>(user);
                    return true;
                },
                &s.nodes, true, true);
        });
        return s;
    }();
    return s;
}

ICustomTransform::IImplementation g_nothing;

struct CGreyer : ICustomTransform::IImplementation {
    void transformSolidColorBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                  const shared_ptr<IDOMSolidColorBrush>& brush, const CTransformState&) override {
        IKPLClassFactory* f = suite().root.get();
        out = IDOMSolidColorBrush::create(
            f, IDOMColor::createWith1Component(f, IDOMColorSpaceDeviceGray::create(f), 1.0, 0.5), brush->getOpacity());
    }
} g_greyer;

shared_ptr<ITransform> custom(ICustomTransform::IImplementation* impl) {
    return ICustomTransform::create(suite().root, impl, nullptr, false, false, false, false, false, false, false,
                                    false);
}

void report(benchmark::State& state, const CSuite& s, const CTransformCache& cache, double walkSeconds) {
    const double passes = double(state.iterations());
    state.counters["nodes/s"] = benchmark::Counter(double(s.nodes) * passes, benchmark::Counter::kIsRate);
    state.counters["hits"] = double(cache.getHits()) / passes;
    state.counters["misses"] = double(cache.getMisses()) / passes;
    state.counters["share_of_dom"] = walkSeconds / passes / s.domSeconds;
    state.counters["pages"] = double(s.pages.size());
}

void BM_UnchangedWalk(benchmark::State& state) {
    const CSuite& s = suite();
    shared_ptr<ITransform> t = custom(&g_nothing);
    shared_ptr<CTransformCache> cache = makeObject<CTransformCache>();
    cache->init(kTransformCacheCost, s.root.get());
    dynamic_cast<ITransformPriv*>(t.get())->setTransformCache(cache);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& page : s.pages) {
            shared_ptr<IDOMNode> copy = page->cloneDeep(s.root.get());
            shared_ptr<IDOMNode> out;
            bool changed = false;
            t->transform(out, copy, &changed, true, CTransformState());
            benchmark::DoNotOptimize(out);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, s, *cache, seconds);
}
BENCHMARK(BM_UnchangedWalk)->Unit(benchmark::kMillisecond);

void BM_ChainOfThree(benchmark::State& state) {
    const CSuite& s = suite();
    CTransformList list;
    list.push_back(custom(&g_nothing));
    list.push_back(custom(&g_greyer));
    list.push_back(IPageCropperTransform::create(s.root, nullptr));
    shared_ptr<ITransformChain> chain = ITransformChain::create(s.root, nullptr, list);
    // A cache of the chain's size whose counts can be read, in place of the chain's own.
    shared_ptr<CTransformCache> cache = makeObject<CTransformCache>();
    cache->init(kChainCacheCost, s.root.get());
    for (const auto& t : list)
        if (auto* priv = dynamic_cast<ITransformPriv*>(t.get())) priv->setTransformCache(cache);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& page : s.pages) benchmark::DoNotOptimize(chain->transform(page->cloneDeep(s.root.get())));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, s, *cache, seconds);
}
BENCHMARK(BM_ChainOfThree)->Unit(benchmark::kMillisecond);

}  // namespace
