// Glyph capture over a font job: the printable codes of DejaVu Sans as a
// Type 42 font captured from its loca and glyf (type42), and the same glyphs
// shown twice (the second time each costs a lookup); the printable codes of Times-Roman
// captured as Type 1 charstrings. Counters: glyphs captured per second.
#include <benchmark/benchmark.h>

#include "fonttest.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatfonts.h"

namespace {

fonttest::FontJob& job() {
    static fonttest::FontJob* j = [] {
        fonttest::registerOnce();
        auto* f = new fonttest::FontJob();
        f->defineStrings("DejaVuSfnts42", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        f->job().run("/DVCS 200 dict def DVCS /.notdef 0 put 32 1 126 {dup StandardEncoding exch get exch 29 sub DVCS 3 1 roll put} for "
                     "/DV42 /DV42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /DejaVuSans "
                     "/CharStrings DVCS /sfnts DejaVuSfnts42 /FontBBox [-1 -0.5 2 1.2] /PaintType 0 >> definefont def "
                     "/TR /Times-Roman findfont def");
        return f;
    }();
    return *j;
}

void capture(benchmark::State& state, const char* fontName, uint32_t options, bool again) {
    VmContext* ctx = job().job().ctx;
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, fontName));
    FontRec* rec = fontRecOf(font);
    if (!rec) {
        state.SkipWithError("the font was not defined");
        return;
    }
    VmValue names[256] = {};
    for (int c = 32; c < 127; ++c) names[c] = fontEncodingName(ctx, rec, c);
    int64_t glyphs = 0;
    for (auto _ : state) {
        XlatFontTable t;
        t.options |= options;
        for (int pass = 0; pass < (again ? 2 : 1); ++pass)
            for (int c = 32; c < 127; ++c) {
                XlatGlyphInfo g;
                g.font = font;
                g.key = vmInt(c);
                g.secondKey = names[c];
                g.w0x = 0.5f;
                g.urx = g.ury = 1;
                if (xlatCaptureGlyph(&t, ctx, g) != 0) {
                    state.SkipWithError("capture failed");
                    return;
                }
                ++glyphs;
            }
        benchmark::DoNotOptimize(t.fonts.data());
    }
    state.counters["glyphs/s"] = benchmark::Counter(double(glyphs), benchmark::Counter::kIsRate);
}

void CaptureTrueTypeGlyphs(benchmark::State& state) { capture(state, "DV42", kXlatOptAllFonts | kXlatOptType42, false); }
void LookUpCapturedTrueTypeGlyphs(benchmark::State& state) { capture(state, "DV42", kXlatOptAllFonts | kXlatOptType42, true); }
void CaptureType1Glyphs(benchmark::State& state) { capture(state, "TR", kXlatOptAllFonts, false); }

}  // namespace

BENCHMARK(CaptureTrueTypeGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(LookUpCapturedTrueTypeGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureType1Glyphs)->Unit(benchmark::kMillisecond);
