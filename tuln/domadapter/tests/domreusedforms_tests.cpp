// Node lists made into forms for the PDF output: big sibling lists split
// into forms of at most 2047 complex nodes, and resourced paths sharing one
// form per look.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domclassids.h"
#include "domderivedimages.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "pvalue.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// One factory, made anew for each test, supplies the nodes, and the same factory goes to the
// PageJob that splits or paints them. The helpers fix everything a test does not vary, so a path
// differs from another only by its fill and matrix, and a canvas only by its opacity and mask.
class DomReusedFormTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMBrush> rgb(float r, float g, float b) const {
        const float v[3] = {r, g, b};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
    }
    shared_ptr<IDOMPathGeometry> rect(double w = 10, double h = 10) const {
        return IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, w, h), true, {});
    }
    // The geometry is the same 10 by 10 rectangle each time, opaque and in normal blend mode. A
    // null fill is allowed and leaves the path to be painted by a stroke set later.
    shared_ptr<IDOMPathNode> path(const shared_ptr<IDOMBrush>& fill, const CTransformMatrix<double>& m = {}) const {
        return IDOMPathNode::createFilled(f(), rect(), fill, m, nullptr, 1, kDOMBlendModeNormal, 0);
    }
    // An empty group already counts as one complex node, which makes it the cheapest unit for
    // filling a list up to the limit.
    shared_ptr<IDOMNode> group() const { return IDOMGroup::create(f(), {}, nullptr); }
    // With opacity 1 and no mask the canvas is plain and its children are counted through it. A
    // lower opacity or a mask turns the canvas itself into a single complex node.
    shared_ptr<IDOMCanvas> canvas(float opacity, const shared_ptr<IDOMBrush>& mask = nullptr) const {
        IDOMCanvas::Data d;
        d.opacity = opacity;
        d.opacityMask = mask;
        return createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, &d);
    }
    // A 2 by 2 gray image of four 8-bit samples, stretched over a 10 by 10 box. The pixel values
    // do not matter: an image brush as fill or stroke is enough to make a path complex.
    shared_ptr<IDOMBrush> image() const {
        const uint8_t px[4] = {10, 20, 30, 40};
        auto img = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceGray::create(f()), 2, 2, 2, 8, px, 4, 0,
                                            eDITNone);
        return IDOMImageBrush::create(f(), img, {0, 0, 2, 2}, {0, 0, 10, 10}, {}, 1, eDOMTileNone, {}, nullptr,
                                      nullptr);
    }
    // A plain group (not complex) holding the nodes.
    shared_ptr<IDOMNode> holder(const std::vector<shared_ptr<IDOMNode>>& nodes) const {
        auto c = canvas(1);
        for (const auto& n : nodes) c->appendChild(n);
        return c;
    }
    // Gives the children in sibling order as bare pointers, so that two lists can be compared by
    // identity. The pointers own nothing and are good only while a parent or a form still holds
    // the nodes.
    static std::vector<IDOMNode*> children(const shared_ptr<IDOMNode>& parent) {
        std::vector<IDOMNode*> out;
        for (shared_ptr<IDOMNode> c = parent->getFirstChild(); c; c = c->getNextSibling()) out.push_back(c.get());
        return out;
    }
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

