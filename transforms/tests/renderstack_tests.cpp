// The render stack of an item's content: one entry per painted mark in
// painting order, push and pop entries around transparency groups, the opaque
// rules, depth-first numbering, members, brushes in device space and the
// refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "domform.h"
#include "domtesthelpers.h"
#include "fontsamples.h"
#include "fonttesthelpers.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CMatrix = CTransformMatrix<double>;
using CGeometry = shared_ptr<CItemGeometry>;

// What one build leaves behind: the entries in painting order and the last sequence number given
// out. The tests read both after the renderer that filled them is gone.
struct CBuilt {
    CRenderStack stack;
    // Starts at 1, which is the root node's own number, so the first child of a root group gets 2.
    uint32_t counter = 1;

    // The index counts push and pop entries too. In "<ii>" the items are 1 and 2, so check types()
    // before picking an index.
    shared_ptr<CItemStackEntry> item(uint32_t i) const { return objectCast<CItemStackEntry>(stack[i]); }
    // Spells the stack as one character per entry, so a whole structure can be compared as a
    // string. The entry type is used directly as an index into "<>i": 0 is a push, 1 a pop and 2
    // an item. A group around one mark reads "<i>". Renumbering the entry types would break this
    // lookup.
    std::string types() const {
        std::string t;
        for (uint32_t i = 0; i < stack.size(); ++i) t += "<>i"[stack[i]->getEntryType()];
        return t;
    }
};

// The item's rectangle as the enclosing clip; the state maps to device pixels.
CBuilt build(const shared_ptr<IDOMNode>& node, const CMatrix& m = {}, bool member = false) {
    shared_ptr<CRendererTransform> t = renderer();
    CRendererParameters params;
    params.resolution = 96;
    params.vectorResolution = 96;
    CBuilt b;
    // The context is tied to b.stack and b.counter, and the build below writes through it into b.
    // So b has to exist first and stay in place until the build is done.
    CRendererTransform::CStackContext c = t->stackContext(params, b.stack, b.counter);
    CGeometry clip;
    // Far larger than the shapes used here, so a missing entry comes from the node itself and not
    // from this clip. It is made after the context because it needs the context's shape
    // resolution.
    CItemGeometry::createForRect(clip, root(), -1000, -1000, 5000, 5000, c.shapeResolution);
    CTransformState state;
    state.transform = m;
    t->buildRenderStack(node, state, c, member, clip, true);
    return b;
}

// The default arguments describe a plain group: full opacity, blend mode 1, no knockout, no soft
// mask. Such a group can stay opaque, so a test changes one argument at a time to see what clears
// the flag. Children are appended in list order, which is also their painting order.
shared_ptr<IDOMTransparencyGroup> tgroup(std::initializer_list<shared_ptr<IDOMNode>> children, float opacity = 1.0f,
                                         int32_t blend = 1, bool knockout = false,
                                         const shared_ptr<IDOMBrush>& softMask = nullptr) {
    auto g = IDOMTransparencyGroup::create(f(), CMatrix(), nullptr, opacity, softMask, blend, nullptr, false, knockout);
    for (const auto& c : children) g->appendChild(c);
    return g;
}

// Red fill and blue stroke, so a test can tell the halves apart by colour component 0 or 2. The
// stroke is 2 thick and reaches 1 past the 10 x 10 rectangle on each side, which makes its outline
// about 12 wide. An opacity below 1 wraps the two entries in a push and pop pair.
shared_ptr<IDOMPathNode> filledAndStroked(float opacity = 1.0f) {
    shared_ptr<IDOMPathNode> p = path(solid({1, 0, 0}), {0, 0, 10, 10}, solid({0, 0, 1}));
    p->setStrokeThickness(2);
    p->setOpacity(opacity);
    return p;
}

// A black run of the test font, moved to (10, 50). With simulations 0 it is stacked as glyph
// outlines; with 1 it is unpacked to a filled path, which changes the entry's geometry kind.
shared_ptr<IDOMGlyphs> textRun(uint16_t simulations = 0) {
    samples::Bytes bytes = samples::makeTestTrueType(f(), false, 0);
    shared_ptr<IDOMFontOpenType> font = IDOMFontOpenType::create(f(), KPL::test::memoryStream(bytes));
    shared_ptr<IDOMGlyphs> g = glyphs(solid({0, 0, 0}), font);
    g->setTransform(CMatrix(1, 0, 0, 1, 10, 50));
    g->setStyleSimulations(simulations);
    return g;
}

