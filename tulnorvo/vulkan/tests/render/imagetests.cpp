// Images drawn through the scene build on the GPU: image brushes, image
// masks and masked brushes from hand-built pages, the preparation's
// decisions, and the uploaded-image cache shared by tiles and pages.
#include <atomic>
#include <cstring>
#include <thread>

#include "domderivedimages.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "kplcolormanager.h"
#include "kplstreamclasses.h"
#include "rendertestsupport.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrbuildscenestate.h"
#include "vkrcaches.h"
#include "vkrimage.h"
#include "vkrscene.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

using KPL::RectTmpl;

// Takes samples packed as in memory: rows rounded up to whole bytes, an extra channel interleaved
// after the colour ones. Three RGB pixels with alpha at 8 bits need (3 * 4 * 8 + 7) / 8 = 12 bytes
// a row; two gray pixels at 4 bits need one. The caller supplies h such rows.
shared_ptr<KPL::IDOMImage> trivial(const shared_ptr<KPL::IDOMColorSpace>& space, uint16_t w, uint16_t h, uint8_t bits,
                                   const std::vector<uint8_t>& samples, int32_t extra = KPL::eImageExtraChannelNone) {
    const uint32_t channels = space->getNumComponents() + (extra ? 1 : 0);
    const uint32_t rowBytes = (uint32_t(w) * channels * bits + 7) / 8;
    return KPL::IDOMTrivialImage::create(factory(), space, w, h, rowBytes, bits, samples.data(), samples.size(), extra,
                                         KPL::eDITRaw);
}

// The image's pixels spread over the viewport (a 96-ppi image has one unit per pixel).
shared_ptr<KPL::IDOMImageBrush> imageBrush(const shared_ptr<KPL::IDOMImage>& image, const RectTmpl<double>& viewport,
                                           float opacity = 1.0f,
                                           const KPL::CTransformMatrix<double>& matrix = KPL::CTransformMatrix<double>()) {
    // The source rectangle of size -1 by -1 spares the callers the image's size; the tests count
    // on the whole image filling the viewport.
    return KPL::IDOMImageBrush::create(factory(), image, RectTmpl<double>(0, 0, -1, -1), viewport, matrix, opacity,
                                       KPL::eDOMTileNone, {}, nullptr, nullptr);
}

// The matrix places the mask. The fill is a brush with a viewport and matrix of its own, and some
// tests let the two differ on purpose.
shared_ptr<KPL::IDOMMaskedBrush> maskedBrush(const shared_ptr<KPL::IDOMImage>& mask,
                                             const shared_ptr<KPL::IDOMBrush>& fill, const RectTmpl<double>& viewport,
                                             const KPL::CTransformMatrix<double>& matrix = KPL::CTransformMatrix<double>()) {
    return KPL::IDOMMaskedBrush::create(factory(), mask, fill, RectTmpl<double>(0, 0, -1, -1), viewport, matrix, 1.0f,
                                        {}, nullptr, nullptr);
}

// The key under which the upload cache is searched. A failed hash throws, since a key left at 0
// would make a cache check look for the wrong entry.
uint64_t hashOf(const shared_ptr<KPL::IDOMImage>& image) {
    uint64_t key = 0;
    if (!image->computeHash(key)) throw std::runtime_error("image hash");
    return key;
}

// The pixel of the w x h image that covers device pixel (x, y) of a viewport scaled by s at (ox, oy).
struct CBlocks {
    // The index is meaningful just for pixels that pass inside(). Coordinates are cast to int
    // first, because subtracting the origin from an unsigned value left of it would wrap. With
    // origin (3, 2), scale 4 and width 4, device pixel (8, 7) gives (5 / 4) * 4 + 5 / 4 = 5.
    int ox, oy, scale, w, h;
    bool inside(uint32_t x, uint32_t y) const {
        return int(x) >= ox && int(y) >= oy && int(x) < ox + scale * w && int(y) < oy + scale * h;
    }
    int index(uint32_t x, uint32_t y) const { return ((int(y) - oy) / scale) * w + (int(x) - ox) / scale; }
};

}  // namespace

TEST(VornImages, IntegerScaledImagesGiveExactBlocks) {
    // 4 x 3 RGB pixels, each a distinct colour, at four device pixels per image pixel.
    std::vector<uint8_t> samples;
    // Each channel follows its own sequence, so swapped channels or a shifted pixel would show.
    // Pixel 5 is 100, 170, 335 % 256 = 79.
    for (int i = 0; i < 12; ++i) {
        samples.push_back(uint8_t(20 * i));
        samples.push_back(uint8_t(255 - 17 * i));
        samples.push_back(uint8_t((i * 67) % 256));
    }
    // The same placement as the viewport below: 16 x 12 units at (3, 2) are 4 x 3 image pixels of
    // scale 4.
    const CBlocks b{3, 2, 4, 4, 3};
    auto p = page(24, 16);
    // The fill covers more than the viewport: only the viewport shows the image.
    p->appendChild(filled(rectGeometry(0, 0, 24, 16),
                          imageBrush(trivial(rgb(), 4, 3, 8, samples), RectTmpl<double>(3, 2, 16, 12))));
    CRendered out = render(p, 24, 16, {});
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 24; ++x)
            for (uint32_t k = 0; k < 3; ++k) {
                const uint32_t want = b.inside(x, y) ? samples[size_t(b.index(x, y)) * 3 + k] : 255u;
                // The comparison is exact, as whole-number scaling needs no mixing of neighbours.
                // The count goes up on each mismatch, but just the first four are printed, so a
                // broken render does not flood the log.
                if (out.sample(x, y, k) != want && wrong++ < 4)
                    ADD_FAILURE() << x << "," << y << " channel " << k << ": " << out.sample(x, y, k) << " not " << want;
            }
    EXPECT_EQ(wrong, 0u);
}

