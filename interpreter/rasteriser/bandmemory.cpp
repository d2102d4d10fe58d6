// Band memory: the context's one block for band buffers and display lists, and
// the rebase list of the pointer variables that point into it.
#include <algorithm>
#include <cstring>

#include "rasterprivate.h"

namespace {

RebaseEntry*& rebaseHead(VmContext* ctx) { return *reinterpret_cast<RebaseEntry**>(&ctx->g->rebaseList); }

void rebaseAll(VmContext* ctx, uint8_t* oldBase, uint8_t* newBase) {
    if (!oldBase || oldBase == newBase) return;
    for (RebaseEntry* e = rebaseHead(ctx); e; e = e->next) {
        uint8_t* p = static_cast<uint8_t*>(*e->variable);
        if (p) *e->variable = newBase + (p - oldBase);
    }
}

// The context the others were made from (a worker's master), the context
// itself when it was made from none.
VmContext* firstContext(VmContext* ctx) {
    VmContext* c = ctx;
    for (int depth = 0; c->parent && c->parent != ctx && depth < 64; ++depth) c = c->parent;
    return c;
}

}  // namespace

void* arenaObtain(VmContext* ctx, int perWorker, uint64_t minimum, uint64_t wanted, uint64_t* given) {
    if (vmThreadMode() == 1) {
        // Several contexts play bands of one page: a block per worker context.
        if (perWorker == 1) {
            const uint64_t workers = uint64_t(std::max(vmWorkerCount(), 1));
            wanted = wanted > UINT64_MAX / workers ? UINT64_MAX : wanted * workers;
        }
        // Contexts sharing their memory take the first context's block as it
        // is: that context alone resizes it.
        VmContext* first = firstContext(ctx);
        if (first != ctx && ctx->g->config && (ctx->g->config->flags & VMCFG_SHARED_MEMORY)) {
            if (given) *given = first->g->bandMemoryGiven;
            return first->g->bandMemoryBase;
        }
    }
    VmGlobals* g = ctx->g;
    uint8_t* const entryBase = static_cast<uint8_t*>(g->bandMemoryBase);
    uint64_t size = wanted;
    const uint64_t step = wanted > minimum ? (wanted - minimum) / 32 : 0;
    do {
        g->bandMemoryRequested = size;
        if (g->bandMemoryBase && g->bandMemorySize >= size) {
            g->bandMemoryGiven = size;
            if (given) *given = size;
            return g->bandMemoryBase;
        }
        vmBandBlockFree(ctx, g->bandMemoryBase);
        g->bandMemoryBase = nullptr;
        g->bandMemorySize = g->bandMemoryGiven = 0;
        void* block = size <= SIZE_MAX ? vmBandBlockAlloc(ctx, size_t(size)) : nullptr;
        if (block) {
            g->bandMemoryBase = block;
            g->bandMemorySize = g->bandMemoryGiven = size;
            rebaseAll(ctx, entryBase, static_cast<uint8_t*>(block));
            if (given) *given = size;
            return block;
        }
        // Below the minimum ends the steps (also where a step would pass below zero).
        if (step == 0 || size - minimum < step) break;
        size -= step;
    } while (size >= minimum && wanted - minimum >= 32);
    // Nothing of the minimum: the block is kept at the recorded size (none after the free).
    if (given) *given = 0;
    return nullptr;
}

void arenaShrinkToUse(VmContext* ctx) {
    VmGlobals* g = ctx->g;
    if (!rebaseHead(ctx)) {
        vmBandBlockFree(ctx, g->bandMemoryBase);
        g->bandMemoryBase = nullptr;
        g->bandMemorySize = g->bandMemoryGiven = 0;
        return;
    }
    uint64_t a = 0;
    for (RebaseEntry* e = rebaseHead(ctx); e; e = e->next) a = e->highWater > a ? e->highWater : a;
    if (a >= g->bandMemorySize) return;
    void* block = vmBandBlockAlloc(ctx, size_t(a));
    if (!block) return;  // keep the larger block rather than lose the data
    uint8_t* const old = static_cast<uint8_t*>(g->bandMemoryBase);
    std::memcpy(block, old, size_t(a));
    rebaseAll(ctx, old, static_cast<uint8_t*>(block));
    vmBandBlockFree(ctx, old);
    g->bandMemoryBase = block;
    g->bandMemorySize = g->bandMemoryRequested = a;
}

int arenaRegisterPointer(VmContext* ctx, void** variable) {
    const uint64_t requested = ctx->g->bandMemoryRequested;
    for (RebaseEntry* e = rebaseHead(ctx); e; e = e->next) {
        if (e->variable == variable) {
            if (e->highWater < requested) e->highWater = requested;
            return 0;
        }
    }
    auto* e = static_cast<RebaseEntry*>(rasterAlloc(ctx, sizeof(RebaseEntry), false));
    if (!e) return E_VMerror;
    e->next = rebaseHead(ctx);
    e->highWater = requested;
    e->variable = variable;
    rebaseHead(ctx) = e;
    return 0;
}

int arenaRegisterIfArena(VmContext* ctx, void** variable) {
    if (!ctx->g->bandMemoryBase || *variable != ctx->g->bandMemoryBase) return 0;
    if (int e = arenaRegisterPointer(ctx, variable)) return e;
    return E_none;
}

void arenaUnregisterPointer(VmContext* ctx, void** variable) {
    for (RebaseEntry** link = &rebaseHead(ctx); *link; link = &(*link)->next) {
        if ((*link)->variable == variable) {
            RebaseEntry* e = *link;
            *link = e->next;
            memFree(ctx, e);
            return;
        }
    }
}

void arenaRelease(VmContext* ctx) {
    while (RebaseEntry* e = rebaseHead(ctx)) {
        rebaseHead(ctx) = e->next;
        memFree(ctx, e);
    }
    vmBandBlockFree(ctx, ctx->g->bandMemoryBase);
    ctx->g->bandMemoryBase = nullptr;
    ctx->g->bandMemorySize = ctx->g->bandMemoryGiven = ctx->g->bandMemoryRequested = 0;
}
