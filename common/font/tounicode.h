// ToUnicode maps of PDF fonts: the bfchar and bfrange sections of a CMap
// program (codes of one to four bytes, UTF-16BE destinations, ranges with a
// base string or an array of strings), read by a scanner that never runs the
// program. Everything is bounded: at most 65536 entries, ranges of at most
// 65536 codes, destinations of at most 256 code units; what is malformed is
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FontSetUp {

class CToUnicodeMap {
public:
    // Reads the map's sections; false when the data holds no mapping at all.
    bool parse(const uint8_t* data, size_t size);
    // The text of a code of the given byte length; false when it has none.
    bool lookup(uint32_t code, int length, std::u16string& text) const;
    bool empty() const { return m_ranges.empty(); }

private:
    struct Range {
        uint32_t low, high;
        int length;
        std::u16string base;               // incremented in its last unit along the range
        std::vector<std::u16string> each;  // or one destination per code
    };
    std::vector<Range> m_ranges;  // sorted by (length, low) once read
};

}  // namespace FontSetUp
