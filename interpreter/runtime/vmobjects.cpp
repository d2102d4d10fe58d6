// Heap objects: reference counts, the destructors of the core types, and the
// allocation of arrays, strings, dictionaries, reals, operators and the VM
// records themselves.
#include <cstring>

#include <utility>
#include <vector>

#include "kplplatform.h"
#include "vmembed.h"
#include "vmprivate.h"

namespace {

constexpr int kRealsPerPage = int((kVmPage - kVmPageHeader) / sizeof(VmReal));

inline size_t arrayStorageBytes(int64_t count) { return size_t(count) * 8 + 32; }
inline size_t stringStorageBytes(int64_t length) { return ((size_t(length) + 4) & ~size_t(3)) + 12; }
inline size_t dictStorageBytes(uint32_t capacity) { return size_t(capacity) * 16 + 56; }

// What the destructor of a VM block may do: 0 free it, 1 protected by a save
// (counts may drop, nothing is freed), 2 leave it untouched (a region discard
// disposes of it and of what it holds).
int protection(VmContext* ctx, const void* block, int which, bool global) {
    VmGlobals* g = ctx ? ctx->g : nullptr;
    if (!g) return 0;
    VmSave* S = global ? g->innermostGlobalSave : g->innermostLocalSave;
    const bool discarding = (g->restoreMode == 1 && !global) || (g->restoreMode == 2 && global);
    if (!discarding) return S && uintptr_t(block) < S->snaps[which].frontier ? 1 : 0;
    if (!S || uintptr_t(block) >= S->snaps[which].frontier) return 2;
    return 1;
}

void releaseDictContents(VmContext* ctx, VmDictStorage* st, VmDict* self) {
    for (uint32_t i = 0; i < st->capacity; ++i) {
        VmValue k = st->keys[i], v = st->values[i];
        st->keys[i] = VM_EMPTY;
        st->values[i] = VM_NULL;
        if (k != vmVal(self)) objRelease(ctx, k);
        if (v != vmVal(self)) objRelease(ctx, v);
    }
    st->count = 0;
}

void destroyArray(VmContext* ctx, VmArray* a) {
    VmArrayStorage* st = a->storage;
    const bool global = a->h.attrs & A_GLOBAL;
    if (st) {
        VmArray* next = a->next && a->next != a ? a->next : nullptr;
        if (next) {
            VmArray* prev = a;
            while (prev->next != a) prev = prev->next;
            prev->next = a->next;
        }
        for (VmArrayStorage* v = st; v; v = v->older)
            if (v->ringHead == a) v->ringHead = next;
        const int keep = protection(ctx, st, POOL_ARRAYS, global);
        if (keep != 2 && --st->refs == 0) {
            for (VmArrayStorage* v = st; v; v = v->older) v->ringHead = nullptr;
            if (keep == 0) {
                VmValue* e = reinterpret_cast<VmValue*>(st + 1);
                for (int64_t i = 0; i < st->count; ++i) objRelease(ctx, e[i]);
                vmPoolFree(ctx, vmPoolFor(ctx, POOL_ARRAYS, global), arrayStorageBytes(st->count), st);
            }
        }
    }
    memFree(ctx, a);
}

void destroyString(VmContext* ctx, VmString* s) {
    VmStringStorage* st = s->storage;
    const bool global = s->h.attrs & A_GLOBAL;
    if (st) {
        const int keep = protection(ctx, st, POOL_STRINGS, global);
        if (keep != 2 && --st->refs == 0 && keep == 0)
            vmPoolFree(ctx, vmPoolFor(ctx, POOL_STRINGS, global), stringStorageBytes(st->length), st);
    }
    memFree(ctx, s);
}

void destroyDict(VmContext* ctx, VmDict* d) {
    const bool global = d->h.attrs & A_GLOBAL;
    if (protection(ctx, d, POOL_OBJECTS, global)) return;
    VmDictStorage* st = d->storage;
    VmPool* pool = vmPoolFor(ctx, POOL_DICTS, global);
    for (VmDictStorage* v = st->older; v;) {
        VmDictStorage* older = v->older;
        if (v->attached) objRelease(ctx, vmVal(v->attached));
        v->attached = nullptr;
        releaseDictContents(ctx, v, d);
        vmPoolFree(ctx, pool, dictStorageBytes(v->capacity), v);
        v = older;
    }
    st->older = nullptr;
    if (VmObject* att = st->attached) {
        if (att->type == VT_FONTREC) {
            if (vmSubsystems().fontRecordRelease(ctx, att, 0) != 0) {
                d->h.refs = 1;  // the font keeps its dictionary alive
                return;
            }
            int slot = dictFindSlot(ctx, st, nameSystem(ctx, SN_OrigFont));
            if (slot >= 0 && st->values[slot] == vmVal(d)) st->values[slot] = VM_NULL;
            st->attached = nullptr;
        } else {
            st->attached = nullptr;
            objRelease(ctx, vmVal(att));
        }
    }
    dictCacheForget(ctx, d);
    releaseDictContents(ctx, st, d);
    vmPoolFree(ctx, pool, dictStorageBytes(st->capacity), st);
    if (ctx->g && ctx->g->lastDict == d) ctx->g->lastDict = nullptr;
    vmFreeObjectHead(ctx, &d->h);
}

void destroyOperator(VmContext* ctx, VmOperator* op) {
    const bool global = op->h.attrs & A_GLOBAL;
    const bool paged = op->h.perType & 0x80;
    if (!paged && protection(ctx, op, POOL_OBJECTS, global)) return;
    if (op->h.perType & 1) memFree(ctx, reinterpret_cast<void*>(uintptr_t(op->arg)));
    if (op->h.perType & 2) objRelease(ctx, op->arg);
    op->arg = VM_NULL;
    objRelease(ctx, op->name);
    op->name = VM_NULL;
    if (!paged) vmFreeObjectHead(ctx, &op->h);
}

void destroySave(VmContext* ctx, VmSave* s) {
    for (VmPool& p : s->snaps) {
        vmFreeTree(ctx, p.root);
        p.root = nullptr;
    }
    VmGlobals* g = ctx->g;
    if (g) {
        VmSave** link = (s->h.attrs & A_GLOBAL) && s->level == 0 && g->innermostGlobalSave == s ? &g->innermostGlobalSave
                                                                                                 : &g->innermostLocalSave;
        for (VmSave** p = link; *p; p = &(*p)->enclosing) {
            if (*p == s) {
                *p = s->enclosing;
                break;
            }
        }
    }
    // The paired global save ends with its save even when this head is
    // protected: left alive it would stay on the global chain, keeping what
    // global VM held before it from ever being freed.
    if (VmSave* G = s->globalSave) {
        s->globalSave = nullptr;
        objRelease(ctx, vmVal(G));
    }
    const bool global = s->h.attrs & A_GLOBAL;
    if (protection(ctx, s, POOL_OBJECTS, global)) return;
    upRelease(ctx, &s->params);
    vmFreeObjectHead(ctx, &s->h);
}

void destroyFile(VmContext* ctx, VmFile* f) {
    if (f->stream) fileStreamRelease(ctx, f);
    f->stream = nullptr;
    if (ctx && ctx->stdinFile == vmVal(f)) {
        ctx->stdinFile = ctx->stderrFile;
        objAddRef(ctx->stdinFile);
    }
    memFree(ctx, f);
}

void destroyReal(VmContext* ctx, VmReal* r) {
    if (!ctx) return;
    r->nextFree = ctx->pools.realFree;
    ctx->pools.realFree = r;
}

void destroyHost(VmContext* ctx, VmObject* o) {
    if (ctx && ctx->g && ctx->g->config) {
        VmConfig* cfg = ctx->g->config;
        auto hook = o->type == VT_HOST1 ? cfg->userTypeFreeHook1 : cfg->userTypeFreeHook2;
        if (hook && hook(ctx, o, cfg, size_t(o->length)) == VM_NOTHANDLED) return;
    }
    memFree(ctx, o);
}

}  // namespace

