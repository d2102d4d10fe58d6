// Wrappers released after what they were made from: their image, their
// device, the instance and the loader. Each object is destroyed before what it
// needs, whatever order the holders let go in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vulkanrendertypes.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::device;
using VornTest::DeviceHook;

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
PFN_vkDestroyInstance g_destroyInstance = nullptr;

struct CLoggedFunction {
    const char* name;
    PFN_vkVoidFunction real;
};
CLoggedFunction g_logged[] = {{"vkDestroySampler", nullptr},     {"vkDestroyImage", nullptr},
                              {"vkUnmapMemory", nullptr},        {"vkFreeCommandBuffers", nullptr},
                              {"vkDestroyCommandPool", nullptr}, {"vkDestroyDescriptorPool", nullptr},
                              {"vkDestroyDevice", nullptr}};

// Logs the call of g_logged[I], then makes it when there is a device.
template <size_t I, class F>
struct CLog;
template <size_t I, class... A>
struct CLog<I, void(VKAPI_PTR*)(VkDevice, A...)> {
    static void VKAPI_PTR call(VkDevice d, A... a) {
        g_calls.emplace_back(g_logged[I].name, d);
        if (d) reinterpret_cast<void(VKAPI_PTR*)(VkDevice, A...)>(g_logged[I].real)(d, a...);
    }
};

PFN_vkVoidFunction VKAPI_PTR getDeviceProcAddr(VkDevice d, const char* name) {
    const PFN_vkVoidFunction shims[] = {
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<0, PFN_vkDestroySampler>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<1, PFN_vkDestroyImage>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<2, PFN_vkUnmapMemory>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<3, PFN_vkFreeCommandBuffers>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<4, PFN_vkDestroyCommandPool>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<5, PFN_vkDestroyDescriptorPool>::call),
        reinterpret_cast<PFN_vkVoidFunction>(&CLog<6, PFN_vkDestroyDevice>::call),
    };
    static_assert(std::size(shims) == std::size(g_logged));
    PFN_vkVoidFunction f = g_getDeviceProcAddr(d, name);
    for (size_t i = 0; i < std::size(g_logged); ++i) {
        if (std::strcmp(name, g_logged[i].name) == 0) {
            g_logged[i].real = f;
            return shims[i];
        }
    }
    return f;
}

void VKAPI_PTR destroyInstance(VkInstance i, const VkAllocationCallbacks* a) {
    g_calls.emplace_back("vkDestroyInstance", VK_NULL_HANDLE);
    g_destroyInstance(i, a);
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
