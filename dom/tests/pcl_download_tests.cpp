// The PCL XL and PCL5 downloads of TrueType views: the font header blocks,
// the character records and the checksums, through the PCL fonts' factory
// operations.
#include <cstring>

#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "domfonttruetype.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

// Reads past the end give 0 and not an invalid access, so a truncated block shows up as a failed
// comparison. A check that expects 0 can't tell the two apart, which is why the tests assert the
// block size first or compare whole ranges.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0
                             : (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t((b[at] << 8) | b[at + 1]); }

// One step of the header enumerator, copied out. The state is what separates table pieces, which
// have state 0, from the segments that close the header.
struct Block {
    int32_t state;
    Bytes bytes;
};

// Runs both font kinds from fonts held in memory. The helpers check the enumerator and accessor
// contracts on each use, so a test that only wants the bytes still verifies that announced and
// written sizes agree.
class PCLDownloadTest : public ::testing::Test {
protected:
    PCLDownloadTest() {
        // The factory comes first, and both sets of classes are registered before a test creates
        // streams or fonts through it.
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

    std::vector<Block> blocks(const shared_ptr<IDOMFontPCLXL>& font, int32_t byteOrder = 0) {
        shared_ptr<IFontHeaderWriteSegmentBlockEnumerator> e;
        EXPECT_TRUE(font->getFontHeaderWriteSegmentBlockEnumerator(e));
        std::vector<Block> out;
        // The guard stops a broken enumerator that stays valid forever. The test would then fail
        // on its block count and not hang.
        for (int guard = 0; e && e->isValid() && guard < 100000; ++guard) {
            shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
            s->open();
            // The size is asked for before writing, since callers announce it ahead of the data.
            // It must match both the return value of writeBlock and the bytes in the stream.
            const int32_t size = e->getBlockSize();
            EXPECT_EQ(e->writeBlock(s, byteOrder), size);
            EXPECT_EQ(int32_t(s->size()), size);
            out.push_back({e->getSegmentState(), Bytes(s->data(), s->data() + s->size())});
            // Writing does not advance the enumerator. Without this call the same block would be
            // collected again and again.
            e->nextBlock();
        }
        if (e) {
            // Past the last block the size is -1 while writeBlock returns 0, so the two calls
            // signal the end differently.
            EXPECT_EQ(e->getBlockSize(), -1);
            EXPECT_EQ(e->writeBlock(CIORAMemoryStream::create(f()), byteOrder), 0);
        }
        return out;
    }

    // The expected value covers both the size query and the write. For a refused glyph it is -1,
    // and the returned bytes are then empty because nothing reached the stream.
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
    // Format 1 means 32-bit glyph offsets that hold byte positions directly. It must agree with
    // the format passed to the loca table below.
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000, head->indexToLocFormat = 1;
    tables.push_back(std::move(head));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion10, maxp->numGlyphs = numGlyphs;
    tables.push_back(std::move(maxp));
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000, hhea->numberOfHMetrics = 1;
    tables.push_back(std::move(hhea));
    // One full metric plus numGlyphs - 1 bearings, in step with numberOfHMetrics = 1 above. The
    // glyph count must therefore be at least 1.
    auto hmtx = std::make_unique<TTHmtxTable>(1, numGlyphs - 1);
    tables.push_back(std::move(hmtx));
    auto loca = std::make_unique<TTLocaTable>(numGlyphs, 1);
    // Each offset after the first equals the glyph length, so glyph 0 owns all the data and the
    // later ones are empty. With 300 glyphs of length 12, glyph 0 spans 0 to 12 and glyph 5 spans
    // 12 to 12.
    for (uint32_t i = 1; i <= numGlyphs; ++i) loca->offsets[i] = glyphLength;
    tables.push_back(std::move(loca));
    // The filler 0x11 makes glyph data easy to recognise in a record. The length must be at least
    // 2, because the contour count is written over the first two bytes.
    Bytes glyph(glyphLength, 0x11);
    glyph[0] = 0, glyph[1] = 0;  // no contours: nothing to strip
    tables.push_back(blob("glyf", glyph));
    if (extraTag) {
        Bytes extra(extraSize);
        // A changing pattern, cut to a byte, lets a test tell at which offset a piece begins; a
        // constant fill could not show that.
        for (uint32_t i = 0; i < extraSize; ++i) extra[i] = uint8_t(i * 7);
        // The blob helper takes a four-letter tag as an array of five characters, so the pointer
        // is turned back into one. The tag passed in must have exactly four letters and its
        // closing zero.
        tables.push_back(blob(*reinterpret_cast<const char(*)[5]>(extraTag), extra));
    }
    return packFont(std::move(tables));
}

}  // namespace

