// The path a PCL XL graphics state carries, kept in page units (1/96 inch):
// every point is mapped through the state's CTM when it is added, and the
// DOM geometry made from it carries the inverse CTM, so that the node that
// holds it (with the CTM) keeps its content in user units. Also the shapes
// appended to it (rectangles, ellipses, round rectangles, arcs, chords and
// pies), given in user units.
#pragma once

#include <cstdint>

#include "dompath.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplvector.h"

namespace TulnOrvo {

class CPxlStream;

class CPxlPath {
public:
    using Point = KPL::PointTmpl<double>;
    using Matrix = KPL::CTransformMatrix<double>;

    // Binds the factory, clears the current point and empties the path;
    // error 16 without a factory.
    void reset(KPL::IKPLClassFactory* root);
    void moveTo(const Point& point, const Matrix& ctm);
    void moveToRel(const Point& vector, const Matrix& ctm);
    void lineTo(const Point& point, const Matrix& ctm);
    void curveTo(const Point& control1, const Point& control2, const Point& end, const Matrix& ctm);
    void arcTo(const Point& end, const Point& radii, bool largeArc, bool sweep, const Matrix& ctm);
    void closeSubPath();
    // Keeps a lone move at the current point (nothing without one).
    void newPath();
    // The current point in user units.
    Point getCurrentPoint(const Matrix& ctm) const;
    // The DOM geometry of the path, carrying the inverse CTM; null without a
    // current point or with a CTM that has no inverse.
    KPL::shared_ptr<KPL::IDOMPathGeometry> makeGeometry(const Matrix& ctm);
    void addRectangle(const Point& corner1, const Point& corner2, const Matrix& ctm);
    // One closed rectangle per x pair of every band of a DOM shape (a band
    // ends where the next begins), in the shape's pixels through the matrix;
    // "No shape!" for a null object or one that is no shape.
    void addShape(const KPL::shared_ptr<KPL::IKPLObject>& shape, const Matrix& matrix, CPxlStream& stream);

    // Puts the elements of another path in front of this one's (the page
    // rectangle in front of an exterior clip).
    void prependElements(const CPxlPath& other);

    bool hasCurrentPoint() const { return m_haveCurrentPoint; }
    const KPL::DOMPointsList& elements() const { return m_geometry.elements; }
    // Only moves (or nothing): a path that paints nothing.
    bool onlyMoves() const;

    int32_t fillRule = KPL::eDOMFillNonZero;
    int32_t exterior = 0;

private:
    void append(int32_t type, const Point& p);
    void requireCurrentPoint() const;

    KPL::IKPLClassFactory* m_root = nullptr;
    KPL::CDOMPointsListPathGeometryData m_geometry;
    bool m_haveCurrentPoint = false;
    Point m_currentPoint;
};

// The arc record shared by ArcPath, ChordPath and PiePath: the given points,
// box and direction, and the values the arc computation fills in.
struct CPxlArcParams {
    KPL::PointTmpl<double> start, end;
    KPL::CKPLVector<double, 1> box;  // x1, y1, x2, y2 as received
    bool clockwise = false;
    bool directionGiven = false;
    bool largeArc = false;
    KPL::PointTmpl<double> arcStart, arcEnd, centre, radii;
};

// Moves to the arc's start on the ellipse of the box and appends the arc
// (two halves when start and end coincide). A box of fewer than four values
// is error 17.
void appendEllipticalArc(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm);
// The shapes, each ending with a move to the box's first corner.
void appendPxlRectangle(CPxlPath& path, const double box[4], const KPL::CTransformMatrix<double>& ctm);
void appendPxlEllipse(CPxlPath& path, const double box[4], const KPL::CTransformMatrix<double>& ctm);
// False (nothing appended) for a negative corner dimension.
bool appendPxlRoundRectangle(CPxlPath& path, const double box[4], const KPL::PointTmpl<double>& ellipse,
                             const KPL::CTransformMatrix<double>& ctm);
void appendPxlChord(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm);
void appendPxlPie(CPxlPath& path, CPxlArcParams& arc, const KPL::CTransformMatrix<double>& ctm);

}  // namespace TulnOrvo
