// Optional content as objects: groups, usage, usage applications and
// configurations over their stores, the optional content's edits (removal,
// default configuration, new groups), packing and reading back, and the
// membership setters and hashes.
#include <map>
#include <string>
#include <vector>

#include "domgroup.h"
#include "dompath.h"
#include "interactivesupport.h"
#include "objectstoredict.h"
#include "ocobjectsimpl.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;
using Refs = OptionalContentGroupReferences;
using Strings = KPL::CKPLVector<KPL::KPLSysString, 1>;
using Categories = KPL::CKPLVector<eOptionalContentCategory, 1>;
using Order = IOptionalContentConfiguration::OrderEntries;

// A store of its own (identity, number) whose root is the dictionary.
KPL::shared_ptr<CObjectStore> rooted(uint64_t identity, int32_t number, const Dict& d) {
    // The number becomes object `number` generation 0. The reference is reserved in the store
    // before the root is set under it, so the root carries the caller's number. The tests rely on
    // this when they address a group as {10, 0}.
    auto store = KPL::makeObject<CObjectStore>(factory(), identity);
    KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{number, 0});
    store->reserveReference(r);
    store->setRoot(d, r);
    return store;
}

// A far reference to the root of another store (a group's dictionary).
Obj far(const KPL::shared_ptr<CObjectStore>& store) { return store->getRootReference(); }

// The typed reference is built from the root's far reference, which names the store as well as the
// object. Two calls for one store are compared with equals() in these tests, not by pointer.
KPL::shared_ptr<IOptionalContentGroupReference> refOf(const KPL::shared_ptr<CObjectStore>& store) {
    return CPdfObjectReference<IOptionalContentGroupReference>::create(store->getRootReference()->getFarReference());
}

// Copies the library's vector into a standard one so that EXPECT_EQ can compare it with a literal
// list and print both sides on failure.
std::vector<std::string> strings(const Strings& list) { return {list.begin(), list.end()}; }

// Three group stores, numbered 10, 11 and 12 in stores of their own.
struct Groups {
    // Group i has store identity 100 + i, object number 10 + i and the name "g" followed by i. So
    // g[1] is object 11 in store 101, named g1, and tests that use bare numbers such as {10 + i,
    // 0} depend on this numbering.
    KPL::shared_ptr<CObjectStore> g[3];
    Groups() {
        for (int i = 0; i < 3; ++i) {
            g[i] = rooted(100 + i, 10 + i, D({{"Type", N("OCG")}, {"Name", S("g" + std::to_string(i))}}));
        }
    }
};

// The empty last argument is the list of usage applications, so a configuration made here has none
// to resolve and suits tests of the dictionary entries alone.
KPL::shared_ptr<IOptionalContentConfiguration> configurationOver(const Dict& d) {
    return IOptionalContentConfiguration::create(root(), storeOf(d), {});
}

// Checks the fallbacks of the readers: a BaseState that is missing or has an unknown name reads as
// On, and an unknown ListMode reads as AllPages. Neither case is an error.
TEST(OptionalContentConfiguration, ReadersTable) {
    const struct {
        const char* name;
        Obj base;
        eBaseState expected;
    } bases[] = {{"absent", nullptr, eBaseStateOn},
                 {"Unchanged", N("Unchanged"), eBaseStateUnchanged},
                 {"Maybe", N("Maybe"), eBaseStateOn},
                 {"OFF", N("OFF"), eBaseStateOff}};
    for (const auto& c : bases) {
        SCOPED_TRACE(c.name);
        Dict d = D({});
        // The "absent" row has a null object and must leave the key out altogether, since a
        // missing entry is the case under test.
        if (c.base) d->put("BaseState", c.base);
        EXPECT_EQ(configurationOver(d)->getBaseState(), c.expected);
    }
    // Intents: [/All] makes any intent active; absent only View, case sensitive.
    auto all = configurationOver(D({{"Intent", A({N("All")})}}));
    // Design is not named in the dictionary, so this can hold only through the /All entry.
    EXPECT_TRUE(all->isIntentActive("Design"));
    auto none = configurationOver(D({}));
    EXPECT_TRUE(none->isIntentActive("View"));
    EXPECT_FALSE(none->isIntentActive("view"));
    EXPECT_FALSE(none->isIntentActive("Design"));
    // An empty intent is refused with an error. It does not simply answer false as an unknown
    // intent does.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, none->isIntentActive(""));
    EXPECT_EQ(configurationOver(D({{"ListMode", N("VisiblePages")}}))->getListMode(), eListModeVisiblePages);
    EXPECT_EQ(configurationOver(D({{"ListMode", N("Odd")}}))->getListMode(), eListModeAllPages);
}

TEST(OptionalContentConfiguration, OrderTreesAndRadioButtonGroups) {
    Groups g;
    // [(A) g0 [(B) g1 g2] g0'] with a text first: the label is dropped.
    auto c = configurationOver(D({{"Order", A({S("A"), far(g.g[0]), A({S("B"), far(g.g[1]), far(g.g[2])}),
                                                  far(g.g[2])})},
                                  {"RBGroups", A({A({far(g.g[0]), far(g.g[1])}), N("Bad"), A({})})}}));
    // The three entries are group g0, the list labelled B and group g2. The leading text A yields
    // no entry, because the outermost list has no place to keep a label.
    Order order = c->getOrder();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_TRUE(order[0]->isGroup);
    EXPECT_TRUE(order[0]->groupReference->equals(refOf(g.g[0])));
    EXPECT_FALSE(order[1]->isGroup);
    EXPECT_EQ(std::string(order[1]->label), "B");
    ASSERT_EQ(order[1]->children.size(), 2u);
    EXPECT_TRUE(order[1]->children[1]->groupReference->equals(refOf(g.g[2])));
    EXPECT_TRUE(order[2]->isGroup);
    // The array holds [g0 g1], the name /Bad and []. The name is skipped as it is no array, while
    // the empty array stays as a group without members, so two of the three elements survive.
    auto radio = c->getRBGroups();
    ASSERT_EQ(radio.size(), 2u);
    EXPECT_EQ(radio[0].size(), 2u);
    EXPECT_TRUE(radio[1].empty());

    // [[g0]] is an unlabelled list of one; a string second is an empty list.
    auto nested = configurationOver(D({{"Order", A({A({far(g.g[0])}), A({far(g.g[1]), S("late")})})}}));
    Order n = nested->getOrder();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_TRUE(n[0]->label.empty());
    ASSERT_EQ(n[0]->children.size(), 1u);
    EXPECT_TRUE(n[0]->children[0]->isGroup);
    // In [g1 (late)] the text does not come first, so it is not taken as the label of the list. It
    // becomes an entry of its own, which is why two children are counted and the second is neither
    // a group nor a parent of anything.
    ASSERT_EQ(n[1]->children.size(), 2u);
    EXPECT_FALSE(n[1]->children[1]->isGroup);
    EXPECT_TRUE(n[1]->children[1]->children.empty());

    // Written back and read again alike; an empty list removes Order.
    nested->setOrder(order);
    // The order written here was read from the other configuration `c`, so the entries stand on
    // their own and can be moved between configurations. The label B has to survive the trip,
    // while the dropped A does not come back as a fourth entry.
    Order again = nested->getOrder();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(std::string(again[1]->label), "B");
    nested->setOrder({});
    EXPECT_TRUE(nested->getOrder().empty());
    // A list that holds one empty radio button group is not the same as an empty list: the inner
    // empty array is written and counted when read back.
    nested->setRBGroups({Refs{}});
    ASSERT_EQ(nested->getRBGroups().size(), 1u);
    EXPECT_TRUE(nested->getRBGroups()[0].empty());
}

