// Command buffers, command pools and the tracker that reuses pools. A pool
// belongs to one tile at a time, so its buffer stacks need no lock.
#pragma once

#include <vector>

#include "kpllock.h"
#include "kplrcobject.h"
#include "vulkanif.h"

namespace TulnOrvo {

inline constexpr const char* kVkRCommandBuffersPlace = "tulnorvo\\vulkan\\vkrcommandbuffers";

// Queue kinds of command buffers.
enum EVkRQueueKind : uint32_t { kVkRGraphicsQueue = 0, kVkRTransferQueue = 1 };

// One Vulkan command pool, destroyed when its pool object and the last command
// buffer allocated from it have gone.
class CVkRVulkanCommandPool : public virtual KPL::IRCObject {
public:
    CVkRVulkanCommandPool(VkCommandPool pool, const CVulkanDevice* device) noexcept : m_pool(pool), m_device(device) {}
    ~CVkRVulkanCommandPool() override;
    CVkRVulkanCommandPool(const CVkRVulkanCommandPool&) = delete;
    CVkRVulkanCommandPool& operator=(const CVkRVulkanCommandPool&) = delete;

    VkCommandPool get() const noexcept { return m_pool; }

private:
    VkCommandPool m_pool;
    CVulkanDeviceRef m_device;
};

class CVkRCommandBuffer : public virtual KPL::IRCObject {
public:
    // With `owner` (the Vulkan pool of `pool`), the buffer keeps its pool until it is freed.
    CVkRCommandBuffer(VkCommandBuffer commandBuffer, VkCommandPool pool, uint32_t queueKind,
                      const CVulkanDevice* device, KPL::shared_ptr<CVkRVulkanCommandPool> owner = nullptr) noexcept;
    ~CVkRCommandBuffer() override;
    CVkRCommandBuffer(const CVkRCommandBuffer&) = delete;
    CVkRCommandBuffer& operator=(const CVkRCommandBuffer&) = delete;

    void begin();
    void end();
    // Submits on the buffer's queue and waits until the GPU has finished it.
    void submit();

    VkCommandBuffer get() const noexcept { return m_commandBuffer; }
    VkCommandPool getPool() const noexcept { return m_pool; }
    uint32_t getQueueKind() const noexcept { return m_queueKind; }

private:
    VkCommandBuffer m_commandBuffer;
    VkCommandPool m_pool;
    uint32_t m_queueKind;
    CVulkanDeviceRef m_device;
    KPL::shared_ptr<CVkRVulkanCommandPool> m_owner;  // released after the buffer is freed
};

class CVkRCommandPool : public virtual KPL::IRCObject {
public:
    // Takes over the Vulkan pools (either may be null).
    CVkRCommandPool(VkCommandPool graphicsPool, VkCommandPool transferPool, const CVulkanDevice* device);
    ~CVkRCommandPool() override;
    CVkRCommandPool(const CVkRCommandPool&) = delete;
    CVkRCommandPool& operator=(const CVkRCommandPool&) = delete;

    // A reset buffer from the kind's stack, or a new one. Transfer buffers of a
    // device without a transfer queue are graphics buffers.
    KPL::shared_ptr<CVkRCommandBuffer> getCommandBuffer(uint32_t queueKind);
    // Only after the buffer's submission has completed.
    void returnCommandBuffer(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer);

    VkCommandPool getGraphicsPool() const noexcept { return m_graphicsPool ? m_graphicsPool->get() : VK_NULL_HANDLE; }
    VkCommandPool getTransferPool() const noexcept { return m_transferPool ? m_transferPool->get() : VK_NULL_HANDLE; }

private:
    // Command buffers still in use keep their Vulkan pool after this object has gone.
    KPL::shared_ptr<CVkRVulkanCommandPool> m_graphicsPool;
    KPL::shared_ptr<CVkRVulkanCommandPool> m_transferPool;
    std::vector<KPL::shared_ptr<CVkRCommandBuffer>> m_free[2];
    CVulkanDeviceRef m_device;
};

// Free command pools, last in first out.
class CVkRCommandPools {
public:
    CVkRCommandPools() = default;
    virtual ~CVkRCommandPools() = default;
    CVkRCommandPools(const CVkRCommandPools&) = delete;
    CVkRCommandPools& operator=(const CVkRCommandPools&) = delete;

    void setDevice(const CVulkanDevice* device) noexcept { m_device = device; }
    KPL::shared_ptr<CVkRCommandPool> takeCommandPool();
    void returnCommandPool(const KPL::shared_ptr<CVkRCommandPool>& pool);
    // Releases the free pools (before the device goes).
    void clear();

private:
    const CVulkanDevice* m_device = nullptr;
    KPL::CKPLCriticalSection m_lock;
    std::vector<KPL::shared_ptr<CVkRCommandPool>> m_free;
};

}  // namespace TulnOrvo
