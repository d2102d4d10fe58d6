// The PCL XL download of TrueType views: the font header blocks and the
// character records, through the PCL XL font's factory operations.
#include <cstring>

#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

// Reads a big-endian value and gives 0 when fewer than 4 bytes are left at the offset, so a block
// that is too short fails the comparison that follows instead of reading past the vector.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0
                             : (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t((b[at] << 8) | b[at + 1]); }

// One block as the enumerator wrote it, with the segment state it reported while still standing on
// that block.
struct Block {
    int32_t state;
    Bytes bytes;
};

class PCLXLDownloadTest : public ::testing::Test {
protected:
    PCLXLDownloadTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    // A PCL XL font over a DOM OpenType font of the bytes (font-source kind 3).
    shared_ptr<IDOMFontPCLXL> pclxl(const Bytes& bytes) {
        IDOMFontPCLXL::Data d;
        d.fontSource = IDOMFontOpenType::create(f(), memoryStream(bytes));
        return createInstance<IDOMFontPCLXL>(f(), DOMClassID::CDOMFontPCLXL, &d);
    }

    // Walks the enumerator to its end and gives each block a stream of its own, so the bytes
    // written can be checked against the size announced for that block. The guard ends the loop if
    // the enumerator never turns invalid.
    std::vector<Block> blocks(const shared_ptr<IDOMFontPCLXL>& font, int32_t byteOrder = 0) {
        shared_ptr<IFontHeaderWriteSegmentBlockEnumerator> e;
        EXPECT_TRUE(font->getFontHeaderWriteSegmentBlockEnumerator(e));
        std::vector<Block> out;
        for (int guard = 0; e && e->isValid() && guard < 100000; ++guard) {
            shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
            s->open();
            const int32_t size = e->getBlockSize();
            EXPECT_EQ(e->writeBlock(s, byteOrder), size);
            EXPECT_EQ(int32_t(s->size()), size);
            out.push_back({e->getSegmentState(), Bytes(s->data(), s->data() + s->size())});
            // State and bytes are taken before this step, because both belong to the block the
            // enumerator is standing on.
            e->nextBlock();
        }
        // Past the last block the enumerator must still answer: -1 as the size and 0 bytes
        // written.
        if (e) {
            EXPECT_EQ(e->getBlockSize(), -1);
            EXPECT_EQ(e->writeBlock(CIORAMemoryStream::create(f()), byteOrder), 0);
        }
        return out;
    }

    // The size query and the write must agree on the expected value. For a refused glyph that
    // value is -1, and the returned bytes show whether anything was written all the same.
    Bytes character(const shared_ptr<IDOMFontPCLXL>& font, uint16_t glyph, int32_t expected) {
        shared_ptr<IFontPCLXLTrueTypeGlyphAccessor> chars;
        EXPECT_TRUE(font->getFontPCLXLTrueTypeGlyphAccessor(chars));
        EXPECT_EQ(chars->getCharDataSize(glyph, 0), expected);
        shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
        s->open();
        EXPECT_EQ(chars->writeChar(s, glyph, 0, 0), expected);
        return Bytes(s->data(), s->data() + s->size());
    }

    shared_ptr<IKPLClassFactory> m_factory;
};

// head, maxp for the glyph count, and a one-glyph glyf of the given length,
// with an extra blob table when asked.
Bytes smallFont(uint16_t numGlyphs, uint32_t glyphLength, const char* extraTag = nullptr, uint32_t extraSize = 0) {
    using namespace Font;
    std::vector<std::unique_ptr<TTTable>> tables;
    auto head = std::make_unique<TTHeadTable>();
    // indexToLocFormat 1 goes with the 1 given to the loca table below; the two have to change
    // together.
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000, head->indexToLocFormat = 1;
    tables.push_back(std::move(head));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion10, maxp->numGlyphs = numGlyphs;
    tables.push_back(std::move(maxp));
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000, hhea->numberOfHMetrics = 1;
    tables.push_back(std::move(hhea));
    auto hmtx = std::make_unique<TTHmtxTable>(1, numGlyphs - 1);
    tables.push_back(std::move(hmtx));
    auto loca = std::make_unique<TTLocaTable>(numGlyphs, 1);
    // Glyph 0 runs from the first offset to glyphLength. Later glyphs start and end at that same
    // offset, so they exist in the count but are empty.
    for (uint32_t i = 1; i <= numGlyphs; ++i) loca->offsets[i] = glyphLength;
    tables.push_back(std::move(loca));
    Bytes glyph(glyphLength, 0x11);
    glyph[0] = 0, glyph[1] = 0;  // no contours: nothing to strip
    tables.push_back(blob("glyf", glyph));
    if (extraTag) {
        Bytes extra(extraSize);
        // The bytes follow from their position, modulo 256, which lets a test tell where in the
        // table a piece begins.
        for (uint32_t i = 0; i < extraSize; ++i) extra[i] = uint8_t(i * 7);
        tables.push_back(blob(*reinterpret_cast<const char(*)[5]>(extraTag), extra));
    }
    return packFont(std::move(tables));
}

}  // namespace

