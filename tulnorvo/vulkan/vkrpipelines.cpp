/*
 * Describes the graphics pipelines a render pass of a given type and colour space needs, and
 * builds them on first request. CVkRPipelines::create checks its arguments and runs fill, which
 * writes descriptions alone; the getters then take a member's lock, look for a finished pipeline
 * and otherwise call makePipeline, which fetches the shader modules and descriptor layout and
 * reports a key to the cache record if there is one. getPipelineSet keeps whole sets in a shared
 * cache under a hash of colour space, pass type and attachments, and gives a new set that key
 * before publishing it.
 */
#include "vkrpipelines.h"

#include "domcolorspace.h"
#include "kplerror.h"
#include "kplhash.h"
#include "vkrpipelinecachefile.h"

namespace TulnOrvo {

namespace {

// The order is fixed by the blend index: entry i serves index i + 1, both in blendModeWord and,
// through describeBlend, in getBlendPipeline. The words are also parts of shader module names, so
// a changed word needs a module of that name.
const char* const kBlendWords[kVkRBlendModeCount] = {
    "normal",  "multiply",   "screen",    "overlay",    "softlight", "hardlight", "colourdodge", "colourburn",
    "darken",  "lighten",    "difference", "exclusion", "hue",       "saturation", "colour",     "luminosity"};

constexpr const char* kInvalidContext = "Internal Error: Requested a pipeline in an invalid context";

[[noreturn]] void throwUnsupported(const char* text) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNSUPPORTED, kVkRPipelinesPlace, __LINE__, text);
}

// Write masks for `count` attachments, all four channels of those listed.
std::vector<uint8_t> masks(uint32_t count, std::initializer_list<uint32_t> written) {
    // The listed indices must be below count. masks(5, {0, 1}) gives 15 15 0 0 0, so attachments 2
    // to 4 are bound but left unwritten.
    std::vector<uint8_t> m(count, 0);
    for (uint32_t i : written) m[i] = 15;
    return m;
}

// Input attachments, colour attachments, and the indices of the colour attachments written. The
// list does not own its numbers; describe turns them into writeMasks at once, so no description
// holds on to it.
struct CShape {
    uint32_t inputs;
    uint32_t colours;
    std::initializer_list<uint32_t> written;
};

CVkRPipelineDescription describe(std::string vertex, std::string fragment, CShape shape, bool positions,
                                 uint32_t vertexPush, uint32_t fragmentPush, uint32_t samplers = 0) {
    CVkRPipelineDescription d;
    d.vertexModule = std::move(vertex);
    d.fragmentModule = std::move(fragment);
    d.inputAttachments = shape.inputs;
    d.colourAttachments = shape.colours;
    d.writeMasks = masks(shape.colours, shape.written);
    d.vertexPositions = positions;
    d.vertexPushSize = vertexPush;
    d.fragmentPushSize = fragmentPush;
    d.samplers = samplers;
    return d;
}

// A blend member: the 16 fragment modules "<prefix>.<blend>.frag".
CVkRPipelineDescription describeBlend(std::string vertex, const std::string& prefix, CShape shape,
                                      uint32_t vertexPush, uint32_t fragmentPush, uint32_t samplers = 0) {
    // The single fragmentModule stays empty here and fragmentModules is filled instead, which is
    // what getBlendPipeline reads. With the prefix group.rgb, blend index 3 leads to
    // group.rgb.screen.frag.
    CVkRPipelineDescription d = describe(std::move(vertex), {}, shape, true, vertexPush, fragmentPush, samplers);
    for (const char* word : kBlendWords) d.fragmentModules.push_back(prefix + "." + word + ".frag");
    d.transparencyParameters = true;
    return d;
}

