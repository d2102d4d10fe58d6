// Reading the tool's image files back with the reference libraries
// (libpng, libtiff, libjpeg-turbo), as any other program would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct CDecodedImage {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    uint32_t channels = 0;
    uint32_t depth = 0;      // bits per sample
    bool bigTiff = false;    // TIFF only
    double xResolution = 0;  // dots per inch
    // Samples of every row from the top, interleaved; 16-bit ones as values.
    std::vector<uint16_t> samples;
};

CDecodedImage decodePNG(const std::string& path);
CDecodedImage decodeTIFF(const std::string& path);
CDecodedImage decodeJPEG(const std::string& path);

}  // namespace tooltest
