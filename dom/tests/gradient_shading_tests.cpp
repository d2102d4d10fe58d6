// Linear and radial gradients turned into shadings, evaluated against the
// gradients' own colours.
#include <cmath>
#include <functional>

#include "dombrushimpl.h"
#include "domcolor.h"
#include "dompath.h"
#include "shadingfixture.h"

namespace KPL::test {
namespace {

struct StopSpec {
    double offset;
    std::vector<float> rgb;
};

class GradientShadingTest : public ShadingTest {
protected:
    CDOMGradientStops stops(const std::vector<StopSpec>& specs) const {
        CDOMGradientStops out;
        for (const auto& s : specs)
            out.push_back(IDOMGradientStop::create(f(), colour(srgb(), {s.rgb[0], s.rgb[1], s.rgb[2]}), s.offset));
        return out;
    }
    shared_ptr<IDOMLinearGradientBrush> linear(const std::vector<StopSpec>& specs, int32_t spread) const {
        shared_ptr<IDOMLinearGradientBrush> g = createInstance<IDOMLinearGradientBrush>(f());
        g->setStops(stops(specs));
        g->setSpreadMethod(spread);
        g->setStartPoint({10, 20});
        g->setEndPoint({30, 20});
        g->setBrushTransform({1, 0, 0, 2, 5, 0});
        return g;
    }
    shared_ptr<IDOMRadialGradientBrush> radial(const std::vector<StopSpec>& specs, int32_t spread,
                                               PointTmpl<double> centre = {0, 0}, double radius = 10) const {
        shared_ptr<IDOMRadialGradientBrush> g = createInstance<IDOMRadialGradientBrush>(f());
        g->setStops(stops(specs));
        g->setSpreadMethod(spread);
        g->setCenter(centre);
        g->setGradientOrigin({0, 0});
        g->setRadiusX(radius);
        g->setRadiusY(radius);
        return g;
    }
    // The gradient's colour at an offset inside [0, 1]: linear between the
    // neighbouring stops of the (sorted) list.
    static std::vector<float> colourAt(std::vector<StopSpec> specs, double t) {
        std::stable_sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
        if (t <= specs.front().offset) return specs.front().rgb;
        for (size_t i = 1; i < specs.size(); ++i) {
            if (t <= specs[i].offset) {
                const double w = (t - specs[i - 1].offset) / (specs[i].offset - specs[i - 1].offset);
                std::vector<float> v(3);
                for (int k = 0; k < 3; ++k) v[k] = float(specs[i - 1].rgb[k] * (1 - w) + specs[i].rgb[k] * w);
                return v;
            }
        }
        return specs.back().rgb;
    }
    // The offset a spread gives a position along the gradient.
    static double spreadOffset(double p, int32_t spread) {
        if (spread == eDOMSpreadPad || spread == eDOMSpreadNone) return std::clamp(p, 0.0, 1.0);
        const double period = std::floor(p), frac = p - period;
        return spread == eDOMSpreadReflect && std::fmod(period, 2.0) != 0.0 ? 1.0 - frac : frac;
    }
    static std::vector<double> boundsOf(const IDOMFunction& fn) {
        std::vector<double> v;
        for (float b : dynamic_cast<const IDOMStitchingFunction&>(fn).getBounds()) v.push_back(b);
        return v;
    }

