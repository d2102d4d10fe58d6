// Save levels. A save records the frontiers of the VM pools and hides their
// free space; a restore walks the blocks above the frontiers, undoes what
// they hold, gives their pages back and reinstates the hidden free space.
// Objects changed after a save keep their old contents through
// copy-on-write versions of their storage.
#include <cstring>

#include "vmprivate.h"

extern void (*const kVmDiscardVisitors[VM_POOLS])(VmContext*, void*, void*);

namespace {

constexpr size_t kReservePage = 256 * 1024;

// Eight bytes for each element after the header: 10 elements take 112 bytes.
inline size_t arrayStorageBytes(int64_t count) { return size_t(count) * 8 + 32; }
// Each slot costs 16 bytes, 8 for the key and 8 for the value.
inline size_t dictStorageBytes(uint32_t capacity) { return size_t(capacity) * 16 + 56; }

VmSave* newSave(VmContext* ctx, int global, int32_t level) {
    auto* s = static_cast<VmSave*>(vmAllocBlock(ctx, sizeof(VmSave), global));
    if (!s) return nullptr;
    // Zeroing leaves globalSave, enclosing and gstate null, which the restore path reads as
    // "none".
    std::memset(s, 0, sizeof *s);
    s->h = VmObject{1, uint32_t(global ? uint32_t(A_GLOBAL) : 0u), VT_SAVE, uint8_t(ctx->allocMode ? 1 : 0), 0, 0};
    s->level = level;
    return s;
}

// --- Region-discard actions of a restore -------------------------------------------------

struct DiscardArg {
    // Blocks at or above this address were allocated after the save.
    uintptr_t frontier;
};

// Follows the version chain from newer to older and returns the first one that predates the save,
// or null if there is none. With the frontier at 1000, versions at 1400, 1200 and 800 give the one
// at 800.
VmArrayStorage* newestBelow(VmArrayStorage* v, uintptr_t frontier) {
    while (v && uintptr_t(v) >= frontier) v = v->older;
    return v;
}

// Called for an array block that the restore is about to discard. If the block is the current
// version, all headers sharing it go back to the newest surviving version; if it is an older one,
// it is taken out of the chain. Its elements are released in both cases.
void restoreArrayBlock(VmContext* ctx, void* block, void* argp) {
    auto* st = static_cast<VmArrayStorage*>(block);
    const uintptr_t F = static_cast<DiscardArg*>(argp)->frontier;
    VmArray* ring = st->ringHead;
    if (ring && ring->storage == st) {
        VmArrayStorage* target = newestBelow(st->older, F);
        VmValue* oldElems = reinterpret_cast<VmValue*>(st + 1);
        VmArray* h = ring;
        do {
            // Headers on one ring can start at different elements of the same storage. Keeping the
            // offset means that one starting at element 3 still starts at element 3 of the older
            // version.
            const ptrdiff_t offset = h->elems - oldElems;
            if (target) {
                h->storage = target;
                h->elems = reinterpret_cast<VmValue*>(target + 1) + offset;
                // The array was bound after the save, so the header loses its bound attribute
                // along with the contents.
                if (st->bindMark && !target->bindMark) h->h.attrs &= ~A_BOUND;
            } else {
                // No version predates the save, so a header still on the ring becomes an empty
                // array rather than pointing into discarded memory.
                h->storage = nullptr;
                h->elems = nullptr;
                h->h.length = 0;
            }
            h = h->next;
        } while (h && h != ring);
        if (target) {
            // vmSaveArrayStorage moved the count to the copy and left 1 behind; here it moves
            // back.
            target->refs = st->refs;
            target->ringHead = ring;
        }
    } else if (ring && ring->storage) {
        for (VmArrayStorage* v = ring->storage; v; v = v->older) {
            if (v->older == st) {
                // The chain must skip this block, or a later walk would step through discarded
                // memory.
                v->older = newestBelow(st->older, F);
                break;
            }
        }
    }
    st->ringHead = nullptr;
    VmValue* e = reinterpret_cast<VmValue*>(st + 1);
    for (int64_t i = 0; i < st->count; ++i) {
        const VmValue v = e[i];
        // The slot is cleared before the release, so the reference can be dropped only once.
        e[i] = VM_NULL;
        objRelease(ctx, v);
    }
}

// The dictionary counterpart of restoreArrayBlock. A dictionary has a single owner instead of a
// ring, so going back is one pointer change, plus the attached object and the cached lookups.
void restoreDictBlock(VmContext* ctx, void* block, void* argp) {
    auto* st = static_cast<VmDictStorage*>(block);
    const uintptr_t F = static_cast<DiscardArg*>(argp)->frontier;
    VmDict* d = st->owner;
    if (d) dictCacheForget(ctx, d);
    VmDictStorage* older = st->older;
    while (older && uintptr_t(older) >= F) older = older->older;
    if (d && d->storage == st) {
        if (older) {
            d->storage = older;
            if (st->attached && st->attached != older->attached) {
                VmObject* att = st->attached;
                st->attached = nullptr;
                if (att->type == VT_FONTREC)
                    vmSubsystems().fontRecordRelease(ctx, att, 1);
                else
                    objRelease(ctx, vmVal(att));
            }
            // The job name may have gone back to its older value along with statusdict. This runs
            // after the storage switch, so the lookup reads the restored contents.
            if (d == ctx->statusdict && ctx->g->config && ctx->g->config->jobNameHook) {
                const VmValue jn = dictGetSysName(ctx, d, SN_jobname);
                if (jn != VM_EMPTY) ctx->g->config->jobNameHook(ctx, jn);
            }
        } else {
            // No version predates the save, so the dictionary itself is going away and must not
            // remain the last one used.
            if (ctx->g->lastDict == d) ctx->g->lastDict = nullptr;
            if (VmObject* att = st->attached) {
                st->attached = nullptr;
                if (att->type == VT_FONTREC)
                    vmSubsystems().fontRecordRelease(ctx, att, 1);
                else
                    objRelease(ctx, vmVal(att));
            }
        }
    } else if (st->attached) {
        objRelease(ctx, vmVal(st->attached));
        st->attached = nullptr;
    }
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        st->keys[i] = VM_EMPTY;
        st->values[i] = VM_NULL;
        // A dictionary that contains itself holds no counted reference to itself;
        // vmSaveDictStorage skips the same case when it adds references.
        if (k != vmVal(d)) objRelease(ctx, k);
        if (v != vmVal(d)) objRelease(ctx, v);
    }
}

