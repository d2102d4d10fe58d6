// An incremental update: the registry of the objects the update writes (in
// key order, with their places), the numbers the SDK storage gives, the page
// objects under the base file's numbers, and the request that writes the
// changed objects, the page tree, the catalog and Info at the end of the job.
#include <new>

#include "distiller2.h"
#include "distorvo.h"
#include "domadapter.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfmetadatastorage.h"

using KPL::shared_ptr;
using TulnOrvo::IPDFObject;
using TulnOrvo::PDFReferenceId;

namespace {

// Gives null both when the context has no glue record and when that record holds no registry. The
// callers below take either case to mean that no update is running.
CUpdates* registry(VmContext* ctx) {
    DistGlueRecord* glue = distGlueRecord(ctx, false);
    return glue ? glue->updates : nullptr;
}

// Writes the error's text as one line. A null what() counts as empty text, so a bare line end
// still goes out. The length is passed with the bytes.
void messageLine(VmContext* ctx, const KPL::IKPLError& error) {
    std::string text = error.what() ? error.what() : "";
    text += '\n';
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

// Runs a body that may throw and turns a KPL error into a message line plus E_undefined, so the
// functions below can report failure by status code. The body's own status passes through
// unchanged. Exceptions that are not IKPLError are not caught here.
template <class Body>
int guarded(VmContext* ctx, Body&& body) {
    try {
        return body();
    } catch (const KPL::IKPLError& e) {
        // A panic must not be reduced to a status code, so it goes on to the caller.
        if (KPL::isPanic(e)) throw;
        messageLine(ctx, e);
        return E_undefined;
    }
}

// The update's numbering off while a record that keeps a base-file number is made.
class NumberingOff {
public:
    // Keeps the whole flag word but clears just the numbering bit. Scopes may nest: an inner one
    // saves the bit as already clear and puts it back clear, so numbering returns when the
    // outermost scope ends.
    explicit NumberingOff(DistState* state) : m_state(state), m_flags(state->jobFlags) {
        state->jobFlags &= ~DIST_JOB_SDK_NUMBERING;
    }
    // Restores the numbering bit alone. Other job flags may have changed inside the scope, and
    // writing m_flags back whole would undo those changes.
    ~NumberingOff() { m_state->jobFlags = (m_state->jobFlags & ~DIST_JOB_SDK_NUMBERING) | (m_flags & DIST_JOB_SDK_NUMBERING); }

private:
    DistState* m_state;
    uint32_t m_flags;
};

// One changed object under its own number, written at once.
int writeChanged(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage,
                 const shared_ptr<IPDFObject>& object, const PDFReferenceId& id, bool metadata) {
    // The two branches differ in who makes the record. For a stream, distConvertSdkObject delivers
    // it. Any other object is first emitted as a VM value and then wrapped in a fresh record here.
    DistState* state = dist->job;
    DistObject* record = nullptr;
    {
        // The record must not draw a number of its own, since it takes the base file's number once
        // this scope has closed.
        NumberingOff off(state);
        if (object->getType() == TulnOrvo::ePDFStream) {
            const auto stream = KPL::dynamicCast<TulnOrvo::IPDFStream>(object);
            if (int e = distConvertSdkObject(ctx, stream, storage, dist, nullptr, nullptr, metadata, &record)) return e;
        } else {
            VmValue v = 0;
            if (int e = distEmitSdkObject(ctx, object, storage, dist, nullptr, nullptr, 0, &v)) return e;
            record = distNewObject(ctx, state);
            if (!record) {
                // No record took over the value, so it has to be released here. Zero and non-heap
                // values have nothing to release.
                if (v && vmIsHeap(v)) objRelease(ctx, v);
                return E_VMerror;
            }
            // A zero value means nothing was emitted. The record then carries an explicit null
            // object.
            record->value = v ? v : VM_NULL;
        }
    }
    // The number must be set before distUpdatesAdd, which builds its key from these two fields and
    // ignores a record numbered 0. The write comes last, when the entry that will receive the
    // object's place exists.
    record->number = id.objectNumber;
    record->generation = id.generation;
    distUpdatesAdd(ctx, record);
    return distWriteObject(ctx, dist, record);
}

// Services of the distiller's table.
int serviceNewNumber(VmContext* ctx, DistState*, int32_t* number, int32_t* generation) {
    return distUpdateNewObjectNumber(ctx, number, generation);
}
void serviceRegister(VmContext* ctx, DistState*, DistObject* object) { distUpdatesAdd(ctx, object); }
void serviceUnregister(VmContext* ctx, DistState*, DistObject* object) { distUpdatesRemove(ctx, object); }
int32_t serviceCurrentPage(VmContext* ctx, DistState*) { return distUpdatePageNumber(ctx); }
int serviceHasMap(VmContext* ctx, DistState*) { return distUpdatesActive(ctx); }
int serviceList(VmContext* ctx, DistState*, const DistUpdateEntry** entries, int32_t* count) {
    return distUpdatesList(ctx, entries, count);
}
// The status is dropped, as size stays 0 when there is no storage or no number range.
int32_t serviceSize(VmContext* ctx, DistState*) {
    int32_t size = 0;
    distUpdateSize(ctx, &size);
    return size;
}
// Returns 0 for "no previous section". That cannot be mistaken for an offset, because
// distUpdatePrevXref refuses offsets of 0 and below.
int64_t servicePrev(VmContext* ctx, DistState*) {
    int64_t offset = 0;
    int stream = 0;
    return distUpdatePrevXref(ctx, &offset, &stream) == 0 ? offset : 0;
}
// This service and the next two drop the status as well. The caller sees a missing reference as
// number 0 and generation 0, which refOut writes.
void serviceRoot(VmContext* ctx, DistState*, int32_t* n, int32_t* g) { distUpdateRootRef(ctx, n, g); }
void serviceInfo(VmContext* ctx, DistState*, int32_t* n, int32_t* g) { distUpdateInfoRef(ctx, n, g); }
void serviceEncrypt(VmContext* ctx, DistState*, int32_t* n, int32_t* g) { distUpdateEncryptRef(ctx, n, g); }
void serviceFileIds(VmContext* ctx, DistState*, const uint8_t** first, int32_t* firstLength, const uint8_t** second,
                    int32_t* secondLength) {
    *first = *second = nullptr;
    *firstLength = *secondLength = 0;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return;
    const auto& ids = storage->getFileFacts().identifiers;
    // The two identifiers are given together or not at all: if one is empty or too long for an
    // int32_t length, all four outputs keep the null and zero set above. The pointers lead into
    // the identifier strings, with no copy made for the caller.
    if (ids[0].empty() || ids[1].empty() || ids[0].size() > 0x7fffffff || ids[1].size() > 0x7fffffff) return;
    *first = reinterpret_cast<const uint8_t*>(ids[0].data());
    *firstLength = int32_t(ids[0].size());
    *second = reinterpret_cast<const uint8_t*>(ids[1].data());
    *secondLength = int32_t(ids[1].size());
}
// A number that is not in the registry is ignored here, since the E_undefined of
// distUpdatesSetOffset is dropped.
void servicePlace(VmContext* ctx, DistState*, int32_t number, int32_t generation, int64_t offset, DistObject* objstm) {
    distUpdatesSetOffset(ctx, number, generation, offset, objstm);
}

// The entries are matched by position, so their order must follow the fields of DistSdkServices.
// distUpdatePageObject stands in the table directly because its signature already fits.
const DistSdkServices kServices = {
    serviceNewNumber, serviceRegister, serviceUnregister, serviceCurrentPage, distUpdatePageObject,
    serviceHasMap,    serviceList,     serviceSize,       servicePrev,        serviceRoot,
    serviceInfo,      serviceEncrypt,  serviceFileIds,    servicePlace,
};

// A missing reference becomes 0 0, so both outputs are set in either case. The three reference
// getters below rely on this when they test *number.
void refOut(const shared_ptr<TulnOrvo::IPDFReference>& ref, int32_t* number, int32_t* generation) {
    *number = ref ? ref->getReference().objectNumber : 0;
    *generation = ref ? ref->getReference().generation : 0;
}

}  // namespace

// The table is one static constant, shared by all callers and not theirs to free.
const DistSdkServices* distSdkUpdateServices() { return &kServices; }

int distUpdatesActive(VmContext* ctx) { return registry(ctx) ? 1 : 0; }

// Returns 0 even when nothing is added: without a registry, without a record, or while the record
// is still numbered 0. Callers can therefore call it outside an update too.
int distUpdatesAdd(VmContext* ctx, DistObject* record) {
    CUpdates* u = registry(ctx);
    if (!u || !record || record->number == 0) return 0;
    // The entry starts with offset 0 and no object stream, and distUpdatesSetOffset fills in both
    // later. An entry already held under the same number and generation stays as it is, with its
    // record and place.
    u->entries.emplace(std::make_pair(record->number, record->generation),
                       DistUpdateEntry{record, record->number, record->generation, 0, nullptr});
    return 0;
}

// The key comes from the record's present number and generation. A record must be taken out before
// it is renumbered, or its old entry stays behind.
int distUpdatesRemove(VmContext* ctx, DistObject* record) {
    CUpdates* u = registry(ctx);
    if (u && record && record->number != 0) u->entries.erase(std::make_pair(record->number, record->generation));
    return 0;
}

// Unlike adding and removing, this reports E_undefined when there is no registry or no such entry,
// because the place would otherwise be lost.
int distUpdatesSetOffset(VmContext* ctx, int32_t number, int32_t generation, int64_t offset, DistObject* objstm) {
    CUpdates* u = registry(ctx);
    if (!u) return E_undefined;
    const auto it = u->entries.find(std::make_pair(number, generation));
    if (it == u->entries.end()) return E_undefined;
    it->second.offset = offset;
    it->second.objstm = objstm;
    return 0;
}

int distUpdatesList(VmContext* ctx, const DistUpdateEntry** entries, int32_t* count) {
    *entries = nullptr;
    *count = 0;
    CUpdates* u = registry(ctx);
    if (!u) return 0;
    // Checked first, so that the count fits the int32_t output.
    if (u->entries.size() > size_t(INT32_MAX)) return E_limitcheck;
    // The caller gets a snapshot in u->list, not the live entries. The next call rebuilds the same
    // vector, so an earlier pointer must not be used after it, and places set after this call do
    // not show in the snapshot.
    u->list.clear();
    for (const auto& [key, entry] : u->entries) u->list.push_back(entry);
    *entries = u->list.empty() ? nullptr : u->list.data();
    *count = int32_t(u->list.size());
    return 0;
}

// The number comes from the SDK storage and not from the registry, so it needs no running update,
// just a storage. On failure both outputs stay 0.
int distUpdateNewObjectNumber(VmContext* ctx, int32_t* number, int32_t* generation) {
    *number = *generation = 0;
    return guarded(ctx, [&]() -> int {
        KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
        const shared_ptr<TulnOrvo::IPDFReference> ref = storage ? storage->newReference() : nullptr;
        // Object number 0 cannot name an ordinary PDF object, so it is refused along with negative
        // numbers and a missing reference.
        if (!ref || ref->getReference().objectNumber <= 0) return E_undefined;
        *number = ref->getReference().objectNumber;
        *generation = ref->getReference().generation;
        return 0;
    });
}

// Gives the 1-based number of the page being output, or 0 when it is unknown.
int32_t distUpdatePageNumber(VmContext* ctx) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return 0;
    const PDFReferenceId current = storage->getCurrentOutputPage();
    // If the output page is also the storage's current page, its number is known without a search.
    // A number of 0 or less is not taken, and the search below decides.
    if (current == storage->getCurrentPage() && storage->getCurrentPageNumber() > 0)
        return storage->getCurrentPageNumber();
    if (current.objectNumber < 0 || current.generation < 0) return 0;
    const auto& order = storage->getPageOrder();
    // With the order 5 0, 9 0 and the output page 9 0, the match is at index 1 and the answer is
    // 2. The second bound keeps i + 1 within int32_t.
    for (size_t i = 0; i < order.size() && i < size_t(INT32_MAX); ++i)
        if (order[i] == current) return int32_t(i + 1);
    return 0;
}

