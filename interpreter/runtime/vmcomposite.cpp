// Composite-object operators: arrays, packed arrays, strings, dictionaries as
// containers, text conversion and the user-object table.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "vmprivate.h"

namespace {

// In an array with A_BOUND, values other than operators sit inside element boxes, so its slots
// must be read through objArrayGet and written through storeElement or with boxes made beforehand.
inline bool isCompiled(VmArray* a) { return a->h.attrs & A_BOUND; }

// The element box that holds a value in a compiled procedure.
VmValue makeBox(VmContext* ctx, VmValue v, int global) {
    // The box takes over the caller's reference to v without adding one. On failure an error code
    // comes back in place of an object, to be tested with vmIsCode, and v still belongs to the
    // caller.
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), global));
    if (!op) return VmValue(E_VMerror);
    op->h = VmObject{1, A_XOPER | A_EXEC | uint32_t(global ? uint32_t(A_GLOBAL) : 0u), VT_OPERATOR, 2, 0, 0};
    op->arg = VM_NULL;
    op->h.perType = 0;
    if (vmIsHeap(v)) {
        VmObject* o = vmObj(v);
        // The procedure chosen here fixes what happens when execution reaches the element. Arrays
        // take elemPushRef even when executable, because a procedure nested in a PostScript
        // procedure is pushed and not run.
        if (o->type != VT_ARRAY && (o->attrs & (A_EXEC | A_XARRAY)))
            op->proc = elemExecHeap;
        else
            op->proc = elemPushRef;
        op->name = v;
    } else if (vmIsName(v) && (v & VM_EXECBIT)) {
        // The name is kept in literal form, and elemExecName is the only sign that it was
        // executable; objArrayGet relies on this to put the bit back.
        op->proc = elemExecName;
        op->name = vmLiteral(v);
    } else if (vmIsSpecial(v) && (v & VM_EXECBIT)) {
        op->proc = elemExecImmediate;
        op->name = v;
    } else {
        op->proc = elemPush;
        op->name = v;
    }
    return vmVal(op);
}

}  // namespace

// Gives code outside this file's unnamed namespace access to makeBox, under the same ownership
// rules.
VmValue vmMakeElementBox(VmContext* ctx, VmValue v, int global) { return makeBox(ctx, v, global); }

