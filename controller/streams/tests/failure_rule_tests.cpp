// The failure rule of the decoding streams: data decoded before a fault is
// delivered, the fault is raised from read (and again by every later read),
// atEnd never raises, and a failed source read is a negative count.
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "streamtestutil.h"

using namespace KPL;
using namespace streamtest;

namespace {

class FailureRuleTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = makeFactory();
    IKPLClassFactory* f() { return factory.get(); }

    static std::vector<uint8_t> zlib(const std::vector<uint8_t>& in) {
        uLongf n = compressBound(uLong(in.size()));
        std::vector<uint8_t> out(n);
        EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 6), Z_OK);
        out.resize(n);
        return out;
    }
    static std::vector<uint8_t> lz4(const std::vector<uint8_t>& in) {
        // Block checksums, so that a damaged block is found where it is.
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
        std::vector<uint8_t> out(LZ4F_compressFrameBound(in.size(), &prefs));
        size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
        EXPECT_FALSE(LZ4F_isError(n));
        out.resize(n);
        return out;
    }
    // PNG "Up" rows of width bytes; the row at badRow gets the unknown type 7.
    static std::vector<uint8_t> pngRows(const std::vector<uint8_t>& raw, size_t width, size_t badRow) {
        std::vector<uint8_t> out;
        // raw.size() has to be a multiple of width, as in both tests here; otherwise the last row
        // would read past the end of raw.
        for (size_t r = 0; r * width < raw.size(); ++r) {
            out.push_back(r == badRow ? 7 : 2);
            for (size_t i = 0; i < width; ++i) {
                uint8_t up = r ? raw[(r - 1) * width + i] : 0;
                // The difference wraps modulo 256: a byte 3 below a 250 is stored as 9, and 250 +
                // 9 wraps back to 3. The bad row is encoded the same way, so only its type byte is
                // wrong.
                out.push_back(uint8_t(raw[r * width + i] - up));
            }
        }
        return out;
    }

    // A sequential source that delivers its bytes, then fails every read.
    struct Failing {
        std::vector<uint8_t> bytes;
        size_t pos = 0;
    };
    static int failingRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
        Failing* s = static_cast<Failing*>(user);
        *atEnd = false;
        // The failure comes only once all bytes are handed out, and with atEnd already set to
        // false, so it cannot pass for a normal end.
        if (s->pos == s->bytes.size()) return -1;
        uint32_t n = uint32_t(std::min<size_t>(size, s->bytes.size() - s->pos));
        std::memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        *produced = n;
        return 0;
    }
};

TEST_F(FailureRuleTest, DecodedBytesComeBeforeTheFaultWhichIsRaisedFromReadOnly) {
    const std::vector<uint8_t> raw = pattern(300000);
    std::vector<uint8_t> badFlate = zlib(raw);
    for (size_t i = badFlate.size() / 2; i < badFlate.size() / 2 + 64; ++i) badFlate[i] ^= 0x5a;
    std::vector<uint8_t> badLz4 = lz4(raw);
    for (size_t i = badLz4.size() / 2; i < badLz4.size() / 2 + 64; ++i) badLz4[i] ^= 0xff;
    const size_t width = 1000, badRow = 40;
    const std::vector<uint8_t> badPng = pngRows(raw, width, badRow);

    // The lambdas capture the local buffers by reference, so those have to outlive the loop. 60000
    // is a cautious lower bound for the first two cases; the predictor's 40 * 1000 = 40000 is
    // exact.
    struct Case {
        const char* name;
        std::function<shared_ptr<IInputStream>()> make;
        int code;
        size_t intact;  // the decoded bytes known to come before the fault
    } cases[] = {
        {"flate", [&] { return IInputStream::createFromFlateCompressed(f(), memoryInput(f(), badFlate)); },
         KPL_ERR_DEFLATE, 60000},
        {"lz4", [&] { return IInputStream::createFromLz4Compressed(f(), memoryInput(f(), badLz4)); }, KPL_ERR_IO,
         60000},
        {"predictor",
         [&] { return CPredictInputStream::create(f(), memoryInput(f(), badPng), 12, 1, 8, int32_t(width)); },
         KPL_ERR_IO, badRow * width},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IInputStream> in = c.make();
        ASSERT_TRUE(in->tryOpen());
        // One read larger than everything: what decoded before the fault comes back.
        std::vector<uint8_t> buf(raw.size() * 2);
        // Starting at -1 makes the size check below fail if read raises before n is assigned.
        int32_t n = -1;
        EXPECT_EQ(errorCode([&] { n = in->read(buf.data(), uint32_t(buf.size())); }), 0);
        ASSERT_GE(n, int32_t(c.intact));
        // Only the intact part is compared, since damaged deflate data can still decode to some
        // wrong bytes before the error is noticed.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + int32_t(c.intact), raw.begin()));
        // This picks the predictor case by its value of 40000. Changing width or badRow so that
        // the product is 60000 would apply the exact check to the other cases too.
        if (c.intact == badRow * width) {
            EXPECT_EQ(size_t(n), c.intact);
        }
        EXPECT_EQ(in->getPos(), n);
        // atEnd answers false and leaves the fault to read, which raises it every time.
        bool end = true;
        EXPECT_EQ(errorCode([&] { end = in->atEnd(); }), 0);
        EXPECT_FALSE(end);
        EXPECT_EQ(errorCode([&] { in->read(buf.data(), 100); }), c.code);
        EXPECT_EQ(errorCode([&] { in->read(buf.data(), 100); }), c.code);
        EXPECT_EQ(errorCode([&] { end = in->atEnd(); }), 0);
        EXPECT_FALSE(end);
    }
}

