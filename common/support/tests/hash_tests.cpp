#include <gtest/gtest.h>

#include <cstring>

#include "kplhash.h"

using namespace KPL;

// The published lookup3 driver values.
TEST(Lookup3, HashLittle2PublishedVectors) {
    struct Case {
        const char* text;
        uint32_t c, b, expectC, expectB;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case& k : cases) {
        uint32_t c = k.c, b = k.b;
        hashLittle2(k.text, std::strlen(k.text), &c, &b);
        EXPECT_EQ(c, k.expectC) << k.text;
        EXPECT_EQ(b, k.expectB) << k.text;
    }
}

TEST(Lookup3, HashLittlePublishedVectors) {
    const char* s = "Four score and seven years ago";
    EXPECT_EQ(hashLittle(s, 30, 0), 0x17770551u);
    EXPECT_EQ(hashLittle(s, 30, 1), 0xcd628161u);
    EXPECT_EQ(hashLittle("", 0, 0), 0xdeadbeefu);
}

// The result must not depend on where the bytes sit in memory.
TEST(Lookup3, AlignmentIndependent) {
    alignas(8) char buf[64];
    const char* s = "Four score and seven years ago";
    for (int off = 0; off < 8; ++off) {
        std::memcpy(buf + off, s, 30);
        EXPECT_EQ(hashLittle(buf + off, 30, 0), 0x17770551u);
    }
}

// hashData64 = hashLittle2 over whole words, then once more over the zero-padded tail.
TEST(HashData64, TailRule) {
    const unsigned char data[7] = {1, 2, 3, 4, 5, 6, 7};
    for (uint32_t len = 0; len <= 7; ++len) {
        uint64_t state = 0x1234567890abcdefull;
        hashData64(data, len, &state);

        uint32_t c = 0x90abcdef, b = 0x12345678;
        uint32_t whole = len & ~3u;
        hashLittle2(data, whole, &c, &b);
        if (len % 4) {
            unsigned char tail[4] = {0, 0, 0, 0};
            std::memcpy(tail, data + whole, len % 4);
            hashLittle2(tail, 4, &c, &b);
        }
        EXPECT_EQ(state, (uint64_t(b) << 32) | c) << "length " << len;
    }
}

TEST(HashData64, ZeroLengthStillMixes) {
    uint64_t state = 0;
    hashData64("", 0, &state);
    EXPECT_EQ(state, (uint64_t(0xdeadbeef) << 32) | 0xdeadbeef);
}

TEST(HashData64, TailBytesMatter) {
    // 1 to 3 tail bytes are hashed, and differ from the same bytes with an extra zero.
    const unsigned char a[3] = {9, 9, 9};
    uint64_t s1 = 0, s2 = 0, s3 = 0;
    hashData64(a, 1, &s1);
    hashData64(a, 2, &s2);
    hashData64(a, 3, &s3);
    EXPECT_NE(s1, s2);
    EXPECT_NE(s2, s3);
    const unsigned char withZero[2] = {9, 0};
    uint64_t z = 0;
    hashData64(withZero, 2, &z);
    EXPECT_EQ(z, s1) << "zero padding makes a trailing zero byte indistinguishable";
}

TEST(HashBytes, EqualInputsEqualHashes) {
    EXPECT_EQ(hashBytes("Helvetica", 9), hashString("Helvetica"));
    EXPECT_NE(hashString("Helvetica"), hashString("Helvetice"));
    EXPECT_EQ(hashBytes("", 0), 0u);
}
