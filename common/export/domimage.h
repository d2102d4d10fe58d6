// Images held by DOM content (thumbnails among them). The image classes and
// their operations come with the paint resources.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMImage : public virtual IKPLObject {};

}  // namespace KPL
