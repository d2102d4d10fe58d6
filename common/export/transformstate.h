// The state a walk over a DOM page carries from a node to its children: the
// accumulated page transform, the clip rectangle in page space, the blending
// colour space of the nearest transparency group, the colour settings in
// force, whether rendering is aliased and, inside brushes, what the brush
// paints. A plain value, copied freely; it holds one reference to the colour
// space.
//
// Errors: place "transforms\\transformstate"; 16 for a null node or brush, 2
// for a node or brush whose type and interface disagree; errors of the
// node-property readers (99) pass through. A failed step leaves the parent
// state untouched.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domnode.h"
#include "kplgeometry.h"

namespace TulnOrvo {

// What a brush's content paints.
enum eBrushUsage : int32_t {
    eBrushUsageNone = 0,
    eBrushUsageOnItsOwn = 1,  // a brush examined on its own
    eBrushUsageFill = 2,
    eBrushUsageStroke = 3,
    eBrushUsageOpacityMask = 4,
    eBrushUsageAlternateImage = 5,  // an alternate image of an image brush
};

class CTransformState {
public:
    CTransformState() = default;
    // The state at the node in its tree: every ancestor from the root down,
    // then the node itself, entered with all options.
    explicit CTransformState(const KPL::shared_ptr<KPL::IDOMNode>& node);
    // The state of a root node: a fresh state entered into the node with all
    // options (a fixed page clips to its own area).
    static CTransformState forRootNode(const KPL::shared_ptr<KPL::IDOMNode>& node);

    // The state of `node` seen from a parent whose state is `parent`. The
    // transform is applied when applyTransform or applyClip is set.
    static CTransformState enterNode(const CTransformState& parent, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                     bool applyTransform, bool applyClip, bool applyColorProperties,
                                     bool applyEdgeMode);
    // The state of the content of `brush` painted under `parent`.
    static CTransformState enterBrush(const CTransformState& parent, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                      int32_t brushUsage);

    // Maps the current node's coordinates to page coordinates.
    KPL::CTransformMatrix<double> transform;
    bool hasClip = false;
    // In page coordinates.
    KPL::RectTmpl<double> clipRect = KPL::RectTmpl<double>::emptyRect();
    KPL::shared_ptr<KPL::IDOMColorSpace> groupColorSpace;
    bool renderingIntentSet = false;
    int32_t renderingIntent = 1;
    int32_t blackPointCompensation = 0;
    // 1 once a canvas or path with edge mode 1 (aliased) was entered.
    int32_t aliased = 0;
    int32_t brushUsage = eBrushUsageNone;
    // The content belongs to an uncoloured tiling pattern.
    bool uncolouredPattern = false;
    // Carried for the state's users; not read here. The extra pointer is not
    // counted: each transform gives it a meaning during its own walk.
    uint64_t userValue = 0;
    void* extra = nullptr;
};

}  // namespace TulnOrvo
