// Procedure binding: bind replaces executable names that denote operators by
// the operators and turns the procedure into a compiled procedure whose
// elements are all operator-kind objects; idiom sets (the IdiomSet resource
// category) substitute whole procedures when IdiomRecognition is on.
#include <cstring>

#include "vmprivate.h"

namespace {

constexpr int kMaxBindDepth = 256;

bool isPacked(VmArray* a) { return a->storage && a->storage->packed; }

int bindNeededAt(VmValue p, int depth) {
    if (!vmIsType(p, VT_ARRAY) || depth > kMaxBindDepth) return 0;
    VmArray* a = vmArr(p);
    if (!isPacked(a) && !(a->h.attrs & A_WRITE)) return 0;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) return 1;
        if (vmIsType(e, VT_ARRAY) && bindNeededAt(e, depth + 1)) return 1;
    }
    return 0;
}

// The first definition of the name on the dictionary stack, or 0.
VmValue lookupTop(VmContext* ctx, VmValue name) {
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        VmDict* d = ctx->dstack[i];
        const int slot = dictFindSlot(ctx, d->storage, vmLiteral(name));
        if (slot >= 0) return d->storage->values[slot];
    }
    return 0;
}

VmValue bindAt(VmContext* ctx, VmValue p, int depth);

int bindElements(VmContext* ctx, VmArray* a, int depth) {
    bool names = false;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) names = true;
    }
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) {
            const VmValue v = lookupTop(ctx, e);
            if (vmIsType(v, VT_OPERATOR) && (vmObj(v)->attrs & A_XOPER) && !vmIsElementBox(vmOpOf(v))) {
                objAddRef(v);
                a->elems[i] = v;
            }
        } else if (vmIsType(e, VT_ARRAY)) {
            VmArray* inner = vmArr(e);
            const bool executable = (inner->h.attrs & (A_EXEC | A_XARRAY)) != 0;
            if (executable && ((inner->h.attrs & A_WRITE) || isPacked(inner)) && !(inner->h.attrs & A_BOUND)) {
                const VmValue r = bindAt(ctx, e, depth + 1);
                if (vmIsCode(r)) return int(r);
                if (r != e) {
                    objRelease(ctx, a->elems[i]);
                    a->elems[i] = r;
                } else {
                    objRelease(ctx, r);
                }
            }
        }
    }
    if (!names) return 0;
    const int global = (a->h.attrs & A_GLOBAL) ? 8 : 0;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsType(e, VT_OPERATOR)) continue;
        const VmValue box = vmMakeElementBox(ctx, e, global);
        if (vmIsCode(box)) return int(box);
        a->elems[i] = box;  // the box took the element's reference
    }
    a->h.attrs |= A_BOUND;
    if (a->storage) a->storage->bindMark = 1;
    return 0;
}

// The bound procedure with a new reference (the same array), or an error code.
VmValue bindAt(VmContext* ctx, VmValue p, int depth) {
    if (depth > kMaxBindDepth) return VmValue(E_limitcheck);
    VmArray* a = vmArr(p);
    if (a->h.length == 0 || (a->h.attrs & A_BOUND)) {
        objAddRef(p);
        return p;
    }
    if (int e = vmSaveArrayStorage(ctx, a)) return VmValue(e);
    if (int e = bindElements(ctx, a, depth)) return VmValue(e);
    objAddRef(p);
    return p;
}

int templateEqual(VmContext* ctx, VmValue a, VmValue b, int depth) {
    if (objEqual(ctx, a, b)) return 1;
    if (depth > 10 || !vmIsHeap(a) || !vmIsHeap(b)) return 0;
    VmObject* oa = vmObj(a);
    VmObject* ob = vmObj(b);
    if (oa->type == VT_OPERATOR && ob->type == VT_OPERATOR) {
        const VmOperator* x = vmOpOf(a);
        const VmOperator* y = vmOpOf(b);
        if (vmIsElementBox(x) != vmIsElementBox(y) && (vmIsElementBox(x) || vmIsElementBox(y))) {
            const VmValue vx = vmIsElementBox(x) ? (x->proc == elemExecName ? (x->name | VM_EXECBIT) : x->name) : a;
            const VmValue vy = vmIsElementBox(y) ? (y->proc == elemExecName ? (y->name | VM_EXECBIT) : y->name) : b;
            return objEqual(ctx, vx, vy);
        }
        return x->proc == y->proc && x->name == y->name && x->arg == y->arg;
    }
    if (oa->type == VT_ARRAY && ob->type == VT_ARRAY && oa->length == ob->length) {
        for (int32_t i = 0; i < oa->length; ++i)
            if (!templateEqual(ctx, objArrayGet(vmArr(a), i), objArrayGet(vmArr(b), i), depth + 1)) return 0;
        return 1;
    }
    return 0;
}

