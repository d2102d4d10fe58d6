// End to end: pages of calibrated spaces at every depth a space can stand,
// of images with optional content of their own and of an image whose soft
// mask has /Matte, rendered by orvorender at 150 dpi with aafactor=4 on
// Mesa's CPU Vulkan device and by Poppler (pdftoppm -r 150). After 4 x 4 box
// averaging the pages are at least 30 dB PSNR apart (the calibrated spaces
// 25 dB: the peers manage their colour otherwise), and each swatch of a
// calibrated space painted under a special space renders within one level
// of the same colour at the top level. The files are made here and carry
// the suite's name, as the tool's check asks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"
#include "testbytes.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const char kTitle[] = "Olvand PDF Output Test Suite: PDF pages";

std::string stream(const std::string& entries, const std::string& data) { return KPL::test::pdfStream(entries, data); }

// A one-page file of the given size: its content, its resources and objects from 10 up.
std::string pageFile(int width, int height, const std::string& content, const std::string& resources,
                     const std::map<int, std::string>& more, const std::string& catalogExtra = "") {
    std::map<int, std::string> objects = more;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
                 "] /Resources << " + resources + " >> /Contents 4 0 R >>";
    objects[4] = stream("", content);
    objects[5] = std::string("<< /Title (") + kTitle + ") >>";
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 5 0 R");
}

// The 8-bit RGB of a pixel.
std::vector<int> rgbAt(const CDecodedImage& im, uint32_t x, uint32_t y) {
    std::vector<int> out;
    for (uint32_t c = 0; c < 3; ++c) {
        const int v = im.samples[(size_t(y) * im.width + x) * im.channels + (im.channels >= 3 ? c : 0)];
        out.push_back(im.depth == 16 ? v >> 8 : v);
    }
    return out;
}

struct Renders {
    CDecodedImage ours, poppler;
};

// The file's page rendered by the tool and by pdftoppm at 150 dpi.
Renders render(const fx::TempDir& dir, const std::string& name, const std::string& pdf) {
    // ORVO_E2E_KEEP names a folder that keeps the files and renders for a look.
    const char* keep = std::getenv("ORVO_E2E_KEEP");
    const std::string at = keep && *keep ? std::string(keep) : dir.path();
    const std::string file = at + "/" + name + ".pdf";
    fx::writeFile(file, pdf);
    std::string environment =
        "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    // As in the suite's end-to-end tests: the CPU driver's one-time
    // allocations are reported from a module already unloaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    std::string log;
    EXPECT_EQ(fx::run(environment + ORVO_TOOL_PATH + " " + file + " " + at + "/" + name + "-ours-%u.png res=150 aafactor=4",
                      &log),
              0)
        << log;
    EXPECT_EQ(fx::run("pdftoppm -r 150 -png -singlefile " + file + " " + at + "/" + name + "-poppler", &log), 0)
        << log << " (poppler-utils come with scripts/install-deps.sh)";
    return {decodePNG(at + "/" + name + "-ours-1.png"), decodePNG(at + "/" + name + "-poppler.png")};
}

