// Transparency groups and soft masks: nested passes of their own, composited
// onto the pass they belong to.
#include <cstring>

#include "kplerror.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVulkanRenderPlace;

// __builtin_LINE() as a default argument is evaluated where the helper is called, so the error
// carries the caller's line and not this one.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// Transforms the area by the matrix and stores opposite corners, not a size. With an identity
// matrix, x 10, y 20, width 30, height 40 gives {10, 20, 40, 60}. The 16 bytes go to the vertex
// stage as push constants.
void mappedQuad(const KPL::RectTmpl<int32_t>& area, const KPL::CTransformMatrix<double>& matrix, float quad[4]) {
    KPL::RectTmpl<double> r(area.x, area.y, area.width, area.height);
    matrix.transformRect(r, false);
    quad[0] = float(r.x);
    quad[1] = float(r.y);
    quad[2] = float(r.x + r.width);
    quad[3] = float(r.y + r.height);
}

// Ends the pass's render pass; what it used stays alive.
void leavePass(const CVulkanDevice& device, CVkRSceneState& state) {
    endRenderPass(device, state.commandBuffer);
    // The recorded commands go on naming this render pass after state.renderPass has been
    // replaced, so a reference has to be held.
    state.keep(state.renderPass);
    state.unbind();
}

// Begins a render pass over the state's own attachments that loads them all,
// with the state's frame buffer and pipeline set again.
void resumePass(CVulkanRenderer& renderer, CVkRSceneState& state, const KPL::shared_ptr<CVkRFrameBuffer>& frameBuffer,
                const KPL::shared_ptr<CVkRPipelines>& pipelines) {
    // The same images serve as colour attachments and as input attachments, so a draw in the
    // resumed pass can read what earlier draws left there.
    std::span<const CVulkanImage> images = state.attachments.imageInfos();
    const std::vector<uint8_t> none(images.size(), 0);
    state.renderPass = renderer.newRenderPass(images, none, {}, images);
    state.frameBuffer = frameBuffer;
    state.pipelines = pipelines;
    // Nested passes bind their own pipelines and buffers in the same command buffer, so nothing
    // bound before them may be counted on once the pass resumes.
    state.unbind();
    beginRenderPass(renderer.getDevice(), state.renderPass->get(), state.commandBuffer, {}, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);
}

}  // namespace

