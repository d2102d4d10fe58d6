// The context's worker slots: items on the thread pool, one event per slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "kplplatform.h"
#include "vmpar.h"

using vmtest::Job;

namespace {

struct Item {
    VmContext* ctx;
    void* event;
    std::atomic<int>* done;
    int value;
    int result;
};

int body(void* arg) {
    auto* it = static_cast<Item*>(arg);
    it->result = it->value * 2;
    it->done->fetch_add(1);
    osSetEvent(it->ctx, it->event);
    return 0;
}

}  // namespace

TEST(Workers, ItemsRunOnTheSlotsAndEndBeforeTheWaitForAllReturns) {
    Job job;
    VmContext* ctx = job.ctx;
    ASSERT_EQ(osWorkersCreate(ctx, 3, 0x41), 0);
    ASSERT_NE(ctx->workers, nullptr);
    EXPECT_EQ(ctx->workers->count, 3u);
    EXPECT_EQ(ctx->workers->flags, 0x41u);
    std::atomic<int> done{0};
    Item items[12];
    for (int i = 0; i < 12; ++i) {
        int slot = -1;
        ASSERT_EQ(osWaitEvents(ctx, 0, &slot, nullptr), 0);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, 3);
        items[i] = Item{ctx, ctx->workers->events[slot], &done, i, -1};
        ASSERT_EQ(osQueueWork(ctx, uint32_t(slot), body, &items[i]), 0);
    }
    ASSERT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 0);
    EXPECT_EQ(done.load(), 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(items[i].result, 2 * i);
    osWorkersDestroy(ctx);
    EXPECT_EQ(ctx->workers, nullptr);
}

TEST(Workers, FailuresAnswerOne) {
    Job job;
    VmContext* ctx = job.ctx;
    int slot = 0;
    EXPECT_EQ(osQueueWork(ctx, 0, body, nullptr), 1);  // no worker record
    EXPECT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 1);
    EXPECT_EQ(osWaitEvents(ctx, 0, &slot, nullptr), 1);
    EXPECT_EQ(osWorkersCreate(ctx, 0, 0), 1);
    EXPECT_EQ(osWorkersCreate(nullptr, 2, 0), 1);
    ASSERT_EQ(osWorkersCreate(ctx, 2, 0), 0);
    EXPECT_EQ(osQueueWork(ctx, 2, body, nullptr), 1);  // no such slot
    EXPECT_EQ(osQueueWork(ctx, 0, nullptr, nullptr), 1);
    EXPECT_EQ(osQueueWork(nullptr, 0, body, nullptr), 1);
    // A failed queueing leaves the slot free.
    ASSERT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 0);
    // The record goes with the context, after its slots are free.
}

// --- Image-data requests at the dispatcher ------------------------------------------------

namespace {

struct Queue {
    uint32_t count = 0;
    void* parked = nullptr;
};

std::vector<int>* gRan = nullptr;

int noteRun(VmImageRequest* r) {
    gRan->push_back(int(r->sequence));
    return r->data ? int(reinterpret_cast<intptr_t>(r->data)) : 0;
}

VmImageRequest request(VmContext* ctx, Queue& q, uint32_t sequence, int slot, int fail = 0) {
    return VmImageRequest{ctx,     sequence, &q.count, &q.parked, slot, noteRun,
                          fail ? reinterpret_cast<void*>(intptr_t(fail)) : nullptr, nullptr, -1, nullptr};
}

}  // namespace

TEST(ImageRequests, EarlyArrivalsWaitForTheirTurnInSequenceOrder) {
    Job job;
    VmContext* ctx = job.ctx;
    ASSERT_EQ(osWorkersCreate(ctx, 3, 0), 0);
    std::vector<int> ran;
    gRan = &ran;
    Queue q;
    VmImageRequest r[3] = {request(ctx, q, 0, 0), request(ctx, q, 1, 1), request(ctx, q, 2, 2)};
    // Posted 2, 1, 0: they run 0, 1, 2, each answered on its own slot's event.
    for (int s : {2, 1, 0}) ASSERT_EQ(parPostImageRequest(&r[s]), 0);
    for (int s : {0, 1, 2}) ASSERT_EQ(parWaitImageRequest(ctx, s), 0);
    parImageQuiesce();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(q.count, 3u);
    EXPECT_EQ(q.parked, nullptr);
    for (const VmImageRequest& x : r) EXPECT_EQ(x.result, 0);
    EXPECT_EQ(parImageParkedCount(ctx), 0);
    // A request for a slot the context does not have, or without a queue, is refused.
    VmImageRequest bad = request(ctx, q, 3, 3);
    EXPECT_EQ(parPostImageRequest(&bad), E_unregistered);
    bad = request(ctx, q, 3, 0);
    bad.queueCount = nullptr;
    EXPECT_EQ(parPostImageRequest(&bad), E_unregistered);
    gRan = nullptr;
}

