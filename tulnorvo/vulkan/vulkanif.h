// The GPU renderer's Vulkan layer: run-time loading of the Vulkan loader, the
// instance, the choice of GPU, the logical device with its function table,
// memory, buffers, images, barriers, submission, render passes, pipelines,
// samplers and descriptors.
//
// Vulkan is never linked: every call goes through function pointers fetched
// at run time, and every failure becomes an SDK error (vornvulkanerrors.h).
// Records here are plain values owned by their callers.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "kplplatform.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "vorngpudevice.h"
#include "vornvulkanerrors.h"

namespace TulnOrvo {

// The system's Vulkan loader library.
inline constexpr const char* kVulkanLoaderLibrary = "libvulkan.so.1";

// Returns the pointer, or raises error 99 "Failed to get pointer" when it is null.
template <class F>
inline F vkFn(F f, const char* place = kVulkanIfPlace, int line = __builtin_LINE()) {
    if (!f) throwVulkanFunctionMissing(place, line);
    return f;
}

// --- Lifetimes ----------------------------------------------------------------

// Keeps what others are made from (the loader library, an instance) until the
// last of them has gone: its record and whatever is made from it hold it, so the
// order in which they let go never matters. The last holder destroys it.
class CVulkanLifetime : public virtual KPL::IRCObject {
public:
    CVulkanLifetime(std::function<void()> destroy, KPL::shared_ptr<CVulkanLifetime> parent) noexcept
        : m_parent(std::move(parent)), m_destroy(std::move(destroy)) {}
    ~CVulkanLifetime() override;
    CVulkanLifetime(const CVulkanLifetime&) = delete;
    CVulkanLifetime& operator=(const CVulkanLifetime&) = delete;

    // What destroys it from now on, in place of what was given at creation.
    void setDestroy(std::function<void()> destroy) noexcept { m_destroy = std::move(destroy); }

private:
    KPL::shared_ptr<CVulkanLifetime> m_parent;  // released after the destruction
    std::function<void()> m_destroy;
};

// --- Loader and instance -----------------------------------------------------

struct CVulkanLoader {
    KPLLibrary library = nullptr;
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    // Closes the library once the record and every instance made through it have gone.
    KPL::shared_ptr<CVulkanLifetime> lifetime;
};

struct CVulkanInstance {
    // Destroys the instance once the record (and its copies) and every device made on it have gone.
    KPL::shared_ptr<CVulkanLifetime> lifetime;
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroyInstance = nullptr;
    PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices = nullptr;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr = nullptr;
    PFN_vkGetPhysicalDeviceProperties getPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties getPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties getPhysicalDeviceQueueFamilyProperties = nullptr;
    PFN_vkCreateDevice createDevice = nullptr;
    PFN_vkGetPhysicalDeviceFeatures getPhysicalDeviceFeatures = nullptr;
};

// Loads libvulkan.so.1 (error 133 when it cannot be loaded).
CVulkanLoader createVulkanLoader();
// The same for a named library; the name is parameter 0 of error 133.
CVulkanLoader createVulkanLoader(const char* libraryName);
// Frees the library (a failure only warns; while instances made through it
// live, when the last goes) and clears the record; never raises.
void destroyVulkanLoader(CVulkanLoader& loader) noexcept;
// Frees the loader library; a failure is only reported as a warning.
void closeVulkanLoaderLibrary(KPLLibrary library) noexcept;

// A Vulkan 1.0 instance without layers or extensions.
CVulkanInstance createVulkanInstance(const CVulkanLoader& loader);
void loadVulkanInstanceFunctions(const CVulkanLoader& loader, CVulkanInstance& instance);
// Destroys the instance (while devices made on it live, when the last goes)
// and clears the record; a cleared record is only cleared again.
void destroyVulkanInstance(CVulkanInstance& instance);

// --- GPU listing and choice --------------------------------------------------

struct CVulkanDeviceCandidate {
    KPL::KPLSysString name;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    uint32_t deviceType = 0;  // VkPhysicalDeviceType
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint8_t pipelineCacheUUID[VK_UUID_SIZE] = {};
    uint64_t deviceLocalBytes = 0;
    uint32_t maxImageDimension2D = 0;
};

// What the renderer needs of a device's limits: the group passes draw into
// seven colour attachments that they also read as input attachments.
inline constexpr uint32_t kVornRequiredColourAttachments = 7;
inline constexpr uint32_t kVornRequiredInputAttachments = 7;
// The largest push-constant block of the built-in pipelines (image drawing).
inline constexpr uint32_t kVornRequiredPushConstantBytes = 96;
// The device features the renderer's pipelines use, and so the only ones a
// device is opened with: independentBlend, for write masks that differ
// between attachments.
VkPhysicalDeviceFeatures vornRequiredFeatures() noexcept;

// The usable devices in the order the instance reports them (those short of
// the renderer's limits or features are passed over); with `log` the device
// log goes to standard output.
std::vector<CVulkanDeviceCandidate> listVulkanDevices(const CVulkanInstance& instance, bool log);
// True when a ranks before b: discrete, integrated, the rest; more device-local memory first.
bool compareVulkanDevices(const CVulkanDeviceCandidate& a, const CVulkanDeviceCandidate& b);
// The choice among listed candidates: the override variable, else the requested
// index (>= 0), else the best ranked (random among equals). May reorder the list.
CVulkanDeviceCandidate chooseVulkanDevice(std::vector<CVulkanDeviceCandidate>& candidates, int32_t requestedIndex,
                                          bool log);
// The public listing: one record per candidate, unsorted.
KPL::CKPLVector<CVornGpuDeviceInfo, 1> makeGpuDeviceInfoList(const CVulkanInstance& instance);

// --- Logical device ----------------------------------------------------------

// A queue and the lock that serialises submissions to it.
struct CVulkanDeviceQueue {
    mutable std::mutex lock;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t familyIndex = 0;

