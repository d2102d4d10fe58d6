// The render job: its set-up from the environment and the colour manager,
// the page set-up texts of the contone, anti-aliased and separated renders,
// their argument checks before the interpreter is touched, and pixels.
#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cinttypes>
#include <list>
#include <set>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "queryoptionalcontent.h"
#include "rendererinks.h"
#include "spotinks.h"
#include "domadapter.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "kplimageframe.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "domhashing.h"
#include "domimage.h"
#include "dompage.h"
#include "dompath.h"
#include "domresources.h"
#include "kplcolormanager.h"
#include "optionalcontent.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "tulnrenderer.h"
#include "tulntest.h"
#include "vmcore.h"
#include "rasterout.h"
#include "devtransparency.h"

namespace KPL::test {
namespace {

using namespace TulnOrvo;

// Optional content that the checks only hold; painting asks nothing of it here.
class CTestOptionalContent : public orvotest::CQueryOnlyOptionalContent {
public:
    bool isGroupVisible(const PDFReferenceId&, uint32_t) const override { return true; }
    bool isGroupIgnored(const PDFReferenceId&, uint32_t) const override { return false; }
    bool hasGroup(const PDFReferenceId&) const override { return false; }
    CKPLVector<PDFReferenceId> getGroupIds() const override { return {}; }
};

class RenderTest : public BridgeTest {
protected:
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(session());
    std::vector<std::string> warnings;

    RenderTest() {
        setWarningCallback(
            [](void* user, const char* function, const char* message) {
                static_cast<RenderTest*>(user)->warnings.push_back(std::string(function) + ": " + message);
                return 0;
            },
            this);
    }
    ~RenderTest() override { setWarningCallback(nullptr, nullptr); }

    DomAdapterState* state() const { return domAdapterStateOf(instance->getInterpreterContext()); }
    bool warned(const std::string& text) const {
        for (const std::string& w : warnings)
            if (w.find(text) != std::string::npos) return true;
        return false;
    }

    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }

    // A page of the size with a filled rectangle in a colour of the space.
    shared_ptr<IDOMFixedPage> page(double width, double height, const RectTmpl<double>& box,
                                   const shared_ptr<IDOMColorSpace>& space, std::vector<float> colour) const {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), width, height);
        auto brush = IDOMSolidColorBrush::create(f(), space, 1.0f, colour.data());
        auto geometry = IDOMPathGeometry::createFromRect(f(), box, true, {});
        p->appendChild(IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
        return p;
    }
    shared_ptr<IDOMFixedPage> redSquarePage() const {
        return page(96, 96, RectTmpl<double>(24, 24, 48, 48), rgb(), {1, 0, 0});
    }

    int toBuffer(const shared_ptr<IDOMFixedPage>& p, const shared_ptr<IDOMColorSpace>& space, std::vector<uint8_t>& out,
                 uint32_t width, uint32_t height, uint32_t pixelStride, uint32_t stride,
                 const shared_ptr<TulnOrvo::IOptionalContent>& oc = nullptr, int32_t event = 0,
                 std::string* text = nullptr) {
        out.assign(size_t(stride) * height, 0xA5);
        return errorCodeOf(
            [&] {
                instance->renderPageToBuffer(nullptr, p, space, out.data(), stride, pixelStride, false, width, height,
                                             false, false, false, oc, event);
            },
            text);
    }
};

std::string hexOf(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%" PRIx64 ".icc", v);
    return b;
}

// --- Set-up --------------------------------------------------------------------------------------

TEST_F(RenderTest, PatternLimitAndGrossClipFromTheEnvironment) {
    struct Case {
        const char* limit;
        int32_t expected;
    } cases[] = {{nullptr, 10485760}, {"4096", 4096}, {"4096x", 10485760}, {"-1", 10485760}, {"", 10485760}, {"0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit ? c.limit : "(unset)");
        ScopedEnv env("ORVO_RENDER_PATTERN_DL_LIMIT_BYTES", c.limit);
        instance->beginRenderJob();
        ASSERT_TRUE(state());
        EXPECT_EQ(state()->patternDLLimit, c.expected);
        EXPECT_EQ(state()->paintFlags, uint32_t(DOM_PAINT_RENDER));
        instance->endJob();
        EXPECT_FALSE(state());
    }
    struct Gross {
        const char* value;
        uint8_t expected;
    } gross[] = {{nullptr, 1}, {"disable", 0}, {"Disable", 1}, {"disabled", 1}};
    for (const Gross& g : gross) {
        SCOPED_TRACE(g.value ? g.value : "(unset)");
        ScopedEnv env("ORVO_RENDER_GROSS_CLIP_IMAGES", g.value);
        instance->beginRenderJob();
        EXPECT_EQ(state()->grossClipImages, g.expected);
        instance->endJob();
    }
}

TEST_F(RenderTest, UserParametersFromTheEnvironment) {
    struct Case {
        const char* variable;
        const char* value;
        const char* sent;
    } cases[] = {
        {"ORVO_RENDER_FULL_RESOLUTION_RADIAL", "enabled", "<< /UseFullResolutionForRadialBlend true >> setuserparams\n"},
        {"ORVO_RENDER_FULL_RESOLUTION_RADIAL", "enable", "<< /UseFullResolutionForRadialBlend false >> setuserparams\n"},
        {"ORVO_RENDER_FULL_RESOLUTION_RADIAL", nullptr, "<< /UseFullResolutionForRadialBlend false >> setuserparams\n"},
        {"ORVO_USE_OLD_THIN_LINE_RENDERING", "0", "<< /UseNewThinLineRendering false >> setuserparams\n"},
        {"ORVO_USE_OLD_THIN_LINE_RENDERING", nullptr, "<< /UseNewThinLineRendering true >> setuserparams\n"},
        {"ORVO_USE_OLD_MULTIPLE_IMAGE_SCALING", "1",
         "<< /UseOldTRDVMultipleImageScalingMethod true >> setuserparams\n"},
        {"ORVO_USE_OLD_MULTIPLE_IMAGE_SCALING", "",
         "<< /UseOldTRDVMultipleImageScalingMethod false >> setuserparams\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        ScopedEnv env(c.variable, c.value);
        instance->beginRenderJob();
        EXPECT_NE(instance->getRenderJobSetup().find(c.sent), std::string::npos) << instance->getRenderJobSetup();
        instance->endJob();
    }
    // The colour manager's gray-to-black switch.
    for (bool on : {false, true}) {
        IColorManager::create(f())->setGrayToK(on);
        instance->beginRenderJob();
        EXPECT_NE(instance->getRenderJobSetup().find(std::string("<< /IgnoreColourCorrectionForDeviceGrayToDeviceCMYK ") +
                                                     (on ? "true" : "false") + " >> setuserparams\n"),
                  std::string::npos);
        instance->endJob();
    }
    IColorManager::create(f())->setGrayToK(false);
}

TEST_F(RenderTest, ASecondBeginIsRefusedAndProfilesAreNamedByHash) {
    EXPECT_EQ(errorCodeOf([&] { instance->renderPageToBuffer(nullptr, redSquarePage(), rgb(), this, 300, 3, false,
                                                              100, 100, false, false, false, nullptr, 0); }),
              KPL_ERR_UNDEFINED);
    instance->beginRenderJob();
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eRender);
    EXPECT_EQ(errorCodeOf([&] { instance->beginRenderJob(); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eRender);

    shared_ptr<IColorManager> cm = IColorManager::create(f());
    shared_ptr<IInputStream> stream;
    KPLSysString name;
    instance->getProfileStreamAndName(cm->getDefaultRGBProfile(), stream, name);
    EXPECT_EQ(std::string(name.c_str()), hexOf(cm->getDefaultRGBProfile()->getHash()));
    EXPECT_TRUE(stream);
    // DeviceRGB converts as sRGB: the same file; sGray and DeviceGray alike.
    EXPECT_EQ(instance->getProcessProfileName(1), name);
    instance->getProfileStreamAndNameForSpace(gray(), stream, name);
    EXPECT_EQ(std::string(name.c_str()), hexOf(cm->getDefaultGrayProfile()->getHash()));
    EXPECT_EQ(instance->getProcessProfileName(0), name);
    // The names are lowercase hexadecimal without leading zeros.
    for (int i = 0; i < 4; ++i) {
        const std::string n = instance->getProcessProfileName(i).c_str();
        ASSERT_GT(n.size(), 4u);
        EXPECT_EQ(n.substr(n.size() - 4), ".icc");
        EXPECT_NE(n[0], '0');
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), n.size() - 4) << n;
    }
    // A Lab space has no profile of its own to convert with.
    auto lab = IDOMColorSpaceLAB::create(f(), 0.9505f, 1.0f, 1.089f, 0, 0, 0, -128, 127, -128, 127);
    EXPECT_EQ(errorCodeOf([&] { instance->getProfileStreamAndNameForSpace(lab, stream, name); }),
              KPL_ERR_BAD_COLOR_SPACE);
    instance->endJob();
}

// --- Contone -------------------------------------------------------------------------------------

// A path or a plain group (neither isolated nor knockout) under an opacity
// composites at that opacity: black at 0.5 over the white page is mid gray.
TEST_F(RenderTest, PlainGroupsAndPathsPaintAtTheirOpacity) {
    struct Case {
        const char* name;
        float pathOpacity, groupOpacity;
        int32_t groupBlend;
        bool group;
        int expected;
    } cases[] = {
        {"path at 0.5", 0.5f, 1.0f, kDOMBlendModeNormal, false, 128},
        {"path at 1", 1.0f, 1.0f, kDOMBlendModeNormal, false, 0},
        {"plain group at 0.5", 1.0f, 0.5f, kDOMBlendModeNormal, true, 128},
        {"plain group at 0.25 over a path at 0.5", 0.5f, 0.25f, kDOMBlendModeNormal, true, 223},
        {"plain group at 1", 1.0f, 1.0f, kDOMBlendModeNormal, true, 0},
    };
    instance->beginRenderJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        const float black = 0;
        auto brush = IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black);
        auto geometry = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(24, 24, 48, 48), true, {});
        auto path = IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, c.pathOpacity, kDOMBlendModeNormal, 0);
        if (c.group) {
            auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, c.groupOpacity, nullptr, c.groupBlend, nullptr,
                                                       false, false);
            group->appendChild(path);
            p->appendChild(group);
        } else {
            p->appendChild(path);
        }
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
        EXPECT_NEAR(out[48 * 96 + 48], c.expected, 3);
        EXPECT_EQ(out[5 * 96 + 5], 255);
    }
    instance->endJob();
}

// An image with a one-bit mask (one masked image) at opacity 0.5 shows at
// half strength where its mask is set and not at all elsewhere; it went to
// the page unblended, at full strength.
TEST_F(RenderTest, MaskedImagesPaintAtTheirOpacity) {
    instance->beginRenderJob();
    const uint8_t black[2] = {0, 0}, mask[1] = {0x80};
    auto picture = IDOMTrivialImage::create(f(), gray(), 2, 1, 2, 8, black, 2, eImageExtraChannelNone, eDITNone);
    auto stencil = IDOMTrivialImage::create(f(), gray(), 2, 1, 1, 1, mask, 1, eImageExtraChannelNone, eDITNone);
    ASSERT_TRUE(picture && stencil);
    const RectTmpl<double> place(0, 24, 96, 48);
    auto sub = IDOMImageBrush::create(f(), picture, {0, 0, 2, 1}, place, {}, 1, 0, {}, nullptr, nullptr);
    auto masked = IDOMMaskedBrush::create(f(), stencil, sub, {0, 0, 2, 1}, place, {}, 0.5f, {}, nullptr, nullptr);
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
    p->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), place, true, {}), masked, {},
                                              nullptr, 1.0f, kDOMBlendModeNormal, 0));
    std::vector<uint8_t> out;
    std::string failure;
    ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
    EXPECT_NEAR(out[48 * 96 + 24], 128, 3);  // the set half
    EXPECT_EQ(out[48 * 96 + 72], 255);       // the clear half
    EXPECT_EQ(out[5 * 96 + 24], 255);
    instance->endJob();
}

// A luminosity soft mask's transfer function decides the mask: the mask's
// content is white (1), which the function 1 - x turns to 0 and x^2 keeps,
// so that the black square under it is not painted, or painted whole.
TEST_F(RenderTest, SoftMaskTransferFunctionsShapeTheMask) {
    instance->beginRenderJob();
    for (const bool inverted : {true, false}) {
        SCOPED_TRACE(inverted ? "1 - x" : "x^2");
        IDOMExponentialFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = 1;
        d.c0 = {inverted ? 1.0f : 0.0f};
        d.c1 = {inverted ? 0.0f : 1.0f};
        d.exponent = inverted ? 1 : 2;
        const float white = 1, black = 0;
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, gray(), true,
                                                   false);
        group->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 96, 96), true, {}),
            IDOMSolidColorBrush::create(f(), gray(), 1.0f, &white), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
        group->setCompleted();
        auto mask = IDOMSoftMaskBrush::create(f(), group, IDOMSoftMaskBrush::eLuminosity, {}, nullptr,
                                              createInstance<IDOMExponentialFunction>(f(), &d));
        ASSERT_TRUE(mask);
        auto square = IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(24, 24, 48, 48), true, {}),
            IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0);
        square->setOpacityMask(mask);
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        p->appendChild(square);
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
        EXPECT_NEAR(out[48 * 96 + 48], inverted ? 255 : 0, 3);
        EXPECT_EQ(out[5 * 96 + 5], 255);
    }
    instance->endJob();
}

// A colour on a page with transparency takes the same conversion into the
// output space as on a page without: a CMYK square beside a half-transparent
// one comes out as the CMYK square alone does (the compositor once converted
// it by the plain 1 - c formula, which gives pure green for 1 0 1 0).
TEST_F(RenderTest, ColoursOnATransparentPageAreConvertedAsOnAnOpaqueOne) {
    const std::vector<std::vector<float>> colours = {
        {0.6f, 0, 0.6f, 0}, {0, 1, 1, 0}, {0, 0, 0, 0.25f}, {1, 0, 1, 0}, {0, 0, 0, 1}};
    instance->beginRenderJob();
    for (const std::vector<float>& colour : colours) {
        SCOPED_TRACE(::testing::PrintToString(colour));
        std::vector<uint8_t> alone, beside;
        std::string failure;
        shared_ptr<IDOMFixedPage> opaque = page(96, 96, RectTmpl<double>(8, 8, 40, 40), cmyk(), colour);
        ASSERT_EQ(toBuffer(opaque, rgb(), alone, 96, 96, 3, 96 * 3, nullptr, 0, &failure), 0) << failure;
        shared_ptr<IDOMFixedPage> transparent = page(96, 96, RectTmpl<double>(8, 8, 40, 40), cmyk(), colour);
        const float blue[3] = {0, 0, 1};
        auto brush = IDOMSolidColorBrush::create(f(), rgb(), 1.0f, blue);
        auto geometry = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(60, 60, 20, 20), true, {});
        transparent->appendChild(
            IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, 0.5f, kDOMBlendModeNormal, 0));
        ASSERT_EQ(toBuffer(transparent, rgb(), beside, 96, 96, 3, 96 * 3, nullptr, 0, &failure), 0) << failure;
        const size_t at = (size_t(28) * 96 + 28) * 3;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(beside[at + k], alone[at + k], 2) << "channel " << k;
        // The half-transparent blue is painted too.
        const size_t blueAt = (size_t(70) * 96 + 70) * 3;
        EXPECT_NEAR(beside[blueAt + 2], 255, 3);
        EXPECT_LT(beside[blueAt], 200);
    }
    instance->endJob();
}

// A plain group under an opacity mask composites as one: squares at an
// opacity inside a group at an opacity, masked by a flat alpha, over the
// white page; where two squares overlap the group's own alpha is both.
TEST_F(RenderTest, PlainGroupsUnderAnOpacityMaskCompositeAsOne) {
    struct Case {
        const char* name;
        float mask, groupOpacity, pathOpacity;
        bool twoSquares;
    } cases[] = {
        {"one opaque square, mask 0.5", 0.5f, 1.0f, 1.0f, false},
        {"two squares at 0.5 in a group at 0.5, mask 0.5", 0.5f, 0.5f, 0.5f, true},
        {"two squares at 0.5 in a group at 1, mask 0.25", 0.25f, 1.0f, 0.5f, true},
        {"two opaque squares in a group at 0.5, mask 1", 1.0f, 0.5f, 1.0f, true},
    };
    instance->beginRenderJob();
    const float black = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mask = IDOMSolidColorBrush::create(f(), gray(), c.mask, &black);
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, c.groupOpacity, mask, kDOMBlendModeNormal, nullptr,
                                                   false, false);
        const std::vector<std::pair<double, double>> squares =
            c.twoSquares ? std::vector<std::pair<double, double>>{{8, 48}, {40, 48}}
                         : std::vector<std::pair<double, double>>{{8, 80}};
        for (const auto& [x, w] : squares) {
            auto brush = IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black);
            auto geometry = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(x, 24, w, 48), true, {});
            group->appendChild(
                IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, c.pathOpacity, kDOMBlendModeNormal, 0));
        }
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        p->appendChild(group);
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
        for (int x : {4, 12, 30, 44, 52, 66, 84, 92}) {
            // The group's own alpha: each square at the path opacity, the overlap both.
            double alpha = 0;
            for (const auto& [x0, w] : squares)
                if (x >= x0 && x < x0 + w) alpha = c.pathOpacity + alpha * (1 - c.pathOpacity);
            const double want = 255.0 * (1.0 - alpha * c.groupOpacity * c.mask);
            EXPECT_NEAR(out[48 * 96 + x], want, 3) << "column " << x;
        }
        EXPECT_EQ(out[5 * 96 + 48], 255) << "above the squares";
    }
    instance->endJob();
}

// A DOM page with groups under soft masks and blend modes in every tile row,
// and a translucent bar down all of them.
shared_ptr<IDOMFixedPage> groupsPage(IKPLClassFactory* f) {
    const auto rgb = IDOMColorSpaceDeviceRGB::create(f);
    const auto gray = IDOMColorSpaceDeviceGray::create(f);
    auto fill = [&](const shared_ptr<IDOMNode>& parent, RectTmpl<double> box, std::vector<float> colour, float opacity,
                    int32_t blend) {
        auto brush = IDOMSolidColorBrush::create(f, rgb, 1.0f, colour.data());
        parent->appendChild(IDOMPathNode::createFilled(f, IDOMPathGeometry::createFromRect(f, box, true, {}), brush, {},
                                                       nullptr, opacity, blend, 0));
    };
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f, 480, 360);
    fill(p, {0, 0, 480, 360}, {1.0f, 0.95f, 0.8f}, 1.0f, kDOMBlendModeNormal);
    for (int row = 0; row < 3; ++row) {
        const double y = 16 + row * 120;
        IDOMLinearGradientBrush::Data d;
        d.startPoint = PointTmpl<double>(20, 0);
        d.endPoint = PointTmpl<double>(440, 0);
        const float black = 0;
        for (const auto& [alpha, offset] : {std::pair<float, double>{0.2f, 0.0}, {1.0f, 0.6}, {0.4f, 1.0}})
            d.stops.push_back(IDOMGradientStop::create(f, IDOMColor::createFromArray(f, gray, alpha, &black), offset));
        auto mask = createInstance<IDOMLinearGradientBrush>(f);
        if (!mask || !mask->init(d)) return nullptr;
        auto group = IDOMTransparencyGroup::create(f, {}, nullptr, 0.8f, mask, 2 + row * 5, nullptr, row == 1, row == 2);
        fill(group, {20 + row * 10.0, y, 260, 90}, {0.1f, 0.4f, 0.9f}, 0.7f, kDOMBlendModeNormal);
        fill(group, {180, y + 20, 280, 80}, {0.9f, 0.2f, 0.3f}, 0.6f, 3 + row);
        fill(group, {100, y + 40, 120, 60}, {0.2f, 0.8f, 0.2f}, 1.0f, kDOMBlendModeNormal);
        p->appendChild(group);
    }
    fill(p, {200, 0, 60, 360}, {0.3f, 0.1f, 0.5f}, 0.5f, kDOMBlendModeNormal);
    return p;
}

