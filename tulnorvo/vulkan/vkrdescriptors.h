// Descriptor-set layouts and descriptor sets, cached per collection object and
// freed all at once by resetting its pool; and the collection of free objects.
// A pool is not thread-safe, so one object serves one tile at a time.
#pragma once

#include <map>
#include <vector>

#include "kpllock.h"
#include "kplrcobject.h"
#include "vulkanif.h"

namespace TulnOrvo {

inline constexpr const char* kVkRDescriptorsPlace = "tulnorvo\\vulkan\\vkrdescriptors";

class CVkRDescriptorSets : public virtual KPL::IRCObject {
public:
    explicit CVkRDescriptorSets(const CVulkanDevice* device) noexcept;
    ~CVkRDescriptorSets() override;
    CVkRDescriptorSets(const CVkRDescriptorSets&) = delete;
    CVkRDescriptorSets& operator=(const CVkRDescriptorSets&) = delete;

    // The layout for n input attachments and s samplers, made once per pair.
    VkDescriptorSetLayout getLayout(uint32_t inputAttachments, uint32_t sampledImages);
    // The written set for these images (the layout is for their counts); equal
    // requests give the same set until reset. Pools are opened as they fill.
    VkDescriptorSet getDescriptorSet(std::span<const CVulkanImage> inputAttachments,
                                     std::span<const CVulkanSampledImage> sampledImages,
                                     VkDescriptorSetLayout layout);
    // Frees every set (the layouts and the pools stay).
    void reset();

private:
    friend KPL::shared_ptr<CVkRDescriptorSets> createDescriptorSets(const CVulkanDevice& device);

    struct CLayoutEntry {
        uint32_t inputAttachments;
        uint32_t sampledImages;
        VkDescriptorSetLayout layout;
    };
    // A set's identity is all that it was written with: the counts of input
    // attachments and sampled images, the serial of every attachment, then the
    // serial, layout and sampler of every sampled image. The identities of the
    // cached sets lie one after another in m_identities.
    struct CSetEntry {
        uint64_t key;
        size_t offset;
        size_t length;
        VkDescriptorSet set;
    };
    // A pool and what its sets take of it; sets are never freed one by one.
    struct CPool {
        VkDescriptorPool pool = VK_NULL_HANDLE;
        uint32_t sets = 0;
        uint32_t inputAttachments = 0;
        uint32_t sampledImages = 0;
    };
    // A pool with room for one more set of these counts, opening one when all are full.
    CPool& poolFor(const CVulkanDevice& device, uint32_t inputAttachments, uint32_t sampledImages);

    CVulkanDeviceRef m_device;
    KPL::CKPLCriticalSection m_lock;
    std::vector<CPool> m_pools;
    size_t m_currentPool = 0;  // the pools before it are full
    std::multimap<uint64_t, CLayoutEntry> m_layouts;
    // The set cache: entries in the order they were made, found through an
    // open-addressed table of entry numbers plus one (0: free), at most half full.
    std::vector<CSetEntry> m_sets;
    std::vector<uint32_t> m_setSlots;
    std::vector<uint64_t> m_identities;
    std::vector<uint64_t> m_request;  // the identity being looked up
};

// A new collection object with its own pool.
KPL::shared_ptr<CVkRDescriptorSets> createDescriptorSets(const CVulkanDevice& device);

// Free descriptor-set objects, last in first out.
class CVkRDescriptorSetCollection {
public:
    CVkRDescriptorSetCollection() = default;
    CVkRDescriptorSetCollection(const CVkRDescriptorSetCollection&) = delete;
    CVkRDescriptorSetCollection& operator=(const CVkRDescriptorSetCollection&) = delete;

    void setDevice(const CVulkanDevice* device) noexcept { m_device = device; }
    KPL::shared_ptr<CVkRDescriptorSets> takeDescriptorSets();
    // Resets the sets and keeps them for the next taker.
    void returnDescriptorSets(const KPL::shared_ptr<CVkRDescriptorSets>& sets);
    // Releases the free objects (before the device goes).
    void clear();

private:
    const CVulkanDevice* m_device = nullptr;
    KPL::CKPLCriticalSection m_lock;
    std::vector<KPL::shared_ptr<CVkRDescriptorSets>> m_free;
};

}  // namespace TulnOrvo
