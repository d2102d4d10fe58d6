// The page-device operators: currentpagedevice, erasepage, nulldevice,
// setpagedevice ("@setdevice") and showpage / copypage ("@showpage"), which
// run EndPage, Install, BeginPage and PolicyReport as continuation steps.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <initializer_list>

#include "colour.h"
#include "colourops.h"
#include "graphics.h"
#include "pagedevice.h"
#include "screen.h"
#include "vmcore.h"
#include "vmembed.h"
#include "vmpar.h"

namespace {

VmValue named(VmContext* ctx, const char* s) { return nameFromCString(ctx, s); }

// The job states the host is told around a page's output.
constexpr int kJobIdle = 3, kJobOutputting = 4;
bool absent(VmValue v) { return v == VM_EMPTY || v == VM_NULL || v == 0; }

VmValue entry(VmContext* ctx, VmValue dict, const char* key) {
    return vmIsType(dict, VT_DICT) ? dictGet(ctx, vmDictOf(dict), named(ctx, key)) : VM_EMPTY;
}

int control(VmContext* ctx, int code, void* block, size_t size) {
    const int r = devControl(ctx, code, block, size);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A count out of the 32-bit range (or not a number) is held at its end:
// the conversion of such a float is undefined.
int32_t copyCount(float f) {
    if (!(f > -2147483520.0f)) return f > 0 ? INT32_MAX : INT32_MIN;
    return f < 2147483520.0f ? int32_t(f) : INT32_MAX;
}

int32_t copiesOf(VmContext* ctx, VmValue dict) {
    const VmValue n = entry(ctx, dict, "NumCopies");
    float f;
    if (vmIsNumber(n) && objGetFloat(n, &f)) return copyCount(f);
    const VmValue c = dictStackLookup(ctx, named(ctx, "#copies"));
    if (c && c != VM_EMPTY && vmIsNumber(c) && objGetFloat(c, &f)) return copyCount(f);
    return 1;
}

int popBool(VmContext* ctx, bool* out) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsBool(v)) return E_typecheck;
    *out = vmLiteral(v) == VM_TRUE;
    vmPop(ctx, 1);
    return 0;
}

// Runs a procedure of the page device dictionary with the operands pushed.
VmValue runProc(VmContext* ctx, VmValue* held, VmValue proc, const VmValue* operands, int n) {
    for (int i = 0; i < n; ++i)
        if (int e = vmPushRef(ctx, operands[i])) {
            vmPop(ctx, i);
            return VmValue(e);
        }
    objAddRef(proc);
    objRelease(ctx, *held);
    *held = proc;
    return proc;
}

int errorInfoPair(VmContext* ctx, const char* key, VmValue value) {
    vmSetErrorInfo(ctx, named(ctx, key), value);
    return E_configurationerror;
}

// Policy 2 asks the host, when it has a policy procedure: its answer is the
// policy (0 without one). An answer that is neither a policy nor an error
// code is taken as a refusal.
int32_t hostPolicy(VmContext* ctx, int32_t policy, VmValue key, VmValue value) {
    if (policy != 2) return policy;
    VmConfig* cfg = ctx->g ? ctx->g->config : nullptr;
    if (!cfg || !cfg->policyHook) return 0;
    const int answer = cfg->policyHook(ctx, gsCurrent(ctx)->pageDevice, key, value, cfg);
    if (answer >= 0 && answer <= 7 && answer != 2) return answer;
    if (answer >= E_undefined && answer <= E_unregistered && (answer & 7) == 2) return answer;
    return 0;
}
bool policyFailed(int32_t p) { return p >= 8; }

// A copy of the record for the new page device dictionary.
PageDeviceRecord* copyRecord(VmContext* ctx, const PageDeviceRecord* src) {
    auto* r = static_cast<PageDeviceRecord*>(memAlloc(ctx, sizeof(PageDeviceRecord)));
    if (!r) return nullptr;
    std::memcpy(r, src, sizeof *r);
    r->h.refs = 1;
    r->pageCount = 0;
    r->hwPageCount = 0;
    r->pageFlags &= ~PDF_FIRST_SIDE;
    // The merged request sets signature mode again.
    r->signatureMatrices = nullptr;
    r->signatureCount = r->signaturePosition = 0;
    r->pageFlags &= ~(PDF_SIGNATURE | PDF_JOG);
    r->imageablePath = r->pageClipPath = nullptr;
    r->defaultClip = nullptr;
    r->pagePath[0] = r->pagePath[1] = nullptr;
    r->mediaColor = r->mediaType = r->mediaClass = nullptr;
    r->ownedNames = nullptr;
    r->separations = r->separationOrder = nullptr;
    bool ok = true;
    if (src->pageFlags & PDF_MEDIA_OWNED) {
        r->media = src->mediaCount ? static_cast<PageMedium*>(memDup(ctx, src->media, sizeof(PageMedium) * size_t(src->mediaCount)))
                                   : nullptr;
        ok = ok && (r->media || !src->mediaCount);
    }
    if (src->ownedNames) {
        int a = 0, b = 0;
        while (src->separations[a]) ++a;
        while (src->separationOrder[b]) ++b;
        r->ownedNames = static_cast<VmValue*>(memDup(ctx, src->ownedNames, sizeof(VmValue) * size_t(a + b + 2)));
        ok = ok && r->ownedNames;
        if (r->ownedNames) {
            r->separations = r->ownedNames;
            r->separationOrder = r->ownedNames + a + 1;
        }
    }
    for (VmValue v : r->defaultSpace)
        if (vmIsHeap(v)) objAddRef(v);
    if (!ok) {
        pageRecordDestroy(ctx, &r->h);
        return nullptr;
    }
    return r;
}

// Room for the entries and a few more: sized from the capacity, every
// setpagedevice would grow the dictionaries again and copy ever more slots.
VmDict* copyDict(VmContext* ctx, VmDict* src, uint32_t extra) {
    VmDict* d = vmNewDict(ctx, int64_t(src->storage->count) + extra, vmAllocGlobal(ctx));
    if (!d) return nullptr;
    if (dictCopyInto(ctx, src, d)) {
        objRelease(ctx, vmVal(d));
        return nullptr;
    }
    return d;
}

struct SetdeviceFrame {
    int32_t state;
    int32_t policyNotFound;
    uint8_t transmitForced, installing, chainReplaced, finished;
    VmValue request;
    VmValue report;
    VmValue policies;  // the new page device's Policies (counted)
    VmValue prevDict;
    PageDeviceRecord* prevRecord;
    DeviceNode* prevHead;
    VmValue held;
    float savedMatrix[6];
    uint32_t ignored;
    uint8_t sizeByPolicyOne;  // the PageSize in use was chosen by policy 1
    // A graphics-state restore to another page device: its own step, the object it needs.
    uint8_t reinstate;
    int (*cont)(VmContext*, DeviceNode*, VmValue);
    VmValue contObject;  // counted
    // setpagedevice: the resolution the screens of the halftone were made for.
    uint8_t checkScreens;
    float screenRes[2];
    // The count of raised interrupts before serverdict's defaults ran.
    uint32_t interruptMark;
    // The clip before the new device gave its own (counted): a failure puts it back.
    PathObj* prevClip;
};

