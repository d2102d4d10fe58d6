// The R-tree: linear split of a full node, least-area choice of a leaf,
// bulk removal of marked entries with condensing and reinsertion.
#include "rtree.h"

#include <cmath>
#include <cstring>

#include "vmcore.h"

// Keeps a tree of rectangles in which leaves at level 0 hold the caller's items and inner entries
// hold the cover of a child node. Insertion goes down to one leaf and back up to the root,
// refreshing covers and handing a split-off sibling to the parent until one has room or a new root
// is made. A search may mark leaf entries; these stay in place, hidden from later searches and
// walks, until a purge takes them out and condenses the path above. Insertion can replace the
// root, so the caller's root slot is passed by address.
int gRtreeFailAfter = -1;

namespace {

// Areas in 64 bits: extents of documents' boxes may span the whole 32-bit range.
int64_t area(const RtreeRect& r) { return (int64_t(r.x1) - r.x0) * (int64_t(r.y1) - r.y0); }

RtreeRect unite(const RtreeRect& a, const RtreeRect& b) {
    return {a.x0 < b.x0 ? a.x0 : b.x0, a.y0 < b.y0 ? a.y0 : b.y0, a.x1 > b.x1 ? a.x1 : b.x1, a.y1 > b.y1 ? a.y1 : b.y1};
}

bool overlaps(const RtreeRect& a, const RtreeRect& q) {
    return a.x0 <= q.x1 && q.x0 <= a.x1 && a.y0 <= q.y1 && q.y0 <= a.y1;
}

RtreeRect rtreeCover(const RtreeNode* n) {
    RtreeRect r{0, 0, 0, 0};
    bool first = true;
    for (const RtreeEntry& e : n->entries) {
        if (!e.pointer) continue;
        r = first ? e.rect : unite(r, e.rect);
        first = false;
    }
    return r;
}

RtreeNode* child(const RtreeEntry& e) { return static_cast<RtreeNode*>(e.pointer); }

RtreeEntry* entryFor(RtreeNode* parent, const RtreeNode* node) {
    for (RtreeEntry& e : parent->entries)
        if (e.pointer == node) return &e;
    return nullptr;
}

// Refreshes one level only, so a caller that changed a node deep down has to go on upward itself,
// as rtreeCondense does. A root has no entry to refresh.
void updateInParent(RtreeNode* n) {
    if (n->parent)
        if (RtreeEntry* e = entryFor(n->parent, n)) e->rect = rtreeCover(n);
}

RtreeEntry* firstEmpty(RtreeNode* n) {
    for (RtreeEntry& e : n->entries)
        if (!e.pointer) return &e;
    return nullptr;
}

// The caller makes sure a slot is free. Setting the child's parent link here keeps the links right
// when a split moves children to another node.
void place(RtreeNode* n, const RtreeEntry& e) {
    RtreeEntry* slot = firstEmpty(n);
    *slot = e;
    ++n->count;
    if (n->level > 0) child(e)->parent = n;
}

// Seeds of the linear split: the indices staying and leaving.
void rtreePickSeeds(const RtreeEntry* e, int n, int* stays, int* leaves) {
    // For one axis, high is the entry with the greatest low edge and low the one with the least
    // high edge, so the two lie far apart.
    auto axis = [&](int RtreeRect::*lo, int RtreeRect::*hi, int* high, int* low) {
        *high = 0;
        *low = 1;
        for (int i = 2; i < n; ++i) {
            if (e[i].rect.*lo > e[*high].rect.*lo) *high = i;
            if (e[i].rect.*hi < e[*low].rect.*hi) *low = i;
        }
        // The gap is scaled by the first entry's extent so that the axes can be compared; an
        // extent of 0 counts as 1 to keep the division defined.
        const int64_t extent = int64_t(e[0].rect.*hi) - e[0].rect.*lo;
        return std::fabs(double(int64_t(e[*high].rect.*lo) - e[*low].rect.*hi) / double(extent ? extent : 1));
    };
    // Take twenty boxes i*10..i*10+5 and a last one 300..305, all 0..5 high: x gives high 20, low
    // 1 and |300 - 15| / 5 = 57, y gives |0 - 5| / 5 = 1, so box 20 leaves and box 1 stays.
    int hx, lx, hy, ly;
    const double sx = axis(&RtreeRect::x0, &RtreeRect::x1, &hx, &lx);
    const double sy = axis(&RtreeRect::y0, &RtreeRect::y1, &hy, &ly);
    *leaves = sy > sx ? hy : hx;
    *stays = sy > sx ? ly : lx;
    // One box may win both searches, but the two groups need different seeds.
    if (*stays == *leaves) *stays = *leaves == 0 ? 1 : 0;
}

// node holds 20 entries; extra is the 21st. The second group goes to fresh.
void rtreeSplit(RtreeNode* node, const RtreeEntry& extra, RtreeNode* fresh) {
    RtreeEntry all[kRtreeCapacity + 1] = {};
    int n = 0;
    for (const RtreeEntry& e : node->entries)
        if (e.pointer) all[n++] = e;
    all[n++] = extra;
    int stays, leaves;
    rtreePickSeeds(all, n, &stays, &leaves);
    std::memset(node->entries, 0, sizeof node->entries);
    node->count = 0;
    rtreeInitNode(nullptr, fresh);
    fresh->level = node->level;
    fresh->parent = node->parent;
    RtreeNode* groups[2] = {node, fresh};
    RtreeRect rects[2] = {all[stays].rect, all[leaves].rect};
    place(node, all[stays]);
    place(fresh, all[leaves]);
    int remaining = n - 2;
    for (int i = 0; i < n; ++i) {
        if (i == stays || i == leaves) continue;
        int g;
        // A group that needs all the remaining entries to reach the minimum gets them. In the
        // example of the seeds ten boxes join box 1, then 9 remain while the new node holds 1, so
        // boxes 11 to 19 go there and the split ends 11 to 10.
        if (groups[0]->count + remaining == kRtreeMinimum) {
            g = 0;
        } else if (groups[1]->count + remaining == kRtreeMinimum) {
            g = 1;
        } else {
            // These are areas of the united boxes, not their growth. Ties go to the smaller group
            // box, then to the group with fewer entries, then to the new node.
            const int64_t a0 = area(unite(rects[0], all[i].rect)), a1 = area(unite(rects[1], all[i].rect));
            if (a0 != a1)
                g = a0 < a1 ? 0 : 1;
            else if (area(rects[0]) != area(rects[1]))
                g = area(rects[0]) < area(rects[1]) ? 0 : 1;
            else if (groups[0]->count != groups[1]->count)
                g = groups[0]->count < groups[1]->count ? 0 : 1;
            else
                g = 1;
        }
        rects[g] = unite(rects[g], all[i].rect);
        place(groups[g], all[i]);
        --remaining;
    }
}

RtreeNode* allocNode(VmContext* ctx) {
    // Counts down to a single failure: 0 fails this call, 2 lets two through and fails the third.
    // The counter is then -1 and allocation works again.
    if (gRtreeFailAfter >= 0 && gRtreeFailAfter-- == 0) return nullptr;
    auto* n = static_cast<RtreeNode*>(memAlloc(ctx, sizeof(RtreeNode)));
    if (n) rtreeInitNode(ctx, n);
    return n;
}

// Children go before the node whose entries lead to them. Leaf pointers are the caller's items and
// are not freed.
void freeSubtree(VmContext* ctx, RtreeNode* n) {
    if (!n) return;
    if (n->level > 0)
        for (RtreeEntry& e : n->entries)
            if (e.pointer) freeSubtree(ctx, child(e));
    memFree(ctx, n);
}

RtreeNode* rtreeFindMarkedLeaf(RtreeNode* n) {
    for (RtreeEntry& e : n->entries) {
        if (!e.pointer) continue;
        if (n->level == 0) {
            if (e.mark) return n;
        } else if (RtreeNode* f = rtreeFindMarkedLeaf(child(e))) {
            return f;
        }
    }
    return nullptr;
}

// The slot is cleared in place and no other entry moves, so a loop over the node's entries can go
// on afterwards.
void rtreeRemoveEntry(RtreeNode* n, RtreeEntry* e) {
    *e = RtreeEntry{};
    --n->count;
    updateInParent(n);
}

// Leaf entries of a dissolved subtree: marked ones to the purge callback,
// the others inserted again. The first failure is kept; entries after it go
// to the callback, so that none is left unaccounted for.
void rtreeReinsertSubtree(VmContext* ctx, RtreeNode* n, RtreeNode** owner, RtreePurge* purge, int* error) {
    for (RtreeEntry& e : n->entries) {
        if (!e.pointer) continue;
        if (n->level > 0) {
            rtreeReinsertSubtree(ctx, child(e), owner, purge, error);
            continue;
        }
        if (!e.mark && !*error) *error = rtreeInsert(ctx, &e.rect, e.pointer, owner);
        if (e.mark || *error) {
            if (purge->callback) purge->callback(ctx, e.pointer, purge->user);
            ++purge->removed;
            // Nothing tests wanted before this, so it can fall below 0 when a dissolved leaf holds
            // more marked entries than were asked for.
            --purge->wanted;
        }
    }
}

int rtreeCondense(VmContext* ctx, RtreeNode* leaf, RtreeNode** owner, RtreePurge* purge) {
    RtreeNode* removed[64];  // one per level: far more levels than 32-bit counts of entries need
    int count = 0;
    for (RtreeNode* n = leaf; n->parent;) {
        RtreeNode* parent = n->parent;
        if (n->count < kRtreeMinimum && count < 64) {
            // This lowers the parent's count before the loop tests the parent, so underfilling
            // passes upward. Nodes are only detached here; reinsertion waits until the whole path
            // is mended.
            rtreeRemoveEntry(parent, entryFor(parent, n));
            n->parent = nullptr;
            removed[count++] = n;
        } else {
            updateInParent(n);
        }
        n = parent;
    }
    // A root that lost all its children becomes a leaf again, so that reinserted items go straight
    // into it.
    if ((*owner)->count == 0) (*owner)->level = 0;
    int error = 0;
    // Detached nodes give back single leaf entries, not whole subtrees, which keeps the leaves at
    // one depth. Each node is freed only after its entries have been read.
    while (count > 0) {
        RtreeNode* n = removed[--count];
        rtreeReinsertSubtree(ctx, n, owner, purge, &error);
        freeSubtree(ctx, n);
    }
    return error;
}

void searchNode(VmContext* ctx, RtreeNode* n, const RtreeRect& q, RtreeSearch* s) {
    for (RtreeEntry& e : n->entries) {
        if (!e.pointer || !overlaps(e.rect, q)) continue;
        if (n->level > 0) {
            searchNode(ctx, child(e), q, s);
        } else if (!e.mark) {
            if (s->callback) s->callback(ctx, &e, s->user);
            if (e.mark) ++s->marked;
        }
    }
}

}  // namespace

