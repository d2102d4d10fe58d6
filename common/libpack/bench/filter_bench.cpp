// Samples per second through the filter frames a renderer puts in front of
// image upload: the colour converter (RGB to CMYK at 8 and 16 bits, through
// the colour manager's cached transform), the deindexer (8-bit indices over
// an RGB palette), and a preparation chain (deindex, convert to CMYK,
// downsample by 2 with each method). Each run pulls every row of a
// 1275 x 1650 image (a page at 150 dpi) through a frame over rows held in memory.
// The spot merger (Cyan, Magenta, Yellow, Black and two spots merged, with
// the process part left as it is or converted to DeviceRGB) runs beside the
// colour converter taking the same 2000-pixel DeviceN rows to DeviceRGB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "domimagefilters.h"
#include "imagefilterframes.h"
#include "kplstreamclasses.h"

using namespace KPL;

namespace {

constexpr uint32_t kWidth = 1275, kHeight = 1650;

// Rows repeated from one buffer: the source costs a copy a row.
class CRepeatFrame : public IImageFrame {
public:
    CRepeatFrame(shared_ptr<IDOMColorSpace> space, uint8_t bpc, std::vector<uint8_t> row, uint32_t width = kWidth)
        : m_space(std::move(space)), m_bpc(bpc), m_row(std::move(row)), m_width(width) {}
    CClassID getClassID() const override { return CClassID(0x42454e43, 1, 2, 3); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return kHeight; }
    uint8_t getBPC() const override { return m_bpc; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return 0; }
    double getXResolution() const override { return 150; }
    double getYResolution() const override { return 150; }
    uint32_t getRawBytesPerRow() const override { return uint32_t(m_row.size()); }
    void readScanLine(uint8_t* buffer, uint64_t) override { std::memcpy(buffer, m_row.data(), m_row.size()); }

private:
    shared_ptr<IDOMColorSpace> m_space;
    uint8_t m_bpc;
    std::vector<uint8_t> m_row;
    uint32_t m_width;
};

shared_ptr<IKPLClassFactory> factory() {
    static shared_ptr<IKPLClassFactory> f = [] {
        shared_ptr<IKPLClassFactory> made = createClassFactory();
        registerStreamClasses(made.get());
        registerDOMClasses(made.get());
        return made;
    }();
    return f;
}

std::vector<uint8_t> varied(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// Pulls every row of the frame make gives. Samples and pixels are counted as
// delivered; rows both as delivered and as read from the source.
void pullAll(benchmark::State& state, const std::function<shared_ptr<IImageFrame>()>& make) {
    int64_t samples = 0, pixels = 0, rows = 0, sourceRows = 0;
    for (auto _ : state) {
        shared_ptr<IImageFrame> frame = make();
        std::vector<uint8_t> row(frame->getRawBytesPerRow());
        const uint32_t height = frame->getHeight();
        for (uint32_t y = 0; y < height; ++y) frame->readScanLine(row.data(), row.size());
        benchmark::DoNotOptimize(row.data());
        pixels += int64_t(frame->getWidth()) * height;
        samples += int64_t(frame->getWidth()) * height * frame->getNumChannels();
        rows += height;
        sourceRows += kHeight;
    }
    // Samples as delivered (four a pixel for CMYK, three for the palette's RGB).
    state.counters["samples/s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsRate);
    state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["source rows/s"] = benchmark::Counter(double(sourceRows), benchmark::Counter::kIsRate);
}

void BM_ColourConverterRGBToCMYK(benchmark::State& state) {
    IKPLClassFactory* f = factory().get();
    const uint8_t bpc = uint8_t(state.range(0));
    const std::vector<uint8_t> row = varied(size_t(kWidth) * 3 * bpc / 8);
    shared_ptr<IDOMImageFilter> filter =
        IDOMImageColorConverterFilter::create(f, IDOMColorSpaceDeviceCMYK::create(f), 1, 0);
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f);
    pullAll(state, [&] { return filter->createFrame(f, makeObject<CRepeatFrame>(rgb, bpc, row)); });
}
BENCHMARK(BM_ColourConverterRGBToCMYK)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_Deindexer(benchmark::State& state) {
    IKPLClassFactory* f = factory().get();
    CKPLVector<uint8_t> palette;
    for (uint8_t v : varied(256 * 3)) palette.push_back(v);
    shared_ptr<IDOMColorSpace> indexed =
        IDOMColorSpaceIndexed::createFromTable(f, IDOMColorSpaceDeviceRGB::create(f), palette);
    const std::vector<uint8_t> row = varied(kWidth);
    shared_ptr<IDOMImageFilter> filter = IDOMImageDeindexerFilter::create(f);
    pullAll(state, [&] { return filter->createFrame(f, makeObject<CRepeatFrame>(indexed, 8, row)); });
}
BENCHMARK(BM_Deindexer)->Unit(benchmark::kMillisecond);

// Deindex, convert to CMYK, halve the resolution: the chain reads every
// source row for one output row in two.
void BM_PreparationChain(benchmark::State& state) {
    IKPLClassFactory* f = factory().get();
    CKPLVector<uint8_t> palette;
    for (uint8_t v : varied(256 * 3)) palette.push_back(v);
    shared_ptr<IDOMColorSpace> indexed =
        IDOMColorSpaceIndexed::createFromTable(f, IDOMColorSpaceDeviceRGB::create(f), palette);
    const std::vector<uint8_t> row = varied(kWidth);
    CKPLVector<shared_ptr<IDOMImageFilter>> chain;
    chain.push_back(IDOMImageDeindexerFilter::create(f));
    chain.push_back(IDOMImageColorConverterFilter::create(f, IDOMColorSpaceDeviceCMYK::create(f), 1, 0));
    chain.push_back(IDOMImageDownsamplerFilter::create(f, 75, 75, int32_t(state.range(0))));
    pullAll(state, [&] {
        shared_ptr<IImageFrame> frame = makeObject<CRepeatFrame>(indexed, 8, row);
        for (const auto& filter : chain) frame = filter->createFrame(f, frame);
        return frame;
    });
}
// 0 subsample, 1 average, 2 bicubic.
BENCHMARK(BM_PreparationChain)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// DeviceN of the process colorants and two spots over DeviceCMYK, 8 bits.
constexpr uint32_t kSpotWidth = 2000;
shared_ptr<IDOMColorSpace> sixInks(IKPLClassFactory* f) {
    const char* names[] = {"Cyan", "Magenta", "Yellow", "Black", "Orange", "Green"};
    const float looks[6][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0.5f, 1, 0}, {1, 0, 1, 0}};
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (int i = 0; i < 6; ++i) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = names[i];
        for (float v : looks[i]) info.values.push_back(v);
        infos.push_back(info);
    }
    return IDOMColorSpaceDeviceN::createFromColorantInfo(f, infos, IDOMColorSpaceDeviceCMYK::create(f), nullptr);
}