TEST(OptionalContentConfiguration, OnlyALabelledListWritesAStringFirst) {
    Groups g;
    auto c = configurationOver(D({}));
    // Builds a list entry with one child, the group g0. Only the child sets isGroup. The list
    // entry leaves it at its initial value and so is written as a nested array.
    auto entryOf = [&](const char* label) {
        auto group = IOptionalContentConfiguration::COrderEntry::create();
        group->isGroup = true;
        group->groupReference = refOf(g.g[0]);
        auto list = IOptionalContentConfiguration::COrderEntry::create();
        list->label = label;
        list->children.push_back(group);
        return list;
    };
    c->setOrder({entryOf(""), entryOf("L")});
    // The public interface shows only parsed entries. Casting to the implementation gives access
    // to the raw dictionary, where it can be seen whether a label string was written.
    auto* dict = dynamic_cast<CObjectStoreDictImplementation*>(c.get());
    ASSERT_TRUE(dict);
    auto order = KPL::dynamicCast<IPDFArray>(dict->getDictionary()->get("Order"));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->getSize(), 2u);
    const struct {
        uint32_t size;
        EPDFObjectType first;
    } rows[] = {{1, ePDFFarReference}, {2, ePDFString}};
    // The entry with the empty label must give [g0], one element that is a far reference. The
    // entry labelled L must give [(L) g0], two elements with the string in front.
    for (uint32_t i = 0; i < 2; ++i) {
        auto list = KPL::dynamicCast<IPDFArray>(order->get(i));
        ASSERT_TRUE(list) << i;
        ASSERT_EQ(list->getSize(), rows[i].size) << i;
        EXPECT_EQ(list->get(0)->getType(), rows[i].first) << i;
    }
    // Both lists read back with their own labels, so leaving out the string for an empty label
    // loses nothing.
    Order back = c->getOrder();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0]->label.empty());
    EXPECT_EQ(std::string(back[1]->label), "L");
    EXPECT_EQ(back[1]->children.size(), 1u);
}

// The getter has to notice the cycle and end with an error. Simply following the references would
// recurse without end.
TEST(OptionalContentConfiguration, OrderThatHoldsItselfEndsWithError2) {
    auto store = storeOf(D({}));
    KPL::shared_ptr<IPDFArray> loop = A({});
    putObject(store, 5, loop);
    // Object 5 is an array whose single element is a reference to object 5. It is put in the store
    // under its number first, and the element that closes the loop is added afterwards.
    loop->append(ref(5));
    asDictionaryOrStream(store->getRoot())->put("Order", ref(5));
    auto c = IOptionalContentConfiguration::create(root(), store, {});
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, c->getOrder());
}

TEST(OptionalContentConfiguration, SettersTable) {
    Groups g;
    auto c = configurationOver(D({{"ON", A({far(g.g[0])})}}));
    // The two setters refuse an enum value outside their range with different codes: the base
    // state with UNDEFINED, the list mode with BAD_ARGUMENTS. A caller that tells errors apart by
    // code depends on this difference.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, c->setBaseState(eBaseState(3)));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, c->setListMode(eListMode(2)));
    c->setIntent("Design");
    EXPECT_EQ(strings(c->getIntent()), (std::vector<std::string>{"Design"}));
    auto* dict = dynamic_cast<CObjectStoreDictImplementation*>(c.get());
    ASSERT_TRUE(dict);
    // View is what the getter answers when Intent is missing, so setting it removes the entry
    // instead of writing /View. The raw text is therefore "none" while the getter still gives
    // View.
    c->setIntent("View");
    EXPECT_EQ(text(dict->getDictionary()->get("Intent")), "none");
    EXPECT_EQ(strings(c->getIntent()), (std::vector<std::string>{"View"}));
    // An empty string is not treated as the default. It is written as the empty name "/", and the
    // empty list below is written as "[]". Only the single intent View takes the entry away here.
    c->setIntent("");
    EXPECT_EQ(text(dict->getDictionary()->get("Intent")), "/");
    c->setIntent(KPL::CKPLVector<KPL::KPLSysString, 1>{});
    EXPECT_EQ(text(dict->getDictionary()->get("Intent")), "[]");

    auto fresh = configurationOver(D({{"ON", A({far(g.g[0])})}}));
    EXPECT_TRUE(fresh->isInON(refOf(g.g[0])));
    EXPECT_FALSE(fresh->isInON(refOf(g.g[1])));
    // The dictionary has no OFF entry yet, so the setter must create one and not merely change an
    // existing array.
    fresh->setOFF({refOf(g.g[1])});
    EXPECT_TRUE(fresh->isInOFF(refOf(g.g[1])));
}