RtreeNode* rtreeNewNode(VmContext* ctx) {
    RtreeNode* n = allocNode(ctx);
    if (n) n->level = 0;
    return n;
}

void rtreeInitNode(VmContext*, RtreeNode* node) {
    std::memset(node, 0, sizeof *node);
    node->level = -1;
}

void rtreeFree(VmContext* ctx, RtreeNode** owner) {
    if (!owner) return;
    freeSubtree(ctx, *owner);
    *owner = nullptr;
}

void rtreeRectFromBox(VmContext*, RtreeRect* out, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    *out = RtreeRect{x0, y0, int32_t(int64_t(x1) - 1), int32_t(int64_t(y1) - 1)};
}

int rtreeInsert(VmContext* ctx, const RtreeRect* rect, void* item, RtreeNode** owner) {
    // A null item would look like an empty slot, so it is ignored and reported as success.
    if (!owner || !item) return 0;
    if (!*owner && !(*owner = rtreeNewNode(ctx))) return E_VMerror;
    RtreeNode* leaf = *owner;
    while (leaf->level > 0) {
        RtreeEntry* best = nullptr;
        int64_t bestGrown = 0, bestArea = 0;
        for (RtreeEntry& e : leaf->entries) {
            if (!e.pointer) continue;
            // This too is the area of the united box, not the increase; equal ones fall to the
            // smaller own box, then to the earlier slot.
            const int64_t grown = area(unite(e.rect, *rect)), own = area(e.rect);
            if (!best || grown < bestGrown || (grown == bestGrown && own < bestArea)) {
                best = &e;
                bestGrown = grown;
                bestArea = own;
            }
        }
        if (!best) break;
        leaf = child(*best);
    }
    // Every full node from the leaf up splits, and a split root needs a new one:
    // the nodes are had before anything changes.
    int needed = 0;
    // A full leaf below a full root needs 1 + 2 = 3 nodes: two siblings and the new root. Counting
    // stops at the first node with room, since no split goes past it.
    for (RtreeNode* n = leaf; n && n->count >= kRtreeCapacity; n = n->parent) needed += n->parent ? 1 : 2;
    RtreeNode* spare[130];
    int had = 0;
    for (; had < needed && had < 130; ++had)
        if (!(spare[had] = allocNode(ctx))) {
            while (had > 0) memFree(ctx, spare[--had]);
            return E_VMerror;
        }
    RtreeEntry entry{*rect, item, 0};
    RtreeNode* node = leaf;
    RtreeNode* second = nullptr;
    if (node->count < kRtreeCapacity) {
        place(node, entry);
    } else {
        second = spare[--had];
        rtreeSplit(node, entry, second);
    }
    // Goes up to the root even without a split, because the new box may widen each cover. The
    // child's cover is refreshed before the sibling goes in, as splitting the parent copies its
    // entries.
    while (node->parent) {
        RtreeNode* parent = node->parent;
        if (RtreeEntry* e = entryFor(parent, node)) e->rect = rtreeCover(node);
        RtreeNode* next = nullptr;
        if (second) {
            const RtreeEntry up{rtreeCover(second), second, 0};
            if (parent->count < kRtreeCapacity) {
                place(parent, up);
            } else {
                next = spare[--had];
                rtreeSplit(parent, up, next);
            }
        }
        second = next;
        node = parent;
    }
    // The root itself has split. Its halves become the two entries of a node one level higher, so
    // the tree grows at the top and its leaves stay level.
    if (second) {
        RtreeNode* root = spare[--had];
        root->level = node->level + 1;
        root->parent = nullptr;
        place(root, RtreeEntry{rtreeCover(node), node, 0});
        place(root, RtreeEntry{rtreeCover(second), second, 0});
        *owner = root;
    }
    while (had > 0) memFree(ctx, spare[--had]);
    return 0;
}

