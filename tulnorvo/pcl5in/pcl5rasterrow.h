// PCL5 raster row decoding: the unencoded, run-length, PackBits and delta
// row methods of one row, and the adaptive method's blocks of several rows.
// Decoders read only the bytes they are given and write only inside the
// row they are handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace TulnOrvo {

// Decodes one row of method 0 to 3 into row, which is resized to rowBytes
// and for method 3 holds the seed row on entry. Returns the bytes the data
// covered (rowBytes when it filled or overran the row); other methods
// leave a zero row and return 0.
size_t pcl5DecodeRow(int32_t method, const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes);

// Method 5: each entry a command byte and a 16-bit big-endian value;
// commands 0 to 3 decode a row from the next value bytes, 4 gives value
// blank rows, 5 repeats the current row value times, any other command
// clears the row and ends the block; an empty block is one blank row. row
// is the seed row and ends as the last row. Every row goes to emit, which
// returns false to stop the block (an image's height reached), with the
// bytes the block's data has covered so far. Returns that extent.
size_t pcl5DecodeAdaptive(const uint8_t* data, size_t size, std::vector<uint8_t>& row, size_t rowBytes,
                          const std::function<bool(const std::vector<uint8_t>& row, size_t extent)>& emit);

}  // namespace TulnOrvo
