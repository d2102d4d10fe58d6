// Mesh shadings: free-form and lattice-form triangle meshes, Coons and
// tensor-product patch meshes, read from their vertex data, tessellated and
// filled into one image over the shaded area by the row rasteriser.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "shadeprivate.h"

int shadeBackgroundRow(VmContext* ctx, ShadingRecord* s, const float* ranges, int32_t width, int depth, uint8_t** out);

namespace {

// Memory the vertices of two lattice rows may take (all a mesh keeps of its data).
constexpr size_t kDecodedMemory = size_t(256) << 20;
// The largest record: a new tensor patch of 32-bit coordinates and 32 16-bit values.
constexpr int64_t kRecordBytes = 512;

// A decoded vertex: x, y in shading space, then its colour values.
struct Vertex {
    float x, y;
    int32_t flag;
    float c[32];
};

// The vertex data: bytes or numbers held in memory, or a file read one
// record at a time.
struct Source {
    const uint8_t* bytes;
    int64_t length;  // bytes, or numbers
    const float* numbers;
    int64_t at;      // number index
    VmFile* file;
    uint8_t record[kRecordBytes];  // the file's current record
};

struct BitReader {
    const uint8_t* p;
    int64_t length;
    int64_t bit;
    bool read(int n, uint32_t* out) {
        if (bit + n > length * 8) return false;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        *out = uint32_t(v);
        return true;
    }
    void align() { bit = (bit + 7) & ~int64_t(7); }
};

struct Mesh {
    VmContext* ctx;
    ShadingRecord* s;
    int k;  // colour values per vertex
    Source src;
    BitReader bits;
    int64_t vertexBytes, patchBytes[2];  // record sizes: a vertex; a new and a continued patch
    // Indexed lookups.
    int32_t hival;
    const uint8_t* lookup;
    int32_t lookupLength;
    int32_t baseComponents;
    ColourRecord base;  // the image's colour: the lookup's base space
};

// The reader at the data's start; a file source is rewound.
int meshOpen(VmContext* ctx, ShadingRecord* s, Mesh* m) {
    m->ctx = ctx;
    m->s = s;
    m->k = s->functionCount ? 1 : (s->colour.family & FAM_INDEXED) ? 1 : s->components;
    m->src.bytes = nullptr;
    m->src.numbers = nullptr;
    m->src.file = nullptr;
    m->src.at = 0;
    if (s->numbers) {
        m->src.numbers = s->numbers;
        m->src.length = s->dataLength;
    } else if (s->bytes) {
        m->src.bytes = s->bytes;
        m->src.length = s->dataLength;
    } else if (s->fileSource != VM_NULL && vmIsHeap(s->fileSource)) {
        VmFile* f = vmFileOf(s->fileSource);
        if (!f || fileRewind(ctx, f) != 0) return E_ioerror;
        m->src.file = f;
        m->src.length = 0;
    } else {
        return E_ioerror;
    }
    m->bits = BitReader{m->src.bytes, m->src.length, 0};
    const int64_t bflag = s->type == 5 ? 0 : s->bitsPerFlag, bc = s->bitsPerCoordinate, bk = s->bitsPerComponent;
    const int64_t coords = s->type == 6 ? 16 : 24;
    m->vertexBytes = (2 * bc + bflag + m->k * bk + 7) / 8;
    m->patchBytes[0] = (bflag + (coords + 8) * bc + 4 * m->k * bk + 7) / 8;
    m->patchBytes[1] = (bflag + coords * bc + 2 * m->k * bk + 7) / 8;
    return 0;
}

// The next record's start: *ended at the end of the data. A file's record
// is read whole before any of it is decoded.
int beginRecord(Mesh* m, bool* ended) {
    *ended = false;
    if (m->src.numbers) {
        *ended = m->src.at >= m->src.length;
        return 0;
    }
    if (!m->src.file) {
        m->bits.align();
        *ended = m->bits.bit >= m->bits.length * 8;
        return 0;
    }
    VmFile* f = m->src.file;
    const int first = fileGetc(m->ctx, f);
    if (first < 0) {
        if (f->stream && (f->stream->flags & FS_ERROR)) return E_ioerror;
        *ended = true;
        return 0;
    }
    const int bflag = m->s->type == 5 ? 0 : m->s->bitsPerFlag;
    const int flag = bflag ? first >> (8 - bflag) : 0;
    const int64_t size = m->s->type <= 5 ? m->vertexBytes : m->patchBytes[flag == 0 ? 0 : 1];
    if (size <= 0 || size > kRecordBytes) return E_ioerror;
    m->src.record[0] = uint8_t(first);
    for (int64_t i = 1; i < size; ++i) {
        const int c = fileGetc(m->ctx, f);
        if (c < 0) return E_ioerror;  // a partial record
        m->src.record[i] = uint8_t(c);
    }
    m->bits = BitReader{m->src.record, size, 0};
    return 0;
}

float decodeValue(const ShadingRecord* s, int pair, uint32_t v, int n) {
    const double unit = n == 32 ? double(v) / 4294967296.0 : double(v) / double((uint64_t(1) << n) - 1);
    if (!s->decode || 2 * pair + 1 >= s->decodeCount) return float(unit);
    return float(s->decode[2 * pair] + s->decode[2 * pair + 1] * unit);
}

int readFlag(Mesh* m, int32_t* flag) {
    if (m->src.numbers) {
        if (m->src.at >= m->src.length) return E_ioerror;
        *flag = int32_t(m->src.numbers[m->src.at++]);
        return 0;
    }
    uint32_t v = 0;
    if (!m->bits.read(m->s->bitsPerFlag, &v)) return E_ioerror;
    *flag = int32_t(v);
    return 0;
}

int readPoint(Mesh* m, float* x, float* y) {
    ShadingRecord* s = m->s;
    if (m->src.numbers) {
        if (m->src.at + 2 > m->src.length) return E_ioerror;
        *x = m->src.numbers[m->src.at++];
        *y = m->src.numbers[m->src.at++];
        return 0;
    }
    uint32_t a, b;
    if (!m->bits.read(s->bitsPerCoordinate, &a) || !m->bits.read(s->bitsPerCoordinate, &b)) return E_ioerror;
    *x = decodeValue(s, 0, a, s->bitsPerCoordinate);
    *y = decodeValue(s, 1, b, s->bitsPerCoordinate);
    return 0;
}

int readColour(Mesh* m, float* c) {
    ShadingRecord* s = m->s;
    for (int i = 0; i < m->k; ++i) {
        if (m->src.numbers) {
            if (m->src.at >= m->src.length) return E_ioerror;
            c[i] = m->src.numbers[m->src.at++];
        } else {
            uint32_t v;
            if (!m->bits.read(s->bitsPerComponent, &v)) return E_ioerror;
            c[i] = decodeValue(s, 2 + i, v, s->bitsPerComponent);
        }
    }
    return 0;
}

// The next vertex; *ended at the end of the data. A point that is not finite is rangecheck.
int readVertex(Mesh* m, bool withFlag, Vertex* v, bool* ended) {
    if (int e = beginRecord(m, ended)) return e;
    if (*ended) return 0;
    v->flag = 0;
    if (withFlag)
        if (int e = readFlag(m, &v->flag)) return e;
    if (int e = readPoint(m, &v->x, &v->y)) return e;
    if (!std::isfinite(v->x) || !std::isfinite(v->y)) return E_rangecheck;
    return readColour(m, v->c);
}

// --- Geometry and colour of the image ----------------------------------------------------------

struct Setup {
    int32_t W, H;
    float im[6];       // image to device
    float toImage[6];  // shading space to image space
    float ranges[64];
    bool decode;
};

// The mesh's image over the area (device box) narrowed to the data bounds: 0, or 10 when empty.
int meshSetup(ShadingRecord* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const float* bounds, Setup* out) {
    float inv[6];
    if (!gsMatrixInvert(inv, s->deviceMatrix)) return VM_NOTHANDLED;
    float bx0 = float(x0), by0 = float(y0), bx1 = float(x1), by1 = float(y1);
    if (!gsMatrixTransformBBox(inv, &bx0, &by0, &bx1, &by1)) return VM_NOTHANDLED;
    bx0 = std::max(bx0, bounds[0] - 1);
    by0 = std::max(by0, bounds[1] - 1);
    bx1 = std::min(bx1, bounds[2] + 1);
    by1 = std::min(by1, bounds[3] + 1);
    if (!(bx1 > bx0) || !(by1 > by0)) return VM_NOTHANDLED;
    const float* dm = s->deviceMatrix;
    float ox, oy, ax, ay, cx, cy;
    if (!gsMatrixTransform(dm, bx0, by0, &ox, &oy) || !gsMatrixDTransform(dm, bx1 - bx0, 0, &ax, &ay) ||
        !gsMatrixDTransform(dm, 0, by1 - by0, &cx, &cy))
        return VM_NOTHANDLED;
    auto samples = [](double len) {
        const double v = std::floor(len / kShadeSampleSpacing + 0.5);
        return int32_t(std::clamp(v, 1.0, double(kShadeMaxSamples)));
    };
    out->W = samples(std::hypot(ax, ay));
    out->H = samples(std::hypot(cx, cy));
    const float im[6] = {ax / float(out->W), ay / float(out->W), cx / float(out->H), cy / float(out->H), ox, oy};
    std::memcpy(out->im, im, sizeof im);
    const float sx = float(out->W) / (bx1 - bx0), sy = float(out->H) / (by1 - by0);
    const float ti[6] = {sx, 0, 0, sy, -bx0 * sx, -by0 * sy};
    std::memcpy(out->toImage, ti, sizeof ti);
    out->decode = shadeValueRanges(s, out->ranges);
    return 0;
}

// A mesh's colour values turned into normalised image colours, or kept as t for a function.
struct Painter {
    VmContext* ctx;
    ShadingRecord* s;
    Mesh* mesh;
    ShadeMesh* rows;
    ShadeRefine refine;
    const float* toImage;
    int32_t values;  // image colour values (components, u and v for patches)
};

int normalise(Painter* p, const float* in, float* out) {
    ShadingRecord* s = p->s;
    Mesh* m = p->mesh;
    const int n = m->lookup ? m->baseComponents : s->components;
    if (m->lookup) {
        const double at = std::floor(double(in[0]) + 0.5);
        if (!(at >= 0 && at <= double(m->hival))) return E_rangecheck;
        const int64_t index = int64_t(at);
        if (index < 0 || index > m->hival || (index + 1) * int64_t(n) > m->lookupLength) return E_rangecheck;
        for (int i = 0; i < n; ++i) out[i] = float(m->lookup[index * n + i]) / 255.0f;
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        const float span = p->rows->ranges[2 * i + 1];
        out[i] = span > 0 ? (in[i] - p->rows->ranges[2 * i]) / span : 0.0f;
    }
    return 0;
}

// The segments of a one-input function (sampled: its intervals, stitching: its parts), at most 8192.
int64_t segmentCount(VmContext* ctx, ShadingRecord* s) {
    FuncRecord* f = shadeFunctionRecord(ctx, s, 0);
    if (!f || f->m != 1 || !f->data) return 1;
    int64_t n = 1;
    if (f->type == 0) n = static_cast<FuncSampled*>(f->data)->sizes[0] - 1;
    if (f->type == 3) n = static_cast<FuncStitching*>(f->data)->k;
    return std::clamp<int64_t>(n, 1, kShadeMaxSamples);
}

// A triangle whose corners' t fall into different segments of the function is cut uniformly
// into n x n triangles (n the segments it spans, at most 64) before each is refined, so that no
// segment boundary hides between the points the refinement looks at.
int functionTriangle(Painter* p, const float* a, const float* b, const float* c) {
    const int64_t segments = segmentCount(p->ctx, p->s);
    int64_t n = 1;
    if (segments > 1) {
        FuncRecord* f = shadeFunctionRecord(p->ctx, p->s, 0);
        const double d0 = f && f->domain ? f->domain[0] : 0, d1 = f && f->domain ? f->domain[1] : 1;
        auto segment = [&](float t) {
            const double u = d1 > d0 ? (double(t) - d0) / (d1 - d0) : 0;
            const double at = std::floor(u * double(segments));
            return at >= double(segments - 1) ? segments - 1 : at > 0 ? int64_t(at) : int64_t(0);
        };
        const int64_t sa = segment(a[2]), sb = segment(b[2]), sc = segment(c[2]);
        n = std::min<int64_t>(std::max({sa, sb, sc}) - std::min({sa, sb, sc}) + 1, 64);
    }
    if (n <= 1) return shadeRefineTriangle(p->ctx, &p->refine, a, b, c, 0);
    auto at = [&](int64_t i, int64_t j, float* out) {
        const float fi = float(i) / float(n), fj = float(j) / float(n);
        for (int k = 0; k < kShadeCorner; ++k) out[k] = a[k] + (b[k] - a[k]) * fi + (c[k] - a[k]) * fj;
    };
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i + j < n; ++i) {
            float p0[kShadeCorner], p1[kShadeCorner], p2[kShadeCorner];
            at(i, j, p0);
            at(i + 1, j, p1);
            at(i, j + 1, p2);
            if (int e = shadeRefineTriangle(p->ctx, &p->refine, p0, p1, p2, 0)) return e;
            if (i + j + 1 < n) {
                float p3[kShadeCorner];
                at(i + 1, j + 1, p3);
                if (int e = shadeRefineTriangle(p->ctx, &p->refine, p1, p3, p2, 0)) return e;
            }
        }
    return 0;
}

