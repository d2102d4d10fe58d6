// Helpers of the CFF tests: CFF programs assembled byte by byte (so that the
// reader is tried on data the writer would never make), reading and writing
// through the CFF model, and glyph outlines from FreeType and from the
// model's charstring interpreter.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfffont.h"
#include "fonttesthelpers.h"

namespace KPL::test {

// DICT bytes: numbers in the shortest form, offsets in the 5-byte form.
struct RawDict {
    Bytes bytes;
    RawDict& num(int32_t v);
    RawDict& off(uint32_t v);
    RawDict& real(uint8_t nibbleBytes0, uint8_t nibbleBytes1);
    RawDict& op(uint8_t b);
    RawDict& op2(uint8_t b);
    RawDict& add(const Bytes& b);
};

Bytes rawIndex(const std::vector<std::string>& elements);

// A CFF program assembled from its parts; the offsets are filled in.
struct RawCff {
    std::vector<std::string> names = {"Raw"};
    Bytes topEntries;  // besides the offsets the layout adds
    Bytes topTail;     // after them (a repeated key replaces the layout's)
    std::vector<std::string> strings;
    std::vector<std::string> globalSubrs;
    Bytes globalSubrBytes;  // replaces the Global Subr INDEX when not empty
    int32_t charsetValue = -1;  // -1 none, 0..2 predefined, else the custom charset bytes
    Bytes charset;
    int32_t encodingValue = -1;
    Bytes encoding;
    std::vector<std::string> charStrings = {"\x0e"};
    Bytes privateEntries;
    std::vector<std::string> localSubrs;
    bool cid = false;
    std::vector<Bytes> fontDicts;
    std::vector<Bytes> fontPrivates;
    std::vector<std::vector<std::string>> fontSubrs;
    Bytes fdSelect;  // with its format byte
    // The encoding, charset and FDSelect after everything else, so that they
    // end with the data.
    bool tablesAtEnd = false;
    Bytes build() const;
};

std::unique_ptr<CCFFFont> readCFF(const Bytes& bytes);
Bytes writeCFF(CCFFFont& font);
// The 'CFF ' table of an OpenType file (empty when there is none).
Bytes cffTableOf(const Bytes& otf);
// The CFF program of an OpenType font made CID-keyed by convertToCIDKeyed: glyph g keyed by CID g,
// or, with cids given (glyph to CID), only .notdef (CID 0) and those glyphs, in that order; named
// fontName when one is given.
Bytes cidKeyedCff(const std::string& otf, const std::string& registry, const std::string& ordering,
                  int32_t supplement, const std::map<uint16_t, uint16_t>& cids = {}, const std::string& fontName = "");
// The CFF-flavoured fonts of fonts-urw-base35 (the test fails without them).
std::vector<std::string> urwOpenTypeFonts();

// A glyph outline as points (x, y, on-curve) per contour, in font units.
using Contour = std::vector<std::array<double, 3>>;
struct Outline {
    std::vector<Contour> contours;
    double advance = 0;
};
// Every glyph's unscaled, unhinted outline through FreeType (a bare CFF or an
// OpenType font). A face FreeType refuses fails the test.
std::vector<Outline> freeTypeOutlines(const Bytes& font);
// The outline the model's interpreter gives, in FreeType's point form.
Outline decodedOutline(const CCFFFont& font, uint16_t glyph);
// Equal point for point within the tolerance; the first difference otherwise.
std::string compareOutlines(const Outline& a, const Outline& b, double tolerance);

}  // namespace KPL::test