TEST(VornImages, SixteenBitCMYKAndIndexedImages) {
    {
        // 16 bits, most significant byte first.
        auto p = page(4, 2);
        // 0x8080 is 128 / 255 in either byte order, so the second pixel is the one that tells:
        // 0x4000 is a quarter, level 64, while its bytes swapped would give almost black.
        p->appendChild(filled(rectGeometry(0, 0, 4, 2),
                              imageBrush(trivial(gray(), 2, 1, 16, {0x80, 0x80, 0x40, 0x00}), RectTmpl<double>(0, 0, 4, 2))));
        CRenderOptions o;
        o.process = gray();
        CRendered out = render(p, 4, 2, o);
        EXPECT_NEAR(double(out.sample(0, 0, 0)), 128, 1);
        EXPECT_NEAR(double(out.sample(3, 1, 0)), 64, 1);
    }
    {
        // Inks into a CMYK page keep their values.
        const std::vector<uint8_t> inks = {255, 0, 0, 0, 0, 128, 64, 32};
        // Each image pixel covers 2 x 2 device pixels, so column 1 reads the first set of inks and
        // column 2 the second.
        auto p = page(4, 2);
        p->appendChild(filled(rectGeometry(0, 0, 4, 2), imageBrush(trivial(cmyk(), 2, 1, 8, inks), RectTmpl<double>(0, 0, 4, 2))));
        CRenderOptions o;
        o.process = cmyk();
        CRendered out = render(p, 4, 2, o);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(double(out.sample(1, 0, k)), inks[k], 1) << k;
            EXPECT_NEAR(double(out.sample(2, 1, k)), inks[4 + k], 1) << k;
        }
    }
    {
        // Indexed pixels become their palette colours.
        KPL::CKPLVector<uint8_t> table = {255, 0, 0, 0, 255, 0, 0, 0, 255};
        // The indices are drawn in the order 2, 0, 1, so a result that ignored the palette or read
        // it in pixel order would not match.
        auto indexed = KPL::IDOMColorSpaceIndexed::createFromTable(factory(), rgb(), table);
        auto p = page(3, 1);
        p->appendChild(filled(rectGeometry(0, 0, 3, 1), imageBrush(trivial(indexed, 3, 1, 8, {2, 0, 1}), RectTmpl<double>(0, 0, 3, 1))));
        CRendered out = render(p, 3, 1, {});
        const uint32_t want[3][3] = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}};
        for (uint32_t x = 0; x < 3; ++x)
            for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(double(out.sample(x, 0, k)), want[x][k], 1) << x << "," << k;
    }
}

TEST(VornImages, ImageMasksAndMaskedBrushes) {
    // A 2 x 2 mask of alpha 1, 0, 0.5, 1 at four pixels each.
    auto mask = trivial(gray(), 2, 2, 8, {255, 0, 128, 255});
    const double alpha[4] = {1.0, 0.0, 128.0 / 255, 1.0};
    // Expects colour[i] at the mask's alpha over a white page, where i is the 2 x 2 pixel whose 4
    // x 4 block holds (x, y). Pixel (5, 2) falls in block 1, alpha 0, and stays white; under red,
    // block 2 shows 255 in red and 255 - 128 = 127 in green and blue.
    auto expectThrough = [&](const CRendered& out, const double (*colour)[3]) {
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const int i = (y / 4) * 2 + x / 4;
                for (uint32_t k = 0; k < 3; ++k) {
                    const double want = 255 * (alpha[i] * colour[i][k] + (1 - alpha[i]));
                    EXPECT_NEAR(double(out.sample(x, y, k)), want, 1.5) << x << "," << y << "," << k;
                }
            }
    };
    {
        SCOPED_TRACE("stencil");
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 8, 8), maskedBrush(mask, solid(rgb(), {1, 0, 0}), RectTmpl<double>(0, 0, 8, 8))));
        const double red[4][3] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
        expectThrough(render(p, 8, 8, {}), red);
        auto scene = buildScene(p, 8, 8, rgb());
        // One image item and nothing else: the stencil needs neither a soft mask nor a group.
        EXPECT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRImageItem});
    }
    const std::vector<uint8_t> colours = {0, 0, 255, 0, 255, 0, 255, 255, 0, 0, 0, 0};
    const double picture[4][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}};
    auto image = trivial(rgb(), 2, 2, 8, colours);
    {
        SCOPED_TRACE("image through a mask of the same viewport");
        auto p = page(8, 8);
        // The image's matrix differs: equal viewports suffice.
        auto fill = imageBrush(image, RectTmpl<double>(0, 0, 8, 8), 1.0f, KPL::CTransformMatrix<double>(1, 0, 0, 1, 0.25, 0));
        p->appendChild(filled(rectGeometry(0, 0, 8, 8), maskedBrush(mask, fill, RectTmpl<double>(0, 0, 8, 8))));
        auto scene = buildScene(p, 8, 8, rgb());
        // The picture and its mask share a single item as well, although their matrices differ.
        EXPECT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRImageItem});
        // The fill's own matrix is not used here.
        expectThrough(render(p, 8, 8, {}), picture);
    }
    {
        SCOPED_TRACE("image placed apart from its mask");
        // The fill's viewport and matrix both differ from the mask's (the
        // pixels land on the same places): a path through a soft mask.
        auto fill = imageBrush(image, RectTmpl<double>(0, 0, 4, 4), 1.0f, KPL::CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 8, 8), maskedBrush(mask, fill, RectTmpl<double>(0, 0, 8, 8),
                                                                    KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0))));
        auto scene = buildScene(p, 8, 8, rgb());
        const std::vector<int32_t> types = itemTypes(*scene);
        EXPECT_TRUE(std::find(types.begin(), types.end(), int32_t(kVkRSoftMaskItem)) != types.end());
        CRendered out = render(p, 8, 8, {});
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const int mi = (y / 4) * 2 + x / 4;
                // The fill's 4 x 4 viewport doubled by its matrix covers the same 8 x 8 pixels as
                // the mask, so one index serves both pictures.
                const int ii = mi;
                // A luminosity mask of the gray mask image: alpha as above.
                for (uint32_t k = 0; k < 3; ++k) {
                    const double want = 255 * (alpha[mi] * picture[ii][k] + (1 - alpha[mi]));
                    EXPECT_NEAR(double(out.sample(x, y, k)), want, 2) << x << "," << y << "," << k;
                }
            }
    }
}

