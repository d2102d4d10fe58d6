// Span shapes: reference counting, the fixed shapes, bounds, compaction,
// the workspaces and the set operations over them (one band sweep with a
// two-bit state per operation, and the clipping walk of one-span shapes).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "domspanshape.h"
#include "kplerror.h"
#include "tulnshapesimpl.h"

namespace KPL {

namespace {

// refs is a plain integer, so while a shape is shared each access must go through atomic_ref; a
// plain read or write beside it would be a data race.
std::atomic_ref<int32_t> countOf(TulnShapeHeader* h) { return std::atomic_ref<int32_t>(h->refs); }

TulnShape* retained(TulnShape* s) {
    retainShapeRef(s);
    return s;
}

// Ranges are half open: a shape ending at x 10 and one starting at x 10 do not overlap.
bool overlapBounds(const TulnShape* a, const TulnShape* b) {
    return !(a->xMin >= b->xMax || b->xMin >= a->xMax || a->yMin >= b->yMax || b->yMin >= a->yMax);
}

bool boundsInside(const TulnShape* inner, const TulnShape* outer) {
    return inner->xMin >= outer->xMin && inner->xMax <= outer->xMax && inner->yMin >= outer->yMin &&
           inner->yMax <= outer->yMax;
}

}  // namespace

// --- Reference counting and fixed shapes ------------------------------------------------

void retainShapeRef(TulnShapeHeader* shape) noexcept {
    if (shape) countOf(shape).fetch_add(1, std::memory_order_relaxed);
}

// The drop from 1 to 0 frees the storage, and the acquire-release order makes the other holders'
// earlier writes visible first. Bands and values of a one-block shape lie inside the header's own
// allocation, so freeing them separately would hand shapePoolFree a pointer with no block header
// before it.
void releaseShapeRef(TulnShapeHeader* shape) noexcept {
    if (!shape || countOf(shape).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (shape->kind == 1) {
        auto* path = static_cast<TulnPath*>(shape);
        shapePoolFree(path->points);
    } else {
        auto* s = static_cast<TulnShape*>(shape);
        if (!(s->flags & kTulnShapeOneBlock)) {
            shapePoolFree(s->bands);
            shapePoolFree(s->values);
        }
    }
    shapePoolFree(shape);
}

bool isTulnShapeEmpty(const TulnShape* shape) noexcept { return !shape || shape->bandCount == 0; }

namespace {

// The shared empty shape: made on first use, its own reference given back
// at process exit (holders that remain keep it alive).
struct CEmptyShape {
    std::mutex lock;
    TulnShape* shape = nullptr;
    ~CEmptyShape() {
        std::lock_guard<std::mutex> guard(lock);
        releaseShapeRef(std::exchange(shape, nullptr));
    }
};
// Made on first use, so that its exit comes after what ran before it.
CEmptyShape& emptyShape() {
    static CEmptyShape e;
    return e;
}

}  // namespace

// The caller gets a reference of its own and must release it. A failed allocation leaves the
// stored pointer null, so the next call tries again.
TulnShape* getEmptyTulnShape() {
    CEmptyShape& e = emptyShape();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!e.shape) {
        void* block = shapeHeapAllocZeroed(sizeof(TulnShape));
        if (!block) return nullptr;
        e.shape = new (block) TulnShape();
        e.shape->flags = kTulnShapeRectangle;
    }
    return retained(e.shape);
}

// Header, two bands and two values share one allocation, in that order. For (10, 20, 30, 40) the
// bands are y 20 with the values 10 and 30, then the closing record at y 40 with none. The corners
// are not checked here, so callers must pass x0 < x1 and y0 < y1.
TulnShape* makeRectTulnShape(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const size_t size = sizeof(TulnShape) + 2 * sizeof(TulnShapeBand) + 2 * sizeof(int32_t);
    char* block = static_cast<char*>(shapeHeapAllocZeroed(size));
    if (!block) return nullptr;
    auto* s = new (block) TulnShape();
    auto* bands = reinterpret_cast<TulnShapeBand*>(block + sizeof(TulnShape));
    auto* values = reinterpret_cast<int32_t*>(block + sizeof(TulnShape) + 2 * sizeof(TulnShapeBand));
    values[0] = x0;
    values[1] = x1;
    bands[0] = {y0, 2, values};
    bands[1] = {y1, 0, nullptr};
    s->flags = kTulnShapeOneBlock | kTulnShapeOneSpan | kTulnShapeRectangle;
    s->xMin = x0, s->xMax = x1, s->yMin = y0, s->yMax = y1;
    s->bandCount = 2;
    s->bands = bands;
    s->valueCount = 2;
    s->values = values;
    return s;
}

TulnShape* makeShapeFromRect(const RectTmpl<int32_t>& rect) {
    if (rect.width <= 0 || rect.height <= 0) return getEmptyTulnShape();
    // The far edges are summed in 64 bits and then clamped: x 2147483000 with width 1000 gives
    // 2147484000, stored as 2147483647 instead of wrapping to a negative edge.
    const int64_t right = int64_t(rect.x) + rect.width, bottom = int64_t(rect.y) + rect.height;
    return makeRectTulnShape(rect.x, rect.y, int32_t(std::min<int64_t>(right, INT32_MAX)),
                             int32_t(std::min<int64_t>(bottom, INT32_MAX)));
}

// The last band only closes the shape: its y is yMax and its values are not read. Values ascend
// within a band, so the first and last give its extent. Bands at y 0 (2, 5) and y 3 (1, 4, 6, 9),
// closed at y 7, give x 1 to 9 and y 0 to 7. The one-span flag is set here but not cleared.
void computeTulnShapeBounds(TulnShape* s) {
    if (s->bandCount == 0) {
        s->xMin = s->xMax = s->yMin = s->yMax = 0;
        return;
    }
    s->yMin = s->bands[0].y;
    s->yMax = s->bands[s->bandCount - 1].y;
    bool first = true, oneSpan = true;
    for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
        const TulnShapeBand& b = s->bands[i];
        if (b.n != 2) oneSpan = false;
        if (b.n <= 0) continue;
        if (first || b.x[0] < s->xMin) s->xMin = b.x[0];
        if (first || b.x[b.n - 1] > s->xMax) s->xMax = b.x[b.n - 1];
        first = false;
    }
    if (first) s->xMin = s->xMax = 0;
    if (oneSpan) s->flags |= kTulnShapeOneSpan;
}

