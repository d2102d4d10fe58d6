// Tile rendering: the scene of a tile drawn, reduced, tone-curved, converted
// and read back into host-visible images; separations; overprint merging.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kplerror.h"
#include "vkrscanlines.h"
#include "vkrscene.h"
#include "vkrtiling.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Draws one tile on the GPU and brings it back as host-visible images, which renderTile then
// copies into the caller's frame buffers. renderTilePass builds the scene, and renderTileScene
// draws it, reduces it, applies tone curves, converts colour and depth, and reads it back through
// the transfer queue. Spot colorants are drawn as further passes of up to four names. With
// overprint colorants, renderTileWithOverprint draws the page first and then merges each group of
// separations into it over several command buffers. Every host image returned comes from
// m_hostImageCache and must be given back there by the caller.
constexpr const char* kPlace = kVulkanRenderPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

VkFormat fourChannels(uint8_t bits) { return bits == 16 ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_R8G8B8A8_UNORM; }

bool sameSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& a, const KPL::shared_ptr<KPL::IDOMColorSpace>& b) {
    // The pointer test comes first as the cheap case. Otherwise a is dereferenced, so callers pass
    // a space already known not to be null as the first argument.
    return a.get() == b.get() || a->equals(b, true);
}

// What a pass takes and must give back, given back also when it fails. The
// GPU work is waited for first, so that nothing in use is released or reused.
struct CPassResources {
    CVulkanRenderer& renderer;
    KPL::shared_ptr<CVkRCommandPool> pool;
    KPL::shared_ptr<CVkRDescriptorSets> sets;
    // Null means that no graphics work is waiting to finish. It is set right after a submit, so
    // that an exception later on still leads to a wait.
    VkFence fence = VK_NULL_HANDLE;

    explicit CPassResources(CVulkanRenderer& r) : renderer(r) {
        pool = renderer.getCommandPools().takeCommandPool();
        sets = renderer.getDescriptorSetCollection().takeDescriptorSets();
    }
    void waitForGraphics() {
        if (!fence) return;
        // The member is cleared before the wait, so if the wait throws, the destructor does not
        // wait on the same fence again.
        VkFence f = fence;
        fence = VK_NULL_HANDLE;
        waitForFence(renderer.getDevice(), f);
    }
    ~CPassResources() {
        try {
            waitForGraphics();
        } catch (...) {
        }
        // A separate try block, so that a failed wait does not keep the descriptor sets and the
        // pool from being returned.
        try {
            if (sets) renderer.getDescriptorSetCollection().returnDescriptorSets(sets);
            if (pool) renderer.getCommandPools().returnCommandPool(pool);
        } catch (...) {
        }
    }
};

// Gives host-visible images back to the renderer's cache when they are done with.
struct CHostImages {
    CVkRHostImageCache& cache;
    // Entries may be null, as a pass without alpha leaves that place empty.
    std::vector<KPL::shared_ptr<CVkRImage>> images;
    ~CHostImages() {
        // Each image has its own try block, so one that fails to go back does not hold up the
        // others.
        for (const KPL::shared_ptr<CVkRImage>& image : images) try {
                if (image) cache.returnImage(image);
            } catch (...) {
            }
    }
};

}  // namespace

KPL::CTransformMatrix<double> pageToDeviceMatrix(const CRenderSpec& spec) {
    // The device space is the supersampled page, so the anti-alias factor is part of the scale.
    // With width 1000, factor 2 and a source rectangle at x = 10 of width 500, sx is 4 and the
    // offset -40: source x = 10 lands on 0 and x = 510 on 2000.
    const double W = double(spec.width) * spec.antiAliasFactor, H = double(spec.height) * spec.antiAliasFactor;
    const KPL::RectTmpl<double>& s = spec.sourceRect;
    // Written as a negated test so that NaN also ends here, before the divisions. The result is
    // then a default-constructed matrix.
    if (!(W > 0 && H > 0 && s.width > 0 && s.height > 0)) return {};
    const double sx = W / s.width, sy = H / s.height;
    return KPL::CTransformMatrix<double>(sx, 0, 0, sy, -(sx * s.x), -(sy * s.y));
}

void setPassTile(CVkRTilePass& pass, const CVkRRenderTile& tile) {
    // The pass keeps only a pointer, so the tile must outlive it.
    pass.tile = &tile;
    pass.tileWidth = tile.width;
    pass.tileHeight = tile.height;
    // Tile positions are in output pixels and the origin in supersampled ones: x = 256 at factor 2
    // gives 512. The factor must therefore be set in the pass before this function is called.
    pass.originX = int32_t(tile.x * pass.antiAliasFactor);
    pass.originY = int32_t(tile.y * pass.antiAliasFactor);
}

// --- One tile into frame buffers ----------------------------------------------------------

