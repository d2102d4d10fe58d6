// Speed of the foundation's hot paths: hashing, conversion, vectors, caches.
#include <benchmark/benchmark.h>

#include <vector>

#include "kplbitreverse.h"
#include "kplcache.h"
#include "kplhash.h"
#include "kplstring.h"
#include "kplvector.h"

using namespace KPL;

// Times five foundation calls on fixed, synthetic input. The buffers are made before the timed
// loops, and results pass through DoNotOptimize so that the compiler cannot drop the work. The
// three buffer benchmarks also report bytes per second; the vector and cache ones report time
// alone.
static void BM_HashData64(benchmark::State& state) {
    std::vector<unsigned char> data(size_t(state.range(0)), 0x5a);
    for (auto _ : state) {
        uint64_t h = 0;
        hashData64(data.data(), uint32_t(data.size()), &h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashData64)->Arg(16)->Arg(4096)->Arg(1 << 20);

static void BM_UTF8ToUTF16(benchmark::State& state) {
    // Grows by whole 35-byte copies, so no multi-byte character is cut: 117 copies give 4095
    // bytes, one short, and the 118th makes 4130.
    std::string text;
    while (text.size() < 4096) text += "Olvand PDF Output Test Suite \xC3\xA9\xE2\x82\xAC ";
    KPLString out;
    for (auto _ : state) {
        convertUTF8SysStringToKPLString(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8ToUTF16);

// Bilevel data: mostly white and black words, which the reversal passes over.
static void BM_ReverseBufferBits(benchmark::State& state) {
    std::vector<uint8_t> data(1 << 20, 0);
    // One byte in 64 is written, with a value that wraps at 256: offset 0 gets 1, offset 64 gets
    // 38, offset 448 gets 260 - 256 = 4.
    for (size_t i = 0; i < data.size(); i += 64) data[i] = uint8_t(i / 64 * 37 + 1);
    for (auto _ : state) {
        reverseBufferBits(data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ReverseBufferBits);

static void BM_VectorPushBack(benchmark::State& state) {
    for (auto _ : state) {
        CKPLVector<double> v;
        for (int i = 0; i < state.range(0); ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_VectorPushBack)->Arg(1000);

// A cache held at its count limit: every add evicts the oldest entry.
static void BM_CacheAddEvictFind(benchmark::State& state) {
    CKPLCache<uint64_t> cache(0, uint64_t(state.range(0)));
    uint64_t key = 0;
    for (auto _ : state) {
        cache.add(key, key, 1);
        uint64_t out = 0;
        // Keys rise by one, so past about twice the limit key / 2 is gone and the lookup misses:
        // with 256 entries, key 1000 looks for 500 after 500 newer adds.
        benchmark::DoNotOptimize(cache.find(key / 2, out));
        ++key;
    }
}
BENCHMARK(BM_CacheAddEvictFind)->Arg(256)->Arg(8192);
