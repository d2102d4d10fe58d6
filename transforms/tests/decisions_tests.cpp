// The rendering decisions: which nodes and paints are rasterised under which
// options, with the transparency and backdrop flags they report, as one table
// over the option fields; device rectangles; needsRendering changing nothing
// but "HadTransparency".
#include <gtest/gtest.h>

#include <functional>

#include "domhashing.h"
#include "fontsamples.h"
#include "fonttesthelpers.h"
#include "kplcolormanager.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Asks the renderer which nodes it would rasterise and checks the answer on three levels: one node
// against a set of options, a whole page through needsRendering, and the render list that a build
// produces. Options are set on the transform first, and a copy of its parameters is then handed to
// the call. State that belongs to a walk travels as an address in the transform state's user
// value, so the object behind it has to live until the call returns. Errors are caught and
// compared by code.
struct CDecision {
    bool render = false;
    bool backdrop = false;
    bool transparency = false;
    // Compares all three flags, so a table row fails when only a reported flag is wrong, even if
    // the render decision is right.
    bool operator==(const CDecision& o) const {
        return render == o.render && backdrop == o.backdrop && transparency == o.transparency;
    }
};

// Lets the test library print a readable decision when a comparison fails.
std::ostream& operator<<(std::ostream& os, const CDecision& d) {
    return os << "{render " << d.render << ", backdrop " << d.backdrop << ", transparency " << d.transparency << "}";
}

// Decides for a single node, without a walk around it. The knockout setting, which a walk would
// take from the enclosing group, is therefore given by hand.
CDecision decide(CRendererTransform& t, const shared_ptr<IDOMNode>& node, bool inKnockout = false) {
    CRendererParameters p = t.copyParameters();
    CRenderList list;
    // The decision needs a grid to work with, but no pixels; one tile of 1 x 1 over an empty list
    // is enough.
    CRenderTileGrid grid(CDeviceRect(0, 0, 1, 1), int32_t(p.resolution), list);
    CTransformState state;
    CRenderExtraInfo info;
    info.inKnockoutGroup = inKnockout;
    // The renderer finds its extra information through this integer. It is the address of a local,
    // so the state must not be used after this function.
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    CDecision d;
    // The two flags are output references into the result and start as false, so a flag the
    // renderer does not touch reads as false.
    d.render = t.shouldRenderNode(p, node, grid, state, d.backdrop, d.transparency);
    return d;
}

// The alpha sits in the colour while the brush's own opacity stays 1, which keeps this case apart
// from node opacity.
shared_ptr<IDOMBrush> alphaSolid(float alpha) {
    return IDOMSolidColorBrush::create(f(), colour({0, 1, 0}, alpha), 1.0f);
}

shared_ptr<IDOMPathNode> withOpacity(float opacity) {
    auto p = path(solid({0, 1, 0}));
    p->setOpacity(opacity);
    return p;
}

// With the centre at zero, the focus lies outside when (ox/rx)² + (oy/ry)² is above 1. For radii
// 10 and 5, the focus (8, 4) gives 0.64 + 0.64 = 1.28, outside, and (6, 2) gives 0.36 + 0.16 =
// 0.52, inside. A radius of 0 has no such quotient and must not count as outside.
shared_ptr<IDOMRadialGradientBrush> radialAt(double ox, double oy, double rx, double ry) {
    auto r = radial({colour({1, 0, 0}), colour({0, 0, 1})});
    r->setCenter({0, 0});
    r->setGradientOrigin({ox, oy});
    r->setRadiusX(rx);
    r->setRadiusY(ry);
    return r;
}

// A 2 x 2 gray image with an extra channel of the kind given (0 none).
shared_ptr<IDOMImage> imageWith(int32_t extraChannel, uint8_t bpc = 8) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer,
                                                     IDOMColorSpaceDeviceGray::create(f()), 2, 2, bpc, 96, 96,
                                                     extraChannel, nullptr, nullptr);
    // Four bytes are enough for the widest row used: two pixels of gray plus one extra channel at
    // 8 bits. Without the extra channel only two bytes are needed, and at 1 bit only one.
    const uint8_t row[4] = {0, 255, 0, 255};
    writer->writeScanLine(row);
    writer->writeScanLine(row);
    // Both rows have to be written and flushed before the image is read by a decision.
    writer->flush();
    return img;
}

