// Image uploads and the uploaded-image cache: document images uploaded by work
// items on the process-wide pool while the scene build goes on, and the small
// images the renderer makes itself (tone curves, transfer functions, solid
// colours and the solid mask), uploaded on the calling thread.
#include <cstring>
#include <vector>

#include "domcolor.h"
#include "domfunction.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "threadpool.h"
#include "vkrcommandbuffers.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Puts images on the GPU and makes sure that each key in the shared cache is uploaded by one
// requester while the others wait for it. A lookup that misses registers a pending entry at once,
// and whoever caused the miss must then either set the image and signal it ready or withdraw the
// entry and signal failure; otherwise waiters would hang. Document images go through a work item
// queued on the thread pool, while float rows and solid colours are uploaded on the calling
// thread. Pending entries are stored with cost 0, and the real memory size is entered once the
// upload is done. The cache lock guards the map of entries, not the uploads themselves.
constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrimage";

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Takes over a raw image and hands it to a shared owner. If making that owner throws, the raw
// image is destroyed here, since nobody else holds it yet.
KPL::shared_ptr<CVkRImage> wrapImage(const CVulkanDevice& device, CVulkanImage made) {
    try {
        return KPL::makeObject<CVkRImage>(made, &device);
    } catch (...) {
        destroyVulkanImage(device, made);
        throw;
    }
}

// A host-visible staging buffer, freed with the object.
class CStaging {
public:
    // The memory is host-coherent, so bytes written through the mapping need no explicit flush
    // before the GPU reads them.
    CStaging(const CVulkanDevice& device, uint64_t size)
        : m_device(device),
          m_buffer(createVulkanBuffer(device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, size,
                                      nullptr)) {}
    // Unmaps before the memory is freed. Errors from the release are swallowed, because an
    // exception leaving a destructor would end the program, above all while another is already
    // unwinding.
    ~CStaging() {
        unmap();
        try {
            destroyVulkanBuffer(m_device, m_buffer);
        } catch (...) {
        }
    }
    // Not copyable: two objects holding the same buffer would both destroy it.
    CStaging(const CStaging&) = delete;
    CStaging& operator=(const CStaging&) = delete;

    // Maps the whole buffer from offset 0. The pointer is valid until unmap or destruction, and a
    // failure throws, so callers never see null.
    uint8_t* map() {
        if (!m_device.functions.mapMemory) internal("Internal Error: Failed to get pointer to Vulkan function");
        void* data = nullptr;
        if (m_device.functions.mapMemory(m_device.device, m_buffer.memory, 0, VK_WHOLE_SIZE, 0, &data) != VK_SUCCESS ||
            !data)
            internal("Could not map GPU memory to local address");
        m_mapped = static_cast<uint8_t*>(data);
        return m_mapped;
    }
    // May be called repeatedly: the pointer is cleared after the first call, which is why the
    // destructor can call it without knowing whether the caller already has.
    void unmap() noexcept {
        if (m_mapped && m_device.functions.unmapMemory) m_device.functions.unmapMemory(m_device.device, m_buffer.memory);
        m_mapped = nullptr;
    }
    VkBuffer get() const noexcept { return m_buffer.buffer; }

private:
    // Held by reference, so the device has to outlive the staging buffer.
    const CVulkanDevice& m_device;
    CVulkanBuffer m_buffer;
    uint8_t* m_mapped = nullptr;
};

