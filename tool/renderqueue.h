// The threaded mode's hand-over of pages: work items, the bounded queue the
// main thread fills and the workers empty, smallest page number first.
//
// Threads: put and take may be called from any thread; a work item's result
// fields are written by the one worker that took it and read by the main
// thread only after it has joined every worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "toolsdk.h"

struct CRenderWorkItem {
    static constexpr uint32_t kEndMarker = 0xFFFFFFFF;

    uint32_t pageNumber = 0;  // from 1 across the documents of the job; kEndMarker ends a worker
    KPL::shared_ptr<KPL::IRCObject> optionalContent;  // of the page's document
    KPL::shared_ptr<IToolPage> page;
    bool failed = false;
    std::string message;  // UTF-8: what the failure said
};

class CRenderQueue {
public:
    // Pages that may wait at once.
    static constexpr uint32_t kCapacity = 30;

    // A page waits for a free slot; an end marker never waits (it holds no
    // page, and a full queue of markers must not stop the workers from ending).
    void put(std::shared_ptr<CRenderWorkItem> item);
    // Waits for an item and removes the one with the smallest page number
    // (equal numbers in the order they were put).
    std::shared_ptr<CRenderWorkItem> take();
    uint32_t size() const;

    // Once set, workers drop the pages they take: the main thread has failed.
    void abandon() { m_abandoned.store(true); }
    bool isAbandoned() const { return m_abandoned.load(); }

private:
    class CCountingSemaphore {
    public:
        explicit CCountingSemaphore(uint32_t count) : m_count(count) {}
        void wait();
        void post();

    private:
        std::mutex m_mutex;
        std::condition_variable m_condition;
        uint32_t m_count;
    };

    mutable std::mutex m_mapMutex;
    std::multimap<uint32_t, std::shared_ptr<CRenderWorkItem>> m_items;
    CCountingSemaphore m_freeSlots{kCapacity};
    CCountingSemaphore m_filledSlots{0};
    std::atomic<bool> m_abandoned{false};
};
