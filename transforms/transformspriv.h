// The common base of the transforms: the walk over DOM content with one
// overridable hook per node and resource kind, the interest flags that let a
// transform skip what it does not change, and the result cache that lets a
// shared resource be transformed once.
//
// A concrete transform derives from CTransformCommon<I> (I its public
// interface), sets the flags it needs and identitySeed in its create
// function, calls updateIdentityHash and then init. Hooks run only from the
// walk; an override may call the template's default (CTransformCommon<I>::hook).
//
// Hostile content: every walk counts its levels (nodes and brushes entered)
// and refuses more than kMaxWalkNesting with error 99 "Content nested too
// deeply", so a form that draws itself or a brush nested without end stops.
// A failed walk leaves the tree as far as it got.
//
// Threads: no lock of its own, no per-walk state beyond the level count; one
// walk at a time. The result cache has two locks of its own, never held
// together.
// Errors: place "transforms\\transformspriv" (see transform.h for the codes).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "domclassids.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domstructure.h"
#include "kplcache.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kpllock.h"
#include "kplsession.h"
#include "pdfinteractive.h"
#include "transform.h"
#include "tulnorvo.h"
#include "tulnpage.h"

namespace TulnOrvo {

inline constexpr const char* kTransformsPrivPlace = "transforms\\transformspriv";
// More levels than this in one walk are refused (error 99).
inline constexpr int32_t kMaxWalkNesting = 1000;
// The cost limits of a transform's own cache and of a chain's shared one.
inline constexpr uint64_t kTransformCacheCost = 104857600;  // 100 MiB
inline constexpr uint64_t kChainCacheCost = 314572800;      // 300 MiB

[[noreturn]] void transformFail(int code, const char* place, int line);
[[noreturn]] void transformFail(int code, const char* place, int line, std::string_view message);

// Wraps a glyph run that is about to be split into a group that takes over
// what applies to the run as a whole: its transform, clip and user value, and,
// when the run is transparent (mask, opacity, blend mode, or a solid fill
// with opacity or alpha), a transparency group of the run's opacity times the
// fill's, its mask and blend mode, the fill made opaque. `run` becomes the
// bare copy that goes inside; the caller fills the group.
KPL::shared_ptr<KPL::IDOMGroup> wrapGlyphRunInGroup(KPL::shared_ptr<KPL::IDOMGlyphs>& run,
                                                    KPL::IKPLClassFactory* classFactory,
                                                    const char* place);

// Counts one level of a walk for as long as it lives.
class CWalkLevel {
public:
    explicit CWalkLevel(int32_t& depth) : m_depth(depth) {
        if (++m_depth > kMaxWalkNesting) {
            --m_depth;
            transformFail(KPL::KPL_ERR_GENERAL, kTransformsPrivPlace, __LINE__, "Content nested too deeply");
        }
    }
    ~CWalkLevel() { --m_depth; }
    CWalkLevel(const CWalkLevel&) = delete;
    CWalkLevel& operator=(const CWalkLevel&) = delete;

private:
    int32_t& m_depth;
};

// Results of transforms under 64-bit keys: an LRU store bounded by an
// estimated cost, and the retained store of results whose input node carries
// "CacheRetain", each living exactly as long as its input node. Key bit 0 is
// 1 for identity keys (made from an address), 0 for content keys.
//
// Threads: every operation may run on several threads at once. The store has
// its own lock and the retained maps another; no operation holds both, and
// entries are released only after their lock is left.
class CTransformCache : public virtual KPL::IRCObject {
public:
    class CCachedObject : public virtual KPL::IRCObject {
    public:
        // Held for identity keys only, so that its address is not reused.
        KPL::shared_ptr<KPL::IKPLObject> input;
        // Empty for an unchanged entry that keeps no result.
        KPL::shared_ptr<KPL::IKPLObject> result;
        int32_t storedValue = 0;
        bool unchanged = false;
    };
    class CRetainedNode : public virtual KPL::IRCObject {
    public:
        ~CRetainedNode() override;
        KPL::IDOMNode* input = nullptr;  // not counted: the node may die
        KPL::IDOMNode* result = nullptr;
        bool holdsResult = false;  // result differs from input and is counted
        int32_t storedValue = 0;
    };