// Puts each kind of node alone before the predicate and the counter, then checks how the counter
// goes down into nested nodes.
TEST_F(DomReusedFormTest, ComplexNodesByKind) {
    auto image = this->image();
    auto mask = rgb(0, 0, 0);
    auto opaqueCanvas = canvas(1);
    auto halfCanvas = canvas(0.5f);
    auto maskedCanvas = canvas(1, mask);
    auto imagePath = path(image);
    auto strokedWithImage = path(rgb(1, 0, 0));
    strokedWithImage->setStroke(image);
    auto maskedPath = path(rgb(1, 0, 0));
    maskedPath->setOpacityMask(mask);
    // An empty form will do, since an instance is complex whatever its form holds.
    auto form = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 1, 1), nullptr);
    const struct {
        const char* name;
        shared_ptr<IDOMNode> node;
        bool complex;
    } cases[] = {
        {"group", group(), true},
        {"transparency group", IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, kDOMBlendModeNormal,
                                                             nullptr, false, false),
         true},
        {"form instance", IDOMFormInstance::create(f(), form, {}), true},
        {"opaque canvas", opaqueCanvas, false},
        {"canvas of opacity 0.5", halfCanvas, true},
        {"canvas with a mask", maskedCanvas, true},
        {"solid path", path(rgb(1, 0, 0)), false},
        {"image fill", imagePath, true},
        {"image stroke", strokedWithImage, true},
        {"path with a mask", maskedPath, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domIsComplexNode(c.node.get()), c.complex);
        // For a node without children the two functions must agree: the count is 1 just where the
        // predicate is true.
        EXPECT_EQ(domCountComplexNodes(c.node), c.complex ? 1u : 0u);
    }
    // A complex node's subtree is not entered; a plain one's is summed.
    auto outer = holder({group(), holder({group(), group(), path(rgb(0, 0, 1))})});
    // The outer group gives 1, the inner plain canvas gives 2 for its groups and 0 for its solid
    // path, so the sum is 3.
    EXPECT_EQ(domCountComplexNodes(outer), 3u);
    auto g = group();
    g->appendChild(group());
    // The outer group counts as 1 and hides the group inside it; entering it would give 2.
    EXPECT_EQ(domCountComplexNodes(g), 1u);
}

// Tries both sides of the limit, with the siblings either moved into the forms or copied into
// them, and checks that the forms put end to end give back the whole list in its order.
TEST_F(DomReusedFormTest, ListsPastTheLimitAreSplitIntoForms) {
    PageJob j(DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, f());
    // 2047 siblings still fit and stay as they are. One more makes two forms of 2047 and 1, and
    // 4095 makes 2047, 2047 and 1, so the last form takes the rest however small it is.
    const struct {
        int siblings;
        bool detach;
        bool split;
    } cases[] = {{2047, true, false}, {2048, true, true}, {2048, false, true}, {4095, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.siblings) + (c.detach ? " detached" : " copied"));
        auto parent = canvas(1);
        for (int i = 0; i < c.siblings; ++i) parent->appendChild(group());
        // Taken before the call, because a detaching split empties the parent and the old order
        // could not be read afterwards.
        const std::vector<IDOMNode*> before = children(parent);
        shared_ptr<IDOMNode> first = parent->getFirstChild();
        // The node pointer is both input and output: after a split it names the new group, and
        // without one it still names the old first sibling.
        ASSERT_EQ(domSplitBigNodeList(j.ctx(), first, c.detach), c.split);
        if (!c.split) {
            EXPECT_EQ(first.get(), before[0]);
            EXPECT_EQ(children(parent), before);
            continue;
        }
        // One new group without a parent, of form instances of "BigForm" forms.
        ASSERT_TRUE(first);
        EXPECT_EQ(first->getNodeType(), eDOMGroupNode);
        // With no parent to hold it, the new group lives through this pointer, and so do its form
        // instances.
        EXPECT_FALSE(first->getParent());
        std::vector<size_t> sizes;
        size_t at = 0;
        bool sameNodes = true, copies = true;
        for (IDOMNode* n : children(first)) {
            ASSERT_EQ(n->getNodeType(), eDOMFormInstanceNode);
            auto* instance = dynamic_cast<IDOMFormInstance*>(n);
            ASSERT_TRUE(instance);
            // An identity matrix leaves the content where it was, so the split does not move
            // anything on the page.
            EXPECT_TRUE(instance->getTransform().isIdentity());
            shared_ptr<IDOMForm> form = instance->getForm();
            PValue big;
            EXPECT_TRUE(form->getProperty("BigForm", big) && big.getTag() == PValue::kBool && big.getBool());
            EXPECT_TRUE(form->isCompleted());
            const std::vector<IDOMNode*> held = children(form);
            sizes.push_back(held.size());
            for (IDOMNode* h : held) {
                // The index runs on from one form to the next. In the second form of the 2048 case
                // it starts at 2047, so a node out of order shows up as a mismatch.
                sameNodes = sameNodes && h == before[at];
                copies = copies && h != before[at] && h->getNodeType() == eDOMGroupNode;
                ++at;
            }
        }
        // The total proves that no sibling was lost or held twice; the sizes below prove where the
        // cuts fall.
        EXPECT_EQ(at, before.size());
        const std::vector<size_t> expected =
            c.siblings == 2048 ? std::vector<size_t>{2047, 1} : std::vector<size_t>{2047, 2047, 1};
        EXPECT_EQ(sizes, expected);
        if (c.detach) {
            // The siblings moved into the forms.
            EXPECT_TRUE(sameNodes);
            EXPECT_FALSE(parent->hasChildren());
        } else {
            EXPECT_TRUE(copies);
            // Copying must leave the source list whole, with the same nodes in the same order, as
            // it may be painted again.
            EXPECT_EQ(children(parent), before);
        }
    }
}

