// The sfnt table model: kinds and tags, the bounded reader, the fixed and
// array tables, checksums and the packager.
#include <cstring>
#include <tuple>
#include <vector>

#include "fonttesthelpers.h"
#include "kplbytes.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

using namespace Font;

// One call adds two records for the same name: a Macintosh one in Mac Roman and a Windows one in
// big-endian 16-bit units.
TEST(NameTable, NameRecordsInMacRomanAndUnicode) {
    TTNameTable table;
    table.addNameRecords(4, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    ASSERT_EQ(table.records.size(), 2u);
    EXPECT_EQ(table.records[0].platformID, 1);
    EXPECT_EQ(table.records[0].encodingID, 0);
    EXPECT_EQ(table.records[0].nameID, 4);
    // e-acute is 0x8E, the euro 0xDB; the emoji has no Mac Roman code and no 16-bit unit.
    EXPECT_EQ(std::string(table.records[0].text.begin(), table.records[0].text.end()), "Caf\x8E \xDB ");
    EXPECT_EQ(table.records[1].platformID, 3);
    EXPECT_EQ(table.records[1].encodingID, 1);
    EXPECT_EQ(table.records[1].languageID, 0x409);
    // Seven characters in fourteen bytes, ending with the space: the emoji is dropped and not
    // written as a surrogate pair.
    const std::vector<uint8_t> units = {0, 'C', 0, 'a', 0, 'f', 0, 0xE9, 0, ' ', 0x20, 0xAC, 0, ' '};
    EXPECT_EQ(table.records[1].text, units);
    // Empty text and text that is no UTF-8: error 19 after the Macintosh record.
    for (const char* bad : {"", "\xC3", "\xED\xA0\x80"}) {
        TTNameTable other;
        try {
            other.addNameRecords(1, bad);
            ADD_FAILURE() << bad;
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 19);
        }
        // The failed call is not rolled back. Whoever catches the error holds a table with the
        // Macintosh record and no Windows one.
        EXPECT_EQ(other.records.size(), 1u);
    }
    // The conversion itself does not throw: the trade mark sign becomes 0xAA, and the stray byte
    // 0xFF is left out.
    EXPECT_EQ(TulnOrvo::convertUTF8ToMacRoman("\xE2\x84\xA2x\xFF"), "\xAAx");
}

TEST(TableKinds, TagsAndNames) {
    // This kind has a version number for its tag, not four letters. A number without a tag, such
    // as 26, gives 0.
    EXPECT_EQ(tagOfKind(kKindTrueType), 0x00010000u);
    EXPECT_EQ(tagOfKind(kKindHead), 0x68656164u);
    EXPECT_EQ(tagOfKind(26), 0u);
    EXPECT_EQ(tagName(makeTag("glyf")), "glyf");
    // The text comes from the tag's own bytes, so an unknown table still has a name; a tag of 0 is
    // shown as a number.
    EXPECT_EQ(tagName(makeTag("zzzz")), "zzzz");
    EXPECT_EQ(tagName(0), "0x0");
}

TEST(Signature, SetAndSetFromTag) {
    CWarnings w;
    CFontSignature s;
    s.set(0);
    EXPECT_EQ(s.tag, 0x00010000u);
    // The tag of kind 13 is "cvt ", with a space (0x20) as its fourth byte.
    s.set(13);
    EXPECT_EQ(s.tag, 0x63767420u);
    s.set(-1);
    EXPECT_EQ(s.tag, 0u);
    EXPECT_EQ(s.kind, -1);
    s.set(7);
    // The new kind is stored although no tag is found for it, so kind and tag no longer belong
    // together: 25 beside the "OS/2" that kind 7 left behind.
    s.set(25);
    EXPECT_EQ(s.kind, 25);
    EXPECT_EQ(s.tag, makeTag("OS/2")) << "an unknown kind keeps the previous tag";
    EXPECT_TRUE(w.has("programming error: truetype signature entry not entered"));
    // Here it is the other way round: the tag changes and the kind stays at 25.
    EXPECT_EQ(s.setFromTag("glyf"), 0x676C7966u);
    EXPECT_EQ(s.kind, 25);
    EXPECT_EQ(CFontSignature(makeTag("GSUB"), 5).text(), "GSUB");
}