// Restores the previous page device after a failure.
void restorePrevious(VmContext* ctx, SetdeviceFrame* d) {
    GsState* gs = gsCurrent(ctx);
    if (d->chainReplaced) {
        while (gs->chain) devPop(ctx);
        gs->chain = d->prevHead;
        gs->devFlags = d->prevHead ? d->prevHead->flags : 0;
        d->prevHead = nullptr;
        d->chainReplaced = 0;
    }
    if (gs->pageDevice != d->prevDict) {
        objRelease(ctx, gs->pageDevice);
        gs->pageDevice = d->prevDict;
        d->prevDict = VM_NULL;
    }
    gs->pd = d->prevRecord;
    if (d->prevClip && gs->clip != d->prevClip) {
        if (gs->clip) pathRelease(ctx, gs->clip);
        gs->clip = d->prevClip;
        d->prevClip = nullptr;
    }
}

int setdeviceCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<SetdeviceFrame>(f);
    VmContext* ctx = f->ctx;
    // A restore may not take what the frame still holds (the request, the
    // report, a procedure it runs): they would be freed under it.
    if (code == 2) {
        for (VmValue v : {d->request, d->report, d->policies, d->prevDict, d->held, d->contObject})
            if (!vmPredatesSave(ctx, v)) return 0;
        return 1;
    }
    if (!d->finished && code != 1) restorePrevious(ctx, d);
    if (code == 0) {
        // The frame also ends when stop or exit unwinds it from a procedure
        // it ran: the state keeps a clip, and a page left while Install ran
        // starts clean.
        GsState* gs = gsCurrent(ctx);
        if (!gs->clip && gs->pd && gs->pd->defaultClip) {
            pathRetain(gs->pd->defaultClip);
            gs->clip = gs->pd->defaultClip;
        }
        if (d->installing) {
            d->installing = 0;
            uint8_t one = 1;
            control(ctx, 4, &one, 1);
        }
    }
    objRelease(ctx, d->request);
    objRelease(ctx, d->report);
    objRelease(ctx, d->prevDict);
    objRelease(ctx, d->held);
    objRelease(ctx, d->contObject);
    objRelease(ctx, d->policies);
    if (d->prevHead) devRelease(ctx, d->prevHead);
    if (d->prevClip) pathRelease(ctx, d->prevClip);
    d->prevClip = nullptr;
    d->request = d->report = d->prevDict = d->held = d->contObject = d->policies = VM_NULL;
    d->prevHead = nullptr;
    return 1;
}

// A request's string or array as the page device keeps it: its own copy when
// someone else still holds the request's object (a later put into that object
// must not change the page device); other values as they are. One reference.
VmValue ownCopy(VmContext* ctx, VmValue v) {
    const uint32_t kKept = A_EXEC | A_ACCESS | A_XARRAY;
    if (vmIsType(v, VT_STRING) && vmObj(v)->refs > 1) {
        VmString* c = vmNewStringFrom(ctx, vmStr(v)->chars, size_t(vmObj(v)->length), vmAllocGlobal(ctx));
        if (!c) return VmValue(E_VMerror);
        c->h.attrs = (c->h.attrs & ~kKept) | (vmObj(v)->attrs & kKept);
        return vmVal(c);
    }
    if (vmIsType(v, VT_ARRAY) && (vmObj(v)->refs > 1 || (vmArr(v)->storage && vmArr(v)->storage->refs > 1))) {
        VmArray* src = vmArr(v);
        VmArray* a = vmNewArray(ctx, src->h.length, vmAllocGlobal(ctx));
        if (!a) return VmValue(E_VMerror);
        a->h.attrs = (a->h.attrs & ~kKept) | (src->h.attrs & kKept);
        for (int32_t i = 0; i < src->h.length; ++i) {
            const VmValue e = objArrayGet(src, i);
            objAddRef(e);
            a->elems[i] = e;
        }
        return vmVal(a);
    }
    objAddRef(v);
    return v;
}

// A request's InputAttributes into the page device's: every entry when the
// device takes all, else only those of positions it has (and no other key).
int mergeInputAttributes(VmContext* ctx, VmDict* from, VmDict* into, const PageDeviceRecord* r) {
    if (r->pageFlags & PDF_INPUT_ALL) return dictCopyInto(ctx, from, into);
    VmDictStorage* st = from->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (!vmIsInt(k)) continue;
        bool known = false;
        for (int32_t m = 0; m < r->mediaCount && !known; ++m) known = r->media[m].position == vmIntOf(k);
        if (!known) continue;
        objAddRef(st->values[i]);
        if (int e = dictPut(ctx, into, k, st->values[i])) {
            objRelease(ctx, st->values[i]);
            return e;
        }
    }
    return 0;
}

// The output-device step: a new dictionary and record from the request.
int selectOutput(VmContext* ctx, SetdeviceFrame* d) {
    GsState* gs = gsCurrent(ctx);
    VmDict* q = vmDictOf(d->request);
    const bool newDevice = !absent(dictGet(ctx, q, named(ctx, "OutputDevice")));
    if (newDevice) {
        d->prevHead = gs->chain;
        if (d->prevHead) devRetain(d->prevHead);
        // The old chain stays held by the frame until the new device is in place.
        while (gs->chain && gs->chain != nullptr) {
            DeviceNode* n = gs->chain;
            gs->chain = nullptr;
            devRelease(ctx, n);
        }
        gs->devFlags = 0;
        d->chainReplaced = 1;
        if (int e = devSelectOutputDevice(ctx, q)) return e;
        // The procedures and policies of the previous device carry over.
        if (vmIsType(d->prevDict, VT_DICT) && vmIsType(gs->pageDevice, VT_DICT) && gs->pageDevice != d->prevDict) {
            VmDict* nd = vmDictOf(gs->pageDevice);
            for (const char* k : {"BeginPage", "EndPage", "Install"}) {
                const VmValue v = entry(ctx, d->prevDict, k);
                if (v == VM_EMPTY) continue;
                objAddRef(v);
                dictPut(ctx, nd, named(ctx, k), v);
            }
            const VmValue op = entry(ctx, d->prevDict, "Policies");
            const VmValue np = entry(ctx, gs->pageDevice, "Policies");
            if (vmIsType(op, VT_DICT) && vmIsType(np, VT_DICT)) {
                VmDictStorage* st = vmDictOf(op)->storage;
                for (uint32_t i = 0; i < st->capacity; ++i) {
                    const VmValue k = st->keys[i];
                    if (k == VM_EMPTY || k == VM_NULL) continue;
                    if (dictGet(ctx, vmDictOf(np), k) != VM_EMPTY) continue;
                    objAddRef(st->values[i]);
                    dictPut(ctx, vmDictOf(np), k, st->values[i]);
                }
            }
        }
    }
    if (!vmIsType(gs->pageDevice, VT_DICT) || !gs->pd) return E_undefined;
    VmDict* nd = copyDict(ctx, vmDictOf(gs->pageDevice), 8);
    PageDeviceRecord* r = nd ? copyRecord(ctx, gs->pd) : nullptr;
    if (!r) {
        if (nd) objRelease(ctx, vmVal(nd));
        return E_VMerror;
    }
    nd->storage->attached = &r->h;
    for (const char* k : {"InputAttributes", "OutputAttributes", "Policies"}) {
        const VmValue v = dictGet(ctx, nd, named(ctx, k));
        if (!vmIsType(v, VT_DICT)) continue;
        VmDict* c = copyDict(ctx, vmDictOf(v), 4);
        if (!c) {
            objRelease(ctx, vmVal(nd));
            return E_VMerror;
        }
        dictPut(ctx, nd, named(ctx, k), vmVal(c));
    }
    objRelease(ctx, gs->pageDevice);
    gs->pageDevice = vmVal(nd);
    gs->pd = r;
    if (dictGet(ctx, q, named(ctx, "ProcessColorModel")) != VM_EMPTY || dictGet(ctx, q, named(ctx, "Separations")) != VM_EMPTY)
        for (const char* k : {"SeparationOrder", "SeparationColorNames", "Separations"})
            if (dictGet(ctx, q, named(ctx, k)) == VM_EMPTY) dictUndef(ctx, nd, named(ctx, k));
    dictUndef(ctx, nd, named(ctx, "HWResolution"));
    VmDictStorage* st = q->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL) continue;
        const VmValue v = st->values[i];
        const bool merge = vmIsName(k) && (k == named(ctx, "InputAttributes") || k == named(ctx, "OutputAttributes") ||
                                           k == named(ctx, "Policies"));
        if (merge && vmIsType(v, VT_DICT)) {
            const VmValue have = dictGet(ctx, nd, k);
            if (vmIsType(have, VT_DICT)) {
                if (k == named(ctx, "InputAttributes")) {
                    if (int e = mergeInputAttributes(ctx, vmDictOf(v), vmDictOf(have), r)) return e;
                    if (int e = pageBuildMediaList(ctx, vmDictOf(have), r)) return e;
                } else if (int e = dictCopyInto(ctx, vmDictOf(v), vmDictOf(have))) {
                    return e;
                }
                continue;
            }
        }
        if (vmIsName(k) && k == named(ctx, "SeparationOrder") && !(r->pageFlags & PDF_SEP_ORDER_ACCEPTED)) continue;
        const VmValue kept = ownCopy(ctx, v);
        if (vmIsCode(kept)) return int(kept);
        if (int e = dictPut(ctx, nd, k, kept)) {
            objRelease(ctx, kept);
            return e;
        }
    }
    if (newDevice) r->pageCount = 0;
    return 0;
}

