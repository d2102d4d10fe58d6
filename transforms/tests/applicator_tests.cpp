// The uncoloured tiling colour applicator, and the tiling brush's coloured
// copy that runs it through the root object's class factory.
#include "domdump.h"
#include "transformtest.h"
#include "uncolouredtilingcolourapplicator.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The place that an error raised by the applicator's own code carries; Errors compares it for a
// missing colour.
constexpr const char* kPlace = "transforms\\uncolouredtilingcolourapplicator";

// Paints in {0, 1, 0}, the colour isGreen looks for, so the two have to change together. Each call
// makes a new applicator.
shared_ptr<IUncolouredTilingColourApplicator> applicator(bool overprint = false,
                                                         const shared_ptr<IAbort>& abort = nullptr) {
    return IUncolouredTilingColourApplicator::create(root(), colour({0, 1, 0}), overprint, abort);
}

// The colour applied, when the brush is a solid brush of opaque green.
bool isGreen(const shared_ptr<IDOMBrush>& b) {
    // The cast gives null for a brush of another type, so a null brush left in place yields false.
    // The two components checked tell the colour from the other fills used here: {1, 0, 0} fails
    // on component 0 and {0, 0, 1} on component 1.
    auto s = objectCast<IDOMSolidColorBrush>(b);
    return s && s->getOpacity() == 1.0f && s->getColor()->getComponent(0) == 0.0f &&
           s->getColor()->getComponent(1) == 1.0f;
}

// The path is changed in place, so the results are read from the node handed in.
TEST(ColourApplicator, PathsTakeTheColourWhereTheNullBrushStands) {
    struct Case {
        const char* name;
        bool overprint;
        bool nullStroke;
        // The flags expected afterwards. Overprint is set per slot, only where a null brush was
        // replaced and the option is on: in the second case the red stroke stays, so its flag
        // stays false although the option is true.
        bool fillOverprint, strokeOverprint;
    };
    for (const Case& c : {Case{"plain", false, false, false, false}, Case{"overprint", true, false, true, false},
                          Case{"overprint, null stroke", true, true, true, true}}) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> stroke = c.nullStroke ? nullBrush() : solid({1, 0, 0});
        // The last argument is the opacity mask. It is a null brush as well, so that a walk
        // reaching masks would show up as a changed mask.
        shared_ptr<IDOMPathNode> p = path(nullBrush(), {0, 0, 10, 10}, stroke, nullBrush());
        CWalked w = walk(*applicator(c.overprint), p);
        EXPECT_TRUE(w.changed);
        EXPECT_TRUE(isGreen(p->getFill()));
        EXPECT_EQ(isGreen(p->getStroke()), c.nullStroke);
        EXPECT_EQ(p->getFillOverprint(), c.fillOverprint);
        EXPECT_EQ(p->getStrokeOverprint(), c.strokeOverprint);
        // Masks and clips are not visited.
        EXPECT_EQ(p->getOpacityMask()->getBrushType(), eDOMNullBrush);
    }
    // Coloured already: nothing changes.
    shared_ptr<IDOMBrush> red = solid({1, 0, 0});
    // The option is on here, so a flag set merely because the path was visited would be caught
    // below.
    shared_ptr<IDOMPathNode> p = path(red);
    EXPECT_FALSE(walk(*applicator(true), p).changed);
    EXPECT_EQ(p->getFill().get(), red.get());
    EXPECT_FALSE(p->getFillOverprint());
}

TEST(ColourApplicator, GlyphRunsTakeTheColourInTheirFillOnly) {
    shared_ptr<IDOMGlyphs> g = glyphs(nullBrush(), type3Font({}));
    // The same brush in two slots of the run: only the one in the fill may be replaced.
    g->setOpacityMask(nullBrush());
    EXPECT_TRUE(walk(*applicator(true), g).changed);
    EXPECT_TRUE(isGreen(g->getFill()));
    EXPECT_TRUE(g->getOverprint());
    EXPECT_EQ(g->getOpacityMask()->getBrushType(), eDOMNullBrush);
}

