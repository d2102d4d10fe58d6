// The geometry classes and the path node.
#pragma once

#include <memory>

#include "dompath.h"
#include "kplhash.h"
#include "kpllock.h"

namespace KPL {

// --- Segments ------------------------------------------------------------------

// The three point-list segments share one body; Tag names the interface in
// errors, Check the point-count rule of reads (0 none, 2 pairs, 3 triples).
template <class I, const CClassID& ID, const char* Name, const char* HashTag, int Check>
class CDOMPolySegment : public I, public IDOMHashable {
public:
    // The static twin of getClassID, which gives the ID when there is no object at hand. ID is a
    // reference template argument, so it has to name a constant with static storage, as the
    // DOMClassID members used by the classes below do.
    static const CClassID& classID() { return ID; }

    CClassID getClassID() const override { return ID; }
    bool init(const CClassParams& record) override;
    // An editable copy.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool isStroked() const override { return m_data.isStroked; }
    void setStroked(bool stroked) override;
    // The start must be passed in because a segment keeps its own points but not the place where
    // the path enters it. Within a figure that place is the figure's start point for the first
    // segment, and the end point of the preceding segment for a later one.
    RectTmpl<double>& getBounds(RectTmpl<double>& out, const PointTmpl<double>& start) const override;
    const PointTmpl<double>& getEndPoint() const override;
    bool isImmutable() const override { return m_data.immutable; }
    // This goes one way: no setter turns the flag off again. Code that has to change a frozen
    // segment takes the editable copy from clone and works on that.
    void makeImmutable() override { m_data.immutable = true; }

    const DOMPointVector& getPoints() const override;
    uint32_t getNumPoints() const override;
    void clearPoints() override;
    void appendPoint(const PointTmpl<double>& point) override;

    bool computeHash(uint64_t& hash) override;

    // The points without the count check of getPoints.
    const DOMPointVector& rawPoints() const { return m_data.points; }

protected:
    // Check is a compile-time constant, so each instantiation carries one fixed rule. rawPoints
    // does not pass through here, which lets a caller look at a list that is still being filled,
    // such as a Bezier segment holding 2 of its 3 points.
    void checkCount() const;
    void checkMutable() const;
    // The record type comes from the interface, so one body serves differing Data types. Each of
    // them must offer at least isStroked, immutable and points, which the inline methods use. The
    // typename is required because the name depends on I.
    typename I::Data m_data;
};

// These arrays are template arguments, and a string literal cannot be one. Declared extern, each
// has a single address in the whole program, so every source file that names a segment class means
// the same instantiation. A plain const array would be private to each file and give each its own
// type.
extern const char kPolyLineName[];
extern const char kPolyBezierName[];
extern const char kPolyQuadraticName[];
extern const char kLineSegTag[];
extern const char kBezSegTag[];
extern const char kQuadSegTag[];

// Check is 0 because each point is the end of one line, so there are no groups to complete and no
// count to reject.
class CDOMPolyLineSegment
    : public CDOMPolySegment<IDOMPolyLineSegment, DOMClassID::CDOMPolyLineSegment, kPolyLineName, kLineSegTag, 0> {
public:
    // The template base has no creation entry. Each concrete class supplies its own, so the object
    // that is made has the concrete type.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
};

// Points are taken in threes: two control points, then the end of the curve. Under this rule 6
// points are two curves, while 7 leave one point over and fail the check.
class CDOMPolyBezierSegment : public CDOMPolySegment<IDOMPolyBezierSegment, DOMClassID::CDOMPolyBezierSegment,
                                                     kPolyBezierName, kBezSegTag, 3> {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
};

// Points are taken in pairs: one control point, then the end of the curve. 4 points are two
// curves, and 3 break the rule.
class CDOMPolyQuadraticBezierSegment
    : public CDOMPolySegment<IDOMPolyQuadraticBezierSegment, DOMClassID::CDOMPolyQuadraticBezierSegment,
                             kPolyQuadraticName, kQuadSegTag, 2> {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    // The start is needed because the cubic control points depend on it: they lie two thirds of
    // the way from each end of the curve to the quadratic control point. On one axis, start 0,
    // control 3 and end 6 give the cubic controls 2 and 4. For a later curve in the list the start
    // is the end of the curve before it.
    void convertToCubic(shared_ptr<IDOMPolyBezierSegment>& out, IKPLClassFactory* factory,
                        const PointTmpl<double>& start) const override;
};

// An arc in end-point form: it stores where the arc ends, two radii, a rotation and two choices,
// and takes the start from the caller when a computation needs it. Two ellipses of given radii can
// usually pass through the same two points, each offering a short and a long way round. The
// large-arc flag and the sweep direction together pick one of those four arcs.
class CDOMArcSegment : public IDOMArcSegment, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMArcSegment; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool isStroked() const override { return m_data.isStroked; }
    void setStroked(bool stroked) override;
    RectTmpl<double>& getBounds(RectTmpl<double>& out, const PointTmpl<double>& start) const override;
    const PointTmpl<double>& getEndPoint() const override { return m_data.point; }
    bool isImmutable() const override { return m_data.immutable; }
    void makeImmutable() override { m_data.immutable = true; }

