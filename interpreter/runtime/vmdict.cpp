// Dictionaries: placing and finding keys, the key cache, the dictionary stack
// and the dictionary operators.
#include <cmath>
#include <cstring>

#include "vmprivate.h"

namespace {

struct NumKey {
    bool numeric;
    bool integral;
    int64_t i;
    float f;
};

NumKey numericKey(VmValue k) {
    NumKey n{false, false, 0, 0.0f};
    if (vmIsInt(k)) {
        n = {true, true, vmIntOf(k), float(vmIntOf(k))};
    } else if (vmIsType(k, VT_REAL)) {
        VmReal* r = vmRealOf(k);
        if (r->h.attrs & A_INT64) {
            n = {true, true, r->i, float(r->i)};
        } else {
            const float f = r->f;
            n.numeric = true;
            n.f = f;
            if (std::isfinite(f) && std::fabs(f) < 9.2e18f) {
                n.i = int64_t(f);
                n.integral = float(n.i) == f;
            }
        }
    }
    return n;
}

bool numericMatch(VmValue slotKey, const NumKey& q) {
    if (vmIsInt(slotKey)) return q.integral && int64_t(vmIntOf(slotKey)) == q.i;
    if (!vmIsType(slotKey, VT_REAL)) return false;
    VmReal* r = vmRealOf(slotKey);
    if (r->h.attrs & A_INT64) return q.integral && r->i == q.i;
    return r->f == q.f;
}

inline uint32_t startSlot(const VmDictStorage* st, uint64_t h) {
    return st->mask ? uint32_t(h & st->mask) : uint32_t(h % st->capacity);
}

inline uint32_t keyHash(VmValue key) {
    const int32_t w = int32_t(uint32_t(key));
    return uint32_t((w >> 9) ^ (w >> 2));
}

inline bool dictWritable(VmDict* d) { return d->storage->attr & A_WRITE; }
inline bool dictReadable(VmDict* d) { return d->storage->attr & A_READ; }

}  // namespace

int dictFindSlot(VmContext* ctx, VmDictStorage* st, VmValue key) {
    if (!st || st->capacity == 0 || key == 0) return -1;
    const NumKey nk = numericKey(key);
    uint32_t start;
    VmKeyCacheEntry* ce = nullptr;
    if (nk.numeric) {
        start = startSlot(st, uint64_t(nk.i));
    } else {
        ce = dictCacheEntry(ctx, key);
        if (ce->key == key && ce->dict == st->owner && ce->slot >= 0 && uint32_t(ce->slot) < st->capacity &&
            st->keys[ce->slot] == key)
            return ce->slot;
        start = startSlot(st, keyHash(key));
    }
    uint32_t i = start;
    do {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY) return -1;
        if (k != VM_NULL && (nk.numeric ? numericMatch(k, nk) : k == key)) {
            if (ce) *ce = VmKeyCacheEntry{key, st->owner, 0, int32_t(i)};
            return int(i);
        }
        i = i == 0 ? st->capacity - 1 : i - 1;
    } while (i != start);
    return -1;
}

int dictFindInsertSlot(VmContext* ctx, VmDict* d, VmValue key) {
    VmDictStorage* st = d->storage;
    if (st->capacity == 0) return -1;
    const NumKey nk = numericKey(key);
    const uint32_t start = nk.numeric ? startSlot(st, uint64_t(nk.i)) : startSlot(st, keyHash(key));
    const bool fullCircle = d->h.attrs & A_UNDEFD;
    int freeSlot = -1;
    int found = -1;
    uint32_t i = start;
    do {
        const VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL) {
            if (freeSlot < 0) freeSlot = int(i);
            if (!fullCircle || k == VM_EMPTY) break;
        } else if (nk.numeric ? numericMatch(k, nk) : k == key) {
            found = int(i);
            break;
        }
        i = i == 0 ? st->capacity - 1 : i - 1;
    } while (i != start);
    const int slot = found >= 0 ? found : freeSlot;
    if (!nk.numeric) *dictCacheEntry(ctx, key) = VmKeyCacheEntry{key, d, 0, slot};
    return slot;
}

