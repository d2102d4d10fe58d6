// The GPU renderer object: the loaded Vulkan, one GPU's device, the render
// thread pool, the memory budget, the caches and pools, and the operations of
// a render call: the render entry, tile rendering, scene drawing with groups
// and soft masks, post passes and colour conversion.
//
// render may run on several threads at once; each tile owns its command pool,
// command buffers, descriptor sets, scene and drawing states, and the shared
// caches and pools lock themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "domgroup.h"
#include "dompath.h"
#include "domfunction.h"
#include "domglyphs.h"
#include "domimage.h"
#include "domimagefilters.h"
#include "domshape.h"
#include "kplimageframe.h"
#include "kplcolormanager.h"
#include "kplvector.h"
#include "renderertransform.h"
#include "threadpool.h"
#include "vkrcaches.h"
#include "vkrcolour.h"
#include "vkrcommandbuffers.h"
#include "vkrdescriptors.h"
#include "vkrimage.h"
#include "vkrpipelinecachefile.h"
#include "vkrpipelines.h"
#include "vkrscenestate.h"
#include "vornrenderer.h"
#include "vulkanif.h"
#include "vulkanrendertypes.h"

namespace TulnOrvo {

inline constexpr const char* kVulkanRenderPlace = "tulnorvo\\vulkan\\vulkanrender";

class CTransformState;
class CVkRColourConversions;
class CVkRScene;
struct CVkRPaintParams;
struct CVkRPlacedShape;
class CVkRSceneItem;
class CVkRSceneGroupItem;
class CVkRSceneSoftMaskItem;
class CVkRSceneConstantSoftMaskItem;
struct CVkRRenderTile;
class CVkRTiler;

using CVkRKeepAlive = std::vector<KPL::shared_ptr<KPL::IRCObject>>;
using CVkRColorantNames = KPL::CKPLVector<KPL::KPLSysString>;

// What one tile pass renders (the ordinary or a separation pass).
struct CVkRTilePass {
    KPL::shared_ptr<KPL::IDOMNode> content;
    KPL::shared_ptr<KPL::IDOMColorSpace> processColorSpace;
    KPL::shared_ptr<KPL::IDOMColorSpace> finalColorSpace;  // may be null
    const CVkRColorantNames* separationNames = nullptr;   // empty or null: the colour pass
    const CVkRColorantNames* colorantNames = nullptr;
    KPL::shared_ptr<CVkRColourIntercepts> intercepts;
    std::vector<const KPL::CKPLVector<float>*> toneCurves;
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    uint8_t depth = 8;
    uint8_t antiAliasFactor = 1;
    const CVkRRenderTile* tile = nullptr;
    bool alphaRequested = false;
    bool makeAlphaImage = false;
    KPL::shared_ptr<IOptionalContent> optionalContent;
    uint32_t optionalContentEvent = 0;
    // The content's page onto the whole super-sampled output; the tile's
    // top-left corner in it.
    KPL::CTransformMatrix<double> pageToDevice;
    int32_t originX = 0;
    int32_t originY = 0;
    // The parallel image sets the render's tiles may use (0: all).
    uint32_t imageSetSlots = 0;
};

// The matrix from the request's source rectangle onto the whole output
// at the anti-alias factor (the identity for empty sizes).
KPL::CTransformMatrix<double> pageToDeviceMatrix(const CRenderSpec& spec);
// Sets the tile of a pass: its size, the tile record and its origin.
void setPassTile(CVkRTilePass& pass, const CVkRRenderTile& tile);

// A pass's host-visible results, to be given back to the host image cache.
struct CVkRTilePassResult {
    KPL::shared_ptr<CVkRImage> colour;
    KPL::shared_ptr<CVkRImage> alpha;
};

class CVulkanRenderer : public IVornRenderer {
public:
    CVulkanRenderer();
    ~CVulkanRenderer() override;
    CVulkanRenderer(const CVulkanRenderer&) = delete;
    CVulkanRenderer& operator=(const CVulkanRenderer&) = delete;

    void init(const KPL::shared_ptr<KPL::IKPLClassFactory>& root, int32_t deviceIndex);

