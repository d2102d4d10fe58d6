// Memory, buffers, images, recorded copies and barriers, command pools and
// command buffers, and submission.
#include <atomic>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "kplerror.h"
#include "vulkanif.h"

namespace TulnOrvo {

namespace {

// Turns Vulkan handles into buffer, image and submission objects whose half-built state is torn
// down when a call throws. Data normally goes from a host-visible staging buffer through a
// recorded copy into device-local memory, and back through a host-readable linear image that
// mapVulkanImage exposes. A command buffer is begun, filled by the record functions, ended and
// then submitted under the lock of the chosen queue, with a fence marking completion.
// CVulkanQueueHandover joins two such submissions, using a semaphore and ownership barriers when a
// separate transfer queue exists and a plain barrier when it does not. The record functions submit
// nothing themselves, so the layouts they name must match what earlier commands left behind.
std::atomic<uint64_t> g_serial{0};

// Mip level 0, one level, layer 0, one layer: the full extent of what createVulkanImage builds. An
// image with more levels or layers would be only partly covered by the barriers, clears and views
// that use this.
constexpr VkImageSubresourceRange kColourRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
// The field order differs from the range above: mip level 0, base layer 0, then a layer count of
// 1.
constexpr VkImageSubresourceLayers kColourLayers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};

// Fills a barrier for one image without recording it, so callers can batch several into one
// pipeline barrier. The image handle is borrowed and must stay alive until the commands have run.
VkImageMemoryBarrier imageBarrier(const CVulkanImage& image, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                                  VkImageLayout oldLayout, VkImageLayout newLayout) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = oldLayout;
    b.newLayout = newLayout;
    // Ignored on both sides means no change of queue family. recordOwnershipBarriers overwrites
    // these two fields for images that do change hands.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image.image;
    b.subresourceRange = kColourRange;
    return b;
}

// Records exactly one image barrier. The two zero counts stand for no global memory barriers and
// no buffer barriers.
void recordImageBarrier(const CVulkanDevice& device, VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStages,
                        VkPipelineStageFlags dstStages, VkDependencyFlags flags, const VkImageMemoryBarrier& barrier) {
    vkFn(device.functions.cmdPipelineBarrier)(commandBuffer, srcStages, dstStages, flags, 0, nullptr, 0, nullptr, 1,
                                              &barrier);
}

// Falls back to the graphics queue when there is no transfer queue, so a request for the transfer
// queue is a preference. Pool creation and submission both choose through here, which keeps a
// pool's family and the submitting queue in step as long as both get the same flag.
const CVulkanDeviceQueue& queueFor(const CVulkanDevice& device, bool useTransferQueue) {
    return useTransferQueue && device.hasTransferQueue() ? device.transferQueue : device.graphicsQueue;
}

}  // namespace

// Returns the value before the increment, so the first serial is 0. Buffers and images draw from
// the same counter and therefore do not share a number. Relaxed order is enough because only the
// uniqueness of the number matters, not the order of other memory accesses around it.
uint64_t nextVulkanSerial() noexcept { return g_serial.fetch_add(1, std::memory_order_relaxed); }

// --- Memory types ----------------------------------------------------------------

namespace {

// The lowest type allowed by typeBits that has every required flag, or -1.
int64_t lowestMemoryType(const CVulkanDevice& device, uint32_t typeBits, VkMemoryPropertyFlags required) {
    // The result is a signed 64-bit value so that -1 cannot collide with any uint32_t index.
    VkPhysicalDeviceMemoryProperties memory{};
    vkFn(device.functions.getPhysicalDeviceMemoryProperties)(device.physicalDevice, &memory);
    // The second bound keeps the shift below within 32 bits even if the reported count were
    // larger.
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        // Bit i of typeBits stands for memory type i. With typeBits 6 (binary 110), types 1 and 2
        // are candidates; if only type 2 has all the required flags, the result is 2. The
        // comparison with required demands every flag, where a plain non-zero test would accept a
        // type that has just one of them.
        if ((typeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required) return i;
    }
    return -1;
}

}  // namespace

// The throwing form of the search, for callers that have no fallback. createVulkanImage uses
// lowestMemoryType directly where it can settle for fewer flags.
uint32_t findVulkanMemoryType(const CVulkanDevice& device, uint32_t typeBits, VkMemoryPropertyFlags required) {
    const int64_t type = lowestMemoryType(device, typeBits, required);
    if (type < 0) throwVornInternalError("Internal Error: No Vulkan memory type has the required properties");
    return uint32_t(type);
}

namespace {

// Allocates memory for the given requirements; returns the property flags of the type used.
VkMemoryPropertyFlags allocateMemory(const CVulkanDevice& device, const VkMemoryRequirements& requirements,
                                     VkMemoryPropertyFlags required, VkDeviceMemory& memory) {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = findVulkanMemoryType(device, requirements.memoryTypeBits, required);
    // The handle is written straight into the caller's object, so the caller's cleanup can free it
    // if a later step throws.
    checkVulkanResult(vkFn(device.functions.allocateMemory)(device.device, &info, nullptr, &memory));
    VkPhysicalDeviceMemoryProperties properties{};
    device.functions.getPhysicalDeviceMemoryProperties(device.physicalDevice, &properties);
    // The type may carry more flags than were asked for. A request for host-visible memory may
    // land in coherent memory, for example, and callers use the returned flags to decide whether a
    // flush or an invalidation is needed.
    return properties.memoryTypes[info.memoryTypeIndex].propertyFlags;
}

// The whole of a mapped allocation: a range that meets the atom-size rules of
// flushes and invalidations whatever the allocation's size, as long as the
// mapping runs to the end of the allocation.
VkMappedMemoryRange wholeRange(VkDeviceMemory memory) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    return range;
}

}  // namespace

