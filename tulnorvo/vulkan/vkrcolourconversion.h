// Colour conversion of whole images on the GPU: the conversion is sampled
// once on the CPU into a lookup table over a grid of the source space,
// uploaded as a float image and interpolated per pixel by a full-target pass.
// The renderer keeps one object, whose table cache is shared by all tiles.
//
// Errors: place "tulnorvo\\vulkan\\vkrcolourconversion"; 16 for missing
// arguments, 99 for internal failures, 2500 for an unhashable colour space.
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "kplcache.h"
#include "kplrcobject.h"
#include "vkrcommandbuffers.h"
#include "vulkanrendertypes.h"

namespace TulnOrvo {

inline constexpr const char* kVkRColourConversionPlace = "tulnorvo\\vulkan\\vkrcolourconversion";

class CVkRColourIntercepts;

// A Vulkan buffer with its memory, destroyed on last release.
class CVkRBuffer : public virtual KPL::IRCObject {
public:
    CVkRBuffer(const CVulkanDevice* device, const CVulkanBuffer& buffer) noexcept
        : m_device(device), m_buffer(buffer) {}
    ~CVkRBuffer() override;
    CVkRBuffer(const CVkRBuffer&) = delete;
    CVkRBuffer& operator=(const CVkRBuffer&) = delete;

    const CVulkanBuffer& get() const noexcept { return m_buffer; }

private:
    const CVulkanDevice* m_device;
    CVulkanBuffer m_buffer;
};

// Grid points per axis and table image size for n source components (1, 3 or 4).
struct CVkRLutGeometry {
    uint32_t gridPoints = 0;
    uint32_t entries = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
CVkRLutGeometry lutGeometry(uint32_t components);

class CVkRColourConversions : public virtual KPL::IRCObject {
public:
    // Error 16 without a factory.
    static KPL::shared_ptr<CVkRColourConversions> create(KPL::IKPLClassFactory* factory, const CVulkanDevice* device);
    CVkRColourConversions() = default;
    ~CVkRColourConversions() override = default;
    CVkRColourConversions(const CVkRColourConversions&) = delete;
    CVkRColourConversions& operator=(const CVkRColourConversions&) = delete;

    // The table for (source, target, intent, black point, naive) in the
    // shader-read-only layout, made and uploaded through the pool on a miss.
    KPL::shared_ptr<CVkRImage> getLUT(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                      const KPL::shared_ptr<KPL::IDOMColorSpace>& targetSpace,
                                      const CVkRColourIntercepts& intercepts, int32_t intent,
                                      int32_t blackPointCompensation, bool naive);
    // The converted grid as the table's texels (RGBA floats), as getLUT uploads it.
    static std::vector<float> makeLUTTexels(KPL::IKPLClassFactory* factory,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& source,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& target, int32_t intent,
                                            int32_t blackPointCompensation, bool naive);

    void setCostLimit(uint64_t limit) { m_lutCache.setCostLimit(limit); }
    uint64_t getCachedCount() const { return m_lutCache.getCount(); }

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    const CVulkanDevice* m_device = nullptr;
    KPL::CKPLCache<KPL::shared_ptr<CVkRImage>> m_lutCache{104857600};
};

}  // namespace TulnOrvo
