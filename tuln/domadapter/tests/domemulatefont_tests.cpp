// The emulated stand-in of an unembedded simple font: the weight of a name,
// the stem and blend position, the glyph list, the glyph table of an
// emulation font, and the operator outside a PDF font load.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "gfxtest.h"
#include "pdftest.h"
#include "vmcore.h"
#include "vmnames.h"

using namespace KPL;

namespace {

TEST(EmulatedFont, WeightFromTheEndOfTheName) {
    const struct {
        const char* name;
        int weight;
    } kCases[] = {
        {"Arial-Black", 200},            // "Black" is longer than "Bk"
        {"Foo-Bk", 100},                 // two rows end so: the first wins
        {"Helvetica-BoldOblique", 130},  // the style suffix goes first
        {"Times-BoldItalicMT", 130},     // suffixes stripped until none is left
        {"Foo-LightBT", 60},
        {"ABCDEF+Futura-Bold", 130},
        {"Futura-Bold+ABCDEF", 130},     // a tag at the end is cut
        {"Bold+ABCDEF", 130},            // the tag cut leaves the row itself
        {"X-Light", 60},
        {"Garamond-Semibold", 110},
        {"Foo-ExtraBold", 160},
        {"Foo-UltraLight", 40},
        {"Foo-Roman", 90},
        {"Helvetica", 0},
        {"Italic", 0},                   // a suffix is stripped only from a longer name
        {"Bold", 130},
    };
    for (const auto& c : kCases) EXPECT_EQ(weightFromFontName(c.name), c.weight) << c.name;
    // Names of 128 bytes or more give no weight.
    EXPECT_EQ(weightFromFontName(std::string(123, 'x') + "-Bold"), 0);
    EXPECT_EQ(weightFromFontName(std::string(122, 'x') + "-Bold"), 130);
}

TEST(EmulatedFont, TheStemComesFromTheDescriptorOrTheName) {
    const struct {
        EmulatedFontMetrics m;
        int nameWeight;
        bool prefer;
        float stem;
    } kCases[] = {
        {{false, 0, 0, false, 0}, 0, false, 75},      // nothing known: the default
        {{false, 0, 0, false, 0}, 200, false, 200},   // the name alone
        {{true, 80, 100, false, 0}, 0, false, 90},    // both stems: their mean
        {{true, 0, 100, false, 0}, 0, false, 100},    // the one there is
        {{true, 0, 0, true, 700}, 0, false, 157.5f},  // from FontWeight
        {{true, 0, 0, true, 700}, 60, false, 60},     // a light name beats a heavy descriptor
        {{true, 0, 0, true, 700}, 60, true, 157.5f},  // unless the descriptor is preferred
        {{true, 80, 0, false, 0}, 130, false, 130},   // a bold name beats a light descriptor
        {{true, 100, 0, false, 0}, 130, false, 130},  // 100 is below 110 and the name above it
        {{true, 100, 0, false, 0}, 100, false, 100},  // a name between 90 and 110 leaves the descriptor
        {{true, 100, 0, false, 0}, 0, false, 100},    // no weight in the name
    };
    for (size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_FLOAT_EQ(emulatedStem(kCases[i].m, kCases[i].nameWeight, kCases[i].prefer), kCases[i].stem) << i;
}

TEST(EmulatedFont, BlendPositionsInTheDesignRanges) {
    EXPECT_FLOAT_EQ(emulatedWeightPosition(75, 25, 135), 50.0f / 110.0f);
    EXPECT_FLOAT_EQ(emulatedWeightPosition(75, 64, 178), 11.0f / 114.0f);
    EXPECT_FLOAT_EQ(emulatedWeightPosition(300, 25, 135), 1.4f);
    EXPECT_FLOAT_EQ(emulatedWeightPosition(10, 64, 178), 0.0f);
}

TEST(EmulatedFont, TheGlyphListInWidthsOrder) {
    EXPECT_EQ(emulationGlyphCount(), 494);
    const struct {
        const char* glyph;
        int position;
    } kCases[] = {{".notdef", 0},       {"space", 1},          {"A", 48},         {"a", 80},
                  {"Euro", 110},         {"uni00A0", 135},      {"zerosuperior", 480}, {"Dieresissmall", 493},
                  {"nosuchglyph", -1}};
    for (const auto& c : kCases) EXPECT_EQ(emulationGlyphPosition(c.glyph), c.position) << c.glyph;
}

// An emulation font's glyph table: header, identifiers, offsets, entries.
std::string glyphTable(const std::vector<std::pair<uint16_t, std::string>>& entries, uint8_t version = 1,
                       const char* magic = "hoff") {
    const size_t n = entries.size();
    std::string t(magic, 4);
    t += char(0);
    t += char(version);
    t += char(n >> 8);
    t += char(n & 0xff);
    t += std::string(96, '\0');
    for (const auto& e : entries) {
        t += char(e.first >> 8);
        t += char(e.first & 0xff);
    }
    uint32_t at = uint32_t(104 + 6 * n);
    std::string body;
    for (const auto& e : entries) {
        const uint32_t o = at + uint32_t(body.size());
        t += char(o >> 24);
        t += char(o >> 16);
        t += char(o >> 8);
        t += char(o);
        body += char(e.second.size() >> 8);
        body += char(e.second.size() & 0xff);
        body += e.second;
    }
    return t + body;
}

class EmulatedGlyphTable : public ::testing::Test {
protected:
    // Builds the font dictionary with its file and loads the table: the result.
    int load(const std::string& prefix, const std::string& table, const char* charStrings, const char* subrs) {
        VmContext* ctx = job.ctx();
        job.run(std::string("/G << /CharStrings << ") + charStrings + " >> /Private << /Subrs " + subrs +
                " >> /FontOffset " + std::to_string(prefix.size()) + " >> def");
        EXPECT_EQ(job.lastError(), "");
        const std::string bytes = prefix + table;
        VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
        EXPECT_NE(s, nullptr);
        const VmValue file = fileOpenString(ctx, s, 0);
        EXPECT_FALSE(vmIsCode(file));
        objRelease(ctx, vmVal(s));
        g = dictStackLookup(ctx, nameFromCString(ctx, "G"));
        EXPECT_TRUE(vmIsType(g, VT_DICT));
        EXPECT_EQ(dictPutSysName(ctx, vmDictOf(g), SN_FontFile, file), 0);
        return loadEmulatedCharStrings(ctx, vmDictOf(g));
    }
    gfxtest::TraceJob job;
    VmValue g = VM_NULL;
};

TEST_F(EmulatedGlyphTable, IdentifiersBecomeCharstringsAndSubroutines) {
    const std::string table = glyphTable({{0, "aa"}, {1, "bbb"}, {3, "sub3"}, {2, "sub2"}}, 2);
    ASSERT_EQ(load("%!program\n", table, "/A 0 /B 1", "2"), 0);
    EXPECT_EQ(job.eval("G /CharStrings get /A get"), "(aa)");
    EXPECT_EQ(job.eval("G /CharStrings get /B get"), "(bbb)");
    EXPECT_EQ(job.eval("G /Private get /Subrs get length"), "2");
    EXPECT_EQ(job.eval("G /Private get /Subrs get 0 get"), "(sub2)");
    EXPECT_EQ(job.eval("G /Private get /Subrs get 1 get"), "(sub3)");
    // The file and its offset go once the table is read.
    EXPECT_EQ(job.eval("G /FontFile known G /FontOffset known"), "false false");
}

TEST_F(EmulatedGlyphTable, MalformedTablesAreInvalidFonts) {
    const std::string good = glyphTable({{0, "aa"}, {1, "sub"}});
    const struct {
        const char* what;
        std::string table;
        const char* charStrings;
        const char* subrs;
        int code;
    } kCases[] = {
        {"magic", glyphTable({{0, "aa"}}, 1, "hofx"), "/A 0", "1", E_invalidfont},
        {"version", glyphTable({{0, "aa"}}, 3), "/A 0", "1", E_invalidfont},
        {"cut short", good.substr(0, good.size() - 2), "/A 0", "1", E_invalidfont},
        {"glyph of no entry", good, "/A 7", "1", E_invalidfont},
        {"glyph not an identifier", good, "/A (x)", "1", E_typecheck},
        {"subroutines beyond the entries", good, "/A 0", "3", E_invalidfont},
        {"subroutine missing", glyphTable({{0, "aa"}, {3, "s"}}), "/A 0", "1", E_invalidfont},
        {"Subrs not an integer", good, "/A 0", "(1)", E_invalidfont},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load("", c.table, c.charStrings, c.subrs), c.code);
    }
}

// Outside a PDF font load there is no font to emulate: undefined, which the
// substitution catches.
TEST(EmulatedFont, TheOperatorNeedsAFontBeingLoaded) {
    gfxtest::TraceJob job;
    ASSERT_TRUE(registerEmulateFontOperator(job.ctx()));
    EXPECT_EQ(job.eval("{ MRQEmulateFont } stopped $error /errorname get"), "true /undefined");
}

}  // namespace

