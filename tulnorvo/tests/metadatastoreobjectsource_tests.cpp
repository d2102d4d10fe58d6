// The object source over a PDF metadata storage: file facts only with a file
// structure, pages by index and reference, page dictionaries given their
// stored resources in a copy, paths through the stored objects.
#include <fstream>
#include <sstream>

#include "domclassids.h"
#include "metadatastoreobjectsource.h"
#include "metadataunpackers.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Checks an object source that answers from a metadata storage held in memory. SetUp gives each
// test a new storage with a catalog, whose Pages entry is reference 2, and three pages under
// object numbers 10 to 12. source() writes file facts into that same storage and wraps it, so what
// a test later changes in the catalog, the stored objects or the facts shows through a source made
// before. The last test hands a source to the document unpacker and looks at the output intents
// that come out.
class MetadataStoreObjectSourceTest : public RootTest {
protected:
    void SetUp() override {
        root = makeRoot();
        storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
        KPL::CPDFMetadataStorage::Data data;
        data.session = KPL::shared_ptr<KPL::ISession>(root);
        // A fatal failure here ends SetUp, and the test framework then skips the test body, so no
        // test runs on a storage that was not initialised.
        ASSERT_TRUE(storage->init(data));
        catalog = IPDFDictionary::create(f(), 0);
        catalog->put("Pages", ref(2));
        storage->setCatalog(catalog);
        for (int32_t n = 0; n < 3; ++n) {
            KPL::CPDFMetadataStorage::PageEntry entry;
            entry.pageReference = ref(10 + n);
            entry.pageDictionary = IPDFDictionary::create(f(), 0);
            entry.pageDictionary->put("Type", IPDFName::create(f(), "Page"));
            // The storage numbers pages from 1, while the source's page indices start at 0: n = 2
            // registers page 3 as object 12, and getPageIndex() answers 2 for it.
            storage->registerPage(n + 1, PDFReferenceId{10 + n, 0}, entry);
        }
    }
    static KPL::shared_ptr<IPDFReference> ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // The two words make one 64-bit offset, so (2, 7) means 2 * 2^32 + 7. Each call starts from
    // new facts and replaces the stored ones whole; the info and encrypt references and the
    // identifiers stay unset.
    KPL::shared_ptr<CPDFMetadataStoreObjectSource> source(uint32_t high, uint32_t low) {
        KPL::CPDFMetadataStorage::FileFacts facts;
        facts.root = ref(1);
        facts.crossReferenceHigh = high;
        facts.crossReferenceLow = low;
        facts.crossReferenceStream = true;
        storage->setFileFacts(facts);
        return CPDFMetadataStoreObjectSource::create(f(), storage);
    }

    KPL::shared_ptr<KPL::CPDFMetadataStorage> storage;
    KPL::shared_ptr<IPDFDictionary> catalog;
};

