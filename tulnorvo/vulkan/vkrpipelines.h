// Pipeline sets: for one scene colour space, one pass type and one list of
// attachments, the description of every pipeline that drawing in such a pass
// can need, each made on its first request and kept; and the cache of sets.
//
// Every pipeline has fixed-function blending off and writes each attachment
// fully or not at all (only the overprint pipelines mask channels): blend
// modes, transparency and soft masks are computed by the fragment shaders
// from input attachments.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kplcache.h"
#include "kpllock.h"
#include "kplrcobject.h"
#include "vkrdescriptors.h"
#include "vulkanrendertypes.h"

namespace KPL {
class IDOMColorSpace;
}

namespace TulnOrvo {

inline constexpr const char* kVkRPipelinesPlace = "tulnorvo\\vulkan\\vkrpipelines";

// Pass types: 0 a page or isolated group (5 attachments: colour, alpha/shape,
// scratch colour, scratch alpha/shape, soft mask); 1 a non-isolated group and
// 2 a non-isolated knockout group (7: those with the initial backdrop pair
// before the soft mask); 3 an opaque tile (2: the colour, and a target the
// opaque shaders' alpha goes to but that is never written) and 4 an opaque
// tile of a render with alpha (2: colour, alpha/shape), whose sets hold only
// the opaque members.
enum EVkRPassType : uint32_t {
    kVkRPassIsolated = 0,
    kVkRPassGroup = 1,
    kVkRPassKnockoutGroup = 2,
    kVkRPassOpaque = 3,
    kVkRPassOpaqueWithAlpha = 4,
};

// Pipeline kinds of the scene items.
enum EVkRPipelineKind : uint32_t {
    kVkROpaquePipeline = 0,
    kVkRTransparentPipeline = 1,
    kVkRTexturedPipeline = 2,
    kVkRVertexColourPipeline = 3,
    kVkROverprintPipeline = 4,
};

// Blend indices run from 1 ("normal") to 16 ("luminosity").
inline constexpr uint32_t kVkRBlendModeCount = 16;
// The blend-mode word of a shader name; null outside 1 to 16.
const char* blendModeWord(uint32_t blendIndex) noexcept;

// The description from which a pipeline is made.
struct CVkRPipelineDescription {
    std::string vertexModule;           // empty: the member has no pipeline in this set
    std::string fragmentModule;         // single and overprint members
    std::vector<std::string> fragmentModules;  // blend members: 16 names by blend index - 1
    uint32_t inputAttachments = 0;
    uint32_t colourAttachments = 0;
    std::vector<uint8_t> writeMasks;    // 15 or 0, one per colour attachment
    bool vertexPositions = false;
    uint32_t vertexColourComponents = 0;
    bool textureCoordinates = false;
    uint32_t vertexPushSize = 0;
    uint32_t fragmentPushSize = 0;
    bool transparencyParameters = false;  // the 32-byte block at fragment offset 0
    uint32_t samplers = 0;
    // The fragment shader reads input attachments (so it needs its descriptor set).
    bool readsAttachments = true;
};

class CVkRPipeline : public virtual KPL::IRCObject {
public:
    CVkRPipeline(const CVulkanDevice* device, const CVulkanPipeline& pipeline, VkDescriptorSetLayout layout,
                 KPL::shared_ptr<CVkRShaderModule> vertexModule, KPL::shared_ptr<CVkRShaderModule> fragmentModule,
                 bool transparencyParameters, uint32_t vertexPushSize, uint32_t fragmentPushSize,
                 bool needsDescriptorSet = true) noexcept;
    ~CVkRPipeline() override;
    CVkRPipeline(const CVkRPipeline&) = delete;
    CVkRPipeline& operator=(const CVkRPipeline&) = delete;

