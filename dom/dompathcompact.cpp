// The compact (points-list) geometry and the rectangle geometry: fixed forms
// that hand out immutable figures on request.
#include <cmath>
#include <cstdlib>

#include "domcopy.h"
#include "dompathimpl.h"
#include "domstroker.h"
#include "domutil.h"

namespace KPL {

namespace {

// Serves two fixed geometry forms: a path kept as a flat list of typed points, and a rectangle
// kept as two opposite corners. Both build new figures and segments on each getFigures call and
// refuse edits to their figures. The points-list form computes its two bounding boxes in init and
// its hash on first request; a new fill rule or transform resets the hash, and a new transform
// also renews the boxes. Its walks over the list share one grouping: one element for a move, line
// or close, two for a quadratic, three for a cubic or an arc. The rectangle form caches nothing
// and derives its answers from corners and transform.
constexpr const char* kPlace = "dom\\dompath";


constexpr const char* kCompactFigure = "Compact IDOMPathFigure";

[[noreturn]] void badPath(int line, const char* message) { domFail(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, line, message); }

template <class T>
void hashItem(const T& value, uint64_t& state) {
    hashValue64(value, &state);
}

void hashText(std::string_view tag, uint64_t& state) { hashData64(tag.data(), uint32_t(tag.size()), &state); }

PointTmpl<double> pointOf(const CDOMPointsListElement& e) { return PointTmpl<double>(e.x, e.y); }

// A close does not count as drawing, which matters to getNumFigures when lone moves are dropped.
bool isDrawing(int32_t type) {
    return type == eLineTo || type == eCurveTo || type == eQuadCurveTo || type == eArcTo;
}

// The one pending segment of the figure expansion.
class CPendingSegment {
public:
    // Neighbouring elements of one kind and flag end up in one poly segment: three stroked lines
    // in a row become a single poly line with three points. Destruction flushes nothing, so the
    // user must call flush at the end or the last segment is lost.
    CPendingSegment(IKPLClassFactory* factory, const shared_ptr<IDOMPathFigure>& figure)
        : m_factory(factory), m_figure(figure) {}

