/*
 * Averages each channel of two images over square boxes and turns the mean squared difference of
 * those averages into decibels against a peak of 255.
 */
#include "boxpsnr.h"

#include <cmath>

namespace orvotest {

double boxAveragePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width, uint32_t height,
                      uint32_t channels, uint32_t box) {
    const size_t bytes = size_t(width) * height * channels;
    // Ensures that at least one whole box fits, so cells cannot be zero below.
    if (box == 0 || channels == 0 || a.size() != bytes || b.size() != bytes || width < box || height < box) return 0;
    double sum = 0;
    uint64_t cells = 0;
    const double area = double(box) * box;
    // Partial boxes are skipped: at width 10 and box 4, columns 8 and 9 do not count.
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y + box <= height; y += box)
            for (uint32_t x = 0; x + box <= width; x += box) {
                double p = 0, q = 0;
                for (uint32_t j = 0; j < box; ++j)
                    for (uint32_t i = 0; i < box; ++i) {
                        const size_t at = ((size_t(y) + j) * width + x + i) * channels + c;
                        p += a[at];
                        q += b[at];
                    }
                const double d = (p - q) / area;
                sum += d * d;
                ++cells;
            }
    const double mse = sum / double(cells);
    // An mse of 1 gives about 48.1.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace orvotest
