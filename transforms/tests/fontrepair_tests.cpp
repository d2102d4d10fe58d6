// The transforms that replace fonts by repaired or renamed copies: the
// TrueType glyph namer, the hint processor, the invisible-text glyph
// repeater and the font renamer.
#include <set>

#include "fontlibrary.h"
#include "fontrenamer.h"
#include "fonttesthelpers.h"
#include "fonttransformtest.h"
#include "invisibletextglyphrepeater.h"
#include "otffont.h"
#include "ttfglyphnamer.h"
#include "tthintprocessor.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// --- sfnt bytes ---------------------------------------------------------------

uint32_t be32(const Bytes& b, size_t at) {
    // Each byte is widened to uint32_t before its shift, as a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of int. The bytes are read high first, the order sfnt
    // files use.
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
// The shift is done in int, where two bytes fit, and the cast narrows the result back.
uint16_t be16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
void put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    // The shifts run 24, 16, 8, 0, so the highest byte goes first and be32 reads the same value
    // back.
    for (int i = 0; i < 4; ++i) b.at(at + size_t(i)) = uint8_t(v >> (24 - 8 * i));
}

// The directory record of a table of a single font; 0 when absent.
size_t recordOf(const Bytes& font, const char (&tag)[5]) {
    // The table count lies at offset 4 of the sfnt header. A collection starts with another
    // header, so its faces can't be looked up this way.
    const uint16_t tables = be16(font, 4);
    for (uint16_t i = 0; i < tables; ++i) {
        // Records follow the 12-byte header, 16 bytes each: tag, checksum, offset, length. The
        // third table's record is at 12 + 16 * 2 = 44.
        const size_t record = 12 + 16 * size_t(i);
        if (be32(font, record) == Font::makeTag(tag)) return record;
    }
    // 0 can't be mistaken for a record, since the first one is at 12.
    return 0;
}
size_t tableAt(const Bytes& font, const char (&tag)[5]) {
    const size_t record = recordOf(font, tag);
    EXPECT_NE(record, 0u) << tag;
    // The offset field is the third of the record and counts from the start of the file. A missing
    // table fails the test above but still returns, so the caller goes on with 0.
    return record ? be32(font, record + 8) : 0;
}
// The table no longer found under its tag.
Bytes withoutTable(Bytes font, const char (&tag)[5]) {
    const size_t record = recordOf(font, tag);
    EXPECT_NE(record, 0u) << tag;
    // Only the first letter of the tag changes, "head" to "xead" for instance. The data, the other
    // record fields and the table count stay, so no offset has to be adjusted.
    if (record) font[record] = 'x';
    return font;
}

// Where the instructions of a simple glyph lie: (offset, length); length 0 without.
std::pair<size_t, uint16_t> instructionsOf(const Bytes& font, uint16_t glyph) {
    const size_t head = tableAt(font, "head"), loca = tableAt(font, "loca"), glyf = tableAt(font, "glyf");
    // The loca format in head decides the entry size: 1 means 32-bit byte offsets, 0 means 16-bit
    // offsets stored halved, hence the factor 2 below.
    const bool longLoca = be16(font, head + 50) == 1;
    const size_t start = longLoca ? be32(font, loca + 4 * size_t(glyph)) : 2 * size_t(be16(font, loca + 2 * size_t(glyph)));
    // loca has one entry more than there are glyphs, so the end of the last glyph can be read like
    // that of the others.
    const size_t end =
        longLoca ? be32(font, loca + 4 * size_t(glyph) + 4) : 2 * size_t(be16(font, loca + 2 * size_t(glyph) + 2));
    // A glyph without outline, such as a space, has equal start and end offsets and no header to
    // read.
    if (end <= start) return {0, 0};
    const size_t at = glyf + start;
    const int16_t contours = int16_t(be16(font, at));
    // A negative count marks a composite glyph, whose instructions lie elsewhere. It is reported
    // as having none, so comparisons built on this function say nothing about composites.
    if (contours <= 0) return {0, 0};
    // The 10-byte glyph header is followed by one 16-bit end point per contour, then the
    // instruction length. With 2 contours the length is at at + 14 and the instructions start at
    // at + 16.
    const size_t lengthAt = at + 10 + 2 * size_t(contours);
    return {lengthAt + 2, be16(font, lengthAt)};
}

