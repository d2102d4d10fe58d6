// In-place reading of arena records: holders whose arrays are the record's.
#include <cstdint>
#include <cstring>

#include "dlrecord.h"
#include "graphics.h"

namespace {

void releaseGlyphs(VmContext* ctx, PathObj* p) {
    for (int32_t i = 0; i < p->count; ++i) {
        if (p->kinds[i] != SEG_GLYPH) continue;
        objRelease(ctx, pathGlyph(p, i)->font);
        objRelease(ctx, pathGlyph(p, i)->second);
    }
}

// The holder no longer names the record: nothing of it stays in the path.
void detach(VmContext* ctx, PathObj* p) {
    pathDropShape(ctx, p);
    p->slots = nullptr;
    p->kinds = nullptr;
    p->count = p->capacity = 0;
    p->boundsState = 0;
}

}  // namespace

int dlReleasePathHolder(VmContext* ctx, DlHolders* h) {
    PathObj* p = h->path;
    if (!p || !p->slots) return 1;
    if (p->h.refs <= 1) {
        releaseGlyphs(ctx, p);
        detach(ctx, p);
        return 1;
    }
    // Held elsewhere: the path keeps its segments (and their references) in
    // a block of its own, and the next read makes a fresh holder.
    h->path = nullptr;
    const int32_t n = p->count;
    auto* block = static_cast<uint8_t*>(memAlloc(ctx, size_t(n) * (sizeof(PathSlot) + 1)));
    int done = 1;
    if (block) {
        std::memcpy(block, p->slots, sizeof(PathSlot) * size_t(n));
        std::memcpy(block + sizeof(PathSlot) * size_t(n), p->kinds, size_t(n));
        p->slots = reinterpret_cast<PathSlot*>(block);
        p->kinds = block + sizeof(PathSlot) * size_t(n);
        p->capacity = n;
    } else {
        releaseGlyphs(ctx, p);
        detach(ctx, p);
        done = 0;
    }
    pathRelease(ctx, p);
    return done;
}

int dlMemReadPath(VmContext* ctx, DlHolders* h, const DlRec& rec, const float* bounds, PathObj** out) {
    *out = nullptr;
    const int32_t n = rec.segments;
    if (!rec.inPlace || n <= 0 || !rec.segmentData || !rec.segmentKinds) return VM_NOTHANDLED;
    bool glyphs = false;
    for (int32_t i = 0; i < n; ++i) {
        if (rec.segmentKinds[i] > SEG_GLYPH) return E_ioerror;
        glyphs |= rec.segmentKinds[i] == SEG_GLYPH;
    }
    // A glyph segment's object words are read as 8-byte values.
    if (glyphs && (reinterpret_cast<uintptr_t>(rec.segmentData) & 7)) return VM_NOTHANDLED;
    if (!dlReleasePathHolder(ctx, h)) return E_VMerror;
    if (!h->path) {
        h->path = pathNew(ctx, 0);
        if (!h->path) return E_VMerror;
    }
    PathObj* p = h->path;
    // The record lives as long as the store, and nothing grows a path it plays.
    p->slots = reinterpret_cast<PathSlot*>(const_cast<uint8_t*>(rec.segmentData));
    p->kinds = const_cast<uint8_t*>(rec.segmentKinds);
    p->count = p->capacity = n;
    for (int32_t i = 0; i < n; ++i)
        if (p->kinds[i] == SEG_GLYPH) {
            objAddRef(pathGlyph(p, i)->font);
            objAddRef(pathGlyph(p, i)->second);
        }
    const uint32_t hd = rec.header;
    p->h.attrs = (p->h.attrs & ~uint32_t(0x800 | 0x1000 | 0x8000)) | ((hd & 0x100000) ? 0x800u : 0) |
                 ((hd & 0x200000) ? 0x1000u : 0) | ((hd & 0x400000) ? 0x8000u : 0);
    p->boundsState = 0;
    if (bounds) {
        std::memcpy(p->bounds, bounds, sizeof p->bounds);
        p->boundsState |= PB_VALID;
    } else {
        pathComputeBBox(ctx, p);
    }
    *out = p;
    return 0;
}

void dlRecFillShape(ShapeObj* s, const DlRec& rec) {
    const int32_t rows = rec.box[4];
    s->xmin = rec.box[0];
    s->xmax = rec.box[1];
    s->ymin = rec.box[2];
    s->ymax = rec.box[3];
    s->h.perType = uint8_t((rec.header >> 17) & 0x7F);
    int32_t at = 0;
    for (int32_t i = 0; i < rows; ++i) {
        s->bands[i].y = rec.rows[2 * i];
        s->bands[i].count = rec.rows[2 * i + 1];
        s->bands[i].x = s->spans + at;
        at += rec.rows[2 * i + 1];
    }
    s->bandCount = rows;
}