void objAddRef(VmValue v) {
    if (vmIsHeap(v)) kplAtomicIncrement(&vmObj(v)->refs);
}

void objRelease(VmContext* ctx, VmValue v) {
    if (!vmIsHeap(v)) return;
    VmObject* o = vmObj(v);
    if (kplAtomicDecrement(&o->refs) == 0) objDestroy(ctx, o);
}

namespace {

void destroyNow(VmContext* ctx, VmObject* o);

// Freeing a composite frees what it holds: past a small depth the objects wait
// in a list that the outermost call empties, so nesting of any depth is freed
// without deep native recursion.
constexpr int kDestroyDepth = 64;
thread_local int tDestroyDepth = 0;
thread_local std::vector<std::pair<VmContext*, VmObject*>> tDestroyPending;

}  // namespace

void objDestroy(VmContext* ctx, VmObject* o) {
    if (tDestroyDepth >= kDestroyDepth) {
        try {
            tDestroyPending.emplace_back(ctx, o);
            return;
        } catch (...) {
            // No memory for the list: free it here.
        }
    }
    ++tDestroyDepth;
    destroyNow(ctx, o);
    if (tDestroyDepth == 1) {
        while (!tDestroyPending.empty()) {
            const auto next = tDestroyPending.back();
            tDestroyPending.pop_back();
            destroyNow(next.first, next.second);
        }
    }
    --tDestroyDepth;
}