// The pipeline of a map entry, made and entered on a miss (the caller holds
// the member's lock).
template <class Map, class Make>
KPL::shared_ptr<CVkRPipeline> findOrMake(Map& pipelines, typename Map::key_type key, Make make) {
    // A null entry is reported as an error and not rebuilt. If make throws, nothing has been
    // entered yet, so the next request for the key tries again.
    if (auto it = pipelines.find(key); it != pipelines.end()) {
        if (!it->second) throwVornInternalError("Internal Error: Null pipeline encountered", kVkRPipelinesPlace);
        return it->second;
    }
    KPL::shared_ptr<CVkRPipeline> pipeline = make();
    pipelines.emplace(key, pipeline);
    return pipeline;
}

}  // namespace

// Blend indices start at 1: 1 gives normal and 2 gives multiply, while 0 and anything above
// kVkRBlendModeCount give null.
const char* blendModeWord(uint32_t blendIndex) noexcept {
    return blendIndex >= 1 && blendIndex <= kVkRBlendModeCount ? kBlendWords[blendIndex - 1] : nullptr;
}

// --- CVkRPipeline --------------------------------------------------------------------

CVkRPipeline::CVkRPipeline(const CVulkanDevice* device, const CVulkanPipeline& pipeline,
                           VkDescriptorSetLayout layout, KPL::shared_ptr<CVkRShaderModule> vertexModule,
                           KPL::shared_ptr<CVkRShaderModule> fragmentModule, bool transparencyParameters,
                           uint32_t vertexPushSize, uint32_t fragmentPushSize, bool needsDescriptorSet) noexcept
    : m_device(device),
      m_pipeline(pipeline),
      m_layout(layout),
      m_vertexModule(std::move(vertexModule)),
      m_fragmentModule(std::move(fragmentModule)),
      m_transparencyParameters(transparencyParameters),
      m_vertexPushSize(vertexPushSize),
      m_fragmentPushSize(fragmentPushSize),
      m_needsDescriptorSet(needsDescriptorSet) {}

// Destroys the pipeline handle alone: the shader modules are shared references that release
// themselves, and the descriptor layout is left as it is. The device is held by plain pointer and
// must outlive this object. Exceptions are swallowed because one leaving a destructor would end
// the program.
CVkRPipeline::~CVkRPipeline() {
    if (!m_device) return;
    try {
        destroyGraphicsPipeline(*m_device, m_pipeline);
    } catch (...) {
    }
}

VkDescriptorSetLayout CVkRPipeline::getDescriptorLayout() const {
    if (!m_layout) throwVornInternalError("Internal error: Missing descriptor layout", kVkRPipelinesPlace);
    return m_layout;
}

// --- CVkRPipelines -------------------------------------------------------------------

CVkRPipelines::CVkRPipelines(const CVkRPipelineContext& context, KPL::shared_ptr<CVkRDescriptorSets> descriptorSets,
                             int32_t colourComponents, uint32_t passType) noexcept
    : m_context(context),
      m_descriptorSets(std::move(descriptorSets)),
      m_colourComponents(colourComponents),
      m_passType(passType) {}

KPL::shared_ptr<CVkRPipelines> CVkRPipelines::create(const CVkRPipelineContext& context,
                                                     const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                                     int32_t colourComponents, uint32_t passType) {
    if (!context.device || !context.shaderModules || !descriptorSets) throwVornBadArguments(kVkRPipelinesPlace);
    // These three counts are the ones fill has shader names for: gray, rgb and cmyk. Letting
    // another through would label it cmyk there.
    if (colourComponents != 1 && colourComponents != 3 && colourComponents != 4)
        throwUnsupported("Unsupported target color space for Vulkan renderer");
    if (passType > kVkRPassOpaqueWithAlpha)
        throwVornInternalError("Internal Error: Bad pipeline group decision logic", kVkRPipelinesPlace);
    KPL::shared_ptr<CVkRPipelines> set = KPL::makeObject<CVkRPipelines>(context, descriptorSets, colourComponents,
                                                                        passType);
    // Kept out of the constructor, which is noexcept: fill allocates strings and vectors, and a
    // failure there has to reach the caller as an exception.
    set->fill();
    return set;
}

