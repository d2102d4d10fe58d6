// Process settings, thread records and the dispatcher thread. This build runs
// in thread mode 0 (no worker contexts); the dispatcher still runs ordered
// hand-offs strictly by sequence number, parking early arrivals.
#include <cstring>
#include <new>

#include "kplplatform.h"
#include "vmprivate.h"
#include "vmpar.h"

namespace {

struct ParState {
    int threadMode = 0;
    int workerCount = 0;
    int singleBand = 0;
    int bandCount = 0;
    int poolThreads = 0;
    KPLThread dispatcher = nullptr;
    uint64_t dispatcherId = 0;
    KPLEvent started = nullptr;
    VmLockRecord* waitingLock = nullptr;
    VmOrderedTask* waiting = nullptr;  // parked tasks by sequence number
    int32_t nextSequence = 0;
    int32_t waitingCount = 0;
    int running = 0;
};

ParState& par() {
    static ParState p;
    return p;
}

void runTask(VmOrderedTask* t) {
    t->result = t->proc ? t->proc(t->a, t->b) : 0;
    kplSetEvent(static_cast<KPLEvent>(t->done));
}

void runOrdered(VmOrderedTask* t) {
    ParState& p = par();
    if (t->sequence != p.nextSequence) {
        VmOrderedTask** link = &p.waiting;
        while (*link && (*link)->sequence <= t->sequence) link = &(*link)->next;
        t->next = *link;
        *link = t;
        p.waitingCount++;
        return;
    }
    runTask(t);
    p.nextSequence = t->sequence + 1;
    while (p.waiting && p.waiting->sequence == p.nextSequence) {
        VmOrderedTask* w = p.waiting;
        p.waiting = w->next;
        p.waitingCount--;
        runTask(w);
        p.nextSequence = w->sequence + 1;
    }
}

int dispatcherMain(void*) {
    ParState& p = par();
    kplCreateMessageQueue();
    p.dispatcherId = kplGetCurrentThreadId();
    kplSetEvent(p.started);
    for (;;) {
        uint32_t code = 0;
        void* param = nullptr;
        if (!kplGetThreadMessage(0x8000, 0x8002, code, param)) break;
        if (code == 0x8001) break;
        if (code == 0x8002 || code == 0x8000) runOrdered(static_cast<VmOrderedTask*>(param));
    }
    kplDestroyMessageQueue();
    return 0;
}

}  // namespace

int parApplyProcessorCount(int processors) {
    ParState& p = par();
    if (processors <= 0) return E_unregistered;
    const int c = processors < 16 ? processors : 16;
    auto clampCount = [&](int v) { return (v == 0 || v > 2 * processors || v > 16) ? c : (v < 0 ? 1 : v); };
    p.workerCount = clampCount(p.workerCount);
    auto clampOther = [&](int v) { return (v <= 0 || v > 2 * processors || v > 16) ? c : v; };
    p.bandCount = clampOther(p.bandCount);
    p.poolThreads = clampOther(p.poolThreads);
    return 0;
}

int parSetWorkerCount(int n, int processors) {
    par().workerCount = n;
    return parApplyProcessorCount(processors);
}

int parWorkerCount() { return par().workerCount; }
int parPoolThreadCount() { return par().poolThreads; }
int parBandCount() { return par().singleBand ? 1 : par().bandCount; }
int parSingleBandMode() { return par().singleBand; }

int parSetSingleBandMode(int value) {
    ParState& p = par();
    if (value == 1) {
        if (p.singleBand) return E_unregistered;
        p.singleBand = 1;
        p.bandCount = 1;
        return 0;
    }
    if (value == 0) {
        p.singleBand = 0;
        return 0;
    }
    return E_unregistered;
}

int vmThreadMode() { return par().threadMode; }

int parInit(VmContext* ctx) {
    ParState& p = par();
    if (!ctx) return E_unregistered;
    if (p.running) return 0;
    if (osLockCreate(ctx, &p.waitingLock)) return E_VMerror;
    if (!kplCreateEvent(p.started, true, false)) return E_unregistered;
    if (!kplCreateThreadRC(p.dispatcher, dispatcherMain, nullptr)) {
        kplDestroyEvent(p.started);
        return E_unregistered;
    }
    kplWaitEvent(p.started);
    kplDestroyEvent(p.started);
    p.running = 1;
    return 0;
}

void parShutdown(VmContext*) {
    ParState& p = par();
    if (!p.running) return;
    static int stopRecord = 4;
    kplPostThreadMessage(p.dispatcherId, 0x8001, &stopRecord);
    int code = 0;
    kplJoinThreadRC(p.dispatcher, code);
    osLockDestroy(nullptr, p.waitingLock);
    p.waitingLock = nullptr;
    p.waiting = nullptr;
    p.nextSequence = 0;
    p.waitingCount = 0;
    p.running = 0;
}

int parRunOrderedTask(VmOrderedTask* task) {
    ParState& p = par();
    if (!p.running) return E_unregistered;
    KPLEvent done = nullptr;
    if (!kplCreateEvent(done, true, false)) return 18;
    task->done = done;
    task->next = nullptr;
    if (!kplPostThreadMessage(p.dispatcherId, 0x8002, task)) {
        kplDestroyEvent(done);
        return 18;
    }
    kplWaitEvent(done);
    kplDestroyEvent(done);
    task->done = nullptr;
    return task->result;
}

void parSetNextSequence(int32_t n) { par().nextSequence = n; }

struct VmThreadRecord {
    int32_t workers;
    int32_t zero;
    uint64_t owner;
    int32_t creatorFlag;
    VmLockRecord* lock;
    uint32_t flags;
    int32_t workerIndex;
    int32_t slot;
    int32_t firstError;
};

int parNewThreadRecord(VmContext* ctx) {
    auto* t = new (std::nothrow) VmThreadRecord{};
    if (!t) return E_VMerror;
    t->workers = par().workerCount;
    t->owner = kplGetCurrentThreadId();
    t->slot = -1;
    // The context's own lock only when several workers share it (not in thread mode 0).
    ctx->thread = t;
    return 0;
}

int parFreeThreadRecord(VmContext* ctx) {
    if (!ctx->thread) return E_unregistered;
    vmSubsystems().dlEndContext(ctx);
    if (ctx->thread->lock) osLockDestroy(ctx, ctx->thread->lock);
    delete ctx->thread;
    ctx->thread = nullptr;
    return 0;
}

void parSetOwner(VmContext* ctx, uint64_t id) {
    if (ctx->thread) ctx->thread->owner = id;
}

VmLockRecord* parContextLock(VmContext* ctx) { return ctx->thread ? ctx->thread->lock : nullptr; }

int parIsWorker(VmContext* ctx) { return ctx->thread && (ctx->thread->flags & 1); }
