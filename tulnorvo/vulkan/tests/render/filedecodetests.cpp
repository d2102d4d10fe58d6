// PNG and TIFF images placed on a page through their DOM images and drawn on
// the GPU: the page equals the same page drawn from raw images of libpng's
// and libtiff's own samples.
#include "domderivedimages.h"
#include "domimage.h"
#include "imagedecode.h"
#include "kplstreamclasses.h"
#include "rendertestsupport.h"
#include "vulkantestsupport.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace VornRenderTest;

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two units per image pixel, at (2, 3).
CRendered drawn(const shared_ptr<KPL::IDOMImage>& image, uint32_t w, uint32_t h) {
    auto p = page(2 * w + 4, 2 * h + 6);
    auto brush = KPL::IDOMImageBrush::create(factory(), image, KPL::RectTmpl<double>(0, 0, -1, -1),
                                             KPL::RectTmpl<double>(2, 3, 2.0 * w, 2.0 * h),
                                             KPL::CTransformMatrix<double>(), 1.0f, KPL::eDOMTileNone, {}, nullptr,
                                             nullptr);
    p->appendChild(filled(rectGeometry(0, 0, 2 * w + 4, 2 * h + 6), brush));
    return render(p, 2 * w + 4, 2 * h + 6, {});
}

}  // namespace

TEST(VornImageFiles, PNGAndTIFFImagesDrawLikeRawImagesOfTheReferenceSamples) {
    const std::string dir = ORVO_PACK_FIXTURES;
    const struct {
        const char* path;
        bool png;
    } cases[] = {{"/png/rgb8.png", true}, {"/png/gray8.png", true}, {"/tiff/rgb-lzw2.tif", false},
                 {"/tiff/cmyk8.tif", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = dir + c.path;
        const std::vector<uint8_t> bytes = readFile(path);
        auto stream = KPL::IInputStream::createFromMemory(factory(), bytes.data(), int32_t(bytes.size()), true, true);
        shared_ptr<KPL::IDOMImage> image;
        if (c.png)
            image = KPL::IDOMPNGImage::createDefault(factory(), stream);
        else
            image = KPL::IDOMTIFFImage::create(factory(), stream, 0, 0);
        const tooltest::CDecodedImage ref = c.png ? tooltest::decodePNG(path) : tooltest::decodeTIFF(path);
        ASSERT_TRUE(ref.ok) << ref.error;
        ASSERT_EQ(ref.depth, 8u);
        const std::vector<uint8_t> samples(ref.samples.begin(), ref.samples.end());
        // The raw image in the space the file's frame reports.
        shared_ptr<KPL::IDOMColorSpace> space = image->getImageFrame(factory())->getColorSpace();
        ASSERT_EQ(space->getNumComponents(), ref.channels);
        auto raw = KPL::IDOMTrivialImage::create(factory(), space, uint16_t(ref.width), uint16_t(ref.height),
                                                 ref.width * ref.channels, 8, samples.data(), samples.size(),
                                                 KPL::eImageExtraChannelNone, KPL::eDITRaw);
        const CRendered fromFile = drawn(image, ref.width, ref.height);
        const CRendered fromRaw = drawn(raw, ref.width, ref.height);
        EXPECT_EQ(fromFile.pixels, fromRaw.pixels);
        // The image is on the page: not every sample is the white paper.
        EXPECT_NE(std::count(fromFile.pixels.begin(), fromFile.pixels.end(), 255), std::ptrdiff_t(fromFile.pixels.size()));
    }
}
