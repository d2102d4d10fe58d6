// A page's own objects: annotations with their private copy, finds and
// removals, the object store made on first use, resolving against the page
// and the document, page identifiers, job ticket and label, text runs that
// leave an unloaded page unloaded, and the DOM ids of made and source pages.
#include <functional>

#include "domclassids.h"
#include "domgroup.h"
#include "domjobtk.h"
#include "objectstore.h"
#include "page.h"
#include "roottest.h"
#include "tulnio.h"

namespace TulnOrvo::test {
namespace {

class PageObjectsTest : public RootTest {
protected:
    KPL::shared_ptr<CFakeSource> source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage()});
    KPL::shared_ptr<IPage> page() { return sourcePage(root, source, 0); }
    static CPage* impl(const KPL::shared_ptr<IPage>& p) { return dynamic_cast<CPage*>(p.get()); }

    // A square annotation in a store of the given identity, under (number 0).
    KPL::shared_ptr<IAnnotation> annotation(uint64_t storeId, int32_t number) {
        KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
        d->put("Subtype", IPDFName::create(f(), "Square"));
        KPL::shared_ptr<IPDFArray> r = IPDFArray::create(0, false);
        for (double v : {10.0, 10.0, 50.0, 50.0}) r->append(IPDFReal::create(v));
        d->put("Rect", r);
        auto store = KPL::makeObject<CObjectStore>(f(), storeId);
        KPL::shared_ptr<IPDFReference> ref = IPDFReference::create(PDFReferenceId{number, 0});
        store->reserveReference(ref);
        store->setRoot(d, ref);
        auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
        return IAnnotation::createFromStore(root, catalog, store, PDFRect{0, 0, 1000, 1000}, 1.0f);
    }
    // The source's own record of page 0.
    KPL::shared_ptr<CPageLevelMetadata> sourceRecord() {
        source->root = root;
        return source->getPageLevelMetadata(0, 0);
    }
};

TEST_F(PageObjectsTest, AnnotationOperations) {
    // Three annotations "a", "b", "c" on the source's record; the page works
    // on its own copies of them.
    const struct {
        const char* name;
        std::function<void(IPage&)> step;
        std::string left;  // the contents of what getAnnotations lists afterwards
        int error;
    } cases[] = {
        {"listed in order", [](IPage&) {}, "abc", 0},
        {"remove at 0 keeps the order", [](IPage& p) { p.removeAnnotationAt(0); }, "bc", 0},
        {"remove at 2", [](IPage& p) { p.removeAnnotationAt(2); }, "ab", 0},
        {"remove at the count", [](IPage& p) { p.removeAnnotationAt(3); }, "abc", KPL::KPL_ERR_OUT_OF_BOUNDS},
        {"remove by identity", [](IPage& p) { p.removeAnnotation(p.getAnnotations()[1]); }, "ac", 0},
        {"remove null", [](IPage& p) { p.removeAnnotation(nullptr); }, "abc", KPL::KPL_ERR_BAD_ARGUMENTS},
        {"remove all", [](IPage& p) { p.removeAllAnnotations(); }, "", 0},
        {"add", [this](IPage& p) {
             auto d = annotation(5, 9);
             d->setContents("d");
             p.addAnnotation(d);
         }, "abcd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage()});
        for (int i = 0; i < 3; ++i) {
            KPL::shared_ptr<IAnnotation> a = annotation(5, i + 1);
            a->setContents(std::string(1, char('a' + i)));
            sourceRecord()->annotations.push_back(a);
        }
        KPL::shared_ptr<IPage> p = page();
        EXPECT_EQ(errorCodeOf([&] { c.step(*p); }), c.error);
        std::string left;
        for (const auto& a : p->getAnnotations()) left += std::string_view(a->getContents());
        EXPECT_EQ(left, c.left);
        // Whatever the page did, the source's record still holds all three.
        EXPECT_EQ(sourceRecord()->annotations.size(), 3u);
    }
}

TEST_F(PageObjectsTest, FindingAnnotationsByReference) {
    KPL::shared_ptr<IAnnotation> a = annotation(5, 1), b = annotation(5, 2), c = annotation(5, 2);
    KPL::shared_ptr<IPage> p = page();
    p->addAnnotation(a);
    p->addAnnotation(b);
    p->addAnnotation(c);
    // b and c share a reference: the first in page order is the answer.
    EXPECT_EQ(p->getAnnotation(c->getReference()).get(), b.get());
    EXPECT_EQ(p->getAnnotation(a->getReference()).get(), a.get());
    EXPECT_EQ(errorCodeOf([&] { p->getAnnotation(annotation(6, 1)->getReference()); }),
              KPL::KPL_ERR_ANNOTATION_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { p->removeAnnotation(annotation(5, 1)); }), KPL::KPL_ERR_ANNOTATION_NOT_FOUND);
    EXPECT_EQ(p->getAnnotations().size(), 3u);
}

