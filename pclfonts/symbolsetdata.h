// The built-in symbol-set records and maps (generated into symbolsetdata.cpp).
#pragma once

#include <cstdint>

namespace TulnOrvo::SymbolSetData {

struct MapRange {
    uint8_t first;
    uint8_t last;
    uint8_t printable;  // codes of the range that have a character
    uint32_t start;     // index of the first code's value in kCodes
};

struct SetRecord {
    uint32_t value;
    uint32_t type;
    uint32_t unicodeHigh, unicodeLow;
    uint32_t mslHigh, mslLow;
    uint32_t reserved;
    MapRange unicode;
    MapRange msl;  // first, last and start 0: the set keeps no MSL map
};

inline constexpr int kSetCount = 39;
inline constexpr int kCodeCount = 14215;

extern const uint16_t kCodes[kCodeCount];
extern const SetRecord kSets[kSetCount];
extern const uint16_t kHebrew[256];       // indexed by the code
extern const uint16_t kLatinGreek[224];  // indexed by the code - 32

}  // namespace TulnOrvo::SymbolSetData
