// Render passes, frame buffers, graphics pipelines, samplers, shader modules
// and descriptors, and the recording wrappers of the drawing code.
#include <algorithm>

#include "kplerror.h"
#include "vulkanif.h"

namespace TulnOrvo {

// --- Render passes ---------------------------------------------------------------

VkRenderPass createRenderPass(const CVulkanDevice& device, std::span<const CVulkanImage> colourTargets,
                              std::span<const uint8_t> clearBits, std::span<const uint8_t> dontCareBits,
                              std::span<const CVulkanImage> inputAttachments) {
    // Attachments are numbered with the colour targets first, in the caller's order, then the
    // input attachments that aren't already targets. Colour reference i, clear bit i and frame
    // buffer view i all rely on this numbering.
    const size_t m = colourTargets.size();
    // clearBits needs one entry per target. dontCareBits may be shorter or empty, and a missing
    // entry counts as not set.
    if (clearBits.size() != m) throwVornBadArguments();

    // Holds pointers into the caller's spans, which stay valid for the whole call. Images are told
    // apart by serial, not by address, so two CVulkanImage copies of one image count as the same
    // attachment.
    std::vector<const CVulkanImage*> all;
    all.reserve(m + inputAttachments.size());
    for (const CVulkanImage& target : colourTargets) {
        // Each target is its own attachment.
        for (const CVulkanImage* seen : all)
            if (seen->serial == target.serial) throwVornBadArguments();
        all.push_back(&target);
    }
    // Gives the attachment number of an image, or -1 if it isn't listed yet. It captures the list
    // by reference, so it also sees entries added after this point.
    auto position = [&](uint64_t serial) -> int64_t {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i]->serial == serial) return int64_t(i);
        return -1;
    };
    // An input that is also a target shares the target's attachment, and an input given twice is
    // added once. With targets of serial 7 and 9 and inputs 9 and 4, the list becomes 7, 9, 4 and
    // the input references below are 1 and 2.
    for (const CVulkanImage& input : inputAttachments)
        if (position(input.serial) < 0) all.push_back(&input);

    std::vector<VkAttachmentDescription> attachments(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        VkAttachmentDescription& a = attachments[i];
        a.format = all[i]->format;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        // A clear takes precedence over don't-care when both bits are set. The i < m test keeps
        // input-only attachments out of both cases, so they're loaded.
        if (i < m && clearBits[i]) {
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            // An undefined initial layout tells the driver that the old contents may be dropped,
            // and it accepts an image in whatever layout it has. That fits here because the
            // contents are replaced or unwanted.
            a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        } else if (i < m && i < dontCareBits.size() && dontCareBits[i]) {
            a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        } else {
            a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            // Loading keeps the old contents, so the image must really be in the general layout
            // when the pass begins. The finalLayout below leaves it that way for the next pass.
            a.initialLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
        // Input-only attachments are stored as well: a don't-care store leaves
        // their contents undefined, and later passes load them again.
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The general layout is used before, during and after the pass, because one image can be a
        // colour target and an input attachment in the same subpass.
        a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    }

    std::vector<VkAttachmentReference> colourRefs(m);
    // The colour reference index equals the attachment index, since the targets fill the first m
    // places of the list.
    for (size_t i = 0; i < m; ++i) colourRefs[i] = {uint32_t(i), VK_IMAGE_LAYOUT_GENERAL};
    std::vector<VkAttachmentReference> inputRefs;
    inputRefs.reserve(inputAttachments.size());
    // Input references keep the caller's order, duplicates included, so input attachment index i
    // in a shader means inputAttachments[i] whatever its attachment number is.
    for (const CVulkanImage& input : inputAttachments) {
        const int64_t at = position(input.serial);
        // The loop above put each input in the list, so this fires only if that rule is broken by
        // a later change.
        if (at < 0) throwVornInternalError("Internal Error: Could not find input attachment in all images list");
        inputRefs.push_back({uint32_t(at), VK_IMAGE_LAYOUT_GENERAL});
    }

    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.inputAttachmentCount = uint32_t(inputRefs.size());
    subpass.pInputAttachments = inputRefs.empty() ? nullptr : inputRefs.data();
    subpass.colorAttachmentCount = uint32_t(m);
    subpass.pColorAttachments = colourRefs.empty() ? nullptr : colourRefs.data();

    // The second entry is a self-dependency, which Vulkan demands before a pipeline barrier may be
    // recorded inside the subpass; such a barrier must keep to the stages and accesses named
    // there. The first two entries are by region, so they order only matching pixels. The last two
    // aren't, because sampling and copies can touch other pixels than the ones written.
    const VkSubpassDependency dependencies[] = {
        // Earlier reads of the attachments finish before this pass writes them.
        {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
         VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
         VK_DEPENDENCY_BY_REGION_BIT},
        // Draws read what earlier draws of the pass wrote, after an in-pass barrier.
        {0, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
         VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT, VK_DEPENDENCY_BY_REGION_BIT},
        // Earlier passes' colour writes and earlier copies and clears are seen by
        // this pass's loads, attachment reads and sampling (anywhere in the image).
        {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
             VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT,
         0},
        // This pass's colour writes are seen by later shaders and copies.
        {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
         VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT |
             VK_ACCESS_TRANSFER_WRITE_BIT,
         0},
    };

    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = uint32_t(attachments.size());
    info.pAttachments = attachments.empty() ? nullptr : attachments.data();
    // There is a single subpass, which is why the dependencies name only subpass 0 and the
    // outside, and why pipelines are created for subpass 0.
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = uint32_t(std::size(dependencies));
    info.pDependencies = dependencies;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createRenderPass)(device.device, &info, nullptr, &renderPass));
    return renderPass;
}