    const PointTmpl<double>& getPoint() const override { return m_data.point; }
    void setPoint(const PointTmpl<double>& point) override;
    double getXRadius() const override;
    void setXRadius(double radius) override;
    double getYRadius() const override;
    void setYRadius(double radius) override;
    double getRotationAngle() const override { return m_data.rotationAngle; }
    // The angle is in degrees, so code that feeds it to the C++ trigonometric functions must
    // convert it to radians first: 90 becomes about 1.5708.
    void setRotationAngle(double degrees) override;
    bool isLargeArc() const override { return m_data.isLargeArc; }
    void setLargeArc(bool large) override;
    int32_t getSweepDirection() const override { return m_data.sweepDirection; }
    void setSweepDirection(int32_t direction) override;
    // The result is typed as the general segment interface, so a caller should ask the object for
    // its class and not assume one kind of curve. As with getBounds, the start is an argument
    // because the arc does not store it.
    void convertToSimpleSegment(shared_ptr<IDOMPathSegment>& out, IKPLClassFactory* factory,
                                const PointTmpl<double>& start) const override;

    bool computeHash(uint64_t& hash) override;

private:
    void checkMutable() const;
    Data m_data;
};

// --- Figure and figure-based geometry ------------------------------------------

class CDOMPathFigure : public IDOMPathFigure, public IDOMHashable {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPathFigure; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // Deep and editable: every segment copied.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    bool isClosed() const override { return m_data.isClosed; }
    void setClosed(bool closed) override;
    const PointTmpl<double>& getStartPoint() const override { return m_data.startPoint; }
    void setStartPoint(const PointTmpl<double>& point) override;
    bool isFilled() const override { return m_data.isFilled; }
    void setFilled(bool filled) override;
    // This returns the figure's own list and not a copy, so a reference that is kept shows later
    // appends and clears. Take a copy before looping if the loop changes the figure.
    const DOMSegmentVector& getSegments() const override { return m_data.segments; }
    uint32_t getNumSegments() const override { return m_data.segments.size(); }
    void clearSegments() override;
    void appendSegment(const shared_ptr<IDOMPathSegment>& segment) override;
    RectTmpl<double>& getBounds(RectTmpl<double>& out) const override;
    bool isImmutable() const override { return m_data.immutable; }
    // The flag covers the figure alone. The segments carry flags of their own, which this call
    // does not touch, so a segment reached through getSegments can still be editable unless it was
    // frozen separately.
    void makeImmutable() override { m_data.immutable = true; }

    bool computeHash(uint64_t& hash) override;

private:
    void checkMutable() const;
    Data m_data;
};

// What every geometry kind shares: the operations defined from the others.
class CDOMGeometryBase : public IDOMPathGeometry, public IDOMHashable {
public:
    // Being built on the other interface calls, this version fits any geometry kind that
    // implements them. A kind that can answer more directly overrides it, as CDOMRectPathGeometry
    // does.
    bool getRectangle(RectTmpl<double>& out) const override;
    void getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                      const CTransformMatrix<double>& matrix, float resolution) const override;

protected:
    // The shape of the geometry through the shape module; `place` and
    // `scanMessage` name the failure.
    void makeShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory, const CTransformMatrix<double>& matrix,
                   float resolution, const char* scanMessage, const char* function) const;
    // An editable figure-based copy of the figures (clones through the factory).
    void toFigureGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const;
};

