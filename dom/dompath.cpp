// Path segments, figures, the figure-based geometry, the matrix holder and the
// create functions of the geometry interfaces.
#include <cmath>
#include <string>

#include "domcopy.h"
#include "dompathimpl.h"
#include "domshape.h"
#include "domstroker.h"
#include "domutil.h"
#include "tulnshapes.h"

namespace KPL {

namespace {

// Passed with every error raised here, and spelled out as a literal so that the place shown does
// not depend on how the build names the source path.
constexpr const char* kPlace = "dom\\dompath";



// Being noreturn, it lets a caller test for the bad case and then simply carry on with the good
// one, as getEndPoint does before it calls back().
[[noreturn]] void badPath(int line, const char* message) { domFail(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, line, message); }

// Runs fn; an SDK error other than the panic error becomes false.
template <class F>
bool absorbErrors(F&& fn) {
    try {
        return fn();
    } catch (const IKPLError& e) {
        // The panic error must keep travelling up, so it is rethrown before anything is turned
        // into false. Exceptions that are not an IKPLError are not caught here and also pass
        // through.
        if (isPanic(e)) throw;
        return false;
    }
}

// Feeds one value into a running hash. The state is both input and output, so the order of the
// calls is part of the result, and reordering them changes the hash of every object that uses
// them.
template <class T>
void hashItem(const T& value, uint64_t& state) {
    hashValue64(value, &state);
}

// Hashes the characters of the tag without the terminating zero. The computeHash methods call it
// first, so that objects of different kinds with equal fields start from different states.
void hashTag(const char* tag, uint64_t& state) { hashData64(tag, uint32_t(std::char_traits<char>::length(tag)), &state); }

// Adds x and then y of each point. The number of points is not added separately, and an empty list
// leaves the state as it was.
void hashPoints(const DOMPointVector& points, uint64_t& state) {
    for (const PointTmpl<double>& p : points) {
        hashItem(p.x, state);
        hashItem(p.y, state);
    }
}

}  // namespace

// Shared by the checkMutable methods. The caller hands in its own line, so the error points at the
// class that refused the change, and the message is the interface name.
[[noreturn]] void throwImmutable(const char* interfaceName, int line) {
    domFail(KPL_ERR_IMMUTABLE_GEOMETRY, kPlace, line, interfaceName);
}

// The names and tags are arrays with a name because a string literal cannot be a template
// argument, and CDOMPolySegment takes both as template parameters.
const char kPolyLineName[] = "IDOMPolyLineSegment";
const char kPolyBezierName[] = "IDOMPolyBezierSegment";
const char kPolyQuadraticName[] = "IDOMPolyQuadraticBezierSegment";
const char kLineSegTag[] = "LineSeg";
const char kBezSegTag[] = "BezSeg";
const char kQuadSegTag[] = "QuadSeg";

// --- Create functions ------------------------------------------------------------

namespace {

// The lines the create functions report their errors at, whatever this file's
// layout: error texts carry them, so they stay the same from build to build.
namespace line {
constexpr int kArcArgs = 131, kArcCreate = 144;
constexpr int kPolyLineArgs = 153, kPolyLineCreate = 161;
constexpr int kPolyBezierArgs = 170, kPolyBezierCreate = 178;
constexpr int kPolyQuadArgs = 187, kPolyQuadCreate = 195;
constexpr int kFigureArgs = 206, kFigureCreate = 216;
constexpr int kRectArgs = 226, kRectCreate = 241;
constexpr int kGeometryArgs = 251, kGeometryCreate = 259;
constexpr int kAbbreviatedArgs = 268, kAbbreviatedCreate = 272;
constexpr int kEllipseArgs = 280;
}  // namespace line

// Last step of most create functions: makes the object through the factory and then gives it the
// record. No object from the factory and a record refused by init end in the same error, so a
// caller gets either an initialised object or an exception, not null.
template <class I>
shared_ptr<I> makeInitialised(IKPLClassFactory* factory, const CClassParams& record, int line) {
    shared_ptr<I> object = createInstance<I>(factory);
    if (!object || !object->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, line);
    return object;
}

// Common body of the three point-list create functions. The point count must be a multiple of the
// given number: 1 accepts every count, while 7 points with a multiple of 3 leave a remainder of 1
// and are refused. An empty list passes for all three, since 0 divides evenly.
template <class I>
shared_ptr<I> createPoly(IKPLClassFactory* factory, bool isStroked, const DOMPointVector& points, uint32_t multiple,
                         int argsLine, int createLine) {
    if (!factory || points.size() % multiple != 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, argsLine);
    typename I::Data record;
    record.isStroked = isStroked;
    record.points = points;
    return makeInitialised<I>(factory, record, createLine);
}

}  // namespace

shared_ptr<IDOMArcSegment> IDOMArcSegment::create(IKPLClassFactory* factory, bool isStroked,
                                                  const PointTmpl<double>& point, double width, double height,
                                                  double rotationAngle, bool isLargeArc, int32_t sweepDirection) {
    // The signs of width and height are not tested here; a negative one is reported later, when
    // getXRadius or getYRadius reads it.
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kArcArgs);
    Data record;
    record.point = point;
    record.width = width;
    record.height = height;
    record.rotationAngle = rotationAngle;
    record.isLargeArc = isLargeArc;
    record.isStroked = isStroked;
    record.sweepDirection = sweepDirection;
    return makeInitialised<IDOMArcSegment>(factory, record, line::kArcCreate);
}

