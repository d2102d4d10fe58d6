// Item geometries back as DOM nodes (clips, paints, chains, split glyphs,
// simplified outlines) and the clip tree that shares clips between
// consecutive fragment results.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "domclassids.h"
#include "domfont.h"
#include "fontsamples.h"
#include "fonttesthelpers.h"
#include "pvalue.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CGeometry = shared_ptr<CItemGeometry>;

// Geometries and comparison shapes in these tests are all built at this one resolution, so shapes
// from different calls can be united, intersected and compared.
constexpr float kRes = 96.0f;

// The usual bottom link of a chain. It starts at -200 on both axes and reaches well past 300, the
// furthest coordinate used by the tests, so it never cuts off what lies above it.
CGeometry pageRect() {
    CGeometry g;
    CItemGeometry::createForRect(g, root(), -200, -200, 1000, 1000, kRes);
    return g;
}

// A geometry whose outline is the rectangle r, stacked on base. Passing the result as the base of
// another call is how the tests build longer chains.
CGeometry pathOver(const RectTmpl<double>& r, const CGeometry& base) {
    CGeometry g;
    CItemGeometry::createForPathGeometry(g, root(), rect(r.x, r.y, r.width, r.height), base, {}, kRes);
    return g;
}

// The pen is 4 wide and centred on the outline, so a stroke around 10..110 covers 8..112. The red
// brush only serves to build the node: the stroke geometry keeps a copy without a brush, so red
// should not turn up in any result.
shared_ptr<IDOMPathNode> strokedPath(const RectTmpl<double>& r) {
    return IDOMPathNode::createStroked(f(), rect(r.x, r.y, r.width, r.height), solid({1, 0, 0}),
                                       CTransformMatrix<double>(), nullptr, 4.0, 10.0, 0, 0, 0, 0, 0, 0.0, {}, false,
                                       1.0f, 1, 0);
}

CGeometry strokeOver(const RectTmpl<double>& r, const CGeometry& base) {
    CGeometry g;
    CItemGeometry::createForStroke(g, root(), strokedPath(r), base, {}, kRes);
    return g;
}

shared_ptr<IDOMFontOpenType> testFont() {
    samples::Bytes bytes = samples::makeTestTrueType(f(), false, 0);
    return IDOMFontOpenType::create(f(), KPL::test::memoryStream(bytes));
}

// The transform puts the run's origin at (x, 100). The default x of 20 is repeated as a literal in
// SplitGlyphsBecomeCharPathMembers, so change both together. Each call makes its own font and
// node, which lets a test alter the run freely.
shared_ptr<IDOMGlyphs> run(const std::u16string& text, double x = 20) {
    IDOMGlyphs::Data d;
    d.emSize = 40;
    d.unicodeString = text;
    d.fill = solid({0, 0, 0});
    d.font = testFont();
    shared_ptr<IDOMGlyphs> g = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
    g->setTransform(CTransformMatrix<double>(1, 0, 0, 1, x, 100));
    return g;
}

CGeometry glyphsOver(const CGeometry& base, const std::u16string& text = u"A") {
    CGeometry g;
    CItemGeometry::createForGlyphs(g, root(), run(text), base, {}, kRes, false);
    return g;
}

// The tests use type 0 together with stroke paths and type 1, with no stroke, for a glyph clip.
// The child is appended after creation because the data block holds the group's properties, not
// its children.
shared_ptr<IDOMCharPathGroup> charPath(int32_t type, const shared_ptr<IDOMNode>& child,
                                       const shared_ptr<IDOMNode>& stroke = nullptr) {
    IDOMCharPathGroup::Data d;
    d.charPathType = type;
    d.strokePaths = stroke;
    shared_ptr<IDOMCharPathGroup> g = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &d);
    g->appendChild(child);
    return g;
}

CGeometry strokedCharPathOver(const CGeometry& base) {
    CGeometry g;
    CItemGeometry::createForCharPathStroke(g, root(), charPath(0, run(u"A"), strokedPath({10, 60, 60, 60})), base,
                                           {}, kRes, false);
    return g;
}