// Adds a triangle of shading-space points with raw colour values (t, u and v after the points).
int triangle(Painter* p, const float* const* pts, const float* const* cols, const float* const* uv) {
    float ip[3][2];
    for (int i = 0; i < 3; ++i) gsMatrixTransform(p->toImage, pts[i][0], pts[i][1], &ip[i][0], &ip[i][1]);
    if (p->s->functionCount) {
        float corner[3][kShadeCorner];
        for (int i = 0; i < 3; ++i) {
            corner[i][0] = ip[i][0];
            corner[i][1] = ip[i][1];
            corner[i][2] = cols[i][0];
            corner[i][3] = 0;
            corner[i][4] = uv ? uv[i][0] : 0;
            corner[i][5] = uv ? uv[i][1] : 0;
        }
        return functionTriangle(p, corner[0], corner[1], corner[2]);
    }
    float c[3][34];
    for (int i = 0; i < 3; ++i) {
        if (int e = normalise(p, cols[i], c[i])) return e;
        if (uv) {
            c[i][p->s->components] = uv[i][0];
            c[i][p->s->components + 1] = uv[i][1];
        }
    }
    return shadeAddTriangle(p->rows, ip[0], ip[1], ip[2], c[0], c[1], c[2]);
}

int vertexTriangle(Painter* p, const Vertex& a, const Vertex& b, const Vertex& c) {
    const float pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y}, pc[2] = {c.x, c.y};
    const float* pts[3] = {pa, pb, pc};
    const float* cols[3] = {a.c, b.c, c.c};
    ++p->rows->serial;
    return triangle(p, pts, cols, nullptr);
}

