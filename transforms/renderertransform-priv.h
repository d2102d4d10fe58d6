// The renderer transform's class, its option record and the seam through
// which render list items are rasterised, for the tests that reach inside.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "domform.h"
#include "domimage.h"
#include "dompage.h"
#include "kplcache.h"
#include "kpllock.h"
#include "rendererpriv.h"
#include "renderertransform.h"
#include "threadpool.h"
#include "tulnrenderer.h"
#include "tulnrenderpool.h"

namespace TulnOrvo {

class IAnnotation;
class IAnnotationAppearance;
class IFormUnpackerTransform;

inline constexpr const char* kRendererPlace = "transforms\\renderertransform";
inline constexpr uint32_t kBrushTypeCount = 13;

// The render extra info a walk's state points at (through userValue).
struct CRenderExtraInfo {
    bool inKnockoutGroup = false;
};

class CRendererTransform;
struct CRendererParameters;

// Takes the place of whole-item rendering for the render pass's tests: sets
// the item's result.
class IWholeItemRenderer {
public:
    virtual ~IWholeItemRenderer() = default;
    virtual void renderWholeItem(CRendererTransform& transform, const CRendererParameters& params,
                                 const KPL::shared_ptr<KPL::IDOMNode>& node,
                                 const KPL::shared_ptr<CRenderListItem>& item, const CTransformState& state) = 0;
};

// The interpreter's page renderings that whole-item rendering goes through:
// a pooled instance's recombined and screened page renderings. The transform
// renders through the render pool by default; tests stand in for it.
class IPageRasteriser {
public:
    virtual ~IPageRasteriser() = default;
    virtual KPL::shared_ptr<KPL::IDOMImage> renderRecombinedPage(
        const KPL::shared_ptr<KPL::IDOMFixedPage>& page, const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
        uint32_t resolution, uint32_t bitsPerComponent, bool alpha, bool colorManagementFirst,
        bool colorManagementSecond, const KPL::CKPLVector<KPL::KPLSysString>& retainedSpots,
        const KPL::CKPLVector<KPL::KPLSysString>& droppedSpots, bool trueTypeNotDef) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>> renderScreenedPage(
        const KPL::shared_ptr<KPL::IDOMFixedPage>& page, const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
        uint32_t resolution, const ITulnRenderer::IHalftone& halftone, bool colorManagementFirst,
        bool colorManagementSecond, bool trueTypeNotDef) = 0;
};

// Renders through an instance borrowed from the transform's render pool with
// its user token; the instance goes back on every path, errors and aborts
// included. Error 2 when the transform has no pool.
std::shared_ptr<IPageRasteriser> createPooledPageRasteriser(CRendererTransform& transform);

// Every option of the renderer; each transform call works on its own copy.
struct CRendererParameters {
    bool useThreadPool = true;
    uint32_t resolution = 300;
    KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
    bool vectorFragments = false;
    bool imageMatrixFragments = true;
    uint32_t vectorResolution = 1200;
    uint32_t maxFragmentsPerSquareInch = 100;
    uint32_t fallbackResolution = 300;
    bool cacheRenderedImages = false;
    bool pixelAlignForms = false;
    bool cacheForms = false;
    bool cacheNodes = false;
    bool prepareGlyphFonts = true;
    bool cacheImageBrushes = false;
    bool cacheUnpackedForms = false;
    bool halftone = false;
    bool useThresholdArray = false;
    uint32_t thresholdWidth = 0;
    uint32_t thresholdHeight = 0;
    KPL::CKPLVector<uint8_t> thresholdArray;
    float screenFrequency = 60.0f;
    bool useFullResolutionForImageFlattening = false;
    bool renderAlpha = true;
    bool retainAllSpots = false;
    KPL::CKPLVector<KPL::KPLSysString> retainedSpots;
    bool mergeAllSpots = false;
    KPL::CKPLVector<KPL::KPLSysString> mergedSpots;
    KPL::CKPLVector<KPL::KPLSysString> droppedSpots;
    std::array<bool, 2> colorManagementOptions{false, false};
    float itemMergeFactor = 0.0f;
    uint64_t maxWorkItemPixels = 125000000;
    bool compressResults = false;
    uint32_t compressMinPixels = 0;
    bool itemPerNode = false;
    bool keepAreasOpen = false;
    bool renderFlaggedNodes = false;
    IRendererTransform::RenderCallback renderCallback = nullptr;
    void* renderCallbackContext = nullptr;
    bool renderTransparency = false;
    bool blendSpaceCheck = false;
    bool renderBlendModes = false;
    bool renderComplexGroups = false;
    bool renderMaskedImages = false;
    bool renderOpacityMasks = false;
    std::array<bool, kBrushTypeCount> renderBrushTypes{};
    std::array<bool, kBrushTypeCount> ignoreBrushTypes{};
    bool renderRadialFocusOutside = false;
    bool renderUnconvertibleRadialShadings = false;
    bool renderUnconvertibleTilingPatterns = false;
    double maxVisualBrushTileSize = 0;
    bool renderStyleSimulations = false;
    bool renderUnembeddableFonts = false;
    bool renderUnsubsettableFonts = false;
    bool renderRestrictedFonts = false;
    bool renderType3Fonts = false;
    bool trueTypeNotDef = false;
    uint64_t hash = 0;