// The setters compare before they write: a value equal to the stored one must leave the dirty flag
// of the store alone.
TEST(OptionalContentConfiguration, UnchangedOnListLeavesTheStoreClean) {
    Groups g;
    auto store = storeOf(D({{"ON", A({far(g.g[0]), far(g.g[1])})}}));
    auto c = IOptionalContentConfiguration::create(root(), store, {});
    // Writes back exactly the references just read, [g0 g1], so nothing may be touched. Reducing
    // the list to [g1] just below is a real change and marks the root dirty.
    c->setON(c->getON());
    EXPECT_FALSE(store->rootIsDirty());
    c->setON({refOf(g.g[1])});
    EXPECT_TRUE(store->rootIsDirty());
    // The same empty intent again is no change either.
    auto emptyIntent = storeOf(D({{"Intent", N("")}}));
    auto e = IOptionalContentConfiguration::create(root(), emptyIntent, {});
    e->setIntent("");
    EXPECT_FALSE(emptyIntent->rootIsDirty());
    EXPECT_EQ(strings(e->getIntent()), (std::vector<std::string>{""}));
}

// Packing collects the stores of the usage applications in the list passed in and returns the
// configuration's own store. AS is replaced only if its references no longer match the
// applications held.
TEST(OptionalContentConfiguration, PackingRewritesASOnlyWhenItChanges) {
    auto application = rooted(201, 21, D({{"Event", N("View")}, {"OCGs", A({})}}));
    auto store = rooted(202, 22, D({{"AS", A({application->getRootReference()})}}));
    // The application is given twice on purpose: as a reference in the AS array and as an object
    // in the argument list. That agreement is what lets the first packing leave AS as it is.
    auto c = IOptionalContentConfiguration::create(root(), store, {applicationOverStore(root(), application)});
    auto* p = dynamic_cast<IOptionalContentPrivate*>(c.get());
    OptionalContentStoreList stores;
    KPL::shared_ptr<IPDFObjectStore> packed = p->pack(stores);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_FALSE(dynamic_cast<CObjectStore&>(*packed).rootIsDirty()) << "AS names the same store";
    // Another application makes a new AS.
    auto fresh = IOptionalContentGroupUsageApplication::createNew(root(), eEventPrint);
    c->setAS({applicationOverStore(root(), application), fresh});
    // The list still holds the store from the first packing and is emptied, so that the second
    // packing starts from the same state as the first.
    stores.clear();
    packed = p->pack(stores);
    EXPECT_TRUE(dynamic_cast<CObjectStore&>(*packed).rootIsDirty());
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(asDictionaryOrStream(packed->getRoot())->get("AS"))->getSize(), 2u);
}

TEST(OptionalContentUsage, GettersAndSettersTable) {
    auto u = IOptionalContentGroupUsage::create(root(), nullptr);
    // The start value 9 is neither of the expected results, so the checks prove that the getter
    // writes both outputs even when there is no Zoom. The pair 0 and -1 stands for no lower and no
    // upper limit.
    float mn = 9, mx = 9;
    u->getZoom(mn, mx);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, -1);
    // What Zoom holds after each call: absent, or its min and max (absent as "none").
    const struct {
        float min, max;
        bool present;
        const char *minText, *maxText;
    } zooms[] = {{0, -1, false, "", ""}, {0, 2, true, "none", "2.000000"}, {0.5f, -1, true, "0.500000", "none"}};
    auto* ud0 = dynamic_cast<CObjectStoreDictImplementation*>(u.get());
    // The rows run in order on one usage object, so each call also has to clear what the previous
    // one left. The second row writes a max of 2, and the third, with max -1, must remove it
    // again, leaving only min 0.5.
    for (const auto& z : zooms) {
        SCOPED_TRACE(std::to_string(z.min) + " " + std::to_string(z.max));
        u->setZoom(z.min, z.max);
        const Dict zoom = ud0->getSubDictionary("Zoom");
        ASSERT_EQ(bool(zoom), z.present);
        // With both limits at their defaults the whole Zoom dictionary is gone, so there are no
        // entries to look at in this row.
        if (!zoom) continue;
        EXPECT_EQ(text(zoom->get("min")), z.minText);
        EXPECT_EQ(text(zoom->get("max")), z.maxText);
    }
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, u->setZoom(-0.1f, 5));

    EXPECT_EQ(u->getExportState(), eUsageStateUnset);
    u->setExportState(eUsageStateOff);
    EXPECT_EQ(u->getExportState(), eUsageStateOff);
    // Unset has to undo the Off stored just before, so this shows that a state can be taken back
    // and not only overwritten with another one.
    u->setExportState(eUsageStateUnset);
    EXPECT_EQ(u->getExportState(), eUsageStateUnset);

    // Subtype and state are independent: a subtype can be stored while the state stays unset, and
    // adding a state later keeps working beside it. Passing Unset with an empty subtype clears the
    // subtype again.
    u->setPrint(eUsageStateUnset, "Trapping");
    EXPECT_EQ(std::string(u->getPrintSubtype()), "Trapping");
    EXPECT_EQ(u->getPrintState(), eUsageStateUnset);
    u->setPrint(eUsageStateOn, "Trapping");
    EXPECT_EQ(u->getPrintState(), eUsageStateOn);
    u->setPrint(eUsageStateUnset, "");
    EXPECT_EQ(std::string(u->getPrintSubtype()), "");

    // The type is required. A call without one is refused even though a name is given.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, u->setUser("", {"Ann"}));
    u->setUser("Ind", {"Ann"});
    KPL::KPLSysString type;
    // getUser has two results: it returns the names and writes the type into its argument.
    EXPECT_EQ(strings(u->getUser(type)), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(std::string(type), "Ind");
    auto* ud = dynamic_cast<CObjectStoreDictImplementation*>(u.get());
    // A single name is also written as an array, so the raw text is [(Ann)] and not (Ann).
    EXPECT_EQ(text(ud->getSubDictionary("User")->get("Name")), "[(Ann)]");

    // A User without Type gives nothing; Preferred absent or OFF is false.
    auto bare = IOptionalContentGroupUsage::create(
        root(), storeOf(D({{"User", D({{"Name", S("Ann")}})}, {"Language", D({{"Preferred", N("OFF")}})}})));
    // `type` still holds "Ind" from the earlier call. That it is empty afterwards shows that the
    // getter clears its output when the User entry is incomplete, so callers do not see an old
    // value.
    EXPECT_TRUE(bare->getUser(type).empty());
    EXPECT_TRUE(type.empty());
    EXPECT_FALSE(bare->getLanguagePreferred());
}

