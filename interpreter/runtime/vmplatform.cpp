// The interpreter's thin platform layer over the foundation's: uniform results
// (0 success, 1 failure), locks as records, events, threads, messages.
#include <atomic>
#include <new>

#include "kpllock.h"
#include "kplplatform.h"
#include "threadpool.h"
#include "vmcore.h"
#include "vmpar.h"
#include "vmprivate.h"

struct VmLockRecord {
    KPL::CKPLCriticalSection* cs;
    int allocated;
};

namespace {
KPL::CKPLCriticalSection g_staticSection;
bool g_staticTaken = false;
KPL::CKPLSpinLock g_staticGuard;
}  // namespace

int osLockCreate(VmContext*, VmLockRecord** lock) {
    if (!lock) return 1;
    bool allocated = false;
    if (!*lock) {
        *lock = new (std::nothrow) VmLockRecord{nullptr, 1};
        if (!*lock) return E_VMerror;
        allocated = true;
    }
    KPL::CKPLCriticalSection* cs = nullptr;
    g_staticGuard.lock();
    if (!g_staticTaken) {
        g_staticTaken = true;
        cs = &g_staticSection;
    }
    g_staticGuard.unlock();
    if (!cs) cs = new (std::nothrow) KPL::CKPLCriticalSection;
    if (!cs) {
        if (allocated) {
            delete *lock;
            *lock = nullptr;
        }
        return E_VMerror;
    }
    (*lock)->cs = cs;
    (*lock)->allocated = allocated ? 1 : 0;
    return 0;
}

int osLockDestroy(VmContext*, VmLockRecord* lock) {
    if (!lock) return 0;
    if (lock->cs == &g_staticSection) {
        g_staticGuard.lock();
        g_staticTaken = false;
        g_staticGuard.unlock();
    } else {
        delete lock->cs;
    }
    lock->cs = nullptr;
    if (lock->allocated) delete lock;
    return 0;
}

int osLock(VmContext*, VmLockRecord* lock) {
    if (lock && lock->cs) lock->cs->enter();
    return 0;
}

int osUnlock(VmContext*, VmLockRecord* lock) {
    if (lock && lock->cs) lock->cs->leave();
    return 0;
}

int osCreateEvent(VmContext* ctx, int manualReset, int initialState, void** result) {
    if (!ctx || !result) return 1;
    KPLEvent e = nullptr;
    if (!kplCreateEvent(e, manualReset != 0, initialState != 0)) return 1;
    *result = e;
    return 0;
}

int osSetEvent(VmContext* ctx, void* event) { return ctx && event && kplSetEvent(static_cast<KPLEvent>(event)) ? 0 : 1; }

int osResetEvent(VmContext* ctx, void* event) {
    return ctx && event && kplResetEvent(static_cast<KPLEvent>(event)) ? 0 : 1;
}

int osWait(VmContext* ctx, void* event, uint32_t ms) {
    if (!ctx || !event) return 1;
    return kplTimedWaitEvent(static_cast<KPLEvent>(event), ms) == 0 ? 0 : 1;
}

int osWaitMultiple(VmContext* ctx, void** events, int count, int mode, int* index) {
    if (!ctx || !events || count <= 0 || (mode != 0 && mode != 1)) return 1;
    int i = 0;
    if (kplWaitEvents(reinterpret_cast<KPLEvent*>(events), count, mode == 1, kKplWaitForever, &i) != 0) return 1;
    if (mode == 0 && index) *index = i;
    return 0;
}

int osCloseHandle(VmContext* ctx, void* handle) {
    if (!ctx || !handle) return 1;
    KPLEvent e = static_cast<KPLEvent>(handle);
    kplDestroyEvent(e);
    return 0;
}

namespace {
std::atomic<void*> g_lastThread{nullptr};

// The new thread reports its id before it runs the routine, which gets no argument.
struct ThreadStart {
    int (*start)(void*);
    KPLEvent ready;
    uint64_t id;
};

int threadTrampoline(void* arg) {
    auto* s = static_cast<ThreadStart*>(arg);
    int (*start)(void*) = s->start;
    s->id = kplGetCurrentThreadId();
    kplSetEvent(s->ready);
    return start(nullptr);
}
}  // namespace

// The foundation's threads take no priority or stack size: both are the system's defaults.
int osCreateThread(VmContext* ctx, int, size_t, int (*start)(void*), void*, uint64_t* threadId, void** handle) {
    if (!ctx || !start || !handle) return 1;
    ThreadStart s{start, nullptr, 0};
    if (!kplCreateEvent(s.ready, true, false)) return 1;
    KPLThread t = nullptr;
    const bool ok = kplCreateThreadRC(t, threadTrampoline, &s);
    if (ok) kplTimedWaitEvent(s.ready, kKplWaitForever);
    kplDestroyEvent(s.ready);
    if (!ok) return 1;
    *handle = t;
    if (threadId) *threadId = s.id;
    g_lastThread.store(t);
    return 0;
}

void* osLastCreatedThread() { return g_lastThread.load(); }

void osEndThread() { kplExitThread(0); }

int osJoinThread(VmContext* ctx, void** handle) {
    if (!ctx || !handle || !*handle) return 1;
    KPLThread t = static_cast<KPLThread>(*handle);
    int code = 0;
    if (!kplJoinThreadRC(t, code)) return 1;
    *handle = nullptr;
    return 0;
}