RectTmpl<int32_t> getTulnShapeBounds(const TulnShape* s) noexcept {
    if (isTulnShapeEmpty(s)) return RectTmpl<int32_t>::emptyRect();
    return RectTmpl<int32_t>(s->xMin, s->yMin, s->xMax - s->xMin, s->yMax - s->yMin);
}

// Takes over the caller's reference: on failure the shape is released and null returned. The
// header itself may move, so no one else may hold the shape, and the old pointer must not be used
// afterwards.
TulnShape* compactTulnShape(TulnShape* s) {
    if (!s) return nullptr;
    if (!(s->flags & kTulnShapeOneBlock)) {
        if (s->bands) {
            void* bands = shapePoolTrim(s->bands);
            if (!bands) {
                releaseShapeRef(s);
                return nullptr;
            }
            s->bands = static_cast<TulnShapeBand*>(bands);
        }
        if (s->values) {
            int32_t* old = s->values;
            void* values = shapePoolTrim(s->values);
            if (!values) {
                releaseShapeRef(s);
                return nullptr;
            }
            s->values = static_cast<int32_t*>(values);
            // Band records point into the value array, so when it moves each one is rebased to the
            // same offset in the new array.
            if (s->values != old)
                for (int32_t i = 0; i < s->bandCount; ++i)
                    if (s->bands[i].x) s->bands[i].x = s->values + (s->bands[i].x - old);
        }
    }
    // The header goes last, once it holds the new array pointers. If this trim fails, s is still
    // intact and can be released. One-block shapes made here have length equal to capacity, so
    // they do not move and their inner pointers stay valid.
    void* header = shapePoolTrim(s);
    if (!header) {
        releaseShapeRef(s);
        return nullptr;
    }
    return static_cast<TulnShape*>(header);
}

