// The stroker transform: which strokes each option set converts, the shape
// of a converted path, and the refused arguments.
#include <cmath>

#include "domstroker.h"
#include "strokertransform.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using M = CTransformMatrix<double>;

// Default keeps the creation values, Simple applies the built-in preset, and Xps is assembled by
// hand in stroker() from single setters.
enum class Settings { Default, Simple, Xps };

// Each call creates a new transform with no abort object, so options set by one case cannot leak
// into the next.
shared_ptr<IStrokerTransform> stroker(Settings s) {
    shared_ptr<IStrokerTransform> t = IStrokerTransform::create(root(), nullptr);
    if (s == Settings::Simple) t->setSimpleStrokerPreset();
    if (s == Settings::Xps) {
        // Converting all strokes is on at creation and would hide the narrower rules, so it goes
        // off first. What remains is the mode-1 miter rule with a threshold of 10 device pixels.
        t->setStrokeAll(false);
        t->setStrokeMiterLimitMode(1, true);
        t->setMiterThreshold(10);
    }
    return t;
}

// The hash is read from the shared base class, since the tests hold the interface. If the cast
// fails, a non-fatal failure is recorded and 0 returned: two zeros could compare equal later, but
// the test has already failed by then.
uint64_t hashOf(const shared_ptr<IStrokerTransform>& t) {
    auto* common = dynamic_cast<CTransformCommon<IStrokerTransform>*>(t.get());
    if (!common) ADD_FAILURE() << "not on the common walk";
    return common ? common->getIdentityHash() : 0;
}

// Cases name just the fields they change, and designated initializers must follow the declaration
// order. The defaults (solid line, round join, equal round caps) describe a stroke that the simple
// preset leaves alone, so a changed field is what triggers a conversion there.
struct Stroke {
    const char* geometry = "M 0,0 L 100,0";
    double thickness = 1;
    double limit = 10;
    int32_t join = eDOMLineJoinRound;
    int32_t startCap = eDOMLineCapRound, endCap = eDOMLineCapRound, dashCap = eDOMLineCapRound;
    int32_t mode = 0;
    DOMDashArray dashes = {};
};

// Builds a path with a stroke and no fill. That matters for the result: a path without fill is
// converted in place, while one that also has a fill is replaced by a container.
shared_ptr<IDOMPathNode> stroked(const Stroke& s, const shared_ptr<IDOMBrush>& brush = solid({0, 0, 1})) {
    return IDOMPathNode::createStroked(f(), IDOMPathGeometry::createFromAbbreviatedSyntax(f(), s.geometry, {}), brush,
                                       {}, nullptr, s.thickness, s.limit, s.join, s.startCap, s.endCap, s.dashCap,
                                       s.mode, 0, s.dashes, false, 1, 1, 0);
}

// An exception from the transform passes straight through, which is what the failure tests catch.
// The changed flag is written through the pointer, so callers can preset it to prove that it gets
// overwritten.
shared_ptr<IDOMNode> run(const shared_ptr<IStrokerTransform>& t, const shared_ptr<IDOMNode>& node, bool* changed,
                         const CTransformState& state = CTransformState()) {
    shared_ptr<IDOMNode> out;
    t->transform(out, node, changed, true, state);
    return out;
}

shared_ptr<IDOMBrush> imageBrush(int32_t tileMode) {
    return IDOMImageBrush::create(f(), image(), {0, 0, 2, 2}, {0, 0, 10, 10}, {}, 1, tileMode, {}, nullptr, nullptr);
}

// Two pieces with a thin corner: a miter limit of 4 cuts it.
constexpr const char* kSharp = "M 0,0 L 100,0 L 0,10";
// The ratio of miter length to thickness is 1 / sin(angle / 2). The right angle here gives 1 /
// sin(45°), about 1.41, which is under a limit of 4. The corner of kSharp at 100,0 is about 5.7°,
// giving a ratio near 20, so the same limit cuts it.
constexpr const char* kSquare = "M 0,0 L 100,0 L 100,100";

