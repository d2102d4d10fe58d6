// Outlines: nodes inserted before a neighbour and at the child count, removal
// refused under a closed entry and for a node without entry, visibility
// under closed ancestors, cycles refused, and clones that copy every entry
// with its open state or fail on a node without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domoutline.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

class OutlineTest : public DOMTest {
protected:
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMOutlineNode> node(const char16_t* text, bool open = true) {
        shared_ptr<IDOMOutlineNode> n = IDOMOutlineNode::create(f());
        if (!text) return n;
        IDOMOutlineEntry::Data d;
        d.description = text;
        d.open = open;
        n->setValue(IDOMOutlineEntry::create(f(), &d));
        return n;
    }
    static std::u16string text(const shared_ptr<IDOMOutlineTreeNode>& n) {
        shared_ptr<IDOMOutlineEntry> e;
        std::u16string t;
        if (n && n->getValue(e) && e) e->getDescription(t);
        return t;
    }
    static std::vector<std::u16string> children(const shared_ptr<IDOMOutlineTreeNode>& n) {
        std::vector<std::u16string> out;
        for (uint32_t i = 0; i < n->getChildCount(); ++i) out.push_back(text(n->getChild(i)));
        return out;
    }
    static bool isOpen(const shared_ptr<IDOMOutlineTreeNode>& n) {
        shared_ptr<IDOMOutlineEntry> e;
        return n->getValue(e) && e && e->isOpen();
    }
    shared_ptr<IKPLClassFactory> m_factory = makeFactory();
};

using Texts = std::vector<std::u16string>;

TEST_F(OutlineTest, ANewOutlineAndEntryHoldTheirDefaults) {
    shared_ptr<IDOMOutline> o = IDOMOutline::create(f());
    ASSERT_TRUE(o);
    std::u16string language = u"x";
    EXPECT_TRUE(o->getLanguage(language));
    EXPECT_EQ(language, u"");
    EXPECT_EQ(o->getType(), 20);
    shared_ptr<IDOMOutlineTreeNode> root = o->getTree()->getRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getChildCount(), 0u);
    EXPECT_FALSE(root->getParent());
    shared_ptr<IDOMOutlineEntry> none;
    EXPECT_TRUE(root->getValue(none));
    EXPECT_FALSE(none);

    shared_ptr<IDOMOutlineEntry> e = IDOMOutlineEntry::create(f());
    EXPECT_TRUE(e->getLanguage(language));
    EXPECT_EQ(language, u"und");
    EXPECT_TRUE(e->isOpen());
    EXPECT_EQ(e->getStyle(), 0);
    EXPECT_EQ(e->getType(), 21);
    shared_ptr<IDOMColor> colour;
    EXPECT_FALSE(e->getColor(colour));
    shared_ptr<IRCObject> associated;
    EXPECT_FALSE(e->getAssociatedObject(associated));
}

TEST_F(OutlineTest, ChildrenGoBeforeTheirNeighbourOrAtTheCount) {
    shared_ptr<IDOMOutlineNode> root = node(nullptr);
    struct Step {
        uint32_t index;
        const char16_t* text;
        bool accepted;
        Texts after;
    } steps[] = {
        {0, u"a", true, {u"a"}},           // at the count of an empty node
        {1, u"c", true, {u"a", u"c"}},      // at the count: the end
        {1, u"b", true, {u"a", u"b", u"c"}},
        {0, u"0", true, {u"0", u"a", u"b", u"c"}},
        {9, u"x", false, {u"0", u"a", u"b", u"c"}},  // past the count
    };
    for (const Step& s : steps) {
        EXPECT_EQ(root->insertChild(s.index, node(s.text)), s.accepted) << std::string(s.text, s.text + 1);
        EXPECT_EQ(children(root), s.after);
    }
    EXPECT_EQ(root->getChild(1)->getParent().get(), static_cast<IDOMOutlineTreeNode*>(root.get()));
    // What is no outline node, and the node itself or an ancestor, are refused.
    EXPECT_FALSE(root->appendChild(IDOMOutlineEntry::create(f())));
    shared_ptr<IDOMOutlineTreeNode> a = root->getChild(1);
    EXPECT_FALSE(a->appendChild(root));
    EXPECT_FALSE(a->appendChild(a));
    EXPECT_EQ(a->getChildCount(), 0u);
    // Detached from its parent, a node leaves its place; the root stays.
    a->detachFromParent();
    EXPECT_EQ(children(root), (Texts{u"0", u"b", u"c"}));
    root->detachFromParent();
    EXPECT_EQ(root->getChildCount(), 3u);
    shared_ptr<IDOMOutlineTreeNode> taken = root->extractChild(0);
    EXPECT_EQ(text(taken), u"0");
    EXPECT_FALSE(taken->getParent());
    EXPECT_EQ(children(root), (Texts{u"b", u"c"}));
}

