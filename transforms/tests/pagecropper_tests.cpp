// The page cropper: which box is taken, what the page becomes, the clip
// switch, a box outside the page, and nodes that are not pages.
#include "pagecropper.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The place string that both the out-of-page box errors and the refused selector must carry.
constexpr const char* kPlace = "transforms\\pagecropper";
// Stands for a box that was not set. The cropper is expected to leave cleared boxes empty too, so
// the same state marks both.
const RectTmpl<double> kUnset = RectTmpl<double>::emptyRect();

// Members follow the selector order, 0 crop to 3 bleed, so a case can list leading boxes and leave
// the rest unset. The art box is stored as the page's content box.
struct CBoxes {
    RectTmpl<double> crop = kUnset, art = kUnset, trim = kUnset, bleed = kUnset;
};

// Each child is a separate path object, so comparing the child list before and after a crop shows
// both identity and order.
shared_ptr<IDOMFixedPage> pageWith(double w, double h, const CBoxes& b, int children = 2) {
    shared_ptr<IDOMFixedPage> p = page({}, w, h);
    for (int i = 0; i < children; ++i) p->appendChild(path(nullBrush()));
    p->setCropBox(b.crop);
    p->setContentBox(b.art);
    p->setTrimBox(b.trim);
    p->setBleedBox(b.bleed);
    return p;
}

// Holds after every successful crop, including those where the page keeps its size.
void expectBoxesCleared(const IDOMFixedPage& p) {
    EXPECT_TRUE(p.getCropBox().isEmpty());
    EXPECT_TRUE(p.getContentBox().isEmpty());
    EXPECT_TRUE(p.getTrimBox().isEmpty());
    EXPECT_TRUE(p.getBleedBox().isEmpty());
}

