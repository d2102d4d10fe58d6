// The font package over single fonts and collections, and the table and
// TrueType glyph accessors.
#include "fonttesthelpers.h"
#include "kplbytes.h"
#include "kplstreamclasses.h"
#include "otfpackage.h"

namespace KPL::test {
namespace {

using namespace Font;

// Wraps the bytes in a memory stream and runs init on a new package. A refused init comes back as
// null, so a test can check a refusal with EXPECT_FALSE, while a test that reads on has to assert
// the pointer first. The font number picks a member of a collection and stays 0 for a single font.
shared_ptr<COpenTypeFontPackage> open(const Bytes& bytes, uint32_t fontNumber = 0) {
    shared_ptr<COpenTypeFontPackage> p = makeObject<COpenTypeFontPackage>();
    if (!p->init(memoryStream(bytes), fontNumber, fontFactory())) return nullptr;
    return p;
}

// Makes a new accessor on each call, all reading through the package passed in.
shared_ptr<IFontOpenTypeTableAccessor> tablesOf(const shared_ptr<COpenTypeFontPackage>& p) {
    return makeObject<CFontOpenTypeTableAccessor>(p);
}

TEST(Package, DirectoryAndTableCopies) {
    Bytes font = makeTestTrueType();
    shared_ptr<COpenTypeFontPackage> p = open(font);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getOffsetTable()->sfntVersion, 0x00010000u);
    EXPECT_EQ(p->getTableSize(makeTag("head"), false), 54u);
    // The flag asks for the size padded to a multiple of four: 54 becomes 56. An absent table is
    // told by 0xFFFFFFFF, not by 0.
    EXPECT_EQ(p->getTableSize(makeTag("head"), true), 56u);
    EXPECT_EQ(p->getTableSize(makeTag("zzzz"), false), 0xFFFFFFFFu);
    // An empty list is satisfied by any font, while one missing tag is enough to fail a longer
    // list.
    EXPECT_TRUE(p->hasTables({}));
    EXPECT_TRUE(p->hasTables({makeTag("glyf"), makeTag("loca")}));
    EXPECT_FALSE(p->hasTables({makeTag("glyf"), makeTag("CFF ")}));

