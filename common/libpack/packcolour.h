// What the codecs ask of the colour side, in one place: the device spaces a
// decoder reports, the ICC profiles the writers embed (as data streams), the
// palette of an Indexed space and the space of a profile embedded in a file.
#pragma once

#include <cstdint>

#include "kplobject.h"

namespace KPL {

class IDOMColorSpace;
class IInputStream;

namespace PackColour {

// DeviceGray, DeviceRGB or DeviceCMYK for 1, 3 or 4 components (the factory's
// shared instances); empty when the factory has none.
shared_ptr<IDOMColorSpace> deviceSpace(IKPLClassFactory* factory, uint32_t components);

// The data of the ICC profile an ICC-based space is made over: true when the
// space is ICC-based and has a profile (stream then holds its data, or is
// empty when the profile has none); false for other spaces.
bool spaceProfile(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream);

// The data of the colour manager's default profile for an sGray (4) or sRGB (3)
// space type; false for other types. Error 2603 without a factory.
bool defaultProfile(IKPLClassFactory* factory, int32_t spaceType, shared_ptr<IInputStream>& stream);

// An Indexed space's lookup from an index to the base space's components.
class ILookup : public virtual IRCObject {
public:
    virtual uint32_t getNumInputs() const = 0;
    virtual uint32_t getNumOutputs() const = 0;
    virtual void getDomain(uint32_t input, float& low, float& high) const = 0;
    virtual void evaluate(const float* inputs, float* outputs) const = 0;
};

// The base space and the lookup of an Indexed space (type 7); raises 2500 when
// the space answers as Indexed without being one or lacks either part.
void indexedSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IDOMColorSpace>& base,
                  shared_ptr<ILookup>& lookup);

// An ICC-based space over a profile found in a file, or empty when no space
// can be made over it (the caller then keeps its device space).
shared_ptr<IDOMColorSpace> spaceFromEmbeddedProfile(IKPLClassFactory* factory, const uint8_t* data,
                                                    uint32_t length);

// Until the DOM colour spaces and the colour manager land, a provider answers
// the profile, palette and embedded-profile questions (tests install one);
// without one, spaces have no profile, defaults are missing and embedded
// profiles are ignored.
class IProvider {
public:
    virtual ~IProvider() = default;
    virtual bool spaceProfile(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream) = 0;
    virtual bool defaultProfile(IKPLClassFactory* factory, int32_t spaceType, shared_ptr<IInputStream>& stream) = 0;
    virtual bool indexedSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IDOMColorSpace>& base,
                              shared_ptr<ILookup>& lookup) = 0;
    virtual shared_ptr<IDOMColorSpace> spaceFromEmbeddedProfile(IKPLClassFactory* factory, const uint8_t* data,
                                                                uint32_t length) = 0;
};
void setProvider(IProvider* provider);

}  // namespace PackColour
}  // namespace KPL
