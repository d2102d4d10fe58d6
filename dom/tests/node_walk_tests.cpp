// Pre-order walks with early stop, brush and form descent, searches, and the
// same operations over trees too deep for recursion.
#include <vector>

#include "domform.h"
#include "domgroup.h"
#include "domstructure.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

struct Visit {
    std::vector<IDOMNode*> order;
    int stopAt = -1;  // index of the visit that answers false
    static bool record(void* user, const shared_ptr<IDOMNode>& node) {
        auto* v = static_cast<Visit*>(user);
        v->order.push_back(node.get());
        return int(v->order.size()) - 1 != v->stopAt;
    }
};

class NodeWalkTest : public DOMTest {
protected:
    void SetUp() override {
        // root
        //   a
        //     a1
        //     a2
        //       a21
        //   b
        //   c
        //     c1
        m_root = makeGroup(f());
        auto add = [&](const shared_ptr<IDOMNode>& parent) {
            shared_ptr<IDOMNode> n = makePath();
            parent->appendChild(n);
            m_preorder.push_back(n.get());
            return n;
        };
        m_preorder.push_back(m_root.get());
        auto a = add(m_root);
        add(a);
        auto a2 = add(a);
        add(a2);
        add(m_root);
        auto c = add(m_root);
        add(c);
    }

    shared_ptr<IDOMNode> m_root;
    std::vector<IDOMNode*> m_preorder;
};

TEST_F(NodeWalkTest, VisitsInPreOrder) {
    Visit v;
    EXPECT_TRUE(m_root->walkTree(&Visit::record, &v, false, false));
    EXPECT_EQ(v.order, m_preorder);
}

TEST_F(NodeWalkTest, StopsAtOnceWhenTheCallbackSaysSo) {
    for (int stop = 0; stop < int(m_preorder.size()); ++stop) {
        Visit v;
        v.stopAt = stop;
        EXPECT_FALSE(m_root->walkTree(&Visit::record, &v, true, true));
        EXPECT_EQ(v.order, std::vector<IDOMNode*>(m_preorder.begin(), m_preorder.begin() + stop + 1)) << stop;
    }
}

TEST_F(NodeWalkTest, CallbackMayDetachTheNodeItIsGiven) {
    struct Detach {
        std::vector<IDOMNode*> order;
        static bool cb(void* user, const shared_ptr<IDOMNode>& node) {
            static_cast<Detach*>(user)->order.push_back(node.get());
            if (shared_ptr<IDOMNode> p = node->getParent()) p->extractChild(node);
            return true;
        }
    } d;
    shared_ptr<IDOMNode> a = m_root->getFirstChild();
    a->walkTree(&Detach::cb, &d, false, false);
    // Each node leaves its parent when visited; its next sibling was taken before.
    EXPECT_EQ(d.order, std::vector<IDOMNode*>(m_preorder.begin() + 1, m_preorder.begin() + 5));
}

TEST_F(NodeWalkTest, CallbackErrorsPassThrough) {
    auto thrower = [](void*, const shared_ptr<IDOMNode>&) -> bool { throwKPLError(99); };
    expectKPLError([&] { m_root->walkTree(thrower, nullptr, false, false); }, 99);
    expectKPLError([&] { m_root->walkTree(nullptr, nullptr, false, false); }, 16);
}

TEST_F(NodeWalkTest, BrushContentIsWalkedOncePerWalkAndOnlyWhenAsked) {
    shared_ptr<IDOMNode> visual = createInstance<IDOMVisualRoot>(f());
    shared_ptr<IDOMNode> inVisual = makePath();
    visual->appendChild(inVisual);
    shared_ptr<IDOMBrush> brush = makeObject<CTestVisualBrush>(visual);
    shared_ptr<IDOMNode> page = makeGroup(f());
    shared_ptr<IDOMNode> p1 = makePath({}, brush);
    shared_ptr<IDOMNode> p2 = makePath({}, makeObject<CTestSolidBrush>(), brush);
    page->appendChild(p1);
    page->appendChild(p2);

    Visit without;
    page->walkTree(&Visit::record, &without, false, false);
    EXPECT_EQ(without.order, (std::vector<IDOMNode*>{page.get(), p1.get(), p2.get()}));

    Visit with;
    page->walkTree(&Visit::record, &with, true, false);
    EXPECT_EQ(with.order, (std::vector<IDOMNode*>{page.get(), p1.get(), visual.get(), inVisual.get(), p2.get()}));
}

