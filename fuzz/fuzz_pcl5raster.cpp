// PCL5 raster rows: the first byte picks the compression method (0 to 3 and
// 5, others ignored by the emulation and decoded here as zero rows), the
// next two the row's bytes (1 to 4096); the rest is the data, decoded as one
// row, then again over the row as its seed, and as an adaptive block whose
// rows stop after 256.
#include <vector>

#include "fuzzcommon.h"
#include "pcl5rasterrow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int32_t method = data[0] % 6;
    const size_t rowBytes = 1 + (((size_t(data[1]) << 8) | data[2]) % 4096);
    const uint8_t* body = data + 3;
    const size_t n = size - 3;
    std::vector<uint8_t> row;
    if (method == 5) {
        size_t rows = 0;
        TulnOrvo::pcl5DecodeAdaptive(body, n, row, rowBytes, [&](const std::vector<uint8_t>& out, size_t extent) {
            if (out.size() != rowBytes || extent > rowBytes) __builtin_trap();
            return ++rows < 256;
        });
    } else {
        for (int pass = 0; pass < 2; ++pass) {
            const size_t extent = TulnOrvo::pcl5DecodeRow(method, body, n, row, rowBytes);
            if (row.size() != rowBytes || extent > rowBytes) __builtin_trap();
        }
    }
    return 0;
}
