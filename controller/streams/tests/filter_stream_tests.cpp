// LZ4, push-back, user, composite, shared, predictor and printer-job streams.
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kpltempstore.h"
#include "streamtestutil.h"

using namespace KPL;
using namespace streamtest;

namespace {

// Fixture that supplies one class factory and the source builders. Google Test constructs a new
// FilterTest for each test, so no test sees another's factory. mem() gives a source whose position
// can be set, sequential() one that only reads forward, and the tests compare how the filters
// behave over the two.
class FilterTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = makeFactory();
    IKPLClassFactory* f() { return factory.get(); }
    // Several callers pass a temporary string that is gone before the first read, so the returned
    // stream must not depend on s. The size is narrowed to int32_t, which is ample for these
    // inputs.
    shared_ptr<IInputStream> mem(const std::string& s) {
        return IInputStream::createFromMemory(f(), s.data(), int32_t(s.size()), true, false);
    }
    // A stream that cannot seek and cannot take bytes back.
    shared_ptr<IInputStream> sequential(const std::string& s) {
        std::vector<uint8_t> bytes(s.begin(), s.end());
        // compressBound gives the worst-case size, compress2 then replaces n with the size really
        // used, and the resize drops the unused tail so that the inflating stream sees no stray
        // bytes after the data.
        uLongf n = compressBound(uLong(bytes.size()));
        std::vector<uint8_t> z(n);
        compress2(z.data(), &n, bytes.data(), uLong(bytes.size()), 6);
        z.resize(n);
        return IInputStream::createFromFlateCompressed(f(), memoryInput(f(), z));
    }
    // Drains the stream from its current position. A small block forces many reads, which
    // exercises state kept between calls; the content must not depend on the block size.
    static std::string text(IInputStream& s, uint32_t block = 1000) {
        std::vector<uint8_t> v = readAll(s, block);
        return std::string(v.begin(), v.end());
    }
};

// --- LZ4 ------------------------------------------------------------------------------

// With and without the content checksum: the frame descriptor's flag (bit 2
// of its FLG byte) says which, and both decode.
TEST_F(FilterTest, Lz4OutputIsReadByTheLibraryAndByTheInputStream) {
    for (const bool checksum : {true, false}) {
        SCOPED_TRACE(checksum ? "content checksum" : "no content checksum");
        std::vector<uint8_t> bytes(500000), unit = pattern(1000);
        // The data repeats every 1000 bytes, so it compresses, while the XOR with i / 50000 (0 to
        // 9) makes each 50000-byte stretch differ from the others, so swapped or repeated
        // stretches would show in the comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(unit[i % 1000] ^ (i / 50000));
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
        sink->open();
        shared_ptr<IOutputStream> out = checksum ? IOutputStream::createToLz4Compressed(f(), sink, true)
                                                 : IOutputStream::createToLz4Compressed(f(), sink, true, false);
        out->open();
        // Writes of 99993 bytes keep the chunks off round sizes: five full ones cover 499965 bytes
        // and a sixth brings the last 35.
        for (size_t off = 0; off < bytes.size(); off += 100000 - 7) {
            uint32_t n = uint32_t(std::min<size_t>(100000 - 7, bytes.size() - off));
            ASSERT_TRUE(out->completeWrite(bytes.data() + off, n));
        }
        out->close();
        EXPECT_FALSE(sink->isOpen()) << "close target set";
        // Taken after out->close(), which completes the frame; the sink's bytes remain readable
        // although the sink itself is now closed.
        std::vector<uint8_t> packed(sink->data(), sink->data() + sink->size());
        EXPECT_LT(packed.size(), bytes.size());
        ASSERT_GT(packed.size(), 4u);
        // The frame's magic number fills bytes 0 to 3, so the FLG byte is at index 4. The
        // assertion above keeps this index in range.
        EXPECT_EQ((packed[4] & 0x04) != 0, checksum);
        // liblz4 decodes it.
        LZ4F_dctx* d = nullptr;
        ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)));
        // The 100 spare bytes let output that is too long show up in outSize instead of being cut
        // off at the expected length.
        std::vector<uint8_t> back(bytes.size() + 100);
        size_t outSize = back.size(), inSize = packed.size();
        // The call updates outSize to the bytes produced and inSize to the bytes consumed, and
        // returns 0 once a frame is fully decoded. One call is enough because the output buffer
        // holds the whole result; inSize equal to packed.size() then proves that nothing follows
        // the frame.
        size_t r = LZ4F_decompress(d, back.data(), &outSize, packed.data(), &inSize, nullptr);
        LZ4F_freeDecompressionContext(d);
        EXPECT_EQ(r, 0u) << "one whole frame";
        EXPECT_EQ(inSize, packed.size());
        back.resize(outSize);
        EXPECT_EQ(back, bytes);
        // And so does the input stream.
        shared_ptr<IInputStream> in = IInputStream::createFromLz4Compressed(f(), sink);
        // The sink was closed along with the output stream, so opening the decoder has to open it
        // again and read from its start.
        ASSERT_TRUE(in->tryOpen());
        EXPECT_EQ(readAll(*in, 33333), bytes);
        EXPECT_TRUE(in->atEnd());
    }
}