    CVulkanDeviceQueue() = default;
    CVulkanDeviceQueue(const CVulkanDeviceQueue&) = delete;
    CVulkanDeviceQueue& operator=(const CVulkanDeviceQueue&) = delete;
};

// The device-level functions, in table order (vkGetPhysicalDeviceMemoryProperties
// is the instance's, copied so that the memory search needs only the device).
struct CVulkanDeviceFunctions {
    PFN_vkAllocateCommandBuffers allocateCommandBuffers = nullptr;
    PFN_vkAllocateDescriptorSets allocateDescriptorSets = nullptr;
    PFN_vkAllocateMemory allocateMemory = nullptr;
    PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;
    PFN_vkBindBufferMemory bindBufferMemory = nullptr;
    PFN_vkBindImageMemory bindImageMemory = nullptr;
    PFN_vkCmdBeginRenderPass cmdBeginRenderPass = nullptr;
    PFN_vkCmdBindDescriptorSets cmdBindDescriptorSets = nullptr;
    PFN_vkCmdBindIndexBuffer cmdBindIndexBuffer = nullptr;
    PFN_vkCmdBindPipeline cmdBindPipeline = nullptr;
    PFN_vkCmdBindVertexBuffers cmdBindVertexBuffers = nullptr;
    PFN_vkCmdClearColorImage cmdClearColorImage = nullptr;
    PFN_vkCmdCopyBuffer cmdCopyBuffer = nullptr;
    PFN_vkCmdCopyBufferToImage cmdCopyBufferToImage = nullptr;
    PFN_vkCmdCopyImage cmdCopyImage = nullptr;
    PFN_vkCmdDraw cmdDraw = nullptr;
    PFN_vkCmdDrawIndexed cmdDrawIndexed = nullptr;
    PFN_vkCmdEndRenderPass cmdEndRenderPass = nullptr;
    PFN_vkCmdPipelineBarrier cmdPipelineBarrier = nullptr;
    PFN_vkCmdPushConstants cmdPushConstants = nullptr;
    PFN_vkCmdSetScissor cmdSetScissor = nullptr;
    PFN_vkCmdSetViewport cmdSetViewport = nullptr;
    PFN_vkCreateBuffer createBuffer = nullptr;
    PFN_vkCreateCommandPool createCommandPool = nullptr;
    PFN_vkCreateDescriptorPool createDescriptorPool = nullptr;
    PFN_vkCreateDescriptorSetLayout createDescriptorSetLayout = nullptr;
    PFN_vkCreateFence createFence = nullptr;
    PFN_vkCreateFramebuffer createFramebuffer = nullptr;
    PFN_vkCreateGraphicsPipelines createGraphicsPipelines = nullptr;
    PFN_vkCreateImage createImage = nullptr;
    PFN_vkCreateImageView createImageView = nullptr;
    PFN_vkCreatePipelineCache createPipelineCache = nullptr;
    PFN_vkCreatePipelineLayout createPipelineLayout = nullptr;
    PFN_vkCreateRenderPass createRenderPass = nullptr;
    PFN_vkCreateSampler createSampler = nullptr;
    PFN_vkCreateSemaphore createSemaphore = nullptr;
    PFN_vkCreateShaderModule createShaderModule = nullptr;
    PFN_vkDestroyBuffer destroyBuffer = nullptr;
    PFN_vkDestroyCommandPool destroyCommandPool = nullptr;
    PFN_vkDestroyDescriptorPool destroyDescriptorPool = nullptr;
    PFN_vkDestroyDescriptorSetLayout destroyDescriptorSetLayout = nullptr;
    PFN_vkDestroyDevice destroyDevice = nullptr;
    PFN_vkDestroyFence destroyFence = nullptr;
    PFN_vkDestroyFramebuffer destroyFramebuffer = nullptr;
    PFN_vkDestroyImage destroyImage = nullptr;
    PFN_vkDestroyImageView destroyImageView = nullptr;
    PFN_vkDestroyPipeline destroyPipeline = nullptr;
    PFN_vkDestroyPipelineCache destroyPipelineCache = nullptr;
    PFN_vkDestroyPipelineLayout destroyPipelineLayout = nullptr;
    PFN_vkDestroyRenderPass destroyRenderPass = nullptr;
    PFN_vkDestroySampler destroySampler = nullptr;
    PFN_vkDestroySemaphore destroySemaphore = nullptr;
    PFN_vkDestroyShaderModule destroyShaderModule = nullptr;
    PFN_vkEndCommandBuffer endCommandBuffer = nullptr;
    PFN_vkFlushMappedMemoryRanges flushMappedMemoryRanges = nullptr;
    PFN_vkFreeCommandBuffers freeCommandBuffers = nullptr;
    PFN_vkFreeMemory freeMemory = nullptr;
    PFN_vkGetBufferMemoryRequirements getBufferMemoryRequirements = nullptr;
    PFN_vkGetDeviceQueue getDeviceQueue = nullptr;
    PFN_vkGetImageMemoryRequirements getImageMemoryRequirements = nullptr;
    PFN_vkGetImageSubresourceLayout getImageSubresourceLayout = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties getPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPipelineCacheData getPipelineCacheData = nullptr;
    PFN_vkInvalidateMappedMemoryRanges invalidateMappedMemoryRanges = nullptr;
    PFN_vkMapMemory mapMemory = nullptr;
    PFN_vkQueueSubmit queueSubmit = nullptr;
    PFN_vkResetCommandBuffer resetCommandBuffer = nullptr;
    PFN_vkResetDescriptorPool resetDescriptorPool = nullptr;
    PFN_vkUnmapMemory unmapMemory = nullptr;
    PFN_vkUpdateDescriptorSets updateDescriptorSets = nullptr;
    PFN_vkWaitForFences waitForFences = nullptr;
};

class CVulkanDeviceLifetime;

// One renderer's GPU: the chosen physical device, its logical device, queues,
// pipeline cache and function table.
struct CVulkanDevice {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    CVulkanDeviceQueue graphicsQueue;
    CVulkanDeviceQueue transferQueue;  // queue null when the GPU has no separate transfer family
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    uint64_t deviceLocalBytes = 0;
    uint32_t maxImageDimension2D = 0;
    // What a pipeline cache's data is valid for.
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint8_t pipelineCacheUUID[VK_UUID_SIZE] = {};
    // Some drivers lose push constants when the pipeline changes.
    bool repushConstantsOnPipelineChange = false;
    // A CPU device: its memory is the process's own, faulted in on first touch.
    bool cpuDevice = false;
    CVulkanDeviceFunctions functions;
    // Keeps the device (and its instance) until the record and every wrapper
    // made on it have gone; null for a record that createVulkanDevice did not fill.
    KPL::shared_ptr<CVulkanDeviceLifetime> lifetime;

