// Reference-counted wrappers, command pools, descriptor-set caches and the shader table.
#include <gtest/gtest.h>

#include <cstring>

#include "shaders/shaders.h"
#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;
using VornTest::device;
using VornTest::DeviceHook;

namespace {

// The caller owns the image: it either hands it to a CVkRImage or calls destroyVulkanImage()
// itself.
CVulkanImage attachmentImage() {
    return createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 8, 8, true, true, true, true, false, false, false);
}

}  // namespace

TEST(VulkanWrappers, EachDestroysItsObjectOnceOnLastRelease) {
    using F = CVulkanDeviceFunctions;
    // These hooks have no handler, so they count each call and pass it on to the real function.
    // They come before the objects so that every destruction in the test is counted.
    DeviceHook<&F::destroyRenderPass> destroyRenderPassHook(device().functions);
    DeviceHook<&F::destroyFramebuffer> destroyFrameBuffer(device().functions);
    DeviceHook<&F::destroySampler> destroySampler(device().functions);
    DeviceHook<&F::destroyShaderModule> destroyModule(device().functions);
    DeviceHook<&F::destroyImage> destroyImage(device().functions);
    DeviceHook<&F::destroyImageView> destroyView(device().functions);
    DeviceHook<&F::freeMemory> freeMemory(device().functions);
    DeviceHook<&F::unmapMemory> unmap(device().functions);

    CVulkanImage record = attachmentImage();
    // The wrapper takes over the Vulkan image. The plain record is still used below to describe
    // the render target, but must not be destroyed as well, or the image would go twice.
    auto image = KPL::makeObject<CVkRImage>(record, &device());
    EXPECT_EQ(image->getSerial(), record.serial);
    CVulkanImage targets[] = {record};
    const uint8_t clear[] = {1};
    auto renderPass = KPL::makeObject<CVkRRenderPass>(&device(), createRenderPassFor(device(), targets, clear, {}));
    auto frameBuffer =
        KPL::makeObject<CVkRFrameBuffer>(&device(), createFrameBuffer(device(), renderPass->get(), targets));
    auto sampler = KPL::makeObject<CVkRSampler>(&device(), createSampler(device(), false));
    // A second image, made host-readable so that it can be mapped; it accounts for the second
    // image and memory release counted at the end.
    CVulkanImage hostRecord =
        createVulkanImage(device(), VK_FORMAT_R8_UNORM, 4, 4, false, false, false, true, false, true, false);
    auto host = KPL::makeObject<CVkRImage>(hostRecord, &device());
    auto mapped = KPL::makeObject<CVkRMappedImage>(&device(), host);
    EXPECT_NE(mapped->get().data, nullptr);
    CVkRShaderModuleMap modules;
    modules.setDevice(&device());
    KPL::shared_ptr<CVkRShaderModule> module = modules.getShaderModule("commit.frag");

    // A second holder keeps each object alive.
    auto extraPass = renderPass;
    auto extraImage = image;
    // Dropping the first holder must destroy nothing, since the copies still refer to the same
    // objects.
    renderPass.reset();
    image.reset();
    EXPECT_EQ(destroyRenderPassHook.calls(), 0);
    EXPECT_EQ(destroyImage.calls(), 0);

    frameBuffer.reset();
    extraPass.reset();
    sampler.reset();
    // The mapping is released before the image it maps, whose memory must still exist when it is
    // unmapped.
    mapped.reset();
    host.reset();
    extraImage.reset();
    module.reset();
    EXPECT_EQ(destroyModule.calls(), 0);  // the map still holds it
    // Drops the map's reference, the last one left, so the module is destroyed here.
    modules.clear();
    EXPECT_EQ(destroyRenderPassHook.calls(), 1);
    EXPECT_EQ(destroyFrameBuffer.calls(), 1);
    EXPECT_EQ(destroySampler.calls(), 1);
    EXPECT_EQ(destroyModule.calls(), 1);
    EXPECT_EQ(unmap.calls(), 1);
    // One for the attachment image and one for the host-readable image.
    EXPECT_EQ(destroyImage.calls(), 2);
    EXPECT_EQ(destroyView.calls(), 1);  // the host-readable image has none
    // Each of the two images has memory of its own.
    EXPECT_EQ(freeMemory.calls(), 2);
}

