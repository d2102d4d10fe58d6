// The Type 3 unpacker: runs of glyph-procedure fonts turned into groups of
// placed, recoloured procedures.
#include <algorithm>
#include <cstring>

#include "domderivedimages.h"
#include "fonttesthelpers.h"
#include "transformtest.h"
#include "type3unpacker.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Every call makes a new transform without an abort object. A test about what is kept from one run
// to the next has to hold on to a single one instead.
shared_ptr<IType3UnpackerTransform> unpacker() { return IType3UnpackerTransform::create(root(), nullptr); }

// A run of the given glyph IDs of the font, em size 10 at (20, 30).
shared_ptr<IDOMGlyphs> run(const shared_ptr<IDOMBrush>& fill, const shared_ptr<IDOMFont>& font,
                           const char* indices = "1;2", double em = 10) {
    // Em size and origin are what the container's matrix is later made of: with the defaults it
    // scales by 10 and moves by 20, 30.
    IDOMGlyphs::Data d;
    d.emSize = em;
    d.origin = {20, 30};
    // One character per glyph.
    const std::string text(size_t(std::count(indices, indices + std::strlen(indices), ';') + 1), 'A');
    // Separators plus one gives the number of glyphs: "1;2" has one semicolon and so becomes "AA".
    // The letters are plain ASCII, so widening them one by one is a valid conversion.
    d.unicodeString = KPLString(std::u16string(text.begin(), text.end()));
    d.indices = indices;
    d.fill = fill;
    d.font = font;
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

// The first path node of the subtree, in document order.
shared_ptr<IDOMPathNode> firstPath(const shared_ptr<IDOMNode>& node) {
    DOMNodeVector found;
    node->findChildrenOfType(eDOMPathNode, found, true);
    // Null if the subtree holds no path at all.
    return found.empty() ? nullptr : objectCast<IDOMPathNode>(found[0]);
}

// Exact match of a solid brush. The brush's own opacity must be 1, because the unpacker is
// expected to put transparency into the colour's alpha, which is compared separately.
bool isSolid(const shared_ptr<IDOMBrush>& b, float r, float g, float bl, float alpha = 1.0f) {
    auto s = objectCast<IDOMSolidColorBrush>(b);
    if (!s || s->getOpacity() != 1.0f) return false;
    shared_ptr<IDOMColor> c = s->getColor();
    if (c->getAlpha() != alpha) return false;
    // A colour with a single component can match only a grey, where r, g and b are equal:
    // component 0 matches 0, 0, 0 but no red.
    if (c->getColorSpace()->getNumComponents() == 1) return c->getComponent(0) == r && r == g && g == bl;
    return c->getComponent(0) == r && c->getComponent(1) == g && c->getComponent(2) == bl;
}

// A real outline font, read from disk into memory, for the run that the unpacker has to leave
// alone.
shared_ptr<IDOMFont> openTypeFont() {
    return IDOMFontOpenType::create(f(), KPL::test::memoryStream(KPL::test::readFile(KPL::test::dejaVuSans())));
}

// Each case builds one run, walks it with its own unpacker and checks the outcome: passed through,
// removed, or replaced by a container with the glyphs placed inside.
TEST(Type3Unpacker, EdgeCases) {
    // The container matrix of a default run: em size 10 as the scale, origin 20, 30 as the offset.
    // Inside it, one unit is one em.
    const CTransformMatrix<double> g(10, 0, 0, 10, 20, 30);
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMNode>()> make;
        // Gets the input as well as the result, so that a case can check for the very same node.
        std::function<void(const shared_ptr<IDOMNode>& in, const CWalked&)> check;
    };
    const std::vector<Case> cases = {
        {"an OpenType run passes through",
         [] { return shared_ptr<IDOMNode>(run(solid({1, 0, 0}), openTypeFont(), "36;37")); },
         [](const shared_ptr<IDOMNode>& in, const CWalked& w) {
             EXPECT_FALSE(w.changed);
             // The same object comes back, so a document with no Type 3 text is not rebuilt.
             EXPECT_EQ(w.result.get(), in.get());
         }},
        {"a run without fill is removed",
         [] { return shared_ptr<IDOMNode>(run(nullptr, type3Font({path(solid({0, 0, 0}))}))); },
         [](const shared_ptr<IDOMNode>&, const CWalked& w) {
             // Removal is a null result together with changed set. The two belong together: the
             // flag says that the null is an answer and not a failure.
             EXPECT_TRUE(w.changed);
             EXPECT_FALSE(w.result);
         }},
        {"em size 0 with a gradient fill is removed",
         [] {
             // With em size 0 the container matrix has no inverse, and a gradient needs that
             // inverse to stay where it was. The run would cover no area, so it goes.
             return shared_ptr<IDOMNode>(
                 run(linear({colour({1, 0, 0}), colour({0, 0, 1})}), type3Font({path(solid({0, 0, 0}))}), "1", 0));
         },
         [](const shared_ptr<IDOMNode>&, const CWalked& w) {
             EXPECT_TRUE(w.changed);
             EXPECT_FALSE(w.result);
         }},
        {"opacity 0.5 gives a transparency group",
         [] {
             // All three settings that a plain group cannot express are put on the run, and each
             // must turn up on the container: opacity, blend mode, and the mask as a soft mask.
             shared_ptr<IDOMGlyphs> r = run(solid({1, 0, 0}), type3Font({path(solid({0, 0, 0}))}), "1");
             r->setOpacity(0.5f);
             r->setBlendMode(2);
             r->setOpacityMask(solid({0.5f, 0.5f, 0.5f}));
             return shared_ptr<IDOMNode>(r);
         },
         [g](const shared_ptr<IDOMNode>&, const CWalked& w) {
             EXPECT_TRUE(w.changed);
             auto t = objectCast<IDOMTransparencyGroup>(w.result);
             ASSERT_TRUE(t);
             EXPECT_EQ(t->getNodeType(), eDOMTransparencyGroupNode);
             EXPECT_EQ(t->getOpacity(), 0.5f);
             EXPECT_EQ(t->getBlendMode(), 2);
             EXPECT_TRUE(t->getSoftMask());
             // The kind of container depends on the run's settings, but its matrix is the same as
             // for a plain group.
             EXPECT_EQ(t->getTransform(), g);
         }},
        {"opacity 1, Normal, no mask gives a plain group of red copies",
         [] { return shared_ptr<IDOMNode>(run(solid({1, 0, 0}), type3Font({path(solid({0, 0, 0})), path(nullBrush())}))); },
         [g](const shared_ptr<IDOMNode>&, const CWalked& w) {
             EXPECT_TRUE(w.changed);
             ASSERT_TRUE(w.result);
             EXPECT_EQ(w.result->getNodeType(), eDOMGroupNode);
             EXPECT_EQ(objectCast<IDOMGroup>(w.result)->getTransform(), g);
             const auto placed = kids(w.result);
             ASSERT_EQ(placed.size(), 2u);
             // Flipped, the second one advanced by the first glyph's advance (half an em).
             EXPECT_EQ(objectCast<IDOMGroup>(placed[0])->getTransform(), CTransformMatrix<double>(1, 0, 0, -1, 0, 0));
             // The advance is in em units: 0.5 here becomes 5 under the container's scale, so the
             // second glyph starts at x = 25 on the page. The -1 turns the glyph's upward y axis
             // over.
             EXPECT_EQ(objectCast<IDOMGroup>(placed[1])->getTransform(), CTransformMatrix<double>(1, 0, 0, -1, 0.5, 0));
             // Black and null brushes both take the run's red.
             EXPECT_TRUE(isSolid(firstPath(placed[0])->getFill(), 1, 0, 0));
             EXPECT_TRUE(isSolid(firstPath(placed[1])->getFill(), 1, 0, 0));
         }},
        {"a gradient fill paints rectangles through the black glyphs",
         [] {
             // The procedure is green so that neither the gradient nor the mask's black could be
             // mistaken for it. The same glyph is used twice to test sharing.
             return shared_ptr<IDOMNode>(run(linear({colour({1, 0, 0}), colour({0, 0, 1})}),
                                             type3Font({path(solid({0, 1, 0}), {0, 0, 0.5, 0.7})}), "1;1"));
         },
         [g](const shared_ptr<IDOMNode>&, const CWalked& w) {
             EXPECT_TRUE(w.changed);
             ASSERT_TRUE(w.result);
             const auto placed = kids(w.result);
             ASSERT_EQ(placed.size(), 2u);
             shared_ptr<IDOMVisualBrush> first;
             for (size_t i = 0; i < placed.size(); ++i) {
                 // With a gradient the placed nodes are paths and not groups: each is a rectangle
                 // filled with the gradient and masked by the glyph.
                 auto p = objectCast<IDOMPathNode>(placed[i]);
                 ASSERT_TRUE(p);
                 // Its transform must be the inverse of the container's: 1/10 = 0.1 for the scale,
                 // -20/10 = -2 and -30/10 = -3 for the offset. The two cancel, so the colours stay
                 // fixed to the page and do not restart at each glyph.
                 auto fill = objectCast<IDOMLinearGradientBrush>(p->getFill());
                 ASSERT_TRUE(fill);
                 // Under the container's em scale the gradient paints where it did.
                 EXPECT_EQ(fill->getBrushTransform(), CTransformMatrix<double>(0.1, 0, 0, 0.1, -2, -3));
                 auto mask = objectCast<IDOMVisualBrush>(p->getOpacityMask());
                 ASSERT_TRUE(mask);
                 // The mask is placed as a glyph group would be, flipped and moved on by half an
                 // em per index: 0 for the first, 0.5 for the second.
                 EXPECT_EQ(mask->getBrushTransform(), CTransformMatrix<double>(1, 0, 0, -1, 0.5 * double(i), 0));
                 // The glyph's box, flipped and placed.
                 const RectTmpl<double> box = p->getBounds(false, false);
                 EXPECT_NEAR(box.x, 0.5 * double(i), 1e-9);
                 // The glyph reaches from 0 to 0.7 in y. Flipping turns that into -0.7 to 0, so
                 // the rectangle starts at -0.7 and keeps its height.
                 EXPECT_NEAR(box.y, -0.7, 1e-9);
                 EXPECT_NEAR(box.width, 0.5, 1e-9);
                 EXPECT_NEAR(box.height, 0.7, 1e-9);
                 // Inside the mask the procedure is recoloured to opaque black. The visible colour
                 // comes from the rectangle's fill alone.
                 EXPECT_TRUE(isSolid(firstPath(mask->getVisual())->getFill(), 0, 0, 0));
                 // The two masks differ in their transforms but must point to one visual, so a
                 // glyph that occurs often is recoloured once.
                 if (i == 0) first = mask;
                 else EXPECT_EQ(mask->getVisual().get(), first->getVisual().get()) << "one recoloured glyph, shared";
             }
         }},
        {"the run's clip is carried into the container's em space",
         [] {
             shared_ptr<IDOMGlyphs> r = run(solid({1, 0, 0}), type3Font({path(solid({0, 0, 0}))}), "1");
             // In page units. Divided by the container's matrix this is a box at -2, -3 with sides
             // of 5, since (0 - 20)/10 = -2, (0 - 30)/10 = -3 and 50/10 = 5.
             r->setClip(rect(0, 0, 50, 50));
             return shared_ptr<IDOMNode>(r);
         },
         [](const shared_ptr<IDOMNode>&, const CWalked& w) {
             auto grp = objectCast<IDOMGroup>(w.result);
             ASSERT_TRUE(grp);
             ASSERT_TRUE(grp->getClip());
             // Under the container's transform it clips where the run's clip did.
             RectTmpl<double> box;
             grp->getClip()->getBounds(box, true);
             // Maps the box in place from em space back to the page, where it has to equal the
             // run's clip again. The small tolerance is for rounding on the way there and back.
             grp->getTransform().transformRect(box);
             EXPECT_NEAR(box.x, 0, 1e-9);
             EXPECT_NEAR(box.y, 0, 1e-9);
             EXPECT_NEAR(box.width, 50, 1e-9);
             EXPECT_NEAR(box.height, 50, 1e-9);
         }},
        {"Type 3 text inside a procedure is unpacked too",
         [] {
             shared_ptr<IDOMType3Font> inner = type3Font({path(solid({0, 0, 0}))});
             // The outer run is blue, the run inside its procedure black. The blue has to pass
             // through both levels to the innermost path.
             return shared_ptr<IDOMNode>(run(solid({0, 0, 1}), type3Font({run(solid({0, 0, 0}), inner, "1")}), "1"));
         },
         [](const shared_ptr<IDOMNode>&, const CWalked& w) {
             EXPECT_TRUE(w.changed);
             ASSERT_TRUE(w.result);
             DOMNodeVector runs;
             // Searches the whole subtree, because a nested run left behind would sit below the
             // top level.
             w.result->findChildrenOfType(eDOMGlyphsNode, runs, true);
             EXPECT_TRUE(runs.empty());
             EXPECT_TRUE(isSolid(firstPath(w.result)->getFill(), 0, 0, 1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMNode> in = c.make();
        CWalked w;
        // The walk runs inside caught, so an unexpected error shows up with its place and text and
        // does not end the test by an exception.
        const CCaught e = caught([&] { w = walk(*unpacker(), in); });
        // Fatal on purpose: after an error w is still empty, and the check would read a result
        // that was not produced.
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        c.check(in, w);
    }
}

// First the brushes that can take the run's colour, then those that cannot. Here colour reaches
// strokes and masked brushes, not just plain fills.
TEST(Type3Unpacker, ProcedureBrushes) {
    // Strokes are recoloured; a masked brush keeps its mask and takes the colour.
    shared_ptr<IDOMMaskedBrush> masked = IDOMMaskedBrush::create(f(), image(), solid({0, 1, 0}), {0, 0, -1, -1},
                                                                 {0, 0, 1, 1}, {}, 1.0f, {}, nullptr, nullptr);
    shared_ptr<IDOMPathNode> stroked = path(nullptr, {0, 0, 1, 1}, solid({0, 0, 0}));
    CWalked w = walk(*unpacker(), run(solid({1, 0, 0}), type3Font({stroked, path(masked)}), "1;2"));
    ASSERT_TRUE(w.result);
    const auto placed = kids(w.result);
    ASSERT_EQ(placed.size(), 2u);
    // A missing fill stays missing. It differs from a null brush, which is a brush and does take
    // the run's colour.
    EXPECT_FALSE(firstPath(placed[0])->getFill());
    EXPECT_TRUE(isSolid(firstPath(placed[0])->getStroke(), 1, 0, 0));
    auto recoloured = objectCast<IDOMMaskedBrush>(firstPath(placed[1])->getFill());
    ASSERT_TRUE(recoloured);
    EXPECT_NE(recoloured.get(), masked.get());
    // The copy shares the image with the original and replaces just the brush that paints through
    // it.
    EXPECT_EQ(recoloured->getImage().get(), masked->getImage().get());
    EXPECT_TRUE(isSolid(recoloured->getSubBrush(), 1, 0, 0));
    EXPECT_TRUE(isSolid(masked->getSubBrush(), 0, 1, 0)) << "the procedure itself is not changed";

    // Brushes a glyph cannot paint with.
    struct Bad {
        const char* name;
        shared_ptr<IDOMBrush> brush;
    };
    // This brush and the next are built alike except for the argument after the opacity, 1 here
    // and 0 there. Both are refused, so dropping the tiling does not make an image without a mask
    // usable.
    shared_ptr<IDOMImageBrush> tiled =
        IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, 1, {}, nullptr, nullptr);
    shared_ptr<IDOMImageBrush> noMask =
        IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, 0, {}, nullptr, nullptr);
    for (const Bad& b : {Bad{"gradient", linear({colour({1, 0, 0}), colour({0, 1, 0})})},
                         Bad{"visual", visualBrush(visualRoot({path(solid({0, 0, 0}))}))},
                         Bad{"tiled image", tiled}, Bad{"image without mask", noMask}}) {
        SCOPED_TRACE(b.name);
        // The run's own fill is a plain red in every round, so the error can only come from the
        // brush in the procedure.
        EXPECT_EQ(caught([&] { walk(*unpacker(), run(solid({1, 0, 0}), type3Font({path(b.brush)}), "1")); }).code,
                  KPL_ERR_INVALID_TYPE3_GLYPH);
    }
}

// A shading pattern has its colours built in and cannot take the run's, so the walk must end in an
// error and not paint it as it is.
TEST(Type3Unpacker, ShadingInAProcedureIsRefused) {
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = rgb();
    shared_ptr<IDOMBrush> shading = createInstance<IDOMShadingPatternType2Brush>(f(), &d);
    // Without this check a failed creation would leave a null fill, and the test would no longer
    // be about shadings.
    ASSERT_TRUE(shading);
    const CCaught e =
        caught([&] { walk(*unpacker(), run(solid({1, 0, 0}), type3Font({path(shading)}), "1")); });
    EXPECT_EQ(e.code, KPL_ERR_INVALID_TYPE3_GLYPH);
    EXPECT_EQ(e.place, "transforms\\type3unpacker");
}

// The recoloured copy of a procedure is kept per (procedure, colour): placed
// copies of one recolouring share its brushes, a new recolouring makes new ones.
TEST(Type3Unpacker, RecolouredOncePerGlyphAndColour) {
    // One font and one unpacker serve the whole test: the kept copies belong to a procedure, so a
    // new font would miss them even with the same colour.
    shared_ptr<IDOMType3Font> font = type3Font({path(solid({0, 0, 0}))});
    shared_ptr<IType3UnpackerTransform> t = unpacker();
    // Returns an owning pointer, so red1 stays alive after its copy has been dropped. Its address
    // cannot be given to a new brush, which the later comparison by address depends on.
    auto brushOf = [&](const shared_ptr<IDOMBrush>& fill) {
        CWalked w = walk(*t, run(fill, font, "1"));
        return firstPath(w.result)->getFill();
    };
    const shared_ptr<IDOMBrush> red1 = brushOf(solid({1, 0, 0}));
    const shared_ptr<IDOMBrush> red2 = brushOf(solid({1, 0, 0}));
    const shared_ptr<IDOMBrush> blue = brushOf(solid({0, 0, 1}));
    EXPECT_EQ(red1.get(), red2.get()) << "red twice: recoloured once";
    EXPECT_NE(red1.get(), blue.get()) << "red and blue: recoloured twice";
    EXPECT_TRUE(isSolid(blue, 0, 0, 1));
    // 500 other pairs push the red one out.
    shared_ptr<IDOMType3Font> others = type3Font({path(solid({0, 0, 0}))});
    // The greens run from 0 to 499/500 in steps of 0.002 and are all different, so each run adds a
    // pair of its own.
    for (int i = 0; i < 500; ++i) walk(*t, run(solid({0, float(i) / 500.0f, 0}), others, "1"));
    // The copy made for red is gone, so a new one is built with a brush at another address.
    EXPECT_NE(brushOf(solid({1, 0, 0})).get(), red1.get());
    // The fill's opacity goes into the colour's alpha.
    shared_ptr<IDOMBrush> halfRed = solid({1, 0, 0});
    halfRed->setOpacity(0.5f);
    // Opaque red was recoloured a few lines up, with the same components. Getting alpha 0.5 here
    // shows that alpha is part of what tells two colours apart.
    EXPECT_TRUE(isSolid(brushOf(halfRed), 1, 0, 0, 0.5f));
}

// A procedure that draws its own glyph, directly or through another font.
TEST(Type3Unpacker, GlyphsDrawingThemselvesAreRefused) {
    // The font has to exist before a run can refer to it, so the glyph starts with an empty group
    // and the run is appended afterwards.
    shared_ptr<IDOMType3Font> self = type3Font({group()});
    shared_ptr<IDOMGlyph> procedure = self->getGlyphByID(1);
    // Closes the ring: the font holds the glyph, the glyph the run, and the run the font.
    // Unpacking it without a check would go on for ever.
    procedure->appendChild(run(solid({0, 0, 0}), self, "1"));
    CCaught e = caught([&] { walk(*unpacker(), run(solid({1, 0, 0}), self, "1")); });
    EXPECT_EQ(e.code, KPL_ERR_INVALID_TYPE3_GLYPH);
    procedure->extractChild(procedure->getLastChild());  // the font holds itself: let it go

    // Here neither font draws itself directly: a draws b and b draws a. A check against just the
    // procedure one level up would not notice.
    shared_ptr<IDOMType3Font> a = type3Font({group()}), b = type3Font({group()});
    a->getGlyphByID(1)->appendChild(run(solid({0, 0, 0}), b, "1"));
    b->getGlyphByID(1)->appendChild(run(solid({0, 0, 0}), a, "1"));
    e = caught([&] { walk(*unpacker(), run(solid({1, 0, 0}), a, "1")); });
    EXPECT_EQ(e.code, KPL_ERR_INVALID_TYPE3_GLYPH);
    // Broken cycles break the procedures free: the same unpacker works again.
    shared_ptr<IDOMGlyph> first = a->getGlyphByID(1);
    // The run was appended last, so this removes the link from a to b and leaves the empty group.
    // Font b still draws a, but the chain now ends there.
    first->extractChild(first->getLastChild());
    EXPECT_TRUE(walk(*unpacker(), run(solid({1, 0, 0}), b, "1")).changed);
}

// Type 3 text nested inside procedures past the walk's bound.
TEST(Type3Unpacker, NestingPastTheBoundIsRefused) {
    shared_ptr<IDOMType3Font> font = type3Font({path(solid({0, 0, 0}))});
    // Every round wraps the last font in a new one, so no procedure occurs twice on the way down.
    // The refusal therefore comes from the depth, not from the check for rings.
    for (int i = 0; i < 1100; ++i) font = type3Font({run(solid({0, 0, 0}), font, "1")});
    const CCaught e = caught([&] { walk(*unpacker(), run(solid({1, 0, 0}), font, "1")); });
    EXPECT_EQ(e.code, KPL_ERR_INVALID_TYPE3_GLYPH);
    // Within the bound it unpacks.
    shared_ptr<IDOMType3Font> shallow = type3Font({path(solid({0, 0, 0}))});
    // Together the two loops place the bound between about 100 and 1100 levels without tying the
    // test to its exact value.
    for (int i = 0; i < 100; ++i) shallow = type3Font({run(solid({0, 0, 0}), shallow, "1")});
    EXPECT_TRUE(walk(*unpacker(), run(solid({1, 0, 0}), shallow, "1")).changed);
}

// The abort object is passed to create, and the run is one that would otherwise unpack without an
// error. The code must be that of the abort, not that of a bad glyph.
TEST(Type3Unpacker, AbortStops) {
    shared_ptr<IType3UnpackerTransform> t = IType3UnpackerTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { walk(*t, run(solid({1, 0, 0}), type3Font({path(solid({0, 0, 0}))}), "1")); }).code,
              KPL_ERR_JOB_ABORTED);
}

}  // namespace
}  // namespace TulnOrvo::test