// Media matching with the Policies dictionary.
int resolveMedia(VmContext* ctx, SetdeviceFrame* d) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* r = gs->pd;
    VmDict* nd = vmDictOf(gs->pageDevice);
    const VmValue policies = dictGet(ctx, nd, named(ctx, "Policies"));
    static const char* const keys[7] = {"", "MediaColor", "MediaType", "MediaClass", "MediaWeight", "InsertSheet",
                                        "LeadingEdge"};
    auto policyOf = [&](const char* key) {
        const VmValue p = dictGet(ctx, vmDictOf(policies), named(ctx, key));
        const int32_t policy = vmIsInt(p) ? vmIntOf(p) : d->policyNotFound;
        return hostPolicy(ctx, policy, named(ctx, key), dictGet(ctx, nd, named(ctx, key)));
    };
    auto report = [&](const char* key, int32_t value) {
        if (vmIsType(d->report, VT_DICT)) dictPut(ctx, vmDictOf(d->report), named(ctx, key), vmInt(value));
    };
    if (r->pageFlags & PDF_MANUAL_FEED) return 0;
    const VmValue pageSize = dictGet(ctx, nd, named(ctx, "PageSize"));
    // Policy 7 matches without a MediaPosition and keeps the previous one.
    const int32_t keptPosition = d->prevRecord ? d->prevRecord->mediaPosition : kNoMediaPosition;
    d->ignored = 0;
    for (int round = 0; round < 13; ++round) {
        const int m = pageMatchMedia(r, d->ignored);
        if (m == 0) {
            if (r->pageSizePolicy == 7) r->mediaPosition = keptPosition;
            return 0;
        }
        switch (round) {
        case 0: case 2: case 8: case 10:
            // The other attributes that do not match: those to ignore are ignored.
            if (m == 1) break;
            for (int bit = 1; bit <= 6; ++bit) {
                if (!(m & (1 << bit))) continue;
                const int32_t policy = policyOf(keys[bit]);
                if (policyFailed(policy)) return policy;
                if (policy == 1) {
                    d->ignored |= 1u << bit;
                    report(keys[bit], 1);
                }
            }
            break;
        case 1: case 3: case 9: case 11: {
            if (m != 1) break;
            // No medium of the size: the PageSize policy (2 asks the host).
            const int32_t policy = hostPolicy(ctx, r->pageSizePolicy, named(ctx, "PageSize"), pageSize);
            if (policyFailed(policy)) return policy;
            if (policy == 0 || policy == 7) return errorInfoPair(ctx, "PageSize", pageSize);
            if (policy == 1) d->sizeByPolicyOne = 1;
            if (policy == 1 && d->prevRecord) {
                r->pageSize[0] = d->prevRecord->pageSize[0];
                r->pageSize[1] = d->prevRecord->pageSize[1];
                r->mediaPosition = d->prevRecord->mediaPosition;
            } else if (!pageChooseNearestMedium(r, policy)) {
                return errorInfoPair(ctx, "PageSize", pageSize);
            }
            report("PageSize", policy);
            break;
        }
        case 4:
            if (r->mediaPosition != kNoMediaPosition) {
                const int32_t policy = policyOf("MediaPosition");
                if (policyFailed(policy)) return policy;
                if (policy == 1) r->mediaPosition = kNoMediaPosition;
            }
            break;
        case 12:
            // What still fails is named: an attribute that kept its policy, else the size.
            if (m != 1)
                for (int bit = 1; bit <= 6; ++bit)
                    if (m & (1 << bit)) return errorInfoPair(ctx, keys[bit], dictGet(ctx, nd, named(ctx, keys[bit])));
            return errorInfoPair(ctx, "PageSize", pageSize);
        default: break;
        }
    }
    return errorInfoPair(ctx, "PageSize", pageSize);
}

bool sameText(VmValue a, VmValue b) {
    if (!vmIsType(a, VT_STRING) || !vmIsType(b, VT_STRING)) return false;
    const VmString* x = vmStr(a);
    const VmString* y = vmStr(b);
    return x->h.length == y->h.length && std::memcmp(x->chars, y->chars, x->h.length) == 0;
}