    CVulkanDevice() = default;
    ~CVulkanDevice();  // destroyVulkanDevice
    CVulkanDevice(const CVulkanDevice&) = delete;
    CVulkanDevice& operator=(const CVulkanDevice&) = delete;

    bool hasTransferQueue() const noexcept { return transferQueue.queue != VK_NULL_HANDLE; }
};

// Chooses the GPU (see chooseVulkanDevice) and opens it with only the features
// of vornRequiredFeatures. On an error (not code 1) the record is empty again.
void createVulkanDevice(const CVulkanInstance& instance, CVulkanDevice& device, int32_t requestedIndex);
void loadVulkanDeviceFunctions(const CVulkanInstance& instance, CVulkanDevice& device);
// Replaces the device's (still unused) pipeline cache by one made from the
// data of an earlier run; false, the cache unchanged, when the driver refuses it.
bool seedVulkanPipelineCache(CVulkanDevice& device, std::span<const uint8_t> data);
// The pipeline cache's data (error 99 when the driver fails).
std::vector<uint8_t> getVulkanPipelineCacheData(const CVulkanDevice& device);
// Empties the record. The pipeline cache and the device are destroyed then, or,
// while wrappers made on it live (CVulkanDeviceRef), when the last of them goes.
void destroyVulkanDevice(CVulkanDevice& device) noexcept;

// What outlives a device record for the wrappers made on it: while the record
// is open they use it; once destroyVulkanDevice has emptied it, they destroy
// their objects with the handles and functions kept here. The last holder
// destroys the pipeline cache and the device, then lets go of the instance.
class CVulkanDeviceLifetime : public virtual KPL::IRCObject {
public:
    CVulkanDeviceLifetime(const CVulkanDevice& record, KPL::shared_ptr<CVulkanLifetime> instance) noexcept
        : m_open(&record), m_instance(std::move(instance)) {}
    ~CVulkanDeviceLifetime() override;
    CVulkanDeviceLifetime(const CVulkanDeviceLifetime&) = delete;
    CVulkanDeviceLifetime& operator=(const CVulkanDeviceLifetime&) = delete;