// A sibling that is over the limit by itself must not cause its parent's list to be split, because
// its own children are split later at their own level.
TEST_F(DomReusedFormTest, SiblingsHoldingMoreThan2048AreLeftOutOfTheSum) {
    PageJob j(DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, f());
    // A plain canvas holding 5000 complex nodes, beside 100 complex siblings.
    std::vector<shared_ptr<IDOMNode>> many;
    for (int i = 0; i < 5000; ++i) many.push_back(group());
    auto parent = canvas(1);
    auto big = holder(many);
    parent->appendChild(big);
    for (int i = 0; i < 100; ++i) parent->appendChild(group());
    // The second argument caps the count: with 5000 groups below, the counter answers 2049, one
    // past the cap, which is enough to tell that the limit is exceeded.
    EXPECT_EQ(domCountComplexNodes(big, 2048), 2049u);
    shared_ptr<IDOMNode> first = parent->getFirstChild();
    // The canvas adds nothing to the sum, which leaves the 100 groups, far below the limit. The
    // call declines and the first node stays the canvas.
    EXPECT_FALSE(domSplitBigNodeList(j.ctx(), first, true));
    EXPECT_EQ(first.get(), big.get());
    // Its own list is split when it is painted.
    shared_ptr<IDOMNode> inner = big->getFirstChild();
    EXPECT_TRUE(domSplitBigNodeList(j.ctx(), inner, true));
    // 5000 is 2047 + 2047 + 906, hence three form instances under the new group.
    EXPECT_EQ(children(inner).size(), 3u);
    // Plain paths count nothing, however many there are.
    auto paths = canvas(1);
    // 3000 siblings are more than the limit, but solid paths are not complex, so the length of the
    // list alone does not lead to a split.
    for (int i = 0; i < 3000; ++i) paths->appendChild(path(rgb(0, 1, 0)));
    shared_ptr<IDOMNode> firstPath = paths->getFirstChild();
    EXPECT_FALSE(domSplitBigNodeList(j.ctx(), firstPath, true));
}