// The glyph count follows the 4-byte version of maxp.
uint16_t glyphCount(const Bytes& font) { return be16(font, tableAt(font, "maxp") + 4); }

const Bytes& dejaVuBytes() {
    // The file is read once and shared by the tests, which edit copies and not these bytes.
    static const Bytes bytes = KPL::test::readFile(KPL::test::dejaVuSans());
    return bytes;
}
const Bytes& nimbusBytes() {
    static const Bytes bytes = KPL::test::readFile(KPL::test::nimbusSans());
    return bytes;
}
IFontLibrary& library() {
    // Created at the first lookup and kept for the tests that follow.
    static shared_ptr<IFontLibrary> lib = IFontLibrary::create(f());
    return *lib;
}
uint16_t dejaVuGlyph(uint32_t code) {
    static const shared_ptr<IDOMFontOpenType> font = fontFromBytes(dejaVuBytes());
    // The index is looked up in the font as it comes but also used on the copies made from it,
    // which relies on stripping instructions without renumbering glyphs.
    return library().getGlyphIndexForUnicode(font, 0, code);
}

// DejaVu as it comes has two glyphs whose instructions fail at the size of
// the check: the copy without their instructions is the clean font.
const Bytes& cleanDejaVu() {
    // With false as the last argument the glyphs that pass keep their instructions. The tests need
    // this, as they break those of H and O in this copy.
    static const Bytes bytes = programOf(
        fontFromBytes(dejaVuBytes())->stripInstructions(shared_ptr<ISession>(root().get()), 0, false));
    return bytes;
}

// The clean font with the instructions of the glyphs replaced by POPs of an empty stack.
Bytes withBadInstructions(const std::vector<uint16_t>& glyphs) {
    // A copy, so the shared clean bytes stay as they are for other tests.
    Bytes font = cleanDejaVu();
    for (uint16_t g : glyphs) {
        const auto [at, length] = instructionsOf(font, g);
        // A composite or unhinted glyph would be left unbroken and the test would prove nothing,
        // so it is reported here.
        EXPECT_GT(length, 0u) << "glyph " << g << " has instructions to break";
        // 0x21 is POP. The stack is empty when a glyph program starts, so the first one already
        // fails. Overwriting in place keeps the length and thus the offsets in glyf and loca.
        for (size_t i = 0; i < length; ++i) font[at + i] = 0x21;
    }
    return font;
}

CRunResult walkFont(ITransform& t, const shared_ptr<IDOMFont>& font, int32_t faceIndex = 0) {
    // The single letter is enough for transforms that work on the font as a whole.
    return walkRun(t, textRun(font, u"A", "", faceIndex));
}
shared_ptr<IDOMGlyphs> runOf(const CRunResult& r) {
    // The cast yields null for a node that is not a glyph run, which the next line reports.
    shared_ptr<IDOMGlyphs> g = objectCast<IDOMGlyphs>(r.node);
    EXPECT_TRUE(g);
    return g;
}

