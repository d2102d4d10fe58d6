// The resource id caches and the macro caches (see pcl5idcache.h).
#include "pcl5idcache.h"

#include <algorithm>

#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Stores macros under numbers and byte strings in two hash tables and ties two names to one macro
// through raw link pointers. Entries are allocated singly, so their addresses hold until they are
// removed, and the links depend on that. A link is either mutual between two entries or points
// from a string entry to itself; whoever frees or relinks an entry must clear the partner's side
// first. An entry with null data is an alias whose bytes come from its partner, so
// CPcl5MacroCaches removes such entries in several places once their link is gone.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5idcache";

// Clears both sides of the entry's association.
void unlink(Pcl5CacheEntry* e) {
    if (!e->link) return;
    // A self-linked entry has no other side to clear.
    if (e->link != e) e->link->link = nullptr;
    e->link = nullptr;
}

}  // namespace

uint32_t pcl5HashString(const uint8_t* bytes, int32_t length) {
    if (length <= 0) pcl5Fail("hash_string: invalid string length", kPlace, __LINE__);
    if (!bytes) pcl5Fail("hash_string: NULL string pointer", kPlace, __LINE__);
    uint32_t h = 0;
    for (int32_t i = 0; i < length; ++i) {
        h = h * 16 + bytes[i];
        // One multiplication does both PJW steps: the top four bits are cleared and also folded in
        // at bit 4. The hash then stays below 2^28, so the next multiplication by 16 loses no
        // bits. "AB" gives 65 * 16 + 66 = 1106, which is bucket 33.
        h ^= (h >> 28) * 0x10000010u;
    }
    return h % kPcl5CacheBuckets;
}

// --- Id cache ------------------------------------------------------------------------

Pcl5CacheEntry* CPcl5IdCache::find(uint32_t id) const {
    // Bucket and comparison both use the low 16 bits, so 0x10005 finds the entry with id 5.
    for (const auto& e : m_buckets[bucketOf(id)])
        if (e->id == uint16_t(id)) return e.get();
    return nullptr;
}

Pcl5CacheEntry* CPcl5IdCache::insert(uint16_t id, Pcl5CacheEntry entry) {
    if (find(id)) pcl5Fail("pcl5_id_cache_insert_macro: macro with id currently exists", kPlace, __LINE__);
    entry.id = id;
    // The entry passed in may be a copy of a linked one; a new entry starts without a partner.
    entry.link = nullptr;
    entry.byString = false;
    auto& chain = m_buckets[bucketOf(id)];
    chain.push_front(std::make_unique<Pcl5CacheEntry>(std::move(entry)));
    return chain.front().get();
}

void CPcl5IdCache::remove(uint32_t id) {
    auto& chain = m_buckets[bucketOf(id)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if ((*it)->id != uint16_t(id)) continue;
        // The partner must let go before the erase, or its link would point to freed memory.
        if ((*it)->link && (*it)->link != it->get()) (*it)->link->link = nullptr;
        chain.erase(it);
        return;
    }
}

// The pointers are a snapshot in bucket order, newest first within a bucket; removing an entry
// makes its pointer here invalid.
std::vector<Pcl5CacheEntry*> CPcl5IdCache::entries() const {
    std::vector<Pcl5CacheEntry*> out;
    for (const auto& chain : m_buckets)
        for (const auto& e : chain) out.push_back(e.get());
    return out;
}

// --- String-id cache -----------------------------------------------------------------

int32_t pcl5CompareStringIds(const uint8_t* first, int32_t firstLength, const uint8_t* second, int32_t secondLength) {
    // Negative lengths compare no bytes. When one id is the start of the other the lengths decide:
    // "AB" against "ABC" gives 2 - 3 = -1.
    const int32_t common = std::max(0, std::min(firstLength, secondLength));
    for (int32_t i = 0; i < common; ++i)
        if (first[i] != second[i]) return int32_t(first[i]) - int32_t(second[i]);
    return firstLength - secondLength;
}

namespace {

bool sameStringId(const std::string& a, const std::string& b) {
    return pcl5CompareStringIds(reinterpret_cast<const uint8_t*>(a.data()), int32_t(a.size()),
                                reinterpret_cast<const uint8_t*>(b.data()), int32_t(b.size())) == 0;
}

}  // namespace

