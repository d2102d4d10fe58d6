// Drawing a scene: the page-type pass, the walk over the items with its
// commits and barriers, pipelines, descriptor sets and push constants.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kplerror.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVulkanRenderPlace;

// The default argument is evaluated at the call, so the error carries the line of the failed check
// and not of this helper.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// The clip-space quad x1, y1, x2, y2 of a device rectangle.
void mappedQuad(const KPL::RectTmpl<double>& rect, const KPL::CTransformMatrix<double>& matrix, float quad[4]) {
    KPL::RectTmpl<double> r = rect;
    // Maps the copy in place. With a matrix that changes nothing, x 10, y 20, width 30, height 40
    // gives 10, 20, 40, 60; the sums are made in double and narrowed last.
    matrix.transformRect(r, false);
    quad[0] = float(r.x);
    quad[1] = float(r.y);
    quad[2] = float(r.x + r.width);
    quad[3] = float(r.y + r.height);
}

KPL::RectTmpl<double> toDouble(const KPL::RectTmpl<int32_t>& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

// The first two or the scratch pair of the attachments, for barriers.
void barrierPair(const CVulkanDevice& device, CVkRSceneState& state, CVkRImages& pair) {
    // No area is passed, so the barrier is for the whole pair. That is why walkItems can empty its
    // dirty area after one.
    barrierColourAttachmentsForShaderRead(device, state.commandBuffer, pair.imageInfos());
}

uint8_t overprintBits(const float* mask) {
    // Bit i stands for component i, and the size of a value does not matter: 1, 0, 0, 0.5 gives 1
    // + 8 = 9. The result picks the overprint pipeline and decides whether two overprint items can
    // share a draw.
    uint8_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (!(mask[i] == 0.0f)) bits |= uint8_t(1u << i);  // NaN counts as not zero
    return bits;
}

}  // namespace

VkFormat CVulkanRenderer::imageFormatFor(uint8_t bits, const KPL::IDOMColorSpace* space) {
    if ((bits != 8 && bits != 16) || !space) badArguments();
    switch (space->getNumComponents()) {
        case 1: return bits == 16 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM;
        // Three components take the four-channel format too, so only the one-component case is
        // narrower: 8 bits with three components gives R8G8B8A8.
        case 3:
        case 4: return bits == 16 ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
        default: KPL::throwKPLError(KPL::KPL_ERR_UNSUPPORTED, kPlace, __LINE__);
    }
}

KPL::shared_ptr<CVkRSampler> CVulkanRenderer::cachedSampler(bool linear) const {
    const KPL::shared_ptr<CVkRSampler>& sampler = linear ? m_linearSampler : m_nearestSampler;
    // The samplers must have been set up before the first image item is drawn; none is made on
    // demand here.
    if (!sampler) internal("Internal Error: Cached sampler not initialized");
    return sampler;
}

KPL::shared_ptr<CVkRPipelines> CVulkanRenderer::findOrMakePipelineSet(const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                                                      KPL::IDOMColorSpace* colourSpace,
                                                                      uint32_t passType,
                                                                      std::span<const CVulkanImage> attachments) {
    if (!sets || !colourSpace) badArguments();
    std::vector<CVkRAttachmentDescription> described;
    described.reserve(attachments.size());
    // Only size and format go into the description, so the lookup does not depend on which images
    // are attached.
    for (const CVulkanImage& image : attachments) described.push_back({image.width, image.height, image.format});
    const CVkRPipelineContext context{&m_device, &m_shaderModules, &m_pipelineCacheRecord};
    return TulnOrvo::getPipelineSet(m_caches.pipelines, context, sets, colourSpace, passType, described);
}

KPL::shared_ptr<CVkRPipelines> CVulkanRenderer::getPipelineSet(const CVkRSceneState& state,
                                                               std::span<const CVulkanImage> attachments) {
    return findOrMakePipelineSet(state.descriptorSets, state.colourSpace.get(), state.passType, attachments);
}

VkDescriptorSet CVulkanRenderer::placeholderSet(CVkRSceneState& state, const CVkRPipeline& pipeline) {
    // The layout of the pass's pipelines: its input attachments, no samplers.
    const uint32_t inputs = uint32_t(state.attachments.size());
    // The same image stands in for each input. With five attachments the request is 5, 0 and one
    // serial five times over, so repeated calls find the cached set until the descriptor sets are
    // reset.
    std::vector<CVulkanImage> images(inputs, m_placeholderImage->get());
    return state.descriptorSets->getDescriptorSet(images, {}, pipeline.getDescriptorLayout());
}