// The OutputAttributes entry for the requested OutputType: the integer-keyed
// entries whose own OutputType equals it (any, for none) are candidates, in
// the order of Priority first; the first gives the record's output. None: the
// OutputType policy ignores the type (1) or refuses it.
int matchOutputType(VmContext* ctx, SetdeviceFrame* d) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* r = gs->pd;
    VmDict* nd = vmDictOf(gs->pageDevice);
    VmValue ot = dictGet(ctx, nd, named(ctx, "OutputType"));
    if (!absent(ot) && !vmIsType(ot, VT_STRING)) return E_typecheck;
    const VmValue oa = dictGet(ctx, nd, named(ctx, "OutputAttributes"));
    if (oa != VM_EMPTY && !vmIsType(oa, VT_DICT)) return E_typecheck;
    r->pageFlags &= ~uint32_t(PDF_OUTPUT_TYPE);
    r->outputAttribute = -1;
    if (!vmIsType(oa, VT_DICT)) return 0;
    VmDictStorage* st = vmDictOf(oa)->storage;
    const VmValue priority = dictGet(ctx, vmDictOf(oa), named(ctx, "Priority"));
    for (int pass = 0; pass < 2; ++pass) {
        const bool any = absent(ot);
        auto candidate = [&](VmValue key) {
            if (!vmIsInt(key)) return false;
            const VmValue e = dictGet(ctx, vmDictOf(oa), key);
            if (!vmIsType(e, VT_DICT)) return false;
            return any || sameText(dictGet(ctx, vmDictOf(e), named(ctx, "OutputType")), ot);
        };
        int64_t found = -1;
        if (vmIsType(priority, VT_ARRAY))
            for (int64_t i = 0; i < int64_t(vmArr(priority)->h.length) && found < 0; ++i)
                if (candidate(vmArr(priority)->elems[i])) found = vmIntOf(vmArr(priority)->elems[i]);
        // Entries Priority does not list, the lowest key first.
        if (found < 0)
            for (uint32_t i = 0; i < st->capacity; ++i)
                if (candidate(st->keys[i]) && (found < 0 || vmIntOf(st->keys[i]) < found)) found = vmIntOf(st->keys[i]);
        if (found >= 0) {
            r->outputAttribute = int32_t(found);
            r->pageFlags |= PDF_OUTPUT_TYPE;
            return 0;
        }
        if (any) return 0;
        const VmValue pols = dictGet(ctx, nd, named(ctx, "Policies"));
        const VmValue pol = vmIsType(pols, VT_DICT) ? dictGet(ctx, vmDictOf(pols), named(ctx, "OutputType")) : VM_EMPTY;
        const int32_t policy = hostPolicy(ctx, vmIsInt(pol) ? vmIntOf(pol) : d->policyNotFound, named(ctx, "OutputType"), ot);
        if (policyFailed(policy)) return policy;
        if (policy != 1) return errorInfoPair(ctx, "OutputType", ot);
        ot = VM_NULL;  // ignored: any entry will do
    }
    return 0;
}

// Completes the record from the dictionary and resets the graphics state.
int setupRecord(VmContext* ctx, SetdeviceFrame* d) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* r = gs->pd;
    VmDict* nd = vmDictOf(gs->pageDevice);
    // Ignored media keys are dropped.
    static const char* const keys[7] = {"", "MediaColor", "MediaType", "MediaClass", "MediaWeight", "InsertSheet",
                                        "LeadingEdge"};
    for (int bit = 1; bit <= 6; ++bit) {
        if (!(d->ignored & (1u << bit))) continue;
        dictPut(ctx, nd, named(ctx, keys[bit]), VM_NULL);
        char** text = bit == 1 ? &r->mediaColor : bit == 2 ? &r->mediaType : bit == 3 ? &r->mediaClass : nullptr;
        if (text) {
            memFree(ctx, *text);
            *text = nullptr;
        }
        if (bit == 4) r->mediaWeight = 0;
        if (bit == 5) r->insertSheet = 0;
        if (bit == 6) r->leadingEdge = -1;
    }
    // The size policy 1 chose is the one the dictionary gives.
    if (d->sizeByPolicyOne) {
        VmArray* a = vmNewArray(ctx, 2, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        for (int i = 0; i < 2; ++i) {
            const float v = r->pageSize[i];
            if (v == std::floor(v) && std::fabs(v) < 1e9f) {
                a->elems[i] = vmInt(int32_t(v));
            } else if (VmReal* x = vmNewReal(ctx, v)) {
                a->elems[i] = vmVal(x);
            } else {
                objRelease(ctx, vmVal(a));
                return E_VMerror;
            }
        }
        if (int e = dictPut(ctx, nd, named(ctx, "PageSize"), vmVal(a))) return e;
    }
    if (int e = matchOutputType(ctx, d)) return e;
    const VmValue specific = pageDeviceSpecificKeys(ctx, nd, r);
    if (vmIsCode(specific)) return int(specific);
    VmDict* sd = vmDictOf(specific);
    const VmValue hw = dictGet(ctx, sd, named(ctx, "HWResolution"));
    float res[2];
    if (hw != VM_EMPTY && (!objArrayToFloats(hw, res, 2) || !(res[0] > 0) || !(res[1] > 0))) {
        objRelease(ctx, specific);
        return errorInfoPair(ctx, "HWResolution", hw);
    }
    int e = pageReadOutputParams(ctx, nd, r);
    if (!e) pageTakeMediumResolution(r, d->prevRecord);
    if (!e) e = control(ctx, 5, &sd, sizeof sd);
    // What the device did not take goes through its policy: ignored keys
    // leave the dictionary (and are reported), refused ones fail here; the
    // device is asked again for the rest, and what it still leaves fails.
    if (!e) {
        VmDictStorage* st = sd->storage;
        const VmValue pols = dictGet(ctx, nd, named(ctx, "Policies"));
        std::vector<VmValue> ignored;
        for (uint32_t i = 0; i < st->capacity && !e; ++i) {
            const VmValue k = st->keys[i];
            if (k == VM_EMPTY || k == VM_NULL || k == 0 || absent(st->values[i])) continue;
            const VmValue pol = vmIsType(pols, VT_DICT) ? dictGet(ctx, vmDictOf(pols), k) : VM_EMPTY;
            const int32_t p = hostPolicy(ctx, vmIsInt(pol) ? vmIntOf(pol) : d->policyNotFound, k, st->values[i]);
            if (policyFailed(p)) {
                e = p;
            } else if (p == 1) {
                ignored.push_back(k);
                if (vmIsType(d->report, VT_DICT)) dictPut(ctx, vmDictOf(d->report), k, vmInt(1));
            } else if (p == 0) {
                vmSetErrorInfo(ctx, k, st->values[i]);
                e = E_configurationerror;
            }
        }
        for (VmValue k : ignored)
            if (!e) e = dictUndef(ctx, sd, k);
        // The first key still there with a value, or -1.
        auto left = [&]() -> int64_t {
            for (uint32_t i = 0; i < sd->storage->capacity; ++i) {
                const VmValue k = sd->storage->keys[i];
                if (k != VM_EMPTY && k != VM_NULL && k != 0 && !absent(sd->storage->values[i])) return i;
            }
            return -1;
        };
        if (!e && left() >= 0) e = control(ctx, 5, &sd, sizeof sd);
        if (const int64_t i = e ? -1 : left(); i >= 0) {
            vmSetErrorInfo(ctx, sd->storage->keys[i], sd->storage->values[i]);
            e = E_configurationerror;
        }
    }
    objRelease(ctx, specific);
    if (e) return e;
    // The size in use becomes whole device pixels.
    for (int i = 0; i < 2; ++i) {
        const float res1 = i ? r->yres : r->xres;
        if (res1 > 0) r->pageSize[i] = float(std::round(double(r->pageSize[i]) / 72 * res1) * 72 / res1);
    }
    pageBuildDefaultMatrix(ctx, r);
    pageComputeRegions(ctx, r);
    pageAdjustMatrix(ctx, r);
    if (dictGet(ctx, nd, named(ctx, "HWResolution")) == VM_EMPTY) {
        VmArray* a = vmNewArray(ctx, 2, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        for (int i = 0; i < 2; ++i) {
            VmReal* x = vmNewReal(ctx, i ? r->yres : r->xres);
            if (!x) {
                objRelease(ctx, vmVal(a));
                return E_VMerror;
            }
            a->elems[i] = vmVal(x);
        }
        dictPut(ctx, nd, named(ctx, "HWResolution"), vmVal(a));
    }
    r->htThreshold = 256;
    if (int pe = pageSetClipToPage(ctx, r)) return pe;
    // The state takes the new page's clip (Install already sees it); the
    // frame keeps the one before for a failure.
    if (r->imageablePath && gs->clip != r->imageablePath) {
        pathRetain(r->imageablePath);
        if (d->prevClip) {
            if (gs->clip) pathRelease(ctx, gs->clip);
        } else {
            d->prevClip = gs->clip;
        }
        gs->clip = r->imageablePath;
    }
    if (int pe = pagePublishInfo(ctx, r)) return pe;
    gs->processModel = r->processModel;
    // The graphics state starts afresh for the new page device: a block of
    // its own (the tables sampled for the old device go), no path, the
    // default matrix, the line parameters of a new state.
    ParamBlock* pb = gsNewParamBlock(ctx, 0);
    if (!pb) return E_VMerror;
    gsReleaseParamBlock(ctx, gs->params);
    gs->params = pb;
    gs->sp.paramSerial = pb->serial;
    if (int ge = gsNewPath(ctx)) return ge;
    float m[6];
    gsDefaultMatrix(ctx, m);
    gsSetUserMatrix(ctx, gs, m);
    gs->sp.halfWidth = 0.5f;
    gs->sp.miterLimit = 10;
    gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_CAPMASK | PF_JOINMASK)) | PF_STROKEADJUST;
    gs->sp.flatness = 0.4f;
    gs->sp.smoothness = 0.01f;
    gsReleaseDash(ctx, gs->dash);
    gs->dash = nullptr;
    gs->sp.dashSerial = 0;
    gsStrokePadding(ctx, gs);
    return 0;
}