void CVkRPipelines::fill() {
    const uint32_t c = uint32_t(m_colourComponents);
    const std::string cs = c == 1 ? "gray" : c == 3 ? "rgb" : "cmyk";
    // Bytes pushed to the vertex stage: 12 for gray, 20 for rgb, 24 for cmyk.
    const uint32_t n = 4 * c + 8;  // the pushed colour and offset
    if (m_passType == kVkRPassOpaque || m_passType == kVkRPassOpaqueWithAlpha) {
        // The pass reads nothing: the layout's input attachments stay unused.
        // Without alpha the shaders' alpha goes to a target never written.
        opaque.description =
            m_passType == kVkRPassOpaque ? describe(cs + ".opaque.vert", cs + ".opaque.frag", {2, 2, {0}}, true, n, 0)
                                         : describe(cs + ".opaque.vert", cs + ".opaque.frag", {2, 2, {0, 1}}, true, n, 0);
        // makePipeline combines this flag with the sampler count: with no samplers and no
        // attachments read, the pipeline is marked as needing no descriptor set.
        opaque.description.readsAttachments = false;
        // Copied after readsAttachments is cleared so that both agree. getOverprintPipeline later
        // replaces the first write mask in a copy of its own.
        opaqueOverprint.description = opaque.description;
        // The members below keep empty module names in an opaque pass, and asking for one of them
        // throws kInvalidContext instead of building a pipeline.
        return;
    }
    const bool isolated = m_passType == kVkRPassIsolated;
    const std::string family = isolated ? "isolated" : m_passType == kVkRPassGroup ? "group" : "group.knockout";
    const uint32_t a = isolated ? 5 : 7;  // the pass's attachments
    // Attachments 0 and 1 form the primary pair and 2 and 3 the scratch pair. Blending members
    // write the scratch pair and commit writes the primary one, so a pipeline does not write the
    // pair that its partner writes.
    const CShape primary{a, a, {0, 1}}, scratch{a, a, {2, 3}};

    opaque.description = describe(cs + ".opaque.vert", cs + ".opaque.frag", primary, true, n, 0);
    opaque.description.readsAttachments = false;
    opaqueOverprint.description = opaque.description;
    // 32 is the fragment push size. Unlike opaque, this keeps its attachment reads, as the
    // fragment shader has to combine with what is already in the pass.
    transparent.description = describeBlend(cs + ".trans.vert", family + "." + cs, scratch, n, 32);
    commit.description = describe("trianglesoffset.vert", "commit.frag", primary, true, 8, 0);
    // Shares the scratch shape with transparent but has its own shaders, with two samplers, 96
    // bytes pushed to the fragment stage and none to the vertex stage.
    image.description = describeBlend("triangles.vert", family + "." + cs + ".texture", scratch, 0, 96, 2);
    // Uses the same fragment modules as transparent. The colour comes with the vertices, c
    // components each, so nothing is pushed to the vertex stage.
    vertexColour.description = describeBlend(cs + ".colour.vert", family + "." + cs, scratch, 0, 32);
    vertexColour.description.vertexColourComponents = c;
    updateScratch.description = describe("triangles.vert", "updatescratch.frag", scratch, true, 0, 0);
    // Writes the pass's last attachment alone: index 4 of 5 when isolated, index 6 of 7 otherwise.
    // The shader is chosen to suit that attachment count.
    softMaskConstant.description = describe("pushquadoffset16.vert", isolated ? "softmaskconstant5.frag"
                                                                              : "softmaskconstant7.frag",
                                            {a, a, {a - 1}}, false, 16, 16);
    softMaskConstant.description.readsAttachments = false;
    initialise.description = describe("pushquad.vert", isolated ? "isolated.initialise.frag" : "group.initialise.frag",
                                      primary, false, 16, 0);
    // The isolated variant starts from nothing and needs no descriptor set, while the group
    // variant reads its input attachments.
    initialise.description.readsAttachments = !isolated;
    if (isolated) {
        // The shape is 7 attachments although an isolated pass has 5, so this needs a render pass
        // with seven colour attachments; it writes the last two, 5 and 6.
        groupComposite.description =
            describeBlend("triangles.vert", "isolated." + cs + ".composite", {7, 7, {5, 6}}, 0, 32);
        compositeWithWhite.description =
            describe("fullareaquad.vert", "isolated." + cs + ".compositewithwhite.frag", {5, 5, {2}}, false, 0, 0);
        fullAreaCommit.description = describe("fullareaquad.vert", "commit.frag", primary, false, 0, 0);
    } else {
        // Another pair of steps: removal writes attachments 2 and 3, and its commit writes 0 and
        // 1. An isolated set has neither, so a request for them there throws.
        backdropRemoval.description =
            describe("pushquad.vert", "group." + cs + ".backdropremoval.frag", scratch, false, 16, 0);
        backdropRemovalCommit.description =
            describe("pushquad.vert", "group.backdropremoval.commit.frag", primary, false, 16, 0);
        // Here two colour attachments are bound and both are written. The inputs number 6 for a
        // group and 7 for a knockout group, and that count selects the descriptor layout in
        // makePipeline.
        groupComposite.description = describeBlend(
            "triangles.vert", family + "." + cs + ".composite",
            {m_passType == kVkRPassGroup ? 6u : 7u, 2, {0, 1}}, 0, 32);
    }

    // Members of every set.
    const CShape maskShape{3, 3, {2}};
    // Reached for isolated, group and knockout passes, as the opaque ones have returned. From here
    // on neither shaders nor shapes depend on the pass type or the colour components. The four
    // mask variants differ in their fragment module alone and write attachment 2 of 3.
    softMaskGrayLuminosity.description =
        describe("pushquadoffset16.vert", "softmask.grayluminosity.frag", maskShape, false, 16, 16, 1);
    softMaskRgbLuminosity.description =
        describe("pushquadoffset16.vert", "softmask.rgbluminosity.frag", maskShape, false, 16, 16, 1);
    softMaskCmykLuminosity.description =
        describe("pushquadoffset16.vert", "softmask.cmykluminosity.frag", maskShape, false, 16, 16, 1);
    softMaskAlpha.description = describe("pushquadoffset16.vert", "softmask.alpha.frag", maskShape, false, 16, 16, 1);
    // The quad variants take 16 bytes of push constants in the vertex stage; convert1, convert3
    // and convert4 below run the same fragment modules with fullareaquad.vert and push nothing.
    convert1Quad.description = describe("pushquad.vert", "colourconvert.1.frag", maskShape, false, 16, 0, 1);
    convert3Quad.description = describe("pushquad.vert", "colourconvert.3.frag", maskShape, false, 16, 0, 1);
    convert4Quad.description = describe("pushquad.vert", "colourconvert.4.frag", maskShape, false, 16, 0, 1);
    // Writes attachment 0, where the conversions above write attachment 2 of the same three.
    convertCommit.description = describe("pushquad.vert", "colourconvert.commit.frag", {3, 3, {0}}, false, 16, 0);
    const CShape simpleShape{2, 2, {1}};
    // The simple variants work with two attachments and write the second, leaving the first
    // unwritten.
    convertSimple1.description =
        describe("fullareaquad.vert", "colourconvert.simple.1.frag", simpleShape, false, 0, 0, 1);
    convertSimple3.description =
        describe("fullareaquad.vert", "colourconvert.simple.3.frag", simpleShape, false, 0, 0, 1);
    convertSimple4.description =
        describe("fullareaquad.vert", "colourconvert.simple.4.frag", simpleShape, false, 0, 0, 1);
    convert1.description = describe("fullareaquad.vert", "colourconvert.1.frag", maskShape, false, 0, 0, 1);
    convert3.description = describe("fullareaquad.vert", "colourconvert.3.frag", maskShape, false, 0, 0, 1);
    convert4.description = describe("fullareaquad.vert", "colourconvert.4.frag", maskShape, false, 0, 0, 1);
    const CShape single{1, 1, {0}};
    // One attachment, written in full; the 12 bytes are pushed to the fragment stage.
    downsample.description = describe("fullareaquadtexture.vert", "downsample.frag", single, false, 0, 12, 1);
    colourMerge.description = describe("fullareaquad.vert", "colourmerge.frag", {3, 3, {0}}, false, 0, 64);
    toneCurve.description = describe("fullareaquad.vert", "tonecurve.frag", single, false, 0, 16, 4);
    blit.description = describe("fullareaquad.vert", "blit.frag", single, false, 0, 0);
}

