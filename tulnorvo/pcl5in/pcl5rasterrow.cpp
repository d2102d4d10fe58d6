// PCL5 raster row decoding (see pcl5rasterrow.h).
#include "pcl5rasterrow.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kplerror.h"
#include "pcl5env.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Copies as much of the transfer as the row holds. Bytes past the row are dropped, and a short
// transfer leaves the tail at the zeros pcl5DecodeRow put there.
size_t unencoded(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    const size_t k = std::min(n, r);
    if (k) std::memcpy(row.data(), d, k);
    return k;
}

// Data comes in pairs, a count less one and a value: 02 FF writes three FF bytes. A last byte
// without its partner is ignored, and a run past the row's end is cut to the space left.
size_t runLength(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0;
    for (size_t k = 0; k + 1 < n && pos < r; k += 2) {
        const size_t count = std::min<size_t>(size_t(d[k]) + 1, r - pos);
        std::memset(row.data() + pos, d[k + 1], count);
        pos += count;
    }
    return pos;
}

// A control byte below 128 copies the next c + 1 bytes, one above 128 repeats the next byte 257 -
// c times (FE gives 3 copies), and 128 itself is skipped without output.
size_t packBits(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0;
    for (size_t k = 0; k < n && pos < r;) {
        const uint8_t c = d[k++];
        if (k >= n) break;  // a control byte that ends the transfer ends the row
        if (c < 128) {
            const size_t count = std::min<size_t>({size_t(c) + 1, n - k, r - pos});
            std::memcpy(row.data() + pos, d + k, count);
            pos += count;
            // Moves on by the full literal length even when the copy was cut short; k may then
            // pass n, which ends the loop.
            k += size_t(c) + 1;
        } else if (c > 128) {
            const size_t count = std::min<size_t>(257 - size_t(c), r - pos);
            std::memset(row.data() + pos, d[k++], count);
            pos += count;
        }
    }
    return pos;
}

// Changes the seed row in place: bytes an offset steps over keep their value from the row before.
// Each command's top three bits hold the replacement count less one and its low five bits the
// offset from the end of the previous replacement.
size_t deltaRow(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0, extent = 0;
    for (size_t k = 0; k < n;) {
        const uint8_t command = d[k++];
        const size_t count = (command >> 5) + 1;
        size_t offset = command & 0x1F;
        // An offset of 31 goes on in the following bytes, up to and including the first that is
        // not 255. So 3F FF 02 replaces 2 bytes at offset 31 + 255 + 2 = 288.
        if (offset == 31) {
            while (k < n) {
                const uint8_t more = d[k++];
                offset += more;
                if (more != 255) break;
            }
        }
        if (k >= n) break;  // the command used up the transfer
        pos += offset;
        if (pos >= r) break;
        const size_t replace = std::min({count, n - k, r - pos});
        std::memcpy(row.data() + pos, d + k, replace);
        k += replace;
        pos += replace;
        // Seed bytes stepped over before this replacement count as covered too.
        extent = pos;
        if (pos >= r) break;
    }
    return extent;
}

}  // namespace

size_t pcl5DecodeRow(int32_t method, const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes) {
    // The resize keeps the old contents, which are the seed, and adds zeros if the row grows. The
    // other methods start from a cleared row, so nothing of the previous row shows through. Delta
    // data of no bytes therefore repeats the seed row.
    if (method == 3) {
        row.resize(rowBytes, 0);
        return deltaRow(data, size, row, rowBytes);
    }
    row.assign(rowBytes, 0);
    switch (method) {
    case 0: return unencoded(data, size, row, rowBytes);
    case 1: return runLength(data, size, row, rowBytes);
    case 2: return packBits(data, size, row, rowBytes);
    default: return 0;
    }
}

size_t pcl5DecodeAdaptive(const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes,
                          const std::function<bool(const std::vector<uint8_t>& row, size_t extent)>& emit) {
    // The row is carried through the whole block, so a delta entry builds on whatever the entry
    // before it left, even one of another method.
    row.resize(rowBytes, 0);
    if (size == 0) {
        std::fill(row.begin(), row.end(), 0);
        emit(row, 0);
        return 0;
    }
    size_t extent = 0;
    // An entry needs its three header bytes; a shorter remainder ends the block.
    for (size_t k = 0; k + 3 <= size;) {
        const uint8_t command = data[k];
        const size_t value = (size_t(data[k + 1]) << 8) | data[k + 2];
        k += 3;
        if (command <= 3) {
            // A length larger than the rest of the block is cut to what is there, and a length of
            // 0 still emits one row.
            const size_t n = std::min(value, size - k);
            extent = std::max(extent, pcl5DecodeRow(command, data + k, n, row, rowBytes));
            k += n;
            if (!emit(row, extent)) return extent;
        } else if (command == 4 || command == 5) {
            // The clearing also resets the seed, so a delta row after blank rows starts from
            // zeros. 04 00 02 emits two blank rows; with a value of 0 nothing is emitted but the
            // row is still cleared.
            if (command == 4) std::fill(row.begin(), row.end(), 0);
            for (size_t i = 0; i < value; ++i)
                if (!emit(row, extent)) return extent;
        } else {
            std::fill(row.begin(), row.end(), 0);
            return extent;
        }
    }
    return extent;
}

}  // namespace TulnOrvo

