// The last step of a RenderTable conversion to 8-bit device colour: a 16-bit
// table output through its output procedure sampled as 256 bytes. The
// converter interpolates between the two entries around the output (as at
// 16 bits); the plain form takes the entry below it, table[r >> 8]. Both over
// the same 64 K outputs, and a whole colour through cieDeviceOf for scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ciestages.h"

namespace {

std::vector<uint8_t> squareProc() {
    std::vector<uint8_t> t(256);
    for (int k = 0; k < 256; ++k) t[size_t(k)] = uint8_t(std::floor(k / 255.0 * k / 255.0 * 255 + 0.5));
    return t;
}

void BM_OutputBetweenEntries(benchmark::State& state) {
    const std::vector<uint8_t> t = squareProc();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t r = 0; r < 65536; ++r) sum += cieRenderTableOutput(t.data(), r, 8);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_OutputBetweenEntries);

void BM_OutputEntryBelow(benchmark::State& state) {
    const std::vector<uint8_t> t = squareProc();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t r = 0; r < 65536; ++r) {
            benchmark::DoNotOptimize(r);
            sum += t[r >> 8];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_OutputEntryBelow);

// A whole colour: ranges, a 2 x 2 x 2 RenderTable of 3 outputs and the step above.
void BM_DeviceColourThroughARenderTable(benchmark::State& state) {
    const uint8_t plane0[12] = {0, 0, 0, 0, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff};
    const uint8_t plane1[12] = {0xff, 0, 0, 0xff, 0, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0xff};
    const uint8_t* planes[2] = {plane0, plane1};
    CieTable table{};
    table.inputs = 3;
    table.outputs = 3;
    table.dims[0] = table.dims[1] = table.dims[2] = 2;
    table.strings = planes;
    std::vector<uint8_t> procs = squareProc();
    procs.resize(3 * 256);
    for (int k = 0; k < 256; ++k) procs[size_t(256 + k)] = procs[size_t(512 + k)] = procs[size_t(k)];
    CieDeviceStages d{};
    d.outputs = 3;
    d.table = &table;
    d.tableProcs = procs.data();
    for (int i = 0; i < 3; ++i) d.rangeLMN[i] = d.rangeABC[i] = {0, 1};
    std::vector<float> xyz;
    for (int i = 0; i < 4096; ++i)
        for (int k = 0; k < 3; ++k) xyz.push_back(float((i * (k + 3) * 37) % 4096) / 4095.0f);
    for (auto _ : state) {
        uint32_t out[4], sum = 0;
        for (size_t i = 0; i < 4096; ++i) {
            cieDeviceOf(&d, &xyz[3 * i], 8, out);
            sum += out[0] + out[1] + out[2];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_DeviceColourThroughARenderTable);

}  // namespace

