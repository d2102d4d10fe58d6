// Bounds of nodes made from their children's bounds, gathered without
// recursing once per nesting level.
#pragma once

#include "domnode.h"
#include "kpllock.h"

namespace KPL {

// A node whose bounds are its children's bounds, finished by the node (its
// clip and transform). getChildrenBounds descends into such children on an
// explicit stack instead of calling their getBounds.
class IDOMChildBounds {
public:
    virtual ~IDOMChildBounds() = default;
    // False while the node's bounds do not come from its children.
    virtual bool boundsFromChildren() const { return true; }
    // The node's bounds from the union of its children's transformed and
    // clipped bounds (normalised), as getBounds(transformed, clipped) gives them.
    virtual RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                               bool clipped) const = 0;
    // The lock held while the node's bounds are gathered, children included
    // (none for nodes without a lock of their own).
    virtual CKPLCriticalSection* childBoundsLock() const { return nullptr; }
};

// Nodes whose bounds are exactly their children's.
class CChildrenOnlyBounds : public IDOMChildBounds {
public:
    RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool, bool) const override {
        return children;
    }
};

}  // namespace KPL
