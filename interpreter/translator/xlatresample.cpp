// The three resampling filters of the image writer: nearest-sample
// subsampling, box averaging, and a bicubic filter that averages to twice
// the output resolution and halves with a four-tap cubic kernel.
#include <cmath>
#include <cstring>

#include "vmcore.h"
#include "xlatimage.h"
#include "xlatjob.h"

// Shrinks image rows as they stream through: setup picks output size and filter, begin allocates
// the filter's state, and row calls fill `outRow` as output rows fall due. A filter's row function
// returns 1 when it has written an output row and -1 when it has not, either because more input is
// needed or because the call was refused. The filters track progress in `rowsProduced` and their
// own float boundaries, so input rows must arrive in order from index 0. Finish is then called
// until it returns 1, since the bicubic filter can still owe rows, and end releases the state.
int32_t xlatRound(float x) {
    const double d = x;
    if (!(d == d)) return 0;
    // Converting an out-of-range floating value to an integer is undefined in C++, so the ends
    // saturate and NaN has already become 0.
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Adding in double keeps a float
    // just below 0.5 from rounding up to 1.
    return d >= 0 ? int32_t(d + 0.5) : int32_t(d - 0.5);
}

namespace {

// Bytes of one row of `width` pixels.
uint64_t rowLength(uint64_t width, int32_t components) {
    // Zero components stands for one-bit pixels packed eight to a byte, so 10 pixels take 2 bytes.
    return components ? width * uint64_t(components) : (width + 7) / 8;
}

// The filters rely on an output no larger than the input in either direction.
int checkSizes(const XlatImageState* image, int32_t components, uint32_t rowBytes) {
    // With at least as many input rows as output rows the vertical step is 1 or more, so one input
    // row never has to yield two output rows.
    if (components < 0 || image->outWidth < 1 || image->outHeight < 1 || image->srcHeight < image->outHeight)
        return E_rangecheck;
    if (rowLength(uint64_t(image->outWidth), components) > rowBytes) return E_rangecheck;
    return 0;
}

// A row the filter can read: no wider than begin's row length, no narrower
// than the output.
bool rowFits(const XlatImageState* image, uint32_t width, int32_t components, uint32_t rowBytes) {
    // The first test keeps the horizontal step at 1 or more; the second keeps the row inside the
    // accumulators, which are sized from begin's `rowBytes`.
    return width >= uint32_t(image->outWidth) && rowLength(width, components) <= rowBytes;
}

void freeState(VmContext* ctx, XlatImageState* image) {
    memFree(ctx, image->resamplerState);
    // A row call after end finds a null state and returns -1.
    image->resamplerState = nullptr;
}

// --- no resampling -----------------------------------------------------------------------

int noneBegin(VmContext*, XlatImageState*, int32_t, uint32_t) { return 0; }
int noneRow(VmContext*, XlatImageState*, uint32_t, uint32_t, int32_t, const uint8_t*) { return 1; }
int noneFinish(VmContext*, XlatImageState*, int32_t) { return 1; }
void noneEnd(VmContext*, XlatImageState*) {}

int doneFinish(VmContext*, XlatImageState*, int32_t) { return 1; }

// --- subsampling -------------------------------------------------------------------------

struct Subsample {
    float p;  // the next input row sampled, before rounding
    uint32_t rowBytes;
};

int subsampleBegin(VmContext* ctx, XlatImageState* image, int32_t components, uint32_t rowBytes) {
    image->resamplerState = nullptr;
    if (const int err = checkSizes(image, components, rowBytes)) return err;
    auto* s = static_cast<Subsample*>(memAllocZero(ctx, sizeof(Subsample)));
    if (!s) return E_VMerror;
    // Starts half a step in, to sample near the middle of each block. With 10 rows to 4 the step
    // is 2.5 and p runs 1.25, 3.75, 6.25, 8.75, which selects input rows 0, 3, 5 and 8.
    s->p = 0.5f * (float(image->srcHeight) / float(image->outHeight));
    s->rowBytes = rowBytes;
    image->resamplerState = s;
    return 0;
}

int subsampleRow(VmContext*, XlatImageState* image, uint32_t index, uint32_t width, int32_t components,
                 const uint8_t* row) {
    auto* s = static_cast<Subsample*>(image->resamplerState);
    if (!s || !rowFits(image, width, components, s->rowBytes)) return -1;
    if (image->rowsProduced >= image->outHeight) return -1;
    if (int64_t(index) < int64_t(xlatRound(s->p)) - 1) return -1;
    s->p += float(image->srcHeight) / float(image->outHeight);
    // Held inside the image so that rounding up at the bottom cannot put the last sample out of
    // reach.
    if (xlatRound(s->p) >= image->srcHeight) s->p = float(image->srcHeight - 1);
    const float hstep = float(width) / float(image->outWidth);
    uint8_t* out = image->outRow;
    const uint32_t outWidth = uint32_t(image->outWidth);
    auto source = [&](uint32_t i) {
        // Columns are taken at the left of each step, without the half-step offset used for rows:
        // 10 pixels to 4 reads 0, 3, 5 and 8. The clamp below guards against rounding past the
        // last pixel.
        const int32_t x = xlatRound(float(i) * hstep);
        return x < 0 ? 0u : (uint32_t(x) >= width ? width - 1 : uint32_t(x));
    };
    if (components > 0) {
        const size_t n = size_t(components);
        for (uint32_t i = 0; i < outWidth; ++i) memcpy(out + i * n, row + size_t(source(i)) * n, n);
    } else {
        uint32_t bits = 0, count = 0;
        size_t at = 0;
        for (uint32_t i = 0; i < outWidth; ++i) {
            const uint32_t x = source(i);
            // The leftmost pixel is the high bit of its byte, both when read and when packed.
            bits = (bits << 1) | ((row[x >> 3] >> (7 - (x & 7))) & 1u);
            if (++count == 8) {
                out[at++] = uint8_t(bits);
                bits = count = 0;
            }
        }
        // A last partial byte is moved up to the high bits: with 10 output pixels, the final 2
        // bits shift left by 6.
        if (count) out[at] = uint8_t(bits << (8 - count));
    }
    ++image->rowsProduced;
    return 1;
}

void subsampleEnd(VmContext* ctx, XlatImageState* image) { freeState(ctx, image); }

// --- box averaging -----------------------------------------------------------------------

// 64-bit sums so that they equal the byte sums for any image height.
struct Average {
    float b;     // the next row boundary, before rounding
    uint32_t k;  // rows accumulated
    uint32_t rowBytes;
    uint64_t acc[1];  // one per input row byte
};

int averageBegin(VmContext* ctx, XlatImageState* image, int32_t components, uint32_t rowBytes) {
    image->resamplerState = nullptr;
    if (const int err = checkSizes(image, components, rowBytes)) return err;
    // The sums must start at zero because rows are added to them straight away.
    auto* s = static_cast<Average*>(memAllocZero(ctx, sizeof(Average) + size_t(rowBytes) * sizeof(uint64_t)));
    if (!s) return E_VMerror;
    s->b = float(image->srcHeight) / float(image->outHeight);
    s->rowBytes = rowBytes;
    image->resamplerState = s;
    return 0;
}

int averageRow(VmContext*, XlatImageState* image, uint32_t index, uint32_t width, int32_t components,
               const uint8_t* row) {
    auto* s = static_cast<Average*>(image->resamplerState);
    if (!s || !rowFits(image, width, components, s->rowBytes)) return -1;
    const size_t n = size_t(components);
    const size_t bytes = size_t(width) * n;
    // Summing comes before the boundary test, so rows that return -1 still count towards the next
    // output row.
    for (size_t i = 0; i < bytes; ++i) s->acc[i] += row[i];
    ++s->k;
    if (image->rowsProduced >= image->outHeight) return -1;
    // With 10 rows to 4 the boundaries 2.5, 5, 7.5 and 10 round to 3, 5, 8 and 10, so the blocks
    // are input rows 0-2, 3-4, 5-7 and 8-9.
    if (int64_t(index) < int64_t(xlatRound(s->b)) - 1) return -1;
    // The last boundary is the end of the image, so that the last output row
    // takes its whole block (one row earlier would leave the last input row out).
    s->b += float(image->srcHeight) / float(image->outHeight);
    if (xlatRound(s->b) >= image->srcHeight) s->b = float(image->srcHeight);
    const float hstep = float(width) / float(image->outWidth);
    uint8_t* out = image->outRow;
    uint32_t start = 0;
    for (uint32_t i = 1; i <= uint32_t(image->outWidth); ++i) {
        int32_t e = xlatRound(float(i) * hstep);
        uint32_t stop = e < int32_t(start) ? start : (uint32_t(e) > width ? width : uint32_t(e));
        // Samples in the block: 3 columns over 3 rows divide by 9. The quotient is truncated, and
        // an empty span writes 0 instead of dividing by zero.
        const uint64_t divisor = uint64_t(stop - start) * s->k;
        for (size_t j = 0; j < n; ++j) {
            uint64_t sum = 0;
            for (uint32_t x = start; x < stop; ++x) sum += s->acc[x * n + j];
            out[(i - 1) * n + j] = divisor ? uint8_t(sum / divisor) : 0;
        }
        start = stop;
    }
    memset(s->acc, 0, size_t(s->rowBytes) * sizeof(uint64_t));
    s->k = 0;
    ++image->rowsProduced;
    return 1;
}

void averageEnd(VmContext* ctx, XlatImageState* image) { freeState(ctx, image); }

// --- bicubic -----------------------------------------------------------------------------

struct Bicubic {
    float h;          // the next half-row boundary
    float o;          // the next output boundary
    // The valid rows sit at the end of `r`, so with two of them they are r[2] and r[3].
    int32_t v;        // valid intermediate rows
    uint32_t k;       // input rows accumulated
    int32_t made;     // output rows made
    uint32_t rowBytes;
    size_t rowSize;   // bytes of an intermediate row
    // Kept apart from `r` because rotation moves the start of the allocation away from r[0], and
    // freeing needs that address.
    uint8_t* block;   // the four rows' memory
    uint8_t* r[4];    // the intermediate rows, oldest first
    uint64_t* acc;    // one per input row byte
};

// Moves pointers, not pixels: the oldest row's memory comes round to r[3], where the caller must
// overwrite it.
void rotate(Bicubic* s) {
    uint8_t* first = s->r[0];
    s->r[0] = s->r[1];
    s->r[1] = s->r[2];
    s->r[2] = s->r[3];
    s->r[3] = first;
}

// Two samples per output pixel into the newest intermediate row, from the
// rows accumulated since the last half row.
void halfRow(Bicubic* s, const XlatImageState* image, uint32_t width, int32_t components) {
    if (components > 0) {
        const int64_t n = components;
        const float hstep = float(width) / float(image->outWidth);
        float sum = 0;
        uint8_t* dest = s->r[3];
        for (int64_t t = 0; t < image->outWidth; ++t) {
            const int64_t d = xlatRound(sum);
            for (int u = 0; u < 2; ++u) {
                int64_t f, w;
                // The first sample averages the pixel's whole span and the second its right half.
                // From 8 columns to 2, pixel 0 averages columns 0-3 and then 2-3.
                if (u == 0) {
                    f = d;
                    w = xlatRound(hstep);
                } else {
                    w = xlatRound(hstep * 0.5f);
                    f = d + w;
                }
                // Rounding can carry a span past the right edge; it is cut at the edge, or reduced
                // to the last column if it starts beyond it.
                if (f + w > int64_t(width)) {
                    if (f < int64_t(width)) {
                        w = int64_t(width) - f;
                    } else {
                        f = int64_t(width) - 1;
                        w = 1;
                    }
                }
                if (w < 1) w = 1;
                // Not zero: w is at least 1, and the row function counts its input row in `k`
                // before calling here.
                const int64_t divisor = w * int64_t(s->k);
                for (int64_t j = 0; j < n; ++j) {
                    int64_t total = 0;
                    for (int64_t x = f; x < f + w; ++x) total += int64_t(s->acc[x * n + j]);
                    dest[(2 * t + u) * n + j] = uint8_t(total / divisor);
                }
            }
            sum += hstep;
        }
    }
    memset(s->acc, 0, size_t(s->rowBytes) * sizeof(uint64_t));
    s->k = 0;
    if (s->v < 4) ++s->v;
}

// Works out to (-a + 9b + 9c - d) / 16, the cubic value midway between the inner taps b and c,
// with a and d outside. The weights add up to 1, so a flat area keeps its value. Callers pass the
// third sample as b and the second as c, which the symmetry makes harmless.
float kernel(float a, float b, float c, float d) {
    return ((((a + 2 * b) * 2 - 5 * c - d + 0.5f * (3 * c + d - 3 * b - a)) * 0.5f + (b - a)) * 0.5f + 2 * c) * 0.5f;
}

void outputRow(Bicubic* s, XlatImageState* image, int32_t components) {
    if (components <= 0) return;
    const size_t n = size_t(components);
    const int64_t last = image->outWidth;
    for (int64_t t = 0; t < last; ++t) {
        for (size_t j = 0; j < n; ++j) {
            int32_t a[4];
            for (int r = 0; r < 4; ++r) {
                const uint8_t* row = s->r[r];
                auto P = [&](int64_t x) { return float(row[size_t(x) * n + j]); };
                float value;
                // Inner pixels are centred between samples 2t+1 and 2t+2. At the edges samples are
                // repeated in place of missing neighbours; the first pixel uses 0, 0, 1, 2 and the
                // last repeats its final sample.
                if (t == 0)
                    value = kernel(P(0), P(1), P(0), P(2));
                else if (t <= last - 3)
                    value = kernel(P(2 * t), P(2 * t + 2), P(2 * t + 1), P(2 * t + 3));
                else if (t == last - 2)
                    value = kernel(P(2 * t), P(2 * t + 1), P(2 * t + 1), P(2 * t + 2));
                else
                    value = kernel(P(2 * t), P(2 * t + 1), P(2 * t + 1), P(2 * t + 1));
                // Left unclamped, since the horizontal pass may overshoot and the vertical pass
                // needs the signed value.
                a[r] = int32_t(value);
            }
            const int32_t out = int32_t(kernel(float(a[0]), float(a[2]), float(a[1]), float(a[3])));
            // The negative outer weights can leave the byte range: inner taps of 255 with outer
            // taps of 0 give about 286, and the reverse about -31.
            image->outRow[size_t(t) * n + j] = uint8_t(out < 0 ? 0 : (out > 255 ? 255 : out));
        }
    }
}

void bicubicFree(VmContext* ctx, Bicubic* s) {
    memFree(ctx, s->block);
    memFree(ctx, s->acc);
    memFree(ctx, s);
}

int bicubicBegin(VmContext* ctx, XlatImageState* image, int32_t components, uint32_t rowBytes) {
    image->resamplerState = nullptr;
    if (const int err = checkSizes(image, components, rowBytes)) return err;
    const uint64_t outWidth = uint64_t(image->outWidth);
    // Two samples per output pixel, plus two spare pixels, which keep the read of sample 2 inside
    // the row when the output is one pixel wide.
    const uint64_t rowSize = components ? 2 * uint64_t(components) * (outWidth + 2) : 2 * ((outWidth + 7) / 8 + 2);
    auto* s = static_cast<Bicubic*>(memAllocZero(ctx, sizeof(Bicubic)));
    if (!s) return E_VMerror;
    uint8_t* rows = static_cast<uint8_t*>(memAllocZero(ctx, size_t(rowSize) * 4));
    s->acc = static_cast<uint64_t*>(memAllocZero(ctx, size_t(rowBytes ? rowBytes : 1) * sizeof(uint64_t)));
    if (!rows || !s->acc) {
        memFree(ctx, rows);
        memFree(ctx, s->acc);
        memFree(ctx, s);
        return E_VMerror;
    }
    s->block = rows;
    for (int r = 0; r < 4; ++r) s->r[r] = rows + size_t(r) * size_t(rowSize);
    s->rowSize = size_t(rowSize);
    s->rowBytes = rowBytes;
    s->o = float(image->srcHeight) / float(image->outHeight);
    // Set only once every allocation has succeeded; after a failed begin, row calls return -1 and
    // end has nothing to free.
    image->resamplerState = s;
    return 0;
}

int bicubicRow(VmContext*, XlatImageState* image, uint32_t index, uint32_t width, int32_t components,
               const uint8_t* row) {
    auto* s = static_cast<Bicubic*>(image->resamplerState);
    if (!s || !rowFits(image, width, components, s->rowBytes)) return -1;
    if (image->rowsProduced >= image->outHeight) return -1;
    const float vstep = float(image->srcHeight) / float(image->outHeight);
    const size_t bytes = size_t(rowLength(width, components));
    if (components > 0)
        for (size_t i = 0; i < bytes; ++i) s->acc[i] += row[i];
    ++s->k;
    const bool last = int64_t(index) == int64_t(image->srcHeight) - 1;
    // h starts at 0, so input row 0 alone makes the first half row. With 8 rows to 2, half rows
    // close at input rows 0, 2, 4, 6 and 7, the last one forced by the end of the image.
    if (last || int64_t(index) >= xlatRound(s->h)) {
        s->h += vstep * 0.5f;
        rotate(s);
        halfRow(s, image, width, components);
    }
    // This is an equality test, so a skipped index could lose an output row. With 8 rows to 2,
    // output falls at input row 4 and then at row 7, as the last.
    if (int64_t(index) != xlatRound(s->o) && !last) return -1;
    s->o += vstep;
    // The kernel needs four rows; near the top, or when the vertical step is small, the newest
    // half row is repeated to fill the window.
    while (s->v < 4) {
        rotate(s);
        memcpy(s->r[3], s->r[2], s->rowSize);
        ++s->v;
    }
    outputRow(s, image, components);
    ++s->made;
    ++image->rowsProduced;
    // An output row spans two half rows, so the window moves on by two and the newer two serve
    // again as the upper taps.
    s->v -= 2;
    return 1;
}

// Makes one owed row per call from the final window, returning 0 for each and 1 when none remain.
// With 3 rows to 3, output starts at input row 1, so one row is left for here.
int bicubicFinish(VmContext*, XlatImageState* image, int32_t components) {
    auto* s = static_cast<Bicubic*>(image->resamplerState);
    if (!s || s->made >= image->outHeight) return 1;
    outputRow(s, image, components);
    ++s->made;
    ++image->rowsProduced;
    s->v -= 2;
    return 0;
}

void bicubicEnd(VmContext* ctx, XlatImageState* image) {
    if (auto* s = static_cast<Bicubic*>(image->resamplerState)) bicubicFree(ctx, s);
    image->resamplerState = nullptr;
}

}  // namespace