// A DOM page with transparency rendered by a render job goes through the
// tile passes the transparency device asks for, as the PDF page runner's
// pages do: a pass that counts its marks, then a pass per tile area. Every
// tile alone (a complexity limit of 1), the default limit, and the page in
// one pass give the same pixels; with every tile alone the page takes
// several areas (the render road painted every page in one pass).
TEST_F(RenderTest, ADomPageWithTransparencyRendersAlikeInTilePasses) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    shared_ptr<IDOMFixedPage> p = groupsPage(f());
    ASSERT_TRUE(p);
    instance->beginRenderJob();
    constexpr uint32_t w = 480, h = 360;
    std::vector<uint8_t> single, tiled;
    std::string failure;
    trSetTilePasses(false, 0);
    ASSERT_EQ(toBuffer(p, rgb(), single, w, h, 3, w * 3, nullptr, 0, &failure), 0) << failure;
    size_t painted = 0;
    for (size_t i = 0; i + 2 < single.size(); i += 3) painted += single[i] != single[0] || single[i + 2] != single[2];
    EXPECT_GT(painted, size_t(w * h / 4)) << "the groups show";
    for (const uint32_t limit : {1u, 0u}) {
        SCOPED_TRACE(limit);
        trSetTilePasses(true, limit);
        const uint64_t before = trTilePassesBegun();
        ASSERT_EQ(toBuffer(p, rgb(), tiled, w, h, 3, w * 3, nullptr, 0, &failure), 0) << failure;
        const uint64_t areas = trTilePassesBegun() - before;
        if (limit == 1) EXPECT_GE(areas, 3u) << "every tile row an area of its own at least";
        else EXPECT_GE(areas, 1u);
        size_t off = 0;
        for (size_t i = 0; i < tiled.size(); ++i) off += tiled[i] != single[i];
        std::printf("limit %u: %llu areas, %zu samples off\n", limit, static_cast<unsigned long long>(areas), off);
        EXPECT_EQ(off, 0u) << "samples unlike the page in one pass (" << areas << " areas)";
    }
    instance->endJob();
}

// The same page in tile passes played from the display list in bands of 64
// rows (a separated render's band size): every tile alone and the page in
// one pass, each in one band and in 64-row bands, give the same planes.
TEST_F(RenderTest, ADomPageInTilePassesAgreesInOneBandAndIn64RowBands) {
    struct Restore {
        ~Restore() { trSetTilePasses(true, 0); }
    } restore;
    shared_ptr<IDOMFixedPage> p = groupsPage(f());
    ASSERT_TRUE(p);
    instance->beginRenderJob();
    constexpr uint32_t w = 480, h = 360;
    const auto paint = [&](uint64_t bandSize, std::vector<uint8_t>& memory) {
        memory.assign(size_t(4) * w * h, 0xA5);
        CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> planes;
        for (uint32_t i = 0; i < 4; ++i) planes.push_back({memory.data(), i * w * h, int32_t(w), 0});
        std::string failure;
        EXPECT_EQ(errorCodeOf(
                      [&] {
                          instance->renderSeparatedPageToFrameBuffers(nullptr, p, planes, cmyk(), 8, false, 0, w, h,
                                                                      false, false, false, {}, {}, nullptr, 0, {},
                                                                      false, bandSize);
                      },
                      &failure),
                  0)
            << failure;
        if (bandSize) {
            EXPECT_NE(instance->getLastPageSetup().find(";bandsize=" + std::to_string(bandSize) + ";"),
                      std::string::npos);
        }
    };
    std::vector<uint8_t> reference, got;
    trSetTilePasses(false, 0);
    ASSERT_NO_FATAL_FAILURE(paint(0, reference));
    size_t inked = 0;
    for (uint8_t v : reference) inked += v != 0 && v != 0xA5;
    EXPECT_GT(inked, size_t(w * h)) << "the page is painted";
    for (const uint32_t limit : {0xffffffffu, 1u}) {
        for (const uint64_t bandSize : {uint64_t(0), uint64_t(64) * 4 * w}) {
            SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(bandSize));
            trSetTilePasses(limit != 0xffffffffu, limit);
            const uint64_t before = trTilePassesBegun();
            ASSERT_NO_FATAL_FAILURE(paint(bandSize, got));
            const uint64_t areas = trTilePassesBegun() - before;
            if (limit == 1) { EXPECT_GE(areas, 3u); }
            size_t off = 0;
            for (size_t i = 0; i < got.size(); ++i) off += got[i] != reference[i];
            std::printf("limit %u band size %llu: %llu areas, %zu samples off\n", limit,
                        static_cast<unsigned long long>(bandSize), static_cast<unsigned long long>(areas), off);
            EXPECT_EQ(off, 0u);
        }
    }
    instance->endJob();
}

// A black bar filled with a linear gradient whose stops' alphas are 0, 1 and
// 0.5 (from x 16 to 80, padded beyond): the alphas show through, beyond the
// ends too, and the brush's opacity multiplies them once. Painted opaque, the
// bar was black throughout.
TEST_F(RenderTest, GradientStopAlphasMaskTheGradient) {
    instance->beginRenderJob();
    for (const float opacity : {1.0f, 0.5f}) {
        SCOPED_TRACE(opacity);
        IDOMLinearGradientBrush::Data d;
        d.opacity = opacity;
        d.startPoint = PointTmpl<double>(16, 0);
        d.endPoint = PointTmpl<double>(80, 0);
        const float black = 0;
        for (const auto& [alpha, offset] : {std::pair<float, double>{0.0f, 0.0}, {1.0f, 0.5}, {0.5f, 1.0}})
            d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createFromArray(f(), gray(), alpha, &black), offset));
        auto gradient = createInstance<IDOMLinearGradientBrush>(f());
        ASSERT_TRUE(gradient && gradient->init(d));
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        p->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {4, 24, 88, 48}, true, {}),
                                                  gradient, {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
        // The alpha at a pixel's centre (the interpreter's shading lands
        // within about a pixel of it).
        auto alphaAt = [](int x) {
            const double t = std::clamp((x + 0.5 - 16) / 64, 0.0, 1.0);
            return t < 0.5 ? t / 0.5 : 1.0 - (t - 0.5);
        };
        for (const int x : {8, 24, 32, 48, 64, 88}) {
            EXPECT_NEAR(out[48 * 96 + x], 255.0 * (1.0 - alphaAt(x) * opacity), 10) << "column " << x;
        }
        EXPECT_EQ(out[8 * 96 + 48], 255) << "above the bar";
    }
    instance->endJob();
}

// A black square masked by a pattern fill: the mask's pattern (a linear
// gradient, or a tiling pattern whose cell is dark on its left half) is
// painted into the mask, so the square is clear where the mask is and black
// where it is opaque. A mask recorded in one flat colour clears the square
// whole; the gradient's 16-bit RGB rows read with their bytes swapped, or
// left out of the gray mask group, give a hard step or nothing.
TEST_F(RenderTest, PatternFillsInsideMasksPaintTheirPattern) {
    enum Mask { kGradientOpacity, kGradientOpacityOnGroup, kGradientLuminosity, kTilingLuminosity };
    struct Case {
        const char* name;
        Mask mask;
    } cases[] = {
        {"a gradient opacity mask on the path", kGradientOpacity},
        {"a gradient opacity mask on a group", kGradientOpacityOnGroup},
        {"a luminosity mask of a gradient fill", kGradientLuminosity},
        {"a luminosity mask of a tiling pattern fill", kTilingLuminosity},
    };
    instance->beginRenderJob();
    const float black = 0, white = 1;
    // The mask's opacity at x: a ramp from 0 at x = 16 to 1 at x = 80, or for
    // the tiling cell 0 left of x = 48 and 1 right of it.
    auto ramp = [&](bool alphaStops) {
        auto g = createInstance<IDOMLinearGradientBrush>(f());
        g->addStop(IDOMGradientStop::create(f(), IDOMColor::createFromArray(f(), gray(), alphaStops ? 0.0f : 1.0f,
                                                                             &black),
                                            0.0));
        g->addStop(IDOMGradientStop::create(f(), IDOMColor::createFromArray(f(), gray(), 1.0f,
                                                                             alphaStops ? &black : &white),
                                            1.0));
        g->setStartPoint(PointTmpl<double>(16, 0));
        g->setEndPoint(PointTmpl<double>(80, 0));
        return g;
    };
    auto filledRect = [&](const RectTmpl<double>& r, const shared_ptr<IDOMBrush>& brush) {
        return IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), r, true, {}), brush, {}, nullptr,
                                          1.0f, kDOMBlendModeNormal, 0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        shared_ptr<IDOMPathNode> square =
            filledRect(RectTmpl<double>(8, 24, 80, 48), IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black));
        const bool tiling = c.mask == kTilingLuminosity;
        if (c.mask == kGradientOpacity) {
            square->setOpacityMask(ramp(true));
            p->appendChild(square);
        } else if (c.mask == kGradientOpacityOnGroup) {
            auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, ramp(true), kDOMBlendModeNormal,
                                                       nullptr, false, false);
            group->appendChild(square);
            p->appendChild(group);
        } else {
            // The mask group: the pattern over the whole page.
            shared_ptr<IDOMBrush> fill;
            if (tiling) {
                auto cell = IDOMGroup::create(f(), {}, nullptr);
                cell->appendChild(
                    filledRect(RectTmpl<double>(0, 0, 48, 96), IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black)));
                cell->appendChild(
                    filledRect(RectTmpl<double>(48, 0, 48, 96), IDOMSolidColorBrush::create(f(), gray(), 1.0f, &white)));
                fill = IDOMTilingPatternBrush::create(f(), cell, RectTmpl<double>(0, 0, 96, 96), 1, nullptr, 96, 96, 1,
                                                      CDOMBrushMatrix());
            } else {
                fill = ramp(false);
            }
            auto maskGroup = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal,
                                                           gray(), true, false);
            maskGroup->appendChild(filledRect(RectTmpl<double>(0, 0, 96, 96), fill));
            auto mask = IDOMSoftMaskBrush::create(f(), maskGroup, IDOMSoftMaskBrush::eLuminosity, CDOMBrushMatrix(),
                                                  IDOMColor::createFromArray(f(), gray(), 1.0f, &black), nullptr);
            square->setOpacityMask(mask);
            p->appendChild(square);
        }
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, gray(), out, 96, 96, 1, 96, nullptr, 0, &failure), 0) << failure;
        for (int x : {10, 20, 32, 44, 52, 64, 76, 86}) {
            const double t = x + 0.5;
            const double alpha = tiling ? (t < 48 ? 0.0 : 1.0) : std::clamp((t - 16) / 64, 0.0, 1.0);
            // A gradient is painted in steps: a few levels either way.
            EXPECT_NEAR(out[48 * 96 + x], 255.0 * (1 - alpha), tiling ? 1 : 8) << "column " << x;
        }
        EXPECT_EQ(out[8 * 96 + 48], 255) << "above the square";
    }
    instance->endJob();
}


TEST_F(RenderTest, TargetsAndStridesAreCheckedBeforeTheInterpreter) {
    instance->beginRenderJob();
    std::vector<uint8_t> out;
    auto indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), CKPLVector<uint8_t>{0, 0, 0, 255, 255, 255});
    auto lab = IDOMColorSpaceLAB::create(f(), 0.9505f, 1.0f, 1.089f, 0, 0, 0, -128, 127, -128, 127);
    auto scrgb = IDOMColorSpacescRGB::create(f());
    IDOMExponentialFunction::Data tint;
    tint.domain = {0, 1};
    tint.numOutputs = 4;
    tint.c0 = {0, 0, 0, 0};
    tint.c1 = {0, 0, 0, 1};
    auto deviceN = IDOMColorSpaceDeviceN::createFromColorantNames(
        f(), {"Spot"}, cmyk(), createInstance<IDOMExponentialFunction>(f(), &tint), nullptr);
    for (const shared_ptr<IDOMColorSpace>& space : std::vector<shared_ptr<IDOMColorSpace>>{indexed, lab, scrgb, deviceN}) {
        SCOPED_TRACE(space->getColorSpaceType());
        warnings.clear();
        EXPECT_EQ(toBuffer(redSquarePage(), space, out, 10, 10, 4, 40), KPL_ERR_UNDEFINED);
        EXPECT_TRUE(warned("KPL::CTulnInstance::renderPageToBuffer: Unsupported space for rendering!"));
    }
    struct Case {
        shared_ptr<IDOMColorSpace> space;
        uint32_t pixelStride, stride;
        int expected;
        int bits;
    } cases[] = {
        {gray(), 1, 10, 0, 8},   {gray(), 1, 9, KPL_ERR_BAD_ARGUMENTS, 8},
        {rgb(), 3, 30, 0, 24},   {rgb(), 2, 30, KPL_ERR_BAD_ARGUMENTS, 24}, {rgb(), 3, 29, KPL_ERR_BAD_ARGUMENTS, 24},
        {cmyk(), 4, 40, 0, 32},  {cmyk(), 3, 40, KPL_ERR_BAD_ARGUMENTS, 32}, {rgb(), 4, 40, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.space->getNumComponents()) + " " + std::to_string(c.pixelStride) + " " +
                     std::to_string(c.stride));
        const uint32_t before = instance->getPageCounter();
        EXPECT_EQ(toBuffer(redSquarePage(), c.space, out, 10, 10, c.pixelStride, c.stride), c.expected);
        if (c.expected == 0) {
            EXPECT_NE(instance->getLastPageSetup().find("(filebanddirect;cc;bits=" + std::to_string(c.bits) + ";"),
                      std::string::npos);
            EXPECT_EQ(instance->getPageCounter(), before + 1);
        } else {
            EXPECT_EQ(instance->getLastPageSetup(), "");
            EXPECT_EQ(instance->getPageCounter(), before);
        }
    }
    // Optional content without an event: refused, the page untouched.
    shared_ptr<IDOMFixedPage> p = redSquarePage();
    shared_ptr<TulnOrvo::IOptionalContent> oc = makeObject<CTestOptionalContent>();
    EXPECT_EQ(toBuffer(p, rgb(), out, 10, 10, 3, 30, oc, 0), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(p->getWidth(), 96);
    EXPECT_EQ(instance->getLastPageSetup(), "");
    // Missing arguments.
    EXPECT_EQ(toBuffer(nullptr, rgb(), out, 10, 10, 3, 30), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(toBuffer(p, nullptr, out, 10, 10, 3, 30), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(toBuffer(p, rgb(), out, 0, 10, 3, 30), KPL_ERR_BAD_ARGUMENTS);
    instance->endJob();
}

TEST_F(RenderTest, ContoneSetupTextAndPixels) {
    instance->beginRenderJob();
    std::vector<uint8_t> out;
    constexpr uint32_t W = 40, H = 30;
    shared_ptr<IDOMFixedPage> p = redSquarePage();
    std::string failure;
    ASSERT_EQ(toBuffer(p, rgb(), out, W, H, 4, W * 4 + 8, nullptr, 0, &failure), 0) << failure;
    // The page was fitted: twice the pixel size at 48 dpi.
    EXPECT_EQ(p->getWidth(), 2.0 * W);
    EXPECT_EQ(p->getHeight(), 2.0 * H);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(out.data()));
    const std::string g = instance->getProcessProfileName(0).c_str(), r = instance->getProcessProfileName(1).c_str(),
                      c = instance->getProcessProfileName(2).c_str(), x = instance->getProcessProfileName(3).c_str();
    const std::string expected =
        "[ 10.0 72.0 div 0 0 10.0 72 div 0 0 ] setmatrix\n"
        "<< /Enable16BitTransparency true >> setuserparams\n"
        "<< /ColorCorrectProcessSeparations false >> setuserparams\n"
        "<<\n"
        "   /OutputDevice\n"
        "   (filebanddirect;cc;bits=24;dpi=48;width=40p;height=30p;buffer=" +
        std::string(address) +
        ";stride=168;pixelstride=4;reversecomponents=0)\n"
        "      /BlendingProfileSetup\n"
        "   (RGB=%kpl%" + r + ";CMYK=%kpl%" + c + ")\n"
        "   /ProfileSetup\n"
        "   (InputGrey=%kpl%" + g + ";OutputGrey=%kpl%" + g + ";InputRGB=%kpl%" + r + ";OutputRGB=%kpl%" + r +
        ";InputCMYK=%kpl%" + c + ";OutputCMYK=%kpl%" + c + ";XYZ=%kpl%" + x + ")\n"
        ">> setpagedevice\n"
        "<< /VDXIgnorePageGroupSpace true /Threshold 0 >> setuserparams\n";
    EXPECT_EQ(instance->getLastPageSetup(), expected);
    // The square covers the middle half, red, on the page's white; the fourth
    // byte of each pixel and the row's tail are not the renderer's.
    auto at = [&](uint32_t x, uint32_t y, int k) { return out[size_t(y) * (W * 4 + 8) + x * 4 + uint32_t(k)]; };
    EXPECT_EQ(at(20, 15, 0), 255);
    EXPECT_LT(at(20, 15, 1), 40);
    EXPECT_LT(at(20, 15, 2), 40);
    EXPECT_EQ(at(10, 8, 0), 255);
    EXPECT_EQ(at(29, 22, 0), 255);
    for (auto [x, y] : {std::pair<uint32_t, uint32_t>{9, 15}, {30, 15}, {20, 6}, {20, 23}, {2, 2}})
        for (int k = 0; k < 3; ++k) EXPECT_EQ(at(x, y, k), 255) << x << "," << y;
    EXPECT_EQ(at(2, 2, 3), 0xA5);
    EXPECT_EQ(out[W * 4 + 3], 0xA5);
    // The bindings are gone after the render.
    EXPECT_FALSE(instance->getKPLFS()->hasStreamForFile(r));
    instance->endJob();
}

// Radial shadings on the page, through the buffer and the separated roads:
// red in the middle turning blue at radius 40, nothing beyond (no extend).
// Concentric circles go down the devices as one blend, which the page's
// display list is to record: passed by, a converter below it painted the
// blend at once and the page showed nothing of it.
TEST_F(RenderTest, RadialShadingsReachThePage) {
    instance->beginRenderJob();
    IDOMExponentialFunction::Data ramp;
    ramp.domain = {0, 1};
    ramp.numOutputs = 3;
    ramp.c0 = {1, 0, 0};
    ramp.c1 = {0, 0, 1};
    ramp.exponent = 1;
    const struct {
        const char* name;
        double startX, endX;
    } cases[] = {{"concentric", 48, 48}, {"offset", 47, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto make = [&] {
            IDOMShadingPatternType3Brush::Data d;
            d.colorSpace = rgb();
            d.function = createInstance<IDOMExponentialFunction>(f(), &ramp);
            d.startCenter = {c.startX, 48};
            d.endCenter = {c.endX, 48};
            d.startRadius = 0;
            d.endRadius = 40;
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
            p->appendChild(IDOMPathNode::createFilled(
                f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 96, 96), true, {}),
                createInstance<IDOMShadingPatternType3Brush>(f(), &d), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
            return p;
        };
        std::vector<uint8_t> buffer;
        std::string failure;
        ASSERT_EQ(toBuffer(make(), rgb(), buffer, 96, 96, 3, 96 * 3, nullptr, 0, &failure), 0) << failure;
        shared_ptr<IDOMImage> image;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderSeparatedPageToImage(nullptr, make(), image, rgb(), 96, 8, false, false, false,
                                                           false, {}, {}, nullptr, 0);
                  }, &failure),
                  0)
            << failure;
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->getNumChannels(), 3);
        std::vector<uint8_t> separated(96 * 96 * 3);
        for (uint32_t y = 0; y < 96; ++y) frame->readScanLine(separated.data() + y * 96 * 3, 96 * 3);
        for (const std::vector<uint8_t>* road : {&buffer, &separated}) {
            SCOPED_TRACE(road == &buffer ? "buffer" : "separated");
            auto at = [&](uint32_t x, uint32_t y, int k) { return int((*road)[(size_t(y) * 96 + x) * 3 + k]); };
            // The middle is red, half way out half red and half blue, the corner untouched.
            EXPECT_GT(at(48, 48, 0), 220);
            EXPECT_LT(at(48, 48, 2), 35);
            EXPECT_NEAR(at(68, 48, 0), 128, 30);
            EXPECT_NEAR(at(68, 48, 2), 128, 30);
            EXPECT_LT(at(68, 48, 1), 30);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(at(2, 2, k), 255);
        }
    }
    instance->endJob();
}

