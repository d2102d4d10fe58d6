// Node dispatch, groups, path geometry and path painting with solid brushes
// in device colours, traced through the recording device.
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domdvtest.h"
#include "domtesthelpers.h"
#include "graphics.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// Shared builders for the tests below. googletest makes a new fixture object for each test, so
// each has a factory of its own. Jobs take that factory as a raw pointer from f() and have to end
// before the fixture does; as locals of the test body they do.
class DomPaintTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    // The page is 96 by 192 units of 1/96 inch, so 72 by 144 points. Painting scales by 0.75 and
    // flips y, which is where the matrix [0.75 0 0 -0.75 0 144] in the expected strokes comes
    // from.
    shared_ptr<IDOMFixedPage> page() const { return IDOMFixedPage::create(f(), 96, 192); }
    // Opacity belongs to the brush and alpha to its colour. They are kept as separate arguments
    // because the painter multiplies them, which BrushOpacityAndColourAlphaGoToTheAlphas checks
    // with a different path through each.
    shared_ptr<IDOMBrush> solid(float r, float g, float b, float opacity = 1, float alpha = 1) const {
        const float v[3] = {r, g, b};
        auto brush = IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), opacity, v);
        brush->getColor()->setAlpha(alpha);
        return brush;
    }
    // The last two numbers are a width and a height, not a far corner: rect(10, 20, 30, 40)
    // reaches from (10, 20) to (40, 60).
    shared_ptr<IDOMPathGeometry> rect(double x, double y, double w, double h) const {
        return IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(x, y, w, h), true, {});
    }
    // Without a geometry the node gets the rectangle 10, 20, 30, 40, the one whose traced
    // coordinates the tests quote. The opacity here is the node's own and comes on top of the
    // brush's.
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& brush,
                                    const shared_ptr<IDOMPathGeometry>& geometry = nullptr, float opacity = 1) const {
        return IDOMPathNode::createFilled(f(), geometry ? geometry : rect(10, 20, 30, 40), brush, {}, nullptr, opacity,
                                          kDOMBlendModeNormal, 0);
    }
    // Fields of the data that are not set here keep the defaults of IDOMCanvas::Data. A canvas of
    // opacity 1 paints without a device group of its own, one of 0.5 gets one; NodeDispatch pins
    // both.
    shared_ptr<IDOMCanvas> canvas(float opacity, const shared_ptr<IDOMBrush>& mask = nullptr) const {
        IDOMCanvas::Data d;
        d.opacity = opacity;
        d.opacityMask = mask;
        return createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, &d);
    }
    // A node whose painting fails: the renderer takes no image mask of three
    // channels. (It took an image with an alpha channel to fail before an
    // untiled one went under a soft mask of its alpha.)
    shared_ptr<IDOMPathNode> failing(const shared_ptr<IDOMPathNode>& node) const {
        // Two rows of two pixels at three bytes each: 6 bytes a row and 12 in all, with no
        // padding. The image has to be well formed, so that the three channels are what makes the
        // painting fail.
        const uint8_t px[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        auto mask = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 2, 2, 6, 8, px, 12,
                                             eImageExtraChannelNone, eDITNone);
        // The fill is replaced in the node that was passed in, and the same node is returned. A
        // caller may therefore nest the call in an appendChild or ignore the result. The error the
        // page ends with is typecheck.
        node->setFill(IDOMMaskedBrush::create(f(), mask, solid(1, 0, 0), {0, 0, 2, 2}, {10, 20, 30, 40}, {}, 1, {},
                                              nullptr, nullptr));
        return node;
    }
    shared_ptr<IDOMImageBrush> alphaImage(int32_t tileMode) const {
        // Gray and alpha bytes alternate, so a row of two pixels takes 4 bytes. The last pixel has
        // alpha 128 while the others have 255, which keeps the alpha channel from being uniformly
        // opaque.
        const uint8_t px[8] = {1, 255, 2, 255, 3, 255, 4, 128};
        auto image = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceGray::create(f()), 2, 2, 4, 8, px, 8,
                                              eImageExtraChannelAlpha, eDITNone);
        return IDOMImageBrush::create(f(), image, {0, 0, 2, 2}, {10, 20, 30, 40}, {}, 1, tileMode, {}, nullptr,
                                      nullptr);
    }
    // The marks of a trace: paths, fills, strokes and colours.
    static std::string marks(const std::string& trace) { return linesWith(trace, {"setpath", "fill", "stroke"}); }

    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

TEST_F(DomPaintTest, FilledAndStrokedRectangle) {
    // Dashes and their offset are given in multiples of the line thickness. With thickness 2, the
    // dashes 3 and 1 at offset 1 are expected in the trace as [6 2]@2.
    DOMDashArray dashes;
    dashes.push_back(3);
    dashes.push_back(1);
    auto stroked = IDOMPathNode::createStroked(f(), rect(10, 20, 30, 40), solid(0, 0, 1), {}, nullptr, 2, 10,
                                               eDOMLineJoinRound, eDOMLineCapRound, eDOMLineCapRound,
                                               eDOMLineCapRound, 0, 1, dashes, false, 1.0f, kDOMBlendModeNormal, 0);
    // Both roads must give the same marks. They differ in what happens to the page's children,
    // which the end of the loop checks separately.
    for (const uint32_t road : {DOM_PAINT_RENDER, DOM_PAINT_PSOUT}) {
        PageJob job(road, f());
        auto p = page();
        p->appendChild(filled(solid(1, 0, 0)));
        // A copy is appended because the output road takes nodes off the page while it paints, and
        // the stroked node is built once for both rounds of the loop.
        p->appendChild(stroked->cloneNode(f()));
        // The addresses are taken before the painting and are later compared, not followed: on the
        // output road the nodes may be gone by then.
        const IDOMNode* const painted[2] = {p->getFirstChild().get(), p->getFirstChild()->getNextSibling().get()};
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        // y runs down from the top edge of the 144-point page, in 1/96 inch.
        EXPECT_EQ(marks(t),
                  "setpath rule=0 M 7.5 129 L 30 129 L 30 99 L 7.5 99 Z\n"
                  "fill\n"
                  "setpath rule=2 M 7.5 129 L 30 129 L 30 99 L 7.5 99 Z\n"
                  "stroke width=2 cap=1 join=1 miter=10 dash=[6 2]@2 adjust=0 ctm=[0.75 0 0 -0.75 0 144]\n");
        // A full colour component prints as fffe in the trace, so these two lines stand for the
        // red fill and the blue stroke.
        EXPECT_NE(t.find("values=fffe,0000,0000"), std::string::npos);
        EXPECT_NE(t.find("values=0000,0000,fffe"), std::string::npos);
        // The output roads take the children off the page as they paint them;
        // a render leaves the caller's page whole.
        if (road == DOM_PAINT_RENDER) {
            shared_ptr<IDOMNode> first = p->getFirstChild();
            EXPECT_TRUE(first && first.get() == painted[0] && first->getNextSibling().get() == painted[1] &&
                        !first->getNextSibling()->getNextSibling())
                << "a render keeps the page's children";
        } else
            EXPECT_TRUE(p->getFirstChild() == nullptr) << "the page's children are detached as they are painted";
        EXPECT_TRUE(job.warnings.empty()) << job.warnings.front();
    }
}

