// Document metadata kept by category (the job's document information among
// it). Its class comes later.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMMetadata : public virtual IKPLObject {};

}  // namespace KPL
