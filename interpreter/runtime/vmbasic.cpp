// Stack, type, attribute, conversion, comparison, boolean and small system
// operators.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vmprivate.h"

namespace {

inline int replaceTop(VmContext* ctx, VmValue v) {
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = v;
    return 0;
}

int intResult(VmContext* ctx, int64_t v, VmValue* out) {
    if (v >= -1073741824 && v <= 1073741823) {
        *out = vmInt(int32_t(v));
        return 0;
    }
    VmReal* r = vmNewInt64(ctx, v);
    if (!r) return E_VMerror;
    *out = vmVal(r);
    return 0;
}

}  // namespace

// --- Shared procedures ----------------------------------------------------------------------

VmValue objSetAttributes(VmContext* ctx, VmValue v, uint32_t setMask, uint32_t clearMask) {
    if (vmIsInt(v)) return v;
    if (!vmIsHeap(v)) {
        if (setMask & A_EXEC) v |= VM_EXECBIT;
        if (clearMask & A_EXEC) v &= ~VmValue(VM_EXECBIT);
        return v;
    }
    VmObject* o = vmObj(v);
    if (o->type == VT_REAL) return v;
    uint32_t set = setMask;
    if (set & A_EXEC) {
        if (o->type == VT_ARRAY) set |= A_XARRAY;
        if (o->type == VT_OPERATOR) set |= A_XOPER;
    }
    if (o->type == VT_DICT) {
        VmDict* d = vmDictOf(v);
        const uint32_t oldAccess = d->storage->attr & 7u;
        const uint32_t newAccess = (oldAccess | (set & 7u)) & ~clearMask & 7u;
        if (newAccess != oldAccess) {
            const int e = vmSaveDictStorage(ctx, d);
            if (e) return VmValue(e);
            d->storage->attr = uint8_t((d->storage->attr & ~7u) | newAccess);
        }
        o->attrs = ((o->attrs | set) & ~clearMask & ~7u) | newAccess;
        return v;
    }
    const uint32_t attrs = (o->attrs | set) & ~clearMask;
    if (attrs == o->attrs) return v;
    if (o->refs == 1 || (o->type != VT_STRING && o->type != VT_ARRAY && o->type != VT_FILE && o->type != VT_OPERATOR)) {
        o->attrs = attrs;
        return v;
    }
    VmValue copy;
    switch (o->type) {
    case VT_STRING: {
        VmString* s = vmNewSubstring(ctx, o->length, vmStr(v), 0);
        if (!s) return VmValue(E_VMerror);
        copy = vmVal(s);
        break;
    }
    case VT_ARRAY: {
        VmArray* a = vmNewSubarray(ctx, o->length, vmArr(v), 0);
        if (!a) return VmValue(E_VMerror);
        copy = vmVal(a);
        break;
    }
    case VT_FILE: {
        auto* f = static_cast<VmFile*>(memAlloc(ctx, sizeof(VmFile)));
        if (!f) return VmValue(E_VMerror);
        *f = *vmFileOf(v);
        f->h.refs = 1;
        __atomic_add_fetch(&f->stream->refs, 1, __ATOMIC_ACQ_REL);
        copy = vmVal(f);
        break;
    }
    default: {
        VmOperator* src = vmOpOf(v);
        if (src->h.perType & 1) return VmValue(E_limitcheck);
        VmOperator* op = vmNewOperatorRecord(ctx);
        if (!op) return VmValue(E_VMerror);
        op->proc = src->proc;
        op->name = src->name;
        op->arg = src->arg;
        op->h.length = src->h.length;
        op->h.refs = 1;
        op->h.perType = uint8_t(0x80 | (src->h.perType & 2));
        objAddRef(op->name);
        if (src->h.perType & 2) objAddRef(op->arg);
        copy = vmVal(op);
        break;
    }
    }
    vmObj(copy)->attrs = attrs;
    objRelease(ctx, v);
    return copy;
}

