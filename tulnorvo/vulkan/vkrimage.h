// Images that outlive tiles: the reusable image sets, one per tile size,
// anti-alias factor and parallel slot, from which a tile takes images by
// format and usage class; and the byte-limited cache of host-visible images
// into which finished tiles are copied for reading.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "kplcache.h"
#include "kplerror.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "vulkanrendertypes.h"

namespace TulnOrvo {

inline constexpr const char* kVkRImagePlace = "tulnorvo\\vulkan\\vkrimage";

// Usage classes: 0 to 3 at factor x the tile size (1 also sampled, 2 also a
// copy destination, 3 a copy source), 4 at the tile size as a copy source
// shared with the transfer queue. Every class is an input and colour attachment.
inline constexpr uint32_t kVkRImageUsageClasses = 5;

class CVkRReusableImages : public virtual KPL::IRCObject {
public:
    // One image set: every image it ever made, by usage class and format.
    class CImageKeeper : public virtual KPL::IRCObject {
    public:
        CImageKeeper(const CVulkanDevice* device, uint32_t width, uint32_t height, uint8_t factor,
                     bool transferSource) noexcept;
        ~CImageKeeper() override = default;
        CImageKeeper(const CImageKeeper&) = delete;
        CImageKeeper& operator=(const CImageKeeper&) = delete;

        // The first image of the class and format not in `taken`, or a new one.
        KPL::shared_ptr<CVkRImage> getImage(VkFormat format, uint32_t usageClass, const std::set<uint64_t>& taken);
        // Held by a tile while its work on this set runs on the GPU.
        KPL::CKPLCriticalSection& getUseLock() noexcept { return m_useLock; }
        const CVulkanDevice* getDevice() const noexcept { return m_device; }
        size_t getImageCount() const;
        // Holders alive on this set; a set without any is free for the next tile.
        uint32_t getHolderCount() const noexcept { return m_holders.load(std::memory_order_acquire); }
        void addHolder() noexcept { m_holders.fetch_add(1, std::memory_order_acq_rel); }
        void dropHolder() noexcept { m_holders.fetch_sub(1, std::memory_order_acq_rel); }

    private:
        const CVulkanDevice* m_device;
        uint32_t m_width, m_height;
        uint8_t m_factor;
        bool m_transferSource;
        mutable KPL::CKPLCriticalSection m_allocationLock;
        KPL::CKPLCriticalSection m_useLock;
        std::map<uint32_t, std::vector<KPL::shared_ptr<CVkRImage>>> m_images[kVkRImageUsageClasses];
        std::atomic<uint32_t> m_holders{0};
    };

    // One tile's hold on a keeper: the images it has taken and not given back.
    class CAllocedImages : public virtual KPL::IRCObject {
    public:
        explicit CAllocedImages(KPL::shared_ptr<CImageKeeper> keeper) noexcept : m_keeper(std::move(keeper)) {
            if (m_keeper) m_keeper->addHolder();
        }
        ~CAllocedImages() override {
            if (m_keeper) m_keeper->dropHolder();
        }
        CAllocedImages(const CAllocedImages&) = delete;
        CAllocedImages& operator=(const CAllocedImages&) = delete;

        KPL::shared_ptr<CVkRImage> getImage(VkFormat format, uint32_t usageClass);
        // Error 99 for an image this holder did not take.
        void releaseImage(const KPL::shared_ptr<CVkRImage>& image);
        KPL::CKPLCriticalSection& getUseLock();
        const KPL::shared_ptr<CImageKeeper>& getKeeper() const noexcept { return m_keeper; }

    private:
        KPL::shared_ptr<CImageKeeper> m_keeper;
        std::set<uint64_t> m_taken;
    };

    // Error 16 for zero sets or parallel sets.
    static KPL::shared_ptr<CVkRReusableImages> create(const CVulkanDevice* device, uint32_t sets, uint32_t parallelSets,
                                                      bool transferSource);
    CVkRReusableImages() = default;
    ~CVkRReusableImages() override = default;
    CVkRReusableImages(const CVkRReusableImages&) = delete;
    CVkRReusableImages& operator=(const CVkRReusableImages&) = delete;