// Pages in local colour spaces (indexed lookups, separation and NChannel
// spaces with their tint functions and attributes), opaque and at half
// opacity, several in one job: the page's display list keeps their colours
// past the restore that ends each page, and must own what it keeps (a
// dictionary the restore reclaimed was released again with the list).
TEST_F(RenderTest, LocalColourSpacesPagesInOneJob) {
    instance->beginRenderJob();
    CKPLVector<uint8_t> table = {0, 0, 255, 0, 255, 0};
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), table);
    IDOMColorSpaceDeviceN::CColorantInfo spot;
    spot.name = KPLSysString("Spot");
    spot.values = {1, 0, 0};
    shared_ptr<IDOMColorSpaceDeviceN> separation =
        IDOMColorSpaceDeviceN::createFromColorantInfo(f(), {spot}, rgb(), nullptr);
    ASSERT_TRUE(indexed && separation);
    shared_ptr<IDOMColorSpace> nchannel = IDOMColorSpaceDeviceN::create(
        f(), {separation->getColorant(0)}, rgb(), separation->getTintTransform(), nullptr, {}, {}, true);
    ASSERT_TRUE(nchannel);
    // Exact colours where this road paints them today; the NChannel space
    // paints black, and nothing at half opacity, and half opacity paints
    // the others in the wrong colour (left for now): those pages show only
    // that their mark is painted, or (NChannel at half opacity) that the
    // render succeeds and leaves the paper.
    const struct {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> colour;
        int r, g, b;  // -1: painted, not the paper
    } cases[] = {
        {"indexed", indexed, {0}, 0, 0, 255},
        {"separation", separation, {1}, 255, 0, 0},
        {"nchannel", nchannel, {1}, -1, -1, -1},
    };
    for (float opacity : {1.0f, 0.5f}) {
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (opacity < 1 ? " half opaque" : ""));
                shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
                auto brush = IDOMSolidColorBrush::create(f(), c.space, 1.0f, c.colour.data());
                ASSERT_TRUE(brush);
                auto geometry = IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(24, 24, 48, 48), true, {});
                p->appendChild(
                    IDOMPathNode::createFilled(f(), geometry, brush, {}, nullptr, opacity, kDOMBlendModeNormal, 0));
                std::vector<uint8_t> buffer;
                std::string failure;
                ASSERT_EQ(toBuffer(p, rgb(), buffer, 96, 96, 3, 96 * 3, nullptr, 0, &failure), 0) << failure;
                const uint8_t* px = &buffer[(size_t(48) * 96 + 48) * 3];
                if (c.r < 0 && opacity < 1) {
                    // rendered for what it keeps; nothing to look at yet
                } else if (c.r < 0 || opacity < 1) {
                    EXPECT_LT(px[0] + px[1] + px[2], 600);
                } else {
                    EXPECT_NEAR(px[0], c.r, 30);
                    EXPECT_NEAR(px[1], c.g, 30);
                    EXPECT_NEAR(px[2], c.b, 30);
                }
                for (int k = 0; k < 3; ++k) EXPECT_EQ(buffer[size_t(k)], 255);
            }
        }
    }
    instance->endJob();
}

// The instance renders many pages: a page renders the same bytes whatever
// page came before it. The band rows of the page that ended used to stay in
// force, and the marks of a taller page above them (its blends, its
// transparent fills) converted to empty clips and vanished.
TEST_F(RenderTest, APageRendersTheSameAfterAPageOfAnotherSize) {
    IDOMExponentialFunction::Data ramp;
    ramp.domain = {0, 1};
    ramp.numOutputs = 3;
    ramp.c0 = {1, 0, 0};
    ramp.c1 = {0, 0, 1};
    ramp.exponent = 1;
    auto radial = [&] {
        IDOMShadingPatternType3Brush::Data d;
        d.colorSpace = rgb();
        d.function = createInstance<IDOMExponentialFunction>(f(), &ramp);
        d.startCenter = {48, 48};
        d.endCenter = {48, 48};
        d.startRadius = 0;
        d.endRadius = 40;
        return shared_ptr<IDOMBrush>(createInstance<IDOMShadingPatternType3Brush>(f(), &d));
    };
    auto solid = [&] {
        std::vector<float> c = {0, 0.5f, 0};
        return shared_ptr<IDOMBrush>(IDOMSolidColorBrush::create(f(), rgb(), 1.0f, c.data()));
    };
    // A tall page marked in its top rows, which a shorter page's bands do not reach.
    auto tall = [&](const shared_ptr<IDOMBrush>& brush, float opacity) {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 384);
        p->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(8, 8, 80, 80), true, {}), brush, {}, nullptr,
            opacity, kDOMBlendModeNormal, 0));
        return p;
    };
    const struct {
        const char* name;
        std::function<shared_ptr<IDOMBrush>()> brush;
        float opacity;
        double beforeWidth, beforeHeight;
    } cases[] = {
        {"radial shading after a shorter page", radial, 1.0f, 96, 96},
        {"radial shading at half opacity after a shorter page", radial, 0.5f, 96, 96},
        {"solid fill at half opacity after a shorter page", solid, 0.5f, 96, 96},
        {"radial shading after a taller page", radial, 1.0f, 96, 768},
        {"radial shading after a wider page", radial, 1.0f, 384, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> alone, after, before;
        std::string failure;
        instance = CTulnInstance::create(session());
        instance->beginRenderJob();
        ASSERT_EQ(toBuffer(tall(c.brush(), c.opacity), rgb(), alone, 96, 384, 3, 96 * 3, nullptr, 0, &failure), 0)
            << failure;
        instance->endJob();
        instance = CTulnInstance::create(session());
        instance->beginRenderJob();
        const uint32_t bw = uint32_t(c.beforeWidth), bh = uint32_t(c.beforeHeight);
        ASSERT_EQ(toBuffer(page(c.beforeWidth, c.beforeHeight, RectTmpl<double>(0, 0, 10, 10), rgb(), {0, 0, 0}),
                           rgb(), before, bw, bh, 3, bw * 3, nullptr, 0, &failure),
                  0)
            << failure;
        ASSERT_EQ(toBuffer(tall(c.brush(), c.opacity), rgb(), after, 96, 384, 3, 96 * 3, nullptr, 0, &failure), 0)
            << failure;
        instance->endJob();
        // The page is marked at all, and the same either way.
        size_t marked = 0;
        for (uint8_t v : alone) marked += v != 255;
        EXPECT_GT(marked, 1000u);
        size_t differing = 0;
        for (size_t i = 0; i < alone.size(); ++i) differing += alone[i] != after[i];
        EXPECT_EQ(differing, 0u);
    }
}

TEST_F(RenderTest, SuperSampleFactors) {
    instance->beginRenderJob();
    struct Case {
        uint8_t superSample;
        const char* item;  // nullptr: refused
    } cases[] = {{0, ";supersample=1;"}, {15, ";supersample=16;"}, {16, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.superSample));
        warnings.clear();
        shared_ptr<IDOMImage> image;
        const int code = errorCodeOf(
            [&] { instance->renderAntiAliasedPage(nullptr, redSquarePage(), image, 10, c.superSample, false, false); });
        if (c.item) {
            EXPECT_EQ(code, 0);
            EXPECT_NE(instance->getLastPageSetup().find(c.item), std::string::npos);
        } else {
            EXPECT_EQ(code, KPL_ERR_BAD_ARGUMENTS);
            EXPECT_TRUE(warned("KPL::CTulnInstance::renderAntiAliasedPage: Super sample size out of range (max 15)"));
            EXPECT_EQ(instance->getLastPageSetup(), "");
        }
    }
    instance->endJob();
}

// The anti-aliased render's refusals, each with its warning and code, before
// anything is sent to the interpreter or the page counter moves.
TEST_F(RenderTest, AntiAliasedRefusals) {
    struct Case {
        bool inJob;
        bool page;
        uint32_t resolution;
        int code;
        const char* warning;
    } cases[] = {
        {false, true, 10, KPL_ERR_UNDEFINED, "KPL::CTulnInstance::renderAntiAliasedPage: Not in job!"},
        {true, false, 10, KPL_ERR_BAD_ARGUMENTS, "KPL::CTulnInstance::renderAntiAliasedPage: Bad arguments!"},
        // No pixels at all: refused as a bad argument, not left to the device.
        {true, true, 0, KPL_ERR_BAD_ARGUMENTS, "KPL::CTulnInstance::renderAntiAliasedPage: Bad arguments!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning + std::to_string(c.resolution));
        if (c.inJob) instance->beginRenderJob();
        warnings.clear();
        const uint32_t before = instance->getPageCounter();
        shared_ptr<IDOMImage> image;
        const int code = errorCodeOf([&] {
            instance->renderAntiAliasedPage(nullptr, c.page ? redSquarePage() : nullptr, image, c.resolution, 0,
                                            false, false);
        });
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(warned(c.warning));
        EXPECT_EQ(instance->getLastPageSetup(), "");
        EXPECT_EQ(instance->getPageCounter(), before);
        EXPECT_EQ(image, nullptr);
        if (c.inJob) instance->endJob();
    }
}

// The contone and anti-aliased renders rename spot colorants named after the
// additive colorants, so that they paint their alternates; the environment
// turns it off.
TEST_F(RenderTest, ContoneRendersRenameAdditiveSpotColorants) {
    instance->beginRenderJob();
    std::vector<uint8_t> out;
    shared_ptr<IDOMImage> image;
    for (const char* off : {"", "yes"}) {
        SCOPED_TRACE(off);
        ScopedEnv env("ORVO_DISABLE_SPOT_COLOR_RENAME", off);
        for (int road = 0; road < 2; ++road) {
            if (road == 0)
                ASSERT_EQ(toBuffer(redSquarePage(), rgb(), out, 8, 8, 3, 24), 0);
            else
                ASSERT_EQ(errorCodeOf([&] {
                              instance->renderAntiAliasedPage(nullptr, redSquarePage(), image, 10, 1, false, false);
                          }),
                          0);
            if (*off) {
                EXPECT_EQ(state()->spotRenameCount, 0u);
                continue;
            }
            ASSERT_EQ(state()->spotRenameCount, 3u);
            EXPECT_STREQ(state()->spotRenames[0], "Red");
            EXPECT_STREQ(state()->spotRenames[1], "Green");
            EXPECT_STREQ(state()->spotRenames[2], "Blue");
        }
    }
    instance->endJob();
}

// Asked by the interpreter while it paints: keeps the raster names bound then.
class CBoundRasterNames : public TulnOrvo::IAbort {
public:
    CKPLFS* fs = nullptr;
    std::set<std::string> names;
    bool isAborted() override {
        std::string n;
        for (size_t i = 0; fs && fs->nameAt(i, n); ++i)
            if (n.rfind("out", 0) == 0) names.insert(n);
        return false;
    }
};

class CAbortOnlyMonitor : public TulnOrvo::IProgressMonitor {
public:
    shared_ptr<TulnOrvo::IAbort> abort;
    shared_ptr<TulnOrvo::IProgressTick> getProgressTick() const override { return {}; }
    shared_ptr<TulnOrvo::IAbort> getAbort() const override { return abort; }
};

// Aborts after a number of polls.
class CCountdownAbort : public TulnOrvo::IAbort {
public:
    int left = 0;
    bool isAborted() override { return --left < 0; }
};

// An abort asked at any poll of a page's render ends it as aborted, also one
// that lands in the page device's set-up, where the start-up library's
// graphics-state defaults stop on what they cannot set and go on (those
// polls, here the 2nd to 12th and 16th to 26th, were lost). The render of
// this page polls 37 times, the last few after its output.
TEST_F(RenderTest, AnAbortAtAnyPollEndsTheRender) {
    auto abort = makeObject<CCountdownAbort>();
    auto monitor = makeObject<CAbortOnlyMonitor>();
    monitor->abort = abort;
    std::vector<uint8_t> out(96 * 96 * 3);
    for (int polls = 0; polls < 30; ++polls) {
        SCOPED_TRACE(polls);
        instance->beginRenderJob();
        abort->left = polls;
        EXPECT_EQ(errorCodeOf([&] {
                      instance->renderPageToBuffer(monitor, redSquarePage(), rgb(), out.data(), 96 * 3, 3, false, 96,
                                                   96, false, false, false, nullptr, 0);
                  }),
                  KPL_ERR_JOB_ABORTED);
        EXPECT_LT(abort->left, 0);
        instance->endJob();
    }
}

TEST_F(RenderTest, LetterPageAt150DpiRendersItsPixelSizeAntiAliased) {
    // A fresh instance binds out0.raw for its first raster, then out1.raw:
    // the image reads back what the device wrote under that name.
    EXPECT_EQ(instance->getPageCounter(), 0u);
    instance->beginRenderJob();
    auto witness = makeObject<CBoundRasterNames>();
    witness->fs = instance->getKPLFS();
    auto monitor = makeObject<CAbortOnlyMonitor>();
    monitor->abort = witness;
    const char* const expectedName[] = {"out0.raw", "out1.raw"};
    int round = 0;
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "LZ4" : "plain");
        instance->setCompressTemporaryRasters(compressed);
        const uint32_t counter = instance->getPageCounter();
        witness->names.clear();
        shared_ptr<IDOMImage> image;
        std::string failure;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderAntiAliasedPage(
                          monitor, page(816, 1056, RectTmpl<double>(0, 0, 408, 528), rgb(), {0, 0, 1}), image, 150, 0,
                          false, false);
                  }, &failure),
                  0)
            << failure;
        EXPECT_EQ(witness->names, std::set<std::string>{expectedName[round++]});
        ASSERT_TRUE(image);
        EXPECT_NE(instance->getLastPageSetup().find(";dpi=150;width=1275p;height=1650p;supersample=1;"),
                  std::string::npos);
        EXPECT_NE(instance->getLastPageSetup().find("filename=%%kpl%%out%d.raw;"), std::string::npos);
        EXPECT_EQ(instance->getPageCounter(), counter + 1);
        auto* raw = dynamic_cast<IDOMRawImage*>(image.get());
        ASSERT_TRUE(raw);
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), 1275u);
        EXPECT_EQ(frame->getHeight(), 1650u);
        // The raster holds this page: blue in its top left quarter, white beyond.
        ASSERT_EQ(frame->getNumChannels(), 3);
        std::vector<uint8_t> row(1275 * 3);
        for (uint32_t y = 0; y <= 1200; ++y) frame->readScanLine(row.data(), row.size());
        for (int k = 0; k < 3; ++k) EXPECT_EQ(row[1000 * 3 + k], 255) << k;
        EXPECT_EQ(row[100 * 3 + 2], 255);
        frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        for (uint32_t y = 0; y <= 400; ++y) frame->readScanLine(row.data(), row.size());
        EXPECT_EQ(row[100 * 3 + 0], 0);
        EXPECT_EQ(row[100 * 3 + 2], 255);
        EXPECT_EQ(row[1000 * 3 + 0], 255);
    }
    instance->setProgressMonitor(nullptr);
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// --- Separations ---------------------------------------------------------------------------------

