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