TEST(PageCropper, CropsToTheChosenBox) {
    struct Case {
        const char* name;
        int32_t selector;
        int32_t clip;
        // Rectangles are x, y, width, height, not two corners.
        CBoxes boxes;
        // The page after: its size, and the group's translation and clip (none when whole).
        double w, h;
        // False when the box covers the whole page: the children then stay directly under the
        // page, with no group between.
        bool grouped;
        // The box after it was cut to the page. It is not read when grouped is false.
        RectTmpl<double> r;
    };
    // Worked example for the cut: {700, 900, 300, 300} would reach 1000 by 1200 on an 800 by 1000
    // page, so 100 by 100 remains. The larger box starts at -10 and ends at 810 by 1010, so
    // cutting it gives the full page and no group.
    const std::vector<Case> cases = {
        {"crop box", 0, 1, {{100, 50, 200, 300}}, 200, 300, true, {100, 50, 200, 300}},
        {"art box", 1, 1, {{0, 0, 800, 1000}, {10, 20, 30, 40}}, 30, 40, true, {10, 20, 30, 40}},
        {"trim box", 2, 1, {kUnset, kUnset, {5, 5, 50, 50}}, 50, 50, true, {5, 5, 50, 50}},
        {"bleed box", 3, 1, {kUnset, kUnset, kUnset, {1, 2, 3, 4}}, 3, 4, true, {1, 2, 3, 4}},
        {"unset box: the crop box", 2, 1, {{100, 50, 200, 300}}, 200, 300, true, {100, 50, 200, 300}},
        {"nothing set: the page", 1, 1, {}, 800, 1000, false, {}},
        {"larger than the page", 0, 1, {{-10, -10, 820, 1020}}, 800, 1000, false, {}},
        {"cut to the page", 0, 1, {{700, 900, 300, 300}}, 100, 100, true, {700, 900, 100, 100}},
        {"no clip", 0, 0, {{100, 50, 200, 300}}, 200, 300, true, {100, 50, 200, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IPageCropperTransform> cropper = IPageCropperTransform::create(root(), nullptr);
        cropper->setCropBoxType(c.selector);
        cropper->setClipToBox(c.clip);
        shared_ptr<IDOMFixedPage> p = pageWith(800, 1000, c.boxes);
        // Taken before the walk, since cropping moves these nodes from the page into the group.
        const std::vector<shared_ptr<IDOMNode>> content = kids(p);
        CWalked w = walk(*cropper, p);
        // Reported as changed even where nothing was set and the page keeps its size and children.
        EXPECT_TRUE(w.changed);
        EXPECT_EQ(w.result.get(), static_cast<IDOMNode*>(p.get()));
        expectBoxesCleared(*p);
        EXPECT_EQ(p->getWidth(), c.w);
        EXPECT_EQ(p->getHeight(), c.h);
        if (!c.grouped) {
            EXPECT_EQ(kids(p), content);
            continue;
        }
        ASSERT_EQ(kids(p).size(), 1u);
        shared_ptr<IDOMGroup> g = objectCast<IDOMGroup>(p->getFirstChild());
        ASSERT_TRUE(g);
        // The negated origin brings the box's corner to 0, 0: for a crop box at 100, 50 the
        // content moves by -100, -50.
        EXPECT_EQ(g->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -c.r.x, -c.r.y));
        EXPECT_EQ(kids(g), content);
        if (c.clip) {
            ASSERT_TRUE(g->getClip());
            RectTmpl<double> bounds;
            g->getClip()->getBounds(bounds, false);
            // The clip is compared with the unshifted box: it lies in the coordinates the content
            // had before the group's translation.
            EXPECT_EQ(bounds, c.r);
        } else {
            EXPECT_FALSE(g->getClip());
        }
    }
}

TEST(PageCropper, AnEmptyPageGetsAnEmptyGroup) {
    shared_ptr<IDOMFixedPage> p = pageWith(100, 100, {{10, 10, 50, 50}}, 0);
    walk(*IPageCropperTransform::create(root(), nullptr), p);
    ASSERT_EQ(kids(p).size(), 1u);
    EXPECT_EQ(p->getFirstChild()->getNodeType(), eDOMGroupNode);
    EXPECT_FALSE(p->getFirstChild()->hasChildren());
}

// The failure must come before any edit: boxes, size and children are all compared with their
// state before the call.
TEST(PageCropper, ABoxOutsideThePageLeavesItAsItWas) {
    struct Case {
        RectTmpl<double> crop;
        const char* text;
    };
    // On the 800 by 1000 page a box starting at x 900 leaves a width of 800 - 900 = -100, and one
    // starting at y 1200 leaves a height of -200.
    for (const Case& c : {Case{{900, 0, 100, 100}, "Width cannot be negative"},
                          Case{{0, 1200, 100, 100}, "Height cannot be negative"}}) {
        SCOPED_TRACE(c.text);
        const CBoxes boxes{c.crop, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};
        shared_ptr<IDOMFixedPage> p = pageWith(800, 1000, boxes);
        const std::vector<shared_ptr<IDOMNode>> content = kids(p);
        const CCaught e = caught([&] { walk(*IPageCropperTransform::create(root(), nullptr), p); });
        EXPECT_EQ(e.code, 16);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.place, kPlace);
        EXPECT_EQ(p->getCropBox(), boxes.crop);
        EXPECT_EQ(p->getContentBox(), boxes.art);
        EXPECT_EQ(p->getTrimBox(), boxes.trim);
        EXPECT_EQ(p->getBleedBox(), boxes.bleed);
        EXPECT_EQ(p->getWidth(), 800);
        EXPECT_EQ(kids(p), content);
    }
}

