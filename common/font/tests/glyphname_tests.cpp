/*
 * Checks the mapping between glyph names and Unicode in both directions. Names are run through a
 * table whose four flags go straight to the lookup, so one name can appear twice with different
 * flags and different results. The way back checks listed names and the "uni" form made up for
 * other codes.
 */
#include "fonttesthelpers.h"
#include "glyphnames.h"

namespace KPL::test {
namespace {

// `code` is the value expected in the output argument, which can be set although `found` is false.
struct NameCase {
    const char* name;
    bool validate, digits, strip, dingbats;
    bool found;
    uint32_t code;
};

TEST(GlyphNames, NamesToUnicode) {
    const NameCase cases[] = {
        {"Euro", true, true, false, false, true, 0x20AC},
        {"afii10017", true, true, false, false, true, 0x0410},
        {"Delta", true, true, false, false, true, 0x2206},
        {"dalethatafpatah", true, true, false, false, true, 0x05D3},
        {"A.sc", true, true, false, false, false, 0},
        {"A.sc", true, true, true, true, true, 0x41},
        {".notdef", false, false, true, true, false, 0},
        {"uni0041", true, true, false, false, true, 0x41},
        {"u0041", true, true, false, false, true, 0x41},
        {"u1F600", true, true, false, false, false, 0},
        {"uniD800", true, true, false, false, false, 0xD800},
        {"uniD800", false, false, true, true, true, 0xD800},
        {"7", true, true, false, false, true, 0x37},
        {"7", false, false, true, true, false, 0},
        {"a1", true, true, true, true, true, 0x2701},
        {"a1", true, true, false, false, false, 0},
        {"a100", false, false, true, true, true, 0x275E},
    };
    for (const NameCase& c : cases) {
        uint32_t code = 0;
        EXPECT_EQ(glyphNameToUnicode(sysStr(c.name), code, c.validate, c.digits, c.strip, c.dingbats), c.found)
            << c.name;
        // A row that is not found but names a code, such as uniD800 with validation on, still has
        // its code compared; a row with 0 does not.
        if (c.found || c.code) {
            EXPECT_EQ(code, c.code) << c.name;
        }
    }
}

TEST(GlyphNames, UnicodeToNames) {
    KPLSysString name;
    ASSERT_TRUE(unicodeToGlyphName(0xE9, name, false));
    EXPECT_EQ(name, "eacute");
    ASSERT_TRUE(unicodeToGlyphName(0x20, name, false));
    EXPECT_EQ(name, "space");
    ASSERT_TRUE(unicodeToGlyphName(0x2126, name, false));
    EXPECT_EQ(name, "Ohm");
    ASSERT_TRUE(unicodeToGlyphName(0xE000, name, false));
    EXPECT_EQ(name, "uniE000");
    // With the last argument true, a code without a listed name is refused instead of getting a
    // "uni" name.
    EXPECT_FALSE(unicodeToGlyphName(0xE000, name, true));
    ASSERT_TRUE(unicodeToGlyphName(0x1F600, name, false));
    EXPECT_EQ(name, "uni1F600");
}

}  // namespace
}  // namespace KPL::test