TEST_F(PCLDownloadTest, EightTablesOfATrueTypeFont) {
    const Bytes dejaVu = readFile(dejaVuSans());
    const std::vector<Block> list = blocks(pclxl(dejaVu));
    // Ten is the least possible: the directory block, seven tables with data (gdir is empty), and
    // the two closing blocks.
    ASSERT_GE(list.size(), 10u);
    const Bytes& first = list[0].bytes;
    // 26 bytes come before the first record and eight records take 16 each: 26 + 128 = 154.
    ASSERT_EQ(first.size(), 154u);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[4], 1);  // TrueType
    EXPECT_EQ(first[8], 'G');
    EXPECT_EQ(first[9], 'T');
    EXPECT_EQ(be32(first, 14), 0x00010000u);
    EXPECT_EQ(be16(first, 18), 8);
    // The search fields follow from the table count. For 8 tables the largest power of two is 8,
    // giving 8 * 16 = 128, its logarithm 3, and 128 - 128 = 0 left over.
    EXPECT_EQ(be16(first, 20), 128);
    EXPECT_EQ(be16(first, 22), 3);
    EXPECT_EQ(be16(first, 24), 0);
    const char* order[] = {"cvt ", "fpgm", "gdir", "head", "hhea", "hmtx", "maxp", "prep"};
    // Offsets count from byte 14, where the directory begins: 12 bytes of directory header and 128
    // of records make 140, so the first table starts right after this block at 14 + 140 = 154.
    uint32_t offset = 140, total = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t r = 26 + 16 * size_t(i);
        EXPECT_EQ(Font::tagName(be32(first, r)), order[i]);
        EXPECT_EQ(be32(first, r + 8), offset);
        // Tables are packed with no gaps, so each length moves the next offset. An empty gdir
        // leaves head at the same offset as gdir.
        offset += be32(first, r + 12), total += be32(first, r + 12);
    }
    EXPECT_EQ(be32(first, 26 + 16 * 2 + 12), 0u);   // gdir is empty
    EXPECT_EQ(be32(first, 26 + 16 * 3 + 12), 54u);  // head unpadded
    // The segment size covers the directory as well as the tables, though the tables travel in
    // later blocks.
    EXPECT_EQ(be32(first, 10), 12 + 128 + total);
    // The table pieces follow in list order and add up to the listed lengths.
    uint64_t pieces = 0;
    size_t i = 1;
    // Stops at the first block whose state isn't 0, which leaves i at the GC segment for the
    // checks that follow.
    for (; i < list.size() && list[i].state == 0; ++i) pieces += list[i].bytes.size();
    EXPECT_EQ(pieces, total);
    ASSERT_EQ(i + 2, list.size());
    EXPECT_TRUE(list[i].bytes == Bytes({'G', 'C', 0, 0, 0, 6, 0, 0, 0xFF, 0xFF, 0, 0}));
    EXPECT_TRUE(list[i + 1].bytes == Bytes({0xFF, 0xFF, 0, 0, 0, 0}));
    // The first piece is "cvt " from its start.
    const uint32_t cvtChecksum = be32(first, 26 + 4);
    uint32_t sum = 0;
    const Bytes& cvt = list[1].bytes;
    // Adds up 32-bit words and lets the sum wrap, as TrueType table checksums do. It works on
    // list[1] alone, so it relies on cvt fitting in one piece.
    for (size_t k = 0; k + 4 <= cvt.size(); k += 4) sum += be32(cvt, k);
    EXPECT_EQ(sum, cvtChecksum);
}

