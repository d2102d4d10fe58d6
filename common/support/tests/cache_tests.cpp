/*
 * Drives CKPLCache, a keyed store bounded by total cost and by entry count, through adding,
 * finding, removing, pruning and changing limits. Most tests set small limits, make a few calls
 * and read back the order of use with keysOldestFirst, so a wrong eviction shows as a wrong list
 * of keys. Values that count their live instances show when the cache takes and gives up
 * references, and a warning callback collects what the cache reports in a global list. Later tests
 * grow the bucket table, compare a long random run with a list model and share one cache between
 * four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kplcache.h"
#include "kplrcobject.h"
#include "kplvector.h"

using namespace KPL;

namespace {

// Keeps a counter in the test equal to the number of live instances, so a leaked or early released
// reference shows up as a wrong count. The counter is a plain int: construction and destruction
// must not run in parallel on the same one.
class CCounted : public virtual IRCObject {
public:
    CCounted(int id, int* alive) : m_id(id), m_alive(alive) { ++*m_alive; }
    ~CCounted() override { --*m_alive; }
    int id() const { return m_id; }

private:
    int m_id;
    // Borrowed from the test and written by the destructor, so the int must still exist when the
    // last reference is dropped.
    int* m_alive;
};

struct CPlain {
    int a = 0;
    double b = 0;
};

// Function name and message of each warning, in order of arrival. It is cleared when a
// WarningScope starts, not when it ends.
std::vector<std::pair<std::string, std::string>> g_warnings;
int recordWarning(void*, const char* function, const char* message) {
    g_warnings.emplace_back(function, message);
    return 0;
}

// Clears the old records before installing the callback. The destructor installs no callback
// rather than the previous one, so scopes must not be nested.
struct WarningScope {
    WarningScope() {
        g_warnings.clear();
        setWarningCallback(&recordWarning, nullptr);
    }
    ~WarningScope() { setWarningCallback(nullptr, nullptr); }
};

// Walks the entries without counting as a use: the tests call it between operations and the
// eviction order stays as it was.
template <class T>
std::vector<uint64_t> keysOldestFirst(const CKPLCache<T>& c) {
    std::vector<uint64_t> keys;
    c.forEachOldestFirst([&](uint64_t k, const T&, uint64_t) { keys.push_back(k); });
    return keys;
}

}  // namespace

TEST(Cache, EvictsLeastRecentlyUsedByCost) {
    // A limit of 0 means no limit, so here only the cost decides.
    CKPLCache<int> c(100, 0);
    EXPECT_TRUE(c.add(1, 10, 40));
    EXPECT_TRUE(c.add(2, 20, 40));
    int out = -1;
    EXPECT_TRUE(c.find(1, out));  // 1 becomes the newest
    EXPECT_EQ(out, 10);
    EXPECT_TRUE(c.add(3, 30, 40));  // 40 + 40 + 40 > 100: the oldest (2) goes
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(c.getTotalCost(), 80u);
    out = -1;
    EXPECT_FALSE(c.find(2, out));
    EXPECT_EQ(out, -1);  // a miss leaves the out value alone
    // Entries 1 and 3 hold 80. Neither 80 + 100 nor 40 + 100 fits in 100, so both must go before 0
    // + 100 does.
    EXPECT_TRUE(c.add(4, 40, 100));  // exactly the limit: everything else goes
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{4}));
    // The refusal has to come before any room is made, or entry 4 would be lost for a value that
    // is never stored.
    EXPECT_FALSE(c.add(5, 50, 101));  // costlier than the limit: not stored, nothing evicted
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{4}));
}

TEST(Cache, EvictsByCountAndReplacesKeys) {
    CKPLCache<int> c(0, 3);
    for (uint64_t k = 1; k <= 3; ++k) c.add(k, int(k), 5);
    c.add(2, 200, 7);  // same key: new value and cost, becomes the newest
    int out = 0;
    EXPECT_TRUE(c.find(2, out));
    EXPECT_EQ(out, 200);
    // The room is made first, so the count limit evicts the oldest even for a replacement.
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{3, 2}));
    // 5 for key 3 plus 7 for the new value of key 2; the 5 of the value it replaced has been taken
    // off.
    EXPECT_EQ(c.getTotalCost(), 12u);
    c.add(4, 4, 1);
    // Key 4 found two entries and evicted nothing. Key 5 finds three, which is the limit, so key 3
    // goes.
    c.add(5, 5, 1);
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{2, 4, 5}));
    EXPECT_EQ(c.getCount(), 3u);
    EXPECT_TRUE(c.remove(4));
    EXPECT_FALSE(c.remove(4));
    // 7 + 1 + 1 less the 1 of key 4. The second, failed removal must not take anything off again.
    EXPECT_EQ(c.getTotalCost(), 8u);
}

TEST(Cache, LimitsSetLaterPruneAtOnce) {
    CKPLCache<int> c;
    for (uint64_t k = 0; k < 10; ++k) c.add(k, 0, 10);
    EXPECT_EQ(c.getCount(), 10u);
    // Ten entries cost 100. Evicting stops at the first total that fits: 60 is still over 55, 50
    // is not.
    c.setCostLimit(55);
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{5, 6, 7, 8, 9}));
    c.setCountLimit(3);  // the count must end below the limit
    EXPECT_EQ(keysOldestFirst(c), (std::vector<uint64_t>{8, 9}));
    // Setting both limits to 0 lifts them, so the ten new entries join the two that are left.
    c.setCountLimit(0);
    c.setCostLimit(0);
    for (uint64_t k = 20; k < 30; ++k) c.add(k, 0, 1000);
    EXPECT_EQ(c.getCount(), 12u);
    // The total is 2 * 10 + 10 * 1000 = 10020. The two cheap entries are the oldest and go first,
    // then seven of the others, until 3000 is left. The argument also stays in force as the new
    // cost limit.
    c.prune(3000);
    EXPECT_EQ(c.getCount(), 3u);
    EXPECT_EQ(c.getCostLimit(), 3000u);
}

TEST(Cache, TakeReportsAccountingWhenNothingLeftToEvict) {
    WarningScope w;
    CKPLCache<shared_ptr<IRCObject>> c(10, 0);
    int alive = 0;
    c.add(1, makeObject<CCounted>(1, &alive), 5);
    c.add(2, makeObject<CCounted>(2, &alive), 5);
    EXPECT_TRUE(g_warnings.empty());
    // This overload makes room for a cost, unlike the one with a key, which looks up a value.
    // Since 0 + 20 is over 10 even in an empty cache, it evicts both entries, finds nothing more
    // to evict and warns once.
    c.take(20);  // more room than the limit can ever give
    EXPECT_EQ(c.getCount(), 0u);
    EXPECT_EQ(alive, 0);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0].first, "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IRCObject> >::take");
    EXPECT_EQ(g_warnings[0].second, "Cache accounting incorrect!");
    c.take(5);  // fits now: no warning
    EXPECT_EQ(g_warnings.size(), 1u);
}

// Warnings carry these names, so their spelling is fixed: class or struct before library types,
// built-in types bare, no space after a comma and a space between two closing brackets.
TEST(Cache, FunctionNames) {
    EXPECT_EQ(std::string(detail::cacheFunctionName(
                  "static const char* KPL::CKPLCache<T>::functionName(const char*) [with T = "
                  "KPL::shared_ptr<KPL::ICmmProfile>]",
                  "take")),
              "KPL::CKPLCache<class KPL::shared_ptr<class KPL::ICmmProfile> >::take");
    EXPECT_EQ(std::string(CKPLCache<CKPLVector<float, 1>>::functionName("prune")),
              "KPL::CKPLCache<class KPL::CKPLVector<float,1> >::prune");
    EXPECT_EQ(std::string(CKPLCache<unsigned char>::functionName("take")), "KPL::CKPLCache<unsigned char>::take");
    EXPECT_EQ(std::string(CKPLCache<shared_ptr<IRCObject>>::functionName("prune")),
              "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IRCObject> >::prune");
    // A pair is a struct, what it holds keeps its own kind.
    EXPECT_EQ(std::string((CKPLCache<std::pair<shared_ptr<IRCObject>, bool>>::functionName("take"))),
              "KPL::CKPLCache<struct std::pair<class KPL::shared_ptr<class KPL::IRCObject>,bool> >::take");
}

TEST(Cache, ReferencesFollowEntries) {
    int alive = 0;
    {
        CKPLCache<shared_ptr<CCounted>> c(0, 2);
        c.add(1, makeObject<CCounted>(1, &alive), 1);
        c.add(2, makeObject<CCounted>(2, &alive), 1);
        // Object 99 exists only to be replaced: the hit below overwrites the last reference to it,
        // which brings the live count from 3 back to 2.
        shared_ptr<CCounted> out = makeObject<CCounted>(99, &alive);
        EXPECT_TRUE(c.take(1, out));  // a hit hands out a new reference, releasing what out held
        EXPECT_EQ(out->id(), 1);
        EXPECT_EQ(out->getRefCount(), 2);
        EXPECT_EQ(alive, 2);
        c.add(3, makeObject<CCounted>(3, &alive), 1);  // evicts and releases 2 (1 was used last)
        EXPECT_EQ(alive, 2);
        c.add(4, makeObject<CCounted>(4, &alive), 1);  // evicts 1: our reference keeps it
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(out->getRefCount(), 1);
        out.reset();
        EXPECT_EQ(alive, 2);
        c.clear();
        EXPECT_EQ(alive, 0);
        // Left in the cache on purpose, so that the end of the block tests the destructor and not
        // clear().
        c.add(5, makeObject<CCounted>(5, &alive), 1);
    }
    EXPECT_EQ(alive, 0);  // destruction releases what is left
}

TEST(Cache, PlainAndVectorValues) {
    CKPLCache<CPlain> plain(0, 0);
    plain.add(7, CPlain{3, 1.5}, 1);
    CPlain p;
    EXPECT_TRUE(plain.get(7, p));
    EXPECT_EQ(p.a, 3);
    EXPECT_EQ(p.b, 1.5);

    CKPLCache<CKPLVector<float, 1>> vectors(100, 0);
    CKPLVector<float, 1> v{1.f, 2.f, 3.f};
    vectors.add(1, v, 60);
    // 60 + 60 is over 100, so the first vector is evicted.
    vectors.add(2, CKPLVector<float, 1>{4.f}, 60);
    CKPLVector<float, 1> out;
    EXPECT_FALSE(vectors.find(1, out));
    EXPECT_TRUE(vectors.find(2, out));
    EXPECT_EQ(out.size(), 1u);

    // Entries of cost 0 never press on a cost limit; the count limit of 1 is what evicts here.
    CKPLCache<unsigned char> bytes(0, 1);
    bytes.add(1, 'a', 0);
    bytes.add(2, 'b', 0);
    unsigned char b = 0;
    EXPECT_FALSE(bytes.find(1, b));
    EXPECT_TRUE(bytes.find(2, b));
    EXPECT_EQ(b, 'b');
}

// The table has 16 buckets up to 256 entries, 256 up to 4096 entries and 65535 beyond that. Each
// growth has to move the existing entries to their new buckets, or later lookups would miss them.
TEST(Cache, BucketLadderKeepsEveryKeyReachable) {
    CKPLCache<uint64_t> c;
    EXPECT_EQ(c.getBucketCount(), 16u);
    for (uint64_t k = 0; k < 256; ++k) c.add(k * 2 + 1, k, 1);  // odd keys only
    EXPECT_EQ(c.getBucketCount(), 16u);
    c.add(9999, 0, 1);
    EXPECT_EQ(c.getBucketCount(), 256u);
    // 256 entries, key 9999 and these 3839 make exactly 4096, the last count that stays at 256
    // buckets.
    for (uint64_t k = 256; k < 4095; ++k) c.add(k * 2 + 1, k, 1);
    EXPECT_EQ(c.getCount(), 4096u);
    EXPECT_EQ(c.getBucketCount(), 256u);
    c.add(uint64_t(1) << 40, 0, 1);
    EXPECT_EQ(c.getBucketCount(), 65535u);
    // At k = 4999 this meets key 9999 again and replaces its value 0 with 4999, which is why the
    // loop below can expect k for each odd key.
    for (uint64_t k = 4095; k < 70000; ++k) c.add(k * 2 + 1, k, 1);
    EXPECT_EQ(c.getBucketCount(), 65535u);  // never more
    uint64_t out = 0;
    for (uint64_t k = 0; k < 70000; ++k) {
        ASSERT_TRUE(c.find(k * 2 + 1, out)) << k;
        ASSERT_EQ(out, k);
    }
    EXPECT_TRUE(c.find(9999, out));
    EXPECT_TRUE(c.find(uint64_t(1) << 40, out));
}

TEST(Cache, RandomOperationsMatchModel) {
    // Model: a list from oldest to newest with costs.
    struct Entry {
        uint64_t key;
        int value;
        uint64_t cost;
    };
    // The fixed seed makes a failing step repeat on the next run.
    std::mt19937 rng(99);
    CKPLCache<int> c(500, 20);
    std::list<Entry> model;
    uint64_t costLimit = 500, countLimit = 20;
    // Summed afresh on each call, so the model has no running total that could drift in the same
    // way as the cache's.
    auto total = [&] {
        uint64_t t = 0;
        for (auto& e : model) t += e.cost;
        return t;
    };
    // The count loop uses >= because it leaves a place for an entry about to come. With a cost of
    // 0 it stands for a change of limits, where a limit of 3 likewise leaves 2 entries.
    auto makeRoom = [&](uint64_t cost) {
        while (costLimit && costLimit < total() + cost && !model.empty()) model.pop_front();
        while (countLimit && model.size() >= countLimit && !model.empty()) model.pop_front();
    };
    for (int step = 0; step < 20000; ++step) {
        const uint64_t key = rng() % 60;
        const int op = int(rng() % 10);
        if (op < 5) {
            const uint64_t cost = rng() % 120;
            const int value = int(rng());
            const bool stored = c.add(key, value, cost);
            ASSERT_EQ(stored, !(costLimit && cost > costLimit));
            if (stored) {
                // Room is made while the old entry with this key still counts, in the same order
                // as the cache; erasing it first could spare an entry that the cache evicts.
                makeRoom(cost);
                auto it = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
                if (it != model.end()) model.erase(it);
                model.push_back({key, value, cost});
            }
        } else if (op < 8) {
            int out = 0;
            auto it = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
            ASSERT_EQ(c.find(key, out), it != model.end());
            if (it != model.end()) {
                ASSERT_EQ(out, it->value);
                // A hit makes the entry the newest; splice moves the node to the end without
                // copying it.
                model.splice(model.end(), model, it);
            }
        } else if (op == 8) {
            auto it = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
            ASSERT_EQ(c.remove(key), it != model.end());
            if (it != model.end()) model.erase(it);
        } else {
            // About one time in three a limit is lifted, otherwise the cost limit is 200 to 999
            // and the count limit 1 to 30.
            costLimit = rng() % 3 ? 200 + rng() % 800 : 0;
            countLimit = rng() % 3 ? 1 + rng() % 30 : 0;
            c.setLimits(costLimit, countLimit);
            makeRoom(0);
        }
        std::vector<uint64_t> expect;
        for (auto& e : model) expect.push_back(e.key);
        ASSERT_EQ(keysOldestFirst(c), expect) << "step " << step;
        ASSERT_EQ(c.getTotalCost(), total());
    }
}

TEST(Cache, ConcurrentUseKeepsAccounting) {
    CKPLCache<shared_ptr<IRCObject>> c(1000, 50);
    int alive = 0;  // touched only under the cache's lock (construction and destruction happen there or here)
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<shared_ptr<IRCObject>> objects;
    for (int i = 0; i < 64; ++i) objects.push_back(makeObject<CCounted>(i, &alive));
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own generator, since std::mt19937 must not be shared without a
            // lock. The thread number is the seed and is captured by value because the loop goes
            // on changing it.
            std::mt19937 rng{uint32_t(t)};
            for (int i = 0; i < 5000; ++i) {
                const uint64_t key = rng() % 64;
                shared_ptr<IRCObject> out;
                if (rng() % 2)
                    c.add(key, objects[key], 1 + rng() % 40);
                else if (c.find(key, out))
                    made++;
            }
        });
    // The totals and reference counts below mean something only once no thread can change them.
    for (auto& t : threads) t.join();
    EXPECT_LE(c.getCount(), 50u);
    EXPECT_LE(c.getTotalCost(), 1000u);
    uint64_t sum = 0;
    c.forEachOldestFirst([&](uint64_t, const shared_ptr<IRCObject>&, uint64_t cost) { sum += cost; });
    EXPECT_EQ(sum, c.getTotalCost());
    c.clear();
    // The test's own vector holds the one remaining reference; a higher count would be one that
    // the cache failed to release.
    for (auto& o : objects) EXPECT_EQ(o->getRefCount(), 1);
}

TEST(Cache, FindOrAddKeepsAnAcceptedEntryAndReplacesAnother) {
    CKPLCache<int, CKPLSpinLock> cache(3, 0);
    int out = 0;
    // The key is absent, so the predicate has nothing to judge: 10 is stored and handed out, and
    // false says that no entry was kept.
    EXPECT_FALSE(cache.findOrAdd(1, 10, 1, [](int) { return true; }, out));
    EXPECT_EQ(out, 10);
    cache.add(2, 20, 1);
    // Entry 1 is accepted: kept, and now the most recently used.
    EXPECT_TRUE(cache.findOrAdd(1, 11, 1, [](int v) { return v == 10; }, out));
    EXPECT_EQ(out, 10);
    // Entry 2 is refused: it takes the new value.
    EXPECT_FALSE(cache.findOrAdd(2, 21, 1, [](int v) { return v == 99; }, out));
    EXPECT_EQ(out, 21);
    // The total is now 3, exactly the limit, so nothing goes. The order is 1, 2, 3, because
    // replacing entry 2 made it newer than entry 1.
    cache.add(3, 30, 1);
    cache.add(4, 40, 1);  // over the cost limit of 3: the oldest (1) goes
    EXPECT_FALSE(cache.contains(1));
    EXPECT_TRUE(cache.find(2, out));
    EXPECT_EQ(out, 21);
    EXPECT_EQ(cache.getCount(), 3u);
}
