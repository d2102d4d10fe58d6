// A 4000 x 4000 8-bit RGB image converted into CMYK row by row through
// "@colourc" over a device that discards the rows, against the same pixels
// through one direct Little CMS transform call per 1024 pixels. The counters
// give both times per image and their ratio.
#include <benchmark/benchmark.h>

#include <lcms2.h>

#include <chrono>
#include <vector>

#include "colourc.h"
#include "icctest.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Both sides of the square image. At 4000 the RGB input takes 48,000,000 bytes and the CMYK output
// 64,000,000, so the offsets are computed in size_t.
constexpr int kSide = 4000;

int sinkBegin(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
// Only the row's pointer is marked as used; its bytes are never read, so the discarding device
// adds next to nothing to the measured time.
int sinkData(VmContext*, ImageRecord* image, DeviceNode*) {
    benchmark::DoNotOptimize(image->data);
    return 0;
}
int sinkEnd(VmContext*, DeviceNode*) { return 0; }
const DeviceDescriptor kSink = [] {
    DeviceDescriptor d{};
    d.name = "@discardrows";
    d.imageBegin = sinkBegin;
    d.imageData = sinkData;
    d.imageEnd = sinkEnd;
    return d;
}();

const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// The shifted term changes the pattern every 512 bytes: byte 0 is 0, but byte 512 is 1, as 512 *
// 37 has a zero low byte. The multiplication alone would repeat every 256 bytes.
std::vector<uint8_t> pixels() {
    std::vector<uint8_t> rgb(size_t(kSide) * kSide * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 37) ^ (i >> 9));
    return rgb;
}

// Sends one whole image down the device chain and gives the milliseconds from begin to end, or -1
// when the begin or a row answers other than 0.
double throughColourc(VmContext* ctx, const std::vector<uint8_t>& rgb) {
    ColourRecord colour{};
    colour.family = FAM_RGB;
    colour.space = nameSystem(ctx, SN_DeviceRGB);
    colour.colorantName = colour.pattern = colour.attributes = VM_NULL;
    colour.profileIndex = -1;
    ImageRecord rec{};
    rec.kind = 1;
    rec.bitsPerComponent = 8;
    rec.width[0] = kSide;
    rec.rows[0] = kSide;
    rec.colour = &colour;
    rec.components = 3;
    rec.intent = nameSystem(ctx, SN_Perceptual);
    // With the other entries zero from the initialiser, this is the identity matrix.
    rec.matrix[0] = rec.matrix[3] = 1;
    const auto start = std::chrono::steady_clock::now();
    if (devImageBegin(ctx, &rec) != 0) return -1;
    for (int y = 0; y < kSide; ++y) {
        // Each row is read in place from the one pixel buffer; row 3999 starts at byte 47,988,000.
        rec.data = rgb.data() + size_t(y) * kSide * 3;
        rec.rowBytes = kSide * 3;
        rec.firstRow = y;
        rec.rowCount = 1;
        rec.hasData = 1;
        if (devImageData(ctx, &rec) != 0) return -1;
    }
    devImageEnd(ctx);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double direct(cmsHTRANSFORM t, const std::vector<uint8_t>& rgb, std::vector<uint8_t>& cmyk) {
    const auto start = std::chrono::steady_clock::now();
    const size_t total = size_t(kSide) * kSide;
    for (size_t at = 0; at < total; at += 1024) {
        // The 16,000,000 pixels divide into exactly 15,625 calls of 1024; the minimum matters only
        // for a side whose pixel count leaves a remainder.
        const size_t n = std::min<size_t>(1024, total - at);
        cmsDoTransform(t, rgb.data() + at * 3, cmyk.data() + at * 4, cmsUInt32Number(n));
    }
    benchmark::DoNotOptimize(cmyk.data());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ColourcImageAgainstDirectTransform(benchmark::State& state) {
    vmtest::JobOptions options;
    options.devices = kRam;
    gfxtest::TraceJob job(0, 7, 200, 200, options);
    VmContext* ctx = job.ctx();
    iccModulePointer = iccLittleCMSModule();
    icctest::putFile(ctx, "%ram%srgb.icc", icctest::builtInRGB());
    icctest::putFile(ctx, "%ram%cmyk.icc", icctest::builtInCMYK());
    // The discarding device goes on first, so that the converter pushed after it lies above and
    // has somewhere to send its rows.
    devPush(ctx, &kSink);
    devPush(ctx, &kDevColourConverter);
    // The job leaves its dictionary on the operand stack, where the set-up below reads it; the
    // stack is cleared only after that.
    job.job().run("<< /ProfileSetup (InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc) >>");
    int32_t out[4];
    if (iccApplyProfileSetup(ctx, vmDictOf(vmArg(ctx, 0)), &out[0], &out[1], &out[2], &out[3], 0) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    job.job().clearStack();
    const std::vector<uint8_t> rgb = pixels();
    std::vector<uint8_t> cmyk(size_t(kSide) * kSide * 4);
    const std::vector<uint8_t> srgb = icctest::builtInRGB(), cmykProfile = icctest::builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(srgb.data(), cmsUInt32Number(srgb.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmykProfile.data(), cmsUInt32Number(cmykProfile.size()));
    // Built from the same two profiles with the same perceptual intent as the image record, so
    // that both timings cover the same conversion.
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_8, b, TYPE_CMYK_8, INTENT_PERCEPTUAL, 0);
    throughColourc(ctx, rgb);  // makes the transform
    double colourcMs = 0, directMs = 0;
    int runs = 0;
    for (auto _ : state) {
        // The two paths alternate within an iteration, so slow drift in machine speed falls on
        // both.
        colourcMs += throughColourc(ctx, rgb);
        directMs += direct(t, rgb, cmyk);
        ++runs;
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    state.counters["colourc_ms"] = colourcMs / runs;
    state.counters["direct_ms"] = directMs / runs;
    // A ratio of totals equals the ratio of the averages: 600 ms against 400 ms over 3 runs gives
    // 1.5.
    state.counters["ratio"] = colourcMs / directMs;
}
// The benchmark's own time covers both paths together; only the counters separate them.
BENCHMARK(BM_ColourcImageAgainstDirectTransform)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
