// Transform chains: one shared cache, one abort object and one progress tick
// for a list of transforms run in order.
#include "transformchain.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\transformchain";

// The default argument takes its line number where fail is called, so an error names the check
// that failed and not this helper.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// Runs its transforms in list order, each on the result of the one before. Transforms that
// implement ITransformPriv work on the chain's cache, the others keep whatever they have. The
// chain reports one tick for a whole run over a node or page, however many transforms it holds.
class CTransformChain : public ITransformChain {
public:
    // A chain over the cache (a clone's) or, without one, over a new one.
    CTransformChain(IKPLClassFactory* factory, shared_ptr<CTransformCache> cache) : m_cache(std::move(cache)) {
        if (!m_cache) {
            m_cache = makeObject<CTransformCache>();
            m_cache->init(kChainCacheCost, factory);
        }
    }
    // The members go in the order implicit destruction would take, the reverse of their
    // declaration.
    ~CTransformChain() override {
        m_abort.reset();
        m_tick.reset();
        m_innerMonitor.reset();
        m_monitor.reset();
        m_cache.reset();
        m_transforms.clear();
    }

    void removeTransform(uint32_t index) override {
        // An index equal to the size is already out of range, so an empty list rejects every
        // index.
        if (index >= m_transforms.size()) fail(KPL_ERR_BAD_ARGUMENTS);
        m_transforms.erase(index);
    }
    void appendTransform(const shared_ptr<ITransform>& transform) override {
        // Comes before the insertion because it can throw: a null transform is refused with the
        // list unchanged.
        adopt(transform);
        m_transforms.push_back(transform);
    }
    void prependTransform(const shared_ptr<ITransform>& transform) override {
        adopt(transform);
        m_transforms.insert(0, transform);
    }
    CTransformList getTransforms() override { return m_transforms; }

    shared_ptr<IDOMNode> transform(const shared_ptr<IDOMNode>& node, bool& changed) override {
        changed = false;
        shared_ptr<IDOMNode> current = node;
        for (const shared_ptr<ITransform>& t : m_transforms) {
            shared_ptr<IDOMNode> result;
            bool one = false;
            // Each transform gets a fresh state, so nothing gathered on the way down by an earlier
            // walk reaches the next one.
            t->transform(result, current, &one, true, CTransformState());
            current = std::move(result);
            changed |= one;
        }
        if (m_tick) m_tick->tick();
        return current;
    }
    shared_ptr<IDOMNode> transform(const shared_ptr<IDOMNode>& node) override {
        bool changed = false;
        return transform(node, changed);
    }

    void transformPage(const shared_ptr<IPage>& page, bool transformContent, bool transformAnnotations) override {
        if (!m_transforms.empty()) {
            if (!page) fail(KPL_ERR_BAD_ARGUMENTS);
            // Has to be read before getContent below, because afterwards it could no longer tell
            // who loaded the page.
            const bool wasLoaded = page->isLoaded();
            // Loaded once for the list: every transform finds it loaded and none releases it.
            if (transformContent && !wasLoaded) (void)page->getContent();
            for (const shared_ptr<ITransform>& t : m_transforms)
                t->transformPage(page, transformContent, transformAnnotations);
            // The content is released only if this call loaded it and the page is not edited. A
            // page the caller had loaded stays loaded.
            if (!page->isEdited() && !wasLoaded) page->releaseContent();
        }
        // Ticks for an empty list too, in which case the page is not looked at, not even for null.
        if (m_tick) m_tick->tick();
    }

    void flushCaches() override {
        if (!m_cache) fail(KPL_ERR_UNDEFINED);
        m_cache->flush();
        // The ITransformPriv ones were given m_cache by adopt, so the flush above covers them.
        for (const shared_ptr<ITransform>& t : m_transforms)
            if (!dynamic_cast<ITransformPriv*>(t.get())) t->flushCaches();
    }

    shared_ptr<ITransformChain> clone() override {
        // The cache is passed on, so the constructor never needs the null factory. The copied list
        // refers to the same transform objects, and they are not adopted again.
        shared_ptr<CTransformChain> copy = makeObject<CTransformChain>(nullptr, m_cache);
        copy->m_transforms = m_transforms;
        copy->setProgressMonitor(m_monitor);
        return copy;
    }

    void setProgressMonitor(const shared_ptr<IProgressMonitor>& monitor) override {
        m_monitor = monitor;
        if (monitor) {
            m_abort = monitor->getAbort();
            m_tick = monitor->getProgressTick();
        } else {
            m_abort.reset();
            m_tick.reset();
        }
        // Built from the abort object alone: the transforms can be aborted, while ticking the
        // caller's progress stays with the chain.
        m_innerMonitor = IProgressMonitor::create(m_abort);
    }

private:
    void adopt(const shared_ptr<ITransform>& transform) {
        if (!m_cache) fail(KPL_ERR_UNDEFINED);
        if (!transform) fail(KPL_ERR_BAD_ARGUMENTS);
        transform->setProgressMonitor(m_innerMonitor);
        if (auto* priv = dynamic_cast<ITransformPriv*>(transform.get())) priv->setTransformCache(m_cache);
    }

    CTransformList m_transforms;
    shared_ptr<CTransformCache> m_cache;
    shared_ptr<IProgressMonitor> m_monitor;
    shared_ptr<IProgressMonitor> m_innerMonitor;
    shared_ptr<IProgressTick> m_tick;
    shared_ptr<IAbort> m_abort;
};

}  // namespace

shared_ptr<ITransformChain> ITransformChain::create(const shared_ptr<ITulnOrvo>& sdk,
                                                    const shared_ptr<IProgressMonitor>& monitor,
                                                    const CTransformList& transforms) {
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    IKPLClassFactory* factory = sdk->getClassFactory();
    if (!factory) fail(KPL_ERR_UNDEFINED);
    shared_ptr<CTransformChain> chain = makeObject<CTransformChain>(factory, nullptr);
    // Must precede the loop, since adopt hands each transform the inner monitor that exists at
    // that moment.
    chain->setProgressMonitor(monitor);
    for (const shared_ptr<ITransform>& t : transforms) chain->appendTransform(t);
    return chain;
}

}  // namespace TulnOrvo
