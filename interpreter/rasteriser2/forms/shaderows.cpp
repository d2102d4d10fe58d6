// The Gouraud row rasteriser: triangles cut into trapezoids kept in per-row
// buckets, rows rendered one at a time with every active trapezoid, later
// triangles (or the fold of a patch with the larger v, then u) on top.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <utility>

#include "shadeprivate.h"

namespace {

// Colour accumulators: 1.0 is 255 in the bits above the low 16 (0xFF0000),
// set at a row's first sample from the triangle's plane and stepped by one
// addition a sample: no per-sample multiply or division.
constexpr double kAccumulatorScale = 16711680.0;

struct Accumulator {
    int64_t value, step;
};

// Component k's accumulator at the sample centre (xc, yc), for a span of
// count samples; bounded so that a far extrapolation cannot overflow.
Accumulator accumulatorAt(const double* pl, int k, double xc, double yc, int64_t count) {
    const double far = double(int64_t(1) << 40);
    const double steepest = std::min(far, double(INT64_MAX / 4) / double(count + 1));
    double v = (pl[3 * k] + pl[3 * k + 1] * xc + pl[3 * k + 2] * yc) * kAccumulatorScale;
    double d = pl[3 * k + 1] * kAccumulatorScale;
    if (!std::isfinite(v) || !std::isfinite(d)) v = d = 0;  // no colour: none of the component
    return {std::llround(std::clamp(v, -far, far)), std::llround(std::clamp(d, -steepest, steepest))};
}

// An accumulator's sample at the depth, rounded.
inline uint32_t fromAccumulator(int64_t v, int depth) {
    const uint64_t q = uint64_t(std::clamp<int64_t>(v, 0, 0xFF0000));
    return uint32_t(depth == 16 ? (q * 257 + 0x8000) >> 16 : (q + 0x8000) >> 16);
}

// Samples [x, x1) of one row from the accumulators at sample x.
template <typename T>
void accumulatorSpan(const Accumulator* acc, int n, int depth, int64_t x, int64_t x1, T* row) {
    for (int k = 0; k < n; ++k) {
        Accumulator a = acc[k];
        T* at = row + size_t(x) * size_t(n) + size_t(k);
        for (int64_t i = x; i < x1; ++i, a.value += a.step, at += n) *at = T(fromAccumulator(a.value, depth));
    }
}

// Four samples a step on 256-bit registers: the row's values in their
// interleaved order, lane e of a group holding component e mod n of sample
// e / n, each lane stepped by four of its component's steps. Integer sums,
// so every value is the scalar one; the tail is left to the scalar loop.
constexpr int kWideComponents = 8;

template <typename T>
__attribute__((target("avx2"))) int64_t accumulatorSpanAvx2(Accumulator* acc, int n, int depth, int64_t x0,
                                                            int64_t x1, T* row) {
    const int64_t groups = (x1 - x0) / 4;
    if (groups == 0) return x0;
    alignas(32) int64_t start[4 * kWideComponents], step[4 * kWideComponents];
    for (int e = 0; e < 4 * n; ++e) {
        start[e] = acc[e % n].value + int64_t(e / n) * acc[e % n].step;
        step[e] = 4 * acc[e % n].step;
    }
    __m256i value[kWideComponents], stride[kWideComponents];
    for (int v = 0; v < n; ++v) {
        value[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start + 4 * v));
        stride[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(step + 4 * v));
    }
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi64x(0xFF0000), half = _mm256_set1_epi64x(0x8000);
    // The low bytes of each 64-bit lane gathered: the low half's two values
    // first, the high half's after them.
    const __m256i gather =
        sizeof(T) == 2
            ? _mm256_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9,
                               -1, -1, -1, -1, -1, -1, -1, -1)
            : _mm256_setr_epi8(0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 8, -1, -1, -1,
                               -1, -1, -1, -1, -1, -1, -1, -1, -1);
    T* at = row + size_t(x0) * size_t(n);
    for (int64_t g = 0; g < groups; ++g, at += 4 * n)
        for (int v = 0; v < n; ++v) {
            __m256i q = value[v];
            value[v] = _mm256_add_epi64(q, stride[v]);
            q = _mm256_blendv_epi8(q, zero, _mm256_cmpgt_epi64(zero, q));
            q = _mm256_blendv_epi8(q, top, _mm256_cmpgt_epi64(q, top));
            if (depth == 16) q = _mm256_add_epi64(_mm256_slli_epi64(q, 8), q);  // x 257
            q = _mm256_srli_epi64(_mm256_add_epi64(q, half), 16);
            q = _mm256_shuffle_epi8(q, gather);
            const __m128i packed = _mm_or_si128(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
            if (sizeof(T) == 2)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 4 * v), packed);
            else {
                const int32_t four = _mm_cvtsi128_si32(packed);
                std::memcpy(at + 4 * v, &four, 4);
            }
        }
    for (int k = 0; k < n; ++k) acc[k].value += 4 * groups * acc[k].step;
    return x0 + 4 * groups;
}