TEST_F(FilterTest, Lz4ThroughTheTemporaryStore) {
    // Declared first and so destroyed last: the directory is removed only after the local
    // references to the store, its object and the streams are gone.
    TempDir dir;
    CTempStoreSettings s;
    // pattern() bytes hardly compress, so the frame stays near 100000 bytes. That is about 24
    // blocks of 4096 and far above the memory limit of 8192, so the data cannot pass through as a
    // single small block.
    s.blockSize = 4096;
    s.memoryLimit = 8192;
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(f(), dir.path(), s);
    shared_ptr<IKPLTempStoreObject> obj = store->createTempObject();
    std::vector<uint8_t> bytes = pattern(100000);
    shared_ptr<IOutputStream> out = IOutputStream::createToLz4Compressed(f(), obj->createWriter(), true);
    out->open();
    ASSERT_TRUE(out->completeWrite(bytes.data(), uint32_t(bytes.size())));
    // Closing has to come before createReader(): it finishes the frame and, with the close flag
    // set, closes the writer, to which the test holds no other reference.
    out->close();
    shared_ptr<IInputStream> in = IInputStream::createFromLz4Compressed(f(), obj->createReader());
    ASSERT_TRUE(in->tryOpen());
    EXPECT_EQ(readAll(*in), bytes);
}

// The hash of an LZ4 stream is that of its frame: equal samples framed alike
// hash alike, other samples otherwise, and nothing is decoded for it (a frame
// damaged past its header still hashes).
TEST_F(FilterTest, Lz4StreamsHashTheirFrames) {
    // Packs the bytes into a frame of their own. The sink is copied only after close(), when the
    // frame is complete.
    auto frame = [&](const std::vector<uint8_t>& bytes) {
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
        shared_ptr<IOutputStream> out = IOutputStream::createToLz4Compressed(f(), sink, false);
        out->open();
        EXPECT_TRUE(out->completeWrite(bytes.data(), uint32_t(bytes.size())));
        out->close();
        return std::vector<uint8_t>(sink->data(), sink->data() + sink->size());
    };
    // Hashes through a new, unopened stream each time, so no read position or earlier result can
    // influence the value. The check inside also demands that computeHash succeeds for the damaged
    // frame.
    auto hashOf = [&](const std::vector<uint8_t>& packed) {
        uint64_t h = 0;
        EXPECT_TRUE(IInputStream::createFromLz4Compressed(f(), memoryInput(f(), packed))->computeHash(h));
        return h;
    };
    std::vector<uint8_t> a = pattern(300000, 1), b = a;
    // A single flipped bit, five sixths of the way into the 300000 bytes, must change the hash, so
    // one taken from the header or the first blocks alone would not do.
    b[250000] ^= 1;
    const std::vector<uint8_t> packedA = frame(a), packedB = frame(b);
    // frame(a) is encoded a second time here, so equality holds between two separately made frames
    // and not merely between two looks at one buffer.
    EXPECT_EQ(hashOf(packedA), hashOf(frame(a)));
    EXPECT_NE(hashOf(packedA), hashOf(packedB));
    std::vector<uint8_t> damaged = packedA;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] ^= 0xff;
    EXPECT_NE(hashOf(damaged), hashOf(packedA));
    // Not the hash of the frame's bytes as a plain stream.
    uint64_t plain = 0;
    ASSERT_TRUE(memoryInput(f(), packedA)->computeHash(plain));
    EXPECT_NE(plain, hashOf(packedA));
}

