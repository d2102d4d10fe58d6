// The front layer's colour decisions and the spot colours of Transspots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlatdevice.h"

struct ColourRecord;
struct DeviceNode;

// 10 when a Separation or DeviceN colour is kept as it is, 0 when the
// separations device is to convert it (the TransformSpots list names it).
int xlatIsCustomColour(XlatDevice* dev, const ColourRecord* colour);
// 1 when CIE-based spaces may be written for the colour.
int xlatCieAllowed(const XlatDevice* dev, const ColourRecord* colour);
// The colour's spot, HiFi and space numbers cleared, and the replay told (control 0x12018).
int xlatClearColourIndices(XlatDevice* dev, DeviceNode* node);
// A spot colour of the name and CMYK equivalent made current (control 0x12016).
int xlatRegisterSpot(XlatDevice* dev, const uint8_t* name, size_t length, const float cmyk[4], DeviceNode* node,
                     int32_t* index);
// A custom colour or "All" as a spot (VM_NOTHANDLED when it is none).
int xlatRegisterSpotFromSpace(XlatDevice* dev, const ColourRecord* colour, DeviceNode* node);
// A Separation over DeviceCMYK whose function tint transform is a multiple
// of its full strength within 1.5/255: 10 once registered as a spot, else 0.
int xlatRegisterSpotFromFunction(XlatDevice* dev, const ColourRecord* colour, DeviceNode* node);
// A DeviceN colour whose tint transform is a HIFI description as a HiFi
// colour of Transhifis made current, with its tint (control 0x12015 with
// the index and the tint); limitcheck when it is none.
int xlatRegisterHifi(XlatDevice* dev, const ColourRecord* colour, DeviceNode* node, int32_t* index);
// 1 with the HiFi name of a colour whose tint transform is a HIFI description.
int xlatHifiName(const ColourRecord* colour, const uint8_t** name, size_t* length);
// Transhifis with the HiFi colours the pages used ("c m y k(ink)amount... n(name)fhc").
int xlatWriteTranshifis(XlatDevice* dev, VmValue file);
// The colour's space as a Transspaces entry made current (control 0x12017).
int xlatRegisterSpaceFromColour(XlatDevice* dev, const ColourRecord* colour, DeviceNode* node);
// A device colour's space replaced by the page device's default space of its kind.
int xlatMapToDefaultSpaces(VmContext* ctx, XlatDevice* dev, ColourRecord* colour);
// The decision for a paint's colour (kind 1: no default spaces); a DeviceN
// colour the output cannot carry is marked to be painted as process colours.
int xlatRegisterColour(VmContext* ctx, XlatDevice* dev, int forceProcess, int kind, ColourRecord* colour,
                       DeviceNode* node);
// 1 when a DeviceN space about to be set is to paint as process colours.
int xlatDeviceNAsProcess(VmContext* ctx, const XlatDevice* dev, VmValue space);
// Transspots with the spots the pages used ("(key) c m y k fcc"); nothing when none.
int xlatWriteTransspots(XlatDevice* dev, VmValue file);
// Appends an ICC-based space (its space text and profile copied); *number is
// its Transiccspaces number, from 1.
int xlatAddIccSpace(XlatDevice* dev, const uint8_t* text, size_t textLength, const uint8_t* profile,
                    size_t profileLength, int32_t* number);
// Transiccspaces with the ICC-based spaces the pages used ("/S%d text\n;\n"),
// sized by every space registered; nothing when none is used.
int xlatWriteTransiccspaces(XlatDevice* dev, VmValue file);
// With ";profiles", the header's profile of each used ICC-based space:
// "%%BeginICCProfile: S%d -1 Hex", lines of "% " and 49 bytes in hexadecimal,
// "%%EndICCProfile".
int xlatWriteIccProfiles(XlatDevice* dev, VmValue file);