namespace {

// Stores a value (its reference moves) into an element slot.
int storeElement(VmContext* ctx, VmArray* a, int64_t i, VmValue v) {
    // Operators go into a compiled array as they are; any other value is boxed first. If the box
    // cannot be made, the slot is unchanged and the caller still owns v.
    if (isCompiled(a) && !vmIsType(v, VT_OPERATOR)) {
        const VmValue box = makeBox(ctx, v, a->h.attrs & A_GLOBAL);
        if (vmIsCode(box)) return int(box);
        v = box;
    }
    // The old value is released only after the slot holds the new one, so the slot never refers to
    // a released object.
    const VmValue old = a->elems[i];
    a->elems[i] = v;
    objRelease(ctx, old);
    return 0;
}

int intOperand(VmValue v, int64_t* out) {
    // A boxed integer is cut to its low 32 bits and sign-extended, so 4294967301 reads as 5.
    // Results therefore fit 32 bits, and the callers can add two of them in 64 bits without
    // overflow.
    if (vmIsBoxedInt(v)) {
        *out = int64_t(int32_t(uint32_t(uint64_t(vmRealOf(v)->i))));
        return 1;
    }
    int32_t i;
    if (!vmIsNumber(v) || !objGetIntegral(v, &i)) return 0;
    *out = i;
    return 1;
}

// Replaces the top operands by one result. The operands are released first, so the result must
// already own its reference, even when it is one of those operands.
inline int replace(VmContext* ctx, int consumed, VmValue result) {
    for (int i = 0; i < consumed; ++i) objRelease(ctx, vmArg(ctx, i));
    ctx->top -= consumed - 1;
    vmArg(ctx, 0) = result;
    return 0;
}

int opArray(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    int64_t n;
    if (!intOperand(vmArg(ctx, 0), &n)) return E_typecheck;
    if (n < 0) return E_rangecheck;
    VmValue r;
    // One procedure serves both array and string; the table entry for string carries a 1, and a
    // length of 1 selects the string form here.
    if (op->h.length == 1) {
        VmString* s = vmNewString(ctx, n, vmAllocGlobal(ctx));
        if (!s) return E_VMerror;
        std::memset(s->chars, 0, size_t(n));
        r = vmVal(s);
    } else {
        VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        r = vmVal(a);
    }
    return replace(ctx, 1, r);
}

// Builds an array from n stack slots by moving their references, without adding any. After success
// the caller must drop those slots without releasing them; after failure the stack is untouched
// and error holds the code.
VmArray* arrayFromStack(VmContext* ctx, VmValue* first, int64_t n, int* error) {
    const int global = vmAllocGlobal(ctx);
    // A global array may not refer to values that cannot live in global VM, so every element is
    // checked before anything is allocated.
    if (global)
        for (int64_t i = 0; i < n; ++i)
            if (!vmStorableInGlobal(first[i])) {
                *error = E_invalidaccess;
                return nullptr;
            }
    VmArray* a = vmNewArray(ctx, n, global);
    if (!a) {
        *error = E_VMerror;
        return nullptr;
    }
    for (int64_t i = 0; i < n; ++i) a->elems[i] = first[i];
    return a;
}

int opPackedarray(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    int64_t n;
    if (!intOperand(vmArg(ctx, 0), &n)) return E_typecheck;
    if (n < 0) return E_rangecheck;
    // The count itself lies on the stack and is not an element, hence the 1 taken off.
    if (vmStackCount(ctx) - 1 < n) return E_stackunderflow;
    int e = 0;
    VmArray* a = arrayFromStack(ctx, ctx->top - n, n, &e);
    if (!a) return e;
    a->storage->packed = 1;
    // The write right is removed only after the elements are in place; from then on put,
    // putinterval, astore and copy refuse this object as a target.
    a->h.attrs &= ~A_WRITE;
    objRelease(ctx, vmArg(ctx, 0));
    // The elements now belong to the array, so only the count was released. With n = 3 the top
    // drops by three and the array lands in the slot of the first element; with n = 0 it replaces
    // the count.
    ctx->top -= n;
    vmArg(ctx, 0) = vmVal(a);
    return 0;
}

int opEndArrayImpl(VmContext* ctx, VmOperator*) {
    int64_t n = 0;
    VmValue* p = ctx->top;
    // Walks down to the nearest mark, comparing in literal form so that an executable bit does not
    // matter, and counts the elements passed on the way.
    while (p >= ctx->base && vmLiteral(*p) != VM_MARK) {
        --p;
        ++n;
    }
    if (p < ctx->base) return E_unmatchedmark;
    int e = 0;
    VmArray* a = arrayFromStack(ctx, p + 1, n, &e);
    if (!a) return e;
    // The array takes the mark's slot. The slots above are dropped without a release because their
    // references moved into the array.
    ctx->top = p;
    *p = vmVal(a);
    return 0;
}

int opAload(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    VmArray* a = vmArr(v);
    if (!(a->h.attrs & A_READ)) return E_invalidaccess;
    const int64_t n = a->h.length;
    // The array operand leaves and n elements plus the array come back, so the stack grows by
    // exactly n.
    if (ctx->top + n > ctx->limit && !vmGrowOperandStack(ctx, uint32_t(n))) return E_stackoverflow;
    ctx->top--;
    for (int64_t i = 0; i < n; ++i) {
        const VmValue e = objArrayGet(a, i);
        // The array keeps its own reference to each element, so the stack copy needs another. The
        // array operand needs none, as its reference simply moves back to the top.
        objAddRef(e);
        *++ctx->top = e;
    }
    *++ctx->top = v;
    return 0;
}

int opAstore(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    VmArray* a = vmArr(v);
    if (!(a->h.attrs & A_WRITE)) return E_invalidaccess;
    const int64_t n = a->h.length;
    if (vmStackCount(ctx) - 1 < n) return E_stackunderflow;
    VmValue* first = ctx->top - n;
    // All values are checked before the first store, so an invalidaccess leaves both the array and
    // the stack as they were.
    if (a->h.attrs & A_GLOBAL)
        for (int64_t i = 0; i < n; ++i)
            if (!vmStorableInGlobal(first[i])) return E_invalidaccess;
    // Must come before the first store, so that the old elements are on record for a later
    // restore.
    int e = vmSaveArrayStorage(ctx, a);
    if (e) return e;
    // Storing runs from the last element down so that the values not yet moved stay contiguous on
    // the stack. If the store at i = 1 of three fails, the first two values and the array remain
    // as operands.
    for (int64_t i = n - 1; i >= 0; --i) {
        e = storeElement(ctx, a, i, first[i]);
        if (e) {
            // Elements not yet stored stay on the stack.
            ctx->top = first + i;
            *++ctx->top = v;
            return e;
        }
        // The reference now belongs to the array; the null keeps the stack slot from naming it a
        // second time.
        first[i] = VM_NULL;
    }
    ctx->top = first;
    *first = v;
    return 0;
}

int opGet(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue c = vmArg(ctx, 1), k = vmArg(ctx, 0);
    if (!vmIsHeap(c)) return E_typecheck;
    VmObject* o = vmObj(c);
    if (o->type != VT_DICT && o->type != VT_ARRAY && o->type != VT_STRING) return E_typecheck;
    // Access is checked before the key, so an unreadable container gives invalidaccess whatever
    // the key is.
    if (!(vmAccessOf(c) & A_READ)) return E_invalidaccess;
    VmValue r;
    if (o->type == VT_DICT) {
        if (vmLiteral(k) == VM_NULL) return E_typecheck;
        // Keys are brought to their name form before the lookup; a conversion that fails comes
        // back as an error code in the value.
        const VmValue key = nameFromKey(ctx, k);
        if (vmIsCode(key)) return int(key);
        const int slot = dictFindSlot(ctx, vmDictOf(c)->storage, key);
        if (slot < 0) return E_undefined;
        r = vmDictOf(c)->storage->values[slot];
        // The result gets its own reference before replace releases the container, which might
        // otherwise take the value with it.
        objAddRef(r);
    } else {
        int64_t i;
        if (!intOperand(k, &i)) return E_typecheck;
        // The unsigned comparison refuses negative indexes as well: -1 turns into a huge number
        // and fails like an index past the end.
        if (uint64_t(i) >= uint64_t(o->length)) return E_rangecheck;
        if (o->type == VT_STRING) {
            r = vmInt(vmStr(c)->chars[i]);
        } else {
            r = objArrayGet(vmArr(c), i);
            objAddRef(r);
        }
    }
    return replace(ctx, 2, r);
}

// On success the value's reference moves into the container, so only the key and the container are
// released. Checks that fail before the store leave all three operands on the stack.
int opPut(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue c = vmArg(ctx, 2), k = vmArg(ctx, 1), v = vmArg(ctx, 0);
    if (!vmIsHeap(c)) return E_typecheck;
    VmObject* o = vmObj(c);
    if (o->type != VT_DICT && o->type != VT_ARRAY && o->type != VT_STRING) return E_typecheck;
    if (!(vmAccessOf(c) & A_WRITE)) return E_invalidaccess;
    // Refuses to let a global object refer to a value that a local restore could discard; a
    // dictionary applies the same test to its key below.
    if ((o->attrs & A_GLOBAL) && !vmStorableInGlobal(v)) return E_invalidaccess;
    int e;
    if (o->type == VT_DICT) {
        VmDict* d = vmDictOf(c);
        if (vmLiteral(k) == VM_NULL) return E_typecheck;
        if ((o->attrs & A_GLOBAL) && !vmStorableInGlobal(k)) return E_invalidaccess;
        // Storing jobname in statusdict also sets the job name. This happens before the dictionary
        // changes, so a refused name leaves the old entry in place.
        if (d == ctx->statusdict && vmIsName(k) && vmLiteral(k) == nameSystem(ctx, SN_jobname)) {
            e = setJobName(ctx, v);
            if (e) return e;
        }
        e = dictPut(ctx, d, k, v);
        if (e) return e;
        VmDictStorage* st = d->storage;
        // An object attached to the storage goes with the dictionary's earlier contents. A put
        // therefore either has it recompiled through the colour subsystem or, in the branch below,
        // detaches it so that it is not used with changed entries.
        if (st->attached && st->attached->type == VT_INTERNAL24 && vmSubsystems().colourRecompileSpaceDict) {
            e = vmSubsystems().colourRecompileSpaceDict(ctx, c);
            if (e) return e;
        } else if (st->attached && (st->attached->type == VT_INTERNAL24 || st->attached->type == VT_COLORANTMAP)) {
            VmObject* att = st->attached;
            st->attached = nullptr;
            objRelease(ctx, vmVal(att));
        }
        objRelease(ctx, k);
        objRelease(ctx, c);
        ctx->top -= 3;
        return 0;
    }
    int64_t i;
    if (!intOperand(k, &i)) return E_typecheck;
    if (uint64_t(i) >= uint64_t(o->length)) return E_rangecheck;
    if (o->type == VT_STRING) {
        // Only a plain integer from 0 to 255 can become a string byte. It holds no reference, so
        // nothing is released for the value.
        if (!vmIsInt(v)) return E_typecheck;
        const int32_t b = vmIntOf(v);
        if (b < 0 || b > 255) return E_rangecheck;
        vmStr(c)->chars[i] = uint8_t(b);
        ctx->top -= 3;
        objRelease(ctx, c);
        objRelease(ctx, k);
        return 0;
    }
    VmArray* a = vmArr(c);
    // An array's storage is recorded for restore before it changes; the string branch above has no
    // such step, as restore does not bring back string contents in PostScript.
    e = vmSaveArrayStorage(ctx, a);
    if (e) return e;
    e = storeElement(ctx, a, i, v);
    if (e) return e;
    ctx->top -= 3;
    objRelease(ctx, k);
    objRelease(ctx, c);
    return 0;
}

int opGetinterval(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue c = vmArg(ctx, 2);
    if (!vmIsType(c, VT_ARRAY) && !vmIsType(c, VT_STRING)) return E_typecheck;
    int64_t i, n;
    if (!intOperand(vmArg(ctx, 1), &i) || !intOperand(vmArg(ctx, 0), &n)) return E_typecheck;
    if (!(vmObj(c)->attrs & A_READ)) return E_invalidaccess;
    // The end of the interval may touch the end of the object: for length 5, index 2 with count 3
    // passes and count 4 gives a rangecheck.
    if (i < 0 || n < 0 || i + n > vmObj(c)->length) return E_rangecheck;
    VmValue r;
    if (vmIsType(c, VT_STRING)) {
        // The result is a view of the same characters, not a copy, so a later write through either
        // object shows in both. The array form below works the same way.
        VmString* s = vmNewSubstring(ctx, n, vmStr(c), i);
        if (!s) return E_VMerror;
        r = vmVal(s);
    } else {
        VmArray* a = vmNewSubarray(ctx, n, vmArr(c), i);
        if (!a) return E_VMerror;
        r = vmVal(a);
    }
    return replace(ctx, 3, r);
}

VmValue unboxed(VmArray* a, int64_t i) { return objArrayGet(a, i); }

// Copies the elements of src into dst from index at on. The caller has checked that they fit;
// elements stored before a failure stay stored.
int copyArrayRange(VmContext* ctx, VmArray* src, VmArray* dst, int64_t at) {
    const int64_t n = src->h.length;
    if (dst->h.attrs & A_GLOBAL)
        for (int64_t i = 0; i < n; ++i)
            if (!vmStorableInGlobal(unboxed(src, i))) return E_invalidaccess;
    int e = vmSaveArrayStorage(ctx, dst);
    if (e) return e;
    // With shared storage and overlapping ranges, read every element before it is overwritten.
    const bool backwards = src->elems < dst->elems + at;
    for (int64_t k = 0; k < n; ++k) {
        // When the source starts below the target the copy runs from the end. Moving slots 0 to 2
        // onto 1 to 3 of one storage must write slot 3 first, or slot 1 would be overwritten
        // before it is read.
        const int64_t i = backwards ? n - 1 - k : k;
        // Values are read without their box and boxed anew by storeElement if dst is compiled, so
        // two slots never share a box.
        const VmValue v = unboxed(src, i);
        objAddRef(v);
        e = storeElement(ctx, dst, at + i, v);
        if (e) {
            // storeElement takes the reference only on success, so the one just added has to be
            // given back here.
            objRelease(ctx, v);
            return e;
        }
    }
    return 0;
}

int opPutinterval(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    const VmValue t = vmArg(ctx, 2), s = vmArg(ctx, 0);
    const bool strings = vmIsType(t, VT_STRING) && vmIsType(s, VT_STRING);
    const bool arrays = vmIsType(t, VT_ARRAY) && vmIsType(s, VT_ARRAY);
    if (!strings && !arrays) return E_typecheck;
    int64_t i;
    if (!intOperand(vmArg(ctx, 1), &i)) return E_typecheck;
    if (!(vmObj(t)->attrs & A_WRITE) || !(vmObj(s)->attrs & A_READ)) return E_invalidaccess;
    if (i < 0 || i + vmObj(s)->length > vmObj(t)->length) return E_rangecheck;
    if (strings) {
        // Source and target may be views of the same characters, which memmove allows and memcpy
        // does not.
        std::memmove(vmStr(t)->chars + i, vmStr(s)->chars, size_t(vmObj(s)->length));
    } else if (vmArr(s)->elems != vmArr(t)->elems + i) {
        const int e = copyArrayRange(ctx, vmArr(s), vmArr(t), i);
        if (e) return e;
    }
    vmPop(ctx, 3);
    return 0;
}

int opLength(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    int32_t n;
    if (vmIsName(v)) {
        n = int32_t(nameLength(v));
    } else if (vmIsType(v, VT_DICT)) {
        if (!(vmAccessOf(v) & A_READ)) return E_invalidaccess;
        // For a dictionary this is the number of entries it holds, not its capacity.
        n = int32_t(vmDictOf(v)->storage->count);
    } else if (vmIsType(v, VT_ARRAY) || vmIsType(v, VT_STRING)) {
        if (!(vmObj(v)->attrs & A_READ)) return E_invalidaccess;
        n = vmObj(v)->length;
    } else {
        return E_typecheck;
    }
    return replace(ctx, 1, vmInt(n));
}

int opCopy(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue top = vmArg(ctx, 0);
    // The top operand decides the form: an integer copies that many operands, while two composite
    // objects copy contents from the lower into the upper. Reals fit neither and end in a
    // typecheck.
    if (vmIsNumber(top) && !vmIsReal(top)) {
        int64_t n;
        if (!intOperand(top, &n)) return E_typecheck;
        if (n < 0) return E_rangecheck;
        if (vmStackCount(ctx) - 1 < n) return E_stackunderflow;
        // The count goes away and n copies arrive, a net growth of n - 1.
        if (ctx->top + n - 1 > ctx->limit && !vmGrowOperandStack(ctx, uint32_t(n))) return E_stackoverflow;
        // Taken after any growth, so that it is right even if the operand stack has been moved.
        // With a b c 3 on the stack it points at a, and the first copy overwrites the count.
        VmValue* from = ctx->top - n;
        ctx->top--;
        for (int64_t i = 0; i < n; ++i) {
            objAddRef(from[i]);
            *++ctx->top = from[i];
        }
        return 0;
    }
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1);
    if (!vmIsHeap(a) || !vmIsHeap(top) || vmObj(a)->type != vmObj(top)->type || vmIsType(a, VT_REAL))
        return E_typecheck;
    switch (vmObj(a)->type) {
    case VT_DICT: return dictOpCopy(ctx);
    case VT_GSTATE: return vmSubsystems().gsCopyGState(ctx);
    case VT_STRING: {
        VmString *s = vmStr(a), *t = vmStr(top);
        if (!(s->h.attrs & A_READ) || !(t->h.attrs & A_WRITE)) return E_invalidaccess;
        if (t->h.length < s->h.length) return E_rangecheck;
        VmValue r = top;
        // The result covers only the part that was overwritten: copying three characters into a
        // string of five gives a view of length 3. It is made before any character changes, so a
        // VMerror leaves the target intact.
        if (t->h.length != s->h.length) {
            VmString* sub = vmNewSubstring(ctx, s->h.length, t, 0);
            if (!sub) return E_VMerror;
            r = vmVal(sub);
        } else {
            // replace releases both operands, so the target needs a second reference to survive as
            // the result.
            objAddRef(r);
        }
        std::memmove(t->chars, s->chars, size_t(s->h.length));
        return replace(ctx, 2, r);
    }
    // The array form lives outside the unnamed namespace and makes its own checks of type, access
    // and length.
    case VT_ARRAY: return ::arrayCopyInto(ctx);
    default: return E_typecheck;
    }
}

