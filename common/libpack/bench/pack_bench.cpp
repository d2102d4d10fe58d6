// Milliseconds per rendered page written through the frame writers: a 1275 x
// 1650 RGB page (Letter at 150 dpi) to PNG (zlib level 6), TIFF (LZW, the
// tool's automatic choice for colour pages) and JPEG (quality 60, the tool's
// level 3). A second set weighs the PNG row filters on page-like content of
// several kinds, calling libpng directly; the "bytes" counter is the file size.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "domimageproperties.h"
#include "jpegpack.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "pngpack.h"
#include "tiffpack.h"

using namespace KPL;

namespace {

// Times page encoding and reports file sizes. makePage paints a synthetic page from fixed seeds,
// so repeated runs compress the same samples and their byte counts can be compared. writePage
// sends that page through one of three encoders reached by a common function pointer, while
// BM_PNGFilter drives libpng itself and just counts the output. Both build the page ahead of the
// timed loop. Benchmark arguments are cast straight to Content, so the order of its enumerators is
// part of the benchmark interface.
constexpr uint32_t kWidth = 1275, kHeight = 1650;

// Kinds of page content: text on white paper; text with a photograph and a
// shaded box; a full-page photograph; full-page smooth shadings.
enum class Content { Text, Mixed, Photo, Shading };

// The ink coverage (0..1) of a pseudo-letter at (u, v) in its 0..1 em box:
// letters are made of stems, bars, bowls and diagonals chosen by the code.
double glyphCoverage(uint32_t code, double u, double v) {
    // Distances are in em units: ink reaches 0.06 either side of a centre line, so a stroke is
    // 0.12 wide. The result is 0 or 1; grey edges come from makePage averaging 16 samples a pixel.
    auto stroke = [](double d) { return d < 0.06 ? 1.0 : 0.0; };
    double ink = 0;
    if (code & 1) ink = std::max(ink, stroke(std::abs(u - 0.15)));                                   // left stem
    if (code & 2) ink = std::max(ink, stroke(std::abs(u - 0.75)) * (v > 0.35 ? 1.0 : 0.0));         // right stem
    if (code & 4) ink = std::max(ink, stroke(std::abs(v - 0.55)) * (u > 0.1 && u < 0.8 ? 1.0 : 0.0)); // bar
    if (code & 8) {                                                                                   // bowl
        // r is 1 on the ellipse; scaling |r - 1| by 0.3 brings it back to em units, which inks r
        // from about 0.8 to 1.2.
        const double r = std::hypot((u - 0.45) / 0.32, (v - 0.65) / 0.3);
        ink = std::max(ink, stroke(std::abs(r - 1.0) * 0.3));
    }
    // The centre line runs from u = 0.8 at v = 0 to u = 0.1 at v = 1; the factor 0.8 turns the
    // horizontal distance into roughly the perpendicular one.
    if (code & 16) ink = std::max(ink, stroke(std::abs((u - 0.1) - (1.0 - v) * 0.7) * 0.8));         // diagonal
    if (code & 32) ink = std::max(ink, stroke(std::abs(v - 0.95)) * (u < 0.8 ? 1.0 : 0.0));           // base bar
    return ink;
}

// A page as a renderer leaves it, channels samples of bytesPerSample each.
std::vector<uint8_t> makePage(Content kind, int channels, int bytesPerSample) {
    std::vector<uint8_t> page(size_t(kWidth) * kHeight * channels * bytesPerSample, 0xFF);
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps, so the seed fixes the whole sequence; the upper 16 bits are
    // handed out, 0 to 65535.
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    auto put = [&](uint32_t x, uint32_t y, const double* v) {
        uint8_t* p = &page[(size_t(y) * kWidth + x) * channels * bytesPerSample];
        for (int c = 0; c < channels; ++c) {
            // Rounds to nearest: 0.5 becomes 128 at 8 bits and 32768 at 16 bits, stored as 0x80
            // 0x00, the high byte first as PNG expects it.
            const uint32_t s = uint32_t(std::lround(std::clamp(v[c], 0.0, 1.0) * (bytesPerSample == 2 ? 65535 : 255)));
            if (bytesPerSample == 2) {
                p[2 * c] = uint8_t(s >> 8);
                p[2 * c + 1] = uint8_t(s);
            } else {
                p[c] = uint8_t(s);
            }
        }
    };
    // The waves stay between 0.15 and 0.85 and the noise adds at most 10/255 either way, so
    // nothing is clamped. The noise is what keeps neighbouring samples from being predicted
    // exactly.
    auto photo = [&](uint32_t x, uint32_t y, double* v) {
        for (int c = 0; c < channels; ++c)
            v[c] = 0.5 + 0.35 * std::sin(x * 0.011 * (c + 1) + y * 0.007) * std::cos(y * 0.013 - c) +
                   (int(rnd() % 21) - 10) / 255.0;
    };
    // Noise-free ramps: across, down, then outward from (600, 800). The farthest corner is about
    // 1084 away, giving 0.2 + 0.6 * 1.084 = 0.85.
    auto shading = [&](uint32_t x, uint32_t y, double* v) {
        for (int c = 0; c < channels; ++c)
            v[c] = 0.2 + 0.6 * (c == 0 ? x / double(kWidth) : c == 1 ? y / double(kHeight)
                                                                     : std::hypot(x - 600.0, y - 800.0) / 1000.0);
    };
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            double v[4];
            if (kind == Content::Photo || (kind == Content::Mixed && y >= 700 && y < 1100 && x >= 150 && x < 800)) {
                photo(x, y, v);
                put(x, y, v);
            } else if (kind == Content::Shading ||
                       (kind == Content::Mixed && y >= 700 && y < 1100 && x >= 850 && x < 1125)) {
                shading(x, y, v);
                put(x, y, v);
            }
        }
    }
    if (kind == Content::Photo || kind == Content::Shading) return page;
    // Text: 11-point lines (23 px at 150 dpi) of 14-px letters, 4x4 samples a pixel.
    const double em = 16;
    // The last line starts at row 150 + 57 * 23 = 1461 and its letters end 16 rows on, so the rows
    // below need no bounds test.
    for (uint32_t line = 0; line < 58; ++line) {
        const uint32_t top = 150 + line * 23;
        if (kind == Content::Mixed && top + 23 > 690 && top < 1110) continue;
        // Reseeding makes a line's text independent of the photo noise and of skipped lines, so it
        // has the same letters on Text and Mixed pages.
        seed = 777 + line;
        double pen = 150;
        const bool heading = line % 9 == 0;
        while (pen < kWidth - 170) {
            if (rnd() % 6 == 0) {
                pen += em * 0.35;  // a word space
                continue;
            }
            // 1 to 63: code 0 has no strokes and would leave a blank letter.
            const uint32_t code = 1 + rnd() % 63;
            const double advance = em * (0.45 + (rnd() % 30) / 100.0);
            for (uint32_t py = top; py < top + uint32_t(em); ++py)
                for (uint32_t px = uint32_t(pen); px < uint32_t(pen + advance) + 1 && px < kWidth; ++px) {
                    double cover = 0;
                    for (int sy = 0; sy < 4; ++sy)
                        for (int sx = 0; sx < 4; ++sx)
                            cover += glyphCoverage(code, (px + (sx + 0.5) / 4 - pen) / advance,
                                                   (py + (sy + 0.5) / 4 - top) / em);
                    cover /= 16;
                    // A letter's range can take in the edge pixel of the letter before it, so
                    // uninked pixels must be left as they are.
                    if (cover <= 0) continue;
                    double v[4];
                    // Full cover gives 0.1 in each channel, but 0.8 in a heading's first channel:
                    // reddish in RGB, light grey on a gray page.
                    for (int c = 0; c < channels; ++c) v[c] = 1.0 - cover * (heading && c == 0 ? 0.2 : 0.9);
                    put(px, py, v);
                }
            pen += advance;
        }
    }
    return page;
}

