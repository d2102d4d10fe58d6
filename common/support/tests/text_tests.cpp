/*
 * Checks the conversions between byte strings and UTF-16 text: PDFDocEncoding byte by byte, PDF
 * text strings in both directions, and the code page decoders with their fallbacks. Failure takes
 * two forms here. The PDF functions return false, while the TulnOrvo decoders throw an IKPLError,
 * whose code the helper errorCodeOf hands back for comparison with 19. The tables pass their bytes
 * through small helpers that keep explicit lengths, so embedded zero bytes reach the decoders. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kplcodepage.h"
#include "kplerror.h"
#include "pdfdocencoding.h"

using namespace KPL;

namespace {

// The length comes from size(), because UTF-16 output holds a zero byte for each ASCII character
// and a C string copy would stop there.
std::string bytesOf(const KPLSysString& s) { return std::string(s.data(), s.size()); }
KPLString w(std::u16string_view s) { return KPLString(s.data(), s.size()); }
// Byte literals with embedded zeros.
template <size_t N>
std::string S(const char (&a)[N]) {
    // N counts the literal's terminator, so N - 1 drops that and keeps the embedded zeros:
    // S("a\x00") has N = 3 and gives two bytes.
    return std::string(a, N - 1);
}

// Gives 0 when f returns normally, so a call that succeeds by mistake fails the comparison with
// 19. Exceptions of other types pass through to the test framework.
template <class F>
int errorCodeOf(F f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

}  // namespace

// The way back must give the same byte, so two bytes may not share a character: one of them would
// return as the other.
TEST(PDFDocEncoding, EveryDefinedByteRoundTrips) {
    int defined = 0;
    for (int b = 0; b < 256; ++b) {
        char16_t u = 0;
        if (!pdfDocEncodingUnit(uint8_t(b), u)) continue;
        ++defined;
        unsigned char back = 0;
        ASSERT_TRUE(pdfDocEncodingByte(u, back)) << b;
        EXPECT_EQ(back, b);
    }
    // Pins the size of the table, since the loop skips undefined bytes and would still pass if
    // entries were lost. 232 defined bytes leave 24 refused.
    EXPECT_EQ(defined, 232);
    struct Case {
        unsigned char byte;
        char16_t unit;
    } known[] = {{0x09, 0x0009}, {0x41, u'A'},    {0x18, 0x02D8}, {0x1F, 0x02DC}, {0x80, 0x2022},
                 {0x8A, 0x2212}, {0x93, 0xFB01}, {0x9E, 0x017E}, {0xA0, 0x20AC}, {0xE9, 0x00E9}};
    // Fixed pairs are needed as well, because a round trip also succeeds when two entries are
    // swapped in both directions.
    for (const Case& c : known) {
        char16_t u = 0;
        EXPECT_TRUE(pdfDocEncodingUnit(c.byte, u));
        EXPECT_EQ(u, c.unit) << int(c.byte);
    }
    // The byte mapping refuses 0x00, yet the text string decoder tested below turns a zero byte
    // into U+0000, so the two must not be assumed to agree on it.
    for (unsigned char b : {0x00, 0x08, 0x0B, 0x0C, 0x0E, 0x17, 0x7F, 0x9F, 0xAD}) {
        char16_t u = 0;
        EXPECT_FALSE(pdfDocEncodingUnit(b, u)) << int(b);
    }
    unsigned char b = 0;
    EXPECT_FALSE(pdfDocEncodingByte(0x00AD, b));  // soft hyphen has no code
    EXPECT_FALSE(pdfDocEncodingByte(0x0000, b));
    EXPECT_FALSE(pdfDocEncodingByte(0x3042, b));
}

// The first bytes choose the decoder: FE FF means big-endian UTF-16, FF FE little-endian, EF BB BF
// means UTF-8 if the flag allows it, and anything else is PDFDocEncoding. So FE FF 00 41 30 42
// drops the mark and reads the units 0041 and 3042.
TEST(PDFTextString, DecodeTable) {
    struct Case {
        std::string bytes;
        bool utf8;
        bool ok;
        std::u16string expect;
    } cases[] = {
        {S(""), false, true, u""},
        {S("Hello"), false, true, u"Hello"},
        {S("\x80\xA0"), false, true, u"\u2022\u20AC"},
        {S("\xFE\xFF\x00\x41\x30\x42"), false, true, u"A\u3042"},
        {S("\xFF\xFE\x41\x00\x42\x30"), false, true, u"A\u3042"},
        {S("\xFE\xFF\xD8\x3D\xDE\x00"), false, true, u"\U0001F600"},
        {S("\xFE\xFF"), false, true, u""},
        {S("\xFE\xFF\x00"), false, false, u""},          // odd length
        {S("\xFE\xFF\xD8\x3D"), false, false, u""},      // unpaired surrogate
        {S("\xEF\xBB\xBF\xC3\xA9"), true, true, u"\u00E9"},
        {S("\xEF\xBB\xBF\xC3\xA9"), false, true, u"\u00EF\u00BB\u00BF\u00C3\u00A9"},  // mark not allowed: PDFDocEncoding
        {S("\xEF\xBB\xBF\xC3"), true, false, u""},       // broken UTF-8
        {S("a\x00"), false, true, std::u16string(u"a\0", 2)},  // a trailing zero byte (a common producer fault)
        {S("\x00"), false, true, std::u16string(1, u'\0')},
        {S("Title\x00\x01"), false, false, u""},  // undefined PDFDocEncoding byte
        {S("\x7F"), false, false, u""},
    };
    for (const Case& c : cases) {
        // The output starts non-empty so that the failing and the empty cases show that old text
        // is removed.
        KPLString out = w(u"junk");
        EXPECT_EQ(pdfTextStringToU16String(c.bytes, out, c.utf8), c.ok) << c.bytes;
        EXPECT_EQ(std::u16string(out.data(), out.size()), c.expect) << c.bytes;
    }
}

TEST(PDFTextString, EncodeChoosesPDFDocEncodingOrUTF16) {
    KPLSysString out;
    EXPECT_TRUE(u16StringToPDFTextString(u"Caf\u00E9 \u20AC\u2022", out));
    EXPECT_EQ(bytesOf(out), "Caf\xE9 \xA0\x80");
    EXPECT_TRUE(u16StringToPDFTextString(u"A\u3042", out));
    // One character without a PDFDocEncoding code moves the whole string to UTF-16, so the A also
    // takes two bytes, 00 41, behind the mark.
    EXPECT_EQ(bytesOf(out), std::string("\xFE\xFF\x00\x41\x30\x42", 6));
    EXPECT_TRUE(u16StringToPDFTextString(u"", out));
    EXPECT_EQ(bytesOf(out), "");
    // The final 0 ends the string, as the array is passed without a length. A high surrogate with
    // no partner has no valid form in either encoding.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_FALSE(u16StringToPDFTextString(lone, out));
    EXPECT_TRUE(out.empty());
    // A control character without a code forces UTF-16.
    EXPECT_TRUE(u16StringToPDFTextString(std::u16string_view(u"a\u0001", 2), out));
    EXPECT_EQ(bytesOf(out), std::string("\xFE\xFF\x00\x61\x00\x01", 6));
}

TEST(PDFTextString, RandomTextRoundTrips) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Mixes characters that have a PDFDocEncoding code with some that have none, to reach both
    // output forms. None of them encodes to FE, FF or EF, so a PDFDocEncoding result can't start
    // with something that reads as a mark.
    const char16_t alphabet[] = {u'a', u'Z', u' ', 0x20AC, 0x2022, 0x00E9, 0x0141, 0x3042, 0xFF65, 0x0001, 0x00AD};
    for (int i = 0; i < 500; ++i) {
        KPLString text;
        const int n = int(rng() % 12);
        for (int k = 0; k < n; ++k) text.push_back(alphabet[rng() % std::size(alphabet)]);
        // The pair is added as a unit at the end. Halves drawn at random could stand alone, and
        // the encoder refuses those.
        if (rng() % 4 == 0) {  // a surrogate pair
            text.push_back(0xD83D);
            text.push_back(0xDE00);
        }
        KPLSysString bytes;
        ASSERT_TRUE(u16StringToPDFTextString(text, bytes));
        KPLString back;
        ASSERT_TRUE(pdfTextStringToU16String(std::string_view(bytes.data(), bytes.size()), back, false));
        ASSERT_EQ(back, text);
    }
}

TEST(CodePages, SingleByteTables) {
    EXPECT_EQ(TulnOrvo::Windows1252StringToU16String("a\x80\x9F\xE9"), w(u"a\u20AC\u0178\u00E9"));
    // These five bytes have no character in Windows-1252, and the decoder raises an error for them
    // instead of passing them on as control codes.
    for (const char* undefined : {"\x81", "\x8D", "\x8F", "\x90", "\x9D"})
        EXPECT_EQ(errorCodeOf([&] { TulnOrvo::Windows1252StringToU16String(undefined); }), 19);
    EXPECT_EQ(TulnOrvo::MacRomanStringToU16String("\x80\x8E\xA5\xDB\xF0\xFF"), w(u"\u00C4\u00E9\u2022\u20AC\uF8FF\u02C7"));
}

// A lead byte takes the next byte with it, even one that is ASCII by itself: in 81 40 the 40 is
// not "@" but half of U+3000. Bytes such as B1 stand alone as half-width katakana.
TEST(CodePages, ShiftJIS) {
    struct Case {
        std::string bytes;
        std::u16string expect;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\x82\xA0\x82\xA2", u"\u3042\u3044"},  // hiragana a, i
        {"\x93\xFA\x96\x7B", u"\u65E5\u672C"},  // 日本
        {"\xB1\xDF", u"\uFF71\uFF9F"},          // half-width katakana
        {"\x87\x40", u"\u2460"},                // circled one (code page 932)
        {"x\x81\x40y", u"x\u3000y"},            // ideographic space
    };
    for (const Case& c : cases)
        EXPECT_EQ(TulnOrvo::ShiftJISStringToU16String(c.bytes), w(c.expect)) << c.bytes;
    EXPECT_EQ(errorCodeOf([] { TulnOrvo::ShiftJISStringToU16String("\x82"); }), 19);      // truncated
    EXPECT_EQ(errorCodeOf([] { TulnOrvo::ShiftJISStringToU16String("ab\x85\x40"); }), 19);  // undefined
    EXPECT_EQ(errorCodeOf([] { TulnOrvo::ShiftJISStringToU16String("\xFD"); }), 19);
}

// The cases fix the order of attempts: well-formed UTF-8 first, then the code page chosen by the
// number, then a PDF text string. A fallback decodes the whole string again: 81 80 with encoding 2
// gives U+2022 for the 80, not the euro sign that 80 alone gives.
TEST(CodePages, NarrowStringFallbacks) {
    using TulnOrvo::NarrowStringToU16String;
    struct Case {
        std::string bytes;
        int encoding;
        std::u16string expect;
    } cases[] = {
        {"\xC3\xA9t\xC3\xA9", 1, u"\u00E9t\u00E9"},  // well-formed UTF-8 wins
        {"caf\xE9", 0, u"caf\u00E9"},
        {"caf\xE9", 2, u"caf\u00E9"},
        {"\x80", 2, u"\u20AC"},
        {"\x80", 1, u"\u00C4"},
        {"\x80", 3, u"\u2022"},
        {"\xFE\xFF\x30\x42", 3, u"\u3042"},
        {"\x82\xA0", 4, u"\u3042"},
        {"\x81\x80", 2, u"\u2020\u2022"},  // 0x81 undefined in 1252: decoded as a PDF text string
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(NarrowStringToU16String(c.bytes, c.encoding), w(c.expect)) << i;
    }
    // A truncated Shift-JIS code falls back to PDFDocEncoding (0x82 is U+2021).
    EXPECT_EQ(NarrowStringToU16String("\x82", 4), w(u"\u2021"));
    // Undefined in the code page and in PDFDocEncoding: error 19.
    EXPECT_EQ(errorCodeOf([] { NarrowStringToU16String("\x81\x7F", 2); }), 19);
    // The 7F is what makes this fail: 85 40 is undefined in Shift-JIS, and 7F is undefined in
    // PDFDocEncoding, so the fallback has no result either.
    EXPECT_EQ(errorCodeOf([] { NarrowStringToU16String("\x85\x40\x7F", 4); }), 19);
    EXPECT_EQ(errorCodeOf([] { NarrowStringToU16String(std::string_view("\xE9\x7F", 2), 3); }), 19);
    // A zero byte is U+0000 in PDFDocEncoding.
    EXPECT_EQ(NarrowStringToU16String(std::string_view("\xE9\x00", 2), 3), w(std::u16string(u"\u00E9\0", 2)));
}
