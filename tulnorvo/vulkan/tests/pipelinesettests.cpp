// Pipeline sets: members as the pipeline tables give them, pipelines made
// once per member, blend index or mask, the errors of the lookups, and the
// cache of sets keyed by colour space, pass type and attachments.
#include <gtest/gtest.h>

#include <thread>

#include "shaderrig.h"
#include "dombase.h"
#include "domcolorspace.h"
#include "kplhash.h"
#include "vkrbuildscenestate.h"

using namespace TulnOrvo;
using namespace VornTest;

namespace {

// A pass of the given attachments, all RGBA8 (the soft mask R8).
struct CPass {
    // Shared ownership keeps the images alive for as long as the pass is used. The records hold
    // only what each image's get() returned, and both the render pass and the draws refer to them.
    std::vector<KPL::shared_ptr<CVkRImage>> images;
    std::vector<CVulkanImage> records;
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    // The last image becomes R8 only from five attachments up: CPass(5) gives four RGBA8 images
    // and one R8, CPass(7) six and one, while CPass(4) would be RGBA8 throughout. This order must
    // match the attachment indices the pipelines use, where the soft mask comes last.
    explicit CPass(uint32_t count, uint32_t colourTargets = 0) {
        for (uint32_t i = 0; i < count; ++i) {
            images.push_back(makeImage(i + 1 == count && count >= 5 ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM,
                                       8, 8));
            records.push_back(images.back()->get());
        }
        // A colourTargets of 0 stands for every attachment. Any other value takes that many from
        // the front of records as colour targets, so it must not exceed count, or the span below
        // would run past the end of the vector.
        const uint32_t targets = colourTargets ? colourTargets : count;
        // One load entry for each colour target, so its length has to follow targets and not
        // count.
        const std::vector<uint8_t> load(targets, 0);
        renderPass = KPL::makeObject<CVkRRenderPass>(
            &device(), createRenderPassFor(device(), std::span(records.data(), targets), load, records));
    }
    VkRenderPass get() const { return renderPass->get(); }
};

}  // namespace

