// Structural hashing of DOM content: equal content hashes equal, every
// attribute counts, what cannot be hashed answers false, deep trees and forms
// that draw themselves end.
#include <cstring>
#include <functional>

#include "domform.h"
#include "domhashing.h"
#include "domstructure.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

using M = CTransformMatrix<double>;
using Rect = RectTmpl<double>;

// A brush with a hash of its own.
class CHashBrush : public CTestBrush<IDOMBrush>, public IDOMHashable {
public:
    // The value given here is the brush's whole identity for hashing: two separate brushes built
    // with 5 count as equal, and 5 against 7 as different. Zero is reserved for a brush that
    // refuses to be hashed.
    explicit CHashBrush(uint64_t value) : m_value(value) {}
    int32_t getBrushType() const override { return eDOMSolidColorBrush; }
    // The value is written out even when the answer is false, so a caller has to look at the
    // result and not at `hash`. With m_value 0 the call reports failure, which WhatCannotBeHashed
    // relies on.
    bool computeHash(uint64_t& hash) override {
        hash = m_value;
        return m_value != 0;
    }
    uint64_t m_value;
};

// A content-holding brush: hashes its visual through the node hash.
class CContentBrush : public CTestVisualBrush, public TulnOrvo::IInternalHashable {
public:
    using CTestVisualBrush::CTestVisualBrush;
    // Works on the caller's running state instead of returning a value of its own, and re-enters
    // hashDOMNode with form content and depth switched on. The null test has to come first:
    // hashDOMNode raises an error for a null node, whereas a brush without a visual should simply
    // answer false.
    bool addToHash(uint64_t* state) override {
        hashData64("VisualBrush", 11, state);
        return m_visual && hashDOMNode(m_visual, true, true, state);
    }
};

// Offers two ways to hash a node, depending on whether success is expected, and builds a sample
// page whose child positions and attribute values the tests depend on.
class HashingTest : public DOMTest {
protected:
    // Starts from a zero state, so results of separate calls can be compared. A refusal is
    // recorded as a test failure but does not stop the test; the number returned then is whatever
    // the state held at that point.
    static uint64_t hashOf(const shared_ptr<IDOMNode>& n, bool formContent = true, bool deep = true) {
        uint64_t h = 0;
        EXPECT_TRUE(hashDOMNode(n, formContent, deep, &h));
        return h;
    }
    // For tests in which false is a legitimate answer: it passes the result on without recording a
    // failure, and drops the hash itself.
    static bool hashes(const shared_ptr<IDOMNode>& n, bool formContent = true, bool deep = true) {
        uint64_t h = 0;
        return hashDOMNode(n, formContent, deep, &h);
    }
    // Makes a new object on each call, so equal hashes for equal `v` show that the brush's address
    // plays no part. Pass a nonzero value unless a refusal is wanted.
    shared_ptr<IDOMBrush> brush(uint64_t v) { return makeObject<CHashBrush>(v); }
    shared_ptr<IDOMPathGeometry> geometry(const char* text) {
        return IDOMPathGeometry::createFromAbbreviatedSyntax(f(), text, {});
    }

