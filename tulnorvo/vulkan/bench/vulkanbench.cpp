// GPU benchmarks on the device the renderer would choose (Mesa's CPU device
// with ORVO_ALLOW_VULKAN_CPU_DEVICES=1): making a pass's 16 transparency
// pipelines with Mesa's shader cache cold and warm, and one full-tile
// transparent draw with its commit.
//   ORVO_ALLOW_VULKAN_CPU_DEVICES=1 build/release/tulnorvo/vulkan/vornvulkan_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kplerror.h"
#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vkrpipelines.h"
#include "vkrbuildscenestate.h"
#include "vulkanrendertypes.h"

using namespace TulnOrvo;

namespace {

// A loader, instance and device of their own, so that each can start with
// the shader cache it is given.
struct CGpu {
    // The instance is made from the loader and the device from the instance, so the destructor
    // takes them down in the opposite order.
    CVulkanLoader loader;
    CVulkanInstance instance;
    CVulkanDevice device;
    bool ok = false;
    CGpu() {
        try {
            loader = createVulkanLoader();
            instance = createVulkanInstance(loader);
            createVulkanDevice(instance, device, -1);
            ok = true;
        } catch (const KPL::IKPLError&) {
            // ok is still false here, so the destructor returns at once and these two are not
            // destroyed a second time.
            destroyVulkanInstance(instance);
            destroyVulkanLoader(loader);
        }
    }
    ~CGpu() {
        if (!ok) return;
        destroyVulkanDevice(device);
        destroyVulkanInstance(instance);
        destroyVulkanLoader(loader);
    }
};

// The attachments of a page pass, each an RGBA8 image of the tile's size.
struct CPagePass {
    // A reference, so the device has to outlive the pass.
    const CVulkanDevice& device;
    std::vector<CVulkanImage> images;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    CVulkanFrameBuffer frameBuffer;
    CPagePass(const CVulkanDevice& d, uint32_t size) : device(d) {
        // Images 0 to 3 are RGBA8 and image 4 is R8. The clear values and the scratch pair of the
        // drawing benchmark depend on this order.
        for (int i = 0; i < 5; ++i)
            images.push_back(createVulkanImage(d, i == 4 ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM, size, size,
                                               true, true, false, false, false, false, false));
        const uint8_t clear[5] = {1, 1, 1, 1, 1};
        renderPass = createRenderPassFor(d, images, clear, images);
        frameBuffer = createFrameBuffer(d, renderPass, images);
    }
    ~CPagePass() {
        destroyFrameBuffer(device, frameBuffer);
        destroyRenderPass(device, &renderPass);
        for (CVulkanImage& image : images) destroyVulkanImage(device, image);
    }
};

// The module map, descriptor sets and pipeline set are new on every call, so what one call can
// reuse from another lives in the device or in the driver's cache directory. The inner block ends
// before the modules are cleared, so the objects built with them go first.
void makeTransparencyPipelines(const CVulkanDevice& device) {
    CVkRShaderModuleMap modules;
    modules.setDevice(&device);
    {
        auto sets = createDescriptorSets(device);
        auto pipelines = CVkRPipelines::create({&device, &modules}, sets, 4, kVkRPassIsolated);
        CPagePass pass(device, 16);
        for (uint32_t blend = 1; blend <= 16; ++blend)
            benchmark::DoNotOptimize(pipelines->getPipeline(kVkRTransparentPipeline, blend, pass.renderPass));
    }
    modules.clear();
}

// Each iteration opens a device over a shader cache directory: a new, empty
// one (cold) or one filled before the first iteration (warm).
void pipelineCreation(benchmark::State& state, bool warm) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vornbench-" + std::to_string(::getpid()));
    int round = 0;
    // Warm gets the same directory on each call, while cold counts up through "0", "1" and so on,
    // so a cold iteration finds nothing left by the one before.
    auto cacheDirectory = [&] {
        const fs::path dir = root / (warm ? std::string("warm") : std::to_string(round++));
        fs::create_directories(dir);
        return dir;
    };
    if (warm) {
        ::setenv("MESA_SHADER_CACHE_DIR", cacheDirectory().c_str(), 1);
        // Closed at the end of this block, so the device that fills the directory is gone before
        // the timed loop opens its own.
        CGpu gpu;
        if (!gpu.ok) {
            state.SkipWithError("no Vulkan device");
            return;
        }
        makeTransparencyPipelines(gpu.device);
    }
    for (auto _ : state) {
        state.PauseTiming();
        ::setenv("MESA_SHADER_CACHE_DIR", cacheDirectory().c_str(), 1);
        // On the heap so that reset can close it while the clock is stopped. The directory
        // variable is set first, so that it is in place when the device is opened.
        auto gpu = std::make_unique<CGpu>();
        if (!gpu->ok) {
            state.SkipWithError("no Vulkan device");
            // SkipWithError does not leave a range-for loop by itself. Breaking instead of
            // returning still runs the clean-up below.
            break;
        }
        state.ResumeTiming();
        makeTransparencyPipelines(gpu->device);
        state.PauseTiming();
        gpu.reset();
        state.ResumeTiming();
    }
    ::unsetenv("MESA_SHADER_CACHE_DIR");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.SetLabel("16 pipelines per iteration");
}

