// The mergeable font: initialisation from DOM fonts, finalising, subsetting,
// hint removal, merging, renaming, glyph additions and the CID conversions,
// checked on real fonts through FreeType; its glyph objects and the name,
// post and GSUB tables it reads and writes.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>

#include "cfftesthelpers.h"
#include "dombase.h"
#include "domfont.h"
#include "fontlibrary.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL::test {
namespace {

using namespace Font;
using TulnOrvo::IPDFName;

// Each test gets a fresh factory and session, so classes registered by one test do not reach the
// next. The stream and DOM classes are registered here; a test that needs the font library
// registers it itself.
class MergeableFontTest : public ::testing::Test {
protected:
    MergeableFontTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        m_session = createSession(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMFontOpenType> domFont(const Bytes& bytes) {
        return IDOMFontOpenType::create(f(), memoryStream(bytes));
    }
    // With `force` false a font that was not edited finalises to its source program byte for byte;
    // with true it is written anew from the parsed glyphs and tables.
    shared_ptr<COTFFont> mergeable(const Bytes& bytes, bool force = false) {
        return COTFFont::create(m_session, domFont(bytes), force);
    }
    // Reads the whole program in blocks of 64 KB until read returns 0 or less.
    static Bytes programOf(const shared_ptr<IDOMFontOpenType>& font) {
        shared_ptr<IInputStream> in = font->getFontStream();
        in->open();
        Bytes out;
        uint8_t buf[65536];
        for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        in->close();
        return out;
    }
    // getFont is called after finalise, which ends the pending state and settles the program that
    // is read here.
    static Bytes finalised(COTFFont& font) {
        font.finalise();
        return programOf(font.getFont());
    }
    shared_ptr<IPDFName> name(const char* text) { return IPDFName::create(f(), text); }

    // The session is declared after the factory it was made from, so it is destroyed first.
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
};

// Every glyph's FreeType outline in the two fonts, by glyph ID.
void expectSameGlyphs(const Bytes& a, const Bytes& b, const std::vector<uint16_t>& glyphs, const char* what) {
    // compareOutlines returns a description of the difference, empty when the two agree. The
    // assertions return from this helper and not from the calling test, which therefore goes on
    // after a glyph ID that is out of range.
    const std::vector<Outline> x = freeTypeOutlines(a), y = freeTypeOutlines(b);
    for (uint16_t g : glyphs) {
        ASSERT_LT(g, x.size()) << what;
        ASSERT_LT(g, y.size()) << what;
        EXPECT_EQ(compareOutlines(x[g], y[g], 0), "") << what << " glyph " << g;
    }
}

std::vector<uint16_t> allGlyphs(uint16_t n) {
    std::vector<uint16_t> v(n);
    for (uint16_t g = 0; g < n; ++g) v[g] = g;
    return v;
}

// Gives an empty string when the font cannot be opened or has no PostScript name. The name belongs
// to the face, so it is copied before the face is released.
std::string postScriptName(const Bytes& font) {
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face = nullptr;
    std::string out;
    if (FT_New_Memory_Face(lib, font.data(), FT_Long(font.size()), 0, &face) == 0) {
        if (const char* n = FT_Get_Postscript_Name(face)) out = n;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

// --- Initialisation and finalising ---------------------------------------------------

TEST_F(MergeableFontTest, CFFFontReadAndRebuilt) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<COTFFont> font = mergeable(original);
    EXPECT_TRUE(font->isCFFBased());
    EXPECT_FALSE(font->isCIDKeyedCFF());
    EXPECT_TRUE(font->hasGlyphNames());
    EXPECT_TRUE(font->hasGlyphNamed(KPLSysString("A")));
    // The same glyph is reached by its name and, in the next check, by its code through the cmap;
    // a code that is not mapped gives glyph 0.
    const uint16_t a = font->getNameMap().at(KPLSysString("A"));
    EXPECT_EQ(font->getGlyphIDForCode('A'), a);
    EXPECT_EQ(font->getGlyphIDForCode(0x10FFFF), 0);
    EXPECT_FALSE(font->isModified());
    // Pending and modified are separate states: a font that was just read has no edits but still
    // waits for finalise.
    EXPECT_TRUE(font->isPending());
    // Finalised without an edit: the source's own program.
    EXPECT_EQ(finalised(*font), original);
    EXPECT_FALSE(font->isPending());
    // Forced: rebuilt, with every outline as it was.
    shared_ptr<COTFFont> rebuilt = mergeable(original, true);
    const Bytes written = finalised(*rebuilt);
    EXPECT_NE(written, original);
    EXPECT_EQ(written[0], 'O');  // OTTO
    expectSameGlyphs(original, written, allGlyphs(rebuilt->getNumGlyphs()), "rebuilt");
    // The rebuilt font reads again into the same glyph set.
    shared_ptr<COTFFont> again = mergeable(written);
    // Glyph count and cmap together show that the rebuilt file keeps the numbering, which the
    // outline comparison by glyph ID depends on as well.
    EXPECT_EQ(again->getNumGlyphs(), rebuilt->getNumGlyphs());
    EXPECT_EQ(again->getCmap()->codes, rebuilt->getCmap()->codes);
}

TEST_F(MergeableFontTest, TrueTypeFontReadAndRebuilt) {
    const Bytes original = readFile(dejaVuSans());
    // Forced, because an unedited font would otherwise return its source bytes and nothing of the
    // writer would be tested.
    shared_ptr<COTFFont> font = mergeable(original, true);
    EXPECT_FALSE(font->isCFFBased());
    EXPECT_TRUE(font->hasGlyphNames());
    const Bytes written = finalised(*font);
    expectSameGlyphs(original, written, allGlyphs(font->getNumGlyphs()), "rebuilt");
    // head.indexToLocFormat 1 with a long loca; the bounding box restored.
    shared_ptr<COTFFont> again = mergeable(written);
    // getBoundingBox fills an array of four; the box read from the written file must equal the one
    // held by the font that wrote it.
    int32_t box[4], first[4];
    again->getBoundingBox(box);
    font->getBoundingBox(first);
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), std::vector<int32_t>(first, first + 4));
    EXPECT_EQ(again->getNameMap().size(), font->getNameMap().size());
}

TEST_F(MergeableFontTest, FontsWithoutTheirTablesAreRefused) {
    const Bytes sample = makeTestTrueType();
    const struct {
        const char* tag;
        const char* message;
    } cases[] = {{"head", "No head table?"}, {"maxp", "No maxp table?"}, {"cmap", "No cmap table?"},
                 {"name", "No name table?"}, {"hmtx", "No hmtx table?"}, {"glyf", "No glyf table??"}};
    for (const auto& c : cases) {
        // The sample with one table renamed.
        Bytes bytes = sample;
        // In an sfnt file the table count is the big-endian number at bytes 4 and 5, and the
        // directory starts at byte 12 with 16 bytes for each table, the tag first. Changing "head"
        // to "Xead" hides the table while every offset stays valid.
        const uint16_t n = uint16_t(bytes[4] << 8 | bytes[5]);
        for (uint16_t i = 0; i < n; ++i)
            if (std::memcmp(&bytes[12 + 16 * i], c.tag, 4) == 0) bytes[12 + 16 * i] = 'X';
        CWarnings warnings;
        // The exception carries the same code for each missing table, so the warning text is what
        // tells them apart. The capture has to exist before the font is created.
        EXPECT_EQ(errorCode([&] { mergeable(bytes); }), KPL_ERR_FONT_PROCESSING) << c.tag;
        EXPECT_TRUE(warnings.has(c.message)) << c.tag;
    }
    // A null session is refused as a bad argument, with a code different from that of a damaged
    // font.
    EXPECT_EQ(errorCode([&] { COTFFont::create(nullptr, domFont(sample), false); }), KPL_ERR_BAD_ARGUMENTS);
}

// --- Subsetting and hints -----------------------------------------------------------------

TEST_F(MergeableFontTest, CFFSubsetKeepsTheRequestedGlyphs) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<COTFFont> font = mergeable(original);
    const std::string text = "Subset";
    // One flag for each glyph, indexed by glyph ID. The vector must have the font's glyph count,
    // and flags that are not set below count as not wanted.
    CKPLVector<bool> keep(font->getNumGlyphs());
    std::vector<uint16_t> wanted;
    for (char c : text) {
        keep[font->getGlyphIDForCode(uint8_t(c))] = true;
        wanted.push_back(font->getGlyphIDForCode(uint8_t(c)));
    }
    font->subsetGlyphs(keep);
    const uint16_t last = *std::max_element(wanted.begin(), wanted.end());
    // Subsetting keeps the glyph IDs and may drop the glyphs after the last one needed. The count
    // can exceed `last` + 1 when a wanted glyph needs another with a higher ID.
    EXPECT_GE(font->getNumGlyphs(), last + 1);
    const Bytes written = finalised(*font);
    const std::vector<Outline> before = freeTypeOutlines(original), after = freeTypeOutlines(written);
    ASSERT_EQ(after.size(), font->getNumGlyphs());
    for (uint16_t g : wanted) EXPECT_EQ(compareOutlines(before[g], after[g], 0), "") << g;
    // What was not asked for (nor needed by an accented glyph) is empty.
    CKPLVector<bool> closed = keep;
    // Glyph 0 stays without being asked for. closeGlyphSet then adds the glyphs that the flagged
    // ones depend on, which gives the set that must have survived.
    closed[0] = true;
    font->closeGlyphSet(closed);
    for (uint16_t g = 0; g < after.size(); ++g)
        if (!closed[g]) {
            EXPECT_TRUE(after[g].contours.empty()) << g;
        }
    // No code may still lead to a glyph that was emptied.
    for (const auto& [code, glyph] : font->getCmap()->codes) EXPECT_TRUE(closed[glyph]) << code;
}