TEST_F(DomPaintTest, FillAndStrokeOfOneNodeGroupOnTheRenderRoadOnly) {
    // On the render road the first 0x14003 is the page's group and the second is the one put round
    // the node; the two 0x14004 close them from the inside out. The PostScript road sends neither.
    const struct {
        uint32_t road;
        const char* brackets;
    } cases[] = {
        {DOM_PAINT_RENDER, "0x14003 -1,-1,2\n0x14003 -1,-1,0\n0x14004 0\n0x14004 0\n"},
        {DOM_PAINT_PSOUT, ""},
    };
    for (const auto& c : cases) {
        PageJob job(c.road, f());
        auto node = filled(solid(1, 0, 0));
        // Both brushes are opaque and the node's opacity is 1, so the group on the render road
        // comes from having a fill and a stroke together, not from transparency.
        node->setStroke(solid(0, 1, 0));
        auto p = page();
        p->appendChild(node);
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "");
        EXPECT_EQ(linesWith(job.controls, {"0x14003", "0x14004"}), c.brackets) << c.road;
        // The first five characters are compared because the stroke line carries parameters: it is
        // enough that the fill comes first, since the stroke has to lie on top of it.
        EXPECT_EQ(linesWith(t, {"fill", "stroke"}).substr(0, 5), "fill\n");
    }
}

TEST_F(DomPaintTest, NodeDispatch) {
    auto form = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 10, 10), nullptr);
    // Each case appends one node to a page and states how often it fills and which device groups
    // it opens. A group with opacity 1, blend mode 1 and neither flag set is painted straight into
    // its parent; an opacity below 1, another blend mode or a flag can call for a group.
    const struct {
        const char* name;
        // When set, the page gets a knockout group. There an element of opacity 0 still replaces
        // what lies under it, so it cannot be skipped as it is elsewhere: the same group fills 0
        // times on a plain page and once on this one.
        bool knockoutPage;
        std::function<shared_ptr<IDOMNode>()> make;
        int fills;
        const char* groups;  // the group records besides the page's
        // A form placed directly among the children is not an error of the page: it is left
        // unpainted, one warning is given and the job's error stays empty.
        const char* warning;
    } cases[] = {
        {"plain group", false, [&] { auto g = IDOMGroup::create(f(), {}, nullptr); g->appendChild(filled(solid(1, 0, 0))); return shared_ptr<IDOMNode>(g); }, 1, "", ""},
        {"transparency group of opacity 0", false, [&] {
             auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.0f, nullptr, 1, nullptr, false, false);
             g->appendChild(filled(solid(1, 0, 0)));
             return shared_ptr<IDOMNode>(g);
         }, 0, "", ""},
        {"the same inside a knockout page", true, [&] {
             auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.0f, nullptr, 1, nullptr, false, false);
             g->appendChild(filled(solid(1, 0, 0)));
             return shared_ptr<IDOMNode>(g);
         }, 1, "0x14003 -1,-1,0\n", ""},
        {"plain transparency group", false, [&] {
             auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, false);
             g->appendChild(filled(solid(1, 0, 0)));
             return shared_ptr<IDOMNode>(g);
         }, 1, "", ""},
        {"multiply group", false, [&] {
             auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 2, nullptr, false, true);
             g->appendChild(filled(solid(1, 0, 0)));
             return shared_ptr<IDOMNode>(g);
         }, 1, "0x14003 -1,-1,1\n", ""},
        {"canvas of opacity 1", false, [&] { auto c = canvas(1.0f); c->appendChild(filled(solid(1, 0, 0))); return shared_ptr<IDOMNode>(c); }, 1, "", ""},
        {"canvas of opacity 0.5", false, [&] { auto c = canvas(0.5f); c->appendChild(filled(solid(1, 0, 0))); return shared_ptr<IDOMNode>(c); }, 1, "0x14003 -1,-1,2\n", ""},
        {"a form met in a list", false, [&] { return shared_ptr<IDOMNode>(form); }, 0, "", "KPL::dompaintfetch: Unsupported node type!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, f());
        auto p = page();
        if (c.knockoutPage)
            p->setPageGroup(IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, true));
        p->appendChild(c.make());
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        int fills = 0;
        // The search restarts one character further on, not after the whole match, because the
        // newline that ends one fill line also begins the next match: "\nfill\nfill\n" must count
        // as two.
        for (size_t at = t.find("\nfill\n"); at != std::string::npos; at = t.find("\nfill\n", at + 1)) ++fills;
        EXPECT_EQ(fills, c.fills) << t;
        std::string groups = linesWith(job.controls, {"0x14003"});
        // The page opens its group first, so its record is the first line. Had there been no line
        // at all, npos + 1 would wrap to 0 and nothing would be erased.
        groups.erase(0, groups.find('\n') + 1);  // the page's own
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(job.warnings.empty() ? "" : job.warnings.front(), std::string(c.warning));
        // Each group that was opened must be closed again by the end of the page, also for nodes
        // that were skipped or refused.
        EXPECT_EQ(job.state()->groupDepth, 0);
    }
}

TEST_F(DomPaintTest, TransparencyGroupAlphasAndBlend) {
    PageJob job(DOM_PAINT_RENDER, f());
    // The DOM's blend mode 2 is expected as blend=1 in the control, and mode 1 as blend=0: the two
    // numberings are one apart. The opacity 0.5 is expected in both the fill and the stroke alpha.
    auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, nullptr, 2, nullptr, true, false);
    g->setProperty("AlphaIsShape", PValue(int32_t(1)));
    g->appendChild(filled(solid(1, 0, 0)));
    auto p = page();
    p->appendChild(g);
    job.paint(p);
    EXPECT_EQ(job.error(), "");
    // The group's alpha-is-shape is sent as the node starts and reset with
    // the rest before its own state; the group's opacity and blend mode go
    // with the group; inside it the state is reset; the group's restore
    // brings them back, the node's the defaults.
    EXPECT_EQ(linesWith(job.controls, {"0x14001", "0x14003", "0x14004"}),
              "0x14001 flags=0 blend=0 fill=1 stroke=1 shape=0\n"
              "0x14003 -1,-1,2\n"
              "0x14001 flags=0 blend=0 fill=1 stroke=1 shape=1\n"
              "0x14001 flags=0 blend=0 fill=1 stroke=1 shape=0\n"
              "0x14001 flags=b blend=1 fill=0.5 stroke=0.5 shape=1\n"
              "0x14003 -1,-1,2\n"
              "0x14001 flags=b blend=0 fill=1 stroke=1 shape=0\n"
              "0x14004 0\n"
              "0x14001 flags=b blend=1 fill=0.5 stroke=0.5 shape=1\n"
              "0x14001 flags=0 blend=0 fill=1 stroke=1 shape=0\n"
              "0x14004 0\n");
}

}  // namespace