// A node that is no group, or a group without a clip, gives a default rectangle. A wrong node type
// thus shows up as a failed comparison instead of a null access.
RectTmpl<double> clipBounds(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMGroup> g = objectCast<IDOMGroup>(node);
    RectTmpl<double> b;
    if (g && g->getClip()) g->getClip()->getBounds(b, true);
    return b;
}

// Measures the outline alone: for a stroked path the pen width is not included, so a stroke around
// (10, 10, 40, 40) gives exactly that rectangle. Other node types give a default rectangle.
RectTmpl<double> geometryBounds(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(node);
    RectTmpl<double> b;
    if (p && p->getGeometry()) p->getGeometry()->getBounds(b, true);
    return b;
}

// A missing property and one with another value both count as false, so
// EXPECT_FALSE(rendered(...)) does not tell the two apart.
bool rendered(const shared_ptr<IDOMNode>& node) {
    PValue v;
    return node->getProperty("Rendered", v) && v == PValue(true);
}

// Counts direct children only; nested content is checked by stepping into it.
uint32_t childCount(const shared_ptr<IDOMNode>& node) {
    uint32_t n = 0;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) ++n;
    return n;
}

// Stroke clips hold their content in a visual brush. The brush's visual is a wrapper whose first
// child is the content container, and that container is returned. Other brushes, and a visual
// brush without a visual, give null.
shared_ptr<IDOMNode> visualContent(const shared_ptr<IDOMBrush>& brush) {
    shared_ptr<IDOMVisualBrush> v = objectCast<IDOMVisualBrush>(brush);
    return v && v->getVisual() ? v->getVisual()->getFirstChild() : nullptr;
}

// With false, makePaintNode builds just the geometry's own node; with true it also wraps that node
// in the clips of the geometries below it. The one node variable is reused, so each call has to
// replace what the last one left.
TEST(GeometryNodes, PaintNodesByKind) {
    const CGeometry page = pageRect();
    const shared_ptr<IDOMBrush> B = solid({0, 0, 1});
    shared_ptr<IDOMNode> node;

    // The page rectangle offers no outline to paint through, so it yields no node with either
    // flag.
    page->makePaintNode(node, B, false);
    EXPECT_FALSE(node);
    page->makePaintNode(node, B, true);
    EXPECT_FALSE(node);

    pathOver({10, 10, 30, 20}, page)->makePaintNode(node, B, false);
    ASSERT_TRUE(node);
    ASSERT_EQ(node->getNodeType(), eDOMPathNode);
    // Compared by pointer: the node must hold the caller's brush itself, not an equal copy.
    EXPECT_EQ(objectCast<IDOMPathNode>(node)->getFill().get(), B.get());
    EXPECT_EQ(geometryBounds(node), RectTmpl<double>(10, 10, 30, 20));
    EXPECT_TRUE(rendered(node));

    strokeOver({10, 10, 30, 20}, page)->makePaintNode(node, B, false);
    ASSERT_TRUE(node);
    shared_ptr<IDOMPathNode> stroke = objectCast<IDOMPathNode>(node);
    ASSERT_TRUE(stroke);
    // For a stroke the brush belongs in the stroke slot. A fill as well would paint the interior,
    // which is not part of the geometry.
    EXPECT_EQ(stroke->getStroke().get(), B.get());
    EXPECT_FALSE(stroke->getFill());
    EXPECT_FALSE(rendered(node));

    CGeometry one = glyphsOver(page);
    one->makePaintNode(node, B, false);
    ASSERT_TRUE(node);
    ASSERT_EQ(node->getNodeType(), eDOMGlyphsNode);
    EXPECT_EQ(objectCast<IDOMGlyphs>(node)->getFill().get(), B.get());
    // The paint node is a separate node from the geometry's run, and the run stays without a fill.
    // Writing the brush into the run would make one paint leak into later uses of the same
    // geometry.
    EXPECT_NE(node.get(), one->getGlyphRuns()[0].get());
    EXPECT_FALSE(one->getGlyphRuns()[0]->getFill());
    EXPECT_FALSE(rendered(node));

    strokedCharPathOver(page)->makePaintNode(node, B, false);
    shared_ptr<IDOMCharPathGroup> cp = objectCast<IDOMCharPathGroup>(node);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->getCharPathType(), 0);
    // The brush goes to the stroke path inside the group; the glyph member only supplies the
    // letter shape.
    shared_ptr<IDOMPathNode> cpStroke = objectCast<IDOMPathNode>(cp->getStrokePaths());
    ASSERT_TRUE(cpStroke);
    EXPECT_EQ(cpStroke->getStroke().get(), B.get());
    EXPECT_EQ(childCount(cp), 1u);
    // The split runs are the group's members.
    for (shared_ptr<IDOMNode> c = cp->getFirstChild(); c; c = c->getNextSibling()) {
        shared_ptr<IDOMGlyphs> member = objectCast<IDOMGlyphs>(c);
        ASSERT_TRUE(member);
        EXPECT_TRUE(member->isInCharPathGroup());
    }
    EXPECT_FALSE(rendered(node));

    // A stroke or glyph paint needs a brush.
    EXPECT_EQ(caught([&] { strokeOver({0, 0, 5, 5}, page)->makePaintNode(node, nullptr, false); }).code, 16);
    // In these tests code 16 is the answer to a required pointer that is null: a brush here, the
    // target of addSplitGlyphs and the container of buildClipTree further down.
    EXPECT_EQ(caught([&] { one->makePaintNode(node, nullptr, false); }).code, 16);
}