void CVulkanRenderer::renderTile(const CVkRRenderTile& tile, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                 const CRenderSpec& spec, const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                 const CVkRColorantNames& colorantNames, uint32_t imageSetSlots) {
    const auto* single = dynamic_cast<const CFrameBufferRenderSpec*>(&spec);
    const auto* multi = dynamic_cast<const CFrameBuffersRenderSpec*>(&spec);
    // Spot colorants need a buffer for each channel. renderToFrameBuffers has already turned a
    // single buffer with spots into that form.
    if ((!single && !multi) || (single && !spec.spotColorants.empty())) badArguments();
    const KPL::shared_ptr<KPL::IDOMColorSpace>& output = spec.finalColorSpace ? spec.finalColorSpace : spec.processColorSpace;
    const uint32_t c = output->getNumComponents();
    const uint32_t channels = renderSpecChannels(spec);
    const uint32_t processComponents = spec.processColorSpace->getNumComponents();
    const bool hostByteOrder = single ? single->hostByteOrder : multi->hostByteOrder;

    CVkRTilePass pass;
    pass.content = content;
    pass.processColorSpace = spec.processColorSpace;
    pass.finalColorSpace = spec.finalColorSpace;
    pass.colorantNames = &colorantNames;
    pass.intercepts = intercepts;
    // The main pass takes the leading curves, one for each process component; the spot curves
    // after them are used in the separation loop.
    for (uint32_t i = 0; i < spec.toneCurves.size() && i < processComponents; ++i)
        pass.toneCurves.push_back(&spec.toneCurves[i]);
    pass.depth = spec.depth;
    pass.antiAliasFactor = spec.antiAliasFactor;
    pass.pageToDevice = pageToDeviceMatrix(spec);
    setPassTile(pass, tile);
    pass.alphaRequested = spec.alpha;
    pass.makeAlphaImage = spec.alpha;
    pass.optionalContent = spec.optionalContent;
    pass.optionalContentEvent = spec.optionalContentEvent;
    pass.imageSetSlots = imageSetSlots;

    // Declared ahead of the mappings, so on an exception the mappings are destroyed before the
    // images go back to the cache.
    CHostImages host{m_hostImageCache, {}};
    CVkRTilePassResult result;
    if (!spec.overprintColorants.empty())
        result.colour = renderTileWithOverprint(pass, spec);
    else
        result = renderTilePass(pass);
    // Recorded before the checks that follow, so that their exceptions still return what the pass
    // delivered.
    host.images = {result.colour, result.alpha};
    if (!result.colour) internal("Internal Error: Tile pass gave no image");
    if (spec.alpha && !result.alpha) internal("Internal Error: Want alpha, but no alpha image has been generated");
    KPL::shared_ptr<CVkRMappedImage> colourMap = KPL::makeObject<CVkRMappedImage>(&m_device, result.colour);
    KPL::shared_ptr<CVkRMappedImage> alphaMap =
        spec.alpha ? KPL::makeObject<CVkRMappedImage>(&m_device, result.alpha) : nullptr;
    const CVkRTileRect rect{int32_t(tile.x), int32_t(tile.y), int32_t(tile.usedWidth), int32_t(tile.usedHeight)};
    if (single) {
        const uint32_t pixelBytes = channels * spec.depth / 8;
        // Bytes left in the row from the tile's left edge: a stride of 4000 with x = 256 and 4
        // bytes to a pixel leaves 4000 - 1024 = 2976. checkFrameBufferSpec has made the stride
        // cover the full page row, so this does not wrap for a tile that starts inside the page.
        const uint64_t room = uint64_t(std::abs(int64_t(single->rowStride))) - uint64_t(tile.x) * pixelBytes;
        for (uint32_t i = 0; i < tile.usedHeight; ++i) {
            // Signed 64-bit arithmetic lets a negative stride walk backwards from the buffer's
            // address, which is that of page row 0.
            uint8_t* row = single->buffer + (int64_t(tile.y) + i) * single->rowStride + int64_t(tile.x) * pixelBytes;
            copyScanLineInterleaved(row, uint32_t(std::min<uint64_t>(room, UINT32_MAX)), c, hostByteOrder,
                                    tile.usedWidth, spec.depth, i, &colourMap->get(),
                                    alphaMap ? &alphaMap->get() : nullptr);
        }
    } else {
        std::span<const ITulnRenderer::CFrameBufferInfo> buffers(multi->frameBuffers.data(), multi->frameBuffers.size());
        // The first c buffers take the colour. Three components are passed as 4, the same figure
        // that the alpha and separation copies use for their four-channel images.
        copyTileToFrameBuffers(&colourMap->get(), buffers.subspan(0, c), c == 3 ? 4 : c, hostByteOrder, c == 4, rect,
                               spec.depth);
        if (spec.alpha)
            copyTileToFrameBuffers(&alphaMap->get(), buffers.subspan(channels - 1, 1), 4, hostByteOrder, false, rect,
                                   spec.depth);
    }
    // The colour and alpha mappings are no longer needed, so they end here and not after all the
    // separations.
    colourMap = nullptr;
    alphaMap = nullptr;

    // Spot colorants, four to a pass.
    const uint32_t spots = spec.spotColorants.size();
    for (uint32_t g = 0; g * 4 < spots; ++g) {
        CVkRColorantNames names;
        for (uint32_t k = g * 4; k < spots && k < g * 4 + 4; ++k) names.push_back(spec.spotColorants[k]);
        // Tile, origin, matrix and content stay as in the main pass, so the separations line up
        // with it pixel for pixel. Conversion and the alpha image are switched off, since a
        // separation carries colorant amounts and alpha was already copied.
        CVkRTilePass separation = pass;
        separation.separationNames = &names;
        separation.finalColorSpace = nullptr;
        separation.makeAlphaImage = false;
        separation.toneCurves.clear();
        if (!spec.toneCurves.empty())
            for (uint32_t k = 0; k < names.size(); ++k)
                separation.toneCurves.push_back(&spec.toneCurves[processComponents + g * 4 + k]);
        CVkRTilePassResult separated = renderTilePass(separation);
        host.images.push_back(separated.colour);
        if (separated.alpha) {
            // Stored before the throw, so that even the unexpected image returns to the cache.
            host.images.push_back(separated.alpha);
            internal("Internal Error: Did not expect to get a host visible alpha image");
        }
        if (!multi) internal("Internal Error: Generating separations with the wrong render spec type");
        KPL::shared_ptr<CVkRMappedImage> map = KPL::makeObject<CVkRMappedImage>(&m_device, separated.colour);
        std::span<const ITulnRenderer::CFrameBufferInfo> buffers(multi->frameBuffers.data(), multi->frameBuffers.size());
        // Spot buffers follow the c output components: with c = 4, group 1 starts at buffer 8.
        copyTileToFrameBuffers(&map->get(), buffers.subspan(c + 4 * g, names.size()), 4, hostByteOrder, true, rect,
                               spec.depth);
    }
}

