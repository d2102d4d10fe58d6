// The transform state through pages, groups, canvases, paths, forms and brushes.
#include <gtest/gtest.h>

#include "domform.h"
#include "domnodesingle.h"
#include "dompage.h"
#include "domstructureimpl.h"
#include "domtesthelpers.h"
#include "transformstate.h"

namespace KPL::test {
namespace {

using TulnOrvo::CTransformState;
using M = CTransformMatrix<double>;
using Rect = RectTmpl<double>;

// A node whose type number claims a kind it does not implement.
class CLyingNode : public CDOMRefNode {
public:
    // Shared by all instances and writable, so a test sets the type first and then makes the node
    // without constructor arguments. The answer is read at call time, so a later write also
    // changes nodes that already exist.
    static inline int32_t s_type = eDOMRefNode;
    int32_t getNodeType() const override { return s_type; }
};

// A brush whose type claims a kind it does not implement.
class CLyingBrush : public IDOMBrush {
public:
    // Set per case, as with the node above. The class derives straight from IDOMBrush, so a cast
    // to a concrete kind such as IDOMVisualBrush fails whatever number is stored here.
    static inline int32_t s_type = 0;
    CClassID getClassID() const override { return CClassID{}; }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getBrushType() const override { return s_type; }
    float getOpacity() const override { return 1.0f; }
    void setOpacity(float) override {}
};

// The two helpers keep the table rows short. Calls to all() nest, so all(all(root, page), scaled)
// reads as a walk from the root downwards.
class TransformStateTest : public DOMTest {
protected:
    shared_ptr<IDOMPathGeometry> box(double x, double y, double w, double h) {
        return IDOMPathGeometry::createFromRect(f(), {x, y, w, h}, true, {});
    }
    // Switches on all four options of enterNode. The first one carries the transform: the rows
    // below that pass only that one as true get the new matrix and keep the clip the parent had.
    static CTransformState all(const CTransformState& s, const shared_ptr<IDOMNode>& n) {
        return CTransformState::enterNode(s, n, true, true, true, true);
    }
};

TEST_F(TransformStateTest, NodesTable) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 816, 1056);
    shared_ptr<IDOMGroup> scaled = IDOMGroup::create(f(), M(2, 0, 0, 2, 0, 0), box(0, 0, 100, 100));
    // The form moves its content by 10 in x and has a 20 x 20 box, and the instance moves by 5 in
    // y. Each offset has its own axis, so a combined offset of (10, 5) shows that both were
    // applied.
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), M(1, 0, 0, 1, 10, 0), {0, 0, 20, 20}, nullptr);
    shared_ptr<IDOMFormInstance> instance = IDOMFormInstance::create(f(), form, M(1, 0, 0, 1, 0, 5));
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    canvas->setEdgeMode(1);
    shared_ptr<IDOMPathNode> path =
        IDOMPathNode::createFilled(f(), box(0, 0, 1, 1), nullptr, M(1, 0, 0, 1, 3, 3), box(0, 0, 10, 10), 1, 1, 0);
    path->setRenderingIntent(3);
    // A default state has no clip, which matters in the table: entering the page starts one, while
    // the group entered directly from this state ends without a clip although it has a clip
    // geometry of its own.
    const CTransformState root;
    const CTransformState onPage = all(root, page);
    struct Case {
        const char* what;
        CTransformState state;
        M transform;
        bool hasClip;
        Rect clip;
    };
    // Expected clips are in root coordinates. The form in the scaled group is offset by 10 * 2 =
    // 20 and its 20 x 20 box grows to 40 x 40. The path moves by 3 * 2 = 6 and its 10 x 10 clip
    // becomes 20 x 20 at (6, 6). The group's 100 x 100 clip becomes 200 x 200, which lies inside
    // the page and so is not cut.
    const Case cases[] = {
        {"page, all options", onPage, {}, true, {0, 0, 816, 1056}},
        {"page, transform only", CTransformState::enterNode(root, page, true, false, false, false), {}, false,
         Rect::emptyRect()},
        {"scaled group on the page", all(onPage, scaled), M(2, 0, 0, 2, 0, 0), true, {0, 0, 200, 200}},
        {"scaled group unclipped", all(root, scaled), M(2, 0, 0, 2, 0, 0), false, Rect::emptyRect()},
        {"group, transform only", CTransformState::enterNode(onPage, scaled, true, false, false, false),
         M(2, 0, 0, 2, 0, 0), true, {0, 0, 816, 1056}},
        {"form in a group", all(all(onPage, scaled), form), M(2, 0, 0, 2, 20, 0), true, {20, 0, 40, 40}},
        {"form instance", all(onPage, instance), M(1, 0, 0, 1, 0, 5), true, {0, 0, 816, 1056}},
        {"form through its instance", all(all(onPage, instance), form), M(1, 0, 0, 1, 10, 5), true,
         {10, 5, 20, 20}},
        {"path with its clip", all(all(onPage, scaled), path), M(2, 0, 0, 2, 6, 6), true, {6, 6, 20, 20}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows fail on the same source lines.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.state.transform, c.transform);
        EXPECT_EQ(c.state.hasClip, c.hasClip);
        EXPECT_EQ(c.state.clipRect, c.clip);
    }
    // Aliasing sticks below the canvas; rendering settings come from properties.
    canvas->appendChild(path);
    const CTransformState inCanvas = all(onPage, canvas);
    EXPECT_EQ(inCanvas.aliased, 1);
    EXPECT_FALSE(inCanvas.renderingIntentSet);
    // The path was given no edge mode, so the 1 it reports has come down from the canvas state.
    const CTransformState inPath = all(inCanvas, path);
    EXPECT_EQ(inPath.aliased, 1);
    EXPECT_TRUE(inPath.renderingIntentSet);
    EXPECT_EQ(inPath.renderingIntent, 3);
    // Without the rendering intent property the flag stays false. This path also has neither
    // geometry nor clip, so entering it shows that null is accepted for both.
    EXPECT_EQ(all(onPage, IDOMPathNode::createFilled(f(), nullptr, nullptr, {}, nullptr, 1, 1, 0)).renderingIntentSet,
              false);
    // The group's colour space is carried down.
    shared_ptr<IDOMTransparencyGroup> tg = IDOMTransparencyGroup::create(
        f(), {}, nullptr, 1, nullptr, 1, makeSpace(eDOMColorSpaceDeviceRGB, 3), false, false);
    EXPECT_TRUE(all(onPage, tg).groupColorSpace);
    // The state at a node equals entering its ancestors in turn.
    page->appendChild(scaled);
    shared_ptr<IDOMPathNode> leaf =
        IDOMPathNode::createFilled(f(), box(0, 0, 1, 1), nullptr, M(1, 0, 0, 1, 3, 3), box(0, 0, 10, 10), 1, 1, 0);
    scaled->appendChild(leaf);
    // This constructor has only the leaf to start from and must find the ancestors through the
    // parent links, so the tree is joined up first. Both routes should arrive at a scale of 2 with
    // offset (6, 6) and the clip (6, 6, 20, 20).
    const CTransformState atLeaf{shared_ptr<IDOMNode>(leaf)};
    const CTransformState walked = all(all(all(root, page), scaled), leaf);
    EXPECT_EQ(atLeaf.transform, walked.transform);
    EXPECT_EQ(atLeaf.clipRect, walked.clipRect);
    EXPECT_EQ(atLeaf.hasClip, walked.hasClip);
    EXPECT_THROW(all(root, nullptr), IKPLError);
}

