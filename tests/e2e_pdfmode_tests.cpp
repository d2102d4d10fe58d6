// End to end: the tool's PDF mode on every suite file, on Mesa's CPU Vulkan
// device. `orvorender file out.pdf` writes one image page per rendered page;
// qpdf checks the file, pdfimages lists one image per page of the crop box's
// pixel size at the depth asked for, and Ghostscript's render of each page
// at the tool's resolution is within 35 dB of the tool's own PNG of that
// page (pdftoppm's within 20 dB, and of the page's size to a pixel). One
// case per file and depth, so that CTest spreads them over its jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"
#include "suitefiles.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";
// Dots per inch: the suite's 59 pages take about 30 s in the release
// flavour and three times that sanitised, spread over CTest's jobs.
constexpr uint32_t kResolution = 72;
constexpr uint32_t kMaxPages = 10;  // the tool's page limit
// PSNR floors against the tool's PNG after the 4 x 4 box average.
constexpr double kPeerPSNR = 35.0;
constexpr double kPopplerPSNR = 20.0;

struct CPixelSize {
    uint32_t width, height;
};

// The pixel sizes of the pages the tool renders of the file, from the crop
// boxes the SDK reads (in 1/96 inch).
std::vector<CPixelSize> expectedPages(const std::string& path) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
    std::vector<CPixelSize> sizes;
    for (uint32_t d = 0; assembly->documentExists(d); ++d) {
        KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
        const uint32_t pages = std::min(document->getNumPages(), kMaxPages);
        for (uint32_t p = 0; p < pages; ++p) {
            const KPL::RectTmpl<double> crop = document->getPage(p)->getCropBox();
            sizes.push_back({uint32_t(std::lround(kResolution * crop.width / 96.0)),
                             uint32_t(std::lround(kResolution * crop.height / 96.0))});
        }
    }
    return sizes;
}

struct CListedImage {
    uint32_t page, width, height, bits;
    std::string type, colour;
};

// The rows of `pdfimages -list` (two header lines, then one row an image).
std::vector<CListedImage> parseImageList(const std::string& text) {
    std::vector<CListedImage> images;
    std::istringstream lines(text);
    std::string line;
    for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        CListedImage image{};
        uint32_t num = 0, components = 0;
        if (fields >> image.page >> num >> image.type >> image.width >> image.height >> image.colour >> components >>
            image.bits)
            images.push_back(image);
    }
    return images;
}

struct CCase {
    std::string file;
    uint32_t depth;
};

void PrintTo(const CCase& c, std::ostream* out) { *out << c.file << " at depth " << c.depth; }

std::string caseName(const ::testing::TestParamInfo<CCase>& info) {
    std::string name = info.param.file.substr(0, info.param.file.size() - 4);
    std::replace(name.begin(), name.end(), '-', '_');
    return name + "_depth" + std::to_string(info.param.depth);
}

std::vector<CCase> cases() {
    std::vector<CCase> all;
    for (const std::string& file : KPL::test::pdfFileNames(kSuiteDir)) {
        all.push_back({file, 8});
    }
    // Sixteen bits a component: a text page and a page of images.
    for (const char* file : {"truetype-text-cairo.pdf", "jpeg-two-images.pdf"}) all.push_back({file, 16});
    return all;
}

class EndToEndPdfMode : public ::testing::TestWithParam<CCase> {};

TEST(EndToEndPdfModeSuite, HoldsTheSuiteFiles) { EXPECT_EQ(KPL::test::pdfFileNames(kSuiteDir).size(), 20u); }

TEST(EndToEndPdfModeParser, ReadsTheImageList) {
    const std::vector<CListedImage> images = parseImageList(
        "page   num  type   width height color comp bpc  enc interp  object ID x-ppi y-ppi size ratio\n"
        "--------------------------------------------------------------------------------------------\n"
        "   1     0 image     612   792  rgb     3   8  image  no         4  0    72    72  101K 7.1%\n"
        "  12     1 image      10    20  cmyk    4  16  image  no         9  0    72    72  1.2K 0.8%\n");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].page, 1u);
    EXPECT_EQ(images[0].width, 612u);
    EXPECT_EQ(images[0].height, 792u);
    EXPECT_EQ(images[0].bits, 8u);
    EXPECT_EQ(images[1].page, 12u);
    EXPECT_EQ(images[1].width, 10u);
    EXPECT_EQ(images[1].height, 20u);
    EXPECT_EQ(images[1].bits, 16u);
    EXPECT_EQ(images[1].type, "image");
    EXPECT_EQ(images[0].colour, "rgb");
    EXPECT_EQ(images[1].colour, "cmyk");
}