// Runs the split through a whole page paint and reads the result from the recorded controls and
// the painted marks.
TEST_F(DomReusedFormTest, PdfAOutputPaintsTheSplitListAsForms) {
    PageJob j(DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, f());
    // Asked for before painting, so that the controls of both forms are in the record.
    j.captureForms();
    auto page = IDOMFixedPage::create(f(), 96, 96);
    page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
    page->setProperty("MediaBoxOriginY", PValue(0.0));
    // Each group is one complex node with one path, so the list is one over the limit and the
    // number of fills equals the number of groups.
    for (int i = 0; i < 2048; ++i) {
        auto g = IDOMGroup::create(f(), {}, nullptr);
        g->appendChild(path(rgb(0, 0, 1)));
        page->appendChild(g);
    }
    const std::string t = j.paint(page);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    // Two forms, each captured and placed once, holding all the paths.
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x1000f", "0x20016"}),
              "0x10001\n0x1000f\n0x20016\n0x10001\n0x1000f\n0x20016\n");
    const std::string fills = linesWith(t, {"fill"});
    // A group dropped or painted twice by the split would change this count.
    EXPECT_EQ(std::count(fills.begin(), fills.end(), '\n'), 2048);
    // The page frame paints its children detached: they moved into the forms.
    EXPECT_EQ(children(page).size(), 0u);
}

// Nesting far deeper than the interpreter allows must end in an ordinary PostScript error, with
// the process still running and the job fit to be cleared.
TEST_F(DomReusedFormTest, DeeplyNestedPlainCanvasesEndWithAnInterpreterError) {
    // Every nested list is offered for splitting and counted without native
    // recursion; the nesting ends on the execution stack.
    PageJob j(DOM_PAINT_PDFOUT | DOM_PAINT_PDFA, f());
    auto page = IDOMFixedPage::create(f(), 96, 96);
    page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
    page->setProperty("MediaBoxOriginY", PValue(0.0));
    shared_ptr<IDOMNode> inner = path(rgb(1, 0, 0));
    // Builds the chain from the inside out: each new canvas takes the chain so far as its only
    // child, so the path ends up under 100000 canvases.
    for (int i = 0; i < 100000; ++i) {
        auto c = canvas(1);
        c->appendChild(inner);
        inner = c;
    }
    page->appendChild(inner);
    // Every canvas is plain, so the counter has to go all the way down to the solid path before it
    // can answer 0.
    EXPECT_EQ(domCountComplexNodes(inner), 0u);
    // Gives up the test's own hold on the outermost canvas, which from here on belongs to the
    // page.
    inner = nullptr;
    j.paint(page);
    EXPECT_EQ(j.error(), "execstackoverflow");
    // The failed paint stops halfway, so operands and save tokens it left behind are dropped
    // before the job goes out of scope.
    j.trace.job().clearStack();
    domDropSaveTokens(j.ctx());
    // The DOM's own release of the chain is not this test's: unlink it level by level.
    for (shared_ptr<IDOMNode> n = page->getFirstChild(); n;) {
        shared_ptr<IDOMNode> child = n->getFirstChild();
        if (child) n->extractChild(child);
        n = child;
    }
}

// Without the PDF/A flag a list past the limit is painted directly. The output for one group
// serves as the measure for the output of 2048.
TEST_F(DomReusedFormTest, OnlyPdfAOutputSplitsThePageList) {
    // 2048 groups of one path on the page: other roads paint them as they
    // are, with no form captured and no form's clip.
    for (const uint32_t road : {uint32_t(DOM_PAINT_RENDER), uint32_t(DOM_PAINT_PDFOUT), uint32_t(DOM_PAINT_PSOUT)}) {
        SCOPED_TRACE(road);
        // Each call has a job of its own, so the clips and controls of one page do not mix with
        // those of the other. The clips are returned and the controls come back through the
        // pointer.
        auto paint = [&](int groups, std::string* controls) {
            PageJob j(road, f());
            j.captureForms();
            auto page = IDOMFixedPage::create(f(), 96, 96);
            page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
            page->setProperty("MediaBoxOriginY", PValue(0.0));
            for (int i = 0; i < groups; ++i) {
                auto g = IDOMGroup::create(f(), {}, nullptr);
                g->appendChild(path(rgb(0, 0, 1)));
                page->appendChild(g);
            }
            const std::string clips = linesWith(j.paint(page), {"clip"});
            EXPECT_EQ(j.error(), "");
            *controls = j.controls;
            return clips;
        };
        std::string one, many;
        const std::string clipsOfOne = paint(1, &one);
        // A form would bring its own clip, so equal clip lines for 1 and 2048 groups show that the
        // longer list went through no form.
        EXPECT_EQ(paint(2048, &many), clipsOfOne);
        EXPECT_EQ(linesWith(many, {"0x10001", "0x20016"}), "");
    }
}

