// The face of a DOM Type 3 font in the font library and glyph runs over it.
#include "domclassids.h"
#include "domdump.h"
#include "domfonttype3.h"
#include "dompath.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "libfonttest.h"
#include "pdfobjects.h"

namespace KPL::test {
namespace {

using namespace TulnOrvo;

// Builds one Type 3 font with the glyphs "a" (index 1) and "b" (index 2). Their boxes and advances
// are fractions of the em with y upwards, so every expected number below follows from these two
// glyphs.
class Type3FaceTest : public LibraryTest {
protected:
    Type3FaceTest() {
        m_session = createSession(f());
        m_dict = IPDFDictionary::create(f(), 4);
        IDOMType3Font::Data record;
        record.fontDictionary = m_dict;
        // The temp store comes from the session, which is why the session is created first and
        // kept as a member beside the font.
        record.tempStore = m_session->getTempStore();
        record.factory = f();
        m_font = createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
        m_font->addGlyph(glyph("a", 1, U"a", {0.05, 0.0, 0.4, 0.5}, 0.55));
        m_font->addGlyph(glyph("b", 2, U"b", {0.05, -0.1, 0.45, 0.8}, 0.6));
    }
    shared_ptr<IDOMGlyph> glyph(const char* name, uint16_t id, const char32_t* text, RectTmpl<double> box,
                                double advance) {
        IDOMGlyph::Data d;
        d.glyphIndex = id;
        d.unicode = text;
        d.bounds = box;
        d.advance = advance;
        // The name object comes from the library, not from a fresh string, because a test compares
        // the name in the metrics by pointer.
        d.glyphName = lib().getGlyphName(name);
        return IDOMGlyph::create(f(), d);
    }
    shared_ptr<ISession> m_session;
    shared_ptr<IPDFDictionary> m_dict;
    shared_ptr<IDOMType3Font> m_font;
};

TEST_F(Type3FaceTest, FaceAnswersFromTheGlyphNodes) {
    ASSERT_TRUE(m_font);
    shared_ptr<IDOMFontSource> source = m_font;
    EXPECT_EQ(lib().getUnitsPerEm(source, 0), 1000u);
    // The face reports a fixed count of 0 although the font holds two glyphs, so this count must
    // not be used as a limit for glyph indices.
    EXPECT_EQ(lib().getNumGlyphs(source, 0), 0);
    EXPECT_TRUE(lib().hasGlyphNames(source, 0));
    EXPECT_EQ(lib().getGlyphIndexForUnicode(m_font, 0, 'b'), 2);
    EXPECT_EQ(lib().getGlyphIndexForUnicode(m_font, 0, 'z'), 0);
    IDOMGlyph::Data record;
    // Glyph "b" spans y from -0.1 to 0.7 upwards; flipped, its top edge becomes -0.7 and its
    // height stays 0.8.
    lib().getGlyphMetrics(source, 0, 2, record);
    EXPECT_EQ(record.glyphIndex, 2);
    EXPECT_EQ(record.advance, 0.6);
    EXPECT_EQ(record.fontAdvance, 0.6);
    EXPECT_EQ(record.unicode, U"b");
    EXPECT_EQ(record.glyphName.get(), lib().getGlyphName("b").get());
    // The box with y downwards.
    EXPECT_NEAR(record.bounds.y, -0.7, 1e-12);
    EXPECT_NEAR(record.bounds.height, 0.8, 1e-12);
    EXPECT_EQ(errorCode([&] { lib().getGlyphMetrics(source, 0, 9, record); }), KPL_ERR_TYPE3_GLYPH_NOT_FOUND);
    // Bounds rounded outwards to whole units.
    RectTmpl<int32_t> box;
    // The union of both boxes in thousandths of the em: x from 50 to 500 (the right edge of "b"),
    // y from -100 to 700, still upwards.
    lib().getFontBBox(box, source, 0);
    EXPECT_EQ(box.x, 50);
    EXPECT_EQ(box.y, -100);
    EXPECT_EQ(box.width, 450);
    EXPECT_EQ(box.height, 800);
    // What a Type 3 face cannot answer.
    shared_ptr<IDOMPathNode> path;
    EXPECT_EQ(errorCode([&] { lib().getGlyphOutline(path, source, 0, 1); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCode([&] { lib().getLineHeight(source, 0); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCode([&] { lib().getUnitsPerEm(source, 1); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(Type3FaceTest, GlyphRunsOverAType3Font) {
    // At size 10 from (5, 20), "a" begins at 5 + 0.05 * 10 = 5.5. "b" starts 5.5 further on, the
    // advance of "a", and ends 0.5 em later at 15.5. The top is 0.7 em above the baseline, at 13.
    shared_ptr<IDOMGlyphs> run = IDOMGlyphs::create(f(), kplStr(u"ab"), 10.0, {5, 20}, nullptr, m_font, 0, 0,
                                                    CTransformMatrix<double>(), nullptr, 1.0f);
    DOMGlyphDataVector records;
    run->getGlyphs(records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].glyphIndex, 1);
    EXPECT_EQ(records[1].glyphIndex, 2);
    EXPECT_EQ(records[0].advance, 0.55);
    const RectTmpl<double> b = run->getBounds(false, false);
    EXPECT_NEAR(b.x, 5 + 0.5, 1e-9);
    EXPECT_NEAR(b.right(), 5 + 5.5 + 0.5 * 10, 1e-9);
    EXPECT_NEAR(b.y, 20 - 7, 1e-9);
    // Only the first 30 characters are compared, so the rest of the font name and of the dump may
    // vary.
    EXPECT_EQ(std::string(dumpDOMTree(run.get())).substr(0, 30), "Glyphs font=#1(Type 3 Type3Ano");
    // A new glyph is a new glyph state: the library makes a new face for it.
    m_font->addGlyph(glyph("c", 3, U"c", {0, 0, 0.3, 0.3}, 0.4));
    EXPECT_EQ(lib().getGlyphIndexForUnicode(m_font, 0, 'c'), 3);
}

}  // namespace
}  // namespace KPL::test
