// The allocator: size classes, pages, coalescing and reuse; segments; frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "vmprivate.h"

using vmtest::Job;

namespace {

// The page trees are red-black trees by address, the colour in bit 0 of a
// page's first word: after any sequence of insertions and removals the root
// is black, no red page has a red child, every path down has as many black
// pages, the links agree and the pages come in address order.
int blackHeight(const VmPageHdr* p, const VmPageHdr* parent, bool* ok) {
    if (!p) return 1;
    if (p->parent != parent) *ok = false;
    const bool black = p->word0 & 1u;
    if (!black && ((p->left && !(p->left->word0 & 1u)) || (p->right && !(p->right->word0 & 1u)))) *ok = false;
    if ((p->left && p->left >= p) || (p->right && p->right <= p)) *ok = false;
    const int l = blackHeight(p->left, p, ok), r = blackHeight(p->right, p, ok);
    if (l != r) *ok = false;
    return l + (black ? 1 : 0);
}

TEST(Allocator, PageTreesStayRedBlackTreesInAddressOrder) {
    std::vector<VmPageHdr> pages(500);
    for (VmPageHdr& p : pages) p = VmPageHdr{(1u << 8) | (11u << 1), 0, nullptr, nullptr, nullptr};
    std::mt19937 random(166);
    std::vector<bool> in(pages.size());
    VmPageHdr* root = nullptr;
    for (int step = 0; step < 4000; ++step) {
        const size_t i = random() % pages.size();
        if (in[i]) {
            ASSERT_EQ(pageTreeRemove(&root, &pages[i]), 0);
        } else {
            ASSERT_EQ(pageTreeInsert(&root, &pages[i]), 0);
        }
        in[i] = !in[i];
        if (step % 97 == 0 || step > 3990) {
            bool ok = true;
            blackHeight(root, nullptr, &ok);
            ASSERT_TRUE(ok) << step;
            ASSERT_TRUE(!root || (root->word0 & 1u)) << step;
            std::vector<VmPageHdr*> walked, want;
            for (VmPageHdr* p = pageTreeMin(root); p; p = pageTreeSuccessor(p)) walked.push_back(p);
            for (size_t k = 0; k < pages.size(); ++k)
                if (in[k]) want.push_back(&pages[k]);
            ASSERT_EQ(walked, want) << step;
            ASSERT_EQ(pageTreeMax(root), want.empty() ? nullptr : want.back());
        }
    }
    // Every page keeps its count and kind under the colour.
    for (const VmPageHdr& p : pages) {
        EXPECT_EQ(vmPageCount(&p), 1u);
        EXPECT_EQ(vmPageKind(&p), 11u);
    }
    // A page twice, a page that is not there, null arguments.
    size_t k = 0;
    while (!in[k]) ++k;
    EXPECT_EQ(pageTreeInsert(&root, &pages[k]), E_undefinedresult);
    size_t out = 0;
    while (in[out]) ++out;
    EXPECT_EQ(pageTreeRemove(&root, &pages[out]), E_undefined);
    EXPECT_EQ(pageTreeInsert(nullptr, &pages[out]), E_typecheck);
    EXPECT_EQ(pageTreeRemove(&root, nullptr), E_typecheck);
}

TEST(Allocator, SizeClassesReuseFreedBlocksAtOnce) {
    Job job;
    VmContext* ctx = job.ctx;
    void* a = memAlloc(ctx, 40);
    memFree(ctx, a);
    void* b = memAlloc(ctx, 40);
    EXPECT_EQ(a, b);
    memFree(ctx, b);
    void* z = memAlloc(ctx, 0);
    ASSERT_NE(z, nullptr);
    memFree(ctx, z);
}

// A free block keeps its size in its first eight bytes: an empty request
// still gets that room, or freeing it would write over the next block's tags.
TEST(Allocator, AnEmptyPoolBlockFreedBetweenLiveOnesLeavesThemWhole) {
    Job job;
    VmContext* ctx = job.ctx;
    memFree(ctx, memAlloc(ctx, 8));  // the pools are made on first use
    VmPool* pool = &ctx->pools.large;
    const int64_t before = pageTreePages(pool->pages);
    auto* a = static_cast<uint8_t*>(vmPoolAlloc(ctx, pool, 0, 64, PK_GENERAL));
    void* z = vmPoolAlloc(ctx, pool, 0, 0, PK_GENERAL);
    auto* c = static_cast<uint8_t*>(vmPoolAlloc(ctx, pool, 0, 64, PK_GENERAL));
    ASSERT_TRUE(a && z && c);
    std::memset(a, 0x11, 64);
    std::memset(c, 0x33, 64);
    // c's start tag and size, which walks over the pool read (the low half of
    // its tag word is the end tag of the block below, which the free changes).
    uint8_t header[6];
    std::memcpy(header, c - 6, sizeof header);
    vmPoolFree(ctx, pool, 0, z);
    EXPECT_EQ(std::memcmp(header, c - 6, sizeof header), 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(c[i], 0x33) << i;
    vmPoolFree(ctx, pool, 64, c);
    vmPoolFree(ctx, pool, 64, a);
    EXPECT_EQ(pageTreePages(pool->pages), before);
}

TEST(Allocator, LargeBlocksTakeWholePagesAndGiveThemBack) {
    Job job;
    VmContext* ctx = job.ctx;
    VmPool& large = ctx->pools.large;
    const int64_t before = pageTreePages(large.pages);
    void* one = memAlloc(ctx, 65480);
    EXPECT_EQ(pageTreePages(large.pages), before + 1);
    void* two = memAlloc(ctx, 65481);
    EXPECT_EQ(pageTreePages(large.pages), before + 3);
    memFree(ctx, one);
    memFree(ctx, two);
    EXPECT_EQ(pageTreePages(large.pages), before);
}

TEST(Allocator, FreedNeighboursCoalesceIntoOneFreeBlock) {
    Job job;
    VmContext* ctx = job.ctx;
    VmPool& large = ctx->pools.large;
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(memAlloc(ctx, 1000));
    void* keep = memAlloc(ctx, 1000);  // keeps the page alive
    const int64_t freeBefore = vmFreeTreeSize(large.root);
    // Free in an order that merges below, above and on both sides.
    for (int i : {1, 3, 2, 0, 5, 4}) memFree(ctx, blocks[size_t(i)]);
    EXPECT_EQ(vmFreeTreeSize(large.root), freeBefore + 6 * 1016);
    // The merged space serves one request of the whole size at the old place.
    void* big = memAlloc(ctx, 6 * 1016 - 16);
    EXPECT_EQ(big, blocks[0]);
    memFree(ctx, big);
    memFree(ctx, keep);
}

void countBlock(VmContext*, void*, void* count) { ++*static_cast<int*>(count); }

// A block that takes the top free block of its page whole leaves slack
// behind it and sets the frontier at its own end. Freed, it must bring the
// frontier down to the start of the free space, or a save hides that space
// and the restore walks from inside a free block (its poisoned body under
// the address checker).
TEST(Allocator, AFreedBlockWithSlackBehindItTakesTheFrontierDown) {
    struct Case {
        int kind;
        int64_t slack;
    };
    for (const Case& k : {Case{PK_STRINGS, 8}, Case{PK_STRINGS, 16}, Case{PK_OBJECTS, 16}, Case{PK_DICTS, 96}}) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << ", slack " << k.slack);
        Job job;
        VmContext* ctx = job.ctx;
        VmPool pool{};
        pool.frontier = pool.hint = 1;
        void* keep = vmPoolAlloc(ctx, &pool, 1, 40, k.kind);  // keeps the page in the pool
        ASSERT_NE(keep, nullptr);
        ASSERT_NE(pool.root, nullptr);
        const size_t n = size_t(pool.root->size - k.slack);
        void* top = vmPoolAlloc(ctx, &pool, 1, n - 8, k.kind);
        ASSERT_NE(top, nullptr);
        const uintptr_t A = uintptr_t(top) - 8;
        ASSERT_EQ(pool.root, nullptr) << "the free block is taken whole";
        ASSERT_EQ(pool.frontier, A + n);
        vmPoolFree(ctx, &pool, n - 8, top);
        EXPECT_EQ(pool.frontier, A);
        ASSERT_NE(pool.root, nullptr);
        EXPECT_EQ(pool.root->addr, A);
        // A save keeps the free space at the frontier usable; its restore
        // walks the one block made after it.
        VmPool snap{};
        vmSnapshotPool(ctx, &pool, &snap);
        EXPECT_NE(pool.root, nullptr);
        void* after = vmPoolAlloc(ctx, &pool, 1, 64, k.kind);
        EXPECT_EQ(after, top);
        int visited = 0;
        vmPoolDiscardWalk(ctx, &pool, &snap, countBlock, &visited);
        EXPECT_EQ(visited, 1);
        EXPECT_EQ(pool.frontier, snap.frontier);
        vmPoolFree(ctx, &pool, 40, keep);
        EXPECT_EQ(pool.pages, nullptr) << "the page is whole again and goes back";
        vmFreeTree(ctx, pool.root);
        pageTreeFreeAll(ctx, &pool.pages);
    }
}

