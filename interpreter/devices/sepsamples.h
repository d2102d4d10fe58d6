// The Separation sample converters: one row loop per input depth (1, 8,
// 16), output depth (8, 16), and either decoding only or a mapping through
// the tint table into 1, 3 or 4 components with or without normalisation
// over the alternate space's range. Chosen once per image.
#pragma once

#include <cstdint>

// The tint table of a Separation space (parameter-block slot 0): the
// transform sampled at kSepTableEntries tints with a repeated entry at each
// end, per alternate component. Positions are offsets from the block.
inline constexpr int kSepSamples = 256;
inline constexpr int kSepTableEntries = kSepSamples + 2;
struct SepTintTable {
    int32_t rangeOffset;  // c (minimum, span) pairs, or 0 for none
    int32_t rangeSize;
    float start;          // tint of entry 0
    float step;           // tint between entries
    int32_t count;        // entries per component
    int32_t components;
    int32_t arrays[4];    // offsets of the components' entries
    int32_t spare[4];     // the header is 56 bytes
};
static_assert(sizeof(SepTintTable) == 56);
inline const float* sepTableArray(const SepTintTable* t, int i) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(t) + t->arrays[i]);
}
inline const float* sepTableRange(const SepTintTable* t) {
    return t->rangeOffset ? reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(t) + t->rangeOffset)
                          : nullptr;
}
inline int64_t sepTableBytes(int components) {
    return int64_t(sizeof(SepTintTable)) + 8 * int64_t(components) +
           4 * int64_t(components) * kSepTableEntries;
}
// Component i of the table at tint v, interpolated; flat beyond the ends.
float sepTableValue(const SepTintTable* t, int i, float v);

struct VmContext;
struct SepRun;
typedef void (*SepConverter)(VmContext* ctx, SepRun* run);
// The sample-conversion record, filled from the conversion state before each run.
struct SepRun {
    SepConverter converter;      // the chosen member
    const uint8_t* source;
    uint8_t* destination;
    const SepTintTable* table;
    int32_t first, end;          // sample indices
    float d0, d1, span;          // the Decode: minimum, maximum, span
    const float* range;          // (minimum, span) per component, or none
};
// Runs the record's converter over its samples (none: nothing is written).
void sepRunConverter(VmContext* ctx, SepRun* run);
// One sample of the four-component members with normalisation over the
// range: the table's four values at tint v, written at out and past them.
void sepConvert4Ranged8(const SepRun* run, float v, uint8_t*& out);
void sepConvert4Ranged16(const SepRun* run, float v, uint8_t*& out);

// The member for the depths: decode only (components 0), or through the
// table for 1, 3 or 4 components; none for other counts or depths.
SepConverter sepChooseConverter(int inBits, int outBits, int components, bool ranged);