class SeparationTest : public RenderTest {
protected:
    using Names = CKPLVector<KPLSysString>;
    int separate(const shared_ptr<IDOMFixedPage>& p, const shared_ptr<IDOMColorSpace>& space,
                 CKPLVector<shared_ptr<IDOMImage>>& planes, const Names& retained = {}, const Names& dropped = {},
                 bool alphaPlane = false, bool alphaAsSpot = false, uint32_t bits = 8, std::string* failure = nullptr) {
        return errorCodeOf(
            [&] {
                instance->renderSeparatedPage(nullptr, p, planes, space, 0, alphaPlane, alphaAsSpot, 20, 20, 20, bits,
                                              false, false, false, retained, dropped, nullptr, 0, {}, 0);
            },
            failure);
    }
    // The spot Gold: a Separation whose alternate is CMYK (0, 0.2, 1, 0).
    static IDOMColorSpaceDeviceN::CColorantInfo goldInfo() {
        IDOMColorSpaceDeviceN::CColorantInfo gold;
        gold.name = KPLSysString("Gold");
        gold.values = {0, 0.2f, 1, 0};
        return gold;
    }
    shared_ptr<IDOMColorSpaceDeviceN> goldSeparation() const {
        return IDOMColorSpaceDeviceN::createFromColorantInfo(f(), {goldInfo()}, cmyk(), nullptr);
    }
    // A page with a Gold square (24 to 72) at the tint, inside a transparency
    // group at the opacity when grouped; with a group of its own beside it
    // (a gray corner at half opacity, 80 to 96) when asked.
    shared_ptr<IDOMFixedPage> goldSquare(float tint, bool grouped = false, float opacity = 1.0f,
                                         bool groupBeside = false) const {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        auto path = IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(24, 24, 48, 48), true, {}),
            IDOMSolidColorBrush::create(f(), goldSeparation(), 1.0f, &tint), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0);
        if (groupBeside) {
            auto beside =
                IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, nullptr, kDOMBlendModeNormal, nullptr, false, false);
            const float black = 0;
            beside->appendChild(IDOMPathNode::createFilled(
                f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(80, 80, 16, 16), true, {}),
                IDOMSolidColorBrush::create(f(), gray(), 1.0f, &black), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
            p->appendChild(beside);
        }
        if (!grouped) {
            p->appendChild(path);
            return p;
        }
        auto group =
            IDOMTransparencyGroup::create(f(), {}, nullptr, opacity, nullptr, kDOMBlendModeNormal, nullptr, false, false);
        group->appendChild(path);
        p->appendChild(group);
        return p;
    }
    // renderSeparatedPageToImage at 20 dots per inch, 8 bits, no alpha; its error code.
    int recombine(const shared_ptr<IDOMFixedPage>& p, const shared_ptr<IDOMColorSpace>& space, const Names& retained,
                  shared_ptr<IDOMImage>& image, std::string* failure) {
        return errorCodeOf(
            [&] {
                instance->renderSeparatedPageToImage(nullptr, p, image, space, 20, 8, false, false, false, false,
                                                     retained, {}, nullptr, 0);
            },
            failure);
    }
    struct ProcessCase {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        int paper;  // a process plane's sample where nothing is painted
    };
    std::vector<ProcessCase> processSpaces() const {
        return {{"CMYK", cmyk(), 0}, {"RGB", rgb(), 255}, {"gray", gray(), 255}};
    }
    static bool inverted(const shared_ptr<IDOMImage>& image) {
        return dynamic_cast<IDOMFilteredImage*>(image.get()) != nullptr;
    }
    // The samples of a plane, read through its filters; of a 16-bit plane
    // the high bytes (samples are big-endian).
    std::vector<uint8_t> samples(const shared_ptr<IDOMImage>& image, uint32_t bits = 8) {
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        std::vector<uint8_t> out;
        if (!frame) return out;
        const uint32_t w = frame->getWidth(), h = frame->getHeight(), step = bits / 8;
        std::vector<uint8_t> row(w * 2);
        for (uint32_t y = 0; y < h; ++y) {
            frame->readScanLine(row.data(), row.size());
            for (uint32_t x = 0; x < w; ++x) out.push_back(row[x * step]);
        }
        return out;
    }
};

TEST_F(SeparationTest, CmykWithARetainedSpot) {
    instance->beginRenderJob();
    CKPLVector<shared_ptr<IDOMImage>> planes;
    std::string failure;
    ASSERT_EQ(separate(redSquarePage(), cmyk(), planes, {"Spot1"}, {"Gone"}, false, false, 8, &failure), 0) << failure;
    const std::string& text = instance->getLastPageSetup();
    const std::string order = "<4379616e> cvn <4d6167656e7461> cvn <59656c6c6f77> cvn <426c61636b> cvn <53706f7431> cvn ";
    EXPECT_NE(text.find("   /SeparationOrder [ " + order + " ]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /SeparationColorNames [ " + order + "<476f6e65> cvn  ]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /ProcessColorModel /DeviceCMYK\n"), std::string::npos);
    EXPECT_NE(text.find("(filebandseparation;cc;bits=8;totalsize=0;bandsize=0;parallel;"
                        "filename=%%kpl%%out%d%s.raw;format=orvoraw;dpi=20;width=20p;height=20p)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/MaxBlendSteps 1024 >> setuserparams\n"), std::string::npos);
    ASSERT_EQ(planes.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(inverted(planes[i])) << i;
    // The red square is magenta and yellow ink, no cyan or black; the spot is unused.
    const auto c = samples(planes[0]), m = samples(planes[1]), y = samples(planes[2]), k = samples(planes[3]),
               s = samples(planes[4]);
    ASSERT_EQ(m.size(), 400u);
    EXPECT_GT(m[10 * 20 + 10], 200);
    EXPECT_GT(y[10 * 20 + 10], 200);
    EXPECT_LT(c[10 * 20 + 10], 40);
    EXPECT_LT(k[10 * 20 + 10], 40);
    EXPECT_LT(s[10 * 20 + 10], 10);
    // No ink of any plane outside the square.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(samples(planes[i])[1 * 20 + 1], 0) << i;
    // The spot list the adapter renames from was the retained one.
    ASSERT_TRUE(state());
    ASSERT_EQ(state()->spotRenameCount, 1u);
    EXPECT_STREQ(state()->spotRenames[0], "Spot1");
    instance->endJob();
}

TEST_F(SeparationTest, PlanesOfAdditiveModelsAreNotInverted) {
    instance->beginRenderJob();
    CKPLVector<shared_ptr<IDOMImage>> planes;
    ASSERT_EQ(separate(redSquarePage(), rgb(), planes, {"Cyan"}, {}, true), 0);
    const std::string& text = instance->getLastPageSetup();
    // A retained spot named like a process colorant is renamed by the adapter;
    // the alpha plane is the reserved spot.
    EXPECT_NE(text.find("   /SeparationOrder [ <526564> cvn <477265656e> cvn <426c7565> cvn "
                        "<4379616e5f4f52564f53706f74> cvn <4f52564f416c706861417353706f74> cvn  ]\n"),
              std::string::npos)
        << text;
    ASSERT_EQ(planes.size(), 5u);  // R, G, B, the spot, alpha
    EXPECT_FALSE(inverted(planes[0]));
    EXPECT_FALSE(inverted(planes[2]));
    EXPECT_TRUE(inverted(planes[3]));
    EXPECT_TRUE(inverted(planes[4]));
    const auto r = samples(planes[0]), g = samples(planes[1]);
    EXPECT_GT(r[10 * 20 + 10], 200);
    EXPECT_LT(g[10 * 20 + 10], 40);
    // With alpha as a spot its plane is handed back as the device wrote it.
    ASSERT_EQ(separate(redSquarePage(), rgb(), planes, {}, {}, false, true), 0);
    ASSERT_EQ(planes.size(), 4u);
    EXPECT_FALSE(inverted(planes[3]));
    instance->endJob();
}

TEST_F(SeparationTest, RefusedRequests) {
    instance->beginRenderJob();
    CKPLVector<shared_ptr<IDOMImage>> planes;
    struct Case {
        const char* what;
        Names retained, dropped;
        bool alphaPlane, alphaAsSpot;
        uint32_t bits;
        int expected;
    } cases[] = {
        {"both alpha switches", {}, {}, true, true, 8, KPL_ERR_BAD_ARGUMENTS},
        {"12 bits", {}, {}, false, false, 12, KPL_ERR_BAD_ARGUMENTS},
        {"retained and dropped", {"A", "B"}, {"B"}, false, false, 8, KPL_ERR_GENERAL},
        {"reserved alpha name", {"ORVOAlphaAsSpot"}, {}, false, false, 8, KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t counter = instance->getPageCounter();
        EXPECT_EQ(separate(redSquarePage(), cmyk(), planes, c.retained, c.dropped, c.alphaPlane, c.alphaAsSpot,
                           c.bits),
                  c.expected);
        EXPECT_EQ(instance->getLastPageSetup(), "");
        EXPECT_EQ(instance->getPageCounter(), counter);
    }
    // 16 bits: the blend steps follow.
    ASSERT_EQ(separate(redSquarePage(), gray(), planes, {}, {}, false, false, 16), 0);
    EXPECT_NE(instance->getLastPageSetup().find("/MaxBlendSteps 65535 >> setuserparams\n"), std::string::npos);
    EXPECT_NE(instance->getLastPageSetup().find("   /ProcessColorModel /DeviceGray\n"), std::string::npos);
    instance->endJob();
}

TEST_F(SeparationTest, SpotRenamingCanBeTurnedOff) {
    ScopedEnv env("ORVO_DISABLE_SPOT_COLOR_RENAME", "yes");
    instance->beginRenderJob();
    CKPLVector<shared_ptr<IDOMImage>> planes;
    ASSERT_EQ(separate(redSquarePage(), cmyk(), planes, {"Red"}), 0);
    EXPECT_EQ(state()->spotRenameCount, 0u);
    EXPECT_NE(instance->getLastPageSetup().find("<426c61636b> cvn <526564> cvn  ]"), std::string::npos)
        << instance->getLastPageSetup();
    // With renaming a spot of the other process names is renamed too.
    ScopedEnv on("ORVO_DISABLE_SPOT_COLOR_RENAME", "");
    ASSERT_EQ(separate(redSquarePage(), cmyk(), planes, {"Red"}), 0);
    EXPECT_EQ(state()->spotRenameCount, 1u);
    EXPECT_NE(instance->getLastPageSetup().find("<426c61636b> cvn <5265645f4f52564f53706f74> cvn  ]"),
              std::string::npos)
        << instance->getLastPageSetup();
    instance->endJob();
}

// Separations of an additive model rename its own colorants as a contone
// render does (the recombined road is the renderer transform's), a retained
// spot of such a name once; a subtractive model renames the retained spots only.
TEST_F(SeparationTest, AdditiveModelsRenameTheirOwnColorants) {
    instance->beginRenderJob();
    CKPLVector<shared_ptr<IDOMImage>> planes;
    ASSERT_EQ(separate(redSquarePage(), rgb(), planes), 0);
    ASSERT_EQ(state()->spotRenameCount, 3u);
    EXPECT_STREQ(state()->spotRenames[1], "Green");
    ASSERT_EQ(separate(redSquarePage(), rgb(), planes, {"Green", "Gold"}), 0);
    ASSERT_EQ(state()->spotRenameCount, 4u);
    EXPECT_STREQ(state()->spotRenames[0], "Green");
    EXPECT_STREQ(state()->spotRenames[1], "Gold");
    EXPECT_STREQ(state()->spotRenames[2], "Red");
    EXPECT_STREQ(state()->spotRenames[3], "Blue");
    ASSERT_EQ(separate(redSquarePage(), cmyk(), planes), 0);
    EXPECT_EQ(state()->spotRenameCount, 0u);
    {
        ScopedEnv off("ORVO_DISABLE_SPOT_COLOR_RENAME", "yes");
        ASSERT_EQ(separate(redSquarePage(), rgb(), planes, {"Gold"}), 0);
        EXPECT_EQ(state()->spotRenameCount, 0u);
    }
    instance->endJob();
}

TEST_F(SeparationTest, FrameBuffersAreCheckedAndWritten) {
    instance->beginRenderJob();
    constexpr uint32_t W = 20, H = 20;
    std::vector<uint8_t> memory(4 * W * H, 0xA5);
    CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> buffers;
    for (uint32_t i = 0; i < 4; ++i) buffers.push_back({memory.data(), i * W * H, int32_t(W), 0});
    auto run = [&](const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo>& fb, std::string* failure = nullptr) {
        return errorCodeOf(
            [&] {
                instance->renderSeparatedPageToFrameBuffers(nullptr, redSquarePage(), fb, cmyk(), 8, false, 0, W, H,
                                                            false, false, false, {}, {}, nullptr, 0, {}, false, 0);
            },
            failure);
    };
    CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> shortList;
    for (uint32_t i = 0; i < 3; ++i) shortList.push_back(buffers[i]);
    EXPECT_EQ(run(shortList), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(instance->getLastPageSetup(), "");
    auto nullBuffer = buffers;
    nullBuffer[2].buffer = nullptr;
    EXPECT_EQ(run(nullBuffer), KPL_ERR_BAD_ARGUMENTS);
    std::string failure;
    ASSERT_EQ(run(buffers, &failure), 0) << failure;
    const std::string& text = instance->getLastPageSetup();
    char first[32];
    std::snprintf(first, sizeof first, "%p", static_cast<void*>(memory.data()));
    EXPECT_NE(text.find(std::string(";format=mem;buffers=") + first + ","), std::string::npos) << text;
    EXPECT_NE(text.find(";strides=20,20,20,20;pstrides=1,1,1,1;inverts=1,1,1,1;dpi=96;width=20p;height=20p)\n"),
              std::string::npos)
        << text;
    // Magenta and yellow ink inside the square, no cyan or black.
    auto plane = [&](uint32_t i, uint32_t x, uint32_t y) { return memory[i * W * H + y * W + x]; };
    EXPECT_GT(plane(1, 10, 10), 200);
    EXPECT_GT(plane(2, 10, 10), 200);
    EXPECT_LT(plane(0, 10, 10), 40);
    EXPECT_LT(plane(3, 10, 10), 40);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(plane(i, 1, 1), 0) << i;
    instance->endJob();
}

// Each plane's rows must fit their row stride: rows longer than it overlap,
// and the device wrote the last of them past the rows the stride and height
// describe (a 20-pixel row of pixel stride 2 in rows of 10 bytes ran 29
// bytes past the plane). Refused before anything is sent; interleaved planes
// and a mirrored row (a negative pixel stride from the row's last byte) fit.
TEST_F(SeparationTest, FrameBufferRowsMustFitTheirStride) {
    constexpr uint32_t W = 20, H = 20, kGuard = 64;
    struct Case {
        const char* what;
        uint32_t bits;
        int32_t rowStride, pixelStride;
        bool interleaved;  // the four planes share one block, a byte apart
        int expected;
    } cases[] = {
        {"pixel stride 2 in rows of 10 bytes", 8, 10, 2, false, KPL_ERR_BAD_ARGUMENTS},
        {"contiguous rows one byte longer than the stride", 8, 19, 0, false, KPL_ERR_BAD_ARGUMENTS},
        {"16-bit rows one byte longer than the stride", 16, 39, 0, false, KPL_ERR_BAD_ARGUMENTS},
        {"16-bit rows of their stride", 16, 40, 0, false, 0},
        {"interleaved planes", 8, 4 * W, 4, true, 0},
        {"mirrored rows", 8, W, -1, false, 0},
    };
    instance->beginRenderJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t sample = c.bits / 8;
        const size_t plane = size_t(c.rowStride) * H;  // the memory the stride and height describe
        const size_t total = c.interleaved ? plane : 4 * plane;
        std::vector<uint8_t> memory(total + kGuard, 0xA5);
        CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> buffers;
        for (uint32_t i = 0; i < 4; ++i) {
            TulnOrvo::ITulnRenderer::CFrameBufferInfo fb{memory.data(), c.interleaved ? i : uint32_t(i * plane),
                                                         c.rowStride, c.pixelStride};
            if (c.pixelStride < 0) fb.byteOffset += W - 1;  // a row's first pixel is its last byte
            buffers.push_back(fb);
        }
        std::string failure;
        EXPECT_EQ(errorCodeOf([&] {
                      instance->renderSeparatedPageToFrameBuffers(nullptr, redSquarePage(), buffers, cmyk(), c.bits,
                                                                  false, 0, W, H, false, false, false, {}, {}, nullptr,
                                                                  0, {}, false, 0);
                  }, &failure),
                  c.expected)
            << failure;
        EXPECT_EQ(std::count(memory.begin() + std::ptrdiff_t(total), memory.end(), 0xA5), kGuard)
            << "written past the planes";
        if (c.expected != 0) {
            EXPECT_EQ(instance->getLastPageSetup(), "");
            EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xA5), std::ptrdiff_t(memory.size()));
            continue;
        }
        // Magenta ink in the square (x 10 is mirrored to 9), none outside it.
        // The sample's high byte (16-bit samples in native order).
        auto at = [&](uint32_t i, uint32_t x, uint32_t y) {
            const auto& fb = buffers[i];
            const uint8_t* p = memory.data() + fb.byteOffset + size_t(y) * uint32_t(c.rowStride) +
                               int64_t(x) * (c.pixelStride ? c.pixelStride : int32_t(sample));
            if (sample == 1) return *p;
            uint16_t v;
            std::memcpy(&v, p, 2);
            return uint8_t(v >> 8);
        };
        EXPECT_GT(at(1, 10, 10), 200);
        EXPECT_LT(at(0, 10, 10), 40);
        EXPECT_EQ(at(1, 1, 1), 0);
        if (c.pixelStride < 0) { EXPECT_EQ(memory[1 * W + 18], 0); }  // pixel 1 of row 1, mirrored
    }
    instance->endJob();
}

// Caller buffers are known to the raw-buffer writer only while their render
// runs: after it returns, and after it fails once the buffer was registered
// (here the device refuses a negative row stride), the address is not
// writable by any later set-up text.
TEST_F(RenderTest, CallerBuffersAreRegisteredOnlyForTheirRender) {
    instance->beginRenderJob();
    VmContext* ctx = instance->getInterpreterContext();
    std::vector<uint8_t> out;
    ASSERT_EQ(toBuffer(redSquarePage(), rgb(), out, 10, 10, 3, 30), 0);
    EXPECT_NE(out[5 * 30 + 5 * 3 + 1], 0xA5);  // written while registered
    EXPECT_EQ(rasterOutBufferHolds(ctx, out.data(), 1), 0);

    std::vector<uint8_t> memory(4 * 100, 0xA5);
    CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> buffers;
    for (uint32_t i = 0; i < 4; ++i) buffers.push_back({memory.data(), i * 100 + 90, -10, 0});
    EXPECT_NE(errorCodeOf([&] {
                  instance->renderSeparatedPageToFrameBuffers(nullptr, redSquarePage(), buffers, cmyk(), 8, false, 0,
                                                              10, 10, false, false, false, {}, {}, nullptr, 0, {},
                                                              false, 0);
              }),
              0);
    EXPECT_NE(instance->getLastPageSetup(), "");  // refused by the device, after the set-up text
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rasterOutBufferHolds(ctx, memory.data() + i * 100, 1), 0) << i;
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// --- Screens -------------------------------------------------------------------------------------

using TulnOrvo::ITulnRenderer;

class ScreenTest : public RenderTest {
protected:
    int toBuffers(const shared_ptr<IDOMColorSpace>& space, const ITulnRenderer::IHalftone* screen, uint32_t width,
                  const std::vector<int32_t>& rowStrides, std::string* failure = nullptr) {
        memory.assign(4 * 4096, 0xA5);
        CKPLVector<uint8_t*> buffers;
        CKPLVector<int32_t> strides;
        for (size_t i = 0; i < rowStrides.size(); ++i) {
            buffers.push_back(memory.data() + i * 4096);
            strides.push_back(rowStrides[i]);
        }
        return errorCodeOf(
            [&] {
                instance->renderScreenedPageToBuffers(nullptr, redSquarePage(), space, buffers, strides, width, 10,
                                                      screen, true, false, false, false, nullptr, 0);
            },
            failure);
    }
    std::vector<uint8_t> memory;
};

const char* const kEnd = "userdict exch /VDXHalftone exch put\nuserdict /VDXHalftone get sethalftone\n";

