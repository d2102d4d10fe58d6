// The write-behind stream of render rasters.
#include "writebehind.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kplerror.h"

namespace KPL {
namespace {

// Collects written bytes into blocks and passes them through a short queue to the target, on a
// worker thread or on the caller's when the worker is behind. write fills m_block, hand queues it,
// and writeFront takes the oldest block to the target from either thread, with m_busy keeping it
// to one writer at a time. A failure is remembered under the lock and reported by a later call.
// The methods of the stream are meant for one calling thread, between open and close.
class CWriteBehindStream : public virtual IOutputStream {
public:
    using IOutputStream::write;

    explicit CWriteBehindStream(shared_ptr<IOutputStream> target) : m_target(std::move(target)) {}
    // A destructor must not throw, so an error that surfaces here is lost; a caller who needs it
    // calls close first.
    ~CWriteBehindStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    CClassID getClassID() const override { return kClassID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void open() override {
        if (m_open) return;
        // A target that fails to open throws before the thread starts, and the stream stays
        // closed.
        m_target->open();
        m_failed = false;
        m_error = nullptr;
        m_taken = 0;
        m_stop = false;
        m_block.clear();
        m_worker = std::thread([this] { run(); });
        m_open = true;
    }
    void close() override {
        if (!m_open) return;
        // Cleared first, so that a second close, or the destructor after a close that threw, does
        // nothing.
        m_open = false;
        hand(true);
        drain();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Set after drain, so the thread finds an empty queue and returns.
            m_stop = true;
        }
        m_wake.notify_all();
        m_worker.join();
        std::exception_ptr error = m_error;
        const bool writeFailed = m_failed;
        m_error = nullptr;
        // The write error came first and is the one reported; an error from closing the target
        // after it is dropped.
        if (error) {
            try {
                m_target->close();
            } catch (...) {
            }
            std::rethrow_exception(error);
        }
        m_target->close();
        if (writeFailed) failed(__LINE__);
    }
    bool isOpen() const override { return m_open; }
    // Counts the bytes accepted by write, which may still be waiting in memory.
    int64_t getPos() const override { return m_open ? m_taken : -1; }

    int32_t write(const void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length) || length > 0x7fffffffu || failedBelow()) return -1;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        m_block.insert(m_block.end(), p, p + length);
        m_taken += length;
        // The block goes as a whole and may exceed kBlock: 900 KiB held plus a write of 300 KiB
        // makes one block of 1200 KiB.
        if (m_block.size() >= kBlock) hand(false);
        return int32_t(length);
    }
    void flush() override {
        if (!m_open) return;
        hand(true);
        drain();
        std::exception_ptr error;
        bool writeFailed;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            error = m_error;
            writeFailed = m_failed;
        }
        if (error) std::rethrow_exception(error);
        if (writeFailed) failed(__LINE__);
        // Reached with the queue empty and nobody writing, so the target is not used by two
        // threads at once.
        m_target->flush();
    }

private:
    static constexpr CClassID kClassID{0x6e1b3c57, 0x92d04a1e, 0xb5c8f263, 0x4a7d19e0};
    static constexpr const char* kPlace = "KPL::CWriteBehindStream";
    // A block of raster rows; a few may wait, so the raster is never held whole.
    static constexpr size_t kBlock = size_t(1) << 20;
    static constexpr size_t kWaiting = 4;

    [[noreturn]] static void failed(int line) {
        CKPLError e(KPL_ERR_IO, kPlace, line);
        e.setParameterUTF8(0, "Error writing to output stream");
        throw e;
    }
    bool failedBelow() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_failed || m_error;
    }
    // The block so far goes to the thread (also when short, with all). When
    // blocks are waiting already, the caller writes the oldest itself.
    void hand(bool all) {
        if (m_block.empty() || (!all && m_block.size() < kBlock)) return;
        std::unique_lock<std::mutex> lock(m_lock);
        // At most four blocks wait. With four there, the caller writes one itself if the target is
        // free, and otherwise sleeps until the current write ends.
        while (m_queue.size() >= kWaiting)
            if (!m_busy)
                writeFront(lock);
            else
                m_idle.wait(lock);
        m_queue.push_back(std::move(m_block));
        m_block = std::vector<uint8_t>();
        m_block.reserve(kBlock);
        lock.unlock();
        m_wake.notify_all();
    }
    // Every block written: the caller helps rather than wait for a thread
    // the machine has not run yet.
    void drain() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_queue.empty() || m_busy)
            if (!m_busy)
                writeFront(lock);
            else
                m_idle.wait(lock);
    }
    // The oldest block to the target, by whichever thread holds the lock
    // while no other is writing (so the blocks stay in order).
    void writeFront(std::unique_lock<std::mutex>& lock) {
        std::vector<uint8_t> block = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        // After a failure the remaining blocks are still taken off the queue but not written, so
        // that drain and close come to an end.
        const bool skip = m_failed || m_error;
        lock.unlock();
        bool ok = true;
        std::exception_ptr error;
        if (!skip) {
            // An exception leaving the worker thread would end the process, so it is carried to
            // the caller in m_error.
            try {
                ok = m_target->completeWrite(block.data(), uint32_t(block.size()));
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        if (!ok) m_failed = true;
        if (error && !m_error) m_error = error;
        m_busy = false;
        // Two kinds of waiters depend on m_busy: callers in hand or drain on m_idle, the worker on
        // m_wake.
        m_idle.notify_all();
        m_wake.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || (!m_queue.empty() && !m_busy); });
            if (m_queue.empty() || m_busy) {
                if (m_stop) return;
                continue;
            }
            writeFront(lock);
        }
    }

    shared_ptr<IOutputStream> m_target;
    // Used by the calling thread alone and therefore outside m_lock, as are m_open and m_taken.
    std::vector<uint8_t> m_block;
    std::deque<std::vector<uint8_t>> m_queue;
    std::mutex m_lock;
    std::condition_variable m_wake, m_idle;
    std::thread m_worker;
    std::exception_ptr m_error;
    bool m_failed = false, m_busy = false, m_stop = false, m_open = false;
    int64_t m_taken = 0;
};

}  // namespace

shared_ptr<IOutputStream> createWriteBehind(const shared_ptr<IOutputStream>& target) {
    if (!target) return nullptr;
    return makeObject<CWriteBehindStream>(target);
}

}  // namespace KPL
