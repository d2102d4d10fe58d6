// End to end: the probe jobs of tests/pcl5/make_pcl5.py, one construct of
// real drivers each, checked by their pixels or their page count.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

// The pages of PNG files <prefix>1.png, <prefix>2.png ... in a folder.
std::vector<Page> pagesOf(const fx::TempDir& dir, const std::string& prefix) {
    std::vector<Page> pages;
    for (int n = 1; std::ifstream(dir.file(prefix + std::to_string(n) + ".png")); ++n) {
        CDecodedImage image = decodePNGExpanded(dir.file(prefix + std::to_string(n) + ".png"));
        Page p;
        if (!image.ok || image.channels < 3) return {};
        p.width = image.width, p.height = image.height;
        for (size_t i = 0; i < image.samples.size(); i += image.channels)
            for (uint32_t c = 0; c < 3; ++c) p.rgb.push_back(uint8_t(image.samples[i + c]));
        pages.push_back(std::move(p));
    }
    return pages;
}

// Renders a job file; the pages it gave, with the exit code and log.
std::vector<Page> renderFile(const std::string& path, const std::string& res, int* rc = nullptr,
                             std::string* log = nullptr) {
    fx::TempDir dir;
    std::string text;
    const int code = fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + path + " " + dir.path() + "/p-%u.png res=" + res,
                             &text);
    if (rc) *rc = code;
    if (log) *log = text;
    return pagesOf(dir, "p-");
}

// Renders a probe job of make_pcl5.py.
std::vector<Page> render(const std::string& job, const std::string& res, int* rc = nullptr, std::string* log = nullptr) {
    return renderFile(std::string(ORVO_PCL5_JOBS) + "/" + job + ".pcl", res, rc, log);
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

// Scaled raster starts: a 16 x 16 image at 75 dpi unscaled, to a destination
// width (the height in the same whole device dots), to a width and a height.
TEST(EndToEndPcl5Probes, ScaledRastersFillTheirDestination) {
    std::vector<Page> pages = render("scaledraster", "300");
    ASSERT_EQ(pages.size(), 3u);
    const uint32_t sizes[3][2] = {{64, 64}, {400, 400}, {200, 100}};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        uint32_t b[4];
        const Page& p = pages[k];
        p.box(0, 0, p.width, p.height, b);
        EXPECT_NEAR(double(b[2] - b[0]), sizes[k][0], 1);
        EXPECT_NEAR(double(b[3] - b[1]), sizes[k][1], 1);
        // Its left edge stays at the cursor: 300 dots into the A4 logical page, itself 71 dots in.
        EXPECT_NEAR(double(b[0]), 371, 2);
    }
}

// Raster resolutions other than 75, 100, 150, 200, 300 and 600 are taken up
// to the next of them, and above 300 or below 0 to 600.
TEST(EndToEndPcl5Probes, RasterResolutionsTakeTheNextUp) {
    std::vector<Page> pages = render("rasterresolution", "300");
    ASSERT_EQ(pages.size(), 4u);
    const double sides[4] = {64, 16, 8, 8};
    for (size_t k = 0; k < 4; ++k) {
        uint32_t b[4];
        pages[k].box(0, 0, pages[k].width, pages[k].height, b);
        EXPECT_NEAR(double(b[2] - b[0]), sides[k], 1) << k;
        EXPECT_NEAR(double(b[3] - b[1]), sides[k], 1) << k;
    }
}

// On a landscape page the default presentation 3 runs raster rows along the
// sheet's width, advancing backwards along the logical x axis; presentation
// 0 keeps them on the logical page. Both start at the cursor.
TEST(EndToEndPcl5Probes, RasterPresentationOnALandscapePage) {
    std::vector<Page> pages = render("presentation", "100");
    ASSERT_EQ(pages.size(), 2u);
    uint32_t turned[4], kept[4];
    pages[0].box(0, 0, pages[0].width, pages[0].height, turned);
    pages[1].box(0, 0, pages[1].width, pages[1].height, kept);
    // 32 x 8 pixels at 75 dpi, half of each row black: 21 x 11 dots at 100 dpi.
    EXPECT_NEAR(double(kept[2] - kept[0]), 21.3, 1.5);
    EXPECT_NEAR(double(kept[3] - kept[1]), 10.7, 1.5);
    EXPECT_NEAR(double(turned[2] - turned[0]), 10.7, 1.5);
    EXPECT_NEAR(double(turned[3] - turned[1]), 21.3, 1.5);
    // The cursor is the top left of the kept image, the top right of the turned one.
    EXPECT_NEAR(double(turned[2]), double(kept[0]), 1.5);
    EXPECT_NEAR(double(turned[1]), double(kept[1]), 1.5);
}

