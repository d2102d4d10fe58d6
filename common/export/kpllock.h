// Locks: recursive critical sections with a scope guard, and spin locks that
// back off with a zero-length sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace KPL {

// Re-entrant for the owning thread.
class CKPLCriticalSection {
public:
    void enter() { m_mutex.lock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    void leave() { m_mutex.unlock(); }
    // std::lock_guard compatibility.
    void lock() { enter(); }
    void unlock() { leave(); }
    bool try_lock() { return tryEnter(); }

private:
    std::recursive_mutex m_mutex;
};

// Enters on construction, leaves on destruction (also when an error passes).
class CKPLLock {
public:
    explicit CKPLLock(CKPLCriticalSection& cs) : m_cs(cs) { m_cs.enter(); }
    explicit CKPLLock(CKPLCriticalSection* cs) : m_cs(*cs) { m_cs.enter(); }
    ~CKPLLock() { m_cs.leave(); }
    CKPLLock(const CKPLLock&) = delete;
    CKPLLock& operator=(const CKPLLock&) = delete;

private:
    CKPLCriticalSection& m_cs;
};

// Yields the processor (a zero-length sleep).
void kplYield() noexcept;

// A 32-bit spin lock: compare-and-swap 0 to 1, yielding between attempts; not re-entrant.
class CKPLSpinLock {
public:
    void lock() noexcept {
        int32_t expected = 0;
        while (!m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            expected = 0;
            kplYield();
        }
    }
    bool try_lock() noexcept {
        int32_t expected = 0;
        return m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept { m_state.store(0, std::memory_order_release); }

private:
    std::atomic<int32_t> m_state{0};
};

class CKPLSpinLockGuard {
public:
    explicit CKPLSpinLockGuard(CKPLSpinLock& l) noexcept : m_lock(l) { m_lock.lock(); }
    ~CKPLSpinLockGuard() { m_lock.unlock(); }
    CKPLSpinLockGuard(const CKPLSpinLockGuard&) = delete;
    CKPLSpinLockGuard& operator=(const CKPLSpinLockGuard&) = delete;

private:
    CKPLSpinLock& m_lock;
};

}  // namespace KPL

namespace KPL {

// A reader-writer lock for tables that hot paths read on many threads and that
// are written rarely (class registrations, for instance). A reader counts
// itself in one of several padded counters chosen per thread, so readers on
// different threads do not fight over one cache line; a writer announces
// itself and waits until every counter has drained. Readers wait while a
// writer is announced. Neither side is re-entrant, and a reader must not try
// to become a writer. std::shared_lock / std::unique_lock compatible.
class CKPLSharedLock {
public:
    void lock_shared() noexcept {
        std::atomic<uint32_t>& readers = m_stripes[stripeOfThisThread()].readers;
        for (;;) {
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (!m_writer.load(std::memory_order_seq_cst)) return;
            readers.fetch_sub(1, std::memory_order_release);
            while (m_writer.load(std::memory_order_relaxed)) kplYield();
        }
    }
    void unlock_shared() noexcept {
        m_stripes[stripeOfThisThread()].readers.fetch_sub(1, std::memory_order_release);
    }
    void lock() noexcept {
        bool expected = false;
        while (!m_writer.compare_exchange_weak(expected, true, std::memory_order_seq_cst)) {
            expected = false;
            kplYield();
        }
        for (Stripe& s : m_stripes)
            while (s.readers.load(std::memory_order_seq_cst) != 0) kplYield();
    }
    void unlock() noexcept { m_writer.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kStripes = 32;
    struct alignas(64) Stripe {
        std::atomic<uint32_t> readers{0};
    };
    // Threads take the stripes in turn, in the order they first read.
    static unsigned stripeOfThisThread() noexcept {
        static std::atomic<unsigned> next{0};
        thread_local const unsigned stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripe;
    }

    Stripe m_stripes[kStripes];
    alignas(64) std::atomic<bool> m_writer{false};
};

}  // namespace KPL
