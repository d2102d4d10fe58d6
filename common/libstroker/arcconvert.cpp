// Arc and Bezier conversions: elliptical arcs into cubics by way of a
// PostScript-style circular arc, quadratics into cubics (exact), cubics into
// quadratics (approximated by subdivision).
#include <cmath>

#include "domstroker.h"
#include "kplerror.h"

namespace KPL {

namespace {

// Turns elliptical arcs into cubic Beziers and converts between quadratic and cubic curves.
// convertArcToBezierPoints gets a circular arc plus a matrix from convertXPSArcToPSArc;
// tulnPSArcToBezierPoints cuts that arc at quarter turns, and arcseg fits one cubic to a piece and
// maps it through the matrix. The other way, convertCubicSegmentsToQuadratic walks geometry,
// figures and segments, and cubicToQuadratic halves a cubic until its end tangents give a usable
// control point. Point lists leave out a curve's start, so callers carry the current point along.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;
// Control arm length for a quarter circle of radius 1, close to 4/3 x (sqrt 2 - 1).
constexpr double kCircle = 0.5522847498666668;

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

// Describes the ellipse through both ends as a circle, two angles in degrees and a matrix that
// turns the circle into the ellipse. When isLine comes back true, the centre, radius, angles and
// direction have not been written, so test it first. For example, (1,0) to (0,1) with both radii
// 1, no rotation, small arc and sweep set gives centre (0,0), radius 1 and angles 0 to 90.
int convertXPSArcToPSArc(const PointTmpl<double>& start, const PointTmpl<double>& end, double rx, double ry,
                         double rotationDegrees, bool largeArc, bool sweep, PointTmpl<double>& centre,
                         double& radius, double& angle1, double& angle2, bool& decreasing,
                         CTransformMatrix<double>& matrix, bool& isLine) {
    isLine = false;
    matrix = CTransformMatrix<double>();
    if ((start.x == end.x && start.y == end.y) || rx == 0 || ry == 0) {
        isLine = true;
        return 0;
    }
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    const double phi = rotationDegrees * kDegToRad;
    const double c = std::cos(phi), s = std::sin(phi);
    const double hx = (start.x - end.x) / 2, hy = (start.y - end.y) / 2;
    // Half the chord, turned back by the rotation so that the ellipse's axes lie along x and y.
    const double x1 = c * hx + s * hy, y1 = -s * hx + c * hy;
    const double F = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    double coefficient = 0;
    if (F < 0) {
        // The radii are too short to span the ends, so both grow by one factor until they just do,
        // and the zero coefficient puts the centre at the chord's midpoint. From (0,0) to (10,0)
        // with radii 3, the factor is 5/3, the radii become 5 and the centre is (5,0).
        const double scale = std::sqrt(y1 * y1 / (ry * ry) + x1 * x1 / (rx * rx));
        rx *= scale;
        ry *= scale;
    } else {
        coefficient = std::sqrt(F / (rx * rx * y1 * y1 + ry * ry * x1 * x1));
        // Two such ellipses pass through both ends; the sign picks the centre that suits the two
        // flags.
        if (largeArc == sweep) coefficient = -coefficient;
    }
    const double cx1 = coefficient * rx * y1 / ry, cy1 = -coefficient * ry * x1 / rx;
    const double cx = c * cx1 - s * cy1 + (start.x + end.x) / 2;
    const double cy = s * cx1 + c * cy1 + (start.y + end.y) / 2;
    const double ux = (x1 - cx1) / rx, uy = (y1 - cy1) / ry;
    const double vx = (-x1 - cx1) / rx, vy = (-y1 - cy1) / ry;
    double theta1 = std::atan2(uy, ux);
    if (theta1 < 0) theta1 += kTwoPi;
    // Signed angle from start to end. A raw -90 degrees becomes 270 for a rising sweep, and goes
    // back to -90 when sweep is off.
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (delta < 0) delta += kTwoPi;
    if (!sweep && delta > 0) delta -= kTwoPi;
    // Rotation about (cx, cy). Equal radii need it too, because theta1 was measured in the
    // turned-back frame.
    if (phi != 0) matrix = CTransformMatrix<double>(c, s, -s, c, cy * s - cx * c + cx, -cx * s - cy * c + cy);
    if (rx != ry) {
        // The unit circle at the origin, scaled and placed first.
        matrix.preMultiply(CTransformMatrix<double>(rx, 0, 0, ry, cx, cy));
        // The matrix now holds the radii and centre; a circle other than the unit one at the
        // origin would apply them twice.
        centre = PointTmpl<double>(0, 0);
        radius = 1;
    } else {
        centre = PointTmpl<double>(cx, cy);
        radius = rx;
    }
    angle1 = theta1 * kRadToDeg;
    angle2 = (theta1 + delta) * kRadToDeg;
    decreasing = !sweep;
    return 0;
}

// Appends one cubic for the piece from a1 to a2, in radians: two control points and the end. The
// angles may fall as well as rise. An end that is not finite fails before anything is appended.
int arcseg(const PointTmpl<double>& c, double r, double a1, double a2, const CTransformMatrix<double>& matrix,
           DOMPointVector& points) {
    const double x0 = c.x + r * std::cos(a1), y0 = c.y + r * std::sin(a1);
    if (!finite(x0, y0)) {
        reportWarningMessage("KPL::arcseg", "Can't calculate x0 or y0!\n");
        return -1;
    }
    const double x3 = c.x + r * std::cos(a2), y3 = c.y + r * std::sin(a2);
    if (!finite(x3, y3)) {
        reportWarningMessage("KPL::arcseg", "Can't calculate x3 or y3!\n");
        return -1;
    }
    PointTmpl<double> p1, p2, p3(x3, y3);
    // Quarter turns from axis to axis use the fixed arm. The comparison is exact, so a tiny
    // remainder from cos or sin sends a quarter turn to the general branch, which gives about the
    // same arm, 0.5523 x r.
    if (y0 == c.y && x3 == c.x) {
        p1 = {x0, c.y + kCircle * (y3 - c.y)};
        p2 = {c.x + kCircle * (x0 - c.x), y3};
    } else if (x0 == c.x && y3 == c.y) {
        p1 = {c.x + kCircle * (x3 - c.x), y0};
        p2 = {x3, c.y + kCircle * (y0 - c.y)};
    } else {
        const double d = a2 - a1;
        // sin(d) carries the sign of d, so h is negative for a falling angle and the control
        // points need no separate case. A zero span gives 0/0, caught below.
        const double h = (8.0 / 3.0) * (r * std::cos(d / 2) - (std::cos(d) + 1) * r / 2) / std::sin(d);
        if (!std::isfinite(h)) {
            p1 = p2 = p3;
        } else {
            p1 = {x0 - h * std::sin(a1), y0 + h * std::cos(a1)};
            p2 = {x3 + h * std::sin(a2), y3 - h * std::cos(a2)};
        }
    }
    points.push_back(matrix.transform(p1));
    points.push_back(matrix.transform(p2));
    points.push_back(matrix.transform(p3));
    return 0;
}

// Takes angles in degrees. On failure, pieces finished earlier stay in points, so use the list
// only after a return of 0.
int tulnPSArcToBezierPoints(const PointTmpl<double>& c, double radius, double angle1, double angle2, bool decreasing,
                            const CTransformMatrix<double>& matrix, DOMPointVector& points) {
    static const char* const kFunction = "KPL::tulnPSArcToBezierPoints";
    if (!std::isfinite(angle1) || !std::isfinite(angle2)) {
        reportWarningMessage(kFunction, "Infinite result for x1 or y1!\n");
        return -1;
    }
    // Adds whole turns until the angles run the asked way: falling from 30 to 300 becomes 390 to
    // 300, and rising from 300 to 30 becomes 300 to 390.
    if (decreasing && angle1 < angle2) angle1 -= std::floor(float((angle1 - angle2) / 360)) * 360.0;
    if (!decreasing && angle1 > angle2) angle2 -= std::floor(float((angle2 - angle1) / 360)) * 360.0;
    double a1 = angle1 * kDegToRad, a2 = angle2 * kDegToRad;
    if (!finite(c.x + radius * std::cos(a1), c.y + radius * std::sin(a1))) {
        reportWarningMessage(kFunction, "Infinite result for x1 or y1!\n");
        return -1;
    }
    if (!finite(c.x + radius * std::cos(a2), c.y + radius * std::sin(a2))) {
        reportWarningMessage(kFunction, "Infinite result for x2 or y2!\n");
        return -1;
    }
    // Arcs come from two points of one ellipse: at most a whole turn (and a
    // little for the float floors above), so this loop takes few pieces.
    int pieces = 0;
    if (decreasing) {
        // Both angles shift by the same whole turns, which keeps the span and brings the lower one
        // into the first turn.
        const double base = std::floor(float(a2 / kTwoPi)) * kTwoPi;
        a1 -= base;
        a2 -= base;
        while (a1 > a2 && ++pieces <= 16) {
            // Steps down to the next multiple of a quarter turn, or to a2 if that comes first: 200
            // to 30 degrees gives 200-180, 180-90 and 90-30. When a1 is already on a multiple it
            // must go a full quarter further, or the loop would make no headway.
            double next = std::floor(float(a1 / kHalfPi)) * kHalfPi;
            if (next == a1) next -= kHalfPi;
            const double to = next > a2 ? next : a2;
            if (arcseg(c, radius, a1, to, matrix, points) < 0) return -1;
            a1 = to;
        }
    } else {
        const double base = std::floor(float(a1 / kTwoPi)) * kTwoPi;
        a1 -= base;
        a2 -= base;
        while (a1 < a2 && ++pieces <= 16) {
            double next = std::ceil(float(a1 / kHalfPi)) * kHalfPi;
            if (next == a1) next += kHalfPi;
            const double to = next < a2 ? next : a2;
            if (arcseg(c, radius, a1, to, matrix, points) < 0) return -1;
            a1 = to;
        }
    }
    return 0;
}

// With isLine set, points is emptied and holds the end alone; otherwise cubic triples are added
// after what the list already held.
bool convertArcToBezierPoints(const PointTmpl<double>& current, const IDOMArcSegment& arc, DOMPointVector& points,
                              bool& isLine) {
    PointTmpl<double> centre;
    double radius = 0, a1 = 0, a2 = 0;
    bool decreasing = false;
    CTransformMatrix<double> m;
    const PointTmpl<double> end = arc.getPoint();
    convertXPSArcToPSArc(current, end, arc.getXRadius(), arc.getYRadius(), arc.getRotationAngle(), arc.isLargeArc(),
                         arc.getSweepDirection() == eDOMSweepClockwise, centre, radius, a1, a2, decreasing, m,
                         isLine);
    if (isLine) {
        points.clear();
        points.push_back(end);
        return true;
    }
    if (tulnPSArcToBezierPoints(centre, radius, a1, a2, decreasing, m, points) < 0) {
        reportWarningMessage("KPL::convertArcToBezierPoints", "Failed to convert PS style arc to beziers!");
        return false;
    }
    return true;
}

// Raises the degree without changing the curve: from (0,0) with control (3,3) to (6,0), the
// cubic's controls are (2,2) and (4,2). A null out is accepted and nothing is written.
bool quadraticToCubicControlPoints(const PointTmpl<double>& p0, const PointTmpl<double>& q,
                                   const PointTmpl<double>& e, double* out) {
    if (!out) return true;
    const double c1x = p0.x + (q.x - p0.x) * 0.6666666666666666, c1y = p0.y + (q.y - p0.y) * 0.6666666666666666;
    out[0] = c1x;
    out[1] = c1y;
    out[2] = c1x + (e.x - p0.x) * 0.3333333333333333;
    out[3] = c1y + (e.y - p0.y) * 0.3333333333333333;
    return true;
}

bool convertQuadraticSegmentToCubic(const PointTmpl<double>& start, const IDOMPolyQuadraticBezierSegment& quadratic,
                                    shared_ptr<IDOMPolyBezierSegment>& cubic, IKPLClassFactory* factory) {
    cubic = createInstance<IDOMPolyBezierSegment>(factory, DOMClassID::CDOMPolyBezierSegment);
    IDOMPolyBezierSegment::Data record;
    record.isStroked = quadratic.isStroked();
    if (!cubic || !cubic->init(record)) {
        cubic = nullptr;
        reportWarningMessage("KPL::convertQuadraticSegmentToCubic", "Failed to allocate new bezier segment!");
        return false;
    }
    const DOMPointVector& q = quadratic.getPoints();
    PointTmpl<double> p0 = start;
    // Points come in pairs of control and end; a last unpaired point is skipped. Testing i + 1
    // against the size, without subtracting from it, keeps an empty list from wrapping.
    for (uint32_t i = 0; i + 1 < q.size(); i += 2) {
        double c[4];
        quadraticToCubicControlPoints(p0, q[i], q[i + 1], c);
        cubic->appendPoint({c[0], c[1]});
        cubic->appendPoint({c[2], c[3]});
        cubic->appendPoint(q[i + 1]);
        p0 = q[i + 1];
    }
    return true;
}

// --- Cubics into quadratics --------------------------------------------------------------

CCubicPolynomial CCubicPolynomial::fromPoints(const PointTmpl<double>& p0, const PointTmpl<double>& p1,
                                              const PointTmpl<double>& p2, const PointTmpl<double>& p3) {
    CCubicPolynomial k;
    k.p0 = p0;
    // Coefficients of a t^3 + b t^2 + c t + p0. The order c, b, a matters, as b uses c and a uses
    // both.
    k.c = {3 * (p1.x - p0.x), 3 * (p1.y - p0.y)};
    k.b = {3 * (p2.x - p1.x) - k.c.x, 3 * (p2.y - p1.y) - k.c.y};
    k.a = {p3.x - p0.x - k.b.x - k.c.x, p3.y - p0.y - k.b.y - k.c.y};
    return k;
}

PointTmpl<double> CCubicPolynomial::at(double t) const {
    return {((a.x * t + b.x) * t + c.x) * t + p0.x, ((a.y * t + b.y) * t + c.y) * t + p0.y};
}

void evaluateCubicTangent(const CCubicPolynomial& k, double t, PointTmpl<double>& point, CCubicTangent& tangent) {
    point = k.at(t);
    const PointTmpl<double> d{(3 * k.a.x * t + 2 * k.b.x) * t + k.c.x, (3 * k.a.y * t + 2 * k.b.y) * t + k.c.y};
    // The tangent is classed from the point moved by the derivative, so a derivative too small to
    // alter the coordinates counts as no movement and the slope has a nonzero divisor.
    const PointTmpl<double> q{point.x + d.x, point.y + d.y};
    tangent = CCubicTangent();
    if (q.x == point.x && q.y == point.y) {
        tangent.kind = CCubicTangent::eNone;
    } else if (q.x == point.x) {
        tangent.kind = CCubicTangent::eVertical;
        tangent.x = point.x;
    } else {
        tangent.kind = CCubicTangent::eSloped;
        tangent.slope = (q.y - point.y) / (q.x - point.x);
        tangent.intercept = point.y - tangent.slope * point.x;
    }
}

// Appends control and end pairs for the stretch from t0 to t1. The first half is done before the
// second to keep the points in curve order. Depth falls by one per halving, so a call with depth 5
// gives at most 32 pairs.
bool cubicToQuadratic(const CCubicPolynomial& k, double t0, double t1, DOMPointVector& points, int depth) {
    PointTmpl<double> a, b;
    CCubicTangent ta, tb;
    evaluateCubicTangent(k, t0, a, ta);
    evaluateCubicTangent(k, t1, b, tb);
    // Out of halvings: the chord's midpoint as control makes a straight piece.
    if (depth <= 0) {
        points.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
        points.push_back(b);
        return true;
    }
    // A missing tangent counts as parallel, since it gives no line to cross.
    bool parallel = ta.kind == CCubicTangent::eNone || tb.kind == CCubicTangent::eNone ||
                    (ta.kind == CCubicTangent::eVertical && tb.kind == CCubicTangent::eVertical) ||
                    (ta.kind == CCubicTangent::eSloped && tb.kind == CCubicTangent::eSloped && ta.slope == tb.slope);
    if (!parallel) {
        PointTmpl<double> x;
        if (ta.kind == CCubicTangent::eVertical)
            x = {ta.x, tb.slope * ta.x + tb.intercept};
        else if (tb.kind == CCubicTangent::eVertical)
            x = {tb.x, ta.slope * tb.x + ta.intercept};
        else {
            // Lines y = x at (0,0) and y = 4 - x at (4,0) give px = 4 / 2 = 2 and the control
            // point (2,2).
            const double px = (tb.intercept - ta.intercept) / (ta.slope - tb.slope);
            x = {px, ta.slope * px + ta.intercept};
        }
        const double chord = std::hypot(b.x - a.x, b.y - a.y);
        // Nearly parallel tangents cross far away. A crossing farther from either end than the
        // chord's length is turned down and the stretch halved; in the case above, 2.83 against a
        // chord of 4 passes.
        if (std::hypot(x.x - a.x, x.y - a.y) <= chord && std::hypot(x.x - b.x, x.y - b.y) <= chord) {
            points.push_back(x);
            points.push_back(b);
            return true;
        }
    }
    const double mid = (t0 + t1) / 2;
    return cubicToQuadratic(k, t0, mid, points, depth - 1) && cubicToQuadratic(k, mid, t1, points, depth - 1);
}

// Builds a new figure with cubics replaced by quadratics and other segments passed on as they are.
// A null segment fails the whole figure, and result is assigned at the very end, so a failure
// leaves it as it was.
bool convertConicSegmentsInFigure(IKPLClassFactory* factory, const shared_ptr<IDOMPathFigure>& figure,
                                  shared_ptr<IDOMPathFigure>& result) {
    static const char* const kFunction = "KPL::convertConicSegmentsInFigure";
    if (!figure) return false;
    shared_ptr<IDOMPathFigure> out = createInstance<IDOMPathFigure>(factory);
    if (!out) {
        reportWarningMessage(kFunction, "Could not allocate new figure");
        return false;
    }
    out->setFilled(figure->isFilled());
    out->setClosed(figure->isClosed());
    out->setStartPoint(figure->getStartPoint());
    PointTmpl<double> current = figure->getStartPoint();
    for (const shared_ptr<IDOMPathSegment>& s : figure->getSegments()) {
        if (!s) return false;
        if (getPathSegmentType(s.get()) != 3) {
            out->appendSegment(s);
            if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(s.get())) {
                // An empty polyline has no end point, so the current point must stay put for the
                // next cubic.
                if (line->getNumPoints() == 0) continue;
            }
            current = s->getEndPoint();
            continue;
        }
        auto* cubic = dynamic_cast<const IDOMPolyBezierSegment*>(s.get());
        shared_ptr<IDOMPolyQuadraticBezierSegment> quad =
            createInstance<IDOMPolyQuadraticBezierSegment>(factory, DOMClassID::CDOMPolyQuadraticBezierSegment);
        IDOMPolyQuadraticBezierSegment::Data record;
        record.isStroked = cubic->isStroked();
        if (!quad || !quad->init(record)) {
            reportWarningMessage(kFunction, "Could not allocate quadratic segment");
            return false;
        }
        const DOMPointVector& pts = cubic->getPoints();
        DOMPointVector qs;
        for (uint32_t i = 0; i + 2 < pts.size(); i += 3) {
            const CCubicPolynomial k = CCubicPolynomial::fromPoints(current, pts[i], pts[i + 1], pts[i + 2]);
            // Quarters are cut whatever the curve's shape, and each can be halved five more times,
            // so one cubic gives between 4 and 128 quadratics.
            for (int q = 0; q < 4; ++q)
                if (!cubicToQuadratic(k, q * 0.25, (q + 1) * 0.25, qs, 5)) return false;
            current = pts[i + 2];
        }
        if (qs.size() % 2) {
            reportWarningMessage(kFunction, "Got an odd number of points from cubic->quadratic conversion!");
            return false;
        }
        for (const PointTmpl<double>& p : qs) quad->appendPoint(p);
        shared_ptr<IDOMPathSegment> segment = objectCast<IDOMPathSegment>(quad);
        if (!segment) {
            reportWarningMessage(kFunction, "Failed to cast to path segment?!");
            return false;
        }
        out->appendSegment(segment);
    }
    result = out;
    return true;
}

// Figures are converted in their own coordinates; the transform is carried over, not applied. One
// failed figure fails the geometry.
bool convertConicSegmentsInGeometry(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry,
                                    shared_ptr<IDOMPathGeometry>& result) {
    static const char* const kFunction = "KPL::convertConicSegmentsInGeometry";
    if (!geometry) return false;
    shared_ptr<IDOMPathGeometry> out = createInstance<IDOMPathGeometry>(factory, DOMClassID::CDOMPathGeometry);
    IDOMPathGeometry::Data record;
    if (!out || !out->init(record)) {
        reportWarningMessage(kFunction, "Failed to allocate new geometry!");
        return false;
    }
    out->setFillRule(geometry->getFillRule());
    out->setTransform(geometry->getTransform());
    for (const shared_ptr<IDOMPathFigure>& f : geometry->getFigures()) {
        shared_ptr<IDOMPathFigure> converted;
        if (!convertConicSegmentsInFigure(factory, f, converted)) {
            reportWarningMessage(kFunction, "Error processing path figure");
            return false;
        }
        out->appendFigure(converted);
    }
    result = out;
    return true;
}

// geometry is both input and result, replaced after the whole conversion has succeeded, so on
// failure the caller keeps the original.
bool convertCubicSegmentsToQuadratic(IKPLClassFactory* factory, shared_ptr<IDOMPathGeometry>& geometry) {
    shared_ptr<IDOMPathGeometry> converted;
    if (!convertConicSegmentsInGeometry(factory, geometry, converted)) {
        reportWarningMessage("KPL::convertCubicSegmentsToQuadratic", "Could not convert in path geometry!");
        return false;
    }
    geometry = converted;
    return true;
}

}  // namespace KPL
