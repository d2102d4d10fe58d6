// Comparing two renderings of a page: both reduced by averaging 4 x 4 boxes
// of pixels, then the peak signal-to-noise ratio of the reduced images.
#pragma once

#include <cstdint>
#include <vector>

namespace orvotest {

// Interleaved 8-bit samples of channels components a pixel, rows from the
// top. 0 when the sizes differ or the pages are smaller than one box; 99
// for equal reductions.
double boxAveragePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width, uint32_t height,
                      uint32_t channels, uint32_t box = 4);

}  // namespace orvotest
