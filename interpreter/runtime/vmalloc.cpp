// The interpreter's memory allocator: pools of variable-size blocks carved
// out of 64 KB-aligned page blocks, with boundary tags around every block and
// a Cartesian tree of free blocks per pool (in address order, heap-ordered by
// size, so the root is the largest free block). The general-purpose
// allocator is a set of such pools by size class; the VM pools use the same
// engine, so that a save can hide a pool's free space (vmsave.cpp).
//
// Block layout: a 32-bit tag word (low half: end tag of the block below, high
// half: start tag of this block), a 32-bit word holding the block's pool size
// (read when a region is walked), then the caller's area; the next tag word
// lies pool-size bytes after the block start. A free block keeps its size
// (64-bit) in the 8 bytes after its tag area.
#include <cstdio>
#include <cstring>

#include "vmprivate.h"

namespace {

constexpr uint32_t kTagUsed = 0x1188;
constexpr uint32_t kTagFree = 0x8811;
constexpr uint32_t kTagSlack = 0xA5A5;
constexpr uint32_t kTagPage = 0x8181;
constexpr size_t kMaxBlock = size_t(1) << 40;

inline uint32_t& tagWord(uintptr_t a) { return *reinterpret_cast<uint32_t*>(a); }
inline uint32_t startTag(uintptr_t a) { return tagWord(a) >> 16; }
inline uint32_t endTag(uintptr_t a) { return tagWord(a) & 0xFFFF; }
inline void setStartTag(uintptr_t a, uint32_t t) { tagWord(a) = (tagWord(a) & 0xFFFF) | (t << 16); }
inline void setEndTag(uintptr_t a, uint32_t t) { tagWord(a) = (tagWord(a) & 0xFFFF0000u) | t; }
inline int64_t& freeSize(uintptr_t a) { return *reinterpret_cast<int64_t*>(a + 8); }
inline uint32_t& blockSizeWord(uintptr_t a) { return *reinterpret_cast<uint32_t*>(a + 4); }

// --- The free tree ------------------------------------------------------------------------

// The heap order: by size, and blocks of one size by a mix of their address.
// An exact size class frees thousands of blocks of one size; ordered by
// address alone they formed a path as long as the tree, walked at every free.
inline uint64_t addressMix(uintptr_t a) {
    uint64_t z = uint64_t(a);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
inline bool heavier(const VmFreeNode* a, const VmFreeNode* b) {
    return a->size > b->size || (a->size == b->size && addressMix(a->addr) >= addressMix(b->addr));
}

// Splits a subtree by address into the nodes below a and those above it.
void ftSplit(VmFreeNode* t, uintptr_t a, VmFreeNode** lo, VmFreeNode** hi) {
    while (t) {
        if (t->addr < a) {
            *lo = t;
            lo = &t->right;
            t = t->right;
        } else {
            *hi = t;
            hi = &t->left;
            t = t->left;
        }
    }
    *lo = *hi = nullptr;
}

void ftInsert(VmFreeNode** root, VmFreeNode* n) {
    VmFreeNode** p = root;
    while (*p && heavier(*p, n)) p = (*p)->addr < n->addr ? &(*p)->right : &(*p)->left;
    ftSplit(*p, n->addr, &n->left, &n->right);
    *p = n;
}

// Joins two subtrees (every address of a below every address of b).
VmFreeNode* ftMerge(VmFreeNode* a, VmFreeNode* b) {
    VmFreeNode* r = nullptr;
    VmFreeNode** p = &r;
    while (a && b) {
        if (heavier(a, b)) {
            *p = a;
            p = &a->right;
            a = a->right;
        } else {
            *p = b;
            p = &b->left;
            b = b->left;
        }
    }
    *p = a ? a : b;
    return r;
}

void ftRemoveAt(VmFreeNode** link) {
    VmFreeNode* n = *link;
    *link = ftMerge(n->left, n->right);
    n->left = n->right = nullptr;
}

VmFreeNode** ftFindLink(VmFreeNode** root, uintptr_t addr) {
    VmFreeNode** p = root;
    while (*p && (*p)->addr != addr) p = addr < (*p)->addr ? &(*p)->left : &(*p)->right;
    return *p ? p : nullptr;
}

// The free block that ends exactly at the address: the last node the
// search for the address leaves to the right.
VmFreeNode** ftFindEndingAt(VmFreeNode** root, uintptr_t end) {
    VmFreeNode** best = nullptr;
    for (VmFreeNode** p = root; *p;) {
        if ((*p)->addr < end) {
            best = p;
            p = &(*p)->right;
        } else {
            p = &(*p)->left;
        }
    }
    return best && (*best)->addr + uintptr_t((*best)->size) == end ? best : nullptr;
}

// The free neighbours of the block [b, e): the one ending at b and the one
// starting at e, both on the one search path for b. The first links of the
// path are kept, so that the merged block's insertion need not walk it
// again; below and above are their depths on it.
constexpr int kFtPathKept = 48;

struct FtPath {
    VmFreeNode** links[kFtPathKept];
    int kept = 0;
    int depth = 0;
    VmFreeNode** below = nullptr;
    VmFreeNode** above = nullptr;
    int belowDepth = 0;
    int aboveDepth = 0;
};

void ftFindNeighbours(VmFreeNode** root, uintptr_t b, uintptr_t e, FtPath& path) {
    VmFreeNode** lastRight = nullptr;
    VmFreeNode** lastLeft = nullptr;
    int rightDepth = 0, leftDepth = 0, depth = 0;
    for (VmFreeNode** p = root; *p; ++depth) {
        if (depth < kFtPathKept) path.links[depth] = p;
        if ((*p)->addr < b) {
            lastRight = p;
            rightDepth = depth;
            p = &(*p)->right;
        } else {
            lastLeft = p;
            leftDepth = depth;
            p = &(*p)->left;
        }
    }
    path.depth = depth;
    path.kept = depth < kFtPathKept ? depth : kFtPathKept;
    if (lastRight && (*lastRight)->addr + uintptr_t((*lastRight)->size) == b) {
        path.below = lastRight;
        path.belowDepth = rightDepth;
    }
    if (lastLeft && (*lastLeft)->addr == e) {
        path.above = lastLeft;
        path.aboveDepth = leftDepth;
    }
}

// Inserts the node of a block whose search path was kept, the nodes from
// the given depth down having changed (taken out of the tree): the walk
// from the root passes the same nodes above that depth, so it is read from
// the path.
void ftInsertAlong(VmFreeNode** root, VmFreeNode* n, const FtPath& path, int changedDepth) {
    const int known = changedDepth < path.kept ? changedDepth : path.kept;
    int i = 0;
    while (i < known && heavier(*path.links[i], n)) ++i;
    VmFreeNode** p;
    if (i < known) {
        p = path.links[i];
    } else {
        // Below what the path tells: the ordinary walk, from the first link
        // that may have changed, or from the deepest one kept.
        p = i < path.kept ? path.links[i] : (path.kept ? path.links[path.kept - 1] : root);
        while (*p && heavier(*p, n)) p = (*p)->addr < n->addr ? &(*p)->right : &(*p)->left;
    }
    ftSplit(*p, n->addr, &n->left, &n->right);
    *p = n;
}

// A node whose size went down sinks to its place in the size order: the
// larger child (the left one on a tie) rises while it is at least as large.
// This is the tree that taking the node out and inserting it again gives,
// without the walk from the root.
void ftSink(VmFreeNode** link) {
    VmFreeNode* x = *link;
    for (;;) {
        VmFreeNode* l = x->left;
        VmFreeNode* r = x->right;
        const bool lUp = l && heavier(l, x);
        const bool rUp = r && heavier(r, x);
        if (lUp && (!rUp || heavier(l, r))) {
            x->left = l->right;
            l->right = x;
            *link = l;
            link = &l->right;
        } else if (rUp) {
            x->right = r->left;
            r->left = x;
            *link = r;
            link = &r->left;
        } else {
            return;
        }
    }
}

void nodeRelease(VmContext* ctx, VmFreeNode* n) {
    n->size = -1;
    n->left = ctx->pools.nodeFree;
    ctx->pools.nodeFree = n;
}

// --- Page trees: red-black by address, the colour in bit 0 of the header ---------------------

inline bool ptBlack(const VmPageHdr* p) { return !p || (p->word0 & 1u); }
inline void ptPaint(VmPageHdr* p, bool black) {
    if (p) p->word0 = (p->word0 & ~1u) | (black ? 1u : 0u);
}

void ptReplace(VmPageHdr** root, VmPageHdr* u, VmPageHdr* v) {
    if (!u->parent)
        *root = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v) v->parent = u->parent;
}

inline VmPageHdr*& ptChild(VmPageHdr* p, bool left) { return left ? p->left : p->right; }

// Turns x down to the left (its right child comes up) or to the right.
void ptRotate(VmPageHdr** root, VmPageHdr* x, bool toLeft) {
    VmPageHdr* y = ptChild(x, !toLeft);
    ptChild(x, !toLeft) = ptChild(y, toLeft);
    if (ptChild(y, toLeft)) ptChild(y, toLeft)->parent = x;
    ptReplace(root, x, y);
    ptChild(y, toLeft) = x;
    x->parent = y;
}

void ptInsertFixup(VmPageHdr** root, VmPageHdr* z) {
    while (z->parent && !ptBlack(z->parent)) {
        VmPageHdr* p = z->parent;
        VmPageHdr* g = p->parent;  // a red node is never the root
        const bool leftSide = p == g->left;
        VmPageHdr* u = leftSide ? g->right : g->left;
        if (!ptBlack(u)) {
            ptPaint(p, true);
            ptPaint(u, true);
            ptPaint(g, false);
            z = g;
            continue;
        }
        if (z == (leftSide ? p->right : p->left)) {
            z = p;
            ptRotate(root, z, leftSide);
            p = z->parent;
        }
        ptPaint(p, true);
        ptPaint(g, false);
        ptRotate(root, g, !leftSide);
    }
    ptPaint(*root, true);
}

// x (possibly null) took the place of a black node under parent.
void ptRemoveFixup(VmPageHdr** root, VmPageHdr* x, VmPageHdr* parent) {
    while (x != *root && ptBlack(x) && parent) {
        const bool leftSide = x == parent->left;
        VmPageHdr* w = leftSide ? parent->right : parent->left;  // never null: the black heights
        if (!ptBlack(w)) {
            ptPaint(w, true);
            ptPaint(parent, false);
            ptRotate(root, parent, leftSide);
            w = leftSide ? parent->right : parent->left;
        }
        if (ptBlack(w->left) && ptBlack(w->right)) {
            ptPaint(w, false);
            x = parent;
            parent = x->parent;
            continue;
        }
        if (ptBlack(leftSide ? w->right : w->left)) {
            ptPaint(leftSide ? w->left : w->right, true);
            ptPaint(w, false);
            ptRotate(root, w, !leftSide);
            w = leftSide ? parent->right : parent->left;
        }
        ptPaint(w, ptBlack(parent));
        ptPaint(parent, true);
        ptPaint(leftSide ? w->right : w->left, true);
        ptRotate(root, parent, leftSide);
        x = *root;
        parent = nullptr;
    }
    ptPaint(x, true);
}

// --- Locks ---------------------------------------------------------------------------------

struct AllocLock {
    VmContext* ctx;
    VmLockRecord* lock;
    explicit AllocLock(VmContext* c) : ctx(c), lock(vmAllocLockOf(c)) { if (lock) osLock(ctx, lock); }
    ~AllocLock() { if (lock) osUnlock(ctx, lock); }
    void release() {
        if (lock) osUnlock(ctx, lock);
    }
    void retake() {
        if (lock) osLock(ctx, lock);
    }
};

int64_t minRemainder(VmContext* ctx, VmPool* pool, int kind) {
    if (kind == PK_DICTS) return 80;
    if (kind == PK_ARRAYS) return 56;
    if (pool >= ctx->pools.classes && pool < ctx->pools.classes + 16) return 8 * (pool - ctx->pools.classes) + 16;
    if (pool == &ctx->pools.large) return 144;
    return 0;
}

bool poolAddPage(VmContext* ctx, VmPool* pool, int global, size_t n, int kind) {
    if (n > kMaxBlock) return false;
    const size_t bytes = (n + 40 + kVmPage - 1) & ~(kVmPage - 1);
    VmPageHdr* pg = segAlloc(ctx, bytes, pool->hint, kind);
    if (!pg && kind == PK_GENERAL && fsReleaseMemory(ctx) == 0) pg = segAlloc(ctx, bytes, pool->hint, kind);
    if (!pg) return false;
    pg->owner = global || !ctx->localVM ? 0 : uint32_t(ctx->localVM->id);
    if (pageTreeInsert(&pool->pages, pg) != 0) {
        segFree(ctx, pg, 1);
        return false;
    }
    const uintptr_t b = uintptr_t(pg) + kVmPageHeader;
    const int64_t f = int64_t(bytes) - 40;
    VmFreeNode* node = vmTakeTreeNode(ctx, b, f);
    if (!node) {
        pageTreeRemove(&pool->pages, pg);
        segFree(ctx, pg, 1);
        return false;
    }
    tagWord(b) = (kTagFree << 16) | kTagPage;
    freeSize(b) = f;
    tagWord(b + uintptr_t(f)) = (kTagPage << 16) | kTagFree;
    VM_POISON(reinterpret_cast<void*>(b + 16), size_t(f) - 16);
    // Every free block is smaller than the new one: it becomes the root.
    ftSplit(pool->root, b, &node->left, &node->right);
    pool->root = node;
    if (kind == PK_GLYPHS) ctx->pools.glyphBytes += int64_t(bytes);
    return true;
}

void* memAllocLocked(VmContext* ctx, size_t size) {
    if (size > kMaxBlock) return nullptr;
    const size_t b = ((size + 7) & ~size_t(7)) + 8;
    VmPool* pool = b <= 128 ? &ctx->pools.classes[(b - 1) / 8] : &ctx->pools.large;
    uint8_t* p = static_cast<uint8_t*>(vmPoolAlloc(ctx, pool, 0, b, PK_GENERAL));
    if (!p) return nullptr;
    *reinterpret_cast<int64_t*>(p) = int64_t(b);
    VM_POISON(p + 8 + size, b - 8 - size);
    return p + 8;
}

// Checks the tags of a general-purpose block; the real header before it.
uint8_t* checkedHeader(VmContext* ctx, void* block, const char* verb) {
    char msg[96];
    uint8_t* p = static_cast<uint8_t*>(block);
    if (VM_IS_POISONED(p - 16, 16)) {
        // Inside a free block (merged with its neighbours).
        std::snprintf(msg, sizeof msg, verb[0] == 'f' ? "free: freeing free block 0x%08x" : "realloc: freed block 0x%08x",
                      unsigned(uintptr_t(block)));
        osFatal(ctx, msg);
    }
    if (uintptr_t(p) & 3) {
        std::snprintf(msg, sizeof msg, "%s: bad address 0x%08x", verb, unsigned(uintptr_t(block)));
        osFatal(ctx, msg);
    }
    int64_t h = *reinterpret_cast<int64_t*>(p - 8);
    if (h < 0) {
        p += h;
        h = *reinterpret_cast<int64_t*>(p - 8);
    }
    const uintptr_t B = uintptr_t(p) - 16;
    const uint32_t st = startTag(B);
    if (st != kTagUsed) {
        const bool isFree = verb[0] == 'f' ? true : false;
        if (st == kTagFree)
            std::snprintf(msg, sizeof msg, isFree ? "free: freeing free block 0x%08x" : "realloc: freed block 0x%08x",
                          unsigned(uintptr_t(block)));
        else
            std::snprintf(msg, sizeof msg, "%s: bad address 0x%08x", verb, unsigned(uintptr_t(block)));
        osFatal(ctx, msg);
    }
    if (h < 8 || endTag(B + uintptr_t(h) + 8) != kTagUsed) {
        std::snprintf(msg, sizeof msg, "%s: corrupted block at 0x%08x", verb, unsigned(uintptr_t(block)));
        osFatal(ctx, msg);
    }
    return p;
}

VmPool* poolOfBlockSize(VmContext* ctx, int64_t b) {
    return b <= 128 ? &ctx->pools.classes[(b - 1) / 8] : &ctx->pools.large;
}

}  // namespace