// The file's pages rendered by a peer at the tool's resolution, as PNG files "<prefix>-<n>.png" (numbered with as
// many digits as the last page needs).
std::vector<CDecodedImage> peerPages(const std::string& command, const fx::TempDir& dir, const std::string& prefix,
                                     size_t pages, bool padded) {
    std::string log;
    EXPECT_EQ(fx::run(command, &log), 0) << log << " (the peers come with scripts/install-deps.sh)";
    std::vector<CDecodedImage> out;
    const size_t digits = padded ? std::to_string(pages).size() : 1;
    for (size_t i = 0; i < pages; ++i) {
        std::string number = std::to_string(i + 1);
        while (number.size() < digits) number = "0" + number;
        out.push_back(decodePNG(dir.file(prefix + "-" + number + ".png")));
    }
    return out;
}

TEST_P(EndToEndPdfMode, WritesOneImagePageARenderedPage) {
    const CCase& c = GetParam();
    const std::string source = kSuiteDir + "/" + c.file;
    fx::TempDir dir;
    const std::string dpi = std::to_string(kResolution);
    const std::string options = " res=" + dpi + " depth=" + std::to_string(c.depth);
    const std::string pdf = dir.file("out.pdf");
    std::string log;
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + source + " " + pdf + options, &log), 0) << log;
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + source + " " + dir.file("ours-%u.png") + options, &log),
              0)
        << log;

    log.clear();
    EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";

    const std::vector<CPixelSize> sizes = expectedPages(source);
    ASSERT_FALSE(sizes.empty());
    log.clear();
    ASSERT_EQ(fx::run("pdfimages -list " + pdf, &log), 0) << log << " (poppler-utils come with scripts/install-deps.sh)";
    const std::vector<CListedImage> images = parseImageList(log);
    ASSERT_EQ(images.size(), sizes.size()) << log;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(images[i].page, i + 1);
        EXPECT_EQ(images[i].type, "image");
        EXPECT_EQ(images[i].width, sizes[i].width);
        EXPECT_EQ(images[i].height, sizes[i].height);
        // The distiller may write a page of few colours as an indexed image
        // of fewer bits; the extracted image is compared below.
        if (images[i].colour == "index")
            EXPECT_LE(images[i].bits, 8u);
        else
            EXPECT_EQ(images[i].bits, c.depth);
    }

    // Ghostscript's page and pdftoppm's page against the tool's PNG.
    // Ghostscript draws the image pixel for pixel. Poppler resamples an image
    // drawn at its own size (a black pixel on white spreads into its
    // neighbours) and rounds a page of a fractional pixel width up, which
    // costs it between 22 and 45 dB here after the box average.
    const size_t n = sizes.size();
    const std::vector<CDecodedImage> gs = peerPages("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r" + dpi +
                                                        " -o " + dir.file("gs-%d.png") + " " + pdf,
                                                    dir, "gs", n, false);
    const std::vector<CDecodedImage> poppler =
        peerPages("pdftoppm -r " + dpi + " -png " + pdf + " " + dir.file("poppler"), dir, "poppler", n, true);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const CDecodedImage ours = decodePNG(dir.file("ours-" + std::to_string(i + 1) + ".png"));
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_TRUE(gs[i].ok) << gs[i].error;
        EXPECT_EQ(gs[i].width, ours.width);
        EXPECT_EQ(gs[i].height, ours.height);
        EXPECT_GE(boxPSNR(ours, gs[i]), kPeerPSNR);
        ASSERT_TRUE(poppler[i].ok) << poppler[i].error;
        EXPECT_LE(std::abs(int(poppler[i].width) - int(ours.width)), 1);
        EXPECT_LE(std::abs(int(poppler[i].height) - int(ours.height)), 1);
        EXPECT_GE(boxPSNR(ours, poppler[i]), kPopplerPSNR);
    }
}

INSTANTIATE_TEST_SUITE_P(SuiteFiles, EndToEndPdfMode, ::testing::ValuesIn(cases()), caseName);

// The named destinations of the suite files lead to the source's pages, none of which the mode
// writes (its pages are new image pages): they are left out, where they came out as null
// destinations (<</D null>> for the dictionary form) that lead nowhere.
TEST(EndToEndPdfModeSuite, NamedDestinationsOfTheSourcePagesAreLeftOut) {
    for (const char* file : {"flate-rgb-smask.pdf", "cjk-chinese-cid-truetype.pdf", "radial-shading.pdf",
                             "shading-type4-function.pdf"}) {
        SCOPED_TRACE(file);
        fx::TempDir dir;
        const std::string source = kSuiteDir + "/" + file, pdf = dir.file("out.pdf");
        std::string log;
        // Status 3: warnings (shading-type4-function repeats keys).
        ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + source + " " + dir.file("source.pdf"), &log) & ~3, 0)
            << log << " (qpdf comes with scripts/install-deps.sh)";
        ASSERT_NE(fx::readFile(dir.file("source.pdf")).find("/Dests"), std::string::npos) << "the source has some";
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + source + " " + pdf + " res=18", &log), 0) << log;
        log.clear();
        EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log;
        ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + pdf + " " + dir.file("written.pdf"), &log), 0) << log;
        const std::string written = fx::readFile(dir.file("written.pdf"));
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.find("/Dests"), std::string::npos);
        EXPECT_EQ(written.find("/D null"), std::string::npos);
    }
}

}  // namespace
}  // namespace tooltest
