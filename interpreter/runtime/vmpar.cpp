// Process settings, thread records and the dispatcher thread. This build runs
// in thread mode 0 (no worker contexts); the dispatcher still runs ordered
// hand-offs strictly by sequence number, parking early arrivals, and the
// image-data requests of the image slots in sequence order per queue.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kplplatform.h"
#include "vmprivate.h"
#include "vmpar.h"
#include "vmembed.h"
#include "vmsubsystems.h"

namespace {

struct ParState {
    int64_t processBudget = 0;  // the render budget of single-context mode's master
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
    // Thread mode 1: the slot table of the pool threads, the worker state and the hooks.
    VmLockRecord* slotLock = nullptr;
    struct Slot {
        int taken;
        VmContext* ctx;
    }* slots = nullptr;
    int slotCount = 0;
    VmLockRecord* stateLock = nullptr;
    int workerState = 0;  // 0 idle, 3 running
    std::vector<std::pair<void (*)(void*), void*>> hooks;
    // Bands: one record and an event pair per band, under the band lock; four
    // more locks for the devices when there is more than one band.
    VmLockRecord* bandLock = nullptr;
    VmBandRecord* bands = nullptr;
    KPLEvent* bandEvents = nullptr;
    KPLEvent* bandEvents2 = nullptr;
    int bandRecords = 0;
    VmLockRecord* bandLocks[4] = {};
    // The dispatcher's queue length, the worker table (the workers' thread
    // ids, then the dispatcher's queue and id) and the cache words.
    int32_t queueLength = 0;
    uint64_t workerTable[17] = {};
    int32_t cacheWords[16] = {};
    int imageWorkers = 1;
    int imageColumns = 100;
    int imageRows = 2;
    // Settings kept for the devices and the memory reservation.
    int immediateWrite = 0;
    int memoryReserve = 0;
    int64_t memoryValue = 0;
    int imageHandOff = 0;
    int32_t bandTotal = 0;
    int32_t nextBand = 0;
    int32_t bandHeight = 0;
    int32_t bandThreadLimit = 0;
    std::vector<uint8_t> bandTable;  // 16 bytes a band
    // Pool threads of thread mode 1, each with its worker context; the step
    // the master published for them (under the state lock).
    // What the master sends a registered pool thread (message 0x8001).
    struct StartRecord {
        VmContext* worker;
        int index;
    };
    struct PoolThread {
        KPLThread thread;
        KPLEvent start;  // auto-reset: a step is published
        KPLEvent idle;   // manual reset: registered, started, and then set while not in a step
        VmContext* worker;
        int index;
        StartRecord record;
    } pool[16] = {};
    int poolSize = 0;
    VmContext* poolMaster = nullptr;
    VmParDevice* step = nullptr;
    int stopping = 0;
    int32_t inStep = 0;     // pool threads that have not finished the step (atomic)
    int32_t tasksLeft = 0;  // atomic
    int ioTiming = 0;
};

ParState& par() {
    static ParState p;
    return p;
}

// A poster that cannot be woken would wait for ever: the process ends.
void wake(VmOrderedTask* t) {
    if (!kplSetEvent(static_cast<KPLEvent>(t->done))) parFatalExit(t->ctx, -1);
}

// The interrupt the host asked of the task's context (set from its thread).
bool interruptPending(const VmOrderedTask* t) {
    return t->ctx && __atomic_load_n(&t->ctx->interrupt, __ATOMIC_ACQUIRE) != 0;
}

void freeOwnSlot(VmContext* ctx);

// The count of tasks still to run goes down, never below 0.
bool lowerTaskCount(int32_t* left) {
    int32_t n = __atomic_load_n(left, __ATOMIC_ACQUIRE);
    while (n > 0)
        if (__atomic_compare_exchange_n(left, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    return false;
}

// A task that ran in its turn: on success the turn moves on and one task
// fewer is left; a failure keeps the turn where it is (the tasks behind it
// wait for the master to restart the sequence or for a deadlock recovery)
// and gives up the context's slot. Either way the poster is woken, and the
// record is not touched after that. True when it succeeded.
bool finishInTurn(ParState& p, VmOrderedTask* t, int32_t sequence) {
    const bool ok = t->result == 0;
    if (ok) {
        lowerTaskCount(&p.tasksLeft);
        osLock(nullptr, p.waitingLock);
        p.nextSequence = sequence + 1;
        osUnlock(nullptr, p.waitingLock);
    } else {
        freeOwnSlot(t->ctx);
    }
    wake(t);
    return ok;
}

// The waiting list, its count and the next sequence number belong to the
// dispatcher and to a deadlock recovery on another thread: both change them
// under the waiting lock, and no procedure runs under it.
void runOrdered(VmOrderedTask* t) {
    ParState& p = par();
    osLock(nullptr, p.waitingLock);
    // A context without a slot has no turn: it is only woken.
    if (p.threadMode == 1 && p.slotCount > 0 && t->sequence >= p.slotCount) {
        osUnlock(nullptr, p.waitingLock);
        t->result = 0;
        wake(t);
        return;
    }
    if (t->sequence != p.nextSequence) {
        VmOrderedTask** link = &p.waiting;
        while (*link && (*link)->sequence <= t->sequence) link = &(*link)->next;
        t->next = *link;
        *link = t;
        __atomic_add_fetch(&p.waitingCount, 1, __ATOMIC_ACQ_REL);
        if (interruptPending(t)) t->result = 18;
        osUnlock(nullptr, p.waitingLock);
        return;
    }
    osUnlock(nullptr, p.waitingLock);
    const int32_t first = t->sequence;
    t->result = t->proc ? t->proc(t->a, t->b) : 0;
    if (!finishInTurn(p, t, first)) return;
    for (;;) {
        osLock(nullptr, p.waitingLock);
        VmOrderedTask* w = p.waiting;
        if (!w || w->sequence != p.nextSequence) {
            osUnlock(nullptr, p.waitingLock);
            return;
        }
        // Off the list and uncounted before it runs, so that a deadlock test
        // meanwhile does not count it as waiting.
        p.waiting = w->next;
        __atomic_sub_fetch(&p.waitingCount, 1, __ATOMIC_ACQ_REL);
        osUnlock(nullptr, p.waitingLock);
        const int32_t sequence = w->sequence;
        // A task that waited while its context was interrupted keeps its
        // turn, so that the tasks after it run, but not its procedure: its
        // result is 18 and it counts as no task run.
        if (w->result == 18 || interruptPending(w)) {
            w->result = 18;
            osLock(nullptr, p.waitingLock);
            p.nextSequence = sequence + 1;
            osUnlock(nullptr, p.waitingLock);
            wake(w);
            continue;
        }
        w->result = w->proc ? w->proc(w->a, w->b) : 0;
        if (!finishInTurn(p, w, sequence)) return;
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
        // Early arrivals numbered below it go first, in order.
        bool ok = true;
        while (*r->queueParked) {
            auto* before = static_cast<VmImageRequest*>(*r->queueParked);
            if (before->sequence >= r->sequence) break;
            *r->queueParked = before->next;
            before->next = nullptr;
            dropParkedEntry(w, before);
            ok = runImageRequest(w, before) && ok;
            wake.push_back(w->requestEvents[before->event]);
        }
        ok = runImageRequest(w, r) && ok;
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
        // A dispatcher without its queue can order nothing: the process ends.
        if (!kplGetThreadMessage(0x8000, 0x8002, code, param)) parFatalExit(nullptr, -1);
        if (code == 0x8001) break;
        if (code == 0x8002) runOrdered(static_cast<VmOrderedTask*>(param));
        if (code == 0x8000) imageRequest(static_cast<VmImageRequest*>(param));
    }
    kplDestroyMessageQueue();
    return 0;
}

int initBands(VmContext* ctx, ParState& p) {
    if (p.singleBand) return 0;
    const int n = std::max(1, p.bandCount);
    if (n > 1)
        for (VmLockRecord*& l : p.bandLocks)
            if (osLockCreate(ctx, &l)) return E_VMerror;
    p.bands = new (std::nothrow) VmBandRecord[size_t(n)]();
    p.bandEvents = new (std::nothrow) KPLEvent[size_t(n)]();
    p.bandEvents2 = new (std::nothrow) KPLEvent[size_t(n)]();
    if (!p.bands || !p.bandEvents || !p.bandEvents2) return E_VMerror;
    for (int i = 0; i < n; ++i) {
        if (!kplCreateEvent(p.bandEvents[i], true, false)) return E_unregistered;
        if (!kplCreateEvent(p.bandEvents2[i], true, false)) {
            kplDestroyEvent(p.bandEvents[i]);
            return E_unregistered;
        }
        p.bandRecords = i + 1;
    }
    return 0;
}

void freeBands(ParState& p) {
    for (int i = 0; i < p.bandRecords; ++i) {
        kplDestroyEvent(p.bandEvents[i]);
        kplDestroyEvent(p.bandEvents2[i]);
    }
    delete[] p.bandEvents;
    delete[] p.bandEvents2;
    delete[] p.bands;
    p.bandEvents = p.bandEvents2 = nullptr;
    p.bands = nullptr;
    p.bandRecords = 0;
    for (VmLockRecord*& l : p.bandLocks) {
        if (l) osLockDestroy(nullptr, l);
        l = nullptr;
    }
}

int initPool(VmContext* ctx, ParState& p) {
    if (osLockCreate(ctx, &p.slotLock) || osLockCreate(ctx, &p.stateLock)) return E_VMerror;
    const int n = std::max(1, p.poolThreads);
    p.slots = new (std::nothrow) ParState::Slot[size_t(n)]();
    if (!p.slots) return E_VMerror;
    p.slotCount = n;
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

void parSetPoolThreadCount(int n) { par().poolThreads = n; }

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

// The band count setting, clamped with the others when the processor count is applied.
int parSetBandCount(int n) {
    ParState& p = par();
    if (p.singleBand) return E_unregistered;
    p.bandCount = n;
    return 0;
}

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

int parSetThreadMode(int mode) {
    if (mode < 0 || mode > 1) return 1;
    par().threadMode = mode;
    return 0;
}

int32_t parDispatcherQueueLength(int bandCount, int workers, int singleBand, int threadMode, int poolThreads) {
    int64_t n = singleBand ? 1600 : int64_t(bandCount) * workers * bandCount;
    if (threadMode == 1) n *= poolThreads;
    return n < 1 ? 1 : (n > INT32_MAX ? INT32_MAX : int32_t(n));
}

namespace {

// Everything the set-up makes, in any state of completion.
void teardown(ParState& p) {
    osLockDestroy(nullptr, p.waitingLock);
    p.waitingLock = nullptr;
    osLockDestroy(nullptr, p.imageLock);
    p.imageLock = nullptr;
    freeBands(p);
    osLockDestroy(nullptr, p.bandLock);
    p.bandLock = nullptr;
    delete[] p.slots;
    p.slots = nullptr;
    p.slotCount = 0;
    osLockDestroy(nullptr, p.slotLock);
    osLockDestroy(nullptr, p.stateLock);
    p.slotLock = p.stateLock = nullptr;
    p.hooks.clear();
    p.workerState = 0;
    p.waiting = nullptr;
    p.nextSequence = 0;
    p.waitingCount = 0;
    std::memset(p.workerTable, 0, sizeof p.workerTable);
    p.running = 0;
}

}  // namespace

int parInit(VmContext* ctx) {
    ParState& p = par();
    if (!ctx) return E_unregistered;
    if (p.running) return 0;
    p.imageColumns = 100;
    p.imageRows = 2;
    p.imageHandOff = 1;
    p.queueLength = parDispatcherQueueLength(p.bandCount, p.workerCount, p.singleBand, p.threadMode, p.poolThreads);
    std::memset(p.workerTable, 0, sizeof p.workerTable);
    int e = 0;
    if (osLockCreate(ctx, &p.waitingLock) || osLockCreate(ctx, &p.imageLock) || osLockCreate(ctx, &p.bandLock))
        e = E_VMerror;
    if (!e && p.threadMode == 1) e = initPool(ctx, p);
    if (!e) e = initBands(ctx, p);
    if (e) {
        teardown(p);
        return e;
    }
    for (int32_t& w : p.cacheWords) w = -1;
    if (!kplCreateEvent(p.started, true, false)) {
        teardown(p);
        return E_unregistered;
    }
    if (!kplCreateThreadRC(p.dispatcher, dispatcherMain, nullptr)) {
        kplDestroyEvent(p.started);
        teardown(p);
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
    teardown(p);
}

int32_t parQueueLength() { return par().queueLength; }

int parBandRecordCount() { return par().bandRecords; }

VmBandRecord* parBandRecord(int band) {
    ParState& p = par();
    return band >= 0 && band < p.bandRecords ? &p.bands[band] : nullptr;
}

KPLEvent parBandEvent(int band, int which) {
    ParState& p = par();
    if (band < 0 || band >= p.bandRecords || which < 0 || which > 1) return nullptr;
    return which ? p.bandEvents2[band] : p.bandEvents[band];
}

VmLockRecord* parBandLock(int index) { return index >= 0 && index < 4 ? par().bandLocks[index] : nullptr; }

int32_t parCacheWord(int index) { return index >= 0 && index < 16 ? par().cacheWords[index] : 0; }

uint64_t parWorkerTableEntry(int index) { return index >= 0 && index < 17 ? par().workerTable[index] : 0; }

uint64_t parDispatcherThreadId() { return par().running ? par().dispatcherId : 0; }

int parRunOrderedTask(VmOrderedTask* task) {
    ParState& p = par();
    if (!p.running) return E_unregistered;
    KPLEvent done = nullptr;
    if (!kplCreateEvent(done, true, false)) return 18;
    task->done = done;
    task->next = nullptr;
    task->result = 0;
    if (!kplPostThreadMessage(p.dispatcherId, 0x8002, task)) {
        kplDestroyEvent(done);
        return 18;
    }
    kplWaitEvent(done);
    kplDestroyEvent(done);
    task->done = nullptr;
    return task->result;
}

void parSetNextSequence(int32_t n) {
    ParState& p = par();
    if (p.waitingLock) osLock(nullptr, p.waitingLock);
    p.nextSequence = n;
    if (p.waitingLock) osUnlock(nullptr, p.waitingLock);
}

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
    uint32_t flags;  // bit 0 a worker context, 0x08 work pending
    int32_t workerIndex;
    int32_t slot;
    int32_t firstError;
    // The output devices' and the display list's work areas, each of one
    // entry per worker: 248 and 128 bytes, and a table of parked requests of
    // 16 bytes with its first free entry.
    uint8_t* area1;
    uint8_t* area2;
    VmParkedEntry* parkedTable;
    VmParkedEntry* firstFreeParked;
    int32_t words[5];  // cleared at creation; words[4] -1
    VmJobRecord* job;
    VmJobRecord ownJob;  // page numbering when no output device set a job
    // Thread mode 1: the hand-off to the dispatcher and its event.
    VmOrderedTask handoff;
    KPLEvent handoffEvent;
    // The render budget: the process-wide one of the master, the record's own, or none.
    int64_t* budget;
    int64_t ownBudget;
};

namespace {
void freeOwnSlot(VmContext* ctx) {
    if (ctx && ctx->thread) parFreeSlot(ctx, ctx->thread->slot);
}
}  // namespace

void parSetBudget(VmContext* ctx, int master) {
    VmThreadRecord* t = ctx ? ctx->thread : nullptr;
    if (!t) return;
    if (master)
        t->budget = &par().processBudget;
    else if (par().threadMode == 1)
        t->budget = &t->ownBudget;
    else
        t->budget = nullptr;
    if (!t->budget) return;
    *t->budget = 156866048;
    osHostMemoryBudget(ctx, vmProcess().contextCount, t->budget);
    ctx->pools.renderBudget = *t->budget;
}

int64_t parRenderBudget(VmContext* ctx) { return ctx && ctx->thread && ctx->thread->budget ? *ctx->thread->budget : -1; }
const int64_t* parBudgetRecord(VmContext* ctx) { return ctx && ctx->thread ? ctx->thread->budget : nullptr; }

namespace {
void freeWorkAreas(VmThreadRecord* t) {
    delete[] t->area1;
    delete[] t->area2;
    delete[] t->parkedTable;
    t->area1 = t->area2 = nullptr;
    t->parkedTable = t->firstFreeParked = nullptr;
}
}  // namespace

int parNewThreadRecord(VmContext* ctx) {
    auto* t = new (std::nothrow) VmThreadRecord{};
    if (!t) return E_VMerror;
    t->workers = par().workerCount;
    const size_t n = size_t(std::max(0, t->workers));
    if (n) {
        t->area1 = new (std::nothrow) uint8_t[n * 248]();
        t->area2 = new (std::nothrow) uint8_t[n * 128]();
        t->parkedTable = new (std::nothrow) VmParkedEntry[n]();
        if (!t->area1 || !t->area2 || !t->parkedTable) {
            freeWorkAreas(t);
            delete t;
            return E_VMerror;
        }
        t->firstFreeParked = t->parkedTable;
    }
    t->words[4] = -1;
    t->owner = kplGetCurrentThreadId();
    t->slot = -1;
    t->ownJob.band = -1;
    t->ownJob.bandEvent = -1;
    t->ownJob.basePage = 1;
    ctx->thread = t;
    if (par().threadMode == 1) {
        // Several render contexts allocate through one job: the context's own lock.
        if (t->workers > 1 && osLockCreate(ctx, &t->lock)) return E_VMerror;
        if (!kplCreateEvent(t->handoffEvent, false, false)) return E_unregistered;
    }
    return 0;
}

int parFreeThreadRecord(VmContext* ctx) {
    if (!ctx->thread) return E_unregistered;
    vmSubsystems().dlEndContext(ctx);
    if (par().slots) parFreeSlot(ctx, ctx->thread->slot);
    if (ctx->thread->lock) osLockDestroy(ctx, ctx->thread->lock);
    if (ctx->thread->handoffEvent) kplDestroyEvent(ctx->thread->handoffEvent);
    freeWorkAreas(ctx->thread);
    std::free(ctx->thread->ownJob.planeHandles);
    delete ctx->thread;
    ctx->thread = nullptr;
    return 0;
}

void parSetOwner(VmContext* ctx, uint64_t id) {
    if (ctx->thread) ctx->thread->owner = id;
}

VmLockRecord* parContextLock(VmContext* ctx) { return ctx->thread ? ctx->thread->lock : nullptr; }

int parIsWorker(VmContext* ctx) { return ctx->thread && (ctx->thread->flags & 1); }

int parWorkAreas(VmContext* ctx, VmWorkAreas* areas) {
    VmThreadRecord* t = ctx ? ctx->thread : nullptr;
    if (!t || !areas) return 1;
    areas->entries = t->workers;
    areas->area1 = t->area1;
    areas->area2 = t->area2;
    areas->parked = t->parkedTable;
    areas->firstFree = &t->firstFreeParked;
    areas->words = t->words;
    return 0;
}

// --- Thread mode 1 -----------------------------------------------------------------------------

void parSetWorker(VmContext* ctx, int index) {
    if (!ctx || !ctx->thread) return;
    ctx->thread->flags |= 1u;
    ctx->thread->workerIndex = index;
}

void parSetWorkPending(VmContext* ctx, int pending) {
    if (!ctx || !ctx->thread) return;
    if (pending) ctx->thread->flags |= 0x08u;
    else ctx->thread->flags &= ~0x08u;
}

int parTakeSlot(VmContext* ctx) {
    ParState& p = par();
    if (!ctx || !ctx->thread || !p.slots) return p.slotCount;
    if (ctx->thread->firstError) return p.slotCount;
    int found = p.slotCount;
    osLock(ctx, p.slotLock);
    for (int i = 0; i < p.slotCount && found == p.slotCount; ++i)
        if (!p.slots[i].taken) {
            p.slots[i].taken = 1;
            p.slots[i].ctx = ctx;
            found = i;
        }
    osUnlock(ctx, p.slotLock);
    if (found < p.slotCount) ctx->thread->slot = found;
    return found;
}

void parFreeSlot(VmContext* ctx, int index) {
    ParState& p = par();
    if (!p.slots || index < 0 || index >= p.slotCount) return;
    osLock(ctx, p.slotLock);
    p.slots[index].taken = 0;
    p.slots[index].ctx = nullptr;
    osUnlock(ctx, p.slotLock);
    if (ctx && ctx->thread && ctx->thread->slot == index) ctx->thread->slot = -1;
}

void parFreeAllSlots(VmContext* ctx) {
    ParState& p = par();
    if (!p.slots) return;
    osLock(ctx, p.slotLock);
    for (int i = 0; i < p.slotCount; ++i) {
        if (p.slots[i].ctx && p.slots[i].ctx->thread) p.slots[i].ctx->thread->slot = -1;
        p.slots[i].taken = 0;
        p.slots[i].ctx = nullptr;
    }
    osUnlock(ctx, p.slotLock);
}

int parSlotCount() { return par().slotCount; }

int vmClaimWorkerSlot(VmContext* ctx) {
    if (ctx && ctx->thread && ctx->thread->slot >= 0 && ctx->thread->slot < par().slotCount && !ctx->thread->firstError)
        return ctx->thread->slot;
    return parTakeSlot(ctx);
}

int vmWorkerCount() { return par().slotCount; }

int vmInterrupt(VmContext* ctx) {
    if (!ctx || !ctx->interrupt) return 0;
    if (const int code = vmPollInterrupt(ctx)) return code;
    // A code that ends the loop goes now; any other stays for the loop.
    if (ctx->interrupt < uint32_t(C_terminated)) return 0;
    VmFrame* const top = ctx->topFrame;
    vmDeliverInterrupt(ctx);
    return ctx->topFrame != top ? VM_PUSHED : 0;
}

namespace {
int waitForPool(VmContext* ctx);
}

void parReportError(VmContext* ctx, int error) {
    if (!ctx || !ctx->thread || !error) return;
    if (!ctx->thread->firstError) ctx->thread->firstError = error;
    // The master's slot goes only once no pool thread is still in its step.
    if (par().poolMaster == ctx && parWorkersStarted(ctx)) waitForPool(ctx);
    parFreeSlot(ctx, ctx->thread->slot);
}

int parContextError(VmContext* ctx) { return ctx && ctx->thread ? ctx->thread->firstError : 0; }

namespace {
struct HandOffCall {
    int (*procedure)(VmContext*, void* device, void* argument, void* data);
    VmContext* ctx;
    void* device;
    void* argument;
    void* data;
};
int runHandOff(void* a, void*) {
    auto* h = static_cast<HandOffCall*>(a);
    return h->procedure(h->ctx, h->device, h->argument, h->data);
}
}  // namespace

int parHandOff(VmContext* ctx, void* device, int (*procedure)(VmContext*, void*, void*, void*), void* argument,
               void* data) {
    ParState& p = par();
    if (!procedure) return 0;
    VmThreadRecord* t = ctx ? ctx->thread : nullptr;
    if (p.threadMode != 1 || !p.running || !t || !(t->flags & (0x08u | 1u)))
        return procedure(ctx, device, argument, data);
    // The turn is the context's slot; without one the context only waits for the dispatcher.
    HandOffCall call{procedure, ctx, device, argument, data};
    t->handoff = VmOrderedTask{t->slot >= 0 ? t->slot : p.slotCount, runHandOff, &call, nullptr, 0, t->handoffEvent,
                               nullptr, ctx};
    if (!kplPostThreadMessage(p.dispatcherId, 0x8002, &t->handoff)) return 18;
    if (!kplWaitEvent(t->handoffEvent)) return 18;
    if (t->handoff.result) {
        parReportError(ctx, t->handoff.result);
        return 18;
    }
    return 0;
}

int parRegisterHook(VmContext* ctx, void (*procedure)(void*), void* data) {
    ParState& p = par();
    if (p.threadMode != 1) return 0;
    if (!ctx || parIsWorker(ctx) || !procedure) return 1;
    p.hooks.emplace_back(procedure, data);
    return 0;
}

int parUnregisterHook(VmContext* ctx, void (*procedure)(void*), void* data) {
    ParState& p = par();
    if (p.threadMode != 1) return 0;
    if (!ctx || parIsWorker(ctx) || p.hooks.empty()) return 1;
    for (auto it = p.hooks.begin(); it != p.hooks.end(); ++it)
        if (it->first == procedure && it->second == data) {
            p.hooks.erase(it);
            return 0;
        }
    p.hooks.erase(p.hooks.begin());
    return 0;
}

int parHookCount() { return int(par().hooks.size()); }

int parWorkerState(VmContext* ctx) {
    ParState& p = par();
    if (!p.stateLock) return p.workerState;
    osLock(ctx, p.stateLock);
    const int state = p.workerState;
    osUnlock(ctx, p.stateLock);
    return state;
}

int parStepDone(VmContext* ctx) {
    ParState& p = par();
    if (p.threadMode == 1 && ctx && !parIsWorker(ctx) && p.stateLock) {
        osLock(ctx, p.stateLock);
        p.workerState = 0;
        osUnlock(ctx, p.stateLock);
    }
    return 1;
}

void parSetJob(VmContext* ctx, VmJobRecord* job) {
    if (ctx && ctx->thread) ctx->thread->job = job;
}

VmJobRecord* jobRecord(VmContext* ctx) {
    if (!ctx || !ctx->thread) return nullptr;
    return ctx->thread->job ? ctx->thread->job : &ctx->thread->ownJob;
}

int32_t jobPageNumber(VmContext* ctx) {
    VmJobRecord* j = jobRecord(ctx);
    if (!j) return -1;
    if (!j->numbering) {
        j->numbering = 1;
        j->pageOffset = 0;
        return j->basePage;
    }
    return int32_t(uint32_t(j->basePage) + uint32_t(j->pageOffset));
}

int jobKeepPage(VmContext* ctx) {
    VmJobRecord* j = jobRecord(ctx);
    if (!j) return 0;
    if (j->numbering) ++j->pageOffset;
    return 1;
}

int jobCountCopies(VmContext* ctx, int32_t copies) {
    VmJobRecord* j = jobRecord(ctx);
    if (!j) return 1;
    if (copies > 0) {
        ++j->pagesOutput;
        j->copiesOutput += copies;
    }
    return 0;
}

void jobRestartPageNumbers(VmContext* ctx) {
    if (VmJobRecord* j = jobRecord(ctx)) j->numbering = 0;
}

int parSetBandProgress(int band, int32_t progress) {
    ParState& p = par();
    if (band < 0 || band >= p.bandRecords) return 1;
    osLock(nullptr, p.bandLock);
    p.bands[band].progress = progress;
    osUnlock(nullptr, p.bandLock);
    return 0;
}

int parWaitTurn(VmContext* ctx) {
    ParState& p = par();
    VmJobRecord* j = ctx && ctx->thread ? ctx->thread->job : nullptr;
    if (!j || j->band < 0 || j->band >= p.bandRecords || j->bandEvent < 0 || j->bandEvent >= p.bandRecords) return 0;
    osLock(ctx, p.bandLock);
    const bool ready = !j->mustWait || (p.bands[j->band].progress == j->waitStep &&
                                        (j->band == 0 || p.bands[j->band - 1].progress == -1));
    if (ready) {
        j->mustWait = 0;
        osUnlock(ctx, p.bandLock);
        return 1;
    }
    // Re-armed under the lock, where the wake sets it: no wake is lost or left over.
    kplResetEvent(p.bandEvents[j->bandEvent]);
    j->state = 2;
    osUnlock(ctx, p.bandLock);
    const bool woke = kplWaitEvent(p.bandEvents[j->bandEvent]);
    osLock(ctx, p.bandLock);
    j->state = 0;
    j->mustWait = 0;
    osUnlock(ctx, p.bandLock);
    return woke ? 1 : 0;
}

int parWakeBand(VmContext* ctx, int index) {
    ParState& p = par();
    if (!ctx || index < 0 || index >= p.bandRecords) return 1;
    osLock(ctx, p.bandLock);
    kplSetEvent(p.bandEvents[index]);
    osUnlock(ctx, p.bandLock);
    return 0;
}

// --- Pool threads of thread mode 1 -------------------------------------------------------------

namespace {

constexpr int kStopped = 1;  // a worker's step when the pool is told to stop

// A pool thread: its worker context takes steps until the pool stops; its
// exit code is the worker's first error.
int poolMain(void* arg) {
    auto* t = static_cast<ParState::PoolThread*>(arg);
    // Registered: its queue and its id in the worker table, where the
    // master's start message finds it. Without a queue it never starts.
    const bool queue = kplCreateMessageQueue();
    if (queue) __atomic_store_n(&par().workerTable[t->index], kplGetCurrentThreadId(), __ATOMIC_RELEASE);
    kplSetEvent(t->idle);
    if (!queue) return 18;
    uint32_t code = 0;
    void* param = nullptr;
    const bool started = kplGetThreadMessage(0x8001, 0x8001, code, param) && param;
    kplDestroyMessageQueue();
    if (!started) {
        __atomic_store_n(&par().workerTable[t->index], 0, __ATOMIC_RELEASE);
        kplSetEvent(t->idle);
        return 18;
    }
    VmContext* w = static_cast<ParState::StartRecord*>(param)->worker;
    parSetOwner(w, kplGetCurrentThreadId());
    kplSetEvent(t->idle);  // the start is acknowledged
    while (parRunBand(w, nullptr, nullptr, nullptr) != kStopped) {
    }
    __atomic_store_n(&par().workerTable[t->index], 0, __ATOMIC_RELEASE);
    return parContextError(w);
}

void freePoolThread(ParState::PoolThread& t) {
    if (t.worker) {
        // The global VM is the master's: it is not the worker's to free.
        t.worker->globalVM = nullptr;
        vmDestroyContext(&t.worker, 0, 0, nullptr);
    }
    if (t.start) kplDestroyEvent(t.start);
    if (t.idle) kplDestroyEvent(t.idle);
    t = ParState::PoolThread{};
}

// Waits until every pool thread has finished its step, breaking deadlocks of
// the ordered hand-offs on the way → 0, or 18 when waiting fails.
int waitForPool(VmContext* ctx) {
    ParState& p = par();
    KPLEvent idle[16];
    for (int i = 0; i < p.poolSize; ++i) idle[i] = p.pool[i].idle;
    for (;;) {
        const int r = kplWaitEvents(idle, p.poolSize, true, 20, nullptr);
        if (r == 0) return 0;
        if (r < 0) return 18;
        parRecoverDeadlock(ctx);
    }
}

// Pool threads [from, to) that were made but are not to start: once
// registered, each is sent a start message without a record and ends.
void abandonStart(ParState& p, int from, int to) {
    for (int j = from; j < to; ++j) {
        if (!p.pool[j].thread) continue;
        kplWaitEvent(p.pool[j].idle);
        if (const uint64_t id = parWorkerTableEntry(j)) kplPostThreadMessage(id, 0x8001, nullptr);
    }
}

}  // namespace

int parPoolSize() { return par().poolSize; }

int parWorkersStarted(VmContext* ctx) { return ctx && ctx->thread && (ctx->thread->flags & 0x20u) ? 1 : 0; }

VmContext* parWorkerContext(VmContext* ctx, int index) {
    ParState& p = par();
    if (!parWorkersStarted(ctx) || index < 0 || index >= p.poolSize) return nullptr;
    return p.pool[index].worker;
}

int parStartWorkers(VmContext* ctx) {
    ParState& p = par();
    if (p.threadMode != 1 || !p.running || !ctx || !ctx->thread || parIsWorker(ctx) || p.poolMaster) return 1;
    if (const int e = vmSubsystems().devPrepareWorkers(ctx); e && e != VM_NOTHANDLED) return 18;
    const int n = std::min(std::max(1, std::min(p.poolThreads, p.slotCount)), 16);
    ctx->thread->flags |= 0x40u;
    for (int i = 0; i < n; ++i) {
        ParState::PoolThread& t = p.pool[i];
        t.index = i;
        t.worker = vmCreateWorkerContext(ctx);
        bool ok = t.worker && kplCreateEvent(t.start, false, false) && kplCreateEvent(t.idle, true, false);
        if (ok) {
            // Worker contexts read the master's global VM; their allocations are their own.
            t.worker->globalVM = ctx->globalVM;
            osWorkersDestroy(t.worker);
            parSetWorker(t.worker, i);
            // Names too: a worker's name is the master's value for the same text.
            nameTableShare(t.worker, ctx);
            p.poolSize = i + 1;
            ok = kplCreateThreadRC(t.thread, poolMain, &t);
        }
        if (!ok) {
            freePoolThread(t);
            p.poolSize = i;
            abandonStart(p, 0, i);
            p.poolMaster = ctx;
            parStopWorkers(ctx);
            ctx->thread->flags &= ~0x40u;
            return 18;
        }
    }
    // Each registered thread is sent its start record; then every one acknowledges it.
    for (int i = 0; i < n; ++i) {
        ParState::PoolThread& t = p.pool[i];
        bool ok = kplWaitEvent(t.idle) && kplResetEvent(t.idle);
        t.record = ParState::StartRecord{t.worker, i};
        const uint64_t id = parWorkerTableEntry(i);
        ok = ok && id && kplPostThreadMessage(id, 0x8001, &t.record);
        if (!ok) {
            // This one has registered (or ended without a queue); the later ones may not have yet.
            if (id) kplPostThreadMessage(id, 0x8001, nullptr);
            abandonStart(p, i + 1, n);
            p.poolMaster = ctx;
            parStopWorkers(ctx);
            ctx->thread->flags &= ~0x40u;
            return 18;
        }
    }
    for (int i = 0; i < n; ++i) kplWaitEvent(p.pool[i].idle);
    p.poolMaster = ctx;
    osLock(ctx, p.stateLock);
    p.workerState = 3;
    osUnlock(ctx, p.stateLock);
    ctx->thread->flags = (ctx->thread->flags & ~0x40u) | 0x20u;
    return 0;
}

int parStopWorkers(VmContext* ctx) {
    ParState& p = par();
    if (!ctx || p.poolMaster != ctx) return 0;
    osLock(ctx, p.stateLock);
    p.stopping = 1;
    osUnlock(ctx, p.stateLock);
    KPLThread threads[16];
    int n = 0;
    for (int i = 0; i < p.poolSize; ++i)
        if (p.pool[i].thread) {
            kplSetEvent(p.pool[i].start);
            threads[n++] = p.pool[i].thread;
            p.pool[i].thread = nullptr;
        }
    const int code = parThreadExitCodes(ctx, threads, n);
    for (int i = 0; i < p.poolSize; ++i) freePoolThread(p.pool[i]);
    p.poolSize = 0;
    p.poolMaster = nullptr;
    p.stopping = 0;
    p.step = nullptr;
    osLock(ctx, p.stateLock);
    p.workerState = 0;
    osUnlock(ctx, p.stateLock);
    if (ctx->thread) ctx->thread->flags &= ~(0x20u | 0x08u);
    return code;
}

int parThreadExitCodes(VmContext*, KPLThread* threads, int n) {
    int first = 0;
    for (int i = 0; threads && i < n; ++i) {
        int code = 0;
        if (!threads[i]) continue;
        if (!kplJoinThreadRC(threads[i], code)) code = 18;
        if (code && !first) first = code;
    }
    return first;
}

void parSetTaskCount(int n) { __atomic_store_n(&par().tasksLeft, n < 0 ? 0 : n, __ATOMIC_RELEASE); }

int parTakeTask() {
    ParState& p = par();
    int32_t left = __atomic_load_n(&p.tasksLeft, __ATOMIC_ACQUIRE);
    while (left > 0)
        if (__atomic_compare_exchange_n(&p.tasksLeft, &left, left - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return left - 1;
    return -1;
}

int parTasksLeft() { return __atomic_load_n(&par().tasksLeft, __ATOMIC_ACQUIRE); }

int parRunTask(VmContext* ctx, VmParDevice* device, VmParProcedure procedure, void* data) {
    ParState& p = par();
    if (p.threadMode != 1 || !ctx || !ctx->thread) return procedure ? procedure(ctx, device, data) : 0;
    if (parIsWorker(ctx)) return 0;  // its step's end says it is done
    const bool running = parWorkersStarted(ctx) != 0;
    if (running)
        if (const int e = waitForPool(ctx)) return e;
    if (device && device->begin)
        if (const int e = device->begin(ctx, device->data)) return e;
    const int r = procedure ? procedure(ctx, device, data) : 0;
    if (running) {
        parSetNextSequence(0);
        parFreeAllSlots(ctx);
        osLock(nullptr, p.waitingLock);
        __atomic_store_n(&p.waitingCount, 0, __ATOMIC_RELEASE);
        osUnlock(nullptr, p.waitingLock);
    }
    return r;
}

int parRunBand(VmContext* ctx, VmParDevice* device, VmParProcedure procedure, void* data) {
    ParState& p = par();
    // A pool thread's own entry was written before the thread started and
    // stays until it has ended: nothing else of the pool is read here.
    const int index = ctx && parIsWorker(ctx) ? ctx->thread->workerIndex : -1;
    if (index >= 0 && index < 16 && p.pool[index].worker == ctx) {
        ParState::PoolThread& t = p.pool[index];
        if (!kplWaitEvent(t.start)) return 18;
        osLock(ctx, p.stateLock);
        VmParDevice* step = p.step;
        const int stopping = p.stopping;
        osUnlock(ctx, p.stateLock);
        if (stopping) return kStopped;
        int e = step && step->worker ? step->worker(ctx, index, step->data) : 0;
        if (e) parReportError(ctx, e);
        __atomic_sub_fetch(&p.inStep, 1, __ATOMIC_ACQ_REL);
        if (!kplSetEvent(t.idle)) return 18;
        return e ? 18 : 0;
    }
    if (!ctx || !parWorkersStarted(ctx)) {
        int r = procedure ? procedure(ctx, device, data) : 0;
        if (!r && device && device->end) r = device->end(ctx, device->data);
        return r;
    }
    // The step is published before any pool thread wakes for it.
    osLock(ctx, p.stateLock);
    p.step = device;
    p.workerState = 3;
    osUnlock(ctx, p.stateLock);
    __atomic_store_n(&p.inStep, p.poolSize, __ATOMIC_RELEASE);
    for (int i = 0; i < p.poolSize; ++i) {
        ParState::PoolThread& t = p.pool[i];
        if (t.worker && t.worker->thread) t.worker->thread->firstError = 0;
        kplResetEvent(t.idle);
        kplSetEvent(t.start);
    }
    int r = procedure ? procedure(ctx, device, data) : 0;
    if (const int e = waitForPool(ctx)) return e;
    osLock(ctx, p.stateLock);
    p.step = nullptr;
    osUnlock(ctx, p.stateLock);
    for (int i = 0; i < p.poolSize && !r; ++i)
        if (parContextError(p.pool[i].worker)) r = 18;
    const bool left = parTasksLeft() > 0;
    if (!left) vmSubsystems().dlFinishTasks(ctx);
    parSetWorkPending(ctx, left);
    return r;
}

int parWaitingCount() { return __atomic_load_n(&par().waitingCount, __ATOMIC_ACQUIRE); }

namespace {
// Under the waiting lock: tasks wait, every pool thread still in its step is
// one of them (the others are blocked elsewhere), and none of them has the
// turn (while it has, the dispatcher is running the list).
bool deadlockedLocked(ParState& p) {
    const int waiting = __atomic_load_n(&p.waitingCount, __ATOMIC_ACQUIRE);
    return waiting != 0 && waiting == __atomic_load_n(&p.inStep, __ATOMIC_ACQUIRE) && p.waiting &&
           p.waiting->sequence != p.nextSequence;
}

[[noreturn]] void unableToRecover(VmContext* ctx) {
    static const char kUnable[] = "Unable to recover from a deadlock.\n";
    osWriteMessage(ctx, kUnable, int32_t(sizeof kUnable - 1));
    parFatalExit(ctx, -1);
}
}  // namespace

int parIsDeadlocked() {
    ParState& p = par();
    if (!p.waitingLock) return 0;
    osLock(nullptr, p.waitingLock);
    const bool d = deadlockedLocked(p);
    osUnlock(nullptr, p.waitingLock);
    return d ? 1 : 0;
}

int parRecoverDeadlock(VmContext* ctx) {
    ParState& p = par();
    if (!p.waitingLock) return 0;
    osLock(nullptr, p.waitingLock);
    // Found with the lock released: it may have gone meanwhile.
    if (!deadlockedLocked(p)) {
        osUnlock(nullptr, p.waitingLock);
        return 0;
    }
    VmOrderedTask** link = &p.waiting;
    while (*link && (*link)->ctx == ctx) link = &(*link)->next;
    VmOrderedTask* t = *link;
    if (t && (!t->ctx || !t->done)) {
        osUnlock(nullptr, p.waitingLock);
        unableToRecover(ctx);
    }
    if (t) {
        *link = t->next;
        t->next = nullptr;
        __atomic_sub_fetch(&p.waitingCount, 1, __ATOMIC_ACQ_REL);
    }
    osUnlock(nullptr, p.waitingLock);
    if (!t) return 0;
    static const char kRecovering[] = "Captured a deadlock scenario. Recovering...\n";
    osWriteMessage(ctx, kRecovering, int32_t(sizeof kRecovering - 1));
    t->result = 0;
    if (t->ctx->thread) parFreeSlot(t->ctx, t->ctx->thread->slot);
    if (!kplSetEvent(static_cast<KPLEvent>(t->done))) unableToRecover(ctx);
    return 1;
}

// --- I/O time accounting and the job's counters -----------------------------------------------

int parSetImmediateWrite(int on) {
    if (on < 0 || on > 1) return 1;
    par().immediateWrite = on;
    return 0;
}

int parSetCreatorFlag(VmContext* ctx, int flag) {
    if (!ctx || !ctx->thread || flag < 0 || flag > 1) return 1;
    ctx->thread->creatorFlag = flag;
    return 0;
}

int parImmediateWrite(VmContext* ctx) {
    if (!ctx) return -1;
    return par().immediateWrite == 1 || (ctx->thread && ctx->thread->creatorFlag == 1) ? 1 : 0;
}

int parSetMemoryReserve(int on) {
    if (on < 0 || on > 1) return E_unregistered;
    par().memoryReserve = on;
    return 0;
}

int parMemoryReserve() { return par().memoryReserve; }
void parSetMemoryValue(int64_t value) { par().memoryValue = value; }
int64_t parMemoryValue() { return par().memoryValue; }

int parSetImageHandOff(VmContext* ctx, int on) {
    if (!ctx || on < 0 || on > 1) return 1;
    par().imageHandOff = on;
    return 0;
}

int parImageHandOff(int* on) {
    if (!on) return 1;
    *on = par().imageHandOff;
    return 0;
}

void parSetBandTotal(int32_t total) { par().bandTotal = total; }
int32_t parBandTotal() { return par().bandTotal; }

int32_t vmBandThreads() {
    const ParState& p = par();
    if (p.threadMode != 1) return 0;
    // The pool's threads as parStartWorkers makes them, started or not.
    int32_t n = p.poolSize ? p.poolSize : std::min(std::max(1, std::min(p.poolThreads, p.slotCount)), 16);
    if (p.bandThreadLimit > 0) n = std::min(n, p.bandThreadLimit);
    return std::clamp(n, 0, 16);
}
void parSetBandThreadLimit(int32_t threads) { par().bandThreadLimit = std::max(0, threads); }
int32_t vmBandCount() { return par().bandTotal; }
int vmSetBandCount(int32_t count) {
    ParState& p = par();
    if (count < 0) return E_rangecheck;
    const size_t bytes = size_t(count) * 16;
    if (bytes > p.bandTable.size()) {
        try {
            p.bandTable.resize(bytes, 0);
        } catch (const std::bad_alloc&) {
            return E_VMerror;
        }
    }
    p.bandTotal = count;
    return 0;
}
int32_t vmBandHeight() { return par().bandHeight; }
void vmSetBandHeight(int32_t rows) { par().bandHeight = std::max(0, rows); }
int32_t vmBandTableEntries() { return int32_t(par().bandTable.size() / 16); }
void parSetNextBand(int32_t band) { par().nextBand = band; }
int32_t parNextBand() { return par().nextBand; }

void parLeaveWait() {
    ParState& p = par();
    if (p.waitingLock) osLock(nullptr, p.waitingLock);
    if (p.waitingCount > 0) --p.waitingCount;
    if (p.waitingLock) osUnlock(nullptr, p.waitingLock);
}

void parResetWaiting() {
    ParState& p = par();
    if (p.waitingLock) osLock(nullptr, p.waitingLock);
    p.waitingCount = 0;
    if (p.waitingLock) osUnlock(nullptr, p.waitingLock);
}

int parSetIoTiming(int on) {
    ParState& p = par();
    if (on < 0 || on > 1 || p.singleBand) return 1;
    p.ioTiming = on;
    return 0;
}

int parIoTiming(int* on) {
    if (!on) return 1;
    *on = par().ioTiming;
    return 0;
}

namespace {
VmJobRecord* currentJob(VmContext* ctx) { return ctx && ctx->thread ? ctx->thread->job : nullptr; }
}  // namespace

int parAddOpenTime(VmContext* ctx, int64_t ms) {
    VmJobRecord* j = currentJob(ctx);
    if (!j) return 1;
    j->openMs += ms;
    return 0;
}

int parAddReadTime(VmContext* ctx, int64_t ms) {
    VmJobRecord* j = currentJob(ctx);
    if (!j) return 1;
    j->readMs += ms;
    return 0;
}

int parAddWriteTime(VmContext* ctx, int64_t ms) {
    VmJobRecord* j = currentJob(ctx);
    if (!j) return 1;
    j->writeMs += ms;
    return 0;
}

int parGetStep(VmContext* ctx, int32_t* step) {
    VmJobRecord* j = currentJob(ctx);
    if (!j || !step) return 1;
    *step = j->done;
    return 0;
}

int parSetStep(VmContext* ctx, int32_t step) {
    VmJobRecord* j = currentJob(ctx);
    if (!j) return 1;
    j->done = step;
    return 0;
}

int parJobComplete(VmContext* ctx, int* complete) {
    VmJobRecord* j = currentJob(ctx);
    if (!j || !complete) return 1;
    *complete = j->complete != 0;
    return 0;
}

int32_t parNextRow(VmContext* ctx) {
    VmJobRecord* j = currentJob(ctx);
    if (!j) return -1;
    if (j->complete) return int32_t(uint32_t(j->done) + uint32_t(j->base));
    j->done = 1;
    return j->base;
}
