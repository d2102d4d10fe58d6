// Reversing the bit order inside the bytes of a buffer, as bit-reversed
// (LSB-first) sample data need. No state: safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace KPL {

// Entry i is the byte i with its eight bits in reverse order.
extern const std::array<uint8_t, 256> kBitReverseTable;

// Replaces every byte of the count bytes at buffer by its reversal, in place.
// The buffer needs no particular alignment.
void reverseBufferBits(uint8_t* buffer, uint32_t count) noexcept;

}  // namespace KPL
