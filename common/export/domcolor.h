// A DOM colour: a colour space, one 32-bit float per component of that space
// and an alpha from 0 to 1. No lock: a colour is not changed once shared.
//
// Errors: place "dom\\domcolor"; 16 for bad arguments, 2500 "A bad color space
// was encountered: %1", 504 when the factory makes no colour, 2501 when a
// conversion fails.
#pragma once

#include <cstdint>

#include "dombase.h"
#include "domcolorspace.h"
#include "kplhash.h"
#include "kplobject.h"
#include "kplvector.h"

namespace KPL {

// Hashing covers the space's hash, the alpha and the components.
class IDOMColor : public virtual IKPLObject, public virtual IDOMHashable {
public:
    // Creation: the checks listed run before any object is made (error 16);
    // double values are rounded to float; each component is clamped into the
    // space's range. The space must have exactly as many components as given.
    static shared_ptr<IDOMColor> createWith1Component(IKPLClassFactory* factory,
                                                      const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                      double c0);
    static shared_ptr<IDOMColor> createWith2Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1);
    static shared_ptr<IDOMColor> createWith3Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1, double c2);
    static shared_ptr<IDOMColor> createWith4Components(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                       double c0, double c1, double c2, double c3);
    // Uses the first n values, n being the space's component count (at most 32).
    static shared_ptr<IDOMColor> createWith32Components(IKPLClassFactory* factory,
                                                        const shared_ptr<IDOMColorSpace>& space, double alpha,
                                                        const double (&components)[32]);
    // n floats; the alpha (0 to 1) and the pointer are checked before the colour is made.
    static shared_ptr<IDOMColor> createFromArray(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& space,
                                                 float alpha, const float* components);
    // The vector must hold exactly n values (an empty vector for a space of no
    // components is error 17 from the vector).
    static shared_ptr<IDOMColor> createFromVector(IKPLClassFactory* factory,
                                                  const shared_ptr<IDOMColorSpace>& space, float alpha,
                                                  const CKPLVector<float>& components);

    virtual float getAlpha() const = 0;
    // Error 16 outside 0 to 1.
    virtual void setAlpha(float alpha) = 0;
    // Error 2500 "IDOMColor has NULL colorspace" when none is set.
    virtual shared_ptr<IDOMColorSpace> getColorSpace() const = 0;
    // Replaces the space and fits the components to it: with `reset` (or when
    // the count grows) each component becomes its range's minimum (0 without a
    // range); with the same count the values are kept, clamped to the new ranges.
    virtual void setColorSpace(const shared_ptr<IDOMColorSpace>& space, bool reset) = 0;
    // Error 2500 "Invalid color object" without space, 16 "Invalid index" past the count.
    virtual float getComponent(uint8_t index) const = 0;
    // Clamped into the space's range for the component; error 16 without space
    // or past the count.
    virtual void setComponent(uint8_t index, float value) = 0;
    // Converts the colour in place through the factory's colour manager (the
    // option word and the intent are passed on). Indexed and DeviceN colours
    // are first simplified into their process space; one that paints nothing
    // takes the target space with alpha 0. Error 16 for missing arguments,
    // 99 "Unable to create cmm object", 2501 when the conversion fails (the
    // colour then has the target space and no components).
    virtual void convertToColorSpace(const shared_ptr<IDOMColorSpace>& target, uint32_t options, uint32_t intent,
                                     IKPLClassFactory* factory) = 0;
    // Whether the colour can be reproduced in the target space, asked of the
    // factory's colour manager. Indexed and DeviceN colours are tested as
    // their process colour (one that paints nothing is in gamut). Error 16
    // for a missing factory, target or space; 2501 when the test fails.
    virtual bool isInGamut(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, int32_t intent,
                           int32_t blackPointMode) = 0;
};

}  // namespace KPL