TEST_F(TransformStateTest, BrushesTable) {
    // Set up by hand with an identity transform and a page-sized clip, so each result below shows
    // what the brush alone adds.
    CTransformState pageState;
    pageState.hasClip = true;
    pageState.clipRect = {0, 0, 816, 1056};
    auto visual = makeObject<CTestVisualBrush>(nullptr);
    // A 10 x 10 viewbox shown in a 50 x 50 viewport at (100, 100) gives a scale of 50 / 10 = 5 and
    // an offset of 100. With the default tile mode the viewport becomes the clip.
    visual->m_viewbox = {0, 0, 10, 10};
    visual->m_viewport = {100, 100, 50, 50};
    CTransformState s = CTransformState::enterBrush(pageState, visual, TulnOrvo::eBrushUsageFill);
    EXPECT_EQ(s.transform, M(5, 0, 0, 5, 100, 100));
    EXPECT_TRUE(s.hasClip);
    EXPECT_EQ(s.clipRect, Rect(100, 100, 50, 50));
    EXPECT_EQ(s.brushUsage, TulnOrvo::eBrushUsageFill);
    // The brush transform comes first, then the viewbox mapping, then the parent.
    visual->m_transform = M(1, 0, 0, 1, 1000, 0);
    // The 1000 is not scaled: 1000 + 100 = 1100. In the other order it would be, giving 1000 * 5 +
    // 100 = 5100. The viewport now starts at x = 1100, beyond the page width of 816, so nothing is
    // left of the clip.
    s = CTransformState::enterBrush(pageState, visual, TulnOrvo::eBrushUsageStroke);
    EXPECT_EQ(s.transform, M(5, 0, 0, 5, 1100, 100));
    EXPECT_TRUE(s.clipRect.isEmpty());  // the viewport lies off the page
    visual->m_transform = M();
    visual->m_tileMode = eDOMTileTile;
    // Tiles repeat beyond the viewport, so it cannot bound them, and the page clip is not carried
    // over either.
    EXPECT_FALSE(CTransformState::enterBrush(pageState, visual, 2).hasClip);
    visual->m_tileMode = eDOMTileNone;
    // A width of 0 would make the x scale 50 / 0, so the parent's identity is expected to pass
    // through.
    visual->m_viewbox = {0, 0, 0, 10};  // no mapping for an empty viewbox
    EXPECT_TRUE(CTransformState::enterBrush(pageState, visual, 2).transform.isIdentity());
    auto tiling = makeObject<CTestTilingBrush>(nullptr);
    tiling->m_paintType = 2;
    s = CTransformState::enterBrush(pageState, tiling, 1);
    EXPECT_TRUE(s.uncolouredPattern);
    EXPECT_FALSE(s.hasClip);
    auto image = makeObject<CTestImageBrush>();
    // Image brushes follow the rule of the visual brush: a clip while untiled, none once a tile
    // mode is set.
    EXPECT_TRUE(CTransformState::enterBrush(pageState, image, 2).hasClip);
    image->m_tileMode = eDOMTileFlipX;
    EXPECT_FALSE(CTransformState::enterBrush(pageState, image, 2).hasClip);
    auto masked = makeObject<CTestMaskedBrush>(nullptr);
    masked->m_transform = M(2, 0, 0, 2, 0, 0);
    EXPECT_EQ(CTransformState::enterBrush(pageState, masked, 4).transform, M(2, 0, 0, 2, 0, 0));
    EXPECT_TRUE(CTransformState::enterBrush(pageState, makeObject<CTestSolidBrush>(), 2).transform.isIdentity());
    EXPECT_THROW(CTransformState::enterBrush(pageState, nullptr, 2), IKPLError);
}


}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

