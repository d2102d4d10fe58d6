// The SDK hash table: a power-of-two array of buckets holding singly linked
// entries that keep their key's 32-bit hash. The bucket of an entry is its
// hash AND (bucket count - 1). The array doubles once the entry count passes
// bucketCount * loadFactor / 32767 (24575 gives three quarters).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kplhash.h"
#include "kplrcobject.h"
#include "kplstring.h"

namespace KPL {

// Hash and equality of a key type. Narrow strings hash their bytes with the
// SDK's byte hash and compare length and bytes; wide strings do the same over
// their UTF-16 bytes; integers, enumerations, pointers and shared pointers
// hash their value.
template <class K, class = void>
struct CHashTraits;

struct CNarrowStringHashTraits {
    static uint32_t hash(std::string_view s) noexcept { return hashString(s); }
    static bool equal(std::string_view a, std::string_view b) noexcept { return a == b; }
};
template <>
struct CHashTraits<KPLSysString> : CNarrowStringHashTraits {};
template <>
struct CHashTraits<std::string> : CNarrowStringHashTraits {};

template <>
struct CHashTraits<KPLString> {
    static uint32_t hash(std::u16string_view s) noexcept {
        return hashBytes(s.data(), uint32_t(s.size() * sizeof(char16_t)));
    }
    static bool equal(std::u16string_view a, std::u16string_view b) noexcept { return a == b; }
};

namespace detail {
inline uint32_t mixHash64(uint64_t v) noexcept {
    // Keeps sequential keys in distinct buckets while spreading patterned ones.
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return uint32_t(v);
}
}  // namespace detail

template <class K>
struct CHashTraits<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
    static uint32_t hash(K v) noexcept { return detail::mixHash64(uint64_t(v)); }
    static bool equal(K a, K b) noexcept { return a == b; }
};

template <class P>
struct CHashTraits<P*> {
    static uint32_t hash(const P* p) noexcept { return detail::mixHash64(uint64_t(uintptr_t(p))); }
    static bool equal(const P* a, const P* b) noexcept { return a == b; }
};

template <class T>
struct CHashTraits<shared_ptr<T>> {
    static uint32_t hash(const shared_ptr<T>& p) noexcept { return detail::mixHash64(uint64_t(uintptr_t(p.get()))); }
    static bool equal(const shared_ptr<T>& a, const shared_ptr<T>& b) noexcept { return a.get() == b.get(); }
};

// The untyped part of every hash table: the bucket array and its accounting.
class CCustomHashTable {
public:
    static constexpr uint32_t kDefaultBuckets = 64;
    static constexpr double kDefaultLoadFactor = 24575.0;  // of 32767

    CCustomHashTable(const CCustomHashTable&) = delete;
    CCustomHashTable& operator=(const CCustomHashTable&) = delete;

    uint32_t getCount() const noexcept { return m_count; }
    uint32_t size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    uint32_t getBucketCount() const noexcept { return m_bucketCount; }
    uint32_t getBucketMask() const noexcept { return m_mask; }
    double getLoadFactor() const noexcept { return m_loadFactor; }

protected:
    struct CEntry {
        uint32_t hash;
        CEntry* next;
    };

    // A bucket count that is not a power of two is raised to the next one.
    explicit CCustomHashTable(uint32_t buckets = kDefaultBuckets, double loadFactor = kDefaultLoadFactor);
    // Frees the bucket array only: the typed table frees its entries first.
    ~CCustomHashTable();

    CEntry* bucketHead(uint32_t hash) const noexcept { return m_buckets ? m_buckets[hash & m_mask] : nullptr; }
    CEntry* const* buckets() const noexcept { return m_buckets; }
    // Links a new entry at the head of its bucket, growing the array first
    // when the new count would pass the load limit. Error 6 when the bucket
    // array cannot be had (nothing is linked then).
    void linkEntry(CEntry* entry);
    // Unlinks the entry from its bucket (it must be linked); the caller frees it.
    void unlinkEntry(CEntry* entry) noexcept;
    // Doubles the bucket array (from the smallest power of two not below the
    // current count) and relinks every entry; error 6 when memory runs out.
    void rehash();
    // Forgets every entry without freeing (the caller has freed them).
    void resetEntries() noexcept;

private:
    void allocateBuckets();

    CEntry** m_buckets = nullptr;
    uint32_t m_bucketCount;
    uint32_t m_mask;
    uint32_t m_count = 0;
    double m_loadFactor;
};

// A typed table from K to V. V must be copyable; the default value is what
// get answers for a missing key.
template <class K, class V, class Traits = CHashTraits<K>>
class CHashTable : public CCustomHashTable {
    struct CNode : CEntry {
        template <class KK, class VV>
        CNode(uint32_t h, KK&& k, VV&& v) : CEntry{h, nullptr}, key(std::forward<KK>(k)), value(std::forward<VV>(v)) {}
        K key;
        V value;
    };

public:
    explicit CHashTable(uint32_t buckets = kDefaultBuckets, double loadFactor = kDefaultLoadFactor,
                        const V& defaultValue = V())
        : CCustomHashTable(buckets, loadFactor), m_default(defaultValue) {}
    ~CHashTable() { clear(); }

