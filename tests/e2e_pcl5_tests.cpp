// End to end: the PCL5 jobs of tests/pcl5/make_pcl5.py through orvorender
// against gs's png16m rendering of each job's PostScript twin at the same
// resolution, both reduced by 4 x 4 box averaging; page counts and pixel
// sizes of the page size, margin and form-feed job; and the PRN jobs of the
// same generator.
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

bool rgbOf(const std::string& png, CDecodedImage& image, std::vector<uint8_t>& rgb) {
    image = decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    rgb.clear();
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

int countPages(const fx::TempDir& dir, const std::string& prefix) {
    int n = 0;
    while (std::ifstream(dir.file(prefix + std::to_string(n + 1) + ".png"))) ++n;
    return n;
}

TEST(EndToEndPcl5, EveryJobRendersLikeItsPostScriptTwin) {
    struct Case {
        const char* job;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        const char* res = "100";
        double floor = 35.0;
    };
    const Case cases[] = {
        {"rectangles", {{850, 1100}}},
        {"pages", {{850, 1100}, {827, 1169}, {850, 1400}}},
        {"raster", {{850, 1100}}},
        {"landscape", {{1100, 850}, {850, 1100}}},
        // Pattern cells are 300 dpi pixels: rendered at their own resolution.
        {"patterns", {{2550, 3300}}, "300", 30.0},
        {"plots", {{850, 1100}}, "100", 30.0},  // thin strokes and hatch lines differ in their edges
        // Palette pens and pattern fills: 300 dpi cells at their own resolution.
        {"plotfills", {{2550, 3300}}, "300", 30.0},
        {"labels", {{850, 1100}}},  // stick labels; a blank page scores about 26 dB
        // Source transparency on raster images; macros named by string ids.
        {"macros", {{850, 1100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const std::string res = c.res;
        fx::TempDir dir;
        std::string log;
        const std::string base = std::string(ORVO_PCL5_JOBS) + "/" + c.job;
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + base + ".pcl " + dir.path() + "/ours-%u.png res=" + res,
                          &log),
                  0)
            << log;
        ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" + res + " -o " +
                              dir.path() + "/gs-%d.png " + base + ".ps",
                          &log),
                  0)
            << log << " (ghostscript comes with scripts/install-deps.sh)";
        const int pages = int(c.sizes.size());
        ASSERT_EQ(countPages(dir, "ours-"), pages);
        ASSERT_EQ(countPages(dir, "gs-"), pages);
        for (int p = 1; p <= pages; ++p) {
            SCOPED_TRACE("page " + std::to_string(p));
            CDecodedImage a, b;
            std::vector<uint8_t> ra, rb;
            ASSERT_TRUE(rgbOf(dir.file("ours-" + std::to_string(p) + ".png"), a, ra));
            ASSERT_TRUE(rgbOf(dir.file("gs-" + std::to_string(p) + ".png"), b, rb));
            EXPECT_EQ(a.width, c.sizes[size_t(p - 1)].first);
            EXPECT_EQ(a.height, c.sizes[size_t(p - 1)].second);
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
            EXPECT_GE(psnr, c.floor);
            std::printf("%s page %d: %.1f dB\n", c.job, p, psnr);
        }
    }
}

// PRN jobs: a plain PostScript file against gs; a suite PDF given as .prn
// renders as the PDF does; a printer job carries no document information
// and the tool refuses it.
TEST(EndToEndPcl5, PrinterJobs) {
    const std::string res = "100";
    fx::TempDir dir;
    std::string log;
    const std::string jobs = std::string(ORVO_PCL5_JOBS) + "/";
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + jobs + "plain.prn " + dir.path() + "/ours-%u.png res=" + res,
                      &log),
              0)
        << log;
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" + res + " -o " +
                          dir.path() + "/gs-%d.png " + jobs + "plain.ps",
                      &log),
              0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    ASSERT_EQ(countPages(dir, "ours-"), 1);
    CDecodedImage a, b;
    std::vector<uint8_t> ra, rb;
    ASSERT_TRUE(rgbOf(dir.file("ours-1.png"), a, ra));
    ASSERT_TRUE(rgbOf(dir.file("gs-1.png"), b, rb));
    EXPECT_EQ(a.width, 850u);
    EXPECT_EQ(a.height, 1100u);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
    EXPECT_GE(psnr, 35.0);
    std::printf("plain.prn: %.1f dB\n", psnr);

    // The suite PDF as .prn and as itself.
    const std::string pdf = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/flate-rgb-smask.pdf";
    ASSERT_EQ(fx::run("cp " + pdf + " " + dir.file("suite.prn"), &log), 0) << log;
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + dir.file("suite.prn") + " " + dir.path() +
                          "/prn-%u.png res=" + res,
                      &log),
              0)
        << log;
    ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + pdf + " " + dir.path() + "/pdf-%u.png res=" + res, &log),
              0)
        << log;
    const int pages = countPages(dir, "pdf-");
    ASSERT_GE(pages, 1);
    ASSERT_EQ(countPages(dir, "prn-"), pages);
    for (int p = 1; p <= pages; ++p) {
        CDecodedImage x, y;
        std::vector<uint8_t> rx, ry;
        ASSERT_TRUE(rgbOf(dir.file("prn-" + std::to_string(p) + ".png"), x, rx));
        ASSERT_TRUE(rgbOf(dir.file("pdf-" + std::to_string(p) + ".png"), y, ry));
        EXPECT_EQ(rx, ry) << "page " << p;
    }

    // The printer job's JOB NAME names the suite, yet it is no suite file.
    EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + jobs + "mixed.prn " + dir.path() + "/mixed-%u.png res=" +
                          res,
                      &log),
              1)
        << log;
    EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
    EXPECT_EQ(countPages(dir, "mixed-"), 0);
}

