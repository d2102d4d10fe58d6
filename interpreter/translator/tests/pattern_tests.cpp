// Pages painted with patterns: the document is written and gs renders it
// as it renders the job.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "xlatjobfixture.h"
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
const char* const kShading =
    "/S << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [72 0 400 0]\n"
    "  /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> /Extend [true true] >> >>\n"
    "  matrix makepattern def\n";

struct PatternJob {
    const char* name;
    std::string body;
    int pages;
};

std::vector<PatternJob> patternJobs() {
    const std::string all = std::string(kColoured) + kUncoloured + kShading;
    return {
        {"a coloured tiling pattern", all + "P setpattern 72 72 200 200 rectfill showpage\n", 1},
        {"an uncoloured tiling pattern",
         all + "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 72 72 300 150 rectfill showpage\n", 1},
        {"a shading pattern", all + "S setpattern 72 300 400 200 rectfill showpage\n", 1},
        {"flat paint after the pattern",
         all + "P setpattern 72 72 200 200 rectfill 0 0 1 setrgbcolor 300 300 100 100 rectfill\n"
               "P setpattern 300 72 100 100 rectfill showpage\n",
         1},
        {"a pattern still current on the next page",
         all + "P setpattern 72 72 200 200 rectfill showpage 100 100 150 150 rectfill showpage\n", 2},
        {"a pattern inside gsave and grestore",
         all + "gsave P setpattern 72 72 200 200 rectfill grestore 0 setgray 300 300 50 50 rectfill showpage\n", 1},
        {"a stroke and text in a pattern",
         all + "P setpattern 12 setlinewidth 72 500 moveto 500 600 lineto stroke showpage\n", 1},
    };
}

// gs puts pattern cells on whole pixels: at 72 dpi the cells' steps are whole
// pixels, so its tiles of the job and of the translation fall on the same places.
constexpr int kDpi = 72;

TEST(XlatPatterns, JobsFillingWithPatternsWriteTheirDocument) {
    for (const PatternJob& c : patternJobs()) {
        SCOPED_TRACE(c.name);
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
        ASSERT_EQ(source.size(), size_t(c.pages));
        for (const char* level : {"level2", "level3"}) {
            SCOPED_TRACE(level);
            Instance in;
            EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + level, c.body), "");
            const std::string doc = in.file("out.ps");
            ASSERT_NE(doc, "<none>");
            EXPECT_NE(doc.find("%%EOF"), std::string::npos);
            xlattest::expectValidDocument(doc);
            const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
            ASSERT_EQ(pages.size(), source.size());
            for (size_t k = 0; k < pages.size(); ++k)
                EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), 30.0) << "page " << k + 1;
        }
    }
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The page body of the document: from the first page's comment on.
std::string pagesOf(const std::string& doc) {
    const size_t at = doc.find("%%Page:");
    return at == std::string::npos ? std::string() : doc.substr(at);
}

// Level 3: a shading pattern set twice on a page is one Transpatterns record
// with its function in Transfunctions, selected by msp1 for each fill, and
// the page holds no image of it; shfill is written the same way.
TEST(XlatPatterns, ShadingPatternsAreWrittenAsTranspatternsRecords) {
    struct Case {
        const char* name;
        std::string body;
        size_t selections;
    };
    const std::vector<Case> cases = {
        {"setpattern twice", std::string(kShading) + "S setpattern 72 300 200 200 rectfill 300 300 200 200 rectfill\n"
                                                     "0 0 1 setrgbcolor 72 72 50 50 rectfill S setpattern 300 72 100 100 rectfill showpage\n", 2},
        {"shfill", "72 300 400 200 rectclip << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [72 0 400 0]\n"
                   "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> /Extend [true true] >> shfill showpage\n", 1},
        {"a stroke", std::string(kShading) + "S setpattern 24 setlinewidth 72 500 moveto 500 600 lineto stroke showpage\n", 1},
        {"two equal patterns made apart",
         std::string(kShading) + "/S2 << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [72 0 400 0]\n"
                                 "  /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> /Extend [true true] >> >>\n"
                                 "  matrix makepattern def S setpattern 72 300 200 200 rectfill S2 setpattern 300 300 200 200 rectfill showpage\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";level3", c.body), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_EQ(count(doc, "/PatternType 2/Shading<</ShadingType 2"), 1u);
        EXPECT_EQ(count(doc, "/FN0 <</FunctionType 2"), 1u);
        EXPECT_NE(doc.find("Translator_pattern_level2"), std::string::npos);
        const std::string pages = pagesOf(doc);
        EXPECT_GE(count(pages, "/P0 msp1"), c.selections);
        EXPECT_EQ(pages.find(" img"), std::string::npos);
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
        const std::vector<Raster> written = xlattest::gsRender(doc, kDpi);
        ASSERT_EQ(written.size(), source.size());
        EXPECT_GE(xlattest::psnrBox4(source[0], written[0]), 35.0);
    }
}

// Level 2 cannot carry shading patterns, and a space the options keep out
// (here a CIE-based one under nocie) stays with the interpreter: no record, and
// the page still renders as the job.
TEST(XlatPatterns, ShadingPatternsTheOutputCannotCarryArePaintedByTheInterpreter) {
    const std::string cie =
        "/I << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>]\n"
        "  /Coords [72 0 400 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >>\n"
        "  matrix makepattern def I setpattern 72 300 400 200 rectfill showpage\n";
    struct Case {
        const char* name;
        const char* level;
        std::string body;
    };
    for (const Case& c : {Case{"level 2", "level2", std::string(kShading) + "S setpattern 72 300 400 200 rectfill showpage\n"},
                          Case{"a CIE-based space under nocie", "level3;nocie", cie}}) {
        SCOPED_TRACE(c.name);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + c.level, c.body), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_EQ(pagesOf(doc).find("msp1"), std::string::npos);
        EXPECT_EQ(doc.find("/PatternType 2"), std::string::npos);
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
        const std::vector<Raster> written = xlattest::gsRender(doc, kDpi);
        ASSERT_EQ(written.size(), source.size());
        EXPECT_GE(xlattest::psnrBox4(source[0], written[0]), 30.0);
    }
}

