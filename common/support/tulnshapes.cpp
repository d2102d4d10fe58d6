// Span shapes: reference counting, the fixed shapes, bounds, compaction and
// the set operations (one band sweep with a two-bit state per operation).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "domspanshape.h"
#include "kplerror.h"
#include "tulnshapesimpl.h"

namespace KPL {

namespace {

std::atomic_ref<int32_t> countOf(TulnShapeHeader* h) { return std::atomic_ref<int32_t>(h->refs); }

TulnShape* retained(TulnShape* s) {
    retainShapeRef(s);
    return s;
}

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

TulnShape* getEmptyTulnShape() {
    static std::mutex lock;
    static TulnShape* empty = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!empty) {
        void* block = shapeHeapAllocZeroed(sizeof(TulnShape));
        if (!block) return nullptr;
        empty = new (block) TulnShape();
        empty->flags = kTulnShapeRectangle;
    }
    return retained(empty);
}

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
    const int64_t right = int64_t(rect.x) + rect.width, bottom = int64_t(rect.y) + rect.height;
    return makeRectTulnShape(rect.x, rect.y, int32_t(std::min<int64_t>(right, INT32_MAX)),
                             int32_t(std::min<int64_t>(bottom, INT32_MAX)));
}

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
            if (s->values != old)
                for (int32_t i = 0; i < s->bandCount; ++i)
                    if (s->bands[i].x) s->bands[i].x = s->values + (s->bands[i].x - old);
        }
    }
    void* header = shapePoolTrim(s);
    if (!header) {
        releaseShapeRef(s);
        return nullptr;
    }
    return static_cast<TulnShape*>(header);
}

TulnShape* makeTulnShape(const TulnShapeBand* bands, size_t bandCount, const int32_t* values, size_t valueCount,
                         uint32_t flags, int32_t origin) {
    void* header = shapeHeapAllocZeroed(sizeof(TulnShape));
    void* bandBlock = shapeHeapAllocZeroed(bandCount * sizeof(TulnShapeBand));
    void* valueBlock = shapeHeapAllocZeroed(valueCount * sizeof(int32_t));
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

// --- The band sweep -----------------------------------------------------------------------

namespace {

enum class SetOp { eUnion = 3, eIntersection = 0, eDifference = 2 };

// Result bands as offsets into the value scratch (the scratch may move).
struct OutBand {
    int32_t y;
    int32_t n;
    size_t first;
};

class CSweep {
public:
    // The canonical bands of a op b; false when memory runs out.
    bool run(const TulnShape* a, const TulnShape* b, SetOp op) {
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
        int32_t ia = 0, ib = 0;
        while (y < end) {
            const int32_t* xa = nullptr;
            const int32_t* xb = nullptr;
            int32_t na = 0, nb = 0;
            const int32_t nextA = active(a, ia, y, xa, na);
            const int32_t nextB = active(b, ib, y, xb, nb);
            const int32_t next = std::min(end, std::min(nextA, nextB));
            const size_t mark = m_values.size();
            if (!merge(xa, na, xb, nb, op)) return false;
            const int32_t n = int32_t(m_values.size() - mark);
            if (!m_bands.empty() && sameAsLast(mark, n)) {
                m_values.resize(mark);
            } else if (n == 0 && m_bands.empty()) {
                // No empty band before the first non-empty one.
            } else if (!m_bands.push({y, n, mark})) {
                return false;
            }
            y = next;
        }
        // The record after the last non-empty band closes the shape.
        if (!m_bands.empty()) {
            if (m_bands[m_bands.size() - 1].n == 0) {
                m_bands[m_bands.size() - 1].first = SIZE_MAX;
            } else if (!m_bands.push({end, 0, SIZE_MAX})) {
                return false;
            }
        }
        return true;
    }

    bool empty() const { return m_values.size() == 0; }

    // The result as a new shape (the shared empty shape when empty).
    TulnShape* finish() {
        if (empty()) return getEmptyTulnShape();
        const size_t count = m_bands.size();
        CPoolArray<TulnShapeBand> bands;
        if (!bands.assignZeroed(count)) return nullptr;
        bool oneSpan = true;
        for (size_t i = 0; i < count; ++i) {
            const OutBand& o = m_bands[i];
            bands[i] = {o.y, o.n, o.first == SIZE_MAX ? nullptr : m_values.data() + o.first};
            if (i + 1 < count && o.n != 2) oneSpan = false;
        }
        uint32_t flags = 0;
        if (oneSpan) flags |= kTulnShapeOneSpan;
        if (count == 2 && m_bands[0].n == 2) flags |= kTulnShapeRectangle;
        return makeTulnShape(bands.data(), count, m_values.data(), m_values.size(), flags, 3);
    }

    // Compares with a shape as tulnShapesEqual does.
    bool equals(const TulnShape* s) const {
        if (empty()) return isTulnShapeEmpty(s);
        if (size_t(s->bandCount) != m_bands.size() || size_t(s->valueCount) != m_values.size()) return false;
        for (size_t i = 0; i < m_bands.size(); ++i) {
            const OutBand& o = m_bands[i];
            const TulnShapeBand& b = s->bands[i];
            if (o.y != b.y || o.n != b.n) return false;
            for (int32_t k = 0; k < o.n; ++k)
                if (m_values[o.first + size_t(k)] != b.x[k]) return false;
        }
        return true;
    }

private:
    // The band of s covering row y (its values, or none) and the next row at
    // which that changes.
    static int32_t active(const TulnShape* s, int32_t& i, int32_t y, const int32_t*& x, int32_t& n) {
        if (s->bandCount == 0) return INT32_MAX;
        if (y < s->bands[0].y) return s->bands[0].y;
        while (i + 1 < s->bandCount && s->bands[i + 1].y <= y) ++i;
        if (i + 1 >= s->bandCount) return INT32_MAX;
        x = s->bands[i].x;
        n = s->bands[i].n;
        return s->bands[i + 1].y;
    }

    bool sameAsLast(size_t mark, int32_t n) const {
        const OutBand& last = m_bands[m_bands.size() - 1];
        if (last.n != n) return false;
        for (int32_t k = 0; k < n; ++k)
            if (m_values[last.first + size_t(k)] != m_values[mark + size_t(k)]) return false;
        return true;
    }

    // Bit 0 toggles at each x of a, bit 1 at each x of b; an x of a is kept
    // when bit 1 is set, one of b when bit 0 is, one of both when the state
    // before it is 0 or 3. The start state selects the operation.
    bool merge(const int32_t* xa, int32_t na, const int32_t* xb, int32_t nb, SetOp op) {
        int state = int(op);
        int32_t i = 0, j = 0;
        while (i < na || j < nb) {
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
                x = xa[i++];
                ++j;
                keep = state == 0 || state == 3;
                state ^= 3;
            }
            if (keep && !m_values.push(x)) return false;
        }
        return true;
    }

    CPoolArray<OutBand> m_bands;
    CPoolArray<int32_t> m_values;
};

}  // namespace

