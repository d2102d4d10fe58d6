// The option-value parsers: what each takes, what it refuses (error 110).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "configutils.h"
#include "kplerror.h"
#include "tulntest.h"

namespace TulnOrvo {
namespace {

using KPL::test::errorCodeOf;

// A row with ok true must parse to value; the others must raise the error. Blanks before the
// number pass ("  2.5" gives 2.5), but one after it is refused, as is "1x".
TEST(ConfigUtils, DoubleTakesTheWholeTextOnly) {
    struct Case {
        // Kept as std::string so that the NUL row reaches the parser with its length of 3. Its
        // literal is split because "\05" would be read as a single octal escape.
        std::string text;
        bool ok;
        double value;
    } cases[] = {
        {"1e2", true, 100}, {"  2.5", true, 2.5}, {"-3", true, -3}, {"299.9", true, 299.9},
        {"", false, 0},     {"2.5 ", false, 0},   {"abc", false, 0}, {"1x", false, 0},
        {std::string("1\0" "5", 3), false, 0},  // an embedded NUL must not hide the rest
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_DOUBLE_EQ(configValueToDouble(c.text), c.value) << c.text;
        } else {
            EXPECT_EQ(errorCodeOf([&] { configValueToDouble(c.text); }), KPL::KPL_ERR_CONFIGURATION) << c.text;
        }
    }
}

// Too many digits is no error: twenty nines lie past 64 bits and give the nearest limit, on either
// side of zero. A lone sign has no digits and is refused.
TEST(ConfigUtils, IntTakesASignAndClamps) {
    EXPECT_EQ(configValueToInt(" -12"), -12);
    EXPECT_EQ(configValueToInt("+7"), 7);
    EXPECT_EQ(configValueToInt("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(configValueToInt("-99999999999999999999"), INT64_MIN);
    for (const char* bad : {"", "-", "12 ", "1.5", "x"})
        EXPECT_EQ(errorCodeOf([&] { configValueToInt(bad); }), KPL::KPL_ERR_CONFIGURATION) << bad;
}

// Clamping starts at 4294967296, one past the 32-bit maximum, and must still hold for 23 digits,
// which overflow 64 bits too. "0x10" is refused, so digits are decimal only.
TEST(ConfigUtils, UnsignedRefusesAnyMinusAndClamps) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {" 12", true, 12},   {"+12", true, 12},           {"4294967295", true, 4294967295u},
        {"4294967296", true, 4294967295u},                {"99999999999999999999999", true, 4294967295u},
        {"-12", false, 0},   {"1-2", false, 0},           {"12 ", false, 0},
        {"", false, 0},      {"+", false, 0},             {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(configValueToUnsigned(c.text), c.value) << c.text;
        } else {
            EXPECT_EQ(errorCodeOf([&] { configValueToUnsigned(c.text); }), KPL::KPL_ERR_CONFIGURATION) << c.text;
        }
    }
}

// Case is ignored, but blanks are not: "bicubic " is refused.
TEST(ConfigUtils, DownsampleMethodIsCaseInsensitive) {
    EXPECT_EQ(configValueToDownsampleMethod("Subsample"), 0u);
    EXPECT_EQ(configValueToDownsampleMethod("AVERAGE"), 1u);
    EXPECT_EQ(configValueToDownsampleMethod("bicubic"), 2u);
    for (const char* bad : {"", "cubic", "bicubic "})
        EXPECT_EQ(errorCodeOf([&] { configValueToDownsampleMethod(bad); }), KPL::KPL_ERR_CONFIGURATION) << bad;
}

// Unlike the method names, these words must match in case as well, and "1" does not stand for
// true.
TEST(ConfigUtils, BoolIsExactlyTrueOrFalse) {
    EXPECT_TRUE(configValueToBool("true"));
    EXPECT_FALSE(configValueToBool("false"));
    for (const char* bad : {"True", "FALSE", "1", "", "true "})
        EXPECT_EQ(errorCodeOf([&] { configValueToBool(bad); }), KPL::KPL_ERR_CONFIGURATION) << bad;
}

}  // namespace
}  // namespace TulnOrvo
