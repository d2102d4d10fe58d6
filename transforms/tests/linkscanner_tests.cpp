// The link scanner: links and destinations collected page by page, the
// content left as it was.
#include "domtarget.h"
#include "linkscanner.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The second argument is the abort object, and null runs the scan without one. AbortStops builds
// its own scanner to pass one.
shared_ptr<ILinkScannerTransform> scanner() { return ILinkScannerTransform::create(root(), nullptr); }

// isMap goes in as an integer and is read back as the record's isMap, where the tests expect 1 to
// be true and 0 to be false.
shared_ptr<IDOMTarget> external(const char* uri, int32_t isMap) {
    auto t = createInstance<IDOMExternalTarget>(f(), DOMClassID::CDOMExternalTarget);
    t->setAddress(uri);
    t->setValue(isMap);
    return t;
}
// The id is just a number cast to a pointer and is not dereferenced here. It stands for the node
// whose setUserValue got the same number. An id of 0 becomes the null pointer, for which
// TargetKinds expects no record.
shared_ptr<IDOMTarget> internal(uintptr_t id) {
    auto t = createInstance<IDOMInternalTarget>(f(), DOMClassID::CDOMInternalTarget);
    t->setTarget(reinterpret_cast<void*>(id));
    return t;
}
shared_ptr<IDOMTarget> pageTarget(uint32_t n) {
    auto t = createInstance<IDOMPageTarget>(f(), DOMClassID::CDOMPageTarget);
    t->setPageNumber(n);
    return t;
}
shared_ptr<IDOMTarget> pageRect() { return createInstance<IDOMTarget>(f(), DOMClassID::CDOMPageRectTarget); }

// TargetKinds computes its expected bounds from the default rectangle, so a change here moves
// those numbers too.
shared_ptr<IDOMPathNode> linked(const shared_ptr<IDOMTarget>& target, const RectTmpl<double>& r = {10, 10, 20, 20}) {
    shared_ptr<IDOMPathNode> p = path(solid({1, 0, 0}), r);
    p->setLinkTarget(target);
    return p;
}

// Calls on one scanner add up: the first walk is page index 0, the next index 1, and so on, with
// skipPage taking an index as well.
void walk(const shared_ptr<ILinkScannerTransform>& s, const shared_ptr<IDOMFixedPage>& pg) {
    auto page = makeObject<CTestPage>(pg, true);
    s->transformPage(page, true, false);
}

// Copied into a vector so that the tests can index it: first by page, then by the order in which
// the links of that page were recorded.
std::vector<CKPLVector<ILinkScannerTransform::CLinkInfo, 1>> links(const shared_ptr<ILinkScannerTransform>& s) {
    const ILinkScannerTransform::PageLinks l = s->getLinks();
    return {l.begin(), l.end()};
}

