// Glyph runs: flattening, validation and bounds through the font library,
// the glyphs node's attributes and cache, single glyphs, hashing and dumps.
#include <cmath>

#include "dombrush.h"
#include "domdump.h"
#include "glyphsclusters.h"
#include "libfonttest.h"

namespace KPL::test {
namespace {

class GlyphRunTest : public LibraryTest {
protected:
    GlyphRunTest() : m_dejavu(fontFile(dejaVuSans())) {}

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
    double advanceOf(char32_t c) {
        IDOMGlyph::Data m;
        lib().getGlyphMetrics(m_dejavu, 0, lib().getGlyphIndexForUnicode(m_dejavu, 0, c), m);
        return m.advance;
    }
    uint16_t glyphOf(char32_t c) { return lib().getGlyphIndexForUnicode(m_dejavu, 0, uint32_t(c)); }

    shared_ptr<IDOMFontOpenType> m_dejavu;
};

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
    DOMGlyphDataVector r = glyphs(run(u"fi", "(2:1)43"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, 43);
    EXPECT_EQ(r[0].unicode, U"fi");
    r = glyphs(run(u"x", "(1:2)10;11"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].glyphIndex, 10);
    EXPECT_EQ(r[1].glyphIndex, 11);
    EXPECT_TRUE(r[0].unicode.empty() && r[1].unicode.empty());
    r = glyphs(run(u"A", ",50"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, glyphOf('A'));
    EXPECT_DOUBLE_EQ(r[0].advance, 0.5);
    EXPECT_TRUE(r[0].isAdjusted);
    r = glyphs(run(u"", "12,,10,-5"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].glyphIndex, 12);
    EXPECT_DOUBLE_EQ(r[0].uOffset, 0.1);
    EXPECT_DOUBLE_EQ(r[0].vOffset, -0.05);
    EXPECT_EQ(r[0].advance, r[0].fontAdvance);
}

TEST_F(GlyphRunTest, RefusedRunsCarryTheirCodes) {
    CWarnings w;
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
    lib().validateGlyphs(good);
}

TEST_F(GlyphRunTest, SimulationsAndRightToLeft) {
    DOMGlyphDataVector plain = glyphs(run(u"AB", "")), bold = glyphs(run(u"AB", "", 2));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(bold[i].advance, plain[i].advance + 0.02, 1e-12);
        EXPECT_TRUE(bold[i].isAdjusted);
        EXPECT_NEAR(bold[i].bounds.width, plain[i].bounds.width + 0.02, 1e-12);
        EXPECT_NEAR(bold[i].bounds.y, plain[i].bounds.y - 0.02, 1e-12);
    }
    DOMGlyphDataVector italic = glyphs(run(u"A", "", 1));
    EXPECT_GT(italic[0].bounds.width, plain[0].bounds.width);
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
    EXPECT_NEAR(b.right(), 5 + s * r[0].advance + (r[1].bounds.x + r[1].bounds.width) * s, 1e-9);
    EXPECT_NEAR(b.y, 20 + std::min(r[0].bounds.y, r[1].bounds.y) * s, 1e-9);
    EXPECT_TRUE(run(u"", "")->getBounds(false, false).isEmpty());
    g->setTransform(CTransformMatrix<double>(2, 0, 0, 2, 100, 0));
    const RectTmpl<double> t = g->getBounds(true, false);
    EXPECT_NEAR(t.x, 100 + 2 * b.x, 1e-9);
    EXPECT_NEAR(t.width, 2 * b.width, 1e-9);
}

TEST_F(GlyphRunTest, GeometrySettersDropTheCachedBounds) {
    shared_ptr<IDOMFontOpenType> font1 = fontFile(dejaVuSans());
    shared_ptr<IDOMGlyphs> g = run(u"AB", "", 0, 0, font1);
    const RectTmpl<double> before = g->getBounds(false, false);
    // The font's bytes change behind the run: a cached box stays until a geometry setter runs.
    font1->setFontSource(fontFile(nimbusSans())->getFontSource());
    g->setOpacity(0.5f);
    g->setFill(nullptr);
    EXPECT_EQ(g->getBounds(false, false), before);
    g->setOriginX(5);
    EXPECT_NE(g->getBounds(false, false), before);
}

TEST_F(GlyphRunTest, RefusedValuesLeaveTheRunUnchanged) {
    shared_ptr<IDOMGlyphs> g = run(u"A", "");
    g->setStyleSimulations(3);
    EXPECT_EQ(errorCode([&] { g->setStyleSimulations(4); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(g->getStyleSimulations(), 3);
    EXPECT_EQ(errorCode([&] { g->setOpacity(-0.01f); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { g->setOpacity(1.01f); }), KPL_ERR_BAD_ARGUMENTS);
    g->setOpacity(0);
    g->setOpacity(1);
    EXPECT_EQ(errorCode([&] { g->setBlendMode(17); }), KPL_ERR_BAD_ARGUMENTS);
    g->setBlendMode(16);
    EXPECT_EQ(errorCode([&] { g->setLanguage(KPLString()); }), KPL_ERR_BAD_ARGUMENTS);
    g->setLanguage(kplStr(u"en"));
    EXPECT_EQ(g->getLanguage(), u"en");
    EXPECT_EQ(errorCode([&] { g->setFontRenderingEmSize(-1); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { g->setFont(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    g->setInvisible(true);
    EXPECT_EQ(g->getOpacity(), 0.0f);
    g->setInvisible(false);
    EXPECT_EQ(g->getOpacity(), 1.0f);
    EXPECT_EQ(errorCode([&] {
                  IDOMGlyphs::create(f(), KPLString(), -1, {0, 0}, nullptr, m_dejavu, 0, 0, {}, nullptr, 1);
              }),
              KPL_ERR_DOM_CREATE);
    EXPECT_EQ(errorCode([&] { IDOMGlyphs::create(f(), KPLString(), 0, {0, 0}, nullptr, nullptr, 0, 0, {}, nullptr, 1); }),
              KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMGlyphs> none = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(errorParameter([&] { none->getFont(); }), "IDOMGlyphs node has NULL font");
    EXPECT_EQ(errorCode([&] { glyphs(none); }), KPL_ERR_FONT_PROCESSING);
}

TEST_F(GlyphRunTest, ClustersRoundTripThroughTheRun) {
    shared_ptr<IDOMGlyphs> g = run(u"fix", "(2:1)43;50");
    shared_ptr<IGlyphsClusters> c = g->getClusters();
    ASSERT_EQ(c->getCount(), 2u);
    shared_ptr<IDOMGlyphs> h = run(u"", "");
    h->setFromClusters(c);
    EXPECT_EQ(h->getUnicodeString(), u"fix");
    EXPECT_EQ(h->getIndices(), "(2:1)43;50");
    EXPECT_EQ(errorCode([&] { h->setFromClusters(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

class CUnhashableBrush : public IDOMBrush {
public:
    CClassID getClassID() const override { return CClassID(9, 9, 9, 9); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getBrushType() const override { return eDOMSolidColorBrush; }
    float getOpacity() const override { return 1; }
    void setOpacity(float) override {}
};

TEST_F(GlyphRunTest, EqualRunsHashEqual) {
    auto hashOf = [](const shared_ptr<IDOMGlyphs>& g, uint64_t& h) {
        h = 0;
        return hashDOMGlyphs(g, &h);
    };
    uint64_t a = 0, b = 0, c = 0;
    shared_ptr<IDOMGlyphs> one = run(u"AB", "36;37"), two = run(u"AB", "36;37");
    two->setFontRenderingEmSize(10.0);
    ASSERT_TRUE(hashOf(one, a));
    ASSERT_TRUE(hashOf(two, b));
    EXPECT_EQ(a, b) << "built independently, equal content";
    two->setIndices(sysStr("36;38"));
    ASSERT_TRUE(hashOf(two, c));
    EXPECT_NE(a, c);
    shared_ptr<IDOMGlyphs> other = run(u"AB", "36;37", 0, 0, fontFile(dejaVuSans()));
    ASSERT_TRUE(hashOf(other, c));
    EXPECT_EQ(a, c) << "fonts of equal bytes hash alike";
    one->setFill(makeObject<CUnhashableBrush>());
    EXPECT_FALSE(hashOf(one, c));
    EXPECT_EQ(errorCode([&] { hashDOMGlyphs(nullptr, &c); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(GlyphRunTest, HasAllGlyphs) {
    EXPECT_TRUE(run(u"AB", "")->hasAllGlyphs());
    EXPECT_FALSE(run(u"AB", "36;60000")->hasAllGlyphs());
    EXPECT_TRUE(run(u"AB", "36;60000", 0, 0, fontFile(nimbusSans()))->hasAllGlyphs()) << "CFF outlines";
}

TEST_F(GlyphRunTest, SingleGlyphNodes) {
    shared_ptr<IDOMGlyph> g = IDOMGlyph::create(f(), true, 0.5, 0, 0.1, 0.2, U32String(U"A"), 7,
                                                lib().getGlyphName(sysStr("A")), RectTmpl<double>(), false, 0.6);
    EXPECT_EQ(g->getNodeType(), eDOMGlyphNode);
    uint32_t code = 0;
    EXPECT_TRUE(g->getSingleCodePoint(code));
    EXPECT_EQ(code, uint32_t('A'));
    KPLSysString name;
    EXPECT_TRUE(g->getGlyphName(name));
    EXPECT_EQ(name, "A");
    EXPECT_EQ(g->getGlyphBounds().width, -1) << "an empty box stays empty";
    IDOMGlyph::Data two;
    two.unicode = U"fi";
    EXPECT_FALSE(IDOMGlyph::create(f(), two)->getSingleCodePoint(code));
    EXPECT_FALSE(IDOMGlyph::create(f(), two)->getGlyphName(name));
    EXPECT_EQ(errorCode([&] { IDOMGlyph::create(nullptr, two); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(GlyphRunTest, DumpShowsFontEmSizeOriginAndIndices) {
    shared_ptr<IDOMGlyphs> g = run(u"AB", "36;37");
    const std::string dump(dumpDOMTree(g.get()));
    EXPECT_EQ(dump, "Glyphs font=#1 em=10 origin=[5 20] indices=\"36;37\"\n");
}

}  // namespace
}  // namespace KPL::test