namespace {

void destroyNow(VmContext* ctx, VmObject* o) {
    switch (o->type) {
    case VT_ARRAY: destroyArray(ctx, reinterpret_cast<VmArray*>(o)); break;
    case VT_STRING: destroyString(ctx, reinterpret_cast<VmString*>(o)); break;
    case VT_DICT: destroyDict(ctx, reinterpret_cast<VmDict*>(o)); break;
    case VT_OPERATOR: destroyOperator(ctx, reinterpret_cast<VmOperator*>(o)); break;
    case VT_SAVE: destroySave(ctx, reinterpret_cast<VmSave*>(o)); break;
    case VT_FILE: destroyFile(ctx, reinterpret_cast<VmFile*>(o)); break;
    case VT_REAL: destroyReal(ctx, reinterpret_cast<VmReal*>(o)); break;
    case VT_HOST1:
    case VT_HOST2: destroyHost(ctx, o); break;
    case VT_PROCESS: {
        // The context record is itself an object: its last reference ends it.
        VmContext* c = reinterpret_cast<VmContext*>(o);
        vmDestroyContext(&c, 0, 1, nullptr);
        break;
    }
    default:
        if (o->type < VT_COUNT && vmSubsystems().destroy[o->type])
            vmSubsystems().destroy[o->type](ctx, o);
        else
            memFree(ctx, o);
        break;
    }
}

}  // namespace

bool objIsProcedure(VmValue v) {
    if (!vmIsHeap(v)) return false;
    VmObject* o = vmObj(v);
    return o->type == VT_OPERATOR || (o->attrs & A_XARRAY);
}

// --- VM pools -------------------------------------------------------------------------------

VmPool* vmPoolFor(VmContext* ctx, int which, int global) {
    if (global || !ctx->localVM) return &ctx->globalVM->pools[which];
    return &ctx->localVM->pools[which];
}

static const int kPoolKinds[VM_POOLS] = {PK_OBJECTS, PK_DICTS, PK_STRINGS, PK_ARRAYS, PK_GSTATES};

static void* vmPoolTake(VmContext* ctx, int which, int global, size_t size) {
    if (!ctx->globalVM) return nullptr;
    return vmPoolAlloc(ctx, vmPoolFor(ctx, which, global), global, size, kPoolKinds[which]);
}

bool vmBelowFrontier(VmContext* ctx, const void* block, int which, int global) {
    VmSave* S = global ? ctx->g->innermostGlobalSave : ctx->g->innermostLocalSave;
    return S && uintptr_t(block) < S->snaps[which].frontier;
}

int vmSaveOf(VmContext* ctx, int global, VmSave** save) {
    *save = global ? ctx->g->innermostGlobalSave : ctx->g->innermostLocalSave;
    return *save != nullptr;
}

void* vmAllocBlock(VmContext* ctx, size_t size, int global) { return vmPoolTake(ctx, POOL_OBJECTS, global, size); }

void vmFreeObjectHead(VmContext* ctx, VmObject* head) {
    const uint32_t n = *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(head) - 4);
    vmPoolFree(ctx, vmPoolFor(ctx, POOL_OBJECTS, head->attrs & A_GLOBAL), n - 8, head);
}

