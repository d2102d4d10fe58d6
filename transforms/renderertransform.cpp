// The renderer transform: creation, options and their hash, the caches, the
// transform call, the render list, the rendering decisions, forms, content
// extraction, the render pass and the placing of rendered results.
#include <cmath>
#include <limits>

#include "checktransparency.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domderivedimages.h"
#include "domhashing.h"
#include "domimagefilters.h"
#include "dompage.h"
#include "dompath.h"
#include "formunpacker.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "kplplatform.h"
#include "optionalcontent.h"
#include "pvalue.h"
#include "renderertransform-priv.h"
#include "tulnorvo.h"
#include "type3unpacker.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Walks a DOM tree, decides which nodes must be rendered, renders the areas they cover and
// rebuilds the tree with the results in place. The transform call copies the options,
// buildRenderList walks the nodes and gathers marks into items on a tile grid, renderList runs the
// items as work on this or other threads, and graftRenderedNode puts the results where the marks
// stood. The walk leaves bits on nodes and sequence numbers that extraction and grafting read
// later, so the steps depend on this order. Options are guarded by m_lock and become usable once
// init has finished.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPlace, line); }
[[noreturn]] void failText(int code, int line, const char* text) {
    throwKPLErrorWithMessage(code, kRendererPlace, line, text);
}

// True just for a property that exists, is a boolean and is set; a missing property or one of
// another type counts as false.
bool boolProperty(const IDOMNode& node, std::string_view name) {
    PValue v;
    return node.getProperty(name, v) && v.getTag() == PValue::kBool && v.getBool();
}

bool hasProperty(const IDOMNode& node, std::string_view name) {
    PValue v;
    return node.getProperty(name, v);
}

template <class T>
void hashValue(const T& v, uint64_t* state) {
    // Hashes the bytes of the value as they lie in memory, so it suits plain numbers. A struct
    // with padding would bring unspecified bytes into the hash.
    hashData64(&v, uint32_t(sizeof(T)), state);
}
void hashBool(bool b, uint64_t* state) {
    uint8_t v = b ? 1 : 0;
    hashData64(&v, 1, state);
}
// Each name's bytes, an empty name too (a hash step of no bytes still stirs the state).
void hashNames(const CKPLVector<KPLSysString>& names, uint64_t* state) {
    // Gives an empty name a valid address to pass along with its length of 0.
    static const char kNone = 0;
    for (uint32_t i = 0; i < names.size(); ++i)
        hashData64(names[i].empty() ? &kNone : names[i].data(), uint32_t(names[i].size()), state);
}
// The 13 flags of a brush-type table as one run of bytes.
void hashFlags(const std::array<bool, kBrushTypeCount>& flags, uint64_t* state) {
    uint8_t bytes[kBrushTypeCount];
    for (uint32_t i = 0; i < kBrushTypeCount; ++i) bytes[i] = flags[i] ? 1 : 0;
    hashData64(bytes, kBrushTypeCount, state);
}

// A device coordinate, refused unless it fits signed 32 bits.
int32_t deviceCoordinate(double v, const char* what, int line) {
    // The negated test also refuses NaN, for which both comparisons are false. The cast would cut
    // off a fraction, so callers round with floor or ceil first.
    if (!(v >= double(INT32_MIN) && v <= double(INT32_MAX))) failText(KPL_ERR_GENERAL, line, what);
    return int32_t(v);
}

// Rounds towards minus infinity, where plain division rounds towards zero; b must be positive.
// floorDiv(5, 4) is 1, and floorDiv(-5, 4) is -((5 + 3) / 4) = -2.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Rounds towards plus infinity by mirroring floorDiv: ceilDiv(5, 4) is -floorDiv(-5, 4) = 2, and
// ceilDiv(-5, 4) is -floorDiv(5, 4) = -1.
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// A state without a clip, its rectangle marked as absent by the negative size. Callers that walk
// nodes with it must still point userValue at a CRenderExtraInfo, or getRenderExtraInfo has
// nothing to work with.
CTransformState identityState() {
    CTransformState s;
    s.hasClip = false;
    s.clipRect = RectTmpl<double>(0, 0, -1, -1);
    return s;
}

const char* kNestedTooDeeply = "Content nested too deeply";
constexpr uint32_t kMaxDepth = 1000;

}  // namespace

// One counter per thread, shared by collectNode, shouldRenderBrush and copyItemNode. The first two
// call each other through probe, so separate counters would miss nesting that alternates between
// nodes and brush contents.
thread_local uint32_t CRendererTransform::t_depth = 0;

namespace {
// Counts the levels of a walk (nodes and brush contents) on this thread.
struct CDepthGuard {
    explicit CDepthGuard(uint32_t& depth) : m_depth(depth) {
        // Level 1000 is still accepted and level 1001 throws. The count is taken back by hand
        // first, because the destructor does not run for an object whose constructor throws;
        // without that the thread would lose one level for good.
        if (++m_depth > kMaxDepth) {
            --m_depth;
            failText(KPL_ERR_GENERAL, __LINE__, kNestedTooDeeply);
        }
    }
    ~CDepthGuard() { --m_depth; }
    uint32_t& m_depth;
};
}  // namespace

// --- The parameter hash -------------------------------------------------------------

void CRendererParameters::computeHash() {
    // Folds the options into one number in a fixed order. renderWholeItem mixes this hash into the
    // key of a cached image brush, so a new option that changes the rendered pixels has to be
    // added here, or brushes made under another setting would be found again.
    uint64_t h = 0;
    hashBool(useThreadPool, &h);
    hashValue(resolution, &h);
    // The colour space goes in through a hash of its own, not by address. A missing space, or one
    // that cannot be hashed, throws, which makes option() drop the change that caused it.
    uint64_t spaceHash = 0;
    if (!colorSpace || !colorSpace->computeHash(spaceHash))
        failText(KPL_ERR_GENERAL, 1318, "Internal Error: Unable to hash renderer transform parameters");
    hashValue(spaceHash, &h);
    hashBool(vectorFragments, &h);
    hashBool(imageMatrixFragments, &h);
    hashValue(vectorResolution, &h);
    hashValue(maxFragmentsPerSquareInch, &h);
    hashValue(fallbackResolution, &h);
    for (bool b : {cacheRenderedImages, pixelAlignForms, cacheForms, cacheNodes, prepareGlyphFonts, cacheImageBrushes,
                   cacheUnpackedForms, halftone, useThresholdArray})
        hashBool(b, &h);
    hashValue(thresholdWidth, &h);
    hashValue(thresholdHeight, &h);
    // The width and height hashed just before fix the expected length, so an empty array can be
    // left out.
    if (!thresholdArray.empty()) hashData64(thresholdArray.data(), thresholdArray.size(), &h);
    hashValue(screenFrequency, &h);
    hashBool(useFullResolutionForImageFlattening, &h);
    hashBool(renderAlpha, &h);
    hashBool(retainAllSpots, &h);
    hashNames(retainedSpots, &h);
    hashBool(mergeAllSpots, &h);
    hashNames(mergedSpots, &h);
    hashNames(droppedSpots, &h);
    hashBool(colorManagementOptions[0], &h);
    hashBool(colorManagementOptions[1], &h);
    hashValue(itemMergeFactor, &h);
    hashValue(maxWorkItemPixels, &h);
    hashBool(compressResults, &h);
    hashValue(compressMinPixels, &h);
    hashBool(itemPerNode, &h);
    hashBool(keepAreasOpen, &h);
    hashBool(renderFlaggedNodes, &h);
    // The callback and its context are hashed by address, so the resulting hash has a meaning
    // within this process alone.
    uint64_t callback = uint64_t(reinterpret_cast<uintptr_t>(renderCallback));
    uint64_t context = uint64_t(reinterpret_cast<uintptr_t>(renderCallbackContext));
    hashValue(callback, &h);
    hashValue(context, &h);
    for (bool b : {renderTransparency, blendSpaceCheck, renderBlendModes, renderComplexGroups, renderMaskedImages,
                   renderOpacityMasks})
        hashBool(b, &h);
    hashFlags(renderBrushTypes, &h);
    hashFlags(ignoreBrushTypes, &h);
    hashBool(renderRadialFocusOutside, &h);
    hashBool(renderUnconvertibleRadialShadings, &h);
    hashBool(renderUnconvertibleTilingPatterns, &h);
    hashValue(maxVisualBrushTileSize, &h);
    for (bool b : {renderStyleSimulations, renderUnembeddableFonts, renderUnsubsettableFonts, renderRestrictedFonts,
                   renderType3Fonts, trueTypeNotDef})
        hashBool(b, &h);
    hash = h;
}

// --- Creation -----------------------------------------------------------------------

CRendererTransform::CRendererTransform() = default;

CRendererTransform::~CRendererTransform() {
    // The rasteriser goes first: it holds a plain reference to this object and fetches the pool
    // and the user token through it.
    m_rasteriser = nullptr;
    m_type3Unpacker = nullptr;
    m_formUnpacker = nullptr;
    m_userToken = nullptr;
    imageBrushCache.clear();
    nodeCache.clear();
    unpackedFormCache.clear();
    formCache.clear();
    renderedImageCache.clear();
}

// Sets up the default options and helpers under the lock. m_initialised is set last, so if a step
// throws on the way, the option calls go on refusing to work.
void CRendererTransform::init(const shared_ptr<ISession>& session, const shared_ptr<IAbort>& abort) {
    CKPLLock lock(m_lock);
    if (!session || !session->getClassFactory()) fail(KPL_ERR_BAD_ARGUMENTS, 197);
    m_root = session;
    m_factory = session->getClassFactory();
    setProgressMonitor(IProgressMonitor::create(abort));
    m_parameters = CParameters();
    for (auto* cache : {&formCache, &unpackedFormCache}) cache->setCostLimit(1);
    nodeCache.setCostLimit(1);
    renderedImageCache.setCostLimit(1);
    imageBrushCache.setCostLimit(1);
    m_parameters.colorSpace = IDOMColorSpaceDeviceRGB::create(m_factory);
    shared_ptr<IColorManager> cm = IColorManager::create(m_factory);
    if (cm)
        m_parameters.colorManagementOptions = {cm->getColorManagementOptionA(), cm->getColorManagementOptionB()};
    // Needs the colour space stored a few lines above, since computeHash throws without one.
    m_parameters.computeHash();
    m_formUnpacker = IFormUnpackerTransform::create(session, nullptr);
    // The Type 3 unpacker needs the ITulnOrvo interface; for a session without it this step is
    // skipped and does not fail.
    if (auto* sdk = dynamic_cast<ITulnOrvo*>(session.get()))
        m_type3Unpacker = IType3UnpackerTransform::create(shared_ptr<ITulnOrvo>(sdk), nullptr);
    m_tulnPool = KPL::getTulnPool();
    m_userToken = m_tulnPool->createUserToken(session);
    m_rasteriser = createPooledPageRasteriser(*this);
    m_initialised = true;
}

shared_ptr<IRendererTransform> IRendererTransform::create(const shared_ptr<ISession>& session,
                                                          const shared_ptr<IAbort>& abort) {
    if (!session) fail(KPL_ERR_BAD_ARGUMENTS, 197);
    shared_ptr<CRendererTransform> t = makeObject<CRendererTransform>();
    t->init(session, abort);
    return t;
}

shared_ptr<IRendererTransform> IRendererTransform::create(const shared_ptr<ITulnOrvo>& root,
                                                          const shared_ptr<IAbort>& abort) {
    if (!root) fail(KPL_ERR_BAD_ARGUMENTS, 197);
    return create(shared_ptr<ISession>(root.get()), abort);
}

// Keeps the abort object and the tick at hand so that poll need not ask the monitor. A null
// monitor clears both, after which poll does nothing and no progress is ticked.
void CRendererTransform::setProgressMonitor(const shared_ptr<IProgressMonitor>& monitor) {
    m_progressMonitor = monitor;
    m_abort = monitor ? monitor->getAbort() : nullptr;
    m_progressTick = monitor ? monitor->getProgressTick() : nullptr;
}

// The one place where a cancelled job turns into an exception. The distinct error code lets
// CRenderWorkItem::run tell an abort from a failure; the line number passed in is reported with
// the error.
void CRendererTransform::poll(int line) const {
    if (m_abort && m_abort->isAborted()) fail(KPL_ERR_JOB_ABORTED, line);
}

// A snapshot taken under the lock. A pass works on its own copy, so an option changed on another
// thread meanwhile takes effect with the next call.
CRendererTransform::CParameters CRendererTransform::copyParameters() const {
    CKPLLock lock(m_lock);
    return m_parameters;
}

// --- Options ------------------------------------------------------------------------

void CRendererTransform::checkInitialised() const {
    if (!m_initialised) fail(KPL_ERR_UNDEFINED, 5329);
}