// A segment that cannot be hashed, for a clip whose look has no key.
class CUnhashableSegment : public test::CTestObject<IDOMPathSegment> {
public:
    bool isStroked() const override { return true; }
    void setStroked(bool) override {}
    // Gives the segment a real extent of 5 by 5, unlike the geometry without figures in the empty
    // bounds test, so what stands in the way of a form is the missing key.
    RectTmpl<double>& getBounds(RectTmpl<double>& out, const PointTmpl<double>&) const override {
        out = RectTmpl<double>(0, 0, 5, 5);
        return out;
    }
    const PointTmpl<double>& getEndPoint() const override { return m_end; }
    bool isImmutable() const override { return true; }
    void makeImmutable() override {}
    // Kept as a member because getEndPoint returns a reference; it is the far corner of the box
    // above.
    PointTmpl<double> m_end{5, 5};
};

// Adds paths marked for sharing. The mark is a boolean property, and the tests call the painter
// both directly and through a page.
class DomResourcedGeometryTest : public DomReusedFormTest {
protected:
    // The mark must be the boolean true: an integer 1 under the same name is not accepted.
    shared_ptr<IDOMPathNode> resourced(const shared_ptr<IDOMBrush>& fill, const CTransformMatrix<double>& m = {}) {
        auto node = path(fill, m);
        node->setProperty("ResourcedGeometry", PValue(true));
        return node;
    }
};

// The key covers the look and not the matrix, so a red path moved by 10 and a red path doubled in
// size get one form, while a blue one gets its own.
TEST_F(DomResourcedGeometryTest, PathsOfOneLookShareAFormWhateverTheirPlacement) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    auto a = resourced(rgb(1, 0, 0), {1, 0, 0, 1, 10, 10});
    auto b = resourced(rgb(1, 0, 0), {2, 0, 0, 2, 50, 0});
    auto c = resourced(rgb(0, 0, 1), {1, 0, 0, 1, 10, 10});
    // The form instance takes over each path: the path painter does not paint it.
    EXPECT_NE(domPaintResourcedGeometry(j.ctx(), a), 0);
    EXPECT_EQ(domResourcedFormCount(j.ctx()), 1u);
    EXPECT_NE(domPaintResourcedGeometry(j.ctx(), b), 0);
    // The second red path finds the first one's form, so the count stays at 1 although its matrix
    // differs.
    EXPECT_EQ(domResourcedFormCount(j.ctx()), 1u);
    EXPECT_NE(domPaintResourcedGeometry(j.ctx(), c), 0);
    EXPECT_EQ(domResourcedFormCount(j.ctx()), 2u);
    // Each form holds an unplaced copy of the path that is painted as a path.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        shared_ptr<IDOMForm> form = domResourcedForm(j.ctx(), i);
        ASSERT_TRUE(form);
        EXPECT_TRUE(form->getTransform().isIdentity());
        auto held = objectCast<IDOMPathNode>(form->getFirstChild());
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->getNextSibling());
        EXPECT_NE(held.get(), a.get());
        EXPECT_NE(held.get(), c.get());
        // The placement belongs to the form instance. A matrix left on the copy would be applied a
        // second time for each path.
        EXPECT_TRUE(held->getTransform().isIdentity());
        PValue v;
        EXPECT_TRUE(held->getProperty("ResourcedGeometry", v) && v.getTag() == PValue::kBool && !v.getBool());
        // The copy carries the mark set to false, so it is declined here. Were it still marked,
        // painting the form's content would ask for a form again.
        EXPECT_EQ(domPaintResourcedGeometry(j.ctx(), held), 0);
        const RectTmpl<double> box = form->getBounds(false, false);
        // The box is that of the unplaced 10 by 10 rectangle, without the offset or scale of the
        // path that made the form.
        EXPECT_EQ(box.width, 10);
        EXPECT_EQ(box.height, 10);
    }
    // The marked paths themselves are left as they were.
    EXPECT_EQ(a->getTransform()[4], 10);
}

