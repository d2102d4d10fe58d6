// The soft-mask builder: DOM opacity masks of paths and groups become soft
// mask items, rendered against the mask formulas computed on the CPU; gradient
// masks by their alpha.
#include <algorithm>
#include <cmath>
#include <functional>

#include "domclassids.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "rendertestsupport.h"
#include "vkrcolour.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

constexpr uint32_t kW = 16, kH = 8;

shared_ptr<KPL::IDOMBrush> softMask(const shared_ptr<KPL::IDOMTransparencyGroup>& content, int32_t type,
                                    const shared_ptr<KPL::IDOMColor>& backdrop = nullptr,
                                    const shared_ptr<KPL::IDOMFunction>& transfer = nullptr) {
    return KPL::IDOMSoftMaskBrush::create(factory(), content, type, KPL::CTransformMatrix<double>(), backdrop, transfer);
}

shared_ptr<KPL::IDOMPathNode> masked(const shared_ptr<KPL::IDOMPathNode>& path, const shared_ptr<KPL::IDOMBrush>& mask) {
    path->setOpacityMask(mask);
    return path;
}

// Expects every pixel of column range [x0, x1) to be `colour` painted at mask m over white.
void expectColumns(const CRendered& out, uint32_t x0, uint32_t x1, const std::vector<double>& colour, double m) {
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const double want = std::lround((colour[c] * m + (1.0 - m)) * 255.0);
                EXPECT_NEAR(double(out.sample(x, y, c)), want, 2.0) << x << "," << y << " channel " << c;
            }
}

double luminosity(double r, double g, double b) { return 0.3 * r + 0.59 * g + 0.11 * b; }

}  // namespace

TEST(VornSoftMaskBuilder, LuminosityMaskWithBackdropAndTransfer) {
    // Content at x 0..6 and 10..12; between them the backdrop colour shows,
    // past the group's bounds the mask is the backdrop's luminosity too.
    auto content = group(1.0f, 1, true, false, rgb());
    content->appendChild(filled(rectGeometry(0, 0, 6, kH), solid(rgb(), {0.4f, 0.6f, 0.8f})));
    content->appendChild(filled(rectGeometry(10, 0, 2, kH), solid(rgb(), {1.0f, 1.0f, 1.0f})));
    auto transfer = exponential({0.0f}, {1.0f}, 2.0f);  // x squared
    auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eLuminosity, colour(rgb(), {0.2f, 0.2f, 0.2f}), transfer);
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})), mask));
    CRenderOptions options;
    CRendered out = render(p, kW, kH, options);
    const double inside = std::pow(luminosity(0.4, 0.6, 0.8), 2.0), backdrop = std::pow(0.2, 2.0);
    expectColumns(out, 0, 6, {1, 0, 0}, inside);
    expectColumns(out, 6, 10, {1, 0, 0}, backdrop);
    expectColumns(out, 10, 12, {1, 0, 0}, 1.0);
    expectColumns(out, 12, kW, {1, 0, 0}, backdrop);
}

TEST(VornSoftMaskBuilder, LuminosityOfGrayAndCMYKGroups) {
    // A CMYK group without backdrop colour: black backdrop, luminosity 0.
    for (bool cmykGroup : {false, true}) {
        SCOPED_TRACE(cmykGroup);
        auto space = cmykGroup ? cmyk() : gray();
        auto content = group(1.0f, 1, true, false, space);
        auto fill = cmykGroup ? solid(cmyk(), {0.2f, 0.0f, 0.5f, 0.1f}) : solid(gray(), {0.75f});
        content->appendChild(filled(rectGeometry(0, 0, 8, kH), fill));
        auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eLuminosity);
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {0, 0, 1})), mask));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        const double l = cmykGroup ? luminosity(1 - std::min(1.0, 0.2 + 0.1), 1 - 0.1, 1 - std::min(1.0, 0.5 + 0.1))
                                   : 0.75;
        expectColumns(out, 0, 8, {0, 0, 1}, l);
        expectColumns(out, 8, kW, {0, 0, 1}, 0.0);
    }
}