template <class F>
void CRendererTransform::option(F&& fn) {
    // The common path of the setters: lock, copy the record, let fn change the copy, rehash it and
    // move it back. The hash therefore matches the stored options whenever the lock is free.
    CKPLLock lock(m_lock);
    checkInitialised();
    // Checks throw before anything is stored; a failed store leaves the record as it was.
    CParameters updated = m_parameters;
    fn(updated);
    updated.computeHash();
    m_parameters = std::move(updated);
}

// Also overwrites the fallback resolution. To have them differ, call setFallbackResolution
// afterwards: a fallback of 150 followed by setResolution(600) leaves both at 600.
void CRendererTransform::setResolution(uint32_t dpi) {
    option([&](CParameters& p) {
        if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS, 286);
        p.resolution = p.fallbackResolution = dpi;
    });
}

uint32_t CRendererTransform::getResolution() {
    CKPLLock lock(m_lock);
    checkInitialised();
    return m_parameters.resolution;
}

void CRendererTransform::setColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    option([&](CParameters& p) {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, 309);
        // Refuses the four listed types as a target for rendering. Types not named here, including
        // ones added later, are accepted by the default case.
        switch (space->getColorSpaceType()) {
            case eDOMColorSpacescRGB:
            case eDOMColorSpaceIndexed:
            case eDOMColorSpaceDeviceN:
            case eDOMColorSpaceLab:
                fail(KPL_ERR_BAD_ARGUMENTS, 317);
            default:
                break;
        }
        p.colorSpace = space;
    });
}

shared_ptr<IDOMColorSpace> CRendererTransform::getColorSpace() {
    CKPLLock lock(m_lock);
    checkInitialised();
    if (!m_parameters.colorSpace) fail(KPL_ERR_UNDEFINED, 333);
    return m_parameters.colorSpace;
}

void CRendererTransform::setDefaultCMYKColorSpace() {
    // The calls below take the same lock again, down to option(), so m_lock must allow the thread
    // that holds it to enter once more.
    CKPLLock lock(m_lock);
    checkInitialised();
    shared_ptr<IColorManager> cm = IColorManager::create(m_factory);
    if (!cm) fail(KPL_ERR_UNDEFINED, __LINE__);
    setColorSpaceFromProfile(cm->getDefaultCMYKProfile());
}

void CRendererTransform::setColorSpaceFromProfile(const shared_ptr<IDOMICCProfile>& profile) {
    CKPLLock lock(m_lock);
    checkInitialised();
    if (!profile) fail(KPL_ERR_BAD_ARGUMENTS, 344);
    setColorSpace(IDOMColorSpaceICCBased::create(m_factory, profile, nullptr));
}

void CRendererTransform::setVectorFragments(bool on) {
    option([&](CParameters& p) { p.vectorFragments = on; });
}
void CRendererTransform::setImageMatrixFragments(bool on) {
    option([&](CParameters& p) { p.imageMatrixFragments = on; });
}
void CRendererTransform::setVectorResolution(uint32_t dpi) {
    if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS, 377);
    option([&](CParameters& p) { p.vectorResolution = dpi; });
}
void CRendererTransform::setMaxFragmentsPerSquareInch(uint32_t count) {
    option([&](CParameters& p) { p.maxFragmentsPerSquareInch = count; });
}
void CRendererTransform::setFallbackResolution(uint32_t dpi) {
    option([&](CParameters& p) {
        if (dpi == 0) fail(KPL_ERR_BAD_ARGUMENTS, 402);
        p.fallbackResolution = dpi;
    });
}

// A size of 0 turns the cache off with a limit of 1: a limit of 0 would mean none.
void CRendererTransform::setRenderedImageCacheSize(uint32_t megabytes) {
    option([&](CParameters& p) {
        p.cacheRenderedImages = megabytes != 0;
        renderedImageCache.setCostLimit(megabytes ? uint64_t(megabytes) * 1048576u : 1);
    });
}
void CRendererTransform::setPixelAlignForms(bool on) {
    option([&](CParameters& p) { p.pixelAlignForms = on; });
}
// Entries go into this cache at a cost of 1, so the cost limit is a count of forms. The node cache
// and the unpacked form cache work the same way.
void CRendererTransform::setFormCacheSize(uint32_t entries) {
    option([&](CParameters& p) {
        p.cacheForms = entries != 0;
        formCache.setCostLimit(entries ? entries : 1);
    });
}
void CRendererTransform::setNodeCacheSize(uint32_t entries) {
    option([&](CParameters& p) {
        p.cacheNodes = entries != 0;
        nodeCache.setCostLimit(entries ? entries : 1);
    });
}
void CRendererTransform::setPrepareGlyphFonts(bool on) {
    option([&](CParameters& p) { p.prepareGlyphFonts = on; });
}
void CRendererTransform::setUnpackedFormCacheSize(uint32_t entries) {
    option([&](CParameters& p) {
        p.cacheUnpackedForms = entries != 0;
        unpackedFormCache.setCostLimit(entries ? entries : 1);
    });
}
// The limit is in bytes, matching the cost that renderWholeItem works out from pixels and
// channels. The cast to 64 bits comes before the product because 4096 megabytes give 4294967296,
// one more than 32 bits can hold.
void CRendererTransform::setImageBrushCacheSize(uint32_t megabytes) {
    option([&](CParameters& p) {
        p.cacheImageBrushes = megabytes != 0;
        imageBrushCache.setCostLimit(megabytes ? uint64_t(megabytes) * 1048576u : 1);
    });
}

void CRendererTransform::setHalftone(bool on) {
    // Turning halftoning on forces options that go with it: no retained spots, no alpha and a grey
    // colour space. Turning it off changes the flag alone; the earlier spots, alpha setting and
    // space do not come back.
    option([&](CParameters& p) {
        p.halftone = on;
        if (!on) return;
        p.retainedSpots.clear();
        p.renderAlpha = false;
        // A missing colour space gives -1, which matches neither grey type, so sRGB-style grey is
        // put in its place.
        const int32_t type = p.colorSpace ? p.colorSpace->getColorSpaceType() : -1;
        if (type != eDOMColorSpacesGray && type != eDOMColorSpaceDeviceGray)
            p.colorSpace = IDOMColorSpacesGray::create(m_factory);
    });
}

void CRendererTransform::setSpotHalftone(float linesPerInch, bool fullResolution) {
    // Selects the screen but does not turn halftoning on; that is setHalftone's part. The
    // threshold array stays stored and is merely not used. The negated test refuses NaN along with
    // zero and negative frequencies.
    option([&](CParameters& p) {
        if (!(linesPerInch > 0)) fail(KPL_ERR_BAD_ARGUMENTS, 550);
        p.useThresholdArray = false;
        p.screenFrequency = linesPerInch;
        p.useFullResolutionForImageFlattening = fullResolution;
    });
}

void CRendererTransform::setThresholdArrayHalftone(uint32_t width, uint32_t height,
                                                   const CKPLVector<uint8_t>& thresholds) {
    option([&](CParameters& p) {
        // Multiplied in 64 bits so that large sides cannot wrap round to a matching size. 255 by
        // 257 gives 65535 and passes; 256 by 256 gives 65536 and is refused.
        const uint64_t count = uint64_t(width) * uint64_t(height);
        if (width == 0 || height == 0 || thresholds.size() != count || count > 65535)
            fail(KPL_ERR_BAD_ARGUMENTS, 567);
        p.useThresholdArray = true;
        p.thresholdWidth = width;
        p.thresholdHeight = height;
        p.thresholdArray = thresholds;
    });
}

void CRendererTransform::setRetainedSpots(const CKPLVector<KPLSysString>& names) {
    option([&](CParameters& p) {
        // The spot setters are closed while halftoning is on, since it renders into a grey space;
        // turn halftoning off before changing them.
        if (p.halftone) fail(KPL_ERR_UNDEFINED, 581);
        p.retainedSpots = names;
    });
}
void CRendererTransform::setRetainAllSpots(bool on) {
    option([&](CParameters& p) {
        if (p.halftone) fail(KPL_ERR_UNDEFINED, 591);
        p.retainAllSpots = on;
    });
}
void CRendererTransform::setMergedSpots(const CKPLVector<KPLSysString>& names) {
    option([&](CParameters& p) {
        if (p.halftone) fail(KPL_ERR_UNDEFINED, 602);
        p.mergedSpots = names;
    });
}
void CRendererTransform::setMergeAllSpots(bool on) {
    option([&](CParameters& p) {
        if (p.halftone) fail(KPL_ERR_UNDEFINED, 612);
        p.mergeAllSpots = on;
    });
}
void CRendererTransform::setDroppedSpots(const CKPLVector<KPLSysString>& names) {
    option([&](CParameters& p) {
        if (p.halftone) fail(KPL_ERR_UNDEFINED, 623);
        p.droppedSpots = names;
    });
}
void CRendererTransform::setColorManagementOptions(bool first, bool second) {
    option([&](CParameters& p) { p.colorManagementOptions = {first, second}; });
}
void CRendererTransform::setRenderAlpha(bool on) {
    option([&](CParameters& p) {
        // Turning alpha off is accepted at any time, as halftoning wants it off anyway.
        if (p.halftone && on) fail(KPL_ERR_UNDEFINED, 645);
        p.renderAlpha = on;
    });
}
void CRendererTransform::setUseThreadPool(bool on) {
    option([&](CParameters& p) { p.useThreadPool = on; });
}
void CRendererTransform::setItemPerNode(bool on) {
    option([&](CParameters& p) { p.itemPerNode = on; });
}
void CRendererTransform::setKeepAreasOpen(bool on) {
    option([&](CParameters& p) { p.keepAreasOpen = on; });
}
void CRendererTransform::setItemMergeFactor(float factor) {
    option([&](CParameters& p) { p.itemMergeFactor = factor; });
}
void CRendererTransform::setMaxWorkItemPixels(uint64_t pixels) {
    option([&](CParameters& p) { p.maxWorkItemPixels = pixels; });
}
void CRendererTransform::setCompressResults(bool on) {
    option([&](CParameters& p) { p.compressResults = on; });
}
void CRendererTransform::setCompressMinPixels(uint32_t pixels) {
    option([&](CParameters& p) { p.compressMinPixels = pixels; });
}
void CRendererTransform::setRenderFlaggedNodes(bool on) {
    option([&](CParameters& p) { p.renderFlaggedNodes = on; });
}
void CRendererTransform::setRenderCallback(RenderCallback callback, void* context) {
    // The callback is asked last in shouldRenderNode, and just for nodes that no other rule has
    // chosen, so it can add nodes to the rendering but not keep one out. The context is handed to
    // it as it stands and has to stay valid while passes run.
    option([&](CParameters& p) {
        p.renderCallback = callback;
        p.renderCallbackContext = context;
    });
}
void CRendererTransform::setRenderTransparency(bool on) {
    option([&](CParameters& p) { p.renderTransparency = on; });
}
void CRendererTransform::setBlendSpaceCheck(bool on) {
    option([&](CParameters& p) { p.blendSpaceCheck = on; });
}
void CRendererTransform::setRenderBlendModes(bool on) {
    option([&](CParameters& p) { p.renderBlendModes = on; });
}
void CRendererTransform::setRenderComplexGroups(bool on) {
    option([&](CParameters& p) { p.renderComplexGroups = on; });
}
void CRendererTransform::setRenderMaskedImages(bool on) {
    option([&](CParameters& p) { p.renderMaskedImages = on; });
}
void CRendererTransform::setRenderOpacityMasks(bool on) {
    option([&](CParameters& p) { p.renderOpacityMasks = on; });
}
void CRendererTransform::setRenderBrushType(uint32_t type, bool on) {
    option([&](CParameters& p) {
        if (type >= kBrushTypeCount) fail(KPL_ERR_BAD_ARGUMENTS, 793);
        p.renderBrushTypes[type] = on;
    });
}
void CRendererTransform::setIgnoreBrushType(uint32_t type, bool on) {
    option([&](CParameters& p) {
        // If a brush type is set both here and in setRenderBrushType, rendering wins, because
        // shouldRenderBrush tests that table first.
        if (type >= kBrushTypeCount) fail(KPL_ERR_BAD_ARGUMENTS, 806);
        p.ignoreBrushTypes[type] = on;
    });
}
void CRendererTransform::setRenderUnconvertibleRadialShadings(bool on) {
    option([&](CParameters& p) { p.renderUnconvertibleRadialShadings = on; });
}
void CRendererTransform::setRenderUnconvertibleTilingPatterns(bool on) {
    option([&](CParameters& p) { p.renderUnconvertibleTilingPatterns = on; });
}
void CRendererTransform::setMaxVisualBrushTileSize(double size) {
    option([&](CParameters& p) {
        // NaN is refused like a negative size.
        if (!(size >= 0)) fail(KPL_ERR_UNDEFINED, 844);
        // A size of 0 turns the tile size test in shouldRenderBrush off.
        p.maxVisualBrushTileSize = size;
    });
}
void CRendererTransform::setRenderRadialFocusOutside(bool on) {
    option([&](CParameters& p) { p.renderRadialFocusOutside = on; });
}
void CRendererTransform::setRenderStyleSimulations(bool on) {
    option([&](CParameters& p) { p.renderStyleSimulations = on; });
}
void CRendererTransform::setRenderUnembeddableFonts(bool on) {
    option([&](CParameters& p) { p.renderUnembeddableFonts = on; });
}
void CRendererTransform::setRenderUnsubsettableFonts(bool on) {
    option([&](CParameters& p) { p.renderUnsubsettableFonts = on; });
}
void CRendererTransform::setRenderRestrictedFonts(bool on) {
    option([&](CParameters& p) { p.renderRestrictedFonts = on; });
}
void CRendererTransform::setRenderType3Fonts(bool on) {
    option([&](CParameters& p) { p.renderType3Fonts = on; });
}
void CRendererTransform::setTrueTypeNotDef(bool on) {
    option([&](CParameters& p) { p.trueTypeNotDef = on; });
}

