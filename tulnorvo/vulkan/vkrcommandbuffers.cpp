#include "vkrcommandbuffers.h"

#include "kplerror.h"

namespace TulnOrvo {

// --- Command buffers ---------------------------------------------------------------

CVkRCommandBuffer::CVkRCommandBuffer(VkCommandBuffer commandBuffer, VkCommandPool pool, uint32_t queueKind,
                                     const CVulkanDevice* device) noexcept
    : m_commandBuffer(commandBuffer), m_pool(pool), m_queueKind(queueKind), m_device(device) {}

CVkRCommandBuffer::~CVkRCommandBuffer() {
    if (!m_device || !m_commandBuffer) return;
    try {
        freeCommandBuffer(*m_device, m_commandBuffer, m_pool);
    } catch (...) {
    }
}

void CVkRCommandBuffer::begin() {
    if (!m_commandBuffer || !m_device)
        throwVornInternalError("Internal Error: begin() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    beginCommandBuffer(*m_device, m_commandBuffer);
}

void CVkRCommandBuffer::end() {
    if (!m_commandBuffer || !m_device)
        throwVornInternalError("Internal Error: end() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    endCommandBuffer(*m_device, m_commandBuffer);
}

void CVkRCommandBuffer::submit() {
    if (!m_commandBuffer || !m_device)
        throwVornInternalError("Internal Error: submit() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    submitAndWait(*m_device, m_commandBuffer, m_queueKind == kVkRTransferQueue);
}

// --- Command pools ---------------------------------------------------------------------

CVkRCommandPool::CVkRCommandPool(VkCommandPool graphicsPool, VkCommandPool transferPool,
                                 const CVulkanDevice* device) noexcept
    : m_graphicsPool(graphicsPool), m_transferPool(transferPool), m_device(device) {}

CVkRCommandPool::~CVkRCommandPool() {
    // The buffers go back to their pools while the pools still exist.
    m_free[0].clear();
    m_free[1].clear();
    if (!m_device) return;
    try {
        destroyCommandPool(*m_device, m_graphicsPool);
        destroyCommandPool(*m_device, m_transferPool);
    } catch (...) {
    }
}

KPL::shared_ptr<CVkRCommandBuffer> CVkRCommandPool::getCommandBuffer(uint32_t queueKind) {
    if (!m_graphicsPool || !m_device)
        throwVornInternalError("Internal Error: Command pool is not initialized", kVkRCommandBuffersPlace);
    if (queueKind > kVkRTransferQueue) throwVornBadArguments(kVkRCommandBuffersPlace);
    if (queueKind == kVkRTransferQueue) {
        if (!m_device->hasTransferQueue())
            queueKind = kVkRGraphicsQueue;
        else if (!m_transferPool)
            throwVornInternalError("Internal Error: Transfer command pool is not initialized",
                                   kVkRCommandBuffersPlace);
    }
    std::vector<KPL::shared_ptr<CVkRCommandBuffer>>& stack = m_free[queueKind];
    if (!stack.empty()) {
        KPL::shared_ptr<CVkRCommandBuffer> top = std::move(stack.back());
        stack.pop_back();
        if (!top || !top->get())
            throwVornInternalError("Internal Error: Bad command buffer found in list", kVkRCommandBuffersPlace);
        resetCommandBuffer(*m_device, top->get());
        return top;
    }
    VkCommandPool pool = queueKind == kVkRTransferQueue ? m_transferPool : m_graphicsPool;
    VkCommandBuffer commandBuffer = allocateCommandBuffer(*m_device, pool);
    if (!commandBuffer) throwVornBadArguments(kVkRCommandBuffersPlace);
    return KPL::makeObject<CVkRCommandBuffer>(commandBuffer, pool, queueKind, m_device);
}

void CVkRCommandPool::returnCommandBuffer(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer) {
    if (!commandBuffer || !commandBuffer->get() || commandBuffer->getQueueKind() > kVkRTransferQueue)
        throwVornBadArguments(kVkRCommandBuffersPlace);
    const uint32_t kind = commandBuffer->getQueueKind();
    const VkCommandPool own = kind == kVkRTransferQueue ? m_transferPool : m_graphicsPool;
    if (!own || commandBuffer->getPool() != own) throwVornBadArguments(kVkRCommandBuffersPlace);
    m_free[kind].push_back(commandBuffer);
}

// --- Command-pool tracker ------------------------------------------------------------------

KPL::shared_ptr<CVkRCommandPool> CVkRCommandPools::takeCommandPool() {
    KPL::CKPLLock lock(m_lock);
    if (!m_device)
        throwVornInternalError("Internal Error: Command Buffer tracker is not initialized", kVkRCommandBuffersPlace);
    if (!m_free.empty()) {
        KPL::shared_ptr<CVkRCommandPool> pool = std::move(m_free.back());
        m_free.pop_back();
        if (!pool || !pool->getGraphicsPool())
            throwVornInternalError("Internal Error: Bad command pool object found in tracker",
                                   kVkRCommandBuffersPlace);
        return pool;
    }
    VkCommandPool graphics = createCommandPool(*m_device, false);
    if (!graphics) throwVornBadArguments(kVkRCommandBuffersPlace);
    VkCommandPool transfer = VK_NULL_HANDLE;
    try {
        if (m_device->hasTransferQueue()) transfer = createCommandPool(*m_device, true);
        return KPL::makeObject<CVkRCommandPool>(graphics, transfer, m_device);
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) destroyCommandPool(*m_device, graphics);
        throw;
    }
}

void CVkRCommandPools::returnCommandPool(const KPL::shared_ptr<CVkRCommandPool>& pool) {
    if (!pool || !pool->getGraphicsPool()) throwVornBadArguments(kVkRCommandBuffersPlace);
    KPL::CKPLLock lock(m_lock);
    m_free.push_back(pool);
}

void CVkRCommandPools::clear() {
    std::vector<KPL::shared_ptr<CVkRCommandPool>> pools;
    {
        KPL::CKPLLock lock(m_lock);
        pools.swap(m_free);
    }
}

}  // namespace TulnOrvo