// --- One pass -------------------------------------------------------------------------------

CVkRTilePassResult CVulkanRenderer::renderTilePass(const CVkRTilePass& pass) {
    // Checks everything that is dereferenced below, then builds the scene for this tile and passes
    // it to renderTileScene. The caller's pass is not changed.
    if (!pass.content || !pass.processColorSpace || !pass.intercepts || !pass.tile || !pass.colorantNames ||
        pass.antiAliasFactor < 1 || pass.antiAliasFactor > 4)
        badArguments();
    checkRenderTargetColourSpace(pass.processColorSpace);
    if (pass.finalColorSpace && !sameSpace(pass.finalColorSpace, pass.processColorSpace))
        checkRenderTargetColourSpace(pass.finalColorSpace);
    // An empty list that lives for the whole program, so the reference below can bind to it when
    // the pass names no separations.
    static const CVkRColorantNames noNames{};
    const CVkRColorantNames& separations = pass.separationNames ? *pass.separationNames : noNames;
    const bool separation = !separations.empty();
    // A separation pass needs one curve for each of its names, a colour pass one for each process
    // component. No curves at all is also accepted.
    if (!pass.toneCurves.empty() &&
        pass.toneCurves.size() != (separation ? separations.size() : pass.processColorSpace->getNumComponents()))
        badArguments();
    // The scene is built at supersampled size: a tile 512 wide at factor 4 gives 2048.
    const uint32_t superWidth = pass.tileWidth * pass.antiAliasFactor;
    const uint32_t superHeight = pass.tileHeight * pass.antiAliasFactor;
    const bool makeAlpha = pass.alphaRequested && pass.makeAlphaImage;
    KPL::shared_ptr<CVkRScene> scene =
        CVkRScene::build(*this, pass.content, pass.processColorSpace, pass.intercepts, separations, *pass.colorantNames,
                         superWidth, superHeight, pass.pageToDevice, pass.originX, pass.originY, makeAlpha ? 1 : 0,
                         pass.optionalContent, pass.optionalContentEvent, pass.antiAliasFactor);
    return renderTileScene(pass, scene);
}