// factory is declared first, so it is built before, and destroyed after, the session and colour
// space made with it.
struct Bench {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    shared_ptr<ISession> session;
    shared_ptr<IDOMColorSpace> rgb;
    Bench() {
        registerStreamClasses(factory.get());
        registerDOMClasses(factory.get());
        rgb = IDOMColorSpaceDeviceRGB::create(factory.get());
        session = createSession(factory.get());
        session->setTempStore(IKPLTempStore::create(factory.get(), "/tmp", CTempStoreSettings()));
    }
};

using Maker = void (*)(shared_ptr<IImageEncoder>&, const shared_ptr<ISession>&, const shared_ptr<IOutputStream>&,
                       const shared_ptr<IDOMImageProperties>&);

void writePage(benchmark::State& state, Maker make, const std::map<std::u16string, std::u16string>& settings,
               Content kind) {
    Bench b;
    const std::vector<uint8_t> page = makePage(kind, 3, 1);
    shared_ptr<IDOMImageProperties> props;
    CDOMImageProperties::create(props);
    for (const auto& [k, v] : settings) props->setString(kplStr(k), kplStr(v));
    size_t bytes = 0;
    for (auto _ : state) {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(b.factory.get());
        shared_ptr<IImageEncoder> encoder;
        make(encoder, b.session, out, props);
        shared_ptr<IImageFrameWriter> w;
        encoder->createFrameWriter(w);
        // The geometry is complete before beginWriting; rows then follow top to bottom, 1275 * 3 =
        // 3825 bytes apart.
        w->setWidth(kWidth);
        w->setHeight(kHeight);
        w->setBPC(8);
        w->setExtraChannelType(0);
        w->setXResolution(150);
        w->setYResolution(150);
        w->setColorSpace(b.rgb);
        w->beginWriting();
        for (uint32_t y = 0; y < kHeight; ++y) w->writeScanLine(page.data() + size_t(y) * kWidth * 3);
        w->flush();
        // Both are released before the size is read, so anything written on their destruction
        // would be counted too. Creation and teardown are part of the measured time.
        w.reset();
        encoder.reset();
        bytes = out->size();
    }
    state.counters["bytes"] = double(bytes);
}

