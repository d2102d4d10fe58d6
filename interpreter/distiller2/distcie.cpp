// The capture of a CIE-based space's decode procedures: the request
// "dist_capture_cie" samples each procedure at evenly spaced points of its
// range (9 for the first stage, 18 for DecodeABC after a table and for
// DecodeLMN) in a pushed frame, and keeps inputs and outputs as 32-bit floats
// in a sample dictionary of the job, under the digest of the space array.
#include <cstring>

#include "colour.h"
#include "colourops.h"
#include "distiller2.h"
#include "distshading.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int kFirstStage = 9;
constexpr int kSecondStage = 18;

struct Task {
    char key;
    VmValue procedure;  // not counted: the space array keeps it; VM_NULL for none
    float min, max;
    int32_t count;
};

struct CieFrame {
    DistContent* content;
    VmValue space;   // counted: keeps the procedures alive
    VmValue digest;  // counted 16-byte string
    VmDict* samples;  // counted
    Task tasks[13];
    int32_t taskCount;
    int32_t task;
    int32_t index;
    int32_t state;  // 0 set up the task, 1 push the next input, 2 take the result
    int32_t stored;
};

VmValue procAt(VmContext* ctx, VmDict* d, int key, int i, int n) {
    const VmValue v = dictGetSysName(ctx, d, key);
    if (n == 1) return vmIsHeap(v) ? v : VM_NULL;
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != n) return VM_NULL;
    const VmValue p = objArrayGet(vmArr(v), i);
    return vmIsHeap(p) ? p : VM_NULL;
}

void rangeAt(VmContext* ctx, VmDict* d, int key, int i, int n, float* min, float* max) {
    *min = 0;
    *max = 1;
    const VmValue v = dictGetSysName(ctx, d, key);
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != 2 * n) return;
    float a = 0, b = 1;
    if (objGetFloat(objArrayGet(vmArr(v), 2 * i), &a) && objGetFloat(objArrayGet(vmArr(v), 2 * i + 1), &b)) {
        *min = a;
        *max = b;
    }
}

// The sampling tasks of a family in the order of the capture: D to G, A to C, L to N.
int tasksOf(VmContext* ctx, VmDict* d, int32_t family, Task* out) {
    int n = 0;
    auto add = [&](char key, int procKey, int rangeKey, int i, int of, int count) {
        Task& t = out[n++];
        t.key = key;
        t.procedure = procAt(ctx, d, procKey, i, of);
        rangeAt(ctx, d, rangeKey, i, of, &t.min, &t.max);
        t.count = count;
    };
    const bool table = family == FAM_CIEDEF || family == FAM_CIEDEFG;
    if (table) {
        const int k = family == FAM_CIEDEF ? 3 : 4;
        for (int i = 0; i < k; ++i)
            add(char('D' + i), k == 3 ? SN_DecodeDEF : SN_DecodeDEFG, k == 3 ? SN_RangeDEF : SN_RangeDEFG, i, k,
                kFirstStage);
    }
    if (family == FAM_CIEA) {
        add('A', SN_DecodeA, SN_RangeA, 0, 1, kFirstStage);
    } else {
        for (int i = 0; i < 3; ++i)
            add(char('A' + i), SN_DecodeABC, SN_RangeABC, i, 3, table ? kSecondStage : kFirstStage);
    }
    for (int i = 0; i < 3; ++i) add(char('L' + i), SN_DecodeLMN, SN_RangeLMN, i, 3, kSecondStage);
    return n;
}

VmString* sampleString(VmContext* ctx, VmDict* samples, char key) {
    const char text[2] = {key, 0};
    const VmValue v = dictGet(ctx, samples, nameFromCString(ctx, text));
    return vmIsType(v, VT_STRING) ? vmStr(v) : nullptr;
}

void putFloat(VmString* s, int32_t at, float v) { std::memcpy(s->chars + size_t(at) * 4, &v, 4); }

int storeCapture(VmContext* ctx, CieFrame* d) {
    DistState* state = d->content->job;
    if (!state->cieCaptures) return E_VMerror;
    const VmValue key = nameIntern(ctx, vmStr(d->digest)->chars, size_t(vmStr(d->digest)->h.length));
    if (vmIsCode(key)) return int(key);
    objAddRef(vmVal(d->samples));
    const int e = dictPut(ctx, state->cieCaptures, key, vmVal(d->samples));
    if (e) objRelease(ctx, vmVal(d->samples));
    return e;
}

int cieCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<CieFrame>(f);
    VmContext* ctx = f->ctx;
    // The samples taken so far are kept, also after an error.
    if (!d->stored && d->samples && d->digest) storeCapture(ctx, d);
    d->stored = 1;
    if (d->samples) objRelease(ctx, vmVal(d->samples));
    if (d->digest) objRelease(ctx, d->digest);
    if (d->space) objRelease(ctx, d->space);
    d->samples = nullptr;
    d->digest = d->space = 0;
    return 1;
}