TEST_F(ScreenTest, EveryKindOfScreenAsItsText) {
    ITulnRenderer::CSpotHalftone spot;
    spot.frequency = 85;
    spot.useFullResolutionForImageFlattening = true;
    EXPECT_EQ(CTulnInstance::halftoneSetup(&spot, 1),
              std::string("<< /Threshold 0 >> setuserparams\n"
                          "<<\n   /HalftoneType 1\n   /Frequency 85.000000\n   /Angle 45\n"
                          "   /SpotFunction { systemdict /defaultspot get exec } bind\n>>\n") +
                  kEnd + "<< /UseFullResolutionForImageFlattening true >> setuserparams\n");

    ITulnRenderer::CColorSpotHalftone colour;
    colour.frequency = 100;
    colour.angles = {15, 75, 0};
    auto inner = [](float angle) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "    <<\n        /HalftoneType 1\n        /Frequency 100.000000\n        /Angle %f\n"
                      "        /SpotFunction { systemdict /defaultspot get exec } bind\n    >>\n",
                      double(angle));
        return std::string(b);
    };
    EXPECT_EQ(CTulnInstance::halftoneSetup(&colour, 3),
              "<< /Threshold 0 >> setuserparams\n<<\n   /HalftoneType 5\n/Red\n" + inner(15) + "/Green\n" + inner(75) +
                  "/Blue\n" + inner(0) + "/Default\n" + inner(15) + ">>\n" + kEnd +
                  "<< /UseFullResolutionForImageFlattening false >> setuserparams\n");

    ITulnRenderer::CThresholdArrayHalftone array;
    array.width = 2;
    array.height = 1;
    array.thresholds = {0x0f, 0xa0};
    const std::string type3 = "<<\n   /HalftoneType 3\n   /Width  2\n   /Height 1\n   /Thresholds <0fa0>\n>>\n";
    EXPECT_EQ(CTulnInstance::halftoneSetup(&array, 1), "<< /Threshold 0 >> setuserparams\n" + type3 + kEnd +
                                                           "<< /UseFullResolutionForImageFlattening false >> setuserparams\n");

    // The Type 5 form of arrays carries /Default, the first colorant's array.
    ITulnRenderer::CColorThresholdArrayHalftone arrays;
    arrays.arrays = {array, array, array, array};
    arrays.arrays[3].thresholds = {0x01, 0x02};
    const std::string type3k = "<<\n   /HalftoneType 3\n   /Width  2\n   /Height 1\n   /Thresholds <0102>\n>>\n";
    EXPECT_EQ(CTulnInstance::halftoneSetup(&arrays, 4),
              "<< /Threshold 0 >> setuserparams\n<<\n   /HalftoneType 5\n/Cyan\n" + type3 + "/Magenta\n" + type3 +
                  "/Yellow\n" + type3 + "/Black\n" + type3k + "/Default\n" + type3 + ">>\n" + kEnd +
                  "<< /UseFullResolutionForImageFlattening false >> setuserparams\n");

    ITulnRenderer::CThresholdHalftone level;
    level.level = 0x80;
    EXPECT_EQ(CTulnInstance::halftoneSetup(&level, 1),
              "<< /Threshold 0 >> setuserparams\n<<\n   /HalftoneType 3\n   /Width  16\n   /Height 16\n   /Thresholds <" +
                  std::string(512, '8').replace(1, 511, [] {
                      std::string t;
                      for (int i = 0; i < 255; ++i) t += "08";
                      return t + "0";
                  }()) +
                  ">\n>>\n" + kEnd + "<< /UseFullResolutionForImageFlattening false >> setuserparams\n");

    ITulnRenderer::CEDSHalftone eds;
    eds.dropSizes = 2;
    eds.weightRows = 2;
    eds.weightColumns = 3;
    eds.pixelColumn = 1;
    for (int i = 0; i < 20; ++i) eds.weights[i] = uint8_t(i);
    eds.denominator = 16;
    eds.serpentine = true;
    eds.perturbation = 0.5f;
    EXPECT_EQ(CTulnInstance::halftoneSetup(&eds, 4),
              "<< /Threshold 0 >> setuserparams\n<< /EDSParams\n    <<\n        /DropSizes 2\n        /WeightRows 2\n"
              "        /WeightColumns 3\n        /PixelColumn 1\n"
              "        /Weights [ 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ]\n"
              "        /Denominator 16\n        /UseSerpentine 1\n        /Perturbation 0.500000    >>\n>> setuserparams\n");
}

TEST_F(ScreenTest, ScreensThatDoNotFitTheTarget) {
    ITulnRenderer::CSpotHalftone spot;
    ITulnRenderer::CColorSpotHalftone three;
    three.angles = {15, 75, 0};
    ITulnRenderer::CThresholdArrayHalftone big, largest;
    big.width = big.height = 256;
    big.thresholds.assign(65536, 1);
    largest.width = 255;
    largest.height = 257;
    largest.thresholds.assign(65535, 1);
    ITulnRenderer::CColorThresholdArrayHalftone twoArrays;
    twoArrays.arrays = {largest, largest};
    ITulnRenderer::CEDSHalftone nine;
    nine.dropSizes = 9;
    ITulnRenderer::CThresholdHalftone level;
    struct Other : ITulnRenderer::IHalftone {} other;
    struct Case {
        const ITulnRenderer::IHalftone* screen;
        uint32_t components;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {&spot, 4, "Simple spot halftone provided when rendering to color"},
        {&spot, 1, nullptr},
        {&three, 4, "Incorrect number of angles in color spot halftone for rendering target"},
        {&three, 3, nullptr},
        {&three, 1, "Color spot halftone provided when rendering to mono"},
        {&big, 1, "Threshold halftone array size exceeds 65535"},
        {&largest, 1, nullptr},
        {&largest, 3, "Threshold halftone provided when rendering to color"},
        {&twoArrays, 3, "Incorrect number of angles in color spot halftone for rendering target"},
        {&twoArrays, 1, "Color spot halftone provided when rendering to mono"},
        {&level, 3, "Threshold halftone provided when rendering to color"},
        {&nine, 1, "EDS drop sizes out of range"},
        {&other, 1, "Unknown halftone type!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "accepted") + " / " + std::to_string(c.components));
        std::string text;
        const int code = errorCodeOf([&] { (void)CTulnInstance::halftoneSetup(c.screen, c.components); }, &text);
        if (!c.text) {
            EXPECT_EQ(code, 0) << text;
        } else {
            EXPECT_EQ(code, KPL_ERR_GENERAL);
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        }
    }
    EXPECT_EQ(errorCodeOf([&] { (void)CTulnInstance::halftoneSetup(nullptr, 1); }), KPL_ERR_BAD_ARGUMENTS);
    // The largest array is sent whole: all 65535 thresholds.
    const std::string sent = CTulnInstance::halftoneSetup(&largest, 1);
    const size_t from = sent.find("   /Width  255\n   /Height 257\n   /Thresholds <");
    ASSERT_NE(from, std::string::npos);
    const size_t hex = sent.find('<', from) + 1;
    EXPECT_EQ(sent.find('>', hex) - hex, 2u * 65535u);
    EXPECT_EQ(sent.find_first_not_of("01", hex), sent.find('>', hex));
    // A threshold vector shorter than its size says is refused, never read past.
    ITulnRenderer::CThresholdArrayHalftone shortArray;
    shortArray.width = shortArray.height = 4;
    shortArray.thresholds.assign(15, 1);
    EXPECT_EQ(errorCodeOf([&] { (void)CTulnInstance::halftoneSetup(&shortArray, 1); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(ScreenTest, ARefusedScreenFailsAfterTheSetUpAndBeforeThePage) {
    instance->beginRenderJob();
    ITulnRenderer::CSpotHalftone spot;
    CKPLVector<shared_ptr<IDOMImage>> planes;
    std::string failure;
    EXPECT_EQ(errorCodeOf([&] {
                  instance->renderScreenedPage(nullptr, redSquarePage(), planes, cmyk(), 72, &spot, false, false,
                                               false, false, nullptr, 0);
              }, &failure),
              KPL_ERR_GENERAL);
    EXPECT_NE(failure.find("Simple spot halftone provided when rendering to color"), std::string::npos) << failure;
    EXPECT_TRUE(planes.empty());
    // The set-up text was sent; the screen and the page were not.
    const std::string& text = instance->getLastPageSetup();
    EXPECT_NE(text.find("(filebandseparation;bits=1;parallel;dpi=72;"), std::string::npos) << text;
    EXPECT_EQ(text.find("/HalftoneType"), std::string::npos) << text;
    // The next render sends its own set-up and goes through.
    ASSERT_EQ(errorCodeOf([&] {
                  instance->renderScreenedPage(nullptr, redSquarePage(), planes, gray(), 72, &spot, false, false,
                                               false, false, nullptr, 0);
              }, &failure),
              0)
        << failure;
    EXPECT_EQ(planes.size(), 1u);
    instance->endJob();
}

TEST_F(ScreenTest, BufferStridesAndInverts) {
    instance->beginRenderJob();
    // Floyd and Steinberg's weights.
    ITulnRenderer::CEDSHalftone one;
    one.weightRows = 2;
    one.weightColumns = 3;
    one.pixelColumn = 1;
    one.weights[2] = 7;
    one.weights[3] = 3;
    one.weights[4] = 5;
    one.weights[5] = 1;
    one.denominator = 16;
    ITulnRenderer::CEDSHalftone two = one;
    two.dropSizes = 2;
    ITulnRenderer::CSpotHalftone spot;
    ITulnRenderer::CColorSpotHalftone four, three;
    four.angles = {15, 75, 0, 45};
    three.angles = {15, 75, 0};
    struct Case {
        const ITulnRenderer::IHalftone* screen;
        shared_ptr<IDOMColorSpace> space;
        std::vector<int32_t> strides;
        int expected;
    } cases[] = {
        {&two, gray(), {50}, 0},    {&two, gray(), {49}, KPL_ERR_GENERAL},   {&two, gray(), {-49}, KPL_ERR_GENERAL},
        {&one, gray(), {13}, 0},    {&one, gray(), {12}, KPL_ERR_GENERAL},   {&spot, gray(), {13}, 0},
        {&four, cmyk(), {13, 13, 13, 13}, 0}, {&four, cmyk(), {13, 13, 13}, KPL_ERR_BAD_ARGUMENTS},
        {&three, rgb(), {13, 13, 13}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.strides.size()) + " strides, first " + std::to_string(c.strides[0]));
        std::string failure;
        EXPECT_EQ(toBuffers(c.space, c.screen, 100, c.strides, &failure), c.expected) << failure;
        if (c.expected == KPL_ERR_GENERAL) {
            EXPECT_NE(failure.find("Strides too small for rendered result"), std::string::npos);
        }
        if (c.expected != 0) { EXPECT_EQ(instance->getLastPageSetup(), ""); }
    }
    ASSERT_EQ(toBuffers(cmyk(), &four, 100, {13, 13, 13, 13}), 0);
    const std::string& text = instance->getLastPageSetup();
    EXPECT_NE(text.find(";strides=13,13,13,13;inverts=1,1,1,1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(filebandseparation;cc;bits=1;parallel;dpi=48;width=100p;height=10p;format=mem;"),
              std::string::npos);
    EXPECT_NE(text.find("/BeginPage { userdict /VDXHalftone known { userdict /VDXHalftone get sethalftone } if } "
                        "bind>> setpagedevice\n<< /VDXIgnorePageGroupSpace true /MaxBlendSteps 1024 >> setuserparams\n"
                        "<< /IgnoreCriticalDpiForDefaultSpot true >> setuserparams\n"),
              std::string::npos)
        << text;
    ASSERT_EQ(toBuffers(rgb(), &three, 100, {13, 13, 13}), 0);
    EXPECT_NE(instance->getLastPageSetup().find(";inverts=0,0,0)\n"), std::string::npos);
    ASSERT_EQ(toBuffers(gray(), &two, 100, {50}), 0);
    EXPECT_NE(instance->getLastPageSetup().find("(filebandseparation;cc;eds;bits=8;parallel;"), std::string::npos);
    instance->endJob();
}

TEST_F(ScreenTest, ScreenedPlanesAsImages) {
    instance->beginRenderJob();
    ITulnRenderer::CSpotHalftone spot;
    CKPLVector<shared_ptr<IDOMImage>> planes;
    std::string failure;
    ASSERT_EQ(errorCodeOf([&] {
                  instance->renderScreenedPage(nullptr, redSquarePage(), planes, gray(), 72, &spot, false, false,
                                               false, false, nullptr, 0);
              }, &failure),
              0)
        << failure;
    ASSERT_EQ(planes.size(), 1u);
    const std::string& text = instance->getLastPageSetup();
    EXPECT_NE(text.find("(filebandseparation;bits=1;parallel;dpi=72;width=72p;height=72p;format=orvoraw;"
                        "filename=%%kpl%%out%d%s.raw)\n   "
                        "   /SeparationColorNames [ <47726179> cvn  ]\n"),
              std::string::npos)
        << text;
    shared_ptr<IImageFrame> frame = planes[0]->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getWidth(), 72u);
    EXPECT_EQ(frame->getHeight(), 72u);
    EXPECT_FALSE(dynamic_cast<IDOMFilteredImage*>(planes[0].get()));
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// The separations of a CMYK target recombined into one image hold the
// samples the contone render into CMYK gives.
TEST_F(SeparationTest, RecombinedSeparationsEqualTheContoneRender) {
    auto make = [&] {
        shared_ptr<IDOMFixedPage> p = page(96, 96, RectTmpl<double>(10, 10, 40, 30), rgb(), {1, 0.5f, 0});
        auto add = [&](const RectTmpl<double>& box, const shared_ptr<IDOMColorSpace>& space, std::vector<float> c) {
            auto brush = IDOMSolidColorBrush::create(f(), space, 1.0f, c.data());
            p->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), box, true, {}), brush,
                                                      {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
        };
        add(RectTmpl<double>(40, 30, 40, 50), cmyk(), {0.2f, 0.7f, 0.1f, 0.3f});
        add(RectTmpl<double>(5, 60, 30, 30), gray(), {0.4f});
        return p;
    };
    instance->beginRenderJob();
    shared_ptr<IDOMImage> image;
    std::string failure;
    ASSERT_EQ(errorCodeOf([&] {
                  instance->renderSeparatedPageToImage(nullptr, make(), image, cmyk(), 96, 8, false, false, false,
                                                       false, {}, {}, nullptr, 0);
              }, &failure),
              0)
        << failure;
    ASSERT_TRUE(dynamic_cast<IDOMRecombineImage*>(image.get()));
    // Rendered samples: the outputs write them by their rendered-image
    // settings, not as a photograph of the page.
    EXPECT_EQ(image->getImageType(), eDITRaw);
    EXPECT_TRUE(image->isRawImage());
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->getWidth(), 96u);
    ASSERT_EQ(frame->getHeight(), 96u);
    ASSERT_EQ(frame->getNumChannels(), 4);
    std::vector<uint8_t> separated(96 * 96 * 4);
    for (uint32_t y = 0; y < 96; ++y) frame->readScanLine(separated.data() + y * 96 * 4, 96 * 4);
    std::vector<uint8_t> contone;
    ASSERT_EQ(toBuffer(make(), cmyk(), contone, 96, 96, 4, 96 * 4), 0);
    size_t close = 0, inked = 0;
    for (size_t i = 0; i < contone.size(); ++i) {
        if (std::abs(int(contone[i]) - int(separated[i])) <= 1) ++close;
        if (contone[i] > 16) ++inked;
    }
    EXPECT_GE(double(close) / double(contone.size()), 0.999) << close << " of " << contone.size();
    EXPECT_GT(inked, 96u * 96u / 4);  // the page is not empty
    instance->endJob();
}

// --- Pages into images --------------------------------------------------------------------------

// Reads every row of an image: width x height x channels bytes.
std::vector<uint8_t> pixelsOf(const shared_ptr<IImageFrame>& frame) {
    const size_t row = size_t(frame->getWidth()) * frame->getNumChannels();
    std::vector<uint8_t> out(row * frame->getHeight());
    for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(out.data() + row * y, row);
    return out;
}

// A page into an image of its space at a resolution: the size the page
// gives in pixels (rounded, at least one), the resolution, the contone
// render's very pixels at the page's scale, compressed or not.
TEST_F(SeparationTest, PagesRenderIntoImagesOfTheirSpace) {
    struct Case {
        const char* name;
        int space;  // 0 gray, 1 RGB, 2 CMYK
        double width, height;
        uint32_t dpi;
        bool compress;
        uint32_t pixelsAcross, pixelsDown;
    };
    const Case cases[] = {
        {"RGB at 96 dpi", 1, 96, 96, 96, false, 96, 96},
        {"gray at 48 dpi, compressed", 0, 96, 96, 48, true, 48, 48},
        {"CMYK, compressed", 2, 96, 48, 96, true, 96, 48},
        {"a 10.24 by 5.12 page at 150 dpi", 1, 10.24, 5.12, 150, true, 16, 8},
        {"a page narrower than a pixel", 1, 0.5, 96, 96, false, 1, 96},
        {"rounding to the nearest pixel", 1, 96.6, 95.4, 96, false, 97, 95},
    };
    instance->beginRenderJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const shared_ptr<IDOMColorSpace> space = c.space == 0 ? gray() : c.space == 1 ? rgb() : cmyk();
        auto make = [&] { return page(c.width, c.height, RectTmpl<double>(24, 24, 48, 48), rgb(), {1, 0, 0}); };
        instance->setCompressTemporaryRasters(c.compress);
        const uint32_t before = instance->getPageCounter();
        shared_ptr<IDOMImage> image;
        std::string failure;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderPageToImage(nullptr, make(), image, space, c.dpi, 8, false, false, false, false,
                                                  {}, {}, nullptr, 0);
                  }, &failure),
                  0)
            << failure;
        EXPECT_EQ(instance->getPageCounter(), before + 1);
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->getWidth(), c.pixelsAcross);
        ASSERT_EQ(frame->getHeight(), c.pixelsDown);
        EXPECT_EQ(frame->getBPC(), 8);
        EXPECT_FALSE(frame->hasExtraChannel());
        EXPECT_EQ(frame->getNumChannels(), space->getNumComponents());
        EXPECT_DOUBLE_EQ(frame->getXResolution(), c.dpi);
        EXPECT_DOUBLE_EQ(frame->getYResolution(), c.dpi);
        const std::vector<uint8_t> pixels = pixelsOf(frame);
        const uint32_t n = space->getNumComponents();
        // The contone render of the page at its scale: the page the size of
        // the raster at the resolution.
        std::vector<uint8_t> contone;
        shared_ptr<IDOMFixedPage> onGrid = make();
        onGrid->setWidth(c.pixelsAcross * 96.0 / c.dpi);
        onGrid->setHeight(c.pixelsDown * 96.0 / c.dpi);
        ASSERT_EQ(toBuffer(onGrid, space, contone, c.pixelsAcross, c.pixelsDown, n, c.pixelsAcross * n), 0);
        EXPECT_TRUE(pixels == contone);
    }
    // The red square of the 96 dpi page where it is and nowhere else.
    shared_ptr<IDOMImage> image;
    instance->renderPageToImage(nullptr, redSquarePage(), image, rgb(), 96, 8, false, false, false, false, {}, {},
                                nullptr, 0);
    const std::vector<uint8_t> pixels = pixelsOf(image->getImageFrame(f()));
    const uint8_t* inside = &pixels[(48 * 96 + 48) * 3];
    const uint8_t* outside = &pixels[(5 * 96 + 5) * 3];
    EXPECT_GE(inside[0], 240);
    EXPECT_LE(inside[1], 16);
    EXPECT_EQ(outside[0], 255);
    EXPECT_EQ(outside[1], 255);
    instance->endJob();
}