size_t vmHeadSize(uint8_t type) {
    switch (type) {
    case VT_DICT: return sizeof(VmDict);
    case VT_OPERATOR: return sizeof(VmOperator);
    case VT_SAVE: return sizeof(VmSave);
    default: return 0;
    }
}

// --- Arrays -----------------------------------------------------------------------------------

VmArray* vmNewArray(VmContext* ctx, int64_t length, int global) {
    if (length < 0 || length > 0x7FFFFFF) return nullptr;
    auto* a = static_cast<VmArray*>(memAlloc(ctx, sizeof(VmArray)));
    if (!a) return nullptr;
    auto* st = static_cast<VmArrayStorage*>(vmPoolTake(ctx, POOL_ARRAYS, global, arrayStorageBytes(length)));
    if (!st) {
        memFree(ctx, a);
        return nullptr;
    }
    st->count = length;
    st->refs = 1;
    st->packed = 0;
    st->bindMark = 0;
    st->spare = 0;
    st->older = nullptr;
    st->ringHead = a;
    VmValue* e = reinterpret_cast<VmValue*>(st + 1);
    for (int64_t i = 0; i < length; ++i) e[i] = VM_NULL;
    a->h = VmObject{1, uint32_t(global ? uint32_t(A_GLOBAL) : 0u) | A_ACCESS, VT_ARRAY, 0, 0, int32_t(length)};
    a->elems = e;
    a->storage = st;
    a->next = a;
    return a;
}

VmArray* vmNewSubarray(VmContext* ctx, int64_t length, VmArray* src, int64_t start) {
    auto* a = static_cast<VmArray*>(memAlloc(ctx, sizeof(VmArray)));
    if (!a) return nullptr;
    a->h = src->h;
    a->h.refs = 1;
    a->h.length = int32_t(length);
    a->elems = src->elems + start;
    a->storage = src->storage;
    if (a->storage) {
        a->next = src->next;
        src->next = a;
        a->storage->ringHead = a;
        a->storage->refs++;
    } else {
        a->next = a;
    }
    return a;
}

// --- Strings ----------------------------------------------------------------------------------

VmString* vmNewString(VmContext* ctx, int64_t length, int global) {
    if (length < 0 || length > 0x7FFFFFF0) return nullptr;
    auto* s = static_cast<VmString*>(memAlloc(ctx, sizeof(VmString)));
    if (!s) return nullptr;
    auto* st = static_cast<VmStringStorage*>(vmPoolTake(ctx, POOL_STRINGS, global, stringStorageBytes(length)));
    if (!st) {
        memFree(ctx, s);
        return nullptr;
    }
    st->length = length;
    st->refs = 1;
    vmStringStorageBytes(st)[length] = 0;
    s->h = VmObject{1, uint32_t(global ? uint32_t(A_GLOBAL) : 0u) | A_ACCESS, VT_STRING, 0, 0, int32_t(length)};
    s->chars = vmStringStorageBytes(st);
    s->storage = st;
    return s;
}

VmString* vmNewSubstring(VmContext* ctx, int64_t length, VmString* src, int64_t offset) {
    auto* s = static_cast<VmString*>(memAlloc(ctx, sizeof(VmString)));
    if (!s) return nullptr;
    s->h = src->h;
    s->h.refs = 1;
    s->h.length = int32_t(length);
    s->chars = src->chars + offset;
    s->storage = src->storage;
    if (s->storage) s->storage->refs++;
    return s;
}

VmString* vmNewStringFrom(VmContext* ctx, const void* bytes, size_t length, int global) {
    VmString* s = vmNewString(ctx, int64_t(length), global);
    if (s && length) std::memcpy(s->chars, bytes, length);
    return s;
}

VmString* vmNewStringFromC(VmContext* ctx, const char* text) {
    return vmNewStringFrom(ctx, text ? text : "", text ? std::strlen(text) : 0, vmAllocGlobal(ctx));
}

// --- Dictionaries -----------------------------------------------------------------------------

