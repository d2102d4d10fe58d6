// Image, masked, visual and soft-mask brushes and PDF alternate images.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domdump.h"
#include "dompdfimage.h"
#include "domtesthelpers.h"
#include "domgroup.h"
#include "domimagefilters.h"
#include "domstructure.h"
#include "kplstreamclasses.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

using Bytes = std::vector<uint8_t>;

class ImageBrushTest : public PaintTest {
protected:
    // A w x h gray image at 96 dpi, with an extra channel of the kind given.
    shared_ptr<IDOMImage> image(uint16_t w, uint16_t h, uint8_t bpc = 8, int32_t extra = 0,
                                shared_ptr<IDOMColorSpace> space = nullptr) const {
        if (!space) space = gray();
        const uint32_t rowBytes = uint32_t(imageScanLineSize(w, space->getNumComponents() + (extra ? 1 : 0), bpc));
        const Bytes samples(size_t(rowBytes) * h, 0x5A);
        return IDOMTrivialImage::create(f(), space, w, h, rowBytes, bpc, samples.data(), samples.size(), extra,
                                        eDITRaw);
    }
    // A w x h RGB JPEG at the resolution given.
    shared_ptr<IDOMImage> jpeg(uint32_t w, uint32_t h, double dpi) const {
        shared_ptr<ISession> session = createSession(f());
        shared_ptr<CIORAMemoryStream> file = CIORAMemoryStream::create(f());
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMJPEGImage> result =
            IDOMJPEGImage::encode(session, writer, rgb(), w, h, 8, dpi, dpi, 3, file, file);
        const Bytes row(size_t(w) * 3, 128);
        for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(row.data());
        writer->flush();
        return result;
    }
    shared_ptr<IDOMImageBrush> brush(const shared_ptr<IDOMImage>& img, RectTmpl<double> viewport = {0, 0, 10, 10},
                                     CDOMBrushMatrix m = {}) const {
        return IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), viewport, m, 1.0f, eDOMTileNone, {},
                                      nullptr, nullptr);
    }
    shared_ptr<IDOMMaskedBrush> masked(const shared_ptr<IDOMImage>& mask, const shared_ptr<IDOMBrush>& sub) const {
        return IDOMMaskedBrush::create(f(), mask, sub, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {}, 1.0f, {},
                                       nullptr, nullptr);
    }
    uint64_t hashOf(IDOMHashable* h) const {
        uint64_t v = 0;
        EXPECT_TRUE(h->computeHash(v));
        return v;
    }
    shared_ptr<IDOMBrush> red(float opacity = 1.0f) const {
        return IDOMSolidColorBrush::create(f(), colour(rgb(), {1, 0, 0}), opacity);
    }
};

