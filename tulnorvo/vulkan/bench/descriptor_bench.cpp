// Speed of the descriptor-set cache: distinct requests (each a miss that
// allocates and writes a set) through the cache, against allocating the same
// sets directly, and repeated requests that the cache answers. Runs on the
// machine's Vulkan device; with only Mesa's CPU device, set
// ORVO_ALLOW_VULKAN_CPU_DEVICES=1.
#include <benchmark/benchmark.h>

#include <vector>

#include "kplerror.h"
#include "vkrdescriptors.h"

using namespace TulnOrvo;

namespace {

// One device for the whole run, with an image that is both an input attachment
// and sampled; requests give copies of it new serials, which makes them other
// images for the cache.
struct CBenchGpu {
    CVulkanLoader loader;
    CVulkanInstance instance;
    CVulkanDevice device;
    CVulkanImage image;
    VkSampler sampler = VK_NULL_HANDLE;
    std::string error;

    CBenchGpu() {
        try {
            loader = createVulkanLoader();
            instance = createVulkanInstance(loader);
            createVulkanDevice(instance, device, -1);
            image = createVulkanImage(device, VK_FORMAT_R8G8B8A8_UNORM, 4, 4, true, true, false, true, true, false,
                                      false);
            sampler = createSampler(device, true);
        } catch (const KPL::IKPLError& e) {
            error = KPL::toUTF8SysString(e.getDescription()).c_str();
        }
    }
    ~CBenchGpu() {
        if (sampler) device.functions.destroySampler(device.device, sampler, nullptr);
        if (image.image) destroyVulkanImage(device, image);
        destroyVulkanDevice(device);
        destroyVulkanInstance(instance);
        destroyVulkanLoader(loader);
    }
};

CBenchGpu& gpu() {
    static CBenchGpu g;
    return g;
}

// n requests of one input attachment and one sampled image, all different.
struct CRequests {
    std::vector<CVulkanImage> attachments;
    std::vector<CVulkanSampledImage> sampled;
    CRequests(const CBenchGpu& g, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            CVulkanImage a = g.image, s = g.image;
            a.serial = nextVulkanSerial();
            s.serial = nextVulkanSerial();
            attachments.push_back(a);
            sampled.push_back({s, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, g.sampler});
        }
    }
};

bool ready(benchmark::State& state) {
    if (!gpu().error.empty()) state.SkipWithError(gpu().error.c_str());
    return gpu().error.empty();
}

}  // namespace

// Distinct requests through the cache, then the reset that ends a tile.
static void BM_DistinctSetsThroughTheCache(benchmark::State& state) {
    if (!ready(state)) return;
    const CRequests requests(gpu(), size_t(state.range(0)));
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(gpu().device);
    const VkDescriptorSetLayout layout = sets->getLayout(1, 1);
    for (auto _ : state) {
        for (size_t i = 0; i < requests.attachments.size(); ++i)
            benchmark::DoNotOptimize(
                sets->getDescriptorSet({&requests.attachments[i], 1}, {&requests.sampled[i], 1}, layout));
        sets->reset();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DistinctSetsThroughTheCache)->Arg(10000)->Arg(40000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The same sets allocated and written straight from one pool.
static void BM_DistinctSetsAllocatedDirectly(benchmark::State& state) {
    if (!ready(state)) return;
    const CVulkanDevice& device = gpu().device;
    const CRequests requests(gpu(), size_t(state.range(0)));
    VkDescriptorPool pool = createDescriptorPool(device);
    VkDescriptorSetLayout layout = createDescriptorSetLayout(device, 1, 1);
    for (auto _ : state) {
        for (size_t i = 0; i < requests.attachments.size(); ++i)
            benchmark::DoNotOptimize(allocateDescriptorSet(device, pool, {&requests.attachments[i], 1},
                                                           {&requests.sampled[i], 1}, layout));
        device.functions.resetDescriptorPool(device.device, pool, 0);
    }
    destroyDescriptorSetLayout(device, layout);
    destroyDescriptorPool(device, &pool);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DistinctSetsAllocatedDirectly)->Arg(10000)->Arg(40000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Requests of sets the cache already holds, as the draws of a tile repeat them.
static void BM_RepeatedSetsFromTheCache(benchmark::State& state) {
    if (!ready(state)) return;
    const CRequests requests(gpu(), 1000);
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(gpu().device);
    const VkDescriptorSetLayout layout = sets->getLayout(1, 1);
    for (size_t i = 0; i < requests.attachments.size(); ++i)
        sets->getDescriptorSet({&requests.attachments[i], 1}, {&requests.sampled[i], 1}, layout);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sets->getDescriptorSet({&requests.attachments[i], 1}, {&requests.sampled[i], 1}, layout));
        i = (i + 1) % requests.attachments.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RepeatedSetsFromTheCache);
