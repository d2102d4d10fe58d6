// The structure tree over generated stores: reading the root and element
// kids, the element index and MCID counters, editing and tagging DOM
// content, export, and the parent tree's number-tree operations.
#include <functional>
#include <map>
#include <vector>

#include "domform.h"
#include "domgroup.h"
#include "dompath.h"
#include "interactivesupport.h"
#include "objectstoredict.h"
#include "pdfstructure.h"
#include "pvalue.h"
#include "tulnpage.h"

using namespace interactivetest;
using namespace TulnOrvo;

namespace {

// One file id serves the whole test program, so two ids built from the same object number compare
// equal wherever they are made.
constexpr uint64_t kFile = 7;

using Store = KPL::shared_ptr<CObjectStore>;
using Stores = KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>;

PDFFarReferenceId record(int32_t number) { return PDFFarReferenceId{kFile, kFile, number, 0}; }
Obj far(int32_t number) { return IPDFFarReference::create(record(number)); }

// A store of the file whose root is the dictionary under (number 0).
Store storeAt(int32_t number, const Dict& dictionary) {
    // The number is reserved before the root is stored under it, so far(number) in another store's
    // K names this dictionary. The dictionary is not copied here: tests go on editing it after
    // this call.
    auto store = KPL::makeObject<CObjectStore>(factory(), kFile);
    KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{number, 0});
    store->reserveReference(r);
    store->setRoot(dictionary, r);
    return store;
}

// A structure element dictionary: S, then the given entries.
Dict element(const char* type, std::initializer_list<std::pair<const char*, Obj>> entries = {}) {
    Dict d = D(entries);
    // S is put last, so the type argument wins over an S among the entries.
    d->put("S", N(type));
    return d;
}

// Input for one structure tree: the root store, whose root is object 1, and one store for each
// added element. Adding an element does not make it part of the tree; it has to be named by the
// root's K or by another element's K. Set up K and the elements before calling make(), which reads
// them.
struct Tree {
    Store top = storeAt(1, D({{"Type", N("StructTreeRoot")}}));
    Stores elements;
    Store add(int32_t number, const Dict& d) {
        Store s = storeAt(number, d);
        elements.push_back(s);
        return s;
    }
    KPL::shared_ptr<IStructure> make() { return IStructure::create(root(), top, elements); }
    void setK(const Obj& k) { KPL::dynamicCast<IPDFDictionary>(top->getRoot())->put("K", k); }
};

// Gives null when the child at index is not an element, for example an MCID. The index must be
// below the number of children, as it is not checked here.
KPL::shared_ptr<IStructureElement> kid(const KPL::shared_ptr<IStructureElement>& e, uint32_t index) {
    auto* c = dynamic_cast<IStructureElementReferenceChild*>(e->getChildren()[index].get());
    return c ? c->getElement() : nullptr;
}

// Reaches the counters, export and parent tree calls that the tests need beyond the public
// interface. The result is borrowed, so the caller must keep the structure alive while using it.
IStructurePrivate& priv(const KPL::shared_ptr<IStructure>& s) { return *dynamic_cast<IStructurePrivate*>(s.get()); }

// Copies the ids into a plain vector so that they can be compared with a literal list.
std::vector<int> ids(const KPL::shared_ptr<IStructureElement>& e) {
    std::vector<int> out;
    for (int id : dynamic_cast<IStructureElementPrivate*>(e.get())->getMarkedContentIds()) out.push_back(id);
    return out;
}

// Makes a new, parentless node on each call, so two calls give content that can be tagged
// independently.
KPL::shared_ptr<KPL::IDOMNode> pathNode() {
    return KPL::IDOMPathNode::createFilled(factory(), KPL::IDOMPathGeometry::createFromRect(factory(), {0, 0, 10, 10}, true, {}),
                                           nullptr, {}, nullptr, 1, 1, 0);
}

std::string tstr(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

// A stream whose dictionary reads like an MCR.
Obj mcrStream(int32_t mcid) {
    // Null data is enough, because only the dictionary of this stream matters to the reader under
    // test.
    KPL::shared_ptr<IPDFStream> stream = IPDFStream::create(factory(), nullptr, 2);
    stream->put("Type", N("MCR"));
    stream->put("MCID", I(mcid));
    return stream;
}

// The dirty flags of a store's entries by object number.
std::map<int32_t, bool> dirtyFlags(const KPL::shared_ptr<IPDFObjectStore>& store) {
    std::map<int32_t, bool> flags;
    // The callback captures nothing, so the result map travels through the context pointer and is
    // cast back inside. Entries are keyed by object number alone.
    dynamic_cast<CObjectStore&>(*store).forEachEntry(
        [](CObjectStore&, void* context, const PDFFarReferenceId& id, const Obj&, bool dirty) {
            (*static_cast<std::map<int32_t, bool>*>(context))[id.objectNumber] = dirty;
        },
        &flags);
    return flags;
}

// --- Reading ---------------------------------------------------------------------------------------

TEST(StructureTree, RootKSelectsTheTopLevelElements) {
    // K is given as a function so that its objects are built anew when the case runs. A negative
    // count stands for a failing read.
    struct Case {
        const char* name;
        std::function<Obj()> k;  // null: no K
        int elements;            // -1: error 2
    };
    const Case cases[] = {
        {"no K", nullptr, 0},
        {"one far reference", [] { return far(10); }, 1},
        {"an array of two", [] { return Obj(A({far(10), far(11)})); }, 2},
        {"an MCID at root level", [] { return Obj(A({far(10), I(5)})); }, -1},
        {"a far reference to no element", [] { return far(99); }, -1},
        {"an integer", [] { return I(3); }, -1},
        {"an array naming no element", [] { return Obj(A({far(98)})); }, -1},
    };
    for (const Case& c : cases) {
        Tree t;
        // Both elements are supplied in every case, even where K names neither. With no K the
        // result is still zero elements, so an element store that nothing names is left out.
        t.add(10, element("P"));
        t.add(11, element("H1"));
        // An empty function tests false, which leaves K absent rather than storing a null value.
        if (c.k) t.setK(c.k());
        if (c.elements < 0) {
            SCOPED_TRACE(c.name);
            EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, t.make());
            continue;
        }
        KPL::shared_ptr<IStructure> s = t.make();
        EXPECT_EQ(size_t(c.elements), s->getElements().size()) << c.name;
    }
}