void restorePools(VmContext* ctx, VmPool* live, VmPool* snaps) {
    // Containers come first, because releasing their contents touches objects in the later pools,
    // which must still be in place.
    static const int order[VM_POOLS] = {POOL_DICTS, POOL_ARRAYS, POOL_STRINGS, POOL_GSTATES, POOL_OBJECTS};
    for (int which : order) {
        DiscardArg arg{snaps[which].frontier};
        void (*visit)(VmContext*, void*, void*) = kVmDiscardVisitors[which];
        if (which == POOL_ARRAYS) visit = restoreArrayBlock;
        if (which == POOL_DICTS) visit = restoreDictBlock;
        vmPoolDiscardWalk(ctx, &live[which], &snaps[which], visit, &arg);
    }
}

// Tells whether a value would still have contents after the restore. Global objects are measured
// against G and local ones against S; if there is no save for that side, nothing there is
// discarded and the answer is true.
bool storageSurvives(VmContext* ctx, VmValue v, VmSave* S, VmSave* G) {
    VmObject* o = vmObj(v);
    VmSave* save = (o->attrs & A_GLOBAL) ? G : S;
    if (!save) return true;
    (void)ctx;
    switch (o->type) {
    case VT_DICT: {
        // One version below the frontier is enough, since the restore goes back to it.
        for (VmDictStorage* st = vmDictOf(v)->storage; st; st = st->older)
            if (uintptr_t(st) < save->snaps[POOL_DICTS].frontier) return true;
        return false;
    }
    case VT_ARRAY: {
        VmArrayStorage* st = vmArr(v)->storage;
        if (!st) return true;
        for (; st; st = st->older)
            if (uintptr_t(st) < save->snaps[POOL_ARRAYS].frontier) return true;
        return false;
    }
    case VT_STRING: {
        VmStringStorage* st = vmStr(v)->storage;
        return !st || uintptr_t(st) < save->snaps[POOL_STRINGS].frontier;
    }
    case VT_SAVE:
        // The save under test and its global partner are accepted by identity. Another save counts
        // only if it was made earlier.
        if (o == &S->h || (S->globalSave && o == &S->globalSave->h)) return true;
        return uintptr_t(o) < save->snaps[POOL_OBJECTS].frontier;
    case VT_FILE: {
        // A file reading a string or a procedure, directly or through
        // filters, survives only together with what it reads.
        VmValue f = v;
        for (int guard = 0; guard < 1000; ++guard) {
            FileStream* s = vmFileOf(f)->stream;
            if (!s || s->linkKind == LK_NONE || s->linkKind == LK_LINEEDIT || !vmIsHeap(s->linked)) return true;
            if (!vmIsType(s->linked, VT_FILE)) return storageSurvives(ctx, s->linked, S, G);
            f = s->linked;
        }
        return true;
    }
    default: return true;
    }
}

}  // namespace

