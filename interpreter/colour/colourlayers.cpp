// Helpers that the colour-conversion and image devices share for colour
// records: component counts, the range table of a CIE-based space handled as
// its device family, the record of the space one layer down, and release.
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

int colourCountComponents(VmContext*, const ColourRecord* r) {
    if (r->family & FAM_INDEXED) return 1;
    if (r->family & FAM_DEVICEN) return r->colorantCount;
    if (r->family & FAM_SEPARATION) return 1;
    return int(r->family & FAM_COUNT);
}

int colourRangeTable(VmContext* ctx, const ColourRecord* r, CieRange** table) {
    *table = nullptr;
    if (((r->family ^ r->conversionMarks) & 0xFE03FF80u) != FAM_CIE || !(r->family & FAM_CIE)) return 0;
    const VmValue d = colourGetCIEDict(ctx, r->space, int32_t(r->family));
    if (vmIsCode(d)) return int(d);
    CieSpace* s = cieSpaceOf(d);
    if (!s) return 0;
    const CieRange* ranges;
    switch (r->family & 0xFF) {
    case 1: case 3: case FAM_CIEA: case FAM_CIEABC: case FAM_CIEDEF: ranges = s->rangeABC; break;
    case 4: case FAM_CIEDEFG: ranges = s->rangeDEFG; break;
    default: return 0;
    }
    const int n = int(r->family & FAM_COUNT);
    int first = -1;
    for (int i = 0; i < n && first < 0; ++i)
        if (!(ranges[i].min == 0 && ranges[i].max == 1)) first = i;
    if (first < 0) return 0;
    auto* t = static_cast<CieRange*>(memAlloc(ctx, sizeof(CieRange) * size_t(n)));
    if (!t) return E_VMerror;
    for (int i = 0; i < n; ++i) t[i] = {ranges[i].min, ranges[i].max - ranges[i].min};
    *table = t;
    return 0;
}

namespace {

VmValue elementOf(VmValue a, int i) {
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

}  // namespace

int colourNextLayer(VmContext* ctx, const ColourRecord* old, ColourRecord* next) {
    std::memset(next, 0, sizeof *next);
    next->space = VM_NULL;
    next->colorantName = VM_NULL;
    next->attributes = VM_NULL;
    // Borrowed, not counted: the record's release leaves it alone.
    next->pattern = old->pattern;
    const uint32_t f = old->family, layer = old->conversionMarks;
    if ((f & FAM_INDEXED) && !(layer & FAM_INDEXED)) {
        next->conversionMarks = layer + FAM_INDEXED;
        next->space = elementOf(old->space, 1);
    } else if ((f & FAM_DEVICEN) && !(layer & FAM_DEVICEN)) {
        next->conversionMarks = f | (layer & 0x80000400u) | 0x400u;
        next->space = elementOf(old->space, 2);
    } else if ((f & FAM_SEPARATION) && !(layer & FAM_SEPARATION)) {
        next->conversionMarks = f | (layer & 0x80002100u) | 0x2100u;
        next->space = elementOf(old->space, 2);
    } else {
        next->family = f;
        next->profileIndex = old->profileIndex;
        next->index = old->index;
        return E_limitcheck;
    }
    // The family and the index word (the word after the layer word) travel down.
    next->family = f;
    next->profileIndex = old->profileIndex;
    next->index = old->index;
    objAddRef(next->space);
    const uint32_t layerNow = next->conversionMarks;
    int e = 0;
    next->family &= ~FAM_INDEXED;
    if ((f & FAM_DEVICEN) && !(layerNow & (0x400u | 0x80000000u))) {
        // The old record's byte may carry what the chain said of its inks
        // (as process, converted): the fresh table keeps it.
        next->someColorantMissing = old->someColorantMissing;
        e = colourSetupColorants(ctx, next);
        next->someColorantMissing |= old->someColorantMissing;
    } else if ((f & FAM_SEPARATION) && !(layerNow & (0x100u | 0x80000000u))) {
        e = colourSetSeparationName(ctx, next);
    }
    next->family |= f & FAM_INDEXED;
    return e;
}

void colourRecordRelease(VmContext* ctx, ColourRecord* r) {
    if (vmIsHeap(r->space)) objRelease(ctx, r->space);
    if (vmIsHeap(r->colorantName)) objRelease(ctx, r->colorantName);
    r->space = VM_NULL;
    r->colorantName = VM_NULL;
    if ((r->family & FAM_DEVICEN) && r->names && !r->tableBorrowed) memFree(ctx, r->names);
    if (r->family & FAM_DEVICEN) {
        r->names = nullptr;
        r->tints = nullptr;
        r->tints16 = nullptr;
        r->transferredTints = nullptr;
    }
}