bool vmFreeNodeAbove(const VmFreeNode* a, const VmFreeNode* b) { return heavier(a, b); }

// --- Tree nodes -----------------------------------------------------------------------------

VmFreeNode* vmTakeTreeNode(VmContext* ctx, uintptr_t block, int64_t size) {
    if (!ctx->pools.nodeFree) {
        VmPageHdr* pg = segAlloc(ctx, kVmPage, 0, PK_NODES);
        if (!pg) return nullptr;
        pg->parent = ctx->pools.nodePages;
        ctx->pools.nodePages = pg;
        auto* n = reinterpret_cast<VmFreeNode*>(reinterpret_cast<uint8_t*>(pg) + kVmPageHeader);
        const size_t count = (kVmPage - kVmPageHeader) / sizeof(VmFreeNode);
        for (size_t i = 0; i < count; ++i) nodeRelease(ctx, n + i);
    }
    VmFreeNode* n = ctx->pools.nodeFree;
    ctx->pools.nodeFree = n->left;
    n->left = n->right = nullptr;
    n->addr = block;
    n->size = size;
    return n;
}

void vmFreeTree(VmContext* ctx, VmFreeNode* root) {
    // Iterative: rotate left children up so that the walk needs no stack.
    while (root) {
        if (root->left) {
            VmFreeNode* l = root->left;
            root->left = l->right;
            l->right = root;
            root = l;
        } else {
            VmFreeNode* r = root->right;
            nodeRelease(ctx, root);
            root = r;
        }
    }
}