static VmDictStorage* newDictStorage(VmContext* ctx, uint32_t capacity, int global) {
    auto* st = static_cast<VmDictStorage*>(vmPoolTake(ctx, POOL_DICTS, global, dictStorageBytes(capacity)));
    if (!st) return nullptr;
    std::memset(st, 0, sizeof *st);
    st->attr = A_ACCESS;
    st->capacity = capacity;
    st->mask = capacity && (capacity & (capacity - 1)) == 0 ? capacity - 1 : 0;
    st->keys = reinterpret_cast<VmValue*>(st + 1);
    st->values = st->keys + capacity;
    for (uint32_t i = 0; i < capacity; ++i) {
        st->keys[i] = VM_EMPTY;
        st->values[i] = VM_NULL;
    }
    return st;
}

VmDict* vmNewDict(VmContext* ctx, int64_t capacity, int global) {
    if (capacity < 0 || capacity > 0x7FFFFFF) return nullptr;
    auto* d = static_cast<VmDict*>(vmPoolTake(ctx, POOL_OBJECTS, global, sizeof(VmDict)));
    if (!d) return nullptr;
    VmDictStorage* st = newDictStorage(ctx, uint32_t(capacity), global);
    if (!st) {
        vmFreeObjectHead(ctx, reinterpret_cast<VmObject*>(d));
        return nullptr;
    }
    d->h = VmObject{1, uint32_t(global ? uint32_t(A_GLOBAL) : 0u) | A_ACCESS, VT_DICT, 0, 0, 0};
    d->storage = st;
    st->owner = d;
    return d;
}

int vmGrowDictStorage(VmContext* ctx, VmDict* d) {
    VmDictStorage* old = d->storage;
    const bool global = d->h.attrs & A_GLOBAL;
    uint32_t cap;
    if (old->mask && (old->capacity & (old->capacity - 1)) == 0) {
        if (old->capacity > 0x3FFFFFF) return E_VMerror;
        cap = old->capacity * 2;
    } else {
        cap = 1;
        while (cap <= old->capacity) cap <<= 1;
    }
    VmDictStorage* st = newDictStorage(ctx, cap, global);
    if (!st) return E_VMerror;
    const bool keepOld = vmBelowFrontier(ctx, old, POOL_DICTS, global);
    st->older = keepOld ? old : old->older;
    dictCacheForget(ctx, d);
    st->attr = old->attr;
    st->owner = old->owner;
    st->attached = old->attached;
    d->storage = st;
    for (uint32_t i = 0; i < old->capacity; ++i) {
        const VmValue k = old->keys[i];
        if (k == VM_NULL || k == VM_EMPTY) continue;
        const int slot = dictFindInsertSlot(ctx, d, k);
        st->keys[slot] = k;
        st->values[slot] = old->values[i];
        st->count++;
        if (keepOld) {
            if (k != vmVal(d)) objAddRef(k);
            if (old->values[i] != vmVal(d)) objAddRef(old->values[i]);
        }
    }
    if (!keepOld) {
        vmPoolFree(ctx, vmPoolFor(ctx, POOL_DICTS, global), dictStorageBytes(old->capacity), old);
    } else if (st->attached) {
        objAddRef(vmVal(st->attached));
    }
    return 0;
}

// --- Reals and boxed integers ------------------------------------------------------------------

static VmReal* takeRealSlot(VmContext* ctx) {
    if (!ctx->pools.realFree) {
        if (!ctx->globalVM) return nullptr;
        VmPageHdr* pg = segAlloc(ctx, kVmPage, 0, PK_REALS);
        if (!pg) return nullptr;
        pageTreeInsert(&ctx->globalVM->realPages, pg);
        auto* r = reinterpret_cast<VmReal*>(reinterpret_cast<uint8_t*>(pg) + kVmPageHeader);
        for (int i = kRealsPerPage - 1; i >= 0; --i) {
            r[i].nextFree = ctx->pools.realFree;
            ctx->pools.realFree = &r[i];
        }
    }
    VmReal* r = ctx->pools.realFree;
    ctx->pools.realFree = r->nextFree;
    return r;
}

VmReal* vmNewReal(VmContext* ctx, float value) {
    VmReal* r = takeRealSlot(ctx);
    if (!r) return nullptr;
    r->h = VmObject{1, A_GLOBAL, VT_REAL, 0, 0, 0};
    r->i = 0;
    r->f = value;
    return r;
}

