// The renderer object: creation from the settings, the GPU listing, teardown.
#include "vulkanrender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "kplerror.h"
#include "kplplatform.h"
#include "kplsession.h"
#include "tulnorvo.h"
#include "vkrcolourconversion.h"
#include "vkrtiling.h"

namespace TulnOrvo {

namespace {

// The default argument is evaluated where the function is called, so the error carries the
// caller's line and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kVulkanRenderPlace, line); }

// A setting used only when it is a positive whole number.
bool positiveSetting(const char* name, int& value) {
    // Reading into a local leaves value untouched on a false return, so callers store their
    // default in it first. A setting of 0 or -3 counts as not set.
    int v = 0;
    if (!kplGetEnvInt(name, v) || v <= 0) return false;
    value = v;
    return true;
}

// The instance of the last listing, kept for the next renderer (or until the
// process ends), with the driver selection it was made under.
struct CListingInstance {
    // Guards the three fields below, which are swapped or taken together so that an instance stays
    // with its loader and driver selection.
    std::mutex lock;
    CVulkanLoader loader;
    CVulkanInstance instance;
    std::string drivers;
};

CListingInstance& listingInstance() {
    static CListingInstance kept;
    return kept;
}

// The variables by which the loader chooses its drivers.
std::string driverSelection() {
    // An unset variable adds the byte 1 and each entry ends in a zero byte, so unset differs from
    // empty and neighbouring values cannot run together. The values "a", empty and unset give a,
    // 0, 0, 1, 0.
    std::string text;
    for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES"}) {
        const char* value = std::getenv(name);
        text += value ? value : "\x01";
        text += '\0';
    }
    return text;
}

// Takes over both objects. After the swaps the parameters hold the pair kept before, or the empty
// pair on the first call, and these are what the end of the function destroys.
void keepListingInstance(CVulkanLoader loader, CVulkanInstance instance) {
    CListingInstance& kept = listingInstance();
    std::string drivers = driverSelection();
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        std::swap(kept.loader, loader);
        std::swap(kept.instance, instance);
        kept.drivers.swap(drivers);
    }
    // The one it replaces goes outside the lock.
    destroyVulkanInstance(instance);
    // The loader goes after the instance that was created through it.
    destroyVulkanLoader(loader);
}

}  // namespace

// Moves the kept pair to the caller, who then has to destroy it. The slot is left empty, so two
// renderers cannot share one instance. On false the arguments are unchanged, and a pair kept under
// another driver selection stays in the slot.
bool takeListingInstance(CVulkanLoader& loader, CVulkanInstance& instance) {
    CListingInstance& kept = listingInstance();
    const std::string drivers = driverSelection();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (!kept.instance.instance || kept.drivers != drivers) return false;
    loader = std::exchange(kept.loader, CVulkanLoader());
    instance = std::exchange(kept.instance, CVulkanInstance());
    return true;
}

// Derives the counts from the processors, with each setting overriding its own default. With 8
// processors there are 4 threads, 4 image sets and 2 parallel sets; with 32 the cap gives 6, 6 and
// 3. A thread setting is not capped, and the later defaults follow it: 12 threads give 12 sets and
// 6 parallel.
CVkRThreadSettings readThreadSettings(int32_t processors) {
    CVkRThreadSettings s;
    // One processor still needs one render thread and one image set.
    int threads = std::max(std::min(processors / 2, 6), 1);
    positiveSetting("ORVO_VORN_NUM_RENDER_THREADS", threads);
    s.renderThreads = threads;
    int sets = threads;
    positiveSetting("ORVO_VORN_NUM_IMAGE_SETS", sets);
    s.imageSets = uint32_t(std::max(sets, 0));
    int parallel = std::max(threads / 2, 1);
    int fromEnv = 0;
    // A value above 255 is ignored, not clamped: 300 keeps the derived number and leaves the flag
    // as it was. The flag matters later, because makeTiles asks for a single image set on a CPU
    // device unless it is set.
    if (positiveSetting("ORVO_VORN_NUM_PARALLEL_IMAGE_SETS", fromEnv) && fromEnv <= 255) {
        parallel = fromEnv;
        s.parallelImageSetsSet = true;
    }
    s.parallelImageSets = uint32_t(parallel);
    return s;
}

// --- Creation -------------------------------------------------------------------------

