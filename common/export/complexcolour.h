// DeviceN and Indexed colours turned into ordinary colours: a DeviceN colour
// into its alternate space through its tint transform, an Indexed colour into
// its base space through its lookup.
//
// Errors: place "common\\support\\complexcolour"; 16 "No input colour!".
#pragma once

#include "domcolor.h"

namespace KPL {

// Replaces a DeviceN or Indexed colour by its equivalent (null when it paints
// nothing), keeping its alpha; other colours are left as they are.
void simplifyComplexColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour);
// Replaces an Indexed colour by the colour its index selects in the base
// space, keeping its alpha, without simplifying that colour further.
void resolveIndexedColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour);
// The DeviceN colour in the alternate space; null when every colorant is "None".
shared_ptr<IDOMColor> processDeviceNColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour);
// The Indexed colour in its base space, simplified again unless baseOnly.
shared_ptr<IDOMColor> processIndexedColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour,
                                          bool baseOnly);

// True when the DeviceN space holds a colorant named "None" and at least one
// other, and one of the others leaves the alternate colour unchanged while
// its tint goes over 0, 1/30, ... 29/30 with every other tint at 0 (a space
// whose real colorant is hidden behind one that paints nothing). Error 16
// for a null space.
bool complexColorTest(const shared_ptr<IDOMColorSpaceDeviceN>& space);

}  // namespace KPL