// The text may occur anywhere, also within a line, so a short tag has to be chosen so that it
// doesn't match something else.
bool hasLine(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// --- The hint processor ---------------------------------------------------------

TEST(TrueTypeHintProcessor, Modes) {
    // Both are simple glyphs with instructions, as withBadInstructions needs. Neither occurs in
    // the run's text "A", so the results below show that the font is checked beyond the glyphs in
    // use.
    const std::vector<uint16_t> bad = {dejaVuGlyph('H'), dejaVuGlyph('O')};
    const Bytes broken = withBadInstructions(bad);
    const shared_ptr<IDOMFontOpenType> clean = fontFromBytes(cleanDejaVu());
    const shared_ptr<IDOMFontOpenType> cff = fontFromBytes(nimbusBytes());

    // Mode 1: refuses the broken font only.
    shared_ptr<ITrueTypeHintProcessorTransform> error = ITrueTypeHintProcessorTransform::create(root(), 1, nullptr);
    // The comparison is of objects, not of contents: a font that passes must not even be copied.
    EXPECT_EQ(runOf(walkFont(*error, clean))->getFont(), clean);
    // CFF outlines carry no TrueType instructions, so there is nothing to refuse.
    EXPECT_EQ(runOf(walkFont(*error, cff))->getFont(), cff);
    EXPECT_EQ(caught([&] { walkFont(*error, fontFromBytes(broken)); }).code, KPL_ERR_TRUETYPE_INSTRUCTIONS);

    // Mode 2: a clean font comes back itself, its face index untouched.
    shared_ptr<ITrueTypeHintProcessorTransform> strip = ITrueTypeHintProcessorTransform::create(root(), 2, nullptr);
    // The clean font is put at face 1 behind a CFF font, so that a mix-up of faces would show.
    const shared_ptr<IDOMFontOpenType> ttc =
        fontFromBytes(samples::makeCollection({nimbusBytes(), cleanDejaVu()}));
    shared_ptr<IDOMGlyphs> kept = runOf(walkFont(*strip, ttc, 1));
    EXPECT_EQ(kept->getFont(), ttc);
    EXPECT_EQ(kept->getFontIndex(), 1);

    // Mode 2 on the broken font: exactly the two glyphs lose their instructions.
    shared_ptr<IDOMGlyphs> stripped = runOf(walkFont(*strip, fontFromBytes(broken)));
    const Bytes after = programOf(stripped->getFont());
    ASSERT_EQ(glyphCount(after), glyphCount(broken));
    // The lengths are compared glyph by glyph with the input. Composites give 0 on both sides, so
    // the loop tests the simple glyphs.
    for (uint16_t g = 0; g < glyphCount(broken); ++g) {
        const bool isBad = g == bad[0] || g == bad[1];
        EXPECT_EQ(instructionsOf(after, g).second, isBad ? 0 : instructionsOf(broken, g).second) << "glyph " << g;
    }
    const std::string tables = ttxList(after);
    // The glyphs that kept their instructions still depend on these tables, so they have to
    // survive a partial strip.
    for (const char* tag : {"fpgm", "prep", "cvt "}) EXPECT_TRUE(hasLine(tables, tag)) << tag;

    // Mode 3: every glyph of a clean font loses its instructions, with the tables that serve them.
    shared_ptr<ITrueTypeHintProcessorTransform> all = ITrueTypeHintProcessorTransform::create(root(), 3, nullptr);
    shared_ptr<IDOMGlyphs> bare = runOf(walkFont(*all, ttc, 1));
    // The same collection face that mode 2 returned untouched is rewritten here, clean or not.
    EXPECT_NE(bare->getFont(), ttc);
    // The result is a single font, so the run's index must go from 1 to 0 along with the font.
    EXPECT_EQ(bare->getFontIndex(), 0);
    const Bytes none = programOf(bare->getFont());
    ASSERT_EQ(glyphCount(none), glyphCount(cleanDejaVu()));
    for (uint16_t g = 0; g < glyphCount(none); ++g) EXPECT_EQ(instructionsOf(none, g).second, 0) << "glyph " << g;
    const std::string listed = ttxList(none);
    for (const char* tag : {"fpgm", "prep", "cvt "}) EXPECT_FALSE(hasLine(listed, std::string(tag) + " ")) << tag;
    // The limit in maxp has to follow the glyphs: none has instructions left.
    EXPECT_TRUE(hasLine(ttxDump(none, {"maxp"}), "<maxSizeOfInstructions value=\"0\"/>"));
    // The same font on a second run is not processed again.
    EXPECT_EQ(runOf(walkFont(*all, ttc, 1))->getFont(), bare->getFont());
}

// A glyph that loads neither hinted nor unhinted says nothing about hints:
// it is reported and the font passes on its other glyphs.
TEST(TrueTypeHintProcessor, AGlyphThatDoesNotLoadCountsAsGood) {
    Bytes font = cleanDejaVu();
    const uint16_t glyph = dejaVuGlyph('H');
    const auto [at, length] = instructionsOf(font, glyph);
    // With length 0 the field patched below would not belong to any instructions.
    ASSERT_GT(length, 0u);
    // The length field is the two bytes just before the instructions.
    put16(font, at - 2, 0xFFFF);  // more instructions than the glyph holds
    // Set up before the validation, so that the warning raised there is recorded.
    KPL::test::CWarnings warnings;
    const shared_ptr<IDOMFontOpenType> dom = fontFromBytes(font);
    // The result is true although a glyph failed, and only the warning tells of it.
    EXPECT_TRUE(dom->validateInstructions(shared_ptr<ISession>(root().get()), 0));
    EXPECT_TRUE(warnings.has("Failed to load glyph " + std::to_string(glyph) + "!"));
    shared_ptr<ITrueTypeHintProcessorTransform> error = ITrueTypeHintProcessorTransform::create(root(), 1, nullptr);
    // Mode 1 is the strict one, which would throw if the glyph counted as bad.
    EXPECT_EQ(runOf(walkFont(*error, dom))->getFont(), dom);
}

// --- The invisible-text repeater --------------------------------------------------

// The sample TrueType font with U+0041 and U+00C0 on glyph 1.
shared_ptr<IDOMFontOpenType> sharedGlyphFont() {
    Font::TTCmapTable cmap;
    // Two codes share glyph 1, which is the situation the repeater resolves. U+0042 has a glyph of
    // its own.
    cmap.codes = {{0x20, 3}, {0x41, 1}, {0x42, 2}, {0xC0, 1}};
    const uint8_t* packed = cmap.pack(0);
    // The size is asked for after packing, and the bytes are copied while the table that packed
    // them still exists.
    const Bytes raw(packed, packed + cmap.getSize());
    return fontFromBytes(KPL::test::makeTestTrueType(false, 0x0008, 0, &raw));
}

CRunResult walkText(ITransform& t, const shared_ptr<IDOMFont>& font, bool invisible, int32_t faceIndex = 0) {
    // Both characters lead to glyph 1 in the shared-glyph font, so the glyph alone can't tell
    // which one was meant.
    shared_ptr<IDOMGlyphs> run = textRun(font, u"A\u00C0", "", faceIndex);
    run->setInvisible(invisible);
    return walkRun(t, run);
}

TEST(InvisibleTextGlyphRepeater, Runs) {
    shared_ptr<IInvisibleTextUnicodeGlyphRepeater> t = IInvisibleTextUnicodeGlyphRepeater::create(root(), nullptr);
    const shared_ptr<IDOMFontOpenType> font = sharedGlyphFont();

    // A visible run keeps its font even though two of its characters share a glyph.
    const CRunResult visible = walkText(*t, font, false);
    EXPECT_FALSE(visible.changed);
    EXPECT_EQ(runOf(visible)->getFont(), font);

    const shared_ptr<IDOMType3Font> type3 = type3Font({path(solid({0, 0, 0}))});
    // This run is invisible, so it is the Type 3 font that keeps it from being changed.
    const CRunResult t3 = walkText(*t, type3, true);
    EXPECT_FALSE(t3.changed);
    EXPECT_EQ(runOf(t3)->getFont(), type3);

    // Built by hand and not with walkText, because the node itself is compared with the result
    // below.
    const shared_ptr<IDOMGlyphs> first = textRun(font, u"A\u00C0");
    first->setInvisible(true);
    const CRunResult r = walkRun(*t, first);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.node, shared_ptr<IDOMNode>(first)) << "the node is changed in place";
    const shared_ptr<IDOMFontOpenType> copy = objectCast<IDOMFontOpenType>(first->getFont());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, font);
    EXPECT_EQ(first->getFontIndex(), 0);
    const uint16_t a = library().getGlyphIndexForUnicode(copy, 0, 0x41);
    const uint16_t grave = library().getGlyphIndexForUnicode(copy, 0, 0xC0);
    // The first code keeps the original glyph and only the second one is moved.
    EXPECT_EQ(a, 1);
    EXPECT_NE(grave, a);
    // Glyph 0 would mean that the code had lost its mapping, which also differs from a.
    EXPECT_NE(grave, 0);
    // A new run with the same font object gets the copy made for the first run.
    EXPECT_EQ(runOf(walkText(*t, font, true))->getFont(), copy) << "one copy per font and face";

    // Face 1 of a collection gets a copy of its own, of face 1 alone.
    const shared_ptr<IDOMFontOpenType> ttc =
        fontFromBytes(samples::makeCollection({nimbusBytes(), programOf(font)}));
    // Face 1 holds the shared-glyph font, face 0 a CFF font, and both are used through one
    // transform.
    const shared_ptr<IDOMGlyphs> inFace1 = runOf(walkText(*t, ttc, true, 1));
    EXPECT_NE(inFace1->getFont(), ttc);
    EXPECT_EQ(inFace1->getFontIndex(), 0);
    const shared_ptr<IDOMGlyphs> inFace0 = runOf(walkText(*t, ttc, true, 0));
    // Were the copies remembered by font alone, the second face would be given the copy of the
    // first.
    EXPECT_NE(inFace0->getFont(), inFace1->getFont());
    const Bytes face1 = programOf(inFace1->getFont());
    // A collection would start with "ttcf" and a CFF font with "OTTO".
    EXPECT_EQ(be32(face1, 0), 0x00010000u) << "a single TrueType font";
    // What counts is that U+00C0 is mapped. The glyph's name may take either form in the dump.
    EXPECT_TRUE(hasLine(ttxDump(face1, {"cmap"}), "<map code=\"0xc0\" name=\"uni00C0\"/>") ||
                hasLine(ttxDump(face1, {"cmap"}), "<map code=\"0xc0\" name=\"Agrave\"/>"));

    // A font that cannot be made mergeable keeps the run, which is still marked changed.
    const shared_ptr<IDOMFontOpenType> headless =
        fontFromBytes(withoutTable(KPL::test::makeTestTrueType(), "head"));
    // The failure doesn't throw: font and face index stay as they were and the walk goes on.
    const CRunResult left = walkText(*t, headless, true, 0);
    EXPECT_TRUE(left.changed);
    EXPECT_EQ(runOf(left)->getFont(), headless);
    EXPECT_EQ(runOf(left)->getFontIndex(), 0);
}

