// Image merging over the recording device: pages of tiles and strips, each
// painted with merging on (one merged image per set) and off (each image as
// it came). The count of images the device below receives goes with the time.
#include <benchmark/benchmark.h>

#include <string>

#include "devprivate.h"
#include "gfxtest.h"
#include "vmdevicekinds.h"

namespace {

// Arguments: layout (0 a grid of 32 x 32 tiles, each under its own gsave and
// translation; 1 strips of 512 x 8, one below the other; 2 tiles offset by
// half a tile each second row; 3 the strips in a Separation space whose tint
// transform is a procedure), merging on.
void BM_ImageMerge(benchmark::State& state) {
    const int layout = int(state.range(0));
    const bool on = state.range(1) != 0;
    gfxtest::TraceJob job(DEV_RASTER, 7, 2000, 2000);
    job.run(std::string("<< /MaxImageMergeItem ") + (on ? "1000000" : "0") +
            " /MaxImageMergeCache 100000000 /ImageMergeDiskThreshold 100000000 >> setuserparams "
            "/DeviceGray setcolorspace /row 512 string def 0 1 511 { row exch dup 255 and put } for "
            "/tile { gsave translate 32 32 8 [1 0 0 1 0 0] { row 0 32 getinterval } image grestore } def "
            "/strip { 512 8 8 [1 0 0 1 0 0] { row } image } def "
            "/spotstrip { << /ImageType 1 /Width 512 /Height 8 /BitsPerComponent 8 /Decode [0 1] "
            "/ImageMatrix [1 0 0 1 0 0] /DataSource { row } >> image } def");
    const char* pages[] = {
        "0 1 15 { /y exch def 0 1 15 { 32 mul y 32 mul tile } for } for",
        "0 1 63 { /y exch def gsave 0 y 8 mul translate strip grestore } for",
        "0 1 15 { /y exch def 0 1 14 { 32 mul y 2 mod 16 mul add y 32 mul tile } for } for",
        "gsave [/Separation /Spot /DeviceGray { 1 exch sub }] setcolorspace "
        "0 1 63 { /y exch def gsave 0 y 8 mul translate spotstrip grestore } for grestore",
    };
    const std::string page = std::string(pages[layout]) + " 0 0 moveto 1 0 lineto 1 1 lineto closepath fill";
    size_t images = 0;
    for (auto _ : state) {
        job.trace.clear();
        const std::string t = job.run(page);
        images = 0;
        for (size_t at = t.find("imagebegin"); at != std::string::npos; at = t.find("imagebegin", at + 1)) ++images;
        benchmark::DoNotOptimize(images);
    }
    if (!job.lastError().empty()) state.SkipWithError(job.lastError().c_str());
    state.counters["images"] = double(images);
}
BENCHMARK(BM_ImageMerge)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Args({2, 1})->Args({2, 0})->Args({3, 1})->Args({3, 0});

}  // namespace
