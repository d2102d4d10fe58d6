// Span shapes made from rectangles. The general scan-converted shapes (and
// their set operations) come from the interpreter's shape services; this keeps
// the same reference-counting contract.
#include <atomic>
#include <climits>
#include <new>
#include <vector>

#include "domspanshape.h"

namespace KPL {

struct CSpanShape {
    // A row covers the x intervals [x[2k], x[2k+1]) on the lines from its y up
    // to the next row's y; the last row ends the shape and has no intervals.
    struct Row {
        int y;
        std::vector<int> x;
    };
    std::atomic<int32_t> refs{1};
    bool rectangular = true;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1 and y1 exclusive
    std::vector<Row> rows;                 // empty for the empty shape
};

CSpanShape* makeShapeFromRect(const RectTmpl<int>& rect) noexcept {
    try {
        auto* s = new CSpanShape();
        if (rect.width > 0 && rect.height > 0) {
            // Edges past the integer range are pinned to it.
            const long long right = (long long)rect.x + rect.width;
            const long long bottom = (long long)rect.y + rect.height;
            s->x0 = rect.x;
            s->y0 = rect.y;
            s->x1 = right > INT_MAX ? INT_MAX : int(right);
            s->y1 = bottom > INT_MAX ? INT_MAX : int(bottom);
            s->rows.push_back({s->y0, {s->x0, s->x1}});
            s->rows.push_back({s->y1, {}});
        }
        return s;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void addShapeRef(CSpanShape* shape) noexcept {
    if (shape) shape->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseShapeRef(CSpanShape* shape) noexcept {
    if (shape && shape->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shape;
}

bool isShapeEmpty(const CSpanShape* shape) noexcept { return !shape || shape->rows.empty(); }

bool isShapeRectangular(const CSpanShape* shape) noexcept { return shape && shape->rectangular; }

RectTmpl<int> getShapeBounds(const CSpanShape* shape) noexcept {
    if (isShapeEmpty(shape)) return RectTmpl<int>::emptyRect();
    return RectTmpl<int>(shape->x0, shape->y0, shape->x1 - shape->x0, shape->y1 - shape->y0);
}

}  // namespace KPL