static int dictStore(VmContext* ctx, VmDict* d, VmValue key, VmValue value, bool copyOnWrite) {
    int slot = dictFindInsertSlot(ctx, d, key);
    if (slot < 0) {
        const int e = vmGrowDictStorage(ctx, d);
        if (e) return e;
        slot = dictFindInsertSlot(ctx, d, key);
        if (slot < 0) return E_VMerror;
    } else if (copyOnWrite) {
        const int e = vmSaveDictStorage(ctx, d);
        if (e) return e;
    }
    VmDictStorage* st = d->storage;
    VmKeyCacheEntry* ce = dictCacheEntry(ctx, key);
    if (ce->key == key && ce->dict == d) ce->value = 0;
    if (st->keys[slot] == VM_EMPTY || st->keys[slot] == VM_NULL) {
        if (key != vmVal(d)) objAddRef(key);
        st->keys[slot] = key;
        st->count++;
    }
    const VmValue old = st->values[slot];
    st->values[slot] = value;
    if (old != vmVal(d)) objRelease(ctx, old);
    if (value == vmVal(d)) objRelease(ctx, value);  // a dictionary holds no counted reference to itself
    return 0;
}

int dictPut(VmContext* ctx, VmDict* d, VmValue key, VmValue value) {
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    return dictStore(ctx, d, k, value, true);
}

int dictPutRaw(VmContext* ctx, VmDict* d, VmValue key, VmValue value) {
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    return dictStore(ctx, d, key, value, false);
}

int dictPutSysNameRaw(VmContext* ctx, VmDict* d, int sysName, VmValue value) {
    return dictPutRaw(ctx, d, nameSystem(ctx, sysName), value);
}

int dictPutSysName(VmContext* ctx, VmDict* d, int sysName, VmValue value) {
    return dictPut(ctx, d, nameSystem(ctx, sysName), value);
}

VmValue dictGet(VmContext* ctx, VmDict* d, VmValue key) {
    if (!d) return VM_EMPTY;
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return VM_EMPTY;
    const int slot = dictFindSlot(ctx, d->storage, k);
    return slot < 0 ? VM_EMPTY : d->storage->values[slot];
}

VmValue dictGetSysName(VmContext* ctx, VmDict* d, int sysName) { return dictGet(ctx, d, nameSystem(ctx, sysName)); }

void dictUndefSlot(VmContext* ctx, VmDict* d, int slot) {
    if (slot < 0) return;
    VmDictStorage* st = d->storage;
    const VmValue k = st->keys[slot], v = st->values[slot];
    if (k == VM_EMPTY || k == VM_NULL) return;
    st->count--;
    if (st->count) d->h.attrs |= A_UNDEFD;
    st->keys[slot] = VM_NULL;
    st->values[slot] = VM_NULL;
    VmKeyCacheEntry* ce = dictCacheEntry(ctx, k);
    if (ce->key == k) *ce = VmKeyCacheEntry{0, nullptr, 0, 0};
    if (v != vmVal(d)) objRelease(ctx, v);
    if (k != vmVal(d)) objRelease(ctx, k);
}

int dictUndef(VmContext* ctx, VmDict* d, VmValue key) {
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return 0;
    const int slot = dictFindSlot(ctx, d->storage, k);
    if (slot >= 0) dictUndefSlot(ctx, d, slot);
    return 0;
}

void dictCopySlots(VmContext* ctx, VmDictStorage* src, VmDictStorage* dst) {
    (void)ctx;
    dst->count = src->count;
    for (uint32_t i = 0; i < src->capacity; ++i) {
        VmValue k = src->keys[i], v = src->values[i];
        dst->keys[i] = k;
        dst->values[i] = v;
        if (k != VM_EMPTY && k != VM_NULL) {
            if (k != vmVal(src->owner)) objAddRef(k);
            if (v != vmVal(src->owner)) objAddRef(v);
        }
    }
}

