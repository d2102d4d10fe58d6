// The drawing state of one scene pass (the tile's scene, a group scene or a
// soft-mask group scene) and the ordered image sets it binds. Made on the
// stack of the operation that draws the scene; one thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "domcolorspace.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "vkrbuildscenestate.h"
#include "vkrdescriptors.h"
#include "vkrimage.h"
#include "vkrpipelines.h"
#include "vulkanrendertypes.h"

namespace TulnOrvo {

class CVkRSceneItem;

inline constexpr const char* kVkRSceneStatePlace = "tulnorvo\\vulkan\\vkrscenestate";

// An ordered set of images with their Vulkan records, rebuilt lazily.
class CVkRImages {
public:
    CVkRImages() = default;
    explicit CVkRImages(uint32_t count) { resize(count); }
    CVkRImages(const CVkRImages&) = default;
    CVkRImages& operator=(const CVkRImages&) = default;
    virtual ~CVkRImages() = default;

    void resize(uint32_t count);
    uint32_t size() const noexcept { return uint32_t(m_images.size()); }
    // A null image is error 16; an index at or past the count error 17.
    void setImage(uint32_t index, const KPL::shared_ptr<CVkRImage>& image);
    // Null when the entry is empty; error 17 past the count.
    const KPL::shared_ptr<CVkRImage>& getImage(uint32_t index) const;
    bool hasImage(uint32_t index) const noexcept { return index < m_images.size() && m_images[index]; }
    // Every entry must be set (error 16 otherwise).
    std::span<const CVulkanImage> imageInfos();
    void clear() {
        m_images.clear();
        m_infos.clear();
    }

private:
    std::vector<KPL::shared_ptr<CVkRImage>> m_images;
    std::vector<CVulkanImage> m_infos;
    bool m_stale = true;
};

// Pass types (EVkRPassType): 0 the page or an isolated group, 1 a group, 2 a knockout group.
struct CVkRSceneState {
    CVkRSceneState() = default;
    CVkRSceneState(const CVkRSceneState&) = delete;
    CVkRSceneState& operator=(const CVkRSceneState&) = delete;

    uint32_t passType = kVkRPassIsolated;
    uint8_t bits = 8;
    KPL::shared_ptr<KPL::IDOMColorSpace> colourSpace;
    KPL::RectTmpl<int32_t> area;
    // 1 while drawing a soft mask's group and everything in it.
    uint8_t softMaskContent = 0;
    // Device pixels to the clip coordinates of the render target.
    KPL::CTransformMatrix<double> matrix;
    CVkRImages attachments;
    CVkRImages targetPair;   // colour, alpha-and-shape
    CVkRImages scratchPair;  // colour, alpha-and-shape
    KPL::shared_ptr<CVkRImage> softMaskImage;
    CVkRImages initialBackdropPair;  // group passes
    // What recorded commands use, kept until the command buffer has run.
    std::vector<KPL::shared_ptr<KPL::IRCObject>> keepAlive;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    KPL::shared_ptr<CVkRDescriptorSets> descriptorSets;
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    KPL::shared_ptr<CVkRFrameBuffer> frameBuffer;
    KPL::shared_ptr<CVkRPipelines> pipelines;
    KPL::shared_ptr<CVkRPipeline> boundPipeline;
    VkDescriptorSet boundDescriptorSet = VK_NULL_HANDLE;
    // The bound set references the pass's attachments (a reading draw bound it).
    bool readingSetBound = false;
    KPL::shared_ptr<CVkRVertexBuffer> boundVertexBuffer;
    // Items drawn into the scratch pair and not yet committed, newest first.
    CVkRSceneItem* uncommitted = nullptr;
    KPL::RectTmpl<int32_t> uncommittedArea;
    // Drawn since the last barrier over the target pair.
    KPL::RectTmpl<int32_t> dirtyArea;
    alignas(4) uint8_t vertexPush[48] = {};
    uint32_t colourSize = 0;
    KPL::shared_ptr<CVkRReusableImages::CAllocedImages> reusableImages;

    // Keeps an object until the command buffer has run.
    void keep(KPL::shared_ptr<KPL::IRCObject> object) {
        if (object) keepAlive.push_back(std::move(object));
    }
    // Forgets what was bound (after a render pass begins again).
    void unbind() {
        boundPipeline = nullptr;
        boundVertexBuffer = nullptr;
        boundDescriptorSet = VK_NULL_HANDLE;
        readingSetBound = false;
    }
};

// Rectangle rules of the drawing code: empty is a negative width or height;
// rectangles that only touch intersect.
bool vkrRectsIntersect(const KPL::RectTmpl<int32_t>& a, const KPL::RectTmpl<int32_t>& b) noexcept;
void vkrRectUnite(KPL::RectTmpl<int32_t>& target, const KPL::RectTmpl<int32_t>& other) noexcept;

}  // namespace TulnOrvo
