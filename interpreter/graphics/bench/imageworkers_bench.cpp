// Image rows per second through a converting device above an image sink that
// discards them, for a 2000 × 2000 RGB image delivered inline (one slot) and
// on 2 and 4 image slots.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "gfxtest.h"

namespace {

std::vector<uint8_t> gSlices;  // one converted row per slot
int gWidth = 0;

int sinkData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }

int convBegin(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    gWidth = r->width[0];
    gSlices.assign(size_t(gWidth) * 4 * size_t(osWorkerCount(ctx)), 0);
    return devForwardImageBegin(ctx, r, n->next);
}
// RGB to CMYK with a black of the least ink and a gamma on each channel.
int convData(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    uint8_t* out = gSlices.data() + size_t(r->workerIndex) * size_t(gWidth) * 4;
    const uint8_t* in = r->data;
    for (int x = 0; x < gWidth; ++x) {
        const float c = 1.0f - in[3 * x] / 255.0f, m = 1.0f - in[3 * x + 1] / 255.0f, y = 1.0f - in[3 * x + 2] / 255.0f;
        const float k = std::fmin(c, std::fmin(m, y));
        const float v[4] = {c - k, m - k, y - k, k};
        for (int i = 0; i < 4; ++i) out[4 * x + i] = uint8_t(std::pow(v[i], 0.8f) * 255.0f + 0.5f);
    }
    const uint8_t* caller = r->data;
    r->data = out;
    const int e = devForwardImageData(ctx, r, n->next);
    r->data = caller;
    return e;
}
int convEnd(VmContext* ctx, DeviceNode* n) { return devForwardImageEnd(ctx, n->next); }
int sinkBegin(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int sinkEnd(VmContext*, DeviceNode*) { return 0; }

void BM_ImageRowsOnSlots(benchmark::State& state) {
    const int slots = int(state.range(0));
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    if (slots > 1 && osWorkersCreate(ctx, uint32_t(slots), 0) != 0) {
        state.SkipWithError("no image slots");
        return;
    }
    static DeviceDescriptor sink{}, conv{};
    sink.name = "@benchsink";
    sink.flags = DEV_IMAGE_SINK;
    sink.imageBegin = sinkBegin;
    sink.imageData = sinkData;
    sink.imageEnd = sinkEnd;
    conv.name = "@benchconvert";
    conv.imageBegin = convBegin;
    conv.imageData = convData;
    conv.imageEnd = convEnd;
    devPush(ctx, &sink);
    devPush(ctx, &conv);
    devHead(ctx)->converterMark = 1;
    job.run("/row 6000 string def 0 1 5999 { row exch dup 7 mul 255 and put } for");
    int64_t rows = 0;
    for (auto _ : state) {
        job.run("2000 2000 8 [2000 0 0 2000 0 0] row false 3 colorimage");
        rows += 2000;
    }
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageRowsOnSlots)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
