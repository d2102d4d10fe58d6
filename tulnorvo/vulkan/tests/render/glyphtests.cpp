// Glyph runs on the GPU from hand-built pages: real TrueType, CFF-flavoured
// OpenType and CID-keyed CFF fonts against a CPU reference of their outlines
// (the font library's FreeType outlines) through the same span shapes; the
// glyph-shape cache; placement on whole pixels; style simulations; the CJK
// test; Type 3 glyphs from content and from image masks.
#include <cmath>
#include <functional>

#include "domclassids.h"
#include "domderivedimages.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "rendertestsupport.h"
#include "domstroker.h"
#include "vkrcolour.h"
#include "vkrglyphs.h"
#include "vkrscene.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

using KPL::CTransformMatrix;
using KPL::RectTmpl;

shared_ptr<KPL::IDOMFontOpenType> fontOf(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) throw std::runtime_error("missing font file");
    auto stream = KPL::IInputStream::createFromMemory(factory(), bytes.data(), int32_t(bytes.size()), true, false);
    return KPL::IDOMFontOpenType::create(factory(), stream);
}

shared_ptr<KPL::IDOMFontOpenType> fileFont(const std::string& path) { return fontOf(KPL::test::readFile(path)); }

shared_ptr<KPL::IDOMFontOpenType> cidKeyedCFF() {
    return fontOf(KPL::samples::makeTestOpenTypeCFF(factory(), KPL::samples::makeTestCFF(factory(), true), 4));
}

shared_ptr<KPL::IDOMGlyphs> run(const shared_ptr<KPL::IDOMFont>& font, const std::string& text, double em,
                                double x, double y, const shared_ptr<KPL::IDOMBrush>& fill, int32_t simulations = 0,
                                const CTransformMatrix<double>& transform = CTransformMatrix<double>()) {
    KPL::KPLString unicode;
    for (char c : text) unicode.push_back(char16_t(c));
    return KPL::IDOMGlyphs::create(factory(), unicode, em, KPL::PointTmpl<double>(x, y), fill, font, 0, simulations,
                                   transform, nullptr, 1.0f);
}

// What the run should cover: each glyph's outline under its outline matrix,
// scan-converted under the linear matrix, at its rounded pen position.
void referenceGlyphs(CReference& ref, const shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformMatrix<double>& m,
                     const std::vector<double>& colour) {
    auto library = KPL::IFontLibrary::create(factory());
    KPL::DOMGlyphDataVector records;
    glyphs->getGlyphs(records);
    CTransformMatrix<double> linear = m;
    linear.dx = linear.dy = 0;
    double pen = glyphs->getOriginX();
    const int32_t sims = glyphs->getStyleSimulations();
    for (KPL::IDOMGlyph::Data g : records) {
        double du = 0, dv = 0;
        if (sims == 0) {
            du = g.uOffset, dv = g.vOffset;
            g.uOffset = g.vOffset = 0;
        }
        const double em = glyphs->getFontRenderingEmSize();
        auto outline = [&] {
            shared_ptr<KPL::IDOMPathNode> o;
            library->getGlyphOutline(o, glyphs->getFont()->getFontSource(), 0, g.glyphIndex);
            return o;
        }();
        auto geometry = KPL::IDOMPathGeometry::create(
            factory(), outline->getGeometry()->getFigures(),
            KPL::glyphPlacementMatrix(em, g, KPL::PointTmpl<double>(0, 0), sims, false), KPL::eDOMFillNonZero);
        auto shape = renderer().makeShapeFromGeometry(geometry, linear, 96.0f, 1);
        if (sims == 2 || sims == 3) {
            // Bold: the outline also stroked, 0.02 em wide, mitred, flat caps.
            shared_ptr<KPL::IDOMPathGeometry> stroke;
            EXPECT_TRUE(KPL::generateStrokeGeometry(stroke, geometry, linear, em * 0.02, 10.0, 1, 0.0, KPL::DOMDashArray(),
                                                    KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat, KPL::eDOMLineCapFlat,
                                                    KPL::eDOMLineCapFlat, factory()));
            shape->unite(renderer().makeShapeFromGeometry(stroke, linear, 96.0f, 1));
        }
        const double px = pen + du * em, py = glyphs->getOriginY() - dv * em;
        shape->offset(int32_t(std::llround(m.dx + px * m.xx + py * m.yx)), int32_t(std::llround(m.dy + px * m.xy + py * m.yy)));
        ref.fill(shape, colour);
        pen += g.advance * em;
    }
}