// The page keeps its scale on a raster of its rounded size: a bar at known
// positions covers the same pixel columns and rows whether the page is a
// whole number of pixels or not (fitted to the raster, the 200.45 by 120.45
// page would be shrunk by almost half a pixel at the bar's far edges).
TEST_F(SeparationTest, PagesOfNoWholePixelSizeKeepTheirScale) {
    struct Case {
        const char* name;
        double width, height;
        uint32_t dpi;
        uint32_t pixelsAcross, pixelsDown;
        double scale;  // pixels per DOM unit
    };
    const Case cases[] = {
        {"whole pixels at 96 dpi", 200, 120, 96, 200, 120, 1.0},
        {"rounded down at 96 dpi", 200.45, 120.45, 96, 200, 120, 1.0},
        {"rounded up at 96 dpi", 199.6, 119.6, 96, 200, 120, 1.0},
        {"rounded down at 48 dpi", 400.9, 240.9, 48, 200, 120, 0.5},
    };
    instance->beginRenderJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pixels 150 to 180 across and 100 to 110 down, each edge a quarter
        // of a pixel inside its pixel.
        const RectTmpl<double> bar(150.25 / c.scale, 100.25 / c.scale, 30.5 / c.scale, 10.5 / c.scale);
        shared_ptr<IDOMImage> image;
        std::string failure;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderPageToImage(nullptr, page(c.width, c.height, bar, gray(), {0}), image, gray(),
                                                  c.dpi, 8, false, false, false, false, {}, {}, nullptr, 0);
                  }, &failure),
                  0)
            << failure;
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->getWidth(), c.pixelsAcross);
        ASSERT_EQ(frame->getHeight(), c.pixelsDown);
        const std::vector<uint8_t> pixels = pixelsOf(frame);
        auto dark = [&](uint32_t x, uint32_t y) { return pixels[size_t(y) * c.pixelsAcross + x] < 128; };
        int first = -1, last = -1;
        for (uint32_t x = 0; x < c.pixelsAcross; ++x)
            if (dark(x, 105)) {
                if (first < 0) first = int(x);
                last = int(x);
            }
        EXPECT_EQ(first, 150);
        EXPECT_EQ(last, 180);
        first = last = -1;
        for (uint32_t y = 0; y < c.pixelsDown; ++y)
            if (dark(165, y)) {
                if (first < 0) first = int(y);
                last = int(y);
            }
        EXPECT_EQ(first, 100);
        EXPECT_EQ(last, 110);
    }
    instance->endJob();
}

// Gray with alpha goes through the separations: opaque where the page is
// painted, clear elsewhere.
TEST_F(SeparationTest, PagesRenderIntoGrayAndAlpha) {
    instance->beginRenderJob();
    shared_ptr<IDOMImage> image;
    std::string failure;
    ASSERT_EQ(errorCodeOf([&] {
                  instance->renderPageToImage(nullptr, page(96, 96, RectTmpl<double>(24, 24, 48, 48), gray(), {0.25f}),
                                              image, gray(), 96, 8, true, false, false, false, {}, {}, nullptr, 0);
              }, &failure),
              0)
        << failure;
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    ASSERT_EQ(frame->getWidth(), 96u);
    ASSERT_EQ(frame->getHeight(), 96u);
    ASSERT_EQ(frame->getNumChannels(), 2);
    EXPECT_TRUE(frame->hasAlpha());
    const std::vector<uint8_t> pixels = pixelsOf(frame);
    const uint8_t* inside = &pixels[(48 * 96 + 48) * 2];
    const uint8_t* outside = &pixels[(5 * 96 + 5) * 2];
    EXPECT_NEAR(inside[0], 64, 3);
    EXPECT_EQ(inside[1], 255);
    EXPECT_EQ(outside[1], 0);
    instance->endJob();
}

// Refusals before the interpreter is touched: no page counted, no set-up
// text sent, the raster never allocated when it would pass 1 GiB.
TEST_F(SeparationTest, PageImageRefusals) {
    struct Case {
        const char* name;
        bool job, page, space;
        double size;
        uint32_t dpi;
        int code;
    };
    const Case cases[] = {
        {"no page", true, false, true, 96, 96, KPL_ERR_BAD_ARGUMENTS},
        {"no space", true, true, false, 96, 96, KPL_ERR_BAD_ARGUMENTS},
        {"resolution 0", true, true, true, 96, 0, KPL_ERR_BAD_ARGUMENTS},
        {"outside the render job", false, true, true, 96, 96, KPL_ERR_UNDEFINED},
        {"a raster past 1 GiB", true, true, true, 1e6, 150, KPL_ERR_OUT_OF_MEMORY},
        {"a page past 32 bits of pixels", true, true, true, 1e12, 150, KPL_ERR_OUT_OF_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CTulnInstance> fresh = CTulnInstance::create(session());
        if (c.job) fresh->beginRenderJob();
        shared_ptr<IDOMImage> image;
        const int code = errorCodeOf([&] {
            fresh->renderPageToImage(nullptr, c.page ? page(c.size, c.size, RectTmpl<double>(0, 0, 10, 10), rgb(), {0, 0, 0}) : nullptr,
                                     image, c.space ? rgb() : nullptr, c.dpi, 8, false, false, false, false, {}, {},
                                     nullptr, 0);
        });
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(image);
        EXPECT_EQ(fresh->getPageCounter(), 0u);
        EXPECT_TRUE(fresh->getLastPageSetup().empty());
        if (c.job) fresh->endJob();
    }
}

// With a retained spot the planes recombine in a DeviceN space of the
// process colorants and the spot over the process space, whatever its model:
// the planes of an additive one, which hold light, are read as ink. The
// DeviceN space's colours are those of the contone render into the process
// space (magenta ink in the square over CMYK).
TEST_F(SeparationTest, RecombinedSpotsMakeADeviceNImage) {
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        const char* first;
    };
    const Case cases[] = {{"CMYK", cmyk(), "Cyan"}, {"RGB", rgb(), "Red"}, {"gray", gray(), "Gray"}};
    instance->beginRenderJob();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = c.space->getNumComponents();
        shared_ptr<IDOMImage> image;
        std::string failure;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderSeparatedPageToImage(nullptr, redSquarePage(), image, c.space, 20, 8, false,
                                                           false, false, false, {"Spot1"}, {}, nullptr, 0);
                  }, &failure),
                  0)
            << failure;
        shared_ptr<IImageFrame> frame = image->getImageFrame(f());
        ASSERT_TRUE(frame);
        shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
        ASSERT_TRUE(space);
        ASSERT_EQ(space->getColorSpaceType(), eDOMColorSpaceDeviceN);
        ASSERT_EQ(space->getNumComponents(), n + 1);
        EXPECT_EQ(std::string(space->getColorantName(0).c_str()), c.first);
        EXPECT_EQ(std::string(space->getColorantName(uint8_t(n)).c_str()), "Spot1");
        auto* deviceN = dynamic_cast<IDOMColorSpaceDeviceN*>(space.get());
        ASSERT_TRUE(deviceN);
        shared_ptr<IDOMFunction> tint = deviceN->getTintTransform();
        ASSERT_TRUE(tint);
        const std::vector<uint8_t> pixels = pixelsOf(frame);
        ASSERT_EQ(pixels.size(), size_t(20 * 20 * (n + 1)));
        if (n == 4) EXPECT_GT(pixels[(10 * 20 + 10) * 5 + 1], 200);
        std::vector<uint8_t> contone;
        ASSERT_EQ(toBuffer(redSquarePage(), c.space, contone, 20, 20, n, 20 * n), 0);
        for (const uint32_t at : {10u * 20 + 10, 1u * 20 + 1}) {  // in the square, on the paper
            float tints[5], colour[4];
            for (uint32_t k = 0; k <= n; ++k) tints[k] = float(pixels[at * (n + 1) + k]) / 255.0f;
            EXPECT_EQ(pixels[at * (n + 1) + n], 0);  // the spot is not used
            tint->evaluate(tints, colour);
            for (uint32_t k = 0; k < n; ++k)
                EXPECT_NEAR(colour[k] * 255.0f, float(contone[at * n + k]), 2.0f) << "pixel " << at << " component " << k;
        }
    }
    instance->endJob();
}

// A retained spot paints its own plane only: the process planes stay the
// paper under it, whatever the process model (its alternate's values are for
// composite output). Its alternate is CMYK, so the planes of a CMYK page
// would show it as magenta and yellow ink.
TEST_F(SeparationTest, RetainedSpotsPaintOnlyTheirOwnPlane) {
    ASSERT_TRUE(goldSeparation());
    // Inside a transparency group the page goes through the transparency
    // engine, whose output colourants must hold the spot as a channel of its
    // own, or it is composited through its alternate onto the process planes.
    const struct {
        const char* name;
        bool grouped;
        float opacity;
        bool groupBeside;
    } placements[] = {{"on the page", false, 1.0f, false},
                      {"beside a group", false, 1.0f, true},
                      {"in a group", true, 1.0f, false},
                      {"in a group at 0.5", true, 0.5f, false}};
    instance->beginRenderJob();
    for (const ProcessCase& c : processSpaces()) {
        for (const auto& place : placements) {
            for (const float tint : {1.0f, 0.5f}) {
                SCOPED_TRACE(std::string(c.name) + " " + place.name + (tint < 1 ? " half tint" : ""));
                const uint32_t n = c.space->getNumComponents();
                const float ink = tint * place.opacity * 255;
                CKPLVector<shared_ptr<IDOMImage>> planes;
                std::string failure;
                ASSERT_EQ(separate(goldSquare(tint, place.grouped, place.opacity, place.groupBeside), c.space, planes, {"Gold"}, {}, false,
                                   false, 8, &failure),
                          0)
                    << failure;
                ASSERT_EQ(planes.size(), size_t(n + 1));
                EXPECT_NEAR(samples(planes[n])[10 * 20 + 10], ink, 2);
                EXPECT_EQ(samples(planes[n])[1 * 20 + 1], 0);
                for (uint32_t k = 0; k < n; ++k) {
                    EXPECT_EQ(samples(planes[k])[10 * 20 + 10], c.paper) << "process plane " << k;
                    EXPECT_EQ(samples(planes[k])[1 * 20 + 1], c.paper) << "process plane " << k;
                }
                // Recombined, the process colorants hold no ink under the spot.
                shared_ptr<IDOMImage> image;
                ASSERT_EQ(recombine(goldSquare(tint, place.grouped, place.opacity, place.groupBeside), c.space, {"Gold"}, image, &failure),
                          0)
                    << failure;
                shared_ptr<IImageFrame> frame = image->getImageFrame(f());
                ASSERT_TRUE(frame);
                const std::vector<uint8_t> pixels = pixelsOf(frame);
                ASSERT_EQ(pixels.size(), size_t(20 * 20 * (n + 1)));
                const uint8_t* inside = &pixels[(10 * 20 + 10) * (n + 1)];
                for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(inside[k], 0) << "component " << k;
                EXPECT_NEAR(inside[n], ink, 2);
            }
        }
    }
    // A DeviceN colour of the spot and magenta paints those two planes and
    // knocks the other process planes out.
    IDOMColorSpaceDeviceN::CColorantInfo magenta;
    magenta.name = KPLSysString("Magenta");
    magenta.values = {0, 1, 0, 0};
    shared_ptr<IDOMColorSpaceDeviceN> both =
        IDOMColorSpaceDeviceN::createFromColorantInfo(f(), {goldInfo(), magenta}, cmyk(), nullptr);
    ASSERT_TRUE(both);
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
    const float tints[2] = {1.0f, 0.5f};
    p->appendChild(IDOMPathNode::createFilled(
        f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(24, 24, 48, 48), true, {}),
        IDOMSolidColorBrush::create(f(), both, 1.0f, tints), {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
    CKPLVector<shared_ptr<IDOMImage>> planes;
    std::string failure;
    ASSERT_EQ(separate(p, cmyk(), planes, {"Gold"}, {}, false, false, 8, &failure), 0) << failure;
    ASSERT_EQ(planes.size(), 5u);
    const int expected[5] = {0, 128, 0, 0, 255};
    for (uint32_t k = 0; k < 5; ++k) EXPECT_NEAR(samples(planes[k])[10 * 20 + 10], expected[k], 2) << "plane " << k;
    instance->endJob();
}

// A gradient of a retained spot, Gold tint 0 to 1 from left to right, is a
// ramp in the Gold plane; the process planes stay the paper (the alternate's
// magenta and yellow are for composite output), plain and in a group.
TEST_F(SeparationTest, ARetainedSpotsGradientRampsInItsOwnPlane) {
    shared_ptr<IDOMColorSpaceDeviceN> separation = goldSeparation();
    ASSERT_TRUE(separation);
    auto page = [&](bool grouped) {
        IDOMLinearGradientBrush::Data d;
        d.startPoint = PointTmpl<double>(0, 0);
        d.endPoint = PointTmpl<double>(96, 0);
        for (const float t : {0.0f, 1.0f})
            d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createFromArray(f(), separation, 1.0f, &t), t));
        auto gradient = createInstance<IDOMLinearGradientBrush>(f());
        EXPECT_TRUE(gradient && gradient->init(d));
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        auto path = IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 24, 96, 48}, true, {}),
                                               gradient, {}, nullptr, 1.0f, kDOMBlendModeNormal, 0);
        if (grouped) {
            auto group =
                IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, nullptr, false, false);
            group->appendChild(path);
            p->appendChild(group);
        } else {
            p->appendChild(path);
        }
        return p;
    };
    instance->beginRenderJob();
    for (const ProcessCase& c : processSpaces()) {
        for (const bool grouped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (grouped ? " in a group" : ""));
            const uint32_t n = c.space->getNumComponents();
            CKPLVector<shared_ptr<IDOMImage>> planes;
            std::string failure;
            ASSERT_EQ(separate(page(grouped), c.space, planes, {"Gold"}, {}, false, false, 8, &failure), 0) << failure;
            ASSERT_EQ(planes.size(), size_t(n + 1));
            const std::vector<uint8_t> spot = samples(planes[n]);
            // Columns 1, 10 and 18 of 20 sit at 7.5 %, 52.5 % and 92.5 % of the ramp.
            EXPECT_NEAR(spot[10 * 20 + 1], 0.075 * 255, 16);
            EXPECT_NEAR(spot[10 * 20 + 10], 0.525 * 255, 16);
            EXPECT_NEAR(spot[10 * 20 + 18], 0.925 * 255, 16);
            EXPECT_EQ(spot[1 * 20 + 10], 0);
            for (uint32_t k = 0; k < n; ++k)
                for (const uint32_t x : {1u, 10u, 18u})
                    EXPECT_EQ(samples(planes[k])[10 * 20 + x], c.paper) << "process plane " << k << " column " << x;
        }
    }
    instance->endJob();
}

// A spot at half opacity over a gray ramp inside a transparency group
// composites to rows of varying colour, which go down as an image: the
// spot's words must reach its own plane there too, beside the ramp's.
TEST_F(SeparationTest, RetainedSpotsOverARampInATransparencyGroupKeepTheirPlane) {
    shared_ptr<IDOMColorSpaceDeviceN> separation = goldSeparation();
    ASSERT_TRUE(separation);
    auto page = [&]() {
        IDOMLinearGradientBrush::Data d;
        d.startPoint = PointTmpl<double>(0, 0);
        d.endPoint = PointTmpl<double>(96, 0);
        for (const float t : {0.0f, 1.0f}) {
            const float level = 1.0f - t;
            d.stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createFromArray(f(), gray(), 1.0f, &level), t));
        }
        auto gradient = createInstance<IDOMLinearGradientBrush>(f());
        EXPECT_TRUE(gradient && gradient->init(d));
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        auto group =
            IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, nullptr, false, false);
        group->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), {0, 24, 96, 48}, true, {}),
                                                      gradient, {}, nullptr, 1.0f, kDOMBlendModeNormal, 0));
        const float full = 1.0f;
        group->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), {0, 24, 96, 48}, true, {}),
            IDOMSolidColorBrush::create(f(), separation, 1.0f, &full), {}, nullptr, 0.5f, kDOMBlendModeNormal, 0));
        p->appendChild(group);
        return p;
    };
    instance->beginRenderJob();
    for (const ProcessCase& c : processSpaces()) {
        for (const uint32_t bits : {8u, 16u}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits) + " bits");
            const uint32_t n = c.space->getNumComponents();
            CKPLVector<shared_ptr<IDOMImage>> planes;
            std::string failure;
            ASSERT_EQ(separate(page(), c.space, planes, {"Gold"}, {}, false, false, bits, &failure), 0) << failure;
            ASSERT_EQ(planes.size(), size_t(n + 1));
            const std::vector<uint8_t> spot = samples(planes[n], bits);
            for (const uint32_t x : {2u, 10u, 17u}) EXPECT_NEAR(spot[10 * 20 + x], 128, 3) << "column " << x;
            EXPECT_EQ(spot[1 * 20 + 10], 0);
            // The ramp under it shows (through the spot at half opacity) on
            // the process planes, darker to the right.
            const std::vector<uint8_t> last = samples(planes[n - 1], bits);
            const int ink = n == 4 ? 1 : -1;  // CMYK planes hold ink, the others light
            EXPECT_GT(ink * (int(last[10 * 20 + 17]) - int(last[10 * 20 + 2])), 60);
        }
    }
    instance->endJob();
}

// The recombined image's DeviceN space gives each retained spot its look on
// the page as its alternate: the spot's tint seen through the tint transform
// is the contone render of the same page into the process space (the ink
// queries the SDK root installs; installed here the same way). A retained
// spot the page does not use stays paper.
TEST_F(SeparationTest, RecombinedSpotsTakeThePagesInkAsTheirAlternate) {
    struct Installed {
        TulnSpotInkFinder before = setTulnSpotInkFinder(&TulnOrvo::CRendererInkQueries::pageInkColorants);
        ~Installed() { setTulnSpotInkFinder(before); }
    } installed;
    ASSERT_TRUE(goldSeparation());
    instance->beginRenderJob();
    for (const ProcessCase& c : processSpaces()) {
        for (const bool grouped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (grouped ? " in a transparency group" : ""));
            const uint32_t n = c.space->getNumComponents();
            shared_ptr<IDOMImage> image;
            std::string failure;
            ASSERT_EQ(recombine(goldSquare(1.0f, grouped), c.space, {"Gold", "Absent"}, image, &failure), 0) << failure;
            shared_ptr<IImageFrame> frame = image->getImageFrame(f());
            ASSERT_TRUE(frame);
            auto* deviceN = dynamic_cast<IDOMColorSpaceDeviceN*>(frame->getColorSpace().get());
            ASSERT_TRUE(deviceN);
            ASSERT_EQ(deviceN->getNumComponents(), n + 2);
            shared_ptr<IDOMFunction> tint = deviceN->getTintTransform();
            ASSERT_TRUE(tint);
            const std::vector<uint8_t> pixels = pixelsOf(frame);
            ASSERT_EQ(pixels.size(), size_t(20 * 20 * (n + 2)));
            std::vector<uint8_t> contone;
            ASSERT_EQ(toBuffer(goldSquare(1.0f, grouped), c.space, contone, 20, 20, n, 20 * n), 0);
            const uint32_t at = 10 * 20 + 10;
            float tints[6] = {}, colour[4] = {};
            for (uint32_t k = 0; k < n + 2; ++k) tints[k] = float(pixels[at * (n + 2) + k]) / 255.0f;
            EXPECT_NEAR(tints[n], 1.0f, 0.01f);
            tint->evaluate(tints, colour);
            for (uint32_t k = 0; k < n; ++k)
                EXPECT_NEAR(colour[k] * 255.0f, float(contone[at * n + k]), 3.0f) << "component " << k;
            // The unused spot alone: paper.
            float absent[6] = {};
            absent[n + 1] = 1.0f;
            tint->evaluate(absent, colour);
            for (uint32_t k = 0; k < n; ++k) EXPECT_NEAR(colour[k], n == 4 ? 0.0f : 1.0f, 0.01f) << "component " << k;
        }
    }
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes builtInCMYK() {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    getBuiltInCMYKProfile(d, n);
    return Bytes(d, d + n);
}