TEST(StrokerTransform, WhichStrokesAreConverted) {
    const int32_t miter = eDOMLineJoinMiter, flat = eDOMLineCapFlat, round = eDOMLineCapRound;
    // The last two members have defaults, so most rows stop at the expected result. Initialization
    // is positional: a row that sets a brush has to put an empty {} in the parent slot first.
    struct Case {
        const char* name;
        Settings settings;
        Stroke stroke;
        bool converted;
        // Stands for the transform accumulated above the path. It matters where a rule measures
        // device pixels.
        M parent = {};
        shared_ptr<IDOMBrush> brush = solid({0, 0, 1});
    };
    // Many rows come in pairs that differ in one property, so a failure points at one rule. For
    // the xps size rule the threshold is 10 pixels: thickness 4 gives S = 4 x 4 / 2 = 8 units, or
    // 25 pixels, and passes. Thickness 1 gives 6.25 and fails, but a parent scale of 2 raises it
    // to 12.5 and it passes. Size alone is not enough: the square corner at thickness 4 stays,
    // because no join is cut.
    const Case cases[] = {
        {"default: every stroke", Settings::Default, {}, true},
        {"simple: triangle start cap", Settings::Simple,
         {.startCap = eDOMLineCapTriangle, .endCap = eDOMLineCapTriangle}, true},
        {"simple: round caps, round dash cap, round join", Settings::Simple, {.dashes = {2, 2}}, false},
        {"simple: flat start, square end", Settings::Simple, {.startCap = flat, .endCap = eDOMLineCapSquare}, true},
        {"simple: dashed, round caps, flat dash cap", Settings::Simple, {.dashCap = flat, .dashes = {2, 2}}, true},
        {"simple: flat dash cap on a solid line", Settings::Simple, {.dashCap = flat}, false},
        {"simple: tiled image brush", Settings::Simple, {}, false, {}, imageBrush(eDOMTileTile)},
        {"simple: untiled image brush", Settings::Simple, {}, true, {}, imageBrush(eDOMTileNone)},
        {"simple: untiled visual brush", Settings::Simple, {}, true, {},
         IDOMVisualBrush::create(f(), path(solid({1, 0, 0})), {0, 0, 10, 10}, {0, 0, 10, 10}, {}, 1, eDOMTileNone)},
        {"simple: mode-0 miter the limit cuts", Settings::Simple,
         {.geometry = kSharp, .limit = 4, .join = miter, .startCap = flat, .endCap = flat}, true},
        {"simple: mode-0 right angle under limit 4", Settings::Simple,
         {.geometry = kSquare, .limit = 4, .join = miter, .startCap = flat, .endCap = flat}, false},
        {"simple: mode-1 miter is left", Settings::Simple,
         {.geometry = kSharp, .limit = 4, .join = miter, .startCap = flat, .endCap = flat, .mode = 1}, false},
        {"simple: miter limit exactly 1", Settings::Simple,
         {.geometry = kSharp, .limit = 1, .join = miter, .startCap = flat, .endCap = flat}, false},
        {"simple: zero thickness never passes the miter test", Settings::Simple,
         {.geometry = kSharp, .thickness = 0, .limit = 4, .join = miter, .startCap = flat, .endCap = flat}, false},
        {"simple: zero thickness with triangle caps", Settings::Simple,
         {.thickness = 0, .startCap = eDOMLineCapTriangle, .endCap = eDOMLineCapTriangle}, true},
        {"xps: mode 0 miter", Settings::Xps, {.geometry = kSharp, .thickness = 4, .limit = 4, .join = miter}, false},
        // S = 1 x 4 / 2 = 2 units, 6.25 device pixels at 300 dpi.
        {"xps: small cut miter", Settings::Xps,
         {.geometry = kSharp, .thickness = 1, .limit = 4, .join = miter, .mode = 1}, false},
        {"xps: large cut miter", Settings::Xps,
         {.geometry = kSharp, .thickness = 4, .limit = 4, .join = miter, .mode = 1}, true},
        {"xps: large miter that no join reaches", Settings::Xps,
         {.geometry = kSquare, .thickness = 4, .limit = 4, .join = miter, .mode = 1}, false},
        {"xps: small miter made large by the parent's scale", Settings::Xps,
         {.geometry = kSharp, .thickness = 1, .limit = 4, .join = miter, .mode = 1}, true, M(2, 0, 0, 2, 0, 0)},
        {"xps: a translation does not enlarge it", Settings::Xps,
         {.geometry = kSharp, .thickness = 1, .limit = 4, .join = miter, .mode = 1}, false, M(1, 0, 0, 1, 500, 500)},
        {"xps: round caps and joins", Settings::Xps, {.startCap = round, .endCap = flat}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is built anew for each row because a conversion modifies it in place.
        shared_ptr<IDOMPathNode> p = stroked(c.stroke, c.brush);
        CTransformState state;
        state.transform = c.parent;
        bool changed = false;
        shared_ptr<IDOMNode> out = run(stroker(c.settings), p, &changed, state);
        EXPECT_EQ(changed, c.converted);
        // A fatal assertion inside the loop ends the whole test, so rows after a failing one are
        // not run.
        ASSERT_EQ(out, p) << "a path without fill stays the same node";
        // A converted path has lost its stroke, and an unconverted one must still have it. The
        // flag and the node therefore have to agree.
        EXPECT_EQ(!p->getStroke(), c.converted);
        if (c.converted) {
            // Compares pointers: the stroke brush itself becomes the fill, not an equal copy.
            EXPECT_EQ(p->getFill().get(), c.brush.get());
        }
    }
}

TEST(StrokerTransform, UnstrokedSegmentsUnderTheSimplePreset) {
    shared_ptr<IDOMPathGeometryBuilder> b = IDOMPathGeometryBuilder::create(f());
    b->moveTo({0, 0}, true);
    b->lineTo({40, 0}, true, true);
    // The last argument differs from the line before: this segment is marked as not stroked. It is
    // the one property here that the simple preset reacts to.
    b->lineTo({60, 0}, true, false);
    shared_ptr<IDOMPathGeometry> g;
    b->createGeometry(g, f(), 0, false, {});
    // The default stroke is not converted by this preset on its own, so a conversion must come
    // from the geometry set next.
    shared_ptr<IDOMPathNode> p = stroked({});
    p->setGeometry(g);
    bool changed = false;
    run(stroker(Settings::Simple), p, &changed);
    EXPECT_TRUE(changed);
    // The control: same stroke, ordinary geometry. The flag still holds true from the first run,
    // so the final check also shows that the transform clears it.
    shared_ptr<IDOMPathNode> plain = stroked({});
    run(stroker(Settings::Simple), plain, &changed);
    EXPECT_FALSE(changed);
}

TEST(StrokerTransform, ConvertedPathIsTheOutlineFilledWithTheStrokeBrush) {
    // A 4-unit flat line: the outline covers y -2 to 2 over x 0 to 100.
    shared_ptr<IDOMPathNode> alone =
        stroked({.thickness = 4, .startCap = eDOMLineCapFlat, .endCap = eDOMLineCapFlat});
    // Taken before the run, because the conversion removes the stroke from the node.
    const shared_ptr<IDOMBrush> brush = alone->getStroke();
    bool changed = false;
    run(stroker(Settings::Default), alone, &changed);
    ASSERT_TRUE(changed);
    RectTmpl<double> r;
    alone->getGeometry()->getBounds(r, true);
    // Flat caps add nothing at the ends, so x stays 0 to 100, while half the thickness goes to
    // each side of the line, giving y -2 to 2. Round caps would have widened x to -2 to 102.
    EXPECT_NEAR(r.x, 0, 1e-6);
    EXPECT_NEAR(r.y, -2, 1e-6);
    EXPECT_NEAR(r.width, 100, 1e-6);
    EXPECT_NEAR(r.height, 4, 1e-6);
    EXPECT_EQ(alone->getFill().get(), brush.get());

    // With a fill too: a container of the fill-only path and the outline.
    shared_ptr<IDOMPathNode> both = stroked({.geometry = "M 0,0 L 100,0 L 100,50 Z", .thickness = 4});
    const shared_ptr<IDOMBrush> fill = solid({1, 0, 0});
    both->setFill(fill);
    // The offset would show up if it were baked into the outline: the left edge would move from -2
    // to 5 and fail the bounds check below.
    both->setTransform(M(1, 0, 0, 1, 7, 9));
    const shared_ptr<IDOMBrush> strokeBrush = both->getStroke();
    // Holding the old geometry keeps it alive, so its address cannot be reused and the pointer
    // comparison at the end stays meaningful.
    const shared_ptr<IDOMPathGeometry> original = both->getGeometry();
    shared_ptr<IDOMNode> out = run(stroker(Settings::Default), both, &changed);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(out);
    EXPECT_NE(out->getNodeType(), eDOMPathNode);
    // Order matters: the fill comes first and the outline second, so that the stroke is painted
    // over the fill as before.
    const std::vector<shared_ptr<IDOMNode>> children = kids(out);
    ASSERT_EQ(children.size(), 2u);
    auto first = objectCast<IDOMPathNode>(children[0]);
    auto second = objectCast<IDOMPathNode>(children[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getFill().get(), fill.get());
    EXPECT_FALSE(first->getStroke());
    EXPECT_EQ(second->getFill().get(), strokeBrush.get());
    EXPECT_FALSE(second->getStroke());
    second->getGeometry()->getBounds(r, true);
    // Round joins reach half the thickness past the corners, so the outline spans about -2 to 102.
    // The looser limits of -1 and 101 leave room for curve approximation.
    EXPECT_LT(r.x, -1);
    EXPECT_GT(r.width + r.x, 101);
    EXPECT_NE(second->getGeometry().get(), original.get());
}

TEST(StrokerTransform, OtherNodesComeBackAsTheWalkMadeThem) {
    // Nothing stroked inside: the same group, unchanged.
    shared_ptr<IDOMGroup> g = group({path(solid({1, 0, 0})), glyphs(solid({0, 1, 0}))});
    // Starts as true so that the check below proves the transform writes false rather than leaving
    // the flag untouched.
    bool changed = true;
    EXPECT_EQ(run(stroker(Settings::Default), g, &changed), g);
    EXPECT_FALSE(changed);
    // A stroked child is converted in place and the group reports it.
    shared_ptr<IDOMPathNode> inner = stroked({});
    shared_ptr<IDOMGroup> holder = group({inner}, M(3, 0, 0, 3, 0, 0));
    EXPECT_EQ(run(stroker(Settings::Default), holder, &changed), holder);
    EXPECT_TRUE(changed);
    // The test still holds the original child, so a missing stroke here shows that this very node
    // was edited, not a replacement.
    EXPECT_FALSE(inner->getStroke());
}

TEST(StrokerTransform, FailuresAndAbort) {
    // The stroker refuses a dash offset that is not a number: error 2, the path as it was.
    shared_ptr<IDOMPathNode> p = stroked({.dashes = {1, 1}});
    p->setStrokeDashOffset(NAN);
    bool changed = false;
    EXPECT_EQ(caught([&] { run(stroker(Settings::Default), p, &changed); }).code, KPL_ERR_UNDEFINED);
    // The stroke must survive the error: a failed conversion may not leave the path half changed.
    EXPECT_TRUE(p->getStroke());
    // An abort on entry.
    shared_ptr<IStrokerTransform> t = IStrokerTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { run(t, stroked({}), &changed); }).code, KPL_ERR_JOB_ABORTED);
    // A missing root is refused at creation, before there is any transform to run.
    EXPECT_EQ(caught([] { IStrokerTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
}

// A million dashes: the stroker's bounds hold, the stroke still becomes an outline.
TEST(StrokerTransform, HostileDashArrays) {
    DOMDashArray dashes;
    // The dashes add up to 1000 units while the triangle's outline is about 3414 long, so the
    // pattern repeats more than three times and would yield over three million dashes and gaps.
    for (int i = 0; i < 1000000; ++i) dashes.push_back(0.001);
    shared_ptr<IDOMPathNode> p = stroked({.geometry = "M 0,0 L 1000,0 L 0,1000 Z", .dashes = dashes});
    bool changed = false;
    const CCaught e = caught([&] { run(stroker(Settings::Default), p, &changed); });
    // Two outcomes pass: a normal conversion or the stroker's own refusal with the undefined
    // error. Any other code fails, and the node is inspected only after a success.
    EXPECT_TRUE(e.code == 0 || e.code == KPL_ERR_UNDEFINED) << e.code;
    if (e.code == 0) {
        EXPECT_TRUE(changed);
        EXPECT_FALSE(p->getStroke());
    }
}

TEST(StrokerTransform, OptionArgumentsAndTheOptionsHash) {
    shared_ptr<IStrokerTransform> t = stroker(Settings::Default);
    const uint64_t initial = hashOf(t);
    struct Refusal {
        const char* name;
        std::function<void()> call;
    };
    // Most values lie just outside an accepted range; line cap 3, for instance, is accepted
    // further down. NaN needs its own row because it compares false with everything, so a plain
    // test for values below zero would let it through.
    const Refusal refusals[] = {
        {"line cap 4", [&] { t->setStrokeLineCap(4, true); }},
        {"line cap -1", [&] { t->setStrokeLineCap(-1, true); }},
        {"dash cap 4", [&] { t->setStrokeDashCap(4, true); }},
        {"join 3", [&] { t->setStrokeLineJoin(3, true); }},
        {"join -1", [&] { t->setStrokeLineJoin(-1, true); }},
        {"mode 2", [&] { t->setStrokeMiterLimitMode(2, true); }},
        {"resolution -1", [&] { t->setResolution(-1); }},
        {"resolution NaN", [&] { t->setResolution(NAN); }},
        {"threshold -1", [&] { t->setMiterThreshold(-1); }},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(caught(r.call).code, KPL_ERR_BAD_ARGUMENTS) << r.name;
    // One check after all the refusals is enough, since a setter that stored its value before
    // throwing would have moved the hash.
    EXPECT_EQ(hashOf(t), initial) << "a refused value changes nothing";

    // Values already held leave the hash alone; every other value moves it.
    t->setResolution(300);
    t->setStrokeAll(true);
    t->setMiterThreshold(0);
    t->setStrokeLineCap(3, false);
    EXPECT_EQ(hashOf(t), initial);
    // These run in order on the same transform and build on each other, so each must differ from
    // the state the earlier ones left. The two miter modes have separate switches, which is why
    // turning on mode 0 and then mode 1 counts as two changes.
    const std::function<void()> changes[] = {
        [&] { t->setResolution(600); },
        [&] { t->setStrokeAll(false); },
        [&] { t->setStrokeDashed(true); },
        [&] { t->setStrokeUntiledImageBrushes(true); },
        [&] { t->setStrokeMiterLimitMode(0, true); },
        [&] { t->setStrokeMiterLimitMode(1, true); },
        [&] { t->setMiterThreshold(10); },
        [&] { t->setStrokeLineCap(2, true); },
        [&] { t->setStrokeDashCap(2, true); },
        [&] { t->setStrokeUnequalLineCaps(true); },
        [&] { t->setStrokeUnequalDashCaps(true); },
        [&] { t->setStrokeLineJoin(1, true); },
        [&] { t->setStrokeUnstrokedSegments(true); },
    };
    uint64_t h = hashOf(t);
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        EXPECT_NE(hashOf(t), h) << "change " << i;
        // The baseline moves along with each step, so a setter is compared with the state just
        // before it, not with the initial one.
        h = hashOf(t);
    }
    // The presets start from the creation values: resolution and threshold back too.
    shared_ptr<IStrokerTransform> a = stroker(Settings::Default);
    // Both values are moved off their defaults first. If the preset left either in place, the hash
    // would differ from that of the preset applied to a new transform.
    a->setResolution(600);
    a->setMiterThreshold(5);
    a->setSimpleStrokerPreset();
    EXPECT_EQ(hashOf(a), hashOf(stroker(Settings::Simple)));
    shared_ptr<IStrokerTransform> b = stroker(Settings::Default);
    // This preset equals turning off the conversion of all strokes and turning on mode 1. Unlike
    // the Xps settings above, it leaves the miter threshold at its creation value of 0.
    b->setMiterLimitPreset();
    shared_ptr<IStrokerTransform> c = stroker(Settings::Default);
    c->setStrokeAll(false);
    c->setStrokeMiterLimitMode(1, true);
    EXPECT_EQ(hashOf(b), hashOf(c));
}

}  // namespace
}  // namespace TulnOrvo::test
