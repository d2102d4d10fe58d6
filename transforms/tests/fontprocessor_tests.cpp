// The font processor on fonts made in the test from DejaVu Sans: the
// options and what they leave alone, merging, the subset rules,
// finalisation, and the rewriting of runs (kept, renumbered, split).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <set>

#include "fontprocessor-priv.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "fonttransformtest.h"
#include "glyphsclusters.h"
#include "otffont.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Matrix = CTransformMatrix<double>;

shared_ptr<ISession> sessionOf() { return shared_ptr<ISession>(root().get()); }

// Read once and shared by reference, so a test that wants to patch the bytes has to work on a
// copy.
const Bytes& dejaVuBytes() {
    static const Bytes bytes = KPL::test::readFile(KPL::test::dejaVuSans());
    return bytes;
}

// An embedded font of the bytes (fonts over plain streams count as not embedded).
shared_ptr<IDOMFontOpenType> embedded(const Bytes& bytes) {
    shared_ptr<IDOMFontOpenType> font = fontFromBytes(bytes);
    font->setEmbedded(true);
    return font;
}

// One object for all the tests, which lets them recognise it by pointer. It must therefore not be
// changed by any of them.
const shared_ptr<IDOMFontOpenType>& dejaVu() {
    static const shared_ptr<IDOMFontOpenType> font = embedded(dejaVuBytes());
    return font;
}

// DejaVu with another OS/2 embedding-type word.
shared_ptr<IDOMFontOpenType> dejaVuWithFsType(uint16_t fsType) {
    Bytes bytes = dejaVuBytes();
    // Font files are big-endian. The table count is at byte 4, the 16-byte table records start at
    // byte 12, and each holds its table's file offset at byte 8 of the record: the third record is
    // at 12 + 32 = 44, its offset at 52.
    const uint16_t tables = uint16_t(bytes[4] << 8 | bytes[5]);
    for (uint16_t i = 0; i < tables; ++i) {
        const size_t record = 12 + 16 * size_t(i);
        if (std::memcmp(&bytes[record], "OS/2", 4) != 0) continue;
        const size_t at = size_t(bytes[record + 8]) << 24 | size_t(bytes[record + 9]) << 16 |
                          size_t(bytes[record + 10]) << 8 | bytes[record + 11];
        // The embedding-type word is at byte 8 of the OS/2 table.
        bytes[at + 8] = uint8_t(fsType >> 8);
        bytes[at + 9] = uint8_t(fsType);
    }
    return embedded(bytes);
}

// The written program of a mergeable font, as a new embedded DOM font.
shared_ptr<IDOMFontOpenType> written(COTFFont& font) {
    // The DOM font is taken first, but its program is read only after finalise. The bytes then go
    // into a new font object, so the mergeable font and the result share nothing.
    shared_ptr<IDOMFontOpenType> result = font.getFont();
    font.finalise();
    return embedded(programOf(result));
}

// DejaVu cut to glyph 0 and the glyphs of the codes, renumbered in glyph order.
shared_ptr<IDOMFontOpenType> renumbered(std::initializer_list<uint32_t> codes) {
    shared_ptr<COTFFont> font = COTFFont::create(sessionOf(), dejaVu(), true);
    CKPLVector<bool> keep(font->getNumGlyphs());
    // Only the glyphs of the codes are marked. For {'B', 'C'} these are glyphs 37 and 38 of
    // DejaVu, which become 1 and 2 behind glyph 0.
    for (uint32_t c : codes) keep[font->getGlyphIDForCode(c)] = true;
    COTFFont::GlyphMap map;
    font->subsetAndRenumberGlyphs(keep, map);
    return written(*font);
}

// DejaVu keeping glyph IDs, with exactly `count` glyphs that draw (simple
// glyphs from the lowest IDs on).
shared_ptr<IDOMFontOpenType> withDrawnGlyphs(uint32_t count) {
    shared_ptr<COTFFont> font = COTFFont::create(sessionOf(), dejaVu(), true);
    CKPLVector<bool> keep(font->getNumGlyphs());
    uint32_t kept = 0;
    for (uint16_t g = 0; g < font->getNumGlyphs() && kept < count; ++g) {
        const shared_ptr<COTFGlyph>& glyph = font->getGlyphs()[g];
        auto* tt = dynamic_cast<CTTFGlyph*>(glyph.get());
        // Composite glyphs are passed over because they draw with the outlines of other glyphs,
        // which would have to be kept as well and would upset the exact count. Blank glyphs do not
        // count as drawing.
        if (!tt || tt->isEmpty() || tt->isComposite) continue;
        keep[g] = true;
        ++kept;
    }
    font->subsetGlyphs(keep);
    // Checks the helper itself, since the tests that use it sit exactly on a threshold of drawing
    // glyphs.
    EXPECT_EQ(COTFFont::countNonEmptyGlyphs(font->getGlyphs()), count);
    return written(*font);
}

shared_ptr<CFontProcessorDeferred> deferred() {
    shared_ptr<IFontProcessorDeferredTransform> t = IFontProcessorDeferredTransform::create(root(), nullptr);
    // The tests look at records and subsets that the public interface does not offer, so they need
    // the class behind it.
    shared_ptr<CFontProcessorDeferred> d = objectCast<CFontProcessorDeferred>(t);
    EXPECT_TRUE(d);
    return d;
}

