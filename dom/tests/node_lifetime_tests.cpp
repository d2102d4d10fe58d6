// Ownership and destruction: long chains and deep trees are released without
// recursion, listeners run exactly once on the releasing thread, nodes held
// elsewhere survive detached.
#include <thread>
#include <vector>

#include "domgroup.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// Builds trees and chains of nodes, drops the references to them and checks what is released,
// when, and on which thread. Most tests compare a counter of live path nodes before and after the
// release; the listener tests record or count callbacks instead, or as well. Raw node pointers
// kept across a release own nothing, so they serve for comparison, or are followed only while
// another owner keeps the node. Where several threads take part, they are joined before the
// results are read.
class NodeLifetimeTest : public DOMTest {
protected:
    // Counts path nodes only. Nodes from makeGroup do not show up, which is why tests with a group
    // as parent expect one less than the tree holds.
    int64_t live() const { return CTestPath::s_live.load() - m_liveBefore; }

    // The fixture is constructed anew for each test, so the baseline absorbs whatever was alive
    // before the test began.
    int64_t m_liveBefore = CTestPath::s_live.load();
};

TEST_F(NodeLifetimeTest, MillionChildrenAreReleasedOneAtATime) {
    constexpr int kCount = 1000000;
    shared_ptr<IDOMNode> parent = makePath();
    // The temporary pointer dies with the statement, leaving the tree as the child's only owner.
    // Were siblings released by nested calls, one per node, a million of them would exhaust an
    // ordinary stack.
    for (int i = 0; i < kCount; ++i) parent->appendChild(makePath());
    EXPECT_EQ(live(), kCount + 1);
    parent.reset();
    EXPECT_EQ(live(), 0);
}

TEST_F(NodeLifetimeTest, FreeStandingMillionSiblingChainIsReleased) {
    // A chain linked through the raw link setters, without a parent.
    constexpr int kCount = 1000000;
    shared_ptr<IDOMNode> head = makePath();
    IDOMNode* tail = head.get();
    for (int i = 1; i < kCount; ++i) {
        shared_ptr<IDOMNode> n = makePath();
        n->setPreviousSibling(tail);
        // This link is what keeps n alive after the loop body ends; without it `tail` would dangle
        // in the next round. The link back takes a raw pointer.
        tail->setNextSibling(n);
        tail = n.get();
    }
    EXPECT_EQ(live(), kCount);
    head.reset();
    EXPECT_EQ(live(), 0);
}

// Builds a chain of `depth` nodes, each the only child of the one before.
std::vector<IDOMNode*> buildDeepChain(shared_ptr<IDOMNode>& root, int depth) {
    // The returned pointers hold no references and are valid only while `root`, or another owner
    // further down, keeps the nodes. The root is always made, so a depth below 1 still gives one
    // node.
    std::vector<IDOMNode*> chain;
    root = makePath();
    chain.push_back(root.get());
    for (int i = 1; i < depth; ++i) {
        shared_ptr<IDOMNode> n = makePath();
        chain.back()->appendChild(n);
        chain.push_back(n.get());
    }
    return chain;
}

TEST_F(NodeLifetimeTest, HundredThousandDeepChainIsReleased) {
    constexpr int kDepth = 100000;
    shared_ptr<IDOMNode> root;
    buildDeepChain(root, kDepth);
    EXPECT_EQ(live(), kDepth);
    root.reset();
    EXPECT_EQ(live(), 0);
}

// Nodes reached through properties rather than child links are released by
// the same teardown, nested: past the nesting limit their children are put
// aside, and must still be released before the last release returns.
TEST_F(NodeLifetimeTest, ContentBehindANestingOfPropertiesIsReleased) {
    constexpr int kNesting = 48;
    shared_ptr<IDOMNode> first = makePath();
    shared_ptr<IDOMNode> last = first;
    for (int i = 1; i < kNesting; ++i) {
        shared_ptr<IDOMNode> n = makePath();
        // The property value holds a reference to n. Once `last` has moved on, that is the only
        // thing keeping n alive.
        last->setProperty("next", PValue(shared_ptr<IRCObject>(n)));
        last = n;
    }
    shared_ptr<IDOMNode> deep;
    buildDeepChain(deep, 1000);
    last->appendChild(deep);
    // Both local references must go, so that `first` alone holds the whole structure: 48 nodes
    // linked by properties and 1000 in the chain, 1048 in all.
    deep.reset();
    last.reset();
    EXPECT_EQ(live(), kNesting + 1000);
    first.reset();
    EXPECT_EQ(live(), 0);
}

