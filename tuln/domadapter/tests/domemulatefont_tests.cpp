// The emulated stand-in of an unembedded simple font: the weight of a name,
// the stem and blend position, the glyph list, the glyph table of an
// emulation font, and the operator outside a PDF font load.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "gfxtest.h"
#include "pdftest.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmcontext.h"

// The runtime's memory file, opened on bytes the caller keeps.
VmValue vmOpenMemoryFile(VmContext* ctx, const char* display, const uint8_t* bytes, int64_t size);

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

namespace {

// A Type 1 charstring, encrypted with four leading bytes.
std::string encryptedCharstring(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> in = {0, 0, 0, 0};
    in.insert(in.end(), plain.begin(), plain.end());
    uint16_t r = 4330;
    std::string out;
    for (uint8_t p : in) {
        const uint8_t c = uint8_t(p ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

// An emulation font for the test, of the contract's shape: a program that
// leaves its dictionary (CharStrings by identifier, Subrs from 3, Blend and
// Weights) and the glyph table after it. Its FontType is 1, so that this
// interpreter's fonts take its charstrings.
std::string testEmulationFont(const char* name) {
    // "0 500 hsbw 100 0 rmoveto 300 0 rlineto 0 300 rlineto -300 0 rlineto closepath endchar"
    const std::string square = encryptedCharstring(
        {139, 248, 136, 13, 239, 139, 21, 247, 192, 139, 5, 139, 247, 192, 5, 251, 192, 139, 5, 9, 14});
    const std::string empty = encryptedCharstring({139, 248, 136, 13, 14});
    const std::string subr = encryptedCharstring({11});
    std::string program = std::string("{ 30 dict begin /FontName /") + name +
                          " def /FontType 1 def /PaintType 0 def /FontMatrix [0.001 0 0 0.001 0 0] def "
                          "/FontBBox [0 0 1000 1000] def /Encoding StandardEncoding def "
                          "/CharStrings << /.notdef 0 /A 1 /B 2 >> def "
                          "/Private << /Subrs 3 /lenIV 4 /BlueValues [] /password 5839 >> def "
                          "/Blend << /FontBBox [[0 0 0 0] [-100 -100 -200 -200] [900 900 1000 1000] "
                          "[800 800 1000 1000]] /Private << /BlueValues [[0 0] [10 30]] /OtherBlues [] "
                          "/StdHW [[40 100]] /StdVW [[50 150]] /StemSnapH [] /StemSnapV [[50 150] [60 160]] >> >> def "
                          "/Weights [0.5] def "
                          "currentdict /FontFile currentfile put currentdict /FontOffset currentfile fileposition put "
                          "FontName currentdict end definefont pop currentfile closefile } exec\n";
    return program + glyphTable({{0, empty}, {1, square}, {2, square}, {3, subr}}, 1);
}

// The resource device of the test's job, with the emulation font added.
std::string gEmulationFont;
const IODeviceProcs* gResourceProcs = nullptr;
IODeviceProcs gWithFonts;
VmValue openWithFonts(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int permissions,
                      int bufferSize) {
    const std::string_view n(name), file("PXOFonts/RIRova");
    if (n.size() >= file.size() && n.substr(n.size() - file.size()) == file && (mode & 3) == FM_READ)
        return vmOpenMemoryFile(ctx, display, reinterpret_cast<const uint8_t*>(gEmulationFont.data()),
                                int64_t(gEmulationFont.size()));
    return gResourceProcs->open(ctx, dev, name, display, mode, permissions, bufferSize);
}

struct EmulationFontResource {
    explicit EmulationFontResource(VmContext* ctx) {
        gEmulationFont = testEmulationFont("RIRova");
        for (IODevice* d = ctx->g->devices; d && d->name; ++d)
            if (std::strcmp(d->name, "%resource%") == 0) {
                device = d;
                gResourceProcs = d->procs;
                gWithFonts = *d->procs;
                gWithFonts.open = openWithFonts;
                d->procs = &gWithFonts;
            }
    }
    ~EmulationFontResource() {
        if (device) device->procs = gResourceProcs;
    }
    IODevice* device = nullptr;
};

// With an emulation font there, the operator makes the stand-in: blended to
// the descriptor's weight, with the PDF font's widths, its descriptor copied,
// and defined in global VM under a name of the inputs.
TEST(EmulatedFontInAPdf, AnEmulationFontIsBlendedToTheFontsWeightAndWidths) {
    pdftest::PdfJob job(true);
    ASSERT_TRUE(registerEmulateFontOperator(job.ctx()));
    EmulationFontResource resource(job.ctx());
    ASSERT_NE(resource.device, nullptr);
    EXPECT_EQ(job.eval("(%resource%PXOFonts/RIRova) (r) file 5 string readstring pop"), "({ 30 )");
    const std::string pdf = pdftest::onePage(
        "BT /F1 12 Tf 10 10 Td (AB) Tj ET", "/Font << /F1 10 0 R >>",
        {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Foo-Regular /FirstChar 65 /LastChar 66 /Widths [600 700] "
              "/FontDescriptor 11 0 R >>"},
         {11, "<< /Type /FontDescriptor /FontName /Foo-Regular /Flags 32 /StemV 86 /StemH 90 /ItalicAngle 0 "
              "/CapHeight 700 /FontBBox [0 -200 1000 900] >>"}});
    const std::string before = job.eval("currentglobal countdictstack");
    const std::string trace = job.runPage(pdf);
    EXPECT_EQ(job.lastError(), "") << job.messages();
    EXPECT_EQ(job.eval("currentglobal countdictstack"), before);
    // The squares of the test font: 300 units of 12 points each.
    EXPECT_EQ(pdftest::count(trace, "showglyphs code="), 2) << trace;
    EXPECT_NE(trace.find("L 14.8 10"), std::string::npos) << trace;
    // The stand-in, found by its original name: stem (86 + 90) / 2 = 88 in
    // 64..178 is 24/114 of the way.
    const std::string font = "/Result 0 def GlobalFontDirectory { exch pop dup /Weights known { /Result exch def } "
                             "{ pop } ifelse } forall Result ";
    // Named for the emulation font and the hash of the inputs; defined under that name.
    EXPECT_EQ(job.eval(font + "/OriginalFontName get 100 string cvs (RIRova-) anchorsearch { pop pop true } "
                              "{ pop false } ifelse"),
              "true");
    EXPECT_EQ(job.eval(font + "/OriginalFontName get findfont /Weights known"), "true");
    EXPECT_EQ(job.eval(font + "/Widths get dup 48 get exch dup 49 get exch 0 get"), "600.0 700.0 500.0");
    EXPECT_EQ(job.eval(font + "/Weights get 0 get 114 mul 0.5 add cvi"), "24");
    EXPECT_EQ(job.eval(font + "/Private get /StdVW get 0 get 0.5 add cvi"), "71");
    EXPECT_EQ(job.eval(font + "/FontDescriptor get dup /CapHeight get exch /FontBBox get length"), "700 4");
    EXPECT_EQ(job.eval(font + "/$Case get"), "0");
    EXPECT_EQ(job.eval(font + "gcheck"), "true");
}

}  // namespace

namespace {

// Fonts of the same base name, stem, case and widths share one stand-in;
// other widths make another.
TEST(EmulatedFontInAPdf, SameInputsShareOneEmulatedFont) {
    pdftest::PdfJob job(true);
    ASSERT_TRUE(registerEmulateFontOperator(job.ctx()));
    EmulationFontResource resource(job.ctx());
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Foo /FirstChar 65 /LastChar 66 /Widths [%s] >>";
    char f1[200], f2[200], f3[200];
    std::snprintf(f1, sizeof f1, font.c_str(), "600 700");
    std::snprintf(f2, sizeof f2, font.c_str(), "600 700");
    std::snprintf(f3, sizeof f3, font.c_str(), "650 700");
    const std::string pdf = pdftest::onePage("BT /F1 12 Tf (A) Tj /F2 12 Tf (A) Tj /F3 12 Tf (A) Tj ET",
                                             "/Font << /F1 10 0 R /F2 11 0 R /F3 12 0 R >>",
                                             {{10, f1}, {11, f2}, {12, f3}});
    job.runPage(pdf);
    EXPECT_EQ(job.lastError(), "") << job.messages();
    EXPECT_EQ(job.eval("0 GlobalFontDirectory { exch pop /Weights known { 1 add } if } forall"), "2");
}

}  // namespace