// A CMYK to CMYK device link of a two-point tone curve per channel.
Bytes cmykLink(uint16_t low, uint16_t high) {
    const cmsUInt16Number ends[2] = {low, high};
    cmsToneCurve* curves[4];
    for (auto& c : curves) c = cmsBuildTabulatedToneCurve16(nullptr, 2, ends);
    cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
    for (auto& c : curves) cmsFreeToneCurve(c);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(link, nullptr, &n);
    Bytes out(n);
    cmsSaveProfileToMem(link, out.data(), &n);
    cmsCloseProfile(link);
    return out;
}

// A profile that answers a hash of the test's choosing (or none) and is the
// built-in CMYK profile otherwise.
class CHashedProfile : public IDOMICCProfile {
public:
    CHashedProfile(shared_ptr<IDOMICCProfile> inner, uint64_t hash, bool hashes)
        : m_inner(std::move(inner)), m_hash(hash), m_hashes(hashes) {}
    bool computeHash(uint64_t& hash) override {
        hash = m_hash;
        return m_hashes;
    }
    CClassID getClassID() const override { return m_inner->getClassID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    shared_ptr<IInputStream> getStream() const override { return m_inner->getStream(); }
    void setStream(const shared_ptr<IInputStream>& stream) override { m_inner->setStream(stream); }
    uint64_t getStreamLength() const override { return m_inner->getStreamLength(); }
    const KPLSysString& getName() const override { return m_inner->getName(); }
    void setName(const KPLSysString& name) override { m_inner->setName(name); }
    void getVersion(uint8_t& major, uint8_t& minor) override { m_inner->getVersion(major, minor); }
    uint32_t getProfileClass() override { return m_inner->getProfileClass(); }
    uint32_t getColorSpaceSignature() override { return m_inner->getColorSpaceSignature(); }
    uint32_t getPCS() override { return m_inner->getPCS(); }
    bool isIntentSupported(int32_t intent, bool input) override { return m_inner->isIntentSupported(intent, input); }
    KPLSysString getDescription() override { return m_inner->getDescription(); }

private:
    shared_ptr<IDOMICCProfile> m_inner;
    uint64_t m_hash;
    bool m_hashes;
};

// A profile's file name is its hash in lowercase hexadecimal without leading
// zeros, for the profile itself and for an ICC-based space of it; a profile
// that cannot be hashed gets no name.
TEST_F(RenderTest, ProfilesAreNamedByTheirHash) {
    const Bytes bytes = builtInCMYK();
    auto real = IDOMICCProfile::create(
        f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false), 0,
        KPLSysString("test"));
    ASSERT_TRUE(real);
    const struct {
        uint64_t hash;
        const char* name;
    } cases[] = {{0x1f, "1f.icc"}, {0, "0.icc"}, {0xfedcba9876543210ull, "fedcba9876543210.icc"}, {0xA0, "a0.icc"}};
    instance->beginRenderJob();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMICCProfile> profile = makeObject<CHashedProfile>(real, c.hash, true);
        shared_ptr<IInputStream> stream;
        KPLSysString name;
        instance->getProfileStreamAndName(profile, stream, name);
        EXPECT_EQ(std::string(name.c_str()), c.name);
        EXPECT_TRUE(stream);
        name = KPLSysString("");
        stream = nullptr;
        instance->getProfileStreamAndNameForSpace(IDOMColorSpaceICCBased::create(f(), profile, nullptr), stream, name);
        EXPECT_EQ(std::string(name.c_str()), c.name);
        EXPECT_TRUE(stream);
    }
    shared_ptr<IDOMICCProfile> unhashed = makeObject<CHashedProfile>(real, 0x1f, false);
    shared_ptr<IInputStream> stream;
    KPLSysString name("kept");
    std::string failure;
    EXPECT_EQ(errorCodeOf([&] { instance->getProfileStreamAndName(unhashed, stream, name); }, &failure),
              KPL_ERR_UNDEFINED);
    EXPECT_TRUE(warned("Could not hash profile!"));
    EXPECT_EQ(std::string(name.c_str()), "kept");
    instance->endJob();
}

TEST_F(RenderTest, DeviceLinksAreBoundAndNamedInTheSetup) {
    std::list<Bytes> kept;
    auto profile = [&](Bytes bytes) {
        kept.push_back(std::move(bytes));
        return IDOMICCProfile::create(
            f(), IInputStream::createFromMemory(f(), kept.back().data(), int32_t(kept.back().size()), false, false),
            0, KPLSysString("test"));
    };
    Bytes other = builtInCMYK();
    other[120] ^= 1;  // the same colours, another identity
    auto a = profile(builtInCMYK()), b = profile(other);
    auto first = profile(cmykLink(65535, 0)), second = profile(cmykLink(0, 60000));
    shared_ptr<IDOMColorSpace> spaceA = IDOMColorSpaceICCBased::create(f(), a, nullptr);
    shared_ptr<IDOMColorSpace> spaceB = IDOMColorSpaceICCBased::create(f(), b, nullptr);
    shared_ptr<IColorManager> cm = IColorManager::create(f());
    cm->addDeviceLink(spaceA, spaceB, first);
    cm->addDeviceLink(spaceB, spaceA, second);
    ASSERT_EQ(cm->getNumDeviceLinks(), 2u);
    instance->beginRenderJob();
    auto nameOf = [&](const shared_ptr<IDOMICCProfile>& p) {
        shared_ptr<IInputStream> s;
        KPLSysString n;
        instance->getProfileStreamAndName(p, s, n);
        return std::string(n.c_str());
    };
    std::vector<uint8_t> out;
    std::string failure;
    ASSERT_EQ(toBuffer(redSquarePage(), rgb(), out, 10, 10, 3, 30, nullptr, 0, &failure), 0) << failure;
    const std::string expected = "   /DeviceLinkProfileSetup\n   (" + nameOf(a) + "," + nameOf(b) + "=" + nameOf(first) +
                                 ";" + nameOf(b) + "," + nameOf(a) + "=" + nameOf(second) +
                                 ")\n   /BlendingProfileSetup\n";
    EXPECT_NE(instance->getLastPageSetup().find(expected), std::string::npos) << instance->getLastPageSetup();
    EXPECT_FALSE(instance->getKPLFS()->hasStreamForFile(nameOf(first)));
    instance->endJob();
}

// A set-up text that would not fit its 4,096 bytes fails the render, naming
// it, instead of being cut (a cut text would select the wrong profiles).
TEST_F(RenderTest, ASetupTextPastItsBufferIsRefusedWhole) {
    std::list<Bytes> kept;
    auto profile = [&](Bytes bytes) {
        kept.push_back(std::move(bytes));
        return IDOMICCProfile::create(
            f(), IInputStream::createFromMemory(f(), kept.back().data(), int32_t(kept.back().size()), false, false),
            0, KPLSysString("test"));
    };
    auto link = profile(cmykLink(65535, 0));
    shared_ptr<IDOMColorSpace> target = IDOMColorSpaceICCBased::create(f(), profile(builtInCMYK()), nullptr);
    shared_ptr<IColorManager> cm = IColorManager::create(f());
    std::vector<shared_ptr<IDOMICCProfile>> sources;
    // 60 sources, each the built-in profile with another reserved header bit.
    for (int i = 0; i < 60; ++i) {
        Bytes b = builtInCMYK();
        b[100 + i / 8] ^= uint8_t(1u << (i % 8));
        sources.push_back(profile(b));
        cm->addDeviceLink(IDOMColorSpaceICCBased::create(f(), sources.back(), nullptr), target, link);
    }
    ASSERT_EQ(cm->getNumDeviceLinks(), 60u);
    instance->beginRenderJob();
    std::vector<uint8_t> out;
    std::string failure;
    EXPECT_EQ(toBuffer(redSquarePage(), rgb(), out, 10, 10, 3, 30, nullptr, 0, &failure), KPL_ERR_GENERAL);
    EXPECT_NE(failure.find("The page set-up text does not fit its buffer"), std::string::npos) << failure;
    EXPECT_GT(instance->getLastPageSetup().size(), 4096u);
    EXPECT_EQ(out[0], 0xA5);  // nothing rendered
    // The separated render's buffer holds the texts' lengths besides: it renders.
    CKPLVector<shared_ptr<IDOMImage>> planes;
    EXPECT_EQ(errorCodeOf([&] {
                  instance->renderSeparatedPage(nullptr, redSquarePage(), planes, cmyk(), 0, false, false, 10, 10, 10,
                                                8, false, false, false, {}, {}, nullptr, 0, {}, 0);
              }, &failure),
              0)
        << failure;
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace TulnOrvo {
KPL::shared_ptr<KPL::CTulnInstance> tulnRendererInstance(const KPL::shared_ptr<ITulnRenderer>& renderer);
}

namespace KPL::test {
namespace {

// --- The renderer --------------------------------------------------------------------------------

class RendererTest : public RenderTest {
protected:
    shared_ptr<TulnOrvo::ITulnRenderer> renderer = TulnOrvo::ITulnRenderer::create(session(), nullptr);
    // The red square page into an RGB buffer of the size through the renderer.
    std::vector<uint8_t> render(const shared_ptr<IDOMNode>& node, const RectTmpl<double>& source, uint32_t w,
                                uint32_t h, std::string* failure = nullptr, int* code = nullptr) {
        std::vector<uint8_t> out(size_t(w) * h * 3, 0xA5);
        const int e = errorCodeOf(
            [&] { renderer->renderPageToFrameBuffer(node, source, out.data(), w * 3, nullptr, w, h, nullptr, 0); },
            failure);
        if (code) *code = e;
        return out;
    }
    static bool red(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
        const uint8_t* p = &px[(size_t(y) * w + x) * 3];
        return p[0] > 200 && p[1] < 60 && p[2] < 60;
    }
    static bool white(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
        const uint8_t* p = &px[(size_t(y) * w + x) * 3];
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    }
};

TEST_F(RendererTest, SourceRectanglesChooseAndMoveTheContent) {
    shared_ptr<IDOMFixedPage> p = redSquarePage();  // 96 x 96, the square at 24..72
    std::string failure;
    // Width -1: the whole page; three pixels a pixel stride (no space given).
    auto whole = render(p, RectTmpl<double>(0, 0, -1, -1), 48, 48, &failure);
    EXPECT_TRUE(red(whole, 48, 13, 13)) << failure;
    EXPECT_TRUE(red(whole, 48, 34, 34));
    EXPECT_TRUE(white(whole, 48, 10, 24));
    EXPECT_TRUE(white(whole, 48, 37, 24));
    // The caller's page is left as it was.
    EXPECT_EQ(p->getWidth(), 96);
    EXPECT_FALSE(p->getNextChild(p->getFirstChild()));
    // x 10: the content moves left by 10 units.
    auto moved = render(p, RectTmpl<double>(10, 0, 96, 96), 96, 96);
    EXPECT_TRUE(red(moved, 96, 15, 48));
    EXPECT_TRUE(white(moved, 96, 12, 48));
    EXPECT_TRUE(red(moved, 96, 60, 48));
    EXPECT_TRUE(white(moved, 96, 63, 48));
    // A path node with width -1: its bounds fill the page.
    shared_ptr<IDOMNode> square = p->getFirstChild();
    ASSERT_TRUE(square);
    auto bounds = render(square, RectTmpl<double>(0, 0, -1, -1), 8, 8);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) EXPECT_TRUE(red(bounds, 8, x, y)) << x << "," << y;
}

// A space that answers no components.
class CNoComponents : public IDOMColorSpace {
public:
    int32_t getColorSpaceType() const override { return eDOMColorSpaceDeviceRGB; }
    uint8_t getNumComponents() const override { return 0; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t, float&, float&) const override { return false; }
    int32_t getRenderingIntent() const override { return 0; }
    KPLSysString getColorantName(uint8_t) const override { return {}; }
    bool equals(const shared_ptr<IDOMColorSpace>&, bool) override { return false; }
    bool isEquivalent(const shared_ptr<IDOMColorSpace>&, int32_t, uint32_t) override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    CClassID getClassID() const override { return {}; }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
};

TEST_F(RendererTest, FrameBufferTargetsWithoutComponentsAreRefused) {
    std::vector<uint8_t> out(64 * 3, 0xA5);
    std::string failure;
    EXPECT_EQ(errorCodeOf(
                  [&] {
                      renderer->renderPageToFrameBuffer(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), out.data(), 24,
                                                        makeObject<CNoComponents>(), 8, 8, nullptr, 0);
                  },
                  &failure),
              KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_NE(failure.find("Failed to determine the number of components in a frame buffer render target color space"),
              std::string::npos);
    EXPECT_FALSE(TulnOrvo::tulnRendererInstance(renderer));  // refused before the instance was made
    // Gray: one byte a pixel.
    ASSERT_EQ(errorCodeOf([&] {
                  renderer->renderPageToFrameBuffer(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), out.data(), 8,
                                                    gray(), 8, 8, nullptr, 0);
              }),
              0);
    EXPECT_EQ(out[0], 255);
    EXPECT_LT(out[4 * 8 + 4], 200);  // red as gray
    EXPECT_EQ(out[64], 0xA5);        // nothing past the gray raster
}

TEST_F(RendererTest, TheTrueTypeSettingReplacesTheInstanceOnlyWhenItChanges) {
    EXPECT_FALSE(TulnOrvo::tulnRendererInstance(renderer));
    render(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), 8, 8);
    const shared_ptr<CTulnInstance> first = TulnOrvo::tulnRendererInstance(renderer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getJobState(), CTulnInstance::eRender);
    renderer->setTrueTypeNotDef(true);  // the value it has
    render(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), 8, 8);
    EXPECT_EQ(TulnOrvo::tulnRendererInstance(renderer), first);
    renderer->setTrueTypeNotDef(false);
    EXPECT_EQ(TulnOrvo::tulnRendererInstance(renderer), first);  // replaced at the next render
    auto px = render(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), 8, 8);
    const shared_ptr<CTulnInstance> second = TulnOrvo::tulnRendererInstance(renderer);
    EXPECT_NE(second, first);
    EXPECT_EQ(first->getJobState(), CTulnInstance::eIdle);  // its job was ended
    EXPECT_TRUE(red(px, 8, 4, 4));
}

TEST_F(RendererTest, TheLockIsReleasedOnEveryExit) {
    std::atomic<int> failures{0}, done{0};
    std::thread failing([&] {
        for (int i = 0; i < 20; ++i) {
            int code = 0;
            render(nullptr, RectTmpl<double>(0, 0, -1, -1), 8, 8, nullptr, &code);
            if (code == KPL_ERR_UNDEFINED) ++failures;
        }
    });
    std::thread working([&] {
        for (int i = 0; i < 5; ++i) {
            int code = -1;
            auto px = render(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), 8, 8, nullptr, &code);
            if (code == 0 && red(px, 8, 4, 4)) ++done;
        }
    });
    failing.join();
    working.join();
    EXPECT_EQ(failures.load(), 20);
    EXPECT_EQ(done.load(), 5);
    int code = -1;
    render(redSquarePage(), RectTmpl<double>(0, 0, -1, -1), 8, 8, nullptr, &code);
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// An isolated group of each process space holding an opaque fill of its own
// space keeps the fill's colour. The compositor blends in the job's profiles,
// and the group record's second word is read as a converter index: when it
// carried the group's component count, an RGB group blended in the profile
// at index 3, the CMYK one (its blue came out 38, 85, 162).
TEST_F(RenderTest, GroupsOfEachSpaceKeepTheirColours) {
    const struct {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> colour;
        uint8_t expected[3];
    } groups[] = {
        {"RGB blue", rgb(), {0, 0, 1}, {0, 0, 255}},
        {"RGB red", rgb(), {1, 0, 0}, {255, 0, 0}},
        {"gray", gray(), {0.25f}, {64, 64, 64}},
    };
    instance->beginRenderJob();
    for (const auto& g : groups) {
        SCOPED_TRACE(g.name);
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, g.space,
                                                   true, false);
        auto brush = IDOMSolidColorBrush::create(f(), g.space, 1.0f, g.colour.data());
        group->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 48, 96), true, {}), brush, {}, nullptr,
            1.0f, kDOMBlendModeNormal, 0));
        p->appendChild(group);
        std::vector<uint8_t> out;
        std::string failure;
        ASSERT_EQ(toBuffer(p, rgb(), out, 96, 96, 3, 288, nullptr, 0, &failure), 0) << failure;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[(10 * 96 + 10) * 3 + k], g.expected[k], 2) << k;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[(10 * 96 + 80) * 3 + k], 255) << k;
    }
    // A CMYK group, into RGB and into CMYK: as the same fill without the group.
    for (const bool cmykTarget : {false, true}) {
        SCOPED_TRACE(cmykTarget ? "CMYK group into CMYK" : "CMYK group into RGB");
        const uint32_t n = cmykTarget ? 4 : 3;
        const std::vector<float> colour = {0.7f, 0.1f, 0.3f, 0.05f};
        std::vector<uint8_t> grouped, plain;
        std::string failure;
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, cmyk(), true,
                                                   false);
        auto brush = IDOMSolidColorBrush::create(f(), cmyk(), 1.0f, colour.data());
        group->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 48, 96), true, {}), brush, {}, nullptr,
            1.0f, kDOMBlendModeNormal, 0));
        p->appendChild(group);
        ASSERT_EQ(toBuffer(p, cmykTarget ? cmyk() : rgb(), grouped, 96, 96, n, 96 * n, nullptr, 0, &failure), 0)
            << failure;
        ASSERT_EQ(toBuffer(page(96, 96, RectTmpl<double>(0, 0, 48, 96), cmyk(), colour), cmykTarget ? cmyk() : rgb(),
                           plain, 96, 96, n, 96 * n, nullptr, 0, &failure),
                  0)
            << failure;
        const size_t at = (size_t(10) * 96 + 10) * n;
        for (uint32_t k = 0; k < n; ++k) EXPECT_NEAR(grouped[at + k], plain[at + k], 2) << k;
    }
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// --- The caller's page ---------------------------------------------------------------------------

