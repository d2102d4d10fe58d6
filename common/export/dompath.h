// Path geometry and path nodes: the vector content of the DOM.
//
// A geometry is a list of figures (sub-paths), each a start point followed by
// segments (elliptical arc, poly-line, poly-Bezier, poly-quadratic-Bezier),
// with a fill rule and a transform. Three kinds answer IDOMPathGeometry: the
// figure-based geometry (editable), the rectangle geometry and the compact
// points-list geometry (both fixed: figure edits are error 513). A path node
// (node type 12) fills and/or strokes a geometry with brushes.
//
// Immutability: a segment or figure becomes immutable with makeImmutable (the
// compact geometries hand out only immutable ones); every later edit of it is
// error 513 "An attempt was made to edit an immutable geometry element: %1"
// naming its interface. Copies (clone) are always editable.
//
// Threads: segments, figures, figure-based and rectangle geometries take no
// lock: share them read-only (make them immutable first). The compact
// geometry and the path node guard their state with their own lock.
//
// Errors: place "dom\\dompath" (geometry, path nodes), "dom\\dompathbuilder"
// (the builder and the abbreviated syntax): 16 bad arguments, 504 creation
// failed, 512 "Bad path geometry was encountered: %1", 513 as above, 99 for
// failed conversions and scan conversion, 2 for a builder drawing without a
// current point.
#pragma once

#include <cstdint>
#include <string_view>

#include "dombrush.h"
#include "domnode.h"
#include "domtarget.h"
#include "kplgeometry.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

class IDOMPathSegment;
class IDOMPathFigure;

using DOMPointVector = CKPLVector<PointTmpl<double>, 1>;
using DOMSegmentVector = CKPLVector<shared_ptr<IDOMPathSegment>, 1>;
using DOMFigureVector = CKPLVector<shared_ptr<IDOMPathFigure>, 1>;
using DOMDashArray = CKPLVector<double, 1>;

// Fill rules of a geometry: 0 even-odd, any other value non-zero winding.
enum eDOMFillRule : int32_t { eDOMFillEvenOdd = 0, eDOMFillNonZero = 1 };
// Sweep direction of an arc: 0 clockwise (the positive-angle direction on a
// y-down page), anything else counter-clockwise.
enum eDOMSweepDirection : int32_t { eDOMSweepClockwise = 0, eDOMSweepCounterclockwise = 1 };
enum eDOMLineJoin : int32_t { eDOMLineJoinMiter = 0, eDOMLineJoinBevel = 1, eDOMLineJoinRound = 2 };
enum eDOMLineCap : int32_t {
    eDOMLineCapFlat = 0,
    eDOMLineCapSquare = 1,
    eDOMLineCapRound = 2,
    eDOMLineCapTriangle = 3,
};

// --- Segments ------------------------------------------------------------------

// A segment starts where the segment before it ends (or at the figure's start).
class IDOMPathSegment : public virtual IKPLObject {
public:
    virtual bool isStroked() const = 0;
    virtual void setStroked(bool stroked) = 0;
    // The rectangle of the start point and every point of the segment, control
    // points included (an arc by its Bezier points); returns out.
    virtual RectTmpl<double>& getBounds(RectTmpl<double>& out, const PointTmpl<double>& start) const = 0;
    // The last point (error 512 for a poly segment without points).
    virtual const PointTmpl<double>& getEndPoint() const = 0;
    virtual bool isImmutable() const = 0;
    // Never undone.
    virtual void makeImmutable() = 0;
};

// The fields shared by the three point-list segments.
struct CDOMPolySegmentFields : CClassParams {
    bool immutable = false;
    bool isStroked = true;
    DOMPointVector points;
};

// Straight lines to each point.
class IDOMPolyLineSegment : public IDOMPathSegment {
public:
    struct Data : CDOMPolySegmentFields {};
    static shared_ptr<IDOMPolyLineSegment> create(IKPLClassFactory* factory, bool isStroked,
                                                  const DOMPointVector& points);
    virtual const DOMPointVector& getPoints() const = 0;
    virtual uint32_t getNumPoints() const = 0;
    virtual void clearPoints() = 0;
    virtual void appendPoint(const PointTmpl<double>& point) = 0;
};

