// The test page device: a base device with the raster flags that paints every
// mark it receives into one band buffer covering the page, through the band's
// procedures, so that PostScript pages can be checked against a peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "band.h"
#include "fonttest.h"
#include "gfxtest.h"

namespace rastertest {

// Its devices are a PDF job's, so the base 35 fonts are there for text.
class BandPage : private fonttest::FontJobDevices {
public:
    // A page of width x height pixels at dpi, painted into a band of the key
    // (bandKey plus colour-model bits); with overprintPreview through a raster layer list.
    BandPage(uint32_t flags, int32_t width, int32_t height, float dpi, bool overprintPreview = false);
    // The same page with a band buffer of bandRows rows only (rows 0 to bandRows
    // at first): the page display list's band walk moves it down the page.
    BandPage(uint32_t flags, int32_t width, int32_t height, float dpi, int32_t bandRows);
    ~BandPage();
    // The end of the band: what a layer list holds is painted; 0 or the error.
    int flush();
    // Runs the program; "" or the name of the error it raised.
    std::string run(const std::string& program);
    BandBuffer* band() const { return m_band; }
    VmContext* ctx() const { return m_job.ctx(); }
    // The page as a binary PGM (8-bit gray), PGM of 16 bits, PBM (1-bit bands), or PPM (palette indices looked up).
    std::string image() const;
    int32_t width, height;

private:
    void make(uint32_t flags, int32_t bandRows, bool overprintPreview, float dpi);
    gfxtest::TraceJob m_job;
    BandBuffer* m_band = nullptr;
};

// Compares two images of one kind (PGM or PPM) over their common area.
struct Comparison {
    double psnr;        // over every sample
    double psnrBoxed;   // after a 4 x 4 box average
    double unmatched;   // share of pixels with no peer pixel of the 3 x 3 neighbourhood within 8 levels
    std::string error;  // why the images could not be compared
    double psnrBoxed16; // after a 16 x 16 box average
};
Comparison compareImages(const std::string& a, const std::string& b);
// A binary PPM of 8-bit RGB pixels, rows top first, for compareImages.
inline std::string ppmOf(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
           std::string(rgb.begin(), rgb.end());
}
// Renders the program with the peer at dpi into the given device ("pgmraw",
// "ppmraw"), with the peer's own options; the image, or "" when the peer failed.
std::string peerRender(const std::string& program, const char* device, float dpi, int32_t width, int32_t height,
                       const char* options = "");

}  // namespace rastertest
