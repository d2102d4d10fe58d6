// The image downsampler: which images are downsampled, to what, with which
// method; image brushes, masked images and the settings' errors.
#include <cmath>
#include <cstdlib>

#include "colourtest.h"
#include "imagedownsampler.h"

namespace TulnOrvo::test {
namespace {

shared_ptr<IImageDownsamplerTransform> downsampler(const shared_ptr<IAbort>& abort = nullptr) {
    return IImageDownsamplerTransform::create(root(), abort);
}

// Makes an image with real pixel data, so that tests can also read it through a filter. The writer
// comes back from create; the rows are written from top to bottom and flushed before the image is
// returned.
shared_ptr<IDOMImage> rawImage(const shared_ptr<IDOMColorSpace>& space, uint32_t w, uint32_t h, uint8_t bpc,
                               double xres, double yres, int32_t extra = eImageExtraChannelNone) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, space, w, h, bpc,
                                                     xres, yres, extra, nullptr, nullptr);
    // An extra channel such as alpha is interleaved with the colour channels and widens the row:
    // gray with alpha has 2 channels.
    const uint32_t channels = space->getNumComponents() + (extra != eImageExtraChannelNone ? 1 : 0);
    std::vector<uint8_t> row(imageScanLineSize(w, channels, bpc));
    for (uint32_t y = 0; y < h; ++y) {
        // The pattern varies along and across the rows; the cast wraps it at 256.
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + y);
        writer->writeScanLine(row.data());
    }
    writer->flush();
    return img;
}

// Scale alone decides the effective resolution: an image of 600 painted at scale 2 has 600 / 2 =
// 300.
CTransformState scaled(double sx, double sy) {
    CTransformState s;
    s.transform = CTransformMatrix<double>(sx, 0, 0, sy, 0, 0);
    return s;
}

// The one downsampling filter under a result, or null.
shared_ptr<IDOMImageFilter> filterOf(const shared_ptr<IDOMImage>& image) {
    // Gives null for no filter, for several and for a single one of another kind, so a non-null
    // result also proves that the image was not filtered twice.
    std::vector<shared_ptr<IDOMImageFilter>> list = filtersOf(image, nullptr);
    return list.size() == 1 && is<IDOMImageDownsamplerFilter>(list[0]) ? list[0] : nullptr;
}
// Builds a filter with the wanted parameters and takes its hash, which lets tests compare
// resolutions and method in one step without reading them back from the filter.
uint64_t expectedFilter(double x, double y, int32_t method) {
    return IDOMImageDownsamplerFilter::create(f(), x, y, method)->computeFilterHash();
}