TEST(VornImages, ViewportsOpacityAndItemErrors) {
    auto image = trivial(rgb(), 1, 1, 8, {0, 0, 0});
    {
        // A viewport off the fill draws nothing and uploads nothing.
        const uint64_t before = renderer().getImageUploadCount();
        // The upload count was read before the build, and the samples 1, 2, 3 are used by no other
        // image in these tests, so an earlier upload could not hide a needless one here.
        auto p = page(8, 8);
        p->appendChild(filled(rectGeometry(0, 0, 4, 4), imageBrush(trivial(rgb(), 1, 1, 8, {1, 2, 3}), RectTmpl<double>(5, 5, 2, 2))));
        auto scene = buildScene(p, 8, 8, rgb());
        EXPECT_TRUE(itemTypes(*scene).empty());
        EXPECT_EQ(renderer().getImageUploadCount(), before);
    }
    {
        // Half opacity over white.
        auto p = page(4, 4);
        p->appendChild(filled(rectGeometry(0, 0, 4, 4), imageBrush(image, RectTmpl<double>(0, 0, 4, 4), 0.5f)));
        CRendered out = render(p, 4, 4, {});
        // Half of 255 lies between two levels, so the tolerance of 1 accepts both 127 and 128.
        EXPECT_NEAR(double(out.sample(2, 2, 0)), 127.5, 1);
    }
    // The item's own refusals.
    auto shape = KPL::IDOMShape::create(factory(), 96.0f, RectTmpl<int>(0, 0, 2, 2));
    // An uploaded image with nothing in it is enough, since the refusals concern the arguments and
    // no pixel is drawn.
    auto uploaded = CVkRUploadedImage::create(nullptr);
    const KPL::CTransformMatrix<double> id;
    // Each refused call changes one argument of the accepted call further down: here a null image,
    // next an opacity above 1.
    EXPECT_EQ(caught([&] { CVkRSceneImageItem::create(shape, id, nullptr, uploaded, id, id, 1.0f, 1, false, nullptr); }).code, 16);
    EXPECT_EQ(caught([&] { CVkRSceneImageItem::create(shape, id, uploaded, uploaded, id, id, 1.5f, 1, false, nullptr); }).code, 16);
    auto item = CVkRSceneImageItem::create(shape, id, uploaded, uploaded, id, id, 1.0f, 1, false, nullptr);
    uint8_t block[64];
    EXPECT_EQ(caught([&] { item->fillPushBufferWithColours(block, 64); }).text, "Internal Error: Member should not be called");
    // The array holds 64 bytes, but the item is told 63, one byte less, and answers with the code
    // of a bad argument.
    EXPECT_EQ(caught([&] { item->fillPushBufferWithImageParams(block, 63); }).code, 16);
}

TEST(VornImages, TheDownsamplingDecisionTable) {
    CVulkanRenderer& r = renderer();
    struct CCase {
        KPL::CTransformMatrix<double> matrix;
        double xres, yres;
        // An axis that needs no reduction keeps its own resolution in a filter made for the other
        // one, hence the 96 in the first and last cases.
        double wantX, wantY;  // 0: no filter
    };
    // An axis is halved as long as the coarser pixel stays within 0.51 device pixels, its size
    // being the axis length * 96 / resolution. In the first case x starts at 0.1 and goes to 0.2
    // and 0.4; 0.8 would be too coarse, so 960 ends as 240.
    const CCase cases[] = {
        // Ten image pixels per device pixel along x, one along y: x / 4 (0.4 device pixels a pixel).
        {{1, 0, 0, 1, 0, 0}, 960, 96, 240, 96},
        // Exactly at device resolution: none.
        {{1, 0, 0, 1, 0, 0}, 96, 96, 0, 0},
        // A pixel of 0.255 device pixels (2 x 0.255 = 0.51) is kept; just below is halved once.
        {{0.255, 0, 0, 0.255, 0, 0}, 96, 96, 0, 0},
        {{0.25, 0, 0, 0.25, 0, 0}, 96, 96, 48, 48},
        // Rotated by 90 degrees: the lengths of the mapped axes count.
        {{0, 0.1, -0.1, 0, 0, 0}, 96, 96, 24, 24},
        // A degenerate axis (length 0) is left alone.
        {{0, 0, 0, 0.1, 0, 0}, 96, 96, 96, 24},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.xres);
        SCOPED_TRACE(c.matrix.xx);
        auto filter = r.createDownsamplerFilter(c.matrix, c.xres, c.yres);
        // No filter at all is the expected answer here, so there is nothing left to compare.
        if (c.wantX == 0) {
            EXPECT_FALSE(filter);
            continue;
        }
        ASSERT_TRUE(filter);
        auto want = KPL::IDOMImageDownsamplerFilter::create(factory(), c.wantX, c.wantY, 0);
        // Two filters of equal settings have equal hashes, so comparing with a filter built from
        // the wanted resolutions checks both axes at once.
        EXPECT_EQ(filter->computeFilterHash(), want->computeFilterHash());
    }
    // A resolution of 0 would leave the pixel size without a value, and is refused as a bad
    // argument.
    EXPECT_EQ(caught([&] { r.createDownsamplerFilter(KPL::CTransformMatrix<double>(), 0, 96); }).code, 16);
}

TEST(VornImages, UploadsAreSharedAcrossTilesAndPages) {
    CVulkanRenderer& r = renderer();
    // One image drawn in two tiles of each of two pages: one upload.
    std::vector<uint8_t> samples(16 * 16 * 3);
    // The bytes run through all values modulo 256, so neighbouring pixels differ and a misplaced
    // one is noticed.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
    auto image = trivial(rgb(), 16, 16, 8, samples);
    // With this limit the 1024-pixel page falls into two tiles, the image at x = 0 in the first
    // and the one at x = 600 in the second.
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    // Each call makes a new page with new brushes around the same image, so sharing cannot come
    // from the page or the brush.
    auto makePage = [&] {
        auto p = page(1024, 64);
        p->appendChild(filled(rectGeometry(0, 0, 64, 64), imageBrush(image, RectTmpl<double>(0, 0, 64, 64))));
        p->appendChild(filled(rectGeometry(600, 0, 64, 64), imageBrush(image, RectTmpl<double>(600, 0, 64, 64))));
        return p;
    };
    const uint64_t before = r.getImageUploadCount();
    CRendered first = render(makePage(), 1024, 64, {});
    CRendered second = render(makePage(), 1024, 64, {});
    // The renderer is shared between tests and its counter keeps running, so the difference is
    // checked, not the total.
    EXPECT_EQ(r.getImageUploadCount() - before, 1u);
    EXPECT_TRUE(samePixels(first, second));
    // Twelve device pixels into the second copy and eight down, at four per image pixel, is column
    // 3 of row 2: pixel 35, whose first byte is 105 * 7 % 256 = 223.
    EXPECT_EQ(first.sample(600 + 4 * 3, 4 * 2, 0), samples[(2 * 16 + 3) * 3]);
    KPL::shared_ptr<CVkRUploadedImage> cached;
    // Both renders are over, and the entry is still found under the image's hash.
    EXPECT_TRUE(r.getCaches().uploadedImages.find(hashOf(image), cached));
    // The same samples as a mask are another upload under another key.
    auto maskImage = trivial(gray(), 2, 1, 8, {255, 0});
    auto asImage = page(4, 4);
    asImage->appendChild(filled(rectGeometry(0, 0, 4, 4), imageBrush(maskImage, RectTmpl<double>(0, 0, 4, 4))));
    auto asMask = page(4, 4);
    asMask->appendChild(filled(rectGeometry(0, 0, 4, 4), maskedBrush(maskImage, solid(gray(), {0}), RectTmpl<double>(0, 0, 4, 4))));
    const uint64_t mid = r.getImageUploadCount();
    CRenderOptions grayPage;
    grayPage.process = gray();
    render(asImage, 4, 4, grayPage);
    render(asMask, 4, 4, grayPage);
    // The very same image object is drawn both times, so the second upload can come just from its
    // use as a mask.
    EXPECT_EQ(r.getImageUploadCount() - mid, 2u);
}