// Shadings in a spot, DeviceN or CIE-based space are written as patterns
// whose space is a Transspaces entry (defined before the patterns), their
// colorants in the document's comments, and gs paints them as the job.
TEST(XlatPatterns, ShadingsInSpotAndCieSpacesAreWrittenWithTheirSpaces) {
    const struct {
        const char* name;
        const char* space;
        const char* function;
        const char* colorant;
    } cases[] = {
        {"a Separation", "[/Separation /Spot /DeviceCMYK {dup 0.5 mul 0 3 -1 roll 0}]", "/C0 [0] /C1 [1]", "Spot"},
        {"a DeviceN", "[/DeviceN [/Spot /Other] /DeviceCMYK {0 0 4 2 roll}]", "/C0 [0 0] /C1 [1 0.5]", "Spot"},
        {"a CIE-based ABC", "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>]", "/C0 [1 0 0] /C1 [0 0 1]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = std::string("/I << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace ") + c.space +
                                 "\n  /Coords [72 0 400 0] /Function << /FunctionType 2 /Domain [0 1] " + c.function +
                                 " /N 1 >> >> >>\n  matrix makepattern def I setpattern 72 300 400 200 rectfill showpage\n";
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + body, kDpi);
        for (const char* items : {"level3", "level3;multiple;filename=%kpl%page%d.ps"}) {
            SCOPED_TRACE(items);
            const bool perPage = std::string(items).find("multiple") != std::string::npos;
            Instance in;
            EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + items, body), "");
            const std::string doc = in.file(perPage ? "page1.ps" : "out.ps");
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            const size_t space = doc.find("/S0 ["), pattern = doc.find("/ColorSpace Transspaces /S0 get\n");
            ASSERT_NE(space, std::string::npos) << doc.substr(0, 4000);
            ASSERT_NE(pattern, std::string::npos);
            EXPECT_LT(space, pattern);
            EXPECT_NE(pagesOf(doc).find("msp1"), std::string::npos);
            if (c.colorant) { EXPECT_NE(doc.find(std::string("%%DocumentCustomColors: (") + c.colorant), std::string::npos); }
            const std::vector<Raster> written = xlattest::gsRender(doc, kDpi);
            ASSERT_EQ(written.size(), source.size());
            EXPECT_GE(xlattest::psnrBox4(source[0], written[0]), 30.0);
        }
    }
}

// A free-form shading in an Indexed space over RGB is written with its
// space, and gs paints it as the job.
TEST(XlatPatterns, AnIndexedMeshIsWrittenWithItsSpace) {
    const std::string body =
        "/I << /PatternType 2 /Shading << /ShadingType 4 /ColorSpace [/Indexed /DeviceRGB 1 <ff00000000ff>]\n"
        "  /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [72 472 300 500 0 1]\n"
        "  /DataSource <00000000 00ff0000 0000ffff 0000ffff 00ff0000 00ffffff> >> >>\n"
        "  matrix makepattern def I setpattern 72 300 400 200 rectfill showpage\n";
    const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + body, kDpi);
    Instance in;
    EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";level3", body), "");
    const std::string doc = in.file("out.ps");
    ASSERT_NE(doc, "<none>");
    xlattest::expectValidDocument(doc);
    EXPECT_NE(doc.find("/ColorSpace [/Indexed /DeviceRGB 1\n"), std::string::npos);
    EXPECT_NE(pagesOf(doc).find("msp1"), std::string::npos);
    const std::vector<Raster> written = xlattest::gsRender(doc, kDpi);
    ASSERT_EQ(written.size(), source.size());
    EXPECT_GE(xlattest::psnrBox4(source[0], written[0]), 30.0);
}

