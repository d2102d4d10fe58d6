// Small fonts written by the SDK's own packager (tests and fuzz seeds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "font_opentype.h"
#include "kplobject.h"
#include "otffont.h"

namespace KPL::samples {

using Bytes = std::vector<uint8_t>;

// The packager's output for the tables.
Bytes packFont(IKPLClassFactory* factory, std::vector<std::unique_ptr<Font::TTTable>> tables);
std::unique_ptr<Font::TTBlobTable> blob(const char (&tag)[5], const Bytes& bytes);

// A small valid TrueType font: notdef, a square "A" (glyph 1, whose 4
// instruction bytes fail when hinted), a composite "B" (glyph 2: A twice),
// an empty space (glyph 3); cmap maps A, B, space unless rawCmap is given.
Bytes makeTestTrueType(IKPLClassFactory* factory, bool longLoca = false, uint16_t fsType = 0x0008,
                       uint32_t os2Size = 0, const Bytes* rawCmap = nullptr);
// A TrueType font of notdef and `count` squares of growing width (glyph i
// for code 0x20 + i), for fonts large enough to be subset.
Bytes makeManyGlyphTrueType(IKPLClassFactory* factory, uint16_t count);
// A collection ('ttcf') of the fonts.
Bytes makeCollection(const std::vector<Bytes>& fonts);

// Type 2 charstring bytes: numbers in their shortest form and operators
// (an escaped operator as 12 then its second byte).
class CharString {
public:
    CharString& n(int32_t v);
    CharString& fixed(double v);  // 16.16 form
    CharString& op(uint8_t b);
    CharString& op2(uint8_t b);   // 12 b
    CharString& raw(uint8_t b);
    std::string str() const { return std::string(m_bytes.begin(), m_bytes.end()); }

private:
    Bytes m_bytes;
};

// A small CFF program written by the SDK's CFF writer: .notdef, a hinted
// square A (drawn by a local subr), B (a global subr, hint masks, a flex) and
// space; blue zones and stem widths in its Private DICT. CID-keyed: the same
// font converted (Registry "Adobe", Ordering "Identity").
Bytes makeTestCFF(IKPLClassFactory* factory, bool cidKeyed);
// A CID-keyed CFF program of fds.size() glyphs written byte by byte (the
// SDK's writer makes one font DICT only): glyph g is CID g of font DICT
// fds[g], glyph 0 empty, the others squares whose side grows with g; every
// glyph 1000 units wide (the Private DICTs' default width); ROS Orvo-Identity-0.
Bytes makeTestCIDCFF(const std::vector<uint8_t>& fds);
// An OpenType font around a CFF program of n glyphs: head, hhea, maxp 0.5,
// hmtx, cmap (A, B, space to glyphs 1, 2, 3), OS/2, post 3.0, name.
Bytes makeTestOpenTypeCFF(IKPLClassFactory* factory, const Bytes& cff, uint16_t glyphCount);

// Type 1 charstring bytes, plain: numbers in their shortest Type 1 form and
// operators (an escaped operator as 12 then its second byte).
class Type1CharString {
public:
    Type1CharString& n(int32_t v);
    Type1CharString& op(uint8_t b);
    Type1CharString& op2(uint8_t b);
    std::string str() const { return m_bytes; }

private:
    std::string m_bytes;
};

// A Type 1 program of two masters (BlendDesignPositions [[0] [1]]) with the
// given WeightVector, as a PFA whose eexec part is binary, followed by the
// zeros and cleartomark: .notdef; "square" (code 65) drawn through the
// blends of othersubrs 14, 15 and 16, a square at the origin whose side is
// 100 in the first master and 300 in the second; "corner" (66) through 18
// and 17, two curves whose offsets are 50 in the first master and 150 in
// the second. Both are 500 wide. The Blend's Private holds BlueValues
// [[-10 -20] [0 0] [500 520] [510 530]], StdHW [[50 90]] and BlueScale
// [0.04 0.06]; the Private's own values are the first master's. `glyphs`
// adds charstrings (plain bytes, encrypted here) or replaces those of the
// same name.
Bytes makeTwoMasterType1(const std::vector<double>& weights,
                         const std::vector<std::pair<std::string, std::string>>& glyphs = {});

}  // namespace KPL::samples
