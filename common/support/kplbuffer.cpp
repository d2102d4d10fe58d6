/*
 * Owns a block of bytes whose allocated size follows its length: resize does the allocating, while
 * assign and append copy bytes in around it. A length of zero goes with a null pointer. Moves take
 * over the pointer, length and allocator and leave the source empty. A second, simpler buffer does
 * the same resizing with size_t lengths.
 */
#include "kplbuffer.h"

#include "kplerror.h"

namespace KPL {

namespace {
const char* const kPlace = "common\\export\\kplbuffer";
}

CKPLBuffer::CKPLBuffer(uint32_t size, bool zeroFill) {
    resize(size);
    if (zeroFill) zero();
}

CKPLBuffer::CKPLBuffer(const void* data, uint32_t size) { assign(data, size); }

CKPLBuffer::CKPLBuffer(const CKPLBuffer& o) { assign(o.m_data, o.m_length); }

CKPLBuffer::CKPLBuffer(CKPLBuffer&& o) noexcept : m_data(o.m_data), m_length(o.m_length), m_alloc(o.m_alloc) {
    o.m_data = nullptr;
    o.m_length = 0;
}

CKPLBuffer& CKPLBuffer::operator=(const CKPLBuffer& o) {
    if (this != &o) assign(o.m_data, o.m_length);
    return *this;
}

CKPLBuffer& CKPLBuffer::operator=(CKPLBuffer&& o) noexcept {
    if (this != &o) {
        // The old block must go back through the old allocator, so this comes before m_alloc is
        // replaced.
        clear();
        m_data = o.m_data;
        m_length = o.m_length;
        m_alloc = o.m_alloc;
        o.m_data = nullptr;
        o.m_length = 0;
    }
    return *this;
}

CKPLBuffer::~CKPLBuffer() { clear(); }

void CKPLBuffer::clear() noexcept {
    if (m_data) m_alloc.free(m_data);
    m_data = nullptr;
    m_length = 0;
}

void CKPLBuffer::resize(uint32_t n) {
    if (n == m_length) return;
    if (n == 0) {
        clear();
        return;
    }
    void* p = m_data ? m_alloc.reallocate(m_data, n) : m_alloc.allocate(n);
    // The members are still unchanged here, so pointer and length keep their old values when this
    // throws.
    if (!p) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    m_data = static_cast<unsigned char*>(p);
    m_length = n;
}

void CKPLBuffer::assign(const void* data, uint32_t n) {
    // data may point into this buffer: move it to the front before resizing.
    const unsigned char* src = static_cast<const unsigned char*>(data);
    if (n && m_data && src >= m_data && src < m_data + m_length) {
        std::memmove(m_data, src, n);
        resize(n);
        return;
    }
    resize(n);
    if (n) std::memmove(m_data, data, n);
}

void CKPLBuffer::append(const void* data, uint32_t n) {
    if (!n) return;
    // Added in 64 bits so that a sum beyond UINT32_MAX is caught instead of wrapping to a small
    // length.
    uint64_t total = uint64_t(m_length) + n;
    if (total > UINT32_MAX) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    // data may point into this buffer
    const unsigned char* src = static_cast<const unsigned char*>(data);
    size_t offset = 0;
    bool inside = m_data && src >= m_data && src < m_data + m_length;
    // resize may move the block, which would leave src pointing at the old one. The offset finds
    // the same bytes in the new block.
    if (inside) offset = size_t(src - m_data);
    uint32_t old = m_length;
    resize(uint32_t(total));
    std::memmove(m_data + old, inside ? m_data + offset : src, n);
}

// Hands the block to the caller, who must release it to a matching allocator, since the destructor
// no longer knows of it.
unsigned char* CKPLBuffer::detach() noexcept {
    unsigned char* p = m_data;
    m_data = nullptr;
    m_length = 0;
    return p;
}

unsigned char* CKPLBuffer::at(uint32_t i) {
    // An index equal to the length is refused as well, so no pointer past the last byte is given
    // out.
    if (!m_data || i >= m_length) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return m_data + i;
}

const unsigned char* CKPLBuffer::at(uint32_t i) const {
    if (!m_data || i >= m_length) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return m_data + i;
}

void CKPLSimpleBuffer::resize(size_t size) {
    if (size == m_size) return;
    if (size == 0) {
        if (m_data) m_alloc.free(m_data);
        m_data = nullptr;
        m_size = 0;
        return;
    }
    void* p = m_data ? m_alloc.reallocate(m_data, size) : m_alloc.allocate(size);
    if (!p) throwKPLError(KPL_ERR_OUT_OF_MEMORY, "common\\export\\kplsimplebuffer", __LINE__);
    m_data = static_cast<unsigned char*>(p);
    m_size = size;
}

}  // namespace KPL