TEST(BoundedReader, RefusesReadsPastTheEndWithErrorSeven) {
    const uint8_t bytes[6] = {0, 1, 2, 3, 4, 5};
    CEndianBoundedReader r(bytes, 6, 0);
    CWarnings w;
    // Position 2 is the last one where four bytes fit into six; from 3 the read would need a
    // seventh.
    EXPECT_EQ(r.u32(2), 0x02030405u);
    EXPECT_EQ(errorCode([&] { r.u32(3); }), KPL_ERR_READ);
    EXPECT_EQ(errorCode([&] { r.u16(6); }), KPL_ERR_READ);
    // Added up in 32 bits, 0xFFFFFFFF + 2 wraps round to 1 and would pass a plain comparison with
    // the size.
    EXPECT_EQ(errorCode([&] { r.u16(0xFFFFFFFF); }), KPL_ERR_READ) << "no overflow of position + count";
    EXPECT_TRUE(w.has("Out of bounds read on a TTF/OTF table!"));
    EXPECT_EQ(CEndianBoundedReader(bytes, 6, 1).u16(0), 0x0100) << "byte order 1 is little-endian";
}

TEST(Checksum, PartialLastWordIsPaddedWithZeros) {
    TTHeadTable head;
    head.version = 0x00010000, head.magicNumber = TTHeadTable::kMagic, head.checkSumAdjustment = 0x12345678;
    // This is the last field of head, in bytes 52 and 53. A value other than zero lets the padded
    // half word show in the sum, as 0x01020000.
    head.glyphDataFormat = 0x0102;
    const uint8_t* p = head.pack(0);
    uint32_t expect = 0;
    uint8_t copy[54];
    // The expected sum is worked out on a copy, because the adjustment at byte 8 has to be cleared
    // for it while the table keeps its own.
    std::memcpy(copy, p, 54);
    std::memset(copy + 8, 0, 4);
    for (int i = 0; i < 52; i += 4) expect += readUInt32(copy + i, 0);
    expect += uint32_t(copy[52]) << 24 | uint32_t(copy[53]) << 16;
    EXPECT_EQ(head.getChecksum(), expect) << "13 words, a final half word, adjustment taken as zero";
    // A new blob holds its size in zero bytes.
    TTBlobTable blank(makeTag("abcd"), 16);
    ASSERT_EQ(blank.getSize(), 16);
    EXPECT_EQ(std::vector<uint8_t>(blank.getData(), blank.getData() + 16), std::vector<uint8_t>(16, 0));
    TTBlobTable t(makeTag("abcd"), 5);
    // The padding fills up to the next multiple of four: 5 needs 3 bytes more, 8 needs none.
    EXPECT_EQ(t.getPaddingSize(), 3);
    EXPECT_EQ(TTBlobTable(makeTag("abcd"), 6).getPaddingSize(), 2);
    EXPECT_EQ(TTBlobTable(makeTag("abcd"), 7).getPaddingSize(), 1);
    EXPECT_EQ(TTBlobTable(makeTag("abcd"), 8).getPaddingSize(), 0);
}

