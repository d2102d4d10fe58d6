// Render passes, frame buffers, pipelines, samplers and descriptors.
#include <gtest/gtest.h>

#include "shaders/shaders.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;
using VornTest::device;
using VornTest::DeviceHook;

namespace {

// Creates real Vulkan objects on the shared test device and checks both the create infos that
// reach the driver functions and the errors raised for bad arguments. DeviceHook handlers sit on
// entries of the device's function table, copy what a call was given into local records and, apart
// from one that simulates a failure, pass the call on. The records hold copies because Vulkan's
// info structures need to be valid only during the call. Refusals are read through catchError as a
// code, with the parameter text where it matters. The tests release by hand what they create,
// except for the objects that CFivePass owns.
CVulkanImage attachmentImage(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, uint32_t width = 8, uint32_t height = 8) {
    return createVulkanImage(device(), format, width, height, true, true, true, true, false, false, false);
}

// What one render-pass creation asked for.
struct CPassInfo {
    // In attachment-number order, so the indices in colourRefs and inputRefs point into this
    // vector.
    std::vector<VkAttachmentDescription> attachments;
    std::vector<uint32_t> colourRefs, inputRefs;
    std::vector<VkSubpassDependency> dependencies;
};

// Creates a render pass, records what was asked of the driver and destroys the pass again, so a
// caller gets plain data with nothing to release. The clear and dontCare spans hold one flag byte
// per target.
CPassInfo describePass(std::span<const CVulkanImage> targets, std::span<const uint8_t> clear,
                       std::span<const uint8_t> dontCare, std::span<const CVulkanImage> inputs) {
    CPassInfo pass;
    DeviceHook<&CVulkanDeviceFunctions::createRenderPass> create(device().functions);
    // The handler captures pass and create by reference, so it must not outlive this function.
    create.handle([&](VkDevice d, const VkRenderPassCreateInfo* info, const VkAllocationCallbacks* a, VkRenderPass* out) {
        pass.attachments.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
        // Only the first subpass is read. The passes are expected to have just that one, and the
        // dependency test names it as subpass 0.
        const VkSubpassDescription& s = info->pSubpasses[0];
        for (uint32_t i = 0; i < s.colorAttachmentCount; ++i) {
            pass.colourRefs.push_back(s.pColorAttachments[i].attachment);
            // An image that is target and input at once is written and read in the same subpass,
            // which needs one layout that allows both. GENERAL does, and the input check below
            // expects the same layout.
            EXPECT_EQ(s.pColorAttachments[i].layout, VK_IMAGE_LAYOUT_GENERAL);
        }
        for (uint32_t i = 0; i < s.inputAttachmentCount; ++i) {
            pass.inputRefs.push_back(s.pInputAttachments[i].attachment);
            EXPECT_EQ(s.pInputAttachments[i].layout, VK_IMAGE_LAYOUT_GENERAL);
        }
        pass.dependencies.assign(info->pDependencies, info->pDependencies + info->dependencyCount);
        // Handing the call on gives the caller a real render pass, so the handle checks below test
        // an object the driver accepted.
        return create.real()(d, info, a, out);
    });
    VkRenderPass renderPass = createRenderPass(device(), targets, clear, dontCare, inputs);
    EXPECT_NE(renderPass, VK_NULL_HANDLE);
    // The handle is passed by address because destroyRenderPass also resets it to null, as the
    // next check confirms.
    destroyRenderPass(device(), &renderPass);
    EXPECT_EQ(renderPass, VK_NULL_HANDLE);
    return pass;
}

// The three properties that depend on how an attachment is used. The ones that must be the same
// for each attachment are checked directly in expectRules.
struct CAttachmentRule {
    VkAttachmentLoadOp load;
    VkImageLayout initial;
    VkAttachmentStoreOp store;
};

// Compares attachments by position, so rules must be listed as the pass numbers them: the targets
// first, then the inputs that are not targets.
void expectRules(const CPassInfo& pass, const std::vector<CAttachmentRule>& rules) {
    // A size mismatch must stop here, because the loop indexes pass.attachments with the length of
    // rules. The assertion leaves only this helper, and the calling test carries on.
    ASSERT_EQ(pass.attachments.size(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pass.attachments[i].loadOp, rules[i].load);
        EXPECT_EQ(pass.attachments[i].initialLayout, rules[i].initial);
        EXPECT_EQ(pass.attachments[i].storeOp, rules[i].store);
        EXPECT_EQ(pass.attachments[i].finalLayout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(pass.attachments[i].samples, VK_SAMPLE_COUNT_1_BIT);
        // The stencil load operation stays at don't-care even for attachments whose colour is
        // loaded or cleared.
        EXPECT_EQ(pass.attachments[i].stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    }
}

// Loading keeps the old pixels, so the initial layout must be the one the image is really in.
// UNDEFINED here would allow the driver to discard them.
constexpr CAttachmentRule kLoaded{VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_STORE_OP_STORE};
// Old contents are not needed when clearing, so the pass can start from UNDEFINED whatever layout
// the image was in.
constexpr CAttachmentRule kCleared{VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED, VK_ATTACHMENT_STORE_OP_STORE};
// Differs from kCleared only in the load operation: the old pixels may be dropped, but what the
// pass draws is still stored.
constexpr CAttachmentRule kDontCare{VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_ATTACHMENT_STORE_OP_STORE};

}  // namespace

TEST(VulkanRenderPass, AttachmentRules) {
    CVulkanImage a = attachmentImage(), b = attachmentImage(VK_FORMAT_R16_UNORM), c = attachmentImage();
    const uint8_t no[] = {0}, yes[] = {1}, twoNo[] = {0, 0}, clearSecond[] = {0, 1};

    // The only input is also the target: one attachment, loaded and stored in GENERAL.
    CVulkanImage self[] = {a};
    // The empty don't-care list stands for no such target, so it need not match the number of
    // targets.
    CPassInfo one = describePass(self, no, {}, self);
    expectRules(one, {kLoaded});
    EXPECT_EQ(one.colourRefs, std::vector<uint32_t>{0});
    EXPECT_EQ(one.inputRefs, std::vector<uint32_t>{0});
    expectRules(describePass(self, yes, {}, self), {kCleared});
    expectRules(describePass(self, no, yes, self), {kDontCare});
    // With both flags set for a target, clearing wins over don't-care.
    expectRules(describePass(self, yes, yes, self), {kCleared});

    // Two targets and a separate input. The input is stored too: a don't-care
    // store would leave it undefined, and later passes load it again (a group's
    // composite pass reads the parent's target pair and soft mask this way).
    CVulkanImage targets[] = {a, b};
    CVulkanImage inputs[] = {c, b, a};
    // The targets a and b become attachments 0 and 1. Of the inputs c, b and a only c is new and
    // becomes attachment 2, so the input references are 2, 1, 0 in the order the inputs were
    // given. The clear flags 0, 1 load a and clear b, and c is loaded because it is only an input.
    // A single don't-care flag for two targets is expected to be accepted here, unlike a clear
    // list of the wrong length.
    CPassInfo three = describePass(targets, clearSecond, no, inputs);
    expectRules(three, {kLoaded, kCleared, kLoaded});
    EXPECT_EQ(three.attachments[1].format, VK_FORMAT_R16_UNORM);
    EXPECT_EQ(three.colourRefs, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(three.inputRefs, (std::vector<uint32_t>{2, 1, 0}));

    // One clear flag for two targets is refused with code 16.
    EXPECT_EQ(catchError([&] { createRenderPass(device(), targets, no, {}, inputs); }).code, 16);
    CVulkanImage twice[] = {a, a};
    // The flag count is right here, so the repeated image is what gets refused. Inputs may repeat
    // a target, but a target may not appear twice.
    EXPECT_EQ(catchError([&] { createRenderPass(device(), twice, twoNo, {}, {}); }).code, 16);
    for (CVulkanImage* image : {&a, &b, &c}) destroyVulkanImage(device(), *image);
}

TEST(VulkanRenderPass, DependenciesOrderDrawsWithinAndAcrossPasses) {
    CVulkanImage a = attachmentImage();
    CVulkanImage self[] = {a};
    const uint8_t no[] = {0};
    const CPassInfo pass = describePass(self, no, {}, self);
    // Looks for one dependency between the two subpasses that covers all the requested stages and
    // accesses. Extra bits in a dependency are accepted, but the requested bits may not be spread
    // over several dependencies, since each one pairs its own source with its own destination.
    auto has = [&](uint32_t from, uint32_t to, VkPipelineStageFlags srcStages, VkAccessFlags srcAccess,
                   VkPipelineStageFlags dstStages, VkAccessFlags dstAccess) {
        // The masks are compared as (mask & wanted) == wanted, because a plain non-zero test would
        // accept a dependency that has just one of several wanted bits.
        for (const VkSubpassDependency& d : pass.dependencies)
            if (d.srcSubpass == from && d.dstSubpass == to && (d.srcStageMask & srcStages) == srcStages &&
                (d.srcAccessMask & srcAccess) == srcAccess && (d.dstStageMask & dstStages) == dstStages &&
                (d.dstAccessMask & dstAccess) == dstAccess)
                return true;
        return false;
    };
    // In the pass: colour writes of one draw, then fragment-shader reads of the next (by region).
    EXPECT_TRUE(has(0, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_MEMORY_READ_BIT));
    // Earlier reads finish before the pass writes.
    EXPECT_TRUE(has(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT));
    // Earlier colour writes and copies are seen by this pass's loads and reads.
    EXPECT_TRUE(has(VK_SUBPASS_EXTERNAL, 0,
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT |
                        VK_ACCESS_SHADER_READ_BIT));
    // This pass's colour writes are seen by later shaders and copies.
    EXPECT_TRUE(has(0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT));
    destroyVulkanImage(device(), a);
}

TEST(VulkanFrameBuffer, ChecksItsImages) {
    // The small image has the same height and half the width, so a size check that looked at
    // heights alone would miss it.
    CVulkanImage a = attachmentImage(), b = attachmentImage(), small = attachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 4, 8);
    CVulkanImage targets[] = {a, b};
    const uint8_t no[] = {0, 0};
    VkRenderPass renderPass = createRenderPassFor(device(), targets, no, {});
    // No size is passed in: the 8 by 8 checked below has to come from the images themselves.
    CVulkanFrameBuffer fb = createFrameBuffer(device(), renderPass, targets);
    EXPECT_NE(fb.frameBuffer, VK_NULL_HANDLE);
    EXPECT_EQ(fb.width, 8u);
    EXPECT_EQ(fb.height, 8u);
    destroyFrameBuffer(device(), fb);
    EXPECT_EQ(fb.frameBuffer, VK_NULL_HANDLE);

    // A copy that refers to the same Vulkan image as a. Only its view is blanked, and it is left
    // out of the clean-up at the end because a already releases the image.
    CVulkanImage viewless = a;
    viewless.view = VK_NULL_HANDLE;
    CVulkanImage mixed[] = {a, small};
    CVulkanImage noView[] = {a, viewless};
    // The four refusals in turn: no images, no render pass, images of different sizes, and an
    // image without a view. All give code 16.
    EXPECT_EQ(catchError([&] { createFrameBuffer(device(), renderPass, {}); }).code, 16);
    EXPECT_EQ(catchError([&] { createFrameBuffer(device(), VK_NULL_HANDLE, targets); }).code, 16);
    EXPECT_EQ(catchError([&] { createFrameBuffer(device(), renderPass, mixed); }).code, 16);
    EXPECT_EQ(catchError([&] { createFrameBuffer(device(), renderPass, noView); }).code, 16);

    VornTest::CTestCommands commands;
    const std::vector<std::vector<float>> tooMany = {{1, 2, 3, 4, 5}, {}};
    EXPECT_EQ(catchError([&] { beginRenderPass(device(), renderPass, commands.get(), tooMany, fb); }).code, 16);
    EXPECT_EQ(catchError([&] { beginRenderPass(device(), VK_NULL_HANDLE, commands.get(), {}, fb); }).code, 16);
    destroyRenderPass(device(), &renderPass);
    for (CVulkanImage* image : {&a, &b, &small}) destroyVulkanImage(device(), *image);
}

// An image of 8 by 6, with unequal sides, makes a mix-up of width and height show in the expected
// numbers.
TEST(VulkanRenderPass, PartAreasAreClampedToTheFrameBuffer) {
    CVulkanImage a = attachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 8, 6);
    CVulkanImage targets[] = {a};
    const uint8_t no[] = {0};
    VkRenderPass renderPass = createRenderPassFor(device(), targets, no, {});
    CVulkanFrameBuffer fb = createFrameBuffer(device(), renderPass, targets);
    // Overwritten by the hooks on each beginRenderPass, so the checks have to follow the call they
    // belong to.
    VkRect2D area{}, scissor{};
    VkViewport viewport{};
    DeviceHook<&CVulkanDeviceFunctions::cmdBeginRenderPass> begin(device().functions);
    begin.handle([&](VkCommandBuffer c, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
        area = info->renderArea;
        begin.real()(c, info, contents);
    });
    DeviceHook<&CVulkanDeviceFunctions::cmdSetScissor> setScissor(device().functions);
    // Only the first rectangle is kept, which is enough for passes that draw with a single
    // viewport and scissor.
    setScissor.handle([&](VkCommandBuffer c, uint32_t first, uint32_t count, const VkRect2D* rects) {
        scissor = rects[0];
        setScissor.real()(c, first, count, rects);
    });
    DeviceHook<&CVulkanDeviceFunctions::cmdSetViewport> setViewport(device().functions);
    setViewport.handle([&](VkCommandBuffer c, uint32_t first, uint32_t count, const VkViewport* viewports) {
        viewport = viewports[0];
        setViewport.real()(c, first, count, viewports);
    });
    // The rectangle asked for, as signed numbers because it may start left of or above the frame
    // buffer, and the area that should remain of it.
    struct CCase {
        int32_t x, y, width, height;
        VkRect2D expected;
    };
    // The edges are clamped, not just the offset. The second case spans x from -3 to -3 + 6 = 3
    // and y from -2 to -2 + 5 = 3, which leaves 3 by 3 at the origin; keeping the size 6 by 5
    // would draw too much. The third ends at x = 15 and y = 14, cut to 8 and 6, which leaves 8 - 5
    // = 3 by 6 - 4 = 2.
    const CCase cases[] = {
        {2, 1, 3, 4, {{2, 1}, {3, 4}}},     // inside
        {-3, -2, 6, 5, {{0, 0}, {3, 3}}},   // over the top left
        {5, 4, 10, 10, {{5, 4}, {3, 2}}},   // over the bottom right
        {0, 0, 8, 6, {{0, 0}, {8, 6}}},     // all of it
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.x);
        // A fresh command buffer for each case keeps the recorded passes apart.
        VornTest::CTestCommands commands;
        beginRenderPass(device(), renderPass, commands.get(), {}, fb, c.x, c.y, c.width, c.height);
        endRenderPass(device(), commands.get());
        EXPECT_EQ(area.offset.x, c.expected.offset.x);
        EXPECT_EQ(area.offset.y, c.expected.offset.y);
        EXPECT_EQ(area.extent.width, c.expected.extent.width);
        EXPECT_EQ(area.extent.height, c.expected.extent.height);
        // The scissor has to match the render area. Vulkan does not clip drawing to the render
        // area but leaves it to the application to stay inside, and the scissor is what enforces
        // that.
        EXPECT_EQ(scissor.offset.x, area.offset.x);
        EXPECT_EQ(scissor.offset.y, area.offset.y);
        EXPECT_EQ(scissor.extent.width, area.extent.width);
        EXPECT_EQ(scissor.extent.height, area.extent.height);
        // The viewport stays on the whole frame buffer, so positions mean the same in every pass.
        EXPECT_EQ(viewport.x, 0.0f);
        EXPECT_EQ(viewport.y, 0.0f);
        EXPECT_EQ(viewport.width, 8.0f);
        EXPECT_EQ(viewport.height, 6.0f);
    }
    VornTest::CTestCommands commands;
    // Areas with nothing left are refused rather than begun, since Vulkan requires a render area
    // of at least one pixel each way. Here the width is 0.
    EXPECT_EQ(catchError([&] { beginRenderPass(device(), renderPass, commands.get(), {}, fb, 2, 2, 0, 3); }).code, 16);
    // Starts at x = 8, just past the last column of an 8 pixel wide frame buffer, so no column is
    // left.
    EXPECT_EQ(catchError([&] { beginRenderPass(device(), renderPass, commands.get(), {}, fb, 8, 0, 4, 3); }).code, 16);
    // Covers y from -5 to -5 + 3 = -2, entirely above the frame buffer. The clamped height must
    // not wrap round to a huge unsigned number.
    EXPECT_EQ(catchError([&] { beginRenderPass(device(), renderPass, commands.get(), {}, fb, 0, -5, 4, 3); }).code, 16);
    destroyFrameBuffer(device(), fb);
    destroyRenderPass(device(), &renderPass);
    destroyVulkanImage(device(), a);
}