// Finds or makes the record for a page. A page remembered from an earlier call is returned as it
// was, a page of the storage's order gets a record under its existing number, and any other page
// number gets a new object.
int distUpdatePageObject(VmContext* ctx, DistState* state, int32_t page, DistObject** out) {
    *out = nullptr;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    CUpdates* u = registry(ctx);
    DistContent* dist = state->file ? state->file->content : nullptr;
    if (!storage || !u || !dist) return E_undefined;
    return guarded(ctx, [&]() -> int {
        const auto& order = storage->getPageOrder();
        // Page numbers start at 1 and the order at index 0. With the order 4 0, 7 0, page 2 looks
        // up 7 0, while pages 0 and 3 are out of range and give a null entry.
        const KPL::CPDFMetadataStorage::PageEntry* entry =
            page >= 1 && size_t(page) <= order.size() ? storage->findPage(order[size_t(page) - 1]) : nullptr;
        // One page keeps one record for the whole update, so references made at different times
        // lead to the same object.
        const auto found = u->pageObjects.find(page);
        if (found != u->pageObjects.end()) {
            *out = found->second;
            return 0;
        }
        if (entry) {
            const PDFReferenceId id = order[size_t(page) - 1];
            // An entry without a dictionary of its own uses the default page's. If that is missing
            // too, the record's value becomes null below.
            const shared_ptr<TulnOrvo::IPDFDictionary> sdkPage =
                entry->pageDictionary ? entry->pageDictionary : storage->getDefaultPage().pageDictionary;
            VmValue v = 0;
            if (sdkPage)
                if (int e = distEmitSdkObject(ctx, sdkPage, storage, dist, nullptr, nullptr, 0, &v)) return e;
            DistObject* record = nullptr;
            {
                NumberingOff off(state);
                record = distNewObject(ctx, state);
            }
            if (!record) {
                if (v && vmIsHeap(v)) objRelease(ctx, v);
                return E_VMerror;
            }
            record->value = v ? v : VM_NULL;
            record->number = id.objectNumber;
            record->generation = id.generation;
            // Registering has to follow the numbering above. The page is remembered in pageObjects
            // after the steps that can fail, so a failed call leaves no half-made record there.
            distUpdatesAdd(ctx, record);
            distSetObjectKind(record, DIST_KIND_PAGE);
            u->pageObjects[page] = record;
            *out = record;
            return 0;
        }
        // This page has no entry in the storage, so there is no number to keep. The job's
        // numbering setting is left as it is while the record is made.
        DistObject* record = distNewObject(ctx, state);
        if (!record) return E_VMerror;
        distSetObjectKind(record, DIST_KIND_PAGE);
        u->pageObjects[page] = record;
        *out = record;
        return 0;
    });
}

