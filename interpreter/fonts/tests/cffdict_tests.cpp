// The CFF DICT reader: operands of every encoding, escaped operators, the byte positions of each entry,
// and the damage that ends a read, over DICTs written byte by byte.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "fonttype2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the entries by value and the reader's verdict through `whole`, so a test can check both
// what was read and whether the read reached the end.
std::vector<FontCffDictEntry> read(const Bytes& d, bool* whole) {
    std::vector<FontCffDictEntry> out;
    *whole = fontCffReadDict(d.data(), d.size(), &out);
    return out;
}

// `operand` holds the operand's bytes alone; the test appends the operator that turns them into a
// DICT.
struct ValueCase {
    const char* name;
    Bytes operand;
    double value;
    bool real;
};

// The rows sit at the edges of each encoding's range. One byte gives b - 139, so 32 is -107. Two
// bytes up give (b0 - 247) * 256 + b1 + 108, so 250, 255 is 768 + 255 + 108 = 1131; the downward
// form mirrors it. Reals are packed nibbles: a is the point, b is E, c is E-, e is minus and f
// ends the number, so E2 A2 5F spells -2.25. Nibble d is skipped, which makes 1D 2F read as 12.
TEST(CffDict, EveryOperandEncodingGivesItsValue) {
    const ValueCase cases[] = {
        {"one byte, least", {32}, -107, false},
        {"one byte, zero", {139}, 0, false},
        {"one byte, most", {246}, 107, false},
        {"two bytes up, least", {247, 0}, 108, false},
        {"two bytes up, most", {250, 255}, 1131, false},
        {"two bytes down, least", {251, 0}, -108, false},
        {"two bytes down, most", {254, 255}, -1131, false},
        {"shortint", {28, 0x80, 0x00}, -32768, false},
        {"longint", {29, 0x80, 0, 0, 0}, -2147483648.0, false},
        {"longint positive", {29, 0, 1, 0x86, 0xA0}, 100000, false},
        {"real -2.25", {30, 0xE2, 0xA2, 0x5F}, -2.25, true},
        {"real 0.001 as 1E-3", {30, 0x1C, 0x3F}, 0.001, true},
        {"real 1.5E2", {30, 0x1A, 0x5B, 0x2F}, 150, true},
        {"real with an unused nibble", {30, 0x1D, 0x2F}, 12, true},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = c.operand;
        // An operand becomes an entry only once an operator follows; without this byte the read
        // would not be whole.
        d.push_back(5);
        bool whole = false;
        const auto dict = read(d, &whole);
        ASSERT_TRUE(whole);
        ASSERT_EQ(dict.size(), 1u);
        EXPECT_EQ(dict[0].op, 5);
        ASSERT_EQ(dict[0].count, 1);
        EXPECT_DOUBLE_EQ(dict[0].operands[0], c.value);
        // `reals` is a bit mask with bit i set when operand i was a real, so a lone real gives 1.
        EXPECT_EQ(dict[0].reals, c.real ? 1u : 0u);
    }
}