// Copies the staging buffer into the whole image and leaves it ready for sampling.
void recordAndSubmitCopy(const CVulkanDevice& device, CVkRCommandPool& pool, const CStaging& staging,
                         const CVkRImage& image) {
    KPL::shared_ptr<CVkRCommandBuffer> commands = pool.getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    // Starting from the undefined layout lets the driver discard the old content. That is
    // acceptable because the copy that follows overwrites the whole image.
    transitionImageLayout(device, commands->get(), image.get(), VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    copyBufferToImage(device, commands->get(), staging.get(), image.get());
    // Must follow the copy in the same command buffer: shaders may sample the image only after it
    // has left the transfer layout.
    transitionImageLayout(device, commands->get(), image.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    commands->end();
    commands->submit();
    pool.returnCommandBuffer(commands);
}

// Plain single-channel images keep one channel; everything else gets four. A one-channel mask also
// needs four, because convertRow writes a constant into its second channel. The choice here must
// agree with the pixel sizes that convertRow writes and with the row size computed in upload.
VkFormat uploadFormat(uint8_t bits, uint8_t channels, bool mask) {
    if (channels == 1 && !mask) return bits == 16 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM;
    return bits == 16 ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
}

// One scan line of the frame as one row of the texture.
void convertRow(const uint8_t* in, uint8_t* out, uint32_t width, uint8_t bits, uint8_t channels, bool mask) {
    // Writes one output pixel for each input pixel in the layout chosen by uploadFormat. The
    // caller guarantees that the input holds a full line and the output a full row, since nothing
    // is checked here.
    if (bits == 8) {
        if (channels == 1 && !mask) {
            std::memcpy(out, in, width);
        } else if (mask && channels == 1) {
            // A mask sample v becomes (v, 255, 0, 0), so 128 is stored as 128, 255, 0, 0.
            for (uint32_t x = 0; x < width; ++x, out += 4) {
                out[0] = in[x];
                out[1] = 255;
                out[2] = out[3] = 0;
            }
        } else if (channels == 3) {
            // Three channels are spread over four bytes, with the fourth set to 0 and not to 255.
            for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 0;
            }
        } else if (channels == 4) {
            // The images hold 1 - ink.
            for (uint32_t x = 0; x < width * 4; ++x) out[x] = uint8_t(255 - in[x]);
        } else {
            std::memcpy(out, in, width);
        }
        return;
    }
    // 16 bits: most significant byte first in, least significant first out.
    auto sample = [&](uint32_t i) { return uint16_t((in[2 * i] << 8) | in[2 * i + 1]); };
    // Writes the low byte first, whatever the host's byte order: input bytes 0x12, 0x34 form
    // 0x1234 and leave as 0x34, 0x12.
    auto put = [](uint8_t* p, uint16_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    };
    if (channels == 1 && !mask) {
        for (uint32_t x = 0; x < width; ++x) put(out + 2 * x, sample(x));
    } else if (mask && channels == 1) {
        // The 16-bit form of the mask layout: 65535 takes the place of 255, and each pixel
        // occupies 8 bytes.
        for (uint32_t x = 0; x < width; ++x, out += 8) {
            put(out, sample(x));
            put(out + 2, 65535);
            put(out + 4, 0);
            put(out + 6, 0);
        }
    } else if (channels == 3) {
        for (uint32_t x = 0; x < width; ++x, out += 8) {
            for (uint32_t c = 0; c < 3; ++c) put(out + 2 * c, sample(3 * x + c));
            put(out + 6, 0);
        }
    } else if (channels == 4) {
        // Inverts the inks as in the 8-bit case: 0x4000 becomes 0xBFFF, and full ink becomes 0.
        for (uint32_t x = 0; x < width * 4; ++x) put(out + 2 * x, uint16_t(65535 - sample(x)));
    } else {
        for (uint32_t x = 0; x < width; ++x) put(out + 2 * x, sample(x));
    }
}

}  // namespace

// --- The upload work item --------------------------------------------------------------

KPL::shared_ptr<CImageUploadWorkItem> CImageUploadWorkItem::create(
    CVulkanRenderer* renderer, const CVulkanDevice* device, uint64_t key, bool mask,
    const KPL::shared_ptr<CVkRUploadedImage>& image, const KPL::shared_ptr<CVkRCommandPool>& pool,
    const KPL::shared_ptr<KPL::IImageFrame>& frame) {
    // Everything is checked before the item exists, so a refused request never touches the
    // renderer's count of running work, and the caller still owns the pool.
    if (!renderer || !device || !image || !pool || !frame) badArguments();
    const uint8_t bits = frame->getBPC();
    if (bits != 8 && bits != 16) badArguments();
    // From this point the renderer counts the item as work in progress. The assignments that
    // follow hand over the pool, which the item's destructor will return.
    KPL::shared_ptr<CImageUploadWorkItem> item = KPL::makeObject<CImageUploadWorkItem>(*renderer);
    item->m_device = device;
    item->m_key = key;
    item->m_mask = mask;
    item->m_image = image;
    item->m_pool = pool;
    item->m_frame = frame;
    return item;
}

