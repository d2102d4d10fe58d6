// The object store: ids, reference names, page and user names, deletion,
// number reservation and the latched parameters.
#include <gtest/gtest.h>

#include <string>

#include "distfixture.h"
#include "distmap.h"

using disttest::Store;

namespace {

std::string refText(Store& s, DistObject* o) {
    const VmValue n = distObjectRefName(s.ctx(), &s.state, o);
    EXPECT_FALSE(vmIsCode(n));
    EXPECT_TRUE(n & VM_EXECBIT);
    return s.text(n);
}

TEST(ObjectStore, IdsFromOneAndReferenceNamesResolveThroughSharedBuckets) {
    Store s;
    DistObject* first = distNewObject(s.ctx(), &s.state);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->number, 0);
    EXPECT_EQ(first->value, VM_NULL);
    EXPECT_EQ(refText(s, first), "/%%/1");
    EXPECT_EQ(s.find("/%%/1"), first);
    DistObject* last = nullptr;
    for (uint32_t i = 2; i <= 65537; ++i) last = distNewObject(s.ctx(), &s.state);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, 65537u);
    EXPECT_EQ(s.state.file->buckets[1], last);  // the same bucket as id 1, at its head
    EXPECT_EQ(s.find("/%%/65537"), last);
    EXPECT_EQ(s.find("/%%/1"), first);
    EXPECT_EQ(s.state.newest, last);
    EXPECT_EQ(s.state.file->objectCount, 65537u);
    // Ids that do not exist, and texts that are no id, find nothing.
    for (const char* t : {"/%%/0", "/%%/65538", "/%%/99999999999", "/%%/12x", "/%%/", "/%%/-1"})
        EXPECT_EQ(s.find(t), nullptr) << t;
    // Scope 1 does not take reference names.
    EXPECT_EQ(s.find("/%%/1", 1), nullptr);
}

TEST(ObjectStore, PageNamesAndThePageWords) {
    Store s;
    const struct {
        int32_t pagesBegun;
        bool begun;
        const char* word;
        const char* page;
    } cases[] = {
        {0, false, "ThisPage", "Page1"},  // before the first page's content begins
        {0, false, "NextPage", "Page2"},
        {1, true, "ThisPage", "Page1"},
        {1, true, "PrevPage", "Page0"},  // a page name like any other
        {1, false, "ThisPage", "Page2"},
        {4, true, "NextPage", "Page5"},
    };
    for (const auto& c : cases) {
        s.state.pageCount = c.pagesBegun;
        s.content.pageBegun = c.begun;
        DistObject* o = s.find(c.word, 0, 0);  // create 0 still makes page objects
        ASSERT_NE(o, nullptr) << c.word;
        EXPECT_EQ(s.text(o->name), c.page) << c.word;
        EXPECT_EQ(s.find(c.page), o) << c.word;
        EXPECT_EQ(s.find(c.word, 1, -1), o) << "scope 1 " << c.word;
    }
}

TEST(ObjectStore, CreateModesForPageAndUserNames) {
    Store s;
    DistObject* page7 = s.find("Page7", 0, 0);
    ASSERT_NE(page7, nullptr);
    EXPECT_EQ(distObjectKind(page7), DIST_KIND_PAGE);
    ASSERT_TRUE(vmIsType(page7->value, VT_DICT));
    EXPECT_GE(vmDictOf(page7->value)->storage->capacity, 10u);
    EXPECT_EQ(refText(s, page7), "Page7");  // a named record refers by its name
    EXPECT_EQ(s.find("Page7", 1, -1), page7);  // page names are global whatever the scope
    // A user name: create 0 and -1 make nothing, 1 makes it once.
    EXPECT_EQ(s.find("Mine", 0, 0), nullptr);
    EXPECT_EQ(s.find("Mine", 0, -1), nullptr);
    DistObject* mine = s.find("Mine", 0, 1);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(distObjectKind(mine), DIST_KIND_ORDINARY);
    EXPECT_EQ(mine->value, VM_NULL);
    EXPECT_EQ(s.find("Mine", 0, 1), mine);
    EXPECT_EQ(s.find("Mine", 1, -1), nullptr);  // not in a local scope
    DistObject* viaExec = nullptr;
    EXPECT_EQ(distNamedObject(s.ctx(), &s.content, s.name("Mine", true), &viaExec), 0);
    EXPECT_EQ(viaExec, mine);  // the executable attribute is ignored
    // Not page names: made only with create 1.
    for (const char* t : {"Page", "Page1a", "Page-1", "page3"}) EXPECT_EQ(s.find(t, 0, 0), nullptr) << t;
    EXPECT_EQ(distLookupObject(s.ctx(), &s.content, 0, vmInt(3), 1, &viaExec), E_typecheck);
    DistObject* p3 = nullptr;
    EXPECT_EQ(distPageObject(s.ctx(), &s.content, 3, &p3), 0);
    EXPECT_EQ(s.find("Page3"), p3);
}

