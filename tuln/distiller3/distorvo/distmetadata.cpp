// What the SDK keeps beside the DOM pages, brought into the distilled file:
// the appearance streams mapped to the forms already written, each page's
// annotations, boxes and remaining dictionary entries, the catalog entries;
// and the SDK dictionaries of images and forms with their far references
// replaced by the objects of the job's storage.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "distforms.h"
#include "distiller2.h"
#include "distorvo.h"
#include "domadapter.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfmetadatastorage.h"
#include "vmnames.h"

using KPL::shared_ptr;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFObject;
using TulnOrvo::PDFReferenceId;

namespace {

// Shared with distconvert.cpp; an error raised here is told apart by its line number.
constexpr const char* kPlace = "tuln\\distiller3\\distorvo\\distmetadata";

void messageLine(VmContext* ctx, const KPL::IKPLError& error) {
    std::string text = error.what() ? error.what() : "";
    text += '\n';
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

// Same rule as the converter's: panics pass, other SDK errors become a message line. The failure
// code is fixed to E_undefined here.
template <class Body>
int guarded(VmContext* ctx, Body&& body) {
    try {
        return body();
    } catch (const KPL::IKPLError& e) {
        if (KPL::isPanic(e)) throw;
        messageLine(ctx, e);
        return E_undefined;
    }
}

void release(VmContext* ctx, VmValue v) {
    if (v && !vmIsCode(v) && vmIsHeap(v)) objRelease(ctx, v);
}

KPL::DomAdapterState* paintContext(VmContext* ctx) {
    KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
    return job ? static_cast<KPL::DomAdapterState*>(job->adapterState) : nullptr;
}

std::string_view keyText(const shared_ptr<TulnOrvo::IPDFName>& key) {
    // The view points into the key's own string, so it is good as long as the key object lives. A
    // missing key gives an empty view.
    if (!key) return {};
    const KPL::KPLSysString& s = key->getStringRef();
    return std::string_view(s.data(), s.size());
}

bool isName(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

bool isContainer(const shared_ptr<IPDFObject>& o) {
    // A stream counts too, since its entries are read through the same dictionary interface.
    return o && (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream);
}

// The registry's form for an appearance reference goes into the reference map.
void mapForm(DistState* state, CDistObjectMaps* maps, const shared_ptr<IPDFObject>& value) {
    // Direct values have no number to look up. A reference without a registered form leaves the
    // map alone, and the converter later treats it like any other object.
    const auto ref = KPL::dynamicCast<TulnOrvo::IPDFReference>(value);
    if (!ref) return;
    const PDFReferenceId id = ref->getReference();
    if (DistObject* form = distFindAppearanceForm(state, id.objectNumber, id.generation)) maps->setObject(id, form);
}

void mapStates(DistState* state, CDistObjectMaps* maps, const IPDFDictionary& states) {
    // For /N << /On 8 0 R /Off 9 0 R >> both 8 0 and 9 0 are looked up and mapped.
    for (uint32_t slot = 0; slot < states.getLength(); ++slot) mapForm(state, maps, states.getValue(slot));
}

// Adds at the head, so the list runs against the order of the calls. The tail is set by the first
// node and stays right, because later nodes go in front of it.
int headAnnotation(VmContext* ctx, DistState* state, DistObject* record, int32_t page) {
    auto* node = static_cast<DistRecordNode*>(memAllocZero(ctx, sizeof(DistRecordNode)));
    if (!node) return E_VMerror;
    node->record = record;
    node->page = page;
    DistRecordList& list = state->annotationList;
    node->next = list.head;
    list.head = node;
    if (!list.tail) list.tail = node;
    return 0;
}

// The SDK page dictionary under a page reference (the default entry's for a page not in the table).
shared_ptr<IPDFDictionary> sdkPageDictionary(const KPL::CPDFMetadataStorage* storage, const PDFReferenceId& ref) {
    const KPL::CPDFMetadataStorage::PageEntry* entry = storage->findPage(ref);
    return entry ? entry->pageDictionary : storage->getDefaultPage().pageDictionary;
}

// Entries not copied from the SDK page. Annots arrives through the annotation list and the crop,
// art, bleed and trim boxes through boxes(). Metadata is not named here, since distSdkPageDict
// decides on it by the job's capabilities.
bool skippedPageKey(std::string_view key) {
    static constexpr const char* kKeys[] = {"Parent", "Contents", "Annots",   "Resources", "MediaBox", "CropBox",
                                            "ArtBox", "BleedBox", "TrimBox", "Rotate",    "B",        "Group"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

// Far references replaced in a container's elements, holders tracked as in the converter.
shared_ptr<IPDFObject> replaceFar(const shared_ptr<IPDFObject>& object, const KPL::CPDFMetadataStorage* storage,
                                  std::vector<const IPDFObject*>& holders);

void replaceInDict(const shared_ptr<IPDFDictionary>& dictionary, const KPL::CPDFMetadataStorage* storage,
                   std::vector<const IPDFObject*>& holders) {
    // Also reached when the cast in replaceFar fails, so a null dictionary ends as error 16 and
    // not as a crash.
    if (!dictionary) KPL::throwKPLError(16, kPlace, __LINE__);
    // The holders are the containers now open on the way down. Meeting one of them again is a
    // loop, while the same object in two separate branches is allowed.
    for (const IPDFObject* h : holders)
        if (h == dictionary.get()) KPL::throwKPLError(128, kPlace, __LINE__);
    if (int32_t(holders.size()) > kDistSdkMaxNesting) KPL::throwKPLError(128, kPlace, __LINE__);
    holders.push_back(dictionary.get());
    for (uint32_t slot = 0; slot < dictionary->getLength(); ++slot) {
        const shared_ptr<IPDFObject> value = dictionary->getValue(slot);
        if (!value) continue;
        const shared_ptr<IPDFObject> replaced = replaceFar(value, storage, holders);
        // A container is changed in place and comes back as the same pointer, so a put happens
        // just where a far reference stood directly in this slot.
        if (replaced.get() != value.get()) dictionary->put(dictionary->getKey(slot), replaced);
    }
    // The list must match the open containers again before the caller goes on to its next value.
    // After a throw it is not restored, but the public entries then discard it.
    holders.pop_back();
}

shared_ptr<IPDFObject> replaceFar(const shared_ptr<IPDFObject>& object, const KPL::CPDFMetadataStorage* storage,
                                  std::vector<const IPDFObject*>& holders) {
    if (!object) KPL::throwKPLError(16, kPlace, __LINE__);
    switch (object->getType()) {
    case TulnOrvo::ePDFArray: {
        const auto array = KPL::dynamicCast<TulnOrvo::IPDFArray>(object);
        for (const IPDFObject* h : holders)
            if (h == array.get()) KPL::throwKPLError(128, kPlace, __LINE__);
        if (int32_t(holders.size()) > kDistSdkMaxNesting) KPL::throwKPLError(128, kPlace, __LINE__);
        holders.push_back(array.get());
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            const shared_ptr<IPDFObject> element = array->get(i);
            if (!element) continue;
            const shared_ptr<IPDFObject> replaced = replaceFar(element, storage, holders);
            if (replaced.get() != element.get()) array->set(i, replaced);
        }
        holders.pop_back();
        return object;
    }
    case TulnOrvo::ePDFDictionary:
    case TulnOrvo::ePDFStream: replaceInDict(KPL::dynamicCast<IPDFDictionary>(object), storage, holders); return object;
    case TulnOrvo::ePDFFarReference: {
        const auto& far = static_cast<const TulnOrvo::IPDFFarReference&>(*object);
        const auto& table = storage->getFarReferences();
        const auto it = table.find(far.getFarReference());
        // An unknown far reference stays as it is, and the converter then yields nothing for the
        // object holding it. The replacement is returned without being searched itself.
        return it != table.end() && it->second ? it->second : object;
    }
    // Plain references end here too and are not followed, so the replacement stays inside the one
    // direct object.
    default: return object;
    }
}

int boxes(VmContext* ctx, DistObject* page, const shared_ptr<IPDFDictionary>& sdkPage,
          KPL::CPDFMetadataStorage* storage, DistContent* dist) {
    DistState* state = dist->job;
    VmDict* pageDict = distObjectDict(ctx, page, 16);
    if (!pageDict) return E_VMerror;
    for (const char* key : {"CropBox", "ArtBox", "BleedBox", "TrimBox"}) {
        // Resolved first, as a box may be an indirect object. A box that is missing or no array is
        // skipped without error.
        const auto array = KPL::dynamicCast<TulnOrvo::IPDFArray>(storage->resolveIndirectObject(sdkPage->get(key)));
        if (!array) continue;
        float v[4];
        for (uint32_t i = 0; i < 4; ++i) {
            // Four numbers are required: [0 0 612] fails at index 3 with E_undefined. Elements
            // beyond the fourth are not looked at.
            const shared_ptr<IPDFObject> element = i < array->getSize() ? array->get(i) : nullptr;
            if (!element || (element->getType() != TulnOrvo::ePDFInteger && element->getType() != TulnOrvo::ePDFReal) ||
                !element->getFloat(v[i]))
                return E_undefined;
        }
        // In this mode sides of exactly 3 and 14400 units pass. A box [0 0 2 800] has width 2 and
        // ends the page with E_limitcheck, and so does a width of 14401.
        if (distPdfAMode(state) == 2) {
            const float width = v[2] - v[0], height = v[3] - v[1];
            const char* message = nullptr;
            if (width < 3 || height < 3) message = "PDF/A: Page boundaries cannot be less than 3 units";
            else if (width > 14400 || height > 14400) message = "PDF/A: Page boundaries cannot more than 14,400 units";
            if (message) {
                KPL::domJobSetMessage(ctx, message);
                return E_limitcheck;
            }
        }
        VmArray* a = vmNewArray(ctx, 4, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        for (int i = 0; i < 4; ++i) {
            // The array belongs to this function until the put below succeeds, so both error paths
            // release it.
            if (int e = vmMakeReal(ctx, v[i], &a->elems[i])) {
                objRelease(ctx, vmVal(a));
                return e;
            }
        }
        if (int e = dictPut(ctx, pageDict, nameFromCString(ctx, key), vmVal(a))) {
            objRelease(ctx, vmVal(a));
            return e;
        }
    }
    return 0;
}

}  // namespace

// --- Far references and SDK dictionaries ------------------------------------------------------

shared_ptr<IPDFObject> distReplaceFarRefs(const shared_ptr<IPDFObject>& object, const KPL::CPDFMetadataStorage* storage) {
    // Changes the given object in place; just a far reference at the very top comes back as a
    // different object. Whoever must keep the original clones it first, as distSdkDictionary does.
    std::vector<const IPDFObject*> holders;
    return replaceFar(object, storage, holders);
}

// As above, for callers that hold a dictionary and need no new pointer, since a dictionary is
// changed in place.
void distReplaceFarRefsInDict(const shared_ptr<IPDFDictionary>& dictionary, const KPL::CPDFMetadataStorage* storage) {
    std::vector<const IPDFObject*> holders;
    replaceInDict(dictionary, storage, holders);
}

// Sets *out when a dictionary came out and leaves it untouched otherwise, even with a return of 0,
// so the caller must clear it beforehand.
int distSdkDictionary(VmContext* ctx, DistContent* dist, const shared_ptr<IPDFDictionary>& dictionary, VmDict** out) {
    return guarded(ctx, [&]() -> int {
        CDistObjectMaps* maps = nullptr;
        distObjectMaps(ctx, &maps);
        KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
        if (!storage || !dist || !dictionary) return E_undefined;
        shared_ptr<IPDFObject> converted = dictionary;
        // Replacing far references writes into the dictionary, so the work is done on a clone and
        // the SDK's own object stays as it was. Without references there is nothing to replace and
        // the original is converted directly.
        if (dictionary->containsReferences()) {
            converted = dictionary->deepClone();
            if (!converted) return E_VMerror;
            converted = distReplaceFarRefs(converted, storage);
        }
        VmValue v = 0;
        // In update mode no map is passed, and references then keep their numbers or name records
        // the job already has.
        if (int e = distEmitSdkObject(ctx, converted, storage, dist, distUpdateMode(dist->job) ? nullptr : maps,
                                      nullptr, 0, &v))
            return e;
        // A dictionary that is really a stream converts to a reference, and one with an unresolved
        // far reference converts to nothing; neither counts as a result.
        if (vmIsType(v, VT_DICT))
            *out = vmDictOf(v);
        else
            release(ctx, v);
        return 0;
    });
}

int distSdkDictionaryFromHost(VmContext* ctx, DistContent* dist, VmValue host, VmDict** out) {
    if (!vmIsType(host, VT_HOST1)) return E_typecheck;
    // For a value of this type the VmValue is the address of the wrapper, which is why the type is
    // tested first.
    auto* wrapped = reinterpret_cast<KPL::OrvoHostObject*>(uintptr_t(host));
    auto* dictionary = dynamic_cast<IPDFDictionary*>(wrapped->object);
    // A wrapped object of another kind is no error: the return is 0 and *out is left alone.
    if (!dictionary) return 0;
    shared_ptr<IPDFDictionary> entries(dictionary);
    // A stream's entries are what it carries here: converted as a stream they would become an
    // object of their own, and none of them would reach the form.
    if (dictionary->getType() == TulnOrvo::ePDFStream) {
        KPL::OrvoPrivate* job = KPL::orvoPrivateOf(ctx);
        if (!job) return E_undefined;
        const int e = guarded(ctx, [&]() -> int {
            // The copy is shallow: a plain dictionary of the same keys, sharing the stream's
            // values. If they hold references, distSdkDictionary clones the copy before changing
            // anything.
            shared_ptr<IPDFDictionary> plain = IPDFDictionary::create(job->classFactory, dictionary->getLength());
            if (!plain) return E_VMerror;
            for (uint32_t i = 0; i < dictionary->getLength(); ++i)
                if (const shared_ptr<TulnOrvo::IPDFName> key = dictionary->getKey(i)) plain->put(key, dictionary->getValue(i));
            entries = plain;
            return 0;
        });
        if (e) return e;
    }
    return distSdkDictionary(ctx, dist, entries, out);
}

int distSdkDictionaryControl(VmContext* ctx, DistContent* dist, const shared_ptr<IPDFDictionary>& dictionary,
                             VmValue* out) {
    // Holds its own reference before *out is released, since that release could drop the last
    // other one while the dictionary is still needed.
    const shared_ptr<IPDFDictionary> held = dictionary;
    release(ctx, *out);
    *out = 0;
    VmDict* d = nullptr;
    const int e = distSdkDictionary(ctx, dist, held, &d);
    // When the conversion gives no dictionary, *out stays 0; the old value is gone in either case.
    if (d) *out = vmVal(d);
    return e;
}

// Links a form written by the job to the number it has in the storage: the far id leads to a
// reference in the form table, and that reference is mapped to the record. Later references to it
// then name the written form.
int distMapFormObject(VmContext* ctx, DistState*, uint64_t documentId, uint64_t allocatorId, int32_t number,
                      int32_t generation, DistObject* form) {
    return guarded(ctx, [&]() -> int {
        KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
        if (!storage) return E_undefined;
        const auto& table = storage->getFormTable();
        const auto it = table.find(TulnOrvo::PDFFarReferenceId{documentId, allocatorId, number, generation});
        // A form the storage does not list needs no mapping, so this is no error. A missing map is
        // one, as distPrepMetadata must have made the glue record before.
        if (it == table.end()) return 0;
        const auto ref = KPL::dynamicCast<TulnOrvo::IPDFReference>(it->second);
        if (!ref) return 0;
        CDistObjectMaps* maps = nullptr;
        distObjectMaps(ctx, &maps);
        if (!maps) return E_undefined;
        maps->setObject(ref->getReference(), form);
        return 0;
    });
}

// --- The glue record and the requests ---------------------------------------------------------

int distPrepMetadata(VmContext* ctx, DistContent*) {
    // Has to run before distObjectMaps can hand out a map, because that function does not make the
    // glue record itself.
    KPL::DomAdapterState* paint = paintContext(ctx);
    if (!paint || !distSdkStorage(ctx)) return E_undefined;
    DistGlueRecord* glue = distGlueRecord(ctx, true);
    if (!glue) return E_VMerror;
    // A repeated request keeps the updates already collected.
    if (glue->updates) return 0;
    glue->updates = new (std::nothrow) CUpdates;
    return glue->updates ? 0 : E_VMerror;
}

// The counterpart of distFreeObjectMaps. The two may run in either order: the first frees its
// half, the second frees the other half and the record.
void distUpdatesRelease(VmContext* ctx) {
    DistGlueRecord* glue = distGlueRecord(ctx, false);
    if (!glue) return;
    delete glue->updates;
    glue->updates = nullptr;
    if (!glue->maps) {
        delete glue;
        paintContext(ctx)->distGlue = nullptr;
    }
}

void distSdkJobRelease(VmContext* ctx) {
    // If the map went earlier, in distSdkCatalog, this call just deletes a null pointer. If it
    // removes the glue record as well, the next call finds none and returns.
    distFreeObjectMaps(ctx);
    distUpdatesRelease(ctx);
}

// Converts entry by entry and builds the dictionary itself, so the result is a VmDict even where
// the top object would otherwise become a reference. An error releases what has been built and
// leaves *out null.
int distSdkDictToDict(VmContext* ctx, const shared_ptr<IPDFDictionary>& dictionary, KPL::CPDFMetadataStorage* storage,
                      DistContent* dist, CDistObjectMaps* maps, VmDict** out) {
    *out = nullptr;
    if (!dictionary) return E_undefined;
    const uint32_t count = dictionary->getLength();
    VmDict* d = vmNewDict(ctx, int64_t(count ? count : 1), vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    for (uint32_t slot = 0; slot < count; ++slot) {
        // A removed entry leaves its slot free.
        const shared_ptr<TulnOrvo::IPDFName> key = dictionary->getKey(slot);
        if (!key) continue;
        VmValue k = 0, v = 0;
        int e = distEmitSdkObject(ctx, key, storage, dist, maps, nullptr, 0, &k);
        // The walk makes the same test for nested dictionaries, but the top one does not pass
        // through it here, so its Dest and A entries are judged at this point.
        if (!e && k && maps && distLeadsToUnwrittenPage(storage, dist, k, dictionary->getValue(slot))) {
            release(ctx, k);
            continue;
        }
        if (!e && k) e = distEmitSdkObject(ctx, dictionary->getValue(slot), storage, dist, maps, nullptr, 0, &v);
        // A value that yields nothing leaves its entry out without failing the dictionary.
        if (!e && k && v) {
            e = dictPut(ctx, d, k, v);
            if (e) release(ctx, v);
        }
        release(ctx, k);
        if (e) {
            objRelease(ctx, vmVal(d));
            return e;
        }
    }
    *out = d;
    return 0;
}

// Puts the forms of a page's appearance streams into the map. It must run before distSdkPageDict
// converts the annotations, or each AP reference would become a new stream beside the form already
// written.
int distSdkPageAppearances(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage, CDistObjectMaps* maps,
                           int32_t page) {
    return guarded(ctx, [&]() -> int {
        const DistPageMapEntry* entry = distPageMapFind(dist, page);
        if (!entry) return 0;
        const PDFReferenceId ref{entry->number, entry->generation};
        const shared_ptr<TulnOrvo::IPDFArray> annots = storage->getPageAnnotsArray(ref);
        const uint32_t count = annots ? annots->getSize() : 0;
        for (uint32_t k = 0; k < count; ++k) {
            PDFReferenceId annotRef;
            const shared_ptr<IPDFDictionary> annot = storage->getPageAnnotation(ref, k, annotRef);
            if (!annot) continue;
            const auto ap = KPL::dynamicCast<IPDFDictionary>(storage->resolveIndirectObject(annot->get("AP")));
            if (!ap) continue;
            for (uint32_t slot = 0; slot < ap->getLength(); ++slot) {
                const shared_ptr<IPDFObject> kind = ap->getValue(slot);
                if (!kind) continue;
                if (kind->getType() == TulnOrvo::ePDFReference) {
                    const shared_ptr<IPDFObject> target = storage->resolveIndirectObject(kind);
                    // The target tells the two shapes apart. /N 8 0 R to a dictionary holds a form
                    // per state, so its values are mapped; to a stream it is the form itself, so 8
                    // 0 is mapped.
                    if (target && target->getType() == TulnOrvo::ePDFDictionary)
                        mapStates(dist->job, maps, static_cast<const IPDFDictionary&>(*target));
                    else
                        mapForm(dist->job, maps, kind);
                } else if (isContainer(kind)) {
                    mapStates(dist->job, maps, static_cast<const IPDFDictionary&>(*kind));
                }
            }
        }
        return 0;
    });
}

int distSdkPageBoxes(VmContext* ctx, DistObject* page, const shared_ptr<IPDFDictionary>& sdkPage,
                     KPL::CPDFMetadataStorage* storage, DistContent* dist) {
    // boxes() uses its arguments without testing them, so they are refused here.
    if (!page || !sdkPage || !storage || !dist) return E_undefined;
    return guarded(ctx, [&] { return boxes(ctx, page, sdkPage, storage, dist); });
}

int distSdkPageDict(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage, CDistObjectMaps* maps,
                    int32_t page, uint32_t capabilities) {
    DistState* state = dist->job;
    return guarded(ctx, [&]() -> int {
        const DistPageMapEntry* entry = distPageMapFind(dist, page);
        if (!entry) return 0;
        const PDFReferenceId ref{entry->number, entry->generation};
        // The annotations, head first in reverse, so the list holds them in Annots order.
        const shared_ptr<TulnOrvo::IPDFArray> annots = storage->getPageAnnotsArray(ref);
        const uint32_t count = annots ? annots->getSize() : 0;
        // With annotations A, B, C the loop visits C, B, A, and adding each at the head gives A,
        // B, C. Pages are handled in rising order, so a later page's group stands before an
        // earlier one's; the page number in the node tells them apart.
        for (uint32_t k = count; k-- > 0;) {
            PDFReferenceId annotRef;
            const shared_ptr<IPDFDictionary> annot = storage->getPageAnnotation(ref, k, annotRef);
            if (!annot) continue;
            // A direct annotation has no number, so it cannot be found in the map and gets a
            // record of its own.
            const bool referenced = annotRef.objectNumber > 0;
            // Another annotation may have referred to this one already, in which case its record
            // exists and is just added to the list.
            DistObject* record = referenced ? maps->findObject(annotRef.objectNumber, annotRef.generation) : nullptr;
            if (!record) {
                record = distNewObject(ctx, state);
                if (!record) return E_VMerror;
                // Mapped before the entries are converted, so a popup and its parent that point at
                // each other end in references.
                if (referenced) maps->setObject(annotRef, record);
                VmDict* d = nullptr;
                if (int e = distSdkDictToDict(ctx, annot, storage, dist, maps, &d)) return e;
                if (!d) return E_VMerror;
                release(ctx, record->value);
                record->value = vmVal(d);
            }
            if (int e = headAnnotation(ctx, state, record, page)) return e;
        }
        DistObject* pageObject = nullptr;
        if (int e = distPageObject(ctx, dist, page, &pageObject)) return e;
        if (!pageObject) return E_VMerror;
        const shared_ptr<IPDFDictionary> sdkPage = sdkPageDictionary(storage, ref);
        if (!sdkPage) return E_undefined;
        // The boxes go in before the loop below, which skips their keys.
        if (int e = boxes(ctx, pageObject, sdkPage, storage, dist)) return e;
        VmDict* pageDict = distObjectDict(ctx, pageObject, 16);
        if (!pageDict) return E_VMerror;
        for (uint32_t slot = 0; slot < sdkPage->getLength(); ++slot) {
            const shared_ptr<TulnOrvo::IPDFName> sdkKey = sdkPage->getKey(slot);
            const std::string_view key = keyText(sdkKey);
            if (!sdkKey || skippedPageKey(key)) continue;
            const bool metadata = key == "Metadata";
            // Page metadata is carried over just when the job has the PDF/A capability.
            if (metadata && !(capabilities & KPL::DOM_PAINT_PDFA)) continue;
            const VmValue name = nameIntern(ctx, key.data(), key.size());
            if (vmIsCode(name)) return int(name);
            // An entry the job has already set wins over the SDK's.
            if (dictGet(ctx, pageDict, name) != VM_EMPTY) continue;
            VmValue v = 0;
            if (int e = distEmitSdkObject(ctx, sdkPage->getValue(slot), storage, dist, maps, nullptr, metadata, &v))
                return e;
            // Here a value that yields nothing ends the page with an error, while distSdkCatalog
            // passes over such an entry.
            if (!v) return E_VMerror;
            if (int e = dictPut(ctx, pageDict, name, v)) {
                release(ctx, v);
                return e;
            }
        }
        return 0;
    });
}

// Entries are brought over as far as possible: a failed conversion stops the loop but not the job,
// and what was already put stays. The map is freed at the end, so this must be its last use.
int distSdkCatalog(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage, CDistObjectMaps* maps) {
    DistState* state = dist->job;
    if (!state->catalog)
        if (int e = distNewCatalog(ctx, state)) return e;
    // A new catalog may still hold null; distObjectDict then gives it a dictionary.
    if (state->catalog->value == VM_NULL && !distObjectDict(ctx, state->catalog, 16)) return E_VMerror;
    if (!vmIsType(state->catalog->value, VT_DICT)) return E_typecheck;
    VmDict* catalog = vmDictOf(state->catalog->value);
    const shared_ptr<IPDFDictionary> sdk = storage->getCatalog();
    const bool optimize = (distParams(state)->switches & DIST_SW_OPTIMIZE) != 0;
    bool stopped = false;
    for (uint32_t slot = 0; sdk && slot < sdk->getLength(); ++slot) {
        const std::string_view key = keyText(sdk->getKey(slot));
        // Metadata waits until after the loop, because it is converted with the metadata setting.
        // An empty key is a free slot.
        if (key.empty() || key == "Threads" || key == "Metadata" || key == "Pages") continue;
        const VmValue name = nameIntern(ctx, key.data(), key.size());
        if (vmIsCode(name)) return int(name);
        if (dictGet(ctx, catalog, name) != VM_EMPTY) continue;
        const shared_ptr<IPDFObject> sdkValue = sdk->getValue(slot);
        VmValue v = 0;
        // The return stays 0 in the end, but the remaining entries and the metadata are left out.
        if (distEmitSdkObject(ctx, sdkValue, storage, dist, maps, nullptr, 0, &v)) {
            stopped = true;
            break;
        }
        if (!v) continue;
        // When optimizing, these two are written as objects of their own and the catalog gets a
        // reference. A value that was a reference in the source already is one and needs no second
        // record.
        if ((key == "PageLabels" || key == "Names") && optimize && sdkValue &&
            sdkValue->getType() == TulnOrvo::ePDFDictionary) {
            DistObject* own = distNewObject(ctx, state);
            if (!own) {
                release(ctx, v);
                return E_VMerror;
            }
            // The record owns the value from here on, so v is free to take the reference to it.
            own->value = v;
            if (int e = distWriteObject(ctx, dist, own)) return e;
            v = distObjectRefName(ctx, state, own);
            if (vmIsCode(v)) return int(v);
        }
        if (int e = dictPut(ctx, catalog, name, v)) {
            release(ctx, v);
            return e;
        }
    }
    const auto metadata = sdk ? KPL::dynamicCast<TulnOrvo::IPDFReference>(sdk->get("Metadata")) : nullptr;
    if (!stopped && metadata) {
        const PDFReferenceId id = metadata->getReference();
        VmValue v = 0;
        // The setting 1 travels through the walk to convertStream, which then writes the bytes
        // unencoded. A failure here leaves the catalog without Metadata and is not reported to the
        // caller.
        if (distEmitSdkObject(ctx, metadata, storage, dist, maps, &id, 1, &v) == 0 && v) {
            if (dictPut(ctx, catalog, nameFromCString(ctx, "Metadata"), v) != 0) release(ctx, v);
        }
    }
    // Pointers to the map are dead after this, including the one held by distSdkMetadata. The
    // earlier error returns do not come by here; distSdkJobRelease frees the map for them.
    distFreeObjectMaps(ctx);
    return 0;
}

int distSdkMetadata(VmContext* ctx, DistContent* dist, void*) {
    return guarded(ctx, [&]() -> int {
        KPL::DomAdapterState* paint = paintContext(ctx);
        KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
        if (!paint || !storage) return E_undefined;
        CDistObjectMaps* maps = nullptr;
        distObjectMaps(ctx, &maps);
        // Also the answer when no glue record exists, that is when dist_prepmetadata did not come
        // first.
        if (!maps) return E_VMerror;
        const int32_t pages = int32_t(storage->getPageOrder().size());
        // Pages count from 1. Two passes are needed: an annotation may refer to one on a later
        // page, so the forms of all pages have to be mapped before the first annotation is
        // converted.
        for (int32_t i = 1; i <= pages; ++i)
            if (int e = distSdkPageAppearances(ctx, dist, storage, maps, i)) return e;
        for (int32_t i = 1; i <= pages; ++i)
            if (int e = distSdkPageDict(ctx, dist, storage, maps, i, paint->paintFlags)) return e;
        // Last, because it frees the map that both passes above use.
        return distSdkCatalog(ctx, dist, storage, maps);
    });
}

// --- The requests -----------------------------------------------------------------------------

int distSdkRequest(VmContext* ctx, DistContent* dist, void* node, VmValue name) {
    if (isName(name, "dist_prepmetadata")) return distPrepMetadata(ctx, dist);
    if (isName(name, "dist_metadata")) return distSdkMetadata(ctx, dist, node);
    if (isName(name, "dist_setpageinfo")) return distSetPageInfo(ctx, dist);
    if (isName(name, "dist_emitnewforms")) return distEmitNewForms(ctx, dist, node);
    if (isName(name, "dist_incrementalupdate")) return distIncrementalUpdate(ctx, dist);
    // Tells the caller that the name is none of these requests; a known one returns the result of
    // its function.
    return E_none;
}

void distSdkInstallRequests() {
    // The hooks are plain assignments, so installing again just sets them anew. The last one
    // stores what distSdkUpdateServices returns, not the function itself.
    distSdkRequestHook = distSdkRequest;
    distSdkControlHook = distSdkControl;
    distSdkFormObjectHook = distMapFormObject;
    distSdkFormPropertiesHook = distSdkDictionaryFromHost;
    distSdkServicesHook = distSdkUpdateServices();
}
