// The document assembly and the document over a counting fake source:
// documents and pages made on first request, in index order, and not before;
// the errors at their bounds; editing, searching and copying.
#include <functional>

#include "assembly.h"
#include "doc.h"
#include "domclassids.h"
#include "domjobtk.h"
#include "domstructure.h"
#include "page.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class AssemblyTest : public RootTest {
protected:
    // Three documents of 2, 3 and 1 pages, learnt as they are asked for.
    KPL::shared_ptr<CFakeSource> progressive() {
        auto s = KPL::makeObject<CFakeSource>(
            f(), std::vector<std::vector<FakePage>>{{letterPage(), letterPage()},
                                                    {letterPage(), letterPage(), letterPage()},
                                                    {letterPage()}},
            false);
        s->root = root;
        return s;
    }
    KPL::shared_ptr<CDocAssembly> assemble(const KPL::shared_ptr<ISource>& source) {
        auto a = KPL::makeObject<CDocAssembly>();
        a->init(root, source, nullptr);
        return a;
    }
    CDoc* doc(const KPL::shared_ptr<IDocument>& d) { return dynamic_cast<CDoc*>(d.get()); }
};

class CNamed : public INamedDestination {
public:
    explicit CNamed(std::string n) : name(KPL::sysStr(n)) {}
    KPL::shared_ptr<INamedDestination> clone() const override { return KPL::makeObject<CNamed>(std::string(name)); }
    const KPL::KPLSysString& getName() const override { return name; }
    KPL::shared_ptr<KPL::IDOMPageRectTarget> getTarget() const override { return nullptr; }
    KPL::KPLSysString name;
};

TEST_F(AssemblyTest, DocumentsAndPagesAreMadeOnFirstRequestInOrder) {
    auto source = progressive();
    auto assembly = assemble(source);
    EXPECT_EQ(source->documentQueries, 0);  // nothing is asked at binding time
    EXPECT_TRUE(assembly->documentExists(1));
    EXPECT_EQ(source->documentQueries, 1);

    KPL::shared_ptr<IDocument> second = assembly->getDocument(1);
    EXPECT_EQ(source->documentQueries, 3);  // documentExists, then 0 and 1 made in order
    EXPECT_FALSE(assembly->isComplete());
    EXPECT_EQ(doc(second)->getSourceDocumentIndex(), 1u);
    EXPECT_TRUE(assembly->documentExists(0));  // known: no question to the source
    EXPECT_EQ(source->documentQueries, 3);
    EXPECT_EQ(source->pageQueries, 0);

    KPL::shared_ptr<IPage> page = second->getPage(1);
    EXPECT_EQ(source->pageQueries, 2);  // pages 0 and 1
    EXPECT_FALSE(doc(second)->isComplete());
    EXPECT_EQ(source->fixedPageCalls, 0);  // page objects, no content yet
    EXPECT_EQ(dynamic_cast<CPage*>(page.get())->getPageIndex(), 1u);

    EXPECT_EQ(second->getNumPages(), 3u);
    EXPECT_TRUE(doc(second)->isComplete());
    EXPECT_EQ(source->scans, 1);
    EXPECT_EQ(assembly->getNumDocuments(), 3u);
    EXPECT_TRUE(assembly->isComplete());
    EXPECT_EQ(source->scans, 1);
    EXPECT_EQ(assembly->getDocument(1).get(), second.get());  // documents made once
    EXPECT_EQ(source->fixedPageCalls, 0);
    // The third document was made after the scan: its pages at once.
    EXPECT_TRUE(doc(assembly->getDocument(2))->isComplete());
}

TEST_F(AssemblyTest, ACompleteSourceHasEveryDocumentAndPageAtBindingButNoContent) {
    auto source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage(), letterPage(), letterPage()});
    source->root = root;
    auto assembly = assemble(source);
    EXPECT_TRUE(assembly->isComplete());
    EXPECT_TRUE(doc(assembly->getDocument(0))->isComplete());
    const int asked = source->pageQueries;
    EXPECT_EQ(assembly->getDocument(0)->getNumPages(), 3u);
    EXPECT_EQ(source->pageQueries, asked);  // everything was known at binding
    EXPECT_EQ(source->fixedPageCalls, 0);
    EXPECT_EQ(source->metadataCalls, 0);
    EXPECT_EQ(source->documentMetadataCalls, 0);
}

