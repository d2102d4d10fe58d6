// The halftoned formats: pixels per second of fills in 1-bit bands at levels
// 0, 1, 127 and 255 over a one-word threshold screen, a wide threshold screen,
// an angled spot screen, a stochastic screen and an accurate screen; image rows per kind into 1-bit
// and 4-bit bands; pages per second of a vector-and-image page at 150 dpi into
// a 1-bit band, against gs (pbmraw) on the same program.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "bandpage.h"
#include "colour.h"
#include "devices.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using rastertest::Group;
using rastertest::Shape;

constexpr int32_t kW = 1275, kH = 1650;

const char* const kScreens[] = {
    "<< /HalftoneType 3 /Width 8 /Height 8 /Thresholds <" 
    "01817929091f8979"
    "c141b939c949b949"
    "31b1115121a11151"
    "f171d961e969d969"
    "0d8d7d2d0d8d7d2d"
    "cd4dbd3dcd4dbd3d"
    "3dbd1d5d2dad1d5d"
    "fd7ddd6ded6ddd6d> >> sethalftone",
    "<< /HalftoneType 3 /Width 100 /Height 3 /Thresholds 300 string dup 0 1 299 { dup 7 mul 255 mod 1 add put dup } "
    "for pop >> sethalftone",
    "60 45 {dup mul exch dup mul add 1 exch sub} setscreen",
    "<< /HalftoneType 99 /DotSize 1 >> sethalftone",
    "<< /HalftoneType 1 /Frequency 60 /Angle 30 /AccurateScreens true "
    "/SpotFunction {dup mul exch dup mul add 1 exch sub} >> sethalftone",
    // A cell of two lattice vectors: row walks jump between the tile's rows.
    "20 15 {dup mul exch dup mul add 1 exch sub} setscreen",
    // Brick-shifted threshold screens: period 16, repeating after 12 rows;
    // period 206 shifted by 172 a tile height, repeating after 1236 rows.
    "<< /HalftoneType 16 /Width 4 /Height 3 /Width2 2 /Height2 2 /Thresholds <a54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c> _strfile >> sethalftone",
    "<< /HalftoneType 16 /Width 37 /Height 5 /Width2 3 /Height2 7 /Thresholds <"
    "3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad71427a0aeb3fee9232f8af2211f9ee491c5b10becb5563bfc1e6f93427ecbc8fe2955e5cd8e46dc8ed4b7c2764d2a5a4d767706f85d8690024ad6bda3401be9c8cbccc935f6cd1f61226ae15338ae1a34004d33ba0d246ac04c81b1baf23e3bf9eef5f79f2b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e0e8ff18463b0e4b2ba29703474f064ac68f700f5b02b3dc666f45bdeaa2ccaedcd2b5157410e4dee4af2b34f430a073447de636c0e806c957ba684d6431fb5ead7424d09e15d024c5848f23d1fa6f7361d7f618d1532e70e20e2a6668de7f47e8467e546d53ec8e2a1257bdb256c9b3e4fbb498146ef7030cbf9537252dcceadd764b6a32fbb09adeae109c4a997203975352b878b145c8a42d884cf4cfda72d8e1d5dd92589082d852a7122873ee805add58942167a385286195c679f9c6994e45b8ab1098012070961f37de436ddfdc99d6e75af6547cfb11b42072482dc531c2bc3907c9617eb5e5089e40186baa8a57d119e6fb65d00abc32af3> _strfile >> sethalftone",
    // A threshold screen wider than the band, and a tall one whose tile
    // would hold 300 band rows.
    "<< /HalftoneType 3 /Width 1300 /Height 3 /Thresholds 3900 string dup 0 1 3899 { dup 7 mul 255 mod 1 add put dup } "
    "for pop >> sethalftone",
    "<< /HalftoneType 3 /Width 100 /Height 300 /Thresholds 30000 string dup 0 1 29999 { dup 7 mul 255 mod 1 add put "
    "dup } for pop >> sethalftone",
};