void BM_PipelineCreationColdShaderCache(benchmark::State& state) { pipelineCreation(state, false); }
void BM_PipelineCreationWarmShaderCache(benchmark::State& state) { pipelineCreation(state, true); }
// Five iterations use the cold directories 0 to 4. Real time also counts work that the driver does
// on other threads.
BENCHMARK(BM_PipelineCreationColdShaderCache)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PipelineCreationWarmShaderCache)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same pipelines again on one device, through its pipeline cache.
void BM_PipelineCreationSameDevice(benchmark::State& state) {
    CGpu gpu;
    if (!gpu.ok) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    // Untimed, so that the first measured round already finds the device's pipeline cache filled.
    makeTransparencyPipelines(gpu.device);
    for (auto _ : state) makeTransparencyPipelines(gpu.device);
    state.SetLabel("16 pipelines per iteration");
}
BENCHMARK(BM_PipelineCreationSameDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tile: the whole area drawn with the transparent multiply pipeline into
// the scratch pair, an in-pass barrier, and the commit, submitted and waited for.
void BM_FullTileCompositePass(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    CGpu gpu;
    if (!gpu.ok) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const CVulkanDevice& device = gpu.device;
    CVkRShaderModuleMap modules;
    modules.setDevice(&device);
    CVkRCommandPools pools;
    pools.setDevice(&device);
    {
        auto sets = createDescriptorSets(device);
        auto pipelines = CVkRPipelines::create({&device, &modules}, sets, 4, kVkRPassIsolated);
        CPagePass pass(device, size);
        auto transparent = pipelines->getPipeline(kVkRTransparentPipeline, 2, pass.renderPass);
        auto commit = pipelines->getCommitPipeline(kVkRTransparentPipeline, pass.renderPass);
        auto pool = pools.takeCommandPool();
        // Corners as x, y pairs in clip space; the triangles 0 1 2 and 2 1 3 share the edge 1 2
        // and cover the whole tile.
        const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
        const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
        auto upload = pool->getCommandBuffer(kVkRGraphicsQueue);
        auto vertices = CVkRVertexBuffer::create(device, upload->get(), quad, indices);
        pool->returnCommandBuffer(upload);
        // Made from the transparent pipeline's layout but bound for the commit as well, so the two
        // pipeline layouts have to stay compatible for this set.
        const VkDescriptorSet set = sets->getDescriptorSet(pass.images, {}, transparent->getDescriptorLayout());
        // In attachment order: four channels for images 0 and 1, no values for the scratch pair 2
        // and 3, and one channel for the R8 image.
        const std::vector<std::vector<float>> clears = {{1, 1, 1, 1}, {1, 1, 1, 1}, {}, {}, {1}};
        for (auto _ : state) {
            auto commands = pool->getCommandBuffer(kVkRGraphicsQueue);
            commands->begin();
            const VkCommandBuffer cb = commands->get();
            beginRenderPass(device, pass.renderPass, cb, clears, pass.frameBuffer);
            bindVertexAndIndexBuffers(device, cb, vertices->get());
            bindPipeline(device, transparent->get(), cb);
            bindDescriptorSet(device, set, transparent->get().layout, cb);
            // The fragment stage gets bytes 0 to 31 and the vertex stage bytes 32 to 55: 8 floats
            // are 32 bytes and 6 floats are 24. A longer array needs its byte count and the
            // following offset changed with it.
            const float trans[8] = {0.5f, 1.0f, 0, 1, 1, 1, 1, 0};
            const float colour[6] = {0.2f, 0.4f, 0.6f, 0.8f, 0, 0};
            cmdPushConstants(device.functions, cb, transparent->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32,
                             trans);
            cmdPushConstants(device.functions, cb, transparent->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 32, 24,
                             colour);
            cmdDrawIndexed(device.functions, cb, 6, 1, 0, 0, 0);
            // The commit draw reads images 2 and 3, which the draw above has just written. Without
            // the barrier it could read them before those writes are visible.
            barrierColourAttachmentsForShaderRead(device, cb, std::span(&pass.images[2], 2));
            bindPipeline(device, commit->get(), cb);
            bindDescriptorSet(device, set, commit->get().layout, cb);
            const float offset[2] = {0, 0};
            cmdPushConstants(device.functions, cb, commit->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, offset);
            cmdDrawIndexed(device.functions, cb, 6, 1, 0, 0, 0);
            endRenderPass(device, cb);
            commands->end();
            commands->submit();
            pool->returnCommandBuffer(commands);
        }
        // The cast comes first so that the product is formed in 64 bits. Items are pixels, 4194304
        // per iteration at size 2048.
        state.SetItemsProcessed(int64_t(state.iterations()) * size * size);
        vertices = nullptr;
        pools.returnCommandPool(pool);
    }
    // The block above has released the pipelines, sets and images by now. The device goes last,
    // since gpu was declared first.
    pools.clear();
    modules.clear();
}
BENCHMARK(BM_FullTileCompositePass)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
