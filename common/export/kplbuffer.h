// Byte buffers on the SDK allocator.
#pragma once

#include <cstdint>
#include <cstring>

#include "kplallocator.h"

namespace KPL {

// An owned byte buffer with a 32-bit length. resize raises error 6 when memory
// runs out; at() raises error 2 (place "common\export\kplbuffer") when the
// buffer is empty or the index is not below the length.
class CKPLBuffer {
public:
    CKPLBuffer() noexcept = default;
    explicit CKPLBuffer(uint32_t size, bool zero = false);
    CKPLBuffer(const void* data, uint32_t size);
    CKPLBuffer(const CKPLBuffer& o);
    CKPLBuffer(CKPLBuffer&& o) noexcept;
    CKPLBuffer& operator=(const CKPLBuffer& o);
    CKPLBuffer& operator=(CKPLBuffer&& o) noexcept;
    ~CKPLBuffer();

    // Keeps the leading bytes up to the smaller length; new bytes are undefined.
    void resize(uint32_t n);
    void assign(const void* data, uint32_t n);
    void append(const void* data, uint32_t n);
    void zero() noexcept {
        if (m_data) std::memset(m_data, 0, m_length);
    }
    void clear() noexcept;
    // Hands the storage to the caller (free it with kplFree).
    unsigned char* detach() noexcept;

    unsigned char* at(uint32_t i);
    const unsigned char* at(uint32_t i) const;
    unsigned char* data() noexcept { return m_data; }
    const unsigned char* data() const noexcept { return m_data; }
    uint32_t length() const noexcept { return m_length; }
    uint32_t size() const noexcept { return m_length; }
    bool empty() const noexcept { return m_length == 0; }
    bool operator==(const CKPLBuffer& o) const noexcept {
        return m_length == o.m_length && (m_length == 0 || std::memcmp(m_data, o.m_data, m_length) == 0);
    }

private:
    unsigned char* m_data = nullptr;
    uint32_t m_length = 0;
    KPLAllocator m_alloc;
};

// A byte buffer with a 64-bit size; size 0 frees it; error 6 when memory runs out.
class CKPLSimpleBuffer {
public:
    CKPLSimpleBuffer() noexcept = default;
    explicit CKPLSimpleBuffer(size_t size) { resize(size); }
    CKPLSimpleBuffer(const CKPLSimpleBuffer&) = delete;
    CKPLSimpleBuffer& operator=(const CKPLSimpleBuffer&) = delete;
    CKPLSimpleBuffer(CKPLSimpleBuffer&& o) noexcept : m_data(o.m_data), m_size(o.m_size) {
        o.m_data = nullptr;
        o.m_size = 0;
    }
    ~CKPLSimpleBuffer() { resize(0); }

    void resize(size_t size);
    unsigned char* data() noexcept { return m_data; }
    const unsigned char* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }

private:
    unsigned char* m_data = nullptr;
    size_t m_size = 0;
    KPLAllocator m_alloc;
};

using CRawBuffer = CKPLSimpleBuffer;

}  // namespace KPL