// A model of one pool: its free blocks in a tree built the plain way (a
// block taken out and put back from the root on every change), its pages
// and the slack left behind blocks taken whole. The pool must hand out the
// model's addresses and hold the model's tree, node for node.
class PoolModel {
public:
    struct Node {
        Node* left = nullptr;
        Node* right = nullptr;
        int64_t size = 0;
        uintptr_t addr = 0;
    };

    explicit PoolModel(int64_t minRemainder) : e_(minRemainder) {}
    ~PoolModel() { drop(root_); }

    // The address the pool should give for a request, or 0 when it adds a
    // page first (the model learns the page from the pool afterwards).
    bool needsPage(size_t n) const { return !root_ || root_->size < int64_t(n); }

    void addPage(uintptr_t base, size_t bytes) {
        pages_[base + 32] = base + bytes - 8;
        Node* x = new Node;
        x->addr = base + 32;
        x->size = int64_t(bytes) - 40;
        split(root_, x->addr, &x->left, &x->right);
        root_ = x;
    }

    uintptr_t alloc(size_t n) {
        Node** p = &root_;
        for (;;) {
            Node* t = *p;
            const bool l = t->left && t->left->size >= int64_t(n);
            const bool r = t->right && t->right->size >= int64_t(n);
            if (l && r)
                p = t->left->size <= t->right->size ? &t->left : &t->right;
            else if (l)
                p = &t->left;
            else if (r)
                p = &t->right;
            else
                break;
        }
        Node* x = *p;
        const uintptr_t a = x->addr;
        const int64_t f = x->size;
        remove(p);
        if (f - int64_t(n) < e_ + 24) {
            if (f > int64_t(n)) slack_[a + n] = size_t(f) - n;
            delete x;
        } else {
            x->addr = a + n;
            x->size = f - int64_t(n);
            insert(x);
        }
        return a;
    }

    void free(uintptr_t b, size_t n) {
        for (auto s = slack_.begin(); s != slack_.end(); ++s)
            if (s->first + s->second == b) {
                b = s->first;
                n += s->second;
                slack_.erase(s);
                break;
            }
        if (auto s = slack_.find(b + n); s != slack_.end()) {
            n += s->second;
            slack_.erase(s);
        }
        uintptr_t start = b;
        size_t total = n;
        if (Node** below = endingAt(b)) {
            Node* x = *below;
            remove(below);
            start = x->addr;
            total += size_t(x->size);
            delete x;
        }
        if (Node** above = at(b + n)) {
            Node* x = *above;
            remove(above);
            total += size_t(x->size);
            delete x;
        }
        if (auto pg = pages_.find(start); pg != pages_.end() && pg->second == start + total) {
            pages_.erase(pg);
            return;
        }
        Node* x = new Node;
        x->addr = start;
        x->size = int64_t(total);
        insert(x);
    }

    size_t pages() const { return pages_.size(); }