// Records all graphics work for the tile into one command buffer, submits it, copies the results
// to host images on the transfer queue and returns once both are done. It also accepts a scene
// built elsewhere, hence its own checks of the pass.
CVkRTilePassResult CVulkanRenderer::renderTileScene(const CVkRTilePass& pass, const KPL::shared_ptr<CVkRScene>& scene) {
    if (!scene || !pass.processColorSpace || !pass.intercepts || pass.antiAliasFactor < 1 || pass.antiAliasFactor > 4)
        badArguments();
    KPL::shared_ptr<KPL::IDOMColorSpace> target = pass.processColorSpace;
    // The target differs from the process space only when the two spaces are really unequal, so
    // the later pointer comparison is enough to decide on a conversion.
    if (pass.finalColorSpace && !sameSpace(pass.finalColorSpace, pass.processColorSpace)) target = pass.finalColorSpace;
    const bool separation = pass.separationNames && !pass.separationNames->empty();
    const uint8_t bits = m_use16BitInternal ? 16 : pass.depth;
    // Three formats follow the image through the steps: drawn in the process space, converted to
    // the target space, both at working depth, then brought to the requested depth. With 16-bit
    // working depth and pass.depth 8, the last step goes from 16 to 8 bits. Separations use four
    // channels throughout, one for each possible name.
    const VkFormat colourFormat = separation ? fourChannels(bits) : imageFormatFor(bits, pass.processColorSpace.get());
    const VkFormat targetFormat = separation ? fourChannels(bits) : imageFormatFor(bits, target.get());
    const VkFormat outputFormat = separation ? fourChannels(pass.depth) : imageFormatFor(pass.depth, target.get());
    const VkFormat alphaFormat = fourChannels(bits);
    const VkFormat alphaOutputFormat = fourChannels(pass.depth);
    const uint8_t factor = pass.antiAliasFactor;
    const uint32_t superWidth = pass.tileWidth * factor, superHeight = pass.tileHeight * factor;
    const bool makeAlpha = pass.alphaRequested && pass.makeAlphaImage;

    CPassResources resources(*this);
    KPL::shared_ptr<CVkRCommandBuffer> commands = resources.pool->getCommandBuffer(kVkRGraphicsQueue);
    const std::vector<KPL::shared_ptr<CVkRImage>> curves = getToneCurveImages(
        resources.pool, separation ? 0 : pass.processColorSpace->getNumComponents(), pass.toneCurves);
    KPL::shared_ptr<CVkRReusableImages::CAllocedImages> images =
        m_imageSets->getAllocedImages(pass.tileWidth, pass.tileHeight, factor, pass.imageSetSlots);

    CVkRSceneState root;
    root.reusableImages = images;
    root.bits = bits;
    root.colourSpace = pass.processColorSpace;
    root.commandBuffer = commands->get();
    root.descriptorSets = resources.sets;
    root.area = KPL::RectTmpl<int32_t>(0, 0, int32_t(superWidth), int32_t(superHeight));
    // The scene has to stay alive until the GPU has finished with the recorded commands.
    root.keep(scene);
    commands->begin();

    // At factor 1 the drawn image goes straight on to the later steps, so it is requested with the
    // same 4 as the reduced, curved and converted images.
    const uint32_t kind = factor == 1 ? 4 : 1;
    // A scene of opaque fills needs only the colour target, and the alpha
    // target when the render asks for alpha.
    const bool opaque = !m_forceTransparencyRoad.load(std::memory_order_relaxed) && scene->drawsOpaque();
    KPL::shared_ptr<CVkRImage> colour = images->getImage(colourFormat, kind);
    // Alpha stays null only for an opaque scene without requested alpha. makeAlpha implies
    // alphaRequested, so the steps below that depend on makeAlpha can use it without a test.
    KPL::shared_ptr<CVkRImage> alpha =
        opaque && !pass.alphaRequested ? nullptr : images->getImage(alphaFormat, kind);
    if (opaque) {
        drawOpaqueScene(root, scene, colour, alpha);
        // Tiles may run on several threads, so the tallies are atomic; they order nothing else.
        m_opaqueTiles.fetch_add(1, std::memory_order_relaxed);
    } else {
        drawScene(root, scene, root.area, colour, alpha, pass.alphaRequested, false, false);
        m_transparencyTiles.fetch_add(1, std::memory_order_relaxed);
    }
    // Releases the old image to the set and puts the new one in its place. It may be called only
    // after the command that reads the old image has been recorded.
    auto replace = [&](KPL::shared_ptr<CVkRImage>& image, const KPL::shared_ptr<CVkRImage>& by) {
        images->releaseImage(image);
        image = by;
    };
    // The downsampling comes first, so that curves and conversion work on tile-sized images and
    // not on up to 16 times as many pixels.
    if (factor > 1) {
        KPL::shared_ptr<CVkRImage> reduced = images->getImage(colourFormat, 4);
        downsampleImage(root.commandBuffer, resources.sets, colour, pass.processColorSpace, factor, reduced,
                        root.keepAlive);
        replace(colour, reduced);
        if (makeAlpha) {
            KPL::shared_ptr<CVkRImage> reducedAlpha = images->getImage(alphaFormat, 4);
            downsampleImage(root.commandBuffer, resources.sets, alpha, pass.processColorSpace, factor, reducedAlpha,
                            root.keepAlive);
            replace(alpha, reducedAlpha);
        }
    }
    // Curves are defined for the process components or the separations, so they must be applied
    // before the conversion to the target space.
    if (!curves.empty()) {
        KPL::shared_ptr<CVkRImage> curved = images->getImage(colourFormat, 4);
        applyToneCurves(root.commandBuffer, resources.sets, colour, curves, curved, root.keepAlive);
        replace(colour, curved);
    }
    VkFormat current = colourFormat;
    if (!separation && target.get() != pass.processColorSpace.get()) {
        KPL::shared_ptr<CVkRImage> converted = images->getImage(targetFormat, 4);
        convertImage(root.commandBuffer, resources.sets, colour, pass.processColorSpace,
                     pass.alphaRequested ? alpha : nullptr, converted, target, 1, 0, pass.intercepts, root.keepAlive);
        replace(colour, converted);
        current = targetFormat;
    }
    // Only a difference of depth is left by now, for example 16-bit working images and an 8-bit
    // output; with equal depths there is no extra copy.
    if (current != outputFormat) {
        KPL::shared_ptr<CVkRImage> out = images->getImage(outputFormat, 4);
        blitImage(root.commandBuffer, resources.sets, colour, out, root.keepAlive);
        replace(colour, out);
    }
    // Alpha takes no part in curves or conversion and needs only the change of depth.
    if (makeAlpha && alphaFormat != alphaOutputFormat) {
        KPL::shared_ptr<CVkRImage> out = images->getImage(alphaOutputFormat, 4);
        blitImage(root.commandBuffer, resources.sets, alpha, out, root.keepAlive);
        replace(alpha, out);
    }

    CVkRTilePassResult result;
    std::vector<CVulkanImage> handed = {colour->get()};
    if (makeAlpha) handed.push_back(alpha->get());
    {
        // Held from the submit until both queues are done, so that no other holder of this lock
        // submits work on the shared images meanwhile.
        KPL::CKPLLock use(images->getUseLock());
        CVulkanQueueHandover handover(m_device);
        // The images pass from the graphics queue to the transfer queue. The release has to be
        // recorded before the graphics commands end, and the matching acquire comes first in the
        // transfer commands, before any copy.
        handover.release(root.commandBuffer, handed);
        commands->end();
        resources.fence = handover.submitGraphics(root.commandBuffer);
        KPL::shared_ptr<CVkRCommandBuffer> transfer = resources.pool->getCommandBuffer(kVkRTransferQueue);
        transfer->begin();
        handover.acquire(transfer->get(), handed);
        auto readBack = [&](const KPL::shared_ptr<CVkRImage>& image, VkFormat format) {
            KPL::shared_ptr<CVkRImage> hostImage =
                m_hostImageCache.takeImage(format, image->get().width, image->get().height);
            // Starting from the undefined layout lets the old contents be dropped, which does no
            // harm as the copy that follows fills the image.
            transitionImageLayout(m_device, transfer->get(), hostImage->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_GENERAL);
            copyImage(m_device, transfer->get(), image->get(), hostImage->get(), true);
            // Makes the transfer's writes visible to the CPU; without such a barrier a mapped read
            // could see old data.
            barrierTransferForHostRead(m_device, transfer->get(), hostImage->get());
            return hostImage;
        };
        result.colour = readBack(colour, outputFormat);
        if (makeAlpha) result.alpha = readBack(alpha, alphaOutputFormat);
        transfer->end();
        // This waits for the transfer, and the next line waits for the graphics fence and clears
        // it. Only after both may the command buffers and images be handed out again.
        handover.submitTransferAndWait(transfer->get());
        resources.waitForGraphics();
        resources.pool->returnCommandBuffer(transfer);
    }
    images->releaseImage(colour);
    // Null when an opaque scene was drawn without alpha.
    if (alpha) images->releaseImage(alpha);
    resources.pool->returnCommandBuffer(commands);
    return result;
}