    void render(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec) override;
    void setUsingOutputIntent(bool usingOutputIntent) override { m_usingOutputIntent = usingOutputIntent; }
    void setColourManagementOptions(bool first, bool second) override {
        m_cmFirst = first;
        m_cmSecond = second;
    }
    void setUse16BitInternalRendering(bool use16Bit) override { m_use16BitInternal = use16Bit; }

    // --- Render entry and tiles -------------------------------------------------------
    void renderToFrameBuffers(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec);
    void renderToImages(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec);
    void renderTile(const CVkRRenderTile& tile, const KPL::shared_ptr<KPL::IDOMNode>& content,
                    const CRenderSpec& spec, const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                    const CVkRColorantNames& colorantNames, uint32_t imageSetSlots = 0);
    CVkRTilePassResult renderTilePass(const CVkRTilePass& pass);
    // The GPU part of a pass: the built scene drawn, reduced, converted and read back.
    CVkRTilePassResult renderTileScene(const CVkRTilePass& pass, const KPL::shared_ptr<CVkRScene>& scene);
    // The colour of a tile with its overprint colorants merged in.
    KPL::shared_ptr<CVkRImage> renderTileWithOverprint(const CVkRTilePass& pass, const CRenderSpec& spec);

    // --- Render passes and frame buffers ----------------------------------------------------
    // Each pass makes its own; the drawing state's keep-alive list lets them go
    // once the command buffer has run.
    KPL::shared_ptr<CVkRRenderPass> newRenderPass(std::span<const CVulkanImage> colourTargets,
                                                  std::span<const uint8_t> clearBits,
                                                  std::span<const uint8_t> dontCareBits,
                                                  std::span<const CVulkanImage> inputAttachments);
    KPL::shared_ptr<CVkRFrameBuffer> newFrameBuffer(const CVkRRenderPass& renderPass,
                                                    std::span<const CVulkanImage> images);

    // --- Drawing a scene ---------------------------------------------------------------
    // A tile whose scene draws opaque (CVkRScene::drawsOpaque): one render
    // pass over the colour target cleared to white (and the alpha target
    // cleared to 0 when given), the opaque pipelines, no barrier.
    void drawOpaqueScene(CVkRSceneState& parent, const KPL::shared_ptr<CVkRScene>& scene,
                         const KPL::shared_ptr<CVkRImage>& targetColour, const KPL::shared_ptr<CVkRImage>& targetAlpha);
    void drawScene(CVkRSceneState& parent, const KPL::shared_ptr<CVkRScene>& scene,
                   const KPL::RectTmpl<int32_t>& area, const KPL::shared_ptr<CVkRImage>& targetColour,
                   const KPL::shared_ptr<CVkRImage>& targetAlpha, bool leaveTransparent, bool colourSpaceCheck,
                   bool softMaskContent);
    void walkItems(CVkRSceneState& state, const CVkRScene& scene);
    // The last item of the run of opaque flat items from `first` that one
    // draw can take (first itself when none joins), and the indices the
    // joined items add.
    static CVkRSceneItem* joinFlatRun(CVkRSceneItem& first, uint32_t colourSize,
                                      const KPL::RectTmpl<int32_t>& uncommittedArea, uint32_t& extraIndices);
    void drawFlatItem(CVkRSceneState& state, CVkRSceneItem& item);
    // The same with the indices of following items that join its draw.
    void drawFlatItem(CVkRSceneState& state, CVkRSceneItem& item, uint32_t extraIndices);
    void drawImageItem(CVkRSceneState& state, CVkRSceneItem& item);
    void drawShadeItem(CVkRSceneState& state, CVkRSceneItem& item);
    void drawUpdateScratchItem(CVkRSceneState& state, CVkRSceneItem& item);
    void commitItems(CVkRSceneState& state);
    void initialiseArea(CVkRSceneState& state);
    // The value over the device rectangle (mapped through the state's matrix).
    void fillSoftMask(CVkRSceneState& state, float value, const KPL::RectTmpl<double>& deviceRect);
    // Binds the pipeline, and its descriptor set when the pipeline reads the
    // attachments; a pipeline that does not read them gets the placeholder
    // set, so that nothing of the pass stays bound for it.
    void usePipeline(CVkRSceneState& state, const KPL::shared_ptr<CVkRPipeline>& pipeline,
                     std::span<const CVulkanImage> attachments, std::span<const CVulkanSampledImage> sampled);
    void handOverResources(CVkRSceneState& child, CVkRSceneState& parent);
    static VkFormat imageFormatFor(uint8_t bits, const KPL::IDOMColorSpace* space);
    KPL::shared_ptr<CVkRSampler> cachedSampler(bool linear) const;
    // The pipeline set for the state's colour space and pass type over these attachments.
    KPL::shared_ptr<CVkRPipelines> getPipelineSet(const CVkRSceneState& state,
                                                  std::span<const CVulkanImage> attachments);
    KPL::shared_ptr<CVkRPipelines> findOrMakePipelineSet(const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                                                         KPL::IDOMColorSpace* colourSpace, uint32_t passType,
                                                         std::span<const CVulkanImage> attachments);