// The transfer, black-generation and undercolour-removal functions set for
// the old device go; what transfers leave of white is worked out again (2
// when that pushed its steps).
int dropColourFunctions(VmContext* ctx, GsState* gs) {
    bool had = false;
    for (VmValue* v : {&gs->transfer[0], &gs->transfer[1], &gs->transfer[2], &gs->transfer[3], &gs->blackGen, &gs->ucr}) {
        if (*v == VM_NULL) continue;
        had = true;
        objRelease(ctx, *v);
        *v = VM_NULL;
    }
    if (!had) return 0;
    gs->stateFlags &= ~uint32_t(SF_OPTRANSFER);
    gsUpdateTransferFlag(ctx, gs);
    return colourUpdateTransferWhites(ctx);
}

VmValue setdeviceStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SetdeviceFrame>(f);
    GsState* gs = gsCurrent(ctx);
    for (;;) {
        switch (d->state) {
        case 0:
        case 1: {
            const VmValue endPage = entry(ctx, d->prevDict, "EndPage");
            if (endPage == VM_EMPTY || !d->prevRecord) {
                d->state = 4;
                continue;
            }
            d->state = 2;
            const VmValue ops[2] = {vmInt(d->prevRecord->pageCount), vmInt(2)};
            return runProc(ctx, &d->held, endPage, ops, 2);
        }
        case 2: {
            bool answer;
            if (int e = popBool(ctx, &answer)) return VmValue(e);
            d->state = 4;
            PageDeviceRecord* r = d->prevRecord;
            const bool sheet = r && (r->pageFlags & PDF_DUPLEX) && !(r->pageFlags & PDF_FIRST_SIDE);
            if ((answer || d->transmitForced || sheet) && (gs->devFlags & DEV_PAGE) && r && (r->pageFlags & PDF_OUTPUT_PAGE)) {
                r->copies = copiesOf(ctx, d->prevDict);
                jobCountCopies(ctx, r->copies);
                if (r->copies > 0) {
                    vmSetHostState(ctx, kJobOutputting);
                    r->pageFlags |= PDF_KEEP_PAGE;
                    // The output may wait for frames (images sent first): the page ends after them.
                    const int o = control(ctx, 2, nullptr, 0);
                    if (o && o != VM_PUSHED) return VmValue(o);
                    d->state = 3;
                    if (o == VM_PUSHED) return VM_PUSHED;
                }
            }
            continue;
        }
        case 3: {
            d->state = 4;
            PageDeviceRecord* r = d->prevRecord;
            if (r && (r->pageFlags & PDF_DUPLEX)) r->pageFlags ^= PDF_FIRST_SIDE;
            if (int e = control(ctx, 3, nullptr, 0)) return VmValue(e);
            continue;
        }
        case 4:
            vmSetHostState(ctx, kJobIdle);
            // The page's glyphs go with it (a restore let them go when it pushed the frame).
            if (!d->reinstate) vmSubsystems().fontPageRelease(ctx);
            if (d->prevRecord) {
                if (int e = control(ctx, 1, nullptr, 0)) return VmValue(e);
                // It may wait for frames (images sent first): the change goes on after them.
                d->state = 18;
                const int o = control(ctx, 6, nullptr, 0);
                if (o && o != VM_PUSHED) return VmValue(o);
                if (o == VM_PUSHED) return VM_PUSHED;
            }
            d->state = 18;
            continue;
        case 18: {
            if (d->reinstate) {
                d->state = 17;
                const int e = d->cont(ctx, nullptr, d->contObject);
                if (e == VM_PUSHED) return VM_PUSHED;
                if (e && e != VM_NOTHANDLED) return VmValue(e);
                continue;
            }
            if (int e = selectOutput(ctx, d)) return VmValue(e);
            d->state = 22;
            continue;
        }
        case 17: {
            // The restored state's page device takes over: a fresh page.
            if (!gs->pd || !vmIsType(gs->pageDevice, VT_DICT) || (gs->devFlags & DEV_NULL)) {
                d->state = 16;
                continue;
            }
            if (int e = control(ctx, 5, nullptr, 0)) return VmValue(e);
            if (int e = pagePublishInfo(ctx, gs->pd)) return VmValue(e);
            // At the same resolution the screen frequency and cell are the
            // previous record's.
            if (const PageDeviceRecord* prev = d->prevRecord;
                prev && prev != gs->pd && prev->xres == gs->pd->xres && prev->yres == gs->pd->yres) {
                gs->pd->screenFrequency = prev->screenFrequency;
                gs->pd->cellSize = prev->cellSize;
            }
            gs->pd->pageCount = 0;
            uint8_t one = 1;
            if (int e = control(ctx, 4, &one, 1)) return VmValue(e);
            // Coming from no page device, a state left in the erase colour
            // (on a chain that marks it so) paints in plain gray again.
            if (!d->prevRecord && gs->colour.colorantName == VM_EMPTY && (gs->devFlags & 0x80000000u)) {
                const int e = colourSetDeviceGray(ctx, &gs->colour, (gs->sp.paintFlags & PF_OVERPRINT) != 0,
                                                  (gs->sp.paintFlags & PF_OPMODE) != 0);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
            }
            d->state = 99;
            continue;
        }
        case 22: {
            VmDict* nd = vmDictOf(gs->pageDevice);
            const VmValue policies = dictGet(ctx, nd, named(ctx, "Policies"));
            if (!vmIsType(policies, VT_DICT)) return VmValue(E_typecheck);
            // Held by the frame: the report goes to this device's procedure
            // whatever Install and BeginPage do to the page device.
            objAddRef(policies);
            objRelease(ctx, d->policies);
            d->policies = policies;
            if (dictGet(ctx, vmDictOf(policies), named(ctx, "PolicyReport")) != VM_EMPTY) {
                VmDict* rep = vmNewDict(ctx, 16, vmAllocGlobal(ctx));
                if (!rep) return VmValue(E_VMerror);
                d->report = vmVal(rep);
            }
            const VmValue pnf = dictGet(ctx, vmDictOf(policies), named(ctx, "PolicyNotFound"));
            if (pnf != VM_EMPTY && !vmIsInt(pnf)) return VmValue(E_typecheck);
            d->policyNotFound = vmIsInt(pnf) ? vmIntOf(pnf) : 0;
            const VmValue psp = dictGet(ctx, vmDictOf(policies), named(ctx, "PageSize"));
            int32_t policy = vmIsInt(psp) ? vmIntOf(psp) : d->policyNotFound;
            if (policy == 7 && !d->prevRecord) policy = 0;
            gs->pd->pageSizePolicy = policy;
            if (int e = pageReadMediaRequest(ctx, nd, gs->pd)) return VmValue(e);
            if ((gs->pd->pageFlags & PDF_DEFERRED) && policy >= 3 && policy <= 6) {
                gs->pd->pageSizePolicy = 0;
                gs->pd->mediaPosition = kNoMediaPosition;
            }
            if ((gs->pd->deviceLimits & 2) && (gs->pd->requestedSize[0] > 14400 || gs->pd->requestedSize[1] > 14400))
                gs->pd->pageSizePolicy = 3;
            if (policy == 7) gs->pd->mediaPosition = kNoMediaPosition;
            // No output device here has a manual feeder: ManualFeed finds a
            // manual medium of no width, and its policy decides (ignored, it
            // is off and the media are matched; refused, configurationerror).
            if (gs->pd->pageFlags & PDF_MANUAL_FEED) {
                const VmValue mp = dictGet(ctx, vmDictOf(policies), named(ctx, "ManualFeed"));
                const int32_t manual =
                    hostPolicy(ctx, vmIsInt(mp) ? vmIntOf(mp) : d->policyNotFound, named(ctx, "ManualFeed"), VM_TRUE);
                if (policyFailed(manual)) return VmValue(manual);
                if (manual == 0) return VmValue(errorInfoPair(ctx, "ManualFeed", VM_TRUE));
                if (manual == 1) {
                    gs->pd->pageFlags &= ~uint32_t(PDF_MANUAL_FEED);
                    if (vmIsType(d->report, VT_DICT))
                        dictPut(ctx, vmDictOf(d->report), named(ctx, "ManualFeed"), vmInt(1));
                }
            }
            if (int e = resolveMedia(ctx, d)) return VmValue(e);
            d->state = 8;
            continue;
        }
        case 8:
            if (int e = setupRecord(ctx, d)) return VmValue(e);
            // The copied record keeps the screen frequency and cell at the
            // same resolution; at another the halftone going down again
            // gives them.
            // A record without them (a first page device) takes them from the
            // halftone in force, so that they do not depend on the records before.
            if (gs->pd && (gs->pd->xres != d->screenRes[0] || gs->pd->yres != d->screenRes[1]))
                gs->pd->screenFrequency = gs->pd->cellSize = 0;
            if (gs->pd && gs->pd->screenFrequency == 0) devUpdateScreenFrequency(ctx);
            d->state = 19;
            if (int e = dropColourFunctions(ctx, gs)) return VmValue(e);
            continue;
        case 19: {
            // The server's own graphics-state defaults, when it has them.
            d->state = 12;
            const VmValue server = dictStackLookup(ctx, named(ctx, "serverdict"));
            const VmValue proc = vmIsType(server, VT_DICT) ? entry(ctx, server, "defaultgraphicsstate") : VM_EMPTY;
            if (proc == VM_EMPTY || !objIsProcedure(proc)) continue;
            d->state = 20;
            d->interruptMark = vmInterruptsRaised(ctx, nullptr);
            return runProc(ctx, &d->held, proc, nullptr, 0);
        }
        case 20: {
            // The library's procedure stops on whatever it cannot set and
            // goes on: an interrupt it caught that way was the host's abort,
            // which is raised again here so that it reaches the host.
            d->state = 12;
            int code = 0;
            if (vmInterruptsRaised(ctx, &code) != d->interruptMark) return VmValue(code);
            continue;
        }
        case 12: {
            const VmValue install = entry(ctx, gs->pageDevice, "Install");
            d->state = 14;
            std::memcpy(d->savedMatrix, gs->sp.dm, sizeof d->savedMatrix);
            if (install != VM_EMPTY && objIsProcedure(install)) {
                d->installing = 1;
                return runProc(ctx, &d->held, install, nullptr, 0);
            }
            continue;
        }
        case 14: {
            d->installing = 0;
            objRelease(ctx, d->held);
            d->held = VM_NULL;
            PageDeviceRecord* r = gs->pd;
            std::memcpy(r->defaultMatrix, gs->sp.dm, sizeof r->defaultMatrix);
            // What Install put before the matrix it was given: the current
            // matrix composed with the inverse of that one.
            if (!gsMatrixPostConcatInverse(r->installMatrix, d->savedMatrix, gs->sp.dm)) gsMatrixIdentity(r->installMatrix);
            opResetdefaultspaces(ctx, nullptr);
            d->state = 13;
            continue;
        }
        case 13: {
            if (d->prevHead) {
                devRelease(ctx, d->prevHead);
                d->prevHead = nullptr;
            }
            d->chainReplaced = 0;
            // Set at the job's outermost level, the device becomes the job's
            // base: a grestore there goes back to it, not to the device the
            // job started on.
            if (void* below = gs->saved; below && !gsIsClipEntry(below)) {
                auto* base = static_cast<GsState*>(below);
                if (base->saveKind == GSK_BOTTOM)
                    if (int e = gsCopy(ctx, gs, base, 0, 0, 1, nullptr)) return VmValue(e);
            }
            uint8_t one = 1;
            if (int e = control(ctx, 4, &one, 1)) return VmValue(e);
            if (int e = control(ctx, 1, &one, 1)) return VmValue(e);
            d->state = 23;
            d->finished = 1;
            const VmValue ig = dictGetSysName(ctx, ctx->g->systemdict, SN_initgraphics);
            if (ig != VM_EMPTY) return ig;
            continue;
        }
        case 23: {
            // A new resolution makes the halftone's screens again, as it was installed.
            d->state = 99;
            if (d->checkScreens && gs->pd && vmIsType(gs->halftone, VT_HALFTONE) &&
                (gs->pd->xres != d->screenRes[0] || gs->pd->yres != d->screenRes[1])) {
                htCacheDropPageDevice(ctx);
                const int e = htBuildScreens(ctx, nullptr);
                if (e == VM_PUSHED) return VmValue(VM_PUSHED);
                if (e) return VmValue(e);
            }
            continue;
        }
        case 99: {
            d->finished = 1;
            const VmValue begin = entry(ctx, gs->pageDevice, "BeginPage");
            d->state = 15;
            if (begin != VM_EMPTY && objIsProcedure(begin)) {
                const VmValue ops[1] = {vmInt(gs->pd->pageCount)};
                return runProc(ctx, &d->held, begin, ops, 1);
            }
            continue;
        }
        case 15: {
            const VmValue proc = entry(ctx, d->policies, "PolicyReport");
            d->state = 16;
            if (vmIsType(d->report, VT_DICT) && proc != VM_EMPTY && objIsProcedure(proc)) {
                const VmValue ops[1] = {d->report};
                return runProc(ctx, &d->held, proc, ops, 1);
            }
            continue;
        }
        default: return 0;
        }
    }
}