    const CVulkanPipeline& get() const noexcept { return m_pipeline; }
    // Owned by the descriptor sets the pipeline set was made with.
    VkDescriptorSetLayout getDescriptorLayout() const;
    bool takesTransparencyParameters() const noexcept { return m_transparencyParameters; }
    uint32_t getVertexPushSize() const noexcept { return m_vertexPushSize; }
    uint32_t getFragmentPushSize() const noexcept { return m_fragmentPushSize; }
    // False when the shaders use no descriptor (no input attachment, no sampler).
    bool needsDescriptorSet() const noexcept { return m_needsDescriptorSet; }

private:
    const CVulkanDevice* m_device;
    CVulkanPipeline m_pipeline;
    VkDescriptorSetLayout m_layout;
    KPL::shared_ptr<CVkRShaderModule> m_vertexModule;
    KPL::shared_ptr<CVkRShaderModule> m_fragmentModule;
    bool m_transparencyParameters;
    uint32_t m_vertexPushSize;
    uint32_t m_fragmentPushSize;
    bool m_needsDescriptorSet;
};

class CVkRPipelineCacheRecord;

// What a pipeline set needs of its renderer: the device, the shader modules,
// and the record of the pipelines it makes (may be null).
struct CVkRPipelineContext {
    const CVulkanDevice* device = nullptr;
    CVkRShaderModuleMap* shaderModules = nullptr;
    CVkRPipelineCacheRecord* cacheRecord = nullptr;
};

class CVkRPipelines : public virtual KPL::IRCObject {
public:
    struct CPipelineParamsSingle {
        virtual ~CPipelineParamsSingle() = default;
        KPL::CKPLCriticalSection lock;
        KPL::shared_ptr<CVkRPipeline> pipeline;
        CVkRPipelineDescription description;
    };
    struct CPipelineParamsBlend {
        virtual ~CPipelineParamsBlend() = default;
        KPL::CKPLCriticalSection lock;
        std::map<uint32_t, KPL::shared_ptr<CVkRPipeline>> pipelines;
        CVkRPipelineDescription description;
    };
    struct CPipelineParamsOverprintMask {
        virtual ~CPipelineParamsOverprintMask() = default;
        KPL::CKPLCriticalSection lock;
        std::map<uint8_t, KPL::shared_ptr<CVkRPipeline>> pipelines;
        CVkRPipelineDescription description;
    };

    // Fills every member for the pass type; makes no pipeline. A missing
    // context or descriptor sets is error 16; components other than 1, 3 or 4
    // error 100; a pass type other than 0 to 4 error 99.
    static KPL::shared_ptr<CVkRPipelines> create(const CVkRPipelineContext& context,
                                                 const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                                 int32_t colourComponents, uint32_t passType);

    CVkRPipelines(const CVkRPipelines&) = delete;
    CVkRPipelines& operator=(const CVkRPipelines&) = delete;
    ~CVkRPipelines() override = default;

    // Kinds 0 to 3; the blend index (1 to 16) is ignored for kind 0.
    KPL::shared_ptr<CVkRPipeline> getPipeline(uint32_t kind, uint32_t blendIndex, VkRenderPass renderPass);
    // The commit pipeline for kinds 1 and 2.
    KPL::shared_ptr<CVkRPipeline> getCommitPipeline(uint32_t kind, VkRenderPass renderPass);
    // The opaque pipeline writing channel i of the colour attachment only where bit i is set.
    KPL::shared_ptr<CVkRPipeline> getOverprintPipeline(uint8_t channelMask, VkRenderPass renderPass);
    KPL::shared_ptr<CVkRPipeline> getBlendPipeline(CPipelineParamsBlend& params, uint32_t blendIndex,
                                                   VkRenderPass renderPass);
    KPL::shared_ptr<CVkRPipeline> getSinglePipeline(CPipelineParamsSingle& params, VkRenderPass renderPass);

    // The key the set is cached under (0 outside the cache); with a member's
    // modules and write masks it names each pipeline made from run to run.
    void setSetKey(uint64_t key) noexcept { m_setKey = key; }
    uint64_t getSetKey() const noexcept { return m_setKey; }
    int32_t getColourComponents() const noexcept { return m_colourComponents; }
    uint32_t getPassType() const noexcept { return m_passType; }
    const KPL::shared_ptr<CVkRDescriptorSets>& getDescriptorSets() const noexcept { return m_descriptorSets; }

