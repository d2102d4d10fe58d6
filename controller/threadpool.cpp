// The thread pool: one queue under a spin lock, a semaphore counting queued
// items, workers started lazily up to the pool's size.
#include "threadpool.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "kplerror.h"
#include "kpllock.h"
#include "kplplatform.h"

namespace KPL {

namespace {

const char* const kPlace = "controller\\threadpool";

class CStopItem : public ITPWorkItem {
public:
    void run() override {}
    bool isStopItem() const override { return true; }
};

// The queue and its semaphore. Each worker holds the core, so a worker that
// drops the pool's last reference itself (through an item it releases) can
// still leave its loop safely after the pool is gone.
struct CPoolCore {
    CPoolCore() {
        if (!kplCreateSemaphore(available)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    ~CPoolCore() {
        CKPLSpinLockGuard g(queueLock);
        queue.clear();
        // Every worker has left by now: the last one holding the core frees it.
        kplDestroySemaphore(available);
    }

    void enqueue(const shared_ptr<ITPWorkItem>& item, bool atFront) {
        {
            CKPLSpinLockGuard g(queueLock);
            if (atFront)
                queue.push_front(item);
            else
                queue.push_back(item);
        }
        kplSignalSemaphore(available);
    }

    bool queueEmpty() {
        CKPLSpinLockGuard g(queueLock);
        return queue.empty();
    }

    void threadLoop() {
        for (;;) {
            if (!kplWaitSemaphore(available)) return;
            shared_ptr<ITPWorkItem> item;
            {
                CKPLSpinLockGuard g(queueLock);
                if (queue.empty()) continue;
                item = std::move(queue.front());
                queue.pop_front();
            }
            if (item->isStopItem()) return;
            try {
                item->run();
            } catch (const std::exception& e) {
                reportWarning("KPL::CTPWorkerThread::threadLoop", "Exception thrown by work item!: %s\n", e.what());
            } catch (const IKPLError& e) {
                reportWarning("KPL::CTPWorkerThread::threadLoop", "Exception thrown by work item!: %s\n", e.what());
            } catch (...) {
                reportWarningMessage("KPL::CTPWorkerThread::threadLoop", "Unhandled exception thrown by work item!\n");
            }
            item.reset();
        }
    }

    CKPLSpinLock queueLock;
    std::deque<shared_ptr<ITPWorkItem>> queue;
    KPLSemaphore available = nullptr;
};

class CThreadPool : public IThreadPool {
public:
    explicit CThreadPool(int threads) : m_size(threads), m_core(std::make_shared<CPoolCore>()) {}

    ~CThreadPool() override {
        // Every worker takes one stop item and leaves, and is joined before
        // the pool goes. A worker that is releasing the pool itself cannot be
        // joined: it is let go and leaves on its own stop item.
        std::vector<KPLThread> workers;
        {
            std::lock_guard<std::mutex> g(m_workersLock);
            workers.swap(m_workers);
        }
        shared_ptr<ITPWorkItem> stop = makeObject<CStopItem>();
        for (size_t i = 0; i < workers.size(); ++i) m_core->enqueue(stop, false);
        for (KPLThread& t : workers) {
            if (kplIsCurrentThread(t))
                kplDetachThread(t);
            else
                kplJoinThread(t);
        }
    }

    void queueWorkItem(const shared_ptr<ITPWorkItem>& item, bool atFront) override {
        if (!item) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        m_core->enqueue(item, atFront);
        std::lock_guard<std::mutex> g(m_workersLock);
        while (int(m_workers.size()) < m_size && !m_core->queueEmpty()) {
            auto* arg = new std::shared_ptr<CPoolCore>(m_core);
            KPLThread t = nullptr;
            if (!kplCreateThread(t, &CThreadPool::workerMain, arg)) {
                delete arg;
                throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            }
            m_workers.push_back(t);
        }
    }

    int getThreadCount() const override { return m_size; }

private:
    static void workerMain(void* arg) {
        std::shared_ptr<CPoolCore> core(std::move(*static_cast<std::shared_ptr<CPoolCore>*>(arg)));
        delete static_cast<std::shared_ptr<CPoolCore>*>(arg);
        core->threadLoop();
    }

    const int m_size;
    std::shared_ptr<CPoolCore> m_core;
    std::mutex m_workersLock;
    std::vector<KPLThread> m_workers;
};

std::mutex g_processPoolLock;
shared_ptr<IThreadPool> g_processPool;

}  // namespace

shared_ptr<IThreadPool> IThreadPool::create(int requestedThreads) {
    return create(requestedThreads, "ORVO_THREADPOOL_NUM_THREADS");
}

shared_ptr<IThreadPool> IThreadPool::create(int requestedThreads, const char* sizeVariable) {
    int threads = requestedThreads;
    if (threads == 0) {
        threads = kplGetProcessorCount();
        int fromEnv = 0;
        if (sizeVariable && *sizeVariable && kplGetEnvInt(sizeVariable, fromEnv) && fromEnv > 0) {
            std::printf("Using %d threads in thread pool\n", fromEnv);
            std::fflush(stdout);
            threads = fromEnv;
        }
    }
    if (threads <= 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return makeObject<CThreadPool>(threads);
}

void createProcessThreadPool() {
    std::lock_guard<std::mutex> g(g_processPoolLock);
    if (!g_processPool) g_processPool = IThreadPool::create(0);
}

shared_ptr<IThreadPool> getThreadPool() {
    std::lock_guard<std::mutex> g(g_processPoolLock);
    if (!g_processPool) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return g_processPool;
}

}  // namespace KPL