TEST(ColourApplicator, NullBrushesInsideBrushesAndForms) {
    // Inside a visual brush used as a fill: replaced in a copy of the visual.
    shared_ptr<IDOMPathNode> inner = path(nullBrush());
    // The null brush is one level down, in the visual, while the path's own fill is a visual
    // brush.
    shared_ptr<IDOMVisualBrush> vb = visualBrush(visualRoot({inner}));
    shared_ptr<IDOMPathNode> p = path(vb);
    EXPECT_TRUE(walk(*applicator(true), p).changed);
    // The fill is a new brush and not the given one edited, since other nodes may share it. The
    // cast only gives both pointers one type to compare.
    EXPECT_NE(p->getFill().get(), static_cast<IDOMBrush*>(vb.get()));
    // A fill counts as replaced when something inside it was, so the path is marked although its
    // own brush was never null.
    EXPECT_TRUE(p->getFillOverprint());
    EXPECT_EQ(inner->getFill()->getBrushType(), eDOMNullBrush);
    // A form with null brushes is replaced by a changed copy; one without is kept.
    shared_ptr<IDOMForm> withNull = form({path(nullBrush())}), without = form({path(solid({1, 0, 0}))});
    shared_ptr<IDOMFormInstance> a = IDOMFormInstance::create(f(), withNull, {});
    shared_ptr<IDOMFormInstance> b = IDOMFormInstance::create(f(), without, {});
    // One changed child is enough for the group to report a change, even though the second
    // instance keeps its form.
    EXPECT_TRUE(walk(*applicator(), group({a, b})).changed);
    EXPECT_NE(a->getForm().get(), withNull.get());
    EXPECT_TRUE(isGreen(objectCast<IDOMPathNode>(a->getForm()->getFirstChild())->getFill()));
    EXPECT_EQ(b->getForm().get(), without.get());
}

TEST(ColourApplicator, EveryReplacementIsTheOneBrush) {
    // Four null brushes in three nodes: b has one in its fill and one in its stroke. The font of
    // the glyph run plays no part.
    shared_ptr<IDOMPathNode> a = path(nullBrush()), b = path(nullBrush(), {0, 0, 1, 1}, nullBrush());
    shared_ptr<IDOMGlyphs> c = glyphs(nullBrush(), type3Font({}));
    // A single applicator walks them all; the shared brush is a property of one applicator, not of
    // the colour.
    walk(*applicator(), group({a, b, c}));
    // Checked first, so that the pointer comparisons below concern the applied brush and not
    // brushes left as they were.
    ASSERT_TRUE(isGreen(a->getFill()));
    for (const shared_ptr<IDOMBrush>& other : {b->getFill(), b->getStroke(), c->getFill()})
        EXPECT_EQ(other.get(), a->getFill().get());
}

TEST(ColourApplicator, TheOverprintOptionIsPartOfTheIdentity) {
    // Sharing one cache, an applicator with overprint does not take the
    // form the one without overprint coloured.
    shared_ptr<IDOMForm> fm = form({path(nullBrush())});
    // The cache is set up by init before either applicator receives it.
    shared_ptr<CTransformCache> shared = makeObject<CTransformCache>();
    shared->init(kTransformCacheCost, f());
    shared_ptr<IUncolouredTilingColourApplicator> plain = applicator(false), marking = applicator(true);
    // The cache setter belongs to ITransformPriv, not to the applicator's own interface, hence the
    // cast.
    dynamic_cast<ITransformPriv*>(plain.get())->setTransformCache(shared);
    dynamic_cast<ITransformPriv*>(marking.get())->setTransformCache(shared);
    // Both instances draw the same form, so the form itself cannot tell the two cache lookups
    // apart; only the applicator's identity can.
    shared_ptr<IDOMFormInstance> one = IDOMFormInstance::create(f(), fm, {}), two = IDOMFormInstance::create(f(), fm, {});
    // The order matters to the test: plain goes first and leaves its coloured form in the cache.
    // Were the option not part of the identity, marking would be given that form, and its path
    // would lack the overprint flag.
    walk(*plain, one);
    walk(*marking, two);
    EXPECT_NE(one->getForm().get(), two->getForm().get());
    EXPECT_TRUE(objectCast<IDOMPathNode>(two->getForm()->getFirstChild())->getFillOverprint());
    EXPECT_FALSE(objectCast<IDOMPathNode>(one->getForm()->getFirstChild())->getFillOverprint());
}