struct Job {
    gfxtest::TraceJob job;
    PageDeviceRecord pd{};
    VmValue names[3];
    uint16_t levels[3];
    ColourantLevelTable table{};
    explicit Job(const char* screen) {
        pd.xres = pd.yres = 150;
        job.gs()->pd = &pd;
        gfxtest::defineStringFile(job.ctx());
        job.run(screen);
    }
    ~Job() {
        job.gs()->colourantLevelTable = nullptr;
        job.run("initgraphics");
        job.gs()->pd = nullptr;
    }
    VmContext* ctx() { return job.ctx(); }
    void level(uint16_t v) {
        names[0] = nameSystem(ctx(), SN_All);
        levels[0] = v;
        table = ColourantLevelTable{1, names, levels};
        GsState* gs = gsCurrent(ctx());
        gs->colourantLevelTable = &table;
        gs->colour.family = FAM_GRAY;
        gs->colour.colorantName = VM_NULL;
    }
    // An RGB colour for the dithered palette (0 to 255 a component).
    void rgb(int r, int g, int b) {
        static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
        const int c[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
            names[k] = nameSystem(ctx(), kNames[k]);
            levels[k] = uint16_t(c[k] << 8 | 0x80);
        }
        table = ColourantLevelTable{3, names, levels};
        GsState* gs = gsCurrent(ctx());
        gs->colourantLevelTable = &table;
        gs->colour.family = FAM_RGB;
        gs->colour.colorantName = VM_NULL;
    }
    // bits 1 and 4 halftoned, 8 contone gray; 0 the 8-bit dithered RGB palette.
    BandBuffer* band(uint32_t bits) {
        const VmValue r = shapeRect(ctx(), 0, 0, kW, kH);
        const uint32_t key = bits ? bandKey(bits, BR_ONE) | 2 : bandKey(8, BR_THREE) | 1;
        BandRequest req{key | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = bandCreate(ctx(), &req, shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        return bandIsError(b) ? nullptr : b;
    }
};

Shape discs(int64_t* pixels) {
    std::vector<Group> groups;
    *pixels = 0;
    for (int32_t y = 0; y < kH; ++y) {
        Group g{y, {}};
        for (int32_t x = 0; x + 40 <= kW; x += 53) {
            const int32_t a = x + (y * 7 + x) % 13, b = a + 20 + (y * 3 + x) % 19;
            g.x.push_back(a);
            g.x.push_back(b);
            *pixels += b - a;
        }
        groups.push_back(g);
    }
    return Shape(groups, kH);
}

void fillBench(benchmark::State& state, int screen, int level) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(1);
    if (!b) return state.SkipWithError("no band");
    job.level(uint16_t(level << 8 | 0x80));
    int64_t pixels = 0;
    Shape shape = discs(&pixels);
    Shape clip({{0, {0, kW}}}, kH);
    for (auto _ : state) {
        if (b->procs->fillShape(job.ctx(), b, clip.get(), shape.get())) state.SkipWithError("the fill failed");
        benchmark::DoNotOptimize(b->buffer);
    }
    bandFree(job.ctx(), b);
    state.counters["pixels/s"] = benchmark::Counter(double(pixels) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Ht1FillWordTile(benchmark::State& s) { fillBench(s, 0, int(s.range(0))); }
void BM_Ht1FillWideThresholds(benchmark::State& s) { fillBench(s, 1, int(s.range(0))); }
void BM_Ht1FillAngledSpot(benchmark::State& s) { fillBench(s, 2, int(s.range(0))); }
void BM_Ht1FillStochastic(benchmark::State& s) { fillBench(s, 3, int(s.range(0))); }
void BM_Ht1FillAccurate(benchmark::State& s) { fillBench(s, 4, int(s.range(0))); }
BENCHMARK(BM_Ht1FillWordTile)->Arg(0)->Arg(1)->Arg(127)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1FillWideThresholds)->Arg(0)->Arg(1)->Arg(127)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1FillAngledSpot)->Arg(0)->Arg(1)->Arg(127)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1FillStochastic)->Arg(0)->Arg(1)->Arg(127)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1FillAccurate)->Arg(0)->Arg(1)->Arg(127)->Arg(255)->Unit(benchmark::kMillisecond);

