// Deep copy of objects into global VM (kind 0) or into the VM of each part
// (kind 2), with cycles detected through the chain of containers being copied.
#include "vmprivate.h"

namespace {

using Chain = VmCopyChain;

bool inChain(const Chain* c, VmValue v) {
    // Containers are compared by value, so this finds the object itself further up the chain and
    // not an equal one.
    for (; c; c = c->outer)
        if (c->object == v) return true;
    return false;
}

VmValue copyKind(VmContext* ctx, VmValue v, const Chain* chain, int kind, int depth);

uint32_t attrsFor(VmObject* o, int kind) { return kind == 0 ? (o->attrs | A_GLOBAL) : o->attrs; }

// The result is either a reference the caller owns or an error code, which callers tell apart with
// vmIsCode. A failing branch releases its half-built copy before it returns.
VmValue copyKind(VmContext* ctx, VmValue v, const Chain* chain, int kind, int depth) {
    if (!vmIsHeap(v)) return v;
    // A container met again inside itself is not copied a second time. The source value comes back
    // with one more reference, which ends the recursion and still gives the caller a reference to
    // own.
    if (inChain(chain, v)) {
        objAddRef(v);
        return v;
    }
    if (depth > 1000) return VmValue(E_limitcheck);
    VmObject* o = vmObj(v);
    // Kind 0 forces 8 for the whole tree, while other kinds take the bit from the object at hand,
    // so a mixed tree keeps each part where its source lives.
    const int global = kind == 0 ? 8 : int(o->attrs & A_GLOBAL);
    const Chain link{v, chain};
    switch (o->type) {
    case VT_OPERATOR: {
        VmOperator* src = vmOpOf(v);
        if (src->h.perType & 1) return VmValue(E_limitcheck);
        auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), global));
        if (!op) return VmValue(E_VMerror);
        *op = *src;
        // The struct assignment also brought the source's reference count, name and arg. All three
        // are reset before the first nested copy, because a failure there releases op while the
        // source still owns those values.
        op->h.refs = 1;
        op->h.attrs = attrsFor(o, kind);
        op->h.perType = src->h.perType & 2;
        op->name = VM_NULL;
        op->arg = VM_NULL;
        const VmValue name = copyKind(ctx, src->name, &link, kind, depth + 1);
        if (vmIsCode(name)) {
            objRelease(ctx, vmVal(op));
            return name;
        }
        op->name = name;
        if (src->h.perType & 2) {
            const VmValue arg = copyKind(ctx, src->arg, &link, kind, depth + 1);
            if (vmIsCode(arg)) {
                objRelease(ctx, vmVal(op));
                return arg;
            }
            op->arg = arg;
        }
        return vmVal(op);
    }
    case VT_DICT: {
        VmDict* src = vmDictOf(v);
        VmDict* d = vmNewDict(ctx, src->storage->capacity, global);
        if (!d) return VmValue(E_VMerror);
        d->h.attrs = attrsFor(o, kind) & ~A_ONDSTACK;
        d->storage->attr = src->storage->attr;
        VmDictStorage* st = src->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            if (st->keys[i] == VM_EMPTY || st->keys[i] == VM_NULL) continue;
            const VmValue k = copyKind(ctx, st->keys[i], &link, kind, depth + 1);
            if (vmIsCode(k)) {
                objRelease(ctx, vmVal(d));
                return k;
            }
            const VmValue val = copyKind(ctx, st->values[i], &link, kind, depth + 1);
            if (vmIsCode(val)) {
                objRelease(ctx, k);
                objRelease(ctx, vmVal(d));
                return val;
            }
            // The key reference is given up on both outcomes, the value's only on failure: after a
            // successful put the dictionary holds it.
            const int e = dictPut(ctx, d, k, val);
            objRelease(ctx, k);
            if (e) {
                objRelease(ctx, val);
                objRelease(ctx, vmVal(d));
                return VmValue(e);
            }
        }
        // A colorant map is shared by reference instead of being copied. An attachment of another
        // type is left off the copy.
        if (st->attached && st->attached->type == VT_COLORANTMAP) {
            objAddRef(vmVal(st->attached));
            d->storage->attached = st->attached;
        }
        return vmVal(d);
    }
    case VT_REAL: {
        VmReal* r = (o->attrs & A_INT64) ? vmNewInt64(ctx, vmRealOf(v)->i) : vmNewReal(ctx, vmRealOf(v)->f);
        return r ? vmVal(r) : VmValue(E_VMerror);
    }
    case VT_PDFREF: objAddRef(v); return v;
    case VT_STRING: {
        VmString* s = vmNewStringFrom(ctx, vmStr(v)->chars, size_t(o->length), global);
        return s ? vmVal(s) : VmValue(E_VMerror);
    }
    case VT_FILE: {
        FileStream* fs = vmFileOf(v)->stream;
        // Of the files, only a reusable stream can be copied; a file without a stream also ends in
        // E_limitcheck.
        if (!fs || fs->filterName != SN_ReusableStreamDecode) return VmValue(E_limitcheck);
        return vmSubsystems().filterCopyReusable(ctx, vmFileOf(v), global);
    }
    case VT_ARRAY: {
        VmArray* src = vmArr(v);
        VmArray* a = vmNewArray(ctx, o->length, global);
        if (!a) return VmValue(E_VMerror);
        // The elements are copied unboxed, so the copy is an ordinary
        // procedure: it keeps no compiled flag.
        a->h.attrs = attrsFor(o, kind) & ~A_BOUND;
        for (int32_t i = 0; i < o->length; ++i) {
            const VmValue e = copyKind(ctx, objArrayGet(src, i), &link, kind, depth + 1);
            if (vmIsCode(e)) {
                objRelease(ctx, vmVal(a));
                return e;
            }
            a->elems[i] = e;
        }
        return vmVal(a);
    }
    default: return VmValue(E_limitcheck);
    }
}

}  // namespace

VmValue objDeepCopyKind(VmContext* ctx, VmValue v, const VmCopyChain* chain, int kind) {
    int depth = 0;
    // Levels already open in the caller's chain count towards the limit of 1000. With three outer
    // containers the copy starts at depth 3; a longer chain stops counting at 1001, which is
    // enough for copyKind to refuse.
    for (const VmCopyChain* c = chain; c && depth <= 1000; c = c->outer) ++depth;
    return copyKind(ctx, v, chain, kind, depth);
}

VmValue objDeepCopy(VmContext* ctx, VmValue v) {
    const uint32_t mode = ctx->allocMode;
    // Numbers are created by calls that take no global argument, so the context's mode is set to
    // the same 8 for the whole copy. Errors come back as values, so the old mode is restored on
    // failure too.
    ctx->allocMode = 8;
    const VmValue r = copyKind(ctx, v, nullptr, 0, 0);
    ctx->allocMode = mode;
    return r;
}

VmValue objDeepCopySameVM(VmContext* ctx, VmValue v) { return copyKind(ctx, v, nullptr, 2, 0); }

bool objOutlivesRestores(VmContext* ctx, VmValue v) {
    return !vmIsHeap(v) || (vmObj(v)->attrs & A_GLOBAL) || ctx->saveLevel == 0;
}

VmValue objKeepPastRestore(VmContext* ctx, VmValue v) {
    // Either way the caller ends up with a reference of its own, or with the error code of a
    // failed copy.
    if (objOutlivesRestores(ctx, v)) {
        objAddRef(v);
        return v;
    }
    return objDeepCopy(ctx, v);
}