// Looks for the top string in the one below it. Anchored, only offset 0 is tried and no preceding
// part is returned.
int searchImpl(VmContext* ctx, bool anchored) {
    VM_NEED(ctx, 2);
    const VmValue sv = vmArg(ctx, 1), kv = vmArg(ctx, 0);
    if (!vmIsType(sv, VT_STRING) || !vmIsType(kv, VT_STRING)) return E_typecheck;
    VmString *s = vmStr(sv), *k = vmStr(kv);
    if (!(s->h.attrs & A_READ) || !(k->h.attrs & A_READ)) return E_invalidaccess;
    const int32_t n = s->h.length, m = k->h.length;
    int32_t at = -1;
    if (m <= n) {
        // The last start at which the pattern still fits. An empty pattern matches at offset 0,
        // since comparing zero bytes succeeds.
        const int32_t last = anchored ? 0 : n - m;
        for (int32_t i = 0; i <= last; ++i)
            if (std::memcmp(s->chars + i, k->chars, size_t(m)) == 0) {
                at = i;
                break;
            }
    }
    if (at < 0) {
        // Without a match only the pattern is dropped; the searched string stays under the false.
        vmPop(ctx, 1);
        return vmPush(ctx, VM_FALSE);
    }
    // Two operands make way for at most four results, so two more slots are enough.
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return E_stackoverflow;
    // The parts are views into the searched string. Searching (abbc) for (bb) gives at = 1, so
    // post is (c), match is (bb) and pre is (a). All are made before the operands go, so a failure
    // leaves the stack as it was.
    VmString* post = vmNewSubstring(ctx, n - at - m, s, at + m);
    VmString* match = vmNewSubstring(ctx, m, s, at);
    VmString* pre = anchored ? nullptr : vmNewSubstring(ctx, at, s, 0);
    if (!post || !match || (!anchored && !pre)) {
        if (post) objRelease(ctx, vmVal(post));
        if (match) objRelease(ctx, vmVal(match));
        if (pre) objRelease(ctx, vmVal(pre));
        return E_VMerror;
    }
    vmPop(ctx, 2);
    *++ctx->top = vmVal(post);
    *++ctx->top = vmVal(match);
    if (pre) *++ctx->top = vmVal(pre);
    *++ctx->top = VM_TRUE;
    return 0;
}