TEST_F(NodeWalkTest, BrushesAreVisitedFillStrokeMaskAndThroughMasksAndGroups) {
    auto content = [&] {
        shared_ptr<IDOMNode> v = createInstance<IDOMVisualRoot>(f());
        return v;
    };
    shared_ptr<IDOMNode> fillContent = content(), strokeContent = content();
    shared_ptr<IDOMTransparencyGroup> maskGroup =
        IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, false);
    shared_ptr<IDOMBrush> fill = makeObject<CTestMaskedBrush>(makeObject<CTestTilingBrush>(fillContent));
    shared_ptr<IDOMBrush> stroke = makeObject<CTestVisualBrush>(strokeContent);
    shared_ptr<IDOMBrush> mask = makeObject<CTestSoftMaskBrush>(maskGroup);
    shared_ptr<IDOMNode> path = makePath({}, fill, stroke, mask);
    Visit v;
    path->walkTree(&Visit::record, &v, true, false);
    EXPECT_EQ(v.order, (std::vector<IDOMNode*>{path.get(), fillContent.get(), strokeContent.get(), maskGroup.get()}));

    // A visual brush without content is a null node.
    shared_ptr<IDOMNode> broken = makePath({}, makeObject<CTestVisualBrush>(nullptr));
    Visit w;
    expectKPLError([&] { broken->walkTree(&Visit::record, &w, true, false); }, 502);
    EXPECT_EQ(w.order.size(), 1u);
}

TEST_F(NodeWalkTest, FormsAreFollowedOnceWhenAsked) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, RectTmpl<double>::emptyRect(), nullptr);
    shared_ptr<IDOMNode> inForm = makePath();
    form->appendChild(inForm);
    shared_ptr<IDOMNode> page = makeGroup(f());
    shared_ptr<IDOMNode> fi1 = IDOMFormInstance::create(f(), form, {});
    shared_ptr<IDOMNode> fi2 = IDOMFormInstance::create(f(), form, {});
    page->appendChild(fi1);
    page->appendChild(fi2);

    Visit no;
    page->walkTree(&Visit::record, &no, false, false);
    EXPECT_EQ(no.order, (std::vector<IDOMNode*>{page.get(), fi1.get(), fi2.get()}));
    Visit yes;
    page->walkTree(&Visit::record, &yes, false, true);
    EXPECT_EQ(yes.order, (std::vector<IDOMNode*>{page.get(), fi1.get(), form.get(), inForm.get(), fi2.get()}));

    // A search follows the form through every instance; the instances' own
    // children are never searched.
    fi1->appendChild(makePath());
    DOMNodeVector found;
    page->findChildrenOfType(eDOMPathNode, found, true);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].get(), inForm.get());
    EXPECT_EQ(found[1].get(), inForm.get());
    DOMNodeVector notFollowed;
    page->findChildrenOfType(eDOMPathNode, notFollowed, false);
    EXPECT_EQ(notFollowed.size(), 0u);
}