// Arg 0: both spots merged, the process part unchanged (the chain to
// DeviceCMYK empties); 1: the same with one step to DeviceRGB.
void BM_SpotMerger(benchmark::State& state) {
    IKPLClassFactory* f = factory().get();
    shared_ptr<IDOMColorSpace> space = sixInks(f);
    const std::vector<uint8_t> row = varied(size_t(kSpotWidth) * 6);
    shared_ptr<IDOMColorSpace> output = state.range(0) == 0 ? shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceCMYK::create(f))
                                                            : shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceRGB::create(f));
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> own;
    shared_ptr<IDOMImageFilter> filter = IDOMImageSpotMergerFilter::create(f, nullptr, output, true, own, {}, {}, 1, 0);
    pullAll(state, [&] { return filter->createFrame(f, makeObject<CRepeatFrame>(space, 8, row, kSpotWidth)); });
}
BENCHMARK(BM_SpotMerger)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same rows converted DeviceN to DeviceRGB by the colour converter.
void BM_ColourConverterDeviceNToRGB(benchmark::State& state) {
    IKPLClassFactory* f = factory().get();
    shared_ptr<IDOMColorSpace> space = sixInks(f);
    const std::vector<uint8_t> row = varied(size_t(kSpotWidth) * 6);
    shared_ptr<IDOMImageFilter> filter = IDOMImageColorConverterFilter::create(f, IDOMColorSpaceDeviceRGB::create(f), 1, 0);
    pullAll(state, [&] { return filter->createFrame(f, makeObject<CRepeatFrame>(space, 8, row, kSpotWidth)); });
}
BENCHMARK(BM_ColourConverterDeviceNToRGB)->Unit(benchmark::kMillisecond);

}  // namespace