TEST_F(MergeableFontTest, CIDKeyedSubsetAndHintRemoval) {
    // A CID-keyed font made by the SDK's own writer: Nimbus Sans converted.
    shared_ptr<COTFFont> font = mergeable(readFile(nimbusSans()));
    // Names give way to CIDs here while the glyph order stays, so the outlines can be compared
    // with the source by glyph ID.
    font->convertToCIDKeyedCFF("Adobe", "Identity", 0);
    const Bytes cid = finalised(*font);
    expectSameGlyphs(readFile(nimbusSans()), cid, allGlyphs(font->getNumGlyphs()), "CID-keyed");

    shared_ptr<COTFFont> subset = mergeable(cid);
    ASSERT_TRUE(subset->isCIDKeyedCFF());
    EXPECT_EQ(subset->getOrdering(), "Identity");
    const std::vector<uint16_t> wanted = {5, 17, 40, 41, 90};
    CKPLVector<bool> keep(subset->getNumGlyphs());
    for (uint16_t g : wanted) keep[g] = true;
    subset->subsetGlyphs(keep);
    // The highest wanted glyph is 90 and the IDs are kept, so 91 glyphs remain, with empty ones in
    // the gaps.
    EXPECT_EQ(subset->getNumGlyphs(), 91);
    // The five wanted glyphs have outlines; .notdef is kept too but adds to the count only if it
    // draws something.
    EXPECT_EQ(COTFFont::countNonEmptyGlyphs(subset->getGlyphs()),
              wanted.size() + (subset->getGlyphs()[0]->isEmpty() ? 0 : 1));
    subset->stripHints();
    const Bytes written = finalised(*subset);
    const std::vector<Outline> before = freeTypeOutlines(cid), after = freeTypeOutlines(written);
    for (uint16_t g = 0; g < after.size(); ++g) {
        // Glyph 0 counts as kept although it was not in the list.
        const bool kept = g == 0 || std::find(wanted.begin(), wanted.end(), g) != wanted.end();
        if (kept) {
            EXPECT_EQ(compareOutlines(before[g], after[g], 0), "") << g;
        } else {
            EXPECT_TRUE(after[g].contours.empty()) << g;
        }
    }
    // No hint is left: no stems in any charstring, no subrs.
    auto program = readCFF(cffTableOf(written));
    // The sum is zero only if both kinds of subrs are gone. Stem hints in the charstrings are a
    // separate matter and are counted glyph by glyph below.
    EXPECT_EQ(program->getNumGlobalSubrs() + program->getNumLocalSubrs(0), 0u);
    for (uint16_t g = 0; g < program->getNumGlyphs(); ++g)
        EXPECT_EQ(program->decodeCharString(g, nullptr).stemCount, 0u) << g;
    EXPECT_FALSE(program->getPrivateDict(0)->has("BlueValues"));
    std::map<uint16_t, uint16_t> cids;
    program->getCIDToGlyphMap(cids);
    // The CIDs are not renumbered by the subset either: CID 40 still names glyph 40.
    EXPECT_EQ(cids[40], 40);
}