TEST_F(PageObjectsTest, ChangesStayInThePagesOwnCopy) {
    sourceRecord()->annotations.push_back(annotation(5, 1));
    KPL::shared_ptr<IPage> p = page();
    auto listed = p->getAnnotations();
    ASSERT_EQ(listed.size(), 1u);
    // The page works on its own copy: the annotation it hands out is not the source's object.
    EXPECT_NE(listed[0].get(), sourceRecord()->annotations[0].get());
    listed[0]->setContents("changed");
    EXPECT_EQ(std::string_view(sourceRecord()->annotations[0]->getContents()), "");
    EXPECT_EQ(std::string_view(p->getAnnotations()[0]->getContents()), "changed");
    p->addAnnotation(annotation(5, 2));
    p->setPageLabel(nullptr);
    EXPECT_EQ(sourceRecord()->annotations.size(), 1u);
    // revert drops the copy and every change with it.
    p->revert();
    EXPECT_EQ(p->getAnnotations().size(), 1u);
}

TEST_F(PageObjectsTest, ObjectStoreIsMadeOnceWithAnEmptyNumberedRoot) {
    KPL::shared_ptr<IPage> p = page();
    KPL::shared_ptr<IPDFObjectStore> store = p->getObjectStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(p->getObjectStore().get(), store.get());
    EXPECT_FALSE(sourceRecord()->objectStore);  // the page's own copy holds it
    auto rootDictionary = KPL::dynamicCast<IPDFDictionary>(store->getRoot());
    ASSERT_TRUE(rootDictionary);
    EXPECT_EQ(rootDictionary->getLength(), 0u);
    KPL::shared_ptr<IPDFFarReference> rootReference = impl(p)->getObjectStoreRootReference();
    ASSERT_TRUE(rootReference);
    EXPECT_GE(rootReference->getFarReference().objectNumber, 0);
    EXPECT_TRUE(store->contains(rootReference));
    // A second page's store has an identity of its own.
    EXPECT_NE(IPage::create(root)->getObjectStore().get(), store.get());
}

TEST_F(PageObjectsTest, ResolvingAgainstThePageAndTheDocument) {
    KPL::shared_ptr<IPage> p = IPage::create(root);
    KPL::shared_ptr<IPDFFarReference> own = impl(p)->getObjectStoreRootReference();
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPDFFarReference> theirs = doc->getObjectStore()->getRootReference();

    KPL::shared_ptr<IPDFObject> out;
    KPL::shared_ptr<IPDFObjectStore> store;
    p->resolveObject(out, own, store, nullptr);
    EXPECT_TRUE(KPL::dynamicCast<IPDFDictionary>(out));
    EXPECT_EQ(store.get(), p->getObjectStore().get());

    store = nullptr;
    p->resolveObject(out, theirs, store, doc);
    EXPECT_TRUE(KPL::dynamicCast<IPDFDictionary>(out));
    EXPECT_EQ(store.get(), doc->getObjectStore().get());

    // Without a document the page alone answers: null, the store out untouched.
    KPL::shared_ptr<IPDFObjectStore> marker = doc->getObjectStore();
    store = marker;
    out = IPDFInteger::create(1);
    p->resolveObject(out, theirs, store, nullptr);
    EXPECT_FALSE(out);
    EXPECT_EQ(store.get(), marker.get());
    // Held by neither: null.
    KPL::shared_ptr<IPDFObject> nowhere = IPDFFarReference::create(PDFFarReferenceId{77, 77, 3, 0});
    out = IPDFInteger::create(1);
    p->resolveObject(out, nowhere, store, doc);
    EXPECT_FALSE(out);
}

