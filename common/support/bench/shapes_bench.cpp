// Span shapes of single-channel images: a page of text as a one-bit mask
// (short runs, few equal rows) and an eight-bit gray scan (scaled to one bit
// first), each made into a shape and released. And scan conversion of shape
// paths: a tall sloped band reaching far off the page, a page of small
// polygons in both modes, and a line of small text-like polygons in centre mode.
#include <benchmark/benchmark.h>

#include <cmath>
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

uint32_t digestOf(const TulnShape* s) {
    uint32_t digest = 2166136261u;
    for (int32_t b = 0; b < s->bandCount; ++b) digest = (digest ^ uint32_t(s->bands[b].y * 31 + s->bands[b].n)) * 16777619u;
    for (int32_t v = 0; v < s->valueCount; ++v) digest = (digest ^ uint32_t(s->values[v])) * 16777619u;
    return digest;
}

void addLine(TulnPath* path, float x0, float y0, float x1, float y1) {
    float* s = appendTulnPathSegment(path, 1);
    s[0] = x0, s[1] = y0, s[2] = x1, s[3] = y1;
}

void scanOf(benchmark::State& state, TulnPath* path, int mode) {
    int64_t values = 0;
    uint32_t digest = 0;
    for (auto _ : state) {
        TulnShape* s = scanConvertTulnPath(path, 0, mode);
        if (!s || s == reinterpret_cast<TulnShape*>(1)) {
            state.SkipWithError("no shape");
            break;
        }
        values = s->valueCount;
        digest = digestOf(s);
        releaseShapeRef(s);
    }
    state.counters["span values"] = double(values);
    state.counters["digest"] = double(digest);
    releaseShapeRef(path);
}

// A band 8 pixels wide from y -far to far, sloped by about half a pixel a row.
void BM_ScanTallBand(benchmark::State& state) {
    const float far = float(state.range(0));
    const float x0 = 46966.7f * far / 95000, x1 = -45525.3f * far / 95000;
    TulnPath* path = makeTulnPath();
    addLine(path, x0, -far, x0 + 8, -far);
    addLine(path, x0 + 8, -far, x1 + 8, far);
    addLine(path, x1 + 8, far, x1, far);
    addLine(path, x1, far, x0, -far);
    scanOf(state, path, int(state.range(1)));
}

// 4000 triangles and quadrilaterals of 3 to 40 pixels over an A4 page at 300 dpi.
void BM_ScanPolygons(benchmark::State& state) {
    TulnPath* path = makeTulnPath();
    std::mt19937 random(11);
    for (int i = 0; i < 4000; ++i) {
        if (i) appendTulnPathSegment(path, 3);
        const float cx = float(random() % 2400), cy = float(random() % 3400);
        const int corners = 3 + int(random() % 2);
        float px[4], py[4];
        for (int k = 0; k < corners; ++k) {
            const float r = 3 + float(random() % 38), a = float(k) * 6.2831853f / float(corners) + float(random() % 100) / 100;
            px[k] = cx + r * std::cos(a), py[k] = cy + r * std::sin(a);
        }
        for (int k = 0; k < corners; ++k) addLine(path, px[k], py[k], px[(k + 1) % corners], py[(k + 1) % corners]);
    }
    scanOf(state, path, int(state.range(0)));
}

// A line of text 40 pixels tall: 600 small polygons, so that centre mode
// also runs the pass over pixel columns.
void BM_ScanTextLine(benchmark::State& state) {
    TulnPath* path = makeTulnPath();
    std::mt19937 random(5);
    for (int i = 0; i < 600; ++i) {
        if (i) appendTulnPathSegment(path, 3);
        const float cx = 4 + float(i) * 3.3f, cy = 20 + float(random() % 16) - 8;
        const int corners = 3 + int(random() % 4);
        float px[6], py[6];
        for (int k = 0; k < corners; ++k) {
            const float r = 0.4f + float(random() % 100) / 25, a = float(k) * 6.2831853f / float(corners);
            px[k] = cx + r * std::cos(a), py[k] = cy + r * std::sin(a) * 3;
        }
        for (int k = 0; k < corners; ++k) addLine(path, px[k], py[k], px[(k + 1) % corners], py[(k + 1) % corners]);
    }
    scanOf(state, path, int(state.range(0)));
}

// A bar 1.5 pixels tall and `range` pixels long in centre mode: two
// crossings a column for the pass over pixel columns.
void BM_ScanLongThinBar(benchmark::State& state) {
    const float length = float(state.range(0));
    TulnPath* path = makeTulnPath();
    addLine(path, 0.3f, 0.2f, length, 0.2f);
    addLine(path, length, 0.2f, length, 1.7f);
    addLine(path, length, 1.7f, 0.3f, 1.7f);
    addLine(path, 0.3f, 1.7f, 0.3f, 0.2f);
    scanOf(state, path, 1);
}

}  // namespace
}  // namespace KPL

BENCHMARK(KPL::BM_ScanLongThinBar)->Arg(1000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(KPL::BM_ScanTextLine)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(KPL::BM_ScanTallBand)->Args({95000, 0})->Args({95000, 1})->Args({380000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(KPL::BM_ScanPolygons)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(KPL::BM_TextPageMask)->Unit(benchmark::kMillisecond);
BENCHMARK(KPL::BM_GrayScan)->Unit(benchmark::kMillisecond);