TulnShape* uniteTulnShapes(TulnShape* a, TulnShape* b) {
    if (isTulnShapeEmpty(a)) return retained(b);
    if (isTulnShapeEmpty(b)) return retained(a);
    CSweep sweep;
    if (!sweep.run(a, b, SetOp::eUnion)) return nullptr;
    return sweep.finish();
}

namespace {

// The shortcuts of the intersection: a shape (with a reference), or null to
// sweep. `empty` is set for a disjoint pair.
TulnShape* intersectionShortcut(TulnShape* a, TulnShape* b, bool& empty) {
    empty = false;
    if (a == b || isTulnShapeEmpty(a)) return retained(a);
    if (isTulnShapeEmpty(b)) return retained(b);
    if (!overlapBounds(a, b)) {
        empty = true;
        return nullptr;
    }
    if ((a->flags & kTulnShapeRectangle) && boundsInside(b, a)) return retained(b);
    if ((b->flags & kTulnShapeRectangle) && boundsInside(a, b)) return retained(a);
    if ((a->flags & kTulnShapeRectangle) && (b->flags & kTulnShapeRectangle))
        return makeRectTulnShape(std::max(a->xMin, b->xMin), std::max(a->yMin, b->yMin), std::min(a->xMax, b->xMax),
                                 std::min(a->yMax, b->yMax));
    return nullptr;
}

}  // namespace

TulnShape* intersectTulnShapes(TulnShape* a, TulnShape* b) {
    bool empty = false;
    if (TulnShape* s = intersectionShortcut(a, b, empty)) return s;
    if (empty) return getEmptyTulnShape();
    CSweep sweep;
    if (!sweep.run(a, b, SetOp::eIntersection)) return nullptr;
    return sweep.finish();
}

TulnShape* subtractTulnShapes(TulnShape* a, TulnShape* b) {
    if (isTulnShapeEmpty(a) || isTulnShapeEmpty(b) || !overlapBounds(a, b)) return retained(a);
    CSweep sweep;
    if (!sweep.run(a, b, SetOp::eDifference)) return nullptr;
    return sweep.finish();
}

bool tulnShapeContains(TulnShape* a, TulnShape* b) {
    bool empty = false;
    if (TulnShape* s = intersectionShortcut(a, b, empty)) {
        const bool same = tulnShapesEqual(s, b);
        releaseShapeRef(s);
        return same;
    }
    if (empty) return isTulnShapeEmpty(b);
    CSweep sweep;
    return sweep.run(a, b, SetOp::eIntersection) && sweep.equals(b);
}

bool tulnShapesOverlap(TulnShape* a, TulnShape* b) {
    bool empty = false;
    if (TulnShape* s = intersectionShortcut(a, b, empty)) {
        const bool any = !isTulnShapeEmpty(s);
        releaseShapeRef(s);
        return any;
    }
    if (empty) return false;
    CSweep sweep;
    return sweep.run(a, b, SetOp::eIntersection) && !sweep.empty();
}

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

TulnShape* offsetTulnShape(TulnShape* s, int32_t dx, int32_t dy) {
    if (!s || (dx == 0 && dy == 0) || s->bandCount == 0) return s;
    if (std::atomic_ref<int32_t>(s->refs).load() != 1) {
        const size_t size = sizeof(TulnShape) + sizeof(TulnShapeBand) * size_t(s->bandCount) +
                            sizeof(int32_t) * size_t(s->valueCount);
        char* block = static_cast<char*>(shapeHeapAllocZeroed(size));
        if (!block) return nullptr;
        auto* copy = new (block) TulnShape(*s);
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
        releaseShapeRef(s);
        s = copy;
    }
    s->xMin += dx;
    s->xMax += dx;
    s->yMin += dy;
    s->yMax += dy;
    for (int32_t i = 0; i < s->valueCount; ++i) s->values[i] += dx;
    for (int32_t i = 0; i < s->bandCount; ++i) s->bands[i].y += dy;
    return s;
}

}  // namespace KPL