// Left to the driver's rasteriser threads, the first touch of every
// page is a read fault and then a copy-on-write fault, taken by many threads at
// once that contend for the same page-table locks. The contents are not changed.
void populateVulkanImageMemory(const CVulkanDevice& device, const CVulkanImage& image) {
    // Only for devices marked as CPU devices, where image memory is ordinary process memory. This
    // is an optimisation, so unsuitable images and failed mappings return without an error.
    if (!device.cpuDevice || !image.memory || !(image.memoryFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) return;
    VkMemoryRequirements requirements{};
    vkFn(device.functions.getImageMemoryRequirements)(device.device, image.image, &requirements);
    void* mapped = nullptr;
    // Vulkan allows one mapping of an allocation at a time, so the image must not be mapped
    // through mapVulkanImage while this runs.
    if (vkFn(device.functions.mapMemory)(device.device, image.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return;
    // Read once and kept for the life of the process. The masks below work because a page size is
    // a power of two.
    static const uintptr_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return uintptr_t(n > 0 ? n : 4096);
    }();
    // Only whole pages inside the allocation; a kernel without the advice skips it.
    const uintptr_t start = (uintptr_t(mapped) + page - 1) & ~(page - 1);
    // The start is rounded up and the end down. With 4096-byte pages, a mapping at 0x10100 of
    // 0x3000 bytes gives start 0x11000 and end 0x13000, so two whole pages are populated and the
    // partial ones at either side are left alone.
    const uintptr_t end = (uintptr_t(mapped) + uintptr_t(requirements.size)) & ~(page - 1);
    // An allocation that contains no whole page gives end <= start and is skipped, which also
    // keeps the unsigned length from wrapping. The result of madvise is ignored because the pages
    // would otherwise just be faulted in on first use.
    if (mapped && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    vkFn(device.functions.unmapMemory)(device.device, image.memory);
}

// --- Buffers -------------------------------------------------------------------------

CVulkanBuffer createVulkanBuffer(const CVulkanDevice& device, VkBufferUsageFlags usage,
                                 VkMemoryPropertyFlags properties, uint64_t size, const void* data) {
    // Vulkan does not permit buffers of size zero, so this is refused before anything is created.
    if (size == 0) throwVornBadArguments();
    // Lives outside the try block so that the handler can destroy whatever handles were filled in
    // before the failure.
    CVulkanBuffer buffer;
    try {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        checkVulkanResult(vkFn(device.functions.createBuffer)(device.device, &info, nullptr, &buffer.buffer));

        VkMemoryRequirements requirements{};
        vkFn(device.functions.getBufferMemoryRequirements)(device.device, buffer.buffer, &requirements);
        const VkMemoryPropertyFlags memoryFlags = allocateMemory(device, requirements, properties, buffer.memory);
        // This is the size the driver requires, which can exceed the size requested: 100 bytes may
        // be reported as 256. Copies must use the caller's own byte count, as the upload functions
        // do.
        buffer.size = requirements.size;
        buffer.serial = nextVulkanSerial();

        if (data) {
            // Non-coherent memory is flushed so that the device sees the data.
            const bool coherent = memoryFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            // A null pointer here means that no flush is needed. Both function pointers are
            // fetched before the mapping, so no lookup is left to do while the memory is mapped.
            const PFN_vkFlushMappedMemoryRanges flush =
                coherent ? nullptr : vkFn(device.functions.flushMappedMemoryRanges);
            const PFN_vkUnmapMemory unmap = vkFn(device.functions.unmapMemory);
            void* mapped = nullptr;
            checkVulkanResult(
                vkFn(device.functions.mapMemory)(device.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped));
            // Copies only the requested size, not the possibly larger allocation. Writing before
            // the buffer is bound is fine, since the contents belong to the memory and not to the
            // buffer.
            std::memcpy(mapped, data, size_t(size));
            const VkMappedMemoryRange range = wholeRange(buffer.memory);
            // The result is held back until the memory has been unmapped and only then checked, so
            // a failed flush does not leave the mapping open.
            const VkResult flushed = flush ? flush(device.device, 1, &range) : VK_SUCCESS;
            unmap(device.device, buffer.memory);
            checkVulkanResult(flushed);
        }
        checkVulkanResult(vkFn(device.functions.bindBufferMemory)(device.device, buffer.buffer, buffer.memory, 0));
    } catch (const KPL::IKPLError& e) {
        // Ordinary errors release the partial buffer before being passed on. For a panic no
        // further Vulkan calls are made and the handles are left as they are. The other handlers
        // here follow the same rule.
        if (!KPL::isPanic(e)) destroyVulkanBuffer(device, buffer);
        throw;
    }
    return buffer;
}

// The buffer goes before the memory it is bound to. Handles are tested and then nulled, so a
// partly built buffer is accepted and a second call does nothing. The GPU must have finished with
// the buffer; size and serial keep their old values.
void destroyVulkanBuffer(const CVulkanDevice& device, CVulkanBuffer& buffer) {
    if (buffer.buffer) vkFn(device.functions.destroyBuffer)(device.device, buffer.buffer, nullptr);
    buffer.buffer = VK_NULL_HANDLE;
    if (buffer.memory) vkFn(device.functions.freeMemory)(device.device, buffer.memory, nullptr);
    buffer.memory = VK_NULL_HANDLE;
}

// Either half may be empty, as in a pair whose upload failed midway.
void destroyVulkanBufferPair(const CVulkanDevice& device, CVulkanBufferPair& pair) {
    destroyVulkanBuffer(device, pair.vertexBuffer);
    destroyVulkanBuffer(device, pair.indexBuffer);
}

CVulkanBufferPair uploadVertexAndIndexBuffers(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                              std::span<const std::byte> vertices,
                                              std::span<const std::byte> indices) {
    // The command buffer must be free for recording: this function begins, ends and submits it
    // itself, once for each of the two parts.
    if (!commandBuffer || vertices.empty() || indices.empty()) throwVornBadArguments();
    CVulkanBufferPair pair;
    // One variable serves both passes. It is destroyed at the end of each pass, which nulls its
    // handles, so the handler does not free the first staging buffer again if the second pass
    // fails.
    CVulkanBuffer staging;
    try {
        struct Part {
            std::span<const std::byte> data;
            VkBufferUsageFlags usage;
            VkAccessFlags readAccess;
            CVulkanBuffer* target;
        } const parts[] = {
            {vertices, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
             VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT, &pair.vertexBuffer},
            {indices, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT, VK_ACCESS_INDEX_READ_BIT,
             &pair.indexBuffer},
        };
        for (const Part& part : parts) {
            // Rounds down to a multiple of four: 10 bytes become 8 and the last two are not
            // copied. A part of 1 to 3 bytes becomes 0, which createVulkanBuffer rejects as a bad
            // argument.
            const uint64_t n = part.data.size() & ~uint64_t(3);
            // Coherent memory is demanded here, so filling the staging buffer takes no flush.
            staging = createVulkanBuffer(device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, n,
                                         part.data.data());
            *part.target = createVulkanBuffer(device, part.usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, n, nullptr);
            // The second pass begins a command buffer that has already been recorded and executed.
            // That implicit reset is allowed only for pools with the reset flag, which
            // createCommandPool sets.
            beginCommandBuffer(device, commandBuffer);
            VkBufferCopy region{0, 0, n};
            vkFn(device.functions.cmdCopyBuffer)(commandBuffer, staging.buffer, part.target->buffer, 1, &region);
            // Later draws on this queue read the copy at the vertex input stage.
            VkMemoryBarrier barrier{};
            // A global memory barrier suffices, since no layout or queue family changes. It also
            // covers draws in later submissions to the same queue.
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = part.readAccess;
            vkFn(device.functions.cmdPipelineBarrier)(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                      VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1, &barrier, 0, nullptr,
                                                      0, nullptr);
            endCommandBuffer(device, commandBuffer);
            // Runs on the graphics queue. The wait is what permits destroying the staging buffer
            // next and recording the same command buffer again.
            submitAndWait(device, commandBuffer, false);
            destroyVulkanBuffer(device, staging);
        }
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) {
            destroyVulkanBuffer(device, staging);
            destroyVulkanBufferPair(device, pair);
        }
        throw;
    }
    // The caller now owns both buffers and releases them with destroyVulkanBufferPair.
    return pair;
}

std::vector<CVulkanBufferPair> uploadVertexAndIndexBufferSets(const CVulkanDevice& device,
                                                              VkCommandBuffer commandBuffer,
                                                              std::span<const CVulkanVertexUpload> parts) {
    // Does the work of uploadVertexAndIndexBuffers for many parts with one staging buffer, one
    // submission and one wait. The command buffer must likewise be free for recording.
    if (!commandBuffer || parts.empty()) throwVornBadArguments();
    uint64_t total = 0;
    for (const CVulkanVertexUpload& part : parts) {
        // Anything below four bytes would round down to an empty copy. All parts are checked
        // before the first Vulkan object is created, so one bad part rejects the whole set with
        // nothing to undo.
        if (part.vertices.size() < 4 || part.indices.size() < 4) throwVornBadArguments();
        // Adds up the rounded sizes, exactly as the two loops below advance. Parts of 10 vertex
        // bytes and 6 index bytes count as 8 + 4 = 12, so the next part starts at offset 12.
        total += (part.vertices.size() & ~uint64_t(3)) + (part.indices.size() & ~uint64_t(3));
    }
    std::vector<CVulkanBufferPair> pairs;
    // Takes the storage before any Vulkan object exists. The emplace_back calls below then need no
    // allocation, whose failure the handler for KPL errors is not written to catch.
    pairs.reserve(parts.size());
    CVulkanBuffer staging;
    try {
        staging = createVulkanBuffer(device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, total,
                                     nullptr);
        void* mapped = nullptr;
        // Mapping just the used bytes is enough, because the memory is coherent and needs no flush
        // range that runs to the end of the allocation.
        checkVulkanResult(vkFn(device.functions.mapMemory)(device.device, staging.memory, 0, total, 0, &mapped));
        uint64_t at = 0;
        for (const CVulkanVertexUpload& part : parts)
            for (std::span<const std::byte> data : {part.vertices, part.indices}) {
                const uint64_t n = data.size() & ~uint64_t(3);
                // Packs the data as vertices then indices, part after part, without gaps. Offsets
                // stay multiples of four because every length is one.
                std::memcpy(static_cast<std::byte*>(mapped) + at, data.data(), n);
                at += n;
            }
        vkFn(device.functions.unmapMemory)(device.device, staging.memory);
        beginCommandBuffer(device, commandBuffer);
        // The second walk must visit the parts in the same order and with the same rounding as the
        // first, since the offsets are recomputed and not stored.
        at = 0;
        for (const CVulkanVertexUpload& part : parts) {
            // The pair enters the vector before its buffers exist, so the handler also finds a
            // pair of which only the vertex buffer was created.
            pairs.emplace_back();
            CVulkanBuffer* targets[2] = {&pairs.back().vertexBuffer, &pairs.back().indexBuffer};
            const VkBufferUsageFlags usages[2] = {VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT};
            const std::span<const std::byte> data[2] = {part.vertices, part.indices};
            for (int k = 0; k < 2; ++k) {
                const uint64_t n = data[k].size() & ~uint64_t(3);
                *targets[k] = createVulkanBuffer(device, usages[k], VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, n, nullptr);
                // The fields are source offset, destination offset and size: each target is filled
                // from its own start out of the shared staging buffer.
                VkBufferCopy region{at, 0, n};
                vkFn(device.functions.cmdCopyBuffer)(commandBuffer, staging.buffer, targets[k]->buffer, 1, &region);
                at += n;
            }
        }
        // Later draws on this queue read the copies at the vertex input stage.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // One barrier after all the copies covers both kinds of read, so none is needed per
        // buffer.
        barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_INDEX_READ_BIT;
        vkFn(device.functions.cmdPipelineBarrier)(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                  VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                                  nullptr);
        endCommandBuffer(device, commandBuffer);
        // No target is ready before this returns, and the staging buffer has to live until then.
        submitAndWait(device, commandBuffer, false);
        destroyVulkanBuffer(device, staging);
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) {
            destroyVulkanBuffer(device, staging);
            // Pairs already filled are dropped too: the caller gets either the complete set or an
            // exception.
            for (CVulkanBufferPair& pair : pairs) destroyVulkanBufferPair(device, pair);
        }
        throw;
    }
    return pairs;
}

// --- Images ------------------------------------------------------------------------

CVulkanImage createVulkanImage(const CVulkanDevice& device, VkFormat format, uint32_t width, uint32_t height,
                               bool inputAttachment, bool colourAttachment, bool transferSource,
                               bool transferDestination, bool sampled, bool hostReadable,
                               bool shareWithTransferQueue) {
    if (width == 0 || height == 0) throwVornBadArguments();
    CVulkanImage image;
    // Taken before creation, so a failed attempt uses up a number. Gaps in the sequence are
    // therefore normal.
    image.serial = nextVulkanSerial();
    image.format = format;
    image.width = width;
    image.height = height;
    image.hostReadable = hostReadable;
    try {
        VkImageUsageFlags usage = 0;
        if (inputAttachment) usage |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
        if (colourAttachment) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (transferSource) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (transferDestination) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (sampled) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;

        // Declared outside the branch below because info may keep a pointer to it until
        // createImage has been called.
        const uint32_t families[2] = {device.graphicsQueue.familyIndex, device.transferQueue.familyIndex};
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Linear tiling gives rows at a fixed pitch that the CPU can walk. Optimal tiling has a
        // layout private to the driver, which is why mapVulkanImage refuses such images.
        info.tiling = hostReadable ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        // The image starts with no defined contents or layout. It has to be moved to another
        // layout, for instance with transitionImageLayout, before the copies and clears in this
        // section can use it.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // Concurrent sharing needs two different families.
        if (shareWithTransferQueue && device.hasTransferQueue() && families[0] != families[1]) {
            info.sharingMode = VK_SHARING_MODE_CONCURRENT;
            info.queueFamilyIndexCount = 2;
            info.pQueueFamilyIndices = families;
            // Remembered because recordOwnershipBarriers must skip concurrent images. It stays
            // false when sharing was requested but there is no second family.
            image.sharedWithTransferQueue = true;
        } else {
            info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        }
        checkVulkanResult(vkFn(device.functions.createImage)(device.device, &info, nullptr, &image.image));

        VkMemoryRequirements requirements{};
        vkFn(device.functions.getImageMemoryRequirements)(device.device, image.image, &requirements);
        // The driver's requirement, including row padding and alignment, so it can exceed width
        // times height times pixel size.
        image.size = requirements.size;
        VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        if (hostReadable) {
            // Cached memory reads fast; without it any host-visible memory still reads back.
            wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            // Probes without throwing, so that a device lacking cached host-visible memory still
            // gets an image. Only the second choice can fail with an error, in allocateMemory.
            if (lowestMemoryType(device, requirements.memoryTypeBits, wanted) < 0)
                wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        }
        // The flags are kept for later decisions: mapVulkanImage checks for coherence and
        // populateVulkanImageMemory for host visibility.
        image.memoryFlags = allocateMemory(device, requirements, wanted, image.memory);
        // Must come before the view, which may be created only on an image that already has memory
        // bound.
        checkVulkanResult(vkFn(device.functions.bindImageMemory)(device.device, image.image, image.memory, 0));

        // Host-readable images are only copied into and mapped; a view needs an image usage.
        const VkImageUsageFlags viewed =
            VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        // An image used purely for transfers ends up with a null view, so callers must not expect
        // one from every image.
        if (!hostReadable && (usage & viewed)) {
            VkImageViewCreateInfo view{};
            view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view.image = image.image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format;
            view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                               VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
            view.subresourceRange = kColourRange;
            checkVulkanResult(vkFn(device.functions.createImageView)(device.device, &view, nullptr, &image.view));
        }
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) destroyVulkanImage(device, image);
        throw;
    }
    return image;
}