// Clears the caller's handle after destroying it, so a second call with the same pointer does
// nothing. A null pointer or null handle is accepted too.
void destroyRenderPass(const CVulkanDevice& device, VkRenderPass* renderPass) {
    if (!renderPass || !*renderPass) return;
    vkFn(device.functions.destroyRenderPass)(device.device, *renderPass, nullptr);
    *renderPass = VK_NULL_HANDLE;
}

// --- Frame buffers -----------------------------------------------------------------

CVulkanFrameBuffer createFrameBuffer(const CVulkanDevice& device, VkRenderPass renderPass,
                                     std::span<const CVulkanImage> images) {
    // The images must come in the attachment order of the render pass: colour targets first, then
    // the input-only images in order of first appearance. The order isn't checked here, and Vulkan
    // matches views to attachments by position alone.
    if (images.empty() || !renderPass) throwVornBadArguments();
    std::vector<VkImageView> views;
    views.reserve(images.size());
    for (const CVulkanImage& image : images) {
        // A frame buffer has one size for all its attachments here, taken from the first image, so
        // each other image must match it exactly.
        if (!image.view || image.width != images[0].width || image.height != images[0].height)
            throwVornBadArguments();
        views.push_back(image.view);
    }
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = renderPass;
    info.attachmentCount = uint32_t(views.size());
    info.pAttachments = views.data();
    info.width = images[0].width;
    info.height = images[0].height;
    info.layers = 1;
    CVulkanFrameBuffer frameBuffer;
    checkVulkanResult(
        vkFn(device.functions.createFramebuffer)(device.device, &info, nullptr, &frameBuffer.frameBuffer));
    // The size is kept beside the handle because beginRenderPass derives the viewport and the
    // clamped render area from it.
    frameBuffer.width = info.width;
    frameBuffer.height = info.height;
    return frameBuffer;
}

// Resets the whole structure, size included, so destroying it again is harmless and no stale size
// stays behind.
void destroyFrameBuffer(const CVulkanDevice& device, CVulkanFrameBuffer& frameBuffer) {
    if (frameBuffer.frameBuffer)
        vkFn(device.functions.destroyFramebuffer)(device.device, frameBuffer.frameBuffer, nullptr);
    frameBuffer = CVulkanFrameBuffer();
}