TEST(LinkScanner, TargetKinds) {
    struct Case {
        const char* name;
        shared_ptr<IDOMTarget> target;
        int records;
        int32_t type;
    };
    const Case cases[] = {
        {"external", external("https://example.invalid/a", 1), 1, ILinkScannerTransform::eLinkExternal},
        {"internal", internal(42), 1, ILinkScannerTransform::eLinkInternal},
        {"internal target 0", internal(0), 0, 0},
        {"page", pageTarget(3), 1, ILinkScannerTransform::eLinkPage},
        {"page rectangle", pageRect(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<ILinkScannerTransform> s = scanner();
        // The matrix doubles and then moves by 5, so the default path gives x = 10 * 2 + 5 = 25
        // and width = 20 * 2 = 40.
        walk(s, page({group({linked(c.target)}, CTransformMatrix<double>(2, 0, 0, 2, 5, 5))}));
        const auto l = links(s);
        // A page has its entry even when no link was recorded on it, so this holds for the rows
        // that expect 0 records too.
        ASSERT_EQ(1u, l.size());
        ASSERT_EQ(size_t(c.records), l[0].size());
        // Without a record there is no l[0][0] to look at.
        if (!c.records) continue;
        const ILinkScannerTransform::CLinkInfo& link = l[0][0];
        EXPECT_EQ(c.type, link.type);
        // The path's own bounds through the group's matrix.
        EXPECT_DOUBLE_EQ(25, link.rect.x);
        EXPECT_DOUBLE_EQ(40, link.rect.width);
        if (c.type == ILinkScannerTransform::eLinkExternal) {
            EXPECT_EQ("https://example.invalid/a", std::string(link.uri.data(), link.uri.size()));
            EXPECT_TRUE(link.isMap);
        }
        if (c.type == ILinkScannerTransform::eLinkInternal) { EXPECT_EQ(42u, link.targetId); }
        if (c.type == ILinkScannerTransform::eLinkPage) { EXPECT_EQ(3, link.pageNumber); }
    }
}

TEST(LinkScanner, PagesWalkedSkippedAndWalked) {
    shared_ptr<ILinkScannerTransform> s = scanner();
    walk(s, page({path(solid({0, 0, 1}))}));
    // The skipped page takes index 1 with an empty entry. Otherwise the third page would become
    // index 1 and later links would be reported on the wrong page.
    s->skipPage();
    shared_ptr<IDOMPathNode> destination = path(solid({0, 0, 1}), {0, 0, 10, 10});
    destination->setUserValue(reinterpret_cast<void*>(uintptr_t(7)));
    // The destination's corner (0, 0) is moved by the group's matrix to (30, 40). The link beside
    // it names the same number, 7, but the two are reported separately, through getLinks and
    // getTargets.
    walk(s, page({group({destination}, CTransformMatrix<double>(1, 0, 0, 1, 30, 40)), linked(internal(7))}));
    const auto l = links(s);
    ASSERT_EQ(3u, l.size());
    EXPECT_TRUE(l[0].empty());
    EXPECT_TRUE(l[1].empty());
    ASSERT_EQ(1u, l[2].size());
    const auto targets = s->getTargets();
    // Asserted first because at(7) throws when the key is missing.
    ASSERT_EQ(1u, targets.count(7));
    EXPECT_EQ(2, targets.at(7).pageIndex);
    EXPECT_DOUBLE_EQ(30, targets.at(7).rect.x);
    EXPECT_DOUBLE_EQ(40, targets.at(7).rect.y);
    // Reading back clears nothing.
    EXPECT_EQ(3u, links(s).size());
    EXPECT_EQ(1u, s->getTargets().size());
}

TEST(LinkScanner, CanvasLinkComesAfterTheLinksInsideIt) {
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas);
    ASSERT_TRUE(canvas);
    // The inner link is a page link and the canvas's own an external one, so the types alone show
    // the order of the records.
    canvas->appendChild(linked(pageTarget(1)));
    canvas->setLinkTarget(external("https://example.invalid/c", 0));
    shared_ptr<ILinkScannerTransform> s = scanner();
    walk(s, page({canvas}));
    const auto l = links(s);
    ASSERT_EQ(2u, l[0].size());
    EXPECT_EQ(ILinkScannerTransform::eLinkPage, l[0][0].type);
    EXPECT_EQ(ILinkScannerTransform::eLinkExternal, l[0][1].type);
    EXPECT_FALSE(l[0][1].isMap);
}

TEST(LinkScanner, LinksInsideBrushesAreNotFound) {
    shared_ptr<IDOMPathNode> painted = path(visualBrush(visualRoot({linked(external("https://example.invalid/v", 0))})));
    shared_ptr<ILinkScannerTransform> s = scanner();
    walk(s, page({painted}));
    EXPECT_TRUE(links(s)[0].empty());
}

TEST(LinkScanner, TheLastOfTwoEqualUserValuesAndEmptyRectangles) {
    shared_ptr<IDOMPathNode> a = path(solid({0, 0, 1}), {0, 0, 10, 10});
    shared_ptr<IDOMPathNode> b = path(solid({0, 0, 1}), {50, 50, 10, 10});
    a->setUserValue(reinterpret_cast<void*>(uintptr_t(9)));
    b->setUserValue(reinterpret_cast<void*>(uintptr_t(9)));
    shared_ptr<ILinkScannerTransform> s = scanner();
    // Both paths carry the value 9 and lie outside any matrix, so an x of 50 can come only from b,
    // the later one. The empty scaled group has no user value.
    walk(s, page({a, b, group({}, CTransformMatrix<double>(3, 0, 0, 3, 1, 1))}));
    EXPECT_DOUBLE_EQ(50, s->getTargets().at(9).rect.x);
    // A node with no area keeps the empty rectangle.
    shared_ptr<IDOMGroup> nothing = group({});
    nothing->setUserValue(reinterpret_cast<void*>(uintptr_t(11)));
    walk(s, page({group({nothing}, CTransformMatrix<double>(2, 0, 0, 2, 5, 5))}));
    // A negative width marks the empty rectangle; the parent's scale and shift must not turn it
    // into a real area at (5, 5).
    EXPECT_LT(s->getTargets().at(11).rect.width, 0);
    EXPECT_EQ(1, s->getTargets().at(11).pageIndex);
}

TEST(LinkScanner, AHeaderFormDrawnOnThreePages) {
    shared_ptr<IDOMForm> header = form({linked(external("https://example.invalid/h", 0))});
    shared_ptr<ILinkScannerTransform> s = scanner();
    // Each page gets a new instance of the same form object, and the form's link has to be
    // recorded again for each page although the scanner has met the form before.
    for (int i = 0; i < 3; ++i)
        walk(s, page({IDOMFormInstance::create(f(), header, CTransformMatrix<double>(1, 0, 0, 1, 0, 0))}));
    const auto l = links(s);
    ASSERT_EQ(3u, l.size());
    for (const auto& entry : l) EXPECT_EQ(1u, entry.size());
}

TEST(LinkScanner, AbortStops) {
    // The abort has to leave the walk as an exception whose code is the one for an aborted job.
    shared_ptr<ILinkScannerTransform> s = ILinkScannerTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(KPL_ERR_JOB_ABORTED, caught([&] { walk(s, page({linked(pageTarget(1))})); }).code);
}

}  // namespace
}  // namespace TulnOrvo::test