// Cubic Beziers, three points each (control 1, control 2, end). Reading the
// points of a count that is not a multiple of 3 is error 512.
class IDOMPolyBezierSegment : public IDOMPathSegment {
public:
    struct Data : CDOMPolySegmentFields {};
    // Error 16 for a count that is not a multiple of 3.
    static shared_ptr<IDOMPolyBezierSegment> create(IKPLClassFactory* factory, bool isStroked,
                                                    const DOMPointVector& points);
    virtual const DOMPointVector& getPoints() const = 0;
    virtual uint32_t getNumPoints() const = 0;
    virtual void clearPoints() = 0;
    virtual void appendPoint(const PointTmpl<double>& point) = 0;
};

// Quadratic Beziers, two points each (control, end).
class IDOMPolyQuadraticBezierSegment : public IDOMPathSegment {
public:
    struct Data : CDOMPolySegmentFields {};
    // Error 16 for an odd count.
    static shared_ptr<IDOMPolyQuadraticBezierSegment> create(IKPLClassFactory* factory, bool isStroked,
                                                             const DOMPointVector& points);
    virtual const DOMPointVector& getPoints() const = 0;
    virtual uint32_t getNumPoints() const = 0;
    virtual void clearPoints() = 0;
    virtual void appendPoint(const PointTmpl<double>& point) = 0;
    // The same curves as cubics (a new segment); error 99 when it cannot be made.
    virtual void convertToCubic(shared_ptr<IDOMPolyBezierSegment>& out, IKPLClassFactory* factory,
                                const PointTmpl<double>& start) const = 0;
};

// An elliptical arc in the XPS form: end point, radii, rotation, flags.
class IDOMArcSegment : public IDOMPathSegment {
public:
    struct Data : CClassParams {
        bool immutable = false;
        PointTmpl<double> point;  // end point
        double width = 0;         // x radius
        double height = 0;        // y radius
        double rotationAngle = 0; // degrees
        bool isLargeArc = false;
        bool isStroked = true;
        int32_t sweepDirection = eDOMSweepClockwise;
    };
    static shared_ptr<IDOMArcSegment> create(IKPLClassFactory* factory, bool isStroked, const PointTmpl<double>& point,
                                             double width, double height, double rotationAngle, bool isLargeArc,
                                             int32_t sweepDirection);
    virtual const PointTmpl<double>& getPoint() const = 0;
    virtual void setPoint(const PointTmpl<double>& point) = 0;
    // Error 512 for a stored negative radius; the setters refuse one with 16
    // (tested before immutability).
    virtual double getXRadius() const = 0;
    virtual void setXRadius(double radius) = 0;
    virtual double getYRadius() const = 0;
    virtual void setYRadius(double radius) = 0;
    virtual double getRotationAngle() const = 0;
    virtual void setRotationAngle(double degrees) = 0;
    virtual bool isLargeArc() const = 0;
    virtual void setLargeArc(bool large) = 0;
    virtual int32_t getSweepDirection() const = 0;
    virtual void setSweepDirection(int32_t direction) = 0;
    // A new poly-Bezier (or a one-point poly-line for a degenerate arc) from
    // the start point; error 99 when it cannot be made.
    virtual void convertToSimpleSegment(shared_ptr<IDOMPathSegment>& out, IKPLClassFactory* factory,
                                        const PointTmpl<double>& start) const = 0;
};

// --- Figures -------------------------------------------------------------------

class IDOMPathFigure : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        bool immutable = false;
        PointTmpl<double> startPoint;
        bool isClosed = false;
        bool isFilled = true;
        DOMSegmentVector segments;  // no null entries (init refuses them)
    };
    // Error 16 for a null factory, 504 when it cannot be made (a null segment).
    static shared_ptr<IDOMPathFigure> create(IKPLClassFactory* factory, const PointTmpl<double>& startPoint,
                                             bool isClosed, bool isFilled, const DOMSegmentVector& segments);

    virtual bool isClosed() const = 0;
    virtual void setClosed(bool closed) = 0;
    virtual const PointTmpl<double>& getStartPoint() const = 0;
    virtual void setStartPoint(const PointTmpl<double>& point) = 0;
    virtual bool isFilled() const = 0;
    virtual void setFilled(bool filled) = 0;
    virtual const DOMSegmentVector& getSegments() const = 0;
    virtual uint32_t getNumSegments() const = 0;
    virtual void clearSegments() = 0;
    // Error 16 for null.
    virtual void appendSegment(const shared_ptr<IDOMPathSegment>& segment) = 0;
    // The union of the segments' bounds (the start point alone is not
    // included: no segments, no bounds); returns out.
    virtual RectTmpl<double>& getBounds(RectTmpl<double>& out) const = 0;
    virtual bool isImmutable() const = 0;
    virtual void makeImmutable() = 0;
};