TEST_F(TransformStateTest, RootNodesAndTheExtraPointer) {
    // A root's state: a fresh state entered with every option; for a page
    // its own area as clip. Inside a tree the node's own parents do not count.
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 50);
    const CTransformState s = CTransformState::forRootNode(page);
    EXPECT_TRUE(s.hasClip);
    EXPECT_EQ(s.clipRect, Rect(0, 0, 100, 50));
    shared_ptr<IDOMGroup> moved = IDOMGroup::create(f(), M(1, 0, 0, 1, 7, 0), nullptr);
    page->appendChild(moved);
    // Only the group's own offset of 7 appears. The parent page would have brought a clip, so the
    // false below shows that the parent link was not followed.
    EXPECT_EQ(CTransformState::forRootNode(moved).transform, M(1, 0, 0, 1, 7, 0));
    EXPECT_FALSE(CTransformState::forRootNode(moved).hasClip);
    // The extra pointer starts empty and goes with every copy and derived state.
    CTransformState fresh;
    EXPECT_EQ(fresh.extra, nullptr);
    // Only the address is compared; nothing here reads through the pointer.
    int record = 0;
    fresh.extra = &record;
    EXPECT_EQ(CTransformState::enterNode(fresh, moved, true, true, true, true).extra, &record);
    shared_ptr<IDOMBrush> brush = IDOMVisualBrush::create(f(), makeGroup(f()), {0, 0, 1, 1}, {0, 0, 1, 1}, {}, 1, 0);
    EXPECT_EQ(CTransformState::enterBrush(fresh, brush, TulnOrvo::eBrushUsageFill).extra, &record);
}

// Each check fixes the error code, the place and the line reported with it. A null argument gives
// code 16, and an object whose type number does not match its class gives code 2.
TEST_F(TransformStateTest, ErrorsCarryTheirLines) {
    const char* place = "transforms\\transformstate";
    expectKPLError([] { all(CTransformState(), nullptr); }, 16, nullptr, place, 48);
    expectKPLError([] { CTransformState::enterBrush(CTransformState(), nullptr, 2); }, 16, nullptr, place, 330);
    // Kinds that share a line number, such as group and char path group at 159, are expected to
    // fail at the same point.
    const struct {
        int32_t type;
        int line;
    } nodes[] = {{eDOMFixedPageNode, 97},  {eDOMTransparencyGroupNode, 113}, {eDOMCanvasNode, 113},
                 {eDOMGroupNode, 159},     {eDOMCharPathGroupNode, 159},     {eDOMGlyphsNode, 177},
                 {eDOMPathNode, 201},      {eDOMFormNode, 229},              {eDOMFormInstanceNode, 264}};
    for (const auto& c : nodes) {
        SCOPED_TRACE(c.type);
        // The type has to be in place before the state is entered, because it decides which kind
        // the node is taken for.
        CLyingNode::s_type = c.type;
        shared_ptr<IDOMNode> liar = makeObject<CDOMNodeSingle<CLyingNode>>();
        expectKPLError([&] { all(CTransformState(), liar); }, 2, nullptr, place, c.line);
    }
    const struct {
        int32_t type;
        int line;
    } brushes[] = {{eDOMVisualBrush, 354}, {eDOMImageBrush, 386}, {eDOMMaskedBrush, 386}, {eDOMTilingPatternBrush, 402}};
    for (const auto& c : brushes) {
        SCOPED_TRACE(c.type);
        CLyingBrush::s_type = c.type;
        shared_ptr<IDOMBrush> liar = makeObject<CLyingBrush>();
        expectKPLError([&] { CTransformState::enterBrush(CTransformState(), liar, 2); }, 2, nullptr, place, c.line);
    }
}

}  // namespace
}  // namespace KPL::test