    // The poly segment of the kind (2 line, 3 cubic, 4 quadratic) and flag,
    // keeping the current one when it matches.
    void ask(int32_t kind, bool stroked) {
        if (m_segment && m_kind == kind && m_stroked == stroked) return;
        flush();
        switch (kind) {
            case eLineTo: m_line = IDOMPolyLineSegment::create(m_factory, stroked, {}); m_segment = m_line; break;
            case eCurveTo: m_cubic = IDOMPolyBezierSegment::create(m_factory, stroked, {}); m_segment = m_cubic; break;
            default: m_quad = IDOMPolyQuadraticBezierSegment::create(m_factory, stroked, {}); m_segment = m_quad; break;
        }
        m_kind = kind;
        m_stroked = stroked;
    }
    // m_segment shares its object with whichever typed pointer is set. flush clears all three
    // before a new one is made, so no more than one is set here. While an arc is pending none is,
    // so ask has to come before the points.
    void append(const PointTmpl<double>& p) {
        if (m_line) m_line->appendPoint(p);
        else if (m_cubic) m_cubic->appendPoint(p);
        else if (m_quad) m_quad->appendPoint(p);
    }
    // An arc arrives complete and takes no points. Its kind differs from the kinds passed to ask,
    // so the next line or curve starts a new segment.
    void setArc(const shared_ptr<IDOMArcSegment>& arc) {
        flush();
        m_segment = arc;
        m_kind = eArcTo;
    }
    // Hands the pending segment, immutable, to the figure.
    void flush() {
        // With nothing pending this adds nothing, so the figure walk can flush after a close and
        // again at the end of the figure.
        if (m_segment) {
            m_segment->makeImmutable();
            m_figure->appendSegment(m_segment);
        }
        m_segment = nullptr;
        m_line = nullptr;
        m_cubic = nullptr;
        m_quad = nullptr;
        m_kind = -1;
    }
    // Call flush first; a segment still pending would otherwise go to the new figure.
    void setFigure(const shared_ptr<IDOMPathFigure>& figure) { m_figure = figure; }

private:
    IKPLClassFactory* m_factory;
    shared_ptr<IDOMPathFigure> m_figure;
    shared_ptr<IDOMPathSegment> m_segment;
    shared_ptr<IDOMPolyLineSegment> m_line;
    shared_ptr<IDOMPolyBezierSegment> m_cubic;
    shared_ptr<IDOMPolyQuadraticBezierSegment> m_quad;
    int32_t m_kind = -1;
    bool m_stroked = true;
};

}  // namespace

// Reads back the three elements written by arcTo. A short or mixed group gives a warning and
// false, and the caller decides what that means: getFigures throws, while computeBounds goes on
// without the arc. If a setter fails, the arc may be left partly filled.
bool CDOMPointsListPathGeometryData::initArcSegment(uint32_t index, const DOMPointsList& elements, IDOMArcSegment* arc,
                                                   bool isStroked) {
    static const char* const kFunction = "KPL::CDOMPointsListPathGeometryData::initArcSegment";
    // Widened to 64 bits, so that an index near the top of the 32-bit range cannot wrap around and
    // pass the test.
    if (!arc || uint64_t(index) + 3 > elements.size()) {
        reportWarningMessage(kFunction, "Too few elements for an arc!");
        return false;
    }
    for (uint32_t k = 0; k < 3; ++k) {
        if (elements[index + k].type != eArcTo) {
            reportWarningMessage(kFunction, "Expected three arctos - didn't get them!");
            return false;
        }
    }
    try {
        const CDOMPointsListElement& size = elements[index];
        const CDOMPointsListElement& flags = elements[index + 1];
        arc->setXRadius(size.x);
        arc->setYRadius(size.y);
        arc->setRotationAngle(flags.x);
        // The flags are a small whole number; anything else reads as 0.
        const int32_t bits = std::fabs(flags.y) < 16 ? int32_t(flags.y) : 0;
        // The reverse of the packing in arcTo: 3 gives a large clockwise arc, 2 a large
        // counterclockwise one. A NaN fails the comparison above and so reads as 0 too.
        arc->setLargeArc((bits & 2) != 0);
        arc->setSweepDirection((bits & 1) ? eDOMSweepClockwise : eDOMSweepCounterclockwise);
        arc->setPoint(pointOf(elements[index + 2]));
        arc->setStroked(isStroked);
    } catch (const IKPLError& e) {
        // A panic has to travel on to the caller; any other library error just means that this arc
        // cannot be used.
        if (isPanic(e)) throw;
        return false;
    }
    return true;
}

// --- Compact geometry ----------------------------------------------------------------

shared_ptr<IKPLObject> CDOMPointsListPathGeometry::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPointsListPathGeometry>();
}

// Accepts a points-list record that names a factory; otherwise it returns false and leaves the
// members as they were. The factory is kept, because computeBounds and getFigures make segments
// with it later.
bool CDOMPointsListPathGeometry::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const CDOMPointsListPathGeometryData*>(&record);
    if (!d || !d->factory) return false;
    CKPLLock lock(m_lock);
    m_data = *d;
    // 0 marks the hash as not computed yet.
    m_hash = 0;
    computeBounds();
    return true;
}

// The copy goes through init with this object's record, so it works out its own bounds and starts
// without a hash.
bool CDOMPointsListPathGeometry::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    return makeCopyObject(out, factory, getClassID()) && out->init(m_data);
}

// Boxes all points, control points included, both plain and transformed. A curve stays inside the
// hull of its control points, so the box covers it but can be larger: a quadratic from (0,0) by
// (5,10) to (10,0) rises to 5, while the box reaches 10. Callers hold the lock.
void CDOMPointsListPathGeometry::computeBounds() {
    m_bounds = RectTmpl<double>::emptyRect();
    m_transformedBounds = RectTmpl<double>::emptyRect();
    const DOMPointsList& el = m_data.elements;
    const CTransformMatrix<double>& m = m_data.transform;
    PointTmpl<double> current, start;
    for (uint32_t i = 0; i < el.size(); ++i) {
        const CDOMPointsListElement& e = el[i];
        switch (e.type) {
            case eMoveTo:
                start = pointOf(e);
                [[fallthrough]];
            case eLineTo:
            case eCurveTo:
            case eQuadCurveTo:
                current = pointOf(e);
                m_bounds.includePoint(current);
                m_transformedBounds.includePoint(m.transform(current));
                break;
            // Drawing may go on after a close without a move, and an arc then needs the figure
            // start as its first point.
            case eClose: current = start; break;
            case eArcTo: {
                shared_ptr<IDOMArcSegment> arc = createInstance<IDOMArcSegment>(m_data.factory);
                if (!arc || !CDOMPointsListPathGeometryData::initArcSegment(i, el, arc.get(), e.isStroked != 0))
                    break;
                RectTmpl<double> r;
                // An arc's extent depends on where it starts, which is why current is tracked
                // through the whole walk.
                arc->getBounds(r, current);
                m_bounds.unionRect(r);
                // Changes r in place, so the plain box has to be merged before this.
                m.transformRect(r);
                m_transformedBounds.unionRect(r);
                current = arc->getPoint();
                // Together with the loop's own step this passes the three elements of the arc.
                i += 2;
                break;
            }
            default: break;
        }
    }
}