int opSearch(VmContext* ctx, VmOperator*) { return searchImpl(ctx, false); }
int opAnchorsearch(VmContext* ctx, VmOperator*) { return searchImpl(ctx, true); }

// Copies text into the string operand's start; the result is the substring.
int textIntoString(VmContext* ctx, const char* text, size_t len, int consumed) {
    VmString* s = vmStr(vmArg(ctx, 0));
    if (len > size_t(s->h.length)) return E_rangecheck;
    // The view is made before the characters are written, so neither a rangecheck nor a VMerror
    // changes the string.
    VmString* sub = vmNewSubstring(ctx, int64_t(len), s, 0);
    if (!sub) return E_VMerror;
    // The text may come from the very string being written, as when cvs converts a string into
    // itself; memmove allows that overlap.
    std::memmove(s->chars, text, len);
    return replace(ctx, consumed, vmVal(sub));
}

// Finds the text of a value. It may lie in buf or in the object itself, so it must be used while
// buf and the operand still exist; textIntoString copies it before it releases the operands.
int cvsText(VmContext* ctx, VmValue v, size_t room, char* buf, size_t bufSize, const char** text, size_t* len) {
    const VmValue l = vmLiteral(v);
    if (l == VM_TRUE || l == VM_FALSE) {
        *text = l == VM_TRUE ? "true" : "false";
        *len = std::strlen(*text);
    } else if (vmIsInt(v)) {
        std::snprintf(buf, bufSize, "%d", vmIntOf(v));
        *text = buf;
        *len = std::strlen(buf);
    } else if (vmIsBoxedInt(v)) {
        std::snprintf(buf, bufSize, "%lld", static_cast<long long>(vmRealOf(v)->i));
        *text = buf;
        *len = std::strlen(buf);
    } else if (vmIsReal(v)) {
        const double f = vmRealOf(v)->f;
        int e = osSnprintf(ctx, buf, bufSize, "%g", f);
        if (e) return e;
        // A real that does not fit the target is printed again with fewer digits. If it still does
        // not fit, textIntoString reports the rangecheck.
        if (std::strlen(buf) > room) {
            const bool neg = f < 0;
            if (std::strchr(buf, 'e')) {
                // The 6 covers the leading digit, the point, the e, the exponent's sign and two
                // exponent digits. With room 8, 1.23457e+10 gets precision 2 and becomes 1.23e+10.
                const int prec = int(room) - 6 - (neg ? 1 : 0);
                if (prec > 0) e = osSnprintf(ctx, buf, bufSize, "%.*e", prec, f);
            } else if (const char* dot = std::strchr(buf, '.')) {
                // What stands before the point, sign included, is kept and the decimals fill the
                // rest: with room 4, 3.14159 gets precision 2 and becomes 3.14.
                const int prec = int(room) - int(dot - buf) - 1;
                if (prec >= 0) e = osSnprintf(ctx, buf, bufSize, "%.*f", prec, f);
            }
            if (e) return e;
        }
        *text = buf;
        *len = std::strlen(buf);
    } else if (vmIsName(v)) {
        *text = nameText(v);
        *len = nameLength(v);
    } else if (vmIsType(v, VT_STRING)) {
        *text = reinterpret_cast<const char*>(vmStr(v)->chars);
        *len = size_t(vmObj(v)->length);
    } else if (vmIsType(v, VT_OPERATOR) && vmIsName(vmOpOf(v)->name) && !vmIsElementBox(vmOpOf(v))) {
        std::snprintf(buf, bufSize, "--%s--", nameText(vmOpOf(v)->name));
        *text = buf;
        *len = std::strlen(buf);
    } else {
        *text = "--nostringval--";
        *len = std::strlen(*text);
    }
    return 0;
}