TEST(PageCropper, OtherNodesAndOperations) {
    shared_ptr<IPageCropperTransform> cropper = IPageCropperTransform::create(root(), nullptr);
    // Not a page: unchanged.
    for (const shared_ptr<IDOMNode>& n :
         {shared_ptr<IDOMNode>(path(nullBrush())), shared_ptr<IDOMNode>(glyphs(nullptr, type3Font({})))}) {
        CWalked w = walk(*cropper, n);
        EXPECT_EQ(w.result.get(), n.get());
        EXPECT_FALSE(w.changed);
    }
    // A bad selector is refused and the old one stays (the trim box here).
    cropper->setCropBoxType(2);
    // Selectors run from 0 to 3, so 4 is the first value out of range.
    const CCaught bad = caught([&] { cropper->setCropBoxType(4); });
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.place, kPlace);
    // The crop box is 100 wide and the trim box 40, so the width of 40 below proves that selector
    // 2 survived the refused call.
    shared_ptr<IDOMFixedPage> p = pageWith(800, 1000, {{100, 100, 100, 100}, kUnset, {0, 0, 40, 40}});
    walk(*cropper, p);
    EXPECT_EQ(p->getWidth(), 40);
    cropper->flushCaches();
    // The pass-through operations give their argument back.
    shared_ptr<IDOMBrush> b = nullBrush(), outBrush;
    cropper->transformBrush(outBrush, b, 2, CTransformState());
    EXPECT_EQ(outBrush.get(), b.get());
    // Errors: no node, no page, no SDK object, an abort.
    shared_ptr<IDOMNode> out;
    bool changed = false;
    EXPECT_EQ(caught([&] { cropper->transform(out, nullptr, &changed, true, {}); }).code, 16);
    EXPECT_EQ(caught([&] { cropper->transformPage(nullptr, true, true); }).code, 16);
    EXPECT_EQ(caught([&] { IPageCropperTransform::create(nullptr, nullptr); }).code, 2);
    shared_ptr<IPageCropperTransform> stopped = IPageCropperTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { walk(*stopped, page()); }).code, 15);
    // The abort is honoured in the brush operation too, although it otherwise just hands its
    // argument back.
    EXPECT_EQ(caught([&] { stopped->transformBrush(outBrush, b, 2, {}); }).code, 15);
}

// The page's content is cropped in place: the page is marked edited, yet still holds the same
// content object, and the set and release counters stay at zero.
TEST(PageCropper, TransformPageCropsThePagesOwnContent) {
    shared_ptr<IDOMFixedPage> p = pageWith(800, 1000, {{100, 50, 200, 300}});
    shared_ptr<CTestPage> pg = makeObject<CTestPage>(p, false);
    IPageCropperTransform::create(root(), nullptr)->transformPage(pg, true, false);
    EXPECT_TRUE(pg->isEdited());
    EXPECT_EQ(pg->m_content.get(), p.get());
    EXPECT_EQ(p->getWidth(), 200);
    EXPECT_EQ(pg->sets, 0);
    EXPECT_EQ(pg->releases, 0);
}

// Annotations move with the content by the crop rectangle of the uncropped
// page, keeping their size; without the switch they stay.
TEST(PageCropper, TransformPageMovesTheAnnotationsWithTheContent) {
    for (const bool annotations : {true, false}) {
        SCOPED_TRACE(annotations);
        shared_ptr<IDOMFixedPage> p = pageWith(800, 1000, {{100, 50, 200, 300}});
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(p, false);
        shared_ptr<IAnnotation> a = squareAnnotation(30);
        // A copy taken before the call, because the annotation object itself is moved.
        const RectTmpl<double> before = a->getRect();
        pg->annotations.push_back(a);
        IPageCropperTransform::create(root(), nullptr)->transformPage(pg, true, annotations);
        EXPECT_EQ(p->getWidth(), 200);
        const RectTmpl<double> after = a->getRect();
        // The shift equals the crop box's origin, 100 and 50, the same distance the content moves.
        // The page is cropped to 200 wide with or without the switch.
        EXPECT_DOUBLE_EQ(after.x, before.x - (annotations ? 100 : 0));
        EXPECT_DOUBLE_EQ(after.y, before.y - (annotations ? 50 : 0));
        EXPECT_DOUBLE_EQ(after.width, before.width);
        EXPECT_DOUBLE_EQ(after.height, before.height);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
