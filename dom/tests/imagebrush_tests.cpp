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
#include "domhashing.h"
#include "dombrushimpl.h"
#include "dompath.h"
#include "domimagefilters.h"
#include "domstructure.h"
#include "kplstreamclasses.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds brushes through the public create calls or from bare data records, then reads back their
// attributes, errors, hashes and derived brushes. The fixture helpers supply small images with
// constant samples, so two separately built brushes can have equal content, which the hash tests
// rely on. Several tests ask a brush for an equivalent one (simplified, tiling, visual or
// unflipped), check its structure, ask again to see that the same object comes back, and then call
// a setter to see that the kept object is dropped. The helpers after the fixture, which list child
// nodes and hash a brush, serve the conversion tests in the second half.
class ImageBrushTest : public PaintTest {
protected:
    // A w x h gray image at 96 dpi, with an extra channel of the kind given.
    shared_ptr<IDOMImage> image(uint16_t w, uint16_t h, uint8_t bpc = 8, int32_t extra = 0,
                                shared_ptr<IDOMColorSpace> space = nullptr) const {
        // With no space given the image has one gray component, which is what makes the default
        // image usable as a mask.
        if (!space) space = gray();
        // A nonzero extra adds one channel to the row whatever its value, so an RGB image has 3
        // components per pixel without it and 4 with it. The row size must follow this count,
        // because the buffer below is sized from it and handed over with its length.
        const uint32_t rowBytes = uint32_t(imageScanLineSize(w, space->getNumComponents() + (extra ? 1 : 0), bpc));
        // The same byte fills the whole buffer, so two images of equal shape have equal samples
        // while being different objects. Tests that want different images therefore change the
        // size, not the content.
        const Bytes samples(size_t(rowBytes) * h, 0x5A);
        return IDOMTrivialImage::create(f(), space, w, h, rowBytes, bpc, samples.data(), samples.size(), extra,
                                        eDITRaw);
    }
    // A w x h RGB JPEG at the resolution given.
    shared_ptr<IDOMImage> jpeg(uint32_t w, uint32_t h, double dpi) const {
        // The session, the stream and the writer all have to exist before encoding starts. The
        // writer is declared empty and filled in by encode, and the image is returned only after
        // its rows have gone through that writer.
        shared_ptr<ISession> session = createSession(f());
        shared_ptr<CIORAMemoryStream> file = CIORAMemoryStream::create(f());
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMJPEGImage> result =
            IDOMJPEGImage::encode(session, writer, rgb(), w, h, 8, dpi, dpi, 3, file, file);
        // One row of 8-bit RGB takes 3 bytes per pixel. The same row is written h times, matching
        // the height given to encode, and the flush comes after the last of them.
        const Bytes row(size_t(w) * 3, 128);
        for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(row.data());
        writer->flush();
        return result;
    }
    // The empty viewbox passed on asks create to work it out from the image. The default 10 x 10
    // viewport equals the one masked() uses, so a brush made here lines up with a mask made there
    // unless a test passes another viewport.
    shared_ptr<IDOMImageBrush> brush(const shared_ptr<IDOMImage>& img, RectTmpl<double> viewport = {0, 0, 10, 10},
                                     CDOMBrushMatrix m = {}) const {
        return IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), viewport, m, 1.0f, eDOMTileNone, {},
                                      nullptr, nullptr);
    }
    // The viewport is fixed at 10 x 10, so a test that needs the sub-brush to disagree with the
    // mask has to vary the sub-brush.
    shared_ptr<IDOMMaskedBrush> masked(const shared_ptr<IDOMImage>& mask, const shared_ptr<IDOMBrush>& sub) const {
        return IDOMMaskedBrush::create(f(), mask, sub, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {}, 1.0f, {},
                                       nullptr, nullptr);
    }
    // A refused hash fails the test but does not stop it, and v is still returned. The pointer is
    // only borrowed: callers pass get() on a temporary, which lives until the end of the full
    // expression and so outlasts this call.
    uint64_t hashOf(IDOMHashable* h) const {
        uint64_t v = 0;
        EXPECT_TRUE(h->computeHash(v));
        return v;
    }
    // The opacity goes to the brush and not to the colour, whose own alpha stays at 1. The
    // simplification test depends on the two being separate.
    shared_ptr<IDOMBrush> red(float opacity = 1.0f) const {
        return IDOMSolidColorBrush::create(f(), colour(rgb(), {1, 0, 0}), opacity);
    }
};

