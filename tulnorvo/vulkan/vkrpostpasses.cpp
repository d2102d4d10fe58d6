// Full-area passes over a drawn tile: downsampling, tone curves and copies
// into another format; and the upload of tone curves as lookup images.
#include <algorithm>

#include "kplerror.h"
#include "kplplatform.h"
#include "threadpool.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVulkanRenderPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internalError(const char* text, int line = __builtin_LINE()) {
    throwVornInternalError(text, kPlace, line);
}

// One pass drawing one full quad into `destination`.
struct CFullAreaPass {
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    KPL::shared_ptr<CVkRFrameBuffer> frameBuffer;
};

CFullAreaPass beginFullAreaPass(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                const CVulkanImage& destination, std::span<const CVulkanImage> inputs,
                                std::span<const CVulkanImage> frameImages) {
    const CVulkanImage colours[1] = {destination};
    const uint8_t clear[1] = {0}, dontCare[1] = {1};
    VkRenderPass renderPass = createRenderPass(device, colours, clear, dontCare, inputs);
    if (!renderPass) badArguments();
    CFullAreaPass pass;
    pass.renderPass = KPL::makeObject<CVkRRenderPass>(&device, renderPass);
    pass.frameBuffer =
        KPL::makeObject<CVkRFrameBuffer>(&device, createFrameBuffer(device, pass.renderPass->get(), frameImages));
    beginRenderPass(device, pass.renderPass->get(), commandBuffer, {}, pass.frameBuffer->get());
    return pass;
}

}  // namespace

void CVulkanRenderer::downsampleImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                      const KPL::shared_ptr<CVkRImage>& source,
                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint8_t factor,
                                      const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive) {
    if (!commandBuffer || !sets || !source || !destination || !space) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    CFullAreaPass pass = beginFullAreaPass(m_device, commandBuffer, target[0], target, target);
    KPL::shared_ptr<CVkRPipelines> set = findOrMakePipelineSet(sets, space.get(), kVkRPassIsolated, target);
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->downsample, pass.renderPass->get());
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    const CVulkanSampledImage sampled[1] = {{source->get(), VK_IMAGE_LAYOUT_GENERAL, sampler->get()}};
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    bindDescriptorSet(m_device, sets->getDescriptorSet(target, sampled, pipeline->getDescriptorLayout()),
                      pipeline->get().layout, commandBuffer);
    const int32_t info[3] = {int32_t(destination->get().width), int32_t(destination->get().height), int32_t(factor)};
    cmdPushConstants(m_device.functions, commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 12,
                     info);
    cmdDraw(m_device.functions, commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, commandBuffer);
    keepAlive.push_back(pass.renderPass);
    keepAlive.push_back(pass.frameBuffer);
    keepAlive.push_back(set);
    keepAlive.push_back(pipeline);
    keepAlive.push_back(sampler);
    keepAlive.push_back(source);
}

void CVulkanRenderer::applyToneCurves(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                      const KPL::shared_ptr<CVkRImage>& source,
                                      const std::vector<KPL::shared_ptr<CVkRImage>>& curves,
                                      const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive) {
    if (!commandBuffer || !sets || !source || !destination || curves.empty()) badArguments();
    for (const KPL::shared_ptr<CVkRImage>& curve : curves)
        if (!curve) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    const CVulkanImage input[1] = {source->get()};
    const CVulkanImage frame[2] = {destination->get(), source->get()};
    CFullAreaPass pass = beginFullAreaPass(m_device, commandBuffer, target[0], input, frame);
    KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(getFactory());
    KPL::shared_ptr<CVkRPipelines> set = findOrMakePipelineSet(sets, cmyk.get(), kVkRPassIsolated, frame);
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->toneCurve, pass.renderPass->get());
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    CVulkanSampledImage sampled[4];
    uint32_t widths[4];
    for (size_t i = 0; i < 4; ++i) {
        const KPL::shared_ptr<CVkRImage>& curve = curves[std::min(i, curves.size() - 1)];
        sampled[i] = {curve->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()};
        widths[i] = curve->get().width;
    }
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    bindDescriptorSet(m_device, sets->getDescriptorSet(input, sampled, pipeline->getDescriptorLayout()),
                      pipeline->get().layout, commandBuffer);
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

