// The context's worker slots: items on the thread pool, one event per slot.
#include <gtest/gtest.h>

#include <atomic>

#include "harness.h"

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
        ASSERT_EQ(osQueueWorkItem(ctx, uint32_t(slot), body, &items[i]), 0);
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
    EXPECT_EQ(osQueueWorkItem(ctx, 0, body, nullptr), 1);  // no worker record
    EXPECT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 1);
    EXPECT_EQ(osWaitEvents(ctx, 0, &slot, nullptr), 1);
    EXPECT_EQ(osWorkersCreate(ctx, 0, 0), 1);
    EXPECT_EQ(osWorkersCreate(nullptr, 2, 0), 1);
    ASSERT_EQ(osWorkersCreate(ctx, 2, 0), 0);
    EXPECT_EQ(osQueueWorkItem(ctx, 2, body, nullptr), 1);  // no such slot
    EXPECT_EQ(osQueueWorkItem(ctx, 0, nullptr, nullptr), 1);
    EXPECT_EQ(osQueueWorkItem(nullptr, 0, body, nullptr), 1);
    // A failed queueing leaves the slot free.
    ASSERT_EQ(osWaitEvents(ctx, 1, nullptr, nullptr), 0);
    // The record goes with the context, after its slots are free.
}