TEST_F(FilterTest, CorruptOrTruncatedLz4IsAnError) {
    std::vector<uint8_t> bytes = pattern(200000);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    shared_ptr<IOutputStream> out = IOutputStream::createToLz4Compressed(f(), sink, false);
    out->open();
    ASSERT_TRUE(out->completeWrite(bytes.data(), uint32_t(bytes.size())));
    out->close();
    std::vector<uint8_t> packed(sink->data(), sink->data() + sink->size());
    std::vector<uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
    std::vector<uint8_t> corrupt = packed;
    // An LZ4 frame header takes at most 19 bytes, so damage from byte 100 on leaves it intact. The
    // same goes for the half that is kept of the truncated frame. Hence opening succeeds in both
    // cases and the fault surfaces only while reading.
    for (size_t i = 100; i < 200; ++i) corrupt[i] ^= 0xff;
    for (const std::vector<uint8_t>* data : {&truncated, &corrupt}) {
        shared_ptr<IInputStream> in = IInputStream::createFromLz4Compressed(f(), memoryInput(f(), *data));
        ASSERT_TRUE(in->tryOpen());
        // The failure must arrive as a thrown IKPLError. A negative return would be recorded by
        // readAll as a test failure, and errorCode would then yield 0.
        EXPECT_EQ(errorCode([&] { readAll(*in); }), KPL_ERR_IO);
    }
}

// --- Push-back ----------------------------------------------------------------------------

TEST_F(FilterTest, PushbackReadsLaterPushesFirst) {
    shared_ptr<IInputStream> src = mem("0123456789");
    shared_ptr<IInputPushbackStream> p = IInputPushbackStream::create(f(), src, true);
    EXPECT_FALSE(p->unreadByte('x')) << "not open";
    p->open();
    char b[4];
    ASSERT_TRUE(p->completeRead(b, 3));
    EXPECT_TRUE(p->unread("abc", 3));
    EXPECT_TRUE(p->unreadByte('Z'));
    // Three bytes were read and four pushed back, yet the position is 0 and not -1: it does not go
    // below the start.
    EXPECT_EQ(p->getPos(), 0);
    // The last push comes out first, but the bytes of one push keep their order: Z, then abc, then
    // the source from its fourth byte on, since 012 had been consumed.
    EXPECT_EQ(text(*p, 2), "Zabc3456789");
    EXPECT_TRUE(p->atEnd());
    // Pushing back after the end makes the stream readable again, so atEnd() has to look at the
    // pushed bytes as well as at the source.
    EXPECT_TRUE(p->unread("!", 1));
    EXPECT_FALSE(p->atEnd());
    p->close();
    EXPECT_FALSE(src->isOpen()) << "close flag set";
    EXPECT_EQ(errorCode([&] { IInputPushbackStream::create(f(), nullptr, true); }), KPL_ERR_BAD_ARGUMENTS);
    // Flag clear over an open source: the source stays open.
    src->open();
    shared_ptr<IInputPushbackStream> q = IInputPushbackStream::create(f(), src, false);
    q->open();
    q->close();
    EXPECT_TRUE(src->isOpen());
}

// --- User streams ----------------------------------------------------------------------------

struct Feed {
    // State that feedRead receives through its user pointer. pos must not pass data.size(), or the
    // unsigned subtraction there would wrap. The struct has to outlive the stream that holds its
    // address.
    std::string data;
    size_t pos = 0;
    bool fail = false;
};

int feedRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    Feed* feed = static_cast<Feed*>(user);
    if (feed->fail) return -1;
    // Hands out at most 3 bytes however many are asked for, so the stream must cope with short
    // deliveries. The 20 bytes of the test text take seven calls, six of 3 bytes and one of 2, and
    // the end flag comes with that last delivery and not in an empty call after it.
    size_t n = std::min<size_t>({size, 3, feed->data.size() - feed->pos});
    std::memcpy(buffer, feed->data.data() + feed->pos, n);
    feed->pos += n;
    *produced = uint32_t(n);
    *atEnd = feed->pos == feed->data.size();
    return 0;
}

