// Filing fragments: overlaps with recorded fragments are cut apart so that the
// list stays disjoint, the overprint merge decides what a new layer drops or
// paints underneath, and fragments are replayed into the band they wrap.
#include <cstring>

#include "glyphruns.h"
#include "raslist.h"
#include "vmcore.h"

// Files a new mark in two phases: ras_list_add_frag searches the index, and the callback cuts each
// overlap, shrinking the new fragment and queueing replacement parts in a shared SearchState; only
// then are marked entries purged and the parts and remainder inserted. Merging a layer into a
// fragment either drops the layer beneath or paints it at once through ras_layer_render. Flush
// takes the same painting route: it files the pending fragment first, then paints and frees what
// the index holds. Painting swaps the graphics state for the layer's captured colour and flags,
// calls the wrapped band procedures and puts the state back. Errors do not stop the work midway:
// the first is kept and the remaining fragments are still filed, painted or freed.
void rasListFreeChunks(VmContext* ctx, RasList* l);

namespace {

// The removed link is left pointing at itself, so unlinking it a second time changes nothing and
// no stale neighbour is reachable through it.
void unlink(RasLink* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

// The cast from link to layer relies on link being the first member of RasLayer. A head that
// points at itself is an empty list and gives null.
RasLayer* newest(RasFrag* f) {
    return f->layers.prev == &f->layers ? nullptr : reinterpret_cast<RasLayer*>(f->layers.prev);
}
RasLayer* oldest(RasFrag* f) {
    return f->layers.next == &f->layers ? nullptr : reinterpret_cast<RasLayer*>(f->layers.next);
}

// The key is only the bounding box. Two boxes can overlap while the shapes inside do not, which is
// why the search callback still has to intersect the real shapes.
void keyOf(VmContext* ctx, const ShapeObj* s, RtreeRect* r) { rtreeRectFromBox(ctx, r, s->xmin, s->ymin, s->xmax, s->ymax); }

// Working state of one filing, alive for a single ras_list_add_frag call. n is the new fragment,
// whose shape shrinks during the search; pending owns the replacement parts until they are
// inserted.
struct SearchState {
    VmContext* ctx;
    RasList* list;
    RasFrag* n;
    int32_t keep;
    int32_t changed;
    RasFrag** pending;
    int32_t count, capacity;
    RtreeSearch search;
    int error;
};

// The first nonzero code wins; later failures never overwrite it, and 0 is ignored, so results can
// be passed in unchecked.
void noteError(SearchState* s, int e) {
    if (e && !s->error) s->error = e;
}

// Replaces the fragment's shape by replacement (a counted result).
void replaceShape(VmContext* ctx, RasFrag* f, VmValue replacement) {
    shapeReleaseRef(ctx, f->shape);
    f->shape = shapeOf(replacement);
}

// A copy is merged because the new fragment needs its own layer again for further overlaps and for
// the part left uncovered. The merge takes over the copy.
int mergeCopy(VmContext* ctx, SearchState* s, RasFrag* into) {
    RasLayer* src = oldest(s->n);
    if (!src) return 0;
    RasLayer* copy = ras_layer_copy(ctx, s->list, src);
    if (!copy) return E_VMerror;
    return ras_layer_merge(ctx, s->list, into, copy);
}

// Paints and frees a fragment the index could not keep, so that its marks
// are not lost.
int renderAndFree(VmContext* ctx, RasList* l, RasFrag* f) {
    const int e = ras_frag_render(ctx, l, f);
    ras_frag_free(ctx, l, f);
    return e;
}

}  // namespace

// Takes ownership of f. The array grows by 20 slots: the first call allocates 20, the 21st moves
// the pointers to one of 40. Insertion waits until the search is over, so the tree does not change
// under it.
void mem_raslist_handle_frag_search_cb_add_frag(VmContext* ctx, SearchState* s, RasFrag* f) {
    if (s->count == s->capacity) {
        const int32_t cap = s->capacity + 20;
        auto* grown = static_cast<RasFrag**>(ras_alloc_zeroed(ctx, s->list, uint32_t(sizeof(RasFrag*) * cap)));
        if (!grown) {
            osMessagef(ctx, "%s: ran out of memory\n", "mem_raslist_handle_frag_search_cb_add_frag");
            // Not left out silently: its marks are painted now and the filing fails.
            noteError(s, renderAndFree(ctx, s->list, f));
            noteError(s, E_VMerror);
            return;
        }
        if (s->count) std::memcpy(grown, s->pending, sizeof(RasFrag*) * size_t(s->count));
        ras_free_to_pool(ctx, s->list, s->pending);
        s->pending = grown;
        s->capacity = cap;
    }
    s->pending[s->count++] = f;
}

// Resolves one overlap. With the recorded shape spanning x 0 to 10 and the new one 4 to 20, i is 4
// to 10, d is 0 to 4 and the rest is 10 to 20: the new layer merges into a clone over i, a clone
// over d keeps the old layers, and the new fragment goes on with 10 to 20.
void mem_raslist_handle_frag_search_cb(VmContext* ctx, RtreeEntry* entry, void* user) {
    auto* s = static_cast<SearchState*>(user);
    RasFrag* n = s->n;
    auto* o = static_cast<RasFrag*>(entry->pointer);
    // After an error no more entries are cut. Once the new shape has been used up, the remaining
    // candidates fall out here too.
    if (s->error || !n->shape || shapeIsEmpty(n->shape) || !o->shape || shapeIsEmpty(o->shape)) return;
    // With identical shapes the recorded fragment takes the layer in place, so its index entry and
    // key stay valid. The new fragment is emptied, and ras_list_add_frag frees it afterwards.
    if (shapeEqual(n->shape, o->shape)) {
        noteError(s, mergeCopy(ctx, s, o));
        const VmValue empty = shapeEmpty(ctx);
        if (vmIsCode(empty)) {
            noteError(s, int(empty));
            return;
        }
        replaceShape(ctx, n, empty);
        s->changed = 1;
        return;
    }
    const VmValue iv = shapeIntersect(ctx, n->shape, o->shape, 0);
    if (vmIsCode(iv)) {
        noteError(s, int(iv));
        return;
    }
    ShapeObj* i = shapeOf(iv);
    if (shapeIsEmpty(i)) {
        shapeReleaseRef(ctx, i);
        return;
    }
    // d is the part of the recorded fragment that the new mark leaves uncovered. i and d are
    // counted results, so each exit from here on has to release what it holds.
    const VmValue dv = shapeSubtract(ctx, o->shape, i, 0);
    if (vmIsCode(dv)) {
        shapeReleaseRef(ctx, i);
        noteError(s, int(dv));
        return;
    }
    ShapeObj* d = shapeOf(dv);
    // Nothing of the recorded fragment lies outside the new one, so its shape is the intersection
    // itself and no split is needed.
    if (shapeIsEmpty(d)) {
        noteError(s, mergeCopy(ctx, s, o));
    } else {
        // Both clones must exist before the entry is marked; if either fails, the recorded
        // fragment stays in the index untouched.
        RasFrag* p1 = ras_frag_clone(ctx, s->list, o, i);
        RasFrag* p2 = p1 ? ras_frag_clone(ctx, s->list, o, d) : nullptr;
        if (!p2) {
            ras_frag_free(ctx, s->list, p1);
            shapeReleaseRef(ctx, i);
            shapeReleaseRef(ctx, d);
            noteError(s, E_VMerror);
            return;
        }
        // The mark has the purge remove the entry after the search; removed tells the purge
        // callback that clones have taken over the layers, so the fragment must not be painted.
        entry->mark = 1;
        o->removed = 1;
        // The merge may paint the old layers at once, but only inside p1's shape; p2 carries its
        // own copies for the remaining area.
        noteError(s, mergeCopy(ctx, s, p1));
        mem_raslist_handle_frag_search_cb_add_frag(ctx, s, p1);
        mem_raslist_handle_frag_search_cb_add_frag(ctx, s, p2);
    }
    // Later overlaps are tested against what is left, so no area of the new mark is merged twice.
    // i must stay alive until this subtraction.
    const VmValue rest = shapeSubtract(ctx, n->shape, i, 0);
    shapeReleaseRef(ctx, i);
    shapeReleaseRef(ctx, d);
    if (vmIsCode(rest)) {
        noteError(s, int(rest));
        return;
    }
    replaceShape(ctx, n, rest);
    s->changed = 1;
}

// Consumes f on every path: it is freed, inserted into the index, or painted and freed when the
// insertion fails. A null or empty fragment counts as success.
int ras_list_add_frag(VmContext* ctx, RasList* l, RasFrag* f) {
    if (!f) return 0;
    if (!f->shape || shapeIsEmpty(f->shape)) {
        ras_frag_free(ctx, l, f);
        return 0;
    }
    SearchState s{};
    s.ctx = ctx;
    s.list = l;
    s.n = f;
    s.keep = 1;
    s.search = RtreeSearch{mem_raslist_handle_frag_search_cb, &s, 0};
    RtreeRect key;
    // The box is taken from the full shape before the search. Cutting only shrinks the shape, so
    // this box still covers whatever remains.
    keyOf(ctx, f->shape, &key);
    rtreeSearch(ctx, l->index, &key, &s.search);
    if (s.search.marked > 0) {
        struct Purge {
            VmContext* ctx;
            RasList* list;
            int error;
        } p{ctx, l, 0};
        RtreePurge purge{[](VmContext* c, void* item, void* user) {
                             auto* pu = static_cast<Purge*>(user);
                             auto* frag = static_cast<RasFrag*>(item);
                             // A replaced fragment is simply freed, since its clones hold the
                             // marks. Anything else handed over here still has unpainted marks and
                             // is painted first.
                             if (frag->removed) {
                                 ras_frag_free(c, pu->list, frag);
                             } else if (int e = renderAndFree(c, pu->list, frag); e && !pu->error) {
                                 pu->error = e;
                             }
                         },
                         &p, 0, s.search.marked};
        noteError(&s, rtreePurgeMarked(ctx, &l->index, &purge));
        noteError(&s, p.error);
    }
    // The parts go in after the purge, so the index never holds a replaced fragment beside its own
    // pieces. This runs even after an error, because the queue is the sole owner of these marks.
    for (int32_t k = 0; k < s.count; ++k) {
        RasFrag* part = s.pending[k];
        if (!part->shape || shapeIsEmpty(part->shape)) {
            ras_frag_free(ctx, l, part);
            continue;
        }
        keyOf(ctx, part->shape, &key);
        if (int e = rtreeInsert(ctx, &key, part, &l->index)) {
            noteError(&s, e);
            noteError(&s, renderAndFree(ctx, l, part));
        }
    }
    ras_free_to_pool(ctx, l, s.pending);
    if (f->shape && !shapeIsEmpty(f->shape)) {
        keyOf(ctx, f->shape, &key);
        if (int e = rtreeInsert(ctx, &key, f, &l->index)) {
            noteError(&s, e);
            noteError(&s, renderAndFree(ctx, l, f));
        }
    } else {
        ras_frag_free(ctx, l, f);
    }
    return s.error;
}

// Copies the layers in their stored order, which is their painting order. If one copy fails, the
// partial clone is freed and the source is unchanged.
RasFrag* ras_frag_clone(VmContext* ctx, RasList* l, RasFrag* f, ShapeObj* shape) {
    RasFrag* c = ras_frag_new(ctx, l, shape);
    if (!c) return nullptr;
    for (RasLink* k = f->layers.next; k != &f->layers; k = k->next) {
        RasLayer* copy = ras_layer_copy(ctx, l, reinterpret_cast<RasLayer*>(k));
        if (!copy) {
            ras_frag_free(ctx, l, c);
            return nullptr;
        }
        ras_layer_list_append(&c->layers, copy);
    }
    return c;
}

namespace {

// True when each spot of a also occurs in b, in any order: {A} lies within {A, B}, but {A, B} does
// not lie within {A}. An empty a gives true, so the caller checks the count first.
bool spotsWithin(const RasColour* a, const RasColour* b) {
    for (uint16_t i = 0; i < a->spotCount; ++i) {
        bool found = false;
        for (uint16_t j = 0; j < b->spotCount && !found; ++j) found = a->spots[i] == b->spots[j];
        if (!found) return false;
    }
    return true;
}

bool lineOrMask(const RasLayer* l) { return l->kind == RAS_HAIRLINES || l->kind == RAS_MASK; }

}  // namespace

// Takes ownership of n and decides whether the newest layer below can be discarded unpainted. What
// is not discarded is painted before returning, which leaves n first in the fragment.
int ras_layer_merge(VmContext* ctx, RasList* list, RasFrag* f, RasLayer* n) {
    RasLayer* last = newest(f);
    const uint32_t fam = (n->overrideFlags & 0xff) ? (n->overrideFlags & 0xff) : n->colourFlags;
    const uint16_t* dv = n->colour->colour.deviceValues;
    const uint16_t c = dv[DV_CYAN], m = dv[DV_MAGENTA], y = dv[DV_YELLOW], k = dv[DV_BLACK];
    const bool noProcess = n->kind != RAS_IMAGE && ((c == 0xfffe && m == 0xfffe && y == 0xfffe && k == 0xfffe) ||
                                                    (c == 0xffff && m == 0xffff && y == 0xffff && k == 0xfffe));
    if (last && last->colour->spotCount) {
        if (n->kind == RAS_IMAGE && (n->renderFlags & 1) && (fam == 3 || fam == 4)) n->renderFlags |= 4;
        if (n->kind == RAS_FILL && (n->renderFlags & 1) && (fam == 1 || fam == 3 || fam == 4) && noProcess &&
            (gsCurrent(ctx)->stateFlags & 0x20))
            n->renderFlags |= 4;
        // Clearing these bits makes pn zero, so the plane comparison below is skipped and the spot
        // rule decides instead.
        if (last->colour->planeBits == 0xF00000) n->colourFlags &= ~0xF00000u;
    }
    const uint32_t pl = last ? last->colourFlags & 0xF00000 : 0, pn = n->colourFlags & 0xF00000;
    auto drop = [&](RasLayer* layer) {
        unlink(&layer->link);
        ras_layer_free(ctx, list, layer);
    };
    if (pl && pn) {
        // The lower layer goes only if the new one has no plane bit that it lacks. With pl
        // 0xF00000 and pn 0x300000 nothing is left over and it is dropped; the other way round
        // 0xC00000 remains and it is kept. Flag 0x20 on the lower layer protects it.
        if (!(pn & ~pl) && (n->kind == RAS_FILL || n->kind == RAS_IMAGE) && !(last->renderFlags & 0x20)) drop(last);
    } else if (n->colour->spotCount && (n->renderFlags & 4)) {
        if (last && last->colour->spotCount && (last->colour == n->colour || spotsWithin(last->colour, n->colour)) &&
            !lineOrMask(n)) {
            if (!lineOrMask(last) && !(last->renderFlags & 0x20)) {
                // The new layer inherits the low three flags of the one it replaces: 0x0D over
                // 0x03 becomes 0x0B. They must be read before drop, which frees last.
                n->renderFlags = (n->renderFlags & ~7u) | (last->renderFlags & 7u);
                drop(last);
            } else if (n->kind == RAS_GLYPHS) {
                n->renderFlags &= ~4u;
            }
        }
    }
    ras_layer_list_append(&f->layers, n);
    // Everything ahead of the new layer is painted now, oldest first.
    int error = 0;
    // Painting the older layers now keeps the order right, as n itself is painted later. Each is
    // unlinked before it is rendered, so the loop advances even when rendering fails.
    while (f->layers.next != &n->link) {
        auto* layer = reinterpret_cast<RasLayer*>(f->layers.next);
        unlink(&layer->link);
        const int e = ras_layer_render(ctx, list, f, layer);
        if (e && !error) error = e;
        ras_layer_free(ctx, list, layer);
    }
    return error;
}

// Empties the fragment as it paints; a failing layer does not stop the ones above it. The fragment
// itself still belongs to the caller.
int ras_frag_render(VmContext* ctx, RasList* list, RasFrag* f) {
    int error = 0;
    while (RasLayer* layer = oldest(f)) {
        unlink(&layer->link);
        const int e = ras_layer_render(ctx, list, f, layer);
        if (e && !error) error = e;
        ras_layer_free(ctx, list, layer);
    }
    return error;
}

int ras_layer_render(VmContext* ctx, RasList* list, RasFrag* f, RasLayer* layer) {
    BandBuffer* b = list->buffer;
    const BandProcs* w = list->wrapped;
    ShapeObj* s = f->shape;
    if (!b->buffer || !s || shapeIsEmpty(s)) return 0;
    GsState* gs = gsCurrent(ctx);
    // The state the band procedures read, saved and put back whole.
    ColourRecord savedColour;
    std::memcpy(&savedColour, &gs->colour, sizeof savedColour);
    const GsStrokeParams savedParams = gs->sp;
    const uint64_t savedLanes = gs->overprintLaneMask;
    const ColourantLevelTable* savedTable = gs->colourantLevelTable;
    std::memcpy(&gs->colour, &layer->colour->colour, sizeof gs->colour);
    // Has to follow the copy of the whole colour record, which would otherwise overwrite the
    // family.
    gs->colour.family = layer->colourFlags & ~FAM_OVERPRINT_CHANNELS;
    // Points into the layer's own colour, so the old table must be back in place before the caller
    // frees the layer. Null keeps the previous mark's table from being applied to a layer without
    // levels.
    gs->colourantLevelTable = layer->colour->levels.count ? &layer->colour->levels : nullptr;
    const uint32_t r = layer->renderFlags;
    uint32_t pf = gs->sp.paintFlags & ~uint32_t(PF_OVERPRINT | PF_OPMODE | PF_COMBINE | PF_PAINTMODE_MASK | PF_BLACKOP);
    // Spreads the render flags over their paint flag positions: bit 0 stays, 1 goes to 8, 2 to 9,
    // 3-4 to 10-11 and 6 to 1. For example, 0x4D gives 0x603.
    pf |= (r & 1) | (r >> 1 & 1) << 8 | (r >> 2 & 1) << 9 | (r >> 3 & 3) << 10 | (r >> 6 & 1) << 1;
    gs->sp.paintFlags = pf;
    int e = 0;
    // False means nothing to paint: either the intersection failed and e is set, or it is empty
    // and e stays 0. Without a clip the area is the fragment's own shape, borrowed and not to be
    // released.
    auto clipped = [&](ShapeObj* clip, ShapeObj** out) -> bool {
        *out = nullptr;
        if (!clip) {
            *out = s;
            return true;
        }
        const VmValue v = shapeIntersect(ctx, s, clip, 0);
        if (vmIsCode(v)) {
            e = int(v);
            return false;
        }
        if (shapeIsEmpty(shapeOf(v))) {
            shapeReleaseRef(ctx, shapeOf(v));
            return false;
        }
        *out = shapeOf(v);
        return true;
    };
    // An intersection carries its own reference, even when it is s again.
    auto release = [&](ShapeObj* area, ShapeObj* clip) {
        if (clip) shapeReleaseRef(ctx, area);
    };
    switch (layer->kind) {
    case RAS_FILL:
        if (w->fillShape) e = w->fillShape(ctx, b, s, s);
        break;
    case RAS_HAIRLINES: {
        auto* h = reinterpret_cast<RasHairlines*>(layer->payload);
        ShapeObj* area;
        if (w->drawLines && clipped(h->clip, &area)) {
            e = w->drawLines(ctx, b, area, h->segments, h->count, h->bounds ? h->bounds : s);
            release(area, h->clip);
        }
        break;
    }
    case RAS_IMAGE: {
        auto* im = reinterpret_cast<RasImage*>(layer->payload);
        ShapeObj* area;
        if (!clipped(im->clip, &area)) break;
        int r1 = w->imageBegin ? w->imageBegin(ctx, b, &im->description, area) : 0;
        for (int32_t k = 0; k < im->count && !r1; ++k) {
            const RasImageRun& run = im->runs[k];
            for (int32_t i = 0; i < run.count && !r1 && w->imageRow8; ++i) {
                const RasImageEntry& en = run.entries[i];
                const float m[6] = {run.terms[0], run.terms[1], run.terms[2], run.terms[3], en.tx, en.ty};
                // The row procedure gets writable pointers, so it is handed fresh copies for each
                // row and the recorded run stays as it was.
                int32_t row = en.row;
                uint64_t k64 = run.key64;
                uint32_t k32 = run.key32;
                void* key = run.keyBytes == 8 ? static_cast<void*>(&k64) : run.keyBytes == 4 ? &k32 : nullptr;
                r1 = w->imageRow8(ctx, b, area, &row, m, run.kind, en.samples, en.width, run.bytesPerSample, key);
            }
        }
        // The end call is made even if the begin call or a row failed; the earlier error is the
        // one returned.
        const int r2 = w->imageEnd ? w->imageEnd(ctx, b) : 0;
        e = r1 ? r1 : r2;
        release(area, im->clip);
        break;
    }
    case RAS_MASK: {
        auto* mk = reinterpret_cast<RasMask*>(layer->payload);
        ShapeObj* area;
        if (!clipped(mk->clip, &area)) break;
        int r1 = w->imageBegin ? w->imageBegin(ctx, b, &mk->description, area) : 0;
        for (RasRowBlock* blk = mk->first; blk && !r1 && w->imageMaskRow; blk = blk->next)
            for (int32_t i = 0; i < blk->count && !r1; ++i) {
                ImageRowRecord row = blk->shape;
                // Blocks store rows back to back: with firstRow 64 and 10 bytes per row, i = 3 is
                // row 67 at offset 30.
                row.row = blk->firstRow + i;
                row.samples = blk->rows + size_t(i) * size_t(mk->bytesPerRow);
                r1 = w->imageMaskRow(ctx, b, area, &row);
            }
        renderFreeScratch(ctx);
        const int r2 = w->imageEnd ? w->imageEnd(ctx, b) : 0;
        e = r1 ? r1 : r2;
        release(area, mk->clip);
        break;
    }
    case RAS_GLYPHS: {
        auto* g = reinterpret_cast<RasGlyphs*>(layer->payload);
        if (w->fillGlyphs) e = w->fillGlyphs(ctx, b, s, g->entries, g->count, g->bounds ? g->bounds : s);
        break;
    }
    default: break;
    }
    // Every case has to leave by break, not by return, or the caller's state would keep this
    // layer's colour and flags. The lane mask is restored as well, though nothing in this function
    // writes it directly.
    gs->sp = savedParams;
    gs->overprintLaneMask = savedLanes;
    gs->colourantLevelTable = savedTable;
    std::memcpy(&gs->colour, &savedColour, sizeof savedColour);
    return e;
}

// --- Flush and destroy ---------------------------------------------------------------------------

int ras_list_flush(VmContext* ctx, BandBuffer* b) {
    RasList* l = ras_list_of(b);
    int result = 0;
    if (RasFrag* p = l->pending) {
        // Cleared before filing, because ras_list_add_frag consumes the fragment even when it
        // reports an error. Filing it first lets it merge with the recorded fragments before they
        // are painted.
        l->pending = nullptr;
        result = ras_list_add_frag(ctx, l, p);
    }
    struct Walk {
        RasList* list;
        int error;
    } walk{l, 0};
    // Without pixel memory (the band is being freed) the marks are dropped.
    RtreeWalk rw{[](VmContext* c, RtreeEntry* e, void* user) {
                     auto* wk = static_cast<Walk*>(user);
                     auto* f = static_cast<RasFrag*>(e->pointer);
                     // The order of the walk does not affect the result where fragments are
                     // disjoint; only the layers within one fragment must keep their order.
                     const int r = ras_frag_render(c, wk->list, f);
                     if (r && !wk->error) wk->error = r;
                     ras_frag_free(c, wk->list, f);
                     e->mark = 1;
                     return 1;
                 },
                 &walk};
    rtreeForEach(ctx, l->index, &rw);
    // The entries now point at freed fragments, so the tree has to go before anything searches it
    // again.
    rtreeFree(ctx, &l->index);
    l->index = rtreeNewNode(ctx);  // a null index is made again by the next insertion
    return result ? result : walk.error;
}

// Flushes while the band is still attached, then frees the index and the pool, and finally hands
// over to the wrapped destroy procedure, whose result is returned.
int ras_list_destroy(VmContext* ctx, BandBuffer* b) {
    RasList* l = ras_list_of(b);
    if (!l) return 0;
    ras_list_flush(ctx, b);
    rtreeFree(ctx, &l->index);
    // Given back even when the flush failed: every record lives in these chunks.
    rasListFreeChunks(ctx, l);
    // The set operations' scratch grew for this page's cuts; nothing else ends it.
    shapeSetScratchRelease(ctx);
    b->layer = nullptr;
    // wrapped is read from the list, so the procedures must be put back before the list is freed.
    // With layer null, a repeated call returns at the top.
    b->procs = l->wrapped;
    memFree(ctx, l);
    return b->procs && b->procs->destroy ? b->procs->destroy(ctx, b) : 0;
}
