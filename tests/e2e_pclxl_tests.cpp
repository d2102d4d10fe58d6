// End to end: the PCL XL jobs of tests/pclxl/make_pxl.py through orvorender
// against gs's png16m rendering of each job's PostScript twin at the same
// resolution, both reduced by 4 x 4 box averaging.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

// Flattens a decoded PNG into tightly packed RGB triples, the layout the pixel indexing and the
// PSNR call below rely on. An image that fails to decode or has fewer than three channels gives
// false and leaves rgb as it was; image is overwritten either way, so its width and height
// describe the triples only after true.
bool rgbOf(const std::string& png, CDecodedImage& image, std::vector<uint8_t>& rgb) {
    image = decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    rgb.clear();
    // Stepping by the channel count drops whatever follows the third channel: with four channels,
    // samples 0 to 2 and 4 to 6 are kept, 3 and 7 skipped.
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

// Probes prefix1.png, prefix2.png and so on, and stops at the first number that does not open.
// Pages 1 and 3 without a 2 therefore count as 1, and no page at all as 0.
int countPages(const fx::TempDir& dir, const std::string& prefix) {
    int n = 0;
    while (std::ifstream(dir.file(prefix + std::to_string(n + 1) + ".png"))) ++n;
    return n;
}

TEST(EndToEndPclXl, EveryJobRendersLikeItsPostScriptTwin) {
    struct Case {
        const char* job;
        int pages;
    };
    const Case cases[] = {{"rectangles", 1}, {"paths", 1}, {"paths-high-byte-first", 1}, {"two-sessions", 2}, {"vector", 1},
                          {"streams", 1}, {"images", 1}, {"bitmapfont", 1}, {"residentfonts", 1}, {"truetypefont", 1}, {"raster-pattern", 1},
                          // Shapes with both a pen and a brush: the fill, then the outline.
                          {"outlined", 1}};
    const std::string res = "100";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        // Each job needs its own directory: page 2 of "two-sessions" left in a shared one would
        // make the one-page jobs after it count 2.
        fx::TempDir dir;
        std::string log;
        const std::string base = std::string(ORVO_PXL_JOBS) + "/" + c.job;
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + base + ".pxl " + dir.path() + "/ours-%u.png res=" + res,
                          &log),
                  0)
            << log;
        // The reference is the job's .pdf where one exists beside it, otherwise its .ps.
        ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" + res + " -o " +
                              dir.path() + "/gs-%d.png " + base + (std::ifstream(base + ".pdf") ? ".pdf" : ".ps"),
                          &log),
                  0)
            << log << " (ghostscript comes with scripts/install-deps.sh)";
        // Exact counts on both sides catch surplus pages, which the loop below would never open.
        ASSERT_EQ(countPages(dir, "ours-"), c.pages);
        ASSERT_EQ(countPages(dir, "gs-"), c.pages);
        for (int p = 1; p <= c.pages; ++p) {
            SCOPED_TRACE("page " + std::to_string(p));
            CDecodedImage a, b;
            std::vector<uint8_t> ra, rb;
            ASSERT_TRUE(rgbOf(dir.file("ours-" + std::to_string(p) + ".png"), a, ra));
            ASSERT_TRUE(rgbOf(dir.file("gs-" + std::to_string(p) + ".png"), b, rb));
            // The comparison takes one width and height for both buffers, so unequal sizes have to
            // end the test first.
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
            EXPECT_GE(psnr, 30.0);
            std::printf("%s page %d: %.1f dB\n", c.job, p, psnr);
        }
    }
}

// A job cut inside page 3: pages 1 and 2 are written, then the failure of
// page 3 ends the run with its error.
TEST(EndToEndPclXl, AJobCutShortKeepsThePagesBeforeTheCut) {
    fx::TempDir dir;
    std::string log;
    const int rc = fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + std::string(ORVO_PXL_JOBS) + "/cut.pxl " +
                               dir.path() + "/ours-%u.png res=50",
                           &log);
    // A non-fatal check, so a wrong status still lets the surviving pages be examined.
    EXPECT_EQ(rc, 123) << log;
    EXPECT_NE(log.find("Unexpected EOF"), std::string::npos) << log;
    EXPECT_EQ(countPages(dir, "ours-"), 2);
    for (int p = 1; p <= 2; ++p) {
        CDecodedImage image;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(rgbOf(dir.file("ours-" + std::to_string(p) + ".png"), image, rgb));
        // The grey box (96,96)-(288,288) at 96 units an inch.
        const uint8_t* inside = &rgb[(size_t(100) * image.width + 100) * 3];
        // At 50 dpi the box runs from pixel 96 * 50 / 96 = 50 to 288 * 50 / 96 = 150 both ways,
        // which puts (100,100) at its centre.
        EXPECT_NEAR(inside[0], 128, 2) << "page " << p;
    }
}

TEST(EndToEndPclXl, RasterOperationsGiveTheColoursOfTheirTruthTables) {
    fx::TempDir dir;
    std::string log;
    const std::string base = std::string(ORVO_PXL_JOBS) + "/rops";
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + base + ".pxl " + dir.path() + "/ours-%u.png res=96", &log),
              0)
        << log;
    CDecodedImage image;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(rgbOf(dir.file("ours-1.png"), image, rgb));
    // 816 pixels at 96 dpi is a page 8.5 inches wide; the listed points are pixel positions and
    // hold only at this resolution.
    ASSERT_EQ(image.width, 816u);
    std::ifstream expected(base + ".txt");
    int points = 0;
    uint32_t x, y, r, g, b;
    // Each record is a position and its expected colour; reading ends at the end of the list or at
    // the first field that is not a number.
    while (expected >> x >> y >> r >> g >> b) {
        SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
        ASSERT_LT(y, image.height);
        const uint8_t* got = &rgb[(size_t(y) * image.width + x) * 3];
        EXPECT_NEAR(got[0], r, 2);
        EXPECT_NEAR(got[1], g, 2);
        EXPECT_NEAR(got[2], b, 2);
        ++points;
    }
    // Without this count, a list that is absent or breaks off early would pass with few or no
    // points compared.
    EXPECT_EQ(points, 22);
}

}  // namespace
}  // namespace tooltest