TEST_F(PCLXLDownloadTest, EightTablesOfATrueTypeFont) {
    const Bytes dejaVu = readFile(dejaVuSans());
    const std::vector<Block> list = blocks(pclxl(dejaVu));
    ASSERT_GE(list.size(), 10u);
    const Bytes& first = list[0].bytes;
    // 8 fixed bytes, a 2-byte signature, a 4-byte segment size and a 12-byte directory header make
    // 26; 8 records of 16 bytes bring it to 154.
    ASSERT_EQ(first.size(), 154u);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[4], 1);  // TrueType
    EXPECT_EQ(first[8], 'G');
    EXPECT_EQ(first[9], 'T');
    EXPECT_EQ(be32(first, 14), 0x00010000u);
    EXPECT_EQ(be16(first, 18), 8);
    // The sfnt search fields for 8 tables: 8 x 16 = 128, the exponent 3 since 2^3 = 8, and 8 x 16
    // - 128 = 0 left over.
    EXPECT_EQ(be16(first, 20), 128);
    EXPECT_EQ(be16(first, 22), 3);
    EXPECT_EQ(be16(first, 24), 0);
    const char* order[] = {"cvt ", "fpgm", "gdir", "head", "hhea", "hmtx", "maxp", "prep"};
    // Offsets count from the segment's data at byte 14 of the block, so the first table starts at
    // 12 + 8 x 16 = 140. Each later one starts right where the previous length ends, with no
    // padding between.
    uint32_t offset = 140, total = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t r = 26 + 16 * size_t(i);
        EXPECT_EQ(Font::tagName(be32(first, r)), order[i]);
        EXPECT_EQ(be32(first, r + 8), offset);
        offset += be32(first, r + 12), total += be32(first, r + 12);
    }
    EXPECT_EQ(be32(first, 26 + 16 * 2 + 12), 0u);   // gdir is empty
    EXPECT_EQ(be32(first, 26 + 16 * 3 + 12), 54u);  // head unpadded
    // The segment size covers the directory and the table bytes, although the latter arrive in
    // later blocks.
    EXPECT_EQ(be32(first, 10), 12 + 128 + total);
    // The table pieces follow in list order and add up to the listed lengths.
    uint64_t pieces = 0;
    size_t i = 1;
    // State 0 marks the table pieces. The loop stops at the first other state, which leaves i on
    // the GC segment.
    for (; i < list.size() && list[i].state == 0; ++i) pieces += list[i].bytes.size();
    EXPECT_EQ(pieces, total);
    // Exactly two blocks may follow the pieces: GC, whose size field 6 counts its last six bytes,
    // and the closing segment 0xFFFF with size 0.
    ASSERT_EQ(i + 2, list.size());
    EXPECT_TRUE(list[i].bytes == Bytes({'G', 'C', 0, 0, 0, 6, 0, 0, 0xFF, 0xFF, 0, 0}));
    EXPECT_TRUE(list[i + 1].bytes == Bytes({0xFF, 0xFF, 0, 0, 0, 0}));
    // The first piece is "cvt " from its start.
    const uint32_t cvtChecksum = be32(first, 26 + 4);
    uint32_t sum = 0;
    const Bytes& cvt = list[1].bytes;
    // An sfnt checksum is the sum of the big-endian 32-bit words, wrapping at 2^32. The comparison
    // needs the whole table in this one block, and a tail shorter than 4 bytes would not be added.
    for (size_t k = 0; k + 4 <= cvt.size(); k += 4) sum += be32(cvt, k);
    EXPECT_EQ(sum, cvtChecksum);
}