TEST(ColourApplicator, Errors) {
    const CCaught noColour = caught([] { IUncolouredTilingColourApplicator::create(root(), nullptr, false, nullptr); });
    EXPECT_EQ(noColour.code, 16);
    EXPECT_EQ(noColour.place, kPlace);
    // A missing root object is reported with the same code as a missing colour.
    EXPECT_EQ(caught([] { IUncolouredTilingColourApplicator::create(nullptr, colour({0, 0, 0}), false, nullptr); })
                  .code,
              16);
    // Creation and walk are both inside the lambda, so this fixes the code an abort comes out
    // with, not the step that notices it.
    const CCaught abort = caught([] { walk(*applicator(false, makeObject<CTestAbort>(1)), path(nullBrush())); });
    EXPECT_EQ(abort.code, 15);
}

// --- The tiling brush's coloured copy ---------------------------------------------

shared_ptr<IDOMTilingPatternBrush> uncolouredWithout(bool colour, bool visual) {
    // Filled in by hand, since the patterns here must lack a part: each flag set to false leaves
    // that member empty.
    IDOMTilingPatternBrush::Data d;
    d.paintType = 2;
    // Qualified because the bool parameter of the same name hides the helper function.
    if (colour) d.color = test::colour({0, 0, 1});
    if (visual) d.visual = group({path(nullBrush())});
    return createInstance<IDOMTilingPatternBrush>(f(), &d);
}

TEST(ColouredEquivalent, AColouredCopyOfAnUncolouredPattern) {
    // Both slots hold a null brush, so fill and stroke of the coloured cell can be checked
    // separately.
    shared_ptr<IDOMPathNode> cell = path(nullBrush(), {0, 0, 5, 5}, nullBrush());
    shared_ptr<IDOMTilingPatternBrush> p = tiling(cell, 2, colour({0, 1, 0}));
    // Not the default, so that a copy that dropped the opacity would be noticed.
    p->setOpacity(0.5f);
    // Copied into a string of its own before any colouring, to be compared with a second dump at
    // the end.
    const std::string before(dumpDOMTree(cell.get()).c_str());
    // Both rounds start from the same pattern. The second one finds null brushes to colour only
    // because the first worked on a copy of the cell.
    for (bool option : {false, true}) {
        SCOPED_TRACE(option);
        shared_ptr<IDOMTilingPatternBrush> c = p->getColoredEquivalent(f(), option);
        ASSERT_TRUE(c);
        EXPECT_NE(c.get(), p.get());
        // The paint type goes from 2 to 1 and the pattern colour is dropped, as the cell now
        // carries the colour itself.
        EXPECT_EQ(c->getPaintType(), 1);
        EXPECT_FALSE(c->getPatternColor());
        EXPECT_EQ(c->getOpacity(), 0.5f);
        EXPECT_EQ(c->getCellBox(), p->getCellBox());
        auto colouredCell = objectCast<IDOMPathNode>(c->getVisual());
        ASSERT_TRUE(colouredCell);
        EXPECT_TRUE(isGreen(colouredCell->getFill()));
        EXPECT_TRUE(isGreen(colouredCell->getStroke()));
        // The option is handed on to the applicator, where it decides the overprint flag of each
        // replaced slot.
        EXPECT_EQ(colouredCell->getFillOverprint(), option);
        EXPECT_TRUE(colouredCell->isCompleted());
        // Not cached: a new copy each time.
        EXPECT_NE(p->getColoredEquivalent(f(), option).get(), c.get());
    }
    // The pattern's own cell is as it was.
    EXPECT_EQ(std::string(dumpDOMTree(cell.get()).c_str()), before);
    // A coloured pattern is its own coloured copy.
    shared_ptr<IDOMTilingPatternBrush> coloured = tiling(path(solid({1, 0, 0})));
    // The same object comes back, so a caller may not assume that the result is a copy it can
    // change freely.
    EXPECT_EQ(coloured->getColoredEquivalent(f(), false).get(), coloured.get());
}

