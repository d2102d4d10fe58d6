// Pages per second and peak memory at 150 dpi over every page of the PDF
// suite through the interpreter's PDF reader: filebanddirect at 24 bits into a
// registered buffer, fileband into TIFF files of the RAM device, and the peer
// on the same files in the same run. Peak memory is this process's resident
// high-water mark for our devices and the largest child's for the peer.
// Built with ORVO_SUITE_WORKERS (tulnoutput_suite_workers_bench), the
// process runs in thread mode 1 with four pool threads and the bands of
// filebanddirect and fileband are played by 1 and by 4 of them. The filebanddirect pass is also run
// with the pages with transparency in tile passes. ORVO_SUITE_BENCH_DIGESTS=file
// appends a digest of each filebanddirect page (benchmark, file, page, digest)
// to compare the pages of two builds.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "colourc.h"
#include "devtransparency.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "harness.h"
#include "pdfread.h"
#include "rasterout.h"
#include "../tests/outputroad.h"
#include "vmpar.h"

namespace {

#ifdef ORVO_SUITE_WORKERS
const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.threadModeWorkers = 4;
        vmtest::setInitParams(p);
    }
} kSetUp;
#endif

constexpr int kDpi = 150;

struct SuitePage {
    std::string file;
    int page;
    int32_t width, height;  // pixels at kDpi, as the peer renders the page
};

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string suitePath(const std::string& file) { return std::string(ORVO_TESTFILES) + "/pdf-suite/" + file; }

const char* const kFiles[] = {
    "cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf", "cmyk-image-richmedia.pdf",
    "flate-rgb-smask.pdf", "icc-indexed-image.pdf", "incremental-linearized.pdf", "incremental-quartz.pdf",
    "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf", "radial-shading.pdf",
    "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf", "std14-times-unembedded.pdf",
    "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf", "type1-text-objstm.pdf",
};

std::string peerCommand(const std::string& file, const std::string& out) {
    return "gs -q -dSAFER -dBATCH -dNOPAUSE -dNumRenderingThreads=1 -r" + std::to_string(kDpi) +
           " -sDEVICE=ppmraw -o " + out + " " + suitePath(file) + " >/dev/null 2>&1";
}

// The pages and their sizes, from one untimed peer run per file.
const std::vector<SuitePage>& suitePages() {
    static const std::vector<SuitePage> pages = [] {
        std::vector<SuitePage> list;
        const std::string dir = "/tmp/suite_bench-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        for (const char* file : kFiles) {
            if (std::system(peerCommand(file, dir + "/p%d.ppm").c_str()) != 0) continue;
            for (int page = 1;; ++page) {
                const std::string out = dir + "/p" + std::to_string(page) + ".ppm";
                std::ifstream f(out, std::ios::binary);
                std::string magic;
                int32_t w = 0, h = 0;
                if (!(f >> magic >> std::ws)) break;
                while (f.peek() == '#') f.ignore(1 << 20, '\n') >> std::ws;
                if (!(f >> w >> h)) break;
                f.close();
                std::remove(out.c_str());
                list.push_back({file, page, w, h});
            }
        }
        rmdir(dir.c_str());
        return list;
    }();
    return pages;
}

double peakMiB(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_maxrss) / 1024.0;
}

