// The memory budget, the renderer's caches with their limits and costs,
// the reusable image sets, the host-visible image cache, colorant name sets,
// vertex buffers, and the teardown of full caches before their device.
#include <gtest/gtest.h>

#include <string>

#include "kplhash.h"
#include "shaderrig.h"
#include "vkrbuildscenestate.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrimage.h"

using namespace TulnOrvo;
using namespace VornTest;

namespace {

// Lists the keys from oldest to newest, so comparing the result with a list checks the order of
// eviction as well as the contents.
template <class T>
std::vector<uint64_t> keysOf(const KPL::CKPLCache<T>& cache) {
    std::vector<uint64_t> keys;
    cache.forEachOldestFirst([&](uint64_t key, const T&, uint64_t) { keys.push_back(key); });
    return keys;
}

// The argument counts floats, not vertices or bytes; the index count is fixed at 3. The command
// buffer and its pool are gone when this returns, so the buffer must not need them after it is
// created.
KPL::shared_ptr<CVkRVertexBuffer> vertexBuffer(size_t floats) {
    std::vector<float> vertices(floats, 0.5f);
    std::vector<uint32_t> indices = {0, 1, 2};
    const VkCommandPool pool = createCommandPool(device(), false);
    const VkCommandBuffer cb = allocateCommandBuffer(device(), pool);
    auto buffer = CVkRVertexBuffer::create(device(), cb, vertices, indices);
    freeCommandBuffer(device(), cb, pool);
    destroyCommandPool(device(), pool);
    return buffer;
}

}  // namespace

// --- Budget and limits -------------------------------------------------------------------

TEST(VulkanBudget, TileBudgetAndDivisor) {
    // 24 GiB is 25769803776 bytes; a ninth of that is 2863311530 with the remainder 6 dropped.
    EXPECT_EQ(tileMemoryBudget(24ull << 30, 9), 2863311530ull);
    // A divisor of 0 gives a budget of 0 instead of a division by zero.
    EXPECT_EQ(tileMemoryBudget(1000, 0), 0u);
    struct {
        uint32_t threads, divisor;
    } const rows[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 6}, {6, 9}, {16, 24}};
    // The rows fit one and a half times the thread count with a floor of 4: 6 threads give 9,
    // while 2 threads would give 3 and get 4.
    for (const auto& r : rows) EXPECT_EQ(defaultBudgetDivisor(r.threads), r.divisor) << r.threads;
}

TEST(VulkanBudget, CacheLimitsComeFromTheDeviceAndTheSettings) {
    const uint64_t local = 24ull << 30;
    {
        const CVkRCacheLimits l = readCacheLimits(local);
        // Of the 24 GiB passed in, uploaded images get a third and host images a quarter.
        EXPECT_EQ(l.uploadedImagesCost, 8ull << 30);
        EXPECT_EQ(l.hostImageBytes, 6ull << 30);
        EXPECT_EQ(l.shadesCost, 10000u);
        EXPECT_EQ(l.shapesCost, 100000u);
        EXPECT_EQ(l.vertexInfoCount, 1000000u);
        EXPECT_EQ(l.vertexBufferCount, 5120u);
        // 256 MiB; the conversion images below get 100 MiB.
        EXPECT_EQ(l.vertexBufferCost, 268435456u);
        EXPECT_EQ(l.pipelinesCost, 1000u);
        EXPECT_EQ(l.glyphDecisionsCost, 1000u);
        EXPECT_EQ(l.colourScenariosCost, 64u);
        EXPECT_EQ(l.conversionImagesCost, 104857600u);
        EXPECT_EQ(l.maxUploadImageDimension, 8192u);
    }
    // These take effect for the second readCacheLimits call, the defaults having been read before
    // they were set. Values in MB are multiplied by 1048576, so "3" becomes 3145728 bytes, while
    // counts are taken as they stand.
    CScopedEnv vertexMb("ORVO_VORN_VERTEX_BUFFER_CACHE_MB", "1");
    CScopedEnv imageMb("ORVO_VORN_IMAGE_CACHE_SIZE_MB", "3");
    CScopedEnv hostMb("ORVO_VORN_HOST_IMAGE_CACHE_SIZE_MB", "2");
    CScopedEnv pipelines("ORVO_VORN_NUM_CACHED_PIPELINE_SETS", "7");
    // Four kinds of refused value follow: zero, a negative number, digits with a trailing letter
    // and an empty string. "8x" must not be read as 8.
    CScopedEnv shades("ORVO_VORN_NUM_CACHED_SHADES", "0");
    CScopedEnv shapes("ORVO_VORN_NUM_CACHED_SHAPES", "-2");
    CScopedEnv vertexEntries("ORVO_VORN_NUM_VERTEX_CACHE_ENTRIES", "8x");
    CScopedEnv bufferEntries("ORVO_VORN_NUM_VERTEX_BUFFER_CACHE_ENTRIES", "");
    CScopedEnv dimension("ORVO_VORN_MAX_UPLOAD_IMAGE_DIMENSION", "4096");
    const CVkRCacheLimits l = readCacheLimits(local);
    EXPECT_EQ(l.vertexBufferCost, 1048576u);
    EXPECT_EQ(l.uploadedImagesCost, 3u * 1048576u);
    EXPECT_EQ(l.hostImageBytes, 2u * 1048576u);
    EXPECT_EQ(l.pipelinesCost, 7u);
    // Values that are not positive whole numbers leave the defaults.
    EXPECT_EQ(l.shadesCost, 10000u);
    EXPECT_EQ(l.shapesCost, 100000u);
    EXPECT_EQ(l.vertexInfoCount, 1000000u);
    EXPECT_EQ(l.vertexBufferCount, 5120u);
    EXPECT_EQ(l.maxUploadImageDimension, 4096u);
}

