// The object-store dictionary base: typed readers, the compare-then-write
// setters, array and store-reference entries, name-tree insertion and the
// tree walks; the quarter-turn matrix and the far-reference value objects.
#include <vector>

#include "interactivesupport.h"
#include "objectstoredict.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;

// Adds nothing to the base; the tests call the base's own methods on it.
class CBound : public CObjectStoreDictImplementation {};

// A store made around a dictionary, with an object bound to it. The store is declared before the
// object because the constructor body hands it to init. A test keeps the dictionary it passed in
// and so can look at the entries directly, while rootDirty tells whether a call marked the root as
// changed.
struct Bound {
    KPL::shared_ptr<CObjectStore> store;
    CBound object;
    explicit Bound(const Dict& d) : store(storeOf(d)) { object.init(root(), store); }
    Dict dict() { return object.getDictionary(); }
    bool rootDirty() const { return store->rootIsDirty(); }
};

TEST(ObjectStoreDict, InitRefusesNulls) {
    CBound b;
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, b.init(nullptr, storeOf(D({}))));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, b.init(root(), nullptr));
    // Both refused calls leave the object unbound, and the two methods then differ in their error:
    // reading the dictionary raises KPL_ERR_UNDEFINED, asking for a sub-dictionary to be made
    // raises KPL_ERR_GENERAL.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, b.getDictionary());
    EXPECT_KPL_ERROR(KPL::KPL_ERR_GENERAL, b.getOrCreateSubDictionary("MK"));
}

TEST(ObjectStoreDict, RootThatIsNoDictionaryIsRefused) {
    auto store = KPL::makeObject<CObjectStore>(factory(), 7);
    store->setRoot(A({I(1)}), nullptr);
    CBound b;
    // Binding does not look at the root, so an array gets past init and is refused only when the
    // dictionary is asked for.
    b.init(root(), store);
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, b.getDictionary());
}

