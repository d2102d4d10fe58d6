// Pages per second at 150 dpi into a 24-bit RGB band for pages of tiling
// pattern fills (small and large cells, replicated and replayed per cell), a
// page of axial and radial shadings and a page of mesh shadings (types 4 to
// 7), and the peer on the same pages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bandpage.h"
#include "forms.h"
#include "patternpaint.h"

namespace {

// The initialiser of a function-local static runs once per process, so pages() can call this at
// the head of each benchmark. The inner call needs its gfxtest:: qualifier: the bare name would
// find this function and re-enter it while the static is still being set up.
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

// Axial and radial shadings over most of the page: shfill in clipped areas, and a shading pattern fill.
const char* const kAxialRadial =
    "gsave 36 400 540 356 rectclip << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [36 400 576 756] "
    "/Extend [true true] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0.4 1] /N 1 >> >> shfill "
    "grestore gsave 36 36 270 340 rectclip << /ShadingType 3 /ColorSpace /DeviceRGB /Coords [120 150 10 170 200 200] "
    "/Extend [true true] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0 0.5] /N 1 >> >> shfill "
    "grestore << /PatternType 2 /Shading << /ShadingType 3 /ColorSpace /DeviceRGB /Coords [441 206 0 441 206 135] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 1 0] /C1 [1 0 1] /N 1 >> >> >> matrix makepattern "
    "setpattern newpath 441 206 135 0 360 arc fill";
// A free-form and a lattice triangle mesh, a Coons and a tensor patch, one in each quarter of the page.
const char* const kMeshes =
    "gsave 36 420 translate 2 2 scale << /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 10 10 1 0 0  0 130 20 "
    "0 1 0  0 60 130 0 0 1  1 140 120 1 1 0] >> shfill grestore "
    "gsave 320 420 translate 2 2 scale << /ShadingType 5 /ColorSpace /DeviceRGB /VerticesPerRow 3 /DataSource [10 10 "
    "1 0 0  70 15 0 1 0  130 10 0 0 1  15 130 1 1 0  72 100 0 1 1  125 135 1 0 1] >> shfill grestore "
    "gsave 36 60 translate 2 2 scale << /ShadingType 6 /ColorSpace /DeviceRGB /DataSource [0 10 10 10 50 20 90 10 "
    "130 50 130 90 130 130 130 90 140 50 130 10 130 10 90 30 50  1 0 0  0 1 0  0 0 1  1 1 0] >> shfill grestore "
    "gsave 320 60 translate 2 2 scale << /ShadingType 7 /ColorSpace /DeviceRGB /DataSource [0 10 10 10 50 20 90 10 "
    "130 50 130 90 130 130 130 90 140 50 130 10 130 10 90 30 50 50 50 50 90 90 90 90 50  1 0 0  0 1 0  0 0 1  1 1 0] "
    ">> shfill grestore";

// perCell goes into the global gPatForcePerCell, so the same page text can be timed both ways. It
// is set before the loop and stays fixed through the iterations.
void pages(benchmark::State& state, const char* page, bool perCell) {
    registerOnce();
    gPatForcePerCell = perCell;
    for (auto _ : state) {
        // The band is made inside the timed loop, so its set-up counts, spread over five pages.
        // 1275 x 1650 pixels at 150 dpi is 8.5 x 11 inches, or 612 x 792 points, the space the
        // page programs draw in.
        rastertest::BandPage band(bandKey(24, BR_THREE) | 1, 1275, 1650, 150);
        // gsave and grestore keep the clip, colour and pattern of one page from reaching the next,
        // and erasepage clears the marks. A non-empty string from run counts as a failure.
        for (int i = 0; i < 5; ++i)
            if (!band.run(std::string("gsave ") + page + " grestore erasepage").empty())
                state.SkipWithError("the page failed");
    }
    // The flag is global, so it is put back for whatever runs next in this process.
    gPatForcePerCell = false;
    // An iteration paints five pages, hence the factor: 20 iterations in 2 seconds give 100 / 2 =
    // 50 pages/s.
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The page file is written once, outside the timing, but every iteration starts a new gs process,
// so its start-up and reading of the file are part of the figure.
void peer(benchmark::State& state, const char* page) {
    const std::string file = "/tmp/pattern_bench_page.ps";
    {
        // The inner block closes the stream, which flushes it, before gs opens the file.
        std::ofstream f(file);
        // showpage also resets the graphics state, so these pages need no gsave and grestore
        // around them.
        for (int i = 0; i < 5; ++i) f << page << "\nshowpage\n";
    }
    // Resolution and pixel size match the band in pages(), ppmraw gives 24-bit RGB, and a single
    // rendering thread is asked for. These must change together with pages() for the two rates to
    // stay comparable.
    const std::string cmd = "gs -q -sDEVICE=ppmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE "
                            "-o /dev/null " + file + " >/dev/null 2>&1";
    // A missing gs also ends here, since the shell then returns a non-zero status.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    // Removed after the loop because every iteration reads it again.
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The 540 x 720 rectangle holds 90 x 120 = 10800 cells of 6 points, so the cost per cell dominates
// when they are replayed singly.
void BM_TilingSmallCellsReplicated(benchmark::State& s) { pages(s, kSmallCells, false); }
void BM_TilingSmallCellsPerCell(benchmark::State& s) { pages(s, kSmallCells, true); }
// With 90-point cells the same rectangle touches 7 x 9 = 63 cells, those at its edges in part.
void BM_TilingLargeCellsReplicated(benchmark::State& s) { pages(s, kLargeCells, false); }
void BM_TilingLargeCellsPerCell(benchmark::State& s) { pages(s, kLargeCells, true); }
void BM_TilingPeerSmallCells(benchmark::State& s) { peer(s, kSmallCells); }
void BM_TilingPeerLargeCells(benchmark::State& s) { peer(s, kLargeCells); }
void BM_ShadingAxialRadial(benchmark::State& s) { pages(s, kAxialRadial, false); }
void BM_ShadingMeshes(benchmark::State& s) { pages(s, kMeshes, false); }
void BM_ShadingPeerAxialRadial(benchmark::State& s) { peer(s, kAxialRadial); }
void BM_ShadingPeerMeshes(benchmark::State& s) { peer(s, kMeshes); }
BENCHMARK(BM_TilingSmallCellsReplicated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingSmallCellsPerCell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingLargeCellsReplicated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingLargeCellsPerCell)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time matters here: the peer works in a child process, whose CPU time is not charged to this
// one. The other benchmarks use the same clock so that the rates compare.
BENCHMARK(BM_TilingPeerSmallCells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilingPeerLargeCells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadingAxialRadial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadingMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadingPeerAxialRadial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShadingPeerMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
