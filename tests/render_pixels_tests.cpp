// The suite's DOM pages rendered by the interpreter's render job
// (renderPageToBuffer, 150 dpi, RGB) against the GPU renderer's rendering of
// the same DOM pages on Mesa's CPU Vulkan device and against the peer (gs)
// on the source pages: PSNR after a 4 x 4 box average, each page's figures
// printed; and the recombined separations of a CMYK target against the
// contone render into CMYK, page by page.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bandpage.h"
#include "peerpage.h"
#include "suitefiles.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "dompage.h"
#include "kplimageframe.h"
#include "renderspec.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vornrenderer.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";
constexpr uint32_t kResolution = 150;
constexpr uint32_t kPagesPerFile = 3;

// The render job is to reach 30 dB against the GPU renderer and 28 dB against
// the peer on every page. The files below fall short and hold floors a little
// under their figures: icc-indexed-image's interpolated image, which the peer
// smooths and both renderers sample (the page is shown at half the image's
// resolution, where no interpolation runs), on a page of no whole pixel height,
// whose remainder the peer leaves in its top row (its origin is the page's
// bottom edge) and the DOM renderers in their bottom row (the peer moved up by
// that half pixel: 31.9 dB); libreoffice's page 3 of small Myanmar text, where
// the two peers differ more from each other (24.2 dB) than the job from either;
// and truetype-vector-figure's hatching of 0.1-point lines: the PDF input
// paints without stroke adjustment, so the lines are not thin and every pixel
// they touch is painted (one or two pixels wide by their phase, as on the GPU
// renderer), where the peer draws them one pixel wide.
constexpr double kGpuTarget = 30.0, kPeerTarget = 28.0;
struct Floors {
    double gpu, peer;
};
const std::map<std::string, Floors> kFloorsBelowTarget = {
    {"icc-indexed-image.pdf", {kGpuTarget, 24.75}},         // 25.05 against the peer
    {"truetype-text-libreoffice.pdf", {kGpuTarget, 25.8}},  // page 3: 26.15 against the peer
    {"truetype-vector-figure.pdf", {kGpuTarget, 27.5}},     // 27.76 against the peer
};

std::vector<std::string> suiteFiles() { return KPL::test::pdfFileNames(kSuiteDir); }

class RenderPixels : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        s_root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        s_gpu = TulnOrvo::IVornRenderer::create(s_root, -1);
        s_instance = KPL::CTulnInstance::create(s_root);
        s_instance->beginRenderJob();
    }
    static void TearDownTestSuite() {
        if (s_instance) s_instance->endJob();  // the set-up may have failed before it
        s_instance = nullptr;
        s_gpu = nullptr;
        s_root = nullptr;
    }
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> s_root;
    static KPL::shared_ptr<TulnOrvo::IVornRenderer> s_gpu;
    static KPL::shared_ptr<KPL::CTulnInstance> s_instance;
};

KPL::shared_ptr<TulnOrvo::ITulnOrvo> RenderPixels::s_root;
KPL::shared_ptr<TulnOrvo::IVornRenderer> RenderPixels::s_gpu;
KPL::shared_ptr<KPL::CTulnInstance> RenderPixels::s_instance;

