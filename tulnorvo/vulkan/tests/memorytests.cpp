// Buffers, images, mapping, recorded copies and clears, and submission.
#include <gtest/gtest.h>

#include <thread>

#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;
using VornTest::device;
using VornTest::DeviceHook;

namespace {

// Runs the buffer, image, command and submission functions on the shared test device and checks
// the bytes that come back, the arguments that reach the driver and what is released. Most tests
// hook an entry of the device's function table; the handler notes the arguments and often passes
// the call on through real(), so that the work is still done. Command buffers are begun, recorded,
// ended and submitted in that order, and their fence is waited for before results are read.
// Refused arguments give error 16, driver failures 99 with the name of the result.
CVulkanImage transferImage(VkFormat format, uint32_t width, uint32_t height) {
    return createVulkanImage(device(), format, width, height, false, false, true, true, false, false, false);
}

// Sets the first two usage flags that transferImage leaves off, and the image then gets a view.
// Neither kind is host-readable, so mapping one is error 16.
CVulkanImage attachmentImage(VkFormat format, uint32_t width, uint32_t height) {
    return createVulkanImage(device(), format, width, height, true, true, true, true, false, false, false);
}

}  // namespace

class VulkanFormats : public testing::TestWithParam<VkFormat> {};

TEST_P(VulkanFormats, UploadAndReadBackRoundTripExactBytes) {
    const VkFormat format = GetParam();
    const uint32_t width = 13, height = 7;  // rows that are no multiple of a pitch alignment
    // The bytes are packed without row padding: a one-byte format gives 13 * 7 * 1 = 91 bytes, a
    // four-byte one 364.
    const std::vector<unsigned char> bytes =
        VornTest::patternBytes(size_t(width) * height * VornTest::bytesPerPixel(format), uint32_t(format));
    CVulkanImage image = transferImage(format, width, height);
    {
        // The block lets the commands go once they have run, before the image is read back and
        // destroyed.
        VornTest::CTestCommands commands;
        commands.upload(image, bytes);
        commands.run();
    }
    const auto back = VornTest::readBack(std::span<const CVulkanImage>(&image, 1));
    // The comparison covers the length as well, so row padding left in the result fails here just
    // as a wrong byte does.
    EXPECT_EQ(back[0], bytes);
    destroyVulkanImage(device(), image);
}

// Makes a test of its own for each entry of kRendererFormats, so a format added to that list is
// covered without a change here.
INSTANTIATE_TEST_SUITE_P(RendererFormats, VulkanFormats,
                         testing::ValuesIn(VornTest::kRendererFormats), VornTest::formatName);

TEST(VulkanMemory, BuffersAndImagesShareOneSerialCounter) {
    CVulkanBuffer buffer = createVulkanBuffer(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                              64, nullptr);
    CVulkanImage image = transferImage(VK_FORMAT_R8_UNORM, 4, 4);
    CVulkanBuffer second = createVulkanBuffer(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                              64, nullptr);
    // Three objects made in a row take consecutive numbers whatever their kind: if the buffer has
    // 10, the image has 11 and the second buffer 12. This holds only while nothing else is created
    // on the device in between.
    EXPECT_EQ(image.serial, buffer.serial + 1);
    EXPECT_EQ(second.serial, image.serial + 1);
    // Only a lower bound: the recorded size need not be exactly the 64 bytes asked for.
    EXPECT_GE(buffer.size, 64u);
    destroyVulkanBuffer(device(), buffer);
    destroyVulkanBuffer(device(), second);
    destroyVulkanImage(device(), image);
    // Destroying clears the caller's struct too, so neither a stale handle nor a stale serial
    // stays behind.
    EXPECT_EQ(image.image, VK_NULL_HANDLE);
    EXPECT_EQ(image.serial, 0u);
}