    // Error 99 when the colour space is missing or cannot be hashed.
    void computeHash();
};

class CRendererTransform : public IRendererTransform {
public:
    using CParameters = CRendererParameters;
    using CNodeMap = std::map<const KPL::IDOMNode*, KPL::shared_ptr<CRenderListItem>>;

    CRendererTransform();
    ~CRendererTransform() override;
    void init(const KPL::shared_ptr<KPL::ISession>& session, const KPL::shared_ptr<IAbort>& abort);

    // ITransform
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                        const CTransformState& state) override;
    void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                        const CTransformState& state) override;
    void transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                        int32_t usage, const CTransformState& state) override;
    void transformPage(const KPL::shared_ptr<IPage>& page, bool content, bool annotations) override;
    void flushCaches() override;
    void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) override;

    // IRendererTransform
    bool needsRendering(const KPL::shared_ptr<KPL::IDOMNode>& node) override;
    void setResolution(uint32_t dpi) override;
    uint32_t getResolution() override;
    void setColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) override;
    KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() override;
    void setDefaultCMYKColorSpace() override;
    void setColorSpaceFromProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) override;
    void setVectorFragments(bool on) override;
    void setImageMatrixFragments(bool on) override;
    void setVectorResolution(uint32_t dpi) override;
    void setMaxFragmentsPerSquareInch(uint32_t count) override;
    void setFallbackResolution(uint32_t dpi) override;
    void setRenderedImageCacheSize(uint32_t megabytes) override;
    void setPixelAlignForms(bool on) override;
    void setFormCacheSize(uint32_t entries) override;
    void setNodeCacheSize(uint32_t entries) override;
    void setPrepareGlyphFonts(bool on) override;
    void setUnpackedFormCacheSize(uint32_t entries) override;
    void setImageBrushCacheSize(uint32_t megabytes) override;
    void setHalftone(bool on) override;
    void setSpotHalftone(float linesPerInch, bool fullResolution) override;
    void setThresholdArrayHalftone(uint32_t width, uint32_t height, const KPL::CKPLVector<uint8_t>& thresholds) override;
    void setRetainedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) override;
    void setRetainAllSpots(bool on) override;
    void setMergedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) override;
    void setMergeAllSpots(bool on) override;
    void setDroppedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) override;
    void setColorManagementOptions(bool first, bool second) override;
    void setRenderAlpha(bool on) override;
    void setUseThreadPool(bool on) override;
    void setItemPerNode(bool on) override;
    void setKeepAreasOpen(bool on) override;
    void setItemMergeFactor(float factor) override;
    void setMaxWorkItemPixels(uint64_t pixels) override;
    void setCompressResults(bool on) override;
    void setCompressMinPixels(uint32_t pixels) override;
    void setRenderFlaggedNodes(bool on) override;
    void setRenderCallback(RenderCallback callback, void* context) override;
    void setRenderTransparency(bool on) override;
    void setBlendSpaceCheck(bool on) override;
    void setRenderBlendModes(bool on) override;
    void setRenderComplexGroups(bool on) override;
    void setRenderMaskedImages(bool on) override;
    void setRenderOpacityMasks(bool on) override;
    void setRenderBrushType(uint32_t type, bool on) override;
    void setIgnoreBrushType(uint32_t type, bool on) override;
    void setRenderUnconvertibleRadialShadings(bool on) override;
    void setRenderUnconvertibleTilingPatterns(bool on) override;
    void setMaxVisualBrushTileSize(double size) override;
    void setRenderRadialFocusOutside(bool on) override;
    void setRenderStyleSimulations(bool on) override;
    void setRenderUnembeddableFonts(bool on) override;
    void setRenderUnsubsettableFonts(bool on) override;
    void setRenderRestrictedFonts(bool on) override;
    void setRenderType3Fonts(bool on) override;
    void setTrueTypeNotDef(bool on) override;

    // --- Annotation appearances (transformPage) ------------------------------------
    struct CAppearanceNeedingRendering {
        KPL::shared_ptr<IAnnotationAppearance> appearance;
        KPL::shared_ptr<IAnnotation> annotation;
    };
    using CAppearanceList = KPL::CKPLVector<CAppearanceNeedingRendering, 1>;
    // The appearances of the page's annotations that need rendering, in order.
    CAppearanceList collectAppearancesNeedingRendering(const KPL::shared_ptr<IPage>& page, bool renderTransparency);
    // Renders the appearance over a copy of the page content beneath the
    // annotation's rectangle and gives the annotation the rendered appearance.
    void renderAppearance(const KPL::shared_ptr<KPL::IDOMFixedPage>& pageContent,
                          const CAppearanceNeedingRendering& entry, bool renderTransparency);
    // Copies into target the part of the subtree whose bounds meet rect (page units).
    void copyContentUnderRect(const KPL::shared_ptr<KPL::IDOMNode>& node, const KPL::shared_ptr<KPL::IDOMNode>& target,
                              const CTransformState& parentState, const KPL::RectTmpl<double>& rect);

    // --- Inside, reached by the render code and the tests ---------------------------
    // The pass's work items: one per render list item, one per vector fragment.
    class CRenderWorkItem;
    class CVectorFragmentWorkItem;
    CParameters copyParameters() const;
    KPL::IKPLClassFactory* factory() const { return m_factory; }
    // Error 15 when the abort object asks to stop.
    void poll(int line) const;
    void setWholeItemRenderer(std::shared_ptr<IWholeItemRenderer> renderer) { m_itemRenderer = std::move(renderer); }
    void setPageRasteriser(std::shared_ptr<IPageRasteriser> rasteriser) { m_rasteriser = std::move(rasteriser); }
    // The pool render and fragment items are queued on while useThreadPool is
    // on; null takes the process pool.
    void setThreadPool(KPL::shared_ptr<KPL::IThreadPool> pool) { m_threadPool = std::move(pool); }
    // Sees each item's fragments once their order is settled, before they are numbered.
    void setFragmentListHook(std::function<void(std::list<CItemShape>&)> hook) { m_fragmentListHook = std::move(hook); }
    // The pool a pass holds (its items go to it with useThreadPool on); error 2 when there is none.
    KPL::shared_ptr<KPL::IThreadPool> passThreadPool() const;
    KPL::TulnPool* getTulnPool() const { return m_tulnPool; }
    KPL::shared_ptr<IAbort> getAbort() const;
    const KPL::shared_ptr<KPL::ITulnUserToken>& getUserToken() const { return m_userToken; }

    void buildRenderList(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                         CRenderList& renderList, const CTransformState& state, bool& hadTransparency);
    CDeviceRect alignRenderRect(const CParameters& params, const CDeviceRect& rect) const;
    CDeviceRect getDeviceBounds(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                const CTransformState& state) const;
    bool collectNode(const CParameters& params, KPL::shared_ptr<KPL::IDOMNode>& node, CRenderTileGrid& grid,
                     bool inTransparency, const CTransformState& state, uint32_t& sequence, bool build,
                     bool& hadTransparency);
    bool shouldRenderNode(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                          CRenderTileGrid& grid, const CTransformState& parentState, bool& needsBackdrop,
                          bool& hasTransparency);
    void shouldRenderBrush(const CParameters& params, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                           CRenderTileGrid& grid, const CTransformState& nodeState, int32_t usage, bool& render,
                           bool& needsBackdrop, bool& hasTransparency);
    static CRenderExtraInfo& getRenderExtraInfo(const CTransformState& state);
    static void markRendered(const KPL::shared_ptr<KPL::IDOMNode>& node);

    void renderList(const CParameters& params, KPL::shared_ptr<KPL::IDOMNode>& node, const CRenderList& list,
                    const CTransformState& state);
    // Each item of fragment results that all could be cached becomes an
    // instance of a form in formCache keyed by its fragments' hashes, so
    // items rendered alike share one form.
    void wrapResultsInCachedForms(const CRenderList& list);
    // Sorts the node's spot inks into retained and dropped names and the
    // page-wide colorants of the inks to merge.
    void classifyInks(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                      const CColorantList* pageColorants, KPL::CKPLVector<KPL::KPLSysString>& retained,
                      CColorantList& merged, KPL::CKPLVector<KPL::KPLSysString>& dropped);
    // The item rendered as one page; its result a rectangle filled with the image.
    void renderWholeItem(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                         const KPL::shared_ptr<CRenderListItem>& item, const CTransformState& state);
    // Whole, or in vector fragments when that option is on (the tracker then
    // counts the fragment work items; error 16 without it).
    void renderItem(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                    const KPL::shared_ptr<CRenderListItem>& item, const CTransformState& state,
                    const KPL::shared_ptr<CFragmentWorkItemTracker>& tracker = nullptr);
    // Cuts the item's painted area into fragments in each of which the same
    // marks paint and gives each non-empty one a work item (the pool's front,
    // or run at once); too dense an item is rendered whole. A nodeCache hit
    // renders nothing.
    void renderItemInFragments(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                               const KPL::shared_ptr<CRenderListItem>& item, const CTransformState& state,
                               const KPL::shared_ptr<CFragmentWorkItemTracker>& tracker);
    void graftRenderedNode(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                           KPL::shared_ptr<KPL::IDOMNode>& outParent, const CNodeMap& itemMap);
    void repackUnpackedForms(KPL::shared_ptr<KPL::IDOMNode>& node);
    KPL::shared_ptr<KPL::IDOMNode> extractItemContent(const CParameters& params,
                                                      const KPL::shared_ptr<KPL::IDOMNode>& node,
                                                      const KPL::shared_ptr<CRenderListItem>& item,
                                                      const CTransformState& state);

    // The five caches.
    KPL::CKPLCache<std::pair<KPL::shared_ptr<KPL::IDOMImage>, bool>> renderedImageCache;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMForm>> formCache;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMForm>> unpackedFormCache;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMNode>> nodeCache;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMImageBrush>> imageBrushCache;

