// The image encoder over the images of the suite's DOM pages (the first 10
// pages of each file), with its defaults and with every format PNG, on pools
// of 1, 4, 8 and all threads: images and megapixels encoded per second, the
// speed-up over one thread (the target: 4 at 8 threads), and how many image
// uses the pages have against the items queued (duplicates are encoded
// once). Then the image merger over pages of 100, 1,000 and 10,000 strip
// tiles of one picture (and a page of 32 distinct images, for the driver's
// own scaling): tiles per second and microseconds per tile (the
// target: linear in the tile count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "domimage.h"
#include "imageencoder-priv.h"
#include "imagemerger.h"
#include "suitepages.h"
#include "threadpool.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

// The input that the benchmarks here share. The members are destroyed in reverse order, so root,
// declared first, outlives the pages made through it.
struct CSuite {
    shared_ptr<ITulnOrvo> root;
    std::vector<shared_ptr<IDOMFixedPage>> pages;
    // Counts uses, not distinct images: one image painted by two brushes adds 2.
    uint64_t imageUses = 0;
};

// The lambda captures nothing, so the count reaches it through the walk's user pointer, which is
// the address of n. Each image brush on a node counts separately: a path with one as its fill and
// another as its opacity mask adds 2, a glyph run adds at most 1.
uint64_t countImageUses(const shared_ptr<IDOMNode>& page) {
    uint64_t n = 0;
    page->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& node) {
            auto add = [&](const shared_ptr<IDOMBrush>& b) {
                if (objectCast<IDOMImageBrush>(b)) ++*static_cast<uint64_t*>(user);
            };
            if (auto p = objectCast<IDOMPathNode>(node)) {
                add(p->getFill());
                add(p->getStroke());
                add(p->getOpacityMask());
            } else if (auto g = objectCast<IDOMGlyphs>(node)) {
                add(g->getFill());
            }
            return true;
        },
        &n, true, true);
    return n;
}

// The pages are loaded once, on the first call. The benchmarks make that call before their loop or
// while the timing is paused, so the loading stays out of the measured time.
const CSuite& suite() {
    static const CSuite s = [] {
        CSuite s;
        s.root = ITulnOrvo::create("", "", {});
        benchsuite::forEachPage(s.root, [&](const shared_ptr<IPage>& page) {
            shared_ptr<IDOMFixedPage> content = page->getContent();
            s.imageUses += countImageUses(content);
            s.pages.push_back(content);
        });
        return s;
    }();
    return s;
}

// Seconds per pass at one thread, per mode, for the speed-up.
std::map<int, double>& oneThreadSeconds() {
    // Keys 0 and 1 are the modes of the suite benchmark and 100 is the page of many images. The
    // map outlives the runs, which is how a run at 4 or 8 threads finds the figure that an earlier
    // one-thread run left.
    static std::map<int, double> m;
    return m;
}