// --- The font renamer -------------------------------------------------------------

shared_ptr<IDOMFontOpenType> named(const std::string& name, const Bytes& bytes = dejaVuBytes()) {
    // The fixtures need a known PostScript name, so the real font is renamed first and then given
    // to the transform under test.
    return fontFromBytes(bytes)->renameFont(shared_ptr<ISession>(root().get()), KPLSysString(name.c_str()), 0);
}
std::string postScriptName(const shared_ptr<IDOMFont>& font, uint32_t face = 0) {
    shared_ptr<IDOMFontOpenType> ot = objectCast<IDOMFontOpenType>(font);
    EXPECT_TRUE(ot);
    return ot ? std::string(ot->getPostScriptName(f(), face).c_str()) : "";
}
bool hasTag(const std::string& name) {
    // A tag is six capitals and a plus sign. The length test comes first because it guards the
    // access to name[6].
    if (name.size() < 7 || name[6] != '+') return false;
    // "ABCDEF+Font" passes, while "Abcdef+Font" fails at its second letter.
    for (int i = 0; i < 6; ++i)
        if (name[size_t(i)] < 'A' || name[size_t(i)] > 'Z') return false;
    return true;
}

TEST(FontRenamer, Names) {
    // PostScript names are held to 63 characters. The tag takes 7 of them, so 56 of these 70
    // remain.
    const std::string seventy(70, 'N');
    struct Case {
        std::string name;
        std::string base;
    } cases[] = {
        {"ABCDEF+Serif-Bold", "Serif-Bold"},
        {"Abcdef+Font", "Abcdef+Font"},
        {"ABCDEFG-X", "ABCDEFG-X"},
        {"ABCDEF+", "ABCDEF+"},  // too short to carry a tag
        {seventy, seventy.substr(0, 56)},
    };
    shared_ptr<IFontRenamerTransform> t = IFontRenamerTransform::create(root(), nullptr);
    // An old tag is replaced, not put behind the new one. Lowercase letters or a missing plus sign
    // make the start part of the base name, and "ABCDEF+" alone is kept whole behind the new tag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const shared_ptr<IDOMFontOpenType> font = named(c.name);
        const shared_ptr<IDOMGlyphs> run = runOf(walkFont(*t, font));
        EXPECT_NE(run->getFont(), font);
        const std::string got = postScriptName(run->getFont());
        EXPECT_TRUE(hasTag(got)) << got;
        // Position 7 is just past the new tag, whose letters are not fixed and so can't be
        // compared.
        EXPECT_EQ(got.substr(7), c.base);
        EXPECT_LE(got.size(), 63u);
    }
    // ttx reads the new name as name ID 6.
    const shared_ptr<IDOMGlyphs> run = runOf(walkFont(*t, named("Orvo-Plain")));
    const std::string dump = ttxDump(programOf(run->getFont()), {"name"});
    // The name is read by the library and looked for in the ttx dump, so two independent readers
    // must agree.
    const std::string want = postScriptName(run->getFont());
    EXPECT_TRUE(hasLine(dump, "nameID=\"6\"")) << dump;
    EXPECT_TRUE(hasLine(dump, want)) << dump;
}