    CTransformCache() = default;
    ~CTransformCache() override;
    CTransformCache(const CTransformCache&) = delete;
    CTransformCache& operator=(const CTransformCache&) = delete;

    // Sets the cost limit (pruning at once), then keeps the factory (error 16 without one).
    void init(uint64_t maxCost, KPL::IKPLClassFactory* factory);

    // The result stored under the key, cast to T; empty on a miss. input is
    // what an unchanged entry without a stored result answers (error 99 when
    // it is needed and empty).
    template <class T>
    void find(KPL::shared_ptr<T>& out, const KPL::shared_ptr<KPL::IKPLObject>& input, uint64_t key,
              int32_t* storedValue) {
        out = KPL::objectCast<T>(findObject(input, key, storedValue));
    }
    // storeUnchanged keeps a result that is the input itself as an object.
    void insert(const KPL::shared_ptr<KPL::IKPLObject>& input, const KPL::shared_ptr<KPL::IKPLObject>& result,
                uint64_t key, int32_t storedValue, bool storeUnchanged);
    // Empties both stores; the retained inputs' listeners are removed.
    void flush();

    // The bytes charged for a result; -1 for an object of no known kind or
    // one too large to count (at most 4,294,967,295 otherwise).
    int64_t getApproxCacheCost(const KPL::IRCObject* object) const;
    // Every node below the node (the node itself not counted), without recursion.
    static uint64_t countDescendants(const KPL::IDOMNode* node);
    // The destruction listener of retained inputs; context is the cache.
    static void nodeDestroyed(KPL::IDOMNode* node, void* cache);

    // For diagnostics and the benchmark.
    uint64_t getHits() const { return m_hits.load(std::memory_order_relaxed); }
    uint64_t getMisses() const { return m_misses.load(std::memory_order_relaxed); }
    uint64_t getStoredCount() const { return m_store.getCount(); }
    uint64_t getStoredCost() const { return m_store.getTotalCost(); }
    uint64_t getCostLimit() const { return m_store.getCostLimit(); }
    size_t getRetainedCount() const;

private:
    KPL::shared_ptr<KPL::IKPLObject> findObject(const KPL::shared_ptr<KPL::IKPLObject>& input, uint64_t key,
                                                int32_t* storedValue);
    void onNodeDestroyed(KPL::IDOMNode* node);

    KPL::CKPLCache<KPL::shared_ptr<CCachedObject>> m_store;
    std::map<uint64_t, KPL::shared_ptr<CRetainedNode>> m_retained;
    std::multimap<const KPL::IDOMNode*, uint64_t> m_reverse;
    mutable KPL::CKPLCriticalSection m_retainedLock;
    KPL::IKPLClassFactory* m_factory = nullptr;
    std::atomic<uint64_t> m_hits{0};
    std::atomic<uint64_t> m_misses{0};
};

// The matrix that maps a form's bounds onto an annotation rectangle: all
// zero when either has a negative size, the identity when either has a zero
// size, else the scale and offset that fit one onto the other.
KPL::CTransformMatrix<double> appearanceMatrix(const KPL::RectTmpl<double>& bounds,
                                               const KPL::RectTmpl<double>& rect);

template <class I>
class CTransformCommon : public I, public ITransformPriv {
public:
    // --- ITransform ---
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

    // --- ITransformPriv ---
    void setTransformCache(const KPL::shared_ptr<CTransformCache>& cache) override;