TEST(ColouredEquivalent, Refusals) {
    shared_ptr<IDOMTilingPatternBrush> p = tiling(path(nullBrush()), 2, colour({0, 1, 0}));
    EXPECT_EQ(caught([&] { p->getColoredEquivalent(nullptr, false); }).code, 16);
    // A class factory that is not the root object.
    shared_ptr<IKPLClassFactory> plain = createClassFactory();
    EXPECT_EQ(caught([&] { p->getColoredEquivalent(plain.get(), false); }).code, 16);
    // The factory is valid in this call and the next, so the error comes from the pattern: 503 for
    // a missing part, against 16 for a bad argument.
    const CCaught noColour = caught([] { uncolouredWithout(false, true)->getColoredEquivalent(f(), false); });
    EXPECT_EQ(noColour.code, 503);
    EXPECT_EQ(noColour.text, "Uncolored (paint type 2) tiling pattern has no color set");
    const CCaught noVisual = caught([] { uncolouredWithout(true, false)->getColoredEquivalent(f(), false); });
    EXPECT_EQ(noVisual.code, 503);
    EXPECT_EQ(noVisual.text, "Tiling pattern brush has no visual set");
}

// Stands in for the applicator in a root of its own: gives no node back.
class CEmptyApplicator : public ITransform, public IKPLObject {
public:
    // Reports the real applicator's class ID, matching the ID it is registered under below.
    CClassID getClassID() const override { return IUncolouredTilingColourApplicator::classID; }
    // Accepts whatever parameters it is given, so that creation succeeds and the failure arises
    // only from the result of transform.
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>&, bool* changed, bool,
                   const CTransformState&) override {
        // No node, yet reported as a change and without an error: the caller has to check the
        // pointer itself.
        out = nullptr;
        *changed = true;
    }
    // The remaining methods do nothing and leave their output arguments as they were; this test
    // relies on transform alone.
    void transformColorSpace(shared_ptr<IDOMColorSpace>&, const shared_ptr<IDOMColorSpace>&,
                             const CTransformState&) override {}
    void transformColor(shared_ptr<IDOMColor>&, const shared_ptr<IDOMColor>&, const CTransformState&) override {}
    void transformImage(shared_ptr<IDOMImage>&, const shared_ptr<IDOMImage>&, const CTransformState&) override {}
    void transformBrush(shared_ptr<IDOMBrush>&, const shared_ptr<IDOMBrush>&, int32_t,
                        const CTransformState&) override {}
    void transformPage(const shared_ptr<IPage>&, bool, bool) override {}
    void flushCaches() override {}
    void setProgressMonitor(const shared_ptr<IProgressMonitor>&) override {}
};

TEST(ColouredEquivalent, ANullResultOfTheApplicator) {
    shared_ptr<ITulnOrvo> own = ITulnOrvo::create("", "", {});
    own->registerClass(IUncolouredTilingColourApplicator::classID,
                       [](const CClassParams*, IKPLClassFactory*) -> shared_ptr<IKPLObject> {
                           return makeObject<CEmptyApplicator>();
                       });
    // An ordinary pattern with colour and visual, so that the checks for 503 pass and the
    // applicator is reached.
    shared_ptr<IDOMTilingPatternBrush> p = tiling(path(nullBrush()), 2, colour({0, 1, 0}));
    const CCaught e = caught([&] { p->getColoredEquivalent(own.get(), false); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Unexpected null result from applying color to an uncolored tiling pattern brush");
}

}  // namespace
}  // namespace TulnOrvo::test
