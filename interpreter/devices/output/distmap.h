// The ordered name map of a distiller job: name values to 64-bit values in a
// red-black tree whose nodes come from blocks of 1024. Keys compare as
// unsigned 64-bit words, so a literal and an executable name of one text are
// different keys. Values are stored unchanged and never released by the map.
#pragma once

#include <cstdint>

#include "vmtypes.h"

struct DistMapNode {
    DistMapNode* left;
    DistMapNode* right;
    DistMapNode* parent;
    uint32_t black;  // 1 black, 0 red
    VmValue key;
    uint64_t value;
};

struct DistMapBlock {
    DistMapBlock* next;
    uint32_t nextFree;
    uint32_t freeCount;
    DistMapNode nodes[1024];
};

struct DistMap {
    DistMapNode* root;
    DistMapBlock* blocks;
};

// A new empty map; null without a context or memory.
DistMap* distMapNew(VmContext* ctx);
// The value stored under the key; 0 when the map or key is none or the key is absent.
uint64_t distMapGet(const DistMap* map, VmValue key);
// Stores or replaces: typecheck when there is no map, the key is not a name or the value is 0;
// VMerror when no node block can be had.
int distMapPut(VmContext* ctx, DistMap* map, VmValue key, uint64_t value);
void distMapFree(VmContext* ctx, DistMap* map);
