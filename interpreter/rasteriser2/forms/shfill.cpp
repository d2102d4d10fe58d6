// shfill: paints a shading over the current clip, as a fill of the clip
// region with a shading pattern whose pattern space is the current user space.
#include "formsprivate.h"

namespace {

struct ShfillFrame {
    int32_t stage;
    int32_t saved;     // the gsave of the operator is outstanding
    VmValue instance;  // counted, once made
    ShadingLookupRun lookup;
};

int shfillCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<ShfillFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->saved) {
        d->saved = 0;
        gsRestore(ctx);
    }
    objRelease(ctx, d->instance);
    d->instance = VM_NULL;
    shadingLookupRunFree(ctx, &d->lookup);
    return 1;
}

VmValue systemOperator(VmContext* ctx, int sysName) {
    const VmValue op = dictGetSysName(ctx, ctx->g->systemdict, sysName);
    return op == VM_EMPTY ? VmValue(E_undefined) : op;
}

// The shading as a pattern dictionary takes it: shfill ignores Background,
// so a shading that has one is copied without it.
VmValue withoutBackground(VmContext* ctx, VmValue shading) {
    VmDict* src = vmDictOf(shading);
    const VmValue bg = nameSystem(ctx, SN_Background);
    if (dictGet(ctx, src, bg) == VM_EMPTY) {
        objAddRef(shading);
        return shading;
    }
    VmDictStorage* st = src->storage;
    VmDict* nd = vmNewDict(ctx, int64_t(st->count), (src->h.attrs & A_GLOBAL) ? 1 : 0);
    if (!nd) return VmValue(E_VMerror);
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL || k == bg) continue;
        const VmValue v = st->values[i];
        objAddRef(v);
        if (int e = dictPut(ctx, nd, k, v)) {
            objRelease(ctx, v);
            objRelease(ctx, vmVal(nd));
            return VmValue(e);
        }
    }
    return vmVal(nd);
}

// << /PatternType 2 /Shading shading >>
VmValue patternDict(VmContext* ctx, VmValue shading) {
    const VmValue sh = withoutBackground(ctx, shading);
    if (vmIsCode(sh)) return sh;
    VmDict* pd = vmNewDict(ctx, 2, vmAllocGlobal(ctx));
    if (!pd) {
        objRelease(ctx, sh);
        return VmValue(E_VMerror);
    }
    int e = dictPutSysName(ctx, pd, SN_PatternType, vmInt(2));
    if (!e && (e = dictPutSysName(ctx, pd, SN_Shading, sh))) objRelease(ctx, sh);
    else if (e) objRelease(ctx, sh);
    if (e) {
        objRelease(ctx, vmVal(pd));
        return VmValue(e);
    }
    return vmVal(pd);
}

VmValue shfillStep(VmFrame* f) {
    auto* d = vmFrameDataAs<ShfillFrame>(f);
    VmContext* ctx = f->ctx;
    switch (d->stage) {
    case 0: {
        const VmValue pd = patternDict(ctx, vmArg(ctx, 0));
        if (vmIsCode(pd)) return pd;
        int e = gsSave(ctx);
        if (e && e != VM_NOTHANDLED) {
            objRelease(ctx, pd);
            return VmValue(e);
        }
        d->saved = 1;
        vmPop(ctx, 1);
        d->stage = 1;
        // A shading pattern's instance is made at once.
        e = patternMakeInstance(ctx, pd, VM_EMPTY, &d->instance);
        objRelease(ctx, pd);
        if (e && e != VM_PUSHED) return VmValue(e);
        return VmValue(VM_PUSHED);
    }
    case 1: {
        if (!vmIsHeap(d->instance)) return VmValue(E_undefinedresult);
        // A free-form mesh left open is the operator's error, whichever device would meet it.
        if (const PatternRecord* p = patternOf(d->instance); p && p->shading && !shadingTrianglesClose(p->shading))
            return VmValue(E_rangecheck);
        d->stage = 10;
        [[fallthrough]];
    }
    case 10: {
        // An Indexed mesh's lookup procedure runs over its entries first.
        const PatternRecord* p = patternOf(d->instance);
        if (const VmValue r = shadingLookupStep(ctx, p ? p->shading : nullptr, &d->lookup)) return r;
        d->stage = 2;
        if (int e = vmPush(ctx, nameSystem(ctx, SN_Pattern))) return VmValue(e);
        return systemOperator(ctx, SN_setcolorspace);
    }
    case 2: {
        d->stage = 3;
        const VmValue inst = d->instance;
        d->instance = VM_NULL;
        if (int e = vmPush(ctx, inst)) {
            objRelease(ctx, inst);
            return VmValue(e);
        }
        return systemOperator(ctx, SN_setcolor);
    }
    case 3: d->stage = 4; return systemOperator(ctx, SN_clippath);
    case 4: d->stage = 5; return systemOperator(ctx, SN_fill);
    case 5: {
        d->stage = 6;
        d->saved = 0;
        const int r = gsRestore(ctx);
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    default: return 0;
    }
}

int opShfill(VmContext* ctx, VmOperator* op) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (!vmIsType(vmArg(ctx, 0), VT_DICT)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, shfillStep, shfillCleanup, 0, SN__, sizeof(ShfillFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    // An error of the shading (its dictionary read in the first step) is shfill's.
    if (op && vmIsName(op->name)) f->name = op->name;
    auto* d = vmFrameDataAs<ShfillFrame>(f);
    d->stage = 0;
    d->saved = 0;
    d->instance = VM_NULL;
    d->lookup = ShadingLookupRun{};
    return VM_PUSHED;
}

}  // namespace

void formsRegisterShfill() { vmRegisterNamedOperator("shfill", opShfill); }