// Paired with workFinished in the destructor, so the count covers the item from creation to
// destruction, including an item that is dropped without ever being run.
CImageUploadWorkItem::CImageUploadWorkItem(CVulkanRenderer& renderer) : m_renderer(&renderer) {
    renderer.workStarted();
}

// The order matters: the frame, the image and the pool are let go first and workFinished comes
// last, because once the count falls the renderer may be torn down, and returning the pool still
// needs it.
CImageUploadWorkItem::~CImageUploadWorkItem() {
    // Nothing of the upload outlives the renderer's count of its work.
    m_frame = nullptr;
    m_image = nullptr;
    if (m_pool) {
        try {
            m_renderer->getCommandPools().returnCommandPool(m_pool);
        } catch (...) {
        }
    }
    m_pool = nullptr;
    m_renderer->workFinished();
}

// Runs on a pool thread and lets no exception out. Every failure before the image is set reaches
// waiters through the target, so none of them is left waiting.
void CImageUploadWorkItem::run() {
    KPL::shared_ptr<CVkRUploadedImage> target = m_image;
    if (!target) return;
    // Separates the two kinds of failure. Before the image is set, the upload has failed and the
    // entry is withdrawn; afterwards the image is usable, and an error in the later bookkeeping
    // must not mark it as failed.
    bool imageSet = false;
    try {
        if (!m_device || !m_pool || !m_frame) internal("Internal Error: Work item is not initialized");
        KPL::shared_ptr<CVkRImage> gpu = upload();
        // The image has to be in place before the signal, because a waiter may read it as soon as
        // it wakes.
        target->setImage(gpu);
        imageSet = true;
        target->signalReady();
        // Replaces the cost of 0 from the pending entry with the image's true size, so the cache
        // can weigh it against others. Waiters have already been released and do not wait for
        // this.
        m_renderer->setCachedImageSize(m_key, target, gpu->get().size);
    } catch (const KPL::CKPLError& error) {
        m_failed = true;
        if (!imageSet) {
            // Out of the cache before anyone waiting wakes, so none finds it again.
            m_renderer->withdrawUploadedImage(m_key, target.get());
            target->signalFailed(error);
        }
    } catch (...) {
        m_failed = true;
        if (!imageSet) {
            m_renderer->withdrawUploadedImage(m_key, target.get());
            target->signalFailed();
        }
    }
    // The source frame is released as soon as the pixels are copied, without waiting for the item
    // itself to be destroyed.
    m_frame = nullptr;
}

// Converts the frame line by line into a staging buffer and copies that into a new sampled image.
// Any failure throws, and run turns it into a signal for the waiters.
KPL::shared_ptr<CVkRImage> CImageUploadWorkItem::upload() {
    const CVulkanDevice& device = *m_device;
    const uint8_t bits = m_frame->getBPC();
    const uint8_t channels = m_frame->getNumChannels();
    const uint32_t width = m_frame->getWidth(), height = m_frame->getHeight();
    if (bits != 8 && bits != 16) badArguments();
    if (width == 0 || height == 0) badArguments();
    const VkFormat format = uploadFormat(bits, channels, m_mask);
    const bool one = channels == 1 && !m_mask;
    // Output rows are tightly packed. An RGB frame 100 wide at 16 bits needs 100 * 4 * 2 = 800
    // bytes per row, while its source line needs 100 * 3 * 2 = 600.
    const uint64_t rowBytes = uint64_t(width) * (one ? 1 : 4) * (bits / 8);
    const uint64_t total = rowBytes * height;
    const uint64_t lineBytes = m_frame->getRawBytesPerRow();
    if (lineBytes == 0) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_BOUNDS, kPlace, __LINE__);
    // The scan line must hold what the conversion reads.
    const uint64_t needed = uint64_t(width) * (channels == 3 || channels == 4 ? channels : 1) * (bits / 8);
    // Source lines may be longer than needed because of padding, but a shorter one would make
    // convertRow read past the end of the line buffer.
    if (lineBytes < needed) internal("Unexpected raw bytes per row in image");

    CStaging staging(device, total);
    KPL::shared_ptr<CVkRImage> image =
        wrapImage(device, createVulkanImage(device, format, width, height, false, false, false, true, true, false,
                                            false));
    uint8_t* mapped = staging.map();
    std::vector<uint8_t> line;
    try {
        // The line buffer takes the frame's full raw row, padding included, since that is the
        // length passed to readScanLine. A failed allocation is turned into the library's own
        // error, so waiters receive it with its details.
        line.resize(size_t(lineBytes));
    } catch (const std::bad_alloc&) {
        KPL::throwOutOfMemory();
    }
    // One line buffer serves all rows: each is read, converted into its place in the mapping and
    // then overwritten by the next.
    for (uint32_t r = 0; r < height; ++r) {
        m_frame->readScanLine(line.data(), lineBytes);
        convertRow(line.data(), mapped + size_t(r) * rowBytes, width, bits, channels, m_mask);
    }
    staging.unmap();
    recordAndSubmitCopy(device, *m_pool, staging, *image);
    return image;
}

