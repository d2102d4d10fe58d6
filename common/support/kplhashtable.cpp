/*
 * Keeps the buckets of a chained hash table whose entries carry their own hash and next link.
 * Linking puts an entry at the head of its chain and doubles the buckets when the load limit would
 * be passed. The bucket count stays a power of two, so the mask can replace a division. The code
 * here frees the bucket array but not the entries, and an entry's hash must not change while it is
 * linked.
 */
#include "kplhashtable.h"

#include <cstring>

#include "kplallocator.h"
#include "kplerror.h"

namespace KPL {

namespace {
const char* const kPlace = "common\\support\\kplhashtable";

uint32_t roundUpToPowerOfTwo(uint32_t n) {
    if (n <= 1) return 1;
    uint32_t p = 1;
    while (p < n && p < 0x80000000u) p <<= 1;
    // 5 gives 8; values above 0x80000000 stay at 0x80000000.
    return p;
}
}  // namespace

CCustomHashTable::CCustomHashTable(uint32_t buckets, double loadFactor)
    : m_bucketCount(roundUpToPowerOfTwo(buckets)), m_mask(m_bucketCount - 1), m_loadFactor(loadFactor) {
    allocateBuckets();
}

CCustomHashTable::~CCustomHashTable() { kplFree(m_buckets); }

void CCustomHashTable::allocateBuckets() {
    m_buckets = static_cast<CEntry**>(kplMalloc(size_t(m_bucketCount) * sizeof(CEntry*)));
    if (!m_buckets) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    std::memset(m_buckets, 0, size_t(m_bucketCount) * sizeof(CEntry*));
}

void CCustomHashTable::linkEntry(CEntry* entry) {
    // The load factor is in units of 1/32767: 32767 allows one entry per bucket.
    const double limit = double(m_bucketCount) * m_loadFactor / 32767.0;
    // Must come before the bucket is chosen, since growing changes the mask.
    if (double(m_count) + 1.0 > limit && m_bucketCount < 0x80000000u) rehash();
    CEntry*& head = m_buckets[entry->hash & m_mask];
    entry->next = head;
    head = entry;
    ++m_count;
}

void CCustomHashTable::unlinkEntry(CEntry* entry) noexcept {
    for (CEntry** link = &m_buckets[entry->hash & m_mask]; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            entry->next = nullptr;
            --m_count;
            return;
        }
    }
}

void CCustomHashTable::rehash() {
    const uint32_t newCount = roundUpToPowerOfTwo(m_bucketCount) * 2;
    CEntry** fresh = static_cast<CEntry**>(kplMalloc(size_t(newCount) * sizeof(CEntry*)));
    // Thrown before anything is changed, so the old table stays whole.
    if (!fresh) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    std::memset(fresh, 0, size_t(newCount) * sizeof(CEntry*));
    const uint32_t newMask = newCount - 1;
    for (uint32_t i = 0; i < m_bucketCount; ++i) {
        for (CEntry* e = m_buckets[i]; e;) {
            CEntry* next = e->next;
            e->next = fresh[e->hash & newMask];
            // With 16 buckets hash 21 sits in bucket 5, with 32 in bucket 21.
            fresh[e->hash & newMask] = e;
            e = next;
        }
    }
    kplFree(m_buckets);
    m_buckets = fresh;
    m_bucketCount = newCount;
    m_mask = newMask;
}

void CCustomHashTable::resetEntries() noexcept {
    if (m_buckets) std::memset(m_buckets, 0, size_t(m_bucketCount) * sizeof(CEntry*));
    m_count = 0;
}

}  // namespace KPL
