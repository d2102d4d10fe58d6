// Text of translated pages: glyphs captured into the font table, the font
// section of each page and the show procedures that select the fonts; gs
// painting the translation like the job.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "boxpsnr.h"
#include "xlatcomments.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;

const char* const kOut = "filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11";

std::string translateJob(const std::string& body, const std::string& items = "",
                         const std::map<std::string, std::string>& files = {}) {
    Instance in;
    for (const auto& [name, data] : files) in.host.files[name] = data;
    const std::string said = in.translate(std::string("xlat;") + kOut + (items.empty() ? "" : ";" + items), body);
    EXPECT_EQ(said, "");
    return in.file("out.ps");
}

// The page's set-up (from its %%Page comment to "ps") and its body (up to the page restore).
std::string pageSetup(const std::string& doc, int page) {
    const size_t at = doc.find("%%Page: " + std::to_string(page) + " ");
    if (at == std::string::npos) return "<no page>";
    const size_t end = doc.find("ps\n", at);
    return end == std::string::npos ? "<no end>" : doc.substr(at, end - at);
}
std::string pageBody(const std::string& doc, int page) {
    const size_t at = doc.find("%%Page: " + std::to_string(page) + " ");
    if (at == std::string::npos) return "<no page>";
    const size_t start = doc.find("%%EndPageSetup\n", at);
    const size_t end = doc.find("pr\n", start);
    return start == std::string::npos || end == std::string::npos ? "<no end>" : doc.substr(start + 15, end - start - 15);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string readFile(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char b[65536];
        for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
        std::fclose(f);
    }
    return s;
}

// The Type 1 program of a base-35 font, which the job defines itself (so the output embeds it).
std::string base35Program(const char* name) {
    const std::string s = readFile(std::string("/usr/share/fonts/type1/urw-base35/") + name + ".t1");
    EXPECT_FALSE(s.empty()) << name;
    return s + "\n";
}

TEST(XlatText, ShownTextIsWrittenWithTheFontSectionOfItsPage) {
    const std::string doc = translateJob("/Times-Roman findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage");
    // The set-up makes the dictionary; the page defines the key before its save.
    EXPECT_NE(doc.find("Transdict begin\n/Transfonts 50 ^\nend\n"), std::string::npos) << doc;
    EXPECT_NE(pageSetup(doc, 1).find("Transfonts begin\n/F0/NimbusRoman-Regular ff\nend\n"), std::string::npos) << doc;
    const std::string body = pageBody(doc, 1);
    EXPECT_EQ(body, "24/F0 Tf\n0 g\n72 700 m\n(Hello)T\n") << doc;
    // A resident font's program is not written: no flex procedure.
    EXPECT_EQ(doc.find("Translator_type1_flex"), std::string::npos);
    xlattest::expectValidDocument(doc);
}

// Text pending while the matrix last written turns the font another way takes
// the new matrix as its text matrix; in one direction the font matrix takes the
// difference and no matrix is written for the text.
TEST(XlatText, TextMatrixFollowsAPendingRunsDirection) {
    // A stroke of a pen that is not conformal leaves its own matrix written.
    const std::string stroke = "gsave 45 rotate 1 3 scale 0 0 moveto 10 10 lineto stroke grestore ";
    struct Case {
        const char* job;
        std::vector<std::string> want;  // in order in the page body
    };
    const Case cases[] = {
        // The stroke's matrix is written after the first glyph joined the run:
        // the glyphs after it, pending in another direction than that matrix
        // turns the font, keep the page's space, and the run stays whole
        // under its own font size.
        {"72 700 moveto (ABC) show", {"s\n", "ri\n24/F0 Tf\n72 700 m\n(ABC)T\n"}},
        // An entry of the font matrix below a ten-thousandth of the largest is
        // cleaned away: a uniform scale.
        {"/Times-Roman findfont [24 0.0002 0 24 0 0] makefont setfont 72 700 moveto (ABC) show",
         {"24/F0 Tf\n0 g\n72 700 m\n(ABC)T\n"}},
    };
    for (size_t k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.job);
        const std::string doc = translateJob(std::string("/Times-Roman findfont 24 scalefont setfont ") +
                                             (k == 0 ? stroke : "") + c.job + " showpage");
        const std::string body = pageBody(doc, 1);
        size_t at = 0;
        for (const std::string& w : c.want) {
            at = body.find(w, at);
            ASSERT_NE(at, std::string::npos) << w << "\n" << body;
            at += w.size();
        }
        EXPECT_EQ(count(body, "/F0 Tf"), 1) << body;
        xlattest::expectValidDocument(doc);
    }
}