TEST_F(ImageBrushTest, CreationFillsTheViewboxFromTheImage) {
    shared_ptr<IDOMImageBrush> b = brush(jpeg(300, 150, 150));
    const RectTmpl<double>& v = b->getViewbox();
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.y, 0);
    // The viewbox is in units of 1/96 inch, not pixels: 300 pixels at 150 dpi are 2 inches, hence
    // 192, and 150 pixels are 1 inch, hence 96.
    EXPECT_DOUBLE_EQ(v.width, 192);
    EXPECT_DOUBLE_EQ(v.height, 96);
    EXPECT_EQ(b->getBrushType(), eDOMImageBrush);
    EXPECT_EQ(b->getViewboxUnits(), 0);
    expectError([&] { brush(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A brush without an image can exist; reading it is an error.
    IDOMImageBrush::Data empty;
    // Building from a data record gets past the null image check that create has just been shown
    // to make, and so reaches the errors of the getters.
    auto bare = createInstance<IDOMImageBrush>(f(), DOMClassID::CDOMImageBrush, &empty);
    ASSERT_TRUE(bare);
    expectError([&] { bare->getImageSource(); }, KPL_ERR_BAD_BRUSH, "Image brush has no image source");
    expectError([&] { bare->setImageSource(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // The value lies just above 1, so the upper limit of the opacity is tested closely and not
    // with a rough value.
    expectError([&] { bare->setOpacity(1.0001f); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { bare->getEquivalentTilingBrush(f()); }, KPL_ERR_GENERAL,
                "Attempting to get an equivalent tiling brush where the image brush is not tiling");
}

TEST_F(ImageBrushTest, HashFollowsEveryAttribute) {
    shared_ptr<IDOMImageBrush> b = brush(image(4, 4));
    const uint64_t h = hashOf(dynamicCast<IDOMHashable>(b).get());
    // The second brush has its own image object, so equal hashes here mean that the hash comes
    // from the content and not from addresses.
    EXPECT_EQ(hashOf(dynamicCast<IDOMHashable>(brush(image(4, 4))).get()), h);
    // Each entry changes one attribute of a brush that otherwise equals the reference. A new
    // attribute that counts in the hash needs an entry of its own here.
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
    // Each new hash is compared with all the earlier ones, not only with the unchanged brush. This
    // also catches two attributes that feed the hash in the same way, such as the viewbox units
    // and the viewport units both being set to 1.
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
    // The alternate's image is 2 x 1 and the main image 8 x 4. That is accepted, since it is the
    // viewports that have to agree, here both 0, 0, 10, 10.
    shared_ptr<IDOMPDFAlternateImage> matching =
        IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 10, 10}), true, nullptr);
    // This differs from the main brush in the viewport width, 20 against 10, which is enough to be
    // refused.
    shared_ptr<IDOMPDFAlternateImage> other =
        IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 20, 10}), false, nullptr);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> good, bad;
    good.push_back(matching);
    bad.push_back(other);
    shared_ptr<IDOMImageBrush> b = IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {},
                                                          1.0f, 0, good, nullptr, nullptr);
    EXPECT_EQ(b->getAlternates().size(), 1u);
    // The refusal must come before anything is stored: the check below finds the earlier list
    // still in place.
    expectError([&] { b->setAlternates(bad); }, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(b->getAlternates()[0].get(), matching.get());
    // The same mismatch is reported with another code when it is met during creation, so callers
    // of create and of the setter see different errors.
    expectError([&] { IDOMImageBrush::create(f(), img, RectTmpl<double>::emptyRect(), {0, 0, 10, 10}, {}, 1.0f, 0, bad,
                                             nullptr, nullptr); },
                KPL_ERR_DOM_CREATE);
    // The alternate's own checks: an identity transform, a viewbox over the whole image.
    expectError([&] { IDOMPDFAlternateImage::create(f(), brush(image(2, 1), {0, 0, 10, 10}, {2, 0, 0, 2, 0, 0}), false,
                                                    nullptr); },
                KPL_ERR_UNDEFINED);
    // At 96 dpi one pixel is one unit, so the whole 2 x 1 image is the box 0, 0, 2, 1. This box
    // has the right size but starts at x = 1.
    auto shifted = IDOMImageBrush::create(f(), image(2, 1), {1, 0, 2, 1}, {0, 0, 10, 10}, {}, 1, 0, {}, nullptr, nullptr);
    expectError([&] { IDOMPDFAlternateImage::create(f(), shifted, false, nullptr); }, KPL_ERR_UNDEFINED);
    // The width is off by only 0.002 on 2, so whatever tolerance the comparison allows has to be
    // smaller than that.
    auto wider =
        IDOMImageBrush::create(f(), image(2, 1), {0, 0, 2.002, 1}, {0, 0, 10, 10}, {}, 1, 0, {}, nullptr, nullptr);
    expectError([&] { IDOMPDFAlternateImage::create(f(), wider, false, nullptr); }, KPL_ERR_UNDEFINED);
    // The alternate's hash: recomputed on request, stable, and the flag counts.
    const uint64_t a = hashOf(dynamicCast<IDOMHashable>(matching).get());
    EXPECT_EQ(hashOf(dynamicCast<IDOMHashable>(matching).get()), a);
    // It wraps the very same image brush, which leaves the flag as the one difference between the
    // two hashes.
    auto notForPrinting = IDOMPDFAlternateImage::create(f(), matching->getImageBrush(), false, nullptr);
    EXPECT_NE(hashOf(dynamicCast<IDOMHashable>(notForPrinting).get()), a);
    // Alternates take part in the brush's hash.
    EXPECT_NE(hashOf(dynamicCast<IDOMHashable>(b).get()), hashOf(dynamicCast<IDOMHashable>(brush(img)).get()));
}