void CVulkanRenderer::usePipeline(CVkRSceneState& state, const KPL::shared_ptr<CVkRPipeline>& pipeline,
                                  std::span<const CVulkanImage> attachments,
                                  std::span<const CVulkanSampledImage> sampled) {
    if (!pipeline) badArguments();
    if (!state.descriptorSets) internal("Internal Error: Descriptor sets null");
    bool changed = false;
    // Pipelines are compared as objects, so drawing again with the bound one costs no bind and no
    // new reference.
    if (pipeline.get() != state.boundPipeline.get()) {
        // A copy, because boundPipeline is overwritten before the push sizes of the two are
        // compared.
        const KPL::shared_ptr<CVkRPipeline> previous = state.boundPipeline;
        bindPipeline(m_device, pipeline->get(), state.commandBuffer);
        state.boundPipeline = pipeline;
        // The command buffer refers to the pipeline until it has run, so the state has to hold it
        // beyond this draw.
        state.keep(pipeline);
        changed = true;
        // Done only on devices that ask for it, and only when a push size differs from that of the
        // pipeline before; the first bind of a pass has nothing to compare with. The zeros merely
        // set the ranges, and the draw functions push their real values after usePipeline returns.
        if (m_device.repushConstantsOnPipelineChange && previous &&
            (previous->getVertexPushSize() != pipeline->getVertexPushSize() ||
             previous->getFragmentPushSize() != pipeline->getFragmentPushSize())) {
            const uint32_t f = pipeline->getFragmentPushSize(), v = pipeline->getVertexPushSize();
            // The block of zeros has 256 bytes, and a larger size would read past its end.
            if (f > 256) internal("Internal Error: Unexpected size of fragment push buffer!");
            if (v > 256) internal("Internal Error: Unexpected size of vertex push buffer!");
            static const uint8_t zeros[256] = {};
            if (f) cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout,
                                    VK_SHADER_STAGE_FRAGMENT_BIT, 0, f, zeros);
            // The vertex range begins where the fragment range ends: with 32 fragment bytes and 24
            // vertex bytes, it covers bytes 32 to 55.
            if (v) cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout,
                                    VK_SHADER_STAGE_VERTEX_BIT, f, v, zeros);
        }
    }
    if (pipeline->needsDescriptorSet()) {
        const VkDescriptorSet set =
            state.descriptorSets->getDescriptorSet(attachments, sampled, pipeline->getDescriptorLayout());
        // A new pipeline may have a layout that is not compatible with the old binding, so even an
        // unchanged set is bound again after a switch.
        if (set != state.boundDescriptorSet || changed) {
            bindDescriptorSet(m_device, set, pipeline->get().layout, state.commandBuffer);
            state.boundDescriptorSet = set;
            state.readingSetBound = true;
        }
    } else if (state.readingSetBound) {
        // Nothing of the pass stays bound for draws that do not read it.
        const VkDescriptorSet set = placeholderSet(state, *pipeline);
        // Clearing readingSetBound below means that a run of draws that read nothing binds the
        // placeholder once, not once per draw.
        bindDescriptorSet(m_device, set, pipeline->get().layout, state.commandBuffer);
        state.boundDescriptorSet = set;
        state.readingSetBound = false;
    }
}

void CVulkanRenderer::handOverResources(CVkRSceneState& child, CVkRSceneState& parent) {
    // The child is a local of the function that draws, while the recorded commands still need its
    // objects, so the parent takes references before the child goes.
    parent.keep(child.renderPass);
    parent.keep(child.frameBuffer);
    parent.keep(child.pipelines);
    for (uint32_t i = 0; i < child.attachments.size(); ++i) parent.keep(child.attachments.getImage(i));
    for (KPL::shared_ptr<KPL::IRCObject>& object : child.keepAlive) parent.keepAlive.push_back(std::move(object));
    // The entries have been moved from and are null by now; clearing them also lets a later
    // hand-over pass on just what was kept since.
    child.keepAlive.clear();
}

// --- Render passes and frame buffers -----------------------------------------------------

KPL::shared_ptr<CVkRRenderPass> CVulkanRenderer::newRenderPass(std::span<const CVulkanImage> colourTargets,
                                                               std::span<const uint8_t> clearBits,
                                                               std::span<const uint8_t> dontCareBits,
                                                               std::span<const CVulkanImage> inputAttachments) {
    VkRenderPass made = createRenderPass(m_device, colourTargets, clearBits, dontCareBits, inputAttachments);
    if (!made) badArguments();
    KPL::shared_ptr<CVkRRenderPass> renderPass;
    // Until the wrapper exists nothing owns the raw render pass, so a failure to make the wrapper
    // must destroy it here.
    try {
        renderPass = KPL::makeObject<CVkRRenderPass>(&m_device, made);
    } catch (...) {
        destroyRenderPass(m_device, &made);
        throw;
    }
    // A plain tally that orders no other memory, so relaxed is enough.
    m_renderPassesMade.fetch_add(1, std::memory_order_relaxed);
    return renderPass;
}

