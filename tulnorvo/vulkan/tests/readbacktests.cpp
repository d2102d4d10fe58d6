// Reading back what graphics work wrote, on the transfer queue when the
// device has one. The CPU device has a single queue family, so the transfer
// path is also run with the graphics queue standing in for a transfer queue.
#include <gtest/gtest.h>

#include <optional>

#include "vkrcommandbuffers.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::device;
using VornTest::DeviceHook;

namespace {

// The shared device with its graphics queue taken for a separate transfer queue.
class CForcedTransferQueue {
public:
    CForcedTransferQueue() {
        device().transferQueue.queue = device().graphicsQueue.queue;
        device().transferQueue.familyIndex = device().graphicsQueue.familyIndex;
    }
    ~CForcedTransferQueue() {
        device().transferQueue.queue = VK_NULL_HANDLE;
        device().transferQueue.familyIndex = 0;
    }
    CForcedTransferQueue(const CForcedTransferQueue&) = delete;
    CForcedTransferQueue& operator=(const CForcedTransferQueue&) = delete;
};

struct CBarrier {
    VkCommandBuffer commandBuffer;
    VkPipelineStageFlags srcStages, dstStages;
    std::vector<std::pair<uint32_t, uint32_t>> families;  // of the image barriers
};

struct CSubmission {
    VkQueue queue;
    std::vector<std::pair<VkSemaphore, VkPipelineStageFlags>> waits;
    std::vector<VkSemaphore> signals;
};

// What the transfer queue may run: copies, and no stage of the graphics pipeline.
constexpr VkPipelineStageFlags kTransferQueueStages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT |
                                                      VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT |
                                                      VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT |
                                                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;

}  // namespace

