// What the span-shape files share: growable arrays on the block pool and the
// making of result shapes.
#pragma once

#include <cstring>
#include <new>

#include "domspanshape.h"

namespace KPL {

// A growable array of trivially copyable values in one pool block.
template <class T>
class CPoolArray {
public:
    CPoolArray() = default;
    CPoolArray(const CPoolArray&) = delete;
    CPoolArray& operator=(const CPoolArray&) = delete;
    ~CPoolArray() { shapePoolFree(m_data); }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }

    // Room for n elements in all; false when memory runs out.
    bool reserve(size_t n) {
        if (n <= m_capacity) return true;
        size_t want = m_capacity ? m_capacity * 2 : 64;
        if (want < n) want = n;
        void* grown = shapePoolResize(m_data, want * sizeof(T));
        if (!grown) return false;
        m_data = static_cast<T*>(grown);
        m_capacity = want;
        return true;
    }
    size_t capacity() const { return m_capacity; }
    // Room for exactly n elements when there is less; false when memory runs out.
    bool reserveExactly(size_t n) {
        if (n <= m_capacity) return true;
        void* grown = shapePoolResize(m_data, n * sizeof(T));
        if (!grown) return false;
        m_data = static_cast<T*>(grown);
        m_capacity = n;
        return true;
    }
    bool push(const T& v) {
        if (m_size == m_capacity && !reserve(m_size + 1)) return false;
        m_data[m_size++] = v;
        return true;
    }
    // Zero-filled room for n elements (the size becomes n).
    bool assignZeroed(size_t n) {
        if (!reserve(n)) return false;
        if (n) std::memset(static_cast<void*>(m_data), 0, n * sizeof(T));
        m_size = n;
        return true;
    }
    void resize(size_t n) { m_size = n; }
    void clear() { m_size = 0; }

private:
    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// A new shape of the bands (the closing record last, its x null) and values,
// each in its own exact-size block: reference count 1, bounds and the
// one-span flag computed. Null when memory runs out.
TulnShape* makeTulnShape(const TulnShapeBand* bands, size_t bandCount, const int32_t* values, size_t valueCount,
                         uint32_t flags, int32_t origin);

}  // namespace KPL
