// PaintPath's nodes and the clip groups: fills, strokes with the thickness
// and dashes of the pen width, nothing for null paints or moves only, clip
// groups shared by consecutive paints and rebuilt after a CTM change or
// foreign content, and exterior clips with the page rectangle in front.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "domdump.h"
#include "domgroup.h"
#include "dompath.h"
#include "pxlpaintpath.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using P = KPL::PointTmpl<double>;
using M = KPL::CTransformMatrix<double>;

// Holds what one paint needs: a reader, a target group, a page rectangle and a clip state, all
// fresh for each test because gtest builds a new fixture every time. Tests call paint() and then
// compare the text of the target or walk its children. The clip state is carried from one paint to
// the next, so a group cached by the first call is still known to the second.
class PxlPaintPathTest : public RootTest {
protected:
    PxlPaintPathTest() {
        // No test reads an operator from this one-byte input; the reader is opened only because
        // the paint functions take one.
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), "-", 1, true, false), true);
        s->open();
        reader = KPL::makeObject<CPxlStream>();
        reader->open(root, s, true);
        target = KPL::IDOMGroup::create(f(), M(), nullptr);
        page.reset(f());
        page.addRectangle(P(0, 0), P(816, 1056), M());
    }
    KPL::shared_ptr<KPL::IDOMBrush> solid(double gray) {
        return KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 1.0,
                                                KPL::CKPLVector<double>{gray});
    }
    // The corners pass through ctm as they are added, so with the default they are already page
    // units. box(1, 1, 5, 5) runs 1,1 then 1,5 then 5,5 then 5,1 and closes.
    CPxlPath box(double x1, double y1, double x2, double y2, const M& ctm = M()) {
        CPxlPath p;
        p.reset(f());
        p.addRectangle(P(x1, y1), P(x2, y2), ctm);
        return p;
    }
    // Paints as PaintPath does: the node appended where prepareTarget put it.
    KPL::shared_ptr<KPL::IDOMPathNode> paint(const CPxlPath& path, const M& ctm, const KPL::shared_ptr<KPL::IDOMBrush>& fill,
                                             const KPL::shared_ptr<KPL::IDOMBrush>& stroke,
                                             const CPxlLineState& line = CPxlLineState()) {
        KPL::shared_ptr<KPL::IDOMNode> node;
        KPL::shared_ptr<KPL::IDOMPathNode> result =
            makePxlPathNode(f(), *reader, path, ctm, fill, stroke, line, target, clip, page, node);
        // A null result means nothing was painted, so node is not touched then. The clip info is
        // updated only after the append, once the target holds the new content.
        if (result) {
            node->appendChild(result);
            updateLastExecClipInfo(*reader, clip);
        }
        return result;
    }
    std::string dump() { return std::string(KPL::dumpDOMTree(target.get())); }

    KPL::shared_ptr<CPxlStream> reader;
    KPL::shared_ptr<KPL::IDOMGroup> target;
    CPxlPath page;
    CPxlClipState clip;
};

// Pen width 2 divides the dashes, 10/2 = 5 and 5/2 = 2.5. Widths 1, 0.5 and 0 leave them at 10 and
// 5. The dump shows a thickness for 2 and 0, but none for 0.5 or 1.
TEST_F(PxlPaintPathTest, FillsAndStrokes) {
    struct Case {
        const char* name;
        bool fill, stroke;
        float penWidth;
        std::string node;  // the path line of the dump; empty: nothing painted
    };
    const std::string data = " data=\"F1 M 1,1 L 1,5 5,5 5,1 Z\"";
    const Case cases[] = {
        {"fill", true, false, 1, "Path fill=SolidColor(DeviceGray)" + data},
        {"stroke", false, true, 2, "Path stroke=SolidColor(DeviceGray) thickness=2 miterstyle=1 dashes=[5 2.5]" + data},
        {"thin stroke", false, true, 0.5f,
         "Path stroke=SolidColor(DeviceGray) miterstyle=1 dashes=[10 5]" + data},
        {"zero stroke", false, true, 0, "Path stroke=SolidColor(DeviceGray) thickness=0 miterstyle=1 dashes=[10 5]" + data},
        {"fill and stroke", true, true, 1,
         "Path fill=SolidColor(DeviceGray) stroke=SolidColor(DeviceGray) miterstyle=1 dashes=[10 5]" + data},
        {"no paint", false, false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new target and clip state for each case keep earlier nodes out of the dump, and keep a
        // group cached under the old target from being used again.
        target = KPL::IDOMGroup::create(f(), M(), nullptr);
        clip = CPxlClipState();
        CPxlLineState line;
        line.penWidth = c.penWidth;
        line.dashArray = {10, 5};
        paint(box(1, 1, 5, 5), M(), c.fill ? solid(0) : nullptr, c.stroke ? solid(0.5) : nullptr, line);
        EXPECT_EQ(dump(), c.node.empty() ? "Group\n" : "Group\n  " + c.node + "\n");
    }
}

// A path of moves only, an empty path and a CTM without an inverse each give a null node and leave
// the target bare. A missing target is an error instead, even with a valid path and brush.
TEST_F(PxlPaintPathTest, NothingToPaint) {
    CPxlPath moves;
    moves.reset(f());
    moves.moveTo(P(1, 1), M());
    EXPECT_FALSE(paint(moves, M(), solid(0), nullptr));
    CPxlPath empty;
    empty.reset(f());
    EXPECT_FALSE(paint(empty, M(), solid(0), nullptr));
    EXPECT_FALSE(paint(box(1, 1, 5, 5), M(0, 0, 0, 0, 0, 0), solid(0), nullptr));
    EXPECT_EQ(dump(), "Group\n");
    KPL::shared_ptr<KPL::IDOMNode> node;
    EXPECT_EQ(errorCodeOf([&] {
                  makePxlPathNode(f(), *reader, box(1, 1, 5, 5), M(), solid(0), nullptr, CPxlLineState(), nullptr, clip,
                                  page, node);
              }),
              123);
    // This state has never been through a paint, so it has no group to record and the update is
    // refused with 123. A paint has to come first.
    CPxlClipState none;
    EXPECT_EQ(errorCodeOf([&] { updateLastExecClipInfo(*reader, none); }), 123);
}

TEST_F(PxlPaintPathTest, ClipGroupsShared) {
    clip.clips.push_back(box(0, 0, 10, 10));
    // The version is set together with the clip list; a changed number is what tells the cache
    // that the list is no longer the same.
    clip.version = 1;
    paint(box(1, 1, 5, 5), M(), solid(0), nullptr);
    paint(box(2, 2, 6, 6), M(), solid(0), nullptr);
    // Two paints under one clip: one group.
    const std::string one = dump();
    // Four lines: the target, the clip group and the two paths inside it. A second clip group
    // would add a fifth.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 4) << one;
    EXPECT_NE(one.find("  Group clip="), std::string::npos) << one;

    // A new CTM makes a second group; so does foreign content in between.
    paint(box(1, 1, 5, 5), M(1, 0, 0, 1, 10, 0), solid(0), nullptr);
    // With this group as last child, the cached clip group is no longer at the end of the target.
    // Painting into it would put the new path beneath the foreign content, so the same CTM and
    // clips still need a new group.
    target->appendChild(KPL::IDOMGroup::create(f(), M(), nullptr));
    paint(box(1, 1, 5, 5), M(1, 0, 0, 1, 10, 0), solid(0), nullptr);
    const std::string more = dump();
    size_t groups = 0;
    std::istringstream lines(more);
    // Two leading spaces pick the direct children of the target, and clip= leaves out the foreign
    // group. That leaves three: the identity CTM, the shifted CTM, and the shifted CTM again after
    // the foreign group.
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("  Group ", 0) == 0 && l.find("clip=") != std::string::npos) ++groups;
    EXPECT_EQ(groups, 3u) << more;
    // A changed clip version also rebuilds.
    clip.version = 2;
    paint(box(1, 1, 5, 5), M(1, 0, 0, 1, 10, 0), solid(0), nullptr);
    EXPECT_EQ(target->getLastChild(), clip.cache.group);
}

