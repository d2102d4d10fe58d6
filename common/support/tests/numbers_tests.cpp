/*
 * Turns numbers into text and back, and bytes into base64, and compares the results with fixed
 * strings. The cases sit at the edges: buffers that are exactly full or one byte short, text of
 * hundreds of digits, and decimal counts out of range. One test changes the process-wide numeric
 * locale and must put it back, since later tests would otherwise run under it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <string>

#include "kplerror.h"
#include "kplnumbers.h"

using namespace KPL;

TEST(Snprintf, FitsOrRaisesError2) {
    char buf[8];
    EXPECT_EQ(kplSnprintf(buf, sizeof(buf), "%s", "1234567"), 7);  // seven characters and the terminator
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(kplSnprintf(buf, sizeof(buf), "%.2f", 1.5), 4);
    EXPECT_STREQ(buf, "1.50");
    // Returns 0 when nothing is thrown, so a missing error fails the comparison with 2 instead of
    // passing unnoticed.
    auto code = [](auto f) {
        try {
            f();
        } catch (const IKPLError& e) {
            return e.getErrorCode();
        }
        return 0;
    };
    EXPECT_EQ(code([&] { kplSnprintf(buf, sizeof(buf), "%s", "12345678"); }), 2);
    EXPECT_STREQ(buf, "");  // never a cut text
    EXPECT_EQ(code([&] { kplSnprintf(nullptr, 8, "x"); }), 2);
    EXPECT_EQ(code([&] { kplSnprintf(buf, 0, "x"); }), 2);
    char name[260];
    EXPECT_EQ(kplSnprintf(name, sizeof(name), "page%04u.png", 12u), 12);
    EXPECT_STREQ(name, "page0012.png");
}

TEST(Snprintf, DecimalPointIsAlwaysAPoint) {
    // Under a locale with a decimal comma the formatting and parsing helpers
    // keep the "C" rules. scripts/install-deps.sh generates de_DE.UTF-8.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The text is copied because the next setlocale call may overwrite the storage behind the
    // returned pointer.
    std::string saved = old ? old : "C";
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
    char buf[32];
    // The standard function proves that the comma is in force; without this, the checks below
    // could pass under a plain locale.
    std::snprintf(buf, sizeof(buf), "%.1f", 2.5);
    EXPECT_STREQ(buf, "2,5") << "the locale has a decimal comma";
    kplSnprintf(buf, sizeof(buf), "%.1f", 2.5);
    EXPECT_STREQ(buf, "2.5");
    const char* end = nullptr;
    EXPECT_EQ(kplStrtod("3.25x", &end), 3.25);
    EXPECT_STREQ(end, "x");
    KPLSysString fixed;
    formatDoubleFixed(-1.25, 2, fixed);
    EXPECT_STREQ(fixed.c_str(), "-1.25");
    formatFixedDecimals(0.5, buf, 1);
    EXPECT_STREQ(buf, "0.5");
    EXPECT_EQ(std::string(formatDecimal(0.75, 5).c_str()), "0.75");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Numbers, FixedTextLongerThanAnyBuffer) {
    // DBL_MAX has 309 integer digits: with 300 decimals the text is 610 characters.
    KPLSysString s;
    for (double v : {DBL_MAX, -DBL_MAX}) {
        formatDoubleFixed(v, 300, s);
        const std::string t(s.c_str(), s.size());
        const size_t sign = v < 0 ? 1 : 0;
        // 309 digits, the point and 300 decimals make 610; the minus sign adds one.
        ASSERT_EQ(t.size(), 610 + sign);
        EXPECT_EQ(t.substr(0, sign + 17), std::string(sign, '-') + "17976931348623157");
        EXPECT_EQ(t.substr(sign + 309), "." + std::string(300, '0'));
    }
    formatDoubleFixed(1.0, 2000, s);
    // One digit, the point and 2000 decimals.
    EXPECT_EQ(s.size(), 2002u);
    EXPECT_EQ(std::string(s.c_str(), 3), "1.0");
}

TEST(Numbers, StrtodPrefix) {
    const char* end = nullptr;
    const char* text = "abc";
    EXPECT_EQ(kplStrtod(text, &end), 0.0);
    // The end pointer left at the start is what tells text without a number from a real zero.
    EXPECT_EQ(end, text);
    text = "  -1e3rest";
    EXPECT_EQ(kplStrtod(text, &end), -1000.0);
    EXPECT_STREQ(end, "rest");
}

TEST(Numbers, FormattingTable) {
    // Here the count is an upper limit and trailing zeros are dropped, whereas formatDoubleFixed
    // below pads to the full count.
    EXPECT_EQ(std::string(formatDecimal(0.1, 10).c_str()), "0.1");
    EXPECT_EQ(std::string(formatDecimal(1.0 / 3.0, 10).c_str()), "0.3333333333");
    EXPECT_EQ(std::string(formatDecimal(1e21, 10).c_str()), "1e+21");
    KPLSysString s;
    formatDoubleFixed(1.5, 9, s);
    EXPECT_EQ(std::string(s.c_str()), "1.500000000");
    formatDoubleFixed(-0.25, 0, s);
    // The value rounds to zero but keeps its sign.
    EXPECT_EQ(std::string(s.c_str()), "-0");
    // The decimal count is held to 0 to 9, so 12 gives nine decimals and -4 gives none. A tie goes
    // to the even digit, -2.5 to -2. The greatest 32-bit int is still written out, while 3e9
    // switches to an exponent with six decimals, whatever count was asked for.
    struct Case {
        double v;
        int decimals;
        const char* expect;
    } cases[] = {
        {3.14159, 2, "3.14"}, {-2.5, 0, "-2"},   {1.0, 12, "1.000000000"},
        {1.0, -4, "1"},       {NAN, 3, "nan"},   {3e9, 2, "3.000000e+09"},
        {2147483647.0, 1, "2147483647.0"},
    };
    for (const Case& c : cases) {
        char out[32];
        formatFixedDecimals(c.v, out, c.decimals);
        EXPECT_STREQ(out, c.expect) << c.v;
    }
    // Ten digits for the greatest 32-bit value, plus the terminator.
    char u[11];
    formatUnsignedDecimal(0, u);
    EXPECT_STREQ(u, "0");
    formatUnsignedDecimal(4294967295u, u);
    EXPECT_STREQ(u, "4294967295");
}

TEST(Numbers, Base64PublishedVectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.in);
        // A null buffer asks only for the length needed.
        EXPECT_EQ(base64Encode(c.in, n, nullptr, 0), std::strlen(c.out));
        char buf[16] = {};
        EXPECT_EQ(base64Encode(c.in, n, buf, sizeof(buf)), std::strlen(c.out));
        EXPECT_EQ(std::string(buf, std::strlen(c.out)), c.out);
    }
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes encode to eight characters, which don't fit in four: the result is 0 and nothing
    // is written.
    EXPECT_EQ(base64Encode("foob", 4, small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 'x');
}
