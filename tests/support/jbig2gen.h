// A JBIG2 writer for the tests: embedded streams (segments without a file
// header, as PDF's JBIG2Decode reads them) of generic regions in MMR mode
// (T.6 data from libtiff's G4 encoder) or with the arithmetic coder over
// templates 0 to 3 with typical prediction, symbol dictionaries and the text
// regions that place their symbols, and pages of known or unknown height.
// Bitmaps have 1 for black, as JBIG2 has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KPL::test::jbig2 {

struct Bitmap {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;  // one byte a pixel, 1 black
    Bitmap() = default;
    Bitmap(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h, 0) {}
    int at(int64_t x, int64_t y) const {
        return x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height) ? 0 : px[size_t(y) * width + size_t(x)];
    }
    void set(uint32_t x, uint32_t y, int v) { px[size_t(y) * width + x] = uint8_t(v != 0); }
    // Rows of (width + 7) / 8 bytes, most significant bit first, 1 black.
    std::string packed() const;
    // The same rows with every bit inverted (PDF's reading: 0 black).
    std::string packedInverted() const;
    // Copies src into this bitmap at (x, y), OR-ing its black pixels.
    void draw(const Bitmap& src, int64_t x, int64_t y);
};

// Bitmaps of the tests: text-like strokes, noise, stripes and checks.
Bitmap textLike(uint32_t w, uint32_t h, uint32_t seed);
Bitmap checks(uint32_t w, uint32_t h, uint32_t cell);

// One segment: number, type, the segments it refers to, page association, data.
std::string segment(uint32_t number, int type, const std::vector<uint32_t>& refersTo, uint32_t page,
                    const std::string& data);

enum SegmentType {
    kSymbolDictionary = 0,
    kImmediateTextRegion = 6,
    kImmediateGenericRegion = 38,
    kPageInformation = 48,
    kEndOfPage = 49,
    kEndOfStripe = 50,
};

constexpr uint32_t kUnknownHeight = 0xFFFFFFFFu;

// Page information data: size, striping (max stripe rows, 0 not striped).
std::string pageInformation(uint32_t width, uint32_t height, uint16_t maxStripe = 0);
std::string endOfStripe(uint32_t lastRow);

// Immediate generic region data for the bitmap placed at (x, y): T.6 data
// (from libtiff's G4 encoder), or arithmetic coding over the template (0 to
// 3) with typical prediction or without, nominal adaptive pixels.
std::string genericRegionMMR(const Bitmap& b, uint32_t x, uint32_t y);
std::string genericRegionArith(const Bitmap& b, uint32_t x, uint32_t y, int templ, bool tpgdon);

// A symbol dictionary of the symbols (arithmetic coding, the template given),
// every symbol exported in the order given.
std::string symbolDictionary(const std::vector<Bitmap>& symbols, int templ);

struct Instance {
    uint32_t symbol;  // index in the dictionary's order
    int32_t x, y;     // top-left corner in the region
};
// A text region of the size at (x, y) placing symbols of a dictionary of
// symbolCount symbols whose bitmaps are given (the writer needs their widths).
std::string textRegion(uint32_t width, uint32_t height, uint32_t x, uint32_t y, const std::vector<Instance>& instances,
                       const std::vector<Bitmap>& symbols);

// The streams of the tests, with the page they make.
struct Case {
    std::string name;
    std::string globals;  // empty: none
    std::string page;
    Bitmap expected;
};
// Generic regions in MMR mode and over each template with and without
// typical prediction, a symbol dictionary in the globals with a text region
// on the page, and a page of unknown height closed by end-of-stripe segments.
std::vector<Case> cases();

// The whole stream as a JBIG2 file (file header, sequential organisation,
// one page), for the jbig2dec tool.
std::string asFile(const std::string& globals, const std::string& page);

}  // namespace KPL::test::jbig2