TEST_F(NodeLifetimeTest, DeepNodeHeldElsewhereSurvivesDetachedWithItsSubtree) {
    constexpr int kDepth = 20000;
    shared_ptr<IDOMNode> root;
    std::vector<IDOMNode*> chain = buildDeepChain(root, kDepth);
    // Deep enough that its ancestors no longer tear down nested.
    shared_ptr<IDOMNode> held(chain[10000]);
    // Stays valid after the root is released, because it belongs to the subtree that `held` keeps.
    IDOMNode* heldChild = chain[10001];
    root.reset();
    // Nodes 0 to 9999 are gone, and nodes 10000 to 19999 live on below `held`.
    EXPECT_EQ(live(), kDepth - 10000);
    EXPECT_FALSE(held->getParent());
    EXPECT_FALSE(held->getNextSibling());
    EXPECT_FALSE(held->getPreviousSibling());
    ASSERT_EQ(held->getFirstChild().get(), heldChild);
    EXPECT_EQ(heldChild->getParent().get(), held.get());
    held.reset();
    EXPECT_EQ(live(), 0);
}

TEST_F(NodeLifetimeTest, ReleasingAParentLeavesAHeldChildDetached) {
    shared_ptr<IDOMNode> parent = makeGroup(f());
    shared_ptr<IDOMNode> kids[3] = {makePath(), makePath(), makePath()};
    for (auto& k : kids) parent->appendChild(k);
    kids[1]->appendChild(makePath());
    shared_ptr<IDOMNode> held = kids[1];
    // After this the tree owns all three children, and only the middle one has a second owner. The
    // count of 4 is three children and one grandchild, as the parent is a group.
    for (auto& k : kids) k.reset();
    EXPECT_EQ(live(), 4);
    parent.reset();
    EXPECT_EQ(live(), 2);  // the held child and its own child
    EXPECT_FALSE(held->getParent());
    EXPECT_FALSE(held->getPreviousSibling());
    EXPECT_FALSE(held->getNextSibling());
    EXPECT_TRUE(held->hasChildren());
    // The parent gave up its reference as well as its links, so only `held` remains.
    EXPECT_EQ(held->getRefCount(), 1);
    // It can be inserted elsewhere.
    shared_ptr<IDOMNode> other = makeGroup(f());
    other->appendChild(held);
    EXPECT_EQ(held->getParent().get(), other.get());
}

// Collects listener calls in the order they arrive. The vector has no lock, so the calls must not
// overlap, and a log filled on another thread may be read only after that thread is joined.
struct ListenerLog {
    struct Call {
        IDOMNode* node;
        void* context;
        std::thread::id thread;
        bool childrenIntact;
    };
    std::vector<Call> calls;
    static void record(IDOMNode* node, void* context) {
        // The context is the address of a slot that points to the log, not the log itself. Several
        // registrations can thus share one log and still be told apart by their context.
        auto* log = *static_cast<ListenerLog**>(context);
        log->calls.push_back({node, context, std::this_thread::get_id(), node->hasChildren()});
    }
};

TEST_F(NodeLifetimeTest, ListenersRunOnceInOrderBeforeTheChildrenGo) {
    ListenerLog log;
    ListenerLog* ctx[4] = {&log, &log, &log, &log};
    shared_ptr<IDOMNode> parent = makeGroup(f());
    shared_ptr<IDOMNode> child = makePath();
    parent->appendChild(child);
    IDOMNode* rawParent = parent.get();
    IDOMNode* rawChild = child.get();
    // Registered first but expected last: the parent's own listeners run while its children are
    // still attached, and the child goes only afterwards.
    child->addListener(&ListenerLog::record, &ctx[3]);
    parent->addListener(&ListenerLog::record, &ctx[0]);
    parent->addListener(&ListenerLog::record, &ctx[1]);
    parent->addListener(&ListenerLog::record, &ctx[1]);  // the same pair twice: called twice
    parent->addListener(&ListenerLog::record, &ctx[2]);
    parent->removeListener(&ListenerLog::record, &ctx[2]);  // removed: never called
    // The parent still owns the child, so no listener may run yet.
    child.reset();
    EXPECT_TRUE(log.calls.empty());
    parent.reset();
    // Three calls for the parent, with contexts 0, 1 and 1, then one for the child with context 3.
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[0].context, &ctx[0]);
    EXPECT_EQ(log.calls[1].context, &ctx[1]);
    EXPECT_EQ(log.calls[2].context, &ctx[1]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log.calls[i].node, rawParent);
        EXPECT_TRUE(log.calls[i].childrenIntact);
    }
    EXPECT_EQ(log.calls[3].node, rawChild);
    EXPECT_EQ(log.calls[3].context, &ctx[3]);
}