// --- The uploaded-image cache -------------------------------------------------------------

bool CVulkanRenderer::findUploadedImage(CVkRBuildSceneState& state, uint64_t key,
                                        KPL::shared_ptr<CVkRUploadedImage>& out) {
    // Returns true if the key already has an image, which may still be pending, and false if a new
    // pending entry has just been registered. On false the caller owns the upload and must finish
    // it or call failUpload. The scene's own map is asked first, then the shared cache.
    if (!state.uploadedImages) internal("Internal Error: Scene state images uninitialized");
    auto& map = *state.uploadedImages;
    auto it = map.find(key);
    if (it == map.end()) {
        // Lookup and registration happen under one lock. If it were released between them, two
        // threads could both miss and upload the same image.
        KPL::CKPLLock lock(m_imageCacheLock);
        KPL::shared_ptr<CVkRUploadedImage> cached;
        if (m_caches.uploadedImages.find(key, cached)) {
            if (!cached) internal("Internal Error: Null image in image cache");
            // The scene keeps its own reference, so an image evicted from the shared cache during
            // the build stays alive for this scene.
            map[key] = cached;
            out = cached;
            return true;
        }
        KPL::shared_ptr<CVkRUploadedImage> pending = CVkRUploadedImage::create(nullptr);
        // Cost 0 for now, because the size is unknown until the image has been created;
        // setCachedImageSize enters it later.
        m_caches.uploadedImages.put(key, pending, 0);
        map[key] = pending;
        out = pending;
        return false;
    }
    if (!it->second) internal("Internal Error: Null image in scene image map");
    KPL::shared_ptr<CVkRUploadedImage> mine = it->second;
    {
        KPL::CKPLLock lock(m_imageCacheLock);
        KPL::shared_ptr<CVkRUploadedImage> cached;
        // A ready image that the cache let go comes back with its real cost;
        // a pending one stays out.
        if (!m_caches.uploadedImages.find(key, cached) && mine->isReady()) {
            mine->waitForImage();
            // Only an entry missing from the cache is put back. If another upload now holds the
            // key, it stays there and this scene continues with its own image.
            m_caches.uploadedImages.put(key, mine, mine->getMemorySize());
        }
    }
    out = mine;
    return true;
}

void CVulkanRenderer::setCachedImageSize(uint64_t key, const KPL::shared_ptr<CVkRUploadedImage>& image,
                                         uint64_t size) {
    if (!image) badArguments();
    // Three cases under the lock: the entry is this image and gets its size, the entry has gone
    // and is put back with its size, or a different image holds the key and is left alone.
    KPL::CKPLLock lock(m_imageCacheLock);
    KPL::shared_ptr<CVkRUploadedImage> cached;
    // An entry evicted while it was pending is put back: the upload is done.
    if (m_caches.uploadedImages.find(key, cached) && !cached)
        internal("Internal Error: Null entry found in image cache");
    if (cached && cached.get() != image.get()) return;  // a later upload of the key took its place
    m_caches.uploadedImages.put(key, image, size);
}

