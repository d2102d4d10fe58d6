// End to end: the probe jobs of tests/pcl5/make_pcl5.py, one construct of
// real drivers each, checked by their pixels or their page count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

struct Rgb {
    int r, g, b;
};

// A page as RGB, with its ink (any sample below half) and its box.
struct Page {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool ink(uint32_t x, uint32_t y) const {
        const Rgb c = at(x, y);
        return c.r < 128 || c.g < 128 || c.b < 128;
    }
    // Ink within [x0, x1) x [y0, y1): its count and box.
    size_t box(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t b[4]) const {
        size_t n = 0;
        b[0] = width, b[1] = height, b[2] = 0, b[3] = 0;
        for (uint32_t y = y0; y < std::min(y1, height); ++y)
            for (uint32_t x = x0; x < std::min(x1, width); ++x) {
                if (!ink(x, y)) continue;
                ++n;
                b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
                b[2] = std::max(b[2], x + 1), b[3] = std::max(b[3], y + 1);
            }
        return n;
    }
};

// Renders a probe job; the pages it gave, or none with the log in *log.
std::vector<Page> render(const std::string& job, const std::string& res, int* rc = nullptr, std::string* log = nullptr) {
    fx::TempDir dir;
    std::string text;
    const int code = fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + std::string(ORVO_PCL5_JOBS) + "/" + job +
                                 ".pcl " + dir.path() + "/p-%u.png res=" + res,
                             &text);
    if (rc) *rc = code;
    if (log) *log = text;
    std::vector<Page> pages;
    for (int n = 1; std::ifstream(dir.file("p-" + std::to_string(n) + ".png")); ++n) {
        CDecodedImage image = decodePNGExpanded(dir.file("p-" + std::to_string(n) + ".png"));
        Page p;
        if (!image.ok || image.channels < 3) return {};
        p.width = image.width, p.height = image.height;
        for (size_t i = 0; i < image.samples.size(); i += image.channels)
            for (uint32_t c = 0; c < 3; ++c) p.rgb.push_back(uint8_t(image.samples[i + c]));
        pages.push_back(std::move(p));
    }
    return pages;
}

// Labels, symbols and CP under SC: once error 124 for the whole plot.
TEST(EndToEndPcl5Probes, LabelsUnderUserScalingAreDrawn) {
    for (const char* job : {"scaledlabel", "scaledsymbol"}) {
        SCOPED_TRACE(job);
        int rc = -1;
        std::string log;
        std::vector<Page> pages = render(job, "100", &rc, &log);
        ASSERT_EQ(rc, 0) << log;
        ASSERT_EQ(pages.size(), 1u);
        const Page& p = pages[0];
        uint32_t b[4];
        ASSERT_GT(p.box(0, 0, p.width, p.height, b), 100u);
        const uint32_t w = b[2] - b[0], h = b[3] - b[1];
        uint32_t l[4];
        if (std::string(job) == "scaledlabel") {
            // The line runs from (10, 10) to (90, 90); "Hello" starts at (20, 50), clear of it.
            EXPECT_GT(p.box(b[0] + w / 10, b[1] + h * 35 / 100, b[0] + w * 4 / 10, b[1] + h * 55 / 100, l), 30u);
        } else {
            // Stars at (20, 20) and (40, 40); after CP two columns "AB" starts right of (60, 20).
            EXPECT_GT(p.box(b[0] + w * 8 / 10, b[1], b[2], b[3], l), 30u);
        }
    }
}

// Planes of ESC * b # V under the simple RGB and CMY palettes are one
// 3-bit row: 16 x 16 pixels at 75 dpi, left half red, right half blue.
TEST(EndToEndPcl5Probes, PlanarRastersUnderTheSimpleColourPalettes) {
    for (const char* job : {"planarrgb", "planarcmy"}) {
        SCOPED_TRACE(job);
        std::vector<Page> pages = render(job, "300");
        ASSERT_EQ(pages.size(), 1u);
        const Page& p = pages[0];
        uint32_t b[4];
        p.box(0, 0, p.width, p.height, b);
        EXPECT_NEAR(double(b[2] - b[0]), 64, 1);
        EXPECT_NEAR(double(b[3] - b[1]), 64, 1);
        for (uint32_t y = b[1] + 2; y + 2 < b[3]; y += 8) {
            const Rgb left = p.at(b[0] + 16, y), right = p.at(b[0] + 48, y);
            EXPECT_TRUE(left.r > 200 && left.g < 50 && left.b < 50) << left.r << "," << left.g << "," << left.b;
            EXPECT_TRUE(right.r < 50 && right.g < 50 && right.b > 200) << right.r << "," << right.g << "," << right.b;
        }
    }
}

// Zero-length dashes are dots: LT1 and LT-1 (a dot every 10 mm), LT4 (a
// dash and a dot) and UL 0,50,0,50 (two dots), along 6 inches each.
TEST(EndToEndPcl5Probes, ZeroLengthDashesAreDots) {
    std::vector<Page> pages = render("dotted", "100");
    ASSERT_EQ(pages.size(), 1u);
    const Page& p = pages[0];
    // The rows of ink, from the top: UL, LT4, LT-1, LT1.
    std::vector<uint32_t> centres;
    for (uint32_t y = 0; y < p.height;) {
        uint32_t b[4];
        if (p.box(0, y, p.width, y + 1, b) == 0) {
            ++y;
            continue;
        }
        uint32_t end = y;
        while (end < p.height && p.box(0, end, p.width, end + 1, b) > 0) ++end;
        centres.push_back((y + end) / 2);
        y = end;
    }
    ASSERT_EQ(centres.size(), 4u);
    const size_t least[4] = {28, 28, 14, 14};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        size_t runs = 0;
        for (uint32_t x = 0; x < p.width; ++x)
            if (p.ink(x, centres[k]) && (x == 0 || !p.ink(x - 1, centres[k]))) ++runs;
        EXPECT_GE(runs, least[k]);
        EXPECT_LE(runs, 34u);
    }
}

// Semicircles whose end is opposite their start sweep 180 degrees wherever
// they are drawn: three of radius 500, two up and one down.
TEST(EndToEndPcl5Probes, SemicirclesAreEqualWhereverDrawn) {
    std::vector<Page> pages = render("semicircles", "100");
    ASSERT_EQ(pages.size(), 1u);
    const Page& p = pages[0];
    uint32_t b[4];
    p.box(0, 0, p.width, p.height, b);
    const uint32_t w = b[2] - b[0];
    // 1000 plotter units of 5000 across.
    const uint32_t columns[3] = {b[0], b[0] + w * 4 / 10, b[0] + w * 8 / 10};
    for (uint32_t x0 : columns) {
        uint32_t c[4];
        ASSERT_GT(p.box(x0, 0, x0 + w / 5 + 2, p.height, c), 0u);
        SCOPED_TRACE(x0);
        EXPECT_NEAR(double(c[2] - c[0]), 1000 * 100 / 1016.0, 2);
        EXPECT_NEAR(double(c[3] - c[1]), 500 * 100 / 1016.0, 2);
    }
}

// ESC & l 0 H between two lines of text ends the first page.
TEST(EndToEndPcl5Probes, APaperSourceCommandEndsTheMarkedPage) {
    std::vector<Page> pages = render("papersource", "50");
    ASSERT_EQ(pages.size(), 2u);
    for (const Page& p : pages) {
        uint32_t b[4];
        EXPECT_GT(p.box(0, 0, p.width, p.height, b), 20u);
    }
}

}  // namespace
}  // namespace tooltest