TEST(StructureTree, ElementKidsOfEveryKind) {
    // The function receives the element's store, so a case can add an indirect object and point to
    // it. Kind 1 is a marked-content kid and kind 2 an object reference; ids holds the MCIDs the
    // element reports, which can be fewer than its kids.
    struct Case {
        const char* name;
        std::function<Obj(const Store&)> k;
        std::vector<uint32_t> kinds;  // empty with error: error 2
        std::vector<int> ids;
        bool error = false;
    };
    const Case cases[] = {
        {"a single integer", [](const Store&) { return I(3); }, {1}, {3}},
        {"a negative integer left out of the ids", [](const Store&) { return Obj(A({I(-1), I(2)})); }, {1, 1}, {2}},
        {"an MCR with an indirect MCID",
         [](const Store& s) {
             putObject(s, 40, I(6));
             return Obj(D({{"Type", N("MCR")}, {"MCID", ref(40)}}));
         },
         {1},
         {6}},
        {"an OBJR", [](const Store&) { return Obj(D({{"Type", N("OBJR")}, {"Obj", far(70)}})); }, {2}, {}},
        {"a StructElem given directly", [](const Store&) { return Obj(D({{"Type", N("StructElem")}})); }, {}, {}},
        {"a dictionary without Type", [](const Store&) { return Obj(D({{"MCID", I(1)}})); }, {}, {}, true},
        {"a name", [](const Store&) { return N("Junk"); }, {}, {}},
        // MCR and OBJR kids are dictionaries: a stream that claims to be one adds nothing.
        {"an MCR given as a stream", [](const Store&) { return mcrStream(4); }, {}, {}},
        {"a stream among integers", [](const Store&) { return Obj(A({I(1), mcrStream(4)})); }, {1}, {1}},
    };
    for (const Case& c : cases) {
        Tree t;
        Dict d = element("P");
        Store s = t.add(10, d);
        // K is added after the store exists because the case may need to put objects into it. The
        // store shares this dictionary, so the late entry is still read.
        d->put("K", c.k(s));
        t.setK(far(10));
        // Just one case sets error: the dictionary without Type. Kids of an unsupported form, such
        // as a name or a stream, are dropped without failing the read.
        if (c.error) {
            SCOPED_TRACE(c.name);
            EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, t.make());
            continue;
        }
        KPL::shared_ptr<IStructureElement> e = t.make()->getElements()[0];
        std::vector<uint32_t> kinds;
        for (const auto& child : e->getChildren()) kinds.push_back(child->getType());
        // For K [-1 2] the kinds are {1, 1} but the ids are {2}: the negative MCID still makes a
        // child and is missing only from the id list.
        EXPECT_EQ(c.kinds, kinds) << c.name;
        EXPECT_EQ(c.ids, ids(e)) << c.name;
    }
}

TEST(StructureTree, IndirectMcidIsCopiedDirect) {
    Tree t;
    Dict mcr = D({{"Type", N("MCR")}, {"MCID", ref(40)}});
    Store s = t.add(10, element("P", {{"K", mcr}}));
    // Object 40 is added after the dictionary that refers to it, but before make(), which is when
    // the reference gets resolved.
    putObject(s, 40, I(6));
    t.setK(far(10));
    KPL::shared_ptr<IStructureElement> e = t.make()->getElements()[0];
    auto* child = dynamic_cast<IStructureMarkedContentReferenceChildPrivate*>(e->getChildren()[0].get());
    ASSERT_TRUE(child);
    EXPECT_EQ(6, child->getMarkedContentId());
    // The store's dictionary keeps its reference.
    EXPECT_EQ(ePDFReference, mcr->get("MCID")->getType());
}