namespace {

// A page showing text in an unembedded font that nothing installed stands
// in for. Without the emulation fonts the operator fails inside the
// substitution, which takes Helvetica; the interpreter's state is as before.
TEST(EmulatedFontInAPdf, AMissingEmulationFontLeavesHelveticaAndTheStateAsItWas) {
    pdftest::PdfJob job(true);
    ASSERT_TRUE(registerEmulateFontOperator(job.ctx()));
    const std::string pdf = pdftest::onePage(
        "BT /F1 12 Tf 10 10 Td (Ab) Tj ET", "/Font << /F1 10 0 R >>",
        {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Foo-Bold /FirstChar 65 /LastChar 66 /Widths [600 700] "
              "/FontDescriptor 11 0 R >>"},
         {11, "<< /Type /FontDescriptor /FontName /Foo-Bold /Flags 32 /StemV 120 /ItalicAngle 0 "
              "/FontBBox [0 -200 1000 900] >>"}});
    job.putFile("emu.pdf", pdf);
    const std::string before = job.eval("currentglobal countdictstack");
    job.run("(%ram%emu.pdf) (r) file PDFfile");
    const std::string trace = job.runPage(pdf);
    EXPECT_EQ(job.lastError(), "");
    // Both glyphs are shown with outlines of the substitute.
    EXPECT_EQ(pdftest::count(trace, "showglyphs code="), 2) << trace;
    EXPECT_EQ(pdftest::count(trace, "\nfill"), 2) << trace;
    EXPECT_EQ(job.eval("currentglobal countdictstack"), before);
}

}  // namespace
