// Flattening transparency for an output without it, in vector fragments and
// whole, in the same run: the suite's pages and 50 pages that each carry the
// same transparent logo at the same place beside content of their own, with
// the rendered-image and form caches sized. Each iteration flattens every
// page with one fresh transform, so the caches fill within the iteration.
// Reported: pages per second, interpreter renderings and the pixels they
// made, the bytes the rendered-image cache holds (compressResults on and
// off), cache hits (renderings a pass without caches makes that this one
// does not) and the renderings made after the first fixture page
// (logo_renders_after_first: 0 when the logo is rendered on the first page
// only).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "renderertransform-priv.h"
#include "suitepages.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

// Counts the interpreter's renderings and their pixels on the way through.
class CCountingRasteriser : public IPageRasteriser {
public:
    CCountingRasteriser(std::shared_ptr<IPageRasteriser> inner, IKPLClassFactory* factory)
        : m_inner(std::move(inner)), m_factory(factory) {}
    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page,
                                               const shared_ptr<IDOMColorSpace>& space, uint32_t resolution,
                                               uint32_t bits, bool alpha, bool cm0, bool cm1,
                                               const CKPLVector<KPLSysString>& retained,
                                               const CKPLVector<KPLSysString>& dropped, bool notdef) override {
        shared_ptr<IDOMImage> image =
            m_inner->renderRecombinedPage(page, space, resolution, bits, alpha, cm0, cm1, retained, dropped, notdef);
        count(image);
        return image;
    }
    CKPLVector<shared_ptr<IDOMImage>> renderScreenedPage(const shared_ptr<IDOMFixedPage>& page,
                                                         const shared_ptr<IDOMColorSpace>& space, uint32_t resolution,
                                                         const ITulnRenderer::IHalftone& halftone, bool cm0, bool cm1,
                                                         bool notdef) override {
        CKPLVector<shared_ptr<IDOMImage>> images =
            m_inner->renderScreenedPage(page, space, resolution, halftone, cm0, cm1, notdef);
        for (const auto& i : images) count(i);
        return images;
    }
    std::atomic<uint64_t> renders{0}, pixels{0};

private:
    void count(const shared_ptr<IDOMImage>& image) {
        ++renders;
        if (!image) return;
        if (shared_ptr<IImageFrame> frame = image->getImageFrame(m_factory))
            pixels += uint64_t(frame->getWidth()) * frame->getHeight();
    }
    std::shared_ptr<IPageRasteriser> m_inner;
    IKPLClassFactory* m_factory;
};

struct CPages {
    shared_ptr<ITulnOrvo> root;
    std::vector<shared_ptr<IDOMFixedPage>> suite;
    std::vector<shared_ptr<IDOMFixedPage>> logo;
};

shared_ptr<IDOMPathNode> square(IKPLClassFactory* f, const shared_ptr<IDOMColorSpace>& rgb, double x, double y,
                                double w, double h, float r, float g, float b, float opacity) {
    const float v[3] = {r, g, b};
    shared_ptr<IDOMPathNode> p =
        IDOMPathNode::createFilled(f, IDOMPathGeometry::createFromRect(f, {x, y, w, h}, true, {}),
                                   IDOMSolidColorBrush::create(f, rgb, 1.0f, v), {}, nullptr, 1.0f, 1, 0);
    p->setOpacity(opacity);
    return p;
}

const CPages& pages() {
    static const CPages s = [] {
        CPages s;
        s.root = ITulnOrvo::create("", "", {});
        IKPLClassFactory* f = s.root.get();
        benchsuite::forEachPage(s.root, [&](const shared_ptr<IPage>& page) { s.suite.push_back(page->getContent()); });
        const shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f);
        for (int i = 0; i < 50; ++i) {
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f, 816, 1056);
            // Content of the page's own, away from the logo.
            for (int k = 0; k < 8; ++k)
                p->appendChild(square(f, rgb, 100 + 60 * k, 400 + 7 * i, 40, 40 + i, 0.1f * k, 0.02f * i, 0.5f, 1.0f));
            // The logo: two overlapping half-transparent marks at the same place on every page.
            shared_ptr<IDOMGroup> logo = IDOMGroup::create(f, {}, nullptr);
            logo->appendChild(square(f, rgb, 40, 40, 120, 60, 0.9f, 0.2f, 0.1f, 0.6f));
            logo->appendChild(square(f, rgb, 90, 70, 100, 80, 0.1f, 0.3f, 0.9f, 0.5f));
            p->appendChild(logo);
            s.logo.push_back(p);
        }
        return s;
    }();
    return s;
}

struct CPassCounts {
    uint64_t renders = 0, pixels = 0, heldBytes = 0, afterFirst = 0;
};

CPassCounts flattenAll(bool fragments, bool compress, bool caches) {
    const CPages& s = pages();
    shared_ptr<IRendererTransform> t = IRendererTransform::create(s.root, nullptr);
    shared_ptr<CRendererTransform> r = objectCast<CRendererTransform>(t);
    auto counting = std::make_shared<CCountingRasteriser>(createPooledPageRasteriser(*r), s.root.get());
    r->setPageRasteriser(counting);
    t->setResolution(150);
    t->setColorSpace(IDOMColorSpaceDeviceRGB::create(s.root.get()));
    t->setRenderTransparency(true);
    t->setRenderAlpha(false);
    t->setVectorFragments(fragments);
    t->setCompressResults(compress);
    if (caches) {
        t->setRenderedImageCacheSize(64);
        t->setFormCacheSize(200);
    }
    CPassCounts c;
    auto flatten = [&](const shared_ptr<IDOMFixedPage>& page) {
        shared_ptr<IDOMNode> copy = page->cloneDeep(s.root.get());
        shared_ptr<IDOMNode> out;
        bool changed = false;
        t->transform(out, copy, &changed, true, CTransformState());
        benchmark::DoNotOptimize(out);
    };
    for (const auto& page : s.suite) flatten(page);
    for (size_t i = 0; i < s.logo.size(); ++i) {
        const uint64_t before = counting->renders.load();
        flatten(s.logo[i]);
        if (i > 0) c.afterFirst += counting->renders.load() - before;
    }
    c.renders = counting->renders.load();
    c.pixels = counting->pixels.load();
    c.heldBytes = r->renderedImageCache.getTotalCost();
    return c;
}

void BM_Flatten(benchmark::State& state) {
    const bool fragments = state.range(0) != 0, compress = state.range(1) != 0;
    const uint64_t uncached = flattenAll(fragments, compress, false).renders;
    CPassCounts c;
    for (auto _ : state) c = flattenAll(fragments, compress, true);
    const double n = double(pages().suite.size() + pages().logo.size());
    state.counters["pages_per_second"] = benchmark::Counter(n * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["renders"] = double(c.renders);
    state.counters["pixels_rendered"] = double(c.pixels);
    state.counters["rendered_image_bytes_held"] = double(c.heldBytes);
    state.counters["cache_hits"] = double(uncached > c.renders ? uncached - c.renders : 0);
    state.counters["logo_renders_after_first"] = double(c.afterFirst);
}

BENCHMARK(BM_Flatten)
    ->ArgNames({"fragments", "compress"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
