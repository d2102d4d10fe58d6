// The "domdv" device building a page of many marks: fills in a handful of
// colours (the brush cache keeps one brush each), strokes, levels with
// clips, and tiling cells captured as they paint, from PostScript through
// the interpreter to the finished page.
#include <benchmark/benchmark.h>

#include "domdvtest.h"
#include "forms.h"

namespace {

void runPage(benchmark::State& state, const char* code) {
    // makepattern comes with the forms work, before the first job.
    static const bool forms = (formsRegister(), true);
    (void)forms;
    domdvtest::DomDvJob job(600, 800);
    for (auto _ : state) {
        job.beginPage();
        job.run(code);
        if (!job.messages().empty()) state.SkipWithError(job.messages().c_str());
        benchmark::DoNotOptimize(job.endPage());
    }
}

void BM_FillsInFewColours(benchmark::State& state) {
    runPage(state, "0 1 999 { dup 7 mod 7 div 0 0 setrgbcolor 10 mod 20 mul 10 10 10 rectfill } for");
}
BENCHMARK(BM_FillsInFewColours)->Unit(benchmark::kMillisecond);

void BM_StrokedCurves(benchmark::State& state) {
    runPage(state, "2 setlinewidth [4 2] 0 setdash 0 1 999 { 10 mod 50 mul 100 moveto 50 150 100 50 150 100 "
                   "rcurveto stroke } for");
}
BENCHMARK(BM_StrokedCurves)->Unit(benchmark::kMillisecond);

void BM_ClippedLevels(benchmark::State& state) {
    runPage(state, "0 1 499 { gsave 10 mod 30 mul 10 100 100 rectclip 0 0 600 800 rectfill grestore } for");
}
BENCHMARK(BM_ClippedLevels)->Unit(benchmark::kMillisecond);

void BM_TilingCells(benchmark::State& state) {
    // A hundred patterns of fifty marks each, every one painted once.
    runPage(state, "/Pattern setcolorspace 0 1 99 { << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 50 50] "
                   "/XStep 50 /YStep 50 /PaintProc { pop 0 1 49 { 0 1 0 setrgbcolor 0 1 1 rectfill } for } >> "
                   "matrix makepattern setcolor 0 0 100 100 rectfill } for");
}
BENCHMARK(BM_TilingCells)->Unit(benchmark::kMillisecond);

}  // namespace