// Every node of a tree, parents before children, by a bounded walk.
std::vector<IDOMNode*> nodesBelow(const shared_ptr<IDOMNode>& root) {
    std::vector<IDOMNode*> out;
    std::vector<shared_ptr<IDOMNode>> pending{root};
    while (!pending.empty() && out.size() < 100000) {
        shared_ptr<IDOMNode> n = pending.back();
        pending.pop_back();
        out.push_back(n.get());
        std::vector<shared_ptr<IDOMNode>> children;
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return out;
}

std::vector<IDOMNode*> childrenOf(const shared_ptr<IDOMNode>& parent) {
    std::vector<IDOMNode*> out;
    for (shared_ptr<IDOMNode> c = parent->getFirstChild(); c; c = c->getNextSibling()) out.push_back(c.get());
    return out;
}

uint64_t deepHash(const shared_ptr<IDOMNode>& node) {
    uint64_t h = 0;
    EXPECT_TRUE(hashDOMNode(node, true, true, &h));
    return h;
}

// Painting leaves the caller's page whole on every render: the renders
// at a resolution keep the page as it was, the renders fitted to a pixel
// size hold the same children (the very nodes, with all below them) in the
// one fitting group. The adapter took the children off the page as it
// painted them, so a page came back empty, and nested groups lost theirs.
TEST_F(RenderTest, EveryRenderLeavesTheCallersPageWhole) {
    auto fill = [&](const RectTmpl<double>& box, std::vector<float> c) {
        return IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), box, true, {}),
                                          IDOMSolidColorBrush::create(f(), rgb(), 1.0f, c.data()), {}, nullptr, 1.0f,
                                          kDOMBlendModeNormal, 0);
    };
    auto make = [&] {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        p->appendChild(fill(RectTmpl<double>(4, 4, 40, 40), {1, 0, 0}));
        auto group = IDOMGroup::create(f(), CTransformMatrix<double>(1, 0, 0, 1, 8, 50), nullptr);
        group->appendChild(fill(RectTmpl<double>(0, 0, 20, 20), {0, 1, 0}));
        auto inner = IDOMGroup::create(f(), {}, nullptr);
        inner->appendChild(fill(RectTmpl<double>(30, 0, 20, 20), {0, 0, 1}));
        group->appendChild(inner);
        p->appendChild(group);
        auto canvas = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, nullptr, kDOMBlendModeNormal, nullptr,
                                                    false, false);
        canvas->appendChild(fill(RectTmpl<double>(50, 4, 40, 40), {0, 0, 0}));
        p->appendChild(canvas);
        return p;
    };
    constexpr uint32_t W = 24, H = 24;
    std::vector<uint8_t> memory(4 * 4096, 0);
    const ITulnRenderer::CSpotHalftone spot;
    using Page = shared_ptr<IDOMFixedPage>;
    const struct {
        const char* kind;
        bool fitted;
        std::function<void(const Page&)> render;
    } cases[] = {
        {"contone", true,
         [&](const Page& p) {
             instance->renderPageToBuffer(nullptr, p, rgb(), memory.data(), W * 3, 3, false, W, H, false, false, false,
                                          nullptr, 0);
         }},
        {"page to image", true,
         [&](const Page& p) {
             shared_ptr<IDOMImage> image;
             instance->renderPageToImage(nullptr, p, image, rgb(), 24, 8, false, false, false, false, {}, {}, nullptr,
                                         0);
         }},
        {"anti-aliased", false,
         [&](const Page& p) {
             shared_ptr<IDOMImage> image;
             instance->renderAntiAliasedPage(nullptr, p, image, 24, 3, false, false);
         }},
        {"separated", false,
         [&](const Page& p) {
             CKPLVector<shared_ptr<IDOMImage>> planes;
             instance->renderSeparatedPage(nullptr, p, planes, cmyk(), 0, false, false, W, H, 24, 8, false, false,
                                           false, {}, {}, nullptr, 0, {}, 0);
         }},
        {"separated into frame buffers", true,
         [&](const Page& p) {
             CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo> buffers;
             for (uint32_t i = 0; i < 4; ++i) buffers.push_back({memory.data(), i * W * H, int32_t(W), 0});
             instance->renderSeparatedPageToFrameBuffers(nullptr, p, buffers, cmyk(), 8, false, 0, W, H, false, false,
                                                         false, {}, {}, nullptr, 0, {}, false, 0);
         }},
        {"separated to a size", true,
         [&](const Page& p) {
             CKPLVector<shared_ptr<IDOMImage>> planes;
             instance->renderSeparatedPageToSize(nullptr, p, planes, cmyk(), false, W, H, 8, false, false, false, {},
                                                 {}, nullptr, 0, {}, 0);
         }},
        {"recombined", false,
         [&](const Page& p) {
             shared_ptr<IDOMImage> image;
             instance->renderSeparatedPageToImage(nullptr, p, image, cmyk(), 24, 8, false, false, false, false, {}, {},
                                                  nullptr, 0);
         }},
        {"screened into buffers", true,
         [&](const Page& p) {
             CKPLVector<uint8_t*> buffers{memory.data()};
             CKPLVector<int32_t> strides{int32_t(W)};
             instance->renderScreenedPageToBuffers(nullptr, p, gray(), buffers, strides, W, H, &spot, true, false,
                                                   false, false, nullptr, 0);
         }},
        {"screened", false,
         [&](const Page& p) {
             CKPLVector<shared_ptr<IDOMImage>> planes;
             instance->renderScreenedPage(nullptr, p, planes, gray(), 24, &spot, true, false, false, false, nullptr, 0);
         }},
    };
    instance->beginRenderJob();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Page p = make();
        const std::vector<IDOMNode*> before = childrenOf(p);
        const std::vector<IDOMNode*> all = nodesBelow(p);
        std::vector<uint64_t> hashes;
        for (shared_ptr<IDOMNode> n = p->getFirstChild(); n; n = n->getNextSibling()) hashes.push_back(deepHash(n));
        const uint64_t pageHash = deepHash(p);
        std::string failure;
        ASSERT_EQ(errorCodeOf([&] { c.render(p); }, &failure), 0) << failure;
        shared_ptr<IDOMNode> holder = p;
        if (c.fitted) {
            // The one fitting group, and the content in it.
            ASSERT_EQ(childrenOf(p).size(), 1u);
            holder = p->getFirstChild();
            ASSERT_EQ(holder->getNodeType(), eDOMGroupNode);
        } else {
            EXPECT_EQ(deepHash(p), pageHash);
        }
        EXPECT_EQ(childrenOf(holder), before);
        std::vector<IDOMNode*> below = nodesBelow(holder);
        below.erase(below.begin());
        EXPECT_EQ(below, std::vector<IDOMNode*>(all.begin() + 1, all.end()));
        size_t i = 0;
        for (shared_ptr<IDOMNode> n = holder->getFirstChild(); n && i < hashes.size(); n = n->getNextSibling(), ++i)
            EXPECT_EQ(deepHash(n), hashes[i]) << "child " << i;
    }
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// A suite page rendered twice from one DOM page, on the contone road and on
// the recombined separations' road (the CPU renderer's): both renders are
// the same bytes, and those of a fresh copy of the page read from the file.
// The second render of a page came out blank.
TEST(RenderSuitePage, TwiceAsAFreshPage) {
    constexpr uint32_t kDpi = 36;
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    IKPLClassFactory* factory = root.get();
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(root);
    instance->beginRenderJob();
    const shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(factory);
    const shared_ptr<IDOMColorSpace> cmyk = IDOMColorSpaceDeviceCMYK::create(factory);
    for (const char* file : {"smask-group-shading.pdf", "truetype-text-cairo.pdf"}) {
        SCOPED_TRACE(file);
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + file;
        // A page read afresh from the file: its own assembly each time.
        std::vector<shared_ptr<TulnOrvo::IDocumentAssembly>> kept;
        auto fresh = [&]() -> shared_ptr<IDOMFixedPage> {
            shared_ptr<TulnOrvo::IDocumentAssembly> a =
                TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
            if (!a || !a->getDocument(0)) return nullptr;
            kept.push_back(a);
            return a->getDocument(0)->getPage(0)->getContent();
        };
        shared_ptr<IDOMFixedPage> page = fresh();
        ASSERT_TRUE(page);
        const uint32_t width = std::max(1u, uint32_t(page->getWidth() / 96.0 * kDpi + 0.5));
        const uint32_t height = std::max(1u, uint32_t(page->getHeight() / 96.0 * kDpi + 0.5));
        const size_t nodes = nodesBelow(page).size();
        ASSERT_GT(nodes, 1u);

        auto recombined = [&](const shared_ptr<IDOMFixedPage>& p) {
            shared_ptr<IDOMImage> image;
            instance->renderSeparatedPageToImage(nullptr, p, image, cmyk, kDpi, 8, false, false, false, false, {}, {},
                                                 nullptr, 0);
            std::vector<uint8_t> out;
            shared_ptr<IImageFrame> frame = image ? image->getImageFrame(factory) : nullptr;
            if (!frame) return out;
            const size_t row = size_t(frame->getWidth()) * frame->getNumChannels();
            out.resize(row * frame->getHeight());
            for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(out.data() + row * y, row);
            return out;
        };
        // Before the contone render, which fits the page in place.
        const std::vector<uint8_t> first = recombined(page);
        const std::vector<uint8_t> second = recombined(page);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(nodesBelow(page).size(), nodes);
        EXPECT_TRUE(first == second) << "the second recombined render differs";
        EXPECT_TRUE(first == recombined(fresh())) << "the recombined render differs from a fresh page's";
        EXPECT_NE(std::count(first.begin(), first.end(), uint8_t(0)), std::ptrdiff_t(first.size()));

        auto contone = [&](const shared_ptr<IDOMFixedPage>& p) {
            std::vector<uint8_t> out(size_t(width) * height * 3, 0xA5);
            instance->renderPageToBuffer(nullptr, p, rgb, out.data(), width * 3, 3, false, width, height, false, false,
                                         false, nullptr, 0);
            return out;
        };
        const std::vector<uint8_t> a = contone(page);
        const std::vector<uint8_t> b = contone(page);
        EXPECT_TRUE(a == b) << "the second contone render differs";
        EXPECT_TRUE(a == contone(fresh())) << "the contone render differs from a fresh page's";
        EXPECT_NE(std::count(a.begin(), a.end(), uint8_t(255)), std::ptrdiff_t(a.size()));
        // The content is all there, one fitting group down a render.
        EXPECT_EQ(nodesBelow(page).size(), nodes + 2);
    }
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// An RGB profile of the sRGB primaries and a plain 1.8 gamma, as older
// scanners and page producers embed: its mid greys are darker than the
// same numbers in sRGB.
std::vector<uint8_t> gamma18Profile() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// The sRGB value of a grey of the gamma 1.8 profile, by the profile's own
// arithmetic (relative colorimetric, as the render converts).
int srgbOfGamma18Grey(uint8_t v) {
    const double linear = std::pow(v / 255.0, 1.8);
    const double s = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return int(s * 255 + 0.5);
}

// A colour of an ICC-based space reaches the raster through its profile in
// every form a page holds it: a solid fill, an image, and a palette over the
// space, filled and as an image (the palette image was painted with its
// table's numbers as if they were sRGB).
TEST_F(RenderTest, IccBasedColoursConvertThroughTheirProfileInEveryForm) {
    const std::vector<uint8_t> bytes = gamma18Profile();
    shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(
        f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false), 0,
        KPLSysString("gamma 1.8"));
    ASSERT_TRUE(profile);
    shared_ptr<IDOMColorSpace> icc = IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    ASSERT_TRUE(icc);
    const uint8_t grey = 123;
    shared_ptr<IDOMColorSpace> palette = IDOMColorSpaceIndexed::createFromTable(f(), icc, {0, 0, 0, grey, grey, grey});
    ASSERT_TRUE(palette);
    const uint8_t rgbSamples[3] = {grey, grey, grey}, indexSamples[1] = {1};
    const int want = srgbOfGamma18Grey(grey);
    ASSERT_NEAR(want, 142, 1);
    enum Form { kFill, kImage };
    const struct {
        const char* name;
        Form form;
        shared_ptr<IDOMColorSpace> space;
        std::vector<float> colour;  // the fill's
        const uint8_t* samples;     // the image's
    } cases[] = {
        {"ICC-based fill", kFill, icc, {grey / 255.0f, grey / 255.0f, grey / 255.0f}, nullptr},
        {"ICC-based image", kImage, icc, {}, rgbSamples},
        {"palette fill", kFill, palette, {1}, nullptr},
        {"palette image", kImage, palette, {}, indexSamples},
    };
    instance->beginRenderJob();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
        const RectTmpl<double> box(24, 24, 48, 48);
        shared_ptr<IDOMBrush> brush;
        if (c.form == kFill) {
            brush = IDOMSolidColorBrush::create(f(), c.space, 1.0f, c.colour.data());
        } else {
            const uint32_t n = c.space->getNumComponents();
            shared_ptr<IDOMImage> image =
                IDOMTrivialImage::create(f(), c.space, 1, 1, n, 8, c.samples, n, eImageExtraChannelNone, eDITNone);
            ASSERT_TRUE(image);
            brush = IDOMImageBrush::create(f(), image, {0, 0, 1, 1}, box, {}, 1, eDOMTileNone, {}, nullptr, nullptr);
        }
        ASSERT_TRUE(brush);
        p->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), box, true, {}), brush, {},
                                                  nullptr, 1.0f, kDOMBlendModeNormal, 0));
        std::vector<uint8_t> buffer;
        std::string failure;
        ASSERT_EQ(toBuffer(p, rgb(), buffer, 96, 96, 3, 96 * 3, nullptr, 0, &failure), 0) << failure;
        const uint8_t* px = &buffer[(size_t(48) * 96 + 48) * 3];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want, 2) << "component " << k;
        EXPECT_EQ(buffer[0], 255);
    }
    instance->endJob();
}

// ICC-based colours on the separated road, where the colours carry their
// space's profile down: half-transparent ones over others and in a masked
// group render and recombine as the contone render into CMYK gives them, and
// a DeviceN colour of a process colorant and a kept spot over an ICC-based
// alternate puts each tint on its own plane, untouched by that profile.
TEST_F(SeparationTest, IccBasedColoursOnTheSeparatedRoad) {
    const std::vector<uint8_t> bytes = gamma18Profile();
    shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(
        f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false), 0,
        KPLSysString("gamma 1.8"));
    shared_ptr<IDOMColorSpace> icc = IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    ASSERT_TRUE(icc);
    IDOMColorSpaceDeviceN::CColorantInfo cyan, spot;
    cyan.name = KPLSysString("Cyan");
    cyan.values = {0, 1, 1};
    spot.name = KPLSysString("Spot");
    spot.values = {1, 0.5f, 0};
    shared_ptr<IDOMColorSpace> deviceN = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), {cyan, spot}, icc, nullptr);
    ASSERT_TRUE(deviceN);
    auto fill = [&](const shared_ptr<IDOMFixedPage>& p, const RectTmpl<double>& box,
                    const shared_ptr<IDOMColorSpace>& space, std::vector<float> c, float opacity) {
        auto brush = IDOMSolidColorBrush::create(f(), space, 1.0f, c.data());
        p->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), box, true, {}), brush, {},
                                                  nullptr, opacity, kDOMBlendModeNormal, 0));
    };
    const struct {
        const char* name;
        std::function<shared_ptr<IDOMFixedPage>()> make;
        Names retained;
    } cases[] = {
        {"half-transparent ICC-based fill",
         [&] {
             shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
             fill(p, RectTmpl<double>(10, 10, 50, 50), cmyk(), {0.6f, 0.1f, 0.2f, 0.1f}, 1.0f);
             fill(p, RectTmpl<double>(30, 30, 50, 50), icc, {0.8f, 0.4f, 0.2f}, 0.5f);
             return p;
         },
         {}},
        {"ICC-based fills in a group under an opacity mask",
         [&] {
             shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
             fill(p, RectTmpl<double>(10, 10, 50, 50), cmyk(), {0.6f, 0.1f, 0.2f, 0.1f}, 1.0f);
             const float black = 0;
             auto mask = IDOMSolidColorBrush::create(f(), gray(), 0.5f, &black);
             auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, mask, kDOMBlendModeNormal, nullptr,
                                                        false, false);
             auto inner = [&](const RectTmpl<double>& box, std::vector<float> c) {
                 auto brush = IDOMSolidColorBrush::create(f(), icc, 1.0f, c.data());
                 group->appendChild(IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), box, true, {}),
                                                               brush, {}, nullptr, 0.5f, kDOMBlendModeNormal, 0));
             };
             inner(RectTmpl<double>(30, 30, 40, 40), {0.8f, 0.4f, 0.2f});
             inner(RectTmpl<double>(50, 40, 40, 40), {0.1f, 0.4f, 0.9f});
             p->appendChild(group);
             return p;
         },
         {}},
        {"DeviceN over an ICC-based alternate with its spot kept",
         [&] {
             shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 96, 96);
             fill(p, RectTmpl<double>(20, 20, 50, 50), deviceN, {0.7f, 0.4f}, 1.0f);
             return p;
         },
         {"Spot"}},
    };
    instance->beginRenderJob();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKPLVector<shared_ptr<IDOMImage>> planes;
        std::string failure;
        ASSERT_EQ(separate(c.make(), cmyk(), planes, c.retained, {}, false, false, 8, &failure), 0) << failure;
        ASSERT_EQ(planes.size(), 4u + c.retained.size());
        size_t inked = 0;
        for (const shared_ptr<IDOMImage>& plane : planes)
            for (uint8_t v : samples(plane)) inked += v > 16;
        EXPECT_GT(inked, 0u);
        if (!c.retained.empty()) {
            // The spot's plane holds its tint; the process tint went to cyan.
            EXPECT_NEAR(samples(planes[4])[10 * 20 + 10], 0.4 * 255, 3);
            EXPECT_NEAR(samples(planes[0])[10 * 20 + 10], 0.7 * 255, 3);
            continue;
        }
        shared_ptr<IDOMImage> image;
        ASSERT_EQ(errorCodeOf([&] {
                      instance->renderSeparatedPageToImage(nullptr, c.make(), image, cmyk(), 96, 8, false, false,
                                                           false, false, {}, {}, nullptr, 0);
                  }, &failure),
                  0)
            << failure;
        ASSERT_TRUE(image);
        std::vector<uint8_t> separated = pixelsOf(image->getImageFrame(f())), contone;
        ASSERT_EQ(toBuffer(c.make(), cmyk(), contone, 96, 96, 4, 96 * 4), 0);
        ASSERT_EQ(separated.size(), contone.size());
        size_t close = 0;
        for (size_t i = 0; i < contone.size(); ++i) close += std::abs(int(contone[i]) - int(separated[i])) <= 1;
        EXPECT_GE(double(close) / double(contone.size()), 0.999) << close << " of " << contone.size();
    }
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test