std::string indicesOf(const shared_ptr<IDOMNode>& node) {
    shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(node);
    // A null or other node gives a text instead of a crash, so a comparison fails with something
    // readable.
    return g ? std::string(g->getIndices().c_str()) : std::string("(no run)");
}

// The glyphs that draw in a font's program, as FreeType reads it.
std::set<uint32_t> drawnGlyphs(const shared_ptr<IDOMFont>& font) {
    std::set<uint32_t> drawn;
    // FreeType does not copy the memory given to FT_New_Memory_Face, so these bytes have to live
    // until the face is done.
    const Bytes program = programOf(font);
    FT_Library lib = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Memory_Face(lib, program.data(), FT_Long(program.size()), 0, &face), 0);
    // If FreeType refuses the program, the failure is already recorded and the set stays empty.
    // Glyphs without points, such as a space, are left out of the set.
    if (face) {
        for (FT_Long g = 0; g < face->num_glyphs; ++g)
            if (FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE) == 0 && face->glyph->outline.n_points > 0)
                drawn.insert(uint32_t(g));
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return drawn;
}

TEST(FontProcessor, SettersResetOnlyOnChange) {
    using Setter = std::function<void(CFontProcessorDeferred&)>;
    const struct {
        const char* name;
        Setter set;
        bool resets;
    } cases[] = {
        {"merge on (held)", [](CFontProcessorDeferred& t) { t.setMergeFonts(true); }, false},
        {"subset on (held)", [](CFontProcessorDeferred& t) { t.setSubsetFonts(true); }, false},
        {"non-embedded off (held)", [](CFontProcessorDeferred& t) { t.setIgnoreNonEmbeddedFonts(false); }, false},
        {"restricted off (held)", [](CFontProcessorDeferred& t) { t.setIgnoreRestrictedFonts(false); }, false},
        {"merge off", [](CFontProcessorDeferred& t) { t.setMergeFonts(false); }, true},
        {"subset off", [](CFontProcessorDeferred& t) { t.setSubsetFonts(false); }, true},
        {"non-embedded on", [](CFontProcessorDeferred& t) { t.setIgnoreNonEmbeddedFonts(true); }, true},
        {"restricted on", [](CFontProcessorDeferred& t) { t.setIgnoreRestrictedFonts(true); }, true},
        {"the same empty list", [](CFontProcessorDeferred& t) { t.setFontsToIgnore({}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh processor per case, filled with one source font and one result font, so that a
        // reset can be seen in the counts.
        shared_ptr<CFontProcessorDeferred> t = deferred();
        walkRun(*t, textRun(dejaVu(), u"AB"));
        ASSERT_EQ(t->countSourceFonts(), 1u);
        ASSERT_EQ(t->getResultFonts().size(), 1u);
        const uint64_t seed = t->getIdentitySeed();
        const uint64_t identity = t->getIdentityHash();
        c.set(*t);
        // A reset drops the source records and the result fonts together.
        EXPECT_EQ(t->countSourceFonts(), c.resets ? 0u : 1u);
        EXPECT_EQ(t->getResultFonts().size(), c.resets ? 0u : 1u);
        // Setting the list of names resets the fonts even when the list is equal to the old one,
        // but the identity depends on the options' values and so stays the same in that case.
        const bool sameOptions = !c.resets || std::string(c.name) == "the same empty list";
        EXPECT_EQ(t->getIdentitySeed() == seed, sameOptions);
        EXPECT_EQ(t->getIdentityHash() == identity, sameOptions);
    }
    shared_ptr<CFontProcessorDeferred> t = deferred();
    EXPECT_TRUE(t->getMergeFonts());
    EXPECT_TRUE(t->getSubsetFonts());
    // The two options are independent: switching one off leaves the other on.
    t->setMergeFonts(false);
    EXPECT_FALSE(t->getMergeFonts());
    EXPECT_TRUE(t->getSubsetFonts());
}

// Fonts handed to runs before an option change get their data: the
// collection starts afresh, but the runs walked so far stay drawable.
TEST(FontProcessor, AnOptionChangeFinalisesWhatWasHandedOut) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    shared_ptr<IDOMGlyphs> run = textRun(dejaVu(), u"AB");
    walkRun(*t, run);
    // The run already refers to its new font, but that font has no data yet, and asking for it
    // fails with 511.
    EXPECT_EQ(caught([&] { objectCast<IDOMFontOpenType>(run->getFont())->getFontSource(); }).code, 511);
    t->setSubsetFonts(false);
    EXPECT_TRUE(t->getResultFonts().empty());
    // Readable without any call to finaliseFonts: the option change did it. The set is glyph 0
    // plus 36 and 37, the glyphs of A and B.
    EXPECT_EQ(drawnGlyphs(run->getFont()), (std::set<uint32_t>{0, 36, 37}));
}

TEST(FontProcessor, FontsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(CFontProcessorDeferred&)> configure;
        shared_ptr<IDOMFontOpenType> font;
        bool ignored;
    };
    auto options = [](bool merge, bool subset) {
        return [=](CFontProcessorDeferred& t) {
            t.setMergeFonts(merge);
            t.setSubsetFonts(subset);
        };
    };
    auto names = [](std::vector<std::string> list) {
        // Captured by value, because the returned function is called after the list has gone out
        // of scope.
        return [=](CFontProcessorDeferred& t) {
            CKPLVector<KPLSysString> v;
            for (const std::string& n : list) v.push_back(KPLSysString(n));
            t.setFontsToIgnore(v);
        };
    };
    // The bit forbids subsetting. With merging off nothing is left to do to such a font, so it is
    // ignored; with merging on it is still processed.
    const shared_ptr<IDOMFontOpenType> noSubsetting = dejaVuWithFsType(0x0100);
    // A font is left alone when neither operation applies to it or when an option excludes it.
    // Names in the ignore list must match in full and in case: "DejaVu", "dejavusans" and
    // "DejaVuSans-Bold" do not exclude DejaVuSans.
    const Case cases[] = {
        {"defaults", options(true, true), dejaVu(), false},
        {"merge and subset off", options(false, false), dejaVu(), true},
        {"merge off, subset on", options(false, true), dejaVu(), false},
        {"merge on, subset off", options(true, false), dejaVu(), false},
        {"bit 0x100, merge off", options(false, true), noSubsetting, true},
        {"bit 0x100, merge on", options(true, true), noSubsetting, false},
        {"not embedded, ignoring them", [](CFontProcessorDeferred& t) { t.setIgnoreNonEmbeddedFonts(true); },
         fontFromBytes(dejaVuBytes()), true},
        {"not embedded, not ignoring them", options(true, true), fontFromBytes(dejaVuBytes()), false},
        {"embedded, ignoring non-embedded", [](CFontProcessorDeferred& t) { t.setIgnoreNonEmbeddedFonts(true); },
         dejaVu(), false},
        {"restricted, ignoring them", [](CFontProcessorDeferred& t) { t.setIgnoreRestrictedFonts(true); },
         dejaVuWithFsType(0x0002), true},
        {"bitmap only, ignoring restricted", [](CFontProcessorDeferred& t) { t.setIgnoreRestrictedFonts(true); },
         dejaVuWithFsType(0x0200), true},
        {"editable, ignoring restricted", [](CFontProcessorDeferred& t) { t.setIgnoreRestrictedFonts(true); },
         dejaVuWithFsType(0x0008), false},
        {"restricted, not ignoring them", options(true, true), dejaVuWithFsType(0x0002), false},
        {"listed by name", names({"Other", "DejaVuSans"}), dejaVu(), true},
        {"a listed prefix", names({"DejaVu"}), dejaVu(), false},
        {"listed in other case", names({"dejavusans"}), dejaVu(), false},
        {"listed with more", names({"DejaVuSans-Bold"}), dejaVu(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new processor for each case, so that no decision recorded for the same font under
        // other options is found again.
        shared_ptr<CFontProcessorDeferred> t = deferred();
        c.configure(*t);
        shared_ptr<IDOMGlyphs> run = textRun(c.font, u"AB");
        const CRunResult r = walkRun(*t, run);
        EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run)) << "a run in one font keeps its node";
        // A processed run reports a change although its node is the same object, because its font
        // was replaced in place.
        EXPECT_EQ(r.changed, !c.ignored);
        EXPECT_EQ(run->getFont() == shared_ptr<IDOMFont>(c.font), c.ignored);
        EXPECT_EQ(t->getResultFonts().empty(), c.ignored);
        // An ignored font has a record as well, which holds the decision for later runs.
        shared_ptr<CSourceFontInfo> info = t->getSourceFontInfo(c.font, 0);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->ignored, c.ignored);
    }
}

