// The Separation and DeviceN converters of the chain, and the preparation's
// Separation tests.
#pragma once

#include "devices.h"

extern const DeviceDescriptor kDevFrontSep2Base;
extern const DeviceDescriptor kDevSep2Base;
// "@frontdn2base" and "@dn2base" (dnconvert.cpp): DeviceN colour to its alternate space.
extern const DeviceDescriptor kDevFrontDn2Base;
extern const DeviceDescriptor kDevDn2Base;
// 1 when the device cannot render the colour's colorant, or asks (control
// 0x14024 from the top of the chain) for it to be converted.
int sepNeedsConversion(VmContext* ctx, ColourRecord* colour);
// 1 when a Separation image needs a converter: the colorant needs
// conversion, or the samples carry a Decode (or 1-bit data with a mask).
int sepImageNeedsDevice(VmContext* ctx, ImageRecord* image);