// Each row below pins one member's description, so a change to a pipeline table shows up here as a
// named field and not as a wrong pixel in a drawing test. Only descriptions are compared; no
// Vulkan pipeline is requested. The final checks cover members that a pass type leaves out, which
// are recognised by an empty vertexModule.
TEST(VulkanPipelineSets, MembersFollowThePipelineTables) {
    CShaderRig rig;
    auto isolated = rig.pipelines(4, kVkRPassIsolated);
    auto knockout = rig.pipelines(1, kVkRPassKnockoutGroup);
    auto colourOnly = rig.pipelines(3, kVkRPassOpaque);
    auto withAlpha = rig.pipelines(3, kVkRPassOpaqueWithAlpha);
    // The description is held by reference, so the four sets above must stay alive while the rows
    // are read. The fields stand in the order of the initialisers, and adjacent integers would
    // swap without a compile error, so a new field has to be added at the same place in every row.
    struct CRow {
        const CVkRPipelineDescription& d;
        const char* vertex;
        const char* fragment;  // the first of a blend member's 16
        uint32_t inputs, colours;
        std::vector<uint8_t> masks;
        uint32_t colourComponents, vertexPush, fragmentPush, samplers;
        bool transparency;
    };
    // There is one write mask per colour attachment. The value 15 is the sum of Vulkan's four
    // channel bits, 1 + 2 + 4 + 8, and 0 leaves an attachment untouched. So w01 writes attachments
    // 0 and 1 of five, and w23 writes 2 and 3; the k versions say the same for passes of seven
    // attachments.
    const std::vector<uint8_t> w01 = {15, 15, 0, 0, 0}, w23 = {0, 0, 15, 15, 0};
    const std::vector<uint8_t> k01 = {15, 15, 0, 0, 0, 0, 0}, k23 = {0, 0, 15, 15, 0, 0, 0};
    const CRow rows[] = {
        {isolated->opaque.description, "cmyk.opaque.vert", "cmyk.opaque.frag", 5, 5, w01, 0, 24, 0, 0, false},
        {isolated->transparent.description, "cmyk.trans.vert", "isolated.cmyk.normal.frag", 5, 5, w23, 0, 24, 32, 0,
         true},
        {isolated->commit.description, "trianglesoffset.vert", "commit.frag", 5, 5, w01, 0, 8, 0, 0, false},
        {isolated->image.description, "triangles.vert", "isolated.cmyk.texture.normal.frag", 5, 5, w23, 0, 0, 96, 2,
         true},
        {isolated->vertexColour.description, "cmyk.colour.vert", "isolated.cmyk.normal.frag", 5, 5, w23, 4, 0, 32, 0,
         true},
        {isolated->softMaskConstant.description, "pushquadoffset16.vert", "softmaskconstant5.frag", 5, 5,
         {0, 0, 0, 0, 15}, 0, 16, 16, 0, false},
        {isolated->groupComposite.description, "triangles.vert", "isolated.cmyk.composite.normal.frag", 7, 7,
         {0, 0, 0, 0, 0, 15, 15}, 0, 0, 32, 0, true},
        {isolated->compositeWithWhite.description, "fullareaquad.vert", "isolated.cmyk.compositewithwhite.frag", 5,
         5, {0, 0, 15, 0, 0}, 0, 0, 0, 0, false},
        {knockout->opaque.description, "gray.opaque.vert", "gray.opaque.frag", 7, 7, k01, 0, 12, 0, 0, false},
        {knockout->transparent.description, "gray.trans.vert", "group.knockout.gray.normal.frag", 7, 7, k23, 0, 12,
         32, 0, true},
        {knockout->backdropRemoval.description, "pushquad.vert", "group.gray.backdropremoval.frag", 7, 7, k23, 0, 16,
         0, 0, false},
        {knockout->initialise.description, "pushquad.vert", "group.initialise.frag", 7, 7, k01, 0, 16, 0, 0, false},
        {knockout->groupComposite.description, "triangles.vert", "group.knockout.gray.composite.normal.frag", 7, 2,
         {15, 15}, 0, 0, 32, 0, true},
        {knockout->softMaskConstant.description, "pushquadoffset16.vert", "softmaskconstant7.frag", 7, 7,
         {0, 0, 0, 0, 0, 0, 15}, 0, 16, 16, 0, false},
        {knockout->softMaskRgbLuminosity.description, "pushquadoffset16.vert", "softmask.rgbluminosity.frag", 3, 3,
         {0, 0, 15}, 0, 16, 16, 1, false},
        {knockout->convert4Quad.description, "pushquad.vert", "colourconvert.4.frag", 3, 3, {0, 0, 15}, 0, 16, 0, 1,
         false},
        {knockout->convertSimple3.description, "fullareaquad.vert", "colourconvert.simple.3.frag", 2, 2, {0, 15}, 0,
         0, 0, 1, false},
        {knockout->downsample.description, "fullareaquadtexture.vert", "downsample.frag", 1, 1, {15}, 0, 0, 12, 1,
         false},
        {knockout->colourMerge.description, "fullareaquad.vert", "colourmerge.frag", 3, 3, {15, 0, 0}, 0, 0, 64, 0,
         false},
        {knockout->toneCurve.description, "fullareaquad.vert", "tonecurve.frag", 1, 1, {15}, 0, 0, 16, 4, false},
        {colourOnly->opaque.description, "rgb.opaque.vert", "rgb.opaque.frag", 2, 2, {15, 0}, 0, 20, 0, 0, false},
        {withAlpha->opaqueOverprint.description, "rgb.opaque.vert", "rgb.opaque.frag", 2, 2, {15, 15}, 0, 20, 0, 0,
         false},
    };
    for (const CRow& r : rows) {
        // The trace names the row when a check fails. Some rows share a fragment name, such as the
        // transparent and vertex colour members, and are then told apart by the vertex module in
        // the first check.
        SCOPED_TRACE(r.fragment);
        EXPECT_EQ(r.d.vertexModule, r.vertex);
        // A member has either one fragmentModule or a list with one module per blend mode. An
        // empty list marks the single-module kind, so the list is tested before its first entry is
        // read.
        EXPECT_EQ(r.d.fragmentModules.empty() ? r.d.fragmentModule : r.d.fragmentModules[0], r.fragment);
        if (!r.d.fragmentModules.empty()) {
            EXPECT_EQ(r.d.fragmentModules.size(), 16u);
        }
        EXPECT_EQ(r.d.inputAttachments, r.inputs);
        EXPECT_EQ(r.d.colourAttachments, r.colours);
        EXPECT_EQ(r.d.writeMasks, r.masks);
        EXPECT_EQ(r.d.vertexColourComponents, r.colourComponents);
        EXPECT_EQ(r.d.vertexPushSize, r.vertexPush);
        EXPECT_EQ(r.d.fragmentPushSize, r.fragmentPush);
        EXPECT_EQ(r.d.samplers, r.samplers);
        EXPECT_EQ(r.d.transparencyParameters, r.transparency);
        EXPECT_FALSE(r.d.textureCoordinates);
    }
    // The last of the 16 blend modules is checked by itself, because the loop looks only at the
    // first one and at the size of the list.
    EXPECT_EQ(isolated->transparent.description.fragmentModules[15], "isolated.cmyk.luminosity.frag");
    // A plain group's composite reads six attachments, where the isolated and knockout composites
    // in the table read seven.
    EXPECT_EQ(rig.pipelines(3, kVkRPassGroup)->groupComposite.description.inputAttachments, 6u);
    // A group's sets have no full-area commit or compositing with white.
    EXPECT_TRUE(knockout->compositeWithWhite.description.vertexModule.empty());
    EXPECT_TRUE(knockout->fullAreaCommit.description.vertexModule.empty());
    // An opaque tile's set holds the opaque members alone.
    EXPECT_TRUE(colourOnly->transparent.description.vertexModule.empty());
    EXPECT_TRUE(colourOnly->initialise.description.vertexModule.empty());
    EXPECT_TRUE(withAlpha->downsample.description.vertexModule.empty());
}