int32_t CDOMPointsListPathGeometry::getFillRule() const {
    CKPLLock lock(m_lock);
    return m_data.fillRule;
}

void CDOMPointsListPathGeometry::setFillRule(int32_t fillRule) {
    CKPLLock lock(m_lock);
    m_data.fillRule = fillRule;
    // The fill rule enters the hash but not the bounds, so the boxes stay valid.
    m_hash = 0;
}

const CTransformMatrix<double>& CDOMPointsListPathGeometry::getTransform() const {
    CKPLLock lock(m_lock);
    return m_data.transform;
}

void CDOMPointsListPathGeometry::setTransform(const CTransformMatrix<double>& transform) {
    CKPLLock lock(m_lock);
    m_data.transform = transform;
    m_hash = 0;
    // The transformed box depends on the matrix, so it must be renewed before the lock is
    // released.
    computeBounds();
}

// The outer loop starts a figure at each move; the inner loop takes elements up to the next move
// or end marker and leaves that one to the outer loop. M 0,0 L 5,0 Z L 5,5 gives two figures, both
// starting at (0,0).
DOMFigureVector CDOMPointsListPathGeometry::getFigures() const {
    CKPLLock lock(m_lock);
    const DOMPointsList& el = m_data.elements;
    IKPLClassFactory* factory = m_data.factory;
    const uint32_t n = el.size();
    DOMFigureVector result;
    uint32_t i = 0;
    while (i < n) {
        const CDOMPointsListElement& first = el[i];
        if (first.type == eEndPath) {
            if (i != n - 1)
                reportWarningMessage("KPL::CDOMPointsListPathGeometry::getFigures",
                                     "eEndPath should have been the last element. Ignoring...");
            break;
        }
        if (first.type != eMoveTo) badPath(__LINE__, "Bad compact geometry - expected moveto at start of sub path");
        const PointTmpl<double> start = pointOf(first);
        shared_ptr<IDOMPathFigure> figure = IDOMPathFigure::create(factory, start, false, true, {});
        CPendingSegment pending(factory, figure);
        ++i;
        while (i < n) {
            const CDOMPointsListElement& e = el[i];
            if (e.type == eMoveTo || e.type == eEndPath) break;
            switch (e.type) {
                case eLineTo:
                    pending.ask(eLineTo, e.isStroked != 0);
                    pending.append(pointOf(e));
                    ++i;
                    break;
                case eCurveTo:
                case eQuadCurveTo: {
                    const uint32_t count = e.type == eCurveTo ? 3 : 2;
                    pending.ask(e.type, e.isStroked != 0);
                    // i is below n here, so the unsigned difference cannot wrap, and a cut-off
                    // group is refused before its missing points are read.
                    if (n - i < count)
                        badPath(__LINE__, e.type == eCurveTo
                                              ? "Bad compact geometry - Too few path elements for a cubic bezier"
                                              : "Bad compact geometry - Too few path elements for a quadratic bezier");
                    for (uint32_t k = 0; k < count; ++k) {
                        // Each element of the group must have the same type, so a move in the
                        // middle is refused instead of being taken for a control point.
                        if (el[i + k].type != e.type)
                            badPath(__LINE__, e.type == eCurveTo ? "Bad compact geometry - Expected a curveto point"
                                                                 : "Bad compact geometry - Expected a quadcurveto point");
                        pending.append(pointOf(el[i + k]));
                    }
                    i += count;
                    break;
                }
                case eArcTo: {
                    shared_ptr<IDOMArcSegment> arc = createInstance<IDOMArcSegment>(factory);
                    if (!arc || !CDOMPointsListPathGeometryData::initArcSegment(i, el, arc.get(), e.isStroked != 0))
                        badPath(__LINE__, "Bad compact geometry - could not initialize an arc segment");
                    pending.setArc(arc);
                    i += 3;
                    break;
                }
                case eClose:
                    // A stroked close becomes the closed flag of the figure. An unstroked one is
                    // written as an unstroked line back to the start.
                    if (e.isStroked) {
                        figure->setClosed(true);
                    } else {
                        pending.ask(eLineTo, false);
                        pending.append(start);
                    }
                    // Drawing that goes on without a move starts a new figure there.
                    if (i + 1 < n && el[i + 1].type != eMoveTo && el[i + 1].type != eEndPath) {
                        // The pending segment has to reach the figure before the count, or a
                        // figure with a single segment would look empty.
                        pending.flush();
                        if (figure->getNumSegments() > 0) {
                            figure->makeImmutable();
                            result.push_back(figure);
                            // The next figure begins where the close returned to, which is the
                            // start of this one.
                            figure = IDOMPathFigure::create(factory, start, false, true, {});
                            pending.setFigure(figure);
                        }
                    }
                    ++i;
                    break;
                default: badPath(__LINE__, "Bad compact geometry - unexpected point type");
            }
        }
        // The last segment is still pending here. It must be handed over before the figure is
        // frozen and before its segments are counted for dropLoneMoves.
        pending.flush();
        figure->makeImmutable();
        if (!(m_data.dropLoneMoves && figure->getNumSegments() == 0)) result.push_back(figure);
    }
    return result;
}

