// The path node: defaults and records, setters, bounds, fill-and-stroke
// splitting, shapes and the dump.
#include "domdump.h"
#include "domshape.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

using Rect = RectTmpl<double>;
using M = CTransformMatrix<double>;

// Builds its nodes from three small helpers: a square geometry, a new test brush, and a view of
// the concrete node. Tests compare brushes and clips by pointer, so a test that checks identity
// must keep its own shared pointer instead of calling the helper twice.
class PathNodeTest : public DOMTest {
protected:
    shared_ptr<IDOMPathGeometry> square(double side = 10) {
        return IDOMPathGeometry::createFromRect(f(), {0, 0, side, side}, true, {});
    }
    shared_ptr<IDOMBrush> brush() { return makeObject<CTestSolidBrush>(); }
    // The record queries are called on the concrete class, so the interface pointer is cast down.
    // The cast gives null for another implementation, and the tests use the result without a
    // check.
    CDOMPathNode* impl(const shared_ptr<IDOMPathNode>& p) { return dynamic_cast<CDOMPathNode*>(p.get()); }
};

TEST_F(PathNodeTest, DefaultsAndRecords) {
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 0.5f, 1, 0);
    EXPECT_EQ(p->getNodeType(), eDOMPathNode);
    EXPECT_EQ(p->getOpacity(), 0.5f);
    // Thickness 1 and miter limit 10 are read while the node has no stroke record, as the last
    // check here confirms. The getters must therefore supply these defaults themselves.
    EXPECT_EQ(p->getStrokeThickness(), 1.0);
    EXPECT_EQ(p->getStrokeMiterLimit(), 10.0);
    EXPECT_FALSE(p->getStroke());
    EXPECT_TRUE(p->getStrokeDashArray().empty());
    EXPECT_FALSE(impl(p)->hasStrokeRecord());
    // A plain filled path costs no records; the setters that keep defaults add none.
    shared_ptr<IDOMPathNode> plain = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    // These three calls ask for what the node already has: blend mode 1, no snapping and no
    // dashes. A setter that allocated its record before comparing would fail the two checks below.
    plain->setBlendMode(1);
    plain->setSnapsToDevicePixels(false);
    plain->clearDashArray();
    EXPECT_FALSE(impl(plain)->hasExtraRecord());
    EXPECT_FALSE(impl(plain)->hasStrokeRecord());
    // Clearing an absent opacity mask makes no record; the other setters of a record's field
    // make it, the default value included.
    shared_ptr<IDOMPathNode> masked = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    masked->setOpacityMask(nullptr);
    EXPECT_FALSE(impl(masked)->hasExtraRecord());
    EXPECT_FALSE(masked->getOpacityMask());
    shared_ptr<IDOMPathNode> thick = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    // 1.0 equals the default thickness, yet the record appears. Thickness differs here from the
    // blend mode, whose setter leaves a default value unrecorded.
    thick->setStrokeThickness(1.0);
    EXPECT_TRUE(impl(thick)->hasStrokeRecord());
    // The value has to be refused before storage is made for it. The next check finds the node
    // still without its extra record after the throw.
    expectKPLError([&] { plain->setOpacity(1.5f); }, 16, nullptr, "dom\\dompath");
    EXPECT_FALSE(impl(plain)->hasExtraRecord());
    expectKPLError([&] { plain->setBlendMode(17); }, 16);
    expectKPLError([&] { plain->setEdgeMode(2); }, 16);
    expectKPLError([&] { plain->setMiterStyle(2); }, 16);
    plain->setMiterStyle(1);
    EXPECT_EQ(plain->getMiterStyle(), 1);
    // Zero is a legal opacity, so the accepted range includes its lower end.
    plain->setOpacity(0);
    EXPECT_EQ(plain->getOpacity(), 0.0f);
    // A single dash value is enough to create the stroke record and make the node dashed, even
    // though the node has no stroke brush.
    plain->appendDashValue(2);
    EXPECT_TRUE(impl(plain)->hasStrokeRecord());
    EXPECT_TRUE(plain->isDashed());
    // The setter takes 7 without complaint and the error, code 99, comes from the getter. Code
    // that stores an intent can't rely on the setter to reject it, while -1 goes in and comes back
    // unchanged.
    plain->setRenderingIntent(7);
    expectKPLError([&] { plain->getRenderingIntent(); }, 99);
    plain->setRenderingIntent(-1);
    EXPECT_EQ(plain->getRenderingIntent(), -1);
    // Creation refuses values the setters refuse.
    expectKPLError([&] { IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 2.0f, 1, 0); }, 504);
    // A null factory gives code 16, while the bad opacity above gives 504 from creation. The same
    // kind of bad opacity passed to the setter gives 16, so callers see different codes on the two
    // routes.
    expectKPLError([&] { IDOMPathNode::createFilled(nullptr, square(), brush(), {}, nullptr, 1, 1, 0); }, 16);
}

