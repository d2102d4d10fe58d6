// Geometry of PDF pages through the tool over the real SDK (the PDF reader,
// the DOM device, the GPU renderer on Mesa's CPU device), the pixels read
// back: hairlines and rules thinner than a pixel, long dashed lines, strokes
// wider than their path, and mesh shadings whose function jumps inside a
// patch. Pages are rendered at 72 dpi, so that a point is a pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "toolmain.h"
#include "tooldoubles.h"
#include "tulntest.h"

namespace tooltest {
namespace {

// A one-page file of the given size: the content and the page's resources;
// further objects are numbered from 10.
std::string pageFile(double width, double height, const std::string& content, const std::string& resources = "",
                     const std::vector<std::string>& objects = {}) {
    std::map<int, std::string> all = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
                "] /Contents 4 0 R /Resources << " + resources + " >> >>"},
        {4, KPL::test::pdfStream("", content)},
        {5, std::string("<< /Title (") + kSuiteTitle + ") >>"},
    };
    for (size_t i = 0; i < objects.size(); ++i) all[int(10 + i)] = objects[i];
    return KPL::test::pdfWithTable(all, "/Root 1 0 R /Info 5 0 R");
}

// Renders page 1 at 72 dpi; the decoded image (not ok when the run failed).
CDecodedImage renderPage(const std::string& pdf, int aafactor, std::string* err = nullptr) {
    CTempDir dir;
    const std::string path = dir.file("page.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    const CRunResult run = runSdk({path, dir.file("p%u.png"), "res=72", "aafactor=" + std::to_string(aafactor)});
    if (err) *err = run.err;
    if (run.code != 0) {
        CDecodedImage failed;
        failed.error = "exit " + std::to_string(run.code) + ": " + run.err;
        return failed;
    }
    return decodePNG(dir.file("p1.png"));
}

int sample(const CDecodedImage& image, uint32_t x, uint32_t y, uint32_t channel = 0) {
    const int v = image.samples[(size_t(y) * image.width + x) * image.channels + channel];
    return image.depth > 8 ? v >> 8 : v;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.4f", v);
    return text;
}

// The thin-line rule: a stroke of width 0 is one unit wide in stroking space
// (one super-sampled pixel), any other stroke and a filled rule are their own
// width, and scan conversion paints every super-sampled pixel the outline
// touches; downsampling averages them. So a horizontal line centred on
// device row y (from the top) and w pixels wide darkens row r by the share of
// its a sub-rows s with s < b and s + 1 > t, t and b its outline's top and
// bottom in sub-rows. Black on white; each row within one step. At aafactor
// 1 a hairline is the thinnest line the output shows: the one row its centre
// line crosses (the row below when it lies on a row boundary).
TEST(PageGeometryTest, ThinLinesPaintThePixelsTheirOutlineTouches) {
    struct Line {
        const char* what;
        bool filled;
        double width;   // points (pixels); 0 is a hairline
        double centre;  // device y of the centre line, from the top
    };
    const Line lines[] = {
        {"hairline on a row's centre", false, 0, 10.5},
        {"hairline on a row boundary", false, 0, 20.0},
        {"hairline a quarter into a row", false, 0, 30.25},
        {"0.3 pixel line on a row's centre", false, 0.3, 40.5},
        {"0.3 pixel line over a boundary", false, 0.3, 50.0},
        {"0.3 pixel line at a row's top", false, 0.3, 60.15},
        {"0.3 pixel rule on a row's centre", true, 0.3, 70.5},
        {"0.3 pixel rule over a boundary", true, 0.3, 80.0},
        {"0.3 pixel rule at a row's bottom", true, 0.3, 90.85},
    };
    std::string content;
    for (const Line& l : lines) {
        const double y = 100 - l.centre;  // page space, y upwards
        if (l.filled)
            content += "10 " + number(y - l.width / 2) + " 80 " + number(l.width) + " re f\n";
        else
            content += number(l.width) + " w 10 " + number(y) + " m 90 " + number(y) + " l S\n";
    }
    const std::string pdf = pageFile(100, 100, content);
    for (int a : {1, 4}) {
        const CDecodedImage image = renderPage(pdf, a);
        ASSERT_TRUE(image.ok) << image.error;
        ASSERT_EQ(image.width, 100u);
        for (const Line& l : lines) {
            SCOPED_TRACE(std::string(l.what) + " at aafactor " + std::to_string(a));
            const double w = l.width > 0 ? l.width * a : 1.0;  // in sub-rows
            const double top = l.centre * a - w / 2, bottom = l.centre * a + w / 2;
            int painted = 0;
            for (int row = int(l.centre) - 3; row <= int(l.centre) + 3; ++row) {
                int n = 0;
                if (l.width == 0 && a == 1)
                    n = row == int(std::floor(l.centre));
                else
                    for (int s = row * a; s < (row + 1) * a; ++s) n += s < bottom && s + 1 > top;
                painted += n;
                const int want = 255 - int(std::lround(255.0 * n / a));
                EXPECT_NEAR(sample(image, 50, uint32_t(row)), want, 1) << "row " << row;
            }
            // Never vanishing, never wider than two sub-rows past its width.
            EXPECT_GE(painted, 1);
            EXPECT_LE(painted, int(std::ceil(w)) + 1);
        }
    }
}

// Dashed lines along y = 50 of a page 100 wide, the page showing a hundred
// units at one end; `on` and `off` say which columns a dash and a gap paint
// for certain (none: the line is solid).
TEST(PageGeometryTest, LongDashedLines) {
    struct Case {
        const char* what;
        std::string stroke;  // width, cap and dash operators
        double from, to;
        std::function<bool(int column)> on, off;
    };
    // [4 4] from x = 0: dashes over columns 8k to 8k + 4; their middles are
    // painted, the middles of the gaps are not. From x = 40000 backwards the
    // dashes lie over 8k + 4 to 8k + 8, in the outline's last part.
    auto forwards = [](int x) { return x % 8 == 1 || x % 8 == 2; };
    auto backwards = [](int x) { return x % 8 == 5 || x % 8 == 6; };
    const Case cases[] = {
        {"5,000 dashes", "1 w [4 4] 0 d", 0, 40000, forwards, backwards},
        {"5,000 dashes seen at their end", "1 w [4 4] 0 d", 40000, 0, backwards, forwards},
        {"a hairline's 5,000 dashes, in the page's units", "0 w [4 4] 0 d", 0, 40000, forwards, backwards},
        {"70,000 dashes, past what a stroke once could cross", "0.5 w [0.05 0.05] 0 d", 0, 7000, nullptr, nullptr},
        {"a dash array of zeros strokes solid", "2 w [0 0] 0 d", 0, 100, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CDecodedImage image = renderPage(
            pageFile(100, 100, c.stroke + " " + number(c.from) + " 50 m " + number(c.to) + " 50 l S"), 1);
        ASSERT_TRUE(image.ok) << image.error;
        for (int x = 8; x < 92; ++x) {
            const bool dark = sample(image, uint32_t(x), 50) < 128 || sample(image, uint32_t(x), 49) < 128;
            if (!c.on || c.on(x)) {
                EXPECT_TRUE(dark) << "column " << x;
            } else if (c.off(x)) {
                EXPECT_FALSE(dark) << "column " << x;
            }
        }
    }
}

// A stroke 150 wide around a rectangle 20 by 10 (the frame of a slide): every
// pixel inside the bevel of every corner (dx + dy < 70, dx and dy its
// distances past the rectangle's sides) is painted, whatever the join, and
// none 80 past a side.
TEST(PageGeometryTest, StrokesWiderThanTheirPathCoverTheirWholeArea) {
    for (int join : {0, 1, 2}) {
        SCOPED_TRACE(join);
        const CDecodedImage image =
            renderPage(pageFile(200, 200, "150 w " + std::to_string(join) + " j 90 95 20 10 re S"), 1);
        ASSERT_TRUE(image.ok) << image.error;
        int holes = 0, outside = 0;
        for (int y = 0; y < 200; y += 2)
            for (int x = 0; x < 200; x += 2) {
                // Distance from the pixel centre (page space) to the rectangle.
                const double px = x + 0.5, py = 200 - (y + 0.5);
                const double dx = std::max({90 - px, 0.0, px - 110}), dy = std::max({95 - py, 0.0, py - 105});
                const bool dark = sample(image, uint32_t(x), uint32_t(y)) < 128;
                if (dx + dy < 70 && !dark) ++holes;
                if (std::max(dx, dy) > 80 && dark) ++outside;
            }
        EXPECT_EQ(holes, 0);
        EXPECT_EQ(outside, 0);
    }
}

// Mesh data: 16-bit coordinates decoded to 0..100 and 16-bit t to 0..1000.
struct CMeshData {
    std::string bytes;
    void u16(double v, double top) {
        const long q = std::lround(std::clamp(v / top, 0.0, 1.0) * 65535);
        bytes.push_back(char(q >> 8));
        bytes.push_back(char(q & 0xFF));
    }
    void point(double x, double y) { u16(x, 100), u16(y, 100); }
    void t(double v) { u16(v, 1000); }
};

// Red below 500.02866, blue above, on a domain to 1000 (a chart package's
// colour map with a step in it).
const char kSteps[] =
    "<< /FunctionType 3 /Domain [0 1000] /Bounds [500.02866] /Encode [0 1 0 1] /Functions ["
    "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [1 0 0] /N 1 >> "
    "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [0 0 1] /N 1 >>] >>";
constexpr double kStep = 500.02866;

// The page's pixels against t at their centres: each colour on its side of
// the step; pixels whose t lies within `margin` of the step (and those
// outside the mesh) are not judged.
void expectSides(const CDecodedImage& image, const std::function<double(double x, double y)>& t, double margin,
                 int& judged) {
    int wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const double v = t(x + 0.5, 100 - (y + 0.5));
            if (std::isnan(v) || std::fabs(v - kStep) < margin) continue;
            ++judged;
            const bool blue = v > kStep;
            const int r = sample(image, x, y, 0), b = sample(image, x, y, 2);
            if (blue ? (b < 250 || r > 5) : (r < 250 || b > 5)) {
                if (wrong++ < 4) ADD_FAILURE() << x << "," << y << " t " << v << ": r " << r << " b " << b;
            }
        }
    EXPECT_EQ(wrong, 0);
}

TEST(PageGeometryTest, MeshesWhoseFunctionJumpsInsideAPatch) {
    // A lattice column 6 wide: t from 0 at the bottom to 1000 at the top;
    // the step crosses both of its triangles.
    CMeshData lattice;
    lattice.point(45, 10), lattice.t(0), lattice.point(51, 10), lattice.t(0);
    lattice.point(45, 90), lattice.t(1000), lattice.point(51, 90), lattice.t(1000);
    const std::string latticePdf = pageFile(
        100, 100, "/Sh0 sh", "/Shading << /Sh0 10 0 R >>",
        {KPL::test::pdfStream(std::string("/ShadingType 5 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                                          "/BitsPerComponent 16 /VerticesPerRow 2 /Decode [0 100 0 100 0 1000] "
                                          "/Function ") + kSteps,
                              lattice.bytes)});
    // A Coons square whose corners (0, 0) and (1, 1) share t = 600: its
    // leaves are split along the iso-line of 600 through them.
    const double t00 = 600, t01 = 0, t11 = 600, t10 = 1000;
    CMeshData patch;
    patch.bytes.push_back(0);
    const double points[12][2] = {{10, 10}, {10, 36.667}, {10, 63.333}, {10, 90},     {36.667, 90}, {63.333, 90},
                                  {90, 90}, {90, 63.333}, {90, 36.667}, {90, 10},     {63.333, 10}, {36.667, 10}};
    for (const auto& p : points) patch.point(p[0], p[1]);
    for (double v : {t00, t01, t11, t10}) patch.t(v);
    const std::string patchPdf = pageFile(
        100, 100, "/Sh0 sh", "/Shading << /Sh0 10 0 R >>",
        {KPL::test::pdfStream(std::string("/ShadingType 6 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                                          "/BitsPerComponent 16 /BitsPerFlag 8 /Decode [0 100 0 100 0 1000] "
                                          "/Function ") + kSteps,
                              patch.bytes)});
    struct Case {
        const char* what;
        std::string pdf;
        std::function<double(double, double)> t;
        double margin;  // t of about one pixel either side of the step
    };
    const Case cases[] = {
        {"lattice", latticePdf,
         [](double x, double y) { return x < 45 || x > 51 || y < 10 || y > 90 ? NAN : (y - 10) / 80 * 1000; }, 13},
        {"Coons patch", patchPdf,
         [=](double x, double y) {
             if (x < 10 || x > 90 || y < 10 || y > 90) return double(NAN);
             const double u = (x - 10) / 80, v = (y - 10) / 80;
             return t00 * (1 - u) * (1 - v) + t01 * (1 - u) * v + t11 * u * v + t10 * u * (1 - v);
         },
         20},
    };
    for (const Case& c : cases)
        for (int a : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + " at aafactor " + std::to_string(a));
            const CDecodedImage image = renderPage(c.pdf, a);
            ASSERT_TRUE(image.ok) << image.error;
            int judged = 0;
            expectSides(image, c.t, c.margin, judged);
            EXPECT_GT(judged, 300);
        }
}

