// Opacity masks of any brush as soft-mask brushes: the mask type, the mask's
// opacity and the gray brush filling the mask's rectangle.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "forms.h"
#include "kplimageframe.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// Builds the brushes the tests turn into masks. googletest makes a new fixture object for each
// test, so no factory or brush passes from one test to the next.
class DomOpacityMaskTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    // The colour's alpha and the brush's opacity are set apart because a mask has to combine them:
    // opacity 0.8 with alpha 0.5 is expected as gray 0.4. The red itself plays no part in that
    // level.
    shared_ptr<IDOMBrush> solid(float opacity, float alpha) const {
        auto b = IDOMSolidColorBrush::create(f(), rgb(), opacity, std::vector<float>{1, 0, 0}.data());
        b->getColor()->setAlpha(alpha);
        return b;
    }
    // The number after the colour space is the stop's alpha, so this runs from opaque red to fully
    // transparent blue. With opacity 0.5 the gray levels expected of it are 0.5 * 1 = 0.5 and 0.5
    // * 0 = 0.
    shared_ptr<IDOMBrush> linear(float opacity) const {
        IDOMLinearGradientBrush::Data d;
        d.opacity = opacity;
        d.endPoint = PointTmpl<double>(10, 0);
        auto a = IDOMColor::createWith3Components(f(), rgb(), 1, 1, 0, 0);
        auto b = IDOMColor::createWith3Components(f(), rgb(), 0, 0, 0, 1);
        d.stops.push_back(IDOMGradientStop::create(f(), a, 0));
        d.stops.push_back(IDOMGradientStop::create(f(), b, 1));
        auto brush = createInstance<IDOMLinearGradientBrush>(f());
        EXPECT_TRUE(brush && brush->init(d));
        return brush;
    }
    // The alphas rise from 0.5 to 1, the other way round from the linear gradient, so stops taken
    // in the wrong order would show. The first stop is red and the second green.
    shared_ptr<IDOMBrush> radial(float opacity) const {
        IDOMRadialGradientBrush::Data d;
        d.opacity = opacity;
        d.center = d.gradientOrigin = PointTmpl<double>(5, 5);
        d.radiusX = d.radiusY = 5;
        d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb(), 0.5, 1, 0, 0), 0));
        d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb(), 1, 0, 1, 0), 1));
        auto brush = createInstance<IDOMRadialGradientBrush>(f());
        EXPECT_TRUE(brush && brush->init(d));
        return brush;
    }
    // With an extra channel the bytes are pairs of gray and alpha: (10,200) and (20,100) in the
    // first row, (30,0) and (40,255) in the second. That makes 4 bytes a row and 8 in all; without
    // the channel it is 2 and 4.
    shared_ptr<IDOMImage> image(int32_t extra) const {
        const uint8_t px[8] = {10, 200, 20, 100, 30, 0, 40, 255};
        const uint8_t plain[4] = {10, 20, 30, 40};
        return IDOMTrivialImage::create(f(), gray(), 2, 2, extra ? 4 : 2, 8, extra ? px : plain, extra ? 8 : 4, extra,
                                        eDITNone);
    }
    // The matrix moves the brush by 5 along x. Being neither the identity nor part of the
    // viewport, it shows whether the brush transform survives the conversion.
    shared_ptr<IDOMImageBrush> imageBrush(int32_t extra, float opacity) const {
        return IDOMImageBrush::create(f(), image(extra), {0, 0, 2, 2}, {10, 20, 30, 40}, {1, 0, 0, 1, 5, 0}, opacity,
                                      eDOMTileNone, {}, nullptr, nullptr);
    }
    // An empty group is enough as content for the tiling and visual brushes, because the tests
    // look at the mask built around the brush and not at what the cell draws.
    shared_ptr<IDOMNode> cell() const {
        auto g = IDOMGroup::create(f(), {}, nullptr);
        g->setCompletedRecursive();
        return g;
    }
    // The fill of the mask's only path node.
    static shared_ptr<IDOMBrush> content(const shared_ptr<IDOMBrush>& mask) {
        // Any other kind of brush gives null, as does a first child that is not a path node, so a
        // wrong structure is not dereferenced here.
        auto* soft = dynamic_cast<IDOMSoftMaskBrush*>(mask.get());
        if (!soft) return nullptr;
        auto node = objectCast<IDOMPathNode>(soft->getGroup()->getFirstChild());
        return node ? node->getFill() : nullptr;
    }
    // Gives one level for a solid brush, one for each stop of a gradient and none for other kinds,
    // which is why the image and alpha cases below expect an empty list. Stops must also be opaque
    // and gray: an alpha left in place would weaken the mask a second time.
    static std::vector<float> grays(const shared_ptr<IDOMBrush>& b) {
        std::vector<float> out;
        if (auto* s = dynamic_cast<IDOMSolidColorBrush*>(b.get())) out.push_back(s->getColor()->getComponent(0));
        if (auto* g = dynamic_cast<IDOMGradientBrush*>(b.get()))
            for (const auto& stop : g->getStops()) {
                EXPECT_EQ(stop->getColor()->getAlpha(), 1.0f);
                EXPECT_EQ(stop->getColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
                out.push_back(stop->getColor()->getComponent(0));
            }
        return out;
    }
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

// Two outcomes are checked. Where the brush's coverage can be written as gray levels, the mask is
// a luminosity mask with a new gray fill. For the other kinds the brush itself is painted into the
// group and the group's alpha is the mask.
TEST_F(DomOpacityMaskTest, BrushesBecomeLuminosityMasksOfGrayLevelsOrAlphaMasksOfThemselves) {
    auto tiling = IDOMTilingPatternBrush::create(f(), cell(), RectTmpl<double>(0, 0, 4, 4), 1, nullptr, 5, 5, 1, {});
    auto visual = IDOMVisualBrush::create(f(), cell(), {0, 0, 4, 4}, {0, 0, 8, 8}, {}, 1, eDOMTileNone);
    IDOMShadingPatternType2Brush::Data sd;
    sd.colorSpace = rgb();
    sd.endPoint = PointTmpl<double>(10, 0);
    auto shading = createInstance<IDOMShadingPatternType2Brush>(f());
    shading->init(sd);
    const float level[1] = {0.5f};
    auto grayMask = IDOMMaskedBrush::create(f(), image(0), IDOMSolidColorBrush::create(f(), gray(), 1, level),
                                            {0, 0, 2, 2}, {10, 20, 30, 40}, {}, 0.6f, {}, nullptr, nullptr);
    // The table shows where the opacity ends up. Solids and gradients have it multiplied into
    // their gray levels, and an opaque image covers evenly, so a solid gray of 0.3 replaces it;
    // the mask's own opacity is then 1. An image with alpha needs its samples for the coverage, so
    // its 0.7 stays on the soft mask, as does the masked brush's 0.6.
    const struct {
        const char* name;
        shared_ptr<IDOMBrush> brush;
        int32_t type;
        float opacity;                // of the soft mask
        int32_t fillType;             // the gray brush's kind
        std::vector<float> grayLevels;  // of a solid or gradient fill
    } cases[] = {
        {"solid of alpha 0.5 and opacity 0.8", solid(0.8f, 0.5f), IDOMSoftMaskBrush::eLuminosity, 1, 0, {0.4f}},
        {"linear gradient of opacity 0.5", linear(0.5f), IDOMSoftMaskBrush::eLuminosity, 1, 1, {0.5f, 0}},
        {"radial gradient", radial(1), IDOMSoftMaskBrush::eLuminosity, 1, 2, {0.5f, 1}},
        {"image with alpha of opacity 0.7", imageBrush(eImageExtraChannelAlpha, 0.7f), IDOMSoftMaskBrush::eLuminosity,
         0.7f, 3, {}},
        {"opaque image of opacity 0.3", imageBrush(0, 0.3f), IDOMSoftMaskBrush::eLuminosity, 1, 0, {0.3f}},
        {"masked brush with a gray mask", grayMask, IDOMSoftMaskBrush::eLuminosity, 0.6f, 3, {}},
        {"visual", visual, IDOMSoftMaskBrush::eAlpha, 1, 5, {}},
        {"tiling", tiling, IDOMSoftMaskBrush::eAlpha, 1, 7, {}},
        {"shading", shading, IDOMSoftMaskBrush::eAlpha, 1, 9, {}},
        {"null", IDOMNullBrush::create(f()), IDOMSoftMaskBrush::eAlpha, 1, 12, {}},
    };
    PageJob j(DOM_PAINT_RENDER, f());
    // These numbers come back below as the rectangle of the mask's path node, which is the area
    // the mask covers.
    const double bounds[4] = {10, 20, 30, 40};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the call, so that the comparison at the end of the loop notices a brush
        // changed in place.
        const float opacityBefore = c.brush->getOpacity();
        shared_ptr<IDOMBrush> mask;
        // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace
        // message above tells which one stopped it.
        ASSERT_TRUE(domMakePDFSoftMaskForXPSOpacityMask(j.ctx(), f(), c.brush, mask, bounds));
        auto* soft = dynamic_cast<IDOMSoftMaskBrush*>(mask.get());
        ASSERT_TRUE(soft);
        EXPECT_EQ(soft->getType(), c.type);
        EXPECT_FLOAT_EQ(soft->getOpacity(), c.opacity);
        auto group = soft->getGroup();
        EXPECT_TRUE(group->isIsolated());
        EXPECT_EQ(group->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
        auto node = objectCast<IDOMPathNode>(group->getFirstChild());
        ASSERT_TRUE(node);
        RectTmpl<double> area;
        ASSERT_TRUE(node->getGeometry()->getRectangle(area));
        EXPECT_EQ(area, RectTmpl<double>(10, 20, 30, 40));
        const shared_ptr<IDOMBrush> fill = content(mask);
        ASSERT_TRUE(fill);
        EXPECT_EQ(fill->getBrushType(), c.fillType);
        // In a luminosity mask the opacity already sits in the gray levels or on the mask, so a
        // fill that kept it would count it twice: 0.5 would act as 0.25. In an alpha mask the fill
        // is the only place that holds it.
        EXPECT_EQ(fill->getOpacity(), c.type == IDOMSoftMaskBrush::eAlpha ? opacityBefore : 1.0f);
        const std::vector<float> levels = grays(fill);
        // Equal sizes have to be asserted first, since the loop indexes both vectors by the length
        // of one.
        ASSERT_EQ(levels.size(), c.grayLevels.size());
        for (size_t k = 0; k < levels.size(); ++k) EXPECT_NEAR(levels[k], c.grayLevels[k], 1e-6);
        // The brush passed in is left as it was.
        EXPECT_EQ(c.brush->getOpacity(), opacityBefore);
        // The same object is wanted, not an equal copy.
        if (c.type == IDOMSoftMaskBrush::eAlpha) { EXPECT_EQ(fill.get(), c.brush.get()); }
    }
    // The linear gradient keeps its own colours.
    auto g = linear(0.5f);
    // The mask is not looked at here, only the gradient afterwards. Its stops are shared objects,
    // so making them gray or opaque in place would turn the RGB space or the alpha of 0 checked
    // below into something else.
    shared_ptr<IDOMBrush> ignored;
    ASSERT_TRUE(domMakePDFSoftMaskForXPSOpacityMask(j.ctx(), f(), g, ignored, bounds));
    auto stops = dynamic_cast<IDOMGradientBrush*>(g.get())->getStops();
    EXPECT_EQ(stops[0]->getColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_EQ(stops[1]->getColor()->getAlpha(), 0.0f);
}

// Three inputs in turn: an image with alpha, a masked brush whose mask image can be used directly,
// and the soft mask that came out of the second step.
TEST_F(DomOpacityMaskTest, ImageMasksKeepTheirPlacementAndAlreadySoftMasksStayAsTheyAre) {
    PageJob j(DOM_PAINT_RENDER, f());
    const double bounds[4] = {0, 0, 100, 100};
    shared_ptr<IDOMBrush> mask;
    auto alpha = imageBrush(eImageExtraChannelAlpha, 0.7f);
    ASSERT_TRUE(domMakePDFSoftMaskForXPSOpacityMask(j.ctx(), f(), alpha, mask, bounds));
    auto fill = objectCast<IDOMImageBrush>(content(mask));
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->getViewbox(), alpha->getViewbox());
    EXPECT_EQ(fill->getViewport(), alpha->getViewport());
    EXPECT_EQ(fill->getBrushTransform(), alpha->getBrushTransform());
    // The alpha channel alone, as a gray image.
    shared_ptr<IImageFrame> frame = fill->getImageSource()->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getNumChannels(), 1);
    // Only the first row is read, one byte for each of its two pixels. The source pairs are
    // (10,200) and (20,100), so 200 and 100 prove that the alphas were taken; the gray samples
    // would give 10 and 20.
    uint8_t row[2] = {};
    frame->readScanLine(row, 2);
    EXPECT_EQ(row[0], 200);
    EXPECT_EQ(row[1], 100);

    // A masked brush with a gray mask in the mask space masks with its mask image itself.
    const float level[1] = {0.5f};
    // Kept in a variable because the check compares pointers: the mask has to use this very image
    // and not a converted one.
    auto maskImage = image(0);
    auto masked = IDOMMaskedBrush::create(f(), maskImage, IDOMSolidColorBrush::create(f(), gray(), 1, level),
                                          {0, 0, 2, 2}, {10, 20, 30, 40}, {}, 1, {}, nullptr, nullptr);
    ASSERT_TRUE(domMakePDFSoftMaskForXPSOpacityMask(j.ctx(), f(), masked, mask, bounds));
    EXPECT_EQ(objectCast<IDOMImageBrush>(content(mask))->getImageSource().get(), maskImage.get());

    shared_ptr<IDOMBrush> already = mask;
    shared_ptr<IDOMBrush> again;
    // Differs from the bounds the mask was made with, so the call has a reason to build a new mask
    // if it did not recognise a soft mask. The same pointer is expected back.
    const double other[4] = {5, 5, 1, 1};
    ASSERT_TRUE(domMakePDFSoftMaskForXPSOpacityMask(j.ctx(), f(), already, again, other));
    EXPECT_EQ(again.get(), already.get());
}