// Element 10 names itself and 11, and 11 names 10 back. Following these references without a check
// would never end, so a kid already on the path above it is skipped.
TEST(StructureTree, KidsNamingAnAncestorAreSkipped) {
    Tree t;
    t.add(10, element("Sect", {{"K", A({far(10), far(11)})}}));
    t.add(11, element("P", {{"K", A({far(10), I(0)})}}));
    t.setK(far(10));
    KPL::shared_ptr<IStructureElement> top = t.make()->getElements()[0];
    // 10 is not in its own ancestors at the top: its self-reference is read once more.
    ASSERT_EQ(2u, top->getChildren().size());
    KPL::shared_ptr<IStructureElement> self = kid(top, 0);
    ASSERT_TRUE(self);
    ASSERT_EQ(1u, self->getChildren().size());  // inside the copy only 11 remains
    KPL::shared_ptr<IStructureElement> p = kid(top, 1);
    ASSERT_TRUE(p);
    // The top-level 10 is no ancestor of this 11: 10 is read below it, and
    // inside that copy both 10 and 11 name ancestors.
    ASSERT_EQ(2u, p->getChildren().size());
    ASSERT_TRUE(kid(p, 0));
    EXPECT_TRUE(kid(p, 0)->getChildren().empty());
    // The integer kid next to the skipped and copied references is unaffected: MCID 0 is still
    // reported.
    EXPECT_EQ(std::vector<int>{0}, ids(p));
}

TEST(StructureTree, SharedKidsAreBounded) {
    // Every element names the next one eight times over: reading would make
    // 8^depth elements without the bound.
    Tree t;
    // This chain has no cycle, so the ancestor check cannot stop it. Element 10 names 11 eight
    // times, 11 names 12 eight times, and so on down to 49, which has no kids. Following each
    // reference would reach 49 along 8^39 paths, so the read has to give up with an error.
    for (int i = 0; i < 40; ++i) {
        KPL::shared_ptr<IPDFArray> k = A({});
        if (i < 39)
            for (int j = 0; j < 8; ++j) k->append(far(11 + i));
        t.add(10 + i, element("Div", {{"K", k}}));
    }
    t.setK(far(10));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, t.make());
}

// Element 13 is reached through both 11 and 12, so it is read into two separate objects with one
// reference. The index can hold only one of them, and the later one wins.
TEST(StructureTree, IndexFindsDescendantsAndTheElementReadLast) {
    Tree t;
    t.add(10, element("Sect", {{"K", A({far(11), far(12)})}}));
    t.add(11, element("Div", {{"K", far(13)}}));
    t.add(12, element("Div", {{"K", far(13)}}));
    t.add(13, element("P", {{"T", S("shared")}}));
    t.setK(far(10));
    KPL::shared_ptr<IStructure> s = t.make();
    KPL::shared_ptr<IStructureElement> top = s->getElements()[0];
    KPL::shared_ptr<IStructureElement> first = kid(kid(top, 0), 0), last = kid(kid(top, 1), 0);
    ASSERT_NE(first.get(), last.get());
    EXPECT_EQ(last.get(), s->findElement(first->getReference()).get());
    EXPECT_EQ(kid(top, 1).get(), s->findElement(CPdfObjectReference<IStructureElementReference>::create(record(12))).get());
    EXPECT_FALSE(s->findElement(CPdfObjectReference<IStructureElementReference>::create(record(77))));
    // A search on an element covers what lies below it and not the element itself, so a leaf does
    // not find its own reference.
    EXPECT_FALSE(last->findElement(first->getReference()));  // a leaf
    EXPECT_EQ("shared", tstr(last->getTitle()));
}

TEST(StructureTree, InsertTwiceIsRefusedAndRemoveThenInsertWorks) {
    Tree t;
    t.add(10, element("P"));
    t.add(11, element("H1"));
    t.setK(A({far(10), far(11)}));
    KPL::shared_ptr<IStructure> s = t.make();
    KPL::shared_ptr<IStructureElement> p = s->getElements()[0];
    // The element is already in the tree. The refusal must leave the list as it was, hence the
    // count of two afterwards.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, s->appendElement(p));
    EXPECT_EQ(2u, s->getElements().size());
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OUT_OF_BOUNDS, s->removeElement(2));
    // This element is already in the tree as well, yet the error reported is the bad index: with
    // two elements, position 3 is past the end.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OUT_OF_BOUNDS, s->insertElement(p, 3));
    // Removal must also drop the element from the index. Otherwise the lookup below would still
    // find it and inserting it again would be refused.
    s->removeElement(0);
    EXPECT_FALSE(s->findElement(p->getReference()));
    // One element is left, so index 1 is the end of the list and still a valid position.
    s->insertElement(p, 1);
    EXPECT_EQ(p.get(), s->getElements()[1].get());
    EXPECT_EQ(p.get(), s->findElement(p->getReference()).get());
    // A kid element is registered by insertElement, not by insertChild.
    KPL::shared_ptr<IStructureElement> h = s->getElements()[0];
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, p->appendElement(s, h));
}

