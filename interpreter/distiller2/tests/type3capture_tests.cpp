// Type 3 glyph procedures captured as the descriptions of PDF Type 3 fonts ("@distt3"): the content
// shows them as text, CharProcs holds one description a glyph, and readers draw the page like the job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include "forms.h"
#include "pdfcheck.h"
#include "textjob.h"

namespace {

// A Type 3 font: A a box that sets a colour first and B a stroked triangle (setcachedevice: uncoloured d1
// glyphs), C a red dot (setcharwidth: a d0 glyph keeping its colour), D that paints nothing, E an
// image mask, F that shows A of its own font, H that shows Helvetica text, R that shows itself for ever,
// X that fails.
const char* const kFont =
    "/T3 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def "
    "/FontBBox [0 0 800 800] def /Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for "
    "Encoding 65 [/A /B /C /D /E /F /G /H] putinterval Encoding 82 /R put Encoding 88 /X put "
    "/CharProcs 12 dict dup begin "
    "/.notdef {0 0 setcharwidth} def "
    "/A {0 1 0 setrgbcolor 600 0 50 0 550 700 setcachedevice 50 0 500 700 rectfill} def "
    "/B {700 0 40 0 660 640 setcachedevice 40 setlinewidth 100 100 moveto 600 100 lineto "
    "350 600 lineto closepath stroke} def "
    "/C {500 0 setcharwidth 1 0 0 setrgbcolor 250 250 150 0 360 arc fill} def "
    "/D {400 0 0 0 0 0 setcachedevice} def "
    "/E {600 0 0 0 500 500 setcachedevice 500 500 scale 8 8 true [8 0 0 8 0 0] {<ff81bda5a5bd81ff>} imagemask} def "
    "/F {800 0 0 0 800 800 setcachedevice 100 100 moveto (A) show} def "
    "/H {900 0 0 0 900 800 setcachedevice /Helvetica findfont 500 scalefont setfont 50 100 moveto (Hi) show} def "
    "/R {500 0 0 0 500 500 setcachedevice 0 0 moveto (R) show} def "
    "/X {500 0 0 0 500 500 setcachedevice nosuchoperator} def end def "
    "/BuildGlyph {exch /CharProcs get exch 2 copy known not {pop /.notdef} if get exec} bind def "
    "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def "
    "end definefont pop ";

const char* const kPage =
    "/T3 findfont 20 scalefont setfont 10 160 moveto (ABCAB) show 0 0 1 setrgbcolor 10 130 moveto (BADE) show "
    "/T3 findfont 30 scalefont setfont 10 90 moveto (HA) show "
    "/T3 findfont [20 0 5 20 0 0] makefont setfont 10 40 moveto (CAB) show ";

std::string tempBase() { return "/tmp/distt3-" + std::to_string(::getpid()); }

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The stream of every object whose dictionary holds only its length (the glyph descriptions), in order.
std::vector<std::string> descriptions(const std::string& all) {
    std::vector<std::string> out;
    const std::regex re("obj\n<<\n/Length \\d+\n>>\nstream\n([^]*?)endstream");
    for (std::sregex_iterator it(all.begin(), all.end(), re), end; it != end; ++it)
        if ((*it)[1].str().find(" d0\n") != std::string::npos || (*it)[1].str().find(" d1\n") != std::string::npos)
            out.push_back(std::regex_replace((*it)[1].str(), std::regex("\n+$"), "\n"));
    return out;
}

// Glyphs shown many times at several sizes and matrices: each has one description (its first) and one
// CharProcs entry; d1 descriptions hold no colour operators and keep the setcachedevice box when the
// procedure's matrix is the glyph's; the d0 one keeps its red; a glyph painting nothing is its header
// alone; an image mask and another font's text drawn inside a glyph are described there. The content shows the strings as text in one Type 3 font, with the colour its
// glyphs paint with, and the readers list, extract and draw it like the job.
TEST(Type3Capture, GlyphProceduresBecomeTheCharProcsOfAType3Font) {
    disttest::TextJob j(17, "%ram%t3.pdf");
    ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + kPage + "lshowpage lendjob"), "");
    const std::string all = j.output();
    const std::vector<std::string> glyphs = descriptions(all);
    // A B C D E H once each: the other sizes and the skewed instance are instances of the first
    // record, whose CharProcs describe each glyph once.
    ASSERT_EQ(glyphs.size(), 6u) << all;
    auto glyph = [&](const std::string& head) {
        for (const std::string& g : glyphs)
            if (g.rfind(head, 0) == 0) return g;
        return std::string("<none>");
    };
    EXPECT_EQ(glyph("600 0 50 0 550 700 d1\n").find(" rg"), std::string::npos) << glyph("600 0 50");
    EXPECT_NE(glyph("600 0 50 0 550 700 d1\n").find("re\nf\n"), std::string::npos) << glyph("600 0 50");
    const std::string tri = glyph("700 0 40 0 660 640 d1\n");
    EXPECT_NE(tri.find("40 w"), std::string::npos) << tri;
    EXPECT_EQ(tri.find(" RG"), std::string::npos) << tri;
    EXPECT_NE(glyph("500 0 d0\n").find("1 0 0 rg"), std::string::npos) << glyph("500 0 d0");
    EXPECT_EQ(glyph("400 0 0 0 0 0 d1\n"), "400 0 0 0 0 0 d1\n");
    EXPECT_TRUE(std::regex_search(glyph("600 0 0 0 500 500 d1\n"), std::regex("/Im\\d+ Do"))) << glyph("600 0 0 0 500");
    const std::string hi = glyph("900 0 0 0 900 800 d1\n");
    EXPECT_NE(hi.find("(Hi)Tj"), std::string::npos) << hi;
    const std::string font = j.objectsWith("/Subtype/Type3");
    ASSERT_EQ(count(font, "/Subtype/Type3"), 1u) << all;
    for (const char* piece : {"/FontMatrix[0.001 0 0 0.001 0 0]", "/Widths[600 700 500 400 600 0 0 900]",
                              "/FirstChar 65", "/LastChar 72", "/Resources<<", "/Font<<"})
        EXPECT_NE(font.find(piece), std::string::npos) << piece << "\n" << font;
    EXPECT_NE(all.find("/Differences[65/A/B/C/D/E 72/H]"), std::string::npos) << all;
    const std::string procs = j.objectsWith("/H ");
    EXPECT_EQ(count(procs, " 0 R"), 6u) << procs;
    // The page: the strings as text, the stroke colour written for the stroked glyph.
    for (const char* piece : {"(ABCAB)Tj", "(BADE)Tj", "(HA)Tj", "(CAB)Tj", "0 0 1 RG", "/BaseFont/NimbusSans-Regular"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece << "\n" << all;
    const std::string base = tempBase();
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    const std::regex type3("\\n\\S* +Type 3 +Custom +yes +no +no");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), type3), std::sregex_iterator()), 1) << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    for (const char* text : {"ABCAB", "BADE", "CAB"}) EXPECT_NE(log.find(text), std::string::npos) << text << log;
    std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " << kFont << kPage << " showpage\n";
    const auto written = disttest::gsPages(base + ".pdf", 72);
    const auto expected = disttest::gsPages(base + ".ps", 72);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    const double db = disttest::psnrBox4(written[0], expected[0]);
    std::cout << "Type 3 page against gs on the job: " << db << " dB\n";
    EXPECT_GE(db, 28.0);
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
}

