// Link targets and actions (the canvas's link target, the open action of a
// fixed document). Their classes come with the annotation work.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMTarget : public virtual IKPLObject {};

}  // namespace KPL