TEST_F(AssemblyTest, ErrorsAtTheBounds) {
    auto source = progressive();
    auto assembly = assemble(source);
    EXPECT_EQ(errorCodeOf([&] { assembly->getDocument(3); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(assembly->getDocument(2)->getNumPages(), 1u);  // the failed request left 0 to 2 made
    KPL::shared_ptr<IDocument> first = assembly->getDocument(0);
    EXPECT_EQ(errorCodeOf([&] { first->getPage(2); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_FALSE(first->pageExists(2));
    EXPECT_EQ(first->getNumPages(), 2u);
    EXPECT_EQ(errorCodeOf([&] { first->getPage(2); }), KPL::KPL_ERR_PAGE_NOT_FOUND);

    const uint32_t count = assembly->getNumDocuments();
    EXPECT_EQ(errorCodeOf([&] { assembly->insertDocument(first, count + 1); }), KPL::KPL_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(errorCodeOf([&] { assembly->removeDocumentAt(count); }), KPL::KPL_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(errorCodeOf([&] { assembly->insertDocument(nullptr, 0); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { assembly->removeDocument(IDocument::create(root, nullptr)); }),
              KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { first->insertPage(nullptr, 0, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { first->insertPage(IPage::create(root), 3, nullptr); }), KPL::KPL_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(first->getNumPages(), 2u);  // unchanged
    EXPECT_EQ(errorCodeOf([&] { first->deletePageAt(2); }), KPL::KPL_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(errorCodeOf([&] { first->deletePage(IPage::create(root)); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { first->addNamedDestination(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { first->findAnnotation(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // An assembly of given documents has no source to ask beyond them.
    auto given = KPL::makeObject<CDocAssembly>();
    given->initFromDocuments(root, nullptr, nullptr, {first}, nullptr, nullptr);
    EXPECT_FALSE(given->documentExists(1));
    EXPECT_EQ(errorCodeOf([&] { given->getDocument(1); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { KPL::makeObject<CDocAssembly>()->init(root, nullptr, nullptr); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { KPL::makeObject<CDocAssembly>()->init(nullptr, source, nullptr); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(AssemblyTest, EditingInsertsAppendsAndRemovesEveryEntry) {
    auto source = progressive();
    auto assembly = assemble(source);
    KPL::shared_ptr<IDocument> extra = IDocument::create(root, nullptr);
    assembly->insertDocument(extra, 3);  // the count appends, after loading all
    EXPECT_EQ(assembly->getNumDocuments(), 4u);
    assembly->appendDocument(extra);
    EXPECT_EQ(assembly->getNumDocuments(), 5u);
    assembly->removeDocument(extra);
    EXPECT_EQ(assembly->getNumDocuments(), 3u);

    KPL::shared_ptr<IDocument> d = assembly->getDocument(1);
    KPL::shared_ptr<IPage> page = d->getPage(0);
    d->appendPage(page, nullptr);
    EXPECT_EQ(d->getNumPages(), 4u);
    d->deletePage(page);  // both entries
    EXPECT_EQ(d->getNumPages(), 2u);
    d->insertPage(page, 2, nullptr);
    EXPECT_EQ(d->getPage(2).get(), page.get());
}

TEST_F(AssemblyTest, SearchesPassOverDocumentsThatDoNotHoldTheTarget) {
    auto source = progressive();
    auto assembly = assemble(source);
    uint32_t document = 99, page = 99;
    // The fake gives page p of document d the DOM id (1000 (d + 1) + p) * 10.
    assembly->findPageForDOMId((3000 + 0) * 10, document, page);
    EXPECT_EQ(document, 2u);
    EXPECT_EQ(page, 0u);
    assembly->findPageForDOMId((2000 + 2) * 10, document, page);
    EXPECT_EQ(document, 1u);
    EXPECT_EQ(page, 2u);
    EXPECT_EQ(errorCodeOf([&] { assembly->findPageForDOMId(0, document, page); }), KPL::KPL_ERR_INVALID_DOMID);
    EXPECT_EQ(errorCodeOf([&] { assembly->findPageForDOMId(7, document, page); }), KPL::KPL_ERR_TARGET_NOT_FOUND);

    // An annotation on a page's own metadata is found by its reference.
    auto* target = dynamic_cast<CPage*>(assembly->getDocument(1)->getPage(1).get());
    KPL::shared_ptr<IAnnotation> annotation = makeSquareAnnotation(root, KPL::RectTmpl<double>(1, 2, 3, 4));
    target->getWritablePageLevelMetadata()->annotations.push_back(annotation);
    KPL::shared_ptr<IAnnotation> found = assembly->findAnnotation(annotation->getReference(), document, page);
    EXPECT_EQ(found.get(), annotation.get());
    EXPECT_EQ(document, 1u);
    EXPECT_EQ(page, 1u);
    KPL::shared_ptr<IAnnotation> elsewhere = makeSquareAnnotation(root, KPL::RectTmpl<double>(1, 2, 3, 4));
    EXPECT_EQ(errorCodeOf([&] { assembly->findAnnotation(elsewhere->getReference()); }),
              KPL::KPL_ERR_ANNOTATION_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { assembly->findAnnotation(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(AssemblyTest, JobLevelObjectsLiveOnTheDocumentSequence) {
    auto source = progressive();
    auto assembly = assemble(source);
    EXPECT_FALSE(assembly->getJobTicket());
    EXPECT_FALSE(assembly->getJobMetadata());
    EXPECT_FALSE(assembly->getSecurityInfo());
    EXPECT_EQ(errorCodeOf([&] { assembly->setThumbnail(nullptr); }), KPL::KPL_ERR_UNDEFINED);  // no sequence made here
    auto ticket = KPL::createInstance<KPL::IDOMJobTk>(f(), KPL::DOMClassID::CDOMJobTk);
    ASSERT_TRUE(ticket);
    assembly->setJobTicket(ticket);  // makes the sequence
    EXPECT_EQ(assembly->getJobTicket().get(), ticket.get());
    KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(f());
    metadata->setProperty(0, "Title", KPL::PValue(std::u16string_view(u"T")));
    assembly->setJobMetadata(metadata);
    EXPECT_EQ(assembly->getJobMetadata().get(), metadata.get());

    // The copy shares the source and the sequence and copies the documents.
    KPL::shared_ptr<IDocumentAssembly> copy = assembly->clone();
    EXPECT_EQ(copy->getNumDocuments(), 3u);
    EXPECT_NE(copy->getDocument(0).get(), assembly->getDocument(0).get());
    EXPECT_EQ(copy->getJobTicket().get(), ticket.get());
    EXPECT_TRUE(dynamic_cast<CDocAssembly*>(copy.get())->isComplete());
    EXPECT_EQ(doc(copy->getDocument(1))->getSourceDocumentIndex(), 1u);
}

TEST_F(AssemblyTest, DocumentMetadataIsReadOnFirstNeedAndCopiedOnFirstChange) {
    auto source = progressive();
    auto assembly = assemble(source);
    KPL::shared_ptr<IDocument> d = assembly->getDocument(0);
    EXPECT_EQ(source->documentMetadataCalls, 0);
    EXPECT_FALSE(d->getThreads());
    EXPECT_EQ(source->documentMetadataCalls, 1);
    KPL::shared_ptr<CDocumentLevelMetadata> sources = source->getDocumentLevelMetadata(0);

    d->addNamedDestination(KPL::makeObject<CNamed>("a"));
    d->addNamedDestination(KPL::makeObject<CNamed>("b"));
    auto replacement = KPL::makeObject<CNamed>("a");
    d->addNamedDestination(replacement);
    KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1> named = d->getNamedDestinations();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].get(), replacement.get());  // replaced in place
    EXPECT_EQ(dynamic_cast<CNamed*>(named[1].get())->name, "b");
    EXPECT_TRUE(sources->namedDestinations.empty());  // the source's record is never changed
    EXPECT_EQ(source->documentMetadataCalls, 1);

    KPL::shared_ptr<IPDFObjectStore> store = d->getObjectStore();  // made with an empty root dictionary
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->getRoot());
    EXPECT_EQ(d->getObjectStore().get(), store.get());
    KPL::shared_ptr<IPDFObjectStore> where;
    EXPECT_FALSE(d->resolveReference(IPDFReference::create(PDFReferenceId{40, 0}), where));
    EXPECT_EQ(errorCodeOf([&] { d->resolveReference(nullptr, where); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(AssemblyTest, ACopyOfAnUntouchedDocumentReadsTheSourceAndOfAnEditedOneHoldsPageCopies) {
    auto source = progressive();
    auto assembly = assemble(source);
    KPL::shared_ptr<IDocument> d = assembly->getDocument(1);
    KPL::shared_ptr<IDocument> untouched = d->clone();
    EXPECT_EQ(doc(untouched)->getSourceDocumentIndex(), 1u);
    EXPECT_EQ(untouched->getNumPages(), 3u);

    KPL::shared_ptr<IPage> blank = IPage::create(root);
    d->insertPage(blank, 0, nullptr);
    KPL::shared_ptr<IDocument> edited = d->clone();
    EXPECT_EQ(errorCodeOf([&] { doc(edited)->getSourceDocumentIndex(); }), KPL::KPL_ERR_UNDEFINED);
    ASSERT_EQ(edited->getNumPages(), 4u);
    EXPECT_NE(edited->getPage(0).get(), blank.get());

    KPL::shared_ptr<IDocument> empty = IDocument::create(root, nullptr);
    EXPECT_EQ(empty->getNumPages(), 0u);
    EXPECT_FALSE(empty->pageExists(0));
    EXPECT_TRUE(empty->getObjectStore()->getRoot());
    EXPECT_FALSE(empty->getPDFObject(nullptr));
}

// Neither an assembly nor a document left unbound has a source to ask past
// what it holds: an internal error that says so, not an answer.
TEST_F(AssemblyTest, AnIncompleteAssemblyOrDocumentWithoutSourceSaysSo) {
    struct Case {
        const char* what;
        std::function<void()> ask;
    };
    auto assembly = KPL::makeObject<CDocAssembly>();
    auto document = KPL::makeObject<CDoc>();
    for (const Case& c : std::vector<Case>{{"assembly", [&] { assembly->documentExists(0); }},
                                           {"document", [&] { document->pageExists(0); }}}) {
        SCOPED_TRACE(c.what);
        std::string description;
        EXPECT_EQ(errorCodeOf(c.ask, &description), KPL::KPL_ERR_GENERAL);
        EXPECT_NE(description.find("Internal Error: Incomplete IDocument has no source"), std::string::npos)
            << description;
    }
}

// The document's own store answers first; then each page's, in page order,
// and the store that answered is handed back.
TEST_F(AssemblyTest, ResolveReferenceAsksTheDocumentsStoreThenThePages) {
    KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPDFObjectStore> own = d->getObjectStore();
    KPL::shared_ptr<IPDFReference> inDocument = own->addObject(IPDFInteger::create(7));
    KPL::shared_ptr<IPage> first = IPage::create(root), second = IPage::create(root);
    KPL::shared_ptr<IPDFObjectStore> firstStore = first->getObjectStore(), secondStore = second->getObjectStore();
    secondStore->addObject(IPDFInteger::create(8));
    KPL::shared_ptr<IPDFFarReference> onSecond =
        secondStore->getFarReference(secondStore->addObject(IPDFInteger::create(9)));
    d->appendPage(first, nullptr);
    d->appendPage(second, nullptr);
    auto value = [](const KPL::shared_ptr<IPDFObject>& o) {
        auto i = KPL::dynamicCast<IPDFInteger>(o);
        return i ? i->getValue() : -1;
    };
    KPL::shared_ptr<IPDFObjectStore> where;
    EXPECT_EQ(value(d->resolveReference(inDocument, where)), 7);
    EXPECT_EQ(where.get(), own.get());
    where.reset();
    EXPECT_EQ(value(d->resolveReference(onSecond, where)), 9);
    EXPECT_EQ(where.get(), secondStore.get());
    // A far reference of a store no one holds resolves to nothing.
    KPL::shared_ptr<IPDFObjectStore> stranger = IPDFObjectStore::create(root.get(), KPL::generateUniqueID());
    where.reset();
    EXPECT_FALSE(d->resolveReference(stranger->getFarReference(stranger->addObject(IPDFInteger::create(1))), where));
    EXPECT_FALSE(where);
}

}  // namespace
}  // namespace TulnOrvo::test