CRenderOptions grayPage() {
    CRenderOptions o;
    o.process = gray();
    return o;
}

}  // namespace

TEST(VornGlyphs, RealFontsAgainstTheirOutlines) {
    struct CFont {
        const char* name;
        shared_ptr<KPL::IDOMFontOpenType> font;
        std::string text;
    };
    const CFont fonts[] = {
        {"TrueType", fileFont(KPL::test::dejaVuSans()), "Rag&Qy"},
        {"CFF-flavoured OpenType", fileFont(KPL::test::nimbusSans()), "Rag&Qy"},
        {"CID-keyed CFF", cidKeyedCFF(), "AB A"},
    };
    for (const CFont& f : fonts) {
        SCOPED_TRACE(f.name);
        auto glyphs = run(f.font, f.text, 23.7, 4.3, 30.6, solid(gray(), {0}));
        auto p = page(160, 40);
        p->appendChild(glyphs);
        CRendered out = render(p, 160, 40, grayPage());
        CReference want(160, 40, 1);
        referenceGlyphs(want, glyphs, CTransformMatrix<double>(), {0});
        EXPECT_EQ(countDifferences(out, want, 1, f.name), 0u);
        // Something was drawn.
        uint32_t dark = 0;
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 160; ++x) dark += out.sample(x, y, 0) == 0 ? 1 : 0;
        EXPECT_GT(dark, 50u);
    }
}

TEST(VornGlyphs, ShapesAreMadeOncePerGlyphAndMatrix) {
    CVulkanRenderer& r = renderer();
    auto font = fileFont(KPL::test::dejaVuSans());
    auto page1 = page(200, 40);
    page1->appendChild(run(font, "abcab", 17.3, 3.2, 20.1, solid(gray(), {0})));
    const auto before = r.getGlyphShapeCounts();
    render(page1, 200, 40, grayPage());
    const auto first = r.getGlyphShapeCounts();
    // a, b, c made; the repeated a and b found.
    EXPECT_EQ(first.made - before.made, 3u);
    EXPECT_EQ(first.hits - before.hits, 2u);
    // Moved by a fraction of a pixel, on another page: nothing is made.
    auto page2 = page(200, 40);
    page2->appendChild(run(font, "cab", 17.3, 50.77, 31.4, solid(gray(), {0})));
    render(page2, 200, 40, grayPage());
    const auto second = r.getGlyphShapeCounts();
    EXPECT_EQ(second.made, first.made);
    EXPECT_EQ(second.hits - first.hits, 3u);
    // Rotated: new shapes.
    auto page3 = page(200, 200);
    page3->appendChild(run(font, "ab", 17.3, 0, 0, solid(gray(), {0}), 0, CTransformMatrix<double>(0, 1, -1, 0, 100, 50)));
    render(page3, 200, 200, grayPage());
    EXPECT_EQ(r.getGlyphShapeCounts().made - second.made, 2u);
}

TEST(VornGlyphs, OriginsAreRoundedHalvesAwayFromZero) {
    auto font = fileFont(KPL::test::dejaVuSans());
    auto clip = KPL::IDOMShape::create(factory(), 96.0f, RectTmpl<int>(-100, -100, 400, 400));
    struct CCase {
        double x;
        int32_t want;
    };
    int32_t atZero = 0;
    for (const CCase c : {CCase{0.0, 0}, CCase{10.5, 11}, CCase{-10.5, -11}, CCase{10.49, 10}}) {
        COpenTypeHandler handler(factoryRef(), renderer());
        std::vector<CVkRPlacedShape> out;
        CTransformState state;
        handler.renderGlyphs(run(font, "H", 20, c.x, 30, solid(gray(), {0})), state, clip, out);
        ASSERT_EQ(out.size(), 1u);
        if (c.x == 0.0) atZero = out[0].x;
        EXPECT_EQ(out[0].x - atZero, c.want) << c.x;
        EXPECT_EQ(out[0].y, 30);
    }
}