// Without a store nothing could be marked: a setter given a dictionary of
// its own refuses before it writes.
TEST(ObjectStoreDict, SettersWithoutAStoreWriteNothing) {
    struct Case {
        const char* name;
        // Receives the dictionary to write to as an explicit argument, so the setter has a target
        // even though the object is bound to nothing.
        std::function<void(CBound&, const Dict&)> set;
    };
    const Case cases[] = {
        {"text", [](CBound& o, const Dict& d) { o.setTextEntry("K", "x", d); }},
        {"name", [](CBound& o, const Dict& d) { o.setNameEntry("K", "N", "I", d); }},
        {"name default", [](CBound& o, const Dict& d) { o.setNameEntry("P", "I", "I", d); }},
        {"integer", [](CBound& o, const Dict& d) { o.setIntegerEntry("K", 3, 0, d); }},
        {"boolean", [](CBound& o, const Dict& d) { o.setBooleanEntry("K", true, false, d); }},
        {"object", [](CBound& o, const Dict& d) { o.setObjectEntry("K", I(1), d); }},
        {"object null", [](CBound& o, const Dict& d) { o.setObjectEntry("P", nullptr, d); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBound b;
        // K is absent and P present, so both kinds of change would show: the cases on K would add
        // an entry, and those on P would remove one, by a value equal to the default or by a null
        // object.
        Dict d = D({{"P", N("Kept")}});
        EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, c.set(b, d));
        // Checked after the error as well, since a setter that wrote first and then failed to mark
        // would raise the same code.
        EXPECT_EQ(text(d->get("K")), "none");
        EXPECT_EQ(text(d->get("P")), "/Kept");
    }
}

TEST(ObjectStoreDict, SubDictionaries) {
    Bound b(D({{"Int", I(3)}, {"Ref", ref(5)}}));
    putObject(b.store, 5, D({{"K", I(1)}}));
    // A missing key and a value of another type both give null and raise nothing. The reference
    // under Ref is followed to object 5.
    EXPECT_FALSE(b.object.getSubDictionary("Absent"));
    EXPECT_FALSE(b.object.getSubDictionary("Int"));
    ASSERT_TRUE(b.object.getSubDictionary("Ref"));
    EXPECT_EQ(b.object.getSubDictionary("Ref")->get("K")->getType(), ePDFInteger);
    // The lookups so far were reads, and none of them may mark the root.
    EXPECT_FALSE(b.rootDirty());
    // An integer under the key is replaced by a new empty direct dictionary.
    Dict made = b.object.getOrCreateSubDictionary("Int");
    ASSERT_TRUE(made);
    EXPECT_EQ(b.dict()->get("Int")->getType(), ePDFDictionary);
    // The dictionary handed out is the very object stored, so what a caller writes into it lands
    // in the tree.
    EXPECT_EQ(b.dict()->get("Int").get(), static_cast<IPDFObject*>(made.get()));
    EXPECT_TRUE(b.rootDirty());
    // An existing one is handed out as it is.
    EXPECT_EQ(b.object.getOrCreateSubDictionary("Ref")->get("K")->getType(), ePDFInteger);
}

TEST(ObjectStoreDict, TypedReadersResolveAndFallBack) {
    Bound b(D({{"B", B(true)}, {"I", ref(4)}, {"Re", R(2)}, {"T", S("abc")}, {"Nm", N("On")}, {"NotName", S("x")}}));
    putObject(b.store, 4, I(9));
    EXPECT_TRUE(b.object.getBooleanEntry("B", false));
    // The integer 9 is not turned into true; a value of another type gives the default.
    EXPECT_FALSE(b.object.getBooleanEntry("I", false));
    EXPECT_EQ(b.object.getIntegerEntry("I", -1), 9);
    EXPECT_EQ(b.object.getIntegerEntry("Re", -1), -1);  // a real does not count
    EXPECT_EQ(std::string(b.object.getTextStringEntry("T")), "abc");
    // This reader takes no default: a name where a string is expected gives the empty text.
    EXPECT_EQ(std::string(b.object.getTextStringEntry("Nm")), "");
    EXPECT_EQ(std::string(b.object.getNameEntry("Nm", "Off")), "On");
    EXPECT_EQ(std::string(b.object.getNameEntry("NotName", "Off")), "Off");
}

// A setter first reads what is stored and writes only if that differs. A value equal to the
// default is expressed by having no entry, so setting it removes an existing one. Text is the
// exception and is written each time.
TEST(ObjectStoreDict, SettersWriteOnlyChanges) {
    struct Case {
        const char* name;
        Obj stored;  // under "K", or null
        std::function<void(CBound&)> set;
        // Whether the call must mark the root; a call that changes nothing must leave it unmarked.
        bool dirty;
        std::string after;  // text of "K" afterwards
    };
    // Two integer cases show what counts as stored. A real 3 is not accepted as an integer, so 3
    // is written over it. A reference to object 4, which holds 3, resolves to the same value, so
    // the entry stays "4 0 R". For objects the hash decides: another dictionary with the same
    // content is not written.
    const Case cases[] = {
        {"name equal to default, absent", nullptr, [](CBound& o) { o.setNameEntry("K", "Note", "Note"); }, false,
         "none"},
        {"name equal to default, present", N("Key"), [](CBound& o) { o.setNameEntry("K", "Note", "Note"); }, true,
         "none"},
        {"name already stored", N("Key"), [](CBound& o) { o.setNameEntry("K", "Key", "Note"); }, false, "/Key"},
        {"name changed", N("Key"), [](CBound& o) { o.setNameEntry("K", "Help", "Note"); }, true, "/Help"},
        {"integer over a real of the same value", R(3), [](CBound& o) { o.setIntegerEntry("K", 3, 0); }, true, "3"},
        {"integer through a reference of the same value", ref(4), [](CBound& o) { o.setIntegerEntry("K", 3, 0); },
         false, "4 0 R"},
        {"boolean equal", B(true), [](CBound& o) { o.setBooleanEntry("K", true, false); }, false, "true"},
        {"boolean default removes", B(true), [](CBound& o) { o.setBooleanEntry("K", false, false); }, true, "none"},
        {"object hashing equal", D({{"A", I(1)}}),
         [](CBound& o) { o.setObjectEntry("K", D({{"A", I(1)}})); }, false, "1 dict begin /A 1 def currentdict end"},
        {"object null on absent", nullptr, [](CBound& o) { o.setObjectEntry("K", nullptr); }, false, "none"},
        {"text always written", S("same"), [](CBound& o) { o.setTextEntry("K", "same"); }, true, "(same)"},
        {"remove absent", nullptr, [](CBound& o) { o.removeEntry("K"); }, false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = c.stored ? D({{"K", c.stored}}) : D({});
        Bound b(d);
        // Put in for each case, though only the reference case reads it. It does not mark the
        // root, or the cases that expect no change would fail.
        putObject(b.store, 4, I(3));
        // Keeps the stored object, so that an untouched container can be told from an equal one
        // put in its place.
        Obj before = d->get("K");
        c.set(b.object);
        EXPECT_EQ(b.rootDirty(), c.dirty);
        EXPECT_EQ(text(d->get("K")), c.after);
        // Containers are held as objects: an unchanged one is the same object.
        if (!c.dirty && before && before->getType() == ePDFDictionary) { EXPECT_EQ(d->get("K").get(), before.get()); }
    }
}

TEST(ObjectStoreDict, GivenDictionaryIsMarkedThroughItsEntry) {
    Dict inner = D({});
    Bound b(D({{"Sub", ref(5)}}));
    // The dictionary has to be in the store as object 5 before the setter runs, since the mark
    // goes to the entry it belongs to.
    putObject(b.store, 5, inner);
    // The value D differs from the default S and is therefore written, into inner and not into the
    // bound root. The root stays unmarked, and entry 5 gets the flag instead.
    b.object.setNameEntry("S", "D", "S", inner);
    EXPECT_FALSE(b.rootDirty());
    EXPECT_TRUE(b.store->getEntryFlag(KPL::dynamicCast<IPDFReference>(ref(5))));
    EXPECT_EQ(text(inner->get("S")), "/D");
}

TEST(ObjectStoreDict, ArrayEntries) {
    auto otherStore = storeOf(D({}));
    struct Case {
        const char* name;
        Obj stored;
        std::vector<Obj> elements;
        // Asks for the write even when the stored elements are equal.
        bool always;
        bool written;
    };
    // The count is compared as well as the elements: [/View] against two /View entries is a
    // change, though the first element matches. References compare as references; no object 4 is
    // put into the store for that case. A far reference to another store's root is replaced by an
    // array in this dictionary.
    const Case cases[] = {
        {"equal", A({N("View")}), {N("View")}, false, false},
        {"other element", A({N("View")}), {N("Design")}, false, true},
        {"two over one", A({N("View")}), {N("View"), N("View")}, false, true},
        {"always", A({N("View")}), {N("View")}, true, true},
        {"same references", A({ref(4)}), {ref(4)}, false, false},
        {"absent", nullptr, {N("View")}, false, true},
        {"far reference into another store", otherStore->getRootReference(), {N("View")}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = c.stored ? D({{"K", c.stored}}) : D({});
        Bound b(d);
        Obj before = d->get("K");
        KPL::CKPLVector<Obj, 1> v;
        for (const Obj& o : c.elements) v.push_back(o);
        b.object.setArrayEntry("K", v, nullptr, nullptr, c.always);
        EXPECT_EQ(b.rootDirty(), c.written);
        // A write puts a new array under the key instead of changing the old one, so object
        // identity tells the two outcomes apart. For the absent entry, before is null and differs
        // as well.
        EXPECT_EQ(d->get("K").get() != before.get(), c.written);
        // The old type is read only where nothing was written; in those cases an array was stored,
        // so before is not null.
        EXPECT_EQ(d->get("K")->getType(), c.written ? ePDFArray : before->getType());
    }
    Bound b(D({}));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, b.object.setArrayEntry("", {}));
}

TEST(ObjectStoreDict, StoreReferenceEntries) {
    auto other = storeOf(D({}));
    Bound b(D({}));
    // Null means no entry, so with nothing stored there is nothing to remove and no mark.
    b.object.setStoreReferenceEntry("Usage", nullptr);
    EXPECT_FALSE(b.rootDirty());
    b.object.setStoreReferenceEntry("Usage", other);
    EXPECT_TRUE(b.rootDirty());
    ASSERT_EQ(b.dict()->get("Usage")->getType(), ePDFFarReference);
    // Cleared so that the check after the next call sees only what that call did.
    b.store->clearRootDirty();
    // The same numbered root again: nothing changes.
    b.object.setStoreReferenceEntry("Usage", other);
    EXPECT_FALSE(b.rootDirty());
    b.object.setStoreReferenceEntry("Usage", nullptr);
    EXPECT_TRUE(b.rootDirty());
    EXPECT_FALSE(b.dict()->get("Usage"));
}

// The leaves of a name tree in walk order, as key=value texts.
std::string leaves(Bound& b, const Dict& node) {
    // Each pair ends in a space, so the expected texts do too. One string shows the order as well
    // as missing or repeated pairs.
    std::string out;
    b.object.forEachNameTreeEntry(node, [&](CObjectStoreDictImplementation&, const KPL::KPLSysString& key,
                                            const Obj& value) {
        out += std::string(key) + "=" + text(b.store->resolve(value)) + " ";
    });
    return out;
}

TEST(ObjectStoreDict, NameTreeFirstLeafIsIndirect) {
    // An empty Kids array leaves no leaf to put the key into, so the insertion has to make one.
    Dict rootNode = D({{"Kids", A({})}});
    Bound b(rootNode);
    b.object.insertNameTreeEntry(rootNode, "k", I(5));
    auto kids = KPL::dynamicCast<IPDFArray>(rootNode->get("Kids"));
    ASSERT_EQ(kids->getSize(), 1u);
    ASSERT_EQ(kids->get(0)->getType(), ePDFReference);
    Dict leaf = asDictionaryOrStream(b.store->resolve(kids->get(0)));
    ASSERT_TRUE(leaf);
    // The leaf, its Limits, its Names and the value each become an object of their own and are
    // linked by references.
    ASSERT_EQ(leaf->get("Limits")->getType(), ePDFReference);
    ASSERT_EQ(leaf->get("Names")->getType(), ePDFReference);
    // With a single key, the low and the high limit are the same.
    EXPECT_EQ(text(b.store->resolve(leaf->get("Limits"))), "[(k) (k)]");
    auto names = KPL::dynamicCast<IPDFArray>(b.store->resolve(leaf->get("Names")));
    // Names is a flat list of key and value in turn, so one pair makes two elements and the value
    // is at index 1.
    ASSERT_EQ(names->getSize(), 2u);
    EXPECT_EQ(names->get(1)->getType(), ePDFReference);  // the value too
    EXPECT_EQ(text(b.store->resolve(names->get(1))), "5");
    // The object made for the value carries the same flag that a setter puts on a changed entry.
    EXPECT_TRUE(b.store->getEntryFlag(KPL::dynamicCast<IPDFReference>(names->get(1))));
}

TEST(ObjectStoreDict, NameTreeInsertions) {
    // Two leaves: [b d] and [m p].
    auto build = [](Bound& b) {
        // The bound root is itself the tree's root node, and its kids are references, so the
        // insertion has to resolve them before it can read their limits.
        Dict rootNode = b.dict();
        putObject(b.store, 10, D({{"Limits", A({S("b"), S("d")})}, {"Names", A({S("b"), I(1), S("d"), I(2)})}}));
        putObject(b.store, 11, D({{"Limits", A({S("m"), S("p")})}, {"Names", A({S("m"), I(3), S("p"), I(4)})}}));
        rootNode->put("Kids", A({ref(10), ref(11)}));
        return rootNode;
    };
    struct Case {
        const char* name;
        const char* key;
        std::string leaves;
        // The limits of kids 0 and 1 after the insertion, whichever leaves stand there by then:
        // with a new first kid, the old first leaf is the second.
        std::string firstLimits, secondLimits;
        size_t kids;
    };
    // A key goes to the last leaf whose low limit is not above it. So f, in the gap between d and
    // m, joins the first leaf and raises its high limit to f. Nothing is at or below a, so it gets
    // a leaf [a a] in front. And pp is greater than its prefix p, so it goes behind p and the
    // second leaf ends in pp.
    const Case cases[] = {
        {"replacement", "d", "b=1 d=9 m=3 p=4 ", "[(b) (d)]", "[(m) (p)]", 2},
        {"into a leaf, raising its high limit", "f", "b=1 d=2 f=9 m=3 p=4 ", "[(b) (f)]", "[(m) (p)]", 2},
        {"below every low limit: a new first kid", "a", "a=9 b=1 d=2 m=3 p=4 ", "[(a) (a)]", "[(b) (d)]", 3},
        {"a prefix is less", "pp", "b=1 d=2 m=3 p=4 pp=9 ", "[(b) (d)]", "[(m) (pp)]", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bound b(D({}));
        Dict rootNode = build(b);
        b.object.insertNameTreeEntry(rootNode, c.key, I(9));
        // The full walk also shows that the pairs not aimed at kept their values and their order.
        EXPECT_EQ(leaves(b, rootNode), c.leaves);
        auto kids = KPL::dynamicCast<IPDFArray>(rootNode->get("Kids"));
        ASSERT_EQ(kids->getSize(), c.kids);
        // Resolves twice because the kids are references and Limits can be either kind: a direct
        // array in the leaves built above, a reference in a leaf that the insertion made.
        auto limitsOf = [&](uint32_t i) {
            return text(b.store->resolve(asDictionaryOrStream(b.store->resolve(kids->get(i)))->get("Limits")));
        };
        EXPECT_EQ(limitsOf(0), c.firstLimits);
        EXPECT_EQ(limitsOf(1), c.secondLimits);
    }
}

TEST(ObjectStoreDict, NameTreeKeepsAReferencedValue) {
    // A root that holds Names itself takes the pair directly and needs no Limits.
    Dict rootNode = D({{"Names", A({})}});
    Bound b(rootNode);
    putObject(b.store, 20, I(7));
    b.object.insertNameTreeEntry(rootNode, "x", ref(20));
    auto names = KPL::dynamicCast<IPDFArray>(rootNode->get("Names"));
    ASSERT_EQ(names->getSize(), 2u);
    // A value that is already a reference is stored as given, while a direct value would first be
    // made an object of its own.
    EXPECT_EQ(text(names->get(1)), "20 0 R");
    EXPECT_FALSE(b.store->getEntryFlag(KPL::dynamicCast<IPDFReference>(ref(20))));  // no new object made for it
}

// Three shapes in which no place for the key can be found: a kid without Limits, a stored key that
// is no string to compare with, and a node with neither Kids nor Names. Each raises
// KPL_ERR_UNDEFINED instead of guessing a place.
TEST(ObjectStoreDict, NameTreeMalformedNodes) {
    Bound b(D({}));
    putObject(b.store, 10, D({{"Names", A({S("b"), I(1)})}}));  // a kid without Limits
    Dict rootNode = D({{"Kids", A({ref(10)})}});
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, b.object.insertNameTreeEntry(rootNode, "c", I(1)));
    Dict leaf = D({{"Names", A({I(1), I(2)})}});  // a key that is no string
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, b.object.insertNameTreeEntry(leaf, "c", I(1)));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, b.object.insertNameTreeEntry(D({}), "c", I(1)));
}