    // --- The walk's operations, in order ---
    virtual void transformAnnotation(const KPL::shared_ptr<IAnnotation>& annotation);
    virtual void transformAppearance(KPL::shared_ptr<IAnnotationAppearance>& out,
                                     const KPL::shared_ptr<IAnnotationAppearance>& appearance,
                                     const KPL::RectTmpl<double>& rect);
    virtual void transformImageUncached(KPL::shared_ptr<KPL::IDOMImage>& out,
                                        const KPL::shared_ptr<KPL::IDOMImage>& image, const CTransformState& state);
    virtual void transformFixedPage(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                    bool* changed, bool walkChildren, const CTransformState& state);
    virtual void transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                bool* changed, bool walkChildren, const CTransformState& state);
    virtual void transformCharPathGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                        const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, bool* changed,
                                        bool walkChildren, const CTransformState& state);
    virtual void transformTransparencyGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                            const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group, bool* changed,
                                            bool walkChildren, const CTransformState& state);
    virtual void transformCanvas(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMCanvas>& canvas,
                                 bool* changed, bool walkChildren, const CTransformState& state);
    virtual void transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                                 bool* changed, const CTransformState& state);
    virtual void transformFont(KPL::shared_ptr<KPL::IDOMFont>& out, const KPL::shared_ptr<KPL::IDOMFont>& font,
                               int32_t* fontIndex, const CTransformState& state);
    virtual void transformType3Font(KPL::shared_ptr<KPL::IDOMFont>& out, const KPL::shared_ptr<KPL::IDOMType3Font>& font,
                                    int32_t* fontIndex, const CTransformState& state);
    virtual void transformOpenTypeFont(KPL::shared_ptr<KPL::IDOMFont>& out,
                                       const KPL::shared_ptr<KPL::IDOMFontOpenType>& font, int32_t* fontIndex,
                                       const CTransformState& state);
    virtual void transformGlyph(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMGlyph>& glyph,
                                bool* changed, const CTransformState& state);
    virtual void transformPathNode(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMPathNode>& path,
                                   bool* changed, const CTransformState& state);
    virtual void transformVisualRoot(KPL::shared_ptr<KPL::IDOMNode>& out,
                                     const KPL::shared_ptr<KPL::IDOMVisualRoot>& root, bool* changed,
                                     bool walkChildren, const CTransformState& state);
    // The DOM has no interface of its own for annotation-appearance nodes yet.
    virtual void transformAnnotationAppearance(KPL::shared_ptr<KPL::IDOMNode>& out,
                                               const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                                               bool walkChildren, const CTransformState& state);
    virtual void transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMForm>& form,
                               bool* changed, bool walkChildren, const CTransformState& state);
    virtual void transformFormInstance(KPL::shared_ptr<KPL::IDOMNode>& out,
                                       const KPL::shared_ptr<KPL::IDOMFormInstance>& instance, bool* changed,
                                       bool walkChildren, const CTransformState& state);
    virtual void transformSolidColorBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                          const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush,
                                          const CTransformState& state);
    virtual void transformGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                        const KPL::shared_ptr<KPL::IDOMGradientBrush>& brush,
                                        const CTransformState& state);
    virtual void transformLinearGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                              const KPL::shared_ptr<KPL::IDOMLinearGradientBrush>& brush,
                                              const CTransformState& state);
    virtual void transformRadialGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                              const KPL::shared_ptr<KPL::IDOMRadialGradientBrush>& brush,
                                              const CTransformState& state);
    virtual void transformVisualBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                      const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush,
                                      const CTransformState& state);
    virtual void transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                     const KPL::shared_ptr<KPL::IDOMImageBrush>& brush, const CTransformState& state);
    virtual void transformTilingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                             const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush,
                                             const CTransformState& state);
    virtual void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                              const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                              const CTransformState& state);
    virtual void transformSoftMaskBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                        const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush,
                                        const CTransformState& state);
    virtual void transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                      const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush, const CTransformState& state);
    virtual void transformNullBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMNullBrush>& brush,
                                    const CTransformState& state);
    // Adds the parts of the state the flags select to the key.
    virtual void hashState(uint64_t* key, const CTransformState& state);

    // Walks the children under the parent's state, putting back what changed.
    void transformChildren(const KPL::shared_ptr<KPL::IDOMNode>& parent, bool* changed, const CTransformState& state);

    const KPL::shared_ptr<CTransformCache>& getTransformCache() const { return resultCache; }
    uint64_t getIdentityHash() const { return identityHash; }

