/*
 * Shares GPU images between threads in three ways. For render targets, getAllocedImages picks a
 * keeper by size, factor and slot and wraps it in a holder; the holder records the serials it has
 * out, while the keeper owns the images and creates missing ones. Host-visible images leave their
 * cache in takeImage and come back through returnImage, which trims the list to a byte limit. An
 * uploaded image is published through a semaphore: image or failure is stored first, then the
 * event is signalled, and waitForImage reads them after taking a count.
 */
#include "vkrimage.h"

#include <algorithm>

#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {
constexpr const char* kAllocedUninitialised = "Internal Error: Alloced images uninitialized";
constexpr const char* kKeeperUninitialised = "Internal Error: Reusable images keeper not initialized";
constexpr const char* kBadHostAccounting = "Internal Error: Bad visible image cache accounting logic";
}  // namespace

// --- Keepers ---------------------------------------------------------------------------

CVkRReusableImages::CImageKeeper::CImageKeeper(const CVulkanDevice* device, uint32_t width, uint32_t height,
                                               uint8_t factor, bool transferSource) noexcept
    : m_device(device), m_width(width), m_height(height), m_factor(factor), m_transferSource(transferSource) {}

// `taken` belongs to one holder, so two holders on the same keeper can be handed the same image;
// the keeper's use lock is what they share to keep their work apart. Images are tried in creation
// order, so a new holder making the same requests gets the same images again.
KPL::shared_ptr<CVkRImage> CVkRReusableImages::CImageKeeper::getImage(VkFormat format, uint32_t usageClass,
                                                                      const std::set<uint64_t>& taken) {
    if (usageClass >= kVkRImageUsageClasses) throwVornBadArguments(kVkRImagePlace);
    // Held through the creation below as well, since the reference into m_images is still used for
    // the push_back at the end.
    KPL::CKPLLock lock(m_allocationLock);
    std::vector<KPL::shared_ptr<CVkRImage>>& images = m_images[usageClass][uint32_t(format)];
    for (const KPL::shared_ptr<CVkRImage>& image : images) {
        if (!image) throwVornInternalError("Internal Error: Null image found in reusable image set", kVkRImagePlace);
        if (!taken.count(image->getSerial())) return image;
    }
    if (!m_device) throwVornInternalError(kKeeperUninitialised, kVkRImagePlace);
    const bool scaled = usageClass < 4;
    // Multiplied in 64 bits so that an oversized product is caught by the range check instead of
    // wrapping: a width of 256 at factor 4 gives 1024 for classes 0 to 3, while class 4 stays at
    // 256.
    const uint64_t width = scaled ? uint64_t(m_width) * m_factor : m_width;
    const uint64_t height = scaled ? uint64_t(m_height) * m_factor : m_height;
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) throwVornBadArguments(kVkRImagePlace);
    if (usageClass > 4)
        throwVornInternalError("Internal Error: Bad logic in image keeper allocation/retrieval", kVkRImagePlace);
    // Every class is an input and colour attachment; 1 is sampled, 2 a copy
    // destination, 3 and 4 copy sources, 4 shared with the transfer queue.
    const bool source = usageClass >= 3 || m_transferSource;
    CVulkanImage made = createVulkanImage(*m_device, format, uint32_t(width), uint32_t(height), true, true, source,
                                          usageClass == 2, usageClass == 1, false, usageClass == 4);
    KPL::shared_ptr<CVkRImage> image;
    try {
        image = KPL::makeObject<CVkRImage>(made, m_device);
        images.push_back(image);
    } catch (...) {
        // The raw image is destroyed here only while no CVkRImage has been made for it. If
        // push_back is what throws, the wrapper already holds the image, and destroying it here
        // too would release it twice.
        if (!image) destroyVulkanImage(*m_device, made);
        throw;
    }
    return image;
}

// Counts images that holders have out as well as idle ones, because a taken image stays in its
// keeper's list.
size_t CVkRReusableImages::CImageKeeper::getImageCount() const {
    KPL::CKPLLock lock(m_allocationLock);
    size_t n = 0;
    for (const auto& byFormat : m_images)
        for (const auto& [format, images] : byFormat) n += images.size();
    return n;
}

// --- Holders ---------------------------------------------------------------------------