// A free-form shading in an Indexed space whose lookup is a procedure is
// written with the entries the procedure gave as its lookup string.
TEST(XlatPatterns, AnIndexedMeshWithALookupProcedureIsWrittenWithItsEntries) {
    struct Case {
        const char* space;
        const char* written;
    };
    const Case cases[] = {
        {"[/Indexed /DeviceRGB 1 {0 eq {1 0 0} {0 0.5 1} ifelse}]", "/ColorSpace [/Indexed /DeviceRGB 1\n"},
        {"[/Indexed /DeviceCMYK 1 {0 eq {0 1 1 0} {1 0 0 0.25} ifelse}]", "/ColorSpace [/Indexed /DeviceCMYK 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space);
        const std::string body = std::string("/I << /PatternType 2 /Shading << /ShadingType 4 /ColorSpace ") + c.space +
                                 "\n  /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [72 472 300 500 0 1]\n"
                                 "  /DataSource <00000000 00ff0000 0000ffff 0000ffff 00ff0000 00ffffff> >> >>\n"
                                 "  matrix makepattern def I setpattern 72 300 400 200 rectfill showpage\n";
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + body, kDpi);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";level3", body), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_NE(doc.find(c.written), std::string::npos) << doc;
        EXPECT_NE(pagesOf(doc).find("msp1"), std::string::npos);
        const std::vector<Raster> written = xlattest::gsRender(doc, kDpi);
        ASSERT_EQ(written.size(), source.size());
        EXPECT_GE(xlattest::psnrBox4(source[0], written[0]), 30.0);
    }
}