namespace {

// A frame whose rows cannot be read.
class CFailingFrame : public KPL::IImageFrame {
public:
    // Describes a plain 4 x 4 RGB frame of 8 bits, so nothing about its format gives an upload
    // cause to refuse it. The failure comes when the first row is read.
    KPL::CClassID getClassID() const override { return KPL::CClassID(); }
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return 4; }
    uint32_t getHeight() const override { return 4; }
    uint8_t getBPC() const override { return 8; }
    shared_ptr<KPL::IDOMColorSpace> getColorSpace() const override { return rgb(); }
    int32_t getExtraChannelType() const override { return 0; }
    double getXResolution() const override { return 96; }
    double getYResolution() const override { return 96; }
    // Four pixels of three 8-bit components, in step with the width and colour space given above.
    uint32_t getRawBytesPerRow() const override { return 12; }
    // The message is what the waiters are checked for, which shows that the reader's own error
    // reaches them and not a general one.
    void readScanLine(uint8_t*, uint64_t) override {
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_IMAGE_DECODE, "imagetests", __LINE__, "Broken rows");
    }
};

}  // namespace

TEST(VornImages, AFailedUploadFailsEveryWaiter) {
    CVulkanRenderer& r = renderer();
    CVkRBuildSceneState state;
    // The state is put together by hand, with the map of uploaded images in place before the
    // lookup uses it.
    state.uploadedImages = std::make_shared<std::map<uint64_t, KPL::shared_ptr<CVkRUploadedImage>>>();
    const uint64_t key = 0x5EED0F417ED;
    KPL::shared_ptr<CVkRUploadedImage> image;
    // False means that the key was not known. The call still hands back an image, a new entry that
    // others can wait on, and leaves this caller to provide the upload.
    ASSERT_FALSE(r.findUploadedImage(state, key, image));
    // Waiters on several threads, some before the upload starts.
    std::atomic<int> failures{0};
    std::vector<std::thread> waiters;
    // The threads capture by reference, so failures and image must outlive them, and image must
    // not be reassigned until they are joined.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (caught([&] { image->waitForImage(); }).text == "Broken rows") ++failures;
        });
    r.queueImageUpload(key, false, image, KPL::makeObject<CFailingFrame>());
    // Joining before the count is read makes sure that each waiter has finished. A waiter that was
    // not woken would hang the test here.
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(failures.load(), 4);
    // Waiting after the failure gives the error too: the outcome stays with the image and is not
    // used up by the first four waiters.
    EXPECT_EQ(caught([&] { image->waitForImage(); }).code, KPL::KPL_ERR_IMAGE_DECODE);
    // The entry left the cache: a later build starts afresh.
    CVkRBuildSceneState later;
    later.uploadedImages = std::make_shared<std::map<uint64_t, KPL::shared_ptr<CVkRUploadedImage>>>();
    KPL::shared_ptr<CVkRUploadedImage> again;
    EXPECT_FALSE(r.findUploadedImage(later, key, again));
    EXPECT_NE(again.get(), image.get());
    // This lookup made a new entry for which no upload is queued. It is marked failed and taken
    // out, so that no later request for the key waits for an image that will not come.
    again->signalFailed();
    r.withdrawUploadedImage(key, again.get());
}

