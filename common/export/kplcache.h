// The SDK cache: values of type T under 64-bit keys, each entry with a 64-bit
// cost, evicted least recently used first against a cost limit and a count
// limit (0 means no limit). Every operation runs under the cache's own lock.
//
// T may be a shared pointer (a hit hands out a new reference; eviction
// releases the object) or any copyable value. Lock is the cache's own lock:
// the recursive critical section by default; a cache whose operations are
// short and hit from many threads may take a spin lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "kplallocator.h"
#include "kplerror.h"
#include "kpllock.h"
#include "kplstring.h"

namespace KPL {

namespace detail {
// The name of a cache operation as warnings report it, such as
// "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMShape> >::take", made
// from a compiler's pretty function text that ends in "[with T = ...]".
KPLSysString cacheFunctionName(const char* prettyFunction, const char* operation);
// The bucket count for an entry count: 16, then 256 above 256 entries, then
// 65,535 above 4,096 (a key's bucket is the key masked with the count less
// one, so the last table uses its even buckets only).
uint32_t cacheBucketCount(uint64_t entries) noexcept;
}  // namespace detail

template <class T, class Lock = CKPLCriticalSection>
class CKPLCache {
    using Guard = std::lock_guard<Lock>;

public:
    explicit CKPLCache(uint64_t costLimit = 0, uint64_t countLimit = 0)
        : m_costLimit(costLimit), m_countLimit(countLimit) {}
    CKPLCache(const CKPLCache&) = delete;
    CKPLCache& operator=(const CKPLCache&) = delete;
    ~CKPLCache() {
        clear();
        delete m_spare;
        kplFree(m_buckets);
    }

    // Stores the value under the key as the most recently used entry, after
    // making room (take). A value whose cost alone exceeds a set cost limit is
    // not stored (false). An entry of the same key gets the new value and cost.
    bool add(uint64_t key, const T& value, uint64_t cost) {
        Guard l(m_lock);
        return addLocked(key, value, cost);
    }
    bool insert(uint64_t key, const T& value, uint64_t cost) { return add(key, value, cost); }
    bool put(uint64_t key, const T& value, uint64_t cost) { return add(key, value, cost); }

    // One step of find and add: when the key's entry holds a value that
    // keep(value) accepts, that entry becomes the most recently used and its
    // value is copied into out (true); otherwise the value is added as add
    // does and copied into out (false).
    template <class Keep>
    bool findOrAdd(uint64_t key, const T& value, uint64_t cost, Keep&& keep, T& out) {
        Guard l(m_lock);
        if (CNode* n = findNode(key); n && keep(*n->value)) {
            moveToNewest(n);
            out = *n->value;
            return true;
        }
        addLocked(key, value, cost);
        out = value;
        return false;
    }

    // On a hit the entry becomes the most recently used and its value is
    // copied into out (the entry stays); a miss answers false, out untouched.
    bool find(uint64_t key, T& out) {
        Guard l(m_lock);
        CNode* n = findNode(key);
        if (!n) return false;
        moveToNewest(n);
        out = *n->value;
        return true;
    }
    bool get(uint64_t key, T& out) { return find(key, out); }
    bool take(uint64_t key, T& out) { return find(key, out); }
    bool lookup(uint64_t key, T& out) { return find(key, out); }
    bool contains(uint64_t key) const {
        Guard l(m_lock);
        return findNode(key) != nullptr;
    }

    // Makes room for an entry of that cost: evicts least recently used
    // entries while a cost limit is set and the total plus the cost exceeds
    // it, then while a count limit is set and the count has reached it.
    void take(uint64_t cost) {
        Guard l(m_lock);
        makeRoom(cost, "take");
    }
    // The same with no cost to add.
    void prune() {
        Guard l(m_lock);
        makeRoom(0, "prune");
    }
    // Stores a new cost limit and prunes.
    void prune(uint64_t costLimit) { setCostLimit(costLimit); }

    // Each setter prunes at once.
    void setCostLimit(uint64_t limit) {
        Guard l(m_lock);
        m_costLimit = limit;
        makeRoom(0, "prune");
    }
    void setCountLimit(uint64_t limit) {
        Guard l(m_lock);
        m_countLimit = limit;
        makeRoom(0, "prune");
    }
    void setLimits(uint64_t costLimit, uint64_t countLimit) {
        Guard l(m_lock);
        m_costLimit = costLimit;
        m_countLimit = countLimit;
        makeRoom(0, "prune");
    }

    // Removes the key's entry, releasing its value; false when absent.
    bool remove(uint64_t key) {
        Guard l(m_lock);
        CNode* n = findNode(key);
        if (!n) return false;
        evict(n);
        return true;
    }
    // Evicts every entry, releasing each value.
    void clear() {
        Guard l(m_lock);
        while (m_oldest) evict(m_oldest);
        delete m_spare;
        m_spare = nullptr;
    }

    uint64_t getCostLimit() const {
        Guard l(m_lock);
        return m_costLimit;
    }
    uint64_t getCountLimit() const {
        Guard l(m_lock);
        return m_countLimit;
    }
    uint64_t getTotalCost() const {
        Guard l(m_lock);
        return m_totalCost;
    }
    uint64_t getCount() const {
        Guard l(m_lock);
        return m_count;
    }
    uint32_t getBucketCount() const {
        Guard l(m_lock);
        return m_bucketCount;
    }
    // Keys from least to most recently used (for diagnostics and tests).
    template <class F>
    void forEachOldestFirst(F&& f) const {
        Guard l(m_lock);
        for (const CNode* n = m_oldest; n; n = n->newer) f(n->key, *n->value, n->cost);
    }