VmReal* vmNewInt64(VmContext* ctx, int64_t value) {
    VmReal* r = takeRealSlot(ctx);
    if (!r) return nullptr;
    r->h = VmObject{1, A_GLOBAL | A_INT64, VT_REAL, 0, 0, 0};
    r->i = value;
    return r;
}

int vmMakeInteger(VmContext* ctx, int64_t value, VmValue* result) {
    if (vmFitsImmediate(value)) {
        *result = vmInt(int32_t(value));
        return 0;
    }
    if (ctx->flags & CF_INT32) value = int64_t(int32_t(uint32_t(uint64_t(value))));
    VmReal* r = vmNewInt64(ctx, value);
    if (!r) return E_VMerror;
    *result = vmVal(r);
    return 0;
}

int vmMakeReal(VmContext* ctx, float value, VmValue* result) {
    VmReal* r = vmNewReal(ctx, value);
    if (!r) return E_VMerror;
    *result = vmVal(r);
    return 0;
}

// --- Operators ---------------------------------------------------------------------------------

VmOperator* vmNewOperatorRecord(VmContext* ctx) {
    VmGlobalVM* vm = ctx->globalVM;
    if (!vm) return nullptr;
    if (!vm->opPage || vm->opBump + sizeof(VmOperator) > vm->opPage + kVmPage) {
        VmPageHdr* pg = segAlloc(ctx, kVmPage, 0, PK_OPERATORS);
        if (!pg) return nullptr;
        pageTreeInsert(&vm->opPages, pg);
        vm->opPage = reinterpret_cast<uint8_t*>(pg);
        vm->opBump = vm->opPage + kVmPageHeader;
    }
    auto* op = reinterpret_cast<VmOperator*>(vm->opBump);
    vm->opBump += sizeof(VmOperator);
    op->h = VmObject{2, A_XOPER | A_GLOBAL | A_READ | A_EXEC, VT_OPERATOR, 0x80, 0, 0};
    op->proc = nullptr;
    op->name = VM_NULL;
    op->arg = VM_NULL;
    return op;
}

// --- Scratch pages ---------------------------------------------------------------------------

namespace {
// After the page header: the link to the next scratch page.
inline VmPageHdr*& scratchNext(VmPageHdr* page) {
    return *reinterpret_cast<VmPageHdr**>(reinterpret_cast<uint8_t*>(page) + kVmPageHeader);
}
}  // namespace

void* vmNewScratchPage(VmContext* ctx, VmScratchArea* area) {
    VmPageHdr* page = segAlloc(ctx, kVmPage, 0, PK_SCRATCH);
    if (!page) return nullptr;
    scratchNext(page) = nullptr;
    VmMemPools& p = ctx->pools;
    if (p.scratchTail)
        scratchNext(p.scratchTail) = page;
    else
        p.scratchHead = page;
    p.scratchTail = page;
    uint8_t* const base = reinterpret_cast<uint8_t*>(page);
    if (area) {
        area->count = kVmScratchEntries;
        area->entries = base + kVmPage - size_t(kVmScratchEntries) * kVmScratchEntryBytes;
    }
    return base + kVmPageHeader + sizeof(VmPageHdr*);
}

void vmFreeScratchPages(VmContext* ctx) {
    VmMemPools& p = ctx->pools;
    for (VmPageHdr* page = p.scratchHead; page;) {
        VmPageHdr* next = scratchNext(page);
        segFree(ctx, page, 1);
        page = next;
    }
    p.scratchHead = p.scratchTail = nullptr;
}

// --- VM records ------------------------------------------------------------------------------

static void initPools(VmPool* pools) {
    for (int i = 0; i < VM_POOLS; ++i) pools[i] = VmPool{nullptr, 1, 1, nullptr};
}

VmGlobalVM* vmNewGlobalVM(VmContext* ctx) {
    auto* vm = static_cast<VmGlobalVM*>(memAllocZero(ctx, sizeof(VmGlobalVM)));
    if (!vm) return nullptr;
    initPools(vm->pools);
    vm->held = VM_NULL;
    vm->nextLocalId = 1;
    return vm;
}