// The same eight samples a step in 32-bit lanes, for a span whose values
// all lie in [0, 0xFF0000] (both ends do: the values are linear), where no
// clamp is needed and the sums fit.
// N: the component count when it is known here (kept in registers), else 0.
template <typename T, int N>
__attribute__((target("avx2"))) int64_t accumulatorSpanInRangeAvx2(Accumulator* acc, int count, int depth, int64_t x0,
                                                                   int64_t x1, T* row) {
    const int n = N ? N : count;
    const int64_t groups = (x1 - x0) / 8;
    if (groups == 0) return x0;
    alignas(32) int32_t start[8 * kWideComponents], step[8 * kWideComponents];
    for (int e = 0; e < 8 * n; ++e) {
        start[e] = int32_t(acc[e % n].value + int64_t(e / n) * acc[e % n].step);
        step[e] = int32_t(8 * acc[e % n].step);
    }
    __m256i value[kWideComponents], stride[kWideComponents];
    for (int v = 0; v < n; ++v) {
        value[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start + 8 * v));
        stride[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(step + 8 * v));
    }
    const __m256i half = _mm256_set1_epi32(0x8000);
    T* at = row + size_t(x0) * size_t(n);
    for (int64_t g = 0; g < groups; ++g, at += 8 * n)
        for (int v = 0; v < n; ++v) {
            __m256i q = value[v];
            value[v] = _mm256_add_epi32(q, stride[v]);
            // q x 257 + 0x8000 stays below 2^32: the shift is unsigned.
            if (depth == 16) q = _mm256_add_epi32(_mm256_slli_epi32(q, 8), q);
            q = _mm256_srli_epi32(_mm256_add_epi32(q, half), 16);
            const __m128i words =
                _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(q, q), 0xD8));
            if (sizeof(T) == 2)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8 * v), words);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 8 * v), _mm_packus_epi16(words, words));
        }
    for (int k = 0; k < n; ++k) acc[k].value += 8 * groups * acc[k].step;
    return x0 + 8 * groups;
}

// Sixteen 16-bit samples a step, as above: two groups of eight packed into
// one store, the same sums.
template <int N>
__attribute__((target("avx2"))) int64_t accumulatorSpanInRangeWideAvx2(Accumulator* acc, int count, int64_t x0,
                                                                       int64_t x1, uint16_t* row) {
    const int n = N ? N : count;
    const int64_t groups = (x1 - x0) / 16;
    if (groups == 0) return x0;
    alignas(32) int32_t start[16 * kWideComponents], step[16 * kWideComponents];
    for (int e = 0; e < 16 * n; ++e) {
        start[e] = int32_t(acc[e % n].value + int64_t(e / n) * acc[e % n].step);
        step[e] = int32_t(16 * acc[e % n].step);
    }
    __m256i value[2 * kWideComponents], stride[2 * kWideComponents];
    for (int v = 0; v < 2 * n; ++v) {
        value[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(start + 8 * v));
        stride[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(step + 8 * v));
    }
    const __m256i half = _mm256_set1_epi32(0x8000);
    uint16_t* at = row + size_t(x0) * size_t(n);
    for (int64_t g = 0; g < groups; ++g, at += 16 * n)
        for (int v = 0; v < n; ++v) {
            __m256i a = value[2 * v], b = value[2 * v + 1];
            value[2 * v] = _mm256_add_epi32(a, stride[2 * v]);
            value[2 * v + 1] = _mm256_add_epi32(b, stride[2 * v + 1]);
            a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a, 8), a), half), 16);
            b = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(b, 8), b), half), 16);
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16 * v), words);
        }
    for (int k = 0; k < n; ++k) acc[k].value += 16 * groups * acc[k].step;
    return x0 + 16 * groups;
}

