// Smooth shades: the interpreter's blends written as calls of the blend
// procset, or as a flat fill when the ramp has one colour.
#pragma once

#include <cstdint>
#include <string>

#include "xlatdevice.h"

struct ColourRecord;

// colours: 2 x k floats (starts, then changes over the ramp) for the
// analytic kinds; steps x k bytes for kind 8. Writes nothing for counts
// outside 32 bits and for families the output cannot take.
int xlatEmitBlend(XlatDevice* dev, const void* colours, int64_t steps, int32_t kind, const ColourRecord* colour,
                  int32_t split, const float matrix[6], const char* shapeName, int64_t leadIn);

// The shape name of a radial blend's shape kind.
const char* xlatBlendShapeName(int shape);

// Sampled ramps: run-length coding with one sample of k bytes as unit (the
// "custom2" form): a count byte c up to 127 before c + 1 literal samples, 129
// to 255 before one sample repeated 257 - c times; three or more equal
// samples make a repeat record.
std::string xlatPackBlendSamples(const uint8_t* samples, size_t count, size_t k);

// A blend in a Separation colour that the front layer hands down whole
// (control 0x12033, past the page recorder, which would paint it as images):
// the parameters, then the ramp (the start and the change over the ramp as
// two floats, or count bytes of tints for kind 8). The colour is the one in
// force where the control is played.
struct XlatBlendBlock {
    int32_t count, kind, pad, shape;  // shape -1: a linear blend
    int64_t leadIn;
    float matrix[6];
    uint32_t bytes, spare;
};
// 1 when the output writes a blend of this colour and kind itself (a
// Separation on composite output whose spot or space is registered).
int xlatTakesSeparationBlend(XlatDevice* dev, const ColourRecord* colour, int32_t kind);