// An axis is reduced when its effective resolution is above both threshold and target, and the
// target is converted back into the image's own resolution.
TEST(ImageDownsampler, WhichImagesAndToWhat) {
    const shared_ptr<IDOMColorSpace> indexedRgb = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {0, 0, 0, 255, 255, 255});
    const shared_ptr<IDOMColorSpace> indexedGray = IDOMColorSpaceIndexed::createFromTable(f(), gray(), {0, 255});
    struct Case {
        const char* name;
        std::function<void(IImageDownsamplerTransform&)> set;
        shared_ptr<IDOMImage> image;
        CTransformState state;
        bool downsampled;
        // An axis that is not reduced keeps the image's own resolution here: 200 in the one-axis
        // case, 600 where the x scale is 0.
        double x, y;  // the filter's resolutions
        int32_t method;
    };
    // The threshold has to be set second, because setting the resolution also sets the threshold
    // to the same value.
    auto t300 = [](IImageDownsamplerTransform& t) {
        t.setImageDownsamplingResolution(300);
        t.setImageDownsamplingThreshold(450);
    };
    // Leaves the threshold at 300, which shows that the comparison is strict: 300.5 is
    // downsampled, exactly 300 is not.
    auto only300 = [](IImageDownsamplerTransform& t) { t.setImageDownsamplingResolution(300); };
    // An image of 250 is over this threshold of 100 but below the target of 300, and it must not
    // be enlarged.
    auto lowThreshold = [](IImageDownsamplerTransform& t) {
        t.setImageDownsamplingResolution(300);
        t.setImageDownsamplingThreshold(100);
    };
    // Gray gets method 2 and monochrome 1, so the expected method tells which class a gray image
    // was put in. Indexed images get 0 whatever is set, since averaging palette indices would give
    // unrelated colours.
    auto methods = [](IImageDownsamplerTransform& t) {
        t.setImageDownsamplingResolution(100);
        t.setColorImageDownsamplingMethod(1);
        t.setGrayImageDownsamplingMethod(2);
        t.setMonoImageDownsamplingMethod(1);
    };
    // A scale of 0 gives no usable effective resolution, so that axis is left alone: with 0 along
    // x the result is 600 by 300, and with 0 on both axes the image is returned as it came.
    const std::vector<Case> cases = {
        {"new downsampler", nullptr, rawImage(rgb(), 8, 8, 8, 600, 600), scaled(1, 1), false, 0, 0, 0},
        {"600 at scale 1", t300, rawImage(rgb(), 8, 8, 8, 600, 600), scaled(1, 1), true, 300, 300, 2},
        {"600 at scale 2", t300, rawImage(rgb(), 8, 8, 8, 600, 600), scaled(2, 2), false, 0, 0, 0},
        {"300.5 over the threshold the setter left", only300, rawImage(rgb(), 8, 8, 8, 300.5, 300.5), scaled(1, 1),
         true, 300, 300, 2},
        {"exactly 300", only300, rawImage(rgb(), 8, 8, 8, 300, 300), scaled(1, 1), false, 0, 0, 0},
        {"threshold below the target", lowThreshold, rawImage(rgb(), 8, 8, 8, 250, 250), scaled(1, 1), false, 0, 0,
         0},
        {"one axis", t300, rawImage(rgb(), 8, 8, 8, 600, 200), scaled(1, 1), true, 300, 200, 2},
        {"1-bit gray: monochrome", methods, rawImage(gray(), 8, 8, 1, 400, 400), scaled(1, 1), true, 100, 100, 1},
        {"gray with alpha: grayscale", methods,
         rawImage(gray(), 8, 8, 8, 400, 400, eImageExtraChannelAlpha), scaled(1, 1), true, 100, 100, 2},
        {"Indexed over RGB: colour, subsampled", methods, rawImage(indexedRgb, 8, 8, 8, 400, 400), scaled(1, 1), true,
         100, 100, 0},
        {"Indexed over gray: grayscale, subsampled", methods, rawImage(indexedGray, 8, 8, 8, 400, 400), scaled(1, 1),
         true, 100, 100, 0},
        {"1-bit Indexed: monochrome, subsampled", methods, rawImage(indexedGray, 8, 8, 1, 400, 400), scaled(1, 1),
         true, 100, 100, 0},
        {"zero scale along x", t300, rawImage(rgb(), 8, 8, 8, 600, 600), scaled(0, 1), true, 600, 300, 2},
        {"zero scale on both axes", t300, rawImage(rgb(), 8, 8, 8, 600, 600), scaled(0, 0), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IImageDownsamplerTransform> t = downsampler();
        // The first case has no setter and shows that a new transform, with no resolution set,
        // downsamples nothing.
        if (c.set) c.set(*t);
        shared_ptr<IDOMImage> out;
        t->transformImage(out, c.image, c.state);
        if (!c.downsampled) {
            // An image that needs nothing comes back as the same object, not as an equal copy.
            EXPECT_EQ(out, c.image);
            continue;
        }
        ASSERT_NE(out, c.image);
        // The filtered image is wrapped in a cached image by default; the last test in this file
        // switches that off.
        EXPECT_TRUE(objectCast<IDOMCachedImage>(out));
        shared_ptr<IDOMImageFilter> filter = filterOf(out);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->computeFilterHash(), expectedFilter(c.x, c.y, c.method));
    }
}

TEST(ImageDownsampler, NewPixelSizeReadThroughTheFilter) {
    shared_ptr<IImageDownsamplerTransform> t = downsampler();
    t->setColorImageDownsamplingResolution(72);
    shared_ptr<IDOMImage> source = rawImage(rgb(), 101, 37, 8, 300, 300);
    shared_ptr<IDOMImage> out;
    t->transformImage(out, source, scaled(1, 1));
    shared_ptr<IImageFrame> frame = out->getImageFrame(f());
    // Sizes are rounded up: 101 * 72 / 300 = 24.24 gives 25 pixels, and 37 * 72 / 300 = 8.88 gives
    // 9.
    EXPECT_EQ(frame->getWidth(), uint32_t(std::ceil(101 * 72.0 / 300)));
    EXPECT_EQ(frame->getHeight(), uint32_t(std::ceil(37 * 72.0 / 300)));
    EXPECT_NEAR(frame->getXResolution(), 72, 1);
    std::vector<uint8_t> row(frame->getRawBytesPerRow());
    // Reads each row so that the filter really runs to the end of the image; an exception on the
    // way fails the test.
    for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(row.data(), row.size());
}