shared_ptr<IDOMPolyLineSegment> IDOMPolyLineSegment::create(IKPLClassFactory* factory, bool isStroked,
                                                            const DOMPointVector& points) {
    // A poly-line takes one point per piece, so the multiple of 1 switches the count test off and
    // leaves the factory test.
    return createPoly<IDOMPolyLineSegment>(factory, isStroked, points, 1, line::kPolyLineArgs, line::kPolyLineCreate);
}

shared_ptr<IDOMPolyBezierSegment> IDOMPolyBezierSegment::create(IKPLClassFactory* factory, bool isStroked,
                                                                const DOMPointVector& points) {
    // Each cubic piece takes three points: two control points and its end. The start is not
    // stored, because it is the end of whatever came before.
    return createPoly<IDOMPolyBezierSegment>(factory, isStroked, points, 3, line::kPolyBezierArgs, line::kPolyBezierCreate);
}

shared_ptr<IDOMPolyQuadraticBezierSegment> IDOMPolyQuadraticBezierSegment::create(IKPLClassFactory* factory,
                                                                                  bool isStroked,
                                                                                  const DOMPointVector& points) {
    // Each quadratic piece takes two points, one control point and its end, so an odd count is
    // refused here. The init method of this type does not repeat that test.
    return createPoly<IDOMPolyQuadraticBezierSegment>(factory, isStroked, points, 2, line::kPolyQuadArgs, line::kPolyQuadCreate);
}

shared_ptr<IDOMPathFigure> IDOMPathFigure::create(IKPLClassFactory* factory, const PointTmpl<double>& startPoint,
                                                  bool isClosed, bool isFilled, const DOMSegmentVector& segments) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kFigureArgs);
    Data record;
    record.startPoint = startPoint;
    record.isClosed = isClosed;
    record.isFilled = isFilled;
    // Copies the list of pointers, not the segments, so the figure shares its segments with the
    // caller. A null entry makes init fail and so ends in the create error.
    record.segments = segments;
    return makeInitialised<IDOMPathFigure>(factory, record, line::kFigureCreate);
}

shared_ptr<IDOMPathGeometry> IDOMPathGeometry::create(IKPLClassFactory* factory, const DOMFigureVector& figures,
                                                      const CTransformMatrix<double>& transform, int32_t fillRule) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kGeometryArgs);
    Data record;
    record.fillRule = fillRule;
    record.transform = transform;
    // The figures are shared with the caller in the same way as a figure's segments. The transform
    // is stored beside them and is not applied to their points.
    record.figures = figures;
    return makeInitialised<IDOMPathGeometry>(factory, record, line::kGeometryCreate);
}

shared_ptr<IDOMPathGeometry> IDOMPathGeometry::createFromRect(IKPLClassFactory* factory, const RectTmpl<double>& rect,
                                                              bool closed, const CTransformMatrix<double>& transform) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kRectArgs);
    // The rectangle is kept as two opposite corners instead of a figure with segments. The factory
    // travels inside the record because init receives nothing else.
    CDOMRectPathGeometryData record;
    record.factory = factory;
    record.transform = transform;
    record.corner0 = PointTmpl<double>(rect.x, rect.y);
    // The second corner is derived from the size: x 10, y 20, width 30 and height 40 give the
    // corners (10, 20) and (40, 60).
    record.corner1 = PointTmpl<double>(rect.x + rect.width, rect.y + rect.height);
    record.fillRule = eDOMFillNonZero;
    record.firstEdgeHorizontal = true;
    record.closed = closed;
    // The class is named explicitly, because the interface alone would not tell the factory to
    // make the rectangle form of a path geometry.
    shared_ptr<IDOMPathGeometry> g = createInstance<IDOMPathGeometry>(factory, DOMClassID::CDOMRectPathGeometry);
    if (!g || !g->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, line::kRectCreate);
    return g;
}