KPL::shared_ptr<CVkRImage> CVkRReusableImages::CAllocedImages::getImage(VkFormat format, uint32_t usageClass) {
    if (!m_keeper) throwVornInternalError(kAllocedUninitialised, kVkRImagePlace);
    KPL::shared_ptr<CVkRImage> image = m_keeper->getImage(format, usageClass, m_taken);
    // Recording the serial makes the next request for the same format and class skip this image,
    // so one holder gets distinct images until it releases one.
    m_taken.insert(image->getSerial());
    return image;
}

// Only the serial is forgotten; the image itself stays with the keeper and may be returned by this
// holder's next getImage.
void CVkRReusableImages::CAllocedImages::releaseImage(const KPL::shared_ptr<CVkRImage>& image) {
    if (!image) throwVornBadArguments(kVkRImagePlace);
    if (!m_keeper) throwVornInternalError(kAllocedUninitialised, kVkRImagePlace);
    if (m_taken.erase(image->getSerial()) == 0)
        throwVornInternalError("Internal error: released image was not allocated", kVkRImagePlace);
}

// The lock lives in the keeper, so every holder of one keeper gets the same lock. The reference is
// valid only while the keeper is alive, which holding this object guarantees.
KPL::CKPLCriticalSection& CVkRReusableImages::CAllocedImages::getUseLock() {
    if (!m_keeper) throwVornInternalError(kAllocedUninitialised, kVkRImagePlace);
    if (!m_keeper->getDevice()) throwVornInternalError(kKeeperUninitialised, kVkRImagePlace);
    return m_keeper->getUseLock();
}

// --- The reusable images ---------------------------------------------------------------

KPL::shared_ptr<CVkRReusableImages> CVkRReusableImages::create(const CVulkanDevice* device, uint32_t sets,
                                                               uint32_t parallelSets, bool transferSource) {
    KPL::shared_ptr<CVkRReusableImages> images = KPL::makeObject<CVkRReusableImages>();
    images->init(device, sets, parallelSets, transferSource);
    return images;
}

void CVkRReusableImages::init(const CVulkanDevice* device, uint32_t sets, uint32_t parallelSets,
                              bool transferSource) {
    if (sets == 0 || parallelSets == 0) throwVornBadArguments(kVkRImagePlace);
    m_device = device;
    // Every keeper is put with cost 1, so this limit counts keepers over all sizes, factors and
    // slots together, not bytes.
    m_keepers.setCostLimit(sets);
    m_parallelSets = parallelSets;
    m_transferSource = transferSource;
    m_nextSlot = 0;
}

KPL::shared_ptr<CVkRReusableImages::CAllocedImages> CVkRReusableImages::getAllocedImages(uint32_t width,
                                                                                         uint32_t height,
                                                                                         uint8_t factor,
                                                                                         uint32_t slots) {
    // A zero factor would make images of no size.
    if (width == 0 || height == 0 || factor == 0) throwVornBadArguments(kVkRImagePlace);
    if (!m_device) throwVornInternalError("Internal Error: Resuable images not initialized", kVkRImagePlace);
    KPL::CKPLLock lock(m_lock);
    // The size part of the key is hashed once; keyOf continues from a copy of it, so each slot of
    // the same size and factor gets its own key.
    uint64_t sizeKey = 0;
    KPL::hashValue64(width, &sizeKey);
    KPL::hashValue64(height, &sizeKey);
    KPL::hashValue64(factor, &sizeKey);
    auto keyOf = [&](uint32_t slot) {
        uint64_t key = sizeKey;
        KPL::hashValue64(slot, &key);
        return key;
    };
    // A miss gives an empty reference, which the callers answer by making a keeper; an entry that
    // exists but is empty is an error.
    auto find = [&](uint64_t key) {
        KPL::shared_ptr<CImageKeeper> keeper;
        if (m_keepers.find(key, keeper) && !keeper)
            throwVornInternalError("Internal Error: Null reusable image set found in cache", kVkRImagePlace);
        return keeper;
    };
    auto make = [&](uint64_t key) {
        KPL::shared_ptr<CImageKeeper> keeper =
            KPL::makeObject<CImageKeeper>(m_device, width, height, factor, m_transferSource);
        m_keepers.put(key, keeper, 1);
        return keeper;
    };
    // Fresh render targets cost a page's worth of memory traffic each: a free
    // keeper is reused before another slot gets one. Holders are made under
    // this lock, so a count of 0 seen here stays 0 until the holder exists.
    const uint32_t parallel = slots > 0 && slots < m_parallelSets ? slots : m_parallelSets;
    KPL::shared_ptr<CImageKeeper> keeper;
    // Stops at the first slot that is missing or idle. If slot 0 is held and slot 1 has no keeper,
    // one is made for slot 1; if both are held, the loop ends without a keeper.
    for (uint32_t slot = 0; slot < parallel && !keeper; ++slot) {
        const uint64_t key = keyOf(slot);
        KPL::shared_ptr<CImageKeeper> found = find(key);
        if (!found)
            keeper = make(key);
        else if (found->getHolderCount() == 0)
            keeper = found;
    }
    if (!keeper) {
        // The counter is shared by all sizes, so with 2 slots, values 0, 1, 2 give slots 0, 1, 0.
        // The keeper chosen here already has a holder, and its images are shared with that holder.
        const uint64_t key = keyOf(uint32_t(m_nextSlot.fetch_add(1) % parallel));
        keeper = find(key);
        // clear() does not take m_lock, so a keeper seen in the loop may be gone by now.
        if (!keeper) keeper = make(key);
    }
    return KPL::makeObject<CAllocedImages>(keeper);
}

