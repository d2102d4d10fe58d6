// Shows of a real interpreter through the "@dist" layer: each show is
// offered whole, its glyphs come as text masks, and the content stream holds
// text operators, read back operator by operator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "distiller2.h"
#include "distlayers.h"
#include "forms.h"
#include "distpaint.h"
#include "disttextrun.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pdfcheck.h"
#include "vmnames.h"
#include "textjob.h"

namespace {


using disttest::TextJob;

const char* const kFont = "/Helvetica findfont 12 scalefont setfont ";
const char* const kUnit = "/Helvetica findfont 1 scalefont setfont ";
const char* const kHead = "BT\n/F0 1 Tf\n12 0 0 12 10 100 Tm\n0 Tr\n0 g\n";

std::string between(const std::string& text) { return "BT\n" + text + "ET\n"; }

TEST(TextRuns, PlacementJoiningAndWriters) {
    const struct {
        const char* name;
        std::string ps;
        std::string expected;
    } cases[] = {
        {"shows meeting exactly make one string", std::string(kFont) + "10 100 moveto (Hello ) show (World) show",
         std::string(kHead) + "(Hello World)Tj\nET\n"},
        {"a gap of a quarter em is kerned in a TJ array",
         std::string(kFont) + "10 100 moveto (Hello) show 3 0 rmoveto (World) show",
         std::string(kHead) + "[(Hello)-250 (World)]TJ\nET\n"},
        {"a gap of 40 em gives two strings and a Td",
         "/Helvetica findfont 2 scalefont setfont 10 100 moveto (Hello) show 80 0 rmoveto (World) show",
         "BT\n/F0 1 Tf\n2 0 0 2 10 100 Tm\n0 Tr\n0 g\n(Hello)Tj\n42.278 0 Td\n(World)Tj\nET\n"},
        {"an overlap of 0.3 em is placed with Td",
         std::string(kFont) + "10 100 moveto (Hello) show -3.6 0 rmoveto (World) show",
         std::string(kHead) + "(Hello)Tj\n1.978 0 Td\n(World)Tj\nET\n"},
        {"lines of equal leading: TD, then '",
         std::string(kUnit) + "10 100 moveto (abc) show 10 86 moveto (def) show 10 72 moveto (ghi) show",
         between("/F0 1 Tf\n10 100 TD\n0 Tr\n0 g\n(abc)Tj\n0 -14 TD\n(def)Tj\n(ghi)'\n")},
        {"a new size takes a new Tm", std::string(kFont) + "10 100 moveto (ab) show /Helvetica findfont 20 scalefont "
                                                           "setfont (cd) show",
         std::string(kHead) + "(ab)Tj\n20 0 0 20 23.344 100 Tm\n(cd)Tj\nET\n"},
        {"rotated text is placed with Tm", std::string(kFont) + "10 100 moveto 30 rotate (abc) show",
         "BT\n/F0 1 Tf\n10.3923 6 -6 10.3923 10 100 Tm\n0 Tr\n0 g\n(abc)Tj\nET\n"},
        {"widthshow on the space is word spacing", std::string(kUnit) + "10 100 moveto 2 0 32 (a b c) widthshow",
         between("/F0 1 Tf\n10 100 TD\n0 Tr\n0 g\n2 Tw\n(a b c)Tj\n")},
        {"widthshow on A adjusts after every A", std::string(kFont) + "10 100 moveto 2 0 65 (BAnAnA) widthshow",
         std::string(kHead) + "[(BA)-167 (nA)-167 (nA)-167 ]TJ\nET\n"},
        {"widthshow on a code the string lacks drops it", std::string(kUnit) + "10 100 moveto 2 0 65 (bcd) widthshow",
         between("/F0 1 Tf\n10 100 TD\n0 Tr\n0 g\n(bcd)Tj\n")},
        {"ashow is character spacing", std::string(kFont) + "10 100 moveto 0.5 0 (abc) ashow",
         std::string(kHead) + "0.041667 Tc\n(abc)Tj\nET\n"},
        {"a tiny ay is 0 and a tiny ax is kept", std::string(kUnit) + "10 100 moveto 0.0005 0.0005 (abc) ashow",
         between("/F0 1 Tf\n10 100 TD\n0 Tr\n0 g\n0.0005 Tc\n(abc)Tj\n")},
        {"xshow with the widths is one TJ string", std::string(kFont) + "10 100 moveto (abc) [6.672 6.672 6] xshow",
         std::string(kHead) + "[(abc)]TJ\nET\n"},
        {"xshow with other advances adjusts the glyphs",
         std::string(kFont) + "10 100 moveto (abc) [9.672 6.672 6] xshow",
         std::string(kHead) + "[(a)-250 (bc)]TJ\nET\n"},
        {"xyshow with a vertical advance: one string and one Td a glyph",
         std::string(kFont) + "10 100 moveto (abc) [6.672 0 5 1 6 0] xyshow",
         std::string(kHead) + "(a)Tj\n0.556 0 Td\n(b)Tj\n0.417 0.08333 Td\n(c)Tj\nET\n"},
        {"a TJ accumulation is written before a run that needs positions",
         std::string(kFont) + "10 100 moveto (Hello) show 3 0 rmoveto (World) show 3 0 rmoveto (abc) [9.672 6.672 6] xshow",
         std::string(kHead) + "[(Hello)-250 (World)]TJ\n5.389 0 Td\n[(a)-250 (bc)]TJ\nET\n"},
        {"glyphshow is a one-byte string", std::string(kFont) + "10 100 moveto /A glyphshow",
         std::string(kHead) + "(A)Tj\nET\n"},
        {"a colour change keeps the line", std::string(kFont) + "10 100 moveto (abc) show 1 0 0 setrgbcolor (def) show",
         std::string(kHead) + "(abc)Tj\n1 0 0 rg\n(def)Tj\nET\n"},
        {"the same string filled twice is written twice",
         std::string(kFont) + "10 100 moveto (abc) show 10 100 moveto (abc) show",
         std::string(kHead) + "(abc)Tj\n0 0 Td\n(abc)Tj\nET\n"},
    };
    for (const auto& c : cases) {
        TextJob j;
        EXPECT_EQ(j.textOf(c.ps), c.expected) << c.name;
    }
}

// An open text object ends before a soft-mask NI stops the content's writing: its ET is not lost.
TEST(TextRuns, ASoftMaskNamedImageEndsTheTextObjectFirst) {
    TextJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    EXPECT_EQ(j.textOf(std::string(kFont) + "10 100 moveto (abc) show [ /_objdef {m} /IsSoftMask true /NI pdfmark"),
              std::string(kHead) + "(abc)Tj\nET\n");
}

TEST(TextRuns, FillThenStrokeOfTheSameStringIsOneRun) {
    const struct {
        int second;
        std::string expected;
    } cases[] = {
        {1, std::string("BT\n/F0 1 Tf\n12 0 0 12 10 100 Tm\n2 Tr\n0 g\n0 G\n(abc)Tj\nET\n")},
        {0, std::string(kHead) + "(abc)Tj\n0 0 Td\n(abc)Tj\nET\n"},
    };
    for (const auto& c : cases) {
        TextJob j;
        ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "10 100 moveto (abc) show"), "");
        j.layer->textRenderMode = c.second;
        ASSERT_EQ(j.err("10 100 moveto (abc) show"), "");
        EXPECT_EQ(j.textOf(""), c.expected) << c.second;
    }
}