TEST_F(PathNodeTest, StrokedCreationAndDashes) {
    // The numbers run thickness 2, miter limit 4, join 1, start cap 1, end cap 2, dash cap 3,
    // miter style 1, then dash offset 0.5. The checks below catch a shift in that long run of
    // arguments, for example dash cap 3 turning up as the miter style.
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createStroked(f(), square(), brush(), {}, nullptr, 2, 4, 1, 1, 2, 3, 1,
                                                            0.5, DOMDashArray{1, 2, 3}, true, 1, 1, 0);
    ASSERT_EQ(p->getStrokeDashCount(), 3u);
    EXPECT_EQ(p->getStrokeDashArray()[2], 3);
    EXPECT_EQ(p->getStrokeThickness(), 2);
    EXPECT_EQ(p->getStrokeLineJoin(), 1);
    EXPECT_EQ(p->getStrokeDashCap(), 3);
    EXPECT_EQ(p->getMiterStyle(), 1);
    EXPECT_TRUE(p->getZeroWidthHairline());
    EXPECT_FALSE(p->getFill());
    // Initialising again keeps the dash array.
    IDOMPathNode::Data record;
    // Only the stroke is filled in, so the other fields hold the record's defaults. After init the
    // thickness falls from 2 back to 1.0 while the three dashes survive: the dash array is not
    // part of what init replaces.
    record.stroke = brush();
    ASSERT_TRUE(p->init(record));
    EXPECT_EQ(p->getStrokeDashCount(), 3u);
    EXPECT_EQ(p->getStrokeThickness(), 1.0);
    // A copy carries the dashes and the node properties.
    p->setRenderingIntent(2);
    shared_ptr<IDOMPathNode> copy = cloneAs<IDOMPathNode>(p, f());
    EXPECT_EQ(copy->getStrokeDashCount(), 3u);
    EXPECT_EQ(copy->getRenderingIntent(), 2);
}

// Stroke adjustment is the node's own flag, apart from the presentation
// record's "snaps to device pixels": each is set and read back alone, copies
// and the parts of a split carry it, and it costs no record.
TEST_F(PathNodeTest, StrokeAdjustmentIsItsOwnField) {
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    EXPECT_FALSE(p->getStrokeAdjust());
    // The flag is turned on alone, then the snapping flag and both records are checked, so a
    // shared storage bit or a needless allocation would show up.
    p->setStrokeAdjust(true);
    EXPECT_TRUE(p->getStrokeAdjust());
    EXPECT_FALSE(p->getSnapsToDevicePixels());
    EXPECT_FALSE(impl(p)->hasExtraRecord());
    EXPECT_FALSE(impl(p)->hasStrokeRecord());
    shared_ptr<IDOMPathNode> snaps = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    // The same test the other way round: snapping must not turn stroke adjustment on, in the node
    // or in its copy.
    snaps->setSnapsToDevicePixels(true);
    EXPECT_FALSE(snaps->getStrokeAdjust());
    EXPECT_TRUE(snaps->getSnapsToDevicePixels());
    EXPECT_TRUE(cloneAs<IDOMPathNode>(p, f())->getStrokeAdjust());
    EXPECT_FALSE(cloneAs<IDOMPathNode>(snaps, f())->getStrokeAdjust());
    IDOMPathNode::Data record;
    record.stroke = brush();
    // The flag is already on at this point, so the check after init shows that a record asking for
    // it doesn't clear it.
    record.strokeAdjust = true;
    ASSERT_TRUE(p->init(record));
    EXPECT_TRUE(p->getStrokeAdjust());
    // Init left the node with a stroke as its brush. A fill is added because a node with one kind
    // of paint need not be split: SplitFillAndStroke shows a fill-only node coming back as itself.
    p->setFill(brush());
    shared_ptr<IDOMNode> split = p->splitFillAndStroke(f());
    std::vector<IDOMNode*> parts = childrenOf(split.get());
    ASSERT_EQ(parts.size(), 2u);
    for (IDOMNode* part : parts) EXPECT_TRUE(dynamic_cast<IDOMPathNode*>(part)->getStrokeAdjust());
    p->setStrokeAdjust(false);
    EXPECT_FALSE(p->getStrokeAdjust());
}

