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
    const uint32_t scaled = (renderThreads * 6u) / 4u;
    return scaled > 4 ? scaled : 4;
}

uint64_t cpuPageImageBytes(uint64_t physicalBytes) noexcept {
    const uint64_t share = physicalBytes / kVkRCpuPageImageShare;
    return share > 0 && share < kVkRCpuPageImageBytes ? share : kVkRCpuPageImageBytes;
}

CVkRTileLimits cpuTileLimits(uint64_t physicalBytes, uint32_t parallelImageSets, uint32_t renderThreads,
                             uint8_t depth, uint8_t factor) noexcept {
    const uint64_t page = cpuPageImageBytes(physicalBytes);
    const uint64_t sets = parallelImageSets ? parallelImageSets : 1;
    const uint64_t threads = renderThreads ? renderThreads : 1;
    const uint64_t f = factor ? factor : 1;
    // page >= sets * 2 * E^2 * 17 + threads * (E / f)^2 * 4, and the budget
    // is what E^2 * 17 may take.
    const uint64_t units = sets * 34 * f * f + threads * 4;
    CVkRTileLimits limits;
    limits.budget = page / units * 17 * f * f;
    // Never so little that one cell of a few nested groups would not fit:
    // the tiler refuses a page then.
    limits.budget = std::max(limits.budget, kVkRCpuMinimumTileBudget * (depth == 16 ? 2 : 1));
    // The largest side of whole cells whose depth-0 images fit the budget.
    const uint64_t perPixel = 17 * uint64_t(depth == 16 ? 2 : 1);
    uint64_t side = 4096;
    while (side > 512 && side * side * perPixel > limits.budget) side -= 512;
    limits.maxDimension = uint32_t(side);
    return limits;
}

uint64_t physicalMemoryBytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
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
    bytes = megabytes * 1048576u;
    return true;
}

CVkRCacheLimits readCacheLimits(uint64_t deviceLocalBytes, bool cpuDevice, uint64_t physicalBytes) {
    CVkRCacheLimits l;
    l.uploadedImagesCost = deviceLocalBytes / 3;
    readMegabyteSetting("ORVO_VORN_IMAGE_CACHE_SIZE_MB", l.uploadedImagesCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_SHADES", l.shadesCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_SHAPES", l.shapesCost);
    readPositiveSetting("ORVO_VORN_NUM_VERTEX_CACHE_ENTRIES", l.vertexInfoCount);
    readPositiveSetting("ORVO_VORN_NUM_VERTEX_BUFFER_CACHE_ENTRIES", l.vertexBufferCount);
    readMegabyteSetting("ORVO_VORN_VERTEX_BUFFER_CACHE_MB", l.vertexBufferCost);
    readPositiveSetting("ORVO_VORN_NUM_CACHED_PIPELINE_SETS", l.pipelinesCost);
    l.hostImageBytes = deviceLocalBytes / 4;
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
    if (!buffer) throwVornBadArguments(kVkRBuildSceneStatePlace);
    return vertexBuffers.put(buffer->getSerial(), buffer, buffer->getCost());
}

void CVkRVertexCache::clear() {
    vertexInfo.clear();
    vertexBuffers.clear();
}

void CVkRObjectCaches::applyLimits(const CVkRCacheLimits& limits) {
    shapes.setCostLimit(limits.shapesCost);
    vertexCache.applyLimits(limits);
    pipelines.setCostLimit(limits.pipelinesCost);
    glyphDecisions.setCostLimit(limits.glyphDecisionsCost);
    uploadedImages.setCostLimit(limits.uploadedImagesCost);
    shades.setCostLimit(limits.shadesCost);
}

void CVkRObjectCaches::clearBeforeDevice() {
    clearPipelines();
    clearVertexData();
    clearImages();
}

}  // namespace TulnOrvo