    // Sets the value of an existing equal key, or inserts a new entry.
    template <class KK>
    void put(const KK& key, const V& value) {
        const uint32_t h = Traits::hash(key);
        if (CNode* n = findNode(key, h)) {
            n->value = value;
            return;
        }
        insertNew(h, K(key), value);
    }
    // As put, and answers the previous value (the default value for a new key).
    template <class KK>
    V exchange(const KK& key, const V& value) {
        const uint32_t h = Traits::hash(key);
        if (CNode* n = findNode(key, h)) {
            V old = std::move(n->value);
            n->value = value;
            return old;
        }
        insertNew(h, K(key), value);
        return m_default;
    }
    // The value of the equal key, or the default value.
    template <class KK>
    const V& get(const KK& key) const {
        const CNode* n = findNode(key, Traits::hash(key));
        return n ? n->value : m_default;
    }
    template <class KK>
    bool contains(const KK& key) const {
        return findNode(key, Traits::hash(key)) != nullptr;
    }
    // Copies the value out when the key is present.
    template <class KK>
    bool lookup(const KK& key, V& out) const {
        const CNode* n = findNode(key, Traits::hash(key));
        if (!n) return false;
        out = n->value;
        return true;
    }
    // A pointer to the stored value, null when absent (valid until the table changes).
    template <class KK>
    V* find(const KK& key) {
        CNode* n = findNode(key, Traits::hash(key));
        return n ? &n->value : nullptr;
    }
    template <class KK>
    const V* find(const KK& key) const {
        const CNode* n = findNode(key, Traits::hash(key));
        return n ? &n->value : nullptr;
    }
    // Removes the key and hands its value over; the default value when absent.
    template <class KK>
    V take(const KK& key) {
        CNode* n = findNode(key, Traits::hash(key));
        if (!n) return m_default;
        V v = std::move(n->value);
        unlinkEntry(n);
        delete n;
        return v;
    }
    template <class KK>
    bool remove(const KK& key) {
        CNode* n = findNode(key, Traits::hash(key));
        if (!n) return false;
        unlinkEntry(n);
        delete n;
        return true;
    }
    // Frees every entry, bucket by bucket from the first.
    void clear() noexcept {
        if (CEntry* const* b = buckets()) {
            for (uint32_t i = 0; i < getBucketCount(); ++i) {
                for (CEntry* e = b[i]; e;) {
                    CEntry* next = e->next;
                    delete static_cast<CNode*>(e);
                    e = next;
                }
            }
        }
        resetEntries();
    }

    const V& getDefaultValue() const noexcept { return m_default; }
    void setDefaultValue(const V& v) { m_default = v; }

    // Visits every entry in bucket order: f(const K&, V&).
    template <class F>
    void forEach(F&& f) {
        if (CEntry* const* b = buckets())
            for (uint32_t i = 0; i < getBucketCount(); ++i)
                for (CEntry* e = b[i]; e; e = e->next) {
                    CNode* n = static_cast<CNode*>(e);
                    f(static_cast<const K&>(n->key), n->value);
                }
    }
    template <class F>
    void forEach(F&& f) const {
        if (CEntry* const* b = buckets())
            for (uint32_t i = 0; i < getBucketCount(); ++i)
                for (const CEntry* e = b[i]; e; e = e->next)
                    f(static_cast<const CNode*>(e)->key, static_cast<const CNode*>(e)->value);
    }

    // A cursor over the entries in bucket order (for enumerators). The table
    // must not change while a cursor walks it.
    class CCursor {
    public:
        CCursor() = default;
        explicit CCursor(const CHashTable* t) : m_table(t) { reset(); }
        void reset() {
            m_entry = nullptr;
            m_bucket = 0;
            if (m_table) seek(m_table->buckets() ? m_table->buckets()[0] : nullptr);
        }
        bool atEnd() const noexcept { return m_entry == nullptr; }
        const K& key() const { return static_cast<const CNode*>(m_entry)->key; }
        const V& value() const { return static_cast<const CNode*>(m_entry)->value; }
        // Moves to the next entry: along the chain, then to the next non-empty bucket.
        void advance() {
            if (m_entry) seek(m_entry->next);
        }

    private:
        void seek(const CEntry* candidate) {
            while (!candidate) {
                if (!m_table->buckets() || ++m_bucket >= m_table->getBucketCount()) {
                    m_entry = nullptr;
                    return;
                }
                candidate = m_table->buckets()[m_bucket];
            }
            m_entry = candidate;
        }
        const CHashTable* m_table = nullptr;
        const CEntry* m_entry = nullptr;
        uint32_t m_bucket = 0;
    };

private:
    template <class KK>
    CNode* findNode(const KK& key, uint32_t h) const {
        for (CEntry* e = bucketHead(h); e; e = e->next) {
            CNode* n = static_cast<CNode*>(e);
            if (n->hash == h && Traits::equal(n->key, key)) return n;
        }
        return nullptr;
    }
    void insertNew(uint32_t h, K&& key, const V& value) {
        CNode* n = new CNode(h, std::move(key), value);
        try {
            linkEntry(n);
        } catch (...) {
            delete n;
            throw;
        }
    }

    V m_default;
};

}  // namespace KPL