TEST(VornSoftMaskBuilder, AlphaMaskThroughTransferFunction) {
    // Alpha 0.5 at x 0..8, none elsewhere; the transfer maps a to 1 - a.
    for (bool knockout : {false, true}) {
        SCOPED_TRACE(knockout);
        auto content = group(1.0f, 1, false, knockout);
        content->appendChild(filled(rectGeometry(0, 0, 8, kH), solid(rgb(), {0, 0, 0}, 0.5f)));
        auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eAlpha, nullptr, exponential({1.0f}, {0.0f}));
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {0, 0.5f, 0})), mask));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        expectColumns(out, 0, 8, {0, 0.5, 0}, 0.5);
        expectColumns(out, 8, kW, {0, 0.5, 0}, 1.0);
    }
}

TEST(VornSoftMaskBuilder, OneItemPerMaskAndMatrix) {
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(0, 0, 8, kH), solid(rgb(), {0, 0, 0}, 0.5f)));
    auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eAlpha);
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, 4, kH), solid(rgb(), {1, 0, 0})), mask));
    p->appendChild(masked(filled(rectGeometry(4, 0, 4, kH), solid(rgb(), {0, 1, 0})), mask));
    // The same mask under another matrix is another mask.
    auto moved = KPL::IDOMGroup::create(factory(), KPL::CTransformMatrix<double>(1, 0, 0, 1, 2, 0), nullptr);
    moved->appendChild(masked(filled(rectGeometry(6, 0, 4, kH), solid(rgb(), {0, 0, 1})), mask));
    p->appendChild(moved);
    p->appendChild(filled(rectGeometry(12, 0, 4, kH), solid(rgb(), {1, 1, 0})));
    auto scene = buildScene(p, kW, kH, rgb());
    EXPECT_EQ(itemTypes(*scene), (std::vector<int32_t>{kVkRSoftMaskItem, kVkRFlatItem, kVkRFlatItem, kVkRSoftMaskItem,
                                                       kVkRFlatItem, kVkRConstantSoftMaskItem, kVkRFlatItem}));
    const CVkRSceneItem* item = scene->getFirstItem();
    while (item->getType() != kVkRConstantSoftMaskItem) item = item->next;
    EXPECT_EQ(static_cast<const CVkRSceneConstantSoftMaskItem*>(item)->getValue(), 1.0f);
    // Masked fills are transparent; the last one is opaque again.
    EXPECT_TRUE(scene->getFirstItem()->next->needsCommit());
    EXPECT_FALSE(item->next->needsCommit());
}

TEST(VornSoftMaskBuilder, AMaskGroupThatDrawsNothingIsAConstant) {
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(100, 100, 4, 4), solid(rgb(), {0, 0, 0})));  // off the tile
    auto transfer = exponential({0.25f}, {1.0f});
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})),
                          softMask(content, KPL::IDOMSoftMaskBrush::eAlpha, nullptr, transfer)));
    auto scene = buildScene(p, kW, kH, rgb());
    ASSERT_EQ(itemTypes(*scene), (std::vector<int32_t>{kVkRConstantSoftMaskItem, kVkRFlatItem}));
    EXPECT_FLOAT_EQ(static_cast<const CVkRSceneConstantSoftMaskItem*>(scene->getFirstItem())->getValue(), 0.25f);
    CRendered out = render(p, kW, kH, CRenderOptions{});
    expectColumns(out, 0, kW, {1, 0, 0}, 0.25);
}

TEST(VornSoftMaskBuilder, ATransferFunctionOfTwoInputsIsRefused) {
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(0, 0, 4, 4), solid(rgb(), {0, 0, 0})));
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})),
                          softMask(content, KPL::IDOMSoftMaskBrush::eAlpha, nullptr, twoInputs())));
    const CCaught c = caught([&] { buildScene(p, kW, kH, rgb()); });
    EXPECT_EQ(c.code, KPL::KPL_ERR_GENERAL);
    EXPECT_EQ(c.text, "Transfer function for soft mask has incorrect number of inputs and/or outputs");
}