TEST_F(PCLDownloadTest, FontWithoutHintingTablesHasFiveRecords) {
    const std::vector<Block> list = blocks(pclxl(smallFont(1, 12)));
    ASSERT_FALSE(list.empty());
    const Bytes& first = list[0].bytes;
    // Absent tables get no record: without cvt, fpgm and prep five remain, and 26 + 80 = 106. The
    // loca and glyf tables are in the font but are not listed either, as glyphs go out one by one.
    ASSERT_EQ(first.size(), 26u + 16 * 5);
    EXPECT_EQ(be16(first, 18), 5);
    // With 5 tables the largest power of two is 4, so the fields are 4 * 16 = 64, logarithm 2, and
    // 80 - 64 = 16.
    EXPECT_EQ(be16(first, 20), 64);
    EXPECT_EQ(be16(first, 22), 2);
    EXPECT_EQ(be16(first, 24), 16);
    const char* order[] = {"gdir", "head", "hhea", "hmtx", "maxp"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Font::tagName(be32(first, 26 + 16 * size_t(i))), order[i]);
}

TEST_F(PCLDownloadTest, LongTablesAreCutAndCountsFollowTheByteOrder) {
    const std::vector<Block> list = blocks(pclxl(smallFont(300, 12, "prep", 70000)), 1);
    ASSERT_GE(list.size(), 3u);
    // 300 glyphs is 0x012C, and byte order 1 puts the low byte first: 2C, then 01. The byte order
    // reaches this count but not the table directory.
    EXPECT_EQ(list[0].bytes[6], 0x2C);
    EXPECT_EQ(list[0].bytes[7], 0x01);
    EXPECT_EQ(be16(list[0].bytes, 18), 6);  // directory fields stay big-endian
    // prep is the last listed table: its two pieces come just before GC.
    const size_t gc = list.size() - 2;
    // A piece holds at most 65532 bytes here, a multiple of four, so 70000 splits into 65532 and
    // 4468.
    EXPECT_EQ(list[gc - 2].bytes.size(), 65532u);
    EXPECT_EQ(list[gc - 1].bytes.size(), 4468u);
    // The second piece must go on where the first ended. The pattern at 65532 is 65532 * 7 cut to
    // a byte, which is 228; a piece restarted from the beginning would open with 0.
    EXPECT_EQ(list[gc - 1].bytes[0], uint8_t(65532 * 7));
}

TEST_F(PCLDownloadTest, CharacterRecords) {
    auto font = pclxl(smallFont(1, 100));
    // Six bytes precede the glyph data, so 100 becomes 106.
    const Bytes record = character(font, 0, 106);
    ASSERT_EQ(record.size(), 106u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0);
    // The size field counts itself, the glyph number and the data: 2 + 2 + 100 = 104. The two
    // bytes before it are left out.
    EXPECT_EQ(be16(record, 2), 104);
    EXPECT_EQ(be16(record, 4), 0);
    EXPECT_EQ(record[6], 0);
    // Byte 10 is byte 4 of the glyph, past the zeroed contour count, so the filler shows up here.
    EXPECT_EQ(record[10], 0x11);
    shared_ptr<IFontPCLXLTrueTypeGlyphAccessor> chars;
    ASSERT_TRUE(font->getFontPCLXLTrueTypeGlyphAccessor(chars));
    EXPECT_TRUE(chars->isValid());
    EXPECT_TRUE(chars->hasGlyph(0));
    EXPECT_FALSE(chars->hasGlyph(1));
    // Both mappings return their input, even for numbers beyond the font's single glyph, so they
    // can't serve as a test of whether a glyph exists. That is the job of hasGlyph.
    EXPECT_EQ(chars->mapCharCode(0x1234), 0x1234);
    EXPECT_EQ(chars->mapGlyphID(7), 7);
    shared_ptr<IDOMGlyphIDEnumerator> components;
    EXPECT_FALSE(chars->getComponentGlyphs(0, components));
    EXPECT_FALSE(chars->getComponentGlyphs(1, components));  // no entry: the error turns into false
    // A glyph whose size field would wrap is refused.
    auto big = pclxl(smallFont(1, 65532));
    EXPECT_TRUE(character(big, 0, -1).empty());
    // The largest size tried that still fits: 65528 + 4 = 65532 goes into 16 bits, and the record
    // is 65534 bytes. With 65532 bytes of data the field would be 65536 and wrap to 0.
    EXPECT_EQ(character(pclxl(smallFont(1, 65528)), 0, 65534).size(), 65534u);
}