    // --- Groups and soft masks -----------------------------------------------------------
    void drawGroupItem(CVkRSceneState& state, CVkRSceneGroupItem& item);
    void drawGroupScene(CVkRSceneState& parent, const KPL::RectTmpl<int32_t>& bounds, bool knockout,
                        const KPL::shared_ptr<CVkRScene>& scene, const KPL::shared_ptr<CVkRImage>& groupColour,
                        const KPL::shared_ptr<CVkRImage>& groupAlpha, const KPL::shared_ptr<CVkRImage>& backdropColour,
                        const KPL::shared_ptr<CVkRImage>& backdropAlpha);
    void drawSoftMaskItem(CVkRSceneState& state, CVkRSceneSoftMaskItem& item);
    void drawConstantSoftMaskItem(CVkRSceneState& state, const KPL::RectTmpl<int32_t>& area, const CVkRScene& scene,
                                  CVkRSceneConstantSoftMaskItem& item);

    // --- Post passes ---------------------------------------------------------------------
    void downsampleImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                         const KPL::shared_ptr<CVkRImage>& source, const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                         uint8_t factor, const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive);
    void applyToneCurves(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                         const KPL::shared_ptr<CVkRImage>& source,
                         const std::vector<KPL::shared_ptr<CVkRImage>>& curves,
                         const KPL::shared_ptr<CVkRImage>& destination, CVkRKeepAlive& keepAlive);
    void blitImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                   const KPL::shared_ptr<CVkRImage>& source, const KPL::shared_ptr<CVkRImage>& destination,
                   CVkRKeepAlive& keepAlive);

    // --- Colour --------------------------------------------------------------------------
    void convertImage(VkCommandBuffer commandBuffer, const KPL::shared_ptr<CVkRDescriptorSets>& sets,
                      const KPL::shared_ptr<CVkRImage>& source, const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                      const KPL::shared_ptr<CVkRImage>& alphaShape, const KPL::shared_ptr<CVkRImage>& target,
                      const KPL::shared_ptr<KPL::IDOMColorSpace>& targetSpace, int32_t intent,
                      int32_t blackPointCompensation, const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                      CVkRKeepAlive& keepAlive);
    void convertSceneColourSpace(CVkRSceneState& state, CVkRSceneState& parent, const CVkRScene& scene,
                                 const KPL::shared_ptr<CVkRImage>& realTarget);
    KPL::shared_ptr<CVkRColourScenario> getColourScenario(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                          const CVkRBuildSceneState& state,
                                                          const CVkRIntentSettings& settings, bool overprint,
                                                          bool overprintMode, bool preserveBlack);
    KPL::shared_ptr<CVkRColourScenario> getColourScenario(const KPL::shared_ptr<KPL::IDOMColorSpace>& sourceSpace,
                                                          const CVkRBuildSceneState& state,
                                                          const CTransformState& transform, bool overprint,
                                                          bool overprintMode, bool preserveBlack);

    // --- Shapes, clips and flat fills of the scene build ------------------------------------
    // A private copy of the cached shape of the geometry under the matrix and
    // scan mode, made at resolution 96 and cached on a miss, moved by the
    // whole pixels (-originX, -originY): shapes are scan-converted in the
    // device pixels of the whole page and moved to the tile exactly.
    KPL::shared_ptr<KPL::IDOMShape> getCachedShape(const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                                   const KPL::CTransformMatrix<double>& matrix, int32_t scanMode,
                                                   int32_t originX = 0, int32_t originY = 0);
    KPL::shared_ptr<KPL::IDOMShape> makeShapeFromGeometry(const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                                          const KPL::CTransformMatrix<double>& matrix,
                                                          float resolution, int32_t scanMode);
    KPL::shared_ptr<KPL::IDOMShape> makeShapeFromPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                      const KPL::CTransformMatrix<double>& matrix, float resolution,
                                                      int32_t scanMode,
                                                      const KPL::RectTmpl<double>* visible = nullptr);
    // The shape cut by the node's clip (under the transform state's matrix),
    // or the shape itself when the node has none.
    KPL::shared_ptr<KPL::IDOMShape> applyNodeClip(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                  const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                  const CTransformState& transform, int32_t shapeOption,
                                                  int32_t originX = 0, int32_t originY = 0);
    KPL::shared_ptr<KPL::IDOMShape> applyGroupClip(const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                                   const KPL::shared_ptr<KPL::IDOMShape>& shape,
                                                   const CTransformState& transform, int32_t shapeOption,
                                                   int32_t originX = 0, int32_t originY = 0);
    void addFlatFill(CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMColor>& colour,
                     float opacity, const CVkRPaintParams& paint);
    void addFlatFills(CVkRBuildSceneState& state, const CTransformState& transform,
                      const std::vector<CVkRPlacedShape>& shapes, const KPL::shared_ptr<KPL::IDOMColor>& colour,
                      float opacity, const CVkRPaintParams& paint);

    // --- Tiling patterns of the scene build ------------------------------------------------
    void addTilingPatternFill(CVkRBuildSceneState& state, const CTransformState& transform,
                              const KPL::shared_ptr<KPL::IDOMShape>& shape,
                              const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush, const CVkRPaintParams& paint);
    // A tiled visual brush through its tiling pattern; an untiled one as its
    // visual drawn once, clipped to its viewbox.
    void addVisualBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                            const KPL::shared_ptr<KPL::IDOMShape>& shape,
                            const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush, const CVkRPaintParams& paint);

    // --- Glyph runs of the scene build -------------------------------------------------------
    void addGlyphs(CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs);
    // The clip narrowed by the run's clip geometry under the run's matrix, made in the scan mode.
    KPL::shared_ptr<KPL::IDOMShape> getClipForGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                                                     const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                                     const CTransformState& transform, int32_t scanMode,
                                                     int32_t originX = 0, int32_t originY = 0);
    // The shape cache's entry (moved to most recent), or null when absent.
    KPL::shared_ptr<KPL::IDOMShape> findCachedShape(uint64_t key);
    // Glyph shapes found in the cache, and made (scan-converted or walked), since the renderer was made.
    struct CGlyphShapeCounts {
        uint64_t hits = 0;
        uint64_t made = 0;
    };
    CGlyphShapeCounts getGlyphShapeCounts() const noexcept {
        return {m_glyphShapeHits.load(std::memory_order_relaxed), m_glyphShapesMade.load(std::memory_order_relaxed)};
    }
    void countGlyphShape(bool hit) noexcept {
        (hit ? m_glyphShapeHits : m_glyphShapesMade).fetch_add(1, std::memory_order_relaxed);
    }

    // --- Soft masks of the scene build ------------------------------------------------------
    // Makes the mask the build state's current soft mask, adding the item
    // that sets it for what follows. A gradient masks by its stops' alpha, a
    // solid colour by its alpha, and an image, visual or pattern brush by the
    // alpha it paints.
    void addSoftMask(CVkRBuildSceneState& state, const CTransformState& transform,
                     const KPL::shared_ptr<KPL::IDOMBrush>& maskBrush);

    // --- Images of the scene build ----------------------------------------------------------
    // What a prepared image or mask gives the image item.
    struct CPreparedImage {
        KPL::shared_ptr<CVkRUploadedImage> image;  // null: nothing is drawn
        float overprintMask[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        bool intercept = false;
        double xResolution = 0.0;
        double yResolution = 0.0;
        int32_t cropX = 0;
        int32_t cropY = 0;
    };
    // The image in the scene's space at 8 or 16 bits, downsampled to what the
    // device needs and cropped to its visible part when larger than the
    // upload limit, as a lazy chain of filters; its upload is started on the
    // process-wide pool unless an equal prepared image is uploaded already.
    // The transform maps the image's 1/96-inch space to tile pixels; the
    // bounds (tile pixels) are what will be drawn.
    CPreparedImage prepareImage(CVkRBuildSceneState& state, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                const KPL::shared_ptr<KPL::IDOMColorSpace>& sceneSpace, bool downsample,
                                const KPL::RectTmpl<double>& bounds, bool overprint, const CTransformState& transform);
    // The same for a one-channel mask, uploaded as alpha and shape.
    CPreparedImage prepareMask(CVkRBuildSceneState& state, const KPL::shared_ptr<KPL::IDOMImage>& mask,
                               const KPL::RectTmpl<double>& bounds, bool downsample, const CTransformState& transform);
    // A random-access copy in the root's image cache of an image whose data
    // cannot be positioned, with its filters, averaged down by halvings to at
    // least one sample an output pixel; null when the cache does not take it.
    KPL::shared_ptr<KPL::IDOMImage> reducedCopy(const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                const KPL::IImageFrame& frame,
                                                const KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImageFilter>>& filters,
                                                const CTransformState& transform, uint8_t antiAliasFactor);
    // A filter halving each axis's resolution until a pixel covers at least
    // 0.255 device pixels that way; null when neither axis is halved.
    KPL::shared_ptr<KPL::IDOMImageFilter> createDownsamplerFilter(const KPL::CTransformMatrix<double>& matrix,
                                                                  double xResolution, double yResolution);
    // Tile pixels to pixels of the prepared image; false when the mapping
    // cannot be inverted.
    static bool computeImageMatrix(const KPL::IDOMImageBrush& brush, double xResolution, double yResolution,
                                   int32_t cropX, int32_t cropY, const KPL::CTransformMatrix<double>& brushMatrix,
                                   KPL::CTransformMatrix<double>& out);
    // The brush to draw for the build's optional-content event; null draws nothing.
    KPL::shared_ptr<KPL::IDOMImageBrush> selectAlternateImage(CVkRBuildSceneState& state,
                                                              const KPL::shared_ptr<KPL::IDOMImageBrush>& brush);
    void addImageBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                           const KPL::shared_ptr<KPL::IDOMShape>& shape,
                           const KPL::shared_ptr<KPL::IDOMImageBrush>& brush, const CVkRPaintParams& paint);
    void addMaskedBrushFill(CVkRBuildSceneState& state, const CTransformState& transform,
                            const KPL::shared_ptr<KPL::IDOMShape>& shape,
                            const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush, const CVkRPaintParams& paint);

    // --- Uploaded images ------------------------------------------------------------------
    // The uploaded image of the key, from the build's map or the cache (true),
    // or a new pending one registered in both (false): the caller then starts
    // its upload, or fails it (failUpload) when it cannot.
    bool findUploadedImage(CVkRBuildSceneState& state, uint64_t key, KPL::shared_ptr<CVkRUploadedImage>& out);
    // The finished image's real cost; an entry evicted while pending is put back.
    void setCachedImageSize(uint64_t key, const KPL::shared_ptr<CVkRUploadedImage>& image, uint64_t size);
    // Takes the key's entry out of the cache when it still holds `image`.
    void withdrawUploadedImage(uint64_t key, const CVkRUploadedImage* image) noexcept;
    // Inside a handler: the pending image takes the exception being handled
    // (its waiters get it) and leaves the cache.
    void failUpload(uint64_t key, const KPL::shared_ptr<CVkRUploadedImage>& image) noexcept;
    // Queues the frame's upload on the process-wide pool (mask: one channel
    // stored as alpha and shape); a failure to queue fails the image.
    void queueImageUpload(uint64_t key, bool mask, const KPL::shared_ptr<CVkRUploadedImage>& image,
                          const KPL::shared_ptr<KPL::IImageFrame>& frame);
    // Frame uploads queued since the renderer was made (what the cache saved shows in it).
    uint64_t getImageUploadCount() const noexcept { return m_imageUploads.load(std::memory_order_relaxed); }
    // N values (at least 2) as an N x 1 float image, on the calling thread.
    void uploadFloatRow(const KPL::shared_ptr<CVkRUploadedImage>& image, const KPL::shared_ptr<CVkRCommandPool>& pool,
                        std::span<const float> values, uint64_t key);
    // A curve as a lookup image from the cache (shared by renders and
    // threads); subtractive curves map inks. An empty curve is the identity.
    KPL::shared_ptr<CVkRUploadedImage> getToneCurveImage(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                         const KPL::CKPLVector<float>& curve, bool subtractive);
    // The ready images of a render's curves; curve i is subtractive when the
    // process has 4 components or i is past them.
    std::vector<KPL::shared_ptr<CVkRImage>> getToneCurveImages(const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                               uint32_t processComponents,
                                                               std::span<const KPL::CKPLVector<float>* const> curves);
    // A soft mask's transfer function sampled at i/255 (the identity without one).
    KPL::shared_ptr<CVkRUploadedImage> getTransferFunctionImage(CVkRBuildSceneState& state,
                                                                const KPL::shared_ptr<KPL::IDOMFunction>& function);
    // One texel of the colour (1, 3 or 4 components; CMYK stored as 1 - ink).
    KPL::shared_ptr<CVkRUploadedImage> getSolidColourImage(CVkRBuildSceneState& state,
                                                           const KPL::shared_ptr<KPL::IDOMColor>& colour);
    // The opaque mask texel (alpha 1, shape 1).
    KPL::shared_ptr<CVkRUploadedImage> getSolidMaskImage(CVkRBuildSceneState& state);

    // --- Statistics and test switches ------------------------------------------------------
    // What drawing recorded since the renderer was made.
    struct CDrawCounts {
        uint64_t opaqueTiles = 0;        // tile passes drawn by the opaque road
        uint64_t transparencyTiles = 0;  // tile passes drawn by the transparency road
        uint64_t flatDraws = 0;          // indexed draws of flat items, joined runs counting once
        uint64_t renderPassesMade = 0;
    };
    CDrawCounts getDrawCounts() const noexcept {
        return {m_opaqueTiles.load(std::memory_order_relaxed), m_transparencyTiles.load(std::memory_order_relaxed),
                m_flatDraws.load(std::memory_order_relaxed), m_renderPassesMade.load(std::memory_order_relaxed)};
    }
    // The pipelines made since the renderer was made, and how many of them
    // the pipeline cache file of an earlier run held.
    CVkRPipelineCacheRecord::CCounts getPipelineCacheCounts() const { return m_pipelineCacheRecord.getCounts(); }
    // Test switch: every tile takes the transparency road.
    void setForceTransparencyRoad(bool force) noexcept { m_forceTransparencyRoad.store(force); }

    // --- What tiles and scenes use ---------------------------------------------------------
    KPL::IKPLClassFactory* getFactory() const noexcept { return m_root.get(); }
    const CVulkanDevice& getDevice() const noexcept { return m_device; }
    CVkRCommandPools& getCommandPools() noexcept { return m_commandPools; }
    CVkRDescriptorSetCollection& getDescriptorSetCollection() noexcept { return m_descriptorSetCollection; }
    CVkRObjectCaches& getCaches() noexcept { return m_caches; }
    CVkRReusableImages& getImageSets() const { return *m_imageSets; }
    CVkRHostImageCache& getHostImageCache() noexcept { return m_hostImageCache; }
    CVkRColourScenarioCache& getColourScenarioCache() noexcept { return m_colourScenarioCache; }
    const KPL::shared_ptr<CVkRColourConversions>& getColourConversions() const noexcept { return m_colourConversions; }
    const KPL::shared_ptr<KPL::IColorManager>& getColourManager() const noexcept { return m_colourManager; }
    const KPL::shared_ptr<KPL::IThreadPool>& getRenderThreadPool() const noexcept { return m_renderThreadPool; }
    const KPL::shared_ptr<IRendererTransform>& getRendererTransform() const noexcept { return m_rendererTransform; }
    uint32_t getBudgetDivisor() const noexcept { return m_budgetDivisor; }
    uint64_t getTileBudget() const noexcept;
    // The tiler's budget and largest tile side for a render of this depth,
    // factor and size whose images are estimated: on a CPU device
    // those of cpuTileLimits, with tiles of one size, unless the budget
    // divisor or the largest image dimension is set.
    CVkRTileLimits getTileLimits(uint8_t depth, uint8_t factor, uint32_t width, uint32_t height,
                                 const CVkRPageEstimate& page, uint32_t tilerNesting, bool* uniform = nullptr,
                                 uint32_t imageSets = 0) const;
    // The render's tiles: the tiler's scan and choice under the budget. On a
    // CPU device the tiles share one image set (unless the parallel image
    // sets are set) and, when even so the page's images would pass the cap,
    // the tiler chooses again under getTileLimits. The image sets the tiles
    // may use (0: all).
    uint32_t makeTiles(CVkRTiler& tiler, const KPL::shared_ptr<KPL::IDOMNode>& content, const CRenderSpec& spec,
                       uint8_t depth, const CVkRColourIntercepts& intercepts) const;
    bool getColourManagementFirst() const noexcept { return m_cmFirst; }
    bool getColourManagementSecond() const noexcept { return m_cmSecond; }
    bool getUsingOutputIntent() const noexcept { return m_usingOutputIntent; }
    bool getUse16BitInternal() const noexcept { return m_use16BitInternal; }
    uint32_t getMaxUploadImageDimension() const noexcept { return m_maxUploadImageDimension; }
    const CVkRCacheLimits& getCacheLimits() const noexcept { return m_limits; }

    // Work the renderer queues on the process-wide pool: counted while queued
    // or running; destruction waits until none is left.
    void workStarted();
    void workFinished() noexcept;
    void waitForWork() noexcept;