// --- Cache pruning ------------------------------------------------------------------------

TEST(VulkanCaches, PruningKeepsTheLimits) {
    struct CRow {
        const char* what;
        // A limit of 0 means that this kind of limit is off.
        uint64_t costLimit, countLimit;
        std::vector<std::pair<uint64_t, uint64_t>> puts;  // key, cost
        std::vector<uint64_t> kept;                       // oldest first
    };
    // Two rows traced: re-putting key 1 leaves the order 2, 1, and key 3 would raise the cost from
    // 8 to 12, so 2 goes. Under both limits, key 3 pushes out 1 and leaves a cost of exactly 100;
    // key 4 then pushes out 2, leaving 90 + 1.
    const CRow rows[] = {
        {"count limit 1 holds one entry", 0, 1, {{1, 1}, {2, 1}, {3, 1}}, {3}},
        {"count limit is a limit after insertion", 0, 3, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {2, 3, 4}},
        {"cost limit evicts the oldest", 10, 0, {{1, 4}, {2, 4}, {3, 4}}, {2, 3}},
        {"a value above the cost limit is not stored", 10, 0, {{1, 4}, {2, 11}}, {1}},
        {"a value of exactly the limit empties the rest", 10, 0, {{1, 4}, {2, 10}}, {2}},
        {"re-putting a key refreshes it", 10, 0, {{1, 4}, {2, 4}, {1, 4}, {3, 4}}, {1, 3}},
        {"both limits", 100, 2, {{1, 10}, {2, 10}, {3, 90}, {4, 1}}, {3, 4}},
    };
    for (const CRow& r : rows) {
        SCOPED_TRACE(r.what);
        KPL::CKPLCache<unsigned char> cache(r.costLimit, r.countLimit);
        for (const auto& [key, cost] : r.puts) cache.put(key, 1, cost);
        EXPECT_EQ(keysOf(cache), r.kept);
        EXPECT_LE(cache.getTotalCost(), r.costLimit ? r.costLimit : UINT64_MAX);
    }
}