    // The pool's tree is the model's, shape and all.
    static bool same(const Node* m, const VmFreeNode* t, std::string* where) {
        if (!m || !t) {
            if (m != nullptr || t != nullptr) *where = m ? "the pool lacks a node" : "the pool has a node too many";
            return !m && !t;
        }
        if (m->addr != t->addr || m->size != t->size) {
            *where = "node at " + std::to_string(t->addr) + " size " + std::to_string(t->size) + ", model " +
                     std::to_string(m->addr) + " size " + std::to_string(m->size);
            return false;
        }
        return same(m->left, t->left, where) && same(m->right, t->right, where);
    }
    const Node* root() const { return root_; }

private:
    static void split(Node* t, uintptr_t a, Node** lo, Node** hi) {
        if (!t) {
            *lo = *hi = nullptr;
        } else if (t->addr < a) {
            *lo = t;
            split(t->right, a, &t->right, hi);
        } else {
            *hi = t;
            split(t->left, a, lo, &t->left);
        }
    }
    // The pool's order of two nodes (its size and address).
    static VmFreeNode view(const Node* n) { return VmFreeNode{nullptr, nullptr, n->size, n->addr}; }
    static bool vmFreeNodeAbove(const VmFreeNode& a, const VmFreeNode& b) { return ::vmFreeNodeAbove(&a, &b); }
    static Node* merge(Node* a, Node* b) {
        if (!a || !b) return a ? a : b;
        if (vmFreeNodeAbove(view(a), view(b))) {
            a->right = merge(a->right, b);
            return a;
        }
        b->left = merge(a, b->left);
        return b;
    }
    static void remove(Node** link) {
        Node* x = *link;
        *link = merge(x->left, x->right);
        x->left = x->right = nullptr;
    }
    void insert(Node* x) {
        Node** p = &root_;
        while (*p && vmFreeNodeAbove(view(*p), view(x))) p = (*p)->addr < x->addr ? &(*p)->right : &(*p)->left;
        split(*p, x->addr, &x->left, &x->right);
        *p = x;
    }
    Node** at(uintptr_t a) {
        Node** p = &root_;
        while (*p && (*p)->addr != a) p = a < (*p)->addr ? &(*p)->left : &(*p)->right;
        return *p ? p : nullptr;
    }
    Node** endingAt(uintptr_t end) {
        Node* best = nullptr;
        for (Node* t = root_; t;) best = t->addr < end ? t : best, t = t->addr < end ? t->right : t->left;
        return best && best->addr + uintptr_t(best->size) == end ? at(best->addr) : nullptr;
    }
    static void drop(Node* t) {
        if (!t) return;
        drop(t->left);
        drop(t->right);
        delete t;
    }

    int64_t e_;
    Node* root_ = nullptr;
    std::map<uintptr_t, uintptr_t> pages_;  // first block -> end of the block space
    std::map<uintptr_t, size_t> slack_;     // start -> bytes
};

// In address order and by size: no child larger than its parent, so the
// root is the largest free block.
bool ordered(const VmFreeNode* t, uintptr_t lo, uintptr_t hi) {
    if (!t) return true;
    if (t->addr < lo || t->addr >= hi) return false;
    if ((t->left && t->left->size > t->size) || (t->right && t->right->size > t->size)) return false;
    return ordered(t->left, lo, t->addr) && ordered(t->right, t->addr + uintptr_t(t->size), hi);
}