void CVulkanRenderer::blitImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                const KPL::shared_ptr<CVkRImage>& source, const KPL::shared_ptr<CVkRImage>& destination,
                                CVkRKeepAlive& keepAlive) {
    if (!commandBuffer || !sets || !source || !destination) badArguments();
    const CVulkanImage target[1] = {destination->get()};
    const CVulkanImage input[1] = {source->get()};
    const CVulkanImage frame[2] = {destination->get(), source->get()};
    CFullAreaPass pass = beginFullAreaPass(m_device, commandBuffer, target[0], input, frame);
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

// --- Tone-curve images -------------------------------------------------------------------

namespace {

// Uploads one curve on a worker of the process-wide pool and signals when done.
class CToneCurveUpload : public KPL::ITPWorkItem {
public:
    CToneCurveUpload(CVulkanRenderer& renderer, KPL::shared_ptr<CVkRCommandPool> pool, std::vector<float> texels,
                     KPLSemaphore done)
        : m_renderer(renderer), m_pool(std::move(pool)), m_texels(std::move(texels)), m_done(done) {}
    ~CToneCurveUpload() override { m_renderer.workFinished(); }

    void run() override {
        try {
            upload();
        } catch (...) {
            m_failed = true;
            m_image = nullptr;
        }
        m_pool = nullptr;
        kplSignalSemaphore(m_done);
    }
    bool hasFailed() const override { return m_failed; }
    const KPL::shared_ptr<CVkRImage>& image() const { return m_image; }

private:
    void upload() {
        const CVulkanDevice& device = m_renderer.getDevice();
        CVulkanImage made = createVulkanImage(device, VK_FORMAT_R32_SFLOAT, uint32_t(m_texels.size()), 1, false, false,
                                              false, true, true, false, false);
        KPL::shared_ptr<CVkRImage> image;
        try {
            image = KPL::makeObject<CVkRImage>(made, &device);
        } catch (...) {
            destroyVulkanImage(device, made);
            throw;
        }
        CVulkanBuffer staging =
            createVulkanBuffer(device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                               uint64_t(m_texels.size()) * sizeof(float), m_texels.data());
        try {
            KPL::shared_ptr<CVkRCommandBuffer> commands = m_pool->getCommandBuffer(kVkRGraphicsQueue);
            commands->begin();
            transitionImageLayout(device, commands->get(), image->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            copyBufferToImage(device, commands->get(), staging.buffer, image->get());
            transitionImageLayout(device, commands->get(), image->get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            commands->end();
            commands->submit();
            m_pool->returnCommandBuffer(commands);
        } catch (...) {
            destroyVulkanBuffer(device, staging);
            throw;
        }
        destroyVulkanBuffer(device, staging);
        m_image = image;
    }

    CVulkanRenderer& m_renderer;
    KPL::shared_ptr<CVkRCommandPool> m_pool;
    std::vector<float> m_texels;
    KPLSemaphore m_done;
    KPL::shared_ptr<CVkRImage> m_image;
    bool m_failed = false;
};

}  // namespace

KPL::shared_ptr<CVkRImage> CVulkanRenderer::uploadToneCurveImage(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                                 const KPL::CKPLVector<float>& values,
                                                                 bool subtractive) {
    if (!pool || values.empty() || values.size() > 4096) badArguments();
    // Subtractive curves map inks; the images hold 1 - ink.
    std::vector<float> texels(values.size());
    const uint32_t n = values.size();
    for (uint32_t i = 0; i < n; ++i) texels[i] = subtractive ? 1.0f - values[n - 1 - i] : values[i];
    KPLSemaphore done = nullptr;
    if (!kplCreateSemaphore(done)) internalError("Internal Error: Event creation failed");
    KPL::shared_ptr<CToneCurveUpload> item;
    try {
        workStarted();
        try {
            item = KPL::makeObject<CToneCurveUpload>(*this, pool, std::move(texels), done);
        } catch (...) {
            workFinished();
            throw;
        }
        KPL::getThreadPool()->queueWorkItem(item, false);
    } catch (...) {
        item = nullptr;
        kplDestroySemaphore(done);
        throw;
    }
    const bool waited = kplWaitSemaphore(done);
    kplDestroySemaphore(done);
    if (!waited) internalError("Internal Error: Event wait failed");
    KPL::shared_ptr<CVkRImage> image = item->image();
    if (!image) internalError("Internal Error: Image is ready but there is no image");
    return image;
}

}  // namespace TulnOrvo
