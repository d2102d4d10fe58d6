/*
 * Makes one loader, instance and device on the first call of gpu() and destroys them in a global
 * test environment once the tests have ended. The command and pixel helpers all reach that device
 * through device(). A CTestCommands holds a command buffer open for recording, and what is
 * recorded takes effect only in run(). Reading pixels back therefore has a fixed order: record the
 * copies, run them, then map the host images.
 */
#include "vulkantestsupport.h"

#include <cstring>

namespace VornTest {

namespace {

// Null until gpu() has fully succeeded, and null again after TearDown(); a failed attempt leaves
// it null, so the next call tries afresh.
CTestGpu* g_gpu = nullptr;

class CGpuEnvironment : public testing::Environment {
public:
    void TearDown() override {
        // No test may have called gpu(), and then there is nothing to destroy.
        if (!g_gpu) return;
        // Reverse order of creation: the device was made from the instance, and the instance from
        // the loader.
        TulnOrvo::destroyVulkanDevice(g_gpu->device);
        TulnOrvo::destroyVulkanInstance(g_gpu->instance);
        TulnOrvo::destroyVulkanLoader(g_gpu->loader);
        delete g_gpu;
        g_gpu = nullptr;
    }
};

// Runs during static initialisation, before the tests start; googletest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new CGpuEnvironment);

}  // namespace

CTestGpu& gpu() {
    if (!g_gpu) {
        // Built aside and stored in g_gpu only when complete, so that no caller sees a half-made
        // GPU.
        auto* made = new CTestGpu;
        try {
            made->loader = TulnOrvo::createVulkanLoader();
            made->instance = TulnOrvo::createVulkanInstance(made->loader);
            TulnOrvo::createVulkanDevice(made->instance, made->device, -1);
        } catch (const KPL::IKPLError& e) {
            // Whichever of the three calls threw, the same cleanup runs, so these records may
            // still be as constructed.
            TulnOrvo::destroyVulkanInstance(made->instance);
            TulnOrvo::destroyVulkanLoader(made->loader);
            delete made;
            ADD_FAILURE() << "no Vulkan device: " << KPL::toUTF8SysString(e.getDescription()).c_str();
            // The failure is already recorded against the running test; rethrowing is needed
            // because there is no GPU to return a reference to.
            throw;
        }
        g_gpu = made;
    }
    return *g_gpu;
}

CTestCommands::CTestCommands() {
    const TulnOrvo::CVulkanDevice& d = device();
    m_pool = TulnOrvo::createCommandPool(d, false);
    m_commandBuffer = TulnOrvo::allocateCommandBuffer(d, m_pool);
    TulnOrvo::beginCommandBuffer(d, m_commandBuffer);
}

CTestCommands::~CTestCommands() {
    const TulnOrvo::CVulkanDevice& d = device();
    // Holds buffers only when an upload was recorded after the last run(), or never run.
    for (TulnOrvo::CVulkanBuffer& b : m_staging) TulnOrvo::destroyVulkanBuffer(d, b);
    TulnOrvo::freeCommandBuffer(d, m_commandBuffer, m_pool);
    TulnOrvo::destroyCommandPool(d, m_pool);
}

void CTestCommands::run() {
    const TulnOrvo::CVulkanDevice& d = device();
    TulnOrvo::endCommandBuffer(d, m_commandBuffer);
    TulnOrvo::submitAndWait(d, m_commandBuffer, false);
    // The copies have finished by now, so their source buffers may go; before the wait the GPU
    // could still be reading them.
    for (TulnOrvo::CVulkanBuffer& b : m_staging) TulnOrvo::destroyVulkanBuffer(d, b);
    m_staging.clear();
    TulnOrvo::beginCommandBuffer(d, m_commandBuffer);
}

void CTestCommands::upload(const TulnOrvo::CVulkanImage& image, const std::vector<unsigned char>& bytes) {
    const TulnOrvo::CVulkanDevice& d = device();
    // Kept until run(), because the recorded copy reads the buffer only when the queue executes
    // it.
    m_staging.push_back(TulnOrvo::createVulkanBuffer(
        d, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        bytes.size(), bytes.data()));
    // UNDEFINED as the old layout lets the image's earlier contents be discarded.
    TulnOrvo::transitionImageLayout(d, m_commandBuffer, image, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    TulnOrvo::copyBufferToImage(d, m_commandBuffer, m_staging.back().buffer, image);
    TulnOrvo::transitionImageLayout(d, m_commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_GENERAL);
}

// The returned images hold no usable pixels until the command buffer has run; the caller owns them
// and normally passes them to takePixels().
std::vector<TulnOrvo::CVulkanImage> recordReadBack(VkCommandBuffer commandBuffer,
                                                   std::span<const TulnOrvo::CVulkanImage> images,
                                                   bool barrierFirst) {
    const TulnOrvo::CVulkanDevice& d = device();
    std::vector<TulnOrvo::CVulkanImage> host;
    for (const TulnOrvo::CVulkanImage& image : images) {
        host.push_back(TulnOrvo::createVulkanImage(d, image.format, image.width, image.height, false, false, false,
                                                   true, false, true, true));
        TulnOrvo::transitionImageLayout(d, commandBuffer, host.back(), VK_IMAGE_LAYOUT_UNDEFINED,
                                        VK_IMAGE_LAYOUT_GENERAL);
        TulnOrvo::copyImage(d, commandBuffer, image, host.back(), barrierFirst);
        TulnOrvo::barrierTransferForHostRead(d, commandBuffer, host.back());
    }
    return host;
}

std::vector<std::vector<unsigned char>> takePixels(std::vector<TulnOrvo::CVulkanImage>& host) {
    const TulnOrvo::CVulkanDevice& d = device();
    std::vector<std::vector<unsigned char>> pixels;
    for (TulnOrvo::CVulkanImage& image : host) {
        const uint32_t rowBytes = image.width * bytesPerPixel(image.format);
        TulnOrvo::CVulkanMappedImage mapped = TulnOrvo::mapVulkanImage(d, image);
        std::vector<unsigned char> bytes(size_t(rowBytes) * image.height);
        // Copied row by row because the mapped rows may be padded. For an R8 image 4 wide with a
        // row pitch of 64, row 2 is read at offset 128 and written at offset 8.
        for (uint32_t y = 0; y < image.height; ++y)
            std::memcpy(bytes.data() + size_t(y) * rowBytes,
                        static_cast<const unsigned char*>(mapped.data) + y * mapped.rowPitch, rowBytes);
        TulnOrvo::unmapVulkanImage(d, mapped);
        TulnOrvo::destroyVulkanImage(d, image);
        pixels.push_back(std::move(bytes));
    }
    // The records now name destroyed images, so the caller must not keep them.
    host.clear();
    return pixels;
}

std::vector<std::vector<unsigned char>> readBack(std::span<const TulnOrvo::CVulkanImage> images) {
    std::vector<TulnOrvo::CVulkanImage> host;
    {
        CTestCommands commands;
        host = recordReadBack(commands.get(), images, false);
        // Must come before takePixels(), which reads the memory directly and does not wait.
        commands.run();
    }
    return takePixels(host);
}

std::vector<unsigned char> patternBytes(size_t count, uint32_t seed) {
    std::vector<unsigned char> bytes(count);
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform.
    uint32_t x = seed * 2654435761u + 12345u;
    for (unsigned char& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // merely alternates. With seed 0 the first x is 87628868, giving the byte 5.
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
        case VK_FORMAT_R32_SFLOAT: return 4;
        case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
        // An unlisted format gives 0, with which takePixels() would return empty pixel vectors.
        default: return 0;
    }
}

std::string formatName(const testing::TestParamInfo<VkFormat>& info) {
    switch (info.param) {
        case VK_FORMAT_R8_UNORM: return "R8";
        case VK_FORMAT_R16_UNORM: return "R16";
        case VK_FORMAT_R8G8B8A8_UNORM: return "RGBA8";
        case VK_FORMAT_R16G16B16A16_UNORM: return "RGBA16";
        // The number keeps unlisted formats distinct, as test names must be unique:
        // VK_FORMAT_R32_SFLOAT, which is 100, becomes "Format100".
        default: return "Format" + std::to_string(int(info.param));
    }
}

}  // namespace VornTest
