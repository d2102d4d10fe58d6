// Lookup tables of colour conversions and the passes that apply them.
#include "vkrcolourconversion.h"

#include <cstring>

#include "kplerror.h"
#include "kplhash.h"
#include "naivecolourconversions.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRColourConversionPlace;

// The default argument is evaluated at the call, so the error carries the line of the failed check
// and not the line of this helper. internal and hashOrBadSpace take their line the same way.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// A false result from computeHash becomes an exception, because a space without a hash cannot form
// a cache key in getLUT.
uint64_t hashOrBadSpace(KPL::IDOMColorSpace* space, int line = __builtin_LINE()) {
    uint64_t hash = 0;
    if (!space->computeHash(hash))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, line, "Could not hash color space");
    return hash;
}

// The quad of a device rectangle mapped through a matrix, as x0, y0, x1, y1.
void mappedQuad(const KPL::RectTmpl<int32_t>& area, const KPL::CTransformMatrix<double>& matrix, float quad[4]) {
    // transformRect works on r in place, so the integer area is copied to doubles first and the
    // corners are read from the result. With an identity matrix, x 10, y 20, width 100 and height
    // 50 give the quad 10, 20, 110, 70.
    KPL::RectTmpl<double> r(area.x, area.y, area.width, area.height);
    matrix.transformRect(r, false);
    quad[0] = float(r.x);
    quad[1] = float(r.y);
    quad[2] = float(r.x + r.width);
    quad[3] = float(r.y + r.height);
}

}  // namespace

CVkRBuffer::~CVkRBuffer() {
    // Without a device there is nothing to destroy. The device is held as a plain pointer, so it
    // has to outlive the buffer.
    if (!m_device) return;
    try {
        // An exception leaving a destructor would end the program, so a failed destroy is
        // swallowed.
        destroyVulkanBuffer(*m_device, m_buffer);
    } catch (...) {
    }
}

// entries is gridPoints to the power of components, and width times height must equal it so that a
// grid point has exactly one texel: 33 * 33 * 33 = 35937 = 1089 * 33, and 20 * 20 * 20 * 20 =
// 160000 = 400 * 400. makeLUTTexels relies on the first rule and the upload on the second, so the
// four numbers of a row change together.
CVkRLutGeometry lutGeometry(uint32_t components) {
    switch (components) {
        case 1: return {4096, 4096, 4096, 1};
        case 3: return {33, 35937, 1089, 33};
        case 4: return {20, 160000, 400, 400};
        default: internal("Internal Error: Invalid number of input colorspace components");
    }
}

KPL::shared_ptr<CVkRColourConversions> CVkRColourConversions::create(KPL::IKPLClassFactory* factory,
                                                                     const CVulkanDevice* device) {
    // Only the factory is required here. A null device is stored as it is and makes getLUT throw
    // later.
    if (!factory) badArguments();
    KPL::shared_ptr<CVkRColourConversions> c = KPL::makeObject<CVkRColourConversions>();
    c->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    c->m_device = device;
    return c;
}