int osThreadExitCode(VmContext* ctx, void** handle, int* result) {
    if (!ctx || !handle || !*handle || !result) return 1;
    KPLThread t = static_cast<KPLThread>(*handle);
    if (!kplJoinThreadRC(t, *result)) return E_invalidaccess;
    *handle = nullptr;
    return 0;
}

int osInitMessageQueue(VmContext* ctx, int64_t* result) {
    if (!ctx || !result) return 1;
    *result = -1;
    return kplCreateMessageQueue() ? 0 : 1;
}

int osPostMessage(VmContext* ctx, uint64_t threadId, uint32_t code, void* param) {
    if (!ctx || !param) return 1;
    return kplPostThreadMessage(threadId, code, param) ? 0 : 1;
}

int osGetMessage(VmContext* ctx, void*, uint32_t* code, void** param) {
    if (!ctx || !code || !param) return 1;
    return kplGetThreadMessage(0x8000, 0x8002, *code, *param) ? 0 : 1;
}

int osCurrentThreadId(VmContext* ctx, uint64_t* result) {
    if (!ctx || !result) return 1;
    *result = kplGetCurrentThreadId();
    return 0;
}

int osProcessorCount(int* result) {
    if (!result) return 1;
    *result = kplGetProcessorCount();
    return *result > 0 ? 0 : 1;
}

uint32_t osTickCount() { return uint32_t(kplGetPerformanceCounter() / 1000000u); }

int osCheckArgs(VmContext* ctx, void* p) { return ctx && p ? 0 : 1; }

namespace {
// One queued slot body; the body sets the slot's event itself as its last act.
class SlotWorkItem : public KPL::ITPWorkItem {
public:
    SlotWorkItem(int (*procedure)(void*), void* argument) : m_procedure(procedure), m_argument(argument) {}
    void run() override { (void)m_procedure(m_argument); }

private:
    int (*m_procedure)(void*);
    void* m_argument;
};

struct SlotPool {
    KPL::shared_ptr<KPL::IThreadPool> pool;
};

void freeWorkerRecord(VmContext* ctx, VmWorkerRecord* w) {
    for (uint32_t i = 0; i < w->count; ++i) {
        if (w->events && w->events[i]) osCloseHandle(ctx, w->events[i]);
        if (w->requestEvents && w->requestEvents[i]) osCloseHandle(ctx, w->requestEvents[i]);
    }
    delete[] w->events;
    delete[] w->requestEvents;
    delete[] w->parked;
    delete static_cast<SlotPool*>(w->pool);  // joins the threads
    delete w;
}
}  // namespace

int osWorkersCreate(VmContext* ctx, uint32_t count, uint32_t flags) {
    if (!ctx || count == 0 || count > 1024) return 1;
    osWorkersDestroy(ctx);
    auto* w = new (std::nothrow) VmWorkerRecord{};
    if (!w) return 1;
    w->flags = flags;
    w->count = count;
    w->events = new (std::nothrow) void*[count]();
    w->requestEvents = new (std::nothrow) void*[count]();
    w->parked = new (std::nothrow) VmImageRequest*[count]();
    w->pool = new (std::nothrow) SlotPool{};
    bool ok = w->events && w->requestEvents && w->parked && w->pool;
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = osCreateEvent(ctx, 1, 1, &w->events[i]) == 0 && osCreateEvent(ctx, 0, 0, &w->requestEvents[i]) == 0;
    if (ok) {
        try {
            static_cast<SlotPool*>(w->pool)->pool = KPL::IThreadPool::create(int(count), "");
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        freeWorkerRecord(ctx, w);
        return 1;
    }
    ctx->workers = w;
    return 0;
}

void osWorkersDestroy(VmContext* ctx) {
    if (!ctx || !ctx->workers) return;
    VmWorkerRecord* w = ctx->workers;
    // Items still running would set freed events.
    if (w->count) osWaitMultiple(ctx, w->events, int(w->count), 1, nullptr);
    // The dispatcher may still be leaving a request it has answered.
    parImageQuiesce();
    freeWorkerRecord(ctx, w);
    ctx->workers = nullptr;
}

int osWorkerCount(VmContext* ctx) { return ctx && ctx->workers ? int(ctx->workers->count) : 1; }

int osQueueWork(VmContext* ctx, uint32_t slot, int (*procedure)(void*), void* argument) {
    if (!ctx || !procedure || !ctx->workers || slot >= ctx->workers->count) return 1;
    void* event = ctx->workers->events[slot];
    if (!event || osResetEvent(ctx, event) != 0) return 1;
    try {
        KPL::shared_ptr<KPL::ITPWorkItem> item(new KPL::CRCObjectSingle<SlotWorkItem>(procedure, argument));
        static_cast<SlotPool*>(ctx->workers->pool)->pool->queueWorkItem(item, false);
    } catch (...) {
        osSetEvent(ctx, event);
        return 1;
    }
    return 0;
}

int osWaitEvents(VmContext* ctx, int mode, int* index, void** handles) {
    if (!ctx || !ctx->workers || ctx->workers->count == 0) return 1;
    void** events = handles ? handles : ctx->workers->events;
    return osWaitMultiple(ctx, events, int(ctx->workers->count), mode, index);
}