TEST_F(ImageBrushTest, MaskedBrushes) {
    // At 1 bit per sample the mask is on or off and does not count as soft, while the 8-bit one
    // below does.
    shared_ptr<IDOMMaskedBrush> m = masked(image(4, 4, 1), red());
    EXPECT_EQ(m->getBrushType(), eDOMMaskedBrush);
    EXPECT_FALSE(m->hasSoftMask(f()));
    EXPECT_TRUE(masked(image(4, 4, 8), red())->hasSoftMask(f()));
    // Masked brushes cannot tile, so 0 is accepted and 1 is refused. The colour profile follows
    // the same pattern: null is accepted, a real one is refused.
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
    // With the image or sub-brush absent, the calls that need them fail with another code than the
    // getters above, so the two groups cannot share one expectation.
    expectError([&] { bare->hasSoftMask(f()); }, KPL_ERR_UNDEFINED);
    expectError([&] { bare->getSimplifiedBrush(f()); }, KPL_ERR_UNDEFINED);

    // Hashable with a solid sub-brush, not with a gradient or a visual brush.
    uint64_t h = 0;
    EXPECT_TRUE(dynamicCast<IDOMHashable>(m)->computeHash(h));
    auto gradient = createInstance<IDOMLinearGradientBrush>(f());
    // A sub-brush that cannot be hashed makes computeHash return false instead of throwing.
    // hashOf() is avoided here because it treats false as a test failure.
    EXPECT_FALSE(dynamicCast<IDOMHashable>(masked(image(4, 4, 1), gradient))->computeHash(h));
    auto visual = IDOMVisualBrush::create(f(), createInstance<IDOMVisualRoot>(f()), {}, {}, {}, 1, 0);
    EXPECT_FALSE(dynamicCast<IDOMHashable>(masked(image(4, 4, 1), visual))->computeHash(h));

    // A transformed masked brush transforms its sub-brush too.
    auto sub = brush(image(4, 4));
    // The scale passed in is 2 but the brush transform ends at 0.5, so it is the inverse that is
    // applied: starting from identity, 1 / 2 = 0.5. The sub-brush has to get the same factor or it
    // would slide against the mask.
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
    // The filter is compared by hash with one built from red at alpha 0.5, which checks the colour
    // and the alpha without reading them from the filter.
    EXPECT_EQ(expander->computeFilterHash(),
              IDOMImageMaskExpanderFilter::create(f(), colour(rgb(), {1, 0, 0}, 0.5f))->computeFilterHash());
    EXPECT_EQ(simple->getViewport().width, 10);
    // The sub-brush's own colour is not changed.
    EXPECT_EQ(dynamicCast<IDOMSolidColorBrush>(m->getSubBrush())->getColor()->getAlpha(), 1.0f);
    // A setter drops the kept brush.
    m->setViewport({0, 0, 20, 20});
    // The old brush is still held by simple, so its address cannot be reused and different
    // pointers do mean a new object.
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
    // The cast brings both sides to the same base type, so that the comparison is between pointers
    // to the same subobject.
    EXPECT_EQ(v->getVisual().get(), static_cast<IDOMNode*>(root.get()));
    // Tile mode 1 repeats without mirroring, so there is nothing to unflip and the brush returns
    // itself.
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
    // The vector is passed as the user pointer and the callback casts it back. Function name and
    // message are joined, so a test can check which function gave the warning as well as its text.
    setWarningCallback(
        [](void* user, const char* fn, const char* msg) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(fn) + ": " + msg);
            return 0;
        },
        &warnings);
    auto group = [&](shared_ptr<IDOMColorSpace> space) {
        return IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, std::move(space), true, false);
    };
    // Each case breaks one rule. All of them end in the same error code, so the warning text is
    // what shows which check refused the mask. As the messages tell, type 0 is the alpha mask and
    // type 1 the luminosity mask.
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
        // Exactly one warning is expected, so creation has to stop at the first rule that fails.
        // The list is cleared before each case to keep the count meaningful.
        ASSERT_EQ(warnings.size(), 1u) << c.why;
        EXPECT_EQ(warnings[0], std::string("KPL::CDOMSoftMaskBrush::init: ") + c.why);
    }
    // Takes the pointer to the local vector out of use before the calls below, whose errors are
    // checked by code alone.
    setWarningCallback(nullptr, nullptr);
    // This is the accepted counterpart of the last case: a luminosity mask whose backdrop colour
    // has the same kind of space as its group.
    auto ok = IDOMSoftMaskBrush::create(f(), group(rgb()), 1, {}, colour(rgb(), {1, 1, 1}), nullptr);
    EXPECT_EQ(ok->getType(), 1);
    EXPECT_EQ(ok->getOpacity(), 1.0f);
    EXPECT_TRUE(ok->getBackdropColor());
    EXPECT_TRUE(ok->getTransparencyGroup());
    EXPECT_EQ(ok->getTransparencyGroup(), ok->getGroup());
    expectError([&] { ok->setOpacity(-0.5f); }, KPL_ERR_BAD_ARGUMENTS);
    // A null factory is refused with the argument error and not with the creation error that the
    // table above expects.
    expectError([&] { IDOMSoftMaskBrush::create(nullptr, group(rgb()), 0, {}, nullptr, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ImageBrushTest, TilingPatternColourAndTypes) {
    auto visual = createInstance<IDOMVisualRoot>(f());
    auto coloured = IDOMTilingPatternBrush::create(f(), visual, {0, 0, 1, 1}, 1, nullptr, 1, 1, 1, {});
    // The setter does not fail on paint type 1, but the getter goes on returning null, since such
    // a pattern takes its colours from its content. For the same reason its coloured equivalent is
    // the pattern itself.
    coloured->setPatternColor(colour(rgb(), {1, 0, 0}));
    EXPECT_FALSE(coloured->getPatternColor());  // paint type 1
    EXPECT_EQ(coloured->getColoredEquivalent(f(), false).get(), coloured.get());
    EXPECT_EQ(coloured->getPatternType(), 1);
    // The values lie just outside both ends of the ranges: 1 to 2 for the paint type, and 1 to 3
    // for the tiling type in the line below.
    for (uint8_t p : {0, 3}) expectError([&] { coloured->setPaintType(p); }, KPL_ERR_BAD_ARGUMENTS);
    for (uint8_t t : {0, 4}) expectError([&] { coloured->setTilingType(t); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ImageBrushTest, TheDumpShowsImageBrushesImagesAndFilters) {
    auto group = IDOMGroup::create(f(), {}, nullptr);
    // The three data bytes are no real compressed picture, so the expected text rests on the
    // parameters and not on pixels. The decode array runs from 1 to 0 for each of the three
    // components, and the dump marks it with the word decode.
    shared_ptr<IDOMImage> pdf = IDOMPDFImage::createFromFilterList(
        f(), IInputStream::createFromMemory(f(), "abc", 3, true, false), eDITFlate,
        IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1), rgb(), 2, 2, 8, {1, 0, 1, 0, 1, 0}, {}, 0, false, nullptr);
    // Mirroring in x is tile mode 2, which the dump prints as tile=2. The untiled brushes below
    // show no tile entry.
    auto tiled = IDOMImageBrush::create(f(), pdf, {0, 0, 2, 2}, {0, 0, 10, 10}, {}, 1, eDOMTileFlipX, {}, nullptr, nullptr);
    group->appendChild(makePath({}, tiled));
    shared_ptr<IDOMMaskedBrush> m = masked(image(4, 4, 1), red());
    group->appendChild(makePath({}, m));
    group->appendChild(makePath({}, m->getSimplifiedBrush(f())));
    // The whole text is compared, so indentation, number format and order count. The last two
    // lines show one masked brush before and after simplification: the sub-brush colour disappears
    // and the mask expander takes its place. Their viewboxes are 4 x 4 because 4 pixels at 96 dpi
    // are 4 units.
    EXPECT_EQ(std::string(dumpDOMTree(group.get()).c_str()),
              "Group\n"
              "  Path fill=Image(PDF(Flate 8-bit DeviceRGB decode) tile=2 viewbox=[0 0 2 2] viewport=[0 0 10 10])\n"
              "  Path fill=Masked(Trivial viewbox=[0 0 4 4] viewport=[0 0 10 10] through=SolidColor(DeviceRGB))\n"
              "  Path fill=Image(Filtered(Trivial: MaskExpander) viewbox=[0 0 4 4] viewport=[0 0 10 10])\n");
}

// --- Conversions between the brush models ------------------------------------------------------

// The children of a node, in order.
std::vector<shared_ptr<IDOMNode>> kids(const shared_ptr<IDOMNode>& n) {
    // The list holds references, so the nodes stay alive while a test indexes them. A node without
    // children gives an empty list, so callers that take element 0 depend on there being one.
    std::vector<shared_ptr<IDOMNode>> out;
    for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) out.push_back(c);
    return out;
}

// Without ok a refused hash fails the test; with ok the result goes to the caller, who decides.
// The state starts at 0 on each call so that two results can be compared. If the cast fails, the
// null check keeps the call from being made and the refusal is recorded.
uint64_t internalHash(const shared_ptr<IDOMBrush>& b, bool* ok = nullptr) {
    auto* h = dynamic_cast<TulnOrvo::IInternalHashable*>(b.get());
    EXPECT_TRUE(h);
    uint64_t state = 0;
    const bool done = h && h->addToHash(&state);
    if (ok) *ok = done;
    else EXPECT_TRUE(done);
    return state;
}

TEST_F(ImageBrushTest, VisualBrushToTilingPattern) {
    auto root = createInstance<IDOMVisualRoot>(f());
    root->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 5, 5}, true, {}),
                                                 red(), {}, nullptr, 1, 1, 0));
    // Viewbox, viewport, transform and opacity all have different values, so a mix-up between them
    // shows up in the checks below.
    shared_ptr<IDOMVisualBrush> v =
        IDOMVisualBrush::create(f(), root, {0, 0, 5, 5}, {10, 20, 30, 40}, {1, 0, 0, 1, 7, 0}, 0.75f, eDOMTileFlipXY);
    shared_ptr<IDOMTilingPatternBrush> t = v->getEquivalentTilingBrush(f());
    EXPECT_EQ(v->getEquivalentTilingBrush(f()).get(), t.get());  // kept
    // Each tile is drawn into a unit square. Mirroring in both directions puts two copies side by
    // side on each axis, so the cell that repeats is 2 x 2, and the steps are 2 as well so that
    // cells meet without a gap.
    const CDOMBrushBox& box = t->getCellBox();
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.bottom, 2);
    EXPECT_EQ(box.right, 2);
    float xs = 0, ys = 0;
    t->getStep(xs, ys);
    EXPECT_EQ(xs, 2);
    EXPECT_EQ(ys, 2);
    EXPECT_EQ(t->getPaintType(), 1);
    EXPECT_EQ(t->getTilingType(), 2);
    EXPECT_EQ(t->getOpacity(), 0.75f);
    // The pattern matrix: the viewport matrix, then the brush transform.
    EXPECT_EQ(t->getBrushTransform(), CDOMBrushMatrix(30, 0, 0, 40, 17, 20));
    // Four copies of the content: the first as it is, then under the x, y
    // and xy mirrors. The first maps the viewbox onto the unit square and,
    // the viewbox differing from the viewport, is clipped to it.
    std::vector<shared_ptr<IDOMNode>> copies = kids(t->getVisual());
    ASSERT_EQ(copies.size(), 4u);
    auto first = dynamicCast<IDOMGroup>(copies[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getClip());
    // (6, 0, 0, 8, 10, 20) onto the viewport, then back from it to the unit square.
    const CDOMBrushMatrix& c = first->getTransform();
    // Viewbox to viewport scales by 30 / 5 = 6 and 40 / 5 = 8. Going back to the unit square
    // divides by 30 and 40, so both factors come to 0.2. The viewport corner cancels out, up to
    // rounding, hence the tolerance on dx and dy.
    EXPECT_DOUBLE_EQ(c.xx, 0.2);
    EXPECT_DOUBLE_EQ(c.yy, 0.2);
    EXPECT_NEAR(c.dx, 0, 1e-12);
    EXPECT_NEAR(c.dy, 0, 1e-12);
    const CDOMBrushMatrix mirrors[] = {tiles::kMirrorX, tiles::kMirrorY, tiles::kMirrorXY};
    // Each further copy is an outer group holding the mirror around an inner group with the
    // transform of the first copy. The content is thus fitted to the unit square first and
    // mirrored after that.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(dynamicCast<IDOMGroup>(copies[i])->getTransform(), mirrors[i - 1]) << i;
        EXPECT_EQ(dynamicCast<IDOMGroup>(kids(copies[i])[0])->getTransform(), first->getTransform());
    }
    // A setter drops the kept pattern.
    v->setOpacity(0.5f);
    EXPECT_NE(v->getEquivalentTilingBrush(f()).get(), t.get());
}