// A tiling pattern's cell is captured once into its Transpatterns record
// (its marks in pattern space inside the PaintProc) and each fill selects
// it (msp1; an uncoloured one with its colour through msp3, its cell setting
// no colour); its drawing is not on the page. Cells holding an image are
// painted by the interpreter as before.
TEST(XlatPatterns, TilingCellsAreCapturedOnce) {
    struct Case {
        const char* name;
        std::string body;
        size_t records;     // "/PatternType 1" in the document
        size_t selections;  // at least, on the pages
        const char* select = " msp1";
        double floor = 30.0;
    };
    const std::string image =
        "/M << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 16 16] /XStep 16 /YStep 16\n"
        "  /PaintProc { pop gsave 16 16 scale 2 2 8 [2 0 0 2 0 0] <00ff80ff> image grestore } >>\n"
        "  matrix makepattern def\n";
    const std::vector<Case> cases = {
        {"two fills and a later page",
         std::string(kColoured) + "P setpattern 72 72 200 200 rectfill 0 0 1 setrgbcolor 300 300 100 100 rectfill\n"
                                  "P setpattern 300 72 100 100 rectfill showpage P setpattern 100 100 150 150 rectfill showpage\n",
         1, 3},
        {"a stroke", std::string(kColoured) + "P setpattern 12 setlinewidth 72 500 moveto 500 600 lineto stroke showpage\n", 1, 1},
        {"two equal patterns made apart, selecting the first one's record",
         std::string(kColoured) + "/P2 P pop " + "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
                                  "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 12 12 rectfill 0 0 1 setrgbcolor 12 12 12 12 rectfill } >>\n"
                                  "  matrix makepattern def P setpattern 72 72 200 200 rectfill P2 setpattern 300 300 200 200 rectfill showpage\n",
         1, 1, " /P0 msp1"},
        {"a rotated pattern matrix",
         "/R << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24\n"
         "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 12 12 rectfill 0 0 1 setrgbcolor 12 12 12 12 rectfill } >>\n"
         "  [0 1 -1 0 0 0] makepattern def R setpattern 72 72 300 300 rectfill showpage\n",
         1, 1},
        {"an uncoloured pattern in two colours",
         std::string(kUncoloured) + "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 72 72 300 150 rectfill\n"
                                    "1 0 0.5 U setcolor 72 300 300 150 rectfill showpage\n",
         1, 2, " r currentcolor ["},
        // The page ends with the uncoloured pattern current: the next page's
        // fills with the coloured one are not tiled with the other's cell.
        {"a page ending with another pattern current",
         std::string(kColoured) + kUncoloured + "P setpattern 72 72 200 200 rectfill "
                                  "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 72 300 300 150 rectfill showpage "
                                  "P setpattern 100 100 150 150 rectfill 300 300 100 100 rectfill showpage\n",
         2, 2},
        // The cell's image is written inline.
        {"a cell with an image", image + "M setpattern 72 72 200 200 rectfill showpage\n", 1, 1, " msp1", 30.0},
        // A masked image in a cell is written too, and renders as the job's.
        {"a cell with a masked image",
         "/M << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 16 16] /XStep 16 /YStep 16\n"
         "  /PaintProc { pop gsave 16 16 scale << /ImageType 3 /InterleaveType 3\n"
         "    /DataDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 2 0 0]\n"
         "      /DataSource <00ff80ff> >>\n"
         "    /MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [2 0 0 2 0 0]\n"
         "      /DataSource <40c0> >> >> /DeviceGray setcolorspace image grestore } >>\n"
         "  matrix makepattern def M setpattern 72 72 200 200 rectfill showpage\n",
         1, 1, " msp1", 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
        for (const char* level : {"level2", "level3"}) {
            SCOPED_TRACE(level);
            Instance in;
            EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + level, c.body), "");
            const std::string doc = in.file("out.ps");
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            EXPECT_EQ(count(doc, "<</PatternType 1/PaintType "), c.records);
            EXPECT_GE(count(pagesOf(doc), c.select), c.selections);
            if (c.records) {
                EXPECT_NE(doc.find("/PaintProc{/Transdict get begin ms\n"), std::string::npos);
                if (std::string(c.select) == " r currentcolor [") {
                    EXPECT_NE(pagesOf(doc).find("0 0.6 0 r currentcolor ["), std::string::npos);
                    EXPECT_NE(pagesOf(doc).find("1 0 0.5 r currentcolor ["), std::string::npos);
                    EXPECT_NE(pagesOf(doc).find(" msp3"), std::string::npos);
                    // The cell itself sets no colour.
                    const size_t cell = doc.find("/PaintProc{");
                    const std::string proc = doc.substr(cell, doc.find("}>>;", cell) - cell);
                    EXPECT_EQ(proc.find(" g\n"), std::string::npos) << proc;
                    EXPECT_EQ(proc.find(" r\n"), std::string::npos) << proc;
                }
                EXPECT_NE(doc.find("mr end\n}>>;\n"), std::string::npos);
                if (std::string(c.name) == "a cell with an image") {
                    const size_t cell = doc.find("/PaintProc{");
                    const std::string proc = doc.substr(cell, doc.find("}>>;", cell) - cell);
                    EXPECT_NE(proc.find("[<~"), std::string::npos) << proc;
                    EXPECT_NE(proc.find("~>] /ilarray ~ "), std::string::npos) << proc;
                    EXPECT_NE(proc.find(" >>ilimg Q\n Q "), std::string::npos) << proc;
                }
            } else {
                EXPECT_EQ(pagesOf(doc).find("msp1"), std::string::npos);
            }
            const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
            ASSERT_EQ(pages.size(), source.size());
            for (size_t k = 0; k < pages.size(); ++k)
                EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), c.floor) << "page " << k + 1 << " " << c.name;
        }
    }
}