namespace TulnOrvo {

namespace {

const char* const kRasterPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5raster";

// Callers carry on as if the failed check held, so this must never return.
[[noreturn]] void rasterFail(const char* message, int line) { pcl5Fail(message, kRasterPlace, line); }

}  // namespace

std::unique_ptr<Pcl5RasterReader> raster_create_read_context(const RasterGraphicsInfo& info, int32_t readerMode,
                                                             int32_t pending) {
    if (readerMode < 0 || readerMode > 2) rasterFail("Invalid reader_mode when creating read context.", __LINE__);
    if (info.effWidth == RasterGraphicsInfo::kNotComputed) rasterFail("Should have a valid source width by now", __LINE__);
    if (info.effHeight == RasterGraphicsInfo::kNotComputed)
        rasterFail("Should have a valid source height by now", __LINE__);
    if (info.bitsPerIndex == 0) rasterFail("corrupt bits per index", __LINE__);
    const int32_t encoding = info.pixelEncoding;
    if (encoding == 0 && info.packedDepth == 0) rasterFail("corrupt ps bits per index", __LINE__);
    // By-plane encodings keep one bit per pixel in each plane row and need the merged row; for
    // others plane row 0 already has the merged layout.
    const bool byPlane = encoding == 0 || encoding == 2;
    const int64_t width = std::max<int64_t>(info.effWidth, 0);
    // Bits rounded up to whole bytes: 100 pixels of 3 components at depth 1 take 307 / 8 = 38
    // bytes, while each of their plane rows takes 107 / 8 = 13.
    const int64_t merged = (int64_t(info.components) * width * info.packedDepth + 7) / 8;
    const int64_t plane = byPlane ? (width + 7) / 8 : merged;
    // The clamp keeps every later loop over planes inside the fixed planeRows array.
    const int32_t planes = std::clamp<int32_t>(info.planeCount, 1, int32_t(Pcl5RasterReader::kMaxPlanes));
    std::unique_ptr<Pcl5RasterReader> reader;
    try {
        reader = std::make_unique<Pcl5RasterReader>();
        reader->mode = readerMode;
        reader->bytesLeft = pending;
        reader->mergedRowBytes = int32_t(merged);
        reader->planeRowBytes = int32_t(plane);
        reader->planes = planes;
        reader->blockSize = int32_t(sizeof(Pcl5RasterReader)) + (byPlane ? int32_t(merged) : 0);
        for (int32_t k = 0; k < planes; ++k) {
            std::vector<uint8_t>& row = reader->planeRows[k];
            row.assign(size_t(plane), 0);
            // The seed row carries from one implicitly started image to the next.
            const RasterGraphicsInfo::SeedRow& seed = info.seedRows[k];
            // A seed longer than the new plane row is left out whole, not cut; a shorter one
            // leaves zeros after it.
            if (seed.size > 0 && seed.size <= plane && size_t(seed.size) <= seed.bytes.size() &&
                (pending == 0 || info.compression == 3))
                std::copy_n(seed.bytes.begin(), seed.size, row.begin());
        }
        if (byPlane) reader->mergedRow.assign(size_t(merged), 0);
    } catch (const std::bad_alloc&) {
        KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kRasterPlace);
    }
    // Points into the reader's own buffer, so that vector must not be reallocated while output is
    // in use.
    reader->output = byPlane ? reader->mergedRow.data() : reader->planeRows[0].data();
    reader->outputBytes = int32_t(merged);
    return reader;
}

