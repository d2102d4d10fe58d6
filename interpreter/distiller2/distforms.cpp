// Forms as form XObjects. The interpreter records a form under the device
// registered as "@formdisplaylist": the distiller's form layer writes the
// form's content into the stream of a form XObject, and the display list it
// hands back carries a hook that writes "/Fm%d Do" wherever the form is
// used again. Below the layer sits the usage scanner, which records nothing
// but what the content uses. Forms carrying a soft-mask identifier become
// soft-mask dictionaries, found later by that identifier.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "distforms.h"
#include "distlayers.h"
#include "distpaint.h"
#include "forms.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// A null result means that the layer holds no content, as after distEndForm or a failed open.
// Callers test for it before using the content.
DistContent* contentOf(const DeviceNode* node) { return node ? static_cast<DistContent*>(node->priv) : nullptr; }

// The store is made at first use and stays with the job until distFreeFormRecords. Null means that
// memory ran out.
DistFormStore* storeOf(VmContext* ctx, DistState* s) {
    if (!s->forms) s->forms = static_cast<DistFormStore*>(memAllocZero(ctx, sizeof(DistFormStore)));
    return s->forms;
}

// The mask needs the bucket count to be a power of two. The unsigned cast gives negative
// identifiers a valid bucket too.
uint32_t bucketOf(int32_t id) { return uint32_t(id) & uint32_t(kDistFormBuckets - 1); }

// The tolerance keeps rounding left by an inversion and two products from counting as a move. A
// NaN would pass as identity, so distPlaceForm rejects matrices that are not finite beforehand.
bool isIdentity(const float* m) {
    static const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i)
        if (std::fabs(m[i] - kIdentity[i]) > 1e-6f) return false;
    return true;
}

int putReals(VmContext* ctx, VmDict* d, int key, const float* v, int32_t n) {
    return distPutRealArray(ctx, d, key, v, n, nullptr);
}

// The value under a key of a dictionary value, VM_EMPTY when absent.
VmValue entry(VmContext* ctx, VmValue dict, const char* key) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
}

// Zeroing the field makes a second call harmless. Values that do not live on the heap are simply
// forgotten.
void releaseValue(VmContext* ctx, VmValue* v) {
    if (*v && vmIsHeap(*v)) objRelease(ctx, *v);
    *v = 0;
}

// Gives back the record's references and its memory but neither unhooks nor unlinks it. Callers
// detach the hook first and must not reach the record through the lists afterwards.
void freeRecord(VmContext* ctx, DistFormRecord* r) {
    if (!r) return;
    if (r->descriptor) objRelease(ctx, vmVal(r->descriptor));
    releaseValue(ctx, &r->bc);
    releaseValue(ctx, &r->tr);
    releaseValue(ctx, &r->group);
    memFree(ctx, r);
}

// Unhooks a display list: it gets back what it had, and the record forgets it.
void detachHook(VmContext* ctx, DistFormHook* h) {
    if (!h) return;
    // The list gets its own procedures back before the hook's memory goes, because gsHash holds
    // the hook's address and the replay procedure would follow it.
    if (DlList* l = h->list) {
        l->formRecord.callback = h->callback;
        l->freeContents = h->freeContents;
        l->formRecord.gsHash = 0;
    }
    if (h->form && h->form->hook == h) h->form->hook = nullptr;
    memFree(ctx, h);
}

// gsHash is a hook's address just while the list's callback is distFormReplayHook. For other lists
// it must not be turned into a pointer, so the callback is compared first.
DistFormHook* hookOf(DlList* l) {
    if (!l || l->formRecord.callback != distFormReplayHook) return nullptr;
    return reinterpret_cast<DistFormHook*>(uintptr_t(l->formRecord.gsHash));
}

DistFormRecord* findRecord(DistFormStore* store, int32_t id) {
    // Records with a nonzero identifier are in the buckets, which hold no copies. Identifier 0 is
    // not hashed, so the list is searched for the original with that number.
    if (id != 0) {
        for (DistFormRecord* r = store->buckets[bucketOf(id)]; r; r = r->hashNext)
            if (r->id == id) return r;
        return nullptr;
    }
    for (DistFormRecord* r = store->list; r; r = r->next)
        if (!r->copy && r->id == 0) return r;
    return nullptr;
}

// The matrices of a content that begins under the current transformation.
void takeMatrices(VmContext* ctx, DistContent* c) {
    GsState* gs = gsCurrent(ctx);
    // The content's matrix takes device space back to the space the content starts in. If the
    // current matrix has no inverse, the identity stands in for it.
    if (!gs || gsMatrixInvert(c->matrix, gs->sp.dm) != 1) gsMatrixIdentity(c->matrix);
}

// The six integers of an SDK object's far-reference key: the form object stands for that object.
int reportSdkObject(VmContext* ctx, DistState* s, DistFormRecord* r, VmValue desc) {
    const char* const keys[6] = {"ObjectRefDocIdLo",       "ObjectRefDocIdHi", "ObjectRefAllocatorIdLo",
                                 "ObjectRefAllocatorIdHi", "ObjectRefNum",     "ObjectRefGeneration"};
    uint32_t words[6];
    // The six words must all be present as integers. One that is absent or of another type makes
    // the whole reference E_undefined.
    for (int k = 0; k < 6; ++k) {
        const VmValue v = entry(ctx, desc, keys[k]);
        if (!vmIsInt(v)) return E_undefined;
        words[k] = uint32_t(vmIntOf(v));
    }
    if (!distSdkFormObjectHook) return E_undefined;
    // The high word goes above the low one: Hi 1 and Lo 2 make 0x100000002. The casts come before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t document = uint64_t(words[1]) << 32 | words[0];
    const uint64_t allocator = uint64_t(words[3]) << 32 | words[2];
    return distSdkFormObjectHook(ctx, s, document, allocator, int32_t(words[4]), int32_t(words[5]), r->object);
}

// Keys that describe a stream's data or that the form's own content gives: the source's values
// would misdescribe the content written here.
bool contentKey(VmContext* ctx, VmValue key) {
    static const char* const kKeys[] = {"Length", "Filter", "DecodeParms", "F", "FFilter", "FDecodeParms", "DL",
                                        "Resources"};
    // Names are interned, so equal text is an equal value. The caller passes the literal form,
    // which keeps an executable name from slipping past the list.
    for (const char* k : kKeys)
        if (key == nameFromCString(ctx, k)) return true;
    return false;
}

