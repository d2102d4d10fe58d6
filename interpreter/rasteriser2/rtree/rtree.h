// R-tree: a balanced index of integer rectangles whose leaf entries point at
// the caller's items. Entries may be marked during a search and removed in
// bulk afterwards; removal condenses the tree and inserts the entries of
// underfull nodes again. The index knows nothing about the items.
#pragma once

#include <cstdint>

struct VmContext;

// Inclusive on both ends: a one-pixel rectangle has x0 == x1.
struct RtreeRect {
    int32_t x0, y0, x1, y1;
};

struct RtreeNode;
// An empty slot has a null pointer; inner entries point at child nodes.
struct RtreeEntry {
    RtreeRect rect;
    void* pointer;
    uint32_t mark;
};

constexpr int kRtreeCapacity = 20;
constexpr int kRtreeMinimum = 10;

struct RtreeNode {
    int32_t count;
    int32_t level;  // 0 a leaf; -1 until set
    RtreeNode* parent;
    RtreeEntry entries[kRtreeCapacity];
};

// The callback may set the entry's mark; entries found marked after it are counted.
struct RtreeSearch {
    void (*callback)(VmContext* ctx, RtreeEntry* entry, void* user);
    void* user;
    int32_t marked;
};
struct RtreePurge {
    void (*callback)(VmContext* ctx, void* item, void* user);
    void* user;
    int32_t removed;
    int32_t wanted;  // removals still wanted
};
// A handler result of 0 skips the rest of the current leaf.
struct RtreeWalk {
    int (*handler)(VmContext* ctx, RtreeEntry* entry, void* user);
    void* user;
};

// A new empty leaf, or null without memory.
RtreeNode* rtreeNewNode(VmContext* ctx);
void rtreeInitNode(VmContext* ctx, RtreeNode* node);
// Frees the node in the slot with its subtree and clears the slot.
void rtreeFree(VmContext* ctx, RtreeNode** owner);
// A box of exclusive maxima as an inclusive rectangle.
void rtreeRectFromBox(VmContext* ctx, RtreeRect* out, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// 0, or VMerror with the tree as it was (the nodes a split needs are had first).
int rtreeInsert(VmContext* ctx, const RtreeRect* rect, void* item, RtreeNode** owner);
void rtreeSearch(VmContext* ctx, RtreeNode* node, const RtreeRect* rect, RtreeSearch* search);
// 0, or VMerror when an entry of a dissolved node could not be inserted again
// (that entry and the ones after it are then handed to the purge callback).
int rtreePurgeMarked(VmContext* ctx, RtreeNode** owner, RtreePurge* purge);
void rtreeForEach(VmContext* ctx, RtreeNode* node, RtreeWalk* walk);

// Tests make the n-th next node allocation fail (-1: never).
extern int gRtreeFailAfter;
