// Line-break opportunities and scripts, and spot checks of the generated
// tables against the explicit ranges they must agree with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kpltextanalysis.h"

namespace KPL {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a refused text is
// reported and the comparison still runs. The copy into std::vector lets results be compared with
// the tables' lists.
std::vector<uint32_t> breaks(const std::u32string& text) {
    CKPLVector<uint32_t> out;
    EXPECT_TRUE(findLineBreakOpportunities(U32String(text.data(), text.size()), out));
    return std::vector<uint32_t>(out.begin(), out.end());
}

// Positions are indexes of code points, and a break falls in front of the one named: "a b" gives
// 2, the b after the space. The end of the text is not listed, so "a" gives nothing, but 0 can
// occur, as for U+E000 alone.
TEST(LineBreaking, Cases) {
    const struct {
        const char* what;
        std::u32string text;
        std::vector<uint32_t> positions;
    } cases[] = {
        {"a b", U"a b", {2}},
        {"a leading space", U" a", {1}},
        {"after the hyphen", U"a-b", {2}},
        {"inside parentheses", U"(a)", {}},
        {"two ideographs", U"\u4E00\u4E01", {1}},
        {"a line feed before a letter", U"ab\ncd", {2, 3}},
        {"a space then a combining mark", U"a \u0301b", {2, 1}},
        {"AI at the start", U"\u00A7a", {0, 1}},
        {"SA (Thai)", U"a\u0E01", {1}},
        {"XX (private use)", U"\uE000", {0}},
        {"one letter", U"a", {}},
        {"empty", U"", {}},
        {"two spaces give one position", U"a  b", {2, 3}},
        {"a number after a letter", U"a1", {}},
        {"a space allows a break after it whatever follows", U"a ]", {2}},
        {"close then open", U"a) (b", {3}},
        {"CR LF", U"a\r\nb", {1, 2, 3}},
        {"a Hangul syllable pair", U"\uAC00\uAC01", {}},
        {"zero width space", U"a\u200Bb", {2}},
    };
    // The comparison includes order, and the positions are not always ascending: a, space, U+0301,
    // b gives 2 and then 1. Code that uses the list can't rely on it being sorted.
    for (const auto& c : cases) EXPECT_EQ(breaks(c.text), c.positions) << c.what;
}

// Several entries sit on both sides of an edge, so a range that is off by one shows up: A014 is ID
// but A015 is NS, and E0000 is ID but E0001 is CM.
TEST(LineBreaking, ClassesOfTheExplicitRangesAndTheGeneratedTable) {
    const struct {
        uint32_t cp;
        uint32_t cls;
    } cases[] = {
        {0x0009, kLB_BA}, {0x000A, kLB_LF}, {0x000B, kLB_BK}, {0x000D, kLB_CR}, {0x0020, kLB_SP},
        {0x0028, kLB_OP}, {0x0029, kLB_CP}, {0x005C, kLB_PR}, {0x007D, kLB_CL}, {0x0085, kLB_NL},
        {0x00A0, kLB_GL}, {0x00AD, kLB_BA}, {0x00B4, kLB_BB}, {0x00D7, kLB_AI}, {0x00F7, kLB_AI},
        {0x00FF, kLB_AL}, {0x3001, kLB_CL}, {0x3008, kLB_OP}, {0x3041, kLB_NS}, {0x302A, kLB_CM},
        {0x3248, kLB_AI}, {0x3042, kLB_ID}, {0x4DC0, kLB_AL}, {0xA015, kLB_NS}, {0xA014, kLB_ID},
        {0xD800, kLB_SG}, {0xE000, kLB_XX}, {0xF900, kLB_ID}, {0xFB00, kLB_AL}, {0x1F100, kLB_AI},
        {0x1F200, kLB_ID}, {0xE0000, kLB_ID}, {0xE0001, kLB_CM}, {0xF0000, kLB_XX},
        // From the generated table (Unicode 6.0 assignments).
        {0x0100, kLB_AL}, {0x0301, kLB_CM}, {0x05BE, kLB_BA}, {0x0E01, kLB_SA}, {0x1100, kLB_JL},
        {0x1160, kLB_JV}, {0x11A8, kLB_JT}, {0x200B, kLB_ZW}, {0x2014, kLB_B2}, {0x2060, kLB_WJ},
        {0x2024, kLB_IN}, {0x2018, kLB_QU}, {0x2010, kLB_BA}, {0xAC00, kLB_H2}, {0xAC01, kLB_H3},
        {0x05D0, kLB_AL},   // HL since 6.1: folded to AL
        {0x200D, kLB_CM},   // ZWJ since 9.0: folded to CM
        {0xA9E0, kLB_XX},   // assigned after 6.0: left to XX
        {0x0378, kLB_XX},   // unassigned
    };
    for (const auto& c : cases) EXPECT_EQ(lineBreakClassOf(c.cp), c.cls) << std::hex << c.cp;
    // The pair table: the corner as listed, the rows after JT copy JT, the columns after JT are prohibited.
    EXPECT_EQ(lineBreakAction(kLB_OP, kLB_CM), 4u);
    // The first argument is the row and the second the column; swapping them reads another cell.
    EXPECT_EQ(lineBreakAction(kLB_ZW, kLB_ZW), 3u);
    EXPECT_EQ(lineBreakAction(kLB_H2, kLB_JV), 1u);
    // Relies on the numeric order of the class constants: those from kLB_BK up lie beyond the
    // listed corner. For such a row, a column below kLB_BK must equal the same column of the JT
    // row, and a column from kLB_BK up must give 3.
    for (uint32_t r = kLB_BK; r < kLineBreakClassCount; ++r)
        for (uint32_t c = 0; c < kLineBreakClassCount; ++c)
            EXPECT_EQ(lineBreakAction(r, c), c < kLB_BK ? lineBreakAction(kLB_JT, c) : 3u) << r << " " << c;
    // The ZW row is an exception in these late columns: it gives 0 where the rows checked above
    // give 3, although its own ZW column gives 3.
    for (uint32_t c = kLB_BK; c < kLineBreakClassCount; ++c) EXPECT_EQ(lineBreakAction(kLB_ZW, c), 0u);
}

TEST(LineBreaking, TextsThatCannotBeConverted) {
    std::string warned;
    // A lambda passed as a plain function pointer can't capture, so the string travels through the
    // user pointer and is cast back inside.
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warned);
    // One text has a surrogate after a valid letter, the other a value just above U+10FFFF. They
    // are built from numbers because a universal character name can't spell either value.
    for (const std::u32string& bad : {std::u32string(U"a") + char32_t(0xD800), std::u32string(1, char32_t(0x110000))}) {
        CKPLVector<uint32_t> out;
        // A leftover entry makes the empty check meaningful: the failing call has to clear the
        // list, not just leave it alone. The entry is put back before the second function for the
        // same reason.
        out.push_back(7);
        EXPECT_FALSE(findLineBreakOpportunities(U32String(bad.data(), bad.size()), out));
        EXPECT_TRUE(out.empty());
        out.push_back(7);
        EXPECT_FALSE(determineScriptsForCodepoints(U32String(bad.data(), bad.size()), out));
        EXPECT_TRUE(out.empty());
    }
    // The callback holds the address of a local string, so it must be removed before the test
    // returns, or a later warning would write to a dead object.
    setWarningCallback(nullptr, nullptr);
    const std::string line = "Could not convert string from UTF32 to UTF8\n";
    // Two texts through two functions give four lines in call order, which also shows that each
    // failure warns exactly once.
    EXPECT_EQ(warned, "KPL::findLineBreakOpportunities: " + line + "KPL::determineScriptsForCodepoints: " + line +
                          "KPL::findLineBreakOpportunities: " + line + "KPL::determineScriptsForCodepoints: " + line);
}

