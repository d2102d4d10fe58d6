// Separation sample converters: samples per second through the tint table
// for each input depth and component count, and the decode-only loops.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sepsamples.h"

namespace {

std::vector<uint8_t> table(int c) {
    std::vector<uint8_t> block(size_t(sepTableBytes(c)));
    auto* t = reinterpret_cast<SepTintTable*>(block.data());
    t->start = -1.0f / 255;
    t->step = 1.0f / 255;
    t->count = kSepTableEntries;
    t->components = c;
    int32_t at = int32_t(sizeof(SepTintTable)) + 8 * c;
    for (int i = 0; i < c; ++i, at += 4 * kSepTableEntries) {
        t->arrays[i] = at;
        auto* e = reinterpret_cast<float*>(block.data() + at);
        for (int j = 0; j < kSepTableEntries; ++j) e[j] = float(j % 256) / 255.0f;
    }
    return block;
}

// Arguments: input bits, output bits, components (0: decode only).
void BM_SepRow(benchmark::State& state) {
    const int in = int(state.range(0)), out = int(state.range(1)), c = int(state.range(2));
    constexpr int kWidth = 4096;
    std::vector<uint8_t> src(size_t(kWidth) * 2), dst(size_t(kWidth) * 4 * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37);
    const std::vector<uint8_t> t = table(c ? c : 1);
    SepConverter f = sepChooseConverter(in, out, c, false);
    if (!f) {
        state.SkipWithError("no member");
        return;
    }
    for (auto _ : state) {
        SepRun r{f, src.data(), dst.data(), reinterpret_cast<const SepTintTable*>(t.data()), 0, kWidth, 0, 1, 1, nullptr};
        sepRunConverter(nullptr, &r);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["samples/s"] = benchmark::Counter(double(kWidth) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SepRow)
    ->Args({8, 8, 0})
    ->Args({8, 8, 1})
    ->Args({8, 8, 3})
    ->Args({8, 8, 4})
    ->Args({16, 16, 4})
    ->Args({1, 8, 4});

}  // namespace
