// Lookup tables of whole-image colour conversions: their geometry, their
// keys, and the upload that fills them.
#include "rendertestsupport.h"
#include "vkrcolour.h"
#include "vkrcolourconversion.h"
#include "vulkanrender.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// A table cache of its own on the shared renderer's device, with a pool borrowed per call.
struct CTables {
    // Each instance starts with an empty cache, so the tests can compare exact counts even though
    // the device is shared.
    KPL::shared_ptr<CVkRColourConversions> conversions =
        CVkRColourConversions::create(factory(), &renderer().getDevice());
    KPL::shared_ptr<CVkRColourIntercepts> intercepts = CVkRColourIntercepts::create(factory(), false, rgb());

    KPL::shared_ptr<CVkRImage> get(const KPL::shared_ptr<KPL::IDOMColorSpace>& source,
                                   const KPL::shared_ptr<KPL::IDOMColorSpace>& target, int32_t intent = 1,
                                   int32_t blackPoint = 0, bool naive = false) {
        CVkRCommandPools& pools = renderer().getCommandPools();
        KPL::shared_ptr<CVkRCommandPool> pool = pools.takeCommandPool();
        // The pool goes back when the scope ends, also when getLUT throws, as several tests make
        // it do. Otherwise each refused request would keep a pool from the shared renderer.
        struct CGiveBack {
            CVkRCommandPools& pools;
            KPL::shared_ptr<CVkRCommandPool> pool;
            ~CGiveBack() { pools.returnCommandPool(pool); }
        } giveBack{pools, pool};
        return conversions->getLUT(pool, source, target, *intercepts, intent, blackPoint, naive);
    }
};

}  // namespace

TEST(VornColourConversions, TablesAreSizedByTheSourceAndKeyedByWhatChangesThem) {
    CTables t;
    struct CCase {
        const char* what;
        KPL::shared_ptr<KPL::IDOMColorSpace> source;
        uint32_t width, height;
    };
    // The area equals the number of entries: 1089 * 33 = 33^3 for RGB and 400 * 400 = 20^4 for
    // CMYK. Only the source decides the size; the target is RGB throughout.
    for (const CCase& c : {CCase{"gray", gray(), 4096, 1}, CCase{"rgb", rgb(), 1089, 33},
                           CCase{"cmyk", cmyk(), 400, 400}}) {
        SCOPED_TRACE(c.what);
        KPL::shared_ptr<CVkRImage> lut = t.get(c.source, rgb());
        EXPECT_EQ(lut->get().width, c.width);
        EXPECT_EQ(lut->get().height, c.height);
        EXPECT_EQ(lut->get().format, VK_FORMAT_R32G32B32A32_SFLOAT);
        EXPECT_EQ(t.get(c.source, rgb()).get(), lut.get());  // a hit
    }
    // Six requests made three tables, so the repeated ones added nothing.
    EXPECT_EQ(t.conversions->getCachedCount(), 3u);

    KPL::shared_ptr<CVkRImage> relative = t.get(cmyk(), rgb(), 1, 0);
    // Only the intent differs here, and only the black point on the next line; each must lead to a
    // table of its own.
    EXPECT_NE(t.get(cmyk(), rgb(), 0, 0).get(), relative.get());
    EXPECT_NE(t.get(cmyk(), rgb(), 1, 1).get(), relative.get());
    // Naive tables ignore the intent and the black point.
    KPL::shared_ptr<CVkRImage> naive = t.get(cmyk(), rgb(), 1, 0, true);
    EXPECT_NE(naive.get(), relative.get());
    EXPECT_EQ(t.get(cmyk(), rgb(), 3, 2, true).get(), naive.get());
    // Device spaces are keyed by their intercepts.
    EXPECT_EQ(t.get(t.intercepts->getCMYKSpace(), t.intercepts->getRGBSpace()).get(), relative.get());

    // A null source and a null pool are both refused with code 16.
    EXPECT_EQ(caught([&] { t.get(nullptr, rgb()); }).code, 16);
    EXPECT_EQ(caught([&] { t.conversions->getLUT(nullptr, cmyk(), rgb(), *t.intercepts, 1, 0, false); }).code, 16);
}

TEST(VornColourConversions, AStagingBufferThatCannotBeMappedFailsAndCachesNothing) {
    CTables t;
    // The hook replaces an entry in the device's function table, which the renderer only hands out
    // as const.
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    {
        // The hook lives only inside this block, so the request after it maps memory for real.
        VornTest::DeviceHook<&CVulkanDeviceFunctions::mapMemory> map(device.functions);
        map.handle([](VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void**) {
            return VK_ERROR_MEMORY_MAP_FAILED;
        });
        const CCaught failed = caught([&] { t.get(gray(), rgb()); });
        EXPECT_EQ(failed.code, 99);
        EXPECT_EQ(failed.text, "Could not map GPU memory to local address");
        // One failed attempt ends the request; mapping is not tried again.
        EXPECT_EQ(map.calls(), 1);
    }
    // A table is counted only once it is complete. An entry left by the failed upload would be
    // returned as a hit to the next request.
    EXPECT_EQ(t.conversions->getCachedCount(), 0u);
    // The same request succeeds once the memory maps again.
    EXPECT_EQ(t.get(gray(), rgb())->get().width, 4096u);
    EXPECT_EQ(t.conversions->getCachedCount(), 1u);
}