// The states of the requested categories are combined into one answer, where Off outweighs On.
TEST(OptionalContentUsage, StateForCategories) {
    auto u = IOptionalContentGroupUsage::create(root(), nullptr);
    u->setViewState(eUsageStateOn);
    u->setPrint(eUsageStateOff, "");
    // View is On and Print is Off, so asking for both gives Off, while View alone gives On in the
    // next check.
    EXPECT_EQ(u->getStateForCategories({eCategoryView, eCategoryPrint}), eUsageStateOff);
    EXPECT_EQ(u->getStateForCategories({eCategoryView}), eUsageStateOn);
    // Zoom and Language have no stored On or Off. Here a usage without zoom limits counts as On
    // and one whose language is not preferred counts as Off. Export was not set and so gives
    // Unset, just as an empty request does.
    EXPECT_EQ(u->getStateForCategories({eCategoryZoom}), eUsageStateOn);
    EXPECT_EQ(u->getStateForCategories({}), eUsageStateUnset);
    EXPECT_EQ(u->getStateForCategories({eCategoryExport}), eUsageStateUnset);
    EXPECT_EQ(u->getStateForCategories({eCategoryLanguage}), eUsageStateOff);
}

TEST(OptionalContentUsageApplication, CategoriesEventsAndGroups) {
    Groups g;
    auto a = applicationOverStore(
        root(), storeOf(D({{"Event", N("Print")},
                           {"Category", A({N("View"), N("Zoom"), N("Bogus")})},
                           {"OCGs", A({far(g.g[0]), ref(7)})}})));
    EXPECT_EQ(a->getEvent(), eEventPrint);
    // The unknown name Bogus is kept in its place as eCategoryUnknown, so the list has as many
    // elements as the array.
    EXPECT_EQ(a->getCategory(), (Categories{eCategoryView, eCategoryZoom, eCategoryUnknown}));
    EXPECT_TRUE(a->hasCategories({eCategoryView, eCategoryZoom}));
    EXPECT_FALSE(a->hasCategories({eCategoryPrint}));
    // An empty request is met by any application, as no category in it can be missing.
    EXPECT_TRUE(a->hasCategories({}));
    EXPECT_EQ(a->getGroups().size(), 1u);  // a plain reference is no group
    // The group is already in the list, so adding it again is an error, and the next check makes
    // sure that the failed call did not add a second entry.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, a->addGroup(refOf(g.g[0])));
    EXPECT_EQ(a->getGroups().size(), 1u);
    a->addGroup(refOf(g.g[1]));
    EXPECT_TRUE(a->containsGroup(refOf(g.g[1])));

    // An unknown event name reads as None, whereas a missing Event reads as View, as the check
    // after this one shows. The two cases must stay apart.
    EXPECT_EQ(applicationOverStore(root(), storeOf(D({{"Event", N("Printing")}})))->getEvent(),
              eEventNone);
    EXPECT_EQ(applicationOverStore(root(), storeOf(D({})))->getEvent(), eEventView);

    // The flag decides what happens to an unknown category: with true the call is refused, with
    // false it is accepted.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, a->setCategory({eCategoryUnknown, eCategoryView}, true));
    a->setCategory({eCategoryUnknown, eCategoryView}, false);
    auto* d = dynamic_cast<CObjectStoreDictImplementation*>(a.get());
    EXPECT_EQ(text(d->getDictionary()->get("Category")), "[/View]");
    // The dictionary received only /View, yet the getter still gives the unknown category first.
    // It therefore answers from the list that was set and not from the written array.
    EXPECT_EQ(a->getCategory(), (Categories{eCategoryUnknown, eCategoryView}));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, a->setEvent(eOptionalContentEvent(4)));
}

TEST(OptionalContentGroup, IntentsReferencesAndPacking) {
    Groups g;
    auto store = storeOf(D({{"Type", N("OCG")}, {"Intent", A({N("Design"), N("View")})}, {"Usage", D({})}}));
    auto group = groupOverStore(root(), store, nullptr);
    EXPECT_EQ(strings(group->getIntent()), (std::vector<std::string>{"Design", "View"}));
    // As with a configuration, setting View removes the entry, and the getter then falls back to
    // View.
    group->setIntent("View");
    EXPECT_FALSE(asDictionaryOrStream(store->getRoot())->get("Intent"));
    EXPECT_EQ(strings(group->getIntent()), (std::vector<std::string>{"View"}));
    // Design is set first so that there is an entry for the empty list to remove. A group drops
    // Intent for an empty list, while a configuration writes "[]" in the same case.
    group->setIntent(KPL::CKPLVector<KPL::KPLSysString, 1>{"Design"});
    group->setIntent(KPL::CKPLVector<KPL::KPLSysString, 1>{});
    EXPECT_FALSE(asDictionaryOrStream(store->getRoot())->get("Intent"));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, group->setName(""));

    // An Intent of the wrong type, here the integer 5, is treated like a missing one and gives
    // View instead of an error.
    auto odd = groupOverStore(root(), storeOf(D({{"Intent", I(5)}})), nullptr);
    EXPECT_EQ(strings(odd->getIntent()), (std::vector<std::string>{"View"}));

    // Repeated calls return the same reference object, so pointers may be compared for one group.
    // A clone is only promised an equal reference.
    EXPECT_EQ(group->getReference().get(), group->getReference().get());
    EXPECT_TRUE(group->clone()->getReference()->equals(group->getReference()));

    // Packing without usage drops a stale Usage and appends nothing.
    OptionalContentStoreList stores;
    auto* p = dynamic_cast<IOptionalContentPrivate*>(group.get());
    // The group was created with a null usage although its dictionary has a Usage entry. Packing
    // follows the object and not the dictionary, and it does so on a store of its own, so the
    // group can go on being used after it.
    KPL::shared_ptr<IPDFObjectStore> packed = p->pack(stores);
    EXPECT_TRUE(stores.empty());
    EXPECT_FALSE(asDictionaryOrStream(packed->getRoot())->get("Usage"));
    EXPECT_TRUE(asDictionaryOrStream(store->getRoot())->get("Usage"));  // the group's own store is untouched
}

// An optional content read from stores: three groups, a default and one
// alternate configuration, one usage with ViewState OFF behind group 2 and
// a View application naming it.
struct Document {
    Groups g;
    KPL::shared_ptr<CObjectStore> usage, application, d, alternate, properties;
    KPL::shared_ptr<IOptionalContent> oc;