TEST_F(FailureRuleTest, AFailedSourceReadIsANegativeCountAfterTheBytesBeforeIt) {
    const std::vector<uint8_t> raw = pattern(200000);
    const size_t width = 1000;
    // size_t(-1) is a row index that is never reached, so here pngRows writes valid rows only.
    struct Case {
        const char* name;
        std::vector<uint8_t> encoded;
        std::function<shared_ptr<IInputStream>(const shared_ptr<IInputStream>&)> make;
    } cases[] = {
        {"flate", zlib(raw), [&](auto& s) { return IInputStream::createFromFlateCompressed(f(), s); }},
        {"lz4", lz4(raw), [&](auto& s) { return IInputStream::createFromLz4Compressed(f(), s); }},
        {"predictor", pngRows(raw, width, size_t(-1)),
         [&](auto& s) { return CPredictInputStream::create(f(), s, 12, 1, 8, int32_t(width)); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream gets a pointer to src, so src is declared before it and thus destroyed after
        // it.
        Failing src;
        // Half of the 200 * 1001 predictor bytes is 100100, exactly 100 rows, so there the source
        // fails on a row boundary.
        src.bytes.assign(c.encoded.begin(), c.encoded.begin() + std::ptrdiff_t(c.encoded.size() / 2));
        shared_ptr<IInputStream> in = c.make(IInputStream::createFromUserStream(f(), &failingRead, &src));
        ASSERT_TRUE(in->tryOpen());
        std::vector<uint8_t> got, buf(4096);
        int32_t n = 0;
        // The loop stops on zero or a negative count. Code 0 with n below zero shows that a failed
        // source is reported by the count, unlike the damaged data above, which raises.
        int code = errorCode([&] {
            while ((n = in->read(buf.data(), uint32_t(buf.size()))) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
        });
        EXPECT_EQ(code, 0);
        EXPECT_LT(n, 0);
        // Without this minimum the comparison would also pass for an empty result.
        ASSERT_GE(got.size(), 50000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
        bool end = true;
        EXPECT_EQ(errorCode([&] { end = in->atEnd(); }), 0);
        EXPECT_FALSE(end) << "the next read fails";
    }
}

TEST_F(FailureRuleTest, CompositeAtEndLeavesAMissingMemberToRead) {
    shared_ptr<CCompositeStream> c = CCompositeStream::create(f());
    const std::vector<uint8_t> first = {1, 2, 3};
    ASSERT_TRUE(c->addStream(memoryInput(f(), first)));
    // Adding the missing file succeeds and open does not raise either; the member's absence
    // matters only when a read reaches it.
    ASSERT_TRUE(c->addStream(IInputStream::createFromFile(f(), "/no/such/dir/member")));
    c->open();
    uint8_t buf[8];
    // Eight bytes are asked for but three come back: the read stops short at the missing member,
    // and the next one raises.
    ASSERT_EQ(c->read(buf, sizeof(buf)), 3);
    bool end = true;
    EXPECT_EQ(errorCode([&] { end = c->atEnd(); }), 0);
    EXPECT_FALSE(end);
    EXPECT_EQ(errorCode([&] { c->read(buf, sizeof(buf)); }), KPL_ERR_FILE_NOT_FOUND);
}

}  // namespace