TEST(VornImages, SoftMaskImagesOneBitMasksAndConvertedImages) {
    {
        SCOPED_TRACE("an alpha channel");
        // RGB + alpha: opaque red, half-transparent green, clear blue.
        auto image = trivial(rgb(), 3, 1, 8, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0}, KPL::eImageExtraChannelAlpha);
        auto p = page(6, 2);
        p->appendChild(filled(rectGeometry(0, 0, 6, 2), imageBrush(image, RectTmpl<double>(0, 0, 6, 2))));
        CRendered out = render(p, 6, 2, {});
        // Each image pixel is two device pixels wide. Over white the half-transparent green keeps
        // its 255 while red and blue come to 255 - 128 = 127; the clear blue leaves the page
        // white.
        const double a = 128.0 / 255;
        const double want[3][3] = {{255, 0, 0}, {255 * (1 - a), 255, 255 * (1 - a)}, {255, 255, 255}};
        for (uint32_t x = 0; x < 6; ++x)
            for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(double(out.sample(x, 1, k)), want[x / 2][k], 1.5) << x << "," << k;
    }
    {
        SCOPED_TRACE("a one-bit stencil");
        // Bits 1 0 1 1 0 0 1 0: a mask of 8 x 1 pixels.
        auto mask = trivial(gray(), 8, 1, 1, {0xB2});
        auto p = page(8, 1);
        p->appendChild(filled(rectGeometry(0, 0, 8, 1), maskedBrush(mask, solid(gray(), {0}), RectTmpl<double>(0, 0, 8, 1))));
        CRenderOptions o;
        o.process = gray();
        CRendered out = render(p, 8, 1, o);
        // The leftmost pixel is the highest bit. A set bit lets the black fill through and gives
        // 0, a clear one leaves the page at 255; x = 1 reads bit 6, which is clear. The test is
        // exact, as a one-bit mask has no levels in between.
        for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.sample(x, 0, 0), ((0xB2 >> (7 - x)) & 1) ? 0u : 255u) << x;
    }
    {
        SCOPED_TRACE("RGB into CMYK and 4-bit gray into RGB, as flat fills of the same colours convert");
        // These components are whole 8-bit levels (0.2, 0.6 and 0.4 are 51, 153 and 102), so
        // storing them as samples loses nothing and the comparison is about the conversion alone.
        const std::vector<std::vector<float>> colours = {{1, 0, 0}, {0.2f, 0.6f, 0.4f}};
        std::vector<uint8_t> samples;
        for (const auto& c : colours)
            for (float v : c) samples.push_back(uint8_t(std::lround(v * 255)));
        auto p = page(4, 2);
        p->appendChild(filled(rectGeometry(0, 0, 4, 1), imageBrush(trivial(rgb(), 2, 1, 8, samples), RectTmpl<double>(0, 0, 4, 1))));
        // Flat fills of the same colours serve as the reference, so no CMYK values need to be
        // written down that depend on the colour conversion.
        auto flat = page(4, 2);
        flat->appendChild(filled(rectGeometry(0, 0, 2, 1), solid(rgb(), {1, 0, 0})));
        flat->appendChild(filled(rectGeometry(2, 0, 2, 1), solid(rgb(), {0.2f, 0.6f, 0.4f})));
        CRenderOptions o;
        o.process = cmyk();
        CRendered got = render(p, 4, 2, o), want = render(flat, 4, 2, o);
        for (uint32_t x = 0; x < 4; ++x)
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_NEAR(double(got.sample(x, 0, k)), double(want.sample(x, 0, k)), 2) << x << "," << k;
        // 4 bits: 0x3C is the two levels 3/15 and 12/15.
        auto g = page(2, 1);
        g->appendChild(filled(rectGeometry(0, 0, 2, 1), imageBrush(trivial(gray(), 2, 1, 4, {0x3C}), RectTmpl<double>(0, 0, 2, 1))));
        auto gflat = page(2, 1);
        // The high four bits are the left pixel. A level is divided by 15, the largest 4-bit
        // value, so 3 gives 0.2 and 12 gives 0.8, and not by 16.
        gflat->appendChild(filled(rectGeometry(0, 0, 1, 1), solid(gray(), {3.0f / 15})));
        gflat->appendChild(filled(rectGeometry(1, 0, 1, 1), solid(gray(), {12.0f / 15})));
        CRendered gGot = render(g, 2, 1, {}), gWant = render(gflat, 2, 1, {});
        for (uint32_t x = 0; x < 2; ++x)
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(double(gGot.sample(x, 0, k)), double(gWant.sample(x, 0, k)), 2) << x << "," << k;
    }
}

TEST(VornImages, OversizeImagesAreCroppedToTheirVisiblePart) {
    CScopedEnv limit("ORVO_VORN_MAX_UPLOAD_IMAGE_DIMENSION", "64");
    // The limit is read for a renderer made while the variable is set. A renderer of the test's
    // own also keeps the small limit away from the one the other tests share.
    auto own = makeRenderer();
    auto* r = dynamic_cast<CVulkanRenderer*>(own.get());
    ASSERT_EQ(r->getMaxUploadImageDimension(), 64u);
    // 200 x 2 gray pixels, pixel i of value i; columns 100 to 139 land on the page.
    std::vector<uint8_t> samples;
    // Each value is its own column number, so the output tells directly which columns survived the
    // crop. Both rows are alike.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 200; ++x) samples.push_back(uint8_t(x));
    auto image = trivial(gray(), 200, 2, 8, samples);
    auto p = page(40, 2);
    // The viewport starts 100 units left of the page at one unit per pixel, so device column x
    // shows image column x + 100.
    p->appendChild(filled(rectGeometry(0, 0, 40, 2), imageBrush(image, RectTmpl<double>(-100, 0, 200, 2))));
    auto intercepts = CVkRColourIntercepts::create(factory(), false, gray());
    const KPL::CKPLVector<KPL::KPLSysString> none{};
    // Built directly with the test's own renderer, as the scene has to follow that renderer's
    // limit.
    auto scene = CVkRScene::build(*r, p, gray(), intercepts, none, none, 40, 2, KPL::RectTmpl<double>(0, 0, 40, 2), 0,
                                  nullptr, 0);
    ASSERT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRImageItem});
    auto& item = static_cast<CVkRSceneImageItem&>(*scene->getFirstItem());
    // The crop is the 40 visible columns, not the 64 that the limit would allow.
    EXPECT_EQ(item.getImage()->get().width, 40u);
    EXPECT_EQ(item.getImage()->get().height, 2u);
    // The matrix takes device x 0 to pixel 0 of the crop.
    EXPECT_NEAR(item.getImageMatrix().dx, 0.0, 1e-9);
    CRenderOptions o;
    o.process = gray();
    CRendered out = render(*own, p, 40, 2, o);
    // Exact values again: a crop that was off by one column would move each level by one.
    for (uint32_t x = 0; x < 40; ++x) EXPECT_EQ(out.sample(x, 1, 0), 100 + x) << x;
}

TEST(VornImages, FineImagesAreDownsampledBeforeUpload) {
    // 64 x 64 pixels on 8 x 8 device pixels: halved twice, to 16 x 16 (half a
    // device pixel each), not further.
    std::vector<uint8_t> samples(64 * 64);
    // The edge between the two levels lies at column 32, a multiple of 4. Halving twice therefore
    // averages equal pixels, and both 40 and 200 come through unmixed.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) samples[size_t(y) * 64 + x] = uint8_t(x < 32 ? 40 : 200);
    auto p = page(8, 8);
    p->appendChild(filled(rectGeometry(0, 0, 8, 8), imageBrush(trivial(gray(), 64, 64, 8, samples), RectTmpl<double>(0, 0, 8, 8))));
    auto scene = buildScene(p, 8, 8, gray());
    ASSERT_EQ(itemTypes(*scene), std::vector<int32_t>{kVkRImageItem});
    auto& item = static_cast<CVkRSceneImageItem&>(*scene->getFirstItem());
    // A pixel starts at 8 / 64 = 0.125 device pixels and is doubled to 0.25 and then 0.5. A third
    // halving would make it 1, above the bound of 0.51.
    EXPECT_EQ(item.getImage()->get().width, 16u);
    CRenderOptions o;
    o.process = gray();
    CRendered out = render(p, 8, 8, o);
    // Column 32 of 64 falls on device column 4, so the step lies between two device pixels and
    // each one has a single level.
    for (uint32_t x = 0; x < 8; ++x) EXPECT_NEAR(double(out.sample(x, 4, 0)), x < 4 ? 40 : 200, 1) << x;
}