// Destroys in the reverse order of creation: the view refers to the image, and the image is bound
// to the memory. Resetting the whole object at the end also clears size, serial and flags, and
// makes a repeated call harmless. The GPU must no longer be using the image.
void destroyVulkanImage(const CVulkanDevice& device, CVulkanImage& image) {
    if (image.view) vkFn(device.functions.destroyImageView)(device.device, image.view, nullptr);
    image.view = VK_NULL_HANDLE;
    if (image.image) vkFn(device.functions.destroyImage)(device.device, image.image, nullptr);
    image.image = VK_NULL_HANDLE;
    if (image.memory) vkFn(device.functions.freeMemory)(device.device, image.memory, nullptr);
    image = CVulkanImage();
}

CVulkanMappedImage mapVulkanImage(const CVulkanDevice& device, const CVulkanImage& image) {
    // Only host-readable (linear) images can be read through a mapping.
    if (!image.image || !image.memory || !image.hostReadable) throwVornBadArguments();
    CVulkanMappedImage mapped;
    // Stores a copy of the description so that unmapVulkanImage can find the memory. The copy does
    // not own the handles: the original must outlive the mapping and is the one to destroy.
    mapped.image = image;
    VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    vkFn(device.functions.getImageSubresourceLayout)(device.device, image.image, &subresource, &layout);
    // Readers must step by this pitch and not by width times pixel size. A row of 100 four-byte
    // pixels holds 400 bytes, yet the pitch may be 512.
    mapped.rowPitch = layout.rowPitch;

    const bool coherent = image.memoryFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const PFN_vkInvalidateMappedMemoryRanges invalidate =
        coherent ? nullptr : vkFn(device.functions.invalidateMappedMemoryRanges);
    const PFN_vkUnmapMemory unmap = vkFn(device.functions.unmapMemory);
    void* data = nullptr;
    checkVulkanResult(vkFn(device.functions.mapMemory)(device.device, image.memory, 0, VK_WHOLE_SIZE, 0, &data));
    // Without coherence the CPU could read stale cache contents instead of what the GPU wrote. The
    // GPU work must already be complete, with barrierTransferForHostRead recorded after its copy.
    if (invalidate) {
        const VkMappedMemoryRange range = wholeRange(image.memory);
        const VkResult result = invalidate(device.device, 1, &range);
        if (result != VK_SUCCESS) {
            // The caller receives no object to unmap when this throws, so the mapping has to be
            // closed here.
            unmap(device.device, image.memory);
            throwVulkanResultError(result);
        }
    }
    // Points at the first pixel, which need not be at the start of the allocation. Unmapping goes
    // by the memory handle, so the shifted pointer does no harm.
    mapped.data = static_cast<unsigned char*>(data) + layout.offset;
    return mapped;
}

