// The path flattener: curves replaced by lines within one output pixel.
#include "domstroker.h"
#include "kplerror.h"
#include "strokercore.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libstroker\\pathflattener";

// What the callback gets through its user pointer; the vector belongs to the caller and is only
// appended to.
struct FlattenTarget {
    DOMPointVector* points;
};

// Takes only polyline points; an SDK error while adding stops the flattening
// (the panic error passes on).
int addFlattenedPoint(const StrokePoint* point, void* user, int kind) {
    auto* target = static_cast<FlattenTarget*>(user);
    if (kind != FLAT_POINT || !point || !target || !target->points) return -1;
    try {
        target->points->push_back({point->x, point->y});
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return -1;
    }
    return 1;
}

StrokePoint sp(const PointTmpl<double>& p) { return {p.x, p.y}; }

// Turns each figure into poly-lines in device pixels and gives the result the inverse transform,
// so that it still lies where the source did. An object serves one geometry: m_device is set by
// flattenGeometry before flattenFigure uses it, and m_curvesFlattened is not reset.
class CPathFlattener {
public:
    explicit CPathFlattener(IKPLClassFactory* factory) : m_factory(factory) {}

    void flattenGeometry(shared_ptr<IDOMPathGeometry>& out, const shared_ptr<IDOMPathGeometry>& source,
                         const CTransformMatrix<double>& matrix, float resolution) {
        // Written as a negated comparison so that a NaN resolution is refused as well.
        if (!source || !(resolution > 0)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IDOMPathGeometry> simple;
        // From here on only poly-lines and poly-Beziers are expected; flattenFigure throws on
        // other segments.
        source->convertQuadraticsAndArcs(simple, m_factory, true, true);
        const double r = double(resolution) / 96.0;
        const CTransformMatrix<double> scale(r, 0, 0, r, 0, 0);
        const CTransformMatrix<double> back = CTransformMatrix<double>::product(matrix, scale);
        // The geometry's own transform comes first, then the caller's matrix, then the scale from
        // 96 units to the resolution. The result undoes only the last two, so the geometry's own
        // transform ends up in the points. At 192 dpi with identity matrices, (10,5) is stored as
        // (20,10) under a scale of 0.5.
        m_device = CTransformMatrix<double>::product(simple->getTransform(), back);
        CTransformMatrix<double> inverse = back;
        if (!inverse.invert()) inverse = back;
        IDOMPathGeometry::Data record;
        record.fillRule = simple->getFillRule();
        record.transform = inverse;
        shared_ptr<IDOMPathGeometry> result = createInstance<IDOMPathGeometry>(m_factory, DOMClassID::CDOMPathGeometry);
        if (!result || !result->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        for (const shared_ptr<IDOMPathFigure>& figure : simple->getFigures()) {
            if (!figure) throwKPLErrorWithMessage(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, __LINE__, "Null figure encountered");
            shared_ptr<IDOMPathFigure> flat;
            flattenFigure(flat, figure);
            result->appendFigure(flat);
        }
        // Without a cubic segment nothing was gained by mapping the points, so the simplified
        // source is returned with its own coordinates and transform.
        out = m_curvesFlattened ? result : simple;
    }

    void flattenFigure(shared_ptr<IDOMPathFigure>& out, const shared_ptr<IDOMPathFigure>& figure) {
        if (!figure) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        // Tracks the pen position in device space; each curve needs it as its first point.
        PointTmpl<double> current = m_device.transform(figure->getStartPoint());
        shared_ptr<IDOMPathFigure> result =
            IDOMPathFigure::create(m_factory, current, figure->isClosed(), figure->isFilled(), {});
        for (const shared_ptr<IDOMPathSegment>& segment : figure->getSegments()) {
            if (!segment) throwKPLErrorWithMessage(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, __LINE__, "Null figure encountered");
            DOMPointVector points;
            if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(segment.get())) {
                for (const PointTmpl<double>& p : line->getPoints()) points.push_back(m_device.transform(p));
            } else if (auto* cubic = dynamic_cast<const IDOMPolyBezierSegment*>(segment.get())) {
                const DOMPointVector& pts = cubic->getPoints();
                // Three points make one curve, its start being the current point. Leftover points
                // that do not fill a triple are not used.
                for (uint32_t i = 0; i + 2 < pts.size(); i += 3) {
                    const PointTmpl<double> c1 = m_device.transform(pts[i]), c2 = m_device.transform(pts[i + 1]),
                                            e = m_device.transform(pts[i + 2]);
                    // All curves of the segment append to the same vector, so one poly-Bezier
                    // becomes one poly-line. The points are in pixels already, which makes the
                    // tolerance of 1.0 one pixel.
                    FlattenTarget target{&points};
                    if (!flatten_bezier(sp(current), sp(c1), sp(c2), sp(e), &addFlattenedPoint, &target, 0, 1.0f))
                        throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
                    current = e;
                }
                m_curvesFlattened = true;
            } else {
                throwKPLErrorWithMessage(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, __LINE__, "Unexpected point type in simplified path geometry");
            }
            // An empty segment leaves the position where it was.
            if (!points.empty()) current = points.back();
            // One segment out for each one in, so the stroked flag keeps its place along the
            // figure.
            result->appendSegment(IDOMPolyLineSegment::create(m_factory, segment->isStroked(), points));
        }
        out = result;
    }

private:
    IKPLClassFactory* m_factory;
    CTransformMatrix<double> m_device;
    bool m_curvesFlattened = false;
};

}  // namespace

void flattenPathGeometry(shared_ptr<IDOMPathGeometry>& out, const shared_ptr<IDOMPathGeometry>& source,
                         const CTransformMatrix<double>& matrix, float resolution, IKPLClassFactory* factory) {
    if (!factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    CPathFlattener(factory).flattenGeometry(out, source, matrix, resolution);
}

// Works in the space of the given points, without any mapping: the tolerance is one unit of that
// space. The output starts with p0, which flatten_bezier itself does not emit.
void flattenCubicToPoints(const PointTmpl<double>& p0, const PointTmpl<double>& p1, const PointTmpl<double>& p2,
                          const PointTmpl<double>& p3, DOMPointVector& out) {
    out.clear();
    out.reserve(10);
    out.push_back(p0);
    FlattenTarget target{&out};
    if (!flatten_bezier(sp(p0), sp(p1), sp(p2), sp(p3), &addFlattenedPoint, &target, 0, 1.0f))
        throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    // Splitting keeps the curve's last control point unchanged, so the flattened points normally
    // end in p3 and nothing is added.
    if (!(out.back() == p3)) out.push_back(p3);
}

}  // namespace KPL