TEST(EndToEndPdfPages, CalibratedSpacesRenderAsAtTheTopLevelWhereverTheyStand) {
    // Rows: CalGray, CalRGB, Lab; columns: the top level, an Indexed base, a
    // Separation alternate, a DeviceN alternate (with the colorant's own
    // space the same). Each colour is exact in each place: Indexed tables and
    // tint transforms give it unchanged. (The renderer does not colour
    // uncoloured patterns yet: a Pattern's underlying space is seen by the
    // DOM's tests.)
    struct Space {
        std::string space, components, table;  // table: the Indexed entry's bytes
        int n;
    };
    const std::vector<Space> spaces = {
        {"[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 1.8 >>]", "0.6", "99", 1},
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [1.8 1.8 1.8] "
         "/Matrix [0.4497 0.2446 0.0252 0.3163 0.6720 0.1412 0.1845 0.0833 0.9227] >>]",
         "0.2 0.4 0.6", "336699", 3},
        {"[/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -128 127] >>]", "60 20 -30", "999462", 3},
    };
    std::string resources = "/ColorSpace <<", content;
    std::map<int, std::string> objects;
    for (size_t i = 0; i < spaces.size(); ++i) {
        const Space& s = spaces[i];
        const std::string k = std::to_string(i), fn = std::to_string(11 + i) + " 0 R";
        objects[11 + int(i)] = "<< /FunctionType 2 /Domain [0 1] /C0 [" + s.components + "] /C1 [" + s.components + "] /N 1 >>";
        resources += " /T" + k + " " + s.space + " /I" + k + " [/Indexed " + s.space + " 0 <" + s.table + ">]" + " /S" + k +
                     " [/Separation /Spot " + s.space + " " + fn + "]" + " /N" + k + " [/DeviceN [/A] " + s.space + " " +
                     fn + " << /Colorants << /A [/Separation /A " + s.space + " " + fn + "] >> >>]";
        const std::string y = std::to_string(20 + 60 * (2 - int(i)));
        auto swatch = [&](int column, const std::string& set) {
            content += set + " " + std::to_string(20 + 60 * column) + " " + y + " 40 40 re f\n";
        };
        swatch(0, "/T" + k + " cs " + s.components + " sc");
        swatch(1, "/I" + k + " cs 0 sc");
        swatch(2, "/S" + k + " cs 1 sc");
        swatch(3, "/N" + k + " cs 1 sc");
    }
    resources += " >>";
    fx::TempDir dir;
    const Renders r = render(dir, "calibrated", pageFile(320, 200, content, resources, objects));
    ASSERT_TRUE(r.ours.ok) << r.ours.error;
    ASSERT_TRUE(r.poppler.ok) << r.poppler.error;
    EXPECT_GE(boxPSNR(r.ours, r.poppler), 25.0);
    // 150 dpi: a swatch's centre at (40 + 60 column, 40 + 60 row) points from the top left.
    for (uint32_t row = 0; row < 3; ++row) {
        const auto at = [&](uint32_t column) {
            return rgbAt(r.ours, (40 + 60 * column) * 150 / 72, (40 + 60 * row) * 150 / 72);
        };
        const std::vector<int> top = at(0);
        for (uint32_t column = 1; column < 4; ++column)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(column)[size_t(c)], top[size_t(c)], 1) << "row " << row << " column " << column;
    }
}

TEST(EndToEndPdfPages, ImagesWithOptionalContentOfTheirOwnRenderAsThePeerDoes) {
    // One image with optional content shown by the default configuration, one
    // hidden there, over a background. (The peer takes no alternates: the
    // tool's tests see them.)
    std::map<int, std::string> objects;
    std::string pixels;
    for (int i = 0; i < 16 * 16; ++i) pixels += std::string{char(i), char(255 - i), char(i * 7)};
    objects[10] = stream("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                         "/OC 20 0 R",
                         pixels);
    objects[11] = stream("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                         "/OC 21 0 R",
                         std::string(pixels.rbegin(), pixels.rend()));
    objects[20] = "<< /Type /OCG /Name (Shown) >>";
    objects[21] = "<< /Type /OCG /Name (Hidden) >>";
    fx::TempDir dir;
    const Renders r = render(dir, "optional-content",
                             pageFile(200, 100, "0.9 0.8 0.3 rg 0 0 200 100 re f q 80 0 0 80 10 10 cm /A Do Q "
                                                "q 80 0 0 80 110 10 cm /B Do Q",
                                      "/XObject << /A 10 0 R /B 11 0 R >>", objects,
                                      "/OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [21 0 R] >> >>"));
    ASSERT_TRUE(r.ours.ok) << r.ours.error;
    ASSERT_TRUE(r.poppler.ok) << r.poppler.error;
    EXPECT_GE(boxPSNR(r.ours, r.poppler), 30.0);
}

TEST(EndToEndPdfPages, AnImageWhoseSoftMaskHasAMatteRendersAsThePeerDoes) {
    // The image's samples are premultiplied with the matte colour over an alpha that fades across it.
    const int w = 32, h = 16;
    const double matte[3] = {1.0, 0.9, 0.2};
    std::string colour, alpha;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double a = (x + 1) / double(w);
            alpha += char(std::lround(a * 255));
            const double c[3] = {y / double(h - 1), 0.2, 1.0 - x / double(w - 1)};
            for (int k = 0; k < 3; ++k) colour += char(std::lround((matte[k] + a * (c[k] - matte[k])) * 255));
        }
    std::map<int, std::string> objects;
    objects[10] = stream("/Type /XObject /Subtype /Image /Width 32 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                         "/SMask 11 0 R",
                         colour);
    objects[11] = stream("/Type /XObject /Subtype /Image /Width 32 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                         "/Matte [1 0.9 0.2]",
                         alpha);
    fx::TempDir dir;
    const Renders r = render(dir, "matte",
                             pageFile(200, 100, "0.1 0.3 0.6 rg 0 0 200 100 re f q 180 0 0 80 10 10 cm /Im Do Q",
                                      "/XObject << /Im 10 0 R >>", objects));
    ASSERT_TRUE(r.ours.ok) << r.ours.error;
    ASSERT_TRUE(r.poppler.ok) << r.poppler.error;
    EXPECT_GE(boxPSNR(r.ours, r.poppler), 30.0);
}

}  // namespace
}  // namespace tooltest