TEST(VornSoftMaskBuilder, ContentInsideAGroupKeepsItsMask) {
    // The mask is current when the group starts; the group's own content
    // still needs it, and the group itself is composited unmasked.
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {0, 0, 0}, 0.5f)));
    auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eAlpha);
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, 4, kH), solid(rgb(), {1, 0, 0})), mask));
    auto inner = group(1.0f, 1, false, false);
    inner->appendChild(masked(filled(rectGeometry(4, 0, 4, kH), solid(rgb(), {0, 0, 1})), mask));
    inner->appendChild(filled(rectGeometry(8, 0, 4, kH), solid(rgb(), {0, 1, 0})));
    p->appendChild(inner);
    CRendered out = render(p, kW, kH, CRenderOptions{});
    expectColumns(out, 0, 4, {1, 0, 0}, 0.5);
    expectColumns(out, 4, 8, {0, 0, 1}, 0.5);
    expectColumns(out, 8, 12, {0, 1, 0}, 1.0);
    expectColumns(out, 12, kW, {1, 1, 1}, 1.0);
}

TEST(VornSoftMaskBuilder, AGroupsOwnMask) {
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(0, 0, 8, kH), solid(rgb(), {0, 0, 0}, 0.25f)));
    auto outer = group(0.5f, 1, false, false);
    outer->setSoftMask(softMask(content, KPL::IDOMSoftMaskBrush::eAlpha));
    outer->appendChild(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})));
    auto p = page(kW, kH);
    p->appendChild(outer);
    CRendered out = render(p, kW, kH, CRenderOptions{});
    expectColumns(out, 0, 8, {1, 0, 0}, 0.25 * 0.5);
    expectColumns(out, 8, kW, {1, 0, 0}, 0.0);
}

// Gradient opacity masks mask with the gradient's alpha (times its opacity),
// never its colour: each pixel against the gradient's alpha at its centre.
TEST(VornSoftMaskBuilder, GradientMasksMaskWithTheirAlpha) {
    auto stop = [](std::initializer_list<float> c, float alpha, double offset) {
        return KPL::IDOMGradientStop::create(factory(), colour(rgb(), c, alpha), offset);
    };
    auto linear = [&](double x0, double x1, int32_t spread, float opacity) {
        auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
        g->addStop(stop({0, 0, 0}, 1.0f, 0.0));
        g->addStop(stop({1, 1, 1}, 0.0f, 1.0));  // white: a luminosity would turn the ramp over
        g->setStartPoint(KPL::PointTmpl<double>(x0, 0));
        g->setEndPoint(KPL::PointTmpl<double>(x1, 0));
        g->setSpreadMethod(spread);
        g->setOpacity(opacity);
        return g;
    };
    auto radial = KPL::createInstance<KPL::IDOMRadialGradientBrush>(factory());
    radial->addStop(stop({1, 0, 0}, 1.0f, 0.0));
    radial->addStop(stop({0, 0, 1}, 0.0f, 1.0));
    radial->setCenter(KPL::PointTmpl<double>(8, 4));
    radial->setGradientOrigin(KPL::PointTmpl<double>(8, 4));
    radial->setRadiusX(8);
    radial->setRadiusY(8);
    const auto ramp = [](double t) { return 1.0 - std::clamp(t, 0.0, 1.0); };
    struct Case {
        const char* name;
        shared_ptr<KPL::IDOMBrush> mask;
        std::function<double(double, double)> alpha;
        double tolerance;  // the GPU draws radial shadings up to 18 levels off the exact ring
    };
    const Case cases[] = {
        {"linear, padded", linear(2, 14, KPL::eDOMSpreadPad, 1.0f), [&](double x, double) { return ramp((x - 2) / 12); }, 6.0},
        {"linear at half opacity", linear(0, 16, KPL::eDOMSpreadPad, 0.5f),
         [&](double x, double) { return 0.5 * ramp(x / 16); }, 6.0},
        {"linear, reflected", linear(0, 8, KPL::eDOMSpreadReflect, 1.0f),
         [&](double x, double) { return ramp(x < 8 ? x / 8 : (16 - x) / 8); }, 6.0},
        {"radial", radial, [&](double x, double y) { return ramp(std::hypot(x - 8, y - 4) / 8); }, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {0, 0, 1})), c.mask));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const double m = c.alpha(x + 0.5, y + 0.5);
                const double want[3] = {1.0 - m, 1.0 - m, 1.0};
                for (uint32_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(double(out.sample(x, y, k)), std::lround(want[k] * 255.0), c.tolerance)
                        << x << "," << y << " channel " << k;
            }
    }
}

