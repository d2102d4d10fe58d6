// The object store: records made on demand, found by id, reference name,
// page name or user name, numbered for the file only when written.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "distmap.h"
#include "diststate.h"
#include "vmnames.h"

namespace {
// Reads each link before the node is freed, and leaves the list empty, so a second call finds
// nothing to do. What a node refers to is not released here.
void freeNodes(VmContext* ctx, DistRecordList* list) {
    for (DistRecordNode* n = list->head; n;) {
        DistRecordNode* next = n->next;
        memFree(ctx, n);
        n = next;
    }
    list->head = list->tail = nullptr;
}
}  // namespace

// A record has at most one entry, made by distKeepReplacedValue. The record pointer is uncounted,
// so distDeleteObject has to drop a record's entry before it frees the record.
struct DistReplacedValue {
    DistReplacedValue* next;
    DistObject* record;
    VmValue value;  // counted
};

namespace {

// The values kept aside for the record (or every record) let go.
void releaseReplaced(VmContext* ctx, DistState* state, const DistObject* record) {
    // Walks by the address of the link, so an entry is unlinked the same way at the head or in the
    // middle; the address moves on only past entries that stay.
    for (DistReplacedValue** at = &state->replacedValues; *at;) {
        DistReplacedValue* r = *at;
        if (record && r->record != record) {
            at = &r->next;
            continue;
        }
        *at = r->next;
        objRelease(ctx, r->value);
        memFree(ctx, r);
    }
}

// Stands for "id modulo kDistBuckets", which holds only while kDistBuckets is a power of two.
constexpr uint32_t kBucketMask = kDistBuckets - 1;

// True only with both the job flag and a callback table, so callers may then read state->sdk
// without a null test. Single callbacks can still be null and are tested where they are called.
bool sdkMode(const DistState* state) { return (state->jobFlags & DIST_JOB_SDK_NUMBERING) && state->sdk; }

bool hasPrefix(VmValue name, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return nameLength(name) >= n && std::memcmp(nameText(name), prefix, n) == 0;
}

bool nameIs(VmValue name, const char* text) {
    const size_t n = std::strlen(text);
    return nameLength(name) == n && std::memcmp(nameText(name), text, n) == 0;
}

// "Page" followed by at least one decimal digit and nothing else.
bool isPageName(VmValue name) {
    // Five characters is the shortest fit: "Page7" passes, "Page" and "Page7a" do not. The number
    // is not normalised, so "Page007" passes too and remains a different name from "Page7".
    const size_t n = nameLength(name);
    if (n < 5 || !hasPrefix(name, "Page")) return false;
    const char* t = nameText(name);
    for (size_t i = 4; i < n; ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// The id of a reference name's text after "/%%/"; false when it is no id.
bool parseId(VmValue name, uint32_t* id) {
    const size_t n = nameLength(name);
    const char* t = nameText(name);
    // Four characters of prefix plus one to ten digits, so the sum cannot overflow 64 bits.
    // "/%%/42" gives 42; "/%%/0" and values above 0xFFFFFFFF are refused by the range test below.
    if (n <= 4 || n > 14) return false;
    uint64_t v = 0;
    for (size_t i = 4; i < n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + uint64_t(t[i] - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFu) return false;
    *id = uint32_t(v);
    return true;
}

DistObject* byId(DistState* state, uint32_t id) {
    DistFileState* fs = state->file;
    // Id 0 means no record, and ids from nextId upwards have not been given out yet, so neither
    // needs a walk along the bucket. A deleted record's id passes this test but is no longer in
    // its chain.
    if (!fs || id == 0 || id >= state->nextId) return nullptr;
    for (DistObject* o = fs->buckets[id & kBucketMask]; o; o = o->hashLink)
        if (o->id == id) return o;
    return nullptr;
}

// Names map to record ids, not addresses, so a name of a deleted record finds nothing.
DistObject* fromMapValue(DistState* state, uint64_t value) {
    return value > 0 && value <= 0xFFFFFFFFu ? byId(state, uint32_t(value)) : nullptr;
}

DistObject* lookupLocal(VmContext* ctx, DistState* state, VmValue name) {
    if (!state->scope || !state->scope->names) return nullptr;
    const VmValue v = dictGet(ctx, state->scope->names, name);
    // Local names hold the id as the eight raw bytes of a string, the form distRegisterObjectName
    // writes for scope 1. Anything else under the name counts as not found.
    if (!vmIsType(v, VT_STRING) || vmStr(v)->h.length != 8) return nullptr;
    uint64_t id = 0;
    std::memcpy(&id, vmStr(v)->chars, 8);
    return fromMapValue(state, id);
}

DistObject* lookupGlobal(DistState* state, VmValue name) {
    DistObject* o = fromMapValue(state, distMapGet(state->names, name));
    // The map can still hold a name its record has given up, after a second global registration or
    // a restore. Comparing with the record's present name makes such a leftover entry find
    // nothing.
    return o && o->name == name ? o : nullptr;
}

// Makes the record on first use. The slot is filled only once record and dictionary both exist, so
// after a failure it is still null and the next call tries again.
DistObject* documentObject(VmContext* ctx, DistState* state, DistObject** slot, uint32_t kind) {
    if (!*slot) {
        DistObject* o = nullptr;
        if (distNewObjectWithDict(ctx, state, &o, 8, nullptr) != 0) return nullptr;
        if (kind) distSetObjectKind(o, kind);
        *slot = o;
    }
    return *slot;
}

// Clears the field as well, so closing the same field again does nothing. A field that holds no
// file is just set to 0.
void closeFile(VmContext* ctx, VmValue* file) {
    if (vmIsType(*file, VT_FILE)) {
        fileClose(ctx, vmFileOf(*file), 0);
        objRelease(ctx, *file);
    }
    *file = 0;
}

}  // namespace

DistObject* distObjectById(DistState* state, uint32_t id) { return byId(state, id); }

int distNewFileState(VmContext* ctx, DistState* state) {
    auto* fs = static_cast<DistFileState*>(memAllocZero(ctx, sizeof(DistFileState)));
    if (!fs) return E_VMerror;
    fs->state = state;
    state->file = fs;
    if (state->nextId == 0) state->nextId = 1;
    return 0;
}

// Makes a record with a null value and links it into the list by age and the id buckets. The store
// owns it until distDeleteObject; null means no file state, no ids left or a failed allocation or
// callback.
DistObject* distNewObject(VmContext* ctx, DistState* state) {
    DistFileState* fs = state->file;
    if (!fs) return nullptr;
    if (state->nextId == 0) state->nextId = 1;
    if (state->nextId == 0xFFFFFFFFu) return nullptr;  // ids would wrap
    auto* o = static_cast<DistObject*>(memAllocZero(ctx, sizeof(DistObject)));
    if (!o) return nullptr;
    o->value = VM_NULL;
    // The number is fetched before the record is linked anywhere, so on failure freeing the memory
    // is enough and no id is used up.
    if (sdkMode(state)) {
        if (!state->sdk->newNumber || state->sdk->newNumber(ctx, state, &o->number, &o->generation) != 0) {
            memFree(ctx, o);
            return nullptr;
        }
    }
    o->id = state->nextId++;
    o->older = state->newest;
    if (state->newest) state->newest->newer = o;
    state->newest = o;
    DistObject** bucket = &fs->buckets[o->id & kBucketMask];
    o->hashLink = *bucket;
    *bucket = o;
    ++fs->objectCount;
    // Called last, when the record already has its id and can be found by distObjectById.
    if (sdkMode(state) && state->sdk->registerObject) state->sdk->registerObject(ctx, state, o);
    return o;
}

// Either output may be null. With n of 0 the value stays null and no dictionary is made. If the
// dictionary fails, the record is still in the store and *out still points to it.
int distNewObjectWithDict(VmContext* ctx, DistState* state, DistObject** out, int32_t n, VmDict** dict) {
    if (out) *out = nullptr;
    if (dict) *dict = nullptr;
    DistObject* o = distNewObject(ctx, state);
    if (!o) return E_VMerror;
    if (out) *out = o;
    if (n == 0) return 0;
    VmDict* d = distObjectDict(ctx, o, n);
    if (!d) return E_VMerror;
    if (dict) *dict = d;
    return 0;
}

int distNewXrefStreamObject(VmContext* ctx, DistState* state, DistObject** out) {
    VmDict* d = nullptr;
    int e = distNewObjectWithDict(ctx, state, out, 5, &d);
    if (e) return e;
    distSetObjectKind(*out, DIST_KIND_XREFSTM);
    (*out)->flags |= DIST_OBJ_NO_ENCRYPT | DIST_OBJ_DIRECT;
    e = dictPutSysName(ctx, d, SN_Type, nameFromCString(ctx, "XRef"));
    // Without a file identifier string the record is finished here, with no ID entry and no error.
    if (e || !vmIsType(state->fileId, VT_STRING)) return e;
    VmArray* id = vmNewArray(ctx, 2, 8);
    if (!id) return E_VMerror;
    // Both elements are the same string object, so each takes its own reference; releasing the
    // array later drops both.
    for (int k = 0; k < 2; ++k) {
        id->elems[k] = state->fileId;
        objAddRef(state->fileId);
    }
    e = dictPutSysName(ctx, d, SN_ID, vmVal(id));
    if (e) objRelease(ctx, vmVal(id));
    return e;
}

// Creates the dictionary only while the value is null. A record that already holds some other type
// gives null, so callers must not read null as lack of memory alone. The pointer belongs to the
// record and is not counted for the caller.
VmDict* distObjectDict(VmContext* ctx, DistObject* object, int32_t capacity) {
    if (!object) return nullptr;
    if (object->value == VM_NULL) {
        VmDict* d = vmNewDict(ctx, capacity < 1 ? 1 : capacity, 8);
        if (!d) return nullptr;
        object->value = vmVal(d);
    }
    return vmIsType(object->value, VT_DICT) ? vmDictOf(object->value) : nullptr;
}

// The length matters only when the array is made; an existing array is returned at whatever length
// it has.
VmArray* distObjectArray(VmContext* ctx, DistObject* object, int32_t length) {
    if (!object) return nullptr;
    if (object->value == VM_NULL) {
        VmArray* a = vmNewArray(ctx, length < 0 ? 0 : length, 8);
        if (!a) return nullptr;
        object->value = vmVal(a);
    }
    return vmIsType(object->value, VT_ARRAY) ? vmArr(object->value) : nullptr;
}

// A globally registered record answers with its own name, others with one built from the id: id 17
// gives "/%%/17", which parseId turns back into 17. Names of scope 1 are not stored in the record,
// so they do not show here.
VmValue distObjectRefName(VmContext* ctx, DistState*, DistObject* object) {
    if (vmIsName(object->name)) return object->name | VM_EXECBIT;
    char text[24];
    std::snprintf(text, sizeof text, "/%%%%/%u", object->id);
    const VmValue n = nameFromCString(ctx, text);
    return vmIsCode(n) ? n : (n | VM_EXECBIT);
}

VmValue distSdkRefName(VmContext* ctx, DistState* state, int32_t number, int32_t generation) {
    // Number 12, generation 0 gives "/%%!/12,0". The "!" keeps it apart from the "/%%/" names that
    // distLookupObject reads as record ids. snprintf returns the length it needed, so a result at
    // or above the buffer size means the text was cut.
    const int n = std::snprintf(state->scratch, sizeof state->scratch, "/%%%%!/%d,%d", number, generation);
    if (n < 0 || size_t(n) >= sizeof state->scratch) return VmValue(E_rangecheck);
    const VmValue name = nameFromCString(ctx, state->scratch);
    return vmIsCode(name) ? name : (name | VM_EXECBIT);
}

// Scope 0 registers for the whole job, scope 1 in the current scope; other scopes, and scope 1
// with no scope open, succeed without storing anything. Keys are made literal, so the executable
// and literal forms of a name find the same record.
int distRegisterObjectName(VmContext* ctx, DistState* state, DistObject* object, int scope, VmValue name) {
    if (scope == 0) {
        if (!vmIsName(name)) return E_typecheck;
        const VmValue key = vmLiteral(name);
        if (!state->names) {
            state->names = distMapNew(ctx);
            if (!state->names) return E_VMerror;
        }
        // The record takes the name only after the map has it; lookupGlobal needs the two to
        // agree.
        const int e = distMapPut(ctx, state->names, key, object->id);
        if (e) return e;
        object->name = key;
        return 0;
    }
    if (scope == 1) {
        DistScope* s = state->scope;
        if (!s) return 0;
        if (!vmIsName(name)) return E_typecheck;
        if (!s->names) {
            s->names = vmNewDict(ctx, 8, 8);
            if (!s->names) return E_VMerror;
        }
        const uint64_t id = object->id;
        VmString* str = vmNewStringFrom(ctx, &id, 8, 8);
        if (!str) return E_VMerror;
        const int e = dictPut(ctx, s->names, vmLiteral(name), vmVal(str));
        // The string is released here only on failure; after a successful put the dictionary holds
        // it.
        if (e) objRelease(ctx, vmVal(str));
        return e;
    }
    return 0;
}

// The kind is a four-bit field inside flags. The old kind is cleared first and the other flags
// stay; bits of kind above the fourth are dropped, so 18 would be stored as 2.
void distSetObjectKind(DistObject* object, uint32_t kind) {
    object->flags = (object->flags & ~(15u << DIST_OBJ_KIND_SHIFT)) | ((kind & 15u) << DIST_OBJ_KIND_SHIFT);
}

// Success with *out null means "not found". A create of 1 makes missing records, 0 makes them for
// page names only, and a negative value for neither. DocInfo and Catalog ignore both create and
// scope and are made when missing.
int distLookupObject(VmContext* ctx, DistContent* content, int scope, VmValue name, int create, DistObject** out) {
    *out = nullptr;
    DistState* state = content->job;
    VmValue key = vmLiteral(name);
    if (!vmIsName(key)) return E_typecheck;
    if (nameIs(key, "DocInfo")) {
        *out = documentObject(ctx, state, &state->info, 0);
        return *out ? 0 : E_VMerror;
    }
    if (nameIs(key, "Catalog")) {
        *out = documentObject(ctx, state, &state->catalog, DIST_KIND_CATALOG);
        return *out ? 0 : E_VMerror;
    }
    if (scope == 0 && hasPrefix(key, "/%%/")) {
        uint32_t id = 0;
        // An id name never creates a record: an unknown or malformed id leaves *out null and still
        // answers 0.
        if (parseId(key, &id)) *out = byId(state, id);
        return 0;
    }
    if ((scope == 0 || scope == 1) && (nameIs(key, "NextPage") || nameIs(key, "PrevPage") || nameIs(key, "ThisPage"))) {
        // While a page is open, pageCount already includes it; between pages, the page meant is
        // the next one. With pageCount 3 and no page begun, ThisPage is Page4, NextPage Page5 and
        // PrevPage Page3.
        int64_t page = int64_t(state->pageCount) + (content->pageBegun ? 0 : 1);
        if (nameIs(key, "NextPage")) ++page;
        if (nameIs(key, "PrevPage")) --page;
        char text[32];
        std::snprintf(text, sizeof text, "Page%lld", static_cast<long long>(page));
        key = nameFromCString(ctx, text);
        if (vmIsCode(key)) return int(key);
    }
    const bool page = isPageName(key);
    DistObject* found = nullptr;
    // Page names live in the global map whatever scope was asked for, so a page is one record for
    // the whole job. The registration below matches this by passing scope 0 for them.
    if (page || scope == 0)
        found = lookupGlobal(state, key);
    else if (scope == 1)
        found = lookupLocal(ctx, state, key);
    if (found || create < 0 || !(create == 1 || page)) {
        *out = found;
        return 0;
    }
    DistObject* o = nullptr;
    if (page && sdkMode(state)) {
        if (!state->sdk->pageObject || !state->sdk->currentPage) return E_undefined;
        const int e = state->sdk->pageObject(ctx, state, state->sdk->currentPage(ctx, state), &o);
        if (e) return e;
        // A callback may report success yet give no record; the registration below reads the
        // record, so null has to stop here.
        if (!o) return E_undefined;
    } else {
        o = distNewObject(ctx, state);
        if (!o) return E_VMerror;
    }
    const int e = distRegisterObjectName(ctx, state, o, page ? 0 : scope, key);
    if (e) return e;
    // Only records made here get a page dictionary and the page kind; in SDK mode the record is
    // left as the callback gave it.
    if (page && !sdkMode(state)) {
        if (!distObjectDict(ctx, o, 10)) return E_VMerror;
        distSetObjectKind(o, DIST_KIND_PAGE);
    }
    *out = o;
    return 0;
}

int distNamedObject(VmContext* ctx, DistContent* content, VmValue name, DistObject** out) {
    return distLookupObject(ctx, content, 0, name, 1, out);
}

int distPageObject(VmContext* ctx, DistContent* content, int32_t page, DistObject** out) {
    *out = nullptr;
    DistState* state = content->job;
    if (sdkMode(state)) {
        if (!state->sdk->pageObject) return E_undefined;
        return state->sdk->pageObject(ctx, state, page, out);
    }
    char text[24];
    std::snprintf(text, sizeof text, "Page%d", page);
    const VmValue name = nameFromCString(ctx, text);
    if (vmIsCode(name)) return int(name);
    return distLookupObject(ctx, content, 0, name, 1, out);
}

// Takes the record out of each place that can reach it, then frees what it owns and the record
// itself. The answer is null in every case, and pointers the caller still holds are dead
// afterwards.
DistObject* distDeleteObject(VmContext* ctx, DistState* state, DistObject* object) {
    if (!object) return nullptr;
    if (object->newer)
        object->newer->older = object->older;
    else if (state->newest == object)
        state->newest = object->older;
    if (object->older) object->older->newer = object->newer;
    if (DistFileState* fs = state->file) {
        for (DistObject** p = &fs->buckets[object->id & kBucketMask]; *p; p = &(*p)->hashLink)
            if (*p == object) {
                *p = object->hashLink;
                break;
            }
        if (fs->idTable && object->id < fs->idTableSize) fs->idTable[object->id] = nullptr;
        if (fs->objectCount) --fs->objectCount;
    }
    // The callback runs after the unlinking but before anything the record owns is freed, so it
    // can still read the record's fields.
    if (sdkMode(state) && state->sdk->unregisterObject) state->sdk->unregisterObject(ctx, state, object);
    if (state->catalog == object) state->catalog = nullptr;
    if (state->info == object) state->info = nullptr;
    if (state->pageRoot == object) state->pageRoot = nullptr;
    if (state->file && state->file->objectStream == object) state->file->objectStream = nullptr;
    if (DistObjStm* c = object->objstm) {
        closeFile(ctx, &c->body);
        memFree(ctx, c->members);
        memFree(ctx, c->numbers);
        memFree(ctx, c->offsets);
        memFree(ctx, c);
        object->objstm = nullptr;
    }
    closeFile(ctx, &object->dataFile);
    closeFile(ctx, &object->spillFile);
    objRelease(ctx, object->value);
    // Must come before the record is freed: entries are matched by its address, and
    // distLetGoObjectsNewerThanSave would otherwise write through a dead pointer.
    if (state->replacedValues) releaseReplaced(ctx, state, object);
    memFree(ctx, object);
    return nullptr;
}

// Takes over the caller's reference to old. It is kept only if a global save is open, old predates
// that save and the record has no entry yet; otherwise, or without memory for the entry, it is
// released.
void distKeepReplacedValue(VmContext* ctx, DistState* state, DistObject* object, VmValue old) {
    bool kept = false;
    for (const DistReplacedValue* r = state->replacedValues; r && !kept; r = r->next) kept = r->record == object;
    if (!kept && vmIsHeap(old) && distGlobalSaveOpen(ctx) && !distTakenByRestore(ctx, old)) {
        if (auto* r = static_cast<DistReplacedValue*>(memAlloc(ctx, sizeof(DistReplacedValue)))) {
            *r = DistReplacedValue{state->replacedValues, object, old};
            state->replacedValues = r;
            return;
        }
    }
    objRelease(ctx, old);
}

// A name made since the save is enough for true. A value made since then counts only if no earlier
// value is kept for the record.
bool distObjectTakenByRestore(VmContext* ctx, const DistState* state, const DistObject* object) {
    if (distTakenByRestore(ctx, object->name)) return true;
    if (!distTakenByRestore(ctx, object->value)) return false;
    // A value kept aside from before the save comes back in its place.
    for (const DistReplacedValue* r = state->replacedValues; r; r = r->next)
        if (r->record == object) return false;
    return true;
}

// Two passes in a fixed order: the first empties records whose value the restore takes, the second
// puts kept values into those now null. Reversed, no record would be null yet and the kept values
// would be released.
void distLetGoObjectsNewerThanSave(VmContext* ctx, DistState* state) {
    for (DistObject* o = state->newest; o; o = o->older) {
        // Not found by that name again: the map keeps the node, but under a key no name matches.
        if (distTakenByRestore(ctx, o->name)) o->name = 0;
        if (distTakenByRestore(ctx, o->value)) {
            objRelease(ctx, o->value);
            o->value = VM_NULL;
            // A stream whose dictionary goes is a stream no more: its files go too (the spill
            // file is deleted).
            closeFile(ctx, &o->dataFile);
            closeFile(ctx, &o->spillFile);
        }
    }
    // A value replaced since the save comes back where the restore took its successor.
    while (DistReplacedValue* r = state->replacedValues) {
        state->replacedValues = r->next;
        if (r->record->value == VM_NULL) r->record->value = r->value;
        else objRelease(ctx, r->value);
        memFree(ctx, r);
    }
}

// Deleting the newest record moves state->newest to the next older one, which ends the loop.
void distFreeAllObjects(VmContext* ctx, DistState* state) {
    while (state->newest) distDeleteObject(ctx, state, state->newest);
    state->catalog = state->info = state->pageRoot = nullptr;
    // Ids start over, so an id or a name like "/%%/5" held across this call may later find a
    // different record.
    state->nextId = 1;
}

void distResetObjectStore(VmContext* ctx, DistState* state) {
    ++state->storeGeneration;
    // Records are freed first: the file state holds their buckets.
    distFreeAllObjects(ctx, state);
    distFreeSecurity(ctx, state);
    freeNodes(ctx, &state->threadList);
    freeNodes(ctx, &state->outlineList);
    freeNodes(ctx, &state->annotationList);
    freeNodes(ctx, &state->beadList);
    freeNodes(ctx, &state->thumbnailList);
    // The map goes along with the records, since its ids would otherwise match new records
    // numbered from 1 again.
    distMapFree(ctx, state->names);
    state->names = nullptr;
    if (state->file) {
        if (state->file->freeLinear) state->file->freeLinear(ctx, state->file);
        memFree(ctx, state->file->idTable);
        memFree(ctx, state->file);
        state->file = nullptr;
    }
    for (uint32_t i = 0; i < state->xrefChunkCount; ++i) memFree(ctx, state->xrefChunks[i]);
    memFree(ctx, state->xrefChunks);
    state->xrefChunks = nullptr;
    state->xrefChunkCount = state->xrefCapacity = 0;
    state->xrefLast = 0;
    state->nextId = 1;
}

// Hands out the next file number, or -1 at the end of the range or without memory. From xrefLast 0
// the first number is 1, so entry 0 is allocated but not given out here.
int32_t distReserveObjectNumber(VmContext* ctx, DistState* state) {
    if (state->xrefLast < 0 || state->xrefLast == INT32_MAX) return -1;
    const uint32_t next = uint32_t(state->xrefLast) + 1;
    if (next >= state->xrefCapacity) {
        // Both allocations come before any change, so a failure leaves the table as it was. Only
        // the list of chunk pointers is replaced; the chunks stay put, and entry pointers held
        // elsewhere remain valid.
        auto** list = static_cast<DistXrefEntry**>(
            memAlloc(ctx, size_t(state->xrefChunkCount + 1) * sizeof(DistXrefEntry*)));
        if (!list) return -1;
        auto* chunk = static_cast<DistXrefEntry*>(memAllocZero(ctx, kDistXrefChunk * sizeof(DistXrefEntry)));
        if (!chunk) {
            memFree(ctx, list);
            return -1;
        }
        if (state->xrefChunkCount) std::memcpy(list, state->xrefChunks, state->xrefChunkCount * sizeof(DistXrefEntry*));
        memFree(ctx, state->xrefChunks);
        list[state->xrefChunkCount++] = chunk;
        state->xrefChunks = list;
        state->xrefCapacity += kDistXrefChunk;
    }
    DistXrefEntry* e = distXrefEntry(state, int32_t(next));
    e->offset = -1;
    e->second = 0;
    state->xrefLast = int32_t(next);
    return int32_t(next);
}

// The limit is the allocated capacity, not xrefLast, so a number not yet reserved can also give an
// entry, zero-filled since its chunk was made.
DistXrefEntry* distXrefEntry(DistState* state, int32_t number) {
    if (number < 0 || uint32_t(number) >= state->xrefCapacity) return nullptr;
    return &state->xrefChunks[uint32_t(number) / kDistXrefChunk][uint32_t(number) % kDistXrefChunk];
}

// Reads the level without fixing it, unlike distLevel, which latches the parameters through
// distParams.
int32_t distLevelRequested(DistState* state) {
    return state->latched.latched ? state->latched.compatLevel : state->compatLevel;
}

int32_t distLevel(DistState* state) { return distParams(state)->compatLevel; }

// Here rather than beside the security code, so that the store does not draw it in.
void distFreeSecurity(VmContext* ctx, DistState* state) {
    for (VmValue* v : {&state->securityDict, &state->fileKey, &state->pubSecSeed, &state->pubSecEnvelopes}) {
        // The bytes are cleared in the string itself before the reference goes, so another holder
        // of the same string would read zeros. Values of other types are just released.
        if (vmIsType(*v, VT_STRING)) std::memset(vmStr(*v)->chars, 0, size_t(vmStr(*v)->h.length));
        if (*v) objRelease(ctx, *v);
        *v = 0;
    }
    state->encryptRecord = nullptr;
    state->securityAsked = 0;
    state->securityError = 0;
}


// The first call copies the parameters and later calls return that copy, so changes to the state
// in between have no effect while latched stays set. Merely asking for the level through distLevel
// therefore fixes the other parameters too.
const DistParams* distParams(DistState* state) {
    DistParams& p = state->latched;
    if (!p.latched) {
        p.latched = 1;
        p.compatLevel = state->compatLevel;
        p.switches = state->switches & 7u;
        p.compressObjects = state->compressObjects;
    }
    return &p;
}