// A set can be made for 1, 3 or 4 colour components, so 2 and 5 are refused with code 100. An
// unknown pass type gives 99, and a missing shader set or an empty context gives 16. The last two
// cases call create directly, since the rig supplies both of those arguments itself.
TEST(VulkanPipelineSets, CreationRefusesWhatNoPassCanDraw) {
    CShaderRig rig;
    EXPECT_EQ(catchError([&] { rig.pipelines(2, kVkRPassIsolated); }).parameter,
              "Unsupported target color space for Vulkan renderer");
    EXPECT_EQ(catchError([&] { rig.pipelines(5, kVkRPassIsolated); }).code, 100);
    const auto bad = catchError([&] { rig.pipelines(3, 5); });
    EXPECT_EQ(bad.code, 99);
    EXPECT_EQ(bad.parameter, "Internal Error: Bad pipeline group decision logic");
    EXPECT_EQ(catchError([&] { CVkRPipelines::create(rig.context(), nullptr, 3, 0); }).code, 16);
    EXPECT_EQ(catchError([&] { CVkRPipelines::create({}, rig.sets, 3, 0); }).code, 16);
}

TEST(VulkanPipelineSets, PipelinesAreMadeOncePerMemberBlendAndMask) {
    CShaderRig rig;
    auto set = rig.pipelines(3, kVkRPassIsolated);
    CPass pass(5);
    // The hook goes in after the set and the pass are made, so its count covers only what the
    // lookups below create.
    DeviceHook<&CVulkanDeviceFunctions::createGraphicsPipelines> create(device().functions);
    // The opaque member has a single fragment module, so its blend index plays no part in the
    // lookup: 7, 1 and, further down, 0 all give the same pipeline. For the transparent member the
    // index selects the pipeline, and 2 and 16 give two different ones.
    auto opaque = set->getPipeline(kVkROpaquePipeline, 7, pass.get());
    EXPECT_EQ(set->getPipeline(kVkROpaquePipeline, 1, pass.get()).get(), opaque.get());
    auto multiply = set->getPipeline(kVkRTransparentPipeline, 2, pass.get());
    EXPECT_EQ(set->getPipeline(kVkRTransparentPipeline, 2, pass.get()).get(), multiply.get());
    EXPECT_NE(set->getPipeline(kVkRTransparentPipeline, 16, pass.get()).get(), multiply.get());
    // Transparent and textured shapes share one commit pipeline, so asking for the second kind
    // creates nothing new.
    auto commit = set->getCommitPipeline(kVkRTransparentPipeline, pass.get());
    EXPECT_EQ(set->getCommitPipeline(kVkRTexturedPipeline, pass.get()).get(), commit.get());
    EXPECT_EQ(set->getOverprintPipeline(5, pass.get()).get(), set->getOverprintPipeline(5, pass.get()).get());
    // The five creations are opaque, transparent with blend 2, transparent with blend 16, commit,
    // and overprint with mask 5. The other four requests up to here were answered with pipelines
    // already made.
    EXPECT_EQ(create.calls(), 5);
    // A later render pass over attachments of the same formats gets the same pipeline.
    CPass other(5);
    // Vulkan lets a pipeline be used with any render pass compatible with the one it was created
    // for, so the lookup need not depend on the render pass handle. Both passes exist at the same
    // time here, so their handles differ and the match cannot come from a reused handle.
    EXPECT_EQ(set->getPipeline(kVkROpaquePipeline, 0, other.get()).get(), opaque.get());
    EXPECT_TRUE(multiply->takesTransparencyParameters());
    // For RGB the vertex push is five floats, three colour components and a two-part offset: 5 * 4
    // = 20 bytes. Gray has 3 * 4 = 12 and CMYK 6 * 4 = 24 by the same rule.
    EXPECT_EQ(multiply->getVertexPushSize(), 20u);
    EXPECT_EQ(multiply->getFragmentPushSize(), 32u);
    EXPECT_NE(multiply->getDescriptorLayout(), VK_NULL_HANDLE);
}