    // The stores are linked from the inside outwards: the usage is put into group 2, then the
    // application names that group, then the configuration names the application. All of this has
    // to be in place before IOptionalContent::create reads it at the end.
    explicit Document(const char* defaultEntries = "") {
        usage = rooted(200, 20, D({{"View", D({{"ViewState", N("OFF")}})}}));
        asDictionaryOrStream(g.g[2]->getRoot())->put("Usage", usage->getRootReference());
        application = rooted(201, 21, D({{"Event", N("View")}, {"Category", A({N("View")})}, {"OCGs", A({far(g.g[2])})}}));
        // Group 1 is placed wherever a removal has to look: twice in OFF, once in a radio button
        // group of two, alone in another, and in Locked and Order. The removal test counts on
        // these exact lists.
        Dict dd = D({{"OFF", A({far(g.g[1]), far(g.g[1])})},
                     {"RBGroups", A({A({far(g.g[0]), far(g.g[1])}), A({far(g.g[1])})})},
                     {"Locked", A({far(g.g[1])})},
                     {"Order", A({far(g.g[0]), far(g.g[1]), far(g.g[2])})},
                     {"AS", A({application->getRootReference()})}});
        if (std::string(defaultEntries) == "intents") dd->put("Intent", A({N("View"), N("Design")}));
        d = rooted(202, 22, dd);
        // The alternate starts with base state OFF and two intents, values that differ from what a
        // default configuration is expected to have, so that making it the default changes
        // something.
        alternate = rooted(203, 23, D({{"BaseState", N("OFF")}, {"Intent", A({N("View"), N("Design")})},
                                       {"ON", A({far(g.g[1])})}}));
        // The properties name only the default configuration, through D. The alternate is known
        // solely from the list passed to create, and it is still among the configurations read.
        properties = storeOf(D({{"D", d->getRootReference()}}));
        oc = IOptionalContent::create(root(), properties, {g.g[0], g.g[1], g.g[2]}, {usage}, {application},
                                      {d, alternate});
    }
};

TEST(OptionalContent, ReadsTheObjectModel) {
    Document doc;
    ASSERT_EQ(doc.oc->getGroups().size(), 3u);
    EXPECT_EQ(doc.oc->getConfigurations().size(), 2u);
    // Group 1 is OFF; group 2 is ON but its usage turns it off for viewing.
    const bool expected[3][4] = {{true, true, true, true}, {false, false, false, false}, {true, false, false, false}};
    // Rows are groups and columns are event values 0 to 3. Group 2 is visible in column 0 alone,
    // where its usage has no effect, and group 1 is hidden in each column because OFF applies
    // regardless of the event.
    for (int i = 0; i < 3; ++i)
        for (uint32_t e = 0; e < 4; ++e) EXPECT_EQ(doc.oc->isGroupVisible({10 + i, 0}, e), expected[i][e]) << i << e;
    EXPECT_TRUE(doc.oc->getGroups()[2]->getUsage());
    EXPECT_EQ(std::string(doc.oc->getGroup(refOf(doc.g.g[0]))->getName()), "g0");
}

TEST(OptionalContent, RemovingAGroupCleansEveryConfigurationButOrder) {
    Document doc;
    auto group = doc.oc->getGroup(refOf(doc.g.g[1]));
    // Both handles are taken before the removal and used after it. The checks on `d` show that the
    // configuration is changed in place, and `group` is needed again to show that a second removal
    // is refused.
    auto d = doc.oc->getDefaultConfiguration();
    doc.oc->removeGroup(group);
    EXPECT_FALSE(doc.oc->hasGroup(refOf(doc.g.g[1])));
    EXPECT_FALSE(doc.oc->hasGroup(PDFReferenceId{11, 0}));
    EXPECT_TRUE(d->getOFF().empty());  // listed twice, removed twice
    auto radio = d->getRBGroups();
    // The radio button group that lost its last member stays in the list as an empty one, so the
    // count remains two and the positions of the others do not shift.
    ASSERT_EQ(radio.size(), 2u);
    EXPECT_EQ(radio[0].size(), 1u);  // a group of two left with one
    EXPECT_TRUE(radio[1].empty());   // one of one left empty
    EXPECT_TRUE(d->getLocked().empty());
    EXPECT_EQ(d->getOrder().size(), 3u);  // Order unchanged
    for (const auto& c : doc.oc->getConfigurations()) EXPECT_FALSE(c->isInON(refOf(doc.g.g[1])));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, doc.oc->removeGroup(group));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, doc.oc->removeGroup(nullptr));
    // The usage application that names a removed group loses it.
    doc.oc->removeGroup(doc.oc->getGroup(refOf(doc.g.g[2])));
    // The application itself stays in AS with an empty group list. Removing a group does not
    // remove the applications that named it.
    ASSERT_EQ(d->getAS().size(), 1u);
    EXPECT_TRUE(d->getAS()[0]->getGroups().empty());
    ASSERT_EQ(doc.oc->getGroups().size(), 1u);
    EXPECT_TRUE(doc.oc->getGroups()[0]->getReference()->equals(refOf(doc.g.g[0])));
}

TEST(OptionalContent, DefaultAndAlternateConfigurations) {
    Document doc;
    auto configurations = doc.oc->getConfigurations();
    auto d = configurations[0], alternate = configurations[1];
    // The default configuration cannot be removed while it is the default. A configuration that is
    // not held here fails too, but with UNDEFINED and not BAD_ARGUMENTS.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, doc.oc->removeConfiguration(d));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED,
                     doc.oc->removeConfiguration(IOptionalContentConfiguration::create(root(), nullptr, {})));
    doc.oc->setDefaultConfiguration(alternate);
    doc.oc->setDefaultConfiguration(alternate);
    EXPECT_EQ(doc.oc->getConfigurations().size(), 2u);  // listed once
    // Becoming the default resets the alternate: its intents shrink from View and Design to View,
    // and its base state goes from OFF to On.
    EXPECT_EQ(strings(alternate->getIntent()), (std::vector<std::string>{"View"}));
    EXPECT_EQ(alternate->getBaseState(), eBaseStateOn);
    EXPECT_EQ(doc.oc->getDefaultConfiguration().get(), alternate.get());
    // The former default is an ordinary configuration by now, so the call that failed at the start
    // of the test succeeds.
    doc.oc->removeConfiguration(d);
    EXPECT_EQ(doc.oc->getConfigurations().size(), 1u);
}