KPL::shared_ptr<IVornRenderer> IVornRenderer::create(const KPL::shared_ptr<KPL::IKPLClassFactory>& root,
                                                     int32_t deviceIndex) {
    // A failed initialisation destroys the half-made renderer with this reference.
    KPL::shared_ptr<CVulkanRenderer> renderer = KPL::makeObject<CVulkanRenderer>();
    renderer->init(root, deviceIndex);
    return renderer;
}

KPL::CKPLVector<IVornRenderer::CGpuDeviceInfo> IVornRenderer::enumerateGpuDevices() {
    CVulkanLoader loader = createVulkanLoader();
    CVulkanInstance instance;
    try {
        instance = createVulkanInstance(loader);
        // The list is made before the instance is handed over. Once it is in the shared slot,
        // another thread may take it or replace and destroy it.
        KPL::CKPLVector<CGpuDeviceInfo> list = makeGpuDeviceInfoList(instance);
        // A renderer usually follows a listing: it takes this instance.
        keepListingInstance(std::exchange(loader, CVulkanLoader()), std::exchange(instance, CVulkanInstance()));
        return list;
    } catch (...) {
        // If the failure comes after the exchange, both locals are already empty, so the kept pair
        // is not destroyed a second time.
        destroyVulkanInstance(instance);
        destroyVulkanLoader(loader);
        throw;
    }
}

CVulkanRenderer::CVulkanRenderer() = default;

// This also runs when init throws, since the object itself was fully constructed by then. destroy
// therefore has to cope with members that init did not reach.
CVulkanRenderer::~CVulkanRenderer() { destroy(); }

// Builds the renderer in dependency order: thread pool and budget divisor, then instance and
// device, then what lives on the device, and last the placeholder images. A null root is refused
// before any member changes.
void CVulkanRenderer::init(const KPL::shared_ptr<KPL::IKPLClassFactory>& root, int32_t deviceIndex) {
    if (!root) badArguments();

    const CVkRThreadSettings threads = readThreadSettings(kplGetProcessorCount());
    m_renderThreadPool = KPL::IThreadPool::create(threads.renderThreads);
    // The default divisor follows the number of threads the pool reports, which need not be the
    // number asked for.
    const uint32_t poolThreads = uint32_t(std::max(m_renderThreadPool->getThreadCount(), 0));
    m_budgetDivisor = defaultBudgetDivisor(poolThreads);
    int divisor = 0;
    if (positiveSetting("ORVO_VORN_MEMORY_BUDGET_DIVISOR", divisor)) {
        std::printf("Using ORVO_VORN_MEMORY_BUDGET_DIVISOR %d\n", divisor);
        std::fflush(stdout);
        m_budgetDivisor = uint32_t(divisor);
        // Records that the divisor was chosen by the user: getTileLimits then leaves the budget
        // alone and makeTiles keeps its first tiles.
        m_budgetDivisorSet = true;
    }
    m_parallelImageSets = threads.parallelImageSets;
    m_parallelImageSetsSet = threads.parallelImageSetsSet;
    m_physicalBytes = physicalMemoryBytes();

    m_root = root;
    // Uploads run on the process-wide pool.
    KPL::createProcessThreadPool();
    m_colourManager = KPL::IColorManager::create(m_root.get());
    m_usingOutputIntent = false;
    m_use16BitInternal = false;
    m_cmFirst = m_colourManager->getColorManagementOptionA();
    m_cmSecond = m_colourManager->getColorManagementOptionB();

    // False leaves both members as they were, so a new loader and instance are created in their
    // place.
    if (!takeListingInstance(m_loader, m_instance)) {
        m_loader = createVulkanLoader();
        m_instance = createVulkanInstance(m_loader);
    }
    // The device has to exist before the cache file is loaded, because the file's name and its
    // check come from the device's identity.
    createVulkanDevice(m_instance, m_device, deviceIndex);
    loadPipelineCacheFile();

    // This object and the ones below receive the address of m_device, so destroy releases them
    // before it destroys the device.
    m_imageSets = CVkRReusableImages::create(&m_device, threads.imageSets, threads.parallelImageSets, false);
    m_limits = readCacheLimits(m_device.deviceLocalBytes, m_device.cpuDevice, m_physicalBytes);
    m_hostImageCache.init(&m_device, m_limits.hostImageBytes);
    // The budget depends on the device-local memory, so this cannot be checked earlier, where the
    // divisor is read.
    if (getTileBudget() == 0)
        throwVornInternalError("The GPU's memory budget per tile is 0 bytes: ORVO_VORN_MEMORY_BUDGET_DIVISOR is "
                               "larger than its device-local memory",
                               kVulkanRenderPlace);
    m_descriptorSetCollection.setDevice(&m_device);
    m_commandPools.setDevice(&m_device);
    m_shaderModules.setDevice(&m_device);

    m_linearSampler = KPL::makeObject<CVkRSampler>(&m_device, createSampler(m_device, true));
    m_nearestSampler = KPL::makeObject<CVkRSampler>(&m_device, createSampler(m_device, false));

    m_caches.applyLimits(m_limits);
    m_maxUploadImageDimension = m_limits.maxUploadImageDimension;
    m_colourConversions = CVkRColourConversions::create(m_root.get(), &m_device);
    m_colourConversions->setCostLimit(m_limits.conversionImagesCost);
    m_colourScenarioCache.setCostLimit(m_limits.colourScenariosCost);

    // The placeholder images that stand in for attachments in sets of
    // pipelines that do not read them.
    m_placeholderImage = KPL::makeObject<CVkRImage>(
        createVulkanImage(m_device, VK_FORMAT_R8_UNORM, 1, 1, true, true, false, false, false, false, false),
        &m_device);
    m_placeholderSampled = KPL::makeObject<CVkRImage>(
        createVulkanImage(m_device, VK_FORMAT_R8_UNORM, 1, 1, true, true, false, true, true, false, false),
        &m_device);
    {
        // The root object is the session; a bare class factory gets one of its own.
        auto* sdk = dynamic_cast<TulnOrvo::ITulnOrvo*>(m_root.get());
        KPL::shared_ptr<KPL::ISession> session =
            sdk ? KPL::shared_ptr<KPL::ISession>(sdk) : KPL::createSession(m_root.get());
        m_rendererTransform = IRendererTransform::create(session, nullptr);
    }
    m_rendererTransform->setRenderTransparency(true);

    // Both placeholders leave the undefined layout once, here, before any rendering. No pixel is
    // written to them, so their contents must not matter to whatever binds them.
    auto pool = m_commandPools.takeCommandPool();
    auto commands = pool->getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    for (const KPL::shared_ptr<CVkRImage>& image : {m_placeholderImage, m_placeholderSampled})
        transitionImageLayout(m_device, commands->get(), image->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_GENERAL);
    commands->end();
    commands->submit();
    // The command buffer goes back to its pool before the pool itself is returned.
    pool->returnCommandBuffer(commands);
    m_commandPools.returnCommandPool(pool);
}