// The editable kind: it owns a plain list of figures, and its fill rule, transform and list can be
// changed at any time. The compact kinds below report themselves immutable, and toPathGeometry is
// the call that yields a figure-based geometry from them. This class has no lock, so callers that
// share one between threads must arrange their own.
class CDOMPathGeometry : public CDOMGeometryBase {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPathGeometry; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // Deep and editable: every figure and segment copied.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    int32_t getFillRule() const override { return m_data.fillRule; }
    void setFillRule(int32_t fillRule) override { m_data.fillRule = fillRule; }
    const CTransformMatrix<double>& getTransform() const override { return m_data.transform; }
    void setTransform(const CTransformMatrix<double>& transform) override { m_data.transform = transform; }
    // Returned by value, so adding to or clearing the returned list leaves this geometry as it
    // was. The entries are shared pointers, though, so an edit made to a figure in the list is
    // seen here too.
    DOMFigureVector getFigures() const override { return m_data.figures; }
    uint32_t getNumFigures() const override { return m_data.figures.size(); }
    // This empties the list only; the fill rule and the transform stay, and the geometry can be
    // refilled with appendFigure.
    void clearFigures() override { m_data.figures.clear(); }
    void appendFigure(const shared_ptr<IDOMPathFigure>& figure) override;
    // This answers for the geometry itself. Its figures and segments may still be frozen one by
    // one, so an editable geometry does not imply editable contents; clone gives a copy that is
    // editable all the way down.
    bool isImmutable() const override { return false; }
    void toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const override;
    // The flag chooses whether the geometry's own transform is applied. That transform is separate
    // from the one on a path node, which the node applies afterwards to its finished box.
    void getBounds(RectTmpl<double>& out, bool transformed) const override;
    bool isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1, bool& firstEdgeHorizontal,
                     bool& closed) const override;
    void getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory, const CTransformMatrix<double>& matrix,
                  float resolution) const override;
    // The two flags are independent, so a consumer can have arcs replaced and keep quadratics, or
    // the reverse. The result goes to out and the method is const, so this geometry keeps its
    // original segments.
    void convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                  bool convertQuadratics, bool convertArcs) const override;

    bool computeHash(uint64_t& hash) override;

private:
    Data m_data;
};

// --- Compact geometries ------------------------------------------------------------

class CDOMPointsListPathGeometry : public CDOMGeometryBase {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPointsListPathGeometry; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // Shares nothing but the record's factory pointer.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    int32_t getFillRule() const override;
    void setFillRule(int32_t fillRule) override;
    const CTransformMatrix<double>& getTransform() const override;
    void setTransform(const CTransformMatrix<double>& transform) override;
    DOMFigureVector getFigures() const override;
    uint32_t getNumFigures() const override;
    void clearFigures() override;
    void appendFigure(const shared_ptr<IDOMPathFigure>& figure) override;
    // The answer concerns the figures. The fill rule and the transform still have setters, so code
    // that keeps results derived from them cannot rely on this value alone.
    bool isImmutable() const override { return true; }
    void toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const override;
    void getBounds(RectTmpl<double>& out, bool transformed) const override;
    bool isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1, bool& firstEdgeHorizontal,
                     bool& closed) const override;
    void getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory, const CTransformMatrix<double>& matrix,
                  float resolution) const override;
    void convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                  bool convertQuadratics, bool convertArcs) const override;
    void getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                      const CTransformMatrix<double>& matrix, float resolution) const override;

    // Not const, unlike most reads, which lets the result be kept in m_hash. The value stands for
    // the record as it was when hashed.
    bool computeHash(uint64_t& hash) override;

    // The record; read it under lockObject().
    const CDOMPointsListPathGeometryData& getData() const { return m_data; }
    // Const, so that a reader holding a const geometry can still lock it, which is why m_lock is
    // mutable. Take the lock before calling getData and hold it for as long as the returned
    // reference is in use, since the reference points into the live record.
    CKPLCriticalSection& lockObject() const { return m_lock; }

private:
    void computeBounds();
    mutable CKPLCriticalSection m_lock;
    CDOMPointsListPathGeometryData m_data;
    // These boxes and the hash below are derived from m_data. Code that changes the record has to
    // bring them up to date under the same lock, or later reads will describe the old shape.
    RectTmpl<double> m_bounds;
    RectTmpl<double> m_transformedBounds;
    // Since 0 doubles as the mark for a missing value, a record whose hash really came out as 0
    // would look uncomputed and be hashed again. That costs time but gives the same answer.
    uint64_t m_hash = 0;  // 0: not computed
};