// Samples [x0, x1) of one row of a triangle's plane.
template <typename T>
void planeSpan(const double* pl, int n, int depth, double yc, int64_t x0, int64_t x1, T* row) {
    static const bool wide = __builtin_cpu_supports("avx2");
    const double xc = double(x0) + 0.5;
    Accumulator acc[34];
    bool inRange = true;
    for (int k = 0; k < n; ++k) {
        acc[k] = accumulatorAt(pl, k, xc, yc, x1 - x0);
        const int64_t last = acc[k].value + (x1 - x0 - 1) * acc[k].step;
        inRange = inRange && acc[k].value >= 0 && acc[k].value <= 0xFF0000 && last >= 0 && last <= 0xFF0000;
    }
    int64_t x = x0;
    if (wide && n <= kWideComponents) {
        if (inRange && sizeof(T) == 2 && depth == 16)
            x = n == 3   ? accumulatorSpanInRangeWideAvx2<3>(acc, n, x, x1, reinterpret_cast<uint16_t*>(row))
                : n == 1 ? accumulatorSpanInRangeWideAvx2<1>(acc, n, x, x1, reinterpret_cast<uint16_t*>(row))
                : n == 4 ? accumulatorSpanInRangeWideAvx2<4>(acc, n, x, x1, reinterpret_cast<uint16_t*>(row))
                         : accumulatorSpanInRangeWideAvx2<0>(acc, n, x, x1, reinterpret_cast<uint16_t*>(row));
        if (inRange)
            x = n == 3   ? accumulatorSpanInRangeAvx2<T, 3>(acc, n, depth, x, x1, row)
                : n == 1 ? accumulatorSpanInRangeAvx2<T, 1>(acc, n, depth, x, x1, row)
                : n == 4 ? accumulatorSpanInRangeAvx2<T, 4>(acc, n, depth, x, x1, row)
                         : accumulatorSpanInRangeAvx2<T, 0>(acc, n, depth, x, x1, row);
        x = accumulatorSpanAvx2(acc, n, depth, x, x1, row);
    }
    accumulatorSpan(acc, n, depth, x, x1, row);
}

// Bits [x0, x1) of a row mask set.
void setMaskBits(uint8_t* mask, int64_t x0, int64_t x1) {
    for (; x0 < x1 && (x0 & 7); ++x0) mask[x0 >> 3] |= uint8_t(0x80 >> (x0 & 7));
    if (x1 - x0 >= 8) {
        std::memset(mask + (x0 >> 3), 0xff, size_t((x1 - x0) >> 3));
        x0 += (x1 - x0) & ~int64_t(7);
    }
    for (; x0 < x1; ++x0) mask[x0 >> 3] |= uint8_t(0x80 >> (x0 & 7));
}

size_t edgeBytes(const ShadeMesh* m) { return sizeof(ShadeEdge) + sizeof(double) * 3 * size_t(m->values); }

// Memory the edge records of one shading may take.
constexpr int64_t kEdgeMemory = int64_t(128) << 20;