// Interrupts the open pass, renders the group into images of its own, composites these through the
// soft mask and blend mode into the scratch pair, and resumes the pass. The target pair is not
// written by that composite; the result stays pending until commitItems runs. On entry the state's
// render pass must be open, and on return one is open again.
void CVulkanRenderer::drawGroupItem(CVkRSceneState& state, CVkRSceneGroupItem& item) {
    if (item.getType() != kVkRGroupItem) badArguments();
    const KPL::RectTmpl<int32_t>& bounds = item.bounds;
    if (bounds.x < 0 || bounds.y < 0 || bounds.width < 0 || bounds.height < 0)
        internal("Internal Error: Bad transparency group bounds");
    // This must come first: the composite below overwrites the scratch pair, where pending items
    // still sit, and a non-isolated group reads the target pair as its backdrop, which has to hold
    // those items by then.
    if (!state.uncommittedArea.isEmpty()) commitItems(state);
    // Vulkan does not allow a render pass to begin inside another, so the current one ends before
    // the group's own passes are recorded.
    leavePass(m_device, state);
    // Held in locals because resumePass needs them after the nested drawing, and because the
    // composite takes its pipeline from the enclosing pass's set.
    const KPL::shared_ptr<CVkRFrameBuffer> frameBuffer = state.frameBuffer;
    const KPL::shared_ptr<CVkRPipelines> pipelines = state.pipelines;

    if (!state.targetPair.hasImage(0)) internal("Internal Error: Current state has no target image");
    if (!state.targetPair.hasImage(1)) internal("Internal Error: Current state has no target alpha image");
    const KPL::shared_ptr<CVkRImage> targetColour = state.targetPair.getImage(0);
    const KPL::shared_ptr<CVkRImage> targetAlpha = state.targetPair.getImage(1);
    // The group images take the formats of the target pair, so the group's result arrives in the
    // form the enclosing pass works in. They come from the shared pool and go back to it at the
    // end.
    const KPL::shared_ptr<CVkRImage> groupColour = state.reusableImages->getImage(targetColour->get().format, 0);
    const KPL::shared_ptr<CVkRImage> groupAlpha = state.reusableImages->getImage(targetAlpha->get().format, 0);
    KPL::shared_ptr<CVkRScene> scene = item.getGroupScene();

    // Three ways to draw: isolated without knockout needs no backdrop and goes through drawScene;
    // a non-isolated group, knockout or not, starts from what lies beneath it; isolated with
    // knockout gets a cleared backdrop, since drawGroupScene insists on having one.
    if (item.isIsolated() && !item.isKnockout()) {
        drawScene(state, scene, bounds, groupColour, groupAlpha, true, true, state.softMaskContent != 0);
    } else if (!item.isIsolated()) {
        // Inside a knockout group, elements do not see their earlier siblings, so the nested group
        // starts from that group's initial backdrop. In the other pass types it starts from what
        // has been drawn so far, the target pair.
        CVkRImages& backdrop = state.passType == kVkRPassKnockoutGroup ? state.initialBackdropPair : state.targetPair;
        drawGroupScene(state, bounds, item.isKnockout(), scene, groupColour, groupAlpha, backdrop.getImage(0),
                       backdrop.getImage(1));
    } else {
        // An isolated knockout group starts from a clear backdrop.
        KPL::shared_ptr<CVkRImage> clearColour =
            state.reusableImages->getImage(imageFormatFor(state.bits, scene->getColorSpace().get()), 2);
        KPL::shared_ptr<CVkRImage> clearAlpha = state.reusableImages->getImage(targetAlpha->get().format, 2);
        const float one = 1.0f, zero = 0.0f;
        // The clear values are handed over as raw 32-bit words, so the floats are copied bit for
        // bit: 1.0f becomes 0x3F800000 and 0.0f becomes 0. Colour is cleared to ones and alpha to
        // zeros, which makes the backdrop fully transparent.
        uint32_t white[4], none[4];
        std::memcpy(&white[0], &one, 4);
        std::memcpy(&none[0], &zero, 4);
        for (int i = 1; i < 4; ++i) white[i] = white[0], none[i] = none[0];
        // Coming from UNDEFINED discards the old contents, which is fine because the clear
        // overwrites them; GENERAL is a layout that image clears accept. Clears must be recorded
        // outside a render pass, and leavePass has seen to that.
        transitionImageLayout(m_device, state.commandBuffer, clearColour->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_GENERAL);
        transitionImageLayout(m_device, state.commandBuffer, clearAlpha->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_GENERAL);
        clearColourImage(m_device, state.commandBuffer, clearColour->get(), white);
        clearColourImage(m_device, state.commandBuffer, clearAlpha->get(), none);
        state.keep(clearColour);
        state.keep(clearAlpha);
        drawGroupScene(state, bounds, true, scene, groupColour, groupAlpha, clearColour, clearAlpha);
        // Given back only after drawGroupScene has recorded its reads, as the pool may hand the
        // images to the next caller.
        state.reusableImages->releaseImage(clearColour);
        state.reusableImages->releaseImage(clearAlpha);
    }

    // The composite: the group onto the pass's scratch pair.
    const KPL::shared_ptr<CVkRImage>& scratchColour = state.scratchPair.getImage(0);
    const KPL::shared_ptr<CVkRImage>& scratchAlpha = state.scratchPair.getImage(1);
    // The position of an image in these lists is its attachment index, so the order must agree
    // with the composite pipeline of the pass type. Isolated passes use one list of 7 for both
    // roles. A group pass writes 2 and reads 6, with only the backdrop's alpha among them; a
    // knockout pass writes 2 and reads 7, with the backdrop's colour as well.
    CVkRImages colours, inputs;
    auto set = [](CVkRImages& images, std::initializer_list<KPL::shared_ptr<CVkRImage>> list) {
        images.resize(uint32_t(list.size()));
        uint32_t i = 0;
        for (const KPL::shared_ptr<CVkRImage>& image : list) images.setImage(i++, image);
    };
    if (state.passType == kVkRPassIsolated) {
        set(colours, {targetColour, targetAlpha, state.softMaskImage, groupColour, groupAlpha, scratchColour,
                      scratchAlpha});
        inputs = colours;
    } else if (state.passType == kVkRPassGroup) {
        set(colours, {scratchColour, scratchAlpha});
        set(inputs, {targetColour, targetAlpha, state.initialBackdropPair.getImage(1), state.softMaskImage,
                     groupColour, groupAlpha});
    } else {
        set(colours, {scratchColour, scratchAlpha});
        set(inputs, {targetColour, targetAlpha, state.initialBackdropPair.getImage(0),
                     state.initialBackdropPair.getImage(1), state.softMaskImage, groupColour, groupAlpha});
    }
    std::span<const CVulkanImage> colourInfos = colours.imageInfos();
    std::span<const CVulkanImage> inputInfos = inputs.imageInfos();
    // No attachment is cleared, since the target, mask and group images carry contents that the
    // composite reads.
    const std::vector<uint8_t> none(colourInfos.size(), 0);
    KPL::shared_ptr<CVkRRenderPass> compositePass = newRenderPass(colourInfos, none, {}, inputInfos);
    std::vector<CVulkanImage> frameImages(colourInfos.begin(), colourInfos.end());
    // A frame buffer lists its images in the render pass's attachment order: colours first, then
    // inputs. That makes 2 + 6 = 8 for a group pass and 2 + 7 = 9 for a knockout pass. In an
    // isolated pass the inputs are the same 7 images, so nothing is appended.
    if (state.passType != kVkRPassIsolated) frameImages.insert(frameImages.end(), inputInfos.begin(), inputInfos.end());
    KPL::shared_ptr<CVkRFrameBuffer> compositeFrame =
        newFrameBuffer(*compositePass, frameImages);
    // The render area is limited to the group's bounds, so pixels outside them are not touched.
    beginRenderPass(m_device, compositePass->get(), state.commandBuffer, {}, compositeFrame->get(), bounds.x, bounds.y,
                    bounds.width, bounds.height);
    state.renderPass = compositePass;
    // The pipeline is chosen by the item's blend mode and made for compositePass; a pipeline can
    // only be used with a render pass compatible with the one it was created for.
    KPL::shared_ptr<CVkRPipeline> pipeline =
        pipelines->getBlendPipeline(pipelines->groupComposite, uint32_t(item.blendMode), compositePass->get());
    usePipeline(state, pipeline, inputInfos, {});
    const CVkRVertexInfo& range = item.getVertexInfo();
    bindVertexAndIndexBuffers(m_device, state.commandBuffer, range.buffer->get());
    state.keep(range.buffer);
    // Zeroed first, because all 32 bytes are pushed, including those the item might not fill.
    uint8_t fragment[32] = {};
    item.fillPushBufferWithConstantTransparency(fragment, 32);
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     32, fragment);
    cmdDrawIndexed(m_device.functions, state.commandBuffer, range.indexCount, 1, range.firstIndex, 0, 0);
    endRenderPass(m_device, state.commandBuffer);
    // The command buffer refers to these objects until it has executed, long after the locals here
    // are gone.
    state.keep(compositePass);
    state.keep(compositeFrame);
    state.keep(pipelines);
    state.keep(groupColour);
    state.keep(groupAlpha);

    // The group now waits in the scratch pair for its commit.
    state.uncommittedArea = bounds;
    item.nextUncommitted = state.uncommitted;
    state.uncommitted = &item;

    resumePass(*this, state, frameBuffer, pipelines);
    // The composite that reads the group images is already recorded, so later items may take them
    // from the pool.
    state.reusableImages->releaseImage(groupColour);
    state.reusableImages->releaseImage(groupAlpha);
}

