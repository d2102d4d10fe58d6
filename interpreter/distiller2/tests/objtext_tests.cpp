// Numbers, names and values as PDF text, and the bit writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storefixture.h"

using disttest::Fixture;
using disttest::writeValue;

namespace {

// Formats v and copies the text out before the local buffer goes. A failure reads as "error", with
// its code in *error. withState false passes no content, which takes the PDF/A and PDF/X integer
// limit out of play.
std::string number(Fixture& f, double v, int decimals, bool withState = true, int* error = nullptr) {
    char buffer[kDistNumberBuffer];
    char* first = nullptr;
    const int e =
        distFormatNumber(f.ctx(), withState ? &f.content : nullptr, v, decimals, buffer, sizeof buffer, &first);
    if (error) *error = e;
    return e ? "error" : std::string(first);
}

// Trailing zeros go and a blank ends the number. Halves round away from zero, as -1.25 at 1 gives
// -1.3, and -0.4 at 0 gives 0 without a sign. The decimals asked for also bend with the size of
// the value: 0.004 at 2 keeps its third decimal, while 11.0001 at 4 loses its last one and
// 10.99999 at 5 keeps all five.
TEST(Numbers, DecimalsRules) {
    Fixture f;
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.5, 4, "0.5 "},         {12.34999, 4, "12.35 "},  {10.00004, 4, "10 "},  {11.9999, 4, "12 "},
        {11.0001, 4, "11 "},      {0.05, 2, "0.05 "},       {0.004, 2, "0.004 "},  {-0.00001, 2, "0 "},
        {-3, 5, "-3 "},           {2147483648.5, 1, "2147483648.5 "},
        // The rounding reaching the next integer, and a negative value that keeps its sign.
        {0.99999, 4, "1 "},       {-1.25, 1, "-1.3 "},      {-0.4, 0, "0 "},       {-0.6, 0, "-1 "},
        {100000, 0, "100000 "},   {1e30, 0, "1000000000000000019884624838656.0 "},
        // Integers readers take as 64-bit values stay integers; past them every digit is kept as a real.
        {9223372036854774784.0, 0, "9223372036854774784 "}, {9223372036854775808.0, 0, "9223372036854775808.0 "},
        {-9223372036854775808.0, 3, "-9223372036854775808.0 "},
        {12.5, 5, "12.5 "},       {11.99999, 5, "12 "},     {10.99999, 5, "10.99999 "},
    };
    for (const auto& c : cases) EXPECT_EQ(number(f, c.value, c.decimals), c.text) << c.value << " at " << c.decimals;
}

TEST(Numbers, EveryDigitOfTheLargestDouble) {
    Fixture f;
    const std::string text = number(f, std::numeric_limits<double>::max(), 2, false);
    ASSERT_EQ(text.size(), 312u);  // 309 digits, ".0" and the blank
    EXPECT_EQ(text.substr(0, 17), "17976931348623157");
    // The minus sign adds one character, so the buffer of number() has to hold 313 characters and
    // the terminator.
    EXPECT_EQ(number(f, -std::numeric_limits<double>::max(), 2, false).size(), 313u);
}

TEST(Numbers, NonFiniteValuesAreRefusedAndWriteNothing) {
    Fixture f;
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        int e = 0;
        number(f, v, 4, true, &e);
        EXPECT_EQ(e, E_rangecheck);
        // The writer has to refuse the value before any output, or a broken number would stay in
        // the content; the empty take() below checks that.
        EXPECT_EQ(distWriteNumber(f.ctx(), &f.content, v, 4), E_rangecheck);
        EXPECT_EQ(f.take(), "");
    }
}