// Copies both arrays into blocks of exactly the needed size. Each non-null x in bands must point
// into values, since only its offset is carried over: values + 4 becomes s->values + 4.
TulnShape* makeTulnShape(const TulnShapeBand* bands, size_t bandCount, const int32_t* values, size_t valueCount,
                         uint32_t flags, int32_t origin) {
    void* header = shapeHeapAllocZeroed(sizeof(TulnShape));
    void* bandBlock = shapeHeapAllocZeroed(bandCount * sizeof(TulnShapeBand));
    void* valueBlock = shapeHeapAllocZeroed(valueCount * sizeof(int32_t));
    // shapePoolFree accepts null, so one path cleans up whichever of the three allocations
    // succeeded.
    if (!header || !bandBlock || !valueBlock) {
        shapePoolFree(header);
        shapePoolFree(bandBlock);
        shapePoolFree(valueBlock);
        return nullptr;
    }
    auto* s = new (header) TulnShape();
    s->bands = static_cast<TulnShapeBand*>(bandBlock);
    s->values = static_cast<int32_t*>(valueBlock);
    if (valueCount) std::memcpy(s->values, values, valueCount * sizeof(int32_t));
    for (size_t i = 0; i < bandCount; ++i) {
        s->bands[i] = bands[i];
        if (bands[i].x) s->bands[i].x = s->values + (bands[i].x - values);
    }
    s->bandCount = int32_t(bandCount);
    s->valueCount = int32_t(valueCount);
    s->flags = flags;
    s->origin = origin;
    computeTulnShapeBounds(s);
    return s;
}

// --- Workspaces ---------------------------------------------------------------------------

void releaseShapeWorkspace(ShapeWorkspace& ws) noexcept {
    shapePoolFree(ws.bands);
    shapePoolFree(ws.values);
    ws.bands = nullptr;
    ws.values = nullptr;
    ws.bandCapacity = ws.valueCapacity = 0;
}

// Makes room for one band per row plus four, rounded up to 256, and two values per band: 300 rows
// give 512 bands and 1024 values. Earlier contents are not kept when an array is replaced, so this
// must run before anything is written.
bool reserveShapeWorkspace(ShapeWorkspace& ws, int64_t rows) {
    if (rows < 0 || rows > (int64_t(1) << 33)) return false;
    const size_t wanted = size_t(rows) + 4;
    if (ws.bandCapacity < wanted) {
        shapePoolFree(ws.bands);
        // The capacity is zeroed before the allocation, so a failure leaves a null array with no
        // capacity rather than a stale size.
        ws.bandCapacity = 0;
        const size_t capacity = (wanted + 255) / 256 * 256;
        ws.bands = static_cast<TulnShapeBand*>(shapePoolAllocZeroed(capacity * sizeof(TulnShapeBand)));
        if (!ws.bands) return false;
        ws.bandCapacity = capacity;
    }
    if (ws.valueCapacity < 2 * ws.bandCapacity) {
        shapePoolFree(ws.values);
        ws.valueCapacity = 0;
        ws.values = static_cast<int32_t*>(shapePoolAllocZeroed(2 * ws.bandCapacity * sizeof(int32_t)));
        if (!ws.values) return false;
        ws.valueCapacity = 2 * ws.bandCapacity;
    }
    return true;
}