TEST_F(MergeableFontTest, TrueTypeSubsetsFollowComposites) {
    const Bytes original = readFile(dejaVuSans());
    shared_ptr<COTFFont> font = mergeable(original);
    uint16_t composite = 0;
    // Looks for the first composite with at least two components, the first of which has a lower
    // glyph ID than the composite. The loop ends as soon as one is found, and 0 means none was,
    // since glyph 0 is not examined.
    for (uint16_t g = 1; g < font->getNumGlyphs() && !composite; ++g) {
        auto* tt = dynamic_cast<CTTFGlyph*>(font->getGlyphs()[g].get());
        if (tt && tt->isComposite && tt->components.size() >= 2 && tt->components[0] < g) composite = g;
    }
    ASSERT_NE(composite, 0);
    // Copied before the subset, because renumbering rewrites the component IDs inside the glyphs.
    const std::vector<uint16_t> components = dynamic_cast<CTTFGlyph&>(*font->getGlyphs()[composite]).components;
    CKPLVector<bool> keep(font->getNumGlyphs());
    // Just the composite is asked for; .notdef and the components must come along by themselves.
    keep[composite] = true;
    COTFFont::GlyphMap map;
    // Unlike subsetGlyphs this closes the gaps. `map` leads from each old glyph ID that was kept
    // to its new one, so its size is the new glyph count, and .notdef stays at 0.
    font->subsetAndRenumberGlyphs(keep, map);
    EXPECT_EQ(map.at(0), 0);
    EXPECT_EQ(font->getNumGlyphs(), map.size());
    for (uint16_t c : components) EXPECT_TRUE(map.count(c)) << c;
    const auto& renumbered = dynamic_cast<CTTFGlyph&>(*font->getGlyphs()[map.at(composite)]);
    // The references inside the composite must be translated in their old order, or it would draw
    // other glyphs.
    for (size_t k = 0; k < components.size(); ++k) EXPECT_EQ(renumbered.components[k], map.at(components[k]));
    font->stripInstructions(nullptr);
    const Bytes written = finalised(*font);
    const std::vector<Outline> before = freeTypeOutlines(original), after = freeTypeOutlines(written);
    ASSERT_EQ(after.size(), map.size());
    // The map's keys index the old outlines and its values the new ones, so every kept glyph is
    // compared, the components included.
    for (const auto& [old, fresh] : map) EXPECT_EQ(compareOutlines(before[old], after[fresh], 0), "") << old;
    // Every glyph stripped: the hinting tables are gone.
    shared_ptr<IDOMFontOpenType> result = domFont(written);
    auto accessor = result->getFontOpenTypeTableAccessor(0);
    EXPECT_FALSE(accessor->hasTable(makeTag("fpgm")));
    EXPECT_FALSE(accessor->hasTable(makeTag("prep")));
    // Table tags have four characters, so "cvt" needs its trailing space.
    EXPECT_FALSE(accessor->hasTable(makeTag("cvt ")));
}

TEST_F(MergeableFontTest, SampleSubsetWithAComposite) {
    // Glyph 2 of the sample is a composite of glyph 1 (twice): wanting it keeps 0, 1 and 2.
    shared_ptr<COTFFont> font = mergeable(makeTestTrueType(), false);
    CKPLVector<bool> keep(4);
    keep[2] = true;
    font->subsetGlyphs(keep);
    // Glyph 3, the space, lies after the last glyph needed and is cut off; the count is 2 + 1 = 3.
    EXPECT_EQ(font->getNumGlyphs(), 3);
    EXPECT_FALSE(font->getGlyphs()[1]->isEmpty());
    // A code whose glyph is removed falls back to glyph 0, while B keeps its glyph ID.
    EXPECT_EQ(font->getGlyphIDForCode(' '), 0);  // the space glyph went
    EXPECT_EQ(font->getGlyphIDForCode('B'), 2);
    const Bytes written = finalised(*font);
    EXPECT_EQ(freeTypeOutlines(written).size(), 3u);
}

// --- Merging --------------------------------------------------------------------------------

TEST_F(MergeableFontTest, MergingKeepsBothGlyphSets) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<IDOMFontOpenType> source = domFont(original);
    CKPLVector<uint32_t> first, second;
    // The first subset has a to m and z, the second h to z. Some codes are thus found in one font
    // alone and some in both, and the merge must add the former and recognise the latter.
    for (uint32_t c = 'a'; c <= 'm'; ++c) first.push_back(c);
    first.push_back('z');
    for (uint32_t c = 'h'; c <= 'z'; ++c) second.push_back(c);
    // The braces are an empty list of glyphs; the subset is chosen by character codes alone.
    shared_ptr<COTFFont> a = COTFFont::create(m_session, source->makeSubsetFont(m_session, {}, first), false);
    shared_ptr<COTFFont> b = COTFFont::create(m_session, source->makeSubsetFont(m_session, {}, second), false);
    // Two fonts are checked for compatibility before they are merged, here as a condition for
    // going on.
    ASSERT_TRUE(a->fontsAreCompatible(*b));
    COTFFont::GlyphMap map;
    // The second font is merged into `a`; `map` leads from its glyph IDs to those in `a`.
    a->mergeFont(*b, map);
    for (uint32_t c = 'a'; c <= 'z'; ++c) EXPECT_NE(a->getGlyphIDForCode(c), 0) << char(c);
    // h to m are in both: mapped to the glyphs already there.
    const uint16_t h = b->getGlyphIDForCode('h');
    EXPECT_EQ(map.at(h), a->getGlyphIDForCode('h'));
    // Glyph IDs may differ between the full font and the merged one, so the comparison goes by
    // character code, through the cmap of each.
    std::map<uint32_t, uint16_t> codes(a->getCmap()->codes.begin(), a->getCmap()->codes.end());
    shared_ptr<COTFFont> whole = mergeable(original);
    const Bytes merged = finalised(*a);
    const std::vector<Outline> before = freeTypeOutlines(original), after = freeTypeOutlines(merged);
    for (uint32_t c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(compareOutlines(before[whole->getGlyphIDForCode(c)], after[codes.at(c)], 0), "") << char(c);
}