VmValue objTypeOf(VmContext* ctx, VmValue v) {
    if (vmIsInt(v)) return nameSystem(ctx, SN_integertype);
    if (!vmIsHeap(v)) {
        const VmValue l = vmLiteral(v);
        if (vmIsName(l)) return nameSystem(ctx, SN_nametype);
        if (l == VM_NULL) return nameSystem(ctx, SN_nulltype);
        if (l == VM_MARK) return nameSystem(ctx, SN_marktype);
        if (l == VM_TRUE || l == VM_FALSE) return nameSystem(ctx, SN_booleantype);
        return VM_NULL;
    }
    VmObject* o = vmObj(v);
    for (int depth = 0; depth < 64; ++depth) {
        switch (o->type) {
        case VT_REAL: return nameSystem(ctx, (o->attrs & A_INT64) ? SN_integertype : SN_realtype);
        case VT_ARRAY: {
            VmArrayStorage* st = reinterpret_cast<VmArray*>(o)->storage;
            return nameSystem(ctx, st && st->packed ? SN_packedarraytype : SN_arraytype);
        }
        case VT_DICT: {
            VmObject* att = reinterpret_cast<VmDict*>(o)->storage->attached;
            if (!att || att->type == VT_FONTREC || att->type == VT_CMAP) return nameSystem(ctx, SN_dicttype);
            o = att;
            continue;
        }
        case VT_HOST2: return nameSystem(ctx, SN_userdef1type);
        default: return objTypeName(ctx, o->type);
        }
    }
    return nameSystem(ctx, SN_dicttype);
}

int nameStringEqual(VmContext*, VmValue name, VmValue obj) {
    if (!vmIsName(name) || !vmIsType(obj, VT_STRING)) return 0;
    VmString* s = vmStr(obj);
    return size_t(s->h.length) == nameLength(name) && std::memcmp(s->chars, nameText(name), nameLength(name)) == 0;
}

int objEqual(VmContext* ctx, VmValue a, VmValue b) {
    if (a == b) return !vmIsReal(a) || !std::isnan(vmRealOf(a)->f);
    if (vmIsTagged(a) && vmIsTagged(b)) return vmLiteral(a) == vmLiteral(b);
    if (vmIsNumber(a) && vmIsNumber(b)) {
        if (vmIsInteger(a) && vmIsInteger(b)) return vmIntValue(a) == vmIntValue(b);
        return objToFloat(a) == objToFloat(b);
    }
    if (vmIsName(a) && vmIsType(b, VT_STRING)) return nameStringEqual(ctx, vmLiteral(a), b);
    if (vmIsName(b) && vmIsType(a, VT_STRING)) return nameStringEqual(ctx, vmLiteral(b), a);
    if (!vmIsHeap(a) || !vmIsHeap(b)) return 0;
    VmObject *x = vmObj(a), *y = vmObj(b);
    if (x->type != y->type) return 0;
    switch (x->type) {
    case VT_DICT: return vmDictOf(a)->storage == vmDictOf(b)->storage || vmDictOf(a) == vmDictOf(b);
    case VT_FILE: return vmFileOf(a)->stream == vmFileOf(b)->stream;
    case VT_STRING:
        return x->length == y->length && std::memcmp(vmStr(a)->chars, vmStr(b)->chars, size_t(x->length)) == 0;
    case VT_ARRAY: return vmArr(a)->elems == vmArr(b)->elems && x->length == y->length;
    case VT_OPERATOR: return vmOpOf(a)->proc == vmOpOf(b)->proc && vmOpOf(a)->name == vmOpOf(b)->name;
    default: return 0;
    }
}

namespace {

// --- Stack operators ---------------------------------------------------------------------------

int opPopImpl(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    vmPop(ctx, 1);
    return 0;
}

int opExch(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    std::swap(vmArg(ctx, 0), vmArg(ctx, 1));
    return 0;
}

int opDup(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    return vmPushRef(ctx, vmArg(ctx, 0));
}

int opIndex(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    int32_t n;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsNumber(v) || !objGetIntegral(v, &n)) return E_typecheck;
    if (n < 0) return E_rangecheck;
    if (vmStackCount(ctx) - 1 <= n) return E_stackunderflow;
    const VmValue e = ctx->top[-1 - n];
    objAddRef(e);
    return replaceTop(ctx, e);
}