shared_ptr<IDOMPathGeometry> IDOMPathGeometry::createEllipse(IKPLClassFactory* factory, const RectTmpl<double>& rect,
                                                             const CTransformMatrix<double>& transform) {
    // A negative size is an error, while a zero size goes on to the fallback below. A NaN also
    // gets past this test, since comparing it with 0 yields false.
    if (!factory || rect.width < 0 || rect.height < 0)
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kEllipseArgs);
    double X = rect.x, Y = rect.y, W = rect.width, H = rect.height;
    // A size that is not positive (a NaN included) gives the unit ellipse.
    if (!(W > 0 && H > 0)) X = 0, Y = 0, W = 1, H = 1;
    // 0.5 plus and minus half the circle constant.
    const double a = 0.7761423749333334, b = 0.22385762506666662;
    // Four cubic pieces of three points each, running from the top middle through the right,
    // bottom and left middles back to the top. For a rectangle at (0, 0) of 100 by 50, the first
    // piece leaves (50, 0), has its control points near (77.61, 0) and (100, 11.19) and ends at
    // (100, 25).
    const DOMPointVector points = {
        {X + a * W, Y},     {X + W, Y + b * H},     {X + W, Y + H / 2}, {X + W, Y + a * H},
        {X + a * W, Y + H}, {X + W / 2, Y + H},     {X + b * W, Y + H}, {X, Y + a * H},
        {X, Y + H / 2},     {X, Y + b * H},         {X + b * W, Y},     {X + W / 2, Y},
    };
    DOMSegmentVector segments;
    segments.push_back(IDOMPolyBezierSegment::create(factory, true, points));
    DOMFigureVector figures;
    // The start point must equal the last point of the list, the top middle, so that the outline
    // meets itself and closing it adds no visible edge.
    figures.push_back(IDOMPathFigure::create(factory, PointTmpl<double>(X + W / 2, Y), true, true, segments));
    return create(factory, figures, transform, eDOMFillEvenOdd);
}

shared_ptr<IDOMPathGeometry> IDOMPathGeometry::createFromAbbreviatedSyntax(IKPLClassFactory* factory,
                                                                           std::string_view text,
                                                                           const CTransformMatrix<double>& transform) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line::kAbbreviatedArgs);
    // The builder is made directly and not through the factory, which is handed to parse instead.
    // It still has to go through init before parse, and as it needs no settings it gets an empty
    // record.
    shared_ptr<CDOMAbbreviatedPathGeometryBuilder> builder = makeObject<CDOMAbbreviatedPathGeometryBuilder>();
    CClassParams none;
    if (!builder->init(none)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, line::kAbbreviatedCreate);
    shared_ptr<IDOMPathGeometry> out;
    builder->parse(out, factory, text, transform);
    return out;
}