    // The record while it is open, else null.
    const CVulkanDevice* open() const noexcept { return m_open.load(std::memory_order_acquire); }
    // Runs f(device) with what objects are destroyed with: the open record, or what was kept of it.
    template <class F>
    void destroyWith(F&& f) const {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        const CVulkanDevice* record = m_open.load(std::memory_order_relaxed);
        f(record ? *record : m_closed);
    }
    // Keeps the record's handles and functions; the record is not used again.
    void close(const CVulkanDevice& record) noexcept;

private:
    mutable std::shared_mutex m_lock;  // shared by destructions, taken whole by close
    std::atomic<const CVulkanDevice*> m_open;
    CVulkanDevice m_closed;
    KPL::shared_ptr<CVulkanLifetime> m_instance;
};

// A wrapper's hold on the device it was made on: the record for its work while
// the device is open, and, until the wrapper goes, what destroying its object needs.
class CVulkanDeviceRef {
public:
    CVulkanDeviceRef() noexcept = default;
    explicit CVulkanDeviceRef(const CVulkanDevice* device) noexcept
        : m_record(device), m_lifetime(device ? device->lifetime : nullptr) {}

    // The open device, or null (none, or destroyed since).
    const CVulkanDevice* get() const noexcept { return m_lifetime ? m_lifetime->open() : m_record; }
    // Runs f(device) to destroy an object made on the device, also after the
    // device was destroyed; without a device it does nothing. Never raises.
    template <class F>
    void destroyWith(F&& f) const noexcept {
        try {
            if (m_lifetime)
                m_lifetime->destroyWith(f);
            else if (m_record)
                f(*m_record);
        } catch (...) {
        }
    }

private:
    const CVulkanDevice* m_record = nullptr;  // used when the record has no lifetime
    KPL::shared_ptr<CVulkanDeviceLifetime> m_lifetime;
};

// --- Memory, buffers and images ----------------------------------------------

struct CVulkanBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t serial = 0;
    uint64_t size = 0;  // allocation size
};