TEST_F(ImageBrushTest, SimpleTilesAndUnflippedBrushes) {
    auto root = createInstance<IDOMVisualRoot>(f());
    shared_ptr<IDOMVisualBrush> same = IDOMVisualBrush::create(f(), root, {0, 0, 4, 4}, {0, 0, 4, 4}, {}, 1, eDOMTileFlipX);
    shared_ptr<IDOMVisualBrush> unflipped = same->getEquivalentUnflippedBrush(f());
    ASSERT_NE(unflipped.get(), same.get());
    EXPECT_EQ(unflipped->getTileMode(), eDOMTileTile);
    // Two unit tiles side by side, one plain and one mirrored in x, make a 2 x 1 box. The mirrored
    // pair then repeats as a plain tile, and the scale of 4 in the transform brings each unit back
    // to the size of the 4 x 4 viewport.
    EXPECT_TRUE(tiles::sameRect(unflipped->getViewbox(), RectTmpl<double>(0, 0, 2, 1)));
    EXPECT_TRUE(tiles::sameRect(unflipped->getViewport(), RectTmpl<double>(0, 0, 2, 1)));
    EXPECT_EQ(unflipped->getBrushTransform(), CDOMBrushMatrix(4, 0, 0, 4, 0, 0));
    // Viewbox equal to viewport: no clip.
    auto first = dynamicCast<IDOMGroup>(kids(unflipped->getVisual())[0]);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->getClip());
    // A viewport of no width: a warning, and a tile all the same.
    std::vector<std::string> warnings;
    setWarningCallback(
        [](void* user, const char* fn, const char* msg) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(fn) + ": " + msg);
            return 0;
        },
        &warnings);
    // Zero width does not stop the conversion: the tile is still made and the caller gets a
    // pattern, with the warning as the only sign.
    auto flat = IDOMVisualBrush::create(f(), root, {0, 0, 4, 4}, {0, 0, 0, 4}, {}, 1, eDOMTileTile);
    EXPECT_TRUE(flat->getEquivalentTilingBrush(f()));
    setWarningCallback(nullptr, nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "KPL::CDOMVisualBrush::createSimpleTile: Invisible visual brush!");
}