// A path whose look cannot be put into a key must be declined without leaving a form behind, or a
// later path could be given the wrong one.
TEST_F(DomResourcedGeometryTest, PathsWithoutAKeyArePaintedAsPaths) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    IDOMLinearGradientBrush::Data gd;
    auto gradient = createInstance<IDOMLinearGradientBrush>(f());
    ASSERT_TRUE(gradient && gradient->init(gd));
    auto withGradient = resourced(gradient);
    auto unhashableClip = resourced(rgb(1, 0, 0));
    DOMSegmentVector segments;
    // One figure with this segment serves twice, as a clip and as the geometry itself, since
    // either one is enough to spoil the key.
    segments.push_back(makeObject<CUnhashableSegment>());
    DOMFigureVector figures;
    figures.push_back(IDOMPathFigure::create(f(), PointTmpl<double>(0, 0), true, true, segments));
    unhashableClip->setClip(IDOMPathGeometry::create(f(), figures, {}, eDOMFillNonZero));
    // A path with a stroke and no fill, with dash values 1, 2, 3 and so on. 32 of them are still
    // accepted and 33 are not.
    auto dashed = [&](int count) {
        auto node = resourced(nullptr);
        node->setStroke(rgb(0, 0, 0));
        for (int i = 0; i < count; ++i) node->appendDashValue(1 + i);
        return node;
    };
    auto unhashableGeometry = resourced(rgb(1, 0, 0));
    unhashableGeometry->setGeometry(IDOMPathGeometry::create(f(), figures, {}, eDOMFillNonZero));
    auto unmarked = path(rgb(1, 0, 0));
    auto markedAsInteger = path(rgb(1, 0, 0));
    markedAsInteger->setProperty("ResourcedGeometry", PValue(int32_t(1)));
    const struct {
        const char* name;
        shared_ptr<IDOMPathNode> node;
        int result;  // 0 declined, 1 taken
    } cases[] = {
        {"gradient fill", withGradient, 0},
        {"clip that cannot be hashed", unhashableClip, 0},
        {"geometry that cannot be hashed", unhashableGeometry, 0},
        {"33 dashes", dashed(33), 0},
        {"32 dashes", dashed(32), 1},
        {"no property", unmarked, 0},
        {"an integer property", markedAsInteger, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One job serves all the cases and its forms add up, so each case is measured by the
        // growth of the count.
        const size_t before = domResourcedFormCount(j.ctx());
        const int r = domPaintResourcedGeometry(j.ctx(), c.node);
        EXPECT_EQ(r != 0, c.result != 0) << r;
        EXPECT_EQ(domResourcedFormCount(j.ctx()), before + (c.result ? 1 : 0));
    }
}