// --- Patches -----------------------------------------------------------------------------------

struct Patch {
    float p[4][4][2];  // p[i][j]: i along u, j along v
    float c[4][32];    // corner colours: (0,0), (0,1), (1,1), (1,0)
};

void coonsInterior(Patch* q) {
    auto P = [&](int i, int j, int k) { return q->p[i][j][k]; };
    for (int k = 0; k < 2; ++k) {
        q->p[1][1][k] = (-4 * P(0, 0, k) + 6 * (P(0, 1, k) + P(1, 0, k)) - 2 * (P(0, 3, k) + P(3, 0, k)) +
                         3 * (P(3, 1, k) + P(1, 3, k)) - P(3, 3, k)) / 9;
        q->p[1][2][k] = (-4 * P(0, 3, k) + 6 * (P(0, 2, k) + P(1, 3, k)) - 2 * (P(0, 0, k) + P(3, 3, k)) +
                         3 * (P(3, 2, k) + P(1, 0, k)) - P(3, 0, k)) / 9;
        q->p[2][1][k] = (-4 * P(3, 0, k) + 6 * (P(3, 1, k) + P(2, 0, k)) - 2 * (P(3, 3, k) + P(0, 0, k)) +
                         3 * (P(0, 1, k) + P(2, 3, k)) - P(0, 3, k)) / 9;
        q->p[2][2][k] = (-4 * P(3, 3, k) + 6 * (P(3, 2, k) + P(2, 3, k)) - 2 * (P(3, 0, k) + P(0, 3, k)) +
                         3 * (P(2, 0, k) + P(0, 2, k)) - P(0, 0, k)) / 9;
    }
}