TEST(OptionalContent, CreatedGroupsAndVisibilitySwitches) {
    Document doc;
    // The second argument is the initial visibility. With false the new group is entered in the
    // OFF list of the default configuration. It also takes over that configuration's intents and
    // is added at the end of its Order.
    auto made = doc.oc->createGroup("new", false);
    auto d = doc.oc->getDefaultConfiguration();
    EXPECT_TRUE(d->isInOFF(made->getReference()));
    EXPECT_FALSE(made->getUsage());
    EXPECT_EQ(strings(made->getIntent()), strings(d->getIntent()));
    ASSERT_FALSE(d->getOrder().empty());
    EXPECT_TRUE(d->getOrder().back()->groupReference->equals(made->getReference()));
    EXPECT_FALSE(doc.oc->isGroupVisible(made, eEventView, nullptr));
    doc.oc->setGroupVisibility(made, true);
    EXPECT_TRUE(doc.oc->isGroupVisible(made, eEventView, nullptr));
    EXPECT_FALSE(d->isInOFF(made->getReference()));
    // createGroup has already added the group, so adding it again by hand is an error.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_GENERAL, doc.oc->addGroup(made));

    // Switched on, group 2 loses the usage that hid it.
    auto g2 = doc.oc->getGroup(refOf(doc.g.g[2]));
    // Turning the group on in the default configuration would not be enough, since it was never
    // OFF there. What hid it at event 1 was the ViewState of its usage.
    doc.oc->setGroupVisibility(g2, true);
    EXPECT_TRUE(doc.oc->isGroupVisible({12, 0}, 1));
}

TEST(OptionalContent, AttachedContentFollowsItsGroup) {
    Document doc;
    const KPL::CTransformMatrix<double> identity(1, 0, 0, 1, 0, 0);
    auto shown = doc.oc->createGroup("shown", true);
    auto hidden = doc.oc->createGroup("hidden", false);
    // Made groups are groups of their own stores: their references differ.
    EXPECT_FALSE(shown->getReference()->equals(hidden->getReference()));

    // A bare group node takes the membership itself.
    auto bare = KPL::IDOMGroup::create(factory(), identity, nullptr);
    // The same node comes back because it is a group without details, so no extra level is needed
    // in the tree. Callers must go on with the returned node, since in the other cases below it is
    // a new one.
    EXPECT_EQ(doc.oc->attachGroupToNode(bare, shown).get(), bare.get());
    auto details = bare->getOptionalContentDetails();
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isVisible(1, doc.oc.get()));

    // A path is wrapped in a new group that takes its place in its parent.
    auto parent = KPL::IDOMGroup::create(factory(), identity, nullptr);
    auto path = KPL::IDOMPathNode::createFilled(
        factory(), KPL::IDOMPathGeometry::createFromRect(factory(), KPL::RectTmpl<double>(0, 0, 10, 10), true, identity),
        nullptr, identity, nullptr, 1.0f, 0, 0);
    // The path needs a parent before the call, so that the test can see the wrapper take its place
    // as the first child.
    parent->appendChild(path);
    KPL::shared_ptr<KPL::IDOMNode> wrapper = doc.oc->attachGroupToNode(path, hidden);
    ASSERT_TRUE(wrapper && wrapper.get() != path.get());
    EXPECT_EQ(parent->getFirstChild().get(), wrapper.get());
    EXPECT_EQ(wrapper->getFirstChild().get(), path.get());
    // The path is the only child of the wrapper: nothing follows it, so no sibling was drawn into
    // the membership.
    EXPECT_EQ(wrapper->getNextChild(path), nullptr);
    auto hiddenDetails = KPL::objectCast<KPL::IDOMGroup>(wrapper)->getOptionalContentDetails();
    ASSERT_TRUE(hiddenDetails);
    EXPECT_FALSE(hiddenDetails->isVisible(1, doc.oc.get()));

    // A group that carries details already is wrapped too, keeping its own.
    KPL::shared_ptr<KPL::IDOMNode> outer = doc.oc->attachGroupToNode(bare, hidden);
    EXPECT_NE(outer.get(), bare.get());
    // The node is wrapped and not overwritten, so the earlier membership with `shown` stays in
    // force inside the new outer one with `hidden`.
    EXPECT_EQ(bare->getOptionalContentDetails().get(), details.get());
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, doc.oc->attachGroupToNode(nullptr, shown));
}

// Visibility of every group for every event, by reference.
std::map<std::pair<int32_t, uint32_t>, bool> visibilityOf(IOptionalContent& oc) {
    // The key is the object number with the event, so two results can be compared whatever order
    // the groups are listed in.
    std::map<std::pair<int32_t, uint32_t>, bool> out;
    for (const auto& g : oc.getGroups())
        for (uint32_t e = 0; e < 4; ++e)
            out[{g->getReferenceId().objectNumber, e}] =
                oc.isGroupVisible(g, eOptionalContentEvent(e), nullptr);
    return out;
}

