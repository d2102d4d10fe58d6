// What the DOM asks of a document's PDF metadata storage: a fixed page finds
// the storage through its fixed document and its annotation manager there by
// its source reference; a fixed document's open action reaches the catalog;
// the catalog drops an entry's object and keeps the entry.
#include "domcatalog.h"
#include "domclassids.h"
#include "domform.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "domstructure.h"
#include "domtesthelpers.h"
#include "pdfmetadatastorage.h"

namespace KPL::test {
namespace {

class PdfMetadataHookTest : public DOMTest {
protected:
    shared_ptr<CPDFMetadataStorage> storage = makeObject<CPDFMetadataStorage>();
    shared_ptr<IDOMFixedDocument> document = createInstance<IDOMFixedDocument>(f());

    shared_ptr<IDOMPageAnnotationManager> newManager() {
        return createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
    }
    void attach() { document->setProperty(DOMNames::PDFMetadata, PValue(shared_ptr<IKPLObject>(storage))); }
};

TEST_F(PdfMetadataHookTest, APageFindsItsAnnotationManagerInTheStorage) {
    shared_ptr<IDOMPageAnnotationManager> manager = newManager();
    CPDFMetadataStorage::PageEntry entry;
    storage->registerPage(1, TulnOrvo::PDFReferenceId{12, 0}, entry);
    EXPECT_FALSE(storage->setPageAnnotationManager(TulnOrvo::PDFReferenceId{12, 1}, manager));
    ASSERT_TRUE(storage->setPageAnnotationManager(TulnOrvo::PDFReferenceId{12, 0}, manager));

    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 100);
    page->setSourceReference(TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{12, 0}), nullptr);
    // Outside a document, or in one without a storage: nothing.
    EXPECT_FALSE(page->getPDFMetadataStorage());
    EXPECT_FALSE(page->getAnnotationManager());
    document->appendChild(page);
    EXPECT_FALSE(page->getAnnotationManager());
    attach();
    EXPECT_EQ(page->getPDFMetadataStorage(), storage);
    EXPECT_EQ(page->getAnnotationManager().get(), static_cast<IDOMPageAnnotationManager*>(manager.get()));
    // Another generation is another page.
    shared_ptr<IDOMFixedPage> other = IDOMFixedPage::create(f(), 100, 100);
    other->setSourceReference(TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{12, 1}), nullptr);
    document->appendChild(other);
    EXPECT_FALSE(other->getAnnotationManager());
    // A manager set on the page comes first.
    shared_ptr<IDOMPageAnnotationManager> own = newManager();
    other->setAnnotationManager(own);
    EXPECT_EQ(other->getAnnotationManager().get(), static_cast<IDOMPageAnnotationManager*>(own.get()));
}

TEST_F(PdfMetadataHookTest, AnAppearanceIdentityIsRecordedOnce) {
    shared_ptr<IDOMForm> a = IDOMForm::create(f(), {}, {0, 0, 1, 1}, nullptr);
    shared_ptr<IDOMForm> b = IDOMForm::create(f(), {}, {0, 0, 1, 1}, nullptr);
    const TulnOrvo::PDFReferenceId id{40, 0};
    EXPECT_TRUE(storage->writeAppearanceForm(TulnOrvo::IPDFReference::create(id), a.get()));
    EXPECT_FALSE(storage->writeAppearanceForm(TulnOrvo::IPDFReference::create(id), b.get()));
    EXPECT_EQ(storage->getAppearanceForm(id), a) << "the first record stays";
    EXPECT_TRUE(storage->writeAppearanceForm(TulnOrvo::IPDFReference::create({40, 1}), b.get()))
        << "another generation is another identity";
}

// Enough identities to outgrow the entry steps and the first table; numbers
// that share a bucket and negative numbers are kept apart.
TEST_F(PdfMetadataHookTest, ManyAppearanceIdentitiesAreEachRecordedOnce) {
    std::vector<shared_ptr<IDOMForm>> forms;
    std::vector<TulnOrvo::PDFReferenceId> ids;
    for (int32_t n : {1, 65, 129, -1, -65, 0x7FFFFFFF, int32_t(0x80000000)})
        for (int32_t g = 0; g < 3; ++g) ids.push_back({n, g});
    for (int32_t n = 1000; n < 1700; ++n) ids.push_back({n, 0});
    for (const TulnOrvo::PDFReferenceId& id : ids) {
        forms.push_back(IDOMForm::create(f(), {}, {0, 0, 1, 1}, nullptr));
        EXPECT_TRUE(storage->writeAppearanceForm(TulnOrvo::IPDFReference::create(id), forms.back().get()))
            << id.objectNumber << " " << id.generation;
    }
    shared_ptr<IDOMForm> late = IDOMForm::create(f(), {}, {0, 0, 1, 1}, nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(storage->getAppearanceForm(ids[i]), forms[i]) << i;
        EXPECT_FALSE(storage->writeAppearanceForm(TulnOrvo::IPDFReference::create(ids[i]), late.get())) << i;
    }
    EXPECT_FALSE(storage->getAppearanceForm({1, 3}));
    EXPECT_FALSE(storage->getAppearanceForm({2, 0}));
}

TEST_F(PdfMetadataHookTest, APagesStorageIsFirstThatOfItsBoundAnnotationManager) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 100);
    shared_ptr<IDOMPageAnnotationManager> manager = newManager();
    page->setAnnotationManager(manager);
    // An unbound manager gives nothing of its own: outside a document, no storage.
    EXPECT_FALSE(page->getPDFMetadataStorage());
    manager->setPdfStorage(storage.get());
    EXPECT_EQ(page->getPDFMetadataStorage(), storage);
    // The bound manager's storage comes before the document's.
    document->appendChild(page);
    shared_ptr<CPDFMetadataStorage> other = makeObject<CPDFMetadataStorage>();
    document->setProperty(DOMNames::PDFMetadata, PValue(shared_ptr<IKPLObject>(other)));
    EXPECT_EQ(page->getPDFMetadataStorage(), storage);
    manager->setPdfStorage(nullptr);
    EXPECT_EQ(page->getPDFMetadataStorage(), other);
}

TEST_F(PdfMetadataHookTest, TheOpenActionReachesTheCatalog) {
    shared_ptr<TulnOrvo::IPDFDictionary> catalog = TulnOrvo::IPDFDictionary::create(f(), 0);
    catalog->put("OpenAction", TulnOrvo::IPDFInteger::create(1));
    storage->setCatalog(catalog);
    // Without a storage the action is only kept.
    EXPECT_TRUE(document->setOpenAction(nullptr));
    attach();
    EXPECT_TRUE(document->setOpenAction(nullptr));
    EXPECT_FALSE(catalog->get("OpenAction"));
    EXPECT_TRUE(storage->isCatalogModified());
}

TEST_F(PdfMetadataHookTest, ReleasingAnEntryObjectKeepsTheEntry) {
    shared_ptr<IDOMCatalog> catalog = createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog);
    ASSERT_TRUE(catalog);
    const uint64_t id = catalog->getId("KPLDOMid_3_0");
    ASSERT_TRUE(catalog->setObject(id, newManager()));
    EXPECT_TRUE(catalog->releaseEntryObject(id));
    shared_ptr<IRCObject> object;
    EXPECT_TRUE(catalog->getObject(id, object));
    EXPECT_FALSE(object);
    EXPECT_EQ(catalog->findId("KPLDOMid_3_0", false), id);
    EXPECT_FALSE(catalog->releaseEntryObject(id + 1000));
}

}  // namespace
}  // namespace KPL::test