TEST(VornGlyphs, StyleSimulationsAndClips) {
    auto font = fileFont(KPL::test::dejaVuSans());
    // The ink of each simulation: bold strokes the outlines with the fill.
    std::vector<uint64_t> ink;
    for (int32_t sims : {0, 1, 2, 3}) {
        SCOPED_TRACE(sims);
        auto glyphs = run(font, "Hm", 30, 5.4, 32.2, solid(gray(), {0}), sims);
        auto p = page(80, 40);
        p->appendChild(glyphs);
        CRendered out = render(p, 80, 40, grayPage());
        CReference want(80, 40, 1);
        referenceGlyphs(want, glyphs, CTransformMatrix<double>(), {0});
        EXPECT_EQ(countDifferences(out, want, 1, "simulated"), 0u);
        uint64_t sum = 0;
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 80; ++x) sum += 255 - out.sample(x, y, 0);
        ink.push_back(sum);
    }
    // Visibly bold: an em of 30 stroked 0.6 wide adds a tenth or more.
    EXPECT_GT(double(ink[2]), double(ink[0]) * 1.1);
    EXPECT_GT(double(ink[3]), double(ink[1]) * 1.1);
    // Glyphs wholly outside the run's clip add nothing, not even the opacity mask.
    auto glyphs = run(font, "Hm", 30, 5.4, 32.2, solid(gray(), {0}));
    glyphs->setClip(rectGeometry(60, 0, 10, 10));
    auto p = page(80, 40);
    p->appendChild(glyphs);
    EXPECT_TRUE(itemTypes(*buildScene(p, 80, 40, gray())).empty());
}

TEST(VornGlyphs, TheCJKTest) {
    COpenTypeHandler handler(factoryRef(), renderer());
    EXPECT_TRUE(handler.isCJKFont(fileFont(KPL::test::wqyMicroHeiTTC()), 0));
    EXPECT_FALSE(handler.isCJKFont(fileFont(KPL::test::dejaVuSans()), 0));
    EXPECT_FALSE(handler.isCJKFont(fileFont(KPL::test::nimbusSans()), 0));
    EXPECT_FALSE(handler.isCJKFont(cidKeyedCFF(), 0));
}

namespace {

class CName : public KPL::IDOMGlyphName {
public:
    explicit CName(const char* n) : m_name(n) {}
    const KPL::KPLSysString& getName() const override { return m_name; }

private:
    KPL::KPLSysString m_name;
};

struct CType3Rig {
    shared_ptr<KPL::ISession> session = KPL::createSession(factory());
    shared_ptr<KPL::IDOMType3Font> font;

    explicit CType3Rig(std::initializer_list<double> fm = {0.001, 0, 0, 0.001, 0, 0}) {
        auto d = TulnOrvo::IPDFDictionary::create(factory(), 4);
        auto m = TulnOrvo::IPDFArray::create(0, false);
        for (double v : fm) m->append(TulnOrvo::createPDFNumber(v));
        d->put("FontMatrix", m);
        KPL::IDOMType3Font::Data record;
        record.fontDictionary = d;
        record.tempStore = session->getTempStore();
        record.factory = factory();
        font = KPL::createInstance<KPL::IDOMType3Font>(factory(), KPL::DOMClassID::CDOMType3Font, &record);
    }
    // A glyph of code point c whose content is the node (ems, y up: the
    // FontMatrix is applied when the content is recorded).
    void add(char c, uint16_t id, const shared_ptr<KPL::IDOMNode>& content, RectTmpl<double> box) {
        KPL::IDOMGlyph::Data d;
        d.glyphIndex = id;
        d.unicode = KPL::U32String(1, char32_t(c));
        d.bounds = box;
        d.advance = 1.0;
        d.fontAdvance = 1.0;
        const char name[2] = {c, 0};
        d.glyphName = KPL::makeObject<CName>(name);
        auto glyph = KPL::IDOMGlyph::create(factory(), d);
        if (content) glyph->appendChild(content);
        font->addGlyph(glyph);
    }
};

}  // namespace

