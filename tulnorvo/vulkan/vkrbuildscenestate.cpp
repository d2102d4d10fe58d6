/*
 * Assigns channel indices to colorant names, ties uploaded vertex and index buffers to a
 * reference-counted owner, and sizes the arrays filled before such an upload. A name set moves one
 * way: addName works only before finalize and addHashTo only after it, while indexOf works in
 * either state. Broken preconditions end in throwVornInternalError.
 */
#include "vkrbuildscenestate.h"

#include <cstring>

#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

bool CVkRColorantNameSet::CNameLess::operator()(const KPL::KPLSysString& a,
                                                const KPL::KPLSysString& b) const noexcept {
    const size_t n = std::min(a.length(), b.length());
    const int order = std::memcmp(a.c_str(), b.c_str(), n);
    // Length breaks ties, so a name and its prefix stay separate map keys: "AB" and "ABC" match
    // over 2 bytes, then 2 < 3.
    return order != 0 ? order < 0 : a.length() < b.length();
}

void CVkRColorantNameSet::addName(const KPL::KPLSysString& name) {
    if (m_finalized)
        throwVornInternalError("Internal Error: Attempted to add colorant name after object finalized",
                               kVkRBuildSceneStatePlace);
    auto it = m_names.find(name);
    if (it != m_names.end() && it->second >= 0) return;
    // Checked before the insert, so a throw leaves the set unchanged. Adding A, B, A gives A 0 and
    // B 1; the repeat has already returned without using up an index.
    if (m_nextIndex == INT32_MAX)
        throwVornInternalError("Internal Error: Exhausted maximum spot component index", kVkRBuildSceneStatePlace);
    m_names.emplace(name, m_nextIndex);
    ++m_nextIndex;
}

void CVkRColorantNameSet::addNames(std::span<const KPL::KPLSysString> names) {
    for (const KPL::KPLSysString& name : names) addName(name);
}

void CVkRColorantNameSet::finalize() {
    if (m_finalized)
        throwVornInternalError("Internal Error: Attempted to finalize twice", kVkRBuildSceneStatePlace);
    uint64_t hash = 0;
    // The map walks in byte order, not insertion order, so the index is hashed too: A=0, B=1 must
    // differ from A=1, B=0.
    for (const auto& [name, index] : m_names) {
        KPL::hashData64(name.c_str(), uint32_t(name.length()), &hash);
        // Low byte first, whatever the byte order of the host.
        const unsigned char bytes[4] = {(unsigned char)(uint32_t(index)), (unsigned char)(uint32_t(index) >> 8),
                                        (unsigned char)(uint32_t(index) >> 16), (unsigned char)(uint32_t(index) >> 24)};
        KPL::hashData64(bytes, 4, &hash);
    }
    m_hash = hash;
    m_finalized = true;
}

void CVkRColorantNameSet::addHashTo(uint64_t& key) const {
    if (!m_finalized)
        throwVornInternalError("Internal Error: Attempted to query hash before object finalized",
                               kVkRBuildSceneStatePlace);
    KPL::hashValue64(m_hash, &key);
}

int32_t CVkRColorantNameSet::indexOf(const KPL::KPLSysString& name) const {
    auto it = m_names.find(name);
    return it == m_names.end() || it->second < 0 ? -1 : it->second;
}

CVkRVertexBuffer::CVkRVertexBuffer(const CVulkanDevice* device, const CVulkanBufferPair& buffers) noexcept
    : m_device(device), m_buffers(buffers) {}

CVkRVertexBuffer::~CVkRVertexBuffer() {
    if (!m_device) return;
    // An exception leaving a destructor would end the program. The device is held by bare pointer
    // and must outlive the last reference.
    try {
        destroyVulkanBufferPair(*m_device, m_buffers);
    } catch (...) {
    }
}

KPL::shared_ptr<CVkRVertexBuffer> CVkRVertexBuffer::create(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                                           std::span<const float> vertices,
                                                           std::span<const uint32_t> indices) {
    CVulkanBufferPair buffers =
        uploadVertexAndIndexBuffers(device, commandBuffer, std::as_bytes(vertices), std::as_bytes(indices));
    // Until the object exists nothing owns the uploaded buffers, so a failed allocation has to
    // destroy them here.
    try {
        return KPL::makeObject<CVkRVertexBuffer>(&device, buffers);
    } catch (...) {
        destroyVulkanBufferPair(device, buffers);
        throw;
    }
}

void CVkRVertexStaging::allocate() {
    if (floatsPerVertex < 0 || vertexCount < 0 || indexCount < 0)
        throwVornInternalError("Internal Error: Bad vertex reservation", kVkRBuildSceneStatePlace);
    // Widened before multiplying, so the product cannot wrap. At 6 floats a vertex, 178956970
    // vertices pass with 1073741820 floats; one more exceeds the limit of 1073741823.
    const uint64_t floats = uint64_t(floatsPerVertex) * uint64_t(vertexCount);
    // Vertex indices are 32-bit and buffers are sized in 32-bit byte counts.
    if (floats > UINT32_MAX / sizeof(float) || uint64_t(indexCount) > UINT32_MAX / sizeof(uint32_t))
        throwVornInternalError("Internal Error: Bad vertex reservation", kVkRBuildSceneStatePlace);
    vertices.assign(size_t(floats), 0.0f);
    indices.assign(size_t(indexCount), 0u);
    verticesFilled = 0;
    indicesFilled = 0;
}

}  // namespace TulnOrvo
