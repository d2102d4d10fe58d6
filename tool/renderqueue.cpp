/*
 * Hands items from producers to consumers through an ordered map under one mutex, while two
 * semaphores count its free slots and its stored items.
 */
#include "renderqueue.h"

void CRenderQueue::CCountingSemaphore::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

void CRenderQueue::CCountingSemaphore::post() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_condition.notify_one();
}

void CRenderQueue::put(std::shared_ptr<CRenderWorkItem> item) {
    const uint32_t number = item->pageNumber;
    // The wait comes before the map lock: a producer blocked while holding that lock would keep
    // take from freeing a slot.
    if (number != CRenderWorkItem::kEndMarker) m_freeSlots.wait();
    std::lock_guard<std::mutex> lock(m_mapMutex);
    m_items.emplace(number, std::move(item));
    m_filledSlots.post();
}

std::shared_ptr<CRenderWorkItem> CRenderQueue::take() {
    m_filledSlots.wait();
    std::shared_ptr<CRenderWorkItem> item;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto first = m_items.begin();
        item = std::move(first->second);
        m_items.erase(first);
    }
    // A marker took no slot, so it gives none back.
    if (item->pageNumber != CRenderWorkItem::kEndMarker) m_freeSlots.post();
    return item;
}

uint32_t CRenderQueue::size() const {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    return uint32_t(m_items.size());
}
