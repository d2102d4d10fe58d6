// Axial shadings: one row of colour samples along the axis, stretched over the
// parallelogram the area covers in axis space.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "shadeprivate.h"

namespace {

// The one row, made before the image began.
int axialRow(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    return shadeImageRow(ctx, image, 0, static_cast<const uint8_t*>(work), nullptr, target);
}

void freeRow(VmContext* ctx, void* work) { memFree(ctx, work); }

}  // namespace

int shadeAxial(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
               const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    if (depth != 8 && depth != 16) return E_rangecheck;
    ShadingRecord* s = pattern ? pattern->shading : nullptr;
    if (!s || s->type != 2) return E_typecheck;
    const float* dm = s->deviceMatrix;
    double dx = double(s->coords[2]) - s->coords[0], dy = double(s->coords[3]) - s->coords[1];
    const double det = double(dm[0]) * dm[3] - double(dm[1]) * dm[2];
    double length = std::hypot(dx, dy) * std::sqrt(std::fabs(det));
    if (!(length > 0) || !std::isfinite(length)) return 0;
    if (length < 0.1) {
        const double k = 0.1 / length;
        dx *= k;
        dy *= k;
        length = 0.1;
    }
    // Axis space to device: [dx dy -dy dx x0 y0] then the pattern matrix.
    const float axis[6] = {float(dx), float(dy), float(-dy), float(dx), s->coords[0], s->coords[1]};
    float m[6], inv[6];
    gsMatrixMultiply(m, axis, dm);
    if (!gsMatrixInvert(inv, m)) return 0;
    float u0 = float(x0), w0 = float(y0), u1 = float(x1), w1 = float(y1);
    if (!gsMatrixTransformBBox(inv, &u0, &w0, &u1, &w1)) return 0;
    if (!(u1 > u0) || !(w1 > w0)) return 0;

    // Samples along the axis.
    const int64_t levels = (depth == 16 ? 65535 : 255) * int64_t(shadeStitchCount(ctx, s));
    int64_t n = std::min<int64_t>(kShadeMaxSamples, levels);
    if (double(n) > length / kShadeSampleSpacing) n = int64_t(length / kShadeSampleSpacing);
    n = std::max<int64_t>(n, 2);
    auto range = [&](double scale, int64_t* first, int64_t* end) {
        const double nn = double(n) * scale;
        const double a = s->extend[0] ? std::floor(nn * u0) : 0.0;
        const double b = s->extend[1] ? std::ceil(nn * u1) : std::ceil(nn);
        // An area far beyond the axis is bounded: extended ends repeat one colour.
        *first = int64_t(std::clamp(a, -1e9, 1e9));
        *end = int64_t(std::clamp(b, -1e9, 1e9));
    };
    int64_t first, end;
    range(1.0, &first, &end);
    const int64_t larger = std::max<int64_t>(int64_t(x1) - x0, int64_t(y1) - y0);
    double scale = 1.0;
    if (end - first > 256 && end - first > larger) {
        scale = double(std::max<int64_t>(larger, 2)) / double(end - first);
        range(scale, &first, &end);
    }
    const double nScaled = double(n) * scale;
    if (end <= first) return 0;
    const int64_t count = end - first;
    if (count > int64_t(1) << 24) return E_limitcheck;

    const int c = s->components;
    auto* values = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(count) * size_t(c)));
    if (!values) return E_VMerror;
    // Sample i covers [i / N, (i + 1) / N] of the axis and takes the colour at its centre; samples
    // beyond the axis repeat the colours of its ends.
    int e = shadeSampleFunction(ctx, s, values, first, end, nScaled, s->domain[0], s->domain[1], 0.5);
    if (e) {
        memFree(ctx, values);
        return e;
    }
    // Ranges of the samples.
    float decode[64];
    bool needDecode = (s->colour.family & FAM_CIE) != 0;
    for (int k = 0; k < c; ++k) {
        float lo = values[k], hi = values[k];
        for (int64_t i = 1; i < count; ++i) {
            lo = std::min(lo, values[i * c + k]);
            hi = std::max(hi, values[i * c + k]);
        }
        if (lo >= 0 && hi <= 1) {
            lo = 0;
            hi = 1;
        } else if (lo == hi) {
            lo = hi - 1;
        }
        decode[2 * k] = lo;
        decode[2 * k + 1] = std::max(hi - lo, 1.0f);
        if (lo != 0 || hi != 1) needDecode = true;
    }
    const int bytes = depth / 8;
    auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(count) * size_t(c) * size_t(bytes)));
    if (!row) {
        memFree(ctx, values);
        return E_VMerror;
    }
    for (int64_t i = 0; i < count * c; ++i) {
        const int k = int(i % c);
        const uint32_t q = shadeQuantise((double(values[i]) - decode[2 * k]) / decode[2 * k + 1], depth);
        if (depth == 8)
            row[i] = uint8_t(q);
        else
            reinterpret_cast<uint16_t*>(row)[i] = uint16_t(q);
    }
    memFree(ctx, values);

    // The strip: [first / N, end / N] along the axis, [w0, w1] across, widened a little in device space.
    const double lenU = std::hypot(double(m[0]), double(m[1])), lenW = std::hypot(double(m[2]), double(m[3]));
    const double grow = depth == 8 ? 0.25 : 0.5;
    const double ua = double(first) / nScaled - (lenU > 0 ? grow / lenU : 0);
    const double ub = double(end) / nScaled + (lenU > 0 ? grow / lenU : 0);
    const double wa = double(w0) - (lenW > 0 ? grow / lenW : 0);
    const double wb = double(w1) + (lenW > 0 ? grow / lenW : 0);
    const float strip[6] = {float((ub - ua) / double(count)), 0, 0, float(wb - wa), float(ua), float(wa)};
    float im[6];
    gsMatrixMultiply(im, strip, m);
    ShadeImage image;
    e = shadeImageSetup(ctx, s, int32_t(count), 1, 0, im, needDecode ? decode : nullptr, depth, &image);
    if (e) {
        memFree(ctx, row);
        return e;
    }
    return shadeImageRun(ctx, &image, target, axialRow, freeRow, row);
}