// A glyph shown again at one font instance is found again in the root record: one glyph node. Another
// instance of the font (another size, a skewed copy: records of their own under the first) gets a node
// of its own in the same root, under its own instance key; the root's CharProcs take the key once, so
// one description is written and named once, and every instance's font shows it.
TEST(Type3Capture, OneNodeAnInstanceAndOneDescriptionAGlyph) {
    disttest::TextJob j(17, "%ram%t3nodes.pdf");
    ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "/T3 findfont 20 scalefont setfont 10 160 moveto (AA) show (A) show "), "");
    auto nodesOfA = [&] {
        std::vector<const DistGlyphNode*> out;
        for (int32_t k = 0; k < j.state.fontCount; ++k)
            if (DistFont* r = j.state.fonts[k])
                for (const DistGlyphNode* g = r->glyphs; g; g = g->next)
                    if (vmIsName(g->glyphKey) && nameLength(g->glyphKey) == 1 && nameText(g->glyphKey)[0] == 'A')
                        out.push_back(g);
        return out;
    };
    ASSERT_EQ(nodesOfA().size(), 1u);
    const VmValue first = nodesOfA()[0]->fontKey;
    ASSERT_EQ(j.err("/T3 findfont 20 scalefont setfont 10 120 moveto (A) show "), "");
    EXPECT_EQ(nodesOfA().size(), 1u);
    ASSERT_EQ(j.err("/T3 findfont 30 scalefont setfont 10 100 moveto (AAB) show "), "");
    ASSERT_EQ(nodesOfA().size(), 2u);
    const VmValue second = nodesOfA()[1]->fontKey;
    EXPECT_NE(first, second);
    EXPECT_EQ(nodesOfA()[1]->advance, 600);
    ASSERT_EQ(j.err("/T3 findfont [20 0 5 20 0 0] makefont setfont 10 40 moveto (AA) show "), "");
    const auto all = nodesOfA();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[2]->fontKey, first);
    EXPECT_NE(all[2]->fontKey, second);
    EXPECT_GE(j.state.fontCount, 3);
    // One root holds them all, and every instance names the one description.
    for (const DistGlyphNode* n : all) EXPECT_EQ(n->description, all[0]->description);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string out = j.output();
    const std::vector<std::string> glyphs = descriptions(out);
    EXPECT_EQ(std::count_if(glyphs.begin(), glyphs.end(),
                            [](const std::string& g) { return g.rfind("600 0 50 0 550 700 d1\n", 0) == 0; }),
              1);
    // B, shown at the second instance only, is described as well: no shown glyph lacks its description.
    EXPECT_EQ(std::count_if(glyphs.begin(), glyphs.end(),
                            [](const std::string& g) { return g.rfind("700 0 40 0 660 640 d1\n", 0) == 0; }),
              1);
    const std::string procs = j.objectsWith("/A ");
    EXPECT_EQ(count(procs, "/A "), 1u) << procs;
    EXPECT_EQ(count(procs, "/B "), 1u) << procs;
    const std::string base = tempBase() + "-nodes";
    std::ofstream(base + ".pdf", std::ios::binary) << out;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string text;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &text), 0) << text;
    for (const char* piece : {"AAA", "AAB"}) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    std::remove((base + ".pdf").c_str());
}

