// End to end: the PostScript and EPS jobs of tests/ps/make_ps.py through
// orvorender (distilled to PDF, then rendered) against gs's png16m rendering
// of the same PostScript, both reduced by 4 x 4 box averaging; the tool's
// suite check on the distilled document information; EPS trimming; the
// suite's PDF files converted to PostScript by pdftops.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "psinput.h"
#include "tulnorvo.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const std::string kFixtures = ORVO_PS_FIXTURES;

struct Facts {
    std::string file;
    int pages = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // points
};

std::vector<Facts> readFacts() {
    std::ifstream in(kFixtures + "/facts.txt");
    std::vector<Facts> all;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Facts f;
        if (!(words >> f.file >> f.pages)) continue;
        std::string size;
        while (words >> size) {
            const size_t x = size.find('x');
            f.sizes.emplace_back(uint32_t(std::stoul(size.substr(0, x))), uint32_t(std::stoul(size.substr(x + 1))));
        }
        all.push_back(f);
    }
    return all;
}

// The RGB samples of a PNG (alpha, when there is one, dropped).
bool rgbOf(const std::string& png, CDecodedImage& image, std::vector<uint8_t>& rgb) {
    image = decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    rgb.clear();
    rgb.reserve(size_t(image.width) * image.height * 3);
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

int countFiles(const fx::TempDir& dir, const std::string& pattern, int limit = 1000) {
    int n = 0;
    for (int p = 1; p <= limit; ++p) {
        char name[256];
        std::snprintf(name, sizeof name, pattern.c_str(), p);
        std::ifstream f(dir.file(name));
        if (!f) break;
        ++n;
    }
    return n;
}

// Renders the job with the tool and with gs at the resolution; every page
// of both must exist, have the same size and be at least minimum dB apart.
// With pixels off only the page counts are compared. The tool draws without
// anti-aliasing unless asked; gs's pages are anti-aliased, so both are.
void compareWithGs(const std::string& job, int dpi, double minimum, int expectedPages,
                   const std::vector<std::pair<uint32_t, uint32_t>>& sizes, const std::string& gsOptions = "",
                   bool pixels = true) {
    fx::TempDir dir;
    std::string log;
    const std::string res = std::to_string(dpi);
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + job + " " + dir.path() + "/ours-%u.png res=" + res + " aafactor=4",
                      &log),
              0)
        << log;
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -dTextAlphaBits=4 " +
                          gsOptions + " -r" + res + " -o " + dir.path() + "/gs-%d.png " + job,
                      &log),
              0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    const int ours = countFiles(dir, "ours-%d.png"), theirs = countFiles(dir, "gs-%d.png");
    if (expectedPages > 0) EXPECT_EQ(ours, expectedPages);
    ASSERT_EQ(ours, theirs);
    ASSERT_GT(ours, 0);
    for (int p = 1; pixels && p <= ours; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        CDecodedImage a, b;
        std::vector<uint8_t> ra, rb;
        ASSERT_TRUE(rgbOf(dir.file("ours-" + std::to_string(p) + ".png"), a, ra));
        ASSERT_TRUE(rgbOf(dir.file("gs-" + std::to_string(p) + ".png"), b, rb));
        if (size_t(p) <= sizes.size()) {
            EXPECT_EQ(a.width, (sizes[size_t(p) - 1].first * uint32_t(dpi) + 36) / 72);
            EXPECT_EQ(a.height, (sizes[size_t(p) - 1].second * uint32_t(dpi) + 36) / 72);
        }
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
        EXPECT_GE(psnr, minimum);
        std::printf("%s page %d: %.1f dB\n", job.c_str(), p, psnr);
    }
}

}  // namespace