// The page rectangle adds no clip, so asking for the whole chain gives the bare path node with no
// group around it, the same form as when only the paint node is requested.
TEST(GeometryNodes, ChainOfAPathOverThePageIsItsPaintNodeAlone) {
    CGeometry p = pathOver({10, 10, 30, 20}, pageRect());
    shared_ptr<IDOMNode> node;
    p->makePaintNode(node, solid({1, 0, 0}), true);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->getNodeType(), eDOMPathNode);
    EXPECT_TRUE(rendered(node));
    EXPECT_EQ(geometryBounds(node), RectTmpl<double>(10, 10, 30, 20));
}

TEST(GeometryNodes, APathOverAGlyphClipSitsInTheCharPathContent) {
    CGeometry g;
    CItemGeometry::createForCharPathClip(g, root(), charPath(1, run(u"A")), pageRect(), {}, kRes, false);
    // The large path lies on top of the glyph clip, so it is what gets painted while the letter
    // limits where it shows.
    CGeometry p = pathOver({0, 0, 200, 200}, g);
    const shared_ptr<IDOMBrush> B = solid({0, 1, 0});
    shared_ptr<IDOMNode> outer;
    p->makePaintNode(outer, B, true);
    shared_ptr<IDOMCharPathGroup> cp = objectCast<IDOMCharPathGroup>(outer);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->getCharPathType(), 1);
    ASSERT_TRUE(cp->getClip());
    // The glyph children are runs; the paint is in the clipped content.
    for (shared_ptr<IDOMNode> c = cp->getFirstChild(); c; c = c->getNextSibling())
        EXPECT_EQ(c->getNodeType(), eDOMGlyphsNode);
    // Content clipped by the letters has its own container. Placed among the children, the path
    // would count as one more piece of the clip shape.
    shared_ptr<IDOMNode> content = cp->getClippedContent();
    ASSERT_TRUE(content);
    ASSERT_EQ(childCount(content), 1u);
    EXPECT_EQ(content->getFirstChild()->getNodeType(), eDOMPathNode);
    EXPECT_EQ(objectCast<IDOMPathNode>(content->getFirstChild())->getFill().get(), B.get());
}