int opCvs(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue s = vmArg(ctx, 0);
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (!(vmObj(s)->attrs & A_WRITE)) return E_invalidaccess;
    char buf[4096];
    const char* text;
    size_t len;
    const int e = cvsText(ctx, vmArg(ctx, 1), size_t(vmObj(s)->length), buf, sizeof buf, &text, &len);
    if (e) return e;
    return textIntoString(ctx, text, len, 2);
}

int opCvrs(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    int32_t radix;
    const VmValue rv = vmArg(ctx, 1), s = vmArg(ctx, 0), num = vmArg(ctx, 2);
    if (!vmIsNumber(rv) || !objGetIntRounded(rv, &radix)) return E_typecheck;
    if (radix < 2 || radix > 36) return E_rangecheck;
    if (!vmIsType(s, VT_STRING)) return E_typecheck;
    if (!(vmObj(s)->attrs & A_WRITE)) return E_invalidaccess;
    char buf[4096];
    // Radix 10 gives the same text as cvs, sign and decimals included; the other radixes print the
    // integer part as an unsigned number.
    if (radix == 10) {
        if (!vmIsNumber(num)) return E_typecheck;
        const char* text;
        size_t len;
        const int e = cvsText(ctx, num, size_t(vmObj(s)->length), buf, sizeof buf, &text, &len);
        if (e) return e;
        return textIntoString(ctx, text, len, 3);
    }
    int64_t v = 0;
    if (vmIsInt(num))
        v = vmIntOf(num);
    else if (vmIsBoxedInt(num))
        v = vmRealOf(num)->i;
    else if (vmIsReal(num) && std::fabs(vmRealOf(num)->f) < 9.2e18f)
        v = int64_t(vmRealOf(num)->f);
    // Negative numbers show their two's complement bits. In radix 16, -1 gives eight F digits in
    // the 32-bit integer mode and sixteen without it.
    uint64_t u = upBool(ctx, UPB_PSLL3IntegerCompatibility) ? uint64_t(uint32_t(uint64_t(v))) : uint64_t(v);
    char digits[80];
    int n = 0;
    // Digits come out lowest first and are turned round afterwards: 26 in radix 16 yields A, then
    // 1, then 1A. The body runs at least once, so zero prints as 0, and radix 2 needs at most 64
    // places.
    do {
        const int d = int(u % uint64_t(radix));
        digits[n++] = char(d < 10 ? '0' + d : 'A' + d - 10);
        u /= uint64_t(radix);
    } while (u);
    for (int i = 0; i < n; ++i) buf[i] = digits[n - 1 - i];
    return textIntoString(ctx, buf, size_t(n), 3);
}