TEST(FontProcessor, RunsItCannotProcessComeBackAsTheyWere) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    // Not readable by the mergeable font model: ignored, and remembered so.
    shared_ptr<IDOMFontOpenType> broken = embedded(Bytes(dejaVuBytes().begin(), dejaVuBytes().begin() + 400));
    // Three reasons to give up: a font that cannot be read, a Type 3 font, and a run without any
    // glyphs in a good font.
    const shared_ptr<IDOMGlyphs> runs[] = {
        textRun(broken, u"AB"),
        glyphs(solid({0, 0, 0}), type3Font({path(solid({0, 0, 0}))})),
        textRun(dejaVu(), u""),
    };
    for (const shared_ptr<IDOMGlyphs>& run : runs) {
        // Held before the walk, because a processed run has its font replaced in place.
        const shared_ptr<IDOMFont> font = run->getFont();
        const CRunResult r = walkRun(*t, run);
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
        EXPECT_EQ(run->getFont(), font);
    }
    shared_ptr<CSourceFontInfo> info = t->getSourceFontInfo(broken, 0);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ignored);
    EXPECT_FALSE(t->getSourceFontInfo(runs[1]->getFont(), 0)) << "a Type 3 font has no record";
    EXPECT_EQ(caught([&] { t->getSourceFontInfo(nullptr, 0); }).code, KPL_ERR_BAD_ARGUMENTS);
}