int dictCopyInto(VmContext* ctx, VmDict* src, VmDict* dst) {
    if (!src || !dst || src->h.type != VT_DICT || dst->h.type != VT_DICT) return E_typecheck;
    VmDictStorage* st = src->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        VmValue k = st->keys[i];
        if (k == VM_EMPTY || k == VM_NULL) continue;
        VmValue v = st->values[i];
        objAddRef(v);
        const int e = dictStore(ctx, dst, k, v, true);
        if (e) {
            objRelease(ctx, v);
            return e;
        }
    }
    return 0;
}

void dictCacheForget(VmContext* ctx, VmDict* d) {
    if (!ctx || !ctx->g) return;
    for (VmKeyCacheEntry& e : ctx->g->keyCache)
        if (e.dict == d) e = VmKeyCacheEntry{0, nullptr, 0, 0};
    if (ctx->g->lastDict == d) ctx->g->lastDict = nullptr;
}

void dictCacheForgetKey(VmContext* ctx, VmValue key) {
    VmKeyCacheEntry* ce = dictCacheEntry(ctx, key);
    if (ce->key == key) *ce = VmKeyCacheEntry{0, nullptr, 0, 0};
}

// --- The dictionary stack -------------------------------------------------------------------

int dictStackGrow(VmContext* ctx) {
    const int32_t limit = upStackLimit(ctx, UPI_MaxDictStack);
    uint32_t cap = ctx->dcapacity + 40;
    if (cap > uint32_t(limit)) cap = uint32_t(limit);
    if (cap <= ctx->dcapacity) return E_dictstackoverflow;
    void* p = ctx->dstack;
    if (!memReallocPtr(ctx, &p, cap * sizeof(VmDict*))) return E_VMerror;
    ctx->dstack = static_cast<VmDict**>(p);
    ctx->dcapacity = cap;
    return 0;
}

int dictStackPush(VmContext* ctx, VmDict* d) {
    if (ctx->ddepth == ctx->dcapacity) {
        const int e = dictStackGrow(ctx);
        if (e) return e;
    }
    ctx->dstack[ctx->ddepth++] = d;
    d->h.attrs |= A_ONDSTACK;
    // Every cached entry of a dictionary on the stack goes. The whole cache
    // is cleared in one pass: forgetting more is only a miss, and a pass per
    // dictionary of a deep stack made each push cost its depth times the cache.
    for (VmKeyCacheEntry& e : ctx->g->keyCache) e = VmKeyCacheEntry{0, nullptr, 0, 0};
    ctx->g->lastDict = nullptr;
    return 0;
}

static void dictStackPopOne(VmContext* ctx) {
    VmDict* d = ctx->dstack[--ctx->ddepth];
    d->h.attrs &= ~A_ONDSTACK;
    dictCacheForget(ctx, d);
    // Only this dictionary's mark changed: it stays marked when it is on the stack twice.
    for (uint32_t i = 0; i < ctx->ddepth; ++i)
        if (ctx->dstack[i] == d) {
            d->h.attrs |= A_ONDSTACK;
            break;
        }
    objRelease(ctx, vmVal(d));
}

void dictStackPopTo(VmContext* ctx, uint32_t depth) {
    while (ctx->ddepth > depth) dictStackPopOne(ctx);
}

void dictStackMark(VmContext* ctx, bool on) {
    for (uint32_t i = 0; i < ctx->ddepth; ++i) {
        if (on)
            ctx->dstack[i]->h.attrs |= A_ONDSTACK;
        else
            ctx->dstack[i]->h.attrs &= ~A_ONDSTACK;
    }
}

