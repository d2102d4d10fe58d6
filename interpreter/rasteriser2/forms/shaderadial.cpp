// Radial shadings: every image sample solves the two-circle equation for
// the largest t whose circle passes through it; samples no circle covers
// stay clear in the image's mask.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "shadeprivate.h"

namespace {

struct Circles {
    double x0, y0, r0, dx, dy, dr, A;
    bool linear;
    bool extend[2];
};

// The t of a shading-space point, or false when no circle covers it.
bool solve(const Circles& c, double x, double y, double* out) {
    const double px = x - c.x0, py = y - c.y0;
    const double b = px * c.dx + py * c.dy + c.r0 * c.dr;
    const double cc = px * px + py * py - c.r0 * c.r0;
    double t, other = 0;
    bool hasOther = false;
    if (c.linear) {
        if (b == 0) return false;
        t = cc / (2 * b);
    } else {
        const double disc = b * b - c.A * cc;
        if (disc < 0) return false;
        const double root = std::sqrt(disc);
        const double s = c.A < 0 ? -1 : 1;
        t = (b + s * root) / c.A;
        other = (b - s * root) / c.A;
        hasOther = true;
    }
    auto radius = [&](double v) { return c.r0 + v * c.dr; };
    if (t > 1) {
        if (c.extend[1]) {
            if (radius(t) >= 0) {
                t = 1;
            } else {
                if (!hasOther || radius(other) < 0) return false;
                t = std::min(1.0, other);
            }
        } else {
            if (!hasOther || other > 1) return false;
            t = other;
        }
    }
    if (t < 0) {
        if (!(c.extend[0] && radius(t) >= 0)) return false;
        t = 0;
    }
    if (radius(t) < 0) return false;
    *out = t;
    return true;
}

// Appends a circle of shading space, mapped to the device, to the current path.
int addCircle(VmContext* ctx, const float* dm, double cx, double cy, double r) {
    const double k = 0.5522847498 * r;
    auto dev = [&](double x, double y, float* out) { gsMatrixTransform(dm, float(x), float(y), &out[0], &out[1]); };
    const double pts[13][2] = {{cx + r, cy},     {cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}, {cx - k, cy + r},
                               {cx - r, cy + k}, {cx - r, cy},     {cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r},
                               {cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy}};
    float d[13][2];
    for (int i = 0; i < 13; ++i) dev(pts[i][0], pts[i][1], d[i]);
    if (int e = pathMoveToDevice(ctx, d[0][0], d[0][1])) return e;
    for (int i = 1; i < 13; i += 3)
        if (int e = pathCurveToDevice(ctx, d[i][0], d[i][1], d[i + 1][0], d[i + 1][1], d[i + 2][0], d[i + 2][1])) return e;
    return pathClosePath(ctx);
}

// Under a radial blend whose image waits for the devices below: the
// shading's clip is restored once the blend's rows are painted.
struct LaterRestore {
    int32_t stage;
};

VmValue laterRestoreStep(VmFrame* f) {
    auto* d = vmFrameDataAs<LaterRestore>(f);
    if (d->stage != 0) return 0;
    d->stage = 1;
    const int r = gsRestore(f->ctx);
    return VmValue(r == VM_NOTHANDLED ? 0 : r);
}

// Unwound, the pattern's own unwinding takes the saved state back.
int laterRestoreCleanup(VmFrame*, int) { return 1; }

// Concentric circles: one radial blend of the colours from the rim inwards, the clip narrowed to
// the disc or ring unless both ends extend.
int concentric(VmContext* ctx, ShadingRecord* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, DeviceNode* target,
               int depth) {
    const float* k = s->coords;
    const float* dm = s->deviceMatrix;
    double t0 = s->domain[0], span = s->domain[1];
    bool extOuter = s->extend[1] != 0, extInner = s->extend[0] != 0;
    double V = k[2], W = k[5];
    if (k[2] < k[5]) {
        // The colour runs from t1 at the outer circle inwards.
        t0 += span;
        span = -span;
    } else {
        std::swap(V, W);
        std::swap(extOuter, extInner);
    }
    // (t0, span) now run from the outer circle (0) to the inner one (1).
    const double det = double(dm[0]) * dm[3] - double(dm[1]) * dm[2];
    const double scale = std::sqrt(std::fabs(det));
    if (!(scale > 0)) return 0;
    if ((W - V) * scale < 0.5) {
        V = W - 0.5 / scale;
        if (V < 0) {
            V = 0;
            W = 0.5 / scale;
        }
    }
    const double ring = (W - V) * scale;
    const int64_t n = ring >= 128 ? 2048 : std::max<int64_t>(2, std::llround(2 * ring));
    // Entries from the rim (index 0) to the centre, one every (W - V) / n.
    const double pitch = (W - V) / double(n);
    double outer = W;
    if (extOuter) {
        float inv[6];
        if (!gsMatrixInvert(inv, dm)) return 0;
        double reach = 0;
        const float cornersX[2] = {float(x0), float(x1)}, cornersY[2] = {float(y0), float(y1)};
        for (float cxs : cornersX)
            for (float cys : cornersY) {
                float sx, sy;
                gsMatrixTransform(inv, cxs, cys, &sx, &sy);
                reach = std::max(reach, std::hypot(double(sx) - k[0], double(sy) - k[1]));
            }
        if (reach > W) outer = W + std::ceil((reach - W) / pitch) * pitch;
    }
    const double entries = std::ceil(outer / pitch - 1e-9);
    // A table too long for the blend: the samples are solved one by one instead.
    if (!(entries >= 1 && entries <= double(1 << 20))) return VM_NOTHANDLED;
    const int64_t total = int64_t(entries);
    const int c = s->components;
    auto* values = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(total) * size_t(c)));
    const int bytes = depth / 8;
    auto* table = static_cast<uint8_t*>(memAlloc(ctx, size_t(total) * size_t(c) * size_t(bytes)));
    auto done = [&](int e) {
        memFree(ctx, values);
        memFree(ctx, table);
        return e;
    };
    if (!values || !table) return done(E_VMerror);
    for (int64_t j = 0; j < total; ++j) {
        // The middle of entry j's band of radii.
        const double rho = outer * (double(total) - double(j) - 0.5) / double(total);
        const double f = std::clamp((W - rho) / (W - V), 0.0, 1.0);
        const float in = float(t0 + f * span);
        if (int e = shadeEvaluate(ctx, s, &in, 1, values + j * c)) return done(e);
    }
    float ranges[64];
    shadeValueRanges(s, ranges);
    const bool cie = (s->colour.family & FAM_CIE) != 0;
    for (int64_t i = 0; i < total * c; ++i) {
        const int comp = int(i % c);
        const double v = cie ? (double(values[i]) - ranges[2 * comp]) / ranges[2 * comp + 1] : double(values[i]);
        const uint32_t q = shadeQuantise(v, depth);
        if (bytes == 1)
            table[i] = uint8_t(q);
        else
            reinterpret_cast<uint16_t*>(table)[i] = uint16_t(q);
    }
    // The image space: the square of side 2 outer around the centre.
    const float square[6] = {float(2 * outer), 0, 0, float(2 * outer), float(k[0] - outer), float(k[1] - outer)};
    float matrix[6];
    gsMatrixMultiply(matrix, square, dm);
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return done(e);
    int e = 0;
    if (!(extOuter && extInner)) {
        e = gsNewPath(ctx);
        if (!e) e = addCircle(ctx, dm, k[0], k[1], extOuter ? outer : W);
        const bool hole = V > 0 && !extInner;
        if (!e && hole) e = addCircle(ctx, dm, k[0], k[1], V);
        if (!e) {
            PathObj* path = gsCurrent(ctx)->path;
            pathRetain(path);
            e = clipIntersectPath(ctx, path, hole ? 1 : 0);
            if (e == VM_NOTHANDLED) e = 0;
            if (!e) e = devForwardClipPath(ctx, path, hole ? 1 : 0, target);
            if (e == VM_NOTHANDLED) e = 0;
            pathRelease(ctx, path);
        }
    }
    if (!e) {
        ColourRecord colour;
        std::memcpy(&colour, &s->colour, sizeof colour);
        const uint32_t fam = colour.family & ~FAM_TRANSIENT;
        bool device = fam == FAM_GRAY || fam == FAM_RGB || fam == FAM_CMYK;
        // A Separation whose colorant the device has or is a process colorant: the chain head
        // says (control 0x14024, 0 for the blend call) whether the blend goes down whole.
        if ((fam & FAM_SEPARATION) && !(fam & FAM_DEVICEN) && vmIsName(colour.colorantName) &&
            (colourIsProcessColorant(ctx, colour.colorantName, colour.family) ||
             colourDeviceHasColorant(ctx, colour.colorantName, colour.family))) {
            int32_t answer = 0;
            const int q = devControl(ctx, 0x14024, &answer, sizeof answer);
            device = (q == 0 || q == VM_NOTHANDLED) && answer == 0;
        }
        VmFrame* later = vmPushFrameNamed(ctx, laterRestoreStep, laterRestoreCleanup, 0, SN__, sizeof(LaterRestore));
        if (vmFrameFailed(later)) {
            gsRestore(ctx);
            return done(vmFrameCode(later));
        }
        // Device colours go down the chain as a radial blend; a device below may take it whole.
        if (device)
            e = devForwardRadialBlend(ctx, table, int(total), 8, &colour, 0, matrix, 0, depth, 0, target);
        else
            e = devDefaultRadialBlend ? devDefaultRadialBlend(ctx, table, int(total), 8, &colour, 0, matrix, 0, depth, 0,
                                                              target)
                                      : E_unimplemented;
        if (e == VM_NOTHANDLED) e = 0;
        // The blend's frames run first, then the restore; the samples are the blend's own copy.
        if (e == VM_PUSHED) return done(VM_PUSHED);
        while (ctx->topFrame && ctx->topFrame != later) vmPopFrame(ctx);
        vmPopFrame(ctx);
    }
    const int r = gsRestore(ctx);
    return done(e ? e : (r == VM_NOTHANDLED ? 0 : r));
}