shared_ptr<IDOMBrush> imageBrush(const shared_ptr<IDOMImage>& img) {
    return IDOMImageBrush::create(f(), img, RectTmpl<double>(0, 0, 2, 2), RectTmpl<double>(0, 0, 10, 10),
                                  CDOMBrushMatrix(), 1.0f, 0, {}, nullptr, nullptr);
}

shared_ptr<IDOMBrush> maskedBrush(const shared_ptr<IDOMImage>& mask, const shared_ptr<IDOMBrush>& sub) {
    return IDOMMaskedBrush::create(f(), mask, sub, RectTmpl<double>(0, 0, -1, -1), RectTmpl<double>(0, 0, 10, 10),
                                   CDOMBrushMatrix(), 1.0f, {}, nullptr, nullptr);
}

// The only child is an opaque path, so whatever transparency is reported must come from the
// group's own settings.
shared_ptr<IDOMTransparencyGroup> tgroup(bool isolated, bool knockout,
                                         const shared_ptr<IDOMColorSpace>& space = nullptr) {
    auto g = IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr,
                                           kDOMBlendModeNormal, space, isolated, knockout);
    g->appendChild(path(solid({0, 0, 1})));
    return g;
}

// Makes a font in memory whose embedding bits are the given value. The table relies on
// combinations: 0x000C holds 0x0004 and 0x0008 and is not restricted, because the more permissive
// bit counts, while 0x0208 stays unembeddable although it contains 0x0008.
shared_ptr<IDOMGlyphs> textIn(uint16_t fsType) {
    KPL::samples::Bytes bytes = KPL::samples::makeTestTrueType(f(), false, fsType);
    shared_ptr<IDOMFontOpenType> font = IDOMFontOpenType::create(f(), KPL::test::memoryStream(bytes));
    return glyphs(solid({0, 0, 0}), font);
}

// Type 0 uses the stroke paths and type 1 the clipped content; the part that a case does not need
// is passed as null.
shared_ptr<IDOMCharPathGroup> charPath(int32_t type, const shared_ptr<IDOMNode>& stroke,
                                       const shared_ptr<IDOMNode>& clipped) {
    IDOMCharPathGroup::Data d;
    d.charPathType = type;
    d.strokePaths = stroke;
    d.clippedContent = clipped;
    return createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &d);
}

// There is no fill, so the backdrop flag can only come from the stroke's overprint.
shared_ptr<IDOMPathNode> overprintedStroke() {
    auto p = path(nullptr, {0, 0, 10, 10}, solid({0, 0, 0}));
    p->setStrokeOverprint(true);
    return p;
}

using Options = std::function<void(CRendererTransform&)>;
using Node = std::function<shared_ptr<IDOMNode>()>;

const Options none = [](CRendererTransform&) {};
const Options transparency = [](CRendererTransform& t) { t.setRenderTransparency(true); };