int opRoll(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    int32_t n, j;
    if (!vmIsNumber(vmArg(ctx, 1)) || !objGetIntegral(vmArg(ctx, 1), &n)) return E_typecheck;
    if (!vmIsNumber(vmArg(ctx, 0)) || !objGetIntegral(vmArg(ctx, 0), &j)) return E_typecheck;
    if (n < 0) return E_rangecheck;
    if (j != 0 && vmStackCount(ctx) - 2 < n) return E_stackunderflow;
    vmPop(ctx, 2);
    if (n == 0 || j == 0) return 0;
    int64_t k = j % n;
    if (k < 0) k += n;
    if (k == 0) return 0;
    VmValue* w = ctx->top - n + 1;
    // Rotate the window right by k: the top k elements move to the bottom.
    auto reverse = [](VmValue* a, VmValue* b) {
        while (a < b) std::swap(*a++, *b--);
    };
    reverse(w, w + n - 1);
    reverse(w, w + k - 1);
    reverse(w + k, w + n - 1);
    return 0;
}

int opClear(VmContext* ctx, VmOperator*) {
    vmPop(ctx, int(vmStackCount(ctx)));
    return 0;
}

int opCount(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(int32_t(vmStackCount(ctx)))); }

int opMarkImpl(VmContext* ctx, VmOperator*) { return vmPush(ctx, VM_MARK); }

int64_t countToMark(VmContext* ctx) {
    int64_t n = 0;
    for (VmValue* p = ctx->top; p >= ctx->base; --p, ++n)
        if (vmLiteral(*p) == VM_MARK) return n;
    return -1;
}

int opCleartomarkImpl(VmContext* ctx, VmOperator*) {
    const int64_t n = countToMark(ctx);
    if (n < 0) return E_unmatchedmark;
    vmPop(ctx, int(n + 1));
    return 0;
}

int opCounttomark(VmContext* ctx, VmOperator*) {
    const int64_t n = countToMark(ctx);
    if (n < 0) return E_unmatchedmark;
    return vmPush(ctx, vmInt(int32_t(n)));
}

// --- Types and attributes --------------------------------------------------------------------

int opType(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue t = objTypeOf(ctx, vmArg(ctx, 0));
    return replaceTop(ctx, t | VM_EXECBIT);
}

int setAttrs(VmContext* ctx, uint32_t set, uint32_t clear) {
    const VmValue r = objSetAttributes(ctx, vmArg(ctx, 0), set, clear);
    if (vmIsCode(r)) return int(r);
    vmArg(ctx, 0) = r;
    return 0;
}

int opCvlit(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    return setAttrs(ctx, 0, A_EXEC | A_XARRAY | A_XOPER);
}

int opCvx(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    return setAttrs(ctx, A_EXEC, 0);
}

int opXcheck(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    bool x;
    if (vmIsNumber(v))
        x = false;
    else if (!vmIsHeap(v))
        x = (v & VM_EXECBIT) != 0;
    else
        x = (vmObj(v)->attrs & (A_EXEC | A_XARRAY)) != 0;
    return replaceTop(ctx, vmBool(x));
}

bool accessType(VmValue v) {
    if (!vmIsHeap(v)) return false;
    const uint8_t t = vmObj(v)->type;
    return t == VT_DICT || t == VT_GSTATE || t == VT_STRING || t == VT_FILE || t == VT_ARRAY;
}

int opRcheck(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!accessType(v)) return E_typecheck;
    return replaceTop(ctx, vmBool((vmAccessOf(v) & uint32_t(op->h.length)) != 0));
}

