#include "vkrdescriptors.h"

#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {
constexpr const char* kNotInitialised = "Internal Error: Descriptor Sets not initialized";
}

CVkRDescriptorSets::CVkRDescriptorSets(const CVulkanDevice* device) noexcept : m_device(device) {}

CVkRDescriptorSets::~CVkRDescriptorSets() {
    if (!m_device) return;
    try {
        for (auto& entry : m_layouts) destroyDescriptorSetLayout(*m_device, entry.second.layout);
        destroyDescriptorPool(*m_device, &m_pool);
    } catch (...) {
    }
}

KPL::shared_ptr<CVkRDescriptorSets> createDescriptorSets(const CVulkanDevice& device) {
    KPL::shared_ptr<CVkRDescriptorSets> sets = KPL::makeObject<CVkRDescriptorSets>(&device);
    sets->m_pool = createDescriptorPool(device);
    return sets;
}

VkDescriptorSetLayout CVkRDescriptorSets::getLayout(uint32_t inputAttachments, uint32_t sampledImages) {
    if (!m_device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);
    uint64_t key = 0;
    KPL::hashValue64(inputAttachments, &key);
    KPL::hashValue64(sampledImages, &key);

    KPL::CKPLLock lock(m_lock);
    for (auto it = m_layouts.lower_bound(key); it != m_layouts.end(); ++it) {
        if (it->second.inputAttachments == inputAttachments && it->second.sampledImages == sampledImages) {
            if (!it->second.layout)
                throwVornInternalError("Internal Error: Null layout stored in layouts cache", kVkRDescriptorsPlace);
            return it->second.layout;
        }
    }
    VkDescriptorSetLayout layout = createDescriptorSetLayout(*m_device, inputAttachments, sampledImages);
    m_layouts.emplace(key, CLayoutEntry{inputAttachments, sampledImages, layout});
    return layout;
}

VkDescriptorSet CVkRDescriptorSets::getDescriptorSet(std::span<const CVulkanImage> inputAttachments,
                                                     std::span<const CVulkanSampledImage> sampledImages,
                                                     VkDescriptorSetLayout layout) {
    if (!layout) throwVornBadArguments(kVkRDescriptorsPlace);
    if (!m_device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);

    std::vector<uint64_t> images;
    images.reserve(inputAttachments.size() + sampledImages.size());
    uint64_t key = 0;
    for (const CVulkanImage& image : inputAttachments) {
        images.push_back(image.serial);
        KPL::hashValue64(image.serial, &key);
    }
    for (const CVulkanSampledImage& sampled : sampledImages) {
        images.push_back(sampled.image.serial);
        const uint64_t handle = reinterpret_cast<uint64_t>(sampled.image.image);
        KPL::hashValue64(handle, &key);
    }

    KPL::CKPLLock lock(m_lock);
    for (auto it = m_sets.lower_bound(key); it != m_sets.end(); ++it) {
        if (it->second.images == images) {
            if (!it->second.set)
                throwVornInternalError("Internal Error: Null descriptor set stored in set cache",
                                       kVkRDescriptorsPlace);
            return it->second.set;
        }
    }
    VkDescriptorSet set = allocateDescriptorSet(*m_device, m_pool, inputAttachments, sampledImages, layout);
    m_sets.emplace(key, CSetEntry{std::move(images), set});
    return set;
}

void CVkRDescriptorSets::reset() {
    if (!m_device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);
    KPL::CKPLLock lock(m_lock);
    const VkResult result = vkFn(m_device->functions.resetDescriptorPool)(m_device->device, m_pool, 0);
    if (result != VK_SUCCESS) throwVornInternalError("Internal Error: Could not reset descriptors", kVkRDescriptorsPlace);
    m_sets.clear();
}

// --- Collection -------------------------------------------------------------------------

KPL::shared_ptr<CVkRDescriptorSets> CVkRDescriptorSetCollection::takeDescriptorSets() {
    KPL::CKPLLock lock(m_lock);
    if (!m_device)
        throwVornInternalError("Internal Error: Descriptor set collection is not initialized", kVkRDescriptorsPlace);
    if (!m_free.empty()) {
        KPL::shared_ptr<CVkRDescriptorSets> sets = std::move(m_free.back());
        m_free.pop_back();
        return sets;
    }
    return createDescriptorSets(*m_device);
}

void CVkRDescriptorSetCollection::returnDescriptorSets(const KPL::shared_ptr<CVkRDescriptorSets>& sets) {
    if (!sets) throwVornBadArguments(kVkRDescriptorsPlace);
    KPL::CKPLLock lock(m_lock);
    sets->reset();
    m_free.push_back(sets);
}

void CVkRDescriptorSetCollection::clear() {
    std::vector<KPL::shared_ptr<CVkRDescriptorSets>> sets;
    {
        KPL::CKPLLock lock(m_lock);
        sets.swap(m_free);
    }
}

}  // namespace TulnOrvo
