// Compositing speed: pixels per second through the blend dispatcher for every
// mode, through the run conversion between the built-in spaces, and through
// the sampling of rasters into layers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gfxtest.h"
#include "transparency.h"

namespace {

// The job is made on the first call and never deleted, so the benchmarks share one VmContext.
// Whatever a run changes on that context stays for the next run unless it is put back.
gfxtest::TraceJob& job() {
    static gfxtest::TraceJob* j = [] {
        gfxtest::registerOnce();
        return new gfxtest::TraceJob();
    }();
    return *j;
}

// Members initialise in declaration order, so ctx has to stay above st, whose initialiser uses it.
// The state lasts for one benchmark run; the context outlives it.
struct Fixture {
    VmContext* ctx = job().ctx();
    TransState* st = transStateNew(ctx);
    ~Fixture() { transStateFree(ctx, st); }
};

// The old pool is destroyed before a new one is made, so calls can follow one another on the
// shared context. With 0 no pool is left and the work runs serially.
void setWorkers(VmContext* ctx, int workers) {
    osWorkersDestroy(ctx);
    if (workers > 0) osWorkersCreate(ctx, uint32_t(workers), 0);
}

// Each pixel is C + 4 words: four equal alpha words, then C colour words. A fixed seed gives the
// same data on every run.
std::vector<uint16_t> pixels(int32_t n, int32_t C, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(size_t(n) * size_t(C + 4));
    for (int32_t i = 0; i < n; ++i) {
        uint16_t* p = v.data() + size_t(i) * size_t(C + 4);
        // The remainder is 0 to 0x6000, so alpha runs from 0x2000 to 0x8000. It is never 0, which
        // the modulus for the colours depends on.
        const uint16_t a = uint16_t(0x2000 + rng() % 0x6001);
        p[0] = p[1] = p[2] = p[3] = a;
        // Colours are premultiplied, so each stays below twice its alpha: at most 0x3fff for alpha
        // 0x2000, and 0xffff for alpha 0x8000, which still fits the word.
        for (int32_t k = 0; k < C; ++k) p[4 + k] = uint16_t(rng() % (2u * a));
    }
    return v;
}

// Args: mode, colour words, uniform inputs, workers (0 serial), pixels.
void BM_RunBlend(benchmark::State& state) {
    const int mode = int(state.range(0));
    const int32_t C = int32_t(state.range(1));
    const bool uniform = state.range(2) != 0;
    const int workers = int(state.range(3));
    const int32_t n = int32_t(state.range(4));
    Fixture f;
    setWorkers(f.ctx, workers);
    // A uniform source needs only one pixel, because its strides are set to 0 below. The result
    // has the backdrop's size and layout.
    std::vector<uint16_t> b = pixels(n, C, 1), s = pixels(uniform ? 1 : n, C, 2), r(b.size());
    auto span = std::make_unique<BlendSpan>();
    std::memset(span.get(), 0, sizeof(BlendSpan));
    span->backdropAlpha = b.data();
    span->sourceAlpha = s.data();
    span->backdropColour = b.data() + 4;
    span->sourceColour = s.data() + 4;
    span->resultPixels = r.data();
    span->resultAlpha = r.data();
    span->pixelCount = n;
    // At most four components count as process colours: with C = 7 there are 4 of them and 3
    // further components.
    span->processCount = C >= 4 ? 4 : C;
    span->componentCount = C;
    span->backdropAlphaStride = span->backdropColourStride = C + 4;
    // Stride 0 reads the same source pixel n times; C + 4 here would run past the one-pixel
    // buffer.
    span->sourceAlphaStride = span->sourceColourStride = uniform ? 0 : C + 4;
    for (auto _ : state) {
        transRunBlend(f.ctx, f.st, span.get(), transBlendModeTable[mode], nullptr);
        benchmark::DoNotOptimize(r.data());
    }
    // Items are pixels, so rates for 12000 and 100000 pixels can be compared directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    setWorkers(f.ctx, 0);
}

// Every mode gets 4 * 2 * 4 * 2 = 64 combinations.
void blendArgs(benchmark::internal::Benchmark* b) {
    for (int mode = 0; mode < BM_COUNT; ++mode)
        for (int C : {1, 3, 4, 7})
            for (int uniform : {0, 1})
                for (int workers : {0, 2, 4, 8})
                    for (int n : {12000, 100000}) b->Args({mode, C, uniform, workers, n});
}
// Wall-clock time is used because the main thread's CPU time would leave out the work done on
// worker threads.
BENCHMARK(BM_RunBlend)->Apply(blendArgs)->MinTime(0.05)->UseRealTime();

// Args: source colour words, destination colour words.
void BM_ConvertRun(benchmark::State& state) {
    const int32_t sw = int32_t(state.range(0)), dw = int32_t(state.range(1));
    Fixture f;
    transBlendSpaceInitBuiltins(f.ctx, f.st);
    // The built-in spaces must be initialised first. The table is indexed by the number of colour
    // words, so only entries 1, 3 and 4 are used.
    transBlendSpaceSelectPair(f.ctx, f.st, f.st->builtIn[sw], f.st->builtIn[dw]);
    const int32_t n = 100000;
    // These runs hold colour words alone, with no alpha words between the pixels.
    std::vector<uint16_t> src(size_t(n) * size_t(sw), 0x4000), dst(size_t(n) * size_t(dw));
    TransGroup g{};
    g.processCount = g.channelCount = dw;
    g.separationChannel = -1;
    for (auto _ : state) {
        transConvertRun(f.ctx, f.st, src.data(), dst.data(), 0, 0x8000, n, &g, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_ConvertRun)->ArgsProduct({{1, 3, 4}, {1, 3, 4}})->MinTime(0.05)->UseRealTime();

// Args: worker (0 rows8, 1 rows16, 2 image8, 3 image16, 4 layer), workers (0 serial).
void BM_SampleSource(benchmark::State& state) {
    const int worker = int(state.range(0));
    const int workers = int(state.range(1));
    Fixture f;
    setWorkers(f.ctx, workers);
    const int32_t W = 1000, R = 200, C = 3;
    CompositeContext cc{};
    cc.image.width = W;
    cc.image.height = R;
    cc.pixelCount = W * R;
    cc.componentCount = cc.processCount = cc.maxComponents = C + 4;
    const float id[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(cc.image.matrix, id, sizeof id);
    TransGroup g{};
    g.channelCount = g.processCount = C;
    RasterObject raster{};
    // A scale of 2 on 500 by 100 samples covers the same 1000 by 200 area as the composite.
    const float half[6] = {2, 0, 0, 2, 0, 0};
    std::memcpy(raster.matrix, half, sizeof half);
    raster.width = W / 2;
    raster.height = R / 2;
    raster.family = uint32_t(C);
    raster.channelIndex = -1;
    raster.hasAlpha = worker <= 1 || worker == 4;
    raster.bits = worker == 1 || worker == 3 || worker == 4 ? 16 : 8;
    // The buffer is sized in 16-bit words for every case: 500 * 100 * 8 = 400000 words, more than
    // the 8-bit cases need.
    std::vector<uint16_t> samples(size_t(raster.width) * size_t(raster.height) * size_t(C + 4 + 1), 0x80);
    raster.samples = samples.data();
    uint8_t paintBytes[256] = {};
    auto* paint = reinterpret_cast<PaintNode*>(paintBytes);
    paint->object = &raster;
    for (uint16_t& h : paint->header) h = 0x8000;
    // Workers 1 and 4 get the same raster, 16 bits with alpha; this flag is all that tells them
    // apart.
    if (worker == 4) paint->flags = PN_FULLRES;
    cc.layers = transLayerNew(f.ctx, &cc, &g, 0, 1);
    for (auto _ : state) {
        transSampleSource(f.ctx, f.st, &cc, paint);
        benchmark::DoNotOptimize(cc.layers);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * W * R);
    transCompositeContextFree(f.ctx, &cc);
    setWorkers(f.ctx, 0);
}
BENCHMARK(BM_SampleSource)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 4}})->MinTime(0.05)->UseRealTime();

}  // namespace