int opReadonly(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsHeap(v) || vmIsType(v, VT_REAL)) return E_typecheck;
    if (!(vmAccessOf(v) & A_READ) && !vmIsType(v, VT_OPERATOR)) return E_invalidaccess;
    return setAttrs(ctx, 0, A_WRITE);
}

int opExecuteonly(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    const bool noaccess = op->h.length == 1;
    if (!vmIsHeap(v) || vmIsType(v, VT_REAL)) return E_typecheck;
    VmObject* o = vmObj(v);
    if (o->type == VT_SAVE) return E_invalidaccess;
    if (!noaccess) {
        if (o->type == VT_DICT) return E_typecheck;
        const bool packed = o->type == VT_ARRAY && vmArr(v)->storage && vmArr(v)->storage->packed;
        if (!(vmAccessOf(v) & A_WRITE) && !packed && o->type != VT_OPERATOR) return E_invalidaccess;
        return setAttrs(ctx, 0, A_READ | A_WRITE);
    }
    if (o->type == VT_DICT) {
        VmObject* att = vmDictOf(v)->storage->attached;
        if (att && att->type == VT_FONTREC) return E_invalidaccess;
        if (ctx->ddepth && vmDictOf(v) == ctx->dstack[0]) return E_invalidaccess;
    }
    return setAttrs(ctx, 0, A_READ | A_WRITE | A_XARRAY);
}

// --- Conversions ----------------------------------------------------------------------------

// The text of a string for cvi and cvr, with white space handled as the
// operators want; -1 for a syntax error.
int numberText(VmContext* ctx, VmString* s, bool spaceOnly, char* out, int* outLen) {
    if (s->h.length > 255) return -1;
    int counter = 0, n = 0;
    for (int32_t i = 0; i < s->h.length; ++i) {
        const uint8_t c = s->chars[i];
        const bool white = spaceOnly ? c == ' ' : ctx->g->charClass[c] < 0;
        if (white) {
            if ((counter & 1) == 0) ++counter;
        } else {
            if (counter & 1) ++counter;
            out[n++] = char(c);
        }
    }
    if (counter > 3) return -1;
    *outLen = n;
    return 0;
}

int realToInt(VmContext* ctx, float f, VmValue* out) {
    const double t = std::trunc(double(f));
    if (ctx->flags & CF_INT32) {
        if (!(t >= -2147483648.0 && t <= 2147483647.0)) return E_rangecheck;
    } else if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return E_rangecheck;
    }
    return intResult(ctx, int64_t(t), out);
}

// Converts the string operand to a number object (a counted reference).
int stringNumber(VmContext* ctx, VmString* s, bool forReal, VmValue* out) {
    if (!(s->h.attrs & A_READ)) return E_invalidaccess;
    char text[256];
    int len = 0;
    if (numberText(ctx, s, forReal, text, &len) < 0) return E_syntaxerror;
    VmValue n = scanNumber(ctx, reinterpret_cast<const uint8_t*>(text), size_t(len));
    if (vmIsCode(n)) {
        if (n == E_limitcheck) vmPop(ctx, 1);  // scanNumber pushed the text
        return int(n);
    }
    if (vmIsName(n)) {
        VmValue tok = 0;
        int32_t used = 0;
        const int r = scanStringToken(ctx, s, &tok, &used);
        if (r < 0 || r > 1) return r > 1 ? r : E_syntaxerror;
        if (r == 0) return E_syntaxerror;
        if (!vmIsNumber(tok)) {
            objRelease(ctx, tok);
            return E_typecheck;
        }
        n = tok;
    }
    *out = n;
    return 0;
}

int opCvi(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (vmIsInteger(v)) return 0;
    VmValue r;
    if (vmIsReal(v)) {
        const int e = realToInt(ctx, vmRealOf(v)->f, &r);
        return e ? e : replaceTop(ctx, r);
    }
    if (!vmIsType(v, VT_STRING)) return E_typecheck;
    VmValue n;
    int e = stringNumber(ctx, vmStr(v), false, &n);
    if (e) return e;
    if (vmIsReal(n)) {
        e = realToInt(ctx, vmRealOf(n)->f, &r);
        objRelease(ctx, n);
        if (e) return e;
        n = r;
    }
    return replaceTop(ctx, n);
}