TEST_F(MetadataStoreObjectSourceTest, FileFactsNeedAFileStructure) {
    EXPECT_EQ(errorCodeOf([&] { CPDFMetadataStoreObjectSource::create(nullptr, storage); }), 16);
    EXPECT_EQ(errorCodeOf([&] { CPDFMetadataStoreObjectSource::create(f(), nullptr); }), 16);
    storage->pushIdPair(40, 5);
    // No offset, or one of exactly 2^32: no file structure.
    for (uint32_t high : {0u, 1u}) {
        // Both offsets have a low word of zero. The second is not zero as a 64-bit value, yet it
        // counts as no file structure too, so comparing the joined offset with zero is not enough.
        auto s = source(high, 0);
        EXPECT_FALSE(s->isReady());
        uint64_t offset = 0;
        bool stream = false;
        KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1> ranges;
        EXPECT_EQ(errorCodeOf([&] { s->getRootReference(); }), 2);
        EXPECT_EQ(errorCodeOf([&] { s->getInfoReference(); }), 2);
        EXPECT_EQ(errorCodeOf([&] { s->getEncryptReference(); }), 2);
        EXPECT_EQ(errorCodeOf([&] { s->getPagesReference(); }), 2);
        EXPECT_EQ(errorCodeOf([&] { s->getFileState(offset, stream); }), 2);
        EXPECT_EQ(errorCodeOf([&] { s->getFreeObjectNumberRanges(ranges); }), 2);
        // What does not need the file still answers.
        EXPECT_EQ(s->getCatalogDictionary(), catalog);
        EXPECT_EQ(s->getPageReference(0)->getObjectNumber(), 10);
    }
    auto s = source(2, 7);
    ASSERT_TRUE(s->isReady());
    uint64_t offset = 0;
    bool stream = false;
    s->getFileState(offset, stream);
    // The 2 is widened before the shift, since shifting a 32-bit int by 32 places is undefined.
    EXPECT_EQ(offset, (uint64_t(2) << 32) + 7);
    EXPECT_TRUE(stream);
    EXPECT_EQ(s->getRootReference()->getObjectNumber(), 1);
    // With a file structure, a reference the facts don't hold comes back as null; the error is
    // kept for having no file structure.
    EXPECT_FALSE(s->getInfoReference());
    EXPECT_EQ(s->getPagesReference()->getObjectNumber(), 2);
    KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1> ranges;
    // The vector goes in with a pair of its own. A size of 1 afterwards shows that the call
    // replaces the contents and does not append.
    ranges.push_back({1, 1});
    s->getFreeObjectNumberRanges(ranges);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (std::pair<uint32_t, uint32_t>{40, 5}));
    // A direct Pages dictionary is refused.
    catalog->put("Pages", IPDFDictionary::create(f(), 0));
    EXPECT_EQ(errorCodeOf([&] { s->getPagesReference(); }), 2);
    // Both values are refused, so even turning the flag off is an error for this source.
    EXPECT_EQ(errorCodeOf([&] { s->setStreamConversionFlag(false); }), 100);
    EXPECT_EQ(errorCodeOf([&] { s->setStreamConversionFlag(true); }), 100);
}

TEST_F(MetadataStoreObjectSourceTest, PagesByIndexAndReference) {
    auto s = source(0, 1);
    EXPECT_EQ(s->getPageReference(0)->getObjectNumber(), 10);
    EXPECT_EQ(errorCodeOf([&] { s->getPageReference(3); }), 103);
    // The largest index is tried because adding one to reach the storage's numbering would wrap it
    // to 0.
    EXPECT_EQ(errorCodeOf([&] { s->getPageReference(uint32_t(-1)); }), 103);
    EXPECT_EQ(s->getPageIndex(ref(12)), 2);
    EXPECT_EQ(errorCodeOf([&] { s->getPageIndex(ref(13)); }), 16);
    // An unknown reference is a plain false here, though getPageIndex() raises an error for the
    // same one.
    EXPECT_FALSE(s->isPage(ref(13)));
    EXPECT_TRUE(s->isPage(ref(11)));
    EXPECT_EQ(errorCodeOf([&] { s->getObject(nullptr); }), 16);

    // Stored resources go into a new dictionary each time; the stored one keeps none.
    KPL::CPDFMetadataStorage::PageEntry entry = *storage->findPage(PDFReferenceId{10, 0});
    // The entry is a copy, but its pageDictionary pointer is shared with the storage, so the
    // checks below look at the stored dictionary itself. Registering under the same number and
    // reference replaces the entry.
    entry.resources = IPDFDictionary::create(f(), 0);
    storage->registerPage(1, PDFReferenceId{10, 0}, entry);
    KPL::shared_ptr<IPDFDictionary> a = s->getPageDictionary(ref(10)), b = s->getPageDictionary(ref(10));
    EXPECT_NE(a, b);
    EXPECT_NE(a, entry.pageDictionary);
    EXPECT_EQ(a->get("Resources"), entry.resources);
    EXPECT_TRUE(a->get("Type"));
    EXPECT_FALSE(entry.pageDictionary->get("Resources"));
    // A Resources entry holding null is the page's own: the dictionary comes as it is.
    entry.pageDictionary->put("Resources", IPDFNull::create());
    // The registered entry still carries its resources, so the presence of the key alone is enough
    // to prevent the copy.
    EXPECT_EQ(s->getPageDictionary(ref(10)), entry.pageDictionary);
    EXPECT_EQ(errorCodeOf([&] { s->getPageDictionary(ref(99)); }), 2);
}