// The SDK dictionary the form stands for: its entries under name keys join the form dictionary.
int copySdkProperties(VmContext* ctx, DistContent* c, VmDict* d, VmValue host) {
    if (!distSdkFormPropertiesHook) return E_undefined;
    VmDict* properties = nullptr;
    // The dictionary handed back carries a reference that belongs to this method. It is released
    // after the loop, also when an entry could not be stored. A null dictionary means that there
    // is nothing to add.
    if (int e = distSdkFormPropertiesHook(ctx, c, host, &properties)) return e;
    if (!properties) return 0;
    int e = 0;
    VmDictStorage* st = properties->storage;
    for (uint32_t i = 0; !e && i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (!vmIsName(k) || contentKey(ctx, vmLiteral(k))) continue;
        const VmValue v = st->values[i];
        // The form dictionary needs a reference of its own, as the source dictionary is released
        // below. If the put fails, the reference is taken back.
        if (vmIsHeap(v)) objAddRef(v);
        e = dictPut(ctx, d, k, v);
        if (e && vmIsHeap(v)) objRelease(ctx, v);
    }
    objRelease(ctx, vmVal(properties));
    return e;
}

// The form's own keys from the descriptor's dictionary.
int formKeys(VmContext* ctx, DistContent* c, DistFormRecord* r, VmDict* d, VmValue desc) {
    DistState* s = c->job;
    for (const char* key : {"StructParent", "StructParents"}) {
        const VmValue v = entry(ctx, desc, key);
        if (v == VM_EMPTY) continue;
        if (vmIsHeap(v)) objAddRef(v);
        if (int e = dictPut(ctx, d, nameFromCString(ctx, key), v)) {
            if (vmIsHeap(v)) objRelease(ctx, v);
            return e;
        }
    }
    if (entry(ctx, desc, "ObjectRefDocIdLo") != VM_EMPTY)
        if (int e = reportSdkObject(ctx, s, r, desc)) return e;
    // The number and generation are kept so that distFindAppearanceForm can find this form later.
    // They stay 0 when the descriptor does not give them as integers.
    if (entry(ctx, desc, "AppearanceStream") == VM_TRUE) {
        r->appearance = 1;
        const VmValue num = entry(ctx, desc, "ObjId"), gen = entry(ctx, desc, "ObjGen");
        if (vmIsInt(num)) r->objId = vmIntOf(num);
        if (vmIsInt(gen)) r->objGen = vmIntOf(gen);
    }
    const VmValue properties = entry(ctx, desc, "ORVOPDFProperties");
    if (properties != VM_EMPTY)
        if (int e = copySdkProperties(ctx, c, d, properties)) return e;
    const VmValue group = entry(ctx, desc, "Group");
    if (group != VM_EMPTY) {
        if (!vmIsType(group, VT_DICT)) return E_typecheck;
        r->usedTransparency = 1;
        // The group is copied because its colour space may be replaced below, which must not
        // change the caller's dictionary.
        VmDict* copy = vmNewDict(ctx, vmDictOf(group)->storage->count + 2, 8);
        if (!copy) return E_VMerror;
        int e = dictCopyInto(ctx, vmDictOf(group), copy);
        const VmValue cs = e ? VM_EMPTY : dictGetSysName(ctx, copy, SN_CS);
        // A colour space given by name stays as it is. Other kinds are looked up among the
        // document's own, and the group then holds the value made for that record. One that cannot
        // be found is E_typecheck.
        if (!e && cs != VM_EMPTY && !vmIsName(vmLiteral(cs))) {
            DistColourSpace* record = nullptr;
            if (!distFindColourSpace(ctx, s, cs, &record) || !record) {
                e = E_typecheck;
            } else {
                const VmValue v = distColourSpaceValue(ctx, c, record);
                e = vmIsCode(v) ? E_typecheck : dictPutSysName(ctx, copy, SN_CS, v);
            }
        }
        if (!e) e = dictPutSysName(ctx, d, SN_Group, vmVal(copy));
        if (e) {
            objRelease(ctx, vmVal(copy));
            return e;
        }
        // The first reference went to the form dictionary. The record takes a second one, which
        // softMaskPlacementForm uses and freeRecord releases.
        objAddRef(vmVal(copy));
        r->group = vmVal(copy);
    }
    const VmValue mask = entry(ctx, desc, "SMask");
    if (mask != VM_EMPTY) {
        // An SMask value of 2 selects an Alpha mask. Other values, also ones that are not
        // integers, select Luminosity.
        r->luminosity = !(vmIsInt(mask) && vmIntOf(mask) == 2);
        const VmValue id = entry(ctx, desc, "ID");
        double v = 0;
        if (vmIsInt(id)) v = double(vmIntOf(id));
        else if (vmIsReal(id)) v = double(vmRealOf(id)->f);
        else return E_undefined;
        // The range is tested before the conversion, as lround followed by the cast has no defined
        // result for a number that does not fit. An ID of 7.6 becomes 8.
        if (!std::isfinite(v) || std::fabs(v) > 2147483647.0) return E_rangecheck;
        r->softMaskId = int32_t(std::lround(v));
    }
    for (const char* key : {"BC", "TR"}) {
        const VmValue v = entry(ctx, desc, key);
        if (v == VM_EMPTY) continue;
        // BC and TR are kept in the record and not written to the form, because they belong in the
        // mask dictionary that distPlaceForm makes.
        if (vmIsHeap(v)) objAddRef(v);
        (key[0] == 'B' ? r->bc : r->tr) = v;
    }
    return 0;
}

// While the SDK's queued appearance forms are painted for an update, an appearance form takes the
// number and generation of the stream it replaces.
bool keepsStreamNumber(VmContext* ctx, const DistState* s, VmValue desc, int32_t* number, int32_t* generation) {
    const uint32_t both = DIST_JOB_SDK_NUMBERING | DIST_JOB_NEW_FORMS;
    // Both job flags, an SDK and the AppearanceStream key are needed together. Otherwise the form
    // is numbered like other objects.
    if ((s->jobFlags & both) != both || !s->sdk || entry(ctx, desc, "AppearanceStream") != VM_TRUE) return false;
    const VmValue num = entry(ctx, desc, "ObjId"), gen = entry(ctx, desc, "ObjGen");
    // Object number 0 and negative numbers are refused, while generation 0 is accepted.
    if (!vmIsInt(num) || !vmIsInt(gen) || vmIntOf(num) <= 0 || vmIntOf(gen) < 0) return false;
    *number = vmIntOf(num);
    *generation = vmIntOf(gen);
    return true;
}

