// The translator's colour-decode layers. Registered under the names of the
// standard decoders ("@frontcie2base", "@cie2base", "@ind2base",
// "@csd2base"), each decides per image, blend or colour-space change whether
// the translator can write the colour natively at its output's language
// level: if so it leaves the chain and passes the call on, else it puts the
// standard decoder in its place and hands the call to it.
#pragma once

#include "vmtypes.h"

struct DeviceDescriptor;
struct XlatDevice;

extern const DeviceDescriptor kXlatFrontCie2Base;  // "@xlat_frontcie2base"
extern const DeviceDescriptor kXlatCie2Base;       // "@xlat_cie2base"
extern const DeviceDescriptor kXlatInd2Base;       // "@xlat_ind2base"
extern const DeviceDescriptor kXlatCsd2Base;       // "@xlat_csd2base"

// Slots of XlatDevice::standardDecoders.
enum { XLAT_DECODE_FRONTCIE, XLAT_DECODE_CIE, XLAT_DECODE_IND, XLAT_DECODE_CSD };

// The translator's open: keeps the standard decoders in the state and
// registers the four layers under their names (once per context).
int xlatRegisterColourLayers(VmContext* ctx, XlatDevice* dev);