private:
    void destroy() noexcept;
    // The pipeline cache file: loaded into the new device's cache, written
    // back when the run made pipelines it did not hold (or it was unusable).
    void loadPipelineCacheFile();
    void savePipelineCacheFile() noexcept;
    KPL::shared_ptr<CVkRUploadedImage> uploadSolidImage(CVkRBuildSceneState& state, uint64_t key, VkFormat format,
                                                        const float* clear);
    // A descriptor set of placeholder images for the layout of `pipeline`.
    VkDescriptorSet placeholderSet(CVkRSceneState& state, const CVkRPipeline& pipeline);

    KPL::shared_ptr<KPL::IKPLClassFactory> m_root;
    CVulkanLoader m_loader;
    CVulkanInstance m_instance;
    CVulkanDevice m_device;
    uint32_t m_budgetDivisor = 0;
    bool m_budgetDivisorSet = false;
    bool m_parallelImageSetsSet = false;
    uint32_t m_parallelImageSets = 1;
    uint64_t m_physicalBytes = 0;
    KPL::shared_ptr<KPL::IThreadPool> m_renderThreadPool;
    CVkRDescriptorSetCollection m_descriptorSetCollection;
    CVkRCommandPools m_commandPools;
    CVkRShaderModuleMap m_shaderModules;
    CVkRObjectCaches m_caches;
    KPL::shared_ptr<CVkRReusableImages> m_imageSets;
    CVkRHostImageCache m_hostImageCache;
    KPL::CKPLCriticalSection m_imageCacheLock;
    KPL::shared_ptr<CVkRColourConversions> m_colourConversions;
    CVkRColourScenarioCache m_colourScenarioCache;
    KPL::shared_ptr<CVkRSampler> m_linearSampler;
    KPL::shared_ptr<CVkRSampler> m_nearestSampler;
    KPL::shared_ptr<KPL::IColorManager> m_colourManager;
    KPL::shared_ptr<IRendererTransform> m_rendererTransform;
    bool m_usingOutputIntent = false;
    bool m_cmFirst = false;
    bool m_cmSecond = false;
    bool m_use16BitInternal = false;
    uint32_t m_maxUploadImageDimension = 8192;
    CVkRCacheLimits m_limits;
    // 1 x 1 images behind the placeholder descriptor sets.
    KPL::shared_ptr<CVkRImage> m_placeholderImage;
    KPL::shared_ptr<CVkRImage> m_placeholderSampled;

    CVkRPipelineCacheRecord m_pipelineCacheRecord;
    std::string m_pipelineCacheFolder;
    bool m_pipelineCacheRewrite = false;
    std::atomic<bool> m_forceTransparencyRoad{false};
    std::atomic<uint64_t> m_opaqueTiles{0};
    std::atomic<uint64_t> m_transparencyTiles{0};
    std::atomic<uint64_t> m_flatDraws{0};
    std::atomic<uint64_t> m_renderPassesMade{0};
    std::atomic<uint64_t> m_imageUploads{0};
    std::atomic<uint64_t> m_glyphShapeHits{0};
    std::atomic<uint64_t> m_glyphShapesMade{0};
    std::mutex m_workLock;
    std::condition_variable m_workDone;
    uint64_t m_workInFlight = 0;
};