// Resetting the object makes a second call do nothing and drops the pointer, which is invalid once
// the memory is unmapped.
void unmapVulkanImage(const CVulkanDevice& device, CVulkanMappedImage& mapped) {
    if (mapped.data && mapped.image.memory) vkFn(device.functions.unmapMemory)(device.device, mapped.image.memory);
    mapped = CVulkanMappedImage();
}

// --- Recorded commands ------------------------------------------------------------------

void clearColourImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& image,
                      std::span<const uint32_t> colour) {
    // One to four components are accepted. Those not given stay zero, so a single value 5 clears
    // to (5, 0, 0, 0).
    if (colour.empty() || colour.size() > 4) throwVornBadArguments();
    VkClearColorValue value{};
    // The values are stored as raw bits and interpreted according to the image's format. For a
    // floating-point or normalised format the caller passes float bit patterns, such as 0x3F800000
    // for 1.0.
    for (size_t i = 0; i < colour.size(); ++i) value.uint32[i] = colour[i];
    // The image must be in the general layout when this command runs.
    vkFn(device.functions.cmdClearColorImage)(commandBuffer, image.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1,
                                              &kColourRange);
}

void copyBufferToImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, VkBuffer buffer,
                       const CVulkanImage& image) {
    // The zeroed row length and image height mean tightly packed rows starting at buffer offset 0.
    // A source 100 pixels wide with four bytes each must therefore have rows of exactly 400 bytes.
    VkBufferImageCopy region{};
    region.imageSubresource = kColourLayers;
    region.imageExtent = {image.width, image.height, 1};
    // Expects the image in the transfer-destination layout, unlike the other copy and clear here.
    // barrierUploadForShaderRead starts from that same layout.
    vkFn(device.functions.cmdCopyBufferToImage)(commandBuffer, buffer, image.image,
                                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

void copyImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& source,
               const CVulkanImage& destination, bool barrierFirst) {
    // A larger destination is allowed: the copy fills its top-left corner and leaves the rest
    // untouched. There is no scaling.
    if (destination.width < source.width || destination.height < source.height) throwVornBadArguments();
    // Pass true when earlier commands wrote the source and nothing has synchronised them yet. The
    // barrier covers the source alone; the destination's earlier uses are left to the caller.
    if (barrierFirst) {
        // All commands: the colour-attachment stage of the source's writes does
        // not exist on a transfer-only queue, whose command buffers copy too.
        recordImageBarrier(device, commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_DEPENDENCY_BY_REGION_BIT,
                           imageBarrier(source, VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                                        VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
    }
    VkImageCopy region{};
    region.srcSubresource = kColourLayers;
    region.dstSubresource = kColourLayers;
    region.extent = {source.width, source.height, 1};
    // Both images must be in the general layout, and the call does not change it.
    vkFn(device.functions.cmdCopyImage)(commandBuffer, source.image, VK_IMAGE_LAYOUT_GENERAL, destination.image,
                                        VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

void barrierColourAttachmentsForShaderRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                           std::span<const CVulkanImage> images) {
    // An empty span would give a barrier without effect, so nothing is recorded.
    if (images.empty()) return;
    std::vector<VkImageMemoryBarrier> barriers;
    barriers.reserve(images.size());
    for (const CVulkanImage& image : images)
        barriers.push_back(imageBarrier(image, VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                                        VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
    // One command carries all the barriers. It makes attachment writes visible to fragment shaders
    // while the images stay in the general layout, so shaders must read them through that layout.
    vkFn(device.functions.cmdPipelineBarrier)(commandBuffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT, 0,
                                              nullptr, 0, nullptr, uint32_t(barriers.size()), barriers.data());
}

void barrierUploadForShaderRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                const CVulkanImage& image) {
    // Goes after copyBufferToImage. It makes the copied pixels visible to sampling and also
    // changes the layout, after which another upload needs a transition back.
    recordImageBarrier(device, commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_DEPENDENCY_BY_REGION_BIT,
                       imageBarrier(image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
}

void barrierTransferForHostRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                const CVulkanImage& image) {
    // Waiting for a fence does not by itself make GPU writes visible to the CPU, so this is
    // recorded after the last copy into a host-readable image and before mapVulkanImage is used.
    recordImageBarrier(device, commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                       imageBarrier(image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                                    VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
}

void transitionImageLayout(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& image,
                           VkImageLayout oldLayout, VkImageLayout newLayout) {
    // An image moved to the read-only layout is sampled next, whatever it held
    // before; otherwise later copies may read or write what earlier copies wrote.
    const bool forSampling = newLayout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The source side covers transfer writes only; output from draws needs one of the other
    // barriers. Moving from the undefined to the transfer-destination layout, for example, orders
    // the image against transfers on both sides and discards its old contents.
    recordImageBarrier(device, commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       forSampling ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_DEPENDENCY_BY_REGION_BIT,
                       imageBarrier(image, VK_ACCESS_TRANSFER_WRITE_BIT,
                                    forSampling ? VK_ACCESS_SHADER_READ_BIT
                                                : VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                                    oldLayout, newLayout));
}

// --- Command pools and command buffers ------------------------------------------------

VkCommandPool createCommandPool(const CVulkanDevice& device, bool useTransferFamily) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets single command buffers be reset. Both resetCommandBuffer and beginning an already
    // recorded buffer again depend on it.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Buffers from this pool may be submitted only to queues of this family, so the flag given
    // here must match the useTransferQueue flag at submission.
    info.queueFamilyIndex = queueFor(device, useTransferFamily).familyIndex;
    VkCommandPool pool = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createCommandPool)(device.device, &info, nullptr, &pool));
    return pool;
}

void destroyCommandPool(const CVulkanDevice& device, VkCommandPool pool) {
    // Accepts a null pool, so cleanup code can call it unconditionally. Destroying a pool also
    // frees its command buffers, none of which may still be executing.
    if (!pool || !device.device) return;
    vkFn(device.functions.destroyCommandPool)(device.device, pool, nullptr);
}

VkCommandBuffer allocateCommandBuffer(const CVulkanDevice& device, VkCommandPool pool) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool;
    // Primary buffers can be submitted directly to a queue, which is what the submission functions
    // do.
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.allocateCommandBuffers)(device.device, &info, &commandBuffer));
    return commandBuffer;
}

void freeCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer, VkCommandPool pool) {
    // The pool must be the one the buffer was allocated from, and the buffer must not be
    // executing.
    if (!commandBuffer || !pool || !device.device) return;
    vkFn(device.functions.freeCommandBuffers)(device.device, pool, 1, &commandBuffer);
}

void resetCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer) {
    if (!commandBuffer) return;
    (void)vkFn(device.functions.resetCommandBuffer)(commandBuffer, 0);
}

void beginCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer) {
    if (!commandBuffer) throwVornBadArguments();
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Each recording is good for one submission; the buffer has to be begun again before it is
    // submitted another time.
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    checkVulkanResult(vkFn(device.functions.beginCommandBuffer)(commandBuffer, &info));
}

void endCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer) {
    if (!commandBuffer) throwVornBadArguments();
    // The record commands return no result, so errors during recording, such as running out of
    // memory, surface here.
    checkVulkanResult(vkFn(device.functions.endCommandBuffer)(commandBuffer));
}

// --- Submission ---------------------------------------------------------------------------

namespace {

// The fence starts unsignalled, so a wait on it cannot succeed before the submission it is given
// to has finished.
VkFence createFence(const CVulkanDevice& device) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    checkVulkanResult(vkFn(device.functions.createFence)(device.device, &info, nullptr, &fence));
    return fence;
}

void destroyFence(const CVulkanDevice& device, VkFence fence) noexcept {
    // Tests the function pointer itself and has no result to check, which fits its use inside
    // handlers that are about to rethrow.
    if (fence && device.functions.destroyFence) device.functions.destroyFence(device.device, fence, nullptr);
}

// Semaphores of one submission: waited for at the transfer stage, signalled at its end.
struct CSubmitSemaphores {
    // Null, the default, leaves the submission without a wait; the same holds for the signal
    // below.
    VkSemaphore wait = VK_NULL_HANDLE;
    VkSemaphore signal = VK_NULL_HANDLE;
};