void beginRenderPass(const CVulkanDevice& device, VkRenderPass renderPass, VkCommandBuffer commandBuffer,
                     std::span<const std::vector<float>> clearValues, const CVulkanFrameBuffer& frameBuffer) {
    // Covers the full frame buffer by passing its size as the rectangle to the overload below.
    beginRenderPass(device, renderPass, commandBuffer, clearValues, frameBuffer, 0, 0, int32_t(frameBuffer.width),
                    int32_t(frameBuffer.height));
}

void beginRenderPass(const CVulkanDevice& device, VkRenderPass renderPass, VkCommandBuffer commandBuffer,
                     std::span<const std::vector<float>> clearValues, const CVulkanFrameBuffer& frameBuffer,
                     int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!renderPass || !commandBuffer) throwVornBadArguments();
    // Clear values are matched by attachment number, so clearValues[i] belongs to colour target i.
    // Entries start as zero: a value of {0.5, 1} clears to (0.5, 1, 0, 0), and an empty one clears
    // to all zeros. Values for attachments that aren't cleared are ignored by Vulkan but must hold
    // their place.
    std::vector<VkClearValue> clears(clearValues.size());
    for (size_t i = 0; i < clearValues.size(); ++i) {
        if (clearValues[i].size() > 4) throwVornBadArguments();
        for (size_t c = 0; c < clearValues[i].size(); ++c) clears[i].color.float32[c] = clearValues[i][c];
    }
    // The sums are done in 64 bits so that x + width can't overflow for large 32-bit input.
    const int64_t fw = frameBuffer.width, fh = frameBuffer.height;
    const int64_t x0 = std::clamp<int64_t>(x, 0, fw), y0 = std::clamp<int64_t>(y, 0, fh);
    // Clips the rectangle to the frame buffer. With a frame 100 wide, x = -10 and width = 50 give
    // x0 = 0 and x1 = 40, so the part left of the edge is cut off rather than shifted. A negative
    // size counts as zero, and using x0 as the lower bound keeps x1 from falling below it.
    const int64_t x1 = std::clamp<int64_t>(int64_t(x) + std::max(width, 0), x0, fw);
    const int64_t y1 = std::clamp<int64_t>(int64_t(y) + std::max(height, 0), y0, fh);
    // Vulkan doesn't allow an empty render area, so a rectangle wholly outside the frame is an
    // error and not a silent no-op. All checks come before the first command, so a rejected call
    // records nothing.
    if (x1 == x0 || y1 == y0) throwVornBadArguments();
    const VkRect2D area{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
    VkRenderPassBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    info.renderPass = renderPass;
    info.framebuffer = frameBuffer.frameBuffer;
    info.renderArea = area;
    info.clearValueCount = uint32_t(clears.size());
    info.pClearValues = clears.empty() ? nullptr : clears.data();
    // Inline contents mean that the draws are recorded straight into this command buffer and not
    // through secondary ones.
    vkFn(device.functions.cmdBeginRenderPass)(commandBuffer, &info, VK_SUBPASS_CONTENTS_INLINE);

    // The viewport spans the whole frame buffer even when the area is smaller. Coordinates
    // therefore map to the same pixels for each rectangle, and only the scissor limits what is
    // drawn.
    const VkViewport viewport{0.0f, 0.0f, float(frameBuffer.width), float(frameBuffer.height), 0.0f, 1.0f};
    vkFn(device.functions.cmdSetViewport)(commandBuffer, 0, 1, &viewport);
    // Pipelines from createGraphicsPipeline leave viewport and scissor dynamic, so both must be
    // set before a draw. The scissor equals the render area, as drawing outside that area isn't
    // allowed.
    vkFn(device.functions.cmdSetScissor)(commandBuffer, 0, 1, &area);
}