int addPart(ShadeMesh* m, double ya, double yb, double xa0, double ya0, double xa1, double ya1, double xb0, double yb0,
            double xb1, double yb1, const double* plane) {
    // Rows whose centre lies in [ya, yb) (clamped first: far points must not overflow the casts).
    const double limit = double(m->height) + 2;
    int64_t first = int64_t(std::ceil(std::clamp(ya, -2.0, limit) - 0.5));
    int64_t end = int64_t(std::ceil(std::clamp(yb, -2.0, limit) - 0.5));
    if (first < 0) first = 0;
    if (end > m->height) end = m->height;
    if (end <= first) return 0;
    auto xAt = [](double x0, double y0, double x1, double y1, double y) {
        return y1 == y0 ? x0 : x0 + (y - y0) * (x1 - x0) / (y1 - y0);
    };
    const double yc = double(first) + 0.5;
    double l = xAt(xa0, ya0, xa1, ya1, yc), r = xAt(xb0, yb0, xb1, yb1, yc);
    double dl = ya1 == ya0 ? 0 : (xa1 - xa0) / (ya1 - ya0), dr = yb1 == yb0 ? 0 : (xb1 - xb0) / (yb1 - yb0);
    if (xAt(xa0, ya0, xa1, ya1, (ya + yb) / 2) > xAt(xb0, yb0, xb1, yb1, (ya + yb) / 2)) {
        std::swap(l, r);
        std::swap(dl, dr);
    }
    if (int64_t(m->edgeCount) >= m->edgeLimit) return E_limitcheck;
    auto* e = static_cast<ShadeEdge*>(memAlloc(m->ctx, edgeBytes(m)));
    if (!e) return E_VMerror;
    e->rows = int32_t(end - first);
    e->serial = m->serial;
    e->firstRow = int32_t(first);
    e->xl = l;
    e->xr = r;
    e->dxl = dl;
    e->dxr = dr;
    std::memcpy(e->plane(), plane, sizeof(double) * 3 * size_t(m->values));
    // Appended: a bucket keeps the order triangles came in.
    e->next = nullptr;
    ShadeEdge** tails = m->buckets + m->height;
    if (tails[first])
        tails[first]->next = e;
    else
        m->buckets[first] = e;
    tails[first] = e;
    ++m->edgeCount;
    return 0;
}

}  // namespace

int shadeMeshInit(VmContext* ctx, ShadeMesh* mesh, int32_t width, int32_t height, int components, int patch, int depth) {
    std::memset(mesh, 0, sizeof *mesh);
    mesh->ctx = ctx;
    mesh->width = width;
    mesh->height = height;
    mesh->components = components;
    mesh->values = components + (patch ? 2 : 0);
    mesh->patch = patch;
    mesh->depth = depth;
    mesh->edgeLimit = kEdgeMemory / int64_t(edgeBytes(mesh));
    for (int i = 0; i < 32; ++i) {
        mesh->ranges[2 * i] = 0;
        mesh->ranges[2 * i + 1] = 1;
    }
    mesh->buckets = static_cast<ShadeEdge**>(memAllocZero(ctx, sizeof(ShadeEdge*) * 2 * size_t(height)));
    return mesh->buckets ? 0 : E_VMerror;
}

void shadeFreeRowBuckets(VmContext* ctx, ShadeMesh* mesh) {
    if (!mesh->buckets) return;
    for (int32_t y = 0; y < mesh->height; ++y)
        for (ShadeEdge* e = mesh->buckets[y]; e;) {
            ShadeEdge* next = e->next;
            memFree(ctx, e);
            e = next;
        }
    memFree(ctx, mesh->buckets);
    mesh->buckets = nullptr;
    mesh->edgeCount = 0;
}