TEST_F(PxlPaintPathTest, NestedAndExteriorClips) {
    CPxlPath outer = box(0, 0, 10, 10);
    // The exterior clip is pushed last so that it becomes the outer group. Its two figures are the
    // page rectangle and the 10 by 10 box, and its fill rule 0 must reach the clip geometry.
    outer.exterior = 1;
    outer.fillRule = 0;
    clip.clips.push_back(box(0, 0, 20, 20));
    clip.clips.push_back(outer);
    paint(box(1, 1, 5, 5), M(), solid(0), nullptr);
    // The last clip is the outermost group; the exterior one has the page in front.
    KPL::shared_ptr<KPL::IDOMGroup> first = KPL::dynamicCast<KPL::IDOMGroup>(target->getFirstChild());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->getClip());
    EXPECT_EQ(first->getClip()->getNumFigures(), 2u);
    EXPECT_EQ(first->getClip()->getFillRule(), 0);
    KPL::shared_ptr<KPL::IDOMGroup> inner = KPL::dynamicCast<KPL::IDOMGroup>(first->getFirstChild());
    ASSERT_TRUE(inner);
    // The plain clip keeps its single figure: the page rectangle is added only for the exterior
    // one.
    EXPECT_EQ(inner->getClip()->getNumFigures(), 1u);
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMPathNode>(inner->getFirstChild()));
}

// A run is x, y and length. {7, 10, 3} becomes a line from 7 to 10 at y 10.5, half a unit down so
// that the stroke is centred on its row. The CTM stays in the node's matrix and the data remains
// unscaled.
TEST_F(PxlPaintPathTest, ScanLines) {
    // One line at y 10 from x 7, 3 long, under a scaling CTM.
    const std::vector<CScanlineRun> runs = {{7, 10, 3}, {0, 11, 2}};
    const KPL::RectTmpl<double> extent(0, 10, 10, 2);
    KPL::shared_ptr<KPL::IDOMNode> node;
    KPL::shared_ptr<KPL::IDOMPathNode> lines =
        makePxlScanLineNode(f(), *reader, runs, extent, solid(0), M(2, 0, 0, 2, 0, 0), target, clip, page, node);
    ASSERT_TRUE(lines);
    node->appendChild(lines);
    EXPECT_EQ(dump(), "Group\n  Path stroke=SolidColor(DeviceGray) matrix=[2 0 0 2 0 0] miterstyle=1 "
                      "data=\"F1 M 7,10.5 L 10,10.5 M 0,11.5 L 2,11.5\"\n");
    // No brush, no runs and an extent of zero width each give a null node.
    EXPECT_FALSE(makePxlScanLineNode(f(), *reader, runs, extent, nullptr, M(), target, clip, page, node));
    EXPECT_FALSE(makePxlScanLineNode(f(), *reader, {}, extent, solid(0), M(), target, clip, page, node));
    EXPECT_FALSE(makePxlScanLineNode(f(), *reader, runs, KPL::RectTmpl<double>(0, 0, 0, 1), solid(0), M(), target, clip,
                                     page, node));
}

}  // namespace
}  // namespace TulnOrvo::test
