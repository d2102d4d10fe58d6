#include "vkrcaches.h"

#include <cerrno>
#include <cstdlib>

#include "kplplatform.h"

namespace TulnOrvo {

uint64_t tileMemoryBudget(uint64_t deviceLocalBytes, uint32_t budgetDivisor) noexcept {
    return budgetDivisor == 0 ? 0 : deviceLocalBytes / budgetDivisor;
}

uint32_t defaultBudgetDivisor(uint32_t renderThreads) noexcept {
    const uint32_t scaled = (renderThreads * 6u) / 4u;
    return scaled > 4 ? scaled : 4;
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

CVkRCacheLimits readCacheLimits(uint64_t deviceLocalBytes) {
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