TEST(FontRenamer, UniqueAndOncePerFont) {
    shared_ptr<IFontRenamerTransform> t = IFontRenamerTransform::create(root(), nullptr);
    // Two different programs under one name: with equal bases, only the tags can tell the results
    // apart.
    const shared_ptr<IDOMFontOpenType> one = named("Same-Name"), two = named("Same-Name", nimbusBytes());
    const shared_ptr<IDOMFont> first = runOf(walkFont(*t, one))->getFont();
    const shared_ptr<IDOMFont> second = runOf(walkFont(*t, two))->getFont();
    EXPECT_NE(postScriptName(first), postScriptName(second));
    // The tag is drawn once per font, so text split over several runs stays in one font.
    EXPECT_EQ(runOf(walkFont(*t, one))->getFont(), first) << "one font renamed once";

    // A face of a collection becomes a single font, face 0, of that face's name.
    const shared_ptr<IDOMFontOpenType> ttc = fontFromBytes(samples::makeCollection({nimbusBytes(), dejaVuBytes()}));
    const shared_ptr<IDOMGlyphs> face = runOf(walkFont(*t, ttc, 1));
    EXPECT_EQ(face->getFontIndex(), 0);
    const std::string name = postScriptName(face->getFont());
    // This is the name of face 1. Face 0 is another font, so its name here would mean the wrong
    // face was read.
    EXPECT_EQ(name.substr(7), "DejaVuSans");
    EXPECT_EQ(be32(programOf(face->getFont()), 0), 0x00010000u);

    // Type 3 fonts keep their object.
    const shared_ptr<IDOMType3Font> type3 = type3Font({path(solid({0, 0, 0}))});
    // The object must be the same one, not a renamed copy.
    EXPECT_EQ(runOf(walkFont(*t, type3))->getFont(), type3);
}

