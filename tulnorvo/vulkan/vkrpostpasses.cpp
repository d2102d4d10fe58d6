// Full-area passes over a drawn tile: downsampling, tone curves and copies
// into another format; and the upload of tone curves as lookup images.
#include <algorithm>

#include "kplerror.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVulkanRenderPlace;

// The default argument is evaluated where the call stands, so the error carries the line of the
// failed check and not of this helper.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }

// One pass drawing one full quad into `destination`.
struct CFullAreaPass {
    // Commands recorded in the pass refer to both objects, so each caller hands them to its
    // keep-alive list after ending the pass.
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    KPL::shared_ptr<CVkRFrameBuffer> frameBuffer;
};

// Makes a render pass with the destination as its one colour attachment and begins it in the
// command buffer. It returns with the pass still open: the caller binds, draws and calls
// endRenderPass. `frameImages` lists each distinct image once, destination first, so an image that
// is both target and input appears a single time.
CFullAreaPass beginFullAreaPass(CVulkanRenderer& renderer, VkCommandBuffer commandBuffer,
                                const CVulkanImage& destination, std::span<const CVulkanImage> inputs,
                                std::span<const CVulkanImage> frameImages) {
    const CVulkanImage colours[1] = {destination};
    // Not cleared, and the old contents need not be preserved: the quad drawn by every caller
    // covers the full area.
    const uint8_t clear[1] = {0}, dontCare[1] = {1};
    CFullAreaPass pass;
    pass.renderPass = renderer.newRenderPass(colours, clear, dontCare, inputs);
    pass.frameBuffer = renderer.newFrameBuffer(*pass.renderPass, frameImages);
    beginRenderPass(renderer.getDevice(), pass.renderPass->get(), commandBuffer, {}, pass.frameBuffer->get());
    return pass;
}

}  // namespace

// Draws the destination from a source that is read through a sampler, not as an input attachment,
// so the source may have other dimensions than the frame buffer. `factor` reaches the shader only
// as a push constant; nothing here checks it against the two sizes.
void CVulkanRenderer::downsampleImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                      const KPL::shared_ptr<CVkRImage>& source,
                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint8_t factor,
                                      const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive) {
    if (!commandBuffer || !sets || !source || !destination || !space) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    // The destination stands in both as colour attachment and as the one input attachment, hence
    // the same one-element array for inputs and frame.
    CFullAreaPass pass = beginFullAreaPass(*this, commandBuffer, target[0], target, target);
    KPL::shared_ptr<CVkRPipelines> set = findOrMakePipelineSet(sets, space.get(), kVkRPassIsolated, target);
    // A pipeline is made for a given render pass, so the pass has to exist before this request.
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->downsample, pass.renderPass->get());
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    // The descriptor declares the general layout, so the source must be in that layout when the
    // commands execute.
    const CVulkanSampledImage sampled[1] = {{source->get(), VK_IMAGE_LAYOUT_GENERAL, sampler->get()}};
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    bindDescriptorSet(m_device, sets->getDescriptorSet(target, sampled, pipeline->getDescriptorLayout()),
                      pipeline->get().layout, commandBuffer);
    // Three 32-bit integers, 12 bytes in all, which is the size pushed below; order and types must
    // agree with the fragment shader's block.
    const int32_t info[3] = {int32_t(destination->get().width), int32_t(destination->get().height), int32_t(factor)};
    cmdPushConstants(m_device.functions, commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 12,
                     info);
    cmdDraw(m_device.functions, commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, commandBuffer);
    // The command buffer only refers to these objects, so they must live until it has finished
    // executing. The destination is not put on the list and stays the caller's concern.
    keepAlive.push_back(pass.renderPass);
    keepAlive.push_back(pass.frameBuffer);
    keepAlive.push_back(set);
    keepAlive.push_back(pipeline);
    keepAlive.push_back(sampler);
    keepAlive.push_back(source);
}