namespace {

// A render pass of five attachments that are also its inputs, as drawing passes
// have, and one over the same inputs that writes only the first two, as
// commit.frag does.
struct CFivePass {
    // Owned here along with the handles below, and released in the destructor.
    CVulkanImage images[5];
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkRenderPass twoTargets = VK_NULL_HANDLE;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkShaderModule triangles = VK_NULL_HANDLE, quad = VK_NULL_HANDLE, commit = VK_NULL_HANDLE;

    CFivePass() {
        for (CVulkanImage& image : images) image = attachmentImage();
        // All flags are zero, so the attachments are loaded rather than cleared.
        const uint8_t clear[5] = {};
        renderPass = createRenderPassFor(device(), images, clear, images);
        // Spans of length 2 limit the targets and their flags to the first two images, while all
        // five stay inputs. Images 2 to 4 are then attachments that the pass reads but has no
        // colour output for.
        twoTargets = createRenderPassFor(device(), std::span<const CVulkanImage>(images, 2),
                                         std::span<const uint8_t>(clear, 2), images);
        // Five input attachments and no sampled images, to match the five inputs of both render
        // passes.
        layout = createDescriptorSetLayout(device(), 5, 0);
        triangles = module("triangles.vert");
        quad = module("pushquad.vert");
        commit = module("commit.frag");
    }
    ~CFivePass() {
        for (VkShaderModule* m : {&triangles, &quad, &commit}) destroyShaderModule(device(), m);
        destroyDescriptorSetLayout(device(), layout);
        destroyRenderPass(device(), &renderPass);
        destroyRenderPass(device(), &twoTargets);
        for (CVulkanImage& image : images) destroyVulkanImage(device(), image);
    }
    // Looks a compiled shader up by name. An unknown name is reported with that name, and the code
    // pointer may then still be null, which createShaderModule is expected to refuse.
    static VkShaderModule module(const char* name) {
        const uint32_t* words = nullptr;
        uint64_t size = 0;
        EXPECT_TRUE(findShader(name, &words, &size)) << name;
        return createShaderModule(device(), words, size_t(size));
    }
};

// What the hooks saw for the pipeline created last. One object serves a whole test, so the
// handlers must replace the old contents instead of adding to them.
struct CPipelineInfo {
    uint32_t stride = 0;
    bool hasBinding = false;
    std::vector<std::pair<VkFormat, uint32_t>> attributes;  // format, offset, by location
    std::vector<VkPushConstantRange> ranges;
    std::vector<VkColorComponentFlags> writeMasks;
    // Starts true and can only turn false: unlike the other members it is not reset per pipeline,
    // so one attachment with blending on makes the later checks fail too.
    bool blendingOff = true;
};

}  // namespace

