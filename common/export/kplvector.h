// The SDK vector: room for N elements inside the object, a 32-bit count and
// capacity, growth to the larger of the request and one and a half times the
// old count, value-initialised (zero) new elements, checked element access
// (error 17 at or past the count).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "kplallocator.h"
#include "kplerror.h"

namespace KPL {

// Holds a growable array whose elements sit either in a buffer inside the object or in one heap
// block. The appending and resizing members ask grow for room. It picks a capacity and hands it to
// setCapacity, which decides between inline and heap storage and moves the elements across. Slots
// from the count up to the capacity are raw memory, so elements are built there with placement new
// and destroyed explicitly. A change of storage invalidates pointers, references and iterators to
// elements.
template <class T, uint32_t N = 1>
class CKPLVector {
    static_assert(N >= 1, "inline room must hold at least one element");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    CKPLVector() noexcept = default;
    explicit CKPLVector(uint32_t count) { resize(count); }
    CKPLVector(std::initializer_list<T> init) {
        reserve(checkedCount(init.size()));
        for (const T& v : init) push_back(v);
    }
    CKPLVector(const CKPLVector& o) { copyFrom(o); }
    CKPLVector(CKPLVector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) { moveFrom(std::move(o)); }
    ~CKPLVector() { clear(); }

    CKPLVector& operator=(const CKPLVector& o) {
        // Without this test, clear would destroy the very elements about to be copied.
        if (this != &o) {
            clear();
            copyFrom(o);
        }
        return *this;
    }
    CKPLVector& operator=(CKPLVector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &o) {
            clear();
            moveFrom(std::move(o));
        }
        return *this;
    }

    uint32_t size() const noexcept { return m_count; }
    uint32_t getCount() const noexcept { return m_count; }
    uint32_t capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_count == 0; }

    T* data() noexcept { return m_data; }
    const T* data() const noexcept { return m_data; }
    iterator begin() noexcept { return m_data; }
    iterator end() noexcept { return m_data + m_count; }
    const_iterator begin() const noexcept { return m_data; }
    const_iterator end() const noexcept { return m_data + m_count; }

    // Checked access.
    T& operator[](uint32_t i) {
        if (i >= m_count) throwVectorAccessError();
        return m_data[i];
    }
    const T& operator[](uint32_t i) const {
        if (i >= m_count) throwVectorAccessError();
        return m_data[i];
    }
    T& at(uint32_t i) { return (*this)[i]; }
    const T& at(uint32_t i) const { return (*this)[i]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() {
        if (m_count == 0) throwVectorAccessError();
        return m_data[m_count - 1];
    }
    const T& back() const {
        if (m_count == 0) throwVectorAccessError();
        return m_data[m_count - 1];
    }

    // Keeps the first n elements (destroying the rest) or appends zeroed ones.
    void resize(uint32_t n) {
        if (n < m_count) {
            destroyRange(n, m_count);
            m_count = n;
            // Shrinking to zero gives the storage back, whereas shrinking to a smaller nonzero
            // count keeps the capacity.
            if (n == 0) setCapacity(0);
            return;
        }
        if (n > m_capacity) grow(n);
        for (uint32_t i = m_count; i < n; ++i) new (m_data + i) T();
        m_count = n;
    }
    void resize(uint32_t n, const T& value) {
        uint32_t old = m_count;
        if (n < old) {
            resize(n);
            return;
        }
        if (n > m_capacity) grow(n);
        for (uint32_t i = old; i < n; ++i) new (m_data + i) T(value);
        m_count = n;
    }
    void reserve(uint32_t n) {
        // Takes exactly the requested capacity when that exceeds N, without the half-again
        // headroom of grow. A request at or below the present capacity does nothing.
        if (n > m_capacity) setCapacity(n);
    }
    // Moves the elements into storage of c elements (the inline room when c <= N);
    // c below the count drops the elements past it.
    void setCapacity(uint32_t c) {
        if (c < m_count) {
            destroyRange(c, m_count);
            m_count = c;
        }
        // Inline storage always reports capacity N: with N = 4, a request for 2 gives 4, a request
        // for 5 gives a heap block of 5, and 0 means no storage at all.
        const uint32_t newCapacity = c == 0 ? 0 : (c <= N ? N : c);
        const bool wantInline = c != 0 && c <= N;
        const bool isInline = m_data != nullptr && m_data == inlineData();
        // Nothing to do when the size and the kind of storage both stay the same, such as a
        // request for 3 while already inline with N = 4.
        if (newCapacity == m_capacity && wantInline == isInline && (c != 0 || m_data == nullptr)) return;
        T* target = nullptr;
        if (wantInline) {
            target = inlineData();
        } else if (c != 0) {
            target = static_cast<T*>(kplMalloc(size_t(c) * sizeof(T)));
            // Thrown before any element has moved, so the old storage and its elements are still
            // in place.
            if (!target) throwVectorAccessError();
        }
        if (target != m_data) {
            for (uint32_t i = 0; i < m_count; ++i) {
                new (target + i) T(std::move(m_data[i]));
                m_data[i].~T();
            }
            // Must run while m_data still points to the old storage, since freeStorage looks at
            // that pointer to tell a heap block from the inline room.
            freeStorage();
        }
        m_data = target;
        m_capacity = newCapacity;
    }

    void push_back(const T& v) {
        if (m_count == m_capacity) {
            T copy(v);  // v may live inside this vector
            grow(m_count + 1);
            new (m_data + m_count) T(std::move(copy));
        } else {
            new (m_data + m_count) T(v);
        }
        ++m_count;
    }
    void push_back(T&& v) {
        if (m_count == m_capacity) {
            // Taken out before grow, because v may refer to an element whose slot grow destroys.
            T moved(std::move(v));
            grow(m_count + 1);
            new (m_data + m_count) T(std::move(moved));
        } else {
            new (m_data + m_count) T(std::move(v));
        }
        ++m_count;
    }
    void append(const T& v) { push_back(v); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (m_count == m_capacity) {
            // Built before growing, since the arguments may refer to elements in the old storage.
            T tmp(std::forward<Args>(args)...);
            grow(m_count + 1);
            new (m_data + m_count) T(std::move(tmp));
        } else {
            new (m_data + m_count) T(std::forward<Args>(args)...);
        }
        return m_data[m_count++];
    }
    void pop_back() {
        if (m_count == 0) throwVectorAccessError();
        m_data[--m_count].~T();
    }
    // Inserts before index i (i may equal the count); later elements move up.
    void insert(uint32_t i, const T& v) {
        if (i > m_count) throwVectorAccessError();
        T copy(v);
        push_back(std::move(copy));
        // The new element is appended and then swapped down to its place: inserting x at 1 into a,
        // b, c gives a, b, c, x, then a, b, x, c, then a, x, b, c.
        for (uint32_t k = m_count - 1; k > i; --k) std::swap(m_data[k], m_data[k - 1]);
    }
    // Removes element i; later elements move down in order.
    void erase(uint32_t i) {
        if (i >= m_count) throwVectorAccessError();
        for (uint32_t k = i; k + 1 < m_count; ++k) m_data[k] = std::move(m_data[k + 1]);
        // After the shift the last slot holds only a moved-from element, which is destroyed here.
        // The capacity stays as it was.
        m_data[--m_count].~T();
    }
    template <class U>
    bool contains(const U& v) const {
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_data[i] == v) return true;
        return false;
    }
    // Destroys the elements in index order and frees heap storage.
    void clear() noexcept {
        destroyRange(0, m_count);
        m_count = 0;
        freeStorage();
        m_data = nullptr;
        m_capacity = 0;
    }

    bool operator==(const CKPLVector& o) const {
        if (m_count != o.m_count) return false;
        for (uint32_t i = 0; i < m_count; ++i)
            if (!(m_data[i] == o.m_data[i])) return false;
        return true;
    }