TEST(FontProcessor, SmallFontsAreUsedWhole) {
    const struct {
        uint32_t drawn;
        bool asked;
        bool subset;
    } cases[] = {{49, true, false}, {50, true, true}, {50, false, false}};
    // Subsetting needs both the request and at least 50 drawing glyphs; 49 glyphs or no request
    // gives a font that is used whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drawn);
        shared_ptr<COTFFont> font = COTFFont::create(sessionOf(), withDrawnGlyphs(c.drawn), false);
        EXPECT_EQ(CResultFontInfo::create(sessionOf(), font, c.asked)->subset, c.subset);
    }
    EXPECT_EQ(caught([] { CResultFontInfo::create(nullptr, nullptr, true); }).code, KPL_ERR_BAD_ARGUMENTS);

    // The whole font goes to runs of a small font and becomes complete at finalisation.
    shared_ptr<CFontProcessorDeferred> t = deferred();
    // Explicit indices and no text. The helper keeps DejaVu's glyph IDs, so 3 and 4 can be named
    // directly.
    shared_ptr<IDOMGlyphs> run = textRun(withDrawnGlyphs(49), u"", "3;4");
    walkRun(*t, run);
    ASSERT_EQ(t->getResultFonts().size(), 1u);
    // The run refers to the result font itself and not to a subset of it.
    EXPECT_EQ(run->getFont(), shared_ptr<IDOMFont>(t->getResultFonts().front()->getFont()));
    t->finaliseFonts();
    // All 49 glyphs are in the data although the run used only two.
    EXPECT_EQ(drawnGlyphs(run->getFont()).size(), 49u);
}

TEST(FontProcessor, TheSizeRule) {
    const struct {
        int64_t whole, subset;
        bool takesWhole;
    } cases[] = {{1000, 910, true}, {1000, 909, false}, {1000, 1000, true}, {1000, 100, false},
                 {-1, 910, false},  {1000, -1, false}};
    // The limit lies between 909 and 910 for a whole size of 1000: a subset that large saves too
    // little to be worth having. A size of -1 on either side never selects the whole font.
    for (const auto& c : cases)
        EXPECT_EQ(subsetTakesWholeFont(c.whole, c.subset), c.takesWhole) << c.whole << " " << c.subset;

    // A subset of 60 glyphs that uses all 60 saves nothing: it takes the whole font's data.
    shared_ptr<CFontProcessorDeferred> t = deferred();
    t->setMergeFonts(false);  // the cut font would merge into DejaVu
    // 60 glyphs are above the limit for small fonts, so a subset is made at first and the size
    // rule decides at finalisation.
    shared_ptr<IDOMFontOpenType> small = withDrawnGlyphs(60);
    std::set<uint32_t> all = drawnGlyphs(small);
    std::string indices;
    std::u16string text;
    // One entry and one character for each glyph, so that entries and characters pair up: glyphs 3
    // and 4 would give "3;4;" and "xx".
    for (uint32_t g : all) {
        indices += std::to_string(g) + ";";
        text += u"x";
    }
    shared_ptr<IDOMGlyphs> full = textRun(small, text, indices.c_str());
    shared_ptr<IDOMGlyphs> few = textRun(dejaVu(), u"AB");
    walkRun(*t, full);
    walkRun(*t, few);
    t->finaliseFonts();
    const auto results = t->getResultFonts();
    ASSERT_EQ(results.size(), 2u);
    auto sourceOf = [](const shared_ptr<IDOMFont>& font) { return objectCast<IDOMFontOpenType>(font)->getFontSource(); };
    // The same data object, not merely equal bytes. The results are in the order in which the
    // fonts were met, so the first belongs to the run that uses all 60 glyphs.
    EXPECT_EQ(sourceOf(full->getFont()), results.front()->getFont()->getFontSource());
    EXPECT_NE(sourceOf(few->getFont()), results.back()->getFont()->getFontSource());
    EXPECT_EQ(drawnGlyphs(few->getFont()), (std::set<uint32_t>{0, 36, 37}));
}

TEST(FontProcessor, FinalisedSubsetsServeTheirGlyphs) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    shared_ptr<IDOMGlyphs> first = textRun(dejaVu(), u"AB");
    walkRun(*t, first);
    const shared_ptr<IDOMFont> subset = first->getFont();
    EXPECT_NE(subset, shared_ptr<IDOMFont>(dejaVu()));
    EXPECT_EQ(caught([&] { objectCast<IDOMFontOpenType>(subset)->getFontSource(); }).code, 511)
        << "no data before finalisation";
    t->finaliseFonts();
    const shared_ptr<IDOMFontSource> data = objectCast<IDOMFontOpenType>(subset)->getFontSource();
    ASSERT_TRUE(data);
    // Twice: the subset keeps its data.
    t->finaliseFonts();
    EXPECT_EQ(objectCast<IDOMFontOpenType>(subset)->getFontSource(), data);

    // A finalised subset is closed: it goes on serving the glyphs it holds but takes no new ones.
    // An explicit index outranks the character, so "A" with index 38 asks for the glyph of C, and
    // the last two cases need the same new glyph.
    const struct {
        const char* text;
        const char* indices;
        bool sameSubset;
    } cases[] = {
        {"BA", "", true},       // both glyphs held
        {"B", "37", true},      // explicit
        {"C", "", false},       // a new glyph
        {"A", "38", false},     // explicit, not held
    };
    shared_ptr<IDOMFont> second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string t8 = c.text;
        shared_ptr<IDOMGlyphs> run = textRun(dejaVu(), std::u16string(t8.begin(), t8.end()), c.indices);
        // The run arrives in the source font, so it changes even when an existing subset serves
        // it.
        EXPECT_TRUE(walkRun(*t, run).changed);
        EXPECT_EQ(run->getFont() == subset, c.sameSubset);
        if (!c.sameSubset) {
            if (!second) second = run->getFont();
            EXPECT_EQ(run->getFont(), second) << "new glyphs go to one new subset";
        }
    }
    ASSERT_EQ(t->getResultFonts().size(), 1u);
    EXPECT_EQ(t->getResultFonts().front()->subsets.size(), 2u);
    t->finaliseFonts();
    // The second round of finalisation must not alter the closed subset. Both subsets have glyph
    // 0, and the others keep the numbers they have in DejaVu.
    EXPECT_EQ(drawnGlyphs(subset), (std::set<uint32_t>{0, 36, 37}));
    EXPECT_EQ(drawnGlyphs(second), (std::set<uint32_t>{0, 38}));
}