// A geometry that is one rectangle, kept in a small record and not as figures and segments. It has
// no lock of its own, unlike the points-list kind, and its setters write straight into the record.
class CDOMRectPathGeometry : public CDOMGeometryBase {
public:
    static const CClassID& classID() { return DOMClassID::CDOMRectPathGeometry; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    int32_t getFillRule() const override { return m_data.fillRule; }
    // The record keeps the rule in one byte, so only values from 0 to 255 survive the round trip
    // through getFillRule: 1 comes back as 1, but 256 would come back as 0.
    void setFillRule(int32_t fillRule) override { m_data.fillRule = uint8_t(fillRule); }
    const CTransformMatrix<double>& getTransform() const override { return m_data.transform; }
    void setTransform(const CTransformMatrix<double>& transform) override { m_data.transform = transform; }
    DOMFigureVector getFigures() const override;
    // A constant, because the figure list of this kind is fixed. A caller can count figures
    // without having getFigures build them.
    uint32_t getNumFigures() const override { return 1; }
    void clearFigures() override;
    void appendFigure(const shared_ptr<IDOMPathFigure>& figure) override;
    // As with the points-list kind, this refers to the shape: setTransform and setFillRule above
    // still change the record.
    bool isImmutable() const override { return true; }
    void toPathGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory) const override;
    void getBounds(RectTmpl<double>& out, bool transformed) const override;
    bool isRectangle(PointTmpl<double>& corner0, PointTmpl<double>& corner1, bool& firstEdgeHorizontal,
                     bool& closed) const override;
    bool getRectangle(RectTmpl<double>& out) const override;
    void getShape(shared_ptr<IDOMShape>& out, IKPLClassFactory* factory, const CTransformMatrix<double>& matrix,
                  float resolution) const override;
    void convertQuadraticsAndArcs(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                  bool convertQuadratics, bool convertArcs) const override;
    void getFlattened(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                      const CTransformMatrix<double>& matrix, float resolution) const override;

    bool computeHash(uint64_t& hash) override;

    const CDOMRectPathGeometryData& getData() const { return m_data; }

private:
    CDOMRectPathGeometryData m_data;
};

// --- Builders --------------------------------------------------------------------

class CDOMPathGeometryBuilder : public IDOMPathGeometryBuilder {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPathGeometryBuilder; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // An empty builder (the elements are not copied).
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    // With isAbsolute false the point is an offset from the current point. Being virtual, this
    // call can be extended by a derived builder that keeps more state per figure, and the
    // abbreviated-syntax builder below does override it.
    void moveTo(const PointTmpl<double>& point, bool isAbsolute) override;
    void lineTo(const PointTmpl<double>& point, bool isAbsolute, bool isStroked) override;
    void cubicBezierTo(const PointTmpl<double>& control1, const PointTmpl<double>& control2,
                       const PointTmpl<double>& end, bool isAbsolute, bool isStroked) override;
    void quadraticBezierTo(const PointTmpl<double>& control, const PointTmpl<double>& end, bool isAbsolute,
                           bool isStroked) override;
    // size is not a position although it has the point type: it carries the two radii of the
    // ellipse. Only the end is a place on the path, so only the end can sensibly be relative.
    void arcTo(const PointTmpl<double>& size, double rotationAngle, bool isLargeArc, int32_t sweepDirection,
               const PointTmpl<double>& end, bool isAbsolute, bool isStroked) override;
    void closeFigure(bool isStroked) override;
    void createGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory, int32_t fillRule,
                        bool dropLoneMoves, const CTransformMatrix<double>& transform) override;
    PointTmpl<double> getFigureStart() const override;
    void parse(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory, std::string_view text,
               const CTransformMatrix<double>& transform) override;

    // The live list and not a snapshot: it grows with further drawing calls, and references to its
    // entries should not be kept across them.
    const DOMPointsList& getElements() const { return m_data.elements; }

protected:
    void append(int32_t type, bool stroked, const PointTmpl<double>& p);
    // In path syntax a relative point counts from the current point. With (10, 20) current, a
    // relative (5, -5) means (15, 15), while an absolute (5, -5) stays as it is.
    PointTmpl<double> resolve(const PointTmpl<double>& p, bool isAbsolute) const;
    // The caller passes its own line, so that an error can point at the drawing call that came too
    // early and not at this helper.
    void requireCurrentPoint(int line) const;

    // A separate flag is needed because every coordinate pair, (0, 0) included, is a valid current
    // point and none could stand for "no point yet".
    bool m_hasCurrentPoint = false;
    PointTmpl<double> m_currentPoint;
    // The same record type that CDOMPointsListPathGeometry holds, so the elements are gathered in
    // the form the compact geometry uses and need no figure objects on the way.
    CDOMPointsListPathGeometryData m_data;
};

