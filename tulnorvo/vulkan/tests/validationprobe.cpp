// Run only under the validation layer (CTest's validation.vornvulkan_validation_probe):
// deliberate faults, which the layer must report, show that the validation runs
// of the GPU tests are live, synchronisation validation included.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::device;

TEST(VulkanValidationProbe, AnInvalidBarrierIsReported) {
    // The device's functions come from the layer, not from the driver.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(device().functions.cmdPipelineBarrier), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("VkLayer_khronos_validation"), std::string::npos) << info.dli_fname;

    // Colour-attachment writes cannot happen at the transfer stage; the driver
    // does not mind, the layer reports it.
    VornTest::CTestCommands commands;
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    device().functions.cmdPipelineBarrier(commands.get(), VK_PIPELINE_STAGE_TRANSFER_BIT,
                                          VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    commands.run();
}

TEST(VulkanValidationProbe, TwoClearsWithoutABarrierAreAHazard) {
    CVulkanImage image =
        createVulkanImage(device(), VK_FORMAT_R8_UNORM, 4, 4, false, false, false, true, false, false, false);
    VornTest::CTestCommands commands;
    transitionImageLayout(device(), commands.get(), image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    const uint32_t zero[1] = {0};
    clearColourImage(device(), commands.get(), image, zero);
    clearColourImage(device(), commands.get(), image, zero);
    commands.run();
    destroyVulkanImage(device(), image);
}
