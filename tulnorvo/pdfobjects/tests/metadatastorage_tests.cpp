// The PDF metadata storage: the object-number supply, the object table and
// modified set, pages and their annotations, the open action, the outline
// walk, name-tree lookups and references from DOM identifiers.
#include <climits>
#include <map>

#include "domcatalog.h"
#include "pdfmetadatastorage.h"
#include "testsupport.h"

using namespace TulnOrvo;
using KPL::shared_ptr;

namespace {

// A DOM catalog that knows names only.
class CNamesCatalog : public KPL::IDOMCatalog {
public:
    // Filled directly by the tests; getName looks identifiers up here, and the other lookups
    // answer with nothing found.
    std::map<uint64_t, std::string> names;

    KPL::CClassID getClassID() const override { return KPL::CClassID(9, 9, 9, 9); }
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    uint64_t getIdForObjectRef(int32_t, int32_t) override { return 0; }
    uint64_t getId(std::string_view) override { return 0; }
    bool setObject(uint64_t, const shared_ptr<KPL::IRCObject>&) override { return false; }
    bool registerIdForObjectRef(uint64_t, int32_t, int32_t) override { return false; }
    bool clearObject(uint64_t) override { return false; }
    bool getObject(uint64_t, shared_ptr<KPL::IRCObject>&) override { return false; }
    bool getName(uint64_t id, KPL::KPLSysString& out) override {
        auto it = names.find(id);
        // An unknown identifier leaves the output string as it was.
        if (it == names.end()) return false;
        out.assign(it->second.data(), it->second.size());
        return true;
    }
    uint64_t findId(std::string_view, bool) override { return 0; }
    uint64_t findIdForObjectRef(int32_t, int32_t, bool) override { return 0; }
    uint64_t getIdAt(uint32_t) override { return 0; }
    uint32_t getEntryCount() override { return 0; }
    KPL::KPLSysString makeObjectRefName(int32_t, int32_t) const override { return {}; }
};

// GoogleTest builds a new fixture for each test, so object numbers, pages and flags do not carry
// over. The helpers make objects of generation 0 and put them into the table of this storage.
class MetadataStorageTest : public ::testing::Test {
protected:
    shared_ptr<pdftest::CTestRoot> root = pdftest::makeRoot();
    shared_ptr<CNamesCatalog> domCatalog = KPL::makeObject<CNamesCatalog>();
    shared_ptr<KPL::CPDFMetadataStorage> storage = KPL::makeObject<KPL::CPDFMetadataStorage>();

    // The storage starts with a session and a DOM catalog, but with no PDF catalog and no object
    // numbers to give out. Some tests check that state first. A failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        KPL::CPDFMetadataStorage::Data data;
        data.session = shared_ptr<KPL::ISession>(root);
        data.catalog = domCatalog;
        ASSERT_TRUE(storage->init(data));
    }
    static shared_ptr<IPDFReference> ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    shared_ptr<IPDFDictionary> dict(std::initializer_list<std::pair<const char*, shared_ptr<IPDFObject>>> entries) {
        shared_ptr<IPDFDictionary> d = IPDFDictionary::create(root.get(), 0);
        for (const auto& [k, v] : entries) d->put(k, v);
        return d;
    }
    // Returns the same dictionary that went into the table, so a test can compare pointers. Using
    // a number again replaces the earlier object, which the outline tests rely on.
    shared_ptr<IPDFDictionary> object(int32_t n, std::initializer_list<std::pair<const char*, shared_ptr<IPDFObject>>> e) {
        shared_ptr<IPDFDictionary> d = dict(e);
        storage->putIndirectObject(PDFReferenceId{n, 0}, d);
        return d;
    }
    static shared_ptr<IPDFString> str(const char* s) { return IPDFString::create(s, false, false); }
    static shared_ptr<IPDFArray> array(std::initializer_list<shared_ptr<IPDFObject>> items) {
        KPL::CKPLVector<shared_ptr<IPDFObject>, 1> v;
        for (const auto& i : items) v.push_back(i);
        return IPDFArray::createFromVector(v, false);
    }
    std::vector<int32_t> numbers(int n) {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            shared_ptr<IPDFReference> r = storage->newReference();
            // -1 stands for a supply that gave no reference.
            out.push_back(r ? r->getObjectNumber() : -1);
        }
        return out;
    }
};