TEST_F(PathNodeTest, Bounds) {
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createStroked(f(), square(), brush(), M(1, 0, 0, 1, 100, 0), nullptr, 2,
                                                            10, eDOMLineJoinRound, 0, 0, 0, 0, 0, {}, false, 1, 1, 0);
    // With a round join the box grows by the full thickness on each side, not by half of it: 0 - 2
    // = -2, and 10 + 2 * 2 = 14. The result is a cautious box, larger than the painted area.
    EXPECT_EQ(p->getBounds(false, false), Rect(-2, -2, 14, 14));
    // The first argument applies the node's transform, here a shift of 100 in x, so -2 becomes 98
    // and the size stays 14.
    EXPECT_EQ(p->getBounds(true, false), Rect(98, -2, 14, 14));
    p->setStrokeLineJoin(eDOMLineJoinMiter);
    // A miter can reach far beyond a corner. The box now grows by 10 a side, which equals half the
    // thickness, 1, times the miter limit, 10: 0 - 10 = -10, and 10 + 20 = 30.
    EXPECT_EQ(p->getBounds(false, false), Rect(-10, -10, 30, 30));
    // The clip starts at 50 and the stroked box ends at 20, so they don't meet. The second
    // argument decides whether the clip counts: with false the box is still there.
    p->setClip(IDOMPathGeometry::createFromRect(f(), {50, 50, 5, 5}, true, {}));
    EXPECT_TRUE(p->getBounds(false, true).isEmpty());
    EXPECT_FALSE(p->getBounds(false, false).isEmpty());
    // Without geometry the node answers with the empty rectangle, whose width and height are -1,
    // and does not throw.
    p->setGeometry(nullptr);
    EXPECT_EQ(p->getBounds(true, true), Rect(0, 0, -1, -1));
}

TEST_F(PathNodeTest, SplitFillAndStroke) {
    shared_ptr<IDOMPathNode> fillOnly = IDOMPathNode::createFilled(f(), square(), brush(), {}, nullptr, 1, 1, 0);
    // Nothing needs splitting, so the caller gets the very same node and not a copy. Code that
    // changes the result would then change the source node too.
    EXPECT_EQ(fillOnly->splitFillAndStroke(f()).get(), static_cast<IDOMNode*>(fillOnly.get()));
    // The factory is checked first: null is refused even for a node that would be returned as it
    // is.
    expectKPLError([&] { fillOnly->splitFillAndStroke(nullptr); }, 16, nullptr, "dom\\dompath");

    // One row per kind of container. A blend mode other than 1 needs a transparency group, even
    // with an opacity beside it; opacity or a mask alone needs a canvas; with none of these a
    // plain group is enough.
    struct Case {
        const char* what;
        float opacity;
        int32_t blend;
        bool mask;
        int32_t containerType;
    };
    const Case cases[] = {
        {"plain", 1, 1, false, eDOMGroupNode},
        {"opacity", 0.5f, 1, false, eDOMCanvasNode},
        {"mask", 1, 1, true, eDOMCanvasNode},
        {"blend", 0.25f, 2, false, eDOMTransparencyGroupNode},
    };
    const M transform(2, 0, 0, 2, 5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMBrush> fill = brush(), stroke = brush(), mask = c.mask ? brush() : nullptr;
        shared_ptr<IDOMPathGeometry> clip = square(5);
        shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), square(), fill, transform, clip, c.opacity,
                                                                c.blend, 0);
        p->setStroke(stroke);
        p->setOpacityMask(mask);
        // Any non-null pointer would do. It lets the test see that the user value moves to the
        // container and is not repeated on the two parts.
        p->setUserValue(this);
        shared_ptr<IDOMNode> split = p->splitFillAndStroke(f());
        ASSERT_TRUE(split);
        EXPECT_EQ(split->getNodeType(), c.containerType);
        EXPECT_TRUE(split->isCompleted());
        EXPECT_EQ(split->getUserValue(), this);
        auto* group = dynamic_cast<IDOMGroup*>(split.get());
        ASSERT_TRUE(group);
        // The container takes over the transform and the parts are left with identity. If both
        // kept it, the scale of 2 would apply twice and a side of 10 would come out as 40 instead
        // of 20.
        EXPECT_EQ(group->getTransform(), transform);
        if (auto* tg = dynamic_cast<IDOMTransparencyGroup*>(split.get())) {
            EXPECT_EQ(tg->getOpacity(), c.opacity);
            EXPECT_EQ(tg->getSoftMask().get(), mask.get());
            EXPECT_EQ(tg->getBlendMode(), c.blend);
        }
        std::vector<IDOMNode*> parts = childrenOf(split.get());
        ASSERT_EQ(parts.size(), 2u);
        auto* a = dynamic_cast<IDOMPathNode*>(parts[0]);
        auto* b = dynamic_cast<IDOMPathNode*>(parts[1]);
        ASSERT_TRUE(a && b);
        // Order matters: the fill comes first and the stroke second, so that the stroke paints
        // over the fill as it does in a single path.
        EXPECT_EQ(a->getFill().get(), fill.get());
        EXPECT_FALSE(a->getStroke());
        EXPECT_EQ(b->getStroke().get(), stroke.get());
        EXPECT_FALSE(b->getFill());
        for (IDOMPathNode* part : {a, b}) {
            // Opacity, blend mode and mask belong to the container, which applies them once to the
            // combined picture. At opacity 0.5 on each part, the fill would show through the inner
            // half of the stroke.
            EXPECT_EQ(part->getOpacity(), 1.0f);
            EXPECT_EQ(part->getBlendMode(), 1);
            EXPECT_FALSE(part->getOpacityMask());
            EXPECT_TRUE(part->getTransform().isIdentity());
            // The clip stays with the parts, and both refer to the same geometry object. Changing
            // that object would affect the source node and both parts.
            EXPECT_EQ(part->getClip().get(), clip.get());
            EXPECT_EQ(part->getUserValue(), nullptr);
            EXPECT_TRUE(part->isCompleted());
        }
        // The node itself is unchanged.
        EXPECT_EQ(p->getStroke().get(), stroke.get());
        EXPECT_EQ(p->getOpacity(), c.opacity);
        // The split builds new children and does not adopt the source node, which can stay in use
        // outside the new container.
        EXPECT_FALSE(p->getParent());
    }
}