TEST(EndToEndPostScript, EveryFixturePageRendersLikeGs) {
    const std::vector<Facts> facts = readFacts();
    ASSERT_GE(facts.size(), 6u);
    for (const Facts& f : facts) {
        SCOPED_TRACE(f.file);
        // At 150 dpi the fixture's 20-point step is 41.67 pixels: gs rounds a tiling step to whole
        // pixels (its cells are 21 pixels, 42 apart) while the tool places every tile at its exact
        // step, so the columns drift up to two pixels apart across the fill (19.6 dB). Where the
        // step is whole pixels both agree (the test below); a dropped pattern gives about 8.5.
        const double floor = f.file == "tiling.ps" ? 18.0 : 30.0;
        compareWithGs(kFixtures + "/" + f.file, 150, floor, f.pages, f.sizes);
    }
}

TEST(EndToEndPostScript, TilingPatternsRenderLikeGsWhereTheirStepIsWholePixels) {
    // 20 points is 20 pixels at 72 dpi and 40 at 144 dpi.
    for (const int dpi : {72, 144}) {
        SCOPED_TRACE(dpi);
        compareWithGs(kFixtures + "/tiling.ps", dpi, 30.0, 1, {{150, 200}});
    }
}

TEST(EndToEndPostScript, AJobWithoutTheSuiteInItsDocumentInformationIsRefused) {
    fx::TempDir dir;
    std::string log;
    // Its DSC title names the suite; its distilled PDF's Title and Subject do not.
    EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kFixtures + "/case-no-docinfo.ps " + dir.path() +
                          "/out-%u.png res=72",
                      &log),
              1)
        << log;
    EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
    EXPECT_EQ(countFiles(dir, "out-%d.png"), 0);
}

// The PDF the PostScript input distils of a job, written to a file.
void distilToFile(const std::string& job, const std::string& pdf, bool eps) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    KPL::shared_ptr<TulnOrvo::IDistiller> distiller = TulnOrvo::CDistiller::create(root);
    TulnOrvo::CPSInput::configureDistiller(*distiller, eps, false, nullptr);
    distiller->distill(KPL::IInputStream::createFromFile(root.get(), job), KPL::IOutputStream::createToFile(root.get(), pdf, 0),
                       nullptr);
}

TEST(EndToEndPostScript, DistilledTilingPatternsRenderInGsLikeTheSource) {
    // gs on the distilled file against gs on the job: the pattern objects and their fills.
    fx::TempDir dir;
    const std::string job = kFixtures + "/tiling.ps", pdf = dir.file("tiling.pdf");
    try {
        distilToFile(job, pdf, false);
    } catch (const KPL::IKPLError& e) {
        FAIL() << e.what();
    }
    EXPECT_NE(fx::readFile(pdf).find("/PatternType 1"), std::string::npos);
    std::string log;
    for (const auto& [source, out] : {std::pair<std::string, std::string>{pdf, "pdf.png"}, {job, "ps.png"}})
        ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r150 -o " +
                              dir.file(out) + " " + source,
                          &log),
                  0)
            << log;
    CDecodedImage a, b;
    std::vector<uint8_t> ra, rb;
    ASSERT_TRUE(rgbOf(dir.file("pdf.png"), a, ra));
    ASSERT_TRUE(rgbOf(dir.file("ps.png"), b, rb));
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_GE(orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3), 40.0);
}

