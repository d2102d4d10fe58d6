/*
 * Ties the lifetime of Vulkan objects to holders. Each destructor passes the matching destroy call
 * to its device reference, which supplies the device to run it on, and a holder whose handle is
 * null destroys nothing. The holders take over handles made elsewhere, except the mapping, which
 * is made in its own constructor. The shader module map sits on top of them: it makes a module on
 * the first request for a name and hands the same holder to later callers.
 */
#include "vulkanrendertypes.h"

#include "kplerror.h"
#include "kplhash.h"
#include "shaders/shaders.h"

namespace TulnOrvo {

CVkRRenderPass::CVkRRenderPass(const CVulkanDevice* device, VkRenderPass renderPass)
    : m_device(device), m_renderPass(renderPass) {
    if (!renderPass) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kVulkanRenderTypesPlace);
}

CVkRRenderPass::~CVkRRenderPass() {
    if (!m_renderPass) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { destroyRenderPass(device, &m_renderPass); });
}

CVkRFrameBuffer::CVkRFrameBuffer(const CVulkanDevice* device, const CVulkanFrameBuffer& frameBuffer)
    : m_device(device), m_frameBuffer(frameBuffer) {}

CVkRFrameBuffer::~CVkRFrameBuffer() {
    if (!m_frameBuffer.frameBuffer) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { destroyFrameBuffer(device, m_frameBuffer); });
}

CVkRSampler::CVkRSampler(const CVulkanDevice* device, VkSampler sampler)
    : m_device(device), m_sampler(sampler), m_destroySampler(device ? device->functions.destroySampler : nullptr) {
    if (!sampler) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kVulkanRenderTypesPlace);
    // The function pointer is taken from the device while the holder is built, so the destructor
    // already has it. A null device also ends here, because the pointer is then null as well.
    if (!m_destroySampler) throwVulkanFunctionMissing(kVulkanRenderTypesPlace);
}

CVkRSampler::~CVkRSampler() {
    if (!m_sampler) return;
    m_device.destroyWith([&](const CVulkanDevice& device) {
        if (m_destroySampler)
            m_destroySampler(device.device, m_sampler, nullptr);
        else
            KPL::reportWarningMessage("TulnOrvo::CVkRSampler::~CVkRSampler",
                                      "Internal Error: Failed to get pointer to vkDestroySampler");
    });
}

CVkRShaderModule::CVkRShaderModule(const CVulkanDevice* device, VkShaderModule module) noexcept
    : m_device(device), m_module(module) {}

CVkRShaderModule::~CVkRShaderModule() {
    if (!m_module) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { destroyShaderModule(device, &m_module); });
}

CVkRImage::CVkRImage(const CVulkanImage& image, const CVulkanDevice* device) noexcept
    : m_image(image), m_device(device) {}

CVkRImage::~CVkRImage() {
    if (!m_image.image) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { destroyVulkanImage(device, m_image); });
}

CVkRMappedImage::CVkRMappedImage(const CVulkanDevice* device, const KPL::shared_ptr<CVkRImage>& image)
    : m_device(device) {
    if (!device || !image) throwVornBadArguments(kVulkanRenderTypesPlace);
    // The mapping is made before the members are filled. If it throws, the holder was never
    // constructed, so its destructor does not run and nothing is unmapped.
    m_mapped = mapVulkanImage(*device, image->get());
    m_image = image;
}

CVkRMappedImage::~CVkRMappedImage() {
    if (!m_mapped.data) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { unmapVulkanImage(device, m_mapped); });
}

KPL::shared_ptr<CVkRShaderModule> CVkRShaderModuleMap::getShaderModule(const char* name) {
    if (!name) throwVornBadArguments(kVulkanRenderTypesPlace);
    // Held from the lookup to the insertion, so two threads asking for the same new name end up
    // with one module and not two.
    KPL::CKPLLock lock(m_lock);
    auto found = m_modules.find(KPL::KPLSysString(name));
    if (found != m_modules.end()) {
        if (!found->second) throwVornInternalError("Internal Error: Null cached shader found", kVulkanRenderTypesPlace);
        return found->second;
    }
    // Checked only after the lookup has missed: a cached module needs no device to be handed out.
    if (!m_device) throwVornBadArguments(kVulkanRenderTypesPlace);
    const uint32_t* words = nullptr;
    uint64_t size = 0;
    if (!findShader(name, &words, &size))
        throwVornInternalError("Internal Error: Could not find required shader", kVulkanRenderTypesPlace);
    VkShaderModule module = createShaderModule(*m_device, words, size_t(size));
    if (!module) throwVornBadArguments(kVulkanRenderTypesPlace);
    KPL::shared_ptr<CVkRShaderModule> wrapped = KPL::makeObject<CVkRShaderModule>(m_device, module);
    // Stored as the last step, so a failure above leaves no entry and the next request for that
    // name tries again.
    m_modules.emplace(KPL::KPLSysString(name), wrapped);
    return wrapped;
}

void CVkRShaderModuleMap::clear() {
    KPL::CKPLLock lock(m_lock);
    // Drops the map's own references only. A module that a caller still holds lives until that
    // caller lets go, and since m_device is kept, a later request makes the module anew.
    m_modules.clear();
}

VkRenderPass createRenderPassFor(const CVulkanDevice& device, std::span<const CVulkanImage> colourTargets,
                                 std::span<const uint8_t> clearBits, std::span<const CVulkanImage> inputAttachments) {
    return createRenderPass(device, colourTargets, clearBits, {}, inputAttachments);
}

}  // namespace TulnOrvo