TEST_F(ImageBrushTest, CreationFillsTheViewboxFromTheImage) {
    shared_ptr<IDOMImageBrush> b = brush(jpeg(300, 150, 150));
    const RectTmpl<double>& v = b->getViewbox();
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.y, 0);
    EXPECT_DOUBLE_EQ(v.width, 192);
    EXPECT_DOUBLE_EQ(v.height, 96);
    EXPECT_EQ(b->getBrushType(), eDOMImageBrush);
    EXPECT_EQ(b->getViewboxUnits(), 0);
    expectError([&] { brush(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A brush without an image can exist; reading it is an error.
    IDOMImageBrush::Data empty;
    auto bare = createInstance<IDOMImageBrush>(f(), DOMClassID::CDOMImageBrush, &empty);
    ASSERT_TRUE(bare);
    expectError([&] { bare->getImageSource(); }, KPL_ERR_BAD_BRUSH, "Image brush has no image source");
    expectError([&] { bare->setImageSource(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { bare->setOpacity(1.0001f); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { bare->getEquivalentTilingBrush(f()); }, KPL_ERR_GENERAL,
                "Attempting to get an equivalent tiling brush where the image brush is not tiling");
}

TEST_F(ImageBrushTest, HashFollowsEveryAttribute) {
    shared_ptr<IDOMImageBrush> b = brush(image(4, 4));
    const uint64_t h = hashOf(dynamicCast<IDOMHashable>(b).get());
    EXPECT_EQ(hashOf(dynamicCast<IDOMHashable>(brush(image(4, 4))).get()), h);
    const std::function<void(IDOMImageBrush&)> changes[] = {
        [](IDOMImageBrush& x) { x.setOpacity(0.5f); },
        [](IDOMImageBrush& x) { x.setTileMode(1); },
        [](IDOMImageBrush& x) { x.setViewboxUnits(1); },
        [](IDOMImageBrush& x) { x.setViewportUnits(1); },
        [](IDOMImageBrush& x) { x.setViewbox({0, 0, 3, 3}); },
        [](IDOMImageBrush& x) { x.setViewport({0, 0, 11, 10}); },
        [](IDOMImageBrush& x) { x.setBrushTransform({2, 0, 0, 2, 0, 0}); },
        [&](IDOMImageBrush& x) { x.setImageSource(image(4, 5)); },
        [&](IDOMImageBrush& x) { x.setColorProfile(builtInSpace(getBuiltInsRGBProfile)->getProfile()); },
        [&](IDOMImageBrush& x) { x.setImageDictionary(TulnOrvo::IPDFDictionary::create(f(), 0)); },
    };
    std::vector<uint64_t> seen = {h};
    for (const auto& change : changes) {
        shared_ptr<IDOMImageBrush> c = brush(image(4, 4));
        change(*c);
        const uint64_t v = hashOf(dynamicCast<IDOMHashable>(c).get());
        for (uint64_t s : seen) EXPECT_NE(v, s);
        seen.push_back(v);
        // A setter clears the kept hash.
        c->setOpacity(c->getOpacity() == 1.0f ? 0.25f : 1.0f);
        EXPECT_NE(hashOf(dynamicCast<IDOMHashable>(c).get()), v);
    }
}

TEST_F(ImageBrushTest, AlternatesMustMatchTheViewport) {
    shared_ptr<IDOMImage> img = image(8, 4);
    shared_ptr<IDOMPDFAlternateImage> matching =
        IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 10, 10}), true, nullptr);
    shared_ptr<IDOMPDFAlternateImage> other =
        IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 20, 10}), false, nullptr);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> good, bad;
    good.push_back(matching);
    bad.push_back(other);
    shared_ptr<IDOMImageBrush> b = IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {},
                                                          1.0f, 0, good, nullptr, nullptr);
    EXPECT_EQ(b->getAlternates().size(), 1u);
    expectError([&] { b->setAlternates(bad); }, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(b->getAlternates()[0].get(), matching.get());
    expectError([&] { IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {}, 1.0f, 0, bad,
                                             nullptr, nullptr); },
                KPL_ERR_DOM_CREATE);
    // The alternate's own checks: an identity transform, a viewbox over the whole image.
    expectError([&] { IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 10, 10}, {2, 0, 0, 2, 0, 0}), false,
                                                    nullptr); },
                KPL_ERR_UNDEFINED);
    auto shifted = IDOMImageBrush::create(f(), image(2, 1), {1, 0, 2, 1}, {0, 0, 10, 10}, {}, 1, 0, {}, nullptr, nullptr);
    expectError([&] { IDOMPDFAlternateImage::create(f(), shifted, false, nullptr); }, KPL_ERR_UNDEFINED);
    auto wider =
        IDOMImageBrush::create(f(), image(2, 1), {0, 0, 2.002, 1}, {0, 0, 10, 10}, {}, 1, 0, {}, nullptr, nullptr);
    expectError([&] { IDOMPDFAlternateImage::create(f(), wider, false, nullptr); }, KPL_ERR_UNDEFINED);
    // The alternate's hash: recomputed on request, stable, and the flag counts.
    const uint64_t a = hashOf(dynamicCast<IDOMHashable>(matching).get());
    EXPECT_EQ(hashOf(dynamicCast<IDOMHashable>(matching).get()), a);
    auto notForPrinting = IDOMPDFAlternateImage::create(f(), matching->getImageBrush(), false, nullptr);
    EXPECT_NE(hashOf(dynamicCast<IDOMHashable>(notForPrinting).get()), a);
    // Alternates take part in the brush's hash.
    EXPECT_NE(hashOf(dynamicCast<IDOMHashable>(b).get()), hashOf(dynamicCast<IDOMHashable>(brush(img)).get()));
}