TEST(TextRuns, ClipsDecideWhatIsWritten) {
    const struct {
        const char* name;
        std::string ps;
        std::string expected;
        bool fontUsed;
        bool forwarded;
    } cases[] = {
        {"under an empty clip nothing is written nor passed on",
         "newpath 0 0 moveto 0 0 lineto closepath clip 10 100 moveto (abc) show", "", false, false},
        {"wholly outside the clip: no text and no font",
         "newpath 150 0 moveto 200 0 lineto 200 20 lineto closepath clip 10 100 moveto (abc) show", "", false, true},
        {"partly inside the clip: written whole",
         "newpath 0 0 moveto 15 0 lineto 15 200 lineto 0 200 lineto closepath clip 10 100 moveto (abc) show",
         std::string(kHead) + "(abc)Tj\nET\n", true, true},
    };
    for (const auto& c : cases) {
        TextJob j;
        const std::string trace = j.job->run(std::string("initgraphics ") + kFont + c.ps);
        EXPECT_EQ(j.job->lastError(), "") << c.name;
        EXPECT_EQ(trace.find("glyphmasks") != std::string::npos, c.forwarded) << c.name << "\n" << trace;
        EXPECT_EQ(j.textOf(""), c.expected) << c.name;
        bool used = false;
        for (int32_t k = 0; k < j.state.fontCount; ++k)
            if (j.state.fonts[k] && (j.state.fonts[k]->captureFlags & DIST_FONT_USED)) used = true;
        EXPECT_EQ(used, c.fontUsed) << c.name;
    }
}

TEST(TextRuns, SpacesAndNotdefGlyphs) {
    const struct {
        const char* name;
        uint32_t paintFlags;
        int32_t off;
        std::string ps;
        std::string expected;
        std::string error;
        std::string message;
    } cases[] = {
        {"a string of spaces is dropped", 0, 0, "10 100 moveto (  ) show", "", "", ""},
        {"unless the optimisation is off", 0, 0x10000000, "10 100 moveto (  ) show",
         std::string(kHead) + "(  )Tj\nET\n", "", ""},
        {"a single space stays in a TJ accumulation", 0, 0,
         "10 100 moveto (a) show 3 0 rmoveto (b) show 3 0 rmoveto ( ) show 3 0 rmoveto (c) show",
         std::string(kHead) + "[(a)-250 (b)-250 ( )-250 (c)]TJ\nET\n", "", ""},
        {"a space between two runs is dropped", 0, 0, "10 100 moveto (a) show 20 100 moveto ( ) show (b) show",
         std::string(kHead) + "(a)Tj\n1.111 0 Td\n(b)Tj\nET\n", "", ""},
        {"PDF/A-2 refuses a visible .notdef", 0x4, 0, "10 100 moveto (A\\001) show", "", "invalidfont",
         "PDF/A: Regular text references marking notdef glyph - blocking"},
        {"and drops it clipped away", 0x4, 0,
         "newpath 150 0 moveto 200 0 lineto 200 20 lineto closepath clip 10 100 moveto (A\\001) show", "", "", ""},
        {"PDF/X-4 refuses it with its message", 0x2, 0, "10 100 moveto (A\\001) show", "", "invalidfont",
         "PDF/X: Regular text references marking notdef glyph - blocking"},
        {"PDF/A-2 cuts a zero byte out: it marks nothing and goes, the letters stay", 0x4, 0,
         "10 100 moveto (AB\\000CD) show", std::string(kHead) + "(AB)Tj\n1.612 0 Td\n(CD)Tj\nET\n", "", ""},
        {"so does PDF/X-4 with per-glyph mode off", 0x2, 0x2000, "10 100 moveto (AB\\000CD) show",
         std::string(kHead) + "(AB)Tj\n1.612 0 Td\n(CD)Tj\nET\n", "", ""},
        {"without a standard the zero byte stays in the string", 0, 0, "10 100 moveto (AB\\000CD) show",
         std::string(kHead) + "(AB\\000CD)Tj\nET\n", "", ""},
        {"without a standard the .notdef is written", 0, 0, "10 100 moveto (A\\001) show",
         std::string(kHead) + "<4101>Tj\nET\n", "", ""},
    };
    for (const auto& c : cases) {
        TextJob j(c.paintFlags == 0x2 ? 16 : 17);
        j.state.jobPaintFlags = c.paintFlags;
        j.state.offTulnOptimizations = c.off;
        const std::string e = j.err(std::string("initgraphics ") + kFont + c.ps);
        EXPECT_EQ(e, c.error) << c.name;
        EXPECT_EQ(j.message(), c.message) << c.name;
        EXPECT_EQ(j.textOf(""), c.expected) << c.name;
    }
}