struct ShowpageFrame {
    int32_t state;
    int32_t kind;
    uint8_t outputPage, answer;
    uint8_t copiesOut;  // the page went out (control 2); its band workers stop next
    uint8_t polled;  // the pending interrupt was looked at
    VmValue held;
};

// The page of the new signature position: its default matrix and its page
// clip, given to every state on the chain that shares the old clip.
int signatureMove(VmContext* ctx, PageDeviceRecord* r) {
    PathObj* old = r->imageablePath;
    if (old) pathRetain(old);
    pageBuildDefaultMatrix(ctx, r);
    pageComputeRegions(ctx, r);
    int e = pageSetClipToPage(ctx, r);
    int steps = 0;
    for (void* at = e ? nullptr : gsCurrent(ctx); at && ++steps < (1 << 20);) {
        if (gsIsClipEntry(at)) {
            at = static_cast<GsClipEntry*>(at)->saved;
            continue;
        }
        GsState* s = static_cast<GsState*>(at);
        if (s->pd == r && old && s->clip == old) {
            pathRetain(r->imageablePath);
            pathRelease(ctx, s->clip);
            s->clip = r->imageablePath;
        }
        at = s->saved;
    }
    if (old) pathRelease(ctx, old);
    return e;
}

// Before a page goes out: the page device's output interface, on several
// contexts whether its bands can still be played in parallel, and the job's
// record that counts its output pages.
int outputReady(VmContext* ctx, int32_t copies) {
    void* out = nullptr;
    if (int e = control(ctx, 0x10503, &out, sizeof out)) return e;
    if (vmThreadMode() == 1 && pageParallelBandState(ctx) == E_unregistered) return E_unregistered;
    if (jobCountCopies(ctx, copies)) return E_rangecheck;
    return 0;
}

