// Optional and marked content of DOM nodes: group references through the
// storage's group table, membership dictionaries with their policy and
// visibility expression, the alternate images of the next image, and the
// marked-content operators with inline or resource property lists.
#include <cstdio>
#include <cstring>
#include <string>

#include "distiller2.h"
#include "distorvo.h"
#include "pdfinteractive.h"
#include "distpaint.h"
#include "kplerror.h"
#include "pdfcontentdetails.h"
#include "pdfmetadatastorage.h"
#include "vmnames.h"

using KPL::shared_ptr;
using TulnOrvo::IPDFObject;
using TulnOrvo::PDFReferenceId;

namespace {

// The bound of the landed membership reader's expressions.
constexpr int kMaxExpressionDepth = 64;

// An error without text still gives an empty line, and the text and its newline go out in one
// write.
void messageLine(VmContext* ctx, const KPL::IKPLError& error) {
    std::string text = error.what() ? error.what() : "";
    text += '\n';
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

// Runs a body that calls SDK objects and turns an SDK error into a message line and E_undefined.
// Panics are thrown on to the caller, and exceptions of other types are not caught here.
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
    // Callers pass slots that may never have been filled, so 0, VM_EMPTY, error codes and values
    // off the heap are passed over.
    if (v && v != VM_EMPTY && !vmIsCode(v) && vmIsHeap(v)) objRelease(ctx, v);
}

// The group's value, by the identity its reference holds.
int groupReference(VmContext* ctx, DistContent* dist, const KPL::shared_ptr<TulnOrvo::IOptionalContentGroupReference>& group,
                   VmValue* out) {
    *out = 0;
    TulnOrvo::PDFFarReferenceId identity;
    // A return of 0 does not promise a value: for a group missing from the storage's table *out
    // stays 0, and callers have to test for that separately.
    if (!TulnOrvo::groupReferenceIdentity(group, identity)) return E_typecheck;
    const TulnOrvo::PDFReferenceId number{identity.objectNumber, identity.generation};
    return distSdkOcgReference(ctx, dist, number, out, &identity);
}

// Builds nested arrays with the operator name first, so Not over group A becomes [/Not A]. A bare
// group yields its reference without an array around it. Operands are built by recursion, and on
// success the caller owns *out.
int expression(VmContext* ctx, DistContent* dist, const TulnOrvo::IOptionalContentVisibilityExpression* e, int depth,
               VmValue* out) {
    *out = 0;
    if (!e) return E_typecheck;
    // The root has depth 0, so a node at depth 64 is still built and one at depth 65 fails. This
    // bounds the recursion even if an expression contains itself.
    if (depth > kMaxExpressionDepth) return E_limitcheck;
    const char* op = nullptr;
    switch (e->getType()) {
    case TulnOrvo::eExpressionGroup: return groupReference(ctx, dist, e->getGroupReference(), out);
    case TulnOrvo::eExpressionNot: op = "Not"; break;
    case TulnOrvo::eExpressionAnd: op = "And"; break;
    case TulnOrvo::eExpressionOr: op = "Or"; break;
    default: return E_rangecheck;
    }
    const auto operands = e->getOperands();
    // The operator name takes element 0 and operand k goes to element k + 1, so And over three
    // operands needs four elements.
    VmArray* a = vmNewArray(ctx, int64_t(operands.size()) + 1, vmAllocGlobal(ctx));
    if (!a) return E_VMerror;
    a->elems[0] = nameFromCString(ctx, op);
    for (size_t k = 0; k < operands.size(); ++k) {
        VmValue v = 0;
        int err = expression(ctx, dist, operands[k].get(), depth + 1, &v);
        // An operand without a value, such as a group that has no table entry, fails the whole
        // expression. Leaving it out instead would change what the expression means.
        if (!err && !v) err = E_none;
        if (err) {
            objRelease(ctx, vmVal(a));
            return err;
        }
        a->elems[k + 1] = v;
    }
    *out = vmVal(a);
    return 0;
}

}  // namespace

