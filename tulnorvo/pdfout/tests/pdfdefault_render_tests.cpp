// Every suite file written with default options, its pages drawn by the open
// renderers against the tool's own GPU render of the source pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pdfoutput.h"
#include "suitefiles.h"
#include "suitepages.h"

namespace TulnOrvo::test {
namespace {

class PDFDefaultOutputSuiteTest : public SuitePagesTest {};

// Every suite file written with default options passes qpdf --check, and each of its pages drawn
// by pdftoppm, gs and mutool draw at 72 dpi is within 28 dB (after a 4 x 4 box average) of the
// tool's GPU render of the source page, or within the floor of a rule naming the cause. Every
// figure is printed beside the peer's own page of the source against the tool's.
TEST_F(PDFDefaultOutputSuiteTest, EveryPageThroughThePeersLikeTheToolsRenderOfTheSource) {
    // Pages a peer draws further than 28 dB from the tool's page, measured: each rule names its
    // pages, a floor below the least figure measured, and its cause, of two kinds.
    //   kAsOnTheSource: the peer draws the source page as far from the tool, so the written page
    //     must come within 1 dB of that figure;
    //   kOwnCause: a difference the written file brings, named.
    enum Kind { kAsOnTheSource, kOwnCause };
    struct Exception {
        const char* file;
        std::vector<std::string> peers;  // empty: every peer
        std::vector<int> pages;          // empty: every page
        double floor;
        Kind kind;
        const char* cause;
    };
    const std::vector<Exception> kBelow28 = {
        {"cjk-japanese-cid-cff-spot.pdf", {"pdftoppm"}, {5}, 23.5, kAsOnTheSource,
         "pdftoppm converts the full-page spot colour's CMYK alternate otherwise than the tool"},
        {"cjk-japanese-cid-cff-spot.pdf", {"mutool"}, {5}, 15.0, kOwnCause,
         "mutool, without colour management here, draws the kept full-page spot colour's CMYK alternate by formula "
         "(the source page it cannot draw: too many separations)"},
        {"cmyk-image-richmedia.pdf", {"pdftoppm", "mutool"}, {1}, 14.0, kAsOnTheSource,
         "the peers draw the RichMedia annotation's appearance, the tool draws a page without its annotations"},
        {"icc-indexed-image.pdf", {"pdftoppm"}, {1}, 23.0, kAsOnTheSource,
         "pdftoppm smooths the 300 ppi image down to 72 dpi (its Interpolate flag), the tool samples it"},
        {"icc-indexed-image.pdf", {"mutool"}, {1}, 25.0, kAsOnTheSource,
         "mutool smooths the 300 ppi image down to 72 dpi, the tool samples it"},
        {"incremental-linearized.pdf", {"pdftoppm"}, {}, 22.0, kAsOnTheSource,
         "hairline width: pdftoppm draws the tables' zero-width rules wider than the tool"},
        {"poster-icc-cmyk-smask-rtl.pdf", {"pdftoppm"}, {1}, 26.0, kAsOnTheSource,
         "pdftoppm converts the ICC-based CMYK image a little otherwise than the tool"},
        {"poster-icc-cmyk-smask-rtl.pdf", {"mutool"}, {1}, 24.0, kAsOnTheSource,
         "mutool, without colour management here, converts the ICC-based CMYK image by formula"},
        {"shading-type4-function.pdf", {"pdftoppm"}, {1, 4}, 25.5, kAsOnTheSource,
         "pdftoppm draws the shadings of these pages a little otherwise than the tool"},
        {"shading-type4-function.pdf", {"mutool"}, {1, 2, 3, 4}, 19.0, kAsOnTheSource,
         "mutool draws the shadings, without colour management here, in colours of its own"},
        {"smask-group-shading.pdf", {"mutool"}, {1}, 19.5, kAsOnTheSource,
         "mutool draws the group's green brighter than the tool"},
        {"std14-helvetica-symbol.pdf", {"pdftoppm"}, {1}, 26.0, kAsOnTheSource,
         "pixel placement: pdftoppm puts the chart's frame lines and bar edges a pixel from the tool's"},
        {"truetype-vector-figure.pdf", {"gs"}, {1}, 24.5, kAsOnTheSource,
         "hatching width: the figure's thin lines, which the tool draws wider than gs"},
    };
    auto ruleOf = [&](const std::string& file, const std::string& peer, int page) -> const Exception* {
        auto in = [](const auto& list, const auto& value) {
            return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
        };
        for (const Exception& e : kBelow28)
            if (file == e.file && in(e.peers, peer) && in(e.pages, page)) return &e;
        return nullptr;
    };
    const std::string suite = ORVO_TESTFILES "/pdf-suite/";
    const std::vector<std::string> files = KPL::test::pdfFileNames(suite);
    ASSERT_EQ(files.size(), 20u);
    std::set<const Exception*> needed;
    size_t compared = 0;
    std::string lowPages;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::vector<Raster> toolSource = toolPages(suite + name);
        ASSERT_FALSE(toolSource.empty());
        KPL::shared_ptr<IDocumentAssembly> a = IInput::create(root, eFormatPDF, nullptr)->open(suite + name);
        ASSERT_TRUE(a);
        const std::string path = scratch.sub("default-" + name);
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { CPDFOutput::create(root, nullptr)->writeAssemblyToFile(a, std::string_view(path)); },
                              &text),
                  0)
            << text;
        std::string log;
        EXPECT_EQ(run("qpdf --check '" + path + "'", &log), 0) << log;
        std::string pagesText;
        run("pdfinfo '" + path + "' | awk '/^Pages:/ {print $2}'", &pagesText);
        const int pages = std::max(0, std::min(200, std::atoi(pagesText.c_str())));
        EXPECT_EQ(size_t(pages), toolSource.size());
        for (const char* tool : {"pdftoppm", "gs", "mutool"}) {
            const std::vector<Raster> own =
                renderPages(tool, suite + name, scratch.sub(std::string("source-") + tool), int(toolSource.size()));
            const std::vector<Raster> after = renderPages(tool, path, scratch.sub(std::string("out-") + tool), pages);
            for (int page = 0; page < pages && page < int(toolSource.size()); ++page) {
                const std::string key = name + " " + tool + " " + std::to_string(page + 1);
                const double psnr = commonAreaPsnr(after[size_t(page)], toolSource[size_t(page)]);
                const double ownPsnr = commonAreaPsnr(own[size_t(page)], toolSource[size_t(page)]);
                char figure[48];
                std::snprintf(figure, sizeof figure, ": %.1f dB\n", psnr);
                std::printf("%s: %.1f dB, the peer's page of the source %.1f dB\n", key.c_str(), psnr, ownPsnr);
                ++compared;
                if (psnr >= 28.0) continue;
                const Exception* rule = ruleOf(name, tool, page + 1);
                if (!rule) {
                    lowPages += key + figure;
                    continue;
                }
                needed.insert(rule);
                if (psnr < rule->floor) lowPages += key + figure;
                if (rule->kind == kAsOnTheSource && psnr < ownPsnr - 1.0)
                    lowPages += key + figure + "  more than 1 dB below the peer's page of the source\n";
            }
        }
        std::remove(path.c_str());
    }
    EXPECT_EQ(lowPages, "") << "pages below 28 dB and outside the table, or below their rule's floor";
    for (const Exception& e : kBelow28)
        EXPECT_TRUE(needed.count(&e)) << e.file << " (" << e.cause << ") has no page below 28 dB";
    EXPECT_EQ(compared, 3u * 67u);  // every page of the suite's 20 files
}

}  // namespace
}  // namespace TulnOrvo::test
