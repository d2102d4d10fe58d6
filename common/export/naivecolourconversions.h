// Conversions between gray, RGB and CMYK by fixed formulas, without colour
// management: full black generation with complete undercolour removal and the
// luminance weights 0.3, 0.59 and 0.11. The pair is chosen by the component
// counts (1 gray, 3 RGB, 4 CMYK); Indexed, DeviceN and Lab spaces and equal
// counts are refused.
//
// Pixels are interleaved: the components, then extraChannels values of which
// the first is copied from source to target. Errors: place
// "common\\support\\naivecolourconversions"; 16 for bad arguments and pairs,
// 2 when no sample reader, writer or scaler exists for a depth.
#pragma once

#include <cstdint>

#include "domcolor.h"

namespace KPL {

// In place: the colour takes the target space and the converted components.
void naiveConvertColor(const shared_ptr<IDOMColor>& colour, const shared_ptr<IDOMColorSpace>& target);
void naiveConvertRowFloat(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                          const shared_ptr<IDOMColorSpace>& target, const float* in, float* out);
void naiveConvertRow8(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                      const shared_ptr<IDOMColorSpace>& target, const uint8_t* in, uint8_t* out);
// Packed samples of any depth the sample readers and writers support.
void naiveConvertRow(uint32_t pixels, uint32_t extraChannels, const shared_ptr<IDOMColorSpace>& source,
                     const shared_ptr<IDOMColorSpace>& target, const uint8_t* in, uint8_t* out, uint8_t inBits,
                     uint8_t outBits);

}  // namespace KPL