TEST(ObjectStoreDict, TreeWalks) {
    Bound b(D({}));
    // Five elements: two pairs; a name key is passed over.
    EXPECT_EQ(leaves(b, D({{"Names", A({S("a"), I(1), N("b"), I(2), S("c")})}})), "a=1 ");
    // The root's pairs first, then its kids in order.
    putObject(b.store, 30, D({{"Names", A({S("k1"), I(3)})}}));
    putObject(b.store, 31, D({{"Names", A({S("k2"), I(4)})}}));
    // A node may have both Names and Kids; here the root's own pair r comes before those of
    // objects 30 and 31.
    EXPECT_EQ(leaves(b, D({{"Names", A({S("r"), I(0)})}, {"Kids", A({ref(30), ref(31)})}})), "r=0 k1=3 k2=4 ");
    // Values reach the visitor resolved.
    putObject(b.store, 33, S("resolved"));
    // Starts empty, so the check below also fails if the visitor is never called.
    std::string seen;
    b.object.forEachNameTreeEntry(D({{"Names", A({S("v"), ref(33)})}}),
                                  [&](CObjectStoreDictImplementation&, const KPL::KPLSysString&, const Obj& value) {
                                      // The type is looked at first, so that a value passed on
                                      // unresolved shows up as such in the failure text.
                                      seen = value->getType() == ePDFString ? text(value) : "a reference";
                                  });
    EXPECT_EQ(seen, "(resolved)");
    // A kid that leads back to an ancestor is passed over.
    Dict cyclic = D({{"Names", A({S("c"), I(5)})}, {"Kids", A({ref(32)})}});
    // Object 32 is the root node itself. Following the kid would report c a second time, or
    // without end; the pair must come out just once.
    putObject(b.store, 32, cyclic);
    EXPECT_EQ(leaves(b, cyclic), "c=5 ");
    // A chain deeper than the bound is refused.
    for (int i = 0; i < 70; ++i) putObject(b.store, 100 + i, D({{"Kids", A({ref(101 + i)})}}));
    // Objects 100 to 169 each have the next one as their only kid, and 170 holds the one pair. The
    // walk raises before it gets there, so a tree that is too deep is an error and not a silently
    // shortened result.
    putObject(b.store, 170, D({{"Names", A({S("deep"), I(1)})}}));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, leaves(b, D({{"Kids", A({ref(100)})}})));
    // Number trees: integer keys only.
    std::string nums;
    // Three pairs with the keys 0, 1.5 and 3. The real key is passed over together with its value
    // b, and the walk goes on with the next pair.
    b.object.forEachNumberTreeEntry(D({{"Nums", A({I(0), S("a"), R(1.5), S("b"), I(3), S("c")})}}),
                                    [&](CObjectStoreDictImplementation&, int32_t key, const Obj& value) {
                                        nums += std::to_string(key) + text(value) + " ";
                                    });
    EXPECT_EQ(nums, "0(a) 3(c) ");
    // A null node is an error of the caller, unlike a node without entries. The empty visitor
    // shows that nothing is called before the check.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, b.object.forEachNameTreeEntry(nullptr, {}));
}

