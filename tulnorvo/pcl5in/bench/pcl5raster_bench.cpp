// PCL5 raster rows decoded per second for a full Letter page at 600 dpi
// (5100 pixels, 6600 rows), 1-bit and 24-bit, in methods 0, 2, 3 and 5 (an
// adaptive block of PackBits rows per 64 rows); and the same page's pixels
// through the device's image store, with the bytes the store holds; and the
// page as a whole job (source transparency on, as by default) read, drawn
// and handed out through the input, flattener included. Items are rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvodevice.h"
#include "pcl5input.h"
#include "pcl5rasterrow.h"
#include "tulnorvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Measures row decoding, image storage and a whole raster job on one synthetic page. The page and
// its encoded forms are built before the timed loops, so the encoders' cost stays out of the
// results. The encoders must match what the decoders expect, above all in the seed row, which
// starts as zeros on both sides and then follows the previous row.
constexpr size_t kWidth = 5100, kRows = 6600;

// Two or more equal bytes become a header of 257 - n and the byte; other bytes go out as a header
// of count - 1 and the bytes themselves. So 5, 5, 5, 1, 2 becomes 254, 5, 1, 1, 2. Both kinds stop
// at 128 bytes, so the header value 128 is not produced.
Bytes packBits(const Bytes& row) {
    Bytes out;
    for (size_t i = 0; i < row.size();) {
        size_t n = 1;
        while (i + n < row.size() && n < 128 && row[i + n] == row[i]) ++n;
        if (n >= 2) {
            out.push_back(uint8_t(257 - n));
            out.push_back(row[i]);
            i += n;
            continue;
        }
        size_t j = i + 1;
        while (j < row.size() && j - i < 128 && !(j + 1 < row.size() && row[j + 1] == row[j])) ++j;
        out.push_back(uint8_t(j - i - 1));
        out.insert(out.end(), row.begin() + long(i), row.begin() + long(j));
        i = j;
    }
    return out;
}

// A page of runs that move from row to row, with a few changed bytes per row.
std::vector<Bytes> page(size_t rowBytes) {
    std::vector<Bytes> rows(kRows, Bytes(rowBytes, 0));
    // The division of y is whole, so eight rows in a row are equal, and then the pattern moves one
    // byte to the left. Equal rows give an empty delta, which makes most rows of method 3 nearly
    // free.
    for (size_t y = 0; y < kRows; ++y)
        for (size_t x = 0; x < rowBytes; ++x) rows[y][x] = ((x + y / 8) / 24) % 3 == 0 ? uint8_t(0xFF) : uint8_t(x * 7);
    return rows;
}

// Both rows must have the same length. A command holds the count of replaced bytes less one in its
// top three bits, hence at most 8 bytes, and the distance from the end of the last replacement in
// the low five.
Bytes delta(const Bytes& seed, const Bytes& row) {
    Bytes out;
    size_t last = 0;
    for (size_t i = 0; i < row.size();) {
        if (row[i] == seed[i]) {
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < row.size() && n < 8 && row[i + n] != seed[i + n]) ++n;
        size_t offset = i - last;
        if (offset < 31) {
            out.push_back(uint8_t(((n - 1) << 5) | offset));
        } else {
            out.push_back(uint8_t(((n - 1) << 5) | 31));
            // A distance of 31 or more goes on in further bytes until one is below 255. Distance
            // 40 gives 31 in the command and then 9; distance 286 gives 31, 255 and 0, where the
            // closing 0 is needed to end the series.
            for (offset -= 31; offset >= 255; offset -= 255) out.push_back(255);
            out.push_back(uint8_t(offset));
        }
        out.insert(out.end(), row.begin() + long(i), row.begin() + long(i + n));
        i += n;
        last = i;
    }
    return out;
}

