// Raw image streams of the "orvoraw" writer read back by the SDK's raw pack,
// as the renderers read rendered pages.
#include <cstring>

#include "domimage.h"
#include "packtest.h"
#include "rasterouttest.h"

namespace KPL {
namespace {

using rotest::OutJob;
using rotest::PageRequest;
using rotest::Raster;

class RawPackTest : public packtest::PackTest {};

TEST_F(RawPackTest, WrittenStreamsReadBackPixelExact) {
    OutJob job;
    const struct {
        int32_t bits;
        shared_ptr<IDOMColorSpace> space;
        uint32_t bpc;
    } cases[] = {{1, gray(), 1}, {8, gray(), 8}, {16, gray(), 16}, {24, rgb(), 8},
                 {32, cmyk(), 8}, {48, rgb(), 16}, {64, cmyk(), 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const Raster r = rotest::raster(29, 11, c.bits, 4);
        PageRequest q;
        q.format = "orvoraw";
        q.xres = 600;
        q.yres = 300;
        q.bandRows = 4;
        ASSERT_EQ(rotest::writePage(job, r, q).first(), 0);
        const std::string file = job.file("page1");
        const packtest::Bytes stream(file.begin(), file.end());
        shared_ptr<IImageFrame> frame =
            IDOMRawImage::createFromStream(f(), c.space, packtest::memoryInput(f(), stream), eDITRaw)->getImageFrame(f());
        EXPECT_EQ(frame->getWidth(), 29u);
        EXPECT_EQ(frame->getHeight(), 11u);
        EXPECT_EQ(frame->getBPC(), c.bpc);
        EXPECT_EQ(frame->getXResolution(), 600);
        EXPECT_EQ(frame->getYResolution(), 300);
        const packtest::Bytes rows = packtest::readAllRows(*frame);
        // The frame's rows are the stream's: 16-bit samples most significant byte first.
        std::string want = r.rows;
        if (c.bpc == 16)
            for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
        ASSERT_EQ(rows.size(), want.size());
        EXPECT_TRUE(std::memcmp(rows.data(), want.data(), want.size()) == 0);
    }
}

}  // namespace
}  // namespace KPL