int opCvr(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (vmIsReal(v)) return 0;
    VmValue r;
    if (vmIsInteger(v)) {
        const int e = vmMakeReal(ctx, float(vmIntValue(v)), &r);
        return e ? e : replaceTop(ctx, r);
    }
    if (!vmIsType(v, VT_STRING)) return E_typecheck;
    VmValue n;
    int e = stringNumber(ctx, vmStr(v), true, &n);
    if (e) return e;
    if (!vmIsReal(n)) {
        e = vmMakeReal(ctx, objToFloat(n), &r);
        objRelease(ctx, n);
        if (e) return e;
        n = r;
    }
    return replaceTop(ctx, n);
}

int opCvnImpl(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_STRING)) return E_typecheck;
    if (!(vmObj(v)->attrs & A_READ)) return E_invalidaccess;
    VmValue n = nameIntern(ctx, vmStr(v)->chars, size_t(vmObj(v)->length));
    if (vmIsCode(n)) return int(n);
    if (vmObj(v)->attrs & A_EXEC) n |= VM_EXECBIT;
    return replaceTop(ctx, n);
}

// --- Comparisons and booleans ------------------------------------------------------------------

int opEq(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 2);
    bool eq = objEqual(ctx, vmArg(ctx, 1), vmArg(ctx, 0)) != 0;
    if (op->h.length == 1) eq = !eq;
    vmPop(ctx, 2);
    *++ctx->top = vmBool(eq);
    return 0;
}

bool textOf(VmValue v, const uint8_t** p, size_t* n) {
    if (vmIsName(v)) {
        *p = reinterpret_cast<const uint8_t*>(nameText(v));
        *n = nameLength(v);
        return true;
    }
    if (vmIsType(v, VT_STRING)) {
        *p = vmStr(v)->chars;
        *n = size_t(vmObj(v)->length);
        return true;
    }
    return false;
}

int opCompare(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    int d;
    const uint8_t *pa, *pb;
    size_t na, nb;
    if (vmIsInt(a) && vmIsInt(b)) {
        d = vmIntOf(a) < vmIntOf(b) ? -1 : vmIntOf(a) > vmIntOf(b);
    } else if (vmIsNumber(a) && vmIsNumber(b)) {
        if (vmIsInteger(a) && vmIsInteger(b)) {
            const int64_t x = vmIntValue(a), y = vmIntValue(b);
            d = x < y ? -1 : x > y;
        } else {
            const float x = objToFloat(a), y = objToFloat(b);
            d = x < y ? -1 : (x > y ? 1 : 0);
            if (std::isnan(x) || std::isnan(y)) d = 0;
        }
    } else if (textOf(a, &pa, &na) && textOf(b, &pb, &nb)) {
        const size_t m = na < nb ? na : nb;
        const int c = m ? std::memcmp(pa, pb, m) : 0;
        d = c < 0 ? -1 : c > 0 ? 1 : (na < nb ? -1 : na > nb);
    } else {
        return E_typecheck;
    }
    bool r;
    switch (op->h.length) {
    case 0: r = d < 0; break;
    case 1: r = d <= 0; break;
    case 2: r = d >= 0; break;
    default: r = d > 0; break;
    }
    vmPop(ctx, 2);
    *++ctx->top = vmBool(r);
    return 0;
}

bool readInt64(VmContext* ctx, VmValue v, int64_t* out) {
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return true;
    }
    if (vmIsBoxedInt(v)) {
        *out = (ctx->flags & CF_INT32) ? int64_t(int32_t(uint32_t(uint64_t(vmRealOf(v)->i)))) : vmRealOf(v)->i;
        return true;
    }
    if (vmIsReal(v)) {
        const double x = vmRealOf(v)->f;
        if (!(std::fabs(x) < 9.2e18)) return false;
        *out = x >= 0 ? int64_t(x + 0.5) : int64_t(x - 0.5);
        return true;
    }
    return false;
}

