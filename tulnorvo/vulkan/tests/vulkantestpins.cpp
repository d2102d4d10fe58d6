// Compiled into every program that links the GPU test support (an interface
// source, so that no program can leave it out of the archive): keeps Mesa's
// CPU driver (and the libraries it brings) and, in the validation runs, the
// validation layer loaded until the process ends, so that leak reports of the
// sanitizer runs name their one-time allocations, which gpu-lsan.supp then
// passes over, even when a program's last Vulkan instance goes before the end.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);
[[maybe_unused]] void* const g_validationLayer = [] {
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    return layers && std::strstr(layers, "VK_LAYER_KHRONOS_validation")
               ? dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE)
               : nullptr;
}();

}  // namespace