// Copies the pool's state into snap, then leaves the live pool only the free space that starts at
// the frontier. New blocks therefore land at or above it, which is what lets a single address
// comparison tell old from new. With free nodes at 100, 300 and 900 and the frontier at 900, only
// the last stays usable; the other two wait in snap.
void vmSnapshotPool(VmContext* ctx, VmPool* live, VmPool* snap) {
    *snap = *live;
    snap->pages = nullptr;  // the page tree stays the live pool's
    live->hint = live->frontier;
    VmFreeNode* t = live->root;
    while (t && t->addr != live->frontier) t = t->right;
    live->root = nullptr;
    // The old tree now belongs to the snapshot, so the live pool gets a node of its own. Without a
    // free node at the frontier it starts with no free space.
    if (t) live->root = vmTakeTreeNode(ctx, t->addr, t->size);
}

// Meaningful while a check has set saveUnderTest, as when frames are asked with control code 2.
// With no save under test, or for a value outside the heap, the answer is yes.
int vmPredatesSave(VmContext* ctx, VmValue v) {
    if (!vmIsHeap(v)) return 1;
    VmSave* S = ctx->g->saveUnderTest;
    if (!S) return 1;
    return storageSurvives(ctx, v, S, S->globalSave) ? 1 : 0;
}

int vmPredatesGlobalSave(VmContext* ctx, VmValue v) {
    if (!vmIsHeap(v)) return 1;
    VmSave* G = ctx->g->innermostGlobalSave;
    if (!G) return 1;
    return storageSurvives(ctx, v, ctx->g->innermostLocalSave, G) ? 1 : 0;
}

// Names have no storage versions; their records are compared by address with the mark taken at the
// global save. System names count as older.
int vmNamePredatesGlobalSave(VmContext* ctx, VmValue v) {
    if (!vmIsName(v)) return 1;
    VmSave* G = ctx->g->innermostGlobalSave;
    if (!G || !G->namesMark || nameSystemIndex(ctx, v) >= 0) return 1;
    return reinterpret_cast<uint8_t*>(nameRecOf(v)) < G->namesMark ? 1 : 0;
}