// --- Geometry ------------------------------------------------------------------

class IDOMPathGeometry : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        int32_t fillRule = eDOMFillEvenOdd;
        CTransformMatrix<double> transform;
        DOMFigureVector figures;  // no null entries (init refuses them)
    };
    // The figure-based geometry.
    static shared_ptr<IDOMPathGeometry> create(IKPLClassFactory* factory, const DOMFigureVector& figures,
                                               const CTransformMatrix<double>& transform, int32_t fillRule);
    // A rectangle geometry (non-zero, first edge horizontal).
    static shared_ptr<IDOMPathGeometry> createFromRect(IKPLClassFactory* factory, const RectTmpl<double>& rect,
                                                       bool closed, const CTransformMatrix<double>& transform);
    // The ellipse inscribed in the rectangle as four cubics (even-odd); a zero
    // width or height gives the unit ellipse; error 16 for a negative one.
    static shared_ptr<IDOMPathGeometry> createEllipse(IKPLClassFactory* factory, const RectTmpl<double>& rect,
                                                      const CTransformMatrix<double>& transform);
    // A compact geometry from the abbreviated path syntax (UTF-8), e.g.
    // "F1 M 10,10 L 20,10 Z"; errors 2 and 512 as the parser raises them.
    static shared_ptr<IDOMPathGeometry> createFromAbbreviatedSyntax(IKPLClassFactory* factory, std::string_view text,
                                                                    const CTransformMatrix<double>& transform);

    virtual int32_t getFillRule() const = 0;
    virtual void setFillRule(int32_t fillRule) = 0;
    // Maps the figures' coordinates into those of the geometry's user.
    virtual const CTransformMatrix<double>& getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& transform) = 0;
    // A new vector with one reference to each figure (compact geometries make
    // new immutable figures on every call).
    virtual DOMFigureVector getFigures() const = 0;
    virtual uint32_t getNumFigures() const = 0;
    // Error 513 "Compact IDOMPathFigure" for the fixed kinds.
    virtual void clearFigures() = 0;
    // Error 16 for null; 513 "Compact IDOMPathFigure" for the fixed kinds.
    virtual void appendFigure(const shared_ptr<IDOMPathFigure>& figure) = 0;
    // False for the figure-based kind, true for the fixed kinds.
    virtual bool isImmutable() const = 0;
    // An editable figure-based geometry of the same figures (this one itself
    // for the figure-based kind).
    virtual void toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const = 0;
    // The bounding rectangle (control points included), mapped through the
    // geometry's transform when `transformed` is set; empty without figures.
    virtual void getBounds(RectTmpl<double>& out, bool transformed) const = 0;
    // An axis-aligned rectangle of one figure (after the transform): its two
    // corners, whether its first edge is horizontal and whether it is closed.
    virtual bool isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1, bool& firstEdgeHorizontal,
                             bool& closed) const = 0;
    virtual bool getRectangle(RectTmpl<double>& out) const = 0;
    // The device pixels the geometry fills under the matrix (geometry user
    // space to the 1/96-inch page) at the resolution (pixels per inch).
    virtual void getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory,
                          const CTransformMatrix<double>& matrix, float resolution) const = 0;
    // A geometry without quadratic (cubics instead) and/or arc segments (cubics
    // or lines); this geometry itself when nothing needs replacing.
    virtual void convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                          bool convertQuadratics, bool convertArcs) const = 0;
    // A geometry of straight lines only, flattened to one output pixel under
    // the matrix at the resolution (dots per inch); see flattenPathGeometry.
    virtual void getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                              const CTransformMatrix<double>& matrix, float resolution) const = 0;
};

// --- Compact geometry ------------------------------------------------------------