// Looks up the group in the storage's optional content map and emits a reference to the object it
// is mapped to. A group without an entry is no error: the result is 0 and *out stays 0.
int distSdkOcgReference(VmContext* ctx, DistContent* dist, const PDFReferenceId& group, VmValue* out,
                        const TulnOrvo::PDFFarReferenceId* identity) {
    *out = 0;
    CDistObjectMaps* maps = nullptr;
    distObjectMaps(ctx, &maps);
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    return guarded(ctx, [&]() -> int {
        // The table is keyed by the groups' far identities.
        const PDFReferenceId* mapped = nullptr;
        auto& table = storage->getOptionalContentMap();
        // The direct lookup applies when the far identity names the same object number and
        // generation as the group.
        if (identity && identity->objectNumber == group.objectNumber && identity->generation == group.generation)
            if (auto it = table.find(*identity); it != table.end()) mapped = &it->second;
        // A caller that passes no far identity can be matched by object number and generation
        // alone, and the first such entry in table order is taken.
        if (!mapped)
            for (const auto& [far, reference] : table)
                if (far.objectNumber == group.objectNumber && far.generation == group.generation) {
                    mapped = &reference;
                    break;
                }
        if (!mapped) return 0;
        return distEmitSdkObject(ctx, TulnOrvo::IPDFReference::create(*mapped), storage, dist,
                                 distUpdateMode(dist->job) ? nullptr : maps, nullptr, 0, out);
    });
}

int distSdkVisibilityExpression(VmContext* ctx, DistContent* dist,
                                const TulnOrvo::IOptionalContentVisibilityExpression* e, VmValue* out) {
    return guarded(ctx, [&] { return expression(ctx, dist, e, 0, out); });
}

// Yields either the reference of a single group or the reference name of a newly written
// membership dictionary. *out stays VM_EMPTY if the single group has no table entry, which callers
// take as no optional content.
int distSdkOptionalContent(VmContext* ctx, DistContent* dist, const TulnOrvo::IOptionalContentDetails* details,
                           VmValue* out) {
    *out = VM_EMPTY;
    const TulnOrvo::IOptionalContentDetails* membership = details;
    if (!membership) return E_typecheck;
    return guarded(ctx, [&]() -> int {
        DistState* state = dist->job;
        const auto groups = membership->getGroupReferences();
        const auto ve = membership->getExpression();
        const TulnOrvo::eVisibilityPolicy policy = membership->getPolicy();
        // For one group AllOn and AnyOn mean the same, so its own reference is enough. AnyOff or
        // AllOff on one group, or a visibility expression, still needs the dictionary.
        if (groups.size() == 1 && !ve && (policy == TulnOrvo::ePolicyAllOn || policy == TulnOrvo::ePolicyAnyOn)) {
            VmValue v = 0;
            if (int e = groupReference(ctx, dist, groups[0], &v)) return e;
            if (v) *out = v;
            return 0;
        }
        const char* p = nullptr;
        switch (policy) {
        case TulnOrvo::ePolicyAllOn: p = "AllOn"; break;
        // AnyOn is the default of the P key in PDF, so p stays null and the key is left out.
        case TulnOrvo::ePolicyAnyOn: break;
        case TulnOrvo::ePolicyAnyOff: p = "AnyOff"; break;
        case TulnOrvo::ePolicyAllOff: p = "AllOff"; break;
        default: return E_rangecheck;
        }
        DistObject* record = distNewObject(ctx, state);
        if (!record) return E_VMerror;
        // Four entries are the most this dictionary gets: Type, OCGs, P and VE.
        VmDict* d = distObjectDict(ctx, record, 4);
        if (!d) return E_VMerror;
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "Type"), nameFromCString(ctx, "OCMD"))) return e;
        VmArray* ocgs = vmNewArray(ctx, int64_t(groups.size()), vmAllocGlobal(ctx));
        if (!ocgs) return E_VMerror;
        // The array goes into the dictionary before it is filled. From then on the dictionary owns
        // it, so the early returns in the loop below need not release it.
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "OCGs"), vmVal(ocgs))) {
            objRelease(ctx, vmVal(ocgs));
            return e;
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            VmValue v = 0;
            if (int e = groupReference(ctx, dist, groups[i], &v)) return e;
            // Unlike the single-group case, a group without an entry ends the build here, before
            // the record is written.
            if (!v) return E_none;
            ocgs->elems[i] = v;
        }
        if (p)
            if (int e = dictPut(ctx, d, nameFromCString(ctx, "P"), nameFromCString(ctx, p))) return e;
        if (ve) {
            VmValue v = 0;
            if (int e = expression(ctx, dist, ve.get(), 0, &v)) return e;
            if (int e = dictPut(ctx, d, nameFromCString(ctx, "VE"), v)) {
                release(ctx, v);
                return e;
            }
        }
        // The record is written once its keys are complete. What the caller gets is a name that
        // stands for the reference to it, not the dictionary itself.
        if (int e = distWriteObject(ctx, dist, record)) return e;
        const VmValue name = distObjectRefName(ctx, state, record);
        if (vmIsCode(name)) return int(name);
        *out = name;
        return 0;
    });
}

