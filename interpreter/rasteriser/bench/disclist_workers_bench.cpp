// Bands per second of one page list played by 1 and 4 worker contexts at
// once (thread mode 1): a vector-heavy and an image-heavy page at 150 dpi,
// recorded once through "@disclist" and played in 64-row bands into 24-bit
// RGB band buffers of each worker's own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bandpage.h"
#include "bandpagedevice.h"
#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "harness.h"
#include "vmpar.h"

// Measures how fast worker contexts play bands from one shared display list. The master context
// records the page once through _disclist, outside the timed loop; each iteration then hands the
// list to disclistPlayOnWorkers with three callbacks that give a worker its band, whiten the
// buffer after a band and free it at the end. Workers share the Bands record, but each callback
// touches only the slot of its own index. The workers are stopped before the list they play from
// is released.
int gsInitClip(VmContext* ctx);

namespace {

// The constructor runs during static initialisation, so the parameters are set before a benchmark
// makes a context; 4 matches the largest worker count used below.
const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.threadModeWorkers = 4;
        vmtest::setInitParams(p);
    }
} kSetUp;

constexpr uint32_t kKey = bandKey(24, BR_THREE) | 1;
constexpr int32_t kW = 1275, kH = 1650, kRows = 64;

DlList* g_list = nullptr;

// Any integer but 0 takes the list here; playing is left to the worker call.
int opDisclist(VmContext* ctx, VmOperator*) {
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    vmPop(ctx, 1);
    if (vmIntOf(v) == 0) return devPush(ctx, disclistDescriptor());
    DlList* l = nullptr;
    if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
    if (!l) return E_undefined;
    if (g_list) objRelease(ctx, vmVal(g_list));
    g_list = l;
    return devPop(ctx);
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

struct Bands {
    BandBuffer* bands[16] = {};
};

int prepare(VmContext* w, int index, void* user, DeviceNode** node) {
    auto* s = static_cast<Bands*>(user);
    const VmValue r = shapeRect(w, 0, 0, kW, kRows);
    if (vmIsCode(r)) return int(r);
    BandRequest req{kKey | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(w, &req, shapeOf(r));
    // The shape is given back before the error test, so both outcomes release it. The band is only
    // 64 rows high and serves one band of the page after another.
    shapeReleaseRef(w, shapeOf(r));
    if (bandIsError(b)) return bandError(b);
    std::memset(b->buffer, 0xff, size_t(b->size));
    s->bands[index] = b;
    BandBuffer* list[1] = {b};
    // The device is given the full page size of 1275 by 1650 although its buffer holds 64 rows,
    // and the clip is set after it is installed.
    if (int e = bandPageInstall(w, list, 1, kW, kH, 150)) return e;
    if (int e = gsInitClip(w)) return e;
    *node = devHead(w);
    return 0;
}

// The band is written out: its buffer is white again for the next.
int bandDone(VmContext*, int index, int32_t, int32_t, void* user) {
    BandBuffer* b = static_cast<Bands*>(user)->bands[index];
    std::memset(b->buffer, 0xff, size_t(b->size));
    return 0;
}

void finish(VmContext* w, int index, void* user) {
    auto* s = static_cast<Bands*>(user);
    renderFreeScratch(w);
    bandFree(w, s->bands[index]);
    s->bands[index] = nullptr;
}

// Bands of this page are not equally heavy: the circles reach from y 156 to 636, so those near the
// top and bottom edge hold curves at most.
const char* const kVector =
    "1 1 60 { /i exch def i 0.015 mul 0.5 i 0.01 mul setrgbcolor newpath 306 396 i 4 mul 0 360 arc fill "
    "0 setgray 1 setlinewidth newpath i 10 mul 20 moveto 300 700 500 100 600 i 12 mul curveto stroke } for";
const char* const kImages =
    "/p 1800 string def 0 1 599 { /i exch def p i 3 mul i 255 mul 600 idiv put p i 3 mul 1 add i 7 mul 255 and put "
    "p i 3 mul 2 add 255 i 255 mul 600 idiv sub put } for "
    "/photo { gsave translate rotate scale 600 400 8 [600 0 0 400 0 0] {p} false 3 colorimage grestore } def "
    "300 200 0 150 450 photo 300 200 30 250 120 photo";

void bandsOnWorkers(benchmark::State& state, const char* page, int workers) {
    registerOnce();
    disclistSetArenaBytes(uint64_t(64) << 20);
    rastertest::BandPage master(kKey, kW, kH, 150);
    if (!master.run(std::string("gsave 0 _disclist ") + page + " 1 _disclist grestore").empty() || !g_list) {
        state.SkipWithError("the page failed");
        return;
    }
    parFreeAllSlots(master.ctx());
    parSetNextSequence(0);
    if (parStartWorkers(master.ctx()) != 0) {
        state.SkipWithError("no pool threads");
        return;
    }
    Bands bands;
    int32_t played = 0;
    int64_t total = 0;
    // The play writes played, which is added up after each call; 1650 rows in steps of 64 make 25
    // full bands and one of 50 rows, 26 a page.
    const DisclistWorkers play{kRows, workers, &played, prepare, bandDone, finish, &bands, nullptr};
    for (auto _ : state) {
        if (disclistPlayOnWorkers(master.ctx(), g_list, &play) != 0) state.SkipWithError("the play failed");
        total += played;
    }
    parStopWorkers(master.ctx());
    objRelease(master.ctx(), vmVal(g_list));
    g_list = nullptr;
    disclistSetArenaBytes(uint64_t(4) << 20);
    state.counters["bands/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}

void BM_VectorBandsOneWorker(benchmark::State& s) { bandsOnWorkers(s, kVector, 1); }
void BM_VectorBandsFourWorkers(benchmark::State& s) { bandsOnWorkers(s, kVector, 4); }
void BM_ImageBandsOneWorker(benchmark::State& s) { bandsOnWorkers(s, kImages, 1); }
void BM_ImageBandsFourWorkers(benchmark::State& s) { bandsOnWorkers(s, kImages, 4); }

}  // namespace

// Real time is used because the bands are played on worker contexts, and the CPU time of other
// threads would not be counted.
BENCHMARK(BM_VectorBandsOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VectorBandsFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageBandsOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageBandsFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();