private:
    T* inlineData() noexcept { return reinterpret_cast<T*>(m_inline); }
    static uint32_t checkedCount(size_t n) {
        if (n > UINT32_MAX) throwVectorAccessError();
        return uint32_t(n);
    }
    void grow(uint32_t n) {
        // Computed in 64 bits because three times a large count would not fit in 32. A count of 4
        // that needs 5 gets 6, while a count of 1 that needs 2 gets 2, as 3 / 2 rounds down to 1.
        uint64_t grown = uint64_t(m_count) * 3 / 2;
        uint64_t c = n > grown ? n : grown;
        if (c > UINT32_MAX) c = UINT32_MAX;
        setCapacity(uint32_t(c));
    }
    void destroyRange(uint32_t from, uint32_t to) noexcept {
        for (uint32_t i = from; i < to; ++i) m_data[i].~T();
    }
    void freeStorage() noexcept {
        if (m_data && m_data != inlineData()) kplFree(m_data);
    }
    // Expects this vector to be empty. The count rises with each element built, so it covers only
    // constructed slots.
    void copyFrom(const CKPLVector& o) {
        reserve(o.m_count);
        for (uint32_t i = 0; i < o.m_count; ++i) {
            new (m_data + i) T(o.m_data[i]);
            ++m_count;
        }
    }
    void moveFrom(CKPLVector&& o) {
        // A heap block changes owner by pointer alone, so its elements stay at their addresses and
        // none is moved.
        if (o.m_data && o.m_data != o.inlineData()) {
            m_data = o.m_data;
            m_count = o.m_count;
            m_capacity = o.m_capacity;
            o.m_data = nullptr;
            o.m_count = o.m_capacity = 0;
            return;
        }
        // Inline elements are part of the source object and have to be moved one by one. Both
        // vectors share the same N, so this reserve is met by the inline room and does not
        // allocate.
        reserve(o.m_count);
        for (uint32_t i = 0; i < o.m_count; ++i) {
            new (m_data + i) T(std::move(o.m_data[i]));
            ++m_count;
        }
        o.clear();
    }

    // Null when the capacity is 0, the start of m_inline when it is N, and otherwise a kplMalloc
    // block of more than N elements owned by this vector.
    T* m_data = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    alignas(T) unsigned char m_inline[sizeof(T) * N];
};

}  // namespace KPL
