// End to end: PCL5 soft fonts through the PDF output. A bitmap font (format
// 0, an 8 x 8 "A" and a 4 x 4 "B") and an Intellifont font (outline and
// compound characters) of tests/pcl5/make_pcl5.py are written as PDF and read
// back by poppler-utils (scripts/install-deps.sh): each is a Type 3 font whose
// text extracts, its FontBBox at least 100 units once the Type 3 scaler has
// enlarged it, and the PDF's pixels those of the job's PostScript twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "pdfobjects.h"
#include "toolenvironment.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

// The glyph runs' Type 3 fonts under a node.
void type3Fonts(const KPL::shared_ptr<KPL::IDOMNode>& node, std::vector<KPL::shared_ptr<KPL::IDOMType3Font>>& out) {
    if (!node) return;
    if (auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(node))
        if (auto font = KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont())) out.push_back(font);
    for (KPL::shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = node->getNextChild(child))
        type3Fonts(child, out);
}

bool rgbOf(const std::string& png, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgb) {
    const tooltest::CDecodedImage image = tooltest::decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    width = image.width, height = image.height;
    rgb.clear();
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

// The top left width x height pixels of an RGB raster width0 wide.
std::vector<uint8_t> cropped(const std::vector<uint8_t>& rgb, uint32_t width0, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < height; ++y)
        out.insert(out.end(), rgb.begin() + std::ptrdiff_t(size_t(y) * width0 * 3),
                   rgb.begin() + std::ptrdiff_t((size_t(y) * width0 + width) * 3));
    return out;
}

TEST(EndToEndPcl5PdfOutput, SoftFontsAreType3FontsWithTheirText) {
    struct Case {
        const char* job;
        const char* text;  // none: characters without Unicode values
        bool twin;         // a PostScript twin; else the PDF's pixels are the tool's
    };
    const Case cases[] = {
        {"softbitmap", "ABAB", true},
        {"intellifont", "OVWO", true},
        {"bitmap", "ABHABBA", true},
        // Two glyphs of one name: the second named "uni0000.1" and a line feed, which the PDF carries.
        {"intelli-names", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        fx::TempDir dir;
        const std::string base = std::string(ORVO_PCL5_JOBS) + "/" + c.job;
        const std::string pdf = dir.file("out.pdf");
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPCL5, nullptr)->open(std::string_view(base + ".pcl"));
        ASSERT_TRUE(assembly);
        // The page as handed out: its runs are in Type 3 fonts, enlarged to a box of 100 units or more.
        {
            KPL::shared_ptr<IPage> page = assembly->getDocument(0)->getPage(0);
            ASSERT_TRUE(page);
            std::vector<KPL::shared_ptr<KPL::IDOMType3Font>> fonts;
            type3Fonts(page->getContent(), fonts);
            ASSERT_FALSE(fonts.empty());
            for (const auto& font : fonts) {
                KPL::CKPLVector<double> box;
                KPL::shared_ptr<IPDFArray> array =
                    KPL::dynamicCast<IPDFArray>(font->getFontDictionary()->get("FontBBox"));
                ASSERT_TRUE(array);
                ASSERT_TRUE(array->getNumbers(box));
                ASSERT_EQ(box.size(), 4u);
                EXPECT_GE(std::fabs(box[2] - box[0]), 100.0 - 1e-6);
                EXPECT_GE(std::fabs(box[3] - box[1]), 100.0 - 1e-6);
                EXPECT_FALSE(font->getGlyphs().empty());
            }
        }
        IOutput::create(root, eFormatPDF, nullptr)->writeAssemblyToFile(assembly, std::string_view(pdf));
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            fx::writeFile(std::string(keep) + "/pcl5-" + c.job + ".pdf", fx::readFile(pdf));
        std::string log;
        ASSERT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";
        ASSERT_EQ(fx::run("pdffonts " + pdf, &log), 0) << log << " (poppler-utils come with scripts/install-deps.sh)";
        EXPECT_NE(log.find("Type 3"), std::string::npos) << log;
        ASSERT_EQ(fx::run("pdftotext " + pdf + " -", &log), 0) << log;
        if (c.text) EXPECT_NE(log.find(c.text), std::string::npos) << log;
        // The PDF's pixels against the PostScript twin's (or the tool's), both at 300 dpi.
        ASSERT_EQ(fx::run("pdftoppm -r 300 -png -aaVector yes " + pdf + " " + dir.file("pdf"), &log), 0) << log;
        const std::string reference = c.twin ? "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 "
                                               "-r300 -o " + dir.file("gs.png") + " " + base + ".ps"
                                             : tooltest::toolEnvironment() + ORVO_TOOL_PATH " " + base + ".pcl " +
                                                   dir.path() + "/gs%u.png res=300 && mv " + dir.file("gs1.png") +
                                                   " " + dir.file("gs.png");
        ASSERT_EQ(fx::run(reference, &log), 0) << log;
        uint32_t w = 0, h = 0, gw = 0, gh = 0;
        std::vector<uint8_t> ours, twin;
        ASSERT_TRUE(rgbOf(dir.file("pdf-1.png"), w, h, ours));
        ASSERT_TRUE(rgbOf(dir.file("gs.png"), gw, gh, twin));
        // The renderers round the sheet's size each their own way, by a pixel at most.
        ASSERT_LE(std::max(w, gw) - std::min(w, gw), 1u);
        ASSERT_LE(std::max(h, gh) - std::min(h, gh), 1u);
        ours = cropped(ours, w, std::min(w, gw), std::min(h, gh));
        twin = cropped(twin, gw, std::min(w, gw), std::min(h, gh));
        w = gw = std::min(w, gw);
        h = gh = std::min(h, gh);
        size_t dark = 0;
        for (uint8_t v : ours) dark += v < 128;
        EXPECT_GT(dark, 100u);
        const double psnr = orvotest::boxAveragePsnr(ours, twin, w, h, 3);
        std::printf("%s through the PDF output: %.1f dB\n", c.job, psnr);
        EXPECT_GE(psnr, 30.0);
        if (!c.twin) continue;
        // The tool's own render of the job, its glyphs drawn from the Type 3 font.
        ASSERT_EQ(fx::run(tooltest::toolEnvironment() + ORVO_TOOL_PATH " " + base + ".pcl " + dir.path() + "/tool-%u.png res=300",
                          &log),
                  0)
            << log;
        std::vector<uint8_t> tool;
        ASSERT_TRUE(rgbOf(dir.file("tool-1.png"), w, h, tool));
        ASSERT_EQ(w, gw);
        ASSERT_EQ(h, gh);
        const double rendered = orvotest::boxAveragePsnr(tool, twin, w, h, 3);
        std::printf("%s through the tool: %.1f dB\n", c.job, rendered);
        EXPECT_GE(rendered, 30.0);
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