// The set is for a group pass, which lacks compositeWithWhite and fullAreaCommit, so asking for
// either gives code 100. Code 16 marks a bad argument: a blend index outside 1 to 16 for a blend
// member, or a null render pass. Code 99 marks a pipeline type that the called lookup does not
// serve. Overprint pipelines, for instance, come from getOverprintPipeline and not from
// getPipeline.
TEST(VulkanPipelineSets, LookupsReportTheirErrors) {
    CShaderRig rig;
    auto group = rig.pipelines(3, kVkRPassGroup);
    CPass pass(7);
    struct CCase {
        std::function<void()> call;
        int code;
        const char* parameter;
    };
    const CCase cases[] = {
        {[&] { group->getSinglePipeline(group->compositeWithWhite, pass.get()); }, 100,
         "Internal Error: Requested a pipeline in an invalid context"},
        {[&] { group->getSinglePipeline(group->fullAreaCommit, pass.get()); }, 100,
         "Internal Error: Requested a pipeline in an invalid context"},
        {[&] { group->getPipeline(kVkRTransparentPipeline, 0, pass.get()); }, 16, ""},
        {[&] { group->getPipeline(kVkRTransparentPipeline, 17, pass.get()); }, 16, ""},
        {[&] { group->getPipeline(kVkROpaquePipeline, 1, VK_NULL_HANDLE); }, 16, ""},
        {[&] { group->getBlendPipeline(group->image, 3, VK_NULL_HANDLE); }, 16, ""},
        {[&] { group->getPipeline(kVkROverprintPipeline, 1, pass.get()); }, 99, "Internal Error: Invalid pipeline type"},
        {[&] { group->getCommitPipeline(kVkROpaquePipeline, pass.get()); }, 99,
         "Internal Error: Commit pipeline requested for no-commit case"},
        {[&] { group->getCommitPipeline(kVkRVertexColourPipeline, pass.get()); }, 99,
         "Internal Error: Commit pipeline requested for coloured case"},
        {[&] { group->getCommitPipeline(9, pass.get()); }, 99, "Internal Error: Invalid pipeline type"},
    };
    for (const CCase& c : cases) {
        const CCaught caught = catchError(c.call);
        EXPECT_EQ(caught.code, c.code) << c.parameter;
        EXPECT_EQ(caught.parameter, c.parameter);
    }
    // Nothing was stored for a failed request.
    EXPECT_TRUE(group->transparent.pipelines.empty());
    // This changes the set itself, so it has to come after the other cases. Mask 3 has not been
    // requested from this set before, so no stored pipeline can answer the call and hide the
    // missing masks.
    group->opaqueOverprint.description.writeMasks.clear();
    EXPECT_EQ(catchError([&] { group->getOverprintPipeline(3, pass.get()); }).parameter,
              "Internal error: Overprinting pipeline does not have output masks");
}

