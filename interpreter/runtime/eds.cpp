// Error-diffusion screening over rings of error rows kept in doubles.
#include "eds.h"

#include <cstring>

#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace {

// An immediate integer entry of the parameter dictionary.
int readInt(VmContext* ctx, VmDict* d, int key, int32_t lo, int32_t hi, int32_t* out) {
    // Both bounds are inclusive, and `out` is written only on success, so a caller's default
    // survives an error.
    const VmValue v = dictGetSysName(ctx, d, key);
    if (!vmIsInt(v)) return E_typecheck;
    const int32_t i = vmIntOf(v);
    if (i < lo || i > hi) return E_rangecheck;
    *out = i;
    return 0;
}

// The generator the screen resets at every call, so that the same band
// always screens the same way.
struct Lcg {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Draws lie in 0..32767;
    // from state 0 the first is 2531011 >> 16 = 38.
    uint32_t state = 0;
    int draw() {
        state = state * 214013u + 2531011u;
        return int((state >> 16) & 0x7FFF);
    }
};

}  // namespace

// Builds the result in a local and copies it out at the very end, so `params` is untouched when
// any entry is refused. The chained reads stop at the first error, and the column count has to be
// read before the pixel column, whose upper bound it sets.
int edsReadParams(VmContext* ctx, EdsParams* params) {
    const VmValue eds = upObj(ctx, UPO_EDSParams);
    if (!vmIsType(eds, VT_DICT)) return E_configurationerror;
    VmDict* d = vmDictOf(eds);
    EdsParams p;
    int e = readInt(ctx, d, SN_WeightRows, 1, 4, &p.weightRows);
    if (!e) e = readInt(ctx, d, SN_WeightColumns, 1, 5, &p.weightColumns);
    if (!e) e = readInt(ctx, d, SN_PixelColumn, 0, p.weightColumns - 1, &p.pixelColumn);
    int32_t denominator = 1;
    if (!e) e = readInt(ctx, d, SN_Denominator, 1, 128, &denominator);
    if (e) return e;
    const VmValue w = dictGetSysName(ctx, d, SN_Weights);
    if (!vmIsType(w, VT_ARRAY)) return E_typecheck;
    VmArray* a = vmArr(w);
    if (a->h.length != 20) return E_rangecheck;
    int32_t all[20];
    for (int i = 0; i < 20; ++i) {
        const VmValue v = objArrayGet(a, i);
        if (!vmIsInt(v)) return E_typecheck;
        all[i] = vmIntOf(v);
    }
    // The source array is always 5 entries wide, while the stored weights are packed to the
    // columns in use: with 3 columns, row 1 is read from all[5] and stored from weights[3].
    for (int k = 0; k < p.weightRows; ++k)
        for (int l = 0; l < p.weightColumns; ++l)
            p.weights[k * p.weightColumns + l] = double(all[k * 5 + l]) / denominator;
    // An integer as the parameter list has it, or the boolean that the
    // page-device documentation of the same key gives.
    const VmValue s = dictGetSysName(ctx, d, SN_UseSerpentine);
    if (vmIsBool(s))
        p.serpentine = vmLiteral(s) == VM_TRUE;
    else if (vmIsInt(s))
        p.serpentine = vmIntOf(s) != 0;
    else
        return E_typecheck;
    const VmValue pt = dictGetSysName(ctx, d, SN_Perturbation);
    if (!vmIsReal(pt)) return E_typecheck;
    const double perturbation = vmRealOf(pt)->f;
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (!(perturbation >= 0 && perturbation <= 100)) return E_rangecheck;
    p.perturbation = perturbation;
    // The limit of 8 keeps the table of nine levels in edsScreen large enough.
    e = readInt(ctx, d, SN_DropSizes, 1, 8, &p.dropSizes);
    if (e) return e;
    *params = p;
    return 0;
}

