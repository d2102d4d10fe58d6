// Transform chains: the list operations, the shared cache, the monitor given
// to the transforms, one tick per call, loading and releasing pages, and clones.
#include "pagecropper.h"
#include "transformchain.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// A transform not on the common walk: counts what reaches it.
class CPlainTransform : public ITransform {
public:
    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool,
                   const CTransformState&) override {
        // The abort check comes first, so an aborted walk throws without being counted and leaves
        // out and changed untouched.
        if (abort && abort->isAborted()) throwKPLError(KPL_ERR_JOB_ABORTED);
        out = node;
        *changed = false;
        ++walks;
    }
    void transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& s,
                             const CTransformState&) override {
        out = s;
    }
    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& c, const CTransformState&) override {
        out = c;
    }
    void transformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& i, const CTransformState&) override {
        out = i;
    }
    void transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& b, int32_t,
                        const CTransformState&) override {
        out = b;
    }
    // The loaded state is recorded during the call because the chain may release the content as
    // soon as its transforms are done. The page is edited only when content is asked for, even
    // with edits set.
    void transformPage(const shared_ptr<IPage>& page, bool content, bool) override {
        ++pages;
        loadedWhenCalled = page->isLoaded();
        if (content && edits) page->edit();
    }
    void flushCaches() override { ++flushes; }
    // Keeps the abort and tick objects the monitor had at this moment. A null monitor clears both,
    // so a test can tell a monitor without a tick from no monitor at all.
    void setProgressMonitor(const shared_ptr<IProgressMonitor>& m) override {
        monitor = m;
        abort = m ? m->getAbort() : nullptr;
        tick = m ? m->getProgressTick() : nullptr;
    }
    int walks = 0, pages = 0, flushes = 0;
    bool edits = false, loadedWhenCalled = false;
    shared_ptr<IProgressMonitor> monitor;
    shared_ptr<IAbort> abort;
    shared_ptr<IProgressTick> tick;
};

// Null entries are passed on unfiltered, so that a test can see the chain itself reject them.
shared_ptr<ITransformChain> chainOf(std::initializer_list<shared_ptr<ITransform>> transforms,
                                    const shared_ptr<IProgressMonitor>& m = nullptr) {
    CTransformList list;
    for (const auto& t : transforms) list.push_back(t);
    return ITransformChain::create(root(), m, list);
}

// Plain pointers let a test compare identity and order in one expression. They own nothing, so the
// chain or the test must keep the transforms alive.
std::vector<ITransform*> listOf(const shared_ptr<ITransformChain>& chain) {
    std::vector<ITransform*> v;
    for (const auto& t : chain->getTransforms()) v.push_back(t.get());
    return v;
}

TEST(TransformChain, ListOperations) {
    shared_ptr<CPlainTransform> a = makeObject<CPlainTransform>(), b = makeObject<CPlainTransform>(),
                                c = makeObject<CPlainTransform>();
    shared_ptr<ITransformChain> chain = chainOf({});
    chain->prependTransform(a);
    EXPECT_EQ(listOf(chain), (std::vector<ITransform*>{a.get()}));
    chain->appendTransform(b);
    chain->prependTransform(c);
    EXPECT_EQ(listOf(chain), (std::vector<ITransform*>{c.get(), a.get(), b.get()}));
    // With three entries the valid indices are 0 to 2, so 3 is the first one out of range. The
    // size check after it shows that a refused removal leaves the list as it was.
    const CCaught atCount = caught([&] { chain->removeTransform(3); });
    EXPECT_EQ(atCount.code, 16);
    EXPECT_EQ(atCount.place, "transforms\\transformchain");
    EXPECT_EQ(listOf(chain).size(), 3u);
    chain->removeTransform(1);
    EXPECT_EQ(listOf(chain), (std::vector<ITransform*>{c.get(), b.get()}));
    // Index 0 works twice because the rest of the list moves down: the first call removes c, the
    // second removes b.
    chain->removeTransform(0);
    chain->removeTransform(0);
    EXPECT_TRUE(listOf(chain).empty());
    EXPECT_EQ(caught([&] { chain->appendTransform(nullptr); }).code, 16);
    EXPECT_EQ(caught([&] { chain->prependTransform(nullptr); }).code, 16);
    EXPECT_EQ(caught([&] { chainOf({nullptr}); }).code, 16);
    EXPECT_EQ(caught([&] { ITransformChain::create(nullptr, nullptr, {}); }).code, 16);
}

TEST(TransformChain, EachTransformSeesTheWholeOutputOfTheOneBefore) {
    shared_ptr<IDOMPathNode> replacement = path(nullBrush());
    shared_ptr<CTestTransform> first = testTransform(), second = testTransform();
    // The handler swaps the path for another object and reports the change through the flag. The
    // second transform alters nothing, so the flag the chain returns must gather changes over all
    // transforms and not repeat the last answer.
    first->onNode["PathNode"] = [&](const shared_ptr<IDOMNode>&, bool* changed) -> shared_ptr<IDOMNode> {
        *changed = true;
        return replacement;
    };
    shared_ptr<CTestTick> tick = makeObject<CTestTick>();
    shared_ptr<ITransformChain> chain = chainOf({first, second}, monitor(tick));
    bool changed = false;
    shared_ptr<IDOMNode> out = chain->transform(path(nullBrush()), changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out.get(), static_cast<IDOMNode*>(replacement.get()));
    EXPECT_EQ(second->calls, std::vector<std::string>{"PathNode"});
    // The transforms do not tick; the chain ticks once per call.
    EXPECT_EQ(tick->record, "t");
    // Both use the chain's cache.
    EXPECT_EQ(first->getTransformCache().get(), second->getTransformCache().get());
    EXPECT_EQ(first->getTransformCache()->getCostLimit(), kChainCacheCost);
}