TEST_F(PathNodeTest, ShapeOfFillStrokeAndClip) {
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), square(10), brush(), {}, nullptr, 1, 1, 0);
    shared_ptr<IDOMShape> s;
    // At resolution 96 with an identity matrix one unit is one pixel, so the square of side 10
    // covers 10 pixels.
    p->getShape(s, {}, 96, f());
    EXPECT_EQ(s->getPixelBounds(), RectTmpl<int>(0, 0, 10, 10));
    EXPECT_TRUE(s->isRectangular());
    p->setStroke(brush());
    // Half of the thickness of 4 falls outside the edge: 0 - 2 = -2, and 10 + 2 * 2 = 14. Unlike
    // getBounds, the shape follows the real outline.
    p->setStrokeThickness(4);
    p->setStrokeLineJoin(eDOMLineJoinBevel);
    p->getShape(s, {}, 96, f());
    EXPECT_EQ(s->getPixelBounds(), RectTmpl<int>(-2, -2, 14, 14));
    p->setClip(IDOMPathGeometry::createFromRect(f(), {5, 5, 20, 20}, true, {}));
    // At 192 a unit is two pixels. The outline ends at 12 and the clip begins at 5, so 5 to 12
    // remains, which is 10 to 24 in pixels: origin 10, size 14.
    p->getShape(s, {}, 192, f());
    EXPECT_EQ(s->getPixelBounds(), RectTmpl<int>(10, 10, 14, 14));
    // A geometry without fill or stroke paints nothing.
    shared_ptr<IDOMPathNode> none = IDOMPathNode::createFilled(f(), square(), nullptr, {}, nullptr, 1, 1, 0);
    // The pointer still holds the shape from the calls above, so the empty result also shows that
    // getShape replaces it.
    none->getShape(s, {}, 96, f());
    EXPECT_TRUE(s->isEmpty());
}

namespace {

// A stroked path node whose render transform cannot be read.
class CUnreadableTransformPath : public CTestPath {
public:
    // Throws in place of returning, so the failure happens while the shape is being built and not
    // when the node is set up.
    const CTransformMatrix<double>& getTransform() const override { throwKPLError(KPL_ERR_UNDEFINED, "test", 1); }
};

// The user pointer must be the string vector given to setWarningCallback, since the cast is
// unchecked. Entries are kept in the order the warnings arrive.
int recordWarning(void* user, const char* function, const char* message) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(function) + ": " + message);
    return 0;
}

}  // namespace

