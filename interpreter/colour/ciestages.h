// Compiled CIE stages: the decode procedures of a CIE-based space, sampled
// on a fixed grid, are recognised as exact formulas (identity, the three Lab
// decodes) or kept as sampled tables; identity stages are dropped. The row
// converter then takes samples to XYZ without running PostScript.
#pragma once

#include <cstdint>

#include "colourops.h"

inline constexpr int kCieCurveSamples = 256;

enum CieCurveKind : int32_t {
    CIE_CURVE_IDENTITY = 0,
    CIE_CURVE_LAB_L = 1,  // (x + 16) / 116
    CIE_CURVE_LAB_A = 2,  // x / 500
    CIE_CURVE_LAB_B = 3,  // x / 200
    CIE_CURVE_TABLE = 4,  // linear interpolation over the samples
};

struct CieCurve {
    int32_t kind;
    int32_t dataOffset;  // from the stage record, so the block may move
    int32_t dataSize;
    float min, max;  // the input range
};

// One stage in one block: the record, then the curves' data.
struct CieStage {
    int32_t components;  // 3, or 4 for a DEFG stage
    int32_t matrixIdentity;
    float matrix[9];  // PostScript order: outputs (a u + d v + g w, b u + e v + h w, c u + f v + i w)
    float second[9];
    int32_t inputsInRange;
    int32_t spare;
    CieCurve curves[4];
};

// Where sample k of a curve over [lo, hi] is taken: samples 1 to n - 2 cover
// the range, 0 and n - 1 repeat its ends.
float cieSamplePosition(float lo, float hi, int k);

// What a stage is compiled from: per component kCieCurveSamples values taken at
// cieSamplePosition over ranges[i] (a component with no procedure passes its
// positions), the stage's matrix (null: identity) and whether the inputs are
// known to lie within the ranges.
struct CieStageSource {
    int components;
    const float* samples;  // components x kCieCurveSamples
    const CieRange* ranges;
    const float* matrix;
    bool inputsInRange;
    bool mayPassThrough;
};
// Builds the stage block into *block (memAlloc'd; *size its bytes), or leaves
// both empty when the stage is the identity and may pass through. More than
// 4 components is rangecheck, no memory VMerror.
int cieCompileStage(VmContext* ctx, const CieStageSource* src, uint8_t** block, int32_t* size);
// True when bytes from outside (the warp cache) are a stage record of the
// given component count that reads nothing beyond them, or the empty record.
bool cieStageBytesValid(const uint8_t* bytes, int32_t size, int components);
// The kind a curve's samples were recognised as (for tests and the README).
int32_t cieCurveKind(const CieStage* stage, int component);
// The curve of a stage at x (x is not clamped here).
float cieEvaluateCurve(const CieStage* stage, int component, float x);

// Converted colours of one image, keyed by the packed source components:
// 16 buckets, least recently used entry reused when full.
struct CieColourCache;
CieColourCache* cieCacheNew(VmContext* ctx, int32_t capacity);
void cieCacheFree(VmContext* ctx, CieColourCache* cache);
// 8-bit keys c0<<24 | c1<<16 | c2<<8 | c3, 16-bit keys c0<<48 | c1<<32 | c2<<16 | c3.
bool cieCacheFind(CieColourCache* cache, uint64_t key, bool wide, uint64_t* value);
void cieCacheInsert(CieColourCache* cache, uint64_t key, bool wide, uint64_t value);
int32_t cieCacheCount(const CieColourCache* cache);

// The stages of one space as the row converter reads them. A missing def,
// abc or lmn stage is skipped (abc and lmn: identity).
struct CieXyzStages {
    const CieStage* def;
    const CieTable* table;  // the DEF(G) table, with def
    CieRange rangeHIJK[4];
    CieRange rangeABC[3];  // where table outputs land
    const CieStage* abc;
    const CieStage* lmn;
    float white[3];
    bool absolute;  // AbsoluteColorimetric: no adaptation to D50
};

struct CieRowRequest {
    const uint8_t* source;
    uint8_t* destination;    // none: only fill the cache
    const CieRange* decode;  // (minimum, span) per component, or none
    int inputBits;           // 8 or 16
    int outputBits;          // 8 or 16
    int inputComponents;     // 1 (A), 3 or 4
    int32_t width;
    const CieXyzStages* stages;
    CieColourCache* cache;
};
// Converts width samples to halved XYZ, 3 components a sample. Answers 0, or
// rangecheck for bits or components it does not take.
int cieConvertRow(const CieRowRequest* request);
// One colour (three values, four for a DEFG stage; decoded: the image's Decode
// was applied) to XYZ before halving.
void cieXyzOf(const CieXyzStages* stages, const float* in, bool decoded, float* xyz);

// "@frontcie2xyz" and "@cie2xyz": CIE-based colour to XYZ.
struct DeviceDescriptor;
extern const DeviceDescriptor kDevFrontCie2Xyz;
extern const DeviceDescriptor kDevCie2Xyz;
