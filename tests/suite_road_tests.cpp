// Every page of the suite files through both roads of the GPU renderer, on
// Mesa's CPU Vulkan device: the tiles that the renderer draws opaque, and the
// same tiles forced through the transparency passes, give the same bytes at
// anti-alias factors 1 and 4, in 8 and 16 bits, in gray, RGB and CMYK, with
// and without alpha. The pages are opened once through the SDK and rendered
// small, so that the whole matrix stays cheap.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "renderspec.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vulkanrender.h"

namespace {

namespace fs = std::filesystem;

// Keeps Mesa's CPU driver loaded until the process ends, as the renderer's own
// GPU tests do, so that a sanitised run's leak report names the driver's
// one-time allocations (which gpu-lsan.supp passes over) after the last
// renderer has gone.
[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";
constexpr uint32_t kResolution = 24;  // dots per inch
// The cap applies to each document of an assembly separately, so a file holding several documents
// can render more pages than this.
constexpr uint32_t kPagesPerFile = 10;

// Returns bare file names, which serve both as test parameters and, joined to kSuiteDir, as paths.
// A directory iterator gives no fixed order, so the names are sorted to keep the order of the
// tests stable from run to run.
std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(kSuiteDir))
        if (e.path().extension() == ".pdf") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

// One root and one renderer serve the tests of all the files, so they are created once for the
// suite. State set on the renderer therefore outlives a single test and has to be put back.
class SuiteRoads : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        s_root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        s_renderer = TulnOrvo::IVornRenderer::create(s_root, -1);
    }
    static void TearDownTestSuite() {
        // The renderer was created from the root, so it is let go first.
        s_renderer = nullptr;
        s_root = nullptr;
    }
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> s_root;
    static KPL::shared_ptr<TulnOrvo::IVornRenderer> s_renderer;
};

KPL::shared_ptr<TulnOrvo::ITulnOrvo> SuiteRoads::s_root;
KPL::shared_ptr<TulnOrvo::IVornRenderer> SuiteRoads::s_renderer;