TEST_F(MergeableFontTest, NameClashesTakeNewNames) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<COTFFont> a = mergeable(original), b = mergeable(original), c = mergeable(original);
    const uint16_t glyphA = a->getNameMap().at(KPLSysString("A")), glyphB = a->getNameMap().at(KPLSysString("B"));
    const uint16_t glyphC = a->getNameMap().at(KPLSysString("C"));
    // b's A is drawn as B, c's A as C; b's glyph 7 becomes another .notdef.
    b->getGlyphs()[glyphA]->data = b->getGlyphs()[glyphB]->data;
    b->getGlyphs()[glyphA]->computeHash();
    b->getGlyphs()[7]->setGlyphName(name(".notdef"));
    b->getGlyphs()[7]->computeHash();
    c->getGlyphs()[glyphA]->data = c->getGlyphs()[glyphC]->data;
    c->getGlyphs()[glyphA]->computeHash();
    const uint16_t count = a->getNumGlyphs();
    COTFFont::GlyphMap map;
    a->mergeFont(*b, map);
    // Two glyphs of the second font have no equal in the first: the A drawn as B and the extra
    // .notdef at glyph 7. All others match and are reused.
    EXPECT_EQ(a->getNumGlyphs(), count + 2);
    EXPECT_EQ(map.at(glyphA), a->getNameMap().at(KPLSysString("A.alt0")));
    // A second .notdef cannot keep its name, and its new one is built from its glyph ID in the
    // font it came from: g7, then the suffix .alt0.
    EXPECT_EQ(map.at(7), a->getNameMap().at(KPLSysString("g7.alt0")));
    EXPECT_EQ(map.at(glyphB), glyphB);
    a->mergeFont(*c, map);
    // A.alt0 is already taken by a glyph of another shape, so the suffix counts on to .alt1.
    EXPECT_EQ(map.at(glyphA), a->getNameMap().at(KPLSysString("A.alt1")));
    // Merged again, the A drawn as B finds its A.alt0.
    a->mergeFont(*b, map);
    // Merging looks at the renamed glyphs too and does not just add a further .alt. The count
    // stays at three more than at the start: two from `b` and one from `c`.
    EXPECT_EQ(map.at(glyphA), a->getNameMap().at(KPLSysString("A.alt0")));
    EXPECT_EQ(a->getNumGlyphs(), count + 3);
    const Bytes merged = finalised(*a);
    const std::vector<Outline> out = freeTypeOutlines(merged);
    // The shapes of B and C (with A's advance).
    const auto shape = [](Outline o) {
        o.advance = 0;
        return o;
    };
    EXPECT_EQ(compareOutlines(shape(out[a->getNameMap().at(KPLSysString("A.alt0"))]), shape(out[glyphB]), 0), "");
    EXPECT_EQ(compareOutlines(shape(out[a->getNameMap().at(KPLSysString("A.alt1"))]), shape(out[glyphC]), 0), "");
}

TEST_F(MergeableFontTest, MergingACopyAddsNothing) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<COTFFont> a = mergeable(original), b = mergeable(original);
    ASSERT_TRUE(a->fontsAreCompatible(*b));
    COTFFont::GlyphMap map;
    const uint16_t count = a->getNumGlyphs();
    a->mergeFont(*b, map);
    EXPECT_EQ(a->getNumGlyphs(), count);
    // Every glyph of the copy has an entry in the map, including those that were already there, so
    // a caller can translate any glyph ID through it.
    EXPECT_EQ(map.size(), count);
    for (const auto& [from, to] : map) EXPECT_EQ(from, to);
    // A merge that finds all its glyphs in place leaves the font unmodified.
    EXPECT_FALSE(a->isModified());
}