TEST(VulkanReadBack, GraphicsWorkIsHandedToTheTransferQueue) {
    for (bool transferQueue : {true, false}) {
        SCOPED_TRACE(transferQueue ? "separate transfer queue" : "graphics queue only");
        std::optional<CForcedTransferQueue> forced;
        if (transferQueue) forced.emplace();

        std::vector<CBarrier> barriers;
        DeviceHook<&CVulkanDeviceFunctions::cmdPipelineBarrier> barrier(device().functions);
        barrier.handle([&](VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags f,
                           uint32_t nm, const VkMemoryBarrier* m, uint32_t nb, const VkBufferMemoryBarrier* b,
                           uint32_t ni, const VkImageMemoryBarrier* i) {
            CBarrier seen{cb, src, dst, {}};
            for (uint32_t k = 0; k < ni; ++k) seen.families.emplace_back(i[k].srcQueueFamilyIndex, i[k].dstQueueFamilyIndex);
            barriers.push_back(seen);
            barrier.real()(cb, src, dst, f, nm, m, nb, b, ni, i);
        });
        std::vector<CSubmission> submissions;
        DeviceHook<&CVulkanDeviceFunctions::queueSubmit> submit(device().functions);
        submit.handle([&](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
            CSubmission seen{q, {}, {}};
            for (uint32_t k = 0; k < s[0].waitSemaphoreCount; ++k)
                seen.waits.emplace_back(s[0].pWaitSemaphores[k], s[0].pWaitDstStageMask[k]);
            seen.signals.assign(s[0].pSignalSemaphores, s[0].pSignalSemaphores + s[0].signalSemaphoreCount);
            submissions.push_back(seen);
            return submit.real()(q, n, s, f);
        });

        // Graphics work writes an image that is not shared with the transfer queue.
        CVulkanImage source =
            createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 16, 8, true, true, true, true, false, false, false);
        CVkRCommandPools tracker;
        tracker.setDevice(&device());
        KPL::shared_ptr<CVkRCommandPool> pool = tracker.takeCommandPool();
        KPL::shared_ptr<CVkRCommandBuffer> graphics = pool->getCommandBuffer(kVkRGraphicsQueue);
        KPL::shared_ptr<CVkRCommandBuffer> transfer = pool->getCommandBuffer(kVkRTransferQueue);
        EXPECT_EQ(transfer->getQueueKind(), transferQueue ? uint32_t(kVkRTransferQueue) : uint32_t(kVkRGraphicsQueue));
        graphics->begin();
        transitionImageLayout(device(), graphics->get(), source, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        const uint32_t colour[4] = {0x3f800000u, 0, 0x3f800000u, 0x3f800000u};
        clearColourImage(device(), graphics->get(), source, colour);

        // The read-back as a tile does it: the transfer work is recorded while
        // the graphics work runs, and submitted once that has finished.
        {
            CVulkanQueueHandover handover(device());
            handover.release(graphics->get(), {&source, 1});
            graphics->end();
            const VkFence fence = handover.submitGraphics(graphics->get());
            const size_t graphicsBarriers = barriers.size();
            transfer->begin();
            handover.acquire(transfer->get(), {&source, 1});
            std::vector<CVulkanImage> host = VornTest::recordReadBack(transfer->get(), {&source, 1}, true);
            transfer->end();
            waitForFence(device(), fence);
            handover.submitTransferAndWait(transfer->get());

            std::vector<unsigned char> expected;
            for (int i = 0; i < 16 * 8; ++i) expected.insert(expected.end(), {255, 0, 255, 255});
            EXPECT_EQ(VornTest::takePixels(host)[0], expected);

            ASSERT_EQ(submissions.size(), 2u);
            if (transferQueue) {
                // Every barrier of the transfer work is one the transfer queue can run.
                for (size_t k = graphicsBarriers; k < barriers.size(); ++k) {
                    EXPECT_EQ(barriers[k].srcStages & ~kTransferQueueStages, 0u) << k;
                    EXPECT_EQ(barriers[k].dstStages & ~kTransferQueueStages, 0u) << k;
                }
                // The source changes family: released by the graphics work, acquired by the transfer work.
                const std::pair<uint32_t, uint32_t> change{device().graphicsQueue.familyIndex,
                                                           device().transferQueue.familyIndex};
                ASSERT_GE(graphicsBarriers, 1u);
                EXPECT_EQ(barriers[graphicsBarriers - 1].families, (std::vector{change}));
                ASSERT_GT(barriers.size(), graphicsBarriers);
                EXPECT_EQ(barriers[graphicsBarriers].families, (std::vector{change}));
                // A semaphore orders the submissions.
                ASSERT_EQ(submissions[0].signals.size(), 1u);
                EXPECT_EQ(submissions[1].waits, (std::vector<std::pair<VkSemaphore, VkPipelineStageFlags>>{
                                                    {submissions[0].signals[0], VK_PIPELINE_STAGE_TRANSFER_BIT}}));
                EXPECT_EQ(submissions[1].queue, device().transferQueue.queue);
            } else {
                // One queue: in order, with a barrier after the graphics work's writes.
                EXPECT_TRUE(submissions[0].signals.empty());
                EXPECT_TRUE(submissions[1].waits.empty());
                ASSERT_GT(barriers.size(), graphicsBarriers);
                EXPECT_EQ(barriers[graphicsBarriers].srcStages,
                          VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                               VK_PIPELINE_STAGE_TRANSFER_BIT));
                EXPECT_EQ(barriers[graphicsBarriers].dstStages, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
            }
        }
        pool->returnCommandBuffer(graphics);
        pool->returnCommandBuffer(transfer);
        tracker.returnCommandPool(pool);
        destroyVulkanImage(device(), source);
    }
}

TEST(VulkanReadBack, TransferWorkBeforeTheGraphicsWorkIsRefused) {
    CForcedTransferQueue forced;
    CVulkanQueueHandover handover(device());
    VornTest::CTestCommands commands;
    const auto c = VornTest::catchError([&] { handover.submitTransferAndWait(commands.get()); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Error: Transfer work submitted before the graphics work it reads");
}
