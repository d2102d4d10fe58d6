// The walk over a pass's items as it is recorded: a translucent fill is
// committed before anything that meets it is drawn, the target pair gets a
// barrier only before a backdrop read over what was written since the last
// one, and the failures of the drawing code.
#include <functional>
#include <string>

#include "rendertestsupport.h"
#include "vkrscene.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

// The commands of one render, in a letter each: '[' and ']' a render pass,
// 'B' a barrier inside it, 'q' a quad without vertex buffer (initialise, mask
// fill, composite with white, full-area commit), 'C' a commit draw (its only
// push is the 8-byte offset at vertex offset 0) and 'D' any other item draw.
// The first index of every item draw and of every commit draw, in order.
struct CFirstIndices {
    std::vector<uint32_t> drawn, committed;
};

std::string recordedWalk(const shared_ptr<KPL::IDOMFixedPage>& p, CFirstIndices* firsts = nullptr) {
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    using F = CVulkanDeviceFunctions;
    VornTest::DeviceHook<&F::cmdBeginRenderPass> begin(device.functions);
    VornTest::DeviceHook<&F::cmdEndRenderPass> end(device.functions);
    VornTest::DeviceHook<&F::cmdPipelineBarrier> barrier(device.functions);
    VornTest::DeviceHook<&F::cmdDraw> draw(device.functions);
    VornTest::DeviceHook<&F::cmdDrawIndexed> indexed(device.functions);
    VornTest::DeviceHook<&F::cmdPushConstants> push(device.functions);
    std::string trace;
    bool inside = false, offsetOnly = false;
    begin.handle([&](VkCommandBuffer b, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
        inside = true;
        trace += '[';
        begin.real()(b, info, contents);
    });
    end.handle([&](VkCommandBuffer b) {
        inside = false;
        trace += ']';
        end.real()(b);
    });
    barrier.handle([&](VkCommandBuffer b, VkPipelineStageFlags s, VkPipelineStageFlags d, VkDependencyFlags f,
                       uint32_t m, const VkMemoryBarrier* mb, uint32_t n, const VkBufferMemoryBarrier* bb, uint32_t i,
                       const VkImageMemoryBarrier* ib) {
        if (inside) trace += 'B';
        barrier.real()(b, s, d, f, m, mb, n, bb, i, ib);
    });
    draw.handle([&](VkCommandBuffer b, uint32_t v, uint32_t n, uint32_t first, uint32_t instance) {
        trace += 'q';
        draw.real()(b, v, n, first, instance);
    });
    indexed.handle([&](VkCommandBuffer b, uint32_t count, uint32_t n, uint32_t first, int32_t offset, uint32_t instance) {
        trace += offsetOnly ? 'C' : 'D';
        if (firsts) (offsetOnly ? firsts->committed : firsts->drawn).push_back(first);
        indexed.real()(b, count, n, first, offset, instance);
    });
    push.handle([&](VkCommandBuffer b, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                    uint32_t size, const void* values) {
        if (stages == VK_SHADER_STAGE_VERTEX_BIT) offsetOnly = offset == 0 && size == 8;
        if (stages == VK_SHADER_STAGE_FRAGMENT_BIT) offsetOnly = false;
        push.real()(b, layout, stages, offset, size, values);
    });
    render(p, 90, 70, {});
    return trace;
}

shared_ptr<KPL::IDOMPathNode> translucent(double x, double y) {
    return filled(rectGeometry(x, y, 20, 20), solid(rgb(), {0, 0, 1}), 0.5f);
}
shared_ptr<KPL::IDOMPathNode> opaque(double x, double y) {
    return filled(rectGeometry(x, y, 20, 20), solid(rgb(), {1, 0, 0}));
}

}  // namespace

