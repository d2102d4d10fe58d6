// The page life cycle against a fake source: content made once and kept,
// released, flushed, edited, reverted and cloned; the two metadata copies;
// pages made from nothing; concurrent first requests.
#include <thread>

#include "domgroup.h"
#include "domjobtk.h"
#include "page.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class PageTest : public RootTest {
protected:
    KPL::shared_ptr<CFakeSource> source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage(), rotated()});
    static FakePage rotated() {
        FakePage p = letterPage();
        p.boxes.rotate = 90;
        p.rotateProperty = true;
        p.children = 2;
        return p;
    }
    KPL::shared_ptr<IPage> page(uint32_t index = 0) { return sourcePage(root, source, index); }
    static CPage* impl(const KPL::shared_ptr<IPage>& p) { return dynamic_cast<CPage*>(p.get()); }
};

TEST_F(PageTest, ContentIsMadeOnceAndKeptUntilReleased) {
    KPL::shared_ptr<IPage> p = page();
    EXPECT_FALSE(p->isLoaded());
    EXPECT_EQ(source->fixedPageCalls, 0);  // nothing is fetched before it is asked for
    KPL::shared_ptr<KPL::IDOMFixedPage> a = p->getContent();
    EXPECT_EQ(p->getContent().get(), a.get());
    EXPECT_EQ(source->fixedPageCalls, 1);
    EXPECT_TRUE(p->isLoaded());
    EXPECT_FALSE(p->isEdited());
    p->releaseContent();
    EXPECT_FALSE(p->isLoaded());
    KPL::shared_ptr<KPL::IDOMFixedPage> b = p->getContent();
    EXPECT_NE(b.get(), a.get());
    EXPECT_EQ(source->fixedPageCalls, 2);
    p->flushContent();
    EXPECT_FALSE(p->isLoaded());
    EXPECT_EQ(source->metadataCalls, 0);  // the metadata was never needed
}

TEST_F(PageTest, LifecycleTable) {
    // Each step, then whether content is held, whether the page is edited and
    // how many contents the source has made for it so far.
    enum Op { Get, Edit, SetNull, Release, Flush, Revert, WriteMetadata, ReadMetadata };
    const struct {
        const char* name;
        std::vector<Op> steps;
        bool loaded;
        bool edited;
        int made;
    } cases[] = {
        {"get", {Get}, true, false, 1},
        {"get get", {Get, Get}, true, false, 1},
        {"get release get", {Get, Release, Get}, true, false, 2},
        {"edit release", {Edit, Release}, true, true, 1},
        {"edit flush", {Edit, Flush}, true, true, 1},
        {"edit revert", {Edit, Revert}, false, false, 1},
        {"edit revert get", {Edit, Revert, Get}, true, false, 2},
        {"set null", {SetNull}, false, true, 0},
        {"set null get", {SetNull, Get}, true, true, 1},  // edited, the source's content again
        {"get read revert", {Get, ReadMetadata, Revert}, true, false, 1},
        {"get write revert", {Get, WriteMetadata, Revert}, true, false, 1},  // boxes unchanged: content stays
        {"get revert", {Get, Revert}, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage()});
        KPL::shared_ptr<IPage> p = sourcePage(root, s, 0);
        for (Op op : c.steps) {
            switch (op) {
            case Get: p->getContent(); break;
            case Edit: p->edit(); break;
            case SetNull: p->setContent(nullptr); break;
            case Release: p->releaseContent(); break;
            case Flush: p->flushContent(); break;
            case Revert: p->revert(); break;
            case WriteMetadata: impl(p)->getWritablePageLevelMetadata(); break;
            case ReadMetadata: impl(p)->getPageLevelMetadata(); break;
            }
        }
        EXPECT_EQ(p->isLoaded(), c.loaded);
        EXPECT_EQ(p->isEdited(), c.edited);
        EXPECT_EQ(s->fixedPageCalls, c.made);
    }
}