VmLocalVM* vmNewLocalVM(VmContext* ctx, VmGlobalVM* global) {
    auto* vm = static_cast<VmLocalVM*>(memAllocZero(ctx, sizeof(VmLocalVM)));
    if (!vm) return nullptr;
    initPools(vm->pools);
    vm->one = 1;
    vm->id = global->nextLocalId++;
    vm->global = global;
    vm->next = global->locals;
    global->locals = vm;
    kplAtomicIncrement(&global->users);
    return vm;
}

namespace {

// Region-discard actions shared by teardown and restore (vmsave.cpp uses the
// same for the pools it restores).
void visitDictStorage(VmContext* ctx, void* block, void*) {
    auto* st = static_cast<VmDictStorage*>(block);
    VmDict* d = st->owner;
    if (d) dictCacheForget(ctx, d);
    if (st->attached) {
        VmObject* att = st->attached;
        st->attached = nullptr;
        if (att->type == VT_FONTREC)
            vmSubsystems().fontRecordRelease(ctx, att, 1);
        else
            objRelease(ctx, vmVal(att));
    }
    releaseDictContents(ctx, st, d);
}

// Heads outlive the storage pages (they are general allocations and may be
// held by objects that later walks release), so each head of the ring lets go
// of the storage before its pages are freed.
void detachArrayHeads(VmArrayStorage* st) {
    VmArray* ring = st->ringHead;
    st->ringHead = nullptr;
    if (!ring || ring->storage != st) return;
    VmArray* h = ring;
    do {
        VmArray* next = h->next;
        h->storage = nullptr;
        h->elems = nullptr;
        h->h.length = 0;
        h->next = h;
        h = next;
    } while (h && h != ring);
}

void visitArrayStorage(VmContext* ctx, void* block, void*) {
    auto* st = static_cast<VmArrayStorage*>(block);
    detachArrayHeads(st);
    VmValue* e = reinterpret_cast<VmValue*>(st + 1);
    for (int64_t i = 0; i < st->count; ++i) {
        VmValue v = e[i];
        e[i] = VM_NULL;
        objRelease(ctx, v);
    }
}

void visitObjectHead(VmContext* ctx, void* block, void*) {
    auto* o = static_cast<VmObject*>(block);
    if (o->type == VT_OPERATOR) {
        auto* op = reinterpret_cast<VmOperator*>(o);
        if (op->h.perType & 1) memFree(ctx, reinterpret_cast<void*>(uintptr_t(op->arg)));
        if (op->h.perType & 2) objRelease(ctx, op->arg);
        op->h.perType = 0;
        op->arg = VM_NULL;
        objRelease(ctx, op->name);
        op->name = VM_NULL;
    } else if (o->type == VT_DICT) {
        dictCacheForget(ctx, reinterpret_cast<VmDict*>(o));
    } else if (o->type == VT_SAVE) {
        auto* s = reinterpret_cast<VmSave*>(o);
        for (VmPool& p : s->snaps) {
            vmFreeTree(ctx, p.root);
            p.root = nullptr;
        }
        upRelease(ctx, &s->params);
    }
}

void visitGstateBody(VmContext* ctx, void* block, void*) { vmSubsystems().gsReleaseBody(ctx, block); }

void teardownPools(VmContext* ctx, VmPool* pools) {
    vmPoolDiscardWalk(ctx, &pools[POOL_DICTS], nullptr, visitDictStorage, nullptr);
    vmPoolDiscardWalk(ctx, &pools[POOL_ARRAYS], nullptr, visitArrayStorage, nullptr);
    vmPoolDiscardWalk(ctx, &pools[POOL_OBJECTS], nullptr, visitObjectHead, nullptr);
    vmPoolDiscardWalk(ctx, &pools[POOL_GSTATES], nullptr, visitGstateBody, nullptr);
    vmPoolDiscardWalk(ctx, &pools[POOL_STRINGS], nullptr, nullptr, nullptr);
}

}  // namespace

extern void (*const kVmDiscardVisitors[VM_POOLS])(VmContext*, void*, void*) = {visitObjectHead, visitDictStorage, nullptr,
                                                                       visitArrayStorage, visitGstateBody};