// Element kinds of a compact geometry. A cubic is three eCurveTo elements
// (control 1, control 2, end), a quadratic two eQuadCurveTo elements, an arc
// three eArcTo elements: (x radius, y radius); (rotation in degrees, flags);
// end point, the flags a whole number 2 * large-arc + (sweep clockwise ? 1 : 0).
enum eDOMPointsListElementType : int32_t {
    eMoveTo = 0,
    eClose = 1,
    eLineTo = 2,
    eCurveTo = 3,
    eQuadCurveTo = 4,
    eArcTo = 5,
    eEndPath = 6,
};

struct CDOMPointsListElement {
    int32_t type = eMoveTo;
    // For eClose: non-zero closes the figure; 0 draws an unstroked line back
    // to its start instead.
    uint8_t isStroked = 1;
    double x = 0;
    double y = 0;
};

using DOMPointsList = CKPLVector<CDOMPointsListElement, 1>;

// The record of the compact geometry (inputs fill it themselves). The list
// ends with eEndPath; elements after it are ignored with a warning.
struct CDOMPointsListPathGeometryData : CClassParams {
    CTransformMatrix<double> transform;
    // Makes the figures and segments handed out; required (not counted).
    IKPLClassFactory* factory = nullptr;
    DOMPointsList elements;
    int32_t fillRule = eDOMFillEvenOdd;
    // A move not followed by a drawing element makes no figure.
    bool dropLoneMoves = false;

    // Fills an arc from the three eArcTo elements at index; false (with a
    // warning) when they are not there or the arc refuses a value.
    static bool initArcSegment(uint32_t index, const DOMPointsList& elements, IDOMArcSegment* arc, bool isStroked);
};

// The record of the rectangle geometry: corners (x0, y0) and (x1, y1).
struct CDOMRectPathGeometryData : CClassParams {
    IKPLClassFactory* factory = nullptr;  // required (not counted)
    CTransformMatrix<double> transform;
    PointTmpl<double> corner0;
    PointTmpl<double> corner1;
    uint8_t fillRule = eDOMFillNonZero;
    // The figure walks (x1, y0) first when set, (x0, y1) first otherwise.
    bool firstEdgeHorizontal = false;
    // When clear, the figure ends with a line back to its start instead.
    bool closed = false;
};

// Builds compact geometries from pen moves. A builder starts with no current
// point: the first drawing call must be an absolute move (drawing without a
// current point is error 2). createGeometry may be called any number of
// times; the builder keeps its elements. One thread at a time.
class IDOMPathGeometryBuilder : public virtual IKPLObject {
public:
    // A new empty builder (the factory is not used); null when it cannot init.
    static shared_ptr<IDOMPathGeometryBuilder> create(IKPLClassFactory* factory);

    // A relative point is offset by the current point. Consecutive moves collapse.
    virtual void moveTo(const PointTmpl<double>& point, bool isAbsolute) = 0;
    virtual void lineTo(const PointTmpl<double>& point, bool isAbsolute, bool isStroked) = 0;
    virtual void cubicBezierTo(const PointTmpl<double>& control1, const PointTmpl<double>& control2,
                               const PointTmpl<double>& end, bool isAbsolute, bool isStroked) = 0;
    virtual void quadraticBezierTo(const PointTmpl<double>& control, const PointTmpl<double>& end, bool isAbsolute,
                                   bool isStroked) = 0;
    // size holds (x radius, y radius); a relative arc offsets only its end.
    virtual void arcTo(const PointTmpl<double>& size, double rotationAngle, bool isLargeArc, int32_t sweepDirection,
                       const PointTmpl<double>& end, bool isAbsolute, bool isStroked) = 0;
    // Closes the figure (once; a second close in a row adds nothing).
    virtual void closeFigure(bool isStroked) = 0;
    virtual void createGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory, int32_t fillRule,
                                bool dropLoneMoves, const CTransformMatrix<double>& transform) = 0;
    // The point of the last move (error 512 without one).
    virtual PointTmpl<double> getFigureStart() const = 0;
    // Parses the abbreviated syntax and makes the geometry (the abbreviated
    // builder only; the plain builder answers error 100).
    virtual void parse(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory, std::string_view text,
                       const CTransformMatrix<double>& transform) = 0;
};