TEST(FixedTables, MaxpVersions) {
    CWarnings w;
    TTMaxpTable small;
    small.version = TTMaxpTable::kVersion05, small.numGlyphs = 7;
    small.pack(0);
    // Version 0.5 has the version and the glyph count alone, 4 + 2 bytes; version 1.0 takes 32.
    EXPECT_EQ(small.getSize(), 6);
    TTMaxpTable full;
    full.version = TTMaxpTable::kVersion10, full.numGlyphs = 9, full.maxComponentDepth = 3;
    const uint8_t* bytes = full.pack(0);
    EXPECT_EQ(full.getSize(), 32);
    TTMaxpTable back;
    ASSERT_TRUE(back.unpack(0, bytes, 32));
    // The depth is the last field of the table, so the round trip reaches its final bytes.
    EXPECT_EQ(back.maxComponentDepth, 3);
    uint8_t bad[32] = {0, 2, 0, 0};
    EXPECT_FALSE(back.unpack(0, bad, 32));
    EXPECT_TRUE(w.has("Bad data in Maxp source!"));
    // The version found in the data decides the length needed: 20 bytes would do for the 6 of
    // version 0.5.
    EXPECT_FALSE(back.unpack(0, bytes, 20)) << "a version 1.0 maxp of 20 bytes is too short";
}

TEST(FixedTables, OS2VersionsAndSizes) {
    TTOS2Table fresh;
    // The size is not known before the table is packed or unpacked, and -1 says so. The signature
    // can be had at any time.
    EXPECT_EQ(fresh.getSize(), -1);
    EXPECT_FALSE(fresh.isValid());
    EXPECT_EQ(fresh.getPaddingSize(), 1) << "from the two low bits of -1";
    CFontSignature signature;
    ASSERT_TRUE(fresh.getSignature(signature));
    EXPECT_EQ(signature.tag, 0x4F532F32u);
    // Taken before packing and compared after it: a pointer to the data stays good when the table
    // is packed.
    const uint8_t* data = fresh.getData();
    fresh.pack(0);
    EXPECT_EQ(fresh.getData(), data) << "one buffer, packed or not";
    EXPECT_TRUE(fresh.isValid());
    EXPECT_EQ(fresh.getSize(), 78);
    EXPECT_EQ(fresh.getPaddingSize(), 2);
    // The sizes follow the version: 86 leaves a remainder of 2 and needs 2 bytes of padding, 96
    // and 100 need none. A version above 5, here 7, gets the size of version 5.
    for (const auto& [version, size, padding] :
         std::vector<std::tuple<uint16_t, int32_t, int32_t>>{{1, 86, 2}, {2, 96, 0}, {4, 96, 0}, {5, 100, 0}, {7, 100, 0}}) {
        TTOS2Table t;
        t.version = version;
        t.pack(0);
        EXPECT_EQ(t.getSize(), size) << version;
        EXPECT_EQ(t.getPaddingSize(), padding) << version;
    }
    TTOS2Table six;
    six.version = 6, six.usUpperOpticalPointSize = 77, six.fsType = 4;
    const uint8_t* bytes = six.pack(0);
    EXPECT_EQ(readUInt16(bytes, 0), 5) << "packed as version 5";
    std::vector<uint8_t> copy(bytes, bytes + 100);
    // Packing has written a 5, so the 6 is put back by hand as the low byte of the big-endian
    // version. Reading accepts it with a warning, uses the layout of version 5 and keeps 6 in the
    // field.
    copy[1] = 6;
    CWarnings w;
    TTOS2Table back;
    ASSERT_TRUE(back.unpack(0, copy.data(), 100));
    EXPECT_TRUE(w.has("version > 5"));
    EXPECT_EQ(back.version, 6);
    EXPECT_EQ(back.usUpperOpticalPointSize, 77);
    EXPECT_EQ(back.getSize(), 100);
    EXPECT_FALSE(back.unpack(0, copy.data(), 90)) << "version 5 needs 100 bytes";
    TTOS2Table v0;
    std::vector<uint8_t> zero(78, 0);
    ASSERT_TRUE(v0.unpack(0, zero.data(), 78));
    EXPECT_EQ(v0.getSize(), 78);
}

