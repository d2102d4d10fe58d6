// Type 1 font programs: the values of a Type 1 font dictionary, a reader of
// Type 1 font files (PFA and PFB), and the conversion to CFF with Type 2
// charstrings on the CFF model.
//
// The converter interprets every Type 1 charstring with its subrs (hsbw and
// sbw, div, flex and hint replacement through othersubrs 0 to 3, seac, and
// for multiple-master programs the blends of othersubrs 14 to 18 under the
// WeightVector) and writes each glyph afresh: the width, every stem of the
// glyph declared once (with hint masks where the Type 1 program replaces
// hints), the outline in absolute terms, and accented glyphs as endchar with
// the accent operands. A multiple-master program becomes the one instance
// its WeightVector names, with that instance's Private values.
//
// Everything is hostile: lengths are checked against the data, subr calls are
// bounded in depth, the operand stack and the work per glyph are bounded.
// A malformed program raises KPL::CKPLError 2402 with the place
// "common/font/type1font".
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CCFFFont;

// A Type 1 font as its dictionaries give it. Charstrings and subrs are
// decrypted, the lenIV bytes removed.
struct CType1Program {
    std::string fontName;
    double fontMatrix[6] = {0.001, 0, 0, 0.001, 0, 0};
    double fontBBox[4] = {0, 0, 0, 0};
    int32_t paintType = 0;
    double strokeWidth = 0;
    // StandardEncoding unless the program gives its own; then the glyph name
    // of each code (empty or ".notdef" for none).
    bool standardEncoding = true;
    std::array<std::string, 256> encoding;

    // FontInfo.
    std::string version, notice, copyright, fullName, familyName, weight;
    double italicAngle = 0, underlinePosition = -100, underlineThickness = 50;
    bool isFixedPitch = false;

    // Private: the arrays as written (absolute values), unset numbers negative
    // where the value cannot be negative.
    std::vector<double> blueValues, otherBlues, familyBlues, familyOtherBlues, stemSnapH, stemSnapV;
    double blueScale = -1, blueShift = -1, blueFuzz = -1, stdHW = -1, stdVW = -1, expansionFactor = -1;
    bool forceBold = false;
    int32_t languageGroup = 0;

    // Multiple masters: the weight of each master in the instance, their
    // number (BlendDesignPositions, else 2 to the count of BlendAxisTypes;
    // 0 for a program of one master), and each master's Private values as
    // the Blend dictionary's Private gives them: arrays as one row of
    // master values per element, numbers as one value per master.
    std::vector<double> weightVector;
    int32_t masters = 0;
    std::map<std::string, std::vector<std::vector<double>>> blendArrays;
    std::map<std::string, std::vector<double>> blendNumbers;

    std::vector<std::pair<std::string, std::string>> charStrings;  // glyph name, charstring
    std::vector<std::string> subrs;
};

namespace Type1 {

// The eexec (55665) and charstring (4330) decryption; the first `skip` plain
// bytes are dropped (4 for eexec, lenIV for charstrings; a negative lenIV
// means the charstring is not encrypted).
std::string decrypt(std::string_view bytes, uint16_t key, int32_t skip);

// Reads a Type 1 font file, PFB (segments) or PFA (eexec section in hex or
// binary). Error 2402 for data that is no Type 1 font.
CType1Program parseFont(const uint8_t* data, size_t size);

// The CFF program of a Type 1 font, built in `out` (which is initialised
// afresh). .notdef becomes glyph 0 (an empty one is made when the program has
// none), encoded glyphs follow in code order. Error 2402 also for a
// multiple-master program whose WeightVector does not give one finite weight
// per master (at most 16), and for a blend of the wrong operand count.
void convertToCFF(const CType1Program& program, CCFFFont& out);

// One glyph as convertToCFF writes it: the decrypted Type 1 charstring run
// with the decrypted subrs (and, for a multiple-master program, the weights
// of its instance; empty otherwise) and written as one Type 2 charstring,
// its width absolute (nominalWidthX 0). Error 2402 for a malformed one.
std::string convertCharString(std::string_view charString, const std::vector<std::string>& subrs,
                              const std::vector<double>& weights);

}  // namespace Type1