int collectWrite(void* user, const void* buffer, int32_t length) {
    std::string* s = static_cast<std::string*>(user);
    if (length < 0) return -1;
    // Refuses a write as a whole once the total would pass 10 bytes. After "hello" (5), the 9
    // bytes of "too long!" would make 14, so nothing is appended and the test finds the sink
    // unchanged.
    if (s->size() + size_t(length) > 10) return -2;
    s->append(static_cast<const char*>(buffer), size_t(length));
    return 0;
}

TEST_F(FilterTest, UserStreamsCallTheirFunctions) {
    Feed feed{"RIFF header and data", 0, false};
    shared_ptr<IInputStream> in = IInputStream::createFromUserStream(f(), &feedRead, &feed);
    in->open();
    EXPECT_EQ(text(*in, 100), "RIFF header and data");
    EXPECT_TRUE(in->atEnd());
    char c;
    EXPECT_EQ(in->read(&c, 1), 0) << "after the end flag";
    Feed bad{"x", 0, true};
    shared_ptr<IInputStream> failing = IInputStream::createFromUserStream(f(), &feedRead, &bad);
    failing->open();
    // A failing callback shows up as the return value -1 here, not as an exception; the LZ4 tests
    // expect a thrown error instead.
    EXPECT_EQ(failing->read(&c, 1), -1);

    std::string sink;
    shared_ptr<IOutputStream> out = IOutputStream::createToUserStream(f(), &collectWrite, &sink);
    out->open();
    EXPECT_TRUE(out->completeWrite("hello", 5));
    EXPECT_FALSE(out->completeWrite("too long!", 9));
    EXPECT_EQ(sink, "hello");
}

// --- Composite -------------------------------------------------------------------------------

TEST_F(FilterTest, CompositeReadsItsMembersInTurn) {
    shared_ptr<CCompositeStream> c = CCompositeStream::create(f());
    ASSERT_TRUE(c);
    // A null member is refused with false and must leave no gap: the three streams added
    // afterwards still read as one text.
    EXPECT_FALSE(c->addStream(nullptr));
    shared_ptr<IInputStream> a = mem("alpha-"), b = mem("beta-");
    EXPECT_TRUE(c->addStream(a));
    EXPECT_TRUE(c->addStream(b));
    // The last member cannot seek, so the restart and the clone below only work if members can be
    // reopened from their beginning.
    EXPECT_TRUE(c->addStream(sequential("gamma")));
    c->open();
    // With 4-byte reads the first join, after the 6 bytes of "alpha-", falls inside the second
    // block, so the change of member must neither lose bytes nor look like the end.
    EXPECT_EQ(text(*c, 4), "alpha-beta-gamma");
    EXPECT_FALSE(a->isOpen()) << "a finished member is closed";
    EXPECT_TRUE(c->atEnd());
    c->close();
    ASSERT_TRUE(c->tryOpen());
    EXPECT_EQ(text(*c, 100), "alpha-beta-gamma") << "restarts at 0";
    shared_ptr<IInputStream> copy = IInputStream::cloneStream(c, f());
    ASSERT_TRUE(copy && copy->tryOpen());
    EXPECT_EQ(text(*copy), "alpha-beta-gamma");
}

// --- Shared views ---------------------------------------------------------------------------

TEST_F(FilterTest, SharedViewsReadAtTheirOwnPositions) {
    std::vector<uint8_t> bytes = pattern(10000);
    shared_ptr<IRAInputStream> base = objectCast<IRAInputStream>(memoryInput(f(), bytes));
    shared_ptr<IRAInputStream> v1 = IRAInputStream::createShared(f(), base);
    ASSERT_TRUE(v1);
    EXPECT_EQ(IRAInputStream::createShared(f(), v1), v1) << "already shared";
    // Cloning a shared view gives a second view of the same base with a position of its own, which
    // the interleaved loop below depends on.
    shared_ptr<IRAInputStream> v2 = objectCast<IRAInputStream>(IInputStream::cloneStream(v1, f()));
    ASSERT_TRUE(v2);
    v1->open();
    v2->open();
    EXPECT_TRUE(base->isOpen());
    ASSERT_TRUE(v2->setPos(5000));
    std::vector<uint8_t> got1, got2;
    uint8_t buf[97];
    // The two views take turns in 97-byte reads. If either relied on the position the base was
    // left at, it would continue where the other stopped. v2 starts at 5000 and runs out first, so
    // the loop goes on until both views deliver nothing.
    for (;;) {
        int32_t n1 = v1->read(buf, sizeof(buf));
        if (n1 > 0) got1.insert(got1.end(), buf, buf + n1);
        int32_t n2 = v2->read(buf, sizeof(buf));
        if (n2 > 0) got2.insert(got2.end(), buf, buf + n2);
        if (n1 <= 0 && n2 <= 0) break;
    }
    EXPECT_EQ(got1, bytes);
    EXPECT_EQ(got2, std::vector<uint8_t>(bytes.begin() + 5000, bytes.end()));
    v1->close();
    EXPECT_TRUE(base->isOpen());
    v2->close();
    EXPECT_FALSE(base->isOpen()) << "closed with the last view that opened it";
}