TEST(TextRuns, TextDirectionsAreCounted) {
    const struct {
        const char* rotate;
        uint32_t right, up, left, down;
    } cases[] = {{"", 3, 0, 0, 0}, {"90 rotate", 0, 3, 0, 0}, {"180 rotate", 0, 0, 3, 0}, {"-90 rotate", 0, 0, 0, 3}};
    for (const auto& c : cases) {
        TextJob j;
        ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "100 100 moveto " + c.rotate + " (abc) show"), "");
        const uint32_t* d = j.state.pages.textDirections;
        EXPECT_EQ(d[0], c.right) << c.rotate;
        EXPECT_EQ(d[1], c.up) << c.rotate;
        EXPECT_EQ(d[2], c.left) << c.rotate;
        EXPECT_EQ(d[3], c.down) << c.rotate;
    }
}

TEST(TextRuns, XshowGivesADisplacementAGlyphAndAFinalZero) {
    TextJob j;
    ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "10 100 moveto (abc) [9.672 6.672 6] xshow"), "");
    const DistTextRuns* R = j.layer->textRuns;
    ASSERT_NE(R, nullptr);
    ASSERT_NE(R->current.disp, nullptr);
    ASSERT_EQ(R->current.length, 3);
    const float expected[6] = {0.806f, 0, 0.556f, 0, 0, 0};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(R->current.disp[k], expected[k], 1e-5) << k;
}

TEST(TextRuns, AFontScaledToNothingIsARangecheck) {
    TextJob j;
    EXPECT_EQ(j.err("initgraphics /Helvetica findfont 0 scalefont setfont 10 100 moveto (abc) show"), "rangecheck");
    EXPECT_EQ(j.textOf(""), "");
}

TEST(TextRuns, GlyphshowTakesFreeCodesAndSpillsIntoASecondRecord) {
    // Helvetica without an encoding: every name shown takes a free code, from 33 up.
    const std::string font =
        "/Helvetica findfont dup length dict copy dup /Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop put "
        "/NoCodes exch definefont pop initgraphics /NoCodes findfont 12 scalefont setfont ";
    {
        TextJob j;
        EXPECT_EQ(j.textOf(font + "10 100 moveto /A glyphshow /B glyphshow /A glyphshow"),
                  std::string(kHead) + "(!\"!)Tj\nET\n");
    }
    // 256 names: 255 codes of the first record, then a second record of the same font.
    TextJob j;
    const std::string page = j.textOf(font + "/n 0 def currentfont /CharStrings get { pop dup /.notdef ne n 256 lt and "
                                             "{ 10 100 moveto glyphshow /n n 1 add def } { pop } ifelse } forall");
    EXPECT_NE(page.find("/F0 1 Tf"), std::string::npos) << page;
    EXPECT_NE(page.find("/F1 1 Tf"), std::string::npos) << page;
    ASSERT_GE(j.state.fontCount, 2);
    EXPECT_EQ(j.state.fonts[1]->parentIndex, 0);
    int taken = 0;
    const VmValue notdef = nameFromCString(j.ctx(), ".notdef");
    for (int k = 0; k < 256; ++k)
        if (j.state.fonts[0]->encodingBlock->encoding[k] != notdef) ++taken;
    EXPECT_EQ(taken, 255);
}

// A font whose encoding gains names as text comes (the DOM pages' fonts) shown at a second size: the
// run takes the first record's codes, which then know the new names, so the glyph is no .notdef.
TEST(TextRuns, NamesAnEncodingGainsReachTheRecordOfTheRun) {
    TextJob j;
    ASSERT_EQ(j.err("/Helvetica findfont dup length dict copy dup /Encoding 256 array dup 0 1 255 { /.notdef put dup } "
                    "for pop dup 65 /A put put /Grow exch definefont pop"),
              "");
    ASSERT_EQ(j.err("/Grow findfont 10 scalefont setfont 10 100 moveto (A) show "
                    "/Grow findfont /Encoding get 66 /B put /Grow findfont 12 scalefont setfont 10 50 moveto (B) show"),
              "");
    ASSERT_GE(j.state.fontCount, 2);
    DistFont* f = j.state.fonts[0];
    std::string nodes;
    for (DistGlyphNode* n = f->glyphs; n; n = n->next)
        nodes += std::string(nameText(n->glyphKey), nameLength(n->glyphKey)) + " ";
    EXPECT_EQ(nodes, "A B ");
    EXPECT_EQ(f->encodingBlock->encoding['B'], nameFromCString(j.ctx(), "B"));
    EXPECT_EQ(f->encodingBlock->advanceX['B'], 667);
}

