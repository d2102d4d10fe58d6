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

class CVkRCommandBuffer : public virtual KPL::IRCObject {
public:
    CVkRCommandBuffer(VkCommandBuffer commandBuffer, VkCommandPool pool, uint32_t queueKind,
                      const CVulkanDevice* device) noexcept;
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
    const CVulkanDevice* m_device;
};

class CVkRCommandPool : public virtual KPL::IRCObject {
public:
    CVkRCommandPool(VkCommandPool graphicsPool, VkCommandPool transferPool, const CVulkanDevice* device) noexcept;
    ~CVkRCommandPool() override;
    CVkRCommandPool(const CVkRCommandPool&) = delete;
    CVkRCommandPool& operator=(const CVkRCommandPool&) = delete;

    // A reset buffer from the kind's stack, or a new one. Transfer buffers of a
    // device without a transfer queue are graphics buffers.
    KPL::shared_ptr<CVkRCommandBuffer> getCommandBuffer(uint32_t queueKind);
    // Only after the buffer's submission has completed.
    void returnCommandBuffer(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer);

    VkCommandPool getGraphicsPool() const noexcept { return m_graphicsPool; }
    VkCommandPool getTransferPool() const noexcept { return m_transferPool; }

private:
    VkCommandPool m_graphicsPool;
    VkCommandPool m_transferPool;
    std::vector<KPL::shared_ptr<CVkRCommandBuffer>> m_free[2];
    const CVulkanDevice* m_device;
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