// Has to run before a write to an array, so that the contents from before the save stay intact. It
// copies only when the current storage lies below the frontier: the copy lies above it, so further
// writes at the same save level return at once. On E_VMerror the array is unchanged.
int vmSaveArrayStorage(VmContext* ctx, VmArray* a) {
    VmArrayStorage* st = a->storage;
    if (!st) return 0;
    const int global = a->h.attrs & A_GLOBAL ? 8 : 0;
    if (!vmBelowFrontier(ctx, st, POOL_ARRAYS, global)) return 0;
    auto* copy = static_cast<VmArrayStorage*>(
        vmPoolAlloc(ctx, vmPoolFor(ctx, POOL_ARRAYS, global), global, arrayStorageBytes(st->count), PK_ARRAYS));
    if (!copy) return E_VMerror;
    copy->count = st->count;
    copy->refs = st->refs;
    copy->packed = st->packed;
    copy->bindMark = st->bindMark;
    copy->spare = 0;
    copy->older = st;
    copy->ringHead = st->ringHead;
    // The copy took over the count of the headers; the old version is now held only through the
    // chain.
    st->refs = 1;
    VmValue* from = reinterpret_cast<VmValue*>(st + 1);
    VmValue* to = reinterpret_cast<VmValue*>(copy + 1);
    for (int64_t i = 0; i < st->count; ++i) {
        to[i] = from[i];
        objAddRef(to[i]);
    }
    VmArray* ring = st->ringHead ? st->ringHead : a;
    // All headers sharing the storage move together, each keeping its offset. If only one moved, a
    // write through it would no longer show in the others.
    VmArray* h = ring;
    do {
        if (h->storage == st) {
            h->elems = to + (h->elems - from);
            h->storage = copy;
        }
        h = h->next;
    } while (h && h != ring);
    // Covers an array that the walk round the ring did not reach.
    if (a->storage == st) {
        a->elems = to + (a->elems - from);
        a->storage = copy;
    }
    return 0;
}

// The same copy-on-write step for a dictionary, needed before its storage is changed. The old
// block stays reachable through older, where restoreDictBlock finds it.
int vmSaveDictStorage(VmContext* ctx, VmDict* d) {
    VmDictStorage* st = d->storage;
    const int global = d->h.attrs & A_GLOBAL ? 8 : 0;
    if (!vmBelowFrontier(ctx, st, POOL_DICTS, global)) return 0;
    auto* copy = static_cast<VmDictStorage*>(
        vmPoolAlloc(ctx, vmPoolFor(ctx, POOL_DICTS, global), global, dictStorageBytes(st->capacity), PK_DICTS));
    if (!copy) return E_VMerror;
    std::memcpy(copy, st, sizeof *copy);
    // The header copy brought along pointers into the old block, so both are set anew. With a
    // capacity of 8, the values start 64 bytes after the keys.
    copy->keys = reinterpret_cast<VmValue*>(copy + 1);
    copy->values = copy->keys + copy->capacity;
    copy->older = st;
    if (copy->attached) objAddRef(vmVal(copy->attached));
    for (uint32_t i = 0; i < st->capacity; ++i) {
        copy->keys[i] = st->keys[i];
        copy->values[i] = st->values[i];
        // Empty and null keys mark slots without an entry, so their contents get no reference.
        if (st->keys[i] != VM_EMPTY && st->keys[i] != VM_NULL) {
            if (st->keys[i] != vmVal(d)) objAddRef(st->keys[i]);
            if (st->values[i] != vmVal(d)) objAddRef(st->values[i]);
        }
    }
    d->storage = copy;
    return 0;
}

int vmSaveGstateBody(VmContext*, void*) { return 0; }

// Returns 1 if nothing on the operand, dictionary or execution stack would lose its contents in a
// restore to S. It changes no VM, but leaves saveUnderTest set whatever the result, so the caller
// must clear it.
int vmRestoreCheck(VmContext* ctx, VmSave* S) {
    VmGlobals* g = ctx->g;
    VmSave* G = S->globalSave;
    g->saveUnderTest = S;
    for (VmValue* p = ctx->base; p <= ctx->top; ++p) {
        if (vmIsHeap(*p) && !storageSurvives(ctx, *p, S, G)) return 0;
        // vmRestore trims names recorded at or after this mark, so none of them may remain on the
        // stack.
        if (G && vmIsName(*p) && nameSystemIndex(ctx, *p) < 0 &&
            reinterpret_cast<uint8_t*>(nameRecOf(*p)) >= G->namesMark)
            return 0;
    }
    for (uint32_t i = 0; i < ctx->ddepth; ++i)
        if (!storageSurvives(ctx, vmVal(ctx->dstack[i]), S, G)) return 0;
    // Code 2 asks a frame whether what it holds survives; an answer of 0 refuses the restore.
    for (VmFrame* f = ctx->topFrame; f; f = f->parent)
        if (f->control && f->control(f, 2) == 0) return 0;
    return 1;
}