TEST_F(PageTest, WritesGoToAPrivateCopyAndRevertDropsThem) {
    KPL::shared_ptr<IPage> p = page();
    CPage* c = impl(p);
    KPL::shared_ptr<CPageLevelMetadata> shared = c->getPageLevelMetadata();
    EXPECT_EQ(shared.get(), source->getPageLevelMetadata(0, 0).get());  // the source's own record
    p->getContent();
    p->setRotate(180);
    KPL::shared_ptr<CPageLevelMetadata> own = c->getWritablePageLevelMetadata();
    EXPECT_NE(own.get(), shared.get());
    EXPECT_EQ(own->boxes.rotate, 180);
    EXPECT_EQ(shared->boxes.rotate, 0);  // the source's record is untouched
    EXPECT_EQ(c->getPageLevelMetadata().get(), own.get());
    // A stale copy is made afresh at the next write.
    p->invalidateMetadata();
    KPL::shared_ptr<CPageLevelMetadata> fresh = c->getWritablePageLevelMetadata();
    EXPECT_NE(fresh.get(), own.get());
    EXPECT_EQ(fresh->boxes.rotate, 180);
    // Revert: the rotation differs from the source's, so the content goes too.
    p->revert();
    EXPECT_FALSE(p->isLoaded());
    EXPECT_EQ(c->getPageLevelMetadata().get(), shared.get());
    EXPECT_EQ(p->getRotate(), 0);
}

TEST_F(PageTest, ContentFetchedLaterFollowsTheChangedMetadata) {
    KPL::shared_ptr<IPage> p = page(1);  // content with a "Rotate" property and two groups
    p->setRotate(270);
    PDFBox box{36, 36, 792, 612};  // lower-left corner moved, top-right kept
    p->setMediaBox(box);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->getContent();
    KPL::PValue v;
    ASSERT_TRUE(content->getProperty("Rotate", v));
    EXPECT_EQ(v.getInt(), 270);
    EXPECT_DOUBLE_EQ(content->getWidth(), 576 * 96.0 / 72.0);
    EXPECT_DOUBLE_EQ(content->getHeight(), 756 * 96.0 / 72.0);
    // The two groups were wrapped in one group moved 48 left.
    ASSERT_TRUE(content->getFirstChild());
    EXPECT_EQ(content->getFirstChild().get(), content->getLastChild().get());
    auto* wrap = dynamic_cast<KPL::IDOMGroup*>(content->getFirstChild().get());
    ASSERT_TRUE(wrap);
    EXPECT_DOUBLE_EQ(wrap->getTransform().dx, -48.0);
    EXPECT_DOUBLE_EQ(wrap->getTransform().dy, 0.0);
    int inner = 0;
    for (auto n = wrap->getFirstChild(); n; n = n->getNextSibling()) ++inner;
    EXPECT_EQ(inner, 2);
    // Content without the property stays without it.
    KPL::shared_ptr<IPage> plain = page(0);
    plain->setRotate(90);
    EXPECT_FALSE(plain->getContent()->getProperty("Rotate", v));
}

TEST_F(PageTest, EditClearsTheCompletedFlagsOnce) {
    KPL::shared_ptr<IPage> p = page(1);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->getContent();
    content->setCompletedRecursive();
    p->edit();
    EXPECT_FALSE(content->isCompleted());
    EXPECT_FALSE(content->getFirstChild()->isCompleted());
    content->setCompletedRecursive();
    p->edit();  // already edited: left alone
    EXPECT_TRUE(content->isCompleted());
}

