// End to end: PCL5 text in the resident Courier, Times, Helvetica and Arial
// faces, in shading, cross-hatch and user patterns (and clipped to the
// logical page), in a downloaded bitmap font (one line shaded), in TrueType fonts downloaded from the
// Liberation Sans file (one of them on the vertical text path, its
// full-width glyphs turned), in an Intellifont font of polygons and in HP-GL/2
// labels in resident fonts (placed, turned, outlined, hatched), through
// orvorender, against gs's rendering of the PostScript twins of
// tests/pcl5/make_pcl5.py (the same URW and Liberation faces placed
// character by character, imagemask cells, the same polygons); and text in
// the resident line printer font against the page its cells make.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "imagedecode.h"
#include "jpxfixtures.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

std::string textToolEnvironment() {
    std::string environment =
        "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    return environment;
}

bool rgbSamples(const std::string& png, CDecodedImage& image, std::vector<uint8_t>& rgb) {
    image = decodePNGExpanded(png);
    if (!image.ok || image.channels < 3) return false;
    rgb.clear();
    for (size_t i = 0; i < image.samples.size(); i += image.channels)
        for (uint32_t c = 0; c < 3; ++c) rgb.push_back(uint8_t(image.samples[i + c]));
    return true;
}

TEST(EndToEndPcl5, TextRendersLikeItsPostScriptTwin) {
    const std::string jobs = ORVO_PCL5_JOBS;
    for (const char* name : {"text", "patternedtext", "bitmap", "truetype", "truetype15", "truetypevertical",
                             "intellifont", "lineprinter", "pcllabels"}) {
        SCOPED_TRACE(name);
        for (const char* res : {"100", "300"}) {
            SCOPED_TRACE(res);
            fx::TempDir dir;
            std::string log;
            const std::string base = jobs + "/" + name;
            ASSERT_EQ(fx::run(textToolEnvironment() + ORVO_TOOL_PATH " " + base + ".pcl " + dir.path() +
                                  "/ours-%u.png res=" + res,
                              &log),
                      0)
                << log;
            ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sFONTMAP=" + jobs + "/Fontmap.text" +
                                  " -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" + res + " -o " + dir.path() +
                                  "/gs-%d.png " + base + ".ps",
                              &log),
                      0)
                << log << " (ghostscript and the fonts come with scripts/install-deps.sh)";
            CDecodedImage a, b;
            std::vector<uint8_t> ra, rb;
            ASSERT_TRUE(rgbSamples(dir.file("ours-1.png"), a, ra));
            ASSERT_TRUE(rgbSamples(dir.file("gs-1.png"), b, rb));
            EXPECT_FALSE(std::ifstream(dir.file("ours-2.png")));
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            const double psnr = orvotest::boxAveragePsnr(ra, rb, a.width, a.height, 3);
            EXPECT_GE(psnr, 30.0);
            std::printf("%s at %s dpi: %.1f dB\n", name, res, psnr);
            // A blank page would score well too: the page must carry the text.
            size_t dark = 0;
            for (uint8_t v : ra) dark += v < 128;
            EXPECT_GT(dark, 300u);
        }
    }
}

TEST(EndToEndPcl5, LinePrinterTextIsTheBlocksCellsDotForDot) {
    // 300 dpi without anti-aliasing: every dot is the generator's page of the block's cells.
    const std::string jobs = ORVO_PCL5_JOBS;
    std::ifstream in(jobs + "/lineprinter.pbm", std::ios::binary);
    std::string magic;
    uint32_t width = 0, height = 0;
    in >> magic >> width >> height;
    in.get();
    ASSERT_EQ(magic, "P4");
    const size_t row = (width + 7) / 8;
    std::vector<char> expected(row * height);
    ASSERT_TRUE(in.read(expected.data(), std::streamsize(expected.size())));
    fx::TempDir dir;
    std::string log;
    ASSERT_EQ(fx::run(textToolEnvironment() + ORVO_TOOL_PATH " " + jobs + "/lineprinter.pcl " + dir.path() +
                          "/ours-%u.png res=300 aafactor=1",
                      &log),
              0)
        << log;
    CDecodedImage a;
    std::vector<uint8_t> ra;
    ASSERT_TRUE(rgbSamples(dir.file("ours-1.png"), a, ra));
    ASSERT_EQ(a.width, width);
    ASSERT_EQ(a.height, height);
    size_t differ = 0, dark = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool want = (uint8_t(expected[y * row + x / 8]) >> (7 - x % 8)) & 1;
            const bool got = ra[(size_t(y) * width + x) * 3] < 128;
            differ += want != got;
            dark += got;
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(dark, 1000u);
}

}  // namespace
}  // namespace tooltest
