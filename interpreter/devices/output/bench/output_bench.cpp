// Pages per second at 150 dpi (US letter) through the file output devices:
// filebanddirect at 24 bits into a registered buffer and fileband into TIFF
// files of the RAM device, for a vector-heavy, a text-heavy and an
// image-heavy page; antialiased with and without worker slots; the peer on
// the same pages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "colourc.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "rasterout.h"
#include "vmcore.h"

namespace {

constexpr int kW = 1275, kH = 1650;

void registerOnce() {
    static bool done = [] {
        fonttest::registerOnce();
        formsRegister();
        disclistRegister();
        pageRasterRegister();
        rasterOutRegister();
        fileOutputRegister();
        return true;
    }();
    (void)done;
}

const char* const kVector =
    "1 1 60 { /i exch def i 0.015 mul 0.5 i 0.01 mul setrgbcolor newpath 306 396 i 4 mul 0 360 arc fill "
    "0 setgray 1 setlinewidth newpath i 10 mul 20 moveto 300 700 500 100 600 i 12 mul curveto stroke } for";
const char* const kText =
    "/Times-Roman findfont 11 scalefont setfont 0 0 0.4 setrgbcolor 0 1 60 { /l exch def 36 750 l 12 mul sub moveto "
    "(The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs.) show } for";
const char* const kImages =
    "/p 1800 string def 0 1 599 { /i exch def p i 3 mul i 255 mul 600 idiv put p i 3 mul 1 add i 7 mul 255 and put "
    "p i 3 mul 2 add 255 i 255 mul 600 idiv sub put } for "
    "/photo { gsave translate rotate scale 600 400 8 [600 0 0 400 0 0] {p} false 3 colorimage grestore } def "
    "300 200 0 150 450 photo 300 200 30 250 120 photo";

// A colour-keyed image (its rows come with mask rows) and a turned image mask.
const char* const kMasked =
    "/p 1800 string def 0 1 599 { /i exch def p i 3 mul i 255 mul 600 idiv put p i 3 mul 1 add i 7 mul 255 and put "
    "p i 3 mul 2 add 255 i 255 mul 600 idiv sub put } for /m 75 string def 0 1 74 { m exch dup 37 mul 255 and put } for "
    "gsave 150 450 translate 300 200 scale /DeviceRGB setcolorspace << /ImageType 4 /Width 600 /Height 400 "
    "/BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [600 0 0 400 0 0] /MaskColor [0 10 0 10 250 255] "
    "/DataSource {p} >> image grestore "
    "gsave 0 0.3 0.6 setrgbcolor 250 120 translate 30 rotate 300 200 scale 600 400 true [600 0 0 400 0 0] {m} imagemask "
    "grestore";

// Five pages per iteration through the device of the option string (fileband
// in bands of `bandBytes`, 0 the default), image rows culled by either rule.
void pages(benchmark::State& state, const char* page, bool direct, int64_t bandBytes = 0, bool cullByBox = false) {
    registerOnce();
    dlistSetRowCullingByBox(cullByBox);
    std::vector<uint8_t> memory(size_t(kW) * kH * 3);
    for (auto _ : state) {
        fonttest::FontJob job;
        VmContext* ctx = job.ctx();
        rasterOutRegisterBuffer(ctx, memory.data(), memory.size());
        char address[40];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(memory.data()));
        const std::string options =
            direct ? "filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(kW * 3) + ";buffer=" + address
                   : std::string("fileband;bits=24;filename=%%ram%%bench.tif") +
                         (bandBytes ? ";bandsize=" + std::to_string(bandBytes) : std::string());
        job.run("<< /OutputDevice (" + options + ";dpi=150;width=8.5;height=11) /EndPage {exch pop 2 ne} >> "
                "setpagedevice");
        for (int i = 0; i < 5 && job.lastError().empty(); ++i) job.run(std::string(page) + " showpage");
        if (!job.lastError().empty()) state.SkipWithError(("the page failed: " + job.lastError()).c_str());
        rasterOutUnregisterAll(ctx);
    }
    dlistSetRowCullingByBox(false);
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Five pages per iteration through antialiased (factor 4, 150 dpi out of
// 600), the rows reduced on the context's thread (no slots) or as work items
// of that many worker slots (range 0), in the default bands of 2,000,000
// bytes (about 24 output rows) or bands of range 1's bytes.
void antialiased(benchmark::State& state, const char* page, const char* filter) {
    const auto slots = uint32_t(state.range(0));
    const std::string band = state.range(1) ? ";bandsize=" + std::to_string(state.range(1)) : std::string();
    registerOnce();
    for (auto _ : state) {
        fonttest::FontJob job;
        VmContext* ctx = job.ctx();
        if (slots && osWorkersCreate(ctx, slots, 0) != 0) {
            state.SkipWithError("no worker slots");
            break;
        }
        job.run(std::string("<< /OutputDevice (antialiased;bits=24;supersample=4;filter=") + filter +
                band + ";filename=%%ram%%bench.tif;dpi=150;width=8.5;height=11) /EndPage {exch pop 2 ne} >> setpagedevice");
        for (int i = 0; i < 5 && job.lastError().empty(); ++i) job.run(std::string(page) + " showpage");
        if (!job.lastError().empty()) state.SkipWithError(("the page failed: " + job.lastError()).c_str());
        if (slots) osWorkersDestroy(ctx);
    }
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const char* page) {
    const std::string file = "/tmp/output_bench_page.ps";
    {
        std::ofstream f(file);
        for (int i = 0; i < 5; ++i) f << page << "\nshowpage\n";
    }
    const std::string cmd = "gs -q -sDEVICE=ppmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE "
                            "-o /dev/null " + file + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DirectVector(benchmark::State& s) { pages(s, kVector, true); }
void BM_DirectText(benchmark::State& s) { pages(s, kText, true); }
void BM_DirectImages(benchmark::State& s) { pages(s, kImages, true); }
void BM_FilebandVector(benchmark::State& s) { pages(s, kVector, false); }
void BM_FilebandText(benchmark::State& s) { pages(s, kText, false); }
void BM_FilebandImages(benchmark::State& s) { pages(s, kImages, false); }
// Bands of about 52 rows: image rows culled by the rows their footprint
// meets, or by the outline's box within the clip (images of samples or of a
// mask alone only), to compare.
void BM_FilebandImagesBands52(benchmark::State& s) { pages(s, kImages, false, 200000); }
void BM_FilebandImagesBands52CulledByBox(benchmark::State& s) { pages(s, kImages, false, 200000, true); }
void BM_FilebandMaskedBands52(benchmark::State& s) { pages(s, kMasked, false, 200000); }
void BM_FilebandMaskedBands52CulledByBox(benchmark::State& s) { pages(s, kMasked, false, 200000, true); }
void BM_AntialiasedBox(benchmark::State& s) { antialiased(s, kVector, "box"); }
void BM_AntialiasedTriangle(benchmark::State& s) { antialiased(s, kVector, "triangle"); }
void BM_PeerVector(benchmark::State& s) { peer(s, kVector); }
void BM_PeerText(benchmark::State& s) { peer(s, kText); }
void BM_PeerImages(benchmark::State& s) { peer(s, kImages); }
BENCHMARK(BM_DirectVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectImages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandImages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandImagesBands52)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandImagesBands52CulledByBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandMaskedBands52)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilebandMaskedBands52CulledByBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AntialiasedBox)->ArgsProduct({{0, 4}, {0, 20000000}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AntialiasedTriangle)->ArgsProduct({{0, 4}, {0, 20000000}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerImages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
