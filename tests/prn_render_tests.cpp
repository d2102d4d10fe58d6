// A printer job of a PCL XL part then a PostScript part, through the GPU
// renderer on Mesa's CPU Vulkan device: the PCL XL documents come first, then
// the PostScript ones, and every page gives the same bytes as the page of its
// part opened alone.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "renderspec.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vulkanrender.h"

namespace {

// Keeps Mesa's CPU driver loaded until the process ends (see suite_road_tests.cpp).
[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

constexpr uint32_t kResolution = 50;  // dots per inch

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Rendered {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

class PrnRender : public testing::Test {
protected:
    void SetUp() override {
        root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        renderer = TulnOrvo::IVornRenderer::create(root, -1);
        ASSERT_TRUE(renderer) << "no Vulkan device (Mesa's CPU device comes with scripts/install-deps.sh)";
    }
    // Every page of every document of the bytes opened as the format, in order.
    std::vector<Rendered> render(TulnOrvo::EFormat format, const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromMemory(
            root.get(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root, format, nullptr)->open(stream);
        std::vector<Rendered> out;
        if (!assembly) return out;
        for (uint32_t d = 0; assembly->documentExists(d); ++d) {
            KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
            for (uint32_t p = 0; document->pageExists(p); ++p) {
                KPL::shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
                KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
                if (!content) return out;
                const KPL::RectTmpl<double> crop = page->getCropBox();
                Rendered r;
                r.width = std::max(1u, uint32_t(std::lround(kResolution * crop.width / 96.0)));
                r.height = std::max(1u, uint32_t(std::lround(kResolution * crop.height / 96.0)));
                TulnOrvo::CFrameBufferRenderSpec request;
                request.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(root.get());
                request.width = r.width;
                request.height = r.height;
                request.depth = 8;
                request.antiAliasFactor = 4;
                request.alpha = false;
                request.sourceRect = crop;
                r.pixels.assign(size_t(r.width) * r.height * 3, 0xA5);
                request.buffer = r.pixels.data();
                request.rowStride = int32_t(r.width * 3);
                renderer->render(content, request);
                out.push_back(std::move(r));
            }
        }
        return out;
    }
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root;
    KPL::shared_ptr<TulnOrvo::IVornRenderer> renderer;
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(PrnRender, PclXlThenPostScriptPartsRenderAsTheirPartsAlone) {
    const std::string pxl = readFile(std::string(ORVO_PXL_JOBS) + "/rectangles.pxl");
    const std::string ps = readFile(std::string(ORVO_PXL_JOBS) + "/two-sessions.ps");
    ASSERT_FALSE(pxl.empty());
    ASSERT_FALSE(ps.empty());
    const std::string uel = "\x1b%-12345X";
    std::vector<Rendered> expected = render(TulnOrvo::eFormatPCLXL, pxl);
    const std::vector<Rendered> psAlone = render(TulnOrvo::eFormatPostScript, ps);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(psAlone.size(), 2u);
    expected.insert(expected.end(), psAlone.begin(), psAlone.end());
    const std::vector<Rendered> job =
        render(TulnOrvo::eFormatPRN, pxl + uel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + ps + uel);
    ASSERT_EQ(job.size(), expected.size());
    for (size_t p = 0; p < job.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        EXPECT_EQ(job[p].width, expected[p].width);
        EXPECT_EQ(job[p].height, expected[p].height);
        EXPECT_TRUE(job[p].pixels == expected[p].pixels);
        // Something was drawn: the page is not the untouched buffer.
        EXPECT_NE(std::count(job[p].pixels.begin(), job[p].pixels.end(), uint8_t(0xA5)),
                  std::ptrdiff_t(job[p].pixels.size()));
    }
    // The parts differ from one another, so an order mix-up shows.
    EXPECT_FALSE(expected[0].pixels == expected[1].pixels && expected[1].pixels == expected[2].pixels);
}

}  // namespace