int vmSave(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    // Room for the result is made first, so that the push at the end cannot fail once the pools
    // have been snapshotted.
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return ctx->growError;
    const int32_t level = ctx->saveLevel;
    // The save object is allocated before the snapshots are taken, so it does not fall into the
    // region its own restore discards.
    VmSave* S = newSave(ctx, level == 0 ? 8 : 0, level);
    if (!S) return E_VMerror;
    if (level == 0) S->h.attrs = A_GLOBAL;
    // Global VM is snapshotted only by the outermost save, and only if this flag is set; nested
    // saves cover local VM alone.
    if (level == 0 && (ctx->globalVM->flags & 2)) {
        // Memory held back while global VM is saved; not having it is no error.
        if (!ctx->pools.reservePage) ctx->pools.reservePage = memAlloc(ctx, kReservePage);
        VmSave* G = newSave(ctx, 8, 0);
        if (!G) {
            objRelease(ctx, vmVal(S));
            return E_VMerror;
        }
        G->h.attrs = A_GLOBAL;
        for (int i = 0; i < VM_POOLS; ++i) vmSnapshotPool(ctx, &ctx->globalVM->pools[i], &G->snaps[i]);
        G->namesMark = ctx->globalVM->nameBump;
        G->enclosing = g->innermostGlobalSave;
        g->innermostGlobalSave = G;
        S->globalSave = G;
    }
    for (int i = 0; i < VM_POOLS; ++i) vmSnapshotPool(ctx, &ctx->localVM->pools[i], &S->snaps[i]);
    S->allocMode = ctx->allocMode;
    S->gflags = g->flags & 0x1F;
    upCopy(&S->params, &ctx->up);
    S->globals[0] = g->savedGlobals[0];
    S->globals[1] = g->savedGlobals[1];
    ctx->saveLevel = level + 1;
    const int e = vmSubsystems().gsSave(ctx);
    if (e) {
        ctx->saveLevel = level;
        objRelease(ctx, vmVal(S));
        return e;
    }
    S->gstate = vmSubsystems().gsSavedState(ctx);
    S->enclosing = g->innermostLocalSave;
    g->innermostLocalSave = S;
    *++ctx->top = vmVal(S);
    return 0;
}

