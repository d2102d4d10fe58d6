// Path geometry and path nodes. Only what the tree operations use is declared
// here; the geometry classes and the path node come with the path work.
#pragma once

#include "domnode.h"
#include "kplgeometry.h"

namespace KPL {

// The vector geometry of the DOM: figures of segments with a fill rule and a
// transform. Used as path data and as the clip of groups, glyph runs and paths.
class IDOMPathGeometry : public virtual IKPLObject {
public:
    // The bounding rectangle of the figures, mapped through the geometry's own
    // transform when `transformed` is set; empty for no figures.
    virtual void getBounds(RectTmpl<double>& out, bool transformed) const = 0;
};

// A leaf that fills and/or strokes a geometry (node type 12).
class IDOMPathNode : public IDOMNode {
public:
    virtual float getOpacity() const = 0;
    virtual int32_t getBlendMode() const = 0;
    virtual shared_ptr<IDOMBrush> getFill() const = 0;
    virtual shared_ptr<IDOMBrush> getStroke() const = 0;
    virtual shared_ptr<IDOMBrush> getOpacityMask() const = 0;
};

}  // namespace KPL