// Both calls go to one transform with one image, and the pattern's comes first. If results were
// remembered by image and resolution alone, the ordinary call would get the subsampled image with
// method 0 instead of 2.
TEST(ImageDownsampler, UncolouredPatternsSubsampleUnderTheirOwnKey) {
    shared_ptr<IImageDownsamplerTransform> t = downsampler();
    t->setImageDownsamplingResolution(100);
    shared_ptr<IDOMImage> img = rawImage(rgb(), 8, 8, 8, 400, 400);
    CTransformState inPattern = scaled(1, 1);
    inPattern.uncolouredPattern = true;
    shared_ptr<IDOMImage> a, b;
    t->transformImage(a, img, inPattern);
    t->transformImage(b, img, scaled(1, 1));
    ASSERT_TRUE(filterOf(a) && filterOf(b));
    EXPECT_EQ(filterOf(a)->computeFilterHash(), expectedFilter(100, 100, 0));
    EXPECT_EQ(filterOf(b)->computeFilterHash(), expectedFilter(100, 100, 2));
}

// Rounding up the pixel size can change the image's natural size slightly. At 150 the 30 rows
// become 30 * 150 / 600 = 7.5, so 8, and 8 / 150 * 96 is 5.12 instead of 4.8. A viewbox that
// covered the whole image has to follow, or it would cut off the edge; one that selects a part
// stays as it was.
TEST(ImageDownsampler, ImageBrushViewboxRefittedOnlyForTheWholeImage) {
    shared_ptr<IImageDownsamplerTransform> t = downsampler();
    t->setColorImageDownsamplingResolution(150);
    shared_ptr<IDOMImage> img = rawImage(rgb(), 60, 30, 8, 600, 600);
    // The whole image at its natural size: 96 x 60 / 600 by 96 x 30 / 600.
    const RectTmpl<double> whole(0, 0, 9.6, 4.8), part(0, 0, 4.8, 4.8);
    for (const auto& [name, box, refitted] :
         {std::tuple{"whole", whole, true}, std::tuple{"part", part, false}}) {
        SCOPED_TRACE(name);
        shared_ptr<IDOMImageBrush> b =
            IDOMImageBrush::create(f(), img, box, {0, 0, box.width, box.height}, {}, 1.0f, 0, {}, nullptr, nullptr);
        shared_ptr<IDOMBrush> out;
        t->transformBrush(out, b, eBrushUsageFill, CTransformState());
        auto nb = objectCast<IDOMImageBrush>(out);
        ASSERT_TRUE(nb);
        ASSERT_NE(nb, b);
        shared_ptr<IImageFrame> frame = nb->getImage()->getImageFrame(f());
        // Computed from the frame that the new brush really has, so the check follows the rounding
        // of both axes.
        const RectTmpl<double> expected =
            refitted ? RectTmpl<double>(0, 0, frame->getWidth() / frame->getXResolution() * 96.0,
                                        frame->getHeight() / frame->getYResolution() * 96.0)
                     : part;
        EXPECT_EQ(nb->getViewbox(), expected);
        EXPECT_EQ(b->getViewbox(), box) << "the source brush unchanged";
    }
}

TEST(ImageDownsampler, MaskedImages) {
    shared_ptr<IDOMImage> mask = rawImage(gray(), 40, 40, 1, 600, 600);
    shared_ptr<IDOMImage> colourImage = rawImage(rgb(), 40, 40, 8, 600, 600);
    // The viewport of 6.4 is the natural size of 40 pixels at 600, 40 / 600 * 96, so painting the
    // brush does not change the effective resolution.
    auto maskedOver = [&](const shared_ptr<IDOMBrush>& sub) {
        return IDOMMaskedBrush::create(f(), mask, sub, {-1, -1, -1, -1}, {0, 0, 6.4, 6.4}, {}, 1.0f, {}, nullptr,
                                       nullptr);
    };
    auto subImage = [&] {
        return IDOMImageBrush::create(f(), colourImage, {-1, -1, -1, -1}, {0, 0, 6.4, 6.4}, {}, 1.0f, 0, {}, nullptr,
                                      nullptr);
    };
    // The two targets differ on purpose: the resolution found on a result shows whether the colour
    // or the monochrome setting was applied.
    auto settings = [](IImageDownsamplerTransform& t) {
        t.setColorImageDownsamplingResolution(300);
        t.setMonoImageDownsamplingResolution(150);
    };
    {
        // Switched off: a masked image is left whole; a masked solid fill is still processed.
        shared_ptr<IImageDownsamplerTransform> t = downsampler();
        settings(*t);
        t->setDownsampleMaskedImages(false);
        shared_ptr<IDOMBrush> b = maskedOver(subImage()), out;
        t->transformBrush(out, b, eBrushUsageFill, CTransformState());
        // Both images are at 600, well over their targets, so the switch alone accounts for the
        // brush coming back untouched.
        EXPECT_EQ(out, b);
        shared_ptr<IDOMBrush> solidMasked = maskedOver(solid({1, 0, 0}));
        t->transformBrush(out, solidMasked, eBrushUsageFill, CTransformState());
        // With a solid fill beneath there is no second image, and the mask itself is still brought
        // down to 150.
        ASSERT_NE(out, solidMasked);
        EXPECT_EQ(filterOf(objectCast<IDOMMaskedBrush>(out)->getImage())->computeFilterHash(),
                  expectedFilter(150, 150, 0));
    }
    for (bool useMask : {false, true}) {
        SCOPED_TRACE(useMask ? "the mask's resolution" : "each its own");
        shared_ptr<IImageDownsamplerTransform> t = downsampler();
        settings(*t);
        t->setUseMaskResolutionForMaskedImages(useMask);
        shared_ptr<IDOMBrush> b = maskedOver(subImage()), out;
        t->transformBrush(out, b, eBrushUsageFill, CTransformState());
        auto m = objectCast<IDOMMaskedBrush>(out);
        ASSERT_TRUE(m);
        EXPECT_EQ(filterOf(m->getImage())->computeFilterHash(), expectedFilter(150, 150, 0));
        auto sub = objectCast<IDOMImageBrush>(m->getSubBrush());
        ASSERT_TRUE(sub);
        // The mask goes to 150 either way. The image under it follows the mask when the switch is
        // on and otherwise its own colour setting of 300.
        const double r = useMask ? 150 : 300;
        EXPECT_EQ(filterOf(sub->getImage())->computeFilterHash(), expectedFilter(r, r, 2));
        // The same image brush painted on its own is downsampled with its own settings.
        shared_ptr<IDOMBrush> alone;
        // Runs on the same transform after the masked brush, so a result remembered for the image
        // at 150 must not be handed out here.
        t->transformBrush(alone, subImage(), eBrushUsageFill, CTransformState());
        EXPECT_EQ(filterOf(objectCast<IDOMImageBrush>(alone)->getImage())->computeFilterHash(),
                  expectedFilter(300, 300, 2));
    }
}

