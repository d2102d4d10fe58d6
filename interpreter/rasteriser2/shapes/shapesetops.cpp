// Span-shape subtraction and union: both row lists walked down together, each
// output row the merge of the two boundary lists on a y interval where neither
// changes, equal neighbouring rows coalesced. Results are built in a per-context
// scratch that only grows, so a chain of operations allocates nothing once warm.
#include <algorithm>
#include <new>
#include <vector>

#include "glyphruns.h"
#include "vmcore.h"

namespace {

struct SetScratch {
    ShapeObj shape{};
    std::vector<ShapeBand> bands;
    std::vector<int32_t> words;
    std::vector<int32_t> starts;  // offset of each band's boundaries in words
    std::vector<int32_t> ys;      // the rows where either operand may change
    std::vector<int32_t> yb;      // b's rows among them
};

SetScratch* scratch(VmContext* ctx) {
    auto*& s = reinterpret_cast<SetScratch*&>(ctx->g->shapeSetScratch);
    if (!s) s = new (std::nothrow) SetScratch;
    return s;
}

bool empty(const ShapeObj* s) { return !s || s->bandCount < 2; }
bool boxesApart(const ShapeObj* a, const ShapeObj* b) {
    return a->xmax <= b->xmin || b->xmax <= a->xmin || a->ymax <= b->ymin || b->ymax <= a->ymin;
}

// The boundaries of a shape on rows visited in rising order (none outside
// its rows): a cursor that moves down the groups, since a search for every
// row cost more than the merging on shapes of many groups.
struct RowCursor {
    const ShapeObj* s;
    int32_t at;
    RowCursor(const ShapeObj* shape, int32_t firstRow) : s(shape), at(0) {
        if (const ShapeBand* g = shapeFindRowGroup(shape, firstRow)) at = int32_t(g - shape->bands);
    }
    void row(int32_t y, const int32_t** x, int32_t* n) {
        *x = nullptr;
        *n = 0;
        if (s->bandCount < 2 || y < s->bands[0].y || y >= s->bands[s->bandCount - 1].y) return;
        while (at + 2 < s->bandCount && s->bands[at + 1].y <= y) ++at;
        const ShapeBand& g = s->bands[at];
        *x = g.x;
        *n = g.x ? g.count : 0;
    }
};

// Appends the merge of two boundary lists: union keeps what either covers,
// subtraction what a covers and b does not.
// The boundaries of a before b's first, and those after b's last while b
// leaves nothing covered, are a's own: they are copied as they stand, so that
// a long row of a large shape costs a copy, not a walk, where a small b
// meets it.
void merge(const int32_t* a, int32_t na, const int32_t* b, int32_t nb, bool subtract, std::vector<int32_t>& out) {
    int32_t i = 0, j = 0;
    bool inA = false, inB = false, inside = false;
    if (nb > 0) {
        // Boundary lists rise, so a search finds the first of a at or past b's.
        i = int32_t(std::lower_bound(a, a + na, b[0]) - a);
        out.insert(out.end(), a, a + i);
        inA = inside = (i & 1) != 0;
    }
    while (i < na || j < nb) {
        if (j >= nb && !inB) {
            // Only a is left and nothing of b covers: each boundary of a turns the result.
            out.insert(out.end(), a + i, a + na);
            if ((na - i) & 1) inside = !inside;
            break;
        }
        if (subtract && i >= na) break;  // the rest of b cannot matter
        const int64_t xa = i < na ? a[i] : INT64_MAX, xb = j < nb ? b[j] : INT64_MAX;
        const int64_t x = std::min(xa, xb);
        if (xa == x) {
            inA = !inA;
            ++i;
        }
        if (xb == x) {
            inB = !inB;
            ++j;
        }
        const bool now = subtract ? inA && !inB : inA || inB;
        if (now != inside) {
            out.push_back(int32_t(x));
            inside = now;
        }
    }
    if (inside) out.pop_back();  // a list that ended inside (not possible for sound lists)
}

VmValue operate(VmContext* ctx, ShapeObj* a, ShapeObj* b, bool subtract, int inScratch) {
    SetScratch* s = scratch(ctx);
    if (!s) return VmValue(E_VMerror);
    try {
        s->bands.clear();
        s->words.clear();
        s->starts.clear();
        const int32_t aTop = a->bands[0].y, aEnd = a->bands[a->bandCount - 1].y;
        const int32_t bTop = b->bands[0].y, bEnd = b->bands[b->bandCount - 1].y;
        const int32_t first = subtract ? aTop : std::min(aTop, bTop);
        const int32_t last = subtract ? aEnd : std::max(aEnd, bEnd);
        // Every row where either list may change, in order.
        // Both row lists are sorted, so one merge gives them in order (a sort
        // cost as much as the rest on shapes of many groups). A union takes
        // every row of b: they hold bTop and lie within [first, last], which
        // are rows of a or of b; a subtraction's first and last are a's own.
        std::vector<int32_t>& ys = s->ys;
        std::vector<int32_t>& yb = s->yb;
        ys.clear();
        yb.clear();
        for (int32_t k = 0; k < b->bandCount; ++k)
            if (!subtract || (b->bands[k].y > first && b->bands[k].y < last)) yb.push_back(b->bands[k].y);
        ys.resize(size_t(a->bandCount) + yb.size());
        const auto aRow = [a](int32_t k) { return a->bands[k].y; };
        size_t i = 0, j = 0, o = 0;
        const size_t na = size_t(a->bandCount);
        while (i < na && j < yb.size()) ys[o++] = yb[j] < aRow(int32_t(i)) ? yb[j++] : aRow(int32_t(i++));
        while (i < na) ys[o++] = aRow(int32_t(i++));
        while (j < yb.size()) ys[o++] = yb[j++];
        if (!std::is_sorted(ys.begin(), ys.end())) {  // rows of a shape out of order: sort them as they are
            if (!subtract) ys.push_back(bTop);
            ys.push_back(first);
            ys.push_back(last);
            std::sort(ys.begin(), ys.end());
        }
        ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
        size_t prevStart = 0, prevCount = 0;
        bool havePrev = false;
        int32_t endRow = first;
        RowCursor ca(a, first), cb(b, first);
        for (size_t k = 0; k + 1 < ys.size(); ++k) {
            const int32_t y = ys[k];
            if (y < first || y >= last) continue;
            const int32_t *xa, *xb;
            int32_t na, nb;
            ca.row(y, &xa, &na);
            cb.row(y, &xb, &nb);
            const size_t start = s->words.size();
            if (nb == 0 || !xb) s->words.insert(s->words.end(), xa, xa + na);
            else if (na == 0 && !subtract) s->words.insert(s->words.end(), xb, xb + nb);
            else merge(xa, na, xb, nb, subtract, s->words);
            const size_t count = s->words.size() - start;
            endRow = ys[k + 1];
            // Equal to the row before: that row grows over this interval.
            if (havePrev && count == prevCount &&
                std::equal(s->words.begin() + long(start), s->words.end(), s->words.begin() + long(prevStart))) {
                s->words.resize(start);
                continue;
            }
            if (!havePrev && count == 0) {  // no empty row before the first
                continue;
            }
            s->bands.push_back(ShapeBand{y, int32_t(count), nullptr});
            s->starts.push_back(int32_t(start));
            prevStart = start;
            prevCount = count;
            havePrev = true;
        }
        // Trailing empty rows are cut: the shape ends where they begin.
        while (!s->bands.empty() && s->bands.back().count == 0) {
            endRow = s->bands.back().y;
            s->bands.pop_back();
            s->starts.pop_back();
        }
        if (s->bands.empty()) {
            if (!inScratch) return shapeEmpty(ctx);
            s->shape = ShapeObj{};
            s->shape.h.refs = 1;
            s->shape.h.type = VT_SHAPE;
            return vmVal(&s->shape);
        }
        s->bands.push_back(ShapeBand{endRow, 0, nullptr});
        s->starts.push_back(0);
        for (size_t k = 0; k + 1 < s->bands.size(); ++k)
            s->bands[k].x = s->bands[k].count ? s->words.data() + s->starts[k] : nullptr;
    } catch (const std::bad_alloc&) {
        return VmValue(E_VMerror);
    }
    ShapeObj& r = s->shape;
    r = ShapeObj{};
    r.h.refs = 1;
    r.h.type = VT_SHAPE;
    r.h.attrs = SH_INLINE;
    r.bandCount = int32_t(s->bands.size());
    r.bands = s->bands.data();
    r.spanWords = int32_t(s->words.size());
    r.spans = s->words.data();
    shapeComputeBounds(&r);
    if (r.bandCount == 2 && r.bands[0].count == 2) r.h.attrs |= SH_RECT | SH_ONESPAN;
    if (inScratch) return vmVal(&r);
    ShapeObj* out = shapeAlloc(ctx, r.bandCount, r.spanWords);
    if (!out) return VmValue(E_VMerror);
    std::copy(s->words.begin(), s->words.end(), out->spans);
    for (int32_t k = 0; k < r.bandCount; ++k)
        out->bands[k] = ShapeBand{r.bands[k].y, r.bands[k].count, r.bands[k].x ? out->spans + s->starts[size_t(k)] : nullptr};
    shapeComputeBounds(out);
    out->h.attrs |= r.h.attrs & (SH_RECT | SH_ONESPAN);
    return vmVal(out);
}

VmValue operand(VmContext* ctx, ShapeObj* s, int inScratch) { return inScratch ? vmVal(s) : shapeRetain(ctx, s); }

}  // namespace

