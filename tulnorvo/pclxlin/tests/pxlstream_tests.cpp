// The PCL XL byte reader in its three modes: byte orders, data lengths, the
// stream header, push-back in copy mode leaving an exact copy, sub-streams
// and positions from a subfile's base, and the errors with their positions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kpltempstore.h"
#include "pxlstream.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Backing store for readUser. The user stream holds a bare pointer to it, so it must outlive that
// stream.
struct UserBytes {
    std::string data;
    size_t pos = 0;
};

// Hands out at most 3 bytes a call and reports the end together with the last bytes, not on a
// later empty call: "abc" comes back whole with atEnd already true. Since pos never passes the
// size, the subtraction below cannot wrap.
int readUser(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    UserBytes* u = static_cast<UserBytes*>(user);
    // Short reads on purpose: callers must loop.
    const size_t n = std::min<size_t>({size, 3, u->data.size() - u->pos});
    std::memcpy(buffer, u->data.data() + u->pos, n);
    u->pos += n;
    *produced = uint32_t(n);
    *atEnd = u->pos == u->data.size();
    return 0;
}


// A seekable pushback stream over a string: the kind of input a job that can
// seek is read through.
class CSeekablePushback : public KPL::IInputPushbackStream, public KPL::IRAInputStream {
public:
    // Implements both the push-back and the random access interface, so a reader given this stream
    // can seek in it as well as return bytes to it.
    explicit CSeekablePushback(std::string data) : m_data(std::move(data)) {}
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    // Bytes pushed back count as unread: after reading 4 and returning 2, m_pos is still 4 but the
    // position is 2.
    int64_t getPos() const override { return int64_t(m_pos) - int64_t(m_back.size()); }
    // Pushed-back bytes come first, then the string from m_pos. A request past the end returns
    // what is left, and 0 once nothing remains.
    int32_t read(void* buffer, uint32_t length) override {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint32_t n = 0;
        while (n < length && !m_back.empty()) {
            out[n++] = uint8_t(m_back.back());
            m_back.pop_back();
        }
        while (n < length && m_pos < m_data.size()) out[n++] = uint8_t(m_data[m_pos++]);
        return int32_t(n);
    }
    // Both sources must be used up; a byte returned after the last read makes the stream readable
    // again.
    bool atEnd() override { return m_back.empty() && m_pos >= m_data.size(); }
    int64_t getLength() override { return int64_t(m_data.size()); }
    // A position equal to the length is valid and means the end. Pushed-back bytes are dropped
    // because they belong to the old position; a rejected position leaves the state as it was.
    bool setPos(int64_t position) override {
        if (position < 0 || size_t(position) > m_data.size()) return false;
        m_back.clear();
        m_pos = size_t(position);
        return true;
    }
    // Pushes the last byte first, so that the first byte ends up on top of the stack: returning
    // "67" stores '7' then '6', and the next read yields '6', '7'. A count of 0 does nothing.
    bool unread(const void* buffer, uint32_t count) override {
        const char* p = static_cast<const char*>(buffer);
        for (uint32_t i = count; i > 0; --i) m_back.push_back(p[i - 1]);
        return true;
    }
    bool unreadByte(uint8_t byte) override { return unread(&byte, 1); }

private:
    std::string m_data;
    // A stack in reverse reading order: the next byte to read is the last character.
    std::string m_back;
    size_t m_pos = 0;
    bool m_open = false;
};

class PxlStreamTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputPushbackStream> seekable(const std::string& bytes) {
        KPL::shared_ptr<KPL::IInputStream> memory =
            KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(f(), memory, true);
        s->open();
        return s;
    }
    KPL::shared_ptr<KPL::IInputPushbackStream> unseekable(const std::string& bytes) {
        // All streams made here share the fixture's one UserBytes, so a new call rewinds and
        // replaces the data behind any earlier one. Only the latest stream should be read.
        user.data = bytes;
        user.pos = 0;
        KPL::shared_ptr<KPL::IInputPushbackStream> s =
            KPL::IInputPushbackStream::create(f(), KPL::IInputStream::createFromUserStream(f(), readUser, &user), true);
        s->open();
        return s;
    }
    KPL::shared_ptr<CPxlStream> reader(const std::string& bytes, bool littleEndian) {
        KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
        r->open(root, seekable(bytes), littleEndian);
        return r;
    }
    // Reads in chunks of up to 64 bytes until a read returns 0 or less. The caller opens the
    // stream first.
    static std::string all(KPL::IInputStream& s) {
        std::string out;
        char buf[64];
        for (int32_t n; (n = s.read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    // Code, text and position of the error fn raises.
    static int errorOf(const std::function<void()>& fn, std::string* text = nullptr, std::string* pos = nullptr) {
        // Parameter 0 of the error is its text and parameter 1 its position. When fn raises
        // nothing the result is 0 and both strings keep their former contents, so check the code
        // before trusting them.
        try {
            fn();
        } catch (const KPL::IKPLError& e) {
            if (text) *text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
            if (pos) *pos = std::string(KPL::toUTF8SysString(e.getParameter(1)));
            return e.getErrorCode();
        }
        return 0;
    }
    // A fixture member rather than a local, so that it is still there when the streams built on it
    // are read.
    UserBytes user;
};

TEST_F(PxlStreamTest, ByteOrders) {
    struct Case {
        bool littleEndian;
        uint16_t u16;
        uint32_t u32;
        float real;
    };
    // 0x34 0x12, then 0x78 0x56 0x34 0x12, then the bits of 1.5 (0x3FC00000) in each order.
    const Case cases[] = {
        {true, 0x1234, 0x12345678, 1.5f},
        {false, 0x3412, 0x78563412, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.littleEndian);
        // The float's bytes are laid out per order so that both cases must read 1.5, while the
        // integer bytes stay the same and must give different values.
        const std::string real = c.littleEndian ? std::string("\x00\x00\xc0\x3f", 4) : std::string("\x3f\xc0\x00\x00", 4);
        KPL::shared_ptr<CPxlStream> r = reader(std::string("\x34\x12\x78\x56\x34\x12", 6) + real + "\xfe", c.littleEndian);
        EXPECT_EQ(r->readUInt16(), c.u16);
        EXPECT_EQ(r->readUInt32(), c.u32);
        EXPECT_EQ(r->readReal32(), 1.5f);
        EXPECT_EQ(r->readUByte(), 0xFE);
        // 2 + 4 + 4 + 1 bytes: each read advances the position by its own width.
        EXPECT_EQ(r->getPosition(), 11);
        EXPECT_TRUE(r->atEnd());
    }
}

TEST_F(PxlStreamTest, ShortReadsAndEndOfInput) {
    KPL::shared_ptr<CPxlStream> r = reader("abc", true);
    char buf[8] = {};
    // A zero-length read is legal and leaves the position alone.
    EXPECT_EQ(r->read(buf, 0), 0);
    EXPECT_EQ(r->getPosition(), 0);
    // read() itself may return less than asked for, or 0 at the end; the typed reads raise an
    // error instead.
    EXPECT_EQ(r->read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(r->read(buf, 8), 0);
    std::string text, pos;
    // Nothing was left to consume, so the reported position is the end of the input, 3.
    EXPECT_EQ(errorOf([&] { r->readUByte(); }, &text, &pos), 123);
    EXPECT_EQ(text, "Unexpected EOF");
    EXPECT_EQ(pos, "3");

    r = reader("a", true);
    // The one byte present is consumed before the shortage shows, so the error is reported at
    // position 1 and not at 0, where the value began.
    EXPECT_EQ(errorOf([&] { r->readUInt16(); }, &text, &pos), 123);
    EXPECT_EQ(text, "Unexpected EOF");
    EXPECT_EQ(pos, "1");
    // A null buffer with a nonzero count, or a negative count, is a misuse error with code 2,
    // distinct from the data error 123.
    EXPECT_EQ(errorOf([&] { r->read(nullptr, 1); }), 2);
    EXPECT_EQ(errorOf([&] { r->read(buf, -1); }), 2);
}

TEST_F(PxlStreamTest, DataLengths) {
    struct Case {
        std::string bytes;
        bool littleEndian;
        uint32_t length;
        const char* error;
    };
    // Tag FB is followed by a one-byte length and FA by a four-byte length in the stream's order:
    // 00 00 01 00 is 0x10000 low byte first and 0x100 high byte first. A different tag is an
    // illegal length, and a cut-off length is an end of input.
    const Case cases[] = {
        {std::string("\xfb\x00", 2), true, 0, nullptr},
        {std::string("\xfb\xff", 2), false, 255, nullptr},
        {std::string("\xfa\x00\x00\x01\x00", 5), true, 0x10000, nullptr},
        {std::string("\xfa\x00\x00\x01\x00", 5), false, 0x100, nullptr},
        {std::string("\xfa\xff\xff\xff\xff", 5), true, 0xFFFFFFFFu, nullptr},
        {std::string("\xc0\x01", 2), true, 0, "IllegalDataLength"},
        {std::string("\xfa\x01\x02", 3), true, 0, "Unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        KPL::shared_ptr<CPxlStream> r = reader(c.bytes, c.littleEndian);
        std::string text;
        if (c.error) {
            EXPECT_EQ(errorOf([&] { r->readDataLength(); }, &text), 123);
            EXPECT_EQ(text, c.error);
        } else {
            EXPECT_EQ(r->readDataLength(), c.length);
        }
    }
}

TEST_F(PxlStreamTest, StreamHeader) {
    struct Case {
        std::string bytes;
        bool littleEndian;
        std::string text;
        const char* error;
        const char* position;
    };
    // The first byte selects the order: ')' is low byte first and '(' high byte first. The second
    // byte is skipped whatever it is, even a newline, and the text runs up to the next newline,
    // which is consumed but not kept. A '\r' stays in the text. In the first case that is 2 + 13 +
    // 2 bytes, so position 17.
    const Case cases[] = {
        {") HP-PCL XL;2;0\r\nrest", true, "HP-PCL XL;2;0\r", nullptr, "17"},
        {"(XHP-PCL XL;1;1\n", false, "HP-PCL XL;1;1", nullptr, "16"},
        {")\n\n", true, "", nullptr, "3"},
        {"' HP-PCL XL;2;0\n", false, "", "Unsupported ascii binding mode", "1"},
        {"A HP-PCL XL;2;0\n", false, "", "Unexpected binding mode", "1"},
        {") HP-PCL XL", false, "", "Unexpected EOF", "11"},
        {"", false, "", "Unexpected EOF", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
        // One byte read off stands for an empty job (memory streams are never empty).
        if (c.bytes.empty()) {
            r->open(root, seekable("-"), true);
            r->readUByte();
        } else {
            // Opened low byte first in every case, so the '(' case shows that the returned order
            // comes from the header and not from the reader's setting.
            r->open(root, seekable(c.bytes), true);
        }
        std::string text, pos;
        if (c.error) {
            EXPECT_EQ(errorOf([&] { readPxlStreamHeader(*r); }, &text, &pos), 123);
            EXPECT_EQ(text, c.error);
            if (!c.bytes.empty()) {
                EXPECT_EQ(pos, c.position);
            }
        } else {
            const CPxlStreamHeader h = readPxlStreamHeader(*r);
            EXPECT_EQ(h.littleEndian, c.littleEndian);
            EXPECT_EQ(std::string(h.text), c.text);
            EXPECT_EQ(std::to_string(r->getPosition()), c.position);
        }
    }
}

TEST_F(PxlStreamTest, CopyModeKeepsAnExactCopy) {
    const std::string job = "HDR..0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    KPL::shared_ptr<KPL::IInputPushbackStream> input = unseekable(job);
    KPL::shared_ptr<CPxlStream> main = KPL::makeObject<CPxlStream>();
    main->open(root, input, true);
    char buf[64];
    // Takes "HDR.." off the shared input, so the copying reader opened below starts at job
    // position 5.
    ASSERT_EQ(main->read(buf, 5), 5);
    // Plain mode over an input that cannot seek hands out nothing.
    std::string text;
    EXPECT_EQ(errorOf([&] { main->getSubfile(0, 5); }, &text), 123);
    EXPECT_EQ(text, "InternalError: getSubfile() Expected random access stream");

    KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = root->getTempStore()->createTempObject();
    KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
    KPL::shared_ptr<KPL::IRAInputStream> copyReader = temp->createReader();
    writer->open();
    copyReader->open();
    KPL::shared_ptr<CPxlStream> page = KPL::makeObject<CPxlStream>();
    // The copy's byte 0 corresponds to the input position at this call, 5. The reader goes on
    // reporting job positions, while offsets in the copy are 5 lower.
    page->openWithCopy(root, input, true, copyReader, writer);
    ASSERT_EQ(page->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    page->unread(buf + 6, 4);
    // 5 + 10 bytes read - 4 returned.
    EXPECT_EQ(page->getPosition(), 11);
    ASSERT_EQ(page->read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The four bytes were read twice but stand in the copy once; writing them again would shift
    // all later offsets.
    EXPECT_EQ(writer->getPos(), 10);
    page->unreadByte('9');
    EXPECT_EQ(page->readUByte(), '9');
    // Skipped bytes must go into the copy too. Passing over "ABCDE" and reading 'F' brings it from
    // 10 to 16 bytes.
    page->skip(5);
    EXPECT_EQ(page->readUByte(), 'F');
    EXPECT_EQ(writer->getPos(), 16);
    EXPECT_EQ(copyReader->getLength(), 16);

    // Job positions 5 to 15 are the copy's first ten bytes.
    KPL::shared_ptr<KPL::IInputStream> sub = page->getSubfile(5, 10);
    sub->open();
    EXPECT_EQ(all(*sub), "0123456789");
    // Job position 17 is offset 12 in the copy: ten digits, then 'A' and 'B', so the range starts
    // at 'C'.
    sub = page->getSubfile(17, 4);
    sub->open();
    EXPECT_EQ(all(*sub), "CDEF");
}

TEST_F(PxlStreamTest, CopyModeSkipPastTheEnd) {
    KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = root->getTempStore()->createTempObject();
    KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
    writer->open();
    KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
    r->open(root, unseekable("abc"), true);
    // Reopens the same reader in copy mode without a close() in between. The second unseekable()
    // call has rewound the shared bytes, so all three are available again.
    r->openWithCopy(root, unseekable("abc"), true, temp->createReader(), writer);
    // Only three bytes exist, so skipping four raises code 11 instead of stopping quietly at the
    // end.
    EXPECT_EQ(errorOf([&] { r->skip(4); }), 11);
}

TEST_F(PxlStreamTest, PlainModeSubfilesAndSkips) {
    KPL::shared_ptr<CPxlStream> r = reader("0123456789", true);
    r->skip(3);
    EXPECT_EQ(r->readUByte(), '3');
    EXPECT_EQ(errorOf([&] { r->skip(10); }), 11);

    // This input offers random access, which plain mode needs before it can hand out a subfile.
    KPL::shared_ptr<CSeekablePushback> input = KPL::makeObject<CSeekablePushback>("0123456789");
    input->open();
    r->open(root, input, true);
    r->skip(4);
    // Offsets count from the start of the input, not from the current position, so a range behind
    // the 4 skipped bytes can still be fetched. The next request overlaps this one and must work
    // as well.
    KPL::shared_ptr<KPL::IInputStream> sub = r->getSubfile(1, 3);
    sub->open();
    EXPECT_EQ(all(*sub), "123");
    KPL::shared_ptr<KPL::IInputStream> again = r->getSubfile(0, 10);
    again->open();
    EXPECT_EQ(all(*again), "0123456789");
    std::string text;
    // A negative start is refused before any stream is handed out.
    EXPECT_EQ(errorOf([&] { r->getSubfile(-1, 2); }, &text), 123);
    EXPECT_EQ(text, "InternalError: getSubfile() bad stream offsets");
}

TEST_F(PxlStreamTest, SubfileModeReportsJobPositions) {
    KPL::shared_ptr<KPL::IRAInputStream> job = KPL::objectCast<KPL::IRAInputStream>(
        KPL::IInputStream::createFromMemory(f(), "0123456789", 10, true, false));
    ASSERT_TRUE(job);
    KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
    // The window is 4 bytes from offset 3, "3456", and its first byte is reported as position
    // 5000.
    r->openSubfile(root, job, false, 3, 4, 5000);
    EXPECT_EQ(r->getPosition(), 5000);
    EXPECT_FALSE(r->isLittleEndian());
    EXPECT_EQ(r->readUInt16(), ('3' << 8) | '4');
    EXPECT_EQ(r->getPosition(), 5002);
    std::string text, pos;
    // Only '5' and '6' remain in the window. The read must fail although the job itself goes on
    // with "789", and the position is the window's end, 5000 + 4.
    EXPECT_EQ(errorOf([&] { r->readUInt32(); }, &text, &pos), 123);
    EXPECT_EQ(pos, "5004");
}

TEST_F(PxlStreamTest, BindingAndUnboundErrors) {
    KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
    char b = 0;
    // Before any open call, use of the reader gives code 2; null or out-of-range arguments to the
    // open calls and to unread() give code 16.
    EXPECT_EQ(errorOf([&] { r->read(&b, 1); }), 2);
    EXPECT_EQ(errorOf([&] { r->getPosition(); }), 2);
    EXPECT_EQ(errorOf([&] { r->getInputStream(); }), 2);
    EXPECT_EQ(errorOf([&] { r->open(nullptr, seekable("a"), true); }), 16);
    EXPECT_EQ(errorOf([&] { r->open(root, nullptr, true); }), 16);
    EXPECT_EQ(errorOf([&] { r->openWithCopy(root, seekable("a"), true, nullptr, nullptr); }), 16);
    KPL::shared_ptr<KPL::IRAInputStream> job =
        KPL::objectCast<KPL::IRAInputStream>(KPL::IInputStream::createFromMemory(f(), "0123", 4, true, false));
    EXPECT_EQ(errorOf([&] { r->openSubfile(root, job, true, -1, 2, 0); }), 16);
    // A subfile must have a length above 0 and must not start at a negative offset.
    EXPECT_EQ(errorOf([&] { r->openSubfile(root, job, true, 0, 0, 0); }), 16);
    // The refused calls above leave the reader usable, so a valid open succeeds.
    r->open(root, seekable("ab"), true);
    EXPECT_EQ(errorOf([&] { r->unread(nullptr, 1); }), 16);
    EXPECT_EQ(errorOf([&] { r->unread(&b, -1); }), 16);
    r->close();
    // It was opened low byte first; close() resets the order and unbinds the input, so reads fail
    // with code 2 again.
    EXPECT_FALSE(r->isLittleEndian());
    EXPECT_EQ(errorOf([&] { r->readUByte(); }), 2);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

TEST_F(PxlStreamTest, EmbeddedPoints) {
    struct Case {
        std::string bytes;
        uint32_t type, count;
        bool dataLowByteFirst, dataSourceOpen;
        std::string result;  // the points, or the error
    };
    // The declared length must equal count x 2 coordinates x their size: two 16-bit points need 8
    // bytes, so 0A leaves ExtraData and 06 gives MissingData. Types 0 and 1 read FF as 255 and -1.
    // Type 7 carries no data, so its length must be 0, yet it still needs an open data source. In
    // the last case 0x3FFFFFFF points need 0xFFFFFFFC bytes, which the declared length covers, so
    // the failure comes from the end of the input.
    const Case cases[] = {
        {std::string("\xfb\x08\xff\xff\x02\x00\x03\x00\xfe\xff", 10), 3, 2, true, true, "-1,2 3,-2"},
        {std::string("\xfb\x08\xff\xff\x00\x02\x00\x03\xff\xfe", 10), 3, 2, false, true, "-1,2 3,-2"},
        {std::string("\xfb\x04\x01\x02\xff\x80", 6), 0, 2, true, true, "1,2 255,128"},
        {std::string("\xfb\x04\x01\x02\xff\x80", 6), 1, 2, true, true, "1,2 -1,-128"},
        {std::string("\xfb\x04\x00\x01\x34\x12", 6), 2, 1, true, true, "256,4660"},
        {std::string("\xfb\x00", 2), 3, 0, true, true, ""},
        {std::string("\xfb\x0a\xff\xff\x02\x00\x03\x00\xfe\xff\x00\x00", 12), 3, 2, true, true, "ExtraData"},
        {std::string("\xfb\x06\xff\xff\x02\x00\x03\x00\xfe\xff", 10), 3, 2, true, true, "MissingData"},
        {std::string("\xfb\x00", 2), 7, 2, true, false, "IllegalAttribute"},
        {std::string("\xfb\x00", 2), 7, 2, true, true, ""},
        {std::string("\xfb\x02\x00\x00", 4), 7, 2, true, true, "ExtraData"},
        {std::string("\xc0\x02", 2), 0, 1, true, true, "IllegalDataLength"},
        // Counts and lengths declared at 2^32 - 1 with no data behind them.
        {std::string("\xfb\x08\x01", 3), 3, 0xFFFFFFFFu, true, true, "MissingData"},
        {std::string("\xfa\xff\xff\xff\xff\x01\x02", 7), 3, 0x3FFFFFFFu, true, true, "Unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // The stream's own order is high byte first; the data's is the data source's.
        KPL::shared_ptr<CPxlStream> r = reader(c.bytes, false);
        KPL::CKPLVector<KPL::PointTmpl<double>, 1> points;
        std::string text;
        const int code = errorOf(
            [&] { readPxlEmbeddedPoints(*r, c.type, c.count, points, c.dataLowByteFirst, c.dataSourceOpen); }, &text);
        // A case that should fail but does not reaches the comparison below with no error text and
        // fails there, so error and success cases can share one table.
        if (code) {
            EXPECT_EQ(code, 123);
            EXPECT_EQ(text, c.result);
            continue;
        }
        std::string got;
        for (const auto& p : points)
            got += (got.empty() ? "" : " ") + std::to_string(int(p.x)) + "," + std::to_string(int(p.y));
        EXPECT_EQ(got, c.result);
        // Points read low byte first must not leave the stream itself switched to that order.
        EXPECT_FALSE(r->isLittleEndian());
    }
}

}  // namespace
}  // namespace TulnOrvo::test
