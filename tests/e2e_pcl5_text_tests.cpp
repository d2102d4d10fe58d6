// End to end: PCL5 text in the resident Courier, Times, Helvetica and Arial
// faces, in a downloaded bitmap font, in TrueType fonts downloaded from the
// Liberation Sans file and in an Intellifont font of polygons, through
// orvorender, against gs's rendering of the PostScript twins of
// tests/pcl5/make_pcl5.py (the same URW and Liberation faces placed
// character by character, imagemask cells, the same polygons).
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
    for (const char* name : {"text", "bitmap", "truetype", "truetype15", "intellifont"}) {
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

}  // namespace
}  // namespace tooltest