void endRenderPass(const CVulkanDevice& device, VkCommandBuffer commandBuffer) {
    // Ending the pass performs the stores and moves the attachments to their final layout, so
    // later passes and copies find them in the general layout.
    vkFn(device.functions.cmdEndRenderPass)(commandBuffer);
}

// --- Graphics pipelines --------------------------------------------------------------

CVulkanPipeline createGraphicsPipeline(const CVulkanDevice& device, VkRenderPass renderPass,
                                       uint32_t colourAttachmentCount, std::span<const uint8_t> writeMasks,
                                       VkDescriptorSetLayout setLayout, bool hasVertexInput,
                                       uint32_t vertexColourComponents, bool hasTextureCoordinates,
                                       VkShaderModule vertexShader, uint32_t vertexPushSize,
                                       VkShaderModule fragmentShader, uint32_t fragmentPushSize) {
    // A descriptor set layout is mandatory, and so is at least one colour attachment, although
    // createRenderPass itself accepts an empty target list. The attachment count must equal that
    // of the render pass's subpass.
    if (!renderPass || colourAttachmentCount == 0 || !vertexShader || !fragmentShader || !setLayout)
        throwVornBadArguments();
    // An empty writeMasks span means that all channels of all targets are written; otherwise there
    // is one mask per attachment.
    if (!writeMasks.empty() && writeMasks.size() != colourAttachmentCount) throwVornBadArguments();

    VkVertexInputBindingDescription binding{};
    VkVertexInputAttributeDescription attributes[3]{};
    uint32_t attributeCount = 0;
    if (hasVertexInput) {
        // A vertex is a run of floats: two for the position, then 0, 1, 3 or 4 for the colour,
        // then two optional texture coordinates. Two colour components have no format below and
        // are refused. The count is neither checked nor used when there is no vertex input.
        const uint32_t c = vertexColourComponents;
        if (c == 2 || c > 4) throwVornInternalError("Internal Error: Invalid number of vertex colour components");
        const uint32_t t = hasTextureCoordinates ? 1 : 0;
        // The stride is the size of one interleaved vertex in bytes. With three colour components
        // and texture coordinates it is 4 * (2 + 3 + 2) = 28, with the colour at offset 8 and the
        // coordinates at 8 + 12 = 20.
        binding = {0, 4 * (2 + c + 2 * t), VK_VERTEX_INPUT_RATE_VERTEX};
        // Locations are handed out without gaps, so the number depends on what is present: texture
        // coordinates are at location 2 after a colour but at location 1 without one. The vertex
        // shader has to be built for the same combination.
        attributes[attributeCount] = {attributeCount, 0, VK_FORMAT_R32G32_SFLOAT, 0};
        ++attributeCount;
        if (c != 0) {
            const VkFormat colourFormat = c == 1   ? VK_FORMAT_R32_SFLOAT
                                          : c == 3 ? VK_FORMAT_R32G32B32_SFLOAT
                                                   : VK_FORMAT_R32G32B32A32_SFLOAT;
            attributes[attributeCount] = {attributeCount, 0, colourFormat, 8};
            ++attributeCount;
        }
        if (t) {
            attributes[attributeCount] = {attributeCount, 0, VK_FORMAT_R32G32_SFLOAT, 8 + 4 * c};
            ++attributeCount;
        }
    }
    // The structure is passed even without vertex input. Its counts then stay zero, and the vertex
    // shader has to work without attributes.
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    if (hasVertexInput) {
        vertexInput.vertexBindingDescriptionCount = 1;
        vertexInput.pVertexBindingDescriptions = &binding;
        vertexInput.vertexAttributeDescriptionCount = attributeCount;
        vertexInput.pVertexAttributeDescriptions = attributes;
    }

    VkPushConstantRange ranges[2]{};
    uint32_t rangeCount = 0;
    // The fragment constants come first and the vertex constants directly after them, so the
    // ranges never overlap. With 32 fragment bytes and 16 vertex bytes, the vertex range is offset
    // 32, size 16. A zero size gets no range, since Vulkan forbids empty ones.
    if (vertexPushSize > 0) ranges[rangeCount++] = {VK_SHADER_STAGE_VERTEX_BIT, fragmentPushSize, vertexPushSize};
    if (fragmentPushSize > 0) ranges[rangeCount++] = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, fragmentPushSize};

    // Handles are stored in the result as soon as they exist, so the handler at the end can
    // release the layout if a later step fails.
    CVulkanPipeline result;
    try {
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout;
        layoutInfo.pushConstantRangeCount = rangeCount;
        layoutInfo.pPushConstantRanges = rangeCount ? ranges : nullptr;
        checkVulkanResult(
            vkFn(device.functions.createPipelineLayout)(device.device, &layoutInfo, nullptr, &result.layout));

        VkPipelineShaderStageCreateInfo stages[2]{};
        for (VkPipelineShaderStageCreateInfo& s : stages) {
            s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            // Both shader modules must have an entry point called main.
            s.pName = "main";
        }
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vertexShader;
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fragmentShader;

        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

        VkPipelineViewportStateCreateInfo viewport{};
        // Only the counts are given. The values are dynamic state, so one pipeline serves frame
        // buffers of different sizes.
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;

        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // Nothing is culled, so triangles may be given in either winding order.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
        raster.lineWidth = 1.0f;

        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        // Must agree with the single sample that createRenderPass gives its attachments.
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

        // Blending is done in the fragment shaders, which read the targets as input attachments.
        std::vector<VkPipelineColorBlendAttachmentState> blends(colourAttachmentCount);
        for (uint32_t i = 0; i < colourAttachmentCount; ++i) {
            blends[i].blendEnable = VK_FALSE;
            // 15 is the four channel bits together: red 1, green 2, blue 4 and alpha 8. A mask of
            // 7 would leave the target's alpha untouched.
            blends[i].colorWriteMask = writeMasks.empty() ? 15u : writeMasks[i];
        }
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = colourAttachmentCount;
        blend.pAttachments = blends.data();

        const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamicStates;

        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = result.layout;
        // The pipeline also works in other render passes that are compatible with this one. Load
        // operations and initial layouts don't count for compatibility, so clearing and loading
        // variants with the same attachments can share it.
        info.renderPass = renderPass;
        info.subpass = 0;
        // No base pipeline is used; the index matters only for derivative pipelines, which need a
        // flag that isn't set here.
        info.basePipelineIndex = -1;
        checkVulkanResult(vkFn(device.functions.createGraphicsPipelines)(device.device, device.pipelineCache, 1, &info,
                                                                         nullptr, &result.pipeline));
    } catch (const KPL::IKPLError& e) {
        // Releases whatever was created before the failure, often just the layout, then passes the
        // error on. After a panic the handles are left alone, with no further Vulkan calls made
        // here.
        if (!KPL::isPanic(e)) destroyGraphicsPipeline(device, result);
        throw;
    }
    return result;
}