TEST_P(RenderPixels, AgainstTheGpuRendererAndThePeer) {
    ASSERT_TRUE(s_gpu);
    KPL::IKPLClassFactory* factory = s_root.get();
    const KPL::shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory);
    const std::string path = kSuiteDir + "/" + GetParam();
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
    ASSERT_TRUE(assembly);
    KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
    ASSERT_TRUE(document);
    for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        KPL::shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        ASSERT_TRUE(content);
        const double w = content->getWidth(), h = content->getHeight();
        const uint32_t width = std::max(1u, uint32_t(w / 96.0 * kResolution + 0.5));
        const uint32_t height = std::max(1u, uint32_t(h / 96.0 * kResolution + 0.5));
        // The page at its scale on a raster of the rounded size, as the peer
        // renders it: the page takes the raster's size, so that neither
        // renderer stretches it by up to a pixel to fill the raster.
        content->setWidth(width * 96.0 / kResolution);
        content->setHeight(height * 96.0 / kResolution);

        TulnOrvo::CFrameBufferRenderSpec spec;
        spec.processColorSpace = rgb;
        spec.width = width;
        spec.height = height;
        spec.depth = 8;
        // The contone render is not anti-aliased: neither is its reference
        // (at factor 4 the text pages lost 15 dB to the reference's edges).
        spec.antiAliasFactor = 1;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
        std::vector<uint8_t> gpu(size_t(width) * height * 3, 0);
        spec.buffer = gpu.data();
        spec.rowStride = int32_t(width * 3);
        s_gpu->render(content, spec);

        std::vector<uint8_t> cpu(size_t(width) * height * 3, 0);
        s_instance->renderPageToBuffer(nullptr, content, rgb, cpu.data(), width * 3, 3, false, width, height, false,
                                       false, false, nullptr, 0);

        const rastertest::Comparison g =
            rastertest::compareImages(rastertest::ppmOf(width, height, cpu), rastertest::ppmOf(width, height, gpu));
        ASSERT_EQ(g.error, "");
        const std::string peer = orvotest::peerPage(path, kResolution, p);
        ASSERT_FALSE(peer.empty()) << "the peer (gs, scripts/install-deps.sh) did not render the page";
        const rastertest::Comparison q = rastertest::compareImages(rastertest::ppmOf(width, height, cpu), peer);
        ASSERT_EQ(q.error, "");
        std::printf("%s page %u (%ux%u): against the GPU renderer %.2f dB, against the peer %.2f dB (4 x 4 box)\n",
                    GetParam().c_str(), p + 1, width, height, g.psnrBoxed, q.psnrBoxed);
        RecordProperty("page" + std::to_string(p + 1), std::to_string(g.psnrBoxed) + " " + std::to_string(q.psnrBoxed));
        const auto below = kFloorsBelowTarget.find(GetParam());
        const Floors floors = below == kFloorsBelowTarget.end() ? Floors{kGpuTarget, kPeerTarget} : below->second;
        EXPECT_GE(g.psnrBoxed, floors.gpu);
        EXPECT_GE(q.psnrBoxed, floors.peer);
        page->releaseContent();
    }
}

