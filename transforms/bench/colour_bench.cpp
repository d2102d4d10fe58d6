// The colour converter (to DeviceCMYK) and the image downsampler (72 dpi)
// over the DOM pages of the suite files (the first 10 pages of each): the
// walk alone, as pages per second and as a share of the time the PDF input
// took to make the pages' DOM (share_of_dom; the target is 0.10); then the
// images they made, read through their filters (the first read) and through
// the cached image once filled (the second read of the cached images;
// second_share, the target 0.05), in megapixels per second; and, on the same source images, the
// converter filter alone over each (the chain the converted images are made
// of), which the first read should not be slower than.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "colourconverter.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "imagedownsampler.h"
#include "transformspriv.h"
#include "suitepages.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

struct CSuite {
    shared_ptr<ITulnOrvo> root;
    std::vector<shared_ptr<IDOMFixedPage>> pages;
    double domSeconds = 0;
};

const CSuite& suite() {
    static const CSuite s = [] {
        CSuite s;
        s.root = ITulnOrvo::create("", "", {});
        benchsuite::forEachPage(s.root, [&](const shared_ptr<IPage>& page) {
            const auto start = std::chrono::steady_clock::now();
            shared_ptr<IDOMFixedPage> content = page->getContent();
            s.domSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            s.pages.push_back(content);
        });
        return s;
    }();
    return s;
}

shared_ptr<ITransform> cmykConverter() {
    shared_ptr<IColorConverterTransform> t = IColorConverterTransform::create(suite().root, nullptr);
    t->setTargetColorSpace(IDOMColorSpaceDeviceCMYK::create(suite().root.get()));
    return t;
}

shared_ptr<ITransform> downsampler() {
    shared_ptr<IImageDownsamplerTransform> t = IImageDownsamplerTransform::create(suite().root, nullptr);
    t->setImageDownsamplingResolution(72);
    return t;
}

// Every page through a new transform (its cache empty), each a deep copy.
std::vector<shared_ptr<IDOMNode>> walkAll(const shared_ptr<ITransform>& t) {
    std::vector<shared_ptr<IDOMNode>> out;
    for (const auto& page : suite().pages) {
        shared_ptr<IDOMNode> result;
        bool changed = false;
        t->transform(result, page->cloneDeep(suite().root.get()), &changed, true, CTransformState());
        out.push_back(result);
    }
    return out;
}

