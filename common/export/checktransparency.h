// Whether painting DOM content can produce transparency: anything in it that
// has to be composited with what lies beneath rather than painted over it.
// The renderers ask before painting a node or a brush.
//
// Both walks only read the DOM (every getter takes its object's own lock),
// stop at the first transparent item and cache nothing. While
// insideKnockoutGroup is set, fully transparent paint (an opacity or colour
// alpha of exactly 0) counts as transparency too; a knockout transparency
// group sets it for its own content.
//
// Errors: place "common\\support\\checktransparency": 503 "A bad brush was
// encountered: %1" for a masked brush without a sub-brush, 508 for a
// char-path group of a type other than 0 and 1, 2 for a node whose type and
// interface disagree. Errors of the DOM objects (a brush without its image or
// visual, an image that cannot be decoded) pass through. A brush type outside
// 0 to 12 is reported as a warning and taken as opaque.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMBrush;
class IDOMNode;

// factory decodes the first frame of images (for their alpha and depth).
// A null brush or node answers false.
bool checkBrushForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               bool insideKnockoutGroup);
bool checkNodeForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& node,
                              bool insideKnockoutGroup);

}  // namespace KPL
