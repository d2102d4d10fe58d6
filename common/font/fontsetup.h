// Font set-up for DOM fonts: a bare CFF program (as a document embeds it, or
// as the Type 1 converter writes it) made into a CFF-flavoured OpenType file
// with the tables a font library needs (head, hhea, maxp, hmtx, cmap, OS/2,
// post, name), and the clean-up of font names taken from documents.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KPL {
class IKPLClassFactory;
}

namespace FontSetUp {

// What the synthesised tables say of the program.
struct CFFFacts {
    uint16_t unitsPerEm = 1000;
    int16_t bbox[4] = {0, -200, 1000, 800};  // xMin, yMin, xMax, yMax
    std::vector<uint16_t> advances;          // one per glyph, the glyph count
    std::vector<std::pair<uint32_t, uint16_t>> unicodes;  // Unicode value, glyph
    std::string postScriptName;
};

// The OpenType file over the CFF bytes. Error 2402 for no glyphs or more
// than 65535, 16 without factory.
std::vector<uint8_t> wrapCFF(KPL::IKPLClassFactory* factory, const std::vector<uint8_t>& cff, const CFFFacts& facts);

// A document's font name made fit for a font's name table: a subset prefix
// ("ABCDEF+") dropped, characters outside printable ASCII and the ones
// PostScript names forbid ([](){}<>/%) and spaces dropped, at most 63
// characters; "Unnamed" when nothing is left.
std::string cleanFontName(const std::string& name);

// True for data that starts as an sfnt (TrueType, OpenType, a collection).
bool isSfnt(const uint8_t* data, size_t size);
// True for data that starts as a bare CFF program (major version 1).
bool isBareCFF(const uint8_t* data, size_t size);
// True for a Type 1 font file (PFB segment or "%!").
bool isType1File(const uint8_t* data, size_t size);

}  // namespace FontSetUp