// The substitute of the first (template, substitute) pair whose template equals the procedure.
VmValue idiomSetLookup(VmContext* ctx, VmValue proc, VmDict* set) {
    VmDictStorage* st = set->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], inst = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsType(inst, VT_DICT)) continue;
        VmDictStorage* is = vmDictOf(inst)->storage;
        for (uint32_t j = 0; j < is->capacity; ++j) {
            const VmValue ik = is->keys[j], pair = is->values[j];
            if (ik == VM_EMPTY || ik == VM_NULL || !vmIsType(pair, VT_ARRAY) || vmObj(pair)->length != 2) continue;
            if (templateEqual(ctx, objArrayGet(vmArr(pair), 0), proc, 0)) {
                const VmValue sub = objArrayGet(vmArr(pair), 1);
                if (sub != VM_NULL) return sub;
            }
        }
    }
    return 0;
}

VmDict* idiomSet(VmContext* ctx, bool local) {
    if (local) {
        const VmValue res = ctx->userdict ? dictGetSysName(ctx, ctx->userdict, SN_Resources) : VM_EMPTY;
        if (!vmIsType(res, VT_DICT)) return nullptr;
        const VmValue s = dictGetSysName(ctx, vmDictOf(res), SN_IdiomSet);
        return vmIsType(s, VT_DICT) ? vmDictOf(s) : nullptr;
    }
    const VmValue cd = dictGetSysName(ctx, ctx->g->systemdict, SN_categorydict);
    if (!vmIsType(cd, VT_DICT)) return nullptr;
    const VmValue cat = dictGetSysName(ctx, vmDictOf(cd), SN_IdiomSet);
    if (!vmIsType(cat, VT_DICT)) return nullptr;
    const VmValue inst = dictGetSysName(ctx, vmDictOf(cat), SN_Instances);
    return vmIsType(inst, VT_DICT) ? vmDictOf(inst) : nullptr;
}

int opBind(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue p = vmArg(ctx, 0);
    if (!vmIsHeap(p)) return E_typecheck;
    if (vmObj(p)->type == VT_OPERATOR) return 0;
    if (vmObj(p)->type != VT_ARRAY) return E_typecheck;
    if (!bindNeededAt(p, 0)) return 0;
    VmValue r = bindAt(ctx, p, 0);
    if (vmIsCode(r)) return int(r);
    static int recognition = upBoolIndex("IdiomRecognition");
    if (upBool(ctx, recognition)) {
        VmValue sub = 0;
        if (!(vmObj(r)->attrs & A_GLOBAL) && !ctx->allocMode)
            if (VmDict* s = idiomSet(ctx, true)) sub = idiomSetLookup(ctx, r, s);
        if (!sub)
            if (VmDict* s = idiomSet(ctx, false)) sub = idiomSetLookup(ctx, r, s);
        if (sub) {
            objAddRef(sub);
            objRelease(ctx, r);
            r = sub;
        }
    }
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = r;
    return 0;
}

}  // namespace

int bindNeeded(VmContext*, VmValue procedure) { return bindNeededAt(procedure, 0); }

VmValue bindProcedure(VmContext* ctx, VmValue procedure) {
    if (!vmIsType(procedure, VT_ARRAY)) return VmValue(E_typecheck);
    return bindAt(ctx, procedure, 0);
}

extern const VmOperatorDef kVmBindOperators[] = {
    {opBind, SN_bind, 0},
    {nullptr, 0, 0},
};