namespace {
template <typename F>
void ftForEach(VmFreeNode* root, F f) {
    // In-order walk with an explicit bounded stack of ancestors (the tree may be deep).
    VmFreeNode* stack[64];
    int depth = 0;
    VmFreeNode* t = root;
    while (t || depth) {
        if (t) {
            if (depth == 64) {
                // Too deep for the stack: visit this subtree recursively.
                ftForEach(t, f);
                t = nullptr;
                continue;
            }
            stack[depth++] = t;
            t = t->left;
        } else {
            t = stack[--depth];
            f(t);
            t = t->right;
        }
    }
}
}  // namespace

void vmRetagFreeTree(VmFreeNode* root) {
    ftForEach(root, [](VmFreeNode* n) {
        VM_UNPOISON(reinterpret_cast<void*>(n->addr), 16);
        setStartTag(n->addr, kTagFree);
        freeSize(n->addr) = n->size;
        setEndTag(n->addr + uintptr_t(n->size), kTagFree);
        VM_POISON(reinterpret_cast<void*>(n->addr + 16), size_t(n->size) - 16);
    });
}

int64_t vmFreeTreeSize(const VmFreeNode* root) {
    int64_t total = 0;
    ftForEach(const_cast<VmFreeNode*>(root), [&](VmFreeNode* n) { total += n->size; });
    return total;
}

