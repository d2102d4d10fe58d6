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

#include <memory>

#include "dompath.h"
#include "kplgeometry.h"

namespace TulnOrvo {

class CPcl5Path {
public:
    using Point = KPL::PointTmpl<double>;
    using Matrix = KPL::CTransformMatrix<double>;

    static std::shared_ptr<CPcl5Path> create(KPL::IKPLClassFactory* factory);
    explicit CPcl5Path(KPL::IKPLClassFactory* factory);
    std::shared_ptr<CPcl5Path> clone() const { return std::make_shared<CPcl5Path>(*this); }

    void moveTo(const Point& p, const Matrix& m, bool absolute);
    void lineTo(const Point& p, const Matrix& m, bool absolute, bool draw);
    void curveTo(const Point& c1, const Point& c2, const Point& end, const Matrix& m, bool absolute, bool draw);
    void addRectangle(const Point& corner1, const Point& corner2, const Matrix& m, bool absolute, bool draw);
    void closePath();

    // The current point in the coordinates of the matrix ((0, 0) for a singular one).
    Point getCurrentPoint(const Matrix& m) const;
    bool isAtSubpathStart() const;
    // Device-space bounds of the stored points.
    KPL::RectTmpl<double> getBounds(bool ignoreLoneMoves) const;
    // The geometry drawn under the matrix lands on the stored points; null
    // for a singular matrix. Snap floors the points of moves, lines, closes
    // and curve ends. A rectangle outline becomes a rectangle geometry, when
    // closedRectangle is set only if it is closed and drawn all round.
    KPL::shared_ptr<KPL::IDOMPathGeometry> getGeometry(const Matrix& m, int32_t fillRule, bool snap,
                                                       bool closedRectangle) const;

    const KPL::DOMPointsList& elements() const { return m_elements; }
    bool hasCurrentPoint() const { return m_hasCurrent; }

private:
    Point map(const Point& p, const Matrix& m, bool absolute) const;
    const KPL::CDOMPointsListElement* lastMove() const;
    void append(int32_t type, const Point& p, uint8_t flag);

    KPL::IKPLClassFactory* m_factory;
    KPL::DOMPointsList m_elements;
    bool m_hasCurrent = false;
    Point m_current;
};

}  // namespace TulnOrvo