// The chain runs from the top down: glyphs, stroke, path, page. The nodes nest the other way
// round: the path becomes the clip of the outer group, the stroke a path node inside it, and the
// glyphs sit innermost, in the visual brush of that stroke.
TEST(GeometryNodes, GlyphsOverAStrokeOverAPathNestThroughTheVisualBrush) {
    CGeometry p = pathOver({0, 0, 300, 300}, pageRect());
    CGeometry s = strokeOver({10, 10, 100, 100}, p);
    CGeometry top = glyphsOver(s);
    const shared_ptr<IDOMBrush> B = solid({0, 0, 0});
    shared_ptr<IDOMNode> outer;
    top->makePaintNode(outer, B, true);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->getNodeType(), eDOMGroupNode);
    EXPECT_EQ(clipBounds(outer), RectTmpl<double>(0, 0, 300, 300));
    ASSERT_EQ(childCount(outer), 1u);
    shared_ptr<IDOMPathNode> strokeNode = objectCast<IDOMPathNode>(outer->getFirstChild());
    ASSERT_TRUE(strokeNode);
    shared_ptr<IDOMNode> inside = visualContent(strokeNode->getStroke());
    ASSERT_TRUE(inside);
    ASSERT_EQ(childCount(inside), 1u);
    EXPECT_EQ(inside->getFirstChild()->getNodeType(), eDOMGlyphsNode);
    // The visual brush covers the stroke with its width (the bounds allow for miters).
    shared_ptr<IDOMVisualBrush> v = objectCast<IDOMVisualBrush>(strokeNode->getStroke());
    const RectTmpl<double> vp = v->getViewport();
    // Equal viewbox and viewport map the content one to one, so the glyphs inside the brush are
    // neither moved nor scaled.
    EXPECT_EQ(v->getViewbox(), vp);
    // The outline spans 10..110 and half the pen is 2, so the brush must reach at least from 8 to
    // 112. Inequalities are used because the bounds may be larger.
    EXPECT_LE(vp.x, 8.0);
    EXPECT_LE(vp.y, 8.0);
    EXPECT_GE(vp.x + vp.width, 112.0);
    EXPECT_GE(vp.y + vp.height, 112.0);
}