KPL::shared_ptr<CVkRFrameBuffer> CVulkanRenderer::newFrameBuffer(const CVkRRenderPass& renderPass,
                                                                 std::span<const CVulkanImage> images) {
    // Ownership goes as in newRenderPass: the wrapper takes the frame buffer over, or the handler
    // destroys it.
    CVulkanFrameBuffer made = createFrameBuffer(m_device, renderPass.get(), images);
    try {
        return KPL::makeObject<CVkRFrameBuffer>(&m_device, made);
    } catch (...) {
        destroyFrameBuffer(m_device, made);
        throw;
    }
}

// --- The page-type pass ------------------------------------------------------------------

void CVulkanRenderer::drawOpaqueScene(CVkRSceneState& parent, const KPL::shared_ptr<CVkRScene>& scene,
                                      const KPL::shared_ptr<CVkRImage>& targetColour,
                                      const KPL::shared_ptr<CVkRImage>& targetAlpha) {
    if (!scene || !targetColour || !scene->drawsOpaque()) badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> colourSpace = scene->getColorSpace();
    CVkRSceneState state;
    state.passType = targetAlpha ? kVkRPassOpaqueWithAlpha : kVkRPassOpaque;
    state.bits = parent.bits;
    state.reusableImages = parent.reusableImages;
    state.commandBuffer = parent.commandBuffer;
    // Command buffer, descriptor sets and reusable images are shared with the parent; bindings,
    // areas and the keep list start afresh, so the first draw of the pass binds all that it needs.
    state.descriptorSets = parent.descriptorSets;
    state.colourSpace = colourSpace;
    state.area = parent.area;
    state.matrix = scene->getMatrix();
    // Without alpha the opaque shaders' alpha output goes to a one-channel
    // target that is never loaded, written or stored, and so never touched.
    KPL::shared_ptr<CVkRImage> sink =
        targetAlpha ? nullptr : state.reusableImages->getImage(VK_FORMAT_R8_UNORM, 0);
    state.attachments.resize(2);
    state.attachments.setImage(0, targetColour);
    state.attachments.setImage(1, targetAlpha ? targetAlpha : sink);

    // What the transparency road's initialisation writes: white, no alpha.
    std::span<const CVulkanImage> images = state.attachments.imageInfos();
    // Colour is cleared in either case. A real alpha target is cleared as well, while the sink is
    // marked as don't care instead.
    const uint8_t clear[2] = {1, uint8_t(targetAlpha ? 1 : 0)}, dontCare[2] = {0, uint8_t(targetAlpha ? 0 : 1)};
    // The empty last argument means no input attachments: this pass does not read back what it
    // draws.
    state.renderPass = newRenderPass(images, clear, dontCare, {});
    state.frameBuffer = newFrameBuffer(*state.renderPass, images);
    state.pipelines = getPipelineSet(state, images);
    const std::vector<float> clearValues[2] = {{1.0f, 1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};
    beginRenderPass(m_device, state.renderPass->get(), state.commandBuffer, clearValues, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);
    // Four bytes, one float, for each component: 12 for three components and 16 for four.
    // joinsFlatRun and drawFlatItem place the offset right behind the colours by this size.
    state.colourSize = 4u * colourSpace->getNumComponents();
    for (CVkRSceneItem* item = scene->getFirstItem(); item; item = item->next) {
        uint32_t extra = 0;
        // Nothing in this pass is left uncommitted, so the area handed over stays empty and does
        // not cut a run short.
        CVkRSceneItem* last = joinFlatRun(*item, state.colourSize, state.uncommittedArea, extra);
        drawFlatItem(state, *item, extra);
        // Steps to the end of the run, so that the loop goes on with the first item that was not
        // joined.
        item = last;
    }
    endRenderPass(m_device, state.commandBuffer);
    handOverResources(state, parent);
    // Only the sink came from the reusable images here; the targets belong to the caller.
    if (sink) state.reusableImages->releaseImage(sink);
}

void CVulkanRenderer::drawScene(CVkRSceneState& parent, const KPL::shared_ptr<CVkRScene>& scene,
                                const KPL::RectTmpl<int32_t>& area, const KPL::shared_ptr<CVkRImage>& targetColour,
                                const KPL::shared_ptr<CVkRImage>& targetAlpha, bool leaveTransparent,
                                bool colourSpaceCheck, bool softMaskContent) {
    if (!scene || !targetColour || !targetAlpha) badArguments();
    if (!parent.reusableImages) badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> colourSpace = scene->getColorSpace();
    KPL::shared_ptr<CVkRImage> working = targetColour;
    bool separateTarget = false;
    // The cheap pointer test comes first. A parent without a colour space asks for no conversion,
    // and the scene is then drawn straight into the target.
    if (colourSpaceCheck && parent.colourSpace && colourSpace.get() != parent.colourSpace.get() &&
        !colourSpace->equals(parent.colourSpace, true)) {
        // The scene is drawn in its own colour space into a borrowed image, whose format follows
        // the scene's components and the parent's bit depth, and is converted into the target
        // after the pass.
        working = parent.reusableImages->getImage(imageFormatFor(parent.bits, colourSpace.get()), 0);
        separateTarget = true;
    }

    CVkRSceneState state;
    state.passType = kVkRPassIsolated;
    state.bits = parent.bits;
    state.reusableImages = parent.reusableImages;
    state.commandBuffer = parent.commandBuffer;
    state.descriptorSets = parent.descriptorSets;
    state.colourSpace = colourSpace;
    state.area = area;
    state.softMaskContent = softMaskContent ? 1 : 0;
    state.matrix = scene->getMatrix();
    state.attachments.resize(5);
    state.targetPair.resize(2);
    // The two targets are also held as a pair of their own, so that a barrier can name them
    // without the scratch and soft-mask images.
    state.targetPair.setImage(0, working);
    state.targetPair.setImage(1, targetAlpha);
    state.attachments.setImage(0, working);
    state.attachments.setImage(1, targetAlpha);
    std::vector<KPL::shared_ptr<CVkRImage>> owned;
    state.scratchPair.resize(2);
    // A scratch pair shared with the parent is loaded: the parent relies on it
    // being clear outside this pass's area.
    uint8_t scratchDontCare = 1;
    // The parent's pair can be shared only if its colour format is that of the working image. A
    // group with one component inside a parent with four, for instance, needs a pair of its own.
    if (parent.scratchPair.hasImage(0) && parent.scratchPair.hasImage(1) &&
        parent.scratchPair.getImage(0)->get().format == working->get().format) {
        state.scratchPair.setImage(0, parent.scratchPair.getImage(0));
        state.scratchPair.setImage(1, parent.scratchPair.getImage(1));
        scratchDontCare = 0;
    } else {
        // Listed in owned, so that the end of the function gives back only what was borrowed here
        // and not a pair that belongs to the parent.
        owned.push_back(state.reusableImages->getImage(working->get().format, 0));
        owned.push_back(state.reusableImages->getImage(targetAlpha->get().format, 0));
        state.scratchPair.setImage(0, owned[0]);
        state.scratchPair.setImage(1, owned[1]);
    }
    state.attachments.setImage(2, state.scratchPair.getImage(0));
    state.attachments.setImage(3, state.scratchPair.getImage(1));
    state.softMaskImage =
        state.reusableImages->getImage(state.bits == 16 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM, 0);
    state.attachments.setImage(4, state.softMaskImage);

    std::span<const CVulkanImage> images = state.attachments.imageInfos();
    // The targets and the soft mask need no loading, since initialiseArea and fillSoftMask draw
    // over the area before any item does. The scratch images are don't care only when they are
    // this pass's own.
    const uint8_t clear[5] = {0, 0, 0, 0, 0}, dontCare[5] = {1, 1, scratchDontCare, scratchDontCare, 1};
    // The same five images are passed as colour targets and as input attachments. Draws can
    // therefore read what earlier draws of the pass wrote, but only after a barrier.
    state.renderPass = newRenderPass(images, clear, dontCare, images);
    state.frameBuffer = newFrameBuffer(*state.renderPass, images);
    state.pipelines = getPipelineSet(state, images);
    // No clear values are given, because none of the five attachments is cleared on load.
    beginRenderPass(m_device, state.renderPass->get(), state.commandBuffer, {}, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);

    initialiseArea(state);
    // A mask of 1.0 over the whole area is the starting state, which holds until a soft-mask item
    // of the scene changes it.
    fillSoftMask(state, 1.0f, toDouble(state.area));
    // Has to be set before the walk, which uses it to lay out push constants and to compare items
    // for joining.
    state.colourSize = 4u * colourSpace->getNumComponents();
    walkItems(state, *scene);

    if (!leaveTransparent) {
        // Two steps, with a barrier on the scratch pair between them so that the commit can read
        // what the composite draw left there. Both draws use six vertices and no vertex buffer.
        usePipeline(state, state.pipelines->getSinglePipeline(state.pipelines->compositeWithWhite,
                                                              state.renderPass->get()),
                    images, {});
        cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
        barrierPair(m_device, state, state.scratchPair);
        usePipeline(state, state.pipelines->getSinglePipeline(state.pipelines->fullAreaCommit, state.renderPass->get()),
                    images, {});
        cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    }
    // The walk ends with its own barrier on the targets, so no item is left uncommitted at this
    // point.
    endRenderPass(m_device, state.commandBuffer);
    // Must come before the conversion, which reuses the same state; what the conversion keeps is
    // passed on by the second hand-over.
    handOverResources(state, parent);

    if (separateTarget) {
        convertSceneColourSpace(state, parent, *scene, targetColour);
        handOverResources(state, parent);
    }
    for (const KPL::shared_ptr<CVkRImage>& image : owned) state.reusableImages->releaseImage(image);
    // Only now, because the conversion reads the working image.
    if (separateTarget) state.reusableImages->releaseImage(working);
    state.reusableImages->releaseImage(state.softMaskImage);
}

// --- The item walk -----------------------------------------------------------------------

namespace {

// Whether `next` can join the indexed draw of `first`: the same opaque
// pipeline, push constants and buffer, its indices right after the run's.
bool joinsFlatRun(const CVkRSceneItem& first, const CVkRSceneItem& last, const CVkRSceneItem& next,
                  uint32_t colourSize) {
    // An item that needs a commit cannot be joined, since commitItems draws each such item again
    // by itself.
    if (next.getType() != kVkRFlatItem || next.needsCommit()) return false;
    const int32_t kind = first.getPipelineType();
    if (next.getPipelineType() != kind || (kind != kVkROpaquePipeline && kind != kVkROverprintPipeline)) return false;
    // The mask selects the pipeline, so two overprint items can share a draw only if their bits
    // agree; the exact mask values may differ.
    if (kind == kVkROverprintPipeline &&
        overprintBits(first.getOverprintMask()) != overprintBits(next.getOverprintMask()))
        return false;
    const CVkRVertexInfo& a = last.getVertexInfo();
    const CVkRVertexInfo& b = next.getVertexInfo();
    // Indices have to follow on without a gap: after a run's last item with first index 12 and
    // count 6, only an item starting at 18 fits. One indexed draw can then cover both.
    if (a.buffer.get() != b.buffer.get() || b.firstIndex != a.firstIndex + a.indexCount) return false;
    // Room for colours and offset: four components need 16 + 8 = 24 of the 48 bytes.
    uint8_t p[48], q[48];
    first.fillPushBufferWithColours(p, 48);
    next.fillPushBufferWithColours(q, 48);
    first.fillPushBufferWithOffset(p + colourSize, 48 - colourSize);
    next.fillPushBufferWithOffset(q + colourSize, 48 - colourSize);
    // Only the bytes that drawFlatItem pushes are compared, colours and then the 8-byte offset;
    // what lies behind them in the buffers is not set.
    return std::memcmp(p, q, colourSize + 8) == 0;
}

}  // namespace

CVkRSceneItem* CVulkanRenderer::joinFlatRun(CVkRSceneItem& first, uint32_t colourSize,
                                            const KPL::RectTmpl<int32_t>& uncommittedArea, uint32_t& extraIndices) {
    CVkRSceneItem* last = &first;
    extraIndices = 0;
    // A run of one is the fallback: the item itself is returned with no extra indices, so callers
    // need no special case.
    if (first.getType() != kVkRFlatItem || first.needsCommit()) return last;
    // An item that touches the uncommitted area ends the run, because the walk must commit before
    // it is drawn. Each candidate is compared with the first item for its constants, but with the
    // last one for its indices.
    while (last->next && !vkrRectsIntersect(uncommittedArea, last->next->bounds) &&
           joinsFlatRun(first, *last, *last->next, colourSize)) {
        last = last->next;
        extraIndices += last->getVertexInfo().indexCount;
    }
    return last;
}

void CVulkanRenderer::walkItems(CVkRSceneState& state, const CVkRScene& scene) {
    for (CVkRSceneItem* item = scene.getFirstItem(); item; item = item->next) {
        const int32_t type = item->getType();
        // Groups and soft masks go to functions of their own, and the walk itself makes no commit
        // or barrier for them.
        if (type == kVkRGroupItem) {
            drawGroupItem(state, static_cast<CVkRSceneGroupItem&>(*item));
            continue;
        }
        if (type == kVkRSoftMaskItem) {
            drawSoftMaskItem(state, static_cast<CVkRSceneSoftMaskItem&>(*item));
            continue;
        }
        if (type == kVkRConstantSoftMaskItem) {
            drawConstantSoftMaskItem(state, state.area, scene, static_cast<CVkRSceneConstantSoftMaskItem&>(*item));
            continue;
        }
        // The order of these two tests matters. A commit adds its area to dirtyArea, so an item
        // that overlaps uncommitted work and needs a commit itself first causes the commit and
        // then, in the next test, the barrier on the targets.
        if (vkrRectsIntersect(state.uncommittedArea, item->bounds)) commitItems(state);
        // Only an item that needs a commit waits for earlier writes to the targets, and only where
        // it overlaps them; items side by side are drawn without a barrier.
        if (item->needsCommit() && vkrRectsIntersect(state.dirtyArea, item->bounds)) {
            barrierPair(m_device, state, state.targetPair);
            // The barrier was for both images as a whole, so nothing is dirty any more, not even
            // outside the item's bounds.
            state.dirtyArea = KPL::RectTmpl<int32_t>();
        }
        switch (type) {
            case kVkRFlatItem: {
                // Opaque fills of one colour whose vertices follow one another
                // become one draw.
                uint32_t extra = 0;
                CVkRSceneItem* last = joinFlatRun(*item, state.colourSize, state.uncommittedArea, extra);
                drawFlatItem(state, *item, extra);
                if (last != item) {
                    // Runs from the first item to the last one joined, both included, because the
                    // bookkeeping below the switch is skipped for a run. Joined items need no
                    // commit, so marking them dirty is all there is to do.
                    for (CVkRSceneItem* joined = item; joined != last->next; joined = joined->next)
                        vkrRectUnite(state.dirtyArea, joined->bounds);
                    // The loop's own step then moves on to the item after the run.
                    item = last;
                    continue;
                }
                break;
            }
            case kVkRImageItem: drawImageItem(state, *item); break;
            case kVkRShadeItem: drawShadeItem(state, *item); break;
            case kVkRUpdateScratchItem: drawUpdateScratchItem(state, *item); break;
            default: internal("Internal Error: Unexpected scene type");
        }
        // This kind of item is neither queued for a commit nor marked as dirty.
        if (type == kVkRUpdateScratchItem) continue;
        if (item->needsCommit()) {
            // Pushed at the front, which gives commitItems its newest-first order. The link lives
            // in the item, so an item can be queued in only one list at a time.
            item->nextUncommitted = state.uncommitted;
            state.uncommitted = item;
            vkrRectUnite(state.uncommittedArea, item->bounds);
        } else {
            vkrRectUnite(state.dirtyArea, item->bounds);
        }
    }
    // Whatever is still queued must reach the targets before the pass goes on. The commit marks
    // its area as dirty, which in turn brings on the barrier below.
    if (!state.uncommittedArea.isEmpty()) commitItems(state);
    if (!state.dirtyArea.isEmpty()) {
        barrierPair(m_device, state, state.targetPair);
        state.dirtyArea = KPL::RectTmpl<int32_t>();
    }
}

void CVulkanRenderer::drawFlatItem(CVkRSceneState& state, CVkRSceneItem& item) { drawFlatItem(state, item, 0); }

void CVulkanRenderer::drawFlatItem(CVkRSceneState& state, CVkRSceneItem& item, uint32_t extraIndices) {
    if (item.getType() != kVkRFlatItem) badArguments();
    const CVkRVertexInfo& range = item.getVertexInfo();
    // The buffer holds vertices and indices together and is shared by many items, so it is bound
    // only when it changes, and kept alive for the command buffer.
    if (range.buffer.get() != state.boundVertexBuffer.get()) {
        bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
        state.boundVertexBuffer = range.buffer;
        state.keep(range.buffer);
    }
    const int32_t kind = item.getPipelineType();
    KPL::shared_ptr<CVkRPipeline> pipeline =
        kind == kVkROverprintPipeline
            ? state.pipelines->getOverprintPipeline(overprintBits(item.getOverprintMask()), state.renderPass->get())
            : state.pipelines->getPipeline(uint32_t(kind), uint32_t(item.blendMode), state.renderPass->get());
    // The pipeline goes first: the push constants below are written with its layout, and
    // usePipeline may fill the ranges with zeros.
    usePipeline(state, pipeline, state.attachments.imageInfos(), {});
    uint32_t vertexOffset = 0;
    if (pipeline->takesTransparencyParameters()) {
        uint8_t fragment[32] = {};
        item.fillPushBufferWithConstantTransparency(fragment, 32);
        cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT,
                         0, 32, fragment);
        // The transparency parameters take bytes 0 to 31, so the vertex constants move up behind
        // them; without parameters they start at 0.
        vertexOffset = 32;
    }
    // Colours and the 8-byte offset must both fit. The test also keeps the subtraction two lines
    // down from wrapping.
    if (state.colourSize + 8 > sizeof(state.vertexPush)) badArguments();
    item.fillPushBufferWithColours(state.vertexPush, sizeof(state.vertexPush));
    item.fillPushBufferWithOffset(state.vertexPush + state.colourSize, sizeof(state.vertexPush) - state.colourSize);
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT,
                     vertexOffset, state.colourSize + 8, state.vertexPush);
    // The extra indices are those of the joined items, which lie right behind this item's own, so
    // one call draws the whole run with this item's constants.
    cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount + extraIndices, 1, range.firstIndex, 0, 0);
    // Counts draws and not items: a joined run adds one.
    m_flatDraws.fetch_add(1, std::memory_order_relaxed);
}