// Submits one command buffer signalling the fence; the caller holds the queue's lock.
void submitLocked(const CVulkanDevice& device, const CVulkanDeviceQueue& queue, VkCommandBuffer commandBuffer,
                  VkFence fence, const CSubmitSemaphores& semaphores = {}) {
    // Only transfer work is held back until the semaphore is signalled. The variable is declared
    // at this level because the submit structure points to it until queueSubmit returns.
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    if (semaphores.wait) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &semaphores.wait;
        submit.pWaitDstStageMask = &waitStage;
    }
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    if (semaphores.signal) {
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &semaphores.signal;
    }
    checkVulkanResult(vkFn(device.functions.queueSubmit)(queue.queue, 1, &submit, fence));
}

// Creates a fence, submits and blocks until the work is done, then destroys the fence. On return
// the command buffer can be recorded again and its resources released.
void submitAndWait(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue,
                   const CSubmitSemaphores& semaphores) {
    if (!commandBuffer) throwVornBadArguments();
    VkFence fence = createFence(device);
    try {
        const CVulkanDeviceQueue& queue = queueFor(device, useTransferQueue);
        // Held until the GPU has finished: one-shot work on a queue never
        // overlaps another thread's submission to it.
        std::lock_guard<std::mutex> guard(queue.lock);
        submitLocked(device, queue, commandBuffer, fence, semaphores);
        // The timeout is effectively endless, so a submission whose semaphore is never signalled
        // would block here with the queue still locked.
        checkVulkanResult(vkFn(device.functions.waitForFences)(device.device, 1, &fence, VK_TRUE, UINT64_MAX));
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) destroyFence(device, fence);
        throw;
    }
    destroyFence(device, fence);
}

