// End to end: the XPS and OpenXPS packages of tests/xps/make_xps.py through
// orvorender. A package whose core properties name the suite is accepted and
// its pages come out at 96 and 150 dpi in the pixel sizes mutool draw gives
// for every page and xpstopng for the first document's pages (it renders no
// other); one that does not is refused with exit code 1 and writes nothing.
// The pages have no markup yet: their size is what is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imagedecode.h"
#include "jpxfixtures.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

const std::string kPackages = ORVO_XPS_PACKAGES;
const char* const kFlavours[] = {"xps", "oxps"};
constexpr int kPages = 5;          // two documents of 2 and 3 pages
constexpr int kFirstDocument = 2;  // what xpstopng renders

std::string toolEnvironment() {
    std::string environment =
        "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    return environment;
}

std::pair<uint32_t, uint32_t> sizeOf(const std::string& png) {
    const CDecodedImage image = decodePNG(png);
    EXPECT_TRUE(image.ok) << png << ": " << image.error;
    return {image.width, image.height};
}

}  // namespace

TEST(EndToEndXps, AcceptedPackagesRenderInThePeersPageSizes) {
    for (const char* flavour : kFlavours)
        for (int dpi : {96, 150}) {
            SCOPED_TRACE(std::string(flavour) + " at " + std::to_string(dpi) + " dpi");
            fx::TempDir dir;
            const std::string package = kPackages + "/suite." + flavour;
            const std::string res = std::to_string(dpi);
            std::string log;
            ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + package + " " + dir.path() + "/ours-%u.png res=" + res,
                              &log),
                      0)
                << log;
            ASSERT_EQ(fx::run("mutool draw -q -r " + res + " -o " + dir.path() + "/mu-%d.png " + package, &log), 0)
                << log << " (mupdf-tools come with scripts/install-deps.sh)";
            ASSERT_EQ(fx::run("xpstopng -r " + res + " " + package + " " + dir.path() + "/gx", &log), 0)
                << log << " (libgxps-utils come with scripts/install-deps.sh)";
            for (int p = 1; p <= kPages; ++p) {
                const auto ours = sizeOf(dir.path() + "/ours-" + std::to_string(p) + ".png");
                EXPECT_EQ(ours, sizeOf(dir.path() + "/mu-" + std::to_string(p) + ".png")) << "page " << p;
                if (p <= kFirstDocument)
                    EXPECT_EQ(ours, sizeOf(dir.path() + "/gx-" + std::to_string(p) + ".png")) << "page " << p;
            }
        }
}

TEST(EndToEndXps, APackageThatDoesNotNameTheSuiteIsRefused) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        fx::TempDir dir;
        std::string log;
        EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + kPackages + "/other." + flavour + " " + dir.path() +
                              "/ours-%u.png",
                          &log),
                  1)
            << log;
        EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
        EXPECT_FALSE(decodePNG(dir.path() + "/ours-1.png").ok);
    }
}

}  // namespace tooltest
