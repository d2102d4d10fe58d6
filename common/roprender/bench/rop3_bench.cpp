// Every raster operation over rows of 1 MiB, beside memcpy and memset of
// the same rows in the same run: the copy and fill codes (00, ff, aa, cc,
// f0) should match them, the others stay within a few times memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "roprender.h"

namespace {

constexpr size_t kRow = 1u << 20;

struct Rows {
    std::vector<uint8_t> p, s, d, r;
    Rows() : p(kRow), s(kRow), d(kRow), r(kRow) {
        std::mt19937 rng(1);
        for (size_t i = 0; i < kRow; ++i) {
            p[i] = uint8_t(rng());
            s[i] = uint8_t(rng());
            d[i] = uint8_t(rng());
        }
    }
};

Rows& rows() {
    static Rows r;
    return r;
}

void memcpyRow(benchmark::State& state) {
    Rows& x = rows();
    for (auto _ : state) {
        std::memcpy(x.r.data(), x.s.data(), kRow);
        benchmark::DoNotOptimize(x.r.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRow));
}

void memsetRow(benchmark::State& state) {
    Rows& x = rows();
    for (auto _ : state) {
        std::memset(x.r.data(), 0xFF, kRow);
        benchmark::DoNotOptimize(x.r.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRow));
}

void combineRow(benchmark::State& state) {
    Rows& x = rows();
    const TulnOrvo::IRop* rop = TulnOrvo::getRop3(uint8_t(state.range(0)));
    for (auto _ : state) {
        rop->combine(uint32_t(kRow), x.r.data(), x.p.data(), x.s.data(), x.d.data());
        benchmark::DoNotOptimize(x.r.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRow));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("memcpy", memcpyRow);
    benchmark::RegisterBenchmark("memset", memsetRow);
    for (int code = 0; code < 256; ++code) {
        char name[16];
        std::snprintf(name, sizeof name, "rop3/%02x", code);
        benchmark::RegisterBenchmark(name, combineRow)->Arg(code);
    }
    return true;
}();

}  // namespace