TEST_F(PageTest, ReconcilingAnEditedPageFollowsItsContent) {
    KPL::shared_ptr<IPage> p = page();
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
    CPage* c = impl(p);
    KPL::shared_ptr<CPageLevelMetadata> shared = source->getPageLevelMetadata(0, 0);
    EXPECT_EQ(c->getPageLevelMetadata().get(), shared.get());  // agrees: unchanged
    content->setWidth(400);
    content->setCropBox(KPL::RectTmpl<double>(1, 2, 3, 4));
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(f(), KPL::DOMClassID::CDOMJobTk);
    content->setJobTicket(ticket);
    KPL::shared_ptr<CPageLevelMetadata> now = c->getPageLevelMetadata();
    EXPECT_NE(now.get(), shared.get());
    EXPECT_DOUBLE_EQ(now->boxes.mediaBox.width, 300.0);
    EXPECT_DOUBLE_EQ(now->boxes.cropBox.width, 3.0);
    EXPECT_EQ(now->jobTicket.get(), ticket.get());
    EXPECT_DOUBLE_EQ(shared->boxes.mediaBox.width, 612.0);
    // An edited page without content cannot be reconciled.
    p->setContent(nullptr);
    auto other = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage()});
    KPL::shared_ptr<IPage> q = sourcePage(root, other, 0);
    q->setContent(nullptr);
    EXPECT_EQ(errorCodeOf([&] { impl(q)->getPageLevelMetadata(); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(PageTest, PagesMadeFromNothing) {
    KPL::shared_ptr<IPage> p = IPage::create(root);
    EXPECT_TRUE(p->isEdited());
    EXPECT_TRUE(p->isLoaded());
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->getContent();
    p->releaseContent();
    p->flushContent();
    EXPECT_EQ(p->getContent().get(), content.get());
    EXPECT_EQ(errorCodeOf([&] { p->revert(); }), KPL::KPL_ERR_PAGE_REVERT);
    EXPECT_TRUE(p->isEdited());
    CPage* c = impl(p);
    EXPECT_NE(c->getPageLevelMetadata()->pageId, 0u);
    EXPECT_EQ(c->getSourceIdentity(), 0u);
    EXPECT_EQ(errorCodeOf([&] { c->getPageIndex(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { IPage::create(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    KPL::shared_ptr<IPage> second = IPage::create(root);
    EXPECT_NE(impl(second)->getPageLevelMetadata()->pageId, c->getPageLevelMetadata()->pageId);
    // Such pages are out of the root's flush.
    root->flushCaches();
    EXPECT_TRUE(p->isLoaded());
}

TEST_F(PageTest, Clones) {
    // An edited page gives an edited page with its own deep copy.
    KPL::shared_ptr<IPage> edited = page(1);
    edited->edit();
    KPL::shared_ptr<IPage> copy = edited->clone();
    EXPECT_TRUE(copy->isEdited());
    EXPECT_NE(copy->getContent().get(), edited->getContent().get());
    EXPECT_TRUE(copy->getContent()->getFirstChild());
    // A page with a private copy gives an equal but separate record.
    KPL::shared_ptr<IPage> changed = page(0);
    changed->setRotate(90);
    KPL::shared_ptr<IPage> copy2 = changed->clone();
    EXPECT_NE(impl(copy2)->getPageLevelMetadata().get(), impl(changed)->getPageLevelMetadata().get());
    EXPECT_EQ(copy2->getRotate(), 90);
    // An unedited page without private metadata gives a page that asks the source.
    KPL::shared_ptr<IPage> plain = page(0);
    plain->getContent();
    KPL::shared_ptr<IPage> copy3 = plain->clone();
    EXPECT_FALSE(copy3->isEdited());
    EXPECT_TRUE(copy3->isLoaded());
    EXPECT_EQ(impl(copy3)->getPageLevelMetadata().get(), source->getPageLevelMetadata(0, 0).get());
    EXPECT_EQ(impl(copy3)->getSourceIdentity(), source->getUniqueId());
    // A page made from nothing clones into another such page.
    KPL::shared_ptr<IPage> made = IPage::create(root);
    KPL::shared_ptr<IPage> copy4 = made->clone();
    EXPECT_TRUE(copy4->isEdited());
    EXPECT_EQ(errorCodeOf([&] { copy4->revert(); }), KPL::KPL_ERR_PAGE_REVERT);
}

TEST_F(PageTest, ConcurrentFirstRequestsMakeTheContentOnce) {
    KPL::shared_ptr<IPage> p = page(1);
    source->holdFixedPages = true;
    std::vector<std::thread> threads;
    std::vector<KPL::IDOMFixedPage*> got(8, nullptr);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[size_t(i)] = p->getContent().get(); });
    while (source->waiting.load() == 0) std::this_thread::yield();
    source->holdFixedPages = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(source->fixedPageCalls, 1);
    for (KPL::IDOMFixedPage* g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(PageTest, FlushWhileClonesRegisterDoesNotDeadlock) {
    KPL::shared_ptr<IPage> p = page(0);
    p->getContent();
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load()) root->flushCaches();
    });
    for (int i = 0; i < 200; ++i) p->clone();
    stop = true;
    flusher.join();
}

TEST_F(PageTest, SourceErrorsPassThrough) {
    KPL::shared_ptr<IPage> p = page(5);  // the source has two pages
    EXPECT_EQ(errorCodeOf([&] { p->getContent(); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { p->getWidth(); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    auto bad = KPL::makeObject<CPage>();
    EXPECT_EQ(errorCodeOf([&] { bad->initFromSource(root, nullptr, 0, 0); }), KPL::KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace TulnOrvo::test