TEST_P(SuiteRoads, BothRoadsGiveTheSameBytes) {
    ASSERT_TRUE(s_renderer);
    // The switch between the roads and the draw counts are reached through the concrete class. A
    // reference cast throws if the factory returned another kind of renderer.
    auto& renderer = dynamic_cast<TulnOrvo::CVulkanRenderer&>(*s_renderer);
    KPL::IKPLClassFactory* factory = s_root.get();
    const KPL::shared_ptr<KPL::IDOMColorSpace> spaces[] = {KPL::IDOMColorSpaceDeviceGray::create(factory),
                                                           KPL::IDOMColorSpaceDeviceRGB::create(factory),
                                                           KPL::IDOMColorSpaceDeviceCMYK::create(factory)};
    const std::string path = kSuiteDir + "/" + GetParam();
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
    ASSERT_TRUE(assembly);
    uint32_t pages = 0;
    uint64_t opaqueTiles = 0;
    for (uint32_t d = 0; assembly->documentExists(d); ++d) {
        KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
        // The inner index restarts with each document, while pages runs on across them for the
        // check at the end.
        for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p, ++pages) {
            KPL::shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            ASSERT_TRUE(content);
            const KPL::RectTmpl<double> crop = page->getCropBox();
            // Crop box units are 1/96 inch: a width of 816 gives 24 * 816 / 96 = 204 pixels. The
            // lower bound of 1 keeps a tiny page from asking for an empty buffer.
            const uint32_t width = std::max(1u, uint32_t(std::lround(kResolution * crop.width / 96.0)));
            const uint32_t height = std::max(1u, uint32_t(std::lround(kResolution * crop.height / 96.0)));
            for (const auto& space : spaces)
                for (uint8_t depth : {8, 16})
                    for (uint8_t factor : {1, 4})
                        for (bool alpha : {false, true}) {
                            SCOPED_TRACE("page " + std::to_string(p + 1) + ", " +
                                         std::to_string(space->getNumComponents()) + " components, depth " +
                                         std::to_string(depth) + ", factor " + std::to_string(factor) +
                                         (alpha ? ", alpha" : ""));
                            // Renders the page once by the road asked for and returns the bytes.
                            // Each call builds its own spec and buffer, so the two runs share only
                            // the renderer and the page content.
                            auto run = [&](bool forced) {
                                TulnOrvo::CFrameBufferRenderSpec spec;
                                spec.processColorSpace = space;
                                spec.width = width;
                                spec.height = height;
                                spec.depth = depth;
                                spec.antiAliasFactor = factor;
                                spec.alpha = alpha;
                                spec.sourceRect = crop;
                                const uint32_t channels = space->getNumComponents() + (alpha ? 1 : 0);
                                // Both runs start from the same non-zero fill, so pixels that
                                // neither writes still compare equal, while a pixel left alone by
                                // just one run shows up unless its colour happens to match the
                                // fill. For 204 x 264 pixels in CMYK with alpha at 16 bits the
                                // size is 204 * 264 * 5 * 16 / 8 = 538,560 bytes.
                                std::vector<uint8_t> pixels(size_t(width) * height * channels * depth / 8, 0xA5);
                                spec.buffer = pixels.data();
                                // Rows are packed without padding, which matches the size of the
                                // buffer above.
                                spec.rowStride = int32_t(width * channels * depth / 8);
                                renderer.setForceTransparencyRoad(forced);
                                // The counts run on over the renderer's life, so only the
                                // difference across this one render means anything.
                                const auto before = renderer.getDrawCounts();
                                s_renderer->render(content, spec);
                                const auto after = renderer.getDrawCounts();
                                // Put back at once, as the next run and the tests of other files
                                // use the same renderer.
                                renderer.setForceTransparencyRoad(false);
                                if (forced) {
                                    // Shows that the forced run really left the opaque road;
                                    // otherwise equal bytes would prove nothing.
                                    EXPECT_EQ(after.opaqueTiles, before.opaqueTiles);
                                } else {
                                    // Summed but not checked here, since a file may have no tile
                                    // that qualifies for the opaque road.
                                    opaqueTiles += after.opaqueTiles - before.opaqueTiles;
                                }
                                return pixels;
                            };
                            const std::vector<uint8_t> chosen = run(false);
                            const std::vector<uint8_t> forced = run(true);
                            // Comparing inside EXPECT_TRUE keeps pixel values out of the failure
                            // message; the trace above names the failing combination.
                            EXPECT_TRUE(chosen == forced);
                        }
            // Released only after the 24 combinations, 48 renders in all, that share this content.
            page->releaseContent();
        }
    }
    // Without this, a file that opens but yields no pages would pass with nothing compared.
    EXPECT_GT(pages, 0u);
    RecordProperty("opaqueTiles", std::to_string(opaqueTiles));
}

INSTANTIATE_TEST_SUITE_P(Files, SuiteRoads, testing::ValuesIn(suiteFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // Cuts the four characters of ".pdf" and replaces hyphens, which
                             // GoogleTest does not accept in test names: "type1-text-objstm.pdf"
                             // becomes "type1_text_objstm". Names must stay unique, so two files
                             // may not differ only in a hyphen against an underscore.
                             std::string name = info.param.substr(0, info.param.size() - 4);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Across the suite some tiles must take the opaque road, or the test above
// would compare the transparency road with itself.
TEST(SuiteRoadsTotal, TextPagesTakeTheOpaqueRoad) {
    auto root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    auto made = TulnOrvo::IVornRenderer::create(root, -1);
    auto& renderer = dynamic_cast<TulnOrvo::CVulkanRenderer&>(*made);
    auto assembly = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)
                        ->open(std::string_view(kSuiteDir + "/type1-text-objstm.pdf"));
    KPL::shared_ptr<TulnOrvo::IPage> page = assembly->getDocument(0)->getPage(0);
    TulnOrvo::CFrameBufferRenderSpec spec;
    spec.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
    spec.width = 200;
    spec.height = 260;
    spec.sourceRect = page->getCropBox();
    // Three bytes a pixel for RGB, with depth and alpha left at the spec's defaults; the stride of
    // 600 is 200 * 3.
    std::vector<uint8_t> pixels(size_t(200) * 260 * 3);
    spec.buffer = pixels.data();
    spec.rowStride = 600;
    const auto before = renderer.getDrawCounts();
    made->render(page->getContent(), spec);
    // The count must be exactly one, so a change to the page size above or to how the renderer
    // divides a page into tiles can alter the expected number.
    EXPECT_EQ(renderer.getDrawCounts().opaqueTiles - before.opaqueTiles, 1u);
}

}  // namespace