// Alloc and free sequences over many blocks of a few sizes (equal sizes
// everywhere in the tree, the ties the descent and the merges must break
// alike), with multi-page blocks among them, for kinds that split at
// different remainders; freed in random order, then all of them.
TEST(Allocator, SequencesKeepTheModelsTreeAndAddresses) {
    struct Case {
        unsigned seed;
        int kind;
        int64_t minRemainder;
        std::vector<size_t> sizes;
        int steps;
    };
    const std::vector<Case> cases = {
        {1, PK_STRINGS, 0, {24, 40, 40, 40, 136, 200, 1000}, 6000},
        {2, PK_STRINGS, 0, {8, 16, 16, 24, 56, 3000, 20000, 70000}, 4000},
        {3, PK_DICTS, 80, {40, 120, 120, 200, 200, 520, 4096}, 6000},
        {4, PK_ARRAYS, 56, {64, 64, 64, 64, 64, 64, 1024}, 6000},
        {5, PK_STRINGS, 0, {100, 101, 102, 103, 30000, 65480, 65481}, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        Job job;
        VmContext* ctx = job.ctx;
        VmPool pool{};
        pool.frontier = pool.hint = 1;
        PoolModel model(c.minRemainder);
        std::mt19937 rng(c.seed);
        std::vector<std::pair<void*, size_t>> live;
        std::string where;
        auto freeOne = [&](size_t i) {
            auto [area, size] = live[i];
            live[i] = live.back();
            live.pop_back();
            vmPoolFree(ctx, &pool, size, area);
            model.free(uintptr_t(area) - 8, (size + 15) & ~size_t(7));
        };
        for (int step = 0; step < c.steps; ++step) {
            // Grow to a few hundred blocks, then hover around that.
            const bool alloc = live.empty() || rng() % 100 < (live.size() < 300 ? 65u : 48u);
            if (alloc) {
                const size_t size = c.sizes[rng() % c.sizes.size()];
                const size_t n = (size + 15) & ~size_t(7);
                const bool page = model.needsPage(n);
                void* area = vmPoolAlloc(ctx, &pool, 1, size, c.kind);
                ASSERT_NE(area, nullptr) << "step " << step;
                if (page) {
                    VmPageHdr* pg = pageTreeFind(pool.pages, uintptr_t(area));
                    ASSERT_NE(pg, nullptr);
                    model.addPage(uintptr_t(pg), vmPageBytes(pg));
                }
                ASSERT_EQ(uintptr_t(area) - 8, model.alloc(n)) << "step " << step;
                live.emplace_back(area, size);
            } else {
                freeOne(rng() % live.size());
            }
            ASSERT_TRUE(PoolModel::same(model.root(), pool.root, &where)) << "step " << step << ": " << where;
            ASSERT_TRUE(ordered(pool.root, 0, UINTPTR_MAX)) << "step " << step;
        }
        while (!live.empty()) {
            freeOne(rng() % live.size());
            ASSERT_TRUE(PoolModel::same(model.root(), pool.root, &where)) << where;
        }
        EXPECT_EQ(model.pages(), 0u);
        EXPECT_EQ(pool.pages, nullptr) << "every page whole again and given back";
        EXPECT_EQ(pool.root, nullptr);
    }
}

// Freeing a block between two free neighbours merges all three into one,
// whichever of the neighbours lies deeper in the tree; a free block taken
// down to a remainder smaller than its children gives up its place.
TEST(Allocator, MergesAndSplitsKeepTheLargestBlockAtTheRoot) {
    struct Case {
        std::vector<size_t> sizes;  // the blocks, in address order
        std::vector<int> freed;     // freed first, leaving the gaps
        int middle;                 // then this one between two gaps
    };
    const std::vector<Case> cases = {
        {{100, 3000, 100, 200, 100}, {1, 3}, 2},  // the lower neighbour larger
        {{100, 200, 100, 3000, 100}, {1, 3}, 2},  // the upper one larger
        {{100, 500, 100, 500, 100}, {1, 3}, 2},   // equal sizes
        {{100, 500, 100, 500, 100, 800, 100}, {5, 1, 3}, 2},
    };
    for (const Case& c : cases) {
        Job job;
        VmContext* ctx = job.ctx;
        VmPool pool{};
        pool.frontier = pool.hint = 1;
        std::vector<void*> blocks;
        for (size_t size : c.sizes) blocks.push_back(vmPoolAlloc(ctx, &pool, 1, size, PK_STRINGS));
        void* tail = vmPoolAlloc(ctx, &pool, 1, 40, PK_STRINGS);  // nothing merges with the page's free rest
        const int64_t restOfPage = pool.root->size;
        for (int i : c.freed) vmPoolFree(ctx, &pool, c.sizes[size_t(i)], blocks[size_t(i)]);
        ASSERT_TRUE(ordered(pool.root, 0, UINTPTR_MAX));
        const auto m = size_t(c.middle);
        vmPoolFree(ctx, &pool, c.sizes[m], blocks[m]);
        ASSERT_TRUE(ordered(pool.root, 0, UINTPTR_MAX));
        const int64_t merged = int64_t(((c.sizes[m - 1] + 15) & ~size_t(7)) + ((c.sizes[m] + 15) & ~size_t(7)) +
                                       ((c.sizes[m + 1] + 15) & ~size_t(7)));
        // One free block where the three were, the page's rest still the largest.
        EXPECT_EQ(pool.root->size, restOfPage);
        int64_t found = 0;
        std::vector<const VmFreeNode*> stack{pool.root};
        while (!stack.empty()) {
            const VmFreeNode* t = stack.back();
            stack.pop_back();
            if (!t) continue;
            if (t->addr == uintptr_t(blocks[m - 1]) - 8) found = t->size;
            stack.push_back(t->left);
            stack.push_back(t->right);
        }
        EXPECT_EQ(found, merged);
        // Served again from there: the better fit is the merged block.
        void* again = vmPoolAlloc(ctx, &pool, 1, size_t(merged) - 16, PK_STRINGS);
        EXPECT_EQ(again, blocks[m - 1]);
        vmPoolFree(ctx, &pool, size_t(merged) - 16, again);
        for (size_t i = 0; i < blocks.size(); ++i)
            if (i != m && i != m - 1 && i != m + 1 &&
                std::find(c.freed.begin(), c.freed.end(), int(i)) == c.freed.end())
                vmPoolFree(ctx, &pool, c.sizes[i], blocks[i]);
        vmPoolFree(ctx, &pool, 40, tail);
        EXPECT_EQ(pool.pages, nullptr);
        EXPECT_EQ(pool.root, nullptr);
    }
}

// A request the reservation cannot hold fails with null (the callers'
// VMerror) and leaves the pools as they were; the next request is served
// from the same free block it would have been before.
// Thousands of free blocks of one size (an exact size class after a page
// of small marks) make a tree of logarithmic depth, whichever order they
// are freed in: ordered by address alone they made a path as long as the
// tree, which every later free walked.
int treeDepth(const VmFreeNode* t) {
    int deepest = 0;
    std::vector<std::pair<const VmFreeNode*, int>> stack{{t, 1}};
    while (!stack.empty()) {
        auto [n, d] = stack.back();
        stack.pop_back();
        if (!n) continue;
        deepest = std::max(deepest, d);
        stack.emplace_back(n->left, d + 1);
        stack.emplace_back(n->right, d + 1);
    }
    return deepest;
}

TEST(Allocator, BlocksOfOneSizeMakeAShallowTree) {
    enum Order { kUp, kDown, kShuffled };
    for (const Order order : {kUp, kDown, kShuffled}) {
        SCOPED_TRACE(int(order));
        Job job;
        VmContext* ctx = job.ctx;
        VmPool pool{};
        pool.frontier = pool.hint = 1;
        std::vector<void*> blocks;
        for (int i = 0; i < 20000; ++i) blocks.push_back(vmPoolAlloc(ctx, &pool, 1, 40, PK_STRINGS));
        // Every other block: no two freed blocks are neighbours, so none merge.
        std::vector<size_t> freed;
        for (size_t i = 0; i < blocks.size(); i += 2) freed.push_back(i);
        if (order == kDown) std::reverse(freed.begin(), freed.end());
        if (order == kShuffled) std::shuffle(freed.begin(), freed.end(), std::mt19937(7));
        for (size_t i : freed) vmPoolFree(ctx, &pool, 40, blocks[i]);
        ASSERT_TRUE(ordered(pool.root, 0, UINTPTR_MAX));
        EXPECT_LT(treeDepth(pool.root), 80) << "10,000 nodes";
        for (size_t i = 1; i < blocks.size(); i += 2) vmPoolFree(ctx, &pool, 40, blocks[i]);
        EXPECT_EQ(pool.pages, nullptr) << "every page whole again and given back";
    }
}

TEST(Allocator, ExhaustionFailsWithNullAndLeavesThePoolAlone) {
    Job job;
    VmContext* ctx = job.ctx;
    void* a = memAlloc(ctx, 3000);
    void* b = memAlloc(ctx, 3000);
    memFree(ctx, a);
    VmPool& large = ctx->pools.large;
    const int64_t pages = pageTreePages(large.pages);
    const int64_t freeBytes = vmFreeTreeSize(large.root);
    const VmFreeNode* root = large.root;
    EXPECT_EQ(memAlloc(ctx, size_t(1) << 39), nullptr);
    EXPECT_EQ(memAlloc(ctx, (size_t(1) << 40) + 1), nullptr);
    EXPECT_EQ(memAllocPages(ctx, size_t(1) << 39), nullptr);
    EXPECT_EQ(pageTreePages(large.pages), pages);
    EXPECT_EQ(vmFreeTreeSize(large.root), freeBytes);
    EXPECT_EQ(large.root, root);
    EXPECT_TRUE(ordered(large.root, 0, UINTPTR_MAX));
    EXPECT_EQ(memAlloc(ctx, 3000), a);
    memFree(ctx, a);
    memFree(ctx, b);
    // In the language: a string the memory cannot hold is VMerror, and the job goes on.
    job.run("{ 2147483647 string } stopped { pop $error /errorname get } if 1 2 add");
    EXPECT_EQ(job.stack(), "/VMerror 3");
}

TEST(Allocator, ReallocKeepsTheBlockWhenTheSizeClassMatchesAndCopiesOtherwise) {
    Job job;
    VmContext* ctx = job.ctx;
    auto* p = static_cast<char*>(memAlloc(ctx, 17));
    std::memcpy(p, "0123456789abcdef", 17);
    EXPECT_EQ(memRealloc(ctx, p, 20), p);
    auto* big = static_cast<char*>(memAlloc(ctx, 4096));
    std::memcpy(big, "payload", 8);
    auto* small = static_cast<char*>(memRealloc(ctx, big, 100));
    ASSERT_NE(small, nullptr);
    EXPECT_STREQ(small, "payload");
    auto* grown = static_cast<char*>(memRealloc(ctx, small, 3000));
    EXPECT_STREQ(grown, "payload");
    memFree(ctx, grown);
    memFree(ctx, p);
}

TEST(Allocator, AlignedAndPageAllocations) {
    Job job;
    VmContext* ctx = job.ctx;
    void* a = memAlignedAlloc(ctx, 256, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(uintptr_t(a) & 255, 0u);
    memFree(ctx, a);
    EXPECT_EQ(memAlignedAlloc(ctx, 24, 8), nullptr);
    const int64_t out = ctx->pools.pagesOut;
    void* pages = memAllocPages(ctx, 65536);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(uintptr_t(pages) & 0xFFFF, 0u);
    EXPECT_EQ(ctx->pools.pagesOut, out + 2);
    memFree(ctx, pages);
    EXPECT_EQ(ctx->pools.pagesOut, out);
    EXPECT_EQ(memCalloc(ctx, size_t(1) << 40, size_t(1) << 40), nullptr);
}

TEST(AllocatorDeath, DoubleFreeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_DEATH(
        {
            dup2(2, 1);  // the panic text goes to standard output
            Job job;
            void* p = memAlloc(job.ctx, 64);
            memFree(job.ctx, p);
            memFree(job.ctx, p);
        },
        "Tuln panic: free: freeing free block 0x");
}

TEST(AllocatorDeath, ACorruptedEndTagIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_DEATH(
        {
            dup2(2, 1);
            Job job;
            auto* p = static_cast<uint8_t*>(memAlloc(job.ctx, 64));
            VM_UNPOISON(p + 64, 4);
            p[64] ^= 0xFF;  // the end tag right after the caller's area
            memFree(job.ctx, p);
        },
        "Tuln panic: free: corrupted block at 0x");
}

TEST(Segments, AdjacentFreedSegmentsMergeInEitherOrder) {
    Job job;
    VmContext* ctx = job.ctx;
    for (int order = 0; order < 2; ++order) {
        VmPageHdr* a = segAlloc(ctx, 65536, 0, PK_GENERAL);
        VmPageHdr* b = segAlloc(ctx, 65536, uintptr_t(a) + 65536, PK_GENERAL);
        ASSERT_EQ(reinterpret_cast<uint8_t*>(b), reinterpret_cast<uint8_t*>(a) + 65536);
        segFree(ctx, order ? b : a, 1);
        segFree(ctx, order ? a : b, 1);
        // One segment of two pages serves a two-page request at the same place.
        VmPageHdr* c = segAlloc(ctx, 131072, 0, PK_GENERAL);
        EXPECT_EQ(c, a);
        segFree(ctx, c, 1);
    }
}

// Free segments are kept in a red-black tree by address: freed ones that do
// not touch stay apart, a segment between two free ones joins them, and a
// request with a hint takes the first free segment from the hint on.
TEST(Segments, FreeSegmentsFormATreeByAddress) {
    Job job;
    VmContext* ctx = job.ctx;
    VmSegReservation* r = vmReservationOf(ctx);
    std::vector<VmPageHdr*> s{segAlloc(ctx, 65536, 0, PK_GENERAL)};
    for (int i = 1; i < 13; ++i) {
        s.push_back(segAlloc(ctx, 65536, uintptr_t(s.back()) + 65536, PK_GENERAL));
        ASSERT_EQ(reinterpret_cast<uint8_t*>(s[size_t(i)]), reinterpret_cast<uint8_t*>(s[0]) + 65536 * i);
    }
    // 0 and 12 stay in use: nothing outside the run merges.
    for (int i = 1; i < 12; i += 2) segFree(ctx, s[size_t(i)], 1);
    bool ok = true;
    blackHeight(r->freeList, nullptr, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r->freeList && (r->freeList->word0 & 1u));
    for (int i = 1; i < 12; i += 2) {
        EXPECT_EQ(pageTreeFind(r->freeList, uintptr_t(s[size_t(i)])), s[size_t(i)]) << i;
        EXPECT_EQ(vmPageCount(s[size_t(i)]), 1u) << i;
    }
    segFree(ctx, s[2], 1);
    EXPECT_EQ(pageTreeFind(r->freeList, uintptr_t(s[3])), s[1]);
    EXPECT_EQ(vmPageCount(s[1]), 3u);
    // From the hint on: the first free page at or after it.
    VmPageHdr* near = segAlloc(ctx, 65536, uintptr_t(s[4]), PK_GENERAL);
    EXPECT_EQ(near, s[5]);
    ok = true;
    blackHeight(r->freeList, nullptr, &ok);
    EXPECT_TRUE(ok);
    segFree(ctx, near, 1);
    for (int i : {0, 4, 6, 8, 10, 12}) segFree(ctx, s[size_t(i)], 1);
}

TEST(Segments, NameAreaRefusesRecordsLargerThanASegment) {
    Job job;
    EXPECT_EQ(nameAreaAlloc(job.ctx, 262112), nullptr);
    EXPECT_NE(nameAreaAlloc(job.ctx, 1000), nullptr);
}

// The keys of a dictionary in slot order, the order the distiller writes them in.
std::vector<std::string> keysInSlotOrder(VmContext* ctx, VmDict* d) {
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < d->storage->capacity; ++i) {
        const VmValue k = d->storage->keys[i];
        if (k != VM_EMPTY && k != VM_NULL) keys.push_back(vmtest::show(ctx, k));
    }
    return keys;
}

// A name key's start slot comes from its value word, the address of its
// record: the usable range starts on a 4 GB boundary, so two jobs that make
// the same names in the same order give them the same low words and fill
// dictionaries in the same order wherever the system put the reservation.
// Two jobs alive at once hold two reservations.
TEST(Segments, TwoJobsPlaceTheSameNamesInTheSameSlots) {
    Job first, second;
    std::vector<std::string> orders[2];
    std::vector<uint32_t> words[2];
    Job* jobs[2] = {&first, &second};
    for (int j = 0; j < 2; ++j) {
        VmContext* ctx = jobs[j]->ctx;
        const auto base = uintptr_t(vmReservationOf(ctx)->base);
        EXPECT_EQ(base & 0xFFFFFFFFu, 0u);
        EXPECT_GE(uintptr_t(vmReservationOf(ctx)->end) - base, vmReservationOf(ctx)->size);
        // Capacities of either kind: a power of two (the mask) and one that is not (the modulo).
        for (int capacity : {16, 13, 40}) {
            VmDict* d = vmNewDict(ctx, capacity, 0);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(d->storage->capacity, uint32_t(capacity));
            for (int i = 0; i < 9; ++i) {
                const VmValue key = nameFromCString(ctx, ("Key" + std::to_string(capacity * 100 + i)).c_str());
                words[j].push_back(uint32_t(key));
                ASSERT_EQ(dictPut(ctx, d, key, VmValue(2 * i + 1)), 0);
            }
            for (const char* system : {"Type", "Subtype", "Length", "Filter"})
                ASSERT_EQ(dictPut(ctx, d, nameFromCString(ctx, system), VM_TRUE), 0);
            orders[j].push_back("|");
            for (const std::string& k : keysInSlotOrder(ctx, d)) orders[j].push_back(k);
            objRelease(ctx, vmVal(d));
        }
    }
    EXPECT_NE(vmReservationOf(first.ctx), vmReservationOf(second.ctx));
    EXPECT_EQ(words[0], words[1]);
    EXPECT_EQ(orders[0], orders[1]);
}

// Names lie in a range of their global VM's own: segments the job (or any
// other context of its family) takes in between do not move the names made
// after them, so their low words, and the slots they take, stay the same.
TEST(Segments, NamesKeepTheirLowWordsWhateverElseTheJobAllocates) {
    Job plain, busy;
    std::vector<VmPageHdr*> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(segAlloc(busy.ctx, 262144, 0, PK_GENERAL));
    std::vector<uint32_t> words[2];
    Job* jobs[2] = {&plain, &busy};
    for (int j = 0; j < 2; ++j) {
        // About 700 KB of names: the name area grows by several segments.
        for (int i = 0; i < 20000; ++i) {
            const VmValue n = nameFromCString(jobs[j]->ctx, ("AName" + std::to_string(i)).c_str());
            ASSERT_TRUE(vmIsName(n));
            if (i % 97 == 0) words[j].push_back(uint32_t(n));
        }
    }
    EXPECT_EQ(words[0], words[1]);
    for (VmPageHdr* s : taken) segFree(busy.ctx, s, 1);
}

VmValue idleStep(VmFrame*) { return 0; }

TEST(Frames, DepthLimitAndLinkedFrames) {
    Job job;
    VmContext* ctx = job.ctx;
    const int32_t base = ctx->execDepth;
    ctx->up.ints[UPI_MaxExecStack] = base + 3;
    VmFrame* a = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 24);
    ASSERT_FALSE(vmFrameFailed(a));
    EXPECT_EQ(a->dataSize, 32u);
    VmFrame* b = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 0);
    VmFrame* under = vmPushFrameNamedLinked(ctx, idleStep, nullptr, 0, SN_at_for, 8, a);
    ASSERT_FALSE(vmFrameFailed(under));
    EXPECT_EQ(ctx->topFrame, b);
    EXPECT_EQ(b->parent, under);
    EXPECT_EQ(under->parent, a);
    VmFrame* over = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 0);
    ASSERT_TRUE(vmFrameFailed(over));
    EXPECT_EQ(vmFrameCode(over), E_execstackoverflow);
    // While an execstackoverflow is handled the limit is lifted, until the
    // depth falls below it again.
    ctx->g->flags |= GF_EXECRECOVERY;
    ASSERT_FALSE(vmFrameFailed(vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 0)));
    ASSERT_FALSE(vmFrameFailed(vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 0)));
    vmPopFrame(ctx);
    vmPopFrame(ctx);
    EXPECT_TRUE(ctx->g->flags & GF_EXECRECOVERY);  // back at the limit
    vmPopFrame(ctx);
    EXPECT_FALSE(ctx->g->flags & GF_EXECRECOVERY);
    vmPopFrame(ctx);
    vmPopFrame(ctx);
    EXPECT_EQ(ctx->execDepth, base);
    ctx->up.ints[UPI_MaxExecStack] = 1024;
    // A data area larger than a page gets a chunk of two pages.
    VmFrame* big = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 65400);
    ASSERT_FALSE(vmFrameFailed(big));
    EXPECT_EQ(vmPageCount(ctx->chunk), 2u);
    vmPopFrame(ctx);
}

