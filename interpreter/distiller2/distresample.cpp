// Image downsampling: Subsample, Average (one row of 32-bit sums) and a cubic
// B-spline (Bicubic) that keeps only the source rows its waiting output rows
// still need. Rows come in order, one at a time; components 0 means 1-bit rows.
#include <cmath>
#include <cstring>

#include "distiller2.h"
#include "vmcore.h"

// Resizes an image row by row, with every piece of running state kept in this struct.
// distResamplerNew fixes the sizes and allocates what the chosen method needs; distResamplerRow
// then takes the source rows in order and reports whether that call filled the output row. Methods
// 1 and 2 decide this from the row index and a moving threshold, method 3 from whether the source
// rows it has to blend have arrived. Method 3 can still owe rows when the source ends, so
// distResamplerFlush then hands them out one a call until it returns 1.
struct DistResampler {
    int32_t method;
    uint32_t srcWidth, srcHeight, outWidth, outHeight;
    int32_t components;  // 0: 1-bit rows
    uint32_t produced;   // output rows so far
    float columnStep, rowStep;
    // Subsample: the next row position; Average: the next band end.
    float next;
    // Average.
    uint32_t* sums;
    // Source rows added to sums since the last output row; part of the divisor of the average.
    uint32_t bandRows;
    // Bicubic.
    float xSpread, ySpread;
    int32_t* tapOffsets;  // four a column: byte offsets of pixels
    float* tapWeights;
    uint8_t** window;     // source rows from windowFirst on, in a ring
    // windowHead is the slot of source row windowFirst; the windowCount rows held are consecutive.
    uint32_t windowCap, windowHead, windowCount, windowFirst;
    // Also the index of the next source row to come, because rows arrive in order.
    uint32_t rowsSeen;
};

namespace {

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t nearest(double x) { return int64_t(x < 0 ? std::ceil(x - 0.5) : std::floor(x + 0.5)); }

float cube(float t) { return t > 0 ? t * t * t : 0; }

// The leftmost pixel is the high bit of its byte.
bool bit(const uint8_t* row, uint32_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }

void putBit(uint8_t* row, uint32_t i, bool on) {
    if (on) row[i >> 3] |= uint8_t(0x80 >> (i & 7));
    else row[i >> 3] &= uint8_t(~(0x80 >> (i & 7)));
}

uint32_t clampIndex(int64_t v, uint32_t size) { return uint32_t(v < 0 ? 0 : v >= int64_t(size) ? int64_t(size) - 1 : v); }

// The four source rows of output row k.
void bicubicRows(const DistResampler* r, uint32_t k, uint32_t rows[4], float weights[4]) {
    const float yScale = float(r->srcHeight) / float(r->outHeight);
    const float p = float(k) * yScale;
    // With 9 source rows for 3 output rows, yScale is 3 and ySpread 1.5. Row k = 1 has p = 3 and f
    // = 0, and the truncated offsets -1, 0, 1 and 3 pick source rows 3, 4, 5 and 7 with weights
    // 1/6, 4/6, 1/6 and 0. For k = 2 the last tap would be row 10 and is clamped to 8.
    const int64_t e = int64_t(p);
    const float f = p - float(e);
    for (int j = -1; j <= 2; ++j) {
        rows[j + 1] = clampIndex(e + 1 + int64_t(float(j) * r->ySpread), r->srcHeight);
        weights[j + 1] = distBicubicWeight(float(j) - f);
    }
}

uint8_t* windowRow(const DistResampler* r, uint32_t index) {
    // Valid only for an index from windowFirst up to windowFirst + windowCount - 1.
    return r->window[(r->windowHead + (index - r->windowFirst)) % r->windowCap];
}

// Output row produced-th from the window when its rows are all there.
bool bicubicEmit(DistResampler* r, uint8_t* out) {
    if (r->produced >= r->outHeight) return false;
    uint32_t rows[4];
    float wy[4];
    bicubicRows(r, r->produced, rows, wy);
    uint32_t last = rows[0];
    for (uint32_t v : rows) last = v > last ? v : last;
    // The highest row needed must already be in the window; an output row that uses source row 7
    // waits until rowsSeen is 8.
    if (last >= r->rowsSeen) return false;
    const int n = r->components;
    for (uint32_t i = 0; i < r->outWidth; ++i)
        for (int c = 0; c < n; ++c) {
            float sum = 0;
            for (int y = 0; y < 4; ++y) {
                const uint8_t* src = windowRow(r, rows[y]);
                float across = 0;
                for (int t = 0; t < 4; ++t) across += r->tapWeights[4 * i + uint32_t(t)] * float(src[r->tapOffsets[4 * i + uint32_t(t)] + c]);
                sum += wy[y] * across;
            }
            // Adding a half before the truncation rounds to nearest, and the clamp keeps the value
            // within a byte.
            const float v = sum + 0.5f;
            out[size_t(i) * size_t(n) + size_t(c)] = uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : int(v));
        }
    ++r->produced;
    // Rows no waiting output row needs go.
    uint32_t need = r->srcHeight;
    // After the last output row need stays at srcHeight, so the whole window is emptied.
    if (r->produced < r->outHeight) {
        bicubicRows(r, r->produced, rows, wy);
        need = rows[0];
        for (uint32_t v : rows) need = v < need ? v : need;
    }
    // Dropping a row only moves the head. Its buffer stays in the slot for bicubicTake to fill
    // again.
    while (r->windowCount && r->windowFirst < need) {
        r->windowHead = (r->windowHead + 1) % r->windowCap;
        --r->windowCount;
        ++r->windowFirst;
    }
    if (!r->windowCount) r->windowFirst = r->rowsSeen;
    return true;
}