// --- User objects ---------------------------------------------------------------------------

bool userObjectsLocked(VmContext* ctx) { return ctx->ddepth && (ctx->dstack[0]->storage->attr & A_WRITE); }

// The table is looked up in userdict on each call, because a job can replace or remove the entry.
// Null means there is no array under that name.
VmArray* userObjectTable(VmContext* ctx) {
    if (!ctx->userdict) return nullptr;
    const VmValue t = dictGetSysName(ctx, ctx->userdict, SN_UserObjects);
    return vmIsType(t, VT_ARRAY) ? vmArr(t) : nullptr;
}

int opDefineuserobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    // The user-object operators answer undefined as long as the lowest dictionary on the
    // dictionary stack is writable.
    if (userObjectsLocked(ctx)) return E_undefined;
    const VmValue idx = vmArg(ctx, 1), v = vmArg(ctx, 0);
    const int e = userObjectSet(ctx, idx, v, 1);
    if (e) return e;
    // Only the index is released; the reference to the object has moved into the table.
    objRelease(ctx, idx);
    ctx->top -= 2;
    return 0;
}

int opUndefineuserobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    if (userObjectsLocked(ctx)) return E_undefined;
    // The slot becomes null and the table keeps its length; without leave to grow, an index past
    // the end is a rangecheck.
    const int e = userObjectSet(ctx, vmArg(ctx, 0), VM_NULL, 0);
    if (e) return e;
    vmPop(ctx, 1);
    return 0;
}

