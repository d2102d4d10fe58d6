// The page queue and the workers: page order, end markers, the bound of 30
// waiting pages, and workers that end on their markers whatever their count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rendermodes.h"
#include "renderqueue.h"
#include "tooldoubles.h"

namespace tooltest {
namespace {

// Sets the number alone, which is enough for the tests that only pass items through the queue;
// queuePages adds the page for those that start workers.
std::shared_ptr<CRenderWorkItem> item(uint32_t pageNumber) {
    auto i = std::make_shared<CRenderWorkItem>();
    i->pageNumber = pageNumber;
    return i;
}

// Seven items go in unsorted, at indexes 0 to 6 of put, and come out as indexes 5, 2, 6, 0, 3, 1,
// 4.
TEST(RenderQueueTest, SmallestPageFirstAndMarkersLast) {
    CRenderQueue queue;
    std::vector<std::shared_ptr<CRenderWorkItem>> put = {item(5), item(CRenderWorkItem::kEndMarker), item(3), item(9),
                                                         item(CRenderWorkItem::kEndMarker), item(1), item(3)};
    for (const auto& i : put) queue.put(i);
    EXPECT_EQ(queue.size(), 7u);
    std::vector<uint32_t> taken;
    // Two items carry the number 3, so numbers can't show which came first; the addresses can.
    // They stay valid and distinct because put still owns the items.
    std::vector<CRenderWorkItem*> same;
    for (int n = 0; n < 7; ++n) {
        std::shared_ptr<CRenderWorkItem> i = queue.take();
        taken.push_back(i->pageNumber);
        same.push_back(i.get());
    }
    const uint32_t end = CRenderWorkItem::kEndMarker;
    EXPECT_EQ(taken, (std::vector<uint32_t>{1, 3, 3, 5, 9, end, end}));
    // Equal numbers come out in the order they went in.
    EXPECT_EQ(same[1], put[2].get());
    EXPECT_EQ(same[2], put[6].get());
    EXPECT_EQ(same[5], put[1].get());
    EXPECT_EQ(queue.size(), 0u);
}

TEST(RenderQueueTest, EndMarkersNeverWaitForASlot) {
    // More markers than slots, with nobody taking: every put returns.
    CRenderQueue queue;
    // All on one thread: if a marker had to wait for a slot, this loop would hang at the 31st
    // instead of failing a check.
    for (int i = 0; i < 45; ++i) queue.put(item(CRenderWorkItem::kEndMarker));
    EXPECT_EQ(queue.size(), 45u);
    // The markers hold no page slot: 30 pages still fit.
    for (uint32_t p = 1; p <= CRenderQueue::kCapacity; ++p) queue.put(item(p));
    EXPECT_EQ(queue.take()->pageNumber, 1u);
}

TEST(RenderQueueTest, AtMostThirtyPagesWait) {
    CRenderQueue queue;
    // Counted after each put returns, so a value of 30 means that 30 pages are already in the
    // queue.
    std::atomic<uint32_t> put{0};
    std::thread producer([&] {
        for (uint32_t p = 1; p <= 45; ++p) {
            queue.put(item(p));
            ++put;
        }
    });
    // Wait until the producer has filled the queue; it cannot go past 30.
    while (put.load() < CRenderQueue::kCapacity) std::this_thread::yield();
    // Nothing has been taken yet, so the size is exactly 30 and the producer can't get past page
    // 31.
    EXPECT_EQ(queue.size(), CRenderQueue::kCapacity);
    std::vector<uint32_t> taken;
    for (int n = 0; n < 45; ++n) {
        // The producer refills slots while this loop runs, so only the upper limit can be checked
        // here.
        EXPECT_LE(queue.size(), CRenderQueue::kCapacity);
        taken.push_back(queue.take()->pageNumber);
    }
    // Joining before the takes would hang, with the producer still waiting for a slot.
    producer.join();
    EXPECT_EQ(put.load(), 45u);
    for (uint32_t p = 0; p < 45; ++p) EXPECT_EQ(taken[p], p + 1);
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root->job.documents = {pages(3)};
        m_options.root = m_root;
        m_options.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(m_root->getClassFactory());
        m_options.finalColorSpace = m_options.processColorSpace;
        m_options.renderType = eRenderNone;
        m_options.xResolution = m_options.yResolution = 10;
    }
    // Returns the items so that a test can read their results after the workers have ended. It
    // puts on the calling thread, so a count above 30 needs workers already running.
    std::vector<std::shared_ptr<CRenderWorkItem>> queuePages(CRenderQueue& queue, uint32_t count) {
        KPL::shared_ptr<IToolDocument> document = m_root->createInput(0)->open("job.pdf")->getDocument(0);
        std::vector<std::shared_ptr<CRenderWorkItem>> items;
        for (uint32_t p = 0; p < count; ++p) {
            auto i = item(p + 1);
            // The document has three pages, used in turn: p = 4 makes item 5 with the page at
            // index 1.
            i->page = document->getPage(p % 3);
            items.push_back(i);
            queue.put(i);
        }
        return items;
    }
    KPL::shared_ptr<CFakeRoot> m_root = KPL::makeObject<CFakeRoot>();
    CRenderOptions m_options;
};

TEST_F(WorkerTest, WorkersEndOnTheirMarkersAndLeaveThemQueued) {
    CRenderQueue queue;
    CCapture capture;
    std::vector<std::shared_ptr<CRenderWorkItem>> items = queuePages(queue, 3);
    {
        CRenderWorkers workers(queue);
        KPL::shared_ptr<IToolRenderer> renderer = m_root->createRenderer(-1);
        workers.start(renderer, m_options, capture.console().out);
        workers.start(renderer, m_options, capture.console().out);
        // The markers sort behind the pages, so all three pages are taken before a worker meets a
        // marker.
        workers.finish();
    }
    // Each worker put its marker back for the others.
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(m_root->renderCalls().size(), 3u);
    for (const auto& i : items) EXPECT_FALSE(i->failed) << i->message;
    EXPECT_EQ(capture.out(), "");
}

TEST_F(WorkerTest, MoreWorkersThanSlotsStillEnd) {
    CRenderQueue queue;
    CCapture capture;
    std::vector<std::shared_ptr<CRenderWorkItem>> items;
    {
        CRenderWorkers workers(queue);
        KPL::shared_ptr<IToolRenderer> renderer = m_root->createRenderer(-1);
        // Started before the pages are queued, because 45 pages don't fit in 30 slots without a
        // taker.
        for (int i = 0; i < 40; ++i) workers.start(renderer, m_options, capture.console().out);
        items = queuePages(queue, 45);
        workers.finish();
    }
    EXPECT_EQ(m_root->renderCalls().size(), 45u);
    // One marker per worker remains, 40 in all, which is more than the page slots.
    EXPECT_EQ(queue.size(), 40u);
}

TEST_F(WorkerTest, FailedPagesAreKeptInTheirItems) {
    // Counted from 0, so this is the second page, held by items[1] with page number 2.
    m_root->failingPages = {1};
    CRenderQueue queue;
    CCapture capture;
    std::vector<std::shared_ptr<CRenderWorkItem>> items = queuePages(queue, 3);
    {
        CRenderWorkers workers(queue);
        workers.start(m_root->createRenderer(-1), m_options, capture.console().out);
        workers.finish();
    }
    EXPECT_FALSE(items[0]->failed);
    ASSERT_TRUE(items[1]->failed);
    EXPECT_NE(items[1]->message.find("A general error occurred: fake render failure"), std::string::npos)
        << items[1]->message;
    // The only worker goes on to the third page after the second has failed.
    EXPECT_FALSE(items[2]->failed);
}

TEST_F(WorkerTest, WorkersLeftUnfinishedDropTheirPagesAndAreJoined) {
    CRenderQueue queue;
    CCapture capture;
    std::vector<std::shared_ptr<CRenderWorkItem>> items = queuePages(queue, 20);
    // The first page is still rendering when the main thread gives up.
    std::atomic<int> calls{0};
    m_root->onRender = [&](uint32_t) {
        // Only the first call sees 0 and holds its worker until the queue is abandoned. Without
        // the hold, the worker could render more pages before the scope ends.
        if (calls++ == 0)
            while (!queue.isAbandoned()) std::this_thread::yield();
    };
    {
        // Its destructor has to abandon the queue before it joins, or the held render would never
        // return and the join would hang.
        CRenderWorkers workers(queue);
        workers.start(m_root->createRenderer(-1), m_options, capture.console().out);
        while (calls.load() == 0) std::this_thread::yield();
        // Leaving the scope without finish, as a failure of the main thread does.
    }
    // Page 1 was in progress and completes; the other 19 are dropped without a render.
    EXPECT_EQ(m_root->renderCalls().size(), 1u);
    EXPECT_EQ(queue.size(), 1u);  // the end marker, put back
}

}  // namespace
}  // namespace tooltest
