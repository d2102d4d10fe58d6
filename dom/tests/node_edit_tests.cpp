// Tree editing: random edit sequences checked link by link against a model,
// and the refusals of the editing operations.
#include <algorithm>
#include <map>
#include <random>

#include "domgroup.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// Runs node trees through the editing calls of the node interface and compares the outcome with an
// expected shape. The random test applies each accepted edit to the real nodes and to an
// index-based model, then walks all links and reference counts after the step. The other tests
// build small fixed trees and check results, error codes, messages and the state after a refusal.
// The model does no checking of its own, so the random test must decide whether an edit is legal
// before it touches either side. Nodes stay in local smart pointers throughout, which keeps a
// detached node valid for inspection.
constexpr const char* kNodePlace = "dom\\domnode";

// The expected shape of the forest: each node's ordered children and its parent.
class CTreeModel {
public:
    // Starts with n unconnected nodes. A parent of -1 means none, and the tests below use -1 for
    // "no node" in the same way.
    explicit CTreeModel(size_t n) : m_children(n), m_parent(n, -1) {}

    int parent(int c) const { return m_parent[c]; }
    const std::vector<int>& children(int p) const { return m_children[p]; }
    // Climbs the parent chain from n, so a node is not its own ancestor. With 0 above 1 above 2,
    // isAncestor(0, 2) visits 1, then 0, and returns true. The loop ends only because the model
    // holds no cycle, which callers ensure by testing before they insert.
    bool isAncestor(int a, int n) const {
        for (int p = m_parent[n]; p >= 0; p = m_parent[p])
            if (p == a) return true;
        return false;
    }
    // A prev of -1 puts c at the front, otherwise c goes directly behind prev: children {4, 7}
    // with prev 4 and c 9 become {4, 9, 7}. prev must be a child of p, because a failed search
    // yields end() and stepping past that is undefined. c must have no parent, or it would stand
    // in two child lists.
    void insertAfter(int p, int prev, int c) {
        auto& v = m_children[p];
        auto at = prev < 0 ? v.begin() : std::find(v.begin(), v.end(), prev) + 1;
        v.insert(at, c);
        m_parent[c] = p;
    }
    // c must be in p's list, since erasing end() is undefined. The children of c stay with it, so
    // a whole subtree comes loose.
    void extract(int p, int c) {
        auto& v = m_children[p];
        v.erase(std::find(v.begin(), v.end(), c));
        m_parent[c] = -1;
    }
    // Overwrites the slot, so the new node takes the old one's position among its siblings. newC
    // must be free beforehand, because its former parent's list is not touched.
    void replace(int p, int oldC, int newC) {
        auto& v = m_children[p];
        *std::find(v.begin(), v.end(), oldC) = newC;
        m_parent[oldC] = -1;
        m_parent[newC] = p;
    }

private:
    // The two tables must agree: m_parent[c] is p exactly when c stands once in m_children[p]. The
    // three editing methods update both.
    std::vector<std::vector<int>> m_children;
    std::vector<int> m_parent;
};

