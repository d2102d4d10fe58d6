// Pages painted with patterns: the document is written and gs renders it
// as it renders the job.
#include <gtest/gtest.h>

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