TEST(TextRuns, EachGlyphShownMakesOneNodeWithItsWidth) {
    TextJob j;
    ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "10 100 moveto (abca) show 10 50 moveto (ab) show"), "");
    ASSERT_GE(j.state.fontCount, 1);
    DistFont* f = j.state.fonts[0];
    std::string nodes;
    for (DistGlyphNode* n = f->glyphs; n; n = n->next)
        nodes += std::string(nameText(n->glyphKey), nameLength(n->glyphKey)) + "=" + std::to_string(n->advance) + " ";
    EXPECT_EQ(nodes, "a=556 b=556 c=500 ");
    EXPECT_TRUE(f->encodingBlock->used['a'] && f->encodingBlock->used['c']);
    EXPECT_EQ(f->encodingBlock->advanceX['c'], 500);
}

}  // namespace

namespace {

// A PostScript job of every show operator written whole: its content streams, decoded by qpdf,
// hold the text as text operators and no glyph outlines.
TEST(TextRuns, AJobOfShowsWritesTextNotOutlines) {
    TextJob j;
    const std::string ps = std::string("initgraphics ") + kFont +
                           "10 180 moveto (show) show 10 160 moveto 1 0 (ashow) ashow "
                           "10 140 moveto 2 0 32 (width show) widthshow 10 120 moveto 1 0 32 0.5 0 (a width show) "
                           "awidthshow 10 100 moveto (xshow) [8 8 8 8 8] xshow 10 80 moveto (yshow) [0 1 0 1 0] yshow "
                           "10 60 moveto (xy) [8 0 8 2] xyshow 10 40 moveto /g glyphshow /l glyphshow /y glyphshow "
                           "lshowpage lendjob";
    ASSERT_EQ(j.err(ps), "");
    const std::string base = "/tmp/disttext-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    std::string log;
    ASSERT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    ASSERT_EQ(disttest::runTool("qpdf --qdf --object-streams=disable " + base + ".pdf " + base + ".qdf", &log), 0)
        << log;
    std::ifstream in(base + ".qdf", std::ios::binary);
    const std::string qdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t s = qdf.find("BT\n"), e = qdf.find("endstream", s);
    ASSERT_NE(s, std::string::npos) << qdf;
    const std::string content = qdf.substr(s, e - s);
    for (const char* piece : {"(show)Tj", "0.083333 Tc\n(ashow)Tj", "0.1667 Tw\n(width show)'", "(a width show)'",
                              "[(x)-167 (s)-167 (h)-111 (o)-111 (w)]TJ", "(y)Tj\n0 0 Td\n(s)Tj", "[(x)-167 (y)]TJ",
                              "(gly)Tj"})
        EXPECT_NE(content.find(piece), std::string::npos) << piece << "\n" << content;
    // No path of glyph outlines: no curve, line or fill operator.
    std::regex path("(^| )(c|l|m|re|f|f\\*)\n");
    EXPECT_FALSE(std::regex_search(content, path)) << content;
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".qdf").c_str());
}

}  // namespace

namespace {

// A Type 42 font (DejaVu Sans) is text too: its widths, learnt from its glyphs, join its shows.
TEST(TextRuns, Type42FontsAreText) {
    TextJob j;
    j.job->defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    ASSERT_EQ(j.err("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding 256 array dup 0 1 255 "
                    "{/.notdef put dup} for pop dup 65 /A put dup 66 /B put /CharStrings << /.notdef 0 /A 36 /B 37 >> "
                    "/sfnts Sfnts /FontBBox [0 0 1 1] >> definefont pop"),
              "");
    EXPECT_EQ(j.textOf("/TT findfont 10 scalefont setfont 10 100 moveto (AB) show (A) show 2 0 rmoveto (B) show"),
              "BT\n/F0 1 Tf\n10 0 0 10 10 100 Tm\n0 Tr\n0 g\n[(ABA)-200 (B)]TJ\nET\n");
    ASSERT_GE(j.state.fontCount, 1);
    const DistEncodingBlock* b = j.state.fonts[0]->encodingBlock;
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->used['A'] && b->used['B']);
    EXPECT_EQ(b->advanceX['A'], 684);  // 1401 of 2048 units
}

}  // namespace