// --- Point-list segments -------------------------------------------------------------

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
bool CDOMPolySegment<I, ID, Name, HashTag, Check>::init(const CClassParams& record) {
    // The record arrives as its base type, so the cast also checks that it belongs to this kind of
    // segment. Both tests come before the assignment, so a refused record leaves the segment
    // unchanged.
    const auto* d = dynamic_cast<const typename I::Data*>(&record);
    if (!d) return false;
    // Only the poly-Bezier refuses a record by its count; the quadratic's
    // create function checks its own.
    if (Check == 3 && d->points.size() % 3 != 0) return false;
    // Takes over the immutable flag along with the points. There is no checkMutable call here, so
    // init replaces the contents of a segment even if it was immutable before.
    m_data = *d;
    return true;
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
bool CDOMPolySegment<I, ID, Name, HashTag, Check>::clone(shared_ptr<IKPLObject>& out,
                                                         IKPLClassFactory* factory) const {
    // Copies by way of a record and init, with the immutable flag cleared so that the copy can be
    // edited. The count rule of init applies again: a poly-Bezier that holds 4 points at this
    // moment cannot be cloned and gives false.
    if (!makeCopyObject(out, factory, ID)) return false;
    typename I::Data record = m_data;
    record.immutable = false;
    return out->init(record);
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
void CDOMPolySegment<I, ID, Name, HashTag, Check>::checkMutable() const {
    // Every method that changes the segment calls this before it touches m_data, so a refused
    // change leaves nothing half done.
    if (m_data.immutable) throwImmutable(Name, __LINE__);
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
void CDOMPolySegment<I, ID, Name, HashTag, Check>::checkCount() const {
    // Points can be appended one at a time, so the count may be uneven while a segment is being
    // filled. That is why the test sits in the readers and not in appendPoint: after 4 points a
    // poly-Bezier throws on getPoints, after 6 it answers again. A Check of 0 turns both tests
    // off.
    if (Check == 3 && m_data.points.size() % 3 != 0) badPath(__LINE__, "Invalid number of points in a poly bezier");
    if (Check == 2 && m_data.points.size() % 2 != 0)
        badPath(__LINE__, "Invalid number of points in a quadratic bezier");
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
void CDOMPolySegment<I, ID, Name, HashTag, Check>::setStroked(bool stroked) {
    checkMutable();
    m_data.isStroked = stroked;
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
RectTmpl<double>& CDOMPolySegment<I, ID, Name, HashTag, Check>::getBounds(RectTmpl<double>& out,
                                                                          const PointTmpl<double>& start) const {
    // The box is built from the start and all stored points, control points included, so it
    // encloses the curve but can be larger. A cubic from (0, 0) with control points (0, 10) and
    // (10, 10) and end (10, 0) gives a box 10 high, while the curve itself rises to 7.5.
    checkCount();
    // Whatever the caller left in out has to go first, or the points would be merged into an old
    // rectangle. The same reference is returned so that the call can be used inside a larger
    // expression, as the figure does.
    out = RectTmpl<double>::emptyRect();
    out.includePoint(start);
    for (const PointTmpl<double>& p : m_data.points) out.includePoint(p);
    return out;
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
const PointTmpl<double>& CDOMPolySegment<I, ID, Name, HashTag, Check>::getEndPoint() const {
    // An empty segment has no end of its own, and calling back() on an empty list would be
    // undefined. Code that walks a figure must therefore deal with empty segments before asking
    // for the end point.
    if (m_data.points.empty()) badPath(__LINE__, "Cannot get end point of a segment that has no points");
    return m_data.points.back();
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
const DOMPointVector& CDOMPolySegment<I, ID, Name, HashTag, Check>::getPoints() const {
    checkCount();
    return m_data.points;
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
uint32_t CDOMPolySegment<I, ID, Name, HashTag, Check>::getNumPoints() const {
    checkCount();
    return m_data.points.size();
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
void CDOMPolySegment<I, ID, Name, HashTag, Check>::clearPoints() {
    // Clearing is the usual first step of refilling a segment. An empty list satisfies the count
    // rules, so the readers work in between, apart from getEndPoint.
    checkMutable();
    m_data.points.clear();
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
void CDOMPolySegment<I, ID, Name, HashTag, Check>::appendPoint(const PointTmpl<double>& point) {
    checkMutable();
    m_data.points.push_back(point);
}

template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
bool CDOMPolySegment<I, ID, Name, HashTag, Check>::computeHash(uint64_t& hash) {
    // The immutable flag is left out, so a segment and its editable clone hash alike. The tag
    // keeps a poly-line and a poly-Bezier with the same points apart.
    hash = 0;
    hashTag(HashTag, hash);
    // Widened to a fixed one-byte type before hashing, because the size of bool is up to the
    // compiler.
    const uint8_t stroked = m_data.isStroked;
    hashItem(stroked, hash);
    hashPoints(m_data.points, hash);
    return true;
}

// The member functions are defined in this source file and not in a header, so the three forms in
// use must be instantiated here for other files to link against them. The last argument is the
// Check value: 0 for no rule, otherwise the points per piece.
template class CDOMPolySegment<IDOMPolyLineSegment, DOMClassID::CDOMPolyLineSegment, kPolyLineName, kLineSegTag, 0>;
template class CDOMPolySegment<IDOMPolyBezierSegment, DOMClassID::CDOMPolyBezierSegment, kPolyBezierName,
                               kBezSegTag, 3>;
template class CDOMPolySegment<IDOMPolyQuadraticBezierSegment, DOMClassID::CDOMPolyQuadraticBezierSegment,
                               kPolyQuadraticName, kQuadSegTag, 2>;

shared_ptr<IKPLObject> CDOMPolyLineSegment::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPolyLineSegment>();
}

shared_ptr<IKPLObject> CDOMPolyBezierSegment::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPolyBezierSegment>();
}

shared_ptr<IKPLObject> CDOMPolyQuadraticBezierSegment::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPolyQuadraticBezierSegment>();
}

void CDOMPolyQuadraticBezierSegment::convertToCubic(shared_ptr<IDOMPolyBezierSegment>& out, IKPLClassFactory* factory,
                                                    const PointTmpl<double>& start) const {
    // Cleared first, so that a failed conversion cannot leave an earlier object in out. The start
    // has to be passed in because the segment does not store where it begins.
    out = nullptr;
    if (!convertQuadraticSegmentToCubic(start, *this, out, factory) || !out)
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Could not convert a quadratic path segment to a cubic");
}

// --- Arc -----------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMArcSegment::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMArcSegment>();
}

bool CDOMArcSegment::init(const CClassParams& record) { return initFromRecord(m_data, record); }

// Same scheme as the point-list segments: the record is copied, made editable and given to the new
// object.
bool CDOMArcSegment::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID())) return false;
    Data record = m_data;
    record.immutable = false;
    return out->init(record);
}

void CDOMArcSegment::checkMutable() const {
    if (m_data.immutable) throwImmutable("IDOMArcSegment", __LINE__);
}

void CDOMArcSegment::setStroked(bool stroked) {
    checkMutable();
    m_data.isStroked = stroked;
}

void CDOMArcSegment::setPoint(const PointTmpl<double>& point) {
    checkMutable();
    m_data.point = point;
}

double CDOMArcSegment::getXRadius() const {
    // A radius that came in through init has not been through setXRadius, so its sign is tested
    // again on reading. Callers can rely on a result that is not negative.
    if (m_data.width < 0) badPath(__LINE__, "Arc segment has negative X radius");
    return m_data.width;
}

void CDOMArcSegment::setXRadius(double radius) {
    // The argument is tested before the immutable flag, so a negative radius on an immutable arc
    // is reported as a bad argument.
    if (radius < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    checkMutable();
    m_data.width = radius;
}

double CDOMArcSegment::getYRadius() const {
    // Follows the same rule as the X radius: the value is refused when it is read, not when the
    // record is taken over.
    if (m_data.height < 0) badPath(__LINE__, "Arc segment has negative Y radius");
    return m_data.height;
}

void CDOMArcSegment::setYRadius(double radius) {
    if (radius < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    checkMutable();
    m_data.height = radius;
}

void CDOMArcSegment::setRotationAngle(double degrees) {
    checkMutable();
    m_data.rotationAngle = degrees;
}

void CDOMArcSegment::setLargeArc(bool large) {
    checkMutable();
    m_data.isLargeArc = large;
}

void CDOMArcSegment::setSweepDirection(int32_t direction) {
    checkMutable();
    m_data.sweepDirection = direction;
}

RectTmpl<double>& CDOMArcSegment::getBounds(RectTmpl<double>& out, const PointTmpl<double>& start) const {
    // The arc is turned into Bezier points first and the box is taken over those and the start.
    // Since control points count too, the box may be somewhat larger than the arc. Whether the
    // result is a line does not matter here, as the points are included either way.
    DOMPointVector points;
    bool isLine = false;
    if (!convertArcToBezierPoints(start, *this, points, isLine))
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to convert an arc segment to a simple segment type");
    out = RectTmpl<double>::emptyRect();
    out.includePoint(start);
    for (const PointTmpl<double>& p : points) out.includePoint(p);
    return out;
}

void CDOMArcSegment::convertToSimpleSegment(shared_ptr<IDOMPathSegment>& out, IKPLClassFactory* factory,
                                            const PointTmpl<double>& start) const {
    DOMPointVector points;
    bool isLine = false;
    if (!convertArcToBezierPoints(start, *this, points, isLine))
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to convert an arc segment to a simple segment type");
    // The conversion decides which kind of segment fits its points. The distinction is needed
    // because the poly-Bezier create function refuses counts that are not a multiple of 3, while a
    // poly-line takes any number. The stroked flag is carried over so that the replacement is
    // drawn like the arc.
    if (isLine)
        out = IDOMPolyLineSegment::create(factory, m_data.isStroked, points);
    else
        out = IDOMPolyBezierSegment::create(factory, m_data.isStroked, points);
}

bool CDOMArcSegment::computeHash(uint64_t& hash) {
    // Covers every field that shapes the arc, in a fixed order, and leaves out the immutable flag,
    // as the other segments do.
    hash = 0;
    hashTag("ArcSeg", hash);
    hashItem(m_data.point.x, hash);
    hashItem(m_data.point.y, hash);
    hashItem(m_data.width, hash);
    hashItem(m_data.height, hash);
    hashItem(m_data.rotationAngle, hash);
    const uint8_t large = m_data.isLargeArc, stroked = m_data.isStroked;
    hashItem(large, hash);
    hashItem(stroked, hash);
    hashItem(m_data.sweepDirection, hash);
    return true;
}

// --- Figure ------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMPathFigure::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPathFigure>();
}

namespace {

// Copies a record of type D whose list holds no null entry.
template <class D, class V>
bool initRefusingNulls(D& state, const CClassParams& record, V D::*list) {
    // Serves both figures and geometries; the member pointer says which list to search. The whole
    // list is checked before the state is replaced, so a null entry leaves the object as it was.
    // An empty list is accepted.
    const auto* d = dynamic_cast<const D*>(&record);
    if (!d) return false;
    for (const auto& element : d->*list)
        if (!element) return false;
    state = *d;
    return true;
}

}  // namespace

bool CDOMPathFigure::init(const CClassParams& record) { return initRefusingNulls(m_data, record, &Data::segments); }

bool CDOMPathFigure::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // A deep copy: each segment is cloned too, so editing the copy does not reach the segments of
    // the original. The record is filled field by field and the immutable flag is not carried
    // over. When the result is false, out is not a finished copy and must not be used.
    if (!makeCopyObject(out, factory, classID())) return false;
    Data record;
    record.startPoint = m_data.startPoint;
    record.isClosed = m_data.isClosed;
    record.isFilled = m_data.isFilled;
    // A segment that cannot be copied is error 2 from cloneAs, turned into false.
    const bool copied = absorbErrors([&] {
        for (const shared_ptr<IDOMPathSegment>& s : m_data.segments)
            record.segments.push_back(cloneAs<IDOMPathSegment>(s, factory));
        return true;
    });
    // The order matters: init runs after all segments have been cloned, so a list cut short by an
    // error is not given to the new figure.
    return copied && out->init(record);
}

void CDOMPathFigure::checkMutable() const {
    if (m_data.immutable) throwImmutable("IDOMPathFigure", __LINE__);
}

void CDOMPathFigure::setClosed(bool closed) {
    checkMutable();
    m_data.isClosed = closed;
}

void CDOMPathFigure::setStartPoint(const PointTmpl<double>& point) {
    checkMutable();
    m_data.startPoint = point;
}

void CDOMPathFigure::setFilled(bool filled) {
    checkMutable();
    m_data.isFilled = filled;
}

void CDOMPathFigure::clearSegments() {
    checkMutable();
    m_data.segments.clear();
}

void CDOMPathFigure::appendSegment(const shared_ptr<IDOMPathSegment>& segment) {
    // Refusing null here and in init keeps the list free of null entries. The segment itself is
    // shared, not copied, so a later change to it shows in this figure.
    if (!segment) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    checkMutable();
    m_data.segments.push_back(segment);
}

RectTmpl<double>& CDOMPathFigure::getBounds(RectTmpl<double>& out) const {
    // Segments do not know where they begin, so the current point is carried along. With a start
    // of (0, 0), a line to (10, 0) and then one to (10, 5), the second line gets (10, 0) as its
    // start. A figure without segments gives the empty rectangle, and its start point alone does
    // not count.
    out = RectTmpl<double>::emptyRect();
    PointTmpl<double> current = m_data.startPoint;
    for (const shared_ptr<IDOMPathSegment>& s : m_data.segments) {
        if (!s) badPath(__LINE__, "Null path segment found in path figure");
        RectTmpl<double> r;
        out.unionRect(s->getBounds(r, current));
        // Must follow the bounds call, which still needs the end of the previous segment as its
        // start.
        current = s->getEndPoint();
    }
    return out;
}

bool CDOMPathFigure::computeHash(uint64_t& hash) {
    hash = 0;
    hashTag("Figure", hash);
    hashItem(m_data.startPoint.x, hash);
    hashItem(m_data.startPoint.y, hash);
    const uint8_t closed = m_data.isClosed, filled = m_data.isFilled;
    hashItem(closed, hash);
    hashItem(filled, hash);
    for (const shared_ptr<IDOMPathSegment>& s : m_data.segments) {
        // Each segment adds its own hash to the running one, so their order counts. A null segment
        // or one that cannot be hashed makes the whole call fail, and the partial value then in
        // hash has no meaning.
        auto* h = dynamic_cast<IDOMHashable*>(s.get());
        if (!h || !hashHashable(h, &hash)) return false;
    }
    return true;
}

// --- What every geometry shares ------------------------------------------------------

bool CDOMGeometryBase::getRectangle(RectTmpl<double>& out) const {
    PointTmpl<double> c0, c1;
    bool horizontal = false, closed = false;
    // Relies on the isRectangle of the concrete geometry. When the answer is no, out is left
    // untouched.
    if (!isRectangle(c0, c1, horizontal, closed)) return false;
    // Including both corners in an empty rectangle puts them in order, whichever one the outline
    // starts at: (40, 60) and (10, 20) give the same box as (10, 20) and (40, 60).
    out = RectTmpl<double>::emptyRect();
    out.includePoint(c0);
    out.includePoint(c1);
    return true;
}

void CDOMGeometryBase::getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                    const CTransformMatrix<double>& matrix, float resolution) const {
    // The const_cast is needed because the function takes a pointer to a non-const geometry,
    // although this method is const itself.
    flattenPathGeometry(out, shared_ptr<IDOMPathGeometry>(const_cast<CDOMGeometryBase*>(this)), matrix, resolution,
                        factory);
}

void CDOMGeometryBase::makeShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory,
                                 const CTransformMatrix<double>& matrix, float resolution, const char* scanMessage,
                                 const char* function) const {
    // Scan conversion comes first, and its result is then wrapped in a shape object. The messages
    // are passed in by the concrete class so that errors and warnings name the geometry that was
    // asked.
    TulnShape* span = makeShapeFromGeometry(factory, shared_ptr<IDOMPathGeometry>(const_cast<CDOMGeometryBase*>(this)),
                                            matrix, resolution, 0);
    if (!span) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, scanMessage);
    IDOMShape::Data record;  // adopts the reference and drops it on the way out
    // The shape records the same resolution that the spans were made with, so the two must not be
    // changed separately.
    record.resolution = resolution;
    record.spanShape = span;
    shared_ptr<IDOMShape> shape = createInstance<IDOMShape>(factory);
    if (!shape || !shape->init(record)) {
        reportWarningMessage(function, "Could not initialise new shape!");
        throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    }
    // Assigned as the last step, so out keeps its old value if anything above throws.
    out = std::move(shape);
}