TEST(StructureTree, MarkedContentIdsCountPerContentStream) {
    Tree t;
    KPL::shared_ptr<IPDFArray> k = A({});
    for (int i = 0; i < 8; ++i) k->append(I(i));
    // Pg ties the MCIDs 0 to 7 to the content stream of page object 500, so its counter must
    // continue at 8.
    t.add(10, element("P", {{"Pg", far(500)}, {"K", k}}));
    t.setK(far(10));
    KPL::shared_ptr<IStructure> s = t.make();
    EXPECT_EQ(8, priv(s).nextMarkedContentId(record(500)));
    // Asking for an id uses it up, so a repeated call gives the next number. Stream 501 has no ids
    // in the file and starts at 0, untouched by the calls for 500.
    EXPECT_EQ(9, priv(s).nextMarkedContentId(record(500)));
    EXPECT_EQ(0, priv(s).nextMarkedContentId(record(501)));
    EXPECT_EQ(1, priv(s).nextMarkedContentId(record(501)));
    EXPECT_EQ(2, priv(s).nextMarkedContentId(record(501)));
}

// --- Editing and tagging -------------------------------------------------------------------------

TEST(StructureTree, TextEntriesAndType) {
    Tree t;
    t.add(10, element("P", {{"T", S("title")}}));
    t.setK(far(10));
    KPL::shared_ptr<IStructureElement> e = t.make()->getElements()[0];
    // An empty title is stored by removing T, not by writing an empty string. The getter answers
    // with an empty string in both cases.
    e->setTitle("");
    EXPECT_EQ("", tstr(e->getTitle()));
    EXPECT_FALSE(KPL::dynamicCast<IPDFDictionary>(e->getObjectStore()->getRoot())->get("T"));
    // Unlike the title, the type cannot be emptied: the call fails and the old type stays.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, e->setStructureType(""));
    EXPECT_EQ("P", tstr(e->getStructureType()));
    e->setAlternateDescription("a picture");
    e->setLanguage("en");
    EXPECT_EQ("a picture", tstr(e->getAlternateDescription()));
    EXPECT_EQ("en", tstr(e->getLanguage()));
    e->setAttributes(D({{"O", N("Layout")}}));
    EXPECT_EQ("1 dict begin /O /Layout def currentdict end", text(e->getAttributes()));
    // Null clears the attributes, after which the getter gives null.
    e->setAttributes(nullptr);
    EXPECT_FALSE(e->getAttributes());
}

TEST(StructureTree, TaggingPathsGroupsAndForms) {
    Tree t;
    t.add(10, element("Figure"));
    t.setK(far(10));
    KPL::shared_ptr<IStructure> s = t.make();
    KPL::shared_ptr<IStructureElement> e = s->getElements()[0];
    KPL::shared_ptr<IPage> page = IPage::create(root());
    // The parent lets the test see that the wrapper takes over the path's place among the
    // siblings.
    KPL::shared_ptr<KPL::IDOMGroup> parent = KPL::IDOMGroup::create(factory(), {}, nullptr);

    // A path is wrapped in a new group that takes its place.
    KPL::shared_ptr<KPL::IDOMNode> path = pathNode();
    parent->appendChild(path);
    KPL::shared_ptr<KPL::IDOMNode> tagged = s->tagContent(e, page, path);
    ASSERT_EQ(KPL::eDOMGroupNode, tagged->getNodeType());
    EXPECT_EQ(tagged.get(), parent->getFirstChild().get());
    EXPECT_EQ(path.get(), tagged->getFirstChild().get());
    auto details = KPL::dynamicCast<IMarkedContentStructureDetails>(
        KPL::dynamicCast<KPL::IDOMGroup>(tagged)->getMarkedContentDetails());
    ASSERT_TRUE(details);
    EXPECT_EQ("Figure", tstr(details->getTag()));
    // The element had no kids and the page no earlier ids, so the first tag takes MCID 0.
    EXPECT_EQ("1 dict begin /MCID 0 def currentdict end", text(details->getProperties()));
    EXPECT_TRUE(details->getElementReference()->equals(e->getReference()));
    ASSERT_EQ(1u, e->getChildren().size());
    auto* mcr = dynamic_cast<IStructureMarkedContentReferenceChild*>(e->getChildren()[0].get());
    ASSERT_TRUE(mcr);
    // The link has to hold in both directions: the content's details name the element, and the
    // element's new child recognises those details.
    EXPECT_TRUE(mcr->refersTo(e, details));
    auto* mcrp = dynamic_cast<IStructureMarkedContentReferenceChildPrivate*>(mcr);
    // Content that sits directly on the page is identified by the page alone, so no stream is
    // recorded.
    EXPECT_FALSE(mcrp->getStream());
    ASSERT_TRUE(mcrp->getPage());
    EXPECT_EQ(dynamic_cast<IPageReferenceSource*>(page.get())->getPageReference()->getFarReference(),
              mcrp->getPage()->getFarReference());

    // A bare group carries the tag itself, with the page's next MCID.
    KPL::shared_ptr<KPL::IDOMGroup> bare = KPL::IDOMGroup::create(factory(), {}, nullptr);
    EXPECT_EQ(bare.get(), s->tagContent(e, page, bare).get());
    EXPECT_EQ("1 dict begin /MCID 1 def currentdict end", text(bare->getMarkedContentDetails()->getProperties()));
    // A group already tagged is wrapped.
    KPL::shared_ptr<KPL::IDOMNode> again = s->tagContent(e, page, bare);
    EXPECT_NE(bare.get(), again.get());

    // A form gets an object reference; its content is not marked.
    KPL::shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(factory(), {}, {0, 0, 10, 10}, nullptr);
    EXPECT_EQ(form.get(), s->tagContent(e, page, form).get());
    auto* objr = dynamic_cast<IStructureObjectReferenceChild*>(e->getChildren().back().get());
    ASSERT_TRUE(objr);
    // The form is recognised through its object reference, and it also points back to the element
    // by its structure reference.
    EXPECT_TRUE(objr->refersTo(form));
    EXPECT_TRUE(KPL::dynamicCast<IStructureElementReference>(form->getStructureReference())->equals(e->getReference()));

    // Content inside a form counts its MCIDs apart and names the form as Stm.
    KPL::shared_ptr<KPL::IDOMNode> inner = pathNode();
    form->appendChild(inner);
    KPL::shared_ptr<KPL::IDOMNode> innerTag = s->tagContent(e, page, inner);
    auto innerDetails = KPL::dynamicCast<KPL::IDOMGroup>(innerTag)->getMarkedContentDetails();
    // The page has already given out 0 and 1, but the form is a content stream of its own, so
    // numbering inside it begins at 0.
    EXPECT_EQ("1 dict begin /MCID 0 def currentdict end", text(innerDetails->getProperties()));
    auto* formMcr = dynamic_cast<IStructureMarkedContentReferenceChildPrivate*>(e->getChildren().back().get());
    ASSERT_TRUE(formMcr && formMcr->getStream());
    // Tagging content within the form must not break the object reference made for the form
    // earlier.
    EXPECT_TRUE(objr->refersTo(form));
    KPL::PValue v;
    ASSERT_TRUE(form->getProperty("ObjectRef", v));
    // The Stm of the inner content and the form's ObjectRef property must be the same reference,
    // since both name the one form object.
    EXPECT_EQ(KPL::dynamicCast<IPDFFarReference>(v.getObject())->getFarReference(), formMcr->getStream()->getFarReference());

    // Tagging needs an element of this tree.
    Tree other;
    other.add(20, element("P"));
    other.setK(far(20));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, s->tagContent(other.make()->getElements()[0], page, pathNode()));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, s->tagContent(e, nullptr, pathNode()));
}