// The text function does more than call scriptOf for each character: U+4E2A gives 79 in the first
// table, while scriptOf must give 27 for the whole range 4E00 to 9FA5 below.
TEST(Scripts, CasesAndTheExplicitRanges) {
    const struct {
        std::u32string text;
        std::vector<uint32_t> scripts;
    } cases[] = {
        {U"a\u03B11", {39, 23, 0}},
        {U"\u4E2A\u500B\U0002F800", {79, 27, 27}},
        {U"\u95E8\u8FD9\u56FD\u4E00", {79, 79, 79, 27}},
        {U"", {}},
        {U"\u0627\u05D0\u0410\u0905\u3042\u30A2\uAC00\U00010330", {2, 29, 16, 17, 30, 34, 26, 22}},
    };
    // The result has one number for each code point, common characters included: a, alpha and the
    // digit 1 give 39, 23 and 0.
    for (const auto& c : cases) {
        CKPLVector<uint32_t> out;
        EXPECT_TRUE(determineScriptsForCodepoints(U32String(c.text.data(), c.text.size()), out));
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), c.scripts);
    }
    const struct {
        uint32_t first, last, script;
    } ranges[] = {
        {'A', 'Z', 39},         {'a', 'z', 39},         {0x00AA, 0x00AA, 39},   {0x00BA, 0x00BA, 39},
        {0x00C0, 0x00D6, 39},   {0x00D8, 0x00F6, 39},   {0x00F8, 0x0236, 39},   {0x0300, 0x034F, 55},
        {0x0360, 0x036F, 55},   {0x3005, 0x3005, 27},   {0x3007, 0x3007, 27},   {0x3400, 0x4DB5, 27},
        {0x4E00, 0x9FA5, 27},   {0xF900, 0xFA2D, 27},   {0xFA30, 0xFA6A, 27},   {0x20000, 0x2A6D6, 27},
        {0x2F800, 0x2FA1D, 27}, {0x3041, 0x3096, 30},   {0x309D, 0x309F, 30},   {0x30A1, 0x30FA, 34},
        {0x30FD, 0x30FF, 34},   {0x31F0, 0x31FF, 34},   {0xFF66, 0xFF6F, 34},   {0xFF71, 0xFF9D, 34},
        {0xAC00, 0xD7A3, 26},
    };
    // Both ends of a range are included. ASSERT stops at the first mismatch, since a wrong script
    // for 20000 to 2A6D6 alone would otherwise report 42,711 failures.
    for (const auto& r : ranges)
        for (uint32_t cp = r.first; cp <= r.last; ++cp) ASSERT_EQ(scriptOf(cp), r.script) << std::hex << cp;
    // Common characters beside those ranges, and characters assigned after the data's version.
    for (uint32_t cp : {0x0020u, 0x00D7u, 0x00F7u, 0x0237u, 0x30FBu, 0x30FCu, 0xFF70u, 0x9FA6u, 0x4DB6u, 0x2A6D7u})
        EXPECT_EQ(scriptOf(cp), 0u) << std::hex << cp;
}

}  // namespace
}  // namespace KPL