int distSdkOptionalContentControl(VmContext* ctx, DistContent* dist,
                                  const shared_ptr<TulnOrvo::IOptionalContentDetails>& details, VmValue* slot) {
    // The copy keeps the details alive for the whole call, whatever the release of the old slot
    // value sets off.
    const shared_ptr<TulnOrvo::IOptionalContentDetails> held = details;
    // The old value goes before the new one is built, so a failure cannot leave the previous
    // image's content in the slot. The slot may then hold VM_EMPTY, which the caller has to deal
    // with.
    release(ctx, *slot);
    *slot = 0;
    return distSdkOptionalContent(ctx, dist, held.get(), slot);
}

// Writes one array record with a dictionary per alternate image and returns its reference name.
// *out must hold 0 or a valid value on entry, because it is released before being replaced.
int distSdkAlternates(VmContext* ctx, DistContent* dist, const DistSdkAlternate* entries, int32_t count,
                      VmValue* out) {
    if (count <= 0 || !entries) return E_typecheck;
    DistState* state = dist->job;
    DistObject* record = distNewObject(ctx, state);
    if (!record) return E_VMerror;
    VmArray* list = distObjectArray(ctx, record, count);
    if (!list) return E_VMerror;
    for (int32_t i = 0; i < count; ++i) {
        VmDict* d = vmNewDict(ctx, 3, vmAllocGlobal(ctx));
        if (!d) return E_VMerror;
        // The dictionary is stored in the list before it gets its keys, so the returns below leave
        // it with an owner.
        list->elems[i] = vmVal(d);
        char text[32];
        // Image number 3 gives the name "Im3". The longest int has 11 characters, so 32 bytes are
        // ample.
        std::snprintf(text, sizeof text, "Im%d", entries[i].image);
        const VmValue image = nameFromCString(ctx, text);
        if (vmIsCode(image)) return int(image);
        if (int e = dictPut(ctx, d, nameFromCString(ctx, "Image"), image | VM_EXECBIT)) return e;
        if (entries[i].defaultForPrinting)
            if (int e = dictPut(ctx, d, nameFromCString(ctx, "DefaultForPrinting"), VM_TRUE)) return e;
        if (entries[i].details) {
            VmValue oc = VM_EMPTY;
            if (int e = distSdkOptionalContent(ctx, dist, entries[i].details, &oc)) return e;
            // An alternate whose optional content yields no reference is still listed, without an
            // OC key.
            if (oc != VM_EMPTY && oc)
                if (int e = dictPut(ctx, d, nameFromCString(ctx, "OC"), oc)) return e;
        }
    }
    if (int e = distWriteObject(ctx, dist, record)) return e;
    const VmValue name = distObjectRefName(ctx, state, record);
    if (vmIsCode(name)) return int(name);
    // The old value is released after everything else has succeeded, so a failure leaves *out as
    // it was.
    release(ctx, *out);
    *out = name;
    return 0;
}

int distSdkMarkedContentProperties(VmContext* ctx, DistContent* dist, const TulnOrvo::IMarkedContentDetails* details,
                                   int* inlineFlag, int* point, VmValue* out) {
    *out = VM_EMPTY;
    *inlineFlag = 1;
    *point = 0;
    KPL::CPDFMetadataStorage* storage = distSdkStorage(ctx);
    if (!storage) return E_undefined;
    return guarded(ctx, [&]() -> int {
        *point = details->isPoint() ? 1 : 0;
        shared_ptr<IPDFObject> properties = details->getProperties();
        if (!properties) return 0;
        // The far references are replaced in a deep clone, so the caller's property list keeps its
        // own. A list without references is used as it is and needs no copy.
        if (properties->containsReferences()) {
            properties = properties->deepClone();
            if (!properties) return E_VMerror;
            properties = distReplaceFarRefs(properties, storage);
        }
        *inlineFlag = properties->containsReferences() ? 0 : 1;
        // PDF allows no indirect references in a property list written inline. If some remain
        // after the replacement, the inline flag is 0 and the list has to go through the
        // Properties resources.
        CDistObjectMaps* maps = nullptr;
        distObjectMaps(ctx, &maps);
        VmValue v = 0;
        // A failed emission is not passed on: *out stays VM_EMPTY, and the mark is then written
        // without properties.
        if (distEmitSdkObject(ctx, properties, storage, dist, maps, nullptr, 0, &v) == 0 && v) *out = v;
        return 0;
    });
}