namespace {

// Room for `more` values after `used`: the scratch grows by the shortfall in
// steps of 512 values, and the records written follow it.
bool roomForValues(ShapeWorkspace& ws, size_t used, size_t more, size_t records) {
    if (used + more <= ws.valueCapacity) return true;
    // With capacity 1024, 1000 used and 30 more wanted, the shortfall of 6 rounds up to 512 and
    // the new capacity is 1536.
    const size_t shortfall = (used + more - ws.valueCapacity + 511) / 512 * 512;
    int32_t* const before = ws.values;
    auto* grown = static_cast<int32_t*>(shapePoolResize(ws.values, (ws.valueCapacity + shortfall) * sizeof(int32_t)));
    if (!grown) return false;
    ws.values = grown;
    ws.valueCapacity += shortfall;
    if (grown != before)
        for (size_t i = 0; i < records; ++i)
            if (ws.bands[i].x) ws.bands[i].x = grown + (ws.bands[i].x - before);
    return true;
}

// Null can be a proper result, such as the union of two null shapes, so failure has its own
// marker, which must never be dereferenced or released.
bool isFailure(const TulnShape* s) { return s == kShapeOutOfMemory; }

// An operand as the result: a reference for the caller unless in-workspace.
TulnShape* operand(TulnShape* s, bool inWorkspace) { return inWorkspace ? s : retained(s); }

TulnShape* emptyResult(ShapeWorkspace& ws, bool inWorkspace) {
    if (!inWorkspace) {
        TulnShape* e = getEmptyTulnShape();
        return e ? e : kShapeOutOfMemory;
    }
    // The temporary lives in the workspace and is not reference counted: callers must not release
    // it, and the next result built in the same workspace overwrites it.
    ws.temporary = TulnShape();
    ws.temporary.refs = 0;
    ws.temporary.origin = 3;
    return &ws.temporary;
}

// The numbers are start states for mergeSpans and must not be changed. For a = (0, 10) and b = (5,
// 15), union starts at 3 and keeps 0 and 15, intersection starts at 0 and keeps 5 and 10, and
// difference starts at 2 and keeps 0 and 5.
enum class SetOp { eUnion = 3, eIntersection = 0, eDifference = 2 };

// The band of s covering row y (its values, or none) and the next row at
// which that changes.
int32_t active(const TulnShape* s, int32_t& i, int32_t y, const int32_t*& x, int32_t& n) {
    // i only moves forward, so successive calls must pass rows that do not decrease. Above the
    // first band and past the last, x and n keep the caller's empty defaults. INT32_MAX means no
    // further change.
    if (s->bandCount == 0) return INT32_MAX;
    if (y < s->bands[0].y) return s->bands[0].y;
    while (i + 1 < s->bandCount && s->bands[i + 1].y <= y) ++i;
    if (i + 1 >= s->bandCount) return INT32_MAX;
    x = s->bands[i].x;
    n = s->bands[i].n;
    return s->bands[i + 1].y;
}

// Bit 0 toggles at each x of a, bit 1 at each x of b; an x of a is kept when
// bit 1 is set, one of b when bit 0 is, one of both when the state before it
// is 0 or 3. The start state selects the operation. Writes at most na + nb.
size_t mergeSpans(const int32_t* xa, int32_t na, const int32_t* xb, int32_t nb, SetOp op, int32_t* out) {
    int state = int(op);
    int32_t i = 0, j = 0;
    size_t n = 0;
    // The intersection ends with either list, the difference with a's.
    while ((op == SetOp::eIntersection ? i < na && j < nb : op == SetOp::eDifference ? i < na : i < na || j < nb)) {
        const bool takeA = j >= nb || (i < na && xa[i] < xb[j]);
        const bool takeB = i >= na || (j < nb && xb[j] < xa[i]);
        bool keep;
        int32_t x;
        if (takeA) {
            x = xa[i++];
            keep = (state & 2) != 0;
            state ^= 1;
        } else if (takeB) {
            x = xb[j++];
            keep = (state & 1) != 0;
            state ^= 2;
        } else {
            // A shared x is handled in one step, so touching spans join: for the union of (0, 5)
            // and (5, 9) the state at 5 is 2, the x is dropped, and the output is 0 and 9 without
            // an empty span between.
            x = xa[i++];
            ++j;
            keep = state == 0 || state == 3;
            state ^= 3;
        }
        if (keep) out[n++] = x;
    }
    return n;
}

// The single span of the simple band clips the other band's pairs.
size_t clipSpans(const int32_t* simple, int32_t ns, const int32_t* other, int32_t no, int32_t* out) {
    // Fewer than two values means the simple shape has no span on this row. Otherwise a span (10,
    // 20) cuts 0, 5, 8, 12, 15, 30 down to 10, 12, 15, 20; as the pairs ascend, the first one
    // starting at or beyond 20 ends the loop.
    if (ns < 2) return 0;
    const int32_t s0 = simple[0], s1 = simple[1];
    size_t n = 0;
    for (int32_t k = 0; k + 1 < no; k += 2) {
        if (other[k] >= s1) break;
        if (other[k + 1] <= s0) continue;
        out[n++] = std::max(other[k], s0);
        out[n++] = std::min(other[k + 1], s1);
    }
    return n;
}

// The bands of a op b written into the scratch (canonical: equal
// consecutive bands joined, no empty band first), then finished.
TulnShape* sweep(ShapeWorkspace& ws, const TulnShape* a, const TulnShape* b, SetOp op, bool simple, bool inWorkspace) {
    int32_t y, end;
    if (op == SetOp::eUnion) {
        y = std::min(a->yMin, b->yMin);
        end = std::max(a->yMax, b->yMax);
    } else if (op == SetOp::eIntersection) {
        y = std::max(a->yMin, b->yMin);
        end = std::min(a->yMax, b->yMax);
    } else {
        y = a->yMin;
        end = a->yMax;
    }
    // A band covers at least one row, so the row count bounds the number of bands. The subtraction
    // is done in 64 bits because the span of two int32_t rows can exceed that type.
    if (!reserveShapeWorkspace(ws, int64_t(end) - int64_t(y))) return kShapeOutOfMemory;
    size_t records = 0, values = 0;
    int32_t ia = 0, ib = 0;
    while (y < end) {
        const int32_t* xa = nullptr;
        const int32_t* xb = nullptr;
        int32_t na = 0, nb = 0;
        // Neither operand changes before next, so one merge serves all rows from y up to it.
        // active returns a row greater than y, so the loop always advances.
        const int32_t next = std::min(end, std::min(active(a, ia, y, xa, na), active(b, ib, y, xb, nb)));
        // This must come before out is taken, since growing can move the value array.
        if (!roomForValues(ws, values, size_t(na) + size_t(nb), records)) return kShapeOutOfMemory;
        int32_t* out = ws.values + values;
        const size_t n = simple ? clipSpans(xa, na, xb, nb, out) : mergeSpans(xa, na, xb, nb, op, out);
        // A band equal to the previous one is not recorded, which extends the previous one
        // downwards. values then stays put and the next merge overwrites the duplicate. An empty
        // band between filled ones is stored, as it marks a gap.
        const bool sameAsLast = records > 0 && size_t(ws.bands[records - 1].n) == n &&
                                (n == 0 || std::memcmp(ws.bands[records - 1].x, out, n * sizeof(int32_t)) == 0);
        if (!sameAsLast && !(n == 0 && records == 0)) {
            // Each stored band covers a row of its own: the reserve holds them and the closing one.
            if (records + 2 > ws.bandCapacity) return kShapeOutOfMemory;
            ws.bands[records++] = {y, int32_t(n), out};
            values += n;
        }
        y = next;
    }
    if (records > 0) ws.bands[records++] = {end, 0, nullptr};
    return finishWorkspaceShape(ws, values, records, inWorkspace);
}

}  // namespace