// The order points come in: the boundary clockwise from (0,0), then the inner four.
constexpr int kOrder[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 2},
                               {3, 1}, {3, 0}, {2, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 1}};

int readPatch(Mesh* m, const Patch* prev, Patch* q, bool* ended) {
    const bool tensor = m->s->type == 7;
    if (int e = beginRecord(m, ended)) return e;
    if (*ended) return 0;
    int32_t flag = 0;
    if (int e = readFlag(m, &flag)) return e;
    if (flag < 0 || flag > 3 || (flag && !prev)) return E_rangecheck;
    int start = 0;
    if (flag) {
        // The shared edge of the previous patch becomes this one's first edge.
        static const int edges[4][4] = {{0, 0, 0, 0}, {3, 4, 5, 6}, {6, 7, 8, 9}, {9, 10, 11, 0}};
        for (int i = 0; i < 4; ++i) {
            const int* at = kOrder[edges[flag][i]];
            q->p[kOrder[i][0]][kOrder[i][1]][0] = prev->p[at[0]][at[1]][0];
            q->p[kOrder[i][0]][kOrder[i][1]][1] = prev->p[at[0]][at[1]][1];
        }
        static const int colours[4][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 0}};
        std::memcpy(q->c[0], prev->c[colours[flag][0]], sizeof q->c[0]);
        std::memcpy(q->c[1], prev->c[colours[flag][1]], sizeof q->c[1]);
        start = 4;
    }
    const int points = tensor ? 16 : 12;
    for (int i = start; i < points; ++i)
        if (int e = readPoint(m, &q->p[kOrder[i][0]][kOrder[i][1]][0], &q->p[kOrder[i][0]][kOrder[i][1]][1])) return e;
    for (int i = flag ? 2 : 0; i < 4; ++i)
        if (int e = readColour(m, q->c[i])) return e;
    if (!tensor) coonsInterior(q);
    for (auto& row : q->p)
        for (auto& pt : row)
            if (!std::isfinite(pt[0]) || !std::isfinite(pt[1])) return E_rangecheck;
    return 0;
}

double bern(int i, double t) {
    const double s = 1 - t;
    switch (i) {
    case 0: return s * s * s;
    case 1: return 3 * t * s * s;
    case 2: return 3 * t * t * s;
    default: return t * t * t;
    }
}

// A cubic's points at n equal steps (n + 1 points), by forward differences set up
// from its Bezier points: the first, second and third differences of one step.
void cubicSteps(const double (*b)[2], int n, double (*out)[2]) {
    const double h = 1.0 / n, h2 = h * h, h3 = h2 * h;
    for (int z = 0; z < 2; ++z) {
        const double p0 = b[0][z], p1 = b[1][z], p2 = b[2][z], p3 = b[3][z];
        const double A = -p0 + 3 * p1 - 3 * p2 + p3, B = 3 * p0 - 6 * p1 + 3 * p2, C = 3 * (p1 - p0);
        double f = p0, d1 = A * h3 + B * h2 + C * h, d2 = 6 * A * h3 + 2 * B * h2;
        const double d3 = 6 * A * h3;
        for (int i = 0; i <= n; ++i) {
            out[i][z] = f;
            f += d1;
            d1 += d2;
            d2 += d3;
        }
    }
}

int patchSteps(const float (*pts)[2], float flatness) {
    float curve[8];
    for (int i = 0; i < 4; ++i) {
        curve[2 * i] = pts[i][0];
        curve[2 * i + 1] = pts[i][1];
    }
    return std::clamp(curveStepCount(curve, flatness), 1, 100);
}

