/*
 * Recycles Vulkan command buffers and command pools so that recording work seldom has to allocate.
 * A caller takes a pool from the locked tracker, gets a buffer from it, then begins, records, ends
 * and submits, and gives back first the buffer and then the pool. Buffers wait in one stack per
 * queue kind inside their pool, and free pools wait in the tracker. Shared ownership of the Vulkan
 * pool lets a buffer outlive the pool object it came from.
 */
#include "vkrcommandbuffers.h"

#include "kplerror.h"

namespace TulnOrvo {

// --- Command buffers ---------------------------------------------------------------

CVkRVulkanCommandPool::~CVkRVulkanCommandPool() {
    if (!m_pool) return;
    m_device.destroyWith([&](const CVulkanDevice& device) { destroyCommandPool(device, m_pool); });
}

CVkRCommandBuffer::CVkRCommandBuffer(VkCommandBuffer commandBuffer, VkCommandPool pool, uint32_t queueKind,
                                     const CVulkanDevice* device,
                                     KPL::shared_ptr<CVkRVulkanCommandPool> owner) noexcept
    : m_commandBuffer(commandBuffer), m_pool(pool), m_queueKind(queueKind), m_device(device),
      m_owner(std::move(owner)) {}

CVkRCommandBuffer::~CVkRCommandBuffer() {
    // The buffer is freed in the destructor body, before the member m_owner lets go of the Vulkan
    // pool. Destroying a Vulkan pool frees its buffers as well, so the reverse order would free
    // this one twice.
    if (!m_commandBuffer) return;
    m_device.destroyWith(
        [&](const CVulkanDevice& device) { freeCommandBuffer(device, m_commandBuffer, m_pool); });
}

void CVkRCommandBuffer::begin() {
    const CVulkanDevice* device = m_device.get();
    if (!m_commandBuffer || !device)
        throwVornInternalError("Internal Error: begin() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    beginCommandBuffer(*device, m_commandBuffer);
}

void CVkRCommandBuffer::end() {
    const CVulkanDevice* device = m_device.get();
    if (!m_commandBuffer || !device)
        throwVornInternalError("Internal Error: end() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    endCommandBuffer(*device, m_commandBuffer);
}

void CVkRCommandBuffer::submit() {
    const CVulkanDevice* device = m_device.get();
    if (!m_commandBuffer || !device)
        throwVornInternalError("Internal Error: submit() called on a command buffer that is not initialized",
                               kVkRCommandBuffersPlace);
    // The kind stored at creation chooses the queue. A transfer request that fell back to graphics
    // was stored as graphics, so it is submitted there.
    submitAndWait(*device, m_commandBuffer, m_queueKind == kVkRTransferQueue);
}

// --- Command pools ---------------------------------------------------------------------

namespace {

KPL::shared_ptr<CVkRVulkanCommandPool> ownPool(VkCommandPool pool, const CVulkanDevice* device) {
    // A null handle gives a null owner, which getGraphicsPool and getTransferPool turn back into
    // VK_NULL_HANDLE.
    return pool ? KPL::makeObject<CVkRVulkanCommandPool>(pool, device) : nullptr;
}

}  // namespace

CVkRCommandPool::CVkRCommandPool(VkCommandPool graphicsPool, VkCommandPool transferPool,
                                 const CVulkanDevice* device)
    : m_graphicsPool(ownPool(graphicsPool, device)), m_transferPool(ownPool(transferPool, device)),
      m_device(device) {}

CVkRCommandPool::~CVkRCommandPool() {
    // The buffers go back to their pools while the pools still exist; the pools
    // go with the last of their buffers.
    m_free[0].clear();
    m_free[1].clear();
}

KPL::shared_ptr<CVkRCommandBuffer> CVkRCommandPool::getCommandBuffer(uint32_t queueKind) {
    const CVulkanDevice* device = m_device.get();
    // The graphics pool is required even for a transfer request, since that request may fall back
    // to it.
    if (!m_graphicsPool || !device)
        throwVornInternalError("Internal Error: Command pool is not initialized", kVkRCommandBuffersPlace);
    if (queueKind > kVkRTransferQueue) throwVornBadArguments(kVkRCommandBuffersPlace);
    // The kind is rewritten before the stack is chosen, so on a device without a transfer queue
    // both kinds share stack 0 and the graphics pool.
    if (queueKind == kVkRTransferQueue) {
        if (!device->hasTransferQueue())
            queueKind = kVkRGraphicsQueue;
        else if (!m_transferPool)
            throwVornInternalError("Internal Error: Transfer command pool is not initialized",
                                   kVkRCommandBuffersPlace);
    }
    std::vector<KPL::shared_ptr<CVkRCommandBuffer>>& stack = m_free[queueKind];
    if (!stack.empty()) {
        // Taken off the stack before the check, so a bad entry is not met again by the next call.
        KPL::shared_ptr<CVkRCommandBuffer> top = std::move(stack.back());
        stack.pop_back();
        if (!top || !top->get())
            throwVornInternalError("Internal Error: Bad command buffer found in list", kVkRCommandBuffersPlace);
        // Drops the earlier recording so that begin can start afresh. Vulkan forbids resetting a
        // buffer that is still executing, hence the rule to return buffers only after completion.
        resetCommandBuffer(*device, top->get());
        return top;
    }
    const KPL::shared_ptr<CVkRVulkanCommandPool>& pool =
        queueKind == kVkRTransferQueue ? m_transferPool : m_graphicsPool;
    VkCommandBuffer commandBuffer = allocateCommandBuffer(*device, pool->get());
    if (!commandBuffer) throwVornBadArguments(kVkRCommandBuffersPlace);
    // Passing pool as the owner is what keeps the Vulkan pool alive for a buffer still in use
    // after this object has gone.
    return KPL::makeObject<CVkRCommandBuffer>(commandBuffer, pool->get(), queueKind, device, pool);
}

void CVkRCommandPool::returnCommandBuffer(const KPL::shared_ptr<CVkRCommandBuffer>& commandBuffer) {
    if (!commandBuffer || !commandBuffer->get() || commandBuffer->getQueueKind() > kVkRTransferQueue)
        throwVornBadArguments(kVkRCommandBuffersPlace);
    const uint32_t kind = commandBuffer->getQueueKind();
    const VkCommandPool own = kind == kVkRTransferQueue ? getTransferPool() : getGraphicsPool();
    // A buffer is accepted only by the pool that allocated it. Buffers on a stack are handed out
    // under this pool's kind, so one from another tile's pool is refused. Return a buffer once per
    // getCommandBuffer, as duplicates are not looked for.
    if (!own || commandBuffer->getPool() != own) throwVornBadArguments(kVkRCommandBuffersPlace);
    m_free[kind].push_back(commandBuffer);
}

// --- Command-pool tracker ------------------------------------------------------------------

KPL::shared_ptr<CVkRCommandPool> CVkRCommandPools::takeCommandPool() {
    // The lock is held while new pools are created too, so setDevice must have been called before
    // threads start taking pools.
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
    // Stays null on a device without a transfer queue; getCommandBuffer then serves transfer
    // requests from the graphics pool.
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
        // The lock covers only the swap. The pools are released when the local vector goes out of
        // scope, after the lock has been dropped. Pools taken at this moment are not touched and
        // join the list again when returned.
        KPL::CKPLLock lock(m_lock);
        pools.swap(m_free);
    }
}

}  // namespace TulnOrvo