    CWarnings w;
    uint8_t buf[60];
    const uint32_t head = makeTag("head");
    // With 0xFFFFFFFF as the last argument the whole table is asked for. Padded, that is 56 bytes,
    // and a buffer of 54 is refused with 0xFFFFFFFF instead of being filled part way.
    EXPECT_EQ(p->output().copyTableFromPos(buf, 54, head, true, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_TRUE(w.has("Buffer size for font table too small, signature was head"));
    // Filled with a value other than zero, so that the zeros found at 54 and 55 must come from the
    // copy.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(p->output().copyTableFromPos(buf, 56, head, true, 0, 0xFFFFFFFF), 56u);
    EXPECT_EQ(buf[54], 0);
    EXPECT_EQ(buf[55], 0);
    EXPECT_EQ(readUInt32(buf + 12, 0), TTHeadTable::kMagic);
    // The padding counts as part of the table here: 55 bytes lie within the padded 56, 57 do not.
    EXPECT_EQ(p->output().copyTableFromPos(buf, 60, head, true, 0, 55), 55u);
    EXPECT_EQ(p->output().copyTableFromPos(buf, 60, head, true, 0, 57), 0xFFFFFFFFu);
    EXPECT_TRUE(w.has("Requested table copy size was greater than table size"));
    // From position 50 of the unpadded 54 bytes only four are left, so a request for 60 fails.
    EXPECT_EQ(p->output().copyTableFromPos(buf, 60, head, false, 50, 60), 0xFFFFFFFFu) << "past the table";
    EXPECT_FALSE(p->isStreamOpen()) << "the stream is closed between copies";

    // The vector goes in with one tag the font lacks and one it has. The call must merge the
    // font's tags into it: sorted, "head" not repeated, and the caller's "zzzz" kept at the end.
    std::vector<uint32_t> tags = {makeTag("zzzz"), makeTag("head")};
    p->getTableTags(tags);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
    EXPECT_EQ(tags.back(), makeTag("zzzz"));

    auto maxp = p->makeTable(kKindMaxp, false, 0);
    ASSERT_TRUE(maxp);
    EXPECT_EQ(dynamic_cast<TTMaxpTable*>(maxp.get())->numGlyphs, 4);
    EXPECT_FALSE(p->makeTableByTag(makeTag("maxp"), false, 0));
    // Only the kinds the table factory makes: a cmap is not one of them.
    {
        // A collector of its own, so the message has to come from this one call.
        CWarnings none;
        EXPECT_FALSE(p->makeTable(kKindCmap, false, 0));
        EXPECT_TRUE(none.has("Cannot make TTTable "));
    }
    auto name = p->makeTable(kKindName, false, 0);
    ASSERT_TRUE(dynamic_cast<TTNameTable*>(name.get()));
    // The records show that the package filled the table from the font; one made by the factory
    // alone starts empty.
    EXPECT_FALSE(static_cast<TTNameTable*>(name.get())->records.empty());
}

TEST(Package, WriteTableToAStream) {
    Bytes font = makeTestTrueType();
    shared_ptr<COpenTypeFontPackage> p = open(font);
    ASSERT_TRUE(p);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fontFactory());
    sink->open();
    // The range arguments are those of copyTableFromPos. The count returned and the size of the
    // sink must agree, so the two padding bytes have to reach the stream as well.
    EXPECT_EQ(p->output().writeTableFromPos(shared_ptr<IOutputStream>(sink), makeTag("head"), true, 0, 0xFFFFFFFF),
              56u);
    EXPECT_EQ(sink->size(), 56u);
}

TEST(Package, CollectionsAndRefusals) {
    CWarnings w;
    Bytes ttc = readFile(wqyMicroHeiTTC());
    ASSERT_FALSE(ttc.empty());
    // A collection header holds its tag and version in the first eight bytes, then the number of
    // fonts. The count is asserted to be 2 because the test goes on to use 0 and 1 as good numbers
    // and 2 as the first one out of range.
    const uint32_t numFonts = readUInt32(ttc.data() + 8, 0);
    ASSERT_EQ(numFonts, 2u);
    shared_ptr<COpenTypeFontPackage> first = open(ttc, 0), second = open(ttc, 1);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->hasTable(makeTag("glyf")));
    EXPECT_EQ(OpenTypeFontPackageHelpers::getGlyphCntFromMaxpTable(*second),
              OpenTypeFontPackageHelpers::getGlyphCntFromMaxpTable(*first));
    EXPECT_FALSE(open(ttc, 2));
    EXPECT_TRUE(w.has("Font number out of range!"));
    // Eight bytes are too few for the 12-byte offset table.
    EXPECT_FALSE(open(Bytes(8, 0)));
    EXPECT_TRUE(w.has("Could not read font offset table from font stream"));
}

TEST(Package, RepeatedTagsAndTablesOutsideTheData) {
    Bytes font = makeTestTrueType();
    const uint16_t n = readUInt16(font.data() + 4, 0);
    // Make the second record a copy of the first ("OS/2" twice): the later is kept.
    Bytes twice = font;
    // Directory records start at byte 12 and take 16 bytes: tag, checksum, offset, length. The
    // copy therefore lands at 28, and its length field, at 40, is set to 4 to tell it from the
    // first.
    std::memcpy(&twice[12 + 16], &twice[12], 16);
    writeUInt32(&twice[12 + 16 + 12], 4, 0);
    shared_ptr<COpenTypeFontPackage> p = open(twice);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getTableSize(readUInt32(&font[12], 0), false), 4u);
    // A length that runs past the file drops the table (no buffer is sized from it).
    CWarnings w;
    Bytes huge = font;
    // Only the length of the last record changes. The package must still open, without that one
    // table.
    writeUInt32(&huge[12 + 16 * (n - 1) + 12], 0x7FFFFFF0, 0);
    p = open(huge);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->hasTable(readUInt32(&huge[12 + 16 * (n - 1)], 0)));
    EXPECT_TRUE(w.has("Font table outside the font data"));
}

TEST(Package, ClonesReadIndependently) {
    Bytes font = makeTestTrueType();
    shared_ptr<COpenTypeFontPackage> p = open(font);
    ASSERT_TRUE(p);
    shared_ptr<COpenTypeFontPackage> c = p->clone();
    ASSERT_TRUE(c && c->isInitialised());
    uint8_t a[56], b[56];
    // Both read the same padded range in turn, the clone after its source has already been used.
    EXPECT_EQ(p->output().copyTableFromPos(a, 56, makeTag("head"), true, 0, 0xFFFFFFFF), 56u);
    EXPECT_EQ(c->output().copyTableFromPos(b, 56, makeTag("head"), true, 0, 0xFFFFFFFF), 56u);
    EXPECT_EQ(0, std::memcmp(a, b, 56));
}

