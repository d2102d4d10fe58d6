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
    bool landscape = false;  // "ESC&l1O": the sheet and the offsets below as the page lies
    uint32_t resolution = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, white where no row came
    // Where a printer puts the raster: on the sheet of the page size, in
    // pixels of the raster's resolution, its first pixel at the cursor, that
    // is the portrait logical page's left edge moved by the left and top
    // offset registration; rows stop at the logical page's right edge.
    uint32_t sheetWidth = 0, sheetHeight = 0;
    int64_t sheetX = 0, sheetY = 0, logicalRight = 0;
};

// The sheet of a read page with its raster where a printer puts it, white
// elsewhere: sheetWidth * sheetHeight * 3 bytes.
std::vector<uint8_t> sheetImage(const CPCL5Page& page);

struct CPCL5Job {
    std::vector<CPCL5Page> pages;
    std::string error;  // empty when the whole job was read
};

CPCL5Job decodePCL5(const std::string& bytes);

}  // namespace TulnOrvo::test