void CVulkanRenderer::drawImageItem(CVkRSceneState& state, CVkRSceneItem& item) {
    if (item.getType() != kVkRImageItem) badArguments();
    CVkRSceneImageItem& image = static_cast<CVkRSceneImageItem&>(item);
    const CVkRVertexInfo& range = item.getVertexInfo();
    if (range.buffer.get() != state.boundVertexBuffer.get()) {
        bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
        state.boundVertexBuffer = range.buffer;
        state.keep(range.buffer);
    }
    // Image items are drawn with the nearest sampler.
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(false);
    KPL::shared_ptr<CVkRImage> colour = image.getImage(), mask = image.getMask();
    // The mask is required as well, since both sampled slots have to be filled.
    if (!colour || !mask) badArguments();
    const CVulkanSampledImage sampled[2] = {{colour->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()},
                                            {mask->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()}};
    // The descriptor set holds bare handles, so these references are what keeps the images and the
    // sampler alive until the commands have run.
    state.keep(colour);
    state.keep(mask);
    state.keep(sampler);
    KPL::shared_ptr<CVkRPipeline> pipeline =
        state.pipelines->getPipeline(uint32_t(item.getPipelineType()), uint32_t(item.blendMode), state.renderPass->get());
    usePipeline(state, pipeline, state.attachments.imageInfos(), sampled);
    uint8_t fragment[96] = {};
    // Fragment constants come in two parts: bytes 0 to 31 for transparency, as for flat items, and
    // 32 to 95 for the image parameters. Nothing is pushed for the vertex stage.
    item.fillPushBufferWithConstantTransparency(fragment, 32);
    image.fillPushBufferWithImageParams(fragment + 32, 64);
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     96, fragment);
    cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount, 1, range.firstIndex, 0, 0);
}