TEST(PageGeometryTest, TurnedPagesAreShownTurnedClockwise) {
    // A 200 x 100 page cropped to x 10 to 200, a black box (30, 80)-(50, 100)
    // in PDF space: in the crop box, from its top left and y down, the box
    // is (20, 0)-(40, 20) of 190 x 100. Turned clockwise a quarter at a time
    // it lands at (80, 20), (150, 80) and (0, 150) (20 x 20 each time).
    const struct {
        int rotate;
        uint32_t width, height;
        uint32_t x, y;  // the box's top left
    } cases[] = {
        {0, 190, 100, 20, 0},   {90, 100, 190, 80, 20}, {180, 190, 100, 150, 80},
        {270, 100, 190, 0, 150}, {-90, 100, 190, 0, 150}, {450, 100, 190, 80, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Rotate " + std::to_string(c.rotate));
        const std::map<int, std::string> objects = {
            {1, "<< /Type /Catalog /Pages 2 0 R >>"},
            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
            {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /CropBox [10 0 200 100] /Rotate " +
                    std::to_string(c.rotate) + " /Contents 4 0 R /Resources << >> >>"},
            {4, KPL::test::pdfStream("", "0 g 30 80 20 20 re f")},
            {5, std::string("<< /Title (") + kSuiteTitle + ") >>"},
        };
        const CDecodedImage image = renderPage(KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 5 0 R"), 1);
        ASSERT_TRUE(image.ok) << image.error;
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < image.height; ++y)
            for (uint32_t x = 0; x < image.width; ++x) {
                const bool inside = x >= c.x && x < c.x + 20 && y >= c.y && y < c.y + 20;
                if (std::abs(sample(image, x, y) - (inside ? 0 : 255)) > 2) ++wrong;
            }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace tooltest