// range(0): 0 defaults, 1 every format PNG; range(1): threads (0: all).
void BM_EncodeSuiteImages(benchmark::State& state) {
    const int mode = int(state.range(0));
    const int threads = int(state.range(1));
    // Made once before the loop and shared by its iterations, so starting the pool is not part of
    // a pass.
    const shared_ptr<IThreadPool> pool = IThreadPool::create(threads, "");
    double seconds = 0;
    uint64_t images = 0, pixels = 0, queued = 0;
    for (auto _ : state) {
        // A new transform for each pass means its counters can be added to the totals below as
        // that pass's own. Making it and cloning the pages are kept out of the timing.
        state.PauseTiming();
        shared_ptr<CImageEncoderTransform> t =
            objectCast<CImageEncoderTransform>(IImageEncoderTransform::create(suite().root, nullptr));
        t->threadPoolOverride = pool;
        if (mode == 1) t->setImageFormat(CImageEncoderTransform::eFormatPNG);
        std::vector<shared_ptr<IDOMNode>> copies;
        // Each pass works on deep copies, so the pages held by suite() stay the same input for
        // every mode and thread count.
        for (const auto& page : suite().pages) copies.push_back(page->cloneDeep(suite().root.get()));
        state.ResumeTiming();
        // The rates below use this span rather than the library's time, which also takes in the
        // release of the copies and the transform at the end of the loop body.
        const auto start = std::chrono::steady_clock::now();
        for (const auto& copy : copies) {
            shared_ptr<IDOMNode> result;
            bool changed = false;
            t->transform(result, copy, &changed, true, CTransformState());
            benchmark::DoNotOptimize(result);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        images += t->counters.imagesEncoded;
        pixels += t->counters.pixelsEncoded;
        queued += t->counters.itemsQueued;
    }
    const double passes = double(state.iterations());
    // Rates divide totals by total seconds, and the other counts are per pass. With 3 passes of 40
    // images in 2 s altogether, images/s is 120 / 2 = 60 and images_encoded is 40.
    const double perPass = seconds / passes;
    // Stored before the lookup below, so the one-thread run reports a speed-up of 1.
    if (threads == 1) oneThreadSeconds()[mode] = perPass;
    state.counters["threads"] = double(pool->getThreadCount());
    state.counters["images/s"] = double(images) / seconds;
    state.counters["MP/s"] = double(pixels) / 1e6 / seconds;
    state.counters["image_uses"] = double(suite().imageUses);
    state.counters["items_queued"] = double(queued) / passes;
    state.counters["images_encoded"] = double(images) / passes;
    // 2.0 s a pass at one thread and 0.5 s at eight give 4. If the one-thread run was filtered out
    // there is no entry, and the speed-up reads 0.
    auto one = oneThreadSeconds().find(mode);
    state.counters["speedup"] = one != oneThreadSeconds().end() && perPass > 0 ? one->second / perPass : 0;
}
// One thread comes first in the list, so each mode's base time is there before its other thread
// counts run. Real time is used because the work happens on pool threads, which the main thread's
// CPU time does not cover.
BENCHMARK(BM_EncodeSuiteImages)
    ->ArgsProduct({{0, 1}, {1, 4, 8, 0}})
    ->ArgNames({"png", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One page of 32 distinct 512 x 512 RGB images (each drawn twice): the
// driver's own scaling, which the suite's pages (a few images each) hide.
void BM_EncodePageOfManyImages(benchmark::State& state) {
    IKPLClassFactory* f = suite().root.get();
    const shared_ptr<ISession> session(suite().root.get());
    const shared_ptr<IThreadPool> pool = IThreadPool::create(int(state.range(0)), "");
    IDOMFixedPage::Data d;
    std::vector<shared_ptr<IDOMImage>> images;
    std::vector<uint8_t> row(512 * 3);
    // The images are built once and used by every iteration; only the page around them is made
    // anew.
    for (int i = 0; i < 32; ++i) {
        shared_ptr<IImageFrameWriter> writer;
        images.push_back(IDOMRawImage::create(session, writer, IDOMColorSpaceDeviceRGB::create(f), 512, 512, 8, 96, 96,
                                              0, nullptr, nullptr));
        for (int y = 0; y < 512; ++y) {
            // The factor i + 1 makes the images differ: byte 1 of the first row is i + 1, so 1 to
            // 32 over the set. Sums above 255 wrap in the cast.
            for (size_t k = 0; k < row.size(); ++k) row[k] = uint8_t((k * (i + 1) + y * 3) ^ (k >> 5));
            writer->writeScanLine(row.data());
        }
        writer->flush();
    }
    double seconds = 0;
    uint64_t encoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shared_ptr<IDOMFixedPage> page = createInstance<IDOMFixedPage>(f, DOMClassID::CDOMFixedPage, &d);
        // The whole set is drawn and then drawn again, giving 64 paths for 32 images, with the two
        // uses of an image 32 paths apart.
        for (int use = 0; use < 2; ++use)
            for (const auto& img : images) {
                const RectTmpl<double> area(0, 0, 512, 512);
                page->appendChild(IDOMPathNode::createFilled(
                    f, IDOMPathGeometry::createFromRect(f, area, true, {}),
                    IDOMImageBrush::create(f, img, area, area, {}, 1, eDOMTileNone, {}, nullptr, nullptr), {}, nullptr,
                    1, 1, 0));
            }
        shared_ptr<CImageEncoderTransform> t =
            objectCast<CImageEncoderTransform>(IImageEncoderTransform::create(suite().root, nullptr));
        t->threadPoolOverride = pool;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        shared_ptr<IDOMNode> result;
        bool changed = false;
        t->transform(result, page, &changed, true, CTransformState());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        encoded += t->counters.imagesEncoded;
    }
    const double perPass = seconds / double(state.iterations());
    // Key 100 keeps this base time apart from those of modes 0 and 1.
    if (state.range(0) == 1) oneThreadSeconds()[100] = perPass;
    state.counters["threads"] = double(pool->getThreadCount());
    state.counters["images_encoded"] = double(encoded) / double(state.iterations());
    // Counts the images encoded, not the paths: 32 in a pass are 32 * 512 * 512 pixels, about 8.39
    // MP.
    state.counters["MP/s"] = double(encoded) * 512 * 512 / 1e6 / seconds;
    auto one = oneThreadSeconds().find(100);
    state.counters["speedup"] = one != oneThreadSeconds().end() && perPass > 0 ? one->second / perPass : 0;
}
BENCHMARK(BM_EncodePageOfManyImages)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A group of n tiles of 64 x 4 RGB pixels stacked into one picture.
shared_ptr<IDOMGroup> strips(int n) {
    IKPLClassFactory* f = suite().root.get();
    const shared_ptr<ISession> session(suite().root.get());
    const shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f);
    IDOMGroup::Data d;
    shared_ptr<IDOMGroup> g = createInstance<IDOMGroup>(f, DOMClassID::CDOMGroup, &d);
    std::vector<uint8_t> row(64 * 3);
    for (int i = 0; i < n; ++i) {
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMImage> img = IDOMRawImage::create(session, writer, rgb, 64, 4, 8, 96, 96, 0, nullptr, nullptr);
        for (int y = 0; y < 4; ++y) {
            // Row y of tile i continues the picture at row 4 * i + y: tile 0 ends with a row
            // starting at 3 and tile 1 begins with one starting at 4. The bytes wrap at 256, so
            // tile 64 has the same pixels as tile 0, though in an image object of its own.
            for (size_t k = 0; k < row.size(); ++k) row[k] = uint8_t(k + i * 4 + y);
            writer->writeScanLine(row.data());
        }
        writer->flush();
        // Tile i covers 4 * i to 4 * i + 4, so neighbours touch with no gap or overlap; 100 tiles
        // make a picture 400 high.
        const RectTmpl<double> viewport(0, 4.0 * i, 64, 4);
        shared_ptr<IDOMBrush> brush =
            IDOMImageBrush::create(f, img, {0, 0, 64, 4}, viewport, {}, 1, eDOMTileNone, {}, nullptr, nullptr);
        g->appendChild(IDOMPathNode::createFilled(f, IDOMPathGeometry::createFromRect(f, viewport, true, {}), brush,
                                                  {}, nullptr, 1, 1, 0));
    }
    return g;
}

void BM_MergeStripTiles(benchmark::State& state) {
    const int n = int(state.range(0));
    // Unlike the encoder, one merger serves all the iterations.
    const shared_ptr<IImageMergerTransform> t = IImageMergerTransform::create(suite().root, nullptr);
    t->setMergeMaskedImages(false);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new group each time, since merging changes the group passed in and a second pass would
        // find a single tile.
        shared_ptr<IDOMGroup> g = strips(n);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        shared_ptr<IDOMNode> result;
        bool changed = false;
        t->transform(result, g, &changed, true, CTransformState());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Looks at g itself, not at result: the merge must leave exactly one child there. The
        // check comes after the span is added, so it does not count in the rates.
        if (!changed || g->getFirstChild()->getNextSibling()) state.SkipWithError("not merged into one");
    }
    // 1,000 tiles over 5 iterations in 0.01 s give 500,000 tiles/s and 2 us/tile.
    const double tiles = double(n) * double(state.iterations());
    state.counters["tiles/s"] = tiles / seconds;
    state.counters["us/tile"] = seconds / tiles * 1e6;
}
// With linear cost us/tile stays level over the three sizes; with quadratic cost it would grow
// about 100 times from the first to the last.
BENCHMARK(BM_MergeStripTiles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
