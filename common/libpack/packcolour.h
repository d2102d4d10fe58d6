// What the codecs ask of the colour side, in one place: the device spaces a
// decoder reports, the ICC profiles the writers embed (as data streams) and
// the parts of an Indexed space. Everything is reached through the class
// factory (its shared instances and its colour manager).
#pragma once

#include <cstdint>

#include "kplobject.h"

namespace KPL {

class IDOMColorSpace;
class IDOMFunction;
class IInputStream;

namespace PackColour {

// DeviceGray, DeviceRGB or DeviceCMYK for 1, 3 or 4 components (the factory's
// shared instances); empty when the factory has none.
shared_ptr<IDOMColorSpace> deviceSpace(IKPLClassFactory* factory, uint32_t components);

// The data of the ICC profile of an ICC-based space: true when the space is
// ICC-based and holds a profile (stream then holds its data, or is empty when
// the profile has none); false for other spaces.
bool spaceProfile(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream);

// The data of the colour manager's default profile for an sGray (4) or sRGB
// (3) space type; false for other types. Error 2603 without a factory.
bool defaultProfile(IKPLClassFactory* factory, int32_t spaceType, shared_ptr<IInputStream>& stream);

// The base space and the lookup of an Indexed space; error 2500 when the space
// is not one or lacks either part.
void indexedSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IDOMColorSpace>& base,
                  shared_ptr<IDOMFunction>& lookup);

}  // namespace PackColour
}  // namespace KPL