// Runs on the CPU and needs no device: it fills a grid over the source space, converts it in one
// call and spreads the result over four floats per entry. Both spaces are used as given, so
// intercepts have to be applied by the caller, as getLUT does.
std::vector<float> CVkRColourConversions::makeLUTTexels(KPL::IKPLClassFactory* factory,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& source,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                                                        int32_t intent, int32_t blackPointCompensation, bool naive) {
    const uint32_t n = source->getNumComponents();
    const uint32_t m = target->getNumComponents();
    const CVkRLutGeometry g = lutGeometry(n);
    if (m > 4 || m == 0) internal("Internal Error: Invalid number of output colorspace components");
    // Grid point e: the first component varies slowest.
    std::vector<float> grid(size_t(g.entries) * n);
    // The last grid point has to land on 1.0, hence the division by one less than the point count:
    // 33 points give a step of 1/32 = 0.03125, and index 32 gives 1.0.
    const float step = 1.0f / float(g.gridPoints - 1);
    for (uint32_t e = 0; e < g.entries; ++e) {
        uint32_t rest = e;
        // Reads e as a number in base gridPoints, with the last component as the lowest digit. For
        // three components e = 1090 has the digits 1, 0, 1 and gives the colour 0.03125, 0,
        // 0.03125. A table row of 1089 texels therefore holds one value of the first component
        // with all pairs of the other two.
        for (uint32_t k = n; k-- > 0;) {
            grid[size_t(e) * n + k] = float(rest % g.gridPoints) * step;
            rest /= g.gridPoints;
        }
    }
    std::vector<float> converted(size_t(g.entries) * m);
    // The naive path takes neither the intent nor the black point setting, which is why getLUT
    // leaves both out of its key.
    if (naive) {
        KPL::naiveConvertRowFloat(g.entries, 0, source, target, grid.data(), converted.data());
    } else {
        KPL::shared_ptr<KPL::IColorManager> cm = KPL::IColorManager::create(factory);
        cm->transformColors(int32_t(g.entries), false, source, target, intent, blackPointCompensation, grid.data(),
                            converted.data());
    }
    std::vector<float> texels(size_t(g.entries) * 4);
    for (uint32_t e = 0; e < g.entries; ++e) {
        const float* out = converted.data() + size_t(e) * m;
        float* t = texels.data() + size_t(e) * 4;
        // Four components are stored inverted: an output of 0, 0, 0, 1 becomes the texel 1, 1, 1,
        // 0.
        if (m == 4) {
            for (int i = 0; i < 4; ++i) t[i] = 1.0f - out[i];
        } else if (m == 3) {
            t[0] = out[0], t[1] = out[1], t[2] = out[2], t[3] = 0.0f;
        } else {
            // A grey result is repeated, so 0.25 becomes the texel 0.25, 0.25, 0.25, 0.
            t[0] = t[1] = t[2] = out[0], t[3] = 0.0f;
        }
    }
    return texels;
}