// Does the actual rollback. The caller must already have run vmRestoreCheck and returned the
// graphics state to S->gstate, as restoreStep does. Local VM is restored before global VM, and
// restoreMode says which is in progress: 1 for local, 2 for global, 0 for none.
int vmRestore(VmContext* ctx, VmSave* S) {
    VmGlobals* g = ctx->g;
    S->gstate = nullptr;
    g->restoreMode = 1;
    // Saves nested inside S drop out of the chain here; restoring an outer save needs no separate
    // restore of the inner ones.
    g->innermostLocalSave = S;
    // The current parameters may refer to objects made after the save, so they are released before
    // the pools are rolled back.
    upRelease(ctx, &ctx->up);
    std::memcpy(&ctx->up, &S->params, sizeof ctx->up);
    // The copy above moved the references to ctx->up. Clearing them here keeps them from being
    // released again with the save.
    std::memset(S->params.objs, 0, sizeof S->params.objs);
    g->savedGlobals[0] = S->globals[0];
    g->savedGlobals[1] = S->globals[1];
    g->flags = (g->flags & ~0x0Fu) | (S->gflags & 0x0F);
    // This flag and the scanner's character classes are derived from the parameters, so they are
    // worked out again once those are back.
    if (upBool(ctx, UPB_PSLL3IntegerCompatibility))
        ctx->flags |= CF_INT32;
    else
        ctx->flags &= ~CF_INT32;
    scanSetCharClasses(ctx, upBool(ctx, UPB_IgnoreDOSChars), int(g->flags & GF_OBJFORMAT));
    restorePools(ctx, ctx->localVM->pools, S->snaps);
    if (VmSave* G = S->globalSave) {
        g->restoreMode = 2;
        g->innermostGlobalSave = G;
        vmSubsystems().fontCacheRestore(ctx);
        restorePools(ctx, ctx->globalVM->pools, G->snaps);
        vmSubsystems().fontCacheRestore(ctx);
        // Names are trimmed after the pools, because the objects just discarded could still refer
        // to them.
        if (G->namesMark) {
            nameAreaTrim(ctx, G->namesMark);
            nameTableTrim(ctx, G->namesMark);
        }
        g->restoreMode = 0;
        g->innermostGlobalSave = G->enclosing;
        S->globalSave = nullptr;
        G->enclosing = nullptr;
        objRelease(ctx, vmVal(G));
        memFree(ctx, ctx->pools.reservePage);
        ctx->pools.reservePage = nullptr;
    }
    g->innermostLocalSave = S->enclosing;
    S->enclosing = nullptr;
    g->restoreMode = 0;
    ctx->allocMode = S->allocMode;
    g->flags = (g->flags & ~GF_PACKING) | (S->gflags & GF_PACKING);
    ctx->saveLevel = S->level;
    // Other references to this save may live on; the mark makes a second restore with one of them
    // fail with invalidrestore.
    S->h.attrs |= A_RESTORED;
    // Cached keys could refer to storage that has just been discarded.
    std::memset(g->keyCache, 0, sizeof g->keyCache);
    // This comes last because it depends on the allocation mode set above.
    return vmRebindFontDirectory(ctx);
}

// --- The restore frame --------------------------------------------------------------------

namespace {

struct RestoreData {
    VmValue save;
    // The next step to run: 0 device notice, 1 graphics state, 2 the VM itself, 3 finished.
    int32_t stage;
    int32_t hasGlobal;
    int32_t error;
};

// The stage advances before its work is done, so a later call goes on with the next one. A failing
// device call ends the restore before anything has changed, whereas an error from the graphics
// state is kept and returned only after the VM has been restored.
VmValue restoreStep(VmFrame* f) {
    auto* d = vmFrameDataAs<RestoreData>(f);
    VmContext* ctx = f->ctx;
    VmSave* S = reinterpret_cast<VmSave*>(uintptr_t(d->save));
    if (d->stage == 0) {
        d->stage = 1;
        if (d->hasGlobal) {
            const int r = vmSubsystems().devControl(ctx, 7, nullptr, 0);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
        }
    }
    if (d->stage == 1) {
        d->stage = 2;
        if (S->gstate) {
            const int r = vmSubsystems().gsRestoreToState(ctx, S->gstate);
            if (r == VM_PUSHED) {
                // The graphics state pushed work of its own. Going back to stage 1 calls it again
                // when that work is done, until it no longer pushes.
                d->stage = 1;
                return VmValue(r);
            }
            if (r) d->error = r;
        }
    }
    if (d->stage == 2) {
        d->stage = 3;
        const int r = vmRestore(ctx, S);
        if (r) d->error = r;
    }
    return d->error ? VmValue(d->error) : 0;
}

int restoreControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<RestoreData>(f);
    if (code == 0 || code == 1) {
        objRelease(f->ctx, d->save);
        d->save = 0;
    }
    return 1;
}