void CVulkanRenderer::drawShadeItem(CVkRSceneState& state, CVkRSceneItem& item) {
    if (item.getType() != kVkRShadeItem) badArguments();
    const CVkRVertexInfo& range = item.getVertexInfo();
    if (range.buffer.get() != state.boundVertexBuffer.get()) {
        bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
        state.boundVertexBuffer = range.buffer;
        state.keep(range.buffer);
    }
    KPL::shared_ptr<CVkRPipeline> pipeline =
        state.pipelines->getPipeline(uint32_t(item.getPipelineType()), uint32_t(item.blendMode), state.renderPass->get());
    usePipeline(state, pipeline, state.attachments.imageInfos(), {});
    // A pipeline that takes no parameters gets no push at all, for unlike a flat item a shade item
    // has no vertex constants either.
    if (pipeline->takesTransparencyParameters()) {
        uint8_t fragment[32] = {};
        item.fillPushBufferWithConstantTransparency(fragment, 32);
        cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT,
                         0, 32, fragment);
    }
    cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount, 1, range.firstIndex, 0, 0);
}

void CVulkanRenderer::drawUpdateScratchItem(CVkRSceneState& state, CVkRSceneItem& item) {
    if (item.getType() != kVkRUpdateScratchItem) badArguments();
    const CVkRVertexInfo& range = item.getVertexInfo();
    if (range.buffer.get() != state.boundVertexBuffer.get()) {
        bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
        state.boundVertexBuffer = range.buffer;
        state.keep(range.buffer);
    }
    // A fixed pipeline of the set, which depends neither on the item's kind nor on its blend mode;
    // nothing is pushed for it.
    usePipeline(state, state.pipelines->getSinglePipeline(state.pipelines->updateScratch, state.renderPass->get()),
                state.attachments.imageInfos(), {});
    cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount, 1, range.firstIndex, 0, 0);
}