TEST(VornSoftMaskBuilder, AGradientMaskIsOneItemWhileItLasts) {
    auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
    g->addStop(KPL::IDOMGradientStop::create(factory(), colour(rgb(), {0, 0, 0}, 1.0f), 0.0));
    g->addStop(KPL::IDOMGradientStop::create(factory(), colour(rgb(), {0, 0, 0}, 0.0f), 1.0));
    g->setEndPoint(KPL::PointTmpl<double>(kW, 0));
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, 8, kH), solid(rgb(), {1, 0, 0})), g));
    p->appendChild(masked(filled(rectGeometry(8, 0, 8, kH), solid(rgb(), {0, 1, 0})), g));
    p->appendChild(filled(rectGeometry(0, 0, 2, 2), solid(rgb(), {0, 0, 1})));
    auto scene = buildScene(p, kW, kH, rgb());
    EXPECT_EQ(itemTypes(*scene), (std::vector<int32_t>{kVkRSoftMaskItem, kVkRFlatItem, kVkRFlatItem,
                                                       kVkRConstantSoftMaskItem, kVkRFlatItem}));
}

TEST(VornSoftMaskBuilder, AGradientMaskWithoutStopsHidesTheNode) {
    auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
    g->setEndPoint(KPL::PointTmpl<double>(kW, 0));
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})), g));
    CRendered out = render(p, kW, kH, CRenderOptions{});
    expectColumns(out, 0, kW, {1, 0, 0}, 0.0);
}

// A solid colour brush as an opacity mask (as XPS writes one) masks by its
// alpha, the colour's times the brush's: a canvas and a path under a mask of
// 0.25 show at a quarter, after them content is unmasked again, and an
// opaque one leaves the content as it is.
TEST(VornSoftMaskBuilder, ASolidColourMaskMasksByItsAlpha) {
    for (const bool brushOpacity : {false, true}) {
        SCOPED_TRACE(brushOpacity ? "brush opacity" : "colour alpha");
        auto quarter = brushOpacity ? solid(rgb(), {0, 0, 0}, 0.25f)
                                    : KPL::IDOMSolidColorBrush::create(factory(), colour(rgb(), {0, 0, 0}, 0.25f), 1.0f);
        KPL::IDOMCanvas::Data data;
        data.opacityMask = quarter;
        auto canvas = KPL::createInstance<KPL::IDOMCanvas>(factory(), KPL::DOMClassID::CDOMCanvas, &data);
        ASSERT_TRUE(canvas);
        canvas->appendChild(filled(rectGeometry(0, 0, 4, kH), solid(rgb(), {0, 0, 1})));
        auto p = page(kW, kH);
        p->appendChild(canvas);
        p->appendChild(masked(filled(rectGeometry(4, 0, 4, kH), solid(rgb(), {1, 0, 0})), quarter));
        p->appendChild(filled(rectGeometry(8, 0, 4, kH), solid(rgb(), {0, 1, 0})));
        p->appendChild(masked(filled(rectGeometry(12, 0, 4, kH), solid(rgb(), {0, 0, 1})), solid(rgb(), {1, 1, 1})));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        expectColumns(out, 0, 4, {0, 0, 1}, 0.25);
        expectColumns(out, 4, 8, {1, 0, 0}, 0.25);
        expectColumns(out, 8, 12, {0, 1, 0}, 1.0);
        expectColumns(out, 12, kW, {0, 0, 1}, 1.0);
    }
}