KPL::shared_ptr<CVkRPipeline> CVkRPipelines::makePipeline(const CVkRPipelineDescription& d,
                                                          const std::string& fragmentModule,
                                                          std::span<const uint8_t> writeMasks,
                                                          VkRenderPass renderPass) {
    KPL::shared_ptr<CVkRShaderModule> vertex = m_context.shaderModules->getShaderModule(d.vertexModule.c_str());
    KPL::shared_ptr<CVkRShaderModule> fragment = m_context.shaderModules->getShaderModule(fragmentModule.c_str());
    // The layout depends on the two counts alone, so descriptions with equal counts ask for the
    // same one.
    const VkDescriptorSetLayout layout = m_descriptorSets->getLayout(d.inputAttachments, d.samplers);
    CVulkanPipeline pipeline = createGraphicsPipeline(
        *m_context.device, renderPass, d.colourAttachments, writeMasks, layout, d.vertexPositions,
        d.vertexColourComponents, d.textureCoordinates, vertex->get(), d.vertexPushSize, fragment->get(),
        d.fragmentPushSize);
    if (m_context.cacheRecord) {
        // The key starts from the set's key, so the same shaders and masks count separately for
        // another colour space, pass type or attachment size. It is compared with keys loaded from
        // an earlier run: a change to what is hashed, or to the order, makes those keys stop
        // matching. It is noted after creation, so a failed pipeline is not counted.
        uint64_t key = 0;
        KPL::hashValue64(m_setKey, &key);
        KPL::hashData64(d.vertexModule.data(), uint32_t(d.vertexModule.size()), &key);
        KPL::hashData64(fragmentModule.data(), uint32_t(fragmentModule.size()), &key);
        KPL::hashData64(writeMasks.data(), uint32_t(writeMasks.size()), &key);
        m_context.cacheRecord->noteMade(key);
    }
    // The handle has no owner until the object exists; if making the object throws, no destructor
    // will run for it, so it is destroyed here before the error goes on.
    try {
        return KPL::makeObject<CVkRPipeline>(m_context.device, pipeline, layout, vertex, fragment,
                                             d.transparencyParameters, d.vertexPushSize, d.fragmentPushSize,
                                             d.readsAttachments || d.samplers > 0);
    } catch (...) {
        destroyGraphicsPipeline(*m_context.device, pipeline);
        throw;
    }
}