TEST(EndToEndPostScript, DistilledFilesAreSoundPdf16WithUncompressedPagesAndViewerPreferences) {
    std::vector<Facts> facts = readFacts();
    facts.push_back({"case-eps.eps", 1, {}});
    for (const Facts& f : facts) {
        SCOPED_TRACE(f.file);
        fx::TempDir dir;
        const std::string pdf = dir.file("out.pdf");
        try {
            distilToFile(kFixtures + "/" + f.file, pdf, f.file.find(".eps") != std::string::npos);
        } catch (const KPL::IKPLError& e) {
            FAIL() << e.what();
        }
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";
        const std::string bytes = fx::readFile(pdf);
        EXPECT_EQ(bytes.compare(0, 8, "%PDF-1.6"), 0);
        EXPECT_NE(bytes.find("/ViewerPreferences"), std::string::npos);
        // Every page content is written without a filter: "content:" is
        // followed by lines of "  N G R", one a content stream.
        log.clear();
        ASSERT_EQ(fx::run("qpdf --show-pages " + pdf, &log), 0) << log;
        std::istringstream lines(log);
        std::string line;
        bool inContent = false;
        int contents = 0;
        while (std::getline(lines, line)) {
            if (line.find("content:") != std::string::npos) {
                inContent = true;
                continue;
            }
            const size_t first = line.find_first_not_of(' ');
            if (!inContent || first == std::string::npos || first < 4 || line.size() < 2 ||
                line.compare(line.size() - 2, 2, " R") != 0) {
                inContent = false;
                continue;
            }
            const std::string reference = line.substr(first);
            const std::string object = reference.substr(0, reference.find(' '));
            std::string dict;
            ASSERT_EQ(fx::run("qpdf --show-object=" + object + " " + pdf, &dict), 0) << dict;
            EXPECT_EQ(dict.find("/Filter"), std::string::npos) << object << ": " << dict;
            ++contents;
        }
        EXPECT_GE(contents, f.pages);
        log.clear();
        ASSERT_EQ(fx::run("qpdf --show-npages " + pdf, &log), 0);
        EXPECT_EQ(std::stoi(log), f.pages);
    }
}

// The data of the first page's first content stream.
std::string firstContent(const std::string& pdf) {
    std::string pages;
    if (fx::run("qpdf --show-pages " + pdf, &pages) != 0) return {};
    const size_t at = pages.find("content:");
    if (at == std::string::npos) return {};
    const size_t first = pages.find_first_not_of(" \n", at + 8);
    const std::string object = pages.substr(first, pages.find(' ', first) - first);
    std::string data;
    if (fx::run("qpdf --show-object=" + object + " --filtered-stream-data " + pdf, &data) != 0) return {};
    return data;
}

TEST(EndToEndPostScript, ADosEpsIsDistilledFromItsPostScriptSection) {
    fx::TempDir dir;
    distilToFile(kFixtures + "/case-eps.eps", dir.file("plain.pdf"), true);
    distilToFile(kFixtures + "/case-dos.eps", dir.file("dos.pdf"), true);
    const std::string plain = firstContent(dir.file("plain.pdf"));
    ASSERT_NE(plain.find(" re"), std::string::npos) << plain;
    EXPECT_EQ(firstContent(dir.file("dos.pdf")), plain);
    // As PostScript the header and preview bytes reach the interpreter: an error or pages, never a crash.
    std::string text;
    try {
        distilToFile(kFixtures + "/case-dos.eps", dir.file("asps.pdf"), false);
    } catch (const KPL::IKPLError& e) {
        text = e.what();
    }
    SUCCEED() << text;
}

// An EPS page is its bounding box (the box of a document it embeds is not
// the page's), as gs crops it (gs takes the hi-res box, which the input
// leaves off: the fixture's two are the same box); a job that sets no page
// size is on US Letter.
TEST(EndToEndPostScript, EpsPagesAreTheirBoundingBoxAndPlainJobsLetter) {
    {
        SCOPED_TRACE("EPS");
        // At 144 dpi the page is whole pixels: of a fractional one gs and the tool keep different edges.
        compareWithGs(kFixtures + "/case-eps-offset.eps", 144, 30.0, 1, {{120, 80}}, "-dEPSCrop");
    }
    {
        SCOPED_TRACE("no page size");
        compareWithGs(kFixtures + "/case-no-pagesize.ps", 72, 30.0, 1, {{612, 792}}, "-sPAPERSIZE=letter");
    }
}