void CDOMGeometryBase::toFigureGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    DOMFigureVector figures = getFigures();
    // The loop variable is a reference, so each entry of the local list is replaced by its clone
    // and the result shares no figure with this geometry. A figure that cannot be cloned raises an
    // error here, unlike in clone, which turns it into false.
    for (shared_ptr<IDOMPathFigure>& f : figures) f = cloneAs<IDOMPathFigure>(f, factory);
    Data record;
    record.fillRule = getFillRule();
    // The transform is passed on as it is and not applied to the points, so the new geometry keeps
    // both separate.
    record.transform = getTransform();
    record.figures = std::move(figures);
    out = makeInitialised<IDOMPathGeometry>(factory, record, __LINE__);
}

// --- Figure-based geometry ---------------------------------------------------------------

shared_ptr<IKPLObject> CDOMPathGeometry::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPathGeometry>();
}

bool CDOMPathGeometry::init(const CClassParams& record) { return initRefusingNulls(m_data, record, &Data::figures); }

bool CDOMPathGeometry::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // The init call brings over the fill rule and the transform, but also the pointers to the
    // original figures. These are therefore cleared and replaced by clones below; without that
    // step, both geometries would share their figures.
    if (!makeCopyObject(out, factory, classID()) || !out->init(m_data)) return false;
    auto* copy = dynamic_cast<IDOMPathGeometry*>(out.get());
    if (!copy) return false;
    return absorbErrors([&] {
        copy->clearFigures();
        for (const shared_ptr<IDOMPathFigure>& f : m_data.figures) copy->appendFigure(cloneAs<IDOMPathFigure>(f, factory));
        return true;
    });
}