// Makes an original or a copy. An original takes the next form number and enters the buckets. A
// copy, made when the identifier is already known, shares the number, name and object of the first
// record, so that replaying it writes the same "/Fm%d Do".
int newRecord(VmContext* ctx, DistContent* c, FormRecord* desc, DistFormRecord* existing, DistFormRecord** out) {
    DistState* s = c->job;
    DistFormStore* store = storeOf(ctx, s);
    if (!store) return E_VMerror;
    auto* r = static_cast<DistFormRecord*>(memAllocZero(ctx, sizeof(DistFormRecord)));
    if (!r) return E_VMerror;
    r->hasCounters = s->autoRotatePages != 0 || (existing && existing->hasCounters);
    if (desc) {
        r->id = desc->id;
        std::memcpy(r->matrix, desc->matrix, sizeof r->matrix);
        std::memcpy(r->bbox, desc->bbox, sizeof r->bbox);
    } else {
        gsMatrixIdentity(r->matrix);
    }
    if (existing) {
        r->copy = 1;
        r->number = existing->number;
        r->object = existing->object;
        r->name = existing->name;
        std::memcpy(r->counters, existing->counters, sizeof r->counters);
        r->softMaskId = existing->softMaskId;
        r->luminosity = existing->luminosity;
        r->appearance = existing->appearance;
        r->objId = existing->objId;
        r->objGen = existing->objGen;
        // Each record releases its own values in freeRecord, so a copy must add references to
        // those it shares with the original.
        for (int k = 0; k < 2; ++k) {
            const VmValue v = k ? existing->tr : existing->bc;
            if (v && vmIsHeap(v)) objAddRef(v);
            (k ? r->tr : r->bc) = v;
        }
        if (existing->group && vmIsHeap(existing->group)) objAddRef(existing->group);
        r->group = existing->group;
    } else {
        r->number = store->counter++;
    }
    if (desc) {
        // The descriptor is held as long as the record, because the interpreter's form cache is
        // told to forget it when the record goes.
        objAddRef(vmVal(desc));
        r->descriptor = desc;
    }
    // Every record is listed, so that the end of the job finds the hooks of copies too.
    r->next = store->list;
    store->list = r;
    // Copies stay out of the buckets, which keeps findRecord returning the original. Identifier 0
    // is left out too and is found through the list.
    if (!existing && r->id != 0) {
        const uint32_t b = bucketOf(r->id);
        r->hashNext = store->buckets[b];
        store->buckets[b] = r;
    }
    *out = r;
    return 0;
}

}  // namespace

int distIsLayerNode(const DeviceNode* node) {
    // The Type 3 capture layer takes fills through its own procedure, paths like every distiller layer.
    return node && node->desc && (node->desc->fill == distFill || node->desc->setPath == distSetPath) &&
           node->priv != nullptr;
}

// Starts the content of a form. For an original it also names the stream object and fills its
// dictionary. For a copy the stream takes the painting until distFinishFormContent deletes it.
int distMakeFormRecord(VmContext* ctx, DistContent* c, FormRecord* desc, DistFormRecord* existing) {
    DistState* s = c->job;
    DistFormRecord* r = nullptr;
    if (int e = newRecord(ctx, c, desc, existing, &r)) return e;
    c->formRecord = r;
    // A snapshot of the job's running counts, which distFinishFormContent turns into a difference.
    // Counts of 5 here and 9 at the end leave 4 for the form, and distPlaceForm adds those 4 at a
    // use.
    if (r->hasCounters) std::memcpy(r->counters, s->pages.textDirections, sizeof r->counters);
    // The content goes to a stream of its own: the form's, or one thrown away for a copy. An
    // appearance form painted for an update replaces the stream of its number.
    int32_t keptNumber = 0, keptGeneration = 0;
    const bool keeps = !existing && desc && keepsStreamNumber(ctx, s, desc->dict, &keptNumber, &keptGeneration);
    const uint32_t flags = s->jobFlags;
    // The numbering flag is off while the stream object is made, because a form that keeps its
    // number is given it just below.
    if (keeps) s->jobFlags &= ~DIST_JOB_SDK_NUMBERING;
    const int begun = distBeginContent(ctx, c, 0);
    // Restores this one bit and no other, so that changes distBeginContent made to the remaining
    // job flags survive. It runs before the error test and so holds for a failure too.
    s->jobFlags = (s->jobFlags & ~DIST_JOB_SDK_NUMBERING) | (flags & DIST_JOB_SDK_NUMBERING);
    if (begun) return begun;
    if (!existing) {
        DistObject* o = c->stream;
        r->object = o;
        if (keeps && o) {
            o->number = keptNumber;
            o->generation = keptGeneration;
            // Comes after the kept number and generation are set, so that the SDK registers the
            // object under those.
            if (s->sdk && s->sdk->registerObject) s->sdk->registerObject(ctx, s, o);
        }
        char text[24];
        std::snprintf(text, sizeof text, "Fm%d", r->number);
        r->name = nameFromCString(ctx, text);
        if (vmIsCode(r->name)) return int(r->name);
        if (!o->name)
            if (int e = distRegisterObjectName(ctx, s, o, 0, r->name)) return e;
        VmDict* d = distObjectDict(ctx, o, 12);
        if (!d) return E_VMerror;
        int e = dictPutSysName(ctx, d, SN_Name, r->name);
        if (!e) e = dictPutSysName(ctx, d, SN_FormType, vmInt(1));
        if (!e) e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_XObject));
        if (!e) e = dictPutSysName(ctx, d, SN_Subtype, nameSystem(ctx, SN_Form));
        // A picture's box comes with its mark's pairs.
        if (!e && desc) e = putReals(ctx, d, SN_BBox, r->bbox, 4);
        if (!e && desc) e = putReals(ctx, d, SN_Matrix, r->matrix, 6);
        if (!e && desc) e = formKeys(ctx, c, r, d, desc->dict);
        if (e) {
            // A form refused at its beginning leaves nothing in the document.
            if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
            c->file = 0;
            c->stream = nullptr;
            r->object = nullptr;
            distDeleteObject(ctx, s, o);
            return e;
        }
    }
    // The content starts from a state the reader does not know.
    takeMatrices(ctx, c);
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->fontInForce = c->renderModeInForce = -1;
    return 0;
}

// Opens a layer for one form. It finds the nearest distiller layer in the chain, makes a content
// whose parent is that layer's, and puts the usage scanner on the chain so that it ends up below
// this node.
int distFormOpen(VmContext* ctx, DeviceNode* node) {
    // priv stays null until the end, so a failed open leaves a node that distFormControl treats as
    // a plain relay.
    node->priv = nullptr;
    GsState* gs = gsCurrent(ctx);
    // The node is not in the chain yet: its head is what lies below.
    DistContent* parent = nullptr;
    for (DeviceNode* n = gs ? gs->chain : nullptr; n && !parent; n = n->next)
        if (distIsLayerNode(n)) parent = contentOf(n);
    // A form layer cannot stand alone, as the job and the parent content come from a distiller
    // layer below it.
    if (!parent) return E_undefined;
    DistContent* c = distNewContent(ctx, parent->job, parent, DIST_NEWCONTENT_UNKNOWN);
    if (!c) return E_VMerror;
    c->writtenCap = c->writtenJoin = c->writtenDash = -1;
    c->writtenFlatness = c->writtenMiterLimit = c->writtenLineWidth = kDistUnset;
    c->paintMode = 3;
    c->layerNode = node;
    c->passThrough = parent->passThrough;
    // Nothing written yet in this content: the first colours are written.
    for (int k : {DIST_COLOUR_FILL, DIST_COLOUR_STROKE}) {
        distClearColourValues(ctx, &c->colours[k]);
        distInitColour(&c->colours[k]);
    }
    takeMatrices(ctx, c);
    int e = distPushGState(ctx, c, 1);
    if (!e) e = devPush(ctx, &distFormScannerDescriptor());
    if (e) {
        distFreeContent(ctx, c);
        return e;
    }
    // Set last, once the content is complete. From here distIsLayerNode accepts the node, and
    // distEndForm has to free the content.
    node->priv = c;
    return 0;
}

