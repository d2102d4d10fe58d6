#include <algorithm>
#include <cmath>
#include <limits>

#include "domcopy.h"
#include "domfragmentimpl.h"
#include "domnodesingle.h"

namespace KPL {

namespace {

constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

int32_t clampToInt(int64_t v) { return int32_t(v < kIntMin ? kIntMin : (v > kIntMax ? kIntMax : v)); }

// Toward zero, held to the 32-bit range (a value that is not a number gives 0).
int32_t truncateToInt(double v) {
    if (!(v == v)) return 0;
    if (v <= double(kIntMin)) return int32_t(kIntMin);
    if (v >= double(kIntMax)) return int32_t(kIntMax);
    return int32_t(std::trunc(v));
}

// An empty rectangle stays empty: truncating a width of -0.5 must not make a
// point of it.
RectTmpl<int> toIntRect(const RectTmpl<double>& r) {
    if (!(r.width >= 0 && r.height >= 0)) return RectTmpl<int>::emptyRect();
    return RectTmpl<int>(truncateToInt(r.x), truncateToInt(r.y), truncateToInt(r.width), truncateToInt(r.height));
}

}  // namespace

// --- Fragment -----------------------------------------------------------------

shared_ptr<IKPLObject> CDOMFragment::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMFragment>();
}

bool CDOMFragment::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMFragment::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

// --- Tile ---------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMTile::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMTile>();
}

bool CDOMTile::init(const CClassParams& record) { return initFromRecord(m_data, record); }

bool CDOMTile::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

bool CDOMTile::addNode(const shared_ptr<IDOMNode>& node) {
    if (!node) return false;
    try {
        // The tile itself or a node above it would keep the tile alive for ever.
        if (node.get() == static_cast<const IDOMNode*>(this) || node->isAncestorOf(shared_ptr<IDOMNode>(this)))
            return false;
        const RectTmpl<int> r = toIntRect(node->getBounds(true, true));
        m_data.nodes.push_back(node);
        RectTmpl<int>& t = m_data.rect;
        if (t.isEmpty()) {
            t = r;  // even an empty one: the next non-empty node replaces it
        } else if (!r.isEmpty()) {
            // In 64 bits: edges near the ends of the range must not wrap.
            const int64_t left = std::min<int64_t>(t.x, r.x);
            const int64_t top = std::min<int64_t>(t.y, r.y);
            const int64_t right = std::max(int64_t(t.x) + t.width, int64_t(r.x) + r.width);
            const int64_t bottom = std::max(int64_t(t.y) + t.height, int64_t(r.y) + r.height);
            t = RectTmpl<int>(int32_t(left), int32_t(top), clampToInt(right - left), clampToInt(bottom - top));
        }
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
    return true;
}

}  // namespace KPL
