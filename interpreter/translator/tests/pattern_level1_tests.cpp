// Level 1 output of tiling patterns: each cell is written once as a pattern
// dictionary of Transpatterns, which the prolog's tiling
// (Translator_pattern_level1) shows as the glyphs of a Type 3 font; gs
// renders the document as it renders the job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "xlatfixture.h"
#include "xlatjobfixture.h"
#include "xlatprocsets.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;
using xlattest::Raster;

const char* const kOut = "filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11";

const char* const kColoured =
    "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
    "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 12 12 rectfill 0 0 1 setrgbcolor 12 12 12 12 rectfill } >>\n"
    "  matrix makepattern def\n";
const char* const kUncoloured =
    "/U << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 12 12] /XStep 12 /YStep 12\n"
    "  /PaintProc { pop 0 0 6 6 rectfill } >> matrix makepattern def\n";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The cells written: "/Paint" records after the prolog.
size_t records(const std::string& doc) {
    const size_t at = doc.find("%%EndProlog");
    return at == std::string::npos ? 0 : count(doc.substr(at), "/Paint[") + count(doc.substr(at), "/Paint{");
}

std::string pagesOf(const std::string& doc) {
    const size_t at = doc.find("%%Page:");
    return at == std::string::npos ? std::string() : doc.substr(at);
}

// The job translated at level 1: the document, checked by the DSC checker and gs.
std::string translateLevel1(const std::string& body, const std::string& items = "") {
    Instance in;
    EXPECT_EQ(in.translate(std::string("xlat;") + kOut + items, body), "");
    const std::string doc = in.file("out.ps");
    EXPECT_NE(doc, "<none>");
    xlattest::expectValidDocument(doc);
    return doc;
}

// gs puts pattern cells on whole pixels: at 72 dpi the steps of these cells
// are whole pixels, so the tiles of the job and of the translation meet. gs
// draws glyphs by the centre of each pixel and pattern tiles by any part of
// it, so the edges of the cells' shapes differ by a pixel: 34 dB for cells
// of rectangles, less for curves and outlines (their edges are longer).
void expectRendersAsTheJob(const std::string& body, const std::string& doc, double floor = 34.0) {
    const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + body, 72);
    const std::vector<Raster> pages = xlattest::gsRender(doc, 72);
    ASSERT_EQ(pages.size(), source.size());
    for (size_t k = 0; k < pages.size(); ++k) {
        EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), floor) << "page " << k + 1;
    }
}

// The records' text: a coloured cell is one glyph a colour (the first, black,
// empty), an uncoloured one a single glyph; the pages select them with msp1
// and, with the colour's values and operator, msp2; the document is level 1.
TEST(XlatPatternLevel1, CellsAreWrittenAsPatternDictionaries) {
    const std::string body = std::string(kColoured) + kUncoloured +
                             "P setpattern 72 72 200 200 rectfill\n"
                             "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 300 300 200 150 rectfill showpage\n";
    const std::string doc = translateLevel1(body);
    EXPECT_NE(doc.find("%%LanguageLevel: 1\n"), std::string::npos);
    EXPECT_NE(doc.find("%%BeginResource: file Translator_pattern_level1 2.1 0\n"), std::string::npos);
    EXPECT_EQ(doc.find("Translator_pattern_level2"), std::string::npos);
    EXPECT_EQ(doc.find("Translator_level2_check"), std::string::npos);
    EXPECT_EQ(doc.find("makepattern"), std::string::npos);
    EXPECT_NE(doc.find("/Transpatterns 6 ^\n"
                       "/P0  8 ^\n"
                       "/PaintType 1 ;/XStep 24 ;/YStep 24 ;/Font null ;\n"
                       "/BBox[0 0 24 24];\n"
                       "/Paint[\n"
                       "[{0 g}{ms 24 0 0 0 24 24 cd mr}]\n"
                       "[{1 0 0 r}{ms 24 0 0 0 24 24 cd 0 0 12 12 rea\nom1 f\nmr}]\n"
                       "[{0 0 1 r}{ms 24 0 0 0 24 24 cd 12 12 24 24 rea\nom1 f\nmr}]\n"
                       "]; end\n"
                       "/P1  8 ^\n"
                       "/PaintType 2 ;/XStep 12 ;/YStep 12 ;/Font null ;\n"
                       "/BBox[0 0 12 12];\n"
                       "/Paint{ms 12 0 0 0 12 12 cd 0 0 6 6 rea\nom1 f\nmr}\n"
                       "; end\n"
                       "end\n"),
              std::string::npos)
        << doc;
    const std::string pages = pagesOf(doc);
    EXPECT_NE(pages.find("72 72 272 272 rea\n[1 0 0 1 0 0] /P0 msp1 \nf\n"), std::string::npos) << pages;
    EXPECT_NE(pages.find("300 300 500 450 rea\n0 0.6 0 /r [1 0 0 1 0 0] /P1 msp2 \nf\n"), std::string::npos) << pages;
    expectRendersAsTheJob(body, doc);
}

