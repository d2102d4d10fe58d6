// Records read back from the record stream (not in place): the playback's
// current path and current shape, each reused from record to record while
// nothing else holds it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dlrecord.h"
#include "graphics.h"

namespace {

// Every heap word of the path's glyph segments, as the path's own
// destruction releases them.
void releaseGlyphObjects(VmContext* ctx, PathObj* p) {
    for (int32_t i = 0; i < p->count; ++i) {
        if (p->kinds[i] != SEG_GLYPH) continue;
        PathGlyphSlot* g = pathGlyph(p, i);
        objRelease(ctx, g->font);
        objRelease(ctx, g->second);
        g->font = g->second = VM_NULL;
    }
}

void dropPath(VmContext* ctx, DlReadState* st) {
    pathRelease(ctx, st->path);
    st->path = nullptr;
    st->pendingRefs = 0;
}

void dropShape(VmContext* ctx, DlReadState* st) {
    if (st->shape) objRelease(ctx, vmVal(st->shape));
    st->shape = nullptr;
}

// Whether a shape's rows [y0, y1] reach no row the playback paints.
bool outsideRows(const DlReadState* st, int64_t y0, int64_t y1) { return y0 > st->lastRow || y1 < st->firstRow; }

// A shape whose spans are in place becomes the current shape: its box, kind
// value and rows from the record.
int shapeFromRecord(DlReadState* st, ShapeObj* s, const DlRec& rec) {
    const int32_t rows = rec.box[4];
    dlRecFillShape(s, rec);
    // The last row ends the shape: it names no spans.
    if (rows) s->bands[rows - 1] = ShapeBand{s->bands[rows - 1].y, 0, nullptr};
    s->spanWords = rec.box[5];
    st->shape = s;
    if ((st->flags & DLRS_EMPTYCLIP) || outsideRows(st, rec.box[2], rec.box[3])) st->flags |= DLRS_SHAPENOTHING;
    return 0;
}

}  // namespace

int dlReadPath(VmContext* ctx, DlReadState* st, DlRec& rec, DlRecReader* reader) {
    if (rec.bodyLeft) {
        if (!reader) return E_ioerror;
        if (const int e = dlRecReadBody(ctx, reader, &rec)) return e;
    }
    dropShape(ctx, st);
    st->flags &= ~uint32_t(DLRS_PATHNOTHING);
    const int32_t n = rec.segments;
    if (n < 0 || (n && (!rec.segmentData || !rec.segmentKinds))) return E_ioerror;
    for (int32_t i = 0; i < n; ++i)
        if (rec.segmentKinds[i] > SEG_GLYPH) return E_ioerror;
    PathObj* p = st->path;
    if (p && p->h.refs == 1) {
        // Held only here: emptied for this record, its arrays kept.
        pathDropShape(ctx, p);
        releaseGlyphObjects(ctx, p);
        memFree(ctx, p->annotations);
        p->annotations = nullptr;
        p->annCount = 0;
        p->annCapacity = 0;
        p->count = 0;
        p->boundsState = 0;
    } else {
        dropPath(ctx, st);
        p = pathNew(ctx, std::max(1, n));
        if (!p) return E_VMerror;
        st->path = p;
    }
    st->pendingRefs = 0;
    if (n > p->capacity && !pathGrow(ctx, p, n, 0)) return E_VMerror;
    if (n) {
        std::memcpy(p->slots, rec.segmentData, sizeof(PathSlot) * size_t(n));
        std::memcpy(p->kinds, rec.segmentKinds, size_t(n));
    }
    p->count = n;
    // Every glyph segment's objects are counted, whatever reference count the
    // record gives: the path's destruction releases all of them, and a record
    // that counted fewer would have them released once too often.
    for (int32_t i = 0; i < n; ++i) {
        if (p->kinds[i] != SEG_GLYPH) continue;
        objAddRef(pathGlyph(p, i)->font);
        objAddRef(pathGlyph(p, i)->second);
    }
    if (rec.references > 0) st->pendingRefs = rec.references;
    const uint32_t h = rec.header;
    p->h.attrs = (p->h.attrs & ~uint32_t(0x800 | 0x1000 | 0x8000)) | ((h & 0x100000) ? 0x800u : 0) |
                 ((h & 0x200000) ? 0x1000u : 0) | ((h & 0x400000) ? 0x8000u : 0);
    // A record of more than four segments carries its box; a shorter one's is worked out.
    if (n > 4) {
        std::memcpy(p->bounds, rec.bounds, sizeof p->bounds);
        p->boundsState |= PB_VALID;
    } else {
        pathComputeBBox(ctx, p);
    }
    if (rec.references != 0 && rec.auxCount > 0) {
        if (!rec.aux) return E_ioerror;
        p->annotations = static_cast<uint32_t*>(memAlloc(ctx, sizeof(uint64_t) * size_t(rec.auxCount)));
        if (!p->annotations) return E_VMerror;
        std::memcpy(p->annotations, rec.aux, sizeof(uint64_t) * size_t(rec.auxCount));
        p->annCount = uint32_t(rec.auxCount);
        p->annCapacity = rec.auxCount;
    }
    if (st->flags & DLRS_EMPTYCLIP) st->flags |= DLRS_PATHNOTHING;
    return 0;
}