Pcl5CacheEntry* CPcl5StringIdCache::find(const std::string& string) const {
    // The hash treats length 0 as an error, so an empty string is answered here as not found.
    if (string.empty()) return nullptr;
    const uint32_t b = pcl5HashString(reinterpret_cast<const uint8_t*>(string.data()), int32_t(string.size()));
    for (const auto& e : m_buckets[b])
        if (sameStringId(e->string, string)) return e.get();
    return nullptr;
}

Pcl5CacheEntry* CPcl5StringIdCache::insert(const std::string& string, Pcl5CacheEntry entry) {
    // Hashing comes first, so an empty string ends in the error before anything is removed.
    const uint32_t b = pcl5HashString(reinterpret_cast<const uint8_t*>(string.data()), int32_t(string.size()));
    remove(string);
    entry.string = string;
    entry.link = nullptr;
    entry.byString = true;
    auto& chain = m_buckets[b];
    chain.push_front(std::make_unique<Pcl5CacheEntry>(std::move(entry)));
    return chain.front().get();
}

void CPcl5StringIdCache::remove(const std::string& string) {
    if (string.empty()) return;
    auto& chain =
        m_buckets[pcl5HashString(reinterpret_cast<const uint8_t*>(string.data()), int32_t(string.size()))];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if ((*it)->string != string) continue;
        if ((*it)->link && (*it)->link != it->get()) (*it)->link->link = nullptr;
        chain.erase(it);
        return;
    }
}

std::vector<Pcl5CacheEntry*> CPcl5StringIdCache::entries() const {
    std::vector<Pcl5CacheEntry*> out;
    for (const auto& chain : m_buckets)
        for (const auto& e : chain) out.push_back(e.get());
    return out;
}

// --- Macro caches --------------------------------------------------------------------

Pcl5CacheEntry* CPcl5MacroCaches::entryOf(const Pcl5MacroId& name) const {
    return name.byString ? m_strings.find(name.string) : m_ids.find(name.id);
}

Pcl5MacroData CPcl5MacroCaches::open(const Pcl5MacroId& name) const {
    const Pcl5CacheEntry* macro = nullptr;
    if (!name.byString) {
        const Pcl5CacheEntry* e = m_ids.find(name.id);
        // A number without its own data is an alias and runs its partner's bytes; the partner may
        // be null, which the check below catches.
        if (e) macro = e->data ? e : e->link;
    } else if (const Pcl5CacheEntry* s = m_strings.find(name.string)) {
        if (!s->data || s->id != kPcl5NoMacroId)
            macro = s->link;
        else if (s->link == s)
            macro = s;
    }
    if (!macro || !macro->data || macro->data->empty()) return nullptr;
    return macro->data;
}

Pcl5CacheEntry* CPcl5MacroCaches::define(const Pcl5MacroId& name) {
    Pcl5CacheEntry fresh;
    // Empty but not null: null data would mark the entry as an alias.
    fresh.data = std::make_shared<const std::vector<uint8_t>>();
    if (name.byString) {
        if (name.string.empty()) return nullptr;
        // The insert below would free the old entry too, but only removeString also removes a
        // partner left without data.
        removeString(name.string);
        // The initial id 0 is a valid macro number, so the entry has to say explicitly that it has
        // none.
        fresh.id = kPcl5NoMacroId;
        return m_strings.insert(name.string, std::move(fresh));
    }
    if (Pcl5CacheEntry* e = m_ids.find(name.id)) {
        // The entry is reused because a partner may point to it. It gets a new byte vector, and
        // the old one is not altered.
        e->data = fresh.data;
        e->permanent = false;
        return e;
    }
    return m_ids.insert(name.id, std::move(fresh));
}

void CPcl5MacroCaches::load(const Pcl5ResourceId& id, const Pcl5MacroData& data) {
    if (!data) return;
    Pcl5CacheEntry e;
    e.data = data;
    e.permanent = true;
    if (id.name.empty()) {
        // insert fails on an id that is present, so the old macro has to go first.
        removeNumeric(id.number);
        m_ids.insert(id.number, std::move(e));
        return;
    }
    removeString(id.name);
    e.id = kPcl5NoMacroId;
    m_strings.insert(id.name, std::move(e));
    if (id.number != kPcl5NoMacroId) {
        Pcl5MacroId numeric;
        numeric.id = id.number;
        // The string entry must already be stored, as associate does nothing without it. For name
        // "LOGO" and number 12 with no entry 12, an alias 12 is created, and opening 12 follows
        // its link to the bytes of "LOGO".
        associate(numeric, id.name);
    }
}

