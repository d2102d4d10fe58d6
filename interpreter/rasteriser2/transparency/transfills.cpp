// Fills and strokes added to a group: the mark's shape cuts the group's
// regions, its paint is composited onto the stacks it overlaps, backdrops are
// found in the enclosing groups for the rest, and new regions take what is
// left.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

constexpr int kMaxDepth = 100000;

inline bool isCode(VmValue v) { return vmIsCode(v); }
inline int codeOf(VmValue v) { return int(v); }

bool knockoutSoftMaskRaster(const PaintNode* n) {
    return n && n->kind == PK_RASTER && n->object && static_cast<const RasterObject*>(n->object)->isSoftMask;
}

bool anyKnockout(const TransGroup* g) {
    for (int d = 0; g && d < kMaxDepth; g = g->parent, ++d)
        if (g->flags & GR_KNOCKOUT) return true;
    return false;
}

bool stackHolds(const TransRegion* r, int32_t kind) {
    int d = 0;
    for (const PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d)
        if (n->kind == kind) return true;
    return false;
}

// The paints of a copied backdrop region start with no group alpha: the
// group's own coverage begins at nothing.
void clearGroupAlpha(TransRegion* r) {
    int d = 0;
    for (PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d) n->header[2] = n->header[3] = 0;
}

bool overprintPartial(VmContext* ctx, const PaintNode* p) {
    if (!upBool(ctx, UPB_SimulateOverprint) || !(p->ink.overprintFlags & 0x1)) return false;
    if (p->ink.namedCount > 0) return true;
    if ((p->family & 0x27ff) != 4) return false;
    const uint16_t* c = pnColour(p);
    for (int k = 0; k < 4 && k <= p->highestChannel; ++k)
        if (c[k] >= 0xfffe) return true;
    return false;
}

// M minus O into *m (its reference replaced).
int subtractInto(VmContext* ctx, ShapeObj** m, ShapeObj* o) {
    const VmValue rest = shapeSubtract(ctx, *m, o, 0);
    if (isCode(rest)) return codeOf(rest);
    shapeReleaseRef(ctx, *m);
    *m = shapeOf(rest);
    return 0;
}

// The pieces a walk takes out of a mark, subtracted from it at once at the
// end: a mark over many regions (a veil at an alpha over a page of pattern
// cells) took one copy of itself, a hole more each time, per region. The
// regions of a group do not overlap, so a piece met with the whole mark is
// the one met with what the earlier pieces left.
class CutPieces {
public:
    CutPieces(VmContext* ctx, ShapeObj** mark) : m_ctx(ctx), m_mark(mark) {}
    ~CutPieces() {
        for (ShapeObj* p : m_pieces) shapeReleaseRef(m_ctx, p);
    }
    CutPieces(const CutPieces&) = delete;
    CutPieces& operator=(const CutPieces&) = delete;
    int add(ShapeObj* piece) {
        if (!transCutPiecesAtOnce) return subtractInto(m_ctx, m_mark, piece);
        const VmValue v = shapeRetain(m_ctx, piece);
        if (isCode(v)) return codeOf(v);
        m_pieces.push_back(shapeOf(v));
        return 0;
    }
    // The mark minus every piece; the union is built neighbours pairwise, so
    // each piece takes part in about log n unions of its neighbourhood's size.
    int finish() {
        if (m_pieces.empty()) return 0;
        size_t n = m_pieces.size();
        while (n > 1) {
            size_t out = 0, i = 0;
            for (; i + 1 < n; i += 2) {
                const VmValue u = shapeUnion(m_ctx, m_pieces[i], m_pieces[i + 1], 0);
                if (isCode(u)) {
                    for (; i < n; ++i) m_pieces[out++] = m_pieces[i];
                    m_pieces.resize(out);
                    return codeOf(u);
                }
                shapeReleaseRef(m_ctx, m_pieces[i]);
                shapeReleaseRef(m_ctx, m_pieces[i + 1]);
                m_pieces[out++] = shapeOf(u);
            }
            for (; i < n; ++i) m_pieces[out++] = m_pieces[i];
            n = out;
        }
        m_pieces.resize(1);
        const int e = subtractInto(m_ctx, m_mark, m_pieces[0]);
        if (!e) {
            shapeReleaseRef(m_ctx, m_pieces[0]);
            m_pieces.clear();
        }
        return e;
    }

private:
    VmContext* m_ctx;
    ShapeObj** m_mark;
    std::vector<ShapeObj*> m_pieces;
};