TEST(Decisions, TableOverTheOptionFields) {
    // Nodes and options are functions, so nothing is built before its row runs, and an error while
    // building a node is reported under that row's name.
    struct Case {
        const char* what;
        Options options;
        Node node;
        bool inKnockout;
        CDecision expected;
    };
    // The expected values are render, backdrop and transparency, in that order. Rows often come in
    // pairs that differ in one option or one property; the flags describe the node and can be true
    // even when no option asks for rendering.
    const Case cases[] = {
        {"opaque path, nothing on", none, [] { return path(solid({0, 1, 0})); }, false, {false, false, false}},
        {"half opacity, nothing on", none, [] { return withOpacity(0.5f); }, false, {false, true, true}},
        {"half opacity, transparency", transparency, [] { return withOpacity(0.5f); }, false, {true, true, true}},
        {"opacity 0 outside knockout", transparency, [] { return withOpacity(0.0f); }, false, {false, false, false}},
        {"opacity 0 inside knockout", transparency, [] { return withOpacity(0.0f); }, true, {true, true, true}},
        {"half-alpha fill", transparency, [] { return path(alphaSolid(0.5f)); }, false, {true, true, true}},
        {"zero-alpha fill outside knockout", transparency, [] { return path(alphaSolid(0.0f)); }, false,
         {false, false, false}},
        {"zero-alpha fill inside knockout", transparency, [] { return path(alphaSolid(0.0f)); }, true,
         {true, true, true}},
        {"half-alpha fill, solid colours ignored",
         [](CRendererTransform& t) {
             t.setRenderTransparency(true);
             // Ignoring the brush type wins over the transparency option: the same path without
             // this line is rendered, with all three flags true.
             t.setIgnoreBrushType(eDOMSolidColorBrush, true);
         },
         [] { return path(alphaSolid(0.5f)); }, false, {false, false, false}},
        {"solid colours always rendered", [](CRendererTransform& t) { t.setRenderBrushType(eDOMSolidColorBrush, true); },
         [] { return path(solid({0, 1, 0})); }, false, {true, false, false}},
        {"invisible run with solid colours rendered",
         [](CRendererTransform& t) { t.setRenderBrushType(eDOMSolidColorBrush, true); },
         [] {
             auto g = glyphs(solid({0, 0, 0}));
             // An invisible run paints nothing, so its solid brush does not count even though that
             // brush type is asked for.
             g->setInvisible(true);
             return g;
         },
         false, {false, false, false}},
        {"invisible run flagged",
         [](CRendererTransform& t) { t.setRenderFlaggedNodes(true); },
         [] {
             auto g = textIn(0x0008);
             g->setInvisible(true);
             // An explicit request on the node does count for an invisible run, in contrast to the
             // row before; the renderer has to be told to look at the bit.
             g->getFlags()->setFlag(kRenderRequestBit, true);
             return g;
         },
         false, {true, false, false}},
        {"flagged path without the option", none,
         [] {
             auto p = path(solid({0, 1, 0}));
             // The bit alone has no effect while the option is off.
             p->getFlags()->setFlag(kRenderRequestBit, true);
             return p;
         },
         false, {false, false, false}},
        {"blend mode, blend modes on", [](CRendererTransform& t) { t.setRenderBlendModes(true); },
         [] {
             auto p = path(solid({0, 1, 0}));
             p->setBlendMode(2);
             return p;
         },
         false, {true, true, true}},
        {"blend mode, nothing on", none,
         [] {
             auto p = path(solid({0, 1, 0}));
             // The same node as in the row above: without the option it is not rendered, but it
             // still reports that it needs the backdrop and involves transparency.
             p->setBlendMode(2);
             return p;
         },
         false, {false, true, true}},
        {"opacity mask, masks on", [](CRendererTransform& t) { t.setRenderOpacityMasks(true); },
         [] { return path(solid({0, 1, 0}), {0, 0, 10, 10}, nullptr, solid({1, 1, 1})); }, false, {true, true, true}},
        {"fill overprint", none,
         [] {
             auto p = path(solid({0, 1, 0}));
             // Overprint depends on what lies beneath but is not transparency, so only the
             // backdrop flag is set.
             p->setFillOverprint(true);
             return p;
         },
         false, {false, true, false}},
        {"opaque linear gradient", transparency, [] { return path(linear({colour({1, 0, 0}), colour({0, 0, 1})})); },
         false, {false, false, false}},
        {"transparent linear gradient", transparency,
         [] { return path(linear({colour({1, 0, 0}, 0.5f), colour({0, 0, 1})})); }, false, {true, true, true}},
        {"opaque radial gradient", transparency, [] { return path(radialAt(0, 0, 10, 5)); }, false,
         {false, true, false}},
        {"radial focus outside", [](CRendererTransform& t) { t.setRenderRadialFocusOutside(true); },
         [] { return path(radialAt(8, 4, 10, 5)); }, false, {true, true, false}},
        {"radial focus inside", [](CRendererTransform& t) { t.setRenderRadialFocusOutside(true); },
         [] { return path(radialAt(6, 2, 10, 5)); }, false, {false, true, false}},
        {"radial radius 0", [](CRendererTransform& t) { t.setRenderRadialFocusOutside(true); },
         [] { return path(radialAt(80, 40, 0, 5)); }, false, {false, true, false}},
        {"image with alpha", transparency, [] { return path(imageBrush(imageWith(eImageExtraChannelAlpha))); }, false,
         {true, true, true}},
        {"image with a mask channel", [](CRendererTransform& t) { t.setRenderMaskedImages(true); },
         [] { return path(imageBrush(imageWith(eImageExtraChannelMask))); }, false, {true, true, false}},
        {"plain image", transparency, [] { return path(imageBrush(image())); }, false, {false, false, false}},
        {"masked brush, 1-bit mask", none, [] { return path(maskedBrush(imageWith(0, 1), solid({0, 1, 0}))); },
         false, {false, true, false}},
        {"masked brush, soft mask", transparency, [] { return path(maskedBrush(imageWith(0, 8), solid({0, 1, 0}))); },
         false, {true, true, true}},
        {"masked brush, sub-brush decides", [](CRendererTransform& t) { t.setRenderBrushType(eDOMSolidColorBrush, true); },
         [] { return path(maskedBrush(imageWith(0, 1), solid({0, 1, 0}))); }, false, {true, true, false}},
        {"masked brush, masked type ignored", [](CRendererTransform& t) { t.setIgnoreBrushType(eDOMMaskedBrush, true); },
         [] { return path(maskedBrush(imageWith(0, 8), solid({0, 1, 0}))); }, false, {false, false, false}},
        {"knockout group, complex groups", [](CRendererTransform& t) { t.setRenderComplexGroups(true); },
         [] { return tgroup(false, true); }, false, {true, true, true}},
        {"isolated group over transparency", [](CRendererTransform& t) { t.setRenderComplexGroups(true); },
         [] {
             auto g = tgroup(true, false);
             // Isolation matters here because the group itself is half transparent.
             g->setOpacity(0.5f);
             return g;
         },
         false, {true, true, true}},
        {"isolated canvas over transparency", [](CRendererTransform& t) { t.setRenderComplexGroups(true); },
         [] {
             auto c = createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, nullptr);
             // A canvas with the same opacity reports the same flags as the group above, but the
             // complex-group option does not select it.
             c->setOpacity(0.5f);
             return c;
         },
         false, {false, true, true}},
        {"group blending in CMYK", [](CRendererTransform& t) { t.setRenderComplexGroups(true); },
         [] { return tgroup(false, false, IDOMColorSpaceDeviceCMYK::create(f())); }, false, {true, true, true}},
        {"knockout group, nothing on", none, [] { return tgroup(false, true); }, false, {false, false, false}},
        {"group blending in sRGB", [](CRendererTransform& t) { t.setRenderComplexGroups(true); },
         [] { return tgroup(false, false, IDOMColorSpacesRGB::create(f())); }, false, {false, false, false}},
        {"visual tile above the limit", [](CRendererTransform& t) { t.setMaxVisualBrushTileSize(5); },
         [] { return path(visualBrush(group({path(solid({1, 0, 0}))}))); }, false, {true, true, false}},
        {"visual content with transparency", transparency,
         [] { return path(visualBrush(group({withOpacity(0.5f)}))); }, false, {true, true, true}},
        {"fsType 0x0004 restricted", [](CRendererTransform& t) { t.setRenderRestrictedFonts(true); },
         [] { return textIn(0x0004); }, false, {true, false, false}},
        {"fsType 0x000C restricted", [](CRendererTransform& t) { t.setRenderRestrictedFonts(true); },
         [] { return textIn(0x000C); }, false, {false, false, false}},
        {"fsType 0x0008 restricted", [](CRendererTransform& t) { t.setRenderRestrictedFonts(true); },
         [] { return textIn(0x0008); }, false, {false, false, false}},
        {"fsType 0x0002 unembeddable", [](CRendererTransform& t) { t.setRenderUnembeddableFonts(true); },
         [] { return textIn(0x0002); }, false, {true, false, false}},
        {"fsType 0x0208 unembeddable", [](CRendererTransform& t) { t.setRenderUnembeddableFonts(true); },
         [] { return textIn(0x0208); }, false, {true, false, false}},
        {"fsType 0x0008 unembeddable", [](CRendererTransform& t) { t.setRenderUnembeddableFonts(true); },
         [] { return textIn(0x0008); }, false, {false, false, false}},
        {"fsType 0x0100 unsubsettable", [](CRendererTransform& t) { t.setRenderUnsubsettableFonts(true); },
         [] { return textIn(0x0108); }, false, {true, false, false}},
        {"fsType 0x0002 without font options", none, [] { return textIn(0x0002); }, false, {false, false, false}},
        {"stroked char paths, stroke overprint", none, [] { return charPath(0, overprintedStroke(), nullptr); },
         false, {false, true, false}},
        {"clipping char paths over transparent content", transparency,
         [] { return charPath(1, nullptr, withOpacity(0.5f)); }, false, {true, true, true}},
        {"clipping char paths over opaque content", transparency,
         [] { return charPath(1, nullptr, path(solid({0, 1, 0}))); }, false, {false, true, false}},
        {"Type 3 run, Type 3 fonts on", [](CRendererTransform& t) { t.setRenderType3Fonts(true); },
         [] { return glyphs(solid({0, 0, 0}), type3Font({path(solid({0, 0, 1}))})); }, false, {true, true, false}},
        {"Type 3 run, nothing on", none,
         [] { return glyphs(solid({0, 0, 0}), type3Font({path(solid({0, 0, 1}))})); }, false, {false, true, false}},
        {"style simulations", [](CRendererTransform& t) { t.setRenderStyleSimulations(true); },
         [] {
             auto g = textIn(0x0008);
             // The font's embedding bits are the permissive ones from the rows above, so only the
             // simulation can cause the rendering.
             g->setStyleSimulations(1);
             return g;
         },
         false, {true, false, false}},
        {"tiling pattern over transparent content", transparency,
         [] { return path(tiling(group({withOpacity(0.5f)}))); }, false, {true, true, true}},
        {"callback asked last",
         [](CRendererTransform& t) { t.setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr); },
         [] { return path(solid({0, 1, 0})); }, false, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new renderer for each row, so options cannot leak from one row into the next.
        shared_ptr<CRendererTransform> t = renderer();
        c.options(*t);
        CRendererError e = rendererError([&] { EXPECT_EQ(decide(*t, c.node(), c.inKnockout), c.expected); });
        // The comparison ran inside the catcher; code 0 shows that it was reached and no error
        // ended it early.
        EXPECT_EQ(e.code, 0) << e.place << ":" << e.line << " " << e.text;
    }
}