TEST(StructureTree, ObjectReferenceTwiceMakesObjectRefOnce) {
    Tree t;
    t.add(10, element("Annot"));
    t.setK(far(10));
    KPL::shared_ptr<IStructureElement> e = t.make()->getElements()[0];
    KPL::shared_ptr<IPage> page = IPage::create(root());
    KPL::shared_ptr<KPL::IDOMNode> node = pathNode();
    e->appendObjectReference(page, node);
    // The first reference to a node stores an ObjectRef property on it. Later references have to
    // reuse that property, or the node would be known under two object numbers.
    KPL::PValue first;
    ASSERT_TRUE(node->getProperty("ObjectRef", first));
    e->appendObjectReference(page, node);
    KPL::PValue second;
    ASSERT_TRUE(node->getProperty("ObjectRef", second));
    // Comparing the object pointers is stricter than comparing the numbers: the property value
    // itself was not replaced.
    EXPECT_EQ(first.getObject().get(), second.getObject().get());
    ASSERT_EQ(2u, e->getChildren().size());
    auto a = dynamic_cast<IStructureObjectReferenceChildPrivate*>(e->getChildren()[0].get())->getObject();
    auto b = dynamic_cast<IStructureObjectReferenceChildPrivate*>(e->getChildren()[1].get())->getObject();
    EXPECT_EQ(a->getFarReference(), b->getFarReference());
    // The element has two children, so index 5 is out of range. The null page below fails with a
    // different error although its index is valid.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OUT_OF_BOUNDS, e->insertObjectReference(page, node, 5));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, e->insertObjectReference(nullptr, node, 0));
}

// --- Export -------------------------------------------------------------------------------------------