// --- Page trees -----------------------------------------------------------------------------

int pageTreeInsert(VmPageHdr** root, VmPageHdr* page) {
    if (!root || !page) return E_typecheck;
    VmPageHdr* parent = nullptr;
    VmPageHdr** link = root;
    while (*link) {
        parent = *link;
        if (parent == page) return E_undefinedresult;
        link = uintptr_t(page) < uintptr_t(parent) ? &parent->left : &parent->right;
    }
    page->parent = parent;
    page->left = page->right = nullptr;
    ptPaint(page, false);
    *link = page;
    ptInsertFixup(root, page);
    return 0;
}

int pageTreeRemove(VmPageHdr** root, VmPageHdr* page) {
    if (!root || !page) return E_typecheck;
    VmPageHdr* t = *root;
    while (t && t != page) t = uintptr_t(page) < uintptr_t(t) ? t->left : t->right;
    if (!t) return E_undefined;
    bool removedBlack = ptBlack(page);
    VmPageHdr* x;
    VmPageHdr* xParent;
    if (!page->left || !page->right) {
        x = page->left ? page->left : page->right;
        xParent = page->parent;
        ptReplace(root, page, x);
    } else {
        VmPageHdr* y = pageTreeMin(page->right);
        removedBlack = ptBlack(y);
        x = y->right;
        if (y->parent == page) {
            xParent = y;
        } else {
            xParent = y->parent;
            ptReplace(root, y, y->right);
            y->right = page->right;
            y->right->parent = y;
        }
        ptReplace(root, page, y);
        y->left = page->left;
        y->left->parent = y;
        ptPaint(y, ptBlack(page));
    }
    if (removedBlack) ptRemoveFixup(root, x, xParent);
    page->left = page->right = page->parent = nullptr;
    return 0;
}

VmPageHdr* pageTreeSuccessor(VmPageHdr* page) {
    if (!page) return nullptr;
    if (page->right) return pageTreeMin(page->right);
    VmPageHdr* q = page->parent;
    while (q && page == q->right) {
        page = q;
        q = q->parent;
    }
    return q;
}