uint64_t digestOf(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Every page of the suite through one device per iteration; pages that fail
// are counted apart.
// workers: pool threads playing the bands (0: the page on this context).
void ours(benchmark::State& state, bool direct, int workers = 0) {
    outputtest::registerPdfRoad();
    const std::vector<SuitePage>& pages = suitePages();
    if (pages.empty()) {
        state.SkipWithError("the peer (gs) rendered no suite page");
        return;
    }
    std::vector<std::string> programs;
    for (const char* file : kFiles) programs.push_back(outputtest::hexString(readFile(suitePath(file))) + " _strfile PDFfile ");
    std::vector<uint8_t> memory;
    int64_t done = 0, failed = 0;
    for (auto _ : state) {
        fonttest::FontJob job;
        VmContext* ctx = job.ctx();
        outputtest::registerTransparencyDevices(ctx);
        gfxtest::defineStringFile(ctx);
        if (workers) fileOutputSetBandWorkers(workers);
        for (const SuitePage& p : pages) {
            // showpage stops the pool once its page is out: each page starts it.
            if (workers && !parWorkersStarted(ctx)) {
                parFreeAllSlots(ctx);
                parSetNextSequence(0);
                if (parStartWorkers(ctx) != 0) state.SkipWithError("the pool did not start");
            }
            const size_t index = size_t(std::find_if(std::begin(kFiles), std::end(kFiles),
                                                     [&](const char* f) { return p.file == f; }) -
                                        std::begin(kFiles));
            const std::string size = ";dpi=" + std::to_string(kDpi) + ";width=" + std::to_string(p.width) +
                                     "p;height=" + std::to_string(p.height) + "p";
            std::string options;
            if (direct) {
                memory.assign(size_t(p.width) * size_t(p.height) * 3, 0);
                rasterOutRegisterBuffer(ctx, memory.data(), memory.size());
                char address[40];
                std::snprintf(address, sizeof address, "%p", static_cast<void*>(memory.data()));
                options = "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(p.width * 3) + size +
                          ";buffer=" + address;
            } else {
                options = "fileband;bits=24" + size + ";filename=%%ram%%suite.tif";
            }
            job.run("<< /OutputDevice (" + options + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
            if (job.lastError().empty()) job.run(programs[index] + std::to_string(p.page) + " PDFpage showpage");
            if (job.lastError().empty()) ++done;
            else ++failed;
            if (direct)
                if (const char* digests = std::getenv("ORVO_SUITE_BENCH_DIGESTS")) {
                    std::ofstream out(digests, std::ios::app);
                    out << "workers" << workers << ' ' << ' ' << p.file << ' ' << p.page << ' ' << std::hex << digestOf(memory)
                        << std::dec << (job.lastError().empty() ? "" : " failed") << '\n';
                }
            if (direct) rasterOutUnregisterAll(ctx);
            else job.run("(%ram%suite.tif) status {pop pop pop pop (%ram%suite.tif) deletefile} if");
        }
        if (workers) parStopWorkers(ctx);
    }
    state.counters["pages/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
    state.counters["failed"] = double(failed) / double(state.iterations());
    state.counters["peakMiB"] = peakMiB(RUSAGE_SELF);
}

void peer(benchmark::State& state) {
    const std::vector<SuitePage>& pages = suitePages();
    for (auto _ : state)
        for (const char* file : kFiles)
            if (std::system(peerCommand(file, "/dev/null").c_str()) != 0) state.SkipWithError("gs failed");
    state.counters["pages/s"] = benchmark::Counter(double(pages.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakMiB"] = peakMiB(RUSAGE_CHILDREN);
}

void BM_SuitePeer(benchmark::State& s) { peer(s); }
BENCHMARK(BM_SuitePeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#ifdef ORVO_SUITE_WORKERS
void BM_SuiteFilebanddirectOneWorker(benchmark::State& s) { ours(s, true, 1); }
void BM_SuiteFilebanddirectFourWorkers(benchmark::State& s) { ours(s, true, 4); }
void BM_SuiteFilebandOneWorker(benchmark::State& s) { ours(s, false, 1); }
void BM_SuiteFilebandFourWorkers(benchmark::State& s) { ours(s, false, 4); }
// Thread mode 1 with the pool not started: the pages play on the context.
void BM_SuiteFilebandNoPool(benchmark::State& s) { ours(s, false, 0); }
// Lists held whole in a 512 MB arena: no record is read from the spill
// files, whose reads the players take in turns.
void arenaOurs(benchmark::State& s, int workers) {
    disclistSetArenaBytes(uint64_t(512) << 20);
    ours(s, false, workers);
    disclistSetArenaBytes(uint64_t(4) << 20);
}
void BM_SuiteFilebandOneWorkerWholeArena(benchmark::State& s) { arenaOurs(s, 1); }
void BM_SuiteFilebandFourWorkersWholeArena(benchmark::State& s) { arenaOurs(s, 4); }
BENCHMARK(BM_SuiteFilebanddirectOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebanddirectFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebandNoPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebandOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebandFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebandOneWorkerWholeArena)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebandFourWorkersWholeArena)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#else
void BM_SuiteFilebanddirect(benchmark::State& s) { ours(s, true); }
void BM_SuiteFileband(benchmark::State& s) { ours(s, false); }
// The pages with transparency run in tile passes (the road's default) and in one pass.
void BM_SuiteFilebanddirectTilePasses(benchmark::State& s) {
    trSetTilePasses(true, 0);
    ours(s, true);
}
void BM_SuiteFilebanddirectOnePass(benchmark::State& s) {
    trSetTilePasses(false, 0);
    ours(s, true);
    trSetTilePasses(true, 0);
}
BENCHMARK(BM_SuiteFilebanddirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFileband)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebanddirectTilePasses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SuiteFilebanddirectOnePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#endif

}  // namespace
