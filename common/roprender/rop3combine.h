// The row loops the generated raster-operation classes share. An operand the
// operation does not use is never touched (its pointer may be null). Every
// block of bytes is read whole before its result is written, so the result
// may be one of the operands themselves.
#pragma once

#include <cstdint>
#include <cstring>

#include "roprender.h"

namespace TulnOrvo {

inline void fillRow(uint32_t count, uint8_t* result, uint8_t value) {
    if (count) std::memset(result, value, count);
}

inline void copyRow(uint32_t count, uint8_t* result, const uint8_t* from) {
    if (count && result != from) std::memcpy(result, from, count);
}

// Sixteen bytes at a time, as one vector register (GCC and Clang both know the type).
using RopVector = uint64_t __attribute__((vector_size(16)));

template <bool UsesP, bool UsesS, bool UsesD, class F>
inline void combineRows(uint32_t count, uint8_t* result, const uint8_t* pattern, const uint8_t* source,
                        const uint8_t* destination, F f) {
    constexpr uint32_t kBlock = sizeof(RopVector);
    uint32_t i = 0;
#pragma GCC unroll 4
    for (; i + kBlock <= count; i += kBlock) {
        RopVector p = {}, s = {}, d = {};
        if constexpr (UsesP) std::memcpy(&p, pattern + i, kBlock);
        if constexpr (UsesS) std::memcpy(&s, source + i, kBlock);
        if constexpr (UsesD) std::memcpy(&d, destination + i, kBlock);
        const RopVector r = f(p, s, d);
        std::memcpy(result + i, &r, kBlock);
    }
    for (; i < count; ++i) {
        const uint8_t p = UsesP ? pattern[i] : 0, s = UsesS ? source[i] : 0, d = UsesD ? destination[i] : 0;
        result[i] = uint8_t(f(p, s, d));
    }
}

}  // namespace TulnOrvo