void CPcl5MacroCaches::removeNumeric(uint32_t id) { m_ids.remove(id); }

void CPcl5MacroCaches::removeString(const std::string& string) {
    Pcl5CacheEntry* e = m_strings.find(string);
    if (!e) return;
    Pcl5CacheEntry* partner = e->link;
    if (partner && partner != e) {
        // Both sides are cleared before the partner is removed; otherwise a string partner would
        // lead the recursion back to this entry.
        partner->link = nullptr;
        e->link = nullptr;
        if (!partner->data) removeEntry(partner);
    }
    m_strings.remove(string);
}

void CPcl5MacroCaches::removeEntry(Pcl5CacheEntry* entry) {
    if (!entry) return;
    if (entry->byString)
        removeString(std::string(entry->string));
    else
        removeNumeric(entry->id);
}

void CPcl5MacroCaches::remove(const Pcl5MacroId& name) {
    if (name.byString)
        removeString(name.string);
    else
        removeNumeric(name.id);
}

void CPcl5MacroCaches::removeAll(bool all) {
    // The string-id cache first: removing an entry may remove its alias.
    for (;;) {
        // The list is taken anew after each removal, since removeString may free a second string
        // entry that an older list still names. Each pass removes at least one entry, so the loop
        // ends.
        const std::vector<Pcl5CacheEntry*> list = m_strings.entries();
        auto it = std::find_if(list.begin(), list.end(), [&](Pcl5CacheEntry* e) { return all || !e->permanent; });
        if (it == list.end()) break;
        removeString(std::string((*it)->string));
    }
    // Associations of the id cache are dissolved and its aliases removed.
    for (Pcl5CacheEntry* e : m_ids.entries()) unlink(e);
    // With the links gone an entry without data can reach no macro, so it goes even if it is
    // permanent. The next loop takes a new list because this one frees entries.
    for (Pcl5CacheEntry* e : m_ids.entries())
        if (!e->data) m_ids.remove(e->id);
    for (Pcl5CacheEntry* e : m_ids.entries())
        if (all || !e->permanent) m_ids.remove(e->id);
}

void CPcl5MacroCaches::setPermanent(const Pcl5MacroId& name, bool permanent) {
    Pcl5CacheEntry* e = entryOf(name);
    if (!e) return;
    e->permanent = permanent;
    // By string, the linked entry follows.
    if (name.byString && e->link) e->link->permanent = permanent;
}

void CPcl5MacroCaches::associate(const Pcl5MacroId& current, const std::string& string) {
    Pcl5CacheEntry* s = m_strings.find(string);
    // The string must name an existing entry with no association yet; otherwise nothing changes.
    if (!s || s->link) return;
    if (!current.byString) {
        Pcl5CacheEntry* m = m_ids.find(current.id);
        if (!m) m = m_ids.insert(current.id, Pcl5CacheEntry());
        // An entry names one partner at a time: an older association is dissolved.
        unlink(m);
        // open reads this id to tell that the string stands for a numbered macro and follows the
        // link.
        s->id = current.id;
        s->link = m;
        m->link = s;
        return;
    }
    if (current.string == string) {
        // Both names are the same string, so the entry becomes its own partner, which lets open
        // run it by that name.
        s->link = s;
        return;
    }
    Pcl5CacheEntry* t = m_strings.find(current.string);
    if (!t) {
        Pcl5CacheEntry alias;
        alias.id = kPcl5NoMacroId;
        // s stays valid across this insert, as adding an entry does not move the others.
        t = m_strings.insert(current.string, std::move(alias));
    }
    unlink(t);
    s->link = t;
    t->link = s;
}

void CPcl5MacroCaches::deleteAssociation(const Pcl5MacroId& current) {
    Pcl5CacheEntry* p = entryOf(current);
    if (!p || !p->link) return;
    Pcl5CacheEntry* q = p->link;
    if (q != p) {
        // Cleared before q is removed, or removing a string entry could free p as well while it is
        // still in use here.
        q->link = nullptr;
        if (!q->data) removeEntry(q);
    }
    // q may be freed by now, so p must drop its link before removeEntry could follow it. If number
    // 12 is an alias of "LOGO", the string keeps its data and stays, while entry 12 is removed.
    p->link = nullptr;
    if (!p->data) removeEntry(p);
}

}  // namespace TulnOrvo
