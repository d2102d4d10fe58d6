// Scan conversion of strokes on a page (612 x 792, the device's clip test
// on): dashed lines and curves, wide solid strokes with round joins, and a
// dashed path that runs far beyond the page.
#include <benchmark/benchmark.h>

#include "gfxtest.h"

namespace {

// Builds the path once, outside the timing, then converts it to a shape over and over. The path
// and the line settings come from the PostScript in code, run after initgraphics in a job of its
// own.
void convertStroke(benchmark::State& state, const char* code) {
    gfxtest::TraceJob job(0, 7, 612, 792);
    VmContext* ctx = job.ctx();
    job.run(std::string("initgraphics newpath ") + code);
    const VmValue page = shapeRect(ctx, 0, 0, 612, 792);
    GsState* gs = gsCurrent(ctx);
    // Set on the graphics state directly and cleared again after the loop, before the page shape
    // is released.
    gs->devFlags |= DEV_CLIP_TEST;
    for (auto _ : state) {
        // Drops any shape the path still holds from the previous pass, so that each pass converts
        // anew.
        pathDropShape(ctx, gs->path);
        const VmValue s = shapeFromPath(ctx, gs->path, 2, shapeOf(page));
        if (vmIsCode(s)) {
            state.SkipWithError("the conversion failed");
            // Leaves by break, not return, so that the flag and the page shape are still cleaned
            // up below.
            break;
        }
        shapeReleaseRef(ctx, shapeOf(s));
    }
    gs->devFlags &= ~uint32_t(DEV_CLIP_TEST);
    shapeReleaseRef(ctx, shapeOf(page));
    job.run("newpath");
}

void BM_DashedLines(benchmark::State& state) {
    // 200 lines from (3i, 0) to (4i, 792); from i = 154 on, the upper end lies right of the page
    // (4 * 154 = 616).
    convertStroke(state, "2 setlinewidth [6 3] 0 setdash 0 1 199 { dup 3 mul 0 moveto 4 mul 792 lineto } for");
}
BENCHMARK(BM_DashedLines)->Unit(benchmark::kMillisecond);

void BM_DashedCurves(benchmark::State& state) {
    convertStroke(state, "1 setlinecap 3 setlinewidth [4 2 1 2] 1 setdash 0 1 99 { 6 mul 10 moveto 100 700 300 -200 "
                         "600 780 curveto } for");
}
BENCHMARK(BM_DashedCurves)->Unit(benchmark::kMillisecond);

void BM_WideRoundJoins(benchmark::State& state) {
    // A zigzag between x = 50 and x = 650, rising 7 units a turn: at a width of 40, neighbouring
    // strokes overlap heavily and the right-hand joins fall outside the page.
    convertStroke(state, "1 setlinejoin 1 setlinecap 40 setlinewidth 50 50 moveto 0 1 99 { dup 2 mod 600 mul 50 add "
                         "exch 7 mul 50 add lineto } for");
}
BENCHMARK(BM_WideRoundJoins)->Unit(benchmark::kMillisecond);

void BM_DashedBeyondThePage(benchmark::State& state) {
    // Each line is 200000 units long, 20000 periods of the dash pattern, of which only some 61
    // across and 79 up lie on the page.
    convertStroke(state, "1 setlinewidth [5 5] 0 setdash -100000 396 moveto 100000 396 lineto "
                         "306 -100000 moveto 306 100000 lineto");
}
BENCHMARK(BM_DashedBeyondThePage)->Unit(benchmark::kMillisecond);

}  // namespace
