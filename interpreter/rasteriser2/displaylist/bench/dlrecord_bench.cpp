// Records per second written into a display-list store and read back, with
// the records in the arena and in the spill stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "dlrecord.h"
#include "fonttest.h"
#include "gfxtest.h"
#include "graphics.h"

namespace {

struct Job : fonttest::FontJobDevices {
    gfxtest::TraceJob job{0, 7, 200, 200, options()};
};

// A page's worth of mixed records: lines, dots, short paths and clip restores.
int writeRecords(VmContext* c, DlStore* s, PathObj* path, int n) {
    for (int i = 0; i < n; ++i) {
        int e = 0;
        switch (i & 3) {
        case 0: e = dlRecWriteLine(c, s, float(i), 1, float(i + 5), 20); break;
        case 1: e = dlRecWriteDot(c, s, float(i), 3); break;
        case 2: e = dlRecWritePath(c, s, DLOP_FILL, 0, 0, path, false); break;
        default: e = dlRecWriteClipRestore(c, s, 1); break;
        }
        if (e) return e;
    }
    return 0;
}

void recordAndPlay(benchmark::State& state) {
    Job j;
    VmContext* c = j.job.ctx();
    const uint64_t arena = uint64_t(state.range(0));
    std::vector<uint8_t> kinds(6, SEG_LINE);
    std::vector<PathSlot> slots(6);
    kinds[0] = SEG_END;
    PathObj path{};
    path.h.type = VT_PATH;
    path.count = 6;
    path.kinds = kinds.data();
    path.slots = slots.data();
    path.boundsState = PB_VALID;
    constexpr int kRecords = 10000;
    std::vector<uint8_t> lent(arena ? arena : 1);
    int64_t records = 0;
    for (auto _ : state) {
        DlStore s;
        if (dlStoreInit(c, &s, 45, nullptr, arena ? lent.data() : nullptr, arena, false) ||
            writeRecords(c, &s, &path, kRecords)) {
            state.SkipWithError("recording failed");
            break;
        }
        DlRecReader r;
        DlRec rec;
        dlRecReaderOpen(c, &s, &r, false);
        int played = 0;
        while (dlRecNext(c, &r, &rec) == 0) ++played;
        dlRecReaderClose(c, &r);
        dlStoreDestroy(c, &s);
        if (played != kRecords) {
            state.SkipWithError("playback stopped early");
            break;
        }
        records += kRecords;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(recordAndPlay)->Arg(0)->Arg(16 << 20)->ArgNames({"arena"})->Unit(benchmark::kMillisecond);

}  // namespace
