// The PDF object store: numbering, roots and placeholders, resolution by
// ordinary and far references, dirty flags, clones and walks.
#include "objectstore.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Checks a store that keeps PDF objects under references, each entry with a dirty flag. An entry
// is made empty by reserving a reference or asking for a new one, gets its object through
// setObject(), and is then found by ordinary or far reference; addObject() does all this in one
// call. The root is an entry as well, under a given reference or a placeholder numbered -1. Each
// test starts with an empty store of origin 77, and the later tests cover array resolution, walks,
// clones and the search for a store by its root.
class ObjectStoreTest : public RootTest {
protected:
    KPL::shared_ptr<CObjectStore> store = KPL::makeObject<CObjectStore>(f(), 77);
    static KPL::shared_ptr<IPDFReference> ref(int32_t n, int32_t g) { return IPDFReference::create(PDFReferenceId{n, g}); }
    KPL::shared_ptr<IPDFDictionary> dict() const { return IPDFDictionary::create(f(), 4); }
};

TEST_F(ObjectStoreTest, NumbersStartAtZeroAndPassTheRootPlaceholder) {
    EXPECT_EQ(errorCodeOf([&] { IPDFObjectStore::create(nullptr, 1); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IPDFReference> a = store->newReference();
    EXPECT_EQ(a->getObjectNumber(), 0);
    EXPECT_EQ(a->getGeneration(), 0);
    EXPECT_EQ(store->newReference()->getObjectNumber(), 1);
    KPL::shared_ptr<CObjectStore> other = KPL::makeObject<CObjectStore>(f(), 77);
    // Without a reference the root goes under the placeholder, which takes no number away from
    // ordinary objects.
    other->setRoot(dict(), nullptr);
    EXPECT_TRUE(other->rootIsReserved());
    EXPECT_EQ(other->getRootReference()->getFarReference().objectNumber, -1);
    EXPECT_EQ(other->newReference()->getObjectNumber(), 0);  // only the placeholder so far
    KPL::shared_ptr<IPDFReference> big = ref(41, 0);
    other->reserveReference(big);
    // Numbering goes on from the highest number held and leaves gaps alone: with 0 and 41 taken,
    // 42 comes next and not 1.
    EXPECT_EQ(other->newReference()->getObjectNumber(), 42);
    // A second placeholder root is refused: the key is taken.
    EXPECT_EQ(errorCodeOf([&] { other->setRoot(dict(), nullptr); }), KPL::KPL_ERR_UNDEFINED);
    KPL::shared_ptr<IPDFReference> again = ref(41, 0);
    // This is another reference object with the same number and generation, so entries are told
    // apart by value and not by pointer.
    EXPECT_EQ(errorCodeOf([&] { other->reserveReference(again); }), KPL::KPL_ERR_UNDEFINED);
    // The largest number there is cannot be followed.
    KPL::shared_ptr<IPDFReference> last = ref(INT32_MAX, 0);
    other->reserveReference(last);
    // INT32_MAX + 1 would overflow, so the call has to fail instead of wrapping into negative
    // numbers, where the placeholder lies.
    EXPECT_EQ(errorCodeOf([&] { other->newReference(); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(ObjectStoreTest, ResolvingByOrdinaryAndFarReferences) {
    KPL::shared_ptr<IPDFDictionary> d = dict();
    KPL::shared_ptr<IPDFReference> r = store->addObject(d);
    EXPECT_TRUE(store->getEntryFlag(r));  // added objects are dirty
    EXPECT_EQ(store->resolve(r).get(), d.get());
    KPL::shared_ptr<IPDFFarReference> far = store->getFarReference(r);
    const PDFFarReferenceId id = far->getFarReference();
    // The first word is the origin given at construction. The second names the owner: the store's
    // own identity for an object numbered here, the origin again for a registered reference, as
    // checked further down.
    EXPECT_EQ(id.storeWord1, 77u);
    EXPECT_EQ(id.storeWord2, store->getStoreIdentity());  // numbered here
    EXPECT_EQ(store->resolve(far).get(), d.get());
    EXPECT_TRUE(store->contains(far));
    // The right numbers with another owner name nothing here, but still mark the entry.
    auto foreign = IPDFFarReference::create(PDFFarReferenceId{77, 12345, id.objectNumber, id.generation});
    EXPECT_FALSE(store->contains(foreign));
    EXPECT_EQ(errorCodeOf([&] { store->resolve(foreign); }), KPL::KPL_ERR_PDF_OBJECT_NOT_FOUND);
    // addObject() left the entry dirty, so the flag is cleared first; otherwise the next check
    // would pass without markDirty() doing anything.
    store->setObject(d, r, false);
    store->markDirty(foreign);
    EXPECT_TRUE(store->getEntryFlag(r));
    // Registered references keep the origin as owner; an empty entry does not resolve.
    KPL::shared_ptr<IPDFReference> fromFile = ref(5, 2);
    store->reserveReference(fromFile);
    EXPECT_EQ(store->getFarReference(fromFile)->getFarReference().storeWord2, 77u);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { store->resolve(fromFile); }, &text), KPL::KPL_ERR_PDF_OBJECT_NOT_FOUND);
    EXPECT_NE(text.find("Object 5, Generation 2"), std::string::npos) << text;
    // Everything else passes through unchanged.
    KPL::shared_ptr<IPDFObject> n = IPDFInteger::create(3);
    EXPECT_EQ(store->resolve(n).get(), n.get());
    // Null resolves to null without an error, so a caller may pass on an absent value.
    EXPECT_FALSE(store->resolve(nullptr));
    // setObject() only fills an entry that exists; it makes none for an unknown reference.
    EXPECT_EQ(errorCodeOf([&] { store->setObject(d, ref(99, 0), true); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { store->setObject(nullptr, r, true); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { store->getFarReference(ref(99, 0)); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { store->contains(n); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(ObjectStoreTest, TheRootAndItsFarReference) {
    // A missing root is answered differently by each call: three distinct error codes, and a plain
    // false from rootIsDirty(), which may therefore be asked at any time.
    EXPECT_EQ(errorCodeOf([&] { store->getRoot(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { store->markRootDirty(); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_FALSE(store->rootIsDirty());
    EXPECT_EQ(errorCodeOf([&] { store->clearRootDirty(); }), KPL::KPL_ERR_GENERAL);
    KPL::shared_ptr<IPDFDictionary> page = dict();
    KPL::shared_ptr<IPDFReference> r;
    // The null variable comes back holding a new reference. Had it stayed null, setRoot() would
    // have used the placeholder and rootIsReserved() below would be true.
    store->reserveReference(r);
    store->setRoot(page, r);
    EXPECT_FALSE(store->rootIsDirty());  // the root enters clean
    EXPECT_FALSE(store->rootIsReserved());
    EXPECT_EQ(store->getRoot().get(), page.get());
    // Pointers are compared here: both ways of asking give the same far reference object.
    EXPECT_EQ(store->getFarReference(r).get(), store->getRootReference().get());
    store->markRootDirty();
    EXPECT_TRUE(store->rootIsDirty());
    store->clearRootDirty();
    EXPECT_FALSE(store->rootIsDirty());
    // Dirty through a container nested in the root.
    KPL::shared_ptr<IPDFArray> kids = IPDFArray::create(0, false);
    KPL::shared_ptr<IPDFDictionary> inner = dict();
    kids->append(inner);
    page->put("Kids", kids);
    // The inner dictionary has no reference of its own and lies two levels down, in the Kids array
    // of the root. The store has to search its entries for it and mark the one that holds it.
    store->markDirty(inner);
    EXPECT_TRUE(store->rootIsDirty());
    store->clearRootDirty();
    store->markDirty(dict());  // held nowhere: nothing changes
    EXPECT_FALSE(store->rootIsDirty());
    EXPECT_EQ(errorCodeOf([&] { store->markDirty(IPDFInteger::create(1)); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { store->markDirty(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // An unknown reference is an error, unlike the unknown dictionary above, which is ignored.
    EXPECT_EQ(errorCodeOf([&] { store->markDirty(ref(50, 0)); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(ObjectStoreTest, ResolveArrayMakesANewArrayOnlyWhenItMust) {
    KPL::shared_ptr<IPDFArray> plain = IPDFArray::create(0, true);
    plain->append(IPDFInteger::create(1));
    // resolveArray() may replace the pointer it is given, so a second one is passed and the first
    // kept for comparison.
    KPL::shared_ptr<IPDFArray> same = plain;
    store->resolveArray(same);
    EXPECT_EQ(same.get(), plain.get());
    KPL::shared_ptr<IPDFDictionary> d = dict();
    KPL::shared_ptr<IPDFObject> one = IPDFInteger::create(1), three = IPDFInteger::create(3);
    KPL::shared_ptr<IPDFArray> mixed = IPDFArray::create(0, true);
    mixed->append(one);
    // addObject() returns a reference, which makes this the one element that needs resolving.
    mixed->append(store->addObject(d));
    mixed->append(three);
    KPL::shared_ptr<IPDFArray> out = mixed;
    store->resolveArray(out);
    ASSERT_NE(out.get(), mixed.get());
    EXPECT_TRUE(out->isExecutable());
    ASSERT_EQ(out->getSize(), 3u);
    EXPECT_EQ(out->get(1).get(), d.get());
    EXPECT_EQ(out->get(0)->getType(), ePDFInteger);
    EXPECT_EQ(mixed->getElementType(1), ePDFReference);  // the array passed in is unchanged
    KPL::shared_ptr<IPDFArray> none;
    EXPECT_EQ(errorCodeOf([&] { store->resolveArray(none); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// The context must point to a vector of exactly this pair type, since the cast from void* is not
// checked.
void collect(CObjectStore&, void* context, const PDFFarReferenceId& id, const KPL::shared_ptr<IPDFObject>&, bool dirty) {
    static_cast<std::vector<std::pair<int32_t, bool>>*>(context)->push_back({id.objectNumber, dirty});
}

TEST_F(ObjectStoreTest, ClonesAreDeepAndWalksGoInKeyOrder) {
    KPL::shared_ptr<IPDFDictionary> d = dict();
    d->put("Type", IPDFName::create(f(), "Page"));
    store->setRoot(d, nullptr);
    KPL::shared_ptr<IPDFReference> r3 = ref(3, 0);
    store->reserveReference(r3);
    store->setObject(IPDFInteger::create(30), r3, true);
    KPL::shared_ptr<IPDFReference> r1 = ref(1, 0);
    store->reserveReference(r1);
    store->setObject(dict(), r1, false);
    std::vector<std::pair<int32_t, bool>> seen;
    store->forEachEntry(&collect, &seen);
    // Entries went in as root, 3, 1 and come out by key. Keys compare as unsigned, so the
    // placeholder's -1 is the largest and the root comes last.
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, bool>>{{1, false}, {3, true}, {-1, false}}));
    EXPECT_EQ(errorCodeOf([&] { store->forEachEntry(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // Every entry holds an object at this point, which cloning requires. The empty entry is added
    // only afterwards, to make the same call fail.
    KPL::shared_ptr<IPDFObjectStore> copy = store->clone();
    auto* c = dynamic_cast<CObjectStore*>(copy.get());
    ASSERT_TRUE(c);
    EXPECT_NE(c->getStoreIdentity(), store->getStoreIdentity());
    // The copy keeps the origin although its own identity is new. r3 was registered and not
    // numbered here, so its far reference names 77 as owner, which the copy shares.
    EXPECT_EQ(c->getOriginIdentity(), 77u);
    EXPECT_EQ(copy->getRootReference().get(), store->getRootReference().get());  // shared
    EXPECT_NE(copy->getRoot().get(), d.get());                                   // deep
    EXPECT_TRUE(c->getEntryFlag(r3));
    // The source store's far references name the copy's entries too.
    EXPECT_EQ(copy->resolve(store->getFarReference(r3))->getType(), ePDFInteger);
    // An entry without object cannot be copied.
    KPL::shared_ptr<IPDFReference> empty = store->newReference();
    EXPECT_EQ(errorCodeOf([&] { store->clone(); }), KPL::KPL_ERR_UNDEFINED);
    (void)empty;
}

TEST_F(ObjectStoreTest, FindStoreWithRoot) {
    auto a = KPL::makeObject<CObjectStore>(f(), 1), b = KPL::makeObject<CObjectStore>(f(), 1),
         c = KPL::makeObject<CObjectStore>(f(), 1);
    a->setRoot(dict(), nullptr);  // a placeholder root never matches
    KPL::shared_ptr<IPDFReference> r = ref(12, 0);
    b->reserveReference(r);
    b->setRoot(dict(), r);
    std::vector<KPL::shared_ptr<CObjectStore>> stores{a, b};
    EXPECT_EQ(CObjectStore::findStoreWithRoot(ref(12, 0), stores).get(), b.get());
    // The generation counts as well: 12 with generation 1 is not the root of b.
    EXPECT_FALSE(CObjectStore::findStoreWithRoot(ref(12, 1), stores));
    EXPECT_FALSE(CObjectStore::findStoreWithRoot(ref(-1, -1), stores));
    stores.push_back(c);  // without a root
    // 13 matches neither a nor b, so the search gets as far as c, and a store without a root is an
    // error there.
    EXPECT_EQ(errorCodeOf([&] { CObjectStore::findStoreWithRoot(ref(13, 0), stores); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { CObjectStore::findStoreWithRoot(nullptr, stores); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // The number fills the upper 32 bits and the generation the lower, so (1, 2) gives 4294967298.
    // With -1 in both, all bits are set, which puts the placeholder above every ordinary key.
    EXPECT_EQ(CObjectStore::referenceKey(ref(1, 2)), (uint64_t(1) << 32) | 2u);
    EXPECT_GT(CObjectStore::referenceKey(ref(-1, -1)), CObjectStore::referenceKey(ref(INT32_MAX, 0)));
}

}  // namespace
}  // namespace TulnOrvo::test
