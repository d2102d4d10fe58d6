// The temporary store for large intermediate data: memory first, spilling to
// a private file in the session's temporary directory beyond its limit.
#pragma once

#include "kplrcobject.h"

namespace KPL {

class IKPLTempStore : public virtual IRCObject {
public:
    ~IKPLTempStore() override = default;
};

}  // namespace KPL