// A frame slid under the top one lives on while frames above the top cross
// into another chunk and come back: with the linked frame above the top in
// the top's chunk, and with the top at its chunk's end so that the linked
// frame opens the next chunk, the frames pushed next leave it whole and it
// runs after the top as it was.
TEST(Frames, ALinkedFrameOutlivesTheChunksAboveTheTop) {
    for (const bool atChunkEnd : {false, true}) {
        SCOPED_TRACE(atChunkEnd ? "the top at its chunk's end" : "room above the top");
        Job job;
        VmContext* ctx = job.ctx;
        ctx->up.ints[UPI_MaxExecStack] = 0;
        const int32_t base = ctx->execDepth;
        VmFrame* const bottom = ctx->topFrame;
        size_t pad = 0;
        if (atChunkEnd) {
            // Headers are 48 bytes: the filler's data, the filler, the top's
            // 8 bytes and the top end 8 bytes short of room for the top's header.
            uint8_t* from = std::max(ctx->frameHigh, reinterpret_cast<uint8_t*>(ctx->topFrame));
            uint8_t* end = reinterpret_cast<uint8_t*>(ctx->chunk) + vmPageBytes(ctx->chunk);
            ASSERT_GT(end - from, 4000);
            pad = size_t(end - from) - 48 - 8 - 48 - 48 - 56 - 8;
        }
        VmFrame* filler = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, pad);
        ASSERT_FALSE(vmFrameFailed(filler));
        VmPageHdr* const topChunk = ctx->chunk;
        VmFrame* top = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 0);
        ASSERT_FALSE(vmFrameFailed(top));
        ASSERT_EQ(ctx->chunk, topChunk);
        VmFrame* under = vmPushFrameNamedLinked(ctx, idleStep, nullptr, 0, SN_at_for, 64, filler);
        ASSERT_FALSE(vmFrameFailed(under));
        EXPECT_EQ(ctx->chunk != topChunk, atChunkEnd);
        auto* mark = vmFrameDataAs<uint64_t>(under);
        for (int i = 0; i < 8; ++i) mark[i] = 0x5A5A000000000000ull + uint64_t(i);
        for (int round = 0; round < 3; ++round) {
            // Frames above the top, enough for a chunk of their own, then back.
            for (int i = 0; i < 3; ++i)
                ASSERT_FALSE(vmFrameFailed(vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 30000)));
            for (int i = 0; i < 3; ++i) vmPopFrame(ctx);
            ASSERT_EQ(ctx->topFrame, top);
            VmFrame* next = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_loop, 200);
            ASSERT_FALSE(vmFrameFailed(next));
            std::memset(vmFrameDataAs<uint8_t>(next), 0xEE, 200);
            vmPopFrame(ctx);
        }
        ASSERT_EQ(top->parent, under);
        vmPopFrame(ctx);
        ASSERT_EQ(ctx->topFrame, under);
        EXPECT_EQ(under->parent, filler);
        EXPECT_EQ(under->step, &idleStep);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(mark[i], 0x5A5A000000000000ull + uint64_t(i));
        vmPopFrame(ctx);
        ASSERT_EQ(ctx->topFrame, filler);
        vmPopFrame(ctx);
        ASSERT_EQ(ctx->topFrame, bottom);
        ASSERT_EQ(ctx->execDepth, base);
    }
}