// Writes the tag, then the properties if there are any, then the operator: MP or DP for a point,
// BMC or BDC for a sequence, the second of each pair being the form with properties. An inline
// value belongs to this function, which releases it on each way out.
int distWriteMarkedContentStart(VmContext* ctx, DistContent* dist, void* node, const std::string& tag,
                                const char* prefix, VmValue value, int inlineFlag, int point) {
    const bool hasValue = value && value != VM_EMPTY && value != VM_NULL;
    int e = distBeginContentMarked(ctx, dist);
    // Without an open stream there is nothing to write the mark to, and this counts as success.
    if (!e && !dist->stream) {
        if (inlineFlag) release(ctx, value);
        return 0;
    }
    // The content is brought in line with the node before the tag is written, because anything
    // written between the tag and its operator would break the operand list.
    if (!e) e = distSyncContent(ctx, dist, static_cast<DeviceNode*>(node), 0);
    const VmValue name = e ? 0 : nameIntern(ctx, tag.data(), tag.size());
    if (!e && vmIsCode(name)) e = int(name);
    if (!e) e = distWriteValue(ctx, dist, kDistNoEncryption, dist->file, vmLiteral(name), 0);
    if (!e) e = distWriteContentString(ctx, dist, " ");
    if (e || !hasValue) {
        if (inlineFlag) release(ctx, value);
        return e ? e : distWriteContentString(ctx, dist, point ? "MP\n" : "BMC\n");
    }
    if (inlineFlag) {
        e = distWriteValue(ctx, dist, kDistNoEncryption, dist->file, value, 0);
        release(ctx, value);
        if (!e) e = distWriteContentString(ctx, dist, " ");
    } else {
        // The Properties dictionary is made on demand, so it has to be set up before it is
        // searched.
        if (!dist->resources[DIST_RES_PROPERTIES])
            if ((e = distResetResources(ctx, dist)) != 0) return e;
        VmDict* props = dist->resources[DIST_RES_PROPERTIES];
        VmValue key = 0;
        const VmDictStorage* st = props->storage;
        // The table is searched by value, so a property list already registered is used again
        // under its old key. Slots with the key VM_EMPTY or 0 hold no entry.
        for (uint32_t i = 0; i < st->capacity && !key; ++i) {
            if (st->keys[i] == VM_EMPTY || st->keys[i] == 0) continue;
            if (st->values[i] == value) key = st->keys[i];
        }
        if (!key) {
            char text[64];
            // With the prefix "oc" and the counter at 2 the key is "oc2", and the finished line
            // reads "/OC /oc2 BDC". Both prefixes share the counter, so the next "mc" key would be
            // "mc3".
            std::snprintf(text, sizeof text, "%s%d", prefix, dist->job->propertyCounter++);
            key = nameFromCString(ctx, text);
            if (vmIsCode(key)) {
                release(ctx, value);
                return int(key);
            }
            if ((e = dictPut(ctx, props, key, value)) != 0) {
                release(ctx, value);
                return e;
            }
        } else {
            release(ctx, value);
        }
        std::string text = "/";
        text.append(nameText(key), nameLength(key));
        text += ' ';
        e = distWriteContentString(ctx, dist, text.c_str());
    }
    return e ? e : distWriteContentString(ctx, dist, point ? "DP\n" : "BDC\n");
}