    const std::vector<StopSpec> twoStops = {{0, {1, 0, 0}}, {1, {0, 0, 1}}};
    // Out of order, with a hard edge at 0.3.
    const std::vector<StopSpec> manyStops = {
        {0.7, {0, 0, 1}}, {0, {1, 0, 0}}, {0.3, {0, 1, 0}}, {1, {0, 0, 0}}, {0.3, {1, 1, 1}}};
};

TEST_F(GradientShadingTest, StopsBecomeAStitchingFunction) {
    struct Case {
        std::vector<double> offsets;
        size_t functions;
        std::vector<double> bounds;
    };
    const Case cases[] = {
        {{0, 0.5, 1}, 2, {0.5}},
        {{0, 0, 1}, 2, {1e-5}},
        {{0, 1, 1}, 2, {0.99999}},
        {{0, 1}, 1, {}},
        {{0, 0.25, 0.25, 1}, 2, {0.25}},  // a hard edge: the second run stop starts the next segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsets.size());
        std::vector<StopSpec> specs;
        for (size_t i = 0; i < c.offsets.size(); ++i) specs.push_back({c.offsets[i], {float(i % 2), 0, 1}});
        shared_ptr<IDOMStitchingFunction> fn = createGradientStopsFunction(f(), stops(specs), srgb());
        ASSERT_TRUE(fn);
        EXPECT_EQ(fn->getNumFunctions(), c.functions);
        std::vector<double> b = boundsOf(*fn);
        ASSERT_EQ(b.size(), c.bounds.size());
        for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], c.bounds[i], 1e-7);
        // Colours of the stops, not their alphas, feed the segments. (A
        // segment narrower than 0.0001 evaluates to its start, so a hard edge
        // at 1 shows the colour before it there.)
        expectNear(eval(*fn, 0.0f), specs.front().rgb, 1e-5f);
        expectNear(eval(*fn, 0.6f), colourAt(specs, 0.6), 1e-5f);
    }
    CDOMGradientStops one = stops({{0, {1, 0, 0}}});
    expectError([&] { createGradientStopsFunction(f(), one, srgb()); }, 99,
                "Invalid logic state while creating a function for gradient stops - incorrect number of stops");
    expectError([&] { createGradientStopsFunction(f(), stops(twoStops), nullptr); }, 16);
    // Colours are converted on copies: the stops keep theirs.
    CDOMGradientStops s = stops(twoStops);
    shared_ptr<IDOMStitchingFunction> g = createGradientStopsFunction(f(), s, gray());
    EXPECT_EQ(g->getNumOutputs(), 1u);
    EXPECT_EQ(s[0]->getColor()->getColorSpace(), srgb());
}

TEST_F(GradientShadingTest, LinearGradientsBecomeAxialShadings) {
    struct Case {
        const char* name;
        const std::vector<StopSpec>* specs;
        int32_t spread;
        bool ignoreSpread;
        bool extend;
    };
    const Case cases[] = {
        {"two stops, pad", &twoStops, eDOMSpreadPad, false, true},
        {"many stops, pad", &manyStops, eDOMSpreadPad, false, true},
        {"two stops, none", &twoStops, eDOMSpreadNone, false, false},
        {"many stops, reflect ignored", &manyStops, eDOMSpreadReflect, true, true},
        {"two stops, repeat ignored", &twoStops, eDOMSpreadRepeat, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMLinearGradientBrush> g = linear(*c.specs, c.spread);
        g->setOpacity(0.75f);
        shared_ptr<IDOMShadingPatternType2Brush> s = g->getEquivalentShadingBrush(f(), c.ignoreSpread, true);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getStartPoint(), g->getStartPoint());
        EXPECT_EQ(s->getEndPoint(), g->getEndPoint());
        EXPECT_EQ(s->getBrushTransform(), g->getBrushTransform());
        EXPECT_EQ(s->getOpacity(), 0.75f);
        EXPECT_EQ(s->getColorSpace(), srgb());
        EXPECT_FALSE(s->getBackground());
        bool a = !c.extend, b = !c.extend;
        s->getExtend(a, b);
        EXPECT_EQ(a, c.extend);
        EXPECT_EQ(b, c.extend);
        float t0 = -1, t1 = -1;
        s->getDomain(t0, t1);
        EXPECT_EQ(t0, 0.0f);
        EXPECT_EQ(t1, 1.0f);
        for (double t : {0.0, 0.1, 0.29, 0.31, 0.5, 0.85, 1.0}) {
            SCOPED_TRACE(t);
            expectNear(eval(*s->getFunction(), float(t)), colourAt(*c.specs, t), 1e-4f);
        }
    }
    // The repeating spreads have no axial equivalent unless asked to ignore them.
    EXPECT_FALSE(linear(twoStops, eDOMSpreadReflect)->getEquivalentShadingBrush(f(), false, true));
    EXPECT_FALSE(linear(twoStops, eDOMSpreadRepeat)->getEquivalentShadingBrush(f(), false, true));
    // Without the stop space the shading is in sRGB, or scRGB for that interpolation.
    shared_ptr<IDOMLinearGradientBrush> g = linear(twoStops, eDOMSpreadPad);
    g->setColorInterpolationMode(eDOMInterpolateScRGB);
    EXPECT_EQ(g->getEquivalentShadingBrush(f(), false, false)->getColorSpace()->getColorSpaceType(),
              eDOMColorSpacescRGB);
    // Pad and none become the shading itself.
    shared_ptr<IDOMTransformableBrush> p = linear(twoStops, eDOMSpreadPad)->getEquivalentPatternBrush(f(), true);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getBrushType(), eDOMShadingPatternType2Brush);
    expectError([&] { linear(twoStops, eDOMSpreadPad)->getEquivalentPatternBrush(nullptr, true); }, 16);
    expectError([&] { linear(twoStops, eDOMSpreadPad)->getEquivalentShadingBrush(nullptr, false, true); }, 16);
}