// Goes through the whole page painting instead of calling the conversion directly, so it also
// covers the opacity mask being picked up from the path node.
TEST_F(DomOpacityMaskTest, AnOpacityMaskOfASolidBrushMasksThePath) {
    PageJob j(DOM_PAINT_RENDER, f());
    auto node = IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {10, 20, 30, 40}, true, {}),
                                           solid(1, 1), {}, nullptr, 1, kDOMBlendModeNormal, 0);
    // The fill is opaque, so the mask is the only source of transparency on this page.
    node->setOpacityMask(solid(0.5f, 1));
    auto page = IDOMFixedPage::create(f(), 96, 192);
    page->appendChild(node);
    j.paint(page);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    // A luminosity soft-mask group (flag 8) in the gray space, then the masked fill's group.
    EXPECT_NE(linesWith(j.controls, {"0x14003"}).find(",10\n"), std::string::npos) << j.controls;
    // Back at zero, each group begun for the mask and the fill has also been ended.
    EXPECT_EQ(j.state()->groupDepth, 0);
}

}  // namespace

namespace {

// Here the transparency comes from the fill's own stops, with no opacity mask set on the node.
TEST_F(DomOpacityMaskTest, GradientsWithTransparentStopsArePaintedUnderAMaskOfTheirAlphas) {
    formsRegister();  // the shading patterns come with the forms subsystem
    IDOMLinearGradientBrush::Data d;
    d.endPoint = PointTmpl<double>(10, 0);
    // Both stops have alpha 1, which gives the case where a gradient needs no mask.
    for (double offset : {0.0, 1.0})
        d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), rgb(), 1, 1, 0, 0), offset));
    auto opaque = createInstance<IDOMLinearGradientBrush>(f());
    ASSERT_TRUE(opaque && opaque->init(d));
    // The first and last rows use the same kind of gradient, so the paint flags alone decide
    // between masked and unmasked there.
    const struct {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMBrush> brush;
        bool masked;
    } cases[] = {
        {"alphas 1 and 0", DOM_PAINT_RENDER, linear(1), true},
        {"alpha 0.5, opacity 0.5", DOM_PAINT_RENDER, radial(0.5f), true},
        {"opaque stops", DOM_PAINT_RENDER, opaque, false},
        {"the PostScript output", DOM_PAINT_PSOUT, linear(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The paint flags are fixed when the job is made, so each case needs its own. It is
        // destroyed at the end of the pass, before the next one starts.
        PageJob j(c.road, f());
        auto node = IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {10, 20, 30, 40}, true, {}),
                                               c.brush, {}, nullptr, 1, kDOMBlendModeNormal, 0);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->appendChild(node);
        const std::string t = j.paint(page);
        EXPECT_EQ(j.error(), "") << j.trace.job().messages;
        // The mask's content is painted too.
        EXPECT_EQ(linesWith(t, {"fill"}), c.masked ? "fill\nfill\nfill\n" : "fill\n");
        // A luminosity soft-mask group (flag 8, isolated) in the gray space, then the fill's own group.
        const std::string groups = linesWith(j.controls, {"0x14003"});
        // Comparing with the expected flag also proves that unmasked cases have no such group. The
        // leading space and the newline pin the first and last number: without the space,
        // "-1,-1,10" would match as well.
        EXPECT_EQ(groups.find(" 1,-1,10\n") != std::string::npos, c.masked) << groups;
        EXPECT_EQ(groups.find(" -1,-1,0\n") != std::string::npos, c.masked) << groups;
        EXPECT_EQ(j.state()->groupDepth, 0);
    }
}