namespace {

// Calls the path, clip and matrix functions directly, without painting a page. SetUp opens a save
// through domGSave, which hands out a token; the graphics state is really saved later, when a
// change needs it. The tests tell the two apart by the nesting count.
class DomGeometryTest : public DomPaintTest {
protected:
    void SetUp() override {
        job = std::make_unique<PageJob>(DOM_PAINT_RENDER, f());
        ASSERT_EQ(domGSave(job->ctx(), &token), 0);
        // Read after domGSave, so that a save made later by the function under test shows as a
        // difference in realSave.
        depth = gsCurrent(job->ctx())->nesting;
    }
    // googletest also runs this after a failed assertion in SetUp, when the job already exists.
    // The open save is dropped rather than restored, and the job goes before the base class gives
    // up the factory it was built with.
    void TearDown() override {
        job->trace.run("initgraphics");
        domDropSaveTokens(job->ctx());
        job.reset();
    }
    // Appends the geometry to a new path: the result and the path.
    std::pair<int, std::string> append(const shared_ptr<IDOMPathGeometry>& g, bool onlyFilled) {
        // Without a new path the segments of the case before, including those left by a case that
        // failed halfway, would show up in the text.
        gsNewPath(job->ctx());
        const int r = domAppendPathGeometryToGS(job->ctx(), g, onlyFilled);
        // The path is read whatever the result was, so that a case can also state what had been
        // appended before the error.
        return {r, gfxtest::pathText(gsCurrent(job->ctx())->path)};
    }
    // The elements are passed on as they are: no end marker is added and nothing is checked here.
    // Malformed lists can thus reach the function under test.
    shared_ptr<IDOMPathGeometry> compact(std::vector<std::tuple<int32_t, double, double>> elements) {
        CDOMPointsListPathGeometryData d;
        d.factory = f();
        for (const auto& [type, x, y] : elements) {
            CDOMPointsListElement e;
            e.type = type;
            e.x = x;
            e.y = y;
            d.elements.push_back(e);
        }
        return createInstance<IDOMPathGeometry>(f(), DOMClassID::CDOMPointsListPathGeometry, &d);
    }
    shared_ptr<IDOMPathGeometry> figures(std::vector<shared_ptr<IDOMPathFigure>> list) {
        DOMFigureVector v;
        for (auto& fig : list) v.push_back(fig);
        return IDOMPathGeometry::create(f(), v, {}, eDOMFillNonZero);
    }
    // The start point is fixed at (1, 2), which is why the expected paths of the figures begin
    // with "L 1 2".
    shared_ptr<IDOMPathFigure> figure(std::vector<shared_ptr<IDOMPathSegment>> segments, bool closed, bool isFilled) {
        DOMSegmentVector v;
        for (auto& s : segments) v.push_back(s);
        return IDOMPathFigure::create(f(), PointTmpl<double>{1, 2}, closed, isFilled, v);
    }
    shared_ptr<IDOMPathSegment> line(std::vector<PointTmpl<double>> points) {
        DOMPointVector v;
        for (auto& p : points) v.push_back(p);
        return IDOMPolyLineSegment::create(f(), true, v);
    }
    // The points are appended one by one: a list of whole curves is not required.
    shared_ptr<IDOMPathSegment> bezier(std::vector<PointTmpl<double>> points) {
        auto s = IDOMPolyBezierSegment::create(f(), true, DOMPointVector());
        for (auto& p : points) s->appendPoint(p);
        return s;
    }
    // True once the save promised by domGSave in SetUp has really been made. It holds for the
    // whole test: after one real save it stays true until a restore.
    bool realSave() const { return gsCurrent(job->ctx())->nesting != depth; }