// --- The host-visible image cache ----------------------------------------------------------

void CVkRHostImageCache::init(const CVulkanDevice* device, uint64_t byteLimit) {
    if (byteLimit == 0) throwVornBadArguments(kVkRImagePlace);
    KPL::CKPLLock lock(m_lock);
    m_device = device;
    m_limit = byteLimit;
    m_total = 0;
}

// A cached image must match format, width and height exactly. It leaves the list and the byte
// total, so images in use do not count against the limit until returnImage brings them back.
KPL::shared_ptr<CVkRImage> CVkRHostImageCache::takeImage(VkFormat format, uint32_t width, uint32_t height) {
    const CVulkanDevice* device = nullptr;
    {
        KPL::CKPLLock lock(m_lock);
        for (auto it = m_images.begin(); it != m_images.end(); ++it) {
            if (!*it) throwVornInternalError("Internal Error: Null image found in visible image cache", kVkRImagePlace);
            const CVulkanImage& image = (*it)->get();
            if (image.format != format || image.width != width || image.height != height) continue;
            if (m_total < image.size || m_count == 0) throwVornInternalError(kBadHostAccounting, kVkRImagePlace);
            // The reference is copied before the erase, which destroys the list's own; `image`
            // points into that object, so its size is also subtracted first.
            KPL::shared_ptr<CVkRImage> found = *it;
            m_total -= image.size;
            --m_count;
            m_images.erase(it);
            return found;
        }
        device = m_device;
    }
    if (!device) throwVornInternalError("Internal Error: Host visible image cache uninitialized", kVkRImagePlace);
    // Created after the lock is left, so other threads can take and return images meanwhile.
    CVulkanImage made = createVulkanImage(*device, format, width, height, false, false, false, true, false, true, true);
    try {
        return KPL::makeObject<CVkRImage>(made, device);
    } catch (...) {
        destroyVulkanImage(*device, made);
        throw;
    }
}

void CVkRHostImageCache::returnImage(const KPL::shared_ptr<CVkRImage>& image) {
    if (!image) throwVornBadArguments(kVkRImagePlace);
    std::list<KPL::shared_ptr<CVkRImage>> dropped;  // released after the lock is left
    KPL::CKPLLock lock(m_lock);
    const uint64_t size = image->get().size;
    // Checked before insertion: an image that can never fit would otherwise push out all the
    // others before being dropped itself.
    if (size > m_limit) return;
    m_images.push_front(image);
    m_total += size;
    ++m_count;
    // Trims from the back, the longest unused. With a limit of 100 and 30 and 60 held, the 60
    // being older, returning 40 makes 130; dropping the 60 leaves 70. The new image alone fits the
    // limit, so it survives.
    while (m_total > m_limit) {
        if (m_count == 0 || m_images.empty() || m_total < m_images.back()->get().size)
            throwVornInternalError(kBadHostAccounting, kVkRImagePlace);
        m_total -= m_images.back()->get().size;
        --m_count;
        // Splicing moves the list node without allocating, so it cannot fail after the totals have
        // been changed.
        dropped.splice(dropped.begin(), m_images, std::prev(m_images.end()));
    }
}

