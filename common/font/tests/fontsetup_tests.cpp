// Font set-up: ToUnicode maps read from hostile CMap text, font names made
// fit for name tables, and bare CFF wrapped into OpenType that FreeType opens.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include "cfftesthelpers.h"
#include "fonttesthelpers.h"
#include "kplerror.h"
#include "fontsamples.h"
#include "fontsetup.h"
#include "tounicode.h"

namespace {

using FontSetUp::CToUnicodeMap;

// Returns the text of a code of `length` bytes, or "-" when the map has no entry. The dash stands
// for a miss, so no map in these tests may send a code to a plain dash.
std::u16string look(const CToUnicodeMap& m, uint32_t code, int length) {
    std::u16string t;
    return m.lookup(code, length, t) ? t : u"-";
}

// The size is passed along with the bytes, so cut-off text is handed over exactly as long as the
// case made it.
bool parse(CToUnicodeMap& m, const std::string& text) {
    return m.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(ToUnicode, CharsRangesArraysAndCodeLengths) {
    CToUnicodeMap m;
    // The range <50> <52> counts up from its one target, so 0x51 gives 0x70 + 1 = 0x71, "q". The
    // range <9000> <9002> takes its targets from an array of two, which leaves 0x9002 without one.
    ASSERT_TRUE(parse(m,
                      "%!PS comment <0041> <0042>\n"
                      "/CIDInit /ProcSet findresource begin\n"
                      "2 begincodespacerange <00> <7F> <8000> <FFFF> endcodespacerange\n"
                      "3 beginbfchar <41> <0061> <8001> <D83DDE00> <42><0066 0069> endbfchar\n"
                      "2 beginbfrange <50> <52> <0070> <9000> <9002> [<0031> <0032>] endbfrange\n"
                      "(a string with <hex>, (nested) and \\) beginbfchar) <60> <0030>\n"));
    EXPECT_EQ(look(m, 0x41, 1), u"a");
    EXPECT_EQ(look(m, 0x41, 2), u"-");  // the same value as a two-byte code is another code
    // The target <D83DDE00> is a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    EXPECT_EQ(look(m, 0x8001, 2), u"\U0001F600");
    EXPECT_EQ(look(m, 0x42, 1), u"fi");
    EXPECT_EQ(look(m, 0x51, 1), u"q");
    EXPECT_EQ(look(m, 0x53, 1), u"-");
    EXPECT_EQ(look(m, 0x9001, 2), u"2");
    EXPECT_EQ(look(m, 0x9002, 2), u"-");  // past the array
    EXPECT_EQ(look(m, 0x60, 1), u"-");    // outside any section
}

TEST(ToUnicode, HostileMapsAreBoundedAndSkipped) {
    struct CCase {
        const char* what;
        std::string text;
        bool any;
    };
    // `any` is what parse must return: true when at least one entry was taken, even from text that
    // breaks off in the middle. The range that is too long would need 0xFFFFFF + 1 = 16777216
    // entries.
    const CCase cases[] = {
        {"empty", "", false},
        {"no sections", "<41> <0061>", false},
        {"unterminated hex", "beginbfchar <41> <00", true},
        {"range backwards", "beginbfrange <52> <50> <0070> endbfrange", false},
        {"range too long", "beginbfrange <000000> <FFFFFF> <0070> endbfrange", false},
        {"five-byte code", "beginbfchar <0102030405> <0061> endbfchar", false},
        {"lengths differ", "beginbfrange <41> <0042> <0061> endbfrange", false},
        {"unterminated array", "beginbfrange <41> <42> [<0061>", true},
        {"words inside", "beginbfchar <41> foo <0061> endbfchar", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CToUnicodeMap m;
        EXPECT_EQ(parse(m, c.text), c.any);
    }
    // Many entries stop at the bound instead of growing without end.
    std::string many = "beginbfchar ";
    // The same pair is repeated, so the lookup below gives "a" wherever the reading stops.
    for (int i = 0; i < 70000; ++i) many += "<0041> <0061> ";
    CToUnicodeMap m;
    EXPECT_TRUE(parse(m, many));
    EXPECT_EQ(look(m, 0x41, 2), u"a");
}

TEST(FontNames, CleanedForNameTables) {
    // A subset prefix is six capitals and a plus sign; the lower-case b in the second name makes
    // it part of the name. A name with nothing usable left becomes "Unnamed", and a long one is
    // cut to 63 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"ABCDEF+Times-Roman", "Times-Roman"},
        {"AbCDEF+Times", "AbCDEF+Times"},
        {"My Font(1)/x", "MyFont1x"},
        {"\x01\xff", "Unnamed"},
        {std::string(100, 'a'), std::string(63, 'a')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(FontSetUp::cleanFontName(in), want) << in;
}

TEST(FontSetUp, WrappedCFFOpensInFreeTypeWithItsMetrics) {
    using namespace KPL;
    const test::Bytes cff = test::cffTableOf(test::readFile(test::nimbusSans()));
    ASSERT_FALSE(cff.empty());
    EXPECT_TRUE(FontSetUp::isBareCFF(cff.data(), cff.size()));
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face bare;
    // FreeType reads from this memory without copying it, so `cff`, and `otf` further down, must
    // outlive their faces.
    ASSERT_EQ(FT_New_Memory_Face(lib, cff.data(), FT_Long(cff.size()), 0, &bare), 0);
    FontSetUp::CFFFacts facts;
    facts.advances.assign(size_t(bare->num_glyphs), 0);
    for (FT_Long g = 0; g < bare->num_glyphs; ++g) {
        // Without scaling the metrics are in font units, which is what the advances of the facts
        // hold, indexed by glyph ID.
        FT_Load_Glyph(bare, FT_UInt(g), FT_LOAD_NO_SCALE);
        facts.advances[size_t(g)] = uint16_t(bare->glyph->metrics.horiAdvance);
    }
    facts.unicodes = {{'A', 34}};
    // The name passes through the same cleaning: the prefix and the space go, which leaves
    // NimbusSans.
    facts.postScriptName = "XYZABC+Nimbus Sans";
    const std::vector<uint8_t> otf = FontSetUp::wrapCFF(test::fontFactory(), cff, facts);
    EXPECT_TRUE(FontSetUp::isSfnt(otf.data(), otf.size()));
    FT_Face wrapped;
    ASSERT_EQ(FT_New_Memory_Face(lib, otf.data(), FT_Long(otf.size()), 0, &wrapped), 0);
    EXPECT_EQ(wrapped->num_glyphs, bare->num_glyphs);
    EXPECT_STREQ(FT_Get_Postscript_Name(wrapped), "NimbusSans");
    EXPECT_EQ(FT_Get_Char_Index(wrapped, 'A'), 34u);
    for (FT_Long g = 0; g < bare->num_glyphs; g += 37) {
        FT_Load_Glyph(wrapped, FT_UInt(g), FT_LOAD_NO_SCALE);
        FT_Load_Glyph(bare, FT_UInt(g), FT_LOAD_NO_SCALE);
        EXPECT_EQ(wrapped->glyph->metrics.horiAdvance, bare->glyph->metrics.horiAdvance) << g;
        EXPECT_EQ(wrapped->glyph->outline.n_points, bare->glyph->outline.n_points) << g;
    }
    // The faces go before the library, which would otherwise destroy them itself and leave these
    // handles dangling.
    FT_Done_Face(wrapped);
    FT_Done_Face(bare);
    FT_Done_FreeType(lib);
    // No glyphs is refused.
    EXPECT_THROW(FontSetUp::wrapCFF(test::fontFactory(), cff, FontSetUp::CFFFacts{}), IKPLError);
}

}  // namespace