// Reflect and repeat: a tiling pattern whose cell holds one period of the
// shading on the unit axis (and its mirror image for reflect). A point of the
// gradient's axis is followed into the cell and the shading of the node that
// covers it is evaluated there.
TEST_F(GradientShadingTest, LinearRepeatingSpreadsBecomeTilingPatterns) {
    struct Case {
        const char* name;
        const std::vector<StopSpec>* specs;
        int32_t spread;
    };
    const Case cases[] = {
        {"two stops, repeat", &twoStops, eDOMSpreadRepeat},
        {"many stops, repeat", &manyStops, eDOMSpreadRepeat},
        {"two stops, reflect", &twoStops, eDOMSpreadReflect},
        {"many stops, reflect", &manyStops, eDOMSpreadReflect},
        {"an unknown spread, as repeat", &twoStops, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reflect = c.spread == eDOMSpreadReflect;
        shared_ptr<IDOMLinearGradientBrush> g = linear(*c.specs, c.spread);
        shared_ptr<IDOMTransformableBrush> p = g->getEquivalentPatternBrush(f(), true);
        auto* t = dynamic_cast<IDOMTilingPatternBrush*>(p.get());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->getCellBox(), (CDOMBrushBox{0, 0, 1, reflect ? 2.0 : 1.0}));
        float xs = 0, ys = 0;
        t->getStep(xs, ys);
        EXPECT_EQ(xs, reflect ? 2.0f : 1.0f);
        EXPECT_EQ(ys, 1.0f);
        EXPECT_EQ(t->getPaintType(), 1);
        EXPECT_EQ(t->getTilingType(), 2);
        // The unit axis onto (10, 20)-(30, 20), then the gradient's transform.
        CDOMBrushMatrix expected(20, 0, 0, 20, 10, 20);
        expected.postMultiply(g->getBrushTransform());
        EXPECT_EQ(t->getBrushTransform(), expected);

        shared_ptr<IDOMNode> cell = t->getVisual();
        std::vector<shared_ptr<IDOMPathNode>> nodes;
        for (shared_ptr<IDOMNode> n = cell->getFirstChild(); n; n = n->getNextSibling())
            nodes.push_back(objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(n)));
        ASSERT_EQ(nodes.size(), reflect ? 2u : 1u);
        EXPECT_TRUE(cell->isCompleted());
        for (const auto& n : nodes) {
            ASSERT_TRUE(n);
            EXPECT_TRUE(n->isCompleted());
            RectTmpl<double> r;
            n->getGeometry()->getBounds(r, true);
            EXPECT_EQ(r, RectTmpl<double>(0, 0, 1, 1));
        }
        EXPECT_EQ(nodes[0]->getTransform(), CDOMBrushMatrix());
        if (reflect) { EXPECT_EQ(nodes[1]->getTransform(), CDOMBrushMatrix(-1, 0, 0, 1, 2, 0)); }
        auto* a = dynamic_cast<IDOMShadingPatternType2Brush*>(nodes[0]->getFill().get());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->getStartPoint(), PointTmpl<double>(0, 0));
        EXPECT_EQ(a->getEndPoint(), PointTmpl<double>(1, 0));
        EXPECT_EQ(a->getBrushTransform(), CDOMBrushMatrix());

        // Positions along the axis, in periods from the start point.
        for (double pos : {0.1, 0.29, 0.31, 0.5, 0.85, 1.2, 1.5, 1.69, 1.71, 2.25, 3.6, -0.4}) {
            SCOPED_TRACE(pos);
            const PointTmpl<double> onAxis = g->getBrushTransform().transform({10 + 20 * pos, 20});
            CDOMBrushMatrix toPattern = t->getBrushTransform();
            ASSERT_TRUE(toPattern.invert());
            PointTmpl<double> q = toPattern.transform(onAxis);
            q.x -= xs * std::floor(q.x / xs);  // into the cell
            const auto& node = nodes[q.x < 1.0 ? 0 : 1];
            CDOMBrushMatrix toNode = node->getTransform();
            ASSERT_TRUE(toNode.invert());
            const double u = toNode.transform(q).x;  // along the unit axis
            auto* shading = dynamic_cast<IDOMShadingPatternType2Brush*>(node->getFill().get());
            expectNear(eval(*shading->getFunction(), float(u)),
                       colourAt(*c.specs, spreadOffset(pos, c.spread == 7 ? eDOMSpreadRepeat : c.spread)), 2e-4f);
        }
    }
}