TEST(VulkanPipeline, VertexLayoutPushRangesAndWriteMasks) {
    CFivePass pass;
    CPipelineInfo seen;
    DeviceHook<&CVulkanDeviceFunctions::createPipelineLayout> layout(device().functions);
    layout.handle([&](VkDevice d, const VkPipelineLayoutCreateInfo* info, const VkAllocationCallbacks* a,
                      VkPipelineLayout* out) {
        seen.ranges.assign(info->pPushConstantRanges, info->pPushConstantRanges + info->pushConstantRangeCount);
        // Pipelines use a single descriptor set, which holds the input attachments and sampled
        // images together.
        EXPECT_EQ(info->setLayoutCount, 1u);
        return layout.real()(d, info, a, out);
    });
    DeviceHook<&CVulkanDeviceFunctions::createGraphicsPipelines> create(device().functions);
    create.handle([&](VkDevice d, VkPipelineCache cache, uint32_t n, const VkGraphicsPipelineCreateInfo* info,
                      const VkAllocationCallbacks* a, VkPipeline* out) {
        const VkPipelineVertexInputStateCreateInfo& v = *info->pVertexInputState;
        seen.hasBinding = v.vertexBindingDescriptionCount == 1;
        // Without a binding there may be no description to read, so the stride is reported as 0.
        seen.stride = seen.hasBinding ? v.pVertexBindingDescriptions[0].stride : 0;
        // Entries are appended below, so leftovers from the previous case would spoil the
        // comparison.
        seen.attributes.clear();
        for (uint32_t i = 0; i < v.vertexAttributeDescriptionCount; ++i) {
            // Locations must count up from 0 without gaps, which is what lets the attributes
            // vector leave them out.
            EXPECT_EQ(v.pVertexAttributeDescriptions[i].location, i);
            seen.attributes.emplace_back(v.pVertexAttributeDescriptions[i].format,
                                         v.pVertexAttributeDescriptions[i].offset);
        }
        seen.writeMasks.clear();
        for (uint32_t i = 0; i < info->pColorBlendState->attachmentCount; ++i) {
            seen.writeMasks.push_back(info->pColorBlendState->pAttachments[i].colorWriteMask);
            seen.blendingOff = seen.blendingOff && !info->pColorBlendState->pAttachments[i].blendEnable;
        }
        // Pipelines are created through the device's shared cache, not without one.
        EXPECT_EQ(cache, device().pipelineCache);
        return create.real()(d, cache, n, info, a, out);
    });

    constexpr VkFormat RG = VK_FORMAT_R32G32_SFLOAT;
    // Vertices are tightly packed floats: a 2-float position, then the colour components, then 2
    // texture coordinates. Four colours with coordinates take 8 + 16 + 8 = 32 bytes with offsets
    // 0, 8 and 24. One colour with coordinates takes 8 + 4 + 8 = 20, the same stride as three
    // colours alone, 8 + 12, so the attributes have to be compared as well. Absent parts take no
    // location.
    const struct {
        const char* label;
        bool vertexInput;
        uint32_t colours;
        bool texture;
        uint32_t stride;
        std::vector<std::pair<VkFormat, uint32_t>> attributes;
    } cases[] = {
        {"4 colours and texture coordinates", true, 4, true, 32,
         {{RG, 0}, {VK_FORMAT_R32G32B32A32_SFLOAT, 8}, {RG, 24}}},
        {"3 colours", true, 3, false, 20, {{RG, 0}, {VK_FORMAT_R32G32B32_SFLOAT, 8}}},
        {"1 colour and texture coordinates", true, 1, true, 20, {{RG, 0}, {VK_FORMAT_R32_SFLOAT, 8}, {RG, 12}}},
        {"position only", true, 0, false, 8, {{RG, 0}}},
        {"no vertex input ignores the colour count", false, 2, false, 0, {}},
    };
    // Every attachment the pipelines write is written by the fragment shader
    // (undefined values would go to the others otherwise).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Uses the two-target pass with an empty mask list. The quad shader gets no vertex buffer
        // and has 16 bytes of push constants instead.
        CVulkanPipeline p = createGraphicsPipeline(device(), pass.twoTargets, 2, {}, pass.layout, c.vertexInput,
                                                   c.colours, c.texture, c.vertexInput ? pass.triangles : pass.quad,
                                                   c.vertexInput ? 0 : 16, pass.commit, 0);
        EXPECT_NE(p.pipeline, VK_NULL_HANDLE);
        EXPECT_EQ(seen.hasBinding, c.vertexInput);
        EXPECT_EQ(seen.stride, c.stride);
        EXPECT_EQ(seen.attributes, c.attributes);
        // An empty mask list means all channels of each attachment: 15 is red 1 + green 2 + blue 4
        // + alpha 8.
        EXPECT_EQ(seen.writeMasks, (std::vector<VkColorComponentFlags>(2, 15)));
        EXPECT_TRUE(seen.blendingOff);
        // Releases the pipeline together with its own layout and nulls both handles. The
        // descriptor set layout belongs to pass and stays usable for the next case.
        destroyGraphicsPipeline(device(), p);
        EXPECT_EQ(p.pipeline, VK_NULL_HANDLE);
        EXPECT_EQ(p.layout, VK_NULL_HANDLE);
    }

    // Fragment constants first, vertex constants after them; masks as given.
    const uint8_t masks[5] = {15, 1, 0, 0, 0};
    // All five attachments are targets here, and the masks keep the pipeline from writing the last
    // three. The two final sizes ask for 8 bytes of vertex constants and 32 of fragment constants.
    CVulkanPipeline p = createGraphicsPipeline(device(), pass.renderPass, 5, masks, pass.layout, true, 0, false,
                                               pass.triangles, 8, pass.commit, 32);
    // Guards the indexing below.
    ASSERT_EQ(seen.ranges.size(), 2u);
    // The order of the two ranges is left open, so they are picked by stage. If neither range
    // matches, the second is taken and the stage check below reports it.
    const VkPushConstantRange vertexRange = seen.ranges[0].stageFlags == VK_SHADER_STAGE_VERTEX_BIT ? seen.ranges[0]
                                                                                                  : seen.ranges[1];
    const VkPushConstantRange fragmentRange = seen.ranges[0].stageFlags == VK_SHADER_STAGE_FRAGMENT_BIT
                                                  ? seen.ranges[0]
                                                  : seen.ranges[1];
    EXPECT_EQ(vertexRange.stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT));
    // The vertex range starts where the 32 fragment bytes end, so the two stages do not overlap
    // and vertex constants must be pushed at offset 32, not 0.
    EXPECT_EQ(vertexRange.offset, 32u);
    EXPECT_EQ(vertexRange.size, 8u);
    EXPECT_EQ(fragmentRange.stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_EQ(fragmentRange.offset, 0u);
    EXPECT_EQ(fragmentRange.size, 32u);
    // Mask 1 writes only the red channel, and mask 0 leaves an attachment unchanged.
    EXPECT_EQ(seen.writeMasks, (std::vector<VkColorComponentFlags>{15, 1, 0, 0, 0}));
    destroyGraphicsPipeline(device(), p);
}

