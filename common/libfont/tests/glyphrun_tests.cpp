// Glyph runs: flattening, validation and bounds through the font library,
// the glyphs node's attributes and cache, single glyphs, hashing and dumps.
#include <cmath>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domdump.h"
#include "domgroup.h"
#include "domhashing.h"
#include "dompath.h"
#include "glyphsclusters.h"
#include "libfonttest.h"

namespace KPL::test {
namespace {

class GlyphRunTest : public LibraryTest {
protected:
    // The base fixture is built first, so its font helpers can already be used in this
    // initialiser.
    GlyphRunTest() : m_dejavu(fontFile(dejaVuSans())) {}

    // Builds a run at em size 10 with its origin at (5, 20), an identity transform and full
    // opacity; the numbers 5, 20 and 10 in the expectations below come from here. Simulations are
    // 1 for italic, 2 for bold and 3 for both; an odd bidi level means right to left. Without a
    // font argument the run shares the fixture's font.
    shared_ptr<IDOMGlyphs> run(const char16_t* text, const char* indices, int32_t simulations = 0,
                               uint8_t bidi = 0, shared_ptr<IDOMFont> useFont = nullptr) {
        shared_ptr<IDOMGlyphs> g = IDOMGlyphs::create(f(), kplStr(text), 10.0, {5, 20}, nullptr,
                                                      useFont ? useFont : shared_ptr<IDOMFont>(m_dejavu), 0,
                                                      simulations, CTransformMatrix<double>(), nullptr, 1.0f);
        g->setIndices(sysStr(indices));
        g->setBidiLevel(bidi);
        return g;
    }
    DOMGlyphDataVector glyphs(const shared_ptr<IDOMGlyphs>& g) {
        DOMGlyphDataVector r;
        g->getGlyphs(r);
        return r;
    }
    // The advance the font itself gives, in em units, before any adjustment by the run's indices
    // or simulations.
    double advanceOf(char32_t c) {
        IDOMGlyph::Data m;
        lib().getGlyphMetrics(m_dejavu, 0, lib().getGlyphIndexForUnicode(m_dejavu, 0, c), m);
        return m.advance;
    }
    uint16_t glyphOf(char32_t c) { return lib().getGlyphIndexForUnicode(m_dejavu, 0, uint32_t(c)); }

    shared_ptr<IDOMFontOpenType> m_dejavu;
};

// With no indices, each character is its own cluster: the glyph comes from the character map, and
// its advance stays the font's.
TEST_F(GlyphRunTest, TextWithoutIndicesUsesTheCharacterMap) {
    DOMGlyphDataVector r = glyphs(run(u"AB", ""));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].glyphIndex, glyphOf('A'));
    EXPECT_EQ(r[1].glyphIndex, glyphOf('B'));
    EXPECT_EQ(r[0].unicode, U"A");
    EXPECT_EQ(r[1].unicode, U"B");
    EXPECT_DOUBLE_EQ(r[0].advance, advanceOf('A'));
    EXPECT_FALSE(r[0].isAdjusted);
}