class NodeEditTest : public DOMTest {
protected:
    // Every link of every node against the model, and every reference count:
    // the test holds one reference, and a node in a tree one more (its parent
    // or previous sibling).
    void checkAll(const CTreeModel& model, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        // Turns node pointers back into model indices, so that links can be compared as plain
        // numbers.
        std::map<const IDOMNode*, int> index;
        for (size_t i = 0; i < nodes.size(); ++i) index[nodes[i].get()] = int(i);
        // A null link becomes -1, the model's value for none. A link to a node outside the test
        // makes at() throw, so it cannot pass as a valid index.
        auto idOf = [&](const shared_ptr<IDOMNode>& n) { return n ? index.at(n.get()) : -1; };
        for (size_t i = 0; i < nodes.size(); ++i) {
            const IDOMNode* n = nodes[i].get();
            const std::vector<int>& kids = model.children(int(i));
            ASSERT_EQ(idOf(n->getParent()), model.parent(int(i))) << "parent of " << i;
            ASSERT_EQ(n->hasChildren(), !kids.empty());
            ASSERT_EQ(idOf(n->getFirstChild()), kids.empty() ? -1 : kids.front());
            ASSERT_EQ(idOf(n->getLastChild()), kids.empty() ? -1 : kids.back());
            // A null starting point means "from the end": the next child after null is the first
            // one, the previous child before null is the last.
            ASSERT_EQ(idOf(n->getNextChild(nullptr)), kids.empty() ? -1 : kids.front());
            ASSERT_EQ(idOf(n->getPreviousChild(nullptr)), kids.empty() ? -1 : kids.back());
            for (size_t k = 0; k < kids.size(); ++k) {
                const shared_ptr<IDOMNode>& c = nodes[kids[k]];
                ASSERT_EQ(idOf(c->getPreviousSibling()), k == 0 ? -1 : kids[k - 1]) << "prev of " << kids[k];
                ASSERT_EQ(idOf(c->getNextSibling()), k + 1 == kids.size() ? -1 : kids[k + 1]) << "next of " << kids[k];
                ASSERT_EQ(idOf(n->getNextChild(c)), k + 1 == kids.size() ? -1 : kids[k + 1]);
                ASSERT_EQ(idOf(n->getPreviousChild(c)), k == 0 ? -1 : kids[k - 1]);
            }
            // Roots appear in no child list, so the loop above never reaches their sibling links.
            // A stale link left by an extraction would show up here.
            if (model.parent(int(i)) < 0) {
                ASSERT_FALSE(n->getPreviousSibling());
                ASSERT_FALSE(n->getNextSibling());
            }
            // The pointers returned by the getters above are temporaries that are gone by now. The
            // vector is passed by reference for the same reason: a copy would add one to each
            // count.
            ASSERT_EQ(n->getRefCount(), model.parent(int(i)) < 0 ? 1 : 2) << "references of " << i;
        }
    }

};