// Reads the source as an input attachment, that is at the pixel being drawn, and looks its values
// up in the curve images through a sampler. Source and destination therefore share one frame
// buffer.
void CVulkanRenderer::applyToneCurves(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                      const KPL::shared_ptr<CVkRImage>& source,
                                      const std::vector<KPL::shared_ptr<CVkRImage>>& curves,
                                      const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive) {
    // An empty list has to be refused here, because the index computation below subtracts one from
    // the list's size.
    if (!commandBuffer || !sets || !source || !destination || curves.empty()) badArguments();
    for (const KPL::shared_ptr<CVkRImage>& curve : curves)
        if (!curve) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    const CVulkanImage input[1] = {source->get()};
    const CVulkanImage frame[2] = {destination->get(), source->get()};
    CFullAreaPass pass = beginFullAreaPass(*this, commandBuffer, target[0], input, frame);
    KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(getFactory());
    // The set's key covers size and format of both frame images, so another pair of sizes or
    // formats gets a set of its own.
    KPL::shared_ptr<CVkRPipelines> set = findOrMakePipelineSet(sets, cmyk.get(), kVkRPassIsolated, frame);
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->toneCurve, pass.renderPass->get());
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    CVulkanSampledImage sampled[4];
    uint32_t widths[4];
    for (size_t i = 0; i < 4; ++i) {
        // The last curve serves all remaining channels: one curve gives indices 0, 0, 0, 0 and two
        // give 0, 1, 1, 1. Curves after the fourth are not sampled.
        const KPL::shared_ptr<CVkRImage>& curve = curves[std::min(i, curves.size() - 1)];
        // Unlike the downsampling source, curves must already be in the shader-read-only layout.
        sampled[i] = {curve->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()};
        widths[i] = curve->get().width;
    }
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    bindDescriptorSet(m_device, sets->getDescriptorSet(input, sampled, pipeline->getDescriptorLayout()),
                      pipeline->get().layout, commandBuffer);
    // The four curve widths, 4 bytes each, make up the 16 bytes pushed.
    cmdPushConstants(m_device.functions, commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16,
                     widths);
    cmdDraw(m_device.functions, commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, commandBuffer);
    keepAlive.push_back(pass.renderPass);
    keepAlive.push_back(pass.frameBuffer);
    keepAlive.push_back(set);
    keepAlive.push_back(pipeline);
    keepAlive.push_back(sampler);
    keepAlive.push_back(source);
    for (const KPL::shared_ptr<CVkRImage>& curve : curves) keepAlive.push_back(curve);
}

// Copies pixel for pixel by drawing: the source is an input attachment, so no scaling takes place,
// and the change of format comes from writing to the destination attachment. It needs neither
// sampler nor push constants.
void CVulkanRenderer::blitImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                const KPL::shared_ptr<CVkRImage>& source, const KPL::shared_ptr<CVkRImage>& destination,
                                CVkRKeepAlive& keepAlive) {
    if (!commandBuffer || !sets || !source || !destination) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    const CVulkanImage input[1] = {source->get()};
    const CVulkanImage frame[2] = {destination->get(), source->get()};
    CFullAreaPass pass = beginFullAreaPass(*this, commandBuffer, target[0], input, frame);
    KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(getFactory());
    KPL::shared_ptr<CVkRPipelines> set = findOrMakePipelineSet(sets, cmyk.get(), kVkRPassIsolated, frame);
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->blit, pass.renderPass->get());
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    bindDescriptorSet(m_device, sets->getDescriptorSet(input, {}, pipeline->getDescriptorLayout()),
                      pipeline->get().layout, commandBuffer);
    cmdDraw(m_device.functions, commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, commandBuffer);
    keepAlive.push_back(pass.renderPass);
    keepAlive.push_back(pass.frameBuffer);
    keepAlive.push_back(set);
    keepAlive.push_back(pipeline);
    keepAlive.push_back(source);
}

}  // namespace TulnOrvo
