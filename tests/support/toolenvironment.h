// The environment of an orvorender child of an end-to-end test: Mesa's CPU
// device (ORVO_VULKAN_CPU_DRIVER, the test's own definition) and four
// rasteriser threads; with ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK the sanitized
// child runs without its leak check, since the CPU driver's one-time
// allocations are reported from a module already unloaded.
#pragma once

#include <cstdlib>
#include <string>

namespace tooltest {

inline std::string toolEnvironment() {
    std::string environment =
        "ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=" ORVO_VULKAN_CPU_DRIVER " LP_NUM_THREADS=4 ";
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment += "ASAN_OPTIONS='" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0' ";
#endif
    return environment;
}

}  // namespace tooltest