// A reference-counted holder of one matrix.
class IDOMMatrix : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        CTransformMatrix<double> matrix;
    };
    virtual const CTransformMatrix<double>& getMatrix() const = 0;
    virtual void setMatrix(const CTransformMatrix<double>& matrix) = 0;
};

// --- Path node -------------------------------------------------------------------

// A leaf that fills and/or strokes a geometry (node type 12). Every getter
// answers the default below for an attribute never set. Dash values and the
// dash offset are multiples of the stroke thickness.
class IDOMPathNode : public IDOMNode {
public:
    struct Data : CClassParams {
        float opacity = 1.0f;
        double strokeThickness = 1.0;
        double miterLimit = 10.0;
        int32_t lineJoin = eDOMLineJoinMiter;
        int32_t startLineCap = eDOMLineCapFlat;
        int32_t endLineCap = eDOMLineCapFlat;
        int32_t dashCap = eDOMLineCapFlat;
        // The miter treatment of the stroker for miter joins of a positive
        // thickness: 1 bevels a miter past the limit (PDF and PCL strokes), 0
        // clips it there (XPS and annotation appearances).
        int32_t strokeMode = 0;
        double dashOffset = 0.0;
        bool snapsToDevicePixels = false;
        KPLString language;
        KPLString automationName;
        KPLString automationHelpText;
        CTransformMatrix<double> transform;
        shared_ptr<IDOMTarget> linkTarget;
        shared_ptr<IDOMBrush> fill;
        shared_ptr<IDOMBrush> stroke;
        shared_ptr<IDOMBrush> opacityMask;
        shared_ptr<IDOMPathGeometry> geometry;
        shared_ptr<IDOMPathGeometry> clip;
        int32_t blendMode = kDOMBlendModeNormal;
        int32_t edgeMode = 0;  // 1: aliased
        // A thickness of 0 is the thinnest visible line (PDF) rather than none (XPS).
        bool zeroThicknessIsHairline = false;
        bool overprintMode = false;
        bool fillOverprint = false;
        bool strokeOverprint = false;
        // The stroke adjustment of the PDF or PostScript graphics state the
        // path was painted under.
        bool strokeAdjust = false;
    };

    // Error 16 for a null factory, 504 when the node cannot be made.
    static shared_ptr<IDOMPathNode> createFilled(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry,
                                                 const shared_ptr<IDOMBrush>& fill,
                                                 const CTransformMatrix<double>& transform,
                                                 const shared_ptr<IDOMPathGeometry>& clip, float opacity,
                                                 int32_t blendMode, int32_t edgeMode);
    // The dash array is appended value by value after init and then emptied.
    static shared_ptr<IDOMPathNode> createStroked(
        IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry, const shared_ptr<IDOMBrush>& stroke,
        const CTransformMatrix<double>& transform, const shared_ptr<IDOMPathGeometry>& clip, double strokeThickness,
        double miterLimit, int32_t lineJoin, int32_t startLineCap, int32_t endLineCap, int32_t dashCap,
        int32_t strokeMode, double dashOffset, DOMDashArray dashArray, bool zeroThicknessIsHairline, float opacity,
        int32_t blendMode, int32_t edgeMode);

