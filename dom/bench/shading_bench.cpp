// Mesh shadings: vertices decoded and encoded per second for a free-form
// triangle mesh of 10,000 RGB vertices (8-bit flags, 16-bit coordinates,
// 8-bit components), and one axial shading resampled into CMYK.
#include <benchmark/benchmark.h>

#include <string>

#include "dombase.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "kplstreamclasses.h"

namespace {

using namespace KPL;

constexpr uint32_t kVertices = 10000;

shared_ptr<IKPLClassFactory> makeFactory() {
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerStreamClasses(f.get());
    registerDOMClasses(f.get());
    return f;
}

// Packs each vertex into 8 bytes to match the bit sizes below: one flag byte cycling 0, 1, 2, two
// coordinates with the high byte first, then three colour bytes. For i = 300 the flag is 0, x is 1
// * 256 + 44 = 300, y is 18 * 256 + 52 = 4660 and the colour is 44, 132, 220.
shared_ptr<IDOMShadingPatternType4567Brush> makeMesh(IKPLClassFactory* f) {
    std::string bytes;
    for (uint32_t i = 0; i < kVertices; ++i) {
        const char v[8] = {char(i % 3), char(i >> 8), char(i), char(i >> 4), char(i * 7), char(i), char(i * 3),
                           char(i * 5)};
        bytes.append(v, 8);
    }
    IDOMShadingPatternType4567Brush::Data d;
    d.bitsPerFlag = 8;
    d.bitsPerCoordinate = 16;
    d.bitsPerComponent = 8;
    // Low and high pairs: x over 0 to 612, y over 0 to 792, then 0 to 1 for each of the three
    // components.
    d.decode = {0, 612, 0, 792, 0, 1, 0, 1, 0, 1};
    d.colorSpace = IDOMColorSpaceDeviceRGB::create(f);
    d.dataSource = TulnOrvo::IPDFString::create(bytes, false, false);
    return createInstance<IDOMShadingPatternType4567Brush>(f, &d);
}

void BM_MeshDecode(benchmark::State& state) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    shared_ptr<IDOMShadingPatternType4567Brush> mesh = makeMesh(f.get());
    for (auto _ : state) benchmark::DoNotOptimize(mesh->getMeshEntries());
    // Counts vertices, not passes, so the rate can be compared with the encoder's.
    state.SetItemsProcessed(int64_t(state.iterations()) * kVertices);
}
BENCHMARK(BM_MeshDecode);

void BM_MeshEncode(benchmark::State& state) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    shared_ptr<IDOMShadingPatternType4567Brush> mesh = makeMesh(f.get());
    // Decoded once outside the loop, so that only the encoding is timed.
    const IDOMShadingPatternType4567Brush::CMeshEntries entries = mesh->getMeshEntries();
    for (auto _ : state) mesh->setMeshEntries(entries);
    state.SetItemsProcessed(int64_t(state.iterations()) * kVertices);
}
BENCHMARK(BM_MeshEncode);

void BM_AxialToCMYK(benchmark::State& state) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    IDOMExponentialFunction::Data e;
    e.domain = {0, 1};
    e.numOutputs = 3;
    e.c0 = {1, 0, 0};
    e.c1 = {0, 0, 1};
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = IDOMColorSpaceDeviceRGB::create(f.get());
    d.function = createInstance<IDOMExponentialFunction>(f.get(), &e);
    shared_ptr<IDOMColorSpace> cmyk = IDOMColorSpaceDeviceCMYK::create(f.get());
    for (auto _ : state) {
        // The conversion changes the brush it is called on, so each pass starts from a new RGB
        // brush; the time therefore includes making it.
        shared_ptr<IDOMShadingPatternType2Brush> s = createInstance<IDOMShadingPatternType2Brush>(f.get(), &d);
        s->convertColorSpace(f.get(), cmyk, 0, 0);
    }
}
BENCHMARK(BM_AxialToCMYK);

}  // namespace