void CDOMPathGeometry::appendFigure(const shared_ptr<IDOMPathFigure>& figure) {
    // Together with init this keeps null out of the list. The figure is shared with the caller,
    // not copied.
    if (!figure) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_data.figures.push_back(figure);
}

void CDOMPathGeometry::toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory*) const {
    // This class already is a figure-based geometry, so out refers to this same object. Changes
    // made through out therefore show here; clone gives a separate one.
    out = shared_ptr<IDOMPathGeometry>(const_cast<CDOMPathGeometry*>(this));
}

void CDOMPathGeometry::getBounds(RectTmpl<double>& out, bool transformed) const {
    // The figures are united in their own coordinates and the matrix is applied once to the
    // finished box. Under a rotation the result can thus be larger than a box around the
    // transformed outline. No figures give the empty rectangle.
    out = RectTmpl<double>::emptyRect();
    for (const shared_ptr<IDOMPathFigure>& f : m_data.figures) {
        if (!f) badPath(__LINE__, "Null figure encountered");
        RectTmpl<double> r;
        out.unionRect(f->getBounds(r));
    }
    if (transformed) m_data.transform.transformRect(out);
}

namespace {

// The corner and edge tests of a rectangle of four points (p0 first corner, p2
// second); exact comparisons.
bool rectangleCorners(const PointTmpl<double>* p, PointTmpl<double>& c0, PointTmpl<double>& c1, bool& horizontal) {
    // The points (0, 0), (10, 0), (10, 5), (0, 5) take the first branch, with corners (0, 0) and
    // (10, 5) and a horizontal first edge. Going (0, 0), (0, 5), (10, 5), (10, 0) takes the second
    // branch and gives the same corners with a vertical first edge. Four equal points also pass,
    // as a vertical one without size. The corners are written before the tests, so they mean
    // something only when the result is true.
    c0 = p[0];
    c1 = p[2];
    if (p[0].x != p[1].x) {
        if (p[0].y != p[1].y || p[1].x != p[2].x || p[2].y != p[3].y || p[3].x != p[0].x) return false;
        horizontal = true;
    } else {
        if (p[1].y != p[2].y || p[3].y != p[0].y || p[3].x != p[2].x) return false;
        horizontal = false;
    }
    return true;
}

}  // namespace