int paintPatch(Painter* p, Patch* q, float flatness, float smoothness) {
    // Control points in image space.
    float ip[4][4][2];
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            gsMatrixTransform(p->toImage, q->p[i][j][0], q->p[i][j][1], &ip[i][j][0], &ip[i][j][1]);
            for (int k = 0; k < 2; ++k) {
                lo[k] = std::min(lo[k], ip[i][j][k]);
                hi[k] = std::max(hi[k], ip[i][j][k]);
            }
        }
    ++p->rows->serial;
    if (!(hi[0] >= -1 && lo[0] <= float(p->rows->width) + 1 && hi[1] >= -1 && lo[1] <= float(p->rows->height) + 1))
        return 0;
    // Steps along u (curves of fixed j) and along v (curves of fixed i).
    int su = 1, sv = 1;
    const bool tensor = p->s->type == 7;
    for (int f = 0; f < 4; ++f) {
        if (!tensor && f != 0 && f != 3) continue;
        float alongV[4][2], alongU[4][2];
        for (int t = 0; t < 4; ++t) {
            alongV[t][0] = ip[f][t][0];
            alongV[t][1] = ip[f][t][1];
            alongU[t][0] = ip[t][f][0];
            alongU[t][1] = ip[t][f][1];
        }
        sv = std::max(sv, patchSteps(alongV, flatness));
        su = std::max(su, patchSteps(alongU, flatness));
    }
    if (tensor) su = sv = std::max(su, sv);
    const int k = p->mesh->k;
    // The grid points, their colours (bilinear in u, v) and the cells. The surface by forward
    // differences: the four column cubics along u, and at each step the row cubic their points define.
    std::vector<float> grid(size_t(su + 1) * size_t(sv + 1) * 2);
    {
        std::vector<double> columns(size_t(4) * size_t(su + 1) * 2), row(size_t(sv + 1) * 2);
        for (int j = 0; j < 4; ++j) {
            const double b[4][2] = {{ip[0][j][0], ip[0][j][1]}, {ip[1][j][0], ip[1][j][1]},
                                    {ip[2][j][0], ip[2][j][1]}, {ip[3][j][0], ip[3][j][1]}};
            cubicSteps(b, su, reinterpret_cast<double(*)[2]>(&columns[size_t(j) * size_t(su + 1) * 2]));
        }
        for (int a = 0; a <= su; ++a) {
            double b[4][2];
            for (int j = 0; j < 4; ++j)
                for (int z = 0; z < 2; ++z) b[j][z] = columns[(size_t(j) * size_t(su + 1) + size_t(a)) * 2 + size_t(z)];
            cubicSteps(b, sv, reinterpret_cast<double(*)[2]>(row.data()));
            for (int c = 0; c <= sv; ++c) {
                grid[(size_t(a) * size_t(sv + 1) + size_t(c)) * 2] = float(row[size_t(c) * 2]);
                grid[(size_t(a) * size_t(sv + 1) + size_t(c)) * 2 + 1] = float(row[size_t(c) * 2 + 1]);
            }
        }
    }
    auto colourAt = [&](double u, double v, float* out) {
        for (int i = 0; i < k; ++i)
            out[i] = float((1 - u) * (1 - v) * q->c[0][i] + (1 - u) * v * q->c[1][i] + u * v * q->c[2][i] +
                           u * (1 - v) * q->c[3][i]);
    };
    // Triangles of image points: the image-space triangle is added with raw colours through the painter.
    float identity[6] = {1, 0, 0, 1, 0, 0};
    const float* saved = p->toImage;
    p->toImage = identity;
    int e = 0;
    for (int a = 0; a < su && !e; ++a)
        for (int b = 0; b < sv && !e; ++b) {
            const float* g00 = &grid[(size_t(a) * size_t(sv + 1) + size_t(b)) * 2];
            const float* g01 = &grid[(size_t(a) * size_t(sv + 1) + size_t(b + 1)) * 2];
            const float* g11 = &grid[(size_t(a + 1) * size_t(sv + 1) + size_t(b + 1)) * 2];
            const float* g10 = &grid[(size_t(a + 1) * size_t(sv + 1) + size_t(b)) * 2];
            const double u0 = double(a) / su, u1 = double(a + 1) / su, v0 = double(b) / sv, v1 = double(b + 1) / sv;
            float c00[32], c01[32], c11[32], c10[32];
            colourAt(u0, v0, c00);
            colourAt(u0, v1, c01);
            colourAt(u1, v1, c11);
            colourAt(u1, v0, c10);
            double d = 0;
            for (int i = 0; i < k; ++i) {
                float span = p->rows->ranges[2 * i + 1];
                if (p->s->functionCount || p->mesh->lookup || !(span > 0)) span = 1;
                d = std::max(d, std::fabs((double(c00[i]) + c11[i]) - (double(c01[i]) + c10[i])) / 2 / span);
            }
            // Finer than a sample adds nothing.
            const double extent = std::max({std::fabs(g11[0] - g00[0]), std::fabs(g11[1] - g00[1]),
                                            std::fabs(g10[0] - g01[0]), std::fabs(g10[1] - g01[1])});
            const double want = std::min(std::ceil(std::sqrt(d / smoothness)), std::ceil(extent));
            int cuts = want >= 64 ? 64 : want > 1 ? int(want) : 1;
            if (cuts < 2) cuts = 1;
            for (int ci = 0; ci < cuts && !e; ++ci)
                for (int cj = 0; cj < cuts && !e; ++cj) {
                    float pt[4][2], cl[4][32], uv[4][2];
                    const int di[4] = {0, 0, 1, 1}, dj[4] = {0, 1, 1, 0};
                    for (int n = 0; n < 4; ++n) {
                        const double fu = double(ci + di[n]) / cuts, fv = double(cj + dj[n]) / cuts;
                        for (int z = 0; z < 2; ++z)
                            pt[n][z] = float((1 - fu) * (1 - fv) * g00[z] + (1 - fu) * fv * g01[z] + fu * fv * g11[z] +
                                             fu * (1 - fv) * g10[z]);
                        const double u = u0 + (u1 - u0) * fu, v = v0 + (v1 - v0) * fv;
                        colourAt(u, v, cl[n]);
                        uv[n][0] = float(u);
                        uv[n][1] = float(v);
                    }
                    const float* t1[3] = {pt[0], pt[1], pt[2]};
                    const float* k1[3] = {cl[0], cl[1], cl[2]};
                    const float* w1[3] = {uv[0], uv[1], uv[2]};
                    e = triangle(p, t1, k1, w1);
                    if (e) break;
                    const float* t2[3] = {pt[0], pt[2], pt[3]};
                    const float* k2[3] = {cl[0], cl[2], cl[3]};
                    const float* w2[3] = {uv[0], uv[2], uv[3]};
                    e = triangle(p, t2, k2, w2);
                }
        }
    // Seams: along a boundary curve the grid's polyline and the curve's own (which a neighbour
    // sharing the curve draws) may differ; thin triangles between the two cover the gap.
    for (int side = 0; side < 4 && !e; ++side) {
        const bool alongU = side < 2;  // v fixed at 0 or 1
        const int fixed = side % 2 ? 3 : 0;
        float curve[4][2];
        bool outside = true;
        for (int t = 0; t < 4; ++t) {
            const float* q2 = alongU ? ip[t][fixed] : ip[fixed][t];
            curve[t][0] = q2[0];
            curve[t][1] = q2[1];
            if (q2[0] >= -1 && q2[0] <= float(p->rows->width) + 1 && q2[1] >= -1 && q2[1] <= float(p->rows->height) + 1)
                outside = false;
        }
        if (outside) continue;
        const int own = patchSteps(curve, flatness), steps = alongU ? su : sv;
        if (own == steps) continue;
        auto curvePoint = [&](double t, float* out) {
            double x = 0, y = 0;
            for (int i = 0; i < 4; ++i) {
                x += bern(i, t) * curve[i][0];
                y += bern(i, t) * curve[i][1];
            }
            out[0] = float(x);
            out[1] = float(y);
        };
        auto paramUV = [&](double t, float* uv) {
            uv[0] = float(alongU ? t : (side % 2 ? 1.0 : 0.0));
            uv[1] = float(alongU ? (side % 2 ? 1.0 : 0.0) : t);
        };
        auto onGrid = [&](int i, float* out) {
            const int a = alongU ? i : (side % 2 ? su : 0), b = alongU ? (side % 2 ? sv : 0) : i;
            out[0] = grid[(size_t(a) * size_t(sv + 1) + size_t(b)) * 2];
            out[1] = grid[(size_t(a) * size_t(sv + 1) + size_t(b)) * 2 + 1];
        };
        int i = 0, k = 0;
        while ((i < steps || k < own) && !e) {
            const double nextGrid = double(i + 1) / steps, nextOwn = double(k + 1) / own;
            float a[2], b[2], c[2], ua[2], ub[2], uc[2], ca[32], cb[32], cc[32];
            const bool advanceGrid = k >= own || (i < steps && nextGrid <= nextOwn);
            onGrid(i, a);
            paramUV(double(i) / steps, ua);
            curvePoint(double(k) / own, c);
            paramUV(double(k) / own, uc);
            if (advanceGrid) {
                onGrid(i + 1, b);
                paramUV(nextGrid, ub);
                ++i;
            } else {
                curvePoint(nextOwn, b);
                paramUV(nextOwn, ub);
                ++k;
            }
            colourAt(ua[0], ua[1], ca);
            colourAt(ub[0], ub[1], cb);
            colourAt(uc[0], uc[1], cc);
            const float* t3[3] = {a, b, c};
            const float* k3[3] = {ca, cb, cc};
            const float* w3[3] = {ua, ub, uc};
            e = triangle(p, t3, k3, w3);
        }
    }
    p->toImage = saved;
    return e;
}