// Draws a group that has an initial backdrop. Its items are drawn with the backdrop at hand, then
// the backdrop's share is removed, leaving in groupColour and groupAlpha what the group itself
// contributed. The caller must have ended its render pass and committed its pending items.
// Commands go into the parent's command buffer, through a temporary state that borrows the
// parent's pool and descriptor sets.
void CVulkanRenderer::drawGroupScene(CVkRSceneState& parent, const KPL::RectTmpl<int32_t>& bounds, bool knockout,
                                     const KPL::shared_ptr<CVkRScene>& scene,
                                     const KPL::shared_ptr<CVkRImage>& groupColour,
                                     const KPL::shared_ptr<CVkRImage>& groupAlpha,
                                     const KPL::shared_ptr<CVkRImage>& backdropColour,
                                     const KPL::shared_ptr<CVkRImage>& backdropAlpha) {
    if (!scene || !groupColour || !groupAlpha || !backdropColour || !backdropAlpha) badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> colourSpace = scene->getColorSpace();
    KPL::shared_ptr<CVkRImage> working = groupColour;
    // A group whose colour space differs from the parent's is drawn in a temporary image of its
    // own format and converted into groupColour at the end. Equal spaces, or a parent without one,
    // draw straight into groupColour.
    const bool separate = parent.colourSpace && colourSpace.get() != parent.colourSpace.get() &&
                          !colourSpace->equals(parent.colourSpace, true);
    if (separate) working = parent.reusableImages->getImage(imageFormatFor(parent.bits, colourSpace.get()), 0);

    CVkRSceneState state;
    // drawGroupItem reads this type for groups nested in this one, to pick their backdrop and
    // composite inputs.
    state.passType = knockout ? kVkRPassKnockoutGroup : kVkRPassGroup;
    state.bits = parent.bits;
    state.reusableImages = parent.reusableImages;
    state.commandBuffer = parent.commandBuffer;
    state.descriptorSets = parent.descriptorSets;
    state.softMaskContent = parent.softMaskContent;
    state.colourSpace = colourSpace;
    state.area = bounds;
    state.matrix = scene->getMatrix();
    state.initialBackdropPair.resize(2);
    state.initialBackdropPair.setImage(0, backdropColour);
    state.initialBackdropPair.setImage(1, backdropAlpha);
    state.targetPair.resize(2);
    state.targetPair.setImage(0, working);
    state.targetPair.setImage(1, groupAlpha);
    std::vector<KPL::shared_ptr<CVkRImage>> owned;
    state.scratchPair.resize(2);
    // The parent has committed everything before the group, so a scratch pair
    // shared with it holds nothing the parent still needs.
    if (parent.scratchPair.hasImage(0) && parent.scratchPair.hasImage(1) &&
        parent.scratchPair.getImage(0)->get().format == working->get().format) {
        state.scratchPair.setImage(0, parent.scratchPair.getImage(0));
        state.scratchPair.setImage(1, parent.scratchPair.getImage(1));
    } else {
        // Reached when the parent lacks a scratch image or its colour format differs. Images taken
        // here are listed in owned so that they are released below; a borrowed pair stays the
        // parent's and must not be.
        owned.push_back(state.reusableImages->getImage(working->get().format, 0));
        owned.push_back(state.reusableImages->getImage(groupAlpha->get().format, 0));
        state.scratchPair.setImage(0, owned[0]);
        state.scratchPair.setImage(1, owned[1]);
    }
    // The group gets a mask of its own, so masks set inside it do not disturb the parent's, which
    // is applied later when the group is composited.
    state.softMaskImage =
        state.reusableImages->getImage(state.bits == 16 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM, 0);
    // The index order is target 0 and 1, scratch 2 and 3, backdrop 4 and 5, mask 6. The clear and
    // dontCare arrays below are indexed in the same way, so they must change together with it.
    state.attachments.resize(7);
    state.attachments.setImage(0, working);
    state.attachments.setImage(1, groupAlpha);
    state.attachments.setImage(2, state.scratchPair.getImage(0));
    state.attachments.setImage(3, state.scratchPair.getImage(1));
    state.attachments.setImage(4, backdropColour);
    state.attachments.setImage(5, backdropAlpha);
    state.attachments.setImage(6, state.softMaskImage);
    std::span<const CVulkanImage> images = state.attachments.imageInfos();
    // Only the backdrop pair, 4 and 5, has contents worth loading. The rest are recycled images
    // whose old pixels may be dropped.
    const uint8_t clear[7] = {0, 0, 0, 0, 0, 0, 0},
                  dontCare[7] = {1, 1, 1, 1, 0, 0, 1};
    state.renderPass = newRenderPass(images, clear, dontCare, images);
    state.frameBuffer = newFrameBuffer(*state.renderPass, images);
    state.pipelines = getPipelineSet(state, images);
    beginRenderPass(m_device, state.renderPass->get(), state.commandBuffer, {}, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);

    initialiseArea(state);
    // The mask's old contents were dropped, so it is set to 1.0, which masks nothing, over the
    // whole area before any item is drawn.
    fillSoftMask(state, 1.0f, KPL::RectTmpl<double>(bounds.x, bounds.y, bounds.width, bounds.height));
    // Four bytes, one float, per component: 12 for three components, 16 for four. It has to be set
    // before the items are walked.
    state.colourSize = 4u * colourSpace->getNumComponents();
    walkItems(state, *scene);

    // What the group drew, without its initial backdrop.
    float quad[4];
    mappedQuad(bounds, state.matrix, quad);
    // Removal takes two draws: the first writes its result to the scratch pair, the second brings
    // it back to the target pair. state.renderPass is read afresh here, because a nested group or
    // mask leaves a different render pass in the state than the one begun above.
    KPL::shared_ptr<CVkRPipeline> removal =
        state.pipelines->getSinglePipeline(state.pipelines->backdropRemoval, state.renderPass->get());
    usePipeline(state, removal, images, {});
    cmdPushConstants(m_device.functions, state.commandBuffer, removal->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                     quad);
    // Six vertices make two triangles; the corners come from the pushed quad, not from a vertex
    // buffer.
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    // Without this barrier the second draw could read scratch pixels before the first draw's
    // writes are visible.
    barrierColourAttachmentsForShaderRead(m_device, state.commandBuffer, state.scratchPair.imageInfos());
    KPL::shared_ptr<CVkRPipeline> commit =
        state.pipelines->getSinglePipeline(state.pipelines->backdropRemovalCommit, state.renderPass->get());
    usePipeline(state, commit, images, {});
    cmdPushConstants(m_device.functions, state.commandBuffer, commit->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                     quad);
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, state.commandBuffer);

    if (separate) convertSceneColourSpace(state, parent, *scene, groupColour);
    // The local state is about to be destroyed while the command buffer has yet to run, so the
    // parent takes over what it kept alive.
    handOverResources(state, parent);
    for (const KPL::shared_ptr<CVkRImage>& image : owned) state.reusableImages->releaseImage(image);
    // Without a separate image, working is groupColour itself, which belongs to the caller and
    // must not be released here.
    if (separate) state.reusableImages->releaseImage(working);
    state.reusableImages->releaseImage(state.softMaskImage);
}