// Groups whose flat paints mean the same colours as the source group's.
bool sameMeaning(const TransState* st, const TransGroup* source, const TransGroup* target) {
    if (!source || (source->flags & GR_ISOLATED)) return true;
    if (!target || target->blendSpace != source->blendSpace) return false;
    const uint32_t family = source->blendSpace ? (source->blendSpace->model & 0xff) : 0;
    int d = 0;
    for (const TransGroup* g = target->parent; g && d < kMaxDepth; g = g->parent, ++d) {
        if (g->flags & GR_PAGE) break;
        if (st->singleSeparationIndex != -1 && g->parent && (g->parent->flags & GR_PAGE)) break;
        if (!g->blendSpace || (g->blendSpace->model & 0xff) != family) return false;
        if (g->flags & GR_ISOLATED) break;
    }
    return true;
}

int composite(VmContext* ctx, TransState* st, PaintNode* into, PaintNode* paint, TransGroup* source, TransGroup* target,
              int32_t blend) {
    // A simulated overprint of named colourants only multiplies into what lies below.
    if (paint->flags & PN_MULTIPLY) blend = BM_MULTIPLY;
    // The result is what went below only when the paint covered it wholly.
    const bool covers = blend == BM_NORMAL && paint->header[0] == 0x8000 && paint->header[1] == 0x8000;
    const uint32_t down = covers ? paint->flags & PN_DOWN : 0u;
    const int e = transCompositeColours(ctx, st, into, into, paint, source, target, blend);
    into->flags = (into->flags & ~uint32_t(PN_DOWN)) | down;
    return e;
}

void linkAbove(PaintNode* node, PaintNode* below, TransRegion* r) {
    node->below = below;
    if (below) {
        node->above = below->above;
        if (below->above) below->above->below = node;
        below->above = node;
    } else {
        node->above = nullptr;
    }
    if (!node->above) r->paint = node;
}

}  // namespace

int transPushFlatPaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, TransRegion* region,
                       PaintNode* paint, int32_t blend) {
    if (blend != BM_NORMAL) region->flags &= ~RG_NORMALONLY;
    const bool same = sameMeaning(st, source, target);
    bool composited = false;
    PaintNode* n = region->paint;
    PaintNode* stop = nullptr;
    int depth = 0;
    for (; n && depth < kMaxDepth; ++depth) {
        if (n->kind == PK_FLAT) {
            if (((n->flags & PN_RESOLVED) && same) || (region->flags & RG_NORMALONLY)) {
                if (!knockoutSoftMaskRaster(n->below)) {
                    const int e = composite(ctx, st, n, paint, source, target, blend);
                    if (e) return e;
                    composited = true;
                }
                n = n->below;
                continue;
            }
            stop = n;
            break;
        }
        if ((n->kind == PK_GLYPHRUN || n->kind == PK_MASK || n->kind == PK_INTERSECTION) && !(n->flags & PN_VISITED)) {
            n->flags &= ~PN_OPAQUE;
            if (!(n->flags & PN_RESOLVED)) {
                stop = n;
                break;
            }
            if (!n->below) {
                // A resolved flat paint under the object gives its colour a backdrop.
                PaintNode* b = nullptr;
                if (target && (target->flags & GR_PAGE) && st->templatePaint) {
                    b = transPaintNodeNew(ctx, st, target, PK_FLAT, st->templatePaint, BM_NORMAL, 1);
                } else {
                    b = transPaintNodeNew(ctx, st, target, PK_FLAT, nullptr, BM_NORMAL, 1);
                }
                if (!b) return E_VMerror;
                b->above = n;
                n->below = b;
                int e = composite(ctx, st, n, paint, source, target, blend);
                if (!e) e = composite(ctx, st, b, paint, source, target, blend);
                return e;
            }
            const int e = composite(ctx, st, n, paint, source, target, blend);
            if (e) return e;
            composited = true;
            n = n->below;
            continue;
        }
        stop = n;
        break;
    }
    if (composited || (!stop && region->paint)) return 0;
    PaintNode* c = transPaintNodeNew(ctx, st, target, PK_FLAT, paint, blend, 0);
    if (!c) return E_VMerror;
    c->flags &= ~PN_RESOLVED;
    if (stop) {
        linkAbove(c, stop, region);
    } else {
        c->below = c->above = nullptr;
        region->paint = c;
    }
    return 0;
}

namespace {

// Deferred paints at the top go down now, each with its own groups and blend.
int flushDeferred(VmContext* ctx, TransState* st, TransRegion* region) {
    int depth = 0;
    while (region->paint && region->paint->deferred && region->paint->below && depth++ < kMaxDepth) {
        PaintNode* d = region->paint;
        region->paint = d->below;
        region->paint->above = nullptr;
        d->below = nullptr;
        d->deferred = 0;
        const int e = transPushFlatPaint(ctx, st, d->sourceGroup, d->targetGroup, region, d, d->blendMode);
        transPaintNodeRelease(ctx, st, d);
        if (e) return e;
    }
    return 0;
}

PaintNode* deferredCopy(VmContext* ctx, TransState* st, const PaintNode* p, TransGroup* source, TransGroup* target,
                        int32_t blend) {
    PaintNode* c = transPaintNodeNew(ctx, st, target, p->kind, p, blend, 0);
    if (!c) return nullptr;
    c->deferred = 1;
    c->sourceGroup = source;
    c->targetGroup = target;
    return c;
}

}  // namespace

int transMergeFlatPaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, TransRegion* region,
                        PaintNode* paint, int32_t blend) {
    if (!upBool(ctx, UPB_SimulateOverprint)) return transPushFlatPaint(ctx, st, source, target, region, paint, blend);
    PaintNode* top = region->paint;
    if (top && transPaintColourantsWithinAt(ctx, top, top->blendMode, paint, blend)) {
        // The new paint covers every colourant of the top one: it takes its place.
        PaintNode* c = deferredCopy(ctx, st, paint, source, target, blend);
        if (!c) return E_VMerror;
        c->below = top->below;
        if (c->below) c->below->above = c;
        c->above = nullptr;
        region->paint = c;
        transPaintNodeRelease(ctx, st, top);
        return 0;
    }
    if (top && transPaintsMergeable(ctx, st, top, top->blendMode, paint, blend)) {
        PaintNode* c = transPaintNodeCopy(ctx, st, top);
        if (!c) return E_VMerror;
        int e = flushDeferred(ctx, st, region);
        if (!e) e = transPushFlatPaint(ctx, st, source, target, region, c, blend);
        transPaintNodeRelease(ctx, st, c);
        return e;
    }
    if (!top) {
        PaintNode* c = transPaintNodeNew(ctx, st, target, PK_FLAT, paint, blend, 1);
        if (!c) return E_VMerror;
        region->paint = c;
        return 0;
    }
    if ((paint->flags & PN_REPAINT) && (paint->family & 0x1000000u)) {
        PaintNode* c = deferredCopy(ctx, st, paint, source, target, blend);
        if (!c) return E_VMerror;
        c->below = top;
        top->above = c;
        c->above = nullptr;
        region->paint = c;
        return 0;
    }
    const int e = flushDeferred(ctx, st, region);
    if (e) return e;
    return transPushFlatPaint(ctx, st, source, target, region, paint, blend);
}

int transCompositeFlatPaint(VmContext* ctx, TransState* st, TransGroup* source, TransGroup* target, TransRegion* region,
                            PaintNode* paint, int32_t blend, int opaque) {
    if (!target || !(target->flags & GR_KNOCKOUT)) return transMergeFlatPaint(ctx, st, source, target, region, paint, blend);
    if ((target->flags & GR_ISOLATED) || !region->backdrop)
        return transMergeFlatPaint(ctx, st, source, target, region, paint, BM_SOURCEOVER);
    TransRegion* back = region->backdrop;
    bool general = true;
    if (paint->header[1] == 0x8000 && blend != BM_SOURCEOVER && blend != BM_REMOVEBACKDROP) {
        if (blend != BM_OVERPRINT && paint->header[0] == 0 && paint->header[2] == 0) blend = BM_NORMAL;
        general = blend != BM_NORMAL && blend != BM_OVERPRINT;
    }
    if (!general) {
        if (blend == BM_NORMAL && opaque) return transMergeFlatPaint(ctx, st, source, target, region, paint, blend);
        // A fully covering knockout mark replaces what the group painted here:
        // it is composited onto the initial backdrop.
        TransRegion* copy = transRegionCopy(ctx, st, back, nullptr);
        if (!copy) return E_VMerror;
        clearGroupAlpha(copy);
        int e = transMergeFlatPaint(ctx, st, source, target, copy, paint, blend);
        if (e) {
            transRegionRelease(ctx, st, copy);
            return e;
        }
        PaintNode* old = region->paint;
        region->paint = copy->paint;
        if (region->paint) region->paint->flags |= PN_RESOLVED;
        copy->paint = old;
        transRegionRelease(ctx, st, copy);
        return 0;
    }
    PaintNode* top = region->paint;
    PaintNode* btop = back->paint;
    if (top && btop && top->kind == PK_FLAT && btop->kind == PK_FLAT && (top->flags & PN_RESOLVED) &&
        (btop->flags & PN_RESOLVED)) {
        PaintNode* p = transPaintNodeCopy(ctx, st, paint);
        // The initial backdrop as the group sees it: its colour, none of the group's own alpha.
        PaintNode* b = p ? transPaintNodeCopy(ctx, st, btop) : nullptr;
        if (!b) {
            transPaintNodeRelease(ctx, st, p);
            return E_VMerror;
        }
        b->header[2] = b->header[3] = 0;
        int e = 0;
        if (source && source->blendSpace != target->blendSpace)
            e = transConvertColourRecord(ctx, st, p, source, p, target);
        if (!e) e = transCompositeColoursSameSpace(ctx, st, top, b, p, target, blend);
        transPaintNodeRelease(ctx, st, p);
        transPaintNodeRelease(ctx, st, b);
        return e;
    }
    PaintNode* c = transPaintNodeNew(ctx, st, target, PK_FLAT, paint, blend, 0);
    if (!c) return E_VMerror;
    c->flags |= PN_KNOCKOUT;
    c->below = top;
    c->above = nullptr;
    if (top) top->above = c;
    region->paint = c;
    return 0;
}