TEST_F(ImageBrushTest, ImageBrushToTilingPatternAndVisualBrush) {
    shared_ptr<IDOMImageBrush> b = IDOMImageBrush::create(f(), image(4, 4), {0, 0, 4, 4}, {0, 0, 8, 8}, {}, 0.5f,
                                                          eDOMTileFlipY, {}, nullptr, nullptr);
    shared_ptr<IDOMTilingPatternBrush> t = b->getEquivalentTilingBrush(f());
    // Mirroring in y doubles the cell only downwards, so bottom is 2 and right stays 1, and there
    // are two cells instead of four.
    EXPECT_EQ(t->getCellBox().bottom, 2);
    EXPECT_EQ(t->getCellBox().right, 1);
    std::vector<shared_ptr<IDOMNode>> cells = kids(t->getVisual());
    ASSERT_EQ(cells.size(), 2u);
    auto second = dynamicCast<IDOMPathNode>(cells[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getTransform(), tiles::kMirrorY);
    auto cellBrush = dynamicCast<IDOMImageBrush>(second->getFill());
    ASSERT_TRUE(cellBrush);
    // The repeat now belongs to the pattern, so the brush inside the cell must not tile again. Its
    // viewport is the unit square that the pattern matrix scales up.
    EXPECT_EQ(cellBrush->getTileMode(), eDOMTileNone);
    EXPECT_TRUE(tiles::sameRect(cellBrush->getViewport(), RectTmpl<double>(0, 0, 1, 1)));
    // The dictionary drops the hash only; the opacity drops the pattern too.
    b->setImageDictionary(TulnOrvo::IPDFDictionary::create(f(), 0));
    // The pattern was built before the dictionary was set, and the same object must come back. The
    // opacity is part of the pattern, so changing it below has to build another one.
    EXPECT_EQ(b->getEquivalentTilingBrush(f()).get(), t.get());
    b->setOpacity(1.0f);
    EXPECT_NE(b->getEquivalentTilingBrush(f()).get(), t.get());

    shared_ptr<IDOMVisualBrush> v = b->getEquivalentVisualBrush(f());
    EXPECT_EQ(v->getTileMode(), eDOMTileFlipY);
    // The viewbox is the image brush's viewport, 8 x 8, and not its 4 x 4 viewbox. The visual
    // already holds the image drawn at its final size, and the visual brush only repeats it.
    EXPECT_TRUE(tiles::sameRect(v->getViewbox(), RectTmpl<double>(0, 0, 8, 8)));
    auto path = dynamicCast<IDOMPathNode>(v->getVisual());
    ASSERT_TRUE(path);
    EXPECT_EQ(dynamicCast<IDOMImageBrush>(path->getFill())->getTileMode(), eDOMTileNone);
    // A brush that does not tile is refused with an error here, instead of being wrapped or
    // returned as null.
    expectError([&] { brush(image(2, 2))->getEquivalentVisualBrush(f()); }, KPL_ERR_UNDEFINED);
}

TEST_F(ImageBrushTest, TilingPatternToVisualBrush) {
    auto root = createInstance<IDOMVisualRoot>(f());
    root->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}),
                                                 red(), {}, nullptr, 1, 1, 0));
    // Cell box 0, 0, 20, 10 (left, top, bottom, right) with steps 5 and 30: wider than a step.
    auto wide = IDOMTilingPatternBrush::create(f(), root, {0, 0, 10, 20}, 1, nullptr, 5, 30, 1, {});
    EXPECT_FALSE(wide->getEquivalentVisualBrush(f()));
    auto coloured = IDOMTilingPatternBrush::create(f(), root, {0, 0, 4, 4}, 1, nullptr, 5, 6, 1, {2, 0, 0, 2, 0, 0});
    shared_ptr<IDOMVisualBrush> v = coloured->getEquivalentVisualBrush(f());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->getTileMode(), eDOMTileTile);
    // The tile takes the steps 5 x 6 and not the 4 x 4 cell, so the gaps of 1 and 2 between cells
    // are kept as empty space. The clip group below holds the content.
    EXPECT_TRUE(tiles::sameRect(v->getViewbox(), RectTmpl<double>(0, 0, 5, 6)));
    EXPECT_EQ(v->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, 0, 0));
    auto clipGroup = dynamicCast<IDOMGroup>(kids(v->getVisual())[0]);
    ASSERT_TRUE(clipGroup);
    EXPECT_TRUE(clipGroup->getClip());
    EXPECT_EQ(kids(clipGroup).size(), 1u);  // the root's child, cloned
    // The content has to be a copy, since the source pattern still uses the original tree under
    // its own root.
    EXPECT_NE(kids(clipGroup)[0].get(), root->getFirstChild().get());
    // Uncoloured: a rectangle of the colour stencilled by the content.
    IDOMTilingPatternBrush::Data record;
    // Paint type 2 takes its colour from outside the content. None is set in this record, and the
    // checks below show that black, gray 0, is used in its place.
    record.paintType = 2;
    record.cellBox = {0, 0, 4, 4};
    record.xStep = record.yStep = 4;
    record.visual = root;
    auto uncoloured = createInstance<IDOMTilingPatternBrush>(f(), &record);
    shared_ptr<IDOMVisualBrush> painted = uncoloured->getEquivalentVisualBrush(f());
    auto rect = dynamicCast<IDOMPathNode>(kids(painted->getVisual())[0]);
    ASSERT_TRUE(rect);
    auto fill = dynamicCast<IDOMSolidColorBrush>(rect->getFill());
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->getColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpacesGray);
    EXPECT_EQ(fill->getColor()->getComponent(0), 0.0f);
    EXPECT_EQ(rect->getOpacityMask()->getBrushType(), eDOMVisualBrush);
    // Colouring the content needs the SDK root object as factory (a plain one is refused
    // first); the missing colour is tested with the root among the transform tests.
    expectError([&] { uncoloured->getColoredEquivalent(f(), false); }, KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ImageBrushTest, MaskedBrushAsAVisualBrush) {
    shared_ptr<IDOMImage> picture = image(4, 4, 8, 0, rgb());
    // The viewport is 5 wide against the mask's 10, so this pair has no simplified brush and shows
    // the conversion that still works for it.
    auto elsewhere = IDOMImageBrush::create(f(), picture, RectTmpl<double>::emptyRect(), {0, 0, 5, 10}, {}, 1, 0, {},
                                            nullptr, nullptr);
    auto m = masked(image(4, 4, 8), elsewhere);
    // The area asked for becomes the viewport of the result. All four numbers differ, so a swapped
    // coordinate would be noticed.
    auto v = dynamicCast<IDOMVisualBrush>(m->getEquivalentVisualBrushForArea(f(), {1, 2, 3, 4}));
    ASSERT_TRUE(v);
    EXPECT_TRUE(tiles::sameRect(v->getViewport(), RectTmpl<double>(1, 2, 3, 4)));
    auto path = dynamicCast<IDOMPathNode>(kids(v->getVisual())[0]);
    ASSERT_TRUE(path);
    // The sub-brush is used as it is, not copied, so a later change to it would also show in this
    // result.
    EXPECT_EQ(path->getFill().get(), static_cast<IDOMBrush*>(elsewhere.get()));
    // The mask image has no extra channel: the opacity mask is it expanded in black.
    auto opacity = dynamicCast<IDOMImageBrush>(path->getOpacityMask());
    ASSERT_TRUE(opacity);
    EXPECT_TRUE(dynamicCast<IDOMFilteredImage>(opacity->getImageSource()));
    // A mask with an alpha channel is the opacity mask itself.
    auto alphaMask = masked(image(4, 4, 8, 1), elsewhere);
    auto va = dynamicCast<IDOMVisualBrush>(alphaMask->getEquivalentVisualBrushForArea(f(), {0, 0, 1, 1}));
    auto pa = dynamicCast<IDOMPathNode>(kids(va->getVisual())[0]);
    // The opacity mask holds the same image object, so no expander filter is put around a mask
    // that already carries alpha.
    EXPECT_EQ(dynamicCast<IDOMImageBrush>(pa->getOpacityMask())->getImageSource().get(),
              alphaMask->getImageSource().get());
}

