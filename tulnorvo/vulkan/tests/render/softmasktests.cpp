// Soft masks drawn on the GPU from scenes made by hand (their builder comes
// with the scene's soft-mask items): luminosity and alpha masks through a
// transfer function, and constant masks; and the passes of groups drawn the
// same way.
#include "rendertestsupport.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrscanlines.h"
#include "vkrscene.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

constexpr uint32_t kW = 16, kH = 8;

struct CSceneRig {
    CVulkanRenderer& r = renderer();
    KPL::shared_ptr<CVkRColourIntercepts> intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    const KPL::CTransformMatrix<double> toDevice{2.0 / kW, 0, 0, 2.0 / kH, -1, -1};

    KPL::shared_ptr<CVkRScene> scene() {
        return CVkRScene::create(factory(), &r.getDevice(), rgb(), 1, 0, intercepts, toDevice);
    }
    std::unique_ptr<CVkRSceneFlatItem> flat(int x, int y, int w, int h, std::initializer_list<float> c, float opacity,
                                            bool softMask) {
        auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(x, y, w, h));
        return CVkRSceneFlatItem::create(shape, toDevice, colour(rgb(), c), opacity, 1, false, softMask, false, nullptr,
                                         0, 0);
    }
    KPL::shared_ptr<CVkRUploadedImage> identityTransfer() {
        auto pool = r.getCommandPools().takeCommandPool();
        KPL::CKPLVector<float> curve = {0.0f, 1.0f};
        auto image = r.getToneCurveImage(pool, curve, false);
        r.getCommandPools().returnCommandPool(pool);
        return image;
    }
    // Finishes the scene and draws it as a tile of the page, read back.
    CRendered draw(const KPL::shared_ptr<CVkRScene>& s) {
        finish(s);
        return drawFinished(s);
    }
    void finish(const KPL::shared_ptr<CVkRScene>& s) {
        auto pool = r.getCommandPools().takeCommandPool();
        auto commands = pool->getCommandBuffer(kVkRGraphicsQueue);
        s->finalize(commands, &r.getCaches().vertexCache);
        pool->returnCommandBuffer(commands);
        r.getCommandPools().returnCommandPool(pool);
    }
    CRendered drawFinished(const KPL::shared_ptr<CVkRScene>& s) {
        const CVkRColorantNames none{};
        CVkRTilePass pass;
        pass.processColorSpace = rgb();
        pass.intercepts = intercepts;
        pass.colorantNames = &none;
        pass.tileWidth = kW;
        pass.tileHeight = kH;
        CVkRTilePassResult result = r.renderTileScene(pass, s);
        CRendered out;
        out.width = kW;
        out.height = kH;
        out.channels = 3;
        out.pixels.resize(kW * kH * 3);
        auto map = KPL::makeObject<CVkRMappedImage>(&r.getDevice(), result.colour);
        for (uint32_t y = 0; y < kH; ++y)
            copyScanLineInterleaved(out.pixels.data() + y * kW * 3, kW * 3, 3, true, kW, 8, y, &map->get(), nullptr);
        map = nullptr;
        r.getHostImageCache().returnImage(result.colour);
        return out;
    }
};

void expectRGB(const CRendered& out, uint32_t x, uint32_t y, double r, double g, double b) {
    EXPECT_NEAR(double(out.sample(x, y, 0)), std::round(r * 255), 2) << x << "," << y;
    EXPECT_NEAR(double(out.sample(x, y, 1)), std::round(g * 255), 2) << x << "," << y;
    EXPECT_NEAR(double(out.sample(x, y, 2)), std::round(b * 255), 2) << x << "," << y;
}

}  // namespace

TEST(VornSoftMasks, LuminosityAndAlphaMasks) {
    for (int32_t subtype : {1, 0}) {
        SCOPED_TRACE(subtype);
        CSceneRig rig;
        auto page = rig.scene();
        auto maskScene = rig.scene();
        // Gray 0.5 on the left half of the mask group (at opacity 0.5 for the alpha mask).
        maskScene->addItem(rig.flat(0, 0, 8, kH, {0.5f, 0.5f, 0.5f}, subtype == 1 ? 1.0f : 0.5f, false));
        auto mask = std::make_unique<CVkRSceneSoftMaskItem>();
        const KPL::RectTmpl<int32_t> bounds(0, 0, 12, kH);
        mask->init(maskScene, KPL::IDOMShape::create(factory(), 96.0f, bounds), rig.toDevice, bounds, 1.0f, subtype,
                   rig.identityTransfer(), 0.0f);
        page->addItem(std::move(mask));
        page->addItem(rig.flat(0, 0, kW, kH, {1, 0, 0}, 1.0f, true));
        CRendered out = rig.draw(page);
        // Left: the mask is 0.5; right of it, inside the mask group: luminosity
        // of white (1) or no alpha (0); past the group: the backdrop value 0.
        expectRGB(out, 2, 4, 1, 0.5, 0.5);
        if (subtype == 1)
            expectRGB(out, 10, 4, 1, 0, 0);
        else
            expectRGB(out, 10, 4, 1, 1, 1);
        expectRGB(out, 14, 4, 1, 1, 1);
    }
}