// Counts from the element types, without building figures. A move counts as one, and so does a
// close after which drawing goes on: M L Z L gives 2. With dropLoneMoves, a move counts only when
// a drawing element follows it.
uint32_t CDOMPointsListPathGeometry::getNumFigures() const {
    CKPLLock lock(m_lock);
    const DOMPointsList& el = m_data.elements;
    uint32_t count = 0;
    for (uint32_t i = 0; i < el.size(); ++i) {
        // Keeps the looks at el[i + 1] below from reading past the last element.
        const bool next = i + 1 < el.size();
        if (el[i].type == eMoveTo) {
            if (!m_data.dropLoneMoves || (next && isDrawing(el[i + 1].type))) ++count;
        } else if (el[i].type == eClose) {
            if (next && el[i + 1].type != eMoveTo && el[i + 1].type != eEndPath) ++count;
        }
    }
    return count;
}

// Figures are made on request and not stored, so there is no figure list to edit; this call and
// appendFigure both throw.
void CDOMPointsListPathGeometry::clearFigures() { throwImmutableCompact(__LINE__); }

void CDOMPointsListPathGeometry::appendFigure(const shared_ptr<IDOMPathFigure>&) { throwImmutableCompact(__LINE__); }

void CDOMPointsListPathGeometry::toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const {
    toFigureGeometry(out, factory);
}

void CDOMPointsListPathGeometry::getBounds(RectTmpl<double>& out, bool transformed) const {
    CKPLLock lock(m_lock);
    out = transformed ? m_transformedBounds : m_bounds;
}

