// Wrappers released after what they were made from: their pool, their image,
// their device, the instance and the loader. Each is destroyed before what it
// needs, whatever order the holders let go in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::device;
using VornTest::DeviceHook;

TEST(VulkanLifetimes, ACommandBufferReleasedAfterItsPoolIsFreedFirst) {
    std::vector<std::string> calls;
    DeviceHook<&CVulkanDeviceFunctions::freeCommandBuffers> freeBuffers(device().functions);
    freeBuffers.handle([&](VkDevice d, VkCommandPool p, uint32_t n, const VkCommandBuffer* b) {
        calls.push_back("free buffer");
        freeBuffers.real()(d, p, n, b);
    });
    DeviceHook<&CVulkanDeviceFunctions::destroyCommandPool> destroyPool(device().functions);
    destroyPool.handle([&](VkDevice d, VkCommandPool p, const VkAllocationCallbacks* a) {
        calls.push_back("destroy pool");
        destroyPool.real()(d, p, a);
    });
    KPL::shared_ptr<CVkRCommandBuffer> buffer;
    {
        CVkRCommandPools tracker;
        tracker.setDevice(&device());
        KPL::shared_ptr<CVkRCommandPool> pool = tracker.takeCommandPool();
        buffer = pool->getCommandBuffer(kVkRGraphicsQueue);
    }
    EXPECT_TRUE(calls.empty());
    buffer->begin();
    buffer->end();
    buffer->submit();
    buffer.reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"free buffer", "destroy pool"}));
}

TEST(VulkanLifetimes, AMappingReleasedAfterItsImageIsUnmappedFirst) {
    std::vector<std::string> calls;
    DeviceHook<&CVulkanDeviceFunctions::unmapMemory> unmap(device().functions);
    unmap.handle([&](VkDevice d, VkDeviceMemory m) {
        calls.push_back("unmap");
        unmap.real()(d, m);
    });
    DeviceHook<&CVulkanDeviceFunctions::freeMemory> freeMemory(device().functions);
    freeMemory.handle([&](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
        calls.push_back("free memory");
        freeMemory.real()(d, m, a);
    });
    auto image = KPL::makeObject<CVkRImage>(
        createVulkanImage(device(), VK_FORMAT_R8_UNORM, 4, 4, false, false, false, true, false, true, false),
        &device());
    auto mapped = KPL::makeObject<CVkRMappedImage>(&device(), image);
    EXPECT_NE(mapped->get().data, nullptr);
    image.reset();
    EXPECT_TRUE(calls.empty());  // the mapping still reads the image
    mapped.reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"unmap", "free memory"}));

    const KPL::shared_ptr<CVkRImage> none;
    EXPECT_EQ(VornTest::catchError([&] { KPL::makeObject<CVkRMappedImage>(&device(), none); }).code, 16);
}