int opExecuserobject(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    if (userObjectsLocked(ctx)) return E_undefined;
    VmArray* t = userObjectTable(ctx);
    if (!t) return E_undefined;
    int64_t i;
    if (!intOperand(vmArg(ctx, 0), &i)) return E_typecheck;
    if (uint64_t(i) >= uint64_t(t->h.length)) return E_rangecheck;
    // The index leaves before the object runs, so the object finds the operands that lay below it.
    vmPop(ctx, 1);
    return vmExecObject(ctx, t->elems[i]);
}

}  // namespace

// The array form of copy: every check and the subarray come before the first
// store, so that an error leaves array2 as it was.
int arrayCopyInto(VmContext* ctx) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), top = vmArg(ctx, 0);
    if (!vmIsType(a, VT_ARRAY) || !vmIsType(top, VT_ARRAY)) return E_typecheck;
    VmArray *s = vmArr(a), *t = vmArr(top);
    if (!(s->h.attrs & A_READ) || !(t->h.attrs & A_WRITE)) return E_invalidaccess;
    const int64_t n = s->h.length;
    if (t->h.length < n) return E_rangecheck;
    if ((t->h.attrs & A_GLOBAL) && n > 0)
        for (int64_t i = 0; i < n; ++i)
            if (!vmStorableInGlobal(unboxed(s, i))) return E_invalidaccess;
    // The storage is recorded before the view is made and before the element pointers are
    // compared.
    if (int e = vmSaveArrayStorage(ctx, t)) return e;
    VmValue r = top;
    if (t->h.length != n) {
        VmArray* sub = vmNewSubarray(ctx, n, t, 0);
        if (!sub) return E_VMerror;
        r = vmVal(sub);
    } else {
        objAddRef(r);
    }
    // Both arrays start at the same element, so the values are already in place and only the
    // result is left to deliver.
    if (s->elems == t->elems) return replace(ctx, 2, r);
    if (isCompiled(t)) {
        // A compiled target holds its values in boxes: every box is made
        // before the first store, so that running out of memory midway
        // leaves array2 as it was. Reading them all first also serves two
        // views of one array.
        std::vector<VmValue> ready;
        try {
            // Room for all entries is taken up front, so that push_back does not have to allocate
            // while the list holds references that would need releasing.
            ready.reserve(size_t(n));
        } catch (const std::bad_alloc&) {
            objRelease(ctx, r);
            return E_VMerror;
        }
        const int global = (t->h.attrs & A_GLOBAL) ? 1 : 0;
        for (int64_t i = 0; i < n; ++i) {
            const VmValue v = unboxed(s, i);
            objAddRef(v);
            VmValue box = v;
            if (!vmIsType(v, VT_OPERATOR)) {
                box = makeBox(ctx, v, global);
                // Undoes everything held so far: the value that got no box, the boxes already made
                // and the result. The target has not been touched yet.
                if (vmIsCode(box)) {
                    objRelease(ctx, v);
                    for (const VmValue x : ready) objRelease(ctx, x);
                    objRelease(ctx, r);
                    return int(box);
                }
            }
            ready.push_back(box);
        }
        // Nothing in this loop can fail. The list's references move into the slots, so it is not
        // released afterwards.
        for (int64_t i = 0; i < n; ++i) {
            const VmValue old = t->elems[i];
            t->elems[i] = ready[size_t(i)];
            objRelease(ctx, old);
        }
        return replace(ctx, 2, r);
    }
    // This target is not compiled, so storeElement makes no box here and cannot fail; an error can
    // only come from the steps ahead of the first store.
    if (int e = copyArrayRange(ctx, s, t, 0)) {
        objRelease(ctx, r);
        return e;
    }
    return replace(ctx, 2, r);
}