    // page > group > transparency group > path; page > canvas; page > instance of a form holding a path.
    shared_ptr<IDOMFixedPage> page() {
        // Child order matters to callers: index 0 is the group, 1 the canvas and 2 the form
        // instance. The attribute values matter too, because each edit in
        // DeepCopiesHashEqualAndEveryAttributeCounts must set something different from what is set
        // here; the bleed box, for instance, goes from {1, 2, 3, 4} to {1, 2, 3, 5}.
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 816, 1056);
        p->setBleedBox({1, 2, 3, 4});
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), M(1, 0, 0, 1, 5, 6), geometry("M 0,0 L 9,0 9,9 Z"));
        p->appendChild(g);
        shared_ptr<IDOMTransparencyGroup> tg = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, brush(3), 2,
                                                                             nullptr, true, false);
        g->appendChild(tg);
        // Start cap 1, end cap 2 and dash cap 3 are all nonzero, so the edits that set each of
        // them to 0 are real changes. The same holds for thickness 2, which is edited to 3, and
        // dash offset 0.5, which is edited to 1.
        shared_ptr<IDOMPathNode> path = IDOMPathNode::createStroked(
            f(), geometry("M 0,0 L 10,0 C 10,5 5,10 0,10 Z"), brush(1), {}, nullptr, 2, 4, 1, 1, 2, 3, 1, 0.5,
            DOMDashArray{1, 2}, false, 0.75f, 3, 0);
        path->setFill(brush(2));
        tg->appendChild(path);
        p->appendChild(createInstance<IDOMCanvas>(f()));
        shared_ptr<IDOMForm> form = IDOMForm::create(f(), M(2, 0, 0, 2, 0, 0), {0, 0, 50, 50}, nullptr);
        form->appendChild(IDOMPathNode::createFilled(f(), geometry("M 1,1 L 2,2"), brush(4), {}, nullptr, 1, 1, 0));
        // The form hangs off the instance and is not in the page's child chain, so `at` cannot
        // reach it; tests go through getForm() instead.
        p->appendChild(IDOMFormInstance::create(f(), form, M(1, 0, 0, 1, 7, 7)));
        return p;
    }
    // The node reached by child indexes from the root.
    static shared_ptr<IDOMNode> at(const shared_ptr<IDOMNode>& root, std::initializer_list<int> path) {
        // Each index steps down one level and then along the siblings: {0, 0, 0} on the sample
        // page passes the group and the transparency group and ends at the path. An empty list
        // gives the root. The indexes must exist, as nothing here tests for a null node on the
        // way.
        shared_ptr<IDOMNode> n = root;
        for (int i : path) {
            n = n->getFirstChild();
            for (int k = 0; k < i; ++k) n = n->getNextSibling();
        }
        return n;
    }
};

