// DOM path geometries into the interpreter's current path, clipping with it
// and the node matrix. Points go through the geometry's own transform here
// in double precision; the interpreter applies the current matrix.
#include <cstdio>

#include "dompaint.h"
#include "dompath.h"
#include "dompathimpl.h"
#include "domstroker.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

// Turns DOM geometry into moves, lines, curves and closes on the interpreter's current path.
// domAppendPathGeometryToGS is the way in for a whole geometry: a compact points list is walked
// element by element, other geometries figure by figure and segment by segment, and both routes
// end in the same small helpers. Each segment hands its end point to the next through current,
// because arcs and quadratics are converted from where the previous segment stopped. No function
// here starts a new path, so the caller clears the old one before appending. domClipCurrentPath
// then intersects the clip with whatever path has been built.
int opClosepath(VmContext* ctx, VmOperator* op);  // interpreter graphics

namespace KPL {

namespace {

struct Point {
    double x, y;
};

// Points are row vectors, so yx feeds x and xy feeds y. With xx = 2, yy = 3, dx = 10, dy = 0 and
// no cross terms, (4, 5) becomes (18, 15).
Point apply(const CTransformMatrix<double>& m, double x, double y) {
    return {m.xx * x + m.yx * y + m.dx, m.xy * x + m.yy * y + m.dy};
}

int moveTo(VmContext* ctx, const CTransformMatrix<double>& m, double x, double y) {
    const Point p = apply(m, x, y);
    // The narrowing to float comes last, so large coordinates and offsets that cancel each other
    // do so in double precision.
    return pathMoveTo(ctx, float(p.x), float(p.y));
}

int lineTo(VmContext* ctx, const CTransformMatrix<double>& m, double x, double y) {
    const Point p = apply(m, x, y);
    return pathLineTo(ctx, float(p.x), float(p.y));
}

int curveTo(VmContext* ctx, const CTransformMatrix<double>& m, const PointTmpl<double>& a, const PointTmpl<double>& b,
            const PointTmpl<double>& c) {
    const Point p = apply(m, a.x, a.y), q = apply(m, b.x, b.y), r = apply(m, c.x, c.y);
    return pathCurveTo(ctx, float(p.x), float(p.y), float(q.x), float(q.y), float(r.x), float(r.y));
}

}  // namespace

// current receives the untransformed point after each line that succeeds. A following arc or
// quadratic is converted in the geometry's own space and its result then goes through m; keeping
// the mapped point here would apply m twice. An empty list leaves current alone.
int domAppendPolyLineToGS(VmContext* ctx, const CTransformMatrix<double>& m, const IDOMPolyLineSegment& segment,
                          PointTmpl<double>& current) {
    for (const PointTmpl<double>& p : segment.getPoints()) {
        if (const int e = lineTo(ctx, m, p.x, p.y)) return e;
        current = p;
    }
    return 0;
}

int domAppendPolyBezierToGS(VmContext* ctx, const CTransformMatrix<double>& m, const IDOMPolyBezierSegment& segment,
                            PointTmpl<double>& current) {
    const DOMPointVector& points = segment.getPoints();
    const size_t n = points.size();
    // Each curve takes two control points and an end point, its start being the current point.
    // With seven points the curves from 0 to 2 and 3 to 5 are added, then i = 6 fails; those two
    // curves stay in the path.
    for (size_t i = 0; i < n; i += 3) {
        // A list that is not whole curves ends at its first missing point.
        if (i + 2 >= n) return E_typecheck;
        if (const int e = curveTo(ctx, m, points[i], points[i + 1], points[i + 2])) return e;
        current = points[i + 2];
    }
    return 0;
}

int domAppendPolyQuadraticBezierToGS(VmContext* ctx, IKPLClassFactory* factory, const CTransformMatrix<double>& m,
                                     const IDOMPolyQuadraticBezierSegment& segment, PointTmpl<double>& current) {
    shared_ptr<IDOMPolyBezierSegment> cubic;
    segment.convertToCubic(cubic, factory, current);
    // convertToCubic reports no result of its own here, so an empty pointer is the one sign that
    // the conversion failed.
    if (!cubic) return E_undefined;
    return domAppendPolyBezierToGS(ctx, m, *cubic, current);
}

int domAppendArcSegmentToGS(VmContext* ctx, IKPLClassFactory* factory, const CTransformMatrix<double>& m,
                            const IDOMArcSegment& segment, PointTmpl<double>& current) {
    shared_ptr<IDOMPathSegment> simple;
    segment.convertToSimpleSegment(simple, factory, current);
    // The conversion may give lines or cubics, so the result is probed by cast. An empty result
    // fails both casts and ends as E_undefined.
    if (auto* line = dynamic_cast<IDOMPolyLineSegment*>(simple.get()))
        return domAppendPolyLineToGS(ctx, m, *line, current);
    if (auto* bezier = dynamic_cast<IDOMPolyBezierSegment*>(simple.get()))
        return domAppendPolyBezierToGS(ctx, m, *bezier, current);
    return E_undefined;
}

int domAppendPathFigureToGS(VmContext* ctx, const IDOMPathFigure& figure, const CTransformMatrix<double>& m) {
    const DOMSegmentVector& segments = figure.getSegments();
    // Leaving before the move keeps a figure without segments from putting a lone point into the
    // path.
    if (segments.size() == 0) return 0;
    PointTmpl<double> current = figure.getStartPoint();
    if (const int e = moveTo(ctx, m, current.x, current.y)) return e;
    for (const shared_ptr<IDOMPathSegment>& segment : segments) {
        if (!segment) return E_undefined;
        int e = 0;
        // The static casts below rest on this code alone: a new segment type needs its own case,
        // with a class that matches the number.
        switch (getPathSegmentType(segment.get())) {
        case 1: {
            IKPLClassFactory* factory = domJobGetClassFactory(ctx);
            if (!factory) return E_undefined;
            e = domAppendArcSegmentToGS(ctx, factory, m, static_cast<const IDOMArcSegment&>(*segment), current);
            break;
        }
        case 2:
            e = domAppendPolyLineToGS(ctx, m, static_cast<const IDOMPolyLineSegment&>(*segment), current);
            break;
        case 3:
            e = domAppendPolyBezierToGS(ctx, m, static_cast<const IDOMPolyBezierSegment&>(*segment), current);
            break;
        case 4: {
            IKPLClassFactory* factory = domJobGetClassFactory(ctx);
            if (!factory) return E_undefined;
            e = domAppendPolyQuadraticBezierToGS(ctx, factory, m,
                                                 static_cast<const IDOMPolyQuadraticBezierSegment&>(*segment), current);
            break;
        }
        // An unknown type is reported and skipped with e still 0. current does not move, so the
        // next segment joins on to the end of the one before the gap.
        default:
            std::fprintf(stderr, "%s : %d %s\n", "KPL::domAppendPathFigureToGS", __LINE__,
                         "Unsupported path segment type!\n");
            break;
        }
        if (e) return e;
    }
    return figure.isClosed() ? pathClosePath(ctx) : 0;
}

// The list is flat: a move, line or close takes one element, a cubic or an arc three, and
// quadratics a whole run. Each case must therefore advance i by what it consumed, or the next
// element is read with the wrong meaning.
int domAppendPointsListGeometryToGS(VmContext* ctx, const CDOMPointsListPathGeometry* geometry) {
    if (!geometry) {
        reportWarningMessage("KPL::domAppendPointsListGeometryToGS", "No geometry?");
        return E_undefined;
    }
    // The lock lasts until the function returns, since data, m and list refer into the geometry's
    // data throughout the loop.
    CKPLLock lock(geometry->lockObject());
    const CDOMPointsListPathGeometryData& data = geometry->getData();
    const CTransformMatrix<double>& m = data.transform;
    const DOMPointsList& list = data.elements;
    const size_t n = list.size();
    PointTmpl<double> current;
    for (size_t i = 0; i < n;) {
        const CDOMPointsListElement& el = list[i];
        int e = 0;
        switch (el.type) {
        case eMoveTo:
            e = moveTo(ctx, m, el.x, el.y);
            current = {el.x, el.y};
            ++i;
            break;
        case eClose:
            // A close right after a move closes nothing.
            if (i == 0 || list[i - 1].type != eMoveTo) e = opClosepath(ctx, nullptr);
            current = {list[0].x, list[0].y};
            ++i;
            break;
        case eLineTo:
            e = lineTo(ctx, m, el.x, el.y);
            current = {el.x, el.y};
            ++i;
            break;
        case eCurveTo: {
            // Only the first element's type is looked at; the other two give just their
            // coordinates. With n = 5 and a curve at i = 3, i + 2 is 5 and the list is refused.
            if (i + 2 >= n) {
                reportWarningMessage("KPL::domAppendPointsListGeometryToGS", "Insufficient points for a cubic segment!");
                return E_rangecheck;
            }
            const PointTmpl<double> a{el.x, el.y}, b{list[i + 1].x, list[i + 1].y}, c{list[i + 2].x, list[i + 2].y};
            e = curveTo(ctx, m, a, b, c);
            current = c;
            i += 3;
            break;
        }
        case eQuadCurveTo: {
            IKPLClassFactory* factory = domJobGetClassFactory(ctx);
            if (!factory) return E_undefined;
            DOMPointVector points;
            size_t j = i;
            // Neighbouring quadratic elements become one segment, converted in one go from
            // current. The stroked flag of the first element stands for the whole run, and i then
            // jumps to the first element of another type.
            while (j < n && list[j].type == eQuadCurveTo) {
                points.push_back(PointTmpl<double>{list[j].x, list[j].y});
                ++j;
            }
            shared_ptr<IDOMPolyQuadraticBezierSegment> quad =
                IDOMPolyQuadraticBezierSegment::create(factory, el.isStroked != 0, points);
            if (!quad) return E_VMerror;
            e = domAppendPolyQuadraticBezierToGS(ctx, factory, m, *quad, current);
            i = j;
            break;
        }
        case eArcTo: {
            IKPLClassFactory* factory = domJobGetClassFactory(ctx);
            if (!factory) return E_undefined;
            // create only supplies the object; its numbers come from initArcSegment, which reads
            // the list from element i on.
            shared_ptr<IDOMArcSegment> arc =
                IDOMArcSegment::create(factory, el.isStroked != 0, PointTmpl<double>{0, 0}, 1, 1, 0, false, 0);
            if (!arc || !CDOMPointsListPathGeometryData::initArcSegment(uint32_t(i), list, arc.get(), el.isStroked != 0)) {
                reportWarningMessage("KPL::domAppendPointsListGeometryToGS", "Could not initialise an arc segment!\n");
                return E_rangecheck;
            }
            e = domAppendArcSegmentToGS(ctx, factory, m, *arc, current);
            i += 3;
            break;
        }
        // An end mark is accepted as the last element only. It does not close the subpath.
        case eEndPath:
            if (i + 1 == n) return 0;
            reportWarningMessage("KPL::domAppendPointsListGeometryToGS", "Unexpected end of path!");
            return E_rangecheck;
        // Unlike an unknown segment in a figure, this cannot be skipped: without the type, the
        // number of elements to step over is unknown.
        default:
            reportWarningMessage("KPL::domAppendPointsListGeometryToGS", "Unsupported line type!");
            return E_rangecheck;
        }
        if (e) return e;
    }
    return 0;
}

int domAppendPathGeometryToGS(VmContext* ctx, const shared_ptr<IDOMPathGeometry>& geometry, bool onlyFilled) {
    if (!geometry) return E_undefined;
    return domGuard(ctx, E_typecheck, [&]() -> int {
        if (auto* compact = dynamic_cast<const CDOMPointsListPathGeometry*>(geometry.get()))
            return domAppendPointsListGeometryToGS(ctx, compact);
        const DOMFigureVector figures = geometry->getFigures();
        const CTransformMatrix<double> m = geometry->getTransform();
        for (const shared_ptr<IDOMPathFigure>& figure : figures) {
            if (!figure) return E_undefined;
            // The filter works on figures, so the points list route above takes no notice of
            // onlyFilled. Fills and clips pass true, strokes pass false.
            if (onlyFilled && !figure->isFilled()) continue;
            if (const int e = domAppendPathFigureToGS(ctx, *figure, m)) return e;
        }
        return 0;
    });
}

int domClipCurrentPath(VmContext* ctx, int32_t fillRule) {
    GsState* gs = gsCurrent(ctx);
    PathObj* path = gs->path;
    PathObj* clip = gs->clip;
    // A rectangle that covers the clip's box cannot narrow the clip, so nothing is done and no
    // save is asked for. The bounds run low, high, low, high: a path of 0, 100, 0, 100 covers a
    // clip of 10, 90, 10, 90. The rectangle test matters, as another shape with the same box could
    // still cut corners off.
    if (path && clip && pathIsRectangle(path)) {
        pathComputeBBox(ctx, path);
        if ((path->boundsState & PB_VALID) && (clip->boundsState & PB_VALID) && path->bounds[0] <= clip->bounds[0] &&
            clip->bounds[1] <= path->bounds[1] && path->bounds[2] <= clip->bounds[2] &&
            clip->bounds[3] <= path->bounds[3])
            return 0;
    }
    // Reached only when the clip is really about to change; asking before the change lets a later
    // restore bring the old clip back.
    if (const int e = domGSaveRequired(ctx)) return e;
    if (fillRule == eDOMFillEvenOdd) return clipApplyCurrentPath(ctx, 1);
    if (fillRule == eDOMFillNonZero) return clipApplyCurrentPath(ctx, 0);
    reportWarningMessage("KPL::domClipCurrentPath", "Unknown Winding Scheme...");
    return E_rangecheck;
}

int domSetNodeMatrix(VmContext* ctx, const CTransformMatrix<double>& matrix) {
    const float dom[6] = {float(matrix.xx), float(matrix.xy), float(matrix.yx),
                          float(matrix.yy), float(matrix.dx), float(matrix.dy)};
    GsState* gs = gsCurrent(ctx);
    float result[6];
    // The node's matrix is applied first and the user matrix in force after it; swapping the
    // operands would apply the node's offset in the wrong space.
    gsMatrixMultiply(result, dom, gs->um);
    const int real = domNewestSaveTokenIsReal(ctx);
    if (real < 0) return E_undefined;
    // True for an even scale with a rotation, plain or mirrored. {2, 0, 0, 2} passes, {2, 0, 0, 3}
    // does not and asks for a save when the newest token is not a real one. The comparison is
    // exact, so rounding can at worst cost an extra save.
    const bool similarity = (result[0] == result[3] && result[1] == -result[2]) ||
                            (result[0] == -result[3] && result[1] == result[2]);
    if (real == 0 && !similarity)
        if (const int e = domGSaveRequired(ctx)) return e;
    // The state is fetched again instead of using gs, because the save just above may have made
    // another one current.
    gsSetUserMatrix(ctx, gsCurrent(ctx), result);
    return 0;
}

}  // namespace KPL
