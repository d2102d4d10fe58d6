// JPEG 2000 fixtures for the tests: sample images written as PNG, PNM or
// raw files and compressed by the OpenJPEG tools (opj_compress; the tests
// fail when it is missing, scripts/install-deps.sh installs it), decoded by
// opj_decompress for comparison, and JP2 files whose header boxes are
// rewritten (colour box, palette).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KPL::test::jpx {

// A directory of its own under /tmp, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Runs a command line; its exit status (its output goes to the log given, or nowhere).
int run(const std::string& command, std::string* output = nullptr);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Interleaved samples, every component of the same size unless a raw input
// gives its own subsampling.
struct Samples {
    uint32_t width = 0, height = 0, components = 0;
    int depth = 8;
    bool sgnd = false;
    std::vector<int32_t> v;  // width * height * components values
    int32_t at(uint32_t x, uint32_t y, uint32_t c) const { return v[(size_t(y) * width + x) * components + c]; }
};
// Smooth gradients with some detail, deterministic by seed.
Samples pattern(uint32_t width, uint32_t height, uint32_t components, int depth, uint32_t seed, bool sgnd = false);

// The file opj_compress reads: PNG (1 to 4 components of 8 or 16 bits, the
// last one alpha for 2 and 4), or PGM/PPM (1 or 3 components, any depth to 16).
std::string pngOf(const Samples& s);
std::string pnmOf(const Samples& s);

// Compresses the file written under `input` (its extension tells the format)
// with the extra options into a JP2 or J2K file (by the extension of `out`):
// its bytes, empty when the tool failed (the log says why).
std::string compress(const TempDir& dir, const std::string& input, const std::string& inputBytes,
                     const std::string& out, const std::string& options, std::string* log = nullptr);

// opj_decompress's reading of a code stream (its extension given), as the
// PGM, PPM or PAM it writes (components 1, 3, or else); partial code streams
// are allowed.
Samples decompress(const TempDir& dir, const std::string& bytes, const std::string& ext, uint32_t components,
                   std::string* log = nullptr);
// Raw planar samples as opj_compress's -F input reads them (1 byte a sample
// to 8 bits, else 2, big-endian).
std::string rawOf(const Samples& s);
Samples readPNM(const std::string& bytes);

// A JP2 file whose first colour box (colr) is replaced by one of the
// given body (method byte, precedence, approximation, then the method's data).
std::string withColourBox(const std::string& jp2, const std::string& colrBody);
std::string enumeratedColour(uint32_t enumCS);
std::string iccColour(const std::string& profile);
// A minimal ICC profile header (128 bytes, no tags) of the colour space signature ("RGB ", "GRAY", "CMYK").
std::string iccHeader(const char* space);
// A JP2 file of one 8-bit component made a palette image: a palette box of
// the RGB entries and a component mapping box, the colour box sRGB.
std::string withPalette(const std::string& jp2, const std::vector<uint32_t>& rgb);

}  // namespace KPL::test::jpx
