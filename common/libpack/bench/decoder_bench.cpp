// Rows per second read from a 4000 x 3000 8-bit RGB image: through the PNG
// decoder (not interlaced, no alpha to analyse) and the TIFF decoder (LZW
// contiguous, uncompressed planar), and, in the same run, through libpng's
// and libtiff's own row reading of the same bytes held in memory; through
// PCL images stored, PackBits and delta-row compressed, and the delta rows
// cut into 30 bands of a composite.
#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dombase.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domcolorspace.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "pngpack.h"
#include "tiffpack.h"

using namespace KPL;

namespace {

constexpr uint32_t kWidth = 4000, kHeight = 3000;
using Bytes = std::vector<uint8_t>;

// A photograph-like image: smooth gradients with a little noise.
Bytes makeImage() {
    // 36,000,000 bytes, three per pixel, with no padding between rows; the encoders below rely on
    // that layout.
    Bytes px(size_t(kWidth) * kHeight * 3);
    // A fixed seed gives the same pixels in each run, so the sizes and timings of the encoded
    // files stay comparable.
    uint32_t seed = 51;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            uint8_t* p = &px[(size_t(y) * kWidth + x) * 3];
            // The top bits of the generator add noise of 0 to 15, 0 to 7 and 0 to 3 to the three
            // channels. Red can reach 249 + 15 = 264 at the right edge, which the cast wraps to 8.
            p[0] = uint8_t(x / 16 + (seed >> 28));
            p[1] = uint8_t(y / 12 + (seed >> 29));
            p[2] = uint8_t((x + y) / 28 + (seed >> 30));
        }
    return px;
}

// libpng's write callback: the io pointer is the Bytes given to png_set_write_fn, which must live
// until png_write_end has returned.
void appendBytes(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Nothing is buffered here, but a function is needed: with a null pointer libpng would use its
// default flush, which takes the io pointer for a FILE.
void noFlush(png_structp) {}

Bytes encodePNG(const Bytes& px) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, &px[size_t(y) * kWidth * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Writes through a temporary file and reads it back. mkstemp only reserves a unique name; its
// descriptor is closed because TIFFOpen opens the path itself.
Bytes encodeTIFF(const Bytes& px, bool planar) {
    char path[] = "/tmp/decoder_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    TIFF* t = TIFFOpen(path, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(planar ? COMPRESSION_NONE : COMPRESSION_LZW));
    // 3000 rows make 188 strips, the last with 8 rows; the planar file has that many for each of
    // its three planes.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
    Bytes row(kWidth * 3);
    if (planar) {
        // With separate planes a scanline holds one sample per pixel, so only the first 4000 bytes
        // of row are used, and each plane is written whole before the next.
        for (uint16_t s = 0; s < 3; ++s)
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) row[x] = px[(size_t(y) * kWidth + x) * 3 + s];
                TIFFWriteScanline(t, row.data(), y, s);
            }
    } else {
        for (uint32_t y = 0; y < kHeight; ++y) {
            // The row is copied because TIFFWriteScanline takes a writable buffer and may change
            // it while encoding, and px is still needed for the other files.
            std::memcpy(row.data(), &px[size_t(y) * kWidth * 3], row.size());
            TIFFWriteScanline(t, row.data(), y, 0);
        }
    }
    // Closing writes the pending strip and the directory, so it has to come before the file is
    // read back.
    TIFFClose(t);
    Bytes out;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(path);
    return out;
}

// PackBits: runs of three or more, literals between them.
void packBitsRow(const uint8_t* row, size_t n, Bytes& out) {
    size_t x = 0;
    while (x < n) {
        size_t run = 1;
        while (x + run < n && run < 128 && row[x + run] == row[x]) ++run;
        if (run >= 3) {
            // A run is coded as 257 minus its length and then the byte: 3 gives 254, 128 gives
            // 129. The bytes 7 7 7 1 2 become 254 7, then 1 1 2 for the two literals.
            out.push_back(uint8_t(257 - run));
            out.push_back(row[x]);
            x += run;
            continue;
        }
        // Literals stop at 128 bytes or where three equal bytes begin, which the next round codes
        // as a run. Their count is stored less one, 0 to 127.
        size_t end = x;
        while (end < n && end - x < 128 && !(end + 2 < n && row[end] == row[end + 1] && row[end] == row[end + 2])) ++end;
        if (end == x) end = x + 1;
        out.push_back(uint8_t(end - x - 1));
        out.insert(out.end(), row + x, row + end);
        x = end;
    }
}