TEST(RenderStack, FilledAndStrokedPathsGiveTwoEntriesInOrder) {
    // A plain group holds the two halves; a canvas (opacity) adds its pair.
    for (float opacity : {1.0f, 0.5f}) {
        CBuilt b = build(filledAndStroked(opacity));
        EXPECT_EQ(b.types(), opacity == 1.0f ? "ii" : "<ii>") << opacity;
        // With opacity 0.5 entry 0 is the push, so the fill moves from index 0 to 1 and the stroke
        // from 1 to 2.
        const uint32_t first = opacity == 1.0f ? 0 : 1;
        EXPECT_EQ(b.item(first)->geometryKind, CItemStackEntry::eFilledPath);
        EXPECT_EQ(b.item(first + 1)->geometryKind, CItemStackEntry::eStrokedPath);
        EXPECT_EQ(objectCast<IDOMSolidColorBrush>(b.item(first)->brush)->getColor()->getComponent(0), 1.0f);
        EXPECT_EQ(objectCast<IDOMSolidColorBrush>(b.item(first + 1)->brush)->getColor()->getComponent(2), 1.0f);
        // The stroke's area is its outline: wider than the fill.
        EXPECT_GT(b.item(first + 1)->geometry->getBounds().width, b.item(first)->geometry->getBounds().width);
    }
}

TEST(RenderStack, MarksThatPaintNothingGiveNoEntry) {
    // No brush at all is different from a null brush: this path gives no entry, while
    // path(nullBrush()) in the opaque test below gives one.
    shared_ptr<IDOMPathNode> unpainted = path(nullptr);
    shared_ptr<IDOMPathNode> noGeometry = path(solid({1, 0, 0}));
    noGeometry->setGeometry(nullptr);
    shared_ptr<IDOMPathNode> noFigures = path(solid({1, 0, 0}));
    // A geometry that exists but holds no figures, as opposed to the missing geometry above. Both
    // have to end without an entry and without an error.
    noFigures->setGeometry(IDOMPathGeometry::create(f(), DOMFigureVector(), CMatrix(), 1));
    shared_ptr<IDOMPathNode> clippedAway = path(solid({1, 0, 0}));
    // This clip lies inside the large clip of build() but does not touch the path, so the mark
    // vanishes through its own clip.
    clippedAway->setClip(rect(500, 500, 10, 10));
    shared_ptr<IDOMGlyphs> noFill = textRun();
    noFill->setFill(nullptr);
    for (const shared_ptr<IDOMNode>& n : std::initializer_list<shared_ptr<IDOMNode>>{
             unpainted, noGeometry, noFigures, clippedAway, noFill, group({}), group({unpainted})})
        EXPECT_EQ(build(n).types(), "");
    // An empty transparency group still gives its pair.
    EXPECT_EQ(build(tgroup({})).types(), "<>");
}