// A stencil in a level 1 cell: its rows as hexadecimal strings of ilarray,
// painted by ilmsk in the glyph's colour.
TEST(XlatPatternLevel1, CellStencilsAreHexadecimalStrings) {
    const std::string body =
        "/M << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
        "  /PaintProc { pop 0 0 1 setrgbcolor 24 24 scale 8 2 true [8 0 0 2 0 0] <c3a5> imagemask } >> matrix makepattern def\n"
        "M setpattern 72 72 300 200 rectfill showpage\n";
    const std::string doc = translateLevel1(body);
    EXPECT_NE(doc.find("[{0 0 1 r}{ms 24 0 0 0 24 24 cd [<c3a5>] /ilarray ~ om1 [24 0 0 24 0 0 ]/ilindex 0 ;\n"
                       "8 2[8 0 0 2 0 -0]{ilarray ilindex get ilindex 1 add /ilindex ~}ilmsk\nmr}]\n"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("%%BeginResource: file Translator_inline_images"), std::string::npos);
    EXPECT_NE(doc.find("%%LanguageLevel: 1\n"), std::string::npos);
    expectRendersAsTheJob(body, doc);
}

// Jobs painting with tiling patterns: each cell captured once (the count of
// its records), the document valid and rendered by gs as the job.
TEST(XlatPatternLevel1, JobsRenderAsTheJob) {
    struct Case {
        const char* name;
        std::string body;
        size_t records;  // "/Paint" records in the document
        std::string items = "";
        double floor = 34.0;
    };
    const std::string all = std::string(kColoured) + kUncoloured;
    const std::vector<Case> cases = {
        {"two fills, flat paint between them and a second page",
         all + "P setpattern 72 72 200 200 rectfill 0 0 1 setrgbcolor 300 300 100 100 rectfill\n"
               "P setpattern 300 72 100 100 rectfill showpage P setpattern 100 100 150 150 rectfill showpage\n",
         1},
        {"an uncoloured pattern in two colours",
         all + "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 72 72 300 150 rectfill\n"
               "1 0 0.5 U setcolor 72 300 300 150 rectfill [/Pattern /DeviceGray] setcolorspace 0.3 U setcolor\n"
               "400 500 100 100 rectfill [/Pattern /DeviceCMYK] setcolorspace 0 0 1 0 U setcolor 72 500 100 100 rectfill showpage\n",
         1},
        {"a pattern inside gsave, flat paint after grestore",
         all + "gsave P setpattern 72 72 200 200 rectfill grestore 300 300 50 50 rectfill showpage\n", 1},
        {"a stroke, an even-odd fill and a clip",
         all + "P setpattern 12 setlinewidth 72 500 moveto 500 600 lineto stroke\n"
               "72 72 moveto 272 72 lineto 272 272 lineto 72 272 lineto closepath 122 122 moveto 222 122 lineto 222 222 lineto\n"
               "122 222 lineto closepath eofill gsave 300 72 moveto 500 72 lineto 400 272 lineto closepath clip\n"
               "0 0 612 792 rectfill grestore showpage\n",
         1},
        {"a rotated and scaled pattern matrix",
         "/R << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
         "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 12 12 rectfill 0 0 1 setrgbcolor 12 12 12 12 rectfill } >>\n"
         "  [0 1 -1 0 0 0] makepattern def /H << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 6 6]\n"
         "  /XStep 6 /YStep 6 /PaintProc { pop 0 0 3 3 rectfill } >> [2 0 0 2 0 0] makepattern def\n"
         "R setpattern 72 72 300 300 rectfill [/Pattern /DeviceGray] setcolorspace 0.5 H setcolor 72 400 300 300 rectfill showpage\n",
         2},
        {"a cell of lines and curves in three colours, steps wider than its box",
         "/C << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 30 /YStep 25\n"
         "  /PaintProc { pop 0 1 0 setrgbcolor 4 setlinewidth 2 2 moveto 18 18 lineto stroke\n"
         "    1 0 1 setrgbcolor 10 10 moveto 20 20 0 20 0 0 curveto fill 0 setgray 16 0 4 4 rectfill } >>\n"
         "  matrix makepattern def C setpattern 50 50 500 300 rectfill showpage\n",
         1, "", 30.0},
        {"a stencil mask in the pattern",
         all + "P setpattern gsave 100 100 translate 300 300 scale 8 4 true [8 0 0 4 0 0] <f00f3cc3> imagemask grestore showpage\n",
         1},
        {"an uncoloured cell of a stencil mask",
         "/M << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
         "  /PaintProc { pop 24 24 scale 8 2 true [8 0 0 2 0 0] <c3a5> imagemask } >> matrix makepattern def\n"
         "[/Pattern /DeviceRGB] setcolorspace 1 0 0.5 M setcolor 72 72 300 200 rectfill showpage\n",
         1},
        {"text in the pattern",
         all + "P setpattern /Helvetica findfont 96 scalefont setfont 72 400 moveto (Tiles) show showpage\n", 1},
        {"streamed", all + "P setpattern 72 72 200 200 rectfill showpage\n", 1, ";type42;streamable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string doc = translateLevel1(c.body, c.items);
        EXPECT_EQ(records(doc), c.records);
        EXPECT_EQ(doc.find("makepattern"), std::string::npos);
        expectRendersAsTheJob(c.body, doc, c.floor);
    }
}

// Cells the glyphs cannot carry (an image, a blend, more colours than a
// font's codes, steps under a device pixel) are painted by the interpreter
// as marks; text (as its outlines), a fill and a stroke of two colours (two
// glyphs), colour changes inside clips, a cell filled with another pattern
// and a cell larger than the page are written. Every document renders as
// the job.
TEST(XlatPatternLevel1, CellsWrittenOrLeftToTheInterpreter) {
    struct Case {
        const char* name;
        std::string paint;  // the PaintProc's body
        size_t records;
        const char* cell = "/BBox [0 0 24 24] /XStep 24 /YStep 24";
        double floor = 34.0;
    };
    std::string manyColours;
    for (int k = 0; k < 300; ++k)
        manyColours += std::to_string(k % 2) + " " + std::to_string((k % 7) / 7.0) + " 0.5 setrgbcolor " +
                       std::to_string(k % 24) + " " + std::to_string(k / 24) + " 1 1 rectfill ";
    const std::vector<Case> cases = {
        {"an image", "gsave 24 24 scale 2 2 8 [2 0 0 2 0 0] <00ff80ff> image grestore", 0},
        // A level 1 string holds rows of 32,763 samples: a row of 32,764 is refused, one of 32,763 written.
        {"a stencil row longer than a string", "24 24 scale 32764 1 true [32764 0 0 1 0 0] <" + std::string(8192, 'f') +
                                                   "> imagemask", 0},
        {"a stencil row as long as a string", "24 24 scale 32763 1 true [32763 0 0 1 0 0] <" + std::string(8192, 'f') +
                                                  "> imagemask", 1},
        // Stencils are written inline, as hexadecimal strings, in their glyph's colour.
        {"stencil masks in two colours",
         "1 0 0 setrgbcolor gsave 24 24 scale 8 4 true [8 0 0 4 0 0] <f00f3cc3> imagemask grestore 0 0 1 setrgbcolor\n"
         "gsave 4 4 translate 8 8 scale 4 2 false [4 0 0 2 0 0] <50a0> imagemask grestore",
         1},
        // Text in a cell comes as its outlines, which gs fills by any part of
        // each pixel where it draws the job's glyphs by their centres.
        {"text", "0 0 1 setrgbcolor /Helvetica findfont 20 scalefont setfont 2 4 moveto (A) show", 1,
         "/BBox [0 0 24 24] /XStep 24 /YStep 24", 27.0},
        // Written, as two glyphs.
        {"a fill and a stroke of one path in two colours",
         "3 setlinewidth 4 4 moveto 20 4 lineto 12 20 lineto closepath gsave 1 0 0 setrgbcolor fill grestore\n"
         "0 0 1 setrgbcolor stroke",
         1},
        {"a fill and a stroke of one path in one colour",
         "3 setlinewidth 1 0 0 setrgbcolor 4 4 moveto 20 4 lineto 12 20 lineto closepath gsave fill grestore stroke", 1},
        // Each glyph writes the clip in effect again.
        {"colour changes inside the cell's clips",
         "gsave 0 0 12 24 rectclip 1 0 0 setrgbcolor 0 0 24 24 rectfill gsave 0 0 24 12 rectclip 0 0 1 setrgbcolor\n"
         "0 0 24 24 rectfill grestore 0 1 0 setrgbcolor 0 18 24 6 rectfill grestore 1 1 0 setrgbcolor 16 0 8 8 rectfill",
         1},
        {"more colours than a font has codes", manyColours, 0},
        {"a blend", "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 24 0] /Function << /FunctionType 2 /Domain [0 1]\n"
                    "/C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill", 0},
        {"another pattern inside the cell", "Inner setpattern 0 0 24 24 rectfill 0 0 1 setrgbcolor 4 4 4 4 rectfill", 1},
        // 0.1 point: under a pixel of the 300 dpi device.
        {"cells closer than a device pixel", "1 0 0 setrgbcolor 0 0 12 0.05 rectfill", 0,
         "/BBox [0 0 24 0.1] /XStep 24 /YStep 0.1"},
        {"a cell larger than the page", "1 0 0 setrgbcolor 0 0 300 300 rectfill 0 0 1 setrgbcolor 300 300 600 600 rectfill", 1,
         "/BBox [0 0 1000 1000] /XStep 1000 /YStep 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            "/Inner << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 6 6] /XStep 6 /YStep 6\n"
            "  /PaintProc { pop 0 1 0 setrgbcolor 0 0 3 3 rectfill } >> matrix makepattern def\n"
            "/C << /PatternType 1 /PaintType 1 /TilingType 1 " + std::string(c.cell) + "\n  /PaintProc { pop " + c.paint +
            " } >> matrix makepattern def\nC setpattern 72 72 300 300 rectfill 0 setgray 400 400 50 50 rectfill showpage\n";
        const std::string doc = translateLevel1(body);
        EXPECT_EQ(records(doc), c.records);
        expectRendersAsTheJob(body, doc, c.floor);
    }
}

// Separated output: a coloured cell has a record for each plate ("/P0-01"
// and on), an uncoloured one a single record for every plate.
TEST(XlatPatternLevel1, SeparatedCellsHaveARecordForEachPlate) {
    Instance in;
    const std::string body = std::string(kColoured) + kUncoloured +
                             "P setpattern 72 72 200 200 rectfill [/Pattern /DeviceCMYK] setcolorspace 0 0.5 0 0 U setcolor\n"
                             "300 300 200 150 rectfill showpage\n";
    EXPECT_EQ(in.translate(std::string("xlatsep;") + kOut, body), "");
    const std::string doc = in.file("out.ps");
    ASSERT_NE(doc, "<none>");
    xlattest::expectValidDocument(doc);
    for (const char* key : {"/P0-01  8 ^\n", "/P0-02  8 ^\n", "/P0-03  8 ^\n", "/P0-04  8 ^\n", "/P1  8 ^\n"})
        EXPECT_NE(doc.find(key), std::string::npos) << key;
    EXPECT_NE(pagesOf(doc).find("/P0-01 msp1 "), std::string::npos);
    EXPECT_NE(pagesOf(doc).find(" /g [1 0 0 1 0 0] /P1 msp2 "), std::string::npos);
}

// gs running a program: its exit status and what it printed.
struct GsRun {
    int status;
    std::string output;
};

GsRun runGs(const std::string& program) {
    const std::string path = "/tmp/xlatpatl1-" + std::to_string(::getpid()) + ".ps";
    std::ofstream(path, std::ios::binary) << program;
    FILE* p = ::popen(("gs -q -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string procsetText(int id) {
    xlattest::Out out("xlat");
    EXPECT_EQ(xlatWriteProcset(&out.dev, out.dev.pageFile, id), 0);
    return out.bytes();
}

// The prolog of a level 1 document with patterns, text, images and custom colours.
std::string level1Prolog() {
    std::string text;
    for (int id : {XLAT_PS_BASIC, XLAT_PS_TEXT, XLAT_PS_TYPE3, XLAT_PS_IMAGE_LEVEL1, XLAT_PS_PATTERN_LEVEL1,
                   XLAT_PS_CUSTOM_COLOUR})
        text += procsetText(id);
    return text;
}

// A coloured cell of two glyphs and an uncoloured one, as the writer gives them.
const char* const kRecords =
    "/Transpatterns 6 ^\n"
    "/P0  8 ^\n/PaintType 1 ;/XStep 24 ;/YStep 24 ;/Font null ;\n/BBox[0 0 24 24];\n/Paint[\n"
    "[{0 g}{ms 24 0 0 0 24 24 cd mr}]\n[{1 0 0 r}{ms 24 0 0 0 24 24 cd 0 0 12 12 rea f mr}]\n"
    "[{0 0 1 r}{ms 24 0 0 0 24 24 cd 12 12 24 24 rea f mr}]\n]; end\n"
    "/P1  8 ^\n/PaintType 2 ;/XStep 12 ;/YStep 12 ;/Font null ;\n/BBox[0 0 12 12];\n"
    "/Paint{ms 12 0 0 0 12 12 cd 0 0 6 6 rea f mr}\n; end\nend\n";

// Every name the procset's table gives is defined in Transdict, and its
// painting procedures paint through the pattern as gs's own patterns do:
// each item once through the prolog and once with makepattern.
TEST(XlatPatternLevel1, ProcedurePaintsThroughThePattern) {
    const GsRun names = runGs(level1Prolog() +
                              "Transdict begin [/ptr /dosnap /patpaint /TX /TY /TK /TJ /Tj /Tx /Ty /T /f /f* /s /F /F* /S /S*\n"
                              "/=b /=b* /b /b* /+f /+f* /+s /+b /+b* /*b /*b* /^b /^b* /=B /=B* /B /B* /+B /+B* /*B /*B* /^B /^B*\n"
                              "/+F /+F* /+S /+S* /p? /patmsk1 /msk1 /bget /bmsks /q /Q /g /r /k /sg /clp /ms /mr /ps /msp1 /msp2\n"
                              "/psc /int3 /pats] {dup where {pop pop}{==} ifelse} forall int3 {(int3 true) =} if end (done) print\n");
    EXPECT_EQ(names.status, 0) << names.output;
    EXPECT_EQ(names.output, "done") << names.output;

    const struct {
        const char* what;
        const char* prolog;
        const char* plain;
    } items[] = {
        {"fills, strokes and clips",
         "[1 0 0 1 0 0] /P0 msp1 20 20 100 100 re f 140 20 100 100 re 160 40 60 60 re f* 12 w 260 20 m 360 120 l s"
         " q 380 20 100 100 re W 370 10 200 200 re f Q",
         "P setpattern 20 20 100 100 rectfill newpath 140 20 100 100 re 160 40 60 60 re eofill 12 setlinewidth"
         " newpath 260 20 moveto 360 120 lineto stroke gsave 380 20 100 100 rectclip 370 10 200 200 rectfill grestore"},
        {"the painting family",
         "[1 0 0 1 0 0] /P0 msp1 6 w 20 150 80 60 re =b 120 150 80 60 re {0 g} b q 220 150 80 60 re {0 1 0 r} +f Q"
         " q 320 150 80 60 re F Q 420 150 80 60 re {0 1 0 r} {1 1 0 r} *b",
         "P setpattern 6 setlinewidth newpath 20 150 80 60 re gsave fill grestore stroke newpath 120 150 80 60 re"
         " gsave fill grestore 0 setgray stroke gsave newpath 220 150 80 60 re gsave 0 1 0 setrgbcolor fill grestore fill grestore"
         " gsave newpath 320 150 80 60 re fill grestore newpath 420 150 80 60 re gsave fill grestore 1 1 0 setrgbcolor"
         " gsave 0 1 0 setrgbcolor stroke grestore stroke"},
        {"an uncoloured pattern in two colours, then flat grey",
         "0 0.6 0 /r [1 0 0 1 0 0] /P1 msp2 20 250 200 80 re f 0.2 /g [1 0 0 1 0 0] /P1 msp2 240 250 100 80 re f"
         " 0.5 g 360 250 100 80 re f",
         "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 20 250 200 80 rectfill [/Pattern /DeviceGray] setcolorspace"
         " 0.2 U setcolor 240 250 100 80 rectfill 0.5 setgray 360 250 100 80 rectfill"},
        {"q and Q keep the pattern, g clears it",
         "[1 0 0 1 0 0] /P0 msp1 q 0 0 1 r 20 350 100 60 re f Q 140 350 100 60 re f q 1 0 0 r Q 260 350 100 60 re f",
         "P setpattern gsave 0 0 1 setrgbcolor 20 350 100 60 rectfill grestore 140 350 100 60 rectfill 260 350 100 60 rectfill"},
        {"text",
         "Transfonts begin /F1 StandardEncoding /Helvetica-Bold rf end 60 /F1 Tf [1 0 0 1 0 0] /P0 msp1"
         " 20 450 m (Ab) T 3 (Cd) Tj 200 450 m 4 32 2 (E F) Tx 20 520 m [(Gh) -50 (Ij)] TJ 300 520 m 10 20 (KLM) TX"
         " 20 590 m 1 2 3 4 (NOP) TY 300 590 m 0 32 1 [(Q R) 100 (S)] TK 20 660 m 2 0 32 1 0 (T U) Ty",
         "/Helvetica-Bold findfont 60 scalefont setfont P setpattern 20 450 moveto (Ab) show 3 0 (Cd) ashow 200 450 moveto"
         " 4 0 32 2 0 (E F) awidthshow 20 520 moveto (Gh) show -0.05 0 rmoveto (Ij) show 300 520 moveto (K) show"
         " 0.02 0 rmoveto (L) show 0.01 0 rmoveto (M) show 20 590 moveto (N) show 0.003 0.004 rmoveto (O) show"
         " 0.001 0.002 rmoveto (P) show 300 590 moveto 0 0 32 1 0 (Q R) awidthshow 0.1 0 rmoveto 0 0 32 1 0 (S) awidthshow"
         " 20 660 moveto 2 0 32 1 0 (T U) awidthshow"},
        {"a stencil mask",
         "[1 0 0 1 0 0] /P0 msp1 q [300 0 0 80 250 700] rm 8 4 /rdh msk1\nf00f3cc3\nQ",
         "P setpattern gsave 250 700 translate 300 80 scale 8 4 true [8 0 0 4 0 0] <f00f3cc3> imagemask grestore"},
    };
    const std::string patterns = std::string(kColoured) + kUncoloured;
    for (const auto& item : items) {
        SCOPED_TRACE(item.what);
        const std::string through = level1Prolog() + "Transdict begin /Transfonts 4 dict def\n" + kRecords +
                                    "ps\n" + item.prolog + "\nshpg pr end\n";
        const std::string plain = "/re {4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath} def\n" +
                                  patterns + item.plain + " showpage\n";
        const std::vector<Raster> a = xlattest::gsRender(through, 72), b = xlattest::gsRender(plain, 72);
        ASSERT_EQ(a.size(), 1u) << xlattest::runGs(through).output;
        ASSERT_EQ(b.size(), 1u) << xlattest::runGs(plain).output;
        size_t marked = 0;
        for (uint8_t v : b[0].rgb) marked += v != 255;
        EXPECT_GT(marked, size_t(1000));
        EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 34.0);
    }
}

// The document's level is the least its patterns need: a tiling pattern
// needs level 2 (before, each use of a pattern marked level 3 and its check
// page), a shading pattern level 3.
TEST(XlatPatternLevel1, DocumentsClaimTheLevelTheirPatternsNeed) {
    const std::string shading =
        "/S << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [72 0 400 0]\n"
        "  /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> >> >> matrix makepattern def\n";
    const struct {
        const char* items;
        std::string body;
        const char* level;
        const char* check;
    } cases[] = {
        {";level1", std::string(kColoured) + "P setpattern 72 72 200 200 rectfill showpage\n", "%%LanguageLevel: 1\n", nullptr},
        {";level2", std::string(kColoured) + "P setpattern 72 72 200 200 rectfill showpage\n", "%%LanguageLevel: 2\n",
         "Translator_level2_check"},
        {";level3", std::string(kColoured) + "P setpattern 72 72 200 200 rectfill showpage\n", "%%LanguageLevel: 2\n",
         "Translator_level2_check"},
        {";level3", shading + "S setpattern 72 72 200 200 rectfill showpage\n", "%%LanguageLevel: 3\n", "Translator_level3_check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.items) + " " + c.level);
        const std::string doc = translateLevel1(c.body, c.items);
        EXPECT_NE(doc.find(c.level), std::string::npos);
        for (const char* check : {"Translator_level2_check", "Translator_level3_check"})
            EXPECT_EQ(doc.find(check) != std::string::npos, c.check && !std::strcmp(c.check, check)) << check;
    }
}

// Transdict stays with the printer: a level 1 document with patterns and a
// level 2 one after it (and the other way round) paint as their jobs.
TEST(XlatPatternLevel1, DocumentsOfEitherLevelFollowEachOther) {
    const std::string first = std::string(kColoured) + kUncoloured +
                              "P setpattern 72 72 200 200 rectfill [/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor\n"
                              "300 300 200 150 rectfill 0 0 1 setrgbcolor 100 500 50 50 rectfill showpage\n";
    const std::string second = std::string(kColoured) + "0 1 0 setrgbcolor 72 72 100 100 rectfill P setpattern\n"
                                                        "300 72 200 200 rectfill gsave 1 0 0 setrgbcolor 72 400 50 50 rectfill grestore\n"
                                                        "300 400 100 100 rectfill showpage\n";
    const std::string level1a = translateLevel1(first), level1b = translateLevel1(second);
    const std::string level2a = translateLevel1(first, ";level2"), level2b = translateLevel1(second, ";level2");
    const std::string head = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n";
    const std::vector<Raster> source = xlattest::gsRender(head + first + second, 72);
    ASSERT_EQ(source.size(), 2u);
    for (const std::string& both : {level1a + level2b, level2a + level1b}) {
        const std::vector<Raster> pages = xlattest::gsRender(both, 72);
        ASSERT_EQ(pages.size(), 2u) << xlattest::runGs(both).output;
        for (size_t k = 0; k < 2; ++k) EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), 34.0) << "page " << k + 1;
    }
}

}  // namespace