// The rows of the sampled method, evaluated once the image has begun.
struct RadialRows {
    Circles c;
    ShadingRecord* s;
    double bx0, by0, sx, sy;
    int32_t W, H, depth;
    float ranges[64];
    uint8_t* row;  // one row, then its mask
};

void freeRadialRows(VmContext* ctx, void* work) {
    auto* w = static_cast<RadialRows*>(work);
    memFree(ctx, w->row);
    memFree(ctx, w);
}

int radialRows(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    auto* w = static_cast<RadialRows*>(work);
    ShadingRecord* s = w->s;
    const int32_t W = w->W, H = w->H;
    const int n = s->components, bytes = w->depth / 8;
    const float* ranges = w->ranges;
    const size_t rowBytes = size_t(W) * size_t(n) * size_t(bytes), maskBytes = (size_t(W) + 7) / 8;
    uint8_t* row = w->row;
    uint8_t* mask = row + rowBytes;
    float colour[32];
    double lastT = -1;
    int e = 0;
    for (int32_t y = 0; y < H && !e; ++y) {
        std::memset(row, 0, rowBytes + maskBytes);
        const double py = w->by0 + (y + 0.5) * w->sy;
        for (int32_t x = 0; x < W && !e; ++x) {
            double t;
            if (!solve(w->c, w->bx0 + (x + 0.5) * w->sx, py, &t)) continue;
            if (t != lastT) {
                const float in = float(double(s->domain[0]) + t * s->domain[1]);
                e = shadeEvaluate(ctx, s, &in, 1, colour);
                if (e) break;
                lastT = t;
            }
            for (int i = 0; i < n; ++i) {
                const uint32_t q = shadeQuantise((double(colour[i]) - ranges[2 * i]) / ranges[2 * i + 1], w->depth);
                if (bytes == 1)
                    row[size_t(x) * size_t(n) + size_t(i)] = uint8_t(q);
                else
                    reinterpret_cast<uint16_t*>(row)[size_t(x) * size_t(n) + size_t(i)] = uint16_t(q);
            }
            mask[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        if (!e) e = shadeImageRow(ctx, image, y, row, mask, target);
    }
    return e;
}

}  // namespace

int shadeRadial(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    if (depth != 8 && depth != 16) return E_rangecheck;
    ShadingRecord* s = pattern ? pattern->shading : nullptr;
    if (!s || s->type != 3) return E_typecheck;
    const float* k = s->coords;
    if (k[2] == 0 && k[5] == 0) return 0;
    if (k[0] == k[3] && k[1] == k[4]) {
        const int e = concentric(ctx, s, x0, y0, x1, y1, target, depth);
        if (e != VM_NOTHANDLED) return e;
    }
    Circles c;
    c.x0 = k[0];
    c.y0 = k[1];
    c.r0 = k[2];
    c.dx = double(k[3]) - k[0];
    c.dy = double(k[4]) - k[1];
    c.dr = double(k[5]) - k[2];
    c.A = c.dx * c.dx + c.dy * c.dy - c.dr * c.dr;
    c.extend[0] = s->extend[0] != 0;
    c.extend[1] = s->extend[1] != 0;
    c.linear = (c.A > 0 && c.A < 0.001) || (c.A > -0.001 && c.A <= 0 && !c.extend[0] && !c.extend[1]);

    // The area in shading space, narrowed to the circles when nothing extends beyond them.
    const float* dm = s->deviceMatrix;
    float inv[6];
    if (!gsMatrixInvert(inv, dm)) return 0;
    float bx0 = float(x0), by0 = float(y0), bx1 = float(x1), by1 = float(y1);
    if (!gsMatrixTransformBBox(inv, &bx0, &by0, &bx1, &by1)) return 0;
    if (!c.extend[0] && !c.extend[1]) {
        bx0 = std::max(bx0, std::min(k[0] - k[2], k[3] - k[5]));
        by0 = std::max(by0, std::min(k[1] - k[2], k[4] - k[5]));
        bx1 = std::min(bx1, std::max(k[0] + k[2], k[3] + k[5]));
        by1 = std::min(by1, std::max(k[1] + k[2], k[4] + k[5]));
    }
    if (!(bx1 > bx0) || !(by1 > by0)) return 0;
    float ox, oy, ax, ay, cx, cy;
    if (!gsMatrixTransform(dm, bx0, by0, &ox, &oy) || !gsMatrixDTransform(dm, bx1 - bx0, 0, &ax, &ay) ||
        !gsMatrixDTransform(dm, 0, by1 - by0, &cx, &cy))
        return 0;
    auto samples = [](double len) {
        const double v = std::floor(len / kShadeSampleSpacing + 0.5);
        return int32_t(std::clamp(v, 1.0, double(kShadeMaxSamples)));
    };
    const int32_t W = samples(std::hypot(ax, ay)), H = samples(std::hypot(cx, cy));
    const float im[6] = {ax / float(W), ay / float(W), cx / float(H), cy / float(H), ox, oy};
    const double sx = (double(bx1) - bx0) / W, sy = (double(by1) - by0) / H;

    auto* w = static_cast<RadialRows*>(memAllocZero(ctx, sizeof(RadialRows)));
    if (!w) return E_VMerror;
    w->c = c;
    w->s = s;
    w->bx0 = bx0;
    w->by0 = by0;
    w->sx = sx;
    w->sy = sy;
    w->W = W;
    w->H = H;
    w->depth = depth;
    const bool decode = shadeValueRanges(s, w->ranges);
    const size_t rowBytes = size_t(W) * size_t(s->components) * size_t(depth / 8), maskBytes = (size_t(W) + 7) / 8;
    w->row = static_cast<uint8_t*>(memAlloc(ctx, rowBytes + maskBytes));
    ShadeImage image;
    const int e = w->row ? shadeImageSetup(ctx, s, W, H, 1, im, decode ? w->ranges : nullptr, depth, &image) : E_VMerror;
    if (e) {
        freeRadialRows(ctx, w);
        return e;
    }
    return shadeImageRun(ctx, &image, target, radialRows, freeRadialRows, w);
}