TEST(ObjectStoreDict, QuarterTurnMatrix) {
    using M = KPL::CTransformMatrix<double>;
    // With the six numbers in PDF order, x' = 800 - y and y' = x, so the corner (600, 800) goes to
    // (0, 600). The offsets move the turned page back to the origin: an offset of 800 here, the
    // height, both sizes for 180, and the width 600 for 270.
    EXPECT_EQ(quarterTurnMatrix(90, 600, 800), M(0, 1, -1, 0, 800, 0));
    EXPECT_EQ(quarterTurnMatrix(180, 600, 800), M(-1, 0, 0, -1, 600, 800));
    EXPECT_EQ(quarterTurnMatrix(270, 600, 800), M(0, -1, 1, 0, 0, 600));
    // No turn at all is refused as well, and angles are not reduced: 450 does not count as 90.
    for (uint16_t refused : {0, 45, 360, 450}) EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, quarterTurnMatrix(refused, 1, 1));
    // 96 units make 72 points at scale 1, and the second argument divides: 72 / 2 = 36. A scale of
    // 0 raises instead of dividing.
    EXPECT_DOUBLE_EQ(domToPdfLength(96, 1), 72);
    EXPECT_DOUBLE_EQ(domToPdfLength(96, 2), 36);
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, domToPdfLength(96, 0));
}