// A request whose turn has come lets the early arrivals numbered below it
// run first: here the queue's count was moved past them by its owner.
TEST(ImageRequests, ParkedRequestsBelowOneWhoseTurnCameRunBeforeIt) {
    Job job;
    VmContext* ctx = job.ctx;
    ASSERT_EQ(osWorkersCreate(ctx, 3, 0), 0);
    std::vector<int> ran;
    gRan = &ran;
    Queue q;
    VmImageRequest r[3] = {request(ctx, q, 6, 0), request(ctx, q, 5, 1), request(ctx, q, 7, 2)};
    ASSERT_EQ(parPostImageRequest(&r[0]), 0);
    ASSERT_EQ(parPostImageRequest(&r[1]), 0);
    // Posting returns before the dispatcher takes them.
    for (int i = 0; i < 500 && parImageParkedCount(ctx) < 2; ++i) kplSleep(2);
    ASSERT_EQ(parImageParkedCount(ctx), 2);
    EXPECT_TRUE(ran.empty());
    q.count = 7;
    ASSERT_EQ(parImageRequest(&r[2]), 0);
    for (int s : {0, 1}) ASSERT_EQ(parWaitImageRequest(ctx, s), 0);
    parImageQuiesce();
    EXPECT_EQ(ran, (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(q.count, 8u);
    EXPECT_EQ(q.parked, nullptr);
    EXPECT_EQ(parImageParkedCount(ctx), 0);
    for (const VmImageRequest& x : r) EXPECT_EQ(x.result, 0);
    gRan = nullptr;
}

TEST(ImageRequests, AFailureAnswersTheWaitingArrivalsAndEveryLaterRequest) {
    Job job;
    VmContext* ctx = job.ctx;
    ASSERT_EQ(osWorkersCreate(ctx, 3, 0), 0);
    std::vector<int> ran;
    gRan = &ran;
    Queue q;
    VmImageRequest later = request(ctx, q, 2, 2), waiting = request(ctx, q, 1, 1), failing = request(ctx, q, 0, 0, E_ioerror);
    ASSERT_EQ(parPostImageRequest(&waiting), 0);
    ASSERT_EQ(parImageRequest(&failing), E_ioerror);
    ASSERT_EQ(parWaitImageRequest(ctx, 1), 0);
    // The waiting one never ran and has the failure; so has one that comes later.
    EXPECT_EQ(waiting.result, E_ioerror);
    EXPECT_EQ(parImageRequest(&later), E_ioerror);
    parImageQuiesce();
    EXPECT_EQ(ran, (std::vector<int>{0}));
    EXPECT_EQ(parImageWorkerError(ctx), E_ioerror);
    EXPECT_EQ(parImageParkedCount(ctx), 0);
    EXPECT_EQ(q.parked, nullptr);
    // Cleared, the context's requests run again.
    parImageWorkerClear(ctx);
    Queue q2;
    VmImageRequest again = request(ctx, q2, 0, 0);
    EXPECT_EQ(parImageRequest(&again), 0);
    EXPECT_EQ(ran, (std::vector<int>{0, 0}));
    gRan = nullptr;
}

TEST(ImageRequests, AFullTableOfEarlyArrivalsGivesUnregistered) {
    Job job;
    VmContext* ctx = job.ctx;
    ASSERT_EQ(osWorkersCreate(ctx, 2, 0), 0);
    std::vector<int> ran;
    gRan = &ran;
    Queue q;
    // Two slots park two early arrivals; a third has no entry left.
    VmImageRequest a = request(ctx, q, 1, 0), b = request(ctx, q, 2, 1), c = request(ctx, q, 3, 1);
    ASSERT_EQ(parPostImageRequest(&a), 0);
    ASSERT_EQ(parPostImageRequest(&b), 0);
    ASSERT_EQ(parPostImageRequest(&c), 0);
    ASSERT_EQ(parWaitImageRequest(ctx, 0), 0);
    ASSERT_EQ(parWaitImageRequest(ctx, 1), 0);
    parImageQuiesce();
    EXPECT_EQ(c.result, E_unregistered);
    EXPECT_EQ(parImageWorkerError(ctx), E_unregistered);
    // The two parked ones are answered too rather than left waiting for a turn.
    EXPECT_EQ(a.result, E_unregistered);
    EXPECT_EQ(b.result, E_unregistered);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(parImageParkedCount(ctx), 0);
    gRan = nullptr;
}

// An ordered task whose poster cannot be woken would leave it waiting for
// ever: the dispatcher ends the process instead.
TEST(OrderedTasksDeathTest, APosterThatCannotBeWokenEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Job job;
            parSetNextSequence(0);
            static VmOrderedTask task{};
            task.sequence = 0;
            task.done = nullptr;  // no event to set
            ASSERT_NE(parDispatcherThreadId(), 0u);
            ASSERT_TRUE(kplPostThreadMessage(parDispatcherThreadId(), 0x8002, &task));
            for (int i = 0; i < 1000; ++i) kplSleep(10);
            std::_Exit(3);  // still running: the dispatcher went on
        },
        ::testing::ExitedWithCode(255), "");
}