VmValue dictStackLookup(VmContext* ctx, VmValue key) {
    if (vmLiteral(key) == VM_NULL) return 0;
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return 0;
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        VmDictStorage* st = ctx->dstack[i]->storage;
        const int slot = dictFindSlot(ctx, st, k);
        if (slot >= 0) return st->values[slot];
    }
    return 0;
}

VmValue dictStackLookupSysName(VmContext* ctx, int sysName) { return dictStackLookup(ctx, nameSystem(ctx, sysName)); }

int32_t dictStackLookupInt(VmContext* ctx, int sysName) {
    const VmValue v = dictStackLookupSysName(ctx, sysName);
    int32_t i = 0;
    if (v && vmIsNumber(v)) objGetIntRounded(v, &i);
    return i;
}

float dictStackLookupReal(VmContext* ctx, int sysName) {
    const VmValue v = dictStackLookupSysName(ctx, sysName);
    float f = 0;
    if (v && vmIsNumber(v)) objGetFloat(v, &f);
    return f;
}

// --- Operators ----------------------------------------------------------------------------

namespace {

bool isDict(VmValue v) { return vmIsType(v, VT_DICT); }

// Checks a store into a dictionary: access, global VM and the job name of statusdict.
int storeChecks(VmContext* ctx, VmDict* d, VmValue key, VmValue value) {
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    if (!dictWritable(d)) return E_invalidaccess;
    if ((d->h.attrs & A_GLOBAL) && (!vmStorableInGlobal(key) || !vmStorableInGlobal(value))) return E_invalidaccess;
    if (d == ctx->statusdict && vmLiteral(key) == nameSystem(ctx, SN_jobname)) {
        const int e = setJobName(ctx, value);
        if (e) return e;
    }
    return 0;
}

int opBegin(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue d = vmArg(ctx, 0);
    if (!isDict(d)) return E_typecheck;
    if (!(vmDictOf(d)->storage->attr & (A_READ | A_WRITE))) return E_invalidaccess;
    const int e = dictStackPush(ctx, vmDictOf(d));
    if (e) return e;
    ctx->top--;
    return 0;
}

int opCleardictstack(VmContext* ctx, VmOperator*) {
    dictStackPopTo(ctx, 3);
    dictStackMark(ctx, true);
    return 0;
}

int opCountdictstack(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmInt(int32_t(ctx->ddepth))); }

int opCurrentdict(VmContext* ctx, VmOperator*) { return vmPushRef(ctx, vmVal(ctx->dstack[ctx->ddepth - 1])); }

int opDef(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    VmDict* d = ctx->dstack[ctx->ddepth - 1];
    VmValue key = vmArg(ctx, 1), value = vmArg(ctx, 0);
    int e = storeChecks(ctx, d, key, value);
    if (e) return e;
    VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    VmKeyCacheEntry* ce = dictCacheEntry(ctx, k);
    if (!vmIsInt(k) && !vmIsType(k, VT_REAL) && ce->key == k && ce->dict == d && ce->slot >= 0 &&
        uint32_t(ce->slot) < d->storage->capacity && d->storage->keys[ce->slot] == k) {
        e = vmSaveDictStorage(ctx, d);
        if (e) return e;
        VmDictStorage* st = d->storage;
        const VmValue old = st->values[ce->slot];
        st->values[ce->slot] = value;
        ce->value = value;
        if (old != vmVal(d)) objRelease(ctx, old);
        if (value == vmVal(d)) objRelease(ctx, value);
    } else {
        const uint32_t before = d->storage->count;
        e = dictStore(ctx, d, k, value, true);
        if (e) return e;
        if (d->storage->count != before) dictCacheForgetKey(ctx, k);
    }
    objRelease(ctx, key);
    ctx->top -= 2;
    return 0;
}

int opDict(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    int32_t n;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsNumber(v) || !objGetIntegral(v, &n)) return E_typecheck;
    if (n < 0) return E_rangecheck;
    VmDict* d = vmNewDict(ctx, n ? n : 1, vmAllocGlobal(ctx));
    if (!d) return E_VMerror;
    objRelease(ctx, v);
    vmArg(ctx, 0) = vmVal(d);
    return 0;
}

