// Span shapes of single-channel images: a page of text as a one-bit mask
// (short runs, few equal rows) and an eight-bit gray scan (scaled to one bit
// first), each made into a shape and released.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "domderivedimages.h"
#include "domspanshape.h"
#include "domtesthelpers.h"
#include "tulnshapes.h"

namespace KPL {
namespace {

// Lines of "glyphs": dark runs of 1 to 6 samples with gaps, 40 rows of text and 20 of leading.
std::vector<uint8_t> textMask(uint32_t w, uint32_t h) {
    const uint32_t r = (w + 7) / 8;
    std::vector<uint8_t> rows(size_t(r) * h, 0xFF);
    std::mt19937 random(7);
    for (uint32_t y = 0; y < h; ++y) {
        if (y % 60 >= 40) continue;
        for (uint32_t x = 40; x + 8 < w - 40;) {
            const uint32_t run = 1 + random() % 6, gap = 1 + random() % 5;
            for (uint32_t k = 0; k < run; ++k) rows[size_t(y) * r + (x + k) / 8] &= uint8_t(~(0x80 >> ((x + k) % 8)));
            x += run + gap;
        }
    }
    return rows;
}

std::vector<uint8_t> grayScan(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rows(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) rows[size_t(y) * w + x] = uint8_t((x * 7 + y * 3 + (x * y) % 97) & 0xFF);
    return rows;
}

void shapeOf(benchmark::State& state, uint8_t bits, const std::vector<uint8_t>& samples, uint32_t w, uint32_t h) {
    auto f = test::makeFactory();
    const uint32_t r = uint32_t(samples.size() / h);
    shared_ptr<IDOMImage> image = IDOMTrivialImage::create(f.get(), IDOMColorSpaceDeviceGray::create(f.get()), w, h, r,
                                                           bits, samples.data(), samples.size(), eImageExtraChannelNone,
                                                           eDITNone);
    int64_t values = 0;
    uint32_t digest = 0;
    for (auto _ : state) {
        TulnShape* s = makeShapeFromImage(f.get(), image);
        if (!s) {
            state.SkipWithError("no shape");
            break;
        }
        values = s->valueCount;
        // A digest of the bands and spans, to compare ways of making the shape.
        digest = 2166136261u;
        for (int32_t b = 0; b < s->bandCount; ++b) digest = (digest ^ uint32_t(s->bands[b].y * 31 + s->bands[b].n)) * 16777619u;
        for (int32_t v = 0; v < s->valueCount; ++v) digest = (digest ^ uint32_t(s->values[v])) * 16777619u;
        releaseShapeRef(s);
    }
    state.counters["span values"] = double(values);
    state.counters["digest"] = double(digest);
}

void BM_TextPageMask(benchmark::State& state) {
    static const std::vector<uint8_t> rows = textMask(2480, 3508);
    shapeOf(state, 1, rows, 2480, 3508);
}
void BM_GrayScan(benchmark::State& state) {
    static const std::vector<uint8_t> rows = grayScan(1200, 1600);
    shapeOf(state, 8, rows, 1200, 1600);
}

}  // namespace
}  // namespace KPL

BENCHMARK(KPL::BM_TextPageMask)->Unit(benchmark::kMillisecond);
BENCHMARK(KPL::BM_GrayScan)->Unit(benchmark::kMillisecond);