TEST_F(PCLXLDownloadTest, FontWithoutHintingTablesHasFiveRecords) {
    const std::vector<Block> list = blocks(pclxl(smallFont(1, 12)));
    ASSERT_FALSE(list.empty());
    const Bytes& first = list[0].bytes;
    ASSERT_EQ(first.size(), 26u + 16 * 5);
    EXPECT_EQ(be16(first, 18), 5);
    // For 5 tables the largest power of two that fits is 4: 4 x 16 = 64, exponent 2, and 5 x 16 -
    // 64 = 16.
    EXPECT_EQ(be16(first, 20), 64);
    EXPECT_EQ(be16(first, 22), 2);
    EXPECT_EQ(be16(first, 24), 16);
    const char* order[] = {"gdir", "head", "hhea", "hmtx", "maxp"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Font::tagName(be32(first, 26 + 16 * size_t(i))), order[i]);
}

TEST_F(PCLXLDownloadTest, LongTablesAreCutAndCountsFollowTheByteOrder) {
    const std::vector<Block> list = blocks(pclxl(smallFont(300, 12, "prep", 70000)), 1);
    ASSERT_GE(list.size(), 3u);
    // 300 glyphs are 0x012C. Byte order 1 puts the low byte first, so 0x2C stands at byte 6 and
    // 0x01 at byte 7.
    EXPECT_EQ(list[0].bytes[6], 0x2C);
    EXPECT_EQ(list[0].bytes[7], 0x01);
    EXPECT_EQ(be16(list[0].bytes, 18), 6);  // directory fields stay big-endian
    // prep is the last listed table: its two pieces come just before GC.
    const size_t gc = list.size() - 2;
    // 70000 bytes are cut into 65532 and 4468.
    EXPECT_EQ(list[gc - 2].bytes.size(), 65532u);
    EXPECT_EQ(list[gc - 1].bytes.size(), 4468u);
    // The second piece has to go on at byte 65532 of the table, whose pattern value is 65532 x 7
    // modulo 256 = 228.
    EXPECT_EQ(list[gc - 1].bytes[0], uint8_t(65532 * 7));
}

TEST_F(PCLXLDownloadTest, CharacterRecords) {
    auto font = pclxl(smallFont(1, 100));
    const Bytes record = character(font, 0, 106);
    ASSERT_EQ(record.size(), 106u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0);
    // The size field counts itself, the glyph ID and the glyph, 2 + 2 + 100 = 104, but not the two
    // bytes before it.
    EXPECT_EQ(be16(record, 2), 104);
    EXPECT_EQ(be16(record, 4), 0);
    EXPECT_EQ(record[6], 0);
    // Glyph data starts at byte 6, so this is glyph byte 4, the first ones being the zeroed
    // contour count.
    EXPECT_EQ(record[10], 0x11);
    shared_ptr<IFontPCLXLTrueTypeGlyphAccessor> chars;
    ASSERT_TRUE(font->getFontPCLXLTrueTypeGlyphAccessor(chars));
    EXPECT_TRUE(chars->isValid());
    EXPECT_TRUE(chars->hasGlyph(0));
    EXPECT_FALSE(chars->hasGlyph(1));
    EXPECT_EQ(chars->mapCharCode(0x1234), 0x1234);
    EXPECT_EQ(chars->mapGlyphID(7), 7);
    shared_ptr<IDOMGlyphIDEnumerator> components;
    EXPECT_FALSE(chars->getComponentGlyphs(0, components));
    EXPECT_FALSE(chars->getComponentGlyphs(1, components));  // no entry: the error turns into false
    // A glyph whose size field would wrap is refused.
    auto big = pclxl(smallFont(1, 65532));
    // 65532 + 4 = 65536 does not fit the 16-bit size field. The next case, 65528 + 4 = 65532,
    // does, and its record is 65534 bytes long.
    EXPECT_TRUE(character(big, 0, -1).empty());
    EXPECT_EQ(character(pclxl(smallFont(1, 65528)), 0, 65534).size(), 65534u);
}

TEST_F(PCLXLDownloadTest, InstructionsStayInTheGlyphsSent) {
    // Glyph 1 of the test font carries 4 instruction bytes.
    auto font = pclxl(makeTestTrueType());
    // The TrueType accessor of the same font supplies the reference bytes. After its 6-byte head
    // the record must repeat them exactly, instructions included.
    shared_ptr<IFontTrueTypeGlyphAccessor> source = font->getFontTrueTypeGlyphAccessor(0, false);
    const int32_t length = int32_t(source->getGlyphDataSize(1));
    const Bytes record = character(font, 1, 6 + length);
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
    s->open();
    source->glyphDataWrite(s, 1);
    EXPECT_TRUE(Bytes(record.begin() + 6, record.end()) == Bytes(s->data(), s->data() + s->size()));
}

}  // namespace KPL::test
