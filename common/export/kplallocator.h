// The SDK allocator: every SDK string and container allocates through these
// functions, so that the allocation policy can change in one place.
#pragma once

#include <cstddef>
#include <new>

namespace KPL {

// Raw allocation. kplMalloc and kplRealloc return null when memory cannot be had;
// callers that must not fail raise error 6 themselves.
void* kplMalloc(size_t bytes) noexcept;
void* kplRealloc(void* block, size_t bytes) noexcept;
void kplFree(void* block) noexcept;

// The allocation functions of a buffer or string: they travel with the object.
struct KPLAllocator {
    void* (*allocate)(size_t) noexcept = &kplMalloc;
    void (*free)(void*) noexcept = &kplFree;
    void* (*reallocate)(void*, size_t) noexcept = &kplRealloc;
};

// Standard allocator over the SDK allocation functions (stateless).
template <class T>
struct CKPLStringAllocator {
    using value_type = T;
    CKPLStringAllocator() noexcept = default;
    template <class U>
    CKPLStringAllocator(const CKPLStringAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = kplMalloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { kplFree(p); }
    template <class U>
    bool operator==(const CKPLStringAllocator<U>&) const noexcept { return true; }
};

}  // namespace KPL
