/*
 * Checks the conversions among UTF-8, UTF-16 and UTF-32 and the ways they treat malformed input.
 * The strict functions return false and leave no text, the TulnOrvo forms throw error 19, and
 * toKPLString gives an empty string. The decoder for a single UTF-8 character is lenient instead
 * and yields a value for malformed bytes too. Each test stands alone, mostly as a table of input,
 * verdict and result.
 */
#include <gtest/gtest.h>

#include <string>

#include "kplerror.h"
#include "kplstring.h"

using namespace KPL;

// The rows pair the last valid form with the first invalid one: F4 8F BF BF is U+10FFFF, and F4 90
// 80 80 would be U+110000. C0 AF is refused because it spells "/" (2F) in two bytes where one is
// enough.
TEST(Unicode, UTF8ToUTF16Table) {
    struct Case {
        std::string in;
        bool ok;
        std::u16string out;
    } cases[] = {
        {"", true, u""},
        {"abc", true, u"abc"},
        {"\xC3\xA9", true, u"\u00E9"},
        {"\xE2\x82\xAC", true, u"\u20AC"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},  // surrogate pair
        {"\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        {"\xF4\x90\x80\x80", false, u""},  // above U+10FFFF
        {"\xC0\xAF", false, u""},  // overlong
        {"\xE0\x80\xAF", false, u""},  // overlong
        {"\xED\xA0\x80", false, u""},  // encoded surrogate
        {"\xE2\x82", false, u""},  // truncated
        {"a\x80", false, u""},  // stray continuation
        {"\xF8\x88\x80\x80\x80", false, u""},
        {std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        KPLString out = kplStr(u"junk");
        EXPECT_EQ(convertUTF8SysStringToKPLString(c.in, out), c.ok) << c.in;
        EXPECT_EQ(std::u16string(out.data(), out.size()), c.out) << c.in;
        // The validator must give the same verdict as the converter on each row, so a change to
        // one has to be matched in the other.
        EXPECT_EQ(isValidUTF8(c.in), c.ok) << c.in;
    }
}

// A pair counts only as high then low: DC00 D800 has both halves and is still refused.
TEST(Unicode, UTF16ToUTF8Table) {
    struct Case {
        std::u16string in;
        bool ok;
        std::string out;
    } cases[] = {
        {u"", true, ""},
        {u"\u00E9t\u00E9", true, "\xC3\xA9t\xC3\xA9"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), false, ""},  // lone high
        {std::u16string(1, char16_t(0xDC00)), false, ""},  // lone low
        {std::u16string({char16_t(0xDC00), char16_t(0xD800)}), false, ""},  // reversed pair
        {std::u16string({char16_t(0xD800), u'a'}), false, ""},
    };
    for (const Case& c : cases) {
        KPLSysString out;
        EXPECT_EQ(convertKPLStringToUTF8(c.in, out), c.ok);
        EXPECT_EQ(std::string(out.data(), out.size()), c.out);
    }
}

TEST(Unicode, UTF32Conversions) {
    KPLString w;
    EXPECT_TRUE(convertU32StringToKPLString(U"a\U0001F600", w));
    EXPECT_EQ(w, kplStr(u"a\U0001F600"));
    // w still holds the text of the conversion above, so the empty check after this call shows
    // that a failure clears it.
    EXPECT_FALSE(convertU32StringToKPLString(std::u32string(1, char32_t(0x110000)), w));
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(convertU32StringToKPLString(std::u32string(1, char32_t(0xDFFF)), w));

    U32String u;
    EXPECT_TRUE(convertKPLStringToU32String(u"x\U00010437", u));
    // Three UTF-16 units become two code points: x, then D801 DC37 joined to U+10437.
    EXPECT_EQ(u.size(), 2u);
    EXPECT_EQ(uint32_t(u[1]), 0x10437u);
    EXPECT_FALSE(isValidU32String(std::u32string(1, char32_t(0xD800))));
    EXPECT_TRUE(isValidU32String(U"ok"));

    KPLSysString s;
    EXPECT_TRUE(convertU32StringToUTF8(U"\u20AC", s));
    EXPECT_EQ(std::string(s.c_str()), "\xE2\x82\xAC");
    EXPECT_TRUE(convertUTF8ToU32String("\xE2\x82\xAC", u));
    EXPECT_EQ(uint32_t(u[0]), 0x20ACu);
}

TEST(Unicode, RaisingConversionsGiveError19) {
    try {
        TulnOrvo::UTF8StringToU16String("\xFF");
        // Reached only if nothing was thrown; without it a conversion that accepted the bad byte
        // would pass unnoticed.
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 19);
    }
    try {
        TulnOrvo::U16StringToUTF8String(std::u16string(1, char16_t(0xD801)));
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 19);
    }
    EXPECT_TRUE(toKPLString("\xFF").empty());
}

// The decoder gets no length and depends on the terminating zero: after E2 82 it meets the zero,
// which is no continuation byte, and reports 0x80 with one byte used. Each row uses at least one
// byte, so a loop over a text moves forward.
TEST(Unicode, DecodeUTF8CodePointLenient) {
    struct Case {
        const char* in;
        uint32_t cp;
        int n;
    } cases[] = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xC0\xAF", 0x2F, 2},  // overlong accepted here
        {"\x80", 0x80, 1},  // stray continuation
        {"\xF8\x80", 0x80, 1},
        {"\xE2\x82", 0x80, 1},  // missing continuation (terminator)
    };
    for (const Case& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(decodeUTF8CodePoint(cp, reinterpret_cast<const unsigned char*>(c.in)), c.n) << c.in;
        EXPECT_EQ(cp, c.cp) << c.in;
    }
}

// Without a mark the bytes are read as big-endian. A mark sets the order and is left out of the
// result, so FF FE 41 00 gives just A.
TEST(Unicode, UTF16BytesWithByteOrderMarks) {
    KPLString w;
    const unsigned char be[] = {0x00, 0x41, 0x00, 0x42};
    EXPECT_TRUE(convertUTF16BytesToKPLString(be, 4, w));
    EXPECT_EQ(w, kplStr(u"AB"));
    const unsigned char le[] = {0xFF, 0xFE, 0x41, 0x00};
    EXPECT_TRUE(convertUTF16BytesToKPLString(le, 4, w));
    EXPECT_EQ(w, kplStr(u"A"));
    const unsigned char bom[] = {0xFE, 0xFF, 0x00, 0x43};
    EXPECT_TRUE(convertUTF16BytesToKPLString(bom, 4, w));
    EXPECT_EQ(w, kplStr(u"C"));
    // The length counts bytes, and 3 cuts the second unit in half.
    EXPECT_FALSE(convertUTF16BytesToKPLString(be, 3, w));
}