// Tests each handle on its own because createGraphicsPipeline also calls this with a half-built
// pipeline. Both are nulled, so a repeated call does nothing.
void destroyGraphicsPipeline(const CVulkanDevice& device, CVulkanPipeline& pipeline) {
    if (pipeline.layout) vkFn(device.functions.destroyPipelineLayout)(device.device, pipeline.layout, nullptr);
    pipeline.layout = VK_NULL_HANDLE;
    if (pipeline.pipeline) vkFn(device.functions.destroyPipeline)(device.device, pipeline.pipeline, nullptr);
    pipeline.pipeline = VK_NULL_HANDLE;
}

void bindPipeline(const CVulkanDevice& device, const CVulkanPipeline& pipeline, VkCommandBuffer commandBuffer) {
    if (!pipeline.pipeline || !commandBuffer) throwVornBadArguments();
    vkFn(device.functions.cmdBindPipeline)(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
}

void bindDescriptorSet(const CVulkanDevice& device, VkDescriptorSet set, VkPipelineLayout layout,
                       VkCommandBuffer commandBuffer) {
    if (!set || !layout || !commandBuffer) throwVornBadArguments();
    // Binds the set as set number 0, the only one in the pipeline layouts made above. The layout
    // passed must be compatible with that of the pipeline used for the draw. No dynamic offsets
    // are given because the descriptors used here have none.
    vkFn(device.functions.cmdBindDescriptorSets)(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0,
                                                 nullptr);
}

void bindVertexAndIndexBuffers(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                               const CVulkanBufferPair& buffers) {
    const VkDeviceSize offset = 0;
    // Binding 0 is the one that createGraphicsPipeline describes, so the buffer contents must
    // follow that pipeline's interleaved vertex layout.
    vkFn(device.functions.cmdBindVertexBuffers)(commandBuffer, 0, 1, &buffers.vertexBuffer.buffer, &offset);
    // Indices are read as 32-bit values from the start of the buffer.
    vkFn(device.functions.cmdBindIndexBuffer)(commandBuffer, buffers.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
}

// --- Samplers and shader modules ---------------------------------------------------------

VkSampler createSampler(const CVulkanDevice& device, bool linear) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // Enlarging and shrinking use the same filter, so linear switches both together.
    info.minFilter = info.magFilter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Coordinates outside 0 to 1 repeat the edge texel. With this mode the border colour set below
    // is never sampled.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0.0f;
    // Equal limits of zero pin sampling to the base level, so the mipmap mode has no visible
    // effect.
    info.maxLod = 0.0f;
    info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createSampler)(device.device, &info, nullptr, &sampler));
    return sampler;
}