// --- The other transform operations -------------------------------------------------

void CRendererTransform::transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                                             const CTransformState&) {
    // Colour spaces, colours, images and brushes are handed back as they came, after a look at the
    // abort flag. The work of this transform happens on nodes.
    poll(926);
    out = space;
}
void CRendererTransform::transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                        const CTransformState&) {
    poll(920);
    out = color;
}
void CRendererTransform::transformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                        const CTransformState&) {
    poll(914);
    out = image;
}
void CRendererTransform::transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t,
                                        const CTransformState&) {
    poll(908);
    out = brush;
}

void CRendererTransform::flushCaches() {
    // Checked before anything is cleared, so a transform without its form unpacker throws with its
    // caches as they were.
    if (!m_formUnpacker) fail(KPL_ERR_UNDEFINED, 1154);
    formCache.clear();
    renderedImageCache.clear();
    nodeCache.clear();
    unpackedFormCache.clear();
    m_formUnpacker->flushCaches();
}

// --- The transform call -------------------------------------------------------------

void CRendererTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& nodeIn, bool* changed, bool,
                                   const CTransformState& callerState) {
    poll(934);
    if (changed) *changed = false;
    // From here until the end the caller's out holds the node that came in, so a later throw
    // leaves it there. The tree itself can already have changed by then: the walk sets bits on
    // nodes and may unpack forms in place.
    out = nodeIn;
    if (!nodeIn) fail(KPL_ERR_BAD_ARGUMENTS, 941);
    if (!m_root) fail(KPL_ERR_UNDEFINED, 945);
    shared_ptr<IDOMNode> node = nodeIn;

    CTransformState state = callerState;
    CRenderExtraInfo info;
    // The states passed down the walk carry the address of this local object, and
    // getRenderExtraInfo reads it back. It is valid during this call alone, so a state must not be
    // kept beyond it.
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    // Without a clip from the caller, the node's own bounds, taken through the caller's transform,
    // become the area to look at.
    if (!state.hasClip) {
        RectTmpl<double> r = node->getBounds(true, true);
        state.transform.transformRect(r);
        state.clipRect = r;
        state.hasClip = true;
    }

    CParameters params = copyParameters();
    // These changes touch the local copy and not the stored options. Halftoning needs whole
    // pixels, so it switches vector fragments off; vector fragments in turn need areas to be
    // closed in paint order, so they switch keepAreasOpen off.
    if (params.halftone)
        params.vectorFragments = false;
    else if (params.vectorFragments)
        params.keepAreasOpen = false;
    // If the page group blends in a space that is not equivalent to the target space, blending
    // there would give other colours, so transparency is rendered for this call even though the
    // option is off.
    if (params.blendSpaceCheck && !params.renderTransparency) {
        shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(shared_ptr<IDOMNode>(node));
        shared_ptr<IDOMTransparencyGroup> group = page ? page->getPageGroup() : nullptr;
        shared_ptr<IDOMColorSpace> blend = group ? group->getColorSpace() : nullptr;
        if (blend && !params.colorSpace->isEquivalent(blend, 1, 0)) params.renderTransparency = true;
    }
    // The copy may now differ from the stored options, and its hash goes into cache keys, so it
    // has to be worked out again.
    params.computeHash();

    // Page units are 1/96 inch. At 300 dpi the factor is 3.125, so a clip 96 units wide becomes
    // 300 pixels. All six matrix entries are multiplied, which scales after the caller's transform
    // and so moves its offset into pixels too.
    const double s = double(params.resolution) / 96.0;
    for (int i = 0; i < 6; ++i) state.transform[i] *= s;
    // A negative size means there is no area. It is left as it is, and buildRenderList then
    // returns without making items.
    if (state.clipRect.width >= 0 && state.clipRect.height >= 0)
        state.clipRect = RectTmpl<double>(state.clipRect.x * s, state.clipRect.y * s, state.clipRect.width * s,
                                          state.clipRect.height * s);

    CRenderList list;
    bool hadTransparency = false;
    buildRenderList(params, node, list, state, hadTransparency);
    // With no items the node goes back without a render pass and changed stays false.
    if (!list.empty()) {
        renderList(params, node, list, state);
        if (changed) *changed = true;
    }
    // The pass rebuilds the node (or an item's result replaces it): hand out what stands now.
    if (hadTransparency && node) node->setProperty("HadTransparency", PValue(true));
    if (m_progressTick) m_progressTick->tick();
    out = node;
}

// --- The render list ----------------------------------------------------------------

CDeviceRect CRendererTransform::alignRenderRect(const CParameters& params, const CDeviceRect& rect) const {
    // Widens a rectangle outward to whole cells of the threshold array, so that the pattern starts
    // at its first column and row in each item and joins up between neighbours. With cells 16
    // wide, edges -5 and 20 become -16 and 32, a width of 48. Without a threshold array the
    // rectangle is returned as it came.
    if (!params.halftone || !params.useThresholdArray) return rect;
    const int64_t w = params.thresholdWidth, h = params.thresholdHeight;
    if (w == 0 || h == 0) fail(KPL_ERR_UNDEFINED, 5384);
    if (rect.isEmpty()) return rect;
    int64_t x0 = floorDiv(rect.x, w) * w, y0 = floorDiv(rect.y, h) * h;
    int64_t x1 = ceilDiv(rect.right(), w) * w, y1 = ceilDiv(rect.bottom(), h) * h;
    const char* text = "Aligned render rectangle does not fit 32-bit device coordinates";
    // Tested again because rounding outward can push an edge past 32 bits even though the given
    // rectangle did fit.
    return CDeviceRect(deviceCoordinate(double(x0), text, __LINE__), deviceCoordinate(double(y0), text, __LINE__),
                       deviceCoordinate(double(x1 - x0), text, __LINE__),
                       deviceCoordinate(double(y1 - y0), text, __LINE__));
}

void CRendererTransform::buildRenderList(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                         CRenderList& renderList, const CTransformState& state,
                                         bool& hadTransparency) {
    if (m_progressMonitor) poll(1396);
    const RectTmpl<double>& clip = state.clipRect;
    if (clip.width < 0 || clip.height < 0) return;
    // Documents choose the page size: a rectangle beyond 32 bits is refused before anything is made.
    const char* text = "Render rectangle does not fit 32-bit device coordinates";
    // Rounded outward so that pixels touched in part are included: a clip from 10.2 to 20.1
    // becomes 10 to 21.
    const double fx0 = std::floor(clip.x), fy0 = std::floor(clip.y);
    const double fx1 = std::ceil(clip.x + clip.width), fy1 = std::ceil(clip.y + clip.height);
    int32_t x0 = deviceCoordinate(fx0, text, __LINE__), y0 = deviceCoordinate(fy0, text, __LINE__);
    int32_t x1 = deviceCoordinate(fx1, text, __LINE__), y1 = deviceCoordinate(fy1, text, __LINE__);
    // The difference is taken in 64 bits, as two valid edges can lie further apart than a signed
    // 32-bit width can express.
    int32_t w = deviceCoordinate(double(int64_t(x1) - x0), text, __LINE__);
    int32_t h = deviceCoordinate(double(int64_t(y1) - y0), text, __LINE__);
    CDeviceRect renderRect = alignRenderRect(params, CDeviceRect(x0, y0, w, h));

    CRenderTileGrid grid(renderRect, int32_t(std::min<uint32_t>(params.resolution, INT32_MAX)), renderList);
    uint32_t sequence = 0;
    // collectNode takes its node by reference and may point it at an unpacked form, so it gets a
    // local pointer to change.
    shared_ptr<IDOMNode> walked = node;
    collectNode(params, walked, grid, false, state, sequence, true, hadTransparency);
    // Closes the areas still open in the whole grid and so moves them into renderList. The merging
    // and the colorants below work on that list and would miss items left in the grid.
    grid.flushTiles(0, 0, grid.getColumns() - 1, grid.getRows() - 1);

    // Compares the summed area of the items with the page area times the factor. For a page of
    // 1000 by 1000 pixels and a factor of 2 the threshold is 2000000; three items of 800000 pixels
    // add up to 2400000, so overlapping ones are merged. A factor of 0 skips this.
    if (params.itemMergeFactor > 0) {
        // In double: the factor comes from the caller and may be huge or infinite,
        // and the areas of many page-sized items would wrap 64 bits.
        const double threshold =
            double(params.itemMergeFactor) * double(uint64_t(renderRect.width) * uint64_t(renderRect.height));
        double sum = 0;
        for (uint32_t i = 0; i < renderList.size(); ++i) sum += double(renderList[i]->bounds.area());
        if (sum > threshold) mergeOverlappingItems(renderList);
    }

    // One list of colorants is worked out for the whole node and shared by its items, so a spot
    // ink is merged with the same definition wherever it appears. classifyInks looks its inks up
    // there and throws for one that is missing.
    if (!params.mergedSpots.empty() || params.mergeAllSpots) {
        auto colorants = std::make_shared<const CColorantList>(
            inksToColorants(m_factory, findInks(m_factory, node), params.colorSpace));
        for (uint32_t i = 0; i < renderList.size(); ++i) renderList[i]->colorants = colorants;
    }
}

// --- Rendering decisions ------------------------------------------------------------

CRenderExtraInfo& CRendererTransform::getRenderExtraInfo(const CTransformState& state) {
    // The user value of a state is the address of a CRenderExtraInfo in a stack frame further up:
    // in the transform call, in needsRendering or in collectNode. States derived through enterNode
    // and enterBrush are expected to pass it on.
    auto* info = reinterpret_cast<CRenderExtraInfo*>(uintptr_t(state.userValue));
    if (!info) failText(KPL_ERR_GENERAL, __LINE__, "Internal Error: Null extra info found in transform state");
    return *info;
}

void CRendererTransform::markRendered(const shared_ptr<IDOMNode>& node) {
    // Marks the node as the root of something rendered. Extraction uses the bit to stop counting
    // below it, and grafting to replace the node by a result.
    setNodeBit(node, kRenderedBit, true, kRendererPlace, __LINE__);
}

CDeviceRect CRendererTransform::getDeviceBounds(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                                const CTransformState& state) const {
    poll(__LINE__);
    RectTmpl<double> r = node->getBounds(true, true);
    // A negative width or height stands for no bounds at all. It gives an empty rectangle, tested
    // both before and after the transform.
    if (r.width < 0 || r.height < 0) return CDeviceRect();
    state.transform.transformRect(r);
    if (r.width < 0 || r.height < 0) return CDeviceRect();
    const char* text = "Device rectangle of a node does not fit 32-bit device coordinates";
    const double fx = std::floor(r.x), fy = std::floor(r.y);
    // The size is measured from the rounded left and top edge: x 10.6 with width 3.1 gives 10 and
    // ceil(13.7) - 10 = 4 pixels, where rounding the width by itself could miss the last column.
    const double fw = std::ceil(r.x + r.width) - fx, fh = std::ceil(r.y + r.height) - fy;
    CDeviceRect d(deviceCoordinate(fx, text, __LINE__), deviceCoordinate(fy, text, __LINE__),
                  deviceCoordinate(fw, text, __LINE__), deviceCoordinate(fh, text, __LINE__));
    // A mark is never thinner than one point.
    const uint32_t minimum = (params.resolution + 71) / 72;
    if (uint32_t(d.width) < minimum) d.width = int32_t(minimum);
    if (uint32_t(d.height) < minimum) d.height = int32_t(minimum);
    return alignRenderRect(params, d);
}

bool CRendererTransform::probe(const CParameters& params, const shared_ptr<IDOMNode>& node, CRenderTileGrid& grid,
                               bool inTransparency, const CTransformState& state) {
    if (!node) return false;
    // The walk runs with build off and throwaway counters, so asking about a brush's content
    // neither adds marks nor shifts the page's sequence numbers, and transparency found there is
    // not reported as the page's.
    uint32_t scratchSequence = 0;
    bool scratch = false;
    shared_ptr<IDOMNode> n = node;
    return collectNode(params, n, grid, inTransparency, state, scratchSequence, false, scratch);
}