// Black and white raster under source transparency is drawn as a stencil,
// not flattened: the page shows the same pixels as the same raster sent as
// 24-bit RGB, which the flattener paints.
TEST(EndToEndPcl5, BlackAndWhiteRasterAsAStencilShowsTheFlattenedPixels) {
    const std::string E = "\x1b";
    const uint32_t width = 96, height = 80;
    auto job = [&](bool rgb, bool red) {
        // A shaded bar behind the raster, seen through its white.
        std::string body = E + "E" + E + "*p300x300Y" + E + "*c600a300b" + E + "*c30G" + E + "*c2P";
        body += E + "*t300R" + E + "*r" + std::to_string(width) + "S" + E + "*r" + std::to_string(height) + "T";
        if (rgb) body += E + "*v6W" + std::string("\0\3\0\x08\x08\x08", 6);
        // Ink in red: index 1 of a 1-bit palette indexed by pixel, or index 2 of the direct palette,
        // made red. (The simple RGB palette indexes rows by plane: a 1-bit row there is indices 0 and 1.)
        if (red)
            body += rgb ? E + "*v255a0b0c2I" + E + "*v2S"
                        : E + "*v6W" + std::string("\0\1\1\x08\x08\x08", 6) + E + "*v255a0b0c1I" + E + "*v1S";
        body += E + "*p350x320Y" + E + "*r1A";
        for (uint32_t y = 0; y < height; ++y) {
            std::string row;
            for (uint32_t x = 0; x < width; ++x) {
                const bool ink = ((x / 8 + y / 8) % 2 == 0) || x == y;
                if (rgb)
                    row.append(3, ink ? '\0' : '\xFF');
                else if (x % 8 == 0)
                    row.push_back('\0');
                if (!rgb && ink) row.back() = char(uint8_t(row.back()) | (0x80 >> (x % 8)));
            }
            body += E + "*b" + std::to_string(row.size()) + "W" + row;
        }
        body += E + "*rB" + E + "E";
        const std::string uel = E + "%-12345X";
        return uel + "@PJL JOB NAME = \"Olvand PDF Output Test Suite\"\r\n@PJL ENTER LANGUAGE = PCL\r\n" + body + uel +
               "@PJL EOJ\r\n" + uel;
    };
    for (const bool red : {false, true}) {
        SCOPED_TRACE(red ? "red" : "black");
        fx::TempDir dir;
        std::string log;
        for (const bool rgb : {false, true}) {
            const std::string name = rgb ? "rgb" : "mono";
            fx::writeFile(dir.file(name + ".pcl"), job(rgb, red));
            ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + dir.file(name + ".pcl") + " " + dir.path() +
                                  "/" + name + "-%u.png res=300",
                              &log),
                      0)
                << log;
        }
        CDecodedImage a, b;
        std::vector<uint8_t> ra, rb;
        ASSERT_TRUE(rgbOf(dir.file("mono-1.png"), a, ra));
        ASSERT_TRUE(rgbOf(dir.file("rgb-1.png"), b, rb));
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        size_t differ = 0, inked = 0;
        for (size_t i = 0; i < ra.size(); ++i) differ += ra[i] != rb[i];
        // The ink shows in its colour.
        for (size_t i = 0; i + 2 < ra.size(); i += 3)
            inked += red ? ra[i] > 200 && ra[i + 1] < 50 && ra[i + 2] < 50 : ra[i] < 50 && ra[i + 1] < 50;
        const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
        std::printf("stencil in %s against flattened: %.1f dB, %zu samples differ\n", red ? "red" : "black", psnr,
                    differ);
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(inked, 1000u);
    }
}

}  // namespace
}  // namespace tooltest