// --- The glyph namer --------------------------------------------------------------

// The sample TrueType font with its OS/2 bytes edited.
Bytes sampleWithOS2(uint8_t panoseFamily, int rangeBit) {
    Bytes font = KPL::test::makeTestTrueType();
    const size_t os2 = tableAt(font, "OS/2");
    // The Panose bytes start at offset 32 of OS/2, and the first is the family.
    font[os2 + 32] = panoseFamily;
    if (rangeBit >= 0) {
        // The Unicode range bits fill four 32-bit words from offset 42. Bit 59 is bit 27 of the
        // second word at 46, bit 65 is bit 1 of the third at 50.
        const size_t word = os2 + 42 + 4 * size_t(rangeBit / 32);
        // The bit is added to those already set. A negative rangeBit leaves the words alone.
        put32(font, word, be32(font, word) | 1u << (rangeBit % 32));
    }
    return font;
}
Bytes sampleWithGlyphCount(uint16_t count) {
    Bytes font = KPL::test::makeTestTrueType();
    // Only the count in maxp changes. glyf and loca still describe the few glyphs of the sample.
    put16(font, tableAt(font, "maxp") + 4, count);
    return font;
}
Bytes sampleWithPostVersion(uint32_t version) {
    Bytes font = KPL::test::makeTestTrueType();
    // The version is the first field of post, in 16.16 form.
    put32(font, tableAt(font, "post"), version);
    return font;
}