int bitResult(VmContext* ctx, int64_t r, VmValue* out) {
    if (ctx->flags & CF_INT32) r = int64_t(int32_t(uint32_t(uint64_t(r))));
    return intResult(ctx, r, out);
}

int opLogic(VmContext* ctx, int kind) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    VmValue r;
    if (vmIsBool(a) && vmIsBool(b)) {
        const bool x = vmLiteral(a) == VM_TRUE, y = vmLiteral(b) == VM_TRUE;
        r = vmBool(kind == 0 ? (x && y) : kind == 1 ? (x || y) : (x != y));
    } else {
        int64_t x, y;
        if (!readInt64(ctx, a, &x) || !readInt64(ctx, b, &y)) return E_typecheck;
        const int e = bitResult(ctx, kind == 0 ? (x & y) : kind == 1 ? (x | y) : (x ^ y), &r);
        if (e) return e;
    }
    vmPop(ctx, 2);
    *++ctx->top = r;
    return 0;
}

int opAnd(VmContext* ctx, VmOperator*) { return opLogic(ctx, 0); }
int opOr(VmContext* ctx, VmOperator*) { return opLogic(ctx, 1); }
int opXor(VmContext* ctx, VmOperator*) { return opLogic(ctx, 2); }

int opNot(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (vmIsBool(v)) return replaceTop(ctx, vmBool(vmLiteral(v) != VM_TRUE));
    if (vmIsInt(v)) return replaceTop(ctx, vmInt(~vmIntOf(v)));
    if (vmIsBoxedInt(v)) {
        VmValue r;
        const int e = bitResult(ctx, ~vmRealOf(v)->i, &r);
        return e ? e : replaceTop(ctx, r);
    }
    return E_typecheck;
}

// --- Packing and system queries ---------------------------------------------------------------

int opSetpacking(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue b = vmLiteral(vmArg(ctx, 0));
    if (b != VM_TRUE && b != VM_FALSE) return E_typecheck;
    if (b == VM_TRUE)
        ctx->g->flags |= GF_PACKING;
    else
        ctx->g->flags &= ~GF_PACKING;
    ctx->top--;
    return 0;
}

int opCurrentpacking(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmBool(ctx->g->flags & GF_PACKING)); }

int opQuit(VmContext* ctx, VmOperator*) { return ctx->g->noQuit ? E_invalidaccess : C_expired; }

int opRamsize(VmContext* ctx, VmOperator*) {
    VmConfig* cfg = ctx->g->config;
    if (!cfg || !cfg->ramSizeHook) return E_undefined;
    const int64_t n = cfg->ramSizeHook(ctx, cfg, nullptr, nullptr);
    if (n <= 0) return E_undefined;
    VmValue r;
    const int e = intResult(ctx, n, &r);
    if (e) return e;
    const int p = vmPush(ctx, r);
    if (p) objRelease(ctx, r);
    return p;
}

int opSerialnumber(VmContext* ctx, VmOperator*) {
    return vmPush(ctx, vmInt(ctx->g->config ? ctx->g->config->serialNumber : -1));
}

int opRefcnt(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (vmIsInt(v)) return replaceTop(ctx, VM_TRUE);
    if (!vmIsHeap(v)) return replaceTop(ctx, VM_FALSE);
    const int32_t n = vmObj(v)->refs - 1;
    return replaceTop(ctx, vmInt(n));
}

int opDisplaylistbreak(VmContext* ctx, VmOperator*) {
    const int r = vmSubsystems().devControl(ctx, 0x10103, nullptr, 0);
    return r == VM_NOTHANDLED ? 0 : r;
}

