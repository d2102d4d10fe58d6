// Glyph runs. Only what the tree operations use is declared here; the class
// comes with the text work.
#pragma once

#include "domnode.h"
#include "kplgeometry.h"

namespace KPL {

// A run of glyphs of one font (node type 10).
class IDOMGlyphs : public IDOMNode {
public:
    virtual shared_ptr<IDOMBrush> getFill() const = 0;
    virtual shared_ptr<IDOMBrush> getOpacityMask() const = 0;
    virtual CTransformMatrix<double> getTransform() const = 0;
    virtual shared_ptr<IDOMPathGeometry> getClip() const = 0;
};

}  // namespace KPL
