// Loading the Vulkan loader and making the instance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;

namespace {

// Checks how the Vulkan library is opened and closed and how an instance is made and destroyed on
// top of it, both when all goes well and when something is missing. Errors are caught with
// catchError and compared by code and parameter. The two pointers here steer a replacement for
// vkGetInstanceProcAddr: a plain function pointer carries no state of its own, so the real
// function must be stored in them before the replacement is first called.
PFN_vkGetInstanceProcAddr g_realGetInstanceProcAddr = nullptr;
const char* g_hiddenFunction = nullptr;

// Reports one instance function as missing.
PFN_vkVoidFunction VKAPI_PTR getInstanceProcAddrHiding(VkInstance instance, const char* name) {
    // With a null name nothing is hidden and each lookup goes to the real function.
    if (g_hiddenFunction && std::strcmp(name, g_hiddenFunction) == 0) return nullptr;
    return g_realGetInstanceProcAddr(instance, name);
}

}  // namespace

TEST(VulkanLoader, LoadsTheSystemLoaderAndClearsOnDestroy) {
    EXPECT_STREQ(kVulkanLoaderLibrary, "libvulkan.so.1");
    CVulkanLoader loader = createVulkanLoader();
    EXPECT_NE(loader.library, nullptr);
    EXPECT_NE(loader.getInstanceProcAddr, nullptr);
    destroyVulkanLoader(loader);
    EXPECT_EQ(loader.library, nullptr);
    EXPECT_EQ(loader.getInstanceProcAddr, nullptr);
    destroyVulkanLoader(loader);  // a second time does nothing
    // A loader on which nothing was ever loaded has to go through destroy without an error too.
    CVulkanLoader never;
    destroyVulkanLoader(never);
}

// A library that will not close gives only the warning.
TEST(VulkanLoader, FailedReleaseOnlyWarns) {
    // Static, because the callback below captures nothing and could not reach a local. It is
    // cleared since a static keeps its text when the test is repeated in one process.
    static std::string reported;
    reported.clear();
    KPL::setWarningCallback(
        [](void*, const char* function, const char* message) {
            reported = std::string(function) + ": " + message;
            return 0;
        },
        nullptr);
    // A null handle makes the close fail without harm to a real library. The warning still carries
    // the name of destroyVulkanLoader, not of the function called here.
    closeVulkanLoaderLibrary(nullptr);
    // Taken out before the check, so that later warnings do not end up in this string.
    KPL::setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(reported, "TulnOrvo::destroyVulkanLoader: Failed to close libvulkan.so.1!");
}

TEST(VulkanLoader, MissingLibraryIsErrorOneThirtyThreeNamingIt) {
    auto c = catchError([] { createVulkanLoader("liborvo-no-such-vulkan.so.1"); });
    EXPECT_EQ(c.code, 133);
    EXPECT_EQ(c.parameter, "liborvo-no-such-vulkan.so.1");
    EXPECT_EQ(c.description, "Failed to load Vulkan loader library liborvo-no-such-vulkan.so.1");
}

TEST(VulkanLoader, LibraryWithoutTheEntryPointIsErrorNinetyNine) {
    // The maths library opens but has no Vulkan entry point, so the failure comes after the load,
    // at the symbol lookup: 99, not the 133 of a library that cannot be opened.
    auto c = catchError([] { createVulkanLoader("libm.so.6"); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Error: Failed to get pointer to Vulkan function");
}

TEST(VulkanInstance, CreatesLoadsAndDestroysOnce) {
    CVulkanLoader loader = createVulkanLoader();
    CVulkanInstance instance = createVulkanInstance(loader);
    EXPECT_NE(instance.instance, VK_NULL_HANDLE);
    EXPECT_NE(instance.destroyInstance, nullptr);
    EXPECT_NE(instance.enumeratePhysicalDevices, nullptr);
    EXPECT_NE(instance.getDeviceProcAddr, nullptr);
    EXPECT_NE(instance.getPhysicalDeviceProperties, nullptr);
    EXPECT_NE(instance.getPhysicalDeviceMemoryProperties, nullptr);
    EXPECT_NE(instance.getPhysicalDeviceQueueFamilyProperties, nullptr);
    EXPECT_NE(instance.createDevice, nullptr);

    VornTest::InstanceHook<&CVulkanInstance::destroyInstance> destroy(instance);
    destroyVulkanInstance(instance);
    destroyVulkanInstance(instance);
    // The second destroy finds the instance already cleared and does not reach the driver again.
    EXPECT_EQ(destroy.calls(), 1);
    EXPECT_EQ(instance.instance, VK_NULL_HANDLE);
    EXPECT_EQ(instance.createDevice, nullptr);
    destroyVulkanLoader(loader);
}

TEST(VulkanInstance, DestroyWithoutItsDestroyFunctionIsErrorNinetyNine) {
    CVulkanInstance instance;
    instance.instance = reinterpret_cast<VkInstance>(uintptr_t(0x10));  // never called: the function is missing
    auto c = catchError([&] { destroyVulkanInstance(instance); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Error: Failed to get pointer to Vulkan function");
    // The handle is cleared even though the destroy failed.
    EXPECT_EQ(instance.instance, VK_NULL_HANDLE);
}

TEST(VulkanInstance, NoEntryPointOrMissingFunctionIsErrorNinetyNine) {
    CVulkanLoader empty;
    auto c = catchError([&] { createVulkanInstance(empty); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Error: Failed to get pointer to Vulkan function");

    CVulkanLoader loader = createVulkanLoader();
    g_realGetInstanceProcAddr = loader.getInstanceProcAddr;
    // The copy shares its library handle with loader and differs only in the entry point. Only
    // loader is destroyed at the end, or the library would be closed twice.
    CVulkanLoader hiding = loader;
    hiding.getInstanceProcAddr = getInstanceProcAddrHiding;
    // vkCreateInstance is needed before there is an instance, the other two belong to an instance,
    // so a missing function is met on both sides of the creation.
    for (const char* hidden : {"vkCreateInstance", "vkCreateDevice", "vkGetDeviceProcAddr"}) {
        g_hiddenFunction = hidden;
        auto missing = catchError([&] { createVulkanInstance(hiding); });
        EXPECT_EQ(missing.code, 99) << hidden;
        EXPECT_EQ(missing.parameter, "Internal Error: Failed to get pointer to Vulkan function") << hidden;
    }
    g_hiddenFunction = nullptr;
    destroyVulkanLoader(loader);
}

TEST(VulkanInstance, RefusedByTheDriverNamesTheResult) {
    // A loader that finds no driver refuses the instance.
    VornTest::CScopedEnv icd("VK_ICD_FILENAMES", "/nonexistent/orvo_icd.json");
    CVulkanLoader loader = createVulkanLoader();
    auto c = catchError([&] {
        CVulkanInstance instance = createVulkanInstance(loader);
        // Reached only if a driver was found after all: the checks below then fail, but no
        // instance is left over.
        destroyVulkanInstance(instance);
    });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Vulkan Renderer Error: ERROR_INCOMPATIBLE_DRIVER");
    destroyVulkanLoader(loader);
}