// Compares the pointer before removing, so that a failed upload cannot throw out a newer image
// registered under the same key. Does not throw, since it runs inside error handling.
void CVulkanRenderer::withdrawUploadedImage(uint64_t key, const CVkRUploadedImage* image) noexcept {
    try {
        KPL::CKPLLock lock(m_imageCacheLock);
        KPL::shared_ptr<CVkRUploadedImage> cached;
        if (m_caches.uploadedImages.find(key, cached) && cached.get() == image) m_caches.uploadedImages.remove(key);
    } catch (...) {
    }
}

// Must be called from inside a catch block: it rethrows the current exception to learn its type,
// and with none active the program would terminate. The entry is withdrawn before the signal, so a
// later request starts a fresh upload and does not find the failed one.
void CVulkanRenderer::failUpload(uint64_t key, const KPL::shared_ptr<CVkRUploadedImage>& image) noexcept {
    if (!image) return;
    withdrawUploadedImage(key, image.get());
    try {
        // Rethrown and caught again at once, so that a library error reaches the waiters with its
        // details while anything else is signalled as a general failure.
        throw;
    } catch (const KPL::CKPLError& error) {
        image->signalFailed(error);
    } catch (...) {
        image->signalFailed();
    }
}

void CVulkanRenderer::queueImageUpload(uint64_t key, bool mask, const KPL::shared_ptr<CVkRUploadedImage>& image,
                                       const KPL::shared_ptr<KPL::IImageFrame>& frame) {
    try {
        // Each work item gets a pool of its own, because a Vulkan command pool must not be used by
        // two threads at the same time.
        KPL::shared_ptr<CVkRCommandPool> pool = m_commandPools.takeCommandPool();
        KPL::shared_ptr<CImageUploadWorkItem> item;
        try {
            item = CImageUploadWorkItem::create(this, &m_device, key, mask, image, pool, frame);
        } catch (...) {
            // The pool is returned by hand only while no item holds it. Once create has succeeded,
            // the item's destructor returns it, even if queueing fails.
            m_commandPools.returnCommandPool(pool);
            throw;
        }
        KPL::getThreadPool()->queueWorkItem(item, false);
        // Counts uploads that were actually queued. Relaxed order is enough, as no other data is
        // published through the counter.
        m_imageUploads.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // Covers every failure up to queueing. The waiters are told through the image, and the
        // rethrow tells the caller.
        failUpload(key, image);
        throw;
    }
}

void CVulkanRenderer::uploadFloatRow(const KPL::shared_ptr<CVkRUploadedImage>& image,
                                     const KPL::shared_ptr<CVkRCommandPool>& pool, std::span<const float> values,
                                     uint64_t key) {
    // The upper limit keeps the row's size in bytes within 32 bits: at most 1073741823 values of 4
    // bytes each.
    if (!image || !pool || values.size() < 2 || values.size() > UINT32_MAX / 4) badArguments();
    KPL::shared_ptr<CVkRImage> gpu;
    try {
        CStaging staging(m_device, uint64_t(values.size()) * 4);
        // The values become a texture one pixel high with one 32-bit float per pixel, so n values
        // make a width of n and no conversion is needed.
        gpu = wrapImage(m_device, createVulkanImage(m_device, VK_FORMAT_R32_SFLOAT, uint32_t(values.size()), 1, false,
                                                    false, false, true, true, false, m_device.hasTransferQueue()));
        std::memcpy(staging.map(), values.data(), values.size() * 4);
        staging.unmap();
        recordAndSubmitCopy(m_device, *pool, staging, *gpu);
    } catch (...) {
        failUpload(key, image);
        throw;
    }
    // Reached only after the copy has been submitted without an error. The image is set before the
    // signal, and the size is entered last, as in the work item.
    image->setImage(gpu);
    image->signalReady();
    setCachedImageSize(key, image, gpu->get().size);
}

// --- Images the renderer makes ----------------------------------------------------------