TEST(CffDict, EntriesKeepTheirOperatorsAndBytes) {
    // 0 0 1000 1000 FontBBox, .001 0 0 .001 0 0 FontMatrix, 391 version (no operands before the last).
    const Bytes d = {139, 139, 250, 124, 250, 124, 5,  30,  0x1C, 0x3F, 139, 139, 30,
                     0x1C, 0x3F, 139, 139, 12, 7, 248, 27, 0, 12, 30};
    bool whole = false;
    const auto dict = read(d, &whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(dict.size(), 4u);
    EXPECT_EQ(dict[0].op, 5);
    EXPECT_EQ(dict[0].count, 4);
    // `start` is the entry's first operand byte, `at` its operator byte and `next` the byte after
    // the operator. The operands here take 1 + 1 + 2 + 2 bytes, which puts the operator at 6.
    EXPECT_EQ(dict[0].start, 0u);
    EXPECT_EQ(dict[0].at, 6u);
    EXPECT_EQ(dict[0].next, 7u);
    // An operator escaped by 12 is numbered 1200 plus its second byte, so 12 7 is 1207. It takes
    // two bytes, hence `next` is `at` + 2 below.
    EXPECT_EQ(dict[1].op, 1207);
    EXPECT_EQ(dict[1].count, 6);
    // Bits 0 and 3 mark the two .001 operands; the zeros between them are integers.
    EXPECT_EQ(dict[1].reals, 0x9u);
    EXPECT_EQ(dict[1].start, 7u);
    EXPECT_EQ(dict[1].at, 17u);
    EXPECT_EQ(dict[1].next, 19u);
    EXPECT_EQ(dict[2].op, 0);
    EXPECT_EQ(dict[2].operands[0], 391);
    EXPECT_EQ(dict[3].op, 1230);
    EXPECT_EQ(dict[3].count, 0);
    // With no operands the entry begins at its own operator.
    EXPECT_EQ(dict[3].start, dict[3].at);

    int64_t v[4];
    EXPECT_TRUE(fontCffDictIntegers(&dict[0], 4, v));
    EXPECT_EQ(v[2], 1000);
    EXPECT_FALSE(fontCffDictIntegers(&dict[1], 1, v)) << "a real is no integer";
    EXPECT_FALSE(fontCffDictIntegers(&dict[0], 5, v)) << "more operands than the entry has";
    // A null entry gives false, so the result of a `fontCffDictFind` that found nothing can be
    // passed straight in.
    EXPECT_FALSE(fontCffDictIntegers(nullptr, 1, v));
}

// The bytes read as 1 op 17, 2 op 17, 3 op 18, so the operand tells which of the two op 17 entries
// was returned.
TEST(CffDict, ARepeatedOperatorIsFoundAtItsLastEntry) {
    const Bytes d = {140, 17, 141, 17, 142, 18};
    bool whole = false;
    const auto dict = read(d, &whole);
    ASSERT_TRUE(whole);
    const FontCffDictEntry* e = fontCffDictFind(dict, 17);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->operands[0], 2);
    EXPECT_EQ(fontCffDictFind(dict, 19), nullptr);
}

// `entriesBefore` counts the entries completed ahead of the damage, which must survive it.
struct DamageCase {
    const char* name;
    Bytes dict;
    size_t entriesBefore;
};

TEST(CffDict, DamageEndsTheReadAndKeepsTheEntriesBeforeIt) {
    // A DICT operand list holds at most 48 entries, so the 49th zero fails before operator 5 is
    // reached.
    Bytes operands49(49, 139);
    operands49.push_back(5);
    Bytes entries257;
    // The reader keeps at most 256 entries; the 257th ends the read although its bytes are well
    // formed.
    for (int k = 0; k < 257; ++k) entries257.insert(entries257.end(), {139, 17});
    const DamageCase cases[] = {
        {"reserved byte 22", {139, 17, 22, 5}, 1},
        {"reserved byte 31", {139, 17, 31, 5}, 1},
        {"reserved byte 255", {139, 17, 255, 5}, 1},
        {"shortint cut", {139, 17, 28, 1}, 1},
        {"longint cut", {29, 0, 0, 1}, 0},
        {"two-byte integer cut", {139, 17, 247}, 1},
        {"escape without its second byte", {139, 17, 139, 12}, 1},
        {"real with no end nibble", {139, 17, 30, 0x12, 0x34}, 1},
        {"real with two points", {30, 0x1A, 0xA1, 0xF5}, 0},
        {"real with no digits", {30, 0xAF, 5}, 0},
        {"real exponent beyond any double", {30, 0x1B, 0x99, 0x9F, 5}, 0},
        {"real longer than any number", Bytes{30, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xFF, 5},
         0},
        {"operands no operator follows", {139, 17, 139, 139}, 1},
        {"49 operands", operands49, 0},
        {"257 entries", entries257, 256},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool whole = true;
        const auto dict = read(c.dict, &whole);
        EXPECT_FALSE(whole);
        EXPECT_EQ(dict.size(), c.entriesBefore);
    }
    bool whole = false;
    // An empty vector may hand the reader a null pointer with size 0.
    EXPECT_TRUE(read({}, &whole).empty());
    EXPECT_TRUE(whole) << "an empty DICT is whole";
}

TEST(CffDict, RealsReadTheSameUnderADecimalCommaLocale) {
    const char* before = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later `setlocale` call may overwrite the string it returned.
    const std::string saved = before ? before : "C";
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "scripts/install-deps.sh generates de_DE.UTF-8";
    // The nibbles are 0 a 0 0 1 f. A conversion that follows the locale would expect a comma and
    // stop at the point, giving 0.
    const Bytes d = {30, 0x0A, 0x00, 0x1F, 5};  // 0.001
    bool whole = false;
    const auto dict = read(d, &whole);
    // The locale is process-wide and a failed ASSERT returns at once, so it is restored before the
    // checks to keep it from reaching other tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(whole);
    ASSERT_EQ(dict.size(), 1u);
    EXPECT_DOUBLE_EQ(dict[0].operands[0], 0.001);
}

}  // namespace