TEST(Objects, ImmediateAndBoxedIntegers) {
    Job job;
    VmContext* ctx = job.ctx;
    VmValue v;
    ASSERT_EQ(vmMakeInteger(ctx, 1073741823, &v), 0);
    EXPECT_EQ(v, VmValue(2147483647));
    ASSERT_EQ(vmMakeInteger(ctx, 1073741824, &v), 0);
    EXPECT_TRUE(vmIsBoxedInt(v));
    objRelease(ctx, v);
    ASSERT_EQ(vmMakeInteger(ctx, -1073741824, &v), 0);
    EXPECT_TRUE(vmIsBoxedInt(v));
    objRelease(ctx, v);
}

// A dictionary that holds itself (as a value, as a key, both) goes with the
// last reference from outside.
TEST(Objects, ADictionaryHoldingItselfGoesWithTheLastOutsideReference) {
    Job job;
    VmContext* ctx = job.ctx;
    job.run("/keep 1 dict def");  // the userdict entry is made before counting
    for (const char* code : {"/d 4 dict def d /self d put", "/d 4 dict def d d 1 put", "/d 4 dict def d d d put",
                             "/d 4 dict def d /self d put d /again d put /d null def"}) {
        const int64_t held = ctx->pools.blocksHeld;
        job.run(code);
        job.run("/d null def");
        EXPECT_EQ(job.stack(), "") << code;
        EXPECT_EQ(ctx->pools.blocksHeld, held) << code;
    }
}