int pushRestoreFrame(VmContext* ctx, VmSave* S) {
    VmFrame* f = vmPushFrameNamed(ctx, restoreStep, restoreControl, 0, SN_restore, sizeof(RestoreData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<RestoreData>(f);
    // The frame holds its own reference, since vmRestoreOp drops the one on the operand stack
    // while the restore is still to run.
    objAddRef(vmVal(S));
    d->save = vmVal(S);
    d->hasGlobal = S->globalSave != nullptr;
    return VM_PUSHED;
}

// The hooks are optional; if either is absent, save and restore run at once.
bool capturing(VmContext* ctx) {
    const VmSubsystemTable& t = vmSubsystems();
    return t.gsDefer && t.gsCapturing && t.gsCapturing(ctx);
}

int saveWork(VmContext* ctx) {
    const int r = vmSave(ctx);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The rest of a deferred restore: the save is still the operand, checked again.
int restoreWork(VmContext* ctx) {
    if (ctx->top < ctx->base || !vmIsType(vmArg(ctx, 0), VT_SAVE) || (vmObj(vmArg(ctx, 0))->attrs & A_RESTORED))
        return E_invalidrestore;
    return vmRestoreOp(ctx);
}

int opSave(VmContext* ctx, VmOperator*) {
    if (capturing(ctx)) return vmSubsystems().gsDefer(ctx, SN_save, 0, saveWork);
    return saveWork(ctx);
}

int opRestore(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_SAVE)) return E_typecheck;
    VmSave* S = reinterpret_cast<VmSave*>(vmObj(v));
    // The mark is tested first: a save that has been used no longer has snapshots worth checking
    // against.
    if ((S->h.attrs & A_RESTORED) || !vmRestoreCheck(ctx, S)) {
        ctx->g->saveUnderTest = nullptr;
        return E_invalidrestore;
    }
    ctx->g->saveUnderTest = nullptr;
    // The save stays on the operand stack until the deferred work runs.
    if (capturing(ctx)) return vmSubsystems().gsDefer(ctx, SN_restore, 2, restoreWork);
    return vmRestoreOp(ctx);
}

// save .jobrestorable bool: whether startjob, once it has cleared the operand
// and dictionary stacks, can restore the job's save (the procedures and files
// on the execution stack must predate it).
int opJobrestorable(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_SAVE)) return E_typecheck;
    VmSave* S = reinterpret_cast<VmSave*>(vmObj(v));
    bool ok = !(S->h.attrs & A_RESTORED);
    ctx->g->saveUnderTest = S;
    for (VmFrame* f = ctx->topFrame; ok && f; f = f->parent)
        if (f->control && f->control(f, 2) == 0) ok = false;
    ctx->g->saveUnderTest = nullptr;
    // Released only now because the frames were tested against this save; the result then takes
    // over its stack slot.
    objRelease(ctx, v);
    vmArg(ctx, 0) = vmBool(ok);
    return 0;
}

int opGcheck(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    // Values that live outside the heap, such as the integer 5, count as global.
    const bool global = !vmIsHeap(v) || (vmObj(v)->attrs & A_GLOBAL);
    objRelease(ctx, v);
    vmArg(ctx, 0) = vmBool(global);
    return 0;
}

int opCurrentglobal(VmContext* ctx, VmOperator*) { return vmPush(ctx, vmBool(ctx->allocMode != 0)); }

int opSetglobal(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    // The executable attribute is dropped first, so that it plays no part in the comparison.
    const VmValue b = vmLiteral(vmArg(ctx, 0));
    if (b != VM_TRUE && b != VM_FALSE) return E_typecheck;
    ctx->top--;
    // The name can mean a different dictionary after the switch, so a cached lookup must not
    // survive it.
    dictCacheForgetKey(ctx, nameSystem(ctx, SN_FontDirectory));
    return vmSetGlobalMode(ctx, b == VM_TRUE);
}

int opSetvmthreshold(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    int32_t n = vmIntOf(v);
    // -1 is stored as 0, while -2 fails with rangecheck and leaves the operand in place.
    if (n == -1) n = 0;
    if (n < -1) return E_rangecheck;
    ctx->up.ints[UPI_VMThreshold] = n;
    ctx->top--;
    return 0;
}

int opVmreclaim(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int32_t n = vmIntOf(v);
    if (n < -2 || n > 2) return E_rangecheck;
    // 1 and 2 are accepted but change nothing; only -2, -1 and 0 are stored.
    if (n <= 0) ctx->up.ints[UPI_VMReclaim] = n;
    ctx->top--;
    return 0;
}