TEST(TrueTypeGlyphNamer, WhichFontsAreRebuilt) {
    struct Case {
        const char* name;
        Bytes font;
        // Whether a new font object is expected. The unedited sample is rebuilt, so where an
        // edited one is not, that single edit is the cause.
        bool rebuilt;
    } cases[] = {
        {"CFF outlines", nimbusBytes(), false},
        {"post 2.0 with names", dejaVuBytes(), false},
        {"post 3.0", KPL::test::makeTestTrueType(), true},
        {"Panose family 5", sampleWithOS2(5, -1), false},
        {"Panose family 2", sampleWithOS2(2, -1), true},
        {"Unicode range bit 59", sampleWithOS2(0, 59), false},
        {"Unicode range bit 65", sampleWithOS2(0, 65), false},
        {"Unicode range bit 53", sampleWithOS2(0, 53), true},
        {"32,418 glyphs", sampleWithGlyphCount(32418), true},
        {"32,419 glyphs", sampleWithGlyphCount(32419), false},
        {"no hmtx", withoutTable(KPL::test::makeTestTrueType(), "hmtx"), false},
        {"post 4.0", sampleWithPostVersion(0x00040000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transform for each case, so that no remembered result carries over.
        shared_ptr<ITrueTypeGlyphNamerTransform> t = ITrueTypeGlyphNamerTransform::create(root(), nullptr);
        const shared_ptr<IDOMFontOpenType> font = fontFromBytes(c.font);
        const shared_ptr<IDOMGlyphs> run = runOf(walkFont(*t, font));
        EXPECT_EQ(run->getFont() != font, c.rebuilt);
    }
    shared_ptr<ITrueTypeGlyphNamerTransform> t = ITrueTypeGlyphNamerTransform::create(root(), nullptr);
    const shared_ptr<IDOMFontOpenType> noOS2 = fontFromBytes(withoutTable(KPL::test::makeTestTrueType(), "OS/2"));
    // A missing OS/2 stops the job with an error, whereas a missing hmtx only leaves the font as
    // it is.
    EXPECT_EQ(caught([&] { walkFont(*t, noOS2); }).code, KPL_ERR_FONT_PROCESSING);
}

TEST(TrueTypeGlyphNamer, NamesReadBack) {
    // Glyph 1 reached by U+0061 and U+0041, glyph 2 by nothing, glyph 3 by U+E000.
    Font::TTCmapTable cmap;
    // Glyph 1 has two codes and is expected to be named after the first, U+0041. Glyph 2 has none
    // and gets a made-up name with its number, and U+E000 has no standard name, so its code is
    // spelled out.
    cmap.codes = {{0x41, 1}, {0x61, 1}, {0xE000, 3}};
    const uint8_t* packed = cmap.pack(0);
    const Bytes raw(packed, packed + cmap.getSize());
    const Bytes sample = KPL::test::makeTestTrueType(false, 0x0008, 0, &raw);
    // The sample is face 1, so the rebuild has to take its tables from there and not from the
    // first face.
    const shared_ptr<IDOMFontOpenType> ttc = fontFromBytes(samples::makeCollection({nimbusBytes(), sample}));

    shared_ptr<ITrueTypeGlyphNamerTransform> t = ITrueTypeGlyphNamerTransform::create(root(), nullptr);
    const shared_ptr<IDOMGlyphs> run = runOf(walkFont(*t, ttc, 1));
    EXPECT_NE(run->getFont(), ttc);
    EXPECT_EQ(run->getFontIndex(), 0);
    const Bytes rebuilt = programOf(run->getFont());
    EXPECT_EQ(be32(rebuilt, 0), 0x00010000u);
    const std::string post = ttxDump(rebuilt, {"post"});
    EXPECT_TRUE(hasLine(post, "<formatType value=\"2.0\"/>")) << post;
    // GlyphOrder is not a table of the font but the list of glyph numbers and names that ttx
    // derives from it.
    const std::string order = ttxDump(rebuilt, {"GlyphOrder"});
    for (const char* entry : {"id=\"0\" name=\".notdef\"", "id=\"1\" name=\"A\"", "id=\"2\" name=\"vdxg2\"",
                              "id=\"3\" name=\"uniE000\""})
        EXPECT_TRUE(hasLine(order, entry)) << entry << "\n" << order;
    // Only the listed tables are carried; the sample has no cvt.
    const std::string tables = ttxList(rebuilt);
    EXPECT_FALSE(hasLine(tables, "cvt ")) << tables;
    for (const char* tag : {"glyf", "loca", "hmtx", "cmap", "OS/2", "name"}) EXPECT_TRUE(hasLine(tables, tag)) << tag;
    // The glyphs are where they were.
    EXPECT_EQ(library().getGlyphIndexForUnicode(run->getFont(), 0, 0xE000), 3);

    // One rebuild per font.
    EXPECT_EQ(runOf(walkFont(*t, ttc, 1))->getFont(), run->getFont());
}

TEST(FontRepair, Refusals) {
    // The first argument is required by all four factories, while null is accepted as the second
    // throughout the tests above.
    EXPECT_EQ(caught([] { ITrueTypeGlyphNamerTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(caught([] { ITrueTypeHintProcessorTransform::create(nullptr, 2, nullptr); }).code,
              KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(caught([] { IInvisibleTextUnicodeGlyphRepeater::create(nullptr, nullptr); }).code,
              KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(caught([] { IFontRenamerTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IAbort> stop(new CRCObjectSingle<CTestAbort>(1));
    // One abort object serves all four. Mode 3 is chosen because it rewrites even a clean font.
    shared_ptr<ITransform> transforms[] = {
        ITrueTypeGlyphNamerTransform::create(root(), stop), ITrueTypeHintProcessorTransform::create(root(), 3, stop),
        IInvisibleTextUnicodeGlyphRepeater::create(root(), stop), IFontRenamerTransform::create(root(), stop)};
    for (const shared_ptr<ITransform>& t : transforms) {
        shared_ptr<IDOMGlyphs> run = textRun(fontFromBytes(KPL::test::makeTestTrueType()), u"A");
        // The repeater passes over visible text, so the flag gives it work during which the abort
        // can be noticed.
        run->setInvisible(true);
        EXPECT_EQ(caught([&] { walkRun(*t, run); }).code, KPL_ERR_JOB_ABORTED);
    }
    // A font without PostScript name cannot be renamed.
    Bytes font = KPL::test::makeTestTrueType();
    const size_t name = tableAt(font, "name");
    // The record count is at offset 2 of the name table. The records stay in the file but are no
    // longer reached.
    put16(font, name + 2, 0);  // no naming records
    shared_ptr<IFontRenamerTransform> renamer = IFontRenamerTransform::create(root(), nullptr);
    EXPECT_EQ(caught([&] { walkFont(*renamer, fontFromBytes(font)); }).code, KPL_ERR_FONT_PROCESSING);
}

}  // namespace
}  // namespace TulnOrvo::test