TEST(StructureTree, ExportWritesKAndReadsBackTheSameTree) {
    Tree t;
    // The four elements cover the forms K can take on export: several element kids, one MCID, no
    // kids and two MCIDs.
    t.add(10, element("Sect", {{"K", A({far(11), far(12), far(13)})}, {"T", S("Chapter")}}));
    t.add(11, element("H1", {{"K", A({I(0)})}, {"Alt", S("heading")}}));
    t.add(12, element("P", {{"K", A({})}}));
    t.add(13, element("Figure", {{"K", A({I(1), I(2)})}}));
    t.setK(A({far(10)}));
    KPL::shared_ptr<IStructure> s = t.make();
    KPL::shared_ptr<IPDFObjectStore> out;
    Stores stores;
    KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1> referenced;
    priv(s).exportStructure(out, stores, referenced);
    // The stores come out in the order 11, 12, 13, 10, so index 3 is the parent and indexes 0 to 2
    // are its kids in reading order.
    ASSERT_EQ(4u, stores.size());
    // Children before their parent.
    EXPECT_EQ(10, stores[3]->getRootReference()->getFarReference().objectNumber);
    auto rootOf = [](const KPL::shared_ptr<IPDFObjectStore>& st) {
        return KPL::dynamicCast<IPDFDictionary>(st->resolve(st->getRoot()));
    };
    EXPECT_EQ("0", text(rootOf(stores[0])->get("K")));       // one child: written directly
    EXPECT_FALSE(rootOf(stores[1])->get("K"));               // none: removed
    EXPECT_EQ("[1 2]", text(rootOf(stores[2])->get("K")));
    // The input elements had no P entry. Export adds the link to the parent.
    EXPECT_EQ(record(10), KPL::dynamicCast<IPDFFarReference>(rootOf(stores[0])->get("P"))->getFarReference());
    // The root keeps an array even for its one element, unlike an element, where a single child is
    // written without one.
    EXPECT_EQ(ePDFArray, rootOf(out)->get("K")->getType());
    // The tree itself is unchanged.
    EXPECT_EQ("[]", text(rootOf(kid(s->getElements()[0], 1)->getObjectStore())->get("K")));

    KPL::shared_ptr<IStructure> back = IStructure::create(root(), out, stores);
    // Turns an element into text as type(title,alternate kids), going down into kid elements and
    // giving the kind number for other kids. The two trees can then be compared without comparing
    // object addresses.
    std::function<std::string(const KPL::shared_ptr<IStructureElement>&)> shape =
        [&](const KPL::shared_ptr<IStructureElement>& e) {
            std::string r = tstr(e->getStructureType()) + "(" + tstr(e->getTitle()) + "," +
                            tstr(e->getAlternateDescription());
            for (const auto& c : e->getChildren()) {
                if (auto* k = dynamic_cast<IStructureElementReferenceChild*>(c.get())) r += " " + shape(k->getElement());
                else r += " " + std::to_string(c->getType());
            }
            return r + ")";
        };
    ASSERT_EQ(1u, back->getElements().size());
    EXPECT_EQ(shape(s->getElements()[0]), shape(back->getElements()[0]));
    // In "heading 1" the text is the alternate description and the 1 is the kind of the single
    // MCID kid. The two kids of Figure give "1 1" in the same way.
    EXPECT_EQ("Sect(Chapter, H1(,heading 1) P(,) Figure(, 1 1))", shape(back->getElements()[0]));
}

TEST(StructureTree, ExportMarksAnUnchangedKArrayThatHoldsNewChildren) {
    // K held indirectly as [OBJR 5]; the OBJR is taken out and made again for
    // the same node and page, so the items equal the stored array's.
    KPL::shared_ptr<IPage> page = IPage::create(root());
    // The stored OBJR must carry this same page reference, or the child rebuilt later would differ
    // from it and the array would count as changed for that reason.
    const Obj pageReference = dynamic_cast<IPageReferenceSource*>(page.get())->getPageReference();
    KPL::shared_ptr<KPL::IDOMNode> node = pathNode();
    // Setting ObjectRef in advance makes the inserted reference use object 70 again, the number
    // already in the stored array.
    node->setProperty("ObjectRef", KPL::PValue(KPL::shared_ptr<KPL::IRCObject>(far(70))));
    Tree t;
    Store s = t.add(10, element("Figure", {{"K", ref(40)}}));
    putObject(s, 40, A({D({{"Type", N("OBJR")}, {"Pg", pageReference}, {"Obj", far(70)}}), I(5)}));
    t.setK(far(10));
    KPL::shared_ptr<IStructure> tree = t.make();
    KPL::shared_ptr<IStructureElement> e = tree->getElements()[0];
    // Exports into new, empty containers each time and returns the dirty flag of object 40. It
    // also checks that K is still the indirect reference, so the array has not been written in
    // place of it.
    auto exportedK = [&] {
        KPL::shared_ptr<IPDFObjectStore> out;
        Stores stores;
        KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1> referenced;
        priv(tree).exportStructure(out, stores, referenced);
        EXPECT_EQ("40 0 R", text(KPL::dynamicCast<IPDFDictionary>(stores[0]->getRoot())->get("K")));
        return dirtyFlags(stores[0])[40];
    };
    EXPECT_FALSE(exportedK()) << "children read from the file leave the array clean";
    // The children are [OBJR 5] again after these two calls. Comparing values would find no
    // change, so the flag has to come from the child being new.
    e->removeChild(tree, 0);
    e->insertObjectReference(page, node, 0);
    EXPECT_TRUE(exportedK()) << "a new child marks the stored array";
}

TEST(StructureTree, ExportOfAnEmptyTreeWritesAnEmptyK) {
    // With no root store given, export has to create the root dictionary itself, including its
    // Type.
    KPL::shared_ptr<IStructure> s = IStructure::create(root(), nullptr, {});
    KPL::shared_ptr<IPDFObjectStore> out;
    Stores stores;
    KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1> referenced;
    priv(s).exportStructure(out, stores, referenced);
    const Dict d = KPL::dynamicCast<IPDFDictionary>(out->resolve(out->getRoot()));
    // An element without children loses K on export, but the root of an empty tree keeps an empty
    // array.
    EXPECT_EQ("[]", text(d->get("K")));
    EXPECT_EQ("/StructTreeRoot", text(d->get("Type")));
    EXPECT_TRUE(stores.empty());
}