TEST(RenderStack, TheOpaqueFlagSurvivesOnlyPlainGroupsAndPaint) {
    // One node with the stack it should give and the flags its entries should carry.
    struct CCase {
        const char* name;
        shared_ptr<IDOMNode> node;
        std::string types;
        bool opaque;  // of the mark
        // Expected for the push and pop entries. Cases whose types are just "i" have no such
        // entries, so the value is not read there.
        bool groupOpaque;
    };
    // Makes a new path per call, so a mask or overprint set for one case does not show up in
    // another.
    auto red = [] { return path(solid({1, 0, 0})); };
    shared_ptr<IDOMPathNode> masked = red();
    // The mask is a plain solid brush, yet the mark is expected to lose its flag: having a mask is
    // enough, whatever it is made of.
    masked->setOpacityMask(solid({0, 0, 0}));
    shared_ptr<IDOMPathNode> overprinted = red();
    overprinted->setFillOverprint(true);
    // The brush opacity is 1 and the 0.5 sits in the colour, so this case passes only if the
    // colour's own alpha is looked at as well.
    shared_ptr<IDOMPathNode> translucent = path(IDOMSolidColorBrush::create(f(), colour({1, 0, 0}, 0.5f), 1.0f));
    const CCase cases[] = {
        {"plain", red(), "i", true, true},
        {"plain transparency group", tgroup({red()}), "<i>", true, true},
        {"soft mask", tgroup({red()}, 1.0f, 1, false, solid({0, 0, 0})), "<i>", false, false},
        {"knockout", tgroup({red()}, 1.0f, 1, true), "<i>", false, false},
        {"opacity", tgroup({red()}, 0.99f), "<i>", false, false},
        {"blend mode", tgroup({red()}, 1.0f, 2), "<i>", false, false},
        {"nested under opacity", tgroup({tgroup({red()})}, 0.5f), "<<i>>", false, false},
        {"opacity mask", masked, "i", false, true},
        {"overprint", overprinted, "i", false, true},
        {"translucent colour", translucent, "i", false, true},
        {"gradient", path(linear({colour({1, 0, 0}), colour({0, 1, 0})})), "i", false, true},
        {"null brush", path(nullBrush()), "i", true, true},
    };
    for (const CCase& c : cases) {
        CBuilt b = build(c.node);
        ASSERT_EQ(b.types(), c.types) << c.name;
        for (uint32_t i = 0; i < b.stack.size(); ++i) {
            // Items are held to opaque, push and pop entries to groupOpaque. For "<<i>>" entry 2
            // is the mark, entries 1 and 3 are the inner pair, and the outer pair 0 and 4 is left
            // out because one groupOpaque value cannot describe both groups.
            const bool expected = b.stack[i]->getEntryType() == IRenderStackEntry::eItem ? c.opaque : c.groupOpaque;
            // The outer group of the nested case keeps its own flag.
            if (std::strcmp(c.name, "nested under opacity") == 0 && (i == 0 || i + 1 == b.stack.size())) continue;
            EXPECT_EQ(b.stack[i]->isOpaque(), expected) << c.name << " entry " << i;
        }
        // Each pop repeats its push.
        if (c.types.size() >= 3) {
            // Three or more characters mean the stack starts with a push and ends with its pop.
            // For the nested case this is the one check made on the outer pair.
            EXPECT_EQ(b.stack[0]->isOpaque(), b.stack[b.stack.size() - 1]->isOpaque()) << c.name;
        }
    }
}

TEST(RenderStack, MarksAreNumberedDepthFirst) {
    shared_ptr<IDOMPathNode> a = path(solid({1, 0, 0})), b = path(solid({0, 1, 0})), c = path(solid({0, 0, 1})),
                             d = path(solid({1, 1, 0}));
    // root 1: a 2, group 3: b 4, c 5; d 6.
    CBuilt built = build(group({a, group({b, c}), d}));
    ASSERT_EQ(built.types(), "iiii");
    // The gap at 3 is the inner group: it uses up a number although a plain group leaves no entry
    // on the stack.
    const int32_t numbers[4] = {2, 4, 5, 6};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(built.stack[i]->getSequenceNumber(), numbers[i]);
    // The counter holds the last number given, not the next free one.
    EXPECT_EQ(built.counter, 6u);
    // The halves of a split path are numbered as children of their group.
    CBuilt split = build(group({filledAndStroked()}));
    ASSERT_EQ(split.types(), "ii");
    // The outer group is 1 and the path 2. One more number, 3, is used before the halves, so they
    // get 4 and 5 and not 3 and 4.
    EXPECT_EQ(split.stack[0]->getSequenceNumber(), 4);
    EXPECT_EQ(split.stack[1]->getSequenceNumber(), 5);
}

TEST(RenderStack, UnpackedContentTakesNoNumberOfItsOwn) {
    // Simulated glyphs are stacked as their outline path under their own number.
    CBuilt italic = build(group({textRun(1)}));
    ASSERT_EQ(italic.types(), "i");
    EXPECT_EQ(italic.item(0)->geometryKind, CItemStackEntry::eFilledPath);
    // The root group is 1 and the run 2. The outline path that replaces the run keeps that 2; a
    // number of its own would show here as 3.
    EXPECT_EQ(italic.item(0)->getSequenceNumber(), 2);
    CBuilt plain = build(group({textRun(0)}));
    ASSERT_EQ(plain.types(), "i");
    EXPECT_EQ(plain.item(0)->geometryKind, CItemStackEntry::eGlyphOutlines);

    // A form instance: its content is numbered from the instance's number.
    shared_ptr<IDOMForm> fm = form({path(solid({1, 0, 0})), path(solid({0, 1, 0}))});
    CBuilt forms = build(group({IDOMFormInstance::create(f(), fm, CMatrix())}));
    // The instance is 2; the group it unpacks to takes none, its marks 3 and 4.
    ASSERT_EQ(forms.types(), "ii");
    EXPECT_EQ(forms.stack[0]->getSequenceNumber(), 3);
    EXPECT_EQ(forms.stack[1]->getSequenceNumber(), 4);

    // Type 3 text: the unpacked procedures follow the run's number.
    shared_ptr<IDOMGlyphs> t3 = glyphs(solid({0, 0, 1}), type3Font({path(solid({0, 0, 0}), {0, 0, 1, 1})}));
    t3->setIndices("1");
    t3->setTransform(CMatrix(10, 0, 0, 10, 20, 30));
    CBuilt type3 = build(group({t3}));
    ASSERT_EQ(type3.types(), "i");
    // Number 2 belongs to the run itself, so its unpacked mark must come later. How many numbers
    // the unpacking uses in between is left open.
    EXPECT_GT(type3.stack[0]->getSequenceNumber(), 2);
    // The mark is the last thing numbered, so its number equals the counter. The cast matches the
    // signed type of the sequence number.
    EXPECT_EQ(type3.stack[0]->getSequenceNumber(), int32_t(type3.counter));
    EXPECT_EQ(type3.item(0)->geometryKind, CItemStackEntry::eFilledPath);
}