// The brush is passed by reference and replaced by an opaque one; the second pointer to the
// original shows that the replacement is a new object.
TEST_F(DomOpacityMaskTest, GradientsMadeOpaqueKeepTheBrushPassedIn) {
    PageJob j(DOM_PAINT_RENDER, f());
    shared_ptr<IDOMBrush> given = radial(0.5f);
    shared_ptr<IDOMBrush> brush = given;
    ASSERT_TRUE(domMakeBrushOpaque(j.ctx(), brush));
    ASSERT_NE(brush.get(), given.get());
    auto* opaque = dynamic_cast<IDOMRadialGradientBrush*>(brush.get());
    ASSERT_TRUE(opaque);
    // Only the stops' alphas become 1. The brush's opacity is separate and has to stay, or the
    // fill would be painted too strongly.
    EXPECT_EQ(opaque->getOpacity(), 0.5f);
    const float wanted[2][3] = {{1, 0, 0}, {0, 1, 0}};
    ASSERT_EQ(opaque->getStops().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const shared_ptr<IDOMColor> c = opaque->getStops()[i]->getColor();
        EXPECT_EQ(c->getAlpha(), 1.0f);
        for (uint8_t k = 0; k < 3; ++k) EXPECT_EQ(c->getComponent(k), wanted[i][k]);
    }
    // The new brush must have stops of its own; had it changed the shared ones, this alpha would
    // now be 1 instead of 0.5.
    EXPECT_EQ(dynamic_cast<IDOMGradientBrush*>(given.get())->getStops()[0]->getColor()->getAlpha(), 0.5f);
    // Kinds without an opaque form here.
    for (shared_ptr<IDOMBrush> other : {solid(1, 0.5f), shared_ptr<IDOMBrush>()}) {
        const IDOMBrush* before = other.get();
        EXPECT_FALSE(domMakeBrushOpaque(j.ctx(), other));
        EXPECT_EQ(other.get(), before);
    }
}

}  // namespace
