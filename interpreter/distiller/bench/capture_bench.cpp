// Glyph capture over a font job: the printable codes of DejaVu Sans as a
// Type 42 font captured from its loca and glyf (type42), and the same glyphs
// shown twice (the second time each costs a lookup); the printable codes of Times-Roman
// captured as Type 1 charstrings; and 4,000 DejaVu Sans glyphs converted to Type 1 charstrings
// through the outline capture layer, beside the same outlines encoded directly (the road the
// layer replaced), with the share of glyphs whose charstrings come out the same. Counters: glyphs
// per second.
#include <benchmark/benchmark.h>

#include <limits>
#include <string>
#include <vector>

#include "fonts.h"
#include "fonttest.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatfonts.h"

namespace {

constexpr int kAllGlyphs = 4000;

fonttest::FontJob& job() {
    static fonttest::FontJob* j = [] {
        fonttest::registerOnce();
        auto* f = new fonttest::FontJob();
        f->defineStrings("DejaVuSfnts42", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        // DVALL names 4,000 of its glyphs g0, g1, ... (CharStrings to glyph indices).
        std::string names = "/DVALLCS 4100 dict def DVALLCS begin ";
        for (int g = 0; g < kAllGlyphs; ++g) names += "/g" + std::to_string(g) + " " + std::to_string(g) + " def ";
        names += "end /DVALL /DVALL << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding "
                 "/FontName /DejaVuSans /CharStrings DVALLCS /sfnts DejaVuSfnts42 /FontBBox [-1 -0.5 2 1.2] "
                 "/PaintType 0 >> definefont def ";
        f->job().run(names);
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

// Every named glyph of DVALL converted to a charstring: its outline drawn through the layer, or encoded
// directly (the road the layer replaced); the charstrings of both roads compared once.
void convertAll(benchmark::State& state, bool layer) {
    VmContext* ctx = job().job().ctx;
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "DVALL"));
    FontRec* rec = fontRecOf(font);
    if (!rec) {
        state.SkipWithError("the font was not defined");
        return;
    }
    std::vector<FontOutline> outlines(kAllGlyphs);
    for (int g = 0; g < kAllGlyphs; ++g)
        if (fontGlyphOutline(ctx, rec, nameFromCString(ctx, ("g" + std::to_string(g)).c_str()), &outlines[size_t(g)])) {
            state.SkipWithError("no outline");
            return;
        }
    XlatFontTable t;
    t.fonts.emplace_back();
    t.fonts[0].scale = 1000.0f;
    auto direct = [&](const FontOutline& o, std::vector<uint8_t>* out) {
        return xlatT1EncodePath(o.ops, o.opCount, o.points, std::numeric_limits<int32_t>::max(), o.w[0], 1000.0f, out,
                                o.w[1]) == 0;
    };
    int64_t glyphs = 0;
    size_t same = 0;
    bool first = true;
    for (auto _ : state) {
        for (int g = 0; g < kAllGlyphs; ++g) {
            const FontOutline& o = outlines[size_t(g)];
            if (layer) {
                Xlat42Glyph glyph;
                glyph.record = 0;
                glyph.code = g % 256;
                glyph.width[0] = o.w[0], glyph.width[1] = o.w[1], glyph.deviceWidthY = o.w[1];
                if (xlatDrawThroughOutlineCapture(&t, ctx, o, glyph) != 0) {
                    state.SkipWithError("capture failed");
                    return;
                }
                if (first) {
                    std::vector<uint8_t> d;
                    same += direct(o, &d) && t.fonts[0].glyphs.front().data == d ? 1 : 0;
                }
                t.fonts[0].glyphs.clear();
            } else {
                std::vector<uint8_t> d;
                if (!direct(o, &d)) {
                    state.SkipWithError("encoding failed");
                    return;
                }
                benchmark::DoNotOptimize(d.data());
            }
            ++glyphs;
        }
        first = false;
    }
    state.counters["glyphs/s"] = benchmark::Counter(double(glyphs), benchmark::Counter::kIsRate);
    if (layer) state.counters["same charstrings %"] = 100.0 * double(same) / kAllGlyphs;
}

void ConvertTrueTypeGlyphsThroughTheLayer(benchmark::State& state) { convertAll(state, true); }
void EncodeTrueTypeOutlinesDirectly(benchmark::State& state) { convertAll(state, false); }

void CaptureTrueTypeGlyphs(benchmark::State& state) { capture(state, "DV42", kXlatOptAllFonts | kXlatOptType42, false); }
void LookUpCapturedTrueTypeGlyphs(benchmark::State& state) { capture(state, "DV42", kXlatOptAllFonts | kXlatOptType42, true); }
void CaptureType1Glyphs(benchmark::State& state) { capture(state, "TR", kXlatOptAllFonts, false); }

}  // namespace

BENCHMARK(CaptureTrueTypeGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(LookUpCapturedTrueTypeGlyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureType1Glyphs)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertTrueTypeGlyphsThroughTheLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeTrueTypeOutlinesDirectly)->Unit(benchmark::kMillisecond);
