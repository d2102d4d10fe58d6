// A reader of little-endian binary PCL XL jobs of direct-pixel RGB images,
// written from the format's operator and attribute definitions: it turns a
// job into page images and refuses any tag, operator, attribute or byte
// count it does not know or does not expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TulnOrvo::test {

struct CPCLXLPage {
    float mediaWidth = 0, mediaHeight = 0;  // inches
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

struct CPCLXLJob {
    uint32_t resolution = 0;
    std::vector<CPCLXLPage> pages;
    std::string error;  // empty when the whole job was read
};

CPCLXLJob decodePCLXL(const std::string& bytes);

}  // namespace TulnOrvo::test