// Recognises a move with three or four lines, followed by closes and end markers. The shortest
// form has 5 elements, such as M L L L Z, and the longest 7, M L L L L Z with the end marker. The
// points are transformed first, so the matrix has a say in the result. closed may already be set
// when the answer is false.
bool CDOMPointsListPathGeometry::isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1,
                                             bool& firstEdgeHorizontal, bool& closed) const {
    CKPLLock lock(m_lock);
    firstEdgeHorizontal = false;
    closed = false;
    const DOMPointsList& el = m_data.elements;
    const uint32_t n = el.size();
    if (n < 5 || n > 7 || el[0].type != eMoveTo) return false;
    const CTransformMatrix<double>& m = m_data.transform;
    PointTmpl<double> points[5];
    uint32_t count = 0;
    points[count++] = m.transform(pointOf(el[0]));
    uint32_t i = 1;
    // Reads at most four elements after the move, so the five places in points are enough.
    for (; i <= 4 && i < n; ++i) {
        const int32_t t = el[i].type;
        if (t == eLineTo) {
            points[count++] = m.transform(pointOf(el[i]));
        } else if (t == eClose) {
            closed = true;
            // Steps past the close, so that the check of the remaining elements starts behind it.
            ++i;
            break;
        } else if (t == eEndPath) {
            break;
        } else {
            return false;
        }
    }
    if (count != 4 && count != 5) return false;
    // A further line or a second figure rules the rectangle out. With four lines, as in M L L L L
    // Z, the close is first met here.
    for (; i < n; ++i) {
        if (el[i].type == eClose)
            closed = true;
        else if (el[i].type != eEndPath)
            return false;
    }
    return rectangleFromPoints(points, count, corner0, corner1, firstEdgeHorizontal);
}

void CDOMPointsListPathGeometry::getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory,
                                          const CTransformMatrix<double>& matrix, float resolution) const {
    CKPLLock lock(m_lock);
    makeShape(out, factory, matrix, resolution, "Failed to scan convert compact shape",
              "KPL::CDOMPointsListPathGeometry::getShape");
}

// Rewrites quadratics, arcs or both as cubics in a new geometry with the same fill rule and
// transform. If the list holds nothing to convert, out is this same object and not a copy, so
// later changes through it show here too.
void CDOMPointsListPathGeometry::convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out,
                                                          IKPLClassFactory* factory, bool convertQuadratics,
                                                          bool convertArcs) const {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    CKPLLock lock(m_lock);
    shared_ptr<IDOMPathGeometry> self(const_cast<CDOMPointsListPathGeometry*>(this));
    const DOMPointsList& el = m_data.elements;
    bool needed = false;
    for (const CDOMPointsListElement& e : el)
        if ((convertQuadratics && e.type == eQuadCurveTo) || (convertArcs && e.type == eArcTo)) needed = true;
    if (!needed) {
        out = self;
        return;
    }
    CDOMPointsListPathGeometryData record;
    record.transform = m_data.transform;
    record.factory = factory;
    record.fillRule = m_data.fillRule;
    record.dropLoneMoves = false;
    DOMPointsList& outList = record.elements;
    const uint32_t n = el.size();
    for (uint32_t i = 0; i < n;) {
        const CDOMPointsListElement& e = el[i];
        // A segment starts at the point of the element before it. This works because each group
        // ends with its end point and a close carries the figure start. The source list is used,
        // as outList has other indexes once a group of two has become three.
        const PointTmpl<double> previous = i > 0 ? pointOf(el[i - 1]) : PointTmpl<double>();
        if (e.type > eEndPath || e.type < 0) badPath(__LINE__, "Bad compact geometry - invalid point type");
        if (e.type == eQuadCurveTo && convertQuadratics) {
            if (n - i < 2) badPath(__LINE__, "Bad compact geometry - not enough points for a quadratic curveto");
            double c[4];
            if (!quadraticToCubicControlPoints(previous, pointOf(e), pointOf(el[i + 1]), c))
                badPath(__LINE__, "Bad compact geometry - unable to convert a quad to cubic");
            // c holds the two control points as x, y, x, y. The end point is taken over unchanged,
            // so two elements become three.
            outList.push_back({eCurveTo, e.isStroked, c[0], c[1]});
            outList.push_back({eCurveTo, e.isStroked, c[2], c[3]});
            outList.push_back({eCurveTo, e.isStroked, el[i + 1].x, el[i + 1].y});
            i += 2;
        } else if (e.type == eArcTo && convertArcs) {
            if (n - i < 3) badPath(__LINE__, "Bad compact geometry - not enough points for an arc");
            shared_ptr<IDOMArcSegment> arc = createInstance<IDOMArcSegment>(factory);
            if (!arc || !CDOMPointsListPathGeometryData::initArcSegment(i, el, arc.get(), e.isStroked != 0))
                badPath(__LINE__, "Bad compact geometry - could not initialize an arc segment");
            DOMPointVector points;
            bool isLine = false;
            if (!convertArcToBezierPoints(previous, *arc, points, isLine))
                badPath(__LINE__, "Bad compact geometry - could not convert an arc to a cubic bezier");
            // An arc can come back as a straight line; one line element to its end point then
            // replaces the three arc elements.
            if (isLine) {
                outList.push_back({eLineTo, e.isStroked, el[i + 2].x, el[i + 2].y});
            } else {
                // Cubic elements are read back in threes, so these points must form whole groups
                // of two control points and an end point.
                for (const PointTmpl<double>& p : points) outList.push_back({eCurveTo, e.isStroked, p.x, p.y});
            }
            i += 3;
        } else if (e.type == eCurveTo) {
            if (n - i < 3) badPath(__LINE__, "Bad compact geometry - not enough points for a cubic curveto");
            for (uint32_t k = 0; k < 3; ++k) outList.push_back(el[i + k]);
            i += 3;
        } else {
            // Quadratics and arcs that were not asked for pass through here one element at a time,
            // in order, so their groups stay whole.
            outList.push_back(e);
            ++i;
        }
    }
    shared_ptr<IDOMPathGeometry> result = createInstance<IDOMPathGeometry>(factory, getClassID());
    if (!result || !result->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    out = result;
}

void CDOMPointsListPathGeometry::getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                              const CTransformMatrix<double>& matrix, float resolution) const {
    CKPLLock lock(m_lock);
    CDOMGeometryBase::getFlattened(out, factory, matrix, resolution);
}

