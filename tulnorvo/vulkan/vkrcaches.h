// The memory budget and the renderer's caches of GPU objects. Every cache is
// a KPL::CKPLCache with its own lock, bounded by a total cost, a count or
// both; limits come from the ORVO_VORN_... settings.
#pragma once

#include <cstdint>

#include "domshape.h"
#include "kplcache.h"
#include "kplvector.h"
#include "vkrbuildscenestate.h"
#include "vkrimage.h"
#include "vkrpipelines.h"

namespace TulnOrvo {

// The per-tile memory budget: device-local memory / divisor (0 while the
// divisor is not set).
uint64_t tileMemoryBudget(uint64_t deviceLocalBytes, uint32_t budgetDivisor) noexcept;
// The default divisor for a render pool of that many threads: max(4, n * 6 / 4).
uint32_t defaultBudgetDivisor(uint32_t renderThreads) noexcept;

// On a CPU device the "device-local" memory is the host's: the images of one
// page are kept within 1/64 of the physical memory and never above 512 MiB.
// The tiler's per-tile budget and largest tile side that do so, for a page
// of width x height output pixels at that depth and anti-alias factor, whose
// passes nest `nesting` deep (CVkRPageImages) and the tiler's scan finds
// groups `tilerNesting` deep. An image set takes (9 x nesting + 17) bytes a
// super-sampled pixel at 8 bits (twice that at 16), or 4 for a page of
// opaque fills (8 with alpha); a tile's host-visible image, and at a factor
// above 1 its reduced image, 4 (8) bytes an output pixel; the page image the
// tiles are copied into counts too. A page that fits as one tile uses one
// image set and one host-visible image; tiles of one side use the image sets
// given and a host-visible image for each render thread.
struct CVkRTileLimits {
    uint64_t budget = 0;
    uint32_t maxDimension = 0;
};
struct CVkRPageEstimate {
    uint32_t nesting = 0;
    bool opaque = false;
    bool alpha = false;
    uint64_t outputBytes = 0;  // the page image the tiles are copied into
};
inline constexpr uint64_t kVkRCpuPageImageBytes = uint64_t(512) << 20;
inline constexpr uint64_t kVkRCpuPageImageShare = 64;
uint64_t cpuPageImageBytes(uint64_t physicalBytes) noexcept;
// What the images of a page in tiles of `side` super-sampled pixels take
// (side 0: one tile of the page's own size).
uint64_t cpuPageImageEstimate(uint32_t side, uint32_t parallelImageSets, uint32_t renderThreads, uint8_t depth,
                              uint8_t factor, uint32_t width, uint32_t height,
                              const CVkRPageEstimate& page) noexcept;
CVkRTileLimits cpuTileLimits(uint64_t physicalBytes, uint32_t parallelImageSets, uint32_t renderThreads,
                             uint8_t depth, uint8_t factor, uint32_t width, uint32_t height,
                             const CVkRPageEstimate& page, uint32_t tilerNesting) noexcept;
// The host's physical memory (0 when unknown).
uint64_t physicalMemoryBytes() noexcept;

// A setting used only when it is set, wholly a base-10 integer and above 0;
// else false and value untouched.
bool readPositiveSetting(const char* name, uint64_t& value);
// The same for a size in megabytes, returned in bytes.
bool readMegabyteSetting(const char* name, uint64_t& bytes);

// Every cache limit of the renderer, from the device-local memory and the
// settings (0 means no limit of that measure).
struct CVkRCacheLimits {
    uint64_t uploadedImagesCost = 0;      // bytes; device-local / 3, ORVO_VORN_IMAGE_CACHE_SIZE_MB
    uint64_t shadesCost = 10000;          // ORVO_VORN_NUM_CACHED_SHADES
    uint64_t shapesCost = 100000;         // ORVO_VORN_NUM_CACHED_SHAPES
    uint64_t vertexInfoCount = 1000000;   // ORVO_VORN_NUM_VERTEX_CACHE_ENTRIES
    uint64_t vertexBufferCount = 5120;    // ORVO_VORN_NUM_VERTEX_BUFFER_CACHE_ENTRIES
    uint64_t vertexBufferCost = 268435456;  // bytes; ORVO_VORN_VERTEX_BUFFER_CACHE_MB
    uint64_t pipelinesCost = 1000;        // ORVO_VORN_NUM_CACHED_PIPELINE_SETS
    uint64_t glyphDecisionsCost = 1000;
    uint64_t colourScenariosCost = 64;
    uint64_t conversionImagesCost = 104857600;  // bytes, fixed
    uint64_t hostImageBytes = 0;          // device-local / 4, ORVO_VORN_HOST_IMAGE_CACHE_SIZE_MB
    uint32_t maxUploadImageDimension = 8192;  // ORVO_VORN_MAX_UPLOAD_IMAGE_DIMENSION
};
// On a CPU device the host-visible image cache keeps no more than a page's
// images (cpuPageImageBytes of physicalBytes) unless its setting says otherwise.
CVkRCacheLimits readCacheLimits(uint64_t deviceLocalBytes, bool cpuDevice = false, uint64_t physicalBytes = 0);

struct CVkRVertexInfo;

// One vertex of a shade triangle before upload: device position of the tile
// and colour components in the scene colour space (the first n of four).
struct CVkRShadeVertex {
    double x = 0.0;
    double y = 0.0;
    float colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(CVkRShadeVertex) == 32, "shade vertices are hashed as 32 bytes");
using CVkRShadeVertices = KPL::CKPLVector<CVkRShadeVertex>;

// The vertex data of cached shapes: where a shape's triangles lie, and the
// buffers that hold them (keyed by the vertex buffer's serial). The two
// evict independently, so a user finding a record checks its buffer too.
class CVkRVertexCache {
public:
    struct CCachedVertexInfo {
        int32_t firstIndex = 0;
        int32_t indexCount = 0;
        uint64_t vertexBufferKey = 0;
    };
    CVkRVertexCache() = default;
    virtual ~CVkRVertexCache() = default;
    CVkRVertexCache(const CVkRVertexCache&) = delete;
    CVkRVertexCache& operator=(const CVkRVertexCache&) = delete;

