// The colour spaces of the DOM. Only what colours and transparency groups use
// is declared here; the colour-space classes come with the paint resources.
#pragma once

#include <cstdint>

#include "kplobject.h"

namespace KPL {

// The value of IDOMColorSpace::getColorSpaceType.
enum eDOMColorSpaceType : int32_t {
    eDOMColorSpaceDeviceRGB = 0,
    eDOMColorSpaceDeviceGray = 1,
    eDOMColorSpaceDeviceCMYK = 2,
    eDOMColorSpacesRGB = 3,
    eDOMColorSpacesGray = 4,
    eDOMColorSpacescRGB = 5,
    eDOMColorSpaceICCBased = 6,
    eDOMColorSpaceIndexed = 7,
    eDOMColorSpaceDeviceN = 8,
    eDOMColorSpaceLab = 9,
    eDOMColorSpaceDeviceCMY = 10,
};

class IDOMColorSpace : public virtual IKPLObject {
public:
    virtual int32_t getColorSpaceType() const = 0;
    virtual uint8_t getNumComponents() const = 0;
    // True, with the range, when the space defines one for the component.
    virtual bool getComponentRange(uint8_t component, float& minimum, float& maximum) const = 0;
};

}  // namespace KPL