void CRendererTransform::shouldRenderBrush(const CParameters& params, const shared_ptr<IDOMBrush>& brush,
                                           CRenderTileGrid& grid, const CTransformState& nodeState, int32_t usage,
                                           bool& render, bool& needsBackdrop, bool& hasTransparency) {
    poll(__LINE__);
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The three flags arrive with what the caller has found so far and are raised here but not
    // lowered. That lets one set of flags run through the fill, stroke and mask of a node in turn.
    CDepthGuard depth(t_depth);
    // In a knockout group even a fully transparent mark removes what lies beneath it, so an
    // opacity of 0 counts as transparency there. Elsewhere such a mark draws nothing and is passed
    // over.
    const bool knockout = getRenderExtraInfo(nodeState).inKnockoutGroup;
    const int32_t type = brush->getBrushType();
    // A type chosen for rendering wins over the same type being ignored. An ignored type ends the
    // examination at once, unless rendering is already decided; in that case the brush is still
    // searched for transparency, which the backdrop depends on.
    if (type >= 0 && type < int32_t(kBrushTypeCount) && params.renderBrushTypes[size_t(type)])
        render = true;
    else if (!render && type >= 0 && type < int32_t(kBrushTypeCount) && params.ignoreBrushTypes[size_t(type)])
        return;
    // With both answers known there is nothing left to find out, so the costlier looks at images
    // and contents are spared.
    if (render && hasTransparency) {
        needsBackdrop = true;
        return;
    }
    const float opacity = brush->getOpacity();
    if ((opacity > 0 && opacity < 1) || (opacity == 0 && knockout)) {
        hasTransparency = needsBackdrop = true;
        // If transparency need not be rendered, the examination goes on, as the brush type below
        // may give another reason.
        if (params.renderTransparency) {
            render = true;
            return;
        }
    }
    // Wrapped in a lambda so that the state for the brush's content is built just when a probe
    // needs it.
    auto contentState = [&] { return CTransformState::enterBrush(nodeState, brush, usage); };
    switch (type) {
        case eDOMSolidColorBrush: {
            shared_ptr<IDOMColor> c = objectCast<IDOMSolidColorBrush>(shared_ptr<IDOMBrush>(brush))->getColor();
            const float a = c ? c->getAlpha() : 1.0f;
            if ((a > 0 && a < 1) || (a == 0 && knockout)) {
                hasTransparency = true;
                render |= params.renderTransparency;
            }
            break;
        }
        case eDOMLinearGradientBrush:
        case eDOMRadialGradientBrush: {
            // The gradient is searched for transparent colours only while the answer is still
            // open.
            if (!hasTransparency && checkBrushForTransparency(m_factory, brush, knockout)) {
                hasTransparency = needsBackdrop = true;
                render |= params.renderTransparency;
            }
            if (type == eDOMRadialGradientBrush) {
                needsBackdrop = true;
                if (!render && params.renderRadialFocusOutside) {
                    auto radial = objectCast<IDOMRadialGradientBrush>(shared_ptr<IDOMBrush>(brush));
                    const double rx = radial->getRadiusX(), ry = radial->getRadiusY();
                    // Measures the focus in units of the two radii. With centre (0, 0), radii 10
                    // and 5 and a focus at (6, 4.5), 0.6 and 0.9 give 0.36 + 0.81 = 1.17, which is
                    // outside although either offset alone is within its radius. A zero radius is
                    // left out, as it would divide by zero.
                    if (rx != 0 && ry != 0) {
                        const float dx = float(radial->getGradientOrigin().x - radial->getCenter().x);
                        const float dy = float(radial->getGradientOrigin().y - radial->getCenter().y);
                        const float ex = float(dx / rx), ey = float(dy / ry);
                        if (ex * ex + ey * ey > 1) render = true;
                    }
                }
            }
            break;
        }
        case eDOMMaskedBrush:
        case eDOMImageBrush: {
            auto imageBrush = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(brush));
            if (type == eDOMMaskedBrush) {
                needsBackdrop = true;
                auto masked = objectCast<IDOMMaskedBrush>(shared_ptr<IDOMBrush>(brush));
                shared_ptr<IDOMImage> mask = masked->getImage();
                shared_ptr<IImageFrame> frame = mask ? mask->getImageFrame(m_factory) : nullptr;
                // A mask of one bit either shows or hides a pixel, while a deeper one has levels
                // in between and so is transparency.
                if (frame && frame->getBPC() > 1) {
                    hasTransparency = true;
                    if (!render) render = params.renderTransparency;
                }
                // The brush painted through the mask can give reasons of its own, so it is
                // examined with the same flags.
                if (!render && masked->getSubBrush())
                    shouldRenderBrush(params, masked->getSubBrush(), grid, nodeState, usage, render, needsBackdrop,
                                      hasTransparency);
                // The mask itself is examined like an image brush's image below.
            }
            if (render && hasTransparency && needsBackdrop) break;
            shared_ptr<IDOMImage> image = imageBrush ? imageBrush->getImage() : nullptr;
            shared_ptr<IImageFrame> frame = image ? image->getImageFrame(m_factory) : nullptr;
            if (!frame) break;
            // A mask channel cuts shapes out of the image: it needs the backdrop but has its own
            // option for rendering. An alpha channel is real transparency and follows that option
            // instead.
            const int32_t extra = frame->getExtraChannelType();
            if (extra == eImageExtraChannelMask || extra == eImageExtraChannelInvertedMask) {
                needsBackdrop = true;
                render |= params.renderMaskedImages;
            } else if (extra == eImageExtraChannelAlpha || extra == eImageExtraChannelPremultipliedAlpha) {
                needsBackdrop = hasTransparency = true;
                render |= params.renderTransparency;
            }
            break;
        }
        case eDOMVisualBrush: {
            auto visual = objectCast<IDOMVisualBrush>(shared_ptr<IDOMBrush>(brush));
            if (!render) {
                const RectTmpl<double>& r = visual->getViewport();
                // A tile too wide or too high is rendered without looking inside. Otherwise the
                // content decides: probe walks it and answers true if a node within would have to
                // be rendered.
                if (params.maxVisualBrushTileSize > 0 &&
                    (r.width > params.maxVisualBrushTileSize || r.height > params.maxVisualBrushTileSize))
                    render = true;
                else
                    render = probe(params, visual->getVisual(), grid, hasTransparency, contentState());
            }
            if (!hasTransparency) hasTransparency = checkBrushForTransparency(m_factory, brush, knockout);
            needsBackdrop = true;
            break;
        }
        case eDOMSoftMaskBrush: {
            // A soft mask is transparency by its nature, so its group is probed as content that
            // already lies in transparency.
            hasTransparency = true;
            auto mask = objectCast<IDOMSoftMaskBrush>(shared_ptr<IDOMBrush>(brush));
            if (!render && mask->getGroup()) render = probe(params, mask->getGroup(), grid, true, contentState());
            needsBackdrop = true;
            break;
        }
        case eDOMTilingPatternBrush: {
            auto tiling = objectCast<IDOMTilingPatternBrush>(shared_ptr<IDOMBrush>(brush));
            if (!render) {
                // A pattern that cannot be expressed as a visual brush is rendered when the option
                // asks for it; failing that, its content is probed like that of a visual brush.
                if (params.renderUnconvertibleTilingPatterns && !tiling->getEquivalentVisualBrush(m_factory))
                    render = true;
                else
                    render = probe(params, tiling->getVisual(), grid, hasTransparency, contentState());
            }
            if (!hasTransparency) hasTransparency = checkBrushForTransparency(m_factory, brush, knockout);
            needsBackdrop = true;
            break;
        }
        case eDOMShadingPatternType3Brush: {
            auto shading = objectCast<IDOMShadingPatternType3Brush>(shared_ptr<IDOMBrush>(brush));
            if (params.renderUnconvertibleRadialShadings && !shading->getEquivalentRadialGradientBrush(m_factory, 255))
                render = true;
            needsBackdrop = true;
            break;
        }
        // These types give no reason of their own. What the opacity and the type tables decided
        // above stands.
        case eDOMShadingPatternType1Brush:
        case eDOMShadingPatternType2Brush:
        case eDOMShadingPatternType4567Brush:
        case eDOMNullBrush:
            break;
        default:
            reportWarningMessage("TulnOrvo::CRendererTransform::shouldRenderBrush",
                                 "Unsupported brush type - assuming opaque...");
            break;
    }
    // Keeps the rule that transparency implies a backdrop, for the branches that set just one of
    // the two flags.
    if (hasTransparency) needsBackdrop = true;
}

bool CRendererTransform::shouldRenderNode(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                          CRenderTileGrid& grid, const CTransformState& parentState,
                                          bool& needsBackdrop, bool& hasTransparency) {
    poll(__LINE__);
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t kind = node->getNodeType();
    const bool requested = getNodeBit(*node, kRenderRequestBit);
    shared_ptr<IDOMGlyphs> glyphs =
        kind == eDOMGlyphsNode ? objectCast<IDOMGlyphs>(shared_ptr<IDOMNode>(node)) : nullptr;
    // Invisible text leaves no mark, so it is passed over before any flag is raised, unless a
    // request bit on the node asks for it.
    if (glyphs && glyphs->isInvisible() && !requested) return false;

    CTransformState nodeState = CTransformState::enterNode(parentState, node, true, true, true, true);
    const bool knockout = getRenderExtraInfo(nodeState).inKnockoutGroup;
    bool render = params.renderFlaggedNodes && requested;

    shared_ptr<IDOMBrush> fill, stroke, mask;
    float opacity = 1;
    int32_t blend = kDOMBlendModeNormal;
    shared_ptr<IDOMTransparencyGroup> group;
    switch (kind) {
        case eDOMPathNode: {
            auto path = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(node));
            fill = path->getFill();
            stroke = path->getStroke();
            mask = path->getOpacityMask();
            opacity = path->getOpacity();
            blend = path->getBlendMode();
            // Overprinting leaves the inks beneath in place, so the result depends on what was
            // painted before. The stroke is looked at only if the fill has not settled it.
            if (!needsBackdrop) {
                if (fill) needsBackdrop = path->getFillOverprint();
                if (!needsBackdrop && stroke) needsBackdrop = path->getStrokeOverprint();
            }
            break;
        }
        case eDOMGlyphsNode:
            fill = glyphs->getFill();
            mask = glyphs->getOpacityMask();
            // Requested text that is invisible is treated as fully transparent: outside a knockout
            // group it then counts as no transparency, inside one it does.
            opacity = glyphs->isInvisible() ? 0.0f : glyphs->getOpacity();
            blend = glyphs->getBlendMode();
            if (!needsBackdrop && fill) needsBackdrop = glyphs->getOverprint();
            break;
        case eDOMTransparencyGroupNode:
        case eDOMCanvasNode:
            group = objectCast<IDOMTransparencyGroup>(shared_ptr<IDOMNode>(node));
            mask = group->getSoftMask();
            opacity = group->getOpacity();
            blend = group->getBlendMode();
            break;
        case eDOMFormInstanceNode: {
            auto instance = objectCast<IDOMFormInstance>(shared_ptr<IDOMNode>(node));
            mask = instance->getSoftMask();
            opacity = instance->getOpacity();
            break;
        }
        default:
            break;
    }

    // Such a group holds a node beside its children, stroke paths or clipped content, which the
    // ordinary walk over children would not see. It is probed here, and the group is then rendered
    // as a whole or not at all.
    if (kind == eDOMCharPathGroupNode) {
        auto charPath = objectCast<IDOMCharPathGroup>(shared_ptr<IDOMNode>(node));
        shared_ptr<IDOMNode> held;
        switch (charPath->getCharPathType()) {
            case 0:
                held = charPath->getStrokePaths();
                if (!needsBackdrop && held) {
                    auto strokePath = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(held));
                    if (strokePath) needsBackdrop = strokePath->getStrokeOverprint();
                }
                break;
            case 1:
                held = charPath->getClippedContent();
                needsBackdrop = true;
                break;
            default:
                fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        if (held) {
            if (!hasTransparency) hasTransparency = checkNodeForTransparency(m_factory, held, knockout);
            if (!render) render = probe(params, held, grid, hasTransparency, nodeState);
        }
        if (!render) {
            // One child that has to be rendered takes the whole group with it, so the loop stops
            // there. The children are asked directly and not through probe, so their findings
            // about backdrop and transparency reach the group's flags.
            for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling()) {
                if (shouldRenderNode(params, child, grid, nodeState, needsBackdrop, hasTransparency)) {
                    render = true;
                    break;
                }
            }
        }
    }

    if (fill) shouldRenderBrush(params, fill, grid, nodeState, eBrushUsageFill, render, needsBackdrop, hasTransparency);
    if (stroke)
        shouldRenderBrush(params, stroke, grid, nodeState, eBrushUsageStroke, render, needsBackdrop, hasTransparency);
    if (mask) {
        // An opacity mask is transparency whatever it contains. Its brush is examined as well,
        // since it may call for rendering when both options are off.
        hasTransparency = true;
        render |= params.renderOpacityMasks || params.renderTransparency;
        shouldRenderBrush(params, mask, grid, nodeState, eBrushUsageOpacityMask, render, needsBackdrop,
                          hasTransparency);
    }
    if (blend != kDOMBlendModeNormal) {
        hasTransparency = true;
        if (!render && (params.renderBlendModes || params.renderTransparency)) render = true;
    }
    // Opacity 0 outside a knockout group draws nothing and is no reason to render. Values between
    // 0 and 1 count everywhere.
    if (opacity != 1 && (opacity != 0 || knockout)) {
        hasTransparency = true;
        render |= params.renderTransparency;
    }
    // The tests run from cheap to costly: a knockout group is rendered, so is an isolated one with
    // transparency found so far, and otherwise the blending space decides. An isolated group
    // without transparency still reaches the space test.
    if (!render && params.renderComplexGroups && kind == eDOMTransparencyGroupNode && group) {
        if (group->isKnockout()) {
            render = true;
        } else if (group->isIsolated() && hasTransparency) {
            render = true;
        } else if (shared_ptr<IDOMColorSpace> space = group->getColorSpace()) {
            // Device spaces blend as the colour manager's substitutes for them.
            shared_ptr<IDOMColorSpace> effective = IColorManager::create(m_factory)->getEffectiveColorSpace(space);
            if (!effective || effective->getColorSpaceType() != eDOMColorSpacesRGB) render = true;
        }
    }
    if (glyphs) {
        shared_ptr<IDOMFont> font = glyphs->getFont();
        // A Type 3 glyph is drawn by a small piece of page content rather than an outline, so it
        // is not assumed to be opaque.
        if (font && font->getFontType() == eDOMFontType3) {
            needsBackdrop = true;
            render |= params.renderType3Fonts;
        } else if (!render && font && font->getFontType() == eDOMFontOpenType &&
                   (params.renderUnsubsettableFonts || params.renderUnembeddableFonts ||
                    params.renderRestrictedFonts)) {
            auto openType = objectCast<IDOMFontOpenType>(shared_ptr<IDOMFont>(font));
            // A negative font index is read as face 0, and a font that is not OpenType after all
            // gives 0, which trips none of the tests below.
            const uint16_t fsType = openType ? openType->getFsType(uint32_t(std::max(glyphs->getFontIndex(), 0))) : 0;
            // The three tests are independent of each other. A value of 0x0104 trips the
            // unsubsettable test and the restricted one but not the unembeddable one, as its low
            // four bits are 4 and not 2. A value of 0x000C trips none, because 0x0008 lifts the
            // restriction.
            if (params.renderUnsubsettableFonts && (fsType & 0x0100)) render = true;
            if (params.renderUnembeddableFonts && ((fsType & 0x000F) == 2 || (fsType & 0x0200))) render = true;
            if (params.renderRestrictedFonts && (fsType & 0x0006) && !(fsType & 0x0008)) render = true;
        }
        if (params.renderStyleSimulations && glyphs->getStyleSimulations() != 0) render = true;
    }
    // A rendered node is not walked further, so transparency deeper down has to be found now;
    // otherwise the item would be rendered without the backdrop that content blends with.
    if (render && !hasTransparency && node->hasChildren())
        hasTransparency = checkNodeForTransparency(m_factory, node, knockout);
    needsBackdrop |= hasTransparency;
    // Asked last, so the callback sees just the nodes that the built-in rules would leave alone.
    if (!render && params.renderCallback) render = params.renderCallback(params.renderCallbackContext, node);
    return render;
}

