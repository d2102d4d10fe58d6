// The interpreter's Type 2 charstring state over a font's CFF data, and the
// big-endian readers of CFF and TrueType data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Limits of the Type 2 charstring format: the argument stack, the depth of
// subroutine calls and the transient array.
constexpr int kFontType2Stack = 48;
constexpr int kFontType2Calls = 10;
constexpr int kFontType2Transient = 32;
constexpr int kFontType2Registry = 16;

// A CFF INDEX as it lies in the font data: count entries, offSize-byte
// offsets (count + 1, from 1) and the data after them. Empty when count is 0.
struct FontCffIndex {
    const uint8_t* offsets = nullptr;
    const uint8_t* data = nullptr;  // the byte before the first entry's first byte is data[0]
    size_t dataLength = 0;
    int32_t count = 0;
    int32_t offSize = 0;
};

struct FontType2State {
    int32_t stack[kFontType2Stack];  // 16.16 values
    int32_t depth = 0;
    int32_t transient[kFontType2Transient];
    // WeightVector, NormalizedDesignVector, UserDesignVector and their lengths.
    float registry[3][kFontType2Registry];
    int32_t registryLength[3] = {0, 0, 0};
    int32_t masters = 1;
    int32_t seed = 0;
    int32_t calls = 0;  // subroutine calls in progress
    FontCffIndex charStrings, localSubrs, globalSubrs;
    // The charstring used for a glyph name that has none (empty: no fallback).
    const uint8_t* fallback = nullptr;
    size_t fallbackLength = 0;
    int32_t fd = 0;
};

void fontType2StateInit(FontType2State* s);

// A big-endian value of size (1 to 4) bytes.
uint32_t fontReadOffsetBE(int32_t size, const uint8_t* bytes);
inline uint16_t fontReadU16BE(const uint8_t* b) { return uint16_t((b[0] << 8) | b[1]); }
inline uint32_t fontReadU32BE(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Reads the INDEX at data[at]; the bytes after it in *end. false when the
// INDEX does not lie within the length bytes or its offSize is not 1 to 4.
bool fontCffReadIndex(const uint8_t* data, size_t length, size_t at, FontCffIndex* out, size_t* end);
// Offset number i (0..count) of an INDEX.
uint32_t fontCffIndexOffset(const FontCffIndex* index, int32_t i);
// Entry i of an INDEX: false when i is outside it or its offsets are not
// ascending within the data.
bool fontCffIndexEntry(const FontCffIndex* index, int32_t i, const uint8_t** bytes, size_t* length);

// Most operands a DICT operator takes, and most entries a DICT holds (a real one has a few dozen).
constexpr int kFontCffDictOperands = kFontType2Stack;
constexpr size_t kFontCffDictEntries = 256;

// One entry of a CFF DICT: the operator (an escaped one as 1200 + its second byte), the values of its
// operands, which of them were written as reals (bit k for operand k), and its bytes: the operands
// from start, the operator at `at`, the next entry at next.
struct FontCffDictEntry {
    int32_t op = -1;
    int32_t count = 0;
    double operands[kFontCffDictOperands];
    uint64_t reals = 0;
    size_t start = 0, at = 0, next = 0;
};

// The entries of the DICT of length bytes in order (out is cleared first), up to the first damage: a
// byte no DICT holds (22 to 27, 31, 255), an operand or operator cut by the end, a real that is no
// number, more than kFontCffDictOperands operands, more than kFontCffDictEntries entries, or operands
// no operator follows. false when there is damage; the entries before it stay in out.
bool fontCffReadDict(const uint8_t* data, size_t length, std::vector<FontCffDictEntry>* out);
// The last entry of operator op (a later entry overrides an earlier one), or null.
const FontCffDictEntry* fontCffDictFind(const std::vector<FontCffDictEntry>& dict, int32_t op);
// The first count operands of an entry as integers: false when it has fewer or one of them is a real.
bool fontCffDictIntegers(const FontCffDictEntry* entry, int32_t count, int64_t* values);