// Adds the form to the content's XObject resources and notes its use once by number. Painting a
// form three times leaves one resource name and one use entry.
int distPutFormResource(VmContext* ctx, DistContent* c, const DistFormRecord* r) {
    if (!r->object) return E_undefined;
    if (!c->resources[DIST_RES_XOBJECT])
        if (int e = distResetResources(ctx, c)) return e;
    const VmValue ref = distObjectRefName(ctx, c->job, r->object);
    if (vmIsCode(ref)) return int(ref);
    if (int e = dictPut(ctx, c->resources[DIST_RES_XOBJECT], r->name, ref)) return e;
    if (distFormUseOf(c, r->number)) return 0;
    if (c->formUseCount == c->formUseCapacity) {
        // At most one entry a form of the document, which the form counter bounds.
        const int32_t grown = c->formUseCapacity ? c->formUseCapacity * 2 : 8;
        // Capacity grows 8, 16, 32 and so on. The first test catches a doubling that does not
        // increase, the second bounds the allocation.
        if (grown <= c->formUseCapacity || grown > (1 << 24)) return E_limitcheck;
        auto* uses = static_cast<DistFormUse*>(memAllocZero(ctx, sizeof(DistFormUse) * size_t(grown)));
        if (!uses) return E_VMerror;
        if (c->formUseCount) std::memcpy(uses, c->formUses, sizeof(DistFormUse) * size_t(c->formUseCount));
        // The old array is freed after the copy, so a pointer obtained from distFormUseOf must not
        // be kept across a call that may add a use.
        memFree(ctx, c->formUses);
        c->formUses = uses;
        c->formUseCapacity = grown;
    }
    c->formUses[c->formUseCount++] = DistFormUse{r->number, 0};
    return 0;
}

// Returns null for a null content or a form not used there. The pointer is valid until the use
// array grows.
DistFormUse* distFormUseOf(DistContent* c, int32_t number) {
    for (int32_t i = 0; c && i < c->formUseCount; ++i)
        if (c->formUses[i].number == number) return &c->formUses[i];
    return nullptr;
}

// Copies share their original's object and number, so it does not matter which record of the list
// matches first. The search then climbs from the content and marks the nearest one that uses the
// form, returning false if none does.
bool distMarkSoftMaskForm(DistContent* c, const DistObject* group) {
    const DistState* s = c->job;
    if (!group || !s || !s->forms) return false;
    const DistFormRecord* form = nullptr;
    for (const DistFormRecord* r = s->forms->list; r && !form; r = r->next)
        if (r->object == group) form = r;
    if (!form) return false;
    // Inside a picture the way up leads through pictureParent. Otherwise it follows the ordinary
    // parent.
    for (DistContent* k = c; k; k = k->pictureParent ? k->pictureParent : k->parent)
        if (DistFormUse* use = distFormUseOf(k, form->number)) {
            use->softMask = 1;
            return true;
        }
    return false;
}

// The content is finished and freed even if closing the levels failed, and the first error is the
// one reported. Clearing priv makes a second call, from control or close, return 0.
int distEndForm(VmContext* ctx, DeviceNode* node) {
    if (!contentOf(node)) return 0;
    int e = distEndAllLevels(ctx, node);
    const int f = distFinishFormContent(ctx, contentOf(node), node);
    node->priv = nullptr;
    return e ? e : f;
}