namespace {

struct FillWork {
    VmContext* ctx;
    TransState* st;
    TransGroup* g;
    PaintNode* paint;
    bool opaque;
    bool replacing;
};

// A new region of the current group over the shape with a flat copy of the
// paint, on the given backdrop.
int newMarkRegion(FillWork& w, ShapeObj* shape, TransRegion* backdrop, bool resolved) {
    TransRegion* r = transRegionNew(w.ctx, w.st, w.g, shape, PK_FLAT, w.paint);
    if (!r) {
        shapeReleaseRef(w.ctx, shape);
        return E_VMerror;
    }
    r->backdrop = backdrop;
    if (r->paint) {
        if (!resolved) r->paint->flags &= ~PN_RESOLVED;
        if ((w.g->flags & GR_KNOCKOUT) && w.paint->header[1] < 0x8000) r->paint->flags |= PN_KNOCKOUT;
    }
    return 0;
}

// A copy of a backdrop region over the shape, appended to the current group
// with the paint composited onto it.
int copyOntoBackdrop(FillWork& w, TransRegion* b, ShapeObj* shape) {
    TransRegion* c = transRegionCopy(w.ctx, w.st, b, shape);
    if (!c) {
        shapeReleaseRef(w.ctx, shape);
        return E_VMerror;
    }
    clearGroupAlpha(c);
    c->group = w.g;
    c->backdrop = b;
    transRegionAppend(c, w.g);
    return transCompositeFlatPaint(w.ctx, w.st, w.g, w.g, c, w.paint, w.paint->blendMode, w.opaque ? 1 : 0);
}

TransGroup* nextBackdropGroup(TransGroup* from) { return transNearestBackdropGroup(from, GR_KNOCKOUT | GR_NOALPHA); }

// Step over the regions of one backdrop group: the parts of M they cover
// become regions of the current group on them.
int takeFromBackdrops(FillWork& w, TransGroup* bg, ShapeObj** m) {
    TransRegionWalk walk(bg, *m);
    CutPieces taken(w.ctx, m);
    for (TransRegion* b = walk.first(); b && !shapeIsEmpty(*m); b = walk.after(b)) {
        ShapeObj* p3 = nullptr;
        int e = transShapeMeet(w.ctx, b->shape, *m, &p3);
        if (e) return e;
        if (!p3) continue;
        e = taken.add(p3);
        if (e) {
            shapeReleaseRef(w.ctx, p3);
            return e;
        }
        const bool bResolved = b->paint && (b->paint->flags & PN_RESOLVED);
        const bool ownNew = w.replacing || !bResolved || stackHolds(b, PK_INTERSECTION) ||
                            (b->group && (b->group->flags & GR_KNOCKOUT) && !(b->group->flags & GR_RESTOREALPHA));
        e = ownNew ? newMarkRegion(w, p3, b, bResolved) : copyOntoBackdrop(w, b, p3);
        if (e) return e;
    }
    return taken.finish();
}

}  // namespace

bool transSplitTallRegions = true;
bool transCutPiecesAtOnce = true;

namespace {

constexpr int32_t kStripRows = 64;

int32_t stripFloor(int32_t y) { return int32_t(std::floor(double(y) / kStripRows) * kStripRows); }

}  // namespace

