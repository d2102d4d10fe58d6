// The paints of the DOM. Only what the tree walk uses is declared here: the
// brush type and the content that masked, visual, soft-mask and tiling-pattern
// brushes paint. The brush classes come with the paint resources.
#pragma once

#include <cstdint>

#include "domnode.h"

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

// Paints its sub-brush through an image used as a mask.
class IDOMMaskedBrush : public IDOMBrush {
public:
    virtual shared_ptr<IDOMBrush> getSubBrush() const = 0;
};

// Paints a visual (a tree of DOM content, often a visual root).
class IDOMVisualBrush : public IDOMBrush {
public:
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
};

// A soft mask made from the content of a transparency group.
class IDOMSoftMaskBrush : public IDOMBrush {
public:
    virtual shared_ptr<IDOMTransparencyGroup> getGroup() const = 0;
};

// A tiling pattern whose cell is DOM content.
class IDOMTilingPatternBrush : public IDOMBrush {
public:
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
};

}  // namespace KPL