TEST(VulkanCaches, RendererCachesTakeTheirLimitsAndPruneAtOnce) {
    CVkRObjectCaches caches;
    // Filled before the limits are lowered, with keys 0 to 19 from oldest to newest, so that
    // applyLimits has something to evict.
    for (uint64_t k = 0; k < 20; ++k) {
        caches.glyphDecisions.put(k, 1, 1);
        caches.vertexCache.vertexInfo.put(k, {int32_t(k), 3, 7}, 1);
    }
    CVkRCacheLimits limits;
    limits.glyphDecisionsCost = 5;
    limits.vertexInfoCount = 4;
    caches.applyLimits(limits);
    // Lowering a limit evicts the oldest at once.
    EXPECT_EQ(keysOf(caches.glyphDecisions), (std::vector<uint64_t>{15, 16, 17, 18, 19}));
    // Applying a count limit of 4 to a fuller cache leaves 3 entries, one below the limit, whereas
    // the cost limit of 5 above leaves a cost of exactly 5. An insertion, by contrast, may fill a
    // cache up to its count limit, as the pruning test shows.
    EXPECT_EQ(caches.vertexCache.vertexInfo.getCount(), 3u);
    // The fields of limits not set above keep their defaults, and applyLimits must pass those on
    // too.
    EXPECT_EQ(caches.pipelines.getCostLimit(), 1000u);
    EXPECT_EQ(caches.shapes.getCostLimit(), 100000u);
    EXPECT_EQ(caches.vertexCache.vertexBuffers.getCountLimit(), 5120u);
    EXPECT_EQ(caches.vertexCache.vertexBuffers.getCostLimit(), 268435456u);
    CVkRVertexCache::CCachedVertexInfo info;
    // Key 19 was put last, so it survives the pruning, and its fields show that the entry came
    // through unchanged.
    ASSERT_TRUE(caches.vertexCache.vertexInfo.find(19, info));
    EXPECT_EQ(info.firstIndex, 19);
    EXPECT_EQ(info.vertexBufferKey, 7u);
}

