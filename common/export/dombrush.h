// The paints of the DOM. Only what the tree walk and the transform state use is
// declared here: the brush type, transforms, tiling and the content that masked,
// visual, soft-mask and tiling-pattern brushes paint. The brush classes come with
// the paint resources.
#pragma once

#include <cstdint>

#include "domnode.h"
#include "kplgeometry.h"

namespace KPL {

// The value of IDOMBrush::getBrushType.
enum eDOMBrushType : int32_t {
    eDOMSolidColorBrush = 0,
    eDOMLinearGradientBrush = 1,
    eDOMRadialGradientBrush = 2,
    eDOMImageBrush = 3,
    eDOMMaskedBrush = 4,
    eDOMVisualBrush = 5,
    eDOMSoftMaskBrush = 6,
    eDOMTilingPatternBrush = 7,
    eDOMShadingPatternType1Brush = 8,
    eDOMShadingPatternType2Brush = 9,
    eDOMShadingPatternType3Brush = 10,
    eDOMShadingPatternType4567Brush = 11,
    eDOMNullBrush = 12,
};

class IDOMBrush : public virtual IKPLObject {
public:
    virtual int32_t getBrushType() const = 0;
};

// A brush that carries its own transform (every kind but the solid colour and
// null brushes).
class IDOMTransformableBrush : public IDOMBrush {
public:
    // Brush space to the space of the node that uses the brush.
    virtual CTransformMatrix<double> getBrushTransform() const = 0;
};

// Tile modes of image, visual and masked brushes.
enum eDOMTileMode : int32_t {
    eDOMTileNone = 0,
    eDOMTileTile = 1,
    eDOMTileFlipX = 2,
    eDOMTileFlipY = 3,
    eDOMTileFlipXY = 4,
};

// Paints an image (the masked brush is one too).
class IDOMImageBrush : public IDOMTransformableBrush {
public:
    virtual int32_t getTileMode() const = 0;
};

// Paints its sub-brush through an image used as a mask.
class IDOMMaskedBrush : public IDOMImageBrush {
public:
    virtual shared_ptr<IDOMBrush> getSubBrush() const = 0;
};

// Paints a visual (a tree of DOM content, often a visual root).
class IDOMVisualBrush : public IDOMTransformableBrush {
public:
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
    virtual int32_t getTileMode() const = 0;
    // The part of the visual shown, and where it goes in brush space.
    virtual const RectTmpl<double>& getViewbox() const = 0;
    virtual const RectTmpl<double>& getViewport() const = 0;
};

// A soft mask made from the content of a transparency group.
class IDOMSoftMaskBrush : public IDOMTransformableBrush {
public:
    virtual shared_ptr<IDOMTransparencyGroup> getGroup() const = 0;
};

// A tiling pattern whose cell is DOM content.
class IDOMTilingPatternBrush : public IDOMTransformableBrush {
public:
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
    // 1 coloured, 2 uncoloured (the cell takes its colour from outside).
    virtual int32_t getPaintType() const = 0;
};

}  // namespace KPL
