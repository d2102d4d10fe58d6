// The complex-colour simplifier: DeviceN and Indexed colour removed from DOM
// content. Colours become their process equivalents, images are read through
// a de-indexer and a DeviceN-to-alternate filter, shadings are converted to
// their base or alternate space; what paints only in colorants named "None"
// is removed. No options.
//
// Errors (place "transforms\\complexcoloursimplifier"): 1 the image hook
// before initialisation, 2 a shading copy that is not a shading, 15 an
// abort, 16 a null shading brush, 99 "DeviceN or Indexed color space has
// DeviceN or Indexed color space Alternate/Underlying" for a shading whose
// base or alternate is again DeviceN or Indexed.
#pragma once

#include "progressmonitor.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IComplexColorSimplifierTransform : public ITransform {
public:
    static KPL::shared_ptr<IComplexColorSimplifierTransform> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                    const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
