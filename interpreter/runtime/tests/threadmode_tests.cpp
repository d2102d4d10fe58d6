// Thread mode 1: the process runs several render contexts over a job. Their
// locks, the slot table of the pool threads, hand-offs run on the dispatcher
// in slot order, the master's hooks and the band sequencing.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "vmpar.h"

using vmtest::Job;

namespace {

const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.imageWorkers = 3;
        vmtest::setInitParams(p);
    }
} kSetUp;

std::mutex gLock;
std::vector<int> gRan;
std::thread::id gRanOn;

int noteSlot(VmContext* ctx, void* device, void*, void* data) {
    std::lock_guard<std::mutex> g(gLock);
    gRan.push_back(int(reinterpret_cast<intptr_t>(device)));
    gRanOn = std::this_thread::get_id();
    (void)ctx;
    return data ? int(reinterpret_cast<intptr_t>(data)) : 0;
}

}  // namespace

TEST(ThreadMode, TheModeAndTheContextLocks) {
    Job job;
    EXPECT_EQ(vmThreadMode(), 1);
    EXPECT_EQ(parSetThreadMode(2), 1);
    EXPECT_EQ(vmThreadMode(), 1);
    EXPECT_EQ(parWorkerCount(), 4);
    // Four workers share the job: the context allocates under its own lock.
    EXPECT_NE(parContextLock(job.ctx), nullptr);
    job.run("1 2 add");
    EXPECT_EQ(job.stack(), "3");
    // Every context gets the image slots of the set-up.
    EXPECT_EQ(parImageWorkerCount(), 3);
    ASSERT_NE(job.ctx->workers, nullptr);
    EXPECT_EQ(osWorkerCount(job.ctx), 3);
    // The count is clamped to 16 and twice the processors; 0 and 1 give none.
    struct Case {
        int n, processors, slots;
    };
    for (const Case& c : {Case{0, 8, 1}, Case{1, 8, 1}, Case{12, 8, 12}, Case{40, 8, 16}, Case{6, 2, 4}}) {
        parSetImageWorkerCount(c.n, c.processors);
        EXPECT_EQ(parImageWorkerCount(), c.slots) << c.n << " on " << c.processors;
    }
    parSetImageWorkerCount(3, 8);
}

TEST(ThreadMode, SlotsAreTakenOnceAndRefusedAfterAnError) {
    Job a, b;
    const int n = parSlotCount();
    ASSERT_GE(n, 1);
    std::vector<int> taken;
    for (int i = 0; i < n; ++i) taken.push_back(parTakeSlot(i % 2 ? b.ctx : a.ctx));
    for (int i = 0; i < n; ++i) EXPECT_EQ(taken[size_t(i)], i);
    EXPECT_EQ(parTakeSlot(a.ctx), n);  // none left
    parFreeSlot(b.ctx, n - 1);
    EXPECT_EQ(parTakeSlot(b.ctx), n - 1);
    // An error frees the context's slot, keeps the first error and refuses more slots.
    parFreeSlot(a.ctx, 0);
    EXPECT_EQ(parTakeSlot(a.ctx), 0);
    parReportError(a.ctx, E_ioerror);
    parReportError(a.ctx, E_rangecheck);
    EXPECT_EQ(parContextError(a.ctx), E_ioerror);
    EXPECT_EQ(parTakeSlot(a.ctx), n);
    EXPECT_EQ(parTakeSlot(b.ctx), 0);  // the freed slot
    parFreeAllSlots(a.ctx);
    EXPECT_EQ(parTakeSlot(b.ctx), 0);
    parFreeAllSlots(b.ctx);
}

