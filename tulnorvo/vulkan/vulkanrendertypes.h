// Reference-counted holders of the renderer's long-lived Vulkan objects. Each
// destroys its object on last release, on the device it was made on, also when
// that release comes after destroyVulkanDevice (CVulkanDeviceRef).
#pragma once

#include <map>

#include "kpllock.h"
#include "kplrcobject.h"
#include "vulkanif.h"

namespace TulnOrvo {

inline constexpr const char* kVulkanRenderTypesPlace = "tulnorvo\\vulkan\\vulkanrendertypes";

class CVkRRenderPass : public virtual KPL::IRCObject {
public:
    // A null handle is error 16.
    CVkRRenderPass(const CVulkanDevice* device, VkRenderPass renderPass);
    ~CVkRRenderPass() override;
    CVkRRenderPass(const CVkRRenderPass&) = delete;
    CVkRRenderPass& operator=(const CVkRRenderPass&) = delete;

    VkRenderPass get() const noexcept { return m_renderPass; }

private:
    CVulkanDeviceRef m_device;
    VkRenderPass m_renderPass;
};

class CVkRFrameBuffer : public virtual KPL::IRCObject {
public:
    CVkRFrameBuffer(const CVulkanDevice* device, const CVulkanFrameBuffer& frameBuffer);
    ~CVkRFrameBuffer() override;
    CVkRFrameBuffer(const CVkRFrameBuffer&) = delete;
    CVkRFrameBuffer& operator=(const CVkRFrameBuffer&) = delete;

    const CVulkanFrameBuffer& get() const noexcept { return m_frameBuffer; }

private:
    CVulkanDeviceRef m_device;
    CVulkanFrameBuffer m_frameBuffer;
};

class CVkRSampler : public virtual KPL::IRCObject {
public:
    // A null handle is error 16; a device without vkDestroySampler is error 99.
    CVkRSampler(const CVulkanDevice* device, VkSampler sampler);
    ~CVkRSampler() override;
    CVkRSampler(const CVkRSampler&) = delete;
    CVkRSampler& operator=(const CVkRSampler&) = delete;

    VkSampler get() const noexcept { return m_sampler; }

private:
    CVulkanDeviceRef m_device;
    VkSampler m_sampler;
    PFN_vkDestroySampler m_destroySampler;
};

class CVkRShaderModule : public virtual KPL::IRCObject {
public:
    CVkRShaderModule(const CVulkanDevice* device, VkShaderModule module) noexcept;
    ~CVkRShaderModule() override;
    CVkRShaderModule(const CVkRShaderModule&) = delete;
    CVkRShaderModule& operator=(const CVkRShaderModule&) = delete;

    VkShaderModule get() const noexcept { return m_module; }

private:
    CVulkanDeviceRef m_device;
    VkShaderModule m_module;
};

class CVkRImage : public virtual KPL::IRCObject {
public:
    CVkRImage(const CVulkanImage& image, const CVulkanDevice* device) noexcept;
    ~CVkRImage() override;
    CVkRImage(const CVkRImage&) = delete;
    CVkRImage& operator=(const CVkRImage&) = delete;

    const CVulkanImage& get() const noexcept { return m_image; }
    uint64_t getSerial() const noexcept { return m_image.serial; }

private:
    CVulkanImage m_image;
    CVulkanDeviceRef m_device;
};

// A mapping of a host-readable image, which it holds: the image goes only
// after the mapping, which unmaps on last release.
class CVkRMappedImage : public virtual KPL::IRCObject {
public:
    // Maps the image (mapVulkanImage); a null device or image is error 16.
    CVkRMappedImage(const CVulkanDevice* device, const KPL::shared_ptr<CVkRImage>& image);
    ~CVkRMappedImage() override;
    CVkRMappedImage(const CVkRMappedImage&) = delete;
    CVkRMappedImage& operator=(const CVkRMappedImage&) = delete;

    const CVulkanMappedImage& get() const noexcept { return m_mapped; }

private:
    CVulkanDeviceRef m_device;
    CVulkanMappedImage m_mapped;
    KPL::shared_ptr<CVkRImage> m_image;  // released after the unmapping
};

// Shader modules by name, made from the built-in shader table on first request.
class CVkRShaderModuleMap {
public:
    CVkRShaderModuleMap() = default;
    CVkRShaderModuleMap(const CVkRShaderModuleMap&) = delete;
    CVkRShaderModuleMap& operator=(const CVkRShaderModuleMap&) = delete;

    void setDevice(const CVulkanDevice* device) noexcept { m_device = device; }
    KPL::shared_ptr<CVkRShaderModule> getShaderModule(const char* name);
    // Releases every module (before the device goes).
    void clear();

private:
    const CVulkanDevice* m_device = nullptr;
    KPL::CKPLCriticalSection m_lock;
    std::map<KPL::KPLSysString, KPL::shared_ptr<CVkRShaderModule>> m_modules;
};

// A render pass whose colour targets are all cleared or loaded (none don't-care).
VkRenderPass createRenderPassFor(const CVulkanDevice& device, std::span<const CVulkanImage> colourTargets,
                                 std::span<const uint8_t> clearBits, std::span<const CVulkanImage> inputAttachments);

}  // namespace TulnOrvo