TEST_F(ImageBrushTest, ContentBrushHashes) {
    // A new tree is built on each call, so equal hashes below cannot come from shared nodes.
    auto content = [&] {
        auto root = createInstance<IDOMVisualRoot>(f());
        root->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 5, 5}, true, {}),
                                                     red(), {}, nullptr, 1, 1, 0));
        return root;
    };
    auto visual = [&](int32_t tile) {
        return shared_ptr<IDOMBrush>(IDOMVisualBrush::create(f(), content(), {0, 0, 5, 5}, {0, 0, 9, 9}, {}, 1, tile));
    };
    // Equal attributes over equal content in other objects hash alike.
    EXPECT_EQ(internalHash(visual(1)), internalHash(visual(1)));
    EXPECT_NE(internalHash(visual(1)), internalHash(visual(2)));
    // Tiling: the colour word only when there is a colour.
    auto tiling = [&](shared_ptr<IDOMColor> c, uint8_t paint) {
        IDOMTilingPatternBrush::Data d;
        d.paintType = paint;
        d.color = std::move(c);
        d.visual = content();
        return shared_ptr<IDOMBrush>(createInstance<IDOMTilingPatternBrush>(f(), &d));
    };
    EXPECT_EQ(internalHash(tiling(nullptr, 1)), internalHash(tiling(nullptr, 1)));
    EXPECT_NE(internalHash(tiling(nullptr, 1)), internalHash(tiling(nullptr, 2)));
    EXPECT_NE(internalHash(tiling(colour(rgb(), {1, 0, 0}), 2)), internalHash(tiling(colour(rgb(), {0, 1, 0}), 2)));
    // Soft masks: no transfer function hashes as a zero word; no backdrop adds none.
    auto group = [&] {
        auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, rgb(), true, false);
        // The child still belongs to the temporary root, so the group is given a deep copy with no
        // parent of its own.
        g->appendChild(content()->getFirstChild()->cloneDeep(f()));
        return g;
    };
    auto soft = [&](shared_ptr<IDOMColor> backdrop, int32_t type) {
        return shared_ptr<IDOMBrush>(IDOMSoftMaskBrush::create(f(), group(), type, {}, std::move(backdrop), nullptr));
    };
    EXPECT_EQ(internalHash(soft(nullptr, 1)), internalHash(soft(nullptr, 1)));
    EXPECT_NE(internalHash(soft(nullptr, 1)), internalHash(soft(nullptr, 0)));
    // A black backdrop and no backdrop at all are different masks to the hash, even though the
    // type and the group content are the same.
    EXPECT_NE(internalHash(soft(nullptr, 1)), internalHash(soft(colour(rgb(), {0, 0, 0}), 1)));
    // A node that paints with a content brush hashes through it.
    auto pathWith = [&](shared_ptr<IDOMBrush> b) {
        return shared_ptr<IDOMNode>(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}), b, {}, nullptr, 1, 1, 0));
    };
    // The paths are equal except for the tile mode of their fill, so a difference between a and c
    // can only have come through the brush.
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(hashDOMNode(pathWith(visual(1)), true, true, &a));
    ASSERT_TRUE(hashDOMNode(pathWith(visual(1)), true, true, &b));
    ASSERT_TRUE(hashDOMNode(pathWith(visual(3)), true, true, &c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace KPL::test
