// Code-page data of the font code, derived once (thread-safe statics) from
// the code-page converters of the Unicode library: the characters that mark
// each OS/2 code-page bit, the Unicode blocks of the OS/2 range bits, and the
// Unicode-to-code tables of the legacy character maps.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace KPL::Font {

struct CodeRange {
    uint32_t first, last;
};
// The marking characters of an OS/2 code-page bit (0..63); null for bits
// without a list.
const std::vector<CodeRange>* codePageMarkers(uint32_t bit);

struct UnicodeBlock {
    uint32_t first;
    int bits[2];  // -1: none
};
// Ordered by first code; the last block runs to the end of the code space.
const std::vector<UnicodeBlock>& unicodeBlocks();

// The legacy character maps a font face may have to use.
enum class LegacyCharMap { Wansung, Big5, PRC, ShiftJIS, MacRoman };
// (Unicode value, code) pairs sorted by Unicode value; the code is the
// multi-byte code read as a big-endian number.
const std::vector<std::pair<uint32_t, uint32_t>>& unicodeToLegacyCode(LegacyCharMap map);

}  // namespace KPL::Font
