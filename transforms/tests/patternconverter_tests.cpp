// The pattern converter: tiling patterns and shadings rewritten as visual and
// gradient brushes, and tiling dropped where one tile covers the path.
#include "domfunction.h"
#include "patternconverter.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using M = CTransformMatrix<double>;

// Each call gives a new converter with default options and no abort object, so options set in one
// case cannot leak into the next.
shared_ptr<IPatternConverterTransform> converter() { return IPatternConverterTransform::create(root(), nullptr); }

// The hash is not asked of the interface but of the common base, reached by a cast. A failed cast
// records a non-fatal failure and gives 0, so the caller goes on.
uint64_t hashOf(const shared_ptr<IPatternConverterTransform>& t) {
    auto* common = dynamic_cast<CTransformCommon<IPatternConverterTransform>*>(t.get());
    if (!common) ADD_FAILURE() << "not on the common walk";
    return common ? common->getIdentityHash() : 0;
}

// The function gives c0 + x^2 * (c1 - c0). At x = 0.5 that is (0.75, 0, 0.25), where a plain
// two-stop gradient would give (0.5, 0, 0.5).
shared_ptr<IDOMFunction> redToBlue() {
    IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 3;
    for (float v : {1.0f, 0.0f, 0.0f}) d.c0.push_back(v);
    for (float v : {0.0f, 0.0f, 1.0f}) d.c1.push_back(v);
    d.exponent = 2;  // not two stops: the gradient samples it
    return createInstance<IDOMExponentialFunction>(f(), &d);
}

shared_ptr<IDOMShadingPatternType2Brush> axial() {
    IDOMShadingPatternType2Brush::Data d;
    d.colorSpace = rgb();
    d.function = redToBlue();
    d.startPoint = {0, 0};
    d.endPoint = {100, 0};
    return createInstance<IDOMShadingPatternType2Brush>(f(), &d);
}

// The circles share a centre and the start radius keeps its default. That is the form expected to
// convert; the case below that sets the radius to 5 is expected to stay a shading.
shared_ptr<IDOMShadingPatternType3Brush> radialShading() {
    IDOMShadingPatternType3Brush::Data d;
    d.colorSpace = rgb();
    d.function = redToBlue();
    d.startCenter = {50, 50};
    d.endCenter = {50, 50};
    d.endRadius = 40;
    return createInstance<IDOMShadingPatternType3Brush>(f(), &d);
}

// A 10 x 10 cell with a red square, stepped 10 (or `xStep`) across.
shared_ptr<IDOMTilingPatternBrush> cell(double width = 10, double xStep = 10) {
    // Only the width and the horizontal step vary. With width 20 and step 10 each cell overlaps
    // its neighbour by 10 units, which edge-to-edge tiles cannot show.
    return IDOMTilingPatternBrush::create(f(), group({path(solid({1, 0, 0}), {0, 0, 5, 5})}),
                                          RectTmpl<double>(0, 0, width, 10), 1, nullptr, xStep, 10, 1, {});
}

// Runs the converter on a single path node and returns the fill of the node that comes out. If
// that is no path, a non-fatal failure is recorded and the fill is null, so callers that
// dereference it must check first.
shared_ptr<IDOMBrush> fillAfter(const shared_ptr<IPatternConverterTransform>& t, const shared_ptr<IDOMPathNode>& p,
                                bool* changed = nullptr) {
    bool ignored = false;
    shared_ptr<IDOMNode> out;
    t->transform(out, p, changed ? changed : &ignored, true, CTransformState());
    auto result = objectCast<IDOMPathNode>(out);
    EXPECT_TRUE(result);
    return result ? result->getFill() : nullptr;
}

// A null brush or one of another type gives -1, so a comparison with a real tile mode fails
// instead of dereferencing null.
int32_t tileModeOf(const shared_ptr<IDOMBrush>& b) {
    auto v = objectCast<IDOMVisualBrush>(b);
    return v ? v->getTileMode() : -1;
}