void BM_Rows(benchmark::State& state) {
    const int32_t method = int32_t(state.range(0));
    const size_t rowBytes = state.range(1) == 1 ? (kWidth + 7) / 8 : kWidth * 3;
    const std::vector<Bytes> rows = page(rowBytes);
    std::vector<Bytes> data;
    if (method == 5) {
        for (size_t y = 0; y < kRows; y += 64) {
            Bytes block;
            for (size_t k = y; k < std::min(kRows, y + 64); ++k) {
                const Bytes packed = packBits(rows[k]);
                // Each row in a block starts with its method, 2, and a two-byte length, high byte
                // first. A packed row of 15300 bytes still fits in that length.
                block.push_back(2);
                block.push_back(uint8_t(packed.size() >> 8));
                block.push_back(uint8_t(packed.size()));
                block.insert(block.end(), packed.begin(), packed.end());
            }
            data.push_back(block);
        }
    } else {
        Bytes seed(rowBytes, 0);
        for (const Bytes& row : rows) {
            data.push_back(method == 0 ? row : method == 2 ? packBits(row) : delta(seed, row));
            // Each row is encoded against the one before it, so the rows must be decoded in this
            // same order.
            seed = row;
        }
    }
    uint64_t bytes = 0;
    for (const Bytes& d : data) bytes += d.size();
    Bytes row;
    for (auto _ : state) {
        // Back to zeros on each pass, since the first delta was made against a zero row and the
        // buffer still holds the last row of the previous pass.
        row.assign(rowBytes, 0);
        size_t produced = 0;
        for (const Bytes& d : data) {
            if (method == 5)
                TulnOrvo::pcl5DecodeAdaptive(d.data(), d.size(), row, rowBytes, [&](const Bytes& r, size_t) {
                    benchmark::DoNotOptimize(r.data());
                    ++produced;
                    return true;
                });
            else
                benchmark::DoNotOptimize(TulnOrvo::pcl5DecodeRow(method, d.data(), d.size(), row, rowBytes)), ++produced;
        }
        // This matters for method 5, where the decoder reports the rows itself and may stop early;
        // in the other methods each call counts as one row.
        if (produced != kRows) state.SkipWithError("row count");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
    state.counters["data_bytes"] = double(bytes);
}
BENCHMARK(BM_Rows)->ArgsProduct({{0, 2, 3, 5}, {1, 24}})->Unit(benchmark::kMillisecond);

void BM_ImageStore(benchmark::State& state) {
    const size_t bits = size_t(state.range(0));
    const size_t rowBytes = (kWidth * bits + 7) / 8;
    const std::vector<Bytes> rows = page(rowBytes);
    Bytes pixels;
    pixels.reserve(rowBytes * kRows);
    for (const Bytes& row : rows) pixels.insert(pixels.end(), row.begin(), row.end());
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    uint64_t stored = 0;
    for (auto _ : state) {
        // A new device for each pass, so no pass finds the pixels of an earlier one in its store.
        TulnOrvo::COrvoDevice device(root.get());
        benchmark::DoNotOptimize(device.storeImageData(pixels.data(), pixels.size()));
        stored = device.storedImageBytes();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
    state.counters["pixel_bytes"] = double(pixels.size());
    state.counters["store_bytes"] = double(stored);
}
BENCHMARK(BM_ImageStore)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_TransparentRasterPage(benchmark::State& state) {
    const size_t bits = size_t(state.range(0));
    const size_t rowBytes = (kWidth * bits + 7) / 8;
    const std::vector<Bytes> rows = page(rowBytes);
    const std::string E = "\x1b";
    std::string job = E + "*t600R" + E + "*r" + std::to_string(kWidth) + "S" + E + "*r" + std::to_string(kRows) + "T";
    // The length is given because the data holds zero bytes, at which a plain string literal would
    // end.
    if (bits == 24) job += E + "*v6W" + std::string("\0\3\0\x08\x08\x08", 6);
    // Resolution, size and pixel format are all set before the raster starts here; the rows then
    // follow in method 2.
    job += E + "*p0x0Y" + E + "*r1A" + E + "*b2M";
    for (const Bytes& row : rows) {
        const Bytes packed = packBits(row);
        job += E + "*b" + std::to_string(packed.size()) + "W" + std::string(packed.begin(), packed.end());
    }
    // Ends the raster, and the form feed then ejects the page.
    job += E + "*rB\f";
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    for (auto _ : state) {
        // A new input for each pass, so the job is read and drawn afresh each time.
        KPL::shared_ptr<TulnOrvo::CPcl5Input> input = TulnOrvo::CPcl5Input::create(root, nullptr);
        KPL::shared_ptr<KPL::IInputStream> stream =
            KPL::IInputStream::createFromMemory(root.get(), job.data(), int32_t(job.size()), false, false);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = input->open(stream)->getDocument(0)->getPage(0)->getContent();
        if (!content) state.SkipWithError("no page");
        benchmark::DoNotOptimize(content.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
    state.counters["job_bytes"] = double(job.size());
}
// The count is fixed at three passes, in place of letting the library choose one by running time.
BENCHMARK(BM_TransparentRasterPage)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
