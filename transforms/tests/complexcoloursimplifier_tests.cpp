// The complex-colour simplifier: DeviceN and Indexed colour out of colours,
// images and shadings; what paints nothing removed.
#include "colourtest.h"
#include "complexcolour.h"
#include "complexcoloursimplifier.h"

namespace TulnOrvo::test {
namespace {

// Runs the complex-colour simplifier over images, plain colours and shadings, and checks what it
// replaces, what it leaves alone and what it removes. Images are tested through a walk over a
// page, where the result is read back from the path's fill; colours and shadings go straight to
// the transform's own methods with an empty state. In both routes an untouched input must come
// back as the same object, and a null result means that nothing is left to paint.
shared_ptr<IComplexColorSimplifierTransform> simplifier(const shared_ptr<IAbort>& abort = nullptr) {
    return IComplexColorSimplifierTransform::create(root(), abort);
}

shared_ptr<IDOMImageBrush> imageBrushOf(const shared_ptr<IDOMImage>& image) {
    return IDOMImageBrush::create(f(), image, {-1, -1, -1, -1}, {0, 0, 10, 10}, {}, 1.0f, 0, {}, nullptr, nullptr);
}

// The outputs argument must match the space's component count, since the function yields one value
// per component: 4 for CMYK, 1 for a DeviceN space with a single ink.
shared_ptr<IDOMShadingPatternType2Brush> axial(const shared_ptr<IDOMColorSpace>& space, uint32_t outputs) {
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = space;
    IDOMExponentialFunction::Data fd;
    fd.domain = {0, 1};
    fd.numOutputs = outputs;
    d.function = createInstance<IDOMFunction>(f(), DOMClassID::CDOMExponentialFunction, &fd);
    return createInstance<IDOMShadingPatternType2Brush>(f(), &d);
}

TEST(ComplexColourSimplifier, ImagesThroughTheirFilters) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0, 0.2f, 1, 0}}});
    const shared_ptr<IDOMColorSpaceDeviceN> none = deviceN({{"None", {0, 0, 0, 0}}});
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::string filters;  // 'I' de-indexer, 'N' DeviceN to alternate; "=" itself; "-" removed
        // Compared only for cases that end with filters; the "=" and "-" cases leave the loop
        // earlier, so their value is not used, or is 0.
        int32_t readType;     // the space the filtered image reads in
    };
    const std::vector<Case> cases = {
        {"RGB", rgb(), "=", eDOMColorSpaceDeviceRGB},
        {"Indexed over RGB", IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0}), "I",
         eDOMColorSpaceDeviceRGB},
        {"Indexed over DeviceN", IDOMColorSpaceIndexed::createFromTable(f(), gold, {255}), "IN",
         eDOMColorSpaceDeviceCMYK},
        {"DeviceN", gold, "N", eDOMColorSpaceDeviceCMYK},
        {"None only", none, "-", 0},
        {"Indexed over None only", IDOMColorSpaceIndexed::createFromTable(f(), none, {255}), "-", 0},
        // Indexed over Indexed: de-indexed once, read in the inner Indexed space.
        {"Indexed over Indexed",
         IDOMColorSpaceIndexed::createFromTable(f(), IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {1, 2, 3}),
                                                {0}),
         "I", eDOMColorSpaceIndexed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMImage> img = trivialImage(c.space);
        shared_ptr<IDOMImageBrush> brush = imageBrushOf(img);
        shared_ptr<IDOMPathNode> p = path(brush);
        // A new simplifier for each case keeps results of one case from reaching the next.
        CWalked w = walk(*simplifier(), page({p}));
        if (c.filters == "=") {
            EXPECT_FALSE(w.changed);
            // Compares pointers: an image that needs no filter must leave the very same brush in
            // place, not an equal copy.
            EXPECT_EQ(p->getFill(), brush);
            continue;
        }
        EXPECT_TRUE(w.changed);
        if (c.filters == "-") {
            EXPECT_FALSE(p->getFill()) << "the brush that painted it goes too";
            continue;
        }
        auto nb = objectCast<IDOMImageBrush>(p->getFill());
        ASSERT_TRUE(nb);
        shared_ptr<IDOMImage> base;
        std::string kinds;
        // Spells the filter chain as letters in order, so "IN" means de-indexed first and then
        // taken from DeviceN to the alternate. A filter of another kind adds '?' and fails the
        // comparison.
        for (const auto& filter : filtersOf(nb->getImage(), &base))
            kinds += is<IDOMImageDeindexerFilter>(filter) ? 'I' : is<IDOMImageDeviceNToBaseFilter>(filter) ? 'N' : '?';
        EXPECT_EQ(kinds, c.filters);
        // The original image object must still lie under the filters, which shows that samples are
        // converted on reading and not rewritten.
        EXPECT_EQ(base, img);
        // Asks the frame and not the image, so the type is that of the samples after the whole
        // chain has run.
        EXPECT_EQ(nb->getImage()->getImageFrame(f())->getColorSpace()->getColorSpaceType(), c.readType);
    }
}