TEST(VulkanCaches, WarningsNameTheCacheClass) {
    struct CRow {
        // In each row this member holds the text that functionName returned and the next one the
        // text expected, whichever function the row is about.
        const char* prune;
        const char* take;
    };
    // The expected spelling is fixed: "class " before class types, also inside template arguments,
    // and a space between two closing angle brackets. A plain type such as unsigned char has no
    // prefix.
    const CRow expected[] = {
        {KPL::CKPLCache<KPL::shared_ptr<CVkRPipelines>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRPipelines> >::prune"},
        {KPL::CKPLCache<KPL::shared_ptr<CVkRVertexBuffer>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRVertexBuffer> >::prune"},
        {KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMShape>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMShape> >::prune"},
        {KPL::CKPLCache<CVkRVertexCache::CCachedVertexInfo>::functionName("prune"),
         "KPL::CKPLCache<class TulnOrvo::CVkRVertexCache::CCachedVertexInfo>::prune"},
        {KPL::CKPLCache<unsigned char>::functionName("take"), "KPL::CKPLCache<unsigned char>::take"},
        {KPL::CKPLCache<KPL::shared_ptr<CVkRColourScenario>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRColourScenario> >::prune"},
        {KPL::CKPLCache<KPL::shared_ptr<CVkRImage>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRImage> >::prune"},
        {KPL::CKPLCache<KPL::shared_ptr<CVkRUploadedImage>>::functionName("take"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRUploadedImage> >::take"},
        {KPL::CKPLCache<KPL::shared_ptr<CVkRCachedShade>>::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class TulnOrvo::CVkRCachedShade> >::prune"},
    };
    for (const CRow& r : expected) EXPECT_STREQ(r.prune, r.take);
}

TEST(VulkanCaches, VertexBuffersCostTheirAllocations) {
    CVkRVertexCache cache;
    CVkRCacheLimits limits;
    auto small = vertexBuffer(6), large = vertexBuffer(6000);
    // Exactly the sum of the two costs, so both buffers fit and any further one forces an
    // eviction.
    limits.vertexBufferCost = small->getCost() + large->getCost();
    cache.applyLimits(limits);
    EXPECT_TRUE(cache.putVertexBuffer(small));
    EXPECT_TRUE(cache.putVertexBuffer(large));
    EXPECT_EQ(cache.vertexBuffers.getTotalCost(), small->getCost() + large->getCost());
    // 6000 floats of 4 bytes are 24000 bytes. This is a lower bound, since the cost also covers
    // the indices and whatever the allocation adds.
    EXPECT_GE(large->getCost(), 6000u * 4u);
    KPL::shared_ptr<CVkRVertexBuffer> found;
    // A successful find counts as a use. It makes the small buffer the newest entry, although the
    // large one was put after it, and so decides which one the next put evicts.
    EXPECT_TRUE(cache.vertexBuffers.find(small->getSerial(), found));
    EXPECT_EQ(found.get(), small.get());
    // One more buffer evicts the least recently used (the large one).
    auto third = vertexBuffer(6);
    EXPECT_TRUE(cache.putVertexBuffer(third));
    EXPECT_FALSE(cache.vertexBuffers.contains(large->getSerial()));
    EXPECT_EQ(catchError([&] { cache.putVertexBuffer(nullptr); }).code, 16);
    cache.clear();
}

// --- Reusable images ------------------------------------------------------------------------

TEST(VulkanReusableImages, AFreeKeeperIsReusedBeforeAnotherSlotGetsOne) {
    // Up to 4 sets are kept and 3 may be used in parallel. The free slots must not lead to a
    // second set while the first is idle.
    auto images = CVkRReusableImages::create(&device(), 4, 3, false);
    // The holder is a temporary that ends with this statement, which frees the keeper. The raw
    // pointer stays valid because images still owns the keeper.
    CVkRReusableImages::CImageKeeper* first = images->getAllocedImages(32, 16, 1)->getKeeper().get();
    // One tile after another: the same images every time, no second set made.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(images->getAllocedImages(32, 16, 1)->getKeeper().get(), first);
    EXPECT_EQ(images->getKeeperCount(), 1u);
    // Two tiles at once: the second gets a set of its own; once the first is
    // done, its set is the one handed out again.
    auto busy = images->getAllocedImages(32, 16, 1);
    auto other = images->getAllocedImages(32, 16, 1);
    EXPECT_EQ(busy->getKeeper().get(), first);
    EXPECT_NE(other->getKeeper().get(), first);
    // Dropping the holder is what marks its keeper as free; there is no separate call to give it
    // back.
    busy = nullptr;
    EXPECT_EQ(images->getAllocedImages(32, 16, 1)->getKeeper().get(), first);
    EXPECT_EQ(images->getKeeperCount(), 2u);
}

TEST(VulkanReusableImages, KeepersRotateOverTheParallelSlots) {
    // Two parallel slots, so with a and b still held the third request cannot get a set of its own
    // and goes round to the first keeper again.
    auto images = CVkRReusableImages::create(&device(), 4, 2, false);
    auto a = images->getAllocedImages(32, 16, 2), b = images->getAllocedImages(32, 16, 2),
         c = images->getAllocedImages(32, 16, 2);
    EXPECT_NE(a->getKeeper().get(), b->getKeeper().get());
    EXPECT_EQ(a->getKeeper().get(), c->getKeeper().get());
    EXPECT_EQ(images->getKeeperCount(), 2u);
    // Holders that share a keeper must get the very same lock object, or they could not exclude
    // each other from the shared images.
    EXPECT_EQ(&a->getUseLock(), &c->getUseLock());

    struct CCase {
        std::function<void()> call;
        int code;
        const char* parameter;
    };
    // Bad arguments give code 16 with an empty parameter: no sets, no slots, zero width, zero
    // scale, a usage class of 5 or a null image. Objects made directly, without create or a
    // device, give code 99 with a message.
    const CCase errors[] = {
        {[] { CVkRReusableImages::create(&device(), 0, 1, false); }, 16, ""},
        {[] { CVkRReusableImages::create(&device(), 1, 0, false); }, 16, ""},
        {[&] { images->getAllocedImages(0, 16, 1); }, 16, ""},
        {[&] { images->getAllocedImages(16, 16, 0); }, 16, ""},
        {[&] { a->getImage(VK_FORMAT_R8G8B8A8_UNORM, 5); }, 16, ""},
        {[&] { a->releaseImage(nullptr); }, 16, ""},
        {[] { KPL::makeObject<CVkRReusableImages>()->getAllocedImages(1, 1, 1); }, 99,
         "Internal Error: Resuable images not initialized"},
        {[] { KPL::makeObject<CVkRReusableImages::CAllocedImages>(nullptr)->getImage(VK_FORMAT_R8_UNORM, 0); }, 99,
         "Internal Error: Alloced images uninitialized"},
        {[] {
             auto keeper = KPL::makeObject<CVkRReusableImages::CImageKeeper>(nullptr, 4, 4, 1, false);
             keeper->getImage(VK_FORMAT_R8_UNORM, 0, {});
         },
         99, "Internal Error: Reusable images keeper not initialized"},
    };
    for (const CCase& e : errors) {
        const CCaught caught = catchError(e.call);
        EXPECT_EQ(caught.code, e.code) << e.parameter;
        EXPECT_EQ(caught.parameter, e.parameter);
    }
}

TEST(VulkanReusableImages, HoldersTakeDistinctImagesAndGiveThemBack) {
    auto images = CVkRReusableImages::create(&device(), 2, 1, false);
    // The size is 8 by 4 with scale 3, so a scaled image is 24 by 12.
    auto holder = images->getAllocedImages(8, 4, 3);
    // Same format and class twice without a release between: the first image is still taken, so
    // the second call must hand out another one.
    auto first = holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, 1);
    auto second = holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, 1);
    EXPECT_NE(first->getSerial(), second->getSerial());
    EXPECT_EQ(first->get().width, 24u);
    EXPECT_EQ(first->get().height, 12u);
    // Usage class 4 ignores the scale and keeps the width of 8.
    auto unscaled = holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, 4);
    EXPECT_EQ(unscaled->get().width, 8u);
    // Another class or format is another image.
    EXPECT_NE(holder->getImage(VK_FORMAT_R8_UNORM, 1)->getSerial(), first->getSerial());
    holder->releaseImage(first);
    // The released image is preferred to a new one, and the serial shows that it is the same
    // image.
    EXPECT_EQ(holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, 1)->getSerial(), first->getSerial());
    holder->releaseImage(second);
    // The second release of the same image is an error, because the holder no longer counts it as
    // taken.
    EXPECT_EQ(catchError([&] { holder->releaseImage(second); }).parameter,
              "Internal error: released image was not allocated");
    // A new holder of the same keeper finds the images free again.
    const size_t made = holder->getKeeper()->getImageCount();
    // Ending the holder returns whatever it still had, so the two requests below are met from the
    // existing images and the count stays as it was.
    holder = nullptr;
    auto again = images->getAllocedImages(8, 4, 3);
    again->getImage(VK_FORMAT_R8G8B8A8_UNORM, 1);
    again->getImage(VK_FORMAT_R8G8B8A8_UNORM, 1);
    EXPECT_EQ(again->getKeeper()->getImageCount(), made);
}

TEST(VulkanReusableImages, ASingleSetIsEvictedByAnotherSizeYetKeepsWorkingForItsHolder) {
    // Room for one set. The request for 16 by 8 pushes the 8 by 8 keeper out of the collection,
    // but the reference in old keeps that keeper and its images alive.
    auto images = CVkRReusableImages::create(&device(), 1, 1, false);
    auto old = images->getAllocedImages(8, 8, 1);
    auto other = images->getAllocedImages(16, 8, 1);
    EXPECT_EQ(images->getKeeperCount(), 1u);
    EXPECT_NE(old->getKeeper().get(), other->getKeeper().get());
    EXPECT_EQ(old->getImage(VK_FORMAT_R8_UNORM, 0)->get().width, 8u);
    // The evicted keeper is not taken back: the same size now gets a new one. Since old still
    // holds its keeper, the two addresses cannot coincide by reuse.
    EXPECT_NE(images->getAllocedImages(8, 8, 1)->getKeeper().get(), old->getKeeper().get());
}

// Initialising again lowers the number of sets at once, the oldest going
// first; a holder of a keeper without a device has no use lock.
TEST(VulkanReusableImages, InitialisingAgainEvictsTheOldestSets) {
    auto images = CVkRReusableImages::create(&device(), 3, 1, false);
    auto oldest = images->getAllocedImages(8, 8, 1);
    auto middle = images->getAllocedImages(16, 8, 1);
    auto newest = images->getAllocedImages(24, 8, 1);
    EXPECT_EQ(images->getKeeperCount(), 3u);
    images->init(&device(), 2, 1, false);
    EXPECT_EQ(images->getKeeperCount(), 2u);
    // This request makes a new 8 by 8 set, which in turn pushes out the 16 by 8 one, the oldest of
    // the two left. The 24 by 8 set is therefore still there for the next check.
    EXPECT_NE(images->getAllocedImages(8, 8, 1)->getKeeper().get(), oldest->getKeeper().get());
    EXPECT_EQ(images->getAllocedImages(24, 8, 1)->getKeeper().get(), newest->getKeeper().get());
    EXPECT_EQ(catchError([&] { images->init(&device(), 0, 1, false); }).code, 16);

    // A null device stands for a keeper that was not initialised; the second case below has no
    // keeper at all and gives a different message.
    auto keeper = KPL::makeObject<CVkRReusableImages::CImageKeeper>(nullptr, 4, 4, 1, false);
    auto holder = KPL::makeObject<CVkRReusableImages::CAllocedImages>(keeper);
    EXPECT_EQ(catchError([&] { holder->getUseLock(); }).parameter,
              "Internal Error: Reusable images keeper not initialized");
    EXPECT_EQ(catchError([] { KPL::makeObject<CVkRReusableImages::CAllocedImages>(nullptr)->getUseLock(); }).parameter,
              "Internal Error: Alloced images uninitialized");
}

// A keeper makes its images and leaves their memory to the device: nothing
// maps it on the host.
TEST(VulkanReusableImages, ANewImageIsMadeWithoutTouchingItsMemory) {
    // Counts the calls made through the device's function table, so it has to be in place before
    // the first image is made.
    DeviceHook<&CVulkanDeviceFunctions::mapMemory> map(device().functions);
    auto images = CVkRReusableImages::create(&device(), 1, 1, false);
    auto holder = images->getAllocedImages(64, 64, 2);
    for (uint32_t usageClass = 0; usageClass < kVkRImageUsageClasses; ++usageClass)
        holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, usageClass);
    // One image per usage class, so the check on mapMemory covers every class.
    EXPECT_EQ(holder->getKeeper()->getImageCount(), size_t(kVkRImageUsageClasses));
    EXPECT_EQ(map.calls(), 0);
}

TEST(VulkanHostImageCache, KeepsReturnedImagesWithinItsByteLimit) {
    CVkRHostImageCache cache;
    EXPECT_EQ(catchError([&] { cache.takeImage(VK_FORMAT_R8_UNORM, 4, 4); }).parameter,
              "Internal Error: Host visible image cache uninitialized");
    EXPECT_EQ(catchError([&] { cache.init(&device(), 0); }).code, 16);
    // Measures what one such image occupies, since the driver decides the allocation size. The
    // limit below is written in multiples of it, and the assertion on a's size confirms that
    // takeImage makes images of the same size.
    auto probe = KPL::makeObject<CVkRImage>(
        createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 64, 64, false, false, false, true, false, true, true),
        &device());
    const uint64_t size = probe->get().size;
    cache.init(&device(), 2 * size);

    // The cache is empty, so these are three new images; together they need one and a half times
    // the limit.
    auto a = cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    auto b = cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    auto c = cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    EXPECT_TRUE(a->get().hostReadable);
    ASSERT_EQ(a->get().size, size);
    cache.returnImage(a);
    cache.returnImage(b);
    cache.returnImage(c);  // the least recently returned (a) goes
    EXPECT_EQ(cache.getCount(), 2u);
    EXPECT_EQ(cache.getTotalBytes(), 2 * size);
    // The image returned last is handed out first: c, then b. Nothing is left for the third
    // request, which gets a new image.
    EXPECT_EQ(cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64)->getSerial(), c->getSerial());
    EXPECT_EQ(cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64)->getSerial(), b->getSerial());
    EXPECT_NE(cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 64)->getSerial(), a->getSerial());
    // Images that have been taken no longer count towards the byte total.
    EXPECT_EQ(cache.getTotalBytes(), 0u);

    // Another size is another image; one larger than the limit is not kept.
    auto big = cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 256, 256);
    cache.returnImage(big);
    EXPECT_EQ(cache.getCount(), 0u);
    EXPECT_NE(cache.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 256, 256)->getSerial(), big->getSerial());
    EXPECT_EQ(catchError([&] { cache.returnImage(nullptr); }).code, 16);

    cache.returnImage(b);
    // Clearing empties the cache and also sets its limit to 0, so an image returned late is not
    // kept.
    cache.clear();
    EXPECT_EQ(cache.getCount(), 0u);
    cache.returnImage(c);  // the limit is 0 now
    EXPECT_EQ(cache.getCount(), 0u);
}

