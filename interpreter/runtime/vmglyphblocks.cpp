// Glyph-cache blocks: allocation from the glyph pool under the glyph-cache
// byte limit (purging the font cache before giving up), the scratch block of
// compressed glyphs, and their release.
#include <algorithm>
#include <cstring>

#include "vmcore.h"
#include "vmprivate.h"
#include "vmsubsystems.h"

namespace {

bool poolHasRoom(VmContext* ctx, size_t d) {
    const VmPool& p = ctx->pools.glyphs;
    return p.root && p.root->size >= int64_t(vmPoolBlockBytes(d));
}

// A block of the glyph pool; a new page that would pass the byte limit, or
// one that cannot be had, makes the font cache purge at levels 1 to 4 first.
void* glyphPoolAlloc(VmContext* ctx, size_t d) {
    const int64_t limit = ctx->g ? ctx->g->fontCacheLimit : 0;
    const int64_t page = int64_t((vmPoolBlockBytes(d) + 40 + kVmPage - 1) & ~(kVmPage - 1));
    for (int level = 0; level <= 4; ++level) {
        if (level) vmSubsystems().fontCachePurge(ctx, level);
        if (poolHasRoom(ctx, d)) return vmPoolAlloc(ctx, &ctx->pools.glyphs, 1, d, PK_GLYPHS);
        if (limit > 0 && ctx->pools.glyphBytes + page > limit) continue;
        if (void* p = vmPoolAlloc(ctx, &ctx->pools.glyphs, 1, d, PK_GLYPHS)) return p;
    }
    return nullptr;
}

void setUp(VmGlyphBlock* b, size_t d, size_t h, uint8_t busy, int refWord) {
    std::memset(b, 0, h);
    b->flags = uint32_t(d / 4) & VMGB_EXTENT;
    b->busy = busy;
    b->headerSize = uint8_t(h);
    if (refWord) *reinterpret_cast<VmValue*>(reinterpret_cast<uint8_t*>(b) + h - sizeof(VmValue)) = VM_NULL;
}

}  // namespace

VmGlyphBlock* vmNewGlyphBlock(VmContext* ctx, size_t a, int longHeader, int useScratch, int refWord) {
    const int32_t maxItem = upInt(ctx, UPI_MaxFontItem);
    if (maxItem < 0 || a > size_t(maxItem)) return nullptr;
    const size_t h = 72 + (longHeader ? 16 : 0) + (refWord ? 8 : 0);
    const size_t d = ((a + 7) & ~size_t(7)) + h;
    if (d / 4 > VMGB_EXTENT) return nullptr;
    VmMemPools& P = ctx->pools;
    if (!useScratch || a < size_t(std::max(0, upInt(ctx, UPI_MinFontCompress)))) {
        auto* b = static_cast<VmGlyphBlock*>(glyphPoolAlloc(ctx, d));
        if (!b) return nullptr;
        P.glyphEntries++;
        P.glyphTotal += int64_t(d) + 4;
        setUp(b, d, h, 0, refWord);
        return b;
    }
    if (P.glyphScratchBusy) return nullptr;
    const int64_t limit = ctx->g ? ctx->g->fontCacheLimit : 0;
    int64_t left = limit - P.glyphBytes;
    const int64_t largest = P.glyphs.root ? P.glyphs.root->size : 0;
    if (largest > left) left = largest;
    if (int64_t(a) > 20 * std::min<int64_t>(maxItem, left)) return nullptr;
    if (P.glyphScratchBytes < d) {
        const size_t old = P.glyphScratchBytes;
        memFree(ctx, P.glyphScratchBlock);
        P.glyphScratchBlock = memAlloc(ctx, d);
        P.glyphScratchBytes = P.glyphScratchBlock ? d : 0;
        if (!P.glyphScratchBlock) {
            if (old) {
                P.glyphScratchBlock = memAlloc(ctx, old);
                P.glyphScratchBytes = P.glyphScratchBlock ? old : 0;
            }
            return nullptr;
        }
    }
    auto* b = static_cast<VmGlyphBlock*>(P.glyphScratchBlock);
    P.glyphScratchBusy = 1;
    setUp(b, P.glyphScratchBytes, h, 1, refWord);
    return b;
}

void vmFreeGlyphBlock(VmContext* ctx, VmGlyphBlock* b) {
    if (!b) return;
    vmSubsystems().fontCacheForgetBlock(ctx, b);
    vmSubsystems().fontCacheDeviceForget(ctx, b);
    if (b->flags & VMGB_LISTHELD) return;
    if (b->flags & VMGB_COUNTEDREF) {
        auto* ref = reinterpret_cast<VmValue*>(reinterpret_cast<uint8_t*>(b) + b->headerSize - sizeof(VmValue));
        objRelease(ctx, *ref);
        *ref = VM_NULL;
        b->flags &= ~VMGB_COUNTEDREF;
    }
    VmMemPools& P = ctx->pools;
    if (b == P.glyphScratchBlock) {
        P.glyphScratchBusy = 0;
        b->busy = 0;
        return;
    }
    const size_t d = size_t(b->flags & VMGB_EXTENT) * 4;
    vmPoolFree(ctx, &P.glyphs, d, b);
    P.glyphEntries--;
    P.glyphTotal -= int64_t(d) + 4;
}

VmGlyphBlock* vmGlyphBlockOfData(VmContext* ctx, const void* data) {
    if (!ctx || !data || uintptr_t(data) < kVmGlyphCacheHeader) return nullptr;
    const auto* start = static_cast<const uint8_t*>(data) - kVmGlyphCacheHeader;
    VmPageHdr* page = vmPageOf(&ctx->pools.glyphs, start);
    if (!page || page != vmPageOf(&ctx->pools.glyphs, data)) return nullptr;
    auto* b = reinterpret_cast<VmGlyphBlock*>(const_cast<uint8_t*>(start));
    if (b->headerSize != kVmGlyphCacheHeader || b->kind != kVmGlyphCacheKind) return nullptr;
    return b;
}

void vmGlyphScratchRelease(VmContext* ctx) {
    VmMemPools& P = ctx->pools;
    memFree(ctx, P.glyphScratchBlock);
    P.glyphScratchBlock = nullptr;
    P.glyphScratchBytes = 0;
    P.glyphScratchBusy = 0;
}