TEST(StructureTree, CloneAnswersWithItsOwnElements) {
    Tree t;
    t.add(10, element("Sect", {{"K", far(11)}}));
    t.add(11, element("P"));
    t.setK(far(10));
    KPL::shared_ptr<IStructure> s = t.make();
    KPL::shared_ptr<IStructure> c = s->clone();
    KPL::shared_ptr<IStructureElement> p = kid(s->getElements()[0], 0);
    // The reference comes from the original, since both trees use the same object numbers. The
    // clone needs its own index, or it would answer with the original's element.
    KPL::shared_ptr<IStructureElement> found = c->findElement(p->getReference());
    ASSERT_TRUE(found);
    EXPECT_NE(p.get(), found.get());
    EXPECT_EQ(kid(c->getElements()[0], 0).get(), found.get());
}

// --- The parent tree --------------------------------------------------------------------------------

KPL::shared_ptr<IStructureElementReference> refOf(int32_t number) {
    return CPdfObjectReference<IStructureElementReference>::create(record(number));
}

TEST(StructureParentTree, KeysAreMadeInOneLeaf) {
    Tree t;
    t.add(10, element("P"));
    t.add(11, element("P"));
    t.setK(A({far(10), far(11)}));
    KPL::shared_ptr<IStructure> s = t.make();
    IStructurePrivate& p = priv(s);
    // There is no ParentTree entry yet, and looking up a key must simply give an empty result.
    EXPECT_TRUE(p.getParentTreeEntry(0).empty());
    // The second argument is the key the content has now, with -1 for none. The first new key is
    // 0, which moves ParentTreeNextKey to 1.
    EXPECT_EQ(0, p.getStructParentKey(refOf(10), -1));
    const Dict r = KPL::dynamicCast<IPDFDictionary>(t.top->getRoot());
    EXPECT_EQ("1", text(r->get("ParentTreeNextKey")));
    // Fetches the leaf from the root again at each use, because an insertion may replace objects
    // on the way. The size check shows that later keys join the first leaf instead of opening
    // another.
    auto leaf = [&] {
        const Dict tree = KPL::dynamicCast<IPDFDictionary>(t.top->resolve(r->get("ParentTree")));
        auto kids = KPL::dynamicCast<IPDFArray>(t.top->resolve(tree->get("Kids")));
        EXPECT_EQ(1u, kids->getSize());
        return KPL::dynamicCast<IPDFDictionary>(t.top->resolve(kids->get(0)));
    };
    EXPECT_EQ("[0 0]", text(t.top->resolve(leaf()->get("Limits"))));
    // Nums is a flat list of key and value pairs, so half its size is the number of entries.
    EXPECT_EQ(1u, KPL::dynamicCast<IPDFArray>(t.top->resolve(leaf()->get("Nums")))->getSize() / 2);
    EXPECT_EQ(1, p.getStructParentKey(refOf(11), -1));
    EXPECT_EQ("[0 1]", text(t.top->resolve(leaf()->get("Limits"))));
    EXPECT_EQ(2u, KPL::dynamicCast<IPDFArray>(t.top->resolve(leaf()->get("Nums")))->getSize() / 2);
    // An unchanged entry keeps its key; another reference gets a new one.
    EXPECT_EQ(1, p.getStructParentKey(refOf(11), 1));
    // Key 1 belongs to element 11. Asking with element 10 must not overwrite it, so the next free
    // key, 2, is given out.
    EXPECT_EQ(2, p.getStructParentKey(refOf(10), 1));
    ASSERT_EQ(1u, p.getParentTreeEntry(2).size());
    EXPECT_TRUE(p.getParentTreeEntry(2)[0]->getReference()->equals(refOf(10)));

    KPL::CKPLVector<KPL::shared_ptr<IStructureElementReference>, 1> refs;
    refs.push_back(refOf(10));
    // A null marks an MCID position without an element. It has to be kept, because the position in
    // the list is the MCID.
    refs.push_back(nullptr);
    refs.push_back(refOf(11));
    const int32_t k = p.getStructParentsKey(refs, -1);
    EXPECT_EQ(3, k);
    EXPECT_EQ(k, p.getStructParentsKey(refs, k));
    refs.pop_back();
    // The list now has two slots while the entry under key 3 has three, so they no longer match
    // and a new key is made.
    EXPECT_EQ(4, p.getStructParentsKey(refs, k));
    // An empty list and a null reference are both refused, so no key is made for content without
    // an element.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, p.getStructParentsKey({}, -1));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, p.getStructParentKey(nullptr, -1));
}

