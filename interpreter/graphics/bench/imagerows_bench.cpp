// Samples per second through the image operator's row reading and unpacking,
// into an image sink that discards the rows: 8-bit gray as given and
// inverted by its Decode, 4-bit and 1-bit RGB from one source, 4-bit and
// 8-bit RGB from three sources, and 12 and 16-bit RGB from one and three.
#include <benchmark/benchmark.h>

#include <string>

#include "gfxtest.h"

namespace {

// All three callbacks report success without touching the record, so what gets timed is the
// operator's work above the device and the calls down to it.
int sinkBegin(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int sinkData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int sinkEnd(VmContext*, DeviceNode*) { return 0; }

struct Case {
    const char* name;
    int bits, components;
    // True gives each component a data source of its own, so a source row then holds one component
    // instead of all of them.
    bool multi;
    // Pasted between the brackets of /Decode, so it needs two numbers for each component.
    const char* decode;
};
// The benchmark picks entries by index; a case added or removed here needs the range in DenseRange
// changed to match.
const Case kCases[] = {
    {"gray8", 8, 1, false, "0 1"},        {"gray8 inverted", 8, 1, false, "1 0"},
    {"rgb4", 4, 3, false, "0 1 0 1 0 1"}, {"rgb1", 1, 3, false, "0 1 0 1 0 1"},
    {"rgb4 3 sources", 4, 3, true, "0 1 0 1 0 1"}, {"rgb8 3 sources", 8, 3, true, "0 1 0 1 0 1"},
    {"rgb12", 12, 3, false, "0 1 0 1 0 1"}, {"rgb16", 16, 3, false, "0 1 0 1 0 1"},
    {"rgb12 3 sources", 12, 3, true, "0 1 0 1 0 1"}, {"rgb16 3 sources", 16, 3, true, "0 1 0 1 0 1"},
};

void BM_ImageRowsUnpacked(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    // Static, because devPush is handed its address and the device must outlive this call's
    // locals.
    static DeviceDescriptor sink{};
    sink.name = "@benchsink";
    sink.flags = DEV_IMAGE_SINK | DEV_DEPTH_AWARE;
    sink.imageBegin = sinkBegin;
    sink.imageData = sinkData;
    sink.imageEnd = sinkEnd;
    devPush(ctx, &sink);
    constexpr int kWidth = 2000, kHeight = 500;
    const int perSource = c.multi ? 1 : c.components;
    // Rounded up to whole bytes per source row: rgb12 from one source takes 2000 * 3 * 12 / 8 =
    // 9000 bytes, from three sources 3000 each.
    const int rowBytes = (kWidth * perSource * c.bits + 7) / 8;
    // Byte i becomes 37 * i mod 256 (byte 7 is 259 & 255 = 3), which varies the samples while
    // keeping each value in the range put accepts.
    job.run("/row " + std::to_string(rowBytes) + " string def 0 1 " + std::to_string(rowBytes - 1) +
            " { row exch dup 37 mul 255 and put } for");
    const char* space = c.components == 1 ? "/DeviceGray" : "/DeviceRGB";
    // The name row is executed while the dictionary is built, so each source is the string itself,
    // which the image operator reads again for every row; no PostScript procedure runs per row.
    const std::string sources = c.multi ? "[row row row]" : "row";
    const std::string code = std::string(space) + " setcolorspace <</ImageType 1 /Width " + std::to_string(kWidth) +
                             " /Height " + std::to_string(kHeight) + " /BitsPerComponent " + std::to_string(c.bits) +
                             " /Decode [" + c.decode + "] /ImageMatrix [1 0 0 1 0 0] /MultipleDataSources " +
                             (c.multi ? "true" : "false") + " /DataSource " + sources + ">> image";
    int64_t samples = 0;
    for (auto _ : state) {
        job.run(code);
        samples += int64_t(kWidth) * kHeight * c.components;
    }
    // Looked at once after the loop, which keeps the check out of the timing and still stops a
    // failed image from being reported as a rate.
    if (!job.lastError().empty()) state.SkipWithError(job.lastError().c_str());
    state.counters["samples/s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageRowsUnpacked)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