int shadeAddTriangle(ShadeMesh* m, const float* p0, const float* p1, const float* p2, const float* c0, const float* c1,
                     const float* c2) {
    const float* p[3] = {p0, p1, p2};
    const float* c[3] = {c0, c1, c2};
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(p[i][0]) || !std::isfinite(p[i][1])) return 0;
    const float w = float(m->width), h = float(m->height);
    if ((p0[0] < 0 && p1[0] < 0 && p2[0] < 0) || (p0[0] > w && p1[0] > w && p2[0] > w) ||
        (p0[1] < 0 && p1[1] < 0 && p2[1] < 0) || (p0[1] > h && p1[1] > h && p2[1] > h))
        return 0;
    // The colour plane.
    double plane[3 * 34];
    const double x0 = p0[0], y0 = p0[1];
    const double ax = double(p1[0]) - x0, ay = double(p1[1]) - y0, bx = double(p2[0]) - x0, by = double(p2[1]) - y0;
    const double det = ax * by - bx * ay;
    for (int k = 0; k < m->values; ++k) {
        double gx = 0, gy = 0;
        const double v0 = c0[k];
        if (std::fabs(det) > 1e-12) {
            const double da = double(c1[k]) - v0, db = double(c2[k]) - v0;
            gx = (da * by - db * ay) / det;
            gy = (db * ax - da * bx) / det;
        }
        plane[3 * k] = v0 - gx * x0 - gy * y0;
        plane[3 * k + 1] = gx;
        plane[3 * k + 2] = gy;
    }
    (void)c;
    // Sorted by y: top a, middle b, bottom c.
    int o[3] = {0, 1, 2};
    std::sort(o, o + 3, [&](int i, int j) { return p[i][1] < p[j][1]; });
    const float* a = p[o[0]];
    const float* b = p[o[1]];
    const float* d = p[o[2]];
    if (int e = addPart(m, a[1], b[1], a[0], a[1], d[0], d[1], a[0], a[1], b[0], b[1], plane)) return e;
    return addPart(m, b[1], d[1], a[0], a[1], d[0], d[1], b[0], b[1], d[0], d[1], plane);
}

namespace {

// A trapezoid taking part in the rows: its edges and rows left, stepped here
// so that the bucket's record stays as it was added (a cursor makes the rows
// again from the same records).
struct ActiveEdge {
    ShadeEdge* e;
    double xl, xr;
    int32_t rows;
};

struct RowRun {
    ShadeMesh* m;
    bool consume;  // the buckets' records are freed as their rows end
    ActiveEdge* active;
    int32_t count, cap;
    uint8_t* row;  // the row, then its mask
    uint8_t* mask;
    int32_t* serials;
    double* depthUV;
};

int rowRunInit(VmContext* ctx, RowRun& r, ShadeMesh* m, bool consume) {
    r = RowRun{};
    r.m = m;
    r.consume = consume;
    const size_t rowBytes = size_t(m->width) * size_t(m->components) * size_t(m->depth / 8);
    r.row = static_cast<uint8_t*>(memAlloc(ctx, rowBytes + (size_t(m->width) + 7) / 8 + 1));
    r.cap = 64;
    r.active = static_cast<ActiveEdge*>(memAlloc(ctx, sizeof(ActiveEdge) * size_t(r.cap)));
    if (m->patch) {
        r.serials = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * size_t(m->width)));
        r.depthUV = static_cast<double*>(memAlloc(ctx, sizeof(double) * 2 * size_t(m->width)));
    }
    if (r.row) r.mask = r.row + rowBytes;
    if (!r.row || !r.active || (m->patch && (!r.serials || !r.depthUV))) return E_VMerror;
    return 0;
}

void rowRunFree(VmContext* ctx, RowRun& r) {
    if (r.consume)
        for (int32_t i = 0; i < r.count; ++i) {
            memFree(ctx, r.active[i].e);
            --r.m->edgeCount;
        }
    r.count = 0;
    memFree(ctx, r.active);
    memFree(ctx, r.row);
    memFree(ctx, r.serials);
    memFree(ctx, r.depthUV);
    r.active = nullptr;
    r.row = r.mask = nullptr;
    r.serials = nullptr;
    r.depthUV = nullptr;
}

// Row y's newcomers join in the order they came (by serial, then arrival).
int joinRow(VmContext* ctx, RowRun& r, int32_t y) {
    ShadeMesh* m = r.m;
    for (ShadeEdge* e = m->buckets[y]; e;) {
        ShadeEdge* next = e->next;
        if (r.count == r.cap) {
            auto* grown =
                static_cast<ActiveEdge*>(memRealloc(ctx, r.active, sizeof(ActiveEdge) * size_t(2 * r.cap)));
            if (!grown) return E_VMerror;  // the records not taken stay in their bucket
            r.active = grown;
            r.cap *= 2;
        }
        int32_t at = r.count;
        while (at > 0 && r.active[at - 1].e->serial > e->serial) --at;
        std::memmove(r.active + at + 1, r.active + at, sizeof(ActiveEdge) * size_t(r.count - at));
        r.active[at] = ActiveEdge{e, e->xl, e->xr, e->rows};
        ++r.count;
        if (r.consume) m->buckets[y] = next;
        e = next;
    }
    if (r.consume) {
        m->buckets[y] = nullptr;
        m->buckets[m->height + y] = nullptr;
    }
    return 0;
}

