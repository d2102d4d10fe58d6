// The user-path cache: shapes of user paths that asked for caching, found
// again when the same path is converted at another whole-pixel translation.
#include <cmath>

#include "gfxprivate.h"

// Keeps a linked list of user paths with their finished shapes, most recently used first, so that
// a path seen again can reuse its shape moved by whole pixels. Insertion drops entries from the
// tail until the new one fits the byte budget, and a lookup hit moves its entry to the head. Each
// entry holds a reference on its path and its shape. The list, ucacheCount and curUPathCache
// describe the same entries and must change together.
struct UCacheEntry {
    UCacheEntry* next;
    PathObj* path;
    ShapeObj* shape;
    GsStrokeParams sp;  // the translation rounded to whole pixels
    float padding[2];
    int32_t size;
};

namespace {

// The size charged to the budget: 10 bands and 100 span words give 80 + 160 + 400 = 640.
int32_t entrySize(const ShapeObj* s) { return int32_t(80 + 16 * int64_t(s->bandCount) + 4 * int64_t(s->spanWords)); }

float roundAway(float v) { return std::round(v); }

// Gives back what the entry holds; unlinking it and adjusting the counters is left to the caller.
void freeEntry(VmContext* ctx, UCacheEntry* e) {
    pathRelease(ctx, e->path);
    shapeReleaseRef(ctx, e->shape);
    memFree(ctx, e);
}

// Reads only p's kinds, so the caller must have matched count and kinds first. Even coordinates
// are x and take dx, odd ones are y and take dy.
bool slotsShifted(const PathObj* p, const PathObj* e, float dx, float dy) {
    for (int i = 0; i < p->count; ++i) {
        const uint8_t k = p->kinds[i];
        if (k == SEG_GLYPH) return false;
        // An end slot only records the final current point, so it has no say in the match.
        if (k == SEG_END) continue;
        // A curve fills two slots; both are compared and the second is then skipped as a segment
        // start.
        const int last = k == SEG_CURVE ? i + 1 : i;
        if (last >= p->count) return false;
        for (int s = i; s <= last; ++s)
            for (int c = 0; c < 4; ++c)
                if (p->slots[s].p[c] != e->slots[s].p[c] + ((c & 1) ? dy : dx)) return false;
        i = last;
    }
    return true;
}

}  // namespace

void ucacheFlush(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    if (!g) return;
    for (UCacheEntry* e = g->ucache; e;) {
        UCacheEntry* next = e->next;
        freeEntry(ctx, e);
        e = next;
    }
    g->ucache = nullptr;
    g->ucacheCount = 0;
    ctx->g->curUPathCache = 0;
}

int32_t ucacheCount(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    return g ? g->ucacheCount : 0;
}

void ucacheInsert(VmContext* ctx, PathObj* path, ShapeObj* shape) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g || !path || !shape) return;
    const int32_t size = entrySize(shape);
    const int32_t bmax = ctx->g->maxUPathCache;
    // Refused before any eviction, so an oversized shape does not empty the cache for nothing.
    if (size > ctx->up.ints[UPI_MaxUPathItem] || size > bmax) return;
    // With a limit of 1000, 900 used and a size of 300, dropping a tail entry of 250 leaves 350
    // free and the loop stops.
    while (g->ucache && bmax - ctx->g->curUPathCache < size) {
        UCacheEntry** last = &g->ucache;
        while ((*last)->next) last = &(*last)->next;
        ctx->g->curUPathCache -= (*last)->size;
        freeEntry(ctx, *last);
        *last = nullptr;
        --g->ucacheCount;
    }
    auto* e = static_cast<UCacheEntry*>(memAllocZero(ctx, sizeof(UCacheEntry)));
    if (!e) return;
    GsState* gs = gsCurrent(ctx);
    pathRetain(path);
    shapeRetainRef(shape);
    e->path = path;
    e->shape = shape;
    e->sp = gs->sp;
    e->sp.dm[4] = roundAway(gs->sp.dm[4]);
    e->sp.dm[5] = roundAway(gs->sp.dm[5]);
    e->padding[0] = gs->padding[0];
    e->padding[1] = gs->padding[1];
    e->size = size;
    e->next = g->ucache;
    g->ucache = e;
    ++g->ucacheCount;
    ctx->g->curUPathCache += size;
}

VmValue ucacheLookup(VmContext* ctx, PathObj* p, int rule) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    if (!g) return 0;
    GsState* gs = gsCurrent(ctx);
    const float tx = roundAway(gs->sp.dm[4]), ty = roundAway(gs->sp.dm[5]);
    if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
    for (UCacheEntry** at = &g->ucache; *at; at = &(*at)->next) {
        UCacheEntry* e = *at;
        PathObj* ep = e->path;
        if (ep->count != p->count || e->shape->rule != rule) continue;
        const float dx = tx - e->sp.dm[4], dy = ty - e->sp.dm[5];
        // Keeps the later conversion to int32_t in range.
        if (std::fabs(dx) > 1e9f || std::fabs(dy) > 1e9f) continue;
        // The first two bounds are x values and the last two are y values.
        if (ep->bounds[0] + dx != p->bounds[0] || ep->bounds[1] + dx != p->bounds[1] ||
            ep->bounds[2] + dy != p->bounds[2] || ep->bounds[3] + dy != p->bounds[3])
            continue;
        // The comparison runs on the stored fields with the current translation.
        GsStrokeParams stored = e->sp;
        // With the translation made equal, only the other parameters can differ.
        stored.dm[4] = gs->sp.dm[4];
        stored.dm[5] = gs->sp.dm[5];
        if (gsDiffStrokeParams(&gs->sp, &stored, rule == 2 ? 0x45FFu : 0x10u)) continue;
        if (p->count > 0) {
            bool same = true;
            for (int i = 0; i < p->count && same; ++i) same = p->kinds[i] == ep->kinds[i];
            if (!same || !slotsShifted(p, ep, dx, dy)) continue;
        }
        *at = e->next;
        // Moving the hit to the head keeps the least recently used entry at the tail, where
        // eviction starts.
        e->next = g->ucache;
        g->ucache = e;
        shapeRetainRef(e->shape);
        // Both differences are whole: stored 10.3 rounds to 10, current 25.6 to 26, so dx is 16.
        return shapeTranslate(ctx, e->shape, int32_t(dx), int32_t(dy));
    }
    return 0;
}
