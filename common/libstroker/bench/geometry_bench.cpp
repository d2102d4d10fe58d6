// Paths per second stroked and scan-converted at 150 dpi, for a text-like set
// (small curved glyph outlines) and a vector-heavy set (long poly-lines,
// curves and dashes of a technical drawing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domstroker.h"
#include "tulnshapes.h"

using namespace KPL;

namespace {

// Divided by 96 this gives 1.5625, the scale used below both for the stroking matrix and for the
// page rectangle, so strokes and scans are measured at one density.
constexpr float kResolution = 150;

// The static is made on the first call, and the DOM classes are registered before anyone can see
// the factory. It keeps ownership: callers get a plain pointer that they must not release and that
// stays valid until static destruction.
IKPLClassFactory* factory() {
    static shared_ptr<IKPLClassFactory> f = [] {
        shared_ptr<IKPLClassFactory> made = createClassFactory();
        registerDOMClasses(made.get());
        return made;
    }();
    return f.get();
}

// Fixed notation with six decimals, so 4.2 becomes "4.200000" and no exponent can get into a path
// string.
std::string num(double v) { return std::to_string(v); }
std::string pt(double x, double y) { return num(x) + "," + num(y); }

// About 10-point glyphs: an "o" (two ellipse-like rings), an "l" and an "e"
// like curve, laid out on lines.
const std::vector<shared_ptr<IDOMPathGeometry>>& textLike() {
    // Built once, on the first call, and shared by the text benchmarks. The callers evaluate
    // textLike() as an argument, before the timed loop starts, so building and parsing the strings
    // is not measured.
    static std::vector<shared_ptr<IDOMPathGeometry>> set = [] {
        std::vector<shared_ptr<IDOMPathGeometry>> out;
        for (int i = 0; i < 600; ++i) {
            // Ten lines of 60 glyphs, 8 units apart and 16 units from line to line. For i = 125
            // the column is 5 and the line is 2, giving x = 80 and y = 72, and 125 % 3 = 2 selects
            // the "e".
            const double x = 40 + (i % 60) * 8, y = 40 + (i / 60) * 16;
            std::string s;
            switch (i % 3) {
                case 0:  // o
                    // The outer ring runs top, right, bottom, left and the inner one top, left,
                    // bottom, right. With the non-zero rule chosen by F1 the opposite directions
                    // cancel inside the inner ring, which leaves the hole open.
                    s = "F1 M " + pt(x + 3, y) + " C " + pt(x + 5, y) + " " + pt(x + 6, y + 2) + " " + pt(x + 6, y + 4) +
                        " C " + pt(x + 6, y + 6) + " " + pt(x + 5, y + 8) + " " + pt(x + 3, y + 8) + " C " +
                        pt(x + 1, y + 8) + " " + pt(x, y + 6) + " " + pt(x, y + 4) + " C " + pt(x, y + 2) + " " +
                        pt(x + 1, y) + " " + pt(x + 3, y) + " Z M " + pt(x + 3, y + 1) + " C " + pt(x + 2, y + 1) +
                        " " + pt(x + 1.2, y + 2.5) + " " + pt(x + 1.2, y + 4) + " C " + pt(x + 1.2, y + 5.5) + " " +
                        pt(x + 2, y + 7) + " " + pt(x + 3, y + 7) + " C " + pt(x + 4, y + 7) + " " +
                        pt(x + 4.8, y + 5.5) + " " + pt(x + 4.8, y + 4) + " C " + pt(x + 4.8, y + 2.5) + " " +
                        pt(x + 4, y + 1) + " " + pt(x + 3, y + 1) + " Z";
                    break;
                case 1:  // l
                    // A box 1.2 wide and 11 high, the one glyph of the three without curves.
                    s = "F1 M " + pt(x + 2, y - 3) + " L " + pt(x + 3.2, y - 3) + " L " + pt(x + 3.2, y + 8) + " L " +
                        pt(x + 2, y + 8) + " Z";
                    break;
                default:  // e
                    // One closed figure in which lines and curves alternate, so stroking it also
                    // makes joins between the two kinds.
                    s = "F1 M " + pt(x + 6, y + 4.2) + " L " + pt(x + 1.2, y + 4.2) + " C " + pt(x + 1.3, y + 6) + " " +
                        pt(x + 2.5, y + 7) + " " + pt(x + 3.5, y + 7) + " C " + pt(x + 4.5, y + 7) + " " +
                        pt(x + 5.2, y + 6.5) + " " + pt(x + 5.6, y + 5.8) + " L " + pt(x + 6, y + 6.3) + " C " +
                        pt(x + 5.4, y + 7.4) + " " + pt(x + 4.4, y + 8) + " " + pt(x + 3.3, y + 8) + " C " +
                        pt(x + 1.3, y + 8) + " " + pt(x, y + 6.4) + " " + pt(x, y + 4) + " C " + pt(x, y + 1.7) + " " +
                        pt(x + 1.3, y) + " " + pt(x + 3.1, y) + " C " + pt(x + 4.9, y) + " " + pt(x + 6, y + 1.5) +
                        " " + pt(x + 6, y + 4.2) + " Z";
                    break;
            }
            out.push_back(IDOMPathGeometry::createFromAbbreviatedSyntax(factory(), s, {}));
        }
        return out;
    }();
    return set;
}

// Long poly-lines, curves and arcs across a page.
const std::vector<shared_ptr<IDOMPathGeometry>>& vectorHeavy() {
    static std::vector<shared_ptr<IDOMPathGeometry>> set = [] {
        // The fixed seed gives the same drawing on every run of one build, so that timings can be
        // compared.
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> d(-30, 30);
        std::vector<shared_ptr<IDOMPathGeometry>> out;
        for (int i = 0; i < 60; ++i) {
            // Ten rows of six paths: i = 13 starts at x = 200, y = 280.
            double x = 100 + (i % 6) * 100, y = 100 + (i / 6) * 90;
            std::string s = "M " + pt(x, y);
            for (int k = 0; k < 120; ++k) {
                // A random walk: each step moves the end point by up to 30 units along either
                // axis, so a path may cross itself and its neighbours.
                x += d(rng), y += d(rng);
                // Of the 120 steps, 12 are curves (k = 0, 10, ... 110). Arcs are left with k = 25
                // and 75, because 0, 50 and 100 are taken by this test first. The other 106 steps
                // are lines.
                if (k % 10 == 0)
                    s += " C " + pt(x + d(rng), y + d(rng)) + " " + pt(x + d(rng), y + d(rng)) + " " + pt(x, y);
                else if (k % 25 == 0)
                    s += " A 20,12 30 0 1 " + pt(x, y);
                else
                    s += " L " + pt(x, y);
            }
            // Every second path is closed, so the set covers both capped ends and a join at the
            // start point.
            if (i % 2) s += " Z";
            out.push_back(IDOMPathGeometry::createFromAbbreviatedSyntax(factory(), s, {}));
        }
        return out;
    }();
    return set;
}

// A uniform scale of 1.5625. The stroker takes its working scale from the determinant, so a
// thickness of 0.3 is stroked as a pen of 0.46875.
const CTransformMatrix<double> kDevice(kResolution / 96.0, 0, 0, kResolution / 96.0, 0, 0);

// Times the outline generation alone. The fixed arguments are a miter limit of 10, miter style 1,
// no dash offset, miter joins, round line ends and flat dash ends.
void stroke(benchmark::State& state, const std::vector<shared_ptr<IDOMPathGeometry>>& set, double thickness,
            DOMDashArray dashes) {
    for (auto _ : state) {
        for (const shared_ptr<IDOMPathGeometry>& g : set) {
            // Declared inside the loop, so that releasing the previous outline is part of the
            // measured time and memory does not pile up.
            shared_ptr<IDOMPathGeometry> outline;
            if (!generateStrokeGeometry(outline, g, kDevice, thickness, 10, 1, 0, dashes, eDOMLineJoinMiter,
                                        eDOMLineCapRound, eDOMLineCapRound, eDOMLineCapFlat, factory()))
                state.SkipWithError("stroke failed");
            // Keeps the optimizer from treating the outline as unused.
            benchmark::DoNotOptimize(outline);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(set.size()));
    // kIsRate divides the total by the elapsed time: 600 paths over 10 iterations in half a second
    // show as 12,000 paths/s.
    state.counters["paths/s"] = benchmark::Counter(double(state.iterations()) * double(set.size()),
                                                   benchmark::Counter::kIsRate);
}

// Times filling the set as it is, without a stroke. The mode goes straight to
// makeShapeFromGeometry; the benchmarks below pass 0 and 1.
void scan(benchmark::State& state, const std::vector<shared_ptr<IDOMPathGeometry>>& set, int mode) {
    for (auto _ : state) {
        for (const shared_ptr<IDOMPathGeometry>& g : set) {
            TulnShape* s = makeShapeFromGeometry(factory(), g, {}, kResolution, mode);
            if (!s) state.SkipWithError("scan conversion failed");
            // The shape is given back in the pass that made it, so its release is timed too and
            // memory does not grow with the iteration count.
            releaseShapeRef(s);
        }
    }
    state.counters["paths/s"] = benchmark::Counter(double(state.iterations()) * double(set.size()),
                                                   benchmark::Counter::kIsRate);
}

// Stroke outline then its shape, as a path node's shape is made.
void strokeAndScan(benchmark::State& state, const std::vector<shared_ptr<IDOMPathGeometry>>& set, double thickness,
                   DOMDashArray dashes) {
    for (auto _ : state) {
        for (const shared_ptr<IDOMPathGeometry>& g : set) {
            shared_ptr<IDOMPathGeometry> outline;
            generateStrokeGeometry(outline, g, kDevice, thickness, 10, 1, 0, dashes, eDOMLineJoinMiter,
                                   eDOMLineCapRound, eDOMLineCapRound, eDOMLineCapFlat, factory());
            // The outline carries the inverse of the stroking scale as its transform, so it goes
            // in at kResolution just like a source geometry.
            TulnShape* s = makeShapeFromGeometry(factory(), outline, {}, kResolution, 0);
            releaseShapeRef(s);
        }
    }
    state.counters["paths/s"] = benchmark::Counter(double(state.iterations()) * double(set.size()),
                                                   benchmark::Counter::kIsRate);
}

// 0.3 is a thin pen beside glyphs about 8 units high; the vector set uses 1.5.
void BM_TextLike_Stroke(benchmark::State& s) { stroke(s, textLike(), 0.3, {}); }
void BM_TextLike_ScanInclusive(benchmark::State& s) { scan(s, textLike(), 0); }
void BM_TextLike_ScanCentre(benchmark::State& s) { scan(s, textLike(), 1); }
void BM_TextLike_StrokeAndScan(benchmark::State& s) { strokeAndScan(s, textLike(), 0.3, {}); }
void BM_VectorHeavy_Stroke(benchmark::State& s) { stroke(s, vectorHeavy(), 1.5, {}); }
// Dash lengths are multiples of the thickness: 4 and 2 at 1.5 mean 6 units on and 3 units off.
void BM_VectorHeavy_StrokeDashed(benchmark::State& s) { stroke(s, vectorHeavy(), 1.5, {4, 2}); }
void BM_VectorHeavy_ScanInclusive(benchmark::State& s) { scan(s, vectorHeavy(), 0); }
void BM_VectorHeavy_ScanCentre(benchmark::State& s) { scan(s, vectorHeavy(), 1); }
void BM_VectorHeavy_StrokeAndScan(benchmark::State& s) { strokeAndScan(s, vectorHeavy(), 1.5, {}); }

// A dashed line from inside a page to 10^range(0) units below it, cut to the
// page as a renderer cuts it: the time stays that of the page's dashes.
void BM_LongDashedLineCutToThePage(benchmark::State& state) {
    // The registration at the end passes 4 to 8, so the line is between 10,000 and 100,000,000
    // units long.
    const double length = std::pow(10.0, double(state.range(0)));
    const float black = 0;
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createStroked(
        factory(), IDOMPathGeometry::createFromAbbreviatedSyntax(factory(), "M 100,10 L 100," + num(10 + length), {}),
        IDOMSolidColorBrush::create(factory(), IDOMColorSpaceDeviceGray::create(factory()), 1.0f, &black), {}, nullptr, 4, 10, eDOMLineJoinMiter, eDOMLineCapFlat, eDOMLineCapFlat, eDOMLineCapFlat, 0, 0, {1, 1},
        false, 1, 1, 0);
    // The page is 200 units a side, or 312.5 pixels, because the visible rectangle is given in the
    // space after the transform and the resolution. The line starts at y = 10, so only its first
    // 190 units lie on the page, whatever its length.
    const RectTmpl<double> page(0, 0, 200 * kResolution / 96, 200 * kResolution / 96);
    size_t figures = 0;
    for (auto _ : state) {
        // The outline arrives in parts through the callback, whose true lets the stroking go on.
        // Passing the page limits the dashing to what can show there.
        if (!generateStrokeOutlineParts(node, {}, kResolution, factory(),
                                        [&](const shared_ptr<IDOMPathGeometry>& part) {
                                            figures += part->getNumFigures();
                                            return true;
                                        },
                                        &page))
            state.SkipWithError("stroke failed");
    }
    // The figures were summed over all iterations, so dividing gives those of one stroke. As the
    // line gets longer this number should stay the same, like the time.
    state.counters["dashes"] = double(figures) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_TextLike_Stroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLike_ScanInclusive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLike_ScanCentre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLike_StrokeAndScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorHeavy_Stroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorHeavy_StrokeDashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorHeavy_ScanInclusive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorHeavy_ScanCentre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorHeavy_StrokeAndScan)->Unit(benchmark::kMillisecond);
// DenseRange(4, 8) makes five runs with the arguments 4, 5, 6, 7 and 8.
BENCHMARK(BM_LongDashedLineCutToThePage)->DenseRange(4, 8)->Unit(benchmark::kMicrosecond);
