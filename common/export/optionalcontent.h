// The optional content of a document (its groups and configurations), as
// renderers carry it to the scene. The PDF interactive objects give it its
// operations.
#pragma once

#include "kplrcobject.h"

namespace TulnOrvo {

class IOptionalContent : public virtual KPL::IRCObject {};

}  // namespace TulnOrvo
