// Black preservation: a colour that is pure black in its own space becomes,
// in a destination space, full black rather than the rich black an ICC
// conversion would make of it.
//
// Errors: place "common\\support\\preserveblack"; 16 for missing arguments,
// 99 for destinations or ICC sources of unexpected component counts.
#pragma once

#include "domcolor.h"

namespace KPL {

// Whether the colour is pure black in its own space (Indexed colours looked
// through, DeviceN colours by their "Black" colorants).
bool preservePureBlackRecursive(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour);
// True when the colour was pure black and has been replaced in place by its
// preserved form in the destination; false when the caller converts it (an
// Indexed colour may then have been resolved to its base colour).
bool preservePureBlack(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour,
                       const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode);

}  // namespace KPL
