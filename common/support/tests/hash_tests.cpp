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
    // "DeviceRGBColorSpace" (19 bytes: a tail of 3) from 0 is the published
    // structural hash of the DeviceRGB colour space; the other values pin
    // every tail length, from 0 and from a running state.
    struct Case {
        const char* text;
        uint64_t expect;
    } cases[] = {
        {"DeviceRGBColorSpace", 0x063601CAE7399C9Aull},
        {"", 0xdeadbeefdeadbeefull},
        {"F", 0xd54a111c03fbfeb3ull},
        {"Fo", 0xea23065541a2b49bull},
        {"Fou", 0x649e0e1fcd400c56ull},
        {"Four", 0xb07a8b24f0dbeea6ull},
        {"Four score and seven years ago", 0x64eae724eef2b615ull},
        {"DeviceGrayColorSpace", 0x9669a51137df12e4ull},
        {"sRGBColorSpace", 0x055c0b44890e0d4dull},
    };
    for (const Case& c : cases) {
        uint64_t state = 0;
        hashData64(c.text, uint32_t(std::strlen(c.text)), &state);
        EXPECT_EQ(state, c.expect) << c.text;
    }
    const unsigned char data[7] = {1, 2, 3, 4, 5, 6, 7};
    const uint64_t fromState[8] = {0x6f598cde818de356ull, 0x731eedea61a881e7ull, 0x39f6cf76fad59dadull,
                                   0x7b34cc4bf8874c82ull, 0x11dd86023b1c158full, 0x99c6e8bbdf2a9a28ull,
                                   0xa8feab8b263fc559ull, 0x91ff6b686e9e56a3ull};
    for (uint32_t len = 0; len <= 7; ++len) {
        uint64_t state = 0x1234567890abcdefull;
        hashData64(data, len, &state);
        EXPECT_EQ(state, fromState[len]) << "length " << len;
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