// Worked out on first request and kept until init, setFillRule or setTransform puts m_hash back to
// 0. If the result itself is 0, the next call computes it again and gets the same value.
bool CDOMPointsListPathGeometry::computeHash(uint64_t& hash) {
    CKPLLock lock(m_lock);
    if (m_hash == 0) {
        uint64_t h = 0;
        hashText("PointsListGeometry", h);
        hashMatrix(m_data.transform, &h);
        for (const CDOMPointsListElement& e : m_data.elements) {
            // The fields go in one by one, so padding bytes inside an element cannot affect the
            // hash.
            hashItem(e.type, h);
            hashItem(e.isStroked, h);
            hashItem(e.x, h);
            hashItem(e.y, h);
        }
        hashItem(m_data.fillRule, h);
        const uint8_t drop = m_data.dropLoneMoves;
        hashItem(drop, h);
        m_hash = h;
    }
    hash = m_hash;
    return true;
}

// --- Rectangle geometry ------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMRectPathGeometry::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMRectPathGeometry>();
}

// Needs a rectangle record with a factory, or returns false and keeps the old data. There is
// nothing to precompute, as bounds and hash are derived on each call.
bool CDOMRectPathGeometry::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const CDOMRectPathGeometryData*>(&record);
    if (!d || !d->factory) return false;
    m_data = *d;
    return true;
}

bool CDOMRectPathGeometry::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return makeCopyObject(out, factory, getClassID()) && out->init(m_data);
}

// Walks the corners from corner0 in the direction of the first edge. For corners (0,0) and (10,5),
// a horizontal first edge gives (10,0), (10,5), (0,5); a vertical one gives (0,5), (10,5), (10,0).
DOMFigureVector CDOMRectPathGeometry::getFigures() const {
    IKPLClassFactory* factory = m_data.factory;
    if (!factory)
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Bad state in CDOMRectPathGeometry - missing factory");
    const double x0 = m_data.corner0.x, y0 = m_data.corner0.y, x1 = m_data.corner1.x, y1 = m_data.corner1.y;
    DOMPointVector points;
    if (m_data.firstEdgeHorizontal)
        points = {{x1, y0}, {x1, y1}, {x0, y1}};
    else
        points = {{x0, y1}, {x1, y1}, {x1, y0}};
    // An open rectangle gets its fourth edge as a line back to corner0; a closed one leaves that
    // edge to the closed flag.
    if (!m_data.closed) points.push_back({x0, y0});
    shared_ptr<IDOMPolyLineSegment> segment = IDOMPolyLineSegment::create(factory, true, points);
    segment->makeImmutable();
    DOMSegmentVector segments;
    segments.push_back(segment);
    shared_ptr<IDOMPathFigure> figure = IDOMPathFigure::create(factory, m_data.corner0, m_data.closed, true, segments);
    figure->makeImmutable();
    DOMFigureVector result;
    result.push_back(figure);
    return result;
}

