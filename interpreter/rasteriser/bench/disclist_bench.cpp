// Pages per second through the page display list at 150 dpi into a 24-bit
// RGB band: recorded through "@disclist" and played as one band or in bands
// of 64 rows, from the arena or spilled to files, for a vector-heavy, a
// text-heavy and an image-heavy page; the peer on the same pages; and
// records per second recorded and played.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bandpage.h"
#include "disclist.h"
#include "filters.h"
#include "fonts.h"

namespace {

DlList* g_list = nullptr;

// n _disclist: 0 pushes "@disclist", 1 takes its list and pops it, h 2 plays it in bands of h rows.
int opDisclist(VmContext* ctx, VmOperator*) {
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int what = vmIntOf(v);
    vmPop(ctx, 1);
    if (what == 0) return devPush(ctx, disclistDescriptor());
    if (what == 1) {
        DlList* l = nullptr;
        if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
        if (!l) return E_undefined;
        if (g_list) objRelease(ctx, vmVal(g_list));
        g_list = l;
        return devPop(ctx);
    }
    const VmValue h = vmArg(ctx, 0);
    if (!vmIsInt(h) || !g_list) return E_typecheck;
    vmPop(ctx, 1);
    const DisclistShow show{vmIntOf(h), 1, nullptr, nullptr, nullptr};
    return disclistShowPage(ctx, g_list, &show, devHead(ctx));
}

void registerOnce() {
    static bool done = [] {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        disclistRegister();
        vmRegisterNamedOperator("_disclist", opDisclist);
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

// One page recorded and played per iteration (a job per 5 pages).
void pagesThroughTheList(benchmark::State& state, const char* page, int bandHeight, bool spilled) {
    registerOnce();
    disclistSetArenaBytes(spilled ? 0 : uint64_t(64) << 20);
    int64_t records = 0;
    for (auto _ : state) {
        rastertest::BandPage band(bandKey(24, BR_THREE) | 1, 1275, 1650, 150);
        for (int i = 0; i < 5; ++i) {
            if (!band.run(std::string("gsave 0 _disclist ") + page + " 1 _disclist grestore").empty() ||
                !band.run(std::to_string(bandHeight) + " 2 _disclist erasepage").empty())
                state.SkipWithError("the page failed");
            if (DlistObject* o = dlistOf(g_list)) records += o->store.recordCount;
        }
        if (g_list) objRelease(band.ctx(), vmVal(g_list));
        g_list = nullptr;
    }
    disclistSetArenaBytes(uint64_t(4) << 20);
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const char* page) {
    const std::string file = "/tmp/disclist_bench_page.ps";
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

void BM_DisclistVectorWhole(benchmark::State& s) { pagesThroughTheList(s, kVector, 0, false); }
void BM_DisclistVectorBands64(benchmark::State& s) { pagesThroughTheList(s, kVector, 64, false); }
void BM_DisclistVectorBands64Spilled(benchmark::State& s) { pagesThroughTheList(s, kVector, 64, true); }
void BM_DisclistTextWhole(benchmark::State& s) { pagesThroughTheList(s, kText, 0, false); }
void BM_DisclistTextBands64(benchmark::State& s) { pagesThroughTheList(s, kText, 64, false); }
void BM_DisclistTextBands64Spilled(benchmark::State& s) { pagesThroughTheList(s, kText, 64, true); }
void BM_DisclistImagesWhole(benchmark::State& s) { pagesThroughTheList(s, kImages, 0, false); }
void BM_DisclistImagesBands64(benchmark::State& s) { pagesThroughTheList(s, kImages, 64, false); }
void BM_DisclistImagesBands64Spilled(benchmark::State& s) { pagesThroughTheList(s, kImages, 64, true); }
void BM_DisclistPeerVector(benchmark::State& s) { peer(s, kVector); }
void BM_DisclistPeerText(benchmark::State& s) { peer(s, kText); }
void BM_DisclistPeerImages(benchmark::State& s) { peer(s, kImages); }
BENCHMARK(BM_DisclistVectorWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistVectorBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistVectorBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistPeerVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistPeerText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistPeerImages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