// Trailing empty bands are cut and the first of them becomes the closing record. Taking rows 4 to
// 10 off a rectangle with rows 0 to 10 leaves records at y 0, 4 and 10; the one at 4 closes the
// shape and the one at 10 is dropped.
TulnShape* finishWorkspaceShape(ShapeWorkspace& ws, size_t values, size_t records, bool inWorkspace) {
    if (values == 0) return emptyResult(ws, inWorkspace);
    // The record after the last non-empty band closes the shape.
    size_t last = records;
    while (last > 0 && ws.bands[last - 1].n == 0) --last;
    if (last == 0) return emptyResult(ws, inWorkspace);
    // Without a record after it the band list has no end: no result.
    if (last == records) return kShapeOutOfMemory;
    ws.bands[last].n = 0;
    ws.bands[last].x = nullptr;
    records = last + 1;
    bool oneSpan = true;
    for (size_t i = 0; i + 1 < records; ++i) oneSpan = oneSpan && ws.bands[i].n == 2;
    uint32_t flags = oneSpan ? kTulnShapeOneSpan : 0;
    if (records == 2 && ws.bands[0].n == 2) flags |= kTulnShapeRectangle;
    if (inWorkspace) {
        TulnShape& t = ws.temporary;
        t = TulnShape();
        t.refs = 0;
        // The temporary borrows the workspace arrays, so it is valid only until the workspace is
        // reused or released.
        t.bands = ws.bands;
        t.values = ws.values;
        t.bandCount = int32_t(records);
        t.valueCount = int32_t(values);
        t.flags = flags;
        t.origin = 3;
        computeTulnShapeBounds(&t);
        return &t;
    }
    TulnShape* s = makeTulnShape(ws.bands, records, ws.values, values, flags, 3);
    return s ? s : kShapeOutOfMemory;
}