TEST(VulkanPipeline, BadArgumentsAndFailedCreation) {
    CFivePass pass;
    // Runs one creation and returns the error it raised. Should a call that ought to fail succeed,
    // the pipeline is destroyed, so a failing test does not leak it.
    auto make = [&](VkRenderPass rp, uint32_t count, std::span<const uint8_t> masks, VkDescriptorSetLayout layout,
                    bool vertexInput, uint32_t colours, VkShaderModule vs, VkShaderModule fs) {
        return catchError([&] {
            CVulkanPipeline p =
                createGraphicsPipeline(device(), rp, count, masks, layout, vertexInput, colours, false, vs, 0, fs, 0);
            destroyGraphicsPipeline(device(), p);
        });
    };
    const uint8_t fourMasks[4] = {15, 15, 15, 15};
    // This call and the five after it each spoil one argument of an otherwise valid set: the
    // render pass, the attachment count, the mask count, the descriptor layout, the vertex shader
    // and the fragment shader.
    EXPECT_EQ(make(VK_NULL_HANDLE, 5, {}, pass.layout, true, 0, pass.triangles, pass.commit).code, 16);
    EXPECT_EQ(make(pass.renderPass, 0, {}, pass.layout, true, 0, pass.triangles, pass.commit).code, 16);
    // Four masks for five attachments are refused, although an empty list is accepted: masks are
    // given for all the attachments or not at all.
    EXPECT_EQ(make(pass.renderPass, 5, fourMasks, pass.layout, true, 0, pass.triangles, pass.commit).code, 16);
    EXPECT_EQ(make(pass.renderPass, 5, {}, VK_NULL_HANDLE, true, 0, pass.triangles, pass.commit).code, 16);
    EXPECT_EQ(make(pass.renderPass, 5, {}, pass.layout, true, 0, VK_NULL_HANDLE, pass.commit).code, 16);
    EXPECT_EQ(make(pass.renderPass, 5, {}, pass.layout, true, 0, pass.triangles, VK_NULL_HANDLE).code, 16);
    // The layout test above shows 0, 1, 3 and 4 components accepted. The values here are the gap
    // in that range and the first number past it.
    for (uint32_t colours : {2u, 5u}) {
        auto c = make(pass.renderPass, 5, {}, pass.layout, true, colours, pass.triangles, pass.commit);
        // Reported as an internal error with its own text, not as the code 16 used for the
        // arguments above.
        EXPECT_EQ(c.code, 99);
        EXPECT_EQ(c.parameter, "Internal Error: Invalid number of vertex colour components");
    }

    // A refused pipeline takes its new layout with it.
    DeviceHook<&CVulkanDeviceFunctions::createGraphicsPipelines> create(device().functions);
    // Fails without calling the real function, so no pipeline exists, while the pipeline layout
    // has already been created for real.
    create.handle([](VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo*,
                     const VkAllocationCallbacks*, VkPipeline*) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    // Installed only now, so its count leaves out the layouts of the earlier cases.
    DeviceHook<&CVulkanDeviceFunctions::destroyPipelineLayout> destroyLayout(device().functions);
    auto refused = make(pass.renderPass, 5, {}, pass.layout, true, 0, pass.triangles, pass.commit);
    // The message carries the Vulkan result name without its VK_ prefix.
    EXPECT_EQ(refused.parameter, "Internal Vulkan Renderer Error: ERROR_OUT_OF_HOST_MEMORY");
    // Exactly one call: none would leak the layout, and a second would destroy it twice.
    EXPECT_EQ(destroyLayout.calls(), 1);
}

TEST(VulkanDescriptors, LayoutBindingsAndWrittenSets) {
    DeviceHook<&CVulkanDeviceFunctions::createDescriptorSetLayout> createLayout(device().functions);
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    createLayout.handle([&](VkDevice d, const VkDescriptorSetLayoutCreateInfo* info, const VkAllocationCallbacks* a,
                            VkDescriptorSetLayout* out) {
        // Copied here because the binding array belongs to the caller and need not survive the
        // call.
        bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
        return createLayout.real()(d, info, a, out);
    });
    // Two input attachments and one sampled image. Bindings are numbered straight through, so the
    // attachments get 0 and 1 and the sampled image gets 2.
    VkDescriptorSetLayout layout = createDescriptorSetLayout(device(), 2, 1);
    ASSERT_EQ(bindings.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bindings[i].binding, i);
        EXPECT_EQ(bindings[i].descriptorType,
                  i < 2 ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        EXPECT_EQ(bindings[i].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));
        // No sampler is fixed in the layout, so the one supplied when the set is written takes
        // effect.
        EXPECT_EQ(bindings[i].pImmutableSamplers, nullptr);
    }
    // A layout without bindings is refused.
    EXPECT_EQ(catchError([] { createDescriptorSetLayout(device(), 0, 0); }).code, 16);

    CVulkanImage a = attachmentImage(), b = attachmentImage();
    CVulkanImage sampledImage =
        createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, false, false, false, true, true, false, false);
    VkSampler sampler = createSampler(device(), true);
    VkDescriptorPool pool = createDescriptorPool(device());
    DeviceHook<&CVulkanDeviceFunctions::updateDescriptorSets> update(device().functions);
    std::vector<std::tuple<uint32_t, VkDescriptorType, VkImageView, VkImageLayout, VkSampler>> writes;
    update.handle([&](VkDevice d, uint32_t n, const VkWriteDescriptorSet* w, uint32_t copies,
                      const VkCopyDescriptorSet* c) {
        // Each write is expected to describe one image, so only the first image info is read.
        for (uint32_t i = 0; i < n; ++i)
            writes.emplace_back(w[i].dstBinding, w[i].descriptorType, w[i].pImageInfo->imageView,
                                w[i].pImageInfo->imageLayout, w[i].pImageInfo->sampler);
        update.real()(d, n, w, copies, c);
    });
    const CVulkanImage inputs[] = {a, b};
    // A sampled image brings its own layout and sampler, whereas input attachments are passed as
    // plain images and written in GENERAL, the layout they have inside the render pass.
    const CVulkanSampledImage sampled[] = {{sampledImage, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler}};
    VkDescriptorSet set = allocateDescriptorSet(device(), pool, inputs, sampled, layout);
    EXPECT_NE(set, VK_NULL_HANDLE);
    using W = decltype(writes)::value_type;
    // Comparing whole vectors also checks the order and that there are no further writes. The
    // binding numbers must agree with those the layout was created with.
    EXPECT_EQ(writes, (std::vector<W>{
                          W{0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, a.view, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE},
                          W{1, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, b.view, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE},
                          W{2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sampledImage.view,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler},
                      }));
    // A set with no images to write is refused, as is the null layout on the next line.
    EXPECT_EQ(catchError([&] { allocateDescriptorSet(device(), pool, {}, {}, layout); }).code, 16);
    EXPECT_EQ(catchError([&] { allocateDescriptorSet(device(), pool, inputs, {}, VK_NULL_HANDLE); }).code, 16);

    // Destroying the pool also frees the set allocated from it, so the set is not released
    // separately.
    destroyDescriptorPool(device(), &pool);
    EXPECT_EQ(pool, VK_NULL_HANDLE);
    destroyDescriptorSetLayout(device(), layout);
    // Destroying a null layout must be harmless.
    destroyDescriptorSetLayout(device(), VK_NULL_HANDLE);
    device().functions.destroySampler(device().device, sampler, nullptr);
    for (CVulkanImage* image : {&a, &b, &sampledImage}) destroyVulkanImage(device(), *image);
}