// A subset's font says of itself what the font it is cut from says: a
// CIDFontType 2 font's subset is one too (renderers and outputs go by it).
TEST(FontProcessor, SubsetFontsKeepWhatTheSourceSaysOfItself) {
    // The program is DejaVu's, so indices 36 and 37 still mean A and B, while the kind, the
    // embedded flag and the name differ from what the helper fonts have.
    IDOMFontOpenType::Data d;
    d.fontSource = dejaVu()->getFontSource();
    d.documentFontKind = 5;
    d.embedded = false;
    d.name = "ABCDEF+DejaVuSans";
    shared_ptr<IDOMFontOpenType> cidFontType2 = createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &d);
    ASSERT_TRUE(cidFontType2);
    shared_ptr<CFontProcessorDeferred> t = deferred();
    shared_ptr<IDOMGlyphs> run = textRun(cidFontType2, u"", "36;37");
    walkRun(*t, run);
    t->finaliseFonts();
    shared_ptr<IDOMFontOpenType> subset = objectCast<IDOMFontOpenType>(run->getFont());
    ASSERT_TRUE(subset);
    ASSERT_EQ(t->getResultFonts().size(), 1u);
    // If the run had been given the whole font, the comparisons below would say nothing about
    // subsets.
    ASSERT_EQ(t->getResultFonts().front()->subsets.size(), 1u) << "the run's font is a subset";
    EXPECT_EQ(subset->getDocumentFontKind(), 5);
    EXPECT_FALSE(subset->isEmbedded());
    EXPECT_EQ(std::string(subset->getName().c_str()), "ABCDEF+DejaVuSans");
    EXPECT_EQ(drawnGlyphs(subset), (std::set<uint32_t>{0, 36, 37}));
}

// A finalised subset that holds a cluster's glyph but whose character map
// does not give it for the cluster's code (the code came with a later merge)
// does not serve a character-mapped cluster: the run would draw glyph 0.
TEST(FontProcessor, AFinalisedSubsetMustMapTheCode) {
    // first: .notdef, A, B, with no code for B.
    shared_ptr<COTFFont> cut = COTFFont::create(sessionOf(), dejaVu(), true);
    CKPLVector<bool> keep(cut->getNumGlyphs());
    keep[cut->getGlyphIDForCode('A')] = keep[cut->getGlyphIDForCode('B')] = true;
    COTFFont::GlyphMap map;
    // After the renumbering A is glyph 1 and B glyph 2.
    cut->subsetAndRenumberGlyphs(keep, map);
    // Only the code goes; glyph 2 stays in the font and can still be reached by its index. The
    // edit bypasses the font's own methods, so the font is told of it afterwards.
    const_cast<Font::TTCmapTable*>(cut->getCmap())->codes.erase('B');
    cut->markModified();
    const shared_ptr<IDOMFontOpenType> first = written(*cut);
    const shared_ptr<IDOMFontOpenType> second = renumbered({'B'});

    shared_ptr<CFontProcessorDeferred> t = deferred();
    // This first walk creates the result font, whose subset flag can then be changed. The run
    // itself has been given the whole font, so the same text is walked again further down.
    walkRun(*t, textRun(first, u"", "2"));
    ASSERT_EQ(t->getResultFonts().size(), 1u);
    // A font of 3 glyphs is used whole: cut it all the same.
    t->getResultFonts().front()->subset = true;
    shared_ptr<IDOMGlyphs> held = textRun(first, u"", "2");
    walkRun(*t, held);
    const shared_ptr<IDOMFont> firstSubset = held->getFont();
    // Closes the subset while the font still has no code for B.
    t->finaliseFonts();
    // B of the second font has the same outline as glyph 2 of the first, so merging adds the code
    // and not a glyph. The closed subset holds glyph 2, but its character map was written without
    // B.
    shared_ptr<IDOMGlyphs> mapped = textRun(second, u"B");
    walkRun(*t, mapped);
    ASSERT_EQ(t->getResultFonts().size(), 1u) << "the second font merges into the first";
    EXPECT_NE(mapped->getFont(), firstSubset);
    t->finaliseFonts();
    shared_ptr<IKPLObject> shared;
    f()->getSharedInstance(shared, IFontLibrary::classID);
    shared_ptr<IFontLibrary> library = objectCast<IFontLibrary>(std::move(shared));
    ASSERT_TRUE(library);
    // The new subset keeps the merged font's glyph number and knows the code; the old one still
    // answers 0, which is what the run would have drawn.
    EXPECT_EQ(library->getGlyphIndexForUnicode(mapped->getFont(), 0, 'B'), 2);
    EXPECT_EQ(library->getGlyphIndexForUnicode(firstSubset, 0, 'B'), 0);
}

