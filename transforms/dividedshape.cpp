// Divided shapes: pixel regions as quadtrees of DOM shapes.
#include "dividedshape.h"

#include <algorithm>

#include "kplerror.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using KPL::IDOMShape;
using KPL::RectTmpl;
using KPL::shared_ptr;

namespace {

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kDividedShapePlace, line); }
[[noreturn]] void failText(int line, const char* text) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kDividedShapePlace, line, text);
}

constexpr const char* kNullSubshape = "Internal Error: Null subshape";

// Closed intervals: the two touch unless one lies wholly past the other.
bool rectTouches(const RectTmpl<int>& r, const RectTmpl<double>& s) {
    // Sums are widened to 64 bits because x plus width can pass the int range: x 2147483000 with
    // width 1000 ends at 2147484000, above the largest int.
    const double right = double(int64_t(r.x) + r.width), bottom = double(int64_t(r.y) + r.height);
    // Strict comparisons make a shared edge count as a touch: a rectangle from 0 to 10 touches a
    // shape that starts at 10.
    return !(double(r.x) > s.x + s.width || double(r.y) > s.y + s.height || s.x > right || s.y > bottom);
}

RectTmpl<int> truncated(const RectTmpl<double>& b) {
    return RectTmpl<int>(int(b.x), int(b.y), int(b.width), int(b.height));
}

}  // namespace

// Leaves a node without factory, cell shape or leaf; create and clone fill in the rest before they
// hand it out.
CDividedShape::CDividedShape() : m_area(RectTmpl<int>::emptyRect()), m_bounds(RectTmpl<int>::emptyRect()) {}

// The factory is released last, after the shapes that were created and cloned through it.
CDividedShape::~CDividedShape() {
    for (auto& q : m_quarters) q.reset();
    m_leaf.reset();
    m_cellShape.reset();
    m_factory.reset();
}

KPL::IKPLClassFactory* CDividedShape::classFactory() const { return m_factory.get(); }