bool rectangleFromPoints(const PointTmpl<double>* points, uint32_t count, PointTmpl<double>& c0,
                         PointTmpl<double>& c1, bool& horizontal) {
    // Four points are enough, as the edge back to the first one is implied. A fifth is accepted if
    // it repeats the first exactly, which is how an outline that returns to its start is written.
    if (count != 4 && !(count == 5 && points[4] == points[0])) return false;
    return rectangleCorners(points, c0, c1, horizontal);
}

bool CDOMPathGeometry::isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1, bool& firstEdgeHorizontal,
                                   bool& closed) const {
    firstEdgeHorizontal = false;
    closed = false;
    if (m_data.figures.size() != 1) return false;
    const shared_ptr<IDOMPathFigure>& figure = m_data.figures[0];
    if (!figure) badPath(__LINE__, "Null figure encountered in path geometry");
    // Reported separately and not required: an open figure with the right points still counts as a
    // rectangle, and the caller has to look at this flag if the missing edge matters.
    closed = figure->isClosed();
    PointTmpl<double> points[5];
    uint32_t count = 0;
    // The points are transformed before they are compared, so the answer is about the shape after
    // the matrix. A rectangle turned by 30 degrees is not one here.
    points[count++] = m_data.transform.transform(figure->getStartPoint());
    const DOMSegmentVector& segments = figure->getSegments();
    if (segments.empty()) return false;
    for (const shared_ptr<IDOMPathSegment>& s : segments) {
        if (!s) badPath(__LINE__, "Null segment encountered in path geometry");
        auto* line = dynamic_cast<const IDOMPolyLineSegment*>(s.get());
        // A single curve or arc settles the question, even if it happens to be straight. The
        // points may be spread over several poly-line segments.
        if (!line) return false;
        for (const PointTmpl<double>& p : line->getPoints()) {
            // The array holds five points, so a sixth ends the search before it could be written
            // past the end.
            if (count == 5) return false;
            points[count++] = m_data.transform.transform(p);
        }
    }
    return rectangleFromPoints(points, count, corner0, corner1, firstEdgeHorizontal);
}