TEST(ThreadMode, HandOffsRunOnTheDispatcherInSlotOrder) {
    Job c0, c1, c2, plain;
    parFreeAllSlots(c0.ctx);
    parSetNextSequence(0);
    Job* jobs[3] = {&c0, &c1, &c2};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(parTakeSlot(jobs[i]->ctx), i);
        if (i == 0) parSetWorkPending(jobs[i]->ctx, 1);
        else parSetWorker(jobs[i]->ctx, i);
    }
    gRan.clear();
    // Handed off 2, 1, 0 from threads of their own: they run 0, 1, 2.
    std::vector<std::thread> threads;
    int results[3] = {-1, -1, -1};
    for (int i : {2, 1, 0})
        threads.emplace_back([&, i] {
            results[i] = parHandOff(jobs[i]->ctx, reinterpret_cast<void*>(intptr_t(i)), noteSlot, nullptr, nullptr);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(gRan, (std::vector<int>{0, 1, 2}));
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_NE(gRanOn, std::this_thread::get_id());
    // A context with no work on the pool calls the procedure itself.
    gRan.clear();
    EXPECT_EQ(parHandOff(plain.ctx, reinterpret_cast<void*>(intptr_t(7)), noteSlot, nullptr, nullptr), 0);
    EXPECT_EQ(gRan, (std::vector<int>{7}));
    EXPECT_EQ(gRanOn, std::this_thread::get_id());
    // A failing procedure: 18, and its failure is the context's error, which frees its slot.
    parFreeAllSlots(c0.ctx);
    parSetNextSequence(0);
    ASSERT_EQ(parTakeSlot(c0.ctx), 0);
    EXPECT_EQ(parHandOff(c0.ctx, nullptr, noteSlot, nullptr, reinterpret_cast<void*>(intptr_t(E_limitcheck))), 18);
    EXPECT_EQ(parContextError(c0.ctx), E_limitcheck);
    // Without a slot the context has no turn: the procedure does not run.
    gRan.clear();
    EXPECT_EQ(parHandOff(c0.ctx, reinterpret_cast<void*>(intptr_t(9)), noteSlot, nullptr, nullptr), 0);
    EXPECT_TRUE(gRan.empty());
    // The failed turn was passed on: the next slot's hand-off runs.
    parFreeAllSlots(c1.ctx);
    ASSERT_EQ(parTakeSlot(c1.ctx), 0);
    ASSERT_EQ(parTakeSlot(c2.ctx), 1);
    EXPECT_EQ(parHandOff(c2.ctx, reinterpret_cast<void*>(intptr_t(1)), noteSlot, nullptr, nullptr), 0);
    EXPECT_EQ(gRan, (std::vector<int>{1}));
    parFreeAllSlots(c1.ctx);
    parSetNextSequence(0);
}

namespace {
int gHookRuns = 0;
void hook(void*) { ++gHookRuns; }
void otherHook(void*) {}
}  // namespace

TEST(ThreadMode, HooksOfTheMasterOnly) {
    Job master, worker;
    parSetWorker(worker.ctx, 1);
    const int before = parHookCount();
    int data = 0;
    EXPECT_EQ(parRegisterHook(master.ctx, hook, &data), 0);
    EXPECT_EQ(parRegisterHook(master.ctx, otherHook, nullptr), 0);
    EXPECT_EQ(parHookCount(), before + 2);
    EXPECT_EQ(parRegisterHook(worker.ctx, hook, nullptr), 1);
    EXPECT_EQ(parUnregisterHook(worker.ctx, hook, &data), 1);
    EXPECT_EQ(parUnregisterHook(master.ctx, otherHook, nullptr), 0);
    EXPECT_EQ(parUnregisterHook(master.ctx, hook, &data), 0);
    EXPECT_EQ(parHookCount(), before);
    EXPECT_EQ(parStepDone(master.ctx), 1);
}

TEST(ThreadMode, AJobWaitsForItsBandsTurn) {
    Job job, other;
    VmJobRecord j{};
    EXPECT_EQ(parWaitTurn(job.ctx), 0);  // no job
    parSetJob(job.ctx, &j);
    // Without the must-wait flag the job goes on.
    EXPECT_EQ(parWaitTurn(job.ctx), 1);
    // Band 0 must reach step 3 first.
    ASSERT_EQ(parSetBandProgress(0, 0), 0);
    j.band = 0;
    j.bandEvent = 0;
    j.waitStep = 3;
    j.mustWait = 1;
    int result = -1;
    std::thread waiter([&] { result = parWaitTurn(job.ctx); });
    parSetBandProgress(0, 3);
    EXPECT_EQ(parWakeBand(other.ctx, 0), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(j.mustWait, 0);
    EXPECT_EQ(j.state, 0);
    // Already there: no wait.
    j.mustWait = 1;
    EXPECT_EQ(parWaitTurn(job.ctx), 1);
    EXPECT_EQ(parWakeBand(other.ctx, -1), 1);
    EXPECT_EQ(parWakeBand(nullptr, 0), 1);
    EXPECT_EQ(parSetBandProgress(-1, 0), 1);
    parSetJob(job.ctx, nullptr);
}