// Content that draws itself (a form holding, through a group, an instance of
// itself, as a damaged PDF form can) must not send a search or the bounds into
// an endless descent.
TEST_F(NodeWalkTest, FormDrawingItselfIsSearchedAndBoundedOnce) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, RectTmpl<double>::emptyRect(), nullptr);
    shared_ptr<IDOMNode> inForm = makePath({0, 0, 5, 5});
    shared_ptr<IDOMNode> group = makeGroup(f());
    shared_ptr<IDOMNode> self = IDOMFormInstance::create(f(), form, {2, 0, 0, 2, 0, 0});
    form->appendChild(inForm);
    form->appendChild(group);
    group->appendChild(self);
    shared_ptr<IDOMNode> page = makeGroup(f());
    shared_ptr<IDOMNode> fi1 = IDOMFormInstance::create(f(), form, {});
    shared_ptr<IDOMNode> fi2 = IDOMFormInstance::create(f(), form, {});
    page->appendChild(fi1);
    page->appendChild(fi2);

    DOMNodeVector found;
    page->findChildrenOfType(eDOMPathNode, found, true);
    // Once through each of the page's instances; the inner instance leads
    // back into the form being searched and adds nothing.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].get(), inForm.get());
    EXPECT_EQ(found[1].get(), inForm.get());
    DOMNodeVector instances;
    page->findChildrenOfType(eDOMFormInstanceNode, instances, true);
    EXPECT_EQ(instances.size(), 4u);  // fi1, self, fi2, self

    // The form's content without the part that draws the form again.
    EXPECT_EQ(form->getBounds(false, false), (RectTmpl<double>(0, 0, 5, 5)));
    EXPECT_EQ(fi1->getBounds(true, true), (RectTmpl<double>(0, 0, 5, 5)));

    Visit v;
    EXPECT_TRUE(page->walkTree(&Visit::record, &v, true, true));
    EXPECT_EQ(v.order.size(), 7u);  // page fi1 form inForm group self fi2

    group->extractChild(self);  // the form holds itself through it: let it go
}

// Forms without a box that place the form below them twice, sixty deep: the
// bounds reuse what they found for a form instead of 2^60 descents.
TEST_F(NodeWalkTest, BoundsOfFormsPlacingTheNextFormTwice) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, RectTmpl<double>::emptyRect(), nullptr);
    form->appendChild(makePath({0, 0, 5, 5}));
    for (int i = 0; i < 60; ++i) {
        shared_ptr<IDOMForm> above = IDOMForm::create(f(), {}, RectTmpl<double>::emptyRect(), nullptr);
        above->appendChild(IDOMFormInstance::create(f(), form, {}));
        above->appendChild(IDOMFormInstance::create(f(), form, {1, 0, 0, 1, 1, 0}));
        form = above;
    }
    EXPECT_EQ(form->getBounds(false, false), (RectTmpl<double>(0, 0, 65, 5)));
    // The next question finds the content changed, not what the last one kept.
    form->appendChild(makePath({0, 0, 5, 100}));
    EXPECT_EQ(form->getBounds(false, false), (RectTmpl<double>(0, 0, 65, 100)));
}

TEST_F(NodeWalkTest, CharPathContentIsVisitedWhateverTheFlags) {
    shared_ptr<IDOMCharPathGroup> cp = createInstance<IDOMCharPathGroup>(f());
    shared_ptr<IDOMNode> stroke = makePath(), clipped = makePath(), glyphs = makePath();
    cp->setStrokePaths(stroke);
    cp->setClippedContent(clipped);
    cp->appendChild(glyphs);
    Visit v;
    cp->walkTree(&Visit::record, &v, false, false);
    EXPECT_EQ(v.order, (std::vector<IDOMNode*>{cp.get(), stroke.get(), clipped.get(), glyphs.get()}));
}

TEST_F(NodeWalkTest, CharPathContentHoldingTheGroupAgainIsWalkedOnce) {
    shared_ptr<IDOMCharPathGroup> cp = createInstance<IDOMCharPathGroup>(f());
    shared_ptr<IDOMNode> content = makeGroup(f());
    cp->setClippedContent(content);
    content->appendChild(cp);  // the clipped content draws the group again
    struct Bounded {
        std::vector<IDOMNode*> order;
        static bool record(void* user, const shared_ptr<IDOMNode>& node) {
            auto* b = static_cast<Bounded*>(user);
            b->order.push_back(node.get());
            return b->order.size() < 1000;  // ends a walk that would go round for ever
        }
    } v;
    EXPECT_TRUE(cp->walkTree(&Bounded::record, &v, true, true));
    EXPECT_EQ(v.order, (std::vector<IDOMNode*>{cp.get(), content.get(), cp.get()}));
    content->extractChild(cp);  // let the pair go
}