// Rasters keep to the room on the page (100 dpi renders of 75 dpi rasters, A4): one started 32
// columns short of the logical page's right edge (803 dots across the sheet) is cut there though
// the sheet goes on; one started 64 columns short keeps all 64. On a landscape page in presentation
// 3 (drawn upright), of 16 rows started 8 rows from the logical page's left edge (24 dots in) 8 are
// kept: they end at that edge, not in the sheet's margin beyond it.
TEST(EndToEndPcl5Probes, RastersKeepToTheRoomOnThePage) {
    std::vector<Page> pages = render("rasterclip", "100");
    ASSERT_EQ(pages.size(), 3u);
    uint32_t b[4];
    const double sides[3][2] = {{42.7, 21.3}, {85.3, 21.3}, {10.7, 21.3}};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Page& p = pages[k];
        ASSERT_GT(p.box(0, 0, p.width, p.height, b), 100u);
        EXPECT_NEAR(double(b[2] - b[0]), sides[k][0], 2);
        EXPECT_NEAR(double(b[3] - b[1]), sides[k][1], 2);
        if (k < 2) EXPECT_NEAR(double(b[2]), 803.3, 1.5);
    }
    EXPECT_GT(pages[2].width, pages[2].height);
    EXPECT_NEAR(double(b[0]), 23.7, 1.5);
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

// ITC Zapf Dingbats by its symbol set 14L (codes U+F020 to U+F0FF) in the
// resident face, which holds them at U+0020 to U+00FE: seven dingbats at 24
// points, then an "X" after them.
TEST(EndToEndPcl5Probes, DingbatsPrintAndAdvance) {
    std::vector<Page> pages = render("dingbats", "100");
    ASSERT_EQ(pages.size(), 1u);
    const Page& p = pages[0];
    uint32_t b[4];
    EXPECT_GT(p.box(0, 0, p.width, p.height, b), 1000u);
    EXPECT_GT(b[2] - b[0], 180u);
}

// Custom page width and height, and a page length in lines, set the sheet.
TEST(EndToEndPcl5Probes, PageControlSetsTheSheet) {
    int rc = -1;
    std::string log;
    std::vector<Page> pages = render("pagecontrol", "50", &rc, &log);
    ASSERT_EQ(rc, 0) << log;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 300u);
    EXPECT_EQ(pages[0].height, 400u);
    EXPECT_EQ(pages[1].width, 425u);
    EXPECT_EQ(pages[1].height, 700u);
    for (const Page& p : pages) {
        uint32_t b[4];
        EXPECT_GT(p.box(0, 0, p.width, p.height, b), 10u);
    }
}