KPL::shared_ptr<CVkRPipeline> CVkRPipelines::getSinglePipeline(CPipelineParamsSingle& params,
                                                               VkRenderPass renderPass) {
    if (!m_context.device || !m_context.shaderModules || !m_descriptorSets)
        throwVornInternalError("Internal Error: Missing renderer, descriptor sets, and/or device", kVkRPipelinesPlace);
    if (!renderPass) throwVornBadArguments(kVkRPipelinesPlace);
    KPL::CKPLLock lock(params.lock);
    // renderPass matters on the first call alone; later calls get the same pipeline whatever pass
    // they name. Callers must therefore keep to render passes compatible with the first, as Vulkan
    // demands of a pipeline's use.
    if (params.pipeline) return params.pipeline;
    const CVkRPipelineDescription& d = params.description;
    if (d.vertexModule.empty() || d.fragmentModule.empty()) throwUnsupported(kInvalidContext);
    // A throw here leaves params.pipeline null, so a later call starts over.
    params.pipeline = makePipeline(d, d.fragmentModule, d.writeMasks, renderPass);
    return params.pipeline;
}

KPL::shared_ptr<CVkRPipeline> CVkRPipelines::getBlendPipeline(CPipelineParamsBlend& params, uint32_t blendIndex,
                                                              VkRenderPass renderPass) {
    if (blendIndex < 1 || blendIndex > kVkRBlendModeCount) throwVornBadArguments(kVkRPipelinesPlace);
    if (!m_context.device || !m_context.shaderModules)
        throwVornInternalError("Internal Error: Missing renderer and/or device", kVkRPipelinesPlace);
    if (!renderPass) throwVornBadArguments(kVkRPipelinesPlace);
    // Held while the pipeline is being built, so threads wanting the same member wait and then
    // find the entry instead of building it twice. Other members have locks of their own.
    KPL::CKPLLock lock(params.lock);
    return findOrMake(params.pipelines, blendIndex, [&] {
        const CVkRPipelineDescription& d = params.description;
        if (d.vertexModule.empty() || d.fragmentModules.size() != kVkRBlendModeCount)
            throwUnsupported(kInvalidContext);
        // Index 1 takes entry 0. The range check at the top and the size check just above keep
        // this lookup within the vector.
        return makePipeline(d, d.fragmentModules[blendIndex - 1], d.writeMasks, renderPass);
    });
}

