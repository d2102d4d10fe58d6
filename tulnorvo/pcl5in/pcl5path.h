// The outlines the PCL5 emulation paints and clips with: points added in the
// caller's space with the matrix to device space are stored mapped, so a
// path converts to one DOM geometry (a points list, or a rectangle when the
// outline is one) under any matrix later.
//
// Errors (place "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvopaths"): 2 a relative
// move, a line, curve or close without a current point, the queries without
// one, a close or subpath test without a move; 16 a null factory; 504 a
// geometry that cannot be made.
#pragma once

#include "dompath.h"
#include "kplgeometry.h"
#include "kplrcobject.h"

namespace TulnOrvo {

class IPcl5Path : public virtual KPL::IRCObject {
public:
    using Point = KPL::PointTmpl<double>;
    using Matrix = KPL::CTransformMatrix<double>;

    // A new empty path bound to the factory.
    static KPL::shared_ptr<IPcl5Path> create(KPL::IKPLClassFactory* factory);

    virtual KPL::shared_ptr<IPcl5Path> clone() const = 0;
    // The geometry drawn under the matrix lands on the stored points; null
    // for a singular matrix. Snap floors the points of moves, lines, closes
    // and curve ends. A rectangle outline becomes a rectangle geometry, when
    // closedRectangle is set only if it is closed and drawn all round.
    virtual KPL::shared_ptr<KPL::IDOMPathGeometry> getGeometry(const Matrix& m, int32_t fillRule, bool snap,
                                                               bool closedRectangle) const = 0;
    // The current point in the coordinates of the matrix ((0, 0) for a singular one).
    virtual Point getCurrentPoint(const Matrix& m) const = 0;
    virtual bool isAtSubpathStart() const = 0;
    // Device-space bounds of the stored points.
    virtual KPL::RectTmpl<double> getBounds(bool ignoreLoneMoves) const = 0;
    virtual void moveTo(const Point& p, const Matrix& m, bool absolute) = 0;
    virtual void lineTo(const Point& p, const Matrix& m, bool absolute, bool draw) = 0;
    virtual void curveTo(const Point& c1, const Point& c2, const Point& end, const Matrix& m, bool absolute,
                         bool draw) = 0;
    virtual void addRectangle(const Point& corner1, const Point& corner2, const Matrix& m, bool absolute,
                              bool draw) = 0;
    // The flag is not used.
    virtual void closePath(bool flag = false) = 0;

    // The stored elements, in device space.
    virtual const KPL::DOMPointsList& elements() const = 0;
    virtual bool hasCurrentPoint() const = 0;
};

// Made as KPL::CRCObjectSingle<CPcl5Path> by IPcl5Path::create.
class CPcl5Path : public IPcl5Path {
public:
    explicit CPcl5Path(KPL::IKPLClassFactory* factory);

    KPL::shared_ptr<IPcl5Path> clone() const override;
    KPL::shared_ptr<KPL::IDOMPathGeometry> getGeometry(const Matrix& m, int32_t fillRule, bool snap,
                                                       bool closedRectangle) const override;
    Point getCurrentPoint(const Matrix& m) const override;
    bool isAtSubpathStart() const override;
    KPL::RectTmpl<double> getBounds(bool ignoreLoneMoves) const override;
    void moveTo(const Point& p, const Matrix& m, bool absolute) override;
    void lineTo(const Point& p, const Matrix& m, bool absolute, bool draw) override;
    void curveTo(const Point& c1, const Point& c2, const Point& end, const Matrix& m, bool absolute,
                 bool draw) override;
    void addRectangle(const Point& corner1, const Point& corner2, const Matrix& m, bool absolute, bool draw) override;
    void closePath(bool flag = false) override;

    const KPL::DOMPointsList& elements() const override { return m_elements; }
    bool hasCurrentPoint() const override { return m_hasCurrent; }

private:
    Point map(const Point& p, const Matrix& m, bool absolute) const;
    const KPL::CDOMPointsListElement* lastMove() const;
    void append(int32_t type, const Point& p, uint8_t flag);

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::DOMPointsList m_elements;
    bool m_hasCurrent = false;
    Point m_current;
};

}  // namespace TulnOrvo