// A form painted twice is written once into Transforms (its marks in form
// space inside the PaintProc) and referred to by "/F0 ef" at each place; a
// later page refers to it again. A form placed outside the clip writes
// nothing, and no Transforms when no other place paints it. A form holding
// an image writes it inline.
TEST(XlatForms, FormsAreWrittenOnceAndReferredToOnThePage) {
    const std::string form =
        "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
        "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 100 50 rectfill 0 0 1 setrgbcolor 0 50 100 50 rectfill\n"
        "    0 setgray 4 setlinewidth 10 10 moveto 90 90 lineto stroke } >> def\n";
    const std::string imageForm =
        "/G << /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0]\n"
        "  /PaintProc { pop 2 2 8 [2 0 0 2 0 0] <00ff80ff> image } >> def\n";
    struct Case {
        const char* name;
        std::string body;
        size_t definitions, references;
        std::vector<std::string> texts = {};  // in the definition
    };
    const std::vector<Case> cases = {
        {"twice on a page and once on the next",
         form + "gsave 100 100 translate F execform grestore gsave 300 400 translate 0.5 dup scale F execform grestore\n"
                "0 1 0 setrgbcolor 400 100 50 50 rectfill showpage gsave 200 200 translate 30 rotate F execform grestore showpage\n",
         1, 3},
        // Its image goes inline: the samples as an array of strings, the header reading them.
        {"a form with an image", imageForm + "gsave 100 100 translate 200 200 scale G execform grestore showpage\n", 1, 1,
         {"[<~", "~>] /ilarray ~ ",
          "\nq /DeviceGray setcolorspace\nq /ilindex 0 ;\n<< /ImageType 1/Width 2/Height 2/BitsPerComponent 8/Decode [ 0 1 ]"
          "/ImageMatrix [2 0 0 2 0 0]/DataSource\n{ilarray ilindex get ilindex 1 add /ilindex ~} bind >>ilimg Q\n Q ",
          "Translator_inline_images"}},
        {"a form outside the clip, then one inside it",
         form + "gsave 2000 2000 translate F execform grestore gsave 72 72 100 100 rectclip 300 300 translate F execform grestore\n"
                "gsave 72 72 100 100 rectclip 100 100 translate F execform grestore showpage\n",
         1, 1},
        {"forms only outside the page", form + "gsave 2000 2000 translate F execform grestore showpage\n", 0, 0},
        // The box a placement covers comes from its own matrix: a form
        // first painted small and then large across the page's edge is on
        // the page.
        {"a form painted small, then large over the page's edge",
         form + "gsave 300 300 translate 0.1 dup scale F execform grestore gsave -50 300 translate F execform grestore showpage\n",
         1, 2},
        // Form space 1000 times user space: the marks' coordinates of a few
        // thousandths are written where they keep their places.
        {"a form whose matrix scales by 1000",
         "/F << /FormType 1 /BBox [0 0 0.2 0.2] /Matrix [1000 0 0 1000 0 0]\n"
         "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 0.2 0.2 rectfill 0 0 1 setrgbcolor\n"
         "    0.0125 0.025 0.2 { 0 0.0125 3 -1 roll 0.2 rectfill } for\n"
         "    0 setgray 0.0025 setlinewidth 0.0137 0.0137 moveto 0.1863 0.1137 lineto stroke } >> def\n"
         "gsave 300 300 translate F execform grestore gsave 50 300 translate 0.5 dup scale F execform grestore showpage\n",
         1, 2, {"/Matrix[0.001 0 0 0.001 0 0];/BBox[0 0 200 200];", "212.5", "13.7 13.7 m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
        for (const char* level : {"level2", "level3"}) {
            SCOPED_TRACE(level);
            Instance in;
            EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + level, c.body), "");
            const std::string doc = in.file("out.ps");
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            EXPECT_EQ(count(doc, "/F0 8 ^/FormType 1 ;"), c.definitions);
            if (!c.definitions) { EXPECT_EQ(doc.find("/Transforms"), std::string::npos); }
            EXPECT_EQ(count(pagesOf(doc), "/F0 ef\n"), c.references);
            for (const std::string& t : c.texts) EXPECT_NE(doc.find(t), std::string::npos) << t;
            if (c.definitions) {
                EXPECT_NE(doc.find("Translator_form_level2"), std::string::npos);
                EXPECT_NE(doc.find(std::string(level) == "level3" ? "cvx def\n/PaintProc { Transforms /F0 get /fm-d get"
                                                                  : "/PaintProc { \np ms\n"),
                          std::string::npos);
            }
            const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
            ASSERT_EQ(pages.size(), source.size());
            for (size_t k = 0; k < pages.size(); ++k)
                EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), 30.0) << "page " << k + 1;
        }
    }
}