// What a glyph paints marks its font, so that the text writes the colours the glyphs take: a fill or an
// image (a mask too) the fill bit, a stroke the stroke bit, a glyph painting nothing neither.
TEST(Type3Capture, PaintingMarksTheFillAndStrokeBits) {
    const struct {
        const char* shown;
        uint32_t bits;
    } cases[] = {{"(A)", DIST_TYPE3_FILLS}, {"(B)", DIST_TYPE3_STROKES}, {"(E)", DIST_TYPE3_FILLS}, {"(D)", 0},
                 {"(AB)", DIST_TYPE3_FILLS | DIST_TYPE3_STROKES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        disttest::TextJob j(17, "%ram%t3paint.pdf");
        ASSERT_EQ(j.err(std::string("initgraphics ") + kFont + "/T3 findfont 20 scalefont setfont 10 160 moveto " +
                        c.shown + " show "),
                  "");
        uint32_t bits = 0;
        for (int32_t k = 0; k < j.state.fontCount; ++k)
            if (j.state.fonts[k]) bits |= j.state.fonts[k]->type3Paint;
        EXPECT_EQ(bits, c.bits);
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
    }
}

// A glyph that shows itself for ever and one that fails end the job with their error: the capture
// ends with the glyph's save level (the fixture finds no VM block left), the failed glyph keeps what it
// painted (nothing), the page's content writes on, and the glyphs shown before and after are
// described; one that shows a glyph of its own font paints it, so that no description shows itself.
TEST(Type3Capture, AProcedureThatRecursesOrFailsLeavesTheJobSound) {
    for (const char* shown : {"(R)", "(X)"}) {
        SCOPED_TRACE(shown);
        disttest::TextJob j(17, "%ram%t3bad.pdf");
        const std::string e = j.err(std::string("initgraphics ") + kFont +
                                    "/T3 findfont 20 scalefont setfont 10 160 moveto (A) show 10 100 moveto " + shown +
                                    " show");
        EXPECT_NE(e, "");
        ASSERT_EQ(j.err("initgraphics /T3 findfont 20 scalefont setfont 10 40 moveto (BAF) show lshowpage lendjob"),
                  "");
        const std::string all = j.output();
        // B, A and F, and what the failed glyph painted before its error (nothing but its header).
        const std::vector<std::string> glyphs = descriptions(all);
        EXPECT_EQ(glyphs.size(), 4u) << all;
        EXPECT_EQ(count(all, "500 0 0 0 500 500 d1\n"), 1u) << all;
        EXPECT_NE(all.find("(BAF)Tj"), std::string::npos) << all;
        // A glyph of its own font inside a glyph is painted there: no description shows its own font.
        for (const std::string& g : glyphs)
            if (g.rfind("800 0 0 0 800 800 d1\n", 0) == 0) {
                EXPECT_EQ(g.find(" Tf"), std::string::npos) << g;
                EXPECT_NE(g.find("f\n"), std::string::npos) << g;
            }
        const std::string base = tempBase() + "-bad";
        std::ofstream(base + ".pdf", std::ios::binary) << all;
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        std::remove((base + ".pdf").c_str());
    }
}

}  // namespace