// Copies before any in-place operation, since unite, intersect and subtract change the shape they
// are called on. A null shape, a failed clone and a clone of another type end in the same error.
shared_ptr<IDOMShape> CDividedShape::copyShape(const shared_ptr<IDOMShape>& shape) const {
    shared_ptr<KPL::IKPLObject> copy;
    if (!shape || !shape->clone(copy, classFactory()) || !copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
    shared_ptr<IDOMShape> result = KPL::objectCast<IDOMShape>(std::move(copy));
    if (!result) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
    return result;
}

// The caller passes its own line so that the error names the place that needed the quarter, not
// this helper. Callers use it where a divided node must have all four quarters.
CDividedShape& CDividedShape::quarter(int index, int line) const {
    if (!m_quarters[index]) failText(line, kNullSubshape);
    return *m_quarters[index];
}

// A zero width or height is accepted; negative sizes and a null factory are refused. The new node
// is an undivided leaf without shape, so its empty bounds are already exact and start out not
// dirty.
std::shared_ptr<CDividedShape> CDividedShape::create(const shared_ptr<ITulnOrvo>& factory, const RectTmpl<int>& area,
                                                     float resolution) {
    auto node = std::make_shared<CDividedShape>();
    if (!factory || area.width < 0 || area.height < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    node->m_factory = factory;
    node->m_bounds = RectTmpl<int>::emptyRect();
    node->m_boundsDirty = false;
    node->m_area = area;
    node->m_resolution = resolution;
    // The node's area as a shape: addShape clips to it what a leaf takes in.
    node->m_cellShape = IDOMShape::create(node->classFactory(), resolution, area);
    node->m_divided = false;
    return node;
}

// The left and top halves round down and the others take the remainder, so the quarters tile the
// area without gap or overlap. An area at 0,0 of 101 by 7 gives widths 50 and 51 and heights 3 and
// 4, with the last quarter at 50,3.
void CDividedShape::quarterAreas(const RectTmpl<int>& area, RectTmpl<int> (&quarters)[4]) {
    const int a = area.width / 2, b = area.height / 2;
    quarters[0] = RectTmpl<int>(area.x, area.y, a, b);
    quarters[1] = RectTmpl<int>(area.x + a, area.y, area.width - a, b);
    quarters[2] = RectTmpl<int>(area.x, area.y + b, a, area.height - b);
    quarters[3] = RectTmpl<int>(area.x + a, area.y + b, area.width - a, area.height - b);
}

// Copies the whole subtree, so that changes to either tree leave the other as it was; the factory
// alone is shared. The dirty flag goes along with the bounds, so stale bounds are recomputed in
// the copy when first needed. A node without cell shape makes copyShape throw.
std::shared_ptr<CDividedShape> CDividedShape::clone() const {
    auto copy = std::make_shared<CDividedShape>();
    copy->m_factory = m_factory;
    copy->m_area = m_area;
    copy->m_resolution = m_resolution;
    copy->m_cellShape = copyShape(m_cellShape);
    copy->m_bounds = m_bounds;
    copy->m_boundsDirty = m_boundsDirty;
    copy->m_divided = m_divided;
    if (m_leaf) copy->m_leaf = copyShape(m_leaf);
    for (int i = 0; i < 4; ++i)
        if (m_quarters[i]) copy->m_quarters[i] = m_quarters[i]->clone();
    return copy;
}

// Asks the leaves and not the bounds, so it needs no updateBounds and can be const. A missing
// quarter counts as empty here instead of raising an error.
bool CDividedShape::isEmpty() const {
    if (m_divided) {
        for (const auto& q : m_quarters)
            if (q && !q->isEmpty()) return false;
        return true;
    }
    return !m_leaf || m_leaf->isEmpty();
}

// Recomputes bounds on demand, going down only into quarters that are dirty themselves. The early
// return does not look at the quarters, so whatever changes a quarter must also mark its parent
// dirty.
void CDividedShape::updateBounds() {
    if (!m_boundsDirty) return;
    if (m_divided) {
        RectTmpl<int> b = RectTmpl<int>::emptyRect();
        for (int i = 0; i < 4; ++i) {
            CDividedShape& q = quarter(i, __LINE__);
            q.updateBounds();
            b.unionRect(q.m_bounds);
        }
        m_bounds = b;
    } else if (m_leaf) {
        m_bounds = truncated(m_leaf->getBounds());
    } else {
        m_bounds = RectTmpl<int>::emptyRect();
    }
    m_boundsDirty = false;
}

// A cheap first test: true means only that the rectangles touch, and the shapes may still have
// nothing in common.
bool CDividedShape::boundsTouch(const shared_ptr<IDOMShape>& shape) {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    updateBounds();
    return rectTouches(m_bounds, shape->getBounds());
}

// Tests the cell's fixed area and not the bounds, because an added shape may lie outside what the
// node holds so far; an empty node would otherwise take in nothing.
bool CDividedShape::areaTouches(const shared_ptr<IDOMShape>& shape) const {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return rectTouches(m_area, shape->getBounds());
}

bool CDividedShape::intersects(const shared_ptr<IDOMShape>& shape) {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (shape->isEmpty() || !boundsTouch(shape)) return false;
    if (!m_divided) return m_leaf && m_leaf->intersects(shape);
    for (int i = 0; i < 4; ++i)
        if (quarter(i, __LINE__).intersects(shape)) return true;
    return false;
}

// Goes down this tree to its leaves and hands each leaf as a plain shape to the other tree's
// intersects, which then goes down that one. The rectangle test at each level drops branches that
// lie apart.
bool CDividedShape::intersectsDivided(const std::shared_ptr<CDividedShape>& other) {
    if (!other) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (other->isEmpty()) return false;
    updateBounds();
    other->updateBounds();
    const RectTmpl<int>& a = m_bounds;
    const RectTmpl<int>& b = other->m_bounds;
    if (a.isEmpty() || b.isEmpty()) return false;
    const int64_t across = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width) - std::max(a.x, b.x);
    const int64_t down = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height) - std::max(a.y, b.y);
    // Zero is let through, as in rectTouches: spans 0 to 10 and 10 to 15 give min(10, 15) - max(0,
    // 10) = 0, and the shapes themselves decide.
    if (across < 0 || down < 0) return false;
    if (m_divided) {
        for (int i = 0; i < 4; ++i)
            if (quarter(i, __LINE__).intersectsDivided(other)) return true;
        return false;
    }
    return m_leaf && other->intersects(m_leaf);
}

// The resolution must be exactly the node's own. The caller's shape stays unchanged, since a leaf
// works on a clipped copy.
void CDividedShape::addShape(const shared_ptr<IDOMShape>& shape) {
    if (!shape || shape->getResolution() != m_resolution) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (shape->isEmpty() || !areaTouches(shape)) return;
    if (!m_divided) {
        shared_ptr<IDOMShape> part = copyShape(shape);
        part->intersect(m_cellShape);
        if (part->isEmpty()) return;
        if (m_leaf)
            m_leaf->unite(part);
        else
            m_leaf = part;
        // Bounds that are up to date grow by the new part; dirty ones are left for updateBounds,
        // which reads the whole leaf anyway.
        if (!m_boundsDirty) m_bounds.unionRect(truncated(part->getBounds()));
        splitIfComplex();
        return;
    }
    for (int i = 0; i < 4; ++i) {
        CDividedShape& q = quarter(i, __LINE__);
        // A shape that crosses or merely touches an inner edge goes to several quarters; the
        // clipping in each leaf keeps just the part that belongs there.
        if (q.areaTouches(shape)) q.addShape(shape);
    }
    m_boundsDirty = true;
}