TEST(OptionalContent, EditedContentPackedAndReadBackAnswersAlike) {
    Document doc;
    // The three edits add one group, switch group 0 off and remove group 1. Groups 0, 2 and the
    // made one remain, which is where the expected count of three comes from further down.
    auto made = doc.oc->createGroup("made", true);
    doc.oc->setGroupVisibility(doc.oc->getGroup(refOf(doc.g.g[0])), false);
    doc.oc->removeGroup(doc.oc->getGroup(refOf(doc.g.g[1])));
    // The answers are recorded before packing, as they are the reference for the content read
    // back.
    const auto before = visibilityOf(*doc.oc);

    OptionalContentStoreList stores;
    auto* p = dynamic_cast<IOptionalContentPrivate*>(doc.oc.get());
    ASSERT_TRUE(p);
    // The properties store is the return value. The stores of groups, usages, applications and
    // configurations arrive together in one list and have to be told apart by their contents.
    KPL::shared_ptr<IPDFObjectStore> properties = p->pack(stores);
    // Sort the packed stores the way the unpacker hands them over.
    KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1> groups, usages, applications, configurations;
    // Type is tested first, as only the groups carry /OCG. A usage is then known by its View entry
    // and an application by its Event, and whatever is left is a configuration. This works for the
    // entries this fixture writes and is no general rule.
    for (const auto& s : stores) {
        const Dict d = asDictionaryOrStream(s->getRoot());
        const std::string type = d && d->get("Type") ? text(d->get("Type")) : "";
        if (type == "/OCG")
            groups.push_back(s);
        else if (d->get("View"))
            usages.push_back(s);
        else if (d->get("Event"))
            applications.push_back(s);
        else
            configurations.push_back(s);
    }
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_EQ(configurations.size(), 2u);
    const Dict packedRoot = asDictionaryOrStream(properties->getRoot());
    const Obj configs = packedRoot->get("Configs");
    ASSERT_TRUE(configs && configs->getType() == ePDFArray);
    // The default configuration is reached through D and is not repeated in Configs, so two packed
    // configurations give an array of one.
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(configs)->getSize(), 1u);  // the alternate
    const Obj ocgs = packedRoot->get("OCGs");
    ASSERT_TRUE(ocgs && ocgs->getType() == ePDFArray);
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(ocgs)->getSize(), 3u);
    auto back = IOptionalContent::create(root(), properties, groups, usages, applications, configurations);
    // Reading back is judged by behaviour: each remaining group must give the same answer for each
    // of the four events as it did before packing.
    EXPECT_EQ(visibilityOf(*back), before);
    EXPECT_TRUE(back->hasGroup(made->getReference()));
}

TEST(OptionalContent, CloneIsIndependent) {
    Document doc;
    auto copy = doc.oc->clone();
    // The group is looked up in the copy and switched off there. Group 0 must then be hidden in
    // the copy at event 1 and still visible in the source.
    copy->setGroupVisibility(copy->getGroup(refOf(doc.g.g[0])), false);
    EXPECT_TRUE(doc.oc->isGroupVisible({10, 0}, 1));
    EXPECT_FALSE(copy->isGroupVisible({10, 0}, 1));
}

TEST(OptionalContent, ReadingRefusals) {
    Groups g;
    auto d = storeOf(D({}));
    // D a direct dictionary: no optional content (122); D naming no store: 2.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT,
                     IOptionalContent::create(root(), storeOf(D({{"D", D({})}})), {}, {}, {}, {d}));
    // The reference in D is well formed but leads to the store of group 0, which is not in the
    // list of configuration stores. This gives another error than a D that is no reference.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, IOptionalContent::create(root(), storeOf(D({{"D", far(g.g[0])}})), {},
                                                                       {}, {}, {d}));
    // A Usage naming no usage store spoils it all.
    asDictionaryOrStream(g.g[0]->getRoot())->put("Usage", far(g.g[2]));
    // D is valid here and its store is passed along, so the Usage of group 0 is the only thing
    // that can fail: it points at the store of group 2 while the list of usages is empty.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_INVALID_OPTIONAL_CONTENT,
                     IOptionalContent::create(root(), storeOf(D({{"D", far(d)}})), {g.g[0]}, {}, {}, {d}));
}

// The store part is the same for each call, so references differ by number alone. Each call makes
// a new reference, and the tests below depend on comparison by value.
KPL::shared_ptr<IOptionalContentGroupReference> groupRef(int32_t number) {
    return makeGroupReference(PDFFarReferenceId{7, 7, number, 0});
}

TEST(OptionalContentMembership, SettersAndHashes) {
    KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroupReference>, 1> groups;
    // Number 10 is entered twice to show that creation keeps duplicates and that one removal takes
    // out both, from three references down to one.
    groups.push_back(groupRef(10));
    groups.push_back(groupRef(11));
    groups.push_back(groupRef(10));
    auto m = IOptionalContentDetails::create(root(), groups, ePolicyAnyOn, nullptr, nullptr);
    auto same = IOptionalContentDetails::create(root(), groups, ePolicyAnyOn, nullptr, nullptr);
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IOptionalContentDetails::create(nullptr, groups, ePolicyAnyOn, nullptr, nullptr));
    EXPECT_EQ(m->getHash(), same->getHash());
    m->removeGroupReference(groupRef(10));
    EXPECT_EQ(m->getGroupReferences().size(), 1u);
    // Number 10 is gone by now, so removing it again is BAD_ARGUMENTS, while a null reference is
    // UNDEFINED.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, m->removeGroupReference(groupRef(10)));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, m->removeGroupReference(nullptr));
    // The hash follows the current contents: the two memberships hashed alike until one of them
    // lost its references.
    EXPECT_NE(m->getHash(), same->getHash());
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, m->setPolicy(eVisibilityPolicy(4)));
    m->setPolicy(ePolicyAllOff);
    EXPECT_EQ(m->getPolicy(), ePolicyAllOff);
    // Groups of the same number in two stores are two groups.
    auto elsewhere = IOptionalContentDetails::createForGroup(
        root(), makeGroupReference(PDFFarReferenceId{8, 8, 11, 0}), nullptr);
    EXPECT_NE(elsewhere->getHash(), IOptionalContentDetails::createForGroup(root(), groupRef(11), nullptr)->getHash());

    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IOptionalContentVisibilityExpression::createGroup(nullptr));
    auto a = IOptionalContentVisibilityExpression::createGroup(groupRef(10));
    auto b = IOptionalContentVisibilityExpression::createGroup(groupRef(11));
    auto* ha = dynamic_cast<IHashable*>(a.get());
    auto* hb = dynamic_cast<IHashable*>(b.get());
    ASSERT_TRUE(ha && hb);
    EXPECT_NE(ha->getHash(), hb->getHash());
    // A second expression made from an equal reference has the same hash, so the hash depends on
    // content and not on the address of the object.
    EXPECT_EQ(ha->getHash(), dynamic_cast<IHashable*>(IOptionalContentVisibilityExpression::createGroup(groupRef(10)).get())->getHash());
    EXPECT_TRUE(a->getGroupReference()->equals(groupRef(10)));
    // An And without operands hashes as "VE" and its kind alone.
    auto empty = IOptionalContentVisibilityExpression::create(eExpressionAnd, {});
    // The expected value is built by hand: start from 0, feed in the two letters, then the four
    // bytes of the kind, each step continuing from the result of the last. Changing this order or
    // the width of the kind changes the hash.
    uint64_t expected = 0;
    KPL::hashData64("VE", 2, &expected);
    const uint32_t kind = eExpressionAnd;
    KPL::hashData64(&kind, 4, &expected);
    EXPECT_EQ(dynamic_cast<IHashable*>(empty.get())->getHash(), expected);
    EXPECT_EQ(empty->getType(), eExpressionAnd);
    // The two kinds of expression do not share accessors: an operator has no group reference and a
    // group has no operands, and asking for either is an error, not an empty result.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, empty->getGroupReference());
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, a->getOperands());

    const uint64_t withoutExpression = same->getHash();
    same->setExpression(empty);
    EXPECT_EQ(same->getExpression().get(), empty.get());
    EXPECT_NE(same->getHash(), withoutExpression);
    // Taking the expression away must restore the earlier hash exactly, so a missing expression
    // leaves no trace from the time when one was set.
    same->setExpression(nullptr);
    EXPECT_EQ(same->getHash(), withoutExpression);
}