    virtual const CTransformMatrix<double>& getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& transform) = 0;
    virtual float getOpacity() const = 0;
    // Error 16 outside 0 to 1.
    virtual void setOpacity(float opacity) = 0;
    virtual int32_t getBlendMode() const = 0;
    // Error 16 above 16.
    virtual void setBlendMode(int32_t blendMode) = 0;
    virtual int32_t getEdgeMode() const = 0;
    // Error 16 above 1.
    virtual void setEdgeMode(int32_t edgeMode) = 0;
    virtual double getStrokeThickness() const = 0;
    virtual void setStrokeThickness(double thickness) = 0;
    virtual bool getZeroWidthHairline() const = 0;
    virtual void setZeroWidthHairline(bool hairline) = 0;
    virtual double getStrokeMiterLimit() const = 0;
    virtual void setStrokeMiterLimit(double limit) = 0;
    // The stroke mode of the record; error 16 above 1.
    virtual int32_t getMiterStyle() const = 0;
    virtual void setMiterStyle(int32_t style) = 0;
    virtual double getStrokeDashOffset() const = 0;
    virtual void setStrokeDashOffset(double offset) = 0;
    virtual int32_t getStrokeLineJoin() const = 0;
    virtual void setStrokeLineJoin(int32_t join) = 0;
    virtual int32_t getStrokeStartLineCap() const = 0;
    virtual void setStrokeStartLineCap(int32_t cap) = 0;
    virtual int32_t getStrokeEndLineCap() const = 0;
    virtual void setStrokeEndLineCap(int32_t cap) = 0;
    virtual int32_t getStrokeDashCap() const = 0;
    virtual void setStrokeDashCap(int32_t cap) = 0;
    virtual bool getSnapsToDevicePixels() const = 0;
    virtual void setSnapsToDevicePixels(bool snaps) = 0;
    virtual KPLString getLanguage() const = 0;
    virtual void setLanguage(std::u16string_view language) = 0;
    virtual shared_ptr<IDOMTarget> getLinkTarget() const = 0;
    virtual void setLinkTarget(const shared_ptr<IDOMTarget>& target) = 0;
    virtual KPLString getAutomationName() const = 0;
    virtual void setAutomationName(std::u16string_view name) = 0;
    virtual KPLString getAutomationHelpText() const = 0;
    virtual void setAutomationHelpText(std::u16string_view text) = 0;
    // True when some dash value is greater than 0.
    virtual bool isDashed() const = 0;
    // A reference into the node (read it before the node changes).
    virtual const DOMDashArray& getStrokeDashArray() const = 0;
    virtual void setStrokeDashArray(const DOMDashArray& dashes) = 0;
    virtual uint32_t getStrokeDashCount() const = 0;
    virtual void clearDashArray() = 0;
    virtual void appendDashValue(double value) = 0;
    virtual shared_ptr<IDOMBrush> getFill() const = 0;
    virtual void setFill(const shared_ptr<IDOMBrush>& fill) = 0;
    virtual shared_ptr<IDOMBrush> getStroke() const = 0;
    virtual void setStroke(const shared_ptr<IDOMBrush>& stroke) = 0;
    virtual shared_ptr<IDOMBrush> getOpacityMask() const = 0;
    virtual void setOpacityMask(const shared_ptr<IDOMBrush>& mask) = 0;
    virtual shared_ptr<IDOMPathGeometry> getGeometry() const = 0;
    virtual void setGeometry(const shared_ptr<IDOMPathGeometry>& geometry) = 0;
    virtual shared_ptr<IDOMPathGeometry> getClip() const = 0;
    virtual void setClip(const shared_ptr<IDOMPathGeometry>& clip) = 0;
    // A node that fills and strokes becomes a group (a canvas for opacity or a
    // mask, a transparency group for another blend mode) holding a fill-only
    // and a stroke-only copy; any other node answers itself. This node is not
    // changed. Error 16 for a null factory.
    virtual shared_ptr<IDOMNode> splitFillAndStroke(IKPLClassFactory* factory) = 0;
    // The device pixels the node paints (fill, stroke outline, cut by its
    // clip) under the matrix (the node's parent space to the page) at the
    // resolution; error 2 when no shape can be made.
    virtual void getShape(shared_ptr<IDOMShape>& out, const CTransformMatrix<double>& matrix, float resolution,
                          IKPLClassFactory* factory) = 0;
    virtual bool getFillOverprint() const = 0;
    virtual void setFillOverprint(bool on) = 0;
    virtual bool getStrokeOverprint() const = 0;
    virtual void setStrokeOverprint(bool on) = 0;
    virtual bool getOverprintMode() const = 0;
    virtual void setOverprintMode(bool mode) = 0;
    // The interpreter's stroke adjustment for this path (off unless set).
    virtual bool getStrokeAdjust() const = 0;
    virtual void setStrokeAdjust(bool on) = 0;
    // The "RenderingIntent" and "BlackPointCompensation" node properties (-1: none).
    virtual int32_t getRenderingIntent() const = 0;
    virtual void setRenderingIntent(int32_t intent) = 0;
    virtual int32_t getBlackPointCompensation() const = 0;
    virtual void setBlackPointCompensation(int32_t value) = 0;
};

}  // namespace KPL