int distUpdateSize(VmContext* ctx, int32_t* size) {
    *size = 0;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    // A missing storage or an empty range list is not an error here: the size is 0 and the status
    // still success.
    if (!storage || storage->getIdRanges().empty()) return 0;
    // The start of the last run is the next number never handed out (the
    // run's count reaches to the end of the number space).
    *size = storage->getIdRanges().back().first;
    return 0;
}

// Gives the place of the base file's cross-reference section and whether it is a stream. Both
// outputs stay 0 on failure.
int distUpdatePrevXref(VmContext* ctx, int64_t* offset, int* stream) {
    *offset = 0;
    *stream = 0;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    const auto& facts = storage->getFileFacts();
    // The offset is kept in two halves: high 1 and low 16 give 4294967296 + 16 = 4294967312. The
    // high half is widened before the shift so its bits are not lost. A value with the top bit set
    // turns negative and is refused by the next test.
    const int64_t at = int64_t((uint64_t(facts.crossReferenceHigh) << 32) | facts.crossReferenceLow);
    if (at <= 0) return E_undefined;
    *offset = at;
    *stream = facts.crossReferenceStream ? 1 : 0;
    return 0;
}

int distUpdateRootRef(VmContext* ctx, int32_t* number, int32_t* generation) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    refOut(storage ? storage->getFileFacts().root : nullptr, number, generation);
    // Object number 0 is what refOut leaves for a missing reference, so this one test covers a
    // missing storage, a missing reference and an unusable number.
    return *number > 0 ? 0 : E_undefined;
}