TEST_F(MetadataStoreObjectSourceTest, PathsAndIdentifiers) {
    auto s = source(0, 1);
    // A null pointer ends the list, as no count is passed with it.
    const char* const path[] = {"AcroForm", "Fields", nullptr};
    // A path that cannot be followed gives null, and each step below removes one obstacle: no
    // AcroForm, an AcroForm that is an integer, a form without Fields. Only the null start
    // dictionary at the end is an error.
    EXPECT_FALSE(s->getObjectAtPath(catalog, path));
    catalog->put("AcroForm", ref(5));
    storage->putIndirectObject(PDFReferenceId{5, 0}, IPDFInteger::create(3));
    EXPECT_FALSE(s->getObjectAtPath(catalog, path));  // not a dictionary
    KPL::shared_ptr<IPDFDictionary> form = IPDFDictionary::create(f(), 0);
    storage->putIndirectObject(PDFReferenceId{5, 0}, form);
    EXPECT_FALSE(s->getObjectAtPath(catalog, path));  // no Fields
    KPL::shared_ptr<IPDFArray> fields = IPDFArray::create(0, false);
    storage->putIndirectObject(PDFReferenceId{6, 0}, fields);
    form->put("Fields", ref(6));
    // The answer is the array and not reference 6, so the last step of the path is resolved like
    // those before it.
    EXPECT_EQ(s->getObjectAtPath(catalog, path), fields);
    EXPECT_EQ(errorCodeOf([&] { s->getObjectAtPath(nullptr, path); }), 2);

    // The preset values show that a refused call leaves its outputs alone: with one identifier of
    // the two set, first is still "x".
    KPL::KPLSysString first = "x", second = "y";
    KPL::CPDFMetadataStorage::FileFacts facts = storage->getFileFacts();
    facts.identifiers[0] = "abc";
    storage->setFileFacts(facts);
    EXPECT_FALSE(s->getFileIdentifiers(first, second));
    EXPECT_EQ(first, "x");
    facts.identifiers[1] = "def";
    storage->setFileFacts(facts);
    ASSERT_TRUE(s->getFileIdentifiers(first, second));
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(second, "def");
}

TEST_F(MetadataStoreObjectSourceTest, OutputIntentsAreReadFromTheStoredObjects) {
    // The stored streams are taken as they are: this source has no conversion to ask for.
    std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/common/libcmm/profiles/builtin-cmyk.icc", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string profile = bytes.str();
    // A profile that could not be opened leaves an empty string and stops the test here. 128 bytes
    // is the length of the ICC header, so there must be data after it.
    ASSERT_GT(profile.size(), 128u);
    auto stream = [&](const std::string& data) {
        return IPDFStream::create(f(), KPL::IInputStream::createFromMemory(f(), data.data(), int32_t(data.size()),
                                                                          true, false),
                                  0);
    };
    storage->putIndirectObject(PDFReferenceId{5, 0}, stream(profile));
    storage->putIndirectObject(PDFReferenceId{6, 0}, stream("abc"));
    auto fileSpec = IPDFDictionary::create(f(), 0);
    auto ef = IPDFDictionary::create(f(), 0);
    // The embedded stream hangs under EF and F, which is why the URL is expected as embedded data
    // and not as an outside file.
    ef->put("F", ref(6));
    fileSpec->put("EF", ef);
    auto urls = IPDFArray::create(0, false);
    urls->append(fileSpec);
    auto profileRef = IPDFDictionary::create(f(), 0);
    profileRef->put("URLs", urls);
    auto intent = IPDFDictionary::create(f(), 0);
    intent->put("S", IPDFName::create(f(), "GTS_PDFX"));
    intent->put("DestOutputProfile", ref(5));
    intent->put("DestOutputProfileRef", profileRef);
    auto intents = IPDFArray::create(0, false);
    intents->append(intent);
    catalog->put("OutputIntents", intents);
    auto domCatalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
    // The catalog must be complete before this line, as the intents are expected right after
    // construction.
    CDocumentObjectUnpacker unpacker(root, nullptr, source(0, 7), domCatalog, 77);
    ASSERT_EQ(unpacker.outputIntents.size(), 1u);
    ASSERT_TRUE(unpacker.outputIntents[0]->getDestOutputProfile());
    EXPECT_EQ(unpacker.outputIntents[0]->getDestOutputProfile()->getColorSpaceSignature(), 0x434D594Bu);  // 'CMYK'
    ASSERT_EQ(unpacker.outputIntents[0]->getURLs().size(), 1u);
    EXPECT_EQ(unpacker.outputIntents[0]->getURLs()[0]->getKind(), KPL::IFileSpec::eEmbeddedData);
}

}  // namespace
}  // namespace TulnOrvo::test