// A tall region a short mark meets gives up its rows above and below the
// mark's strips of rows as copies of itself (unlinked, in parts[0] and
// parts[1], or null). Else every mark on a page of text would copy the whole
// region, holes and all, to cut it, and the copies grow with each hole. A
// split keeps each pixel's stack.
int transSplitOffRows(VmContext* ctx, TransState* st, TransRegion* r, const ShapeObj* o, TransRegion* parts[2]) {
    parts[0] = parts[1] = nullptr;
    ShapeObj* s = r->shape;
    if (!transSplitTallRegions || !s || !o) return 0;
    const int64_t tall = int64_t(s->ymax) - s->ymin;
    if (tall <= 4 * kStripRows || (int64_t(o->ymax) - o->ymin) * 4 > tall) return 0;
    const int32_t y0 = std::max(s->ymin, stripFloor(o->ymin));
    const int32_t y1 =
        int32_t(std::min<int64_t>(s->ymax, int64_t(stripFloor(o->ymax - 1)) + kStripRows));
    if (y0 <= s->ymin && y1 >= s->ymax) return 0;
    const int32_t cuts[3][2] = {{y1, s->ymax}, {s->ymin, y0}, {y0, y1}};
    ShapeObj* shapes[3] = {nullptr, nullptr, nullptr};
    int e = 0;
    for (int i = 0; i < 3 && !e; ++i) {
        if (cuts[i][0] >= cuts[i][1]) continue;
        const VmValue rect = shapeRect(ctx, s->xmin, cuts[i][0], s->xmax, cuts[i][1]);
        if (isCode(rect)) {
            e = codeOf(rect);
            break;
        }
        const VmValue v = shapeIntersect(ctx, s, shapeOf(rect), 0);
        shapeReleaseRef(ctx, shapeOf(rect));
        if (isCode(v)) e = codeOf(v);
        else shapes[i] = shapeOf(v);
    }
    for (int i = 0; i < 2 && !e; ++i) {
        if (!shapes[i] || shapeIsEmpty(shapes[i])) continue;
        parts[i] = transRegionCopy(ctx, st, r, shapes[i]);
        if (!parts[i]) e = E_VMerror;
        else shapes[i] = nullptr;
    }
    if (e) {
        for (ShapeObj* x : shapes)
            if (x) shapeReleaseRef(ctx, x);
        for (int i = 0; i < 2; ++i)
            if (parts[i]) transRegionRelease(ctx, st, parts[i]);
        parts[0] = parts[1] = nullptr;
        return e;
    }
    for (int i = 0; i < 2; ++i)
        if (shapes[i]) shapeReleaseRef(ctx, shapes[i]);
    shapeReleaseRef(ctx, r->shape);
    transRegionSetShape(r, shapes[2]);
    return 0;
}

namespace {

// Cuts the group's regions by the mark *m. A part the mark covers outright
// and replaces leaves its region (the mark's own region takes it later);
// elsewhere the covered part is split off and the mark composited onto it by
// `composite`. *m keeps what no region of the group held.
template <class Composite>
int cutGroupRegions(VmContext* ctx, TransState* st, TransGroup* g, ShapeObj** mp, bool replacing,
                    Composite composite) {
    ShapeObj*& m = *mp;
    int e = 0;
    // With the group's row index only the regions whose bounds meet the mark
    // are visited, in list order. The pieces a cut leaves beside a region
    // never meet the mark: either way the same regions are cut.
    std::vector<TransRegion*> meeting;
    const bool indexed = transRegionsMeeting(g, m, meeting);
    size_t at = 0;
    CutPieces taken(ctx, &m);
    for (TransRegion* r = indexed ? (meeting.empty() ? nullptr : meeting[0]) : static_cast<TransRegion*>(g->regionHead);
         r && !shapeIsEmpty(m);) {
        TransRegion* next = r->next;
        if (indexed) next = ++at < meeting.size() ? meeting[at] : nullptr;
        ShapeObj* o = nullptr;
        e = transShapeMeet(ctx, m, r->shape, &o);
        if (e) break;
        if (!o) {
            r = next;
            continue;
        }
        {
            TransRegion* parts[2];
            e = transSplitOffRows(ctx, st, r, o, parts);
            if (e) {
                shapeReleaseRef(ctx, o);
                break;
            }
            for (TransRegion* part : parts)
                if (part) transRegionInsertAfter(part, r, g);
            if (!indexed) next = r->next;
        }
        const VmValue restV = shapeSubtract(ctx, r->shape, o, 0);
        if (isCode(restV)) {
            shapeReleaseRef(ctx, o);
            e = codeOf(restV);
            break;
        }
        ShapeObj* rest = shapeOf(restV);
        const bool backdropSettled = (g->flags & GR_ISOLATED) || !r->backdrop ||
                                     (r->backdrop->paint && (r->backdrop->paint->flags & PN_RESOLVED));
        if (replacing && backdropSettled && !knockoutSoftMaskRaster(r->paint)) {
            shapeReleaseRef(ctx, o);
            if (shapeIsEmpty(rest)) {
                shapeReleaseRef(ctx, rest);
                transRegionUnlink(r, g);
                transRegionRelease(ctx, st, r);
            } else {
                shapeReleaseRef(ctx, r->shape);
                transRegionSetShape(r, rest);
            }
            r = next;
            continue;
        }
        if (!shapeIsEmpty(rest)) {
            TransRegion* c = transRegionCopy(ctx, st, r, rest);
            if (!c) {
                shapeReleaseRef(ctx, rest);
                shapeReleaseRef(ctx, o);
                e = E_VMerror;
                break;
            }
            shapeReleaseRef(ctx, r->shape);
            transRegionSetShape(r, o);
            transRegionInsertAfter(c, r, g);
            if (!indexed) next = c->next;
        } else {
            shapeReleaseRef(ctx, rest);
            shapeReleaseRef(ctx, o);
        }
        e = taken.add(r->shape);
        if (!e) e = composite(r);
        if (e) break;
        r = next;
    }
    if (!e) e = taken.finish();
    return e;
}

}  // namespace