// Mask 0 leaves the colour alone and still writes alpha/shape; mask 15 is opaque.
TEST(VulkanPipelineSets, OverprintPipelinesWriteOnlyTheMaskedChannels) {
    CShaderRig rig;
    auto set = rig.pipelines(4, kVkRPassIsolated);
    for (uint8_t mask : {uint8_t(0), uint8_t(5), uint8_t(15)}) {
        SCOPED_TRACE(int(mask));
        // A new pass for each mask keeps the result of one round out of the next.
        CPass pass(5);
        // The value 0.25 lies between the extremes, so a channel left alone (0.25 * 255 = 63.75,
        // read back as 64) differs both from a written one at 255 and from a cleared one at 0.
        std::vector<double> before(8 * 8 * 4, 0.25);
        fill(pass.records[0], before);
        fill(pass.records[1], std::vector<double>(8 * 8 * 4, 0));
        for (int i = 2; i < 4; ++i) fill(pass.records[i], std::vector<double>(8 * 8 * 4, 0));
        // The fifth attachment is R8, so it takes one value per pixel where the others take four.
        fill(pass.records[4], std::vector<double>(8 * 8, 0));
        CQuads quads;
        // The corners run from -1 to 1 in clip space, so the quad covers all 64 pixels and the
        // alpha check below can compare the whole image.
        quads.add(-1, -1, 1, 1);
        CVulkanBufferPair buffers = upload(quads);
        runPass(pass.records, pass.records, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
            auto pipeline = set->getOverprintPipeline(mask, renderPass);
            bindWithImages(rig, *pipeline, cb, pass.records);
            bindVertexAndIndexBuffers(device(), cb, buffers);
            // Four CMYK components at full strength, then an offset of zero: six floats, 24 bytes.
            // They go in the second data pair of push, which is the vertex stage's; the opaque
            // member has no fragment push, so the first pair is null and 0.
            const float colour[6] = {1, 1, 1, 1, 0, 0};
            push(*pipeline, cb, nullptr, 0, colour, 24);
            cmdDrawIndexed(device().functions, cb, 6, 1, 0, 0, 0);
        });
        // The recorded draw refers to these buffers, so they may go only once runPass has
        // returned.
        destroyVulkanBufferPair(device(), buffers);
        const std::vector<double> colour = read(pass.records[0]), alpha = read(pass.records[1]);
        // Bit c of the mask opens channel c of the first pixel. Mask 5 is binary 0101, so channels
        // 0 and 2 become 255 while 1 and 3 stay at 64. The second attachment is written in full
        // whatever the mask, even when it is 0.
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(colour[c], (mask >> c) & 1 ? 255 : 64) << c;
        EXPECT_EQ(alpha, std::vector<double>(8 * 8 * 4, 255));
    }
}

TEST(VulkanPipelineSets, CacheKeysColourSpacePassTypeAndAttachments) {
    CShaderRig rig;
    CVkRPipelineSetCache cache(1000);
    const CVkRAttachmentDescription a[2] = {{64, 32, VK_FORMAT_R8G8B8A8_UNORM}, {64, 32, VK_FORMAT_R8_UNORM}};
    // Each variant differs from the base list in one respect, the width here and the first format
    // below, so a key that ignored either one would return the first set.
    const CVkRAttachmentDescription wider[2] = {{65, 32, VK_FORMAT_R8G8B8A8_UNORM}, {65, 32, VK_FORMAT_R8_UNORM}};
    const CVkRAttachmentDescription deeper[2] = {{64, 32, VK_FORMAT_R16G16B16A16_UNORM}, {64, 32, VK_FORMAT_R8_UNORM}};
    auto first = getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 0, a);
    EXPECT_EQ(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 0, a).get(), first.get());
    EXPECT_NE(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 0, wider).get(), first.get());
    EXPECT_NE(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 0, deeper).get(), first.get());
    EXPECT_NE(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 1, a).get(), first.get());
    EXPECT_NE(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x4321, 0, a).get(), first.get());
    // The five entries are the base set and one for each of the four variants; the repeated
    // request added none. The equal total cost shows that each set counts as 1, so the limit is in
    // effect a number of sets.
    EXPECT_EQ(cache.getCount(), 5u);
    EXPECT_EQ(cache.getTotalCost(), 5u);
    EXPECT_EQ(first->getPassType(), 0u);
    EXPECT_EQ(first->getColourComponents(), 3);
    EXPECT_EQ(pipelineSetKey(0x1234, 0, a), pipelineSetKey(0x1234, 0, a));
    EXPECT_NE(pipelineSetKey(0x1234, 0, a), pipelineSetKey(0x1234, 2, a));

    // The limit bounds the sets kept; an evicted set is made again.
    cache.setCostLimit(2);
    EXPECT_EQ(cache.getCount(), 2u);
    // The test still holds the evicted set through first, so its address cannot be given to the
    // new one, and different pointers prove that a new set was made.
    EXPECT_NE(getPipelineSet(cache, rig.context(), rig.sets, 3, 0x1234, 0, a).get(), first.get());

    // A component count no pass can draw is refused and nothing is cached.
    EXPECT_EQ(catchError([&] { getPipelineSet(cache, rig.context(), rig.sets, 5, 9, 0, a); }).code, 100);
    EXPECT_EQ(catchError([&] { getPipelineSet(cache, rig.context(), nullptr, 3, 9, 0, a); }).code, 16);
    EXPECT_EQ(catchError([&] {
                  getPipelineSet(cache, rig.context(), rig.sets, nullptr, 0, std::span<const CVkRAttachmentDescription>(a));
              }).code,
              16);
    // This plants a null entry under the very key the lookup will build. The key takes the hash,
    // the pass type and the attachments but no component count, so the hash alone has to tell
    // colour spaces apart.
    cache.put(pipelineSetKey(0x99, 0, a), nullptr, 1);
    EXPECT_EQ(catchError([&] { getPipelineSet(cache, rig.context(), rig.sets, 3, 0x99, 0, a); }).parameter,
              "Internal Error: Null pipelines found in cache");
}