int dlReleaseShapeHolder(VmContext* ctx, DlHolders* h) {
    ShapeObj* s = h->shape;
    if (!s || !s->spans) return 1;
    if (s->h.refs <= 1) {
        // The rows are the holder's own, the spans the record's.
        s->spans = nullptr;
        s->spanWords = 0;
        return 1;
    }
    // Held elsewhere: the spans become the shape's own.
    h->shape = nullptr;
    int done = 1;
    auto* spans = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(s->spanWords ? s->spanWords : 1)));
    if (spans) {
        if (s->spanWords) std::memcpy(spans, s->spans, sizeof(int32_t) * size_t(s->spanWords));
        for (int32_t i = 0; i < s->bandCount; ++i)
            if (s->bands[i].x) s->bands[i].x = spans + (s->bands[i].x - s->spans);
        s->spans = spans;
    } else {
        // No copy: an empty shape rather than one naming the record.
        for (int32_t i = 0; i < s->bandCount; ++i) {
            s->bands[i].count = 0;
            s->bands[i].x = nullptr;
        }
        s->spans = nullptr;
        s->spanWords = 0;
        done = 0;
    }
    objRelease(ctx, vmVal(s));
    return done;
}

int dlMemReadShape(VmContext* ctx, DlHolders* h, const DlRec& rec, ShapeObj** out) {
    *out = nullptr;
    if (!rec.inPlace || rec.rectangle || !rec.rows) return VM_NOTHANDLED;
    const int32_t rows = rec.box[4], words = rec.box[5];
    if (rows < 0 || words < 0) return E_ioerror;
    if (!dlReleaseShapeHolder(ctx, h)) return E_VMerror;
    ShapeObj* s = h->shape;
    if (s && s->bandCount < rows) {
        // The rows are the holder's: a larger record wants a larger array.
        memFree(ctx, s->bands);
        s->bands = nullptr;
        s->bandCount = 0;
    }
    if (!s) {
        s = static_cast<ShapeObj*>(memAllocZero(ctx, sizeof(ShapeObj)));
        if (!s) return E_VMerror;
        s->h.refs = 1;
        s->h.type = VT_SHAPE;
        h->shape = s;
    }
    if (!s->bands && rows) {
        s->bands = static_cast<ShapeBand*>(memAlloc(ctx, sizeof(ShapeBand) * size_t(rows)));
        if (!s->bands) return E_VMerror;
    }
    s->h.attrs = 0;
    s->rule = 0;
    s->spans = const_cast<int32_t*>(rec.spans);
    s->spanWords = words;
    dlRecFillShape(s, rec);
    *out = s;
    return 0;
}

int dlMemReadShapeRect(VmContext* ctx, DlHolders* h, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       ShapeObj** out) {
    *out = nullptr;
    // The same rectangle again, held only here, is the holder as it is.
    ShapeObj* s = h->rect;
    if (s && s->h.refs == 1 && s->xmin == x0 && s->ymin == y0 && s->xmax == x1 && s->ymax == y1) {
        *out = s;
        return 0;
    }
    const VmValue r = shapeRect(ctx, x0, y0, x1, y1);
    if (vmIsCode(r)) return int(r);
    if (s) objRelease(ctx, vmVal(s));
    h->rect = shapeOf(r);
    *out = h->rect;
    return 0;
}

int dlMemReadParamBlock(VmContext* ctx, const DlRec& rec) {
    GsState* gs = gsCurrent(ctx);
    const auto& pb = rec.params;
    ParamBlock* b = gs->params;
    if (dlParamBlockReuse(b, pb.extra)) {
        // Unmasked entries may still be held: they go with the old contents.
        for (int32_t i = 0; i < kParamFixedSlots + b->extra; ++i)
            if (VmObject* e = gsParamSlots(b)[i]) {
                gsParamSlots(b)[i] = nullptr;
                objRelease(ctx, vmVal(e));
            }
        gsParamBlockNewSerial(ctx, b);
    } else {
        b = gsNewParamBlock(ctx, pb.extra);
        if (!b) return E_VMerror;
        gsReleaseParamBlock(ctx, gs->params);
        gs->params = b;
    }
    b->mask = pb.mask;
    b->keep = pb.keep;
    gs->sp.paramSerial = b->serial;
    for (int32_t i = 0; i < pb.count; ++i) {
        const DlRecParamSlot& slot = pb.slots[i];
        auto* e = static_cast<ParamEntry*>(memAllocZero(ctx, offsetof(ParamEntry, data) + size_t(slot.size)));
        if (!e) return E_VMerror;
        e->h.refs = 1;
        e->h.type = kParamEntryType;
        e->size = slot.size;
        if (slot.size) std::memcpy(paramEntryBytes(e), slot.bytes, size_t(slot.size));
        gsParamSlots(b)[slot.index] = &e->h;
        // A row table's pointers are rebuilt to the rows it holds; an
        // Indexed table's positions are worked out again from its head.
        if (slot.index == DL_ROWTABLE_SLOT) {
            if (const int r = dlParamBlockFixRows(ctx, &e, false)) return r;
        } else if (slot.index == 1 && (pb.mask & 0x2) && !indexedRelocate(paramEntryBytes(e), e->size)) {
            return E_ioerror;
        }
    }
    return 0;
}

void dlHoldersFree(VmContext* ctx, DlHolders* h) {
    dlReleasePathHolder(ctx, h);
    dlReleaseShapeHolder(ctx, h);
    if (h->path) pathRelease(ctx, h->path);
    if (h->shape) objRelease(ctx, vmVal(h->shape));
    if (h->rect) objRelease(ctx, vmVal(h->rect));
    h->path = nullptr;
    h->shape = nullptr;
    h->rect = nullptr;
}
