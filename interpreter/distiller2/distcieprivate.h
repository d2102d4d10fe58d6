// Records shared by the CIE spaces' PDF writer (distcie.cpp) and the ICC
// profile writer (disticcprofile.cpp): captured sample tables, the analysis
// record of one space and the profile dictionary that says what to write.
#pragma once

#include <cstdint>
#include <vector>

#include "distiller2.h"

constexpr float kCieTolerance = 0.015f;
constexpr float kCieEpsilon = 1.0f / 8388608.0f;  // 2^-23
inline bool distCieNear(float a, float b) {
    const float d = a - b;
    return (d < 0 ? -d : d) <= kCieTolerance - kCieEpsilon;
}

// A captured sample table: identity, power law (with its exponent) or neither. An absent key is the
// identity without samples.
struct DistSampleTable {
    bool identity = true;
    bool power = true;
    float exponent = 1.0f;
    int32_t n = 0;
    const float* in = nullptr;
    const float* out = nullptr;
};

// Classifies n inputs and outputs (the arrays stay the caller's).
DistSampleTable distSampleTableFromSamples(const float* in, const float* out, int32_t n);
DistSampleTable distLoadSampleTable(VmContext* ctx, VmDict* samples, char key);
float distSampleTableEval(const DistSampleTable& t, float x);

// out = second applied after first, in the language's column order; out = m · v.
void distCieCompose(float* out, const float* first, const float* second);
void distCieApply(float* out, const float* m, const float* v);

// The values of one space's dictionary, with the language's defaults. For CIEBasedA, RangeA is the first
// pair of rangeABC and MatrixA the first column of matrixABC (the others zero).
struct DistCieAnalysis {
    int32_t family = 0;
    float rangeDEFG[8], rangeHIJK[8];
    float rangeABC[6], matrixABC[9], rangeLMN[6], matrixLMN[9], white[3], black[3];
    bool lmnIdentity = true;
    // Table of a DEF (3 dimensions) or DEFG (4) space: its sizes and its strings, one per first index (per
    // pair of the first two for DEFG), kept by the space.
    int32_t tableInputs = 0;
    int32_t dims[4] = {0, 0, 0, 0};
    std::vector<const uint8_t*> strings;
    float d50[3] = {0.9642f, 1.0f, 0.8249f};
    float adapt[9];  // WhitePoint to D50, column order
    VmValue profile = 0;  // the ICCProfile string (not counted), or 0
};

// typecheck for a Table that does not match its sizes or an ICCProfile that is not a string.
int distCieAnalysisInit(VmContext* ctx, VmDict* dict, int32_t family, DistCieAnalysis* out);
bool distCieHasBlackPoint(const DistCieAnalysis& a);

// The Table looked up at decoded H, I, J (K) values, each 0..255 interpolated.
void distCieTableLookup(const DistCieAnalysis& a, const float* hijk, float* rgb);

enum class DistIccTagSet { Lut, GrayLut, GrayCurve, Matrix, MatrixLut };

// What one profile is made of. Tables are indexed by letter: A..G, then L, M, N.
struct DistIccProfileDict {
    int32_t tag = 0;
    int32_t origTag = 0;
    // The precision of the A2B0 lookup table: 16 (lut16Type, as every profile of a job asks) or 8
    // (lut8Type).
    int32_t lutBits = 16;
    DistSampleTable tables[10];
    bool has[10] = {};
    DistSampleTable grayTRC;
    bool hasGrayTRC = false;
    DistSampleTable trc[3];
    bool hasTrc[3] = {};
    float colorantMatrix[9];
    bool hasColorantMatrix = false;
    std::vector<float> own;  // samples of tables made here (composites of a reduced DEF space)
};
int distIccTableIndex(char key);
void distIccSetTable(DistIccProfileDict& d, char key, const DistSampleTable& t);

// The grid's last stages: L, M, N (before their range) to X, Y, Z; decoded A, B, C to X, Y, Z.
void distCieLMNToXYZ(const DistCieAnalysis& a, const DistIccProfileDict& d, const float* lmn, float* xyz);
void distCieABCToXYZ(const DistCieAnalysis& a, const DistIccProfileDict& d, const float* abc, float* xyz);

// The 128 bytes of the header.
void distWriteIccHeader(std::vector<uint8_t>& out, int32_t components, uint32_t size, const float* illuminant);
// The lookup table of the A2B0 element; limitcheck for a Tag that is no family code.
int distWriteCieClut(const DistCieAnalysis& a, int32_t tag, std::vector<uint8_t>& out, const DistIccProfileDict& d);
// The whole profile, made before its stream so that a refused one leaves no object; limitcheck when
// Tag has not 1, 3 or 4 components.
int distMakeIccProfile(const DistCieAnalysis& a, DistIccTagSet set, const DistIccProfileDict& d,
                       std::vector<uint8_t>* out);