TEST(PatternConverter, TilingPatternsBecomeVisualBrushes) {
    struct Case {
        const char* name;
        shared_ptr<IDOMTilingPatternBrush> pattern;
        RectTmpl<double> area;
        int32_t brushType;
        int32_t tileMode;  // of a visual result
    };
    // Areas are x, y, width and height. {9, 9, 1.0005, 1.0005} ends at 10.0005, just past the
    // cell's edge at 10, and its area of about 1 is some 100 times smaller than the cell's 100.
    // {0, 0, 5, 10.0005} goes over by as much but covers about 50, only half the cell, so it stays
    // tiled.
    const Case cases[] = {
        {"over many cells: tiled", cell(), {0, 0, 100, 100}, eDOMVisualBrush, eDOMTileTile},
        {"inside one cell: untiled", cell(), {2, 2, 5, 5}, eDOMVisualBrush, eDOMTileNone},
        {"the whole cell exactly: untiled", cell(), {0, 0, 10, 10}, eDOMVisualBrush, eDOMTileNone},
        {"cell wider than its step: stays a pattern", cell(20, 10), {0, 0, 100, 100}, eDOMTilingPatternBrush, -1},
        // Out by 0.0005: untiled only for a path more than 30 times smaller than the cell.
        {"small path a hair over the edge", cell(), {9, 9, 1.0005, 1.0005}, eDOMVisualBrush, eDOMTileNone},
        {"large path a hair over the edge", cell(), {0, 0, 5, 10.0005}, eDOMVisualBrush, eDOMTileTile},
        {"small path well over the edge", cell(), {9.5, 9.5, 1, 1}, eDOMVisualBrush, eDOMTileTile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool changed = false;
        shared_ptr<IDOMBrush> fill = fillAfter(converter(), path(c.pattern, c.area), &changed);
        ASSERT_TRUE(fill);
        EXPECT_EQ(fill->getBrushType(), c.brushType);
        EXPECT_EQ(changed, c.brushType != eDOMTilingPatternBrush);
        if (c.brushType == eDOMVisualBrush) {
            EXPECT_EQ(tileModeOf(fill), c.tileMode);
            // The viewport is one cell whether or not the brush tiles: untiling changes the mode,
            // not the tile's place or size.
            EXPECT_EQ(objectCast<IDOMVisualBrush>(fill)->getViewport(), (RectTmpl<double>(0, 0, 10, 10)));
        }
    }
}

TEST(PatternConverter, OnlyChangedFillsAreUntiled) {
    // A tiled visual brush from the source: nothing changes, nothing examined.
    shared_ptr<IDOMVisualBrush> source = IDOMVisualBrush::create(f(), path(solid({0, 1, 0})), {0, 0, 10, 10},
                                                                 {0, 0, 10, 10}, {}, 1, eDOMTileTile);
    // Starts true so that the check below shows the converter writing false, not merely leaving
    // the flag alone.
    bool changed = true;
    // The path lies well inside the tile, so this brush would be untiled if it were examined. The
    // same pointer must come back.
    EXPECT_EQ(fillAfter(converter(), path(source, {1, 1, 2, 2}), &changed).get(), source.get());
    EXPECT_FALSE(changed);
    // A stroke pattern becomes a tiled visual brush and stays tiled; the
    // change lets the fill be examined, but its singular transform keeps it tiled.
    shared_ptr<IDOMVisualBrush> singular = IDOMVisualBrush::create(f(), path(solid({0, 1, 0})), {0, 0, 10, 10},
                                                                   {0, 0, 10, 10}, M(1, 2, 2, 4, 0, 0), 1,
                                                                   eDOMTileTile);
    // The determinant is 1 * 4 - 2 * 2 = 0, so the brush transform has no inverse, although the
    // path's box is as small as before.
    shared_ptr<IDOMPathNode> p = path(singular, {1, 1, 2, 2}, cell());
    EXPECT_EQ(fillAfter(converter(), p, &changed).get(), singular.get());
    EXPECT_TRUE(changed);
    // The stroke is read from the node passed in, since the converter edits that node in place.
    EXPECT_EQ(tileModeOf(p->getStroke()), eDOMTileTile);
    // The same with an invertible transform: one tile covers it, the fill is an untiled copy.
    shared_ptr<IDOMPathNode> q = path(source, {1, 1, 2, 2}, cell());
    // The fill and box are those of the first check; only the pattern stroke is new, and its
    // conversion is what gets the fill examined.
    shared_ptr<IDOMBrush> fill = fillAfter(converter(), q, &changed);
    EXPECT_NE(fill.get(), source.get());
    EXPECT_EQ(tileModeOf(fill), eDOMTileNone);
    EXPECT_EQ(source->getTileMode(), eDOMTileTile) << "the source brush is not edited";
    // The brush transform places the tile: scaled 10 times, the cell covers 0..100.
    shared_ptr<IDOMVisualBrush> scaled = IDOMVisualBrush::create(f(), path(solid({0, 1, 0})), {0, 0, 10, 10},
                                                                 {0, 0, 10, 10}, M(10, 0, 0, 10, 0, 0), 1,
                                                                 eDOMTileTile);
    // The box 10..90 lies outside the unscaled tile 0..10, so this holds only if the brush
    // transform is taken into account.
    EXPECT_EQ(tileModeOf(fillAfter(converter(), path(scaled, {10, 10, 80, 80}, cell()))), eDOMTileNone);
}

TEST(PatternConverter, ShadingsBecomeGradients) {
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMBrush>()> shading;
        std::function<void(IPatternConverterTransform&)> options;
        int32_t brushType;
        size_t maxStops;
    };
    // A callable that does nothing, because calling an empty std::function would throw.
    auto none = [](IPatternConverterTransform&) {};
    const Case cases[] = {
        {"axial", [] { return axial(); }, none, eDOMLinearGradientBrush, 255},
        {"radial", [] { return radialShading(); }, none, eDOMRadialGradientBrush, 255},
        {"axial, 16 stops", [] { return axial(); }, [](auto& t) { t.setAxialShadingStops(16); },
         eDOMLinearGradientBrush, 16},
        {"axial switched off", [] { return axial(); }, [](auto& t) { t.setConvertAxialShadings(false); },
         eDOMShadingPatternType2Brush, 0},
        {"radial switched off", [] { return radialShading(); }, [](auto& t) { t.setConvertRadialShadings(false); },
         eDOMShadingPatternType3Brush, 0},
        {"radial with a start radius", [] {
             auto r = radialShading();
             r->setStartRadius(5);
             return r;
         }, none, eDOMShadingPatternType3Brush, 0},
        {"axial with a bounding box", [] {
             // The result is a visual brush and not a gradient, hence the stop limit of 0, which
             // skips the count below.
             auto a = axial();
             a->setBBox({10, 10, 90, 90});
             return a;
         }, none, eDOMVisualBrush, 0},
        {"mesh", [] { return createInstance<IDOMShadingPatternType4567Brush>(f()); }, none,
         eDOMShadingPatternType4567Brush, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IPatternConverterTransform> t = converter();
        c.options(*t);
        // Kept for the pointer comparison at the end of the loop.
        const shared_ptr<IDOMBrush> shading = c.shading();
        ASSERT_TRUE(shading);
        shared_ptr<IDOMBrush> out;
        t->transformBrush(out, shading, 0, CTransformState());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getBrushType(), c.brushType);
        // Only rows that expect a gradient have a limit, and the unchecked cast below depends on
        // that.
        if (c.maxStops) {
            // The samples of the function; an end that does not extend adds a transparent stop.
            size_t samples = 0;
            for (const auto& stop : dynamic_cast<IDOMGradientBrush*>(out.get())->getStops())
                samples += stop->getColor()->getAlpha() > 0 ? 1 : 0;
            EXPECT_LE(samples, c.maxStops);
            // With the limit above, this allows 128 to 255 samples for 255 and 9 to 16 for 16. Two
            // plain stops fail it, and a converter that ignored the setting of 16 would break the
            // upper limit.
            EXPECT_GT(samples, c.maxStops / 2);
        }
        // Relies on the enum placing the shading types from this value up, after the visual and
        // gradient brushes. A shading left alone must come back as the same object.
        if (c.brushType >= eDOMShadingPatternType1Brush) {
            EXPECT_EQ(out.get(), shading.get());
        }
    }
    // With every option off the mesh and the others pass alike.
    shared_ptr<IPatternConverterTransform> off = converter();
    off->setConvertAxialShadings(false);
    off->setConvertRadialShadings(false);
    shared_ptr<IDOMBrush> mesh = createInstance<IDOMShadingPatternType4567Brush>(f()), out;
    // The output starts null, so a match shows that the converter hands the brush on even with
    // nothing to convert.
    off->transformBrush(out, mesh, 0, CTransformState());
    EXPECT_EQ(out.get(), mesh.get());
}

