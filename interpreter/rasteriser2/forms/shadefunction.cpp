// Function-based shadings: the Domain rectangle as an image, cut into
// triangles that are refined until their colour is linear within the
// smoothness and filled by the row rasteriser.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "shadeprivate.h"

// Paints a function-based shading by turning the visible part of its Domain into a sample grid of
// W by H. shadeFunctionBased maps the device area back into the Domain, sizes the image, splits it
// into cells and has each cell's two triangles refined into the mesh's row buckets. All of that
// happens before shadeImageRun is called; the rows go out later, when the pushed frame steps and
// calls back here. Grid, Background row and buckets live in one ShadeMeshWork, which
// shadeFunctionBased frees on its own errors and hands over for good with the call to
// shadeImageRun.
int shadeMeshWorkRows(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    return shadeMeshRows(ctx, &static_cast<ShadeMeshWork*>(work)->mesh, image, target);
}

namespace {

void* meshWorkCursor(VmContext* ctx, void* work) {
    return shadeMeshCursorOpen(ctx, &static_cast<ShadeMeshWork*>(work)->mesh);
}

}  // namespace

bool shadeMeshWorkOffered(VmContext* ctx, void* work, DeviceNode* target) {
    ImageRowSource source{work, meshWorkCursor, shadeMeshCursorRow, shadeMeshCursorClose, shadeFreeMeshWork, nullptr};
    return devOfferImageRows(ctx, &source, target) == 10;
}

// The mesh's own background pointer is the same block as w->background, so the row is freed once,
// here.
void shadeFreeMeshWork(VmContext* ctx, void* work) {
    auto* w = static_cast<ShadeMeshWork*>(work);
    shadeFreeRowBuckets(ctx, &w->mesh);
    memFree(ctx, w->background);
    memFree(ctx, w->colorants);
    memFree(ctx, w);
}

int shadeBackgroundRow(VmContext* ctx, ShadingRecord* s, const float* ranges, int32_t width, int depth,
                       uint8_t** out) {
    *out = nullptr;
    // No Background is a success with *out left null; the caller reads that as "use a mask".
    if (!s->background) return 0;
    const int n = s->components, bytes = depth / 8;
    auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(width) * size_t(n) * size_t(bytes) + 1));
    if (!row) return E_VMerror;
    for (int k = 0; k < n; ++k) {
        const float v = k < 4 ? s->backgroundColour.components[k] : 0.0f;
        // Normalises before quantising: with a range starting at -100 and spanning 200, a value of
        // 0 becomes 0.5. The division relies on shadeValueRanges never leaving a span of zero.
        const uint32_t q = shadeQuantise((double(v) - ranges[2 * k]) / ranges[2 * k + 1], depth);
        for (int32_t x = 0; x < width; ++x) {
            if (bytes == 1)
                row[size_t(x) * size_t(n) + size_t(k)] = uint8_t(q);
            else
                reinterpret_cast<uint16_t*>(row)[size_t(x) * size_t(n) + size_t(k)] = uint16_t(q);
        }
    }
    *out = row;
    return 0;
}