TEST_F(NodeWalkTest, BoundsOfGroupsNestedFiftyThousandDeep) {
    // Plain groups, canvases and char-path groups in turn, each one unit to
    // the right of its parent, around a 10 x 10 path.
    constexpr int kDepth = 50000;
    const CTransformMatrix<double> right(1, 0, 0, 1, 1, 0);
    shared_ptr<IDOMNode> root;
    shared_ptr<IDOMNode> last;
    for (int i = 0; i < kDepth; ++i) {
        shared_ptr<IDOMGroup> g;
        if (i % 3 == 0)
            g = makeGroup(f(), right);
        else if (i % 3 == 1)
            g = createInstance<IDOMCanvas>(f());
        else
            g = createInstance<IDOMCharPathGroup>(f());
        g->setTransform(right);
        if (last)
            last->appendChild(g);
        else
            root = g;
        last = g;
    }
    last->appendChild(makePath({0, 0, 10, 10}));
    last.reset();
    EXPECT_EQ(root->getBounds(true, true), (RectTmpl<double>(kDepth, 0, 10, 10)));
    EXPECT_EQ(root->getBounds(false, false), (RectTmpl<double>(kDepth - 1, 0, 10, 10)));
    EXPECT_EQ(getChildrenBounds(root.get()), (RectTmpl<double>(kDepth - 1, 0, 10, 10)));
}

TEST_F(NodeWalkTest, SearchListsDescendantsInDocumentOrder) {
    DOMNodeVector found;
    m_root->findChildrenOfType(eDOMPathNode, found, false);
    ASSERT_EQ(found.size(), m_preorder.size() - 1);
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].get(), m_preorder[i + 1]);
    DOMNodeVector groups;
    m_root->findChildrenOfType(eDOMGroupNode, groups, false);
    EXPECT_EQ(groups.size(), 0u);  // never the node itself
}

TEST_F(NodeWalkTest, TreeWideOperationsHandleVeryDeepTrees) {
    constexpr int kDepth = 100000;
    shared_ptr<IDOMNode> root = makePath();
    IDOMNode* last = root.get();
    for (int i = 1; i < kDepth; ++i) {
        shared_ptr<IDOMNode> n = makePath();
        last->appendChild(n);
        last = n.get();
    }
    Visit v;
    EXPECT_TRUE(root->walkTree(&Visit::record, &v, true, true));
    EXPECT_EQ(v.order.size(), size_t(kDepth));
    EXPECT_EQ(v.order.back(), last);
    DOMNodeVector found;
    root->findChildrenOfType(eDOMPathNode, found, true);
    EXPECT_EQ(found.size(), size_t(kDepth - 1));
    root->setCompletedRecursive();
    EXPECT_TRUE(last->isCompleted());
    shared_ptr<IDOMNode> copy = root->cloneDeep(f());
    EXPECT_FALSE(copy->isCompleted());
    int depth = 1;
    for (shared_ptr<IDOMNode> n = copy->getFirstChild(); n; n = n->getFirstChild()) ++depth;
    EXPECT_EQ(depth, kDepth);
    root->clearCompletedRecursive();
    EXPECT_FALSE(last->isCompleted());
}

TEST_F(NodeWalkTest, CompletionCoversTheWholeSubtree) {
    struct Check {
        static bool cb(void*, const shared_ptr<IDOMNode>& n) {
            EXPECT_TRUE(n->isCompleted());
            return true;
        }
    };
    m_root->setCompletedRecursive();
    m_root->walkTree(&Check::cb, nullptr, false, false);
    m_root->clearCompletedRecursive();
    for (IDOMNode* n : m_preorder) EXPECT_FALSE(n->isCompleted());
}

}  // namespace
}  // namespace KPL::test