// Gives left, right, bottom, top, an order that differs from a BBox. False means that the extent
// is unknown, as with no clip or an empty one, and distPlaceForm then does not cull.
bool distClipDeviceBounds(VmContext* ctx, PathObj* clip, float* bounds) {
    if (!clip) return false;
    if (clip->count > 0) {
        // A path's bounds are computed when wanted, so the stored numbers may be used just after
        // this test.
        if (!(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
        std::memcpy(bounds, clip->bounds, 4 * sizeof(float));
        return true;
    }
    if (clip->shape && clip->shape->bandCount > 0) {
        bounds[0] = float(clip->shape->xmin);
        bounds[1] = float(clip->shape->xmax);
        bounds[2] = float(clip->shape->ymin);
        bounds[3] = float(clip->shape->ymax);
        return true;
    }
    return false;
}

// Ends a form's content: pending output and open marks first, then graphics states, then resources
// and the object. The content is freed at the end on success and on failure, and the caller must
// drop its pointer.
int distFinishFormContent(VmContext* ctx, DistContent* c, DeviceNode* node) {
    DistState* s = c->job;
    DistFormRecord* r = c->formRecord;
    int e = 0;
    if (c->stream) {
        // Each step may still write to the stream, so they run before the data file is released.
        // An error skips the rest of them but not the clean-up below.
        e = distFlushPictureUse(ctx, c);
        if (!e) e = distCloseMarkedContent(ctx, c, node);
        if (!e) e = distSyncContent(ctx, c, node, 1);
        if (!e && c->stack) e = distEndContentGStates(ctx, c);
    }
    DistObject* o = c->stream;
    c->stream = nullptr;
    if (o && r && !r->copy) {
        if (!e && (s->switches & (DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES))) e = distWriteContentString(ctx, c, "\n");
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        VmDict* d = e ? nullptr : distObjectDict(ctx, o, 12);
        if (!e && !d) e = E_VMerror;
        if (!e) e = distPutResources(ctx, c, d);
        if (!e) e = distWriteObject(ctx, c, o);
        if (e) {
            // An unfinished form leaves nothing in the document.
            if (r->object == o) r->object = nullptr;
            distDeleteObject(ctx, s, o);
        }
        if (r->hasCounters)
            for (int k = 0; k < 4; ++k) r->counters[k] = s->pages.textDirections[k] - r->counters[k];
        if (r->usedTransparency) s->pages.transparency = 1;
    } else if (o) {
        // Painted again under a known identifier: the content is thrown away with its spill file.
        if (c->file && !vmIsCode(c->file)) objRelease(ctx, c->file);
        c->file = 0;
        distDeleteObject(ctx, s, o);
    }
    distFreeLevelContent(ctx, c);
    return e;
}

// Pending path and shape references are given back and cleared before the content itself goes.
void distFreeLevelContent(VmContext* ctx, DistContent* c) {
    distFreeImageRecord(ctx, c);
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
    distFreeContent(ctx, c);
}

int distFormClose(VmContext* ctx, DeviceNode* node) { return distEndForm(ctx, node); }

// Handles the start of a form, the handing over of its display list and a query for the current
// record. Other codes go to the ordinary distiller layer, and a node without content passes
// everything on.
int distFormControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DistContent* c = contentOf(node);
    if (!c) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 0x10001: {
        if (!block || size != sizeof(FormRecord*)) return E_typecheck;
        FormRecord* desc = *static_cast<FormRecord**>(block);
        if (!desc || desc->h.type != VT_FORM) return E_typecheck;
        DistFormStore* store = storeOf(ctx, c->job);
        if (!store) return E_VMerror;
        // A layer takes one form in its life. A second start on the same content is E_limitcheck.
        if (c->formRecord) return E_limitcheck;
        // A known identifier means that the form is being painted again, so the new record becomes
        // a copy of the old one. Identifier 0 is looked up in the same way.
        DistFormRecord* known = findRecord(store, desc->id);
        if (int e = distMakeFormRecord(ctx, c, desc, known)) return e;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10002: {
        if (!block || size != sizeof(DlList*)) return E_typecheck;
        DistFormRecord* r = c->formRecord;
        // The devices below answer first, because the scanner puts the list into the block.
        // VM_NOTHANDLED is no error here, but another nonzero result ends the call before the list
        // is read.
        const int res = devForwardControl(ctx, code, block, size, node->next);
        if (res && res != VM_NOTHANDLED) return res;
        DlList* l = *static_cast<DlList**>(block);
        if (!l || !r || l->h.type != VT_DLIST) return res;
        // A list that already carries a hook is left alone. Hooking it twice would save our own
        // procedures as its former ones, and replay would then call itself.
        if (hookOf(l)) return res;
        auto* h = static_cast<DistFormHook*>(memAllocZero(ctx, sizeof(DistFormHook)));
        if (!h) return E_VMerror;
        // A record has one hook. If it was tied to an earlier list, that list gets its own
        // procedures back first.
        if (r->hook) detachHook(ctx, r->hook);
        h->form = r;
        h->list = l;
        // Both of the list's procedures are saved before they are replaced. Replay and freeing
        // call them, and detachHook puts them back.
        h->callback = l->formRecord.callback;
        h->freeContents = l->freeContents;
        l->formRecord.callback = distFormReplayHook;
        l->freeContents = distFormFreeHook;
        l->formRecord.gsHash = uint64_t(uintptr_t(h));
        r->hook = h;
        return res;
    }
    case 0x20017:
        if (!block || size != sizeof(DistFormRecord*)) return E_typecheck;
        *static_cast<DistFormRecord**>(block) = c->formRecord;
        // The block is filled, but the answer is still VM_NOTHANDLED, so a caller reads the record
        // from the block and not from the result.
        return VM_NOTHANDLED;
    default:
        return kDistLayer.control(ctx, code, block, size, node);
    }
}

DistFormRecord* distListedForm(DistState* state, const void* id) {
    // The identifier comes from outside the job: it is compared, never followed, until found.
    DistFormStore* store = state ? state->forms : nullptr;
    if (!store || !id) return nullptr;
    for (DistFormRecord* r = store->list; r; r = r->next)
        if (r == id) return r;
    return nullptr;
}

namespace {

// A form that paints a soft mask's form under the placement t (form space to the content's base):
// its box the form's box under the form's matrix, its Group the form's.
int softMaskPlacementForm(VmContext* ctx, DistContent* c, const DistFormRecord* r, const float* t, DistObject** out) {
    DistState* s = c->job;
    const float* b = r->bbox;
    const float xs[4] = {b[0], b[2], b[2], b[0]}, ys[4] = {b[1], b[1], b[3], b[3]};
    float box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    // The four corners are transformed because a turned box has its extremes at other corners.
    // Under 0 1 -1 0 0 0 the box 0 0 10 20 becomes -20 0 0 10.
    for (int k = 0; k < 4; ++k) {
        float x = 0, y = 0;
        gsMatrixTransform(r->matrix, xs[k], ys[k], &x, &y);
        box[0] = std::fmin(box[0], x);
        box[1] = std::fmin(box[1], y);
        box[2] = std::fmax(box[2], x);
        box[3] = std::fmax(box[3], y);
    }
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    int e = distNewStreamObject(ctx, s, &o, 8, &d, &data);
    char line[48];
    const int n = std::snprintf(line, sizeof line, "/Fm%d Do\n", r->number);
    if (!e && (n < 0 || size_t(n) >= sizeof line)) e = E_limitcheck;
    if (!e) e = fileWriteBytes(ctx, data, reinterpret_cast<const uint8_t*>(line), n);
    if (!e) e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_XObject));
    if (!e) e = dictPutSysName(ctx, d, SN_Subtype, nameSystem(ctx, SN_Form));
    if (!e) e = dictPutSysName(ctx, d, SN_FormType, vmInt(1));
    if (!e) e = putReals(ctx, d, SN_BBox, box, 4);
    if (!e) e = putReals(ctx, d, SN_Matrix, t, 6);
    if (!e && r->group) {
        // The placement form shares the group dictionary with the mask's form. The added reference
        // goes to the new dictionary, or back if the put fails.
        objAddRef(r->group);
        e = dictPutSysName(ctx, d, SN_Group, r->group);
        if (e) objRelease(ctx, r->group);
    }
    VmDict* resources = nullptr;
    VmDict* xobjects = nullptr;
    if (!e) {
        resources = vmNewDict(ctx, 1, 0);
        xobjects = vmNewDict(ctx, 1, 0);
        if (!resources || !xobjects) e = E_VMerror;
    }
    if (!e) {
        const VmValue ref = distObjectRefName(ctx, s, r->object);
        e = vmIsCode(ref) ? int(ref) : dictPut(ctx, xobjects, r->name, ref);
    }
    if (!e) {
        e = dictPut(ctx, resources, nameFromCString(ctx, "XObject"), vmVal(xobjects));
        // Null marks a dictionary whose reference has been passed on. The releases below then free
        // just what is still held here, whichever step failed.
        if (!e) xobjects = nullptr;
    }
    if (!e) {
        e = dictPutSysName(ctx, d, SN_Resources, vmVal(resources));
        if (!e) resources = nullptr;
    }
    if (xobjects) objRelease(ctx, vmVal(xobjects));
    if (resources) objRelease(ctx, vmVal(resources));
    if (!e) e = distWriteObject(ctx, c, o);
    if (e) {
        // A failed form is deleted unless it has already been written. The output pointer is set
        // on success alone, so the caller's value stays as it was.
        if (o && !(o->flags & DIST_OBJ_WRITTEN)) distDeleteObject(ctx, s, o);
        return e;
    }
    *out = o;
    return 0;
}

}  // namespace

