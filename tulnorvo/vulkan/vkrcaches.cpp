/*
 * Works out how much memory page tiles and caches may take, then applies the cache limits. For a
 * CPU device, cpuTileLimits tries tile sides against cpuPageImageEstimate until one fits the share
 * from cpuPageImageBytes; readCacheLimits caps the host image cache by that same share. Settings
 * from the environment override computed defaults. The resulting CVkRCacheLimits is handed to
 * CVkRObjectCaches::applyLimits, which passes the vertex part on to CVkRVertexCache.
 */
#include "vkrcaches.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kplplatform.h"

#include <unistd.h>

namespace TulnOrvo {

uint64_t tileMemoryBudget(uint64_t deviceLocalBytes, uint32_t budgetDivisor) noexcept {
    return budgetDivisor == 0 ? 0 : deviceLocalBytes / budgetDivisor;
}

uint32_t defaultBudgetDivisor(uint32_t renderThreads) noexcept {
    // Integer division rounds down: 8 threads give 12, 5 give 7, and 2 give 3, which is raised to
    // 4.
    const uint32_t scaled = (renderThreads * 6u) / 4u;
    return scaled > 4 ? scaled : 4;
}

uint64_t cpuPageImageBytes(uint64_t physicalBytes) noexcept {
    const uint64_t share = physicalBytes / kVkRCpuPageImageShare;
    // Unknown memory (0) gets the full 512 MiB rather than nothing. 16 GiB gives 256 MiB, and from
    // 32 GiB on the cap holds.
    return share > 0 && share < kVkRCpuPageImageBytes ? share : kVkRCpuPageImageBytes;
}

uint64_t cpuPageImageEstimate(uint32_t side, uint32_t parallelImageSets, uint32_t renderThreads, uint8_t depth,
                              uint8_t factor, uint32_t width, uint32_t height,
                              const CVkRPageEstimate& page) noexcept {
    const uint64_t k = depth == 16 ? 2 : 1, f = factor ? factor : 1, targets = page.alpha ? 2 : 1;
    const uint64_t set = (page.opaque ? 4 * targets : 9 * uint64_t(page.nesting) + 17) * k;
    const uint64_t output = 4 * targets * k, reduced = f > 1 ? output : 0;
    if (side == 0) {
        const uint64_t pixels = uint64_t(width) * height;
        // Image sets count super-sampled pixels, hence f twice; the other images count output
        // pixels. For 1000 x 1000 at 8 bits, factor 2, nesting 1, no alpha or opaque fills: 26 *
        // 4000000 + 8 * 1000000 = 112000000 bytes, plus outputBytes.
        return set * pixels * f * f + (output + reduced) * pixels + page.outputBytes;
    }
    // Width and height play no part for tiles. The side should be a multiple of f, as
    // cpuTileLimits passes it, or side / f drops a remainder.
    const uint64_t super = uint64_t(side) * side, out = uint64_t(side / f) * (side / f);
    return uint64_t(parallelImageSets ? parallelImageSets : 1) * (set * super + reduced * out) +
           uint64_t(renderThreads ? renderThreads : 1) * output * out + page.outputBytes;
}

// The fit is judged by the page's own nesting, but the budget uses tilerNesting and the full
// per-pixel cost even for opaque pages, so the budget can exceed the share.
CVkRTileLimits cpuTileLimits(uint64_t physicalBytes, uint32_t parallelImageSets, uint32_t renderThreads,
                             uint8_t depth, uint8_t factor, uint32_t width, uint32_t height,
                             const CVkRPageEstimate& page, uint32_t tilerNesting) noexcept {
    const uint64_t share = cpuPageImageBytes(physicalBytes);
    const uint64_t k = depth == 16 ? 2 : 1, f = factor ? factor : 1, tiler = (9 * uint64_t(tilerNesting) + 17) * k;
    // The largest multiple of f up to 512, so a cell covers whole output pixels: factor 3 gives
    // 510.
    const uint64_t cell = 512 - 512 % f;
    auto fits = [&](uint64_t side) {
        return cpuPageImageEstimate(uint32_t(side), parallelImageSets, renderThreads, depth, factor, width, height,
                                    page) <= share;
    };
    CVkRTileLimits limits;
    // The whole page as one tile when it fits: the tiler takes a side of
    // whole cells that covers it.
    const uint64_t longest = std::max<uint64_t>(uint64_t(width) * f, uint64_t(height) * f);
    // Rounds up to whole cells, at least one. At factor 3 a longest page side of 1000 is 3000
    // super-sampled pixels, which becomes 6 cells or 3060.
    const uint64_t cover = std::max((longest + cell - 1) / cell * cell, cell);
    if (cover <= 4096 && fits(0)) {
        limits.maxDimension = uint32_t(cover);
    } else {
        // Steps down cell by cell, from 4080 at factor 3. One cell is the floor and is used even
        // when it does not fit.
        uint64_t side = 4096 - 4096 % cell;
        while (side > cell && !fits(side)) side -= cell;
        limits.maxDimension = uint32_t(side);
    }
    // What the tiler's own estimate of such a tile is.
    limits.budget = uint64_t(limits.maxDimension) * limits.maxDimension * tiler;
    return limits;
}

uint64_t physicalMemoryBytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, so both values are tested before the cast to unsigned.
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

bool readPositiveSetting(const char* name, uint64_t& value) {
    int v = 0;
    if (!kplGetEnvInt(name, v) || v <= 0) return false;
    value = uint64_t(v);
    return true;
}

bool readMegabyteSetting(const char* name, uint64_t& bytes) {
    uint64_t megabytes = 0;
    if (!readPositiveSetting(name, megabytes)) return false;
    // Cannot overflow: the count came from an int, and the product is formed in 64 bits.
    bytes = megabytes * 1048576u;
    return true;
}

CVkRCacheLimits readCacheLimits(uint64_t deviceLocalBytes, bool cpuDevice, uint64_t physicalBytes) {
    CVkRCacheLimits l;
    l.uploadedImagesCost = deviceLocalBytes / 3;
    // The results of these reads are ignored on purpose: a setting that is not accepted leaves the
    // default in place.
    readMegabyteSetting("ORVO_VORN_IMAGE_CACHE_SIZE_MB", l.uploadedImagesCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_SHADES", l.shadesCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_SHAPES", l.shapesCost);
    readPositiveSetting("ORVO_VORN_NUM_VERTEX_CACHE_ENTRIES", l.vertexInfoCount);
    readPositiveSetting("ORVO_VORN_NUM_VERTEX_BUFFER_CACHE_ENTRIES", l.vertexBufferCount);
    readMegabyteSetting("ORVO_VORN_VERTEX_BUFFER_CACHE_MB", l.vertexBufferCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_PIPELINE_SETS", l.pipelinesCost);
    l.hostImageBytes = deviceLocalBytes / 4;
    // The order matters: the cap comes after the default and before the setting, so an explicit
    // size may go above it.
    if (cpuDevice) l.hostImageBytes = std::min(l.hostImageBytes, cpuPageImageBytes(physicalBytes));
    readMegabyteSetting("ORVO_VORN_HOST_IMAGE_CACHE_SIZE_MB", l.hostImageBytes);
    uint64_t dimension = 0;
    if (readPositiveSetting("ORVO_VORN_MAX_UPLOAD_IMAGE_DIMENSION", dimension)) l.maxUploadImageDimension = uint32_t(dimension);
    return l;
}

void CVkRVertexCache::applyLimits(const CVkRCacheLimits& limits) {
    vertexInfo.setCountLimit(limits.vertexInfoCount);
    vertexBuffers.setCountLimit(limits.vertexBufferCount);
    vertexBuffers.setCostLimit(limits.vertexBufferCost);
}

bool CVkRVertexCache::putVertexBuffer(const KPL::shared_ptr<CVkRVertexBuffer>& buffer) {
    // Rejected before the buffer is dereferenced for its key and cost.
    if (!buffer) throwVornBadArguments(kVkRBuildSceneStatePlace);
    return vertexBuffers.put(buffer->getSerial(), buffer, buffer->getCost());
}

void CVkRVertexCache::clear() {
    vertexInfo.clear();
    vertexBuffers.clear();
}

void CVkRObjectCaches::applyLimits(const CVkRCacheLimits& limits) {
    uploadedImages.setCostLimit(limits.uploadedImagesCost);
    shades.setCostLimit(limits.shadesCost);
    shapes.setCostLimit(limits.shapesCost);
    vertexCache.applyLimits(limits);
    pipelines.setCostLimit(limits.pipelinesCost);
    glyphDecisions.setCostLimit(limits.glyphDecisionsCost);
}

// Cached vertex buffers destroy themselves through a bare device pointer, so this has to run while
// the device still exists. A buffer also referenced elsewhere lives on until that reference is
// dropped.
void CVkRObjectCaches::clearBeforeDevice() {
    clearPipelines();
    clearVertexData();
    clearImages();
}

}  // namespace TulnOrvo
