#include "vulkantestsupport.h"

namespace VornTest {

namespace {

CTestGpu* g_gpu = nullptr;

class CGpuEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (!g_gpu) return;
        TulnOrvo::destroyVulkanDevice(g_gpu->device);
        TulnOrvo::destroyVulkanInstance(g_gpu->instance);
        TulnOrvo::destroyVulkanLoader(g_gpu->loader);
        delete g_gpu;
        g_gpu = nullptr;
    }
};

[[maybe_unused]] testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new CGpuEnvironment);

}  // namespace

CTestGpu& gpu() {
    if (!g_gpu) {
        auto* made = new CTestGpu;
        try {
            made->loader = TulnOrvo::createVulkanLoader();
            made->instance = TulnOrvo::createVulkanInstance(made->loader);
            TulnOrvo::createVulkanDevice(made->instance, made->device, -1);
        } catch (const KPL::IKPLError& e) {
            TulnOrvo::destroyVulkanInstance(made->instance);
            TulnOrvo::destroyVulkanLoader(made->loader);
            delete made;
            ADD_FAILURE() << "no Vulkan device: " << KPL::toUTF8SysString(e.getDescription()).c_str();
            throw;
        }
        g_gpu = made;
    }
    return *g_gpu;
}

std::vector<unsigned char> patternBytes(size_t count, uint32_t seed) {
    std::vector<unsigned char> bytes(count);
    uint32_t x = seed * 2654435761u + 12345u;
    for (unsigned char& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

uint32_t bytesPerPixel(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM: return 1;
        case VK_FORMAT_R16_UNORM: return 2;
        case VK_FORMAT_R8G8B8A8_UNORM: return 4;
        case VK_FORMAT_R16G16B16A16_UNORM: return 8;
        default: return 0;
    }
}

}  // namespace VornTest