// The vertex modules: the pushed offset moves a shape, a per-vertex colour
// reaches the fragment stage, and the commit copies the scratch pair.
TEST(VulkanPipelineSets, VertexModulesPlaceAndColourTheirShapes) {
    CShaderRig rig;
    auto set = rig.pipelines(3, kVkRPassIsolated);
    CPass pass(5);
    for (int i = 0; i < 4; ++i) fill(pass.records[i], std::vector<double>(8 * 8 * 4, 0));
    // The soft mask is filled with 1 here, not 0 as in the overprint test, because the per-vertex
    // colour is expected to arrive at full strength.
    fill(pass.records[4], std::vector<double>(8 * 8, 1));
    // The left half as positions; with a per-vertex colour of (0.2, 0.6, 1) after them.
    const float left[8] = {-1, -1, 0, -1, -1, 1, 0, 1};
    std::vector<float> coloured;
    // Each vertex becomes five floats, x, y and three colour components, so the four vertices fill
    // 20 floats. The vertex colour member expects exactly this interleaving.
    for (int v = 0; v < 4; ++v) coloured.insert(coloured.end(), {left[2 * v], left[2 * v + 1], 0.2f, 0.6f, 1.0f});
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    const VkCommandPool pool = createCommandPool(device(), false);
    const VkCommandBuffer upload = allocateCommandBuffer(device(), pool);
    auto positions = CVkRVertexBuffer::create(device(), upload, left, indices);
    auto withColour = CVkRVertexBuffer::create(device(), upload, coloured, indices);
    // The command buffer goes before its pool: destroying a Vulkan command pool also frees the
    // buffers allocated from it, and the handle would no longer be valid.
    freeCommandBuffer(device(), upload, pool);
    destroyCommandPool(device(), pool);
    runPass(pass.records, pass.records, [&](VkCommandBuffer cb, VkRenderPass renderPass) {
        // Opaque red moved by one half to the right.
        auto opaque = set->getPipeline(kVkROpaquePipeline, 1, renderPass);
        bindWithImages(rig, *opaque, cb, pass.records);
        bindVertexAndIndexBuffers(device(), cb, positions->get());
        // Three colour components, then the offset (1, 0). Clip space is 2 wide, so adding 1 to x
        // moves the span from -1..0 to 0..1, which is pixel columns 4 to 7.
        const float red[5] = {1, 0, 0, 1, 0};
        push(*opaque, cb, nullptr, 0, red, 20);
        cmdDrawIndexed(device().functions, cb, 6, 1, 0, 0, 0);
        // The opaque draw has just written attachments 0 and 1, and the next pipeline takes all
        // five attachments as inputs. Without this barrier its reads would not be ordered after
        // those writes.
        barrierColourAttachmentsForShaderRead(device(), cb, std::span(pass.records.data(), 2));
        // The per-vertex colour, normal blend at full alpha, into the scratch pair.
        auto vertexColour = set->getPipeline(kVkRVertexColourPipeline, 1, renderPass);
        bindWithImages(rig, *vertexColour, cb, pass.records);
        bindVertexAndIndexBuffers(device(), cb, withColour->get());
        // Eight floats fill the 32 bytes of the fragment push. This member has no vertex push, so
        // the shape stays in the left half and its colour comes from the vertex buffer.
        const float trans[8] = {1, 1, 0, 1, 1, 1, 1, 0};
        push(*vertexColour, cb, trans, 32);
        cmdDrawIndexed(device().functions, cb, 6, 1, 0, 0, 0);
    });
    const std::vector<double> colour = read(pass.records[0]), scratch = read(pass.records[2]);
    for (uint32_t x = 0; x < 8; ++x) {
        // The index of the first component of pixel x in row 3, with eight pixels to a row and
        // four components to a pixel.
        const size_t at = size_t(3 * 8 + x) * 4;
        // No commit pipeline runs in this pass, so the per-vertex colour stays in attachment 2 and
        // the left half of attachment 0 remains 0. The expected bytes are 0.2 * 255 = 51, 0.6 *
        // 255 = 153 and 1 * 255 = 255.
        EXPECT_EQ(colour[at], x >= 4 ? 255 : 0) << x;
        EXPECT_EQ(scratch[at], x < 4 ? 51 : 0) << x;
        EXPECT_EQ(scratch[at + 1], x < 4 ? 153 : 0) << x;
        EXPECT_EQ(scratch[at + 2], x < 4 ? 255 : 0) << x;
    }
}