// --- Overprint colorants merged into the colour ---------------------------------------------

KPL::shared_ptr<CVkRImage> CVulkanRenderer::renderTileWithOverprint(const CVkRTilePass& pass, const CRenderSpec& spec) {
    // Draws the page once with the overprint colorants known, then draws these in groups of four
    // as separations and multiplies each group's tints into the page. It returns one host-visible
    // colour image and makes no alpha. Each stage is submitted and waited for before the next
    // begins, because the stages hand the page on through resultImage.
    const KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo>& overprint = spec.overprintColorants;
    if (!pass.content || !pass.processColorSpace || !pass.intercepts || !pass.tile || !pass.colorantNames ||
        pass.antiAliasFactor < 1 || pass.antiAliasFactor > 4 || overprint.empty())
        badArguments();
    checkRenderTargetColourSpace(pass.processColorSpace);
    KPL::shared_ptr<KPL::IDOMColorSpace> target = pass.processColorSpace;
    if (pass.finalColorSpace) {
        checkRenderTargetColourSpace(pass.finalColorSpace);
        if (!sameSpace(pass.finalColorSpace, pass.processColorSpace)) target = pass.finalColorSpace;
    }
    const bool targetIsProcess = target.get() == pass.processColorSpace.get();
    if (!pass.toneCurves.empty() && pass.toneCurves.size() != pass.processColorSpace->getNumComponents())
        badArguments();
    const bool inProcess = spec.mergeInProcessSpace;
    // The merge happens in the target space only if one is wanted that differs from the process
    // space and mergeInProcessSpace is off. In the other cases it happens in the process space,
    // and any conversion comes afterwards.
    KPL::shared_ptr<KPL::IDOMColorSpace> mergeSpace = (!inProcess && !targetIsProcess) ? target : pass.processColorSpace;

    const uint8_t bits = m_use16BitInternal ? 16 : pass.depth;
    const VkFormat processFormat = imageFormatFor(bits, pass.processColorSpace.get());
    const VkFormat mergeFormat = imageFormatFor(bits, mergeSpace.get());
    const VkFormat targetFormat = imageFormatFor(bits, target.get());
    const VkFormat separationFormat = fourChannels(bits);
    const VkFormat outputFormat = imageFormatFor(pass.depth, target.get());
    const uint8_t factor = pass.antiAliasFactor;
    const uint32_t superWidth = pass.tileWidth * factor, superHeight = pass.tileHeight * factor;
    const KPL::RectTmpl<int32_t> area(0, 0, int32_t(superWidth), int32_t(superHeight));

    // These images are made apart from the reusable sets because their contents must last from one
    // command buffer to the next. If wrapping fails, nobody owns the raw image yet, so it is
    // destroyed here.
    auto tileImage = [&](VkFormat format) {
        CVulkanImage made = createVulkanImage(m_device, format, pass.tileWidth, pass.tileHeight, true, true, true, true,
                                              false, false, true);
        try {
            return KPL::makeObject<CVkRImage>(made, &m_device);
        } catch (...) {
            destroyVulkanImage(m_device, made);
            throw;
        }
    };
    KPL::shared_ptr<CVkRImage> resultImage = tileImage(mergeFormat);
    // Up to three images, often fewer. Merging in the process space with another target and 16-bit
    // work for an 8-bit output gives three distinct ones; with the same target and equal depths,
    // all three pointers name one image, and the later steps are skipped.
    KPL::shared_ptr<CVkRImage> finalImage = (targetIsProcess || !inProcess) ? resultImage : tileImage(targetFormat);
    KPL::shared_ptr<CVkRImage> outputImage = pass.depth == bits ? finalImage : tileImage(outputFormat);
    // Each command buffer takes its working images from a keeper of its own.
    auto holder = [&] {
        return m_imageSets->getAllocedImages(pass.tileWidth, pass.tileHeight, factor, pass.imageSetSlots);
    };

    // Runs one command buffer's work under the keeper's use lock.
    auto runPass = [&](const KPL::shared_ptr<CVkRReusableImages::CAllocedImages>& images, CPassResources& resources,
                       CVkRSceneState& root, const KPL::shared_ptr<CVkRCommandBuffer>& commands) {
        // Ends, submits and waits, so when this returns the GPU is finished. Only then may the
        // objects in keepAlive go and the command buffer be returned.
        commands->end();
        {
            KPL::CKPLLock use(images->getUseLock());
            resources.fence = submitCommandBuffer(m_device, commands->get(), false);
            resources.waitForGraphics();
        }
        resources.pool->returnCommandBuffer(commands);
        root.keepAlive.clear();
    };
    auto curvesFor = [&](CPassResources& resources) {
        return getToneCurveImages(resources.pool, pass.processColorSpace->getNumComponents(), pass.toneCurves);
    };

    // The page with every overprint colorant known, into the result image.
    {
        CVkRColorantNames names = *pass.colorantNames;
        for (const auto& info : overprint) names.push_back(info.name);
        static const CVkRColorantNames noNames{};
        KPL::shared_ptr<CVkRScene> scene =
            CVkRScene::build(*this, pass.content, pass.processColorSpace, pass.intercepts, noNames, names, superWidth,
                             superHeight, pass.pageToDevice, pass.originX, pass.originY, 0, pass.optionalContent,
                             pass.optionalContentEvent, factor);
        CPassResources resources(*this);
        KPL::shared_ptr<CVkRReusableImages::CAllocedImages> images = holder();
        KPL::shared_ptr<CVkRCommandBuffer> commands = resources.pool->getCommandBuffer(kVkRGraphicsQueue);
        // Curves go on before a merge in the target space, but after the last merge when merging
        // in the process space; in that case none are fetched here.
        std::vector<KPL::shared_ptr<CVkRImage>> curves = inProcess ? std::vector<KPL::shared_ptr<CVkRImage>>()
                                                                   : curvesFor(resources);
        CVkRSceneState root;
        root.reusableImages = images;
        root.bits = bits;
        root.colourSpace = pass.processColorSpace;
        root.commandBuffer = commands->get();
        root.descriptorSets = resources.sets;
        root.area = area;
        root.keep(scene);
        commands->begin();
        const uint32_t kind = factor == 1 ? 4 : 1;
        KPL::shared_ptr<CVkRImage> colour = images->getImage(processFormat, kind);
        KPL::shared_ptr<CVkRImage> alpha = images->getImage(separationFormat, kind);
        drawScene(root, scene, area, colour, alpha, false, false, false);
        if (factor > 1) {
            KPL::shared_ptr<CVkRImage> reduced = images->getImage(processFormat, 4);
            downsampleImage(root.commandBuffer, resources.sets, colour, pass.processColorSpace, factor, reduced,
                            root.keepAlive);
            colour = reduced;
        }
        // Outside the process space, the page must already be curved and converted when the tints
        // are merged, as the tints are given in the merge space.
        if (!inProcess) {
            if (!curves.empty()) {
                KPL::shared_ptr<CVkRImage> curved = images->getImage(processFormat, 4);
                applyToneCurves(root.commandBuffer, resources.sets, colour, curves, curved, root.keepAlive);
                colour = curved;
            }
            if (!targetIsProcess) {
                KPL::shared_ptr<CVkRImage> converted = images->getImage(targetFormat, 4);
                convertImage(root.commandBuffer, resources.sets, colour, pass.processColorSpace, nullptr, converted,
                             target, 1, 0, pass.intercepts, root.keepAlive);
                colour = converted;
            }
        }
        // The result image leaves the undefined layout only here. The groups below build on its
        // contents, so they must not reset it that way.
        transitionImageLayout(m_device, root.commandBuffer, resultImage->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_GENERAL);
        copyImage(m_device, root.commandBuffer, colour->get(), resultImage->get(), true);
        root.keep(colour);
        runPass(images, resources, root, commands);
    }

    // Each group of four colorants as separations, merged into the result.
    const uint32_t n = mergeSpace->getNumComponents();
    for (uint32_t g = 0; g * 4 < overprint.size(); ++g) {
        // With six colorants, group 0 covers 0 to 3 and group 1 covers 4 and 5; the second is last
        // and carries the closing steps.
        const uint32_t end = std::min<uint32_t>(g * 4 + 4, overprint.size());
        const bool last = end == overprint.size();
        CVkRColorantNames separations;
        for (uint32_t k = g * 4; k < end; ++k) separations.push_back(overprint[k].name);
        CVkRColorantNames names = *pass.colorantNames;
        // The overprint colorants outside this group are still passed as known names, so the scene
        // is built with the full set and only this group is drawn as separations.
        for (uint32_t k = 0; k < overprint.size(); ++k)
            if (k < g * 4 || k >= end) names.push_back(overprint[k].name);
        KPL::shared_ptr<CVkRScene> scene =
            CVkRScene::build(*this, pass.content, pass.processColorSpace, pass.intercepts, separations, names,
                             superWidth, superHeight, pass.pageToDevice, pass.originX, pass.originY, 0,
                             pass.optionalContent, pass.optionalContentEvent, factor);
        CPassResources resources(*this);
        KPL::shared_ptr<CVkRReusableImages::CAllocedImages> images = holder();
        KPL::shared_ptr<CVkRCommandBuffer> commands = resources.pool->getCommandBuffer(kVkRGraphicsQueue);
        // Needed once at most: after the last group, and only when the merge is in the process
        // space.
        std::vector<KPL::shared_ptr<CVkRImage>> curves =
            (last && inProcess) ? curvesFor(resources) : std::vector<KPL::shared_ptr<CVkRImage>>();
        CVkRSceneState root;
        root.reusableImages = images;
        root.bits = bits;
        root.colourSpace = pass.processColorSpace;
        root.commandBuffer = commands->get();
        root.descriptorSets = resources.sets;
        root.area = area;
        root.keep(scene);
        commands->begin();
        const uint32_t kind = factor == 1 ? 4 : 1;
        KPL::shared_ptr<CVkRImage> separated = images->getImage(separationFormat, kind);
        KPL::shared_ptr<CVkRImage> alpha = images->getImage(separationFormat, kind);
        drawScene(root, scene, area, separated, alpha, false, false, false);
        if (factor > 1) {
            KPL::shared_ptr<CVkRImage> reduced = images->getImage(separationFormat, 4);
            downsampleImage(root.commandBuffer, resources.sets, separated, pass.processColorSpace, factor, reduced,
                            root.keepAlive);
            separated = reduced;
        }
        // The merge: attachment 0 takes the result with the tints multiplied in.
        KPL::shared_ptr<CVkRImage> merged = images->getImage(mergeFormat, 4);
        // Attachment 0 is written, while 1 (the page so far) and 2 (the separations) are read. The
        // order of this list also fixes the order of the flags and descriptors below.
        CVkRImages list(3);
        list.setImage(0, merged);
        list.setImage(1, resultImage);
        list.setImage(2, separated);
        std::span<const CVulkanImage> attachments = list.imageInfos();
        // The old contents of attachment 0 need not be kept, as the merge produces it anew. The
        // other two are inputs, so neither flag is set for them.
        const uint8_t clear[3] = {0, 0, 0}, dontCare[3] = {1, 0, 0};
        auto renderPass =
            KPL::makeObject<CVkRRenderPass>(&m_device, createRenderPass(m_device, attachments, clear, dontCare, attachments));
        auto frameBuffer =
            KPL::makeObject<CVkRFrameBuffer>(&m_device, createFrameBuffer(m_device, renderPass->get(), attachments));
        KPL::shared_ptr<CVkRPipelines> set =
            findOrMakePipelineSet(resources.sets, pass.processColorSpace.get(), kVkRPassIsolated, attachments);
        KPL::shared_ptr<CVkRPipeline> pipeline = set->getSinglePipeline(set->colourMerge, renderPass->get());
        float colours[16];
        // A factor of 1 changes nothing in a multiplication, so the slots of missing colorants in
        // a short group, and of components beyond n, have no effect.
        std::fill(std::begin(colours), std::end(colours), 1.0f);
        for (uint32_t k = g * 4; k < end; ++k) {
            const KPL::CKPLVector<float>& values = overprint[k].values;
            // Each colorant must bring one value for every component of the merge space, or the
            // loop below would read past its values.
            if (values.size() != n) internal("Internal Error: Merge colorant is not using the expected color space");
            // Four slots to a colorant, which relies on n being at most 4. Colorant 5 in group 1
            // with m = 2 goes to slot (5 - 4) * 4 + 2 = 6. Four-component values are inverted, so
            // 0.25 becomes 0.75 and no ink becomes the neutral factor 1.
            for (uint32_t m = 0; m < n; ++m) colours[(k - g * 4) * 4 + m] = n == 4 ? 1.0f - values[m] : values[m];
        }
        beginRenderPass(m_device, renderPass->get(), root.commandBuffer, {}, frameBuffer->get());
        bindPipeline(m_device, pipeline->get(), root.commandBuffer);
        bindDescriptorSet(m_device, resources.sets->getDescriptorSet(attachments, {}, pipeline->getDescriptorLayout()),
                          pipeline->get().layout, root.commandBuffer);
        // The 64 bytes are the sixteen floats of colours.
        cmdPushConstants(m_device.functions, root.commandBuffer, pipeline->get().layout, VK_SHADER_STAGE_FRAGMENT_BIT,
                         0, 64, colours);
        cmdDraw(m_device.functions, root.commandBuffer, 6, 1, 0, 0);
        endRenderPass(m_device, root.commandBuffer);
        // The merge cannot write the image it reads, so its output is copied back. The next group
        // then starts from a result that holds all the groups before it.
        copyImage(m_device, root.commandBuffer, merged->get(), resultImage->get(), true);
        // These objects are local to this turn of the loop but are used by recorded commands, so
        // root holds them until runPass has waited.
        root.keep(renderPass);
        root.keep(frameBuffer);
        root.keep(set);
        root.keep(pipeline);
        root.keep(merged);
        root.keep(separated);
        if (last) {
            if (inProcess) {
                if (!curves.empty()) {
                    KPL::shared_ptr<CVkRImage> curved = images->getImage(mergeFormat, 4);
                    // The curves read resultImage and write another image, and the copy after them
                    // brings the values back, so that the steps below still find the page in
                    // resultImage.
                    applyToneCurves(root.commandBuffer, resources.sets, resultImage, curves, curved, root.keepAlive);
                    copyImage(m_device, root.commandBuffer, curved->get(), resultImage->get(), true);
                    root.keep(curved);
                }
                if (!targetIsProcess) {
                    // With a merge in the process space and a different target, finalImage is an
                    // image of its own, so source and destination differ.
                    convertImage(root.commandBuffer, resources.sets, resultImage, pass.processColorSpace, nullptr,
                                 finalImage, target, 1, 0, pass.intercepts, root.keepAlive);
                }
            }
            // outputImage was made separately exactly when the depths differ. The test inside
            // guards that pairing, since a blit of an image onto itself would not change its
            // format.
            if (pass.depth != bits) {
                if (finalImage.get() == outputImage.get())
                    internal("Internal Error: Final image is the result image but formats differ");
                blitImage(root.commandBuffer, resources.sets, finalImage, outputImage, root.keepAlive);
            }
        }
        runPass(images, resources, root, commands);
    }

    // The output into a host-visible image.
    KPL::shared_ptr<CVkRImage> hostImage = m_hostImageCache.takeImage(outputFormat, pass.tileWidth, pass.tileHeight);
    {
        CPassResources resources(*this);
        KPL::shared_ptr<CVkRCommandBuffer> transfer = resources.pool->getCommandBuffer(kVkRTransferQueue);
        transfer->begin();
        transitionImageLayout(m_device, transfer->get(), hostImage->get(), VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_GENERAL);
        copyImage(m_device, transfer->get(), outputImage->get(), hostImage->get(), true);
        barrierTransferForHostRead(m_device, transfer->get(), hostImage->get());
        transfer->end();
        // No working image is drawn here; the holder is taken for its use lock, which covers this
        // submit like those of the earlier passes.
        KPL::shared_ptr<CVkRReusableImages::CAllocedImages> images = holder();
        {
            KPL::CKPLLock use(images->getUseLock());
            transfer->submit();
        }
        resources.pool->returnCommandBuffer(transfer);
    }
    // The caller now has to return the image to m_hostImageCache: renderTile does so through its
    // CHostImages, renderToImages through its CGiveBack.
    return hostImage;
}

}  // namespace TulnOrvo
