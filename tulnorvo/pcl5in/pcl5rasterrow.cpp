// PCL5 raster row decoding (see pcl5rasterrow.h).
#include "pcl5rasterrow.h"

#include <algorithm>
#include <cstring>

namespace TulnOrvo {

namespace {

size_t unencoded(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    const size_t k = std::min(n, r);
    if (k) std::memcpy(row.data(), d, k);
    return k;
}

size_t runLength(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0;
    for (size_t k = 0; k + 1 < n && pos < r; k += 2) {
        const size_t count = std::min<size_t>(size_t(d[k]) + 1, r - pos);
        std::memset(row.data() + pos, d[k + 1], count);
        pos += count;
    }
    return pos;
}

size_t packBits(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0;
    for (size_t k = 0; k < n && pos < r;) {
        const uint8_t c = d[k++];
        if (k >= n) break;  // a control byte that ends the transfer ends the row
        if (c < 128) {
            const size_t count = std::min<size_t>({size_t(c) + 1, n - k, r - pos});
            std::memcpy(row.data() + pos, d + k, count);
            pos += count;
            k += size_t(c) + 1;
        } else if (c > 128) {
            const size_t count = std::min<size_t>(257 - size_t(c), r - pos);
            std::memset(row.data() + pos, d[k++], count);
            pos += count;
        }
    }
    return pos;
}

size_t deltaRow(const uint8_t* d, size_t n, std::vector<uint8_t>& row, size_t r) {
    size_t pos = 0, extent = 0;
    for (size_t k = 0; k < n;) {
        const uint8_t command = d[k++];
        const size_t count = (command >> 5) + 1;
        size_t offset = command & 0x1F;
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
        extent = pos;
        if (pos >= r) break;
    }
    return extent;
}

}  // namespace

size_t pcl5DecodeRow(int32_t method, const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes) {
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
    row.resize(rowBytes, 0);
    if (size == 0) {
        std::fill(row.begin(), row.end(), 0);
        emit(row, 0);
        return 0;
    }
    size_t extent = 0;
    for (size_t k = 0; k + 3 <= size;) {
        const uint8_t command = data[k];
        const size_t value = (size_t(data[k + 1]) << 8) | data[k + 2];
        k += 3;
        if (command <= 3) {
            const size_t n = std::min(value, size - k);
            extent = std::max(extent, pcl5DecodeRow(command, data + k, n, row, rowBytes));
            k += n;
            if (!emit(row, extent)) return extent;
        } else if (command == 4 || command == 5) {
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