VkShaderModule createShaderModule(const CVulkanDevice& device, const uint32_t* words, size_t sizeInBytes) {
    // The size is in bytes while the code is an array of 32-bit words, so it must be a multiple of
    // 4: 256 words are passed as 1024.
    if (!words || sizeInBytes == 0 || sizeInBytes % 4 != 0) throwVornBadArguments();
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = sizeInBytes;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createShaderModule)(device.device, &info, nullptr, &module));
    return module;
}

// Takes a pointer so that it can null the caller's handle; null in either place is accepted.
// Vulkan allows a module to be destroyed once the pipelines using it have been created.
void destroyShaderModule(const CVulkanDevice& device, VkShaderModule* module) {
    if (!module || !*module) return;
    vkFn(device.functions.destroyShaderModule)(device.device, *module, nullptr);
    *module = VK_NULL_HANDLE;
}

// --- Descriptors ----------------------------------------------------------------------

VkDescriptorPool createDescriptorPool(const CVulkanDevice& device) {
    // Sets are never freed one by one: the pool is reset as a whole.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, kVornDescriptorPoolDescriptors},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kVornDescriptorPoolDescriptors},
    };
    // The flags stay zero, so Vulkan wouldn't accept freeing a single set from this pool. The
    // descriptor counts are totals shared by all sets, and the pool can run out of either sets or
    // descriptors first.
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = kVornDescriptorPoolSets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createDescriptorPool)(device.device, &info, nullptr, &pool));
    return pool;
}

// Destroying the pool also frees all sets allocated from it, so none of them may still be in use
// by the device.
void destroyDescriptorPool(const CVulkanDevice& device, VkDescriptorPool* pool) {
    if (!pool || !*pool) return;
    vkFn(device.functions.destroyDescriptorPool)(device.device, *pool, nullptr);
    *pool = VK_NULL_HANDLE;
}

VkDescriptorSetLayout createDescriptorSetLayout(const CVulkanDevice& device, uint32_t inputAttachments,
                                                uint32_t sampledImages) {
    // Bindings are numbered without gaps, input attachments first. Two input attachments and three
    // sampled images give bindings 0 and 1 for the inputs and 2 to 4 for the images.
    // allocateDescriptorSet writes in the same order, so the two must change together.
    const uint32_t total = inputAttachments + sampledImages;
    if (total == 0) throwVornBadArguments();
    std::vector<VkDescriptorSetLayoutBinding> bindings(total);
    for (uint32_t i = 0; i < total; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType =
            i < inputAttachments ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[i].descriptorCount = 1;
        // Only fragment shaders can see these images. A vertex shader that reads one would need
        // its stage added here.
        bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = total;
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createDescriptorSetLayout)(device.device, &info, nullptr, &layout));
    return layout;
}

