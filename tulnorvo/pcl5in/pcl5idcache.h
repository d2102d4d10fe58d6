// The emulation's resource id caches: 37-bucket tables mapping a 16-bit id
// (the id cache) or a byte string (the string-id cache) to an entry, and
// the two macro caches over them with their associations (a numeric id or
// another string naming the same macro), temporary and permanent entries.
//
// Errors: 124 "PCL5 Processing Error: %1 at stream position %2".
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "orvofonts.h"

namespace TulnOrvo {

constexpr uint32_t kPcl5CacheBuckets = 37;

// The bucket of a string id: its PJW hash modulo 37. A length of 0 or less,
// or no bytes, is error 124.
uint32_t pcl5HashString(const uint8_t* bytes, int32_t length);
// Byte-string ids in order: the first differing bytes' difference (as
// unsigned values), else the first length less the second.
int32_t pcl5CompareStringIds(const uint8_t* first, int32_t firstLength, const uint8_t* second, int32_t secondLength);

enum : int32_t { kPcl5EntryOwner = 0, kPcl5EntryMacro = 1, kPcl5EntryPattern = 2 };

// The numeric id a string-id entry holds when it names no numeric macro.
constexpr uint16_t kPcl5NoMacroId = 0xFFFF;

struct Pcl5CacheEntry {
    int32_t kind = kPcl5EntryMacro;
    uint16_t id = 0;
    std::string string;
    bool permanent = false;
    // The macro's bytes; null for an alias, reached through its link.
    Pcl5MacroData data;
    // The entry of the other name of the same macro, or null.
    Pcl5CacheEntry* link = nullptr;
    bool byString = false;  // held by the string-id cache
};

class CPcl5IdCache {
public:
    static uint32_t bucketOf(uint32_t id) { return (id & 0xFFFF) % kPcl5CacheBuckets; }
    // Ids compare as 16-bit values.
    Pcl5CacheEntry* find(uint32_t id) const;
    // Error 124 when the id is present.
    Pcl5CacheEntry* insert(uint16_t id, Pcl5CacheEntry entry);
    // Frees the entry; its partner's link is cleared.
    void remove(uint32_t id);
    std::vector<Pcl5CacheEntry*> entries() const;
    size_t chainLength(uint32_t bucket) const { return m_buckets[bucket % kPcl5CacheBuckets].size(); }

private:
    std::array<std::list<std::unique_ptr<Pcl5CacheEntry>>, kPcl5CacheBuckets> m_buckets;
};

class CPcl5StringIdCache {
public:
    Pcl5CacheEntry* find(const std::string& string) const;
    // An entry of the same string is freed first.
    Pcl5CacheEntry* insert(const std::string& string, Pcl5CacheEntry entry);
    void remove(const std::string& string);
    std::vector<Pcl5CacheEntry*> entries() const;
    size_t chainLength(uint32_t bucket) const { return m_buckets[bucket % kPcl5CacheBuckets].size(); }

private:
    std::array<std::list<std::unique_ptr<Pcl5CacheEntry>>, kPcl5CacheBuckets> m_buckets;
};

// A macro's name as the commands give it.
struct Pcl5MacroId {
    bool byString = false;
    uint16_t id = 0;
    std::string string;
};

// The macro id cache and the macro string-id cache.
class CPcl5MacroCaches {
public:
    CPcl5IdCache& ids() { return m_ids; }
    CPcl5StringIdCache& strings() { return m_strings; }
    const CPcl5IdCache& ids() const { return m_ids; }
    const CPcl5StringIdCache& strings() const { return m_strings; }

    // The entry the name gives, or null.
    Pcl5CacheEntry* entryOf(const Pcl5MacroId& name) const;
    // The bytes of the macro the name runs, or null when none is found (an
    // alias without partner, a macro without data or with empty data).
    Pcl5MacroData open(const Pcl5MacroId& name) const;
    // A temporary macro of the name with empty data: the string's old macro is
    // freed; a numeric one keeps its entry and link.
    Pcl5CacheEntry* define(const Pcl5MacroId& name);
    // A permanent macro of a stored id: by number, or by string with the
    // number it was associated with (kPcl5NoMacroId for none).
    void load(const Pcl5ResourceId& id, const Pcl5MacroData& data);

    void remove(const Pcl5MacroId& name);
    void removeEntry(Pcl5CacheEntry* entry);
    // Every macro (all) or every temporary one.
    void removeAll(bool all);
    void setPermanent(const Pcl5MacroId& name, bool permanent);
    // ESC & n # W operations 5 and 21.
    void associate(const Pcl5MacroId& current, const std::string& string);
    void deleteAssociation(const Pcl5MacroId& current);

private:
    void removeNumeric(uint32_t id);
    void removeString(const std::string& string);

    CPcl5IdCache m_ids;
    CPcl5StringIdCache m_strings;
};

}  // namespace TulnOrvo