TEST(VulkanSampler, LinearAndNearest) {
    DeviceHook<&CVulkanDeviceFunctions::createSampler> create(device().functions);
    VkSamplerCreateInfo seen{};
    create.handle([&](VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a, VkSampler* out) {
        // A member-by-member copy is enough, because only plain values are compared below.
        seen = *info;
        return create.real()(d, info, a, out);
    });
    for (bool linear : {true, false}) {
        VkSampler sampler = createSampler(device(), linear);
        // The flag selects both filters together. The remaining settings are checked inside the
        // loop because they must not change with it.
        const VkFilter filter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        EXPECT_EQ(seen.magFilter, filter);
        EXPECT_EQ(seen.minFilter, filter);
        EXPECT_EQ(seen.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
        // Clamping makes samples outside the image repeat its edge pixels instead of wrapping to
        // the opposite side.
        EXPECT_EQ(seen.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
        EXPECT_EQ(seen.addressModeW, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
        EXPECT_EQ(seen.anisotropyEnable, VK_FALSE);
        EXPECT_EQ(seen.compareOp, VK_COMPARE_OP_ALWAYS);
        EXPECT_EQ(seen.borderColor, VK_BORDER_COLOR_INT_OPAQUE_BLACK);
        // Shaders address the image from 0 to 1, not in pixels.
        EXPECT_EQ(seen.unnormalizedCoordinates, VK_FALSE);
        device().functions.destroySampler(device().device, sampler, nullptr);
    }
    // The size is not zero, so the null code pointer alone has to be enough for the refusal.
    EXPECT_EQ(catchError([] { createShaderModule(device(), nullptr, 16); }).code, 16);
}
