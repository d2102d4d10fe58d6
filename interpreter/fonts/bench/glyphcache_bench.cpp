// Glyphs shown per second at 12 pt and 150 dpi, a page of text in a base-35
// font, with the glyph cache on and off, into a device that scan-converts
// the outlines it is given (as a raster device would) and drops the masks.
#include <benchmark/benchmark.h>

#include "devices.h"
#include "fontprivate.h"
#include "../tests/fonttest.h"
#include "graphics.h"

namespace {

PathObj* gKept = nullptr;
int keepPath(VmContext*, PathObj* p, int, DeviceNode*) {
    gKept = p;
    return 0;
}
int fillKept(VmContext* ctx, DeviceNode*) {
    if (!gKept) return 0;
    const VmValue s = shapeFromPath(ctx, gKept, 0, kScanNoClip);
    if (!vmIsCode(s)) shapeReleaseRef(ctx, shapeOf(s));
    gKept = nullptr;
    return 0;
}
int dropMasks(VmContext*, const void*, int, DeviceNode*) { return 0; }
int dropControl(VmContext*, int, void*, size_t, DeviceNode*) { return 0; }
int dropGlyphs(VmContext*, GlyphRun*, DeviceNode*) { return 0; }

DeviceDescriptor discarder() {
    DeviceDescriptor d{};
    d.name = "@discard";
    d.setPath = keepPath;
    d.fill = fillKept;
    d.glyphMasks = dropMasks;
    d.control = dropControl;
    d.showGlyphs = dropGlyphs;
    return d;
}
const DeviceDescriptor kDiscard = discarder();

// 60 lines of 80 characters.
const char* const kPage =
    "/Times-Roman findfont 12 scalefont setfont 150 72 div dup scale "
    "/line (The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs!) def "
    "0 1 59 { 20 exch 12 mul 20 add moveto line show } for";

void showPage(benchmark::State& state, bool cache) {
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    job.eval(cache ? "262144 setcachelimit" : "0 setcachelimit");
    job.eval("gsave");
    if (devPush(ctx, &kDiscard) != 0) {
        state.SkipWithError("the device could not be pushed");
        return;
    }
    job.eval("gsave " + std::string(kPage) + " grestore");  // the first page builds the cache
    const GlyphCacheStatus before = glyphCacheStatus(ctx);
    int64_t glyphs = 0;
    for (auto _ : state) {
        job.eval("gsave " + std::string(kPage) + " grestore");
        glyphs += 60 * 80;
    }
    const GlyphCacheStatus after = glyphCacheStatus(ctx);
    state.counters["glyphs/s"] = benchmark::Counter(double(glyphs), benchmark::Counter::kIsRate);
    const double shown = double(after.hits - before.hits + after.builds - before.builds);
    if (cache && shown > 0) state.counters["hit ratio"] = double(after.hits - before.hits) / shown;
    job.eval("grestore");
}

void BM_TextPageCacheOn(benchmark::State& state) { showPage(state, true); }
BENCHMARK(BM_TextPageCacheOn)->Unit(benchmark::kMillisecond);
void BM_TextPageCacheOff(benchmark::State& state) { showPage(state, false); }
BENCHMARK(BM_TextPageCacheOff)->Unit(benchmark::kMillisecond);

}  // namespace
