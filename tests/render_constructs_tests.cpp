// Pages of the constructs plotting and slide packages write (an image under a
// soft-mask ramp, spot colours named Red, Green and Blue, a luminosity mask of
// a shading over a fill and over text, a pattern cell stroked at an alpha, a
// group of constant alpha over a shading, a stencil-masked image at an alpha)
// through the interpreter's render
// jobs: renderPageToBuffer against the GPU renderer and the peer (gs), and
// renderAntiAliasedPage at factor 4 against both anti-aliased, at 150 dpi,
// box-4 PSNR. The spot colours are checked for their alternates' colours too.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bandpage.h"
#include "constructfixtures.h"
#include "peerpage.h"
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
using KPL::shared_ptr;

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

constexpr uint32_t kResolution = 150;
constexpr uint32_t kSide = 300;  // 144 points at 150 dpi
constexpr double kTarget = 30.0;
// The hexagon pattern: the GPU renderer places the pattern's cells a pixel
// apart from gs (28.8 dB between them at 4 x 4), where the render job keeps
// to gs (36.2 dB); against the GPU renderer the job is held a little under
// its 29.4 dB.
constexpr double kPatternGpuFloor = 29.0;

fs::path tempFile(const std::string& name) {
    return fs::temp_directory_path() / ("orvo-constructs-" + std::to_string(::getpid()) + "-" + name);
}

class RenderConstructs : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        s_root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        s_gpu = TulnOrvo::IVornRenderer::create(s_root, -1);
        s_instance = KPL::CTulnInstance::create(s_root);
        s_instance->beginRenderJob();
    }
    static void TearDownTestSuite() {
        if (s_instance) s_instance->endJob();
        // Kept until the instance ends: its image cache may still read them.
        for (const fs::path& p : s_files) fs::remove(p);
        s_files.clear();
        s_instance = nullptr;
        s_gpu = nullptr;
        s_root = nullptr;
    }

    std::vector<uint8_t> gpuPixels(const shared_ptr<KPL::IDOMFixedPage>& content, uint8_t factor) {
        TulnOrvo::CFrameBufferRenderSpec spec;
        spec.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(s_root.get());
        spec.width = kSide;
        spec.height = kSide;
        spec.depth = 8;
        spec.antiAliasFactor = factor;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
        std::vector<uint8_t> out(size_t(kSide) * kSide * 3, 0);
        spec.buffer = out.data();
        spec.rowStride = int32_t(kSide * 3);
        s_gpu->render(content, spec);
        return out;
    }

    std::vector<uint8_t> antiAliasedPixels(const shared_ptr<KPL::IDOMFixedPage>& content) {
        shared_ptr<KPL::IDOMImage> image;
        s_instance->renderAntiAliasedPage(nullptr, content, image, kResolution, 3, false, false);
        std::vector<uint8_t> out;
        if (!image) return out;
        shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(s_root.get());
        if (!frame || frame->getWidth() != kSide || frame->getHeight() != kSide || frame->getNumChannels() != 3)
            return out;
        out.resize(size_t(kSide) * kSide * 3);
        for (uint32_t y = 0; y < kSide; ++y) frame->readScanLine(out.data() + size_t(y) * kSide * 3, kSide * 3);
        return out;
    }

    // Last: the render fits the page in place.
    std::vector<uint8_t> bufferPixels(const shared_ptr<KPL::IDOMFixedPage>& content) {
        std::vector<uint8_t> out(size_t(kSide) * kSide * 3, 0);
        s_instance->renderPageToBuffer(nullptr, content, KPL::IDOMColorSpaceDeviceRGB::create(s_root.get()),
                                       out.data(), kSide * 3, 3, false, kSide, kSide, false, false, false, nullptr, 0);
        return out;
    }

    static shared_ptr<TulnOrvo::ITulnOrvo> s_root;
    static shared_ptr<TulnOrvo::IVornRenderer> s_gpu;
    static shared_ptr<KPL::CTulnInstance> s_instance;
    static std::vector<fs::path> s_files;
};

shared_ptr<TulnOrvo::ITulnOrvo> RenderConstructs::s_root;
shared_ptr<TulnOrvo::IVornRenderer> RenderConstructs::s_gpu;
shared_ptr<KPL::CTulnInstance> RenderConstructs::s_instance;
std::vector<fs::path> RenderConstructs::s_files;

double against(const std::vector<uint8_t>& ours, const std::string& other) {
    const rastertest::Comparison c = rastertest::compareImages(rastertest::ppmOf(kSide, kSide, ours), other);
    EXPECT_EQ(c.error, "");
    return c.psnrBoxed;
}