// --- The procedure -----------------------------------------------------------------------------

int indexedLookup(VmContext* ctx, ShadingRecord* s, Mesh* m) {
    if (!(s->colour.family & FAM_INDEXED) || s->functionCount) return 0;
    const VmValue sp = s->colour.space;
    if (!vmIsType(sp, VT_ARRAY) || vmArr(sp)->h.length < 4) return E_rangecheck;
    const VmValue hv = objArrayGet(vmArr(sp), 2);
    const VmValue table = objArrayGet(vmArr(sp), 3);
    // A lookup procedure has been run over its entries when the shading's
    // instance was made. The entries of a CIE-based base go down without a
    // Decode: the base spreads them over its Range, as the table's bytes are
    // read; a Separation's or DeviceN's are tints, which the devices below
    // convert as they convert any image in that space.
    const VmValue baseSpace = objArrayGet(vmArr(sp), 1);
    const int32_t family = colourSpaceFamily(ctx, baseSpace);
    const int32_t entry = shadingLookupEntry(ctx, baseSpace, family);
    const bool string = vmIsType(table, VT_STRING);
    if (!vmIsInt(hv) || (!string && !(s->lookupTable && s->lookupBytes > 0)) || entry <= 0) return E_unimplemented;
    m->hival = vmIntOf(hv);
    m->lookup = string ? reinterpret_cast<const uint8_t*>(vmStr(table)->chars) : s->lookupTable;
    m->lookupLength = string ? int32_t(vmStr(table)->h.length) : s->lookupBytes;
    m->baseComponents = entry;
    std::memset(&m->base, 0, sizeof m->base);
    m->base.family = uint32_t(family);
    m->base.profileIndex = -1;
    m->base.space = baseSpace;
    m->base.colorantName = VM_NULL;
    m->base.pattern = VM_NULL;
    m->base.attributes = VM_NULL;
    if (family & FAM_SEPARATION)
        if (int e = colourSetSeparationName(ctx, &m->base)) return e;
    // The colorant table is the work record's, freed with it (meshPaintFree).
    if (family & FAM_DEVICEN)
        if (int e = colourSetupColorants(ctx, &m->base)) return e;
    if (colourComponentCount(&m->base) != entry) return E_rangecheck;
    return 0;
}

// Everything a mesh's "@image" frame keeps: the rows, the reader, the image's
// geometry and the painter that adds each record's triangles.
struct MeshPaint {
    ShadeMeshWork work;  // the row buckets, the Background row, the colorant table
    Mesh m;
    Setup g;
    Painter p;
    float flatness, smoothness;
};