    std::unique_ptr<PageJob> job;
    int32_t token = 0;
    uint32_t depth = 0;
};

TEST_F(DomGeometryTest, FiguresAndSegments) {
    // A closed figure of one line prints the line and then the closing segment back to the start:
    // from (5, 2) to (1, 2). A figure without segments adds nothing even when it is closed. A
    // Bezier list needs three points for each curve, so four points are refused.
    const struct {
        const char* name;
        shared_ptr<IDOMPathGeometry> geometry;
        bool onlyFilled;
        int result;
        const char* path;
    } cases[] = {
        {"a figure without segments", figures({figure({}, true, true)}), false, 0, ""},
        {"a closed figure of one line", figures({figure({line({{5, 2}})}, true, true)}), false, 0,
         "L 1 2 5 2 Z 5 2 1 2"},
        {"unfilled figures with only-filled", figures({figure({line({{5, 2}})}, false, false)}), true, 0, ""},
        {"unfilled figures stroked", figures({figure({line({{5, 2}})}, false, false)}), false, 0, "L 1 2 5 2"},
        {"a Bezier of four points", figures({figure({bezier({{2, 2}, {3, 3}, {4, 2}, {9, 9}})}, false, true)}),
         false, E_typecheck, ""},  // the DOM refuses the list: its error becomes typecheck
    };
    for (const auto& c : cases) {
        // The messages pile up over the cases, so they are emptied first: the check below has to
        // see the text of this case alone.
        job->trace.job().messages.clear();
        const auto [result, path] = append(c.geometry, c.onlyFilled);
        // A converted SDK error leaves its text in the message output.
        EXPECT_EQ(job->trace.job().messages.find("512") != std::string::npos, c.result == E_typecheck) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
}

TEST_F(DomGeometryTest, CompactElementLists) {
    // Curves are spread over several elements: a quadratic takes two, its control point and its
    // end. From (0, 0) with control (3, 0) and end (3, 3), the cubic's controls lie two thirds of
    // the way from each end to the control, at (2, 0) and (3, 1). A cubic takes three elements,
    // and a list that ends sooner is a rangecheck.
    const struct {
        const char* name;
        std::vector<std::tuple<int32_t, double, double>> elements;
        int result;
        // What was appended before an error stays in the path: with an end marker in the middle
        // the first line is still there, although the result is a rangecheck.
        const char* path;
    } cases[] = {
        // Segments print from their start; a lone move leaves no segment.
        {"move then close", {{eMoveTo, 1, 2}, {eClose, 0, 0}, {eEndPath, 0, 0}}, 0, ""},
        {"a line closed", {{eMoveTo, 1, 2}, {eLineTo, 5, 2}, {eClose, 0, 0}, {eEndPath, 0, 0}}, 0,
         "L 1 2 5 2 Z 5 2 1 2"},
        {"end in the middle", {{eMoveTo, 1, 2}, {eLineTo, 5, 2}, {eEndPath, 0, 0}, {eLineTo, 6, 2}}, E_rangecheck,
         "L 1 2 5 2"},
        {"a cubic second to last", {{eMoveTo, 1, 2}, {eCurveTo, 2, 2}, {eEndPath, 0, 0}}, E_rangecheck, ""},
        {"four quadratics", {{eMoveTo, 0, 0}, {eQuadCurveTo, 3, 0}, {eQuadCurveTo, 3, 3}, {eQuadCurveTo, 0, 3},
                             {eQuadCurveTo, 0, 6}, {eEndPath, 0, 0}},
         0, "C 0 0 2 0 3 1 3 3 C 3 3 1 3 0 4 0 6"},
        {"an unknown kind", {{eMoveTo, 1, 2}, {9, 0, 0}}, E_rangecheck, ""},
    };
    for (const auto& c : cases) {
        auto g = compact(c.elements);
        // Creating the geometry succeeds for the malformed lists as well; their errors come out
        // when the elements are appended.
        ASSERT_TRUE(g) << c.name;
        // The lists are appended with only-filled set and still give their segments, unlike the
        // unfilled figures in the test above.
        const auto [result, path] = append(g, true);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
}

TEST_F(DomGeometryTest, ClipThatChangesNothingTakesNoSave) {
    VmContext* ctx = job->ctx();
    // The recording job's clip is its 200 by 200 page.
    gsNewPath(ctx);
    // This rectangle runs from -10 to 290 both ways and so covers the whole page. Clipping to it
    // leaves the clip as it is, and neither the state nor the save has to be touched.
    ASSERT_EQ(domAppendPathGeometryToGS(ctx, rect(-10, -10, 300, 300), true), 0);
    EXPECT_EQ(domClipCurrentPath(ctx, eDOMFillNonZero), 0);
    EXPECT_FALSE(realSave());
    gsNewPath(ctx);
    ASSERT_EQ(domAppendPathGeometryToGS(ctx, rect(10, 10, 30, 30), true), 0);
    EXPECT_EQ(domClipCurrentPath(ctx, 2), E_rangecheck);
    EXPECT_TRUE(realSave()) << "the save is made before the rule is refused";
    // The refused call left the path in place, so it can be used again without being appended a
    // second time. The rectangle starts at 10 and is 30 wide, hence the box from 10 to 40.
    EXPECT_EQ(domClipCurrentPath(ctx, eDOMFillEvenOdd), 0);
    EXPECT_EQ(job->trace.eval("clippath pathbbox"), "10 10 40 40");
}

TEST_F(DomGeometryTest, NodeMatrixSavesOnlyForNonSimilarities) {
    // A similarity scales equally in both directions, with or without a turn or a reflection. The
    // node's matrix alone does not decide: a uniform scale of 3 on a current matrix of 2 by 1
    // gives 6 by 3, which still takes a real save.
    const struct {
        const char* name;
        const char* current;
        CTransformMatrix<double> m;
        bool real;
    } cases[] = {
        {"uniform scale", "", {2, 0, 0, 2, 5, 5}, false},
        {"quarter turn", "", {0, 1, -1, 0, 0, 0}, false},
        {"reflection", "", {1, 0, 0, -1, 0, 0}, false},
        {"two by one", "", {2, 0, 0, 1, 0, 0}, true},
        {"uniform on two by one", "[2 0 0 1 0 0] setmatrix", {3, 0, 0, 3, 0, 0}, true},
    };
    for (const auto& c : cases) {
        // initgraphics takes back the matrix left by the case before; the case's own starting
        // matrix is then set on top, before the save, so that it belongs to the state restored to.
        job->trace.run(std::string("initgraphics ") + c.current);
        int32_t t = 0;
        ASSERT_EQ(domGSave(job->ctx(), &t), 0);
        const uint32_t before = gsCurrent(job->ctx())->nesting;
        EXPECT_EQ(domSetNodeMatrix(job->ctx(), c.m), 0);
        EXPECT_EQ(gsCurrent(job->ctx())->nesting != before, c.real) << c.name;
        job->trace.run(std::to_string(t) + " pop");
        int r = domGRestore(job->ctx(), t);
        // VM_PUSHED is not an error but says that the interpreter still has something to run. The
        // empty program gives it the chance before the next case starts, and the result then
        // counts as success.
        if (r == VM_PUSHED) r = 0, job->trace.run("");
        EXPECT_EQ(r, 0);
    }
}

}  // namespace

namespace {

// Builds a stroked rectangle with a bevel join and a miter limit of 10, expected in the trace as
// join=2 and miter=10. Dashes and offset are in multiples of the thickness, as in the DOM; an
// empty list means a solid line.
shared_ptr<IDOMPathNode> strokeNode(IKPLClassFactory* f, const shared_ptr<IDOMBrush>& brush, double thickness,
                                    int32_t startCap, int32_t endCap, int32_t dashCap, std::vector<double> dashes,
                                    double offset) {
    DOMDashArray d;
    for (double v : dashes) d.push_back(v);
    auto g = IDOMPathGeometry::createFromRect(f, RectTmpl<double>(10, 20, 30, 40), true, {});
    return IDOMPathNode::createStroked(f, g, brush, {}, nullptr, thickness, 10, eDOMLineJoinBevel, startCap, endCap,
                                       dashCap, 1, offset, d, false, 1.0f, kDOMBlendModeNormal, 0);
}

TEST_F(DomPaintTest, AlphaIsShapeIsSentAsGroupsAndFormInstancesStart) {
    auto form = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 50, 50), nullptr);
    form->appendChild(filled(solid(0, 1, 0)));
    // Just an integer property other than 0 turns the flag on in these cases. The double 1.0 does
    // not count although its value is 1, so the type of the property matters as well as its
    // number.
    const struct {
        const char* name;
        PValue value;
        bool shape;
    } values[] = {
        {"integer 1", PValue(int32_t(1)), true},
        {"integer 0", PValue(int32_t(0)), false},
        {"a double", PValue(1.0), false},
    };
    for (const bool instance : {false, true})
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(instance ? "form instance, " : "group, ") + v.name);
            PageJob job(DOM_PAINT_RENDER, f());
            // A group that needs no device group: only the node's start sends its state.
            shared_ptr<IDOMNode> node;
            if (instance) {
                node = IDOMFormInstance::create(f(), form, {});
            } else {
                auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, kDOMBlendModeNormal, nullptr,
                                                       false, false);
                g->appendChild(filled(solid(1, 0, 0)));
                node = g;
            }
            node->setProperty("AlphaIsShape", v.value);
            auto p = page();
            p->appendChild(node);
            job.paint(p);
            EXPECT_EQ(job.error(), "");
            const std::string sent = linesWith(job.controls, {"0x14001"});
            EXPECT_EQ(sent.find("shape=1") != std::string::npos, v.shape) << sent;
            // It holds for the node alone: the fill inside paints with it reset.
            EXPECT_EQ(sent.substr(sent.rfind("0x14001")).find("shape=0") != std::string::npos, true) << sent;
        }
    PageJob job(DOM_PAINT_RENDER, f());
    // The function is called directly, as a page cannot hold a null child. It must answer with an
    // error and a warning instead of following the pointer.
    EXPECT_EQ(domSetInformalGstateParamsForNode(job.ctx(), nullptr), E_typecheck);
    ASSERT_FALSE(job.warnings.empty());
    EXPECT_EQ(job.warnings.back(), "KPL::domSetInformalGstateParamsForNode: No node!?");
}