TEST(FontProcessor, MergedFontsRenumberExplicitIndices) {
    // first: .notdef, A, B; second: .notdef, B, C. Merged: B is first's 2, C becomes 3.
    const shared_ptr<IDOMFontOpenType> first = renumbered({'A', 'B'});
    const shared_ptr<IDOMFontOpenType> second = renumbered({'B', 'C'});
    shared_ptr<CFontProcessorDeferred> t = deferred();
    // Without subsets the runs refer to the merged font itself, so one pointer can be compared for
    // the three of them.
    t->setSubsetFonts(false);
    shared_ptr<IDOMGlyphs> a = textRun(first, u"AB", "1;2");
    // The same index text as in the first run, but glyph 1 means B and glyph 2 means C here. In
    // the merged font these are 2 and 3, so the indices have to be rewritten.
    shared_ptr<IDOMGlyphs> b = textRun(second, u"BC", "1;2");
    shared_ptr<IDOMGlyphs> mapped = textRun(second, u"CB");
    for (const auto& run : {a, b, mapped}) {
        const CRunResult r = walkRun(*t, run);
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
    }
    ASSERT_EQ(t->getResultFonts().size(), 1u) << "compatible fonts end in one result font";
    const shared_ptr<IDOMFont> merged = t->getResultFonts().front()->getFont();
    for (const auto& run : {a, b, mapped}) EXPECT_EQ(run->getFont(), merged);
    EXPECT_EQ(std::string(a->getIndices().c_str()), "1;2");
    EXPECT_EQ(std::string(b->getIndices().c_str()), "2;3");
    EXPECT_EQ(std::string(mapped->getIndices().c_str()), "") << "character-mapped entries are written as they were";
    shared_ptr<CSourceFontInfo> info = t->getSourceFontInfo(second, 0);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->merged);
    // The flag is on the font that went into another one, not on the font that received it.
    EXPECT_FALSE(t->getSourceFontInfo(first, 0)->merged);
    // An index the merge map lacks becomes 0.
    shared_ptr<IGlyphsClusters> list;
    IGlyphsClusters::create(list);
    CGlyphsCluster& c = list->appendNewCluster();
    // The second font has only three glyphs, so index 40 has no counterpart in the merged font.
    c.glyphs.push_back(CIndicesGlyph{true, 40});
    EXPECT_TRUE(t->remapClusters(info, list));
    EXPECT_EQ(list->getCluster(0).glyphs[0].index, 0);
    EXPECT_EQ(caught([&] { t->remapClusters(nullptr, list); }).code, KPL_ERR_BAD_ARGUMENTS);

    t->finaliseFonts();
    // Four glyphs, not five: B came with both fonts and is held once.
    EXPECT_EQ(drawnGlyphs(merged), (std::set<uint32_t>{0, 1, 2, 3}));
    // A font of other outlines is not compatible.
    walkRun(*t, textRun(embedded(KPL::test::readFile(KPL::test::nimbusSans())), u"A"));
    EXPECT_EQ(t->getResultFonts().size(), 2u);
}

// A run in the second face of a collection keeps its node and goes to a
// font of that face alone, at face index 0, drawing the same outline.
TEST(FontProcessor, ACollectionFaceBecomesFaceZero) {
    // DejaVu is the second face, and the run below asks for face index 1. The first face has other
    // outlines, so taking the wrong face would show.
    const Bytes collection =
        samples::makeCollection({KPL::test::readFile(KPL::test::nimbusSans()), dejaVuBytes()});
    shared_ptr<IDOMFontOpenType> font = embedded(collection);
    shared_ptr<CFontProcessorDeferred> t = deferred();
    shared_ptr<IDOMGlyphs> run = textRun(font, u"AB", "", 1);
    const CRunResult r = walkRun(*t, run);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
    EXPECT_EQ(run->getFontIndex(), 0);
    EXPECT_NE(run->getFont(), shared_ptr<IDOMFont>(font));
    t->finaliseFonts();
    // The glyph of A in face 1, as FreeType reads the collection and the new font.
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    auto outlineOf = [&](const Bytes& bytes, FT_Long face, uint32_t code) {
        std::vector<FT_Vector> points;
        FT_Face f = nullptr;
        // Outlines are loaded without scaling, in the font's own units, so the points can be
        // compared exactly and no size has to be set.
        EXPECT_EQ(FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), face, &f), 0);
        if (!f) return points;
        EXPECT_EQ(FT_Load_Glyph(f, FT_Get_Char_Index(f, code), FT_LOAD_NO_SCALE), 0);
        // The points belong to the face's glyph slot and are copied before the face is released.
        points.assign(f->glyph->outline.points, f->glyph->outline.points + f->glyph->outline.n_points);
        FT_Done_Face(f);
        return points;
    };
    const Bytes written = programOf(run->getFont());
    const auto before = outlineOf(collection, 1, 'A'), after = outlineOf(written, 0, 'A');
    // Released before the assertions, which leave the test at once when they fail. The point lists
    // are copies and do not need the library.
    FT_Done_FreeType(lib);
    // Two empty outlines would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].x, after[i].x);
        EXPECT_EQ(before[i].y, after[i].y);
    }
}

