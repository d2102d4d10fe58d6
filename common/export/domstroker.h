// Geometry services of the DOM: stroking a path into the outline it paints,
// flattening curves for a device resolution, converting arcs and quadratic
// curves into cubics (and cubics into quadratics), and the small type codes by
// which converters switch on DOM classes.
//
// Errors: places "common\\libstroker\\PathProbe" (stroker checks, 99) and
// "common\\libstroker\\pathflattener" (2, 16, 504, 512). Problems the
// routines can step over go to the warning reporter.
#pragma once

#include <cstdint>
#include <functional>

#include "dompath.h"

namespace KPL {

// --- Stroking ----------------------------------------------------------------------

// The outline of the stroke of `source` as a closed, filled, non-zero
// geometry in the same space as the source's transformed coordinates (its
// transform is the scale 1/s with s = sqrt|det matrix|, so the outline is
// computed at device precision). Thickness 0 strokes a hairline one device
// unit wide. miterStyle 1 bevels a miter join past the limit (for a positive
// thickness), otherwise it is clipped there. Dash values and the offset are
// multiples of the thickness (of a hairline: lengths of the source's space);
// dashes only count when some value is above 0. A pattern that would cross
// more than 2^19 dash boundaries along the path (of a cut outline below: along
// what can show) is drawn solid (after a warning). False when the factory is missing or a DOM object cannot be made
// or read.
bool generateStrokeGeometry(shared_ptr<IDOMPathGeometry>& result, const shared_ptr<IDOMPathGeometry>& source,
                            const CTransformMatrix<double>& matrix, double thickness, double miterLimit,
                            int32_t miterStyle, double dashOffset, const DOMDashArray& dashArray, int32_t lineJoin,
                            int32_t startCap, int32_t endCap, int32_t dashCap, IKPLClassFactory* factory);
// A copy of the node that fills its stroke outline with the stroke brush
// (completed, no stroke); the result is left empty, with success, when the
// node has no geometry, no figures or no stroke brush. The matrix maps the
// node's parent space to the page; the resolution scales it (dots per inch).
bool generateStrokePath(const shared_ptr<IDOMPathNode>& source, shared_ptr<IDOMPathNode>& result,
                        const CTransformMatrix<double>& matrix, float resolution, IKPLClassFactory* factory);
// The outline geometry of the node's stroke (as generateStrokePath would fill
// it, in the node's own space) handed to the sink in parts of a few thousand
// figures as it is made, so that a line of many dashes is never held whole.
// Nothing reaches the sink for a node without geometry, figures or stroke
// brush. False when the stroke fails or the sink answers false. With a
// visible rectangle (in the space of the matrix and resolution, where the
// outline lands), a dashed stroke is dashed only where its pen can reach the
// rectangle, its phase carried from each sub-path's start: elsewhere the
// outline may lack pieces that could never show there.
using StrokeOutlineSink = std::function<bool(const shared_ptr<IDOMPathGeometry>& part)>;
bool generateStrokeOutlineParts(const shared_ptr<IDOMPathNode>& source, const CTransformMatrix<double>& matrix,
                                float resolution, IKPLClassFactory* factory, const StrokeOutlineSink& sink,
                                const RectTmpl<double>* visible = nullptr);
// Whether some join of the node's stroke is cut by its miter limit: never for
// a limit of exactly 1, no stroke brush, a thickness not above 0, a join other
// than Miter or no geometry. Pieces without length make no join of their own
// (the stroke joins their neighbours); a curve's tangent at an end is its first
// control point away from that end.
bool strokeAffectedByMiterLimit(const shared_ptr<IDOMPathNode>& node, IKPLClassFactory* factory);
// The same for one figure, its points mapped by the matrix.
bool strokeFigureAffectedByMiterLimit(const shared_ptr<IDOMPathFigure>& figure, const CTransformMatrix<double>& matrix,
                                      double miterLimit, IKPLClassFactory* factory);
// True when a segment (or compact element) is not stroked, or one is missing.
bool geometryHasUnstrokedSegments(const shared_ptr<IDOMPathGeometry>& geometry);
// True when the node's dash array holds a value above 0.
bool pathNodeHasDashes(const IDOMPathNode* node);

// --- Flattening ----------------------------------------------------------------------

// The geometry with every curve replaced by lines within one output pixel:
// points in output pixels (matrix, then resolution / 96), the transform
// mapping them back. A geometry without curves comes back simplified (arcs
// and quadratics converted) in its own coordinates. Error 2 without factory,
// 16 for no geometry or a resolution not above 0.
void flattenPathGeometry(shared_ptr<IDOMPathGeometry>& out, const shared_ptr<IDOMPathGeometry>& source,
                         const CTransformMatrix<double>& matrix, float resolution, IKPLClassFactory* factory);
// One cubic as a polyline within one unit, from p0 to p3 (both included).
void flattenCubicToPoints(const PointTmpl<double>& p0, const PointTmpl<double>& p1, const PointTmpl<double>& p2,
                          const PointTmpl<double>& p3, DOMPointVector& out);

// --- Arc and Bezier conversions ------------------------------------------------------

// Appends the cubic points of the arc from `current` (three per curve, the
// current point not repeated), or sets isLine and stores the end point alone
// for a degenerate arc. False (with a warning) when the conversion fails.
bool convertArcToBezierPoints(const PointTmpl<double>& current, const IDOMArcSegment& arc, DOMPointVector& points,
                              bool& isLine);
// The endpoint form of an arc in the centre form of a PostScript arc: the
// circle (centre, radius), the angles in degrees, the direction (set:
// decreasing angles) and the matrix that maps the circle onto the ellipse.
int convertXPSArcToPSArc(const PointTmpl<double>& start, const PointTmpl<double>& end, double rx, double ry,
                         double rotationDegrees, bool largeArc, bool sweep, PointTmpl<double>& centre,
                         double& radius, double& angle1, double& angle2, bool& decreasing,
                         CTransformMatrix<double>& matrix, bool& isLine);
// Appends the cubics of a PostScript arc (split at every quarter turn); 0, or
// -1 (with a warning) for a non-finite result.
int tulnPSArcToBezierPoints(const PointTmpl<double>& centre, double radius, double angle1, double angle2,
                            bool decreasing, const CTransformMatrix<double>& matrix, DOMPointVector& points);
// One cubic of at most a quarter turn, angles in radians; 0 or -1.
int arcseg(const PointTmpl<double>& centre, double radius, double angle1, double angle2,
           const CTransformMatrix<double>& matrix, DOMPointVector& points);
// A new poly-Bezier with the quadratic's curves; false (with a warning) when
// it cannot be made.
bool convertQuadraticSegmentToCubic(const PointTmpl<double>& start, const IDOMPolyQuadraticBezierSegment& quadratic,
                                    shared_ptr<IDOMPolyBezierSegment>& cubic, IKPLClassFactory* factory);
// The two cubic control points of a quadratic (x1, y1, x2, y2); always true.
bool quadraticToCubicControlPoints(const PointTmpl<double>& p0, const PointTmpl<double>& control,
                                   const PointTmpl<double>& end, double* out);

// A cubic as a polynomial a t^3 + b t^2 + c t + p0.
struct CCubicPolynomial {
    PointTmpl<double> a, b, c, p0;
    static CCubicPolynomial fromPoints(const PointTmpl<double>& p0, const PointTmpl<double>& p1,
                                       const PointTmpl<double>& p2, const PointTmpl<double>& p3);
    PointTmpl<double> at(double t) const;
};
// The tangent line of a cubic at t: none (zero derivative), vertical (at x)
// or slope and intercept.
struct CCubicTangent {
    enum Kind { eNone, eVertical, eSloped } kind = eNone;
    double x = 0, slope = 0, intercept = 0;
};
void evaluateCubicTangent(const CCubicPolynomial& cubic, double t, PointTmpl<double>& point, CCubicTangent& tangent);
// Appends (control, end) pairs approximating the cubic on [t0, t1].
bool cubicToQuadratic(const CCubicPolynomial& cubic, double t0, double t1, DOMPointVector& points, int depth);
bool convertConicSegmentsInFigure(IKPLClassFactory* factory, const shared_ptr<IDOMPathFigure>& figure,
                                  shared_ptr<IDOMPathFigure>& result);
bool convertConicSegmentsInGeometry(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry,
                                    shared_ptr<IDOMPathGeometry>& result);
// Replaces the geometry by one whose cubics are quadratics; on failure the
// geometry stays as it was and the answer is false.
bool convertCubicSegmentsToQuadratic(IKPLClassFactory* factory, shared_ptr<IDOMPathGeometry>& geometry);

// --- Type codes ----------------------------------------------------------------------

// The code of a DOM object's class (content root 1 ... filtered image 36), 0
// for any class not listed; found by exact class identifier.
uint32_t getNodeType(const IKPLObject* object);
uint32_t getNodeType(const shared_ptr<IKPLObject>& object);
// 1 arc, 2 poly-line, 3 poly-Bezier, 4 poly-quadratic-Bezier, 0 otherwise.
uint32_t getPathSegmentType(const IDOMPathSegment* segment);

}  // namespace KPL