KPL::shared_ptr<CVkRPipeline> CVkRPipelines::getOverprintPipeline(uint8_t channelMask, VkRenderPass renderPass) {
    if (!m_context.device || !m_context.shaderModules)
        throwVornInternalError("Internal Error: Missing renderer and/or device", kVkRPipelinesPlace);
    if (!renderPass) throwVornBadArguments(kVkRPipelinesPlace);
    CPipelineParamsOverprintMask& params = opaqueOverprint;
    KPL::CKPLLock lock(params.lock);
    return findOrMake(params.pipelines, channelMask, [&] {
        const CVkRPipelineDescription& d = params.description;
        if (d.vertexModule.empty() || d.fragmentModule.empty()) throwUnsupported(kInvalidContext);
        if (d.writeMasks.empty())
            throwVornInternalError("Internal error: Overprinting pipeline does not have output masks",
                                   kVkRPipelinesPlace);
        // Works on a copy, since the description serves all masks. A channelMask of 5 turns 15 15
        // 0 0 0 into 5 15 0 0 0: attachment 0 gets two of its channels and the others keep their
        // masks; 0 leaves attachment 0 untouched.
        std::vector<uint8_t> writeMasks = d.writeMasks;
        writeMasks[0] = channelMask & 15;
        return makePipeline(d, d.fragmentModule, writeMasks, renderPass);
    });
}

// blendIndex counts for the three blending kinds and is ignored for the opaque one. In an opaque
// set the blending kinds have no description and end in an error.
KPL::shared_ptr<CVkRPipeline> CVkRPipelines::getPipeline(uint32_t kind, uint32_t blendIndex,
                                                         VkRenderPass renderPass) {
    switch (kind) {
        case kVkROpaquePipeline: return getSinglePipeline(opaque, renderPass);
        case kVkRTransparentPipeline: return getBlendPipeline(transparent, blendIndex, renderPass);
        case kVkRTexturedPipeline: return getBlendPipeline(image, blendIndex, renderPass);
        case kVkRVertexColourPipeline: return getBlendPipeline(vertexColour, blendIndex, renderPass);
        default: throwVornInternalError("Internal Error: Invalid pipeline type", kVkRPipelinesPlace);
    }
}

