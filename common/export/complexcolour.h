// DeviceN and Indexed colours turned into ordinary colours: a DeviceN colour
// into its alternate space through its tint transform, an Indexed colour into
// its base space through its lookup.
//
// Errors: place "common\\support\\complexcolour"; 16 "No input colour!" (16
// for a null space), 2500 for a colour of the wrong kind, 99 "Tint transform
// has too many components" past 32 inputs or outputs, 6 when no colour is made.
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
// Whether paint in the space shows nothing: a DeviceN space whose colorants
// are all "None", or an Indexed space over one (however deep).
bool isComplexColourSpace(const shared_ptr<IDOMColorSpace>& space);
// Whether the tint transform ignores one of the space's real colorants: the
// outputs stay the same for 30 tints of it from 0 (every other input 0).
// False when no colorant, or every colorant, is "None".
bool hasIgnoredDeviceNColorant(const shared_ptr<IDOMColorSpaceDeviceN>& space);

// The same probe under the name the renderer's ink queries use: a space
// whose real colorant is hidden behind one that paints nothing.
inline bool complexColorTest(const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    return hasIgnoredDeviceNColorant(space);
}

}  // namespace KPL