TEST(TransformChain, EdgeCases) {
    {
        // An empty chain: the node back unchanged, a page not loaded, one tick each.
        shared_ptr<CTestTick> tick = makeObject<CTestTick>();
        shared_ptr<ITransformChain> chain = chainOf({}, monitor(tick));
        shared_ptr<IDOMNode> node = group();
        // Starts out true so that the check below fails unless the chain writes false itself, even
        // with no transform to run.
        bool changed = true;
        EXPECT_EQ(chain->transform(node, changed).get(), node.get());
        EXPECT_FALSE(changed);
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(page(), false);
        chain->transformPage(pg, true, true);
        EXPECT_EQ(pg->loads, 0);
        EXPECT_EQ(tick->record, "tt");
    }
    {
        // After an empty monitor, transforms added later have no abort object
        // (those added before keep theirs) and the chain no longer ticks.
        shared_ptr<CTestTick> tick = makeObject<CTestTick>();
        shared_ptr<CTestAbort> abort = makeObject<CTestAbort>(1);
        shared_ptr<CPlainTransform> before = makeObject<CPlainTransform>(), after = makeObject<CPlainTransform>();
        shared_ptr<ITransformChain> chain = chainOf({before}, monitor(tick, abort));
        EXPECT_EQ(before->abort.get(), static_cast<IAbort*>(abort.get()));
        // The chain passes on its abort object but holds back its tick. A transform that had the
        // tick as well would advance the progress in addition to the chain's own tick per call.
        EXPECT_FALSE(before->tick);
        chain->setProgressMonitor(nullptr);
        chain->appendTransform(after);
        // A transform added to a chain without a monitor still receives a monitor object, one that
        // carries neither abort nor tick.
        ASSERT_TRUE(after->monitor);
        EXPECT_FALSE(after->abort);
        EXPECT_FALSE(after->tick);
        // The error comes from the first transform, which still holds the abort object it was
        // given before the chain's monitor was removed.
        EXPECT_EQ(caught([&] { chain->transform(group()); }).code, 15);
        EXPECT_EQ(tick->record, "");
    }
    {
        // Content the chain loaded is released when nobody edited the page...
        shared_ptr<CPlainTransform> t = makeObject<CPlainTransform>();
        // Two transforms with a single load show that the chain loads the page once for the whole
        // run, not once per transform.
        shared_ptr<ITransformChain> chain = chainOf({t, makeObject<CPlainTransform>()});
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(page(), false);
        chain->transformPage(pg, true, false);
        EXPECT_EQ(pg->loads, 1);
        EXPECT_TRUE(t->loadedWhenCalled);
        EXPECT_FALSE(pg->isLoaded());
        // ... kept when it was loaded before, or when a transform edited the page.
        pg->getContent();
        chain->transformPage(pg, true, false);
        EXPECT_TRUE(pg->isLoaded());
        shared_ptr<CTestPage> edited = makeObject<CTestPage>(page(), false);
        t->edits = true;
        chain->transformPage(edited, true, false);
        EXPECT_TRUE(edited->isLoaded());
        // Without content nothing is loaded.
        shared_ptr<CTestPage> untouched = makeObject<CTestPage>(page(), false);
        // The transform still has edits set, but without content it does not touch the page, so
        // nothing here causes a load.
        chain->transformPage(untouched, false, true);
        EXPECT_EQ(untouched->loads, 0);
    }
    {
        // flushCaches reaches a transform without the private interface only.
        shared_ptr<CPlainTransform> plain = makeObject<CPlainTransform>();
        shared_ptr<CTestTransform> walker = testTransform();
        shared_ptr<ITransformChain> chain = chainOf({plain, walker, IPageCropperTransform::create(root(), nullptr)});
        chain->flushCaches();
        EXPECT_EQ(plain->flushes, 1);
        // The walker keeps its results in the chain's cache, which the chain empties itself. Its
        // own flushCaches is therefore not called, while the plain transform has no other way to
        // learn of the flush.
        EXPECT_EQ(walker->flushes, 0);
    }
}

TEST(TransformChain, ACloneSharesTheCache) {
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) { x.changesColors = true; });
    shared_ptr<ITransformChain> chain = chainOf({t});
    // The copy holds the same transform objects, not copies of them, so t->calls records the work
    // of both chains and a single count covers them.
    shared_ptr<ITransformChain> copy = chain->clone();
    EXPECT_EQ(listOf(copy), listOf(chain));
    shared_ptr<IDOMBrush> g = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    shared_ptr<IDOMPathNode> p = path(g);
    // A lambda rather than a stored number, because the calls list grows with each walk and must
    // be counted afresh.
    auto gradients = [&] { return std::count(t->calls.begin(), t->calls.end(), "LinearGradientBrush"); };
    chain->transform(p);
    // Puts the original gradient back, since the walk may have replaced the fill. The key of a
    // gradient depends on the object, so the second walk can hit only if it meets g again.
    p->setFill(g);
    copy->transform(p);
    EXPECT_EQ(gradients(), 1);  // found in the shared cache
    copy->flushCaches();
    p->setFill(g);
    chain->transform(p);
    EXPECT_EQ(gradients(), 2);  // the flush reached the chain's cache too
    // The clone has its own list.
    copy->removeTransform(0);
    EXPECT_EQ(listOf(chain).size(), 1u);
}

}  // namespace
}  // namespace TulnOrvo::test
