// Packed samples, the depth scalers and the IFileSpec kinds.
#include <cstring>

#include "kplbitsamples.h"
#include "kplfilespec.h"
#include "streamtestutil.h"

using namespace KPL;
using namespace streamtest;

namespace {

class BitSampleDepth : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BitSampleDepth, RoundTripsARow) {
    const uint32_t bits = GetParam();
    const uint32_t count = 37;  // leaves a partial last byte for the small depths
    std::vector<uint8_t> seed = pattern(count * 2, bits);
    std::vector<uint16_t> values(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = uint16_t(((seed[2 * i] << 8) | seed[2 * i + 1]) & ((1u << bits) - 1));
    values[0] = uint16_t((1u << bits) - 1);  // the top value
    values[1] = 0;
    shared_ptr<IBitSampleWriter> w;
    ASSERT_TRUE(IBitSampleWriter::create(bits, w));
    // Rounded up to whole bytes: at depth 3 the 37 samples take 111 bits, so (111 + 7) / 8 gives
    // 14 bytes with one bit of padding.
    const size_t rowBytes = (size_t(count) * bits + 7) / 8;
    // The four extra bytes are a guard that must still hold 0xAA afterwards. The row itself starts
    // with the same fill, so at depth 5, with seven padding bits, the padding is zero only if the
    // writer clears it.
    std::vector<uint8_t> row(rowBytes + 4, 0xAA);
    w->setBuffer(row.data());
    // At depth 3 this passes 0xFFFF, and 7 must come back. The bulk call below then continues from
    // the bit position where this single write stopped.
    w->writeSample(uint16_t(values[0] | (0xffffu << bits)));  // high bits beyond the depth are dropped
    w->writeSamples(values.data() + 1, count - 1);
    w->flush();
    for (size_t i = rowBytes; i < row.size(); ++i) EXPECT_EQ(row[i], 0xAA) << "wrote past the row";
    if ((count * bits) % 8) {
        EXPECT_EQ(row[rowBytes - 1] & ((1u << (8 - (count * bits) % 8)) - 1), 0u) << "zero padding";
    }

    shared_ptr<IBitSampleReader> r;
    ASSERT_TRUE(IBitSampleReader::create(bits, r));
    r->setBuffer(row.data());
    std::vector<uint16_t> back(count);
    r->readSamples(back.data(), count);
    EXPECT_EQ(back, values);
    // Setting the buffer again starts over at the first sample, so five skipped samples lead to
    // values[5]. At depth 3 that sample starts at bit 15 and crosses into the next byte.
    r->setBuffer(row.data());
    r->skipSamples(5);
    uint16_t v = 0;
    r->readSample(v);
    EXPECT_EQ(v, values[5]);
}

INSTANTIATE_TEST_SUITE_P(Depths, BitSampleDepth, ::testing::Values(1u, 2u, 3u, 4u, 5u, 8u, 12u, 13u, 16u));

TEST(BitSamples, LayoutIsMostSignificantFirst) {
    shared_ptr<IBitSampleWriter> w;
    ASSERT_TRUE(IBitSampleWriter::create(1, w));
    uint8_t row[2] = {0, 0};
    w->setBuffer(row);
    // The first eight samples give the bits 10000001, which is 0x81. The ninth opens a second
    // byte, which is completed with zeros to 0x80.
    for (uint16_t s : {1, 0, 0, 0, 0, 0, 0, 0xFF, 1}) w->writeSample(s);  // 0xFF passes its low bit
    w->flush();
    EXPECT_EQ(row[0], 0x81);
    EXPECT_EQ(row[1], 0x80);
    ASSERT_TRUE(IBitSampleWriter::create(16, w));
    uint8_t wide[2];
    w->setBuffer(wide);
    w->writeSample(0x1234);
    EXPECT_EQ(wide[0], 0x12);
    EXPECT_EQ(wide[1], 0x34);
    ASSERT_TRUE(IBitSampleWriter::create(12, w));
    uint8_t twelve[3];
    w->setBuffer(twelve);
    w->writeSample(0xABC);
    w->writeSample(0xDEF);
    EXPECT_EQ(twelve[0], 0xAB);
    EXPECT_EQ(twelve[1], 0xCD);
    EXPECT_EQ(twelve[2], 0xEF);
    shared_ptr<IBitSampleReader> r;
    EXPECT_FALSE(IBitSampleReader::create(0, r));
    EXPECT_FALSE(IBitSampleReader::create(17, r));
    EXPECT_FALSE(IBitSampleWriter::create(0, w));
}

TEST(BitScaler, Mappings) {
    // Widening keeps the full range: 4 to 8 bits maps 1 to 1 * 255 / 15 = 17, and 2 to 16 bits
    // maps 1 to 65535 / 3 = 21845. From 16 to 8 bits the high byte remains. For 8 to 1 bit, 3
    // gives 1 although its top bit is clear, so that mapping is no plain shift.
    struct Case {
        uint32_t from, to;
        uint16_t in, out;
    } cases[] = {
        {1, 8, 1, 255},     {1, 16, 1, 65535}, {1, 4, 0, 0},      {8, 1, 0, 0},      {8, 1, 3, 1},
        {8, 16, 255, 65535}, {8, 16, 1, 257},  {16, 8, 0xABCD, 0xAB}, {12, 8, 0xFFF, 0xFF}, {8, 8, 77, 77},
        {4, 8, 15, 255},    {4, 8, 1, 17},     {2, 16, 1, 21845}, {12, 16, 0xFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        shared_ptr<IBitScaler> s;
        ASSERT_TRUE(IBitScaler::create(c.from, c.to, s)) << c.from << "->" << c.to;
        uint16_t v = c.in;
        s->scale(&v, &v, 1);  // in place
        EXPECT_EQ(v, c.out) << c.from << "->" << c.to << " of " << c.in;
    }
    shared_ptr<IBitScaler> s;
    EXPECT_FALSE(IBitScaler::create(1, 1, s));
    EXPECT_FALSE(IBitScaler::create(0, 8, s));
}

TEST(RawBitScaler, ExpandsBitsToBytes) {
    shared_ptr<IRawBitScaler> s;
    EXPECT_FALSE(IRawBitScaler::create(2, 8, s));
    ASSERT_TRUE(IRawBitScaler::create(1, 8, s));
    uint8_t src[2] = {0xA0, 0xFF};
    uint8_t dst[12];
    std::memset(dst, 7, sizeof(dst));
    // 0xA0 is 10100000 and gives the first eight bytes; the last two come from the top bits of
    // 0xFF, whose other six bits are left unused.
    s->convert(src, 2, dst, 10);
    const uint8_t want[10] = {255, 0, 255, 0, 0, 0, 0, 0, 255, 255};
    EXPECT_EQ(0, std::memcmp(dst, want, 10));
    EXPECT_EQ(dst[10], 7);
}

TEST(FileSpec, KindsAreMadeFromTheirRecords) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    IFileSpecAsEmbeddedData::Data d;
    d.fileName = "a.txt";
    d.mimeType = "text/plain";
    d.size = 5;
    d.afRelationship = 2;
    std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
    d.stream = objectCast<IRAInputStream>(memoryInput(f.get(), bytes));
    shared_ptr<IFileSpec> fileSpec = createInstance<IFileSpec>(f.get(), IFileSpecAsEmbeddedData::classID, &d);
    ASSERT_TRUE(fileSpec);
    EXPECT_EQ(fileSpec->getKind(), IFileSpec::eEmbeddedData);
    shared_ptr<IFileSpecAsEmbeddedData> e = dynamicCast<IFileSpecAsEmbeddedData>(fileSpec);
    ASSERT_TRUE(e);
    KPLSysString s;
    EXPECT_TRUE(e->getFileName(s));
    EXPECT_EQ(s, "a.txt");
    // The record sets no description. The call must also empty s, which still holds the file name
    // from the call before.
    EXPECT_FALSE(e->getDescription(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(e->getSize(), 5u);
    shared_ptr<IRAInputStream> data;
    EXPECT_TRUE(e->getStream(data));
    EXPECT_EQ(e->getAFRelationship(), 2);
    // 9 is refused with an error while 8 is accepted. The same 9 in a record makes createInstance
    // return null instead, as checked further down.
    EXPECT_EQ(errorCode([&] { e->setAFRelationship(9); }), KPL_ERR_BAD_ARGUMENTS);
    e->setAFRelationship(8);
    // The clone must carry the 8 set on the object, not the 2 from the record it was made from.
    shared_ptr<IFileSpecAsEmbeddedData> copy = cloneAs<IFileSpecAsEmbeddedData>(e, f.get());
    EXPECT_EQ(copy->getAFRelationship(), 8);
    EXPECT_EQ(copy->getClassID(), IFileSpecAsEmbeddedData::classID);
    d.afRelationship = 9;
    EXPECT_FALSE(createInstance<IFileSpec>(f.get(), IFileSpecAsEmbeddedData::classID, &d));

    IFileSpecAsFileReference::Data r;
    r.fileName = "movie.mov";
    shared_ptr<IFileSpec> ref = createInstance<IFileSpec>(f.get(), IFileSpecAsFileReference::classID, &r);
    ASSERT_TRUE(ref);
    EXPECT_FALSE(dynamicCast<IFileSpecAsEmbeddedData>(ref));
    EXPECT_TRUE(dynamicCast<IFileSpecAsFileReference>(ref)->getFileName(s));
    EXPECT_EQ(s, "movie.mov");
    IFileSpecAsUrl::Data u;
    u.url = "https://example.invalid/x";
    shared_ptr<IFileSpecAsUrl> url = createInstance<IFileSpecAsUrl>(f.get(), IFileSpecAsUrl::classID, &u);
    ASSERT_TRUE(url && url->getURL(s));
    EXPECT_EQ(url->getKind(), IFileSpec::eUrl);
}

}  // namespace
