// Error-diffusion screening: turns 8-bit samples of separated bands into a
// few ink levels ("drop sizes"), keeping each colourant's diffused error in a
// small ring of rows between bands, and packs the levels into 1-bit or 4-bit
// rows. The parameters come from the user parameter "EDSParams".
#pragma once

#include <cstdint>

struct VmContext;

struct EdsParams {
    int32_t weightRows = 0;
    int32_t weightColumns = 0;
    int32_t pixelColumn = 0;
    double weights[20] = {};  // weightRows rows of weightColumns, weight / Denominator
    int32_t dropSizes = 0;
    int32_t serpentine = 0;
    double perturbation = 0;
};

struct EdsState {
    int32_t stride = 0;  // doubles in one error row: width + weight columns
    int32_t weightRows = 0;
    int32_t planes = 0;
    int32_t width = 0;
    EdsParams params;
    int64_t planeSize = 0;  // weight rows x stride
    double* errors = nullptr;  // planes x planeSize, zeroed at creation
    int64_t rowCounter = 0;    // rows screened so far; picks the current ring row
};

// Reads "EDSParams": configurationerror when unset, typecheck or rangecheck
// for bad entries.
int edsReadParams(VmContext* ctx, EdsParams* params);
// Reads the parameters and allocates the error rows of `planes` colourants
// for rows of `width` pixels. 0, an error of edsReadParams, rangecheck for a
// size that is not positive, or VMerror; nothing is left allocated on failure.
int edsInit(VmContext* ctx, EdsState* state, int32_t width, int32_t planes);
// Diffuses `rows` rows of `width` samples of `planes` interleaved colourants
// into drop levels. Sample x of plane p of row j lies at
// input + j * rowStride + p + x * sampleStep (the output alike; may be the
// input). Plane p keeps its error in the state's plane firstPlane + p. Every
// plane starts from the state's row counter, which ends `rows` further on.
// 0, or rangecheck when the band does not fit the state.
int edsScreen(int32_t width, int32_t rows, int64_t rowStride, int32_t planes, int32_t sampleStep,
               const uint8_t* input, uint8_t* output, EdsState* state, int32_t firstPlane);
// Packs diffused 8-bit levels into 1-bit or 4-bit rows, the first sample in
// the lowest bits of each byte. A 1-bit result is inverted, so that a set bit
// is a sample below 128. Other depths, empty sizes or short strides do nothing.
void edsPack(int32_t width, int32_t rows, int64_t inputStride, int64_t outputStride, const uint8_t* input,
             uint8_t* output, int32_t bits);
void edsFree(VmContext* ctx, EdsState* state);
// The band depth that diffusion renders at for a requested depth: 8 for 1, 2,
// 4 and 8 bits, 24 and 32 as they are, 0 (refused) otherwise.
int32_t edsContainerBits(int32_t bits);
