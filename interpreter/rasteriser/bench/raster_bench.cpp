// Span fills (pixels per second) into 8-bit and 16-bit separation bands, plain
// and combined; thin lines and glyphs per second into 8-bit bands; and pages
// per second of one vector-heavy letter page at 150 dpi through the
// interpreter into an 8-bit gray band, against gs on the same program; image
// rows placed into separation and pixel bands; rows per second through the
// sample converters; pages per second of an image-heavy page into a 24-bit
// RGB band, against gs on the same program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "bandpage.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "colour.h"

namespace {

using rastertest::Group;
using rastertest::RawBand;
using rastertest::Shape;

// The shapes of a vector-heavy page: many overlapping discs of spans.
Shape discs(int32_t w, int32_t h, int64_t* pixels) {
    std::vector<Group> groups;
    *pixels = 0;
    // Each scanline becomes its own group, so the fill gets a new set of spans on every row and
    // cannot reuse one row's spans for the next.
    for (int32_t y = 0; y < h; ++y) {
        Group g{y, {}};
        // The step of 53 is wider than the furthest a span can reach from x (12 + 20 + 18 = 50),
        // so spans in a row stay sorted and disjoint and the sum of lengths is the true pixel
        // count. At width 1275 the last x is 1219, so ends stay at or below 1269, inside the band.
        // The loop test reserves only 40 columns, so recheck this for another width.
        for (int32_t x = 0; x + 40 <= w; x += 53) {
            // The remainders vary start and length from row to row without a random source. For y
            // = 1, x = 53: a = 53 + 60 % 13 = 61 and b = 61 + 20 + 56 % 19 = 99, a span of 38
            // pixels, the end excluded.
            const int32_t a = x + (y * 7 + x) % 13, b = a + 20 + (y * 3 + x) % 19;
            g.x.push_back(a);
            g.x.push_back(b);
            *pixels += b - a;
        }
        groups.push_back(g);
    }
    return Shape(groups, h);
}

// shift is the base-2 logarithm of the band's bits per pixel: 3 gives 8 bits, 4 gives 16. The
// component depth in the graphics state has to agree with it, so both are derived from this one
// argument.
void fillBench(benchmark::State& state, uint32_t shift, bool combine) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    ctx->g->componentDepth = shift == 4 ? 16 : 8;
    // The shift binds tighter than the OR, so this sets the combine flag and the value 1 in the
    // paint mode field. It relies on that field being zero beforehand, since OR cannot replace an
    // older mode.
    if (combine) gsCurrent(ctx)->sp.paintFlags |= PF_COMBINE | 1u << PF_PAINTMODE_SHIFT;
    // 1275 x 1650 is a letter page at 150 dpi (8.5 x 150 by 11 x 150), the same size the page
    // benchmarks use.
    RawBand band(0, 0, 1275, 1650, shift);
    int64_t pixels = 0;
    Shape shape = discs(1275, 1650, &pixels);
    // One byte repeated eight times, so the word reads the same at any byte offset and serves the
    // 8-bit and the 16-bit band alike (0x80 or 0x8080 a pixel).
    const uint64_t word = 0x8080808080808080ull;
    for (auto _ : state) {
        renderFillSpans(ctx, &band.band, shape.get(), &word);
        benchmark::DoNotOptimize(band.memory.data());
    }
    // Clears the whole mode field, not just the value set above; after a plain run there is
    // nothing of the benchmark's own to undo.
    gsCurrent(ctx)->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
    // The counter holds the total over all iterations, and kIsRate divides it by the measured
    // time. That is CPU time here, as the registrations below do not ask for real time.
    state.counters["pixels/s"] = benchmark::Counter(double(pixels) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_SpanFill8(benchmark::State& s) { fillBench(s, 3, false); }
void BM_SpanFill8Combined(benchmark::State& s) { fillBench(s, 3, true); }
void BM_SpanFill16(benchmark::State& s) { fillBench(s, 4, false); }
void BM_SpanFill16Combined(benchmark::State& s) { fillBench(s, 4, true); }
BENCHMARK(BM_SpanFill8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFill8Combined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFill16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFill16Combined)->Unit(benchmark::kMillisecond);

void BM_ThinLines8(benchmark::State& state) {
    gfxtest::TraceJob job;
    RawBand band(0, 0, 1275, 1650, 3);
    // A fixed seed gives the same segments on every run of a build, so timings can be compared
    // between runs.
    std::mt19937 rng(1);
    std::vector<int64_t> segs;
    // Four values make one segment, x then y for each end, in fixed point with 12 fraction bits:
    // 100 << 12 | 2048 is 411648, or 100.5. Whole parts are reduced modulo the band's width or
    // height, so both ends lie inside the band.
    for (int i = 0; i < 4000; ++i)
        for (int k = 0; k < 4; ++k) segs.push_back(int64_t(rng() % (k % 2 ? 1650 : 1275)) << 12 | (rng() & 4095));
    const uint64_t word = 0x4040404040404040ull, full = ~0ull;
    for (auto _ : state)
        for (size_t i = 0; i < segs.size(); i += 4) kSep8Line(job.ctx(), &band.band, &segs[i], &word, &full);
    // 4000 repeats the bound of the loop that builds the segments; change the two together or the
    // rate is wrong.
    state.counters["lines/s"] = benchmark::Counter(4000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThinLines8)->Unit(benchmark::kMillisecond);

void BM_Glyphs8(benchmark::State& state) {
    gfxtest::TraceJob job;
    RawBand band(0, 0, 1275, 1650, 3);
    // A 12 x 16 glyph, every other pixel set, placed on a text grid.
    std::vector<uint8_t> rec(sizeof(CachedGlyph) + 16 * 4, 0);
    // The record is a header with its bitmap straight behind it, in one buffer. Every placement
    // below keeps this pointer, so rec must not be resized or destroyed while places is in use.
    auto* g = reinterpret_cast<CachedGlyph*>(rec.data());
    g->dataOffset = int32_t(sizeof(CachedGlyph));
    g->width = 12;
    g->height = 16;
    // Each row takes 4 bytes, of which only the first two carry pixels. 0x55 sets four bits and
    // 0x0a two of its low four, so six of the 12 pixels in a row are set, 96 in a glyph.
    for (int k = 0; k < 16; ++k) rec[sizeof(CachedGlyph) + 4 * k] = 0x55, rec[sizeof(CachedGlyph) + 4 * k + 1] = 0x0a;
    std::vector<GlyphPlacement> places;
    // Rows at 20 to 1640 and columns at 0 to 1261 give 82 x 98 = 8036 placements. The pitch of 13
    // leaves one column between glyphs 12 wide, so neighbours never touch.
    for (int y = 20; y < 1650; y += 20)
        for (int x = 0; x + 12 < 1275; x += 13) places.push_back(GlyphPlacement{x, y, g});
    const uint64_t word = 0, full = ~0ull;
    for (auto _ : state)
        renderGlyphList(job.ctx(), &band.band, places.data(), int32_t(places.size()), &word, &full, kSep8GlyphBits);
    state.counters["glyphs/s"] = benchmark::Counter(double(places.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Glyphs8)->Unit(benchmark::kMillisecond);

// A vector-heavy page: many filled and stroked curves.
const char* kPage =
    "1 1 60 { /i exch def i 0.015 mul setgray newpath 306 396 i 4 mul 0 360 arc fill "
    "0 setgray 1 setlinewidth newpath i 10 mul 20 moveto 300 700 500 100 600 i 12 mul curveto stroke } for";

// The program draws 60 discs about one centre with radii growing from 4 to 240 points, so each
// covers the one before, and a curve is stroked after each disc. Much of the page is therefore
// painted many times over.
void BM_PagesThroughTheInterpreter(benchmark::State& state) {
    // A job (with its start-up) per 20 pages, as the peer has.
    for (auto _ : state) {
        // Built inside the timed loop on purpose, so that start-up and teardown are counted, as
        // they are for a gs process.
        rastertest::BandPage page(bandKey(8, BR_ONE) | 2, 1275, 1650, 150);
        // run returns a string, and anything but an empty one is treated as a failure. The added
        // erasepage clears the page between repeats, which showpage does in the peer's file.
        for (int i = 0; i < 20; ++i)
            if (!page.run(std::string(kPage) + " erasepage").empty()) state.SkipWithError("the page failed");
    }
    state.counters["pages/s"] = benchmark::Counter(20.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is needed for a fair comparison: the peer works in a child process, whose CPU time is
// not charged to this one.
BENCHMARK(BM_PagesThroughTheInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer on the same page repeated 20 times (so that its start-up does not dominate).
void BM_PagesThroughThePeer(benchmark::State& state) {
    const std::string file = "/tmp/raster_bench_page.ps";
    {
        // The inner block closes the stream, and so flushes it, before gs is started on the file.
        std::ofstream f(file);
        for (int i = 0; i < 20; ++i) f << kPage << "\nshowpage\n";
    }
    // Resolution, size and gray depth match the band of the interpreter's benchmark, and one
    // rendering thread is asked for. Output goes to /dev/null so that no disk writing is timed.
    // Messages are discarded too, so the exit status is the only sign of failure.
    const std::string cmd = "gs -q -sDEVICE=pgmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE -o /dev/null " + file + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    // Removed only after the loop, because every iteration reads the file again.
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(20.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PagesThroughThePeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Image rows placed into separation bands: placed pixels per second for each
// kind (axis-aligned at several scales, flipped, right-angle, rotated by 30
// degrees, precise), 8-bit samples into 8-bit and 16-bit bands.
// A clip of one span a device row (a lens: every row its own group), flagged
// as one span a group or not.
Shape lensClip(bool flagged) {
    std::vector<Group> groups;
    for (int32_t y = 0; y < 1650; ++y) {
        // The inset is a parabola: 400 at y = 0 (span 400 to 875), 0 at y = 825 (the full width)
        // and 399 at y = 1649.
        const int32_t inset = int32_t(std::lround(400 * std::pow((y - 825) / 825.0, 2)));
        groups.push_back({y, {inset, 1275 - inset}});
    }
    Shape clip(std::move(groups), 1650);
    // The flag is a promise about the data, and it holds because each group above was given
    // exactly one pair of ends. Flagged and unflagged clips have the same geometry, so a
    // difference in time comes from the path taken.
    if (flagged) clip.get()->h.attrs |= SH_ONESPAN;
    return clip;
}

// a, b, c and d are the linear part of the image matrix: (a, b) is the step along a row, (c, d)
// the step from row to row. lens selects the clip: 0 the full band as a single group, 1 the
// flagged lens, 2 the unflagged lens.
void imageRowBench(benchmark::State& state, uint32_t shift, float a, float b, float c, float d, int kind,
                   int lens = 0) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    RawBand band(0, 0, 1275, 1650, shift);
    Shape clip = lens ? lensClip(lens == 1) : Shape({{0, {0, 1275}}}, 1650);
    const int32_t w = 400;
    std::vector<uint8_t> samples(static_cast<size_t>(w));
    // 37 is odd, so the first 256 samples take all 256 byte values and neighbours always differ;
    // no run of equal samples can shorten the work.
    for (int32_t i = 0; i < w; ++i) samples[size_t(i)] = uint8_t(i * 37);
    // The translation puts the middle of a single row at (600, 800), near the centre of the band.
    const float m[6] = {a, b, c, d, 600 - (a * w + c) / 2, 800 - (b * w + d) / 2};
    const int32_t rows = 64;
    for (auto _ : state) {
        for (int32_t r = 0; r < rows; ++r) {
            // Moves the origin back by half the stack of rows, so the whole image is centred
            // rather than its first row. For scale 3: m[5] = 800 - 1.5 = 798.5, less 3 x 32 gives
            // 702.5, and the 64 rows reach down to 894.5.
            float mr[6] = {m[0], m[1], m[2], m[3], m[4] - c * float(rows) / 2, m[5] - d * float(rows) / 2};
            renderSepImageRow8(ctx, &band.band, clip.get(), &r, mr, kind, samples.data(), w);
        }
        benchmark::DoNotOptimize(band.memory.data());
    }
    // The determinant is the device area of one sample, so this is the image's area, not a count
    // of pixels written: 9 x 400 x 64 = 230400 at scale 3. It ignores the clip, so the image has
    // to stay within it.
    const double pixels = std::fabs(double(a) * d - double(b) * c) * w * rows;
    state.counters["pixels/s"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
}
const float kCos30 = 0.8660254f, kSin30 = 0.5f;
void BM_ImageRowUpright05(benchmark::State& s) { imageRowBench(s, 3, 0.5f, 0, 0, 0.5f, 1); }
void BM_ImageRowUpright1(benchmark::State& s) { imageRowBench(s, 3, 1, 0, 0, 1, 1); }
void BM_ImageRowUpright3(benchmark::State& s) { imageRowBench(s, 3, 3, 0, 0, 3, 1); }
// Only the row height is 8. Across, the scale is 2.5, since 400 samples at 8 would need 3200
// columns and the band has 1275.
void BM_ImageRowUpright8(benchmark::State& s) { imageRowBench(s, 3, 2.5f, 0, 0, 8, 1); }
void BM_ImageRowFlipped(benchmark::State& s) { imageRowBench(s, 3, 2, 0, 0, -2, 1); }
void BM_ImageRowRightAngle(benchmark::State& s) { imageRowBench(s, 3, 0, 2, 2, 0, 2); }
// Under the lens clip: the walk down each column (flagged one span a group)
// and the column painter group by group (the same clip unflagged).
void BM_ImageRowRightAngleLensWalk(benchmark::State& s) { imageRowBench(s, 3, 0, 2, 2, 0, 2, 1); }
// The image covers x 535 to 663 and y 400 to 1200, where the lens is inset by at most about 106,
// so nothing is clipped away and the pixel rate stays valid.
void BM_ImageRowRightAngleLensGroups(benchmark::State& s) { imageRowBench(s, 3, 0, 2, 2, 0, 2, 2); }
void BM_ImageRowRotated30(benchmark::State& s) { imageRowBench(s, 3, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
// Same matrix as the rotated case; only the kind differs, so the two rates compare the placement
// methods directly.
void BM_ImageRowPrecise(benchmark::State& s) { imageRowBench(s, 3, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 3); }
void BM_ImageRowRotated30Into16(benchmark::State& s) { imageRowBench(s, 4, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
void BM_ImageRowUpright3Into16(benchmark::State& s) { imageRowBench(s, 4, 3, 0, 0, 3, 1); }
// Right-angle rows eight columns wide (each row's columns written whole).
void BM_ImageRowRightAngleWide(benchmark::State& s) { imageRowBench(s, 3, 0, 2, 8, 0, 2); }
void BM_ImageRowRightAngleWideInto16(benchmark::State& s) { imageRowBench(s, 4, 0, 2, 8, 0, 2); }
// The same into a 16-bit palette band, indices placed by the palette's painters.
void BM_PaletteImageRowRightAngleWide(benchmark::State& state) {
    gfxtest::TraceJob job;
    RawBand band(0, 0, 1275, 1650, 4);
    Shape clip({{0, {0, 1275}}}, 1650);
    const int32_t w = 400, rows = 64;
    std::vector<uint16_t> indices(static_cast<size_t>(w));
    for (int32_t i = 0; i < w; ++i) indices[size_t(i)] = uint16_t(i * 37);
    for (auto _ : state) {
        for (int32_t r = 0; r < rows; ++r) {
            // The same placement as the wide right-angle rows above, worked out by hand: the
            // origin is x = 600 - 4 - 256 = 340 and y = 400, so the image spans 512 columns and
            // 800 rows.
            const float m[6] = {0, 2, 8, 0, 600 - 4 - 8 * float(rows) / 2, 800 - float(w)};
            renderPal16ImageAxis(&band.band, clip.get(), r, m, 2, indices.data(), w);
        }
        benchmark::DoNotOptimize(band.memory.data());
    }
    // 16 is the area of one index, 2 down by 8 across; change it together with the matrix.
    state.counters["pixels/s"] = benchmark::Counter(16.0 * w * rows * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageRowUpright05)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowUpright1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowUpright3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowUpright8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowFlipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRightAngleLensWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRightAngleLensGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowPrecise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRotated30Into16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowUpright3Into16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRightAngleWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageRowRightAngleWideInto16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaletteImageRowRightAngleWide)->Unit(benchmark::kMillisecond);

// Image rows into the pixel formats: 32-bit pixels into 32-bit and 64-bit
// bands, 64-bit pixels into 64-bit bands; kind 3 takes the general placement.
void pixelRowBench(benchmark::State& state, uint32_t shift, bool deepSamples, float a, float b, float c, float d,
                   int kind) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    RawBand band(0, 0, 1275, 1650, shift);
    Shape clip({{0, {0, 1275}}}, 1650);
    const int32_t w = 400;
    std::vector<uint32_t> p32(static_cast<size_t>(w));
    std::vector<uint64_t> p64(static_cast<size_t>(w));
    // The 64-bit multiplier steps the four 16-bit lanes by 1, 3, 5 and 7; the largest value is 399
    // x 7 = 2793, so no lane carries into the next. The 32-bit product does carry between bytes
    // and may wrap, which is well defined for unsigned values.
    for (int32_t i = 0; i < w; ++i) p32[size_t(i)] = uint32_t(i) * 0x01030507u, p64[size_t(i)] = uint64_t(i) * 0x0001000300050007ull;
    const float m[6] = {a, b, c, d, 600 - (a * w + c) / 2, 800 - (b * w + d) / 2};
    const int32_t rows = 64;
    const bool general = kind == 0 || kind == 3;
    for (auto _ : state) {
        for (int32_t r = 0; r < rows; ++r) {
            float mr[6] = {m[0], m[1], m[2], m[3], m[4] - c * float(rows) / 2, m[5] - d * float(rows) / 2};
            // The band's depth is tested first, so deepSamples matters only for 64-bit bands,
            // where it chooses between 64-bit and 32-bit source pixels. The general calls take no
            // kind; the axis calls need it to tell upright (1) from right-angle (2).
            if (shift == 5 && general)
                renderPix32ImageGeneral(ctx, &band.band, clip.get(), r, mr, p32.data(), w, ~0ull);
            else if (shift == 5)
                renderPix32ImageAxis(ctx, &band.band, clip.get(), r, mr, kind, p32.data(), w, ~0u);
            else if (deepSamples && general)
                renderPix64ImageGeneral16(ctx, &band.band, clip.get(), r, mr, p64.data(), w, ~0u);
            else if (deepSamples)
                renderPix64ImageAxis16(ctx, &band.band, clip.get(), r, mr, kind, p64.data(), w, ~0u);
            else if (general)
                renderPix64ImageGeneral8(ctx, &band.band, clip.get(), r, mr, p32.data(), w, ~0u);
            else
                renderPix64ImageAxis8(ctx, &band.band, clip.get(), r, mr, kind, p32.data(), w, ~0u);
        }
        benchmark::DoNotOptimize(band.memory.data());
    }
    const double pixels = std::fabs(double(a) * d - double(b) * c) * w * rows;
    state.counters["pixels/s"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Pix32Upright05(benchmark::State& s) { pixelRowBench(s, 5, false, 0.5f, 0, 0, 0.5f, 1); }
void BM_Pix32Upright1(benchmark::State& s) { pixelRowBench(s, 5, false, 1, 0, 0, 1, 1); }
void BM_Pix32Upright3(benchmark::State& s) { pixelRowBench(s, 5, false, 3, 0, 0, 3, 1); }
void BM_Pix32Upright8(benchmark::State& s) { pixelRowBench(s, 5, false, 2.5f, 0, 0, 8, 1); }
void BM_Pix32Flipped(benchmark::State& s) { pixelRowBench(s, 5, false, 2, 0, 0, -2, 1); }
void BM_Pix32RightAngle(benchmark::State& s) { pixelRowBench(s, 5, false, 0, 2, 2, 0, 2); }
void BM_Pix32Rotated30(benchmark::State& s) { pixelRowBench(s, 5, false, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
// Kinds 0 and 3 lead to the same call here, so this does the same work as the rotated case, unlike
// the separation rows, where the kind is passed on.
void BM_Pix32Precise(benchmark::State& s) { pixelRowBench(s, 5, false, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 3); }
void BM_Pix64Upright3(benchmark::State& s) { pixelRowBench(s, 6, false, 3, 0, 0, 3, 1); }
void BM_Pix64Rotated30(benchmark::State& s) { pixelRowBench(s, 6, false, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
void BM_Pix64From16Upright3(benchmark::State& s) { pixelRowBench(s, 6, true, 3, 0, 0, 3, 1); }
void BM_Pix64From16RightAngle(benchmark::State& s) { pixelRowBench(s, 6, true, 0, 2, 2, 0, 2); }
void BM_Pix64From16Rotated30(benchmark::State& s) { pixelRowBench(s, 6, true, 2 * kCos30, 2 * kSin30, -2 * kSin30, 2 * kCos30, 0); }
BENCHMARK(BM_Pix32Upright05)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Upright1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Upright3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Upright8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Flipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32RightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Rotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix32Precise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix64Upright3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix64Rotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix64From16Upright3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix64From16RightAngle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pix64From16Rotated30)->Unit(benchmark::kMillisecond);

// Rows of 1000 pixels through each converter, 8-bit and 16-bit samples of the
// device families, with no tables (the identity).
void converterBench(benchmark::State& state, int which, int components, int bits) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    const int32_t w = 1000;
    std::vector<uint8_t> samples(size_t(w) * size_t(components) * size_t(bits / 8));
    // Filled byte by byte whatever the sample size, so a 16-bit sample is simply two neighbouring
    // bytes of the pattern.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 29 + 7);
    // Eight bytes a pixel hold four 16-bit components, the largest result among these converters,
    // so one size serves every case.
    std::vector<uint8_t> out(size_t(w) * 8);
    // Value initialisation zeroes every field, which is what leaves the tables absent; only the
    // family is then filled in, from the component count.
    ColourRecord colour{};
    colour.family = uint32_t(components);
    const int8_t order[4] = {0, 1, 2, 3};
    uint64_t mask;
    int32_t status;
    for (auto _ : state) {
        // Exactly one of the four tests holds for a given benchmark. For the separation case the
        // name lookup sits inside the timed loop and is part of the measured cost.
        if (which == 0) renderSamplesToCMYK(ctx, samples.data(), &colour, w, out.data(), order, &mask, bits);
        if (which == 1) renderSamplesToRGB(ctx, samples.data(), &colour, w, out.data(), order, &mask, bits);
        if (which == 2) renderSamplesToCMY(ctx, samples.data(), &colour, w, out.data(), order, &mask, bits);
        if (which == 3)
            renderSamplesToSeparation(ctx, &status, samples.data(), &colour, w, out.data(), nameSystem(ctx, SN_Gray), 2, bits);
        benchmark::DoNotOptimize(out.data());
    }
    // One iteration converts one row, so the iteration count is the row count.
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_ConvertRgbToCmyk8(benchmark::State& s) { converterBench(s, 0, 3, 8); }
void BM_ConvertRgbToCmyk16(benchmark::State& s) { converterBench(s, 0, 3, 16); }
void BM_ConvertCmykToRgb8(benchmark::State& s) { converterBench(s, 1, 4, 8); }
void BM_ConvertCmykToRgb16(benchmark::State& s) { converterBench(s, 1, 4, 16); }
void BM_ConvertCmykToCmy8(benchmark::State& s) { converterBench(s, 2, 4, 8); }
void BM_ConvertCmykToCmy16(benchmark::State& s) { converterBench(s, 2, 4, 16); }
void BM_ConvertRgbToGray8(benchmark::State& s) { converterBench(s, 3, 3, 8); }
void BM_ConvertRgbToGray16(benchmark::State& s) { converterBench(s, 3, 3, 16); }
// No unit is given for the converters, so times are printed in the library's default, nanoseconds;
// a single row is far shorter than the passes timed in milliseconds above.
BENCHMARK(BM_ConvertRgbToCmyk8);
BENCHMARK(BM_ConvertRgbToCmyk16);
BENCHMARK(BM_ConvertCmykToRgb8);
BENCHMARK(BM_ConvertCmykToRgb16);
BENCHMARK(BM_ConvertCmykToCmy8);
BENCHMARK(BM_ConvertCmykToCmy16);
BENCHMARK(BM_ConvertRgbToGray8);
BENCHMARK(BM_ConvertRgbToGray16);

// An image-heavy page: two RGB photographs (smooth 600 x 400 ramps), one rotated.
// An image-heavy page: two RGB photographs of 600 x 400 samples (a smooth
// row repeated, so that the page costs its placement, not its data procedure),
// one rotated.
const char* kImagePage =
    "/p 1800 string def 0 1 599 { /i exch def p i 3 mul i 255 mul 600 idiv put p i 3 mul 1 add i 7 mul 255 and put "
    "p i 3 mul 2 add 255 i 255 mul 600 idiv sub put } for "
    "/photo { gsave translate rotate scale 600 400 8 [600 0 0 400 0 0] {p} false 3 colorimage grestore } def "
    "300 200 0 150 450 photo 300 200 30 250 120 photo";

// photo takes its operands from the top of the stack down: position, angle, then size. At 150 dpi
// 300 x 200 points is 625 x about 417 pixels, so 600 x 400 samples are placed near one to one. The
// 1800-byte string is exactly one row of RGB, handed out 400 times per photograph.
void BM_ImagePagesThroughTheInterpreter(benchmark::State& state) {
    for (auto _ : state) {
        rastertest::BandPage page(bandKey(24, BR_THREE) | 1, 1275, 1650, 150);
        // Five pages share one start-up; the peer's file repeats the page five times as well, and
        // both rates use 5.0, so all of these change together.
        for (int i = 0; i < 5; ++i)
            if (!page.run(std::string(kImagePage) + " erasepage").empty()) state.SkipWithError("the page failed");
    }
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImagePagesThroughTheInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImagePagesThroughThePeer(benchmark::State& state) {
    const std::string file = "/tmp/raster_bench_images.ps";
    {
        std::ofstream f(file);
        for (int i = 0; i < 5; ++i) f << kImagePage << "\nshowpage\n";
    }
    // ppmraw gives 24-bit RGB, matching the interpreter's band, where the vector page used the
    // gray device.
    const std::string cmd = "gs -q -sDEVICE=ppmraw -r150 -g1275x1650 -dNumRenderingThreads=1 -dSAFER -dBATCH -dNOPAUSE -o /dev/null " + file + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(5.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImagePagesThroughThePeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