void meshPaintFree(VmContext* ctx, void* work) {
    auto* w = static_cast<MeshPaint*>(work);
    shadeFreeRowBuckets(ctx, &w->work.mesh);
    memFree(ctx, w->work.background);
    memFree(ctx, w->work.colorants);
    memFree(ctx, w);
}

// Each vertex after the first three says which two earlier ones the next triangle shares.
int freeFormTriangles(MeshPaint* w) {
    Mesh* m = &w->m;
    Vertex a, b, c, v;
    bool ended = false;
    for (Vertex* first : {&a, &b, &c}) {
        if (int e = readVertex(m, true, first, &ended)) return e;
        if (ended) return E_ioerror;  // an empty mesh, or an incomplete triangle
    }
    if (int e = vertexTriangle(&w->p, a, b, c)) return e;
    for (;;) {
        if (int e = readVertex(m, true, &v, &ended)) return e;
        if (ended) return 0;
        if (v.flag == 0) {
            a = v;
            for (Vertex* next : {&b, &c}) {
                if (int e = readVertex(m, true, next, &ended)) return e;
                if (ended) return E_ioerror;
            }
        } else if (v.flag == 1) {
            a = b;
            b = c;
            c = v;
        } else if (v.flag == 2) {
            b = c;
            c = v;
        } else {
            return E_rangecheck;
        }
        if (int e = vertexTriangle(&w->p, a, b, c)) return e;
    }
}

// Two triangles a cell between each row and the one before it; only those two rows are kept.
int latticeTriangles(VmContext* ctx, MeshPaint* w) {
    Mesh* m = &w->m;
    const int64_t per = m->s->verticesPerRow;
    // Data held in memory shorter than two rows is a short row, whatever the row's length.
    const int64_t held = m->src.numbers ? m->src.length / (m->k + 2) : m->src.bytes ? m->src.length / m->vertexBytes : -1;
    if (per < 2 || (held >= 0 && held < 2 * per)) return E_ioerror;
    if (uint64_t(per) > kDecodedMemory / (2 * sizeof(Vertex))) return E_limitcheck;
    auto* rows = static_cast<Vertex*>(memAlloc(ctx, 2 * sizeof(Vertex) * size_t(per)));
    if (!rows) return E_VMerror;
    Vertex* prev = rows;
    Vertex* cur = rows + per;
    int e = 0;
    bool ended = false;
    for (int64_t i = 0; i < per && !e; ++i) {
        e = readVertex(m, false, &prev[i], &ended);
        if (!e && ended) e = E_ioerror;
    }
    for (int64_t r = 1; !e; ++r) {
        for (int64_t i = 0; i < per && !e; ++i) {
            e = readVertex(m, false, &cur[i], &ended);
            // The data may end only where a row does, after the second.
            if (!e && ended) e = i == 0 && r > 1 ? 1 : E_ioerror;
        }
        if (e) break;
        for (int64_t i = 0; i + 1 < per && !e; ++i) {
            e = vertexTriangle(&w->p, prev[i], prev[i + 1], cur[i]);
            if (!e) e = vertexTriangle(&w->p, prev[i + 1], cur[i + 1], cur[i]);
        }
        std::swap(prev, cur);
    }
    memFree(ctx, rows);
    return e == 1 ? 0 : e;
}

// Each patch tessellated as it is read; a continued patch takes its shared edge from the one before.
int patchTriangles(MeshPaint* w) {
    Patch patches[2];
    Patch* prev = nullptr;
    for (int i = 0;; i ^= 1) {
        Patch* q = &patches[i];
        bool ended = false;
        if (int e = readPatch(&w->m, prev, q, &ended)) return e;
        if (ended) return prev ? 0 : E_ioerror;
        if (int e = paintPatch(&w->p, q, w->flatness, w->smoothness)) return e;
        prev = q;
    }
}

// The vertex data read record by record, each record's triangles added to
// the row buckets, then every row sent.
int meshRows(VmContext* ctx, MeshPaint* w, int (*triangles)(VmContext*, MeshPaint*), ShadeImage* image,
             DeviceNode* target) {
    if (int e = meshOpen(ctx, w->m.s, &w->m)) return e;
    if (int e = triangles(ctx, w)) return e;
    return shadeMeshRows(ctx, &w->work.mesh, image, target);
}

int shadeFreeFormStep(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    return meshRows(ctx, static_cast<MeshPaint*>(work), [](VmContext*, MeshPaint* w) { return freeFormTriangles(w); },
                    image, target);
}

int shadeLatticeStep(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    return meshRows(ctx, static_cast<MeshPaint*>(work), latticeTriangles, image, target);
}

int shadePatchStep(VmContext* ctx, void* work, ShadeImage* image, DeviceNode* target) {
    return meshRows(ctx, static_cast<MeshPaint*>(work), [](VmContext*, MeshPaint* w) { return patchTriangles(w); },
                    image, target);
}