TEST_F(HashingTest, DeepCopiesHashEqualAndEveryAttributeCounts) {
    shared_ptr<IDOMNode> source = page();
    const uint64_t h = hashOf(source);
    EXPECT_EQ(hashOf(source->cloneDeep(f())), h);
    EXPECT_EQ(hashOf(page()), h);  // built afresh, no addresses count

    using Edit = std::function<void(const shared_ptr<IDOMNode>&)>;
    // These lookups resolve against the node they are given, so an edit lands on the copy under
    // test and leaves `source` as it was hashed.
    auto pg = [](const shared_ptr<IDOMNode>& n) { return objectCast<IDOMFixedPage>(n); };
    auto grp = [](const shared_ptr<IDOMNode>& n) { return objectCast<IDOMGroup>(at(n, {0})); };
    auto tg = [](const shared_ptr<IDOMNode>& n) { return objectCast<IDOMTransparencyGroup>(at(n, {0, 0})); };
    auto path = [](const shared_ptr<IDOMNode>& n) { return objectCast<IDOMPathNode>(at(n, {0, 0, 0})); };
    auto inst = [](const shared_ptr<IDOMNode>& n) { return objectCast<IDOMFormInstance>(at(n, {2})); };
    struct Case {
        const char* what;
        Edit edit;
    };
    // Each entry makes one change that must alter the hash by itself. The last one moves the first
    // child to the end, leaving the same children in a different order.
    const Case cases[] = {
        {"page width", [&](auto n) { pg(n)->setWidth(817); }},
        {"page height", [&](auto n) { pg(n)->setHeight(1); }},
        {"content box", [&](auto n) { pg(n)->setContentBox({0, 0, 1, 1}); }},
        {"bleed box", [&](auto n) { pg(n)->setBleedBox({1, 2, 3, 5}); }},
        {"crop box", [&](auto n) { pg(n)->setCropBox({0, 0, 1, 1}); }},
        {"trim box", [&](auto n) { pg(n)->setTrimBox({0, 0, 1, 1}); }},
        {"page flag bit 8", [&](auto n) { n->getFlags()->setFlag(8, true); }},
        {"child flag bit 15", [&](auto n) { at(n, {1})->getFlags()->setFlag(15, true); }},
        {"group transform", [&](auto n) { grp(n)->setTransform(M(1, 0, 0, 1, 5, 7)); }},
        {"group clip", [&](auto n) { grp(n)->setClip(geometry("M 0,0 L 9,0 9,8 Z")); }},
        {"group clip removed", [&](auto n) { grp(n)->setClip(nullptr); }},
        {"group opacity", [&](auto n) { tg(n)->setOpacity(0.25f); }},
        {"group blend", [&](auto n) { tg(n)->setBlendMode(4); }},
        {"group isolated", [&](auto n) { tg(n)->setIsolated(false); }},
        {"group knockout", [&](auto n) { tg(n)->setKnockout(true); }},
        {"group soft mask", [&](auto n) { tg(n)->setSoftMask(brush(9)); }},
        {"group intent", [&](auto n) { tg(n)->setRenderingIntent(2); }},
        {"group compensation", [&](auto n) { tg(n)->setBlackPointCompensation(1); }},
        {"path transform", [&](auto n) { path(n)->setTransform(M(1, 0, 0, 1, 0, 1)); }},
        {"path clip", [&](auto n) { path(n)->setClip(geometry("M 0,0 L 1,1")); }},
        {"path opacity", [&](auto n) { path(n)->setOpacity(0.5f); }},
        {"path blend", [&](auto n) { path(n)->setBlendMode(1); }},
        {"path edge mode", [&](auto n) { path(n)->setEdgeMode(1); }},
        {"path thickness", [&](auto n) { path(n)->setStrokeThickness(3); }},
        {"path hairline", [&](auto n) { path(n)->setZeroWidthHairline(true); }},
        {"path miter limit", [&](auto n) { path(n)->setStrokeMiterLimit(5); }},
        {"path miter style", [&](auto n) { path(n)->setMiterStyle(0); }},
        {"path dash offset", [&](auto n) { path(n)->setStrokeDashOffset(1); }},
        {"path line join", [&](auto n) { path(n)->setStrokeLineJoin(2); }},
        {"path start cap", [&](auto n) { path(n)->setStrokeStartLineCap(0); }},
        {"path end cap", [&](auto n) { path(n)->setStrokeEndLineCap(0); }},
        {"path dash cap", [&](auto n) { path(n)->setStrokeDashCap(0); }},
        {"path snaps", [&](auto n) { path(n)->setSnapsToDevicePixels(true); }},
        {"path fill overprint", [&](auto n) { path(n)->setFillOverprint(true); }},
        {"path stroke overprint", [&](auto n) { path(n)->setStrokeOverprint(true); }},
        {"path overprint mode", [&](auto n) { path(n)->setOverprintMode(true); }},
        {"path stroke adjustment", [&](auto n) { path(n)->setStrokeAdjust(true); }},
        {"path intent", [&](auto n) { path(n)->setRenderingIntent(0); }},
        {"path compensation", [&](auto n) { path(n)->setBlackPointCompensation(2); }},
        {"path dash value", [&](auto n) { path(n)->appendDashValue(1); }},
        {"path dashes cleared", [&](auto n) { path(n)->clearDashArray(); }},
        {"path fill", [&](auto n) { path(n)->setFill(brush(7)); }},
        {"path stroke", [&](auto n) { path(n)->setStroke(brush(7)); }},
        {"path mask", [&](auto n) { path(n)->setOpacityMask(brush(7)); }},
        {"path data", [&](auto n) { path(n)->setGeometry(geometry("M 0,0 L 10,0 C 10,5 5,10 0,11 Z")); }},
        {"path fill rule", [&](auto n) {
             // Geometries are shared with the source: change a copy.
             shared_ptr<IDOMPathGeometry> g = cloneAs<IDOMPathGeometry>(path(n)->getGeometry(), f());
             g->setFillRule(1);
             path(n)->setGeometry(g);
         }},
        {"instance transform", [&](auto n) { inst(n)->setTransform({}); }},
        {"instance opacity", [&](auto n) { inst(n)->setOpacity(0.5f); }},
        {"instance blend", [&](auto n) { inst(n)->setBlendMode(2); }},
        {"instance mask", [&](auto n) { inst(n)->setSoftMask(brush(8)); }},
        {"form transform", [&](auto n) { inst(n)->getForm()->setTransform({}); }},
        {"form box", [&](auto n) { inst(n)->getForm()->setBoundingBox({0, 0, 50, 51}); }},
        {"form content", [&](auto n) { inst(n)->getForm()->appendChild(createInstance<IDOMCanvas>(f())); }},
        {"child order", [&](auto n) { n->appendChild(n->extractChild(n->getFirstChild())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps edits from piling up; otherwise one change that counts
        // would hide later ones that do not.
        shared_ptr<IDOMNode> copy = source->cloneDeep(f());
        // The copy's form is its source's own (instances share their form).
        if (std::string(c.what).rfind("form", 0) == 0) {
            // The three cases whose name begins with "form" edit the form itself, so the name
            // prefix is significant. Without a private clone the edit would reach the source's
            // form as well; every later copy would then differ from `h` whatever its own edit did,
            // and the final equality check would fail.
            shared_ptr<IDOMFormInstance> i = inst(copy);
            i->setForm(objectCast<IDOMForm>(i->getForm()->cloneDeep(f())));
        }
        c.edit(copy);
        EXPECT_NE(hashOf(copy), h);
    }
    // Bits that do not count: the completed flag and the bits above 15.
    shared_ptr<IDOMNode> copy = source->cloneDeep(f());
    copy->getFlags()->setFlag(16, true);
    copy->getFlags()->setFlag(31, true);
    copy->setCompleted();
    EXPECT_EQ(hashOf(copy), h);
}

// Rebuilds the hash by hand, item by item, into a state that starts at zero. The order, type and
// number of the items are all pinned down, so any change to what a path feeds in has to be
// mirrored here.
TEST_F(HashingTest, APathHashesExactlyTheItemsOfItsRecipe) {
    shared_ptr<IDOMPathGeometry> g = geometry("M 0,0 L 10,0 L 10,10 Z");
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createStroked(f(), g, brush(11), M(2, 0, 0, 2, 3, 4), nullptr, 1.5, 4,
                                                             2, 1, 1, 0, 1, 0.25, {}, true, 0.5f, 3, 1);
    p->setFill(brush(12));
    p->setStrokeAdjust(true);
    p->getFlags()->setFlag(9, true);
    uint64_t expected = 0;
    // The argument's C++ type belongs to the recipe, which is why the integers carry explicit
    // casts and the opacity is written as a float while thickness, miter limit and dash offset are
    // doubles.
    auto item = [&](const auto& v) { hashValue64(v, &expected); };
    auto byte = [&](bool v) { item(uint8_t(v ? 1 : 0)); };
    // Tags go in without their terminating zero: "Clip" adds four bytes.
    auto tag = [&](const char* t) { hashData64(t, uint32_t(std::strlen(t)), &expected); };
    // Fifteen separate bytes come before the opening tag, one per flag bit from 1 to 15. Bit 9 is
    // the one set above, so the ninth byte is 1 and the others 0. Bit 0 is left out.
    for (uint32_t bit = 1; bit <= 15; ++bit) byte(bit == 9);
    tag("PathIn");
    hashMatrix(M(2, 0, 0, 2, 3, 4), &expected);
    // The path has no clip, yet the tag is still added, with nothing after it. "OpacityMask" below
    // is treated the same way.
    tag("Clip");
    item(0.5f);
    item(int32_t(3));    // blend mode
    item(int32_t(1));    // edge mode
    item(1.5);           // thickness
    byte(true);          // zero thickness is a hairline
    item(4.0);           // miter limit
    item(int32_t(1));    // stroke mode
    item(0.25);          // dash offset
    item(int32_t(2));    // line join
    item(int32_t(1));    // start cap
    item(int32_t(1));    // end cap
    item(int32_t(0));    // dash cap
    byte(false);         // snaps to device pixels
    byte(false);         // fill overprint
    byte(false);         // stroke overprint
    byte(false);         // overprint mode
    byte(true);          // the further flag: stroke adjustment
    // An unset intent goes in as -1, which keeps it apart from a real value of 0; the "path
    // intent" edit above sets exactly that 0 and must change the hash.
    item(int32_t(-1));   // no rendering intent
    item(int32_t(-1));   // no black point compensation
    tag("Fill");
    // A brush that computes its own hash enters as that single 64-bit value. Fill comes before
    // stroke, whichever was set first.
    item(uint64_t(12));
    tag("Stroke");
    item(uint64_t(11));
    tag("OpacityMask");
    tag("PathData");
    // The geometry contributes its own precomputed-style value from getHash(), not its points one
    // by one.
    item(dynamic_cast<IDOMHashable*>(g.get())->getHash());
    tag("PathOut");
    EXPECT_EQ(hashOf(p), expected);
}

TEST_F(HashingTest, WhatCannotBeHashed) {
    // A null node is a caller's error and raises code 16, unlike content that cannot be hashed,
    // which answers false.
    expectKPLError([&] { uint64_t s = 0; hashDOMNode(nullptr, true, true, &s); }, 16, nullptr, "dom\\domhashing");
    shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 10, 10);
    // This child type has no hash. A deep call meets it and fails as a whole, while a shallow call
    // on the page does not visit children and succeeds.
    p->appendChild(createInstance<IDOMCharPathGroup>(f()));
    EXPECT_FALSE(hashes(p, false, true));
    EXPECT_TRUE(hashes(p, false, false));
    // A brush that hashes neither way, or that refuses.
    shared_ptr<IDOMPathNode> path =
        IDOMPathNode::createFilled(f(), geometry("M 0,0 L 1,1"), makeObject<CTestSolidBrush>(), {}, nullptr, 1, 1, 0);
    EXPECT_FALSE(hashes(path));
    // Zero makes computeHash answer false, and one refusing brush is enough to fail the whole
    // path. The same path succeeds below once the brush is replaced, so nothing else in it was at
    // fault.
    path->setFill(brush(0));
    EXPECT_FALSE(hashes(path));
    path->setFill(brush(5));
    EXPECT_TRUE(hashes(path));
    // An empty dash array adds nothing; one value adds an item.
    const uint64_t plain = hashOf(path);
    // Even a dash of 0 has to count: the item is added for being present, whatever its value.
    path->appendDashValue(0);
    EXPECT_NE(hashOf(path), plain);
}

TEST_F(HashingTest, FormsByIdentityAndByContent) {
    // Two calls give forms with equal content but different identifiers, which is what separates
    // the two modes compared below.
    auto makeForm = [&] {
        shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, {0, 0, 5, 5}, nullptr);
        form->appendChild(IDOMPathNode::createFilled(f(), geometry("M 1,1 L 2,2"), brush(4), {}, nullptr, 1, 1, 0));
        return form;
    };
    shared_ptr<IDOMForm> a = makeForm(), b = makeForm();
    EXPECT_NE(hashOf(a, false), hashOf(b, false));
    EXPECT_EQ(hashOf(a, false), hashOf(a, false));
    EXPECT_EQ(hashOf(a, true), hashOf(b, true));
    // By identity: "FormIn" and the identifier only.
    uint64_t expected = 0;
    hashData64("FormIn", 6, &expected);
    const uint64_t id = a->getUniqueID();
    hashData64(&id, 8, &expected);
    uint64_t got = 0;
    // Calls hashDOMForm directly, so the state holds the form's own items and nothing a node walk
    // might put in front of them.
    ASSERT_TRUE(hashDOMForm(a, false, true, &got));
    EXPECT_EQ(got, expected);
    // A shallow instance hash does not look at the form.
    shared_ptr<IDOMFormInstance> ia = IDOMFormInstance::create(f(), a, {});
    shared_ptr<IDOMFormInstance> ib = IDOMFormInstance::create(f(), makeForm(), {});
    ib->getForm()->appendChild(createInstance<IDOMCanvas>(f()));
    EXPECT_EQ(hashOf(ia, true, false), hashOf(ib, true, false));
    EXPECT_NE(hashOf(ia, true, true), hashOf(ib, true, true));
}

TEST_F(HashingTest, FormThatDrawsItselfEnds) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, {0, 0, 5, 5}, nullptr);
    shared_ptr<IDOMFormInstance> self = IDOMFormInstance::create(f(), form, {});
    // Closes the loop: hashing `outer` by content enters the form, finds `self` in it and arrives
    // at the same form again, where the walk must give up with false.
    form->appendChild(self);
    shared_ptr<IDOMFormInstance> outer = IDOMFormInstance::create(f(), form, {});
    EXPECT_FALSE(hashes(outer, true, true));
    EXPECT_TRUE(hashes(outer, false, true));  // by identity it never descends
    // Two instances of one form side by side are no cycle.
    shared_ptr<IDOMForm> plain = IDOMForm::create(f(), {}, {0, 0, 5, 5}, nullptr);
    // The same form is entered twice here, but the first visit is over before the second begins.
    // Cycle detection must therefore look at forms still being descended into, not at all forms
    // seen so far.
    shared_ptr<IDOMGroup> g = makeGroup(f());
    g->appendChild(IDOMFormInstance::create(f(), plain, {}));
    g->appendChild(IDOMFormInstance::create(f(), plain, {}));
    EXPECT_TRUE(hashes(g, true, true));
    // Form and instance own each other through shared pointers, so neither would be freed without
    // this. The checks above are EXPECTs, which let the test carry on to this line when one fails.
    form->extractChild(self);  // let the cycle go
}