// Fills of the 8-bit dithered palette: a gray between two ramp entries
// (Arg 0), a colour between levels of all three components (Arg 1), white
// (Arg 2, a gray on a ramp entry) and a colour on levels of the cube (Arg 3).
void ditherFillBench(benchmark::State& state, int screen) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(0);
    if (!b) return state.SkipWithError("no band");
    switch (state.range(0)) {
    case 1: job.rgb(100, 150, 37); break;
    case 2: job.rgb(255, 255, 255); break;
    case 3: job.rgb(255, 51, 0); break;
    default: job.rgb(90, 90, 90); break;
    }
    int64_t pixels = 0;
    Shape shape = discs(&pixels);
    Shape clip({{0, {0, kW}}}, kH);
    for (auto _ : state) {
        if (b->procs->fillShape(job.ctx(), b, clip.get(), shape.get())) state.SkipWithError("the fill failed");
        benchmark::DoNotOptimize(b->buffer);
    }
    bandFree(job.ctx(), b);
    state.counters["pixels/s"] = benchmark::Counter(double(pixels) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Dither8FillWordTile(benchmark::State& s) { ditherFillBench(s, 0); }
void BM_Dither8FillWideThresholds(benchmark::State& s) { ditherFillBench(s, 1); }
void BM_Dither8FillAngledSpot(benchmark::State& s) { ditherFillBench(s, 2); }
void BM_Dither8FillAccurate(benchmark::State& s) { ditherFillBench(s, 4); }
BENCHMARK(BM_Dither8FillWordTile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8FillWideThresholds)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8FillAngledSpot)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8FillAccurate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same fills painted three ways, to weigh them against each other: the
// format's tile where it makes one (way 0), the paint case's painter
// straight from the level pattern (row and column runs, the angled row
// painters, the stochastic row painters), and the pattern word by word at
// each band word's phase.
void fillWays(benchmark::State& state, int screen, int way) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(1);
    if (!b) return state.SkipWithError("no band");
    job.level(uint16_t(127 << 8 | 0x80));
    int64_t pixels = 0;
    Shape shape = discs(&pixels);
    Shape clip({{0, {0, kW}}}, kH);
    uint64_t word = 0, mask = 0;
    const int c = b->procs->selectPaint(job.ctx(), b, 0, clip.get(), 0, &word, &mask);
    auto* p = static_cast<Ht1Private*>(b->priv);
    // The painter of the screen's kind, straight from its pattern.
    const uint32_t flags = p->walk.screen ? p->walk.screen->flags : 0;
    const int painter = (flags & HS_STOCHASTIC) ? 4 : (flags & HS_ACCURATE_CLASS) ? 3 : 2;
    const int32_t lv = 127;
    if (const HalftoneScreen* hs = p->walk.screen) {
        // Whether the screen's rows shift from one row of cells to the next.
        bool shifted = hs->brickShift != 0;
        if (hs->rowRuns)
            for (int32_t r = 0; r < hs->height; ++r) shifted = shifted || hs->rowRuns[r].next != &hs->rowRuns[r];
        state.counters["period"] = hs->cellWidth;
        state.counters["shifted"] = shifted;
        state.counters["case"] = c;
        state.counters["tileWords"] = p->tile ? double(p->tile->rowBytes / 8) * p->tile->rows : 0;
    }
    for (auto _ : state) {
        int e = 0;
        if (way == 0 && c == 1) e = p->tile->widthBits == 64
                                        ? renderFillSpansTile64(job.ctx(), b, shape.get(), &word, &mask, p->tile)
                                        : renderFillSpansTile(job.ctx(), b, shape.get(), &word, &mask, p->tile);
        else if (way == 2) e = renderHt1FillScreened(b, p->paint, shape.get());
        else if (way == 0) e = 0;  // no tile: the painter below is way 1
        else if (painter == 2) e = renderHt1FillThresholdRows(job.ctx(), b, shape.get());
        else if (painter == 3) e = renderHt1FillAngled(job.ctx(), b, shape.get());
        else e = renderHt1FillStochastic(job.ctx(), b, shape.get(), &lv);
        if (e) state.SkipWithError("the fill failed");
        benchmark::DoNotOptimize(b->buffer);
    }
    bandFree(job.ctx(), b);
    state.counters["pixels/s"] = benchmark::Counter(double(pixels) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Ht1FillWays(benchmark::State& s) { fillWays(s, int(s.range(0)), int(s.range(1))); }
BENCHMARK(BM_Ht1FillWays)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2}})
    ->ArgNames({"screen", "way"})
    ->Unit(benchmark::kMillisecond);

