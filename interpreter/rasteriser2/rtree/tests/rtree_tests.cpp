// The R-tree: the worked cases, a random tree against a plain list of
// rectangles through inserts, searches and purges, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "gfxtest.h"
#include "rtree.h"

namespace {

// Drives the tree through a fixture that holds one root slot and wraps insertion, search, purge
// and walk so that results come back as collections of item pointers. The tests compare these with
// the expected items or with a plain list, and checkNode verifies the structure after changes.
// Marks set during a search stay in the tree until a purge, so a marking search comes before the
// purge that collects its items. The items are made-up pointers that nothing here dereferences.
class RtreeTest : public gfxtest::SharedJobTest {
protected:
    void TearDown() override {
        // The counter is global, so it is reset for the tests that follow.
        gRtreeFailAfter = -1;
        rtreeFree(ctx(), &root);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    void insert(const RtreeRect& r, void* item) { ASSERT_EQ(rtreeInsert(ctx(), &r, item, &root), 0); }
    // The items a search reports, marking those for which mark says so.
    std::set<void*> search(const RtreeRect& q, std::function<bool(void*)> mark = nullptr, int32_t* marked = nullptr) {
        struct U {
            std::set<void*> found;
            std::function<bool(void*)> mark;
        } u{{}, std::move(mark)};
        // The tree takes a plain function pointer, so the lambda cannot capture; what it needs
        // travels through the user pointer.
        RtreeSearch s{[](VmContext*, RtreeEntry* e, void* p) {
                          auto* u = static_cast<U*>(p);
                          u->found.insert(e->pointer);
                          if (u->mark && u->mark(e->pointer)) e->mark = 1;
                      },
                      &u, 0};
        rtreeSearch(ctx(), root, &q, &s);
        if (marked) *marked = s.marked;
        return u.found;
    }
    std::vector<void*> purge(int32_t wanted, int* error = nullptr) {
        std::vector<void*> seen;
        RtreePurge p{[](VmContext*, void* item, void* u) { static_cast<std::vector<void*>*>(u)->push_back(item); }, &seen,
                     0, wanted};
        const int e = rtreePurgeMarked(ctx(), &root, &p);
        if (error) *error = e;
        // Each removal must have reached the callback, including those made while a dissolved node
        // is being reinserted.
        EXPECT_EQ(p.removed, int32_t(seen.size()));
        return seen;
    }
    std::multiset<void*> walk() {
        // A multiset shows an item that is in the tree twice. Marked entries are missing, as the
        // walk skips them.
        std::multiset<void*> all;
        RtreeWalk w{[](VmContext*, RtreeEntry* e, void* u) {
                        static_cast<std::multiset<void*>*>(u)->insert(e->pointer);
                        return 1;
                    },
                    &all};
        rtreeForEach(ctx(), root, &w);
        return all;
    }
    // Counts, levels, parents, covering rectangles and the minimum fill below the root.
    void checkNode(const RtreeNode* n, const RtreeNode* parent, int level) {
        ASSERT_EQ(n->parent, parent);
        // A level of -1 accepts the root's height as it is. Further down each child must be
        // exactly one level lower, which puts the leaves at one depth.
        if (level >= 0) { ASSERT_EQ(n->level, level); }
        int count = 0;
        for (const RtreeEntry& e : n->entries) {
            if (!e.pointer) continue;
            ++count;
            if (n->level == 0) continue;
            const auto* c = static_cast<const RtreeNode*>(e.pointer);
            for (const RtreeEntry& g : c->entries) {
                if (!g.pointer) continue;
                // The parent's box has to contain the child's entries but may be larger; a tight
                // fit is not asked for.
                ASSERT_TRUE(e.rect.x0 <= g.rect.x0 && e.rect.y0 <= g.rect.y0 && e.rect.x1 >= g.rect.x1 &&
                            e.rect.y1 >= g.rect.y1);
            }
            checkNode(c, n, n->level - 1);
        }
        ASSERT_EQ(count, n->count);
        // The root is exempt from the minimum: after its first split it has just two entries.
        if (parent) { ASSERT_GE(n->count, kRtreeMinimum); }
    }
    RtreeNode* root = nullptr;
};

// Adding 8 keeps item 0 from being null, which the tree takes for an empty slot. p / 8 - 1 gives
// the index back.
void* item(intptr_t i) { return reinterpret_cast<void*>(i * 8 + 8); }

TEST_F(RtreeTest, TheTwentyFirstInsertionSplitsTheRoot) {
    for (int i = 0; i < 20; ++i) insert(RtreeRect{i * 10, 0, i * 10 + 5, 5}, item(i));
    ASSERT_EQ(root->level, 0);
    insert(RtreeRect{300, 0, 305, 5}, item(20));
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->count, 2);
    for (const RtreeEntry& e : root->entries)
        if (e.pointer) { EXPECT_GE(static_cast<RtreeNode*>(e.pointer)->count, 10); }
    checkNode(root, nullptr, 1);
    EXPECT_EQ(walk().size(), 21u);
}

TEST_F(RtreeTest, EdgesTouchAndMarkedEntriesHide) {
    insert(RtreeRect{0, 0, 9, 9}, item(1));
    insert(RtreeRect{20, 20, 29, 29}, item(2));
    // The query starts at x 9, the box's inclusive last column, so they meet. The next one, 10 to
    // 19, fits exactly between the two boxes.
    EXPECT_EQ(search(RtreeRect{9, 5, 15, 6}), std::set<void*>{item(1)});
    EXPECT_TRUE(search(RtreeRect{10, 10, 19, 19}).empty());
    int32_t marked = 0;
    // Marking does not hide an entry from the search that marks it, so both are found here and
    // only item 1 afterwards.
    EXPECT_EQ(search(RtreeRect{0, 0, 100, 100}, [](void* p) { return p == item(2); }, &marked).size(), 2u);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(search(RtreeRect{0, 0, 100, 100}), std::set<void*>{item(1)});
    EXPECT_EQ(walk(), std::multiset<void*>{item(1)});
    // Five are asked for, but the purge ends when no marked leaf is left.
    EXPECT_EQ(purge(5), std::vector<void*>{item(2)});
    EXPECT_EQ(walk(), std::multiset<void*>{item(1)});
    RtreeRect r;
    rtreeRectFromBox(ctx(), &r, 3, 4, 10, 20);
    EXPECT_EQ(r.x0, 3);
    EXPECT_EQ(r.y0, 4);
    EXPECT_EQ(r.x1, 9);
    EXPECT_EQ(r.y1, 19);
}

TEST_F(RtreeTest, APurgeDissolvesAnUnderfullLeaf) {
    // Two leaves: items 0..19 far left, 20..39 far right (after splits).
    for (int i = 0; i < 40; ++i) insert(RtreeRect{i < 20 ? i : 10000 + i, 0, i < 20 ? i : 10000 + i, 0}, item(i));
    // All boxes have y0 == y1 == 0, so every area is 0: the choice of a leaf falls to the first
    // slot and a split is balanced by entry counts.
    ASSERT_GE(root->level, 1);
    int32_t marked = 0;
    // The query finds items 0 to 19, and the index taken from the pointer limits the marks to 0 to
    // 14.
    search(RtreeRect{0, 0, 100, 0}, [](void* p) { return reinterpret_cast<intptr_t>(p) / 8 - 1 < 15; }, &marked);
    EXPECT_EQ(marked, 15);
    std::vector<void*> seen = purge(100);
    // Items are purged in the order of the leaves, not of their numbers.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 15u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(seen[size_t(i)], item(i));
    const auto rest = walk();
    EXPECT_EQ(rest.size(), 25u);
    for (int i = 15; i < 40; ++i) EXPECT_EQ(rest.count(item(i)), 1u) << i;
    checkNode(root, nullptr, -1);
}

TEST_F(RtreeTest, RandomRectanglesAgainstAList) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(59);
    std::uniform_int_distribution<int32_t> pos(-1000, 1000), size(0, 60);
    std::vector<std::pair<RtreeRect, void*>> list;
    auto brute = [&](const RtreeRect& q) {
        std::set<void*> s;
        for (const auto& [r, p] : list)
            if (r.x0 <= q.x1 && q.x0 <= r.x1 && r.y0 <= q.y1 && q.y0 <= r.y1) s.insert(p);
        return s;
    };
    intptr_t next = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 400; ++i) {
            const int32_t x = pos(rng), y = pos(rng);
            const RtreeRect r{x, y, x + size(rng), y + size(rng)};
            list.emplace_back(r, item(next));
            insert(r, item(next++));
        }
        checkNode(root, nullptr, -1);
        for (int q = 0; q < 50; ++q) {
            const int32_t x = pos(rng), y = pos(rng);
            const RtreeRect r{x, y, x + 3 * size(rng), y + 3 * size(rng)};
            ASSERT_EQ(search(r), brute(r));
        }
        // Mark a third of what a wide query finds, purge, and compare again.
        const RtreeRect wide{-400, -400, 400, 400};
        std::set<void*> gone;
        search(wide, [&](void* p) {
            // Pointers are 8 * (i + 1), so this picks items whose i + 1 is a multiple of 3, such
            // as 2, 5 and 8.
            const bool m = reinterpret_cast<intptr_t>(p) % 3 == 0;
            if (m) gone.insert(p);
            return m;
        });
        // Asking for exactly the number marked leaves no hidden entry behind, so the next round
        // can compare searches with the list again.
        const std::vector<void*> seen = purge(int32_t(gone.size()));
        EXPECT_EQ(std::set<void*>(seen.begin(), seen.end()), gone);
        EXPECT_EQ(seen.size(), gone.size());
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return gone.count(e.second) > 0; }),
                   list.end());
        checkNode(root, nullptr, -1);
        EXPECT_EQ(walk().size(), list.size());
        ASSERT_EQ(search(RtreeRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}), brute(RtreeRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}));
    }
}