TEST_F(MergeableFontTest, IncompatibleFonts) {
    shared_ptr<COTFFont> cff = mergeable(readFile(nimbusSans()));
    shared_ptr<COTFFont> tt = mergeable(readFile(dejaVuSans()));
    // CFF and TrueType outlines cannot be mixed in one font.
    EXPECT_FALSE(cff->fontsAreCompatible(*tt));
    // Another face of the family: other name table, other Private DICT.
    shared_ptr<COTFFont> bold = mergeable(readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf"));
    EXPECT_FALSE(cff->fontsAreCompatible(*bold));
    // Arrays of numbers compare within a thousandth.
    const auto array = [](std::initializer_list<double> v) {
        shared_ptr<TulnOrvo::IPDFArray> a = TulnOrvo::IPDFArray::create(0, false);
        for (double d : v) a->append(TulnOrvo::createPDFNumber(d));
        return a;
    };
    // The tolerance is relative: 0.01 on a value of 15 is about 0.07 per cent, within a
    // thousandth, although it is more than 0.001 in absolute terms. The 1 in 16 of the next check
    // is about 6 per cent.
    EXPECT_TRUE(COTFFont::compareNumberArrays(array({-15, 0, 500, 515}), array({-15.01, 0, 500, 515})));
    EXPECT_FALSE(COTFFont::compareNumberArrays(array({-15, 0, 500, 515}), array({-16, 0, 500, 515})));
    // Two missing arrays count as equal, but a missing one differs from one that exists.
    EXPECT_TRUE(COTFFont::compareNumberArrays(nullptr, nullptr));
    EXPECT_FALSE(COTFFont::compareNumberArrays(array({1}), nullptr));
}

// --- Names, additions and conversions -------------------------------------------------------

TEST_F(MergeableFontTest, RenamingWritesTheNameTableAndTheCFFName) {
    shared_ptr<COTFFont> font = mergeable(readFile(nimbusSans()));
    // The last character is the single byte 0xE9, which shows how each table stores a byte outside
    // ASCII.
    font->setFontName("OrvoRenamed\xe9");
    const Bytes written = finalised(*font);
    auto program = readCFF(cffTableOf(written));
    EXPECT_EQ(CCFFFont::getObjectBytes(program->getFontName()), "OrvoRenamed\xe9");
    Bytes nameTable;
    {
        shared_ptr<IDOMFontOpenType> result = domFont(written);
        std::unique_ptr<TTBlobTable> blob = COTFFont::getTable(result->getFontOpenTypeTableAccessor(0), makeTag("name"));
        ASSERT_TRUE(blob);
        // The bytes are copied, since the table object ends with this block.
        nameTable.assign(blob->data(), blob->data() + blob->size());
    }
    TTNameTable names;
    ASSERT_TRUE(names.unpack(0, nameTable.data(), uint32_t(nameTable.size())));
    // Six names for the Macintosh platform are followed by the same six for Windows, so name ID 6,
    // the PostScript name, is found at index 5 and again at index 11.
    ASSERT_EQ(names.records.size(), 12u);
    EXPECT_EQ(names.records[0].platformID, 1);  // sorted: Macintosh first
    const auto& mac6 = names.records[5];
    EXPECT_EQ(mac6.nameID, 6);
    EXPECT_EQ(std::string(mac6.text.begin(), mac6.text.end()), "OrvoRenamed\xe9");
    const auto& win6 = names.records[11];
    EXPECT_EQ(win6.platformID, 3);
    EXPECT_EQ(win6.languageID, 0x409);
    // Windows text is big-endian UTF-16: 12 characters take 24 bytes, a zero high byte before each
    // low one. The Macintosh record above keeps the 12 single bytes.
    ASSERT_EQ(win6.text.size(), 24u);
    EXPECT_EQ(win6.text[0], 0);
    EXPECT_EQ(win6.text[1], 'O');
    EXPECT_EQ(win6.text[23], 0xE9);
    // Renaming leaves the style name as it was.
    EXPECT_EQ(std::string(names.records[1].text.begin(), names.records[1].text.end()), "Regular");
    // The DOM font's own rename.
    shared_ptr<IDOMFontOpenType> renamed = domFont(readFile(nimbusSans()))->renameFont(m_session, "Orvo-Plain", 0);
    EXPECT_EQ(postScriptName(programOf(renamed)), "Orvo-Plain");
    // An empty name is refused.
    EXPECT_EQ(errorCode([&] { domFont(readFile(nimbusSans()))->renameFont(m_session, "", 0); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(MergeableFontTest, GlyphAdditionsAndRenaming) {
    shared_ptr<COTFFont> font = mergeable(readFile(nimbusSans()));
    const uint16_t n = font->getNumGlyphs();
    const uint16_t empty = font->addEmptyGlyph(name("orvoempty"));
    // New glyphs go to the end, so the ID returned is the old glyph count and existing IDs stay
    // valid.
    EXPECT_EQ(empty, n);
    EXPECT_TRUE(font->getGlyphs()[empty]->isEmpty());
    const uint16_t copy = font->addGlyph(name("A"), name("A.copy"));
    EXPECT_EQ(copy, n + 1);
    EXPECT_EQ(font->getGlyphs()[copy]->data, font->getGlyphs()[font->getNameMap().at(KPLSysString("A"))]->data);
    // Glyph names are unique within the font, so a name in use is refused. Copying from an unknown
    // name gives the same error, while adding a TrueType glyph to a CFF font gives another.
    EXPECT_EQ(errorCode([&] { font->addEmptyGlyph(name("A")); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorCode([&] { font->addGlyph(name("nosuchglyph"), name("x")); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorCode([&] { font->addEmptyTrueTypeGlyph(); }), KPL_ERR_FONT_PROCESSING);

    // Two codes on one glyph: the second gets a copy named after its code.
    const uint16_t before = font->getNumGlyphs();
    font->inventGlyphNames();
    // How many copies are made depends on the font's cmap, hence no exact number.
    EXPECT_GE(font->getNumGlyphs(), before);

    // The .notdef outline moves to a glyph of its own.
    const std::vector<uint8_t> notdef = font->getGlyphs()[0]->data;
    const uint16_t moved = font->cloneNotdefGlyph();
    EXPECT_TRUE(font->getGlyphs()[0]->isEmpty());
    EXPECT_EQ(font->getGlyphs()[moved]->data, notdef);
    EXPECT_EQ(font->getGlyphs()[moved]->getGlyphName()->getStringRef(), "nd0");
    const Bytes written = finalised(*font);
    auto program = readCFF(cffTableOf(written));
    EXPECT_EQ(program->getNumGlyphs(), font->getNumGlyphs());
    // The written font keeps the glyph order, so the ID from addGlyph still leads to the name
    // given there.
    EXPECT_EQ(program->getGlyphNames()[copy]->getStringRef(), "A.copy");
    const std::vector<Outline> out = freeTypeOutlines(written);
    EXPECT_EQ(compareOutlines(out[copy], out[font->getNameMap().at(KPLSysString("A"))], 0), "");
}

TEST_F(MergeableFontTest, CodesSharingAGlyphGetTheirOwn) {
    // The sample TrueType font with A and a on one glyph.
    TTCmapTable cmap;
    cmap.codes = {{0x20, 3}, {0x41, 1}, {0x42, 2}, {0x61, 1}};
    const uint8_t* packed = cmap.pack(0);
    // The size is asked for after packing, and the bytes are copied into a vector that the sample
    // font can be built from.
    const Bytes raw(packed, packed + cmap.getSize());
    shared_ptr<COTFFont> font = mergeable(makeTestTrueType(false, 0x0008, 0, &raw));
    EXPECT_FALSE(font->hasGlyphNames());
    font->inventGlyphNames();
    // The lower code, 0x41, keeps glyph 1. The second code on it, 0x61, gets a copy at the end,
    // which makes 4 + 1 = 5 glyphs.
    EXPECT_EQ(font->getNumGlyphs(), 5);
    EXPECT_EQ(font->getGlyphIDForCode(0x41), 1);
    EXPECT_EQ(font->getGlyphIDForCode(0x61), 4);
    EXPECT_EQ(font->getGlyphs()[4]->data, font->getGlyphs()[1]->data);
    const uint16_t blank = font->addEmptyTrueTypeGlyph();
    EXPECT_EQ(blank, 5);
    const Bytes written = finalised(*font);
    const std::vector<Outline> out = freeTypeOutlines(written);
    // Four glyphs of the sample, the copy made for 0x61 and the blank glyph.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(compareOutlines(out[4], out[1], 0), "");
}

TEST_F(MergeableFontTest, CIDConversionsBothWays) {
    const Bytes original = readFile(nimbusSans());
    shared_ptr<COTFFont> font = mergeable(original);
    const uint16_t n = font->getNumGlyphs();
    font->convertToCIDKeyedCFF("Adobe", "Identity", 0);
    EXPECT_TRUE(font->isCID());
    EXPECT_FALSE(font->hasGlyphNames());
    const Bytes cid = finalised(*font);
    shared_ptr<COTFFont> back = mergeable(cid);
    ASSERT_TRUE(back->isCIDKeyedCFF());
    EXPECT_EQ(back->getNumFontDicts(), 1u);
    // Each glyph has a CID of its own, so the map is as large as the glyph set.
    EXPECT_EQ(back->getCIDMap().size(), n);
    std::map<uint16_t, uint8_t> fds;
    back->getGlyphFontDicts(fds);
    EXPECT_EQ(fds.size(), n);
    // The old names were lost in the first conversion, so new ones are made from the glyph IDs,
    // such as gid5.
    back->convertToNameKeyedCFF(0);
    EXPECT_FALSE(back->isCID());
    EXPECT_TRUE(back->hasGlyphNamed(KPLSysString("gid5")));
    const Bytes named = finalised(*back);
    expectSameGlyphs(original, named, allGlyphs(n), "back to name-keyed");
    // A font that has been through both conversions can be converted again without an error.
    EXPECT_EQ(errorCode([&] { mergeable(named)->convertToCIDKeyedCFF("Adobe", "Identity", 0); }), 0);
    // A TrueType font has no CFF program to convert and is refused.
    EXPECT_EQ(errorCode([&] { mergeable(readFile(dejaVuSans()))->convertToNameKeyedCFF(0); }),
              KPL_ERR_FONT_PROCESSING);

    // Keeping the one font DICT keeps every glyph.
    shared_ptr<COTFFont> kept = mergeable(cid);
    kept->rebuildCIDGlyphs(0);
    EXPECT_EQ(kept->getNumGlyphs(), n);
    expectSameGlyphs(original, finalised(*kept), allGlyphs(n), "one font DICT");

    // A CID font whose CIDs share a glyph gets a copy for each.
    shared_ptr<COTFFont> shared = mergeable(cid);
    // The vector is indexed by CID and holds glyph IDs. It is the identity except for CID 9, which
    // is sent to glyph 3 and so shares it with CID 3.
    CKPLVector<uint16_t> cidToGlyph(12);
    for (uint16_t c = 0; c < 12; ++c) cidToGlyph[c] = c;
    cidToGlyph[9] = 3;
    const uint16_t next = shared->getNumGlyphs();
    EXPECT_TRUE(shared->remapCIDs(cidToGlyph));
    // remapCIDs writes its result back into the vector: CID 3 keeps glyph 3, and CID 9 now leads
    // to the copy added at the end, which also carries 9 as its own CID.
    EXPECT_EQ(cidToGlyph[9], next);
    EXPECT_EQ(shared->getCIDMap().at(9), next);
    EXPECT_EQ(shared->getGlyphs()[next]->data, shared->getGlyphs()[3]->data);
    EXPECT_EQ(shared->getGlyphs()[next]->getCID(), 9);
    // A vector that does not match the font's CIDs is refused.
    CKPLVector<uint16_t> wrong(2);
    wrong[0] = 1, wrong[1] = 0;
    EXPECT_EQ(errorCode([&] { mergeable(cid)->remapCIDs(wrong); }), KPL_ERR_GENERAL);
}

TEST_F(MergeableFontTest, SanitisingTheFontMatrix) {
    shared_ptr<COTFFont> font = mergeable(readFile(nimbusSans()));
    const double matrix[6] = {0.001, 0, 0, 0.001, 0, 0};
    font->getCIDCFF().setFontMatrix(matrix, -1);
    // Filled in by sanitiseCFF, which returns the transformation still left over. A scale of 0.001
    // is exactly 1000 units to the em, so here the identity is left and unitsPerEm becomes 1000.
    double m[6];
    EXPECT_TRUE(font->sanitiseCFF(m));
    EXPECT_EQ(std::vector<double>(m, m + 6), (std::vector<double>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(font->getHeadTable()->unitsPerEm, 1000);
    // There is no CFF matrix in a TrueType font, so the call fails.
    EXPECT_EQ(errorCode([&] { mergeable(readFile(dejaVuSans()))->sanitiseCFF(m); }), KPL_ERR_GENERAL);
}

TEST_F(MergeableFontTest, DOMSubsetAndStripping) {
    shared_ptr<IDOMFontOpenType> source = domFont(readFile(dejaVuSans()));
    shared_ptr<IDOMFontOpenType> subset = source->makeSubsetFont(m_session, {}, {'O', 'r', 'v'});
    const Bytes written = programOf(subset);
    shared_ptr<COTFFont> back = mergeable(written);
    EXPECT_EQ(COTFFont::countNonEmptyGlyphs(back->getGlyphs()), 4u);  // with .notdef
    // The cmap is cut down to the three codes asked for.
    EXPECT_EQ(back->getCmap()->codes.size(), 3u);
    // Stripping: a CFF font is returned as it is; a TrueType font loses its instructions.
    shared_ptr<IDOMFontOpenType> cff = domFont(readFile(nimbusSans()));
    // The pointers are compared: it must be the same object and not an equal copy.
    EXPECT_EQ(cff->stripInstructions(m_session, 0, true).get(), cff.get());
    // The fixture does not register the font library, so it is done here before the instructions
    // of a TrueType font are checked.
    registerFontLibrary(f());
    shared_ptr<IDOMFontOpenType> sample = domFont(makeTestTrueType());
    shared_ptr<IDOMFontOpenType> stripped = sample->stripInstructions(m_session, 0, false);
    EXPECT_NE(stripped.get(), sample.get());  // glyph 1's instructions fail when hinted
    EXPECT_TRUE(stripped->validateInstructions(m_session, 0));
}

// --- Glyph objects ----------------------------------------------------------------------------

TEST_F(MergeableFontTest, GlyphIdentity) {
    // Builds a name-keyed glyph. The hash is computed last, once the data, name and advance are
    // set; a null name leaves the glyph without one.
    auto cff = [&](const char* glyphName, std::vector<uint8_t> data) {
        shared_ptr<CCFFGlyph> g = makeObject<CCFFGlyph>();
        g->data = std::move(data);
        if (glyphName) g->setGlyphName(name(glyphName));
        g->advance = 500;
        g->computeHash();
        return g;
    };
    // The name is part of the identity of such a glyph: equal bytes under another name make a
    // different glyph.
    EXPECT_FALSE(cff("a", {1, 2})->isEqualTo(cff("b", {1, 2}).get()));
    EXPECT_TRUE(cff("a", {1, 2})->isEqualTo(cff("a", {1, 2}).get()));
    {
        CWarnings warnings;
        // Without names two glyphs cannot be matched, so even equal bytes compare as different,
        // and a warning is given.
        EXPECT_FALSE(cff(nullptr, {1, 2})->isEqualTo(cff(nullptr, {1, 2}).get()));
        EXPECT_TRUE(warnings.has("Missing glyph name!"));
    }
    // 14 is the endchar operator of Type 2 charstrings; a glyph that holds nothing else draws
    // nothing.
    EXPECT_TRUE(cff("a", {14})->isEmpty());
    EXPECT_EQ(errorCode([&] { cff("a", {14})->setCID(3); }), KPL_ERR_GENERAL);
    auto cid = [](uint16_t c, bool identity) {
        shared_ptr<CCFFCIDGlyph> g = makeObject<CCFFCIDGlyph>();
        g->data = {1, 2, 3};
        g->cid = c;
        g->identityOrdering = identity;
        g->computeHash();
        return g;
    };
    // Under an identity ordering the CID is just a number, so equal bytes are enough. Under
    // another ordering the CID stands for a character, and different CIDs keep the glyphs apart.
    EXPECT_TRUE(cid(1, true)->isEqualTo(cid(2, true).get()));
    EXPECT_FALSE(cid(1, false)->isEqualTo(cid(2, false).get()));
    EXPECT_EQ(errorCode([&] { cid(1, false)->setGlyphName(name("x")); }), KPL_ERR_UNDEFINED);

    // A composite's component IDs live apart from its bytes.
    const std::vector<uint8_t> composite = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,     // header
                                            0x00, 0x21, 0x00, 0x05, 0, 0, 0, 0,     // more, words: glyph 5
                                            0x00, 0x00, 0x00, 0x06, 0, 0};          // bytes: glyph 6
    shared_ptr<CTTFGlyph> tt = makeObject<CTTFGlyph>();
    tt->setData(composite.data(), uint32_t(composite.size()));
    ASSERT_TRUE(tt->isComposite);
    EXPECT_EQ(tt->components, (std::vector<uint16_t>{5, 6}));
    // The component IDs are taken out of the bytes and zeroed, so the data does not change when
    // components are renumbered.
    EXPECT_EQ(tt->data[13], 0);
    tt->components = {40, 41};
    // Returns a copy with the current IDs written in, at bytes 12 and 20 for the two components;
    // the stored data keeps its zeros.
    const std::vector<uint8_t> restored = tt->getGlyphData();
    EXPECT_EQ(restored[13], 40);
    EXPECT_EQ(restored[21], 41);
    EXPECT_EQ(tt->data[13], 0);
    // The data describes two components, so a list of one does not fit. The result is empty, with
    // a warning, instead of a glyph that is half filled in.
    tt->components = {40};
    CWarnings warnings;
    EXPECT_TRUE(tt->getGlyphData().empty());
    EXPECT_TRUE(warnings.has("Incorrect number of composite glyphs!"));
    // The flags promise a component, but the data ends in the middle of its glyph ID.
    const std::vector<uint8_t> cut = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0x00};
    EXPECT_EQ(errorCode([&] { makeObject<CTTFGlyph>()->setData(cut.data(), uint32_t(cut.size())); }),
              KPL_ERR_FONT_PROCESSING);

    // A simple glyph of 2 contours with 7 bytes of instructions in 40 bytes becomes 36.
    std::vector<uint8_t> simple(40, 0x11);
    simple[0] = 0, simple[1] = 2;
    // After the 10-byte header come two bytes for each contour, so the instruction length is at
    // bytes 14 and 15 and the instructions at 16 to 22. Removing them moves the last 17 bytes down
    // to 16, which gives 33 bytes, and zeros pad these to 36, a multiple of four.
    simple[14] = 0, simple[15] = 7;
    shared_ptr<CTTFGlyph> hinted = makeObject<CTTFGlyph>();
    hinted->setData(simple.data(), 40);
    hinted->stripInstructions();
    EXPECT_EQ(hinted->data.size(), 36u);
    EXPECT_EQ(hinted->data[15], 0);
    EXPECT_EQ(hinted->data[16], 0x11);
    EXPECT_EQ(hinted->data[33], 0);

    COTFGlyphIndexesByHash index;
    index.addGlyphIndex(5, 7);
    // The same pair added twice is stored once, and the indexes of one hash come back in the order
    // they were added.
    index.addGlyphIndex(5, 7);
    // 1029 is 5 + 1024, so the two hashes agree in their low ten bits and must still be kept
    // apart.
    index.addGlyphIndex(1029, 8);
    index.addGlyphIndex(5, 3);
    EXPECT_EQ(index.getGlyphIndexes(5), (std::vector<uint16_t>{7, 3}));
    EXPECT_EQ(index.getGlyphIndexes(1029), (std::vector<uint16_t>{8}));
    EXPECT_TRUE(index.getGlyphIndexes(6).empty());
}

// --- Name, post and GSUB tables -----------------------------------------------------------------

TEST(SfntTables, NameTable) {
    const Bytes dejavu = readFile(dejaVuSans());
    // The name table of DejaVu Sans: read, written sorted, read again.
    Bytes table;
    const uint16_t n = uint16_t(dejavu[4] << 8 | dejavu[5]);
    for (uint16_t i = 0; i < n; ++i) {
        // A directory record holds the tag, a checksum, then the offset at byte 8 and the length
        // at byte 12, both big-endian. The bytes are widened to unsigned before the shift, so a
        // high first byte cannot overflow an int.
        const uint8_t* rec = &dejavu[12 + 16 * i];
        if (std::memcmp(rec, "name", 4) != 0) continue;
        const uint32_t off = uint32_t(rec[8]) << 24 | uint32_t(rec[9]) << 16 | uint32_t(rec[10]) << 8 | rec[11];
        const uint32_t len = uint32_t(rec[12]) << 24 | uint32_t(rec[13]) << 16 | uint32_t(rec[14]) << 8 | rec[15];
        table.assign(dejavu.begin() + off, dejavu.begin() + off + len);
    }
    ASSERT_FALSE(table.empty());
    TTNameTable names;
    ASSERT_TRUE(names.unpack(0, table.data(), uint32_t(table.size())));
    const size_t count = names.records.size();
    EXPECT_GT(count, 10u);
    // pack sorts the records of the object itself, so afterwards index i means the same record in
    // both tables.
    const uint8_t* packed = names.pack(0);
    TTNameTable again;
    ASSERT_TRUE(again.unpack(0, packed, uint32_t(names.getSize())));
    ASSERT_EQ(again.records.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(again.records[i].text, names.records[i].text);
        EXPECT_EQ(again.records[i].nameID, names.records[i].nameID);
    }
    // Unpacking into the same object again doubles the records.
    EXPECT_TRUE(again.unpack(0, packed, uint32_t(names.getSize())));
    EXPECT_EQ(again.records.size(), 2 * count);
    // Records in any order pack sorted, equal IDs keeping their order.
    TTNameTable order;
    for (const auto& [p, id, text] : std::vector<std::tuple<uint16_t, uint16_t, std::string>>{
             {3, 6, "w"}, {1, 6, "x"}, {1, 1, "first"}, {1, 1, "second"}}) {
        TTNameTable::Record r;
        r.platformID = p, r.nameID = id;
        r.text.assign(text.begin(), text.end());
        order.records.push_back(r);
    }
    // The order becomes platform 1 with ID 1 twice, then platform 1 with ID 6, then platform 3.
    // "first" stays before "second" because records with equal keys are not swapped.
    order.pack(0);
    EXPECT_EQ(std::string(order.records[0].text.begin(), order.records[0].text.end()), "first");
    EXPECT_EQ(std::string(order.records[1].text.begin(), order.records[1].text.end()), "second");
    EXPECT_EQ(order.records[3].platformID, 3);
    // Format 1 is not read; nor is a table cut short.
    Bytes format1 = table;
    format1[1] = 1;
    TTNameTable refused;
    EXPECT_FALSE(refused.unpack(0, format1.data(), uint32_t(format1.size())));
    // 40 bytes hold the 6-byte header and two whole records of 12 bytes, fewer than the count in
    // the header announces.
    EXPECT_FALSE(refused.unpack(0, table.data(), 40));
}

TEST(SfntTables, PostTable) {
    // Version 2.0: glyphs on indices 0, 3 and 258; a string of 200 bytes.
    Bytes post = {0, 2, 0, 0};
    // The fixed part of the table is 32 bytes long. The glyph count, the name indices and the
    // strings, each with its length in front, follow it.
    post.resize(32, 0);
    // Indices 0 to 257 are the standard Macintosh names, so 1 * 256 + 2 = 258 is the first string
    // of the table itself. Its length of 200 is above 127 and has to be read as an unsigned byte.
    post.insert(post.end(), {0, 3, 0, 0, 0, 3, 1, 2});
    post.push_back(200);
    post.insert(post.end(), 200, 'n');
    TTPostTable table(fontFactory());
    ASSERT_TRUE(table.unpack(0, post.data(), uint32_t(post.size())));
    ASSERT_EQ(table.glyphNames.size(), 3u);
    EXPECT_EQ(table.glyphNames[0]->getStringRef(), ".notdef");
    EXPECT_EQ(table.glyphNames[1]->getStringRef(), "space");
    EXPECT_EQ(table.glyphNames[2]->getStringRef(), KPLSysString(200, 'n'));
    // Packed: indices 0, 258, 259 ("space" becomes a string).
    const uint8_t* packed = table.pack(0);
    // The indices start at byte 34. .notdef keeps index 0, while "space" is written as the first
    // string, which moves the long name on to 259.
    EXPECT_EQ(packed[35], 0);
    EXPECT_EQ(packed[36] << 8 | packed[37], 258);
    EXPECT_EQ(packed[38] << 8 | packed[39], 259);
    TTPostTable again(fontFactory());
    ASSERT_TRUE(again.unpack(0, packed, uint32_t(table.getSize())));
    EXPECT_EQ(again.glyphNames[2]->getStringRef(), KPLSysString(200, 'n'));
    // Unusable versions, a missing factory, strings past the table.
    Bytes v1 = post;
    v1[1] = 1;
    EXPECT_FALSE(TTPostTable(fontFactory()).unpack(0, v1.data(), uint32_t(v1.size())));
    Bytes v25 = post;
    // 0x00025000 is version 2.5.
    v25[1] = 2, v25[2] = 0x50;
    EXPECT_FALSE(TTPostTable(fontFactory()).unpack(0, v25.data(), uint32_t(v25.size())));
    {
        CWarnings warnings;
        EXPECT_FALSE(TTPostTable(nullptr).unpack(0, post.data(), uint32_t(post.size())));
        EXPECT_TRUE(warnings.has("No factory?"));
    }
    // The last string announces 200 bytes, but 190 are left.
    EXPECT_FALSE(TTPostTable(fontFactory()).unpack(0, post.data(), uint32_t(post.size() - 10)));
    TTPostTable v1table(fontFactory());
    v1table.version = 0x00010000;
    CWarnings warnings;
    // A version that cannot be written gives a null pointer and a warning, so callers must check
    // the result.
    EXPECT_EQ(v1table.pack(0), nullptr);
    EXPECT_TRUE(warnings.has("Only versions 2 and 3"));
    EXPECT_STREQ(macintoshGlyphName(257), "dcroat");
}

TEST(SfntTables, GSUBSingleSubstitutions) {
    // DFLT with a default language system, one feature, one type 1 lookup
    // (format 1, delta 5 over glyphs 10 to 12).
    const Bytes gsub = {0, 1, 0, 0, 0, 10, 0, 30, 0, 44,
                        // ScriptList at 10: one record DFLT -> 8
                        0, 1, 'D', 'F', 'L', 'T', 0, 8,
                        // Script: default at 4, no records; LangSys: 0, 0xFFFF, 1 feature: 0
                        0, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0, 1, 0, 0,
                        // FeatureList at 30: one record vert -> 8; Feature: params 0, one lookup 0
                        0, 1, 'v', 'e', 'r', 't', 0, 8, 0, 0, 0, 1, 0, 0,
                        // LookupList at 44: one lookup at 4
                        0, 1, 0, 4,
                        // Lookup: type 1, flag 0, one subtable at 8
                        0, 1, 0, 0, 0, 1, 0, 8,
                        // Single substitution format 1: coverage at 6, delta 5; coverage format 1: 10, 11, 12
                        0, 1, 0, 6, 0, 5, 0, 1, 0, 3, 0, 10, 0, 11, 0, 12};
    TTGSUBTable table;
    ASSERT_TRUE(table.unpack(0, gsub.data(), uint32_t(gsub.size())));
    ASSERT_EQ(table.lookups.size(), 1u);
    // The delta is expanded into pairs of glyph and substitute, 10 + 5 = 15 and so on, so later
    // code need not know which format the pairs came from.
    EXPECT_EQ(table.lookups[0].subtables[0], (TTGSUBTable::CSingleSubstitutionTable{{10, 15}, {11, 16}, {12, 17}}));
    EXPECT_EQ(table.features[0].tag, makeTag("vert"));
    const uint8_t* packed = table.pack(0);
    ASSERT_TRUE(packed);
    TTGSUBTable again;
    ASSERT_TRUE(again.unpack(0, packed, uint32_t(table.getSize())));
    EXPECT_EQ(again.lookups[0].subtables[0], table.lookups[0].subtables[0]);
    EXPECT_TRUE(again.scripts[0].hasDefault);
    // Packed as format 2 over a format 1 coverage.
    const uint32_t lookupList = uint32_t(packed[8] << 8 | packed[9]);
    const uint32_t lookup = lookupList + uint32_t(packed[lookupList + 2] << 8 | packed[lookupList + 3]);
    const uint32_t sub = lookup + uint32_t(packed[lookup + 6] << 8 | packed[lookup + 7]);
    EXPECT_EQ(packed[sub + 1], 2);
    // A ligature lookup keeps its type and no subtables.
    Bytes ligature = gsub;
    // The lookup starts at byte 48, so byte 49 is the low half of its type; 4 is a ligature
    // substitution.
    ligature[49] = 4;
    TTGSUBTable lig;
    ASSERT_TRUE(lig.unpack(0, ligature.data(), uint32_t(ligature.size())));
    EXPECT_EQ(lig.lookups[0].lookupType, 4);
    EXPECT_TRUE(lig.lookups[0].subtables.empty());
    // Offsets past the end are caught.
    Bytes cut(gsub.begin(), gsub.begin() + 50);
    CWarnings warnings;
    EXPECT_FALSE(TTGSUBTable().unpack(0, cut.data(), uint32_t(cut.size())));
    EXPECT_TRUE(warnings.has("Exception reading GSUB table!"));
    // Coverage format 2 whose ranges do not follow on.
    const Bytes badCoverage = {0, 2, 0, 2, 0, 1, 0, 2, 0, 0, 0, 5, 0, 6, 0, 9};
    Bytes withRanges = gsub;
    // The last 10 bytes are the old coverage table. The new one takes its place at the same
    // offset, so the subtable still points to it.
    withRanges.resize(gsub.size() - 10);
    withRanges.insert(withRanges.end(), badCoverage.begin(), badCoverage.end());
    EXPECT_FALSE(TTGSUBTable().unpack(0, withRanges.data(), uint32_t(withRanges.size())));
    EXPECT_TRUE(warnings.has("Bad format 2 coverage data!"));
}

}  // namespace
}  // namespace KPL::test
