// Colour sets: the distinct colours of an image, each with the index of its
// first appearance, kept in one array of keys with an open-addressing table
// over it (and the last hit cached for runs of equal pixels); the palette of
// a set, its cover test against a palette string, indices taken from one, and
// the fewest bits a sample that still hold every colour exactly.
#include <cmath>
#include <cstring>

#include "distiller2.h"
#include "vmcore.h"

struct DistColourSet {
    int32_t width;
    uint32_t count;
    uint32_t capacity;  // keys
    uint8_t* keys;      // count * width bytes, in the order of first appearance
    uint32_t* indices;  // the index of each colour
    uint32_t* table;    // slots: position + 1, 0 empty; tableSize a power of two
    uint32_t tableSize;
    uint32_t largest;   // the largest index
    int64_t cached;     // the position of the last hit, -1 none
};

namespace {

uint32_t hashKey(const uint8_t* key, int width) {
    uint32_t h = 2166136261u;
    for (int k = 0; k < width; ++k) h = (h ^ key[k]) * 16777619u;
    return h;
}

const uint8_t* keyAt(const DistColourSet* s, uint32_t position) { return s->keys + size_t(position) * size_t(s->width); }

// Keys are a few bytes: a library call per pixel costs more than the compare.
bool sameKey(const uint8_t* a, const uint8_t* b, int width) {
    for (int k = 0; k < width; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// The slot that holds the colour, or the empty slot where it would go.
uint32_t probe(const DistColourSet* s, const uint8_t* colour) {
    const uint32_t mask = s->tableSize - 1;
    for (uint32_t slot = hashKey(colour, s->width) & mask;; slot = (slot + 1) & mask) {
        const uint32_t v = s->table[slot];
        if (!v || sameKey(keyAt(s, v - 1), colour, s->width)) return slot;
    }
}

bool grow(VmContext* ctx, DistColourSet* s) {
    const uint32_t capacity = s->capacity ? 2 * s->capacity : 256;
    auto* keys = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity) * size_t(s->width)));
    auto* indices = static_cast<uint32_t*>(memAlloc(ctx, size_t(capacity) * sizeof(uint32_t)));
    auto* table = static_cast<uint32_t*>(memCalloc(ctx, size_t(capacity) * 2, sizeof(uint32_t)));
    if (!keys || !indices || !table) {
        memFree(ctx, keys);
        memFree(ctx, indices);
        memFree(ctx, table);
        return false;
    }
    if (s->count) {
        std::memcpy(keys, s->keys, size_t(s->count) * size_t(s->width));
        std::memcpy(indices, s->indices, size_t(s->count) * sizeof(uint32_t));
    }
    memFree(ctx, s->keys);
    memFree(ctx, s->indices);
    memFree(ctx, s->table);
    s->keys = keys;
    s->indices = indices;
    s->table = table;
    s->tableSize = capacity * 2;
    s->capacity = capacity;
    for (uint32_t k = 0; k < s->count; ++k) s->table[probe(s, keyAt(s, k))] = k + 1;
    return true;
}

}  // namespace

DistColourSet* distColourSetNew(VmContext* ctx, int width) {
    if (width < 1 || width > 64) return nullptr;
    auto* s = static_cast<DistColourSet*>(memAllocZero(ctx, sizeof(DistColourSet)));
    if (!s) return nullptr;
    s->width = width;
    s->cached = -1;
    if (!grow(ctx, s)) {
        memFree(ctx, s);
        return nullptr;
    }
    return s;
}

void distColourSetFree(VmContext* ctx, DistColourSet* s) {
    if (!s) return;
    memFree(ctx, s->keys);
    memFree(ctx, s->indices);
    memFree(ctx, s->table);
    memFree(ctx, s);
}

uint32_t distColourSetCount(const DistColourSet* s) { return s ? s->count : 0; }
uint32_t distColourSetLargest(const DistColourSet* s) { return s ? s->largest : 0; }
int distColourSetWidth(const DistColourSet* s) { return s ? s->width : 0; }

