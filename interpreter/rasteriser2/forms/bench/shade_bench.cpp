// The Gouraud row rasteriser: triangles per second added and rendered into a
// 1000 x 1000 shading image, and Coons and tensor patches per second through
// the patch-mesh procedure (tessellation included), rows sent to a device
// that discards them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "gfxtest.h"
#include "shadeprivate.h"

namespace {

// The three callbacks return 0 and keep nothing, so the time measured is that of making the rows,
// not of storing them.
int sinkBegin(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int sinkData(VmContext*, ImageRecord* image, DeviceNode*) {
    // Marks the row pointer as used without reading or copying the row.
    benchmark::DoNotOptimize(image->data);
    return 0;
}
int sinkEnd(VmContext*, DeviceNode*) { return 0; }
DeviceDescriptor sinkDescriptor() {
    DeviceDescriptor d{};
    d.name = "@discardrows";
    d.flags = DEV_BASE;
    d.imageBegin = sinkBegin;
    d.imageData = sinkData;
    d.imageEnd = sinkEnd;
    return d;
}
const DeviceDescriptor kSink = sinkDescriptor();

// Serves as image size, clip and coordinate range alike. The shadings are read with an identity
// matrix, so one unit of their coordinates is one pixel.
constexpr int32_t kSide = 1000;

// The first argument is the number of triangles, the second the furthest a vertex lies from its
// centre along either axis: 10 gives triangles within a 20 x 20 box. Points and colours are made
// before the timed loop.
void BM_GouraudTriangles(benchmark::State& state) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    DeviceDescriptor desc = kSink;
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    const int count = int(state.range(0));
    const float size = float(state.range(1));
    // A fixed seed gives the same triangles on every run, so results can be compared.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> at(0, float(kSide)), off(-size, size), colour(0, 1);
    // Six floats of x, y pairs and nine of RGB per triangle: triangle 2 starts at points[12] and
    // colours[18].
    std::vector<float> points(size_t(count) * 6), colours(size_t(count) * 9);
    for (int i = 0; i < count; ++i) {
        const float x = at(random), y = at(random);
        for (int k = 0; k < 3; ++k) {
            // Vertices may fall outside the image, as with a centre at 3 and an offset of -10, so
            // triangles crossing the border are part of the load.
            points[size_t(i) * 6 + size_t(k) * 2] = x + off(random);
            points[size_t(i) * 6 + size_t(k) * 2 + 1] = y + off(random);
        }
        for (int k = 0; k < 9; ++k) colours[size_t(i) * 9 + size_t(k)] = colour(random);
    }
    for (auto _ : state) {
        // A new mesh per iteration starts without the triangles of the last one; its set-up is
        // timed too.
        ShadeMesh mesh;
        if (shadeMeshInit(ctx, &mesh, kSide, kSide, 3, 0, 8)) {
            state.SkipWithError("mesh");
            break;
        }
        for (int i = 0; i < count; ++i) {
            const float* p = &points[size_t(i) * 6];
            const float* c = &colours[size_t(i) * 9];
            // Raised before each add, so no two triangles of a mesh go in under the same serial.
            ++mesh.serial;
            shadeAddTriangle(&mesh, p, p + 2, p + 4, c, c + 3, c + 6);
        }
        // Filled by hand, since no shading dictionary is involved here. Size and component count
        // must agree with those given to shadeMeshInit.
        ShadeImage image;
        std::memset(&image, 0, sizeof image);
        image.width = kSide;
        image.height = kSide;
        image.components = 3;
        image.depth = 8;
        image.masked = 1;
        image.begun = 1;
        image.rec.kind = 2;
        if (shadeMeshRows(ctx, &mesh, &image, &node)) {
            state.SkipWithError("rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// Area grows with the square of the size, so 1000 triangles at 60 cover about 3.6 times the area
// of 10000 at 10: the first case leans on cost per triangle, the second on cost per pixel.
BENCHMARK(BM_GouraudTriangles)->Args({10000, 10})->Args({1000, 60})->Unit(benchmark::kMillisecond);

// The shading dictionary read once, then painted over the page by its
// procedure (the frames it pushes run) every iteration.
void paintEachIteration(benchmark::State& state, gfxtest::TraceJob& job, const std::string& dict,
                        int (*procedure)(VmContext*, PatternRecord*, int32_t, int32_t, int32_t, int32_t,
                                         const int32_t*, DeviceNode*, int)) {
    VmContext* ctx = job.ctx();
    // Starting from an empty stack makes the dictionary left by run the operand that vmArg(ctx, 0)
    // fetches.
    job.job().clearStack();
    job.run(dict);
    ShadingRecord* record = nullptr;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    if (!vmHas(ctx, 1) || shadingRead(ctx, vmArg(ctx, 0), identity, &record)) {
        state.SkipWithError("shading");
        return;
    }
    PatternRecord pattern;
    std::memset(&pattern, 0, sizeof pattern);
    pattern.shading = record;
    // The save comes before the device change so that gsRestore below brings the former device
    // back.
    gsSave(ctx);
    devSetBase(ctx, &kSink);
    const int32_t clip[4] = {0, 0, kSide, kSide};
    // Noted before painting, as the level down to which pushed frames are run.
    VmFrame* base = ctx->topFrame;
    // A result of 0 means the paint is done; VM_PUSHED means frames are still to run, and running
    // them here keeps their work inside the timed iteration. Other results, or a failure in those
    // frames, stop the benchmark.
    for (auto _ : state)
        if (int r = procedure(ctx, &pattern, 0, 0, kSide, kSide, clip, devHead(ctx), 8);
            r && (r != VM_PUSHED || gfxtest::runFramesAbove(ctx, base))) {
            state.SkipWithError("paint");
            break;
        }
    gsRestore(ctx);
    // The record serves every iteration, so it is freed after the loop, which a failed paint also
    // reaches through break.
    shadingFree(ctx, record);
    job.job().clearStack();
}

// A grid of n x n patches over the page, gently curved, with corner colours.
void BM_Patches(benchmark::State& state) {
    gfxtest::TraceJob job;
    const int type = int(state.range(0)), n = int(state.range(1));
    // With n = 10 a patch is 100 units wide, with n = 40 it is 25, so the grid fills the same page
    // either way.
    const double cell = double(kSide) / n;
    std::string data;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double x0 = i * cell, y0 = j * cell;
            auto pt = [&](double u, double v) {
                // The bow depends on u alone and all but vanishes at u = 0 and 1, so neighbouring
                // patches share their edges. For a cell of 100, the point at u = 1/3 is raised by
                // about 8.7.
                const double bow = std::sin(u * 3.14159) * cell * 0.1;
                data += std::to_string(x0 + u * cell) + " " + std::to_string(y0 + v * cell + bow) + " ";
            };
            // Edge flag 0 starts a patch with its own full set of points and colours, borrowing no
            // edge.
            data += "0 ";
            const double t = 1.0 / 3, s = 2.0 / 3;
            // Twelve points go round the boundary from (0,0) by way of (0,1), (1,1) and (1,0); the
            // last four are the inner points, which only type 7 takes.
            const double order[16][2] = {{0, 0}, {0, t}, {0, s}, {0, 1}, {t, 1}, {s, 1}, {1, 1}, {1, s},
                                         {1, t}, {1, 0}, {s, 0}, {t, 0}, {t, t}, {t, s}, {s, s}, {s, t}};
            for (int k = 0; k < (type == 7 ? 16 : 12); ++k) pt(order[k][0], order[k][1]);
            // Corner colours follow the same path: blue at (0,0), red at (0,1), green at (1,1),
            // white at (1,0).
            data += "0 0 1  1 0 0  0 1 0  1 1 1 ";
        }
    paintEachIteration(state, job, "<< /ShadingType " + std::to_string(type) +
                                      " /ColorSpace /DeviceRGB /DataSource [" + data + "] >>",
                       shadePatchMesh);
    state.SetItemsProcessed(state.iterations() * n * n);
}
BENCHMARK(BM_Patches)->Args({6, 10})->Args({7, 10})->Args({6, 40})->Unit(benchmark::kMillisecond);

// A free-form mesh of n small triangles held as bytes (16-bit coordinates,
// 8-bit RGB), decoded, added and rendered through the procedure.
void BM_FreeFormMesh(benchmark::State& state) {
    gfxtest::TraceJob job;
    const int count = int(state.range(0));
    const double size = double(state.range(1));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> at(0, kSide), off(-size, size);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string hex;
    // The longest text is six digits plus the terminator; the clamp in coord keeps coordinates to
    // four digits.
    char b[8];
    for (int i = 0; i < count; ++i) {
        const double x = at(random), y = at(random);
        for (int k = 0; k < 3; ++k) {
            // Maps 0 to 1000 onto 0 to 65535, so 500 becomes 32767, and a vertex off the page, say
            // at -4, is moved to its edge. The Decode array below undoes the scaling.
            const auto coord = [&](double v) { return std::clamp(int(v / kSide * 65535), 0, 65535); };
            // The leading 00 is the flag byte, present on all three vertices. With two coordinates
            // and RGB a vertex takes 1 + 4 + 3 = 8 bytes.
            std::snprintf(b, sizeof b, "00%04x", coord(x + off(random)));
            hex += b;
            std::snprintf(b, sizeof b, "%04x", coord(y + off(random)));
            hex += b;
            for (int c = 0; c < 3; ++c) {
                std::snprintf(b, sizeof b, "%02x", byte(random));
                hex += b;
            }
        }
    }
    paintEachIteration(state, job,
                       "<< /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 "
                       "/BitsPerFlag 8 /Decode [0 " + std::to_string(kSide) + " 0 " + std::to_string(kSide) +
                           " 0 1 0 1 0 1] /DataSource <" + hex + "> >>",
                       shadeFreeFormMesh);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FreeFormMesh)->Args({100000, 4})->Args({10000, 30})->Unit(benchmark::kMillisecond);

}  // namespace
