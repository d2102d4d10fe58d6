// Whether DOM content can produce transparency: whether anything in it must
// be composited rather than painted over what lies beneath. Only reads the DOM.
//
// Inside a knockout group fully transparent paint (opacity or alpha exactly
// 0) counts as transparency too. Image and masked brushes, whose images come
// with the image brushes, answer true (they cannot be looked into yet).
//
// Errors: place "common\\support\\checktransparency"; 508 for a char-path
// group of an unknown type, 2 for a form-instance node of another class.
#pragma once

#include "dombrush.h"
#include "domnode.h"

namespace KPL {

bool checkBrushForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               bool insideKnockoutGroup);
bool checkNodeForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& node, bool insideKnockoutGroup);

}  // namespace KPL
