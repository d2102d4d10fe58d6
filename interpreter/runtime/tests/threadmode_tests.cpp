// Thread mode 1: the process runs several render contexts over a job. Their
// locks, the slot table of the pool threads, hand-offs run on the dispatcher
// in slot order, the master's hooks and the band sequencing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kplplatform.h"
#include "vmpar.h"
#include "vmprivate.h"
#include "vmsubsystems.h"

using vmtest::Job;

namespace {

const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.threadModeWorkers = 4;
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

// Starts the pool of a master from an empty slot table and sequence 0.
int startPool(VmContext* master) {
    parFreeAllSlots(master);
    parSetNextSequence(0);
    return parStartWorkers(master);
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

// A context's worker index is the slot it holds; a second context gets the
// next; after an error the table size.
TEST(ThreadMode, WorkerSlotsAreClaimedOncePerContext) {
    Job a, b;
    parFreeAllSlots(a.ctx);
    EXPECT_EQ(vmWorkerCount(), parSlotCount());
    ASSERT_GE(vmWorkerCount(), 2);
    const int first = vmClaimWorkerSlot(a.ctx);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(vmClaimWorkerSlot(a.ctx), first);
    EXPECT_EQ(vmClaimWorkerSlot(b.ctx), 1);
    parReportError(b.ctx, E_ioerror);
    EXPECT_EQ(vmClaimWorkerSlot(b.ctx), vmWorkerCount());
    // The freed slot is the next claimant's.
    Job c;
    EXPECT_EQ(vmClaimWorkerSlot(c.ctx), 1);
    parFreeAllSlots(a.ctx);
    EXPECT_EQ(vmInterrupt(a.ctx), 0);  // nothing pending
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
    // The failed turn stays: the next slot's hand-off waits until the
    // context now holding slot 0 has had its turn.
    parFreeAllSlots(c1.ctx);
    ASSERT_EQ(parTakeSlot(c1.ctx), 0);
    ASSERT_EQ(parTakeSlot(c2.ctx), 1);
    int second = -1;
    std::thread later([&] { second = parHandOff(c2.ctx, reinterpret_cast<void*>(intptr_t(1)), noteSlot, nullptr, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gRan.empty());
    EXPECT_EQ(parWaitingCount(), 1);
    EXPECT_EQ(parHandOff(c1.ctx, reinterpret_cast<void*>(intptr_t(0)), noteSlot, nullptr, nullptr), 0);
    later.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(gRan, (std::vector<int>{0, 1}));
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

// --- Pool threads -----------------------------------------------------------------------------

namespace {

constexpr int kBands = 23, kBandBytes = 64 * 16;

// Band b of the page: every byte its own.
void renderBand(int band, uint8_t* out) {
    for (int i = 0; i < kBandBytes; ++i) out[i] = uint8_t((band * 131 + i * 7 + (i >> 6) * band) ^ (i >> 3));
}

struct Page {
    int round = 0;
    int failRound = -1;  // the thread with slot 0 fails in this round, before its hand-off
    std::vector<uint8_t> bytes;        // the bands in the order they were handed off
    std::mutex lock;
    std::set<std::thread::id> renderers;
    std::vector<VmContext*> workers;
    std::atomic<int> begun{0};
    std::atomic<int> taken{0};  // slots taken in this round
};

struct Emit {
    Page* page;
    const uint8_t* band;
};

int emitBand(VmContext*, void*, void* argument, void*) {
    auto* e = static_cast<Emit*>(argument);
    if (e->band) e->page->bytes.insert(e->page->bytes.end(), e->band, e->band + kBandBytes);
    return 0;
}

// A pool thread's step: a slot, the band of that slot in this round, and the
// band handed off in slot order (a slot past the last band passes its turn on).
int renderStep(VmContext* worker, int, void* data) {
    auto* page = static_cast<Page*>(data);
    const int slot = parTakeSlot(worker);
    if (slot >= parSlotCount()) return E_unregistered;
    {
        std::lock_guard<std::mutex> g(page->lock);
        page->renderers.insert(std::this_thread::get_id());
        page->workers.push_back(worker);
    }
    // Every slot is taken before one fails, so that no thread takes the freed one.
    page->taken++;
    while (page->taken.load() < parPoolSize()) std::this_thread::yield();
    if (slot == 0 && page->round == page->failRound) return E_ioerror;
    const int band = page->round * parPoolSize() + slot;
    uint8_t out[kBandBytes];
    Emit e{page, nullptr};
    if (band < kBands) {
        renderBand(band, out);
        e.band = out;
    }
    return parHandOff(worker, nullptr, emitBand, &e, nullptr);
}

int beginRound(VmContext*, void* data) {
    static_cast<Page*>(data)->begun++;
    static_cast<Page*>(data)->taken = 0;
    return 0;
}

// Renders the page on the pool: rounds of one band per pool thread.
int renderOnPool(VmContext* master, Page& page, int rounds) {
    VmParDevice device{beginRound, renderStep, nullptr, &page};
    int first = 0;
    for (int r = 0; r < rounds; ++r) {
        if (const int e = parRunTask(master, &device, nullptr, nullptr)) return e;
        page.round = r;
        const int e = parRunBand(master, &device, nullptr, nullptr);
        if (e && !first) first = e;
    }
    return first;
}

}  // namespace

TEST(PoolThreads, BandsRenderedOnThePoolArriveAsOneThreadRendersThem) {
    Job master;
    const int pool = parPoolSize() ? parPoolSize() : std::min(parPoolThreadCount(), parSlotCount());
    ASSERT_GE(pool, 2) << "the pool needs two processors";
    ASSERT_EQ(startPool(master.ctx), 0);
    EXPECT_EQ(parWorkersStarted(master.ctx), 1);
    EXPECT_EQ(parStartWorkers(master.ctx), 1);  // once
    ASSERT_EQ(parPoolSize(), 4);
    // Each pool thread registered its id in the worker table before its start record reached it.
    std::set<uint64_t> ids;
    for (int i = 0; i < parPoolSize(); ++i) ids.insert(parWorkerTableEntry(i));
    EXPECT_EQ(ids.size(), size_t(parPoolSize()));
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(ids.count(kplGetCurrentThreadId()), 0u);
    EXPECT_EQ(parWorkerTableEntry(parPoolSize()), 0u);
    // Worker contexts: their own records over the master's global VM.
    for (int i = 0; i < parPoolSize(); ++i) {
        VmContext* w = parWorkerContext(master.ctx, i);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(parIsWorker(w), 1);
        EXPECT_EQ(w->globalVM, master.ctx->globalVM);
        EXPECT_NE(w->thread, master.ctx->thread);
        EXPECT_NE(parContextLock(w), nullptr);
    }
    EXPECT_EQ(parWorkerContext(master.ctx, parPoolSize()), nullptr);
    EXPECT_EQ(parStartWorkers(parWorkerContext(master.ctx, 0)), 1);

    Page page;
    const int rounds = (kBands + parPoolSize() - 1) / parPoolSize();
    EXPECT_EQ(renderOnPool(master.ctx, page, rounds), 0);
    std::vector<uint8_t> expected(size_t(kBands) * kBandBytes);
    for (int b = 0; b < kBands; ++b) renderBand(b, expected.data() + size_t(b) * kBandBytes);
    EXPECT_TRUE(page.bytes == expected) << page.bytes.size() << " bytes";
    EXPECT_EQ(page.begun.load(), rounds);
    // Rendered on the pool threads, more than one of them, none the master's.
    EXPECT_GT(page.renderers.size(), 1u);
    EXPECT_EQ(page.renderers.count(std::this_thread::get_id()), 0u);
    for (VmContext* w : page.workers) EXPECT_EQ(parIsWorker(w), 1);
    EXPECT_EQ(parWaitingCount(), 0);
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
    EXPECT_EQ(parWorkersStarted(master.ctx), 0);
    EXPECT_EQ(parPoolSize(), 0);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(parWorkerTableEntry(i), 0u) << i;
}

// A band ended on the pool finishes the display list's tasks when none is
// left, and not while tasks are left.
int gFinished = 0;
void countFinish(VmContext*) { ++gFinished; }
int noStep(VmContext*, int, void*) { return 0; }

TEST(PoolThreads, ABandWithNoTaskLeftFinishesTheDisplayList) {
    Job master;
    ASSERT_EQ(startPool(master.ctx), 0);
    auto saved = vmSubsystems().dlFinishTasks;
    vmSubsystems().dlFinishTasks = countFinish;
    gFinished = 0;
    VmParDevice device{nullptr, noStep, nullptr, nullptr};
    parSetTaskCount(2);
    EXPECT_EQ(parRunBand(master.ctx, &device, nullptr, nullptr), 0);
    EXPECT_EQ(gFinished, 0);
    parSetTaskCount(0);
    EXPECT_EQ(parRunBand(master.ctx, &device, nullptr, nullptr), 0);
    EXPECT_EQ(gFinished, 1);
    vmSubsystems().dlFinishTasks = saved;
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
}

// A worker context looks names up in its master's table: the same text is
// the same name in both, and a text the master never made is refused, not
// added (the master alone writes the table).
TEST(PoolThreads, WorkerContextsShareTheMastersNamesAndAddNone) {
    Job master;
    parFreeAllSlots(master.ctx);
    parSetNextSequence(0);
    const VmValue known = nameFromCString(master.ctx, "aNameOfTheMaster");
    ASSERT_FALSE(vmIsCode(known));
    ASSERT_EQ(parStartWorkers(master.ctx), 0);
    for (int i = 0; i < parPoolSize(); ++i) {
        VmContext* w = parWorkerContext(master.ctx, i);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(nameFromCString(w, "aNameOfTheMaster"), known);
        EXPECT_EQ(nameFromCString(w, "moveto"), nameFromCString(master.ctx, "moveto"));
        EXPECT_EQ(nameSystem(w, 1), nameSystem(master.ctx, 1));
        EXPECT_EQ(nameFromCString(w, "aNameNobodyMadeYet"), VmValue(E_unregistered));
    }
    const VmValue later = nameFromCString(master.ctx, "aNameNobodyMadeYet");
    ASSERT_FALSE(vmIsCode(later));
    EXPECT_EQ(nameFromCString(parWorkerContext(master.ctx, 0), "aNameNobodyMadeYet"), later);
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
    // Outside the pool the context adds names as before.
    EXPECT_FALSE(vmIsCode(nameFromCString(master.ctx, "aThirdName")));
}

// In thread mode every context has a render budget: the first context the
// process-wide record, a later one its own; without a budget hook of the
// embedding the default answers (0.6 of the reserved size per context,
// clamped to 8 MB ... 512 MB).
TEST(ThreadMode, EveryContextHasARenderBudget) {
    Job first;
    const int64_t* shared = parBudgetRecord(first.ctx);
    ASSERT_NE(shared, nullptr);
    const auto expected = [](const VmContext* c, int32_t contexts) {
        int64_t b = 0;
        c->g->config->memoryBudgetHook(nullptr, int64_t(c->reservation->size), contexts, &b);
        return b;
    };
    EXPECT_EQ(*shared, expected(first.ctx, vmProcess().contextCount));
    Job later;
    const int64_t* own = parBudgetRecord(later.ctx);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, shared);
    EXPECT_EQ(*own, expected(later.ctx, vmProcess().contextCount));
    EXPECT_EQ(later.ctx->pools.renderBudget, *own);
}

// Destroying a master whose pool runs ends the pool first: its worker
// contexts are gone before the master's job ends.
int gPoolAtJobEnd = -1;
TEST(PoolThreads, AMastersWorkersGoBeforeItsJobEnds) {
    vmtest::JobOptions o;
    o.setup = [](VmConfig* c) { c->jobEndHook = [](VmContext*) { gPoolAtJobEnd = parPoolSize(); }; };
    {
        Job master(o);
        ASSERT_EQ(startPool(master.ctx), 0);
        ASSERT_GT(parPoolSize(), 0);
        gPoolAtJobEnd = -1;
    }
    EXPECT_EQ(gPoolAtJobEnd, 0);
    EXPECT_EQ(parPoolSize(), 0);
}

// Worker contexts are made with the set-up callback and user data of the
// process's first context: they get its hooks, not the defaults.
TEST(PoolThreads, WorkerContextsTakeTheFirstContextsSetUp) {
    Job master;
    ASSERT_EQ(startPool(master.ctx), 0);
    const VmConfig* mine = master.ctx->g->config;
    ASSERT_NE(mine->userData, nullptr);
    for (int i = 0; i < parPoolSize(); ++i) {
        const VmConfig* theirs = parWorkerContext(master.ctx, i)->g->config;
        EXPECT_EQ(theirs->userData, mine->userData) << i;
        EXPECT_EQ(theirs->messageHook, mine->messageHook) << i;
        EXPECT_EQ(theirs->outputHook, mine->outputHook) << i;
    }
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
}

// Worker contexts allocate from their own memory over the segments the
// master reserved, all at once and beside the master: no block is handed
// out twice and none is overwritten by another thread's.
TEST(PoolThreads, WorkerContextsAllocateAtOnceWithoutMeetingEachOther) {
    Job master;
    ASSERT_EQ(startPool(master.ctx), 0);
    std::vector<VmContext*> contexts{master.ctx};
    for (int i = 0; i < parPoolSize(); ++i) contexts.push_back(parWorkerContext(master.ctx, i));
    std::atomic<int> damaged{0}, refused{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < contexts.size(); ++t)
        threads.emplace_back([&, t] {
            VmContext* c = contexts[t];
            std::vector<std::pair<uint8_t*, size_t>> held;
            uint32_t seed = uint32_t(t) * 2654435761u + 1;
            for (int round = 0; round < 4000; ++round) {
                seed = seed * 1103515245u + 12345u;
                const size_t size = 8 + (seed >> 8) % (round % 50 == 0 ? 200000 : 600);
                auto* b = static_cast<uint8_t*>(memAlloc(c, size));
                if (!b) {
                    ++refused;
                    continue;
                }
                std::memset(b, int(t + 1), size);
                held.emplace_back(b, size);
                if (held.size() > 64 || (seed & 3) == 0) {
                    const size_t k = (seed >> 4) % held.size();
                    auto [p, n] = held[k];
                    for (size_t i = 0; i < n; ++i)
                        if (p[i] != uint8_t(t + 1)) {
                            ++damaged;
                            break;
                        }
                    memFree(c, p);
                    held.erase(held.begin() + long(k));
                }
            }
            for (auto [p, n] : held) {
                for (size_t i = 0; i < n; ++i)
                    if (p[i] != uint8_t(t + 1)) {
                        ++damaged;
                        break;
                    }
                memFree(c, p);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
}

TEST(PoolThreads, WithoutThePoolTheProcedureAndTheEndHookRunAtOnce) {
    Job master;
    struct Calls {
        int procedure = 0, end = 0;
    } calls;
    VmParDevice device{nullptr, nullptr,
                       [](VmContext*, void* data) {
                           static_cast<Calls*>(data)->end++;
                           return 0;
                       },
                       &calls};
    auto procedure = [](VmContext*, VmParDevice* d, void*) {
        static_cast<Calls*>(d->data)->procedure++;
        return 0;
    };
    EXPECT_EQ(parRunBand(master.ctx, &device, procedure, nullptr), 0);
    EXPECT_EQ(parRunTask(master.ctx, &device, procedure, nullptr), 0);
    EXPECT_EQ(calls.procedure, 2);
    EXPECT_EQ(calls.end, 1);  // after the band's procedure only
    // A failing procedure: its error, and no end hook.
    auto failing = [](VmContext*, VmParDevice*, void*) { return int(E_limitcheck); };
    EXPECT_EQ(parRunBand(master.ctx, &device, failing, nullptr), E_limitcheck);
    EXPECT_EQ(calls.end, 1);
    // Tasks are taken once each, by any thread.
    parSetTaskCount(3);
    std::vector<int> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(parTakeTask());
    EXPECT_EQ(taken, (std::vector<int>{2, 1, 0, -1, -1}));
    EXPECT_EQ(parTasksLeft(), 0);
}

TEST(PoolThreads, AFailingThreadEndsItsRoundWithADeadlockRecoveredAndTheNextRoundPaints) {
    Job master;
    ASSERT_EQ(startPool(master.ctx), 0);
    const int pool = parPoolSize();
    ASSERT_GE(pool, 2);
    Page page;
    page.failRound = 1;
    // The thread with slot 0 fails before its hand-off: the others wait for a
    // turn none of them holds, and the master lets them go one by one.
    const int rounds = (kBands + pool - 1) / pool;
    EXPECT_EQ(renderOnPool(master.ctx, page, rounds), 18);
    size_t recovered = 0;
    for (const std::string& m : master.messageList)
        if (m == "Captured a deadlock scenario. Recovering...\n") ++recovered;
    EXPECT_EQ(recovered, size_t(pool - 1)) << master.messages;
    // Round 1 handed nothing off; every other round its bands, in order.
    std::vector<uint8_t> expected;
    uint8_t band[kBandBytes];
    for (int b = 0; b < kBands; ++b) {
        if (b / pool == 1) continue;
        renderBand(b, band);
        expected.insert(expected.end(), band, band + kBandBytes);
    }
    EXPECT_TRUE(page.bytes == expected) << page.bytes.size() << " bytes";
    EXPECT_EQ(parWaitingCount(), 0);
    EXPECT_EQ(parIsDeadlocked(), 0);
    // The failure is the failing worker's, and its thread's exit code.
    int failed = 0;
    for (int i = 0; i < pool; ++i) failed += parContextError(parWorkerContext(master.ctx, i)) == E_ioerror;
    EXPECT_EQ(failed, 0);  // cleared by the rounds after it
    page.failRound = rounds;  // fails in the step below
    page.round = rounds;
    VmParDevice device{beginRound, renderStep, nullptr, &page};
    EXPECT_EQ(parRunTask(master.ctx, &device, nullptr, nullptr), 0);
    EXPECT_EQ(parRunBand(master.ctx, &device, nullptr, nullptr), 18);
    EXPECT_EQ(parStopWorkers(master.ctx), E_ioerror);
}

TEST(PoolThreads, ExitCodesAreTheFirstNonZeroOne) {
    Job job;
    KPLThread threads[4] = {};
    static const int codes[4] = {0, 0, 7, 9};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(kplCreateThreadRC(threads[i], [](void* a) { return *static_cast<const int*>(a); },
                                      const_cast<int*>(&codes[i])));
    EXPECT_EQ(parThreadExitCodes(job.ctx, threads, 4), 7);
    for (KPLThread t : threads) EXPECT_EQ(t, nullptr);
    KPLThread none[2] = {};
    EXPECT_EQ(parThreadExitCodes(job.ctx, none, 2), 0);
    EXPECT_EQ(parThreadExitCodes(job.ctx, nullptr, 3), 0);
}

TEST(PoolThreads, TheJobsCountersAndItsNextRow) {
    Job job;
    int32_t step = -5;
    int complete = -5;
    // Without a job every counter answers 1 and the next row is -1.
    EXPECT_EQ(parAddOpenTime(job.ctx, 3), 1);
    EXPECT_EQ(parAddReadTime(nullptr, 3), 1);
    EXPECT_EQ(parGetStep(job.ctx, &step), 1);
    EXPECT_EQ(parNextRow(job.ctx), -1);
    VmJobRecord j{};
    j.base = 40;
    parSetJob(job.ctx, &j);
    EXPECT_EQ(parAddOpenTime(job.ctx, 3), 0);
    EXPECT_EQ(parAddReadTime(job.ctx, 5), 0);
    EXPECT_EQ(parAddReadTime(job.ctx, 6), 0);
    EXPECT_EQ(parAddWriteTime(job.ctx, 7), 0);
    EXPECT_EQ(j.openMs, 3);
    EXPECT_EQ(j.readMs, 11);
    EXPECT_EQ(j.writeMs, 7);
    // An incomplete job: the base, and the step counter becomes 1.
    EXPECT_EQ(parSetStep(job.ctx, 9), 0);
    EXPECT_EQ(parNextRow(job.ctx), 40);
    EXPECT_EQ(parGetStep(job.ctx, &step), 0);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(parJobComplete(job.ctx, &complete), 0);
    EXPECT_EQ(complete, 0);
    // A complete one: the step counter plus the base.
    j.complete = 1;
    EXPECT_EQ(parSetStep(job.ctx, 6), 0);
    EXPECT_EQ(parNextRow(job.ctx), 46);
    EXPECT_EQ(parJobComplete(job.ctx, &complete), 0);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(parJobComplete(job.ctx, nullptr), 1);
    parSetJob(job.ctx, nullptr);
    // The timing switch: 0 or 1.
    int on = -1;
    EXPECT_EQ(parIoTiming(nullptr), 1);
    EXPECT_EQ(parSetIoTiming(2), 1);
    EXPECT_EQ(parSetIoTiming(1), 0);
    EXPECT_EQ(parIoTiming(&on), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(parSetIoTiming(0), 0);
}

namespace {
void fatalHookReports(VmContext* ctx, const char* message) {
    std::fprintf(stderr, "fatal hook: %s\n", message);
    // A later fatal end on another thread ends only that thread.
    KPLThread other = nullptr;
    if (kplCreateThreadRC(other, [](void* c) -> int { parFatalExit(static_cast<VmContext*>(c), 9); }, ctx)) {
        int code = 0;
        kplJoinThreadRC(other, code);
        std::fprintf(stderr, "other thread ended with %d\n", code);
    }
}
}  // namespace

TEST(PoolThreadsDeathTest, TheFirstFatalExitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vmtest::JobOptions o;
            o.setup = [](VmConfig* cfg) { cfg->fatalHook = fatalHookReports; };
            Job job(o);
            parFatalExit(job.ctx, 7);
        },
        ::testing::ExitedWithCode(255), "fatal hook: 7\nother thread ended with -1\n");
}

// An error of the master is an ordinary error: caught by stopped, it is no
// exception, whether the pool threads run or not (they run for whole jobs here).
TEST(PoolThreads, AnErrorOfTheMasterIsOrdinary) {
    Job job;
    EXPECT_EQ(parWorkerState(job.ctx), 0);
    job.run("{ nosuchname } stopped");
    EXPECT_EQ(job.stack(), "true");
    EXPECT_EQ(parContextError(job.ctx), 0);
    job.clearStack();
    ASSERT_EQ(startPool(job.ctx), 0);
    EXPECT_EQ(parWorkerState(job.ctx), 3);
    job.run("{ nosuchname } stopped");
    EXPECT_EQ(job.stack(), "true");
    parStepDone(job.ctx);
    EXPECT_EQ(parWorkerState(job.ctx), 0);
}

// An error the master reports while the pool threads are in a step frees its
// slot only once every one of them has finished that step.
std::atomic<int> gStepsDone{0};
std::atomic<int> gDoneAtReport{-1};
int gMasterSlot = -1;
int slowStep(VmContext*, int, void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gStepsDone.fetch_add(1);
    return 0;
}
int reportDuringStep(VmContext* ctx, VmParDevice*, void*) {
    gMasterSlot = parTakeSlot(ctx);
    parReportError(ctx, E_ioerror);
    gDoneAtReport = gStepsDone.load();
    return 0;
}

TEST(PoolThreads, AnErrorTheMasterReportsWaitsForThePoolThreads) {
    Job master;
    ASSERT_EQ(startPool(master.ctx), 0);
    const int pool = parPoolSize();
    ASSERT_GE(pool, 2);
    gStepsDone = 0;
    gDoneAtReport = -1;
    VmParDevice device{nullptr, slowStep, nullptr, nullptr};
    parSetTaskCount(1);
    EXPECT_EQ(parRunBand(master.ctx, &device, reportDuringStep, nullptr), 0);
    EXPECT_EQ(gDoneAtReport.load(), pool);
    EXPECT_EQ(parContextError(master.ctx), E_ioerror);
    // Its slot is free again: the next context takes it.
    ASSERT_LT(gMasterSlot, parSlotCount());
    Job other;
    EXPECT_EQ(parTakeSlot(other.ctx), gMasterSlot);
    parFreeSlot(other.ctx, gMasterSlot);
    // Without a step in progress the report does not wait at all.
    parReportError(master.ctx, E_rangecheck);
    EXPECT_EQ(parContextError(master.ctx), E_ioerror);
    parSetTaskCount(0);
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
}

// The process-wide settings beside the thread machinery, by table of their
// setter rules; each is put back as it was.
TEST(PoolThreads, ProcessSettingsRefuseValuesAboveOne) {
    Job job;
    int handOff = -1;
    ASSERT_EQ(parImageHandOff(&handOff), 0);
    EXPECT_EQ(handOff, 1);  // the set-up's value
    EXPECT_EQ(parImageHandOff(nullptr), 1);
    const int reserve = parMemoryReserve();
    struct Case {
        const char* name;
        int (*set)(VmContext*, int);
        int (*get)(VmContext*);
        int refusal;
    };
    const Case cases[] = {
        {"immediate write", [](VmContext*, int v) { return parSetImmediateWrite(v); },
         [](VmContext* c) { return parImmediateWrite(c); }, 1},
        {"memory reserve", [](VmContext*, int v) { return parSetMemoryReserve(v); },
         [](VmContext*) { return parMemoryReserve(); }, E_unregistered},
        {"image hand-off", [](VmContext* c, int v) { return parSetImageHandOff(c, v); },
         [](VmContext*) {
             int on = -1;
             parImageHandOff(&on);
             return on;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(job.ctx, 1), 0);
        EXPECT_EQ(c.get(job.ctx), 1);
        EXPECT_EQ(c.set(job.ctx, 2), c.refusal);
        EXPECT_EQ(c.set(job.ctx, -1), c.refusal);
        EXPECT_EQ(c.get(job.ctx), 1);
        EXPECT_EQ(c.set(job.ctx, 0), 0);
        EXPECT_EQ(c.get(job.ctx), 0);
    }
    EXPECT_EQ(parImmediateWrite(nullptr), -1);
    EXPECT_EQ(parSetImageHandOff(nullptr, 1), 1);
    // The creator's flag in the thread record makes writing immediate as well.
    EXPECT_EQ(parSetCreatorFlag(job.ctx, 2), 1);
    ASSERT_EQ(parSetCreatorFlag(job.ctx, 1), 0);
    EXPECT_EQ(parImmediateWrite(job.ctx), 1);
    ASSERT_EQ(parSetCreatorFlag(job.ctx, 0), 0);
    EXPECT_EQ(parImmediateWrite(job.ctx), 0);
    parSetImageHandOff(job.ctx, 1);
    parSetMemoryReserve(reserve);
    const int64_t value = parMemoryValue();
    parSetMemoryValue(int64_t(1) << 40);
    EXPECT_EQ(parMemoryValue(), int64_t(1) << 40);
    parSetMemoryValue(value);
    const int32_t total = parBandTotal(), next = parNextBand();
    parSetBandTotal(12);
    parSetNextBand(5);
    EXPECT_EQ(parBandTotal(), 12);
    EXPECT_EQ(parNextBand(), 5);
    parSetBandTotal(total);
    parSetNextBand(next);
}

// The band layout of the threaded mode: the band threads are the pool's (4
// here), fewer under a limit; the band count is the band total and grows the
// band table, which never shrinks; a negative count is refused.
TEST(ThreadMode, TheProcessWideBandLayout) {
    Job job;
    ASSERT_EQ(vmThreadMode(), 1);
    EXPECT_EQ(vmBandThreads(), 4);
    parSetBandThreadLimit(2);
    EXPECT_EQ(vmBandThreads(), 2);
    parSetBandThreadLimit(9);
    EXPECT_EQ(vmBandThreads(), 4);
    parSetBandThreadLimit(0);
    const int32_t count = vmBandCount(), height = vmBandHeight();
    EXPECT_EQ(vmSetBandCount(-1), E_rangecheck);
    ASSERT_EQ(vmSetBandCount(300), 0);
    EXPECT_EQ(vmBandCount(), 300);
    EXPECT_EQ(parBandTotal(), 300);
    EXPECT_GE(vmBandTableEntries(), 300);
    ASSERT_EQ(vmSetBandCount(2), 0);
    EXPECT_GE(vmBandTableEntries(), 300);
    vmSetBandHeight(48);
    EXPECT_EQ(vmBandHeight(), 48);
    vmSetBandHeight(-3);
    EXPECT_EQ(vmBandHeight(), 0);
    vmSetBandCount(count);
    vmSetBandHeight(height);
}

TEST(ThreadMode, TheDispatchersQueueLength) {
    struct Case {
        int bands, workers, single, mode, pool;
        int32_t length;
    };
    const Case cases[] = {
        {2, 4, 0, 0, 3, 16},   // bands x workers x bands
        {2, 4, 0, 1, 3, 48},   // times the pool in thread mode
        {5, 4, 1, 0, 3, 1600}, // single-band mode
        {5, 4, 1, 1, 3, 4800},
        {16, 16, 0, 1, 16, 65536},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parDispatcherQueueLength(c.bands, c.workers, c.single, c.mode, c.pool), c.length)
            << c.bands << " " << c.workers << " " << c.single << " " << c.mode;
}

// The set-up's tables (made once per process): a record and two events per band, the four
// device locks of more than one band, the cache words, the worker table
// filled by the pool threads as they start; and each thread record's work
// areas of one entry per worker.
TEST(PoolThreads, TheSetUpMakesItsTablesAndEachRecordItsWorkAreas) {
    Job master;
    EXPECT_EQ(parQueueLength(),
              parDispatcherQueueLength(parBandCount(), parWorkerCount(), parSingleBandMode(), 1, parPoolThreadCount()));
    ASSERT_EQ(parBandRecordCount(), parBandCount());
    ASSERT_GT(parBandCount(), 1);
    std::set<void*> events;
    for (int b = 0; b < parBandRecordCount(); ++b) {
        ASSERT_NE(parBandRecord(b), nullptr);
        for (int which = 0; which < 2; ++which) {
            ASSERT_NE(parBandEvent(b, which), nullptr);
            events.insert(parBandEvent(b, which));
        }
    }
    EXPECT_EQ(events.size(), size_t(2 * parBandRecordCount()));
    EXPECT_EQ(parBandRecord(parBandRecordCount()), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_NE(parBandLock(i), nullptr) << i;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(parCacheWord(i), -1) << i;
    EXPECT_NE(parDispatcherThreadId(), 0u);

    ASSERT_EQ(startPool(master.ctx), 0);
    std::set<uint64_t> ids;
    for (int i = 0; i < parPoolSize(); ++i) ids.insert(parWorkerTableEntry(i));
    EXPECT_EQ(ids.size(), size_t(parPoolSize()));
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(parWorkerTableEntry(parPoolSize()), 0u);
    EXPECT_EQ(parStopWorkers(master.ctx), 0);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(parWorkerTableEntry(i), 0u) << i;

    VmWorkAreas a{};
    ASSERT_EQ(parWorkAreas(master.ctx, &a), 0);
    ASSERT_EQ(a.entries, parWorkerCount());
    ASSERT_NE(a.area1, nullptr);
    ASSERT_NE(a.area2, nullptr);
    ASSERT_NE(a.parked, nullptr);
    EXPECT_EQ(*a.firstFree, a.parked);
    for (int i = 0; i < a.entries * 248; ++i) ASSERT_EQ(a.area1[i], 0) << i;
    for (int i = 0; i < a.entries * 128; ++i) ASSERT_EQ(a.area2[i], 0) << i;
    for (int i = 0; i < a.entries; ++i) EXPECT_EQ(a.parked[i].request, nullptr) << i;
    const int32_t words[5] = {0, 0, 0, 0, -1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.words[i], words[i]) << i;
    EXPECT_EQ(parWorkAreas(nullptr, &a), 1);
}