void CVulkanRenderer::commitItems(CVkRSceneState& state) {
    // Area and list are filled and emptied together, so an area without items means that the
    // bookkeeping has gone wrong.
    if (!state.uncommitted) internal("Internal Error: Non-empty uncommitted area, but there are not uncommitted items");
    // One barrier is enough for the whole list: the commit draws read what the queued items left
    // in the scratch pair.
    barrierPair(m_device, state, state.scratchPair);
    // Newest first, one draw each over the item's own triangles.
    for (CVkRSceneItem* item = state.uncommitted; item; item = item->nextUncommitted) {
        // The commit has a vertex range of its own, which need not be the one the item was drawn
        // with, so the buffer is checked again for each item.
        const CVkRVertexInfo& range = item->getCommitVertexInfo();
        KPL::shared_ptr<CVkRPipeline> pipeline =
            state.pipelines->getCommitPipeline(uint32_t(item->getCommitPipelineType()), state.renderPass->get());
        // Also replaces the pipeline and set that the last item left bound; a neighbour in the
        // list with the same commit type binds nothing new.
        usePipeline(state, pipeline, state.attachments.imageInfos(), {});
        if (range.buffer.get() != state.boundVertexBuffer.get()) {
            bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
            state.boundVertexBuffer = range.buffer;
            state.keep(range.buffer);
        }
        uint8_t offset[8];
        item->fillPushBufferWithOffset(offset, 8);
        // The offset is the only constant of a commit and starts at byte 0, unlike in
        // drawFlatItem, where it follows the colours.
        cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                         8, offset);
        cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount, 1, range.firstIndex, 0, 0);
    }
    // The targets have just been written, so the committed area becomes dirty and the next
    // overlapping item that needs a commit gets its barrier.
    vkrRectUnite(state.dirtyArea, state.uncommittedArea);
    state.uncommittedArea = KPL::RectTmpl<int32_t>();
    for (CVkRSceneItem* item = state.uncommitted; item;) {
        // Read before the link is cleared, or the rest of the list would be lost. Cleared links
        // leave the items ready to be queued again.
        CVkRSceneItem* next = item->nextUncommitted;
        item->nextUncommitted = nullptr;
        item = next;
    }
    state.uncommitted = nullptr;
}