// After a page went out on several contexts playing its bands: the devices
// finish what they hold for the workers, then the pool threads stop (the
// first error one of them met fails the page).
int stopBandWorkers(VmContext* ctx) {
    if (vmThreadMode() != 1 || pageParallelBandState(ctx) != 1) return 0;
    const int flushed = devFlushAll(ctx, 1);
    const int stopped = parStopWorkers(ctx);
    return flushed ? flushed : stopped;
}

int showpageCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ShowpageFrame>(f);
    // The procedure it runs is the one thing the frame holds.
    if (code == 2) return vmPredatesSave(f->ctx, d->held);
    // A page whose output failed leaves the job outputting no longer.
    vmSetHostState(f->ctx, kJobIdle);
    objRelease(f->ctx, d->held);
    d->held = VM_NULL;
    return 1;
}

VmValue showpageStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ShowpageFrame>(f);
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* r = gs->pd;
    for (;;) {
        switch (d->state) {
        case 0: {
            const VmValue endPage = entry(ctx, gs->pageDevice, "EndPage");
            if (endPage == VM_EMPTY || !objIsProcedure(endPage)) {
                d->answer = 0;
                d->state = 2;
                continue;
            }
            d->state = 1;
            const VmValue ops[2] = {vmInt(r ? r->pageCount : 0), vmInt(d->kind == 1 ? 1 : 0)};
            return runProc(ctx, &d->held, endPage, ops, 2);
        }
        case 1: {
            bool a;
            if (int e = popBool(ctx, &a)) return VmValue(e);
            d->answer = a;
            d->state = 2;
            continue;
        }
        case 2: {
            objRelease(ctx, d->held);
            d->held = VM_NULL;
            if (int e = control(ctx, 1, nullptr, 0)) return VmValue(e);
            if (!r) return VmValue(E_VMerror);
            ++r->pageCount;
            d->state = 6;
            if (!d->answer) continue;
            if (d->kind != 1 && (r->pageFlags & PDF_SIGNATURE) && r->signatureCount > 0) {
                // The next position of the sheet; the sheet goes out once every position is painted.
                r->signaturePosition = (r->signaturePosition + 1) % r->signatureCount;
                const bool sheetDone = r->signaturePosition == 0;
                if (sheetDone && d->outputPage) {
                    r->copies = copiesOf(ctx, gs->pageDevice);
                    if (int e = outputReady(ctx, r->copies)) return VmValue(e);
                    r->pageFlags &= ~PDF_KEEP_PAGE;
                    if (r->copies > 0) {
                        vmSetHostState(ctx, kJobOutputting);
                        // The output may wait for frames (images sent first): the sheet ends after them.
                        const int o = control(ctx, 2, nullptr, 0);
                        if (o && o != VM_PUSHED) return VmValue(o);
                        d->state = 3;
                        if (o == VM_PUSHED) return VM_PUSHED;
                        continue;
                    }
                }
                d->state = 4;
                continue;
            }
            d->state = 5;
            if (d->outputPage) {
                r->copies = copiesOf(ctx, gs->pageDevice);
                if (int e = outputReady(ctx, r->copies)) return VmValue(e);
                if (r->copies > 0) {
                    if (d->kind == 1) r->pageFlags |= PDF_KEEP_PAGE;
                    else r->pageFlags &= ~PDF_KEEP_PAGE;
                    vmSetHostState(ctx, kJobOutputting);
                    // The output may wait for frames (images sent first): the page ends after them.
                    const int o = control(ctx, 2, nullptr, 0);
                    if (o && o != VM_PUSHED) return VmValue(o);
                    d->copiesOut = 1;
                    if (o == VM_PUSHED) return VM_PUSHED;
                }
            }
            continue;
        }
        case 3:
            // A sheet of signature positions went out.
            d->state = 4;
            if (int e = stopBandWorkers(ctx)) return VmValue(e);
            continue;
        case 4:
            // The signature's next position.
            d->state = 6;
            if (!r) return VmValue(E_VMerror);
            {
                if (d->outputPage) {
                    if (int e = control(ctx, 3, nullptr, 0)) return VmValue(e);
                    vmSetHostState(ctx, kJobIdle);
                } else {
                    uint8_t one = 1;
                    if (int e = control(ctx, 4, &one, 1)) return VmValue(e);
                }
                if (int e = signatureMove(ctx, r)) return VmValue(e);
                continue;
            }
        case 5:
            // A page that went out (or was not output) ends.
            d->state = 6;
            if (!r) return VmValue(E_VMerror);
            if (d->outputPage) {
                if (d->copiesOut) {
                    d->copiesOut = 0;
                    // The page still ends as every page does (control 3 lets
                    // go of its band record, BeginPage starts the next).
                    if (int e = stopBandWorkers(ctx)) return VmValue(e);
                }
                if (int e = control(ctx, 3, nullptr, 0)) return VmValue(e);
                vmSetHostState(ctx, kJobIdle);
                if (d->kind != 1 && (r->pageFlags & PDF_DUPLEX)) {
                    // The other side of the sheet has its own default matrix.
                    r->pageFlags ^= PDF_FIRST_SIDE;
                    pageAdjustMatrix(ctx, r);
                }
            } else if (d->kind != 1) {
                uint8_t one = 1;
                if (int e = control(ctx, 4, &one, 1)) return VmValue(e);
            }
            continue;
        case 6:
            // A pending interrupt or time-out is raised before the next page starts.
            if (!d->polled && (ctx->interrupt == uint32_t(E_interrupt) || ctx->interrupt == uint32_t(E_timeout))) {
                d->polled = 1;
                VmFrame* const top = ctx->topFrame;
                vmDeliverInterrupt(ctx);
                if (ctx->topFrame != top) return VM_PUSHED;
            }
            d->state = 7;
            if (d->kind == 0) {
                const VmValue ig = dictGetSysName(ctx, ctx->g->systemdict, SN_initgraphics);
                if (ig != VM_EMPTY) return ig;
            }
            continue;
        case 7: {
            const VmValue begin = entry(ctx, gs->pageDevice, "BeginPage");
            d->state = 8;
            if (begin != VM_EMPTY && objIsProcedure(begin)) {
                const VmValue ops[1] = {vmInt(r ? r->pageCount : 0)};
                return runProc(ctx, &d->held, begin, ops, 1);
            }
            continue;
        }
        default: return 0;
        }
    }
}

}  // namespace