void walkBenchmark(benchmark::State& state, shared_ptr<ITransform> (*make)()) {
    double seconds = 0;
    for (auto _ : state) {
        shared_ptr<ITransform> t = make();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(walkAll(t));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double passes = double(state.iterations());
    state.counters["pages/s"] = benchmark::Counter(double(suite().pages.size()) * passes, benchmark::Counter::kIsRate);
    state.counters["share_of_dom"] = seconds / passes / suite().domSeconds;
}

void BM_ConvertToCMYKWalk(benchmark::State& state) { walkBenchmark(state, &cmykConverter); }
BENCHMARK(BM_ConvertToCMYKWalk)->Unit(benchmark::kMillisecond);

void BM_DownsampleTo72Walk(benchmark::State& state) { walkBenchmark(state, &downsampler); }
BENCHMARK(BM_DownsampleTo72Walk)->Unit(benchmark::kMillisecond);

// The images the walk left that differ from their sources: derived images.
std::vector<shared_ptr<IDOMImage>> madeImages(const std::vector<shared_ptr<IDOMNode>>& pages) {
    std::vector<shared_ptr<IDOMImage>> images;
    for (const auto& page : pages) {
        if (!page) continue;
        page->walkTree(
            [](void* user, const shared_ptr<IDOMNode>& n) {
                auto& list = *static_cast<std::vector<shared_ptr<IDOMImage>>*>(user);
                auto add = [&](const shared_ptr<IDOMBrush>& b) {
                    auto ib = objectCast<IDOMImageBrush>(b);
                    shared_ptr<IDOMImage> img = ib ? ib->getImage() : nullptr;
                    if (objectCast<IDOMCachedImage>(img) || objectCast<IDOMFilteredImage>(img)) list.push_back(img);
                };
                if (auto p = objectCast<IDOMPathNode>(n)) {
                    add(p->getFill());
                    add(p->getStroke());
                }
                return true;
            },
            &images, true, true);
    }
    return images;
}

// Reads every row; the pixels read.
uint64_t readAll(const shared_ptr<IDOMImage>& image) {
    shared_ptr<IImageFrame> frame = image->getImageFrame(suite().root.get());
    std::vector<uint8_t> row(frame->getRawBytesPerRow());
    for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(row.data(), row.size());
    return uint64_t(frame->getWidth()) * frame->getHeight();
}

// The filtered image under a cached one.
shared_ptr<IDOMImage> uncached(const shared_ptr<IDOMImage>& image) {
    auto cached = objectCast<IDOMCachedImage>(image);
    return cached ? cached->getSourceImage() : image;
}

void readBenchmark(benchmark::State& state, shared_ptr<ITransform> (*make)()) {
    const std::vector<shared_ptr<IDOMImage>> images = madeImages(walkAll(make()));
    // The second-read target is about cached images; a filtered image the
    // transform left uncached is read through its filters both times and is
    // counted apart (reread_share).
    double first = 0, second = 0, rereadFirst = 0, rereadSecond = 0;
    uint64_t pixels = 0, cachedImages = 0;
    auto timed = [](const shared_ptr<IDOMImage>& image, double& total) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t n = readAll(image);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return n;
    };
    for (const auto& image : images)
        if (objectCast<IDOMCachedImage>(image)) ++cachedImages;
    for (auto _ : state) {
        for (const auto& image : images) {
            if (objectCast<IDOMCachedImage>(image)) {
                pixels += timed(uncached(image), first);
                readAll(image);  // fills the cache
                timed(image, second);
            } else {
                timed(image, rereadFirst);
                timed(image, rereadSecond);
            }
        }
    }
    state.counters["cached_images"] = double(cachedImages);
    state.counters["uncached_images"] = double(images.size() - cachedImages);
    state.counters["first_MP/s"] = first > 0 ? double(pixels) / 1e6 / first : 0;
    state.counters["second_MP/s"] = second > 0 ? double(pixels) / 1e6 / second : 0;
    state.counters["second_share"] = first > 0 ? second / first : 0;
    state.counters["reread_share"] = rereadFirst > 0 ? rereadSecond / rereadFirst : 0;
}

void BM_ConvertedImageReads(benchmark::State& state) { readBenchmark(state, &cmykConverter); }
BENCHMARK(BM_ConvertedImageReads)->Unit(benchmark::kMillisecond);

void BM_DownsampledImageReads(benchmark::State& state) { readBenchmark(state, &downsampler); }
BENCHMARK(BM_DownsampledImageReads)->Unit(benchmark::kMillisecond);

// The same source images through one colour-converter filter each, as the
// filter benchmark's chain converts them.
void BM_ConverterFilterOnTheSamePixels(benchmark::State& state) {
    IKPLClassFactory* f = suite().root.get();
    std::vector<shared_ptr<IDOMImage>> sources;
    for (const auto& image : madeImages(walkAll(cmykConverter()))) {
        shared_ptr<IDOMImage> base = uncached(image);
        for (int guard = 0; guard < 100; ++guard) {
            if (auto fi = objectCast<IDOMFilteredImage>(base))
                base = fi->getSourceImage();
            else if (auto c = objectCast<IDOMCachedImage>(base))
                base = c->getSourceImage();
            else
                break;
        }
        sources.push_back(IDOMFilteredImage::createWithFilter(
            f, base, IDOMImageColorConverterFilter::create(f, IDOMColorSpaceDeviceCMYK::create(f), 0, 0)));
    }
    double seconds = 0;
    uint64_t pixels = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& image : sources) pixels += readAll(image);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["images"] = double(sources.size());
    state.counters["MP/s"] = seconds > 0 ? double(pixels) / 1e6 / seconds : 0;
}
BENCHMARK(BM_ConverterFilterOnTheSamePixels)->Unit(benchmark::kMillisecond);

}  // namespace