int transAddFillShape(VmContext* ctx, TransState* st, ShapeObj* shape, PaintNode* paintIn) {
    TransGroup* g = st->currentGroup;
    if (!shape) return E_VMerror;
    if (!g || shapeIsEmpty(shape) || (!anyKnockout(g) && paintIn->header[0] == 0)) {
        shapeReleaseRef(ctx, shape);
        return 0;
    }
    // The walk composites a private copy: conversions happen in place.
    PaintNode* paint = transPaintNodeCopy(ctx, st, paintIn);
    if (!paint) {
        shapeReleaseRef(ctx, shape);
        return E_VMerror;
    }
    FillWork w{ctx, st, g, paint, false, false};
    const uint16_t* h = paint->header;
    w.opaque = h[0] == 0x8000 && h[1] == 0x8000 && paint->blendMode == BM_NORMAL;
    const uint16_t cover = (g->flags & GR_KNOCKOUT) ? h[1] : h[0];
    w.replacing = cover == 0x8000 && h[0] == 0x8000 && paint->blendMode == BM_NORMAL;
    const bool partial = overprintPartial(ctx, paint);
    g->fragmentValid = 0;

    ShapeObj* m = shape;
    int e = cutGroupRegions(ctx, st, g, &m, w.replacing && !partial, [&](TransRegion* r) {
        return transCompositeFlatPaint(ctx, st, g, g, r, paint, paint->blendMode, w.opaque ? 1 : 0);
    });

    TransGroup* endedAt = nullptr;
    if (!e && !shapeIsEmpty(m) && !(g->flags & GR_ISOLATED)) {
        TransGroup* use = transFirstBackdropGroup(g, h[0], paint->blendMode);
        int d = 0;
        while (use && !e && d++ < kMaxDepth) {
            endedAt = use;
            if (!use->regionHead) {
                // A group that has painted nothing shows what is below it: the page, unless isolated.
                TransGroup* pg = transVisiblePage(use);
                if (pg && pg != use && pg->regionHead) {
                    use = pg;
                    continue;
                }
                if (pg) endedAt = pg;
                break;
            }
            e = takeFromBackdrops(w, use, &m);
            if (e || shapeIsEmpty(m)) break;
            if ((use->flags & GR_ISOLATED) || w.opaque) break;
            TransGroup* nextUse = nextBackdropGroup(use);
            if (!nextUse) break;
            use = nextUse;
        }
    }
    if (!e && !shapeIsEmpty(m)) {
        if (endedAt && (endedAt->flags & GR_PAGE) && endedAt != g) {
            // Nobody painted here yet: the page starts on its template backdrop.
            ShapeObj* pm = shapeOf(shapeRetain(ctx, m));
            TransRegion* pr = transRegionNew(ctx, st, endedAt, pm, PK_FLAT, nullptr);
            if (!pr) {
                shapeReleaseRef(ctx, pm);
                e = E_VMerror;
            } else {
                endedAt->fragmentValid = 0;
                e = copyOntoBackdrop(w, pr, m);
                m = nullptr;
            }
        } else {
            e = newMarkRegion(w, m, nullptr, true);
            m = nullptr;
        }
    }
    if (m) shapeReleaseRef(ctx, m);
    transPaintNodeRelease(ctx, st, paint);
    return e;
}