TEST_P(RenderConstructs, RenderJobsAgainstTheGpuRendererAndThePeer) {
    ASSERT_TRUE(s_gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const std::string pdf = pdftest::constructFixture(GetParam());
    ASSERT_FALSE(pdf.empty()) << "the fixture could not be made (its font comes from scripts/install-deps.sh)";
    const fs::path path = tempFile(GetParam() + ".pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    s_files.push_back(path);
    const std::string peer = orvotest::peerPage(path.string(), kResolution, 0),
                      peerSmooth = orvotest::peerPage(path.string(), kResolution, 0, true);
    ASSERT_FALSE(peer.empty() || peerSmooth.empty()) << "the peer (gs, scripts/install-deps.sh) did not render the page";

    shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path.string()));
    ASSERT_TRUE(assembly);
    shared_ptr<TulnOrvo::IPage> page = assembly->getDocument(0)->getPage(0);
    shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
    ASSERT_TRUE(content);
    const std::vector<uint8_t> gpu = gpuPixels(content, 1), gpuSmooth = gpuPixels(content, 4);
    const std::vector<uint8_t> smooth = antiAliasedPixels(content);
    ASSERT_FALSE(smooth.empty());
    const std::vector<uint8_t> plain = bufferPixels(content);

    const double g = against(plain, rastertest::ppmOf(kSide, kSide, gpu)), p = against(plain, peer);
    const double ga = against(smooth, rastertest::ppmOf(kSide, kSide, gpuSmooth)), pa = against(smooth, peerSmooth);
    std::printf("%s: renderPageToBuffer against the GPU renderer %.2f dB, the peer %.2f dB; renderAntiAliasedPage "
                "against the GPU renderer %.2f dB, the peer %.2f dB (4 x 4 box)\n",
                GetParam().c_str(), g, p, ga, pa);
    EXPECT_GE(g, GetParam() == "stroke-alpha-pattern" ? kPatternGpuFloor : kTarget);
    EXPECT_GE(p, kTarget);
    EXPECT_GE(ga, kTarget);
    EXPECT_GE(pa, kTarget);

    if (GetParam() == "rgb-named-spots") {
        // The alternates at full and half tint, not the device's own colorants.
        struct Probe {
            uint32_t x, y;
            int r, g, b;
        } probes[] = {{80, 50, 128, 128, 0}, {220, 50, 191, 191, 128}, {80, 150, 0, 0, 128},
                      {80, 250, 255, 140, 0}};
        for (const std::vector<uint8_t>* pixels : {&plain, &smooth})
            for (const Probe& q : probes) {
                const uint8_t* px = pixels->data() + (size_t(q.y) * kSide + q.x) * 3;
                EXPECT_NEAR(px[0], q.r, 3) << q.x << "," << q.y;
                EXPECT_NEAR(px[1], q.g, 3) << q.x << "," << q.y;
                EXPECT_NEAR(px[2], q.b, 3) << q.x << "," << q.y;
            }
    }
    page->releaseContent();
}

// The file rendered by pdftoppm at the test's resolution, or "".
std::string pdftoppmPage(const std::string& path) {
    const std::string stem = tempFile("pdftoppm").string();
    const std::string command = "pdftoppm -r " + std::to_string(kResolution) + " -singlefile '" + path + "' '" + stem +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(stem + ".ppm", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(stem + ".ppm");
    return s.str();
}

// Outputs without transparency flatten the page through the renderer
// transform: the soft-mask ramp and the luminosity masks written under
// PDF1.3 and PDF/A-1b draw as the source does (pdftoppm on both).
TEST(RenderConstructsFlattened, PresetsWithoutTransparencyKeepTheSoftMasks) {
    for (const char* name : {"smask-ramp-image", "luminosity-shading-mask"})
        for (const char* preset : {"PDF/A-1b", "PDF1.3"}) {
            SCOPED_TRACE(std::string(name) + " " + preset);
            const fs::path source = tempFile(std::string(name) + ".pdf"), written = tempFile("written.pdf");
            std::ofstream(source, std::ios::binary) << pdftest::constructFixture(name);
            {
                shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
                shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
                    TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(source.string()));
                ASSERT_TRUE(assembly);
                shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPDF, nullptr);
                output->setPreset(preset);
                output->writeAssemblyToFile(assembly, std::string_view(written.string()));
            }
            const std::string before = pdftoppmPage(source.string()), after = pdftoppmPage(written.string());
            fs::remove(source);
            fs::remove(written);
            ASSERT_FALSE(before.empty() || after.empty()) << "pdftoppm (scripts/install-deps.sh) did not render a page";
            const rastertest::Comparison c = rastertest::compareImages(after, before);
            ASSERT_EQ(c.error, "");
            std::printf("%s under %s: against the source %.2f dB (pdftoppm, 4 x 4 box)\n", name, preset, c.psnrBoxed);
            EXPECT_GE(c.psnrBoxed, kTarget);
        }
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    for (const pdftest::ConstructFixture& f : pdftest::constructFixtures()) names.push_back(f.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderConstructs, testing::ValuesIn(fixtureNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