void CVulkanRenderer::initialiseArea(CVkRSceneState& state) {
    // An empty area has no quad to draw, and the pass could not start from a defined state.
    if (state.area.width <= 0 || state.area.height <= 0) badArguments();
    KPL::shared_ptr<CVkRPipeline> pipeline =
        state.pipelines->getSinglePipeline(state.pipelines->initialise, state.renderPass->get());
    usePipeline(state, pipeline, state.attachments.imageInfos(), {});
    float quad[4];
    mappedQuad(toDouble(state.area), state.matrix, quad);
    // The four floats of the quad make the 16 bytes; the six vertices are drawn without a vertex
    // buffer.
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                     quad);
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    // The draw has written all of the area, so the first item that needs a commit inside it causes
    // a barrier on the targets.
    state.dirtyArea = state.area;
}

void CVulkanRenderer::fillSoftMask(CVkRSceneState& state, float value, const KPL::RectTmpl<double>& deviceRect) {
    // Tested before the mapping, so the sizes are those of the device rectangle, whatever the
    // matrix does to their signs.
    if (deviceRect.width <= 0 || deviceRect.height <= 0) badArguments();
    KPL::shared_ptr<CVkRPipeline> pipeline =
        state.pipelines->getSinglePipeline(state.pipelines->softMaskConstant, state.renderPass->get());
    usePipeline(state, pipeline, state.attachments.imageInfos(), {});
    float quad[4];
    mappedQuad(deviceRect, state.matrix, quad);
    // Here the quad sits at bytes 16 to 31, not at 0 as in initialiseArea, because the fragment
    // stage has its value at the front.
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 16, 16,
                     quad);
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4,
                     &value);
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    // The mask is neither in the target pair nor in the scratch pair, so the walk's barriers do
    // not cover it. It gets its own at once, and the items that follow can read it.
    const CVulkanImage mask[1] = {state.softMaskImage->get()};
    barrierColourAttachmentsForShaderRead(m_device, state.commandBuffer, mask);
}

}  // namespace TulnOrvo