void CDOMPathGeometry::getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory,
                                const CTransformMatrix<double>& matrix, float resolution) const {
    makeShape(out, factory, matrix, resolution, "Failed to scan convert path", "KPL::CDOMPathGeometry::getShape");
}

void CDOMPathGeometry::convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                                bool convertQuadratics, bool convertArcs) const {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IDOMPathGeometry> self(const_cast<CDOMPathGeometry*>(this));
    // Without any conversion wanted, out is this geometry itself and not a copy.
    if (!convertQuadratics && !convertArcs) {
        out = self;
        return;
    }
    shared_ptr<IDOMPathGeometry> result = createInstance<IDOMPathGeometry>(factory, classID());
    // Init carries over the fill rule and the transform together with the figures. The figures are
    // then removed, because the loop adds them back one by one, converted or as they were.
    if (!result || !result->init(m_data)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    result->clearFigures();
    bool anyChanged = false;
    for (const shared_ptr<IDOMPathFigure>& figure : m_data.figures) {
        if (!figure) badPath(__LINE__, "Null figure encountered in path geometry");
        // A new figure with the same settings but no segments is made for each original, because
        // the originals may be in use elsewhere and must not be changed. It is dropped again if
        // nothing in the figure needed converting.
        shared_ptr<IDOMPathFigure> copy =
            IDOMPathFigure::create(factory, figure->getStartPoint(), figure->isClosed(), figure->isFilled(), {});
        PointTmpl<double> current = figure->getStartPoint();
        bool changed = false;
        for (const shared_ptr<IDOMPathSegment>& segment : figure->getSegments()) {
            shared_ptr<IDOMPathSegment> appended = segment;
            switch (getPathSegmentType(segment.get())) {
                // Type 1 is the arc. Its replacement depends on where the arc begins, so the
                // current point has to be right at this moment: after a line from (0, 0) to (10,
                // 0) the arc is converted from (10, 0).
                case 1: {
                    shared_ptr<IDOMPathSegment> simple;
                    dynamic_cast<const IDOMArcSegment*>(segment.get())->convertToSimpleSegment(simple, factory,
                                                                                               current);
                    appended = simple;
                    changed = true;
                    break;
                }
                // Type 4 is the quadratic poly-Bezier, which likewise needs the current point for
                // the first of its cubic pieces.
                case 4: {
                    shared_ptr<IDOMPolyBezierSegment> cubic;
                    if (!convertQuadraticSegmentToCubic(
                            current, *dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(segment.get()), cubic,
                            factory) ||
                        !cubic)
                        domFail(KPL_ERR_GENERAL, kPlace, __LINE__,
                                "Could not convert a quadratic path segment to a cubic");
                    appended = cubic;
                    changed = true;
                    break;
                }
                default: break;
            }
            if (!appended) badPath(__LINE__, "Null segment encountered in path geometry");
            copy->appendSegment(appended);
            // An empty poly segment leaves the current point where it was.
            if (auto* poly = dynamic_cast<const IDOMPolyLineSegment*>(appended.get())) {
                if (poly->getNumPoints() == 0) continue;
            }
            // Taken from the segment that was appended, so the next piece starts exactly where the
            // converted one ends and not where the source segment said it would.
            current = appended->getEndPoint();
        }
        // A figure in which nothing was converted is shared with this geometry instead of being
        // duplicated. A caller that wants to edit the result must clone it first.
        result->appendFigure(changed ? copy : figure);
        anyChanged |= changed;
    }
    // If no figure changed, the work is dropped and out is this same object, so a caller can
    // compare pointers to see whether anything was converted.
    out = anyChanged ? result : self;
}

bool CDOMPathGeometry::computeHash(uint64_t& hash) {
    hash = 0;
    hashTag("PathGeometry", hash);
    // The matrix and the fill rule are part of the hash, so equal figures under different
    // transforms are told apart. As with a figure, a member that cannot be hashed makes the call
    // return false.
    hashMatrix(m_data.transform, &hash);
    hashItem(m_data.fillRule, hash);
    for (const shared_ptr<IDOMPathFigure>& f : m_data.figures) {
        auto* h = dynamic_cast<IDOMHashable*>(f.get());
        if (!h || !hashHashable(h, &hash)) return false;
    }
    return true;
}

// --- Matrix --------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMMatrix::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMMatrix>();
}

bool CDOMMatrix::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMMatrix::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // The record is passed on unchanged, and the second step runs only if the new object could be
    // made.
    return makeCopyObject(out, factory, classID()) && out->init(m_data);
}

}  // namespace KPL