int pageDeviceSheetPending(const GsState* a, const GsState* b) {
    const PageDeviceRecord* r = a->pd;
    if (!r) return 0;
    if ((r->pageFlags & PDF_DUPLEX) && !(r->pageFlags & PDF_FIRST_SIDE)) return 1;
    if ((r->pageFlags & PDF_SIGNATURE) && r->signaturePosition != 0) {
        const PageDeviceRecord* q = b ? b->pd : nullptr;
        if (!q || !(q->pageFlags & PDF_SIGNATURE) || q != r) return 1;
    }
    return 0;
}

int pageDeviceSwitch(VmContext* ctx, GsState* target, int (*cont)(VmContext*, DeviceNode*, VmValue), VmValue object) {
    GsState* gs = gsCurrent(ctx);
    VmFrame* f = vmPushFrameNamed(ctx, setdeviceStep, setdeviceCleanup, 0, SN_at_setdevice, sizeof(SetdeviceFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmSubsystems().fontPageRelease(ctx);
    auto* d = vmFrameDataAs<SetdeviceFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->request = d->held = d->report = d->policies = VM_NULL;
    d->reinstate = 1;
    d->finished = 1;  // the restore stands whatever the device procedures do
    d->cont = cont;
    objAddRef(object);
    d->contObject = object ? object : VM_NULL;
    d->transmitForced = uint8_t(pageDeviceSheetPending(gs, target));
    objAddRef(gs->pageDevice);
    d->prevDict = gs->pageDevice;
    d->prevRecord = gs->pd;
    d->state = 0;
    return VM_PUSHED;
}

int opCurrentpagedevice(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    if (vmIsType(gs->pageDevice, VT_DICT)) {
        VmDict* d = vmDictOf(gs->pageDevice);
        if (PageDeviceRecord* r = gs->pd) {
            if (r->pageFlags & PDF_DUPLEX) dictPut(ctx, d, named(ctx, "FirstSide"), vmBool(r->pageFlags & PDF_FIRST_SIDE));
            if (r->hwPageCount > 0) dictPut(ctx, d, named(ctx, "HWPageCount"), vmInt(r->hwPageCount));
        }
        return vmPushRef(ctx, gs->pageDevice);
    }
    VmDict* d = vmNewDict(ctx, 1, vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    return vmPush(ctx, vmVal(d));
}

int opErasepage(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (!(gs->devFlags & DEV_PAGE)) return 0;
    if (PageDeviceRecord* r = gs->pd)
        if ((r->pageFlags & PDF_SIGNATURE) && r->signaturePosition != 0 && r->pagePath[1]) return devErasePage(ctx);
    uint8_t one = 1;
    const int e = control(ctx, 4, &one, 1);
    // What the erased page held of the interpreter's per-page data goes with it.
    vmSubsystems().fontPageRelease(ctx);
    return e;
}

int opNulldevice(VmContext* ctx, VmOperator*) {
    if (int e = devPush(ctx, devFindDescriptor(ctx, "@null"))) return e;
    GsState* gs = gsCurrent(ctx);
    float m[6];
    gsDefaultMatrix(ctx, m);
    gsSetUserMatrix(ctx, gs, m);
    PathObj* p = pathNew(ctx, 0);
    if (!p) return E_VMerror;
    const VmValue empty = shapeEmpty(ctx);
    if (!vmIsCode(empty)) p->shape = shapeOf(empty);
    if (gs->clip) pathRelease(ctx, gs->clip);
    gs->clip = p;
    return 0;
}

int opSetpagedevice(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue q = vmArg(ctx, 0);
    if (!vmIsType(q, VT_DICT)) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    const bool first = !vmIsType(gs->pageDevice, VT_DICT) || !gs->pd;
    if (first && absent(dictGet(ctx, vmDictOf(q), named(ctx, "OutputDevice")))) return E_configurationerror;
    VmFrame* f = vmPushFrameNamed(ctx, setdeviceStep, setdeviceCleanup, 0, SN_at_setdevice, sizeof(SetdeviceFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<SetdeviceFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->held = d->report = d->policies = VM_NULL;
    objAddRef(q);
    d->request = q;
    d->prevDict = VM_NULL;
    // Screens made without a page device took 72 dots per inch.
    d->checkScreens = 1;
    d->screenRes[0] = gs->pd && gs->pd->xres > 0 ? gs->pd->xres : 72;
    d->screenRes[1] = gs->pd && gs->pd->yres > 0 ? gs->pd->yres : 72;
    if (!first) {
        objAddRef(gs->pageDevice);
        d->prevDict = gs->pageDevice;
        d->prevRecord = gs->pd;
        d->state = 0;
    } else {
        d->state = 18;
    }
    vmPop(ctx, 1);
    return VM_PUSHED;
}

int opShowpage(VmContext* ctx, VmOperator* op) {
    GsState* gs = gsCurrent(ctx);
    if (gs->devFlags & DEV_NULL) return 0;
    if (!(gs->devFlags & DEV_PAGE)) return E_invalidaccess;
    VmFrame* f = vmPushFrameNamed(ctx, showpageStep, showpageCleanup, 0, SN_at_showpage, sizeof(ShowpageFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmSubsystems().fontPageRelease(ctx);
    auto* d = vmFrameDataAs<ShowpageFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->held = VM_NULL;
    d->kind = op ? op->h.length : 0;
    if (d->kind == 1 && upBool(ctx, upBoolIndex("copypageL3"))) d->kind = 2;
    d->outputPage = gs->pd && (gs->pd->pageFlags & PDF_OUTPUT_PAGE);
    return VM_PUSHED;
}
