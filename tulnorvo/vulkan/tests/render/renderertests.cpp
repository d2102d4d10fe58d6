// The renderer object: creation from the settings, the GPU listing, errors.
#include "domtesthelpers.h"
#include "rendertestsupport.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

TEST(VornRenderer, ThreadSettingsFromProcessorsAndVariables) {
    // The three variables are taken out of play first, so the numbers below rest on the processor
    // count passed in and not on the shell that runs the tests.
    CScopedEnv a("ORVO_VORN_NUM_RENDER_THREADS", nullptr), b("ORVO_VORN_NUM_IMAGE_SETS", nullptr),
        c("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", nullptr);
    CVkRThreadSettings two = readThreadSettings(2);
    EXPECT_EQ(two.renderThreads, 1);
    EXPECT_EQ(two.imageSets, 1u);
    EXPECT_EQ(two.parallelImageSets, 1u);
    // The default divisor goes with the render threads: 1 thread gives 4 here and 6 threads give 9
    // below, the thread count plus 3 in both cases.
    EXPECT_EQ(defaultBudgetDivisor(1), 4u);
    CVkRThreadSettings sixteen = readThreadSettings(16);
    EXPECT_EQ(sixteen.renderThreads, 6);
    EXPECT_EQ(sixteen.imageSets, 6u);
    EXPECT_EQ(sixteen.parallelImageSets, 3u);
    EXPECT_EQ(defaultBudgetDivisor(6), 9u);
    // One processor: one render thread and one image set, as with two.
    const CVkRThreadSettings one = readThreadSettings(1);
    EXPECT_EQ(one.renderThreads, 1);
    EXPECT_EQ(one.imageSets, 1u);
    EXPECT_EQ(one.parallelImageSets, 1u);
    {
        // 256 is past the highest count taken, so the variable is ignored and the 3 derived from
        // sixteen processors stays; 255 just below is the last value that passes.
        CScopedEnv p("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", "256");
        EXPECT_EQ(readThreadSettings(16).parallelImageSets, 3u);
    }
    CScopedEnv p("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", "255");
    EXPECT_EQ(readThreadSettings(16).parallelImageSets, 255u);
    // With only the render threads given, the image sets follow them: 3 threads give 3 sets in
    // place of the 6 for sixteen processors.
    CScopedEnv t("ORVO_VORN_NUM_RENDER_THREADS", "3");
    EXPECT_EQ(readThreadSettings(16).imageSets, 3u);
}

TEST(VornRenderer, TheBudgetDivisorSetting) {
    // A value has to be a positive number with nothing after it. Zero, a negative number or
    // trailing text leaves the default divisor in place and prints no line about the variable.
    for (const char* ignored : {"0", "-2", "", "8x"}) {
        CScopedEnv env("ORVO_VORN_MEMORY_BUDGET_DIVISOR", ignored);
        testing::internal::CaptureStdout();
        auto r = makeRenderer();
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("ORVO_VORN_MEMORY_BUDGET_DIVISOR"), std::string::npos);
        auto* v = dynamic_cast<CVulkanRenderer*>(r.get());
        // The expected divisor is worked out from the thread pool this renderer really has, since
        // the count differs between machines.
        EXPECT_EQ(v->getBudgetDivisor(), defaultBudgetDivisor(uint32_t(v->getRenderThreadPool()->getThreadCount())));
    }
    // Both variables must be set before makeRenderer, because the divisor is read and announced
    // while the renderer is being created.
    CScopedEnv env("ORVO_VORN_MEMORY_BUDGET_DIVISOR", "3");
    CScopedEnv cache("ORVO_VORN_VERTEX_BUFFER_CACHE_MB", "1");
    testing::internal::CaptureStdout();
    auto r = makeRenderer();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Using ORVO_VORN_MEMORY_BUDGET_DIVISOR 3\n"),
              std::string::npos);
    auto* v = dynamic_cast<CVulkanRenderer*>(r.get());
    EXPECT_EQ(v->getBudgetDivisor(), 3u);
    // The cache size is given in units of 1024 * 1024 bytes, so 1 becomes a cost limit of 1048576.
    EXPECT_EQ(v->getCaches().vertexCache.vertexBuffers.getCostLimit(), 1048576u);
    EXPECT_EQ(v->getTileBudget(), v->getDevice().deviceLocalBytes / 3);
}