TEST(StructureParentTree, EntriesReadFromTheFile) {
    Tree t;
    t.add(10, element("P"));
    t.setK(far(10));
    KPL::shared_ptr<IPDFArray> nums = A({});
    for (int i = 0; i < 10; ++i) {
        nums->append(I(i));
        // Key 4 mixes an element, an integer and a reference to no element, the shape used for a
        // page's list of MCIDs. The other keys hold one reference each.
        nums->append(i == 4 ? Obj(A({far(10), I(5), far(99)})) : far(10));
    }
    Dict leaf = D({{"Limits", A({I(0), I(9)})}, {"Nums", nums}});
    Dict r = KPL::dynamicCast<IPDFDictionary>(t.top->getRoot());
    r->put("ParentTree", D({{"Kids", A({leaf})}}));
    // This value is deliberately too low: keys 3 to 9 are in use, so trusting it would give out a
    // key that is taken.
    r->put("ParentTreeNextKey", I(3));
    KPL::shared_ptr<IStructure> s = t.make();
    IStructurePrivate& p = priv(s);
    StructureElementVector slots = p.getParentTreeEntry(4);
    ASSERT_EQ(3u, slots.size());
    EXPECT_TRUE(slots[0]);
    // The two unusable entries become null slots instead of vanishing, so later positions would
    // keep their MCIDs.
    EXPECT_FALSE(slots[1]);
    EXPECT_FALSE(slots[2]);
    EXPECT_EQ(1u, p.getParentTreeEntry(9).size());
    EXPECT_TRUE(p.getParentTreeEntry(10).empty());  // outside the Limits
    // The highest key in the tree is 9, so the new one is 10 and the stored next key is corrected
    // from 3 to 11.
    EXPECT_EQ(10, p.getStructParentKey(refOf(10), -1));  // ParentTreeNextKey is not used
    EXPECT_EQ("11", text(r->get("ParentTreeNextKey")));
}

TEST(StructureParentTree, TheFirstKidCoveringTheKeyAnswers) {
    // Two leaves whose Limits both cover 3: the first, which lacks the key,
    // answers (empty); a key covered only by the second is found there.
    Tree t;
    t.add(10, element("P"));
    t.setK(far(10));
    Dict first = D({{"Limits", A({I(0), I(5)})}, {"Nums", A({I(0), far(10)})}});
    // Key 3 really is stored in this second leaf, but the search goes by Limits and stops at the
    // first leaf, whose range 0 to 5 includes it. Key 7 lies outside that range, so the search
    // moves on to this leaf.
    Dict second = D({{"Limits", A({I(3), I(8)})}, {"Nums", A({I(3), far(10), I(7), far(10)})}});
    KPL::dynamicCast<IPDFDictionary>(t.top->getRoot())->put("ParentTree", D({{"Kids", A({first, second})}}));
    KPL::shared_ptr<IStructure> s = t.make();
    EXPECT_TRUE(priv(s).getParentTreeEntry(3).empty());
    EXPECT_EQ(1u, priv(s).getParentTreeEntry(0).size());
    EXPECT_EQ(1u, priv(s).getParentTreeEntry(7).size());
}

TEST(StructureParentTree, HostileTrees) {
    // Parent trees that are damaged or shaped to run on without end. Lookup and insertion must
    // finish with a result or an error.
    struct Case {
        const char* name;
        std::function<Dict()> tree;
        int code;  // 0: the lookup answers empty and insertion works
    };
    const Case cases[] = {
        {"a node that is its own kid",
         [] {
             Dict node = D({});
             // The node is put into its own Kids, so walking down without a check would never
             // reach a leaf.
             node->put("Kids", A({node}));
             return node;
         },
         0},
        {"a tree deeper than 64",
         [] {
             Dict node = D({{"Limits", A({I(0), I(0)})}, {"Nums", A({I(0), far(10)})}});
             // The leaf is wrapped 70 times and once more by the returned root, which puts it 71
             // levels down, past the limit of 64. The leaf itself is well formed, so depth is the
             // cause of the error.
             for (int i = 0; i < 70; ++i) node = D({{"Kids", A({node})}});
             return D({{"Kids", A({node})}});
         },
         KPL::KPL_ERR_UNDEFINED},
        {"Limits that are no integers",
         [] { return D({{"Kids", A({D({{"Limits", A({N("a"), N("b")})}, {"Nums", A({})}})})}}); },
         KPL::KPL_ERR_UNDEFINED},
        {"a high limit that is no integer",
         [] { return D({{"Kids", A({D({{"Limits", A({I(0), S("x")})}, {"Nums", A({I(0), far(10)})}})})}}); },
         KPL::KPL_ERR_UNDEFINED},
        {"a leaf key that is no integer",
         [] { return D({{"Nums", A({N("k"), far(10)})}}); },
         KPL::KPL_ERR_UNDEFINED},
    };
    for (const Case& c : cases) {
        Tree t;
        t.add(10, element("P"));
        t.setK(far(10));
        KPL::dynamicCast<IPDFDictionary>(t.top->getRoot())->put("ParentTree", c.tree());
        // Reading the structure succeeds even with these trees. The errors appear only when a key
        // is requested.
        KPL::shared_ptr<IStructure> s = t.make();
        if (c.code) {
            SCOPED_TRACE(c.name);
            EXPECT_KPL_ERROR(c.code, priv(s).getStructParentKey(refOf(10), -1));
            continue;
        }
        EXPECT_TRUE(priv(s).getParentTreeEntry(0).empty()) << c.name;
        // The self-containing node holds no keys, so insertion still works and starts numbering at
        // 0.
        EXPECT_EQ(0, priv(s).getStructParentKey(refOf(10), -1)) << c.name;
    }
}

}  // namespace