int dlReadShapeRect(VmContext* ctx, DlReadState* st, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    dropPath(ctx, st);
    st->flags &= ~uint32_t(DLRS_SHAPENOTHING);
    const VmValue r = shapeRect(ctx, x0, y0, x1, y1);
    if (vmIsCode(r)) return int(r);
    dropShape(ctx, st);
    st->shape = shapeOf(r);
    if ((st->flags & DLRS_EMPTYCLIP) || outsideRows(st, std::min(y0, y1), std::max(y0, y1)))
        st->flags |= DLRS_SHAPENOTHING;
    return 0;
}

int dlReadShape(VmContext* ctx, DlReadState* st, DlRec& rec, DlRecReader* reader) {
    if (rec.bodyLeft) {
        if (!reader) return E_ioerror;
        // The row pairs first, then the span words straight into the shape.
        if (const int e = dlRecReadShapeRows(ctx, reader, &rec)) return e;
        dropPath(ctx, st);
        dropShape(ctx, st);
        st->flags &= ~uint32_t(DLRS_SHAPENOTHING);
        const int32_t rows = rec.box[4], words = rec.box[5];
        ShapeObj* s = shapeAlloc(ctx, rows, words);
        if (!s) return E_VMerror;
        if (words) {
            if (const int e = dlRecordRead(ctx, &reader->stream, s->spans, sizeof(int32_t) * uint64_t(words))) {
                objRelease(ctx, vmVal(s));
                return e;
            }
        }
        rec.spans = s->spans;
        return shapeFromRecord(st, s, rec);
    }
    dropPath(ctx, st);
    dropShape(ctx, st);
    st->flags &= ~uint32_t(DLRS_SHAPENOTHING);
    if (rec.rectangle) return dlReadShapeRect(ctx, st, rec.box[0], rec.box[1], rec.box[2], rec.box[3]);
    const int32_t rows = rec.box[4], words = rec.box[5];
    if (rows < 0 || words < 0 || (rows && !rec.rows) || (words && !rec.spans)) return E_ioerror;
    // Each row's words lie inside the span words.
    int64_t at = 0;
    for (int32_t i = 0; i < rows; ++i) {
        if (rec.rows[2 * i + 1] < 0) return E_ioerror;
        at += rec.rows[2 * i + 1];
    }
    if (at > words) return E_ioerror;
    ShapeObj* s = shapeAlloc(ctx, rows, words);
    if (!s) return E_VMerror;
    if (words) std::memcpy(s->spans, rec.spans, sizeof(int32_t) * size_t(words));
    return shapeFromRecord(st, s, rec);
}

bool dlParamBlockReuse(const ParamBlock* b, int32_t extra) {
    return b && b->refs == 1 && b->mask == 0 && b->extra == extra;
}

int dlReadParamBlock(VmContext* ctx, const DlRec& rec) { return dlMemReadParamBlock(ctx, rec); }

void dlReadStateFree(VmContext* ctx, DlReadState* st) {
    dropPath(ctx, st);
    dropShape(ctx, st);
    st->flags = 0;
}
