/*
 * Checks the hash table and the property set built on it. Random edits are applied to the table
 * and to a std::map side by side, and the two must agree after each step; the cursor then has to
 * reach the same entries. Further tests pin the moment of growth, the comparison of keys by length
 * and bytes, and the release of reference-counted values. The property tests cover replacing,
 * taking and enumerating by name.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "kplhashtable.h"
#include "kplproperties.h"

using namespace KPL;

namespace {

class CCounted : public virtual IRCObject {
public:
    // Counts live objects in an int that belongs to the test, which must outlive every reference
    // because the destructor writes to it.
    explicit CCounted(int* alive) : m_alive(alive) { ++*m_alive; }
    ~CCounted() override { --*m_alive; }

private:
    int* m_alive;
};

}  // namespace

TEST(HashTable, RandomEditsMatchModel) {
    // The last argument is the value returned for a missing key. Stored values run from 0 to
    // 99999, so -1 cannot be mistaken for one of them.
    CHashTable<KPLSysString, int> table(64, 24575.0, -1);
    std::map<std::string, int> model;
    // The fixed seed repeats the same edits on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(12345);
    // With 700 possible keys over 20000 steps, edits often meet keys already present, and the
    // table has to grow past its 64 buckets.
    auto key = [&] { return "k" + std::to_string(rng() % 700); };
    for (int step = 0; step < 20000; ++step) {
        const std::string k = key();
        const int v = int(rng() % 100000);
        switch (rng() % 6) {
            case 0:
            case 1:
                table.put(k, v);
                model[k] = v;
                break;
            case 2: {
                auto it = model.find(k);
                const int expect = it == model.end() ? -1 : it->second;
                // exchange stores the new value even when the key was missing, and returns the old
                // value or -1. The expected value is read before the model is updated.
                EXPECT_EQ(table.exchange(k, v), expect);
                model[k] = v;
                break;
            }
            case 3: {
                auto it = model.find(k);
                EXPECT_EQ(table.take(k), it == model.end() ? -1 : it->second);
                if (it != model.end()) model.erase(it);
                break;
            }
            case 4:
                EXPECT_EQ(table.remove(k), model.erase(k) == 1);
                break;
            default: {
                auto it = model.find(k);
                EXPECT_EQ(table.contains(k), it != model.end());
                EXPECT_EQ(table.get(k), it == model.end() ? -1 : it->second);
                break;
            }
        }
        // ASSERT ends the test at the first difference, since all later steps would build on a
        // table that no longer matches.
        ASSERT_EQ(table.getCount(), model.size()) << "step " << step;
    }
    // Every entry reached once by the cursor, and the array stayed a power of two.
    std::set<std::string> seen;
    for (CHashTable<KPLSysString, int>::CCursor c(&table); !c.atEnd(); c.advance()) {
        // insert reports false for a key seen before, so an entry visited twice fails here; the
        // size check after the loop catches entries left out.
        EXPECT_TRUE(seen.insert(std::string(c.key())).second);
        EXPECT_EQ(c.value(), model.at(std::string(c.key())));
    }
    EXPECT_EQ(seen.size(), model.size());
    const uint32_t n = table.getBucketCount();
    // A power of two shares no bit with the number below it: 128 & 127 is 0. The mask depends on
    // this to select a bucket.
    EXPECT_EQ(n & (n - 1), 0u);
    EXPECT_EQ(table.getBucketMask(), n - 1);
}

TEST(HashTable, GrowsOnceLoadPassesThreeQuarters) {
    CHashTable<uint32_t, uint32_t> table;  // 64 buckets, 24575/32767
    EXPECT_EQ(table.getBucketCount(), 64u);
    // 64 * 24575 / 32767 = 47.998: the 48th entry passes the limit.
    for (uint32_t i = 0; i < 47; ++i) table.put(i, i);
    EXPECT_EQ(table.getBucketCount(), 64u);
    table.put(47u, 47u);
    EXPECT_EQ(table.getBucketCount(), 128u);
    for (uint32_t i = 48; i < 1000; ++i) table.put(i, i * 3);
    // The values i and i * 3 tell apart entries stored before and after the first doubling; both
    // kinds must survive the later ones.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(table.get(i), i < 48 ? i : i * 3);
    // A bucket count that is not a power of two is rounded up.
    CHashTable<uint32_t, int> odd(100);
    EXPECT_EQ(odd.getBucketCount(), 128u);
}

TEST(HashTable, NarrowKeysCompareLengthAndBytes) {
    CHashTable<KPLSysString, int> table;
    // The explicit length makes the zero byte and the b part of the key, so this entry stays
    // separate from "a".
    table.put(std::string_view("a\0b", 3), 1);
    table.put(std::string_view("a"), 2);
    table.put(std::string_view("A"), 3);
    EXPECT_EQ(table.getCount(), 3u);
    EXPECT_EQ(table.get(std::string_view("a\0b", 3)), 1);
    EXPECT_EQ(table.get("a"), 2);
    EXPECT_EQ(table.get("a\0c"), 2);  // a C string stops at its zero
    EXPECT_FALSE(table.contains(std::string_view("a\0c", 3)));
}

TEST(HashTable, ReferencesFollowEntries) {
    int alive = 0;
    {
        CHashTable<KPLSysString, shared_ptr<CCounted>> table;
        auto a = makeObject<CCounted>(&alive);
        table.put("a", a);
        table.put("b", makeObject<CCounted>(&alive));
        // One reference is held by the local pointer and one by the table.
        EXPECT_EQ(a->getRefCount(), 2);
        table.put("a", makeObject<CCounted>(&alive));  // replacing releases the old value
        EXPECT_EQ(a->getRefCount(), 1);
        EXPECT_FALSE(table.get("missing"));
        // take hands the table's reference over to the caller, so the count of 1 below is b alone.
        shared_ptr<CCounted> b = table.take("b");
        EXPECT_EQ(b->getRefCount(), 1);
        // The three are the object held by a, its replacement in the table, and b. Once both
        // locals are reset, only the replacement is left.
        EXPECT_EQ(alive, 3);
        a.reset();
        b.reset();
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);  // destruction frees every entry
}

TEST(Properties, InsertReplaceLookupRemoveAndEnumerate) {
    CKPLProperties props;
    EXPECT_EQ(props.table().getBucketCount(), 64u);
    props.setProperty("Rotate", PValue(int32_t(90)));
    props.setProperty("Title", PValue(KPLSysString("Doc")));
    props.setProperty("Rotate", PValue(int32_t(180)));
    EXPECT_EQ(props.getCount(), 2u);
    // Starting as a bool shows that a successful lookup replaces both the type and the value.
    PValue v(true);
    EXPECT_TRUE(props.getProperty("Rotate", v));
    EXPECT_EQ(v.getInt(), 180);
    // A failed lookup returns false and must leave the caller's value alone.
    PValue untouched(int32_t(7));
    EXPECT_FALSE(props.getProperty("Nope", untouched));
    EXPECT_EQ(untouched.getInt(), 7);
    EXPECT_TRUE(props.get("Nope").isEmpty());

    for (int i = 0; i < 100; ++i) props.setProperty("p" + std::to_string(i), PValue(int32_t(i)));
    std::set<std::string> names;
    auto e = props.createKeyEnumerator();
    EXPECT_EQ(e->getCount(), 102u);
    KPLSysString name;
    while (e->next(&name)) EXPECT_TRUE(names.insert(std::string(name)).second);
    EXPECT_EQ(names.size(), 102u);
    EXPECT_TRUE(names.count("Title"));
    e->reset();
    EXPECT_TRUE(e->skip(0));
    // Skipping 101 of 102 names leaves one. next accepts null and still moves past that name, so
    // the following call finds nothing.
    EXPECT_TRUE(e->skip(101));
    EXPECT_TRUE(e->next(nullptr));
    EXPECT_FALSE(e->next(&name));
    e->reset();
    // Only 102 names remain after the reset, so skipping 103 fails.
    EXPECT_FALSE(e->skip(103));

    // The narrow string stored earlier is read back as UTF-16. Taking also removes the entry, so a
    // second take gives an empty value.
    EXPECT_EQ(props.takeProperty("Title").getString(), u"Doc");
    EXPECT_TRUE(props.takeProperty("Title").isEmpty());
    EXPECT_TRUE(props.removeProperty("p5"));
    EXPECT_FALSE(props.removeProperty("p5"));
    // Title and p5 are gone from the 102 entries.
    EXPECT_EQ(props.getCount(), 100u);

    CKPLProperties empty;
    auto none = empty.createKeyEnumerator();
    EXPECT_EQ(none->getCount(), 0u);
    EXPECT_FALSE(none->next(&name));
    // Skipping nothing succeeds even with no entries, while skipping one does not.
    EXPECT_TRUE(none->skip(0));
    EXPECT_FALSE(none->skip(1));
}