uint64_t CVulkanRenderer::getTileBudget() const noexcept {
    return tileMemoryBudget(m_device.deviceLocalBytes, m_budgetDivisor);
}

// Gives the memory budget and the largest side for a tile. A GPU gets the plain values; on a CPU
// device each may be lowered to what physical memory allows, unless the user fixed it by a
// setting. An imageSets of 0 means the renderer's own parallel number.
CVkRTileLimits CVulkanRenderer::getTileLimits(uint8_t depth, uint8_t factor, uint32_t width, uint32_t height,
                                              const CVkRPageEstimate& page, uint32_t tilerNesting, bool* uniform,
                                              uint32_t imageSets) const {
    CVkRTileLimits limits{getTileBudget(), maxTileDimension()};
    // Set before the early return, so a caller that passes a pointer gets a value on each path. It
    // turns true when the CPU limit was applied to the side.
    if (uniform) *uniform = false;
    if (!m_device.cpuDevice) return limits;
    const uint32_t threads = m_renderThreadPool ? uint32_t(std::max(m_renderThreadPool->getThreadCount(), 1)) : 1u;
    const CVkRTileLimits cpu =
        cpuTileLimits(m_physicalBytes, imageSets ? imageSets : m_parallelImageSets, threads, depth, factor, width,
                      height, page, tilerNesting);
    if (!m_budgetDivisorSet) limits.budget = std::min(limits.budget, cpu.budget);
    int side = 0;
    if (!(kplGetEnvInt("ORVO_VORN_MAX_IMAGE_DIMENSION", side) && side > 0)) {
        limits.maxDimension = std::min(limits.maxDimension, cpu.maxDimension);
        if (uniform) *uniform = true;
    }
    return limits;
}

