// The ROP flattener on a letter page at 600 dpi holding 200 raster-operation
// groups (every other one reading the destination; solid and image sources
// and patterns, in colour) over a few page-wide marks, beside the same page
// rendered whole by the CPU renderer transform at 600 dpi into RGB. Each
// iteration works on a deep copy of the page (both change what they get).
// Reported: the time, the process's peak resident memory during the runs
// (its high-water mark is reset before them) and, for the flattener, the
// backdrop's share of the page's pixels.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "renderertransform.h"
#include "ropflattener-priv.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;
using Matrix = CTransformMatrix<double>;

constexpr double kWidth = 816, kHeight = 1056;

const shared_ptr<ITulnOrvo>& root() {
    static const shared_ptr<ITulnOrvo> r = ITulnOrvo::create("", "", {});
    return r;
}

shared_ptr<IDOMBrush> solid(float r, float g, float b) {
    IKPLClassFactory* f = root().get();
    return IDOMSolidColorBrush::create(
        f, IDOMColor::createWith3Components(f, IDOMColorSpaceDeviceRGB::create(f), 1.0, r, g, b), 1.0f);
}

// A 64 x 64 RGB picture painted over the rectangle.
shared_ptr<IDOMBrush> picture(const RectTmpl<double>& r, uint8_t seed) {
    IKPLClassFactory* f = root().get();
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> image = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer,
                                                       IDOMColorSpaceDeviceRGB::create(f), 64, 64, 8, 96, 96, 0,
                                                       nullptr, nullptr);
    std::vector<uint8_t> row(64 * 3);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 5 + y * 3 + seed);
        writer->writeScanLine(row.data());
    }
    writer->flush();
    return IDOMImageBrush::create(f, image, RectTmpl<double>(0, 0, -1, -1), r, Matrix(), 1.0f, 0, {}, nullptr,
                                  nullptr);
}

shared_ptr<IDOMPathNode> fill(const shared_ptr<IDOMBrush>& brush, const RectTmpl<double>& r) {
    IKPLClassFactory* f = root().get();
    return IDOMPathNode::createFilled(f, IDOMPathGeometry::createFromRect(f, r, true, Matrix()), brush, Matrix(),
                                      nullptr, 1.0f, 0, 0);
}

shared_ptr<IDOMFixedPage> makePage() {
    IKPLClassFactory* f = root().get();
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f, kWidth, kHeight);
    page->appendChild(fill(solid(0.9f, 0.95f, 1.0f), RectTmpl<double>(0, 0, kWidth, kHeight)));
    for (int band = 0; band < 4; ++band)
        page->appendChild(fill(solid(0.2f * band, 0.5f, 0.3f), RectTmpl<double>(40, 40 + band * 250, 736, 60)));
    // Ten columns by twenty rows of groups, 60 by 40 units each.
    const uint8_t reading[] = {0x88, 0x66, 0xB8, 0x5A, 0xEE};
    const uint8_t plain[] = {0xCC, 0x33, 0xC0, 0x30, 0xFC};
    for (int i = 0; i < 200; ++i) {
        const RectTmpl<double> r(48 + (i % 10) * 74, 48 + (i / 10) * 50, 60, 40);
        const bool readsDestination = (i % 2) == 0;
        const bool images = (i / 2) % 2 == 0;
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f, Matrix(), nullptr);
        const uint8_t code = readsDestination ? reading[(i / 2) % 5] : plain[(i / 2) % 5];
        g->setProperty(DOMNames::RopGroup, PValue(int32_t(code)));
        shared_ptr<IDOMPathNode> paint = fill(images ? picture(r, uint8_t(i)) : solid(0.1f, 0.6f, 0.9f), r);
        paint->setProperty(DOMNames::RopPaint, PValue(true));
        shared_ptr<IDOMPathNode> source =
            fill(images ? solid(0.8f, 0.2f, 0.4f) : picture(r, uint8_t(i * 7)), r);
        source->setProperty(DOMNames::RopSource, PValue(true));
        g->appendChild(paint);
        g->appendChild(source);
        page->appendChild(g);
    }
    return page;
}

const shared_ptr<IDOMFixedPage>& letterPage() {
    static const shared_ptr<IDOMFixedPage> p = makePage();
    return p;
}

// The high-water mark of resident memory is reset so that the next reading is that of the runs.
void resetPeakMemory() {
    if (FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

double peakMemoryMiB() {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
    std::fclose(file);
    return kib / 1024.0;
}

bool renderEverything(void*, const shared_ptr<IDOMNode>&) { return true; }

void BM_RopFlattenLetter600(benchmark::State& state) {
    shared_ptr<IRopFlattenerTransform> t = IRopFlattenerTransform::create(root(), nullptr);
    t->setResolution(600);
    auto* flattener = dynamic_cast<CRopFlattenerTransform*>(t.get());
    // Argument 0: results that later groups read rendered into the backdrop
    // again instead of written from their rows.
    if (flattener) flattener->directResultWrites = state.range(0) != 0;
    const shared_ptr<IDOMFixedPage>& page = letterPage();
    resetPeakMemory();
    for (auto _ : state) {
        shared_ptr<IDOMNode> copy = page->cloneDeep(root().get());
        shared_ptr<IDOMNode> out;
        bool changed = false;
        t->transform(out, copy, &changed, true, CTransformState());
        benchmark::DoNotOptimize(out);
    }
    state.counters["peakMiB"] = peakMemoryMiB();
    if (flattener) {
        const auto& s = flattener->getStatistics();
        const double pagePixels = double(kWidth * 600 / 96) * double(kHeight * 600 / 96);
        state.counters["backdropShare"] = double(s.backdropPixels) / pagePixels;
        state.counters["groups"] = double(s.groups);
        state.counters["colour"] = s.colour ? 1 : 0;
    }
}
BENCHMARK(BM_RopFlattenLetter600)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpuRenderLetter600(benchmark::State& state) {
    shared_ptr<IRendererTransform> t = IRendererTransform::create(root(), nullptr);
    t->setResolution(600);
    t->setColorSpace(IDOMColorSpaceDeviceRGB::create(root().get()));
    t->setRenderAlpha(false);
    t->setUseThreadPool(false);
    t->setRenderCallback(renderEverything, nullptr);
    const shared_ptr<IDOMFixedPage>& page = letterPage();
    {
        // The render pool's instance is made and bound before the timing.
        shared_ptr<IDOMNode> copy = page->cloneDeep(root().get());
        shared_ptr<IDOMNode> out;
        bool changed = false;
        t->transform(out, copy, &changed, true, CTransformState());
    }
    resetPeakMemory();
    for (auto _ : state) {
        shared_ptr<IDOMNode> copy = page->cloneDeep(root().get());
        shared_ptr<IDOMNode> out;
        bool changed = false;
        t->transform(out, copy, &changed, true, CTransformState());
        benchmark::DoNotOptimize(out);
    }
    state.counters["peakMiB"] = peakMemoryMiB();
}
BENCHMARK(BM_CpuRenderLetter600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
