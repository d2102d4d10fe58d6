// The result cache of the transforms and the helpers of the common walk.
#include "transformspriv.h"

#include <vector>

#include "kplplatform.h"
#include "kplstream.h"
#include "pvalue.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = kTransformsPrivPlace;
// Does two jobs: the largest cost reported as a number, and the charge insert books for a result
// whose cost comes back as -1. That charge lies above both cost limits set in the header.
constexpr int64_t kMaxCost = 4294967295;
// Charged for an entry that records only "unchanged" and keeps no result object.
constexpr uint64_t kUnchangedCost = 48;
// Masked brushes are costed along their sub-brush chain; a longer chain is not counted.
constexpr int kMaxMaskedChain = 1000;
constexpr const char* kDestroyedFunction = "TulnOrvo::CTransformCache::nodeDestroyed";

// The limit itself still counts: 4294967295 is returned as it is, 4294967296 gives -1.
int64_t capped(uint64_t cost) { return cost > uint64_t(kMaxCost) ? -1 : int64_t(cost); }

// A gradient whose stops fail with KPL_ERR_BAD_BRUSH counts as having none, so it is still costed
// at its base figure; other errors go on to the caller.
uint64_t stopCount(const IDOMGradientBrush& gradient) {
    try {
        return gradient.getStops().size();
    } catch (const IKPLError& e) {
        if (e.getErrorCode() != KPL_ERR_BAD_BRUSH) throw;
        return 0;
    }
}

// Only a boolean true counts. A missing property, a value of another type or false sends the
// result to the cost-bounded store.
bool retains(const IDOMNode& node) {
    PValue value;
    return node.getProperty("CacheRetain", value) && value.getTag() == PValue::kBool && value.getBool();
}

}  // namespace

void transformFail(int code, const char* place, int line) { throwKPLError(code, place, line); }

void transformFail(int code, const char* place, int line, std::string_view message) {
    throwKPLErrorWithMessage(code, place, line, message);
}

// Only the length is looked at, so a value of "0" also turns the switch on.
bool transformEnvironmentSwitch(const char* name) {
    const KPLSysString value = kplGetEnv(name);
    return !value.empty() && value.size() <= 260;
}

uint64_t transformIdentitySeed(std::string_view kindName) {
    uint64_t seed = 0;
    hashData64(kindName.data(), uint32_t(kindName.size()), &seed);
    return seed;
}

// With bounds (10, 0, 100, 50) and rect (200, 300, 50, 100) the scales are 0.5 and 2 and the
// offsets 200 - 10 * 0.5 = 195 and 300 - 0 * 2 = 300, so the corner x = 10 lands on 0.5 * 10 + 195
// = 200.
CTransformMatrix<double> appearanceMatrix(const RectTmpl<double>& bounds, const RectTmpl<double>& rect) {
    // Tested before the zero sizes, so a negative size on either side wins over a zero one.
    if (rect.width < 0 || rect.height < 0 || bounds.width < 0 || bounds.height < 0)
        return CTransformMatrix<double>(0, 0, 0, 0, 0, 0);
    // All four sizes must be above zero, which also keeps the divisions below from dividing by
    // zero.
    if (rect.width > 0 && rect.height > 0 && bounds.width > 0 && bounds.height > 0) {
        const double sx = rect.width / bounds.width, sy = rect.height / bounds.height;
        return CTransformMatrix<double>(sx, 0, 0, sy, rect.x - bounds.x * sx, rect.y - bounds.y * sy);
    }
    return CTransformMatrix<double>();
}

// --- The result cache ---------------------------------------------------------------

CTransformCache::CRetainedNode::~CRetainedNode() {
    // Balances the addRef in insert. When the result is the input itself no reference was taken,
    // so none may be given back.
    if (holdsResult && result) result->release();
}