// The image is set up over the data's bounds and begun by the "@image" frame
// the procedure pushes; its step then reads the data (shadeFreeFormStep,
// shadeLatticeStep, shadePatchStep): only the edge records of the triangles
// are kept, never the decoded data.
int meshProcedure(VmContext* ctx, PatternRecord* pattern, int type, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  DeviceNode* target, int depth) {
    if (depth != 8 && depth != 16) return E_rangecheck;
    ShadingRecord* s = pattern ? pattern->shading : nullptr;
    if (!s || (type == 6 ? (s->type != 6 && s->type != 7) : s->type != type)) return E_typecheck;
    if (!s->hasDataBounds) {
        if (int e = shadeMeshDataBounds(ctx, s, s->dataBounds)) return e;
        s->hasDataBounds = 1;
    }
    auto* w = static_cast<MeshPaint*>(memAllocZero(ctx, sizeof(MeshPaint)));
    if (!w) return E_VMerror;
    Mesh& m = w->m;
    m.ctx = ctx;
    m.s = s;
    m.k = s->functionCount ? 1 : (s->colour.family & FAM_INDEXED) ? 1 : s->components;
    int e = indexedLookup(ctx, s, &m);
    // The colorant table of a DeviceN base is the work's: the image's colour (a byte copy of
    // the base's) points into it until the work goes.
    if (m.base.family & FAM_DEVICEN) {
        w->work.colorants = m.base.names;
        m.base.tableBorrowed = 1;
    }
    if (e) {
        meshPaintFree(ctx, w);
        return e;
    }
    Setup& g = w->g;
    if (meshSetup(s, x0, y0, x1, y1, s->dataBounds, &g)) {
        meshPaintFree(ctx, w);
        return 0;
    }
    const int components = m.lookup ? m.baseComponents : s->components;
    if (m.lookup) g.decode = false;
    ShadeMesh& rows = w->work.mesh;
    e = shadeMeshInit(ctx, &rows, g.W, g.H, components, type == 6, depth);
    if (!e && !m.lookup) std::memcpy(rows.ranges, g.ranges, sizeof(float) * size_t(2 * s->components));
    uint8_t* background = nullptr;
    // A Background of an Indexed mesh is an index too.
    if (e) {
    } else if (s->background && m.lookup) {
        float bg[32];
        const float index = s->backgroundColour.components[0];
        Painter probe{ctx, s, &m, &rows, ShadeRefine{}, g.toImage, 0};
        e = normalise(&probe, &index, bg);
        if (!e) {
            background = static_cast<uint8_t*>(memAlloc(ctx, size_t(g.W) * size_t(components) * size_t(depth / 8) + 1));
            if (!background) e = E_VMerror;
            for (int32_t x = 0; !e && x < g.W; ++x)
                for (int i = 0; i < components; ++i) {
                    const uint32_t q = shadeQuantise(bg[i], depth);
                    if (depth == 8)
                        background[size_t(x) * size_t(components) + size_t(i)] = uint8_t(q);
                    else
                        reinterpret_cast<uint16_t*>(background)[size_t(x) * size_t(components) + size_t(i)] = uint16_t(q);
                }
        }
    } else {
        e = shadeBackgroundRow(ctx, s, g.ranges, g.W, depth, &background);
    }
    rows.background = background;
    w->work.background = background;
    FuncRecord* first = shadeFunctionRecord(ctx, s, 0);
    const int32_t stitch = first && first->type == 3 ? 1 : 0;
    w->smoothness = std::max(gsCurrent(ctx)->sp.smoothness, 1.0f / 512);
    w->flatness = std::max(gsCurrent(ctx)->sp.flatness, 0.2f);
    w->p = Painter{ctx, s, &m, &rows, ShadeRefine{&rows, s, 1, w->smoothness, stitch}, g.toImage, rows.values};
    ShadeImage image;
    if (!e)
        e = shadeImageSetupIn(ctx, m.lookup ? &m.base : &s->colour, components, g.W, g.H, background ? 0 : 1, g.im,
                              g.decode ? g.ranges : nullptr, depth, &image);
    if (e) {
        meshPaintFree(ctx, w);
        return e;
    }
    const ShadeRowsProc step = type == 4 ? shadeFreeFormStep : type == 5 ? shadeLatticeStep : shadePatchStep;
    return shadeImageRun(ctx, &image, target, step, meshPaintFree, w);
}

}  // namespace

int shadeMeshDataBounds(VmContext* ctx, ShadingRecord* s, float* bounds) {
    bounds[0] = bounds[1] = 1e30f;
    bounds[2] = bounds[3] = -1e30f;
    auto grow = [&](float x, float y) {
        bounds[0] = std::min(bounds[0], x);
        bounds[1] = std::min(bounds[1], y);
        bounds[2] = std::max(bounds[2], x);
        bounds[3] = std::max(bounds[3], y);
    };
    Mesh m{};
    if (int e = meshOpen(ctx, s, &m)) return e;
    bool ended = false;
    if (s->type <= 5)
        for (;;) {
            Vertex v;
            if (int e = readVertex(&m, s->type == 4, &v, &ended)) return e;
            if (ended) return 0;
            grow(v.x, v.y);
        }
    Patch patches[2];
    Patch* prev = nullptr;
    for (int i = 0;; i ^= 1) {
        Patch* q = &patches[i];
        if (int e = readPatch(&m, prev, q, &ended)) return e;
        if (ended) return 0;
        for (auto& row : q->p)
            for (auto& pt : row) grow(pt[0], pt[1]);
        prev = q;
    }
}

int shadeFreeFormMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    return meshProcedure(ctx, pattern, 4, x0, y0, x1, y1, target, depth);
}

int shadeLatticeMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                     const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    return meshProcedure(ctx, pattern, 5, x0, y0, x1, y1, target, depth);
}

int shadePatchMesh(VmContext* ctx, PatternRecord* pattern, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                   const int32_t* clipBox, DeviceNode* target, int depth) {
    (void)clipBox;
    return meshProcedure(ctx, pattern, 6, x0, y0, x1, y1, target, depth);
}