TEST_F(GradientShadingTest, RepeatCounts) {
    auto count = [](std::initializer_list<PointTmpl<double>> pts, double d) {
        PointTmpl<double> p[4];
        std::copy(pts.begin(), pts.end(), p);
        return CDOMRadialGradientBrush::countRepeatsToCover(p, d);
    };
    const std::initializer_list<PointTmpl<double>> near = {{0.1, 0}, {0, 0.1}, {-0.1, 0}, {0, -0.1}};
    EXPECT_EQ(count(near, 1.0), 50u);
    EXPECT_EQ(count(near, 1.0009), 50u);
    for (double d : {0.0, 0.5, 0.998}) EXPECT_GE(count(near, d), 1u) << d;
    // Concentric: the farthest point at 2.5 radii needs 3 periods.
    EXPECT_EQ(count({{1.5, 2}, {-1.5, 2}, {-1.5, -2}, {1.5, -2}}, 0.0), 3u);
    // Origin outside the ellipse: nothing beyond the origin, or a box clear above b.
    EXPECT_EQ(count({{-5, -1}, {-1, -1}, {-1, 1}, {-5, 1}}, 2.0), 0u);
    EXPECT_EQ(count({{1, 5}, {2, 5}, {2, 6}, {1, 6}}, 3.0), 1u);
    EXPECT_EQ(count({{1, -1}, {4, -1}, {4, 1}, {1, 1}}, 3.0), 2u);
    // A far area is capped rather than made into millions of periods.
    EXPECT_EQ(count({{1e12, 0}, {0, 1e12}, {-1e12, 0}, {0, -1e12}}, 0.5), kMaxRadialRepeats);
    EXPECT_EQ(count({{1e12, 0}, {1e12, 1}, {1e12, 2}, {1e12, 3}}, 1.5), kMaxRadialRepeats);
    // The normalising transform maps (d, 0) to the centre and the unit circle onto the ellipse.
    shared_ptr<IDOMRadialGradientBrush> g = radial(twoStops, eDOMSpreadPad, {3, 4}, 10);
    g->setRadiusY(5);
    g->setGradientOrigin({1, 2});
    double d = 0;
    const CDOMBrushMatrix n = CDOMRadialGradientBrush::getNormalisingTransform(*g, d);
    EXPECT_NEAR(d, std::hypot(0.2, 0.4), 1e-12);
    const PointTmpl<double> c = n.transform({d, 0});
    EXPECT_NEAR(c.x, 3, 1e-9);
    EXPECT_NEAR(c.y, 4, 1e-9);
    EXPECT_EQ(n.transform({0, 0}), PointTmpl<double>(1, 2));
}

// Evaluated at points of the area: the colour the shading gives a point
// (parameter s = 1 - rho / k of the circle through it, for a concentric
// gradient) is the gradient's colour there under its spread.
TEST_F(GradientShadingTest, RadialGradientsBecomeRadialShadingsAndPaddedGradients) {
    struct Case {
        const char* name;
        const std::vector<StopSpec>* specs;
        int32_t spread;
        uint32_t periods;
    };
    const RectTmpl<double> area(-15, -20, 30, 40);  // corners 2.5 radii out
    const Case cases[] = {
        {"two stops, pad", &twoStops, eDOMSpreadPad, 1},
        {"many stops, pad", &manyStops, eDOMSpreadPad, 1},
        {"two stops, repeat", &twoStops, eDOMSpreadRepeat, 3},
        {"many stops, repeat", &manyStops, eDOMSpreadRepeat, 3},
        {"two stops, reflect", &twoStops, eDOMSpreadReflect, 4},
        {"many stops, reflect", &manyStops, eDOMSpreadReflect, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMRadialGradientBrush> g = radial(*c.specs, c.spread);
        shared_ptr<IDOMShadingPatternType3Brush> s = g->getEquivalentShadingBrush(f(), area, true);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getStartRadius(), float(c.periods));
        EXPECT_EQ(s->getEndRadius(), 0.0f);
        EXPECT_EQ(s->getStartCenter(), PointTmpl<double>(0, 0));
        EXPECT_EQ(s->getBrushTransform(), CDOMBrushMatrix(10, 0, 0, 10, 0, 0));
        bool a = true, b = true;
        s->getExtend(a, b);
        EXPECT_FALSE(a || b);
        // Beyond the outer circle: the last period's outer colour.
        expectNear(components(*s->getBackground()),
                   colourAt(*c.specs, spreadOffset(std::nextafter(double(c.periods), 0.0), c.spread)), 1e-4f);

        shared_ptr<IDOMRadialGradientBrush> padded = g->getEquivalentPaddedBrush(f(), area);
        ASSERT_TRUE(padded);
        EXPECT_EQ(padded.get() == g.get(), c.periods == 1);
        if (c.periods > 1) {
            EXPECT_EQ(padded->getSpreadMethod(), eDOMSpreadPad);
            EXPECT_EQ(padded->getRadiusX(), double(c.periods));
        }
        std::vector<StopSpec> paddedSpecs;
        for (const auto& st : padded->getStops())
            paddedSpecs.push_back({st->getOffset(), components(*st->getColor())});

        for (double rho : {0.05, 0.25, 0.7, 1.2, 1.5, 2.4, 2.75}) {
            if (rho > c.periods) continue;
            SCOPED_TRACE(rho);
            const std::vector<float> expected = colourAt(*c.specs, spreadOffset(rho, c.spread));
            const float param = float(1.0 - rho / c.periods);
            expectNear(eval(*s->getFunction(), param), expected, 2e-4f);
            const double u = c.periods == 1 ? spreadOffset(rho, c.spread) : rho / c.periods;
            expectNear(colourAt(paddedSpecs, u), expected, 2e-4f);
        }
    }
    // The start centre sits at (k d, 0) when the origin is off centre.
    shared_ptr<IDOMShadingPatternType3Brush> s =
        radial(twoStops, eDOMSpreadReflect, {2, 0})->getEquivalentShadingBrush(f(), area, true);
    EXPECT_EQ(std::fmod(s->getStartRadius(), 2.0f), 0.0f);
    EXPECT_NEAR(s->getStartCenter().x, s->getStartRadius() * 0.2, 1e-6);
}