int edsInit(VmContext* ctx, EdsState* state, int32_t width, int32_t planes) {
    EdsParams p;
    const int e = edsReadParams(ctx, &p);
    if (e) return e;
    if (width <= 0 || planes <= 0) return E_rangecheck;
    // The extra columns hold error pushed past the right edge: the furthest position reached is
    // width + weightColumns - 2.
    const int64_t stride = int64_t(width) + p.weightColumns;
    const int64_t planeSize = stride * p.weightRows;
    // At most 4 rows of 2^31 doubles a colourant: far below overflow, but a
    // hostile width times many planes is refused before the allocator sees it.
    const uint64_t bytes = uint64_t(planeSize) * uint64_t(planes) * sizeof(double);
    if (stride > INT32_MAX || bytes / sizeof(double) / uint64_t(planes) != uint64_t(planeSize) ||
        bytes > (uint64_t(1) << 40))
        return E_VMerror;
    double* errors = static_cast<double*>(memAllocZero(ctx, size_t(bytes)));
    if (!errors) return E_VMerror;
    // The state is filled only once nothing can fail any more; the check above makes this
    // narrowing lossless.
    state->stride = int32_t(stride);
    state->weightRows = p.weightRows;
    state->planes = planes;
    state->width = width;
    state->params = p;
    state->planeSize = planeSize;
    state->errors = errors;
    state->rowCounter = 0;
    return 0;
}

int edsScreen(int32_t width, int32_t rows, int64_t rowStride, int32_t planes, int32_t sampleStep,
               const uint8_t* input, uint8_t* output, EdsState* state, int32_t firstPlane) {
    if (!state || !state->errors) return E_rangecheck;
    if (width <= 0 || rows <= 0 || planes <= 0) return 0;
    // Subtracting firstPlane, already known not to be negative, avoids the overflow that adding it
    // to planes could cause.
    if (width > state->width || firstPlane < 0 || planes > state->planes - firstPlane || sampleStep < planes ||
        !input || !output)
        return E_rangecheck;
    // A row must reach its last sample: width 100, step 4 and 3 planes need 399 bytes. Input and
    // output share this layout.
    if (rowStride < int64_t(width - 1) * sampleStep + planes) return E_rangecheck;
    const EdsParams& p = state->params;
    const int32_t drops = p.dropSizes;
    // Output values spread evenly over 0..255, truncated: 3 drop sizes give 0, 85, 170, 255.
    int level[9];
    for (int i = 0; i <= drops; ++i) level[i] = int(i * 255.0 / drops);
    const int32_t ring = state->weightRows;
    const int64_t stride = state->stride;
    Lcg random;
    // Every plane starts from the same ring position, so the counter moves on only after the last
    // plane.
    const int64_t start = state->rowCounter;
    for (int32_t plane = 0; plane < planes; ++plane) {
        double* errors = state->errors + int64_t(firstPlane + plane) * state->planeSize;
        int64_t r = start;
        for (int32_t j = 0; j < rows; ++j, ++r) {
            // Direction follows the row within this call, so the first row of each call runs
            // forwards.
            const bool backwards = p.serpentine && (j & 1);
            const int step = backwards ? -1 : 1;
            double* line[4];
            // With 3 rows and r = 4 the lines are ring rows 1, 2 and 0. Row 0 was the current line
            // at r = 3, so its error is already spent. With a single row, error carries only along
            // the row itself.
            for (int k = 0; k < ring; ++k) line[k] = errors + ((r + k) % ring) * stride;
            // The row below the previous pixel row's now starts afresh as the last of the ring.
            std::memset(line[ring - 1], 0, size_t(stride) * sizeof(double));
            const uint8_t* in = input + j * rowStride + plane;
            uint8_t* out = output + j * rowStride + plane;
            for (int32_t n = 0; n < width; ++n) {
                const int32_t x = backwards ? width - 1 - n : n;
                double u = in[int64_t(x) * sampleStep] + line[0][x];
                if (u < 0) u = 0;
                if (u > 255) u = 255;
                // With one drop size, u = 127 gives 0 and u = 128 gives 1, leaving an error of 128
                // - 255 = -127. At u = 255 the quotient is drops + 1, hence the clamp below.
                int q = uint8_t(int(u * (drops + 1) / 255));
                if (q > drops) q = drops;
                out[int64_t(x) * sampleStep] = uint8_t(level[q]);
                double e = u - level[q];
                // An exact match also takes no random number, so the sequence depends on the image
                // data.
                if (e == 0) continue;
                // The factor lies between 1 - perturbation and 1 + perturbation; 0.5 scales the
                // error by 0.5 to 1.5.
                if (p.perturbation != 0) e *= (random.draw() * 2.0 / 32767 - 1) * p.perturbation + 1;
                for (int k = 0; k < ring; ++k) {
                    const double* weight = p.weights + k * p.weightColumns;
                    for (int l = 0; l < p.weightColumns; ++l) {
                        // The kernel is mirrored with the direction: for x = 10, pixel column 1
                        // and l = 2, the target is 11 forwards and 9 backwards.
                        const int64_t pos = x - int64_t(step) * p.pixelColumn + int64_t(step) * l;
                        // Column 0 takes error like any other: leaving it out
                        // would screen the left edge of every mid tone solid.
                        if (pos >= 0 && pos < stride) line[k][pos] += e * weight[l];
                    }
                }
            }
        }
    }
    // Lets the next call pick up the error rows this one left behind.
    state->rowCounter = start + rows;
    return 0;
}