void BM_PagePNG(benchmark::State& state) { writePage(state, &CPNGImageEncoder::create, {}, Content(state.range(0))); }
void BM_PageTIFF(benchmark::State& state) {
    writePage(state, &CTIFFImageEncoder::create,
              {{u"compressionFormat", u"COMPRESSION_LZW"}, {u"prediction", u"PREDICTOR_NONE"}}, Content(state.range(0)));
}
void BM_PageJPEG(benchmark::State& state) {
    writePage(state, &CJPEGImageEncoder::create, {{u"jpegQuality", u"60"}}, Content(state.range(0)));
}
BENCHMARK(BM_PagePNG)->ArgName("content")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageTIFF)->ArgName("content")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageJPEG)->ArgName("content")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// --- PNG row filters -------------------------------------------------------------------

struct Sink {
    size_t bytes = 0;
};
// Drops the data, so no storage cost enters the timing, and adds up the lengths to the file size.
void sinkWrite(png_structp png, png_bytep, size_t n) { static_cast<Sink*>(png_get_io_ptr(png))->bytes += n; }
// Empty but needed: given a null flush function, libpng uses its own, which takes the io pointer
// for a FILE*, and here it is a Sink.
void sinkFlush(png_structp) {}

// args: content kind, channels (1 gray, 3 RGB), bytes per sample, filter (0 libpng's
// adaptive choice, else a PNG_FILTER_* bit).
void BM_PNGFilter(benchmark::State& state) {
    const Content kind = Content(state.range(0));
    const int channels = int(state.range(1)), bps = int(state.range(2));
    const int filter = int(state.range(3));
    const std::vector<uint8_t> page = makePage(kind, channels, bps);
    const size_t rowBytes = size_t(kWidth) * channels * bps;
    Sink sink;
    for (auto _ : state) {
        // Zeroed each time round, so the counter reports one file and not the sum of the
        // iterations.
        sink.bytes = 0;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &sink, sinkWrite, sinkFlush);
        png_set_compression_level(png, 6);
        // PNG_FILTER_NONE is itself a non-zero bit, which leaves 0 free to mean that libpng's
        // default stays.
        if (filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
        png_set_IHDR(png, info, kWidth, kHeight, 8 * bps, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, page.data() + y * rowBytes);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
    }
    state.counters["bytes"] = double(sink.bytes);
}
// Registers 5 filters over 4 contents in 8-bit RGB, the mixed page in gray, and the 4 contents in
// 16-bit RGB: 20 + 5 + 20 = 45 runs.
void filterArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"content", "channels", "bytes", "filter"});
    const int filters[] = {0, PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH};
    for (int content : {0, 1, 2, 3})
        for (int f : filters) b->Args({content, 3, 1, f});
    for (int f : filters) b->Args({1, 1, 1, f});  // a gray page
    for (int content : {0, 1, 2, 3})
        for (int f : filters) b->Args({content, 3, 2, f});  // 16-bit RGB
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PNGFilter)->Apply(filterArgs);

}  // namespace