int shadeFunctionBased(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    if (depth != 8 && depth != 16) return E_rangecheck;
    ShadingRecord* s = pattern ? pattern->shading : nullptr;
    if (!s || s->type != 1) return E_typecheck;
    if (x1 <= x0 || y1 <= y0) return 0;
    float t[6], inv[6];
    gsMatrixMultiply(t, s->matrix, s->deviceMatrix);
    // A matrix that cannot be inverted paints nothing and is no error.
    if (!gsMatrixInvert(inv, t)) return 0;
    // Each axis of the Domain is held as a start and a length, not as two ends.
    float dx0 = s->domain[0], xs = s->domain[1], dy0 = s->domain[2], ys = s->domain[3];
    // Only the part of the Domain the area shows is rendered.
    {
        float ax0 = float(x0), ay0 = float(y0), ax1 = float(x1), ay1 = float(y1);
        if (!gsMatrixTransformBBox(inv, &ax0, &ay0, &ax1, &ay1)) return 0;
        const float lx = std::max(dx0, ax0), hx = std::min(dx0 + xs, ax1);
        const float ly = std::max(dy0, ay0), hy = std::min(dy0 + ys, ay1);
        // Written as negated comparisons so that a NaN bound also ends here.
        if (!(hx > lx) || !(hy > ly)) return 0;
        dx0 = lx;
        xs = hx - lx;
        dy0 = ly;
        ys = hy - ly;
    }
    float ox, oy, ax, ay, bx, by;
    if (!gsMatrixTransform(t, dx0, dy0, &ox, &oy) || !gsMatrixDTransform(t, xs, 0, &ax, &ay) ||
        !gsMatrixDTransform(t, 0, ys, &bx, &by))
        return 0;
    // Clamped while still a double, so the cast stays in range; the minimum of 1 keeps the
    // divisions by W and H below defined.
    auto samples = [](double len) {
        const double v = std::floor(len / kShadeSampleSpacing + 0.5);
        return int32_t(std::clamp(v, 1.0, double(kShadeMaxSamples)));
    };
    const int32_t W = samples(std::hypot(ax, ay)), H = samples(std::hypot(bx, by));
    // One sample step in device units: an edge 300 units long cut into 600 samples gives a step of
    // 0.5.
    const float im[6] = {ax / float(W), ay / float(W), bx / float(H), by / float(H), ox, oy};
    float ranges[64];
    const bool decode = shadeValueRanges(s, ranges);
    // Zeroed so that shadeFreeMeshWork can run after a failure at any later step.
    auto* w = static_cast<ShadeMeshWork*>(memAllocZero(ctx, sizeof(ShadeMeshWork)));
    if (!w) return E_VMerror;
    ShadeMesh& mesh = w->mesh;
    int e = shadeMeshInit(ctx, &mesh, W, H, s->components, 0, depth);
    if (!e) {
        std::memcpy(mesh.ranges, ranges, sizeof(float) * size_t(2 * s->components));
        e = shadeBackgroundRow(ctx, s, ranges, W, depth, &w->background);
        mesh.background = w->background;
    }
    // The grid: a sampled function gets about one cell per 16 samples, up to its own samples.
    int32_t cols = 1, rows = 1;
    FuncRecord* f = shadeFunctionRecord(ctx, s, 0);
    if (f && f->type == 0 && f->data && f->m == 2) {
        const auto* d = static_cast<FuncSampled*>(f->data);
        // With W = 800 and 11 samples on this axis the smaller of 50 and 10 gives 10 columns; a
        // single sample gives 0, raised to 1.
        cols = std::max(1, int32_t(std::ceil(std::min(double(W) * 0.0625, double(d->sizes[0] - 1)))));
        rows = std::max(1, int32_t(std::ceil(std::min(double(H) * 0.0625, double(d->sizes[1] - 1)))));
    }
    ShadeRefine r{&mesh, s, 2, std::max(gsCurrent(ctx)->sp.smoothness, 1.0f / 512), 0};
    for (int32_t j = 0; j < rows && !e; ++j)
        for (int32_t i = 0; i < cols && !e; ++i) {
            // Image position first, then the function's two inputs. Corners are computed from grid
            // indices, so neighbouring cells get identical values along a shared edge and leave no
            // crack.
            auto corner = [&](int32_t ci, int32_t cj, float* out) {
                out[0] = float(W) * float(ci) / float(cols);
                out[1] = float(H) * float(cj) / float(rows);
                out[2] = dx0 + xs * float(ci) / float(cols);
                out[3] = dy0 + ys * float(cj) / float(rows);
                out[4] = out[5] = 0;
            };
            float a[kShadeCorner], b[kShadeCorner], c[kShadeCorner], d[kShadeCorner];
            corner(i, j, a);
            corner(i + 1, j, b);
            corner(i + 1, j + 1, c);
            corner(i, j + 1, d);
            e = shadeRefineTriangle(ctx, &r, a, b, c, 0);
            if (!e) e = shadeRefineTriangle(ctx, &r, a, c, d, 0);
        }
    ShadeImage image;
    // Without a Background the image is masked, so samples outside the triangles stay unpainted.
    if (!e) e = shadeImageSetup(ctx, s, W, H, w->background ? 0 : 1, im, decode ? ranges : nullptr, depth, &image);
    if (e) {
        shadeFreeMeshWork(ctx, w);
        return e;
    }
    // From here the work belongs to the run, even if this call fails.
    return shadeImageRun(ctx, &image, target, shadeMeshWorkRows, shadeFreeMeshWork, w);
}