TEST(ObjectStore, LocalScopeNames) {
    Store s;
    s.openScope();
    DistObject* local = s.find("Loc", 1, 1);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(s.find("Loc", 1, -1), local);
    EXPECT_EQ(s.find("Loc", 0, -1), nullptr);  // not global
    EXPECT_EQ(local->name, 0u);  // only global names are kept in the record
    EXPECT_EQ(distRegisterObjectName(s.ctx(), &s.state, local, 2, s.name("X")), 0);  // other scopes: nothing
    EXPECT_EQ(distRegisterObjectName(s.ctx(), &s.state, local, 0, vmInt(1)), E_typecheck);
}

TEST(ObjectStore, DocumentRecordsAreMadeOnce) {
    Store s;
    DistObject* info = s.find("DocInfo", 1, -1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(s.state.info, info);
    EXPECT_TRUE(vmIsType(info->value, VT_DICT));
    DistObject* cat = s.find("Catalog");
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(distObjectKind(cat), DIST_KIND_CATALOG);
    EXPECT_EQ(s.find("Catalog"), cat);
    EXPECT_EQ(s.find("DocInfo"), info);
}

TEST(ObjectStore, DeletedRecordsResolveToNothing) {
    Store s;
    DistObject* a = distNewObject(s.ctx(), &s.state);
    DistObject* named = s.find("Named", 0, 1);
    DistObject* c = distNewObject(s.ctx(), &s.state);
    ASSERT_TRUE(a && named && c);
    distObjectDict(s.ctx(), named, 4);
    EXPECT_EQ(distDeleteObject(s.ctx(), &s.state, named), nullptr);
    EXPECT_EQ(s.find("/%%/2"), nullptr);
    EXPECT_EQ(s.find("Named"), nullptr);  // its name no longer reaches freed memory
    EXPECT_EQ(a->newer, c);
    EXPECT_EQ(c->older, a);
    distDeleteObject(s.ctx(), &s.state, c);  // the newest
    EXPECT_EQ(s.state.newest, a);
    EXPECT_EQ(a->newer, nullptr);
    EXPECT_EQ(s.find("/%%/1"), a);
    // A new record takes the next id; ids are not reused.
    DistObject* d = distNewObject(s.ctx(), &s.state);
    EXPECT_EQ(d->id, 4u);
    distFreeAllObjects(s.ctx(), &s.state);
    EXPECT_EQ(s.state.newest, nullptr);
    EXPECT_EQ(s.state.nextId, 1u);
    EXPECT_EQ(s.state.file->objectCount, 0u);
    EXPECT_EQ(distNewObject(s.ctx(), &s.state)->id, 1u);
}

TEST(ObjectStore, DictionaryAndArrayValues) {
    Store s;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    ASSERT_EQ(distNewObjectWithDict(s.ctx(), &s.state, &o, 5, &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(distObjectDict(s.ctx(), o, 1), d);
    EXPECT_EQ(distObjectArray(s.ctx(), o, 3), nullptr);
    DistObject* a = distNewObject(s.ctx(), &s.state);
    VmArray* arr = distObjectArray(s.ctx(), a, 3);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->h.length, 3);
    EXPECT_EQ(distObjectDict(s.ctx(), a, 4), nullptr);  // an array answers no dictionary
    ASSERT_EQ(distNewObjectWithDict(s.ctx(), &s.state, &o, 0, &d), 0);
    EXPECT_EQ(o->value, VM_NULL);
    EXPECT_EQ(d, nullptr);
    // Without a file state there is no store.
    DistState none{};
    EXPECT_EQ(distNewObject(s.ctx(), &none), nullptr);
    EXPECT_EQ(distNewObjectWithDict(s.ctx(), &none, &o, 3, &d), E_VMerror);
    EXPECT_EQ(o, nullptr);
}

TEST(ObjectStore, SdkReferenceNames) {
    Store s;
    const struct {
        int32_t number, generation;
        const char* text;
    } cases[] = {{5, 0, "/%%!/5,0"}, {12, 3, "/%%!/12,3"}, {2147483647, -2147483647 - 1, "/%%!/2147483647,-2147483648"}};
    for (const auto& c : cases) {
        const VmValue n = distSdkRefName(s.ctx(), &s.state, c.number, c.generation);
        ASSERT_FALSE(vmIsCode(n));
        EXPECT_TRUE(n & VM_EXECBIT);
        EXPECT_EQ(s.text(n), c.text);
    }
}

TEST(ObjectStore, ReservedNumbersAndTheirEntries) {
    Store s;
    for (int32_t i = 1; i <= 8192; ++i) ASSERT_EQ(distReserveObjectNumber(s.ctx(), &s.state), i);
    EXPECT_EQ(s.state.xrefChunkCount, 2u);  // entry 0 and 1..8191 fill the first chunk
    EXPECT_EQ(s.state.xrefCapacity, 16384u);
    for (const int32_t n : {1, 8191, 8192}) {
        DistXrefEntry* e = distXrefEntry(&s.state, n);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->offset, -1) << n;
        EXPECT_EQ(e->second, 0) << n;
    }
    EXPECT_EQ(distXrefEntry(&s.state, 16384), nullptr);
    EXPECT_EQ(distXrefEntry(&s.state, -1), nullptr);
    s.state.xrefLast = INT32_MAX;  // no number past the largest
    EXPECT_EQ(distReserveObjectNumber(s.ctx(), &s.state), -1);
    s.state.xrefLast = 8192;
}

TEST(ObjectStore, ParametersAreLatchedAtFirstUse) {
    Store s;
    s.state.compatLevel = 14;
    s.state.switches = DIST_SW_COMPRESS_PAGES | DIST_SW_OPTIMIZE | 0x100;
    s.state.compressObjects = 2;
    const DistParams* p = distParams(&s.state);
    EXPECT_EQ(p->compatLevel, 14);
    EXPECT_EQ(p->switches, DIST_SW_COMPRESS_PAGES | DIST_SW_OPTIMIZE);
    s.state.compatLevel = 17;
    s.state.compressObjects = 0;
    p = distParams(&s.state);
    EXPECT_EQ(p->compatLevel, 14);
    EXPECT_EQ(p->compressObjects, 2);
}

// The SDK numbering double: numbers from 40 with generation 1, registrations counted.
struct SdkDouble {
    int32_t next = 40;
    int registered = 0;
    DistObject* page = nullptr;
};
SdkDouble* gSdk = nullptr;

const DistSdkServices kSdk = {
    [](VmContext*, DistState*, int32_t* number, int32_t* generation) {
        *number = gSdk->next++;
        *generation = 1;
        return 0;
    },
    [](VmContext*, DistState*, DistObject*) { ++gSdk->registered; },
    [](VmContext*, DistState*, DistObject*) { --gSdk->registered; },
    [](VmContext*, DistState*) { return int32_t(2); },
    [](VmContext* ctx, DistState* state, int32_t, DistObject** out) {
        if (!gSdk->page) gSdk->page = distNewObject(ctx, state);
        *out = gSdk->page;
        return 0;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // no update
};

TEST(ObjectStore, SdkNumberingGivesNumbersAtCreation) {
    Store s;
    SdkDouble sdk;
    gSdk = &sdk;
    s.state.jobFlags |= DIST_JOB_SDK_NUMBERING;
    s.state.sdk = &kSdk;
    DistObject* o = distNewObject(s.ctx(), &s.state);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->number, 40);
    EXPECT_EQ(o->generation, 1);
    EXPECT_EQ(sdk.registered, 1);
    DistObject* page = s.find("ThisPage", 0, 0);
    EXPECT_EQ(page, sdk.page);
    DistObject* viaPage = nullptr;
    EXPECT_EQ(distPageObject(s.ctx(), &s.content, 9, &viaPage), 0);
    EXPECT_EQ(viaPage, sdk.page);
    distFreeAllObjects(s.ctx(), &s.state);
    EXPECT_EQ(sdk.registered, 0);
    gSdk = nullptr;
}

}  // namespace