// --- Colorant name sets ------------------------------------------------------------------------

TEST(VulkanColorantNameSets, IndicesInInsertionOrderAndAHashInNameOrder) {
    CVkRColorantNameSet set;
    // The second "B" adds nothing and uses up no index, so the next new name gets 2, not 3.
    set.addNames(std::vector<KPL::KPLSysString>{"B", "A", "B"});
    EXPECT_EQ(set.indexOf("B"), 0);
    EXPECT_EQ(set.indexOf("A"), 1);
    EXPECT_EQ(set.indexOf("C"), -1);
    set.addName("C");
    EXPECT_EQ(set.indexOf("C"), 2);  // nextIndex was 2
    EXPECT_EQ(catchError([&] {
                  uint64_t k = 0;
                  set.addHashTo(k);
              }).parameter,
              "Internal Error: Attempted to query hash before object finalized");
    set.finalize();

    // The hash walks the names in order: A 1, B 0, C 2.
    uint64_t expected = 0;
    // The pairs are in name order, not index order, and each adds one byte of name and then four
    // bytes of index to the running hash.
    for (auto [name, index] : {std::pair<const char*, uint32_t>{"A", 1}, {"B", 0}, {"C", 2}}) {
        KPL::hashData64(name, 1, &expected);
        KPL::hashData64(&index, 4, &expected);
    }
    uint64_t key = 0;
    set.addHashTo(key);
    // addHashTo feeds the finished hash into the caller's key as a single value, so a key may
    // already hold other data when it is called.
    uint64_t fed = 0;
    KPL::hashValue64(expected, &fed);
    EXPECT_EQ(key, fed);

    // Once finalized the set is frozen: a late name would leave the stored hash out of step with
    // the contents.
    EXPECT_EQ(catchError([&] { set.addName("D"); }).parameter,
              "Internal Error: Attempted to add colorant name after object finalized");
    EXPECT_EQ(catchError([&] { set.finalize(); }).parameter, "Internal Error: Attempted to finalize twice");
    uint64_t again = 0;
    set.addHashTo(again);
    EXPECT_EQ(again, key);  // unchanged by the refused finalize
}