TEST_F(MetadataStorageTest, InitTakesTheRecordAndClearsTheFlags) {
    KPL::CClassParams other;
    EXPECT_FALSE(storage->init(other)) << "a record of another kind";
    // Sets a flag and a current page first, so that the second init has something to clear. The
    // record for that init has no DOM catalog and is still accepted.
    storage->setCatalogModified();
    storage->setCurrentPage(4, PDFReferenceId{12, 0});
    KPL::CPDFMetadataStorage::Data data;
    data.session = shared_ptr<KPL::ISession>(root);
    ASSERT_TRUE(storage->init(data));
    EXPECT_FALSE(storage->isCatalogModified());
    EXPECT_EQ(storage->getCurrentPageNumber(), 0);
}

TEST_F(MetadataStorageTest, TheIdSupplyUsesUpCountedRangesOnly) {
    EXPECT_FALSE(storage->newReference());
    // A pair is a first number and a count, and pairs are used in the order they were pushed. (5,
    // 2) gives 5 and 6. A count of 0 does not mean empty: (7, 0) keeps on giving, here 7, 8 and 9,
    // and 10 for the dictionary below.
    storage->pushIdPair(5, 2);
    storage->pushIdPair(7, 0);
    EXPECT_EQ(numbers(5), (std::vector<int32_t>{5, 6, 7, 8, 9}));
    shared_ptr<KPL::CPDFMetadataStorage> other = KPL::makeObject<KPL::CPDFMetadataStorage>();
    // 1 + INT_MAX does not fit an int32_t, so a range end computed that way would overflow. The
    // supply must still count 1, 2, 3.
    other->pushIdPair(1, INT_MAX);
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(other->newReference()->getObjectNumber(), i);
    // A new dictionary takes a number, enters the table and is marked modified.
    shared_ptr<IPDFDictionary> d;
    shared_ptr<IPDFReference> r;
    ASSERT_TRUE(storage->createNewDictionary(d, r));
    EXPECT_EQ(r->getObjectNumber(), 10);
    // The cast brings both pointers to the same base type before they are compared.
    EXPECT_EQ(storage->lookupIndirectObject(r).get(), static_cast<IPDFObject*>(d.get()));
    EXPECT_EQ(storage->getModified().count(PDFReferenceId{10, 0}), 1u);
    // A storage without any range has no number for the dictionary, so the call fails.
    EXPECT_FALSE(KPL::makeObject<KPL::CPDFMetadataStorage>()->createNewDictionary(d, r));
}