// --- The platform layer ----------------------------------------------------------------------

namespace {
std::atomic<uint64_t> gThreadRanOn{0};
int recordThread(void* arg) {
    gThreadRanOn.store(arg ? 1 : kplGetCurrentThreadId());
    return 7;
}
}  // namespace

// The new thread's id comes back at once, its routine gets no argument, and
// its handle is the process's last created thread; its exit code is read on join.
TEST(Platform, AThreadGivesItsIdAndBecomesTheLastCreated) {
    Job job;
    void* handle = nullptr;
    uint64_t id = 0;
    ASSERT_EQ(osCreateThread(job.ctx, 0, 0, recordThread, job.ctx, &id, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(osLastCreatedThread(), handle);
    int code = -1;
    ASSERT_EQ(osThreadExitCode(job.ctx, &handle, &code), 0);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(gThreadRanOn.load(), id);
    // Without an id pointer the thread still starts.
    ASSERT_EQ(osCreateThread(job.ctx, 0, 0, recordThread, nullptr, nullptr, &handle), 0);
    EXPECT_EQ(osJoinThread(job.ctx, &handle), 0);
}

// Every platform function answers 1 when an argument it needs is null.
TEST(Platform, NullArgumentsAnswerOne) {
    Job job;
    VmContext* ctx = job.ctx;
    void* handle = nullptr;
    void* event = nullptr;
    int code = 0;
    uint64_t id = 0;
    int64_t queue = 0;
    uint32_t message = 0;
    void* param = nullptr;
    int count = 0;
    const struct {
        const char* name;
        int result;
    } cases[] = {
        {"osLockCreate", osLockCreate(ctx, nullptr)},
        {"osThreadExitCode handle", osThreadExitCode(ctx, nullptr, &code)},
        {"osThreadExitCode empty", osThreadExitCode(ctx, &handle, &code)},
        {"osThreadExitCode result", osThreadExitCode(ctx, &handle, nullptr)},
        {"osCreateThread", osCreateThread(ctx, 0, 0, nullptr, nullptr, &id, &handle)},
        {"osCreateThread handle", osCreateThread(ctx, 0, 0, recordThread, nullptr, &id, nullptr)},
        {"osCreateEvent", osCreateEvent(ctx, 0, 0, nullptr)},
        {"osCreateEvent context", osCreateEvent(nullptr, 0, 0, &event)},
        {"osSetEvent", osSetEvent(ctx, nullptr)},
        {"osResetEvent", osResetEvent(ctx, nullptr)},
        {"osWait", osWait(ctx, nullptr, 0)},
        {"osCloseHandle", osCloseHandle(ctx, nullptr)},
        {"osJoinThread", osJoinThread(ctx, &handle)},
        {"osCurrentThreadId", osCurrentThreadId(ctx, nullptr)},
        {"osProcessorCount", osProcessorCount(nullptr)},
        {"osCheckArgs", osCheckArgs(ctx, nullptr)},
        {"osInitMessageQueue", osInitMessageQueue(ctx, nullptr)},
        {"osPostMessage", osPostMessage(ctx, id, 0x8000, nullptr)},
        {"osGetMessage", osGetMessage(ctx, nullptr, nullptr, &param)},
        {"osWaitMultiple", osWaitMultiple(ctx, nullptr, 1, 1, &count)},
        {"osWaitMultiple mode", osWaitMultiple(ctx, &event, 1, 2, &count)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, 1) << c.name;
    EXPECT_EQ(osCheckArgs(ctx, &code), 0);
    EXPECT_EQ(osInitMessageQueue(ctx, &queue), 0);
    EXPECT_EQ(queue, -1);
    (void)message;
}