TEST(OptionalContentMembership, CopiesAddedGroupsAndMembershipsOfOneGroup) {
    Document doc;
    // The group forms by reference answer as the group forms; a reference not held is 121.
    for (int i = 0; i < 3; ++i)
        for (uint32_t e = 0; e < 4; ++e) {
            auto group = doc.oc->getGroup(refOf(doc.g.g[i]));
            EXPECT_EQ(doc.oc->isGroupVisible(refOf(doc.g.g[i]), eOptionalContentEvent(e), nullptr),
                      doc.oc->isGroupVisible(group, eOptionalContentEvent(e), nullptr));
            EXPECT_EQ(doc.oc->isGroupIgnored(refOf(doc.g.g[i]), eOptionalContentEvent(e), nullptr),
                      doc.oc->isGroupIgnored(group, eOptionalContentEvent(e), nullptr));
        }
    // The stranger has object number 10, just like group 0, but lives in store 999. It is refused
    // only if the lookup compares the store as well as the number.
    auto stranger = refOf(rooted(999, 10, D({{"Type", N("OCG")}})));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND,
                     doc.oc->isGroupVisible(stranger, eEventView, nullptr));
    // A membership naming a group the optional content does not hold fails at creation.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND,
                     IOptionalContentDetails::createForGroup(root(), stranger, doc.oc.get()));

    // One group's membership holds that group's reference; none without a root object.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS,
                     IOptionalContentDetails::createForGroup(nullptr, refOf(doc.g.g[1]), doc.oc.get()));
    // A null reference is accepted and gives a membership without groups, whereas a null root
    // object is refused.
    EXPECT_TRUE(IOptionalContentDetails::createForGroup(root(), nullptr, nullptr)->getGroupReferences().empty());
    auto one = IOptionalContentDetails::createForGroup(root(), refOf(doc.g.g[1]), doc.oc.get());
    ASSERT_EQ(one->getGroupReferences().size(), 1u);
    EXPECT_TRUE(one->getGroupReferences()[0]->equals(refOf(doc.g.g[1])));
    EXPECT_EQ(one->getPolicy(), ePolicyAnyOn);
    EXPECT_FALSE(one->getExpression());
    // No optional content is passed, so the answer must come from the result worked out at
    // creation, when `doc.oc` was given.
    EXPECT_FALSE(one->isVisible(1, nullptr)) << "group 1 is OFF: the stored result";

    // The reader's forms evaluate as the checked ones.
    auto g10 = IOptionalContentVisibilityExpression::createGroup(refOf(doc.g.g[0]));
    auto g11 = IOptionalContentVisibilityExpression::createGroup(refOf(doc.g.g[1]));
    // At event 1 group 0 is visible and group 1 is hidden. So Not g1 is visible, g0 And g1 is
    // hidden, and g0 Or g1 is visible.
    EXPECT_EQ(IOptionalContentVisibilityExpression::createNot(g11)->evaluate(*doc.oc, 1), eVisibilityVisible);
    EXPECT_EQ(IOptionalContentVisibilityExpression::createAnd({g10, g11})->evaluate(*doc.oc, 1), eVisibilityHidden);
    EXPECT_EQ(IOptionalContentVisibilityExpression::createOr({g10, g11})->evaluate(*doc.oc, 1), eVisibilityVisible);
    EXPECT_EQ(IOptionalContentVisibilityExpression::createOr({g10, g11})->getType(), eExpressionOr);
    // An expression can be created for a group that the optional content does not hold. The error
    // comes only when it is evaluated against that content.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND,
                     IOptionalContentVisibilityExpression::createGroup(stranger)->evaluate(*doc.oc, 1));

    // A copy has the groups, policy, results and a copy of the expression.
    auto expression = IOptionalContentVisibilityExpression::create(
        eExpressionNot, {IOptionalContentVisibilityExpression::createGroup(refOf(doc.g.g[0]))});
    one->setExpression(expression);
    auto copy = one->clone();
    EXPECT_EQ(copy->getHash(), one->getHash());
    // The copy goes one level deep: the Not expression is a new object, but its operand is the
    // same group expression as in the source.
    EXPECT_NE(copy->getExpression().get(), expression.get());
    EXPECT_EQ(copy->getExpression()->getType(), eExpressionNot);
    EXPECT_EQ(copy->getExpression()->getOperands()[0].get(), expression->getOperands()[0].get())
        << "operands are shared";
    EXPECT_FALSE(copy->isVisible(1, nullptr));
    EXPECT_EQ(copy->getGroupReferences()[0].get(), one->getGroupReferences()[0].get()) << "the same reference objects";

    // Adding a group reference: once; null is error 2.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, copy->addGroupReference(nullptr));
    copy->addGroupReference(refOf(doc.g.g[2]));
    // The second call is accepted without error and adds nothing, so one existing reference and
    // one new one make two. This differs from addGroup of a usage application, which refuses a
    // duplicate.
    copy->addGroupReference(refOf(doc.g.g[2]));
    EXPECT_EQ(copy->getGroupReferences().size(), 2u);
    EXPECT_EQ(one->getGroupReferences().size(), 1u) << "the source is unchanged";
    EXPECT_FALSE(copy->isVisible(1, nullptr)) << "the stored results are not computed again";
}

}  // namespace
}  // namespace interactivetest