TEST_F(GlyphRunTest, ClusterMapsAndEntries) {
    // The prefix (2:1) joins two code units to one glyph, which then carries both characters.
    DOMGlyphDataVector r = glyphs(run(u"fi", "(2:1)43"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, 43);
    EXPECT_EQ(r[0].unicode, U"fi");
    r = glyphs(run(u"x", "(1:2)10;11"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].glyphIndex, 10);
    EXPECT_EQ(r[1].glyphIndex, 11);
    // With one character spread over two glyphs, neither can claim it, so both are left without
    // text.
    EXPECT_TRUE(r[0].unicode.empty() && r[1].unicode.empty());
    // An empty index falls back to the character map, and the advance is in hundredths of an em:
    // 50 becomes 0.5. Giving an advance marks the glyph as adjusted.
    r = glyphs(run(u"A", ",50"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, glyphOf('A'));
    EXPECT_DOUBLE_EQ(r[0].advance, 0.5);
    EXPECT_TRUE(r[0].isAdjusted);
    // The fields are index, advance, u offset and v offset. The empty advance keeps the font's
    // own, and 10 and -5 become 0.1 and -0.05 em. No text is needed because the index is given.
    r = glyphs(run(u"", "12,,10,-5"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, 12);
    EXPECT_DOUBLE_EQ(r[0].uOffset, 0.1);
    EXPECT_DOUBLE_EQ(r[0].vOffset, -0.05);
    EXPECT_EQ(r[0].advance, r[0].fontAdvance);
}

TEST_F(GlyphRunTest, RefusedRunsCarryTheirCodes) {
    CWarnings w;
    // Malformed input that flattening and validation must refuse with the same code. The last row
    // is a lone high surrogate, a fault in the text and not in the cluster map, so it has its own
    // code.
    struct Case {
        const char16_t* text;
        const char* indices;
        int code;
    } cases[] = {
        {u"", "(1:2)10;11", KPL_ERR_INVALID_GLYPHS},   // several glyphs, no text
        {u"a", "(0)5", KPL_ERR_INVALID_GLYPHS},        // n read as 0
        {u"a", "(1:0)5", KPL_ERR_INVALID_GLYPHS},      // m read as 0
        {u"a", "(1x5", KPL_ERR_INVALID_GLYPHS},        // neither ")" nor ":"
        {u"a", "(1:2", KPL_ERR_INVALID_GLYPHS},        // no ")"
        {u"ab", "(3)5", KPL_ERR_INVALID_GLYPHS},       // more code units than the text has
        {u"", ",50", KPL_ERR_INVALID_GLYPHS},          // no index and no character
        {u"\xD800", "", KPL_ERR_INVALID_UNICODE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorCode([&] { glyphs(run(c.text, c.indices)); }), c.code) << c.indices;
        // Validation works on a plain data record, so a run can be checked before a node is made
        // from it. Fields not set here keep their defaults.
        IDOMGlyphs::Data d;
        d.font = m_dejavu;
        d.unicodeString = kplStr(c.text);
        d.indices = sysStr(c.indices);
        EXPECT_EQ(errorCode([&] { lib().validateGlyphs(d); }), c.code) << c.indices;
    }
    EXPECT_TRUE(w.has("XPS cluster map has multiple glyphs and no unicode"));
    IDOMGlyphs::Data noFont;
    EXPECT_EQ(errorCode([&] { lib().validateGlyphs(noFont); }), KPL_ERR_INVALID_GLYPHS);
    IDOMGlyphs::Data good;
    good.font = m_dejavu;
    good.unicodeString = kplStr(u"fi");
    good.indices = sysStr("(2:1)43");
    // Acceptance is shown by returning normally; an exception here would fail the test.
    lib().validateGlyphs(good);
}

TEST_F(GlyphRunTest, SimulationsAndRightToLeft) {
    // Bold adds 0.02 em to the advance and to the width of the box, and raises its top by the same
    // amount; y points down, so raising means subtracting.
    DOMGlyphDataVector plain = glyphs(run(u"AB", "")), bold = glyphs(run(u"AB", "", 2));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(bold[i].advance, plain[i].advance + 0.02, 1e-12);
        EXPECT_TRUE(bold[i].isAdjusted);
        EXPECT_NEAR(bold[i].bounds.width, plain[i].bounds.width + 0.02, 1e-12);
        EXPECT_NEAR(bold[i].bounds.y, plain[i].bounds.y - 0.02, 1e-12);
    }
    DOMGlyphDataVector italic = glyphs(run(u"A", "", 1));
    // The italic slant shifts the upper part of the glyph sideways, so its box grows wider.
    EXPECT_GT(italic[0].bounds.width, plain[0].bounds.width);
    // The third field gives A a u offset of 3 hundredths. Right to left, the advance turns
    // negative and the glyph is moved back by its own width: with an advance of 0.7, the offset
    // becomes -0.03 - 0.7 = -0.73. B has no entry and is still moved back by its advance, which
    // marks it as adjusted.
    DOMGlyphDataVector rtl = glyphs(run(u"AB", ",,3", 0, 1));
    EXPECT_DOUBLE_EQ(rtl[0].advance, -plain[0].advance);
    EXPECT_DOUBLE_EQ(rtl[0].uOffset, -0.03 - plain[0].fontAdvance);
    EXPECT_DOUBLE_EQ(rtl[1].uOffset, -plain[1].fontAdvance);
    EXPECT_TRUE(rtl[1].isAdjusted);
}

TEST_F(GlyphRunTest, BoundsOfARun) {
    shared_ptr<IDOMGlyphs> g = run(u"AB", "");
    DOMGlyphDataVector r = glyphs(g);
    const RectTmpl<double> b = g->getBounds(false, false);
    const double s = 10.0;
    EXPECT_NEAR(b.x, 5 + r[0].bounds.x * s, 1e-9);
    // The right edge is where B's ink ends, not where its advance ends: the origin, plus A's
    // advance, plus B's box, scaled by the em size.
    EXPECT_NEAR(b.right(), 5 + s * r[0].advance + (r[1].bounds.x + r[1].bounds.width) * s, 1e-9);
    // Glyph boxes have y downwards from the baseline, so the smaller y is the taller glyph and
    // sets the top of the run.
    EXPECT_NEAR(b.y, 20 + std::min(r[0].bounds.y, r[1].bounds.y) * s, 1e-9);
    EXPECT_TRUE(run(u"", "")->getBounds(false, false).isEmpty());
    // Scales by 2 and moves by 100 in x. The first argument of getBounds decides whether this
    // transform is applied, so an x of 6 would become 112.
    g->setTransform(CTransformMatrix<double>(2, 0, 0, 2, 100, 0));
    const RectTmpl<double> t = g->getBounds(true, false);
    EXPECT_NEAR(t.x, 100 + 2 * b.x, 1e-9);
    EXPECT_NEAR(t.width, 2 * b.width, 1e-9);
}

TEST_F(GlyphRunTest, GeometrySettersDropTheCachedBounds) {
    // The run gets a font object of its own, because the test replaces that font's source.
    shared_ptr<IDOMFontOpenType> font1 = fontFile(dejaVuSans());
    shared_ptr<IDOMGlyphs> g = run(u"AB", "", 0, 0, font1);
    const RectTmpl<double> before = g->getBounds(false, false);
    // The font's bytes change behind the run: a cached box stays until a geometry setter runs.
    font1->setFontSource(fontFile(nimbusSans())->getFontSource());
    // Opacity and fill do not affect where the ink falls, so these setters must keep the cached
    // box.
    g->setOpacity(0.5f);
    g->setFill(nullptr);
    EXPECT_EQ(g->getBounds(false, false), before);
    // The origin is already 5, so the value itself changes nothing. The box differs because the
    // setter dropped the cache and the run was measured again with the new font source.
    g->setOriginX(5);
    EXPECT_NE(g->getBounds(false, false), before);
}

TEST_F(GlyphRunTest, RefusedValuesLeaveTheRunUnchanged) {
    shared_ptr<IDOMGlyphs> g = run(u"A", "");
    // The highest accepted value, italic and bold together; the refused 4 below must leave it in
    // place.
    g->setStyleSimulations(3);
    EXPECT_EQ(errorCode([&] { g->setStyleSimulations(4); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(g->getStyleSimulations(), 3);
    EXPECT_EQ(errorCode([&] { g->setOpacity(-0.01f); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { g->setOpacity(1.01f); }), KPL_ERR_BAD_ARGUMENTS);
    // Both ends of the range are accepted; the value 1 set next is also the one that becomes
    // visible again after the invisible state is cleared.
    g->setOpacity(0);
    g->setOpacity(1);
    EXPECT_EQ(errorCode([&] { g->setBlendMode(17); }), KPL_ERR_BAD_ARGUMENTS);
    // The highest accepted blend mode, just below the refused 17.
    g->setBlendMode(16);
    EXPECT_EQ(errorCode([&] { g->setLanguage(KPLString()); }), KPL_ERR_BAD_ARGUMENTS);
    g->setLanguage(kplStr(u"en"));
    EXPECT_EQ(g->getLanguage(), u"en");
    EXPECT_EQ(errorCode([&] { g->setFontRenderingEmSize(-1); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { g->setFont(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    // An invisible run reports an opacity of 0 but remembers the one it had, which returns when it
    // is made visible again.
    g->setInvisible(true);
    EXPECT_EQ(g->getOpacity(), 0.0f);
    g->setInvisible(false);
    EXPECT_EQ(g->getOpacity(), 1.0f);
    // A negative em size makes creation itself fail, with another code than the missing font in
    // the next check.
    EXPECT_EQ(errorCode([&] {
                  IDOMGlyphs::create(f(), KPLString(), -1, {0, 0}, nullptr, m_dejavu, 0, 0, {}, nullptr, 1);
              }),
              KPL_ERR_DOM_CREATE);
    EXPECT_EQ(errorCode([&] { IDOMGlyphs::create(f(), KPLString(), 0, {0, 0}, nullptr, nullptr, 0, 0, {}, nullptr, 1); }),
              KPL_ERR_BAD_ARGUMENTS);
    // Creating the node without parameters succeeds and leaves it without a font. The error comes
    // later, when the font is asked for or the glyphs are flattened.
    shared_ptr<IDOMGlyphs> none = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(errorParameter([&] { none->getFont(); }), "IDOMGlyphs node has NULL font");
    EXPECT_EQ(errorCode([&] { glyphs(none); }), KPL_ERR_FONT_PROCESSING);
}

TEST_F(GlyphRunTest, ClustersRoundTripThroughTheRun) {
    // Two clusters: f and i share glyph 43, and x has glyph 50.
    shared_ptr<IDOMGlyphs> g = run(u"fix", "(2:1)43;50");
    shared_ptr<IGlyphsClusters> c = g->getClusters();
    ASSERT_EQ(c->getCount(), 2u);
    // The target starts with no text and no indices, so what it holds afterwards came from the
    // clusters.
    shared_ptr<IDOMGlyphs> h = run(u"", "");
    h->setFromClusters(c);
    EXPECT_EQ(h->getUnicodeString(), u"fix");
    EXPECT_EQ(h->getIndices(), "(2:1)43;50");
    EXPECT_EQ(errorCode([&] { h->setFromClusters(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

// Reports the solid colour type but does not implement the solid colour interface. It serves as a
// fill that cannot be hashed, for which the hash functions return false.
class CUnhashableBrush : public IDOMBrush {
public:
    CClassID getClassID() const override { return CClassID(9, 9, 9, 9); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getBrushType() const override { return eDOMSolidColorBrush; }
    float getOpacity() const override { return 1; }
    void setOpacity(float) override {}
};

// Makes a fill with a fixed colour. Alpha belongs to the colour and opacity to the brush, and
// tests vary them separately because either can make a run transparent.
shared_ptr<IDOMSolidColorBrush> solid(IKPLClassFactory* f, double alpha, float opacity) {
    shared_ptr<IDOMColor> c =
        IDOMColor::createWith3Components(f, IDOMColorSpaceDeviceRGB::create(f), alpha, 0.2, 0.4, 0.6);
    return IDOMSolidColorBrush::create(f, c, opacity);
}

TEST_F(GlyphRunTest, HashedThroughTheNodeWalk) {
    shared_ptr<IDOMGlyphs> one = run(u"AB", "36;37"), two = run(u"AB", "36;37");
    one->setFill(solid(f(), 1, 1));
    two->setFill(solid(f(), 1, 1));
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(hashDOMNode(one, false, true, &a));
    ASSERT_TRUE(hashDOMNode(two, false, true, &b));
    EXPECT_EQ(a, b);
    two->setFill(solid(f(), 1, 0.5f));
    // The result is cleared first, so this call starts from the same value as the two before it
    // and the hashes can be compared.
    b = 0;
    ASSERT_TRUE(hashDOMNode(two, false, true, &b));
    EXPECT_NE(a, b);
    shared_ptr<IDOMGroup> group = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
    group->appendChild(one);
    uint64_t g = 0;
    EXPECT_TRUE(hashDOMNode(group, false, true, &g)) << "glyph runs inside content hash";
}

TEST_F(GlyphRunTest, EqualRunsHashEqual) {
    // Zeroes the value before hashing, so results do not depend on what the variable held from an
    // earlier call.
    auto hashOf = [](const shared_ptr<IDOMGlyphs>& g, uint64_t& h) {
        h = 0;
        return hashDOMGlyphs(g, &h);
    };
    uint64_t a = 0, b = 0, c = 0;
    shared_ptr<IDOMGlyphs> one = run(u"AB", "36;37"), two = run(u"AB", "36;37");
    // Sets the size it already has: having called a setter must not show in the hash.
    two->setFontRenderingEmSize(10.0);
    ASSERT_TRUE(hashOf(one, a));
    ASSERT_TRUE(hashOf(two, b));
    EXPECT_EQ(a, b) << "built independently, equal content";
    two->setIndices(sysStr("36;38"));
    ASSERT_TRUE(hashOf(two, c));
    EXPECT_NE(a, c);
    // A separate font object read from the same file, so the hash must follow the font's content
    // and not the object's identity.
    shared_ptr<IDOMGlyphs> other = run(u"AB", "36;37", 0, 0, fontFile(dejaVuSans()));
    ASSERT_TRUE(hashOf(other, c));
    EXPECT_EQ(a, c) << "fonts of equal bytes hash alike";
    one->setFill(makeObject<CUnhashableBrush>());
    EXPECT_FALSE(hashOf(one, c));
    EXPECT_EQ(errorCode([&] { hashDOMGlyphs(nullptr, &c); }), KPL_ERR_BAD_ARGUMENTS);
    // A run without a font reports false, as an unhashable fill does; a null run is an error
    // instead.
    shared_ptr<IDOMGlyphs> noFont = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    EXPECT_FALSE(hashOf(noFont, c));
}

TEST_F(GlyphRunTest, HasAllGlyphs) {
    EXPECT_TRUE(run(u"AB", "")->hasAllGlyphs());
    // Index 60000 is beyond the glyphs of this font, and one such entry makes the answer false.
    // The same indices over a CFF font give true below, so a true result there does not prove that
    // the glyphs exist.
    EXPECT_FALSE(run(u"AB", "36;60000")->hasAllGlyphs());
    EXPECT_TRUE(run(u"AB", "36;60000", 0, 0, fontFile(nimbusSans()))->hasAllGlyphs()) << "CFF outlines";
}

TEST_F(GlyphRunTest, OutlinesAsDOMPaths) {
    shared_ptr<IDOMFontSource> source = m_dejavu->getFontSource();
    // Simple contours, nested contours and an accented letter built from components.
    for (char32_t c : {U'g', U'@', U'\u00C1'}) {
        const uint16_t glyph = glyphOf(c);
        shared_ptr<IDOMPathNode> path;
        m_library->getGlyphOutline(path, source, 0, glyph);
        ASSERT_TRUE(path);
        shared_ptr<const CGlyphOutline> data = lib().getGlyphOutlineData(source, 0, glyph);
        shared_ptr<IDOMPathGeometry> g = path->getGeometry();
        ASSERT_TRUE(g);
        EXPECT_EQ(g->getFillRule(), eDOMFillNonZero);
        EXPECT_EQ(g->getNumFigures(), data->figures.size());
        RectTmpl<double> bounds;
        g->getBounds(bounds, false);
        const RectTmpl<double> expect = data->controlBounds();
        // The path's box must agree with the outline's control box, so both describe the same
        // points in em units with y upwards.
        EXPECT_NEAR(bounds.x, expect.x, 1e-12);
        EXPECT_NEAR(bounds.bottom(), expect.bottom(), 1e-12);
        for (const shared_ptr<IDOMPathFigure>& fig : g->getFigures()) {
            EXPECT_TRUE(fig->isClosed() && fig->isFilled());
            EXPECT_TRUE(fig->isImmutable()) << "shared outlines are not edited";
        }
        shared_ptr<IDOMPathNode> again;
        m_library->getGlyphOutline(again, source, 0, glyph);
        EXPECT_EQ(again.get(), path.get()) << "cached";
    }
    shared_ptr<IDOMPathNode> space;
    m_library->getGlyphOutline(space, source, 0, glyphOf(' '));
    ASSERT_TRUE(space);
    EXPECT_EQ(space->getGeometry()->getNumFigures(), 0u) << "an empty glyph has an empty geometry";
}

TEST_F(GlyphRunTest, RunToPathNode) {
    shared_ptr<IDOMGlyphs> g = run(u"AB", "");
    g->setFill(solid(f(), 1, 1));
    // The transform is handed to the path node and is not worked into the geometry, which is why
    // the box below is compared with the run's untransformed bounds.
    g->setTransform(CTransformMatrix<double>(1, 0, 0, 1, 3, 4));
    g->setOverprint(true);
    shared_ptr<IDOMPathNode> path = g->toPathNode();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->getFill(), g->getFill());
    EXPECT_FALSE(path->getStroke());
    EXPECT_EQ(path->getTransform(), g->getTransform());
    EXPECT_FALSE(path->isCompleted());
    shared_ptr<IDOMPathGeometry> geometry = path->getGeometry();
    shared_ptr<IDOMPathNode> a, b;
    m_library->getGlyphOutline(a, m_dejavu->getFontSource(), 0, glyphOf('A'));
    m_library->getGlyphOutline(b, m_dejavu->getFontSource(), 0, glyphOf('B'));
    // The figures of both glyphs are gathered into one geometry.
    EXPECT_EQ(geometry->getNumFigures(), a->getGeometry()->getNumFigures() + b->getGeometry()->getNumFigures());
    for (const shared_ptr<IDOMPathFigure>& fig : geometry->getFigures()) EXPECT_TRUE(fig->isClosed() && fig->isFilled());
    // The outline box placed at the origin, y down, matches the run's ink box.
    RectTmpl<double> box;
    geometry->getBounds(box, false);
    const RectTmpl<double> ink = g->getBounds(false, false);
    // The allowance of 0.05 is 0.005 em at size 10. The path is measured from outline points and
    // the run from glyph metrics, which need not agree exactly.
    EXPECT_NEAR(box.x, ink.x, 0.05);
    EXPECT_NEAR(box.y, ink.y, 0.05);
    EXPECT_NEAR(box.right(), ink.right(), 0.05);
    shared_ptr<IDOMGlyphs> bold = run(u"AB", "", 2);
    bold->setFill(solid(f(), 1, 1));
    shared_ptr<IDOMPathNode> boldPath = bold->toPathNode();
    EXPECT_EQ(boldPath->getStroke(), bold->getFill()) << "bold strokes with the fill";
    // The stroke is 0.02 em wide, so 0.2 at em size 10.
    EXPECT_DOUBLE_EQ(boldPath->getStrokeThickness(), 10.0 * 0.02);
}

TEST_F(GlyphRunTest, PlacementMatrix) {
    IDOMGlyph::Data g;
    g.uOffset = 0.1, g.vOffset = 0.2;
    g.bounds = RectTmpl<double>(0, -0.7, 0.5, 0.7);
    // The x origin is 5 + 0.1 * 10 = 6. The v offset points upwards, so y is 20 - 0.2 * 10 = 18,
    // and the scale of -10 turns the y-up outline into y-down page space.
    const CTransformMatrix<double> m = glyphPlacementMatrix(10, g, {5, 20}, 0, false);
    EXPECT_EQ(m, CTransformMatrix<double>(10, 0, 0, -10, 6, 18));
    const CTransformMatrix<double> sideItalic = glyphPlacementMatrix(10, g, {5, 20}, 1, true);
    // A sideways italic glyph is offset by half its height x 0.34202 before rotation.
    const PointTmpl<double> o = sideItalic.transform(PointTmpl<double>(0, 0));
    CTransformMatrix<double> expect(10, 0, 0, -10, 6, 22);
    expect.preMultiply(CTransformMatrix<double>(1, 0, 0.34202, 1, 0, 0));
    // Half the height of 0.7 times the slant of 0.34202 is about 0.1197 em, the shift expected
    // before the rotation.
    expect.preMultiply(CTransformMatrix<double>(0, 1, -1, 0, 0.7 * 0.5 * 0.34202, 0.4));
    const PointTmpl<double> e = expect.transform(PointTmpl<double>(0, 0));
    EXPECT_NEAR(o.x, e.x, 1e-12);
    // The origin's image is compared with a small tolerance, as the two matrices are built by
    // different sequences of products.
    EXPECT_NEAR(o.y, e.y, 1e-12);
}

TEST_F(GlyphRunTest, SplittingRuns) {
    shared_ptr<IDOMGlyphs> one = run(u"A", "");
    // The pointer is cast to the node type because split returns a node, and the test is for the
    // same object, not a copy.
    EXPECT_EQ(one->split().get(), static_cast<IDOMNode*>(one.get())) << "one cluster: the run itself";
    // One character with three glyphs is still a single cluster, so split leaves it whole, while
    // splitToGlyphs cuts inside the cluster.
    shared_ptr<IDOMGlyphs> three = run(u"x", "(1:3)36;37;38");
    EXPECT_EQ(three->split().get(), static_cast<IDOMNode*>(three.get()));
    shared_ptr<IDOMNode> perGlyph = three->splitToGlyphs();
    ASSERT_NE(perGlyph.get(), static_cast<IDOMNode*>(three.get()));
    EXPECT_EQ(perGlyph->getNodeType(), eDOMGroupNode) << "nothing transparent: a plain group";
    EXPECT_TRUE(perGlyph->isCompleted());
    std::vector<double> origins;
    DOMGlyphDataVector glyphs3 = glyphs(three);
    for (shared_ptr<IDOMNode> c = perGlyph->getFirstChild(); c; c = c->getNextSibling()) {
        auto g = objectCast<IDOMGlyphs>(c);
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->isCompleted());
        origins.push_back(g->getOriginX());
    }
    ASSERT_EQ(origins.size(), 3u);
    EXPECT_DOUBLE_EQ(origins[0], 5);
    // Each new run starts where the advances before it end: with advances of 0.7 and 0.6 the
    // origins would be 5, 12 and 18.
    EXPECT_NEAR(origins[1], 5 + 10 * glyphs3[0].fontAdvance, 1e-9);
    EXPECT_NEAR(origins[2], 5 + 10 * (glyphs3[0].fontAdvance + glyphs3[1].fontAdvance), 1e-9);

    // A half-transparent solid fill: a canvas carries it, the runs are opaque.
    shared_ptr<IDOMGlyphs> ab = run(u"AB", "");
    // The brush opacity of 0.5 and the run opacity of 0.8 multiply to the 0.4 expected on the
    // canvas. Leaving either on the children as well would apply it twice.
    ab->setFill(solid(f(), 1, 0.5f));
    ab->setOpacity(0.8f);
    shared_ptr<IDOMNode> canvas = ab->split();
    ASSERT_EQ(canvas->getNodeType(), eDOMCanvasNode);
    EXPECT_FLOAT_EQ(objectCast<IDOMCanvas>(canvas)->getOpacity(), 0.4f);
    for (shared_ptr<IDOMNode> c = canvas->getFirstChild(); c; c = c->getNextSibling()) {
        auto g = objectCast<IDOMGlyphs>(c);
        EXPECT_EQ(g->getOpacity(), 1.0f);
        EXPECT_EQ(g->getFill()->getOpacity(), 1.0f);
        EXPECT_NE(g->getFill(), ab->getFill()) << "a copy, the run's brush unchanged";
    }
    EXPECT_EQ(ab->getFill()->getOpacity(), 0.5f);
    // A blend mode other than Normal: a transparency group.
    shared_ptr<IDOMGlyphs> blended = run(u"AB", "");
    blended->setBlendMode(3);
    shared_ptr<IDOMNode> tg = blended->split();
    ASSERT_EQ(tg->getNodeType(), eDOMTransparencyGroupNode);
    EXPECT_EQ(objectCast<IDOMTransparencyGroup>(tg)->getBlendMode(), 3);
    // Overlapping glyphs under a fill that may be transparent: a knockout group.
    shared_ptr<IDOMGlyphs> overlap = run(u"AA", ",0;");
    overlap->setFill(IDOMNullBrush::create(f()));
    EXPECT_EQ(overlap->split()->getNodeType(), eDOMGroupNode) << "the null brush paints nothing transparent";
    IDOMLinearGradientBrush::Data gd;
    gd.endPoint = {100, 0};
    // One stop has a colour alpha of 0.5, which is enough for the fill to count as possibly
    // transparent even though the other stop is opaque.
    gd.stops.push_back(IDOMGradientStop::create(f(), solid(f(), 0.5, 1)->getColor(), 0));
    gd.stops.push_back(IDOMGradientStop::create(f(), solid(f(), 1, 1)->getColor(), 1));
    auto gradient = createInstance<IDOMLinearGradientBrush>(f(), DOMClassID::CDOMLinearGradientBrush, &gd);
    ASSERT_TRUE(gradient);
    overlap->setFill(gradient);
    shared_ptr<IDOMNode> knockout = overlap->split();
    ASSERT_EQ(knockout->getNodeType(), eDOMTransparencyGroupNode) << "the two A glyphs sit on each other";
    // In a knockout group the later glyph replaces the earlier one where they overlap, so the
    // half-transparent fill is not painted twice there.
    EXPECT_TRUE(objectCast<IDOMTransparencyGroup>(knockout)->isKnockout());
    // The same fill with normal advances: transparency alone does not call for a knockout group,
    // the glyphs must also overlap.
    shared_ptr<IDOMGlyphs> apart = run(u"AA", "");
    apart->setFill(gradient);
    EXPECT_EQ(apart->split()->getNodeType(), eDOMGroupNode) << "side by side: no overlap";
}

TEST_F(GlyphRunTest, SingleGlyphNodes) {
    shared_ptr<IDOMGlyph> g = IDOMGlyph::create(f(), true, 0.5, 0, 0.1, 0.2, U32String(U"A"), 7,
                                                lib().getGlyphName(sysStr("A")), RectTmpl<double>(), false, 0.6);
    EXPECT_EQ(g->getNodeType(), eDOMGlyphNode);
    uint32_t code = 0;
    EXPECT_TRUE(g->getCodePoint(code));
    EXPECT_EQ(code, uint32_t('A'));
    KPLSysString name;
    EXPECT_TRUE(g->getGlyphNameString(name));
    EXPECT_EQ(name, "A");
    // An empty rectangle has a width of -1. The offsets given to the glyph must not turn it into a
    // box with an area.
    EXPECT_EQ(g->getBox().width, -1) << "an empty box stays empty";
    IDOMGlyph::Data two;
    // Two characters cannot be given as one code point, so the call returns false. No name is set
    // either, and that query also returns false instead of raising an error.
    two.unicode = U"fi";
    EXPECT_FALSE(IDOMGlyph::create(f(), two)->getCodePoint(code));
    EXPECT_FALSE(IDOMGlyph::create(f(), two)->getGlyphNameString(name));
    EXPECT_EQ(errorCode([&] { IDOMGlyph::create(nullptr, two); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(GlyphRunTest, DumpShowsFontEmSizeOriginAndIndices) {
    shared_ptr<IDOMGlyphs> g = run(u"AB", "36;37");
    const std::string dump(dumpDOMTree(g.get()));
    // The font appears as a number in the dump and not by name; the em size and origin are those
    // set by the run helper. The text is compared whole, so a change to the spacing or the final
    // line break fails here.
    EXPECT_EQ(dump, "Glyphs font=#1 em=10 origin=[5 20] indices=\"36;37\"\n");
}

}  // namespace
}  // namespace KPL::test