TEST(XlatText, ShowProcedures) {
    struct Case {
        const char* job;
        const char* body;  // what the page body holds
    };
    const Case cases[] = {
        // One kerned glyph in ten: a TJ array with a whole number of thousandths.
        {"72 700 moveto (AAAAAAAAAA) [17.328 17.328 17.328 17.328 20.328 17.328 17.328 17.328 17.328 17.328] xshow",
         "24/F0 Tf\n0 g\n72 700 m\n[(AAAAA)3000(AAAAA)]TJ\n"},
        // A show elsewhere is a run of its own.
        {"72 700 moveto (AB) show 72 600 moveto (CD) show", "72 700 m\n(AB)T\n72 600 m\n(CD)T\n"},
        // Three kerned glyphs in ten (at least a quarter): ten advances.
        {"72 700 moveto (AAAAAAAAAA) [20.328 17.328 17.328 20.328 17.328 17.328 20.328 17.328 17.328 17.328] xshow",
         "72 700 m\n[20.328 17.328 17.328 20.328 17.328 17.328 20.328 17.328 17.328 17.328 \n] (AAAAAAAAAA)$ xshow\n"},
        // Character spacing alone: Tj; word spacing alone: the space code, 0 and Tx; both: Tx.
        {"72 700 moveto 0.5 0 (abcd) ashow", "72 700 m\n0.5 (abcd)Tj\n"},
        {"72 700 moveto 2 0 32 (a b c) widthshow", "72 700 m\n2 32 0 (a b c)Tx\n"},
        {"72 700 moveto 2 0 32 0.5 0 (a b c) awidthshow", "72 700 m\n2 32 0.5 (a b c)Tx\n"},
        // Vertical spacing: Ty with both pairs.
        {"72 700 moveto 0 2 (abcd) ashow", "72 700 m\n0 0 32 0 2 (abcd)Ty\n"},
        // Spacing and one kerned glyph: TK, the spacing before the array.
        {"72 700 moveto (AAAAAAAAAA) [17.828 17.828 17.828 17.828 20.828 17.828 17.828 17.828 17.828 17.828] xshow",
         "72 700 m\n0 32 0.5 [(AAAAA)3000(AAAAA)]TK\n"},
        // A vertical displacement of one glyph: two numbers a glyph.
        {"72 700 moveto (abcd) [10.656 0 12 2 10.656 0 12 0] xyshow",
         "72 700 m\n[10.656 0 12 2 10.656 0 12 0 \n] (abcd)$ xyshow\n"},
        // A rotated font with one adjusted glyph: xyshow.
        {"300 400 translate 30 rotate 0 0 moveto (abcd) [10.656 15 10.656 12] xshow", "] (abcd)$ xyshow\n"},
        // The fourth font shown, at a uniform scale of 12.
        {"72 700 moveto (x) show /Helvetica findfont 10 scalefont setfont (y) show /Courier findfont 10 scalefont "
         "setfont (z) show /Times-Bold findfont 12 scalefont setfont 72 600 moveto (w) show",
         "12/F3 Tf\n72 600 m\n(w)T\n"},
        // A mirrored font: the scale stays positive, the mirror goes into the text matrix.
        {"/Times-Roman findfont [-24 0 0 24 0 0] makefont setfont 272 700 moveto (abc) show",
         "-1 1 rs\n24/F0 Tf\n0 g\n-272 700 m\n(abc)T\n"},
        // A rotated font: its matrix in brackets.
        {"300 400 translate 30 rotate 0 0 moveto (abc) show", "[20.7846 12 -12 20.7846 0 0 ]/F0 Tf\n0 g\n300 400 m\n(abc)T\n"},
        // Another colour ends the run.
        {"72 700 moveto (x) show 0.5 setgray 72 600 moveto (y) show",
         "24/F0 Tf\n0 g\n72 700 m\n(x)T\n0.5 g\n72 600 m\n(y)T\n"},
        // Text inside a clip: the clip's level is written before it and closed after.
        {"gsave 0 0 moveto 100 0 rlineto 0 720 rlineto closepath clip 72 700 moveto (Hi) show grestore "
         "72 600 moveto (Ho) show",
         "C\nW\n24/F0 Tf\n0 g\n72 700 m\n(Hi)T\nQ\n24/F0 Tf\n0 g\n72 600 m\n(Ho)T\n"},
        // Text between paths keeps its place among them.
        {"0 0 10 10 rectfill 72 700 moveto (x) show 20 20 10 10 rectfill", "(x)T\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const std::string doc =
            translateJob(std::string("/Times-Roman findfont 24 scalefont setfont ") + c.job + " showpage");
        const std::string body = pageBody(doc, 1);
        EXPECT_NE(body.find(c.body), std::string::npos) << body;
        // No glyph is painted as an outline.
        EXPECT_EQ(count(body, "\nf\n"), std::string(c.job).find("rectfill") == std::string::npos ? 0 : 2) << body;
        xlattest::expectValidDocument(doc);
        xlattest::expectRendersLikeTheJob(std::string("/Times-Roman findfont 24 scalefont setfont ") + c.job + " showpage",
                                          doc);
    }
    // The text lies between the two rectangles.
    const std::string between = "/Times-Roman findfont 24 scalefont setfont 0 0 10 10 rectfill 72 700 moveto (x) show "
                                "20 20 10 10 rectfill showpage";
    const std::string doc = translateJob(between);
    xlattest::expectRendersLikeTheJob(between, doc);
    const std::string body = pageBody(doc, 1);
    const size_t text = body.find("(x)T");
    ASSERT_NE(text, std::string::npos) << body;
    EXPECT_NE(body.substr(0, text).find("0 0 10 10 rea\n"), std::string::npos) << body;
    EXPECT_NE(body.substr(text).find("20 20 30 30 rea\n"), std::string::npos) << body;
}

// The font is selected again only when it changed since the output last
// selected it, or a Q took the selection back.
TEST(XlatText, TheFontIsSelectedOnlyWhenItChanged) {
    struct Case {
        const char* job;
        const char* body;  // the page body
    };
    const Case cases[] = {
        // Runs of one font at several places, among paths and colours: one selection.
        {"72 700 moveto (AB) show 0 0 10 10 rectfill 72 600 moveto (CD) show 0.5 setgray 72 500 moveto (EF) show",
         "24/F0 Tf\n0 g\n72 700 m\n(AB)T\n0 0 10 10 rea\nf\n72 600 m\n(CD)T\n0.5 g\n72 500 m\n(EF)T\n"},
        // Another font and back: each change selected.
        {"72 700 moveto (A) show /Helvetica findfont 24 scalefont setfont 72 600 moveto (B) show "
         "/Times-Roman findfont 24 scalefont setfont 72 500 moveto (C) show",
         "24/F0 Tf\n0 g\n72 700 m\n(A)T\n24/F1 Tf\n72 600 m\n(B)T\n24/F0 Tf\n72 500 m\n(C)T\n"},
        // The same font at another size.
        {"72 700 moveto (A) show /Times-Roman findfont 12 scalefont setfont 72 600 moveto (B) show",
         "24/F0 Tf\n0 g\n72 700 m\n(A)T\n12/F0 Tf\n72 600 m\n(B)T\n"},
        // A selection inside a clip's level ends with its Q; one before the level stays.
        {"72 700 moveto (A) show gsave 0 0 100 720 rectclip 72 600 moveto (B) show grestore 72 500 moveto (C) show",
         "24/F0 Tf\n0 g\n72 700 m\n(A)T\nq\n0 0 100 720 rea\nW\n72 600 m\n(B)T\nQ\n72 500 m\n(C)T\n"},
        {"gsave 0 0 100 720 rectclip 72 600 moveto (B) show grestore 72 500 moveto (C) show",
         "q\n0 0 100 720 rea\nW\n24/F0 Tf\n0 g\n72 600 m\n(B)T\nQ\n24/F0 Tf\n0 g\n72 500 m\n(C)T\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const std::string job = std::string("/Times-Roman findfont 24 scalefont setfont ") + c.job + " showpage";
        const std::string doc = translateJob(job);
        EXPECT_EQ(pageBody(doc, 1), c.body) << doc;
        xlattest::expectValidDocument(doc);
        xlattest::expectRendersLikeTheJob(job, doc);
    }
    // Every page selects its font again: its save starts from the set-up's state.
    const std::string doc = translateJob("/Times-Roman findfont 24 scalefont setfont 72 700 moveto (A) show showpage "
                                         "72 700 moveto (B) show showpage");
    EXPECT_EQ(pageBody(doc, 2), "24/F0 Tf\n0 g\n72 700 m\n(B)T\n") << doc;
}

// Text shown before a clip is set, or before a clip level ends, is written
// first: inside the clip the next object sets, it was drawn nowhere.
TEST(XlatText, TextBeforeAClipIsWrittenOutsideIt) {
    const std::string job = "/Times-Roman findfont 24 scalefont setfont "
                            "gsave 20 150 20 20 rectclip 0 0 1 setrgbcolor 0 0 300 300 rectfill grestore "
                            "72 150 moveto (First) show "
                            "gsave 20 100 20 20 rectclip 1 0 0 setrgbcolor 0 0 300 300 rectfill "
                            "72 100 moveto (Inside) show grestore 72 50 moveto (Last) show showpage";
    const std::string doc = translateJob(job);
    const std::string body = pageBody(doc, 1);
    const size_t first = body.find("(First)T\n"), inside = body.find("(Inside)T\n"), last = body.find("(Last)T\n");
    ASSERT_NE(first, std::string::npos) << body;
    ASSERT_NE(inside, std::string::npos) << body;
    ASSERT_NE(last, std::string::npos) << body;
    // The second clip's level opens after the first text and closes after the text inside it.
    const size_t level = body.find("q\n", first), closed = body.find("Q\n", inside);
    EXPECT_NE(level, std::string::npos) << body;
    EXPECT_LT(first, level) << body;
    EXPECT_LT(level, inside) << body;
    EXPECT_LT(closed, last) << body;
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(job, doc);
}

TEST(XlatText, BytesSentAmongTheMarksFollowTheTextBeforeThem) {
    const std::string doc = translateJob("/Times-Roman findfont 24 scalefont setfont 72 700 moveto (Hi) show "
                                         "mark (Marked) tulnemitascomment 72 600 moveto (Ho) show showpage", "opi");
    const std::string body = pageBody(doc, 1);
    const size_t hi = body.find("(Hi)T\n"), marked = body.find("Marked"), ho = body.find("(Ho)T\n");
    ASSERT_NE(marked, std::string::npos) << doc;
    EXPECT_LT(hi, marked) << body;
    EXPECT_LT(marked, ho) << body;
}

TEST(XlatText, AFontOfScaleZeroWritesNothing) {
    const std::string job = "/Times-Roman findfont 0 scalefont setfont 72 700 moveto (abc) show 0 0 10 10 rectfill showpage";
    const std::string doc = translateJob(job);
    // gs refuses to show with the font: the page holds the rectangle alone.
    xlattest::expectRendersLikeTheJob(job, doc, "0 0 10 10 rectfill showpage");
    const std::string body = pageBody(doc, 1);
    EXPECT_EQ(body.find("Tf"), std::string::npos) << body;
    EXPECT_EQ(body.find("(abc)"), std::string::npos) << body;
    EXPECT_NE(body.find("0 0 10 10 rea\n"), std::string::npos) << body;
    xlattest::expectValidDocument(doc);
}

TEST(XlatText, APageWithoutTextHasNoFontSection) {
    const std::string doc = translateJob(
        "/Times-Roman findfont 24 scalefont setfont 72 700 moveto (Hi) show showpage 0 0 10 10 rectfill showpage "
        "72 700 moveto (Hi) show showpage");
    EXPECT_NE(pageSetup(doc, 1).find("Transfonts begin\n/F0/NimbusRoman-Regular ff\nend\n"), std::string::npos) << doc;
    EXPECT_EQ(pageSetup(doc, 2).find("Transfonts"), std::string::npos) << doc;
    // The key stays defined: the third page only selects it.
    EXPECT_EQ(pageSetup(doc, 3).find("/F0"), std::string::npos) << doc;
    EXPECT_NE(pageBody(doc, 3).find("24/F0 Tf\n"), std::string::npos) << doc;
    xlattest::expectValidDocument(doc);
}

TEST(XlatText, AnEmbeddedFontIsWrittenOnceAndGetsItsNewGlyphsLater) {
    const std::string doc = translateJob(base35Program("C059-Roman") +
                                         "/C059-Roman findfont 20 scalefont setfont 72 700 moveto (Hello) show showpage "
                                         "72 700 moveto (Help) show 72 650 moveto (World) show showpage");
    const std::string first = pageSetup(doc, 1), second = pageSetup(doc, 2);
    EXPECT_NE(first.find("%%BeginFont: "), std::string::npos) << first;
    EXPECT_NE(first.find("+C059-Roman ;\n"), std::string::npos) << first;
    EXPECT_NE(first.find("currentfile eexec\n"), std::string::npos) << first;
    EXPECT_NE(first.find("/F0/"), std::string::npos) << first;
    // The second page adds W, r and d (and p) to the font written already: no second program, no new key.
    EXPECT_EQ(second.find("%%BeginFont: "), std::string::npos) << second;
    EXPECT_NE(second.find("findfont"), std::string::npos) << second;
    EXPECT_EQ(second.find("/F0/"), std::string::npos) << second;
    EXPECT_EQ(count(doc, "%%BeginFont: "), 1);
    // Its Subrs hold the flex calls: FlxProc comes with the prolog, before the page that needs it.
    const size_t flex = doc.find("%%BeginResource: file Translator_type1_flex 2.1 0\n");
    EXPECT_NE(flex, std::string::npos);
    EXPECT_LT(flex, doc.find("%%BeginFont: "));
    xlattest::expectValidDocument(doc);
}

// gs's rendering of a document as grey rows (one string per page).
std::vector<std::string> gsPages(const std::string& document, int dpi) {
    const std::string base = "/tmp/tulnxlattext-" + std::to_string(::getpid());
    if (FILE* f = std::fopen((base + ".ps").c_str(), "wb")) {
        std::fwrite(document.data(), 1, document.size(), f);
        std::fclose(f);
    }
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r" + std::to_string(dpi) +
                            " -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sOutputFile=" + base + "-%d.pgm " + base +
                            ".ps > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> pages;
    for (int k = 1;; ++k) {
        const std::string name = base + "-" + std::to_string(k) + ".pgm";
        std::string data = readFile(name);
        if (data.empty()) break;
        std::remove(name.c_str());
        pages.push_back(std::move(data));
    }
    std::remove((base + ".ps").c_str());
    return pages;
}

// The samples of a binary PGM file (comment lines skipped); empty when it is not one.
std::vector<uint8_t> pgmSamples(const std::string& data, unsigned* width, unsigned* height) {
    size_t at = 2;
    unsigned fields[3] = {0, 0, 0};
    if (data.compare(0, 2, "P5") != 0) return {};
    for (int k = 0; k < 3; ++k) {
        while (at < data.size() && (std::isspace(uint8_t(data[at])) || data[at] == '#')) {
            if (data[at] == '#')
                while (at < data.size() && data[at] != '\n') ++at;
            else
                ++at;
        }
        while (at < data.size() && std::isdigit(uint8_t(data[at])) && fields[k] < 100000) fields[k] = fields[k] * 10 + unsigned(data[at++] - '0');
    }
    ++at;
    *width = fields[0], *height = fields[1];
    const size_t n = size_t(fields[0]) * fields[1];
    if (fields[2] != 255 || n == 0 || at + n > data.size()) return {};
    return std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + n));
}