TEST(VulkanColorantNameSets, EqualContentsHashEquallyWhateverTheOrder) {
    // Each call builds and finalizes a new set and starts from a key of 0, so two results differ
    // only through the names and their indices.
    auto hashOf = [](std::vector<KPL::KPLSysString> names) {
        CVkRColorantNameSet set;
        set.addNames(names);
        set.finalize();
        uint64_t key = 0;
        set.addHashTo(key);
        return key;
    };
    const uint64_t empty = hashOf({});
    uint64_t zero = 0, fed = 0;
    KPL::hashValue64(zero, &fed);
    EXPECT_EQ(empty, fed);  // an empty set keeps hash 0
    // Same names with the same indices, added in different orders.
    EXPECT_EQ(hashOf({"Cyan", "Magenta", "Cyan"}), hashOf({"Cyan", "Magenta"}));
    // Same names, other indices.
    EXPECT_NE(hashOf({"Cyan", "Magenta"}), hashOf({"Magenta", "Cyan"}));
    // An empty name still counts.
    EXPECT_NE(hashOf({""}), empty);
    // Byte-wise order with prefixes first: "Ab" < "Abc" < "b" < "\xC3" (unsigned).
    CVkRColorantNameSet set;
    // Added in the reverse of the expected order. The byte 0xC3 is 195 when unsigned and follows
    // "b" at 98; compared as a signed char it would be -61 and come first.
    set.addNames(std::vector<KPL::KPLSysString>{"\xC3\xA9", "b", "Abc", "Ab"});
    std::vector<KPL::KPLSysString> order;
    for (const auto& [name, index] : set.getNames()) order.push_back(name);
    EXPECT_EQ(order, (std::vector<KPL::KPLSysString>{"Ab", "Abc", "b", "\xC3\xA9"}));
}