int bicubicTake(VmContext* ctx, DistResampler* r, const uint8_t* row) {
    const size_t bytes = size_t(r->srcWidth) * size_t(r->components);
    // A full ring doubles, starting at 8 slots. The row pointers are copied oldest first, so the
    // head goes back to slot 0 and the new slots stay null until first used.
    if (r->windowCount == r->windowCap) {
        const uint32_t cap = r->windowCap ? 2 * r->windowCap : 8;
        auto** grown = static_cast<uint8_t**>(memCalloc(ctx, cap, sizeof(uint8_t*)));
        if (!grown) return E_VMerror;
        for (uint32_t k = 0; k < r->windowCap; ++k) grown[k] = r->window[(r->windowHead + k) % r->windowCap];
        memFree(ctx, r->window);
        r->window = grown;
        r->windowHead = 0;
        r->windowCap = cap;
    }
    // Taken after the growth above, since the reference points into the window array that growth
    // replaces.
    uint8_t*& slot = r->window[(r->windowHead + r->windowCount) % r->windowCap];
    if (!slot) {
        slot = static_cast<uint8_t*>(memAlloc(ctx, bytes));
        if (!slot) return E_VMerror;
    }
    std::memcpy(slot, row, bytes);
    // The counters move only once the row is stored, so a failed allocation leaves the window
    // describing the rows it really holds.
    if (!r->windowCount) r->windowFirst = r->rowsSeen;
    ++r->windowCount;
    ++r->rowsSeen;
    return 0;
}

}  // namespace

float distBicubicWeight(float x) {
    // Built from truncated cubes, which makes it zero at -2 and below. At -1, 0 and 1 it gives
    // 1/6, 4/6 and 1/6, and the four weights taken one apart add up to 1, so flat areas keep their
    // value.
    return (cube(x + 2) - 4 * cube(x + 1) + 6 * cube(x) - 4 * cube(x - 1)) * 0.16666667f;
}

DistResampler* distResamplerNew(VmContext* ctx, int method, uint32_t srcWidth, uint32_t srcHeight, uint32_t outWidth,
                                uint32_t outHeight, int components) {
    if (method < 1 || method > 3 || !srcWidth || !srcHeight || !outWidth || !outHeight) return nullptr;
    auto* r = static_cast<DistResampler*>(memAllocZero(ctx, sizeof(DistResampler)));
    if (!r) return nullptr;
    r->method = method;
    r->srcWidth = srcWidth;
    r->srcHeight = srcHeight;
    r->outWidth = outWidth;
    r->outHeight = outHeight;
    r->components = components;
    r->columnStep = float(srcWidth) / float(outWidth);
    r->rowStep = float(srcHeight) / float(outHeight);
    bool ok = true;
    if (method == 1) {
        // Starts half a step in, so that samples come from the middle of each band.
        r->next = r->rowStep / 2;
    } else if (method == 2) {
        r->next = r->rowStep;
        const size_t n = size_t(srcWidth) * size_t(components > 0 ? components : 1);
        r->sums = static_cast<uint32_t*>(memCalloc(ctx, n, sizeof(uint32_t)));
        ok = r->sums != nullptr;
    } else {
        const float xScale = r->columnStep, yScale = r->rowStep;
        // Beyond a reduction of 2 the four taps move apart to cover more of the source: a scale of
        // 6 puts them 3 pixels apart.
        r->xSpread = xScale > 2 ? xScale / 2 : 1;
        r->ySpread = yScale > 2 ? yScale / 2 : 1;
        r->tapOffsets = static_cast<int32_t*>(memCalloc(ctx, size_t(outWidth) * 4, sizeof(int32_t)));
        r->tapWeights = static_cast<float*>(memCalloc(ctx, size_t(outWidth) * 4, sizeof(float)));
        // The cubic method works on byte components only, so components of 0 is refused here.
        ok = r->tapOffsets && r->tapWeights && components > 0;
        for (uint32_t i = 0; ok && i < outWidth; ++i) {
            const float p = float(i) * xScale;
            const int64_t e = int64_t(p);
            const float f = p - float(e);
            for (int j = -1; j <= 2; ++j) {
                const uint32_t column = clampIndex(e + 1 + int64_t(float(j) * r->xSpread), srcWidth);
                r->tapOffsets[4 * i + uint32_t(j + 1)] = int32_t(column * uint32_t(components));
                r->tapWeights[4 * i + uint32_t(j + 1)] = distBicubicWeight(float(j) - f);
            }
        }
    }
    if (!ok) {
        distResamplerFree(ctx, r);
        return nullptr;
    }
    return r;
}