int opDictstack(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue a = vmArg(ctx, 0);
    if (!vmIsType(a, VT_ARRAY)) return E_typecheck;
    VmArray* arr = vmArr(a);
    if (!(arr->h.attrs & A_WRITE) || (arr->h.attrs & A_GLOBAL)) return E_invalidaccess;
    if (uint32_t(arr->h.length) < ctx->ddepth) return E_rangecheck;
    int e = vmSaveArrayStorage(ctx, arr);
    if (e) return e;
    VmArray* sub = vmNewSubarray(ctx, ctx->ddepth, arr, 0);
    if (!sub) return E_VMerror;
    for (uint32_t i = 0; i < ctx->ddepth; ++i) {
        objAddRef(vmVal(ctx->dstack[i]));
        objRelease(ctx, sub->elems[i]);
        sub->elems[i] = vmVal(ctx->dstack[i]);
    }
    objRelease(ctx, a);
    vmArg(ctx, 0) = vmVal(sub);
    return 0;
}

int opEnd(VmContext* ctx, VmOperator*) {
    if (ctx->ddepth <= 3) return E_dictstackunderflow;
    dictStackPopOne(ctx);
    return 0;
}

int opKnown(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue d = vmArg(ctx, 1), key = vmArg(ctx, 0);
    if (!isDict(d)) return E_typecheck;
    if (!dictReadable(vmDictOf(d))) return E_invalidaccess;
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    const bool known = dictFindSlot(ctx, vmDictOf(d)->storage, k) >= 0;
    vmPop(ctx, 2);
    ctx->top[1] = vmBool(known);
    ctx->top++;
    return 0;
}

int opLoad(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue key = vmArg(ctx, 0);
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    const VmValue v = dictStackLookup(ctx, key);
    if (!v) return E_undefined;
    objAddRef(v);
    objRelease(ctx, key);
    vmArg(ctx, 0) = v;
    return 0;
}

int opMaxlength(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue d = vmArg(ctx, 0);
    if (!isDict(d)) return E_typecheck;
    const int32_t cap = int32_t(vmDictOf(d)->storage->capacity);
    objRelease(ctx, d);
    vmArg(ctx, 0) = vmInt(cap);
    return 0;
}

int opStore(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    VmValue key = vmArg(ctx, 1), value = vmArg(ctx, 0);
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    VmDict* target = ctx->dstack[ctx->ddepth - 1];
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        if (dictFindSlot(ctx, ctx->dstack[i]->storage, k) >= 0) {
            target = ctx->dstack[i];
            break;
        }
    }
    int e = storeChecks(ctx, target, key, value);
    if (e) return e;
    e = dictStore(ctx, target, k, value, true);
    if (e) return e;
    dictCacheForgetKey(ctx, k);
    objRelease(ctx, key);
    ctx->top -= 2;
    return 0;
}

int opUndef(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue d = vmArg(ctx, 1), key = vmArg(ctx, 0);
    if (!isDict(d)) return E_typecheck;
    VmDict* dict = vmDictOf(d);
    if (!dictWritable(dict)) return E_invalidaccess;
    if (vmLiteral(key) == VM_NULL) return E_typecheck;
    if (dict == ctx->statusdict && vmLiteral(key) == nameSystem(ctx, SN_jobname)) {
        const int e = setJobName(ctx, VM_NULL);
        if (e) return e;
    }
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    const int slot = dictFindSlot(ctx, dict->storage, k);
    if (slot >= 0) {
        const int e = vmSaveDictStorage(ctx, dict);
        if (e) return e;
        dictUndefSlot(ctx, dict, slot);
    }
    vmPop(ctx, 2);
    return 0;
}