private:
    // Runs an option operation: lock, initialised check, fn, rehash.
    template <class F>
    void option(F&& fn);
    void checkInitialised() const;
    bool collectFormInstance(const CParameters& params, KPL::shared_ptr<KPL::IDOMNode>& node, CRenderTileGrid& grid,
                             bool hasTransparency, const CTransformState& state, bool build, bool& hadTransparency,
                             int& outcome, CDeviceRect& flushAfter);
    bool probe(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node, CRenderTileGrid& grid,
               bool inTransparency, const CTransformState& state);
    void copyItemNode(const CParameters& params, const KPL::shared_ptr<KPL::IDOMNode>& node,
                      KPL::shared_ptr<KPL::IDOMNode>& current, const CRenderListItem& item,
                      const CTransformState& state, std::vector<bool>& levels, uint32_t& counter, bool inside);

    KPL::shared_ptr<IProgressTick> m_progressTick;
    KPL::shared_ptr<KPL::ISession> m_root;
    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IAbort> m_abort;
    bool m_initialised = false;
    mutable KPL::CKPLCriticalSection m_lock;
    CParameters m_parameters;
    KPL::CKPLCriticalSection m_formLock;
    KPL::shared_ptr<IFormUnpackerTransform> m_formUnpacker;
    KPL::shared_ptr<ITransform> m_type3Unpacker;
    // The process-wide render pool (not owned) and this transform's user of it.
    KPL::TulnPool* m_tulnPool = nullptr;
    KPL::shared_ptr<KPL::ITulnUserToken> m_userToken;
    std::shared_ptr<IWholeItemRenderer> m_itemRenderer;
    std::shared_ptr<IPageRasteriser> m_rasteriser;
    KPL::shared_ptr<KPL::IThreadPool> m_threadPool;
    std::function<void(std::list<CItemShape>&)> m_fragmentListHook;
    // Levels of the current walk (nodes and brush contents entered).
    static thread_local uint32_t t_depth;