TEST(RenderStack, MembersFollowTheFlagDownTheTree) {
    shared_ptr<IDOMPathNode> a = path(solid({1, 0, 0})), b = path(solid({0, 1, 0})), c = path(solid({0, 0, 1}));
    shared_ptr<IDOMGroup> inner = group({b});
    // The bit is set on the group and not on b, so b can become a member only by inheriting it.
    // The later sibling c checks that the flag ends with the group.
    setNodeBit(inner, kMemberBit, true, "test", 0);
    CBuilt built = build(group({a, inner, c}));
    ASSERT_EQ(built.types(), "iii");
    EXPECT_FALSE(built.item(0)->isMember);
    EXPECT_TRUE(built.item(1)->isMember);
    EXPECT_FALSE(built.item(2)->isMember);
    // A member root makes every mark a member.
    CBuilt all = build(group({a, c}), {}, true);
    EXPECT_TRUE(all.item(0)->isMember && all.item(1)->isMember);
}

TEST(RenderStack, BrushesAreCopiedOnlyUnderAMatrix) {
    shared_ptr<IDOMBrush> gradient = linear({colour({1, 0, 0}), colour({0, 1, 0})});
    shared_ptr<IDOMBrush> flat = solid({1, 0, 0});
    shared_ptr<IDOMPathNode> g = path(gradient), s = path(flat);
    CBuilt identity = build(group({g, s}));
    // The pointers are compared, not the values: under the identity matrix the entry has to share
    // the document's own brush.
    EXPECT_EQ(identity.item(0)->brush.get(), gradient.get());
    EXPECT_EQ(identity.item(1)->brush.get(), flat.get());
    const CMatrix scale(2, 0, 0, 2, 5, 0);
    CBuilt scaled = build(group({g, s}), scale);
    ASSERT_NE(scaled.item(0)->brush.get(), gradient.get());
    // The entry's copy carries the brush transform followed by the state's matrix, which brings
    // the gradient into device space.
    EXPECT_EQ(objectCast<IDOMTransformableBrush>(scaled.item(0)->brush)->getBrushTransform(),
              CMatrix::product(objectCast<IDOMTransformableBrush>(gradient)->getBrushTransform(), scale));
    // The document's brush must stay as it was. Writing the matrix into it would change later
    // builds of the same node.
    EXPECT_EQ(objectCast<IDOMTransformableBrush>(gradient)->getBrushTransform(), CMatrix());
    // A solid colour looks the same under any matrix, so it stays shared even here.
    EXPECT_EQ(scaled.item(1)->brush.get(), flat.get());
    // The area is in device space too.
    EXPECT_EQ(scaled.item(0)->geometry->getBounds(), RectTmpl<double>(5, 0, 20, 20));
}