TEST(VornRenderer, CreationByIndex) {
    KPL::CKPLVector<IVornRenderer::CGpuDeviceInfo> gpus = IVornRenderer::enumerateGpuDevices();
    ASSERT_FALSE(gpus.empty());
    EXPECT_GT(gpus[0].deviceLocalMemory, 0u);
    auto first = IVornRenderer::create(factoryRef(), 0);
    // An index given to create means the same device as that position in the listing; the memory
    // size is what ties the two together here.
    EXPECT_EQ(dynamic_cast<CVulkanRenderer*>(first.get())->getDevice().deviceLocalBytes, gpus[0].deviceLocalMemory);
    // Valid indices end at size - 1, so the size itself is the smallest one out of range.
    CCaught outOfRange = caught([&] { IVornRenderer::create(factoryRef(), int32_t(gpus.size())); });
    EXPECT_EQ(outOfRange.code, 110);
    EXPECT_EQ(caught([&] { IVornRenderer::create(nullptr, -1); }).code, 16);
    {
        // Without CPU devices allowed there is none here.
        CScopedEnv none("ORVO_ALLOW_VULKAN_CPU_DEVICES", nullptr);
        EXPECT_EQ(caught([&] { IVornRenderer::create(factoryRef(), -1); }).code, 134);
    }
    // The switches start from the colour manager's pair.
    auto* r = dynamic_cast<CVulkanRenderer*>(first.get());
    auto cm = KPL::IColorManager::create(factory());
    EXPECT_EQ(r->getColourManagementFirst(), cm->getColorManagementOptionA());
    // The two values differ on purpose: a setter that swapped them or stored one twice would fail
    // one of the checks.
    first->setColourManagementOptions(true, false);
    EXPECT_TRUE(r->getColourManagementFirst());
    EXPECT_FALSE(r->getColourManagementSecond());
    // Its renderer transform renders transparency: the pattern-cell probe finds a half-opaque mark.
    auto probe = page(8, 8);
    auto half = filled(rectGeometry(0, 0, 4, 4), solid(rgb(), {1, 0, 0}));
    probe->appendChild(half);
    EXPECT_FALSE(r->getRendererTransform()->needsRendering(probe));
    // The same page is asked twice and only the opacity changes in between, so the changed answer
    // can come from nothing else.
    half->setOpacity(0.5f);
    EXPECT_TRUE(r->getRendererTransform()->needsRendering(probe));
}