int opVmstatus(VmContext* ctx, VmOperator*) {
    if (ctx->top + 3 > ctx->limit && !vmGrowOperandStack(ctx, 3)) return E_stackoverflow;
    VmPool* pools = ctx->allocMode ? ctx->globalVM->pools : ctx->localVM->pools;
    int64_t used = 0;
    // Whole pages less the free space in the live tree. Free space hidden by a save is not in that
    // tree, so it counts as used until the restore.
    for (int i = 0; i < VM_POOLS; ++i) used += pageTreePages(pools[i].pages) * int64_t(kVmPage) - vmFreeTreeSize(pools[i].root);
    VmValue u;
    const int e = vmMakeInteger(ctx, used, &u);
    if (e) return e;
    *++ctx->top = vmInt(ctx->saveLevel);
    *++ctx->top = u;
    *++ctx->top = vmInt(10000000);
    return 0;
}

// Finds the outermost save and restores to it after the usual check, whatever the nesting depth.
// Without a save that can be restored, it only switches to global allocation.
int opEndjob(VmContext* ctx, VmOperator*) {
    VmSave* outer = ctx->g->innermostLocalSave;
    while (outer && outer->enclosing) outer = outer->enclosing;
    if (outer && !(outer->h.attrs & A_RESTORED)) {
        if (!vmRestoreCheck(ctx, outer)) {
            ctx->g->saveUnderTest = nullptr;
            return E_invalidrestore;
        }
        ctx->g->saveUnderTest = nullptr;
        // vmRestore copies this into ctx->allocMode, so the job ends in global mode and not in the
        // mode of the save.
        outer->allocMode = 8;
        return pushRestoreFrame(ctx, outer);
    }
    ctx->allocMode = 8;
    return vmRebindFontDirectory(ctx);
}

int opUcache(VmContext*, VmOperator*) { return 0; }

}  // namespace

// Expects a checked save on top of the stack. The operand is removed only after the frame has been
// pushed, so a failure leaves it there.
int vmRestoreOp(VmContext* ctx) {
    VmSave* S = reinterpret_cast<VmSave*>(vmObj(vmArg(ctx, 0)));
    const int r = pushRestoreFrame(ctx, S);
    if (r != VM_PUSHED) return r;
    objRelease(ctx, vmArg(ctx, 0));
    ctx->top--;
    return VM_PUSHED;
}

int vmSetGlobalMode(VmContext* ctx, int global) {
    ctx->allocMode = global ? 8 : 0;
    return vmRebindFontDirectory(ctx);
}

void vmReleaseAttached(VmContext* ctx, VmDictStorage* st) {
    if (VmObject* att = st->attached) {
        // Cleared before the release, so the storage never points at an object that has been let
        // go.
        st->attached = nullptr;
        objRelease(ctx, vmVal(att));
    }
}

int vmDefineJobRestorableOperator(VmContext* ctx) {
    return vmDefineSystemOperator(ctx, nameFromCString(ctx, ".jobrestorable"), opJobrestorable, 0);
}

// Some operators stand here under two names, such as gcheck and scheck, and share one function.
// The null entry ends the table.
extern const VmOperatorDef kVmSaveOperators[] = {
    {opSave, SN_save, 0},           {opRestore, SN_restore, 0},           {opGcheck, SN_gcheck, 0},
    {opGcheck, SN_scheck, 0},       {opCurrentglobal, SN_currentglobal, 0}, {opCurrentglobal, SN_currentshared, 0},
    {opSetglobal, SN_setglobal, 0}, {opSetglobal, SN_setshared, 0},       {opSetvmthreshold, SN_setvmthreshold, 0},
    {opVmreclaim, SN_vmreclaim, 0}, {opVmstatus, SN_vmstatus, 0},         {opEndjob, SN_endjob, 0},
    {opUcache, SN_ucache, 0},       {nullptr, 0, 0},
};