TEST(ImageDownsampler, SettingsErrorsAndTheEnvironmentSwitch) {
    shared_ptr<IImageDownsamplerTransform> t = downsampler();
    t->setColorImageDownsamplingResolution(300);
    // Setting the resolution has moved the threshold along with it; a threshold set afterwards
    // then stands on its own.
    EXPECT_EQ(t->getColorImageDownsamplingThreshold(), 300);
    t->setColorImageDownsamplingThreshold(450);
    EXPECT_EQ(t->getColorImageDownsamplingThreshold(), 450);
    for (const auto& [name, call] :
         std::vector<std::pair<const char*, std::function<void()>>>{
             {"method 3", [&] { t->setColorImageDownsamplingMethod(3); }},
             {"gray -1", [&] { t->setGrayImageDownsamplingResolution(-1); }},
             {"threshold -1", [&] { t->setMonoImageDownsamplingThreshold(-1); }},
             {"no image", [&] {
                  shared_ptr<IDOMImage> out;
                  t->transformImage(out, nullptr, CTransformState());
              }}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(caught(call).code, 16);
    }
    // The refused calls must leave no trace: method, resolution and threshold still have the
    // values of a new transform.
    EXPECT_EQ(t->getColorImageDownsamplingMethod(), 2u);
    EXPECT_EQ(t->getGrayImageDownsamplingResolution(), 0);
    EXPECT_EQ(t->getMonoImageDownsamplingThreshold(), 0);
    // An aborted walk stops.
    shared_ptr<IImageDownsamplerTransform> stopped = downsampler(makeObject<CTestAbort>(1));
    shared_ptr<IDOMImage> out;
    EXPECT_EQ(caught([&] { stopped->transformImage(out, rawImage(rgb(), 2, 2, 8, 96, 96), CTransformState()); }).code,
              15);

    const char* name = "ORVO_DONT_CACHE_DOWNSAMPLED_IMAGES";
    // Declared outside the loop because the table keeps a bare pointer to its characters.
    const std::string longValue(261, 'y');
    for (const auto& [label, value, cached] :
         {std::tuple{"1", "1", false}, std::tuple{"empty", "", true}, std::tuple{"long", longValue.c_str(), true}}) {
        SCOPED_TRACE(label);
        // The last argument makes setenv replace the value of the round before. The variable is
        // set before the downsampler is created, so the new value is in place whenever the
        // transform reads it.
        setenv(name, value, 1);
        shared_ptr<IImageDownsamplerTransform> d = downsampler();
        d->setImageDownsamplingResolution(100);
        d->transformImage(out, rawImage(rgb(), 8, 8, 8, 400, 400), scaled(1, 1));
        // The value 1 removes the cached wrapper, while the 261-character value does not. The
        // filter is there in either case, so the variable affects caching and not downsampling.
        EXPECT_EQ(bool(objectCast<IDOMCachedImage>(out)), cached);
        EXPECT_TRUE(filterOf(out));
    }
    // The environment belongs to the whole process, and other tests here expect a cached image.
    unsetenv(name);
}

}  // namespace
}  // namespace TulnOrvo::test