TEST_F(PCLDownloadTest, InstructionsStayInTheGlyphsSent) {
    // Glyph 1 of the test font carries 4 instruction bytes.
    auto font = pclxl(makeTestTrueType());
    shared_ptr<IFontTrueTypeGlyphAccessor> source = font->getFontTrueTypeGlyphAccessor(0, false);
    const int32_t length = int32_t(source->getGlyphDataSize(1));
    // The record is compared with what the source accessor writes for the same glyph, so an
    // unwanted change to the instructions or the length would show up.
    const Bytes record = character(font, 1, 6 + length);
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
    s->open();
    source->glyphDataWrite(s, 1);
    EXPECT_TRUE(Bytes(record.begin() + 6, record.end()) == Bytes(s->data(), s->data() + s->size()));
}

namespace {

shared_ptr<IDOMFontPCL5> pcl5Font(IKPLClassFactory* f, const Bytes& bytes, uint16_t symbolSet = 277) {
    IDOMFontPCL5::Data d;
    d.fontSource = IDOMFontOpenType::create(f, memoryStream(bytes));
    auto font = createInstance<IDOMFontPCL5>(f, DOMClassID::CDOMFontPCL5, &d);
    // The symbol set is applied after creation, and a null font is handed back to the caller
    // unchanged.
    if (font) font->setSymbolSet(symbolSet);
    return font;
}

// Gives the byte that brings the sum of the range to a multiple of 256. A sum of 72 gives 184; a
// sum with a zero low byte gives 256, which the cast turns into 0. The end position is not
// included.
uint8_t complementOfSum(const Bytes& b, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) sum += b[i];
    return uint8_t(256 - (sum & 0xFF));
}

// Writes the current block and leaves the enumerator where it is. The caller moves on with
// nextBlock or starts over with firstBlock.
Bytes writeBlock(IKPLClassFactory* f, IFontPCL5WriteSegmentBlockEnumerator& e, int32_t expected) {
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f);
    s->open();
    EXPECT_EQ(e.writeBlock(s, 0), expected);
    return Bytes(s->data(), s->data() + s->size());
}

}  // namespace