// An image brush as an opacity mask (the soft-mask converter's gray and
// alpha images) masks by its alpha, and so does a visual brush (by what its
// visual paints): before, both were passed over and the content came out
// unmasked.
TEST(VornSoftMaskBuilder, ImageAndVisualBrushMasksMaskByTheirAlpha) {
    // Four columns of gray and alpha 0, 85, 170 and 255, 4 pixels each.
    static const uint8_t samples[] = {0, 0, 85, 85, 170, 170, 255, 255};
    auto image = KPL::IDOMTrivialImage::create(factory(), gray(), 4, 1, 8, 8, samples, sizeof samples,
                                               KPL::eImageExtraChannelAlpha, KPL::eDITRaw);
    auto imageMask = KPL::IDOMImageBrush::create(factory(), image, KPL::RectTmpl<double>(0, 0, -1, -1),
                                                 KPL::RectTmpl<double>(0, 0, kW, kH), KPL::CTransformMatrix<double>(),
                                                 1.0f, KPL::eDOMTileNone, {}, nullptr, nullptr);
    {
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})), imageMask));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        for (uint32_t k = 0; k < 4; ++k) expectColumns(out, 4 * k, 4 * k + 4, {1, 0, 0}, samples[2 * k + 1] / 255.0);
    }
    {
        // A visual of an opaque square over the middle half, its viewbox
        // mapped onto the page at twice its size: masked inside, hidden
        // outside; the next path is unmasked.
        auto visual = KPL::IDOMGroup::create(factory(), KPL::CTransformMatrix<double>(), nullptr);
        visual->appendChild(filled(rectGeometry(2, 0, 4, 4), solid(rgb(), {0, 0, 0})));
        auto visualMask = KPL::IDOMVisualBrush::create(factory(), visual, KPL::RectTmpl<double>(0, 0, 8, 4),
                                                       KPL::RectTmpl<double>(0, 0, kW, kH),
                                                       KPL::CTransformMatrix<double>(), 0.5f, KPL::eDOMTileNone);
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH / 2), solid(rgb(), {0, 0, 1})), visualMask));
        p->appendChild(filled(rectGeometry(0, kH / 2, kW, kH / 2), solid(rgb(), {0, 1, 0})));
        CRendered out = render(p, kW, kH, CRenderOptions{});
        for (uint32_t x = 0; x < kW; ++x) {
            const double m = x >= 4 && x < 12 ? 0.5 : 0.0;
            for (uint32_t c = 0; c < 3; ++c) {
                const double blue[3] = {0, 0, 1};
                EXPECT_NEAR(double(out.sample(x, 1, c)), std::lround((blue[c] * m + 1.0 - m) * 255.0), 2.0) << x;
                EXPECT_NEAR(double(out.sample(x, kH - 1, c)), c == 1 ? 255.0 : 0.0, 2.0) << x;
            }
        }
    }
}

// A group with a mask around one path (through a plain group) folds into the
// path, the mask moved into the path's space: it lies where the group put it.
TEST(VornSoftMaskBuilder, AGroupsMaskFoldsIntoItsOnePath) {
    auto content = group(1.0f, 1, false, false);
    content->appendChild(filled(rectGeometry(0, 0, 8, kH), solid(rgb(), {0, 0, 0}, 0.25f)));
    auto outer = group(0.5f, 1, false, false);
    outer->setSoftMask(softMask(content, KPL::IDOMSoftMaskBrush::eAlpha));
    auto plain = KPL::IDOMGroup::create(factory(), KPL::CTransformMatrix<double>(1, 0, 0, 1, 4, 0), nullptr);
    auto path = filled(rectGeometry(-2, 0, 8, kH), solid(rgb(), {1, 0, 0}));
    path->setTransform(KPL::CTransformMatrix<double>(2, 0, 0, 1, 0, 0));
    plain->appendChild(path);
    outer->appendChild(plain);
    auto p = page(kW, kH);
    p->appendChild(outer);

    auto intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    const KPL::CKPLVector<KPL::KPLSysString> none{};
    auto scene = CVkRScene::build(renderer(), p, rgb(), intercepts, none, none, kW, kH,
                                  KPL::RectTmpl<double>(0, 0, kW, kH), 0, nullptr, 0);
    bool flat = false;
    for (CVkRSceneItem* item = scene->getFirstItem(); item; item = item->next) {
        EXPECT_NE(item->getType(), kVkRGroupItem);
        if (item->getType() == kVkRFlatItem) {
            flat = true;
            EXPECT_FLOAT_EQ(item->sourceAlpha, 0.5f);
        }
    }
    EXPECT_TRUE(flat);
    CRendered out = render(p, kW, kH, CRenderOptions{});
    expectColumns(out, 0, 8, {1, 0, 0}, 0.25 * 0.5);
    expectColumns(out, 8, kW, {1, 0, 0}, 0.0);

    // With a mask of its own as well, the path keeps its group.
    path->setOpacityMask(softMask(content, KPL::IDOMSoftMaskBrush::eAlpha));
    scene = CVkRScene::build(renderer(), p, rgb(), intercepts, none, none, kW, kH, KPL::RectTmpl<double>(0, 0, kW, kH),
                             0, nullptr, 0);
    bool grouped = false;
    for (CVkRSceneItem* item = scene->getFirstItem(); item; item = item->next)
        grouped = grouped || item->getType() == kVkRGroupItem;
    EXPECT_TRUE(grouped);
}