void vmFreeLocalVM(VmContext* ctx, VmLocalVM* local) {
    if (!local) return;
    VmGlobals* g = ctx->g;
    // Saves in global VM copy user parameters that may be local objects:
    // those references go before the local VM does.
    if (local->global)
        vmPoolForEachBlock(ctx, &local->global->pools[POOL_OBJECTS],
                           [](VmContext* c, void* block, void*) {
                               auto* o = static_cast<VmObject*>(block);
                               if (o->type == VT_SAVE) upRelease(c, &reinterpret_cast<VmSave*>(o)->params);
                           },
                           nullptr);
    VmLocalVM* saved = ctx->localVM;
    ctx->localVM = local;
    const int mode = g->restoreMode;
    g->restoreMode = 1;
    std::memset(g->keyCache, 0, sizeof g->keyCache);
    teardownPools(ctx, local->pools);
    g->restoreMode = mode;
    std::memset(g->keyCache, 0, sizeof g->keyCache);
    g->lastDict = nullptr;
    for (VmPool& p : local->pools) {
        pageTreeFreeAll(ctx, &p.pages);
        vmFreeTree(ctx, p.root);
        p.root = nullptr;
    }
    VmGlobalVM* global = local->global;
    for (VmLocalVM** l = &global->locals; *l; l = &(*l)->next) {
        if (*l == local) {
            *l = local->next;
            break;
        }
    }
    ctx->localVM = saved == local ? nullptr : saved;
    memFree(ctx, local);
    if (kplAtomicDecrement(&global->users) == 0) vmFreeGlobalVM(ctx, global);
}

void vmFreeGlobalVM(VmContext* ctx, VmGlobalVM* global) {
    if (!global) return;
    VmGlobals* g = ctx->g;
    VmGlobalVM* saved = ctx->globalVM;
    ctx->globalVM = global;
    objRelease(ctx, global->held);
    global->held = VM_NULL;
    const int mode = g->restoreMode;
    g->restoreMode = 2;
    std::memset(g->keyCache, 0, sizeof g->keyCache);
    vmPoolDiscardWalk(ctx, &global->pools[POOL_DICTS], nullptr, visitDictStorage, nullptr);
    vmSubsystems().fontCacheRestore(ctx);
    vmPoolDiscardWalk(ctx, &global->pools[POOL_ARRAYS], nullptr, visitArrayStorage, nullptr);
    vmPoolDiscardWalk(ctx, &global->pools[POOL_OBJECTS], nullptr, visitObjectHead, nullptr);
    vmPoolDiscardWalk(ctx, &global->pools[POOL_GSTATES], nullptr, visitGstateBody, nullptr);
    vmPoolDiscardWalk(ctx, &global->pools[POOL_STRINGS], nullptr, nullptr, nullptr);
    // Operators in operator pages hold their names (immediate) and arguments.
    g->restoreMode = mode;
    std::memset(g->keyCache, 0, sizeof g->keyCache);
    g->lastDict = nullptr;
    for (VmPool& p : global->pools) {
        pageTreeFreeAll(ctx, &p.pages);
        vmFreeTree(ctx, p.root);
        p.root = nullptr;
    }
    nameAreaRelease(ctx, global);
    pageTreeFreeAll(ctx, &global->opPages);
    pageTreeFreeAll(ctx, &global->realPages);
    ctx->pools.realFree = nullptr;
    if (global->ownedBlock) memFree(ctx, global->ownedBlock);
    ctx->globalVM = saved == global ? nullptr : saved;
    memFree(ctx, global);
}

void vmReleaseCaches(VmContext* ctx) {
    VmSubsystemTable& s = vmSubsystems();
    s.idiomFreeLists(ctx);
    s.formPatternCacheRelease(ctx);
    s.gsCacheRelease(ctx);
    s.fontReleaseCaches(ctx);
    s.devReleaseChain(ctx);
    pageTreeFreeAll(ctx, &ctx->pools.glyphs.pages);
    vmFreeTree(ctx, ctx->pools.glyphs.root);
    ctx->pools.glyphs.root = nullptr;
    ctx->pools.glyphBytes = 0;
    vmFreeScratchPages(ctx);
    s.filterTablesRelease(ctx);
}