VmValue shapeSubtract(VmContext* ctx, ShapeObj* a, ShapeObj* b, int inScratch) {
    if (empty(a) || empty(b) || boxesApart(a, b)) return operand(ctx, a, inScratch);
    // A shape less itself (a group's shape met whole by a backdrop region, as
    // is common): nothing, without the walk.
    if (!inScratch && shapeEqual(a, b)) return shapeEmpty(ctx);
    return operate(ctx, a, b, true, inScratch);
}

VmValue shapeUnion(VmContext* ctx, ShapeObj* a, ShapeObj* b, int inScratch) {
    if (empty(a)) return operand(ctx, b, inScratch);
    if (empty(b)) return operand(ctx, a, inScratch);
    return operate(ctx, a, b, false, inScratch);
}

int shapeHolderSubtract(VmContext* ctx, ShapeWork* holder, ShapeObj* b, ShapeObj** out) {
    if (empty(b)) return 0;
    const VmValue r = shapeSubtract(ctx, shapeWorkShape(holder), b, 1);
    if (vmIsCode(r)) return int(r);
    *out = shapeOf(r);
    return 0;
}

int shapeHolderSubtractHolder(VmContext* ctx, ShapeWork* holder1, ShapeWork* holder2, ShapeObj** out) {
    return shapeHolderSubtract(ctx, holder1, shapeWorkShape(holder2), out);
}

int shapeHolderUnion(VmContext* ctx, ShapeWork* holder, ShapeObj* b, ShapeObj** out) {
    const VmValue r = shapeUnion(ctx, shapeWorkShape(holder), b, 1);
    if (vmIsCode(r)) return int(r);
    *out = shapeOf(r);
    return 0;
}

void shapeSetScratchRelease(VmContext* ctx) {
    delete reinterpret_cast<SetScratch*>(ctx->g->shapeSetScratch);
    ctx->g->shapeSetScratch = nullptr;
}
