// "@newfdn": the six-colour separation device that the newfiledn output puts
// directly above the page device. Colours, images and blends go down in the
// output's DeviceN space: black, cyan, magenta, yellow, light cyan and light
// magenta (matched by position to the first six SeparationColorNames),
// followed by the spot colourants the page device separates itself.
#pragma once

#include <cstdint>

#include "devices.h"

extern const DeviceDescriptor kDevNewFdn;

// What the output's page set-up gives the device.
struct NewFdnSettings {
    int passThrough;        // every call then goes down unchanged
    int colourConversion;   // ";cc"
    int32_t thresholdLow;   // ";color_thresh_lo=", 16-bit; small cyan and magenta go to the light inks
    int32_t thresholdHigh;  // ";color_thresh_hi=", 16-bit
    int mask = 0;           // ";mask": the output asks for a colorant mask at every set-up
};
inline constexpr int32_t kNewFdnThresholdLow = 16384;
inline constexpr int32_t kNewFdnThresholdHigh = 49150;

// → 0, or undefined when the node is no open "@newfdn". The mark that a
// mask is present is cleared: the set-up asks for the mask again.
int newfdnConfigure(DeviceNode* node, const NewFdnSettings& settings);
// Whether the node is an open "@newfdn" in pass-through (-1: no such node).
int newfdnPassThrough(const DeviceNode* node);
// Puts the node into pass-through (dropping its mask) or takes it out: 0, or undefined.
int newfdnSetPassThrough(DeviceNode* node, int on);
// Whether the node holds a colorant mask (0 when it is no "@newfdn").
int newfdnMaskPresent(const DeviceNode* node);

// The six-channel conversions, channel order K, C, M, Y, LC, LM.
// Colour values (16-bit, 0xfffe no ink): gray 1, RGB 3 or CMYK 4 values; the
// unpainted marker is 0xffff for overprint in mode 1, else 0xfffe.
void newfdnConvertValues(int components, const uint16_t* in, int overprintMode1, int32_t upper, uint16_t* out);
// Additive 8-bit or 16-bit samples to subtractive ones of the same depth.
void newfdnConvertSamples(int components, const uint32_t* in, int bits, int32_t lower, uint32_t* out);