bool CRendererTransform::collectNode(const CParameters& params, shared_ptr<IDOMNode>& node, CRenderTileGrid& grid,
                                     bool inTransparency, const CTransformState& state, uint32_t& sequence,
                                     bool build, bool& hadTransparency) {
    poll(__LINE__);
    CDepthGuard depth(t_depth);
    // Nodes are numbered in the order of the walk, parents before children, without entering
    // rendered nodes. copyItemNode counts again by the same rule to tell what is painted before or
    // after an item's marks, so a change to the counting here must be made there as well.
    const uint32_t mySequence = ++sequence;
    bool needsBackdrop = false;
    bool hasTransparency = inTransparency;
    const bool render = shouldRenderNode(params, node, grid, state, needsBackdrop, hasTransparency);

    auto addToGrid = [&](bool forceFlushTest) {
        markRendered(node);
        // Marks the way up to the root so that grafting can move branches without rendered parts
        // as a whole. The climb stops at the first ancestor already marked, as those above it were
        // marked along with it.
        for (shared_ptr<IDOMNode> up = node->getParent(); up; up = up->getParent()) {
            if (getNodeBit(*up, kContainsRenderedBit)) break;
            setNodeBit(up, kContainsRenderedBit, true, kRendererPlace, __LINE__);
        }
        CDeviceRect bounds = getDeviceBounds(params, node, state);
        // Either the node becomes an item of its own, or the grid may join it with neighbouring
        // marks.
        if (params.itemPerNode)
            grid.addNodeAsItem(node, bounds, needsBackdrop, mySequence);
        else
            grid.addNode(node, bounds, needsBackdrop, mySequence);
        if (forceFlushTest && boolProperty(*node, "ForceRendererFlush")) grid.flushRect(bounds);
    };

    if (render) {
        // The whole node becomes a mark and its children are not visited. On a probe the answer
        // alone counts and nothing is added.
        if (build) addToGrid(true);
        if (hasTransparency) hadTransparency = true;
        return true;
    }
    // Probes never add marks: their grid stays untouched and overlaps nothing.
    if (hasTransparency && !grid.isUntouched() && grid.overlaps(getDeviceBounds(params, node, state))) {
        if (build) addToGrid(false);
        hadTransparency = true;
        return true;
    }

    CDeviceRect flushAfter;
    if (node->getNodeType() == eDOMFormInstanceNode) {
        int outcome = 0;
        const bool answer = collectFormInstance(params, node, grid, hasTransparency, state, build, hadTransparency,
                                                outcome, flushAfter);
        // A finished answer ends here. With outcome 0 the walk goes on below, and node may by now
        // be the group that replaced the form instance.
        if (outcome != 0) return answer;
    }

    bool result = false;
    if (node->hasChildren()) {
        // Areas are closed before and after an annotation, so that its marks do not share an item
        // with page content around it and the result can be put back inside it.
        const bool annotation = build && hasProperty(*node, "Annotation");
        if (annotation) grid.flushRect(getDeviceBounds(params, node, state));
        CTransformState childState = CTransformState::enterNode(state, node, true, true, true, true);
        // The children get their own extra info, living in this stack frame. The knockout flag is
        // handed down through ordinary groups, while a transparency group sets it afresh: a plain
        // group inside a knockout group turns it off for its content.
        CRenderExtraInfo childInfo;
        childInfo.inKnockoutGroup = getRenderExtraInfo(childState).inKnockoutGroup;
        if (node->getNodeType() == eDOMTransparencyGroupNode)
            childInfo.inKnockoutGroup = objectCast<IDOMTransparencyGroup>(shared_ptr<IDOMNode>(node))->isKnockout();
        childState.userValue = uint64_t(reinterpret_cast<uintptr_t>(&childInfo));
        for (shared_ptr<IDOMNode> child = node->getFirstChild(); child;) {
            // Fetched before the call, because the walk may replace child in the tree by an
            // unpacked form.
            shared_ptr<IDOMNode> next = child->getNextSibling();
            result |= collectNode(params, child, grid, hasTransparency, childState, sequence, build, hadTransparency);
            child = next;
        }
        if (annotation) grid.flushRect(getDeviceBounds(params, node, state));
    } else if (build && !params.keepAreasOpen) {
        // This leaf stays as it is and is painted above the areas gathered so far. Closing them
        // where it lies makes later marks start a new item above the leaf, which keeps the paint
        // order. With keepAreasOpen set this is skipped.
        grid.flushRect(getDeviceBounds(params, node, state));
    }
    if (!flushAfter.isEmpty()) grid.flushRect(flushAfter);
    return result;
}

// outcome: 0 walk on with node (perhaps replaced by the unpacked group), 1 return the answer.
bool CRendererTransform::collectFormInstance(const CParameters& params, shared_ptr<IDOMNode>& node,
                                             CRenderTileGrid& grid, bool hasTransparency,
                                             const CTransformState& state, bool build, bool& hadTransparency,
                                             int& outcome, CDeviceRect& flushAfter) {
    auto instance = objectCast<IDOMFormInstance>(shared_ptr<IDOMNode>(node));
    shared_ptr<IDOMForm> form = instance ? instance->getForm() : nullptr;
    // An instance without a form has nothing to draw, so the walk ends here with the answer no.
    if (!form) {
        outcome = 1;
        return false;
    }
    CTransformState formState = CTransformState::enterNode(state, node, true, true, true, true);
    uint32_t probeSequence = 0;
    shared_ptr<IDOMNode> formNode = form;
    // Probes the shared form in the place of this instance, with a counter of its own so the
    // page's numbering does not move. If nothing in it must be rendered, outcome stays 0 and the
    // instance is kept and treated as a plain leaf.
    const bool r = collectNode(params, formNode, grid, hasTransparency, formState, probeSequence, false,
                               hadTransparency);
    if (!r) return false;
    // A probe wants no more than the answer; the tree is changed while building only.
    if (!build) {
        outcome = 1;
        return true;
    }
    bool changed = false;
    shared_ptr<IDOMNode> unpacked;
    // The instance alone: nested forms are decided by the walk that follows.
    m_formUnpacker->transform(unpacked, node, &changed, false, identityState());
    if (!unpacked || unpacked->getNodeType() == eDOMFormInstanceNode) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMNode> parent = node->getParent();
    if (!parent) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The form is shared by its instances, so marks cannot be set inside it. This one use is
    // replaced by an unpacked copy, and node is redirected to it so that the caller goes on with
    // the group.
    parent->replaceChild(node, unpacked);
    node = unpacked;
    // The mark by which repackUnpackedForms finds these groups again after the pass.
    if (params.cacheUnpackedForms) unpacked->setProperty("RendererTransformUnpackedForm", PValue(true));
    if (params.vectorFragments && params.pixelAlignForms && unpacked->getNodeType() == eDOMGroupNode) {
        auto g = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(unpacked));
        CTransformMatrix<double> m = g->getTransform();
        const CTransformMatrix<double>& S = state.transform;
        // Moves the group's origin to a whole device pixel by rounding it there and solving back
        // through the page transform. With a plain scale of 3.125 an origin of 10 lands at 31.25,
        // is rounded to 31 and becomes 9.92. A singular transform cannot be solved, and the group
        // then stays where it is.
        const double X = m.dx * S.xx + m.dy * S.yx + S.dx, Y = m.dx * S.xy + m.dy * S.yy + S.dy;
        const double Xr = std::round(X), Yr = std::round(Y);
        const double det = S.xx * S.yy - S.xy * S.yx;
        if (det != 0) {
            m.dx = (S.yy * (Xr - S.dx) - S.yx * (Yr - S.dy)) / det;
            m.dy = (S.xx * (Yr - S.dy) - S.xy * (Xr - S.dx)) / det;
            g->setTransform(m);
        }
    }
    // Closes the area before the form's content is walked; through flushAfter the caller closes
    // the same area again afterwards.
    if (boolProperty(*form, "ForceRendererFlushAroundForm")) {
        flushAfter = getDeviceBounds(params, unpacked, state);
        grid.flushRect(flushAfter);
    }
    return false;
}

bool CRendererTransform::needsRendering(const shared_ptr<IDOMNode>& node) {
    // Answers whether a transform call would find something to render, by one walk with build off.
    // It adopts the same blending space check, and it leaves no marks, though it may set the
    // HadTransparency property on the node.
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CParameters params = copyParameters();
    if (params.blendSpaceCheck && !params.renderTransparency) {
        shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(shared_ptr<IDOMNode>(node));
        shared_ptr<IDOMTransparencyGroup> group = page ? page->getPageGroup() : nullptr;
        shared_ptr<IDOMColorSpace> blend = group ? group->getColorSpace() : nullptr;
        if (blend && !params.colorSpace->isEquivalent(blend, 1, 0)) params.renderTransparency = true;
    }
    CRenderList list;
    // collectNode needs a grid to call with. One pixel is enough, as nothing is added to it and
    // its area is not used.
    CRenderTileGrid grid(CDeviceRect(0, 0, 1, 1), int32_t(std::min<uint32_t>(params.resolution, INT32_MAX)), list);
    CTransformState state = identityState();
    CRenderExtraInfo info;
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    uint32_t sequence = 0;
    bool hadTransparency = false;
    shared_ptr<IDOMNode> walked = node;
    const bool result = collectNode(params, walked, grid, false, state, sequence, false, hadTransparency);
    if (hadTransparency) node->setProperty("HadTransparency", PValue(true));
    return result;
}