TEST(VornDrawing, TheWalkCommitsAndBarriersOnlyWhereItemsMeet) {
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    // Every pass starts with the initialise and mask-fill quads and the
    // barrier over the mask, and ends by committing what is left, a barrier
    // over the target pair, and the composite with white and its commit.
    const std::string start = "[qqB", finish = "qBq]";
    struct CCase {
        const char* name;
        std::vector<shared_ptr<KPL::IDOMPathNode>> nodes;
        std::string walk;
    };
    const CCase cases[] = {
        // The first translucent fill reads the initialised target: a barrier first.
        {"one translucent fill", {translucent(5, 5)}, "BD" "BC" "B"},
        // The second meets the first: the first is committed, and the target
        // it was committed into gets a barrier before the second reads it.
        {"two that overlap", {translucent(5, 5), translucent(15, 15)}, "BD" "BCBD" "BC" "B"},
        // Apart, they wait for the end and are committed together.
        {"two apart", {translucent(5, 5), translucent(50, 40)}, "BD" "D" "BCC" "B"},
        // An opaque fill over a translucent one commits it first.
        {"opaque over translucent", {translucent(5, 5), opaque(15, 15)}, "BD" "BCD" "B"},
        // A translucent fill over an opaque one drawn since the last barrier gets one.
        {"translucent over opaque", {translucent(5, 5), opaque(50, 40), translucent(60, 45)}, "BD" "D" "BD" "BCC" "B"},
        // One outside what was drawn since the last barrier gets none.
        {"translucent apart from opaque", {translucent(5, 5), opaque(50, 40), translucent(50, 5)}, "BD" "D" "D" "BCC" "B"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<KPL::IDOMFixedPage> p = page(90, 70);
        for (const auto& node : c.nodes) p->appendChild(node);
        EXPECT_EQ(recordedWalk(p), start + c.walk + finish);
    }
}

// Items waiting for their commit are committed newest first, one draw each.
TEST(VornDrawing, UncommittedItemsAreCommittedNewestFirst) {
    CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    shared_ptr<KPL::IDOMFixedPage> p = page(90, 70);
    for (double x : {2.0, 24.0, 46.0, 68.0}) p->appendChild(translucent(x, 5));
    CFirstIndices firsts;
    EXPECT_EQ(recordedWalk(p, &firsts), "[qqB" "BDDDD" "BCCCC" "B" "qBq]");
    ASSERT_EQ(firsts.drawn.size(), 4u);
    EXPECT_EQ(firsts.committed, std::vector<uint32_t>(firsts.drawn.rbegin(), firsts.drawn.rend()));
}

namespace {

// An item of a kind the walk does not know.
class CUnknownItem : public CVkRSceneItem {
public:
    int32_t getType() const override { return 7; }
    int32_t getPipelineType() const override { return 0; }
    void countVertices(CVkRVertexSlots&, CVkRVertexCache*, CVkRSharedVertexMap&) override {}
    void fillVertices(CVkRVertexSlots&) override {}
    void setVertexBuffers(const CVkRVertexBuffers&, CVkRVertexCache*, CVkRSharedVertexMap&) override {}
    void fillPushBufferWithColours(void*, uint32_t) const override {}
    void fillPushBufferWithConstantTransparency(void* buffer, uint32_t size) const override {
        writeTransparency(buffer, size);
    }
    void reset() override { resetCommon(); }
};


shared_ptr<KPL::IDOMColorSpace> twoColorants() {
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (const char* name : {"Orange", "Green"}) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        info.values = {0, 0.5f, 1, 0};
        infos.push_back(info);
    }
    return KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), infos, cmyk(), nullptr);
}

}  // namespace

TEST(VornDrawing, RefusalsOfTheDrawingCode) {
    CVulkanRenderer& r = renderer();
    auto intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    auto scene = CVkRScene::create(factory(), &r.getDevice(), rgb(), 1, 0, intercepts,
                                   KPL::CTransformMatrix<double>(2.0 / 90, 0, 0, 2.0 / 70, -1, -1));
    scene->addItem(std::make_unique<CUnknownItem>());
    CVkRSceneState state;
    CCaught c = caught([&] { r.walkItems(state, *scene); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Unexpected scene type");

    EXPECT_EQ(caught([&] { r.usePipeline(state, nullptr, {}, {}); }).code, 16);
    auto pipeline = KPL::makeObject<CVkRPipeline>(nullptr, CVulkanPipeline{}, VK_NULL_HANDLE, nullptr, nullptr, false,
                                                  0u, 0u);
    c = caught([&] { r.usePipeline(state, pipeline, {}, {}); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Descriptor sets null");

    // Image formats by bits and component count.
    struct CFormat {
        uint8_t bits;
        shared_ptr<KPL::IDOMColorSpace> space;
        VkFormat format;
        int code;
    };
    const CFormat formats[] = {
        {8, gray(), VK_FORMAT_R8_UNORM, 0},
        {16, gray(), VK_FORMAT_R16_UNORM, 0},
        {8, rgb(), VK_FORMAT_R8G8B8A8_UNORM, 0},
        {16, cmyk(), VK_FORMAT_R16G16B16A16_UNORM, 0},
        {12, rgb(), VK_FORMAT_UNDEFINED, 16},
        {8, nullptr, VK_FORMAT_UNDEFINED, 16},
        {8, twoColorants(), VK_FORMAT_UNDEFINED, 100},
    };
    for (const CFormat& f : formats) {
        SCOPED_TRACE(int(f.bits));
        VkFormat got = VK_FORMAT_UNDEFINED;
        EXPECT_EQ(caught([&] { got = CVulkanRenderer::imageFormatFor(f.bits, f.space.get()); }).code, f.code);
        EXPECT_EQ(got, f.format);
    }
}
