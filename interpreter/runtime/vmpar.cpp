// Process settings, thread records and the dispatcher thread. This build runs
// in thread mode 0 (no worker contexts); the dispatcher still runs ordered
// hand-offs strictly by sequence number, parking early arrivals, and the
// image-data requests of the image slots in sequence order per queue.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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
    // Held while the dispatcher works on image requests and their queues.
    VmLockRecord* imageLock = nullptr;
    int imageWorkers = 1;
    int imageColumns = 100;
    int imageRows = 2;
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

// --- Image-data requests ------------------------------------------------------------------

int errorOf(VmWorkerRecord* w) { return __atomic_load_n(&w->imageError, __ATOMIC_ACQUIRE); }

void failWith(VmWorkerRecord* w, int error) {
    int expected = 0;
    __atomic_compare_exchange_n(&w->imageError, &expected, error, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void unlinkParked(VmImageRequest* r) {
    for (void** link = r->queueParked; *link; link = reinterpret_cast<void**>(&static_cast<VmImageRequest*>(*link)->next))
        if (*link == r) {
            *link = r->next;
            break;
        }
    r->next = nullptr;
}

// A failed context's early arrivals will never have their turn: every one is
// answered with the failure.
void releaseParked(VmWorkerRecord* w, std::vector<void*>& wake) {
    const int error = errorOf(w);
    for (uint32_t i = 0; i < w->count; ++i) {
        VmImageRequest* r = w->parked[i];
        if (!r) continue;
        w->parked[i] = nullptr;
        unlinkParked(r);
        r->result = error;
        wake.push_back(w->requestEvents[r->event]);
    }
}

void dropParkedEntry(VmWorkerRecord* w, VmImageRequest* r) {
    for (uint32_t i = 0; i < w->count; ++i)
        if (w->parked[i] == r) w->parked[i] = nullptr;
}

// Runs a request whose turn has come; false when it failed.
bool runImageRequest(VmWorkerRecord* w, VmImageRequest* r) {
    if (const int e = errorOf(w)) {
        r->result = e;
    } else {
        r->result = r->proc ? r->proc(r) : 0;
        if (r->result == 10) r->result = 0;
        if (r->result) failWith(w, r->result);
    }
    if (r->sequence == *r->queueCount) ++*r->queueCount;
    return r->result == 0;
}

void imageRequest(VmImageRequest* r) {
    ParState& p = par();
    VmWorkerRecord* w = r->ctx->workers;
    std::vector<void*> wake;
    osLock(nullptr, p.imageLock);
    wake.reserve(w->count + 1);
    if (errorOf(w)) {
        r->result = errorOf(w);
        releaseParked(w, wake);
        wake.push_back(w->requestEvents[r->event]);
    } else if (r->sequence > *r->queueCount) {
        uint32_t free = w->count;
        for (uint32_t i = 0; i < w->count && free == w->count; ++i)
            if (!w->parked[i]) free = i;
        if (free == w->count) {
            failWith(w, E_unregistered);
            r->result = E_unregistered;
            releaseParked(w, wake);
            wake.push_back(w->requestEvents[r->event]);
        } else {
            w->parked[free] = r;
            void** link = r->queueParked;
            while (*link && static_cast<VmImageRequest*>(*link)->sequence <= r->sequence)
                link = reinterpret_cast<void**>(&static_cast<VmImageRequest*>(*link)->next);
            r->next = static_cast<VmImageRequest*>(*link);
            *link = r;
        }
    } else {
        bool ok = runImageRequest(w, r);
        wake.push_back(w->requestEvents[r->event]);
        while (ok && *r->queueParked) {
            auto* due = static_cast<VmImageRequest*>(*r->queueParked);
            if (due->sequence > *r->queueCount) break;
            *r->queueParked = due->next;
            due->next = nullptr;
            dropParkedEntry(w, due);
            ok = runImageRequest(w, due);
            wake.push_back(w->requestEvents[due->event]);
        }
        if (!ok) releaseParked(w, wake);
    }
    // Every request is left alone from here: its poster may go on at once.
    for (void* e : wake) kplSetEvent(static_cast<KPLEvent>(e));
    osUnlock(nullptr, p.imageLock);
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
        if (code == 0x8002) runOrdered(static_cast<VmOrderedTask*>(param));
        if (code == 0x8000) imageRequest(static_cast<VmImageRequest*>(param));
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

void parSetImageWorkerCount(int n, int processors) {
    const int limit = std::min(16, 2 * std::max(1, processors));
    par().imageWorkers = n <= 1 ? 1 : std::min(n, limit);
}

int parImageWorkerCount() { return par().imageWorkers; }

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
    if (osLockCreate(ctx, &p.waitingLock) || osLockCreate(ctx, &p.imageLock)) return E_VMerror;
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
    osLockDestroy(nullptr, p.imageLock);
    p.imageLock = nullptr;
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

int parPostImageRequest(VmImageRequest* r) {
    ParState& p = par();
    if (!r || !p.running || !r->ctx || !r->ctx->workers || !r->queueCount || !r->queueParked || r->event < 0 ||
        uint32_t(r->event) >= r->ctx->workers->count)
        return E_unregistered;
    r->next = nullptr;
    r->result = 0;
    return kplPostThreadMessage(p.dispatcherId, 0x8000, r) ? 0 : E_unregistered;
}

int parWaitImageRequest(VmContext* ctx, int slot) {
    if (!ctx || !ctx->workers || slot < 0 || uint32_t(slot) >= ctx->workers->count) return E_unregistered;
    return kplWaitEvent(static_cast<KPLEvent>(ctx->workers->requestEvents[slot])) ? 0 : E_unregistered;
}

int parImageRequest(VmImageRequest* r) {
    if (const int e = parPostImageRequest(r)) return e;
    if (const int e = parWaitImageRequest(r->ctx, r->event)) return e;
    return r->result;
}

void parImageThresholds(int* columns, int* rows) {
    if (columns) *columns = par().imageColumns;
    if (rows) *rows = par().imageRows;
}

void parImageQuiesce() {
    ParState& p = par();
    if (!p.imageLock) return;
    osLock(nullptr, p.imageLock);
    osUnlock(nullptr, p.imageLock);
}

int parImageWorkerError(VmContext* ctx) { return ctx && ctx->workers ? errorOf(ctx->workers) : 0; }

void parImageWorkerFail(VmContext* ctx, int error) {
    if (ctx && ctx->workers && error) failWith(ctx->workers, error);
}

void parImageWorkerClear(VmContext* ctx) {
    if (ctx && ctx->workers) __atomic_store_n(&ctx->workers->imageError, 0, __ATOMIC_RELEASE);
}

int parImageParkedCount(VmContext* ctx) {
    ParState& p = par();
    if (!ctx || !ctx->workers || !p.imageLock) return 0;
    int n = 0;
    osLock(nullptr, p.imageLock);
    for (uint32_t i = 0; i < ctx->workers->count; ++i) n += ctx->workers->parked[i] ? 1 : 0;
    osUnlock(nullptr, p.imageLock);
    return n;
}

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