// A group's blending space counts as the colour manager converts it: device
// spaces stand for their substitutes.
TEST(Decisions, GroupBlendSpacesAreJudgedByTheirSubstitutes) {
    shared_ptr<IColorManager> cm = IColorManager::create(f());
    struct CRestore {
        shared_ptr<IColorManager> cm;
        // The substitute is set on the colour manager and would stay in force for later tests. The
        // destructor puts sRGB back however the test ends.
        ~CRestore() { cm->setRGBSubstitute(IDOMColorSpacesRGB::create(f())); }
    } restore{cm};
    // The group holds opaque content and is neither isolated nor knockout, so its blending space
    // alone decides.
    auto decideIn = [](const shared_ptr<IDOMColorSpace>& space) {
        shared_ptr<CRendererTransform> t = renderer();
        t->setRenderComplexGroups(true);
        return decide(*t, tgroup(false, false, space)).render;
    };
    // Device RGB stands for sRGB here, which needs no rendering, while gray is a different space
    // and does.
    EXPECT_FALSE(decideIn(IDOMColorSpaceDeviceRGB::create(f())));
    EXPECT_TRUE(decideIn(IDOMColorSpaceDeviceGray::create(f())));
    cm->setRGBSubstitute(IDOMColorSpacescRGB::create(f()));
    // With scRGB as the substitute, device RGB turns into a space that has to be rendered. sRGB
    // itself is not substituted, so its answer stays the same.
    EXPECT_TRUE(decideIn(IDOMColorSpaceDeviceRGB::create(f())));
    EXPECT_FALSE(decideIn(IDOMColorSpacesRGB::create(f())));
}