// Paints a form at a new place, or defines a soft mask if the record has a positive mask
// identifier. VM_NOTHANDLED is the ordinary result, also when nothing was written, and lets the
// replay go on to the devices below.
int distPlaceForm(VmContext* ctx, DeviceNode* node, DistFormRecord* r, const float* use) {
    GsState* gs = gsCurrent(ctx);
    if (gs && (gs->devFlags & DEV_NULL)) return VM_NOTHANDLED;
    DistContent* c = contentOf(node);
    if (!c || !r) return E_VMerror;
    // Appearance forms are not painted into the content. Their object is found by number through
    // distFindAppearanceForm.
    if (r->appearance) return VM_NOTHANDLED;
    DistState* s = c->job;
    float inverse[6], step[6], t[6];
    if (gsMatrixInvert(inverse, r->matrix) != 1) return VM_NOTHANDLED;
    // Do applies the form's own Matrix, so it is divided out of the use matrix here, and the
    // content's matrix then leads from device space to the content's base. With Matrix 2 0 0 2 0
    // 0, a use of 2 0 0 2 100 50 and an identity base, t is 1 0 0 1 100 50.
    gsMatrixMultiply(step, inverse, use);
    gsMatrixMultiply(t, step, c->matrix);
    for (float v : t)
        if (!std::isfinite(v)) return E_undefinedresult;
    if (r->softMaskId < 1) {
        if (!(s->jobFlags & DIST_JOB_NO_CULLING) && gs && gs->clip) {
            // The box in device space against the clip's extent.
            const float* b = r->bbox;
            const float xs[4] = {b[0], b[2], b[2], b[0]}, ys[4] = {b[1], b[1], b[3], b[3]};
            // Kept as left, right, bottom, top to match distClipDeviceBounds. The use matrix alone
            // takes the box to device space, since it already contains the form's Matrix.
            float box[4] = {INFINITY, -INFINITY, INFINITY, -INFINITY};
            for (int k = 0; k < 4; ++k) {
                float x = 0, y = 0;
                gsMatrixTransform(use, xs[k], ys[k], &x, &y);
                box[0] = std::fmin(box[0], x);
                box[1] = std::fmax(box[1], x);
                box[2] = std::fmin(box[2], y);
                box[3] = std::fmax(box[3], y);
            }
            float cb[4];
            const bool known = distClipDeviceBounds(ctx, gs->clip, cb);
            // The comparisons are strict, so a box that just touches the clip's edge is still
            // written. An unknown extent culls nothing.
            if (known && (box[1] < cb[0] || box[0] > cb[1] || box[3] < cb[2] || box[2] > cb[3])) return VM_NOTHANDLED;
        }
        if (int e = distBeginContentMarked(ctx, c)) return e;
        if (!c->resources[DIST_RES_XOBJECT])
            if (int e = distResetResources(ctx, c)) return e;
        if (int e = distPutFormResource(ctx, c, r)) return e;
        // Pending state and saves must reach the stream before the operators below. Otherwise the
        // form would be painted under settings the content has not yet written.
        if (int e = distSyncContent(ctx, c, node, 0)) return e;
        if (int e = distWritePendingSave(ctx, c)) return e;
        if (int e = distEmitGStateNow(ctx, c, nullptr, 0)) return e;
        // The q and Q pair keeps the added matrix from reaching later content. When the form
        // already lies in place, the Do stands alone.
        const bool moved = !isIdentity(t);
        if (moved) {
            if (int e = distWriteContentString(ctx, c, "q\n")) return e;
            if (int e = distWriteConcat(ctx, c, t)) return e;
        }
        char line[48];
        std::snprintf(line, sizeof line, "/Fm%d Do\n", r->number);
        if (int e = distWriteContentString(ctx, c, line)) return e;
        if (moved)
            if (int e = distWriteContentString(ctx, c, "Q\n")) return e;
        if (r->hasCounters)
            for (int k = 0; k < 4; ++k) s->pages.textDirections[k] += r->counters[k];
        return VM_NOTHANDLED;
    }
    // A soft mask: its dictionary, kept by identifier for the transparency settings.
    if (r->object) {
        DistFormStore* store = storeOf(ctx, s);
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        int e = store ? distNewObjectWithDict(ctx, s, &o, 6, &d) : E_VMerror;
        if (!e) e = dictPutSysName(ctx, d, SN_Type, nameFromCString(ctx, "Mask"));
        if (!e) e = dictPutSysName(ctx, d, SN_S, nameFromCString(ctx, r->luminosity ? "Luminosity" : "Alpha"));
        if (!e && r->bc) {
            // The record keeps its own BC for further uses, so the dictionary gets an added
            // reference, taken back if the put fails.
            if (vmIsHeap(r->bc)) objAddRef(r->bc);
            e = dictPut(ctx, d, nameFromCString(ctx, "BC"), r->bc);
            if (e && vmIsHeap(r->bc)) objRelease(ctx, r->bc);
        }
        if (!e && r->tr) {
            const VmValue fn = distFindFunction(ctx, s, r->tr);
            // VM_NULL means that no function was found for the transfer, and the mask is then
            // written without TR.
            if (fn != VM_NULL) e = dictPut(ctx, d, nameFromCString(ctx, "TR"), fn);
        }
        // The mask's form is painted under the matrix in force where the mask is set (the content's
        // base, as the content is written), which differs from the use's: a form of its own carries the
        // placement, since a cm here would be taken back by the content's next Q.
        DistObject* g = r->object;
        // With an identity placement the form serves as G directly. Otherwise a new form carries t
        // as its Matrix and paints the mask's form inside.
        if (!e && !isIdentity(t)) e = softMaskPlacementForm(ctx, c, r, t, &g);
        if (!e) {
            const VmValue ref = distObjectRefName(ctx, s, g);
            e = vmIsCode(ref) ? int(ref) : dictPut(ctx, d, nameFromCString(ctx, "G"), ref);
        }
        if (!e) e = distWriteObject(ctx, c, o);
        if (!e) {
            const VmValue ref = distObjectRefName(ctx, s, o);
            auto* m = vmIsCode(ref) ? nullptr : static_cast<DistSoftMask*>(memAllocZero(ctx, sizeof(DistSoftMask)));
            if (m) {
                m->id = r->softMaskId;
                m->ref = ref;
                // New entries go to the front, so distFindSoftMask returns the latest dictionary
                // when one identifier has been placed several times.
                m->next = store->softMasks;
                store->softMasks = m;
            }
        } else if (o && !(o->flags & DIST_OBJ_WRITTEN)) {
            distDeleteObject(ctx, s, o);
        }
    }
    if (int e = distBeginContentMarked(ctx, c)) return e;
    return VM_NOTHANDLED;
}