VmValue cieStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CieFrame>(f);
    for (;;) {
        if (d->task >= d->taskCount) return 0;
        const Task& t = d->tasks[d->task];
        VmString* s = sampleString(ctx, d->samples, t.key);
        if (!s) return VmValue(E_VMerror);
        const float step = t.count > 1 ? (t.max - t.min) / float(t.count - 1) : 0.0f;
        switch (d->state) {
        case 0:
            d->index = 0;
            if (t.procedure == VM_NULL) {
                // No such procedure: the outputs are the inputs.
                for (int32_t i = 0; i < t.count; ++i) {
                    const float in = t.min + float(i) * step;
                    putFloat(s, i, in);
                    putFloat(s, t.count + i, in);
                }
                ++d->task;
                continue;
            }
            d->state = 1;
            continue;
        case 1: {
            if (ctx->limit - ctx->top < 1 && !vmGrowOperandStack(ctx, 1))
                return VmValue(ctx->growError ? ctx->growError : E_stackoverflow);
            const float in = t.min + float(d->index) * step;
            putFloat(s, d->index, in);
            VmValue r = 0;
            if (int e = vmMakeReal(ctx, in, &r)) return VmValue(e);
            if (int e = vmPush(ctx, r)) {
                objRelease(ctx, r);
                return VmValue(e);
            }
            d->state = 2;
            return t.procedure;
        }
        default: {
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            float out = 0;
            const VmValue v = vmArg(ctx, 0);
            if (!vmIsNumber(v) || !objGetFloat(v, &out)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            putFloat(s, t.count + d->index, out);
            if (++d->index < t.count) {
                d->state = 1;
                continue;
            }
            d->state = 0;
            ++d->task;
            continue;
        }
        }
    }
}

VmDict* newSampleDict(VmContext* ctx, const Task* tasks, int count) {
    VmDict* d = vmNewDict(ctx, 10, 0);
    if (!d) return nullptr;
    for (int i = 0; i < count; ++i) {
        VmString* s = vmNewString(ctx, 8 * tasks[i].count, 0);
        if (!s) {
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
        std::memset(s->chars, 0, size_t(8 * tasks[i].count));
        const char text[2] = {tasks[i].key, 0};
        if (dictPut(ctx, d, nameFromCString(ctx, text), vmVal(s))) {
            objRelease(ctx, vmVal(s));
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
    }
    return d;
}

}  // namespace

int distCaptureCie(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue name = vmLiteral(vmArg(ctx, 0));
    if (!vmIsName(name)) return E_typecheck;
    const int sn = nameSystemIndex(ctx, name);
    int32_t family = 0;
    if (sn == SN_CIEBasedA) family = FAM_CIEA;
    else if (sn == SN_CIEBasedABC) family = FAM_CIEABC;
    else if (sn == SN_CIEBasedDEF) family = FAM_CIEDEF;
    else if (sn == SN_CIEBasedDEFG) family = FAM_CIEDEFG;
    if (!family) return E_typecheck;
    const VmValue space = vmArg(ctx, 1);
    if (!vmIsType(space, VT_ARRAY)) return E_typecheck;
    const VmValue dict = colourGetCIEDict(ctx, space, family);
    if (vmIsCode(dict)) return int(dict);
    if (!vmIsType(dict, VT_DICT) || colourSpaceFamily(ctx, space) != family) return dict ? E_typecheck : E_VMerror;
    const VmValue digest = distObjectDigest(ctx, space);
    if (!vmIsType(digest, VT_STRING)) return vmIsCode(digest) ? int(digest) : E_VMerror;
    Task tasks[13];
    const int count = tasksOf(ctx, vmDictOf(dict), family, tasks);
    VmDict* samples = newSampleDict(ctx, tasks, count);
    DistState* state = content->job;
    if (samples && !state->cieCaptures) state->cieCaptures = vmNewDict(ctx, 10, 0);
    if (!samples || !state->cieCaptures) {
        if (samples) objRelease(ctx, vmVal(samples));
        objRelease(ctx, digest);
        return E_VMerror;
    }
    VmFrame* f = vmPushFrameValue(ctx, cieStep, cieCleanup, 0, nameFromCString(ctx, "dist_capture_cie"),
                                  sizeof(CieFrame));
    if (vmFrameFailed(f)) {
        objRelease(ctx, vmVal(samples));
        objRelease(ctx, digest);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<CieFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->content = content;
    objAddRef(space);
    d->space = space;
    d->digest = digest;
    d->samples = samples;
    std::memcpy(d->tasks, tasks, sizeof tasks);
    d->taskCount = count;
    vmPop(ctx, 2);
    return VM_PUSHED;
}

VmDict* distFindCieCapture(VmContext* ctx, DistState* state, VmValue space) {
    if (!state->cieCaptures) return nullptr;
    const VmValue digest = distObjectDigest(ctx, space);
    if (!vmIsType(digest, VT_STRING)) return nullptr;
    const VmValue key = nameIntern(ctx, vmStr(digest)->chars, size_t(vmStr(digest)->h.length));
    objRelease(ctx, digest);
    if (vmIsCode(key)) return nullptr;
    const VmValue v = dictGet(ctx, state->cieCaptures, key);
    return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr;
}