// The non-blocking form: the lock covers only the submission itself. The returned fence belongs to
// the caller, who passes it to waitForFence; until then the command buffer and everything it uses
// must stay alive.
VkFence submitCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue,
                            const CSubmitSemaphores& semaphores) {
    if (!commandBuffer) throwVornBadArguments();
    VkFence fence = createFence(device);
    try {
        const CVulkanDeviceQueue& queue = queueFor(device, useTransferQueue);
        std::lock_guard<std::mutex> guard(queue.lock);
        submitLocked(device, queue, commandBuffer, fence, semaphores);
    } catch (const KPL::IKPLError& e) {
        if (!KPL::isPanic(e)) destroyFence(device, fence);
        throw;
    }
    return fence;
}

}  // namespace

void submitAndWait(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue) {
    // The public form has no semaphores, so the work is ordered only by the queue it runs on.
    submitAndWait(device, commandBuffer, useTransferQueue, CSubmitSemaphores());
}

VkFence submitCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue) {
    return submitCommandBuffer(device, commandBuffer, useTransferQueue, CSubmitSemaphores());
}

// Waits for the work and consumes the fence. The handle is invalid afterwards even when this
// throws, so it must not be waited on or destroyed again.
void waitForFence(const CVulkanDevice& device, VkFence fence) {
    if (!fence) throwVornBadArguments();
    const VkResult result =
        vkFn(device.functions.waitForFences)(device.device, 1, &fence, VK_TRUE, UINT64_MAX);
    // Destroyed before the result is checked, so a failed wait does not leak it.
    destroyFence(device, fence);
    checkVulkanResult(result);
}

// --- Handing images from the graphics queue to the transfer queue -------------------------