// --- Predictor ---------------------------------------------------------------------------------

std::vector<uint8_t> pngEncode(const std::vector<uint8_t>& raw, size_t rowBytes, size_t bpp) {
    // Filters rows as PNG does, putting a type byte before each. prev starts as zeros because the
    // row above the first counts as zero.
    std::vector<uint8_t> out, prev(rowBytes, 0);
    for (size_t r = 0; r * rowBytes < raw.size(); ++r) {
        const uint8_t* cur = raw.data() + r * rowBytes;
        size_t n = std::min(rowBytes, raw.size() - r * rowBytes);
        // Cycles through all five filter types whichever predictor number is tested, so the
        // decoder must follow the type byte of each row rather than the number 10 to 15 it was
        // created with.
        uint8_t type = uint8_t(r % 5);
        out.push_back(type);
        for (size_t i = 0; i < n; ++i) {
            // a is the byte one pixel to the left, b the one above, c the one above a. They come
            // from the unfiltered rows, as a decoder has only restored bytes to predict from, and
            // a and c are 0 within the first pixel.
            int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int pred = 0;
            if (type == 1) pred = a;
            if (type == 2) pred = b;
            if (type == 3) pred = (a + b) >> 1;
            if (type == 4) {
                // Paeth: picks the neighbour closest to a + b - c, with ties going to a, then b.
                // For a=50, b=60, c=55 the estimate is 55, the distances are 5, 5 and 0, and c is
                // chosen.
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            // The difference is kept modulo 256: a byte of 3 with a prediction of 5 is stored as
            // 254, and adding 5 modulo 256 restores it.
            out.push_back(uint8_t(cur[i] - pred));
        }
        std::copy(cur, cur + n, prev.begin());
    }
    return out;
}

// Horizontal differencing of packed samples of any depth.
std::vector<uint8_t> tiffEncode(const std::vector<uint8_t>& raw, size_t rowBytes, int colors, int bpc) {
    std::vector<uint8_t> out = raw;
    const unsigned mask = bpc == 16 ? 0xffff : (1u << bpc) - 1;
    for (size_t r = 0; r * rowBytes < raw.size(); ++r) {
        // Counts whatever fits in the row's bytes, padding included: 3 colors of 2 bits in 9
        // columns need 54 bits, so 7 bytes, which makes 28 samples, the last of them padding.
        size_t samples = rowBytes * 8 / size_t(bpc);
        // Samples are packed from the high bit down. With 2 bits each, sample 1 starts at bit 2,
        // and the shift of 8 - 2 - 2 = 4 brings it to the bottom. 16-bit samples are stored high
        // byte first.
        auto get = [&](const std::vector<uint8_t>& v, size_t s) -> unsigned {
            size_t bit = r * rowBytes * 8 + s * size_t(bpc);
            if (bpc == 16) return (unsigned(v[bit / 8]) << 8) | v[bit / 8 + 1];
            return (v[bit / 8] >> (8 - bpc - int(bit % 8))) & mask;
        };
        auto put = [&](std::vector<uint8_t>& v, size_t s, unsigned x) {
            size_t bit = r * rowBytes * 8 + s * size_t(bpc);
            if (bpc == 16) {
                v[bit / 8] = uint8_t(x >> 8);
                v[bit / 8 + 1] = uint8_t(x);
                return;
            }
            int shift = 8 - bpc - int(bit % 8);
            v[bit / 8] = uint8_t((v[bit / 8] & ~(mask << shift)) | ((x & mask) << shift));
        };
        // Both operands are taken from raw, not out, so samples already replaced do not disturb
        // later ones. The first sample of each color stays as it is, and the mask wraps the
        // difference: for 2 bits, 1 - 3 becomes 2.
        for (size_t s = size_t(colors); s < samples; ++s) put(out, s, (get(raw, s) - get(raw, s - size_t(colors))) & mask);
    }
    return out;
}

TEST_F(FilterTest, PredictorsDecodePngAndTiff) {
    struct Case {
        int predictor, colors, bpc, columns;
    } cases[] = {{15, 3, 8, 17}, {12, 1, 16, 9}, {10, 4, 8, 5}, {11, 1, 1, 13}, {2, 3, 8, 11},
                 {2, 2, 16, 7},  {2, 1, 1, 21}, {2, 3, 2, 9},  {2, 1, 4, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.predictor << "/" << c.colors << "/" << c.bpc << "/" << c.columns);
        // Rows are rounded up to whole bytes: 13 one-bit columns take (13 + 7) / 8 = 2 bytes.
        size_t rowBytes = (size_t(c.colors) * c.bpc * c.columns + 7) / 8;
        size_t rows = 12;
        std::vector<uint8_t> raw = pattern(rowBytes * rows, uint32_t(c.columns));
        for (size_t i = 0; i < raw.size(); i += 5) raw[i] = uint8_t(i);  // some smoothness
        if (c.predictor == 2 && c.bpc < 8) {
            // Padding bits at the end of each row carry no sample: keep them zero.
            size_t used = size_t(c.colors) * c.bpc * c.columns;
            // For 21 one-bit columns, used % 8 is 5 and the mask 0xff << 3 = 0xf8 keeps the upper
            // five bits of the third byte. PNG filters work on whole bytes, so those cases skip
            // this.
            if (used % 8)
                for (size_t r = 0; r < rows; ++r) raw[r * rowBytes + rowBytes - 1] &= uint8_t(0xff << (8 - used % 8));
        }
        // The PNG distance to the left neighbour is at least one byte: a pixel of 1 bit would
        // otherwise give 1 / 8 = 0 and predict each byte from itself.
        std::vector<uint8_t> enc = c.predictor >= 10 ? pngEncode(raw, rowBytes, std::max<size_t>(1, size_t(c.colors) * c.bpc / 8))
                                                     : tiffEncode(raw, rowBytes, c.colors, c.bpc);
        shared_ptr<IInputStream> in = CPredictInputStream::create(f(), memoryInput(f(), enc), uint8_t(c.predictor),
                                                                  uint8_t(c.colors), uint8_t(c.bpc), c.columns);
        ASSERT_TRUE(in->tryOpen());
        // Seven bytes at a time often stops inside a row, for example in the 51-byte rows of the
        // first case, so a decoded row has to be kept until it is fully delivered.
        EXPECT_EQ(readAll(*in, 7), raw);
        // A clone decodes the same from the start.
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(in, f());
        ASSERT_TRUE(copy && copy->tryOpen());
        EXPECT_EQ(readAll(*copy), raw);
    }
}

TEST_F(FilterTest, PredictorRejectsBadInput) {
    std::vector<uint8_t> rows = {0, 1, 2, 3, 7, 1, 2, 3};  // filter type 7 in the second row
    shared_ptr<IInputStream> in = CPredictInputStream::create(f(), memoryInput(f(), rows), 12, 1, 8, 3);
    in->open();
    uint8_t buf[3];
    // The first row, type 0 and three bytes, is delivered although the next one is bad; the error
    // belongs to the read that reaches the bad row.
    ASSERT_TRUE(in->completeRead(buf, 3));
    EXPECT_EQ(errorCode([&] { in->read(buf, 3); }), KPL_ERR_IO);
    // Unsupported parameters, here 3 bits per component and below predictor 7, are reported by
    // create() itself under this code, while a null source gives KPL_ERR_BAD_ARGUMENTS.
    EXPECT_EQ(errorCode([&] { CPredictInputStream::create(f(), memoryInput(f(), rows), 12, 1, 3, 3); }),
              KPL_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(errorCode([&] { CPredictInputStream::create(f(), memoryInput(f(), rows), 7, 1, 8, 3); }),
              KPL_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(errorCode([&] { CPredictInputStream::create(f(), nullptr, 12, 1, 8, 3); }), KPL_ERR_BAD_ARGUMENTS);
    // Predictor 1 passes the data through.
    shared_ptr<IInputStream> none = CPredictInputStream::create(f(), memoryInput(f(), rows), 1, 1, 8, 3);
    none->open();
    EXPECT_EQ(readAll(*none), rows);
}

TEST_F(FilterTest, PredictorPositionCountsRowsDeliveredBeforeASourceFailure) {
    // The source gives two whole PNG rows and part of a third, then fails.
    struct Source {
        // A row is 1 type byte plus 100 data bytes, so 250 bytes hold two rows (202) and 48 bytes
        // of a third. Zeros make each type byte 0, which means unfiltered.
        std::vector<uint8_t> bytes = std::vector<uint8_t>(250, 0);
        size_t pos = 0;
    } src;
    auto read = [](void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
        Source* s = static_cast<Source*>(user);
        *atEnd = false;
        // Fails only when called with nothing left, so the predictor already holds the two good
        // rows when the failure arrives.
        if (s->pos == s->bytes.size()) return -1;
        uint32_t n = uint32_t(std::min<size_t>(size, s->bytes.size() - s->pos));
        std::memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        *produced = n;
        return 0;
    };
    shared_ptr<IInputStream> in =
        CPredictInputStream::create(f(), IInputStream::createFromUserStream(f(), read, &src), 12, 1, 8, 100);
    in->open();
    uint8_t buf[1000];
    // The 1000 bytes asked for cannot be had, but the 200 decoded ones are returned first and the
    // failure waits for the next read. The partial third row is neither delivered nor counted in
    // the position.
    ASSERT_EQ(in->read(buf, sizeof(buf)), 200);
    EXPECT_EQ(in->getPos(), 200);
    EXPECT_LT(in->read(buf, sizeof(buf)), 0);
    EXPECT_EQ(in->getPos(), 200);
}

// --- UEL, TBCP, EPS ---------------------------------------------------------------------------

const std::string kUEL = "\x1b%-12345X";

TEST_F(FilterTest, UELStreamEndsAtTheNextUEL) {
    // Holds two near misses, an escape without the rest of the sequence and a "%-12345" lacking
    // both its escape and its X, directly before the real UEL. A match that breaks off must give
    // its bytes back as data.
    std::string job = "%PDF-1.4 body \x1b not a UEL %-12345" + kUEL + "@PJL EOJ\r\n";
    // Over a push-back stream and a random-access stream the UEL stays in the source.
    shared_ptr<IInputPushbackStream> pb = IInputPushbackStream::create(f(), sequential(job), true);
    pb->open();
    shared_ptr<IInputStream> ra = mem(job);
    ra->open();
    for (shared_ptr<IInputStream> src : {shared_ptr<IInputStream>(pb), ra}) {
        shared_ptr<IInputStream> u = IInputStream::createFromUELStream(f(), src);
        ASSERT_TRUE(u->tryOpen());
        EXPECT_EQ(text(*u, 5), "%PDF-1.4 body \x1b not a UEL %-12345");
        EXPECT_TRUE(u->atEnd());
        u->close();
        EXPECT_TRUE(src->isOpen());
        // The source must continue exactly at the UEL, so anything the UEL stream read beyond its
        // end has to be returned, by push-back or by setting the position.
        EXPECT_EQ(text(*src), kUEL + "@PJL EOJ\r\n");
    }
    // Any other source loses only the UEL.
    shared_ptr<IInputStream> seq = sequential(job);
    seq->open();
    shared_ptr<IInputStream> u = IInputStream::createFromUELStream(f(), seq);
    u->open();
    EXPECT_EQ(text(*u), "%PDF-1.4 body \x1b not a UEL %-12345");
    // This source cannot take bytes back, so the UEL is gone, but the first byte after it must
    // still be there: the filter may not read ahead past the sequence.
    EXPECT_EQ(text(*seq), "@PJL EOJ\r\n");
}

TEST_F(FilterTest, UELAcrossBufferEdgesAndAtTheEnd) {
    // The UEL is 9 bytes long. Starting at 4090 or 4091 it straddles offset 4096, at 4095 only its
    // escape lies before it, at 4096 it begins right there, and at 4100 it lies wholly beyond.
    for (size_t at : {4090, 4091, 4095, 4096, 4100}) {
        std::string job(at, 'p');
        job += kUEL + "rest";
        shared_ptr<IInputStream> src = mem(job);
        src->open();
        shared_ptr<IInputStream> u = IInputStream::createFromUELStream(f(), src);
        u->open();
        EXPECT_EQ(text(*u, 1000).size(), at) << at;
        EXPECT_EQ(text(*src), kUEL + "rest");
    }
    std::string partial = "data\x1b%-123";  // a partial UEL at the end is data
    shared_ptr<IInputStream> u = IInputStream::createFromUELStream(f(), mem(partial));
    u->open();
    EXPECT_EQ(text(*u), partial);
}

TEST_F(FilterTest, TbcpDecoding) {
    // A 0x01 byte marks the next one as quoted, to be restored by XOR with 0x40: 0x5b gives 0x1b
    // and 0x44 gives 0x04. The leading 0x01 M pair is dropped, and a 0x01 with nothing after it
    // stays as data.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x01M%!PS\x01\x5b\x01\x41x", "%!PS\x1b\x01x"},
        {"plain \x01\x44", "plain \x04"},
        {"\x01\x41start", "\x01start"},
        {"end\x01", "end\x01"},
    };
    for (const Case& c : cases) {
        shared_ptr<IInputStream> t = IInputStream::createFromTbcpStream(f(), mem(c.in), 0);
        t->open();
        EXPECT_EQ(text(*t, 2), c.out);
        EXPECT_TRUE(t->atEnd());
    }
}

// Builds a binary EPS file: a 30-byte header, the preview, then the PostScript. Offsets count from
// the start of the file, so with a 500-byte preview the PostScript is at 530. The text "trailing"
// lies beyond the recorded length and would appear in the output if that length were ignored.
std::string dosEps(const std::string& ps, const std::string& preview) {
    std::string h(30, '\0');
    auto le = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + size_t(i)] = char(v >> (8 * i));
    };
    h[0] = char(0xC5);
    h[1] = char(0xD0);
    h[2] = char(0xD3);
    h[3] = char(0xC6);
    le(4, 30 + uint32_t(preview.size()));
    le(8, uint32_t(ps.size()));
    le(20, 30);
    le(24, uint32_t(preview.size()));
    h[28] = char(0xff);
    h[29] = char(0xff);
    return h + preview + ps + "trailing";
}