// The handle is passed by value, so unlike the pointer versions this can't null the caller's copy,
// which must not be used afterwards.
void destroyDescriptorSetLayout(const CVulkanDevice& device, VkDescriptorSetLayout layout) {
    if (!layout) return;
    vkFn(device.functions.destroyDescriptorSetLayout)(device.device, layout, nullptr);
}

VkDescriptorSet allocateDescriptorSet(const CVulkanDevice& device, VkDescriptorPool pool,
                                      std::span<const CVulkanImage> inputAttachments,
                                      std::span<const CVulkanSampledImage> sampledImages,
                                      VkDescriptorSetLayout layout) {
    // The layout must come from the same two counts as the spans given here. Only their being
    // non-empty together is checked, not that they match the layout.
    if (!pool || !layout || (inputAttachments.empty() && sampledImages.empty())) throwVornBadArguments();
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.allocateDescriptorSets)(device.device, &allocate, &set));

    const size_t total = inputAttachments.size() + sampledImages.size();
    // Sized in full before the loop because each write keeps a pointer into infos; growing the
    // vector while filling it would leave those pointers dangling.
    std::vector<VkDescriptorImageInfo> infos(total);
    std::vector<VkWriteDescriptorSet> writes(total);
    for (size_t i = 0; i < total; ++i) {
        VkWriteDescriptorSet& w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = uint32_t(i);
        w.dstArrayElement = 0;
        w.descriptorCount = 1;
        w.pImageInfo = &infos[i];
        if (i < inputAttachments.size()) {
            w.descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
            // Input attachments are read without a sampler, in the general layout that the render
            // pass references name for them.
            infos[i] = {VK_NULL_HANDLE, inputAttachments[i].view, VK_IMAGE_LAYOUT_GENERAL};
        } else {
            // Sampled images follow the inputs, so the index is shifted back: with two inputs,
            // binding 3 is sampledImages[1]. Each image brings its own layout, which must be the
            // one it is in when the draw runs.
            const CVulkanSampledImage& s = sampledImages[i - inputAttachments.size()];
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            infos[i] = {s.sampler, s.image.view, s.layout};
        }
    }
    // The update takes effect at once and copies the infos, so both vectors may go away on return.
    // A set must be written before it is bound for a draw and not while the device is using it.
    vkFn(device.functions.updateDescriptorSets)(device.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
    return set;
}

// --- Recording wrappers ----------------------------------------------------------------

void cmdDraw(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer, uint32_t vertexCount,
             uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance) {
    // Pipelines made here draw triangle lists, so a vertexCount of 6 gives two triangles.
    vkFn(functions.cmdDraw)(commandBuffer, vertexCount, instanceCount, firstVertex, firstInstance);
}

void cmdDrawIndexed(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer, uint32_t indexCount,
                    uint32_t instanceCount, uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance) {
    // vertexOffset is added to each index before the vertex is fetched, so with an offset of 100,
    // index 2 reads vertex 102. firstIndex counts indices, not bytes.
    vkFn(functions.cmdDrawIndexed)(commandBuffer, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance);
}

void cmdPushConstants(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer,
                      VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                      const void* values) {
    // The offset and stage must follow the ranges of createGraphicsPipeline: fragment constants
    // start at 0 and vertex constants at the fragment size. The values are copied into the command
    // buffer while recording, so the caller's memory can be reused straight away.
    vkFn(functions.cmdPushConstants)(commandBuffer, layout, stages, offset, size, values);
}

}  // namespace TulnOrvo
