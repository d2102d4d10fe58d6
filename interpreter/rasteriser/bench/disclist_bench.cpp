// Pages per second through the page display list at 150 dpi into a 24-bit
// RGB band: recorded through "@disclist" and played as one band or in bands
// of 64 rows, from the arena or spilled to files, for a vector-heavy, a
// text-heavy and an image-heavy page and for the first page of each file of
// the PDF suite that needs neither transparency nor patterns; the peer on
// the same pages; and records per second recorded and played.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bandpage.h"
#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "pdfread.h"
#include "suitefiles.h"

namespace {

// Times PostScript pages that are first recorded into a display list and then played into a 24-bit
// RGB band, beside gs on the same input. The operator _disclist drives both halves from inside the
// program text: it pushes the recording device, takes the finished list into g_list, and plays
// that list. g_list holds one reference between those calls and is released and cleared before the
// context of its band goes away.
DlList* g_list = nullptr;

// n _disclist: 0 pushes "@disclist", 1 takes its list and pops it, h 2 plays it in bands of h rows.
int opDisclist(VmContext* ctx, VmOperator*) {
    // The selector is the topmost operand and h lies under it, so "64 2 _disclist" reads 2 first
    // and finds 64 on top once the selector is popped.
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int what = vmIntOf(v);
    vmPop(ctx, 1);
    if (what == 0) return devPush(ctx, disclistDescriptor());
    if (what == 1) {
        DlList* l = nullptr;
        // The list is asked for while the recording device is still pushed; l stays null when none
        // is handed over, and the pop comes last.
        if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
        if (!l) return E_undefined;
        // The list of the page before is dropped only here, which is why its record count can
        // still be read after it was played.
        if (g_list) objRelease(ctx, vmVal(g_list));
        g_list = l;
        return devPop(ctx);
    }
    const VmValue h = vmArg(ctx, 0);
    if (!vmIsInt(h) || !g_list) return E_typecheck;
    vmPop(ctx, 1);
    // A height of 0 plays the page as one band; the target is the device that is on top after the
    // recorder was popped.
    const DisclistShow show{vmIntOf(h), 1, nullptr, nullptr, nullptr, 0, nullptr};
    return disclistShowPage(ctx, g_list, &show, devHead(ctx));
}

void registerOnce() {
    // The initialiser of a function static runs once per process, so each benchmark may call this
    // first without registering the operator twice.
    static bool done = [] {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        pdfReadInstall();
        disclistRegister();
        vmRegisterNamedOperator("_disclist", opDisclist);
        return true;
    }();
    (void)done;
}

// Sixty passes, each one filled circle and one stroked curve. The circles grow from radius 4 to
// 240 points around 306 396, the middle of a 612 by 792 point page.
const char* const kVector =
    "1 1 60 { /i exch def i 0.015 mul 0.5 i 0.01 mul setrgbcolor newpath 306 396 i 4 mul 0 360 arc fill "
    "0 setgray 1 setlinewidth newpath i 10 mul 20 moveto 300 700 500 100 600 i 12 mul curveto stroke } for";
const char* const kText =
    "/Times-Roman findfont 11 scalefont setfont 0 0 0.4 setrgbcolor 0 1 60 { /l exch def 36 750 l 12 mul sub moveto "
    "(The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs.) show } for";
// p is one row of 600 RGB samples, and the procedure {p} returns that same row for each of the 400
// rows. photo consumes its operands from the right: 150 450 to translate, 0 to rotate, 300 200 to
// scale.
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
            // run returns an empty string on success. The second program plays after grestore, and
            // erasepage clears the band for the next of the five pages.
            if (!band.run(std::string("gsave 0 _disclist ") + page + " 1 _disclist grestore").empty() ||
                !band.run(std::to_string(bandHeight) + " 2 _disclist erasepage").empty())
                state.SkipWithError("the page failed");
            if (DlistObject* o = dlistOf(g_list)) records += o->store.recordCount;
        }
        // Released while the band and its context still exist. Without the null, the first page of
        // the next iteration would release the old list again, in a different context.
        if (g_list) objRelease(band.ctx(), vmVal(g_list));
        g_list = nullptr;
    }
    disclistSetArenaBytes(uint64_t(4) << 20);
    // kIsRate divides by the elapsed time: 3 iterations in 2 seconds give 15 / 2 = 7.5 pages a
    // second.
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const char* page) {
    const std::string file = "/tmp/disclist_bench_page.ps";
    {
        std::ofstream f(file);
        for (int i = 0; i < 5; ++i) f << page << "\nshowpage\n";
    }
    // 1275 by 1650 pixels at 150 dpi is the size of the band above, and gs is held to one
    // rendering thread. Starting the gs process counts in its time.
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
// The suite's files whose pages need neither transparency nor patterns.
const char* const kSuitePages[] = {
    "cff-text-dvips.pdf",       "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
    "cmyk-image-richmedia.pdf", "icc-indexed-image.pdf",        "incremental-linearized.pdf",
    "incremental-quartz.pdf",   "std14-helvetica-symbol.pdf",   "std14-times-unembedded.pdf",
    "type1-text-objstm.pdf",
};

std::string suitePath(const char* name) { return std::string(ORVO_TESTFILES) + "/pdf-suite/" + name; }

// The first page of a suite file at 150 dpi, in pixels (from its media box).
bool suitePageSize(const char* name, int32_t* w, int32_t* h) {
    for (const auto& f : KPL::test::kSuiteFiles) {
        if (std::string(f.name) != name) continue;
        // The box is read as four numbers in hundredths of a point, the last two taken as width
        // and height. 61200 gives 612 points and 1275 pixels; 59500 gives 1239.58, which the added
        // 0.999 lifts to 1240.
        double x, y, width, height;
        if (std::sscanf(f.firstMediaBox, "%lf %lf %lf %lf", &x, &y, &width, &height) != 4) return false;
        *w = int32_t(width / 100.0 * 150.0 / 72.0 + 0.999);
        *h = int32_t(height / 100.0 * 150.0 / 72.0 + 0.999);
        return *w > 0 && *h > 0;
    }
    return false;
}

// The first page of the file recorded through "@disclist" and played, 5 times a job.
void suitePageThroughTheList(benchmark::State& state, const char* name, int bandHeight, bool spilled) {
    registerOnce();
    int32_t w = 0, h = 0;
    std::ifstream in(suitePath(name), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened leaves bytes empty and ends the benchmark before the arena size is changed.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || !suitePageSize(name, &w, &h)) {
        state.SkipWithError("the suite file is missing");
        return;
    }
    disclistSetArenaBytes(spilled ? 0 : uint64_t(64) << 20);
    int64_t records = 0;
    for (auto _ : state) {
        rastertest::BandPage band(bandKey(24, BR_THREE) | 1, w, h, 150);
        VmContext* ctx = band.ctx();
        for (int i = 0; i < 5; ++i) {
            VmString* str = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
            const VmValue f = str ? fileOpenString(ctx, str, 0) : VmValue(E_VMerror);
            if (str) objRelease(ctx, vmVal(str));
            // The tests run in order and stop at the first failure. The pushed file is what "/pdf
            // exch def" picks up; setting pdf to null afterwards drops the name's hold on it.
            if (vmIsCode(f) || vmPush(ctx, f) != 0 ||
                !band.run("/pdf exch def gsave 0 _disclist pdf PDFfile 1 PDFpage 1 _disclist grestore").empty() ||
                !band.run(std::to_string(bandHeight) + " 2 _disclist erasepage /pdf null def").empty()) {
                state.SkipWithError("the page failed");
                // Leaves only the five-page loop, so the release below still runs.
                break;
            }
            if (DlistObject* o = dlistOf(g_list)) records += o->store.recordCount;
        }
        if (g_list) objRelease(ctx, vmVal(g_list));
        g_list = nullptr;
    }
    disclistSetArenaBytes(uint64_t(4) << 20);
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

// The peer on the same first page, one page a run.
void suitePeer(benchmark::State& state, const char* name) {
    // No -g here, so gs takes the size from the file itself. One page is run per iteration against
    // five in the list benchmarks, so compare pages/s and not the times.
    const std::string cmd = "gs -q -sDEVICE=ppmraw -r150 -dNumRenderingThreads=1 -dFirstPage=1 -dLastPage=1 -dSAFER "
                            "-dBATCH -dNOPAUSE -o /dev/null " + suitePath(name) + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs during static initialisation, before main can start the benchmarks. Ten files times four
// variants make 40 entries, named like BM_DisclistSuiteWhole/cff-text-dvips.pdf.
const bool kSuiteRegistered = [] {
    for (const char* name : kSuitePages) {
        const std::string at = std::string("/") + name;
        benchmark::RegisterBenchmark(("BM_DisclistSuiteWhole" + at).c_str(), suitePageThroughTheList, name, 0, false)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_DisclistSuiteBands64" + at).c_str(), suitePageThroughTheList, name, 64, false)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_DisclistSuiteBands64Spilled" + at).c_str(), suitePageThroughTheList, name, 64,
                                     true)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_DisclistPeerSuite" + at).c_str(), suitePeer, name)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return true;
}();

BENCHMARK(BM_DisclistVectorWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistVectorBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistVectorBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistTextBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesBands64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistImagesBands64Spilled)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time matters here: gs works in a child process, whose CPU time is not counted for
// this one.
BENCHMARK(BM_DisclistPeerVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistPeerText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisclistPeerImages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