int distColourSetAdd(VmContext* ctx, DistColourSet* s, const uint8_t* colour) {
    if (s->cached >= 0 && sameKey(keyAt(s, uint32_t(s->cached)), colour, s->width)) return 1;
    uint32_t slot = probe(s, colour);
    if (s->table[slot]) {
        s->cached = int64_t(s->table[slot] - 1);
        return 1;
    }
    if (s->count == s->capacity) {
        if (!grow(ctx, s)) return 0;
        slot = probe(s, colour);
    }
    std::memcpy(s->keys + size_t(s->count) * size_t(s->width), colour, size_t(s->width));
    s->indices[s->count] = s->count;
    if (s->count > s->largest) s->largest = s->count;
    s->table[slot] = s->count + 1;
    s->cached = int64_t(s->count);
    ++s->count;
    return 1;
}

int64_t distColourSetIndexOf(DistColourSet* s, const uint8_t* colour) {
    if (s->cached >= 0 && sameKey(keyAt(s, uint32_t(s->cached)), colour, s->width))
        return s->indices[s->cached];
    const uint32_t v = s->table[probe(s, colour)];
    if (!v) return -1;
    s->cached = int64_t(v - 1);
    return s->indices[v - 1];
}

VmValue distColourSetPalette(VmContext* ctx, const DistColourSet* s) {
    const uint32_t entries = s->count ? s->largest + 1 : 0;
    VmString* p = vmNewString(ctx, int32_t(size_t(entries) * size_t(s->width)), 8);
    if (!p) return VmValue(E_VMerror);
    std::memset(p->chars, 0, size_t(entries) * size_t(s->width));
    for (uint32_t k = 0; k < s->count; ++k)
        if (s->indices[k] < entries)
            std::memcpy(p->chars + size_t(s->indices[k]) * size_t(s->width), keyAt(s, k), size_t(s->width));
    return vmVal(p);
}

namespace {

// The first entry of the palette equal to the colour, or -1.
int64_t firstEntry(const uint8_t* palette, size_t length, int width, const uint8_t* colour) {
    for (size_t at = 0; at + size_t(width) <= length; at += size_t(width))
        if (std::memcmp(palette + at, colour, size_t(width)) == 0) return int64_t(at / size_t(width));
    return -1;
}

}  // namespace

int distColourSetCovers(const DistColourSet* s, const uint8_t* palette, size_t length) {
    if (!s->count || length % size_t(s->width)) return 0;
    for (uint32_t k = 0; k < s->count; ++k)
        if (firstEntry(palette, length, s->width, keyAt(s, k)) < 0) return 0;
    return 1;
}

void distColourSetAssignIndices(DistColourSet* s, const uint8_t* palette, size_t length) {
    if (length == size_t(s->width)) return;
    s->largest = 0;
    for (uint32_t k = 0; k < s->count; ++k) {
        const int64_t at = firstEntry(palette, length, s->width, keyAt(s, k));
        s->indices[k] = at < 0 ? 0 : uint32_t(at);
        if (s->indices[k] > s->largest) s->largest = s->indices[k];
    }
    s->cached = -1;
}

int distPaletteBits(const DistColourSet* s, int deviceSpace) {
    if (s->count >= 256 || !deviceSpace) return 8;
    const uint32_t n = s->count;
    static const int kCandidates[3] = {1, 4, 8};
    for (int b : kCandidates) {
        if ((b == 1 && n > 2) || (b == 4 && n > 16)) continue;
        const double top = double((1u << b) - 1);
        bool fits = true;
        for (uint32_t k = 0; fits && k < n; ++k)
            for (int c = 0; c < s->width && fits; ++c) {
                const double v = keyAt(s, k)[c] / 255.0;
                const double q = std::floor(v * top + 0.5);
                fits = std::fabs(v - q / top) <= std::ldexp(1.0, -23);
            }
        if (fits) return b;
    }
    return 8;
}