TEST(VornImages, InvertedImagesKeepTheirOpacity) {
    // Gray + alpha or mask (black opaque, 0.3 half covered, clear) into a
    // CMYK page with gray to K: only the gray turns over, the extra channel
    // stays as it was. (An image brush takes the extra channel apart before
    // the preparation; this guards the whole path.)
    shared_ptr<KPL::IKPLClassFactory> own = KPL::createClassFactory();
    // A class factory of the test's own, because the gray-to-K setting belongs to the factory's
    // colour manager. On the shared factory it would also change how the other tests convert gray.
    KPL::registerStreamClasses(own.get());
    KPL::registerDOMClasses(own.get());
    KPL::IColorManager::create(own.get())->setGrayToK(true);
    auto r = IVornRenderer::create(own, -1);
    r->setColourManagementOptions(false, true);
    auto ownGray = KPL::IDOMColorSpaceDeviceGray::create(own.get());
    const double a = 128.0 / 255;
    for (int32_t kind : {KPL::eImageExtraChannelAlpha, KPL::eImageExtraChannelMask}) {
        SCOPED_TRACE(kind);
        const std::vector<uint8_t> samples = {0, 255, 77, 128, 200, 0};
        // Three pixels of gray and one extra channel at 8 bits make the 6 bytes a row.
        auto image = KPL::IDOMTrivialImage::create(own.get(), ownGray, 3, 1, 6, 8, samples.data(), samples.size(), kind,
                                                   KPL::eDITRaw);
        auto p = page(6, 2);
        p->appendChild(filled(rectGeometry(0, 0, 6, 2), imageBrush(image, RectTmpl<double>(0, 0, 6, 2))));
        CRenderOptions o;
        o.process = KPL::IDOMColorSpaceDeviceCMYK::create(own.get());
        CRendered out = render(*r, p, 6, 2, o);
        // K is the inverted gray times the coverage: full for the opaque black, (255 - 77) * 128 /
        // 255 = 89.4 for the middle pixel, and none for the clear one. Had the extra channel been
        // inverted as well, the first pixel would be empty and the last one would show.
        const double k[3] = {255, (255 - 77) * a, 0};
        for (uint32_t x = 0; x < 6; ++x) {
            for (uint32_t c = 0; c < 3; ++c) EXPECT_LE(out.sample(x, 1, c), 2u) << x << "," << c;
            EXPECT_NEAR(double(out.sample(x, 1, 3)), k[x / 2], 2) << x;
        }
    }
}

namespace {

// A raw image of the rows (96 pixels per inch), as the renderers' own pages are held.
shared_ptr<KPL::IDOMImage> rawImage(const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t w, uint32_t h,
                                    const std::vector<uint8_t>& rows) {
    // Builds a 48-byte header with the rows right after it: the two resolutions as doubles at 0
    // and 8, then 32-bit fields from 16 to 39, the width at 24 and the height at 28. Bytes 40 to
    // 47 stay zero. The numbers are copied as they lie in memory, in the byte order of the
    // machine.
    std::vector<uint8_t> data(48, 0);
    const double ppi = 96;
    auto u32 = [&](size_t at, uint32_t v) { std::memcpy(data.data() + at, &v, 4); };
    std::memcpy(data.data(), &ppi, 8);
    std::memcpy(data.data() + 8, &ppi, 8);
    u32(16, space->getNumComponents());
    u32(20, 0x0A7C0A7C);
    u32(24, w);
    u32(28, h);
    u32(32, space->getNumComponents());
    u32(36, 8);
    data.insert(data.end(), rows.begin(), rows.end());
    auto stream = KPL::IInputStream::createFromMemory(factory(), data.data(), int32_t(data.size()), true, false);
    return KPL::IDOMRawImage::createFromStream(factory(), space, stream, KPL::eDITRaw);
}

// One 8-bit band of compressed rows. The callers pass compression 1 for PackBits data and 3 for
// delta rows.
shared_ptr<KPL::IDOMImage> pclImage(const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t w, uint32_t h,
                                    int32_t compression, const std::vector<uint8_t>& data) {
    auto stream = KPL::IInputStream::createFromMemory(factory(), data.data(), int32_t(data.size()), true, false);
    return KPL::IDOMPCLImage::create(factory(), stream, space, 8, w, h, 1, compression);
}

// Draws the image at three device pixels per image pixel, so the middle of image pixel (i, j) is
// at (3i + 1, 3j + 1), away from its neighbours' edges.
CRendered drawImage(const shared_ptr<KPL::IDOMImage>& image, uint32_t w, uint32_t h, const CRenderOptions& o) {
    auto p = page(3 * w, 3 * h);
    p->appendChild(filled(rectGeometry(0, 0, 3 * w, 3 * h), imageBrush(image, RectTmpl<double>(0, 0, 3 * w, 3 * h))));
    return render(p, 3 * w, 3 * h, o);
}

}  // namespace

