// IJPDS output pages per second: the generated two-RIP job of 600 dpi pages
// (fixed-file forms, boxes, bitmaps and text) read, each page rendered into
// its raster and the raster released, by page and stitched; the peak
// resident memory of the process is reported with each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ijpin.h"
#include "kplerror.h"
#include "kplstring.h"
#include "tulnorvo.h"

namespace {

const std::string& job() {
    static const std::string bytes = [] {
        std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/bench.ijp", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return bytes;
}

void run(benchmark::State& state, bool stitch) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    const std::string& bytes = job();
    if (bytes.empty()) {
        state.SkipWithError("no job: build orvo_ijpds_jobs");
        return;
    }
    int64_t pages = 0;
    try {
    for (auto _ : state) {
        KPL::shared_ptr<TulnOrvo::IJPConfig> parameters = TulnOrvo::IJPConfig::create();
        if (stitch) parameters->set("stitch", "1");
        KPL::shared_ptr<KPL::IInputStream> stream =
            KPL::IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), false, false);
        KPL::shared_ptr<TulnOrvo::CIJPSource> source = TulnOrvo::CIJPSource::create(root, nullptr, stream, parameters);
        for (uint32_t p = 0; source->pageExists(0, p); ++p) {
            KPL::shared_ptr<TulnOrvo::IRaster> raster =
                KPL::dynamicCast<TulnOrvo::IRaster>(source->getPageRaster(0, p));
            benchmark::DoNotOptimize(raster->getBuffer());
            raster->releaseData();
            ++pages;
        }
    }
    } catch (const KPL::IKPLError& e) {
        state.SkipWithError(std::string(KPL::toUTF8SysString(e.getParameter(0))).c_str());
        return;
    }
    state.SetItemsProcessed(pages);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024;
}

void BM_IjpdsByPage(benchmark::State& state) { run(state, false); }
void BM_IjpdsStitched(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_IjpdsByPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IjpdsStitched)->Unit(benchmark::kMillisecond);