    void init(const CVulkanDevice* device, uint32_t sets, uint32_t parallelSets, bool transferSource);
    // A holder of a keeper for the size and factor: the first slot whose
    // keeper no holder uses (made when missing), so that one thread at a time
    // keeps drawing into the same images; with every slot in use, consecutive
    // calls rotate over the slots.
    // `slots` above 0 limits the slots to the first that many.
    KPL::shared_ptr<CAllocedImages> getAllocedImages(uint32_t width, uint32_t height, uint8_t factor,
                                                     uint32_t slots = 0);
    // Releases the keepers (holders keep theirs alive).
    void clear() { m_keepers.clear(); }
    uint64_t getKeeperCount() const { return m_keepers.getCount(); }

private:
    const CVulkanDevice* m_device = nullptr;
    uint32_t m_parallelSets = 1;
    bool m_transferSource = false;
    KPL::CKPLCriticalSection m_lock;
    KPL::CKPLCache<KPL::shared_ptr<CImageKeeper>> m_keepers;
    std::atomic<uint64_t> m_nextSlot{0};
};

// Host-visible linear images for reading tiles back, most recently returned
// first, bounded by the sum of their allocation sizes.
class CVkRHostImageCache {
public:
    CVkRHostImageCache() = default;
    CVkRHostImageCache(const CVkRHostImageCache&) = delete;
    CVkRHostImageCache& operator=(const CVkRHostImageCache&) = delete;
    ~CVkRHostImageCache() { clear(); }

    // A limit of 0 is error 16.
    void init(const CVulkanDevice* device, uint64_t byteLimit);
    // A held image of that format and size, or a new one.
    KPL::shared_ptr<CVkRImage> takeImage(VkFormat format, uint32_t width, uint32_t height);
    // An image larger than the limit is dropped; the least recently returned
    // go while the total is above the limit.
    void returnImage(const KPL::shared_ptr<CVkRImage>& image);
    // Releases every image; the limit becomes 0, so nothing is kept afterwards.
    void clear();

    uint64_t getTotalBytes() const;
    uint64_t getCount() const;

private:
    const CVulkanDevice* m_device = nullptr;
    mutable KPL::CKPLCriticalSection m_lock;
    uint64_t m_total = 0;
    uint64_t m_limit = 0;
    std::list<KPL::shared_ptr<CVkRImage>> m_images;
    uint64_t m_count = 0;
};

// A GPU image that may still be uploading, shared by a 64-bit key. The ready
// event is a latch: the uploader releases it once; every waiter takes one
// count and gives it back, so it stays released for later waiters. Once
// released the image never changes: it is there, or the upload failed and
// the failure is kept for every waiter.
class CVkRUploadedImage : public virtual KPL::IRCObject {
public:
    // Error 99 "Internal Error: Event creation failed".
    static KPL::shared_ptr<CVkRUploadedImage> create(const KPL::shared_ptr<CVkRImage>& image);
    CVkRUploadedImage() = default;
    ~CVkRUploadedImage() override;
    CVkRUploadedImage(const CVkRUploadedImage&) = delete;
    CVkRUploadedImage& operator=(const CVkRUploadedImage&) = delete;

    // Waits without time-out; raises the upload's failure, or error 99
    // "Internal Error: Image is ready but there is no image".
    KPL::shared_ptr<CVkRImage> waitForImage();
    // Before signalReady only (the uploader's thread).
    void setImage(const KPL::shared_ptr<CVkRImage>& image) { m_image = image; }
    // Releases the event; then error 99 "Internal Error: Signalling ready
    // when no image is present" when no image was set.
    void signalReady();
    // Keeps the failure for the waiters and releases the event; never throws.
    void signalFailed(const KPL::CKPLError& error) noexcept;
    void signalFailed() noexcept;
    // A zero-time poll (error 99 "Internal Error: Could not perform a timed
    // wait on an event" when the wait fails); true once released.
    bool isReady();
    // The image's allocation size once ready (0 while pending or failed).
    uint64_t getMemorySize() const noexcept;

private:
    void init(const KPL::shared_ptr<CVkRImage>& image);

    KPLSemaphore m_event = nullptr;
    KPL::shared_ptr<CVkRImage> m_image;
    std::optional<KPL::CKPLError> m_failure;
};

}  // namespace TulnOrvo