TEST_F(NodeEditTest, RandomEditSequencesKeepEveryLinkRight) {
    constexpr int kNodes = 14;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        // A failure can be replayed from the printed seed, but only with the same standard
        // library, as the mapping done by uniform_int_distribution differs between
        // implementations.
        std::mt19937 rng(seed);
        std::vector<shared_ptr<IDOMNode>> nodes;
        for (int i = 0; i < kNodes; ++i) nodes.push_back(makeGroup(f()));
        CTreeModel model(kNodes);
        // Yields 0 to n - 1, so n must be at least 1.
        auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        // A random child of p, or -1 when it has none (or, with `orNull`, sometimes -1).
        auto pickChild = [&](int p, bool orNull) {
            const auto& k = model.children(p);
            // The empty test has to come first, because the last line would otherwise call
            // pick(0). With `orNull`, one call in four gives -1 even though there are children.
            if (k.empty() || (orNull && pick(4) == 0)) return -1;
            return k[pick(int(k.size()))];
        };
        auto node = [&](int i) { return i < 0 ? shared_ptr<IDOMNode>() : nodes[i]; };

        for (int step = 0; step < 1500; ++step) {
            const int p = pick(kNodes);
            const int c = pick(kNodes);
            // Three reasons to refuse c under p: it already has a parent, it is p itself, or it
            // lies above p and would close a cycle. This is worked out from the model before the
            // edit, and holds only until the model changes.
            const bool refused = model.parent(c) >= 0 || c == p || model.isAncestor(c, p);
            switch (pick(6)) {
                case 0:  // append
                    if (refused) {
                        expectKPLError([&] { nodes[p]->appendChild(nodes[c]); }, 510, nullptr, kNodePlace);
                    } else {
                        const auto& k = model.children(p);
                        // k refers to the live child list, so the last index is read out before
                        // the model's insertion changes that list.
                        const int last = k.empty() ? -1 : k.back();
                        nodes[p]->appendChild(nodes[c]);
                        model.insertAfter(p, last, c);
                    }
                    break;
                case 1: {  // insert after a child, or at the front
                    // prev is a child of p or null, so when this call is refused the cause can
                    // only be c.
                    const int prev = pickChild(p, true);
                    if (refused) {
                        expectKPLError([&] { nodes[p]->insertAfter(node(prev), nodes[c], true); }, 510);
                    } else {
                        nodes[p]->insertAfter(node(prev), nodes[c], true);
                        model.insertAfter(p, prev, c);
                    }
                    break;
                }
                case 2: {  // insert after a node of another parent: refused
                    // c serves here as the misplaced sibling rather than as the node to insert.
                    const int other = model.parent(c) >= 0 ? c : -1;
                    if (other >= 0 && model.parent(other) != p) {
                        const int fresh = pick(kNodes);
                        // The fresh node has to be insertable in its own right, so that the
                        // sibling's parent is the only thing left to object to. When no such pair
                        // comes up, the step edits nothing.
                        if (model.parent(fresh) < 0 && fresh != p && !model.isAncestor(fresh, p))
                            expectKPLError([&] { nodes[p]->insertAfter(nodes[other], nodes[fresh], false); }, 510,
                                           "Previous sibling's parent is not the target node");
                    }
                    break;
                }
                case 3: {  // extract a child, the first child, or a non-child
                    if (pick(5) == 0) {
                        // Passing null extracts the first child, or returns null when there is
                        // none. The expected index is read before the call and stays -1 for a
                        // childless p, which node() turns into null for the comparison.
                        const int first = model.children(p).empty() ? -1 : model.children(p).front();
                        shared_ptr<IDOMNode> got = nodes[p]->extractChild(nullptr);
                        ASSERT_EQ(got.get(), node(first).get());
                        if (first >= 0) model.extract(p, first);
                    } else if (model.parent(c) == p) {
                        ASSERT_EQ(nodes[p]->extractChild(nodes[c]).get(), nodes[c].get());
                        model.extract(p, c);
                    } else {
                        // Here c may be a root, a child of some other node or p itself; the same
                        // refusal is expected for all of them.
                        expectKPLError([&] { nodes[p]->extractChild(nodes[c]); }, 510,
                                       "Attempted to extract a child from a node that is not its parent");
                    }
                    break;
                }
                case 4: {  // replace a child by a free node
                    const int old = pickChild(p, false);
                    if (old < 0) break;
                    // A c equal to old counts as `refused`, because it has a parent, yet replacing
                    // a node by itself is allowed. Both branches leave that case out;
                    // RefusedReplacementsLeaveTheTreeAsItWas covers it.
                    if (refused && c != old) {
                        expectKPLError([&] { nodes[p]->replaceChild(nodes[old], nodes[c]); }, 510);
                    } else if (c != old) {
                        nodes[p]->replaceChild(nodes[old], nodes[c]);
                        model.replace(p, old, c);
                    }
                    break;
                }
                case 5: {  // move a child to another parent
                    const int from = model.parent(c);
                    if (from < 0) break;
                    // `moved` is an extra reference to the node. It ends with this case block,
                    // before checkAll counts references.
                    shared_ptr<IDOMNode> moved = nodes[from]->extractChild(nodes[c]);
                    model.extract(from, c);
                    // `refused` is out of date now that c has lost its parent, so the test is made
                    // anew. If p lies in the subtree of c, for instance when c is 2 and p is its
                    // child 5, c simply stays a root.
                    if (c != p && !model.isAncestor(c, p)) {
                        // Picked after the extraction: when p is also the old parent, an earlier
                        // pick could have returned c itself as its own previous sibling.
                        const int prev = pickChild(p, true);
                        nodes[p]->insertAfter(node(prev), moved, false);
                        model.insertAfter(p, prev, c);
                    }
                    break;
                }
            }
            // A fatal assertion inside checkAll leaves only checkAll. This wrapper also ends the
            // test, so the reported step is the first one that broke something.
            ASSERT_NO_FATAL_FAILURE(checkAll(model, nodes)) << "seed " << seed << " step " << step;
        }
    }
}