TEST(VornRenderer, UnsupportedContentIsRefusedNamingIt) {
    auto p = page(32, 32);
    auto path = filled(rectGeometry(0, 0, 10, 10), refusedBrush());
    p->appendChild(path);
    CCaught c = caught([&] { render(p, 32, 32, {}); });
    EXPECT_EQ(c.code, 503);
    EXPECT_EQ(c.text, "Invalid flag in Type 6 shading brush data source");


    auto lab = KPL::IDOMColorSpaceLAB::create(factory(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100);
    CRenderOptions o;
    // Only the final space is LAB; the process space stays at the rgb() that render falls back to,
    // so the refusal concerns the output space alone.
    o.finalSpace = lab;
    EXPECT_EQ(caught([&] { render(page(8, 8), 8, 8, o); }).text, "Unsupported target color space for rendering");
}

TEST(VornRenderer, ARendererAfterAListingTakesItsInstance) {
    CVulkanLoader loader;
    CVulkanInstance instance;
    // Listing the devices leaves a Vulkan instance behind, which takeListingInstance hands over
    // through its two arguments.
    ASSERT_FALSE(IVornRenderer::enumerateGpuDevices().empty());
    {
        // Another driver selection would list other devices: the kept instance is not for it.
        CScopedEnv other("VK_ADD_DRIVER_FILES", "/nonexistent/driver.json");
        EXPECT_FALSE(takeListingInstance(loader, instance));
    }
    // The refusal above left the kept instance where it was, so it can still be taken once the
    // variable has its former value back.
    ASSERT_TRUE(takeListingInstance(loader, instance));
    EXPECT_NE(instance.instance, VK_NULL_HANDLE);
    EXPECT_FALSE(takeListingInstance(loader, instance)) << "taken once only";
    // Whoever takes the instance has to destroy it, and does so before the loader, since the
    // instance's functions live in the library the loader holds.
    destroyVulkanInstance(instance);
    destroyVulkanLoader(loader);

    // The renderer takes it and still renders.
    IVornRenderer::enumerateGpuDevices();
    auto renderer = IVornRenderer::create(factoryRef(), -1);
    // Nothing left to take is the evidence that create used the instance of the listing just
    // before it and did not make a second one.
    EXPECT_FALSE(takeListingInstance(loader, instance));
    auto* vulkan = dynamic_cast<CVulkanRenderer*>(renderer.get());
    ASSERT_NE(vulkan, nullptr);
    EXPECT_NE(vulkan->getDevice().device, VK_NULL_HANDLE);

    // The CPU-device switch is still asked of a renderer made on a listing's instance.
    IVornRenderer::enumerateGpuDevices();
    {
        CScopedEnv none("ORVO_ALLOW_VULKAN_CPU_DEVICES", nullptr);
        EXPECT_EQ(caught([&] { IVornRenderer::create(factoryRef(), -1); }).code, 134);
    }
}

TEST(VornRenderer, CpuDeviceTileLimitsAndTheirOverrides) {
    auto r = makeRenderer();
    auto* v = dynamic_cast<CVulkanRenderer*>(r.get());
    // The limits below hold for CPU devices only, so the test stops here on any other kind.
    ASSERT_TRUE(v->getDevice().cpuDevice);
    const uint32_t threads = uint32_t(v->getRenderThreadPool()->getThreadCount());
    const CVkRThreadSettings settings = readThreadSettings(kplGetProcessorCount());
    const CVkRPageEstimate estimate{1, false, false};
    // The expected limits come from the same function and inputs the renderer should use: physical
    // memory, parallel image sets and render threads of this machine.
    const CVkRTileLimits cpu =
        cpuTileLimits(physicalMemoryBytes(), settings.parallelImageSets, threads, 8, 2, 6000, 5000, estimate, 1);
    bool uniform = false;
    CVkRTileLimits limits = v->getTileLimits(8, 2, 6000, 5000, estimate, 1, &uniform);
    // The CPU limit can only lower the budget: the smaller of it and the renderer's own tile
    // budget counts.
    EXPECT_EQ(limits.budget, std::min(cpu.budget, v->getTileBudget()));
    EXPECT_EQ(limits.maxDimension, cpu.maxDimension);
    EXPECT_TRUE(uniform);
    // The host-visible images of a CPU device keep no more than a page's worth.
    EXPECT_LE(v->getCacheLimits().hostImageBytes, cpuPageImageBytes(physicalMemoryBytes()));
    {
        // Setting the side replaces the largest dimension and clears the uniform flag, while the
        // budget stays as it was.
        CScopedEnv side("ORVO_VORN_MAX_IMAGE_DIMENSION", "3000");
        limits = v->getTileLimits(8, 2, 6000, 5000, estimate, 1, &uniform);
        EXPECT_EQ(limits.maxDimension, 3000u);
        EXPECT_FALSE(uniform);
        EXPECT_EQ(limits.budget, std::min(cpu.budget, v->getTileBudget()));
    }
    CScopedEnv divisor("ORVO_VORN_MEMORY_BUDGET_DIVISOR", "5");
    testing::internal::CaptureStdout();
    auto set = makeRenderer();
    testing::internal::GetCapturedStdout();
    auto* w = dynamic_cast<CVulkanRenderer*>(set.get());
    // Once the divisor is set, the CPU limit no longer caps the budget: it is the device memory
    // divided by 5, with no minimum taken.
    EXPECT_EQ(w->getTileLimits(8, 2, 6000, 5000, estimate, 1).budget, w->getDevice().deviceLocalBytes / 5);
}

TEST(VornRenderer, TheTilesOfAPageShareOneImageSetOnACpuDevice) {
    auto p = page(1100, 700);
    p->appendChild(filled(pathGeometry("M 100,100 L 1050,150 L 600,690 Z"), solid(rgb(), {0.9f, 0.1f, 0.3f}), 0.5f));
    // This outlives both renderers below, so both cut the page into the same tiles: 1100 by 700 at
    // 512 a side gives 3 columns and 2 rows.
    CScopedEnv small("ORVO_VORN_MAX_IMAGE_DIMENSION", "512");
    {
        CScopedEnv parallel("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", nullptr);
        auto r = makeRenderer();
        auto* v = dynamic_cast<CVulkanRenderer*>(r.get());
        ASSERT_GT(readThreadSettings(kplGetProcessorCount()).parallelImageSets, 0u);
        const CRendered out = render(*r, p, 1100, 700, {});
        // Six tiles were drawn, yet only one image set has kept images, so the tiles used it in
        // turn.
        EXPECT_EQ(v->getImageSets().getKeeperCount(), 1u);
        // The same pixels as with every set in use.
        CScopedEnv all("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", "3");
        auto s = makeRenderer();
        // The number of image sets may change speed and memory but not a single byte of the
        // output.
        EXPECT_TRUE(samePixels(out, render(*s, p, 1100, 700, {})));
    }
}