void CVkRHostImageCache::clear() {
    // Declared before the lock, so it is destroyed after it: the images are released with the lock
    // already free. The device pointer stays set, so takeImage can still create images after a
    // clear.
    std::list<KPL::shared_ptr<CVkRImage>> dropped;
    KPL::CKPLLock lock(m_lock);
    m_total = 0;
    m_limit = 0;
    m_count = 0;
    dropped.swap(m_images);
}

uint64_t CVkRHostImageCache::getTotalBytes() const {
    KPL::CKPLLock lock(m_lock);
    return m_total;
}

uint64_t CVkRHostImageCache::getCount() const {
    KPL::CKPLLock lock(m_lock);
    return m_count;
}

// --- Uploaded images -----------------------------------------------------------------

KPL::shared_ptr<CVkRUploadedImage> CVkRUploadedImage::create(const KPL::shared_ptr<CVkRImage>& image) {
    KPL::shared_ptr<CVkRUploadedImage> made = KPL::makeObject<CVkRUploadedImage>();
    made->init(image);
    return made;
}

void CVkRUploadedImage::init(const KPL::shared_ptr<CVkRImage>& image) {
    if (!kplCreateSemaphore(m_event)) throwVornInternalError("Internal Error: Event creation failed", kVkRImagePlace);
    m_image = image;
}

CVkRUploadedImage::~CVkRUploadedImage() {
    m_image = nullptr;
    // The event is null when its creation failed in init, and there is then nothing to destroy.
    if (m_event) kplDestroySemaphore(m_event);
}

KPL::shared_ptr<CVkRImage> CVkRUploadedImage::waitForImage() {
    if (!kplWaitSemaphore(m_event)) throwVornInternalError("Internal Error: Event wait failed", kVkRImagePlace);
    // Given back at once: the count stays up for every later waiter.
    if (!kplSignalSemaphore(m_event)) throwVornInternalError("Internal Error: Event signal failed", kVkRImagePlace);
    // Throws a copy, so the stored failure remains for later waiters. It is tested before the
    // image because a failed upload has no image either.
    if (m_failure) throw KPL::CKPLError(*m_failure);
    if (!m_image) throwVornInternalError("Internal Error: Image is ready but there is no image", kVkRImagePlace);
    return m_image;
}

void CVkRUploadedImage::signalReady() {
    // Signalled before the image is checked, so that waiters wake even when this call raises; they
    // then get the missing-image error instead of blocking forever.
    if (!kplSignalSemaphore(m_event)) throwVornInternalError("Internal Error: Event signal failed", kVkRImagePlace);
    if (!m_image)
        throwVornInternalError("Internal Error: Signalling ready when no image is present", kVkRImagePlace);
}

// Failure and image are settled before the signal, since a waiter may read both as soon as it
// wakes. If copying the error throws, the failure stays empty, and the cleared image still makes
// waitForImage raise its own error.
void CVkRUploadedImage::signalFailed(const KPL::CKPLError& error) noexcept {
    try {
        m_failure.emplace(error);
    } catch (...) {
    }
    m_image = nullptr;
    kplSignalSemaphore(m_event);
}

// For a failure without an error object at hand; waiters see the same message that waitForImage
// uses for a missing image.
void CVkRUploadedImage::signalFailed() noexcept {
    try {
        KPL::CKPLError error(KPL::KPL_ERR_GENERAL, kVkRImagePlace, __LINE__);
        error.setParameterUTF8(0, "Internal Error: Image is ready but there is no image");
        m_failure.emplace(error);
    } catch (...) {
    }
    m_image = nullptr;
    kplSignalSemaphore(m_event);
}

// True means the upload has finished, not that it succeeded: a failed one is ready too, and
// waitForImage then raises. The successful poll consumes a count, which has to be given back or
// later waiters would block.
bool CVkRUploadedImage::isReady() {
    bool signalled = false;
    if (!kplTimedWaitSemaphore(m_event, 0, signalled))
        throwVornInternalError("Internal Error: Could not perform a timed wait on an event", kVkRImagePlace);
    if (!signalled) return false;
    if (!kplSignalSemaphore(m_event)) throwVornInternalError("Internal Error: Event signal failed", kVkRImagePlace);
    return true;
}

uint64_t CVkRUploadedImage::getMemorySize() const noexcept { return m_image ? m_image->get().size : 0; }

}  // namespace TulnOrvo