KPL::shared_ptr<CVkRUploadedImage> CVulkanRenderer::getToneCurveImage(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                                      const KPL::CKPLVector<float>& curve,
                                                                      bool subtractive) {
    // A curve of one value is refused before its entry is registered: an
    // entry left pending would make every later request for it wait forever.
    if (!pool || curve.size() == 1) badArguments();
    // The key comes from the curve's values and not from its owner, so equal curves share one
    // image. An empty curve means the identity and is keyed by a fixed text.
    uint64_t key = 0;
    if (curve.empty()) {
        KPL::hashData64("LinearToneCurve", 15, &key);
    } else {
        KPL::hashData64(curve.data(), curve.size() * sizeof(float), &key);
    }
    // The same values produce different textures for inks and for additive channels, so the flag
    // has to be part of the key.
    const uint8_t flag = subtractive ? 1 : 0;
    KPL::hashData64(&flag, 1, &key);
    KPL::shared_ptr<CVkRUploadedImage> image;
    {
        // Uses the shared cache directly, without a scene map. The lock covers just the lookup and
        // the registration; the upload below runs without it, and others asking meanwhile receive
        // the pending image.
        KPL::CKPLLock lock(m_imageCacheLock);
        if (m_caches.uploadedImages.find(key, image)) {
            if (!image) internal("Internal Error: Null image in image cache");
            return image;
        }
        image = CVkRUploadedImage::create(nullptr);
        m_caches.uploadedImages.put(key, image, 0);
    }
    std::vector<float> values;
    try {
        if (curve.empty()) {
            // Two points are enough for the identity, provided the texture is read with linear
            // interpolation between them.
            values = {0.0f, 1.0f};
        } else {
            // Both axes are flipped for subtractive curves: the order is reversed and each value
            // is taken from 1. The curve 0, 0.2, 1 becomes 0, 0.8, 1, so an input of 1 - ink gives
            // 1 minus the mapped ink.
            const uint32_t n = curve.size();
            values.resize(n);
            // Subtractive curves map inks; the images hold 1 - ink.
            for (uint32_t i = 0; i < n; ++i) values[i] = subtractive ? 1.0f - curve[n - 1 - i] : curve[i];
        }
    } catch (...) {
        failUpload(key, image);
        throw;
    }
    uploadFloatRow(image, pool, values, key);
    return image;
}

// Returns the finished images in the order of the curves. A null entry in the list is an error; an
// identity curve is passed as an empty vector.
std::vector<KPL::shared_ptr<CVkRImage>> CVulkanRenderer::getToneCurveImages(
    const KPL::shared_ptr<CVkRCommandPool>& pool, uint32_t processComponents,
    std::span<const KPL::CKPLVector<float>* const> curves) {
    std::vector<KPL::shared_ptr<CVkRImage>> images;
    images.reserve(curves.size());
    for (uint32_t i = 0; i < curves.size(); ++i) {
        if (!curves[i]) badArguments();
        // With four process components every curve is for an ink. Otherwise only those past the
        // process components are: with 3 components and 5 curves, curves 0 to 2 are additive and 3
        // and 4 subtractive.
        const bool subtractive = processComponents == 4 || i >= processComponents;
        // Blocks if another thread is still uploading the same curve, so this is not to be called
        // while holding the image cache lock.
        images.push_back(getToneCurveImage(pool, *curves[i], subtractive)->waitForImage());
    }
    return images;
}

// Samples a function of one input and one output into 256 floats. A null function stands for the
// identity and has its own fixed key.
KPL::shared_ptr<CVkRUploadedImage> CVulkanRenderer::getTransferFunctionImage(
    CVkRBuildSceneState& state, const KPL::shared_ptr<KPL::IDOMFunction>& function) {
    if (!state.commandPool) badArguments();
    if (function && (function->getNumInputs() != 1 || function->getNumOutputs() != 1)) badArguments();
    uint64_t key = 0;
    if (function) {
        if (!function->computeHash(key)) internal("Internal Error: Could not hash transfer function");
    } else {
        KPL::hashData64("LinearTransferFunction", 22, &key);
    }
    KPL::shared_ptr<CVkRUploadedImage> image;
    // On true the image may still be pending, so the user of the result has to wait for it. On
    // false the entry is registered, and every path from here has to complete or fail it.
    if (findUploadedImage(state, key, image)) return image;
    float values[256];
    try {
        for (uint32_t i = 0; i < 256; ++i) {
            // Dividing by 255 and not 256 makes the first sample exactly 0 and the last exactly 1.
            const float t = float(i) / 255.0f;
            if (function)
                function->evaluate(&t, &values[i]);
            else
                values[i] = t;
        }
    } catch (...) {
        // Evaluating the function can throw after the entry is registered; without this call,
        // later requests for the key would wait for an image that never comes.
        failUpload(key, image);
        throw;
    }
    uploadFloatRow(image, state.commandPool, values, key);
    return image;
}