// At level 3 a form's marks are a reusable stream of its dictionary, read
// with the count of their bytes and run from their start at each use; below
// level 3 they are the PaintProc's body. Either way gs paints the job.
TEST(XlatForms, Level3FormsRunTheirMarksFromAReusableStream) {
    // Enough marks that the body is no small procedure.
    const std::string job =
        "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
        "  /PaintProc { pop 0 1 99 { /i exch def i 100 div 0 1 i 100 div sub setrgbcolor 0 i 100 1 rectfill } for\n"
        "    0 setgray 2 setlinewidth 10 10 moveto 90 90 lineto stroke } >> def\n"
        "gsave 100 100 translate F execform grestore gsave 300 400 translate 2 dup scale F execform grestore showpage\n"
        "gsave 200 200 translate 30 rotate F execform grestore showpage\n";
    const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job, kDpi);
    ASSERT_EQ(source.size(), 2u);
    const std::string head = "/fm-d currentfile <</EODString()/EODCount ";
    const std::string filter = ">> /SubFileDecode filter <</Intent 2 >> /ReusableStreamDecode filter\n";
    const std::string tail = "cvx def\n/PaintProc { Transforms /F0 get /fm-d get dup 0 setfileposition cvx exec } bind def\n";
    for (const char* items : {"level3", "level3;streamable", "level2"}) {
        SCOPED_TRACE(items);
        const bool l3 = std::string(items).rfind("level3", 0) == 0;
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + items, job), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        const size_t def = doc.find("/F0 8 ^/FormType 1 ;");
        ASSERT_NE(def, std::string::npos);
        if (l3) {
            const size_t at = doc.find(head, def);
            ASSERT_NE(at, std::string::npos);
            const size_t countAt = at + head.size();
            const long bytes = std::strtol(doc.c_str() + countAt, nullptr, 10);
            const size_t body = doc.find(filter, countAt);
            ASSERT_NE(body, std::string::npos);
            const std::string marks = doc.substr(body + filter.size(), size_t(bytes));
            EXPECT_GT(bytes, 2000);
            EXPECT_EQ(marks.rfind("\np ms\n", 0), 0u) << marks.substr(0, 40);
            EXPECT_EQ(marks.substr(marks.size() - 3), "mr\n");
            EXPECT_EQ(doc.compare(body + filter.size() + size_t(bytes), tail.size(), tail), 0);
            EXPECT_EQ(doc.find("/PaintProc { \np ms\n"), std::string::npos);
        } else {
            EXPECT_NE(doc.find("/PaintProc { \np ms\n", def), std::string::npos);
            EXPECT_NE(doc.find("mr\n} bind def\n", def), std::string::npos);
            EXPECT_EQ(doc.find("/fm-d"), std::string::npos);
        }
        EXPECT_EQ(count(pagesOf(doc), "/F0 ef\n"), 3u);
        const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
        ASSERT_EQ(pages.size(), source.size());
        for (size_t k = 0; k < pages.size(); ++k)
            EXPECT_GE(xlattest::psnrBox4(source[k], pages[k]), 30.0) << "page " << k + 1;
    }
}

// One file a page: each file defines the forms its own page refers to, and
// only those.
TEST(XlatForms, AFileOfItsOwnDefinesOnlyTheFormsOfItsPage) {
    const std::string job =
        "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
        "  /PaintProc { pop 1 0 0 setrgbcolor 0 0 100 100 rectfill } >> def\n"
        "/G << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
        "  /PaintProc { pop 0 0 1 setrgbcolor 0 0 50 50 rectfill } >> def\n"
        "gsave 100 100 translate F execform grestore showpage\n"
        "gsave 200 200 translate G execform grestore showpage\n"
        "0 setgray 72 72 100 100 rectfill showpage\n";
    for (const char* level : {"level2", "level3"}) {
        SCOPED_TRACE(level);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + level + ";multiple;filename=%kpl%page%d.ps", job), "");
        const struct {
            const char* file;
            bool f, g;
        } files[] = {{"page1.ps", true, false}, {"page2.ps", false, true}, {"page3.ps", false, false}};
        for (const auto& c : files) {
            SCOPED_TRACE(c.file);
            const std::string doc = in.file(c.file);
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            EXPECT_EQ(doc.find("/F0 8 ^") != std::string::npos, c.f);
            EXPECT_EQ(doc.find("/F1 8 ^") != std::string::npos, c.g);
            EXPECT_EQ(doc.find("/Transforms ") != std::string::npos, c.f || c.g);
            EXPECT_EQ(xlattest::gsRender(doc, 20).size(), 1u);
        }
    }
}

// Patterns and forms together, with text and a stencil in a written
// shading pattern's colour (text then goes as outlines), a pattern inside a
// form, a form inside a form (a form is written only under a flat colour,
// which its marks may take), and the marks after them: the document is
// valid and gs renders it as the job.
TEST(XlatForms, PatternsAndFormsTogetherRenderAsTheJob) {
    const std::string body = std::string(kColoured) + kUncoloured + kShading +
        "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 1 0 setrgbcolor 0 0 50 50 rectfill\n"
        "  P setpattern 50 50 50 50 rectfill } >> def\n"
        "/G << /FormType 1 /BBox [0 0 60 60] /Matrix [2 0 0 2 0 0] /PaintProc { pop F execform 1 0 1 setrgbcolor 0 0 10 10 rectfill } >> def\n"
        "P setpattern 72 72 200 200 rectfill S setpattern 300 300 200 100 rectfill\n"
        "[/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor 72 400 100 100 rectfill\n"
        "S setpattern /Helvetica findfont 60 scalefont setfont 72 600 moveto (Pattern) show\n"
        "gsave 300 450 translate 100 100 scale 10 10 true [10 0 0 10 0 0] <ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00> imagemask grestore\n"
        "0 setgray gsave 350 100 translate F execform grestore gsave 420 600 translate G execform grestore\n"
        "0 0 1 setrgbcolor 500 50 60 60 rectfill showpage\n";
    const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + body, kDpi);
    for (const char* level : {"level2", "level3", "level3;type42;streamable"}) {
        SCOPED_TRACE(level);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + level, body), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_EQ(count(doc, " ef\n"), 2u);
        const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
        ASSERT_EQ(pages.size(), source.size());
        EXPECT_GE(xlattest::psnrBox4(source[0], pages[0]), 30.0);
    }
}