// Uploads one image frame into a texture on a worker of the process-wide
// pool. It holds plain pointers to the renderer and its device, which its
// renderer's destruction outlives: the renderer counts it from creation to
// destruction and waits until none is left. A failure releases every waiter
// with the failure and takes the entry out of the cache.
class CImageUploadWorkItem : public KPL::ITPWorkItem {
public:
    // Any null argument, or a frame of other than 8 or 16 bits, is error 16.
    static KPL::shared_ptr<CImageUploadWorkItem> create(CVulkanRenderer* renderer, const CVulkanDevice* device,
                                                        uint64_t key, bool mask,
                                                        const KPL::shared_ptr<CVkRUploadedImage>& image,
                                                        const KPL::shared_ptr<CVkRCommandPool>& pool,
                                                        const KPL::shared_ptr<KPL::IImageFrame>& frame);
    explicit CImageUploadWorkItem(CVulkanRenderer& renderer);
    ~CImageUploadWorkItem() override;
    CImageUploadWorkItem(const CImageUploadWorkItem&) = delete;
    CImageUploadWorkItem& operator=(const CImageUploadWorkItem&) = delete;

    void run() override;
    bool hasFailed() const override { return m_failed; }

private:
    KPL::shared_ptr<CVkRImage> upload();

    CVulkanRenderer* m_renderer;
    const CVulkanDevice* m_device = nullptr;
    uint64_t m_key = 0;
    bool m_mask = false;
    KPL::shared_ptr<CVkRUploadedImage> m_image;
    KPL::shared_ptr<CVkRCommandPool> m_pool;
    KPL::shared_ptr<KPL::IImageFrame> m_frame;
    bool m_failed = false;
};