TEST(Numbers, IntegerLimitInPdfaAndPdfx) {
    const struct {
        int pdfa, pdfx;
        const char* message;
    } modes[] = {{1, 0, "PDF/A: Integer limit exceeded"},
                 {0, 1, "PDF/X: Integer limit exceeded"},
                 {2, 4, "PDF/X: Integer limit exceeded"}};
    // The third mode sets both standards, and there the PDF/X message wins. Each round has its own
    // fixture, so neither modes nor messages carry over.
    for (const auto& m : modes) {
        Fixture f;
        f.modes.pdfa = m.pdfa;
        f.modes.pdfx = m.pdfx;
        int e = 0;
        number(f, 2147483648.0, 4, true, &e);
        EXPECT_EQ(e, E_limitcheck);
        EXPECT_EQ(f.message(), m.message);
        // The lower bound is tighter than 32 bits: -2147483648 fits an int32 and is still refused,
        // while 2147483647 passes.
        EXPECT_EQ(number(f, -2147483648.0, 0), "error");
        EXPECT_EQ(number(f, 2147483647.0, 0), "2147483647 ");
        // The limit concerns integers. This value is just as large but keeps a fraction at one
        // decimal, so it is written as a real.
        EXPECT_EQ(number(f, 2147483648.5, 1), "2147483648.5 ");
        // Without a state the limit does not apply.
        EXPECT_EQ(number(f, 2147483648.0, 0, false), "2147483648 ");
    }
    Fixture plain;
    EXPECT_EQ(number(plain, 2147483648.0, 0), "2147483648 ");
    EXPECT_EQ(plain.message(), "");
}

TEST(Numbers, SmallBufferIsRefused) {
    Fixture f;
    char buffer[8];
    char* first = nullptr;
    EXPECT_EQ(distFormatNumber(f.ctx(), nullptr, 123456789.0, 0, buffer, sizeof buffer, &first), E_limitcheck);
    // "12345 " and its terminator take 7 of the 8 bytes; "123456789 " would need 11. The text is
    // read through first, since the formatter reports where it starts.
    EXPECT_EQ(distFormatNumber(f.ctx(), nullptr, 12345.0, 0, buffer, sizeof buffer, &first), 0);
    EXPECT_STREQ(first, "12345 ");
}

TEST(Numbers, MatrixTakesFiveAndFourDecimals) {
    Fixture f;
    // The first four numbers take five decimals and the last two, the translation, take four:
    // 0.123456 becomes 0.12346, but 10.123456 becomes 10.1235.
    const float m[6] = {1.0f, 0.123456f, -0.5f, 2.0f, 10.123456f, -7.0f};
    ASSERT_EQ(distWriteMatrix(f.ctx(), &f.content, m), 0);
    EXPECT_EQ(f.take(), "1 0.12346 -0.5 2 10.1235 -7 ");
}

std::string name(Fixture& f, const std::string& text, int* error = nullptr) {
    char buffer[1024];
    // The name is interned by length, so empty names and names with a zero byte can be tested. The
    // result can still be read as a C string, because a zero byte comes out as #00.
    const VmValue n = nameIntern(f.ctx(), text.data(), text.size());
    const int e = distFormatName(f.ctx(), &f.state, n, buffer, sizeof buffer);
    if (error) *error = e;
    return e ? "error" : std::string(buffer);
}

// Blanks, delimiters, the # sign itself, control bytes and bytes from 0x7F up become # and two hex
// digits; ! and ~ stay as they are. An empty name is a slash and a blank, so that a token after it
// is not read as its text.
TEST(Names, Escapes) {
    Fixture f;
    const struct {
        std::string text;
        const char* pdf;
    } cases[] = {
        {"A B", "/A#20B"},
        {"", "/ "},
        {"Type", "/Type"},
        {"a#b%c(d)e/f<g>h[i]j{k}l", "/a#23b#25c#28d#29e#2Ff#3Cg#3Eh#5Bi#5Dj#7Bk#7Dl"},
        {std::string("\x00\x7F\x80\xFF", 4), "/#00#7F#80#FF"},
        {"~!", "/~!"},
    };
    for (const auto& c : cases) EXPECT_EQ(name(f, c.text), c.pdf) << c.text;
}

TEST(Names, LengthLimitOnlyInPdfa) {
    Fixture f;
    // One byte over the PDF/A limit of 127. The sizes of 128 below are the slash plus 127 letters.
    const std::string longName(128, 'n');
    EXPECT_EQ(name(f, longName), "/" + longName);
    EXPECT_EQ(name(f, std::string(127, 'n')).size(), 128u);
    f.modes.pdfa = 1;
    int e = 0;
    name(f, longName, &e);
    EXPECT_EQ(e, E_limitcheck);
    EXPECT_EQ(f.message(), "PDF/A: A PDF name object would be too long");
    EXPECT_EQ(name(f, std::string(127, 'n')).size(), 128u);
}