TEST(RenderStack, Refusals) {
    shared_ptr<CRendererTransform> t = renderer();
    CRendererParameters params;
    CRenderStack stack;
    uint32_t counter = 1;
    CRendererTransform::CStackContext c = t->stackContext(params, stack, counter);
    CGeometry clip;
    CItemGeometry::createForRect(clip, root(), 0, 0, 100, 100, c.shapeResolution);
    struct CCase {
        const char* name;
        shared_ptr<IDOMNode> node;
        int code;
        const char* text;
    };
    IDOMCharPathGroup::Data bad;
    // Types 0 (stroked) and 1 (clipping) are the ones used elsewhere in these tests; 2 stands for
    // a type the stack has no rule for.
    bad.charPathType = 2;
    shared_ptr<IDOMCharPathGroup> badType = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &bad);
    IDOMCharPathGroup::Data unstroked;
    // A stroked group needs a stroke path. The data leaves it unset, so the node can be created
    // and the refusal comes when it is stacked.
    unstroked.charPathType = 0;
    shared_ptr<IDOMCharPathGroup> noStroke =
        createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &unstroked);
    const CCase cases[] = {
        {"no node", nullptr, 16, ""},
        {"a visual root", visualRoot({}), 99, "Unexpected node type encountered while building a render stack"},
        {"char path of type 2", badType, 99, "Internal Error: Invalid type for IDOMCharPathGroup"},
        {"stroked char path without stroke", noStroke, 99,
         "Internal Error: Stroked IDOMCharPathGroup is missing its stroke path"},
    };
    // A missing node gives code 16 with an empty text, while a node that cannot be stacked gives
    // 99 with a message.
    for (const CCase& k : cases) {
        CCaught e = caught([&] { t->buildRenderStack(k.node, CTransformState(), c, false, clip, true); });
        EXPECT_EQ(e.code, k.code) << k.name;
        EXPECT_EQ(e.text, k.text) << k.name;
        EXPECT_EQ(e.place, kRendererPlace) << k.name;
    }
    // Called on the class without a renderer: the check for a missing brush belongs to the
    // function itself.
    EXPECT_EQ(caught([] { CRendererTransform::isOpaqueBrush(nullptr); }).code, 16);
}

// The stroke-adjustment flag of a stroke reaches its entry (and so its hash);
// fills never carry it.
TEST(RenderStack, StrokesCarryTheirStrokeAdjustment) {
    // Both values are tried, so an entry that ignored the node and kept a fixed flag would fail
    // one of the two rounds.
    for (bool adjust : {false, true}) {
        SCOPED_TRACE(adjust);
        shared_ptr<IDOMPathNode> stroked = path(nullptr, {0, 0, 10, 10}, solid({0, 0, 1}));
        stroked->setStrokeThickness(2);
        stroked->setStrokeAdjust(adjust);
        CBuilt b = build(stroked);
        ASSERT_EQ(b.types(), "i");
        EXPECT_EQ(b.item(0)->geometryKind, CItemStackEntry::eStrokedPath);
        EXPECT_EQ(b.item(0)->strokeAdjust, adjust);

        shared_ptr<IDOMPathNode> both = filledAndStroked();
        both->setStrokeAdjust(adjust);
        CBuilt split = build(both);
        ASSERT_EQ(split.types(), "ii");
        // Expected false in both rounds: when a path is split, its adjustment must go to the
        // stroke half and not to the fill.
        EXPECT_FALSE(split.item(0)->strokeAdjust);
        EXPECT_EQ(split.item(1)->strokeAdjust, adjust);
    }
}