TEST(VornSoftMasks, AConstantMaskCoversThePass) {
    CSceneRig rig;
    auto page = rig.scene();
    auto constant = CVkRSceneConstantSoftMaskItem::create(0.25f);
    page->addItem(rig.flat(0, 0, 4, kH, {0, 0, 1}, 1.0f, false));
    page->addItem(std::move(constant));
    page->addItem(rig.flat(2, 0, 10, kH, {1, 0, 0}, 1.0f, true));
    CRendered out = rig.draw(page);
    expectRGB(out, 1, 4, 0, 0, 1);
    expectRGB(out, 3, 4, 0.25, 0, 0.75);  // red at a quarter over the blue
    expectRGB(out, 8, 4, 1, 0.75, 0.75);
    expectRGB(out, 14, 4, 1, 1, 1);
}

// --- Group passes ---------------------------------------------------------------------------

namespace {

// A group over (2, 0, 8, kH) of the page whose scene holds red over its left half.
std::unique_ptr<CVkRSceneGroupItem> redGroup(CSceneRig& rig, bool isolated, bool knockout) {
    auto groupScene = rig.scene();
    groupScene->addItem(rig.flat(2, 0, 4, kH, {1, 0, 0}, 1.0f, false));
    auto shape = KPL::IDOMShape::create(factory(), 96.0f, KPL::RectTmpl<int>(2, 0, 8, kH));
    return CVkRSceneGroupItem::create(groupScene, shape, rig.toDevice, 1.0f, 1, false, isolated, knockout);
}

}  // namespace

TEST(VornGroupPasses, AGroupPassLoadsOnlyItsInitialBackdrop) {
    // A renderer of its own, so that every render pass it needs is made here.
    shared_ptr<IVornRenderer> own = makeRenderer();
    CVulkanRenderer& r = static_cast<CVulkanRenderer&>(*own);
    CVulkanDevice& device = const_cast<CVulkanDevice&>(r.getDevice());
    std::vector<std::vector<VkAttachmentLoadOp>> passes;
    VornTest::DeviceHook<&CVulkanDeviceFunctions::createRenderPass> create(device.functions);
    create.handle([&](VkDevice d, const VkRenderPassCreateInfo* info, const VkAllocationCallbacks* a,
                      VkRenderPass* out) {
        if (info->attachmentCount == 7) {
            std::vector<VkAttachmentLoadOp> ops;
            for (uint32_t i = 0; i < 7; ++i) ops.push_back(info->pAttachments[i].loadOp);
            passes.push_back(ops);
        }
        return create.real()(d, info, a, out);
    });
    constexpr VkAttachmentLoadOp L = VK_ATTACHMENT_LOAD_OP_LOAD, D = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    const std::vector<VkAttachmentLoadOp> groupPass = {D, D, D, D, L, L, D};
    struct CCase {
        const char* what;
        bool isolated, knockout;
    };
    for (const CCase& c : {CCase{"non-isolated", false, false}, CCase{"non-isolated knockout", false, true},
                           CCase{"isolated knockout", true, true}}) {
        SCOPED_TRACE(c.what);
        CSceneRig rig{r};
        auto page = rig.scene();
        page->addItem(redGroup(rig, c.isolated, c.knockout));
        CRendered out = rig.draw(page);
        expectRGB(out, 3, 4, 1, 0, 0);
        expectRGB(out, 8, 4, 1, 1, 1);
        expectRGB(out, 12, 4, 1, 1, 1);
    }
    // Each case's group makes its own group pass; beside them only the
    // composite onto the page, which loads all seven.
    const std::vector<VkAttachmentLoadOp> composite(7, L);
    EXPECT_EQ(std::count(passes.begin(), passes.end(), groupPass), 3);
    for (const auto& ops : passes) EXPECT_TRUE(ops == groupPass || ops == composite);
}

TEST(VornGroupPasses, GroupBoundsAreCheckedBeforeTheGroupIsDrawn) {
    struct CCase {
        KPL::RectTmpl<int32_t> bounds;
        int code;
        const char* text;
    };
    const CCase cases[] = {
        {{-1, 0, 8, kH}, 99, "Internal Error: Bad transparency group bounds"},
        {{2, 0, -1, kH}, 99, "Internal Error: Bad transparency group bounds"},
        {{2, 0, 0, kH}, 16, ""},  // passes the check; its pass has no area
        {{2, 0, 8, 0}, 16, ""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.bounds.width);
        CSceneRig rig;
        auto page = rig.scene();
        auto group = redGroup(rig, false, false);
        CVkRSceneGroupItem* item = group.get();
        page->addItem(std::move(group));
        rig.finish(page);
        // The scene's own check is passed by; the drawing checks again.
        item->bounds = c.bounds;
        const CCaught failed = caught([&] { rig.drawFinished(page); });
        EXPECT_EQ(failed.code, c.code);
        if (c.code == 99) {
            EXPECT_EQ(failed.text, c.text);
        }
    }
    // The renderer still draws afterwards.
    CSceneRig rig;
    auto page = rig.scene();
    page->addItem(redGroup(rig, false, false));
    expectRGB(rig.draw(page), 3, 4, 1, 0, 0);
}