// Host objects of either kind report userdef1type.
TEST(Objects, HostObjectsOfBothKindsAreUserdef1type) {
    Job job;
    VmContext* ctx = job.ctx;
    for (uint8_t type : {uint8_t(VT_HOST1), uint8_t(VT_HOST2)}) {
        auto* o = static_cast<VmObject*>(memAllocZero(ctx, sizeof(VmObject)));
        ASSERT_NE(o, nullptr);
        o->refs = 1;
        o->type = type;
        EXPECT_EQ(vmtest::show(ctx, objTypeOf(ctx, vmVal(o))), "/userdef1type") << int(type);
        objRelease(ctx, vmVal(o));
    }
}

// A real-slot page holds 2,729 slots: with the free list empty, that many
// reals take one new page and the next one a second.
TEST(Objects, ARealSlotPageHolds2729Reals) {
    Job job;
    VmContext* ctx = job.ctx;
    std::vector<VmReal*> held;
    while (ctx->pools.realFree) held.push_back(vmNewReal(ctx, 1.5f));
    const int64_t pages = pageTreePages(ctx->globalVM->realPages);
    for (int i = 0; i < 2729; ++i) held.push_back(vmNewReal(ctx, 2.5f));
    EXPECT_EQ(pageTreePages(ctx->globalVM->realPages), pages + 1);
    EXPECT_EQ(ctx->pools.realFree, nullptr);
    held.push_back(vmNewReal(ctx, 3.5f));
    EXPECT_EQ(pageTreePages(ctx->globalVM->realPages), pages + 2);
    for (VmReal* r : held) {
        ASSERT_NE(r, nullptr);
        objRelease(ctx, vmVal(r));
    }
}