struct CVulkanBufferPair {
    CVulkanBuffer vertexBuffer;
    CVulkanBuffer indexBuffer;
};

struct CVulkanImage {
    uint64_t serial = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;  // allocation size
    VkImageView view = VK_NULL_HANDLE;  // none for host-readable images
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;
    uint32_t height = 0;
    // Property flags of the memory type used; read-back invalidates non-coherent memory.
    VkMemoryPropertyFlags memoryFlags = 0;
    bool hostReadable = false;  // linear, mappable
    // Concurrent over the graphics and the transfer family; other images change
    // family when the transfer queue reads them (CVulkanQueueHandover).
    bool sharedWithTransferQueue = false;
};

struct CVulkanMappedImage {
    void* data = nullptr;  // row 0
    uint64_t rowPitch = 0;
    CVulkanImage image;
};

// The next value of the process-wide serial counter shared by buffers and images.
uint64_t nextVulkanSerial() noexcept;

// The lowest memory type allowed by typeBits that has every required flag;
// error 99 when there is none.
uint32_t findVulkanMemoryType(const CVulkanDevice& device, uint32_t typeBits, VkMemoryPropertyFlags required);

// With data the memory must be host-visible; non-coherent memory is flushed.
CVulkanBuffer createVulkanBuffer(const CVulkanDevice& device, VkBufferUsageFlags usage,
                                 VkMemoryPropertyFlags properties, uint64_t size, const void* data);
void destroyVulkanBuffer(const CVulkanDevice& device, CVulkanBuffer& buffer);
void destroyVulkanBufferPair(const CVulkanDevice& device, CVulkanBufferPair& pair);
// Device-local vertex and index buffers filled through staging buffers (each
// copy submitted and waited for on the graphics queue); whole 4-byte words only.
CVulkanBufferPair uploadVertexAndIndexBuffers(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                              std::span<const std::byte> vertices,
                                              std::span<const std::byte> indices);
// The same for several pairs at once: one staging buffer, one submission.
struct CVulkanVertexUpload {
    std::span<const std::byte> vertices;
    std::span<const std::byte> indices;
};
std::vector<CVulkanBufferPair> uploadVertexAndIndexBufferSets(const CVulkanDevice& device,
                                                              VkCommandBuffer commandBuffer,
                                                              std::span<const CVulkanVertexUpload> parts);

CVulkanImage createVulkanImage(const CVulkanDevice& device, VkFormat format, uint32_t width, uint32_t height,
                               bool inputAttachment, bool colourAttachment, bool transferSource,
                               bool transferDestination, bool sampled, bool hostReadable,
                               bool shareWithTransferQueue);
void destroyVulkanImage(const CVulkanDevice& device, CVulkanImage& image);
// On a CPU device, faults a new image's memory in, writable, on the calling
// thread; elsewhere, or for memory the host cannot map, it does nothing.
void populateVulkanImageMemory(const CVulkanDevice& device, const CVulkanImage& image);
// Maps a host-readable image for reading (after its copy has completed);
// non-coherent memory is invalidated so that the GPU's writes are seen.
CVulkanMappedImage mapVulkanImage(const CVulkanDevice& device, const CVulkanImage& image);
void unmapVulkanImage(const CVulkanDevice& device, CVulkanMappedImage& mapped);

// --- Recorded commands ---------------------------------------------------------

// 1 to 4 32-bit values (float bits for normalised formats); image in GENERAL.
void clearColourImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& image,
                      std::span<const uint32_t> colour);