TEST(VulkanWrappers, RefuseObjectsThatWereNotMade) {
    // A null handle is refused with code 16 at construction, so no wrapper can exist around an
    // object whose creation failed.
    EXPECT_EQ(catchError([] { KPL::makeObject<CVkRRenderPass>(&device(), VK_NULL_HANDLE); }).code, 16);
    EXPECT_EQ(catchError([] { KPL::makeObject<CVkRSampler>(&device(), VK_NULL_HANDLE); }).code, 16);
    CVulkanDevice empty;  // no function table
    // The handle is made up and only has to be non-null, to get past the check above and reach the
    // one for the missing function. It is never passed to Vulkan.
    auto c = catchError([&] { KPL::makeObject<CVkRSampler>(&empty, reinterpret_cast<VkSampler>(uintptr_t(8))); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Error: Failed to get pointer to Vulkan function");
}

TEST(VulkanCommandPools, BuffersAndPoolsAreReusedLastInFirstOut) {
    using F = CVulkanDeviceFunctions;
    DeviceHook<&F::allocateCommandBuffers> allocate(device().functions);
    DeviceHook<&F::resetCommandBuffer> reset(device().functions);
    DeviceHook<&F::createCommandPool> createPool(device().functions);

    CVkRCommandPools tracker;
    // Taking a pool before setDevice() is an error that names the cause, not a crash on a null
    // device.
    EXPECT_EQ(catchError([&] { tracker.takeCommandPool(); }).parameter,
              "Internal Error: Command Buffer tracker is not initialized");
    tracker.setDevice(&device());
    KPL::shared_ptr<CVkRCommandPool> pool = tracker.takeCommandPool();
    EXPECT_EQ(createPool.calls(), 1);  // no separate transfer queue: no transfer pool
    EXPECT_EQ(pool->getTransferPool(), VK_NULL_HANDLE);

    // Both buffers are held at once, so the second request cannot be met by reuse and a second
    // allocation is needed.
    auto first = pool->getCommandBuffer(kVkRGraphicsQueue);
    auto second = pool->getCommandBuffer(kVkRGraphicsQueue);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ(allocate.calls(), 2);
    pool->returnCommandBuffer(first);
    pool->returnCommandBuffer(second);
    // The second buffer was returned last, so it comes out first. Comparing the wrapper pointers
    // shows that the very same objects are handed out again.
    EXPECT_EQ(pool->getCommandBuffer(kVkRGraphicsQueue).get(), second.get());
    EXPECT_EQ(pool->getCommandBuffer(kVkRGraphicsQueue).get(), first.get());
    EXPECT_EQ(allocate.calls(), 2);
    // One reset for each buffer that was returned and taken again; without it a reused buffer
    // would still carry its old commands.
    EXPECT_EQ(reset.calls(), 2);

    // A transfer buffer on this device is a graphics buffer; it runs on the graphics queue.
    auto transfer = pool->getCommandBuffer(kVkRTransferQueue);
    // The buffer reports the queue it really uses, not the kind that was asked for.
    EXPECT_EQ(transfer->getQueueKind(), uint32_t(kVkRGraphicsQueue));
    EXPECT_EQ(transfer->getPool(), pool->getGraphicsPool());
    transfer->begin();
    transfer->end();
    transfer->submit();
    pool->returnCommandBuffer(transfer);

    // Buffers go back only to the pool they came from.
    KPL::shared_ptr<CVkRCommandPool> other = tracker.takeCommandPool();
    auto foreign = other->getCommandBuffer(kVkRGraphicsQueue);
    // A buffer must be freed to the pool that allocated it, so mixing pools is refused with code
    // 16, as is null.
    EXPECT_EQ(catchError([&] { pool->returnCommandBuffer(foreign); }).code, 16);
    EXPECT_EQ(catchError([&] { pool->returnCommandBuffer(nullptr); }).code, 16);
    // The refusal above left the buffer intact, and its own pool still accepts it.
    other->returnCommandBuffer(foreign);

    tracker.returnCommandPool(pool);
    tracker.returnCommandPool(other);
    // Pools follow the same rule as buffers: "other" went back last and is taken first.
    EXPECT_EQ(tracker.takeCommandPool().get(), other.get());
    EXPECT_EQ(tracker.takeCommandPool().get(), pool.get());
    // Two pools in all, although four were taken: the last two requests were met from the returned
    // ones.
    EXPECT_EQ(createPool.calls(), 2);
    EXPECT_EQ(catchError([&] { tracker.returnCommandPool(nullptr); }).code, 16);
}

TEST(VulkanCommandPools, DestroyingAPoolFreesItsBuffersFirst) {
    std::vector<std::string> calls;
    DeviceHook<&CVulkanDeviceFunctions::freeCommandBuffers> freeBuffers(device().functions);
    // A handler replaces the real function, so it has to forward the call itself; otherwise the
    // buffers would be noted as freed but stay allocated.
    freeBuffers.handle([&](VkDevice d, VkCommandPool p, uint32_t n, const VkCommandBuffer* b) {
        calls.push_back("free");
        freeBuffers.real()(d, p, n, b);
    });
    DeviceHook<&CVulkanDeviceFunctions::destroyCommandPool> destroyPool(device().functions);
    destroyPool.handle([&](VkDevice d, VkCommandPool p, const VkAllocationCallbacks* a) {
        calls.push_back("destroy pool");
        destroyPool.real()(d, p, a);
    });
    {
        // Declared first and so destroyed last in this block. By then the local references are
        // gone, and the tracker's end releases the returned pool with its two returned buffers.
        CVkRCommandPools tracker;
        tracker.setDevice(&device());
        auto pool = tracker.takeCommandPool();
        auto a = pool->getCommandBuffer(kVkRGraphicsQueue);
        auto b = pool->getCommandBuffer(kVkRGraphicsQueue);
        pool->returnCommandBuffer(a);
        pool->returnCommandBuffer(b);
        tracker.returnCommandPool(pool);
    }
    // One free per buffer, and the pool only after both.
    EXPECT_EQ(calls, (std::vector<std::string>{"free", "free", "destroy pool"}));

    // A buffer still held when its pool object goes keeps the Vulkan pool.
    calls.clear();
    KPL::shared_ptr<CVkRCommandBuffer> held;
    {
        CVkRCommandPools tracker;
        tracker.setDevice(&device());
        // The pool object is never returned to the tracker, and its only named user is the buffer,
        // which outlives both the temporary reference and the tracker.
        held = tracker.takeCommandPool()->getCommandBuffer(kVkRGraphicsQueue);
    }
    EXPECT_TRUE(calls.empty());
    // Recording and submitting show that the Vulkan pool behind the buffer is still usable, not
    // merely that no destroy call was seen.
    held->begin();
    held->end();
    held->submit();
    held.reset();
    // The last buffer frees itself first and then lets the pool go, the same order as above.
    EXPECT_EQ(calls, (std::vector<std::string>{"free", "destroy pool"}));
}

TEST(VulkanCommandPools, UninitialisedObjectsAreInternalErrors) {
    // Unlike the sampler and render pass wrappers, these accept null handles at construction and
    // raise the error on first use.
    auto buffer = KPL::makeObject<CVkRCommandBuffer>(VK_NULL_HANDLE, VK_NULL_HANDLE, 0u, &device());
    EXPECT_EQ(catchError([&] { buffer->begin(); }).parameter,
              "Internal Error: begin() called on a command buffer that is not initialized");
    EXPECT_EQ(catchError([&] { buffer->submit(); }).parameter,
              "Internal Error: submit() called on a command buffer that is not initialized");
    EXPECT_EQ(catchError([&] { buffer->end(); }).code, 99);
    auto pool = KPL::makeObject<CVkRCommandPool>(VK_NULL_HANDLE, VK_NULL_HANDLE, &device());
    EXPECT_EQ(catchError([&] { pool->getCommandBuffer(0); }).parameter, "Internal Error: Command pool is not initialized");
}

TEST(VulkanDescriptorSets, LayoutsAndSetsAreCachedUntilReset) {
    using F = CVulkanDeviceFunctions;
    DeviceHook<&F::createDescriptorSetLayout> createLayout(device().functions);
    DeviceHook<&F::allocateDescriptorSets> allocate(device().functions);
    DeviceHook<&F::resetDescriptorPool> resetPool(device().functions);
    DeviceHook<&F::destroyDescriptorSetLayout> destroyLayout(device().functions);
    DeviceHook<&F::destroyDescriptorPool> destroyPool(device().functions);

    CVulkanImage a = attachmentImage(), b = attachmentImage();
    CVulkanImage texture =
        createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, false, false, false, true, true, false, false);
    // A bare handle without a wrapper, so the test destroys it by hand at the end.
    VkSampler sampler = createSampler(device(), false);
    {
        // The inner block ends the life of the sets before the destroy counts are checked, and
        // before the images and sampler they refer to are destroyed.
        KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(device());
        // The first number counts attachments and the second sampled images, as the calls below
        // pair them.
        VkDescriptorSetLayout twoOne = sets->getLayout(2, 1);
        EXPECT_EQ(sets->getLayout(2, 1), twoOne);
        VkDescriptorSetLayout oneTwo = sets->getLayout(1, 2);
        EXPECT_NE(oneTwo, twoOne);
        VkDescriptorSetLayout twoZero = sets->getLayout(2, 0);
        // Four requests but three layouts, since the repeated (2, 1) came from the cache.
        EXPECT_EQ(createLayout.calls(), 3);

        const CVulkanImage ab[] = {a, b}, ba[] = {b, a};
        const CVulkanSampledImage sampled[] = {{texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler}};
        VkDescriptorSet set = sets->getDescriptorSet(ab, sampled, twoOne);
        // The same images give the same set, whatever layout comes with them.
        EXPECT_EQ(sets->getDescriptorSet(ab, sampled, twoZero), set);
        EXPECT_EQ(allocate.calls(), 1);
        // Order is part of the key: the same two images swapped are bound to different slots and
        // need a set of their own.
        VkDescriptorSet other = sets->getDescriptorSet(ba, sampled, twoOne);
        EXPECT_NE(other, set);
        VkDescriptorSet attachmentsOnly = sets->getDescriptorSet(ab, {}, twoZero);
        // Asking for (0, 1) also makes the fourth layout, which is counted further down.
        VkDescriptorSet samplersOnly = sets->getDescriptorSet({}, sampled, sets->getLayout(0, 1));
        EXPECT_NE(attachmentsOnly, set);
        EXPECT_NE(samplersOnly, set);
        // One set for each distinct combination: ab with the texture, ba with the texture, ab
        // alone and the texture alone.
        EXPECT_EQ(allocate.calls(), 4);
        // A set with neither attachments nor sampled images is refused.
        EXPECT_EQ(catchError([&] { sets->getDescriptorSet({}, {}, twoZero); }).code, 16);
        // This combination is already cached, yet the null layout still raises the error: a cache
        // hit does not excuse a bad argument.
        EXPECT_EQ(catchError([&] { sets->getDescriptorSet(ab, {}, VK_NULL_HANDLE); }).code, 16);

        // An image made again is another image.
        CVulkanImage again = a;
        // All handles stay equal and only the serial changes, so the cache must compare serials. A
        // driver may give a new image the handle of a destroyed one, and a cache keyed by handles
        // would then return a stale set.
        again.serial = nextVulkanSerial();
        const CVulkanImage againB[] = {again, b};
        sets->getDescriptorSet(againB, sampled, twoOne);
        EXPECT_EQ(allocate.calls(), 5);

        // Resetting the pool invalidates every set taken from it, so the handles obtained above
        // must not be used from here on.
        sets->reset();
        EXPECT_EQ(resetPool.calls(), 1);
        sets->getDescriptorSet(ab, sampled, twoOne);
        // The combination ab with the texture was cached before the reset; a sixth allocation
        // shows that it was forgotten.
        EXPECT_EQ(allocate.calls(), 6);
        // Layouts do not come from the descriptor pool, so they survive the reset and keep their
        // handles.
        EXPECT_EQ(sets->getLayout(2, 1), twoOne);
        EXPECT_EQ(createLayout.calls(), 4);  // with (0, 1)
    }
    // The layouts and the pool belong to the sets object and go with it.
    EXPECT_EQ(destroyLayout.calls(), 4);
    EXPECT_EQ(destroyPool.calls(), 1);

    // Construction without a device is allowed; the error comes from the first call that needs
    // one.
    auto unattached = KPL::makeObject<CVkRDescriptorSets>(nullptr);
    EXPECT_EQ(catchError([&] { unattached->getLayout(1, 0); }).parameter,
              "Internal Error: Descriptor Sets not initialized");
    EXPECT_EQ(catchError([&] { unattached->reset(); }).parameter, "Internal Error: Descriptor Sets not initialized");

    device().functions.destroySampler(device().device, sampler, nullptr);
    for (CVulkanImage* image : {&a, &b, &texture}) destroyVulkanImage(device(), *image);
}

TEST(VulkanDescriptorSets, CollectionResetsAndReusesLastInFirstOut) {
    DeviceHook<&CVulkanDeviceFunctions::resetDescriptorPool> resetPool(device().functions);
    DeviceHook<&CVulkanDeviceFunctions::createDescriptorPool> createPool(device().functions);
    CVkRDescriptorSetCollection collection;
    EXPECT_EQ(catchError([&] { collection.takeDescriptorSets(); }).parameter,
              "Internal Error: Descriptor set collection is not initialized");
    collection.setDevice(&device());
    auto first = collection.takeDescriptorSets();
    auto second = collection.takeDescriptorSets();
    // Two sets objects are held at once, and each has its own descriptor pool.
    EXPECT_EQ(createPool.calls(), 2);
    collection.returnDescriptorSets(first);
    collection.returnDescriptorSets(second);
    // Nothing has been taken again yet, so the reset happens on return. Sets must therefore go
    // back only when the GPU has finished with them.
    EXPECT_EQ(resetPool.calls(), 2);
    EXPECT_EQ(collection.takeDescriptorSets().get(), second.get());
    EXPECT_EQ(collection.takeDescriptorSets().get(), first.get());
    // Both later requests were met from the returned objects, without a new pool.
    EXPECT_EQ(createPool.calls(), 2);
    EXPECT_EQ(catchError([&] { collection.returnDescriptorSets(nullptr); }).code, 16);
}

TEST(VulkanShaders, TableIsSortedAndFoundByName) {
    ASSERT_GT(kShaderTableSize, 0u);
    for (size_t i = 0; i < kShaderTableSize; ++i) {
        SCOPED_TRACE(kShaderTable[i].name);
        if (i > 0) {
            // Strictly less, so the test rejects duplicate names as well as a wrong order.
            EXPECT_LT(std::strcmp(kShaderTable[i - 1].name, kShaderTable[i].name), 0);
        }
        EXPECT_EQ(kShaderTable[i].data[0], 0x07230203u);  // SPIR-V magic
        EXPECT_EQ(kShaderTable[i].data[1], 0x00010000u);  // version 1.0
        // The size is in bytes, and SPIR-V consists of 4-byte words.
        EXPECT_EQ(kShaderTable[i].size % 4, 0u);
        const uint32_t* words = nullptr;
        uint64_t size = 0;
        EXPECT_TRUE(findShader(kShaderTable[i].name, &words, &size));
        EXPECT_EQ(words, kShaderTable[i].data);
        EXPECT_EQ(size, kShaderTable[i].size);
    }
    // Both start out non-null and non-zero, so the checks below show that a failed lookup clears
    // them. The pointer is never followed.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(1);
    uint64_t size = 1;
    // One letter short of an existing name: a lookup that compared only the length of the given
    // text would wrongly find "commit.frag".
    EXPECT_FALSE(findShader("commit.fra", &words, &size));
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(findShader("zzz.frag", &words, &size));
    // The name exists, so the error is due to the null output pointers alone.
    EXPECT_EQ(catchError([] { findShader("commit.frag", nullptr, nullptr); }).code, 16);
}

TEST(VulkanShaders, ModuleMapMakesEachModuleOnce) {
    DeviceHook<&CVulkanDeviceFunctions::createShaderModule> create(device().functions);
    CVkRShaderModuleMap modules;
    modules.setDevice(&device());
    auto first = modules.getShaderModule("updatescratch.frag");
    auto again = modules.getShaderModule("updatescratch.frag");
    // The same wrapper object is returned, not a second one around an equal module.
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first->get(), VK_NULL_HANDLE);
    EXPECT_EQ(create.calls(), 1);
    // An unknown name raises an error instead of returning a null module, so callers need not
    // check the result.
    auto missing = catchError([&] { modules.getShaderModule("nosuch.frag"); });
    EXPECT_EQ(missing.code, 99);
    EXPECT_EQ(missing.parameter, "Internal Error: Could not find required shader");
    // Only the map lets go here; "first" and "again" keep the module until the test ends.
    modules.clear();
}