TEST_F(FilterTest, EPSPreviewStreamYieldsThePostScript) {
    std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
    shared_ptr<IInputStream> src = mem(dosEps(ps, std::string(500, 'T')));
    shared_ptr<IInputStream> e = CEPSPreviewStream::create(f(), src, false);
    ASSERT_TRUE(e->tryOpen());
    EXPECT_EQ(text(*e, 7), ps);
    e->close();
    EXPECT_TRUE(src->isOpen()) << "flag clear: the input stays open";
    // The source is still open and stands wherever the first pass left it. The next stream looks
    // for the header at the current position, so it has to be rewound.
    objectCast<IRAInputStream>(src)->setPos(0);
    e = CEPSPreviewStream::create(f(), src, true);
    ASSERT_TRUE(e->tryOpen());
    EXPECT_EQ(text(*e), ps);
    e->close();
    EXPECT_FALSE(src->isOpen());
    // Plain PostScript passes through; a binary header on a sequential input fails.
    shared_ptr<IInputStream> plain = CEPSPreviewStream::create(f(), sequential(ps), true);
    ASSERT_TRUE(plain->tryOpen());
    EXPECT_EQ(text(*plain), ps);
    shared_ptr<IInputStream> seq = CEPSPreviewStream::create(f(), sequential(dosEps(ps, "TIFF")), true);
    // The failure comes from open(), before any read: the header is examined there, and this input
    // cannot seek to the PostScript it points to.
    EXPECT_EQ(errorCode([&] { seq->open(); }), KPL_ERR_IO);
    EXPECT_EQ(errorCode([&] { CEPSPreviewStream::create(f(), nullptr, true); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