TEST(GeometryNodes, StrokeAndCharPathClipNodesAndTheirErrors) {
    CGeometry s = strokeOver({10, 10, 50, 50}, pageRect());
    shared_ptr<IDOMNode> outer, container = group();
    // outer receives the node that does the clipping, and container is the group into which the
    // clipped content goes. For a stroke, the container ends up inside the visual brush of the new
    // node.
    s->makeClipNode(outer, container);
    shared_ptr<IDOMPathNode> strokeNode = objectCast<IDOMPathNode>(outer);
    ASSERT_TRUE(strokeNode);
    EXPECT_EQ(visualContent(strokeNode->getStroke()).get(), container.get());
    // The geometry's own stroke copy is not touched.
    EXPECT_FALSE(s->getStrokePath()->getStroke());

    CGeometry cps = strokedCharPathOver(pageRect());
    cps->makeClipNode(outer, container);
    shared_ptr<IDOMCharPathGroup> cp = objectCast<IDOMCharPathGroup>(outer);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->getCharPathType(), 0);
    shared_ptr<IDOMPathNode> cpStroke = objectCast<IDOMPathNode>(cp->getStrokePaths());
    ASSERT_TRUE(cpStroke);
    // Here the visual brush sits on the stroke path within the group, one level deeper than for a
    // plain stroke.
    EXPECT_EQ(visualContent(cpStroke->getStroke()).get(), container.get());

    // A rectangle clips nothing: both come back empty.
    container = group();
    // outer still holds the char path group from above and container a new group, so finding both
    // empty shows that the call resets them and does not merely leave them alone.
    pageRect()->makeClipNode(outer, container);
    EXPECT_FALSE(outer);
    EXPECT_FALSE(container);

    // s is a stroke geometry. The null target is reported with code 16, while asking it for a
    // simplified outline is an internal state error, code 99; the glyph tests below show a kind
    // that does have such an outline.
    EXPECT_EQ(caught([&] { s->addSplitGlyphs(nullptr); }).code, 16);
    CCaught e = caught([&] { s->getSimplifiedGeometry(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Item Geometry state invalid");
}

// Splitting gives one member per letter for these texts: one for "A", three for "ABC".
TEST(GeometryNodes, SplitGlyphsBecomeCharPathMembers) {
    struct CCase {
        std::u16string text;
        uint32_t members;
    } cases[] = {{u"A", 1}, {u"ABC", 3}};
    for (const CCase& c : cases) {
        CGeometry g = glyphsOver(pageRect(), c.text);
        // charPath() insists on a child, so a placeholder group goes in and is taken out again.
        // Without the removal the member count would be one too high.
        shared_ptr<IDOMCharPathGroup> target = charPath(1, group());
        target->extractChild(target->getFirstChild());
        g->addSplitGlyphs(target);
        EXPECT_EQ(childCount(target), c.members);
        // Every member carries the run's placement (the split group's transform).
        for (shared_ptr<IDOMNode> m = target->getFirstChild(); m; m = m->getNextSibling()) {
            shared_ptr<IDOMGlyphs> r = objectCast<IDOMGlyphs>(m);
            ASSERT_TRUE(r);
            // All members keep the origin of the whole run, (20, 100). The offset of "B" and "C"
            // therefore has to be stored in the member's own glyph data, not in its transform.
            EXPECT_EQ(r->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 20, 100));
        }
        // Together they cover what the run covers.
        shared_ptr<IDOMShape> all;
        for (shared_ptr<IDOMNode> m = target->getFirstChild(); m; m = m->getNextSibling()) {
            // Work on a clone, so that setting a fill to build the geometry leaves the member in
            // target unchanged.
            shared_ptr<IDOMGlyphs> painted = cloneAs<IDOMGlyphs>(m, f());
            painted->setFill(solid({0, 0, 0}));
            CGeometry one;
            CItemGeometry::createForGlyphs(one, root(), painted, pageRect(), {}, kRes, false);
            if (!all)
                all = cloneAs<IDOMShape>(one->getShape(), f());
            else
                all->unite(one->getShape());
        }
        ASSERT_TRUE(all);
        // The comparison can be exact, with no tolerance, because the same glyphs are placed the
        // same way at the same resolution. A lost or shifted letter would break it.
        EXPECT_TRUE(all->equals(g->getShape()));
    }
}

TEST(GeometryNodes, SimplifiedGeometryHasOnlyLinesAndCubicsInDeviceSpace) {
    CGeometry g = glyphsOver(pageRect(), u"AB");
    shared_ptr<IDOMPathGeometry> s = g->getSimplifiedGeometry();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getFillRule(), int32_t(eDOMFillNonZero));
    // An identity transform means the run's placement is already contained in the points. Applying
    // the run's transform again would shift the outline by (20, 100) a second time.
    EXPECT_EQ(s->getTransform(), CTransformMatrix<double>());
    DOMFigureVector figures = s->getFigures();
    ASSERT_FALSE(figures.empty());
    for (uint32_t i = 0; i < figures.size(); ++i)
        for (const auto& seg : figures[i]->getSegments()) {
            const bool line = bool(objectCast<IDOMPolyLineSegment>(seg));
            const bool cubic = bool(objectCast<IDOMPolyBezierSegment>(seg));
            EXPECT_TRUE(line || cubic);
        }
    // Its shape is the runs' shape.
    shared_ptr<IDOMShape> shape;
    s->getShape(shape, f(), CTransformMatrix<double>(), kRes);
    ASSERT_TRUE(shape);
    const RectTmpl<double> a = shape->getBounds(), b = g->getShape()->getBounds();
    // Each edge may move by one unit through rounding. A width or height depends on two edges,
    // hence the tolerance of 2 there.
    EXPECT_NEAR(a.x, b.x, 1.0);
    EXPECT_NEAR(a.y, b.y, 1.0);
    EXPECT_NEAR(a.width, b.width, 2.0);
    EXPECT_NEAR(a.height, b.height, 2.0);
}