// A luminosity mask whose group draws nothing on the tile is the luminosity
// of its backdrop: black in the group's space when it has none.
TEST(VornSoftMaskBuilder, TheBackdropOfALuminosityMaskThatDrawsNothing) {
    struct CCase {
        const char* what;
        shared_ptr<KPL::IDOMColorSpace> space;
        shared_ptr<KPL::IDOMColor> backdrop;
        float value;
    };
    const CCase cases[] = {
        {"CMYK, no backdrop", cmyk(), nullptr, 0.0f},
        {"RGB, no backdrop", rgb(), nullptr, 0.0f},
        {"RGB white", rgb(), colour(rgb(), {1, 1, 1}), 0.3f * 1.0f + 0.59f * 1.0f + 0.11f * 1.0f},
        {"gray", gray(), colour(gray(), {0.25f}), 0.25f},
        {"CMYK cyan", cmyk(), colour(cmyk(), {0.5f, 0, 0, 0}), 0.3f * 0.5f + 0.59f + 0.11f},
    };
    for (const CCase& c : cases) {
        auto content = group(1.0f, 1, true, false, c.space);
        content->appendChild(filled(rectGeometry(100, 100, 4, 4), solid(rgb(), {0, 0, 0})));
        auto p = page(kW, kH);
        p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {1, 0, 0})),
                              softMask(content, KPL::IDOMSoftMaskBrush::eLuminosity, c.backdrop)));
        auto scene = buildScene(p, kW, kH, rgb());
        ASSERT_EQ(itemTypes(*scene), (std::vector<int32_t>{kVkRConstantSoftMaskItem, kVkRFlatItem})) << c.what;
        EXPECT_FLOAT_EQ(static_cast<const CVkRSceneConstantSoftMaskItem*>(scene->getFirstItem())->getValue(), c.value)
            << c.what;
    }
}

TEST(VornSoftMaskBuilder, DeviceGroupsInsideMaskContentConvertByTheNaiveFormulas) {
    // A CMYK group at half opacity inside an RGB luminosity mask group is
    // converted into the mask's space by the naive formulas (1 - min(1, c + k)).
    auto inner = group(1.0f, 1, true, false, cmyk());
    inner->appendChild(filled(rectGeometry(0, 0, 8, kH), solid(cmyk(), {1.0f, 0.0f, 0.0f, 0.0f}, 0.5f)));
    auto content = group(1.0f, 1, true, false, rgb());
    content->appendChild(inner);
    auto mask = softMask(content, KPL::IDOMSoftMaskBrush::eLuminosity);
    auto p = page(kW, kH);
    p->appendChild(masked(filled(rectGeometry(0, 0, kW, kH), solid(rgb(), {0, 0, 1})), mask));
    CRendered out = render(p, kW, kH, CRenderOptions{});
    const double naive = luminosity(0.0, 1.0, 1.0);
    expectColumns(out, 0, 8, {0, 0, 1}, 0.5 * naive);
    expectColumns(out, 8, kW, {0, 0, 1}, 0.0);
}