TEST(Names, PdfX4RewritesHighBytesAsUtf8) {
    Fixture f;
    const std::string latin1 = "caf\xE9";      // not UTF-8: the bad byte becomes a blank
    const std::string utf8 = "caf\xC3\xA9";    // already UTF-8: kept
    EXPECT_EQ(name(f, latin1), "/caf#E9");
    f.modes.pdfx = 1;
    EXPECT_EQ(name(f, latin1), "/caf#E9");
    // The rewrite belongs to level 4; level 1 above left the byte alone. A lone E9 becomes a
    // blank, which the escaping then writes as #20, while the valid pair C3 A9 is escaped byte by
    // byte.
    f.modes.pdfx = 4;
    EXPECT_EQ(name(f, latin1), "/caf#20");
    EXPECT_EQ(name(f, utf8), "/caf#C3#A9");
    EXPECT_EQ(name(f, "plain"), "/plain");
}

TEST(Names, BufferTooSmallIsLimitcheck) {
    Fixture f;
    char buffer[8];
    const VmValue n = nameFromCString(f.ctx(), "abcdefgh");
    EXPECT_EQ(distFormatName(f.ctx(), &f.state, n, buffer, sizeof buffer), E_limitcheck);
    const VmValue s = nameFromCString(f.ctx(), "abcd");
    EXPECT_EQ(distFormatName(f.ctx(), &f.state, s, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/abcd");
}

// Names, strings and brackets delimit themselves, so /Count directly follows /Page, while a number
// after another value gets a blank, even after >>. Reals inside values take five decimals, and
// these small dictionaries stay on one line.
TEST(Values, ScalarsArraysAndDictionaries) {
    Fixture f;
    const struct {
        const char* ps;
        const char* pdf;
    } cases[] = {
        {"<< /Type /Page /Count 3 >>", "<</Type/Page/Count 3>>"},
        {"[ 1 2.5 /N (s) [ true false null ] << >> -7 ]", "[1 2.5/N(s)[true false null]<<>> -7]"},
        {"[ 0.333333 ]", "[0.33333]"},
        {"[ 2147483648 ]", "[2147483648]"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        const VmValue v = f.eval(c.ps);
        EXPECT_EQ(writeValue(f, v), c.pdf) << c.ps;
        objRelease(f.ctx(), v);
    }
}

// Only names are keys of a PDF dictionary: entries a job put under numbers, arrays or dictionaries
// are left out, and the names are written in the same order wherever the composite keys were
// placed (they take their slots by address, and moved the names beside them).
TEST(Values, KeysOtherThanNamesAreLeftOutAndMoveNothing) {
    Fixture f;
    // The composite and number keys vanish with their values. B is put first, yet A is written
    // first, so the output does not follow the order of insertion.
    const VmValue plain = f.eval("<< /B 2 /A 1 [ 1 ] 3 7 8 << >> 9 2.5 4 >>");
    EXPECT_EQ(writeValue(f, plain), "<</A 1/B 2>>");
    objRelease(f.ctx(), plain);
    std::string first;
    // The junk arrays grow from 8 to 1888 elements and stay defined under their own names, so each
    // round allocates its keys after a different amount of live memory.
    for (int n = 0; n < 48; ++n) {
        SCOPED_TRACE(n);
        // Arrays kept in front put the composite keys at other addresses.
        const VmValue v = f.eval("/junk" + std::to_string(n) + " " + std::to_string(n * 40 + 8) + " array def " +
                                 "<< /Type /Annot /Subtype /Link [ 1 ] 1 /Rect [ 0 0 1 1 ] << /K 1 >> 2 " +
                                 "/Border [ 0 0 0 ] [ 2 ] 5 [ 3 ] 6 [ 4 ] 7 { x } 3 /F 4 /H /I /C [ 1 0 0 ] " +
                                 "<< >> 8 [ 5 ] 9 >>");
        const std::string text = writeValue(f, v);
        objRelease(f.ctx(), v);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first);
    }
    // The rounds agreeing with each other is not enough; this pins the common text. /H /I is one
    // entry whose value is a name.
    EXPECT_EQ(first, "<<\n/Border[0 0 0]\n/C[1 0 0]\n/F 4\n/H/I\n/Rect[0 0 1 1]\n/Subtype/Link\n/Type/Annot\n>>\n");
}

TEST(Values, SevenEntriesOneALine) {
    Fixture f;
    const VmValue v = f.eval("<< /A 1 /B 2 /C 3 /D 4 /E 5 /F 6 /G 7 >>");
    const std::string text = writeValue(f, v);
    objRelease(f.ctx(), v);
    ASSERT_EQ(text.substr(0, 3), "<<\n");
    ASSERT_EQ(text.substr(text.size() - 3), ">>\n");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // One line for <<, seven for the entries and one for >>, each ended by a newline.
    EXPECT_EQ(lines, 9);
    for (const char* entry : {"\n/A 1\n", "\n/D 4\n", "\n/G 7\n"}) EXPECT_NE(text.find(entry), std::string::npos);
}

TEST(Values, DictWritersTakeTheLayoutFromTheirFlag) {
    Fixture f;
    const VmValue v = f.eval("<< /K 1 >>");
    // Flag 1 puts even a single entry on a line of its own. distWriteDictEntries below leaves out
    // the brackets, and with flag 0 the newlines too.
    ASSERT_EQ(distWriteDict(f.ctx(), &f.content, kDistNoEncryption, f.content.file, vmDictOf(v), 1), 0);
    EXPECT_EQ(f.take(), "<<\n/K 1\n>>\n");
    ASSERT_EQ(distWriteDictEntries(f.ctx(), &f.content, kDistNoEncryption, f.content.file, vmDictOf(v), 0), 0);
    EXPECT_EQ(f.take(), "/K 1");
    objRelease(f.ctx(), v);
}

TEST(Values, References) {
    Fixture f;
    VmContext* c = f.ctx();
    // An executable name of the form /%%!/number,generation stands for an indirect reference, so
    // 12,0 is written as "12 0 R".
    EXPECT_EQ(writeValue(f, nameFromCString(c, "/%%!/12,0") | VM_EXECBIT), "12 0 R");
    // A procedure of one executable name is the object registered under it; it is numbered on first use.
    const VmValue proc = f.eval("{ MyObject }");
    EXPECT_EQ(writeValue(f, proc), "1 0 R");
    // The second write has to find the number given by the first. A new number here would split
    // one object into two.
    EXPECT_EQ(writeValue(f, proc), "1 0 R");
    ASSERT_TRUE(f.named("MyObject"));
    EXPECT_EQ(f.named("MyObject")->number, 1);
    objRelease(c, proc);
    VmArray* array = vmNewArray(c, 2, 0);
    array->elems[0] = vmInt(1);
    array->elems[1] = nameFromCString(c, "/%%!/7,2") | VM_EXECBIT;
    EXPECT_EQ(writeValue(f, vmVal(array)), "[1 7 2 R]");
    objRelease(c, vmVal(array));
    const VmValue two = f.eval("{ A B }");
    // A procedure stands for a reference just when it holds a single executable name; two names
    // have no PDF form.
    EXPECT_EQ(writeValue(f, two), "error " + std::to_string(E_rangecheck));
    objRelease(c, two);
    EXPECT_EQ(writeValue(f, nameFromCString(c, "/%%!/x,0") | VM_EXECBIT), "error " + std::to_string(E_rangecheck));
    // An exhausted number table.
    f.state.xrefLast = INT32_MAX;
    // "Other" has no number yet and the last one in use is INT32_MAX, so giving it the next would
    // overflow. The request has to fail instead.
    EXPECT_EQ(writeValue(f, nameFromCString(c, "Other") | VM_EXECBIT), "error " + std::to_string(E_VMerror));
}

TEST(Values, UnsupportedValuesAreTypecheck) {
    Fixture f;
    // A mark, and the operator below, have no PDF counterpart.
    EXPECT_EQ(writeValue(f, VM_MARK), "error " + std::to_string(E_typecheck));
    const VmValue op = f.eval("/add load");
    EXPECT_EQ(writeValue(f, op), "error " + std::to_string(E_typecheck));
    objRelease(f.ctx(), op);
}

TEST(Values, SelfHoldingAndDeepValuesAreLimitcheck) {
    Fixture f;
    VmContext* c = f.ctx();
    const std::string limit = "error " + std::to_string(E_limitcheck);
    const struct {
        const char* code;
        const char* unlink;
        const char* before;  // written before the container is met again
    } cycles[] = {
        {"/a 1 array def a 0 a put a", "a 0 null put", "["},
        {"/d 1 dict def d /Me d put d", "d /Me null put", "<</Me"},
        {"/a 2 array def /b 1 array def b 0 a put a 1 b put a", "b 0 null put", "[null["},
        {"/p 1 array cvx def /p load 0 /p load put /p load", "/p load 0 null put", ""},
        {"/a 3 array def /s a 1 1 getinterval def a 1 s put a", "a 1 null put", "[null["},
    };
    // distWriteValue is called directly because the text written before the failure matters here.
    // In the third case a writes "[null", b opens its bracket, and b's first element is a again,
    // so the writer stops at "[null[". In the last case the subarray s covers the slot that holds
    // s, so it contains itself.
    for (const auto& cycle : cycles) {
        const VmValue v = f.eval(cycle.code);
        EXPECT_EQ(distWriteValue(c, &f.content, kDistNoEncryption, f.content.file, v, 0), E_limitcheck) << cycle.code;
        EXPECT_EQ(f.take(), cycle.before) << cycle.code;
        // Cuts the cycle first, so the container no longer holds itself when the test gives up its
        // reference.
        f.job.run(cycle.unlink);
        objRelease(c, v);
    }
    // The same array twice side by side is no cycle.
    const VmValue twice = f.eval("/x [ 1 ] def [ x x ]");
    EXPECT_EQ(writeValue(f, twice), "[[1][1]]");
    objRelease(c, twice);
    // Each round puts a mark under the value on the stack and closes the array, wrapping it once
    // more. 1000 nested arrays are accepted and 1001 refused.
    const VmValue deep = f.eval("0 1001 { [ exch ] } repeat");
    EXPECT_EQ(writeValue(f, deep), limit);
    objRelease(c, deep);
    const VmValue ok = f.eval("0 1000 { [ exch ] } repeat");
    const std::string text = writeValue(f, ok);
    objRelease(c, ok);
    EXPECT_EQ(text, std::string(1000, '[') + "0" + std::string(1000, ']'));
}

// Writes pairs of value and bit count, then ends the writer: end 1 flushes first, 2 aligns first,
// and 0 leaves the last partial byte to distBitsEnd. The output comes back as hex digits.
std::string bits(Fixture& f, const std::vector<std::pair<uint32_t, int>>& puts, int end) {
    DistBitWriter w;
    distBitsBegin(f.ctx(), &w, f.content.file);
    for (const auto& p : puts) EXPECT_EQ(distBitsPut(f.ctx(), &w, p.first, p.second), 0);
    if (end == 1) distBitsFlush(f.ctx(), &w);
    if (end == 2) distBitsAlign(f.ctx(), &w);
    distBitsEnd(f.ctx(), &w);
    std::string out;
    // The unsigned type matters: a signed char from 0x80 up would be extended and print as more
    // than two digits.
    for (unsigned char ch : f.take()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", ch);
        out += hex;
    }
    return out;
}

TEST(Bits, MostSignificantFirst) {
    Fixture f;
    // 5 in 3 bits is 101 and 0x1234 in 13 bits is 1001000110100; joined they give 1011 0010 0011
    // 0100, or B234.
    EXPECT_EQ(bits(f, {{5, 3}, {0x1234, 13}}, 0), "B234");
    EXPECT_EQ(bits(f, {{5, 3}}, 1), "A0");
    EXPECT_EQ(bits(f, {{5, 3}}, 2), "A0");
    EXPECT_EQ(bits(f, {{0xDEADBEEF, 32}, {1, 1}}, 0), "DEADBEEF80");
    // A full 32-bit value starting one bit into a byte makes 33 ones: four bytes of FF, then a
    // single 1 padded with zeros to 80.
    EXPECT_EQ(bits(f, {{1, 1}, {0xFFFFFFFF, 32}}, 0), "FFFFFFFF80");
    EXPECT_EQ(bits(f, {{3, 2}, {0, 4}, {3, 2}}, 0), "C3");
    // With no bits pending, a flush must not add a padding byte.
    EXPECT_EQ(bits(f, {}, 1), "");
}

}  // namespace