// Images inside forms and cells go inline: a string holds at most 52,424
// bytes of whole rows, a longer row keeps the form with the interpreter.
TEST(XlatInlineImages, FormImagesAreSplitIntoStringsOfWholeRows) {
    // A form holding one image of the given size and space, its samples made by a procedure.
    auto job = [](int width, int height, const char* space, int components) {
        return "/G << /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0]\n  /PaintProc { pop " + std::string(space) +
               " setcolorspace << /ImageType 1 /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
               " /BitsPerComponent 8 /Decode [" + (components == 1 ? "0 1" : "0 1 0 1 0 1") + "] /ImageMatrix [" +
               std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0]\n    /DataSource { " +
               std::to_string(width * components) + " string 0 1 " + std::to_string(width * components - 1) +
               " { 1 index exch dup 7 mul 255 mod put } for } >> image } >> def\n"
               "gsave 100 100 translate 300 400 scale G execform grestore showpage\n";
    };
    const struct {
        const char* name;
        const char* items;
        std::string body;
        bool written;
        size_t strings;
        double floor;  // 0: not rendered
        const char* source = "{ilarray ilindex get ilindex 1 add /ilindex ~} bind";
    } cases[] = {
        // 300 bytes a row: 174 rows a string, four strings.
        {"100 x 600 RGB", "level2", job(100, 600, "/DeviceRGB", 3), true, 4, 30.0},
        {"a row of 52,424 bytes", "level2", job(52424, 2, "/DeviceGray", 1), true, 2, 0},
        {"a row of 52,425 bytes", "level2", job(52425, 2, "/DeviceGray", 1), false, 0, 0},
        // Each string compressed and decoded in the data source.
        {"Flate strings", "level3;flate", job(100, 600, "/DeviceRGB", 3), true, 4, 30.0,
         "{ilarray ilindex get /FlateDecode  filter 65535 string readstring p ilindex 1 add /ilindex ~} bind"},
        {"LZW strings with the predictor", "level2;lzw;predictor", job(100, 600, "/DeviceRGB", 3), true, 4, 30.0,
         "{ilarray ilindex get <</Predictor 2/Columns 100/Colors 3>> /LZWDecode filter 65535 string readstring p "
         "ilindex 1 add /ilindex ~} bind"},
        {"DCT strings", "level2;dct", job(100, 600, "/DeviceRGB", 3), true, 4, 40.0,
         "{ilarray ilindex get /DCTDecode filter 65535 string readstring p ilindex 1 add /ilindex ~} bind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlat;") + kOut + ";" + c.items, c.body), "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        EXPECT_EQ(count(doc, "/F0 8 ^/FormType 1 ;"), c.written ? 1u : 0u);
        EXPECT_EQ(count(doc, "<~"), c.strings);
        EXPECT_EQ(count(doc, "ilimg Q\n"), c.written ? 1u : 0u);
        if (c.written) { EXPECT_NE(doc.find(c.source), std::string::npos) << c.source; }
        if (c.floor > 0) {
            const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.body, kDpi);
            const std::vector<Raster> pages = xlattest::gsRender(doc, kDpi);
            ASSERT_EQ(pages.size(), source.size());
            const double psnr = xlattest::psnrBox4(source[0], pages[0]);
            std::printf("%s: %.2f dB\n", c.name, psnr);
            EXPECT_GE(psnr, c.floor);
        }
    }
}