TEST_F(MetadataStorageTest, PagesAnnotationsAndTheOpenAction) {
    // The Annots array holds three kinds of element: a reference to this dictionary, a direct
    // dictionary and an integer, which is no annotation. The page names the array by reference (21
    // 0), so the lookup has to resolve the array first and then the element.
    const shared_ptr<IPDFDictionary> annot = object(20, {{"Subtype", IPDFName::create(root.get(), "Text")}});
    storage->putIndirectObject(PDFReferenceId{21, 0}, array({ref(20), dict({}), IPDFInteger::create(3)}));
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageReference = ref(4);
    entry.pageDictionary = dict({{"Annots", ref(21)}});
    entry.boxes[0] = KPL::RectTmpl<double>{0, 0, 612, 792};
    storage->registerPage(1, PDFReferenceId{4, 0}, entry);
    // The page was registered as number 1, so its neighbours 0 and 2 both have to come back empty.
    EXPECT_FALSE(storage->getPageReference(0));
    EXPECT_FALSE(storage->getPageReference(2));
    ASSERT_TRUE(storage->getPageReference(1));
    EXPECT_EQ(storage->getPageBox(PDFReferenceId{4, 0}).height, 792);
    // A page that was never registered gives a box of width -1.
    EXPECT_EQ(storage->getPageBox(PDFReferenceId{5, 0}).width, -1);
    PDFReferenceId r;
    EXPECT_EQ(storage->getPageAnnotation(PDFReferenceId{4, 0}, 0, r).get(), annot.get());
    EXPECT_EQ(r, (PDFReferenceId{20, 0}));
    // Clears the (20 0) left by the previous call, so that the check below cannot pass or fail on
    // a stale number.
    r = PDFReferenceId{};
    EXPECT_TRUE(storage->getPageAnnotation(PDFReferenceId{4, 0}, 1, r));
    EXPECT_EQ(r.objectNumber, -1);  // a direct element gives no reference
    // Index 2 is the integer and index 3 is past the end; both give null.
    EXPECT_FALSE(storage->getPageAnnotation(PDFReferenceId{4, 0}, 2, r));
    EXPECT_FALSE(storage->getPageAnnotation(PDFReferenceId{4, 0}, 3, r));
    storage->markPageAnnotsModified(PDFReferenceId{4, 0});
    // The modified object is the array (21 0), since Annots is a reference to it.
    EXPECT_EQ(storage->getModified().count(PDFReferenceId{21, 0}), 1u);

    EXPECT_FALSE(storage->setOpenAction(ref(4)));  // no catalog yet
    storage->setCatalog(dict({}));
    ASSERT_TRUE(storage->setOpenAction(ref(4)));
    EXPECT_TRUE(storage->isCatalogModified());
    EXPECT_TRUE(storage->getCatalog()->get("OpenAction"));
    // A null action removes the entry from the catalog.
    storage->setOpenAction(nullptr);
    EXPECT_FALSE(storage->getCatalog()->get("OpenAction"));
}

TEST_F(MetadataStorageTest, TheOutlineWalkDescendsIntoClosedItemsAndEndsOnParentLoops) {
    // Root 1: A (Count -2: closed) holds B and C; D follows A. E's parent chain loops.
    storage->setCatalog(dict({{"Outlines", ref(1)}}));
    object(1, {{"First", ref(10)}});
    // The expected walk goes from 10 down to its First, 11, at depth 1, then by Next to 12. 12 has
    // no Next, so the walk climbs to its parent 10 and takes that item's Next, 13, back at depth
    // 0. 13 has no Next either and its parent is the outline root, which ends the walk.
    object(10, {{"Count", IPDFInteger::create(-2)}, {"First", ref(11)}, {"Next", ref(13)}, {"Parent", ref(1)}});
    object(11, {{"Next", ref(12)}, {"Parent", ref(10)}});
    object(12, {{"Parent", ref(10)}});
    object(13, {{"Parent", ref(1)}});
    // 14 and 15 are each other's parent and have neither First nor Next. Climbing from 14 would go
    // round for ever unless the loop is noticed.
    object(14, {{"Parent", ref(15)}});
    object(15, {{"Parent", ref(14)}});
    int32_t depth = 0;
    std::vector<std::pair<int32_t, int32_t>> walk;
    shared_ptr<IPDFReference> item;
    // A null item asks for the first one, and each result is passed back in to get the next. The
    // limit of 10 makes a walk that fails to end show up as a wrong list instead of a hanging
    // test.
    while ((item = storage->nextOutlineItem(item, depth)) && walk.size() < 10)
        walk.emplace_back(item->getObjectNumber(), depth);
    EXPECT_EQ(walk, (std::vector<std::pair<int32_t, int32_t>>{{10, 0}, {11, 1}, {12, 1}, {13, 0}}));
    EXPECT_FALSE(storage->nextOutlineItem(ref(14), depth));
}