    CPipelineParamsSingle opaque;
    CPipelineParamsOverprintMask opaqueOverprint;
    CPipelineParamsBlend transparent;
    CPipelineParamsSingle commit;
    CPipelineParamsBlend image;
    CPipelineParamsBlend vertexColour;
    CPipelineParamsSingle updateScratch;
    CPipelineParamsSingle backdropRemoval;
    CPipelineParamsSingle backdropRemovalCommit;
    CPipelineParamsSingle initialise;
    CPipelineParamsBlend groupComposite;
    CPipelineParamsSingle compositeWithWhite;
    CPipelineParamsSingle fullAreaCommit;
    CPipelineParamsSingle softMaskGrayLuminosity;
    CPipelineParamsSingle softMaskRgbLuminosity;
    CPipelineParamsSingle softMaskCmykLuminosity;
    CPipelineParamsSingle softMaskAlpha;
    CPipelineParamsSingle softMaskConstant;
    CPipelineParamsSingle convert1Quad;
    CPipelineParamsSingle convert3Quad;
    CPipelineParamsSingle convert4Quad;
    CPipelineParamsSingle convertCommit;
    CPipelineParamsSingle convertSimple1;
    CPipelineParamsSingle convertSimple3;
    CPipelineParamsSingle convertSimple4;
    CPipelineParamsSingle convert1;
    CPipelineParamsSingle convert3;
    CPipelineParamsSingle convert4;
    CPipelineParamsSingle downsample;
    CPipelineParamsSingle colourMerge;
    CPipelineParamsSingle toneCurve;
    CPipelineParamsSingle blit;

protected:
    CVkRPipelines(const CVkRPipelineContext& context, KPL::shared_ptr<CVkRDescriptorSets> descriptorSets,
                  int32_t colourComponents, uint32_t passType) noexcept;

private:
    void fill();
    KPL::shared_ptr<CVkRPipeline> makePipeline(const CVkRPipelineDescription& description,
                                               const std::string& fragmentModule,
                                               std::span<const uint8_t> writeMasks, VkRenderPass renderPass);

    CVkRPipelineContext m_context;
    KPL::shared_ptr<CVkRDescriptorSets> m_descriptorSets;
    int32_t m_colourComponents;
    uint32_t m_passType;
    uint64_t m_setKey = 0;
};

// One attachment of a drawing pass, as the pipeline-set key sees it.
struct CVkRAttachmentDescription {
    uint32_t width = 0;
    uint32_t height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

using CVkRPipelineSetCache = KPL::CKPLCache<KPL::shared_ptr<CVkRPipelines>>;

// The key of a pipeline set: the scene colour space's structural hash, then
// the pass type and every attachment's width, height and format.
uint64_t pipelineSetKey(uint64_t colourSpaceHash, uint32_t passType,
                        std::span<const CVkRAttachmentDescription> attachments) noexcept;

// The set for these values from the cache, made and put (cost 1) on a miss.
// The cache's lock is not held while a set is made.
KPL::shared_ptr<CVkRPipelines> getPipelineSet(CVkRPipelineSetCache& cache, const CVkRPipelineContext& context,
                                              const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                              int32_t colourComponents, uint64_t colourSpaceHash,
                                              uint32_t passType,
                                              std::span<const CVkRAttachmentDescription> attachments);
// The same for a DOM colour space, by its component count and structural hash;
// a space that cannot be hashed is error 99.
KPL::shared_ptr<CVkRPipelines> getPipelineSet(CVkRPipelineSetCache& cache, const CVkRPipelineContext& context,
                                              const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                              KPL::IDOMColorSpace* colourSpace, uint32_t passType,
                                              std::span<const CVkRAttachmentDescription> attachments);

}  // namespace TulnOrvo