// Adds the parser of the abbreviated path syntax.
class CDOMAbbreviatedPathGeometryBuilder : public CDOMPathGeometryBuilder {
public:
    bool init(const CClassParams& record) override;
    void moveTo(const PointTmpl<double>& point, bool isAbsolute) override;
    void parse(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory, std::string_view text,
               const CTransformMatrix<double>& transform) override;

private:
    bool m_smoothPending = false;
    // Rule 0 is a real choice in the path syntax, so m_fillRule alone could not tell a text that
    // asked for 0 from one that named no rule.
    bool m_fillRuleSet = false;
    // Smooth curve commands leave out their first control point, which is then the mirror image of
    // the last one about the current point. With the last control at (4, 2) and the current point
    // at (6, 6), the implied control is (8, 10).
    PointTmpl<double> m_lastControlPoint;
    uint8_t m_fillRule = 0;
};

// --- Matrix ------------------------------------------------------------------------

class CDOMMatrix : public IDOMMatrix {
public:
    static const CClassID& classID() { return DOMClassID::CDOMMatrix; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    const CTransformMatrix<double>& getMatrix() const override { return m_data.matrix; }
    void setMatrix(const CTransformMatrix<double>& matrix) override { m_data.matrix = matrix; }

private:
    Data m_data;
};

// --- Path node -----------------------------------------------------------------------

class CDOMPathNode : public IDOMPathNode {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPathNode; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CDOMPathNode();
    ~CDOMPathNode() override;
    // Frees the record of less common attributes, then the stroke record.
    void releaseRecords();

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMPathNode; }
    // The box is worked out anew on each call and returned by value. Nothing is cached, so a
    // change to the geometry, the clip or the stroke needs no invalidation here.
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    const CTransformMatrix<double>& getTransform() const override;
    void setTransform(const CTransformMatrix<double>& transform) override;
    float getOpacity() const override;
    void setOpacity(float opacity) override;
    int32_t getBlendMode() const override;
    void setBlendMode(int32_t blendMode) override;
    int32_t getEdgeMode() const override;
    void setEdgeMode(int32_t edgeMode) override;
    double getStrokeThickness() const override;
    void setStrokeThickness(double thickness) override;
    bool getZeroWidthHairline() const override;
    void setZeroWidthHairline(bool hairline) override;
    double getStrokeMiterLimit() const override;
    void setStrokeMiterLimit(double limit) override;
    int32_t getMiterStyle() const override;
    void setMiterStyle(int32_t style) override;
    double getStrokeDashOffset() const override;
    void setStrokeDashOffset(double offset) override;
    int32_t getStrokeLineJoin() const override;
    void setStrokeLineJoin(int32_t join) override;
    int32_t getStrokeStartLineCap() const override;
    void setStrokeStartLineCap(int32_t cap) override;
    int32_t getStrokeEndLineCap() const override;
    void setStrokeEndLineCap(int32_t cap) override;
    int32_t getStrokeDashCap() const override;
    void setStrokeDashCap(int32_t cap) override;
    bool getSnapsToDevicePixels() const override;
    void setSnapsToDevicePixels(bool snaps) override;
    KPLString getLanguage() const override;
    void setLanguage(std::u16string_view language) override;
    shared_ptr<IDOMTarget> getLinkTarget() const override;
    void setLinkTarget(const shared_ptr<IDOMTarget>& target) override;
    KPLString getAutomationName() const override;
    void setAutomationName(std::u16string_view name) override;
    KPLString getAutomationHelpText() const override;
    void setAutomationHelpText(std::u16string_view text) override;
    bool isDashed() const override;
    const DOMDashArray& getStrokeDashArray() const override;
    void setStrokeDashArray(const DOMDashArray& dashes) override;
    uint32_t getStrokeDashCount() const override;
    void clearDashArray() override;
    void appendDashValue(double value) override;
    shared_ptr<IDOMBrush> getFill() const override;
    void setFill(const shared_ptr<IDOMBrush>& fill) override;
    shared_ptr<IDOMBrush> getStroke() const override;
    void setStroke(const shared_ptr<IDOMBrush>& stroke) override;
    shared_ptr<IDOMBrush> getOpacityMask() const override;
    void setOpacityMask(const shared_ptr<IDOMBrush>& mask) override;
    shared_ptr<IDOMPathGeometry> getGeometry() const override;
    void setGeometry(const shared_ptr<IDOMPathGeometry>& geometry) override;
    shared_ptr<IDOMPathGeometry> getClip() const override;
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override;
    // Not const, because a node with nothing to split is returned itself and not as a copy.
    // Callers must therefore expect the result to be this very node.
    shared_ptr<IDOMNode> splitFillAndStroke(IKPLClassFactory* factory) override;
    void getShape(shared_ptr<IDOMShape>& out, const CTransformMatrix<double>& matrix, float resolution,
                  IKPLClassFactory* factory) override;
    bool getFillOverprint() const override;
    void setFillOverprint(bool on) override;
    bool getStrokeOverprint() const override;
    void setStrokeOverprint(bool on) override;
    bool getOverprintMode() const override;
    void setOverprintMode(bool mode) override;
    bool getStrokeAdjust() const override;
    void setStrokeAdjust(bool on) override;
    int32_t getRenderingIntent() const override;
    void setRenderingIntent(int32_t intent) override;
    int32_t getBlackPointCompensation() const override;
    void setBlackPointCompensation(int32_t value) override;