namespace {

// Before a restore of the save that covers global VM, the records let go of what it takes: a value
// and the name made since (the name no longer finds the record; a stream whose dictionary goes
// closes its files, the spill file deleted), and a value replaced since gets back the one it
// replaced; what is older stays. The lists
// drop the nodes of records taken. The fixture counts the blocks and the spill files left.
TEST(ObjectStore, ARestoreOfGlobalVMTakesBackWhatTheRecordsMadeSinceItsSave) {
    Store s;
    VmContext* c = s.ctx();
    DistObject* older = s.find("older", 0, 1);
    ASSERT_TRUE(older);
    ASSERT_TRUE(distObjectDict(c, older, 4));
    const VmValue kept = older->value;
    DistObject* replaced = s.find("replaced", 0, 1);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(distObjectArray(c, replaced, 2));
    const VmValue first = replaced->value;
    DistRecordList list{};
    s.job.run("save /s exch def");
    DistObject* newer = s.find("newer", 0, 1);
    ASSERT_TRUE(newer);
    ASSERT_EQ(distBeginStream(c, &s.state, newer), 0);
    DistObject* valued = distNewObject(c, &s.state);
    ASSERT_TRUE(valued && distObjectDict(c, valued, 4));
    VmArray* grown = vmNewArray(c, 3, 8);
    ASSERT_TRUE(grown);
    for (int i = 0; i < 3; ++i) grown->elems[i] = VM_NULL;
    distKeepReplacedValue(c, &s.state, replaced, replaced->value);
    replaced->value = vmVal(grown);
    for (DistObject* o : {older, newer, valued, replaced}) ASSERT_EQ(distAppendRecordNode(c, &list, o, 0), 0);
    EXPECT_FALSE(distObjectTakenByRestore(c, &s.state, older));
    EXPECT_TRUE(distObjectTakenByRestore(c, &s.state, newer));
    EXPECT_TRUE(distObjectTakenByRestore(c, &s.state, valued));
    EXPECT_FALSE(distObjectTakenByRestore(c, &s.state, replaced)) << "its older value comes back";
    distDropTakenRecordNodes(c, &s.state, &list);
    ASSERT_TRUE(list.head && list.head->next && !list.head->next->next);
    EXPECT_EQ(list.head->record, older);
    EXPECT_EQ(list.head->next->record, replaced);
    EXPECT_EQ(list.tail, list.head->next);
    distLetGoObjectsNewerThanSave(c, &s.state);
    s.job.run("s restore");
    EXPECT_EQ(older->value, kept);
    EXPECT_EQ(replaced->value, first);
    EXPECT_EQ(valued->value, VM_NULL);
    EXPECT_EQ(newer->value, VM_NULL);
    EXPECT_EQ(newer->dataFile, VmValue(0));
    EXPECT_EQ(newer->spillFile, VmValue(0));
    EXPECT_EQ(s.find("older"), older);
    EXPECT_EQ(s.find("newer"), nullptr) << "a name made since finds nothing";
    distFreeRecordNodes(c, &list);
}

}  // namespace