// On separations a cell's image marks the plates of its space: a grey image
// is the black plate's, and leaves a white knock-out on the others, or
// nothing there under overprint.
TEST(XlatInlineImages, CellImagesOnPlatesTheyDoNotMark) {
    for (const bool overprint : {false, true}) {
        SCOPED_TRACE(overprint ? "overprint" : "knock-out");
        const std::string body =
            std::string(overprint ? "true setoverprint\n" : "") +
            "/M << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 16 16] /XStep 16 /YStep 16\n"
            "  /PaintProc { pop gsave 16 16 scale 2 2 8 [2 0 0 2 0 0] <00ff80ff> image grestore } >>\n"
            "  matrix makepattern def M setpattern 72 72 200 200 rectfill showpage\n";
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlatsep;") + kOut + ";level2",
                               "<< /Separations true /ProcessColorModel /DeviceCMYK "
                               "/SeparationOrder [/Cyan /Magenta /Yellow /Black] >> setpagedevice " + body),
                  "");
        const std::string doc = in.file("out.ps");
        ASSERT_NE(doc, "<none>");
        xlattest::expectValidDocument(doc);
        auto cell = [&](const char* key) {
            const size_t at = doc.find(key);
            return at == std::string::npos ? std::string() : doc.substr(at, doc.find("}>>;", at) - at);
        };
        const std::string cyan = cell("/P0-01 "), black = cell("/P0-04 ");
        ASSERT_FALSE(cyan.empty());
        ASSERT_FALSE(black.empty());
        EXPECT_EQ(cyan.find("ilimg"), std::string::npos) << cyan;
        EXPECT_EQ(cyan.find("0 0 1 1 re 1 g f\nQ\n") != std::string::npos, !overprint) << cyan;
        EXPECT_NE(black.find("0 g q/ilindex 0 ;\n"), std::string::npos) << black;
        EXPECT_NE(black.find(" >>ilimg Q\n Q "), std::string::npos) << black;
        EXPECT_EQ(xlattest::gsRender(doc, 20, true).size(), 4u);
    }
}

// Cells and forms of a separated job in every output form: each file (one
// plate's page, streamed, or the whole document) defines the plate bodies its
// pages select, and gs runs it.
TEST(XlatPatterns, SeparatedCellsAndFormsInEveryOutputForm) {
    const std::string job = std::string(kColoured) + kUncoloured +
                            "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
                            "  /PaintProc { pop 0 0 1 setrgbcolor 0 0 100 100 rectfill } >> def\n"
                            "P setpattern 72 72 200 200 rectfill [/Pattern /DeviceRGB] setcolorspace 0 0.6 0 U setcolor "
                            "300 300 100 100 rectfill 0 setgray gsave 100 400 translate F execform grestore showpage "
                            "P setpattern 100 100 150 150 rectfill 0 setgray gsave 300 100 translate F execform grestore showpage\n";
    const std::string setup =
        "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Black] >> setpagedevice ";
    const struct {
        const char* items;
        std::vector<std::string> files;
    } cases[] = {
        {"level2;multiple;filename=%kpl%out_%s_%d.ps", {"out_Cyan_1.ps", "out_Black_1.ps", "out_Cyan_2.ps", "out_Black_2.ps"}},
        {"level3;type42;streamable;filename=%kpl%out.ps", {"out.ps"}},
        {"level2;filename=%kpl%out.ps", {"out.ps"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        Instance in;
        EXPECT_EQ(in.translate(std::string("xlatsep;temp=%temp%xt;width=8.5;height=11;") + c.items, setup + job), "");
        for (const std::string& f : c.files) {
            SCOPED_TRACE(f);
            const std::string doc = in.file(f);
            ASSERT_NE(doc, "<none>");
            xlattest::expectValidDocument(doc);
            // A file of one plate holds that plate's bodies, the whole document every body.
            const bool whole = f == "out.ps";
            std::vector<std::string> keys;
            for (const char* plate : {"01", "02"})
                if (whole || (f.find(plate[1] == '1' ? "Cyan" : "Black") != std::string::npos))
                    for (const char* kind : {"/P0-", "/F0-"})
                        keys.push_back(std::string(kind) + plate + (kind[1] == 'P' ? " <<" : " 8 ^"));
            for (const std::string& key : keys) EXPECT_NE(doc.find(key), std::string::npos) << key;
            EXPECT_NE(pagesOf(doc).find(" msp1"), std::string::npos);
            EXPECT_NE(pagesOf(doc).find(" ef\n"), std::string::npos);
            EXPECT_EQ(xlattest::gsRender(doc, 20, true).size(), whole ? 4u : 1u);
        }
    }
}

// Separations: each plate's page is written for a page painted with a pattern.
TEST(XlatPatterns, SeparatedPagesWithPatternsWriteEveryPlate) {
    Instance in;
    const std::string body = std::string(kColoured) + "P setpattern 72 72 200 200 rectfill showpage\n";
    EXPECT_EQ(in.translate(std::string("xlatsep;") + kOut + ";level3", body), "");
    const std::string doc = in.file("out.ps");
    ASSERT_NE(doc, "<none>");
    xlattest::expectValidDocument(doc);
    EXPECT_EQ(xlattest::gsRender(doc, 20, true).size(), 4u);
}

}  // namespace