TEST(ComplexColourSimplifier, ColoursAndShadings) {
    const shared_ptr<IDOMColorSpaceDeviceN> gold = deviceN({{"Gold", {0, 0.2f, 1, 0}}});
    // One transform serves all the steps below except the abort, so they also show that earlier
    // results do not disturb later ones.
    shared_ptr<IComplexColorSimplifierTransform> t = simplifier();
    // An RGB colour and a CMYK shading stay the same objects.
    shared_ptr<IDOMColor> red = in(rgb(), {1, 0, 0}), out;
    t->transformColor(out, red, CTransformState());
    EXPECT_EQ(out, red);
    shared_ptr<IDOMBrush> cmykShading = axial(cmyk(), 4), b;
    t->transformBrush(b, cmykShading, eBrushUsageFill, CTransformState());
    EXPECT_EQ(b, cmykShading);
    // A DeviceN colour becomes its alternate's; a "None" one goes.
    t->transformColor(out, in(gold, {1}), CTransformState());
    // At full tint the ink gives its own CMYK values; the tolerance of 0.02 accepts 0.18 to 0.22
    // for the second component.
    expectColour(out, in(cmyk(), {0, 0.2f, 1, 0}), 2e-2f);
    t->transformColor(out, in(deviceN({{"None", {0, 0, 0, 0}}}), {1}), CTransformState());
    // The variable still held the gold result before this call, so a null here proves that the
    // transform cleared it.
    EXPECT_FALSE(out);
    // A DeviceN shading over CMYK: a new CMYK shading, the source unchanged.
    shared_ptr<IDOMShadingPatternType2Brush> dn = axial(gold, 1);
    t->transformBrush(b, dn, eBrushUsageFill, CTransformState());
    auto s = objectCast<IDOMShadingPatternBrush>(b);
    ASSERT_TRUE(s);
    // The cast brings both sides to the same base pointer type, so that object identity is
    // compared.
    EXPECT_NE(b.get(), static_cast<IDOMBrush*>(dn.get()));
    EXPECT_EQ(s->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    // The source may be used by other nodes, so the change of space has to happen on a copy.
    EXPECT_EQ(dn->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceN);
    // Painting nothing: removed.
    t->transformBrush(b, axial(deviceN({{"None", {0, 0, 0, 0}}}), 1), eBrushUsageFill, CTransformState());
    EXPECT_FALSE(b);
    // Indexed over Indexed in a shading is an error.
    shared_ptr<IDOMColorSpace> nested =
        IDOMColorSpaceIndexed::createFromTable(f(), IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {1, 2, 3}), {0});
    IDOMShadingPatternType4567Brush::Data md;
    md.colorSpace = nested;
    md.shadingType = 4;
    shared_ptr<IDOMBrush> mesh = createInstance<IDOMShadingPatternType4567Brush>(f(), &md);
    // Creating such a brush succeeds; the error checked next is therefore raised by the transform
    // and not by the factory.
    ASSERT_TRUE(mesh);
    CCaught e = caught([&] { t->transformBrush(b, mesh, eBrushUsageFill, CTransformState()); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "DeviceN or Indexed color space has DeviceN or Indexed color space Alternate/Underlying");
    // An abort stops a colour.
    shared_ptr<IComplexColorSimplifierTransform> stopped = simplifier(makeObject<CTestAbort>(1));
    // The same red colour passed without an error above, so code 15 can only come from the abort
    // object.
    EXPECT_EQ(caught([&] { stopped->transformColor(out, red, CTransformState()); }).code, 15);
}

}  // namespace
}  // namespace TulnOrvo::test