// Runs when a hooked display list is painted. It finds the distiller layer, lets distPlaceForm
// write the use there, and then calls the list's former procedure for the devices below that
// layer.
int distFormReplayHook(VmContext* ctx, void* record, void* base, void* placement, void* formProc, DeviceNode* node) {
    auto* l = static_cast<DlList*>(record);
    DistFormHook* h = hookOf(l);
    if (!h || !h->form || !placement) return E_undefined;
    // Two searches: first downward from the given node, then, if that finds no layer, from the
    // head of the chain.
    DeviceNode* layer = node;
    while (layer && !distIsLayerNode(layer)) layer = layer->next;
    // The chain's form call starts at the device that takes forms, which may lie below the layers.
    for (layer = layer ? layer : devHead(ctx); layer && !distIsLayerNode(layer);) layer = layer->next;
    if (!layer) return E_undefined;
    const int r = distPlaceForm(ctx, layer, h->form, static_cast<GsStrokeParams*>(placement)->dm);
    if (r != VM_NOTHANDLED) return r;
    // What the list recorded below the layer (nothing, for the scanner's lists).
    if (h->callback) {
        // The call starts at the device after the layer, so the layer does not receive the form's
        // contents a second time.
        const int k = h->callback(ctx, record, base, placement, formProc, layer->next);
        if (k && k != VM_NOTHANDLED) return k;
    }
    return VM_NOTHANDLED;
}

// Called when a hooked list is freed. The former procedure is copied out before the hook's memory
// goes, the list is restored, and the record forgets the hook, so no pointer to it remains when
// the former procedure runs.
uint64_t distFormFreeHook(VmContext* ctx, DlList* l) {
    auto* h = reinterpret_cast<DistFormHook*>(uintptr_t(l->formRecord.gsHash));
    uint64_t freed = 0;
    if (!h) return freed;
    auto* free = h->freeContents;
    DistFormRecord* form = h->form;
    l->formRecord.callback = h->callback;
    l->freeContents = free;
    l->formRecord.gsHash = 0;
    if (form && form->hook == h) form->hook = nullptr;
    memFree(ctx, h);
    if (free) freed = free(ctx, l);
    return freed;
}

// Both hooks stay null until an SDK layer sets them. Until then a descriptor that asks for either
// gives E_undefined.
int (*distSdkFormObjectHook)(VmContext* ctx, DistState* state, uint64_t documentId, uint64_t allocatorId,
                             int32_t number, int32_t generation, DistObject* form) = nullptr;
int (*distSdkFormPropertiesHook)(VmContext* ctx, DistContent* content, VmValue host, VmDict** out) = nullptr;

// Copies are passed over, since the original alone stands for the appearance stream. The result is
// also null for a form whose object was refused or deleted.
DistObject* distFindAppearanceForm(DistState* s, int32_t number, int32_t generation) {
    if (!s || !s->forms) return nullptr;
    for (DistFormRecord* r = s->forms->list; r; r = r->next)
        if (!r->copy && r->appearance && r->objId == number && r->objGen == generation) return r->object;
    return nullptr;
}

// Returns 0 for an unknown identifier. Otherwise it is the reference stored by distPlaceForm,
// which the list still owns.
VmValue distFindSoftMask(DistState* s, int32_t id) {
    if (!s || !s->forms) return 0;
    for (DistSoftMask* m = s->forms->softMasks; m; m = m->next)
        if (m->id == id) return m->ref;
    return 0;
}

// Takes one record out of the job. It leaves the list and its bucket first, then loses its hook,
// then its entry in the interpreter's cache, and last its memory.
void distForgetFormRecord(VmContext* ctx, DistState* s, DistFormRecord* r) {
    DistFormStore* store = s->forms;
    if (!store || !r) return;
    for (DistFormRecord** at = &store->list; *at; at = &(*at)->next)
        if (*at == r) {
            *at = r->next;
            break;
        }
    if (!r->copy && r->id != 0)
        for (DistFormRecord** at = &store->buckets[bucketOf(r->id)]; *at; at = &(*at)->hashNext)
            if (*at == r) {
                *at = r->hashNext;
                break;
            }
    // Detached before the cache is told, so that a list freed by the cache runs its own procedure
    // and does not come back to this record.
    detachHook(ctx, r->hook);
    if (r->descriptor) formCacheForget(ctx, r->descriptor);
    freeRecord(ctx, r);
}

// Removes records and masks that hold something a restore is about to take away. One such value is
// enough: the object, the descriptor, the name, BC, TR or the group.
void distDropFormRecordsTaken(VmContext* ctx, DistState* s) {
    DistFormStore* store = s->forms;
    if (!store) return;
    for (DistFormRecord* r = store->list; r;) {
        // The next record is read first, because distForgetFormRecord may free the current one.
        DistFormRecord* next = r->next;
        bool taken = r->object && distObjectTakenByRestore(ctx, s, r->object);
        for (VmValue v : {r->descriptor ? vmVal(r->descriptor) : VmValue(0), r->name, r->bc, r->tr, r->group})
            taken = taken || distTakenByRestore(ctx, v);
        if (taken) distForgetFormRecord(ctx, s, r);
        r = next;
    }
    for (DistSoftMask** at = &store->softMasks; *at;) {
        DistSoftMask* m = *at;
        // The pointer to the link moves on just when the entry stays. After a removal it already
        // points at the following one.
        if (!distTakenByRestore(ctx, m->ref)) {
            at = &m->next;
            continue;
        }
        *at = m->next;
        memFree(ctx, m);
    }
}

void distFreeFormRecords(VmContext* ctx, DistState* s) {
    DistFormStore* store = s->forms;
    if (!store) return;
    // Hooks are detached in a pass of their own. Forgetting a descriptor below may free display
    // lists, and a hook still in place would then write to a record that might already be gone.
    for (DistFormRecord* r = store->list; r; r = r->next) detachHook(ctx, r->hook);
    for (DistFormRecord* r = store->list; r;) {
        DistFormRecord* next = r->next;
        // The interpreter's cache holds lists that only this job can paint.
        if (r->descriptor) formCacheForget(ctx, r->descriptor);
        freeRecord(ctx, r);
        r = next;
    }
    for (DistSoftMask* m = store->softMasks; m;) {
        DistSoftMask* next = m->next;
        memFree(ctx, m);
        m = next;
    }
    memFree(ctx, store);
    // The null pointer makes a second call harmless and lets storeOf start a new store.
    s->forms = nullptr;
}

// --- The usage scanner ---------------------------------------------------------------------