TEST(FixedTables, OS2PackWritesTheFieldsOfItsVersion) {
    const struct {
        uint16_t version;
        int32_t size;
        bool codePages, xHeight, optical;
    } cases[] = {
        {0, 78, false, false, false}, {1, 86, true, false, false}, {2, 96, true, true, false},
        {4, 96, true, true, false},   {5, 100, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TTOS2Table t;
        // The fields are filled in whatever the version, so one that is written without belonging
        // to the version shows up below.
        t.version = c.version;
        t.usWeightClass = 400;
        t.ulCodePageRange1 = 0x01020304;
        t.sxHeight = 0x0506;
        t.usLowerOpticalPointSize = 0x0708;
        t.achVendID[0] = 'U';
        // The pointer leads into the table's own buffer. The cast lets the test mark bytes there,
        // which the next pack then either overwrites or leaves.
        uint8_t* image = const_cast<uint8_t*>(t.pack(0));
        EXPECT_EQ(t.getSize(), c.size);
        EXPECT_EQ(image[4], 0x01);
        EXPECT_EQ(image[5], 0x90);  // 400 high byte first
        EXPECT_EQ(image[58], 'U');
        // Bytes beyond the version keep what they held: mark them and pack again.
        std::memset(image + 78, 0xEE, 22);
        t.pack(0);
        EXPECT_EQ(image[78], c.codePages ? 0x01 : 0xEE);
        EXPECT_EQ(image[86], c.xHeight ? 0x05 : 0xEE);
        EXPECT_EQ(image[96], c.optical ? 0x07 : 0xEE);
        // Little-endian packing, and back.
        const uint8_t* low = t.pack(1);
        EXPECT_EQ(low[4], 0x90);
        EXPECT_EQ(low[5], 0x01);
        TTOS2Table back;
        // Only the bytes of the version are passed in. For versions below 5 the 0xEE marks still
        // lie behind them, and a field read from there would not come back as 0.
        ASSERT_TRUE(back.unpack(1, low, uint32_t(c.size)));
        EXPECT_EQ(back.usWeightClass, 400);
        EXPECT_EQ(back.ulCodePageRange1, c.codePages ? 0x01020304u : 0u);
        EXPECT_EQ(back.sxHeight, c.xHeight ? 0x0506 : 0);
        EXPECT_EQ(back.usLowerOpticalPointSize, c.optical ? 0x0708 : 0);
    }
}

TEST(FixedTables, HeadMagicAndClone) {
    TTHeadTable head;
    head.unitsPerEm = 2048;
    // Both calls have to return the same buffer, or the two pointers would not form a range.
    std::vector<uint8_t> bytes(head.pack(0), head.pack(0) + 54);
    TTHeadTable back;
    ASSERT_TRUE(back.unpack(0, bytes.data(), 54));
    // Unpacking checks the length and leaves the magic number to isValid, so a table can be read
    // and still not be valid.
    EXPECT_FALSE(back.isValid()) << "magic number 0";
    head.magicNumber = TTHeadTable::kMagic;
    // The magic number was set after the last pack, so the clone has to take over the fields and
    // not just the packed bytes.
    auto copy = head.clone();
    auto* h = dynamic_cast<TTHeadTable*>(copy.get());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->unitsPerEm, 2048);
    EXPECT_TRUE(h->isValid());
    EXPECT_FALSE(back.unpack(0, bytes.data(), 53));
}

TEST(ArrayTables, LocaShortFormatHalvesAndLongFormatReads32Bits) {
    // Two glyphs need three offsets, the last one being the end of the data. The 0 selects the
    // short format, which holds at most 0xFFFF x 2 = 0x1FFFE.
    TTLocaTable shortLoca(2, 0);
    shortLoca.offsets = {0, 0x1FFFE, 0x1FFFF};
    const uint8_t* p = shortLoca.pack(0);
    EXPECT_EQ(readUInt16(p + 2, 0), 0xFFFF);
    EXPECT_EQ(readUInt16(p + 4, 0), 0xFFFF) << "an odd offset loses its low bit";
    TTLocaTable longLoca(1, 1);
    const uint8_t data[8] = {0, 0, 0, 0, 0, 1, 0, 0};
    ASSERT_TRUE(longLoca.unpack(0, data, 8));
    EXPECT_EQ(longLoca.offsets[1], 0x10000u);
    EXPECT_FALSE(longLoca.unpack(0, data, 7));
}