namespace {

// GlyphNames2Unicode: two bytes an integer, four a UTF-16 string, three nothing; the record is marked.
// The glyf entries of a TrueType file by glyph index, from its loca table.
std::vector<std::vector<uint8_t>> glyfEntries(const std::vector<uint8_t>& ttf) {
    auto u16 = [&](size_t at) { return at + 2 <= ttf.size() ? uint32_t(ttf[at] << 8 | ttf[at + 1]) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= ttf.size() ? u16(at) << 16 | u16(at + 2) : 0u; };
    size_t head = 0, loca = 0, glyf = 0, locaLength = 0;
    for (uint32_t t = 0; t < u16(4); ++t) {
        const size_t at = 12 + 16 * size_t(t);
        const std::string tag(reinterpret_cast<const char*>(ttf.data()) + at, 4);
        if (tag == "head") head = u32(at + 8);
        if (tag == "loca") loca = u32(at + 8), locaLength = u32(at + 12);
        if (tag == "glyf") glyf = u32(at + 8);
    }
    const bool longOffsets = u16(head + 50) == 1;
    const size_t count = locaLength / (longOffsets ? 4 : 2) - 1;
    std::vector<std::vector<uint8_t>> out;
    for (size_t g = 0; g < count; ++g) {
        const size_t a = longOffsets ? u32(loca + 4 * g) : 2 * size_t(u16(loca + 2 * g));
        const size_t z = longOffsets ? u32(loca + 4 * g + 4) : 2 * size_t(u16(loca + 2 * g + 2));
        out.emplace_back(ttf.begin() + long(glyf + a), ttf.begin() + long(glyf + z));
    }
    return out;
}

// A TrueType string of two letters, a zero byte and two letters: in PDF/A-2 with per-glyph mode off it is
// cut into three segments, the zero byte's alone; its .notdef marks (DejaVu's is a box), so it is refused
// there, and dropped when it marks nothing (the pen moving by its width). Without a standard the string
// stays whole.
TEST(TextRuns, ATrueTypeStringIsCutAtItsZeroByte) {
    const struct {
        const char* name;
        uint32_t paintFlags;
        const char* notdef;  // the glyph index of .notdef
        std::string expected;
        std::string error;
    } cases[] = {
        {"a marking .notdef is refused", 0x4, "0", "", "invalidfont"},
        {"a blank one goes, the letters stay", 0x4, "3",
         "BT\n/F0 1 Tf\n10 0 0 10 10 100 Tm\n0 Tr\n0 g\n(AB)Tj\n1.688 0 Td\n(AB)Tj\nET\n", ""},
        {"without a standard the string is whole", 0, "0",
         "BT\n/F0 1 Tf\n10 0 0 10 10 100 Tm\n0 Tr\n0 g\n(AB\\000AB)Tj\nET\n", ""},
    };
    for (const auto& c : cases) {
        TextJob j;
        j.state.jobPaintFlags = c.paintFlags;
        j.state.offTulnOptimizations = 0x2000;
        j.job->defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        ASSERT_EQ(j.err(std::string("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding 256 array "
                                    "dup 0 1 255 {/.notdef put dup} for pop dup 65 /A put dup 66 /B put /CharStrings "
                                    "<< /.notdef ") + c.notdef + " /A 36 /B 37 >> /sfnts Sfnts /FontBBox [0 0 1 1] >> "
                                    "definefont pop"),
                  "");
        EXPECT_EQ(j.err("initgraphics /TT findfont 10 scalefont setfont 10 100 moveto (AB\\000AB) show"), c.error)
            << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(j.textOf(""), c.expected) << c.name;
        }
    }
}

// An embedded Type 42 font, with a GlyphDirectory or from its sfnts: each
// glyph's node carries its index and data, a composite glyph brings its
// components (nested ones too) as nodes without metrics, and showing a
// component later makes its node full. Unembedded, the nodes keep indices
// and metrics only.
TEST(TextRuns, Type42GlyphsCarryTheirDataAndComponents) {
    const std::vector<uint8_t> ttf = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(ttf.empty());
    const std::vector<std::vector<uint8_t>> glyf = glyfEntries(ttf);
    ASSERT_GT(glyf.size(), 5985u);
    // 2466 (A with circumflex and acute) is A (36) and 5985, itself made of 5926 and 5923.
    ASSERT_GE(glyf[2466].size(), 2u);
    ASSERT_EQ(glyf[2466][0], 0xFF);
    const struct {
        bool embedded, directory;
    } cases[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& k : cases) {
        const bool embedded = k.embedded;
        SCOPED_TRACE(std::string(embedded ? "embedded" : "not embedded") +
                     (k.directory ? ", GlyphDirectory" : ", sfnts"));
        TextJob j;
        VmContext* c = j.ctx();
        j.job->defineStrings("Sfnts", ttf);
        VmArray* directory = vmNewArray(c, int64_t(glyf.size()), 0);
        ASSERT_NE(directory, nullptr);
        for (size_t g = 0; g < glyf.size(); ++g) {
            VmString* str = vmNewStringFrom(c, glyf[g].data(), glyf[g].size(), 0);
            ASSERT_NE(str, nullptr);
            directory->elems[g] = vmVal(str);
        }
        ASSERT_EQ(dictPut(c, c->userdict, nameFromCString(c, "GD"), vmVal(directory)), 0);
        if (embedded) j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
        else j.state.switches &= ~(DIST_SW_EMBED_ALL_FONTS | DIST_SW_EMBED_BASE14);
        ASSERT_EQ(j.err("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding 256 array dup 0 1 255 "
                        "{/.notdef put dup} for pop dup 65 /A put dup 88 /X put /CharStrings << /.notdef 0 /A 36 "
                        "/X 2466 >> /sfnts Sfnts " + std::string(k.directory ? "/GlyphDirectory GD " : "") +
                        "/FontBBox [0 0 1 1] >> definefont pop"),
                  "");
        auto nodes = [&] {
            std::string s;
            if (j.state.fontCount < 1) return s;
            for (const DistGlyphNode* n = j.state.fonts[0]->glyphs; n; n = n->next) {
                const auto* data = distGlyphCharstring(const_cast<DistGlyphNode*>(n));
                const bool same = n->glyphIndex >= 0 && size_t(n->glyphIndex) < glyf.size() &&
                                  glyf[size_t(n->glyphIndex)] == std::vector<uint8_t>(data, data + n->charstringLength);
                s += std::to_string(n->glyphIndex) + (n->advance < 0 ? "c" : "") +
                     (n->charstringLength == 0 ? "-" : same ? "=" : "?") + " ";
            }
            return s;
        };
        ASSERT_EQ(j.err("/TT findfont 10 scalefont setfont 10 100 moveto (X) show (X) show"), "");
        ASSERT_GE(j.state.fontCount, 1);
        const uint32_t flags = j.state.fonts[0]->captureFlags;
        if (embedded) {
            // Components go to the front of the list, the glyph after the nodes before it.
            EXPECT_EQ(nodes(), "5923c= 5926c= 5985c= 36c= 2466= ");
            EXPECT_EQ(flags & (DIST_FONT_GLYPHDIR | DIST_FONT_SUBSET),
                      k.directory ? DIST_FONT_GLYPHDIR | DIST_FONT_SUBSET : DIST_FONT_SUBSET);
        } else {
            EXPECT_EQ(nodes(), "2466- ");
            EXPECT_EQ(flags & DIST_FONT_EMBED, 0u);
        }
        ASSERT_EQ(j.err("(A) show"), "");
        EXPECT_EQ(nodes(), embedded ? "5923c= 5926c= 5985c= 2466= 36= " : "2466- 36- ");
        for (const DistGlyphNode* n = j.state.fonts[0]->glyphs; n; n = n->next)
            if (n->glyphIndex == 36) {
                EXPECT_EQ(n->advance, 684);  // 1401 of 2048 units
            }
    }
}