TEST(Objects, DictionaryGrowthSequenceAndSubarraySharing) {
    Job job;
    VmContext* ctx = job.ctx;
    VmDict* d = vmNewDict(ctx, 0, 0);
    EXPECT_EQ(d->storage->mask, 0u);
    for (uint32_t want : {1u, 2u, 4u}) {
        ASSERT_EQ(vmGrowDictStorage(ctx, d), 0);
        EXPECT_EQ(d->storage->capacity, want);
    }
    objRelease(ctx, vmVal(d));
    VmDict* d3 = vmNewDict(ctx, 3, 0);
    ASSERT_EQ(vmGrowDictStorage(ctx, d3), 0);
    EXPECT_EQ(d3->storage->capacity, 4u);
    objRelease(ctx, vmVal(d3));
    VmArray* a = vmNewArray(ctx, 4, 0);
    VmArray* s1 = vmNewSubarray(ctx, 2, a, 1);
    VmArray* s2 = vmNewSubarray(ctx, 1, s1, 1);
    EXPECT_EQ(s2->storage, a->storage);
    EXPECT_EQ(a->storage->refs, 3);
    objRelease(ctx, vmVal(a));
    EXPECT_EQ(s2->storage->refs, 2);
    objRelease(ctx, vmVal(s1));
    objRelease(ctx, vmVal(s2));
}

TEST(Objects, ADictionaryHoldingItselfDiesWithTheLastOutsideReference) {
    Job job;
    VmContext* ctx = job.ctx;
    const int64_t held = ctx->pools.blocksHeld;
    VmDict* d = vmNewDict(ctx, 4, 0);
    objAddRef(vmVal(d));  // the reference handed to the store
    ASSERT_EQ(dictPut(ctx, d, nameFromCString(ctx, "self"), vmVal(d)), 0);
    EXPECT_EQ(d->h.refs, 1);
    objRelease(ctx, vmVal(d));
    EXPECT_EQ(ctx->pools.blocksHeld, held);
}

TEST(Objects, RealSlotsComeFromPagesOf2729) {
    Job job;
    VmContext* ctx = job.ctx;
    std::vector<VmReal*> reals;
    const int64_t pages = pageTreePages(ctx->globalVM->realPages);
    // Use up what the free list holds, then count what one new page gives.
    while (ctx->pools.realFree) reals.push_back(vmNewReal(ctx, 1.0f));
    for (int i = 0; i < 2729; ++i) reals.push_back(vmNewReal(ctx, 2.0f));
    EXPECT_EQ(pageTreePages(ctx->globalVM->realPages), pages + 1);
    EXPECT_EQ(ctx->pools.realFree, nullptr);
    reals.push_back(vmNewReal(ctx, 3.0f));
    EXPECT_EQ(pageTreePages(ctx->globalVM->realPages), pages + 2);
    for (VmReal* r : reals) objRelease(ctx, vmVal(r));
}

// Scratch pages: each a 64 KB page of kind 12 on the context's list, its
// 1,168 entries of 56 bytes at the page's end; all go back together.
TEST(Objects, ScratchPagesHoldTheirEntriesAtTheEnd) {
    Job job;
    VmContext* ctx = job.ctx;
    VmScratchArea first{}, second{};
    uint8_t* a = static_cast<uint8_t*>(vmNewScratchPage(ctx, &first));
    uint8_t* b = static_cast<uint8_t*>(vmNewScratchPage(ctx, &second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (const auto& [use, area] : {std::pair{a, first}, std::pair{b, second}}) {
        EXPECT_EQ(area.count, 1168);
        uint8_t* const page = use - kVmPageHeader - sizeof(void*);
        EXPECT_EQ(static_cast<uint8_t*>(area.entries) + 1168 * 56, page + kVmPage);
        EXPECT_GE(static_cast<uint8_t*>(area.entries), use);
        EXPECT_EQ(vmPageKind(reinterpret_cast<VmPageHdr*>(page)), uint32_t(PK_SCRATCH));
        std::memset(use, 0xA5, size_t(page + kVmPage - use));  // the whole page is the caller's
    }
    EXPECT_EQ(ctx->pools.scratchHead, reinterpret_cast<VmPageHdr*>(a - kVmPageHeader - sizeof(void*)));
    EXPECT_EQ(ctx->pools.scratchTail, reinterpret_cast<VmPageHdr*>(b - kVmPageHeader - sizeof(void*)));
    vmFreeScratchPages(ctx);
    EXPECT_EQ(ctx->pools.scratchHead, nullptr);
    vmFreeScratchPages(ctx);
    // One left for the context's end to give back.
    EXPECT_NE(vmNewScratchPage(ctx, nullptr), nullptr);
}

TEST(Lifecycle, NoBlockIsLeftWhenAContextIsDestroyed) {
    const int64_t before = vmLeakedBlocks();
    {
        Job job;
        job.run("/d 10 dict def d /a [1 2 (three) 4.5 << /k (v) >>] put save /s exch def d /b (x) put s restore");
        job.run("{ 1 1 100 { dup string pop } for } exec (abc) cvn pop 1 2 3 4 5 6 7 8 9 10 [ 11 12 ] pop");
        job.run("/x [1 2 3] def x 1 x 0 2 getinterval putinterval currentuserparams pop 3.5 cvi 1e10 cvi");
        job.run("nosuchname 1 (a) add { stop } stopped <~87cURD]i,\"Ebo7~> (abc) (b) search");
        job.end();
    }
    EXPECT_EQ(vmLeakedBlocks(), before);
}

// The global VM's array pages go before its object heads are visited: the
// element boxes of bound procedures still hold the procedures they box, so
// freeing those heads must not reach back into the freed storage.
TEST(Lifecycle, BoxedProceduresInGlobalVMEndWithIt) {
    const int64_t before = vmLeakedBlocks();
    {
        Job job;
        job.messages.clear();
        job.run("true setglobal systemdict /t1 { { 1 } if } bind put");
        job.run("/p [ 1 2 3 4 ] def systemdict /t2 [ p 1 2 getinterval p 0 3 getinterval dup 1 1 getinterval ] cvx bind put");
        job.run("systemdict /t3 { { { 2 } repeat } if } bind put currentdict /p undef false setglobal");
        EXPECT_EQ(job.messages, "");
    }
    EXPECT_EQ(vmLeakedBlocks(), before);
}

}  // namespace