TEST(FontProcessor, AFaceMetAgainFindsItsRecord) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    // Two font objects of the same bytes hash alike.
    walkRun(*t, textRun(dejaVu(), u"A"));
    walkRun(*t, textRun(embedded(dejaVuBytes()), u"B"));
    // Records are found by the content of the font and the face index, not by the font object, so
    // two objects with the same bytes share one record and one result font.
    EXPECT_EQ(t->countSourceFonts(), 1u);
    EXPECT_EQ(t->getResultFonts().size(), 1u);
    // Another face of the same font is another source font.
    EXPECT_NE(t->getSourceFontInfo(dejaVu(), 1), t->getSourceFontInfo(dejaVu(), 0));
    EXPECT_EQ(t->countSourceFonts(), 2u);
}

struct CSplit {
    shared_ptr<IDOMGlyphs> run;
    CRunResult result;
    std::vector<shared_ptr<IDOMGlyphs>> parts;
};

// "ABC" (explicit advances of 0.5, 0.6 and 0.7 em) after a finalised "AB":
// A and B stay in the first subset, C opens the second.
CSplit splitRun(const std::function<void(IDOMGlyphs&)>& dress) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    walkRun(*t, textRun(dejaVu(), u"AB"));
    // Finalising closes the subset that holds A and B. Without it C would simply join that subset,
    // and the run would stay in one piece.
    t->finaliseFonts();
    CSplit s;
    // The entries leave the index empty, so the glyphs come from the characters, and give advances
    // in hundredths of an em.
    s.run = textRun(dejaVu(), u"ABC", ",50;,60;,70");
    // The caller changes the run before it is walked, since a split reads the run's properties to
    // decide what the group gets.
    dress(*s.run);
    s.result = walkRun(*t, s.run);
    // A child that is not a run becomes a null entry, so the tests check the parts before using
    // them.
    for (const shared_ptr<IDOMNode>& n : kids(s.result.node)) s.parts.push_back(objectCast<IDOMGlyphs>(n));
    return s;
}

TEST(FontProcessor, ARunOverTwoSubsetsBecomesAGroup) {
    const shared_ptr<IDOMPathGeometry> clip = rect(0, 0, 50, 50);
    const CSplit s = splitRun([&](IDOMGlyphs& run) {
        // A scale and an offset that differ from the identity, so that it can be seen whether they
        // end on the group, on the parts or on both.
        run.setTransform(Matrix(2, 0, 0, 2, 5, 5));
        run.setClip(clip);
    });
    EXPECT_TRUE(s.result.changed);
    ASSERT_TRUE(s.result.node);
    EXPECT_EQ(s.result.node->getNodeType(), eDOMGroupNode);
    shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(s.result.node);
    ASSERT_TRUE(group);
    const Matrix m = group->getTransform();
    EXPECT_EQ(m.xx, 2);
    EXPECT_EQ(m.dx, 5);
    EXPECT_EQ(group->getClip(), clip);
    ASSERT_EQ(s.parts.size(), 2u);
    ASSERT_TRUE(s.parts[0] && s.parts[1]);
    EXPECT_NE(s.parts[0]->getFont(), s.parts[1]->getFont());
    EXPECT_EQ(std::string(toUTF8SysString(s.parts[0]->getUnicodeString()).c_str()), "AB");
    EXPECT_EQ(std::string(toUTF8SysString(s.parts[1]->getUnicodeString()).c_str()), "C");
    EXPECT_EQ(s.parts[0]->getOriginX(), 10);
    // The second part starts after the advances of A and B: 10 + 12 * 1.1 = 23.2 at font size 12.
    // The vertical origin does not move.
    EXPECT_NEAR(s.parts[1]->getOriginX(), 10 + 12 * (0.5 + 0.6), 1e-9);
    EXPECT_EQ(s.parts[1]->getOriginY(), 40);
    // The parts have neither clip nor transform, because the group applies both; a transform left
    // on a part would take effect twice.
    for (const auto& part : s.parts) {
        EXPECT_EQ(part->getFontIndex(), 0);
        EXPECT_FALSE(part->getClip());
        const Matrix pm = part->getTransform();
        EXPECT_TRUE(pm.xx == 1 && pm.yy == 1 && pm.dx == 0 && pm.dy == 0 && pm.xy == 0 && pm.yx == 0);
    }
}