TEST_F(ImageBrushTest, MaskedBrushes) {
    shared_ptr<IDOMMaskedBrush> m = masked(image(4, 4, 1), red());
    EXPECT_EQ(m->getBrushType(), eDOMMaskedBrush);
    EXPECT_FALSE(m->hasSoftMask(f()));
    EXPECT_TRUE(masked(image(4, 4, 8), red())->hasSoftMask(f()));
    m->setTileMode(0);
    EXPECT_EQ(m->getTileMode(), 0);
    expectError([&] { m->setTileMode(1); }, KPL_ERR_BAD_ARGUMENTS);
    m->setColorProfile(nullptr);
    expectError([&] { m->setColorProfile(builtInSpace(getBuiltInsRGBProfile)->getProfile()); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { m->setSubBrush(nullptr); }, KPL_ERR_UNDEFINED);
    expectError([&] { m->getEquivalentTilingBrush(f()); }, KPL_ERR_UNSUPPORTED);
    expectError([&] { m->hasSoftMask(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    IDOMMaskedBrush::Data empty;
    auto bare = createInstance<IDOMMaskedBrush>(f(), DOMClassID::CDOMMaskedBrush, &empty);
    expectError([&] { bare->getSubBrush(); }, KPL_ERR_BAD_BRUSH, "Masked brush has no sub-brush");
    expectError([&] { bare->getImageSource(); }, KPL_ERR_BAD_BRUSH, "Masked brush has no image source");
    expectError([&] { bare->hasSoftMask(f()); }, KPL_ERR_UNDEFINED);
    expectError([&] { bare->getSimplifiedBrush(f()); }, KPL_ERR_UNDEFINED);

    // Hashable with a solid sub-brush, not with a gradient or a visual brush.
    uint64_t h = 0;
    EXPECT_TRUE(dynamicCast<IDOMHashable>(m)->computeHash(h));
    auto gradient = createInstance<IDOMLinearGradientBrush>(f());
    EXPECT_FALSE(dynamicCast<IDOMHashable>(masked(image(4, 4, 1), gradient))->computeHash(h));
    auto visual = IDOMVisualBrush::create(f(), createInstance<IDOMVisualRoot>(f()), {}, {}, {}, 1, 0);
    EXPECT_FALSE(dynamicCast<IDOMHashable>(masked(image(4, 4, 1), visual))->computeHash(h));

    // A transformed masked brush transforms its sub-brush too.
    auto sub = brush(image(4, 4));
    auto moved = dynamicCast<IDOMMaskedBrush>(masked(image(4, 4, 1), sub)->getTransformedBrush(f(), {2, 0, 0, 2, 0, 0}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getBrushTransform().xx, 0.5);
    EXPECT_EQ(dynamicCast<IDOMTransformableBrush>(moved->getSubBrush())->getBrushTransform().xx, 0.5);
}

TEST_F(ImageBrushTest, MaskedBrushSimplification) {
    // A solid sub-brush at 0.5: the mask expanded in red with alpha 0.5.
    shared_ptr<IDOMMaskedBrush> m = masked(image(4, 4, 1), red(0.5f));
    auto simple = dynamicCast<IDOMImageBrush>(m->getSimplifiedBrush(f()));
    ASSERT_TRUE(simple);
    EXPECT_EQ(m->getSimplifiedBrush(f()).get(), static_cast<IDOMBrush*>(simple.get()));  // kept
    auto expanded = dynamicCast<IDOMFilteredImage>(simple->getImageSource());
    ASSERT_TRUE(expanded);
    ASSERT_EQ(expanded->getFilterCount(), 1u);
    auto expander = dynamicCast<IDOMImageMaskExpanderFilter>(expanded->getFilter(0));
    ASSERT_TRUE(expander);
    EXPECT_EQ(expander->computeFilterHash(),
              IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {1, 0, 0}, 0.5f))->computeFilterHash());
    EXPECT_EQ(simple->getViewport().width, 10);
    // The sub-brush's own colour is not changed.
    EXPECT_EQ(dynamicCast<IDOMSolidColorBrush>(m->getSubBrush())->getColor()->getAlpha(), 1.0f);
    // A setter drops the kept brush.
    m->setViewport({0, 0, 20, 20});
    EXPECT_NE(m->getSimplifiedBrush(f()).get(), static_cast<IDOMBrush*>(simple.get()));

    // An image sub-brush placed as the mask: the image with the mask as its alpha.
    shared_ptr<IDOMImage> picture = image(4, 4, 8, 0, rgb());
    shared_ptr<IDOMImage> mask = image(4, 4, 8);
    auto sub = IDOMImageBrush::create(f(), picture, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {}, 1, 0, {},
                                      nullptr, nullptr);
    auto combined = dynamicCast<IDOMImageBrush>(masked(mask, sub)->getSimplifiedBrush(f()));
    ASSERT_TRUE(combined);
    auto recombined = dynamicCast<IDOMRecombineAlphaImage>(combined->getImageSource());
    ASSERT_TRUE(recombined);
    // Another viewport: no simplification.
    auto elsewhere = IDOMImageBrush::create(f(), picture, RectTmpl<double>::emptyRect(), {0, 0, 5, 10}, {}, 1, 0, {},
                                            nullptr, nullptr);
    EXPECT_FALSE(masked(mask, elsewhere)->getSimplifiedBrush(f()));
    // A mask of another size: none either.
    EXPECT_FALSE(masked(image(4, 3, 8), sub)->getSimplifiedBrush(f()));
    // Other sub-brushes have none.
    EXPECT_FALSE(masked(mask, createInstance<IDOMLinearGradientBrush>(f()))->getSimplifiedBrush(f()));
}

TEST_F(ImageBrushTest, VisualBrushes) {
    auto root = createInstance<IDOMVisualRoot>(f());
    shared_ptr<IDOMVisualBrush> v = IDOMVisualBrush::create(f(), root, {0, 0, 5, 5}, {0, 0, 10, 10}, {}, 1, 1);
    EXPECT_EQ(v->getVisual().get(), static_cast<IDOMNode*>(root.get()));
    EXPECT_EQ(v->getEquivalentUnflippedBrush(f()).get(), v.get());
    expectError([&] { v->setVisual(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { IDOMVisualBrush::create(f(), nullptr, {}, {}, {}, 1, 0); }, KPL_ERR_BAD_ARGUMENTS);
    IDOMVisualBrush::Data empty;
    auto bare = createInstance<IDOMVisualBrush>(f(), DOMClassID::CDOMVisualBrush, &empty);
    expectError([&] { bare->getVisual(); }, KPL_ERR_BAD_BRUSH, "Visual Brush has no visual");
    expectError([&] { bare->getEquivalentTilingBrush(f()); }, KPL_ERR_GENERAL,
                "Attempting to get an equivalent tiling brush where the visual brush is not tiling");
    expectError([&] { bare->getEquivalentUnflippedBrush(nullptr); }, KPL_ERR_UNDEFINED);
}

TEST_F(ImageBrushTest, SoftMaskRefusals) {
    std::vector<std::string> warnings;
    setWarningCallback(
        [](void* user, const char* fn, const char* msg) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(fn) + ": " + msg);
            return 0;
        },
        &warnings);
    auto group = [&](shared_ptr<IDOMColorSpace> space) {
        return IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, std::move(space), true, false);
    };
    struct Case {
        const char* why;
        std::function<void()> make;
    } cases[] = {
        {"Backdrop colour specified for eAlpha type mask!",
         [&] { IDOMSoftMaskBrush::create(f(), group(rgb()), 0, {}, colour(rgb(), {0, 0, 0}), nullptr); }},
        {"No group colorspace specified for Luminosity soft mask group!",
         [&] { IDOMSoftMaskBrush::create(f(), group(nullptr), 1, {}, nullptr, nullptr); }},
        {"Type out of range!", [&] { IDOMSoftMaskBrush::create(f(), group(rgb()), 2, {}, nullptr, nullptr); }},
        {"No group!", [&] { IDOMSoftMaskBrush::create(f(), nullptr, 0, {}, nullptr, nullptr); }},
        {"Backdrop colour does not have the same colourspace type as the group!",
         [&] { IDOMSoftMaskBrush::create(f(), group(rgb()), 1, {}, colour(gray(), {0}), nullptr); }},
    };
    for (const Case& c : cases) {
        warnings.clear();
        expectError(c.make, KPL_ERR_DOM_CREATE);
        ASSERT_EQ(warnings.size(), 1u) << c.why;
        EXPECT_EQ(warnings[0], std::string("KPL::CDOMSoftMaskBrush::init: ") + c.why);
    }
    setWarningCallback(nullptr, nullptr);
    auto ok = IDOMSoftMaskBrush::create(f(), group(rgb()), 1, {}, colour(rgb(), {1, 1, 1}), nullptr);
    EXPECT_EQ(ok->getType(), 1);
    EXPECT_EQ(ok->getOpacity(), 1.0f);
    EXPECT_TRUE(ok->getBackdropColor());
    expectError([&] { ok->setOpacity(-0.5f); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { IDOMSoftMaskBrush::create(nullptr, group(rgb()), 0, {}, nullptr, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ImageBrushTest, TilingPatternColourAndTypes) {
    auto visual = createInstance<IDOMVisualRoot>(f());
    auto coloured = IDOMTilingPatternBrush::create(f(), visual, {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {});
    coloured->setPatternColor(colour(rgb(), {1, 0, 0}));
    EXPECT_FALSE(coloured->getPatternColor());  // paint type 1
    EXPECT_EQ(coloured->getColoredEquivalent(f(), false).get(), coloured.get());
    EXPECT_EQ(coloured->getPatternType(), 1);
    for (uint8_t p : {0, 3}) expectError([&] { coloured->setPaintType(p); }, KPL_ERR_BAD_ARGUMENTS);
    for (uint8_t t : {0, 4}) expectError([&] { coloured->setTilingType(t); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ImageBrushTest, TheDumpShowsImageBrushesImagesAndFilters) {
    auto group = IDOMGroup::create(f(), {}, nullptr);
    shared_ptr<IDOMImage> pdf = IDOMPDFImage::createFromFilterList(
        f(), IInputStream::createFromMemory(f(), "abc", 3, true, false), eDITFlate,
        IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1), rgb(), 2, 2, 8, {1, 0, 1, 0, 1, 0}, {}, 0, false, nullptr);
    auto tiled = IDOMImageBrush::create(f(), pdf, {0, 0, 2, 2}, {0, 0, 10, 10}, {}, 1, eDOMTileFlipX, {}, nullptr, nullptr);
    group->appendChild(makePath({}, tiled));
    shared_ptr<IDOMMaskedBrush> m = masked(image(4, 4, 1), red());
    group->appendChild(makePath({}, m));
    group->appendChild(makePath({}, m->getSimplifiedBrush(f())));
    EXPECT_EQ(std::string(dumpDOMTree(group.get()).c_str()),
              "Group\n"
              "  Path fill=Image(PDF(Flate 8-bit DeviceRGB decode) tile=2 viewbox=[0 0 2 2] viewport=[0 0 10 10])\n"
              "  Path fill=Masked(Trivial viewbox=[0 0 4 4] viewport=[0 0 10 10] through=SolidColor(DeviceRGB))\n"
              "  Path fill=Image(Filtered(Trivial: MaskExpander) viewbox=[0 0 4 4] viewport=[0 0 10 10])\n");
}

}  // namespace
}  // namespace KPL::test