TEST(Accessors, TableAccessorAndHelpers) {
    // The short loca format stores halved offsets in 16 bits, the long one full offsets in 32.
    // Whatever does not depend on that must come out the same in both rounds.
    for (bool longLoca : {false, true}) {
        shared_ptr<COpenTypeFontPackage> p = open(makeTestTrueType(longLoca));
        ASSERT_TRUE(p);
        shared_ptr<IFontOpenTypeTableAccessor> t = tablesOf(p);
        EXPECT_TRUE(t->isValid());
        EXPECT_EQ(FontOpenTypeTableAccessorHelpers::getLocaUsesLong(*t), longLoca);
        EXPECT_EQ(FontOpenTypeTableAccessorHelpers::getGlyphCntFromMaxpTable(*t), 4);
        EXPECT_NE(t->getTableChecksum(makeTag("head")), 0u);
        EXPECT_EQ(t->getTableChecksum(makeTag("zzzz")), 0u);
        auto cmap = getCmapTable(t, getGlyphCountFromMaxp(t));
        EXPECT_EQ(cmap->codes[0x42], 2);
    }
    // An accessor over no package reports in two ways: tableCopy returns 0xFFFFFFFF with a
    // warning, while getTableChecksum throws.
    shared_ptr<IFontOpenTypeTableAccessor> invalid = makeObject<CFontOpenTypeTableAccessor>(nullptr);
    CWarnings w;
    uint8_t buf[4];
    EXPECT_EQ(invalid->tableCopy(buf, 4, makeTag("head"), false), 0xFFFFFFFFu);
    EXPECT_TRUE(w.has("IFontOpenTypeTableAccessor is not valid"));
    EXPECT_EQ(errorCode([&] { invalid->getTableChecksum(0); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorCode([&] { readTableToBlob(nullptr, 0); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST(Accessors, GlyphAccessorWalksCompositesAndStripsInstructions) {
    for (bool longLoca : {false, true}) {
        shared_ptr<IFontOpenTypeTableAccessor> t = tablesOf(open(makeTestTrueType(longLoca)));
        shared_ptr<CFontTrueTypeGlyphAccessor> g = makeObject<CFontTrueTypeGlyphAccessor>();
        ASSERT_TRUE(g->load(t, false));
        EXPECT_TRUE(g->isValid());
        EXPECT_TRUE(g->hasGlyph(1));
        EXPECT_FALSE(g->hasGlyph(3)) << "an empty glyph has no data";
        EXPECT_EQ(g->getGlyphDataSize(3), 0u);
        EXPECT_EQ(g->getGlyphDataSize(1), 40u);
        EXPECT_FALSE(g->getComponentGlyphs(1)) << "simple";
        // Null stands for a simple glyph, an enumerator for a composite. The same component used
        // twice is listed twice, and an empty glyph raises an error instead of giving null.
        shared_ptr<IDOMGlyphIDEnumerator> parts = g->getComponentGlyphs(2);
        ASSERT_TRUE(parts);
        // The enumerator is put on its first entry by reset before current is read.
        ASSERT_TRUE(parts->reset());
        std::vector<uint16_t> ids;
        for (; !parts->atEnd(); parts->next()) ids.push_back(parts->current());
        EXPECT_EQ(ids, (std::vector<uint16_t>{1, 1}));
        EXPECT_EQ(errorParameter([&] { g->getComponentGlyphs(3); }), "Requesting non-existent glyph");

        shared_ptr<CFontTrueTypeGlyphAccessor> s = makeObject<CFontTrueTypeGlyphAccessor>();
        // Loading with true strips the instructions: glyph 1 shrinks from 40 bytes to 36, while
        // glyph 0 has none to lose.
        ASSERT_TRUE(s->load(t, true));
        EXPECT_EQ(s->getGlyphDataSize(1), 36u) << "4 instruction bytes removed";
        EXPECT_EQ(s->getGlyphDataSize(0), 36u) << "no instructions: unchanged";
        shared_ptr<IKPLObject> copy;
        ASSERT_TRUE(s->clone(copy, fontFactory()));
        auto c = objectCast<IFontTrueTypeGlyphAccessor>(std::move(copy));
        EXPECT_EQ(dynamic_cast<CFontTrueTypeGlyphAccessor*>(c.get())->data(), s->data()) << "glyph data shared";
    }
    // Without any ids the enumerator is at its end straight after reset, and next has nowhere to
    // go.
    shared_ptr<CDOMGlyphIDEnumerator> e = makeObject<CDOMGlyphIDEnumerator>();
    e->reset();
    EXPECT_TRUE(e->atEnd());
    EXPECT_FALSE(e->next());
}

TEST(Accessors, RealFontComposite) {
    Bytes dejavu = readFile(dejaVuSans());
    shared_ptr<COpenTypeFontPackage> p = open(dejavu);
    ASSERT_TRUE(p);
    shared_ptr<IFontOpenTypeTableAccessor> t = tablesOf(p);
    const uint16_t count = getGlyphCountFromMaxp(t);
    auto cmap = getCmapTable(t, count);
    shared_ptr<CFontTrueTypeGlyphAccessor> g = makeObject<CFontTrueTypeGlyphAccessor>();
    ASSERT_TRUE(g->load(t, false));
    shared_ptr<IDOMGlyphIDEnumerator> parts = g->getComponentGlyphs(cmap->codes.at(0xC1));  // A acute
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->getCount(), 2u);
    parts->reset();
    // The base letter is the first of the two components, and its id is the one the cmap gives for
    // A.
    EXPECT_EQ(parts->current(), cmap->codes.at(0x41));
    // The CFF-flavoured font has no glyf table: no glyph accessor.
    shared_ptr<COpenTypeFontPackage> cff = open(readFile(nimbusSans()));
    ASSERT_TRUE(cff);
    EXPECT_EQ(cff->getOffsetTable()->sfntVersion, makeTag("OTTO"));
    EXPECT_TRUE(cff->hasTable(makeTag("CFF ")));
    CWarnings w;
    EXPECT_FALSE(makeObject<CFontTrueTypeGlyphAccessor>()->load(tablesOf(cff), false));
}

}  // namespace
}  // namespace KPL::test
