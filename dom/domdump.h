// A textual form of a DOM tree for tests: one line per node, indented by depth,
// with the node kind and its key attributes. Forms are numbered in the order
// they are met (#1, #2 ...) and dumped once, under the first instance that
// draws them. Deterministic: no addresses or process-wide identifiers.
#pragma once

#include "domnode.h"
#include "kplstring.h"

namespace KPL {

KPLSysString dumpDOMTree(const IDOMNode* root);

class IDOMImage;
// The kind of an image with what tells it apart ("JPEG", "TIFF(directory 1)",
// "Raw(rendered)" ...), as the dump shows it; "none" for no image.
KPLSysString describeDOMImage(const IDOMImage* image);

}  // namespace KPL