TEST_F(MetadataStorageTest, TheOutlineWalkEndsWhereItemsLeadBack) {
    // Each call starts with a null item and depth 0. The arguments carry no record of the items
    // already seen, so a walk must not be cut short by what an earlier one visited.
    auto walk = [&] {
        int32_t depth = 0;
        std::vector<int32_t> out;
        shared_ptr<IPDFReference> item;
        while ((item = storage->nextOutlineItem(item, depth)) && out.size() < 10) out.push_back(item->getObjectNumber());
        return out;
    };
    storage->setCatalog(dict({{"Outlines", ref(1)}}));
    object(1, {{"First", ref(20)}});
    // A's Next leads to B, whose Next leads back to A.
    object(20, {{"Next", ref(21)}, {"Parent", ref(1)}});
    // After 21 the Next is 20, which was already given, so the walk stops at two items.
    object(21, {{"Next", ref(20)}, {"Parent", ref(1)}});
    EXPECT_EQ(walk(), (std::vector<int32_t>{20, 21}));
    // An open item whose First names itself; a second walk starts afresh.
    object(20, {{"Count", IPDFInteger::create(1)}, {"First", ref(20)}, {"Parent", ref(1)}});
    // This 20 replaced the earlier one and has no Next. Its First leads to itself, so it must be
    // given once and not again one level deeper.
    EXPECT_EQ(walk(), (std::vector<int32_t>{20}));
    EXPECT_EQ(walk(), (std::vector<int32_t>{20}));
}

TEST_F(MetadataStorageTest, NameTreesAreSearchedWithinTheirLimits) {
    // Names alternates keys and values: "a" has 1 and "c" has 3. The array is kept in a variable
    // because the end of the test changes it.
    const shared_ptr<IPDFArray> leafNames = array({str("a"), IPDFInteger::create(1), str("c"), IPDFInteger::create(3)});
    object(31, {{"Limits", array({str("a"), str("c")})}, {"Names", leafNames}});
    // The middle pair has the integer 9 where a key string belongs. It must not stop the search,
    // as "f" in the pair after it is still expected to be found.
    object(32, {{"Limits", array({str("d"), str("f")})}, {"Names", array({str("d"), IPDFInteger::create(4),
                                                                          IPDFInteger::create(9), str("x"),
                                                                          str("f"), ref(99)})}});
    // The last kid loops back to the root.
    const shared_ptr<IPDFDictionary> root30 = object(30, {{"Kids", array({ref(31), ref(32), ref(30)})}});
    // Turns a result into text: "none" for no value, "R" and the object number for a reference,
    // otherwise the integer. "R99" therefore shows that the reference came back as stored,
    // although no object 99 exists.
    auto value = [&](const char* key) -> std::string {
        shared_ptr<IPDFObject> v = storage->lookupNameTree(str(key), root30);
        int32_t n = 0;
        if (!v) return "none";
        if (v->getType() == ePDFReference) return "R" + std::to_string(KPL::dynamicCast<IPDFReference>(v)->getObjectNumber());
        return v->getInt(n) ? std::to_string(n) : "?";
    };
    EXPECT_EQ(value("a"), "1");
    EXPECT_EQ(value("c"), "3");  // equal to a bound
    EXPECT_EQ(value("f"), "R99");  // unresolved
    // The misses are of different kinds. "b" and "e" lie within the limits of a leaf but are not
    // in it, "g" is past the last leaf, and "cc" falls between "c" and "d". Object 30 is its own
    // kid and has no Limits to rule it out, so a search without a match must also notice that
    // loop.
    EXPECT_EQ(value("b"), "none");
    EXPECT_EQ(value("e"), "none");
    EXPECT_EQ(value("g"), "none");
    EXPECT_EQ(value("cc"), "none");
    // The leaf became a table at the first lookup.
    leafNames->set(1, IPDFInteger::create(100));
    // Index 1 of the array is the value of "a". The lookup still gives 1 and not 100, so changes
    // to a Names array are not seen once its leaf has been searched.
    EXPECT_EQ(value("a"), "1");
    EXPECT_FALSE(storage->lookupNameTree(str("a"), nullptr));
}