// Tiles on several threads share a set: each pipeline is still made once.
TEST(VulkanPipelineSets, ThreadsRequestingOnePipelineShareIt) {
    CShaderRig rig;
    auto set = rig.pipelines(4, kVkRPassGroup);
    CPass pass(7);
    DeviceHook<&CVulkanDeviceFunctions::createGraphicsPipelines> create(device().functions);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so each thread writes its own slot
    // without a lock and no reallocation can move the slots.
    std::vector<CVkRPipeline*> got(8);
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = set->getPipeline(kVkRTexturedPipeline, 5, pass.get()).get(); });
    // Every thread must have finished before the count and the slots are read, and before the
    // locals they captured by reference go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(create.calls(), 1);
    for (CVkRPipeline* p : got) EXPECT_EQ(p, got[0]);
}

// The key of a DOM colour space's set is its structural hash and its count.
TEST(VulkanPipelineSets, ADomColourSpaceGivesItsCountAndHash) {
    CShaderRig rig;
    CVkRPipelineSetCache cache(1000);
    const CVkRAttachmentDescription a[1] = {{8, 8, VK_FORMAT_R8G8B8A8_UNORM}};
    KPL::shared_ptr<KPL::IKPLClassFactory> factory = KPL::createClassFactory();
    // The DOM classes are registered before the factory is used to create the colour spaces below.
    KPL::registerDOMClasses(factory.get());
    struct CRow {
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        int32_t components;
    } const rows[] = {
        {KPL::IDOMColorSpaceDeviceGray::create(factory.get()), 1},
        {KPL::IDOMColorSpaceDeviceRGB::create(factory.get()), 3},
        {KPL::IDOMColorSpaceDeviceCMYK::create(factory.get()), 4},
    };
    for (const CRow& r : rows) {
        // The first lookup passes the colour space itself. The one after the hash passes the count
        // and hash by hand and must find the same set, which proves that both overloads build the
        // same key.
        auto set = getPipelineSet(cache, rig.context(), rig.sets, r.space.get(), 1, a);
        EXPECT_EQ(set->getColourComponents(), r.components);
        uint64_t hash = 0;
        // A failed hash ends the test here, since the lookup after it would otherwise use a
        // meaningless key.
        ASSERT_TRUE(r.space->computeHash(hash));
        EXPECT_EQ(getPipelineSet(cache, rig.context(), rig.sets, r.components, hash, 1, a).get(), set.get());
        EXPECT_EQ(getPipelineSet(cache, rig.context(), rig.sets, r.space.get(), 1, a).get(), set.get());
    }
    // One set for each colour space: in every row only the first of the three lookups adds an
    // entry.
    EXPECT_EQ(cache.getCount(), 3u);
}