CTransformCache::~CTransformCache() {
    std::map<uint64_t, shared_ptr<CRetainedNode>> retained;
    {
        // The listeners carry this cache's address, so they must be off the input nodes before the
        // cache is gone; an input that dies later would otherwise call into freed memory.
        CKPLLock lock(m_retainedLock);
        for (auto it = m_reverse.begin(); it != m_reverse.end(); it = m_reverse.upper_bound(it->first))
            const_cast<IDOMNode*>(it->first)->removeListener(&nodeDestroyed, this);
        m_reverse.clear();
        retained.swap(m_retained);
    }
    retained.clear();
    m_store.clear();
}

// The limit is already in force when a null factory raises the error. The factory is kept as a
// plain pointer without a reference, so it has to outlive its use here.
void CTransformCache::init(uint64_t maxCost, IKPLClassFactory* factory) {
    m_store.setCostLimit(maxCost);
    if (!factory) transformFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_factory = factory;
}

// Looks in the store first and in the retained map second, and counts a miss only when both lack
// the key. storedValue is optional and is left untouched on a miss.
shared_ptr<IKPLObject> CTransformCache::findObject(const shared_ptr<IKPLObject>& input, uint64_t key,
                                                   int32_t* storedValue) {
    shared_ptr<CCachedObject> cached;
    if (m_store.find(key, cached)) {
        m_hits.fetch_add(1, std::memory_order_relaxed);
        if (storedValue) *storedValue = cached->storedValue;
        if (!cached->unchanged) return cached->result;
        // Nothing changed: the caller's own object, which under a content key
        // may be another object of equal content, must not come back as a change.
        if (input) return input;
        if (!cached->result)
            transformFail(KPL_ERR_GENERAL, kPlace, __LINE__,
                          "Original object not provided and unchanged result cache entry encountered");
        return cached->result;
    }
    // Only after the store's lock was left.
    CKPLLock lock(m_retainedLock);
    auto it = m_retained.find(key);
    if (it == m_retained.end()) {
        m_misses.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    m_hits.fetch_add(1, std::memory_order_relaxed);
    const CRetainedNode& entry = *it->second;
    if (storedValue) *storedValue = entry.storedValue;
    // Built while the lock is held: onNodeDestroyed cannot take the entry, and with it the counted
    // reference, away in the meantime.
    if (entry.holdsResult) return shared_ptr<IKPLObject>(entry.result);
    // An unchanged result is the input itself; the caller's, which it holds,
    // rather than a new reference to a node that may be dying on another thread.
    if (input) return input;
    if (entry.input->getRefCount() <= 0) return {};
    return shared_ptr<IKPLObject>(entry.input);
}

// Chooses the store for a result. An even key with node input and node result, the input marked
// "CacheRetain", goes to the retained map, which has no cost limit; the rest goes to the
// cost-bounded store.
void CTransformCache::insert(const shared_ptr<IKPLObject>& input, const shared_ptr<IKPLObject>& result, uint64_t key,
                             int32_t storedValue, bool storeUnchanged) {
    if ((key & 1) == 0) {
        auto* inputNode = dynamic_cast<IDOMNode*>(input.get());
        auto* resultNode = dynamic_cast<IDOMNode*>(result.get());
        if (inputNode && resultNode && retains(*inputNode)) {
            shared_ptr<CRetainedNode> entry = makeObject<CRetainedNode>();
            entry->input = inputNode;
            entry->result = resultNode;
            entry->storedValue = storedValue;
            // Only a result other than the input is counted. A reference to the input would keep
            // it alive through its own entry, and the destruction that is meant to remove the
            // entry would never come.
            if (resultNode != inputNode) {
                resultNode->addRef();
                entry->holdsResult = true;
                // The mark is passed on, so that when this result is later the input under a
                // content key, its own result is retained too.
                resultNode->setProperty("CacheRetain", PValue(true));
            }
            // `this` travels as void* and nodeDestroyed casts it back to CTransformCache*, so it
            // must be handed over as exactly that type.
            inputNode->addListener(&nodeDestroyed, this);
            shared_ptr<CRetainedNode> old;
            {
                CKPLLock lock(m_retainedLock);
                auto it = m_retained.find(key);
                if (it != m_retained.end()) {
                    old = std::move(it->second);
                    m_retained.erase(it);
                    // The replaced entry may belong to another input, and that input may have
                    // further keys. Only the pair with this key goes: with pairs (N, 2) and (N,
                    // 4), replacing key 2 leaves (N, 4).
                    auto range = m_reverse.equal_range(old->input);
                    for (auto r = range.first; r != range.second;)
                        r = r->second == key ? m_reverse.erase(r) : std::next(r);
                    // A node left without entries must not call a cache that may go first.
                    if (old->input != inputNode && m_reverse.find(old->input) == m_reverse.end())
                        old->input->removeListener(&nodeDestroyed, this);
                }
                // Both maps change under one hold of the lock, since onNodeDestroyed expects each
                // key in the reverse map to have its entry here.
                m_retained.emplace(key, entry);
                m_reverse.emplace(inputNode, key);
            }
            return;  // the old entry goes here, outside the lock
        }
    }
    shared_ptr<CCachedObject> cached = makeObject<CCachedObject>();
    if (key & 1) cached->input = input;
    // Compared by address: an equal but separate object counts as changed.
    cached->unchanged = result.get() == input.get();
    cached->storedValue = storedValue;
    uint64_t cost = kUnchangedCost;
    // An unchanged result without storeUnchanged leaves cached->result empty; findObject then
    // depends on its caller to supply the input.
    if (storeUnchanged || result.get() != input.get()) {
        cached->result = result;
        const int64_t c = getApproxCacheCost(result.get());
        cost = c < 0 ? uint64_t(kMaxCost) : uint64_t(c);
    }
    m_store.add(key, cached, cost);
}

// The two stores are emptied one after the other, so a lookup on another thread may still find a
// retained entry after the first is empty. The hit and miss counters keep running.
void CTransformCache::flush() {
    m_store.clear();
    std::map<uint64_t, shared_ptr<CRetainedNode>> retained;
    {
        CKPLLock lock(m_retainedLock);
        // upper_bound jumps to the next distinct node, so a node with several keys is visited
        // once. The map is cleared only after the loop, which still walks it.
        for (auto it = m_reverse.begin(); it != m_reverse.end(); it = m_reverse.upper_bound(it->first))
            const_cast<IDOMNode*>(it->first)->removeListener(&nodeDestroyed, this);
        m_reverse.clear();
        retained.swap(m_retained);
    }
    // Releasing a result may destroy nodes whose listeners take the lock.
    retained.clear();
}

size_t CTransformCache::getRetainedCount() const {
    CKPLLock lock(m_retainedLock);
    return m_retained.size();
}

void CTransformCache::nodeDestroyed(IDOMNode* node, void* cache) {
    // Called from a node's destruction, which cannot pass an error on: faults are warnings.
    if (!cache) {
        reportWarningMessage(kDestroyedFunction, "Null pointer passed to a node destroyed callback");
        return;
    }
    static_cast<CTransformCache*>(cache)->onNodeDestroyed(node);
}

// Drops the entries of a dying input, which may be several, one for each key. The node serves only
// as a map key and for comparison here and is not dereferenced.
void CTransformCache::onNodeDestroyed(IDOMNode* node) {
    std::vector<shared_ptr<CRetainedNode>> gone;
    {
        CKPLLock lock(m_retainedLock);
        auto range = m_reverse.equal_range(node);
        for (auto r = range.first; r != range.second; ++r) {
            auto it = m_retained.find(r->second);
            if (it == m_retained.end()) {
                reportWarningMessage(kDestroyedFunction,
                                     "Internal Error: Retained node cache reverse map unsynchronised with forward map.");
                continue;
            }
            if (it->second->input != node) continue;
            // Moved out before the erase, so that the entry outlives the locked block and its
            // result is released after it.
            gone.push_back(std::move(it->second));
            m_retained.erase(it);
        }
        m_reverse.erase(range.first, range.second);
    }
    // Releasing a result may destroy further nodes whose listeners take the lock.
    gone.clear();
}

// Walks depth first: to the first child, else the next sibling, else up until an ancestor has a
// sibling. For a node with children A and B, and A1 below A, the order is A, A1, B and the count
// 3.
uint64_t CTransformCache::countDescendants(const IDOMNode* node) {
    if (!node) return 0;
    uint64_t count = 0;
    shared_ptr<IDOMNode> c = node->getFirstChild();
    while (c) {
        ++count;
        shared_ptr<IDOMNode> next = c->getFirstChild();
        while (!next && c) {
            next = c->getNextSibling();
            if (next) break;
            c = c->getParent();
            // Reaching the start node ends the walk before its own siblings are tried; next is
            // empty then, which stops the outer loop.
            if (!c || c.get() == node) break;
        }
        c = std::move(next);
    }
    return count;
}

// Tries brush, node, image and font in that order. The figures are estimates for the store's
// limit, not measured memory.
int64_t CTransformCache::getApproxCacheCost(const IRCObject* object) const {
    if (!object) return -1;
    if (auto* brush = dynamic_cast<const IDOMBrush*>(object)) {
        switch (brush->getBrushType()) {
            case eDOMSolidColorBrush: return 64;
            case eDOMLinearGradientBrush: {
                auto* g = dynamic_cast<const IDOMLinearGradientBrush*>(brush);
                if (!g) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                // Three stops give 96 + 64 * 3 = 288.
                return capped(96 + 64 * stopCount(*g));
            }
            case eDOMRadialGradientBrush: {
                auto* g = dynamic_cast<const IDOMRadialGradientBrush*>(brush);
                if (!g) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                return capped(112 + 64 * stopCount(*g));
            }
            case eDOMImageBrush:
                if (!dynamic_cast<const IDOMImageBrush*>(brush)) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                return 152;
            case eDOMMaskedBrush: {
                // The sub-brush chain, walked without recursion.
                uint64_t cost = 0;
                const IDOMBrush* b = brush;
                // Owns the sub-brush that b points to, which getSubBrush may have handed out with
                // no other owner.
                shared_ptr<IDOMBrush> hold;
                for (int i = 0; i < kMaxMaskedChain && b->getBrushType() == eDOMMaskedBrush; ++i) {
                    auto* masked = dynamic_cast<const IDOMMaskedBrush*>(b);
                    if (!masked) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                    cost += 152;
                    hold = masked->getSubBrush();
                    b = hold.get();
                    if (!b) return -1;
                }
                if (b->getBrushType() == eDOMMaskedBrush) return -1;
                // b is no masked brush here, so this call goes one level deep at most. Two masked
                // brushes over a solid one cost 152 + 152 + 64 = 368.
                const int64_t sub = getApproxCacheCost(b);
                return sub < 0 ? -1 : capped(cost + uint64_t(sub));
            }
            case eDOMVisualBrush:
            case eDOMTilingPatternBrush: return 512000;
            case eDOMSoftMaskBrush: return 3145728;
            case eDOMShadingPatternType1Brush:
            case eDOMShadingPatternType2Brush:
            case eDOMShadingPatternType3Brush:
            case eDOMShadingPatternType4567Brush: return 10240;
            case eDOMNullBrush: return 8;
            default:
                reportWarningMessage("TulnOrvo::CTransformCache::getApproxCacheCost", "Unknown brush type!");
                return -1;
        }
    }
    if (auto* node = dynamic_cast<const IDOMNode*>(object)) {
        const uint64_t n = countDescendants(node);
        // The bound is 4294967295 / 1024 = 4194303 nodes, checked before the multiplication. A
        // node without children costs 0.
        return n > uint64_t(kMaxCost) / 1024 ? -1 : int64_t(1024 * n);
    }
    if (auto* image = dynamic_cast<const IDOMImage*>(object)) {
        // Cheapest source first: the known stream length, then the length of a random-access
        // stream, and only then a frame, which needs the factory from init.
        if (const uint64_t length = image->getStreamLength()) return capped(length);
        shared_ptr<IInputStream> stream = image->getStream();
        if (!stream) return -1;
        if (auto* ra = dynamic_cast<IRAInputStream*>(stream.get())) {
            const int64_t length = ra->getLength();
            return length < 0 ? 0 : capped(uint64_t(length));
        }
        if (!m_factory) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IImageFrame> frame = const_cast<IDOMImage*>(image)->getImageFrame(m_factory);
        if (!frame) return -1;
        // In 64 bits: a hostile size must not wrap to a small cost.
        const unsigned __int128 bits = (unsigned __int128)(uint64_t(frame->getNumChannels()) *
                                                           frame->getBPC() * frame->getWidth()) *
                                       frame->getHeight();
        // Rounded up to whole bytes over the entire image: 10 pixels of one channel at 1 bit are
        // 10 bits, (10 + 7) / 8 = 2 bytes.
        const unsigned __int128 bytes = (bits + 7) / 8;
        return bytes > uint64_t(kMaxCost) ? -1 : int64_t(bytes);
    }
    if (dynamic_cast<const IDOMFont*>(object)) return 10240;
    return -1;
}

shared_ptr<IDOMGroup> wrapGlyphRunInGroup(shared_ptr<IDOMGlyphs>& run, IKPLClassFactory* classFactory,
                                          const char* place) {
    using Matrix = CTransformMatrix<double>;
    const shared_ptr<IDOMBrush> mask = run->getOpacityMask();
    shared_ptr<IDOMSolidColorBrush> solid = objectCast<IDOMSolidColorBrush>(run->getFill());
    shared_ptr<IDOMColor> colour = solid ? solid->getColor() : nullptr;
    // Brush opacity times colour alpha: 0.5 and 0.5 give 0.25, and a run opacity of 0.8 then makes
    // a group of 0.2. A fill that is not solid gives 1 and stays with the run.
    const double factor = solid ? double(solid->getOpacity()) * (colour ? double(colour->getAlpha()) : 1.0) : 1.0;
    const bool transparent =
        mask || run->getOpacity() != 1.0f || run->getBlendMode() != kDOMBlendModeNormal || factor != 1.0;

    // The edits below go to the clone, and `run` is replaced only at the end, so an error on the
    // way leaves the caller with the run it passed in.
    shared_ptr<IDOMGlyphs> clone = cloneAs<IDOMGlyphs>(run, classFactory);
    shared_ptr<IDOMGroup> group;
    if (transparent) {
        const float opacity = float(double(run->getOpacity()) * factor);
        group = IDOMTransparencyGroup::create(classFactory, Matrix(), nullptr, opacity, mask, run->getBlendMode(),
                                              nullptr, false, false);
        if (!group) transformFail(KPL_ERR_UNDEFINED, place, __LINE__);
        // The group now applies these three; left on the run they would take effect twice.
        clone->setOpacityMask(nullptr);
        clone->setBlendMode(kDOMBlendModeNormal);
        clone->setOpacity(1.0f);
        if (colour && colour->getAlpha() != 1.0f) {
            // The colour came from the original run's fill, so a copy is made opaque instead.
            colour = cloneAs<IDOMColor>(colour, classFactory);
            colour->setAlpha(1.0f);
        }
        if (factor != 1.0 && colour) clone->setFill(IDOMSolidColorBrush::create(classFactory, colour, 1.0f));
    } else {
        group = IDOMGroup::create(classFactory, Matrix(), nullptr);
        if (!group) transformFail(KPL_ERR_UNDEFINED, place, __LINE__);
    }
    // Each value is read from the clone before it is reset there. The group places and clips the
    // content, and the run inside is left with an identity transform and no clip.
    group->setTransform(clone->getTransform());
    clone->setTransform(Matrix());
    group->setClip(clone->getClip());
    clone->setClip(nullptr);
    group->setUserValue(clone->getUserValue());
    clone->setUserValue(nullptr);
    run = clone;
    return group;
}

}  // namespace TulnOrvo