TEST(VornGlyphs, Type3GlyphsFromContentAndFromImageMasks) {
    CType3Rig rig;
    // 'a': a rectangle of 0.2 to 0.6 em across, 0 to 0.5 em up, filled red
    // (the run's fill paints it); 'b': a 2 x 2 image mask over 0..0.8 em.
    rig.add('a', 1, filled(rectGeometry(0.2, 0, 0.4, 0.5), solid(rgb(), {1, 0, 0})), RectTmpl<double>(0.2, 0, 0.4, 0.5));
    std::vector<uint8_t> maskBits = {0x80, 0x40};  // 1 0 / 0 1
    auto mask = KPL::IDOMTrivialImage::create(factory(), gray(), 2, 2, 1, 1, maskBits.data(), 2, 0, KPL::eDITRaw);
    auto stencil = KPL::IDOMMaskedBrush::create(factory(), mask, solid(gray(), {0}), RectTmpl<double>(0, 0, -1, -1),
                                                RectTmpl<double>(0, 0, 0.8, 0.8), CTransformMatrix<double>(), 1.0f, {},
                                                nullptr, nullptr);
    rig.add('b', 2, filled(rectGeometry(0, 0, 0.8, 0.8), stencil), RectTmpl<double>(0, 0, 0.8, 0.8));
    // 'e': an empty group covers nothing.
    rig.add('e', 3, KPL::IDOMGroup::create(factory(), CTransformMatrix<double>(), nullptr), RectTmpl<double>(0, 0, 0.5, 0.5));

    const double em = 20;
    auto glyphs = run(rig.font, "aeb", em, 10, 30, solid(gray(), {0}));
    auto p = page(80, 40);
    p->appendChild(glyphs);
    const auto before = renderer().getGlyphShapeCounts();
    CRendered out = render(p, 80, 40, grayPage());
    CReference want(80, 40, 1);
    // a at pen 0: x 10 + [4, 12), y 30 - [0, 10).
    for (uint32_t y = 20; y < 30; ++y)
        for (uint32_t x = 14; x < 22; ++x) want.at(x, y, 0) = 0;
    // b at pen 2 em (40 units): the mask's 8 x 8-pixel cells; its first row
    // lies at the glyph's bottom (glyph space has y up).
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            if ((x < 8) != (y < 8)) want.at(50 + x, 14 + y, 0) = 0;
    if (countDifferences(out, want, 1, "type 3") != 0) {
        for (uint32_t y = 10; y < 32; ++y) {
            std::string line;
            for (uint32_t x = 8; x < 70; ++x) line += out.sample(x, y, 0) == 0 ? '#' : '.';
            printf("%2u %s\n", y, line.c_str());
        }
        ADD_FAILURE();
    }
    // a and b were walked (the empty e is walked again each time, never cached).
    const auto after = renderer().getGlyphShapeCounts();
    render(p, 80, 40, grayPage());
    const auto again = renderer().getGlyphShapeCounts();
    EXPECT_EQ(again.hits - after.hits, 2u);
    EXPECT_EQ(after.made - before.made, 2u);
    EXPECT_EQ(again.made, after.made);
    // A colour brush other than solid, null or masked is refused.
    CType3Rig bad;
    bad.add('g', 1, filled(rectGeometry(0, 0, 0.5, 0.5), functionBasedBrush()), RectTmpl<double>(0, 0, 0.5, 0.5));
    auto badPage = page(40, 40);
    badPage->appendChild(run(bad.font, "g", em, 10, 30, solid(gray(), {0})));
    EXPECT_EQ(caught([&] { buildScene(badPage, 40, 40, gray()); }).text,
              "Internal Error: Unexpected brush type while rendering type 3 glyph");
    // Sideways and simulated runs are refused.
    auto simulated = page(40, 40);
    simulated->appendChild(run(rig.font, "a", em, 10, 30, solid(gray(), {0}), 1));
    EXPECT_EQ(caught([&] { buildScene(simulated, 40, 40, gray()); }).text,
              "Internal Error, cannot render style simulated type 3 glyphs");
}

