// Vulkan results as SDK errors.
#include <gtest/gtest.h>

#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;

// Names are the Vulkan constants without their VK_ prefix. Whatever is not listed shares one
// fallback name, and success is among it, so the name alone can't tell that a call succeeded.
TEST(VulkanResults, NamesOfKnownAndUnknownResults) {
    const struct {
        VkResult result;
        const char* name;
    } cases[] = {
        {VK_NOT_READY, "NOT_READY"},
        {VK_TIMEOUT, "TIMEOUT"},
        {VK_EVENT_SET, "EVENT_SET"},
        {VK_EVENT_RESET, "EVENT_RESET"},
        {VK_INCOMPLETE, "INCOMPLETE"},
        {VK_ERROR_OUT_OF_HOST_MEMORY, "ERROR_OUT_OF_HOST_MEMORY"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "ERROR_OUT_OF_DEVICE_MEMORY"},
        {VK_ERROR_INITIALIZATION_FAILED, "ERROR_INITIALIZATION_FAILED"},
        {VK_ERROR_DEVICE_LOST, "ERROR_DEVICE_LOST"},
        {VK_ERROR_MEMORY_MAP_FAILED, "ERROR_MEMORY_MAP_FAILED"},
        {VK_ERROR_LAYER_NOT_PRESENT, "ERROR_LAYER_NOT_PRESENT"},
        {VK_ERROR_EXTENSION_NOT_PRESENT, "ERROR_EXTENSION_NOT_PRESENT"},
        {VK_ERROR_FEATURE_NOT_PRESENT, "ERROR_FEATURE_NOT_PRESENT"},
        {VK_ERROR_INCOMPATIBLE_DRIVER, "ERROR_INCOMPATIBLE_DRIVER"},
        {VK_ERROR_TOO_MANY_OBJECTS, "ERROR_TOO_MANY_OBJECTS"},
        {VK_ERROR_FORMAT_NOT_SUPPORTED, "ERROR_FORMAT_NOT_SUPPORTED"},
        {VK_ERROR_SURFACE_LOST_KHR, "ERROR_SURFACE_LOST_KHR"},
        {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
        {VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR"},
        {VK_ERROR_OUT_OF_DATE_KHR, "ERROR_OUT_OF_DATE_KHR"},
        {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
        {VK_ERROR_VALIDATION_FAILED_EXT, "ERROR_VALIDATION_FAILED_EXT"},
        {VK_ERROR_INVALID_SHADER_NV, "ERROR_INVALID_SHADER_NV"},
        // Everything else, success included.
        {VK_SUCCESS, "UNKNOWN_ERROR"},
        {VK_ERROR_FRAGMENTED_POOL, "UNKNOWN_ERROR"},
        {VK_ERROR_OUT_OF_POOL_MEMORY, "UNKNOWN_ERROR"},
        {VkResult(12345), "UNKNOWN_ERROR"},
    };
    // The number is printed on failure because several cases share the fallback name.
    for (const auto& c : cases) EXPECT_EQ(vulkanResultName(c.result), c.name) << int(c.result);
}

TEST(VulkanResults, FailedCallsBecomeErrorNinetyNineWithTheName) {
    auto lost = catchError([] { checkVulkanResult(VK_ERROR_DEVICE_LOST); });
    EXPECT_EQ(lost.code, 99);
    // The parameter is the bare message; the description puts the general text of error 99 in
    // front of it.
    EXPECT_EQ(lost.parameter, "Internal Vulkan Renderer Error: ERROR_DEVICE_LOST");
    EXPECT_EQ(lost.description, "A general error occurred: Internal Vulkan Renderer Error: ERROR_DEVICE_LOST");

    // A positive status is a failure too.
    auto incomplete = catchError([] { checkVulkanResult(VK_INCOMPLETE); });
    // VK_INCOMPLETE is greater than zero, so a check for negative results alone would let it
    // through. Only VK_SUCCESS passes.
    EXPECT_EQ(incomplete.code, 99);
    EXPECT_EQ(incomplete.parameter, "Internal Vulkan Renderer Error: INCOMPLETE");

    EXPECT_EQ(catchError([] { checkVulkanResult(VK_SUCCESS); }).code, 0);
}

// A function pointer that was never loaded has to be reported when it is looked up, before
// anything can call through null.
TEST(VulkanResults, MissingFunctionsAndPlace) {
    PFN_vkCreateFence none = nullptr;
    bool called = false;
    try {
        vkFn(none);
        // Reached only if nothing was thrown. Without this flag the test would pass silently in
        // that case, as the checks in the handler would not run.
        called = true;
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 99);
        EXPECT_EQ(KPL::toUTF8SysString(e.getParameter(0)), "Internal Error: Failed to get pointer to Vulkan function");
        // The place is a fixed text with backslashes, compared character by character on every
        // platform.
        EXPECT_STREQ(e.getPlace(), "tulnorvo\\vulkan\\vulkanif");
    }
    EXPECT_FALSE(called);
}