    // Whether the optional records exist (they are made only when needed).
    bool hasStrokeRecord() const;
    bool hasExtraRecord() const;

private:
    // The initial values here must match three other places: the fallbacks of the getters, the
    // comparisons in init and the defaults of Data. A node without this record answers from those,
    // so a mismatch would make a value change merely because the record came into being.
    struct StrokeRecord {
        double thickness = 1.0;
        double miterLimit = 10.0;
        shared_ptr<IDOMBrush> stroke;
        int32_t lineJoin = 0, startCap = 0, endCap = 0, dashCap = 0, miterStyle = 0;
        double dashOffset = 0;
        // The creation record does not carry the dashes, so init, clone and createStroked each
        // handle this array in a step of its own.
        DOMDashArray dashes;
    };
    // The same rule of matching defaults holds here: opacity 1, normal blending, no snapping, no
    // mask or link and empty strings are what the getters report when the record is absent.
    struct ExtraRecord {
        float opacity = 1.0f;
        int32_t blendMode = kDOMBlendModeNormal;
        bool snaps = false;
        shared_ptr<IDOMBrush> opacityMask;
        shared_ptr<IDOMTarget> linkTarget;
        KPLString language, automationName, automationHelpText;
    };
    // Makes the record on first use, so it belongs in setters; getters test m_stroke to avoid
    // creating one by reading. The caller must hold m_lock. Mind the names: stroke() is the
    // record, while the field stroke inside it is the brush.
    StrokeRecord& stroke();
    ExtraRecord& extra();
    // The node's values as a creation record (the dash array aside).
    Data record() const;

    // Mutable so that const getters can lock. It must allow the same thread to enter twice,
    // because splitFillAndStroke holds it while calling clone, which locks it again.
    mutable CKPLCriticalSection m_lock;
    CTransformMatrix<double> m_transform;
    shared_ptr<IDOMBrush> m_fill;
    shared_ptr<IDOMPathGeometry> m_geometry;
    shared_ptr<IDOMPathGeometry> m_clip;
    int32_t m_edgeMode = 0;
    bool m_zeroWidthHairline = false;
    bool m_overprintMode = false;
    bool m_fillOverprint = false;
    bool m_strokeOverprint = false;
    bool m_strokeAdjust = false;
    // Null means that every value in the record has its default. The node is the sole owner, so a
    // reference into a record ends when releaseRecords or init drops it.
    std::unique_ptr<StrokeRecord> m_stroke;
    std::unique_ptr<ExtraRecord> m_extra;
};

// The corner and edge tests of rectangle recognition over 4 points, or 5 whose
// last equals the first (exact comparisons).
bool rectangleFromPoints(const PointTmpl<double>* points, uint32_t count, PointTmpl<double>& corner0,
                         PointTmpl<double>& corner1, bool& firstEdgeHorizontal);

// The interface name of a segment or figure for error 513.
[[noreturn]] void throwImmutable(const char* interfaceName, int line);
// Error 513 "Compact IDOMPathFigure": the figure lists of the fixed kinds.
[[noreturn]] void throwImmutableCompact(int line);

}  // namespace KPL