// Tightly packed rows into the whole image, which is in TRANSFER_DST_OPTIMAL.
void copyBufferToImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, VkBuffer buffer,
                       const CVulkanImage& image);
// Both images in GENERAL; with barrierFirst the source's writes by earlier
// work on the queue are waited for (a barrier valid on either queue).
void copyImage(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& source,
               const CVulkanImage& destination, bool barrierFirst);
// Inside a render pass: makes earlier draws' colour writes readable by later draws.
void barrierColourAttachmentsForShaderRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                           std::span<const CVulkanImage> images);
void barrierUploadForShaderRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                const CVulkanImage& image);
// After a copy into a host-readable image: makes the copy visible to the host.
void barrierTransferForHostRead(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                const CVulkanImage& image);
void transitionImageLayout(const CVulkanDevice& device, VkCommandBuffer commandBuffer, const CVulkanImage& image,
                           VkImageLayout oldLayout, VkImageLayout newLayout);

// --- Command pools, command buffers and submission -----------------------------

VkCommandPool createCommandPool(const CVulkanDevice& device, bool useTransferFamily);
void destroyCommandPool(const CVulkanDevice& device, VkCommandPool pool);
VkCommandBuffer allocateCommandBuffer(const CVulkanDevice& device, VkCommandPool pool);
void freeCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer, VkCommandPool pool);
void resetCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer);
void beginCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer);
void endCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer);
// Submits and waits until the GPU has finished, holding the queue's lock throughout.
void submitAndWait(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue);
// Submits and returns the fence; the caller passes it to waitForFence.
VkFence submitCommandBuffer(const CVulkanDevice& device, VkCommandBuffer commandBuffer, bool useTransferQueue);
void waitForFence(const CVulkanDevice& device, VkFence fence);

// Hands the images that graphics work writes to the transfer-queue work that
// reads them next (a tile's read-back), in this order:
//   release(graphics commands, images)    recorded last in the graphics work,
//   submitGraphics(graphics commands)     its fence, for waitForFence,
//   acquire(transfer commands, images)    recorded first in the transfer work,
//   submitTransferAndWait(transfer commands).
// With a separate transfer queue a semaphore orders the two submissions and
// makes the writes visible to the transfer work, and images not shared with
// the transfer queue change queue family (released, then acquired). Without
// one, both run on the graphics queue in order and the acquiring barrier waits
// for the writes. Destroy it once both submissions have completed.
class CVulkanQueueHandover {
public:
    explicit CVulkanQueueHandover(const CVulkanDevice& device);
    ~CVulkanQueueHandover();
    CVulkanQueueHandover(const CVulkanQueueHandover&) = delete;
    CVulkanQueueHandover& operator=(const CVulkanQueueHandover&) = delete;

    void release(VkCommandBuffer graphicsCommands, std::span<const CVulkanImage> images) const;
    VkFence submitGraphics(VkCommandBuffer graphicsCommands);
    void acquire(VkCommandBuffer transferCommands, std::span<const CVulkanImage> images) const;
    void submitTransferAndWait(VkCommandBuffer transferCommands);

private:
    const CVulkanDevice& m_device;
    VkSemaphore m_semaphore = VK_NULL_HANDLE;  // only with a separate transfer queue
    bool m_signalling = false;                 // the graphics work that signals it was submitted
};

// --- Render passes, frame buffers, pipelines, samplers and descriptors ---------