VmPageHdr* pageTreeFind(VmPageHdr* t, uintptr_t a) {
    while (t) {
        if (a < uintptr_t(t))
            t = t->left;
        else if (a < uintptr_t(t) + vmPageBytes(t))
            return t;
        else
            t = t->right;
    }
    return nullptr;
}

VmPageHdr* pageTreeNextAbove(VmPageHdr* t, uintptr_t a) {
    VmPageHdr* best = nullptr;
    while (t) {
        if (uintptr_t(t) > a) {
            best = t;
            t = t->left;
        } else {
            t = t->right;
        }
    }
    return best;
}

VmPageHdr* pageTreeBelow(VmPageHdr* t, uintptr_t a) {
    VmPageHdr* best = nullptr;
    while (t) {
        if (uintptr_t(t) < a) {
            best = t;
            t = t->right;
        } else {
            t = t->left;
        }
    }
    return best;
}

VmPageHdr* pageTreeMin(VmPageHdr* t) {
    while (t && t->left) t = t->left;
    return t;
}

VmPageHdr* pageTreeMax(VmPageHdr* t) {
    while (t && t->right) t = t->right;
    return t;
}

void pageTreeFreeAll(VmContext* ctx, VmPageHdr** root) {
    while (*root) {
        VmPageHdr* p = pageTreeMin(*root);
        pageTreeRemove(root, p);
        segFree(ctx, p, 1);
    }
}

int64_t pageTreePages(VmPageHdr* t) {
    if (!t) return 0;
    return int64_t(vmPageCount(t)) + pageTreePages(t->left) + pageTreePages(t->right);
}

VmPageHdr* vmPageOf(VmPool* pool, const void* address) { return pageTreeFind(pool->pages, uintptr_t(address)); }

// --- The pool engine -----------------------------------------------------------------------

void* vmPoolAlloc(VmContext* ctx, VmPool* pool, int global, size_t size, int kind) {
    if (size > kMaxBlock) return nullptr;
    const size_t n = vmPoolBlockBytes(size);
    if (!pool->root || pool->root->size < int64_t(n)) {
        if (!poolAddPage(ctx, pool, global, n, kind)) return nullptr;
    }
    // Better fit: descend while a child can hold the block, to the smaller one.
    VmFreeNode** p = &pool->root;
    for (;;) {
        VmFreeNode* t = *p;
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
    VmFreeNode* node = *p;
    const uintptr_t A = node->addr;
    const int64_t f = node->size;
    VM_UNPOISON(reinterpret_cast<void*>(A), size_t(f) + 4);
    if (f - int64_t(n) < minRemainder(ctx, pool, kind) + 24) {
        ftRemoveAt(p);
        nodeRelease(ctx, node);
        if (f > int64_t(n)) std::memset(reinterpret_cast<void*>(A + n + 2), 0xA5, size_t(f) - n);
    } else {
        // The remainder keeps the node: nothing else lies between it and its
        // neighbours by address, so only its size order can have changed.
        node->addr = A + n;
        node->size = f - int64_t(n);
        setStartTag(A + n, kTagFree);
        freeSize(A + n) = node->size;
        ftSink(p);
        VM_POISON(reinterpret_cast<void*>(A + n + 16), size_t(node->size) - 16);
    }
    setStartTag(A, kTagUsed);
    setEndTag(A + n, kTagUsed);
    blockSizeWord(A) = uint32_t(n);
    if (A + n + 8 >= pool->frontier) pool->frontier = A + n;
    ctx->pools.blocksHeld++;
    VM_POISON(reinterpret_cast<void*>(A + 8 + size), n - 8 - size);
    return reinterpret_cast<void*>(A + 8);
}

void vmPoolFree(VmContext* ctx, VmPool* pool, size_t size, void* area) {
    uintptr_t B = uintptr_t(area) - 8;
    size_t n = vmPoolBlockBytes(size);
    ctx->pools.blocksHeld--;
    VM_UNPOISON(reinterpret_cast<void*>(B), n);
    // The block's own start tag says free even when it merges below, so that
    // a second free of it is caught.
    setStartTag(B, kTagFree);
    while (endTag(B) == kTagSlack) {
        B -= 4;
        n += 4;
    }
    // The frontier of a block taken with slack behind it is the block's own
    // end, before the slack: left there, it would point inside the free block.
    const uintptr_t ownEnd = B + n;
    while (startTag(B + n) == kTagSlack) n += 4;
    uintptr_t start = B;
    size_t total = n;
    bool frontierMoves = pool->frontier >= ownEnd && pool->frontier <= B + n;
    // A merged neighbour's node carries the merged block (the node the list
    // would hand out next: the upper one's when both merge).
    VmFreeNode* spare = nullptr;
    const bool belowFree = endTag(B) == kTagFree;
    const bool aboveFree = startTag(B + n) == kTagFree;
    FtPath path;
    int changedDepth = kFtPathKept;
    bool pathKept = false;
    if (belowFree || aboveFree) {
        ftFindNeighbours(&pool->root, B, B + n, path);
        pathKept = true;
        changedDepth = path.depth;
        VmFreeNode* below = belowFree && path.below ? *path.below : nullptr;
        VmFreeNode* above = aboveFree && path.above ? *path.above : nullptr;
        // The deeper of the two goes first, so that the other's link holds.
        if (below && above && path.belowDepth > path.aboveDepth) {
            ftRemoveAt(path.below);
            ftRemoveAt(path.above);
        } else {
            if (above) ftRemoveAt(path.above);
            if (below) ftRemoveAt(path.below);
        }
        if (below) {
            start = below->addr;
            total += size_t(below->size);
            spare = below;
            changedDepth = path.belowDepth;
        }
        if (above) {
            if (above->addr == pool->frontier) frontierMoves = true;
            total += size_t(above->size);
            if (spare) nodeRelease(ctx, spare);
            spare = above;
            if (path.aboveDepth < changedDepth) changedDepth = path.aboveDepth;
        }
    }
    if (frontierMoves) pool->frontier = start;
    VM_UNPOISON(reinterpret_cast<void*>(start), 16);
    if (endTag(start) == kTagPage && startTag(start + total) == kTagPage) {
        // The whole page is free: it goes back to the segment allocator.
        VmPageHdr* pg = reinterpret_cast<VmPageHdr*>(start - kVmPageHeader);
        const uintptr_t pgEnd = uintptr_t(pg) + vmPageBytes(pg);
        const bool frontierHere = pool->frontier >= uintptr_t(pg) && pool->frontier <= pgEnd;
        if (spare) nodeRelease(ctx, spare);
        pageTreeRemove(&pool->pages, pg);
        if (vmPageKind(pg) == PK_GLYPHS) ctx->pools.glyphBytes -= int64_t(vmPageBytes(pg));
        segFree(ctx, pg, 1);
        if (frontierHere) {
            VmPageHdr* low = pageTreeBelow(pool->pages, uintptr_t(pg));
            if (!low || uintptr_t(pg) < kVmPage) {
                pool->frontier = pool->hint;
            } else {
                uintptr_t pos = uintptr_t(low) + vmPageBytes(low) - 8;
                while (endTag(pos) == kTagSlack) pos -= 4;
                if (endTag(pos) == kTagFree) {
                    VmFreeNode** link = ftFindEndingAt(&pool->root, pos);
                    pool->frontier = link ? (*link)->addr : pos;
                } else {
                    pool->frontier = pos;
                }
            }
        }
        return;
    }
    VmFreeNode* node = spare;
    if (node) {
        node->left = node->right = nullptr;
        node->addr = start;
        node->size = int64_t(total);
    } else {
        node = vmTakeTreeNode(ctx, start, int64_t(total));
    }
    if (!node) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "freeblock: unable to free block 0x%08x", unsigned(start));
        osFatal(ctx, msg);
    }
    setStartTag(start, kTagFree);
    freeSize(start) = int64_t(total);
    setEndTag(start + total, kTagFree);
    if (pathKept)
        ftInsertAlong(&pool->root, node, path, changedDepth);
    else
        ftInsert(&pool->root, node);
    VM_POISON(reinterpret_cast<void*>(start + 16), total - 16);
}