// Each refusal of the stack's handlers with its place and line.
TEST(RenderStack, RefusalsNameTheirLines) {
    shared_ptr<CRendererTransform> t = renderer();
    CRendererParameters params;
    CRenderStack stack;
    uint32_t counter = 1;
    CRendererTransform::CStackContext c = t->stackContext(params, stack, counter);
    CGeometry clip;
    CItemGeometry::createForRect(clip, root(), 0, 0, 100, 100, c.shapeResolution);
    const CTransformState s;
    IDOMCharPathGroup::Data bad;
    bad.charPathType = 2;
    shared_ptr<IDOMCharPathGroup> badType = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &bad);
    IDOMCharPathGroup::Data unstroked;
    unstroked.charPathType = 0;
    shared_ptr<IDOMCharPathGroup> noStroke =
        createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &unstroked);
    // A brush of a kind past the null brush.
    class CUnknownBrush : public KPL::test::CTestVisualBrush {
    public:
        CUnknownBrush() : CTestVisualBrush(nullptr) {}
        // The kind alone has to lead to the refusal, code 503 in the table below, instead of the
        // brush being counted as opaque or not.
        int32_t getBrushType() const override { return 13; }
        // Full opacity, so nothing but the unknown kind sets this brush apart.
        float getOpacity() const override { return 1.0f; }
    };
    struct CCase {
        const char* what;
        // The calls capture the renderer, state, context and clip by reference, so they must run
        // while this test's locals are alive.
        std::function<void()> call;
        int code;
        const char* place;
        // Compared exactly with the line the error reports, so a refusal that reports another line
        // needs its row changed too.
        int line;
    };
    const CCase cases[] = {
        {"no node", [&] { t->buildRenderStack(nullptr, s, c, false, clip, true); }, 16, kRendererPlace, 3270},
        {"a visual root", [&] { t->buildRenderStack(visualRoot({}), s, c, false, clip, true); }, 99, kRendererPlace,
         3305},
        {"no children's parent", [&] { t->stackChildren(nullptr, s, c, false, clip, true); }, 16, kRendererPlace,
         3825},
        {"no child", [&] { t->stackChild(nullptr, s, c, false, clip, true); }, 16, kRendererPlace, 3244},
        {"no group", [&] { t->stackGroup(nullptr, s, c, false, clip, true); }, 16, kRendererPlace, 3646},
        {"no transparency group", [&] { t->stackTransparencyGroup(nullptr, s, c, false, clip, true); }, 16,
         kRendererPlace, 3591},
        {"no char path", [&] { t->stackCharPathGroup(nullptr, s, c, false, clip, true); }, 16, kRendererPlace, 3670},
        {"stroked char path without stroke", [&] { t->buildRenderStack(noStroke, s, c, false, clip, true); }, 99,
         kRendererPlace, 3692},
        {"char path of type 2", [&] { t->buildRenderStack(badType, s, c, false, clip, true); }, 99, kRendererPlace,
         3797},
        {"no path", [&] { t->stackPath(nullptr, s, c, false, clip, true); }, 16, kRendererPlace, 3321},
        {"no form instance", [&] { t->stackFormInstance(nullptr, s, c, false, clip, true); }, 16, kRendererPlace,
         3807},
        {"no brush to judge", [] { CRendererTransform::isOpaqueBrush(nullptr); }, 16, kRendererPlace, 4152},
        {"a brush of no known kind", [] { CRendererTransform::isOpaqueBrush(makeObject<CUnknownBrush>()); }, 503,
         kRendererPlace, 4205},
        {"item entry without geometry",
         [] { CItemStackEntry::create(root(), nullptr, solid({0, 0, 0}), 1, nullptr, 1, false, false, false, 1, true,
                                      false, 0, 1); },
         16, kRendererPrivPlace, 2346},
        {"push entry without root",
         [] { CPushGroupStackEntry::create(nullptr, 1, nullptr, 1, nullptr, false, false, true); }, 16,
         kRendererPrivPlace, 2581},
        {"image matrix of no brush", [] { imageBrushMatrix(root(), nullptr); }, 16, kRendererPrivPlace, 2523},
    };
    for (const CCase& k : cases) {
        SCOPED_TRACE(k.what);
        CRendererError e = rendererError(k.call);
        EXPECT_EQ(e.code, k.code);
        EXPECT_EQ(e.place, k.place);
        EXPECT_EQ(e.line, k.line);
    }
}

// Clipping text paints its content inside the glyph outlines; without content
// (or without glyphs) it paints nothing and is no error.
TEST(RenderStack, ClippingTextPaintsItsContentOnly) {
    // Builds a char path group of type 1. The painted content is a field of the data, while the
    // glyphs that form the clip are children, so either can be left out on its own.
    auto clipping = [](const shared_ptr<IDOMNode>& content, bool withGlyphs) {
        IDOMCharPathGroup::Data d;
        d.charPathType = 1;
        d.clippedContent = content;
        shared_ptr<IDOMCharPathGroup> g = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &d);
        if (withGlyphs) g->appendChild(textRun());
        return g;
    };
    CBuilt painted = build(clipping(group({path(solid({1, 0, 0}), {0, 0, 100, 100})}), true));
    ASSERT_EQ(painted.types(), "i");
    // The path is cut by the outlines: far smaller than its 100 x 100.
    const RectTmpl<double> b = painted.item(0)->geometry->getBounds();
    // The uncut path would cover 100 x 100 = 10000. Half of that leaves room for the font's real
    // outlines and still fails if the clip is ignored.
    EXPECT_LT(b.width * b.height, 5000.0);
    EXPECT_EQ(build(clipping(nullptr, true)).types(), "");
    // With no glyph children the clip has no area. The content must then vanish, not be painted
    // unclipped.
    EXPECT_EQ(build(clipping(group({path(solid({1, 0, 0}))}), false)).types(), "");
}

}  // namespace
}  // namespace TulnOrvo::test