TEST(FontProcessor, ASplitRunsTransparencyMovesToTheGroup) {
    const shared_ptr<IDOMBrush> gradient = linear({colour({0, 0, 0}), colour({1, 1, 1})});
    // Opacity and blend mode have to act on the run as a whole. Left on the parts, they would let
    // overlapping glyphs of different parts blend with each other.
    const struct {
        const char* name;
        std::function<void(IDOMGlyphs&)> dress;
        bool transparencyGroup;
        float opacity;
        int32_t blendMode;
        bool fillKept;
        float fillAlpha;
    } cases[] = {
        {"opacity 0.5, fill alpha 0.5",
         [](IDOMGlyphs& r) {
             r.setOpacity(0.5f);
             r.setFill(IDOMSolidColorBrush::create(f(), colour({1, 0, 0}, 0.5f), 1.0f));
         },
         true, 0.25f, kDOMBlendModeNormal, false, 1.0f},
        {"gradient fill", [&](IDOMGlyphs& r) { r.setFill(gradient); }, false, 1.0f, kDOMBlendModeNormal, true, 1.0f},
        {"blend mode 2", [](IDOMGlyphs& r) { r.setBlendMode(2); }, true, 1.0f, 2, true, 1.0f},
        {"opaque solid fill", [](IDOMGlyphs&) {}, false, 1.0f, kDOMBlendModeNormal, true, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> fill;
        const CSplit s = splitRun([&](IDOMGlyphs& r) {
            c.dress(r);
            // The run's fill is remembered by pointer, so that a fill passed on to the parts can
            // be told from one that was replaced.
            fill = r.getFill();
        });
        ASSERT_TRUE(s.result.node);
        // A plain group is enough while there is no opacity or blend mode to carry, which includes
        // the gradient fill.
        EXPECT_EQ(s.result.node->getNodeType(), c.transparencyGroup ? eDOMTransparencyGroupNode : eDOMGroupNode);
        if (c.transparencyGroup) {
            shared_ptr<IDOMTransparencyGroup> tg = objectCast<IDOMTransparencyGroup>(s.result.node);
            ASSERT_TRUE(tg);
            // The run's opacity and the alpha of its solid fill are multiplied: 0.5 * 0.5 = 0.25.
            EXPECT_FLOAT_EQ(tg->getOpacity(), c.opacity);
            EXPECT_EQ(tg->getBlendMode(), c.blendMode);
        }
        ASSERT_EQ(s.parts.size(), 2u);
        for (const auto& part : s.parts) {
            ASSERT_TRUE(part);
            EXPECT_EQ(part->getOpacity(), 1.0f);
            EXPECT_EQ(part->getBlendMode(), kDOMBlendModeNormal);
            EXPECT_EQ(part->getFill() == fill, c.fillKept);
            // A gradient is not a solid brush, so that case skips these checks.
            if (shared_ptr<IDOMSolidColorBrush> b = objectCast<IDOMSolidColorBrush>(part->getFill())) {
                EXPECT_EQ(b->getOpacity(), 1.0f);
                EXPECT_EQ(b->getColor()->getAlpha(), c.fillAlpha);
                // The replaced fill is the red one, now with alpha 1: the colour stays and only
                // the transparency has moved. The fills kept here are the run's default, whose
                // first component is 0.
                EXPECT_EQ(b->getColor()->getComponent(0), c.fillKept ? 0.0f : 1.0f);
            }
        }
    }
}

TEST(FontProcessor, ClustersThatCannotBeMapped) {
    shared_ptr<CFontProcessorDeferred> t = deferred();
    // Two code points need their glyph entry's index.
    EXPECT_EQ(caught([&] { walkRun(*t, textRun(dejaVu(), u"AB", "(2:1)")); }).code, KPL_ERR_UNDEFINED);
    EXPECT_EQ(indicesOf(walkRun(*t, textRun(dejaVu(), u"AB", "(2:1)36")).node), "(2:1)36");
    // An unknown code maps to glyph 0, which every subset holds.
    shared_ptr<IDOMGlyphs> unknown = textRun(dejaVu(), u"\uE123");
    // A missing glyph is no reason to leave the run alone; it still moves to a new font.
    EXPECT_TRUE(walkRun(*t, unknown).changed);
}

TEST(FontProcessor, Refusals) {
    EXPECT_EQ(caught([] { IFontProcessorDeferredTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(caught([] { IFontProcessorTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IAbort> stop(new CRCObjectSingle<CTestAbort>(1));
    shared_ptr<ITransform> transforms[] = {IFontProcessorDeferredTransform::create(root(), stop),
                                           IFontProcessorTransform::create(root(), stop)};
    // The processors differ in when they finalise, but a requested abort must come out of both as
    // the same error.
    for (const shared_ptr<ITransform>& t : transforms)
        EXPECT_EQ(caught([&] { walkRun(*t, textRun(dejaVu(), u"A")); }).code, KPL_ERR_JOB_ABORTED);
    EXPECT_EQ(caught([] { CFontSubset::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
}

TEST(FontProcessor, TheImmediateProcessorFinalisesEveryCall) {
    shared_ptr<IFontProcessorTransform> t = IFontProcessorTransform::create(root(), nullptr);
    EXPECT_TRUE(t->getMergeFonts());
    EXPECT_TRUE(t->getSubsetFonts());
    t->setMergeFonts(false);
    EXPECT_FALSE(t->getMergeFonts());
    t->setMergeFonts(true);
    shared_ptr<IDOMFont> previous;
    // The second text brings in C after the first call has finalised a subset with A and B, so its
    // result may be a group over two fonts.
    for (const char16_t* text : {u"AB", u"AC"}) {
        shared_ptr<IDOMGlyphs> run = textRun(dejaVu(), text);
        const CRunResult r = walkRun(*t, run);
        EXPECT_TRUE(r.changed);
        // Complete at once: each font the result refers to reads.
        std::vector<shared_ptr<IDOMNode>> parts = kids(r.node);
        // A run that stays whole has no children, so the node itself is the one part to look at.
        if (parts.empty()) parts.push_back(r.node);
        for (const auto& n : parts) {
            shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(n);
            ASSERT_TRUE(g);
            // Reading a font that is not finalised would fail, so this shows that no separate
            // finalising call is needed.
            EXPECT_FALSE(drawnGlyphs(g->getFont()).empty());
        }
        previous = run->getFont();
    }
    // Through a chain's cache hand-over too.
    ITransformPriv* priv = dynamic_cast<ITransformPriv*>(t.get());
    ASSERT_TRUE(priv);
    EXPECT_EQ(caught([&] { priv->setTransformCache(nullptr); }).code, KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace TulnOrvo::test