TEST_F(MetadataStorageTest, DomIdentifiersOfObjectsGiveTheirReferences) {
    // Identifier 2 lacks the second number, 3 has another form of name, and the first number of 5
    // does not fit an int32_t. Identifier 4 is accepted: a minus sign, a space before the second
    // number and text after it do no harm, which gives (-3, 7). Identifier 6 below has no name at
    // all.
    domCatalog->names = {{1, "KPLDOMid_12_0"}, {2, "KPLDOMid_12"}, {3, "Page1"}, {4, "KPLDOMid_-3_ 7tail"},
                         {5, "KPLDOMid_99999999999_0"}};
    struct Case {
        uint64_t id;
        bool ok;
        PDFReferenceId reference;
    };
    const Case cases[] = {{1, true, {12, 0}}, {2, false, {}}, {3, false, {}}, {4, true, {-3, 7}}, {5, false, {}},
                          {6, false, {}}};
    for (const Case& c : cases) {
        // 77 is a marker: when the call fails, the caller's reference has to keep it.
        PDFReferenceId r{77, 77};
        EXPECT_EQ(storage->referenceFromDOMId(c.id, r), c.ok) << c.id;
        EXPECT_EQ(r, c.ok ? c.reference : (PDFReferenceId{77, 77})) << c.id;
    }
}

// A reference resolves to the object of its number and generation only;
// equal references give the same object; other objects are themselves and a
// stored reference is not followed.
TEST_F(MetadataStorageTest, IndirectObjectsByNumberAndGeneration) {
    const shared_ptr<IPDFDictionary> d = IPDFDictionary::create(root.get(), 0);
    const shared_ptr<IPDFObject> chained = IPDFReference::create(PDFReferenceId{41, 0});
    // Generation 2 is used so that asking for 40 with generation 0 or 1 must miss, although the
    // number matches.
    storage->putIndirectObject(PDFReferenceId{40, 2}, d);
    storage->putIndirectObject(PDFReferenceId{42, 0}, chained);
    // The free functions are called through a const reference, so they must work without changing
    // the storage.
    const KPL::CPDFMetadataStorage& s = *storage;
    EXPECT_EQ(TulnOrvo::resolveIndirectObject(s, IPDFReference::create(PDFReferenceId{40, 2})).get(),
              static_cast<IPDFObject*>(d.get()));
    EXPECT_EQ(TulnOrvo::lookupIndirectObject(s, IPDFReference::create(PDFReferenceId{40, 2})).get(),
              static_cast<IPDFObject*>(d.get()));
    EXPECT_EQ(TulnOrvo::resolveIndirectObject(s, IPDFReference::create(PDFReferenceId{40, 0})), nullptr);
    EXPECT_EQ(TulnOrvo::lookupIndirectObject(s, IPDFReference::create(PDFReferenceId{40, 1})), nullptr);
    EXPECT_EQ(TulnOrvo::resolveIndirectObject(s, d), d);
    EXPECT_EQ(TulnOrvo::resolveIndirectObject(s, nullptr), nullptr);
    EXPECT_EQ(TulnOrvo::lookupIndirectObject(s, nullptr), nullptr);
    // Object 42 is itself a reference to 41, and 41 is not in the table. Following it would give
    // null, so getting the stored reference back shows that resolving stops after one step.
    EXPECT_EQ(TulnOrvo::resolveIndirectObject(s, IPDFReference::create(PDFReferenceId{42, 0})), chained);
}

TEST_F(MetadataStorageTest, InitRefusesOtherRecords) {
    KPL::CClassParams other;
    // Unlike the fixture's storage, this one has never been initialized, and it must refuse the
    // plain base record too.
    EXPECT_FALSE(KPL::makeObject<KPL::CPDFMetadataStorage>()->init(other));
    // The member function follows the same rules as the free ones: an unknown number gives null,
    // and an object that is not a reference comes back as itself.
    EXPECT_EQ(storage->resolveIndirectObject(ref(404)), nullptr);
    const shared_ptr<IPDFObject> n = IPDFInteger::create(5);
    EXPECT_EQ(storage->resolveIndirectObject(n), n);
}

}  // namespace