TEST_F(OutlineTest, ClosedEntriesHideAndGuardWhatIsBelowThem) {
    // root > top (closed) > middle (open) > leaf; root > bare (no entry) > under
    shared_ptr<IDOMOutlineNode> root = node(nullptr), top = node(u"top", false), middle = node(u"middle"),
                                leaf = node(u"leaf"), bare = node(nullptr), under = node(u"under");
    ASSERT_TRUE(root->appendChild(top));
    ASSERT_TRUE(top->appendChild(middle));
    ASSERT_TRUE(middle->appendChild(leaf));
    ASSERT_TRUE(root->appendChild(bare));
    ASSERT_TRUE(bare->appendChild(under));
    struct Case {
        const char* what;
        shared_ptr<IDOMOutlineNode> n;
        bool visible, editable;
    } cases[] = {
        {"top level", top, true, true},
        {"under a closed entry", middle, false, false},
        {"open itself under a closed grandparent", leaf, false, false},
        {"under a node without entry", under, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.n->isVisible(), c.visible) << c.what;
        EXPECT_EQ(c.n->isEditable(), c.editable) << c.what;
    }
    // Removal below the closed entry is refused until it opens.
    EXPECT_FALSE(middle->removeChild(0));
    EXPECT_EQ(middle->getChildCount(), 1u);
    shared_ptr<IDOMOutlineEntry> e;
    ASSERT_TRUE(top->getValue(e));
    e->setOpen(true);
    EXPECT_TRUE(leaf->isVisible());
    EXPECT_TRUE(middle->removeChild(0));
    EXPECT_EQ(middle->getChildCount(), 0u);
    // A child without entry is not removed; one past the count neither.
    EXPECT_FALSE(root->removeChild(1));
    EXPECT_FALSE(root->removeChild(5));
    EXPECT_EQ(root->getChildCount(), 2u);
}

TEST_F(OutlineTest, ACloneCopiesEveryEntryWithItsOpenStateOrFails) {
    IDOMOutline::Data d;
    d.language = u"und";
    shared_ptr<IDOMOutline> o = IDOMOutline::create(f(), &d);
    shared_ptr<IDOMOutlineTreeNode> root = o->getTree()->getRoot();
    shared_ptr<IDOMOutlineNode> closed = node(u"closed", false);
    ASSERT_TRUE(root->appendChild(closed));
    ASSERT_TRUE(closed->appendChild(node(u"inside")));
    ASSERT_TRUE(root->appendChild(node(u"second")));
    shared_ptr<IDOMOutline> copy = cloneAs<IDOMOutline>(o, f());
    std::u16string language;
    copy->getLanguage(language);
    EXPECT_EQ(language, u"und");
    shared_ptr<IDOMOutlineTreeNode> r = copy->getTree()->getRoot();
    EXPECT_EQ(children(r), (Texts{u"closed", u"second"}));
    EXPECT_EQ(children(r->getChild(0)), Texts{u"inside"});
    EXPECT_FALSE(isOpen(r->getChild(0)));
    EXPECT_TRUE(isOpen(r->getChild(1)));
    // Entries are copies, not shared.
    shared_ptr<IDOMOutlineEntry> a, b;
    closed->getValue(a);
    r->getChild(0)->getValue(b);
    EXPECT_NE(a.get(), b.get());
    // A node without entry anywhere below the root makes the clone fail.
    ASSERT_TRUE(closed->getChild(0)->appendChild(node(nullptr)));
    shared_ptr<IKPLObject> out;
    EXPECT_FALSE(dynamic_cast<IKPLObject*>(o.get())->clone(out, f()));
}

TEST_F(OutlineTest, SettersKeepWhatIsEqual) {
    shared_ptr<IDOMOutlineEntry> e = IDOMOutlineEntry::create(f());
    e->setDescription(u"Chapter");
    e->setDescription(u"Chapter");
    std::u16string t;
    e->getDescription(t);
    EXPECT_EQ(t, u"Chapter");
    e->setStyle(2);
    EXPECT_EQ(e->getStyle(), 2);
    shared_ptr<IRCObject> any = IDOMOutlineEntry::create(f());
    e->setAssociatedObject(any);
    shared_ptr<IRCObject> back;
    EXPECT_TRUE(e->getAssociatedObject(back));
    EXPECT_EQ(back.get(), any.get());
    // A clone shares the associated object.
    shared_ptr<IDOMOutlineEntry> c = cloneAs<IDOMOutlineEntry>(e, f());
    EXPECT_TRUE(c->getAssociatedObject(back));
    EXPECT_EQ(back.get(), any.get());
}

}  // namespace
}  // namespace KPL::test
