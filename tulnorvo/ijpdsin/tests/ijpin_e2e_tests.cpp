// End to end: the pages of the generated IJPDS jobs through the IJPDS input
// and the GPU renderer (Mesa's CPU device) at their own resolution with an
// anti-alias factor of 1, dot for dot against the generator's rasters.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domcolorspace.h"
#include "ijpin.h"
#include "renderspec.h"
#include "roottest.h"
#include "vornrenderer.h"

namespace TulnOrvo::test {
namespace {

// Drives each job from its text list, which gives a page's size and the name of its raster on one
// line; the same helper reads both list and raster. Each page is rendered to one gray byte per dot
// and compared with the raster's one bit per dot. A file that cannot be opened reads as an empty
// string, so a lost raster fails the size check.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class IjpdsEndToEnd : public RootTest {};

TEST_F(IjpdsEndToEnd, PagesRenderAsTheGeneratorsRasters) {
    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    KPL::shared_ptr<KPL::IDOMColorSpace> gray = KPL::IDOMColorSpaceDeviceGray::create(root.get());
    for (const char* job : {"marks", "tworip", "text"}) {
        KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatIJPDS, nullptr)
                                                          ->open(std::string_view(std::string(ORVO_IJPDS_JOBS) +
                                                                                  "/" + job + ".ijp"));
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        std::istringstream lines(readFile(std::string(job) + ".txt"));
        uint32_t width, height, resX, resY, page = 0;
        int32_t rip, inputPage;
        uint32_t signals;
        std::string raw;
        // Lines must follow the document's page order, since page only counts up; the resolution,
        // rip, input page and signals are read just to reach the raster's name.
        while (lines >> width >> height >> resX >> resY >> rip >> inputPage >> signals >> raw) {
            SCOPED_TRACE(std::string(job) + " page " + std::to_string(page));
            const std::string expected = readFile(raw);
            KPL::shared_ptr<KPL::IDOMFixedPage> content = document->getPage(page++)->getContent();
            CFrameBufferRenderSpec request;
            request.processColorSpace = gray;
            request.width = width;
            request.height = height;
            request.antiAliasFactor = 1;
            request.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
            // The fill is neither 0 nor 255, so a dot the renderer leaves untouched counts as
            // wrong.
            std::vector<uint8_t> ours(size_t(width) * height, 0x80);
            request.buffer = ours.data();
            request.rowStride = int32_t(width);
            gpu->render(content, request);
            // Raster rows are padded to whole 32-bit words: a width of 33 takes 8 bytes.
            const uint32_t stride = (width + 31) / 32 * 4;
            ASSERT_EQ(expected.size(), size_t(stride) * height);
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    // The leftmost dot is the highest bit: x = 10 reads byte 1 shifted right by 5.
                    const bool ink = uint8_t(expected[size_t(y) * stride + x / 8]) >> (7 - x % 8) & 1;
                    if (ours[size_t(y) * width + x] != (ink ? 0 : 255)) ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
        // Catches pages the list does not name, and an empty list.
        EXPECT_EQ(page, document->getNumPages());
    }
}

}  // namespace
}  // namespace TulnOrvo::test