TEST(PatternConverter, OptionsAndTheOptionsHash) {
    shared_ptr<IPatternConverterTransform> t = converter();
    const uint64_t initial = hashOf(t);
    // These four calls repeat the defaults, both conversions on with 255 stops, so the hash must
    // not move.
    t->setConvertAxialShadings(true);
    t->setAxialShadingStops(255);
    t->setConvertRadialShadings(true);
    t->setRadialShadingStops(255);
    EXPECT_EQ(hashOf(t), initial);
    // The changes add up on one converter. The stop count is set to 0 after axial conversion is
    // already off, and the hash must still differ.
    const std::function<void()> changes[] = {
        [&] { t->setConvertAxialShadings(false); },
        [&] { t->setAxialShadingStops(0); },
        [&] { t->setConvertRadialShadings(false); },
        [&] { t->setRadialShadingStops(7); },
    };
    uint64_t h = initial;
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        EXPECT_NE(hashOf(t), h) << "change " << i;
        // Each step is compared with the one before it, not with the initial hash.
        h = hashOf(t);
    }
    EXPECT_EQ(caught([] { IPatternConverterTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IPatternConverterTransform> aborting =
        IPatternConverterTransform::create(root(), makeObject<CTestAbort>(1));
    // The abort leaves the walk as an exception, so the checks inside the helper are not reached.
    EXPECT_EQ(caught([&] { fillAfter(aborting, path(cell())); }).code, KPL_ERR_JOB_ABORTED);
}

}  // namespace
}  // namespace TulnOrvo::test
