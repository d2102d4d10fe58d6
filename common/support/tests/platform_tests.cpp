/*
 * Exercises the platform layer: environment variables, directories and paths, semaphores, events,
 * threads, locks, message queues, process times and the processor count. Environment changes are
 * undone by a scope object, so tests don't leak settings into one another. The threading tests
 * share state through atomics, through the lock under test, or by joining before they read.
 * Handles are passed by reference, and destroying or joining one sets it to null.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mutex>
#include <shared_mutex>

#include "kplerror.h"
#include "kpllock.h"
#include "kplplatform.h"

namespace {

// Sets or clears a variable for one scope and restores it afterwards.
class EnvScope {
public:
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    EnvScope(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Scopes nested in one block end in reverse order, so several changes to the same variable
    // would unwind correctly.
    ~EnvScope() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    // Empty when the variable was not set at all, which differs from a variable set to an empty
    // string: the first is removed again, the second is written back.
    std::optional<std::string> m_old;
};

// Copies by length rather than up to a terminator.
std::string str(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

}  // namespace

TEST(Env, IntegerParsingTable) {
    // Leading blanks and a sign are accepted. A trailing blank, a hex prefix, a fraction or a
    // value too large for an int makes the whole text invalid, rather than yielding the digits
    // read so far.
    struct Case {
        const char* value;  // null: unset
        bool ok;
        int expect;
    } cases[] = {
        {nullptr, false, 0}, {"", false, 0},     {"12", true, 12},    {"  12", true, 12},  {"+7", true, 7},
        {"-3", true, -3},    {"0", true, 0},     {"12 ", false, 0},   {"1x", false, 0},    {"x1", false, 0},
        {"-", false, 0},     {"0x10", false, 0}, {"1.5", false, 0},   {"99999999999", false, 0},
        {"2147483647", true, 2147483647},
    };
    for (const Case& c : cases) {
        EnvScope e("ORVO_TEST_ENV_INT", c.value);
        // A value that no row expects, so the check below can show that a failed parse leaves the
        // output untouched.
        int v = -12345;
        EXPECT_EQ(kplGetEnvInt("ORVO_TEST_ENV_INT", v), c.ok) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(v, c.ok ? c.expect : -12345) << (c.value ? c.value : "(unset)");
    }
    int v = 0;
    EXPECT_FALSE(kplGetEnvInt(nullptr, v));
}

TEST(Env, ValuesAndPresence) {
    {
        EnvScope e("ORVO_TEST_ENV", "");
        EXPECT_TRUE(kplIsEnvSet("ORVO_TEST_ENV"));  // set counts as present whatever its value
        EXPECT_EQ(str(kplGetEnv("ORVO_TEST_ENV")), "");
    }
    // The scope above has ended and taken the variable away again, so this also checks the
    // restoring of an unset variable.
    EXPECT_FALSE(kplIsEnvSet("ORVO_TEST_ENV"));
    const std::string longValue(300, 'p');  // paths may be longer than 260 characters here
    EnvScope e("ORVO_TEST_ENV", longValue.c_str());
    EXPECT_EQ(str(kplGetEnv("ORVO_TEST_ENV")), longValue);
}

TEST(Directories, TempAndCache) {
    {
        // Both trailing slashes must go, not just one.
        EnvScope t("TMPDIR", "/var/tmp/orvo//");
        EXPECT_EQ(str(kplGetTempDirectory()), "/var/tmp/orvo");
    }
    {
        EnvScope t("TMPDIR", nullptr);
        EXPECT_EQ(str(kplGetTempDirectory()), "/tmp");
    }
    {
        // With both variables set, XDG_CACHE_HOME wins and HOME is not consulted for the result.
        EnvScope c("XDG_CACHE_HOME", "/c/");
        EnvScope h("HOME", "/home/u");
        EXPECT_EQ(str(kplGetCacheDirectory()), "/c");
    }
    {
        EnvScope c("XDG_CACHE_HOME", nullptr);
        EnvScope h("HOME", "/home/u/");
        EXPECT_EQ(str(kplGetCacheDirectory()), "/home/u/.cache");
        EnvScope d("XDG_DATA_HOME", nullptr);
        // Unlike the cache directory, this path ends in a slash, so callers must not join names to
        // the two in the same way.
        EXPECT_EQ(str(kplGetAppDataDirectory()), "/home/u/.local/share/");
    }
    {
        // With neither variable there is nothing to build a path from, and the call raises error 2
        // instead of returning an empty path.
        EnvScope c("XDG_CACHE_HOME", nullptr);
        EnvScope h("HOME", nullptr);
        try {
            kplGetCacheDirectory();
            FAIL();
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 2);
        }
    }
}

TEST(Directories, FullPath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string base(cwd);
    // Dot segments and doubled slashes are folded away, and going up from the root stays at the
    // root. Relative input is put behind the current directory: in x/y/../z the y cancels, leaving
    // x/z. If that directory is the root itself, its slash is dropped from the expected text to
    // avoid a double one.
    struct Case {
        const char* in;
        std::string expect;
    } cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"/a//b/", "/a/b"},
        {"/..", "/"},
        {"x/y/../z", (base == "/" ? "" : base) + "/x/z"},
        {".", base},
    };
    for (const Case& c : cases) EXPECT_EQ(str(kplGetFullPath(c.in)), c.expect) << c.in;
    // Empty input stays empty; it does not stand for the current directory as a single dot does.
    EXPECT_EQ(str(kplGetFullPath("")), "");
    try {
        // 0xC3 opens a two-byte UTF-8 sequence that the string ends without completing, so the
        // text can't be decoded.
        kplGetFullPath("bad\xC3");
        FAIL();
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 19);
    }
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    KPLSemaphore s = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(s));
    bool signalled = true;
    EXPECT_TRUE(kplTimedWaitSemaphore(s, 0, signalled));  // a time-out is no failure
    EXPECT_FALSE(signalled);
    EXPECT_TRUE(kplSignalSemaphore(s));
    EXPECT_TRUE(kplSignalSemaphore(s));
    EXPECT_TRUE(kplWaitSemaphore(s));
    EXPECT_TRUE(kplTimedWaitSemaphore(s, 0, signalled));
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(kplTimedWaitSemaphore(s, 1, signalled));
    EXPECT_FALSE(signalled);  // both counts taken

    // Counts given from other threads reach a blocked waiter, one each.
    std::atomic<int> taken{0};
    // Signals may come before the thread starts waiting. They are counted, not lost, so 100
    // signals meet 100 waits in whatever order the threads run.
    std::thread waiter([&] {
        for (int i = 0; i < 100; ++i)
            if (kplWaitSemaphore(s)) taken++;
    });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(kplSignalSemaphore(s));
    waiter.join();
    EXPECT_EQ(taken.load(), 100);

    KPLSemaphore none = nullptr;
    // Calls on a null handle report failure instead of blocking.
    EXPECT_FALSE(kplSignalSemaphore(none));
    EXPECT_FALSE(kplWaitSemaphore(none));
    EXPECT_FALSE(kplTimedWaitSemaphore(none, 0, signalled));
    kplDestroySemaphore(none);  // ignored
    kplDestroySemaphore(s);
    EXPECT_EQ(s, nullptr);
}

TEST(Semaphore, DestroyReleasesBlockedWaiters) {
    KPLSemaphore s = nullptr;
    ASSERT_TRUE(kplCreateSemaphore(s));
    std::atomic<int> results{0};
    std::vector<std::thread> waiters;
    // Each thread takes its own copy of the handle when the lambda is made, because destroying the
    // semaphore sets s to null while waiters may still be running.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&, h = s] {
            if (!kplWaitSemaphore(h)) results++;  // woken without a count
        });
    while (kplGetSemaphoreWaiterCount(s) < 4) std::this_thread::yield();  // all four blocked
    kplDestroySemaphore(s);  // returns only once every waiter has left
    for (auto& t : waiters) t.join();
    EXPECT_EQ(results.load(), 4);
}

TEST(Event, AutoAndManualReset) {
    KPLEvent autoEvent = nullptr, manual = nullptr;
    // The second argument chooses manual reset, the third the starting state.
    ASSERT_TRUE(kplCreateEvent(autoEvent, false, false));
    ASSERT_TRUE(kplCreateEvent(manual, true, true));
    // A timed wait gives 0 for a set event, 1 for a time-out and -1 for a failure.
    EXPECT_EQ(kplTimedWaitEvent(autoEvent, 0), 1);
    EXPECT_TRUE(kplSetEvent(autoEvent));
    EXPECT_EQ(kplTimedWaitEvent(autoEvent, 0), 0);
    EXPECT_EQ(kplTimedWaitEvent(autoEvent, 0), 1);  // one wait consumed it
    EXPECT_TRUE(kplWaitEvent(manual));
    EXPECT_EQ(kplTimedWaitEvent(manual, 0), 0);  // stays set
    EXPECT_TRUE(kplResetEvent(manual));
    EXPECT_EQ(kplTimedWaitEvent(manual, 0), 1);
    // It doesn't matter which thread gets there first: a manual-reset event stays set until it is
    // reset, so the wait can't miss it.
    std::thread setter([&] { kplSetEvent(manual); });
    EXPECT_TRUE(kplWaitEvent(manual));
    setter.join();
    KPLEvent none = nullptr;
    EXPECT_EQ(kplTimedWaitEvent(none, 0), -1);
    EXPECT_FALSE(kplSetEvent(none));
    kplDestroyEvent(autoEvent);
    kplDestroyEvent(manual);
    EXPECT_EQ(manual, nullptr);
}

TEST(Event, DestroyReleasesBlockedWaiters) {
    for (bool manual : {false, true}) {
        KPLEvent e = nullptr;
        ASSERT_TRUE(kplCreateEvent(e, manual, false));
        std::atomic<int> failed{0};
        std::vector<std::thread> waiters;
        // Odd threads use the timed wait and even ones the plain wait, so both ways of blocking
        // are tested. The time-out is long enough that a released waiter must report -1, the
        // failure, and not 1.
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&, h = e, i] {
                if (i % 2 ? kplTimedWaitEvent(h, 600000) == -1 : !kplWaitEvent(h)) failed++;
            });
        while (kplGetEventWaiterCount(e) < 4) std::this_thread::yield();  // all four inside
        kplDestroyEvent(e);  // returns only once every waiter has left
        for (auto& t : waiters) t.join();
        EXPECT_EQ(failed.load(), 4);
        EXPECT_EQ(e, nullptr);
    }
}

TEST(Threads, JoinDetachAndIdentity) {
    std::atomic<bool> ran{false};
    KPLThread t = nullptr;
    // The thread writes through a pointer to a local variable, which is sound only because the
    // join below comes before that variable goes away.
    ASSERT_TRUE(kplCreateThread(t, [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &ran));
    EXPECT_FALSE(kplIsCurrentThread(t));
    EXPECT_TRUE(kplJoinThread(t));
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(t, nullptr);
    // Joining cleared the handle, so a second join fails cleanly.
    EXPECT_FALSE(kplJoinThread(t));
    EXPECT_FALSE(kplCreateThread(t, nullptr, nullptr));
}

TEST(SharedLock, ReadersNeverSeeAWriteHalfDone) {
    // Writers keep two values equal; readers on more threads than there are
    // stripes check them under the shared lock.
    KPL::CKPLSharedLock lock;
    // Plain integers on purpose: nothing but the lock under test keeps the readers and writers
    // apart.
    int64_t a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> torn{0}, reads{0};
    std::vector<std::thread> threads;
    // Readers are started first and so take places 0 to 39; the writers get 40 and 41, which the
    // joins below rely on.
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::shared_lock<KPL::CKPLSharedLock> l(lock);
                if (a != b) ++torn;
                ++reads;
            }
        });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::unique_lock<KPL::CKPLSharedLock> l(lock);
                ++a;
                ++b;
            }
        });
    // The writers end by themselves, but the readers loop until stop is set. Joining a reader
    // before that would wait forever.
    threads[40].join();
    threads[41].join();
    stop = true;
    for (int i = 0; i < 40; ++i) threads[size_t(i)].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // Two writers with 20000 steps each; a smaller sum would mean that two writers were inside at
    // once and an increment was lost.
    EXPECT_EQ(a, 40000);
    EXPECT_EQ(b, 40000);
}
namespace {

TEST(PlatformEvents, WaitAnyTakesTheSignalledAutoResetEvent) {
    KPLEvent e[3] = {};
    for (auto& x : e) ASSERT_TRUE(kplCreateEvent(x, false, false));
    int index = -1;
    // With no event set, the wait runs out and returns 1.
    EXPECT_EQ(kplWaitEvents(e, 3, false, 10, &index), 1);
    ASSERT_TRUE(kplSetEvent(e[2]));
    EXPECT_EQ(kplWaitEvents(e, 3, false, kKplWaitForever, &index), 0);
    EXPECT_EQ(index, 2);
    // Taken: the auto-reset event is clear again.
    EXPECT_EQ(kplWaitEvents(e, 3, false, 10, &index), 1);
    for (auto& x : e) kplDestroyEvent(x);
}

TEST(PlatformEvents, WaitAllNeedsEveryEventAndWakesFromAnotherThread) {
    KPLEvent e[2] = {};
    ASSERT_TRUE(kplCreateEvent(e[0], true, true));
    ASSERT_TRUE(kplCreateEvent(e[1], false, false));
    // One of the two events is set, which is not enough when all are asked for.
    EXPECT_EQ(kplWaitEvents(e, 2, true, 10, nullptr), 1);
    // The short sleep makes it likely that the main thread is already blocked when the event is
    // set; the result is the same if it isn't.
    std::thread t([&] {
        kplSleep(20);
        kplSetEvent(e[1]);
    });
    EXPECT_EQ(kplWaitEvents(e, 2, true, kKplWaitForever, nullptr), 0);
    t.join();
    // The manual-reset event stays set, the auto-reset one was taken.
    EXPECT_EQ(kplTimedWaitEvent(e[0], 0), 0);
    EXPECT_EQ(kplTimedWaitEvent(e[1], 0), 1);
    EXPECT_EQ(kplWaitEvents(nullptr, 2, true, 0, nullptr), -1);
    for (auto& x : e) kplDestroyEvent(x);
}

// Leaves through kplExitThread and not by a return, so the 7 can reach the joiner only by way of
// that call.
int exitWithSeven(void*) {
    kplExitThread(7);
}

// The argument points into the caller's stack, so the caller has to join before the variable goes
// out of scope.
int returnArgument(void* arg) { return *static_cast<int*>(arg); }

TEST(PlatformThreads, ExitCodesFromReturnAndFromExit) {
    // One handle variable serves both threads, which works because the first join resets it to
    // null.
    KPLThread t = nullptr;
    int code = -1;
    ASSERT_TRUE(kplCreateThreadRC(t, exitWithSeven, nullptr));
    ASSERT_TRUE(kplJoinThreadRC(t, code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(t, nullptr);
    int value = 42;
    ASSERT_TRUE(kplCreateThreadRC(t, returnArgument, &value));
    ASSERT_TRUE(kplJoinThreadRC(t, code));
    EXPECT_EQ(code, 42);
}

TEST(PlatformMessages, QueueDeliversInOrderWithinTheCodeRange) {
    std::atomic<uint64_t> id{0};
    std::atomic<bool> ready{false};
    std::vector<uint32_t> got;
    std::thread t([&] {
        // The order matters: the queue exists before the id is stored, and the id is stored before
        // ready is set, so the posting thread never addresses a thread without a queue.
        ASSERT_TRUE(kplCreateMessageQueue());
        id = kplGetCurrentThreadId();
        ready = true;
        for (int i = 0; i < 2; ++i) {
            uint32_t code = 0;
            void* p = nullptr;
            // Only codes from 0x8000 to 0x8002 are taken, so the 0x10 posted first is passed over.
            // 0x8002 comes out before 0x8001 because the order is that of posting, not of the
            // numbers.
            ASSERT_TRUE(kplGetThreadMessage(0x8000, 0x8002, code, p));
            got.push_back(code);
        }
        kplDestroyMessageQueue();
    });
    while (!ready) kplSleep(1);
    EXPECT_TRUE(kplPostThreadMessage(id, 0x10, nullptr));  // outside the range: left queued
    EXPECT_TRUE(kplPostThreadMessage(id, 0x8002, &got));
    EXPECT_TRUE(kplPostThreadMessage(id, 0x8001, &got));
    t.join();
    EXPECT_EQ(got, (std::vector<uint32_t>{0x8002, 0x8001}));
    // The thread destroyed its queue before it ended, so posting to its id now fails.
    EXPECT_FALSE(kplPostThreadMessage(id, 0x8000, nullptr));
    uint32_t code;
    void* p;
    // The main thread made no queue here; the call has to fail rather than wait for a message.
    EXPECT_FALSE(kplGetThreadMessage(0, 0xFFFF, code, p));
}

TEST(PlatformTimes, ProcessTimesGrowWithWork) {
    uint64_t u0 = 0, s0 = 0, u1 = 0, s1 = 0;
    ASSERT_TRUE(kplGetProcessTimes(u0, s0));
    // volatile forces the compiler to carry out the additions; otherwise the loop could vanish and
    // no time would pass.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i) x = x + i * 0.5;
    ASSERT_TRUE(kplGetProcessTimes(u1, s1));
    // The two times are added up, so it doesn't matter to which of them the work was booked.
    EXPECT_GT(u1 + s1, u0 + s0);
}

}  // namespace

// The count is the CPUs the process may run on: a process pinned to one CPU
// (as taskset pins it) counts one, whatever the machine has. A child process,
// since the count is taken once a process.
TEST(PlatformProcessors, TheCountFollowsTheProcessesPinning) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // Looks for a CPU that this process is allowed to use, since CPU 0 may lie outside its set and
    // pinning to it would then fail.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    // The fork comes before this test's first kplGetProcessorCount call, because a count already
    // taken would be copied into the child and survive the pinning there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Status 100 marks a failed pinning. The count is capped at 99 below, so the two can't be
        // confused, and it also fits the eight bits of an exit status. _exit ends the child
        // without running the exit handlers inherited from the test program.
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
        _exit(std::min(kplGetProcessorCount(), 99));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The child's pinning does not touch the parent, whose count must still match the set read at
    // the start.
    EXPECT_EQ(kplGetProcessorCount(), CPU_COUNT(&mine));
}
