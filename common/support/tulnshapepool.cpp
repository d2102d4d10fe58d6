// The shape block pool: power-of-two size classes of reusable blocks, each
// with a small header that also lets blocks made outside the pool be resized
// and freed through the same calls.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "domspanshape.h"
#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\support\\tulnshapes";
constexpr int kBins = 14;
constexpr size_t kSmallestBin = 512;
constexpr size_t kLargestBin = kSmallestBin << (kBins - 1);  // 4 MiB

// The header sits directly before the caller's bytes. capacity is what the block can hold, length
// what the caller last asked for, and link joins the idle blocks of one bin. resizable lets
// shapePoolResize grow the block with realloc.
struct BlockHeader {
    uint64_t capacity;
    uint64_t length;
    uint8_t unpooled;
    uint8_t resizable;
    uint8_t reserved[6];
    BlockHeader* link;
};
static_assert(sizeof(BlockHeader) == 32, "the block header is 32 bytes");

BlockHeader* headerOf(const void* block) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(BlockHeader));
}
void* dataOf(BlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(BlockHeader); }

// The smallest bin holding size bytes, or -1 above the largest.
int binFor(uint64_t size) {
    // Sizes 0 to 512 give bin 0, 513 gives bin 1 with 1024 bytes, and anything over 4194304 gives
    // -1.
    size_t bin = kSmallestBin;
    for (int i = 0; i < kBins; ++i, bin <<= 1)
        if (size <= bin) return i;
    return -1;
}

// One linked free list and one lock per bin, so threads working on different sizes do not wait for
// each other. m_idle counts the idle bytes of all bins together. pop leaves that total alone: its
// caller must follow a successful pop with takeIdle.
class ShapeBlockPool {
public:
    BlockHeader* pop(int bin) {
        CKPLSpinLockGuard guard(m_locks[bin]);
        BlockHeader* h = m_heads[bin];
        if (h) m_heads[bin] = h->link;
        return h;
    }
    void push(int bin, BlockHeader* h) {
        // The total rises before the block can be popped. In the other order another thread could
        // pop it and find too few bytes in takeIdle, which then throws.
        m_idle.fetch_add(shapePoolBinSize(bin));
        CKPLSpinLockGuard guard(m_locks[bin]);
        h->link = m_heads[bin];
        m_heads[bin] = h;
    }
    void takeIdle(size_t bytes) {
        if (m_idle.load() < bytes) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                                            "Internal error: Unexpected block total");
        m_idle.fetch_sub(bytes);
    }
    void flush() {
        for (int bin = 0; bin < kBins; ++bin) {
            CKPLSpinLockGuard guard(m_locks[bin]);
            while (BlockHeader* h = m_heads[bin]) {
                m_heads[bin] = h->link;
                const uint64_t size = kSmallestBin << bin;
                // At exit the total is only bookkeeping: never raise from here.
                m_idle.fetch_sub(m_idle.load() < size ? m_idle.load() : size);
                std::free(h);
            }
        }
    }
    uint64_t idle() const { return m_idle.load(); }

private:
    CKPLSpinLock m_locks[kBins];
    BlockHeader* m_heads[kBins] = {};
    std::atomic<uint64_t> m_idle{0};
};

// Never destroyed, so that shapes released late at exit still find it; its
// idle blocks are freed at exit.
ShapeBlockPool& pool() {
    static ShapeBlockPool* instance = [] {
        auto* p = new ShapeBlockPool();
        std::atexit([] { flushShapePool(); });
        return p;
    }();
    return *instance;
}

void checkCapacity(const BlockHeader* h, size_t size) {
    if (h->capacity < size) throwKPLError(KPL_ERR_PANIC, kPlace, __LINE__);
}

// Only the header is cleared; the bytes after it stay as malloc gave them.
BlockHeader* heapBlock(size_t capacity, bool pooledKind) {
    auto* h = static_cast<BlockHeader*>(std::malloc(capacity + sizeof(BlockHeader)));
    if (!h) return nullptr;
    std::memset(h, 0, sizeof(BlockHeader));
    h->capacity = capacity;
    h->unpooled = pooledKind ? 0 : 1;
    h->resizable = pooledKind ? 0 : 1;
    return h;
}

}  // namespace

size_t shapePoolBinSize(int index) {
    if (index < 0 || index >= kBins)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Internal error: Bad logic when finding the size for each bin");
    return kSmallestBin << index;
}

