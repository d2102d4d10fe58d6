// Building blocks of the scene build: colorant name sets (the channel of each
// colorant in a render target, with a hash for caching colour scenarios),
// the GPU vertex and index buffers of a finished scene, and the staging
// records the scene's items fill before the upload.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "optionalcontent.h"
#include "vulkanif.h"

namespace KPL {
class IDOMBrush;
class IDOMColorSpace;
}  // namespace KPL

namespace TulnOrvo {

inline constexpr const char* kVkRBuildSceneStatePlace = "tulnorvo\\vulkan\\vkrbuildscenestate";

// Colorant name -> channel index, indices in order of first insertion.
// Filled by one thread, then finalized and read-only.
class CVkRColorantNameSet {
public:
    // Unsigned byte-wise order; a prefix sorts first.
    struct CNameLess {
        bool operator()(const KPL::KPLSysString& a, const KPL::KPLSysString& b) const noexcept;
    };
    using CNames = std::map<KPL::KPLSysString, int32_t, CNameLess>;

    CVkRColorantNameSet() = default;
    virtual ~CVkRColorantNameSet() = default;

    // A name already present keeps its index. Error 99 after finalize, or when
    // the indices are exhausted.
    void addName(const KPL::KPLSysString& name);
    void addNames(std::span<const KPL::KPLSysString> names);
    // Computes the hash over the names in order with their indices; error 99
    // when called twice.
    void finalize();
    // Feeds the hash (8 bytes) into the key; error 99 before finalize.
    void addHashTo(uint64_t& key) const;

    bool isFinalized() const noexcept { return m_finalized; }
    // The channel of a name, or -1 when it is absent.
    int32_t indexOf(const KPL::KPLSysString& name) const;
    const CNames& getNames() const noexcept { return m_names; }

private:
    bool m_finalized = false;
    int32_t m_nextIndex = 0;
    CNames m_names;
    uint64_t m_hash = 0;
};

// The device-local vertex and index buffers of one vertex layout of a scene.
// Immutable; destroys its buffers on last release.
class CVkRVertexBuffer : public virtual KPL::IRCObject {
public:
    CVkRVertexBuffer(const CVulkanDevice* device, const CVulkanBufferPair& buffers) noexcept;
    ~CVkRVertexBuffer() override;
    CVkRVertexBuffer(const CVkRVertexBuffer&) = delete;
    CVkRVertexBuffer& operator=(const CVkRVertexBuffer&) = delete;

    // Uploads through the command buffer (begun, submitted and waited for).
    static KPL::shared_ptr<CVkRVertexBuffer> create(const CVulkanDevice& device, VkCommandBuffer commandBuffer,
                                                    std::span<const float> vertices,
                                                    std::span<const uint32_t> indices);

    const CVulkanBufferPair& get() const noexcept { return m_buffers; }
    // The key under which the vertex-buffer cache holds it.
    uint64_t getSerial() const noexcept { return m_buffers.vertexBuffer.serial; }
    // Its cost in that cache: both allocations in bytes.
    uint64_t getCost() const noexcept { return m_buffers.vertexBuffer.size + m_buffers.indexBuffer.size; }

private:
    const CVulkanDevice* m_device;
    CVulkanBufferPair m_buffers;
};

// The five vertex layouts of a scene, by floats per vertex.
inline constexpr std::array<int32_t, 5> kVkRVertexLayoutFloats = {2, 4, 3, 5, 6};

// What the items of one vertex layout reserve and fill before the upload.
struct CVkRVertexStaging {
    int32_t floatsPerVertex = 0;
    int32_t vertexCount = 0;
    int32_t indexCount = 0;
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    int32_t verticesFilled = 0;
    int32_t indicesFilled = 0;

    // Sizes the vectors for the reserved counts; negative counts, or sizes
    // beyond 32-bit indexing, are error 99.
    void allocate();
};

class CVkRScene;
class CVkRUploadedImage;
class CVkRColourIntercepts;
class CVkRCommandPool;
class CheckIfOpaque;

// What every builder of one scene level is handed. A copy (for a nested
// scene) shares everything; its scene is then replaced.
struct CVkRBuildSceneState {
    CVkRBuildSceneState();
    CVkRBuildSceneState(const CVkRBuildSceneState&);
    CVkRBuildSceneState& operator=(const CVkRBuildSceneState&);
    ~CVkRBuildSceneState();

    KPL::shared_ptr<CVkRScene> scene;
    KPL::shared_ptr<CVkRCommandPool> commandPool;
    // The process space of this level (a group may replace it for its content).
    KPL::shared_ptr<KPL::IDOMColorSpace> processColourSpace;
    KPL::shared_ptr<CVkRColourIntercepts> intercepts;
    uint8_t cmFirst = 0;
    uint8_t cmSecond = 0;
    // The render makes an alpha image.
    uint8_t makeAlpha = 1;
    // Set by groups, soft masks and shades of partial opacity; read by flat fills.
    uint8_t transparencySeen = 0;
    KPL::shared_ptr<IOptionalContent> optionalContent;
    uint32_t optionalContentEvent = 0;
    std::shared_ptr<CVkRColorantNameSet> processColorants;
    std::shared_ptr<CVkRColorantNameSet> separationColorants;
    std::shared_ptr<CVkRColorantNameSet> knownColorants;
    // Device-space conversions by the naive formulas (inside soft masks).
    uint8_t naiveDeviceConversions = 0;
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    // The current soft mask and its matrix.
    KPL::shared_ptr<KPL::IDOMBrush> softMask;
    KPL::CTransformMatrix<double> softMaskMatrix;
    // Images uploaded for this build, shared by every copy.
    std::shared_ptr<std::map<uint64_t, KPL::shared_ptr<CVkRUploadedImage>>> uploadedImages;
    // A path's "Flatness" while its brush is built (0: not given).
    double flatness = 0.0;
    // 1 while the content of a stroking character-path group is built.
    int32_t charPath = 0;
    // Strokes that ask for stroke adjustment are fitted to these pixels: off
    // when the scene is drawn at a multiple of the output resolution, whose
    // reduction gives thin strokes their partial coverage.
    uint8_t strokeAdjust = 1;
    // The scene's pixels per output pixel along each axis (the anti-alias factor).
    uint8_t antiAliasFactor = 1;
    // The tile's top-left corner in the device pixels of the whole page: the
    // walk's matrices map onto the whole page, shapes and rectangles are
    // moved onto the tile by whole pixels.
    int32_t originX = 0;
    int32_t originY = 0;
    // The flattening test of this build (its depth changes while it runs).
    std::shared_ptr<CheckIfOpaque> opacityChecker;

    // The colour space of the scene, the target of colour scenarios; error
    // 99 "Internal error: Scene has no color space" without one.
    KPL::shared_ptr<KPL::IDOMColorSpace> targetColourSpace() const;
};

}  // namespace TulnOrvo