// --- Raster objects ---------------------------------------------------------------------------------
int transPushRasterPaint(VmContext* ctx, TransState* st, TransRegion* region, RasterObject* raster, PaintNode* paint,
                         int32_t blend) {
    PaintNode* n = transPaintNodeNew(ctx, st, region->group, PK_RASTER, paint, blend, 0);
    if (!n) return E_VMerror;
    n->flags &= ~PN_RESOLVED;
    const bool simulate = upBool(ctx, UPB_SimulateOverprint);
    if (simulate && (raster->ink.overprintFlags & 0x1)) {
        n->ink = raster->ink;
        if (raster->ink.overprintFlags & 0x4) n->flags |= PN_MULTIPLY;
        PaintNode* top = region->paint;
        if (top && transPaintColourantsWithin(ctx, top, n)) {
            // What the top paint laid down is wholly repainted by the raster.
            region->paint = top->below;
            if (region->paint) region->paint->above = nullptr;
            transPaintNodeRelease(ctx, st, top);
        }
    }
    region->flags |= raster->hasAlpha ? (RG_RASTER | RG_RASTERALPHA) : RG_RASTER;
    if (blend != BM_NORMAL) region->flags &= ~RG_NORMALONLY;
    n->object = raster;
    if (simulate) {
        n->deferred = (raster->ink.overprintFlags & 0x4) ? 1 : 0;
        if (n->deferred) n->sourceGroup = n->targetGroup = region->group;
    }
    if (raster->isSoftMask && st->alpha.alphaIsShape) n->flags |= PN_ALPHAISSHAPE;
    n->below = region->paint;
    n->above = nullptr;
    if (region->paint) region->paint->above = n;
    region->paint = n;
    return 0;
}

int transCompositeRasterPaint(VmContext* ctx, TransState* st, TransGroup* g, TransRegion* region, RasterObject* raster,
                              PaintNode* paint, int32_t blend) {
    if (g && (g->flags & GR_KNOCKOUT)) {
        if ((g->flags & GR_ISOLATED) || !region->backdrop)
            return transPushRasterPaint(ctx, st, region, raster, paint, BM_SOURCEOVER);
        if (paint->header[1] == 0x8000 && !knockoutSoftMaskRaster(region->paint)) {
            // The raster replaces what the group painted here: onto the initial backdrop.
            TransRegion* copy = transRegionCopy(ctx, st, region->backdrop, nullptr);
            if (!copy) return E_VMerror;
            copy->group = region->group;
            clearGroupAlpha(copy);
            const int e = transPushRasterPaint(ctx, st, copy, raster, paint, blend);
            if (!e) {
                PaintNode* old = region->paint;
                region->paint = copy->paint;
                region->flags |= copy->flags & (RG_RASTER | RG_RASTERALPHA);
                copy->paint = old;
            }
            transRegionRelease(ctx, st, copy);
            return e;
        }
        const int e = transPushRasterPaint(ctx, st, region, raster, paint, blend);
        if (!e) region->paint->flags |= PN_KNOCKOUT;
        return e;
    }
    return transPushRasterPaint(ctx, st, region, raster, paint, blend);
}