TEST(VornImages, AssembledImagesDrawAsTheirRows) {
    // A PackBits band of two RGB rows (a literal and a run) above a delta-row
    // band whose first row repeats the band above's last.
    const std::vector<uint8_t> top = {11, 22, 33, 44, 55, 66, 77, 88, 99, 200, 10, 10, 200, 10, 10, 200, 10, 10};
    // A count byte n below 128 is followed by n + 1 bytes to copy. The 8 takes the nine bytes of
    // row 1; then 0, 200 and 1, 10, 10 give one pixel of row 2, three times over.
    const std::vector<uint8_t> packbits = {8, 11, 22, 33, 44, 55, 66, 77, 88, 99, 0, 200, 1, 10, 10, 0, 200, 1, 10, 10,
                                           0, 200, 1, 10, 10};
    // Row 3 repeats row 2; row 4 replaces bytes 4 and 5 of it with 0, 255.
    const std::vector<uint8_t> delta = {0, 0, 3, 0, 0x24, 0, 255};
    // In the delta data each row starts with its length, low byte first. Length 0 repeats the row
    // above. Length 3 covers 0x24, 0, 255: the upper three bits of 0x24 are 1, so two bytes are
    // replaced, and the lower five are the offset 4.
    std::vector<uint8_t> expected = top;
    // Row 2 is the seed of the second band, so the expected rows are built from a copy of it just
    // as the decoder has to build them: unchanged first, then with two bytes replaced.
    std::vector<uint8_t> last(top.begin() + 9, top.end());
    expected.insert(expected.end(), last.begin(), last.end());
    last[4] = 0;
    last[5] = 255;
    expected.insert(expected.end(), last.begin(), last.end());
    KPL::CKPLVector<shared_ptr<KPL::IDOMImage>> bands;
    bands.push_back(pclImage(rgb(), 3, 2, 1, packbits));
    bands.push_back(pclImage(rgb(), 3, 2, 3, delta));
    // The bands are stacked in the order of the list, the PackBits band on top; the other way
    // round the rows would not match the expected ones.
    auto composite = KPL::IDOMCompositeImage::create(factory(), bands);
    const CRendered got = drawImage(composite, 3, 4, {});
    EXPECT_TRUE(samePixels(got, drawImage(rawImage(rgb(), 3, 4, expected), 3, 4, {})));
    // Checks the two replaced bytes by value too: bytes 4 and 5 are the green and blue of pixel 1
    // in the last row. Two equally wrong renders would pass the comparison above but not this.
    EXPECT_EQ(got.sample(3 * 1 + 1, 3 * 3 + 1, 1), 0u);
    EXPECT_EQ(got.sample(3 * 1 + 1, 3 * 3 + 1, 2), 255u);

    // Four CMYK planes joined into one image, into a CMYK page.
    const std::vector<uint8_t> c = {255, 0, 0, 30}, m = {0, 255, 0, 60}, y = {0, 0, 255, 90}, k = {0, 0, 0, 120};
    KPL::IDOMRecombineImage::Data record;
    record.colorSpace = cmyk();
    // The planes go in by position, so their order has to be that of the colour space's
    // components: cyan, magenta, yellow, black.
    for (const auto* plane : {&c, &m, &y, &k}) record.channelImages.push_back(rawImage(gray(), 2, 2, *plane));
    auto recombined = KPL::createInstance<KPL::IDOMRecombineImage>(factory(), &record);
    ASSERT_TRUE(recombined);
    std::vector<uint8_t> interleaved;
    // Builds the same picture with its components side by side: pixel 3 becomes 30, 60, 90, 120.
    for (size_t i = 0; i < 4; ++i)
        for (const auto* plane : {&c, &m, &y, &k}) interleaved.push_back((*plane)[i]);
    CRenderOptions o;
    o.process = cmyk();
    const CRendered inks = drawImage(recombined, 2, 2, o);
    EXPECT_TRUE(samePixels(inks, drawImage(rawImage(cmyk(), 2, 2, interleaved), 2, 2, o)));
    // Image pixel (1, 1) is the fourth value of each plane, so its black is 120.
    EXPECT_NEAR(double(inks.sample(3 * 1 + 1, 3 * 1 + 1, 3)), 120, 1);
}

// Alternate images: the one marked for printing replaces the image when the
// render prints, placed as the brush asked about; other renders drop the list.
TEST(VornImages, AlternateImagesChosenForPrinting) {
    auto base = imageBrush(trivial(rgb(), 1, 1, 8, {255, 0, 0}), RectTmpl<double>(1, 2, 3, 4), 1.0f,
                           KPL::CTransformMatrix<double>(1, 0, 0, 1, 5, 6));
    // Alternates share the brush's viewport and have no transform of their own.
    auto whole = [](const shared_ptr<KPL::IDOMImage>& image) {
        // With an identity matrix here, an offset found in the chosen brush can have come just
        // from the base brush.
        return KPL::IDOMImageBrush::create(factory(), image, RectTmpl<double>(0, 0, 1, 1), RectTmpl<double>(1, 2, 3, 4),
                                           KPL::CTransformMatrix<double>(), 1.0f, KPL::eDOMTileNone, {}, nullptr,
                                           nullptr);
    };
    auto other = whole(trivial(rgb(), 1, 1, 8, {0, 255, 0}));
    auto printed = whole(trivial(rgb(), 1, 1, 8, {0, 0, 255}));
    // The third argument marks an alternate for printing. The marked one stands second, so taking
    // the first of the list would fail the test.
    base->setAlternates({KPL::IDOMPDFAlternateImage::create(factory(), other, false, nullptr),
                         KPL::IDOMPDFAlternateImage::create(factory(), printed, true, nullptr)});
    CVkRBuildSceneState state;
    state.optionalContentEvent = 2;
    auto chosen = renderer().selectAlternateImage(state, base);
    ASSERT_TRUE(chosen);
    // The image objects themselves are compared, not their pixels.
    EXPECT_EQ(chosen->getImageSource().get(), printed->getImageSource().get());
    EXPECT_EQ(chosen->getViewport().x, 1.0);
    EXPECT_EQ(chosen->getViewport().height, 4.0);
    // The 5 is the base brush's offset: the alternate gives the picture and the base keeps the
    // placement.
    EXPECT_EQ(chosen->getBrushTransform().dx, 5.0);
    // Viewing keeps the image itself, without its alternates.
    state.optionalContentEvent = 1;
    chosen = renderer().selectAlternateImage(state, base);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->getImageSource().get(), base->getImageSource().get());
    // The list is dropped from the brush handed back, while the base still has both entries. The
    // page's own brush must stay as it is, for a later render that prints needs the alternates.
    EXPECT_TRUE(chosen->getAlternates().empty());
    EXPECT_EQ(base->getAlternates().size(), 2u);
    // Nothing marked for printing: the image itself.
    base->setAlternates({KPL::IDOMPDFAlternateImage::create(factory(), other, false, nullptr)});
    state.optionalContentEvent = 2;
    EXPECT_EQ(renderer().selectAlternateImage(state, base)->getImageSource().get(), base->getImageSource().get());
    EXPECT_EQ(caught([&] { renderer().selectAlternateImage(state, nullptr); }).code, 16);
}