// Calls the visit for every block in use of the pool (nothing is discarded).
void vmPoolForEachBlock(VmContext* ctx, VmPool* P, void (*visit)(VmContext*, void*, void*), void* arg) {
    for (VmPageHdr* pg = pageTreeMin(P->pages); pg; pg = pageTreeNextAbove(P->pages, uintptr_t(pg))) {
        const uintptr_t end = uintptr_t(pg) + vmPageBytes(pg) - 8;
        uintptr_t pos = uintptr_t(pg) + kVmPageHeader;
        while (pos < end) {
            const uint32_t st = startTag(pos);
            if (st == kTagSlack) {
                pos += 4;
            } else if (st == kTagFree) {
                pos += uintptr_t(freeSize(pos));
            } else if (st == kTagUsed) {
                const uint32_t sz = blockSizeWord(pos);
                visit(ctx, reinterpret_cast<void*>(pos + 8), arg);
                pos += sz;
            } else {
                break;
            }
        }
    }
}

// Walks the blocks of a pool from a frontier (or all of them) and discards
// the region: each block in use gets the visit; pages above the frontier go.
void vmPoolDiscardWalk(VmContext* ctx, VmPool* P, VmPool* N, void (*visit)(VmContext*, void*, void*), void* arg) {
    if (N && N->frontier == P->frontier) {
        vmFreeTree(ctx, P->root);
        P->root = N->root;
        P->hint = N->hint;
        N->root = nullptr;
        return;
    }
    const uintptr_t F = N ? N->frontier : 0;
    VmPageHdr* pg = N ? pageTreeFind(P->pages, F) : pageTreeMin(P->pages);
    uintptr_t pos = 0;
    if (N && pg && F >= uintptr_t(pg) + kVmPageHeader) {
        pos = F;
    } else {
        if (N && !pg) pg = pageTreeNextAbove(P->pages, F);
        pos = pg ? uintptr_t(pg) + kVmPageHeader : 0;
    }
    while (pg) {
        const uintptr_t end = uintptr_t(pg) + vmPageBytes(pg) - 8;
        while (pos < end) {
            const uint32_t st = startTag(pos);
            if (st == kTagSlack) {
                pos += 4;
            } else if (st == kTagFree) {
                VM_UNPOISON(reinterpret_cast<void*>(pos), 16);
                pos += uintptr_t(freeSize(pos));
            } else if (st == kTagUsed) {
                const uint32_t sz = blockSizeWord(pos);
                if (visit) visit(ctx, reinterpret_cast<void*>(pos + 8), arg);
                ctx->pools.blocksHeld--;
                pos += sz;
            } else {
                break;
            }
        }
        pg = pageTreeNextAbove(P->pages, uintptr_t(pg));
        if (pg) pos = uintptr_t(pg) + kVmPageHeader;
    }
    // Pages that start above the frontier go back.
    for (VmPageHdr* q = pageTreeNextAbove(P->pages, F); q;) {
        VmPageHdr* next = pageTreeNextAbove(P->pages, uintptr_t(q));
        pageTreeRemove(&P->pages, q);
        segFree(ctx, q, 1);
        q = next;
    }
    vmFreeTree(ctx, P->root);
    if (N) {
        P->root = N->root;
        P->frontier = N->frontier;
        P->hint = N->hint;
        N->root = nullptr;
        vmRetagFreeTree(P->root);
    } else {
        P->root = nullptr;
        P->frontier = P->hint = 1;
    }
}