// Two stroked paths start out equal and one property of the second is changed. Both must be taken,
// each with its own form.
TEST_F(DomResourcedGeometryTest, WhatChangesTheFormsContentChangesTheKey) {
    // The form holds the first path's copy: a later path that would paint
    // differently must not be given it.
    const struct {
        const char* name;
        std::function<void(IDOMPathNode&)> change;
    } cases[] = {
        {"end cap", [](IDOMPathNode& n) { n.setStrokeEndLineCap(eDOMLineCapRound); }},
        {"dash cap", [](IDOMPathNode& n) { n.setStrokeDashCap(eDOMLineCapSquare); }},
        {"blend mode", [](IDOMPathNode& n) { n.setBlendMode(kDOMBlendModeNormal + 1); }},
        {"thickness", [](IDOMPathNode& n) { n.setStrokeThickness(3); }},
        {"opacity", [](IDOMPathNode& n) { n.setOpacity(0.5f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new job starts with no forms, so the count below belongs to this pair alone.
        PageJob j(DOM_PAINT_PDFOUT, f());
        auto a = resourced(nullptr), b = resourced(nullptr);
        // The stroke and the dash give the caps and the thickness something to act on, so that
        // each change would really show.
        a->setStroke(rgb(0, 0, 0));
        b->setStroke(rgb(0, 0, 0));
        a->appendDashValue(2);
        b->appendDashValue(2);
        c.change(*b);
        EXPECT_NE(domPaintResourcedGeometry(j.ctx(), a), 0);
        EXPECT_NE(domPaintResourcedGeometry(j.ctx(), b), 0);
        // A property left out of the key would give a count of 1, and the second path would be
        // painted with the first one's look.
        EXPECT_EQ(domResourcedFormCount(j.ctx()), 2u);
    }
}

// Two marked paths of one look and an unmarked path of the same red go through a page, to tell
// sharing by mark from sharing by colour.
TEST_F(DomResourcedGeometryTest, ThePdfOutputCapturesOneFormAndPlacesItForEachPath) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    j.captureForms();
    auto page = IDOMFixedPage::create(f(), 96, 96);
    page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
    page->setProperty("MediaBoxOriginY", PValue(0.0));
    page->appendChild(resourced(rgb(1, 0, 0), {1, 0, 0, 1, 5, 5}));
    page->appendChild(resourced(rgb(1, 0, 0), {1, 0, 0, 1, 40, 5}));
    page->appendChild(path(rgb(1, 0, 0)));
    const std::string t = j.paint(page);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    // The first two controls come once, for the single capture, and the last one twice, once for
    // each marked path.
    EXPECT_EQ(linesWith(j.controls, {"0x10001", "0x1000f", "0x20016"}), "0x10001\n0x1000f\n0x20016\n0x20016\n");
    // Two fills: the form's content once, and the unmarked path.
    const std::string fills = linesWith(t, {"fill"});
    EXPECT_EQ(std::count(fills.begin(), fills.end(), '\n'), 2) << fills;
}

// A geometry without figures has no box to build a form from, so the call answers before any form
// is stored.
TEST_F(DomResourcedGeometryTest, EmptyBoundsPaintNothingAndMakeNoForm) {
    PageJob j(DOM_PAINT_PDFOUT, f());
    auto node = resourced(rgb(1, 0, 0));
    node->setGeometry(IDOMPathGeometry::create(f(), {}, {}, eDOMFillNonZero));
    EXPECT_EQ(domPaintResourcedGeometry(j.ctx(), node), VM_NOTHANDLED);
    EXPECT_EQ(domResourcedFormCount(j.ctx()), 0u);
}

// Asks the painter directly first and then paints a page, so that a path declined by the first is
// also seen to arrive as a fill.
TEST_F(DomResourcedGeometryTest, OnlyThePdfOutputTakesResourcedPaths) {
    // The other roads paint the marked path as a path.
    for (const uint32_t road : {uint32_t(DOM_PAINT_RENDER), uint32_t(DOM_PAINT_PSOUT)}) {
        SCOPED_TRACE(road);
        PageJob j(road, f());
        EXPECT_EQ(domPaintResourcedGeometry(j.ctx(), resourced(rgb(1, 0, 0))), 0);
        auto page = IDOMFixedPage::create(f(), 96, 96);
        page->appendChild(resourced(rgb(1, 0, 0), {1, 0, 0, 1, 5, 5}));
        const std::string marks = linesWith(j.paint(page), {"fill"});
        EXPECT_EQ(j.error(), "");
        EXPECT_NE(marks, "");
        // Checked after the page paint as well, because the page must not have made a form on its
        // way to the fill.
        EXPECT_EQ(domResourcedFormCount(j.ctx()), 0u);
    }
}

}  // namespace
