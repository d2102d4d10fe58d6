// PCL5 paths (see pcl5path.h).
#include "pcl5path.h"

#include <cmath>

#include "domclassids.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Builds an outline as a list of move, line, curve and close elements and turns it into a DOM
// geometry. Points are mapped to device space as they arrive, so each call may use a different
// matrix. The current point, also in device space, is the origin for relative points and is
// updated by each drawing call. getGeometry undoes the matrix it is given, so that drawing under
// that matrix returns to the stored positions.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvopaths";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

KPL::shared_ptr<IPcl5Path> IPcl5Path::create(KPL::IKPLClassFactory* factory) {
    if (!factory) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CPcl5Path>(factory);
}

CPcl5Path::CPcl5Path(KPL::IKPLClassFactory* factory) : m_factory(factory) {
    if (!factory) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

// The copy takes the elements and the current point and shares the factory, so it can be extended
// without changing this path.
KPL::shared_ptr<IPcl5Path> CPcl5Path::clone() const {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::makeObject<CPcl5Path>(*this);
}

// A relative point goes through the linear part only, then is added to the device-space current
// point; the matrix translation must not count twice. Callers check that a current point exists.
CPcl5Path::Point CPcl5Path::map(const Point& p, const Matrix& m, bool absolute) const {
    if (absolute) return m.transform(p);
    const Point d = m.transformVector(p);
    return Point(m_current.x + d.x, m_current.y + d.y);
}

void CPcl5Path::append(int32_t type, const Point& p, uint8_t flag) {
    KPL::CDOMPointsListElement e;
    e.type = type;
    e.isStroked = flag;
    e.x = p.x;
    e.y = p.y;
    m_elements.push_back(e);
}

// Scans back past closes, so segments added after a close still belong to the earlier move.
const KPL::CDOMPointsListElement* CPcl5Path::lastMove() const {
    for (size_t i = m_elements.size(); i-- > 0;)
        if (m_elements[i].type == KPL::eMoveTo) return &m_elements[i];
    return nullptr;
}

void CPcl5Path::moveTo(const Point& p, const Matrix& m, bool absolute) {
    if (!absolute && !m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Point q = map(p, m, absolute);
    // Consecutive moves collapse into the last.
    if (!m_elements.empty() && m_elements.back().type == KPL::eMoveTo) {
        m_elements.back().x = q.x;
        m_elements.back().y = q.y;
    } else {
        append(KPL::eMoveTo, q, 1);
    }
    m_current = q;
    m_hasCurrent = true;
}

void CPcl5Path::lineTo(const Point& p, const Matrix& m, bool absolute, bool draw) {
    if (!draw) return moveTo(p, m, absolute);
    if (!m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Point q = map(p, m, absolute);
    append(KPL::eLineTo, q, 1);
    m_current = q;
}

void CPcl5Path::curveTo(const Point& c1, const Point& c2, const Point& end, const Matrix& m, bool absolute,
                        bool draw) {
    if (!draw) return moveTo(end, m, absolute);
    if (!m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Relative points are all offsets from the same current point.
    const Point a = map(c1, m, absolute), b = map(c2, m, absolute), e = map(end, m, absolute);
    append(KPL::eCurveTo, a, 1);
    append(KPL::eCurveTo, b, 1);
    append(KPL::eCurveTo, e, 1);
    m_current = e;
}

void CPcl5Path::addRectangle(const Point& corner1, const Point& corner2, const Matrix& m, bool absolute, bool draw) {
    moveTo(corner1, m, absolute);
    if (!draw) return;
    lineTo(Point(corner2.x, corner1.y), m, absolute, draw);
    lineTo(corner2, m, absolute, draw);
    lineTo(Point(corner1.x, corner2.y), m, absolute, draw);
    // The close supplies the fourth edge: absolute corners (0, 0) and (4, 3) store a move to (0,
    // 0), lines to (4, 0), (4, 3) and (0, 3), and a close.
    closePath();
}

void CPcl5Path::closePath(bool) {
    if (!m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::CDOMPointsListElement* start = lastMove();
    if (!start) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A second close in a row adds nothing. back() is valid here because lastMove found an
    // element.
    if (m_elements.back().type == KPL::eClose) return;
    const Point s(start->x, start->y);
    append(KPL::eClose, s, 1);
    m_current = s;
}

CPcl5Path::Point CPcl5Path::getCurrentPoint(const Matrix& m) const {
    if (!m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const double det = m.determinant();
    if (det == 0) return Point(0, 0);
    const double dx = m_current.x - m.dx, dy = m_current.y - m.dy;
    // Solves the mapping for the source point: with xx = yy = 2, no skew and dx = 10, a stored x
    // of 30 gives 10.
    return Point((m.yy * dx - m.yx * dy) / det, (m.xx * dy - m.xy * dx) / det);
}

bool CPcl5Path::isAtSubpathStart() const {
    if (!m_hasCurrent) return false;
    const KPL::CDOMPointsListElement* start = lastMove();
    if (!start) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The tolerance is in device units for each axis, so an outline drawn back to its start counts
    // despite rounding. The answer is also true right after a move or a close.
    return std::fabs(m_current.x - start->x) < 1e-5 && std::fabs(m_current.y - start->y) < 1e-5;
}

KPL::RectTmpl<double> CPcl5Path::getBounds(bool ignoreLoneMoves) const {
    if (!m_hasCurrent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Returned unchanged when no point is included, as for a single move with ignoreLoneMoves set.
    KPL::RectTmpl<double> r(0, 0, -1, -1);
    for (size_t i = 0; i < m_elements.size(); ++i) {
        const KPL::CDOMPointsListElement& e = m_elements[i];
        switch (e.type) {
        case KPL::eMoveTo: {
            const bool lone = i + 1 == m_elements.size() || m_elements[i + 1].type == KPL::eMoveTo ||
                              m_elements[i + 1].type == KPL::eClose;
            if (!(ignoreLoneMoves && lone)) r.includePoint(Point(e.x, e.y));
            break;
        }
        case KPL::eLineTo:
        // Curve control points count too, so the bounds can be larger than the curve itself.
        case KPL::eCurveTo:
        case KPL::eQuadCurveTo: r.includePoint(Point(e.x, e.y)); break;
        case KPL::eClose: break;
        default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    return r;
}

KPL::shared_ptr<KPL::IDOMPathGeometry> CPcl5Path::getGeometry(const Matrix& m, int32_t fillRule, bool snap,
                                                              bool closedRectangle) const {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CDOMPointsListPathGeometryData data;
    data.factory = m_factory.get();
    data.elements = m_elements;
    if (snap) {
        int curve = 0;
        for (KPL::CDOMPointsListElement& e : data.elements) {
            // Curves are stored as three elements, so every third one is an end point; the counter
            // advances on curve elements only. Control points keep their fractions. The flooring
            // works on a copy, and the stored path stays exact.
            const bool end = e.type != KPL::eCurveTo || ++curve % 3 == 0;
            if (e.type == KPL::eCurveTo && !end) continue;
            e.x = std::floor(e.x);
            e.y = std::floor(e.y);
        }
    }
    Matrix inverse = m;
    if (!inverse.invert()) return nullptr;
    data.transform = inverse;
    data.fillRule = fillRule;
    KPL::CDOMPointsListElement end;
    end.type = KPL::eEndPath;
    data.elements.push_back(end);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::createInstance<KPL::IDOMPathGeometry>(m_factory.get(), KPL::DOMClassID::CDOMPointsListPathGeometry, &data);
    if (!geometry) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    Point c0, c1;
    bool horizontal = false, closed = false;
    // Asked of the geometry just built, so snapped points decide: an edge from x 10.2 to x 10.7
    // has become vertical at 10.
    if (!geometry->isRectangle(c0, c1, horizontal, closed)) return geometry;
    if (closedRectangle) {
        if (!closed) return geometry;
        for (const KPL::CDOMPointsListElement& e : m_elements)
            if (e.type != KPL::eClose && !e.isStroked) return geometry;
    }
    KPL::CDOMRectPathGeometryData rect;
    rect.factory = m_factory.get();
    rect.corner0 = c0;
    rect.corner1 = c1;
    rect.fillRule = uint8_t(fillRule);
    rect.firstEdgeHorizontal = horizontal;
    rect.closed = closed;
    KPL::shared_ptr<KPL::IDOMPathGeometry> r =
        KPL::createInstance<KPL::IDOMPathGeometry>(m_factory.get(), KPL::DOMClassID::CDOMRectPathGeometry, &rect);
    if (!r) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    return r;
}

}  // namespace TulnOrvo