TEST_F(DomPaintTest, NativeStrokeOrTheStroker) {
    // The device's stroke knows one cap for the whole line: flat, square or round. Triangle caps,
    // a start cap unlike the end cap, or a dash cap unlike the others on a dashed line make the
    // painter build the outline itself and fill it. The rectangle is closed and has no line ends
    // when undashed, yet unequal caps still choose the outline.
    const struct {
        const char* name;
        double thickness;
        int32_t start, end, dashCap;
        // With thickness 2 the dashes 3 and 1 would become 6 and 2. With thickness 0 scaling would
        // shrink them to nothing, so they are passed on as [3 1]@1. Dashes that are all 0 are no
        // valid pattern for setdash and are drawn as a solid line.
        std::vector<double> dashes;
        double offset;
        const char* mark;  // the painting line
    } cases[] = {
        {"square caps", 2, eDOMLineCapSquare, eDOMLineCapSquare, eDOMLineCapSquare, {}, 0,
         "stroke width=2 cap=2 join=2 miter=10 dash=none adjust=0 ctm=[0.75 0 0 -0.75 0 144]\n"},
        {"thickness 0 leaves the dashes unscaled", 0, 0, 0, 0, {3, 1}, 1,
         "stroke width=0 cap=0 join=2 miter=10 dash=[3 1]@1 adjust=0 ctm=[0.75 0 0 -0.75 0 144]\n"},
        {"dashes 0 0 are solid", 2, 0, 0, 0, {0, 0}, 1,
         "stroke width=2 cap=0 join=2 miter=10 dash=none adjust=0 ctm=[0.75 0 0 -0.75 0 144]\n"},
        {"flat start, round end", 2, eDOMLineCapFlat, eDOMLineCapRound, eDOMLineCapFlat, {}, 0, "fill\n"},
        {"triangle caps", 2, eDOMLineCapTriangle, eDOMLineCapTriangle, eDOMLineCapTriangle, {}, 0, "fill\n"},
        {"round dash caps on flat dashes", 2, 0, 0, eDOMLineCapRound, {3, 1}, 0, "fill\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, f());
        auto p = page();
        p->appendChild(strokeNode(f(), solid(0, 0, 0), c.thickness, c.start, c.end, c.dashCap, c.dashes, c.offset));
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        EXPECT_EQ(linesWith(t, {"fill", "stroke"}), c.mark);
        // The stroker's outline is filled non-zero.
        if (std::string(c.mark) == "fill\n") { EXPECT_NE(t.find("setpath rule=0"), std::string::npos); }
    }
}

// The stroke takes the node's stroke adjustment; "snaps to device pixels"
// alone leaves it off.
TEST_F(DomPaintTest, AStrokeTakesTheNodesStrokeAdjustment) {
    const struct {
        const char* name;
        bool adjust, snaps;
        const char* mark;
    } cases[] = {
        {"adjusted", true, false, "adjust=1"},
        {"snapping only", false, true, "adjust=0"},
        {"neither", false, false, "adjust=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, f());
        auto node = strokeNode(f(), solid(0, 0, 0), 2, 0, 0, 0, {}, 0);
        // Both properties are set in each case, also when false, so that the result does not hang
        // on their defaults.
        node->setStrokeAdjust(c.adjust);
        node->setSnapsToDevicePixels(c.snaps);
        auto p = page();
        p->appendChild(node);
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        const std::string stroke = linesWith(t, {"stroke"});
        EXPECT_NE(stroke.find(c.mark), std::string::npos) << stroke;
    }
}

TEST_F(DomPaintTest, CullingAndOpacity) {
    // A node is left out when it lies wholly outside the clip or when its opacity is 0. The clip
    // option switches off the first test and a knockout group the second. A fill brush of opacity
    // 0 drops the fill alone, and the stroke is still painted.
    const struct {
        const char* name;
        bool clipOption, knockout;
        float nodeOpacity, fillOpacity;
        // The culled rectangle starts at x = -100 and is 30 wide, so it ends at -70, well left of
        // the page even with the width of its stroke.
        RectTmpl<double> where;
        const char* marks;
    } cases[] = {
        {"inside", false, false, 1, 1, {10, 20, 30, 40}, "fill\nstroke\n"},
        {"left of the clip", false, false, 1, 1, {-100, 20, 30, 40}, ""},
        {"left of the clip with the clip option", true, false, 1, 1, {-100, 20, 30, 40}, "fill\nstroke\n"},
        {"opacity 0", false, false, 0, 1, {10, 20, 30, 40}, ""},
        {"opacity 0 inside a knockout group", false, true, 0, 1, {10, 20, 30, 40}, "fill\nstroke\n"},
        {"a fill of opacity 0", false, false, 1, 0, {10, 20, 30, 40}, "stroke\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob job(DOM_PAINT_RENDER, f());
        // Set on the adapter's state before the page starts: the painter reads it from there, and
        // there is no page or node property for it in this test.
        job.state()->clipOption = c.clipOption;
        auto node = filled(solid(1, 0, 0, c.fillOpacity), rect(c.where.x, c.where.y, c.where.width, c.where.height),
                           c.nodeOpacity);
        node->setStroke(solid(0, 1, 0));
        auto p = page();
        if (c.knockout)
            p->setPageGroup(IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, true));
        p->appendChild(node);
        const std::string t = job.paint(p);
        EXPECT_EQ(job.error(), "");
        // Checks the order: the fill has to be the first mark, unless the case expects no marks or
        // expects a stroke alone.
        EXPECT_EQ(linesWith(t, {"fill", "stroke"}).find("fill\n") == 0 || !*c.marks || c.marks[0] == 's', true);
        std::string kinds;
        // Reduces the trace to the kinds of marks, each named once, since a stroke line carries
        // parameters that do not matter here. The second condition catches a mark on the very
        // first line, which has no newline before it.
        for (const std::string& l : {std::string("fill"), std::string("stroke")})
            if (t.find("\n" + l) != std::string::npos || t.compare(0, l.size(), l) == 0) kinds += l + "\n";
        EXPECT_EQ(kinds, c.marks);
        // A culled node takes no save: nothing reaches the device for it.
        if (!*c.marks) { EXPECT_EQ(linesWith(t, {"saverestore", "setpath"}), ""); }
    }
}

TEST_F(DomPaintTest, DeviceColours) {
    auto gray = IDOMColorSpaceDeviceGray::create(f());
    auto cmyk = IDOMColorSpaceDeviceCMYK::create(f());
    const float g[1] = {0.5f}, k[4] = {1, 0, 0, 0};
    PageJob job(DOM_PAINT_RENDER, f());
    auto p = page();
    p->appendChild(filled(IDOMSolidColorBrush::create(f(), gray, 1.0f, g)));
    p->appendChild(filled(IDOMSolidColorBrush::create(f(), cmyk, 1.0f, k)));
    // This is a new brush object with the same space and values as the one before. The painter has
    // to recognise the colour by what it is, not by the brush that carries it.
    p->appendChild(filled(IDOMSolidColorBrush::create(f(), cmyk, 1.0f, k)));
    const std::string t = job.paint(p);
    EXPECT_EQ(job.error(), "") << job.trace.job().messages;
    const std::string colours = linesWith(t, {"setcolour"});
    // The gray value 0.5 is expected as 7fff, about half of the fffe that a full component gives.
    EXPECT_NE(colours.find("DeviceGray fam=0x1 values=7fff"), std::string::npos) << colours;
    // The second CMYK fill sets neither the space nor the colour again.
    size_t cmykLines = 0;
    for (size_t at = colours.find("DeviceCMYK"); at != std::string::npos; at = colours.find("DeviceCMYK", at + 1))
        ++cmykLines;
    EXPECT_EQ(cmykLines, 2u) << colours;  // the space's initial colour, then cyan
}

TEST_F(DomPaintTest, StandardSpacesAsWorkingSpacesOrOwnArrays) {
    const shared_ptr<IDOMColorSpace> sgray = IDOMColorSpacesGray::create(f());
    const shared_ptr<IDOMColorSpace> srgb = IDOMColorSpacesRGB::create(f());
    // A render takes the standard spaces as the device spaces of the same kind. For PDF/X and
    // PDF/A sGray is answered with the array stored under SN_sGrayCSA, a CIEBasedA space, while
    // sRGB for PDF/A has no ready answer here and comes back as VM_EMPTY.
    const struct {
        const char* name;
        uint32_t flags;
        shared_ptr<IDOMColorSpace> space;
        const char* csa;  // "" when it must be built
    } cases[] = {
        {"sGray rendered", DOM_PAINT_RENDER, sgray, "/DeviceGray"},
        {"sRGB rendered", DOM_PAINT_RENDER, srgb, "/DeviceRGB"},
        {"sGray for PDF/X", DOM_PAINT_PDFOUT | DOM_PAINT_PDFX, sgray, "/CIEBasedA"},
        {"sGray for PDF/A", DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, sgray, "/CIEBasedA"},
        {"sRGB for PDF/A", DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, srgb, ""},
    };
    for (const auto& c : cases) {
        PageJob job(c.flags, f());
        // The procset's systemdict entry, which the test job keeps in userdict.
        const VmValue array = dictGetSysName(job.ctx(), job.ctx()->userdict, SN_sGrayCSA);
        ASSERT_TRUE(vmIsType(array, VT_ARRAY));
        objAddRef(array);  // the store takes a reference
        ASSERT_EQ(dictPutSysNameRaw(job.ctx(), job.ctx()->g->systemdict, SN_sGrayCSA, array), 0);
        const VmValue csa = domGetSimpleOrCachedCSA(job.ctx(), c.space);
        // The result is either a value or an error code in the same type, so the codes are ruled
        // out before it is pushed on the operand stack.
        ASSERT_FALSE(vmIsCode(csa)) << c.name;
        std::string got;
        if (csa != VM_EMPTY) {
            vmPush(job.ctx(), csa);
            // A colour space may be a bare name or an array that starts with its family name.
            // Taking the first element of an array brings both to a name that can be compared.
            job.trace.run("dup type /arraytype eq { 0 get } if");
            got = job.trace.job().stack();
            job.trace.job().clearStack();
        }
        EXPECT_EQ(got, c.csa) << c.name;
        dictUndef(job.ctx(), job.ctx()->g->systemdict, nameSystem(job.ctx(), SN_sGrayCSA));
    }
}

TEST_F(DomPaintTest, BrushOpacityAndColourAlphaGoToTheAlphas) {
    PageJob job(DOM_PAINT_RENDER, f());
    auto brush = solid(1, 0, 0, 0.5f, 0.5f);
    auto p = page();
    p->appendChild(filled(brush));
    const std::string t = job.paint(p);
    EXPECT_EQ(job.error(), "");
    // The brush's 0.5 times the colour's 0.5 gives 0.25, sent for fills and strokes alike. The
    // colour itself goes out at full strength, as the next check shows, so the transparency is not
    // applied twice.
    EXPECT_NE(job.controls.find("0x14001 flags=3 blend=0 fill=0.25 stroke=0.25 shape=0\n"), std::string::npos)
        << job.controls;
    EXPECT_NE(t.find("values=fffe,0000,0000"), std::string::npos);
    // The brush given is left as it was: an opaque copy was set.
    EXPECT_EQ(brush->getOpacity(), 0.5f);
    EXPECT_EQ(dynamic_cast<IDOMSolidColorBrush*>(brush.get())->getColor()->getAlpha(), 0.5f);
}

// An untiled image with an alpha channel paints as its gray under a soft
// mask group of its alpha: the fill's image and the group around it.
TEST_F(DomPaintTest, AnImageWithAlphaPaintsUnderASoftMaskOfIt) {
    PageJob job(DOM_PAINT_RENDER, f());
    auto p = page();
    p->appendChild(IDOMPathNode::createFilled(f(), rect(10, 20, 30, 40), alphaImage(eDOMTileNone), {}, nullptr, 1.0f,
                                              kDOMBlendModeNormal, 1));
    job.paint(p);
    EXPECT_EQ(job.error(), "") << job.trace.job().messages;
    EXPECT_NE(job.controls.find("0x14003"), std::string::npos) << "a group under the mask: " << job.controls;
}

TEST_F(DomPaintTest, AliasedBracketsCloseAlsoWhenPaintingFails) {
    for (const bool fails : {false, true}) {
        PageJob job(DOM_PAINT_RENDER, f());
        // The last argument is 1 here and 0 in the helper filled(). That is what makes the painter
        // bracket the node with the 0x20003 and 0x20004 controls.
        auto node = IDOMPathNode::createFilled(f(), rect(10, 20, 30, 40), solid(1, 0, 0), {}, nullptr, 1.0f,
                                               kDOMBlendModeNormal, 1);
        if (fails) failing(node);
        auto p = page();
        p->appendChild(node);
        job.paint(p);
        EXPECT_EQ(job.error(), fails ? "typecheck" : "");
        // The closing control has to be sent on the error path too, or the device would keep the
        // setting for whatever is painted next.
        EXPECT_EQ(linesWith(job.controls, {"0x20003", "0x20004"}), "0x20003\n0x20004\n") << fails;
        // A page that failed can leave operands and save tokens behind. Both are cleared before
        // the job is taken down.
        job.trace.job().clearStack();
        domDropSaveTokens(job.ctx());
    }
}

}  // namespace

namespace {

// Hostile pages: nesting lives on the execution stack, never the native one.
TEST_F(DomPaintTest, GroupsNestedVeryDeepEndWithAnInterpreterError) {
    PageJob job(DOM_PAINT_RENDER, f());
    auto p = page();
    // The chain is built from the inside out: each new group takes the one before as its child, so
    // one handle is enough and the depth never has to be walked.
    shared_ptr<IDOMNode> inner = filled(solid(1, 0, 0));
    for (int i = 0; i < 100000; ++i) {
        auto g = IDOMGroup::create(f(), {}, nullptr);
        g->appendChild(inner);
        inner = g;
    }
    p->appendChild(inner);
    // Gives up the test's own handle on the outermost group, which leaves the page as its owner
    // while it is painted and taken apart.
    inner = nullptr;
    job.paint(p);
    const std::string e = job.error();
    // The exact error matters: the depth has to run into the interpreter's own limit and come back
    // as an ordinary error. Recursion on the native stack would crash the process instead.
    EXPECT_EQ(e, "execstackoverflow");
    job.trace.job().clearStack();
    domDropSaveTokens(job.ctx());
    // The DOM's own release of the chain is not this test's: unlink it level by level.
    for (shared_ptr<IDOMNode> n = p->getFirstChild(); n;) {
        shared_ptr<IDOMNode> child = n->getFirstChild();
        if (child) n->extractChild(child);
        // Moves on to the child, which this handle now keeps alive. The parent left behind has no
        // children any more, so releasing it ends at that level instead of running down the
        // remaining thousands.
        n = child;
    }
}

TEST_F(DomPaintTest, AMillionSiblingPathsPaint) {
    PageJob job(DOM_PAINT_PSOUT, f());
    auto p = page();
    auto brush = solid(0, 0, 1);
    auto geometry = rect(1, 1, 2, 2);
    // The nodes share one brush and one geometry, which keeps the memory of a million nodes down.
    // The loop over siblings must not use up the execution stack, in contrast to the nesting
    // above, so the page has to end without an error.
    for (int i = 0; i < 1000000; ++i) p->appendChild(filled(brush, geometry));
    job.trace.options.write = nullptr;  // the trace of a million fills is not kept
    job.paint(p);
    EXPECT_EQ(job.error(), "");
    EXPECT_TRUE(p->getFirstChild() == nullptr);
}

}  // namespace

namespace {

// Content made into a DOM page by the DOM device and painted back through the
// adapter gives the marks of the same content run directly.
TEST(DomRoundTrip, MarksMatchTheDirectRun) {
    // The programs cover plain painting, nested clips with a moved origin, and dashed curves.
    // Paths, fills, strokes and clips are compared line by line; colours are set in the programs
    // but are not part of the comparison.
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {"fills and strokes",
         "1 0 0 setrgbcolor 10 10 50 30 rectfill 0 0 1 setrgbcolor 4 setlinewidth 1 setlinecap 1 setlinejoin "
         "10 60 moveto 80 90 lineto 150 60 lineto stroke"},
        {"clips and nesting",
         "gsave 20 20 100 60 rectclip 0.5 setgray 0 0 200 100 rectfill gsave 10 10 translate 0 1 0 setrgbcolor "
         "0 0 moveto 50 0 lineto 25 40 lineto closepath eofill grestore grestore 0 0 0 1 setcmykcolor 150 10 20 20 rectfill"},
        {"dashes and curves",
         "[6 2] 2 setdash 3 setlinewidth 2 setlinecap 2 setlinejoin 10 50 moveto 10 90 60 90 60 50 curveto "
         "60 10 10 10 10 50 curveto closepath stroke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        domdvtest::DomDvJob source(200, 100);
        // Stroke adjustment as the recording job starts with it.
        const std::string code = std::string("true setstrokeadjust ") + c.code;
        source.beginPage();
        source.run(code);
        shared_ptr<IDOMFixedPage> page = source.endPage();
        ASSERT_TRUE(page);
        // A message from the source run would mean that the page is incomplete, and the comparison
        // below would then blame the adapter for it.
        ASSERT_EQ(source.messages(), "");
        std::string direct;
        {
            // The direct run uses the same 200 by 100 page as the other two jobs, since the clip
            // lines and the flipped coordinates depend on its size.
            gfxtest::TraceJob job(0, 7, 200, 100);
            direct = linesWith(job.run(code), {"setpath", "fill", "stroke", "clip"});
        }
        // The page's nodes were made by the source job's factory, so the painting job is given the
        // same one. The source is declared earlier in the loop body and therefore outlives this
        // job.
        PageJob job(DOM_PAINT_RENDER, source.root().get(), 200, 100);
        const std::string painted = linesWith(job.paint(page), {"setpath", "fill", "stroke", "clip"});
        EXPECT_EQ(job.error(), "") << job.trace.job().messages;
        EXPECT_EQ(painted, direct);
    }
}

}  // namespace

namespace {

TEST_F(DomPaintTest, PaintNodeOperator) {
    PageJob job(DOM_PAINT_RENDER, f());
    int32_t token = 0;
    // The operator is called without a page around it, so the test supplies the open save that a
    // page would have made.
    ASSERT_EQ(domGSave(job.ctx(), &token), 0);  // as inside a page
    // A wrapped object that is not a node is accepted and paints nothing, without an error. An
    // operand that is no such object is a typecheck, and an empty stack a stackunderflow.
    const struct {
        const char* name;
        shared_ptr<IRCObject> object;  // pushed when set
        const char* code;
        const char* error;
        const char* marks;
    } cases[] = {
        {"a path node", filled(solid(1, 0, 0)), "OrvoDOMPaintNode", "", "fill\n"},
        {"an object that is not a node", solid(1, 0, 0), "OrvoDOMPaintNode", "", ""},
        {"an integer", nullptr, "1 OrvoDOMPaintNode", "typecheck", ""},
        {"nothing", nullptr, "OrvoDOMPaintNode", "stackunderflow", ""},
    };
    for (const auto& c : cases) {
        // Without an object the code runs as it stands, which is how the integer and the empty
        // stack reach the operator.
        const std::string t = c.object ? job.runWith(c.object, c.code) : job.trace.run(c.code);
        EXPECT_EQ(job.error(), c.error) << c.name;
        EXPECT_EQ(linesWith(t, {"fill", "stroke"}), c.marks) << c.name;
        job.trace.job().clearStack();
    }
    // The token must still be good after the failed calls: an operator that ended in an error may
    // not have used up or dropped the save around it.
    EXPECT_EQ(domGRestore(job.ctx(), token), 0);
}

}  // namespace

namespace {

// A restore during the page asks every frame (reason 2): the painters' records stay.
TEST_F(DomPaintTest, RestoreDuringThePageLeavesTheRecordsIntact) {
    PageJob job(DOM_PAINT_RENDER, f());
    // Puts a save and a restore behind a name that is looked up while the page is painted, so that
    // the restore happens with the painters' records on the execution stack.
    job.trace.run("/domclearcachediccspaces { save restore } def");
    auto g = IDOMGroup::create(f(), {}, nullptr);
    g->appendChild(filled(solid(1, 0, 0)));
    auto p = page();
    p->appendChild(g);
    // The second fill comes after the group, so it appears only if the page's own record is still
    // usable when the group is done.
    p->appendChild(filled(solid(0, 1, 0)));
    const std::string t = job.paint(p);
    EXPECT_EQ(job.error(), "") << job.trace.job().messages;
    EXPECT_EQ(linesWith(t, {"fill"}), "fill\nfill\n");
}

}  // namespace

namespace {

// Every step's record gives its references back once, also when an error
// unwinds the page.
TEST_F(DomPaintTest, AFailingPageReleasesWhatItsStepsHeld) {
    // The count of live test paths is taken before the block. The job and the page end with the
    // block, so a path still alive afterwards is one that a step did not give back.
    const int64_t before = test::CTestPath::s_live;
    {
        PageJob job(DOM_PAINT_RENDER, f());
        auto inner = IDOMGroup::create(f(), {}, nullptr);
        // One path stands before the failing node and one after it, and a third after the group.
        // Those behind the failure are not reached, yet what the steps held of them has to be
        // released as well.
        inner->appendChild(test::makePath(RectTmpl<double>(0, 0, 5, 5)));
        inner->appendChild(failing(filled(solid(1, 0, 0))));  // fails
        inner->appendChild(test::makePath(RectTmpl<double>(0, 0, 5, 5)));
        // The opacity of 0.5 gives the canvas a device group, so the error has to unwind through
        // an open group and not just through lists of children.
        auto outer = canvas(0.5f);
        outer->appendChild(inner);
        outer->appendChild(test::makePath(RectTmpl<double>(0, 0, 5, 5)));
        auto p = page();
        p->appendChild(outer);
        job.paint(p);
        EXPECT_EQ(job.error(), "typecheck");
        job.trace.job().clearStack();
        domDropSaveTokens(job.ctx());
        // The error path must undo the knockout state too; a value left over would make a later
        // page paint nodes of opacity 0.
        EXPECT_EQ(job.state()->knockoutInEffect, 0);
    }
    EXPECT_EQ(test::CTestPath::s_live, before);
}

}  // namespace

namespace {

TEST_F(DomPaintTest, RenderingIntentOfNodesSentOnlyWhenItChanges) {
    PageJob job(DOM_PAINT_RENDER, f());
    auto p = page();
    // -1 means that the node has no intent of its own. Going through the list: nothing, a control,
    // a control again, a control, nothing, which makes the three counted below.
    const int32_t intents[] = {-1, 0, 0, 2, -1};
    for (const int32_t i : intents) {
        auto node = filled(solid(1, 0, 0));
        node->setRenderingIntent(i);
        p->appendChild(node);
    }
    job.paint(p);
    EXPECT_EQ(job.error(), "") << job.trace.job().messages;
    // Perceptual for each of the two nodes that ask for it (a node's restore
    // brings the intent back), then Saturation; nodes without an intent of
    // their own keep the relative colorimetric one, which is already set.
    size_t sent = 0;
    for (size_t at = job.controls.find("0x10604"); at != std::string::npos; at = job.controls.find("0x10604", at + 1))
        ++sent;
    EXPECT_EQ(sent, 3u) << job.controls;
    // A group's intent and compensation hold for its content.
    PageJob groups(DOM_PAINT_RENDER, f());
    auto g = IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, false);
    g->setRenderingIntent(2);
    g->setBlackPointCompensation(2);
    g->appendChild(filled(solid(1, 0, 0)));
    auto gp = page();
    gp->appendChild(g);
    groups.paint(gp);
    EXPECT_EQ(groups.error(), "");
    // The group's OFF; the path inside starts from the defaults (its own
    // fields and brush decide); the path's and the group's restores.
    EXPECT_EQ(linesWith(groups.controls, {"0x10604"}), "0x10604\n0x10604\n0x10604\n0x10604\n");
    // The group set its own compensation for its content. After the page the state must be back at
    // the default, or the next page would inherit the group's choice.
    EXPECT_EQ(groups.state()->blackPointCompensation, SN_Default);
    int name = 0;
    // A plain group carries no intent to ask for, and the answer is an error code rather than some
    // default name. The path node after it has the intent 3 and yields the name for it.
    EXPECT_EQ(domGetNodeRenderingIntent(job.ctx(), IDOMGroup::create(f(), {}, nullptr).get(), &name), E_undefined);
    auto node = filled(solid(1, 0, 0));
    node->setRenderingIntent(3);
    EXPECT_EQ(domGetNodeRenderingIntent(job.ctx(), node.get(), &name), 0);
    EXPECT_EQ(name, SN_AbsoluteColorimetric);
}

}  // namespace