// --- General-purpose allocation --------------------------------------------------------------

void memResetRecord(VmMemPools* pools) {
    std::memset(pools, 0, sizeof *pools);
    for (VmPool& p : pools->classes) p.frontier = p.hint = 1;
    pools->large.frontier = pools->large.hint = 1;
    pools->glyphs.frontier = pools->glyphs.hint = 1;
}

void memPoolsInit(VmContext* ctx) {
    memResetRecord(&ctx->pools);
    ctx->pools.ready = 1;
    ctx->flags |= CF_POOLS;
}

void memPoolsRelease(VmContext* ctx) {
    VmMemPools& m = ctx->pools;
    for (VmPool& p : m.classes) pageTreeFreeAll(ctx, &p.pages);
    pageTreeFreeAll(ctx, &m.large.pages);
    pageTreeFreeAll(ctx, &m.glyphs.pages);
    while (m.pageBlocks) {
        VmPageBlockRec* r = m.pageBlocks;
        m.pageBlocks = r->next;
        auto* pg = static_cast<VmPageHdr*>(r->block);
        pg->word0 = uint32_t((r->bytes / kVmPage) << 8) | (PK_GENERAL << 1);
        segFree(ctx, pg, 1);
    }
    while (m.nodePages) {
        VmPageHdr* pg = m.nodePages;
        m.nodePages = pg->parent;
        segFree(ctx, pg, 1);
    }
    m.nodeFree = nullptr;
    m.ready = 0;
    ctx->flags &= ~CF_POOLS;
}

int gMemFailAfter = -1;

void* memAlloc(VmContext* ctx, size_t size) {
    if (!ctx) return nullptr;
    if (gMemFailAfter >= 0 && gMemFailAfter-- == 0) [[unlikely]]
        return nullptr;
    AllocLock lock(ctx);
    if (!ctx->pools.ready) memPoolsInit(ctx);
    void* p = memAllocLocked(ctx, size);
    if (!p && ctx->gstate) {
        lock.release();
        uint64_t b = ((size + 7) & ~size_t(7)) + 8;
        vmSubsystems().devControl(ctx, 33, &b, sizeof b);
        lock.retake();
        p = memAllocLocked(ctx, size);
    }
    return p;
}

