// The record of the cached tile bitmaps a mark paints with: the tiles that
// can show in the current tile area, the clip they are painted through and
// the caller's data.
#include <cstring>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

// Builds a record of the tile bitmaps that overlap the current tile area and puts it at the head
// of the state's list. The push counts the overlapping tiles, cuts the clip and then allocates
// record and entries as one block; counting and copying use the same box test, so the count fits
// the copy. Freeing walks the list and drops each clip reference with its block.
constexpr int32_t kMaxTiles = 1 << 24;

// The box runs from y minus the height up to y: height 8 at y 20 covers rows 12 to 19. A box that
// merely touches the area's edge does not count, nor does an empty one.
bool meetsBox(const TransState* st, const GlyphPlacement& t) {
    if (!t.glyph) return false;
    const int64_t x0 = t.x, x1 = int64_t(t.x) + t.glyph->width;
    const int64_t y0 = int64_t(t.y) - t.glyph->height, y1 = t.y;
    return x0 < st->tileX1 && x1 > st->tileX0 && y0 < st->tileY1 && y1 > st->tileY0 && x1 > x0 && y1 > y0;
}

// On success the caller owns the shape put in out; on failure out stays null and the intermediate
// shapes are released.
int clipped(VmContext* ctx, TransState* st, ShapeObj* shape, ShapeObj** out) {
    *out = nullptr;
    const VmValue area = st->tiles.areaClip ? shapeRetain(ctx, st->tiles.areaClip)
                                            : shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
    if (vmIsCode(area)) return int(area);
    VmValue s = shapeIntersect(ctx, shape, shapeOf(area), 0);
    shapeReleaseRef(ctx, shapeOf(area));
    if (vmIsCode(s)) return int(s);
    if (st->keepRegions) {
        const VmValue gs = clipCurrentShape(ctx);
        if (!vmIsCode(gs) && gs != VM_NULL) {
            const VmValue both = shapeIntersect(ctx, shapeOf(s), shapeOf(gs), 0);
            shapeReleaseRef(ctx, shapeOf(s));
            if (vmIsCode(both)) return int(both);
            s = both;
        }
    }
    *out = shapeOf(s);
    return 0;
}

}  // namespace

int transPushTileList(VmContext* ctx, TransState* st, const GlyphPlacement* tiles, int32_t count, void* data,
                      ShapeObj* shape) {
    if (count < 0 || count > kMaxTiles || (count > 0 && !tiles)) return E_rangecheck;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) kept += meetsBox(st, tiles[i]) ? 1 : 0;
    // Data alone earns a record without entries. With neither, the early return leaves the pending
    // extra in the state for a later push.
    if (kept == 0 && !data) return 10;
    ShapeObj* s = nullptr;
    if (shape) {
        const int e = clipped(ctx, st, shape, &s);
        if (e) return e;
        if (shapeIsEmpty(s)) {
            shapeReleaseRef(ctx, s);
            return 10;
        }
    }
    const size_t bytes = sizeof(TileListRecord) + size_t(kept) * sizeof(GlyphPlacement);
    auto* r = static_cast<TileListRecord*>(memAllocZero(ctx, bytes));
    if (!r) {
        if (s) shapeReleaseRef(ctx, s);
        return E_VMerror;
    }
    r->shape = s;
    r->data = data;
    r->extra = st->pendingExtra;
    r->extraWord = st->pendingExtraWord;
    st->pendingExtra = nullptr;
    st->pendingExtraWord = 0;
    r->count = kept;
    // The entries sit directly behind the record, so one free releases both.
    r->entries = reinterpret_cast<GlyphPlacement*>(r + 1);
    int32_t k = 0;
    for (int32_t i = 0; i < count; ++i)
        if (meetsBox(st, tiles[i])) r->entries[k++] = tiles[i];
    r->next = st->tileLists;
    st->tileLists = r;
    return 0;
}

void transTileListsFree(VmContext* ctx, TransState* st) {
    int d = 0;
    for (TileListRecord* r = st->tileLists; r && d < (1 << 30); ++d) {
        TileListRecord* next = r->next;
        if (r->shape) shapeReleaseRef(ctx, r->shape);
        memFree(ctx, r);
        r = next;
    }
    st->tileLists = nullptr;
}