TEST(VulkanVertexStaging, ReservationsAreCheckedBeforeAllocating) {
    CVkRVertexStaging staging;
    // Layout 4 has 6 floats per vertex, so 10 vertices need 60 floats.
    staging.floatsPerVertex = kVkRVertexLayoutFloats[4];
    staging.vertexCount = 10;
    staging.indexCount = 30;
    staging.allocate();
    EXPECT_EQ(staging.vertices.size(), 60u);
    EXPECT_EQ(staging.indices.size(), 30u);
    // 6 times INT32_MAX no longer fits in 32 bits. The request must end in error 99, not in a
    // wrapped, too small allocation; the negative count below is refused in the same way.
    staging.vertexCount = INT32_MAX;
    EXPECT_EQ(catchError([&] { staging.allocate(); }).code, 99);
    staging.vertexCount = -1;
    EXPECT_EQ(catchError([&] { staging.allocate(); }).code, 99);
}

// --- Teardown -------------------------------------------------------------------------------

// Full caches on a device of their own are emptied in the renderer's order,
// and every object they held is destroyed before the device.
TEST(VulkanCacheTeardown, FullCachesEmptyBeforeTheirDevice) {
    // A device of its own, so the hooks count nothing from other tests and the test can destroy it
    // at the end.
    CVulkanDevice own;
    createVulkanDevice(gpu().instance, own, -1);
    // The hooks go in before any object is made, so that the counts below start from 0.
    DeviceHook<&CVulkanDeviceFunctions::destroyPipeline> destroyPipeline(own.functions);
    DeviceHook<&CVulkanDeviceFunctions::destroyImage> destroyImage(own.functions);
    DeviceHook<&CVulkanDeviceFunctions::destroyBuffer> destroyBuffer(own.functions);
    {
        CVkRShaderModuleMap modules;
        modules.setDevice(&own);
        CVkRObjectCaches caches;
        caches.applyLimits(readCacheLimits(own.deviceLocalBytes));
        auto images = CVkRReusableImages::create(&own, 2, 1, false);
        CVkRHostImageCache host;
        host.init(&own, 1 << 30);
        {
            auto sets = createDescriptorSets(own);
            auto holder = images->getAllocedImages(8, 8, 1);
            std::vector<CVulkanImage> records;
            // None of the five is released in between, so these are five different images; they
            // account for the 5 calls counted after images is cleared.
            for (uint32_t i = 0; i < 5; ++i) records.push_back(holder->getImage(VK_FORMAT_R8G8B8A8_UNORM, 0)->get());
            const std::vector<uint8_t> load(5, 0);
            auto renderPass = KPL::makeObject<CVkRRenderPass>(&own, createRenderPassFor(own, records, load, records));
            const CVkRAttachmentDescription a[1] = {{8, 8, VK_FORMAT_R8G8B8A8_UNORM}};
            // The set is stored in caches.pipelines as well as in this local, so the two pipelines
            // made from it outlive the inner block.
            auto set = getPipelineSet(caches.pipelines, {&own, &modules}, sets, 3, 1, 0, a);
            set->getPipeline(kVkRTransparentPipeline, 3, renderPass->get());
            set->getPipeline(kVkROpaquePipeline, 0, renderPass->get());
            // A new image is made and handed straight back, which leaves one image for host.clear
            // to destroy later.
            host.returnImage(host.takeImage(VK_FORMAT_R8G8B8A8_UNORM, 8, 8));
            const VkCommandPool pool = createCommandPool(own, false);
            const VkCommandBuffer cb = allocateCommandBuffer(own, pool);
            const float vertices[6] = {0, 0, 1, 0, 0, 1};
            const uint32_t indices[3] = {0, 1, 2};
            caches.vertexCache.putVertexBuffer(CVkRVertexBuffer::create(own, cb, vertices, indices));
            freeCommandBuffer(own, cb, pool);
            destroyCommandPool(own, pool);
        }
        // The locals of the inner block are gone, yet no pipeline has been destroyed, because the
        // cache still holds the set.
        EXPECT_EQ(destroyPipeline.calls(), 0);
        // Taken as a baseline: creating the vertex buffer may already have destroyed buffers used
        // for the upload. The cached one then adds 2, for its vertices and its indices.
        const int stagingBuffers = destroyBuffer.calls();
        // Shader modules may go before the pipelines made from them; Vulkan needs them only while
        // a pipeline is being created.
        modules.clear();
        caches.clearPipelines();
        EXPECT_EQ(destroyPipeline.calls(), 2);
        caches.clearVertexData();
        EXPECT_EQ(destroyBuffer.calls(), stagingBuffers + 2);
        // The holder ended with the inner block, so clearing drops the last reference to the
        // keeper and its images are destroyed.
        images->clear();
        images = nullptr;
        EXPECT_EQ(destroyImage.calls(), 5);
        host.clear();
        EXPECT_EQ(destroyImage.calls(), 6);
    }
    // The block above has ended, so the caches, images and modules have run their destructors
    // while the device still existed.
    destroyVulkanDevice(own);
}