int distUpdateInfoRef(VmContext* ctx, int32_t* number, int32_t* generation) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    refOut(storage ? storage->getFileFacts().info : nullptr, number, generation);
    return *number > 0 ? 0 : E_undefined;
}

int distUpdateEncryptRef(VmContext* ctx, int32_t* number, int32_t* generation) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    refOut(storage ? storage->getFileFacts().encrypt : nullptr, number, generation);
    return *number > 0 ? 0 : E_undefined;
}

// Builds the page tree anew from the storage's page order and writes its root under the number the
// catalog already refers to.
int distUpdatePageTree(VmContext* ctx, DistContent* dist) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    DistState* state = dist->job;
    return guarded(ctx, [&]() -> int {
        // Whatever tree the job has gathered so far is dropped first, or its pages would be mixed
        // with those added below.
        distPageTreeFree(ctx, state->pageTree);
        state->pageTree = nullptr;
        const int32_t saved = state->pageCount;
        const size_t pages = storage->getPageOrder().size();
        if (pages > size_t(INT32_MAX)) return E_limitcheck;
        int e = 0;
        for (int32_t i = 1; !e && i <= int32_t(pages); ++i) {
            // distPageTreeAdd gets no page argument, so the page is chosen through the job's page
            // count. The real count is put back after the loop, whether it ran to its end or
            // stopped on an error code.
            state->pageCount = i;
            e = distPageTreeAdd(ctx, dist);
        }
        state->pageCount = saved;
        DistObject* root = nullptr;
        if (!e && !state->pageTree) return 0;  // no pages: the base file's tree stays
        if (!e) {
            // The root's number is set below, so none may be drawn for it here.
            NumberingOff off(state);
            root = distNewObject(ctx, state);
            if (!root) e = E_VMerror;
        }
        if (!e) {
            const auto catalog = storage->getCatalog();
            const auto pagesRef =
                catalog ? KPL::dynamicCast<TulnOrvo::IPDFReference>(catalog->get("Pages")) : nullptr;
            if (pagesRef) {
                // With the old number kept, the catalog's Pages entry leads to the new root
                // without the catalog having to be rewritten. A fresh number is drawn only when
                // Pages is not a reference.
                root->number = pagesRef->getReference().objectNumber;
                root->generation = pagesRef->getReference().generation;
            } else {
                e = distUpdateNewObjectNumber(ctx, &root->number, &root->generation);
            }
        }
        if (!e) e = distUpdatesAdd(ctx, root);
        if (!e && state->pageTree) e = distPageTreeWrite(ctx, dist, state->pageTree, root);
        // Reached on success and on an error code alike, so the job is not left with a pointer to
        // a freed tree.
        distPageTreeFree(ctx, state->pageTree);
        state->pageTree = nullptr;
        return e;
    });
}

