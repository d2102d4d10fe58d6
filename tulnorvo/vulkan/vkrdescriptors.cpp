/*
 * Hands out descriptor sets so that a repeated request for the same images, image layouts and
 * samplers gets the set already written for it. getDescriptorSet spells the request out as a row
 * of words, probes a hash table for it and, on a miss, allocates from the pool that poolFor picks
 * and enters the new set. Layouts sit in a map of their own and last as long as the object, while
 * reset drops sets and cache entries together. The collection recycles whole objects: setDevice
 * must come before the first take, and an object coming back is reset before it is listed as free.
 */
#include "vkrdescriptors.h"

#include <algorithm>

#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {

constexpr const char* kNotInitialised = "Internal Error: Descriptor Sets not initialized";

// The set cache's key: the identity's words mixed in turn. It only spreads the
// entries (a lookup compares the identity in full), and it is cheap, because
// nearly every draw asks for a set.
uint64_t identityKey(const std::vector<uint64_t>& identity) noexcept {
    uint64_t key = 0;
    for (uint64_t word : identity) {
        key = (key ^ word) * 0xff51afd7ed558ccdull;
        // Multiplication carries differences upwards only, so the high half is folded back into
        // the low bits, which are the ones the slot mask keeps.
        key ^= key >> 32;
    }
    return key;
}

}  // namespace

CVkRDescriptorSets::CVkRDescriptorSets(const CVulkanDevice* device) noexcept : m_device(device) {}

CVkRDescriptorSets::~CVkRDescriptorSets() {
    m_device.destroyWith([&](const CVulkanDevice& device) {
        for (auto& entry : m_layouts) destroyDescriptorSetLayout(device, entry.second.layout);
        // Destroying a pool frees the sets allocated from it, so the cached sets need no walk of
        // their own.
        for (CPool& pool : m_pools) destroyDescriptorPool(device, &pool.pool);
    });
}

KPL::shared_ptr<CVkRDescriptorSets> createDescriptorSets(const CVulkanDevice& device) {
    KPL::shared_ptr<CVkRDescriptorSets> sets = KPL::makeObject<CVkRDescriptorSets>(&device);
    sets->m_pools.push_back(CVkRDescriptorSets::CPool{createDescriptorPool(device)});
    return sets;
}

VkDescriptorSetLayout CVkRDescriptorSets::getLayout(uint32_t inputAttachments, uint32_t sampledImages) {
    const CVulkanDevice* device = m_device.get();
    if (!device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);
    uint64_t key = 0;
    KPL::hashValue64(inputAttachments, &key);
    KPL::hashValue64(sampledImages, &key);

    KPL::CKPLLock lock(m_lock);
    // Different pairs of counts may share a key, so the counts themselves decide.
    for (auto [it, end] = m_layouts.equal_range(key); it != end; ++it) {
        if (it->second.inputAttachments == inputAttachments && it->second.sampledImages == sampledImages) {
            if (!it->second.layout)
                throwVornInternalError("Internal Error: Null layout stored in layouts cache", kVkRDescriptorsPlace);
            return it->second.layout;
        }
    }
    // Made with the lock still held, so two callers asking for the same new pair cannot both
    // create a layout.
    VkDescriptorSetLayout layout = createDescriptorSetLayout(*device, inputAttachments, sampledImages);
    m_layouts.emplace(key, CLayoutEntry{inputAttachments, sampledImages, layout});
    return layout;
}