KPL::shared_ptr<CVkRImage> CVkRColourConversions::getLUT(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& targetSpace,
                                                         const CVkRColourIntercepts& intercepts, int32_t intent,
                                                         int32_t blackPointCompensation, bool naive) {
    if (!pool || !sourceSpace || !targetSpace) badArguments();
    if (!m_factory || !m_device) internal("Internal Error: Color Conversions uninitialized");
    // The intercepts are applied before anything is derived from the spaces, so that the key, the
    // grid size and the texels all describe the spaces really converted. Code further down must
    // use source and target, not the parameters.
    KPL::shared_ptr<KPL::IDOMColorSpace> source = intercepts.intercept(sourceSpace);
    KPL::shared_ptr<KPL::IDOMColorSpace> target = intercepts.intercept(targetSpace);
    const uint32_t n = source->getNumComponents();
    const uint32_t m = target->getNumComponents();
    // lutGeometry has a grid for just these input counts, and a texel has room for at most four
    // output values.
    if (n != 1 && n != 3 && n != 4) internal("Internal Error: Invalid number of input colorspace components");
    if (m > 4) internal("Internal Error: Invalid number of output colorspace components");

    uint64_t key = 0;
    KPL::hashValue64(hashOrBadSpace(source.get()), &key);
    KPL::hashValue64(hashOrBadSpace(target.get()), &key);
    // The marker keeps a naive table apart from a colour-managed one for the same pair of spaces;
    // 15 is its length without the terminating zero. Intent and black point enter the key only
    // where they affect the texels, otherwise equal naive tables would be built again for each
    // setting.
    if (naive) {
        KPL::hashData64("NaiveConversion", 15, &key);
    } else {
        KPL::hashValue64(intent, &key);
        KPL::hashValue64(blackPointCompensation, &key);
    }
    KPL::shared_ptr<CVkRImage> lut;
    if (m_lutCache.find(key, lut)) {
        if (!lut) internal("Internal Error: null cached LUT");
        return lut;
    }

    const CVkRLutGeometry g = lutGeometry(n);
    const std::vector<float> texels = makeLUTTexels(m_factory.get(), source, target, intent, blackPointCompensation,
                                                    naive);
    const CVulkanDevice& device = *m_device;
    // An entry takes four floats whatever the target space is: a three-component source gives
    // 35937 * 4 * 4 = 574992 bytes.
    const uint64_t bytes = uint64_t(texels.size()) * sizeof(float);
    KPL::shared_ptr<CVkRBuffer> staging;
    {
        // made is a bare handle until a CVkRBuffer takes it over, so a failing makeObject has to
        // destroy it here. From then on staging releases the buffer on every way out, the throws
        // below included.
        CVulkanBuffer made = createVulkanBuffer(
            device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, bytes, nullptr);
        try {
            staging = KPL::makeObject<CVkRBuffer>(&device, made);
        } catch (...) {
            destroyVulkanBuffer(device, made);
            throw;
        }
    }
    if (!device.functions.mapMemory || !device.functions.unmapMemory)
        internal("Internal Error: Failed to get pointer to Vulkan function");
    void* mapped = nullptr;
    if (device.functions.mapMemory(device.device, staging->get().memory, 0, VK_WHOLE_SIZE, 0, &mapped) !=
            VK_SUCCESS ||
        !mapped)
        internal("Could not map GPU memory to local address");
    // The memory was requested as host-coherent, so the copy needs no explicit flush before the
    // GPU reads it.
    std::memcpy(mapped, texels.data(), size_t(bytes));
    device.functions.unmapMemory(device.device, staging->get().memory);

    // Four 32-bit floats per texel match what makeLUTTexels writes, and width times height matches
    // its entry count, so the staging data fills the image exactly.
    CVulkanImage made = createVulkanImage(device, VK_FORMAT_R32G32B32A32_SFLOAT, g.width, g.height, false, false,
                                          false, true, true, false, false);
    // Same hand-over as for staging: the bare image is destroyed here if no object could take it.
    try {
        lut = KPL::makeObject<CVkRImage>(made, &device);
    } catch (...) {
        destroyVulkanImage(device, made);
        throw;
    }
    KPL::shared_ptr<CVkRCommandBuffer> commands = pool->getCommandBuffer(kVkRGraphicsQueue);
    commands->begin();
    // The old layout may be undefined because the copy overwrites the whole image. The second
    // transition leaves it in the layout that both conversion passes name when they bind the
    // table.
    transitionImageLayout(device, commands->get(), lut->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    copyBufferToImage(device, commands->get(), staging->get().buffer, lut->get());
    transitionImageLayout(device, commands->get(), lut->get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    commands->end();
    // submit returns only after the GPU has finished. That is what allows the command buffer to go
    // back to the pool at once and staging to be destroyed at the end of the method.
    commands->submit();
    pool->returnCommandBuffer(commands);

    // Another thread may have made the same table meanwhile: keep one.
    KPL::shared_ptr<CVkRImage> other;
    if (m_lutCache.find(key, other)) {
        if (!other) internal("Internal Error: null cached LUT");
        return other;
    }
    m_lutCache.put(key, lut, uint64_t(g.entries) * m * 4);
    return lut;
}

// --- The conversion passes ----------------------------------------------------------------

void CVulkanRenderer::convertImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                   const KPL::shared_ptr<CVkRImage>& source,
                                   const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                   const KPL::shared_ptr<CVkRImage>& alphaShape,
                                   const KPL::shared_ptr<CVkRImage>& target,
                                   const KPL::shared_ptr<KPL::IDOMColorSpace>& targetSpace, int32_t intent,
                                   int32_t blackPointCompensation,
                                   const KPL::shared_ptr<CVkRColourIntercepts>& intercepts, CVkRKeepAlive& keepAlive) {
    // alphaShape is the one image that may be null; it selects the variant of the pass further
    // down.
    if (!commandBuffer || !sets || !source || !sourceSpace || !target || !targetSpace || !intercepts) badArguments();
    if (!m_colourConversions) internal("Internal Error: Missing color conversions");
    KPL::shared_ptr<CVkRImage> lut;
    {
        // The pool is borrowed for the table alone and goes back on the failing path too. getLUT
        // submits its own command buffer and waits, so the table is complete before commandBuffer
        // is run.
        KPL::shared_ptr<CVkRCommandPool> pool = m_commandPools.takeCommandPool();
        try {
            lut = m_colourConversions->getLUT(pool, sourceSpace, targetSpace, *intercepts, intent,
                                              blackPointCompensation, false);
        } catch (...) {
            m_commandPools.returnCommandPool(pool);
            throw;
        }
        m_commandPools.returnCommandPool(pool);
    }
    // The order is source, optional shape, target. The target is index 1 without a shape and index
    // 2 with one, so code below reaches it through back() and not by a fixed index.
    std::vector<CVulkanImage> list = {source->get()};
    if (alphaShape) list.push_back(alphaShape->get());
    list.push_back(target->get());
    std::vector<uint8_t> clear(list.size(), 0), dontCare(list.size(), 0);
    // Only the target's old contents may be dropped; the source and the shape are read by the pass
    // and must be preserved.
    dontCare.back() = 1;
    KPL::shared_ptr<CVkRRenderPass> renderPass = newRenderPass(list, clear, dontCare, list);
    KPL::shared_ptr<CVkRFrameBuffer> frameBuffer = newFrameBuffer(*renderPass, list);
    KPL::shared_ptr<CVkRPipelines> set =
        findOrMakePipelineSet(sets, sourceSpace.get(), kVkRPassIsolated, list);
    CVkRPipelines::CPipelineParamsSingle* member = nullptr;
    // Component count and shape together pick the pipeline: three components without a shape use
    // convertSimple3, with a shape convert3.
    switch (sourceSpace->getNumComponents()) {
        case 1: member = alphaShape ? &set->convert1 : &set->convertSimple1; break;
        case 3: member = alphaShape ? &set->convert3 : &set->convertSimple3; break;
        case 4: member = alphaShape ? &set->convert4 : &set->convertSimple4; break;
        default: badArguments();
    }
    KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(*member, renderPass->get());
    const VkDescriptorSetLayout layout = pipeline->getDescriptorLayout();
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    beginRenderPass(m_device, renderPass->get(), commandBuffer, {}, frameBuffer->get());
    bindPipeline(m_device, pipeline->get(), commandBuffer);
    const CVulkanSampledImage sampled[1] = {{lut->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()}};
    bindDescriptorSet(m_device, sets->getDescriptorSet(list, sampled, layout), pipeline->get().layout,
                      commandBuffer);
    cmdDraw(m_device.functions, commandBuffer, 6, 1, 0, 0);
    // The draw writes the target only, so the barrier leaves out the source and the shape.
    const CVulkanImage written[1] = {target->get()};
    barrierColourAttachmentsForShaderRead(m_device, commandBuffer, written);
    endRenderPass(m_device, commandBuffer);
    // commandBuffer is only recorded here and runs later, while these objects are otherwise held
    // by locals or by caches. The caller must hold keepAlive until the GPU has finished the
    // commands.
    keepAlive.push_back(renderPass);
    keepAlive.push_back(frameBuffer);
    keepAlive.push_back(set);
    keepAlive.push_back(pipeline);
    keepAlive.push_back(sampler);
    keepAlive.push_back(lut);
}

// Moves the state on to a new render pass, frame buffer and pipeline set that include the real
// target, then draws the state's area through the table. The drawing is only recorded into
// state.commandBuffer. On return the state still holds the new objects, but their pass has been
// ended.
void CVulkanRenderer::convertSceneColourSpace(CVkRSceneState& state, CVkRSceneState& parent, const CVkRScene& scene,
                                              const KPL::shared_ptr<CVkRImage>& realTarget) {
    if (!parent.colourSpace || parent.area.width <= 0 || parent.area.height <= 0 || !realTarget) badArguments();
    if (!m_colourConversions) internal("Internal Error: Missing color conversions");
    if (!scene.hasColorSpace()) throwVornInternalError("Internal error: Scene has no color space", kPlace);
    const KPL::shared_ptr<CVkRColourIntercepts>& intercepts = scene.getIntercepts();
    if (!intercepts) badArguments();

    // Vulkan may discard an image's contents when the old layout is undefined, so nothing drawn to
    // realTarget earlier can be relied on after this.
    transitionImageLayout(m_device, state.commandBuffer, realTarget->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_GENERAL);
    KPL::shared_ptr<KPL::IDOMColorSpace> source = scene.getColorSpace();
    const KPL::shared_ptr<KPL::IDOMColorSpace>& target = parent.colourSpace;
    // The naive conversion is limited to soft mask content between two different spaces that are
    // both device spaces or intercepts. If one of these conditions fails, the table goes through
    // the colour manager with the scene's intent and black point.
    const bool naive = state.softMaskContent && intercepts->isDeviceOrIntercept(source) &&
                       intercepts->isDeviceOrIntercept(target) && !intercepts->isSameSpace(source, target, false);
    KPL::shared_ptr<CVkRImage> lut;
    {
        KPL::shared_ptr<CVkRCommandPool> pool = m_commandPools.takeCommandPool();
        try {
            lut = m_colourConversions->getLUT(pool, source, target, *intercepts, scene.getRenderingIntent(),
                                              scene.getBlackPoint(), naive);
        } catch (...) {
            m_commandPools.returnCommandPool(pool);
            throw;
        }
        m_commandPools.returnCommandPool(pool);
    }
    // These members are replaced below, but commands already recorded may still refer to the old
    // objects, so the state takes hold of them first.
    state.keep(state.renderPass);
    state.keep(state.frameBuffer);
    state.keep(state.pipelines);
    // The new pass reuses attachments 0 and 1 of the state and adds the real target as number 2.
    if (state.attachments.size() < 2) KPL::throwVectorAccessError();
    CVkRImages list(3);
    list.setImage(0, state.attachments.getImage(0));
    list.setImage(1, state.attachments.getImage(1));
    list.setImage(2, realTarget);
    std::span<const CVulkanImage> images = list.imageInfos();
    // No image is marked for clearing, and unlike convertImage no list of discardable images is
    // passed.
    const uint8_t none[3] = {0, 0, 0};
    state.renderPass = newRenderPass(images, none, {}, images);
    state.frameBuffer = newFrameBuffer(*state.renderPass, images);
    state.pipelines = getPipelineSet(state, images);
    state.unbind();
    beginRenderPass(m_device, state.renderPass->get(), state.commandBuffer, {}, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);
    CVkRPipelines::CPipelineParamsSingle* member = nullptr;
    switch (source->getNumComponents()) {
        case 1: member = &state.pipelines->convert1Quad; break;
        case 3: member = &state.pipelines->convert3Quad; break;
        case 4: member = &state.pipelines->convert4Quad; break;
        default: badArguments();
    }
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    const CVulkanSampledImage sampled[1] = {{lut->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()}};
    KPL::shared_ptr<CVkRPipeline> pipeline = state.pipelines->getSinglePipeline(*member, state.renderPass->get());
    usePipeline(state, pipeline, images, sampled);
    float quad[4];
    // The Quad pipelines get their corners as push constants: four floats are the 16 bytes pushed
    // to the vertex stage. The render area above stays in device coordinates, while the quad is
    // the same area mapped through the state's matrix.
    mappedQuad(state.area, state.matrix, quad);
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                     16, quad);
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    barrierColourAttachmentsForShaderRead(m_device, state.commandBuffer, images);
    endRenderPass(m_device, state.commandBuffer);
    state.keep(state.pipelines);
    state.keep(state.frameBuffer);
    // sampler and lut are locals, and the table cache has a cost limit, so the state must hold
    // both until the recorded draw has run.
    state.keep(sampler);
    state.keep(lut);
}

}  // namespace TulnOrvo