// Small fills (20 x 12 pixels) at one level through the format's slot: the
// periodic tile taken as it is from one fill to the next (way 0), or made
// again for every fill (way 1).
void fillReuse(benchmark::State& state, int screen, int way) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(1);
    if (!b) return state.SkipWithError("no band");
    job.level(uint16_t(127 << 8 | 0x80));
    Shape shape({{300, {400, 420}}}, 312);
    Shape clip({{0, {0, kW}}}, kH);
    auto* p = static_cast<Ht1Private*>(b->priv);
    for (auto _ : state) {
        if (way == 1) p->tileLevel = -1;
        if (b->procs->fillShape(job.ctx(), b, clip.get(), shape.get())) state.SkipWithError("the fill failed");
        benchmark::DoNotOptimize(b->buffer);
    }
    state.counters["case"] = p->paintCase;
    state.counters["tileWords"] = p->tile ? double(p->tile->rowBytes / 8) * p->tile->rows : 0;
    bandFree(job.ctx(), b);
    state.counters["fills/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Ht1FillReuse(benchmark::State& s) { fillReuse(s, int(s.range(0)), int(s.range(1))); }
BENCHMARK(BM_Ht1FillReuse)->ArgsProduct({{1, 6, 9}, {0, 1}})->ArgNames({"screen", "way"})->Unit(benchmark::kMicrosecond);

// Image-mask rows along device rows (300 samples of 4 x 5 pixels a row, 330
// rows) through the 1-bit format's slot, in rows per second.
void maskRows(benchmark::State& state, int screen) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(1);
    if (!b) return state.SkipWithError("no band");
    job.level(uint16_t(127 << 8 | 0x80));
    std::vector<uint8_t> samples(38);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(0xb5 ^ (i * 37));
    Shape clip({{0, {0, kW}}}, kH);
    for (auto _ : state) {
        for (int32_t v = 0; v < 330; ++v) {
            ImageRowRecord row{1, {4.0f, 0, 0, 5.0f, 37.3f, 0.2f}, 300, v, samples.data()};
            if (b->procs->imageMaskRow(job.ctx(), b, clip.get(), &row)) state.SkipWithError("the mask row failed");
        }
        benchmark::DoNotOptimize(b->buffer);
    }
    bandFree(job.ctx(), b);
    state.counters["rows/s"] = benchmark::Counter(330.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Ht1MaskRowsUpright(benchmark::State& s) { maskRows(s, int(s.range(0))); }
BENCHMARK(BM_Ht1MaskRowsUpright)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->ArgName("screen")->Unit(benchmark::kMillisecond);

// Glyph runs (1500 glyphs of 24 x 30 pixels, half cut by the clip) through
// the format's slot (way 0), the pattern's words at each band word's phase
// (way 1) and, for the brick-shifted screen of a window tile (screen 7), the
// tile painter that moves the window back and down for each glyph (way 2).
void glyphWays(benchmark::State& state, int screen, int way) {
    Job job(kScreens[screen]);
    BandBuffer* b = job.band(1);
    if (!b) return state.SkipWithError("no band");
    job.level(uint16_t(127 << 8 | 0x80));
    std::vector<uint8_t> bytes(sizeof(CachedGlyph) + 4 * 30 + 8, 0);
    auto* g = reinterpret_cast<CachedGlyph*>(bytes.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 24;
    g->height = 30;
    for (int k = 0; k < 30; ++k)
        for (int i = 0; i < 24; ++i)
            if ((i * 7 + k * 3) % 5 < 3) bytes[sizeof(CachedGlyph) + size_t(k * 4 + i / 8)] |= uint8_t(1 << (i % 8));
    std::vector<GlyphPlacement> glyphs;
    int64_t pixels = 0;
    for (int32_t y = 40; y < kH && glyphs.size() < 1500; y += 37)
        for (int32_t x = 0; x + 24 < kW && glyphs.size() < 1500; x += 29) glyphs.push_back({x, y, g});
    pixels = int64_t(glyphs.size()) * 24 * 30;
    Shape clip({{0, {0, kW / 2 + 7}}}, kH);
    Shape bounds({{0, {0, kW}}}, kH);
    for (auto _ : state) {
        const GlyphPaint paint = way == 1 ? renderHt1GlyphPattern : renderHt1GlyphBlock;
        const GlyphPaintClipped clipped = way == 1 ? renderHt1GlyphPatternClipped : renderHt1GlyphBlockClipped;
        const int e = way == 0 ? b->procs->fillGlyphs(job.ctx(), b, clip.get(), glyphs.data(), int32_t(glyphs.size()),
                                                      bounds.get())
                               : renderHtFillGlyphs(job.ctx(), b, clip.get(), glyphs.data(), int32_t(glyphs.size()),
                                                    bounds.get(), paint, clipped);
        if (e) state.SkipWithError("the glyphs failed");
        benchmark::DoNotOptimize(b->buffer);
    }
    bandFree(job.ctx(), b);
    state.counters["pixels/s"] = benchmark::Counter(double(pixels) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Ht1GlyphWays(benchmark::State& s) { glyphWays(s, int(s.range(0)), int(s.range(1))); }
BENCHMARK(BM_Ht1GlyphWays)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}})
    ->Args({7, 2})
    ->ArgNames({"screen", "way"})
    ->Unit(benchmark::kMillisecond);

// Image rows of 400 samples, 64 rows, through the band's slot: 1-bit and
// packed 4-bit halftoned bands, the dithered palette (4-byte RGB pixels) and,
// beside them, the 8-bit contone band.
void imageBench(benchmark::State& state, uint32_t bits, float a, float b, float c, float d, int kind,
                int screen = 2) {
    Job job(kScreens[screen]);
    BandBuffer* band = job.band(bits);
    if (!band) return state.SkipWithError("no band");
    Shape clip({{0, {0, kW}}}, kH);
    const int32_t w = 400, rows = 64;
    const int stride = bits ? 1 : 4;
    std::vector<uint8_t> samples(static_cast<size_t>(w * stride));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 37);
    const float m[6] = {a, b, c, d, 600 - (a * w + c) / 2, 800 - (b * w + d) / 2};
    for (auto _ : state) {
        for (int32_t r = 0; r < rows; ++r) {
            float mr[6] = {m[0], m[1], m[2], m[3], m[4] - c * float(rows) / 2, m[5] - d * float(rows) / 2};
            band->procs->imageRow8(job.ctx(), band, clip.get(), &r, mr, kind, samples.data(), w, stride, nullptr);
        }
        benchmark::DoNotOptimize(band->buffer);
    }
    bandFree(job.ctx(), band);
    const double pixels = std::fabs(double(a) * d - double(b) * c) * w * rows;
    state.counters["pixels/s"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
}
const float kCos30 = 0.8660254f, kSin30 = 0.5f;
void BM_Ht1ImageUprightSpot15(benchmark::State& s) { imageBench(s, 1, 3, 0, 0, 3, 1, 5); }
void BM_Ht4ImageUprightSpot15(benchmark::State& s) { imageBench(s, 4, 3, 0, 0, 3, 1, 5); }
void BM_Ht1ImageRightAngleSpot15(benchmark::State& s) { imageBench(s, 1, 0, 2, 2, 0, 2, 5); }
void BM_Ht1ImageUpright(benchmark::State& s) { imageBench(s, 1, 3, 0, 0, 3, 1); }
void BM_Ht1ImageRightAngle(benchmark::State& s) { imageBench(s, 1, 0, 2, 2, 0, 2); }
void BM_Ht1ImageRotated30(benchmark::State& s) { imageBench(s, 1, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
void BM_Ht4ImageUpright(benchmark::State& s) { imageBench(s, 4, 3, 0, 0, 3, 1); }
void BM_Ht4ImageRightAngle(benchmark::State& s) { imageBench(s, 4, 0, 2, 2, 0, 2); }
void BM_Ht4ImageRotated30(benchmark::State& s) { imageBench(s, 4, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
void BM_Dither8ImageUpright(benchmark::State& s) { imageBench(s, 0, 3, 0, 0, 3, 1); }
void BM_Dither8ImageRightAngle(benchmark::State& s) { imageBench(s, 0, 0, 2, 2, 0, 2); }
void BM_Dither8ImageRotated30(benchmark::State& s) { imageBench(s, 0, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
void BM_Contone8ImageUpright(benchmark::State& s) { imageBench(s, 8, 3, 0, 0, 3, 1); }
void BM_Contone8ImageRightAngle(benchmark::State& s) { imageBench(s, 8, 0, 2, 2, 0, 2); }
void BM_Contone8ImageRotated30(benchmark::State& s) { imageBench(s, 8, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
// The same rows under the stochastic screen.
void BM_Ht1ImageStochasticUpright(benchmark::State& s) { imageBench(s, 1, 3, 0, 0, 3, 1, 3); }
void BM_Ht1ImageStochasticRotated30(benchmark::State& s) {
    imageBench(s, 1, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0, 3);
}
void BM_Ht4ImageStochasticUpright(benchmark::State& s) { imageBench(s, 4, 3, 0, 0, 3, 1, 3); }
void BM_Ht4ImageStochasticRightAngle(benchmark::State& s) { imageBench(s, 4, 0, 2, 2, 0, 2, 3); }
void BM_Ht4ImageStochasticRotated30(benchmark::State& s) {
    imageBench(s, 4, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0, 3);
}
BENCHMARK(BM_Ht1ImageStochasticUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageStochasticRotated30)->Unit(benchmark::kMillisecond);
// Turned rows of the packed format under an accurate screen and, with
// samples narrower than pixels, under the accurate and stochastic screens.
void BM_Ht4ImageAccurateRotated30(benchmark::State& s) {
    imageBench(s, 4, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0, 4);
}
void BM_Ht4ImageAccurateRotated30Down(benchmark::State& s) {
    imageBench(s, 4, 0.5f * kCos30, 0.5f * kSin30, -0.5f * kSin30, 0.5f * kCos30, 0, 4);
}
void BM_Ht4ImageStochasticRotated30Down(benchmark::State& s) {
    imageBench(s, 4, 0.5f * kCos30, 0.5f * kSin30, -0.5f * kSin30, 0.5f * kCos30, 0, 3);
}
// Packed rows along device rows: blocks under an accurate screen, and
// samples narrower than pixels (upright and flipped) under a threshold screen.
void BM_Ht4ImageAccurateUpright(benchmark::State& s) { imageBench(s, 4, 3, 0, 0, 3, 1, 4); }
void BM_Ht1ImageUprightDown(benchmark::State& s) { imageBench(s, 1, 0.45f, 0, 0, 3, 1); }
void BM_Ht1ImageUprightDownFlipped(benchmark::State& s) { imageBench(s, 1, -0.45f, 0, 0, 3, 1); }
void BM_Ht1ImageAccurateUprightDown(benchmark::State& s) { imageBench(s, 1, 0.45f, 0, 0, 3, 1, 4); }
void BM_Ht4ImageUprightDown(benchmark::State& s) { imageBench(s, 4, 0.45f, 0, 0, 3, 1); }
void BM_Ht4ImageUprightDownFlipped(benchmark::State& s) { imageBench(s, 4, -0.45f, 0, 0, 3, 1); }
// Rows along device rows of samples narrower than pixels: the packed format
// under the accurate and stochastic screens, the dithered palette upright and flipped.
void BM_Ht4ImageAccurateUprightDown(benchmark::State& s) { imageBench(s, 4, 0.45f, 0, 0, 3, 1, 4); }
void BM_Ht4ImageStochasticUprightDown(benchmark::State& s) { imageBench(s, 4, 0.45f, 0, 0, 3, 1, 3); }
void BM_Dither8ImageUprightDown(benchmark::State& s) { imageBench(s, 0, 0.45f, 0, 0, 3, 1); }
void BM_Dither8ImageUprightDownFlipped(benchmark::State& s) { imageBench(s, 0, -0.45f, 0, 0, 3, 1); }
// Rows of a general matrix barely turned, samples narrower than pixels: wide
// spans under the accurate and stochastic screens.
void BM_Ht4ImageAccurateTiltedDown(benchmark::State& s) { imageBench(s, 4, 0.45f, 0.02f, -0.02f, 3, 0, 4); }
void BM_Ht4ImageStochasticTiltedDown(benchmark::State& s) { imageBench(s, 4, 0.45f, 0.02f, -0.02f, 3, 0, 3); }
BENCHMARK(BM_Ht4ImageAccurateTiltedDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticTiltedDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageAccurateUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8ImageUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8ImageUprightDownFlipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageAccurateUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageUprightDownFlipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageAccurateUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageUprightDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageUprightDownFlipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageAccurateRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageAccurateRotated30Down)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticRotated30Down)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageStochasticRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageUprightSpot15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageUprightSpot15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageRightAngleSpot15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht1ImageRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ht4ImageRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8ImageUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8ImageRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither8ImageRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contone8ImageUpright)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contone8ImageRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contone8ImageRotated30)->Unit(benchmark::kMillisecond);

// A vector-and-image page under a spot screen.
const char* kPage =
    "60 45 {dup mul exch dup mul add 1 exch sub} setscreen "
    "1 1 40 { /i exch def i 0.02 mul setgray newpath 306 396 i 6 mul 0 360 arc fill "
    "0 setgray 1 setlinewidth newpath i 14 mul 20 moveto 300 700 500 100 600 i 16 mul curveto stroke } for "
    "gsave 72 500 translate 300 200 scale 64 16 8 [64 0 0 16 0 0] "
    "{<000810182028303840485058606870788088909aa0a8b0b8c0c8d0d8e0e8f0f8ff>} image grestore";

void BM_Ht1PagesThroughTheInterpreter(benchmark::State& state) {
    for (auto _ : state) {
        rastertest::BandPage page(bandKey(1, BR_ONE) | 2, kW, kH, 150);
        for (int i = 0; i < 20; ++i)
            if (!page.run(std::string(kPage) + " erasepage").empty()) state.SkipWithError("the page failed");
    }
    state.counters["pages/s"] = benchmark::Counter(20.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ht1PagesThroughTheInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ht1PagesThroughThePeer(benchmark::State& state) {
    const std::string file = "/tmp/halftone_bench_page.ps";
    {
        std::ofstream f(file);
        for (int i = 0; i < 20; ++i) f << kPage << "\nshowpage\n";
    }
    const std::string cmd = "gs -q -sDEVICE=pbmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE "
                            "-o /dev/null " + file + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(20.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ht1PagesThroughThePeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
