/*
 * Stores and finds 64-bit values by name in a balanced tree, so a lookup or an insertion costs a
 * number of steps logarithmic in the entries. New nodes are cut from the newest block; there is no
 * removal, so nodes keep their address until distMapFree returns whole blocks and the map.
 * Insertion descends to a leaf position, links a red node and then restores the colour rules
 * upwards.
 */
#include "distmap.h"

#include "vmcore.h"

DistMap* distMapNew(VmContext* ctx) {
    if (!ctx) return nullptr;
    return static_cast<DistMap*>(memAllocZero(ctx, sizeof(DistMap)));
}

uint64_t distMapGet(const DistMap* map, VmValue key) {
    if (!map || !key) return 0;
    for (const DistMapNode* n = map->root; n;) {
        // distMapPut refuses the value 0, so a result of 0 cannot be a stored value.
        if (key == n->key) return n->value;
        n = key < n->key ? n->left : n->right;
    }
    return 0;
}

namespace {

// Needs a right child on x. Order of keys is preserved and colours are untouched; the caller
// recolours.
void rotateLeft(DistMap* map, DistMapNode* x) {
    DistMapNode* y = x->right;
    x->right = y->left;
    if (y->left) y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        map->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotateRight(DistMap* map, DistMapNode* x) {
    DistMapNode* y = x->left;
    x->left = y->right;
    if (y->right) y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        map->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

}  // namespace

int distMapPut(VmContext* ctx, DistMap* map, VmValue key, uint64_t value) {
    if (!map || !vmIsName(key) || value == 0) return E_typecheck;
    DistMapNode* parent = nullptr;
    for (DistMapNode* n = map->root; n;) {
        if (key == n->key) {
            n->value = value;
            return 0;
        }
        parent = n;
        n = key < n->key ? n->left : n->right;
    }
    DistMapBlock* b = map->blocks;
    // Looking at the first block is enough: a new one is put in front only when the previous first
    // is full.
    if (!b || b->freeCount == 0) {
        b = static_cast<DistMapBlock*>(memAlloc(ctx, sizeof(DistMapBlock)));
        if (!b) return E_VMerror;
        b->next = map->blocks;
        b->nextFree = 0;
        b->freeCount = 1024;
        map->blocks = b;
    }
    DistMapNode* z = &b->nodes[b->nextFree++];
    --b->freeCount;
    *z = DistMapNode{nullptr, nullptr, parent, 0, key, value};
    if (!parent)
        map->root = z;
    else if (key < parent->key)
        parent->left = z;
    else
        parent->right = z;
    // A red parent is not the root, which is black between calls, so the grandparent g exists.
    while (z != map->root && !z->parent->black) {
        DistMapNode* p = z->parent;
        DistMapNode* g = p->parent;
        if (p == g->left) {
            DistMapNode* u = g->right;
            if (u && !u->black) {
                p->black = u->black = 1;
                g->black = 0;
                // Recolouring may give g a red parent in turn, so the check resumes two levels up.
                z = g;
                continue;
            }
            if (z == p->right) {
                z = p;
                rotateLeft(map, z);
                p = z->parent;
            }
            p->black = 1;
            g->black = 0;
            rotateRight(map, g);
        } else {
            DistMapNode* u = g->left;
            if (u && !u->black) {
                p->black = u->black = 1;
                g->black = 0;
                z = g;
                continue;
            }
            // An inner child is first turned outwards. Keys 10, 30, 20 become the chain 10, 20, 30
            // here, and the rotation of g then puts 20 on top with 10 and 30 red.
            if (z == p->left) {
                z = p;
                rotateRight(map, z);
                p = z->parent;
            }
            p->black = 1;
            g->black = 0;
            rotateLeft(map, g);
        }
    }
    // Recolouring can leave the root red.
    map->root->black = 1;
    return 0;
}

void distMapFree(VmContext* ctx, DistMap* map) {
    if (!ctx || !map) return;
    for (DistMapBlock* b = map->blocks; b;) {
        DistMapBlock* next = b->next;
        memFree(ctx, b);
        b = next;
    }
    memFree(ctx, map);
}