void* memAllocZero(VmContext* ctx, size_t size) {
    void* p = memAlloc(ctx, size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* memCalloc(VmContext* ctx, size_t count, size_t size) {
    if (size && count > kMaxBlock / size) return nullptr;
    return memAllocZero(ctx, count * size);
}

void* memDup(VmContext* ctx, const void* source, size_t size) {
    void* p = memAlloc(ctx, size);
    if (p && size) std::memcpy(p, source, size);
    return p;
}

void memFree(VmContext* ctx, void* block) {
    if (!ctx || !block) return;
    AllocLock lock(ctx);
    if ((uintptr_t(block) & 0xFFFF) == 0) {
        for (VmPageBlockRec** r = &ctx->pools.pageBlocks; *r; r = &(*r)->next) {
            if ((*r)->block == block) {
                VmPageBlockRec* rec = *r;
                *r = rec->next;
                auto* pg = static_cast<VmPageHdr*>(block);
                const size_t bytes = rec->bytes;
                uint8_t* recBlock = reinterpret_cast<uint8_t*>(rec);
                const int64_t rb = *reinterpret_cast<int64_t*>(recBlock - 8);
                vmPoolFree(ctx, poolOfBlockSize(ctx, rb), size_t(rb), recBlock - 8);
                pg->word0 = uint32_t((bytes / kVmPage) << 8) | (PK_GENERAL << 1);
                segFree(ctx, pg, 1);
                return;
            }
        }
    }
    uint8_t* p = checkedHeader(ctx, block, "free");
    const int64_t b = *reinterpret_cast<int64_t*>(p - 8);
    vmPoolFree(ctx, poolOfBlockSize(ctx, b), size_t(b), p - 8);
}

void* memRealloc(VmContext* ctx, void* block, size_t size) {
    if (!block) return memAlloc(ctx, size);
    if (!ctx || size > kMaxBlock) return nullptr;
    {
        AllocLock lock(ctx);
        uint8_t* p = checkedHeader(ctx, block, "realloc");
        if (p == block) {
            const int64_t bOld = *reinterpret_cast<int64_t*>(p - 8);
            const int64_t bNew = int64_t(((size + 7) & ~size_t(7)) + 8);
            if (bNew == bOld) {
                VM_UNPOISON(p, size);
                return block;
            }
            if (bOld > 128 && bNew > 128) {
                const uintptr_t B = uintptr_t(p) - 16;
                size_t span = size_t(bOld) + 8;
                const size_t want = size_t(bNew) + 8;
                VmPool* pool = &ctx->pools.large;
                if (want > span && startTag(B + span) == kTagFree) {
                    if (VmFreeNode** link = ftFindLink(&pool->root, B + span)) {
                        VmFreeNode* above = *link;
                        if (span + size_t(above->size) > want + 24) {
                            const bool atFrontier = above->addr == pool->frontier;
                            ftRemoveAt(link);
                            VM_UNPOISON(reinterpret_cast<void*>(above->addr), size_t(above->size) + 4);
                            span += size_t(above->size);
                            nodeRelease(ctx, above);
                            setEndTag(B + span, kTagUsed);
                            if (atFrontier || B + span + 8 >= pool->frontier) pool->frontier = B + span;
                        }
                    }
                }
                if (span >= want) {
                    if (span - want > 16) {
                        // Cut: the rest goes back to the pool as a block of its own.
                        tagWord(B + want) = (kTagUsed << 16) | kTagUsed;
                        blockSizeWord(B + want) = uint32_t(span - want);
                        ctx->pools.blocksHeld++;
                        vmPoolFree(ctx, pool, span - want - 8, reinterpret_cast<void*>(B + want + 8));
                        span = want;
                    }
                    blockSizeWord(B) = uint32_t(span);
                    *reinterpret_cast<int64_t*>(p - 8) = int64_t(span) - 8;
                    VM_UNPOISON(p, size);
                    return block;
                }
            }
        }
    }
    int64_t bOld;
    {
        uint8_t* p = static_cast<uint8_t*>(block);
        int64_t h = *reinterpret_cast<int64_t*>(p - 8);
        if (h < 0) {
            bOld = *reinterpret_cast<int64_t*>(p + h - 8) - 8 + h;
        } else {
            bOld = h - 8;
        }
    }
    void* q = memAlloc(ctx, size);
    if (!q) return nullptr;
    const size_t keep = size < size_t(bOld) ? size : size_t(bOld);
    VM_UNPOISON(block, keep);
    std::memcpy(q, block, keep);
    memFree(ctx, block);
    return q;
}

int memReallocPtr(VmContext* ctx, void** variable, size_t size) {
    void* p = memRealloc(ctx, *variable, size);
    if (!p) return 0;
    *variable = p;
    return 1;
}

void* memAlignedAlloc(VmContext* ctx, size_t alignment, size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    if (alignment <= 8) return memAlloc(ctx, size);
    uint8_t* p = static_cast<uint8_t*>(memAlloc(ctx, size + alignment - 8));
    if (!p || (uintptr_t(p) & (alignment - 1)) == 0) return p;
    uint8_t* q = reinterpret_cast<uint8_t*>((uintptr_t(p) + alignment - 1) & ~uintptr_t(alignment - 1));
    *reinterpret_cast<int64_t*>(q - 8) = int64_t(p - q);
    return q;
}

void* memAllocPages(VmContext* ctx, size_t size) {
    if (!ctx || size > kMaxBlock) return nullptr;
    const size_t bytes = (size + kVmPage) & ~(kVmPage - 1);
    VmPageHdr* pg = segAlloc(ctx, bytes, 0, PK_GENERAL);
    if (!pg && ctx->gstate) {
        uint64_t b = bytes;
        vmSubsystems().devControl(ctx, 33, &b, sizeof b);
        pg = segAlloc(ctx, bytes, 0, PK_GENERAL);
    }
    if (!pg && fsReleaseMemory(ctx) == 0) pg = segAlloc(ctx, bytes, 0, PK_GENERAL);
    if (!pg) return nullptr;
    auto* rec = static_cast<VmPageBlockRec*>(memAlloc(ctx, sizeof(VmPageBlockRec)));
    if (!rec) {
        segFree(ctx, pg, 1);
        return nullptr;
    }
    rec->block = pg;
    rec->bytes = bytes;
    AllocLock lock(ctx);
    rec->next = ctx->pools.pageBlocks;
    ctx->pools.pageBlocks = rec;
    return pg;
}

void* memMainAlloc(void* handle, size_t size) {
    VmContext* pc = vmProcessContext();
    if (!handle || !pc) return nullptr;
    return memAllocZero(pc, size);
}

void* memMainDup(void* handle, const void* source, size_t size) {
    VmContext* pc = vmProcessContext();
    if (!handle || !pc) return nullptr;
    return memDup(pc, source, size);
}

void memMainFree(void* handle, void* block) {
    VmContext* pc = vmProcessContext();
    if (!handle || !pc) return;
    memFree(pc, block);
}

int memMainRealloc(void* handle, void** variable, size_t size) {
    VmContext* pc = vmProcessContext();
    if (!handle || !pc) return 0;
    return memReallocPtr(pc, variable, size);
}

int64_t vmLeakedBlocks() { return vmProcess().leakedBlocks; }

void* vmBandBlockAlloc(VmContext* ctx, size_t size) { return memAllocAligned(ctx, 8, size); }

void vmBandBlockFree(VmContext* ctx, void* block) { memFree(ctx, block); }