// Packs one byte per sample into 1 or 4 bits, keeping the top bits and filling each byte from its
// low end. Unsupported arguments leave the output untouched. The buffers must not overlap, since
// each output row is filled before its input row is read.
void edsPack(int32_t width, int32_t rows, int64_t inputStride, int64_t outputStride, const uint8_t* input,
             uint8_t* output, int32_t bits) {
    if (bits != 1 && bits != 4) return;
    if (width <= 0 || rows <= 0 || !input || !output) return;
    if (inputStride < width || outputStride < (int64_t(width) * bits + 7) / 8) return;
    const int shift = 8 - bits;
    const unsigned field = (1u << bits) - 1;
    for (int32_t j = 0; j < rows; ++j) {
        uint8_t* out = output + j * outputStride;
        // Unused bits at the end of a row finish as ones in both depths: 4-bit rows start that
        // way, 1-bit rows get there by the inversion below.
        std::memset(out, bits == 1 ? 0 : 0xFF, size_t(outputStride));
        const uint8_t* in = input + j * inputStride;
        int b = 0;
        for (int32_t x = 0; x < width; ++x) {
            const unsigned v = unsigned(in[x]) >> shift;
            if (bits == 1)
                *out |= uint8_t(v << b);
            else
                *out &= uint8_t(~(field << b) | (v << b));
            // At 4 bits, samples 0x50 and 0x30 pack to 0x35.
            b += bits;
            if (b + bits > 8) {
                b = 0;
                ++out;
            }
        }
        // Samples 255, 0, 255 set bits 0 and 2, giving 0x05, which is stored as 0xFA.
        if (bits == 1)
            for (int64_t i = 0; i < outputStride; ++i) output[j * outputStride + i] ^= 0xFF;
    }
}

// Releases the error rows but not the state itself. Clearing the pointer makes a second call
// harmless and has edsScreen refuse the state until edsInit runs again.
void edsFree(VmContext* ctx, EdsState* state) {
    if (!state) return;
    if (state->errors) memFree(ctx, state->errors);
    state->errors = nullptr;
}

// Depths below 8 still occupy a whole byte per sample; 0 marks a depth that is not handled, such
// as 16.
int32_t edsContainerBits(int32_t bits) {
    switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
        return 8;
    case 24:
        return 24;
    case 32:
        return 32;
    default:
        return 0;
    }
}