// Cuts the page with the plain budget first. On a CPU device it then estimates the memory these
// tiles need and chooses again under tighter limits if they do not fit. The result is the number
// of image sets to use, where 0 leaves the renderer's own number in force.
uint32_t CVulkanRenderer::makeTiles(CVkRTiler& tiler, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                    const CRenderSpec& spec, uint8_t depth,
                                    const CVkRColourIntercepts& intercepts) const {
    tiler.createTiles(getTileBudget(), m_device.maxImageDimension2D, content, spec.sourceRect, spec.width, spec.height,
                      depth, spec.antiAliasFactor, spec, &intercepts);
    if (!m_device.cpuDevice) return 0;
    // Its one queue draws one tile at a time: more image sets only hold more
    // memory.
    const uint32_t slots = m_parallelImageSetsSet ? 0u : 1u;
    int side = 0;
    // A divisor or dimension set by the user is taken as final: the first tiles stand and no
    // estimate is made.
    if (m_budgetDivisorSet || (kplGetEnvInt("ORVO_VORN_MAX_IMAGE_DIMENSION", side) && side > 0)) return slots;
    uint32_t groups = 0;
    // Finds the deepest cell: depths 1, 3 and 2 give 3. The page's nesting is the larger of this
    // and what its images need.
    for (uint32_t d : tiler.getCellDepths()) groups = std::max(groups, d);
    const CVkRPageImages images = estimatePageImages(content);
    CVkRPageEstimate page;
    page.nesting = std::max(images.nesting, groups);
    // Relaxed order is enough, since the flag is used for its value alone and no other data is
    // read on the strength of it.
    page.opaque = images.opaque && !m_forceTransparencyRoad.load(std::memory_order_relaxed);
    page.alpha = spec.alpha;
    // The cast comes first so that the product is computed in 64 bits. A page of 40000 by 30000
    // with four 8-bit channels takes 4,800,000,000 bytes, more than 32 bits can hold.
    page.outputBytes = uint64_t(spec.width) * spec.height * renderSpecChannels(spec) * (spec.depth / 8);
    const uint32_t threads = m_renderThreadPool ? uint32_t(std::max(m_renderThreadPool->getThreadCount(), 1)) : 1u;
    const uint32_t sets = slots ? slots : m_parallelImageSets;
    // The tiles as they are, when they fit: the same tiles give the same pixels.
    const KPL::CKPLVector<CVkRRenderTile>& tiles = tiler.getTiles();
    uint32_t largest = 0;
    for (const CVkRRenderTile& t : tiles) largest = std::max({largest, t.width, t.height});
    // Several tiles are judged by their longest side after anti-aliasing: tiles of 1024 by 768 and
    // 1024 by 300 with factor 2 pass 2048. A single tile passes 0, and the page size goes along in
    // either case.
    const uint64_t estimate =
        cpuPageImageEstimate(tiles.size() == 1 ? 0 : largest * spec.antiAliasFactor, sets, threads, depth,
                             spec.antiAliasFactor, spec.width, spec.height, page);
    if (estimate <= cpuPageImageBytes(m_physicalBytes)) return slots;
    bool uniform = false;
    // Uses the same page, nesting and image sets as the estimate, so the new limits answer the
    // case that did not fit.
    const CVkRTileLimits limits =
        getTileLimits(depth, spec.antiAliasFactor, spec.width, spec.height, page, groups, &uniform, sets);
    // The new side limit has to be in place before the tiles are chosen again.
    tiler.setMaxDimension(limits.maxDimension, uniform);
    tiler.chooseTiles(limits.budget, spec.sourceRect);
    return slots;
}

// --- Work on the process-wide pool -------------------------------------------------------

void CVulkanRenderer::workStarted() {
    // Has to be called before the work is queued. Otherwise waitForWork could see a count of zero
    // and let teardown go on while a task is still to run.
    std::lock_guard<std::mutex> guard(m_workLock);
    ++m_workInFlight;
}

void CVulkanRenderer::workFinished() noexcept {
    std::lock_guard<std::mutex> guard(m_workLock);
    if (m_workInFlight > 0) --m_workInFlight;
    // Notifying under the lock keeps a waiter from returning, and the renderer from being
    // destroyed, while the condition variable is still in use here.
    if (m_workInFlight == 0) m_workDone.notify_all();
}

void CVulkanRenderer::waitForWork() noexcept {
    std::unique_lock<std::mutex> guard(m_workLock);
    // The condition is tested before sleeping and after each wake-up, so an idle renderer returns
    // at once and a spurious wake-up does no harm.
    m_workDone.wait(guard, [&] { return m_workInFlight == 0; });
}

// --- Teardown ----------------------------------------------------------------------------