TEST(VornGlyphs, Type3GlyphBoxesAreSnappedToWholeUnits) {
    const CTransformMatrix<double> fm(1.0 / 1024, 0, 0, 1.0 / 1024, 0, 0);
    const RectTmpl<double> box = CType3Handler::snapGlyphBox(RectTmpl<double>(0.2004, 0, 0.4, 0.5), fm);
    // 205.2 to 614.8 and 0 to 512 units: 204 to 616 and -1 to 513.
    EXPECT_EQ(box.x * 1024, 204);
    EXPECT_EQ(box.y * 1024, -1);
    EXPECT_EQ((box.x + box.width) * 1024, 616);
    EXPECT_EQ((box.y + box.height) * 1024, 513);
    // A FontMatrix that cannot be inverted leaves the box.
    const RectTmpl<double> same = CType3Handler::snapGlyphBox(RectTmpl<double>(1, 2, 3, 4), CTransformMatrix<double>(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(same.x, 1);
    EXPECT_EQ(same.width, 3);
}

TEST(VornGlyphs, RunsThroughOpacityMasksAndTranslucentFills) {
    auto font = cidKeyedCFF();
    // The CID font's A is a square: two of them, half-opaque black over white.
    auto glyphs = run(font, "AA", 20, 2, 22, solid(gray(), {0}, 0.5f));
    auto p = page(60, 30);
    p->appendChild(glyphs);
    CRendered out = render(p, 60, 30, grayPage());
    CReference want(60, 30, 1);
    referenceGlyphs(want, glyphs, CTransformMatrix<double>(), {0.5});
    EXPECT_EQ(countDifferences(out, want, 1, "translucent"), 0u);
    // A luminosity mask of a 0.25 gray: the run at a quarter.
    auto content = group(1.0f, 1, true, false, gray());
    content->appendChild(filled(rectGeometry(0, 0, 60, 30), solid(gray(), {0.25f})));
    auto maskedRun = run(font, "AA", 20, 2, 22, solid(gray(), {0}));
    maskedRun->setOpacityMask(
        KPL::IDOMSoftMaskBrush::create(factory(), content, KPL::IDOMSoftMaskBrush::eLuminosity, CTransformMatrix<double>(), nullptr, nullptr));
    auto q = page(60, 30);
    q->appendChild(maskedRun);
    auto types = itemTypes(*buildScene(q, 60, 30, gray()));
    EXPECT_NE(std::find(types.begin(), types.end(), int32_t(kVkRSoftMaskItem)), types.end());
    CReference quarter(60, 30, 1);
    referenceGlyphs(quarter, maskedRun, CTransformMatrix<double>(), {0.75});
    EXPECT_EQ(countDifferences(render(q, 60, 30, grayPage()), quarter, 1, "masked"), 0u);
}

// A run filled by a gradient paints it in its glyphs alone, opaque or
// through its stop alphas: a black gradient as the black run, one at alpha
// 0.5 as the run at half.
TEST(VornGlyphs, RunsFilledByGradients) {
    auto font = cidKeyedCFF();
    for (float alpha : {1.0f, 0.5f}) {
        SCOPED_TRACE(alpha);
        auto g = KPL::createInstance<KPL::IDOMLinearGradientBrush>(factory());
        g->addStop(KPL::IDOMGradientStop::create(factory(), colour(gray(), {0}, alpha), 0.0));
        g->addStop(KPL::IDOMGradientStop::create(factory(), colour(gray(), {0}, alpha), 1.0));
        g->setEndPoint(KPL::PointTmpl<double>(60, 0));
        auto glyphs = run(font, "AA", 20, 2, 22, g);
        auto p = page(60, 30);
        p->appendChild(glyphs);
        CReference want(60, 30, 1);
        referenceGlyphs(want, glyphs, CTransformMatrix<double>(), {1.0 - alpha});
        EXPECT_EQ(countDifferences(render(p, 60, 30, grayPage()), want, 1, "gradient"), 0u);
    }
}

TEST(VornGlyphs, ARunOfOneColourIsOneDraw) {
    CVulkanDevice& device = const_cast<CVulkanDevice&>(renderer().getDevice());
    VornTest::CScopedEnv sequential("ORVO_VORN_NO_THREADS", "1");
    auto font = fileFont(KPL::test::dejaVuSans());
    // Glyphs repeat, so that shared cached shapes are among them; the last
    // run is partly clipped by the page.
    auto black = run(font, "Rag&Qy Rag&Qy", 15.2, 2.3, 20.6, solid(gray(), {0}));
    auto grey = run(font, "abab", 15.2, 150.7, 20.6, solid(gray(), {0.5f}));
    auto again = run(font, "Qyab", 15.2, 175.1, 36.2, solid(gray(), {0}));
    auto p = page(200, 40);
    for (const auto& r : {black, grey, again}) p->appendChild(r);
    CReference want(200, 40, 1);
    referenceGlyphs(want, black, CTransformMatrix<double>(), {0});
    referenceGlyphs(want, grey, CTransformMatrix<double>(), {0.5});
    referenceGlyphs(want, again, CTransformMatrix<double>(), {0});
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "transparency road" : "opaque road");
        renderer().setForceTransparencyRoad(forced);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdDrawIndexed> draws(device.functions);
        VornTest::DeviceHook<&CVulkanDeviceFunctions::cmdPushConstants> pushes(device.functions);
        CRendered out = render(p, 200, 40, grayPage());
        renderer().setForceTransparencyRoad(false);
        EXPECT_EQ(draws.calls(), 3);
        // One colour push a run (the transparency road adds its full-area passes').
        if (!forced) { EXPECT_EQ(pushes.calls(), 3); }
        EXPECT_EQ(countDifferences(out, want, 0, "runs"), 0u);
    }
}