// TrueType outlines are quadratic: the round "O" of DejaVu Sans comes out as
// cubics that trace the same curve.
TEST(GeometryNodes, QuadraticGlyphOutlinesBecomeCubics) {
    std::string program;
    {
        // This test reads an installed system font and stops with a message when it is absent. The
        // inner scope closes the file as soon as the bytes are in memory.
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        ASSERT_TRUE(in) << "DejaVuSans.ttf missing (run scripts/install-deps.sh)";
        program.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    shared_ptr<IDOMGlyphs> o = run(u"O");
    o->setFont(IDOMFontOpenType::create(
        f(), KPL::test::memoryStream(samples::Bytes(program.begin(), program.end()))));
    // At this size the letter is large enough for the 1 by 1 probes further down to land clearly
    // in the hole, on the ring or in a corner.
    o->setFontRenderingEmSize(100);
    // Resets all three counters on entry, so the same variables serve for the outline before and
    // after simplifying. Line segments are allowed in both and are not counted; others collects
    // what is neither line, quadratic nor cubic.
    auto count = [](const shared_ptr<IDOMPathGeometry>& g, size_t& quadratics, size_t& cubics, size_t& others) {
        quadratics = cubics = others = 0;
        DOMFigureVector figures = g->getFigures();
        for (uint32_t i = 0; i < figures.size(); ++i)
            for (const auto& seg : figures[i]->getSegments()) {
                if (objectCast<IDOMPolyQuadraticBezierSegment>(seg))
                    ++quadratics;
                else if (objectCast<IDOMPolyBezierSegment>(seg))
                    ++cubics;
                else if (!objectCast<IDOMPolyLineSegment>(seg))
                    ++others;
            }
    };
    size_t quadratics = 0, cubics = 0, others = 0;
    shared_ptr<IDOMPathNode> outline = o->toPathNode();
    ASSERT_TRUE(outline && outline->getGeometry());
    count(outline->getGeometry(), quadratics, cubics, others);
    // A precondition of the test: if the source had no quadratic segments, finding none in the
    // simplified geometry would prove nothing.
    ASSERT_GT(quadratics, 0u) << "the font's outline should be quadratic";

    CGeometry g;
    CItemGeometry::createForGlyphs(g, root(), o, pageRect(), {}, kRes, false);
    shared_ptr<IDOMPathGeometry> s = g->getSimplifiedGeometry();
    ASSERT_TRUE(s);
    count(s, quadratics, cubics, others);
    EXPECT_EQ(quadratics, 0u);
    EXPECT_EQ(others, 0u);
    // Having no quadratics is not enough, since flattening the curves to lines would also achieve
    // that. There must be cubics in their place.
    EXPECT_GT(cubics, 0u);
    // Same curve: the shapes differ by no more than the rounding of an edge pixel.
    shared_ptr<IDOMShape> shape;
    s->getShape(shape, f(), CTransformMatrix<double>(), kRes);
    ASSERT_TRUE(shape);
    // From here on, run names this shape and hides the helper function of the same name.
    shared_ptr<IDOMShape> run = g->getShape();
    const RectTmpl<double> a = shape->getBounds(), b = run->getBounds();
    EXPECT_NEAR(a.x, b.x, 1.0);
    EXPECT_NEAR(a.y, b.y, 1.0);
    EXPECT_NEAR(a.width, b.width, 1.0);
    EXPECT_NEAR(a.height, b.height, 1.0);
    // Tests whether a 1 by 1 square with its top left corner at (x, y) touches the shape. Matching
    // bounds alone would not reveal a filled hole or a changed curve.
    auto covers = [&](const shared_ptr<IDOMShape>& sh, double x, double y) {
        return sh->intersects(IDOMShape::createFromRect(f(), kRes, RectTmpl<double>(x, y, 1, 1)));
    };
    // The bowl's middle is a hole in both; a point on each side of the ring is in both;
    // the corners of the box, outside the curve, are in neither.
    const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    for (const auto& sh : {shape, run}) {
        EXPECT_FALSE(covers(sh, cx, cy));
        // The two side probes mirror each other. On the left the square covers 2..3 from the edge;
        // on the right it starts at width - 3 and ends at width - 2, again 2..3 from the edge. The
        // corner probes use 3 and 4 in the same way.
        EXPECT_TRUE(covers(sh, b.x + 2, cy));
        EXPECT_TRUE(covers(sh, b.x + b.width - 3, cy));
        EXPECT_FALSE(covers(sh, b.x + 3, b.y + 3));
        EXPECT_FALSE(covers(sh, b.x + b.width - 4, b.y + b.height - 4));
    }
}

// --- The clip tree --------------------------------------------------------------

CFragmentResults results(std::initializer_list<std::pair<CGeometry, shared_ptr<IDOMBrush>>> entries) {
    CFragmentResults r;
    uint32_t n = 0;
    // The entries are written geometry first, but CFragmentResult takes the brush first. The
    // running key 0, 1, 2 keeps the results in the order listed, and the clip tree depends on that
    // order.
    for (const auto& e : entries) r[n++] = CFragmentResult{e.second, e.first};
    return r;
}

// applied holds the clips in force on the way down the recursion. It must be empty again at the
// end: an entry left behind would make a later result treat a clip as already applied.
void clipTree(const shared_ptr<IDOMNode>& container, const CFragmentResults& r) {
    std::set<uint64_t> applied;
    // The item only travels down the recursion.
    shared_ptr<CRenderListItem> item = CRenderListItem::create();
    buildClipTree(*item, container, applied, r.begin(), r.end());
    EXPECT_TRUE(applied.empty());
}

TEST(ClipTree, ResultsSharingAClipShareOneGroup) {
    // The three results are built on this same P object, and that is what lets them share a clip.
    CGeometry P = pathOver({0, 0, 100, 100}, pageRect());
    shared_ptr<IDOMBrush> b[3] = {solid({1, 0, 0}), solid({0, 1, 0}), solid({0, 0, 1})};
    CFragmentResults r = results({{pathOver({0, 0, 10, 10}, P), b[0]},
                                  {pathOver({20, 0, 10, 10}, P), b[1]},
                                  {pathOver({40, 0, 10, 10}, P), b[2]}});
    shared_ptr<IDOMNode> out = group();
    clipTree(out, r);
    // A single group for P, not three groups with equal clips. Its children follow the order of
    // the results.
    ASSERT_EQ(childCount(out), 1u);
    shared_ptr<IDOMNode> shared = out->getFirstChild();
    EXPECT_EQ(clipBounds(shared), RectTmpl<double>(0, 0, 100, 100));
    ASSERT_EQ(childCount(shared), 3u);
    shared_ptr<IDOMNode> c = shared->getFirstChild();
    for (int i = 0; i < 3; ++i, c = c->getNextSibling()) {
        EXPECT_EQ(objectCast<IDOMPathNode>(c)->getFill().get(), b[i].get());
        // The left edges are 0, 20 and 40, matching 20 * i.
        EXPECT_EQ(geometryBounds(c), RectTmpl<double>(20.0 * i, 0, 10, 10));
    }
}

// The first result has the chain A, P, page and the second Bg, page. A, P and Bg each serve one
// result, so no clip is better than another, and the first candidate, A, is taken. P is then left
// over as the geometry to paint.
TEST(ClipTree, ATieGoesToTheFirstCandidate) {
    CGeometry R = pageRect();
    CGeometry P = pathOver({0, 0, 100, 100}, R);
    CGeometry A = pathOver({0, 0, 10, 10}, P);
    CGeometry Bg = pathOver({50, 50, 10, 10}, R);
    shared_ptr<IDOMBrush> b1 = solid({1, 0, 0}), b2 = solid({0, 1, 0});
    shared_ptr<IDOMNode> out = group();
    clipTree(out, results({{A, b1}, {Bg, b2}}));
    ASSERT_EQ(childCount(out), 2u);
    shared_ptr<IDOMNode> first = out->getFirstChild();
    EXPECT_EQ(clipBounds(first), RectTmpl<double>(0, 0, 10, 10));
    ASSERT_EQ(childCount(first), 1u);
    // The large path is painted inside the small clip. The visible area is still the 10 by 10
    // overlap, as it would be with A and P swapped.
    EXPECT_EQ(geometryBounds(first->getFirstChild()), RectTmpl<double>(0, 0, 100, 100));
    EXPECT_EQ(objectCast<IDOMPathNode>(first->getFirstChild())->getFill().get(), b1.get());
    shared_ptr<IDOMNode> second = first->getNextSibling();
    // Bg is the only geometry over the page in its chain, so it is painted directly, without a
    // clip group.
    EXPECT_EQ(second->getNodeType(), eDOMPathNode);
    EXPECT_EQ(geometryBounds(second), RectTmpl<double>(50, 50, 10, 10));
}

// S comes first in the chain, yet P is chosen as the clip: a path can clip as a plain group, while
// a stroke would need a visual brush. So the first candidate does not win when it is a stroke and
// a path is available.
TEST(ClipTree, ALoneStrokeIsPaintedNotUsedAsAClip) {
    CGeometry P = pathOver({0, 0, 100, 100}, pageRect());
    CGeometry S = strokeOver({10, 10, 40, 40}, P);
    shared_ptr<IDOMBrush> b = solid({1, 0, 0});
    shared_ptr<IDOMNode> out = group();
    clipTree(out, results({{S, b}}));
    ASSERT_EQ(childCount(out), 1u);
    shared_ptr<IDOMNode> g = out->getFirstChild();
    EXPECT_EQ(clipBounds(g), RectTmpl<double>(0, 0, 100, 100));
    ASSERT_EQ(childCount(g), 1u);
    shared_ptr<IDOMPathNode> painted = objectCast<IDOMPathNode>(g->getFirstChild());
    ASSERT_TRUE(painted);
    EXPECT_EQ(painted->getStroke().get(), b.get());
}

// With no path in the chain, a stroke has to do the clipping. The first one, S1, becomes the outer
// node with a visual brush, and S2 is painted inside it.
TEST(ClipTree, OfTwoStrokesTheFirstBecomesAVisualClip) {
    CGeometry S2 = strokeOver({0, 0, 100, 100}, pageRect());
    CGeometry S1 = strokeOver({10, 10, 40, 40}, S2);
    shared_ptr<IDOMBrush> b = solid({1, 0, 0});
    shared_ptr<IDOMNode> out = group();
    clipTree(out, results({{S1, b}}));
    ASSERT_EQ(childCount(out), 1u);
    shared_ptr<IDOMPathNode> clip = objectCast<IDOMPathNode>(out->getFirstChild());
    ASSERT_TRUE(clip);
    EXPECT_EQ(geometryBounds(clip), RectTmpl<double>(10, 10, 40, 40));
    shared_ptr<IDOMNode> inside = visualContent(clip->getStroke());
    ASSERT_TRUE(inside);
    ASSERT_EQ(childCount(inside), 1u);
    shared_ptr<IDOMPathNode> painted = objectCast<IDOMPathNode>(inside->getFirstChild());
    ASSERT_TRUE(painted);
    // The result's brush b belongs to the painted stroke S2; the stroke slot of the clip node is
    // taken by the visual brush.
    EXPECT_EQ(painted->getStroke().get(), b.get());
    EXPECT_EQ(geometryBounds(painted), RectTmpl<double>(0, 0, 100, 100));
}

TEST(ClipTree, EmptyRangesAndErrors) {
    CFragmentResults none;
    shared_ptr<IDOMNode> out = group();
    clipTree(out, none);
    EXPECT_EQ(childCount(out), 0u);
    std::set<uint64_t> applied;
    shared_ptr<CRenderListItem> item = CRenderListItem::create();
    // The range is empty here too, and the null container is still rejected, so the container is
    // required even when there is nothing to add.
    EXPECT_EQ(caught([&] { buildClipTree(*item, nullptr, applied, none.begin(), none.end()); }).code, 16);
    // A result on the page rectangle alone has no geometry to paint through.
    CFragmentResults page = results({{pageRect(), solid({1, 0, 0})}});
    // buildClipTree is called directly because the clipTree helper also expects a normal return
    // with an empty applied set.
    CCaught e = caught([&] { buildClipTree(*item, out, applied, page.begin(), page.end()); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Checking for single geometry on a page");
}

}  // namespace
}  // namespace TulnOrvo::test