TulnShape* unionInWorkspace(ShapeWorkspace& ws, TulnShape* a, TulnShape* b, bool inWorkspace) {
    if (isTulnShapeEmpty(a)) return operand(b, inWorkspace);
    if (isTulnShapeEmpty(b)) return operand(a, inWorkspace);
    return sweep(ws, a, b, SetOp::eUnion, false, inWorkspace);
}

TulnShape* intersectSimpleInWorkspace(ShapeWorkspace& ws, TulnShape* simple, TulnShape* other, bool inWorkspace) {
    return sweep(ws, simple, other, SetOp::eIntersection, true, inWorkspace);
}

// The cheap cases come first. The empty tests must precede the bounds tests, which dereference
// both shapes. An operand may itself be the result, so callers must not assume a new shape.
TulnShape* intersectInWorkspace(ShapeWorkspace& ws, TulnShape* a, TulnShape* b, bool inWorkspace) {
    if (a == b || isTulnShapeEmpty(a)) return operand(a, inWorkspace);
    if (isTulnShapeEmpty(b)) return operand(b, inWorkspace);
    if (!overlapBounds(a, b)) return emptyResult(ws, inWorkspace);
    // A rectangle fills its bounds, so a shape within those bounds is not cut at all. For other
    // shapes the bounds alone prove nothing.
    if ((a->flags & kTulnShapeRectangle) && boundsInside(b, a)) return operand(b, inWorkspace);
    if ((b->flags & kTulnShapeRectangle) && boundsInside(a, b)) return operand(a, inWorkspace);
    if ((a->flags & kTulnShapeRectangle) && (b->flags & kTulnShapeRectangle)) {
        const int32_t x0 = std::max(a->xMin, b->xMin), y0 = std::max(a->yMin, b->yMin);
        const int32_t x1 = std::min(a->xMax, b->xMax), y1 = std::min(a->yMax, b->yMax);
        if (!inWorkspace) {
            TulnShape* r = makeRectTulnShape(x0, y0, x1, y1);
            return r ? r : kShapeOutOfMemory;
        }
        // One row is enough to reserve, as the minimum of 256 bands and 512 values already holds
        // the two records and two values.
        if (!reserveShapeWorkspace(ws, 1)) return kShapeOutOfMemory;
        ws.values[0] = x0;
        ws.values[1] = x1;
        ws.bands[0] = {y0, 2, ws.values};
        ws.bands[1] = {y1, 0, nullptr};
        return finishWorkspaceShape(ws, 2, 2, true);
    }
    // Clipping needs at most one span per band in its first operand. Intersection is symmetric, so
    // the operands may be swapped to meet that.
    if (a->flags & kTulnShapeOneSpan) return intersectSimpleInWorkspace(ws, a, b, inWorkspace);
    if (b->flags & kTulnShapeOneSpan) return intersectSimpleInWorkspace(ws, b, a, inWorkspace);
    return sweep(ws, a, b, SetOp::eIntersection, false, inWorkspace);
}

TulnShape* differenceInWorkspace(ShapeWorkspace& ws, TulnShape* a, TulnShape* b, bool inWorkspace) {
    // The order of the operands matters here: when nothing can be removed the answer is a, even if
    // a is null.
    if (isTulnShapeEmpty(a) || isTulnShapeEmpty(b) || !overlapBounds(a, b)) return operand(a, inWorkspace);
    return sweep(ws, a, b, SetOp::eDifference, false, inWorkspace);
}

// --- Set operations -----------------------------------------------------------------------

namespace {

// The workspace is local, so operations must be called with inWorkspace false; a pointer to its
// temporary would dangle on return. The caller owns one reference to the result, which may be an
// operand. Failure becomes null.
template <class Operation>
TulnShape* newResult(Operation&& operation) {
    ShapeWorkspace ws;
    TulnShape* s = operation(ws);
    return isFailure(s) ? nullptr : s;
}

}  // namespace

TulnShape* uniteTulnShapes(TulnShape* a, TulnShape* b) {
    return newResult([&](ShapeWorkspace& ws) { return unionInWorkspace(ws, a, b, false); });
}

