/*
 * Replaces the global allocation operators so that a test can count the heap allocations its own
 * thread makes. Each replaced form of new ends in one of two helpers, which raise a thread-local
 * total while counting is on and take the memory from the C heap; each delete gives it back with
 * free. A counter object remembers the total at its start and reports the difference, and its
 * lifetime switches counting on and off.
 */
#include "allocations.h"

#include <cstdlib>
#include <new>

namespace {
// A plain flag, not a depth: the first counter destroyed on a thread ends counting there, so
// counters on one thread must not overlap.
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

void* counted(std::size_t n) {
    if (tCounting) ++tAllocations;
    // malloc(0) may return null, so an empty request asks for one byte and null can only mean
    // failure.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* countedAligned(std::size_t n, std::align_val_t a) {
    if (tCounting) ++tAllocations;
    const std::size_t align = std::size_t(a);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
    // 16 become 35 / 16 * 16 = 32.
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace KPL::test {

// The total is never reset, so the start value is what makes each count begin at zero.
CAllocationCounter::CAllocationCounter() : m_start(tAllocations) { tCounting = true; }
CAllocationCounter::~CAllocationCounter() { tCounting = false; }
uint64_t CAllocationCounter::count() const { return tAllocations - m_start; }

}  // namespace KPL::test