// Row y into the run's row and mask (when paint), and every active trapezoid
// stepped to the next row.
void stepRow(VmContext* ctx, RowRun& r, int32_t y, bool paint) {
    ShadeMesh* m = r.m;
    const int32_t W = m->width, n = m->components, bytes = m->depth / 8;
    const size_t maskBytes = (size_t(W) + 7) / 8;
    uint8_t* row = r.row;
    uint8_t* mask = r.mask;
    auto* row16 = reinterpret_cast<uint16_t*>(row);
    int32_t* serials = r.serials;
    double* depthUV = r.depthUV;
    // A trapezoid's samples [x0, x1) of the row, as the paint below takes them.
    auto spanOf = [&](const ActiveEdge& a, int64_t* x0, int64_t* x1) {
        const double wide = double(W) + 2;
        *x0 = std::max<int64_t>(int64_t(std::floor(std::clamp(a.xl + 0.25, -2.0, wide))), 0);
        *x1 = std::min<int64_t>(int64_t(std::floor(std::clamp(a.xr + 0.75, -2.0, wide))), W);
    };
    if (paint) {
        // Samples a span paints are written whole: only the gaps between the
        // spans take the background (or zeros) first. Patches paint sample by
        // sample and take it everywhere.
        const size_t px = size_t(n) * size_t(bytes);
        auto clear = [&](int64_t a, int64_t b) {
            if (a >= b) return;
            if (m->background)
                std::memcpy(row + size_t(a) * px, m->background + size_t(a) * px, size_t(b - a) * px);
            else
                std::memset(row + size_t(a) * px, 0, size_t(b - a) * px);
        };
        constexpr int32_t kSpans = 256;
        if (m->patch || r.count > kSpans) {
            clear(0, W);
        } else {
            std::pair<int64_t, int64_t> spans[kSpans];
            int32_t k = 0;
            for (int32_t i = 0; i < r.count; ++i) {
                int64_t a, b;
                spanOf(r.active[i], &a, &b);
                if (a < b) spans[k++] = {a, b};
            }
            std::sort(spans, spans + k);
            int64_t covered = 0;
            for (int32_t i = 0; i < k; ++i) {
                clear(covered, spans[i].first);
                covered = std::max(covered, spans[i].second);
            }
            clear(covered, W);
        }
        std::memset(mask, 0, maskBytes);
        if (m->patch) std::fill(serials, serials + W, -1);
    }
    const double yc = double(y) + 0.5;
    int32_t kept = 0;
    for (int32_t i = 0; i < r.count; ++i) {
        ActiveEdge a = r.active[i];
        ShadeEdge* e = a.e;
        if (paint) {
            const double* pl = e->plane();
            int64_t x0, x1;
            spanOf(a, &x0, &x1);
            if (!m->patch && x1 > x0) {
                if (bytes == 1)
                    planeSpan(pl, n, m->depth, yc, x0, x1, row);
                else
                    planeSpan(pl, n, m->depth, yc, x0, x1, row16);
                setMaskBits(mask, x0, x1);
            }
            Accumulator acc[34];
            if (m->patch)
                for (int k = 0; k < n; ++k) acc[k] = accumulatorAt(pl, k, double(x0) + 0.5, yc, x1 - x0);
            for (int64_t x = m->patch ? x0 : x1; x < x1; ++x) {
                const double xc = double(x) + 0.5;
                if (m->patch) {
                    const int k = n;
                    const double u = pl[3 * k] + pl[3 * k + 1] * xc + pl[3 * k + 2] * yc;
                    const double v = pl[3 * (k + 1)] + pl[3 * (k + 1) + 1] * xc + pl[3 * (k + 1) + 2] * yc;
                    const int32_t sv = serials[x];
                    const double su = depthUV[2 * x], svv = depthUV[2 * x + 1];
                    if (!(e->serial > sv || (e->serial == sv && (v > svv || (v == svv && u >= su))))) continue;
                    serials[x] = e->serial;
                    depthUV[2 * x] = u;
                    depthUV[2 * x + 1] = v;
                }
                for (int k = 0; k < n; ++k) {
                    const uint32_t q = fromAccumulator(acc[k].value + acc[k].step * (x - x0), m->depth);
                    if (bytes == 1)
                        row[size_t(x) * size_t(n) + size_t(k)] = uint8_t(q);
                    else
                        row16[size_t(x) * size_t(n) + size_t(k)] = uint16_t(q);
                }
                mask[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        }
        if (--a.rows <= 0) {
            if (r.consume) {
                memFree(ctx, e);
                --m->edgeCount;
            }
            continue;
        }
        a.xl += e->dxl;
        a.xr += e->dxr;
        r.active[kept++] = a;
    }
    r.count = kept;
}

}  // namespace

int shadeMeshRows(VmContext* ctx, ShadeMesh* m, ShadeImage* image, DeviceNode* target) {
    RowRun r;
    int failure = rowRunInit(ctx, r, m, true);
    for (int32_t y = 0; y < m->height && !failure; ++y) {
        failure = joinRow(ctx, r, y);
        if (failure) break;
        stepRow(ctx, r, y, true);
        failure = shadeImageRow(ctx, image, y, r.row, r.mask, target);
        if (failure == VM_NOTHANDLED) failure = 0;
    }
    rowRunFree(ctx, r);
    shadeFreeRowBuckets(ctx, m);
    const int end = shadeImageEnd(ctx, image, target);
    return failure ? failure : end;
}

// --- Rows made again -----------------------------------------------------------------------------

struct ShadeRowCursor {
    RowRun run;
    int32_t next;  // the row the trapezoids stand at
    int32_t made;  // the row the run's mask (and, unless handed out, row) holds, or -1
    bool handedOut;  // the made row's data went straight into the caller's buffer
};

void* shadeMeshCursorOpen(VmContext* ctx, ShadeMesh* m) {
    auto* c = static_cast<ShadeRowCursor*>(memAllocZero(ctx, sizeof(ShadeRowCursor)));
    if (!c) return nullptr;
    if (rowRunInit(ctx, c->run, m, false)) {
        rowRunFree(ctx, c->run);
        memFree(ctx, c);
        return nullptr;
    }
    c->made = -1;
    return c;
}

int shadeMeshCursorRow(VmContext* ctx, void* cursor, int32_t y, uint8_t* data, uint8_t* mask) {
    auto* c = static_cast<ShadeRowCursor*>(cursor);
    ShadeMesh* m = c->run.m;
    if (y < 0 || y >= m->height || (y < c->next && y != c->made)) return E_rangecheck;
    if (data && y == c->made && c->handedOut) return E_rangecheck;  // its data is asked once
    // The rows before y only move the trapezoids on. A wanted row's data is
    // made where the caller wants it: a row is too large to copy for nothing.
    bool madeThere = false;
    while (c->next <= y) {
        if (int e = joinRow(ctx, c->run, c->next)) return e;
        const bool wanted = c->next == y;
        uint8_t* own = c->run.row;
        if (wanted && data) c->run.row = data;
        stepRow(ctx, c->run, c->next, wanted);
        c->run.row = own;
        if (wanted) {
            c->made = y;
            c->handedOut = madeThere = data != nullptr;
        }
        ++c->next;
    }
    if (data && !madeThere)
        std::memcpy(data, c->run.row, size_t(m->width) * size_t(m->components) * size_t(m->depth / 8));
    if (mask) std::memcpy(mask, c->run.mask, (size_t(m->width) + 7) / 8);
    return 0;
}

void shadeMeshCursorClose(VmContext* ctx, void* cursor) {
    auto* c = static_cast<ShadeRowCursor*>(cursor);
    if (!c) return;
    rowRunFree(ctx, c->run);
    memFree(ctx, c);
}

// --- Refinement by smoothness --------------------------------------------------------------------

namespace {

// sum: the corners' t of the triangle; a stitching function is evaluated slightly towards their
// mean, so that a corner on a boundary of its parts takes the colour of the triangle's side.
int cornerColour(VmContext* ctx, ShadeRefine* r, const float* p, float* out, double sum) {
    float raw[32];
    float in[2] = {p[2], p[3]};
    if (r->stitch && r->inputs == 1) in[0] = float((1998.0 * p[2] + sum) / 2001.0);
    if (int e = shadeEvaluate(ctx, r->s, in, r->inputs, raw)) return e;
    const ShadeMesh* m = r->mesh;
    for (int k = 0; k < m->components; ++k) {
        const float span = m->ranges[2 * k + 1];
        out[k] = span > 0 ? (raw[k] - m->ranges[2 * k]) / span : 0.0f;
    }
    if (m->patch) {
        out[m->components] = p[4];
        out[m->components + 1] = p[5];
    }
    return 0;
}

void middle(const float* a, const float* b, float* out) {
    for (int i = 0; i < kShadeCorner; ++i) out[i] = (a[i] + b[i]) / 2;
}

int refine(VmContext* ctx, ShadeRefine* r, const float* p0, const float* p1, const float* p2, const float* c0,
           const float* c1, const float* c2, int depth) {
    const double twice = std::fabs((double(p1[0]) - p0[0]) * (double(p2[1]) - p0[1]) -
                                   (double(p2[0]) - p0[0]) * (double(p1[1]) - p0[1]));
    if (twice < 4 || depth >= kShadeMaxDepth) return shadeAddTriangle(r->mesh, p0, p1, p2, c0, c1, c2);
    float q3[kShadeCorner], q4[kShadeCorner], q5[kShadeCorner];
    middle(p0, p1, q3);
    middle(p0, p2, q4);
    middle(p1, p2, q5);
    float c3[34], c4[34], c5[34];
    const double sum = double(p0[2]) + p1[2] + p2[2];
    if (int e = cornerColour(ctx, r, q3, c3, sum)) return e;
    if (int e = cornerColour(ctx, r, q4, c4, sum)) return e;
    if (int e = cornerColour(ctx, r, q5, c5, sum)) return e;
    double worst = 0;
    for (int k = 0; k < r->mesh->components; ++k) {
        worst = std::max(worst, std::fabs(double(c3[k]) - (double(c0[k]) + c1[k]) / 2));
        worst = std::max(worst, std::fabs(double(c4[k]) - (double(c0[k]) + c2[k]) / 2));
        worst = std::max(worst, std::fabs(double(c5[k]) - (double(c1[k]) + c2[k]) / 2));
    }
    if (worst <= r->smoothness) return shadeAddTriangle(r->mesh, p0, p1, p2, c0, c1, c2);
    if (int e = refine(ctx, r, p0, q3, q4, c0, c3, c4, depth + 1)) return e;
    if (int e = refine(ctx, r, q3, q5, q4, c3, c5, c4, depth + 1)) return e;
    if (int e = refine(ctx, r, q3, p1, q5, c3, c1, c5, depth + 1)) return e;
    return refine(ctx, r, q4, q5, p2, c4, c5, c2, depth + 1);
}

}  // namespace

int shadeRefineTriangle(VmContext* ctx, ShadeRefine* r, const float* p0, const float* p1, const float* p2, int depth) {
    float c0[34], c1[34], c2[34];
    const double sum = double(p0[2]) + p1[2] + p2[2];
    if (int e = cornerColour(ctx, r, p0, c0, sum)) return e;
    if (int e = cornerColour(ctx, r, p1, c1, sum)) return e;
    if (int e = cornerColour(ctx, r, p2, c2, sum)) return e;
    return refine(ctx, r, p0, p1, p2, c0, c1, c2, depth);
}
