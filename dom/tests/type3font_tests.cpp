// The DOM Type 3 font: creation, glyph procedures by name, ID and code point,
// character map, bounds, identity hashing, cloning and its PostScript program.
#include "dombase.h"
#include "domclassids.h"
#include "domfonttype3.h"
#include "fonttesthelpers.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "pdfobjects.h"

namespace KPL::test {
namespace {

using namespace TulnOrvo;

// Exercises a Type 3 font object through its public interface, using real dictionaries and glyphs
// instead of mocks. Every test starts from its own class factory and session, builds a small font
// dictionary, creates a font over it by class ID and then adds glyphs. The font reads the
// dictionary it was given, not a snapshot, so a test can change an entry later and see the result,
// as the bounds test does with FontBBox. Failures are checked by error code or by the parameter
// the error carries, which fixes the message text as well.
class CName : public IDOMGlyphName {
public:
    explicit CName(const char* n) : m_name(n) {}
    const KPLSysString& getName() const override { return m_name; }

private:
    KPLSysString m_name;
};

class Type3FontTest : public ::testing::Test {
protected:
    // The registrations go into the same factory that the session is then made from. The font()
    // helper creates by class ID through that factory, so it depends on the DOM registration done
    // here.
    Type3FontTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        m_session = createSession(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    // Each call builds a new dictionary, so two fonts made from it have equal contents but
    // separate objects, which the hashing test relies on. With withName false the FontName entry
    // is absent, not empty. The matrix scales by 0.001, so 1000 units make one unit of text space.
    shared_ptr<IPDFDictionary> dictionary(bool withName = true) {
        shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 4);
        if (withName) d->put("FontName", IPDFName::create(f(), "Orvo3"));
        shared_ptr<IPDFArray> m = IPDFArray::create(0, false);
        for (double v : {0.001, 0.0, 0.0, 0.001, 0.0, 0.0}) m->append(createPDFNumber(v));
        d->put("FontMatrix", m);
        return d;
    }
    // Fills all three record members, taking the temp store from the fixture's session. A failed
    // creation shows as a null pointer, so check the result before using it when creation itself
    // is under test.
    shared_ptr<IDOMType3Font> font(const shared_ptr<IPDFDictionary>& dict) {
        IDOMType3Font::Data record;
        record.fontDictionary = dict;
        record.tempStore = m_session->getTempStore();
        record.factory = f();
        return createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
    }
    // A null name leaves glyphName unset, which makes a glyph that addGlyph refuses. The text may
    // hold several code points, as for a ligature. The box is x, y, width and height, not two
    // corners.
    shared_ptr<IDOMGlyph> glyph(const char* name, uint16_t id, const char32_t* text, RectTmpl<double> box,
                                double u = 0, double v = 0) {
        IDOMGlyph::Data d;
        d.glyphIndex = id;
        d.unicode = text;
        d.bounds = box;
        d.advance = 0.5;
        d.uOffset = u;
        d.vOffset = v;
        if (name) d.glyphName = makeObject<CName>(name);
        return IDOMGlyph::create(f(), d);
    }
    // Uses EXPECT_TRUE because the fatal ASSERT macros of GoogleTest return without a value and
    // cannot be used in a function that returns one.
    static uint64_t hashOf(const shared_ptr<IDOMType3Font>& font) {
        uint64_t h = 0;
        EXPECT_TRUE(font->computeHash(h));
        return h;
    }

