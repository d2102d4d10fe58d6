// The descriptor-set cache: what makes two requests the same set, and pools
// that never hold more than they were made for.
#include <gtest/gtest.h>

#include <map>

#include "vkrdescriptors.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;
using VornTest::device;
using VornTest::DeviceHook;

namespace {

// An image that can be an input attachment and be sampled. Requests below give
// copies of it new serials, which makes them other images for the cache.
struct CDescriptorImages {
    CVulkanImage image = createVulkanImage(device(), VK_FORMAT_R8G8B8A8_UNORM, 4, 4, true, true, false, true, true,
                                           false, false);
    VkSampler linear = createSampler(device(), true);
    VkSampler nearest = createSampler(device(), false);

    ~CDescriptorImages() {
        device().functions.destroySampler(device().device, linear, nullptr);
        device().functions.destroySampler(device().device, nearest, nullptr);
        destroyVulkanImage(device(), image);
    }
    CVulkanImage another() const {
        CVulkanImage copy = image;
        copy.serial = nextVulkanSerial();
        return copy;
    }
};

}  // namespace

TEST(VulkanDescriptorSets, OnlyRequestsOfTheSameLayoutAndSamplingShareASet) {
    CDescriptorImages images;
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(device());
    const VkDescriptorSetLayout oneAttachment = sets->getLayout(1, 0);
    const VkDescriptorSetLayout oneSampler = sets->getLayout(0, 1);

    // One image as an input attachment and as a sampled image: two sets of two
    // layouts, whichever comes first (their keys fall on either side).
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const CVulkanImage image = images.another();
        const CVulkanSampledImage sampled[] = {{image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear}};
        VkDescriptorSet asAttachment = VK_NULL_HANDLE, asSampled = VK_NULL_HANDLE;
        if (i % 2) {
            asAttachment = sets->getDescriptorSet({&image, 1}, {}, oneAttachment);
            asSampled = sets->getDescriptorSet({}, sampled, oneSampler);
        } else {
            asSampled = sets->getDescriptorSet({}, sampled, oneSampler);
            asAttachment = sets->getDescriptorSet({&image, 1}, {}, oneAttachment);
        }
        EXPECT_NE(asAttachment, asSampled);
        EXPECT_EQ(sets->getDescriptorSet({&image, 1}, {}, oneAttachment), asAttachment);
        EXPECT_EQ(sets->getDescriptorSet({}, sampled, oneSampler), asSampled);
    }

    // The sampler and the layout at sampling time are part of what is written.
    const CVulkanImage image = images.another();
    const CVulkanSampledImage linear[] = {{image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear}};
    const CVulkanSampledImage nearest[] = {{image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.nearest}};
    const CVulkanSampledImage general[] = {{image, VK_IMAGE_LAYOUT_GENERAL, images.linear}};
    const VkDescriptorSet set = sets->getDescriptorSet({}, linear, oneSampler);
    EXPECT_NE(sets->getDescriptorSet({}, nearest, oneSampler), set);
    EXPECT_NE(sets->getDescriptorSet({}, general, oneSampler), set);
    EXPECT_EQ(sets->getDescriptorSet({}, linear, oneSampler), set);

    // Two attachments and a sampler against one attachment and two samplers.
    const CVulkanImage a = images.another(), b = images.another();
    const CVulkanImage ab[] = {a, b};
    const CVulkanSampledImage bSampled[] = {{b, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear}};
    const CVulkanSampledImage abSampled[] = {{a, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear},
                                             {b, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear}};
    const CVulkanSampledImage aSampled[] = {{a, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, images.linear}};
    const VkDescriptorSet twoOne = sets->getDescriptorSet(ab, bSampled, sets->getLayout(2, 1));
    const VkDescriptorSet oneTwo = sets->getDescriptorSet({&a, 1}, abSampled, sets->getLayout(1, 2));
    EXPECT_NE(twoOne, oneTwo);
    EXPECT_NE(sets->getDescriptorSet(ab, aSampled, sets->getLayout(2, 1)), twoOne);
}

namespace {

// What the descriptor pools made while it lives hold, as the driver was asked:
// sets and descriptors of each type per pool, against the pool's own counts.
class CPoolAccount {
public:
    CPoolAccount() : m_createPool(device().functions), m_resetPool(device().functions),
                     m_createLayout(device().functions), m_allocate(device().functions) {
        m_createPool.handle([this](VkDevice d, const VkDescriptorPoolCreateInfo* info, const VkAllocationCallbacks* a,
                                   VkDescriptorPool* out) {
            const VkResult result = m_createPool.real()(d, info, a, out);
            CCounts& limits = m_pools[*out].limits;
            limits.sets = info->maxSets;
            for (uint32_t i = 0; i < info->poolSizeCount; ++i)
                limits.descriptors[info->pPoolSizes[i].type] += info->pPoolSizes[i].descriptorCount;
            return result;
        });
        m_resetPool.handle([this](VkDevice d, VkDescriptorPool pool, VkDescriptorPoolResetFlags flags) {
            m_pools[pool].used = CCounts();
            return m_resetPool.real()(d, pool, flags);
        });
        m_createLayout.handle([this](VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
                                     const VkAllocationCallbacks* a, VkDescriptorSetLayout* out) {
            const VkResult result = m_createLayout.real()(d, info, a, out);
            CCounts& needs = m_layouts[*out];
            for (uint32_t i = 0; i < info->bindingCount; ++i)
                needs.descriptors[info->pBindings[i].descriptorType] += info->pBindings[i].descriptorCount;
            return result;
        });
        m_allocate.handle([this](VkDevice d, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out) {
            CPool& pool = m_pools[info->descriptorPool];
            for (uint32_t i = 0; i < info->descriptorSetCount; ++i) {
                ++pool.used.sets;
                for (const auto& [type, count] : m_layouts[info->pSetLayouts[i]].descriptors)
                    pool.used.descriptors[type] += count;
            }
            if (!pool.withinLimits()) ++m_overflows;
            return m_allocate.real()(d, info, out);
        });
    }