void rtreeSearch(VmContext* ctx, RtreeNode* node, const RtreeRect* rect, RtreeSearch* search) {
    if (node && rect && search) searchNode(ctx, node, *rect, search);
}

int rtreePurgeMarked(VmContext* ctx, RtreeNode** owner, RtreePurge* purge) {
    if (!owner || !*owner || !purge) return 0;
    int error = 0;
    // Each pass starts from the root again, because condensing moves entries and may free the leaf
    // just handled.
    while (purge->wanted > 0 && !error) {
        RtreeNode* leaf = rtreeFindMarkedLeaf(*owner);
        if (!leaf) break;
        bool any = false;
        for (RtreeEntry& e : leaf->entries) {
            if (purge->wanted <= 0) break;
            if (!e.pointer || !e.mark) continue;
            --purge->wanted;
            if (purge->callback) purge->callback(ctx, e.pointer, purge->user);
            ++purge->removed;
            rtreeRemoveEntry(leaf, &e);
            any = true;
        }
        // Waits until the loop over the leaf is done, since condensing may free that leaf. A root
        // leaf has no minimum to keep.
        if (any && leaf->parent) error = rtreeCondense(ctx, leaf, owner, purge);
    }
    return error;
}

void rtreeForEach(VmContext* ctx, RtreeNode* node, RtreeWalk* walk) {
    if (!node || !walk || !walk->handler) return;
    for (RtreeEntry& e : node->entries) {
        if (!e.pointer) continue;
        if (node->level > 0) {
            rtreeForEach(ctx, child(e), walk);
        } else if (!e.mark) {
            if (!walk->handler(ctx, &e, walk->user)) return;
        }
    }
}
