// The distiller's ordered name map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "distmap.h"
#include "harness.h"
#include "vmnames.h"

using vmtest::Job;

namespace {

int blocksOf(const DistMap* m) {
    int n = 0;
    for (const DistMapBlock* b = m->blocks; b; b = b->next) ++n;
    return n;
}

// The black height of a subtree, or -1 when a rule of the tree is broken.
int checkTree(const DistMapNode* n, const DistMapNode* parent, VmValue* last, bool* first) {
    if (!n) return 1;
    if (n->parent != parent) return -1;
    if (!n->black && ((n->left && !n->left->black) || (n->right && !n->right->black))) return -1;
    const int l = checkTree(n->left, n, last, first);
    if (!*first && n->key <= *last) return -1;  // in order, no duplicates
    *first = false;
    *last = n->key;
    const int r = checkTree(n->right, n, last, first);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->black ? 1 : 0);
}

TEST(DistMap, PutGetReplaceAndSecondBlock) {
    Job job;
    DistMap* m = distMapNew(job.ctx);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(distMapNew(nullptr), nullptr);
    const VmValue a = nameFromCString(job.ctx, "Alpha");
    EXPECT_EQ(distMapGet(m, a), 0u);
    EXPECT_EQ(distMapPut(job.ctx, m, a, 5), 0);
    EXPECT_EQ(distMapPut(job.ctx, m, a, 7), 0);
    EXPECT_EQ(distMapGet(m, a), 7u);
    EXPECT_EQ(m->blocks->freeCount, 1023u);  // one node for both
    // The executable name is another key.
    EXPECT_EQ(distMapGet(m, a | VM_EXECBIT), 0u);
    // 1025 keys: a second block, every key found, the tree balanced.
    for (int i = 0; i < 1024; ++i) {
        const VmValue k = nameFromCString(job.ctx, ("k" + std::to_string(i)).c_str());
        ASSERT_EQ(distMapPut(job.ctx, m, k, uint64_t(i) + 100), 0);
    }
    EXPECT_EQ(blocksOf(m), 2);
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(distMapGet(m, nameFromCString(job.ctx, ("k" + std::to_string(i)).c_str())), uint64_t(i) + 100);
    VmValue last = 0;
    bool first = true;
    const int height = checkTree(m->root, nullptr, &last, &first);
    EXPECT_GT(height, 0);
    EXPECT_LE(height, 12);  // balanced: depth at most twice the black height
    EXPECT_TRUE(m->root->black);
    distMapFree(job.ctx, m);
}

TEST(DistMap, AgreesWithAnOrderedMapOverRandomNames) {
    Job job;
    DistMap* m = distMapNew(job.ctx);
    ASSERT_NE(m, nullptr);
    std::map<VmValue, uint64_t> reference;
    std::mt19937 random(99);
    for (int i = 0; i < 6000; ++i) {
        // Names of a few letters: many keys come back, some as executable names.
        std::string text;
        const int length = 1 + int(random() % 3);
        for (int k = 0; k < length; ++k) text += char('a' + random() % 26);
        VmValue key = nameFromCString(job.ctx, text.c_str());
        if (random() % 4 == 0) key |= VM_EXECBIT;
        const uint64_t value = 1 + uint64_t(random());
        ASSERT_EQ(distMapPut(job.ctx, m, key, value), 0);
        reference[key] = value;
    }
    for (const auto& [key, value] : reference) EXPECT_EQ(distMapGet(m, key), value);
    // The tree holds the map's keys in the same unsigned order, each once.
    std::vector<VmValue> inOrder;
    std::vector<const DistMapNode*> stack;
    for (const DistMapNode* n = m->root; n || !stack.empty();) {
        while (n) {
            stack.push_back(n);
            n = n->left;
        }
        n = stack.back();
        stack.pop_back();
        inOrder.push_back(n->key);
        n = n->right;
    }
    ASSERT_EQ(inOrder.size(), reference.size());
    size_t i = 0;
    for (const auto& entry : reference) EXPECT_EQ(inOrder[i++], entry.first);
    VmValue last = 0;
    bool first = true;
    EXPECT_GT(checkTree(m->root, nullptr, &last, &first), 0);
    // Blocks of 1024 nodes, one node per key.
    EXPECT_EQ(blocksOf(m), int((reference.size() + 1023) / 1024));
    distMapFree(job.ctx, m);
}

TEST(DistMap, RefusalsAndNone) {
    Job job;
    DistMap* m = distMapNew(job.ctx);
    const VmValue a = nameFromCString(job.ctx, "A");
    const struct {
        DistMap* map;
        VmValue key;
        uint64_t value;
    } cases[] = {{nullptr, a, 1}, {m, vmInt(3), 1}, {m, VM_NULL, 1}, {m, a, 0}};
    for (const auto& c : cases) EXPECT_EQ(distMapPut(job.ctx, c.map, c.key, c.value), E_typecheck);
    EXPECT_EQ(distMapGet(nullptr, a), 0u);
    EXPECT_EQ(distMapGet(m, 0), 0u);
    distMapFree(job.ctx, m);
    distMapFree(job.ctx, nullptr);
    distMapFree(nullptr, nullptr);
}

}  // namespace
