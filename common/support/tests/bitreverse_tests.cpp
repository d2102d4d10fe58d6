// Bit-order reversal of buffers: the table, the word path with its skipped
// words, the trailing bytes, and that nothing outside the count is touched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kplbitreverse.h"

namespace KPL::test {
namespace {

uint8_t slowReverse(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= uint8_t(0x80 >> i);
    return r;
}

TEST(BitReverse, TableReversesEveryByteAndIsItsOwnInverse) {
    EXPECT_EQ(kBitReverseTable[1], 128);
    EXPECT_EQ(kBitReverseTable[2], 64);
    EXPECT_EQ(kBitReverseTable[3], 192);
    EXPECT_EQ(kBitReverseTable[255], 255);
    for (unsigned b = 0; b < 256; ++b) {
        EXPECT_EQ(kBitReverseTable[b], slowReverse(uint8_t(b))) << b;
        EXPECT_EQ(kBitReverseTable[kBitReverseTable[b]], b) << b;
    }
}

TEST(BitReverse, CountsZeroToNineTouchOnlyTheirBytes) {
    // A 32-bit aligned buffer of distinct bytes with a guard behind the count.
    for (uint32_t count = 0; count <= 9; ++count) {
        SCOPED_TRACE(count);
        alignas(4) uint8_t buffer[16];
        for (int i = 0; i < 16; ++i) buffer[i] = uint8_t(0x11 * i + 3);
        uint8_t before[16];
        std::memcpy(before, buffer, 16);
        reverseBufferBits(buffer, count);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(buffer[i], i < count ? slowReverse(before[i]) : before[i]) << "byte " << i;
    }
}

TEST(BitReverse, ByteExamplesAndUniformWords) {
    struct Case {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{0x01, 0x80, 0xF0}, {0x80, 0x01, 0x0F}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
        {{0x01, 0x00, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x00, 0x01}},
        // A word that is neither zeros nor ones next to ones: each in its place.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF}},
        {{0xFF, 0x00, 0xFF, 0x00}, {0xFF, 0x00, 0xFF, 0x00}},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {0x48, 0x2C, 0x6A, 0x1E, 0x59, 0x3D}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = c.in;
        reverseBufferBits(b.data(), uint32_t(b.size()));
        EXPECT_EQ(b, c.out);
    }
    reverseBufferBits(nullptr, 4);  // nothing to do, nothing read
}

TEST(BitReverse, UnalignedStartGivesTheSameBytes) {
    alignas(4) uint8_t buffer[12];
    for (int i = 0; i < 12; ++i) buffer[i] = uint8_t(7 * i + 1);
    reverseBufferBits(buffer + 1, 10);
    EXPECT_EQ(buffer[0], 1);
    for (int i = 1; i < 11; ++i) EXPECT_EQ(buffer[i], slowReverse(uint8_t(7 * i + 1))) << i;
    EXPECT_EQ(buffer[11], 78);
}

}  // namespace
}  // namespace KPL::test
