/*
 * Exercises the thread pool and the semaphore through their public calls: item dispatch, items
 * that throw, argument checks, sizing from the environment, the process-wide pool, and teardown
 * while threads are still busy. Helper items report back through a semaphore, so a test waits for
 * a known number of signals instead of sleeping. Where a test resets its pool and then destroys
 * the semaphore, the order matters: joining the workers first means none of them can still be
 * inside a signal call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "kplerror.h"
#include "kplplatform.h"
#include "threadpool.h"

using namespace KPL;

namespace {

// Counts the run before signalling, so a test that has waited for the signal finds this run in the
// counter.
class CCountItem : public ITPWorkItem {
public:
    CCountItem(std::atomic<int>* runs, KPLSemaphore done) : m_runs(runs), m_done(done) {}
    void run() override {
        m_runs->fetch_add(1);
        kplSignalSemaphore(m_done);
    }

private:
    std::atomic<int>* m_runs;
    KPLSemaphore m_done;
};

// The flag picks which handler of the worker loop is reached: a runtime_error goes to the
// std::exception one, the plain int only to the catch-all.
class CThrowItem : public ITPWorkItem {
public:
    explicit CThrowItem(bool stdException) : m_std(stdException) {}
    void run() override {
        if (m_std) throw std::runtime_error("boom");
        throw 42;
    }

private:
    bool m_std;
};

// Holds the pool; the worker that drops the item drops the pool's last reference.
class CPoolHolderItem : public ITPWorkItem {
public:
    CPoolHolderItem(shared_ptr<IThreadPool> pool, KPLSemaphore done) : m_pool(std::move(pool)), m_done(done) {}
    ~CPoolHolderItem() override {
        // Reset by hand so that the pool is torn down before the signal; left to member
        // destruction, that would happen after it and the test could run on too early.
        m_pool.reset();
        kplSignalSemaphore(m_done);
    }
    void run() override {}

private:
    shared_ptr<IThreadPool> m_pool;
    KPLSemaphore m_done;
};

std::atomic<int> g_warnings{0};
int countWarning(void*, const char*, const char*) {
    g_warnings++;
    return 0;
}

}  // namespace

TEST(ThreadPool, RunsEveryItemExactlyOnceAcrossThreads) {
    auto pool = IThreadPool::create(4, "");
    EXPECT_EQ(pool->getThreadCount(), 4);
    KPLSemaphore done = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(done));
    constexpr int kItems = 2000;
    // Sized once, because atomics cannot be moved and the items keep pointers to the elements.
    std::vector<std::atomic<int>> runs(kItems);
    // Items 0, 3, 6 and so on go to the front, so both ends of the queue are used while workers
    // drain it.
    for (int i = 0; i < kItems; ++i)
        pool->queueWorkItem(makeObject<CCountItem>(&runs[size_t(i)], done), i % 3 == 0);
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(kplWaitSemaphore(done));
    // The number of signals alone cannot tell one item run twice from two items run once; a
    // counter for each item can.
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << i;
    pool.reset();  // joins the workers
    kplDestroySemaphore(done);
}

TEST(ThreadPool, SurvivesThrowingItems) {
    setWarningCallback(&countWarning, nullptr);
    // With a single worker and every item queued at the back, both throwing items are finished
    // before the counting item signals, so the warning count is final by then.
    auto pool = IThreadPool::create(1, "");
    pool->queueWorkItem(makeObject<CThrowItem>(true), false);
    pool->queueWorkItem(makeObject<CThrowItem>(false), false);
    KPLSemaphore done = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(done));
    std::atomic<int> runs{0};
    pool->queueWorkItem(makeObject<CCountItem>(&runs, done), false);
    ASSERT_TRUE(kplWaitSemaphore(done));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(g_warnings.load(), 2);
    pool.reset();
    kplDestroySemaphore(done);
    setWarningCallback(nullptr, nullptr);
}

TEST(ThreadPool, BadCountsAndNullItem) {
    try {
        // Only 0 asks for a default size; a negative count is an error and is not replaced.
        IThreadPool::create(-3, "");
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 16);
    }
    auto pool = IThreadPool::create(2, "");
    try {
        pool->queueWorkItem(shared_ptr<ITPWorkItem>(), false);
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 16);
    }
}

TEST(ThreadPool, SizeFromEnvironment) {
    setenv("ORVO_TEST_POOL_SIZE", "3", 1);
    testing::internal::CaptureStdout();
    auto pool = IThreadPool::create(0, "ORVO_TEST_POOL_SIZE");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using 3 threads in thread pool\n");
    EXPECT_EQ(pool->getThreadCount(), 3);
    // Text that is not wholly a number is ignored, and the processor count applies.
    setenv("ORVO_TEST_POOL_SIZE", "3x", 1);
    auto fallback = IThreadPool::create(0, "ORVO_TEST_POOL_SIZE");
    EXPECT_EQ(fallback->getThreadCount(), kplGetProcessorCount());
    unsetenv("ORVO_TEST_POOL_SIZE");
}

TEST(ThreadPool, ProcessPoolMissingIsError2ThenCreated) {
    // Before any pool exists (in a fresh process: other tests of this binary
    // make the pool): error 2 at "controller\\threadpool".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process reports through its exit code: 2 for the expected error, 98 for an error
    // from another place, 0 when nothing was thrown.
    EXPECT_EXIT(
        {
            int code = 0;
            try {
                getThreadPool();
            } catch (const IKPLError& e) {
                code = std::string(e.getPlace()) == "controller\\threadpool" ? e.getErrorCode() : 98;
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(2), "");
    // The process pool is made once; getThreadPool answers it afterwards.
    createProcessThreadPool();
    auto a = getThreadPool();
    auto b = getThreadPool();
    EXPECT_EQ(a.get(), b.get());
}

TEST(Semaphore, DestroyWaitsForWaitersToLeave) {
    KPLSemaphore s = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(s));
    std::atomic<int> left{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            kplWaitSemaphore(s);
            left++;
        });
    while (kplGetSemaphoreWaiterCount(s) < 4) std::this_thread::yield();  // all four blocked
    // Destroying must wake every waiter and free the semaphore only once they
    // have left it (the sanitizer build catches a waiter touching freed memory).
    KPLSemaphore h = s;
    // Destroying clears the variable it is given. The waiters captured s by reference, so a copy
    // is passed and s stays unwritten.
    kplDestroySemaphore(h);
    EXPECT_EQ(h, nullptr);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(left.load(), 4);
}

TEST(ThreadPool, WorkerMayReleaseTheLastReference) {
    KPLSemaphore done = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(done));
    for (int round = 0; round < 20; ++round) {
        auto pool = IThreadPool::create(3, "");
        std::atomic<int> runs{0};
        for (int i = 0; i < 5; ++i) pool->queueWorkItem(makeObject<CCountItem>(&runs, done), false);
        pool->queueWorkItem(makeObject<CPoolHolderItem>(pool, done), false);
        pool.reset();  // the holder item now has the only reference
        // Five signals come from the counting items and the sixth from the holder's destructor,
        // once the pool is gone.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(kplWaitSemaphore(done));
        EXPECT_EQ(runs.load(), 5);
    }
    kplDestroySemaphore(done);
}