public:
    // The content of one fragment: under root, a transparency group for each
    // push and pop pair that encloses a painting entry, and for each entry the
    // fragment lists, a rectangle over the fragment filled with its paint.
    // Extends the running hash while every entry hashes; geometry becomes the
    // fragment's rectangle cut by the entries' geometry chains.
    void buildRenderTree(const KPL::shared_ptr<KPL::IDOMGroup>& root, uint64_t& hash, bool& hashValid,
                                bool& allScalar, bool& sameImageMatrix, KPL::CTransformMatrix<double>& imageMatrix,
                                KPL::shared_ptr<CItemGeometry>& geometry, const KPL::RectTmpl<double>& fragmentRect,
                                const CItemShape& fragment, const CRenderStack& stack, float shapeResolution) const;
    // Fragment rendering. The page a fragment renders on (one unit a pixel)
    // and the rectangle of device pixels it covers.
    struct CFragmentPage {
        KPL::shared_ptr<KPL::IDOMFixedPage> page;
        KPL::RectTmpl<double> bounds;
    };
    CFragmentPage buildFragmentPage(const KPL::shared_ptr<KPL::IDOMGroup>& content, const CItemGeometry& geometry,
                                    bool flat, bool useMatrix, const KPL::CTransformMatrix<double>& matrix) const;
    // Renders one fragment and records its brush in the item (flat: a solid
    // colour; use matrix: the image in the matrix's space).
    void renderFragment(const CParameters& params, const KPL::shared_ptr<CRenderListItem>& item,
                        uint32_t fragmentNumber, const KPL::shared_ptr<KPL::IDOMGroup>& content,
                        const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& pageGroup,
                        const KPL::shared_ptr<CItemGeometry>& geometry, bool cacheable, uint64_t hash, bool flat,
                        bool useMatrix, const KPL::CTransformMatrix<double>& matrix);
    // 8-bit samples without extra channel, every pixel equal (height 0 too).
    bool isFlatColorImage(const KPL::shared_ptr<KPL::IDOMImage>& image) const;
    KPL::shared_ptr<KPL::IDOMBrush> makeImageBrush(const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                   const KPL::RectTmpl<double>& viewport) const;
    KPL::shared_ptr<KPL::IDOMBrush> makeTransformedImageBrush(const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                              const KPL::CTransformMatrix<double>& matrix,
                                                              const KPL::RectTmpl<double>& viewport) const;
    // The colour of the first pixel.
    KPL::shared_ptr<KPL::IDOMBrush> makeSolidColorBrush(const KPL::shared_ptr<KPL::IDOMImage>& image) const;
    // The image as a Flate PDF image held in the temporary store; refuses
    // images with an extra channel or not at 96 pixels per inch.
    KPL::shared_ptr<KPL::IDOMImage> encodeFlateImage(const KPL::shared_ptr<KPL::IDOMImage>& image) const;
    // Bytes of the image's stream, else of its decoded samples.
    uint64_t renderedImageCost(const KPL::shared_ptr<KPL::IDOMImage>& image) const;

    using CItemShapeList = std::list<CItemShape>;
    // Cuts the divided shape into item shapes in each of which the same item
    // entries paint: topmost entry first, down to the first opaque one.
    static void divideShape(CItemShapeList& list, const std::shared_ptr<CDividedShape>& shape,
                            const CRenderStack& stack);
    // The order in which fragments are numbered: by the sequence number of
    // their topmost entry, and within one number no item shape's render
    // region meets the region of one before it.
    static void orderItemShapes(CItemShapeList& list);

    // The SDK root object behind the session; error 2 when there is none.
    KPL::shared_ptr<ITulnOrvo> sdkObject() const;

    // What every level of a render stack build shares.
    struct CStackContext {
        const CParameters& params;
        CRenderStack& stack;
        uint32_t& counter;
        KPL::shared_ptr<ITulnOrvo> sdk;
        float shapeResolution;
    };
    // Error 16 for a resolution of 0.
    CStackContext stackContext(const CParameters& params, CRenderStack& stack, uint32_t& counter) const;
    // Appends the entries of the node and its subtree, in painting order;
    // state is the parent's, in device space; clip the enclosing clip (may
    // be null). Marks are numbered depth first from the counter.
    void buildRenderStack(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state,
                          const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                          bool opaque) const;
    void stackChildren(const KPL::shared_ptr<KPL::IDOMNode>& node, const CTransformState& state,
                       const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                       bool opaque) const;
    void stackChild(const KPL::shared_ptr<KPL::IDOMNode>& child, const CTransformState& state, const CStackContext& c,
                    bool isMember, const KPL::shared_ptr<CItemGeometry>& clip, bool opaque) const;
    void stackGroup(const KPL::shared_ptr<KPL::IDOMNode>& group, const CTransformState& state, const CStackContext& c,
                    bool isMember, const KPL::shared_ptr<CItemGeometry>& clip, bool opaque) const;
    void stackTransparencyGroup(const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group,
                                const CTransformState& state, const CStackContext& c, bool isMember,
                                const KPL::shared_ptr<CItemGeometry>& clip, bool opaque) const;
    void stackPath(const KPL::shared_ptr<KPL::IDOMPathNode>& path, const CTransformState& state,
                   const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                   bool opaque) const;
    void stackGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& state,
                     const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                     bool opaque) const;
    void stackCharPathGroup(const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, const CTransformState& state,
                            const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                            bool opaque) const;
    void stackFormInstance(const KPL::shared_ptr<KPL::IDOMNode>& form, const CTransformState& state,
                           const CStackContext& c, bool isMember, const KPL::shared_ptr<CItemGeometry>& clip,
                           bool opaque) const;
    // The node's clip as a geometry over the enclosing clip, which it keeps
    // without one.
    KPL::shared_ptr<CItemGeometry> clipGeometry(const CStackContext& c,
                                                const KPL::shared_ptr<KPL::IDOMPathGeometry>& clipPath,
                                                const CTransformState& state2,
                                                const KPL::shared_ptr<CItemGeometry>& clip) const;
    // Opacity 1 and a colour of alpha 1, or the null brush; 16 for no brush,
    // 503 for an unknown kind.
    static bool isOpaqueBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    // The brush in device space: itself under the identity, else a copy with
    // the matrix appended to its brush transform (a masked brush's sub-brush
    // too); brushes without a transform stay.
    KPL::shared_ptr<KPL::IDOMBrush> transformBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                   const CTransformState& state) const;
    using IRendererTransform::transformBrush;
};

}  // namespace TulnOrvo
