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
    // TIFF only: the fields as stored, and the colour map of palette images.
    uint16_t photometric = 0, compression = 0, planar = 0, resolutionUnit = 0;
    float xStored = 0, yStored = 0;
    std::vector<uint16_t> extraSamples;
    std::vector<uint16_t> colorMap[3];
    // Samples of every row from the top, interleaved; 16-bit ones as values.
    std::vector<uint16_t> samples;
};

CDecodedImage decodePNG(const std::string& path);
// libpng's decoding with its expansion (palettes to RGB, low depths to 8
// bits, tRNS to alpha), 16-bit samples stripped to their high byte, and
// interlacing undone.
CDecodedImage decodePNGExpanded(const std::string& path);
CDecodedImage decodeTIFF(const std::string& path);
// Directory index of the file, contiguous or planar samples (interleaved
// here), depths below 8 bits one sample a value; libtiff's codecs decode.
CDecodedImage decodeTIFFDirectory(const std::string& path, uint16_t directory);
CDecodedImage decodeJPEG(const std::string& path);

}  // namespace tooltest
