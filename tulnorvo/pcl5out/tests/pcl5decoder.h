// A reader of PCL5 raster jobs, written from the format's command
// definitions: it turns a job into page images and refuses any command,
// value or byte count it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TulnOrvo::test {

struct CPCL5Page {
    int sizeCode = -1;
    uint32_t resolution = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, white where no row came
};

struct CPCL5Job {
    std::vector<CPCL5Page> pages;
    std::string error;  // empty when the whole job was read
};

CPCL5Job decodePCL5(const std::string& bytes);

}  // namespace TulnOrvo::test