TEST_F(PathNodeTest, AnUnreadableRenderTransformIsNamedInTheWarning) {
    auto node = makeObject<CDOMNodeSingle<CUnreadableTransformPath>>();
    // The brushes are written straight into the node's data, because the create functions used
    // elsewhere would not build this subclass.
    node->m_data.stroke = brush();
    node->m_data.fill = brush();
    std::vector<std::string> warnings;
    setWarningCallback(recordWarning, &warnings);
    shared_ptr<IDOMShape> s;
    uint32_t code = 0;
    // The error is caught here so that the test goes on to remove the callback.
    try {
        node->getShape(s, {}, 96, f());
    } catch (const IKPLError& e) {
        code = e.getErrorCode();
    }
    EXPECT_EQ(code, uint32_t(KPL_ERR_UNDEFINED));
    // The callback points at a local vector, so it must be removed before the test returns; a
    // later warning would otherwise write into a dead object.
    setWarningCallback(nullptr, nullptr);
    // The inner function reports first and getShape adds its own line as the error passes through
    // it, so the order runs from cause to caller.
    EXPECT_EQ(warnings, (std::vector<std::string>{"KPL::makeShapeFromPath: Could not get path render transform!",
                                                  "KPL::CDOMPathNode::getShape: Could not make shape for path!"}));
}

// A stroke whose outline cannot be scan-converted (past float range at this
// resolution) fails with the scan's own warnings: the stroker did not fail.
TEST_F(PathNodeTest, AStrokeShapeThatFailsAddsNoStrokerWarning) {
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), square(1000), nullptr, {}, nullptr, 1, 1, 0);
    p->setStroke(brush());
    p->setStrokeThickness(2);
    std::vector<std::string> warnings;
    setWarningCallback(recordWarning, &warnings);
    shared_ptr<IDOMShape> s;
    uint32_t code = 0;
    try {
        // 1000 units at 1e38 per inch come to about 1000 * 1e38 / 96 = 1.04e39 pixels, beyond the
        // largest float, about 3.4e38. The stroke itself, of thickness 2, is ordinary.
        p->getShape(s, {}, 1e38f, f());
    } catch (const IKPLError& e) {
        code = e.getErrorCode();
    }
    setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(code, uint32_t(KPL_ERR_UNDEFINED));
    // Guards the back() call below, which needs a non-empty vector. An ASSERT leaves the test at
    // once, so the callback is removed before it.
    ASSERT_FALSE(warnings.empty());
    for (const std::string& w : warnings) EXPECT_EQ(w.find("Could not stroke a path!"), std::string::npos) << w;
    EXPECT_EQ(warnings.back(), "KPL::CDOMPathNode::getShape: Could not make shape for path!");
}

TEST_F(PathNodeTest, DumpShowsPathsAndGeometry) {
    shared_ptr<IDOMGroup> g = makeGroup(f());
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createStroked(
        f(), IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "F1 M 0,0 L 10,0 C 10,5 5,10 0,10 Z", {}), brush(),
        M(1, 0, 0, 1, 3, 4), nullptr, 2, 10, eDOMLineJoinRound, 2, 2, 0, 0, 0, DOMDashArray{1, 1}, false, 1, 1, 0);
    g->appendChild(p);
    g->appendChild(IDOMPathNode::createFilled(f(), square(5), brush(), {}, square(2), 0.5f, 1, 1));
    // The match is exact, spaces included. Properties at their defaults are left out: the first
    // path shows no opacity or miter limit, and the second shows opacity 0.5 and its edge mode of
    // 1 as "aliased".
    EXPECT_EQ(std::string(dumpDOMTree(g.get())),
              "Group\n"
              "  Path stroke=SolidColor matrix=[1 0 0 1 3 4] thickness=2 join=2 caps=2,2,0 dashes=[1 1] "
              "data=\"F1 M 0,0 L 10,0 C 10,5 5,10 0,10 Z\"\n"
              "  Path fill=SolidColor opacity=0.5 aliased data=\"F1 M 0,0 L 5,0 5,5 0,5 Z\" "
              "clipdata=\"F1 M 0,0 L 2,0 2,2 0,2 Z\"\n");
}

}  // namespace
}  // namespace KPL::test