protected:
    CTransformCommon() = default;
    ~CTransformCommon() override;

    void init(const KPL::shared_ptr<KPL::ISession>& sessionObject, const KPL::shared_ptr<IAbort>& abort);
    void updateIdentityHash();
    // Error 15 when the abort object asks to stop.
    void poll(const char* place = kTransformsPrivPlace) const;
    // The content step of transformPage: an edited page's content, else a deep
    // copy of it, walked from a fresh state; true when the result was
    // installed (the walk changed something).
    bool transformPageContent(const KPL::shared_ptr<IPage>& page);
    // The default of a container hook: the node kept, its children walked when asked.
    void keepWalkingChildren(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node,
                             bool* changed, bool walkChildren, const CTransformState& state);
    // The key of an object's result, or false when it is not to be cached.
    bool makeCacheKey(const KPL::IRCObject* object, const CTransformState& state, uint64_t& key, uint32_t extra);

    // The walk of an appearance's form (a copy) placed on the annotation rectangle.
    void transformAppearanceForm(KPL::shared_ptr<KPL::IDOMForm>& out, const KPL::shared_ptr<KPL::IDOMForm>& form,
                                 const KPL::RectTmpl<double>& rect, bool* changed);
    // Walks a deep copy of shared content; true when it changed, and then
    // result is the walk's result (completed, or empty when removed).
    bool walkContentCopy(const KPL::shared_ptr<KPL::IDOMNode>& content, const CTransformState& state,
                         KPL::shared_ptr<KPL::IDOMNode>& result, KPL::shared_ptr<KPL::IDOMNode>* copyOut = nullptr);
    // One brush of a node through transformBrush; true when it was replaced.
    template <class Get, class Set>
    bool brushStep(Get get, Set set, int32_t usage, const CTransformState& state);
    // The state a path or glyphs node's brushes see: the clip narrowed to
    // the node's device bounds when dependsOnClip is set.
    CTransformState narrowedState(const KPL::IDOMNode& node, const CTransformState& state) const;

    KPL::IKPLClassFactory* classFactory = nullptr;  // not counted
    KPL::shared_ptr<KPL::ISession> session;
    KPL::shared_ptr<IProgressMonitor> progressMonitor;
    KPL::shared_ptr<IProgressTick> progressTick;
    KPL::shared_ptr<IAbort> abortObject;
    bool initialised = false;
    bool changesColors = false;
    bool changesColorSpaces = false;
    bool changesImages = false;
    bool changesOpenTypeFonts = false;
    bool changesType3Fonts = false;
    bool changesLinearGradients = false;
    bool changesRadialGradients = false;
    bool changesImageBrushes = false;
    bool changesShadings = false;
    bool dependsOnClip = false;
    bool dependsOnGroupColorSpace = false;
    bool dependsOnRenderingIntent = false;
    bool dependsOnScale = false;
    bool dependsOnTranslation = false;
    bool dependsOnBrushUsage = false;
    bool dependsOnEdgeMode = false;
    bool dependsOnUncolouredPattern = false;
    bool stateInCacheKey = false;
    bool useResultCache = true;
    uint64_t identitySeed = 0;
    uint64_t identityHash = 0;
    KPL::shared_ptr<CTransformCache> resultCache;
    // Levels of the walk in progress.
    int32_t walkDepth = 0;
};

// Whether an environment switch is on: a value of 1 to 260 characters (the
// environment reader's limit; a longer value reads as empty).
bool transformEnvironmentSwitch(const char* name);

// The seed of a transform's identity: its kind name hashed from 0.
uint64_t transformIdentitySeed(std::string_view kindName);

}  // namespace TulnOrvo

#include "transformspriv-walk.h"