// A size that fits a bin gets the whole bin as capacity, which is what lets shapePoolFree put the
// block back: 700 bytes give bin 1, capacity 1024 and length 700. Larger sizes get a block of
// exactly that size. The contents are undefined, as a reused block still holds old data. Null
// means a size over 2^40 or no memory.
void* shapePoolAlloc(size_t size) {
    if (size > (uint64_t(1) << 40)) return nullptr;
    const int bin = binFor(size);
    BlockHeader* h = nullptr;
    if (bin < 0) {
        h = heapBlock(size, false);
    } else {
        h = pool().pop(bin);
        if (h)
            pool().takeIdle(shapePoolBinSize(bin));
        else
            h = heapBlock(shapePoolBinSize(bin), true);
    }
    if (!h) return nullptr;
    h->link = nullptr;
    h->length = size;
    checkCapacity(h, size);
    return dataOf(h);
}

void* shapePoolAllocZeroed(size_t size) {
    void* block = shapePoolAlloc(size);
    if (block) std::memset(block, 0, size);
    return block;
}

// Bypasses the bins. Capacity equals length, so shapePoolTrim returns such a block unchanged, and
// with resizable at 0 growth moves the data to a block from shapePoolAlloc.
void* shapeHeapAllocZeroed(size_t size) {
    if (size > (uint64_t(1) << 40)) return nullptr;
    auto* h = static_cast<BlockHeader*>(std::calloc(1, size + sizeof(BlockHeader)));
    if (!h) return nullptr;
    h->capacity = size;
    h->length = size;
    h->unpooled = 1;
    h->resizable = 0;
    return dataOf(h);
}

void shapePoolFree(void* block) noexcept {
    if (!block) return;
    BlockHeader* h = headerOf(block);
    const int bin = binFor(h->capacity);
    // A block joins a bin only when its capacity is exactly the bin size, because shapePoolAlloc
    // relies on that for popped blocks. The bin < 0 test must come before the shift.
    if (h->unpooled || bin < 0 || (kSmallestBin << bin) != h->capacity) {
        std::free(h);
        return;
    }
    pool().push(bin, h);
}

// On null the old block is untouched and still belongs to the caller; on success only the returned
// pointer may be used. Bytes gained by growing are not cleared.
void* shapePoolResize(void* block, size_t size) {
    if (!block) return shapePoolAlloc(size);
    BlockHeader* h = headerOf(block);
    if (h->capacity >= size) {
        h->length = size;
        return block;
    }
    if (size > (uint64_t(1) << 40)) return nullptr;
    if (h->resizable) {
        auto* grown = static_cast<BlockHeader*>(std::realloc(h, size + sizeof(BlockHeader)));
        if (!grown) return nullptr;
        grown->capacity = grown->length = size;
        return dataOf(grown);
    }
    void* fresh = shapePoolAlloc(size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, h->length);
    shapePoolFree(block);
    headerOf(fresh)->length = size;
    return fresh;
}

void* shapePoolTrim(void* block) {
    if (!block) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    BlockHeader* h = headerOf(block);
    if (h->length == h->capacity) return block;
    const size_t length = h->length;
    BlockHeader* result = nullptr;
    // With at least 4 MiB idle the block is cut down by realloc and leaves the pool. Below that
    // the data is copied out, and a pooled block goes back to its bin for reuse. Either way 700
    // bytes in a 1024 block end with capacity 700.
    if (pool().idle() >= kLargestBin) {
        result = static_cast<BlockHeader*>(std::realloc(h, length + sizeof(BlockHeader)));
        if (!result) return nullptr;
    } else {
        result = static_cast<BlockHeader*>(std::malloc(length + sizeof(BlockHeader)));
        if (!result) return nullptr;
        std::memcpy(result, h, sizeof(BlockHeader) + length);
        shapePoolFree(block);
    }
    result->capacity = length;
    result->unpooled = 1;
    result->resizable = 0;
    result->link = nullptr;
    checkCapacity(result, length);
    return dataOf(result);
}

void flushShapePool() { pool().flush(); }

uint64_t shapePoolIdleBytes() noexcept { return pool().idle(); }

size_t shapePoolCapacity(const void* block) noexcept { return block ? size_t(headerOf(block)->capacity) : 0; }

}  // namespace KPL