// Makes an image of one pixel and fills it with a clear command, so no staging buffer is needed.
// The caller must supply four floats and a key that also identifies the format, since the format
// is not added to the key here.
KPL::shared_ptr<CVkRUploadedImage> CVulkanRenderer::uploadSolidImage(CVkRBuildSceneState& state, uint64_t key,
                                                                     VkFormat format, const float* clear) {
    KPL::shared_ptr<CVkRUploadedImage> image;
    if (findUploadedImage(state, key, image)) return image;
    KPL::shared_ptr<CVkRImage> gpu;
    try {
        gpu = wrapImage(m_device, createVulkanImage(m_device, format, 1, 1, false, false, false, true, true, false,
                                                    false));
        KPL::shared_ptr<CVkRCommandBuffer> commands = state.commandPool->getCommandBuffer(kVkRGraphicsQueue);
        commands->begin();
        // The clear is recorded while the image is in the general layout, and the image moves to
        // the sampling layout only after it.
        transitionImageLayout(m_device, commands->get(), gpu->get(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        uint32_t words[4];
        // Copies the bit patterns of the floats without converting their values: 1.0f is passed on
        // as the word 0x3F800000.
        std::memcpy(words, clear, sizeof(words));
        clearColourImage(m_device, commands->get(), gpu->get(), words);
        transitionImageLayout(m_device, commands->get(), gpu->get(), VK_IMAGE_LAYOUT_GENERAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        commands->end();
        commands->submit();
        state.commandPool->returnCommandBuffer(commands);
    } catch (...) {
        // The same duty as in the other uploads: once registered, the entry is failed before the
        // error goes on to the caller.
        failUpload(key, image);
        throw;
    }
    image->setImage(gpu);
    image->signalReady();
    setCachedImageSize(key, image, gpu->get().size);
    return image;
}

// Accepts colours of one, three or four components and refuses others before anything is
// registered in the cache.
KPL::shared_ptr<CVkRUploadedImage> CVulkanRenderer::getSolidColourImage(CVkRBuildSceneState& state,
                                                                        const KPL::shared_ptr<KPL::IDOMColor>& colour) {
    if (!colour || !state.commandPool) badArguments();
    uint64_t key = 0;
    if (!colour->computeHash(key)) internal("Internal Error: Unable to hash a simple color");
    // Mixes a fixed text into the colour's hash, which keeps these images apart from other entries
    // that are keyed by a bare hash.
    KPL::hashData64("VkRSolidColourImage", 19, &key);
    const uint32_t n = colour->getColorSpace()->getNumComponents();
    float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    // One component uses a single-channel float format, while three and four share the
    // four-channel one. With three, the last channel stays 0, as it does in convertRow.
    switch (n) {
        case 1:
            format = VK_FORMAT_R32_SFLOAT;
            clear[0] = colour->getComponent(0);
            break;
        case 3:
            for (uint32_t i = 0; i < 3; ++i) clear[i] = colour->getComponent(i);
            break;
        case 4:
            // Inks are stored as 1 - ink, matching the uploaded images: an ink of 0.25 is stored
            // as 0.75.
            for (uint32_t i = 0; i < 4; ++i) clear[i] = 1.0f - colour->getComponent(i);
            break;
        default: badArguments();
    }
    return uploadSolidImage(state, key, format, clear);
}

// One shared pixel for a mask that lets everything through. Its values 1, 1, 0, 0 are what
// convertRow writes for a mask sample of 255, so a shader can read both in the same way.
KPL::shared_ptr<CVkRUploadedImage> CVulkanRenderer::getSolidMaskImage(CVkRBuildSceneState& state) {
    if (!state.commandPool) badArguments();
    uint64_t key = 0;
    KPL::hashData64("VkRSolidMask", 12, &key);
    const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    return uploadSolidImage(state, key, VK_FORMAT_R8G8B8A8_UNORM, clear);
}

}  // namespace TulnOrvo