// Gives the second step that follows a transparent or textured draw, the same pipeline for both.
// Opaque and vertex-coloured draws have none to give, so callers must not ask.
KPL::shared_ptr<CVkRPipeline> CVkRPipelines::getCommitPipeline(uint32_t kind, VkRenderPass renderPass) {
    switch (kind) {
        case kVkRTransparentPipeline:
        case kVkRTexturedPipeline: return getSinglePipeline(commit, renderPass);
        case kVkROpaquePipeline:
            throwVornInternalError("Internal Error: Commit pipeline requested for no-commit case", kVkRPipelinesPlace);
        case kVkRVertexColourPipeline:
            throwVornInternalError("Internal Error: Commit pipeline requested for coloured case", kVkRPipelinesPlace);
        default: throwVornInternalError("Internal Error: Invalid pipeline type", kVkRPipelinesPlace);
    }
}

// --- The pipeline-set cache ------------------------------------------------------------

uint64_t pipelineSetKey(uint64_t colourSpaceHash, uint32_t passType,
                        std::span<const CVkRAttachmentDescription> attachments) noexcept {
    // Each value is mixed into the running key, so the order of the attachments counts and a
    // resized target gets a key of its own. Through setSetKey this also enters the keys kept in
    // the cache file.
    uint64_t key = colourSpaceHash;
    KPL::hashValue64(passType, &key);
    for (const CVkRAttachmentDescription& a : attachments) {
        KPL::hashValue64(a.width, &key);
        KPL::hashValue64(a.height, &key);
        KPL::hashValue64(uint32_t(a.format), &key);
    }
    return key;
}

KPL::shared_ptr<CVkRPipelines> getPipelineSet(CVkRPipelineSetCache& cache, const CVkRPipelineContext& context,
                                              const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                              int32_t colourComponents, uint64_t colourSpaceHash,
                                              uint32_t passType,
                                              std::span<const CVkRAttachmentDescription> attachments) {
    if (!descriptorSets) throwVornBadArguments(kVkRPipelinesPlace);
    // The context, the descriptor sets and the component count are not part of the key. A hit
    // returns a set built with whatever an earlier caller passed, so users of one cache must share
    // the same context and descriptor sets.
    const uint64_t key = pipelineSetKey(colourSpaceHash, passType, attachments);
    KPL::shared_ptr<CVkRPipelines> set;
    if (cache.find(key, set)) {
        if (!set) throwVornInternalError("Internal Error: Null pipelines found in cache", kVkRPipelinesPlace);
        return set;
    }
    // Two threads missing the same key may both make a set; the later put wins.
    set = CVkRPipelines::create(context, descriptorSets, colourComponents, passType);
    // Must come before put: once the set is in the cache another thread may ask it for a pipeline,
    // and makePipeline hashes this key into what it records.
    set->setSetKey(key);
    cache.put(key, set, 1);
    return set;
}

KPL::shared_ptr<CVkRPipelines> getPipelineSet(CVkRPipelineSetCache& cache, const CVkRPipelineContext& context,
                                              const KPL::shared_ptr<CVkRDescriptorSets>& descriptorSets,
                                              KPL::IDOMColorSpace* colourSpace, uint32_t passType,
                                              std::span<const CVkRAttachmentDescription> attachments) {
    if (!descriptorSets || !colourSpace) throwVornBadArguments(kVkRPipelinesPlace);
    uint64_t hash = 0;
    // A failed hash is an error, not a zero, since different colour spaces would otherwise share
    // one key and get each other's pipelines.
    if (!colourSpace->computeHash(hash))
        throwVornInternalError("Internal Error: Could not hash scene color space", kVkRPipelinesPlace);
    return getPipelineSet(cache, context, descriptorSets, colourSpace->getNumComponents(), hash, passType,
                          attachments);
}

}  // namespace TulnOrvo
