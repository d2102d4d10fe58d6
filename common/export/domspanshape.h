// Span shapes: scan-converted areas of device pixels, held as rows of covered
// x intervals, with their own interlocked reference count. DOM shapes hold
// them; the interpreter's shape services produce the general ones.
#pragma once

#include "kplgeometry.h"

namespace KPL {

struct CSpanShape;

// A shape covering x to x + width and y to y + height, one reference held by
// the caller; the empty shape when the width or height is not positive; null
// when memory runs out.
CSpanShape* makeShapeFromRect(const RectTmpl<int>& rect) noexcept;
// Adds one reference (null allowed).
void addShapeRef(CSpanShape* shape) noexcept;
// Drops one reference and frees the shape at zero (null allowed).
void releaseShapeRef(CSpanShape* shape) noexcept;
bool isShapeEmpty(const CSpanShape* shape) noexcept;
// True for a shape that is one rectangle (the empty shape included).
bool isShapeRectangular(const CSpanShape* shape) noexcept;
// The bounding box {x0, y0, x1 - x0, y1 - y0} in pixels; {0, 0, -1, -1} when empty.
RectTmpl<int> getShapeBounds(const CSpanShape* shape) noexcept;

}  // namespace KPL