// --- Forms after the pass -----------------------------------------------------------

void CRendererTransform::repackUnpackedForms(shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Children come first, so forms nested in this group are instances again before the group
    // itself is hashed. The next sibling is read before the call, which may take child out of the
    // tree.
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child;) {
        shared_ptr<IDOMNode> next = child->getNextSibling();
        repackUnpackedForms(child);
        child = next;
    }
    if (node->getNodeType() != eDOMGroupNode || !boolProperty(*node, "RendererTransformUnpackedForm")) return;
    shared_ptr<IDOMNode> parent = node->getParent();
    // Removed before the group is hashed and stored, so the output does not carry the mark and a
    // later pass does not take the group for a newly unpacked one.
    node->removeProperty("RendererTransformUnpackedForm");
    // A group that lost its content to the rendering is dropped rather than turned into an empty
    // form.
    if (!node->hasChildren()) {
        if (parent) parent->extractChild(node);
        return;
    }
    uint64_t hash = 0;
    // Content that cannot be hashed cannot be shared either; the group then simply stays in the
    // tree unpacked.
    try {
        if (!hashDOMNode(node, false, true, &hash)) return;
    } catch (const IKPLError&) {
        return;
    }
    // Keeps the place among the siblings while the group moves into the form. It is needed on a
    // cache hit as well, when the group is dropped and an instance of the stored form takes its
    // place.
    shared_ptr<IDOMNode> placeholder = IDOMGroup::create(m_factory, CTransformMatrix<double>(), nullptr);
    if (parent) parent->replaceChild(node, placeholder);
    shared_ptr<IDOMForm> form;
    {
        // Lookup and insertion happen under one lock, so two threads cannot both miss and store
        // separate forms for the same content.
        CKPLLock lock(m_formLock);
        if (!unpackedFormCache.find(hash, form)) {
            RectTmpl<double> b = node->getBounds(true, true);
            // One unit of margin on each side: bounds of 50 by 20 at (10, 10) become 52 by 22 at
            // (9, 9).
            b = RectTmpl<double>(b.x - 1, b.y - 1, b.width + 2, b.height + 2);
            form = IDOMForm::create(m_factory, CTransformMatrix<double>(), b, nullptr);
            form->setProperty("CacheRetain", PValue(true));
            form->appendChild(node);
            unpackedFormCache.insert(hash, form, 1);
        }
    }
    shared_ptr<IDOMNode> instance = IDOMFormInstance::create(m_factory, form, CTransformMatrix<double>());
    // A node without a parent has no slot to fill, so the caller's own pointer is redirected to
    // the instance.
    if (parent)
        parent->replaceChild(placeholder, instance);
    else
        node = instance;
}

// --- Content extraction -------------------------------------------------------------

shared_ptr<IDOMNode> CRendererTransform::extractItemContent(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                                           const shared_ptr<CRenderListItem>& item,
                                                           const CTransformState& state) {
    if (!node || !item) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // If the node is itself a mark of the item, the whole subtree is wanted and no choice has to
    // be made.
    if (item->holds(node.get())) {
        shared_ptr<IDOMNode> copy = node->cloneDeep(m_factory);
        setNodeBit(copy, kMemberBit, true, kRendererPlace, __LINE__);
        return copy;
    }
    // The copy starts without children; copyItemNode then adds just what the item needs. The
    // source tree is read and not changed, as other items may be extracting from it on other
    // threads.
    shared_ptr<IDOMNode> root = cloneAs<IDOMNode>(node, m_factory);
    if (!root) fail(KPL_ERR_UNDEFINED, __LINE__);
    while (shared_ptr<IDOMNode> c = root->getFirstChild()) root->extractChild(c);
    shared_ptr<IDOMNode> current = root;
    // One flag per open level, telling whether its copy exists yet. The root's copy does, hence
    // the first true. The counter starts at 1 because collectNode gave the root that number.
    std::vector<bool> levels{true};
    uint32_t counter = 1;
    CTransformState childState = CTransformState::enterNode(state, node, true, false, false, false);
    // Content painted after the item's last mark cannot show in its result, so the loop ends once
    // the count has reached maxSequence.
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child && counter <= item->maxSequence;
         child = child->getNextSibling())
        copyItemNode(params, child, current, *item, childState, levels, counter, false);
    return root;
}

void CRendererTransform::copyItemNode(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                      shared_ptr<IDOMNode>& current, const CRenderListItem& item,
                                      const CTransformState& state, std::vector<bool>& levels, uint32_t& counter,
                                      bool inside) {
    poll(__LINE__);
    CDepthGuard depth(t_depth);
    // Counts like collectNode: nodes below a rendered one got no number there, so they are not
    // counted here.
    if (!inside && ++counter > item.maxSequence) return;
    const bool rendered = getNodeBit(*node, kRenderedBit);
    const bool member = rendered && item.holds(node.get());
    bool copy = member;
    // A leaf that is not a mark of the item is copied as backdrop if it touches the item's
    // rectangle. Containers are not judged by their bounds; their children are.
    if (!copy && !node->hasChildren()) {
        CDeviceRect b = getDeviceBounds(params, node, state);
        copy = !b.isEmpty() && !item.bounds.isEmpty() && b.intersects(item.bounds);
        // With alpha and no need for a backdrop, content beneath the first mark must stay out, or
        // it would be baked into the result. With minSequence 5, a leaf numbered 3 is left out and
        // one numbered 7 is copied.
        if (copy && params.renderAlpha && !item.needsBackdrop) copy = counter > item.minSequence;
    }
    if (copy) {
        // Copies of enclosing groups are made when the first node inside them is kept, so groups
        // without kept content do not appear. The loop counts the innermost levels still without a
        // copy: flags true, false, false give k = 2.
        size_t k = 0;
        for (size_t i = levels.size(); i-- > 0 && !levels[i];) {
            levels[i] = true;
            ++k;
        }
        if (k > 0) {
            shared_ptr<IDOMNode> ancestor = node->getParent();
            shared_ptr<IDOMNode> chainTop, parentCopy;
            // Builds the missing chain from the inside out. For k = 2 the parent is copied first,
            // then the grandparent's copy takes it in; the outer copy is hung under current, and
            // current moves to the parent's copy.
            for (size_t i = 0; i < k; ++i) {
                if (!ancestor) fail(KPL_ERR_UNDEFINED, __LINE__);
                shared_ptr<IDOMNode> c = cloneAs<IDOMNode>(ancestor, m_factory);
                if (!c) fail(KPL_ERR_UNDEFINED, __LINE__);
                while (shared_ptr<IDOMNode> g = c->getFirstChild()) c->extractChild(g);
                if (chainTop) c->appendChild(chainTop);
                if (!parentCopy) parentCopy = c;
                chainTop = c;
                ancestor = ancestor->getParent();
            }
            current->appendChild(chainTop);
            current = parentCopy;
        }
        shared_ptr<IDOMNode> deep = node->cloneDeep(m_factory);
        // Lets the renderer tell the item's own marks from content copied as backdrop.
        if (member) setNodeBit(deep, kMemberBit, true, kRendererPlace, __LINE__);
        current->appendChild(deep);
        return;
    }
    if (!node->hasChildren()) return;
    CTransformState childState = CTransformState::enterNode(state, node, true, false, false, false);
    levels.push_back(false);
    // Below a rendered node counting stops, for this child and for the levels under it.
    const bool childInside = inside || rendered;
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling()) {
        if (!childInside && counter > item.maxSequence) break;
        copyItemNode(params, child, current, item, childState, levels, counter, childInside);
    }
    // If a copy was made for this level, current points into it and has to step out again. If not,
    // current did not move and must stay.
    if (levels.back()) {
        shared_ptr<IDOMNode> up = current->getParent();
        if (!up) fail(KPL_ERR_UNDEFINED, __LINE__);
        current = up;
    }
    levels.pop_back();
}

// --- Placing results ----------------------------------------------------------------

namespace {
void clearContainsRendered(const shared_ptr<IDOMNode>& node) {
    setNodeBit(node, kContainsRenderedBit, false, kRendererPlace, __LINE__);
}

// The transforms of the groups enclosing a node, nearest first, up to the page.
CTransformMatrix<double> enclosingGroupsTransform(const shared_ptr<IDOMNode>& node) {
    // The nearest group's transform is applied first and the outermost last, so the result takes
    // the node's coordinates to those of the page. Nodes that are not groups are passed over.
    CTransformMatrix<double> m;
    for (shared_ptr<IDOMNode> up = node->getParent(); up && up->getNodeType() != eDOMFixedPageNode;
         up = up->getParent()) {
        if (auto g = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(up))) m.postMultiply(g->getTransform());
    }
    return m;
}
}  // namespace

// Moves one source node into the new tree in one of three ways: a mark is replaced by its item's
// result, a container with marks inside is copied and its children are grafted in turn, and a
// branch without marks is moved as a whole. On return outParent is the node under which the next
// sibling belongs, which may be another one than before.
void CRendererTransform::graftRenderedNode(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                           shared_ptr<IDOMNode>& outParent, const CNodeMap& itemMap) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Takes the node out of the source tree, so callers have to read its next sibling before the
    // call.
    if (shared_ptr<IDOMNode> sourceParent = node->getParent()) sourceParent->extractChild(node);

    if (getNodeBit(*node, kRenderedBit)) {
        shared_ptr<IDOMNode> result;
        // An item can cover several marks but has one result. It is placed at the item's top node;
        // the other marks vanish, and outParent stays as it was.
        auto it = itemMap.find(node.get());
        if (it != itemMap.end() && it->second->topNode.get() == node.get()) result = it->second->getResult();
        if (!result) return;
        // The result is in page coordinates and already contains the effect of the groups around
        // it, so it must stand outside them. With a mark in page, A, B, the open copies are split:
        // A and B keep what came before, the result follows on the page, and fresh empty copies of
        // A and B take what comes after. outParent becomes the new B.
        shared_ptr<IDOMNode> cur = outParent, bottom = outParent, chain;
        while (cur && cur->getParent() && !hasProperty(*cur, "AnnotationState")) {
            shared_ptr<IDOMNode> copy = cloneAs<IDOMNode>(cur, m_factory);
            if (!copy) throwKPLError(KPL_ERR_UNDEFINED);
            while (shared_ptr<IDOMNode> c = copy->getFirstChild()) copy->extractChild(c);
            copy->setUserValue(nullptr);
            if (chain)
                copy->appendChild(chain);
            else
                bottom = copy;
            chain = copy;
            cur = cur->getParent();
        }
        // Inside an annotation the climb stops at its state group, so the result stays part of the
        // annotation.
        if (cur && hasProperty(*cur, "AnnotationState")) {
            auto g = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(cur));
            if (!g) fail(KPL_ERR_UNDEFINED, __LINE__);
            CTransformMatrix<double> m = g->getTransform();
            m.postMultiply(enclosingGroupsTransform(cur));
            // The state group's transform, and those above it, would act on the result again, so
            // their inverse is put in front to cancel them. If the matrix has no inverse, the
            // result is left as it is.
            if (m.invert()) {
                const int32_t kind = result->getNodeType();
                if (auto rg = objectCast<IDOMGroup>(shared_ptr<IDOMNode>(result));
                    rg && (kind == eDOMGroupNode || kind == eDOMTransparencyGroupNode)) {
                    CTransformMatrix<double> t = rg->getTransform();
                    t.preMultiply(m);
                    rg->setTransform(t);
                } else if (auto fi = objectCast<IDOMFormInstance>(shared_ptr<IDOMNode>(result))) {
                    CTransformMatrix<double> t = fi->getTransform();
                    t.preMultiply(m);
                    fi->setTransform(t);
                } else if (auto pn = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(result))) {
                    CTransformMatrix<double> t = pn->getTransform();
                    t.preMultiply(m);
                    pn->setTransform(t);
                }
            }
        }
        if (cur) {
            cur->appendChild(result);
            if (chain) cur->appendChild(chain);
        }
        outParent = bottom;
        if (!outParent) fail(KPL_ERR_UNDEFINED, __LINE__);
        return;
    }
    if (node->hasChildren() && getNodeBit(*node, kContainsRenderedBit)) {
        shared_ptr<IDOMNode> copy = cloneAs<IDOMNode>(node, m_factory);
        if (!copy) fail(KPL_ERR_UNDEFINED, __LINE__);
        while (shared_ptr<IDOMNode> c = copy->getFirstChild()) copy->extractChild(c);
        outParent->appendChild(copy);
        // The output must not carry the bits of this walk, or a later transform call would stop
        // its climb at them too early.
        clearContainsRendered(copy);
        shared_ptr<IDOMNode> target = copy;
        for (shared_ptr<IDOMNode> child = node->getFirstChild(); child;) {
            shared_ptr<IDOMNode> next = child->getNextSibling();
            graftRenderedNode(params, child, target, itemMap);
            child = next;
        }
        // A split inside the children may have replaced target by a later copy. Its parent is
        // where the following siblings belong, and not the parent that was passed in.
        outParent = target->getParent();
        if (!outParent) fail(KPL_ERR_UNDEFINED, __LINE__);
        return;
    }
    // Nothing below was rendered, so the node is moved without copying. With no parent given it
    // becomes the root itself.
    clearContainsRendered(node);
    if (outParent)
        outParent->appendChild(node);
    else
        outParent = node;
}

