// Fragments (node type 25) and tiles (node type 26). A fragment keeps spans,
// integers, an integer rectangle and one object for whoever made it; a tile
// collects references to other nodes and the integer rectangle that covers
// their bounds. Both are made through the class factory and filled from their
// records; their bounds are their children's.
//
// Threads: no lock of their own; built by one thread, then only read.
#pragma once

#include <cstdint>
#include <list>

#include "domnode.h"
#include "kplgeometry.h"
#include "kplvector.h"

namespace KPL {

class IDOMFragment : public IDOMNode {
public:
    // A plain record: copied whole, never interpreted by the fragment.
    struct FragmentSpan {
        int32_t start = 0;
        int32_t end = 0;
        int32_t row = 0;
    };
    using SpanVector = CKPLVector<FragmentSpan>;
    using ValueVector = CKPLVector<int32_t>;

    struct Data : CClassParams {
        SpanVector spans;
        ValueVector values;
        RectTmpl<int> rect;  // empty: {0, 0, -1, -1}
        shared_ptr<IRCObject> object;
    };

    // Read in place; valid while the fragment lives and is not initialised again.
    virtual const SpanVector& getSpans() const = 0;
    virtual const ValueVector& getValues() const = 0;
    virtual shared_ptr<IRCObject> getObject() const = 0;
    // Copies the rectangle out; true.
    virtual bool getRect(RectTmpl<int>& out) const = 0;
};

class IDOMTile : public IDOMNode {
public:
    using NodeList = std::list<shared_ptr<IDOMNode>>;

    struct Data : CClassParams {
        RectTmpl<int> rect;  // empty: {0, 0, -1, -1}
        NodeList nodes;
    };

    // Keeps a reference to the node and grows the rectangle to hold the node's
    // transformed, clipped bounds (truncated to whole units). False for a null
    // node, for the tile itself or one of its ancestors (the tile would keep
    // itself alive), or when the node's bounds cannot be had (error 1 passes).
    virtual bool addNode(const shared_ptr<IDOMNode>& node) = 0;
    // In the order added; valid while the tile lives.
    virtual const NodeList& getNodes() const = 0;
    // Copies the rectangle out; true.
    virtual bool getRect(RectTmpl<int>& out) const = 0;
};

}  // namespace KPL