TEST_F(HashingTest, ContentBrushesHashTheirContent) {
    shared_ptr<IDOMVisualRoot> visual = createInstance<IDOMVisualRoot>(f());
    visual->appendChild(IDOMPathNode::createFilled(f(), geometry("M 1,1 L 2,2"), brush(4), {}, nullptr, 1, 1, 0));
    auto vb = makeObject<CContentBrush>(shared_ptr<IDOMNode>(visual));
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(f(), geometry("M 0,0 L 1,1"), vb, {}, nullptr, 1, 1, 0);
    const uint64_t h = hashOf(path);
    // The path and its brush are untouched; the change lies inside the brush's visual, so the
    // second hash has to walk that content again.
    visual->appendChild(createInstance<IDOMCanvas>(f()));
    EXPECT_NE(hashOf(path), h);
    // Content that paints with the brush again ends with false.
    visual->appendChild(IDOMPathNode::createFilled(f(), geometry("M 0,0 L 1,1"), vb, {}, nullptr, 1, 1, 0));
    // The route is path, brush, visual, inner path and the same brush again. addToHash hands on
    // just the state pointer, so the repeat has to be noticed across separate nested hashDOMNode
    // calls, and the inner false has to travel back out through each of them.
    EXPECT_FALSE(hashes(path));
    vb->m_visual = nullptr;  // let the cycle go
}

