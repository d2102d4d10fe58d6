// ICC profiles made from PostScript CIE-based colour spaces. The space's
// decode procedures are sampled by continuation steps, each curve is
// recognised as the identity, a gamma or a sampled curve, and a version 2.1
// input profile with XYZ connection space is written (matrix and curves when
// that is exact enough, else a lookup table), passed through a temporary
// interpreter file and registered with the chain (control 0x10602). One
// profile per space contents: a cache dictionary of the colour-managing
// device keeps the profile index under the space's MD5 digest.
#pragma once

#include <cstdint>

#include "vmtypes.h"

struct VmDict;
struct CieSpace;

// What "@colourc" asks for with control 0x10A01.
struct IccCieRequest {
    VmValue space;           // the colour space (the caller holds it)
    int32_t family;          // 129 CIEBasedA, 163 CIEBasedABC, 195 DEF, 228 DEFG
    int32_t outputChannels;  // of the output; nothing is made unless positive
    int32_t outputIndex;     // the result: negative until known
    int32_t spare;
    VmDict** cache;          // the device's cache dictionary (counted), made on first use
};

struct IccCieOptions {
    float tolerance;
    int32_t firstSamples;  // of the first decode stage; also the table's grid
    int32_t laterFactor;   // DecodeLMN takes firstSamples x laterFactor samples
    int32_t table16;       // 1: 'mft2', 0: 'mft1'
};
inline constexpr IccCieOptions kIccCieOptions{0.005f, 19, 2, 1};

// Pushes the generation ("setcolor" frame): VM_PUSHED, or an error. After the
// frame has run, request->outputIndex holds the profile's index, or stays
// negative when the space takes no profile (CIEBasedDEF and CIEBasedDEFG).
int iccFromCieStart(VmContext* ctx, IccCieRequest* request);

// One analysed curve: positions and results of its samples.
struct IccCurve {
    const float* x;  // none: the identity
    const float* y;
    int32_t count;
    bool identity;
    bool gammaFits;
    float gamma;
};
void iccCurveAnalyse(const IccCieOptions* options, IccCurve* curve);
float iccCurveEval(const IccCurve* curve, float x);

// The 3 x 3 matrix (PostScript order) that applies b first and then a.
void iccMatrixProduct(const float* a, const float* b, float* out);
// Bradford adaptation of a white point to D50 (PostScript order); the
// identity when the white is D50 within the tolerance.
void iccBradfordToD50(const float* white, float tolerance, float* out);
// The adaptation of a space's white point: typecheck when the space has no
// compiled CIE record.
struct IccAdaptation {
    float d50[3];
    float matrix[9];
    const CieSpace* space;  // the compiled record (the space holds it)
    IccCieOptions options;
};
int iccAdaptToD50(VmContext* ctx, const IccCieOptions* options, VmValue space, int32_t family, IccAdaptation* out);

// The profile of a compiled space from its curves (A, B, C then L, M, N;
// CIEBasedA uses A and L, M, N). Answers 0 with *bytes (memAlloc'd) and
// *size, limitcheck for a DEF or DEFG space, VMerror.
int iccBuildCieProfile(VmContext* ctx, const IccCieOptions* options, const CieSpace* space, int32_t family,
                       const IccCurve* abc, const IccCurve* lmn, uint8_t** bytes, int32_t* size);