struct CVulkanFrameBuffer {
    VkFramebuffer frameBuffer = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct CVulkanPipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

struct CVulkanSampledImage {
    CVulkanImage image;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkSampler sampler = VK_NULL_HANDLE;
};

// One subpass over the colour targets, which may also be input attachments.
// clearBits has one entry per target; dontCareBits may be shorter.
VkRenderPass createRenderPass(const CVulkanDevice& device, std::span<const CVulkanImage> colourTargets,
                              std::span<const uint8_t> clearBits, std::span<const uint8_t> dontCareBits,
                              std::span<const CVulkanImage> inputAttachments);
void destroyRenderPass(const CVulkanDevice& device, VkRenderPass* renderPass);

// Images in the render pass's attachment order, all of one size.
CVulkanFrameBuffer createFrameBuffer(const CVulkanDevice& device, VkRenderPass renderPass,
                                     std::span<const CVulkanImage> images);
void destroyFrameBuffer(const CVulkanDevice& device, CVulkanFrameBuffer& frameBuffer);

// One clear value per entry (up to 4 floats each); viewport and scissor over the frame buffer.
void beginRenderPass(const CVulkanDevice& device, VkRenderPass renderPass, VkCommandBuffer commandBuffer,
                     std::span<const std::vector<float>> clearValues, const CVulkanFrameBuffer& frameBuffer);
// The same over a part of the frame buffer (clamped to it): loads, stores and
// draws stay inside it; the viewport still covers the whole frame buffer. A part
// that misses the frame buffer is bad arguments.
void beginRenderPass(const CVulkanDevice& device, VkRenderPass renderPass, VkCommandBuffer commandBuffer,
                     std::span<const std::vector<float>> clearValues, const CVulkanFrameBuffer& frameBuffer,
                     int32_t x, int32_t y, int32_t width, int32_t height);
void endRenderPass(const CVulkanDevice& device, VkCommandBuffer commandBuffer);

// Fixed-function blending off; write masks one per attachment (empty: all 15).
// Fragment push constants at offset 0, vertex push constants after them.
CVulkanPipeline createGraphicsPipeline(const CVulkanDevice& device, VkRenderPass renderPass,
                                       uint32_t colourAttachmentCount, std::span<const uint8_t> writeMasks,
                                       VkDescriptorSetLayout setLayout, bool hasVertexInput,
                                       uint32_t vertexColourComponents, bool hasTextureCoordinates,
                                       VkShaderModule vertexShader, uint32_t vertexPushSize,
                                       VkShaderModule fragmentShader, uint32_t fragmentPushSize);
void destroyGraphicsPipeline(const CVulkanDevice& device, CVulkanPipeline& pipeline);

void bindPipeline(const CVulkanDevice& device, const CVulkanPipeline& pipeline, VkCommandBuffer commandBuffer);
void bindDescriptorSet(const CVulkanDevice& device, VkDescriptorSet set, VkPipelineLayout layout,
                       VkCommandBuffer commandBuffer);
void bindVertexAndIndexBuffers(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                               const CVulkanBufferPair& buffers);

VkSampler createSampler(const CVulkanDevice& device, bool linear);
VkShaderModule createShaderModule(const CVulkanDevice& device, const uint32_t* words, size_t sizeInBytes);
void destroyShaderModule(const CVulkanDevice& device, VkShaderModule* module);

// What one descriptor pool holds: sets, and descriptors of each of its two types.
inline constexpr uint32_t kVornDescriptorPoolSets = 204800;
inline constexpr uint32_t kVornDescriptorPoolDescriptors = 204800;
VkDescriptorPool createDescriptorPool(const CVulkanDevice& device);
void destroyDescriptorPool(const CVulkanDevice& device, VkDescriptorPool* pool);
// Bindings 0..n-1 input attachments, n..n+s-1 combined image samplers, fragment stage.
VkDescriptorSetLayout createDescriptorSetLayout(const CVulkanDevice& device, uint32_t inputAttachments,
                                                uint32_t sampledImages);
void destroyDescriptorSetLayout(const CVulkanDevice& device, VkDescriptorSetLayout layout);
VkDescriptorSet allocateDescriptorSet(const CVulkanDevice& device, VkDescriptorPool pool,
                                      std::span<const CVulkanImage> inputAttachments,
                                      std::span<const CVulkanSampledImage> sampledImages,
                                      VkDescriptorSetLayout layout);

// --- Recording wrappers of the drawing code --------------------------------------

void cmdDraw(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer, uint32_t vertexCount,
             uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance);
void cmdDrawIndexed(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer, uint32_t indexCount,
                    uint32_t instanceCount, uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance);
void cmdPushConstants(const CVulkanDeviceFunctions& functions, VkCommandBuffer commandBuffer,
                      VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                      const void* values);

}  // namespace TulnOrvo
