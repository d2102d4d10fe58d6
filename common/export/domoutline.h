// The outline (bookmarks) of a fixed document. Its classes come later.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMOutline : public virtual IKPLObject {};

}  // namespace KPL
