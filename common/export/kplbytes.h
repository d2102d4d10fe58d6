// Reading and writing integers in a given byte order (1 little-endian, any
// other value big-endian). No bounds checks.
#pragma once

#include <cstdint>

namespace KPL {

// Builds and splits integers byte by byte with shifts, so neither the host's byte order nor the
// pointer's alignment affects the result.
inline uint16_t readUInt16(const unsigned char* p, int byteOrder) {
    return byteOrder == 1 ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t readUInt32(const unsigned char* p, int byteOrder) {
    // Each byte is widened before its shift, since 0x80 << 24 does not fit a promoted int.
    return byteOrder == 1 ? (uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24))
                          : ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}
inline uint64_t readUInt64(const unsigned char* p, int byteOrder) {
    uint64_t a = readUInt32(p, byteOrder), b = readUInt32(p + 4, byteOrder);
    // The first four bytes, in a, are the low half only in little-endian order.
    return byteOrder == 1 ? (a | (b << 32)) : ((a << 32) | b);
}
inline void writeUInt16(unsigned char* p, uint16_t v, int byteOrder) {
    if (byteOrder == 1) {
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
    } else {
        p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
    }
}
// The cast keeps the two's complement bits: -2 is stored big-endian as FF FE.
inline void writeInt16(unsigned char* p, int16_t v, int byteOrder) { writeUInt16(p, uint16_t(v), byteOrder); }
inline void writeUInt32(unsigned char* p, uint32_t v, int byteOrder) {
    // i counts from the least significant byte: 0x11223344 puts 0x44 at p[0], or at p[3] when
    // big-endian.
    for (int i = 0; i < 4; ++i) p[byteOrder == 1 ? i : 3 - i] = uint8_t(v >> (8 * i));
}
inline void writeUInt64(unsigned char* p, uint64_t v, int byteOrder) {
    for (int i = 0; i < 8; ++i) p[byteOrder == 1 ? i : 7 - i] = uint8_t(v >> (8 * i));
}

}  // namespace KPL