TEST(ArrayTables, HmtxAndVmtx) {
    // Two full metrics of four bytes and one bearing of two make 10 bytes. The counts are given to
    // the constructor and not found in the data, so the reading side must be made with the same
    // ones.
    TTHmtxTable h(2, 1);
    h.metrics = {{500, -3}, {600, 4}};
    h.bearings = {-7};
    const uint8_t* p = h.pack(0);
    EXPECT_EQ(h.getSize(), 10);
    TTHmtxTable back(2, 1);
    ASSERT_TRUE(back.unpack(0, p, 10));
    EXPECT_EQ(back.metrics[1].advance, 600);
    EXPECT_EQ(back.bearings[0], -7);
    EXPECT_FALSE(back.unpack(0, p, 9));
    TTVmtxTable v(1, 0);
    EXPECT_EQ(v.getTag(), makeTag("vmtx"));
    EXPECT_FALSE(v.isValid()) << "valid only once packed";
}

TEST(ArrayTables, VORGKeepsTheLastRecordAndPacksInGlyphOrder) {
    // Version 1.0, a default origin and the count 3, then the records 7 to 1, 2 to 2 and 7 to 9.
    // Glyph 7 comes twice, and the 9 replaces the 1.
    const uint8_t data[] = {0, 1, 0, 0, 0x03, 0x70, 0, 3, 0, 7, 0, 1, 0, 2, 0, 2, 0, 7, 0, 9};
    TTVORGTable t;
    ASSERT_TRUE(t.unpack(0, data, sizeof data));
    ASSERT_EQ(t.origins.size(), 2u);
    EXPECT_EQ(t.origins[7], 9);
    const uint8_t* p = t.pack(0);
    // Records start at byte 8 and take four bytes each, the glyph first.
    EXPECT_EQ(readUInt16(p + 8, 0), 2) << "glyph 2 first";
    EXPECT_EQ(readUInt16(p + 12, 0), 7);
    CWarnings w;
    // Twelve bytes hold the header and one of the three records announced.
    EXPECT_FALSE(t.unpack(0, data, 12)) << "records past the end";
    const uint8_t bad[8] = {0, 2, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(t.unpack(0, bad, 8));
    EXPECT_TRUE(w.has("Unsupported VORG table version!"));
}

TEST(Factory, MakesTheListedKindsOnly) {
    CWarnings w;
    // The pair gives the sizes to build for, ten glyphs and four full metrics; the last argument
    // is the version for maxp.
    auto maxp = OpenTypeFactory::makeTTTable({10, 4}, kKindMaxp, TTMaxpTable::kVersion05);
    ASSERT_TRUE(maxp);
    EXPECT_TRUE(maxp->isValid());
    auto hmtx = OpenTypeFactory::makeTTTable({10, 4}, kKindHmtx, 0);
    ASSERT_TRUE(hmtx);
    // Four glyphs have advance and bearing, the other six a bearing only: 16 + 12 = 28 bytes.
    EXPECT_EQ(hmtx->getSize(), 4 * 4 + 6 * 2);
    // The name table starts without records.
    auto name = OpenTypeFactory::makeTTTable({0, 0}, kKindName, 0);
    ASSERT_TRUE(dynamic_cast<TTNameTable*>(name.get()));
    EXPECT_TRUE(static_cast<TTNameTable*>(name.get())->records.empty());
    EXPECT_EQ(name->getTag(), makeTag("name"));
    EXPECT_FALSE(OpenTypeFactory::makeTTTable({0, 0}, kKindCmap, 0));
    EXPECT_FALSE(OpenTypeFactory::makeTTTable({0, 0}, kKindPost, 0));
    EXPECT_TRUE(w.has("Cannot make TTTable "));
}

// The tables go in out of tag order and with sizes of 10, 78 and 54, so sorting and padding both
// have work to do.
TEST(Packager, WritesAValidSfntInTagOrder) {
    COTFPackager p;
    p.addTable(blob("cmap", Bytes(10, 1)));
    p.addTable(blob("OS/2", Bytes(78, 2)));
    // The file sum comes out as the fixed value only through the adjustment field of head, so this
    // table has to be there.
    auto head = std::make_unique<TTHeadTable>();
    head->magicNumber = TTHeadTable::kMagic;
    p.addTable(std::move(head));
    // A second table of the same tag and a null one are refused, and neither leaves a trace: the
    // count written is still 3.
    EXPECT_EQ(errorCode([&] { p.addTable(blob("cmap", Bytes(4, 0))); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCode([&] { p.addTable(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fontFactory());
    p.write(shared_ptr<IOutputStream>(sink));
    const uint8_t* f = sink->data();
    EXPECT_EQ(readUInt32(f, 0), 0x00010000u);
    EXPECT_EQ(readUInt16(f + 4, 0), 3);
    // The 16-byte records begin at 12, 28 and 44. Tags sort by byte value, so "O" (0x4F) precedes
    // "c" (0x63).
    EXPECT_EQ(readUInt32(f + 12, 0), makeTag("OS/2")) << "upper case sorts first";
    EXPECT_EQ(readUInt32(f + 28, 0), makeTag("cmap"));
    EXPECT_EQ(readUInt32(f + 44, 0), makeTag("head"));
    // Every table 4-aligned; the whole file sums to 0xB1B0AFBA.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readUInt32(f + 12 + 16 * i + 8, 0) % 4, 0u);
    EXPECT_EQ(sink->size() % 4, 0u);
    EXPECT_EQ(sfntChecksum(f, uint32_t(sink->size())), 0xB1B0AFBAu);
    EXPECT_EQ(errorCode([&] { p.write(shared_ptr<IOutputStream>(sink)); }), KPL_ERR_UNDEFINED) << "written once";
}

TEST(Packager, SearchFieldsAndCFFSignature) {
    struct Case {
        int tables;
        uint16_t range, selector, shift;
    } cases[] = {{9, 128, 3, 16}, {16, 256, 4, 0}, {1, 16, 0, 0}};
    // The range is 16 times the largest power of two within the number of tables, the selector
    // that power's exponent, and the shift what remains. For nine tables: 8 x 16 = 128, 3, and 144
    // - 128 = 16.
    for (const Case& c : cases) {
        COTFPackager p;
        for (int i = 0; i < c.tables; ++i) {
            // The last two letters count the tables, "taaa" to "taaj" and then "taba", because a
            // repeated tag would be refused.
            char tag[5] = {'t', 'a', char('a' + i / 10), char('a' + i % 10), 0};
            p.addTable(std::make_unique<TTBlobTable>(readUInt32(reinterpret_cast<uint8_t*>(tag), 0), 4));
        }
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fontFactory());
        p.write(shared_ptr<IOutputStream>(sink));
        EXPECT_EQ(p.offsetTable().searchRange, c.range) << c.tables;
        EXPECT_EQ(p.offsetTable().entrySelector, c.selector) << c.tables;
        EXPECT_EQ(p.offsetTable().rangeShift, c.shift) << c.tables;
    }
    COTFPackager cff;
    // The presence of this table alone turns the file's signature into "OTTO"; its content is not
    // looked at.
    cff.addTable(blob("CFF ", Bytes(8, 0)));
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fontFactory());
    cff.write(shared_ptr<IOutputStream>(sink));
    EXPECT_EQ(readUInt32(sink->data(), 0), makeTag("OTTO"));
}

}  // namespace
}  // namespace KPL::test