void raster_free_read_context(RasterGraphicsInfo& info, std::unique_ptr<Pcl5RasterReader>& reader) {
    if (!reader) return;
    for (int32_t k = 0; k < reader->planes; ++k) {
        RasterGraphicsInfo::SeedRow& seed = info.seedRows[k];
        const std::vector<uint8_t>& row = reader->planeRows[k];
        // A stored buffer smaller than the row grows.
        if (seed.bytes.size() < row.size()) seed.bytes.resize(row.size());
        std::copy(row.begin(), row.end(), seed.bytes.begin());
        seed.size = int32_t(row.size());
    }
    // The record's plain pointer is cleared before the reader is destroyed, or it would dangle.
    if (info.reader == reader.get()) info.reader = nullptr;
    reader.reset();
}

void raster_blank_row(Pcl5RasterReader& reader, int32_t mode) {
    if (reader.mode != mode)
        rasterFail(mode == Pcl5RasterReader::eYOffset ? "not executing a y offset" : "not executing y pad", __LINE__);
    if (reader.repeatCount <= 0) rasterFail("repeat remaining is less than zero", __LINE__);
    // The plane rows are seed rows as well, so delta data after a blank row starts from zeros.
    for (int32_t k = 0; k < reader.planes; ++k) std::fill(reader.planeRows[k].begin(), reader.planeRows[k].end(), 0);
    std::fill(reader.mergedRow.begin(), reader.mergedRow.end(), 0);
    if (--reader.repeatCount == 0) reader.mode = Pcl5RasterReader::eParse;
}

// Bits are only ever set here, so plane 0 has to come first to clear the row; a plane that is
// never merged leaves its bits 0.
void raster_merge_plane(Pcl5RasterReader& reader, int32_t encoding, int32_t components, int32_t bitsPerIndex,
                        int32_t packedDepth, int32_t plane, bool rowTransfer) {
    int32_t depth = 0, bit = 0;
    if (encoding == 2) {
        if (components != 3) rasterFail("num_component has become corrupt", __LINE__);
        if (plane < 0 || plane > 2) rasterFail("Should never reach here.", __LINE__);
        depth = 3;
        bit = plane;  // from the pixel's most significant bit
    } else if (encoding == 0) {
        if (bitsPerIndex < 1 || bitsPerIndex > 8) rasterFail("bits_per_index has become corrupt", __LINE__);
        if (components != 1) rasterFail("num_component has become corrupt", __LINE__);
        if (plane < 0 || plane > (rowTransfer ? 7 : 6) || plane >= int32_t(Pcl5RasterReader::kMaxPlanes))
            rasterFail("Should never reach here.", __LINE__);
        if (packedDepth != 1 && packedDepth != 2 && packedDepth != 4 && packedDepth != 8)
            rasterFail("Something wrong with bits per index and number of planes.", __LINE__);
        depth = packedDepth;
        // With a depth of 4, plane 0 gives bit 3; pixel 5 then lands on bit 5 * 4 + 3 = 23, the
        // lowest bit of byte 2.
        bit = packedDepth - 1 - plane;  // plane 0 the least significant bit
    } else {
        return;
    }
    std::vector<uint8_t>& merged = reader.mergedRow;
    if (merged.size() != size_t(reader.mergedRowBytes))
        rasterFail("Seems we did not fill the merged data row correctly!", __LINE__);
    if (plane == 0) std::fill(merged.begin(), merged.end(), 0);
    // A plane past the index's packed bits adds nothing.
    if (bit < 0) return;
    const std::vector<uint8_t>& row = reader.planeRows[plane];
    // Plane rows are padded to bytes, so they can hold more bits than the merged row has pixels.
    // For 13 plane bytes and 38 merged bytes at depth 3 the limit is min(104, 101) = 101.
    const size_t pixels = std::min(row.size() * 8, merged.size() * 8 / size_t(depth));
    for (size_t x = 0; x < pixels; ++x) {
        if (!((row[x / 8] >> (7 - x % 8)) & 1)) continue;
        const size_t at = x * size_t(depth) + size_t(bit);
        merged[at / 8] |= uint8_t(0x80 >> (at % 8));
    }
}

// Copies into the existing buffer without changing its size, which keeps the reader's output
// pointer valid. A plane the reader does not have is ignored.
void raster_keep_plane_row(Pcl5RasterReader& reader, int32_t plane, const std::vector<uint8_t>& row, size_t extent) {
    if (plane < 0 || plane >= reader.planes) return;
    std::vector<uint8_t>& seed = reader.planeRows[plane];
    const size_t n = std::min(seed.size(), row.size());
    std::copy_n(row.begin(), n, seed.begin());
    std::fill(seed.begin() + long(n), seed.end(), 0);
    reader.widestExtent = std::max(reader.widestExtent, int32_t(std::min(extent, seed.size())));
}

}  // namespace TulnOrvo