TEST_F(GradientShadingTest, RadialConversionsWithoutRepeats) {
    const RectTmpl<double> area(-15, -20, 30, 40);
    // A brush transform that cannot be inverted: one period, the brush itself.
    shared_ptr<IDOMRadialGradientBrush> g = radial(twoStops, eDOMSpreadRepeat);
    g->setBrushTransform({1, 2, 2, 4, 0, 0});
    EXPECT_EQ(g->getEquivalentShadingBrush(f(), area, true)->getStartRadius(), 1.0f);
    EXPECT_EQ(g->getEquivalentPaddedBrush(f(), area).get(), g.get());
    // The origin outside the ellipse with the area behind it: no period at all.
    shared_ptr<IDOMRadialGradientBrush> far = radial(twoStops, eDOMSpreadRepeat, {20, 0});
    const RectTmpl<double> behind(-50, -10, 40, 20);
    EXPECT_EQ(far->getEquivalentPaddedBrush(f(), behind).get(), far.get());
    shared_ptr<IDOMShadingPatternType3Brush> none = far->getEquivalentShadingBrush(f(), behind, true);
    EXPECT_EQ(none->getStartRadius(), 0.0f);
    EXPECT_EQ(none->getStartCenter(), PointTmpl<double>(0, 0));
    // Pad: one period run backwards, the last stop's colour beyond it.
    shared_ptr<IDOMShadingPatternType3Brush> pad =
        radial(twoStops, eDOMSpreadPad)->getEquivalentShadingBrush(f(), area, true);
    EXPECT_EQ(eval(*pad->getFunction(), 0.0f), twoStops.back().rgb);
    EXPECT_EQ(eval(*pad->getFunction(), 1.0f), twoStops.front().rgb);
    EXPECT_EQ(components(*pad->getBackground()), twoStops.back().rgb);
    // A zero radius with the centre on the origin: a degenerate ellipse, no NaN.
    shared_ptr<IDOMRadialGradientBrush> flat = radial(twoStops, eDOMSpreadRepeat);
    flat->setRadiusX(0);
    shared_ptr<IDOMShadingPatternType3Brush> fs = flat->getEquivalentShadingBrush(f(), area, true);
    EXPECT_EQ(fs->getStartRadius(), 1.0f);
    EXPECT_TRUE(std::isfinite(fs->getStartCenter().x));
    EXPECT_EQ(flat->getEquivalentPaddedBrush(f(), area).get(), flat.get());
    // Argument checks.
    expectError([&] { g->getEquivalentPaddedBrush(f(), {0, 0, -1, 1}); }, 16);
    expectError([&] { g->getEquivalentPaddedBrush(nullptr, area); }, 16);
    expectError([&] { g->getEquivalentShadingBrush(nullptr, area, true); }, 16);
}

}  // namespace
}  // namespace KPL::test