// Replaces the contents of the state's soft mask image. The mask's scene is rendered into a
// temporary colour and alpha pair, and a further pass turns that into mask values within the
// item's bounds. The enclosing pass is interrupted for this and resumed at the end.
void CVulkanRenderer::drawSoftMaskItem(CVkRSceneState& state, CVkRSceneSoftMaskItem& item) {
    if (item.getType() != kVkRSoftMaskItem || state.area.width < 1 || state.area.height < 1) badArguments();
    if (!state.uncommittedArea.isEmpty()) commitItems(state);
    // Fills the whole area while the pass is still open. The quad drawn later covers just the
    // item's bounds, so in a 100 by 100 area with a 20 by 20 mask, the pixels around the mask keep
    // this backdrop value.
    fillSoftMask(state, item.getBackdropValue(),
                 KPL::RectTmpl<double>(state.area.x, state.area.y, state.area.width, state.area.height));
    leavePass(m_device, state);
    // Both are needed by resumePass; the mask pass below overwrites state.frameBuffer.
    const KPL::shared_ptr<CVkRFrameBuffer> frameBuffer = state.frameBuffer;
    const KPL::shared_ptr<CVkRPipelines> pipelines = state.pipelines;

    KPL::shared_ptr<CVkRScene> scene = item.getGroupScene();
    KPL::shared_ptr<KPL::IDOMColorSpace> maskSpace = scene->getColorSpace();
    if (!state.targetPair.hasImage(1)) internal("Internal Error: Current state has no target alpha image");
    KPL::shared_ptr<CVkRImage> maskColour =
        state.reusableImages->getImage(imageFormatFor(state.bits, maskSpace.get()), 0);
    KPL::shared_ptr<CVkRImage> maskAlpha = state.reusableImages->getImage(state.targetPair.getImage(1)->get().format, 0);
    // The last argument is fixed at true, where drawGroupItem passes the state's softMaskContent
    // on, so groups nested in the mask are drawn as mask content too.
    drawScene(state, scene, item.bounds, maskColour, maskAlpha, true, false, true);

    CVkRImages maskImages(3);
    maskImages.setImage(0, maskColour);
    maskImages.setImage(1, maskAlpha);
    maskImages.setImage(2, state.softMaskImage);
    std::span<const CVulkanImage> images = maskImages.imageInfos();
    // The mask image has to be loaded, not cleared, or the backdrop value just filled in would be
    // lost outside the quad.
    const uint8_t none[3] = {0, 0, 0};
    state.renderPass = newRenderPass(images, none, {}, images);
    state.frameBuffer = newFrameBuffer(*state.renderPass, images);
    beginRenderPass(m_device, state.renderPass->get(), state.commandBuffer, {}, state.frameBuffer->get(),
                    state.area.x, state.area.y, state.area.width, state.area.height);
    KPL::shared_ptr<CVkRImage> transfer = item.getTransferFunctionImage();
    KPL::shared_ptr<CVkRSampler> sampler = cachedSampler(true);
    state.keep(maskColour);
    state.keep(maskAlpha);
    state.keep(sampler);
    state.keep(transfer);
    // The mask pass's own pipeline set: its attachments differ from the pass's.
    KPL::shared_ptr<CVkRPipelines> maskPipelines =
        findOrMakePipelineSet(state.descriptorSets, maskSpace.get(), kVkRPassIsolated, images);
    // Alpha is the default, and the colour space then plays no part. Subtype 1 selects luminosity,
    // where the component count decides the pipeline: a three-component space takes
    // softMaskRgbLuminosity, and counts other than 1, 3 and 4 are an error.
    CVkRPipelines::CPipelineParamsSingle* member = &maskPipelines->softMaskAlpha;
    if (item.getSubtype() == 1) {
        switch (maskSpace->getNumComponents()) {
            case 1: member = &maskPipelines->softMaskGrayLuminosity; break;
            case 3: member = &maskPipelines->softMaskRgbLuminosity; break;
            case 4: member = &maskPipelines->softMaskCmykLuminosity; break;
            default: internal("Internal Error: Bad number of components for luminosity soft mask");
        }
    }
    KPL::shared_ptr<CVkRPipeline> pipeline = maskPipelines->getSinglePipeline(*member, state.renderPass->get());
    const CVulkanSampledImage sampled[1] = {{transfer->get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler->get()}};
    usePipeline(state, pipeline, images, sampled);
    float quad[4];
    mappedQuad(item.bounds, state.matrix, quad);
    // The quad occupies bytes 16 to 31 for the vertex stage and the transfer image's width bytes 0
    // to 3 for the fragment stage, so the two pushes do not overlap. The backdrop removal
    // pipelines take their quad at offset 0 instead.
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_VERTEX_BIT, 16,
                     16, quad);
    const uint32_t width = transfer->get().width;
    cmdPushConstants(m_device.functions, state.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4,
                     &width);
    cmdDraw(m_device.functions, state.commandBuffer, 6, 1, 0, 0);
    endRenderPass(m_device, state.commandBuffer);
    // Must precede resumePass, which replaces both pointers in the state while the recorded
    // commands still use the objects.
    state.keep(state.renderPass);
    state.keep(state.frameBuffer);
    state.keep(maskPipelines);
    state.reusableImages->releaseImage(maskColour);
    state.reusableImages->releaseImage(maskAlpha);

    resumePass(*this, state, frameBuffer, pipelines);
}

// A mask of one value needs no scene, so this fills the given area within the open render pass,
// without the interruption drawSoftMaskItem makes. An empty area is refused.
void CVulkanRenderer::drawConstantSoftMaskItem(CVkRSceneState& state, const KPL::RectTmpl<int32_t>& area,
                                               const CVkRScene& scene, CVkRSceneConstantSoftMaskItem& item) {
    if (item.getType() != kVkRConstantSoftMaskItem || area.width <= 0 || area.height <= 0) badArguments();
    (void)scene;
    fillSoftMask(state, item.getValue(), KPL::RectTmpl<double>(area.x, area.y, area.width, area.height));
}

}  // namespace TulnOrvo