TEST_F(NodeEditTest, CompletedNodeRefusesAppendButNotUncheckedInsert) {
    auto parent = makeGroup(f());
    auto first = makeGroup(f());
    auto child = makeGroup(f());
    EXPECT_TRUE(parent->appendChild(first)) << "a linked child is answered true";
    parent->setCompleted();
    // The message tells this refusal apart from the others that share code 510.
    expectKPLError([&] { parent->appendChild(child); }, 510, "Attempt to add child node to completed node",
                   kNodePlace);
    EXPECT_FALSE(child->getParent());
    expectKPLError([&] { parent->insertAfter(first, child, true); }, 510,
                   "Attempt to add child node to completed node");
    // With false as the last argument the completed flag is not consulted. The check of the
    // previous sibling's parent remains, as the random test shows with the same argument.
    EXPECT_TRUE(parent->insertAfter(nullptr, child, false));
    EXPECT_EQ(parent->getFirstChild().get(), child.get());
    EXPECT_EQ(first->getPreviousSibling().get(), child.get());
    // Extracting and replacing ignore the flag.
    EXPECT_EQ(parent->extractChild(child).get(), child.get());
    // `child` was extracted just before, so `first` is the only child left and the list afterwards
    // holds `child` alone.
    parent->replaceChild(first, child);
    EXPECT_EQ(childrenOf(parent.get()), std::vector<IDOMNode*>{child.get()});
}

TEST_F(NodeEditTest, RefusedInsertionsReportTheirReason) {
    auto a = makeGroup(f());
    auto b = makeGroup(f());
    auto c = makeGroup(f());
    a->appendChild(b);
    b->appendChild(c);
    // A null argument has its own code, 16, while misplaced nodes give 510.
    expectKPLError([&] { a->appendChild(nullptr); }, 16, nullptr, kNodePlace);
    expectKPLError([&] { a->appendChild(a); }, 510, "Attempting to add a node to itself");
    // b is both a child of a and an ancestor of c, and the expected message is the one about the
    // parent. The cycle message therefore needs a node without a parent, such as the root used
    // next.
    expectKPLError([&] { c->appendChild(b); }, 510, "Attempting to insert a child node that already has a parent");
    // The root of the tree would make a cycle.
    expectKPLError([&] { c->appendChild(a); }, 510, "Attempting to add a node to itself");
    EXPECT_FALSE(a->getParent());
    EXPECT_FALSE(c->hasChildren());
    // c is a grandchild of a, and only direct children can be extracted.
    expectKPLError([&] { a->extractChild(c); }, 510,
                   "Attempted to extract a child from a node that is not its parent");
    EXPECT_EQ(c->getParent().get(), b.get());
    // After extracting, the same node can be appended elsewhere.
    b->extractChild(c);
    a->appendChild(c);
    EXPECT_EQ(childrenOf(a.get()), (std::vector<IDOMNode*>{b.get(), c.get()}));
}

TEST_F(NodeEditTest, ExtractAndReplaceKeepTheEnds) {
    auto p = makeGroup(f());
    EXPECT_FALSE(p->extractChild(nullptr));
    EXPECT_FALSE(p->getNextChild(nullptr));
    shared_ptr<IDOMNode> k[3] = {makeGroup(f()), makeGroup(f()), makeGroup(f())};
    for (auto& n : k) p->appendChild(n);
    // Removing the tail must move the last-child link back to k[1] and clear the next link of
    // k[1].
    p->extractChild(k[2]);
    EXPECT_EQ(p->getLastChild().get(), k[1].get());
    EXPECT_FALSE(k[1]->getNextSibling());
    auto r = makeGroup(f());
    // Replacing the head must redirect the parent's first-child link and the previous link of
    // k[1], and leave k[0] with no links into the tree.
    p->replaceChild(k[0], r);
    EXPECT_EQ(p->getFirstChild().get(), r.get());
    EXPECT_EQ(k[1]->getPreviousSibling().get(), r.get());
    EXPECT_FALSE(k[0]->getParent());
    EXPECT_FALSE(k[0]->getNextSibling());

    // An only child is first and last at once, so replacing it has to update both end links and
    // extracting it has to clear both.
    auto only = makeGroup(f());
    auto q = makeGroup(f());
    auto repl = makeGroup(f());
    q->appendChild(only);
    q->replaceChild(only, repl);
    EXPECT_EQ(q->getFirstChild().get(), repl.get());
    EXPECT_EQ(q->getLastChild().get(), repl.get());
    EXPECT_EQ(repl->getParent().get(), q.get());
    q->extractChild(repl);
    EXPECT_FALSE(q->hasChildren());
    EXPECT_FALSE(q->getFirstChild());
    EXPECT_FALSE(q->getLastChild());
}