// A suite file's page converted by pdftops -eps renders through the EPS input
// like gs renders it cropped to its box.
TEST(EndToEndPostScript, AnEpsConvertedFromASuiteFileRendersLikeGs) {
    const std::string pdf = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/std14-helvetica-symbol.pdf";
    fx::TempDir dir;
    const std::string raw = dir.file("raw.eps"), job = dir.file("job.eps");
    std::string log;
    ASSERT_EQ(fx::run("pdftops -eps -f 1 -l 1 " + pdf + " " + raw, &log), 0)
        << log << " (poppler-utils come with scripts/install-deps.sh)";
    std::string text = fx::readFile(raw);
    ASSERT_NE(text.find("%%BoundingBox:"), std::string::npos);
    const size_t end = text.find("%%EndComments\n");
    ASSERT_NE(end, std::string::npos);
    text.insert(end + 14, "[ /Title (Olvand PDF Output Test Suite: converted) /DOCINFO pdfmark\n");
    fx::writeFile(job, text);
    compareWithGs(job, 72, 28.0, 1, {}, "-dEPSCrop");
}

// Each suite file converted by pdftops and stamped with a DOCINFO mark
// naming the suite renders through the tool like gs renders the same
// PostScript. gs starts on Letter paper, as the distiller does: pdftops's
// prolog keeps the current page size when the page's is within 5 points of
// it, so on A4 paper gs would draw A4 pages a point off their own size. Every
// page must be at least 25 dB from gs's; the floors sit about a decibel under
// what each file measures. The CID fonts of four files reach PostScript as
// composite fonts of the 8/8 mapping over Type 1 and Type 42 descendants.
TEST(EndToEndPostScript, ConvertedSuiteFilesRenderLikeGs) {
    struct Case {
        const char* file;
        double floor;
    };
    const Case cases[] = {
        {"cff-text-dvips.pdf", 35},
        {"cjk-chinese-cid-truetype.pdf", 34.5},
        {"cjk-japanese-cid-cff-spot.pdf", 29},
        {"cmyk-image-richmedia.pdf", 70},
        {"flate-rgb-smask.pdf", 33.5},
        {"icc-indexed-image.pdf", 33},
        {"incremental-linearized.pdf", 30.5},
        {"incremental-quartz.pdf", 33},
        {"jpeg-linearized-unembedded-tt.pdf", 52},
        {"jpeg-two-images.pdf", 30},
        {"poster-icc-cmyk-smask-rtl.pdf", 32.5},
        {"radial-shading.pdf", 37.5},
        {"shading-type4-function.pdf", 30},
        {"smask-group-shading.pdf", 30},
        {"std14-helvetica-symbol.pdf", 28.5},
        {"std14-times-unembedded.pdf", 36.5},
        {"truetype-text-cairo.pdf", 38},
        {"truetype-text-libreoffice.pdf", 32.5},
        {"truetype-vector-figure.pdf", 26.5},
        {"type1-text-objstm.pdf", 35},
    };
    const std::string suite = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite";
    for (const Case& c : cases) {
        const std::string pdf = suite + "/" + c.file;
        SCOPED_TRACE(pdf);
        fx::TempDir dir;
        const std::string raw = dir.file("raw.ps"), job = dir.file("job.ps");
        std::string log;
        ASSERT_EQ(fx::run("pdftops " + pdf + " " + raw, &log), 0) << log << " (poppler-utils come with scripts/install-deps.sh)";
        std::string text = fx::readFile(raw);
        const size_t line = text.find('\n');
        ASSERT_NE(line, std::string::npos);
        text.insert(line + 1, "[ /Title (Olvand PDF Output Test Suite: converted) /DOCINFO pdfmark\n");
        fx::writeFile(job, text);
        std::printf("%s:\n", c.file);
        // The tool renders the first 10 pages of a document.
        compareWithGs(job, 72, c.floor, 0, {}, "-sPAPERSIZE=letter -dLastPage=10");
    }
}

}  // namespace tooltest