    // The name under which this instance reports its warnings.
    static const char* functionName(const char* operation) {
        static const KPLSysString take = detail::cacheFunctionName(__PRETTY_FUNCTION__, "take");
        static const KPLSysString prune = detail::cacheFunctionName(__PRETTY_FUNCTION__, "prune");
        return operation[0] == 't' ? take.c_str() : prune.c_str();
    }

private:
    bool addLocked(uint64_t key, const T& value, uint64_t cost) {
        if (m_costLimit != 0 && cost > m_costLimit) return false;
        makeRoom(cost, "take");
        if (CNode* n = findNode(key)) {
            n->value = value;
            m_totalCost = m_totalCost - n->cost + cost;
            n->cost = cost;
            moveToNewest(n);
            return true;
        }
        CNode* n = m_spare ? m_spare : new CNode;
        m_spare = nullptr;
        try {
            ensureBuckets(m_count + 1);
        } catch (...) {
            m_spare = n;
            throw;
        }
        n->key = key;
        n->cost = cost;
        n->value.emplace(value);
        linkNewest(n);
        n->chain = m_buckets[bucketOf(key)];
        m_buckets[bucketOf(key)] = n;
        ++m_count;
        m_totalCost += cost;
        return true;
    }

    struct CNode {
        uint64_t key = 0;
        uint64_t cost = 0;
        CNode* older = nullptr;
        CNode* newer = nullptr;
        CNode* chain = nullptr;
        std::optional<T> value;
    };

    uint32_t bucketOf(uint64_t key) const noexcept { return uint32_t(key) & (m_bucketCount - 1); }

    CNode* findNode(uint64_t key) const noexcept {
        if (!m_buckets) return nullptr;
        for (CNode* n = m_buckets[bucketOf(key)]; n; n = n->chain)
            if (n->key == key) return n;
        return nullptr;
    }

    void linkNewest(CNode* n) noexcept {
        n->older = m_newest;
        n->newer = nullptr;
        if (m_newest)
            m_newest->newer = n;
        else
            m_oldest = n;
        m_newest = n;
    }
    void unlinkList(CNode* n) noexcept {
        if (n->older)
            n->older->newer = n->newer;
        else
            m_oldest = n->newer;
        if (n->newer)
            n->newer->older = n->older;
        else
            m_newest = n->older;
        n->older = n->newer = nullptr;
    }
    void moveToNewest(CNode* n) noexcept {
        if (n == m_newest) return;
        unlinkList(n);
        linkNewest(n);
    }
    void unlinkChain(CNode* n) noexcept {
        for (CNode** link = &m_buckets[bucketOf(n->key)]; *link; link = &(*link)->chain) {
            if (*link == n) {
                *link = n->chain;
                n->chain = nullptr;
                return;
            }
        }
    }

    // Unlinks the entry, releases its value and keeps its storage as the
    // spare for the next insertion (freeing an older spare).
    void evict(CNode* n) {
        unlinkList(n);
        unlinkChain(n);
        m_totalCost -= n->cost;
        --m_count;
        n->value.reset();
        delete m_spare;
        m_spare = n;
    }

    // costLimit < totalCost + cost, without overflow.
    bool overCostLimit(uint64_t cost) const noexcept {
        return m_costLimit != 0 && (cost > m_costLimit || m_totalCost > m_costLimit - cost);
    }

    void makeRoom(uint64_t cost, const char* operation) {
        while (overCostLimit(cost)) {
            if (!m_oldest) {
                reportWarningMessage(functionName(operation), "Cache accounting incorrect!");
                return;
            }
            evict(m_oldest);
        }
        while (m_countLimit != 0 && m_count >= m_countLimit) {
            if (!m_oldest) {
                reportWarningMessage(functionName(operation), "Cache accounting incorrect!");
                return;
            }
            evict(m_oldest);
        }
    }

    void ensureBuckets(uint64_t entries) {
        const uint32_t wanted = detail::cacheBucketCount(entries);
        if (m_buckets && wanted <= m_bucketCount) return;
        CNode** fresh = static_cast<CNode**>(kplMalloc(size_t(wanted) * sizeof(CNode*)));
        if (!fresh) throwOutOfMemory();
        for (uint32_t i = 0; i < wanted; ++i) fresh[i] = nullptr;
        const uint32_t mask = wanted - 1;
        for (CNode* n = m_oldest; n; n = n->newer) {
            n->chain = fresh[uint32_t(n->key) & mask];
            fresh[uint32_t(n->key) & mask] = n;
        }
        kplFree(m_buckets);
        m_buckets = fresh;
        m_bucketCount = wanted;
    }

    mutable Lock m_lock;
    uint64_t m_costLimit;
    uint64_t m_countLimit;
    uint64_t m_totalCost = 0;
    uint64_t m_count = 0;
    CNode* m_oldest = nullptr;
    CNode* m_newest = nullptr;
    CNode** m_buckets = nullptr;
    uint32_t m_bucketCount = 16;
    CNode* m_spare = nullptr;
};

}  // namespace KPL