// Delta rows: replacements of up to 8 bytes where the row differs from the one before.
void deltaRow(const uint8_t* seed, const uint8_t* row, size_t n, Bytes& out) {
    // The commands are gathered apart because their total length has to precede them.
    Bytes commands;
    size_t current = 0, x = 0;
    while (x < n) {
        if (row[x] == seed[x]) {
            ++x;
            continue;
        }
        size_t end = x;
        while (end < n && end - x < 8 && row[end] != seed[end]) ++end;
        size_t offset = x - current;
        // The upper three bits hold the replacement length less one, the lower five the offset
        // from the end of the last replacement. An offset of 31 or more stores 31 and continues in
        // extra bytes. Two changed bytes at offset 300 give 63, 255, 14 and then the two bytes, as
        // 31 + 255 + 14 = 300.
        commands.push_back(uint8_t(((end - x - 1) << 5) | std::min<size_t>(offset, 31)));
        if (offset >= 31) {
            for (offset -= 31; offset >= 255; offset -= 255) commands.push_back(255);
            // Written even when it is 0, since a byte below 255 is what ends the offset; an offset
            // of exactly 31 is followed by a 0.
            commands.push_back(uint8_t(offset));
        }
        commands.insert(commands.end(), row + x, row + end);
        current = x = end;
    }
    // The length goes low byte first. A row equal to its seed is just two zero bytes. A row of
    // 12000 changed bytes takes 1500 commands of 9 bytes, 13500 in all, which fits the 16 bits.
    out.push_back(uint8_t(commands.size()));
    out.push_back(uint8_t(commands.size() >> 8));
    out.insert(out.end(), commands.begin(), commands.end());
}

// Must divide kHeight evenly: 3000 / 30 gives bands of 100 rows. With 29 bands of 103 rows, the
// last rows would index a band past the end of the array.
constexpr uint32_t kBands = 30;

// Holds the encoded inputs for the benchmarks, all made from the same pixels.
struct Files {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    Bytes png, lzw, planar;
    Bytes pcl[3];  // stored, PackBits, delta rows
    Bytes bands[kBands];  // the delta rows in bands, each against the row above
    Files() {
        registerStreamClasses(factory.get());
        registerDOMClasses(factory.get());
        const Bytes px = makeImage();
        png = encodePNG(px);
        lzw = encodeTIFF(px, false);
        planar = encodeTIFF(px, true);
        const size_t n = size_t(kWidth) * 3;
        pcl[0] = px;
        const Bytes zero(n, 0);
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint8_t* row = &px[y * n];
            packBitsRow(row, n, pcl[1]);
            // The first row has no row above and is coded against zeros.
            deltaRow(y ? row - n : zero.data(), row, n, pcl[2]);
            // The seed is not reset at a band's start: row 100 opens band 1 but is coded against
            // row 99 in band 0. Joined in order, the bands are the same bytes as pcl[2], and a
            // later band needs the last row of the one before it.
            deltaRow(y ? row - n : zero.data(), row, n, bands[y / (kHeight / kBands)]);
        }
    }
};

// Built on the first call and kept until the program ends. The benchmarks call it before their
// timed loops, so the slow encoding is not measured.
Files& files() {
    static Files f;
    return f;
}

shared_ptr<IInputStream> memory(const Bytes& b) {
    return IInputStream::createFromMemory(files().factory.get(), b.data(), int32_t(b.size()), false, false);
}

// Reads the rows from top to bottom into one reused buffer, whose size the frame itself gives.
void readAll(benchmark::State& state, IImageFrame& frame) {
    Bytes row(frame.getRawBytesPerRow());
    for (uint32_t y = 0; y < frame.getHeight(); ++y) frame.readScanLine(row.data(), row.size());
    benchmark::DoNotOptimize(row.data());
    (void)state;
}

// Counts 3000 rows for each iteration, and the library divides by the measured time: 10 iterations
// in 2 seconds show as 15000 rows/s. Call it after the loop, when the iteration count is final.
void rowsCounter(benchmark::State& state) {
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kHeight, benchmark::Counter::kIsRate);
}

void BM_PNGDecoder(benchmark::State& state) {
    Files& f = files();
    for (auto _ : state) {
        // The decoder and frame are made anew in each iteration, so opening the file counts
        // towards the time, as it does in the libpng benchmark.
        shared_ptr<IImageDecoder> decoder;
        CPNGImageDecoder::create(decoder, f.factory.get(), memory(f.png), nullptr);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        readAll(state, *frame);
    }
    rowsCounter(state);
}

struct PNGSource {
    const Bytes* bytes;
    size_t at;
};
// libpng expects exactly n bytes. png_error does not return, so a short source never reaches the
// copy, and at never passes the size.
void readPNG(png_structp png, png_bytep out, size_t n) {
    auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
    if (n > s->bytes->size() - s->at) png_error(png, "short");
    std::memcpy(out, s->bytes->data() + s->at, n);
    s->at += n;
}