namespace {

// What graphics work writes into an image that is read back: colour
// attachments, copies, blits and clears.
constexpr VkPipelineStageFlags kWritingStages =
    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// The access flags matching the stages above, one for each; a new kind of write needs an entry in
// both.
constexpr VkAccessFlags kWrites = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// One barrier per image that changes family; none when all are shared.
void recordOwnershipBarriers(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                             std::span<const CVulkanImage> images, VkPipelineStageFlags srcStages,
                             VkAccessFlags srcAccess, VkPipelineStageFlags dstStages, VkAccessFlags dstAccess) {
    // A transfer of ownership needs two matching barriers, one on each queue, with the same
    // families and layouts. release and acquire both go through here, so they agree as long as
    // they are given the same images.
    std::vector<VkImageMemoryBarrier> barriers;
    for (const CVulkanImage& image : images) {
        // Images created with concurrent sharing belong to both families at once and have no
        // ownership to move.
        if (image.sharedWithTransferQueue) continue;
        VkImageMemoryBarrier b = imageBarrier(image, srcAccess, dstAccess, VK_IMAGE_LAYOUT_GENERAL,
                                              VK_IMAGE_LAYOUT_GENERAL);
        // The direction is fixed from graphics to transfer. With families 0 and 1, both halves say
        // 0 to 1, even the one recorded on the transfer queue.
        b.srcQueueFamilyIndex = device.graphicsQueue.familyIndex;
        b.dstQueueFamilyIndex = device.transferQueue.familyIndex;
        barriers.push_back(b);
    }
    if (barriers.empty()) return;
    vkFn(device.functions.cmdPipelineBarrier)(commandBuffer, srcStages, dstStages, 0, 0, nullptr, 0, nullptr,
                                              uint32_t(barriers.size()), barriers.data());
}

}  // namespace

CVulkanQueueHandover::CVulkanQueueHandover(const CVulkanDevice& device) : m_device(device) {
    // Without a transfer queue the semaphore stays null, and the other methods use that null to
    // choose their single-queue path.
    if (!device.hasTransferQueue()) return;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    checkVulkanResult(vkFn(device.functions.createSemaphore)(device.device, &info, nullptr, &m_semaphore));
}

// The semaphore must not be in use by the GPU any more, which holds once submitTransferAndWait has
// returned for the last signal.
CVulkanQueueHandover::~CVulkanQueueHandover() {
    if (m_semaphore && m_device.functions.destroySemaphore)
        m_device.functions.destroySemaphore(m_device.device, m_semaphore, nullptr);
}

// Recorded at the end of the graphics commands, after the last write to the images and before
// submitGraphics. With a single queue there is nothing to release, and acquire does all the
// synchronising.
void CVulkanQueueHandover::release(VkCommandBuffer graphicsCommands, std::span<const CVulkanImage> images) const {
    if (!graphicsCommands) throwVornBadArguments();
    if (!m_semaphore) return;
    // The releasing half of each change of family; the semaphore makes the writes visible.
    recordOwnershipBarriers(m_device, graphicsCommands, images, kWritingStages, kWrites,
                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
}

// Submits the graphics commands so that the semaphore is signalled when they finish, and returns
// at once. The caller owns the fence. Each signal has to be consumed by submitTransferAndWait
// before the next call, because this kind of semaphore cannot be signalled twice in a row.
VkFence CVulkanQueueHandover::submitGraphics(VkCommandBuffer graphicsCommands) {
    CSubmitSemaphores semaphores;
    semaphores.signal = m_semaphore;
    const VkFence fence = submitCommandBuffer(m_device, graphicsCommands, false, semaphores);
    // Set only once the submission has succeeded; if it throws, no signal is on its way and the
    // flag stays as it was.
    m_signalling = true;
    return fence;
}

// Recorded at the start of the transfer commands, before they read the images, and given the same
// images as release.
void CVulkanQueueHandover::acquire(VkCommandBuffer transferCommands, std::span<const CVulkanImage> images) const {
    if (!transferCommands) throwVornBadArguments();
    if (m_semaphore) {
        // The acquiring half, after the semaphore's wait at the transfer stage.
        recordOwnershipBarriers(m_device, transferCommands, images, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        return;
    }
    // One queue: the graphics work came earlier in submission order.
    if (images.empty()) return;
    // Every image gets a barrier here, since the semaphore that would otherwise make the writes
    // visible does not exist. No family changes, so the queue family fields stay ignored.
    std::vector<VkImageMemoryBarrier> barriers;
    for (const CVulkanImage& image : images)
        barriers.push_back(
            imageBarrier(image, kWrites, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL));
    vkFn(m_device.functions.cmdPipelineBarrier)(transferCommands, kWritingStages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                                0, nullptr, 0, nullptr, uint32_t(barriers.size()), barriers.data());
}

void CVulkanQueueHandover::submitTransferAndWait(VkCommandBuffer transferCommands) {
    // Waiting for a semaphore that no submission will signal would block forever, so the wrong
    // order is turned into an error. Without a semaphore the order is not checked.
    if (m_semaphore && !m_signalling)
        throwVornInternalError("Internal Error: Transfer work submitted before the graphics work it reads");
    CSubmitSemaphores semaphores;
    semaphores.wait = m_semaphore;
    // With a null semaphore this is a plain submission that queueFor sends to the graphics queue.
    submitAndWait(m_device, transferCommands, true, semaphores);
    // The completed wait has returned the semaphore to its unsignalled state, so the same object
    // can serve the next round, starting again with release and submitGraphics.
    m_signalling = false;
}

}  // namespace TulnOrvo