void distResamplerFree(VmContext* ctx, DistResampler* r) {
    if (!r) return;
    memFree(ctx, r->sums);
    memFree(ctx, r->tapOffsets);
    memFree(ctx, r->tapWeights);
    // Goes over the full capacity rather than windowCount, because slots of dropped rows still own
    // their buffers.
    for (uint32_t k = 0; r->window && k < r->windowCap; ++k) memFree(ctx, r->window[k]);
    memFree(ctx, r->window);
    memFree(ctx, r);
}

// The index a counts source rows from 0 and must match the order of the calls. At most one output
// row is written per call, and out is left alone when *produced is 0.
int distResamplerRow(VmContext* ctx, DistResampler* r, uint32_t a, const uint8_t* row, uint8_t* out, int* produced) {
    *produced = 0;
    const int n = r->components;
    if (r->method == 1) {
        if (r->produced >= r->outHeight) return 0;
        // For 8 source rows and 2 output rows the step is 4 and next starts at 2, so row 1 is
        // taken; next becomes 6 and row 5 follows.
        if (int64_t(a) < nearest(r->next) - 1) return 0;
        r->next += r->rowStep;
        if (nearest(r->next) >= int64_t(r->srcHeight)) r->next = float(r->srcHeight - 1);
        for (uint32_t i = 0; i < r->outWidth; ++i) {
            const uint32_t from = clampIndex(nearest(double(i) * r->columnStep), r->srcWidth);
            if (n == 0) putBit(out, i, bit(row, from));
            else std::memcpy(out + size_t(i) * size_t(n), row + size_t(from) * size_t(n), size_t(n));
        }
        // putBit leaves the other bits of the byte as they were, so the padding is cleared here. A
        // width of 10 keeps the top two bits of the second byte.
        if (n == 0 && (r->outWidth & 7)) out[r->outWidth >> 3] &= uint8_t(0xFF << (8 - (r->outWidth & 7)));
        ++r->produced;
        *produced = 1;
        return 0;
    }
    if (r->method == 2) {
        if (n == 0) {
            // A set bit counts as 255, so 1-bit and byte rows share the same averaging below.
            for (uint32_t i = 0; i < r->srcWidth; ++i) r->sums[i] += bit(row, i) ? 255 : 0;
        } else {
            const size_t count = size_t(r->srcWidth) * size_t(n);
            for (size_t k = 0; k < count; ++k) r->sums[k] += row[k];
        }
        ++r->bandRows;
        // A step of 2.5 over 10 rows ends the bands after 3, 5, 8 and 10 rows, so bands hold 3 or
        // 2 rows and bandRows must be counted rather than derived from the step.
        if (r->produced >= r->outHeight || int64_t(a) + 1 < nearest(r->next)) return 0;
        const uint32_t band = r->bandRows;
        r->bandRows = 0;
        r->next += r->rowStep;
        // The last band ends with the last source row (not one before it, which would leave that
        // row out and average the band's other rows alone).
        if (nearest(r->next) >= int64_t(r->srcHeight)) r->next = float(r->srcHeight);
        const int m = n > 0 ? n : 1;
        int64_t start = 0;
        for (uint32_t j = 1; j <= r->outWidth; ++j) {
            // Each column range starts where the previous one ended, so no source column is
            // counted twice.
            int64_t end = nearest(double(j) * r->columnStep);
            if (end > int64_t(r->srcWidth)) end = r->srcWidth;
            const int64_t cols = end - start > 0 ? end - start : 1;
            for (int c = 0; c < m; ++c) {
                uint64_t sum = 0;
                for (int64_t x = start; x < end; ++x) sum += r->sums[size_t(x) * size_t(m) + size_t(c)];
                const uint64_t q = sum / (uint64_t(cols) * band);
                // Of four pixels, two set give 510 / 4 = 127 and a clear bit; three give 191 and a
                // set one.
                if (n == 0) putBit(out, j - 1, q >= 128);
                else out[size_t(j - 1) * size_t(n) + size_t(c)] = uint8_t(q > 255 ? 255 : q);
            }
            start = end;
        }
        if (n == 0 && (r->outWidth & 7)) out[r->outWidth >> 3] &= uint8_t(0xFF << (8 - (r->outWidth & 7)));
        std::memset(r->sums, 0, size_t(r->srcWidth) * size_t(m) * sizeof(uint32_t));
        ++r->produced;
        *produced = 1;
        return 0;
    }
    // The row must enter the window first, as it may be the one the waiting output row lacks.
    if (int e = bicubicTake(ctx, r, row)) return e;
    *produced = bicubicEmit(r, out) ? 1 : 0;
    return 0;
}

int distResamplerFlush(VmContext*, DistResampler* r, uint8_t* out) {
    if (r->method != 3) return 1;
    // Once all source rows are in, the clamped taps are all available and each call can emit. With
    // 4 rows in and 4 out, the first output row comes with source row 3 and the other three come
    // from here.
    return bicubicEmit(r, out) ? 0 : 1;
}