// Ties the job's present page count to the object number and generation of the page being output.
// A negative object number means there is no such page, and nothing is recorded.
int distSetPageInfo(VmContext* ctx, DistContent* dist) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    const PDFReferenceId current = storage->getCurrentOutputPage();
    if (current.objectNumber < 0) return E_undefined;
    const DistPageMapEntry entry{dist->job->pageCount, current.objectNumber, current.generation};
    return distPageMapSet(ctx, dist, &entry);
}

// Writes the update's objects in a fixed order: modified objects, page tree, catalog, Info. The
// first error code ends the work, and objects written before it are not taken back.
int distIncrementalUpdate(VmContext* ctx, DistContent* dist) {
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    DistState* state = dist->job;
    return guarded(ctx, [&]() -> int {
        int64_t previous = 0;
        int stream = 0;
        // Objects may go into object streams only if the base file's cross-reference section is a
        // stream, because a classic table cannot point into one. The compatibility level is raised
        // if needed and not lowered: 14 becomes 15, 17 stays 17.
        if (distUpdatePrevXref(ctx, &previous, &stream) == 0 && stream) {
            state->compressObjects = 2;
            if (state->compatLevel < 15) state->compatLevel = 15;
        } else {
            state->compressObjects = 0;
        }
        state->latched.latched = 0;
        const auto catalog = storage->getCatalog();
        // The catalog's metadata is resolved once. In the loop it is recognized by address, so
        // that its stream is converted with the metadata flag set.
        const shared_ptr<IPDFObject> metadata =
            catalog ? storage->resolveIndirectObject(catalog->get("Metadata")) : nullptr;
        for (const PDFReferenceId& id : storage->getModified()) {
            const shared_ptr<IPDFObject> object = storage->lookupIndirectObject(TulnOrvo::IPDFReference::create(id));
            // A modified number may have no object behind it, and such a number is passed over
            // without an error.
            if (!object) continue;
            CDistObjectMaps* maps = nullptr;
            distObjectMaps(ctx, &maps);
            if (!maps) return E_VMerror;
            // An object the maps already know has its record in this job. Writing it again would
            // put a second copy under another record.
            if (maps->findObject(id.objectNumber, id.generation)) continue;
            if (int e = writeChanged(ctx, dist, storage, object, id, metadata && object.get() == metadata.get()))
                return e;
        }
        if (int e = distUpdatePageTree(ctx, dist)) return e;
        CDistObjectMaps* maps = nullptr;
        distObjectMaps(ctx, &maps);
        const auto& facts = storage->getFileFacts();
        if (storage->isCatalogModified()) {
            if (!catalog || !facts.root) return E_undefined;
            const PDFReferenceId id = facts.root->getReference();
            // Here missing maps mean that no record is known, so the catalog is written. The loop
            // above treats the same case as an error. A catalog that is already in the maps is not
            // written twice.
            if (!maps || !maps->findObject(id.objectNumber, id.generation))
                if (int e = writeChanged(ctx, dist, storage, catalog, id, false)) return e;
        }
        if (storage->isInfoModified()) {
            const auto info = storage->getInfoDictionary();
            // A modified Info dictionary can be written only under the number the base file gives
            // it, so without that reference the update fails.
            if (!info || !facts.info) return E_undefined;
            const PDFReferenceId id = facts.info->getReference();
            if (!maps || !maps->findObject(id.objectNumber, id.generation))
                if (int e = writeChanged(ctx, dist, storage, info, id, false)) return e;
        }
        // Cleared on success only. Each early return above leaves the flag as it was.
        state->jobFlags &= ~DIST_JOB_BEGUN;
        return 0;
    });
}