namespace {

// Collects the identity that pipeline cache data is tied to: Vulkan drivers accept such data for a
// matching vendor, device and cache UUID.
CVkRPipelineCacheDevice cacheDeviceOf(const CVulkanDevice& device) {
    CVkRPipelineCacheDevice d;
    d.vendorId = device.vendorId;
    d.deviceId = device.deviceId;
    std::memcpy(d.uuid, device.pipelineCacheUUID, sizeof d.uuid);
    return d;
}

}  // namespace

void CVulkanRenderer::loadPipelineCacheFile() {
    m_pipelineCacheFolder = pipelineCacheFolder();
    // An empty folder name turns the file off for saving too, as savePipelineCacheFile makes the
    // same test.
    if (m_pipelineCacheFolder.empty() || !m_device.device) return;
    const CVkRPipelineCacheDevice device = cacheDeviceOf(m_device);
    const std::string path = m_pipelineCacheFolder + "/" + pipelineCacheFileName(device);
    CVkRPipelineCacheContents contents;
    if (readPipelineCacheFile(path, device, contents) != EVkRPipelineCacheRead::kRead) {
        // Any result but a full read, a missing file included, makes the save at teardown write
        // the file even if no new pipeline was recorded.
        m_pipelineCacheRewrite = true;
        return;
    }
    if (!contents.data.empty() && !seedVulkanPipelineCache(m_device, contents.data)) {
        KPL::reportWarningMessage("TulnOrvo::CVulkanRenderer::loadPipelineCacheFile",
                                  ("The driver refuses the pipeline cache file " + path + "; it is written again")
                                      .c_str());
        m_pipelineCacheRewrite = true;
        return;
    }
    // The keys are recorded after the driver has taken the data. Keys from a refused file would
    // otherwise pass for pipelines already stored.
    m_pipelineCacheRecord.setLoaded(std::move(contents.keys));
}

// Reads the cache back from the driver, so it has to run while the device is alive. A failure
// becomes a warning, which lets teardown continue.
void CVulkanRenderer::savePipelineCacheFile() noexcept {
    if (m_pipelineCacheFolder.empty() || !m_device.device || !m_device.pipelineCache) return;
    try {
        CVkRPipelineCacheContents contents;
        const bool fresh = m_pipelineCacheRecord.keysToWrite(contents.keys);
        // Without new keys or a pending rewrite, the file on disk already serves and is left
        // alone.
        if (!fresh && !m_pipelineCacheRewrite) return;
        contents.data = getVulkanPipelineCacheData(m_device);
        writePipelineCacheFile(m_pipelineCacheFolder, cacheDeviceOf(m_device), contents);
    } catch (...) {
        KPL::reportWarningMessage("TulnOrvo::CVulkanRenderer::savePipelineCacheFile",
                                  "The pipeline cache could not be read from the driver; it is not written");
    }
}

// Releases things in the reverse of their dependence: queued work, objects on the device, the
// device, the instance, the loader, and the root last. It must also work after an init that
// stopped halfway.
void CVulkanRenderer::destroy() noexcept {
    // Nothing the renderer queued outlives it.
    waitForWork();
    savePipelineCacheFile();
    try {
        m_shaderModules.clear();
        m_caches.uploadedImages.clear();
        m_caches.clearPipelines();
        m_colourConversions = nullptr;
        m_descriptorSetCollection.clear();
        m_commandPools.clear();
        m_renderThreadPool = nullptr;
        m_caches.clearVertexData();
        m_imageSets = nullptr;
        m_hostImageCache.clear();
        m_linearSampler = nullptr;
        m_nearestSampler = nullptr;
        m_placeholderImage = nullptr;
        m_placeholderSampled = nullptr;
    } catch (...) {
    }
    // Vulkan requires the objects created on a device to be destroyed before it, hence the
    // releases above.
    destroyVulkanDevice(m_device);
    try {
        destroyVulkanInstance(m_instance);
    } catch (...) {
    }
    destroyVulkanLoader(m_loader);
    m_colourManager = nullptr;
    m_rendererTransform = nullptr;
    // What is left holds no GPU object.
    try {
        m_caches.shades.clear();
        m_caches.shapes.clear();
        m_caches.glyphDecisions.clear();
        m_colourScenarioCache.clear();
    } catch (...) {
    }
    // The colour manager and the renderer transform were created from the root, so the reference
    // to it is dropped after theirs.
    m_root = nullptr;
}

}  // namespace TulnOrvo