    // Count limit, then count and byte limits in two steps, each pruning.
    void applyLimits(const CVkRCacheLimits& limits);
    // Puts a buffer under its serial with its allocation sizes as cost.
    bool putVertexBuffer(const KPL::shared_ptr<CVkRVertexBuffer>& buffer);
    // The range holding a shape's quads under the transform, found when both
    // its record and its buffer are still cached.
    bool findShapeVertices(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& transform,
                           CVkRVertexInfo& out);
    void addShapeVertices(const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::CTransformMatrix<double>& transform,
                          const CVkRVertexInfo& info);
    // The same for a shade's triangles of n colour components, keyed by
    // their bytes, the transform and n (an empty list is error 16).
    bool findShadeVertices(const CVkRShadeVertices& vertices, uint32_t components,
                           const KPL::CTransformMatrix<double>& transform, CVkRVertexInfo& out);
    void addShadeVertices(const CVkRShadeVertices& vertices, uint32_t components,
                          const KPL::CTransformMatrix<double>& transform, const CVkRVertexInfo& info);
    // The same by key.
    bool findVertices(uint64_t key, CVkRVertexInfo& out);
    void addVertices(uint64_t key, const CVkRVertexInfo& info);
    void clear();

    KPL::CKPLCache<CCachedVertexInfo> vertexInfo;
    KPL::CKPLCache<KPL::shared_ptr<CVkRVertexBuffer>> vertexBuffers;
};

// A finished shade kept for reuse; never changed once made.
class CVkRCachedShade : public virtual KPL::IRCObject {
public:
    CVkRCachedShade(const CVkRShadeVertices& v, const KPL::shared_ptr<KPL::IDOMShape>& s, bool scratch)
        : vertices(v), shape(s), needsScratchUpdate(scratch) {}
    ~CVkRCachedShade() override = default;
    CVkRCachedShade(const CVkRCachedShade&) = delete;
    CVkRCachedShade& operator=(const CVkRCachedShade&) = delete;

    const CVkRShadeVertices vertices;
    const KPL::shared_ptr<KPL::IDOMShape> shape;
    const bool needsScratchUpdate;
};

// The caches of GPU objects this layer defines, as the renderer holds them.
// Everything they hold refers to the device: empty them (clearBeforeDevice)
// before the device goes; the pipeline sets first, the vertex data later.
struct CVkRObjectCaches {
    CVkRPipelineSetCache pipelines;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMShape>> shapes;
    CVkRVertexCache vertexCache;
    KPL::CKPLCache<unsigned char> glyphDecisions;
    // Shared by every tile and page; guarded, beyond its own lock, by the
    // renderer's image lock for the steps that read and then change it.
    KPL::CKPLCache<KPL::shared_ptr<CVkRUploadedImage>> uploadedImages;
    KPL::CKPLCache<KPL::shared_ptr<CVkRCachedShade>> shades;

    // Each limit stored under its cache's lock and followed by a prune.
    void applyLimits(const CVkRCacheLimits& limits);
    void clearPipelines() { pipelines.clear(); }
    void clearVertexData() { vertexCache.clear(); }
    void clearImages() {
        uploadedImages.clear();
        shades.clear();
    }
    // Both, in the renderer's teardown order.
    void clearBeforeDevice();
};

}  // namespace TulnOrvo