TEST_F(NodeLifetimeTest, DuplicatePairIsRemovedAtOnce) {
    ListenerLog log;
    ListenerLog* ctx = &log;
    shared_ptr<IDOMNode> n = makePath();
    n->removeListener(&ListenerLog::record, &ctx);  // nothing registered: no error
    n->addListener(&ListenerLog::record, &ctx);
    n->addListener(&ListenerLog::record, &ctx);
    // One removal takes out both registrations of the pair, so no call is left for the release.
    n->removeListener(&ListenerLog::record, &ctx);
    n.reset();
    EXPECT_TRUE(log.calls.empty());
    expectKPLError([] { makePath()->addListener(nullptr, nullptr); }, 16);
    expectKPLError([] { makePath()->removeListener(nullptr, nullptr); }, 16);
}

TEST_F(NodeLifetimeTest, ListenersRunOnTheThreadThatDropsTheLastReference) {
    ListenerLog log;
    ListenerLog* ctx = &log;
    shared_ptr<IDOMNode> root = makeGroup(f());
    shared_ptr<IDOMNode> leaf = makePath();
    root->appendChild(leaf);
    leaf->addListener(&ListenerLog::record, &ctx);
    root->addListener(&ListenerLog::record, &ctx);
    leaf.reset();
    std::thread::id worker;
    // Moving `root` into the closure leaves the thread as the only owner, so its reset is the last
    // release. The lambda must be mutable, since reset changes the captured pointer.
    std::thread t([&, held = std::move(root)]() mutable {
        worker = std::this_thread::get_id();
        held.reset();
    });
    // The join orders the thread's writes to `worker` and the log before the reads below.
    t.join();
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].thread, worker);
    EXPECT_EQ(log.calls[1].thread, worker);
    EXPECT_EQ(live(), 0);
}

TEST_F(NodeLifetimeTest, ConcurrentReleasesTearDownOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> calls{0};
        shared_ptr<IDOMNode> root = makeGroup(f());
        for (int i = 0; i < 100; ++i) root->appendChild(makePath());
        root->addListener([](IDOMNode*, void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
        std::vector<std::thread> threads;
        // Each closure copies `root`, which makes nine owners with the original. Any of them may
        // be the last, and the listener must still run exactly once.
        for (int i = 0; i < 8; ++i) threads.emplace_back([held = root]() mutable { held.reset(); });
        root.reset();
        for (auto& t : threads) t.join();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(live(), 0);
    }
}

TEST_F(NodeLifetimeTest, ListenersAddedFromManyThreadsAllRun) {
    constexpr int kThreads = 8, kEach = 2000;
    std::atomic<int> calls{0};
    shared_ptr<IDOMNode> n = makePath();
    const DOMNodeListener never = [](IDOMNode*, void*) { ADD_FAILURE(); };
    std::vector<std::thread> threads;
    // t is captured by value, because the loop changes it while the threads are already running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                n->addListener([](IDOMNode*, void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
                // A pair of this thread's own that goes again at once.
                void* other = reinterpret_cast<void*>(uintptr_t(t * kEach + i + 1));
                // The context t * kEach + i + 1 is different for each thread and round (thread 1
                // starts at 2001). Removal drops all equal pairs, so a shared value could remove
                // another thread's entry. The pointer is never followed, as `never` must not be
                // called.
                n->addListener(never, other);
                n->removeListener(never, other);
            }
        });
    // The threads use n by reference, so it may be reset only after they have all finished.
    for (auto& t : threads) t.join();
    n.reset();
    EXPECT_EQ(calls.load(), kThreads * kEach);
}

TEST_F(NodeLifetimeTest, PropertyEnumeratorDoesNotKeepTheNodeAlive) {
    shared_ptr<IDOMNode> n = makePath();
    n->setProperty("a", PValue(int32_t(1)));
    shared_ptr<IInputEnumRC<KPLSysString>> names = n->enumerateProperties();
    EXPECT_EQ(n->getRefCount(), 1);
    // The count of 1 above shows that the enumerator holds no reference to the node, so it is
    // dropped first, while the node still exists.
    names.reset();
    n.reset();
    EXPECT_EQ(live(), 0);
}

}  // namespace
}  // namespace KPL::test