namespace {

// A procedure that changes its matrix before setcachedevice: the d1 box is its box through that matrix,
// in glyph space. A form the procedure paints is a form XObject of the glyph's resources, which join the
// font's; glyphshow takes the glyph by name.
TEST(Type3Capture, ScaledBoxesFormsAndGlyphshow) {
    formsRegister();
    disttest::TextJob j(17, "%ram%t3form.pdf");
    const std::string font =
        "/Sq << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc {pop 0 0 100 100 rectfill} >> def "
        "/T4 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 800 800] def "
        "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 71 /G put Encoding 77 /M put "
        "/BuildGlyph {exch pop dup /G eq {pop 2 2 scale 300 0 10 0 200 300 setcachedevice 10 0 190 300 rectfill} "
        "{/M eq {700 0 0 0 600 600 setcachedevice 6 6 scale Sq execform} {0 0 setcharwidth} ifelse} ifelse} bind def "
        "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop ";
    ASSERT_EQ(j.err("initgraphics " + font +
                    "/T4 findfont 20 scalefont setfont 10 100 moveto (GM) show 10 50 moveto /M glyphshow /G glyphshow "
                    "lshowpage lendjob"),
              "");
    const std::string all = j.output();
    const std::vector<std::string> glyphs = descriptions(all);
    ASSERT_EQ(glyphs.size(), 2u) << all;
    EXPECT_EQ(glyphs[0].rfind("300 0 20 0 400 600 d1\n", 0), 0u) << glyphs[0];
    EXPECT_EQ(glyphs[1].rfind("700 0 0 0 600 600 d1\n", 0), 0u) << glyphs[1];
    EXPECT_TRUE(std::regex_search(glyphs[1], std::regex("/Fm\\d+ Do"))) << glyphs[1];
    const std::string t3 = j.objectsWith("/Subtype/Type3");
    EXPECT_TRUE(std::regex_search(t3, std::regex("/Resources<<.*/XObject<</Fm\\d+ \\d+ 0 R"))) << t3;
    for (const char* piece : {"(GM)Tj", "(MG)Tj"}) EXPECT_NE(all.find(piece), std::string::npos) << piece << all;
    const std::string base = tempBase() + "-form";
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

// A page or a job ended from inside a glyph procedure (the request reaches the page layer, not the
// glyph's): the capture closes over what is left (the job's end took its description away) and no VM
// block stays behind (the fixture); after a page ended inside, the job ends with a sound file.
TEST(Type3Capture, APageOrJobEndedInsideAGlyph) {
    for (const char* inside : {"lshowpage", "lendjob"}) {
        SCOPED_TRACE(inside);
        disttest::TextJob j(17, "%ram%t3end.pdf");
        const std::string font =
            "/T5 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 800 800] def "
            "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 69 /E put Encoding 65 /A put "
            "/BuildGlyph {exch pop /E eq {600 0 0 0 500 500 setcachedevice 0 0 500 500 rectfill " +
            std::string(inside) +
            " 0 0 100 100 rectfill} {600 0 0 0 500 500 setcachedevice 0 0 500 500 rectfill} ifelse} bind def "
            "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop ";
        j.err("initgraphics " + font + "/T5 findfont 20 scalefont setfont 10 100 moveto (AE) show");
        EXPECT_EQ(j.state.type3Captures, nullptr);
        if (std::string(inside) == "lendjob") continue;
        ASSERT_EQ(j.err("initgraphics /T5 findfont 20 scalefont setfont 10 10 moveto (AA) show lshowpage lendjob"), "");
        const std::string base = tempBase() + "-end";
        std::ofstream(base + ".pdf", std::ios::binary) << j.output();
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        std::remove((base + ".pdf").c_str());
    }
}

}  // namespace

namespace {

// Two Type 3 fonts of one FontName (no UniqueID), defined apart and shown at sizes that give one scaled
// matrix: each keeps its own glyphs, in a font of its own with its own FontMatrix.
TEST(Type3Capture, SeparateDefinitionsOfOneNameKeepTheirGlyphs) {
    disttest::TextJob j(17, "%ram%t3two.pdf");
    auto font = [](const char* key, const char* matrix, const char* box) {
        return std::string("/") + key + " 10 dict dup begin /FontType 3 def /FontName /Same def /FontMatrix " +
               matrix + " def /FontBBox [0 0 1000 1000] def /Encoding 256 array def 0 1 255 {Encoding exch "
               "/.notdef put} for Encoding 65 /A put /BuildGlyph {pop pop 500 0 0 0 500 500 setcachedevice " +
               box + " rectfill} bind def /BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} "
               "bind def end definefont pop ";
    };
    ASSERT_EQ(j.err("initgraphics " + font("P", "[0.01 0 0 0.01 0 0]", "0 0 40 40") +
                    font("Q", "[0.005 0 0 0.005 0 0]", "0 0 90 20") +
                    "/P findfont 10 scalefont setfont 10 100 moveto (A) show "
                    "/Q findfont 20 scalefont setfont 10 50 moveto (A) show lshowpage lendjob"),
              "");
    const std::string all = j.output();
    const std::vector<std::string> glyphs = descriptions(all);
    ASSERT_EQ(glyphs.size(), 2u) << all;
    EXPECT_TRUE(std::regex_search(glyphs[0], std::regex("\\n0 0[.0-9]* 40 40 re\\n"))) << glyphs[0];
    EXPECT_TRUE(std::regex_search(glyphs[1], std::regex("\\n0 0[.0-9]* 90 20 re\\n"))) << glyphs[1];
    const std::string fonts = j.objectsWith("/Subtype/Type3");
    EXPECT_EQ(count(fonts, "/Subtype/Type3"), 2u) << fonts;
    EXPECT_NE(fonts.find("/FontMatrix[0.01 0 0 0.01 0 0]"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("/FontMatrix[0.005 0 0 0.005 0 0]"), std::string::npos) << fonts;
}

}  // namespace

namespace {

// Glyphs whose procedures make local dictionaries and strings and use resources (text of another font,
// an image), shown inside saves of a font defined inside one: each capture ends while what the glyph
// made is alive, at the glyph's end or where its layer leaves first (a grestore or a restore inside the
// procedure), and holds nothing of the procedure's VM after it (the sanitizer flavour reads no freed
// block, the fixture finds none left). A gstate object made inside a glyph keeps its layer past the
// glyph: the capture ends with the glyph all the same and the page writes on; a procedure that fails
// under stopped, its layer kept by a gstate object the save's restore alone takes, ends its capture
// with what it painted. The Unicode values of the font, gone with its
// save before the job ends, give the text.
TEST(Type3Capture, CapturesEndWhileWhatTheGlyphMadeIsAlive) {
    disttest::TextJob j(17, "%ram%t3save.pdf");
    const std::string job =
        "/kept6 null def save /T7 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def "
        "/FontBBox [0 0 900 800] def /FontInfo << /GlyphNames2Unicode << /g1 <0051> /g2 <0052> /g3 <0053> "
        "/g4 <0054> /g5 <0055> /g6 <0056> >> >> def /Encoding 256 array def "
        "0 1 255 {Encoding exch /.notdef put} for Encoding 65 [/g1 /g2 /g3 /g4 /g5 /g6] putinterval "
        "/BuildGlyph {exch pop 20 dict begin /g exch def /scratch (made inside the glyph) def /k 3 array def "
        "g /g1 eq {900 0 0 0 900 800 setcachedevice /Helvetica findfont 500 scalefont setfont 50 100 moveto "
        "(Hi) show} if "
        "g /g2 eq {600 0 0 0 500 500 setcachedevice 500 500 scale 8 8 true [8 0 0 8 0 0] {<ff81bda5a5bd81ff>} "
        "imagemask} if "
        "g /g3 eq {save 700 0 0 0 600 600 setcachedevice 10 dict begin /Times-Roman findfont 400 scalefont "
        "setfont 0 0 moveto (x) show end restore} if "
        "g /g4 eq {gsave 700 0 0 0 600 600 setcachedevice 0 0 600 600 rectfill grestore} if "
        "g /g5 eq {gsave 700 0 0 0 600 600 setcachedevice userdict /kept gstate put 0 0 300 300 rectfill "
        "grestore} if "
        "g /g6 eq {500 0 0 0 500 500 setcachedevice userdict /kept6 gstate put "
        "0 0 100 100 rectfill end (local) "
        "10 dict nosuchoperator} if "
        "end} bind def "
        "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop "
        "/T7 findfont 20 scalefont setfont "
        "save 10 160 moveto (A) show restore save 10 130 moveto (BC) show restore 10 100 moveto (DE) show "
        "10 70 moveto mark {(F) show} stopped cleartomark 10 40 moveto (CBA) show "
        "gsave kept setgstate 0 0 10 10 rectfill grestore restore "
        "/Helvetica findfont 12 scalefont setfont 10 10 moveto (after) show ";
    ASSERT_EQ(j.err("initgraphics " + job), "") << j.job->job().messages;
    EXPECT_EQ(j.state.type3Captures, nullptr);
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string all = j.output();
    const std::vector<std::string> glyphs = descriptions(all);
    EXPECT_EQ(glyphs.size(), 6u) << all;
    auto glyph = [&](const std::string& head) {
        for (const std::string& g : glyphs)
            if (g.rfind(head, 0) == 0) return g;
        return std::string("<none>");
    };
    EXPECT_NE(glyph("900 0 0 0 900 800 d1\n").find("(Hi)Tj"), std::string::npos) << glyph("900 0");
    EXPECT_TRUE(std::regex_search(glyph("600 0 0 0 500 500 d1\n"), std::regex("/Im\\d+ Do"))) << all;
    EXPECT_EQ(count(all, "700 0 0 0 600 600 d1\n"), 3u) << all;
    EXPECT_NE(glyph("500 0 0 0 500 500 d1\n").find("re\nf"), std::string::npos) << glyph("500 0");
    // The page writes on after each glyph, the one whose layer a gstate object keeps among them.
    for (const char* piece : {"(A)Tj", "(BC)Tj", "(DE)", "(CBA)Tj", "(after)Tj"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece << "\n" << all;
    const std::string base = tempBase() + "-save";
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string text;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &text), 0) << text;
    for (const char* piece : {"Q", "RS", "TU", "SRQ", "after"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    std::remove((base + ".pdf").c_str());
}

}  // namespace


namespace {

// A composite font over a CIDFontType 1 font: its procedure glyphs are painted where shown.
const char* const kProcedureCidFont =
    "/CP << /CIDFontType 1 /CIDFontName /CP /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
    "/Supplement 0 >> /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 3 "
    "/BuildGlyph {exch pop 600 0 0 0 500 700 setcachedevice 1 eq {1 0 0 setrgbcolor 40 setlinewidth "
    "50 0 moveto 450 0 lineto 250 400 lineto closepath stroke /Times-Roman findfont 300 scalefont setfont "
    "0 0 moveto (x) show} {50 0 moveto 450 0 lineto 250 400 lineto closepath fill} ifelse} bind "
    ">> /CIDFont defineresource pop /CPH /Identity-H [/CP] composefont pop ";

// The same marks as page content: glyph 1 and glyph 2 at the current point, 30 units an em.
const char* const kGlyph1AsPage =
    "gsave currentpoint translate 0.03 0.03 scale 1 0 0 setrgbcolor 40 setlinewidth 50 0 moveto 450 0 lineto "
    "250 400 lineto closepath stroke /Times-Roman findfont 300 scalefont setfont 0 0 moveto (x) show grestore "
    "18 0 rmoveto ";
const char* const kGlyph2AsPage =
    "gsave currentpoint translate 0.03 0.03 scale 50 0 moveto 450 0 lineto 250 400 lineto closepath fill grestore "
    "18 0 rmoveto ";

// A glyph painted where shown leaves the page's graphics state, colours and text state as the same marks
// painted as page content do: the whole content of the page, before, inside and after the glyph, is what
// the page gives when it paints those marks itself (text pending before the glyph, text, fills and
// strokes after it in the page's own colours, line width and fonts, a glyph that sets its own colour,
// line width and font, one that paints in the text's colour).
TEST(Type3Capture, GlyphsPaintedWhereShownLeaveThePageAsPageContentWould) {
    const std::string head = "0 0 1 setrgbcolor 2 setlinewidth /Helvetica findfont 12 scalefont setfont "
                             "10 60 moveto (ab) show 10 100 moveto (e) show /CPH findfont 30 scalefont setfont ";
    const std::string tail = "/Helvetica findfont 12 scalefont setfont (cd) show 0 0 10 10 rectfill "
                             "20 20 moveto 30 30 lineto stroke 10 140 moveto (fg) show ";
    const struct {
        const char* name;
        std::string shown, painted;
    } cases[] = {
        {"a glyph setting its colour, line width and font", "<0001> show ", kGlyph1AsPage},
        {"a glyph painting in the text's colour", "<0002> show ", kGlyph2AsPage},
        {"glyphs one after another", "<000200010002> show ",
         std::string(kGlyph2AsPage) + kGlyph1AsPage + kGlyph2AsPage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pages[2];
        for (int k = 0; k < 2; ++k) {
            disttest::TextJob j(17, "%ram%t3inline.pdf");
            ASSERT_EQ(j.err(kProcedureCidFont), "");
            ASSERT_EQ(j.err("initgraphics " + head + (k ? c.painted : c.shown) + tail), "");
            pages[k] = j.pageText();
        }
        EXPECT_EQ(pages[0], pages[1]);
        // The glyph's own state stays inside it: the page's stroke after it is blue, 2 units wide.
        EXPECT_NE(pages[0].find("2 w \n0 0 1 RG\n20 20 m"), std::string::npos) << pages[0];
        EXPECT_NE(pages[0].find("(fg)Tj"), std::string::npos) << pages[0];
    }
}

// Colours set inside an uncoloured (setcachedevice) glyph are not written into its d1 description, by
// any colour operator, for fills and strokes; the page's text after the glyphs writes its own colour.
TEST(Type3Capture, NoColourOperatorsInsideAD1Glyph) {
    const char* const settings[] = {
        "0.5 setgray",
        "0 1 0 0 setcmykcolor",
        "1 0 0 setrgbcolor",
        "/DeviceRGB setcolorspace 0.1 0.2 0.3 setcolor",
        "[/Separation /Spot /DeviceCMYK {dup dup dup}] setcolorspace 0.7 setcolor",
        "[/DeviceN [/Cyan /Spot] /DeviceCMYK {pop pop 0 0 0 0}] setcolorspace 0.2 0.3 setcolor",
        "[/Indexed /DeviceRGB 1 <ff000000ff00>] setcolorspace 1 setcolor",
        "[/CIEBasedA << /WhitePoint [0.9505 1 1.089] >>] setcolorspace 0.4 setcolor",
    };
    const std::regex colourOperator("(^|\\n|\\s)(g|G|rg|RG|k|K|cs|CS|sc|SC|scn|SCN)\\n");
    for (const char* set : settings) {
        SCOPED_TRACE(set);
        disttest::TextJob j(17, "%ram%t3colours.pdf");
        const std::string font =
            "/T8 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 800 800] def "
            "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 65 /A put Encoding 66 /B put "
            "/BuildGlyph {exch pop 600 0 0 0 500 500 setcachedevice " + std::string(set) +
            " /A eq {0 0 400 400 rectfill} {30 setlinewidth 0 0 moveto 500 500 lineto stroke} ifelse} bind def "
            "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop ";
        ASSERT_EQ(j.err(font), "");
        ASSERT_EQ(j.err("initgraphics 0.2 0.4 0.6 setrgbcolor /T8 findfont 20 scalefont setfont 10 100 moveto "
                        "(AB) show lshowpage lendjob"),
                  "");
        const std::string all = j.output();
        const std::vector<std::string> glyphs = descriptions(all);
        ASSERT_EQ(glyphs.size(), 2u) << all;
        for (const std::string& g : glyphs) {
            EXPECT_EQ(g.rfind("600 0 0 0 500 500 d1\n", 0), 0u) << g;
            EXPECT_FALSE(std::regex_search(g, colourOperator)) << g;
        }
        EXPECT_NE(all.find("0.2 0.4 0.6 rg"), std::string::npos) << all;
        EXPECT_NE(all.find("(AB)Tj"), std::string::npos) << all;
    }
}

// A capture inside a capture: a glyph of one Type 3 font showing text of another Type 3 font. The inner
// glyph is described on its own and the outer description shows it as text of its own font; shown
// again, the outer glyph passes everything through to its parent, which writes nothing of it, and the
// page writes on; gs draws the file like the job. (mutool draws no Type 3 text inside a Type 3 glyph:
// the file is checked by the other readers.)
TEST(Type3Capture, ACaptureInsideACapturePassesThrough) {
    disttest::TextJob j(17, "%ram%t3nested.pdf");
    const std::string fonts =
        "/V 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 800 800] def "
        "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 118 /v put "
        "/BuildGlyph {pop pop 500 0 0 0 400 400 setcachedevice 0 0 400 400 rectfill} bind def "
        "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop "
        "/U 10 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 900 900] def "
        "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 117 /u put "
        "/BuildGlyph {pop pop 900 0 0 0 900 900 setcachedevice 0 0 100 900 rectfill "
        "/V findfont 1000 scalefont setfont 200 100 moveto (vv) show} bind def "
        "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop ";
    const std::string page = "/U findfont 20 scalefont setfont 10 150 moveto (uu) show 10 100 moveto (u) show "
                             "/Helvetica findfont 12 scalefont setfont 10 50 moveto (after) show ";
    ASSERT_EQ(j.err("initgraphics " + fonts + page + "lshowpage lendjob"), "");
    const std::string all = j.output();
    const std::vector<std::string> glyphs = descriptions(all);
    ASSERT_EQ(glyphs.size(), 2u) << all;
    const std::string& outer = glyphs[0].rfind("900 ", 0) == 0 ? glyphs[0] : glyphs[1];
    const std::string& inner = glyphs[0].rfind("500 ", 0) == 0 ? glyphs[0] : glyphs[1];
    EXPECT_EQ(outer.rfind("900 0 0 0 900 900 d1\n", 0), 0u) << outer;
    EXPECT_TRUE(std::regex_search(outer, std::regex("/F\\d+ 1 Tf\\n[^]*\\(vv\\)Tj"))) << outer;
    EXPECT_EQ(inner.rfind("500 0 0 0 400 400 d1\n", 0), 0u) << inner;
    EXPECT_EQ(count(j.objectsWith("/Subtype/Type3"), "/Subtype/Type3"), 2u) << all;
    for (const char* piece : {"(uu)Tj", "(u)Tj", "(after)Tj"}) EXPECT_NE(all.find(piece), std::string::npos) << piece;
    // The glyphs' marks are theirs alone: the page content paints nothing.
    const std::string content = j.objectsWith("(after)Tj");
    EXPECT_EQ(content.find("re\nf"), std::string::npos) << content;
    EXPECT_EQ(count(all, "(vv)Tj"), 1u) << all;
    const std::string base = tempBase() + "-nested";
    std::ofstream(base + ".pdf", std::ios::binary) << all;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(disttest::runTool("pdftoppm -r 36 -gray " + base + ".pdf " + base, &log), 0) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    std::remove((base + "-1.pgm").c_str());
    std::ofstream(base + ".ps") << "%!PS\n<< /PageSize [200 200] >> setpagedevice " << fonts << page << " showpage\n";
    const auto written = disttest::gsPages(base + ".pdf", 72);
    const auto expected = disttest::gsPages(base + ".ps", 72);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    const double db = disttest::psnrBox4(written[0], expected[0]);
    std::cout << "Nested Type 3 page against gs on the job: " << db << " dB\n";
    EXPECT_GE(db, 28.0);
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
}

}  // namespace
