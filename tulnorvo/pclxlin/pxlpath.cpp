// The PCL XL path and its shapes (see pxlpath.h).
#include "pxlpath.h"

#include <algorithm>
#include <cmath>

#include "domclassids.h"
#include "domshape.h"
#include "domspanshape.h"
#include "kplerror.h"
#include "pxlstream.h"

namespace TulnOrvo {

namespace {

// Builds a path as a flat list of typed points, already mapped to page units. The drawing methods
// update m_currentPoint alongside the list, and except for moveTo they need a current point first,
// so a path has to open with a move. makeGeometry hands the list to the DOM factory bound by
// reset, together with the inverse of the caller's CTM. The free functions below compute
// rectangles, ellipses and arcs in user units and feed them through the same public methods, so
// the mapping happens in one place.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlpath";

// The path's own failures do not see the stream: their position is 0.
[[noreturn]] void pathError(int line, const char* text) {
    KPL::CKPLError e(KPL::KPL_ERR_PCLXL, kPlace, line);
    e.setParameterUTF8(0, text);
    e.setParameterInt64(1, 0);
    throw e;
}

constexpr double kTwoPi = 2 * M_PI;

}  // namespace

// The current-point flag is dropped before newPath runs. Were it still set, newPath would keep a
// move to the old point, or raise its state error on an empty list.
void CPxlPath::reset(KPL::IKPLClassFactory* root) {
    if (!root) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_root = root;
    m_geometry.factory = root;
    m_geometry.transform = Matrix();
    m_geometry.fillRule = KPL::eDOMFillNonZero;
    m_haveCurrentPoint = false;
    newPath();
}

void CPxlPath::append(int32_t type, const Point& p) {
    KPL::CDOMPointsListElement e;
    e.type = type;
    e.isStroked = 1;
    e.x = p.x;
    e.y = p.y;
    m_geometry.elements.push_back(e);
}

void CPxlPath::requireCurrentPoint() const {
    if (!m_haveCurrentPoint) pathError(__LINE__, "CurrentCursorUndefined");
}

// Consecutive moves collapse into one: when the last element is already a move, its coordinates
// are overwritten. The shapes below can therefore end with a move without stray moves piling up
// when another shape follows.
void CPxlPath::moveTo(const Point& point, const Matrix& ctm) {
    m_currentPoint = ctm.transform(point);
    KPL::DOMPointsList& el = m_geometry.elements;
    if (!el.empty() && el.back().type == KPL::eMoveTo) {
        el.back().x = m_currentPoint.x;
        el.back().y = m_currentPoint.y;
    } else {
        append(KPL::eMoveTo, m_currentPoint);
    }
    m_haveCurrentPoint = true;
}

void CPxlPath::moveToRel(const Point& vector, const Matrix& ctm) {
    requireCurrentPoint();
    // Only the vector goes through the CTM, without its translation. The sum is already in page
    // units, hence the identity matrix passed to moveTo; using ctm there would map the point
    // twice.
    const Point v = ctm.transformVector(vector);
    const Point p(m_currentPoint.x + v.x, m_currentPoint.y + v.y);
    moveTo(p, Matrix());
}

void CPxlPath::lineTo(const Point& point, const Matrix& ctm) {
    requireCurrentPoint();
    m_currentPoint = ctm.transform(point);
    append(KPL::eLineTo, m_currentPoint);
}

// A curve takes three consecutive eCurveTo elements: two controls, then the end. Only the end
// becomes the current point.
void CPxlPath::curveTo(const Point& control1, const Point& control2, const Point& end, const Matrix& ctm) {
    requireCurrentPoint();
    append(KPL::eCurveTo, ctm.transform(control1));
    append(KPL::eCurveTo, ctm.transform(control2));
    m_currentPoint = ctm.transform(end);
    append(KPL::eCurveTo, m_currentPoint);
}

void CPxlPath::arcTo(const Point& end, const Point& radii, bool largeArc, bool sweep, const Matrix& ctm) {
    requireCurrentPoint();
    // An arc is three eArcTo elements: radii, flags, end point. The radii are mapped without
    // translation and made positive; under a quarter turn (xx = yy = 0, xy = 1, yx = -1) radii 10,
    // 5 become 5, 10.
    append(KPL::eArcTo, Point(std::fabs(radii.x * ctm.xx + radii.y * ctm.yx), std::fabs(radii.x * ctm.xy + radii.y * ctm.yy)));
    // The flags travel in y: 2 for a large arc plus 1 for sweep, so a large arc with sweep stores
    // 3.
    append(KPL::eArcTo, Point(0, (largeArc ? 2 : 0) + (sweep ? 1 : 0)));
    m_currentPoint = ctm.transform(end);
    append(KPL::eArcTo, m_currentPoint);
}

void CPxlPath::closeSubPath() {
    requireCurrentPoint();
    // The point is a placeholder. m_currentPoint stays at the last drawn point and does not return
    // to the subpath's start.
    append(KPL::eClose, Point(0, 0));
}

void CPxlPath::newPath() {
    KPL::DOMPointsList& el = m_geometry.elements;
    if (m_haveCurrentPoint && el.empty()) pathError(__LINE__, "Invalid state for m_haveCurrentPoint");
    el.clear();
    // The move goes to the current point itself: after a close the last
    // element holds no point.
    if (m_haveCurrentPoint) append(KPL::eMoveTo, m_currentPoint);
}

CPxlPath::Point CPxlPath::getCurrentPoint(const Matrix& ctm) const {
    requireCurrentPoint();
    if (ctm.isIdentity()) return m_currentPoint;
    Matrix inverse = ctm;
    // With a CTM that cannot be inverted the point is returned in page units, unmapped.
    if (!inverse.invert()) return m_currentPoint;
    return inverse.transform(m_currentPoint);
}

// Only the element list changes; the current point and its flag remain this path's own.
void CPxlPath::prependElements(const CPxlPath& other) {
    KPL::DOMPointsList joined = other.m_geometry.elements;
    for (const KPL::CDOMPointsListElement& e : m_geometry.elements) joined.push_back(e);
    m_geometry.elements = std::move(joined);
}

bool CPxlPath::onlyMoves() const {
    for (const KPL::CDOMPointsListElement& e : m_geometry.elements)
        if (e.type != KPL::eMoveTo) return false;
    return true;
}

KPL::shared_ptr<KPL::IDOMPathGeometry> CPxlPath::makeGeometry(const Matrix& ctm) {
    if (!m_haveCurrentPoint) return nullptr;
    if (m_geometry.elements.empty()) pathError(__LINE__, "Invalid state for m_haveCurrentPoint");
    Matrix inverse = ctm;
    // A CTM that collapses the plane has no user space to carry the content back to.
    if (!ctm.isIdentity() && !inverse.invert()) return nullptr;
    // With a CTM that scales by 2, user point 10, 10 is stored as 20, 20 and this transform scales
    // it back by 0.5.
    m_geometry.transform = inverse;
    // The end marker is there only while the geometry is created. It is removed on success and on
    // an exception alike; left behind, it would sit in the middle of the path once more elements
    // were appended.
    append(KPL::eEndPath, Point(0, 0));
    KPL::shared_ptr<KPL::IDOMPathGeometry> g;
    try {
        g = KPL::createInstance<KPL::IDOMPathGeometry>(m_root, KPL::DOMClassID::CDOMPointsListPathGeometry, &m_geometry);
    } catch (...) {
        m_geometry.elements.resize(m_geometry.elements.size() - 1);
        throw;
    }
    m_geometry.elements.resize(m_geometry.elements.size() - 1);
    if (!g) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    return g;
}

void CPxlPath::addRectangle(const Point& corner1, const Point& corner2, const Matrix& ctm) {
    moveTo(corner1, ctm);
    lineTo(Point(corner1.x, corner2.y), ctm);
    lineTo(corner2, ctm);
    lineTo(Point(corner2.x, corner1.y), ctm);
    closeSubPath();
}

// Bands list x values in left-right pairs, and the last band only supplies the bottom of the one
// before it. A band at y 0 with x 2, 5, 8, 9 followed by one at y 3 gives rectangles 2, 0 to 5, 3
// and 8, 0 to 9, 3.
void CPxlPath::addShape(const KPL::shared_ptr<KPL::IKPLObject>& object, const Matrix& matrix, CPxlStream& stream) {
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::dynamicCast<KPL::IDOMShape>(object);
    if (!shape) stream.raise("No shape!", __LINE__);
    if (shape->isEmpty()) return;
    int32_t count = 0;
    const KPL::TulnShapeBand* bands = shape->getSpans(count);
    for (int32_t i = 0; bands && i + 1 < count; ++i) {
        const KPL::TulnShapeBand& band = bands[i];
        const double y0 = band.y, y1 = bands[i + 1].y;
        for (int32_t k = 0; band.x && k + 1 < band.n; k += 2)
            addRectangle(Point(band.x[k], y0), Point(band.x[k + 1], y1), matrix);
    }
}

// --- Shapes ------------------------------------------------------------------

void appendEllipticalArc(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm) {
    if (arc.box.size() < 4) KPL::throwVectorAccessError();
    const double x1 = arc.box[0], y1 = arc.box[1], x2 = arc.box[2], y2 = arc.box[3];
    arc.centre = KPL::PointTmpl<double>((x1 + x2) / 2, (y1 + y2) / 2);
    arc.radii = KPL::PointTmpl<double>(std::fabs(x2 - x1) / 2, std::fabs(y2 - y1) / 2);
    const double cx = arc.centre.x, cy = arc.centre.y, rx = arc.radii.x, ry = arc.radii.y;
    // The given points only supply angles seen from the centre and need not lie on the ellipse. A
    // point at the centre itself gives angle 0. Both angles are brought up from atan2's negative
    // half so that they can be subtracted.
    double a1 = std::atan2(arc.start.y - cy, arc.start.x - cx);
    double a2 = std::atan2(arc.end.y - cy, arc.end.x - cx);
    if (a1 < 0) a1 += kTwoPi;
    if (a2 < 0) a2 += kTwoPi;
    arc.arcStart = KPL::PointTmpl<double>(cx + rx * std::cos(a1), cy + ry * std::sin(a1));
    arc.arcEnd = KPL::PointTmpl<double>(cx + rx * std::cos(a2), cy + ry * std::sin(a2));
    // d is the angle swept when going from start to end through decreasing angles, the direction
    // used without clockwise. In box 0, 0, 10, 10 with start 10, 5 and end 5, 0, a1 is 0, a2 is
    // 3π/2 and d is π/2: a small arc, or a large one when clockwise covers the remaining 3π/2.
    double d = a1 - a2;
    if (d < 0) d += kTwoPi;
    if (!arc.directionGiven) arc.clockwise = false;
    arc.largeArc = arc.directionGiven && arc.clockwise ? d <= M_PI : d > M_PI;
    path.moveTo(arc.arcStart, ctm);
    // One arc ending where it starts would not describe a full ellipse, so it goes through the
    // opposite point in two halves.
    if (arc.arcStart == arc.arcEnd) {
        double m = a1 + M_PI;
        if (m >= kTwoPi) m -= kTwoPi;
        const KPL::PointTmpl<double> mid(cx + rx * std::cos(m), cy + ry * std::sin(m));
        path.arcTo(mid, arc.radii, false, arc.clockwise, ctm);
        path.arcTo(arc.arcEnd, arc.radii, false, arc.clockwise, ctm);
    } else {
        path.arcTo(arc.arcEnd, arc.radii, arc.largeArc, arc.clockwise, ctm);
    }
}

void appendPxlRectangle(CPxlPath& path, const double box[4], const KPL::CTransformMatrix<double>& ctm) {
    using P = KPL::PointTmpl<double>;
    // Sorting the corners gives the outline the same direction whichever corners were received.
    // The closing move still uses the first corner as given.
    const double left = std::min(box[0], box[2]), right = std::max(box[0], box[2]);
    const double top = std::min(box[1], box[3]), bottom = std::max(box[1], box[3]);
    path.moveTo(P(left, top), ctm);
    path.lineTo(P(left, bottom), ctm);
    path.lineTo(P(right, bottom), ctm);
    path.lineTo(P(right, top), ctm);
    path.closeSubPath();
    path.moveTo(P(box[0], box[1]), ctm);
}

void appendPxlEllipse(CPxlPath& path, const double box[4], const KPL::CTransformMatrix<double>& ctm) {
    using P = KPL::PointTmpl<double>;
    const double rx = std::fabs(box[2] - box[0]) / 2, ry = std::fabs(box[3] - box[1]) / 2;
    const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    // Starts at the rightmost point and returns to it in two half arcs. Box 0, 0, 10, 4 runs from
    // 10, 2 to 0, 2 and back.
    path.moveTo(P(cx + rx, cy), ctm);
    path.arcTo(P(cx - rx, cy), P(rx, ry), false, false, ctm);
    path.arcTo(P(cx + rx, cy), P(rx, ry), false, false, ctm);
    path.moveTo(P(box[0], box[1]), ctm);
}

bool appendPxlRoundRectangle(CPxlPath& path, const double box[4], const KPL::PointTmpl<double>& ellipse,
                             const KPL::CTransformMatrix<double>& ctm) {
    using P = KPL::PointTmpl<double>;
    // The ellipse gives full corner width and height, so the radii are half. The sign test comes
    // before the first move, leaving the path untouched on failure.
    const double rx = ellipse.x / 2, ry = ellipse.y / 2;
    if (rx < 0 || ry < 0) return false;
    const double hw = std::fabs(box[2] - box[0]) / 2, hh = std::fabs(box[3] - box[1]) / 2;
    const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    const double left = cx - hw, right = cx + hw, top = cy - hh, bottom = cy + hh;
    const P r(rx, ry);
    // Each side stops one radius short of the corner. Box 0, 0, 20, 10 with ellipse 4, 2 starts at
    // 0, 1, runs to 0, 9 and curves to 2, 10.
    path.moveTo(P(left, cy - (hh - ry)), ctm);
    path.lineTo(P(left, cy + (hh - ry)), ctm);
    path.arcTo(P(cx - (hw - rx), bottom), r, false, false, ctm);
    path.lineTo(P(cx + (hw - rx), bottom), ctm);
    path.arcTo(P(right, cy + (hh - ry)), r, false, false, ctm);
    path.lineTo(P(right, cy - (hh - ry)), ctm);
    path.arcTo(P(cx + (hw - rx), top), r, false, false, ctm);
    path.lineTo(P(cx - (hw - rx), top), ctm);
    path.arcTo(P(left, cy - (hh - ry)), r, false, false, ctm);
    path.closeSubPath();
    path.moveTo(P(box[0], box[1]), ctm);
    return true;
}

void appendPxlChord(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm) {
    appendEllipticalArc(path, arc, ctm);
    // arcStart is filled in by appendEllipticalArc, which also checks that the box has four
    // values, so that call has to come first.
    path.lineTo(arc.arcStart, ctm);
    path.moveTo(KPL::PointTmpl<double>(arc.box[0], arc.box[1]), ctm);
}

void appendPxlPie(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm) {
    appendEllipticalArc(path, arc, ctm);
    // Two lines through the centre turn the arc into a wedge; centre and arcStart are results of
    // the arc call above.
    path.lineTo(arc.centre, ctm);
    path.lineTo(arc.arcStart, ctm);
    path.moveTo(KPL::PointTmpl<double>(arc.box[0], arc.box[1]), ctm);
}

}  // namespace TulnOrvo