bool passwordText(VmContext* ctx, VmValue v, char* buf, size_t size, const uint8_t** p, size_t* n) {
    if (vmIsInt(v)) {
        osSnprintf(ctx, buf, size, "%d", vmIntOf(v));
    } else if (vmIsReal(v)) {
        osSnprintf(ctx, buf, size, "%g", double(vmRealOf(v)->f));
    } else if (vmIsType(v, VT_STRING)) {
        *p = vmStr(v)->chars;
        *n = size_t(vmObj(v)->length);
        return true;
    } else {
        return false;
    }
    *p = reinterpret_cast<const uint8_t*>(buf);
    *n = std::strlen(buf);
    return true;
}

int opCheckpassword(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    VmGlobals* g = ctx->g;
    char buf[64];
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool usable = passwordText(ctx, vmArg(ctx, 0), buf, sizeof buf, &p, &n);
    auto matches = [&](const uint8_t* pw, int32_t len) {
        return !pw || len == 0 || (usable && size_t(len) == n && std::memcmp(pw, p, n) == 0);
    };
    const bool job = !g->config || g->config->startJobPasswordLength == 0 || matches(g->startJobPassword, g->startJobPasswordLength);
    // An unset system password opens system parameters, not a job password.
    const bool sysSet = g->systemParamsPassword && g->systemParamsPasswordLength > 0;
    const bool jobCheck = op && op->name == nameSystem(ctx, SN_checkjobpassword);
    const bool sys = (!jobCheck || sysSet) && matches(g->systemParamsPassword, g->systemParamsPasswordLength);
    return replaceTop(ctx, vmBool(job || sys));
}

}  // namespace

int opPop(VmContext* ctx, VmOperator* op) { return opPopImpl(ctx, op); }
int opMark(VmContext* ctx, VmOperator* op) { return opMarkImpl(ctx, op); }
int opCleartomark(VmContext* ctx, VmOperator* op) { return opCleartomarkImpl(ctx, op); }
int opCvn(VmContext* ctx, VmOperator* op) { return opCvnImpl(ctx, op); }

extern const VmOperatorDef kVmBasicOperators[] = {
    {opPopImpl, SN_pop, 0},           {opExch, SN_exch, 0},
    {opDup, SN_dup, 0},               {opIndex, SN_index, 0},
    {opRoll, SN_roll, 0},             {opClear, SN_clear, 0},
    {opCount, SN_count, 0},           {opMarkImpl, SN_mark, 0},
    {opMarkImpl, SN_sym_lbracket, 0}, {opMarkImpl, SN_sym_dictbegin, 0},
    {opCleartomarkImpl, SN_cleartomark, 0}, {opCounttomark, SN_counttomark, 0},
    {opType, SN_type, 0},             {opCvlit, SN_cvlit, 0},
    {opCvx, SN_cvx, 0},               {opXcheck, SN_xcheck, 0},
    {opRcheck, SN_rcheck, 4},         {opRcheck, SN_wcheck, 2},
    {opReadonly, SN_readonly, 0},     {opExecuteonly, SN_executeonly, 0},
    {opExecuteonly, SN_noaccess, 1},  {opCvi, SN_cvi, 0},
    {opCvr, SN_cvr, 0},               {opCvnImpl, SN_cvn, 0},
    {opEq, SN_eq, 0},                 {opEq, SN_ne, 1},
    {opCompare, SN_lt, 0},            {opCompare, SN_le, 1},
    {opCompare, SN_ge, 2},            {opCompare, SN_gt, 3},
    {opAnd, SN_and, 0},               {opOr, SN_or, 0},
    {opXor, SN_xor, 0},               {opNot, SN_not, 0},
    {opSetpacking, SN_setpacking, 0}, {opCurrentpacking, SN_currentpacking, 0},
    {opQuit, SN_quit, 0},             {opRamsize, SN_ramsize, 0},
    {opSerialnumber, SN_serialnumber, 0}, {opRefcnt, SN_refcnt, 0},
    {opDisplaylistbreak, SN_displaylistbreak, 0}, {opCheckpassword, SN_checkpassword, 0},
    {opCheckpassword, SN_checkjobpassword, 0}, {nullptr, 0, 0},
};
