// The "domdv" device building a page of many marks: fills in a handful of
// colours (the brush cache keeps one brush each), strokes, levels with
// clips, and tiling cells captured as they paint, from PostScript through
// the interpreter to the finished page; and the TrueType rebuilds: DejaVu
// Sans as a simple and as a CID font, and the CJK face as an Identity
// substitute (expanded) and a Japan1 one (compacted), each built afresh (the
// substitute caches emptied).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "domdvtest.h"
#include "domdvtruetype.h"
#include "forms.h"
#include "kplsession.h"
#include "tulnorvo.h"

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

std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// kind 0 simple, 1 CID, 2 Identity substitute, 3 Japan1 substitute.
void rebuild(benchmark::State& state, int kind) {
    using namespace TulnOrvo;
    const std::string program = fileBytes(kind < 2 ? "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                                                   : "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    if (program.empty()) {
        state.SkipWithError("missing font");
        return;
    }
    CDomDvTrueTypeSource source;
    source.sfnt = reinterpret_cast<const uint8_t*>(program.data());
    source.size = program.size();
    source.fontName = "Bench";
    source.codeGlyphs.assign(256, 0);
    source.codeUnicodes.assign(256, 0);
    for (uint32_t c = 32; c < 127; ++c) source.codeGlyphs[c] = uint16_t(c - 29), source.codeUnicodes[c] = c;
    if (kind >= 2) {
        source.embedded = false;
        source.ordering = kind == 2 ? "Identity" : "Japan1";
        source.cmapName = "Identity-H";
        for (uint16_t g = 0; g < 20000; ++g) source.cidToGlyph.push_back(g);
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto root = ITulnOrvo::create("", "", {});
        state.ResumeTiming();
        const CDomDvTrueTypeFont font = kind == 0 ? buildType42Font(KPL::shared_ptr<KPL::ISession>(root), source)
                                                  : buildType11Font(KPL::shared_ptr<KPL::ISession>(root), source);
        benchmark::DoNotOptimize(font.font);
    }
}
void BM_RebuildSimpleTrueType(benchmark::State& state) { rebuild(state, 0); }
void BM_RebuildCidTrueType(benchmark::State& state) { rebuild(state, 1); }
void BM_ExpandIdentitySubstitute(benchmark::State& state) { rebuild(state, 2); }
void BM_CompactJapan1Substitute(benchmark::State& state) { rebuild(state, 3); }
BENCHMARK(BM_RebuildSimpleTrueType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildCidTrueType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandIdentitySubstitute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactJapan1Substitute)->Unit(benchmark::kMillisecond);

}  // namespace