// GlyphNames2Unicode gives Type 42 glyphs their values, unless
// OffTulnOptimizations bit 0x400 asks for none.
TEST(TextRuns, Type42GlyphsTakeGlyphNamesToUnicodeUnlessAskedNot) {
    for (const int32_t bits : {0, 0x400}) {
        SCOPED_TRACE(bits);
        TextJob j;
        j.state.offTulnOptimizations = bits;
        j.job->defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        ASSERT_EQ(j.err("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding 256 array dup 0 1 255 "
                        "{/.notdef put dup} for pop dup 65 /A put /CharStrings << /.notdef 0 /A 36 >> /sfnts Sfnts "
                        "/FontInfo << /GlyphNames2Unicode << /A <0391> >> >> /FontBBox [0 0 1 1] >> definefont pop "
                        "/TT findfont 10 scalefont setfont 10 100 moveto (A) show"),
                  "");
        ASSERT_GE(j.state.fontCount, 1);
        const DistGlyphNode* n = j.state.fonts[0]->glyphs;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->unicode, bits ? VM_EMPTY : vmInt(0x391));
    }
}

// A GlyphDirectory entry that is not glyph data fails the show of an embedded font.
TEST(TextRuns, AGlyphDirectoryEntryThatIsNoStringIsInvalidfont) {
    TextJob j;
    j.job->defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    j.state.switches |= DIST_SW_EMBED_ALL_FONTS | DIST_SW_SUBSET_FONTS;
    ASSERT_EQ(j.err("/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding 256 array dup 0 1 255 "
                    "{/.notdef put dup} for pop dup 65 /A put /CharStrings << /.notdef 0 /A 36 >> /sfnts Sfnts "
                    "/GlyphDirectory << 0 <> 36 42 >> /FontBBox [0 0 1 1] >> definefont pop"),
              "");
    EXPECT_EQ(j.err("/TT findfont 10 scalefont setfont 10 100 moveto (A) show"), "invalidfont");
}

TEST(TextRuns, GlyphNamesToUnicodeGiveTheNodesTheirValues) {
    TextJob j;
    ASSERT_EQ(j.err("/Helvetica findfont dup length dict copy dup /FontInfo << /GlyphNames2Unicode << /a <0041> "
                    "/b <D83DDE00> /c <000102> >> >> put /G2U exch definefont pop"),
              "");
    ASSERT_EQ(j.err("initgraphics /G2U findfont 12 scalefont setfont 10 100 moveto (abcd) show"), "");
    ASSERT_GE(j.state.fontCount, 1);
    const DistFont* f = j.state.fonts[0];
    EXPECT_TRUE(f->captureFlags & DIST_FONT_GLYPHNAMES2UNICODE);
    std::string seen;
    for (const DistGlyphNode* n = f->glyphs; n; n = n->next) {
        seen += std::string(nameText(n->glyphKey), nameLength(n->glyphKey)) + "=";
        if (vmIsInt(n->unicode)) seen += std::to_string(vmIntOf(n->unicode));
        else if (vmIsType(n->unicode, VT_STRING)) seen += "string" + std::to_string(vmStr(n->unicode)->h.length);
        else seen += "none";
        seen += " ";
    }
    EXPECT_EQ(seen, "a=65 b=string4 c=none d=none ");
}

}  // namespace

namespace {

// A Type 1 font the job defines itself (charstrings in the clear) is text with the widths of its glyphs.
TEST(TextRuns, AFontTheJobDefinesIsText) {
    TextJob j;
    ASSERT_EQ(j.err("/Own << /FontType 1 /FontName /Own /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 500 500] "
                    "/PaintType 0 /Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop dup 65 /A put "
                    "/CharStrings << /.notdef <8BF8880D0E> /A <8BF8880DEF8B15F7C08B058BF8240509 0E> >> "
                    "/Private << /lenIV -1 >> >> definefont pop"),
              "");
    EXPECT_EQ(j.textOf("/Own findfont 10 scalefont setfont 10 100 moveto (AA) show (A) show"),
              "BT\n/F0 1 Tf\n10 0 0 10 10 100 Tm\n0 Tr\n0 g\n(AAA)Tj\nET\n");
    ASSERT_GE(j.state.fontCount, 1);
    EXPECT_EQ(j.state.fonts[0]->encodingBlock->advanceX['A'], 500);
}

}  // namespace

