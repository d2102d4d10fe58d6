// Internals shared by the CFF sources.
#pragma once

#include <cstdint>

namespace CFFData {

// One DICT operator: its key, its bytes (b0, and b1 after the escape 12) and
// whether its value is the array of all operands.
struct COperator {
    const char* key;
    uint8_t b0;
    uint8_t b1;
    bool array;
};

constexpr int kOperatorCount = 50;
extern const COperator kOperators[kOperatorCount];
const COperator* findOperator(uint8_t b0, uint8_t b1) noexcept;

}  // namespace CFFData