TulnShape* intersectTulnShapes(TulnShape* a, TulnShape* b) {
    return newResult([&](ShapeWorkspace& ws) { return intersectInWorkspace(ws, a, b, false); });
}

TulnShape* subtractTulnShapes(TulnShape* a, TulnShape* b) {
    return newResult([&](ShapeWorkspace& ws) { return differenceInWorkspace(ws, a, b, false); });
}

// b lies within a exactly when cutting it by a leaves it unchanged, so an empty b is contained in
// any a. Running out of memory also gives false.
bool tulnShapeContains(TulnShape* a, TulnShape* b) {
    ShapeWorkspace ws;
    const TulnShape* cut = intersectInWorkspace(ws, a, b, true);
    return !isFailure(cut) && tulnShapesEqual(cut, b);
}

bool tulnShapesOverlap(TulnShape* a, TulnShape* b) {
    ShapeWorkspace ws;
    const TulnShape* cut = intersectInWorkspace(ws, a, b, true);
    return !isFailure(cut) && !isTulnShapeEmpty(cut);
}

// Compares band by band, so equal areas match only if both are split into bands the same way;
// sweep joins equal neighbours for that reason. Flags and origin are ignored, and null equals an
// empty shape.
bool tulnShapesEqual(const TulnShape* a, const TulnShape* b) noexcept {
    if (a == b) return true;
    if (!a || !b) return isTulnShapeEmpty(a) && isTulnShapeEmpty(b);
    if (a->bandCount != b->bandCount || a->valueCount != b->valueCount) return false;
    for (int32_t i = 0; i < a->bandCount; ++i) {
        const TulnShapeBand &p = a->bands[i], &q = b->bands[i];
        if (p.y != q.y || p.n != q.n) return false;
        if (p.n > 0 && std::memcmp(p.x, q.x, size_t(p.n) * sizeof(int32_t)) != 0) return false;
    }
    return true;
}

// Takes over the caller's reference on success. A shape with one holder is moved in place; a
// shared one is copied first, so the others keep their position. On null the reference is not
// given up, unlike in compactTulnShape.
TulnShape* offsetTulnShape(TulnShape* s, int32_t dx, int32_t dy) {
    if (!s || (dx == 0 && dy == 0) || s->bandCount == 0) return s;
    if (std::atomic_ref<int32_t>(s->refs).load() != 1) {
        const size_t size = sizeof(TulnShape) + sizeof(TulnShapeBand) * size_t(s->bandCount) +
                            sizeof(int32_t) * size_t(s->valueCount);
        char* block = static_cast<char*>(shapeHeapAllocZeroed(size));
        if (!block) return nullptr;
        auto* copy = new (block) TulnShape(*s);
        // The copy constructor also copied the old count, which belongs to the holders of s.
        copy->refs = 1;
        copy->kind = 0;
        copy->flags |= kTulnShapeOneBlock;
        copy->bands = reinterpret_cast<TulnShapeBand*>(block + sizeof(TulnShape));
        copy->values = reinterpret_cast<int32_t*>(block + sizeof(TulnShape) +
                                                  sizeof(TulnShapeBand) * size_t(s->bandCount));
        std::memcpy(copy->values, s->values, sizeof(int32_t) * size_t(s->valueCount));
        for (int32_t i = 0; i < s->bandCount; ++i) {
            copy->bands[i] = s->bands[i];
            if (s->bands[i].x) copy->bands[i].x = copy->values + (s->bands[i].x - s->values);
        }
        // s is released only after its last read, because the other holders may have let go
        // meanwhile and this could free it.
        releaseShapeRef(s);
        s = copy;
    }
    s->xMin += dx;
    s->xMax += dx;
    s->yMin += dy;
    s->yMax += dy;
    // The bands share one value array, so a single pass moves each x once. The closing record's y
    // moves too, keeping the height: rows 20 to 40 moved by 5 become 25 to 45.
    for (int32_t i = 0; i < s->valueCount; ++i) s->values[i] += dx;
    for (int32_t i = 0; i < s->bandCount; ++i) s->bands[i].y += dy;
    return s;
}

}  // namespace KPL