namespace {

// q, Q and cm are not allowed inside a text object: a path stroked under a gsave, a translate and a
// rotation between shows ends the text object first.
TEST(TextRuns, SavesAndMatricesEndTheTextObject) {
    TextJob j;
    ASSERT_EQ(j.err(std::string("initgraphics ") + kFont +
                    "0.5 setgray 10 100 moveto (ab) show gsave 1 0 0 setrgbcolor 50 50 translate "
                    "30 rotate 0 0 moveto (cd) show newpath 0 0 moveto 20 0 lineto 0 20 lineto closepath "
                    "[2] 0 setdash stroke grestore 10 80 moveto (ef) show"),
              "");
    const std::string page = j.pageText();
    const std::string& all = page;
    for (size_t at = page.find("BT"); at != std::string::npos; at = page.find("BT", at + 2)) {
        const size_t end = page.find("ET", at);
        ASSERT_NE(end, std::string::npos) << page;
        const std::string inside = page.substr(at, end - at);
        EXPECT_EQ(inside.find("\nq\n"), std::string::npos) << page;
        EXPECT_EQ(inside.find("\nQ\n"), std::string::npos) << page;
        EXPECT_EQ(inside.find(" cm\n"), std::string::npos) << page;
    }
    EXPECT_NE(all.find("(ab)Tj"), std::string::npos) << all;
    EXPECT_NE(all.find("(cd)Tj"), std::string::npos) << all;
    EXPECT_NE(all.find("(ef)Tj"), std::string::npos) << all;
}

}  // namespace
namespace {

// The stream of form XObject /Fm<n> in the file.
std::string formStream(const std::string& pdf, int n) {
    const size_t at = pdf.find("/Name/Fm" + std::to_string(n) + "\n");
    if (at == std::string::npos) return "<none>";
    const size_t s = pdf.find("stream\n", at), end = pdf.find("endstream", s);
    return s == std::string::npos || end == std::string::npos ? "<no stream>" : pdf.substr(s + 7, end - s - 7);
}

// Shows inside a form's PaintProc and inside a picture level are text of
// their own streams, in the form's space; the page's text object ends
// before the form is used, and the page's runs go on after it.
TEST(TextRuns, TextInsideFormsAndPictures) {
    formsRegister();
    TextJob j;
    const std::string ps = std::string(kFont) +
                           "/H << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc { pop "
                           "/Helvetica findfont 12 scalefont setfont 10 20 moveto (Hi) show "
                           "10 40 moveto (Ho) show } >> def "
                           "10 100 moveto (Ab) show gsave 50 50 translate H execform grestore (Cd) show "
                           "[ /_objdef {p} /BBox [0 0 150 150] /BP pdfmark 30 30 moveto (Pic) show [ /EP pdfmark "
                           "(Ef) show [ {p} /SP pdfmark";
    ASSERT_EQ(j.err(ps), "");
    const std::string page = j.pageText();
    const std::string abThenDo = std::string(kHead) + "(Ab)Tj\nET\nq\n1 0 0 1 50 50 cm\n/Fm0 Do\nQ\n";
    EXPECT_NE(page.find(abThenDo), std::string::npos) << page;
    // The page's run after the form starts where the first one ended (10 + 1.223 em of 12).
    EXPECT_NE(page.find("12 0 0 12 24.676 100 Tm\n(Cd)Tj\nET\n"), std::string::npos) << page;
    // The picture moved the current point: Ef follows Pic (30 + 1.389 em of 12).
    EXPECT_NE(page.find("12 0 0 12 46.668 30 Tm\n(Ef)Tj\nET\n/Fm1 Do"), std::string::npos) << page;
    for (const char* absent : {"(Hi)", "(Ho)", "(Pic)"}) EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string pdf = j.output();
    // In form space: not moved by the translation of its use.
    const std::string form = "BT\n/F0 1 Tf\n12 0 0 12 10 20 Tm\n0 Tr\n0 g\n(Hi)Tj\n0 1.667 TD\n(Ho)Tj\nET\n";
    EXPECT_NE(formStream(pdf, 0).find(form), std::string::npos) << formStream(pdf, 0);
    EXPECT_NE(formStream(pdf, 1).find("12 0 0 12 30 30 Tm\n0 Tr\n0 g\n(Pic)Tj\nET"), std::string::npos)
        << formStream(pdf, 1);
}

}  // namespace
namespace {

// A font whose box is unknown makes it from the glyphs it shows, in
// thousandths of an em: the first glyph's x extent and its y extent beyond
// the baseline, later glyphs widening it. The interpreter's own charpath
// bounds of the same glyphs at 1000 units are the reference.
TEST(TextRuns, AnUnknownFontBoxIsMadeFromTheGlyphsShown) {
    TextJob j;
    ASSERT_EQ(j.err("/Helvetica findfont dup length dict copy dup /FontBBox [0 0 0 0] put /HB exch definefont pop"),
              "");
    auto reference = [&](const std::string& glyphs) {
        j.job->job().clearStack();
        j.run("gsave initgraphics /HB findfont 1000 scalefont setfont newpath 0 0 moveto (" + glyphs +
              ") false charpath pathbbox grestore [ 5 1 roll ] { 100 mul round cvi } forall");
        std::vector<float> box;
        for (int k = 3; k >= 0; --k) box.push_back(float(vmIntOf(vmArg(j.ctx(), k))) / 100);
        j.job->job().clearStack();
        return box;
    };
    const std::vector<float> a = reference("A");
    ASSERT_EQ(j.err("/HB findfont 10 scalefont setfont 10 100 moveto (A) show"), "");
    ASSERT_GE(j.state.fontCount, 1);
    const DistFont* f = j.state.fonts[j.state.fontCount - 1];
    EXPECT_TRUE(f->captureFlags & DIST_FONT_BBOX_UNKNOWN);
    EXPECT_TRUE(f->captureFlags & DIST_FONT_BBOX_VALID);
    // A stands on the baseline: its bottom at 0 is kept.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(f->fontBBox[k], a[size_t(k)], 0.01) << k;
    // A CIDFont made from the record shares its box: it takes the record's whole box at the next glyph.
    DistFont* made = nullptr;
    ASSERT_EQ(distNewFontRecord(j.ctx(), j.layer, 11, &made), 0);
    f = j.state.fonts[j.state.fontCount - 2];
    made->captureFlags |= DIST_FONT_BBOX_UNKNOWN;
    const_cast<DistFont*>(f)->pairCidFont = made->index;
    ASSERT_EQ(j.err("( ) show (g) show"), "");
    const std::vector<float> g = reference("g");
    ASSERT_LT(g[1], 0);
    const float both[4] = {std::fmin(a[0], g[0]), g[1], std::fmax(a[2], g[2]), std::fmax(a[3], g[3])};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(f->fontBBox[k], both[k], 0.01) << k;
    EXPECT_TRUE(made->captureFlags & DIST_FONT_BBOX_VALID);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(made->fontBBox[k], both[k], 0.01) << k;
    // A font whose box is known keeps it.
    TextJob known;
    ASSERT_EQ(known.err(std::string(kFont) + "10 100 moveto (Ag) show"), "");
    ASSERT_GE(known.state.fontCount, 1);
    const DistFont* h = known.state.fonts[0];
    EXPECT_FALSE(h->captureFlags & (DIST_FONT_BBOX_UNKNOWN | DIST_FONT_BBOX_VALID));
    EXPECT_LT(h->fontBBox[0], a[0]);
    EXPECT_GT(h->fontBBox[3], a[3]);
}

}  // namespace
namespace {

// A glyph's node is kept however its width goes: a glyph advancing
// leftwards, shown twice, makes one node with its negative width.
TEST(TextRuns, AGlyphOfNegativeWidthShownTwiceMakesOneNode) {
    TextJob j;
    // Charstrings in the clear (lenIV -1): .notdef "0 0 hsbw endchar"; A "0 -500 hsbw" and a square.
    ASSERT_EQ(j.err("/NW << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontName /NW /PaintType 0 "
                    "/FontBBox [0 0 1000 1000] /Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop "
                    "dup 65 /A put /Private << /lenIV -1 /Subrs [] >> /CharStrings << /.notdef <8B8B0D0E> "
                    "/A <8BFC880D8B8B15F8888B058BF88805FC888B05090E> >> >> definefont pop "
                    "/NW findfont 10 scalefont setfont 100 100 moveto (A) show (A) show"),
              "");
    ASSERT_GE(j.state.fontCount, 1);
    std::string widths;
    for (const DistGlyphNode* n = j.state.fonts[0]->glyphs; n; n = n->next) widths += std::to_string(n->advance) + " ";
    EXPECT_EQ(widths, "-500 ");
}

}  // namespace
namespace {

// Glyphs of a simple font that advance vertically too (sbw with a y width):
// a string is cut after each of them but the last, each stretch placed where
// the one before it ended; glyphs without a y advance stay one string.
TEST(TextRuns, StringsAreCutAfterGlyphsThatAdvanceVertically) {
    // In the clear (lenIV -1): A "0 0 500 300 sbw" and a square, B "0 500 hsbw" and the same square.
    const std::string font =
        "/VW << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontName /VW /PaintType 0 "
        "/FontBBox [0 0 1000 1000] /Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop "
        "dup 65 /A put dup 66 /B put /Private << /lenIV -1 /Subrs [] >> /CharStrings << "
        "/.notdef <8B8B0D0E> /A <8B8BF888F7C00C078B8B15F8888B058BF88805FC888B05090E> "
        "/B <8BF8880D8B8B15F8888B058BF88805FC888B05090E> >> >> definefont pop ";
    const std::string head = "BT\n/F0 1 Tf\n10 0 0 10 100 100 Tm\n0 Tr\n0 g\n";
    const struct {
        const char* shown;
        std::string text;
    } cases[] = {
        {"(AAB)", head + "(A)Tj\n0.5 0.3 TD\n(A)Tj\n0.5 0.3 TD\n(B)Tj\nET\n"},
        {"(BAB)", head + "(BA)Tj\n1 0.3 TD\n(B)Tj\nET\n"},
        // The last glyph's advance moves only what follows the string.
        {"(BBA)", head + "(BBA)Tj\nET\n"},
    };
    for (const auto& k : cases) {
        TextJob j;
        EXPECT_EQ(j.textOf(font + "/VW findfont 10 scalefont setfont 100 100 moveto " + k.shown + " show"), k.text)
            << k.shown;
    }
}

}  // namespace