void CDOMRectPathGeometry::clearFigures() { throwImmutableCompact(__LINE__); }

void CDOMRectPathGeometry::appendFigure(const shared_ptr<IDOMPathFigure>&) { throwImmutableCompact(__LINE__); }

void CDOMRectPathGeometry::toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const {
    toFigureGeometry(out, factory);
}

void CDOMRectPathGeometry::getBounds(RectTmpl<double>& out, bool transformed) const {
    const double x0 = m_data.corner0.x, y0 = m_data.corner0.y, x1 = m_data.corner1.x, y1 = m_data.corner1.y;
    // The corners may come in any order: (10,5) and (0,0) give a box at (0,0) with width 10 and
    // height 5.
    out = RectTmpl<double>(std::fmin(x0, x1), std::fmin(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
    if (transformed) m_data.transform.transformRect(out);
}

namespace {
// Only transforms that keep the edges axis-aligned: no rotation, or a quarter turn.
bool keepsAxes(const CTransformMatrix<double>& m) { return (m.xy == 0 && m.yx == 0) || (m.xx == 0 && m.yy == 0); }
}  // namespace

bool CDOMRectPathGeometry::isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1,
                                       bool& firstEdgeHorizontal, bool& closed) const {
    const CTransformMatrix<double>& m = m_data.transform;
    // The matrix entries are compared with exactly 0, so a tiny rounding remainder from a computed
    // rotation is enough for false. The output arguments then keep their values.
    if (!keepsAxes(m)) return false;
    corner0 = m.transform(m_data.corner0);
    corner1 = m.transform(m_data.corner1);
    closed = m_data.closed;
    firstEdgeHorizontal = m_data.firstEdgeHorizontal;
    // A quarter turn makes horizontal edges vertical, so the direction of the first edge flips.
    if (m.xx == 0 && m.yy == 0) firstEdgeHorizontal = !firstEdgeHorizontal;
    return true;
}

bool CDOMRectPathGeometry::getRectangle(RectTmpl<double>& out) const {
    // Width and height stay at -1 when the transform tilts the rectangle, so out shows the failure
    // as well as the return value.
    out.width = -1;
    out.height = -1;
    if (!keepsAxes(m_data.transform)) return false;
    getBounds(out, true);
    return true;
}

void CDOMRectPathGeometry::getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory,
                                    const CTransformMatrix<double>& matrix, float resolution) const {
    makeShape(out, factory, matrix, resolution, "Failed to scan convert compact shape",
              "KPL::CDOMRectPathGeometry::getShape");
}

void CDOMRectPathGeometry::convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory*, bool,
                                                    bool) const {
    // A rectangle holds neither quadratics nor arcs.
    out = shared_ptr<IDOMPathGeometry>(const_cast<CDOMRectPathGeometry*>(this));
}

// Straight edges need no flattening, so matrix and resolution have no effect and the caller gets
// this same object, with its own transform still to be applied.
void CDOMRectPathGeometry::getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory*,
                                        const CTransformMatrix<double>&, float) const {
    out = shared_ptr<IDOMPathGeometry>(const_cast<CDOMRectPathGeometry*>(this));
}

// Computed anew on each call, so there is no stored value to reset. The first edge and the closed
// flag go in beside the corners, so two rectangles over the same area but drawn differently feed
// in different data.
bool CDOMRectPathGeometry::computeHash(uint64_t& hash) {
    hash = 0;
    hashText("RectGeometry", hash);
    hashMatrix(m_data.transform, &hash);
    hashItem(m_data.corner0.x, hash);
    hashItem(m_data.corner0.y, hash);
    hashItem(m_data.corner1.x, hash);
    hashItem(m_data.corner1.y, hash);
    const uint8_t horizontal = m_data.firstEdgeHorizontal, closed = m_data.closed;
    hashItem(m_data.fillRule, hash);
    hashItem(horizontal, hash);
    hashItem(closed, hash);
    return true;
}

// Shared by both geometry forms; the caller passes its own line, so the error shows which edit
// call was refused.
void throwImmutableCompact(int line) { domFail(KPL_ERR_IMMUTABLE_GEOMETRY, kPlace, line, kCompactFigure); }

}  // namespace KPL