TEST_F(PageObjectsTest, IdentifiersTicketsLabelsCatalogAndRaster) {
    KPL::shared_ptr<IPage> p = page();
    EXPECT_EQ(p->getPageId(), 1000u);
    EXPECT_NE(IPage::create(root)->getPageId(), IPage::create(root)->getPageId());

    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(f(), KPL::DOMClassID::CDOMJobTk);
    ASSERT_TRUE(ticket);
    p->getContent();
    p->setJobTicket(ticket);
    EXPECT_EQ(p->getJobTicket().get(), ticket.get());
    EXPECT_EQ(p->getContent()->getJobTicket().get(), ticket.get());
    EXPECT_FALSE(sourceRecord()->jobTicket);

    EXPECT_FALSE(p->getPageLabel());
    EXPECT_TRUE(p->getOutputIntents().empty());
    EXPECT_TRUE(p->getCatalog());  // the source's
    EXPECT_FALSE(p->getRaster());  // the fake source's pages have none
    // A page without a source holds no raster and cannot fetch one.
    EXPECT_EQ(errorCodeOf([&] { IPage::create(root)->getRaster(); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(PageObjectsTest, TextRunsLeaveAnUnloadedPageUnloaded) {
    KPL::shared_ptr<IPage> p = page();
    TextRuns runs;
    p->getTextRuns(runs);
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(p->isLoaded());
    EXPECT_EQ(source->fixedPageCalls, 1);
    // An edited page keeps its content.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
    p->getTextRuns(runs);
    EXPECT_TRUE(p->isLoaded());
    EXPECT_EQ(p->getContent().get(), content.get());
}

TEST_F(PageObjectsTest, DOMIdsOfMadeAndSourcePages) {
    // A made page: the user values of its content's nodes, in walk order, zeros left out.
    KPL::shared_ptr<IPage> made = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = made->getContent();
    for (uintptr_t id : {uintptr_t(7), uintptr_t(0), uintptr_t(7), uintptr_t(9)}) {
        auto group = KPL::createInstance<KPL::IDOMGroup>(f(), KPL::DOMClassID::CDOMGroup);
        group->setUserValue(reinterpret_cast<void*>(id));
        content->appendChild(group);
    }
    EXPECT_EQ(impl(made)->getDOMIds(), (KPL::CKPLVector<uint64_t, 1>{7, 7, 9}));
    // A made page whose content was dropped has none.
    made->setContent(nullptr);
    EXPECT_TRUE(impl(made)->getDOMIds().empty());

    // An unedited source page: the source's list, even with content loaded.
    KPL::shared_ptr<IPage> p = page();
    auto group = KPL::createInstance<KPL::IDOMGroup>(f(), KPL::DOMClassID::CDOMGroup);
    group->setUserValue(reinterpret_cast<void*>(uintptr_t(3)));
    p->getContent()->appendChild(group);
    EXPECT_EQ(impl(p)->getDOMIds(), (KPL::CKPLVector<uint64_t, 1>{10000}));
    EXPECT_EQ(errorCodeOf([&] { CPage::collectDOMId(nullptr, group); }), KPL::KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace TulnOrvo::test