// --- The render pass ----------------------------------------------------------------

namespace {

// Owns the semaphore for the length of a pass and destroys it on any way out. Queued work still
// signals it, so renderList has to wait for that work before it leaves.
struct CPassSemaphore {
    KPLSemaphore handle = nullptr;
    ~CPassSemaphore() {
        if (handle) kplDestroySemaphore(handle);
    }
};

}  // namespace

// One render item as a unit of work, run on a pool thread or directly by renderList. Errors do not
// leave run(): they become flags that renderList reads after it has waited for the semaphore.
class CRendererTransform::CRenderWorkItem : public ITPWorkItem {
public:
    CRenderWorkItem(CRendererTransform& transform, const CRendererParameters& params, const CTransformState& state,
                    const shared_ptr<IDOMNode>& node, const shared_ptr<CRenderListItem>& item, KPLSemaphore semaphore,
                    const shared_ptr<CFragmentWorkItemTracker>& tracker)
        : m_params(params), m_state(state), m_node(node), m_transform(&transform), m_item(item),
          m_semaphore(semaphore), m_tracker(tracker) {}

    void run() override {
        if (!m_transform || !m_item || !m_semaphore) {
            m_failed = true;
            return;
        }
        try {
            const uint64_t pixels = m_item->bounds.area();
            // A limit of 0 means no limit. An item above it is cut into horizontal bands, rendered
            // one after the other, to bound the pixels held at a time.
            if (m_params.maxWorkItemPixels == 0 || pixels <= m_params.maxWorkItemPixels) {
                m_transform->renderItem(m_params, m_node, m_item, m_state, m_tracker);
            } else {
                const uint64_t width = uint64_t(std::max(m_item->bounds.width, 1));
                // Rows per band are the limit divided by the width: 1000000 pixels at a width of
                // 5000 give 200 rows. A row wider than the limit still yields bands of one row.
                const uint32_t rows = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(m_params.maxWorkItemPixels / width,
                                                                                          INT32_MAX)));
                auto bands = m_item->splitIntoBands(rows);
                IKPLClassFactory* f = m_transform->factory();
                shared_ptr<IDOMGroup> all = IDOMGroup::create(f, CTransformMatrix<double>(), nullptr);
                // Takes device pixels back to page units: at 300 dpi, row 600 is at 600 * 0.32 =
                // 192.
                const double unit = 96.0 / double(m_params.resolution);
                for (uint32_t i = 0; i < bands.size(); ++i) {
                    m_transform->renderItem(m_params, m_node, bands[i], m_state, m_tracker);
                    const CDeviceRect& b = bands[i]->bounds;
                    shared_ptr<IDOMPathGeometry> clip = IDOMPathGeometry::createFromRect(
                        f, RectTmpl<double>(b.x * unit, b.y * unit, b.width * unit, b.height * unit), true,
                        CTransformMatrix<double>());
                    // The clip keeps a band's result to its own rows, so content reaching over the
                    // edge is not painted a second time on the next band.
                    shared_ptr<IDOMGroup> band = IDOMGroup::create(f, CTransformMatrix<double>(), clip);
                    if (shared_ptr<IDOMNode> r = bands[i]->getResult()) band->appendChild(r);
                    all->appendChild(band);
                }
                m_item->setResult(all);
                m_item->subItems = bands;
            }
        } catch (const IKPLError& e) {
            (e.getErrorCode() == KPL_ERR_JOB_ABORTED ? m_aborted : m_failed) = true;
        } catch (...) {
            m_failed = true;
        }
        // References are dropped before the signal, so once renderList has waited, no worker still
        // holds the node or the item.
        m_state = identityState();
        m_node = nullptr;
        m_item = nullptr;
        // Must come last and on failure too: renderList waits once for each work item and would
        // hang if a signal were missing.
        if (!kplSignalSemaphore(m_semaphore)) throwKPLError(KPL_ERR_UNDEFINED, kRendererPlace, __LINE__);
    }
    bool hasFailed() const override { return m_failed; }
    bool wasAborted() const override { return m_aborted; }

private:
    CRendererParameters m_params;
    CTransformState m_state;
    shared_ptr<IDOMNode> m_node;
    CRendererTransform* m_transform;
    shared_ptr<CRenderListItem> m_item;
    bool m_failed = false;
    bool m_aborted = false;
    KPLSemaphore m_semaphore;
    shared_ptr<CFragmentWorkItemTracker> m_tracker;
};

void CRendererTransform::renderItem(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                    const shared_ptr<CRenderListItem>& item, const CTransformState& state,
                                    const shared_ptr<CFragmentWorkItemTracker>& tracker) {
    // Chooses how an item is rendered: as vector fragments if the option is on, else by the
    // installed item renderer if there is one, else as one image in renderWholeItem.
    poll(__LINE__);
    if (params.vectorFragments) return renderItemInFragments(params, node, item, state, tracker);
    if (m_itemRenderer)
        m_itemRenderer->renderWholeItem(*this, params, node, item, state);
    else
        renderWholeItem(params, node, item, state);
}

namespace {
bool listed(const CKPLVector<KPLSysString>& names, const KPLSysString& name) {
    for (uint32_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}
}  // namespace

// Sorts the inks found in the content into retained, merged and dropped ones. A merged ink is also
// listed as retained, because it is rendered into a channel of its own first and folded into the
// process channels afterwards. Inks in none of the lists are left to the normal conversion.
void CRendererTransform::classifyInks(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                      const CColorantList* pageColorants, CKPLVector<KPLSysString>& retained,
                                      CColorantList& merged, CKPLVector<KPLSysString>& dropped) {
    retained.clear();
    merged.clear();
    dropped.clear();
    // Without a spot option there is nothing to sort, and the search for inks is spared.
    if (params.retainedSpots.empty() && params.mergedSpots.empty() && params.droppedSpots.empty() &&
        !params.retainAllSpots && !params.mergeAllSpots)
        return;
    CInkList inks = findInks(m_factory, node);
    // The number of components decides which names are process colours. An ink called Red is one
    // in a space of three components and a spot colour in a space of four.
    const uint32_t k = params.colorSpace->getNumComponents();
    static const char* const kGray[] = {"Gray"};
    static const char* const kRGB[] = {"Red", "Green", "Blue"};
    static const char* const kCMYK[] = {"Cyan", "Magenta", "Yellow", "Black"};
    auto isProcess = [&](const KPLSysString& n) {
        auto in = [&](const char* const* names, size_t count) {
            for (size_t i = 0; i < count; ++i)
                if (n == names[i]) return true;
            return false;
        };
        return (k == 1 && in(kGray, 1)) || (k == 3 && in(kRGB, 3)) || (k == 4 && in(kCMYK, 4));
    };
    for (uint32_t i = 0; i < inks.size(); ++i) {
        const KPLSysString& n = inks[i].name;
        if (isProcess(n)) continue;
        // Dropping is tested first, so it wins if an ink is listed for retaining or merging too.
        if (listed(params.droppedSpots, n)) {
            dropped.push_back(n);
            continue;
        }
        // Merging needs four process channels and the page's list of colorants. An explicitly
        // retained ink is not merged, so mergeAllSpots with one retained name merges the others
        // and keeps that one as it is.
        if (k == 4 && (listed(params.mergedSpots, n) || params.mergeAllSpots) && !listed(params.retainedSpots, n) &&
            pageColorants) {
            const IDOMColorSpaceDeviceN::CColorantInfo* found = nullptr;
            for (uint32_t c = 0; c < pageColorants->size() && !found; ++c)
                if ((*pageColorants)[c].name == n) found = &(*pageColorants)[c];
            if (!found)
                failText(KPL_ERR_GENERAL, __LINE__, "Internal Error: Merged spot ink not present in page-wide colorants list");
            merged.push_back(*found);
            retained.push_back(n);
            continue;
        }
        if (params.retainAllSpots || listed(params.retainedSpots, n)) retained.push_back(n);
    }
}

shared_ptr<IAbort> CRendererTransform::getAbort() const {
    // Called from render threads, so unlike poll it reads the pointer under the lock.
    CKPLLock lock(m_lock);
    return m_abort;
}

namespace {

// Renders pages through interpreter instances borrowed from a pool. An instance is held for one
// render and returned afterwards, whether the render worked or threw.
class CPooledPageRasteriser : public IPageRasteriser {
public:
    explicit CPooledPageRasteriser(CRendererTransform& transform) : m_transform(transform) {}

    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page,
                                               const shared_ptr<IDOMColorSpace>& space, uint32_t resolution,
                                               uint32_t bitsPerComponent, bool alpha, bool colorManagementFirst,
                                               bool colorManagementSecond, const CKPLVector<KPLSysString>& retainedSpots,
                                               const CKPLVector<KPLSysString>& droppedSpots,
                                               bool trueTypeNotDef) override {
        shared_ptr<IDOMImage> image;
        withInstance(trueTypeNotDef, [&](ITulnInstance& instance, const shared_ptr<IProgressMonitor>& monitor) {
            instance.renderSeparatedPageToImage(monitor, page, image, space, resolution, bitsPerComponent, alpha,
                                                colorManagementFirst, colorManagementSecond, false, retainedSpots,
                                                droppedSpots, nullptr, 1);
        });
        return image;
    }

    CKPLVector<shared_ptr<IDOMImage>> renderScreenedPage(const shared_ptr<IDOMFixedPage>& page,
                                                         const shared_ptr<IDOMColorSpace>& space, uint32_t resolution,
                                                         const ITulnRenderer::IHalftone& halftone,
                                                         bool colorManagementFirst, bool colorManagementSecond,
                                                         bool trueTypeNotDef) override {
        CKPLVector<shared_ptr<IDOMImage>> images;
        withInstance(trueTypeNotDef, [&](ITulnInstance& instance, const shared_ptr<IProgressMonitor>& monitor) {
            instance.renderScreenedPage(monitor, page, images, space, resolution, &halftone, true,
                                        colorManagementFirst, colorManagementSecond, false, nullptr, 1);
        });
        return images;
    }

private:
    template <class F>
    void withInstance(bool trueTypeNotDef, F&& render) {
        TulnPool* pool = m_transform.getTulnPool();
        if (!pool) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<CPooledTuln> slot = pool->acquire(m_transform.getUserToken());
        try {
            shared_ptr<ITulnInstance> instance = slot->getInstance();
            // Set on each borrow, since the instance may still have the value of its last user.
            instance->setTrueTypeNotDef(trueTypeNotDef);
            // The abort object rides in the monitor so that the interpreter's rendering polls it.
            render(*instance, IProgressMonitor::createWithContext(nullptr, m_transform.getAbort()));
        } catch (...) {
            try {
                pool->giveBack(slot);
            } catch (...) {
                // The render's own error is the one to report.
            }
            throw;
        }
        pool->giveBack(slot);
    }

    // A plain reference, so this object must not outlive the transform.
    CRendererTransform& m_transform;
};

}  // namespace

std::shared_ptr<IPageRasteriser> createPooledPageRasteriser(CRendererTransform& transform) {
    return std::make_shared<CPooledPageRasteriser>(transform);
}