// The checks of a render request before anything is rendered (error
// 16; 99 "Internal Error: Renderer not initialized"), in their order: tone
// curves (at most 4096 values, none empty), then the record and the colour
// set-up, then the frame-buffer destinations.
void checkRenderSpecCurves(const CRenderSpec& spec);
void checkRenderSpec(const CRenderSpec& spec, bool initialised);
void checkFrameBufferSpec(const CRenderSpec& spec);
// Colour components plus spot colorants; and with alpha.
uint32_t renderSpecColourChannels(const CRenderSpec& spec);
uint32_t renderSpecChannels(const CRenderSpec& spec);
// The spot colorants, then the other extra and overprint colorant names, first occurrences kept.
CVkRColorantNames makeColorantList(const CRenderSpec& spec);
// A single interleaved buffer described channel by channel.
CFrameBuffersRenderSpec toPerChannelSpec(const CFrameBufferRenderSpec& spec);

// The renderer's thread count, image sets and parallel image sets as its
// initialisation derives them from the processors and the settings.
struct CVkRThreadSettings {
    int32_t renderThreads = 0;     // requested of the pool (0: the pool's default)
    uint32_t imageSets = 0;
    uint32_t parallelImageSets = 0;
    bool parallelImageSetsSet = false;  // by ORVO_VORN_NUM_PARALLEL_IMAGE_SETS
};
CVkRThreadSettings readThreadSettings(int32_t processors);

// The loader and instance the last GPU listing made, which the next renderer
// takes in place of making its own: a listing followed by a renderer loads the
// driver once. False (and nothing taken) when there is none, or when the
// driver selection in the environment has changed since the listing.
bool takeListingInstance(CVulkanLoader& loader, CVulkanInstance& instance);

}  // namespace TulnOrvo
