// The thread pool: one queue under a spin lock, a semaphore counting queued
// items, workers started lazily up to the pool's size.
#include "threadpool.h"

#include <cstdio>
#include <deque>
#include <exception>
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

class CThreadPool : public IThreadPool {
public:
    explicit CThreadPool(int threads) : m_size(threads) {
        if (!kplCreateSemaphore(m_available)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }

    ~CThreadPool() override {
        // Every worker takes one stop item and leaves; then they are joined, and
        // only then does the semaphore go.
        std::vector<KPLThread> workers;
        {
            std::lock_guard<std::mutex> g(m_workersLock);
            workers.swap(m_workers);
        }
        shared_ptr<ITPWorkItem> stop = makeObject<CStopItem>();
        for (size_t i = 0; i < workers.size(); ++i) enqueue(stop, false);
        for (KPLThread& t : workers) kplJoinThread(t);
        {
            CKPLSpinLockGuard g(m_queueLock);
            m_queue.clear();
        }
        kplDestroySemaphore(m_available);
    }

    void queueWorkItem(const shared_ptr<ITPWorkItem>& item, bool atFront) override {
        if (!item) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        enqueue(item, atFront);
        std::lock_guard<std::mutex> g(m_workersLock);
        while (int(m_workers.size()) < m_size && !queueEmpty()) {
            KPLThread t = nullptr;
            if (!kplCreateThread(t, &CThreadPool::workerMain, this)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            m_workers.push_back(t);
        }
    }

    int getThreadCount() const override { return m_size; }

private:
    void enqueue(const shared_ptr<ITPWorkItem>& item, bool atFront) {
        {
            CKPLSpinLockGuard g(m_queueLock);
            if (atFront)
                m_queue.push_front(item);
            else
                m_queue.push_back(item);
        }
        kplSignalSemaphore(m_available);
    }

    bool queueEmpty() {
        CKPLSpinLockGuard g(m_queueLock);
        return m_queue.empty();
    }

    static void workerMain(void* arg) { static_cast<CThreadPool*>(arg)->threadLoop(); }

    void threadLoop() {
        for (;;) {
            if (!kplWaitSemaphore(m_available)) return;
            shared_ptr<ITPWorkItem> item;
            {
                CKPLSpinLockGuard g(m_queueLock);
                if (m_queue.empty()) continue;
                item = std::move(m_queue.front());
                m_queue.pop_front();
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

    const int m_size;
    CKPLSpinLock m_queueLock;
    std::deque<shared_ptr<ITPWorkItem>> m_queue;
    KPLSemaphore m_available = nullptr;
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
