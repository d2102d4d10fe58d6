// The interpreter's Type 2 charstring state over a font's CFF data, and the
// big-endian readers of CFF and TrueType data.
#pragma once

#include <cstddef>
#include <cstdint>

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
