// The non-image resources: resource dictionaries, raw data files, print
// tickets and audio files, with the WAVE header and sample reader behind the
// audio file and the WAVE parser; WAVE files written here are read back by
// Python's standard wave module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domresources.h"
#include "domtesthelpers.h"
#include "domwav.h"
#include "kplsession.h"
#include "kplstreamclasses.h"

#include <unistd.h>

namespace KPL::test {
namespace {

using Bytes = std::vector<uint8_t>;

// An input stream that delivers one byte a read; copies start afresh.
class CTrickleStream : public IInputStream {
public:
    explicit CTrickleStream(Bytes bytes) : m_bytes(std::move(bytes)) {}
    CClassID getClassID() const override { return CClassID(0x54455354, 7, 7, 7); }
    bool init(const CClassParams&) override { return false; }
    // The copy takes the bytes but not m_pos or m_open, so it comes out closed whatever the state
    // of its source, and has to be opened before it gives anything.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
        out = makeObject<CTrickleStream>(m_bytes);
        return true;
    }
    // Opening rewinds, so a stream that was read to its end and closed can be read again from its
    // first byte.
    void open() override {
        m_open = true;
        m_pos = 0;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return m_open ? int64_t(m_pos) : -1; }
    // Returns -1 when closed and 0 at the end or for a zero length. Otherwise it hands over a
    // single byte even if more was asked for, so a reader that takes a short read for the end of
    // the data loses everything after the first byte.
    int32_t read(void* buffer, uint32_t length) override {
        if (!m_open) return -1;
        if (!length || m_pos >= m_bytes.size()) return 0;
        static_cast<uint8_t*>(buffer)[0] = m_bytes[m_pos++];
        return 1;
    }
    bool atEnd() override { return !m_open || m_pos >= m_bytes.size(); }

private:
    Bytes m_bytes;
    size_t m_pos = 0;
    bool m_open = false;
};

// Holds the factory and session that the tests share, and the helpers that build sources, drain
// streams and wrap samples as audio files. GoogleTest builds a new fixture for each test, so no
// registration or object carries over from one test to the next.
class ResourceTest : public ::testing::Test {
protected:
    // The classes are registered before a test asks the factory for an instance by class id.
    ResourceTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        m_session = createSession(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    ISession* session() const { return m_session.get(); }

    // Many callers pass a temporary vector that is gone before the stream is read, so the stream
    // has to hold bytes of its own.
    shared_ptr<IInputStream> memory(const Bytes& bytes) const {
        return IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
    }
    // A source that gives one byte a read.
    static shared_ptr<IInputStream> trickle(const Bytes& bytes) { return makeObject<CTrickleStream>(bytes); }
    // Every byte of the stream, read in the given sizes in turn (the last one repeats).
    static Bytes readAll(const shared_ptr<IInputStream>& s, std::vector<uint32_t> sizes = {4096}) {
        Bytes out;
        s->open();
        for (size_t i = 0;; ++i) {
            // With sizes {45, 3} the first read asks for 45 bytes and each later one for 3.
            const uint32_t n = sizes[std::min(i, sizes.size() - 1)];
            Bytes block(n);
            const int32_t got = s->read(block.data(), n);
            // An ASSERT cannot be used in a function that returns a value, so a failed read is
            // recorded here and the next line ends the loop.
            EXPECT_GE(got, 0);
            if (got <= 0) break;
            // Only the bytes that were delivered are kept; a short read leaves the rest of the
            // block at zero.
            out.insert(out.end(), block.begin(), block.begin() + got);
        }
        s->close();
        return out;
    }
    // The length is given apart from the stream, so a test can declare fewer bytes than the source
    // holds. With raw set to false the bytes are declared as needing no conversion.
    shared_ptr<IDOMAudioFile> audio(const shared_ptr<IInputStream>& samples, uint64_t length, int32_t format,
                                    int32_t rate, int32_t channels, int32_t bits, bool raw = true) {
        IDOMAudioFile::Data d;
        d.name = "sound";
        d.stream = samples;
        d.length = length;
        d.audioFormat = format;
        d.sampleRate = rate;
        d.channels = channels;
        d.bitsPerSample = bits;
        d.rawAudio = raw;
        return createInstance<IDOMAudioFile>(f(), DOMClassID::CDOMAudioFile, &d);
    }

    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
};

// Collects warnings while alive.
class Warnings {
public:
    // The callback keeps the address of this object, so it must stay where it is while registered.
    // The destructor clears the callback instead of restoring an earlier one, so two collectors
    // must not overlap.
    Warnings() { setWarningCallback(&Warnings::take, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    // Both texts must match exactly, including the newline that ends the messages.
    int count(const std::string& function, const std::string& message) const {
        int n = 0;
        for (const auto& w : list) n += w.first == function && w.second == message;
        return n;
    }
    std::vector<std::pair<std::string, std::string>> list;

private:
    // Static, to fit a plain function pointer; the user pointer leads back to the collector that
    // registered it.
    static int take(void* user, const char* function, const char* message) {
        static_cast<Warnings*>(user)->list.emplace_back(function, message);
        return 0;
    }
};

// Lowest byte first, as RIFF stores its numbers: 40 becomes 28 00 00 00 in hexadecimal.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Keeps the low 16 bits, lowest byte first, so 0xFFFE is written as FE FF.
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// The terminating zero is left out, so a four-letter chunk name takes exactly four bytes.
void putText(Bytes& b, const char* t) { b.insert(b.end(), t, t + std::strlen(t)); }

// A WAVE file as the handler writes one, with parts that the tests change.
struct WaveParts {
    uint32_t riffLength = 0;  // 0: the right one
    std::string formChunk = "WAVE";
    // Written as it stands and not derived from fmtExtra; a test that adds extra bytes has to
    // change both to keep the chunk well formed.
    uint32_t fmtLength = 16;
    uint32_t tag = 1, channels = 1, rate = 8000, blockAlign = 2, bits = 16;
    Bytes fmtExtra;     // after the 16 bytes (an 18-byte chunk)
    Bytes beforeData;   // another chunk between "fmt " and "data"
    Bytes samples = {0x01, 0x02, 0x03, 0x04};
    // The marker is -1 and not 0, so that a declared length of 0 remains possible.
    int64_t dataLength = -1;  // -1: the samples' count
    // Applied last, so the lengths in the headers still describe the whole file.
    size_t cut = 0;           // bytes dropped from the end
};
// The body starts at the form name because the RIFF length counts from there. With the default
// parts that is 4 + 24 + 8 + 4 = 40 bytes, and the whole file has 48.
Bytes waveFile(const WaveParts& p) {
    Bytes body;
    putText(body, p.formChunk.c_str());
    putText(body, "fmt ");
    put32(body, p.fmtLength);
    put16(body, p.tag);
    put16(body, p.channels);
    put32(body, p.rate);
    put32(body, p.rate * p.blockAlign);
    put16(body, p.blockAlign);
    put16(body, p.bits);
    body.insert(body.end(), p.fmtExtra.begin(), p.fmtExtra.end());
    body.insert(body.end(), p.beforeData.begin(), p.beforeData.end());
    putText(body, "data");
    put32(body, p.dataLength < 0 ? uint32_t(p.samples.size()) : uint32_t(p.dataLength));
    body.insert(body.end(), p.samples.begin(), p.samples.end());
    // An odd count of samples gets a pad byte. The RIFF length includes it, the data length does
    // not.
    if (p.samples.size() & 1) body.push_back(0);
    Bytes file;
    putText(file, "RIFF");
    put32(file, p.riffLength ? p.riffLength : uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    file.resize(file.size() - p.cut);
    return file;
}

// --- Dictionary, raw data, print ticket ---------------------------------------------

TEST_F(ResourceTest, DictionaryKeepsItsFirstEntryAndIsCaseSensitive) {
    IDOMResourceDictionary::Data d;
    d.name = "Resources";
    auto dict = createInstance<IDOMResourceDictionary>(f(), DOMClassID::CDOMResourceDictionary, &d);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->getName(), "Resources");
    auto first = createInstance<IKPLObject>(f(), DOMClassID::CDOMJobTk);
    auto second = createInstance<IKPLObject>(f(), DOMClassID::CDOMJobTk);
    dict->add("F1", first);
    expectKPLError([&] { dict->add("F1", second); }, 2, "Resource dictionary entry already exists", "dom\\domresources");
    EXPECT_EQ(dict->lookup("F1").get(), first.get());
    EXPECT_FALSE(dict->lookup("f1"));
    EXPECT_FALSE(dict->lookup("F1 "));
    EXPECT_FALSE(dict->lookup(""));
    // Enough entries to grow the table past its first buckets.
    for (int i = 0; i < 200; ++i) dict->add("R" + std::to_string(i), second);
    EXPECT_EQ(dict->lookup("R199").get(), second.get());

    // A clone holds the same objects; later entries are each its own.
    auto copy = cloneAs<IDOMResourceDictionary>(dict, f());
    ASSERT_NE(copy.get(), dict.get());
    EXPECT_EQ(copy->lookup("F1").get(), first.get());
    EXPECT_EQ(copy->lookup("R42").get(), second.get());
    EXPECT_EQ(copy->getName(), "Resources");
    // Entries added after the cloning must stay on their own side, which shows that the two
    // dictionaries share objects but not the table.
    dict->add("Only in the first", first);
    copy->add("Only in the copy", first);
    EXPECT_FALSE(copy->lookup("Only in the first"));
    EXPECT_FALSE(dict->lookup("Only in the copy"));
    // A record meant for another kind of resource is refused.
    EXPECT_FALSE(dict->init(IDOMRawDataFile::Data()));
}

TEST_F(ResourceTest, RawDataFileAndPrintTicketHandOutAStreamPerRequest) {
    const Bytes part = {'<', 'x', '/', '>'};
    IDOMRawDataFile::Data raw;
    raw.name = "/Documents/1/Other.bin";
    raw.stream = memory(part);
    raw.length = part.size();
    raw.contentType = "application/vnd.example";
    auto file = createInstance<IDOMRawDataFile>(f(), DOMClassID::CDOMRawDataFile, &raw);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getContentType(), "application/vnd.example");
    EXPECT_EQ(file->getStreamLength(), 4u);
    auto copy = cloneAs<IDOMRawDataFile>(file, f());
    EXPECT_EQ(copy->getContentType(), "application/vnd.example");

    IDOMPrintTicket::Data ticket;
    ticket.name = "/Metadata/Job_PT.xml";
    ticket.stream = memory(part);
    ticket.length = part.size();
    auto pt = createInstance<IDOMPrintTicket>(f(), DOMClassID::CDOMPrintTicket, &ticket);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->getName(), "/Metadata/Job_PT.xml");
    EXPECT_EQ(pt->getStreamLength(), 4u);
    // Two readers at once, each at its own position.
    shared_ptr<IInputStream> a = pt->getStream(), b = pt->getStream();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a.get(), ticket.stream.get());
    a->open();
    uint8_t two[2];
    // Reader a stops after two bytes, b is then read to its end, and a must go on with the last
    // two. The '>' at the end shows that reading b did not move a.
    ASSERT_EQ(a->read(two, 2), 2);
    EXPECT_EQ(readAll(b), part);
    ASSERT_EQ(a->read(two, 2), 2);
    EXPECT_EQ(two[1], '>');
    // A stream that cannot be copied is an error, not a shared reader.
    auto once = createInstance<IDOMPrintTicket>(f(), DOMClassID::CDOMPrintTicket, &ticket);
    // Setting a stream that cannot be copied raises nothing by itself; the error comes when a
    // reader is asked for.
    once->setStream(IInputStream::createFromUserStream(
        f(), [](void*, void*, uint32_t, uint32_t* produced, bool* atEnd) {
            *produced = 0;
            *atEnd = true;
            return 0;
        }, nullptr));
    expectKPLError([&] { once->getStream(); }, 99, "Unable to clone resource stream", "dom\\domresources");
    // Records of another resource are refused.
    EXPECT_FALSE(createInstance<IDOMPrintTicket>(f(), DOMClassID::CDOMPrintTicket, &raw));
}

// --- The WAVE header and the samples ------------------------------------------------

TEST_F(ResourceTest, EightBitHeaderByteForByteWithItsPadByte) {
    auto sound = audio(memory({0x80, 0x81, 0x7F}), 3, 1, 8000, 1, 8);
    ASSERT_TRUE(sound);
    Bytes expected;
    putText(expected, "RIFF");
    // The RIFF length is 4 for the form name, 24 for the format chunk, 8 for the data chunk's
    // head, 3 samples and the pad byte. The data length further down stays at 3.
    put32(expected, 40);
    putText(expected, "WAVEfmt ");
    put32(expected, 16);
    put16(expected, 1);     // PCM
    put16(expected, 1);     // mono
    put32(expected, 8000);  // rate
    put32(expected, 8000);  // bytes a second
    put16(expected, 1);     // block align
    put16(expected, 8);
    putText(expected, "data");
    put32(expected, 3);
    expected.insert(expected.end(), {0x80, 0x81, 0x7F, 0x00});
    ASSERT_EQ(expected.size(), 48u);
    EXPECT_EQ(readAll(sound->getStream()), expected);
    // The length counts what the stream gives, the pad byte too.
    EXPECT_EQ(sound->getStreamLength(), 48u);
    // Read again in small pieces, and through a second stream at the same time.
    shared_ptr<IInputStream> other = sound->getStream();
    // This stream is left open after five bytes while another is read in full, so the two must not
    // share a position.
    other->open();
    uint8_t b[5];
    ASSERT_EQ(other->read(b, 5), 5);
    EXPECT_EQ(readAll(sound->getStream(), {1, 7, 2}), expected);
    other->close();
}

TEST_F(ResourceTest, SamplesAreSwappedWholeWhateverTheReadsCut) {
    // The samples go in with the highest byte first and a WAVE file wants the lowest first, so 12
    // 34 must come out as 34 12. Samples of 8 bits have nothing to swap.
    const Bytes be16 = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    const Bytes le16 = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    const Bytes be32 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Bytes le32 = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
    const struct {
        const char* name;
        Bytes in, out;
        int32_t bits;
        bool trickles;
        // The sizes are chosen around the 44-byte header. A first read of 45 asks for one byte of
        // a 16-bit sample, which separates its halves, while 44 ends right at the header and the
        // reads of 5 that follow cut across 4-byte samples.
        std::vector<uint32_t> reads;
    } cases[] = {
        {"16-bit in one read", be16, le16, 16, false, {4096}},
        {"16-bit, reads of 1", be16, le16, 16, false, {1}},
        {"16-bit, reads of 3 over a trickling source", be16, le16, 16, true, {45, 3}},
        {"16-bit, a trickling source", be16, le16, 16, true, {4096}},
        {"32-bit in one read", be32, le32, 32, false, {4096}},
        {"32-bit, reads of 3", be32, le32, 32, false, {3}},
        {"32-bit, reads of 5 over a trickling source", be32, le32, 32, true, {44, 5}},
        {"8-bit, a trickling source", be16, be16, 8, true, {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sound = audio(c.trickles ? trickle(c.in) : memory(c.in), c.in.size(), 1, 44100, 1, c.bits);
        ASSERT_TRUE(sound);
        Bytes wave = readAll(sound->getStream(), c.reads);
        // Every case has an even number of sample bytes, so no pad byte is added to the sum.
        ASSERT_EQ(wave.size(), 44 + c.in.size());
        EXPECT_EQ(Bytes(wave.begin() + 44, wave.end()), c.out);
    }
}

TEST_F(ResourceTest, TheHandlerTakesNoMoreThanTheDataLengthAndKeepsACutLastSample) {
    // Two samples and a half declared; the source holds more.
    const Bytes source = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    // Of the seven bytes, five are declared. The two whole samples are swapped, 9A has no partner
    // and is passed on as it is, and the last 00 is the pad byte. BC and DE must not appear.
    auto sound = audio(memory(source), 5, 1, 8000, 1, 16);
    Bytes wave = readAll(sound->getStream(), {3});
    ASSERT_EQ(wave.size(), 44u + 5 + 1);
    EXPECT_EQ(Bytes(wave.begin() + 44, wave.end()), (Bytes{0x34, 0x12, 0x78, 0x56, 0x9A, 0x00}));
    EXPECT_EQ(wave[4], 42);  // 36 + 5 rounded up
    EXPECT_EQ(wave[40], 5);
}

TEST_F(ResourceTest, HeaderWarningsAndRefusals) {
    {
        // 12-bit samples: a 16-bit header, then a failing read.
        Warnings w;
        auto sound = audio(memory({1, 2, 3, 4}), 4, 1, 8000, 2, 12);
        shared_ptr<IInputStream> s = sound->getStream();
        s->open();
        uint8_t header[44];
        // The header can still be read in full; the failure only starts with the first read of the
        // samples.
        ASSERT_TRUE(s->completeRead(header, 44));
        EXPECT_EQ(header[32], 4);   // block align: 2 channels of 2 bytes
        EXPECT_EQ(header[34], 16);  // bits
        uint8_t more[4];
        EXPECT_LT(s->read(more, 4), 0);
        EXPECT_EQ(w.count("KPL::WavAudioStreamHandler::ReadStreamFunc", "IDOMAudioFile: unhandled bits per sample value\n"),
                  1);
    }
    const Bytes raw = {9, 8, 7, 6};
    const struct {
        const char* name;
        // The limits follow from the header's field widths. 8192 channels of 8 bytes make a block
        // of 65536, one more than 16 bits hold, and 0x7FFFFFFF x 2 x 4 bytes a second does not fit
        // in 32 bits.
        int32_t format, rate, channels, bits;
        const char* warning;
    } refused[] = {
        {"format 5", 5, 8000, 1, 16, "IDOMAudioFile: unknown audio format\n"},
        {"format -1", -1, 8000, 1, 16, "IDOMAudioFile: unknown audio format\n"},
        {"no channel", 1, 8000, 0, 16, "IDOMAudioFile: audio format values out of range\n"},
        {"65536 channels", 1, 8000, 65536, 8, "IDOMAudioFile: audio format values out of range\n"},
        {"a block beyond 16 bits", 1, 8000, 8192, 64, "IDOMAudioFile: audio format values out of range\n"},
        {"a byte rate beyond 32 bits", 1, 0x7FFFFFFF, 2, 32, "IDOMAudioFile: audio format values out of range\n"},
        {"a negative rate", 1, -8000, 1, 8, "IDOMAudioFile: audio format values out of range\n"},
        {"no bits", 1, 8000, 1, 0, "IDOMAudioFile: audio format values out of range\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        Warnings w;
        auto sound = audio(memory(raw), raw.size(), r.format, r.rate, r.channels, r.bits);
        // Refused values do not stop the audio file from being created; they show up as a warning
        // and as samples without a header.
        ASSERT_TRUE(sound);
        // The samples stay as given.
        EXPECT_EQ(readAll(sound->getStream()), raw);
        EXPECT_EQ(sound->getStreamLength(), raw.size());
        // Exactly one warning is expected for creating the file, reading its stream and asking for
        // its length together.
        EXPECT_EQ(w.count("KPL::WavAudioStreamHandler::generateHeader", r.warning), 1);
    }
    // Without the flag, or with format 0, nothing is converted.
    for (auto sound : {audio(memory(raw), 4, 1, 8000, 1, 8, false), audio(memory(raw), 4, 0, 8000, 1, 8)}) {
        EXPECT_EQ(readAll(sound->getStream()), raw);
        EXPECT_EQ(sound->getStreamLength(), 4u);
    }
    // Data too long for the header's 32-bit lengths.
    Warnings w;
    // The check goes by the declared length, not by the four bytes that the source holds.
    WavAudioStreamHandler big(memory(raw), 0xFFFFFFFFull);
    EXPECT_FALSE(big.generateHeader(1, 8000, 1, 8));
    // This is 4294967258, the largest length that fits: with 36 added it gives 4294967294. One
    // more would be odd, and with its pad byte the sum would reach 4294967296.
    WavAudioStreamHandler fits(memory(raw), 0xFFFFFFFFull - 37);
    EXPECT_TRUE(fits.generateHeader(1, 8000, 1, 8));
    EXPECT_EQ(fits.getHeaderLength(), 44u);
}

TEST_F(ResourceTest, FormatTagsOfTheHeader) {
    // The audio file's format numbers are not the tags of the WAVE header: 1 and 2 are both
    // written as tag 1, 3 as 6 and 4 as 7.
    const struct {
        int32_t format;
        uint8_t tag;
    } cases[] = {{1, 1}, {2, 1}, {3, 6}, {4, 7}};
    for (const auto& c : cases) {
        auto sound = audio(memory({1, 2}), 2, c.format, 22050, 2, 8);
        Bytes wave = readAll(sound->getStream());
        ASSERT_EQ(wave.size(), 46u);
        EXPECT_EQ(wave[20], c.tag) << c.format;
        // Puts the byte rate together from its three lower bytes.
        EXPECT_EQ(wave[28] | wave[29] << 8 | wave[30] << 16, 44100);  // 22050 x 1 x 2
    }
}

// --- The parser ---------------------------------------------------------------------

TEST_F(ResourceTest, TheParserReadsWhatTheHandlerWrites) {
    const struct {
        // The tag here is what the parser reports, which is the audio file's own format number
        // again: format 3 is written to the header as 6 and comes back as 3.
        int32_t format, channels, bits, tag;
        Bytes samples;
    } cases[] = {
        {1, 2, 16, 1, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
        {1, 1, 32, 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {3, 1, 8, 3, {0x55, 0xD5, 0x2A}},  // odd: the pad byte follows
        {4, 1, 8, 4, {0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto sound = audio(memory(c.samples), c.samples.size(), c.format, 11025, c.channels, c.bits);
        WavAudioStreamParser parser;
        ASSERT_TRUE(parser.parse(session(), sound->getStream()));
        EXPECT_EQ(parser.getAudioFormat(), c.tag);
        EXPECT_EQ(parser.getSampleRate(), 11025u);
        EXPECT_EQ(parser.getChannels(), c.channels);
        EXPECT_EQ(parser.getBitsPerSample(), c.bits);
        ASSERT_TRUE(parser.getSampleStream());
        // The handler swaps the samples and the parser swaps them back, so they must equal the
        // input, without the pad byte in the case of three samples. A swap missing on both sides
        // would go unnoticed here; the file built by waveFile below has a fixed expected order.
        EXPECT_EQ(readAll(parser.getSampleStream()), c.samples);
        // One parse per parser.
        EXPECT_FALSE(parser.parse(session(), sound->getStream()));
    }
    // A trickling WAVE source.
    WavAudioStreamParser parser;
    ASSERT_TRUE(parser.parse(session(), trickle(waveFile({}))));
    EXPECT_EQ(readAll(parser.getSampleStream()), (Bytes{0x02, 0x01, 0x04, 0x03}));
}

TEST_F(ResourceTest, TheParserRefusesWhatItDoesNotAccept) {
    // Starts from the default parts, which the parser accepts, and changes one aspect, so a
    // refusal can be put down to that change.
    auto with = [](std::function<void(WaveParts&)> change) {
        WaveParts p;
        change(p);
        return waveFile(p);
    };
    // A well-formed chunk of 12 bytes, so it is refused for being there and not for being damaged.
    Bytes list;
    putText(list, "LIST");
    put32(list, 4);
    putText(list, "INFO");
    const struct {
        const char* name;
        // Several cases set a length against the bytes present. Cutting one byte leaves 3 of the 4
        // declared, a RIFF length of 38 has room for only 2 of them, and cutting 40 of 48 bytes
        // leaves just the name and length of the RIFF header.
        Bytes file;
    } cases[] = {
        {"a LIST chunk before data", with([&](WaveParts& p) { p.beforeData = list; })},
        {"an 18-byte format chunk", with([](WaveParts& p) {
             p.fmtLength = 18;
             p.fmtExtra = {0, 0};
         })},
        {"format tag 3 (floating point)", with([](WaveParts& p) { p.tag = 3; })},
        {"format tag 0xFFFE", with([](WaveParts& p) { p.tag = 0xFFFE; })},
        {"block align 0", with([](WaveParts& p) { p.blockAlign = 0; })},
        {"a short stream", with([](WaveParts& p) { p.cut = 1; })},
        {"data beyond the RIFF length", with([](WaveParts& p) { p.riffLength = 36 + 2; })},
        {"a data length beyond the stream", with([](WaveParts& p) { p.dataLength = 0x7FFFFFFF; })},
        {"a RIFF length of 12", with([](WaveParts& p) { p.riffLength = 12; })},
        {"a RIFF length of 4 GiB", with([](WaveParts& p) { p.riffLength = 0xFFFFFFFF; })},
        {"not WAVE", with([](WaveParts& p) { p.formChunk = "AVI "; })},
        {"only the RIFF header", with([](WaveParts& p) { p.cut = 40; })},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A parser is good for one parse, so each case gets a new one.
        WavAudioStreamParser parser;
        EXPECT_FALSE(parser.parse(session(), memory(c.file)));
        EXPECT_FALSE(parser.getSampleStream());
    }
    WavAudioStreamParser parser;
    // A missing session or stream is turned down without using up the parser's single parse: the
    // same parser accepts a file further down.
    EXPECT_FALSE(parser.parse(nullptr, memory(waveFile({}))));
    EXPECT_FALSE(parser.parse(session(), nullptr));
    // The layout it accepts, with room the RIFF length counts after the data.
    EXPECT_TRUE(parser.parse(session(), memory(with([](WaveParts& p) {
        // The RIFF length covers 12 bytes of samples while the data chunk declares 4, so 8 zero
        // bytes follow the data inside the RIFF chunk.
        p.riffLength = 36 + 4 + 8;
        p.samples.insert(p.samples.end(), 8, 0);
        p.dataLength = 4;
    }))));
}

// --- Python's wave module ----------------------------------------------------------

TEST_F(ResourceTest, PythonsWaveModuleReadsTheAudioFile) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The process id keeps test runs at the same time
    // from writing to one file; the cases of one run use the path in turn.
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/domsupport-" + std::to_string(getpid()) + ".wav";
    const struct {
        int32_t rate, channels, bits;
        Bytes samples;
        // Sample width is in bytes, and a frame holds one sample of each channel: 8 bytes at 2
        // channels of 2 bytes are 2 frames. The hexadecimal text shows the bytes in file order,
        // thus already swapped.
        std::string expected;  // rate, channels, sample width, frames, the frames in hexadecimal
    } cases[] = {
        {44100, 2, 16, {0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x00, 0x02}, "44100 2 2 2 3412785601000200"},
        {8000, 1, 8, {0x80, 0x81, 0x82}, "8000 1 1 3 808182"},
        {22050, 1, 32, {0x01, 0x02, 0x03, 0x04}, "22050 1 4 1 04030201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto sound = audio(memory(c.samples), c.samples.size(), 1, c.rate, c.channels, c.bits);
        const Bytes wave = readAll(sound->getStream());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Python opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wave.data()), std::streamsize(wave.size()));
        const std::string command =
            "python3 -c \"import wave, sys; w = wave.open(sys.argv[1], 'rb'); n = w.getnframes(); "
            "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), n, w.readframes(n).hex())\" " +
            path + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        // Waits for Python to finish, so the file can be removed afterwards. Error output is
        // joined to the normal output and thus appears in the failure message.
        const int status = pclose(p);
        EXPECT_EQ(status, 0) << out << " (python3 comes with scripts/install-deps.sh)";
        std::remove(path.c_str());
        // Compares the first line only. If there is no newline, find gives npos and substr takes
        // the whole output.
        EXPECT_EQ(out.substr(0, out.find('\n')), c.expected);
    }
}

}  // namespace
}  // namespace KPL::test