// The separated road and the contone road agree: each page's CMYK
// separations recombined into one image (renderSeparatedPageToImage, the CPU
// renderer's road) equal the contone render into CMYK within one level on
// 99.9 % of the samples. At 72 dpi, so that the poster's two CMYK rasters
// stay small. Each road renders a copy of the page at its scale.
TEST_P(RenderPixels, RecombinedCmykSeparationsEqualTheContoneRender) {
    constexpr uint32_t kDpi = 72;
    KPL::IKPLClassFactory* factory = s_root.get();
    const KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(factory);
    const std::string path = kSuiteDir + "/" + GetParam();
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
    ASSERT_TRUE(assembly);
    KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
    ASSERT_TRUE(document);
    for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        KPL::shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        ASSERT_TRUE(content);
        const uint32_t width = std::max(1u, uint32_t(content->getWidth() / 96.0 * kDpi + 0.5));
        const uint32_t height = std::max(1u, uint32_t(content->getHeight() / 96.0 * kDpi + 0.5));
        // A copy of the page at its scale on a raster of the rounded size.
        auto copy = [&] {
            KPL::shared_ptr<KPL::IDOMFixedPage> c =
                KPL::IDOMFixedPage::create(factory, width * 96.0 / kDpi, height * 96.0 / kDpi);
            c->setPageGroup(content->getPageGroup());
            for (KPL::shared_ptr<KPL::IDOMNode> n = content->getFirstChild(); n; n = content->getNextChild(n))
                n->cloneDeepInto(factory, c);
            return c;
        };

        KPL::shared_ptr<KPL::IDOMImage> image;
        s_instance->renderSeparatedPageToImage(nullptr, copy(), image, cmyk, kDpi, 8, false, false, false, false, {},
                                               {}, nullptr, 0);
        ASSERT_TRUE(image);
        KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->getWidth(), width);
        ASSERT_EQ(frame->getHeight(), height);
        ASSERT_EQ(frame->getNumChannels(), 4);
        const size_t row = size_t(width) * 4;
        std::vector<uint8_t> separated(row * height);
        for (uint32_t y = 0; y < height; ++y) frame->readScanLine(separated.data() + row * y, row);

        std::vector<uint8_t> contone(row * height, 0xA5);
        s_instance->renderPageToBuffer(nullptr, copy(), cmyk, contone.data(), uint32_t(row), 4, false, width, height,
                                       false, false, false, nullptr, 0);
        size_t close = 0;
        uint64_t ink = 0;
        for (size_t i = 0; i < contone.size(); ++i) {
            close += std::abs(int(contone[i]) - int(separated[i])) <= 1;
            ink += contone[i];
        }
        const double share = double(close) / double(contone.size());
        std::printf("%s page %u (%ux%u): %.4f %% of the CMYK samples within one level\n", GetParam().c_str(), p + 1,
                    width, height, share * 100);
        EXPECT_GE(share, 0.999);
        EXPECT_GT(ink, 0u);  // the copies were painted
        page->releaseContent();
    }
}

// The first pages of a file through an instance, at a low resolution, one
// buffer after the other.
std::vector<uint8_t> renderFile(const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root,
                                const KPL::shared_ptr<KPL::CTulnInstance>& instance, const std::string& file) {
    constexpr uint32_t kDpi = 24;
    KPL::IKPLClassFactory* factory = root.get();
    const KPL::shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(factory);
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(kSuiteDir + "/" + file));
    if (!assembly) return {};
    KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
    if (!document) return {};
    std::vector<uint8_t> all;
    for (uint32_t p = 0; p < std::min(document->getNumPages(), kPagesPerFile); ++p) {
        KPL::shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        if (!content) return {};
        const uint32_t width = std::max(1u, uint32_t(content->getWidth() / 96.0 * kDpi + 0.5));
        const uint32_t height = std::max(1u, uint32_t(content->getHeight() / 96.0 * kDpi + 0.5));
        std::vector<uint8_t> buffer(size_t(width) * height * 3, 0);
        instance->renderPageToBuffer(nullptr, content, rgb, buffer.data(), width * 3, 3, false, width, height, false,
                                     false, false, nullptr, 0);
        all.insert(all.end(), buffer.begin(), buffer.end());
        page->releaseContent();
    }
    return all;
}

// The render pool lends one instance for many pages: every suite page
// renders the same bytes after all the files before it as in an instance
// of its own.
TEST(RenderPixelsInOneInstance, EveryPageAsInAnInstanceOfItsOwn) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    KPL::shared_ptr<KPL::CTulnInstance> shared = KPL::CTulnInstance::create(root);
    shared->beginRenderJob();
    for (const std::string& file : suiteFiles()) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> after = renderFile(root, shared, file);
        KPL::shared_ptr<KPL::CTulnInstance> own = KPL::CTulnInstance::create(root);
        own->beginRenderJob();
        const std::vector<uint8_t> alone = renderFile(root, own, file);
        own->endJob();
        ASSERT_FALSE(alone.empty());
        ASSERT_EQ(after.size(), alone.size());
        size_t differing = 0;
        for (size_t i = 0; i < alone.size(); ++i) differing += alone[i] != after[i];
        EXPECT_EQ(differing, 0u);
    }
    shared->endJob();
}

INSTANTIATE_TEST_SUITE_P(Files, RenderPixels, testing::ValuesIn(suiteFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.size() - 4);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