TEST_F(HashingTest, DeepChainsAndLongSiblingRuns) {
    shared_ptr<IDOMNode> root = makeGroup(f());
    shared_ptr<IDOMNode> n = root;
    // A walk that used one call frame per level could exhaust the stack at this depth. After the
    // loop `n` is the deepest group, not the root.
    for (int i = 0; i < 100000; ++i) {
        shared_ptr<IDOMNode> child = makeGroup(f());
        n->appendChild(child);
        n = child;
    }
    n->appendChild(IDOMPathNode::createFilled(f(), geometry("M 0,0 L 1,1"), brush(4), {}, nullptr, 1, 1, 0));
    const uint64_t h = hashOf(root);
    // Bit 9 is among the flag bits that count, and it is set on the deepest group, so a changed
    // hash at the root shows that the walk got all the way down.
    n->getFlags()->setFlag(9, true);
    EXPECT_NE(hashOf(root), h);
    // The same count laid out sideways: a walk that recursed from sibling to sibling would pass
    // the tests on small trees and fail here.
    shared_ptr<IDOMNode> wide = makeGroup(f());
    for (int i = 0; i < 100000; ++i) wide->appendChild(makeGroup(f()));
    EXPECT_TRUE(hashes(wide));
}

}  // namespace
}  // namespace KPL::test