// PSNR of two binary PGM files of one size (4 x 4 box average).
double pgmPsnr(const std::string& a, const std::string& b) {
    unsigned wa = 0, ha = 0, wb = 0, hb = 0;
    const std::vector<uint8_t> pa = pgmSamples(a, &wa, &ha), pb = pgmSamples(b, &wb, &hb);
    if (wa != wb || ha != hb) return 0;
    return orvotest::boxAveragePsnr(pa, pb, wa, ha, 1);
}

TEST(XlatText, GsPaintsTheTranslatedTextLikeTheJob) {
    // Resident and embedded fonts, sizes, rotations, mirrors, spacing, kerning and colours.
    const std::string job =
        "/Times-Roman findfont 24 scalefont setfont 72 700 moveto (Translated text) show "
        "72 660 moveto 1.5 0 (with ashow) ashow 72 620 moveto 4 0 32 (and word spacing) widthshow "
        "72 580 moveto (Kern) show -2 0 rmoveto (ed AV) show "
        "/Helvetica-Bold findfont 18 scalefont setfont 0.2 0.4 0.8 setrgbcolor 72 540 moveto (Helvetica in blue) show "
        "gsave 300 300 translate 30 rotate 0 0 moveto (Rotated) show grestore "
        "/Courier findfont [-20 0 0 20 0 0] makefont setfont 0 setgray 400 200 moveto (mirrored) show "
        "/C059-Roman findfont [14 0 5 14 0 0] makefont setfont 72 150 moveto (Embedded and slanted) show "
        "72 120 moveto 0 1 (up) ashow "
        // Re-encoded copies: a standard encoding and one of the job's own (B and C swapped, a Euro-less 128).
        "/Helvetica findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
        "/Encoding ISOLatin1Encoding def currentdict end /Helvetica-Latin1 exch definefont 16 scalefont setfont "
        "400 700 moveto (caf\\351 \\374ber) show "
        "/Helvetica findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
        "/Encoding StandardEncoding 256 array copy dup 66 /C put dup 67 /B put def currentdict end "
        "/Helvetica-Swapped exch definefont 16 scalefont setfont 400 660 moveto (ABCD) show showpage";
    const std::string source = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + base35Program("C059-Roman") + job + "\n";
    const std::string doc = translateJob(base35Program("C059-Roman") + job);
    ASSERT_NE(pageBody(doc, 1).find("/F0 Tf"), std::string::npos) << doc;
    EXPECT_EQ(pageBody(doc, 1).find("\nC\nf"), std::string::npos) << "glyph outlines written";
    // The re-encoded copies are keys over the resident font: a standard encoding, and differences over one.
    EXPECT_NE(pageSetup(doc, 1).find(" ISOLatin1Encoding/NimbusSans-Regular rf\n"), std::string::npos) << pageSetup(doc, 1);
    EXPECT_NE(pageSetup(doc, 1).find("[66 /C /B ]StandardEncoding E /NimbusSans-Regular rf\n"), std::string::npos)
        << pageSetup(doc, 1);
    xlattest::expectValidDocument(doc);
    const std::vector<std::string> want = gsPages(source, 100), got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    const double psnr = pgmPsnr(want[0], got[0]);
    std::printf("text page: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// glyphshow at level 1: a name in the encoding is shown by its code; one outside it takes the first
// code from 1 that names nothing in the record and the font's Encoding, which the written key's
// encoding then names (written again when the key was defined on an earlier page).
TEST(XlatText, GlyphsShownByNameTakeACodeOfTheFont) {
    const std::string doc = translateJob(
        "/Times-Roman findfont 24 scalefont setfont 72 700 moveto /A glyphshow /Aacute glyphshow showpage "
        "72 700 moveto /Aacute glyphshow /Eacute glyphshow showpage");
    EXPECT_NE(pageBody(doc, 1).find("72 700 m\n(A\\001)T\n"), std::string::npos) << pageBody(doc, 1);
    EXPECT_NE(pageSetup(doc, 1).find("[1 /Aacute ]StandardEncoding E /NimbusRoman-Regular rf\n"), std::string::npos)
        << pageSetup(doc, 1);
    EXPECT_NE(pageBody(doc, 2).find("72 700 m\n(\\001\\002)T\n"), std::string::npos) << pageBody(doc, 2);
    EXPECT_NE(pageSetup(doc, 2).find("[1 /Aacute /Eacute ]StandardEncoding E /NimbusRoman-Regular rf\n"), std::string::npos)
        << pageSetup(doc, 2);
    EXPECT_EQ(doc.find(" Tg\n"), std::string::npos);
    EXPECT_NE(doc.find("%%LanguageLevel: 1\n"), std::string::npos);
    xlattest::expectValidDocument(doc);
    // A code already shown keeps its glyph: code 1 of a font whose Encoding names code 1 is skipped, and
    // so is a .notdef code shown on the page.
    const std::string taken = translateJob(
        "/Times-Roman findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
        "/Encoding StandardEncoding 256 array copy dup 1 /B put def currentdict end /Times-One exch definefont "
        "24 scalefont setfont 72 700 moveto (\\002\\001) show /Aacute glyphshow showpage");
    EXPECT_NE(pageBody(taken, 1).find("72 700 m\n(\\002\\001\\003)T\n"), std::string::npos) << pageBody(taken, 1);
    EXPECT_NE(pageSetup(taken, 1).find("[1 /B 3 /Aacute ]StandardEncoding E"), std::string::npos) << pageSetup(taken, 1);
    xlattest::expectValidDocument(taken);
    // gs paints both pages as the job.
    const std::string job = "/Times-Roman findfont 48 scalefont setfont 72 700 moveto /A glyphshow /Aacute glyphshow "
                            "/Ccedilla glyphshow (A) show showpage "
                            "/C059-Roman findfont 48 scalefont setfont 72 600 moveto /Oslash glyphshow /A glyphshow showpage";
    const std::string program = base35Program("C059-Roman") + job;
    const std::string translated = translateJob(program);
    EXPECT_EQ(count(pageBody(translated, 2), "\nf\n"), 0) << pageBody(translated, 2);
    const std::vector<std::string> want = gsPages("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + program + "\n", 100),
                                   got = gsPages(translated, 100);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const double psnr = pgmPsnr(want[k], got[k]);
        std::printf("glyphshow page %zu: %.2f dB\n", k + 1, psnr);
        EXPECT_GE(psnr, 35.0);
    }
}

// glyphshow at level 2: each glyph shown by name is a run of its own, written "/name Tg" after its
// font and point; the code it takes still names it in the written encoding.
TEST(XlatText, GlyphsShownByNameAtLevelTwoAreShownThroughTg) {
    for (const char* level : {"level2", "level3"}) {
        SCOPED_TRACE(level);
        const std::string doc = translateJob(
            "/Times-Roman findfont 24 scalefont setfont 72 700 moveto (AB) show /Aacute glyphshow /A glyphshow "
            "(C) show 72 600 moveto /one.foo glyphshow showpage",
            level);
        EXPECT_EQ(pageBody(doc, 1), "24/F0 Tf\n0 g\n72 700 m\n(AB)T\n105.336 700 m\n/Aacute Tg\n"
                                    "122.664 700 m\n/A Tg\n139.992 700 m\n(C)T\n"
                                    "72 600 m\n/one.foo Tg\n")
            << doc;
        EXPECT_NE(pageSetup(doc, 1).find("[1 /Aacute /one.foo ]StandardEncoding E /NimbusRoman-Regular rf\n"),
                  std::string::npos)
            << pageSetup(doc, 1);
        // glyphshow needs level 2.
        EXPECT_NE(doc.find("%%LanguageLevel: 2\n"), std::string::npos);
        xlattest::expectValidDocument(doc);
    }
    // A name that is no regular name goes as a string made a name.
    const std::string odd = translateJob("/Times-Roman findfont 24 scalefont setfont 72 700 moveto "
                                         "(a b) cvn glyphshow showpage",
                                         "level2");
    EXPECT_NE(pageBody(odd, 1).find("72 700 m\n(a b)cvn Tg\n"), std::string::npos) << pageBody(odd, 1);
    xlattest::expectValidDocument(odd);
    // gs paints the glyphs as the job, in a resident font and in an embedded one.
    const std::string job = "/Times-Roman findfont 48 scalefont setfont 72 700 moveto /A glyphshow /Aacute glyphshow "
                            "(xy) show /Ccedilla glyphshow 0.8 0 0 setrgbcolor /germandbls glyphshow showpage "
                            "/C059-Roman findfont 48 scalefont setfont 72 600 moveto /Oslash glyphshow (A) show "
                            "/Eacute glyphshow gsave 300 300 translate 30 rotate 0 0 moveto /Aring glyphshow grestore "
                            "showpage";
    const std::string program = base35Program("C059-Roman") + job;
    const std::string translated = translateJob(program, "level2");
    EXPECT_EQ(count(translated, " Tg\n"), 7) << translated;
    EXPECT_EQ(count(pageBody(translated, 2), "\nf\n"), 0) << pageBody(translated, 2);
    xlattest::expectValidDocument(translated);
    const std::vector<std::string> want = gsPages("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + program + "\n", 100),
                                   got = gsPages(translated, 100);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const double psnr = pgmPsnr(want[k], got[k]);
        std::printf("Tg page %zu: %.2f dB\n", k + 1, psnr);
        EXPECT_GE(psnr, 35.0);
    }
}

// A glyph shown by name in a font whose codes 1 to 255 all name glyphs finds no code: limitcheck,
// at either level; a name the encoding holds is still shown.
TEST(XlatText, AGlyphShownByNameWithEveryCodeUsedIsLimitcheck) {
    const std::string font = "/Times-Roman findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall "
                             "/Encoding [256 {/B} repeat] def currentdict end /Times-Full exch definefont "
                             "24 scalefont setfont 72 700 moveto ";
    for (const char* level : {"", ";level2"}) {
        SCOPED_TRACE(level);
        xlattest::Instance in;
        const std::string said =
            in.translate(std::string("xlat;") + kOut + level, font + "/B glyphshow /Aacute glyphshow showpage");
        // The message names the operator the job ran, not the interpreter's internal frame.
        EXPECT_NE(said.find("Error: limitcheck; OffendingCommand: glyphshow ]"), std::string::npos) << said;
        EXPECT_EQ(said.find("@show"), std::string::npos) << said;
        // The name the encoding holds is shown.
        const std::string doc = translateJob(font + "/B glyphshow showpage", level + (level[0] ? 1 : 0));
        EXPECT_NE(pageBody(doc, 1).find(level[0] ? "/B Tg\n" : "(\\001)T\n"), std::string::npos) << pageBody(doc, 1);
    }
    // Codes filled by the job's own glyphshows: 255 names take codes 1 to 255, the 256th has none left.
    for (int shown : {255, 256}) {
        SCOPED_TRACE(shown);
        std::string names;
        for (int k = 1; k <= shown; ++k) names += "/g" + std::to_string(k) + " glyphshow ";
        xlattest::Instance in;
        const std::string said = in.translate(std::string("xlat;") + kOut + ";level2",
                                              "/Times-Roman findfont dup length dict begin {1 index /FID ne {def} {pop "
                                              "pop} ifelse} forall /Encoding [256 {/.notdef} repeat] def currentdict end "
                                              "/Times-Empty exch definefont 24 scalefont setfont 72 700 moveto " +
                                                  names + "showpage");
        EXPECT_EQ(said.find("Error: limitcheck; OffendingCommand: glyphshow ]") != std::string::npos, shown == 256)
            << said;
        if (shown == 255) { EXPECT_EQ(count(in.file("out.ps"), " Tg\n"), 255); }
    }
}

// The font jobs of tests/distill_fonts/make_font_jobs.py (base 35 fonts by name and embedded, a
// Type 1 font of the job, Type 42, CIDFontType 2 and 0 through composefont, a Type 3 font), written
// by the script into a scratch folder and translated at each level and with Type 42 output: each
// document passes the DSC checker, its text is text (no glyph outline is filled; a CIDFont the job
// defines by defineresource is embedded as a font it defines by definefont), and gs renders it
// within 30 dB of gs on the job (72 dpi, 4 x 4 box average).
TEST(XlatText, TheFontJobsOfTheScriptRenderLikeTheJob) {
    const std::string dir = "/tmp/tulnxlatfontjobs-" + std::to_string(::getpid());
    const std::string make = "mkdir -p " + dir + " && /usr/bin/python3 " + ORVO_SOURCE_DIR +
                             "/tests/distill_fonts/make_font_jobs.py " + dir;
    ASSERT_EQ(std::system(make.c_str()), 0) << make << " (python3-fonttools comes with scripts/install-deps.sh)";
    const char* const jobs[] = {"base35-by-name", "base35-embedded", "type1-embedded", "type42-dejavu",
                                "cid2-dejavu",    "cid0-shapes",     "type3-boxes"};
    for (const char* name : jobs) {
        SCOPED_TRACE(name);
        const std::string text = readFile(dir + "/" + name + ".ps");
        ASSERT_FALSE(text.empty());
        // The translation names no medium, so both sides are shown on Letter.
        const std::string job = "userdict /setpagedevice {pop} put\n" + text + "\nuserdict /setpagedevice undef\n";
        const std::vector<xlattest::Raster> source =
            xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job, 72);
        ASSERT_EQ(source.size(), 1u);
        for (const char* items : {"", "level2", "level3", "level3;type42", "level3;binary;streamable"}) {
            SCOPED_TRACE(items);
            const std::string doc = translateJob(job, items);
            xlattest::expectValidDocument(doc);
            if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
                std::ofstream(std::string(keep) + "/" + name + "-" + (*items ? items : "level1") + ".ps") << doc;
            // CID-keyed fonts are not written at level 2 (";level2" takes CID output away): their
            // glyphs are outlines there; a Type 3 glyph's first show is its procedure's drawing.
            const bool cid = std::string(name).rfind("cid", 0) == 0;
            if (!cid || std::string(items) != "level2") {
                EXPECT_NE(pageBody(doc, 1).find(" Tf\n"), std::string::npos) << pageBody(doc, 1);
                if (std::string(name) != "type3-boxes") {
                    EXPECT_EQ(count(pageBody(doc, 1), "\nf\n"), 0) << pageBody(doc, 1);
                }
            }
            const std::vector<xlattest::Raster> pages = xlattest::gsRender(doc, 72);
            ASSERT_EQ(pages.size(), 1u);
            xlattest::expectCommentsMatchPages(doc, pages, {});
            const double psnr = xlattest::psnrBox4(source[0], pages[0]);
            std::printf("%s (%s): %.2f dB\n", name, items, psnr);
            EXPECT_GE(psnr, 30.0);
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(XlatText, EveryOutputFormCarriesTheFontsOfItsPages) {
    const std::string job = base35Program("C059-Roman") +
                            "/C059-Roman findfont 20 scalefont setfont 0.2 0 0 0 setcmykcolor 72 700 moveto (First) show "
                            "showpage 72 700 moveto (Second) show showpage";
    const struct {
        const char* device;
        const char* items;
        std::vector<std::string> files;
        int programs;  // font programs in each file
    } cases[] = {
        // One file a page: each defines its font again.
        {"xlat", "multiple;filename=%kpl%out_%d.ps", {"out_1.ps", "out_2.ps"}, 1},
        // Streamed: the first page's section defines the font, the second adds to it.
        {"xlat", "level3;type42;streamable;filename=%kpl%out.ps", {"out.ps"}, 1},
        // Separations: a page a plate, text on each.
        {"xlatsep", "filename=%kpl%out.ps;width=8.5;height=11", {"out.ps"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        Instance in;
        const std::string body =
            std::string(c.device) == "xlatsep"
                ? "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Black] >> setpagedevice " + job
                : job;
        EXPECT_EQ(in.translate(std::string(c.device) + ";temp=%temp%xt;" + c.items, body), "");
        for (const std::string& f : c.files) {
            const std::string doc = in.file(f);
            ASSERT_NE(doc, "<none>") << f;
            EXPECT_EQ(count(doc, "%%BeginFont: "), c.programs) << doc;
            EXPECT_NE(doc.find("/F0 Tf\n"), std::string::npos) << doc;
            xlattest::expectValidDocument(doc);
            xlattest::expectFontSectionsMatchPages(doc);
        }
        // No font section is left behind in a temporary file.
        EXPECT_TRUE(in.files("xtqx-").empty());
    }
}

TEST(XlatText, CompositeTextIsWrittenWithItsCidFontCMapAndType0Font) {
    // A CIDFont of TrueType outlines (CIDs are glyph indices) composed with Identity-H.
    const std::map<std::string, std::string> files = {{"dv.ttf", readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")}};
    ASSERT_FALSE(files.at("dv.ttf").empty());
    const std::string define =
        "<< /DataSource (%kpl%dv.ttf) (r) file /CIDFont true /Embedded true >> definesfntfontset 0 get "
        "/DV exch /CIDFont defineresource pop /DVH /Identity-H [/DV] composefont 30 scalefont setfont ";
    for (const char* items : {"type42", "", "level3;type42;streamable"}) {
        SCOPED_TRACE(items);
        const bool streamed = std::string(items).find("streamable") != std::string::npos;
        // "Hello" shown, then through xshow with advances of its own.
        const std::string doc = translateJob(define + "72 700 moveto <002b0048004f004f0052> show "
                                             "72 600 moveto <002b0048004f004f0052> [20 18 9 9 18] xshow showpage",
                                             items, files);
        const std::string setup = pageSetup(doc, 1);
        EXPECT_NE(setup.find(std::string(items).empty() ? "/CIDFontType 0 " : "/CIDFontType 2 "), std::string::npos)
            << setup.substr(0, 3000);
        EXPECT_NE(setup.find("/FMapType 9 ;"), std::string::npos) << setup.substr(0, 3000);
        EXPECT_NE(doc.find("%%BeginResource: file Translator_CIDFont"), std::string::npos);
        EXPECT_NE(doc.find("DefineIdentity-H\n"), std::string::npos);
        const std::string body = pageBody(doc, 1);
        EXPECT_NE(body.find("<002b0048004f004f0052>T\n"), std::string::npos) << body;
        EXPECT_NE(body.find("<002b0048004f004f0052>$ xshow\n"), std::string::npos) << body;
        EXPECT_EQ(count(body, "\nf\n"), 0) << body;
        xlattest::expectValidDocument(doc);
        // Against the same glyphs translated as outlines; the second page's glyphs are new to the
        // CIDFont, which is written again with the composite font over it.
        const std::string pages[2] = {"<002b0048004f004f0052>", "<003a0052005500470044>"};
        std::string outlines = define, shown = define;
        for (const std::string& p : pages) {
            outlines += "72 700 moveto " + p + " false charpath fill showpage ";
            shown += "72 700 moveto " + p + " show showpage ";
        }
        const std::string shownDoc = translateJob(shown, items, files);
        if (streamed) {
            // Streamed: the CIDFont is defined once, and the second page only adds its glyphs.
            EXPECT_EQ(count(shownDoc, "/CIDFontType 2 "), 1) << shownDoc.substr(0, 3000);
            EXPECT_NE(pageSetup(shownDoc, 2).find(" /CIDFont findresource\n/GlyphDirectory get begin\n"), std::string::npos)
                << pageSetup(shownDoc, 2).substr(0, 2000);
            xlattest::expectValidDocument(shownDoc);
        }
        const std::vector<std::string> want = gsPages(translateJob(outlines, items, files), 100), got = gsPages(shownDoc, 100);
        ASSERT_EQ(want.size(), 2u);
        ASSERT_EQ(got.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const double psnr = pgmPsnr(want[k], got[k]);
            std::printf("composite page %zu (%s): %.2f dB\n", k + 1, items, psnr);
            EXPECT_GE(psnr, 35.0);
        }
    }
}

// A CIDFontType 0 of the job (Type 1 charstrings in GlyphData, two FDs of different matrices):
// written as a CIDFont of its outlines under one FD, shown through its composite font.
TEST(XlatText, CompositeTextOverACidFontOfType1Charstrings) {
    const std::string define =
        "/CF0 20 dict begin /CIDFontName /CF0 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /Embedded true def "
        "/CIDCount 3 def /FDBytes 1 def /GDBytes 2 def /CIDMapOffset 0 def "
        "/FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >> "
        "<< /FontType 1 /FontMatrix [0.002 0 0 0.002 0 0] /Private << /lenIV -1 >> >>] def "
        // CID 0 empty; CIDs 1 and 2 a square of 400 units, CID 2 under the FD of twice the scale.
        "/GlyphData <00000C00001101002600003B 8BF8880D0E "
        "8BF8EC0DEF8B15F8248B058BF82405FC248B05090E 8BF8EC0DEF8B15F8248B058BF82405FC248B05090E> def "
        "currentdict end /CF0 exch /CIDFont defineresource pop /CF0H /Identity-H [/CF0] composefont 30 scalefont setfont ";
    const std::string doc = translateJob(define + "72 700 moveto <000100020001> show showpage");
    const std::string setup = pageSetup(doc, 1);
    EXPECT_NE(setup.find("/CIDFontType 0 "), std::string::npos) << setup.substr(0, 3000);
    EXPECT_NE(setup.find("/FMapType 9 ;"), std::string::npos) << setup.substr(0, 3000);
    const std::string body = pageBody(doc, 1);
    EXPECT_NE(body.find("<000100020001>T\n"), std::string::npos) << body;
    EXPECT_EQ(count(body, "\nf\n"), 0) << body;
    xlattest::expectValidDocument(doc);
    const std::string outlines = define + "72 700 moveto <000100020001> false charpath fill showpage",
                      shown = define + "72 700 moveto <000100020001> show showpage";
    const std::vector<std::string> want = gsPages(translateJob(outlines), 100), got = gsPages(translateJob(shown), 100);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    const double psnr = pgmPsnr(want[0], got[0]);
    std::printf("CIDFontType 0 page: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// A composite font whose CMap selects between two CIDFonts (usefont): the Type 0 font is written
// over both, its CMap with the font of each block, and gs paints the translation like the job.
TEST(XlatText, CompositeTextOverSeveralCidFonts) {
    const std::string define =
        "/cidfont { 20 dict begin /GlyphData exch def /CIDFontName exch def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /Embedded true def "
        "/CIDCount 3 def /FDBytes 1 def /GDBytes 2 def /CIDMapOffset 0 def "
        "/FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
        "CIDFontName currentdict end /CIDFont defineresource pop } def "
        // CIDs 1 and 2: a square and a bar, a triangle and a wide bar.
        "/CF0 <00000C00001100002600003A8BF8880D0E8BF8880DEF8B15F7C08B058BF7C005FBC08B05090E8BF8880DF75C8B15EF8B05"
        "8BF8EC05278B05090E> cidfont "
        "/CF1 <00000C0000110000230000378BF8880D0E8BF8EC0DBD8B15F8888B05FB8EF88805090E8BF9500DBDEF15F8EC8B058BEF05"
        "FCEC8B05090E> cidfont "
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/CMapName /TwoFonts def /CMapType 1 def 1 begincodespacerange <00> <FF> endcodespacerange "
        "1 begincidrange <41> <42> 1 endcidrange 1 usefont 1 begincidrange <61> <62> 1 endcidrange "
        "endcmap CMapName currentdict /CMap defineresource pop end end "
        "/TF /TwoFonts [/CF0 /CF1] composefont 60 scalefont setfont ";
    const std::string job = define + "72 700 moveto (AaBb) show 72 600 moveto (baBA) show showpage";
    const std::string doc = translateJob(job);
    const std::string setup = pageSetup(doc, 1);
    EXPECT_NE(setup.find("/FMapType 9 ;"), std::string::npos) << setup.substr(0, 4000);
    EXPECT_NE(setup.find("2 array astore ;\n/Encoding [0 1 ] ;"), std::string::npos) << setup.substr(0, 4000);
    EXPECT_NE(doc.find("1 usefont\n1 begincidrange\n   <61> <62> 1\nendcidrange"), std::string::npos) << doc.substr(0, 6000);
    const std::string body = pageBody(doc, 1);
    EXPECT_TRUE(body.find("(AaBb)T\n") != std::string::npos || body.find("<41614262>T\n") != std::string::npos) << body;
    EXPECT_EQ(count(body, "\nf\n"), 0) << body;
    xlattest::expectValidDocument(doc);
    const std::vector<std::string> want = gsPages("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n", 100),
                                   got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    const double psnr = pgmPsnr(want[0], got[0]);
    std::printf("several CIDFonts page: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// A CMap whose bf mappings give the characters of a base font beside a CIDFont's CIDs: the text is
// painted by its outlines (a Type 0 font is written over CIDFonts only), which gs paints like the job.
TEST(XlatText, CompositeTextOverACidFontAndABaseFont) {
    const std::string job =
        "/CF0 20 dict begin /CIDFontName /CF0 def /CIDFontType 0 def /FontType 9 def "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1000 1000] def /CIDCount 3 def /FDBytes 1 def /GDBytes 2 def "
        "/CIDMapOffset 0 def /FDArray [<< /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /Private << /lenIV -1 >> >>] def "
        "/GlyphData <00000C00001100002600003A8BF8880D0E8BF8880DEF8B15F7C08B058BF7C005FBC08B05090E8BF8880DF75C8B15EF8B05"
        "8BF8EC05278B05090E> def currentdict end /CIDFont defineresource pop "
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
        "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Identity) def /Supplement 0 def end def "
        "/CMapName /Mixed def /CMapType 1 def 1 begincodespacerange <00> <FF> endcodespacerange "
        "1 begincidrange <41> <42> 1 endcidrange 1 usefont 1 beginbfrange <61> <63> <41> endbfrange "
        "2 beginbfchar <7A> /Z <79> <58> endbfchar 1 beginbfrange <30> <32> [/one /two /three] endbfrange "
        "endcmap CMapName currentdict /CMap defineresource pop end end "
        "/MX /Mixed [/CF0 /Helvetica findfont] composefont 40 scalefont setfont "
        "72 600 moveto (AaczyB01) show 72 500 moveto (2cBa) show showpage";
    const std::string doc = translateJob(job);
    // No Type 0 font is written over a base font.
    EXPECT_EQ(doc.find("/FMapType 9"), std::string::npos) << pageSetup(doc, 1).substr(0, 3000);
    xlattest::expectValidDocument(doc);
    const std::vector<std::string> want = gsPages("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n", 100),
                                   got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    const double psnr = pgmPsnr(want[0], got[0]);
    std::printf("CIDFont and base font page: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// Type 0 fonts that select their descendants by code (8/8, escape, shift, a 1/7 one under an 8/8
// one): each run is text in its base font, written as that font's key, and gs paints the
// translation like the job.
TEST(XlatText, MappedCompositeTextIsWrittenInItsBaseFonts) {
    const std::string job =
        "/Deps [/Helvetica findfont /Times-Roman findfont /Courier findfont] def "
        "/T2 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1 2] /FDepVector Deps >> definefont pop "
        "/T3 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 3 /Encoding [2 0 1] /FDepVector Deps >> definefont pop "
        "/T8 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 8 /Encoding [1 2] /FDepVector Deps >> definefont pop "
        "/T4 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 4 /Encoding [1 2] /FDepVector Deps >> definefont pop "
        "/TN << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1] "
        "/FDepVector [/T4 findfont /Helvetica findfont] >> definefont pop "
        "/T2 findfont 28 scalefont setfont 72 700 moveto <0048 0165 026C 006C 016F> show "
        "/T3 findfont 28 scalefont setfont 72 650 moveto <FF01 576F FF02 726C FF00 64> show "
        "/T8 findfont 28 scalefont setfont 72 600 moveto <4D 0E 69 78 0F 65 64> show "
        "/TN findfont [28 0 8 28 0 0] makefont setfont 72 550 moveto <00 4E 00 E5 01 73 00 74> show showpage";
    const std::string doc = translateJob(job);
    const std::string body = pageBody(doc, 1);
    EXPECT_EQ(count(body, "\nf\n"), 0) << body;
    for (const char* font : {"/NimbusSans-Regular", "/NimbusRoman-Regular", "/NimbusMonoPS-Regular"})
        EXPECT_NE(pageSetup(doc, 1).find(font), std::string::npos) << font << "\n" << pageSetup(doc, 1).substr(0, 3000);
    xlattest::expectValidDocument(doc);
    const std::vector<std::string> want = gsPages("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n", 100),
                                   got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    const double psnr = pgmPsnr(want[0], got[0]);
    std::printf("mapped composite page: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// The first eexec part of a text, hexadecimal digits decrypted (key 55665, the four bytes left out).
std::string eexecText(const std::string& text) {
    const size_t at = text.find("currentfile eexec\n");
    if (at == std::string::npos) return {};
    std::string out;
    uint16_t r = 55665;
    int high = -1;
    size_t n = 0;
    for (size_t k = at + 18; k < text.size() && n < 200000; ++k) {
        const char c = text[k];
        const int v = std::isxdigit(uint8_t(c)) ? (std::isdigit(uint8_t(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
        if (v < 0) {
            if (c == '\n' || c == '\r' || c == ' ') continue;
            break;
        }
        if (high < 0) {
            high = v;
            continue;
        }
        const uint8_t b = uint8_t(high * 16 + v);
        high = -1;
        const uint8_t p = uint8_t(b ^ (r >> 8));
        r = uint16_t((b + r) * 52845u + 22719u);
        if (n++ >= 4) out += char(p);
    }
    return out;
}

TEST(XlatText, AnOpenTypeFontOfCffOutlinesIsWrittenAsType1Charstrings) {
    // The face the job defines from OpenType data; gs paints the same glyphs from the Type 1 program.
    const std::map<std::string, std::string> files = {
        {"sans.otf", readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf")}};
    ASSERT_FALSE(files.at("sans.otf").empty());
    // The second page's glyphs are added to the program written on the first: they may only call its Subrs.
    const std::string text = "40 700 moveto (OpenType outlines, written as Type 1) show 40 660 moveto (charstrings) show showpage "
                             "40 700 moveto (QUICK ZEBRAS JUMP 0123456789 $%&@ {[]} xyz) show showpage";
    for (const char* items : {"", "type42"}) {
        SCOPED_TRACE(items);
        const std::string doc = translateJob(
            "<< /DataSource (%kpl%sans.otf) (r) file /Embedded true >> definesfntfontset 0 get "
            "dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall /Encoding StandardEncoding def "
            "currentdict end /SansOT exch definefont 22 scalefont setfont " + std::string(text), items, files);
        const std::string setup = pageSetup(doc, 1);
        EXPECT_NE(setup.find("/FontType 1 ;\n"), std::string::npos) << setup.substr(0, 2000);
        EXPECT_EQ(setup.find("/FontType 42"), std::string::npos) << setup.substr(0, 2000);
        EXPECT_NE(pageBody(doc, 1).find("22/F0 Tf\n"), std::string::npos) << pageBody(doc, 1);
        // Converted from the CFF charstrings with their hints: the Private DICT's zones and stems.
        const std::string priv = eexecText(setup);
        EXPECT_NE(priv.find("/BlueValues[-"), std::string::npos) << priv.substr(0, 400);
        EXPECT_NE(priv.find("/StdVW["), std::string::npos) << priv.substr(0, 400);
        xlattest::expectValidDocument(doc);
        const std::string source = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + base35Program("NimbusSans-Regular") +
                                   "/NimbusSans-Regular findfont 22 scalefont setfont " + text + "\n";
        const std::vector<std::string> want = gsPages(source, 100), got = gsPages(doc, 100);
        ASSERT_EQ(want.size(), 2u);
        ASSERT_EQ(got.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const double psnr = pgmPsnr(want[k], got[k]);
            std::printf("OpenType page %zu (%s): %.2f dB\n", k + 1, items, psnr);
            EXPECT_GE(psnr, 35.0);
        }
    }
}

}  // namespace

namespace {

// A Type 3 font: A a cached box with a hole, B only a width and a red bar (its own colour), M a cached
// stencil mask, I a cached glyph painting a mask too large for an entry, S a cached triangle inside a
// save and restore of its own (as dvips's bitmap fonts draw).
const char kType3Font[] =
    "/T3 9 dict dup begin /FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def "
    "/Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop dup 65 /A put dup 66 /B put dup 77 /M put "
    "dup 73 /I put dup 83 /S put def "
    "/CharProcs 6 dict dup begin /.notdef {} def "
    "/S {save 500 0 0 0 400 700 setcachedevice 0 0 moveto 400 0 lineto 400 700 lineto closepath fill restore} def "
    "/A {500 0 0 0 400 700 setcachedevice 0 0 moveto 400 0 lineto 400 700 lineto 0 700 lineto closepath "
    "100 100 moveto 100 600 lineto 300 600 lineto 300 100 lineto closepath fill} def "
    "/B {600 0 setcharwidth 1 0 0 setrgbcolor 50 0 500 300 rectfill} def "
    "/M {600 0 0 0 500 500 setcachedevice gsave 500 500 scale 8 8 true [8 0 0 8 0 0] <ff81bda5a5bd81ff> imagemask "
    "grestore} def "
    "/I {600 0 0 0 500 500 setcachedevice gsave 500 500 scale 1000 600 true [1000 0 0 600 0 0] {<ff>} imagemask "
    "grestore} def "
    "end def "
    "/BuildGlyph {exch /CharProcs get exch 2 copy known not {pop /.notdef} if get exec} bind def "
    "/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} bind def end definefont pop "
    "/T3 findfont 40 scalefont setfont ";

}  // namespace

// A glyph procedure is captured into its font's entry the first time its code is shown (that show
// paints it as the job did); the later shows of a captured code are text of the written Type 3 font.
TEST(XlatText, Type3GlyphsAreCapturedOnceAndShownWithTheWrittenFont) {
    struct Case {
        const char* job;
        std::vector<std::string> setup;  // in the page's font section
        std::vector<std::string> body;   // in the page body
        int fills;                       // fills in the body (glyphs drawn by their procedures)
    };
    const Case cases[] = {
        // setcachedevice: its numbers, cd and the drawing in glyph space; setcharwidth: the width and cw
        // alone, its glyph drawn by its procedure at every show.
        {"72 700 moveto (ABA) show 72 600 moveto (AAB) show 0 0 1 setrgbcolor 72 500 moveto (A) show",
         {"/FontType 3 ;\n", "_ /A{ms 500 0 0 0 400 700 cd\n", "_ /B{ms 600 0 cw\nmr},", "65/A ,, ;\n"},
         {"40/F0 Tf\n0 g\n116 700 m\n(A)T\n", "(AA)T\n", "0 0 1 r\n72 500 m\n(A)T\n"},
         3},
        // A stencil mask is written into the entry with its rows.
        {"72 700 moveto (MM) show 72 600 moveto 5 0 (MM) ashow",
         {"_ /M{ms 600 0 0 0 500 500 cd\n", "8 8 true[1 0 0 1 0 0]<\nff81bda5a5bd81ff>imagemask grestore\n"},
         {"(M)T\n"},
         0},
        // A glyph whose drawing no entry can hold stays its procedure's drawing.
        {"72 700 moveto (IAIA) show", {"_ /A{ms"}, {"(A)T\n"}, 1},
        // A glyph drawn inside a save of its own: its restore ends the layer before the glyph ends.
        {"72 700 moveto (SSAS) show", {"_ /S{ms 500 0 0 0 400 700 cd\n", "83/S ,,"}, {"(S)T\n", "(S)T\n"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const std::string job = std::string(kType3Font) + c.job + " showpage";
        const std::string doc = translateJob(job);
        const std::string setup = pageSetup(doc, 1), body = pageBody(doc, 1);
        for (const std::string& want : c.setup) EXPECT_NE(setup.find(want), std::string::npos) << want << "\n" << setup;
        for (const std::string& want : c.body) EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
        EXPECT_EQ(count(body, "\nf\n"), c.fills) << body;
        EXPECT_EQ(setup.find("_ /I{"), std::string::npos) << setup;
        xlattest::expectValidDocument(doc);
        const std::string source = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n";
        const std::vector<std::string> want = gsPages(source, 100), got = gsPages(doc, 100);
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(got.size(), 1u);
        const double psnr = pgmPsnr(want[0], got[0]);
        std::printf("Type 3 page: %.2f dB\n", psnr);
        EXPECT_GE(psnr, 35.0);
    }
}

// A Type 3 glyph shown by a name its encoding lacks has no code (the procedure runs at code 0): no
// entry is made, each show is its procedure's drawing, and code 0 stays .notdef; the same glyph shown
// by its code in the font that has one is captured.
TEST(XlatText, AType3GlyphWithoutACodeMakesNoEntry) {
    const std::string job = std::string(kType3Font) +
                            "/T3 findfont dup length dict copy dup /Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop "
                            "put /T3n exch definefont 40 scalefont setfont "
                            "72 700 moveto /A glyphshow /A glyphshow 72 600 moveto (\\000\\000) show showpage "
                            "/T3 findfont 40 scalefont setfont 72 700 moveto (AA) show showpage";
    const std::string doc = translateJob(job);
    EXPECT_EQ(pageSetup(doc, 1).find("_ /A{"), std::string::npos) << pageSetup(doc, 1);
    EXPECT_EQ(count(pageBody(doc, 1), "\nf\n"), 2) << pageBody(doc, 1);
    EXPECT_NE(pageSetup(doc, 2).find("_ /A{ms 500 0 0 0 400 700 cd\n"), std::string::npos) << pageSetup(doc, 2);
    EXPECT_NE(pageBody(doc, 2).find("(A)T\n"), std::string::npos) << pageBody(doc, 2);
    xlattest::expectValidDocument(doc);
    const std::string source = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n";
    const std::vector<std::string> want = gsPages(source, 100), got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const double psnr = pgmPsnr(want[k], got[k]);
        std::printf("Type 3 glyphshow page %zu: %.2f dB\n", k + 1, psnr);
        EXPECT_GE(psnr, 35.0);
    }
}

// A glyph procedure that sets its width alone has an entry of its width and "cw": its drawing, a Type 3
// glyph of its own here, reaches the page uncaptured, and that glyph is captured as a glyph of its own
// font. One that ends in an error makes no entry. The layer that captured a glyph is gone after it: the
// later shows are text of the fonts the first page defined.
TEST(XlatText, Type3CaptureEndsWithItsGlyph) {
    const std::string job =
        std::string(kType3Font) +
        "/T3 findfont dup length dict copy dup /CharProcs get dup length 2 add dict copy dup /N "
        "{600 0 setcharwidth /T3 findfont 1000 scalefont setfont 0 0 moveto (A) show} put "
        "dup /E {500 0 0 0 400 700 setcachedevice 0 0 100 100 rectfill nosuchoperator} put "
        "1 index exch /CharProcs exch put dup /Encoding get 256 array copy dup 78 /N put dup 69 /E put "
        "1 index exch /Encoding exch put /T3b exch definefont 40 scalefont setfont "
        "72 700 moveto (NN) show 72 600 moveto {(E) show} stopped pop 72 500 moveto (AA) show showpage "
        "72 700 moveto (AN) show showpage";
    const std::string doc = translateJob(job);
    const std::string setup1 = pageSetup(doc, 1), setup2 = pageSetup(doc, 2);
    EXPECT_NE(setup1.find("_ /N{ms 600 0 cw\nmr},"), std::string::npos) << setup1;
    EXPECT_EQ(setup1.find("_ /E{"), std::string::npos) << setup1;
    // A of the font at 40 and A of the font at 1000 that N shows.
    EXPECT_EQ(count(setup1, "_ /A{ms 500 0 0 0 400 700 cd\n"), 2) << setup1;
    EXPECT_NE(setup1.find("/F1/"), std::string::npos) << setup1;
    // The nested A and the second A of page 1 are text, and both A of page 2.
    EXPECT_EQ(count(pageBody(doc, 1), "(A)T\n"), 2) << pageBody(doc, 1);
    EXPECT_EQ(setup2.find("definefont"), std::string::npos) << setup2;
    EXPECT_EQ(count(pageBody(doc, 2), "(A)T\n"), 2) << pageBody(doc, 2);
    xlattest::expectValidDocument(doc);
    const std::string source = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job + "\n";
    const std::vector<std::string> want = gsPages(source, 100), got = gsPages(doc, 100);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const double psnr = pgmPsnr(want[k], got[k]);
        std::printf("Type 3 page %zu: %.2f dB\n", k + 1, psnr);
        EXPECT_GE(psnr, 35.0);
    }
}

// The captured Type 3 font in every output form: defined by each file of its own, in the streamed
// document and on each plate, and gs runs each document.
TEST(XlatText, Type3TextInEveryOutputForm) {
    const std::string job = std::string(kType3Font) + "72 700 moveto (AMA) show showpage 72 700 moveto (MAMA) show showpage";
    const struct {
        const char* device;
        const char* items;
        std::vector<std::string> files;
    } cases[] = {
        {"xlat", "multiple;filename=%kpl%out_%d.ps", {"out_1.ps", "out_2.ps"}},
        {"xlat", "level3;streamable;filename=%kpl%out.ps", {"out.ps"}},
        {"xlatsep", "filename=%kpl%out.ps;width=8.5;height=11", {"out.ps"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        Instance in;
        const std::string body =
            std::string(c.device) == "xlatsep"
                ? "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Black] >> setpagedevice " + job
                : job;
        EXPECT_EQ(in.translate(std::string(c.device) + ";temp=%temp%xt;" + c.items, body), "");
        for (const std::string& f : c.files) {
            const std::string doc = in.file(f);
            ASSERT_NE(doc, "<none>") << f;
            EXPECT_NE(doc.find("/FontType 3 ;\n"), std::string::npos) << doc;
            EXPECT_NE(doc.find("/F0 Tf\n"), std::string::npos) << doc;
            xlattest::expectValidDocument(doc);
            EXPECT_FALSE(gsPages(doc, 36).empty()) << doc;
        }
        EXPECT_TRUE(in.files("xtqx-t3").empty());
    }
}

// A page that ends inside a glyph procedure (its own file starting an empty table) drops the capture:
// the rest of the job is translated as before.
TEST(XlatText, APageEndingInsideAGlyphProcedureDropsItsCapture) {
    const std::string job = std::string(kType3Font) +
                            "/T3 findfont dup length dict copy dup /CharProcs get dup length 1 add dict copy dup /P "
                            "{500 0 0 0 400 700 setcachedevice 0 0 100 100 rectfill showpage} put "
                            "1 index exch /CharProcs exch put dup /Encoding get 256 array copy dup 80 /P put "
                            "1 index exch /Encoding exch put /T3p exch definefont 40 scalefont setfont "
                            "72 700 moveto (PAA) show showpage";
    Instance in;
    EXPECT_EQ(in.translate("xlat;temp=%temp%xt;multiple;filename=%kpl%out_%d.ps", job), "");
    const std::string last = in.file("out_2.ps");
    ASSERT_NE(last, "<none>");
    EXPECT_NE(last.find("_ /A{ms 500 0 0 0 400 700 cd\n"), std::string::npos) << last;
    EXPECT_EQ(last.find("_ /P{"), std::string::npos) << last;
    xlattest::expectValidDocument(last);
    EXPECT_FALSE(gsPages(last, 36).empty());
    EXPECT_TRUE(in.files("xtqx-t3").empty());
}
