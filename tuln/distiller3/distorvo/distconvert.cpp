// SDK objects to interpreter values and distiller records. The walk keeps its
// own work stack, so deep object graphs cost heap, not machine stack; every
// reference to a container passes the reference map first, so shared objects
// are converted once and reference cycles end there. Direct containers are
// followed with their chain of holders: one met again inside itself, or
// nested too deep, ends the conversion as the object model's error 128.
#include <cstring>
#include <string>
#include <vector>

#include "distiller2.h"
#include "distorvo.h"
#include "domadapter.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "orvojob.h"
#include "pdfmetadatastorage.h"
#include "vmnames.h"

using KPL::shared_ptr;
using TulnOrvo::IPDFObject;
using TulnOrvo::PDFReferenceId;

namespace {

// Handed to throwKPLError with the line number. distmetadata.cpp carries the same text, so for an
// error 128 raised by either file the line number is what tells the checks apart.
constexpr const char* kPlace = "tuln\\distiller3\\distorvo\\distmetadata";
// Set on the two kinds of record whose bytes reach the data file just as they were read: metadata,
// and Flate data passed through still compressed. Encoding the second kind again would make its
// single FlateDecode entry wrong.
constexpr uint32_t kUnfiltered = DIST_OBJ_NO_ASCII85 | DIST_OBJ_NO_COMPRESS | DIST_OBJ_UNFILTERED;
// Size in bytes of copyData's buffer, which lies on the machine stack.
constexpr int32_t kChunk = 1024;

// An error without text still writes its newline, so the message output gets an empty line.
void messageLine(VmContext* ctx, const KPL::IKPLError& error) {
    std::string text = error.what() ? error.what() : "";
    text += '\n';
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

// Runs the body; an SDK error other than the panic becomes a message line and the failure code.
template <class Body>
int guarded(VmContext* ctx, int failure, Body&& body) {
    try {
        return body();
    } catch (const KPL::IKPLError& e) {
        // A panic has to reach the outermost handler, so it is thrown on. Exceptions that are not
        // SDK errors, such as std::bad_alloc from the walk's vectors, are not caught here either.
        if (KPL::isPanic(e)) throw;
        messageLine(ctx, e);
        return failure;
    }
}

// Takes whatever a conversion may have left behind: zero, an error code or a plain value is
// ignored, and a heap value gives up one reference. Error paths can therefore call it without
// testing first.
void release(VmContext* ctx, VmValue v) {
    if (v && !vmIsCode(v) && vmIsHeap(v)) objRelease(ctx, v);
}

// The types convertValue turns into a value by itself, with no record and no further walk. A
// reference to one of them is replaced by the value: if object 12 holds the integer 5, an entry 12
// 0 R becomes 5.
bool isScalar(TulnOrvo::EPDFObjectType t) {
    switch (t) {
    case TulnOrvo::ePDFInteger:
    case TulnOrvo::ePDFBoolean:
    case TulnOrvo::ePDFReal:
    case TulnOrvo::ePDFString:
    case TulnOrvo::ePDFName:
    case TulnOrvo::ePDFNull: return true;
    default: return false;
    }
}

// A reference name value of a record; the error in the code when none can be made.
int refName(VmContext* ctx, DistState* state, DistObject* record, VmValue* out) {
    // The call gives back either a name value or an error code in the same type, so the code is
    // split off here and *out stays untouched on failure.
    const VmValue v = distObjectRefName(ctx, state, record);
    if (vmIsCode(v)) return int(v);
    *out = v;
    return 0;
}

// A reference made straight from the source's object number and generation, for objects that keep
// their own number. No record of the job is involved.
int refByNumber(VmContext* ctx, DistState* state, int32_t n, int32_t g, VmValue* out) {
    const VmValue v = distSdkRefName(ctx, state, n, g);
    if (vmIsCode(v)) return int(v);
    *out = v;
    return 0;
}

// Written with the pending objects at the end of the job.
void markComplete(VmContext* ctx, DistState* state, DistObject* record) {
    // The flag keeps a record from being listed twice. It is set after the append has succeeded,
    // so a record whose append failed can still be listed by a later call.
    if (record->flags & DIST_OBJ_DEFINED) return;
    if (distAppendRecordNode(ctx, &state->definedList, record, 0) == 0) record->flags |= DIST_OBJ_DEFINED;
}

// The length is compared before the bytes, so a longer name that begins with the text does not
// match: Destination is not Dest.
bool isName(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// Number and generation must both agree. The search is linear over the page order, and it runs for
// each reference converted with a map.
bool inPageList(const KPL::CPDFMetadataStorage* storage, const PDFReferenceId& id) {
    for (const PDFReferenceId& p : storage->getPageOrder())
        if (p == id) return true;
    return false;
}

// A destination, or a go-to action, into a page of the file that the job does not write: its page
// would be null, a reference to nothing, so the entry is left out as outline items are.
bool leadsToUnwrittenPage(const KPL::CPDFMetadataStorage* storage, DistContent* dist, VmValue key,
                          const shared_ptr<IPDFObject>& value) {
    const bool action = isName(key, "A");
    if (!action && !isName(key, "Dest")) return false;
    // Resolved first, so that an entry given as 30 0 R is judged by the array or action behind it,
    // like a direct one.
    shared_ptr<IPDFObject> v = storage->resolveIndirectObject(value);
    if (action) {
        const auto d = KPL::dynamicCast<TulnOrvo::IPDFDictionary>(v);
        if (!d || d->getType() != TulnOrvo::ePDFDictionary) return false;
        const shared_ptr<IPDFObject> kind = storage->resolveIndirectObject(d->get("S"));
        const auto name = KPL::dynamicCast<TulnOrvo::IPDFName>(kind);
        // Other actions, such as a URI, do not lead to a page of this file and are kept.
        if (!name || name->getStringRef() != "GoTo") return false;
        v = storage->resolveIndirectObject(d->get("D"));
    }
    // A named destination is a name or a string, not an array, so it ends here as false and the
    // entry is kept.
    const auto destination = KPL::dynamicCast<TulnOrvo::IPDFArray>(v);
    if (!destination || destination->getType() != TulnOrvo::ePDFArray || destination->getSize() == 0) return false;
    const auto page = KPL::dynamicCast<TulnOrvo::IPDFReference>(destination->get(0));
    if (!page || page->getType() != TulnOrvo::ePDFReference) return false;
    const PDFReferenceId id = page->getReference();
    // With /Dest [12 0 R /Fit], where 12 0 is in the page order but the page map answers 0, the
    // page is not written and the entry goes. An answer of 1 or more keeps it.
    if (inPageList(storage, id)) return distPageMapPageOf(dist, id.objectNumber, id.generation) < 1;
    // A page never packed has no object of its own: a reference to nothing, or to a page object
    // outside the page list.
    const shared_ptr<IPDFObject> target = storage->lookupIndirectObject(page);
    if (!target || target->getType() == TulnOrvo::ePDFNull || target->getType() == TulnOrvo::ePDFReference) return true;
    const auto d = KPL::dynamicCast<TulnOrvo::IPDFDictionary>(target);
    // The target exists and is no listed page. It counts as an unwritten page if its Type says
    // Page; any other object leaves the entry in place.
    const auto type = d ? KPL::dynamicCast<TulnOrvo::IPDFName>(storage->resolveIndirectObject(d->get("Type"))) : nullptr;
    return type && type->getStringRef() == "Page";
}

// These call one another: convertValue hands a direct stream to convertStream, which converts the
// stream's entries through emitObject, which may start a walk, which asks convertValue about each
// element it meets.
int convertValue(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
                 DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, VmValue* out);
int convertStream(VmContext* ctx, const shared_ptr<TulnOrvo::IPDFStream>& stream, KPL::CPDFMetadataStorage* storage,
                  DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, DistObject** out);
int emitObject(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
               DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, VmValue* out);

// Tries the answers from the most specific to the most general: page, catalog, object already
// converted, object of the base file, then the target itself. Returning 0 with *out still 0 means
// that the target needs a record, which walk makes when it takes the reference from its stack.
int convertReference(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
                     DistContent* dist, CDistObjectMaps* maps, VmValue* out) {
    DistState* state = dist->job;
    const auto reference = KPL::dynamicCast<TulnOrvo::IPDFReference>(object);
    if (!reference) return E_typecheck;
    const PDFReferenceId id = reference->getReference();
    const int32_t n = id.objectNumber, g = id.generation;
    const auto& base = storage->getBaseFileObjects();
    // No map means that no new records may be made; distSdkDictionary asks for this in update
    // mode. A base file object the job has already converted is named by its record, and any other
    // reference keeps its source number.
    if (!maps) {
        const DistGlueRecord* glue = base.count(id) ? distGlueRecord(ctx, false) : nullptr;
        const CDistObjectMaps* jobMaps = glue ? glue->maps : nullptr;
        if (DistObject* r = jobMaps ? jobMaps->findObject(n, g) : nullptr) return refName(ctx, state, r, out);
        return refByNumber(ctx, state, n, g, out);
    }
    // Pages come before the map because their records belong to the page map. Looked up as
    // ordinary dictionaries they would be converted a second time, beside the pages the job
    // writes.
    if (inPageList(storage, id)) {
        const int32_t page = distPageMapPageOf(dist, n, g);
        if (page < 1) {
            *out = VM_NULL;
            return 0;
        }
        DistObject* record = nullptr;
        if (int e = distPageObject(ctx, dist, page, &record)) return e;
        if (!record) return E_VMerror;
        return refName(ctx, state, record, out);
    }
    const auto& root = storage->getFileFacts().root;
    // The source's catalog is not converted as an object. A reference to it leads to the job's own
    // catalog, made here if distSdkCatalog has not made it yet.
    if (root && root->getReference() == id) {
        if (!state->catalog)
            if (int e = distNewCatalog(ctx, state)) return e;
        return refName(ctx, state, state->catalog, out);
    }
    // This lookup is what makes shared objects convert once and ends cycles, as walk puts a record
    // into the map before it fills it.
    if (DistObject* r = maps->findObject(n, g)) return refName(ctx, state, r, out);
    // In update mode an object of the base file keeps its number, so a reference to it needs
    // neither a record nor a conversion.
    if (distUpdateMode(state) && base.count(id)) return refByNumber(ctx, state, n, g, out);
    const shared_ptr<IPDFObject> target = storage->lookupIndirectObject(reference);
    // A missing target, or one that is itself a reference, gives null rather than an error, so a
    // dangling reference does not end the conversion.
    if (!target || target->getType() == TulnOrvo::ePDFReference) {
        *out = VM_NULL;
        return 0;
    }
    if (isScalar(target->getType())) return convertValue(ctx, target, storage, dist, maps, nullptr, 0, out);
    return 0;  // a container or stream: the walk makes its record
}

// Settles what needs no walk. Three outcomes must be kept apart: an error code, 0 with a value in
// *out, and 0 with *out zero, which means that the object is null, or is a container, an unsettled
// reference or a type for walk to judge.
int convertValue(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
                 DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, VmValue* out) {
    *out = 0;
    if (!object) return 0;
    switch (object->getType()) {
    case TulnOrvo::ePDFInteger:
        return vmMakeInteger(ctx, static_cast<const TulnOrvo::IPDFInteger&>(*object).getValue(), out);
    case TulnOrvo::ePDFBoolean:
        *out = vmBool(static_cast<const TulnOrvo::IPDFBoolean&>(*object).getValue());
        return 0;
    case TulnOrvo::ePDFReal:
        // The value is narrowed to float, so digits beyond float precision are rounded away.
        return vmMakeReal(ctx, float(static_cast<const TulnOrvo::IPDFReal&>(*object).getValue()), out);
    case TulnOrvo::ePDFString: {
        const KPL::KPLSysString& s = static_cast<const TulnOrvo::IPDFString&>(*object).getStringRef();
        // Text is passed with its length, so zero bytes inside a PDF string do not cut it short.
        VmString* str = vmNewStringFrom(ctx, s.data(), s.size(), vmAllocGlobal(ctx));
        if (!str) return E_VMerror;
        *out = vmVal(str);
        return 0;
    }
    case TulnOrvo::ePDFName: {
        const KPL::KPLSysString& s = static_cast<const TulnOrvo::IPDFName&>(*object).getStringRef();
        const VmValue v = nameIntern(ctx, s.data(), s.size());
        if (vmIsCode(v)) return int(v);
        *out = v;
        return 0;
    }
    case TulnOrvo::ePDFNull: *out = VM_NULL; return 0;
    case TulnOrvo::ePDFReference:
        return convertReference(ctx, object, storage, dist, maps, out);
    case TulnOrvo::ePDFStream: {
        DistObject* record = nullptr;
        const auto stream = KPL::dynamicCast<TulnOrvo::IPDFStream>(object);
        // A stream cannot stand inside another object, so it becomes a record of its own and the
        // value is a reference to that record.
        if (int e = convertStream(ctx, stream, storage, dist, maps, key, metadata, &record)) return e;
        return refName(ctx, dist->job, record, out);
    }
    default: return 0;  // containers, far references and operators
    }
}

// --- The walk ---------------------------------------------------------------------------------

struct WorkItem {
    shared_ptr<IPDFObject> object;
    VmValue container;  // the array or dictionary the value goes into, or 0 (borrowed)
    VmValue key;        // its key in a dictionary, or 0
    int64_t index;      // its slot in an array, -1 none
    DistObject* record;  // the record whose value it becomes, or null
    int32_t depth;       // direct containers above it in its chain
    int32_t holder;      // the path node of the container holding it, -1 none
};
struct PathNode {
    // Compared by address and not read through, so a node does not keep its object alive.
    const IPDFObject* object;
    // Index of the holder's node, or -1 where a chain starts. Nodes are not removed during a walk,
    // so the indexes held by waiting items stay valid while the vector grows.
    int32_t parent;
};

// The holders of an item: a container met again inside itself, or nested too deep, is refused.
int32_t enterContainer(std::vector<PathNode>& path, const WorkItem& item) {
    // An item that starts a chain has depth 0, so a container with exactly kDistSdkMaxNesting
    // holders above it still passes and the next one down is refused.
    if (item.depth > kDistSdkMaxNesting) KPL::throwKPLError(128, kPlace, __LINE__);
    // Just the item's own holders are searched. The same direct object met again in a neighbouring
    // branch is no loop and is converted again there.
    for (int32_t at = item.holder; at >= 0; at = path[size_t(at)].parent)
        if (path[size_t(at)].object == item.object.get()) KPL::throwKPLError(128, kPlace, __LINE__);
    path.push_back(PathNode{item.object.get(), item.holder});
    return int32_t(path.size() - 1);
}

// Puts a value where its item says: dictionary key, array slot, record, or the walk's result when
// none of these is set. On success the place owns the value; on an error code the caller still
// does and must release it.
int storeValue(VmContext* ctx, const WorkItem& item, VmValue value, VmValue* result) {
    if (item.container) {
        if (item.key) {
            if (!vmIsType(item.container, VT_DICT)) return E_typecheck;
            return dictPut(ctx, vmDictOf(item.container), item.key, value);
        }
        if (!vmIsType(item.container, VT_ARRAY)) return E_typecheck;
        VmArray* a = vmArr(item.container);
        if (item.index < 0 || item.index >= a->h.length) return E_rangecheck;
        // The slot already holds a value from vmNewArray or an earlier store, which gives way to
        // the new one.
        release(ctx, a->elems[item.index]);
        a->elems[item.index] = value;
        return 0;
    }
    if (item.record) {
        release(ctx, item.record->value);
        item.record->value = value;
        return 0;
    }
    *result = value;
    return 0;
}

// Takes items from the stack until it is empty. A container is stored in its holder first and
// filled afterwards, so whatever has been built hangs from *result or from a record, and
// emitObject can clean up a failure by releasing *result alone.
int walk(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage, DistContent* dist,
         CDistObjectMaps* maps, int metadata, VmValue* result) {
    DistState* state = dist->job;
    std::vector<WorkItem> stack;
    std::vector<PathNode> path;
    // No container, key, slot or record: the value of this first item becomes the walk's result.
    stack.push_back(WorkItem{object, 0, 0, -1, nullptr, 0, -1});
    while (!stack.empty()) {
        // Polled once for each item, so that a large object graph can be interrupted. The elements
        // of one container are handled without a poll between them.
        osHostPoll(ctx);
        if (ctx->interrupt) return E_interrupt;
        // Moved out before the pop, as the pushes below may reallocate the stack and the object
        // must outlive them.
        WorkItem item = std::move(stack.back());
        stack.pop_back();
        // This reaches convertStream through the reference case below, so a stream referenced
        // under a Metadata key is written as metadata even when the walk began without that
        // setting.
        const int flag = isName(item.key, "Metadata") ? 1 : metadata;
        VmValue value = 0;
        switch (item.object->getType()) {
        case TulnOrvo::ePDFArray: {
            const int32_t self = enterContainer(path, item);
            const auto& sdk = static_cast<const TulnOrvo::IPDFArray&>(*item.object);
            const uint32_t size = sdk.getSize();
            VmArray* a = vmNewArray(ctx, int64_t(size), vmAllocGlobal(ctx));
            if (!a) return E_VMerror;
            value = vmVal(a);
            // Stored while still empty. The items pushed below carry the array as a borrowed
            // pointer, which stays good because its holder owns it from here on.
            if (int e = storeValue(ctx, item, value, result)) {
                release(ctx, value);
                return e;
            }
            for (uint32_t i = 0; i < size; ++i) {
                shared_ptr<IPDFObject> element = sdk.get(i);
                VmValue v = 0;
                if (int e = convertValue(ctx, element, storage, dist, maps, nullptr, 0, &v)) return e;
                // For [5 [6]] the 5 goes into slot 0 at once, while [6] is pushed with index 1 and
                // depth 1, and slot 1 keeps its initial value until that item is taken. A null
                // element leaves its slot as vmNewArray made it.
                if (v) {
                    release(ctx, a->elems[i]);
                    a->elems[i] = v;
                } else if (element) {
                    stack.push_back(WorkItem{element, value, 0, int64_t(i), nullptr, item.depth + 1, self});
                }
            }
            continue;
        }
        case TulnOrvo::ePDFDictionary: {
            const int32_t self = enterContainer(path, item);
            const auto& sdk = static_cast<const TulnOrvo::IPDFDictionary&>(*item.object);
            const uint32_t count = sdk.getLength();
            // An empty dictionary still asks for room for one entry.
            VmDict* d = vmNewDict(ctx, int64_t(count ? count : 1), vmAllocGlobal(ctx));
            if (!d) return E_VMerror;
            value = vmVal(d);
            if (int e = storeValue(ctx, item, value, result)) {
                release(ctx, value);
                return e;
            }
            for (uint32_t slot = 0; slot < count; ++slot) {
                const shared_ptr<IPDFObject> sdkKey = sdk.getKey(slot);
                if (!sdkKey) continue;
                VmValue k = 0;
                if (int e = convertValue(ctx, sdkKey, storage, dist, maps, nullptr, 0, &k)) return e;
                if (!k) continue;
                const shared_ptr<IPDFObject> sdkValue = sdk.getValue(slot);
                // Asked before the value is converted, since conversion would already make records
                // for whatever the entry points to. Without a map the entry stays, as its
                // reference is kept by number.
                if (maps && sdkValue && leadsToUnwrittenPage(storage, dist, k, sdkValue)) {
                    release(ctx, k);
                    continue;
                }
                VmValue v = 0;
                if (int e = convertValue(ctx, sdkValue, storage, dist, maps, nullptr, isName(k, "Metadata") ? 1 : 0,
                                         &v)) {
                    release(ctx, k);
                    return e;
                }
                if (v) {
                    // The key is released whether or not the put worked, but the value just on
                    // failure, because a successful put has handed it to the dictionary.
                    const int e = dictPut(ctx, d, k, v);
                    release(ctx, k);
                    if (e) {
                        release(ctx, v);
                        return e;
                    }
                } else if (sdkValue) {
                    // The item takes the key along; storeValue uses it once the container has been
                    // made.
                    stack.push_back(WorkItem{sdkValue, value, k, -1, nullptr, item.depth + 1, self});
                }
            }
            continue;
        }
        case TulnOrvo::ePDFReference: {
            if (!maps) return E_typecheck;
            const auto& ref = static_cast<const TulnOrvo::IPDFReference&>(*item.object);
            const PDFReferenceId id = ref.getReference();
            // The map is asked again because the record may have appeared since the push. In [7 0
            // R 7 0 R] both references wait on the stack; the one taken first makes the record and
            // the other finds it here.
            if (DistObject* r = maps->findObject(id.objectNumber, id.generation)) {
                if (int e = refName(ctx, state, r, &value)) return e;
                break;
            }
            const shared_ptr<IPDFObject> target =
                storage->lookupIndirectObject(KPL::dynamicCast<TulnOrvo::IPDFReference>(item.object));
            if (!target || target->getType() == TulnOrvo::ePDFReference) {
                value = VM_NULL;
                break;
            }
            DistObject* record = nullptr;
            if (target->getType() == TulnOrvo::ePDFStream) {
                const auto stream = KPL::dynamicCast<TulnOrvo::IPDFStream>(target);
                // The id goes along so that convertStream enters the record into the map before it
                // converts the entries.
                if (int e = convertStream(ctx, stream, storage, dist, maps, &id, flag, &record)) return e;
                if (int e = distWriteObject(ctx, dist, record)) return e;
            } else {
                record = distNewObject(ctx, state);
                if (!record) return E_VMerror;
                markComplete(ctx, state, record);
                // Entered before the contents are walked. A reference from inside the object back
                // to it then finds this record; entered later, the cycle would not end.
                maps->setObject(id, record);
                if (isScalar(target->getType())) {
                    VmValue v = 0;
                    if (int e = convertValue(ctx, target, storage, dist, maps, nullptr, 0, &v)) return e;
                    release(ctx, record->value);
                    record->value = v ? v : VM_NULL;
                } else {
                    // A referenced object starts a new chain with depth 0 and no holder, so the
                    // nesting limit counts direct containers and not the length of a chain of
                    // references.
                    stack.push_back(WorkItem{target, 0, 0, -1, record, 0, -1});
                }
            }
            if (int e = refName(ctx, state, record, &value)) return e;
            break;
        }
        default:
            // A far reference (or an operator): the whole object yields nothing.
            release(ctx, *result);
            *result = 0;
            return 0;
        }
        if (int e = storeValue(ctx, item, value, result)) {
            release(ctx, value);
            return e;
        }
    }
    return *result ? 0 : E_typecheck;
}

// The full conversion: first the direct way, and a walk when that leaves *out zero. Unlike
// convertValue it refuses a null object, with E_invalidaccess.
int emitObject(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
               DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, VmValue* out) {
    *out = 0;
    if (!object || !storage || !dist) return E_invalidaccess;
    if (int e = convertValue(ctx, object, storage, dist, maps, key, metadata, out)) return e;
    if (*out) return 0;
    VmValue result = 0;
    int e = 0;
    try {
        e = walk(ctx, object, storage, dist, maps, metadata, &result);
    } catch (...) {
        release(ctx, result);
        throw;
    }
    if (e) {
        release(ctx, result);
        return e;
    }
    *out = result;
    return 0;
}

// --- Streams ----------------------------------------------------------------------------------

int copyData(VmContext* ctx, const shared_ptr<KPL::IInputStream>& source, VmValue file) {
    uint8_t buffer[kChunk];
    int e = 0;
    try {
        if (!source->isOpen()) source->open();
        for (;;) {
            const int32_t n = source->read(buffer, kChunk);
            if (n < 0) {
                e = E_ioerror;
                break;
            }
            if (n == 0) break;
            if ((e = fileWriteBytes(ctx, file, buffer, n)) != 0) break;
        }
    } catch (const KPL::IKPLError& err) {
        if (KPL::isPanic(err)) throw;
        messageLine(ctx, err);
        e = E_ioerror;
    }
    // The source is closed after a failed copy too. An error from the close is dropped, so it
    // cannot replace the result of the copy.
    try {
        source->close();
    } catch (const KPL::IKPLError& err) {
        if (KPL::isPanic(err)) throw;
    }
    return e;
}

// Chooses one of three ways for the bytes: metadata unencoded, Flate data passed through as it is,
// or decoded data that the new stream object encodes by the job's settings. The record is in the
// map before its entries are converted, and the data is copied last.
int convertStream(VmContext* ctx, const shared_ptr<TulnOrvo::IPDFStream>& stream, KPL::CPDFMetadataStorage* storage,
                  DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata, DistObject** out) {
    if (!stream || !storage || !dist || !out) return E_invalidaccess;
    *out = nullptr;
    DistState* state = dist->job;
    const bool filtered = bool(stream->get("Filter"));
    shared_ptr<KPL::IInputStream> source;
    DistObject* record = nullptr;
    VmDict* dict = nullptr;
    bool passThrough = false;
    const uint32_t count = stream->getLength();
    const int32_t capacity = int32_t(count ? count : 1);
    if (metadata) {
        // Written unfiltered: the bytes must be the decoded ones when the source names a filter.
        try {
            if (filtered)
                source = stream->getStream();
            else
                source = stream->getRandomAccessStream();
        } catch (const KPL::IKPLError& err) {
            if (KPL::isPanic(err)) throw;
            messageLine(ctx, err);
            return E_ioerror;
        }
        if (!source) return E_ioerror;
        // A metadata stream reached by several paths is written once; the later ones get the first
        // record back.
        if (maps && maps->findStream(stream.get(), out)) return 0;
        record = distNewObject(ctx, state);
        if (!record) return E_VMerror;
        record->flags |= kUnfiltered;
        if (int e = distBeginStream(ctx, state, record)) return e;
        dict = distObjectDict(ctx, record, capacity);
        if (!dict) return E_VMerror;
        if (maps) maps->setStream(stream.get(), record);
    } else {
        try {
            source = stream->getStream();
        } catch (const KPL::IKPLError& err) {
            if (KPL::isPanic(err)) throw;
            messageLine(ctx, err);
            return E_ioerror;
        }
        if (!source) return E_ioerror;
        const DistParams* params = distParams(state);
        auto* flate = dynamic_cast<KPL::CFlateInputStream*>(source.get());
        // All of this must hold for pass-through: the source ends in a Flate decoder, page
        // compression is on and compatLevel is at least 12. At 11, or when no compressed stream
        // can be had, the data is decoded and encoded anew.
        if (flate && params && (params->switches & DIST_SW_COMPRESS_PAGES) && params->compatLevel >= 12) {
            KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
            if (!job) return E_undefined;
            shared_ptr<KPL::IInputStream> compressed;
            try {
                compressed = flate->getCompressedStream(job->classFactory);
            } catch (const KPL::IKPLError& err) {
                if (KPL::isPanic(err)) throw;
                messageLine(ctx, err);
                return E_ioerror;
            }
            if (compressed) {
                source = compressed;
                passThrough = true;
            }
        }
        if (passThrough) {
            record = distNewObject(ctx, state);
            if (!record) return E_VMerror;
            record->flags |= kUnfiltered;
            if (int e = distBeginStream(ctx, state, record)) return e;
            // One place more than the source has entries, for the Filter added below.
            dict = distObjectDict(ctx, record, capacity + 1);
            if (!dict) return E_VMerror;
            if (int e = dictPut(ctx, dict, nameFromCString(ctx, "Filter"), nameFromCString(ctx, "FlateDecode")))
                return e;
        } else {
            VmValue data = 0;
            if (int e = distNewStreamObject(ctx, state, &record, capacity, &dict, &data)) return e;
        }
    }
    // Done before the entries are converted, so an entry that refers back to this stream becomes a
    // reference instead of a second conversion.
    if (key && maps) maps->setObject(*key, record);
    // The entries; Filter is the writer's, and DecodeParms only belongs to data still encoded.
    const bool keepParms = passThrough || (metadata && !filtered);
    for (uint32_t slot = 0; slot < count; ++slot) {
        const shared_ptr<TulnOrvo::IPDFName> sdkKey = stream->getKey(slot);
        if (!sdkKey) continue;
        const KPL::KPLSysString& text = sdkKey->getStringRef();
        const std::string_view name(text.data(), text.size());
        if (name == "Filter" || (name == "DecodeParms" && !keepParms)) continue;
        VmValue k = 0, v = 0;
        if (int e = emitObject(ctx, sdkKey, storage, dist, maps, nullptr, 0, &k)) return e;
        if (!k) continue;
        if (int e = emitObject(ctx, stream->getValue(slot), storage, dist, maps, nullptr, 0, &v)) return e;
        // An entry whose value holds a far reference yields nothing and is left out; the rest of
        // the stream goes on.
        if (!v) continue;
        if (int e = dictPut(ctx, dict, k, v)) {
            release(ctx, v);
            return e;
        }
    }
    // By now streams met inside the entries have been converted and their own data copied, so the
    // copying of two streams does not interleave.
    if (int e = copyData(ctx, source, record->dataFile)) return e;
    markComplete(ctx, state, record);
    if (metadata) {
        if (!state->fileId)
            if (int e = distMakeFileId(ctx, state)) return e;
        // The file is encrypted but its metadata is to stay readable. The flag tells the writer,
        // and the one-element array [Crypt] tells the reader: without parameters that filter
        // stands for Identity in PDF.
        if (distHasSecurity(ctx, state) && !distMetadataEncrypted(ctx, state)) {
            record->flags |= DIST_OBJ_NO_ENCRYPT;
            VmArray* crypt = vmNewArray(ctx, 1, vmAllocGlobal(ctx));
            if (!crypt) return E_VMerror;
            crypt->elems[0] = nameFromCString(ctx, "Crypt");
            if (int e = dictPut(ctx, dict, nameFromCString(ctx, "Filter"), vmVal(crypt))) {
                objRelease(ctx, vmVal(crypt));
                return e;
            }
        }
    }
    *out = record;
    return 0;
}

}  // namespace

// --- Maps and the glue record -----------------------------------------------------------------

bool CDistObjectMaps::findStream(const TulnOrvo::IPDFStream* stream, DistObject** out) const {
    // A stream that offers no hash is not found, and setStream does not enter it, so it gets a new
    // record at each conversion.
    const auto* hashable = dynamic_cast<const TulnOrvo::IHashable*>(stream);
    if (!hashable) return false;
    // The hash alone is the key; streams with equal hashes are taken for the same one.
    const auto it = m_streams.find(hashable->getHash());
    if (it == m_streams.end()) return false;
    *out = it->second;
    return true;
}

void CDistObjectMaps::setStream(const TulnOrvo::IPDFStream* stream, DistObject* record) {
    if (const auto* hashable = dynamic_cast<const TulnOrvo::IHashable*>(stream))
        m_streams[hashable->getHash()] = record;
}

// Null when there is no job, no adapter state, or a storage of another kind, so callers test the
// pointer before use.
KPL::CPDFMetadataStorage* distSdkStorage(VmContext* ctx) {
    KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
    auto* paint = job ? static_cast<KPL::DomAdapterState*>(job->adapterState) : nullptr;
    return paint ? dynamic_cast<KPL::CPDFMetadataStorage*>(paint->sdkStorage) : nullptr;
}

DistGlueRecord* distGlueRecord(VmContext* ctx, bool make) {
    KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
    auto* paint = job ? static_cast<KPL::DomAdapterState*>(job->adapterState) : nullptr;
    if (!paint) return nullptr;
    // One record per job, made on request. It carries the reference map and the updates, which are
    // released separately; whichever goes last takes the record with it.
    if (!paint->distGlue && make) paint->distGlue = new (std::nothrow) DistGlueRecord{};
    return static_cast<DistGlueRecord*>(paint->distGlue);
}

// The return is 0 even when there is no map. *out stays null until distPrepMetadata has made the
// glue record, or when memory is short, so callers have to test the pointer.
int distObjectMaps(VmContext* ctx, CDistObjectMaps** out) {
    *out = nullptr;
    DistGlueRecord* glue = distGlueRecord(ctx, false);
    if (!glue) return 0;
    if (!glue->maps) glue->maps = new (std::nothrow) CDistObjectMaps;
    *out = glue->maps;
    return 0;
}

void distFreeObjectMaps(VmContext* ctx) {
    DistGlueRecord* glue = distGlueRecord(ctx, false);
    if (!glue) return;
    // The map goes but the records it points to stay, as they belong to the job.
    delete glue->maps;
    glue->maps = nullptr;
    // While updates are still held the record must live on; distUpdatesRelease then deletes it.
    if (!glue->updates) {
        delete glue;
        KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
        static_cast<KPL::DomAdapterState*>(job->adapterState)->distGlue = nullptr;
    }
}

// --- Entries ----------------------------------------------------------------------------------

int distConvertSdkValue(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
                        DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata,
                        VmValue* out) {
    if (!out) return E_invalidaccess;
    *out = 0;
    if (!storage || !dist) return E_invalidaccess;
    // One step without a walk: for a container the result is 0 with *out zero. distEmitSdkObject
    // is the entry that builds containers. In both, a loop or deep nesting comes back as
    // E_undefined with a message line.
    return guarded(ctx, E_undefined,
                   [&] { return convertValue(ctx, object, storage, dist, maps, key, metadata, out); });
}

bool distLeadsToUnwrittenPage(const KPL::CPDFMetadataStorage* storage, DistContent* dist, VmValue key,
                              const shared_ptr<IPDFObject>& value) {
    return storage && dist && value && leadsToUnwrittenPage(storage, dist, key, value);
}

int distEmitSdkObject(VmContext* ctx, const shared_ptr<IPDFObject>& object, KPL::CPDFMetadataStorage* storage,
                      DistContent* dist, CDistObjectMaps* maps, const PDFReferenceId* key, int metadata,
                      VmValue* out) {
    if (!out) return E_invalidaccess;
    *out = 0;
    return guarded(ctx, E_undefined, [&] { return emitObject(ctx, object, storage, dist, maps, key, metadata, out); });
}

int distConvertSdkObject(VmContext* ctx, const shared_ptr<TulnOrvo::IPDFStream>& stream,
                         KPL::CPDFMetadataStorage* storage, DistContent* dist, CDistObjectMaps* maps,
                         const PDFReferenceId* key, int metadata, DistObject** out) {
    if (!out) return E_invalidaccess;
    *out = nullptr;
    // Makes the record of a stream itself, where the value entries would give a reference to it.
    return guarded(ctx, E_undefined,
                   [&] { return convertStream(ctx, stream, storage, dist, maps, key, metadata, out); });
}