TEST(VornImages, UploadRefusals) {
    CVulkanRenderer& r = renderer();
    // The pool is borrowed for the whole test. caught turns each refusal into a value, so the
    // return at the end is reached and the pool is not lost.
    auto pool = r.getCommandPools().takeCommandPool();
    auto pending = CVkRUploadedImage::create(nullptr);
    // A frame of 4 bits per component is not uploaded.
    auto frame = trivial(gray(), 2, 1, 4, {0x12})->getImageFrame(factory());
    ASSERT_TRUE(frame);
    EXPECT_EQ(caught([&] { CImageUploadWorkItem::create(&r, &r.getDevice(), 1, false, pending, pool, frame); }).code,
              16);
    // A frame that meets the 8-bit rule, so that the next two refusals are due to the null image
    // and the null pool and not to the frame.
    auto eight = trivial(gray(), 2, 1, 8, {1, 2})->getImageFrame(factory());
    EXPECT_EQ(caught([&] { CImageUploadWorkItem::create(&r, &r.getDevice(), 1, false, nullptr, pool, eight); }).code,
              16);
    EXPECT_EQ(caught([&] { CImageUploadWorkItem::create(&r, &r.getDevice(), 1, false, pending, nullptr, eight); }).code,
              16);
    // A float row needs two values at least.
    const float one[1] = {0.5f};
    EXPECT_EQ(caught([&] { r.uploadFloatRow(pending, pool, one, 7); }).code, 16);
    EXPECT_EQ(caught([&] { r.uploadFloatRow(nullptr, pool, one, 7); }).code, 16);
    r.getCommandPools().returnCommandPool(pool);
}

// The same one-channel content prepared as an image and as a mask is two uploads.
TEST(VornImages, AnImageAndAMaskOfOneContentHaveTwoKeys) {
    CVulkanRenderer& r = renderer();
    CVkRBuildSceneState state;
    // The state is filled in by hand for the two prepare calls, with gray as the process space,
    // the image's own space, so the image and the mask start from the same one-channel content.
    state.commandPool = r.getCommandPools().takeCommandPool();
    state.intercepts = CVkRColourIntercepts::create(factory(), false, gray());
    state.processColourSpace = gray();
    state.scene = CVkRScene::create(factory(), &r.getDevice(), gray(), 1, 0, state.intercepts,
                                    KPL::CTransformMatrix<double>());
    auto image = trivial(gray(), 3, 2, 8, {9, 99, 199, 29, 129, 229});
    CTransformState at;
    const RectTmpl<double> bounds(0, 0, 3, 2);
    auto asImage = r.prepareImage(state, image, gray(), true, bounds, false, at);
    auto asMask = r.prepareMask(state, image, bounds, true, at);
    ASSERT_TRUE(asImage.image);
    ASSERT_TRUE(asMask.image);
    EXPECT_NE(asImage.image.get(), asMask.image.get());
    // Asked again, each finds its own.
    EXPECT_EQ(r.prepareMask(state, image, bounds, true, at).image.get(), asMask.image.get());
    // The second requests come in the opposite order to the first, so neither can pass by simply
    // getting the latest image.
    EXPECT_EQ(r.prepareImage(state, image, gray(), true, bounds, false, at).image.get(), asImage.image.get());
    // Both uploads are waited for before the pool is given back, so that neither is still under
    // way when someone else may take it.
    asImage.image->waitForImage();
    asMask.image->waitForImage();
    r.getCommandPools().returnCommandPool(state.commandPool);
}

// The small images the renderer makes itself.
TEST(VornImages, ToneCurvesTransferFunctionsAndSolidImages) {
    CVulkanRenderer& r = renderer();
    auto pool = r.getCommandPools().takeCommandPool();
    // A curve of one value is refused, again on the next request: no entry is left waiting.
    const KPL::CKPLVector<float> single = {0.5f};
    EXPECT_EQ(caught([&] { r.getToneCurveImage(pool, single, false); }).code, 16);
    EXPECT_EQ(caught([&] { r.getToneCurveImage(pool, single, false); }).code, 16);
    EXPECT_EQ(caught([&] { r.getToneCurveImage(nullptr, KPL::CKPLVector<float>{0.0f, 1.0f}, false); }).code, 16);
    // The empty curve differs between the subtractive and the additive case.
    const KPL::CKPLVector<float> empty{};
    auto additive = r.getToneCurveImage(pool, empty, false);
    auto subtractive = r.getToneCurveImage(pool, empty, true);
    EXPECT_NE(additive.get(), subtractive.get());
    // Asking for the additive curve again, after the subtractive one was made, gives the first
    // image: the flag is part of what tells the entries apart.
    EXPECT_EQ(r.getToneCurveImage(pool, empty, false).get(), additive.get());
    const KPL::CKPLVector<float> curve = {0.2f, 0.5f, 0.9f};
    // All five entries point to one curve, so a difference between the images below cannot come
    // from the values.
    const KPL::CKPLVector<float>* curves[5] = {&curve, &curve, &curve, &curve, &curve};
    auto images = r.getToneCurveImages(pool, 3, curves);
    ASSERT_EQ(images.size(), 5u);
    EXPECT_EQ(images[0].get(), images[2].get());
    // The first three images are shared and so are the last two, but the two groups differ: with a
    // count of 3, the position before or after it decides, even for equal curves.
    EXPECT_NE(images[2].get(), images[3].get());
    EXPECT_EQ(images[3].get(), images[4].get());
    // The image has one pixel for each value of the curve.
    EXPECT_EQ(images[0]->get().width, 3u);

    CVkRBuildSceneState state;
    state.commandPool = pool;
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos(2);
    infos[0].name = "First";
    infos[0].values = {1, 0, 0, 0};
    infos[1].name = "Second";
    infos[1].values = {0, 1, 0, 0};
    auto twoComponents = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
    // The function gives two values for one input where a transfer function must give one, so it
    // is refused.
    EXPECT_EQ(caught([&] { r.getTransferFunctionImage(state, exponential({0.0f, 0.0f}, {1.0f, 1.0f})); }).code, 16);
    auto identity = r.getTransferFunctionImage(state, nullptr);
    // A null function is accepted and stands for the identity, sampled at 256 points. The wait
    // comes first because the upload may still be running when the image is handed back.
    EXPECT_EQ(identity->waitForImage()->get().width, 256u);
    // A colour of two components is refused, while the three of RGB are accepted below and give an
    // image one pixel wide.
    EXPECT_EQ(caught([&] { r.getSolidColourImage(state, colour(twoComponents, {0.5f, 0.5f})); }).code, 16);
    auto solidMask = r.getSolidMaskImage(state);
    CVkRBuildSceneState another;
    another.commandPool = pool;
    // A second build state gets the same mask image, so the image belongs to the renderer and not
    // to the state that first asked for it.
    EXPECT_EQ(r.getSolidMaskImage(another).get(), solidMask.get());
    EXPECT_EQ(r.getSolidColourImage(state, colour(rgb(), {0.2f, 0.4f, 0.6f}))->waitForImage()->get().width, 1u);
    r.getCommandPools().returnCommandPool(pool);
}