namespace {

DlList* scanList(DeviceNode* n) { return static_cast<DlList*>(n->priv); }
// Does nothing once the list has been handed over, since scanControl then leaves priv null.
void use(DeviceNode* n, uint32_t bit) {
    if (DlList* l = scanList(n)) l->content |= bit;
}
// With this bit set, the scanner answers halftone and transfer calls, and images that paint, with
// E_undefined.
bool refusesState(const DeviceNode* n) { return (n->flags & 0x40u) != 0; }

// Makes an empty display list that serves as a set of usage bits. It holds the clip in force at
// the start, retained for as long as the list needs it.
int scanOpen(VmContext* ctx, DeviceNode* n) {
    DlList* l = dlRecNewObject(ctx);
    if (!l) return E_VMerror;
    l->freeContents = dlRecFreeContents;
    GsState* gs = gsCurrent(ctx);
    l->recClip = gs ? gs->clip : nullptr;
    pathRetain(l->recClip);
    n->priv = l;
    return 0;
}

int scanClose(VmContext* ctx, DeviceNode* n) {
    // Releases the list if it was not collected. After control code 0x10002 the pointer is null
    // and the reference belongs to the caller.
    if (DlList* l = scanList(n)) objRelease(ctx, vmVal(l));
    n->priv = nullptr;
    return 0;
}

int scanNothing(VmContext*, DeviceNode*) { return 0; }

int scanControl(VmContext*, int code, void* block, size_t size, DeviceNode* n) {
    use(n, DLC_CONTROL);
    if (code == 0x10002) {
        if (!block || size != sizeof(DlList*)) return E_typecheck;
        *static_cast<DlList**>(block) = scanList(n);
        n->priv = nullptr;  // the caller takes the reference
        return 0;
    }
    // The size test comes before the third byte is read. The usage bit is set if one of that
    // byte's two lowest bits is set.
    if (code == 0x14001 && block && size >= 3 && (static_cast<const uint8_t*>(block)[2] & 3)) use(n, DLC_CONTROL9);
    if (code == 0x14006) use(n, DLC_CONTROL9);
    if (code == 0x14007) use(n, DLC_CONTROL11);
    return 0;
}

// Answers device calls without passing them on, so nothing below the scanner sees the form's
// painting. What remains is the set of usage bits in the list and, through distFormControl, the
// hook on it.
DeviceDescriptor makeScanner() {
    DeviceDescriptor d{};
    d.name = "@distformdisplaylist";
    d.flags = 0;
    d.setColour = [](VmContext*, int, DeviceNode*) { return 0; };
    d.setOverprint = [](VmContext*, int, DeviceNode* n) {
        use(n, DLC_OVERPRINT);
        return 0;
    };
    d.setHalftone = [](VmContext*, int, DeviceNode* n) {
        if (refusesState(n)) return int(E_undefined);
        use(n, DLC_HALFTONE);
        return 0;
    };
    d.setTransfer = [](VmContext*, int, DeviceNode* n) {
        if (refusesState(n)) return int(E_undefined);
        use(n, DLC_TRANSFER);
        return 0;
    };
    d.setPath = [](VmContext* ctx, PathObj* path, int, DeviceNode* n) {
        // Text can arrive as a path made of glyph outlines. Such a path counts as glyph use, as a
        // call with glyph masks does.
        if (path && distGlyphOutlineCount(ctx, path)) use(n, DLC_GLYPHS);
        return 0;
    };
    d.setShape = [](VmContext*, ShapeObj*, DeviceNode*) { return 0; };
    d.fill = scanNothing;
    d.stroke = [](VmContext*, DeviceNode* n) {
        use(n, DLC_STROKE);
        return 0;
    };
    d.clip = [](VmContext*, int, DeviceNode* n) {
        use(n, DLC_CLIP);
        return 0;
    };
    d.glyphMasks = [](VmContext*, const void*, int, DeviceNode* n) {
        use(n, DLC_GLYPHS);
        return 0;
    };
    d.imageBegin = [](VmContext*, ImageRecord* image, DeviceNode* n) {
        // An image that paints nothing is let through even where the bit refuses state, and it is
        // still noted as image use.
        if (refusesState(n) && image && !image->paintsNothing) return int(E_undefined);
        use(n, DLC_IMAGE);
        return 0;
    };
    d.imageEnd = scanNothing;
    d.imageData = [](VmContext*, ImageRecord*, DeviceNode*) { return 0; };
    d.open = scanOpen;
    d.close = scanClose;
    d.setFont = [](VmContext*, int, DeviceNode* n) {
        use(n, DLC_FONT);
        return 0;
    };
    d.setColourSpace = [](VmContext*, int, VmValue, DeviceNode*) { return 0; };
    d.linearBlend = [](VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, DeviceNode*) { return 0; };
    d.radialBlend = [](VmContext*, const void*, int, int, ColourRecord*, int, const void*, int, int, int64_t,
                       DeviceNode*) { return 0; };
    d.control = scanControl;
    d.saveRestore = [](VmContext*, int, DeviceNode*) { return 0; };
    return d;
}

DeviceDescriptor makeFormLayer() {
    // Begins as a copy of the distiller layer, so painting calls run the same procedures as on a
    // page. Opening, closing and control are the form's own, and there is no page to begin.
    DeviceDescriptor d = kDistLayer;
    d.name = "@formdisplaylist";
    // Forms used inside a form are painted into it.
    d.flags = kDistLayer.flags | DEV_DISPLAY_LIST;
    d.open = distFormOpen;
    d.close = distFormClose;
    d.control = distFormControl;
    d.beginPage = nullptr;
    return d;
}

}  // namespace

const DeviceDescriptor& distFormLayerDescriptor() {
    // Made at the first call and kept for the rest of the program, so the pointer given to the
    // device registry stays valid.
    static const DeviceDescriptor d = makeFormLayer();
    return d;
}

const DeviceDescriptor& distFormScannerDescriptor() {
    static const DeviceDescriptor d = makeScanner();
    return d;
}

int distRegisterFormLayers(VmContext* ctx) {
    const DeviceDescriptor* known = devFindDescriptor(ctx, "@formdisplaylist");
    // The open procedure tells our layer from another device registered under the same name. If
    // ours is already there, a further call does nothing.
    if (known && known->open == distFormOpen) return 0;
    // The scanner goes in first, so a failure here leaves the form layer unregistered as well.
    if (int e = devRegisterDescriptor(ctx, "@distformdisplaylist", &distFormScannerDescriptor())) return e;
    return devRegisterDescriptor(ctx, "@formdisplaylist", &distFormLayerDescriptor());
}

void distUnregisterFormLayers(VmContext* ctx) {
    const DeviceDescriptor* known = devFindDescriptor(ctx, "@formdisplaylist");
    // A device of the same name that is not ours is left in place, and the scanner then stays
    // registered too.
    if (!known || known->open != distFormOpen) return;
    devUnregister(ctx, "@formdisplaylist");
    devUnregister(ctx, "@distformdisplaylist");
}
