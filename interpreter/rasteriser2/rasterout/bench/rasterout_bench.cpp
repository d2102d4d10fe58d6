// Megabytes of raster a second written by each writer and compression, for a
// letter page at 150 dpi (1275 x 1650) in 1, 8, 24 and 32 bits per pixel,
// into the RAM device. The built-in TIFF writer and the libtiff writer run
// side by side at the same compression (none, PackBits, LZW).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "filters.h"
#include "rasterout.h"
#include "vmdevicekinds.h"
#include "vmembed.h"

namespace {

// Registers one benchmark for each pairing of writer and depth while static objects are set up,
// and runs them against one shared interpreter context. A run builds a synthetic band, selects a
// writer by format name, then repeats begin page, write rows from the top band down, and end page.
// The writer is selected once outside the timed loop and released after it, so only page work is
// measured.
constexpr int32_t kWidth = 1275, kHeight = 1650, kBandRows = 128;

// The static local is built on the first call and then shared by every benchmark, so the filters
// and devices are set up once. The device table is static too and outlives the lambda.
VmContext* context() {
    static VmContext* ctx = [] {
        filterInstall();
        rasterOutRegister();
        VmInitParams p{};
        vmInitialise(&p);
        VmContext* c = vmCreateContext(nullptr, nullptr, nullptr);
        static const IODevice devices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                           {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        vmStart(c, devices);
        vmSendInput(c, "", 0);
        return c;
    }();
    return ctx;
}

// A page of text-like runs on a smooth background, as band cells of the depth.
std::vector<uint8_t> page(int bits, int32_t* stride) {
    // In the band a 24-bit pixel takes a 32-bit cell, so its stride is 1275 * 4 = 5100 bytes; at 1
    // bit it is 1275 bits rounded up to 160 bytes.
    const int64_t cell = bits == 24 ? 32 : bits;
    *stride = int32_t((int64_t(kWidth) * cell + 7) / 8);
    std::vector<uint8_t> b(size_t(*stride) * kHeight);
    // The fixed seed gives the same bytes on every run, so writers at one depth compress identical
    // data.
    uint32_t x = 7;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t i = 0; i < *stride; ++i) {
            x = x * 1664525u + 1013904223u;
            // Ink covers 12 rows of every 36 and, in those, 15 bytes of every 20. Ink bytes are
            // noise from 0 to 15; the background stays within 200 to 239.
            const bool ink = (y / 12) % 3 == 0 && (i / 5) % 4 != 0;
            b[size_t(y) * size_t(*stride) + size_t(i)] = uint8_t(ink ? (x >> 28) : 200 + (i + y) / 64 % 40);
        }
    return b;
}

void writePage(benchmark::State& state, const char* format, int bits) {
    VmContext* ctx = context();
    int32_t stride;
    std::vector<uint8_t> band = page(bits, &stride);
    uint8_t* line0 = band.data() + size_t(stride) * (kHeight - 1);
    const std::string options = std::string(";format=") + format;
    void* writer = nullptr;
    if (rasterWriterSelect(ctx, format, options.c_str(), &writer)) {
        state.SkipWithError("no writer");
        return;
    }
    for (auto _ : state) {
        void* p = nullptr;
        int e = rasterWriterBeginPage(ctx, writer, &p, "%%ram%%bench", 1, nullptr, nullptr, kWidth, kHeight, bits,
                                      150, 150);
        // The first band is rows 1522 to 1649; after twelve full bands the last one holds the
        // remaining 114 rows, starting at row 0.
        for (int32_t top = kHeight; !e && top > 0; top -= kBandRows) {
            const int32_t first = top > kBandRows ? top - kBandRows : 0;
            e = rasterWriterWriteRows(ctx, writer, p, line0, first, top - first, stride);
        }
        if (!e) e = rasterWriterEndPage(ctx, writer, &p);
        if (e) {
            rasterWriterAbort(ctx, writer, &p);
            state.SkipWithError("the page failed");
            break;
        }
    }
    rasterWriterRelease(ctx, &writer);
    // Throughput counts packed rows, not band cells: 3825 bytes a row at 24 bits, although the
    // band holds 5100.
    const int64_t packed = (int64_t(kWidth) * bits + 7) / 8 * kHeight;
    state.SetBytesProcessed(int64_t(state.iterations()) * packed);
}

const bool registered = [] {
    struct Row {
        const char* name;
        const char* format;
        bool oneBitOnly;
    };
    const Row rows[] = {
        {"tiff/none", "tiff", false},
        {"libtiff/none", "libtiff", false},
        {"tiff/packbits", "tiffpackbits", false},
        {"libtiff/packbits", "libtiff=cp", false},
        {"tiff/lzw", "tifflzw", false},
        {"libtiff/lzw", "libtiff=cl", false},
        {"libtiff/lzw-predictor2", "libtiff=cl:2", false},
        {"libtiff/deflate", "libtiff=cz", false},
        {"tiff/g3", "tiffg3", true},
        {"tiff/g4", "tiffg4", true},
        {"pdfraster/flate", "pdfraster", false},
        {"pdfraster/lzw", "pdfrasterlzw", false},
        {"orvoraw", "orvoraw", false},
        {"jfif", "jfif", false},
    };
    for (const Row& r : rows)
        for (const int bits : {1, 8, 24, 32}) {
            if (r.oneBitOnly && bits != 1) continue;
            if (std::strcmp(r.format, "jfif") == 0 && bits == 1) continue;
            if (std::strcmp(r.format, "libtiff=cl:2") == 0 && bits == 1) continue;
            const std::string name = std::string(r.name) + "/" + std::to_string(bits) + "bit";
            // The lambda runs after the table is gone, so it captures the pointer to the string
            // literal, not the row.
            const char* format = r.format;
            benchmark::RegisterBenchmark(name.c_str(), [format, bits](benchmark::State& s) { writePage(s, format, bits); })
                ->Unit(benchmark::kMillisecond);
        }
    return true;
}();

}  // namespace