// Adds the other tree leaf by leaf, so the two may cover different areas and be divided
// differently: each leaf is clipped and split anew on this tree's grid. The emptiness test also
// guarantees that an undivided node reaching addShape has a leaf.
void CDividedShape::addDividedShape(const std::shared_ptr<CDividedShape>& other) {
    if (!other) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (other->isEmpty()) return;
    if (other->m_divided) {
        for (const auto& q : other->m_quarters) addDividedShape(q);
    } else {
        addShape(other->m_leaf);
    }
}

void CDividedShape::subtract(const shared_ptr<IDOMShape>& shape) {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (shape->isEmpty() || !boundsTouch(shape)) return;
    if (!m_divided) {
        if (!m_leaf) return;
        // Removal can shrink the bounds, which cannot be worked out from the old rectangle, so
        // they are recomputed later.
        m_boundsDirty = true;
        m_leaf->subtract(shape);
        // Taking pixels away can raise the span count, as a hole cuts one span in two, so the
        // limit is checked here too.
        splitIfComplex();
        return;
    }
    m_boundsDirty = true;
    // Quarters are not joined again: a node emptied by subtraction stays divided.
    for (int i = 0; i < 4; ++i) quarter(i, __LINE__).subtract(shape);
}

// Appends to the list without clearing it, at most one new shape per leaf. A shape lying across
// several leaves therefore comes back in pieces, which share nothing with the tree.
void CDividedShape::collectIntersections(const shared_ptr<IDOMShape>& shape, CShapeList& list) {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!boundsTouch(shape)) return;
    if (m_divided) {
        for (int i = 0; i < 4; ++i) quarter(i, __LINE__).collectIntersections(shape, list);
        return;
    }
    if (!m_leaf) return;
    shared_ptr<IDOMShape> part = copyShape(shape);
    part->intersect(m_leaf);
    if (!part->isEmpty()) list.push_back(part);
}

std::shared_ptr<CDividedShape> CDividedShape::intersection(const shared_ptr<IDOMShape>& shape) {
    if (!shape) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CShapeList parts;
    // Must run before create reads m_bounds, because its boundsTouch call brings them up to date.
    collectIntersections(shape, parts);
    std::shared_ptr<CDividedShape> result = create(m_factory, m_bounds, m_resolution);
    for (uint32_t i = 0; i < parts.size(); ++i) result->addShape(parts[i]);
    return result;
}

// Expects an undivided node with a leaf. The quarters split themselves further through addShape;
// this ends because the sides halve each time and a cell with either side below kMinSplitSize
// keeps its leaf, however many spans that has.
void CDividedShape::splitIfComplex() {
    if (m_divided) failText(__LINE__, "Invalid state in CDividedShape");
    if (!m_leaf) failText(__LINE__, "Invalid state in CDividedShape; null shape");
    int32_t count = 0;
    m_leaf->getSpans(count);
    if (uint32_t(count) <= kMaxLeafSpans) return;
    if (m_area.width < kMinSplitSize || m_area.height < kMinSplitSize) return;
    RectTmpl<int> areas[4];
    quarterAreas(m_area, areas);
    // Built aside first: if a quarter fails to build, this node is still a complete leaf.
    std::shared_ptr<CDividedShape> quarters[4];
    for (int i = 0; i < 4; ++i) {
        quarters[i] = create(m_factory, areas[i], m_resolution);
        quarters[i]->addShape(m_leaf);
    }
    for (int i = 0; i < 4; ++i) m_quarters[i] = std::move(quarters[i]);
    m_leaf.reset();
    m_divided = true;
}

// An undivided node returns its own leaf, which may be null and which the caller must not change;
// a divided node returns a newly built shape, or null when no quarter has one.
shared_ptr<IDOMShape> CDividedShape::collectShape() const {
    if (!m_divided) return m_leaf;
    shared_ptr<IDOMShape> whole;
    for (const auto& q : m_quarters) {
        if (!q) continue;
        shared_ptr<IDOMShape> part = q->collectShape();
        if (!part) continue;
        // The first part may be a quarter's own leaf, so it is copied before the others are united
        // into it.
        if (!whole)
            whole = copyShape(part);
        else
            whole->unite(part);
    }
    return whole;
}

}  // namespace TulnOrvo
