// Pages per second at 150 dpi into a 24-bit RGB band for pages of tiling
// pattern fills (small and large cells, replicated and replayed per cell), and
// the peer on the same pages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bandpage.h"
#include "forms.h"
#include "patternpaint.h"

namespace {

void registerOnce() {
    static bool done = [] {
        gfxtest::registerOnce();
        formsRegister();
        return true;
    }();
    (void)done;
}

// Cells of 6 points: a square and a dot each; the page filled and a disc stroked wide.
const char* const kSmallCells =
    "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 6 6] /XStep 6 /YStep 6 /PaintProc { pop "
    "0.2 0.3 0.8 setrgbcolor 0 0 3 3 rectfill 0.8 0.2 0.1 setrgbcolor newpath 4.5 4.5 1 0 360 arc fill } >> "
    "matrix makepattern def /Pattern setcolorspace P setcolor 36 36 540 720 rectfill "
    "40 setlinewidth newpath 306 396 200 0 360 arc stroke";
// Cells of 90 points holding strokes and text.
const char* const kLargeCells =
    "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 90 90] /XStep 90 /YStep 90 /PaintProc { pop "
    "0 0.5 0 setrgbcolor 2 setlinewidth newpath 5 5 moveto 85 60 lineto 20 85 lineto closepath stroke "
    "/Helvetica findfont 24 scalefont setfont 0 0 0 setrgbcolor 10 30 moveto (Tile) show } >> "
    "matrix makepattern def /Pattern setcolorspace P setcolor 36 36 540 720 rectfill";

void pages(benchmark::State& state, const char* page, bool perCell) {
    registerOnce();
    gPatForcePerCell = perCell;
    for (auto _ : state) {
        rastertest::BandPage band(bandKey(24, BR_THREE) | 1, 1275, 1650, 150);
        for (int i = 0; i < 5; ++i)
            if (!band.run(std::string("gsave ") + page + " grestore erasepage").empty())
                state.SkipWithError("the page failed");
    }
    gPatForcePerCell = false;
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const char* page) {
    const std::string file = "/tmp/pattern_bench_page.ps";
    {
        std::ofstream f(file);
        for (int i = 0; i < 5; ++i) f << page << "\nshowpage\n";
    }
    const std::string cmd = "gs -q -sDEVICE=ppmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE "
                            "-o /dev/null " + file + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TilingSmallCellsReplicated(benchmark::State& s) { pages(s, kSmallCells, false); }
void BM_TilingSmallCellsPerCell(benchmark::State& s) { pages(s, kSmallCells, true); }
void BM_TilingLargeCellsReplicated(benchmark::State& s) { pages(s, kLargeCells, false); }
void BM_TilingLargeCellsPerCell(benchmark::State& s) { pages(s, kLargeCells, true); }
void BM_TilingPeerSmallCells(benchmark::State& s) { peer(s, kSmallCells); }
void BM_TilingPeerLargeCells(benchmark::State& s) { peer(s, kLargeCells); }
BENCHMARK(BM_TilingSmallCellsReplicated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingSmallCellsPerCell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingLargeCellsReplicated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingLargeCellsPerCell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingPeerSmallCells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingPeerLargeCells)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
