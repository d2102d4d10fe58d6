// A divided shape: a region of device pixels at one resolution held as a
// quadtree of DOM shapes. Each node covers a cell; it holds one shape clipped
// to the cell (its leaf) or four quarters tiling the cell. A leaf past
// kMaxLeafSpans band records is cut into quarters unless its cell is narrower
// or lower than kMinSplitSize pixels, so the depth is bounded by the cell's
// size and every leaf stays cheap to combine.
//
// Nodes take no lock: one thread builds and uses a tree.
//
// Errors: place "common\\export\\dividedshape"; 16 for a null or
// incompatible argument, 99 for a broken tree ("Internal Error: Null
// subshape", "Invalid state in CDividedShape"); a DOM shape that cannot be
// copied is error 2.
#pragma once

#include <cstdint>
#include <memory>

#include "domshape.h"
#include "kplgeometry.h"
#include "kplvector.h"

namespace TulnOrvo {

class ITulnOrvo;

inline constexpr const char* kDividedShapePlace = "common\\export\\dividedshape";

class CDividedShape {
public:
    static constexpr uint32_t kMaxLeafSpans = 600;
    static constexpr int32_t kMinSplitSize = 20;

    using CShapeList = KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMShape>, 1>;

    // An empty, undivided node over the area; error 16 for a null factory or a
    // negative width or height. A zero width or height never takes a pixel.
    static std::shared_ptr<CDividedShape> create(const KPL::shared_ptr<ITulnOrvo>& factory,
                                                 const KPL::RectTmpl<int>& area, float resolution);
    // The four cells a split makes of an area, in quarter order: at the origin,
    // beside it along x, beside it along y, diagonally opposite. Odd sizes give
    // their extra pixel to the cells further from the origin.
    static void quarterAreas(const KPL::RectTmpl<int>& area, KPL::RectTmpl<int> (&quarters)[4]);

    CDividedShape();
    CDividedShape(const CDividedShape&) = delete;
    CDividedShape& operator=(const CDividedShape&) = delete;
    virtual ~CDividedShape();

    // A deep copy sharing nothing but the factory.
    std::shared_ptr<CDividedShape> clone() const;
    bool isEmpty() const;
    void updateBounds();
    // The up-to-date bounds, or the cell, against the shape's bounding box;
    // touching edges count.
    bool boundsTouch(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    bool areaTouches(const KPL::shared_ptr<KPL::IDOMShape>& shape) const;
    bool intersects(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    bool intersectsDivided(const std::shared_ptr<CDividedShape>& other);
    // Unites the shape, clipped to the cell; error 16 for another resolution.
    void addShape(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    void addDividedShape(const std::shared_ptr<CDividedShape>& other);
    void subtract(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    // A new divided shape over this one's bounds holding the common part.
    std::shared_ptr<CDividedShape> intersection(const KPL::shared_ptr<KPL::IDOMShape>& shape);
    // Appends the non-empty common parts of the shape with each leaf.
    void collectIntersections(const KPL::shared_ptr<KPL::IDOMShape>& shape, CShapeList& list);
    void splitIfComplex();
    // The whole region as one shape: an undivided node's own leaf (read only),
    // a new shape for a divided one; null when nothing was ever added.
    KPL::shared_ptr<KPL::IDOMShape> collectShape() const;

    const KPL::RectTmpl<int>& getArea() const { return m_area; }
    float getResolution() const { return m_resolution; }
    // Valid after updateBounds.
    const KPL::RectTmpl<int>& getBounds() const { return m_bounds; }
    bool isDivided() const { return m_divided; }
    const KPL::shared_ptr<KPL::IDOMShape>& getLeaf() const { return m_leaf; }
    const std::shared_ptr<CDividedShape>& getQuarter(int index) const { return m_quarters[index & 3]; }

private:
    KPL::IKPLClassFactory* classFactory() const;
    KPL::shared_ptr<KPL::IDOMShape> copyShape(const KPL::shared_ptr<KPL::IDOMShape>& shape) const;
    CDividedShape& quarter(int index, int line) const;

    KPL::shared_ptr<ITulnOrvo> m_factory;
    KPL::RectTmpl<int> m_area;
    float m_resolution = 0.0f;
    KPL::shared_ptr<KPL::IDOMShape> m_cellShape;
    KPL::RectTmpl<int> m_bounds;
    bool m_boundsDirty = false;
    bool m_divided = false;
    KPL::shared_ptr<KPL::IDOMShape> m_leaf;
    std::shared_ptr<CDividedShape> m_quarters[4];
};

}  // namespace TulnOrvo