// Page state after page-control commands: each fixture gives the page its
// control gives (the same pixels), and the ink the state calls for.
TEST(EndToEndPcl5Probes, PageStateAfterPageControlCommands) {
    struct Case {
        const char* job;
        const char* control;  // the same page, or none
        const char* res;
        // The ink's box: its width and height within 2 dots (0: not checked), and its left edge.
        double width, height, left;
    };
    const Case cases[] = {
        // Page size, orientation and page length clear the overlay: the text alone.
        {"overlay-la", "overlay-la-control", "50", 25, 5, 0},
        {"overlay-lo", "overlay-lo-control", "50", 25, 5, 0},
        {"overlay-lp", "overlay-lp-control", "50", 18, 5, 0},
        // They return the pattern reference point to the top of the logical page.
        {"reference-la", "reference-la-control", "300", 0, 0, 0},
        {"reference-lo", "reference-lo-control", "300", 0, 0, 0},
        // Paper source and custom sizes keep print direction 90: the text runs down the page.
        {"direction-lh", "direction-control", "50", 6, 49, 0},
        {"direction-fi", "direction-control", "50", 6, 49, 0},
        {"direction-fj", "direction-control", "50", 6, 49, 0},
        // Page size resets it: across.
        {"direction-la", nullptr, "50", 49, 5, 0},
        // An HMI after a font selection holds: 11 "I" at 6 an inch; a margin of 10 columns at 12 pitch.
        {"hmi-kh", nullptr, "100", 171, 8, 126},
        {"hmi-al", nullptr, "100", 30, 8, 109},
        // Orientation gives the font's pitch back.
        {"hmi-lo", "hmi-lo-control", "100", 106, 9, 26},
        // A media select keeps the margins.
        {"media-select", "media-select-control", "100", 49, 10, 124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        int rc = -1;
        std::string log;
        std::vector<Page> pages = render(c.job, c.res, &rc, &log);
        ASSERT_EQ(rc, 0) << log;
        ASSERT_EQ(pages.size(), 1u);
        const Page& p = pages[0];
        uint32_t b[4];
        ASSERT_GT(p.box(0, 0, p.width, p.height, b), 10u);
        if (c.width > 0) EXPECT_NEAR(double(b[2] - b[0]), c.width, 2);
        if (c.height > 0) EXPECT_NEAR(double(b[3] - b[1]), c.height, 2);
        if (c.left > 0) EXPECT_NEAR(double(b[0]), c.left, 2);
        if (!c.control) continue;
        std::vector<Page> control = render(c.control, c.res);
        ASSERT_EQ(control.size(), 1u);
        ASSERT_EQ(control[0].width, p.width);
        ASSERT_EQ(control[0].height, p.height);
        size_t differ = 0;
        for (size_t i = 0; i < p.rgb.size(); ++i) differ += p.rgb[i] != control[0].rgb[i];
        EXPECT_EQ(differ, 0u);
    }
}

// An Intellifont character whose contour walk counts past its auxiliary data
// (bit 14 clear in every x word forwards, bit 15 backwards) ends the job with
// error 124 and the walk's message; the control, bit 14 set, prints.
TEST(EndToEndPcl5Probes, IntellifontAuxiliaryDataOverrunsEndTheJob) {
    struct Case {
        const char* job;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"intelli-forward", 124, "read past end of auxillary point data."},
        {"intelli-backward", 124, "read past end of auxiliary point data in reverse direction."},
        {"intelli-control", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        int rc = -1;
        std::string log;
        std::vector<Page> pages = render(c.job, "100", &rc, &log);
        EXPECT_EQ(rc, c.rc) << log;
        if (c.message) {
            EXPECT_NE(log.find(std::string("PCL5 Processing Error: ") + c.message), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(pages.size(), 1u);
        uint32_t b[4];
        EXPECT_GT(pages[0].box(0, 0, pages[0].width, pages[0].height, b), 100u);
    }
}

// Output of real drivers in a PJL job of the suite: gnuplot's hpgl plot
// (HP-GL in a PCL job) and hp500c plot (planes after ESC * r 1 A, in CMY),
// and gs's djet500c raster of a page of colour shapes, each rendered whole.
TEST(EndToEndPcl5Probes, DriverOutputRendersWhole) {
    fx::TempDir dir;
    std::string log;
    const std::string plot = "set grid; plot sin(x) with lines, cos(x) with lines lw 3";
    ASSERT_EQ(fx::run("gnuplot -e \"set terminal hpgl; set output '" + dir.file("plot.hpgl") + "'; " + plot + "\"",
                      &log),
              0)
        << log << " (gnuplot comes with gnuplot-nox of scripts/install-deps.sh)";
    ASSERT_EQ(fx::run("gnuplot -e \"set terminal hp500c 300 tiff; set output '" + dir.file("plot.hp500c") + "'; " +
                          plot + "\"",
                      &log),
              0)
        << log;
    const std::string ps = "%!PS\n1 0 0 setrgbcolor 72 600 200 100 rectfill 0 0 1 setrgbcolor "
                           "newpath 200 350 100 0 360 arc fill 0 setgray 72 200 300 20 rectfill showpage\n";
    fx::writeFile(dir.file("shapes.ps"), ps);
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=a4 -sDEVICE=djet500c -r300 -o " +
                          dir.file("shapes.djet") + " " + dir.file("shapes.ps"),
                      &log),
              0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=a4 -sDEVICE=png16m -r100 -o " + dir.path() +
                          "/gs-%d.png " + dir.file("shapes.ps"),
                      &log),
              0)
        << log;
    auto wrap = [&](const std::string& name, const std::string& before, const std::string& after) {
        std::ifstream in(dir.file(name), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string uel = "\x1b%-12345X";
        fx::writeFile(dir.file(name + ".pcl"),
                      uel + "@PJL JOB NAME = \"Olvand PDF Output Test Suite\"\r\n@PJL ENTER LANGUAGE = PCL\r\n" +
                          before + body + after + uel);
        return dir.file(name + ".pcl");
    };
    const std::string E = "\x1b";
    struct Rendered {
        int rc = -1;
        std::string log;
        std::vector<Page> pages;
    };
    auto run = [&](const std::string& path) {
        Rendered r;
        r.pages = renderFile(path, "100", &r.rc, &r.log);
        return r;
    };
    uint32_t b[4];
    {
        SCOPED_TRACE("hpgl");
        const Rendered r = run(wrap("plot.hpgl", E + "E" + E + "%0B", E + "%0A" + E + "E"));
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(r.pages.size(), 1u);
        const Page& p = r.pages[0];
        p.box(0, 0, p.width, p.height, b);
        // The plot fills the picture frame: ink in every quarter of it.
        EXPECT_GT(b[2] - b[0], p.width * 8 / 10);
        EXPECT_GT(b[3] - b[1], p.height * 8 / 10);
        const uint32_t mx = (b[0] + b[2]) / 2, my = (b[1] + b[3]) / 2;
        uint32_t q[4];
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_GT(p.box(k % 2 ? mx : b[0], k / 2 ? my : b[1], k % 2 ? b[2] : mx, k / 2 ? b[3] : my, q), 500u) << k;
    }
    {
        SCOPED_TRACE("hp500c");
        const Rendered r = run(wrap("plot.hp500c", E + "E", E + "E"));
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(r.pages.size(), 1u);
        const Page& p = r.pages[0];
        size_t red = 0, green = 0;
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                const Rgb c = p.at(x, y);
                red += c.r > 160 && c.g < 100 && c.b < 100;
                green += c.g > 120 && c.r < 100 && c.b < 100;
            }
        EXPECT_GT(red, 800u);
        EXPECT_GT(green, 800u);
        // 1920 pixels at 300 dpi across.
        p.box(0, 0, p.width, p.height, b);
        EXPECT_NEAR(double(b[2] - b[0]), 640, 25);
    }
    {
        SCOPED_TRACE("djet500c");
        const Rendered r = run(wrap("shapes.djet", "", ""));
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(r.pages.size(), 1u);
        const std::vector<Page> gs = pagesOf(dir, "gs-");
        ASSERT_EQ(gs.size(), 1u);
        const Page& p = r.pages[0];
        uint32_t g[4];
        p.box(0, 0, p.width, p.height, b);
        gs[0].box(0, 0, gs[0].width, gs[0].height, g);
        // The same shapes, the raster placed from the top margin.
        EXPECT_NEAR(double(b[2] - b[0]), double(g[2] - g[0]), 3);
        EXPECT_NEAR(double(b[3] - b[1]), double(g[3] - g[1]), 3);
        // The red box at the top left, the blue disc below it, the black bar at the bottom.
        const Rgb top = p.at(b[0] + 20, b[1] + 20), disc = p.at(b[0] + 178, b[1] + 486), bar = p.at(b[0] + 100, b[3] - 10);
        EXPECT_TRUE(top.r > 200 && top.g < 60 && top.b < 60) << top.r << "," << top.g << "," << top.b;
        EXPECT_TRUE(disc.r < 60 && disc.g < 60 && disc.b > 200) << disc.r << "," << disc.g << "," << disc.b;
        EXPECT_TRUE(bar.r < 60 && bar.g < 60 && bar.b < 60) << bar.r << "," << bar.g << "," << bar.b;
    }
}

}  // namespace
}  // namespace tooltest