    // Declared before the session so that it is destroyed after it: members go in reverse order,
    // and the session was built from this factory.
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
};

TEST_F(Type3FontTest, CreationAndFontName) {
    shared_ptr<IDOMType3Font> t3 = font(dictionary());
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->getFontType(), eDOMFontType3);
    EXPECT_EQ(t3->getFontSourceType(), 0);
    EXPECT_EQ(t3->getFontSourceName(), "Orvo3");
    EXPECT_EQ(errorCode([&] { t3->getFontSource(); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorCode([&] { t3->setFontSource(t3); }), KPL_ERR_GENERAL);
    // Without a FontName the font is named, and the name entered in the dictionary.
    shared_ptr<IPDFDictionary> anonymous = dictionary(false);
    shared_ptr<IDOMType3Font> t = font(anonymous);
    ASSERT_TRUE(t);
    // Searching backwards from position 0 can match only at index 0, so this is a prefix test;
    // what follows the dash is left open.
    EXPECT_EQ(t->getFontSourceName().rfind("Type3Anon-", 0), 0u);
    KPLSysString entered;
    ASSERT_TRUE(anonymous->get("FontName")->getString(entered));
    EXPECT_EQ(entered, t->getFontSourceName());
    // Each of the three record members is required.
    IDOMType3Font::Data partial;
    // Only tempStore is left out here. Creation must answer with null, since an exception would
    // fail the test.
    partial.fontDictionary = dictionary();
    partial.factory = f();
    EXPECT_FALSE(createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &partial));
}

// A font its creator alone made: no glyphs, no name, and an identifier of
// its own taken at construction, one after the other.
TEST_F(Type3FontTest, ConstructedFontsStartEmptyWithConsecutiveIdentifiers) {
    shared_ptr<IKPLObject> a, b;
    ASSERT_TRUE(f()->createInstance(a, DOMClassID::CDOMType3Font, nullptr));
    ASSERT_TRUE(f()->createInstance(b, DOMClassID::CDOMType3Font, nullptr));
    shared_ptr<IDOMType3Font> first = objectCast<IDOMType3Font>(a), second = objectCast<IDOMType3Font>(b);
    ASSERT_TRUE(first && second);
    // The difference of exactly 1 holds because no other font is constructed between the two calls
    // above.
    EXPECT_EQ(second->getUniqueID(), first->getUniqueID() + 1);
    EXPECT_TRUE(first->getGlyphs().empty());
    EXPECT_FALSE(first->hasGlyphWithID(0));
    EXPECT_TRUE(first->getFontSourceName().empty());
}

TEST_F(Type3FontTest, GlyphsByNameIDAndCodePoint) {
    shared_ptr<IDOMType3Font> t3 = font(dictionary());
    // Added in the order b, a, ff, so the name order checked below cannot come from insertion
    // order.
    t3->addGlyph(glyph("b", 2, U"b", {0, 0, 0.5, 0.7}));
    t3->addGlyph(glyph("a", 1, U"a", {0, 0, 0.4, 0.5}));
    t3->addGlyph(glyph("ff", 3, U"ff", {0, 0, 0.6, 0.7}));
    EXPECT_TRUE(t3->hasGlyphNamed("a"));
    EXPECT_TRUE(t3->hasGlyphWithID(3));
    EXPECT_TRUE(t3->hasGlyphForCodePoint('b'));
    EXPECT_FALSE(t3->hasGlyphForCodePoint('f'));  // "ff" is not one code point
    EXPECT_EQ(t3->getGlyphByID(2)->getGlyphIndex(), 2);
    EXPECT_EQ(t3->getGlyphByCodePoint('a')->getGlyphIndex(), 1);
    CKPLVector<shared_ptr<IDOMGlyph>> all = t3->getGlyphs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->getGlyphIndex(), 1);  // name order: a, b, ff
    EXPECT_EQ(all[2]->getGlyphIndex(), 3);
    EXPECT_EQ(errorParameter([&] { t3->getGlyphByID(9); }), "Glyph ID 9");
    // The error gives the code point in decimal: 0x263A is 9786.
    EXPECT_EQ(errorParameter([&] { t3->getGlyphByCodePoint(0x263A); }), "Code Point 9786");
    EXPECT_EQ(errorParameter([&] { t3->getGlyphByName("zz"); }), "zz");
    EXPECT_EQ(errorCode([&] { t3->getGlyphByName("zz"); }), KPL_ERR_TYPE3_GLYPH_NOT_FOUND);
    EXPECT_EQ(errorCode([&] { t3->addGlyph(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { t3->addGlyph(glyph(nullptr, 5, U"x", {})); }), KPL_ERR_INVALID_TYPE3_GLYPH);
    // A replaced glyph is no longer found under its old ID or code point.
    EXPECT_TRUE(t3->findGlyphByID(1));
    // The name is the key: a second "a" takes the place of the first, so ID 1 becomes 7 and the
    // text changes from "a" to "A".
    t3->addGlyph(glyph("a", 7, U"A", {0, 0, 0.4, 0.5}));
    // The find methods answer a miss with null, where the get methods raise an error.
    EXPECT_FALSE(t3->findGlyphByID(1));
    EXPECT_FALSE(t3->findGlyphByCodePoint('a'));
    EXPECT_EQ(t3->getGlyphByID(7)->getGlyphIndex(), 7);
    t3->clearGlyphs();
    EXPECT_TRUE(t3->getGlyphs().empty());
    EXPECT_FALSE(t3->hasGlyphWithID(7));
}

TEST_F(Type3FontTest, CharacterMap) {
    shared_ptr<IDOMType3Font> t3 = font(dictionary());
    t3->addGlyph(glyph("a", 1, U"a", {}));
    t3->addGlyph(glyph("a.alt", 4, U"a", {}));
    t3->addGlyph(glyph("fi", 2, U"fi", {}));
    // The map starts with an entry of its own to show that getCharacterMap adds to what it is
    // given and does not clear it. Glyphs 1 and 4 both claim 'a', and "a.alt" sorts after "a", so
    // 4 stays. The text of "fi" is two code points and yields no entry.
    DOMCharacterMap map = {{0x30, 9}};
    t3->getCharacterMap(map, 0);
    EXPECT_EQ(map, (DOMCharacterMap{{0x30, 9}, {'a', 4}}));  // the greatest name wins
    EXPECT_EQ(errorCode([&] { t3->getCharacterMap(map, 1); }), KPL_ERR_BAD_FONT);
}

TEST_F(Type3FontTest, Bounds) {
    shared_ptr<IPDFDictionary> dict = dictionary();
    shared_ptr<IDOMType3Font> t3 = font(dict);
    // With neither a FontBBox nor a glyph there is nothing to take bounds from. The text is
    // compared word for word.
    EXPECT_EQ(errorParameter([&] { t3->getBounds(); }), "Type 3 font has not bounds");
    // The union of the glyph boxes moved by their offsets, times 1000.
    t3->addGlyph(glyph("a", 1, U"a", {0.1, -0.7, 0.4, 0.7}));
    // The horizontal offset is added and the vertical one subtracted. Glyph b becomes x 0.5 to 1.0
    // and y -0.1 to 0.1; glyph a covers x 0.1 to 0.5 and y -0.7 to 0. The union is 0.9 wide and
    // 0.8 high, hence 900 and 800.
    t3->addGlyph(glyph("b", 2, U"b", {0, 0, 0.5, 0.2}, 0.5, 0.1));
    RectTmpl<double> b = t3->getBounds();
    EXPECT_NEAR(b.x, 100, 1e-9);
    EXPECT_NEAR(b.y, -700, 1e-9);
    EXPECT_NEAR(b.width, 900, 1e-9);
    EXPECT_NEAR(b.height, 800, 1e-9);
    // A FontBBox wins, in dictionary units; an all-zero one does not.
    shared_ptr<IPDFArray> box = IPDFArray::create(0, false);
    // These are two corners, unlike the glyph boxes, so the height is 800 - (-200) = 1000.
    for (double v : {0.0, -200.0, 1000.0, 800.0}) box->append(createPDFNumber(v));
    dict->put("FontBBox", box);
    b = t3->getBounds();
    EXPECT_EQ(b.y, -200);
    EXPECT_EQ(b.height, 1000);
    shared_ptr<IPDFArray> zeros = IPDFArray::create(0, false);
    for (int i = 0; i < 4; ++i) zeros->append(IPDFInteger::create(0));
    dict->put("FontBBox", zeros);
    EXPECT_NEAR(t3->getBounds().width, 900, 1e-9);
}

TEST_F(Type3FontTest, HashingFollowsIdentityAndGlyphSet) {
    shared_ptr<IDOMType3Font> t3 = font(dictionary());
    const uint64_t first = hashOf(t3);
    EXPECT_EQ(hashOf(t3), first);
    shared_ptr<IDOMGlyph> a = glyph("a", 1, U"a", {0, 0, 1, 1});
    t3->addGlyph(a);
    const uint64_t withA = hashOf(t3);
    EXPECT_NE(withA, first);
    t3->addGlyph(a);  // the same glyph again changes nothing
    EXPECT_EQ(hashOf(t3), withA);
    // Another font over an equal dictionary is another font.
    EXPECT_NE(hashOf(font(dictionary())), first);
    // A clone: same name and glyphs (shared), its own dictionary and identity.
    shared_ptr<IKPLObject> copy;
    ASSERT_TRUE(t3->clone(copy, f()));
    shared_ptr<IDOMType3Font> clone = objectCast<IDOMType3Font>(std::move(copy));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->getFontSourceName(), "Orvo3");
    EXPECT_EQ(clone->getGlyphByName("a").get(), a.get());
    EXPECT_NE(clone->getUniqueID(), t3->getUniqueID());
    EXPECT_NE(hashOf(clone), hashOf(t3));
    EXPECT_NE(clone->getFontDictionary().get(), t3->getFontDictionary().get());
    // A change to the clone's dictionary must not show in the original, nor alter the original's
    // hash.
    clone->getFontDictionary()->put("Extra", IPDFInteger::create(1));
    EXPECT_FALSE(t3->getFontDictionary()->get("Extra"));
    EXPECT_EQ(hashOf(t3), withA);
    t3->clearGlyphs();
    // Only a difference from the one-glyph hash is required; a return to the value of the empty
    // font is not checked.
    EXPECT_NE(hashOf(t3), withA);
}

TEST_F(Type3FontTest, PostScriptProgram) {
    shared_ptr<IDOMType3Font> t3 = font(dictionary());
    const auto text = [](const shared_ptr<IInputStream>& s) {
        s->open();
        std::string out;
        char buf[4096];
        for (int32_t n; (n = s->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        s->close();
        return out;
    };
    const std::string program = text(t3->getFontStream());
    EXPECT_EQ(program.rfind("%!PS-AdobeFont-3.0\n", 0), 0u);
    EXPECT_NE(program.find("/FontName /Orvo3"), std::string::npos);
    EXPECT_NE(program.find("/FontMatrix"), std::string::npos);
    char internal[64];
    // The program contains the font's own address as text. The form of %p depends on the platform,
    // so the expected text is produced at run time.
    std::snprintf(internal, sizeof internal, "/InternalFont (%p) def", static_cast<const void*>(t3.get()));
    EXPECT_NE(program.find(internal), std::string::npos);
    // "/InternalFont (" is 15 characters long, so substr(15) leaves the address and ") def", and
    // the full definition is joined together again here.
    const std::string tail =
        "begin /FontType 3 def /InternalFont (" + std::string(internal).substr(15) +
        " /OrigFontMatrix FontMatrix def /BuildGlyph { dombuildglyph } bind def currentdict end\n";
    // If the program were shorter than the tail, the subtraction would wrap and substr would
    // throw, which also fails the test.
    EXPECT_EQ(program.substr(program.size() - tail.size()), tail);
    // Each request is a stream of its own over the same program.
    EXPECT_EQ(text(t3->getFontStream()), program);
}

}  // namespace
}  // namespace KPL::test
