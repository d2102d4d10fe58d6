// Groups: begin and end, backdrop matching of a finished group's regions
// against its parent's, fragment maps that find a group's regions by pixel,
// and the merging or wrapping of each region into its backdrop.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "glyphruns.h"
#include "graphics.h"
#include "transparency.h"

namespace {

constexpr int kMaxDepth = 100000;
constexpr uint64_t kMaxMapBytes = uint64_t(256) << 20;

inline bool isCode(VmValue v) { return vmIsCode(v); }
inline int codeOf(VmValue v) { return int(v); }

int subtract(VmContext* ctx, ShapeObj* a, ShapeObj* b, ShapeObj** out) {
    const VmValue v = shapeSubtract(ctx, a, b, 0);
    if (isCode(v)) return codeOf(v);
    *out = shapeOf(v);
    return 0;
}

void clearGroupAlpha(TransRegion* r) {
    int d = 0;
    for (PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d) n->header[2] = n->header[3] = 0;
}

uint16_t opacityWord(float f) {
    const float v = f * 32768.0f;
    const int32_t w = int32_t(v >= 0 ? v + 0.5f : v - 0.5f);
    return uint16_t(w < 0 ? 0 : w > 0x8000 ? 0x8000 : w);
}

PaintNode* bottomOf(PaintNode* n) {
    int d = 0;
    while (n && n->below && d++ < kMaxDepth) n = n->below;
    return n;
}

// Writes region (or null) into the group's map over the shape, inside the
// rows and columns the map holds (the box of the regions being matched:
// nothing looks outside it).
int mapWrite(VmContext* ctx, TransGroup* g, ShapeObj* shape, TransRegion* region) {
    if (!g || !g->fragmentValid || !g->fragmentRows || !g->area || !shape || shapeIsEmpty(shape)) return 0;
    const ShapeObj* a = g->area;
    const int32_t ax0 = a->xmin, ay0 = a->ymin, w = a->xmax - a->xmin, h = a->ymax - a->ymin;
    if (w <= 0 || h <= 0) return 0;
    const int32_t from = std::max(ay0, g->mapFrom), to = std::min(ay0 + h, g->mapTo);
    const int32_t left = std::max(ax0, g->mapLeft), right = std::min(ax0 + w, g->mapRight);
    for (int32_t b = 0; b + 1 < shape->bandCount; ++b) {
        const ShapeBand& band = shape->bands[b];
        const int32_t y1 = std::min(shape->bands[b + 1].y, to);
        for (int32_t y = std::max(band.y, from); y < y1; ++y) {
            auto*& row = reinterpret_cast<TransRegion**&>(g->fragmentRows[y - ay0]);
            if (!row) {
                if (!region) continue;
                row = static_cast<TransRegion**>(memAllocZero(ctx, size_t(w) * sizeof(TransRegion*)));
                if (!row) return E_VMerror;
            }
            for (int32_t k = 0; k + 1 < band.count; k += 2) {
                const int32_t x0 = std::max(band.x[k], left), x1 = std::min(band.x[k + 1], right);
                if (x1 > x0) std::fill(row + (x0 - ax0), row + (x1 - ax0), region);
            }
        }
    }
    return 0;
}

void mapFreeRows(VmContext* ctx, TransGroup* g) {
    if (!g->fragmentRows || !g->area) return;
    const int32_t h = g->area->ymax - g->area->ymin;
    for (int32_t y = 0; y < h; ++y) memFree(ctx, g->fragmentRows[y]);
    memFree(ctx, g->fragmentRows);
    g->fragmentRows = nullptr;
    g->fragmentValid = 0;
}

bool mapUsable(const TransGroup* g) { return g->fragmentValid && g->fragmentRows; }

// Whether the group has fewer regions than the limit (counting stops there).
bool fewerRegionsThan(const TransGroup* g, int32_t limit) {
    int32_t n = 0;
    for (const TransRegion* r = g->regionHead; r && n < limit; r = r->next) ++n;
    return n < limit;
}

// Builds or refreshes an ancestor's map over the box before a child's
// regions, which lie in it, are matched: a small group ending on a large
// page costs its own box, not the page.
struct MapBox {
    int32_t x0, x1, y0, y1;
};
bool boxHolds(const TransGroup* g, const MapBox& b) {
    return g->mapLeft <= b.x0 && b.x1 <= g->mapRight && g->mapFrom <= b.y0 && b.y1 <= g->mapTo;
}
int mapPrepare(VmContext* ctx, TransState* st, TransGroup* g, const MapBox& box) {
    if (st->fragmapThreshold < 0 || !g->area || shapeIsEmpty(g->area)) return 0;
    if (g->fragmentValid && (!g->fragmentRows || boxHolds(g, box))) return 0;
    if (!g->regionHead && !g->fragmentRows) return 0;
    const ShapeObj* a = g->area;
    const int32_t w = a->xmax - a->xmin, h = a->ymax - a->ymin;
    if (w <= 0 || h <= 0) return 0;
    // A map holds a pointer for every pixel of the area: an area too large
    // for that is searched region by region (the same regions are found).
    if (!g->fragmentRows &&
        (uint64_t(w) * uint64_t(h) * sizeof(void*) > kMaxMapBytes || fewerRegionsThan(g, st->fragmapThreshold))) {
        g->fragmentValid = 1;
        return 0;
    }
    if (!g->fragmentRows) {
        g->fragmentRows = static_cast<void**>(memAllocZero(ctx, size_t(h) * sizeof(void*)));
        if (!g->fragmentRows) return E_VMerror;
    }
    const int32_t from = std::max(box.y0, a->ymin), to = std::max(from, std::min(box.y1, a->ymax));
    const int32_t left = std::max(box.x0, a->xmin), right = std::max(left, std::min(box.x1, a->xmax));
    for (int32_t y = from; y < to; ++y)
        if (auto* row = static_cast<TransRegion**>(g->fragmentRows[y - a->ymin]))
            std::fill(row + (left - a->xmin), row + (right - a->xmin), nullptr);
    g->fragmentValid = 1;
    g->mapFrom = from;
    g->mapTo = to;
    g->mapLeft = left;
    g->mapRight = right;
    for (TransRegion* r = g->regionHead; r; r = r->next) {
        const int e = transOwnerMapPaint(ctx, g, r);
        if (e) return e;
    }
    return 0;
}

// The box of a list of regions' pixels (empty when they have none).
MapBox regionBox(const TransRegion* list) {
    MapBox b{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
    for (const TransRegion* r = list; r; r = r->next) {
        const ShapeObj* s = r->shape;
        if (!s || s->bandCount < 2) continue;
        b.y0 = std::min(b.y0, s->bands[0].y);
        b.y1 = std::max(b.y1, s->bands[s->bandCount - 1].y);
        for (int32_t k = 0; k + 1 < s->bandCount; ++k)
            if (const ShapeBand& band = s->bands[k]; band.count >= 2) {
                b.x0 = std::min(b.x0, band.x[0]);
                b.x1 = std::max(b.x1, band.x[band.count - 1]);
            }
    }
    if (b.x0 >= b.x1 || b.y0 >= b.y1) b = MapBox{0, 0, 0, 0};
    return b;
}

// The region keeps its record (and its place as a backdrop) with no pixels.
int emptyRegion(VmContext* ctx, TransGroup* g, TransRegion* r) {
    int e = mapWrite(ctx, g, r->shape, nullptr);
    if (e) return e;
    const VmValue none = shapeEmpty(ctx);
    if (vmIsCode(none)) return int(none);
    shapeReleaseRef(ctx, r->shape);
    transRegionSetShape(r, shapeOf(none));
    return 0;
}

// A copy of R over the shape (one reference taken over) on the given backdrop,
// appended to the new list.
int appendCopy(VmContext* ctx, TransState* st, TransRegion* r, ShapeObj* shape, TransRegion* backdrop,
               TransGroup* into) {
    TransRegion* c = transRegionCopy(ctx, st, r, shape);
    if (!c) {
        shapeReleaseRef(ctx, shape);
        return E_VMerror;
    }
    c->backdrop = backdrop;
    transRegionAppend(c, into);
    return 0;
}

// The regions of a group under a shape, in the order the matching visits them.
struct RegionCursor {
    TransGroup* g;
    TransRegion* start;
    TransRegion* at;
    bool wrapped;
    bool useMap;
    // From the group's row index: the regions the shape's bounds met when the
    // search began, in the order the walk below visits them.
    bool indexed = false;
    std::vector<TransRegion*> found;
    size_t next = 0;
};

void cursorUseIndex(RegionCursor& c, const ShapeObj* m) {
    if (c.useMap || !transRegionsMeeting(c.g, m, c.found)) return;
    c.indexed = true;
    if (!c.start || c.wrapped) return;
    const uint64_t from = c.start->order;
    const auto first = std::find_if(c.found.begin(), c.found.end(),
                                    [from](const TransRegion* r) { return uint64_t(r->order) >= from; });
    std::rotate(c.found.begin(), first, c.found.end());
}

TransRegion* cursorNext(RegionCursor& c, ShapeObj* m) {
    if (c.useMap) return transOwnerMapFind(c.g, m);
    if (c.indexed) {
        while (c.next < c.found.size()) {
            TransRegion* r = c.found[c.next++];
            if (!r->shape || shapeIsEmpty(r->shape) || shapeBoundsDisjoint(r->shape, m)) continue;
            return r;
        }
        return nullptr;
    }
    int guard = 0;
    while (guard++ < 0x7fffffff) {
        if (!c.at) {
            if (c.wrapped || !c.start) return nullptr;
            c.wrapped = true;
            c.at = c.g->regionHead;
        }
        if (c.wrapped && c.at == c.start) return nullptr;
        TransRegion* r = c.at;
        c.at = r->next;
        if (!r->shape || shapeIsEmpty(r->shape) || shapeBoundsDisjoint(r->shape, m)) continue;
        return r;
    }
    return nullptr;
}

// Regions of an ancestor used as backdrops for what the parent has not painted.
int matchAncestor(VmContext* ctx, TransState* st, TransRegion* r, TransGroup* p, TransGroup* a, ShapeObj** m,
                  TransGroup* into) {
    RegionCursor c{a, nullptr, a->regionHead, true, mapUsable(a), false, {}, 0};
    cursorUseIndex(c, *m);
    int guard = 0;
    while (!shapeIsEmpty(*m) && guard++ < 0x7fffffff) {
        TransRegion* b = cursorNext(c, *m);
        if (!b) break;
        ShapeObj* o = nullptr;
        int e = transShapeMeet(ctx, *m, b->shape, &o);
        if (e) return e;
        if (!o) {
            if (c.useMap) return E_rangecheck;
            continue;
        }
        ShapeObj* rest = nullptr;
        e = subtract(ctx, *m, o, &rest);
        if (e) {
            shapeReleaseRef(ctx, o);
            return e;
        }
        shapeReleaseRef(ctx, *m);
        *m = rest;
        TransRegion* pr = nullptr;
        ShapeObj* po = shapeOf(shapeRetain(ctx, o));
        if (b->paint && (b->paint->flags & PN_RESOLVED)) {
            pr = transRegionCopy(ctx, st, b, po);
            if (pr) {
                clearGroupAlpha(pr);
                pr->group = p;
                transRegionAppend(pr, p);
            }
        } else {
            pr = transRegionNew(ctx, st, p, po, PK_FLAT, nullptr);
            if (pr && pr->paint) pr->paint->flags &= ~PN_RESOLVED;
        }
        if (!pr) {
            shapeReleaseRef(ctx, po);
            shapeReleaseRef(ctx, o);
            return E_VMerror;
        }
        pr->backdrop = b;
        e = mapWrite(ctx, p, po, pr);
        if (!e) e = appendCopy(ctx, st, r, o, pr, into);
        else shapeReleaseRef(ctx, o);
        if (e) return e;
    }
    return 0;
}

}  // namespace

TransGroup* transNearestBackdropGroup(TransGroup* from, uint32_t skip) {
    int d = 0;
    for (TransGroup* a = from ? from->parent : nullptr; a && d < kMaxDepth; a = a->parent, ++d) {
        if (!(a->flags & skip) && a->regionHead) return a;
        if (a->flags & GR_ISOLATED) return nullptr;
    }
    return nullptr;
}

TransGroup* transVisiblePage(TransGroup* group) {
    int d = 0;
    for (TransGroup* a = group; a && d < kMaxDepth; a = a->parent, ++d) {
        if (a->flags & GR_PAGE) return a;
        if (a->flags & GR_ISOLATED) return nullptr;
    }
    return nullptr;
}

// --- Fragment maps --------------------------------------------------------------------------------
int transOwnerMapPaint(VmContext* ctx, TransGroup* group, TransRegion* region) {
    if (!group) return E_undefined;
    if (!region || !region->shape) return 0;
    return mapWrite(ctx, group, region->shape, region);
}

TransRegion* transOwnerMapFind(TransGroup* group, ShapeObj* shape) {
    if (!group || !group->fragmentRows || !group->area || !shape) return nullptr;
    const ShapeObj* a = group->area;
    const int32_t ax0 = a->xmin, ay0 = a->ymin, w = a->xmax - a->xmin, h = a->ymax - a->ymin;
    for (int32_t b = 0; b + 1 < shape->bandCount; ++b) {
        const ShapeBand& band = shape->bands[b];
        const int32_t y1 = shape->bands[b + 1].y;
        for (int32_t y = std::max(band.y, ay0); y < y1 && y < ay0 + h; ++y) {
            auto* row = static_cast<TransRegion**>(group->fragmentRows[y - ay0]);
            if (!row) continue;
            for (int32_t k = 0; k + 1 < band.count; k += 2) {
                const int32_t x0 = std::max(band.x[k], ax0), x1 = std::min(band.x[k + 1], ax0 + w);
                for (int32_t x = x0; x < x1; ++x)
                    if (row[x - ax0]) return row[x - ax0];
            }
        }
    }
    return nullptr;
}

void transFragmentMapFree(VmContext* ctx, TransGroup* group) { mapFreeRows(ctx, group); }

// --- Backdrop matching -------------------------------------------------------------------------------
int transFindBackdrop(VmContext* ctx, TransState* st, TransRegion* r, TransGroup* g, TransGroup* p, TransGroup* into) {
    (void)g;
    if (!p) return 0;
    ShapeObj* m = r->shape;
    transRegionSetShape(r, nullptr);
    const bool knockoutParent = (p->flags & GR_KNOCKOUT) != 0;
    int e = 0;
    if (p->regionHead) {
        TransRegion* old = r->backdrop;
        const bool oldInParent = old && old->group == p && old->shape;
        if (oldInParent && shapeEqual(old->shape, m)) {
            if (!knockoutParent) {
                transRegionSetShape(r, m);
                transRegionPushFront(r, into);
                return 10;
            }
            // In a knockout parent the group's region takes the backdrop's place;
            // it gets a backdrop of its own below. The emptied record stays:
            // other regions may still name it as their backdrop.
            const int w = emptyRegion(ctx, p, old);
            if (w) {
                transRegionSetShape(r, m);
                return w;
            }
        }
        RegionCursor c{p, nullptr, p->regionHead, true, mapUsable(p), false, {}, 0};
        if (!c.useMap) {
            // The search starts at the old backdrop when it is in the parent's list.
            TransRegion* start = old;
            if (start && start->owner == p && start != p->regionHead) {
                c.start = start;
                c.at = start;
                c.wrapped = false;
            }
            cursorUseIndex(c, m);
        }
        int guard = 0;
        while (!e && !shapeIsEmpty(m) && guard++ < 0x7fffffff) {
            TransRegion* b = cursorNext(c, m);
            if (!b) break;
            ShapeObj* o = nullptr;
            e = transShapeMeet(ctx, m, b->shape, &o);
            if (e) break;
            if (!o) {
                if (c.useMap) e = E_rangecheck;
                continue;
            }
            if (!knockoutParent) {
                TransRegion* parts[2];
                e = transSplitOffRows(ctx, st, b, o, parts);
                for (TransRegion* part : parts) {
                    if (!part) continue;
                    transRegionPushFront(part, p);
                    if (!e) e = mapWrite(ctx, p, part->shape, part);
                }
                if (e) {
                    shapeReleaseRef(ctx, o);
                    break;
                }
            }
            // What of the region the group leaves: the region less o, or less
            // the group's shape where that is the smaller (the same pixels,
            // o being where they meet; a region cut by many glyphs against
            // a group's rectangle takes a walk of the rectangle's spans).
            ShapeObj* outside = nullptr;
            e = subtract(ctx, b->shape, m->spanWords < o->spanWords ? m : o, &outside);
            if (e) {
                shapeReleaseRef(ctx, o);
                break;
            }
            if (knockoutParent) {
                // The group knocks out what the parent painted under it.
                shapeReleaseRef(ctx, o);
                e = mapWrite(ctx, p, b->shape, nullptr);
                if (!e) {
                    shapeReleaseRef(ctx, b->shape);
                    transRegionSetShape(b, outside);
                    e = mapWrite(ctx, p, b->shape, b);
                } else {
                    shapeReleaseRef(ctx, outside);
                }
                continue;
            }
            if (!shapeIsEmpty(outside)) {
                TransRegion* split = transRegionCopy(ctx, st, b, outside);
                if (!split) {
                    shapeReleaseRef(ctx, outside);
                    shapeReleaseRef(ctx, o);
                    e = E_VMerror;
                    break;
                }
                transRegionPushFront(split, p);
                shapeReleaseRef(ctx, b->shape);
                transRegionSetShape(b, shapeOf(shapeRetain(ctx, o)));
                e = mapWrite(ctx, p, split->shape, split);
                if (!e) e = mapWrite(ctx, p, b->shape, b);
            } else {
                shapeReleaseRef(ctx, outside);
            }
            ShapeObj* rest = nullptr;
            if (!e) e = subtract(ctx, m, o, &rest);
            if (e) {
                shapeReleaseRef(ctx, o);
                break;
            }
            shapeReleaseRef(ctx, m);
            m = rest;
            e = appendCopy(ctx, st, r, o, b, into);
        }
    }
    if (!e && !shapeIsEmpty(m) && !(p->flags & GR_ISOLATED)) {
        TransGroup* a = transBackdropAncestor(p);
        int d = 0;
        while (a && !e && !shapeIsEmpty(m) && d++ < kMaxDepth) {
            e = matchAncestor(ctx, st, r, p, a, &m, into);
            if (e || knockoutParent || (a->flags & GR_ISOLATED)) break;
            a = transNearestBackdropGroup(a, GR_NOALPHA);
        }
    }
    if (e) {
        shapeReleaseRef(ctx, m);
        return e;
    }
    if (shapeIsEmpty(m)) {
        shapeReleaseRef(ctx, m);
        return 0;
    }
    // Nobody painted here: an empty backdrop region in the parent. A
    // non-isolated parent that sees down to the page starts on the page's
    // template backdrop there, as its fills do.
    TransGroup* pageGroup = (p->flags & GR_PAGE) ? nullptr : transVisiblePage(p);
    if (pageGroup && pageGroup->regionHead && pageGroup != p->parent) {
        // What the page painted there comes first, as in the ancestors' search.
        e = matchAncestor(ctx, st, r, p, pageGroup, &m, into);
        if (e || shapeIsEmpty(m)) {
            shapeReleaseRef(ctx, m);
            return e;
        }
    }
    ShapeObj* pm = shapeOf(shapeRetain(ctx, m));
    TransRegion* nb = nullptr;
    if (pageGroup) {
        ShapeObj* under = shapeOf(shapeRetain(ctx, m));
        TransRegion* pr = transRegionNew(ctx, st, pageGroup, under, PK_FLAT, nullptr);
        if (!pr) {
            shapeReleaseRef(ctx, under);
        } else {
            pageGroup->fragmentValid = 0;
            nb = transRegionCopy(ctx, st, pr, pm);
            if (nb) {
                clearGroupAlpha(nb);
                nb->group = p;
                nb->backdrop = pr;
                transRegionAppend(nb, p);
            }
        }
    } else {
        nb = transRegionNew(ctx, st, p, pm, PK_FLAT, nullptr);
    }
    if (!nb) {
        shapeReleaseRef(ctx, pm);
        shapeReleaseRef(ctx, m);
        return E_VMerror;
    }
    if (nb->paint) {
        if (knockoutParent && st->softMaskDepth == 0)
            nb->paint->flags &= ~PN_RESOLVED;
        else
            nb->paint->flags |= PN_RESOLVED;
    }
    e = mapWrite(ctx, p, pm, nb);
    transRegionSetShape(r, m);
    r->backdrop = nb;
    transRegionAppend(r, into);
    return e ? e : 10;
}

// --- Merging a finished group's regions ---------------------------------------------------------
int transMergeRegionIntoBackdrop(VmContext* ctx, TransState* st, TransGroup* g, TransRegion* r) {
    TransRegion* b = r->backdrop;
    TransGroup* p = g->parent;
    if (!b || !p || !r->paint) return 0;
    const int32_t blend = int32_t(g->alphaBegin.blendMode);
    bool bFlat = false;
    int d = 0;
    for (PaintNode* n = b->paint; n && d < kMaxDepth; n = n->below, ++d)
        if (n->kind == PK_FLAT) bFlat = true;
    if (!(g->flags & GR_ISOLATED)) {
        // The backdrop the group started on is taken back out of its result.
        d = 0;
        for (PaintNode* bn = b->paint; bn && d < kMaxDepth; bn = bn->below, ++d) {
            if (bn->kind == PK_GLYPHRUN || bn->kind == PK_MASK || bn->kind == PK_INTERSECTION) {
                // The group's paint of the same object started on this one.
                int k = 0;
                for (PaintNode* rn = r->paint; rn && k < kMaxDepth; rn = rn->below, ++k) {
                    if ((rn->flags & PN_VISITED) || rn->kind != bn->kind || rn->object != bn->object) continue;
                    if (rn->header[0] == 0x8000 && rn->header[1] == 0x8000 && rn->header[2] == 0x8000 &&
                        rn->header[3] == 0x8000) {
                        rn->flags &= ~PN_OPAQUE;
                    } else {
                        const int e = transCompositeColoursSameSpace(ctx, st, rn, rn, bn, g, BM_REMOVEBACKDROP);
                        if (e) return e;
                    }
                    rn->flags |= PN_VISITED;
                    break;
                }
                continue;
            }
            if (bn->kind != PK_FLAT) continue;
            int k = 0;
            for (PaintNode* rn = r->paint; rn && k < kMaxDepth; rn = rn->below, ++k) {
                if (rn->flags & PN_VISITED) continue;
                if (rn->header[0] == 0x8000 && rn->header[1] == 0x8000 && rn->header[2] == 0x8000 &&
                    rn->header[3] == 0x8000) {
                    rn->flags &= ~PN_OPAQUE;
                    continue;
                }
                const int e = transCompositeColoursSameSpace(ctx, st, rn, rn, bn, g, BM_REMOVEBACKDROP);
                if (e) return e;
            }
            break;
        }
    }
    if (!bFlat) {
        // A backdrop with no colour of its own starts on nothing at the group's blend.
        PaintNode* z = transPaintNodeNew(ctx, st, p, PK_FLAT, nullptr, blend, 1);
        if (!z) return E_VMerror;
        PaintNode* bottom = bottomOf(b->paint);
        z->above = bottom;
        if (bottom)
            bottom->below = z;
        else
            b->paint = z;
    }
    const uint16_t groupWord = opacityWord(g->alphaBegin.fillAlpha);
    const int32_t words = p->channelCount;
    const uint32_t mode = st->groupOpacityMode;
    const bool sameSpace = p->blendSpace == g->blendSpace;
    d = 0;
    for (PaintNode* n = r->paint; n && d < kMaxDepth; n = n->below, ++d) {
        uint16_t dWord = groupWord;
        uint16_t* c = pnColour(n);
        const int32_t cw = n->kind == PK_FLAT ? std::min(words, n->highestChannel + 1) : 0;
        // An unpainted word (0xFFFF) stays unpainted: scaled it would be a colour.
        auto scale = [&](uint16_t by) {
            for (int32_t k = 0; k < cw; ++k)
                if (c[k] != 0xffff) c[k] = uint16_t((uint32_t(c[k]) * by) >> 15);
        };
        if (dWord < 0x8000) {
            const uint16_t e = g->alphaBegin.alphaIsShape ? dWord : 0x8000;
            const uint16_t ga = n->header[2], gs = n->header[3];
            n->header[0] = n->header[2] = uint16_t((uint32_t(dWord) * ga) >> 15);
            n->header[1] = n->header[3] = uint16_t((uint32_t(e) * gs) >> 15);
            // Scaled at once only in the parent's space: the conversion into
            // another takes the opacity as pending (words scaled before it
            // convert to other colours).
            if (mode && sameSpace) {
                scale(dWord);
                dWord = 0;
            }
        }
        if (!sameSpace) {
            n->pendingOpacity = dWord;
        } else if (mode == 0) {
            n->pendingOpacity = 0;
            if (dWord != 0x8000) scale(dWord);
        }
        if (g->flags & GR_ISOLATED)
            for (int32_t k = 0; k < cw; ++k)
                if (c[k] > 0xfffe) c[k] = 0xfffe;
    }
    if (b->paint && b->paint->kind == PK_GROUPMARK) {
        PaintNode* old = b->paint;
        b->paint = r->paint;
        r->paint = nullptr;
        transPaintNodeRelease(ctx, st, old);
        return 0;
    }
    if (r->softMaskPatch) {
        // The soft mask's constant alpha over this region.
        const uint32_t pa = static_cast<SoftMaskPatch*>(r->softMaskPatch)->alpha;
        d = 0;
        for (PaintNode* q = r->paint; q && pa < 0x8000 && d < kMaxDepth; q = q->below, ++d) {
            q->header[0] = uint16_t((pa * q->header[0]) >> 15);
            q->header[2] = uint16_t((pa * q->header[2]) >> 15);
            if (st->alpha.alphaIsShape) {
                q->header[1] = uint16_t((pa * q->header[1]) >> 15);
                q->header[3] = uint16_t((pa * q->header[3]) >> 15);
            }
            if (q->kind == PK_RASTER) continue;
            uint16_t* c = pnColour(q);
            const int32_t cw = q->kind == PK_FLAT ? std::min(words, q->highestChannel + 1) : 0;
            for (int32_t k = 0; k < cw; ++k)
                if (c[k] != 0xffff) c[k] = uint16_t((pa * c[k]) >> 15);
        }
    }
    // From the top: a resolved object paint already holds what lies under
    // it in the group, so it goes onto the backdrop's own colour. What each
    // pushes is taken off until the end, so that the next paint meets the
    // backdrop's stack alone; then it all goes on top in the group's order.
    int e = 0;
    d = 0;
    for (PaintNode* q = r->paint; q && d < kMaxDepth; q = q->below, ++d) q->flags &= ~PN_VISITED;
    PaintNode* takenTop = nullptr;     // the pushed paints of the paints done so far
    PaintNode* takenBottom = nullptr;
    d = 0;
    for (PaintNode* n = r->paint; n && !e && d < kMaxDepth; n = n->below, ++d) {
        PaintNode* before = b->paint;
        e = transCompositePaint(ctx, st, g, p, b, n, blend);
        if (e || b->paint == before) continue;
        // The paints above `before` are this paint's.
        PaintNode* pushedTop = b->paint;
        PaintNode* lowest = pushedTop;
        int k = 0;
        while (lowest->below != before && lowest->below && k++ < kMaxDepth) lowest = lowest->below;
        if (lowest->below != before) continue;  // the stack changed under us: leave it as it is
        b->paint = before;
        if (before) before->above = nullptr;
        lowest->below = nullptr;
        // An overlap already taken off with an earlier paint is not kept twice.
        for (PaintNode* x = pushedTop; x;) {
            PaintNode* below = x->below;
            bool twice = false;
            if (x->kind == PK_INTERSECTION && x != lowest) {
                int j = 0;
                for (const PaintNode* t = takenTop; t && j < kMaxDepth; t = t->below, ++j)
                    if (t->kind == PK_INTERSECTION && t->object == x->object) twice = true;
            }
            if (twice) {
                if (x->above) x->above->below = x->below;
                if (x->below) x->below->above = x->above;
                if (x == pushedTop) pushedTop = x->below;
                transPaintNodeRelease(ctx, st, x);
            }
            x = below;
        }
        lowest->flags |= n->flags & (PN_GROUPSTART | PN_ISOLATEDSTART);
        // This paint lay above the ones after it: its pushes go above theirs.
        if (!takenTop) {
            takenTop = pushedTop;
            takenBottom = lowest;
        } else {
            takenBottom->below = pushedTop;
            pushedTop->above = takenBottom;
            takenBottom = lowest;
        }
    }
    if (takenTop) {
        takenBottom->below = b->paint;
        if (b->paint) b->paint->above = takenBottom;
        takenTop->above = nullptr;
        b->paint = takenTop;
    }
    d = 0;
    for (PaintNode* q = b->paint; q && d < kMaxDepth; q = q->below, ++d) q->flags &= ~PN_VISITED;
    return e;
}

void transDropDuplicatePaints(VmContext* ctx, TransState* st, TransRegion* r) {
    if (!r || !upBool(ctx, UPB_SimulateOverprint)) return;
    // The paint above repaints all the one below it laid down.
    for (PaintNode* above = r->paint; above && above->below;) {
        PaintNode* n = above->below;
        if (!transPaintColourantsWithin(ctx, n, above)) {
            above = n;
            continue;
        }
        above->below = n->below;
        if (n->below) n->below->above = above;
        n->above = n->below = nullptr;
        transPaintNodeRelease(ctx, st, n);
    }
}

namespace {

// B's top paint taken off its stack and released.
void popBackdropTop(VmContext* ctx, TransState* st, TransRegion* b) {
    PaintNode* t = b->paint;
    b->paint = t->below;
    if (b->paint) b->paint->above = nullptr;
    t->above = t->below = nullptr;
    transPaintNodeRelease(ctx, st, t);
}

}  // namespace

int transWrapGroupRegion(VmContext* ctx, TransState* st, TransGroup* g, TransGroup* p, TransRegion* r) {
    TransRegion* b = r->backdrop;
    if (!b || !r->paint) return 0;
    if ((r->flags & RG_OBJECTS) && (b->flags & RG_OBJECTS)) {
        // The group's objects over the backdrop's: R's stack is built again
        // from the bottom, each object paint meeting the backdrop's objects.
        PaintNode* n = bottomOf(r->paint);
        r->paint = nullptr;
        int e = 0;
        int d = 0;
        while (n && d++ < kMaxDepth) {
            PaintNode* up = n->above;
            n->below = r->paint;
            n->above = nullptr;
            if (r->paint) r->paint->above = n;
            r->paint = n;
            if (!e) e = transResolveObjectIntersections(ctx, st, g, r, b, n);
            n = up;
        }
        if (e) return e;
        b->flags |= RG_OBJECTS;
    }
    if (upBool(ctx, UPB_SimulateOverprint)) {
        transDropDuplicatePaints(ctx, st, r);
        transDropDuplicatePaints(ctx, st, b);
        if (r->paint && !r->paint->below) {
            // What R's one paint repaints is dropped from B's top, a group
            // (end, its one repainting paint, start) whole.
            const PaintNode* only = r->paint;
            while (PaintNode* t = b->paint) {
                if (transPaintColourantsWithin(ctx, t, only)) {
                    popBackdropTop(ctx, st, b);
                    continue;
                }
                PaintNode* m = t->below;
                if ((t->flags & PN_GROUPEND) && m && (m->flags & PN_REPAINT) && m->below &&
                    (m->below->flags & PN_GROUPSTART) && transPaintColourantsWithin(ctx, m, only)) {
                    for (int k = 0; k < 3; ++k) popBackdropTop(ctx, st, b);
                    continue;
                }
                break;
            }
            if (!b->paint) {
                b->paint = r->paint;
                b->flags |= r->flags & (RG_RASTER | RG_RASTERALPHA);
                r->paint = nullptr;
                return 0;
            }
        }
    }
    const PaintNode* top = r->paint;
    const uint32_t stroke = top->flags & PN_STROKE;
    int32_t blend = int32_t(g->alphaBegin.blendMode);
    const TransGroup* q = p;
    if (q && (q->flags & (GR_NOALPHA | GR_RESTOREALPHA)) && q->parent) q = q->parent;
    if (q && (q->flags & GR_ISOLATED) && (q->flags & GR_SOFTMASK))
        blend = 0;
    else if ((g->flags & GR_NOALPHA) && stroke && p)
        blend = int32_t(p->alphaSaved.blendMode);
    PaintNode* start = transPaintNodeNew(ctx, st, nullptr, PK_GROUPMARK, nullptr, blend, 0);
    PaintNode* end = start ? transPaintNodeNew(ctx, st, nullptr, PK_GROUPMARK, nullptr, blend, 0) : nullptr;
    if (!end) {
        transPaintNodeRelease(ctx, st, start);
        return E_VMerror;
    }
    auto* patch = static_cast<SoftMaskPatch*>(r->softMaskPatch);
    const bool masked = patch && (patch->raster || patch->alpha < 0x8000);
    uint32_t sf = PN_GROUPSTART | stroke;
    if (g->flags & GR_ISOLATED) sf |= PN_ISOLATEDSTART;
    // A masked group is not opaque: its opaque marks must go through the
    // mask at its end, not be repainted as themselves.
    if (g->alphaBegin.fillAlpha == 1.0f && g->alphaBegin.strokeAlpha == 1.0f && g->alphaBegin.blendMode == 0 &&
        !masked)
        sf |= PN_OPAQUEGROUP;
    if (p && !(p->flags & GR_KNOCKOUT)) sf |= PN_KNOCKOUTBACKDROP;
    if (top->flags & PN_FULLRES) sf |= PN_ISOLATEDSTART;
    start->flags = sf;
    start->object = g;
    start->sourceGroup = g;
    const uint16_t a = opacityWord(stroke ? g->alphaBegin.strokeAlpha : g->alphaBegin.fillAlpha);
    const uint16_t s = g->alphaBegin.alphaIsShape ? a : 0x8000;
    end->header[0] = end->header[2] = a;
    end->header[1] = end->header[3] = s;
    end->flags = PN_GROUPEND | ((g->flags & GR_ISOLATED) ? 0u : uint32_t(PN_NONISOLATEDEND));
    end->object = g;
    end->sourceGroup = g;
    if (masked) {
        PaintNode* pp = transPaintNodeNew(ctx, st, nullptr, PK_SOFTMASK, nullptr, int32_t(g->alphaBegin.blendMode), 0);
        if (!pp) {
            transPaintNodeRelease(ctx, st, start);
            transPaintNodeRelease(ctx, st, end);
            return E_VMerror;
        }
        pp->object = patch;
        pp->flags = stroke | (g->alphaBegin.alphaIsShape ? uint32_t(PN_ALPHAISSHAPE) : 0u);
        pp->below = b->paint;
        if (b->paint) b->paint->above = pp;
        b->paint = pp;
    }
    // B's stack becomes: end, R's paints, start, [patch], B's old paints.
    PaintNode* rBottom = bottomOf(r->paint);
    start->below = b->paint;
    if (b->paint) b->paint->above = start;
    start->above = rBottom;
    rBottom->below = start;
    end->below = r->paint;
    r->paint->above = end;
    end->above = nullptr;
    b->paint = end;
    b->flags |= r->flags & (RG_RASTER | RG_RASTERALPHA);
    b->flags &= ~RG_NORMALONLY;
    r->paint = nullptr;
    return 0;
}

// --- Begin and end ---------------------------------------------------------------------------------
namespace {

// Text knockout: a region of the implicit text group keeps only the pixels of
// the glyphs in its stack (a region without glyphs keeps its shape).
int limitToGlyphs(VmContext* ctx, TransState* st, TransGroup* g) {
    for (TransRegion* r = g->regionHead; r;) {
        TransRegion* next = r->next;
        ShapeObj* glyphs = nullptr;
        int e = 0;
        int d = 0;
        for (PaintNode* n = r->paint; n && !e && d < kMaxDepth; n = n->below, ++d) {
            if (n->kind != PK_GLYPHRUN) continue;
            ShapeObj* s = nullptr;
            e = transObjectShape(ctx, st, n, &s);
            if (e) break;
            if (!glyphs) {
                glyphs = s;
                continue;
            }
            const VmValue u = shapeUnion(ctx, glyphs, s, 0);
            shapeReleaseRef(ctx, s);
            if (vmIsCode(u)) {
                e = int(u);
                break;
            }
            shapeReleaseRef(ctx, glyphs);
            glyphs = shapeOf(u);
        }
        if (!e && glyphs) {
            const VmValue v = shapeIntersect(ctx, r->shape, glyphs, 0);
            if (vmIsCode(v)) {
                e = int(v);
            } else {
                shapeReleaseRef(ctx, r->shape);
                transRegionSetShape(r, shapeOf(v));
            }
        }
        if (glyphs) shapeReleaseRef(ctx, glyphs);
        if (e) return e;
        if (shapeIsEmpty(r->shape)) {
            transRegionUnlink(r, g);
            transRegionRelease(ctx, st, r);
        }
        r = next;
    }
    return 0;
}

// The blending space of a group of a positive family: by the converter
// index given (none: the family's choice for groups), else the first space
// of the family word, else of its component count.
BlendSpace* findGroupSpace(VmContext* ctx, TransState* st, int32_t family, int32_t converter) {
    int32_t index = converter;
    if (index < 0) index = transConverterIndex(st, uint32_t(family), 1);
    BlendSpace* found = index >= 0 ? transBlendSpaceFind(ctx, st, index) : nullptr;
    // An index given with the group comes from the document: one naming a
    // profile of another component count than the group's family is
    // passed over for the family's own choice.
    if (found && index == converter && blendSpaceWords(found) != (family & 0x1f)) {
        index = transConverterIndex(st, uint32_t(family), 1);
        found = index >= 0 ? transBlendSpaceFind(ctx, st, index) : nullptr;
    }
    for (BlendSpace* s = st->spaces; s && !found; s = s->next)
        if (s->model == uint32_t(family)) found = s;
    for (BlendSpace* s = st->spaces; s && !found; s = s->next)
        if (s->model == (uint32_t(family) & 0x1f)) found = s;
    return found;
}

// The space a group blends in: its own, an ancestor's, or the page's.
const BlendSpace* groupSpace(const TransState* st, const TransGroup* g) {
    for (int d = 0; g && d < kMaxDepth; g = g->parent, ++d)
        if (g->blendSpace) return g->blendSpace;
    return st->defaultSpace;
}

// Immediate mode: what the group accumulated in its group raster becomes a
// raster object of the group, painted at full opacity in the group's own
// space; the raster's coverage is kept (one reference) for the parent's
// regions rendered at the end.
int captureGroupRaster(VmContext* ctx, TransState* st, TransGroup* g, ShapeObj** kept) {
    auto* gr = static_cast<GroupRaster*>(g->groupRaster);
    const VmValue keep = shapeRetain(ctx, gr->coverage);
    if (vmIsCode(keep)) return int(keep);
    *kept = shapeOf(keep);
    int e = 0;
    RasterObject* raster = transGroupRasterSnapshot(ctx, st, gr, gr->coverage);
    GsState* gs = gsCurrent(ctx);
    if (!raster || !gs) e = E_VMerror;
    if (!e) {
        const ColourRecord saved = gs->colour;
        if (const BlendSpace* space = groupSpace(st, g)) {
            gs->colour.family = (gs->colour.family & 0x01fc0000u) | space->model;
            gs->colour.profileIndex =
                space->converterIndex > 0 ? space->converterIndex : transConverterIndex(st, space->model & 0x1f, 1);
        }
        e = transSetMarkPaint(ctx, st, 1.0f, 1, 0, 0);
        if (!e) e = transAddRasterObject(ctx, st, raster, st->currentPaint);
        if (!e)
            if (PaintNode* top = g->regionHead ? g->regionHead->paint : nullptr; top && top->kind == PK_RASTER) {
                top->blendMode = 0;
                top->flags |= PN_FULLRES;
            }
        gs->colour = saved;
    }
    transGroupRasterDropShapes(ctx, gr);
    g->groupRaster = nullptr;
    return e;
}

// Immediate mode: the parent's regions are composited down at once, each
// limited to what the group's raster covered (or, under a soft mask, to its
// patch), until the parent is a page group or holds none.
int renderParentRegions(VmContext* ctx, TransState* st, TransGroup* p, ShapeObj* kept, DeviceNode* node) {
    int e = 0;
    while (!e && p->regionHead && !(p->flags & GR_PAGE)) {
        TransRegion* r = p->regionHead;
        transRegionUnlink(r, p);
        ShapeObj* with = kept;
        if (kept && st->currentSoftMask) {
            with = nullptr;
            int d = 0;
            for (PaintNode* n = r->paint; n && !with && d < kMaxDepth; n = n->below, ++d)
                if (n->kind == PK_SOFTMASK && n->object) with = static_cast<SoftMaskPatch*>(n->object)->shape;
        }
        if (with) {
            const VmValue v = shapeIntersect(ctx, r->shape, with, 0);
            if (vmIsCode(v)) {
                e = int(v);
            } else {
                shapeReleaseRef(ctx, r->shape);
                transRegionSetShape(r, shapeOf(v));
            }
        }
        if (!e && r->paint) {
            r->paint->flags &= ~uint32_t(PN_OPAQUE | PN_RESOLVED);
            e = transCompositeRegion(ctx, st, r, transEmitRegion8, transRepaintNode, node, 8);
        }
        transRegionRelease(ctx, st, r);
    }
    p->fragmentValid = 0;
    if (st->immediateRaster && !(p->flags & GR_PAGE)) {
        transGroupRasterDropShapes(ctx, st->immediateRaster);
        st->immediateRaster = nullptr;
    }
    return e;
}

// Step 1's starting values for a group begun on cur (none: the page's): the
// inherited space, process and spot counts; a family that inherits from a
// stack without a space becomes 0.
struct GroupStart {
    BlendSpace* space;
    int32_t process, spots;
};
GroupStart groupStart(const TransState* st, const TransGroup* cur, int32_t* family) {
    GroupStart s{st->defaultSpace, st->pageProcessCount, st->pageSpotCount};
    if (cur) {
        s.space = nullptr;
        int d = 0;
        for (const TransGroup* g = cur; g && !s.space && d < kMaxDepth; g = g->parent, ++d) s.space = g->blendSpace;
        s.process = cur->processCount;
        s.spots = cur->spotCount;
        if (!s.space && *family < 0) *family = 0;
    }
    return s;
}

// The page group takes a new space of another component count.
void pageTakesSpace(TransGroup* page, BlendSpace* space, int32_t process) {
    page->blendSpace = space;
    page->processCount = process;
    page->channelCount = process + page->spotCount;
    page->separationChannel = -1;
    page->separationCount = 0;
    page->separationName = VM_NULL;
}

}  // namespace

int transBeginGroup(VmContext* ctx, TransState* st, int32_t family, int32_t converter, uint32_t flags) {
    TransGroup* cur = st->currentGroup;
    const GroupStart start = groupStart(st, cur, &family);
    BlendSpace* space = start.space;
    int32_t process = start.process;
    const int32_t spots = start.spots;
    if (flags & GR_SOFTMASK) st->softMaskDepth++;
    if (family == 0) {
        space = nullptr;
        process = 0;
    } else if (family > 0) {
        BlendSpace* found = findGroupSpace(ctx, st, family, st->softMaskDepth > 0 ? -1 : converter);
        if (found) {
            space = found;
            process = blendSpaceWords(found);
        }
        // The page's own group sets the page's space; a soft mask's space is the mask's alone.
        if (cur && (cur->flags & GR_PAGE) && !(flags & GR_SOFTMASK) && !st->pageSpaceFixed) {
            if (cur->processCount != process) {
                pageTakesSpace(cur, space, process);
                // The page's backdrop in the new channels: the old one lacks
                // words the new space has (a missing K word is full black).
                if (st->templatePaint && st->templatePaint->highestChannel + 1 != cur->channelCount)
                    if (const int e = transTemplatePaintInit(ctx, st)) return e;
            }
            flags |= GR_ISOLATED;
        }
    }
    if (!st->templatePaint) {
        const int e = transTemplatePaintInit(ctx, st);
        if (e) {
            if (flags & GR_SOFTMASK) st->softMaskDepth--;
            return e;
        }
    }
    TransGroup* g = transGroupNew(ctx, st, space, process, spots, flags);
    if (!g) {
        if (flags & GR_SOFTMASK) st->softMaskDepth--;
        return E_VMerror;
    }
    g->parent = cur;
    st->currentGroup = g;
    if (flags & GR_NOALPHA) {
        g->alphaBegin.fillAlpha = g->alphaBegin.strokeAlpha = 1.0f;
        g->alphaBegin.softMaskId = 0;
        g->alphaBegin.blendMode = 0;
    } else {
        st->cumulativeFill *= g->alphaBegin.fillAlpha;
        st->cumulativeStroke *= g->alphaBegin.strokeAlpha;
        AlphaState a = st->alpha;
        a.fillAlpha = a.strokeAlpha = 1.0f;
        a.softMaskId = 0;
        a.blendMode = 0;
        transSetAlphaState(ctx, st, &a);
    }
    // What the group's regions render under when a pass end paints them:
    // the intent in force now and the name the devices were told.
    if (const GsState* gs = gsCurrent(ctx)) g->gstate = gs->intent;
    g->defaultSpaceName = st->defaultSpaceName;
    transUpdateOpaqueFlags(ctx, st);
    return 0;
}

int transEndGroup(VmContext* ctx, TransState* st, int softMaskEnd, DeviceNode* node) {
    TransGroup* g = st->currentGroup;
    if (!g) return E_undefinedresult;
    TransGroup* p = g->parent;
    mapFreeRows(ctx, g);
    int e = 0;
    ShapeObj* kept = nullptr;
    const bool immediate = st->immediateMode && !softMaskEnd && g->groupRaster &&
                           static_cast<GroupRaster*>(g->groupRaster)->coverage;
    if (immediate) e = captureGroupRaster(ctx, st, g, &kept);
    const AlphaState saved = st->alpha;
    transSetAlphaState(ctx, st, &g->alphaBegin);
    if (g->blendSpace && (softMaskEnd || !p || p->blendSpace != g->blendSpace))
        transBlendSpaceSelectPair(ctx, st, g->blendSpace, p && p->blendSpace ? p->blendSpace : st->builtIn[1]);
    if ((g->flags & GR_RESTOREALPHA) && g->regionHead && p && !e) {
        bool knockoutAbove = false;
        int d = 0;
        for (TransGroup* a = p; a && d < kMaxDepth && !knockoutAbove; a = a->parent, ++d)
            knockoutAbove = (a->flags & GR_KNOCKOUT) != 0;
        if (knockoutAbove) e = limitToGlyphs(ctx, st, g);
    }
    if (e) {
    } else if (softMaskEnd) {
        e = transBuildSoftMask(ctx, st, g);
    } else if (p) {
        const MapBox box = regionBox(g->regionHead);
        int d = 0;
        for (TransGroup* a = p; a && !e && d < kMaxDepth; a = a->parent, ++d)
            e = mapPrepare(ctx, st, a, box);
        TransRegion* list = transGroupTakeRegions(g);
        while (TransRegion* r = transChainPop(&list)) {
            if (e) {
                transRegionRelease(ctx, st, r);
                continue;
            }
            const int f = transFindBackdrop(ctx, st, r, g, p, g);
            if (f != 10) transRegionRelease(ctx, st, r);
            if (f != 0 && f != 10) e = f;
        }
        if (!e && st->currentSoftMask) e = transSplitBySoftMask(ctx, st, g);
        // Matching and splitting may have converted through other pairs: a
        // profile-based space selects its pair to the parent again.
        if (!e && g->blendSpace && (g->blendSpace->model & kBlendSpaceProfile))
            transBlendSpaceSelectPair(ctx, st, g->blendSpace, p->blendSpace ? p->blendSpace : st->defaultSpace);
        for (TransRegion* r = g->regionHead; r && !e; r = r->next) {
            // Only a lone flat paint merges directly: object paints go onto a
            // backdrop unresolved, so a resolved one, which holds the group's
            // paints under it, would count them twice there.
            const bool direct = r->paint && (r->paint->flags & PN_RESOLVED) && r->backdrop && r->backdrop->paint &&
                                (r->backdrop->paint->flags & PN_RESOLVED) && r->paint->kind == PK_FLAT &&
                                !r->paint->below &&
                                !(r->softMaskPatch && static_cast<SoftMaskPatch*>(r->softMaskPatch)->raster) &&
                                !(st->immediateMode && st->softMaskDepth == 0 && st->markFlags[11]);
            e = direct ? transMergeRegionIntoBackdrop(ctx, st, g, r) : transWrapGroupRegion(ctx, st, g, p, r);
        }
        p->fragmentValid = 0;
    }
    TransRegion* r = transGroupTakeRegions(g);
    while (r) {
        TransRegion* next = r->next;
        transRegionRelease(ctx, st, r);
        r = next;
    }
    transGroupIndexFree(g);
    st->currentGroup = p;
    if (g->flags & GR_NOALPHA) {
        transSetAlphaState(ctx, st, &saved);
        if (p) p->alphaSaved = saved;
    } else if (g->flags & GR_RESTOREALPHA) {
        transSetAlphaState(ctx, st, &g->alphaSaved);
    }
    float fill = 1.0f, stroke = 1.0f;
    int d = 0;
    for (TransGroup* a = p; a && d < kMaxDepth; a = a->parent, ++d) {
        fill *= a->alphaBegin.fillAlpha;
        stroke *= a->alphaBegin.strokeAlpha;
    }
    st->cumulativeFill = fill;
    st->cumulativeStroke = stroke;
    transUpdateOpaqueFlags(ctx, st);
    if (softMaskEnd && st->softMaskDepth > 0) st->softMaskDepth--;
    if (immediate && p && !e) e = renderParentRegions(ctx, st, p, kept, node ? node : st->node);
    if (kept) shapeReleaseRef(ctx, kept);
    return e;
}

int transFrontBeginGroup(VmContext* ctx, TransState* st, int32_t family, int32_t converter, uint32_t flags) {
    TransGroup* cur = st->frontGroup;
    const GroupStart start = groupStart(st, cur, &family);
    BlendSpace* space = start.space;
    int32_t process = start.process;
    const int32_t spots = start.spots;
    if (family == 0) {
        space = nullptr;
        process = 0;
    } else if (family > 0) {
        // The index given is used even while a soft-mask group is open.
        if (BlendSpace* found = findGroupSpace(ctx, st, family, converter)) {
            space = found;
            process = blendSpaceWords(found);
        }
        if (cur && (cur->flags & GR_PAGE) && cur->processCount != process) {
            pageTakesSpace(cur, space, process);
            flags |= GR_ISOLATED;
        }
    }
    auto* g = static_cast<TransGroup*>(memAllocZero(ctx, sizeof(TransGroup)));
    if (!g) return E_VMerror;
    if (flags & GR_SOFTMASK) st->frontSoftMaskDepth++;
    if (!cur) flags |= GR_FRONTFIRST;
    g->parent = cur;
    g->allocLink = st->frontChain;
    st->frontChain = g;
    g->flags = flags;
    g->blendSpace = space;
    g->spotCount = (flags & GR_SOFTMASK) ? 0 : spots;
    g->processCount = process;
    g->channelCount = g->spotCount + process;
    g->separationName = VM_NULL;
    g->separationChannel = -1;
    g->gstate = g->defaultSpaceName = VM_NULL;
    if (flags & GR_KNOCKOUT) st->tiles.knockoutDepth++;
    st->frontGroup = g;
    st->frontCurrentSpace = space;
    return 0;
}

int transFrontEndGroup(VmContext*, TransState* st, int softMaskEnd) {
    TransGroup* g = st->frontGroup;
    if (!g) return 0;
    st->frontGroup = g->parent;
    if ((g->flags & GR_KNOCKOUT) && st->tiles.knockoutDepth > 0) st->tiles.knockoutDepth--;
    BlendSpace* space = nullptr;
    int d = 0;
    for (TransGroup* a = st->frontGroup; a && !space && d < kMaxDepth; a = a->parent, ++d) space = a->blendSpace;
    st->frontCurrentSpace = space ? space : st->defaultSpace;
    if (softMaskEnd && st->frontSoftMaskDepth > 0) st->frontSoftMaskDepth--;
    return 0;
}

void transFrontReset(VmContext* ctx, TransState* st) {
    for (TransGroup* g = st->frontChain; g;) {
        TransGroup* next = g->allocLink;
        memFree(ctx, g);
        g = next;
    }
    st->frontChain = st->frontGroup = nullptr;
    st->frontSoftMaskDepth = 0;
    st->tiles.knockoutDepth = 0;
    st->frontCurrentSpace = st->defaultSpace;
}