void BM_PNGLibpng(benchmark::State& state) {
    Files& f = files();
    Bytes row(kWidth * 3);
    for (auto _ : state) {
        PNGSource src{&f.png, 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &src, readPNG);
        png_read_info(png, info);
        // Reading stops after the last row without png_read_end, so chunks behind the image data
        // are not part of the time.
        for (uint32_t y = 0; y < kHeight; ++y) png_read_row(png, row.data(), nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(row.data());
    }
    rowsCounter(state);
}

void BM_TIFFDecoder(benchmark::State& state) {
    Files& f = files();
    // Argument 0 picks the LZW contiguous file, 1 the uncompressed planar one; the libtiff
    // benchmark uses the same numbering, so equal arguments compare.
    const Bytes& file = state.range(0) ? f.planar : f.lzw;
    for (auto _ : state) {
        shared_ptr<IImageDecoder> decoder;
        CTIFFImageDecoder::create(decoder, f.factory.get(), memory(file), 0, false);
        shared_ptr<IImageFrame> frame;
        decoder->getFrame(frame, 0);
        readAll(state, *frame);
    }
    rowsCounter(state);
}

// libtiff over the bytes in memory.
struct TIFFSource {
    const Bytes* bytes;
    toff_t at;
};
tsize_t tiffRead(thandle_t h, tdata_t out, tsize_t n) {
    auto* s = static_cast<TIFFSource*>(h);
    // A seek may land beyond the end, where the unsigned subtraction would wrap to a huge count;
    // there 0 bytes are left.
    const toff_t left = s->at < s->bytes->size() ? s->bytes->size() - s->at : 0;
    const tsize_t k = tsize_t(std::min<toff_t>(left, toff_t(n)));
    std::memcpy(out, s->bytes->data() + s->at, size_t(k));
    s->at += toff_t(k);
    return k;
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
// Follows lseek: the offset counts from the start, the current position or the end, and the new
// position is returned.
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TIFFSource*>(h);
    s->at = whence == SEEK_SET ? off : whence == SEEK_CUR ? s->at + off : s->bytes->size() + off;
    return s->at;
}
// Nothing to release: the source is on the benchmark's stack and the bytes belong to files().
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TIFFSource*>(h)->bytes->size(); }
// 0 says that mapping is not available, which keeps libtiff on the read callback.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

void BM_TIFFLibtiff(benchmark::State& state) {
    Files& f = files();
    const bool planar = state.range(0) != 0;
    const Bytes& file = planar ? f.planar : f.lzw;
    Bytes row(kWidth * 3);
    for (auto _ : state) {
        TIFFSource src{&file, 0};
        // The "m" in the mode turns off memory mapping, so the data passes through tiffRead.
        TIFF* t = TIFFClientOpen("bench", "rm", &src, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                 tiffUnmap);
        if (planar) {
            // The planar file takes 9000 scanline reads of 4000 bytes an iteration, still counted
            // as 3000 image rows. The planes are not merged into RGB pixels here.
            for (uint16_t s = 0; s < 3; ++s)
                for (uint32_t y = 0; y < kHeight; ++y) TIFFReadScanline(t, row.data(), y, s);
        } else {
            for (uint32_t y = 0; y < kHeight; ++y) TIFFReadScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(row.data());
    }
    rowsCounter(state);
}

shared_ptr<IDOMImage> pclImage(const Bytes& data, uint32_t height, int32_t compression) {
    Files& f = files();
    return IDOMPCLImage::create(f.factory.get(), memory(data), IDOMColorSpaceDeviceRGB::create(f.factory.get()), 8,
                                kWidth, height, 1, compression);
}

void BM_PCLDecoder(benchmark::State& state) {
    // The compression numbers in the order of Files::pcl, so that one argument selects both the
    // data and its matching code.
    const int32_t compressions[] = {0, 1, 3};
    const int32_t compression = compressions[state.range(0)];
    shared_ptr<IDOMImage> image = pclImage(files().pcl[state.range(0)], kHeight, compression);
    // The image is built once outside the loop; each iteration asks it for a frame and reads that
    // to the end.
    for (auto _ : state) readAll(state, *image->getImageFrame(files().factory.get()));
    rowsCounter(state);
}

void BM_PCLComposite(benchmark::State& state) {
    CKPLVector<shared_ptr<IDOMImage>> bands;
    // Each band is an image of 100 delta-coded rows. They are pushed from top to bottom, the order
    // in which their seed rows follow on.
    for (const Bytes& band : files().bands) bands.push_back(pclImage(band, kHeight / kBands, 3));
    shared_ptr<IDOMImage> image = IDOMCompositeImage::create(files().factory.get(), bands);
    for (auto _ : state) readAll(state, *image->getImageFrame(files().factory.get()));
    rowsCounter(state);
}

}  // namespace

// The argument is an index, not a compression number: 0 stored, 1 PackBits, 2 delta rows.
BENCHMARK(BM_PCLDecoder)->ArgName("stored-packbits-delta")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCLComposite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFDecoder)->ArgName("planar")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TIFFLibtiff)->ArgName("planar")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