const XlatResampler xlatNoResampling = {noneBegin, noneRow, noneFinish, noneEnd};
const XlatResampler xlatSubsampler = {subsampleBegin, subsampleRow, doneFinish, subsampleEnd};
const XlatResampler xlatAverager = {averageBegin, averageRow, doneFinish, averageEnd};
const XlatResampler xlatBicubicResampler = {bicubicBegin, bicubicRow, bicubicFinish, bicubicEnd};

// One-bit rows take precedence over the other flags. The class selects which of the job's
// resampling settings apply.
int32_t xlatImageClass(int oneBitRows, int oneBitBlack, int deviceGray, int separations) {
    if (oneBitRows || (oneBitBlack && deviceGray)) return XLAT_IMAGE_MONO;
    return deviceGray || separations ? XLAT_IMAGE_GREY : XLAT_IMAGE_COLOUR;
}

// The unscaled defaults are stored first, so each early return leaves the image passing through at
// its own size.
void xlatSetupDownsampling(const XlatJob* job, const XlatDownsampleInput* in, XlatImageState* image) {
    image->srcWidth = in->width;
    image->srcHeight = in->height;
    image->outWidth = in->width;
    image->outHeight = in->height;
    image->scale = 1.0f;
    image->resampler = &xlatNoResampling;
    if (in->rendered || in->maskWidth != 0 || in->width < 1 || in->height < 1) return;
    int32_t on, method;
    float resolution, threshold;
    if (in->imageClass == XLAT_IMAGE_MONO) {
        // Subsampling is fixed for this class: of the three filters it alone writes packed one-bit
        // output.
        on = job->resampleMono, method = XLAT_RESAMPLE_SUBSAMPLE;
        resolution = job->resMono, threshold = job->threshMono;
    } else if (in->imageClass == XLAT_IMAGE_GREY) {
        on = job->resampleGray, method = job->methodGray;
        resolution = job->resGray, threshold = job->threshGray;
    } else {
        on = job->resampleColour, method = job->methodColour;
        resolution = job->resColour, threshold = job->threshColour;
    }
    if (!on || !(resolution > 0) || !(in->dpiX > 0) || !(in->dpiY > 0)) return;
    // The job's averaging or bicubic choice holds only when `noCie` is set; otherwise existing
    // samples are picked and no new values are mixed.
    if (!job->noCie) method = XLAT_RESAMPLE_SUBSAMPLE;
    const float* m = in->matrix;
    // Measures one pixel's diagonal in inches; dividing the root of 2 by it gives pixels per inch.
    // A matrix of 0.5 0 0 0.5 at 300 dpi gives about 600, so a target of 150 makes f about 4 and
    // 1000 x 800 becomes 250 x 200.
    const float x = (m[0] + m[2]) / in->dpiX, y = (m[1] + m[3]) / in->dpiY;
    const float h = std::sqrt(x * x + y * y);
    const float effective = 1.4142f / h;
    const float f = effective / resolution;
    // A degenerate matrix makes h zero and f infinite, which is rejected here along with NaN and
    // any enlargement.
    if (!std::isfinite(f) || !(f > 1)) return;
    const int32_t w = xlatRound(float(in->width) / f), hgt = xlatRound(float(in->height) / f);
    // An image that would round to nothing in either direction stays unscaled, as does one whose
    // resolution is below the threshold.
    if (w < 1 || hgt < 1 || !(threshold <= effective)) return;
    image->scale = f;
    // Capped at the input size because the filters refuse to enlarge.
    image->outWidth = w < in->width ? w : in->width;
    image->outHeight = hgt < in->height ? hgt : in->height;
    image->resampler = method == XLAT_RESAMPLE_AVERAGE   ? &xlatAverager
                       : method == XLAT_RESAMPLE_BICUBIC ? &xlatBicubicResampler
                                                         : &xlatSubsampler;
}