// A block of kind 1 ends a sequence, and other kinds start one according to the type of their
// details. The size must match the struct exactly before its fields are read.
int distSdkMarkedContent(VmContext* ctx, DistContent* dist, void* node, const void* block, size_t size) {
    if (size != sizeof(DistSdkMarkedBlock) || !block) return E_VMerror;
    const auto* b = static_cast<const DistSdkMarkedBlock*>(block);
    if (b->kind == 1) {
        // The start of a mark writes nothing without a stream either, so no EMC is due.
        if (!dist->stream) return 0;
        if (int e = distSyncContent(ctx, dist, static_cast<DeviceNode*>(node), 0)) return e;
        return distWriteContentString(ctx, dist, "EMC\n");
    }
    auto* object = static_cast<KPL::IRCObject*>(b->details);
    // Optional content is tested first, so an object that implements both interfaces is written
    // with the tag OC.
    if (const auto* oc = dynamic_cast<const TulnOrvo::IOptionalContentDetails*>(object)) {
        VmValue v = VM_EMPTY;
        if (int e = distSdkOptionalContent(ctx, dist, oc, &v)) return e;
        // If no group reference was found, v is still VM_EMPTY and "/OC BMC" is written. The
        // sequence is opened all the same, so the later EMC has something to close.
        return distWriteMarkedContentStart(ctx, dist, node, "OC", "oc", v, 0, 0);
    }
    if (const auto* mc = dynamic_cast<const TulnOrvo::IMarkedContentDetails*>(object)) {
        VmValue v = VM_EMPTY;
        int inlineFlag = 1, point = 0;
        if (int e = distSdkMarkedContentProperties(ctx, dist, mc, &inlineFlag, &point, &v)) return e;
        KPL::KPLSysString tag;
        if (int e = guarded(ctx, [&] {
                tag = mc->getTag();
                return 0;
            })) {
            // The inline value has not yet reached distWriteMarkedContentStart, which would have
            // released it, so that must happen here.
            if (inlineFlag) release(ctx, v);
            return e;
        }
        const int e = distWriteMarkedContentStart(ctx, dist, node, std::string(tag.data(), tag.size()), "mc", v,
                                                  inlineFlag, point);
        // A point opens no sequence that needs an end, so its success is reported as E_none and
        // can be told from a started sequence, which gives 0.
        return e ? e : (point ? E_none : 0);
    }
    return E_typecheck;
}

// The codes for the next image store their values in the pending slots of dist, while the
// marked-content code writes to the stream at once. For a code not known here *handled stays 0.
int distSdkControl(VmContext* ctx, DistContent* dist, DeviceNode* node, int code, void* block, size_t size,
                   int* handled) {
    *handled = 0;
    // The values of the next image: an SDK dictionary of further keys for it or its mask, its optional
    // content and its alternates, each block the object itself.
    if (code == 0x20009 || code == 0x2000A) {
        *handled = 1;
        if (!block || size != sizeof(void*)) return E_typecheck;
        auto* dictionary = dynamic_cast<TulnOrvo::IPDFDictionary*>(static_cast<KPL::IRCObject*>(block));
        if (!dictionary) return E_typecheck;
        return distSdkDictionaryControl(ctx, dist, shared_ptr<TulnOrvo::IPDFDictionary>(dictionary),
                                        code == 0x20009 ? &dist->pendingImageKeys : &dist->pendingMaskKeys);
    }
    if (code == 0x20012) {
        *handled = 1;
        if (!block || size != sizeof(void*)) return E_typecheck;
        auto* details = dynamic_cast<TulnOrvo::IOptionalContentDetails*>(static_cast<KPL::IRCObject*>(block));
        if (!details) return E_typecheck;
        const int e = distSdkOptionalContentControl(ctx, dist, shared_ptr<TulnOrvo::IOptionalContentDetails>(details),
                                                    &dist->pendingOc);
        // distSdkOptionalContent marks "nothing" with VM_EMPTY, but an unused pending slot holds
        // 0. This is done on failure too.
        if (dist->pendingOc == VM_EMPTY) dist->pendingOc = 0;
        return e;
    }
    if (code == 0x20013) {
        *handled = 1;
        // The block is an array of entries, so its size must be a whole, nonzero multiple of the
        // entry size; the quotient is the count passed on below.
        if (!block || size == 0 || size % sizeof(DistSdkAlternate)) return E_typecheck;
        release(ctx, dist->pendingAlternates);
        dist->pendingAlternates = 0;
        return distSdkAlternates(ctx, dist, static_cast<const DistSdkAlternate*>(block),
                                 int32_t(size / sizeof(DistSdkAlternate)), &dist->pendingAlternates);
    }
    if (code != 0x2000F) return 0;
    *handled = 1;
    if (dist->passThrough) return VM_NOTHANDLED;
    // The content is opened, the text object ended and an owed save written before the marks.
    if (int e = distBeginContentMarked(ctx, dist)) return e;
    // Marked-content sequences and text objects must nest properly in PDF, so an open text object
    // is closed before a mark begins or ends.
    if (int e = distEndText(ctx, dist)) return e;
    if (int e = distWritePendingSave(ctx, dist)) return e;
    return distSdkMarkedContent(ctx, dist, node, block, size);
}