    size_t pools() const { return m_pools.size(); }
    // Allocations that took a pool past one of its counts.
    int overflows() const { return m_overflows; }

private:
    struct CCounts {
        uint64_t sets = 0;
        std::map<VkDescriptorType, uint64_t> descriptors;
    };
    struct CPool {
        CCounts limits, used;
        bool withinLimits() const {
            if (used.sets > limits.sets) return false;
            for (const auto& [type, count] : used.descriptors) {
                auto limit = limits.descriptors.find(type);
                if (count > (limit == limits.descriptors.end() ? 0 : limit->second)) return false;
            }
            return true;
        }
    };

    DeviceHook<&CVulkanDeviceFunctions::createDescriptorPool> m_createPool;
    DeviceHook<&CVulkanDeviceFunctions::resetDescriptorPool> m_resetPool;
    DeviceHook<&CVulkanDeviceFunctions::createDescriptorSetLayout> m_createLayout;
    DeviceHook<&CVulkanDeviceFunctions::allocateDescriptorSets> m_allocate;
    std::map<VkDescriptorPool, CPool> m_pools;
    std::map<VkDescriptorSetLayout, CCounts> m_layouts;
    int m_overflows = 0;
};

}  // namespace

TEST(VulkanDescriptorSets, AFullPoolIsFollowedByAnother) {
    CPoolAccount account;
    CDescriptorImages images;
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(device());
    const VkDescriptorSetLayout seven = sets->getLayout(7, 0);
    // A pool has room for 204800 input attachments: 29257 sets of seven.
    auto request = [&](int count) {
        for (int i = 0; i < count; ++i) {
            CVulkanImage attachments[7];
            for (CVulkanImage& a : attachments) a = images.another();
            sets->getDescriptorSet(attachments, {}, seven);
        }
    };
    request(29258);
    EXPECT_EQ(account.overflows(), 0);
    EXPECT_EQ(account.pools(), 2u);

    // After a reset the pools are filled again from the first.
    sets->reset();
    request(29258);
    EXPECT_EQ(account.overflows(), 0);
    EXPECT_EQ(account.pools(), 2u);
}

// The failures of the cache: counts and layouts checked before anything is
// made, and a refused pool reset that still forgets every set.
TEST(VulkanDescriptorSets, RefusedRequestsAndResetsFailWithTheirErrors) {
    CDescriptorImages images;
    KPL::shared_ptr<CVkRDescriptorSets> sets = createDescriptorSets(device());
    EXPECT_EQ(catchError([&] { sets->getLayout(0, 0); }).code, 16);

    auto unattached = KPL::makeObject<CVkRDescriptorSets>(nullptr);
    const CVulkanImage image = images.another();
    const VkDescriptorSetLayout layout = sets->getLayout(1, 0);
    EXPECT_EQ(catchError([&] { unattached->getDescriptorSet({&image, 1}, {}, layout); }).parameter,
              "Internal Error: Descriptor Sets not initialized");
    // A null layout is a bad argument before the missing device is seen.
    EXPECT_EQ(catchError([&] { unattached->getDescriptorSet({&image, 1}, {}, VK_NULL_HANDLE); }).code, 16);

    DeviceHook<&CVulkanDeviceFunctions::allocateDescriptorSets> allocate(device().functions);
    sets->getDescriptorSet({&image, 1}, {}, layout);
    {
        DeviceHook<&CVulkanDeviceFunctions::resetDescriptorPool> reset(device().functions);
        reset.handle([&](VkDevice d, VkDescriptorPool pool, VkDescriptorPoolResetFlags flags) {
            reset.real()(d, pool, flags);
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        });
        const auto caught = catchError([&] { sets->reset(); });
        EXPECT_EQ(caught.code, 99);
        EXPECT_EQ(caught.parameter, "Internal Error: Could not reset descriptors");
    }
    // The freed set is not handed out again: the same request allocates anew.
    EXPECT_EQ(allocate.calls(), 1);
    sets->getDescriptorSet({&image, 1}, {}, layout);
    EXPECT_EQ(allocate.calls(), 2);
}