TEST_F(PCLDownloadTest, PCL5FormatFifteenHeader) {
    auto font = pcl5Font(f(), smallFont(1, 12));
    shared_ptr<IFontPCL5WriteSegmentBlockEnumerator> e;
    ASSERT_TRUE(font->getFontHeaderWriteSegmentBlockEnumerator(e));
    EXPECT_EQ(e->getBlockCount(), 1);
    ASSERT_TRUE(e->isValid());
    // 72 bytes of descriptor, 4 of GT header, 728 of GT data, 4 of null segment, then a reserved
    // byte and a checksum: 810.
    EXPECT_EQ(e->getBlockSize(), 810);
    const Bytes b = writeBlock(f(), *e, 810);
    ASSERT_EQ(b.size(), 810u);
    EXPECT_EQ(be16(b, 0), 72);
    EXPECT_EQ(b[2], 15);
    EXPECT_EQ(b[3], 2);
    EXPECT_EQ(be16(b, 14), 277);  // the symbol set
    // The name field is 16 bytes wide and filled up with spaces, not zeros.
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 64), "TTFont          ");
    EXPECT_EQ(int16_t(be16(b, 66)), -409);
    // GT segment: 4-byte header with size 728, then the directory.
    EXPECT_EQ(be16(b, 72), 0x4754);
    EXPECT_EQ(be16(b, 74), 728);
    const size_t dir = 76;
    EXPECT_EQ(be16(b, dir + 4), 5);
    EXPECT_EQ(be16(b, dir + 6), 64);
    EXPECT_EQ(be16(b, dir + 8), 2);
    EXPECT_EQ(be16(b, dir + 10), 16);
    const char* order[] = {"gdir", "head", "hhea", "hmtx", "maxp"};
    // The directory takes 12 + 5 * 16 = 92 bytes. Then gdir is empty, head adds 54, hhea 36 and
    // hmtx 514, which gives 92, 146, 182 and 696; the 32 bytes of maxp end at 728.
    const uint32_t offsets[] = {92, 92, 146, 182, 696};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Font::tagName(be32(b, dir + 12 + 16 * size_t(i))), order[i]);
        EXPECT_EQ(be32(b, dir + 12 + 16 * size_t(i) + 8), offsets[i]);
    }
    // hhea goes with one long metric, maxp with 255 glyphs, hmtx as 514 zero bytes.
    EXPECT_EQ(be16(b, dir + 146 + 34), 1);
    // The source font has one glyph, yet the header declares 255, so the count sent does not come
    // from the font's own maxp.
    EXPECT_EQ(be16(b, dir + 696 + 4), 255);
    EXPECT_TRUE(Bytes(b.begin() + long(dir + 182), b.begin() + long(dir + 696)) == Bytes(514, 0));
    // Null segment, reserved byte, checksum of bytes 64 on.
    EXPECT_TRUE(Bytes(b.begin() + 804, b.begin() + 808) == Bytes({0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(b[808], 0);
    // The sum begins at byte 64, inside the descriptor, and not at the start of the block.
    // Changing a field before that offset leaves the checksum as it is.
    EXPECT_EQ(b[809], complementOfSum(b, 64, 808));
    EXPECT_FALSE(e->nextBlock());
    EXPECT_FALSE(e->isValid());
    EXPECT_EQ(e->getBlockSize(), -1);
    // The enumerator can be used again after its end, and a second pass must give the same bytes,
    // checksum included.
    EXPECT_TRUE(e->firstBlock());
    EXPECT_EQ(writeBlock(f(), *e, 810), b);
}

TEST_F(PCLDownloadTest, PCL5UniversalHeaderAndLongLayouts) {
    auto font = pcl5Font(f(), smallFont(1, 12));
    shared_ptr<IFontPCL5WriteSegmentBlockEnumerator> e;
    ASSERT_TRUE(font->getUniversalFontHeaderWriteSegmentBlockEnumerator(e));
    // Format 16 adds a 14-byte segment before GT and uses 4-byte segment sizes, which cost 2 more
    // bytes in GT and in the null segment: 810 + 14 + 2 + 2 = 828.
    EXPECT_EQ(e->getBlockSize(), 828);
    const Bytes b = writeBlock(f(), *e, 828);
    EXPECT_EQ(b[2], 16);
    EXPECT_EQ(b[3], 3);
    EXPECT_TRUE(Bytes(b.begin() + 72, b.begin() + 86) ==
                Bytes({0x43, 0x43, 0, 0, 0, 8, 0, 0, 0, 0, 0xC0, 0x40, 0x00, 0x06}));
    EXPECT_EQ(be16(b, 86), 0x4754);
    // The GT data is the same 728 bytes as in format 15; its size field is wider. Data starts at
    // 92 and ends at 820, where the null segment follows.
    EXPECT_EQ(be32(b, 88), 728u);
    EXPECT_TRUE(Bytes(b.begin() + 820, b.begin() + 826) == Bytes({0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(b[827], complementOfSum(b, 64, 826));
    // A format 15 layout past 65535 bytes takes two blocks; format 16 one.
    auto big = pcl5Font(f(), smallFont(1, 12, "prep", 70000));
    ASSERT_TRUE(big->getFontHeaderWriteSegmentBlockEnumerator(e));
    EXPECT_EQ(e->getBlockCount(), 2);
    // 74 is the 72-byte descriptor plus the two closing bytes, so the first block carries the full
    // 65535 bytes of layout.
    EXPECT_EQ(e->getBlockSize(), 65535 + 74);
    writeBlock(f(), *e, 65535 + 74);
    ASSERT_TRUE(e->nextBlock());
    // The second block must be larger than 74, so it holds some of the layout beyond the bytes a
    // block adds.
    EXPECT_GT(e->getBlockSize(), 74);
    writeBlock(f(), *e, e->getBlockSize());
    ASSERT_TRUE(big->getUniversalFontHeaderWriteSegmentBlockEnumerator(e));
    EXPECT_EQ(e->getBlockCount(), 1);
}

TEST_F(PCLDownloadTest, PCL5CharacterDescriptorsAndChecksums) {
    auto font = pcl5Font(f(), smallFont(1, 100));
    shared_ptr<IFontPCL5TrueTypeGlyphAccessor> chars;
    ASSERT_TRUE(font->getFontPCL5TrueTypeGlyphAccessor(chars));
    // Eight bytes in front of the glyph and two behind it: 8 + 100 + 2 = 110.
    EXPECT_EQ(chars->getCharDataSize(0), 110);
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
    s->open();
    EXPECT_EQ(chars->writeChar(s, 0), 110);
    const Bytes b(s->data(), s->data() + s->size());
    ASSERT_EQ(b.size(), 110u);
    EXPECT_TRUE(Bytes(b.begin(), b.begin() + 4) == Bytes({0x0F, 0x00, 0x02, 0x0F}));
    // As in the PCL XL record, the size covers itself, the glyph number and the data, giving 104.
    // The descriptor before it and the two closing bytes are not counted.
    EXPECT_EQ(be16(b, 4), 104);
    EXPECT_EQ(be16(b, 6), 0);
    EXPECT_EQ(b[108], 0);
    // Character checksums start at byte 4, after the descriptor, unlike the header checksum, which
    // starts at 64.
    EXPECT_EQ(b[109], complementOfSum(b, 4, 108));
    EXPECT_EQ(chars->getCharDataSize(1), 9);  // no such glyph
    // A glyph whose size field would wrap.
    auto big = pcl5Font(f(), smallFont(1, 65532));
    ASSERT_TRUE(big->getFontPCL5TrueTypeGlyphAccessor(chars));
    EXPECT_EQ(chars->getCharDataSize(0), -1);
    // The write refuses the glyph as the size query does, so a caller that skips the query still
    // gets -1: 65532 + 4 would not fit in 16 bits.
    EXPECT_EQ(chars->writeChar(CIORAMemoryStream::create(f()), 0), -1);

    // 72 bytes of 1 summed from byte 64 on.
    auto sum = makeObject<ChecksummingOutputStream>();
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    sink->open();
    sum->setStream(sink, 64);
    const Bytes ones(72, 1);
    EXPECT_EQ(sum->write(ones.data(), 72), 72);
    // Bytes before position 64 pass through uncounted. Of the 72 written, 8 are summed, and 256 -
    // 8 = 248.
    EXPECT_EQ(sum->getChecksum(), 248);
    EXPECT_EQ(sink->size(), 72u);
}

TEST_F(PCLDownloadTest, PCL5GlyphsGoWithoutInstructions) {
    auto font = pcl5Font(f(), makeTestTrueType());
    shared_ptr<IFontPCL5TrueTypeGlyphAccessor> chars;
    ASSERT_TRUE(font->getFontPCL5TrueTypeGlyphAccessor(chars));
    shared_ptr<IFontTrueTypeGlyphAccessor> source = font->getFontTrueTypeGlyphAccessor(0, false);
    shared_ptr<CIORAMemoryStream> raw = CIORAMemoryStream::create(f());
    raw->open();
    source->glyphDataWrite(raw, 1);
    Bytes glyph(raw->data(), raw->data() + raw->size());
    // Remove the instructions of the one-contour glyph by hand.
    ASSERT_EQ(be16(glyph, 0), 1);
    // A one-contour glyph has 10 bytes of header and one 2-byte end point, so the instruction
    // length sits at 12 and the instructions at 14. Another contour count would move both, which
    // is why it is asserted first.
    const uint16_t n = be16(glyph, 12);
    ASSERT_EQ(n, 4);
    Bytes stripped(glyph.begin(), glyph.begin() + 12);
    // The length field stays and becomes zero; dropping it would shift the outline data that
    // follows.
    stripped.push_back(0), stripped.push_back(0);
    stripped.insert(stripped.end(), glyph.begin() + 14 + n, glyph.end());
    // Removing the instructions can leave an odd length, so the glyph is padded with zeros to the
    // next multiple of four: 29 bytes would become 32.
    stripped.resize((stripped.size() + 3) & ~size_t(3), 0);
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
    s->open();
    ASSERT_EQ(chars->writeChar(s, 1), int32_t(stripped.size()) + 10);
    // Skips the 8 leading bytes and the 2 closing ones, so the comparison covers the stripped
    // glyph and its padding.
    EXPECT_TRUE(Bytes(s->data() + 8, s->data() + s->size() - 2) == stripped);
}

}  // namespace KPL::test
