// The 256 raster operations against a bit-by-bit evaluation of each code's
// truth table, done here without the classes.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "roprender.h"

namespace {

using TulnOrvo::getRop3;
using TulnOrvo::IRop;
using Row = std::vector<uint8_t>;

// Bit b of the three operands forms an index from 0 to 7, with pattern weighing 4, source 2 and
// destination 1, and the code's bit at that index is the result bit. With code 0xB8 and bits p =
// 1, s = 0, d = 1 the index is 5; bit 5 of 0xB8 is set, so the result bit is 1.
uint8_t reference(unsigned code, uint8_t p, uint8_t s, uint8_t d) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b) {
        const unsigned index = ((p >> b) & 1) * 4 + ((s >> b) & 1) * 2 + ((d >> b) & 1);
        r |= uint8_t(((code >> index) & 1) << b);
    }
    return r;
}

// The length comes from the pattern row, so the other two rows must be at least as long.
Row reference(unsigned code, const Row& p, const Row& s, const Row& d) {
    Row r(p.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = reference(code, p[i], s[i], d[i]);
    return r;
}

// Operand 0 pattern, 1 source, 2 destination: whether some values of the
// other two make the result follow it.
bool dependsOn(unsigned code, int operand) {
    for (unsigned v = 0; v < 8; ++v) {
        // 4 >> operand picks the operand's own index bit: 4, 2 or 1. For code 0xCC and the
        // pattern, v and v ^ 4 read the two equal halves 1100 and 1100, so no v differs and the
        // pattern is unused.
        const unsigned flipped = v ^ (4u >> operand);
        if (((code >> v) & 1) != ((code >> flipped) & 1)) return true;
    }
    return false;
}

bool flag(const IRop* rop, int operand) {
    return operand == 0 ? rop->usesPattern() : operand == 1 ? rop->usesSource() : rop->usesDestination();
}

Row randomRow(std::mt19937& rng, size_t n) {
    Row r(n);
    // Keeps the low byte of each draw. The generator's sequence is fixed by the standard, so a
    // seed gives the same rows on each run.
    for (auto& b : r) b = uint8_t(rng());
    return r;
}

// Two lowercase digits with a leading zero, 10 giving 0a. The last test builds class names from
// this, so the format matters beyond messages.
std::string hex(unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", code);
    return text;
}

TEST(Rop3, TheOperandBytesCombineToTheCode) {
    // Bit i of the three bytes spells i in binary (bit 6 reads 1, 1, 0), so one byte visits all
    // eight entries of the truth table in order and the result has to be the code itself.
    const uint8_t p = 0xF0, s = 0xCC, d = 0xAA;
    for (unsigned code = 0; code < 256; ++code) {
        uint8_t r = 0x5C;
        getRop3(uint8_t(code))->combine(1, &r, &p, &s, &d);
        EXPECT_EQ(r, code) << hex(code);
    }
}

TEST(Rop3, RandomRowsFollowTheTruthTable) {
    std::mt19937 rng(85);
    // Whole blocks, a tail, a row shorter than a block, and one odd length.
    for (size_t n : {1u, 7u, 31u, 32u, 33u, 100u, 1031u}) {
        const Row p = randomRow(rng, n), s = randomRow(rng, n), d = randomRow(rng, n);
        for (unsigned code = 0; code < 256; ++code) {
            Row r(n, 0x3C);
            getRop3(uint8_t(code))->combine(uint32_t(n), r.data(), p.data(), s.data(), d.data());
            EXPECT_EQ(r, reference(code, p, s, d)) << hex(code) << " over " << n << " bytes";
        }
    }
}

TEST(Rop3, EachFlagAgreesWithTheTruthTable) {
    std::mt19937 rng(1985);
    // The flip check below needs rows that hold the bit combinations an operation reacts to; 64
    // random bytes give 512 positions for eight combinations.
    const size_t n = 64;
    const Row p = randomRow(rng, n), s = randomRow(rng, n), d = randomRow(rng, n);
    for (unsigned code = 0; code < 256; ++code) {
        const IRop* rop = getRop3(uint8_t(code));
        Row base(n);
        rop->combine(uint32_t(n), base.data(), p.data(), s.data(), d.data());
        for (int operand = 0; operand < 3; ++operand) {
            EXPECT_EQ(flag(rop, operand), dependsOn(code, operand)) << hex(code) << " operand " << operand;
            // Flipping every bit of the operand changes some result byte
            // exactly when the operation uses it.
            Row rows[3] = {p, s, d};
            for (auto& b : rows[operand]) b = uint8_t(~b);
            Row flipped(n);
            rop->combine(uint32_t(n), flipped.data(), rows[0].data(), rows[1].data(), rows[2].data());
            EXPECT_EQ(flipped != base, flag(rop, operand)) << hex(code) << " operand " << operand;
        }
    }
    // The counts of the table: 240 codes use each operand.
    int counts[3] = {};
    for (unsigned code = 0; code < 256; ++code)
        for (int operand = 0; operand < 3; ++operand) counts[operand] += flag(getRop3(uint8_t(code)), operand);
    // An operation ignores an operand when the four pairs of table bits that differ only in that
    // operand are equal. That leaves four free bits, so 16 codes ignore it and 256 - 16 = 240 use
    // it.
    EXPECT_EQ(counts[0], 240);
    EXPECT_EQ(counts[1], 240);
    EXPECT_EQ(counts[2], 240);
}

TEST(Rop3, FlagsOfNamedCodes) {
    struct Case {
        unsigned code;
        bool p, s, d;
    };
    // 0x03 sets indices 0 and 1, pattern and source both 0 with either destination, so the
    // destination drops out.
    const Case cases[] = {
        {0x00, false, false, false}, {0xFF, false, false, false}, {0xCC, false, true, false},
        {0xF0, true, false, false},  {0xAA, false, false, true},  {0x03, true, true, false},
        {0x66, false, true, true},   {0x5A, true, false, true},   {0xB8, true, true, true},
    };
    for (const Case& c : cases) {
        const IRop* rop = getRop3(uint8_t(c.code));
        EXPECT_EQ(rop->usesPattern(), c.p) << hex(c.code);
        EXPECT_EQ(rop->usesSource(), c.s) << hex(c.code);
        EXPECT_EQ(rop->usesDestination(), c.d) << hex(c.code);
    }
}

TEST(Rop3, UnusedOperandsMayBeNull) {
    std::mt19937 rng(7);
    // 77 is 2 * 32 + 13, so null operands meet both the whole blocks and the tail.
    const size_t n = 77;
    const Row p = randomRow(rng, n), s = randomRow(rng, n), d = randomRow(rng, n);
    for (unsigned code = 0; code < 256; ++code) {
        const IRop* rop = getRop3(uint8_t(code));
        Row r(n, 0x11);
        // A null row that were read would crash the test.
        rop->combine(uint32_t(n), r.data(), rop->usesPattern() ? p.data() : nullptr,
                     rop->usesSource() ? s.data() : nullptr, rop->usesDestination() ? d.data() : nullptr);
        EXPECT_EQ(r, reference(code, p, s, d)) << hex(code);
    }
}

TEST(Rop3, CombiningInPlaceIntoEachOperand) {
    std::mt19937 rng(11);
    const size_t n = 101;
    const Row p = randomRow(rng, n), s = randomRow(rng, n), d = randomRow(rng, n);
    for (unsigned code = 0; code < 256; ++code) {
        // Worked out from the untouched rows, before any call overwrites one of them.
        const Row expected = reference(code, p, s, d);
        for (int operand = 0; operand < 3; ++operand) {
            // Fresh copies for each operand, since the call destroys the row it writes into.
            Row rows[3] = {p, s, d};
            uint8_t* into = rows[operand].data();
            getRop3(uint8_t(code))->combine(uint32_t(n), into, rows[0].data(), rows[1].data(), rows[2].data());
            EXPECT_EQ(rows[operand], expected) << hex(code) << " into operand " << operand;
        }
    }
}

TEST(Rop3, CountZeroTouchesNothing) {
    for (unsigned code = 0; code < 256; ++code) {
        // Nothing is read or written: every pointer may be null.
        getRop3(uint8_t(code))->combine(0, nullptr, nullptr, nullptr, nullptr);
        uint8_t r = 0x77, p = 0xF0, s = 0xCC, d = 0xAA;
        getRop3(uint8_t(code))->combine(0, &r, &p, &s, &d);
        EXPECT_EQ(r, 0x77) << hex(code);
    }
}

TEST(Rop3, GetRop3GivesOneObjectOfTheClassNamedAfterTheCode) {
    for (unsigned code = 0; code < 256; ++code) {
        IRop* rop = getRop3(uint8_t(code));
        ASSERT_NE(rop, nullptr);
        EXPECT_EQ(rop, getRop3(uint8_t(code)));
        int status = 0;
        // typeid on the dereferenced pointer names the object's dynamic class. The demangled text
        // is allocated with malloc, hence free as the deleter.
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*rop).name(), nullptr, nullptr, &status),
                                                    std::free);
        // Must stop the test on failure: the name would be null, and a string cannot be built from
        // it.
        ASSERT_EQ(status, 0);
        EXPECT_EQ(std::string(name.get()), "TulnOrvo::CRop" + hex(code));
    }
}

}  // namespace