int opWhere(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue key = vmArg(ctx, 0);
    const VmValue k = vmLiteral(key) == VM_NULL ? 0 : nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    for (uint32_t i = ctx->ddepth; k && i-- > 0;) {
        if (dictFindSlot(ctx, ctx->dstack[i]->storage, k) >= 0) {
            if (!vmHas(ctx, 0) || ctx->top + 1 > ctx->limit) {
                if (!vmGrowOperandStack(ctx, 1)) return ctx->growError;
            }
            objAddRef(vmVal(ctx->dstack[i]));
            objRelease(ctx, key);
            vmArg(ctx, 0) = vmVal(ctx->dstack[i]);
            *++ctx->top = VM_TRUE;
            return 0;
        }
    }
    objRelease(ctx, key);
    vmArg(ctx, 0) = VM_FALSE;
    return 0;
}

int opEndDict(VmContext* ctx, VmOperator*) {
    int64_t n = 0;
    VmValue* p = ctx->top;
    while (p >= ctx->base && vmLiteral(*p) != VM_MARK) {
        ++n;
        --p;
    }
    if (p < ctx->base) return E_unmatchedmark;
    if (n & 1) return E_rangecheck;
    const int global = vmAllocGlobal(ctx);
    if (global)
        for (VmValue* q = p + 1; q <= ctx->top; ++q)
            if (!vmStorableInGlobal(*q)) return E_invalidaccess;
    VmDict* d = vmNewDict(ctx, n / 2, global);
    if (!d) return E_VMerror;
    // From the top down: with a repeated key the pair nearest the mark wins.
    for (VmValue* q = ctx->top - 1; q > p; q -= 2) {
        objAddRef(q[1]);
        if (dictPut(ctx, d, q[0], q[1]) != 0) objRelease(ctx, q[1]);
    }
    while (ctx->top > p) objRelease(ctx, *ctx->top--);
    *p = vmVal(d);
    return 0;
}

}  // namespace

int dictOpCopy(VmContext* ctx) {
    VmDict* src = vmDictOf(vmArg(ctx, 1));
    VmDict* dst = vmDictOf(vmArg(ctx, 0));
    if (!dictReadable(src) || !dictWritable(dst)) return E_invalidaccess;
    if (dst->h.attrs & A_GLOBAL) {
        VmDictStorage* st = src->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            if (st->keys[i] == VM_EMPTY || st->keys[i] == VM_NULL) continue;
            if (!vmStorableInGlobal(st->keys[i]) || !vmStorableInGlobal(st->values[i])) return E_invalidaccess;
        }
    }
    int e = vmSaveDictStorage(ctx, dst);
    if (e) return e;
    if (dst->storage->count == 0 && dst->storage->capacity == src->storage->capacity && src != dst) {
        dictCacheForget(ctx, dst);
        dictCopySlots(ctx, src->storage, dst->storage);
        if (src->h.attrs & A_UNDEFD) dst->h.attrs |= A_UNDEFD;
    } else if (src != dst) {
        e = dictCopyInto(ctx, src, dst);
        if (e) return e;
    }
    objRelease(ctx, vmVal(src));
    vmArg(ctx, 1) = vmVal(dst);
    ctx->top--;
    return 0;
}

extern const VmOperatorDef kVmDictOperators[] = {
    {opEndDict, SN_sym_dictend, 0}, {opBegin, SN_begin, 0},   {opCleardictstack, SN_cleardictstack, 0},
    {opCountdictstack, SN_countdictstack, 0}, {opCurrentdict, SN_currentdict, 0}, {opDef, SN_def, 0},
    {opDict, SN_dict, 0},       {opDictstack, SN_dictstack, 0}, {opEnd, SN_end, 0},
    {opKnown, SN_known, 0},     {opLoad, SN_load, 0},       {opMaxlength, SN_maxlength, 0},
    {opStore, SN_store, 0},     {opUndef, SN_undef, 0},     {opWhere, SN_where, 0},
    {nullptr, 0, 0},
};
