// How the GPU renderer reports Vulkan failures as SDK errors: the names of
// Vulkan results and the raise helpers shared by every part of the renderer.
// Takes Vulkan results as plain 32-bit values so that callers need no Vulkan
// headers.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplstring.h"

namespace TulnOrvo {

// The place of the errors raised by the Vulkan layer.
inline constexpr const char* kVulkanIfPlace = "tulnorvo\\vulkan\\vulkanif";

// Texts (parameter 0 of error 99) shared by the Vulkan layer and its users.
inline constexpr const char* kVulkanFunctionMissingText = "Internal Error: Failed to get pointer to Vulkan function";
inline constexpr const char* kVulkanResultErrorPrefix = "Internal Vulkan Renderer Error: ";

// The published enumerator name without its "VK_" prefix for the results the
// renderer knows, "UNKNOWN_ERROR" for every other value (success included).
KPL::KPLSysString vulkanResultName(int32_t result);

// Error 99 with "Internal Vulkan Renderer Error: " and the result's name.
[[noreturn]] void throwVulkanResultError(int32_t result, const char* place = kVulkanIfPlace,
                                         int line = __builtin_LINE());
// Error 99 with "Internal Error: Failed to get pointer to Vulkan function".
[[noreturn]] void throwVulkanFunctionMissing(const char* place = kVulkanIfPlace, int line = __builtin_LINE());
// Error 99 with the given text as parameter 0 (the renderer's internal errors).
[[noreturn]] void throwVornInternalError(std::string_view text, const char* place = kVulkanIfPlace,
                                         int line = __builtin_LINE());
// Error 16 without a parameter.
[[noreturn]] void throwVornBadArguments(const char* place = kVulkanIfPlace, int line = __builtin_LINE());

// Raises the result error for anything but success (0); positive statuses
// such as VK_INCOMPLETE count as failures.
inline void checkVulkanResult(int32_t result, const char* place = kVulkanIfPlace, int line = __builtin_LINE()) {
    if (result != 0) throwVulkanResultError(result, place, line);
}

}  // namespace TulnOrvo