TEST_F(RtreeTest, AllocationFailuresLeaveTheTreeAsItWas) {
    int failures = 0;
    for (int i = 0; i < 500; ++i) {
        const RtreeRect r{i * 7 % 311, i * 13 % 197, i * 7 % 311 + 4, i * 13 % 197 + 4};
        // 0 fails the first allocation of this insertion. One that allocates nothing leaves the
        // counter at 0, hence the reset right after it.
        gRtreeFailAfter = 0;
        const int e = rtreeInsert(ctx(), &r, item(i), &root);
        gRtreeFailAfter = -1;
        // Inserts that needed no node went in; the others left the tree as it was.
        if (e) {
            ASSERT_EQ(e, E_VMerror);
            ++failures;
            EXPECT_EQ(walk().size(), size_t(i));
            // When the very first insertion fails there is no root yet, because even the empty
            // leaf could not be had.
            if (root) checkNode(root, nullptr, -1);
            insert(r, item(i));
        }
        ASSERT_EQ(walk().size(), size_t(i) + 1);
    }
    checkNode(root, nullptr, -1);
    // 500 items in leaves of at most 20 need 25 leaves, so the first root and 24 splits already
    // make 25 failures; leaves left part full by splits add more.
    EXPECT_GT(failures, 25);  // every split of the run failed once
}

}  // namespace
