// The generated character tables of the text analysis (unicodetables.cpp,
// made by scripts/make-unicode-tables.py): sorted, non-overlapping ranges.
#pragma once

#include <cstdint>

namespace KPL::unicodetables {

struct CCodePointRange {
    uint32_t first;
    uint32_t last;
    uint32_t value;
};

// Line-break classes of U+0100 to U+2E7F and U+A4D0 to U+D7FF (XX where absent).
extern const CCodePointRange kLineBreakRanges[];
extern const uint32_t kLineBreakRangeCount;
// Script numbers (0 where absent).
extern const CCodePointRange kScriptRanges[];
extern const uint32_t kScriptRangeCount;
// Simplified Chinese forms, sorted.
extern const uint32_t kSimplifiedHan[];
extern const uint32_t kSimplifiedHanCount;

}  // namespace KPL::unicodetables