TEST(Decisions, CharPathGroupsOfAnotherTypeAreRefused) {
    shared_ptr<CRendererTransform> t = renderer();
    // Types 0 and 1 are accepted in the table above; 2 must raise an error and not fall into one
    // of their branches.
    CRendererError e = rendererError([&] { decide(*t, charPath(2, nullptr, path(solid({0, 1, 0})))); });
    EXPECT_EQ(e.code, 2);
}

TEST(Decisions, HairlinesAreAtLeastOnePoint) {
    shared_ptr<CRendererTransform> t = renderer();
    // The minimum is one point, 1/72 inch, rounded up to whole pixels: 300 / 72 = 4.17 gives 5,
    // 600 / 72 = 8.33 gives 9, 72 / 72 gives exactly 1, and 73 / 72 just above 1 gives 2.
    for (auto [dpi, minimum] : {std::pair<uint32_t, int32_t>{300, 5}, {72, 1}, {600, 9}, {73, 2}}) {
        SCOPED_TRACE(dpi);
        t->setResolution(dpi);
        CRendererParameters p = t->copyParameters();
        CTransformState state;
        // Page units are 1/96 inch, so 300 dpi gives a scale of 3.125 pixels per unit.
        const double s = dpi / 96.0;
        // Scales the whole matrix of a fresh state, which has no offset, so that page units map
        // straight to device pixels.
        for (int i = 0; i < 6; ++i) state.transform[i] *= s;
        // The mark has no width and no height, so the size that comes back is purely the enforced
        // minimum.
        CDeviceRect r = t->getDeviceBounds(p, path(solid({0, 0, 0}), {10, 20, 0, 0}), state);
        EXPECT_EQ(r.width, minimum);
        EXPECT_EQ(r.height, minimum);
        // Widening must not move the start: at 300 dpi, 10 units lie at 31.25, and the rectangle
        // begins at 31.
        EXPECT_EQ(r.x, int32_t(std::floor(10 * s)));
        // Wide marks keep their extent: floor of the start to ceiling of the end.
        r = t->getDeviceBounds(p, path(solid({0, 0, 0}), {10.5, 0, 100, 100}), state);
        // At 300 dpi the mark runs from 32.81 to 345.31, so it covers pixels 32 up to 346 and is
        // 314 wide.
        EXPECT_EQ(r.width, int32_t(std::ceil(110.5 * s) - std::floor(10.5 * s)));
    }
}