TEST(IndexedIterator, ItemsUpToTheEnd) {
    KPL::CIndexedIterator it;
    // Without a container the error is KPL_ERR_UNDEFINED; once there is one, an index at the end
    // gives KPL_ERR_OUT_OF_BOUNDS.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, it.current());
    it.container = A({I(1), N("two")});
    // The end is a field that the user of the iterator sets; it is the first index no longer
    // valid, here 2.
    it.end = it.container->getSize();
    EXPECT_EQ(text(it.current()), "1");
    it.index = 1;
    EXPECT_EQ(text(it.current()), "/two");
    it.index = 2;
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OUT_OF_BOUNDS, it.current());
}

TEST(ObjectReference, EqualityAndHash) {
    // Two words for the store, then object number and generation. The variants below change one
    // part at a time, so each has to take part in both equality and hash.
    const PDFFarReferenceId id{11, 22, 5, 0};
    auto a = CPdfObjectReference<IAnnotationReference>::create(id);
    auto same = CPdfObjectReference<IAnnotationReference>::create(id);
    auto otherGeneration = CPdfObjectReference<IAnnotationReference>::create(PDFFarReferenceId{11, 22, 5, 1});
    auto otherStore = CPdfObjectReference<IAnnotationReference>::create(PDFFarReferenceId{11, 23, 5, 0});
    EXPECT_FALSE(a->equals(nullptr));
    EXPECT_TRUE(a->equals(a));
    EXPECT_TRUE(a->equals(same));
    EXPECT_FALSE(a->equals(otherGeneration));
    EXPECT_FALSE(a->equals(otherStore));
    auto hashOf = [](const KPL::shared_ptr<IAnnotationReference>& r) {
        // The hash is folded into the value passed in, so a comparison needs the same start, here
        // 0.
        uint64_t s = 0;
        r->hash(s);
        return s;
    };
    EXPECT_EQ(hashOf(a), hashOf(same));
    EXPECT_NE(hashOf(a), hashOf(otherGeneration));
    EXPECT_NE(hashOf(a), hashOf(otherStore));
    // The bytes fed: "ObjectReference", both store words, number, generation.
    uint64_t expected = 0;
    // 15 is the length of the text without its closing zero. Each call continues from the value
    // the last one left, so the order of the five feeds is part of the result.
    KPL::hashData64("ObjectReference", 15, &expected);
    const uint64_t w1 = 11, w2 = 22;
    // The widths count too: number and generation are fed as 4 bytes each, the store words as 8.
    // Feeding the number as 8 bytes would give another hash.
    const int32_t n = 5, g = 0;
    KPL::hashData64(&w1, 8, &expected);
    KPL::hashData64(&w2, 8, &expected);
    KPL::hashData64(&n, 4, &expected);
    KPL::hashData64(&g, 4, &expected);
    EXPECT_EQ(hashOf(a), expected);
    // The group reference hashes the same bytes through its hashable side.
    auto group = CPdfObjectReference<IOptionalContentGroupReference>::create(id);
    // The same id gives the same hash for a group, an annotation and a structure element
    // reference: the kind of reference is not part of what is hashed.
    EXPECT_EQ(dynamic_cast<IHashable*>(group.get())->getHash(), expected);
    EXPECT_TRUE(group->equals(CPdfObjectReference<IOptionalContentGroupReference>::create(id)));
    // A structure element reference hashes them through its interface.
    KPL::shared_ptr<IStructureElementReference> element = CPdfObjectReference<IStructureElementReference>::create(id);
    uint64_t fed = 0;
    element->hash(fed);
    EXPECT_EQ(fed, expected);
}

}  // namespace
}  // namespace interactivetest