VkDescriptorSet CVkRDescriptorSets::getDescriptorSet(std::span<const CVulkanImage> inputAttachments,
                                                     std::span<const CVulkanSampledImage> sampledImages,
                                                     VkDescriptorSetLayout layout) {
    if (!layout) throwVornBadArguments(kVkRDescriptorsPlace);
    const CVulkanDevice* device = m_device.get();
    if (!device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);

    KPL::CKPLLock lock(m_lock);
    // A member, so its storage is reused from call to call; it may be touched only under m_lock.
    std::vector<uint64_t>& identity = m_request;
    identity.clear();
    // The counts keep requests of equal length apart: four attachments alone and one attachment
    // with one sampled image both come to six words (2 + 4 and 2 + 1 + 3).
    identity.push_back(inputAttachments.size());
    identity.push_back(sampledImages.size());
    for (const CVulkanImage& image : inputAttachments) identity.push_back(image.serial);
    for (const CVulkanSampledImage& sampled : sampledImages) {
        identity.push_back(sampled.image.serial);
        identity.push_back(uint64_t(sampled.layout));
        identity.push_back(reinterpret_cast<uint64_t>(sampled.sampler));
    }
    const uint64_t key = identityKey(identity);
    const size_t mask = m_setSlots.size() - 1;
    size_t slot = m_setSlots.empty() ? 0 : size_t(key) & mask;
    // A free slot ends the probe, and the table is at most half full, so there is one to find. On
    // a miss, slot is left at the place for the new entry.
    for (; !m_setSlots.empty() && m_setSlots[slot]; slot = (slot + 1) & mask) {
        const CSetEntry& entry = m_sets[m_setSlots[slot] - 1];
        if (entry.key == key && entry.length == identity.size() &&
            std::equal(identity.begin(), identity.end(), m_identities.begin() + ptrdiff_t(entry.offset))) {
            if (!entry.set)
                throwVornInternalError("Internal Error: Null descriptor set stored in set cache",
                                       kVkRDescriptorsPlace);
            return entry.set;
        }
    }
    const uint32_t attachments = uint32_t(inputAttachments.size()), samplers = uint32_t(sampledImages.size());
    CPool& pool = poolFor(*device, attachments, samplers);
    VkDescriptorSet set = allocateDescriptorSet(*device, pool.pool, inputAttachments, sampledImages, layout);
    // Counted only after the allocation has succeeded, so an exception there leaves the pool's
    // counts as they were.
    ++pool.sets;
    pool.inputAttachments += attachments;
    pool.sampledImages += samplers;
    const size_t offset = m_identities.size();
    m_identities.insert(m_identities.end(), identity.begin(), identity.end());
    m_sets.push_back(CSetEntry{key, offset, identity.size(), set});
    // The first set makes 64 slots; 32 sets still fit (64 > 64 is false), and the 33rd grows the
    // table to 128. Sizes stay powers of two, as the masks require.
    if (2 * m_sets.size() > m_setSlots.size()) {
        // Twice the room, every entry entered again.
        std::vector<uint32_t> slots(std::max<size_t>(64, 2 * m_setSlots.size()), 0);
        const size_t grown = slots.size() - 1;
        for (size_t i = 0; i < m_sets.size(); ++i) {
            size_t at = size_t(m_sets[i].key) & grown;
            while (slots[at]) at = (at + 1) & grown;
            slots[at] = uint32_t(i + 1);
        }
        m_setSlots.swap(slots);
    } else {
        m_setSlots[slot] = uint32_t(m_sets.size());
    }
    return set;
}

CVkRDescriptorSets::CPool& CVkRDescriptorSets::poolFor(const CVulkanDevice& device, uint32_t inputAttachments,
                                                       uint32_t sampledImages) {
    // Allocating beyond a pool's counts is undefined in Vulkan 1.0, so what
    // each pool holds is counted here.
    if (inputAttachments > kVornDescriptorPoolDescriptors || sampledImages > kVornDescriptorPoolDescriptors)
        throwVornBadArguments(kVkRDescriptorsPlace);
    auto fits = [&](const CPool& p) {
        // The counts never pass their limits, so these unsigned subtractions cannot wrap.
        return p.sets < kVornDescriptorPoolSets &&
               kVornDescriptorPoolDescriptors - p.inputAttachments >= inputAttachments &&
               kVornDescriptorPoolDescriptors - p.sampledImages >= sampledImages;
    };
    while (m_currentPool < m_pools.size() && !fits(m_pools[m_currentPool])) ++m_currentPool;
    // The index only moves forward until reset, so a pool passed over for a large request is not
    // tried again for a smaller one.
    if (m_currentPool == m_pools.size()) {
        m_pools.reserve(m_pools.size() + 1);  // so that the new pool cannot be lost
        m_pools.push_back(CPool{createDescriptorPool(device)});
    }
    return m_pools[m_currentPool];
}

void CVkRDescriptorSets::reset() {
    const CVulkanDevice* device = m_device.get();
    if (!device) throwVornInternalError(kNotInitialised, kVkRDescriptorsPlace);
    KPL::CKPLLock lock(m_lock);
    // The cache goes first: whatever the driver says, the sets are no more.
    m_sets.clear();
    std::fill(m_setSlots.begin(), m_setSlots.end(), 0u);
    m_identities.clear();
    m_currentPool = 0;
    // A failure is only noted here, so that the remaining pools are still reset before the error
    // is raised.
    bool failed = false;
    for (CPool& pool : m_pools) {
        const VkResult result = vkFn(device->functions.resetDescriptorPool)(device->device, pool.pool, 0);
        pool.sets = pool.inputAttachments = pool.sampledImages = 0;
        failed = failed || result != VK_SUCCESS;
    }
    if (failed) throwVornInternalError("Internal Error: Could not reset descriptors", kVkRDescriptorsPlace);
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
    // If the reset throws, the object is not put on the free list.
    sets->reset();
    m_free.push_back(sets);
}

void CVkRDescriptorSetCollection::clear() {
    std::vector<KPL::shared_ptr<CVkRDescriptorSets>> sets;
    {
        KPL::CKPLLock lock(m_lock);
        // Swapped out under the lock; the objects are released when the local vector goes, after
        // the lock has been given up.
        sets.swap(m_free);
    }
}

}  // namespace TulnOrvo
