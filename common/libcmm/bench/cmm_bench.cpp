// Samples per second through the colour manager's 8-bit RGB-to-CMYK route.
#include <benchmark/benchmark.h>

#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "kplstreamclasses.h"

namespace {

// Times repeated conversions of one synthetic 8-bit RGB buffer to DeviceCMYK with Google
// Benchmark, after a class factory with the stream and DOM classes registered has supplied the
// colour manager and both spaces outside the timed loop.
void BM_RGBToCMYK8(benchmark::State& state) {
    using namespace KPL;
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerStreamClasses(f.get());
    registerDOMClasses(f.get());
    shared_ptr<IColorManager> cm = IColorManager::create(f.get());
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f.get());
    shared_ptr<IDOMColorSpace> cmyk = IDOMColorSpaceDeviceCMYK::create(f.get());
    const int32_t pixels = int32_t(state.range(0));
    std::vector<uint8_t> in(size_t(pixels) * 3), out(size_t(pixels) * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + (i >> 7));
    cm->transformSamples(pixels, false, rgb, cmyk, 1, 0, in.data(), out.data(), 8, 8);  // builds the transform
    for (auto _ : state) {
        cm->transformSamples(pixels, false, rgb, cmyk, 1, 0, in.data(), out.data(), 8, 8);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts pixels instead of calls, so that the runs of 65536 and 1048576 pixels report rates
    // that can be compared directly.
    state.SetItemsProcessed(state.iterations() * pixels);
}
BENCHMARK(BM_RGBToCMYK8)->Arg(1 << 16)->Arg(1 << 20)->UseRealTime();

}  // namespace