// Renders an item to one image. The content is put on a page just as large as the item, an image
// brush is looked up by the hash of that page or made by the rasteriser, and the result is a
// rectangle at the item's place filled with that brush.
void CRendererTransform::renderWholeItem(const CParameters& params, const shared_ptr<IDOMNode>& node,
                                         const shared_ptr<CRenderListItem>& item, const CTransformState& state) {
    shared_ptr<IDOMNode> content = extractItemContent(params, node, item, state);
    const double R = double(params.resolution);
    const CDeviceRect& b = item->bounds;
    // From device pixels to page units: at 300 dpi a pixel position of 300 becomes 96.
    const double x = b.x * 96.0 / R, y = b.y * 96.0 / R, w = b.width * 96.0 / R, h = b.height * 96.0 / R;
    // The interpreter never gets a page smaller than one point.
    const uint32_t m = uint32_t((uint64_t(params.resolution) + 71) / 72);
    // At 300 dpi the minimum is 5 pixels, so a band 3 pixels wide gets a page of 1.6 units. The
    // brush below still uses w, which is 0.96, so the extra strip does not show.
    const double pageW = uint32_t(b.width) < m ? 96.0 * m / R : w;
    const double pageH = uint32_t(b.height) < m ? 96.0 * m / R : h;
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(m_factory, pageW, pageH);
    // Moves the item's top left corner to the origin of the small page.
    shared_ptr<IDOMGroup> group = IDOMGroup::create(m_factory, CTransformMatrix<double>(1, 0, 0, 1, -x, -y), nullptr);
    page->appendChild(group);
    // A page is not nested in another page, so its children move over one by one. Its page group
    // goes along, as it sets how the content blends.
    if (content->getNodeType() == eDOMFixedPageNode) {
        for (shared_ptr<IDOMNode> child = content->getFirstChild(); child;) {
            shared_ptr<IDOMNode> next = child->getNextSibling();
            content->extractChild(child);
            group->appendChild(child);
            child = next;
        }
        page->setPageGroup(objectCast<IDOMFixedPage>(shared_ptr<IDOMNode>(content))->getPageGroup());
    } else {
        group->appendChild(content);
    }

    bool keyed = false;
    uint64_t key = 0;
    shared_ptr<IDOMImageBrush> brush;
    // The key covers whatever changes the brush: the content, the options, the place and size, and
    // the fragmentation flag, which selects another resolution. The place counts because it is
    // part of the brush.
    if (params.cacheImageBrushes) {
        uint64_t pageHash = 0;
        bool hashed = false;
        try {
            hashed = hashDOMNode(page, false, true, &pageHash);
        } catch (const IKPLError&) {
            hashed = false;
        }
        // Content that cannot be hashed is rendered all the same and not stored.
        if (hashed) {
            key = pageHash;
            hashData64(&params.hash, 8, &key);
            // hashLittle2 works on two 32-bit halves, so the key is split for it and joined again.
            uint32_t low = uint32_t(key), high = uint32_t(key >> 32);
            for (double v : {x, y, w, h}) hashLittle2(&v, sizeof(v), &low, &high);
            key = (uint64_t(high) << 32) | low;
            uint8_t fragmented = item->tooFragmented ? 1 : 0;
            hashData64(&fragmented, 1, &key);
            keyed = true;
            imageBrushCache.find(key, brush);
        }
    }
    CKPLVector<KPLSysString> retained, dropped;
    CColorantList merged;
    if (!brush) {
        if (!m_tulnPool) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (!m_rasteriser)
            failText(KPL_ERR_UNSUPPORTED, __LINE__, "Whole-item rendering through the interpreter's render jobs");
        std::shared_ptr<const CColorantList> pageColorants = item->colorants;
        classifyInks(params, page, pageColorants.get(), retained, merged, dropped);
        // An item with too much fragmentation is rendered at the fallback resolution. Its size in
        // page units stays the same; just the number of pixels changes.
        const uint32_t resolution = item->tooFragmented ? params.fallbackResolution : params.resolution;
        shared_ptr<IDOMImage> image;
        if (params.halftone) {
            std::unique_ptr<ITulnRenderer::IHalftone> halftone;
            if (params.useThresholdArray)
                halftone = std::make_unique<ITulnRenderer::CThresholdArrayHalftone>(
                    params.thresholdWidth, params.thresholdHeight, params.thresholdArray);
            else
                halftone = std::make_unique<ITulnRenderer::CSpotHalftone>(params.screenFrequency,
                                                                          params.useFullResolutionForImageFlattening);
            CKPLVector<shared_ptr<IDOMImage>> images = m_rasteriser->renderScreenedPage(
                page, params.colorSpace, resolution, *halftone, params.colorManagementOptions[0],
                params.colorManagementOptions[1], params.trueTypeNotDef);
            if (images.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, "controller\\ckplvector", __LINE__);
            image = images[0];
        } else {
            image = m_rasteriser->renderRecombinedPage(page, params.colorSpace, resolution, 8, params.renderAlpha,
                                                       params.colorManagementOptions[0],
                                                       params.colorManagementOptions[1], retained, dropped,
                                                       params.trueTypeNotDef);
        }
        if (!image) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (!merged.empty()) {
            // The merged inks were rendered as channels of their own; fold them
            // into the process channels once, not on every read of the brush.
            shared_ptr<IDOMImageSpotMergerFilter> merger = IDOMImageSpotMergerFilter::create(
                m_factory, params.colorSpace, params.colorSpace, true, merged, {}, {}, 1, 0);
            image = IDOMFilteredImage::createWithFilter(m_factory, image, merger);
            image = IDOMCachedImage::create(m_factory, image, false, false);
        }
        // The first rectangle selects the item's part of the image, from the corner and without
        // the padding of a very small page; the second places it on the page.
        brush = IDOMImageBrush::create(m_factory, image, RectTmpl<double>(0, 0, w, h), RectTmpl<double>(x, y, w, h),
                                       CDOMBrushMatrix(), 1.0f, 0, {}, nullptr, nullptr);
        if (keyed) {
            // The cost is an estimate in bytes, one per pixel and channel. One square inch at 300
            // dpi in four channels is 300 * 300 * 4 = 360000.
            const double channels = double(params.colorSpace->getNumComponents()) + retained.size() +
                                    (params.renderAlpha ? 1 : 0);
            uint64_t cost = uint64_t((R * h / 96.0) * (R * w / 96.0) * channels);
            // Halftoned pixels take one bit and not eight, so 90000 grey pixels count as 11250
            // bytes.
            if (params.halftone) cost >>= 3;
            imageBrushCache.insert(key, brush, cost);
        }
    }
    shared_ptr<IDOMPathGeometry> rect =
        IDOMPathGeometry::createFromRect(m_factory, RectTmpl<double>(x, y, w, h), true, CTransformMatrix<double>());
    // The path is made anew for each item, while the brush may be one shared through the cache.
    item->setResult(
        IDOMPathNode::createFilled(m_factory, rect, brush, CTransformMatrix<double>(), nullptr, 1.0f, 1, 0));
}

// Turns results made of fragments into instances of cached forms, so items with the same fragments
// refer to one form. Items without fragment results and those marked as a single mark keep their
// result as it is.
void CRendererTransform::wrapResultsInCachedForms(const CRenderList& list) {
    for (uint32_t i = 0; i < list.size(); ++i) {
        CRenderListItem& item = *list[i];
        shared_ptr<IDOMNode> result = item.getResult();
        if (!result || item.fragmentResults.empty() || item.singleMark) continue;
        // Chains the fragments' hashes in the order in which the item holds them, so the same
        // fragments in another order give another key.
        uint32_t low = 0, high = 0;
        for (const auto& [number, hash] : item.fragmentHashes) hashLittle2(&hash, sizeof(hash), &low, &high);
        const uint64_t key = (uint64_t(high) << 32) | low;
        shared_ptr<IDOMForm> form;
        // Held from the lookup to the insertion, under the same lock as in repackUnpackedForms.
        CKPLLock lock(m_formLock);
        if (!formCache.find(key, form)) {
            RectTmpl<double> b = result->getBounds(true, true);
            b = RectTmpl<double>(b.x - 1, b.y - 1, b.width + 2, b.height + 2);
            form = IDOMForm::create(m_factory, CTransformMatrix<double>(), b, nullptr);
            form->setProperty("CacheRetain", PValue(true));
            // Moves the result into the new form. On a cache hit the item's own result is let go
            // instead, and the instance below refers to the stored form.
            form->appendChild(result);
            formCache.insert(key, form, 1);
        }
        item.setResult(IDOMFormInstance::create(m_factory, form, CTransformMatrix<double>()));
    }
}

shared_ptr<IThreadPool> CRendererTransform::passThreadPool() const {
    // A pool given to this transform is preferred; otherwise the one of the process is created if
    // needed and shared. It is asked for even when useThreadPool is off, so a missing pool throws
    // in that case too.
    if (m_threadPool) return m_threadPool;
    createProcessThreadPool();
    shared_ptr<IThreadPool> pool = getThreadPool();
    if (!pool) fail(KPL_ERR_UNDEFINED, __LINE__);
    return pool;
}

// Runs a whole pass: start the work, wait for it, report errors, fill the caches and rebuild the
// tree. The tree is not rebuilt before every item has finished, because the workers read the
// source nodes while they extract their content.
void CRendererTransform::renderList(const CParameters& params, shared_ptr<IDOMNode>& node, const CRenderList& list,
                                    const CTransformState& state) {
    poll(__LINE__);
    shared_ptr<IThreadPool> threads = passThreadPool();
    // Without useThreadPool every item runs on this thread.
    IThreadPool* pool = params.useThreadPool ? threads.get() : nullptr;
    CPassSemaphore semaphore;
    if (!kplCreateSemaphore(semaphore.handle)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Follows the fragments that items start as further work. It is made for vector fragments
    // alone and is null otherwise.
    shared_ptr<CFragmentWorkItemTracker> tracker;
    if (params.vectorFragments) tracker = CFragmentWorkItemTracker::create();
    CKPLVector<shared_ptr<CRenderWorkItem>, 1> workItems;
    const uint32_t count = list.size();
    uint32_t started = 0;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            const shared_ptr<CRenderListItem>& item = list[i];
            if (!item) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // An empty item gets no work. There can thus be fewer work items than list entries,
            // and the waits below go by workItems and not by the list.
            if (item->bounds.isEmpty()) continue;
            if (params.vectorFragments && !tracker) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            auto work = makeObject<CRenderWorkItem>(*this, params, state, node, item, semaphore.handle, tracker);
            workItems.push_back(work);
            if (pool) {
                pool->queueWorkItem(work, false);
            } else {
                // Without the pool the items run here one by one, so an abort is noticed between
                // them.
                poll(__LINE__);
                work->run();
            }
            // Counted after queueing, so that on an error just the work that will really signal is
            // waited for. workItems may hold one more, the one whose queueing threw.
            ++started;
        }
    } catch (...) {
        // Items already queued signal the semaphore, and their fragments the
        // tracker: wait for them before either goes.
        if (pool)
            for (uint32_t i = 0; i < started; ++i) kplWaitSemaphore(semaphore.handle);
        if (tracker) {
            try {
                tracker->waitForItems();
            } catch (...) {
                // The first error is the one to report.
            }
        }
        throw;
    }
    // One wait per work item. The flags are read after that, when no worker writes them any more.
    bool failed = false, aborted = false;
    for (uint32_t i = 0; i < workItems.size(); ++i)
        if (!kplWaitSemaphore(semaphore.handle)) failed = true;
    // Every render item has added its fragments by now.
    if (tracker) tracker->waitForItems();
    for (uint32_t i = 0; i < workItems.size(); ++i) {
        failed |= workItems[i]->hasFailed();
        aborted |= workItems[i]->wasAborted();
    }
    if (!failed && tracker) failed = tracker->hasFailed();
    tracker = nullptr;
    // A failure is reported before an abort if both happened, as an abort makes other items stop
    // as well.
    if (failed) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (aborted) fail(KPL_ERR_JOB_ABORTED, __LINE__);

    // Comes before the node cache is filled, so the nodes stored there are already form instances.
    if (params.cacheForms) wrapResultsInCachedForms(list);
    for (uint32_t i = 0; i < count; ++i) {
        CRenderListItem& item = *list[i];
        if (!item.hashValid) continue;
        shared_ptr<IDOMNode> r = item.getResult();
        // Stores a copy, because the result itself is about to be moved into the output tree.
        if (r) nodeCache.insert(item.hash, r->cloneDeep(m_factory), 1);
    }
    workItems.clear();
    poll(__LINE__);

    // Leads from a marked source node to its item. Several marks can lead to the same item;
    // graftRenderedNode then uses the item's top node alone.
    CNodeMap itemMap;
    for (uint32_t i = 0; i < count; ++i)
        for (const auto& mark : list[i]->nodes) itemMap[mark.first] = list[i];
    // The node passed in was a mark itself, so its result replaces it and there is no tree to
    // rebuild.
    if (auto it = itemMap.find(node.get()); it != itemMap.end()) {
        node = it->second->getResult();
        return;
    }
    shared_ptr<IDOMNode> copy = cloneAs<IDOMNode>(node, m_factory);
    if (!copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    while (shared_ptr<IDOMNode> c = copy->getFirstChild()) copy->extractChild(c);
    // The output carries no walk marks: a later call walks it afresh.
    clearContainsRendered(copy);
    // Children move out of the input node as they are grafted, so the next one is read first. For
    // each of them the grafting starts again at the root copy.
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child;) {
        poll(__LINE__);
        shared_ptr<IDOMNode> next = child->getNextSibling();
        shared_ptr<IDOMNode> outParent = copy;
        graftRenderedNode(params, child, outParent, itemMap);
        child = next;
    }
    node = copy;
    // Runs on the finished tree, when results stand in their places: a group that received
    // rendered parts is hashed with them and not with its former content.
    if (params.cacheUnpackedForms) repackUnpackedForms(node);
}

}  // namespace TulnOrvo