// Replacing checks what inserting and extracting check: a wrong call would
// otherwise unlink the wrong node, crash on a null or close a cycle.
TEST_F(NodeEditTest, RefusedReplacementsLeaveTheTreeAsItWas) {
    auto root = makeGroup(f());
    auto parent = makeGroup(f());
    auto a = makeGroup(f());
    auto b = makeGroup(f());
    auto elsewhere = makeGroup(f());
    auto held = makeGroup(f());
    auto loose = makeGroup(f());
    root->appendChild(parent);
    parent->appendChild(a);
    parent->appendChild(b);
    elsewhere->appendChild(held);
    struct Case {
        const char* what;
        shared_ptr<IDOMNode> target, oldChild, newChild;
        int code;
        const char* message;
    };
    // `root` is the new node in the last two cases because it has no parent. Any node below it
    // would run into the refusal for nodes that already have one.
    const Case cases[] = {
        {"null old child", parent, nullptr, loose, 16, nullptr},
        {"null new node", parent, a, nullptr, 16, nullptr},
        {"old node not a child", parent, held, loose, 510,
         "Attempted to extract a child from a node that is not its parent"},
        {"new node has a parent", parent, a, held, 510, "Attempting to insert a child node that already has a parent"},
        {"new node is this node", root, parent, root, 510, "Attempting to add a node to itself"},
        {"new node is an ancestor", parent, a, root, 510, "Attempting to add a node to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectKPLError([&] { c.target->replaceChild(c.oldChild, c.newChild); }, c.code, c.message, kNodePlace);
        // All cases share one tree, so these checks also guarantee that the next case starts from
        // the same shape.
        EXPECT_EQ(childrenOf(parent.get()), (std::vector<IDOMNode*>{a.get(), b.get()}));
        EXPECT_EQ(a->getParent().get(), parent.get());
        EXPECT_FALSE(loose->getParent());
        EXPECT_EQ(held->getParent().get(), elsewhere.get());
        EXPECT_EQ(parent->getParent().get(), root.get());
    }
    // A node put in its own place stays there.
    parent->replaceChild(b, b);
    EXPECT_EQ(childrenOf(parent.get()), (std::vector<IDOMNode*>{a.get(), b.get()}));
    EXPECT_EQ(parent->getLastChild().get(), b.get());
}

// The tree is a over b and d, with c under b. The relation is strict and follows parents only: a
// node is not its own ancestor, and neither a sibling nor a descendant counts.
TEST_F(NodeEditTest, AncestorTest) {
    auto a = makeGroup(f());
    auto b = makeGroup(f());
    auto c = makeGroup(f());
    auto d = makeGroup(f());
    a->appendChild(b);
    a->appendChild(d);
    b->appendChild(c);
    EXPECT_TRUE(a->isAncestorOf(c));
    EXPECT_TRUE(b->isAncestorOf(c));
    EXPECT_FALSE(a->isAncestorOf(a));
    EXPECT_FALSE(d->isAncestorOf(c));
    EXPECT_FALSE(b->isAncestorOf(d));
    EXPECT_FALSE(c->isAncestorOf(a));
    expectKPLError([&] { a->isAncestorOf(nullptr); }, 16);
}

}  // namespace
}  // namespace KPL::test