namespace {

// The calls that destroy things, with the device they were given, in order.
std::vector<std::pair<std::string, VkDevice>> g_calls;
PFN_vkGetDeviceProcAddr g_getDeviceProcAddr = nullptr;
PFN_vkDestroySampler g_destroySampler = nullptr;
PFN_vkDestroyImage g_destroyImage = nullptr;
PFN_vkUnmapMemory g_unmapMemory = nullptr;
PFN_vkFreeCommandBuffers g_freeCommandBuffers = nullptr;
PFN_vkDestroyCommandPool g_destroyCommandPool = nullptr;
PFN_vkDestroyDescriptorPool g_destroyDescriptorPool = nullptr;
PFN_vkDestroyDevice g_destroyDevice = nullptr;
PFN_vkDestroyInstance g_destroyInstance = nullptr;

void VKAPI_PTR destroySampler(VkDevice d, VkSampler s, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroySampler", d);
    if (d) g_destroySampler(d, s, a);
}
void VKAPI_PTR destroyImage(VkDevice d, VkImage i, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyImage", d);
    if (d) g_destroyImage(d, i, a);
}
void VKAPI_PTR unmapMemory(VkDevice d, VkDeviceMemory m) {
    g_calls.emplace_back("vkUnmapMemory", d);
    if (d) g_unmapMemory(d, m);
}
void VKAPI_PTR freeCommandBuffers(VkDevice d, VkCommandPool p, uint32_t n, const VkCommandBuffer* b) {
    g_calls.emplace_back("vkFreeCommandBuffers", d);
    if (d) g_freeCommandBuffers(d, p, n, b);
}
void VKAPI_PTR destroyCommandPool(VkDevice d, VkCommandPool p, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyCommandPool", d);
    if (d) g_destroyCommandPool(d, p, a);
}
void VKAPI_PTR destroyDescriptorPool(VkDevice d, VkDescriptorPool p, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyDescriptorPool", d);
    if (d) g_destroyDescriptorPool(d, p, a);
}
void VKAPI_PTR destroyDevice(VkDevice d, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyDevice", d);
    g_destroyDevice(d, a);
}
void VKAPI_PTR destroyInstance(VkInstance i, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyInstance", VK_NULL_HANDLE);
    g_destroyInstance(i, a);
}

template <class F>
PFN_vkVoidFunction logged(F& real, PFN_vkVoidFunction found, F shim) {
    real = reinterpret_cast<F>(found);
    return reinterpret_cast<PFN_vkVoidFunction>(shim);
}

PFN_vkVoidFunction VKAPI_PTR getDeviceProcAddr(VkDevice d, const char* name) {
    PFN_vkVoidFunction f = g_getDeviceProcAddr(d, name);
    const std::string n = name;
    if (n == "vkDestroySampler") return logged(g_destroySampler, f, &destroySampler);
    if (n == "vkDestroyImage") return logged(g_destroyImage, f, &destroyImage);
    if (n == "vkUnmapMemory") return logged(g_unmapMemory, f, &unmapMemory);
    if (n == "vkFreeCommandBuffers") return logged(g_freeCommandBuffers, f, &freeCommandBuffers);
    if (n == "vkDestroyCommandPool") return logged(g_destroyCommandPool, f, &destroyCommandPool);
    if (n == "vkDestroyDescriptorPool") return logged(g_destroyDescriptorPool, f, &destroyDescriptorPool);
    if (n == "vkDestroyDevice") return logged(g_destroyDevice, f, &destroyDevice);
    return f;
}

// A renderer's teardown in the wrong order: its device, instance and loader
// go while wrappers made on them are still held, then the wrappers go. Each
// object is destroyed on the device it was made on, before the device.
int releaseAfterTheDevice() {
    CVulkanLoader loader = createVulkanLoader();
    CVulkanInstance instance = createVulkanInstance(loader);
    g_getDeviceProcAddr = instance.getDeviceProcAddr;
    instance.getDeviceProcAddr = &getDeviceProcAddr;
    g_destroyInstance = instance.destroyInstance;
    instance.destroyInstance = &destroyInstance;
    CVulkanDevice gpu;
    createVulkanDevice(instance, gpu, -1);
    const VkDevice handle = gpu.device;

    auto sampler = KPL::makeObject<CVkRSampler>(&gpu, createSampler(gpu, true));
    auto image = KPL::makeObject<CVkRImage>(
        createVulkanImage(gpu, VK_FORMAT_R8_UNORM, 4, 4, false, false, false, true, false, true, false), &gpu);
    auto mapped = KPL::makeObject<CVkRMappedImage>(&gpu, image);
    image.reset();
    KPL::shared_ptr<CVkRCommandBuffer> buffer;
    {
        CVkRCommandPools tracker;
        tracker.setDevice(&gpu);
        buffer = tracker.takeCommandPool()->getCommandBuffer(kVkRGraphicsQueue);
    }
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(gpu);
    sets->getLayout(1, 0);

    destroyVulkanDevice(gpu);
    destroyVulkanInstance(instance);
    destroyVulkanLoader(loader);
    // Without its device a wrapper does nothing but go.
    const bool refused = VornTest::catchError([&] { buffer->begin(); }).code == 99 &&
                         VornTest::catchError([&] { sets->getLayout(2, 0); }).code == 99;
    sampler.reset();
    mapped.reset();
    buffer.reset();
    sets.reset();

    const std::vector<std::string> expected = {"vkDestroySampler",     "vkUnmapMemory",      "vkDestroyImage",
                                               "vkFreeCommandBuffers", "vkDestroyCommandPool",
                                               "vkDestroyDescriptorPool", "vkDestroyDevice", "vkDestroyInstance"};
    std::vector<std::string> names;
    bool onItsDevice = true;
    for (const auto& [name, d] : g_calls) {
        names.push_back(name);
        if (name != "vkDestroyInstance" && d != handle) onItsDevice = false;
    }
    if (names != expected || !onItsDevice || !refused) {
        for (const auto& [name, d] : g_calls) std::fprintf(stderr, "%s on %p\n", name.c_str(), (void*)d);
        std::fprintf(stderr, "begin and getLayout without a device %s\n", refused ? "refused" : "went on");
        return 1;
    }
    return 0;
}

}  // namespace

TEST(VulkanLifetimes, WrappersReleasedAfterTheirDeviceInstanceAndLoader) {
    // In a child process, which a crash ends without ending the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(releaseAfterTheDevice()), testing::ExitedWithCode(0), "");
}