// Returns the element as a program sees it, taking it out of its box if it has one. The reference
// stays with the array, so a caller that keeps the value must add its own.
VmValue objArrayGet(VmArray* a, int64_t index) {
    const VmValue e = a->elems[index];
    if ((a->h.attrs & A_BOUND) && vmIsType(e, VT_OPERATOR)) {
        VmOperator* op = vmOpOf(e);
        // Boxes for executable names store the literal form, so the bit is set again here; other
        // boxes hold the value unchanged. Genuine operators are no boxes and fall through to be
        // returned as they are.
        if (vmIsElementBox(op)) return op->proc == elemExecName ? (op->name | VM_EXECBIT) : op->name;
    }
    return e;
}

// Stores a value in the user-object table, whose slot takes over the caller's reference on
// success. With grow set, a missing or short table is replaced by a longer one; otherwise that is
// a rangecheck.
int userObjectSet(VmContext* ctx, VmValue index, VmValue value, int grow) {
    int64_t i;
    if (!intOperand(index, &i)) return E_typecheck;
    if (i < 0) return E_rangecheck;
    VmArray* t = userObjectTable(ctx);
    if (!t || i >= t->h.length) {
        if (!grow) return E_rangecheck;
        // The new table ends exactly at the index: storing at 9 makes it 10 long. It is allocated
        // in local VM.
        VmArray* n = vmNewArray(ctx, i + 1, 0);
        if (!n) return E_VMerror;
        if (t) {
            // The old table is about to be emptied, so its contents are recorded for restore
            // first.
            const int e = vmSaveArrayStorage(ctx, t);
            if (e) {
                objRelease(ctx, vmVal(n));
                return e;
            }
            for (int32_t k = 0; k < t->h.length; ++k) {
                // Elements move without a change to their counts; the nulls left behind keep the
                // old table from releasing them when it goes.
                n->elems[k] = t->elems[k];
                t->elems[k] = VM_NULL;
            }
        }
        const int e = dictPutSysName(ctx, ctx->userdict, SN_UserObjects, vmVal(n));
        if (e) {
            objRelease(ctx, vmVal(n));
            return e;
        }
        t = n;
    } else {
        const int e = vmSaveArrayStorage(ctx, t);
        if (e) return e;
    }
    const VmValue old = t->elems[i];
    t->elems[i] = value;
    objRelease(ctx, old);
    return 0;
}

// Makes the procedure callable from other files, since opEndArrayImpl itself is local to this one.
int opEndArray(VmContext* ctx, VmOperator* op) { return opEndArrayImpl(ctx, op); }

// Ties each procedure to its operator name; the entry with a null procedure ends the list. The
// extern is needed because a const object at this level would otherwise be private to the file.
extern const VmOperatorDef kVmCompositeOperators[] = {
    {opArray, SN_array, 0},          {opArray, SN_string, 1},         {opPackedarray, SN_packedarray, 0},
    {opEndArrayImpl, SN_sym_rbracket, 0}, {opAload, SN_aload, 0},     {opAstore, SN_astore, 0},
    {opGet, SN_get, 0},              {opPut, SN_put, 0},              {opGetinterval, SN_getinterval, 0},
    {opPutinterval, SN_putinterval, 0}, {opLength, SN_length, 0},     {opCopy, SN_copy, 0},
    {opSearch, SN_search, 0},        {opAnchorsearch, SN_anchorsearch, 0}, {opCvs, SN_cvs, 0},
    {opCvrs, SN_cvrs, 0},            {opDefineuserobject, SN_defineuserobject, 0},
    {opExecuserobject, SN_execuserobject, 0}, {opUndefineuserobject, SN_undefineuserobject, 0},
    {nullptr, 0, 0},
};