// needsRendering changes nothing but "HadTransparency", which it sets only
// when a node that would be rendered involved transparency.
TEST(Decisions, NeedsRenderingChangesNothingButHadTransparency) {
    struct Case {
        const char* what;
        Options options;
        bool renders;
        bool had;
    };
    // The first row has transparent content but no rendering, so the property stays absent. In the
    // last row the brush type selects the node, yet the property is set, because the selected node
    // is half transparent.
    const Case cases[] = {
        {"nothing on", none, false, false},
        {"transparency", transparency, true, true},
        {"solid colours", [](CRendererTransform& t) { t.setRenderBrushType(eDOMSolidColorBrush, true); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<CRendererTransform> t = renderer();
        c.options(*t);
        auto half = withOpacity(0.5f);
        auto inner = group({half});
        auto fm = form({path(solid({1, 0, 0}), {0, 0, 5, 5})});
        // The form is placed by an instance, so a walk that unpacked it would replace this child
        // by the form's content.
        auto instance = IDOMFormInstance::create(f(), fm, CTransformMatrix<double>());
        auto p = page({inner, instance, path(solid({0, 0, 1}))});
        uint64_t before = 0, after = 0;
        // The hash is taken over the tree before and after the question; equal values show that
        // probing left the content as it was. The property is not part of what the hash sees,
        // since it may appear in between.
        ASSERT_TRUE(hashDOMNode(p, true, true, &before));
        EXPECT_EQ(t->needsRendering(p), c.renders);
        ASSERT_TRUE(hashDOMNode(p, true, true, &after));
        EXPECT_EQ(before, after);
        EXPECT_EQ(kids(p).size(), 3u);
        EXPECT_EQ(kids(p)[1].get(), instance.get());  // forms are probed, never unpacked
        // The marks for rendered nodes belong to a build; a mere question must not leave them
        // behind on the page, on a group or on the selected path.
        for (const auto& n : std::initializer_list<shared_ptr<IDOMNode>>{p, inner, half})
            EXPECT_FALSE(getNodeBit(*n, kRenderedBit) || getNodeBit(*n, kContainsRenderedBit));
        PValue v;
        // Tests whether the property exists at all, not what value it holds.
        EXPECT_EQ(p->getProperty("HadTransparency", v), c.had);
    }
    // A null node is refused with an error and is not answered with false.
    EXPECT_EQ(rendererError([] { renderer()->needsRendering(nullptr); }).code, 16);
}

TEST(Decisions, BlendSpaceCheckTreatsTransparencyAsRendered) {
    auto make = [](const shared_ptr<IDOMColorSpace>& space) {
        // The page holds a half-transparent path but no option asks for transparency, so rendering
        // can only come from the check of the page group's space.
        auto p = page({withOpacity(0.5f)});
        p->setPageGroup(IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr,
                                                      kDOMBlendModeNormal, space, false, false));
        return p;
    };
    shared_ptr<CRendererTransform> t = renderer();
    EXPECT_FALSE(t->needsRendering(make(IDOMColorSpaceDeviceCMYK::create(f()))));
    // The same transform is used before and after, so this option is the only difference between
    // the two CMYK answers.
    t->setBlendSpaceCheck(true);
    EXPECT_TRUE(t->needsRendering(make(IDOMColorSpaceDeviceCMYK::create(f()))));
    // The check does not select transparency as such: the same page blending in device RGB still
    // needs no rendering.
    EXPECT_FALSE(t->needsRendering(make(IDOMColorSpaceDeviceRGB::create(f()))));
}

TEST(Decisions, InBuildModeRenderedNodesAreNotDescended) {
    shared_ptr<CRendererTransform> t = renderer();
    // At 96 dpi one page unit is one pixel, so the rectangles below can be read as device pixels.
    t->setResolution(96);
    t->setRenderTransparency(true);
    auto inner = path(solid({1, 0, 0}), {0, 0, 10, 10});
    auto g = tgroup(false, false);
    g->appendChild(inner);
    g->setOpacity(0.5f);
    // A transparent mark over pending render content joins it even when nothing selects it.
    auto over = path(solid({0, 1, 0}), {5, 5, 10, 10});
    // The blend mode makes the path depend on what lies beneath, and its area from 5 to 15
    // overlaps the inner path's area from 0 to 10.
    over->setBlendMode(2);
    auto p = page({g, over}, 100, 100);
    CRendererParameters params = t->copyParameters();
    // Changes only the copied parameters. With the option off, the callback is what selects nodes,
    // and it accepts transparency groups alone.
    params.renderTransparency = false;
    params.renderCallback = [](void*, const shared_ptr<IDOMNode>& n) { return n->getNodeType() == eDOMTransparencyGroupNode; };
    CTransformState state;
    CRenderExtraInfo info;
    state.userValue = uint64_t(reinterpret_cast<uintptr_t>(&info));
    state.clipRect = RectTmpl<double>(0, 0, 100, 100);
    // The clip rectangle counts only together with this flag; here it is the size of the page.
    state.hasClip = true;
    CRenderList list;
    bool had = false;
    t->buildRenderList(params, p, list, state, had);
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]->holds(g.get()));
    EXPECT_TRUE(list[0]->holds(over.get()));
    // The inner path is painted as part of its group. Entered or marked on its own as well, it
    // would be handled twice.
    EXPECT_FALSE(list[0]->holds(inner.get()));
    EXPECT_FALSE(getNodeBit(*inner, kRenderedBit));
    EXPECT_TRUE(had);
    // The path over the group joined last, so the entry now reaches up to it in painting order.
    EXPECT_EQ(list[0]->topNode.get(), over.get());
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Nesting has a limit somewhere between 900 and 5000 levels. Beyond it the walk must end with an
// error that can be caught, because running out of stack would end the whole test program.
TEST(Decisions, DeepNestingIsRefusedNotOverflowed) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setRenderTransparency(true);
    auto chain = [](int depth) {
        // Opacity 1 leaves nothing to render, so false for the shorter chain means that the walk
        // got to the end and not that it stopped early.
        shared_ptr<IDOMNode> inner = withOpacity(1.0f);
        for (int i = 0; i < depth; ++i) inner = group({inner});
        return page({inner});
    };
    EXPECT_FALSE(t->needsRendering(chain(900)));
    CRendererError e = rendererError([&] { t->needsRendering(chain(5000)); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Content nested too deeply");
    // A visual brush whose content holds itself through a chain of brushes ends the same way.
    auto p = path(solid({0, 1, 0}));
    auto v = visualBrush(group({p}));
    // Now the path is filled by a brush that contains the path, so following the content never
    // reaches an end by itself; the same depth limit has to stop it.
    p->setFill(v);
    e = rendererError([&] { t->needsRendering(page({path(v)})); });
    EXPECT_EQ(e.code, 99);
    // Without this the path and the brush would own each other through their counted pointers, and
    // neither would be freed.
    p->setFill(solid({0, 1, 0}));  // break the cycle
}

TEST(Decisions, TheWalkAsksTheAbortObject) {
    // No render option is set, so code 15 shows that the walk asks the abort object even when none
    // of the nodes would be selected.
    shared_ptr<CRendererTransform> t = renderer(makeObject<CTestAbort>(3));
    CRendererError e = rendererError([&] { t->needsRendering(page({group({path(solid({0, 1, 0}))})})); });
    EXPECT_EQ(e.code, 15);
}

}  // namespace
}  // namespace TulnOrvo::test