TEST(VulkanMemory, HostReadableImagesAreLinearViewlessAndHostVisible) {
    DeviceHook<&CVulkanDeviceFunctions::createImage> create(device().functions);
    // Both start as values that no real image is made with, so the checks below cannot pass if the
    // hook was never called.
    VkImageTiling tiling = VK_IMAGE_TILING_MAX_ENUM;
    VkSharingMode sharing = VK_SHARING_MODE_MAX_ENUM;
    // Each creation overwrites the two values, so a check on the tiling speaks of the image made
    // last before it.
    create.handle([&](VkDevice d, const VkImageCreateInfo* info, const VkAllocationCallbacks* a, VkImage* out) {
        tiling = info->tiling;
        sharing = info->sharingMode;
        return create.real()(d, info, a, out);
    });
    CVulkanImage host =
        createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 5, 3, false, false, false, true, false, true, true);
    EXPECT_EQ(tiling, VK_IMAGE_TILING_LINEAR);
    // No separate transfer queue here: a shared image is exclusive.
    EXPECT_EQ(sharing, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(host.view, VK_NULL_HANDLE);
    EXPECT_TRUE(host.hostReadable);
    EXPECT_TRUE(host.memoryFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    CVulkanMappedImage mapped = mapVulkanImage(device(), host);
    EXPECT_NE(mapped.data, nullptr);
    // Five pixels of four bytes need 20 bytes. A linear image may pad its rows, so the pitch can
    // be larger, and readers have to step by rowPitch rather than by the width.
    EXPECT_GE(mapped.rowPitch, 5u * 4u);
    EXPECT_EQ(mapped.image.serial, host.serial);
    unmapVulkanImage(device(), mapped);
    EXPECT_EQ(mapped.data, nullptr);

    CVulkanImage local = attachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 5, 3);
    // The hook is still in place, and this is now the tiling of the attachment image.
    EXPECT_EQ(tiling, VK_IMAGE_TILING_OPTIMAL);
    EXPECT_NE(local.view, VK_NULL_HANDLE);
    EXPECT_FALSE(local.hostReadable);
    CVulkanImage copyOnly = transferImage(VK_FORMAT_R8G8B8A8_UNORM, 5, 3);
    EXPECT_EQ(copyOnly.view, VK_NULL_HANDLE);  // no usage that a view serves
    EXPECT_EQ(catchError([&] { mapVulkanImage(device(), copyOnly); }).code, 16);
    destroyVulkanImage(device(), copyOnly);
    EXPECT_TRUE(local.memoryFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(catchError([&] { mapVulkanImage(device(), local); }).code, 16);  // not host-readable
    destroyVulkanImage(device(), local);
    destroyVulkanImage(device(), host);
}

TEST(VulkanMemory, ReadBackFromNonCoherentMemoryInvalidatesTheMapping) {
    CVulkanImage host =
        createVulkanImage(device(), VK_FORMAT_R8_UNORM, 4, 4, false, false, false, true, false, true, false);
    DeviceHook<&CVulkanDeviceFunctions::invalidateMappedMemoryRanges> invalidate(device().functions);
    VkDeviceSize size = 0;
    invalidate.handle([&](VkDevice d, uint32_t count, const VkMappedMemoryRange* ranges) {
        size = ranges[0].size;
        return invalidate.real()(d, count, ranges);
    });
    // Copies of the struct name the same image and memory and differ only in the recorded flags,
    // which decide whether a mapping is invalidated. Both cases can so be tested on whatever
    // memory the driver gave. Only host is destroyed, as the copies own nothing of their own.
    CVulkanImage coherent = host;
    coherent.memoryFlags |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    CVulkanMappedImage mapped = mapVulkanImage(device(), coherent);
    unmapVulkanImage(device(), mapped);
    // Counted after the unmapping, so neither mapping nor unmapping coherent memory may invalidate
    // it.
    EXPECT_EQ(invalidate.calls(), 0);

    CVulkanImage cachedOnly = host;
    cachedOnly.memoryFlags &= ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    mapped = mapVulkanImage(device(), cachedOnly);
    unmapVulkanImage(device(), mapped);
    // Without coherent memory the host could read stale bytes from its cache unless the range is
    // invalidated first.
    EXPECT_EQ(invalidate.calls(), 1);
    // VK_WHOLE_SIZE reaches to the end of the mapping, which spares rounding the size to the
    // device's atom size.
    EXPECT_EQ(size, VK_WHOLE_SIZE);
    destroyVulkanImage(device(), host);
}

TEST(VulkanMemory, InitialDataInNonCoherentMemoryIsFlushed) {
    // Every memory type here is coherent; report them as not coherent.
    DeviceHook<&CVulkanDeviceFunctions::getPhysicalDeviceMemoryProperties> properties(device().functions);
    bool coherent = true;
    // The real answer is fetched first and the coherent bit then struck from each memory type. The
    // flag is captured by reference, so the loop below switches between the two cases without a
    // new hook.
    properties.handle([&](VkPhysicalDevice d, VkPhysicalDeviceMemoryProperties* p) {
        properties.real()(d, p);
        if (!coherent)
            for (uint32_t i = 0; i < p->memoryTypeCount; ++i)
                p->memoryTypes[i].propertyFlags &= ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    });
    DeviceHook<&CVulkanDeviceFunctions::mapMemory> map(device().functions);
    std::vector<VkDeviceSize> mappedSizes;
    map.handle([&](VkDevice d, VkDeviceMemory m, VkDeviceSize offset, VkDeviceSize size, VkMemoryMapFlags f,
                   void** out) {
        mappedSizes.push_back(size);
        return map.real()(d, m, offset, size, f, out);
    });
    DeviceHook<&CVulkanDeviceFunctions::flushMappedMemoryRanges> flush(device().functions);
    std::vector<std::pair<VkDeviceSize, VkDeviceSize>> flushed;
    flush.handle([&](VkDevice d, uint32_t count, const VkMappedMemoryRange* ranges) {
        // Offset and size are kept as a pair, to show that a flush starts at 0 and covers
        // everything.
        flushed.emplace_back(ranges[0].offset, ranges[0].size);
        return flush.real()(d, count, ranges);
    });

    const std::vector<unsigned char> bytes = VornTest::patternBytes(10, 5);  // no multiple of any atom size
    for (bool c : {true, false}) {
        SCOPED_TRACE(c ? "coherent" : "not coherent");
        coherent = c;
        // Emptied in each pass, or the calls of the coherent pass would be counted in the next
        // one.
        mappedSizes.clear();
        flushed.clear();
        // Only host-visible memory is asked for. A request for coherent memory as well could not
        // be met in the second pass, where no type reports it.
        CVulkanBuffer buffer = createVulkanBuffer(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, bytes.size(), bytes.data());
        // The whole allocation is mapped, so that a flush of it is within the
        // atom-size rules whatever the buffer's size.
        EXPECT_EQ(mappedSizes, std::vector<VkDeviceSize>{VK_WHOLE_SIZE});
        // Coherent memory needs no flush. On other memory the bytes written by the host might
        // never reach the device without one.
        if (c)
            EXPECT_TRUE(flushed.empty());
        else
            EXPECT_EQ(flushed, (std::vector<std::pair<VkDeviceSize, VkDeviceSize>>{{0, VK_WHOLE_SIZE}}));
        destroyVulkanBuffer(device(), buffer);
    }
}

TEST(VulkanMemory, VertexAndIndexUploadCopiesWholeWords) {
    DeviceHook<&CVulkanDeviceFunctions::cmdCopyBuffer> copy(device().functions);
    std::vector<VkDeviceSize> copied;
    copy.handle([&](VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* regions) {
        copied.push_back(regions[0].size);
        copy.real()(cb, s, d, n, regions);
    });
    DeviceHook<&CVulkanDeviceFunctions::createBuffer> create(device().functions);
    std::vector<VkBufferUsageFlags> usages;
    create.handle([&](VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a, VkBuffer* out) {
        usages.push_back(info->usage);
        return create.real()(d, info, a, out);
    });
    DeviceHook<&CVulkanDeviceFunctions::destroyBuffer> destroy(device().functions);

    VkCommandPool pool = createCommandPool(device(), false);
    // Handed over just as it was allocated: the test itself never begins, ends or submits this
    // command buffer.
    VkCommandBuffer cb = allocateCommandBuffer(device(), pool);
    const std::vector<std::byte> vertices(10, std::byte{7}), indices(12, std::byte{1});
    CVulkanBufferPair pair = uploadVertexAndIndexBuffers(device(), cb, vertices, indices);
    // The length is rounded down to a multiple of four: 10 bytes become 10 / 4 * 4 = 8, while 12
    // stay 12. The last two vertex bytes are not copied, so data that has to arrive whole must be
    // a multiple of four bytes long.
    EXPECT_EQ(copied, (std::vector<VkDeviceSize>{8, 12}));
    // The order of creation is staging, vertex, staging, index. 1 is transfer source, 0x82 is
    // vertex buffer (0x80) with transfer destination (2), and 0x42 is index buffer (0x40) with
    // transfer destination.
    EXPECT_EQ(usages, (std::vector<VkBufferUsageFlags>{1, 0x82, 1, 0x42}));
    EXPECT_EQ(destroy.calls(), 2);  // the two staging buffers
    EXPECT_NE(pair.vertexBuffer.buffer, VK_NULL_HANDLE);
    EXPECT_NE(pair.indexBuffer.buffer, VK_NULL_HANDLE);
    destroyVulkanBufferPair(device(), pair);
    // The count runs on: two staging buffers and the two of the pair.
    EXPECT_EQ(destroy.calls(), 4);

    // Empty vertex data and a missing command buffer are both refused as bad arguments.
    EXPECT_EQ(catchError([&] { uploadVertexAndIndexBuffers(device(), cb, {}, indices); }).code, 16);
    EXPECT_EQ(catchError([&] { uploadVertexAndIndexBuffers(device(), VK_NULL_HANDLE, vertices, indices); }).code, 16);
    // The command buffer goes before its pool, since destroying the pool would already free it.
    freeCommandBuffer(device(), cb, pool);
    destroyCommandPool(device(), pool);
}

TEST(VulkanMemory, ClearColourAndItsArguments) {
    CVulkanImage image = transferImage(VK_FORMAT_R8G8B8A8_UNORM, 3, 2);
    VornTest::CTestCommands commands;
    const uint32_t one = 0x3f800000u, fifth = 0x3e4ccccdu;  // 1.0f and 0.2f
    // No component at all is refused, and so are the five below, one more than a colour has.
    EXPECT_EQ(catchError([&] { clearColourImage(device(), commands.get(), image, {}); }).code, 16);
    const uint32_t five[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(catchError([&] { clearColourImage(device(), commands.get(), image, five); }).code, 16);

    // A clear needs the image in the general or the transfer destination layout. Coming from
    // undefined drops the old content, which is no loss as the clear overwrites every pixel.
    transitionImageLayout(device(), commands.get(), image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    const uint32_t three[3] = {one, 0, fifth};  // alpha left out reads as 0
    clearColourImage(device(), commands.get(), image, three);
    // The layout stays the same, so this serves only as a barrier: the clear has to be finished
    // before the copy that reads the image back.
    transitionImageLayout(device(), commands.get(), image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    commands.run();
    const auto back = VornTest::readBack(std::span<const CVulkanImage>(&image, 1));
    std::vector<unsigned char> expected;
    // 3 * 2 = 6 pixels. 1.0 is stored as 255, 0.2 as 0.2 * 255 = 51, and the alpha that was left
    // out as 0.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {255, 0, 51, 0});
    EXPECT_EQ(back[0], expected);
    destroyVulkanImage(device(), image);
}

TEST(VulkanMemory, SubmissionWithoutATransferQueueUsesTheGraphicsQueue) {
    // The expectations below hold only on a device without a transfer queue of its own; on any
    // other the test stops here.
    ASSERT_FALSE(device().hasTransferQueue());
    DeviceHook<&CVulkanDeviceFunctions::createCommandPool> createPool(device().functions);
    // Not the number of a real family, so the check below fails if no pool was created through the
    // hook.
    uint32_t family = ~0u;
    createPool.handle([&](VkDevice d, const VkCommandPoolCreateInfo* info, const VkAllocationCallbacks* a,
                          VkCommandPool* out) {
        family = info->queueFamilyIndex;
        EXPECT_EQ(info->flags, VkCommandPoolCreateFlags(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT));
        return createPool.real()(d, info, a, out);
    });
    DeviceHook<&CVulkanDeviceFunctions::queueSubmit> submit(device().functions);
    std::vector<VkQueue> queues;
    submit.handle([&](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
        queues.push_back(q);
        return submit.real()(q, n, s, f);
    });
    DeviceHook<&CVulkanDeviceFunctions::destroyFence> destroyFence(device().functions);

    // The true here and in the two submissions asks for transfer work, which has to fall back to
    // the graphics queue and its family.
    VkCommandPool pool = createCommandPool(device(), true);
    EXPECT_EQ(family, device().graphicsQueue.familyIndex);
    VkCommandBuffer cb = allocateCommandBuffer(device(), pool);
    beginCommandBuffer(device(), cb);
    endCommandBuffer(device(), cb);
    submitAndWait(device(), cb, true);
    // The same buffer can be begun again because its first submission is finished and its pool
    // allows single buffers to be reset, which beginning it does implicitly.
    beginCommandBuffer(device(), cb);
    endCommandBuffer(device(), cb);
    VkFence fence = submitCommandBuffer(device(), cb, true);
    EXPECT_NE(fence, VK_NULL_HANDLE);
    // This is the fence of submitAndWait, destroyed before that call returned. The second fence
    // belongs to the caller and is still alive.
    EXPECT_EQ(destroyFence.calls(), 1);
    waitForFence(device(), fence);
    // Waiting also destroys the fence, so a fence handed back is waited for once and its handle is
    // not used afterwards.
    EXPECT_EQ(destroyFence.calls(), 2);
    EXPECT_EQ(queues, (std::vector<VkQueue>{device().graphicsQueue.queue, device().graphicsQueue.queue}));
    EXPECT_EQ(catchError([&] { waitForFence(device(), VK_NULL_HANDLE); }).code, 16);
    EXPECT_EQ(catchError([&] { beginCommandBuffer(device(), VK_NULL_HANDLE); }).code, 16);
    EXPECT_EQ(catchError([&] { endCommandBuffer(device(), VK_NULL_HANDLE); }).code, 16);
    freeCommandBuffer(device(), cb, pool);
    destroyCommandPool(device(), pool);
}

namespace {

// Whether another thread finds the queue's lock taken (std::mutex may not be
// tried by the thread that holds it).
bool lockedElsewhere(const CVulkanDeviceQueue& queue) {
    bool taken = false;
    // Joined at once, so the result is written before it is read and the thread cannot outlive the
    // local it refers to.
    std::thread([&] {
        taken = !queue.lock.try_lock();
        // A try that succeeds leaves the lock with this thread, which has to release it itself;
        // otherwise the question would block the queue for good.
        if (!taken) queue.lock.unlock();
    }).join();
    return taken;
}

}  // namespace

TEST(VulkanMemory, SubmissionsRunUnderTheQueueLockAndSubmitAndWaitKeepsItUntilDone) {
    // Vulkan requires external synchronisation of a queue: every submission
    // holds the queue's lock, and a submit-and-wait keeps it through its wait,
    // so one-shot work never overlaps another thread's; a fence handed back is
    // waited for without it.
    const CVulkanDeviceQueue& queue = device().graphicsQueue;
    DeviceHook<&CVulkanDeviceFunctions::queueSubmit> submit(device().functions);
    std::vector<bool> submitLocked;
    // The hook runs in the middle of the submission, so the answer tells whether the submitting
    // thread holds the lock at that very moment.
    submit.handle([&](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
        submitLocked.push_back(lockedElsewhere(queue));
        return submit.real()(q, n, s, f);
    });
    DeviceHook<&CVulkanDeviceFunctions::waitForFences> wait(device().functions);
    std::vector<bool> waitLocked;
    wait.handle([&](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t timeout) {
        waitLocked.push_back(lockedElsewhere(queue));
        return wait.real()(d, n, f, all, timeout);
    });
    VornTest::CTestCommands commands;
    // CTestCommands hands out a buffer that is already begun, so the first round only ends it. The
    // second round has to begin it again.
    endCommandBuffer(device(), commands.get());
    submitAndWait(device(), commands.get(), false);
    beginCommandBuffer(device(), commands.get());
    endCommandBuffer(device(), commands.get());
    const VkFence fence = submitCommandBuffer(device(), commands.get(), true);
    EXPECT_FALSE(lockedElsewhere(queue));  // released once submitted
    waitForFence(device(), fence);
    EXPECT_EQ(submitLocked, (std::vector<bool>{true, true}));
    // The first wait happens inside submitAndWait with the lock held, the second in waitForFence
    // without it, so a long wait there does not keep other threads from submitting.
    EXPECT_EQ(waitLocked, (std::vector<bool>{true, false}));
    EXPECT_FALSE(lockedElsewhere(queue));
}

TEST(VulkanMemory, FailedSubmissionDestroysTheFenceAndReleasesTheQueue) {
    DeviceHook<&CVulkanDeviceFunctions::queueSubmit> submit(device().functions);
    // The failure is only pretended and nothing reaches the driver, so the shared device stays
    // usable for the tests that follow.
    submit.handle([](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return VK_ERROR_DEVICE_LOST; });
    DeviceHook<&CVulkanDeviceFunctions::destroyFence> destroyFence(device().functions);
    VornTest::CTestCommands commands;
    endCommandBuffer(device(), commands.get());
    auto c = catchError([&] { submitAndWait(device(), commands.get(), false); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Vulkan Renderer Error: ERROR_DEVICE_LOST");
    // The fence was made before the submission, and no caller ever gets to see it, so the failing
    // call has to destroy it.
    EXPECT_EQ(destroyFence.calls(), 1);
    // Taking the lock shows that the error released it on its way out. It is given back at once,
    // or the next submission on this queue would hang.
    EXPECT_TRUE(device().graphicsQueue.lock.try_lock());
    device().graphicsQueue.lock.unlock();
}

TEST(VulkanMemory, FailedCreationLeavesNothingBehind) {
    DeviceHook<&CVulkanDeviceFunctions::createImageView> view(device().functions);
    // A view is made once the image has its memory, so a failure at this point leaves both to be
    // undone.
    view.handle([](VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*, VkImageView*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    });
    DeviceHook<&CVulkanDeviceFunctions::destroyImage> destroyImage(device().functions);
    DeviceHook<&CVulkanDeviceFunctions::freeMemory> freeMemory(device().functions);
    // It has to be an attachment image: one for transfers only gets no view and would never reach
    // the failing call.
    auto c = catchError([] { attachmentImage(VK_FORMAT_R8_UNORM, 4, 4); });
    EXPECT_EQ(c.parameter, "Internal Vulkan Renderer Error: ERROR_OUT_OF_DEVICE_MEMORY");
    EXPECT_EQ(destroyImage.calls(), 1);
    EXPECT_EQ(freeMemory.calls(), 1);

    DeviceHook<&CVulkanDeviceFunctions::bindBufferMemory> bind(device().functions);
    // Fails when the buffer and its memory both exist but are not yet joined, so each has to be
    // released.
    bind.handle([](VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    DeviceHook<&CVulkanDeviceFunctions::destroyBuffer> destroyBuffer(device().functions);
    auto b = catchError([] {
        createVulkanBuffer(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 16, nullptr);
    });
    EXPECT_EQ(b.parameter, "Internal Vulkan Renderer Error: ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(destroyBuffer.calls(), 1);
    // The hook from the first half is still counting: one release for the image and one for the
    // buffer.
    EXPECT_EQ(freeMemory.calls(), 2);
}

TEST(VulkanMemory, BarriersOfTheRecordedCommands) {
    constexpr VkPipelineStageFlags Transfer = VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   Fragment = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                   Output = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                   All = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    constexpr VkAccessFlags TW = VK_ACCESS_TRANSFER_WRITE_BIT, TR = VK_ACCESS_TRANSFER_READ_BIT,
                            SR = VK_ACCESS_SHADER_READ_BIT, MW = VK_ACCESS_MEMORY_WRITE_BIT,
                            MR = VK_ACCESS_MEMORY_READ_BIT;
    constexpr VkImageLayout U = VK_IMAGE_LAYOUT_UNDEFINED, G = VK_IMAGE_LAYOUT_GENERAL,
                            D = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, S = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // What one vkCmdPipelineBarrier call says, flattened so that it can be compared. A call that
    // covers several images is one entry with their number, not one entry for each image.
    struct Barrier {
        VkPipelineStageFlags src, dst;
        VkAccessFlags srcAccess, dstAccess;
        VkImageLayout from, to;
        uint32_t images;
        bool operator==(const Barrier&) const = default;
    };
    CVulkanImage a = attachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 4, 4), b = attachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 4, 4);
    const CVulkanImage both[2] = {a, b};
    // Each case records one function and lists the barriers it should give, in order. An empty
    // list means that no barrier may be recorded.
    const struct {
        const char* label;
        std::function<void(VkCommandBuffer)> record;
        std::vector<Barrier> expected;
    } cases[] = {
        // Waits on transfer writes at the transfer stage; later copies may read or write.
        {"transition undefined to transfer destination",
         [&](VkCommandBuffer cb) { transitionImageLayout(device(), cb, a, U, D); },
         {{Transfer, Transfer, TW, TR | TW, U, D, 1}}},
        {"transition general to shader read", [&](VkCommandBuffer cb) { transitionImageLayout(device(), cb, a, G, S); },
         {{Transfer, Fragment, TW, SR, G, S, 1}}},
        // Sampled next whatever the old layout: the fragment shader waits for the copy.
        {"transition transfer destination to shader read",
         [&](VkCommandBuffer cb) { transitionImageLayout(device(), cb, a, D, S); },
         {{Transfer, Fragment, TW, SR, D, S, 1}}},
        {"upload read by shaders", [&](VkCommandBuffer cb) { barrierUploadForShaderRead(device(), cb, a); },
         {{Transfer, Fragment, TW, SR, D, S, 1}}},
        {"colour attachments read by later draws",
         [&](VkCommandBuffer cb) { barrierColourAttachmentsForShaderRead(device(), cb, both); },
         {{Output, Fragment, MW, MR, G, G, 2}}},
        {"no attachments, no barrier",
         [&](VkCommandBuffer cb) { barrierColourAttachmentsForShaderRead(device(), cb, {}); }, {}},
        {"copy after a barrier on the source", [&](VkCommandBuffer cb) { copyImage(device(), cb, a, b, true); },
         {{All, Transfer, MW, MR, G, G, 1}}},
        {"copy without a barrier", [&](VkCommandBuffer cb) { copyImage(device(), cb, a, b, false); }, {}},
    };
    // Only recorded into the hooks, never into the command buffer.
    DeviceHook<&CVulkanDeviceFunctions::cmdPipelineBarrier> barrier(device().functions);
    DeviceHook<&CVulkanDeviceFunctions::cmdCopyImage> copy(device().functions);
    // copyImage is run here only for its barrier, so the copy itself is swallowed.
    copy.handle([](VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t, const VkImageCopy*) {});
    VornTest::CTestCommands commands;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Barrier> seen;
        // Set anew in each pass, because the handler refers to that pass's own list.
        barrier.handle([&](VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                           VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier*,
                           uint32_t bufferCount, const VkBufferMemoryBarrier*, uint32_t imageCount,
                           const VkImageMemoryBarrier* images) {
            EXPECT_EQ(flags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
            EXPECT_EQ(memoryCount + bufferCount, 0u);
            // Leaves only the handler, not the test, before images[0] is read. Such a call adds
            // nothing to the list.
            ASSERT_GE(imageCount, 1u);
            for (uint32_t i = 0; i < imageCount; ++i) {
                const VkImageMemoryBarrier& m = images[i];
                // The entry noted below takes its masks and layouts from the first image, so the
                // others are held against it for the source access.
                EXPECT_EQ(m.srcAccessMask, images[0].srcAccessMask);
                // Images have to come in the order of both. In the cases with one image this is a,
                // which also shows that the copy's barrier is on its source and not on its
                // destination b.
                EXPECT_EQ(m.image, both[i].image);
                // Ignored families on both sides mean that the image changes no owner, only its
                // access and layout.
                EXPECT_EQ(m.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
                EXPECT_EQ(m.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
                EXPECT_EQ(m.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
                // One mip level times one layer gives 1, and the two bases below add up to 0 for
                // the first level and the first layer.
                EXPECT_EQ(m.subresourceRange.levelCount * m.subresourceRange.layerCount, 1u);
                EXPECT_EQ(m.subresourceRange.baseMipLevel + m.subresourceRange.baseArrayLayer, 0u);
            }
            seen.push_back({src, dst, images[0].srcAccessMask, images[0].dstAccessMask, images[0].oldLayout,
                            images[0].newLayout, imageCount});
        });
        c.record(commands.get());
        // Checked apart from the entries, since the comparison below tells only that they differ;
        // this one prints the two counts.
        EXPECT_EQ(seen.size(), c.expected.size());
        EXPECT_TRUE(seen == c.expected);
    }
    // The images may go while the command buffer is still held, as the hooks kept every command
    // that names them out of it.
    destroyVulkanImage(device(), a);
    destroyVulkanImage(device(), b);
}