TEST(VornGlyphs, TheRunClipIsMadeInTheGivenScanModeAndCutsTheClip) {
    CVulkanRenderer& r = renderer();
    auto& cache = r.getCaches().shapes;
    auto glyphs = run(cidKeyedCFF(), "ab", 12.0, 3.0, 20.0, solid(gray(), {0}));
    auto clip = KPL::IDOMShape::create(factory(), 96.0f, RectTmpl<int>(0, 0, 40, 40));
    CTransformState state;
    state.transform = CTransformMatrix<double>(1.25, 0, 0, 1.25, 0.375, 0.125);

    // Without a clip geometry the clip itself comes back.
    EXPECT_EQ(r.getClipForGlyphs(glyphs, clip, state, 0).get(), clip.get());

    glyphs->setClip(rectGeometry(2.5, 3.5, 50.25, 9.75));
    const uint64_t before = cache.getCount();
    auto plain = r.getClipForGlyphs(glyphs, clip, state, 0);
    EXPECT_EQ(cache.getCount(), before + 1);
    const RectTmpl<int32_t> b = plain->getPixelBounds();
    // The rectangle spans device x 3.5 to 66.3 and y 4.5 to 16.7.
    EXPECT_TRUE(b.x == 3 || b.x == 4) << b.x;
    EXPECT_TRUE(b.y == 4 || b.y == 5) << b.y;
    EXPECT_EQ(b.x + b.width, 40);  // cut by the clip
    EXPECT_GE(b.y + b.height, 16);
    EXPECT_LE(b.y + b.height, 17);
    // The scan mode is part of the shape's cache key.
    r.getClipForGlyphs(glyphs, clip, state, 1);
    EXPECT_EQ(cache.getCount(), before + 2);
    r.getClipForGlyphs(glyphs, clip, state, 1);
    EXPECT_EQ(cache.getCount(), before + 2);

    EXPECT_EQ(caught([&] { r.getClipForGlyphs(nullptr, clip, state, 0); }).code, 16);
    EXPECT_EQ(caught([&] { r.getClipForGlyphs(glyphs, nullptr, state, 0); }).code, 16);
}

// An isolated group of opaque runs needs no group: its runs become items of
// the page; a run that overprints, is translucent or blends keeps the group.
TEST(VornGlyphs, GroupsOfOpaqueRunsAreFlattened) {
    auto intercepts = CVkRColourIntercepts::create(factory(), false, rgb());
    const KPL::CKPLVector<KPL::KPLSysString> none{};
    auto font = fileFont(KPL::test::dejaVuSans());
    struct CCase {
        const char* what;
        std::function<void(KPL::IDOMGlyphs&)> change;
        bool flattened;
    };
    const CCase cases[] = {
        {"opaque", [](KPL::IDOMGlyphs&) {}, true},
        {"overprint", [](KPL::IDOMGlyphs& g) { g.setOverprint(true); }, false},
        {"opacity", [](KPL::IDOMGlyphs& g) { g.setOpacity(0.5f); }, false},
        {"blend mode", [](KPL::IDOMGlyphs& g) { g.setBlendMode(2); }, false},
    };
    for (const CCase& c : cases) {
        auto glyphs = run(font, "Rag", 12.0, 3.0, 20.0, solid(rgb(), {1, 0, 0}));
        c.change(*glyphs);
        auto g = group(1.0f, 1, true, false);
        g->appendChild(glyphs);
        auto p = page(32, 32);
        p->appendChild(g);
        auto scene = CVkRScene::build(renderer(), p, rgb(), intercepts, none, none, 32, 32,
                                      RectTmpl<double>(0, 0, 32, 32), 0, nullptr, 0);
        ASSERT_FALSE(scene->isEmpty()) << c.what;
        bool grouped = false;
        for (CVkRSceneItem* item = scene->getFirstItem(); item; item = item->next)
            grouped = grouped || item->getType() == kVkRGroupItem;
        EXPECT_EQ(grouped, !c.flattened) << c.what;
    }
}