int transAddRasterObject(VmContext* ctx, TransState* st, RasterObject* raster, PaintNode* paintIn) {
    TransGroup* g = st->currentGroup;
    if (!g || !raster || !raster->shape || shapeIsEmpty(raster->shape) || paintIn->header[0] == 0) return 0;
    PaintNode* paint = transPaintNodeCopy(ctx, st, paintIn);
    if (!paint) return E_VMerror;
    paint->family = raster->family;
    const bool simulate = upBool(ctx, UPB_SimulateOverprint);
    if (simulate) {
        paint->ink = raster->ink;
        if (raster->ink.overprintFlags & 0x4) paint->flags |= PN_MULTIPLY;
    }
    const uint16_t* h = paint->header;
    const uint16_t cover = (g->flags & GR_KNOCKOUT) ? h[1] : h[0];
    const bool replacing = !raster->hasAlpha && !raster->isSoftMask && cover == 0x8000 && h[0] == 0x8000 &&
                           paint->blendMode == BM_NORMAL;
    const bool partial = simulate && (paint->ink.overprintFlags & 0x1) && paint->ink.namedCount > 0;
    const int32_t blend = paint->blendMode;
    g->fragmentValid = 0;
    ShapeObj* m = shapeOf(shapeRetain(ctx, raster->shape));
    int e = cutGroupRegions(ctx, st, g, &m, replacing && !partial,
                            [&](TransRegion* r) { return transCompositeRasterPaint(ctx, st, g, r, raster, paint, blend); });
    // One backdrop group is searched for the rest.
    TransGroup* endedAt = nullptr;
    if (!e && !shapeIsEmpty(m) && !(g->flags & GR_ISOLATED)) {
        TransGroup* use = transFirstBackdropGroup(g, h[0], blend);
        if (use && !use->regionHead)
            if (TransGroup* pg = transVisiblePage(use)) use = pg;
        endedAt = use;
        TransRegionWalk walk(use, m);
        for (TransRegion* b = walk.first(); b && !e && !shapeIsEmpty(m); b = walk.after(b)) {
            ShapeObj* o = nullptr;
            e = transShapeMeet(ctx, b->shape, m, &o);
            if (e || !o) continue;
            e = subtractInto(ctx, &m, o);
            if (e) {
                shapeReleaseRef(ctx, o);
                break;
            }
            if (b->paint && (b->paint->flags & PN_RESOLVED)) {
                TransRegion* c = transRegionCopy(ctx, st, b, o);
                if (!c) {
                    shapeReleaseRef(ctx, o);
                    e = E_VMerror;
                    break;
                }
                clearGroupAlpha(c);
                c->group = g;
                c->backdrop = b;
                transRegionAppend(c, g);
                e = transCompositeRasterPaint(ctx, st, g, c, raster, paint, blend);
            } else {
                TransRegion* c = transRegionNew(ctx, st, g, o, PK_RASTER, paint);
                if (!c) {
                    shapeReleaseRef(ctx, o);
                    e = E_VMerror;
                    break;
                }
                c->paint->object = raster;
                c->paint->flags &= ~PN_RESOLVED;
                c->backdrop = b;
                c->flags |= raster->hasAlpha ? (RG_RASTER | RG_RASTERALPHA) : RG_RASTER;
            }
        }
    }
    if (!e && !shapeIsEmpty(m)) {
        if (g->flags & GR_PAGE) {
            // The page itself: the raster over the page's template backdrop.
            TransRegion* pr = transRegionNew(ctx, st, g, m, PK_FLAT, nullptr);
            if (!pr) {
                e = E_VMerror;
            } else {
                m = nullptr;
                e = transPushRasterPaint(ctx, st, pr, raster, paint, blend);
            }
        } else if (endedAt && (endedAt->flags & GR_PAGE)) {
            ShapeObj* pm = shapeOf(shapeRetain(ctx, m));
            TransRegion* pr = transRegionNew(ctx, st, endedAt, pm, PK_FLAT, nullptr);
            TransRegion* c = pr ? transRegionCopy(ctx, st, pr, m) : nullptr;
            if (!c) {
                if (!pr) shapeReleaseRef(ctx, pm);
                e = E_VMerror;
            } else {
                m = nullptr;
                endedAt->fragmentValid = 0;
                clearGroupAlpha(c);
                c->group = g;
                c->backdrop = pr;
                transRegionAppend(c, g);
                e = transCompositeRasterPaint(ctx, st, g, c, raster, paint, blend);
            }
        } else {
            TransRegion* c = transRegionNew(ctx, st, g, m, PK_RASTER, paint);
            if (!c) {
                e = E_VMerror;
            } else {
                m = nullptr;
                c->paint->object = raster;
                c->paint->flags &= ~PN_RESOLVED;
                c->flags |= raster->hasAlpha ? (RG_RASTER | RG_RASTERALPHA) : RG_RASTER;
            }
        }
    }
    if (m) shapeReleaseRef(ctx, m);
    transPaintNodeRelease(ctx, st, paint);
    return e;
}

// The intersection as a shape of its own, or null in *out when the two do not meet.
int transShapeMeet(VmContext* ctx, ShapeObj* a, ShapeObj* b, ShapeObj** out) {
    *out = nullptr;
    if (!a || !b || shapeIsEmpty(a) || shapeIsEmpty(b) || shapeBoundsDisjoint(a, b)) return 0;
    const VmValue v = shapeIntersect(ctx, a, b, 0);
    if (vmIsCode(v)) return int(v);
    ShapeObj* s = shapeOf(v);
    if (shapeIsEmpty(s)) {
        shapeReleaseRef(ctx, s);
        return 0;
    }
    *out = s;
    return 0;
}

// The backdrop group the rest of a mark is looked for in first: the backdrop
// ancestor, or when it has painted nothing the nearest group above it with
// regions, unless the mark is a knockout group's, the ancestor is isolated or
// the mark paints opaquely in Normal.
TransGroup* transFirstBackdropGroup(const TransGroup* g, uint16_t cover, int32_t blend) {
    TransGroup* a = transBackdropAncestor(g);
    if (a && !a->regionHead && !(g->flags & GR_KNOCKOUT) && !(a->flags & GR_ISOLATED) &&
        !(cover == 0x8000 && blend == BM_NORMAL)) {
        if (TransGroup* above = transNearestBackdropGroup(a, GR_KNOCKOUT)) return above;
    }
    return a;
}

// The nearest ancestor that is not a knockout group, whose regions a mark of
// the group reaches through; none when an isolated group comes first.
TransGroup* transBackdropAncestor(const TransGroup* group) {
    TransGroup* a = group->parent;
    for (int d = 0; a && (a->flags & GR_KNOCKOUT) && d < kMaxDepth; ++d) {
        if (a->flags & GR_ISOLATED) return nullptr;
        a = a->parent;
    }
    return a;
}
