// An Indexed space rebuilt over another base: the index samples stay, the
// lookup becomes an 8-bit table of the old entries converted to the new base.
#pragma once

#include "domcolorspace.h"

namespace KPL {

// True when space has been replaced by the rebuilt Indexed space. False, with
// a warning under "KPL::convertIndexedSpaceToUseDifferentUnderlying" and the
// space unchanged, when it is not Indexed, has more than 65,536 entries or a
// new object cannot be made. Error 17 for a table of no entries, 1 "Could not
// create prototype colour!" when no colour can be made; conversion errors pass.
bool convertIndexedSpaceToUseDifferentUnderlying(IKPLClassFactory* factory, shared_ptr<IDOMColorSpace>& space,
                                                 const shared_ptr<IDOMColorSpace>& newBase, int32_t intent,
                                                 int32_t blackPointMode);

}  // namespace KPL
