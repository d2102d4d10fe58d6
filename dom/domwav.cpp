/*
 * Turns raw big-endian samples into a little-endian WAVE stream, and a WAVE stream back into raw
 * samples. For writing, makeWaveStream builds a CWaveStream, which owns a handler and a user
 * stream; each read of the user stream calls back into the handler, which serves the header first
 * and then samples fetched by refill. The header must be generated before the first read, and the
 * handler rewound before each new opening. For reading, the parser checks one fixed layout and
 * copies the swapped samples into the session's temporary store. Both directions share
 * swapSamples.
 */
#include "domwav.h"

#include <algorithm>
#include <cstring>

#include "kplerror.h"
#include "kpltempstore.h"

namespace KPL {

namespace {

const char* const kGenerate = "KPL::WavAudioStreamHandler::generateHeader";

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters. The
// bytes 24 00 00 00 (hex) give 36.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reverses the bytes of each whole sample of width bytes (2 or 4).
void swapSamples(uint8_t* p, uint32_t length, uint32_t width) {
    // An incomplete sample at the end stays as it is: with length 5 and width 2, bytes 0-1 and 2-3
    // change places and byte 4 is left alone. Any other width changes nothing.
    if (width == 2) {
        for (uint32_t i = 0; i + 1 < length; i += 2) std::swap(p[i], p[i + 1]);
    } else if (width == 4) {
        for (uint32_t i = 0; i + 3 < length; i += 4) {
            std::swap(p[i], p[i + 3]);
            std::swap(p[i + 1], p[i + 2]);
        }
    }
}

}  // namespace

// --- The header and the sample reader ---------------------------------------------

WavAudioStreamHandler::WavAudioStreamHandler(shared_ptr<IInputStream> samples, uint64_t dataLength)
    : m_source(std::move(samples)), m_dataLength(dataLength), m_pending(new uint8_t[kWork]) {}

// Writes all the bytes or none, and warns about an overflow once per handler. The full header
// takes 44 of the 128 bytes.
void WavAudioStreamHandler::writeBuf(const void* bytes, uint32_t length) {
    if (m_writePos + length > kHeaderCapacity) {
        if (!m_overflowReported)
            reportWarningMessage("KPL::WavAudioStreamHandler::writeBuf", "IDOMAudioFile: audio header buffer overflow\n");
        m_overflowReported = true;
        return;
    }
    std::memcpy(m_header + m_writePos, bytes, length);
    m_writePos += length;
}

// Low byte first on any machine. Higher bits are dropped, so generateHeader checks the ranges
// beforehand.
void WavAudioStreamHandler::put16(uint32_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    writeBuf(b, 2);
}

void WavAudioStreamHandler::put32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    writeBuf(b, 4);
}

// Sets m_headerLength only at the very end, so after a refusal it is 0 and read has no header to
// serve. The depth and the pad flag are kept for the later reads.
bool WavAudioStreamHandler::generateHeader(int32_t audioFormat, int32_t samplesPerSecond, int32_t channels,
                                           int32_t bitsPerSample) {
    m_bits = bitsPerSample;
    m_pad = (m_dataLength & 1) != 0;
    m_writePos = 0;
    m_headerLength = 0;
    // 36 is the 44-byte header without "RIFF" and the length field itself. With 1001 data bytes it
    // gives 36 + 1001 + 1 = 1038, the pad byte included.
    const uint64_t riffLength = 36 + m_dataLength + (m_pad ? 1 : 0);
    uint16_t tag = 0;
    switch (audioFormat) {
    case 1:
    // Formats 1 and 2 share tag 1, so a format 2 stream comes back from the parser as format 1.
    case 2: tag = 1; break;
    case 3: tag = 6; break;
    case 4: tag = 7; break;
    default:
        writeBuf("RIFF", 4);
        put32(uint32_t(riffLength));
        writeBuf("WAVE", 4);
        reportWarningMessage(kGenerate, "IDOMAudioFile: unknown audio format\n");
        return false;
    }
    // Every field must hold its value: a header that wraps a number
    // describes other audio than the samples.
    const uint64_t bytesPerSample = bitsPerSample > 0 ? (uint64_t(bitsPerSample) + 7) / 8 : 0;
    // Two channels of 16 bits give 2 * 2 = 4 bytes a block, and at 44100 samples a second 176400
    // bytes a second. A depth that is not a whole number of bytes is rounded up: 12 bits take 2
    // bytes.
    const uint64_t blockAlign = uint64_t(channels > 0 ? channels : 0) * bytesPerSample;
    const uint64_t byteRate = uint64_t(samplesPerSecond > 0 ? samplesPerSecond : 0) * blockAlign;
    // The products are 64 bits wide, so they are compared before being cut to their fields. The
    // byte rate could wrap only with a block align far above 65535, which is refused anyway. The
    // limit on riffLength covers the data length too.
    if (channels < 1 || channels > 0xFFFF || bitsPerSample < 1 || bytesPerSample * 8 > 0xFFFF ||
        blockAlign > 0xFFFF || samplesPerSecond < 0 || byteRate > 0xFFFFFFFFu || riffLength > 0xFFFFFFFFu) {
        reportWarningMessage(kGenerate, "IDOMAudioFile: audio format values out of range\n");
        return false;
    }
    writeBuf("RIFF", 4);
    put32(uint32_t(riffLength));
    writeBuf("WAVE", 4);
    writeBuf("fmt ", 4);
    put32(16);
    put16(tag);
    put16(uint32_t(channels));
    put32(uint32_t(samplesPerSecond));
    put32(uint32_t(byteRate));
    put16(uint32_t(blockAlign));
    put16(uint32_t(bytesPerSample * 8));
    writeBuf("data", 4);
    // The pad byte is counted in the RIFF length but not here.
    put32(uint32_t(m_dataLength));
    m_readPos = 0;
    m_headerLength = m_writePos;
    return true;
}

// Clears everything a read moves on but keeps the header, so it need not be generated again. A
// source that fails to open here is not reported: refill tries once more and fails then.
void WavAudioStreamHandler::rewind() {
    m_readPos = 0;
    m_taken = 0;
    m_carryLength = 0;
    m_pendingPos = m_pendingLength = 0;
    m_padGiven = m_sourceEnded = m_end = false;
    if (m_source) {
        m_source->close();
        m_source->tryOpen();
    }
}

// Called by read only when all pending bytes are served and the depth is 8, 16 or 32, so width is
// 1, 2 or 4 and never zero.
bool WavAudioStreamHandler::refill() {
    const uint32_t width = uint32_t(m_bits / 8);
    std::memcpy(m_pending.get(), m_carry, m_carryLength);
    // Limited by the room behind the carried bytes and by what is left of the data length, so
    // nothing past the samples is taken.
    const uint32_t want = uint32_t(std::min<uint64_t>(kWork - m_carryLength, m_dataLength - m_taken));
    if (!m_source->isOpen() && !m_source->tryOpen()) return false;
    const int32_t n = m_source->read(m_pending.get() + m_carryLength, want);
    // A count above the request is treated as a failure too, as the lengths below would otherwise
    // run past the buffer.
    if (n < 0 || uint32_t(n) > want) return false;
    if (n == 0) {
        // An early end is no failure: read stops asking and serves whatever is still carried.
        m_sourceEnded = true;
        return true;
    }
    m_taken += uint32_t(n);
    // Whole samples are served; the bytes of one the read cut wait for the next.
    const uint32_t total = m_carryLength + uint32_t(n);
    // With 32-bit samples and 7 bytes in hand, 4 are served and 3 carried to the front of the next
    // block. If not even one sample is complete, whole is 0 and read simply calls again.
    const uint32_t whole = total - total % width;
    swapSamples(m_pending.get(), whole, width);
    m_carryLength = total - whole;
    std::memcpy(m_carry, m_pending.get() + whole, m_carryLength);
    m_pendingPos = 0;
    m_pendingLength = whole;
    return true;
}

// Fills the buffer from the header, the pending samples, a cut last sample and the pad byte, in
// that order. When the last sample just fills the buffer, the end is reported by the next call,
// with no bytes.
int WavAudioStreamHandler::read(uint8_t* out, uint32_t size, uint32_t* produced, bool* atEnd) {
    uint32_t done = 0;
    while (m_readPos < m_headerLength && done < size) out[done++] = m_header[m_readPos++];
    while (done < size && !m_end) {
        if (m_pendingPos < m_pendingLength) {
            const uint32_t n = std::min(size - done, m_pendingLength - m_pendingPos);
            std::memcpy(out + done, m_pending.get() + m_pendingPos, n);
            m_pendingPos += n;
            done += n;
            continue;
        }
        if (m_source && m_taken < m_dataLength && !m_sourceEnded) {
            if (m_bits != 8 && m_bits != 16 && m_bits != 32) {
                if (done) break;  // what was produced first, the failure next time
                reportWarningMessage("KPL::WavAudioStreamHandler::ReadStreamFunc",
                                     "IDOMAudioFile: unhandled bits per sample value\n");
                return -1;
            }
            if (!refill()) {
                // As above, bytes already copied are delivered first; the next call tries the
                // source again.
                if (done) break;
                return -1;
            }
            continue;
        }
        // The source has given all it will: a cut last sample goes as it is.
        if (m_carryLength) {
            std::memcpy(m_pending.get(), m_carry, m_carryLength);
            m_pendingPos = 0;
            m_pendingLength = m_carryLength;
            m_carryLength = 0;
            continue;
        }
        if (m_pad && !m_padGiven) {
            // The loop condition leaves room for this one byte.
            out[done++] = 0;
            m_padGiven = true;
        }
        m_end = true;
    }
    *produced = done;
    *atEnd = m_end;
    return 0;
}

// Both results are set before any check, so the caller finds defined values on failure as well. A
// null buffer is accepted only with size 0.
int WavAudioStreamHandler::ReadStreamFunc(void* handler, void* buffer, uint32_t size, uint32_t* produced,
                                          bool* atEnd) {
    *produced = 0;
    *atEnd = false;
    auto* h = static_cast<WavAudioStreamHandler*>(handler);
    if (!h || (!buffer && size)) return -1;
    try {
        return h->read(static_cast<uint8_t*>(buffer), size, produced, atEnd);
    } catch (const IKPLError& e) {
        // SDK errors become -1 for the calling stream, but a panic must go on to the outer layers.
        if (isPanic(e)) throw;
        return -1;
    }
}

// --- The WAVE stream ---------------------------------------------------------------

namespace {

constexpr CClassID kWaveStreamID{0x4F52564F, 0x57415645, 0x8B1E42C3, 0x0D6F9A21};

// An input stream that owns all it reads through. The user stream holds a plain pointer to
// m_handler, so the handler must neither move nor go before it. The methods use m_user without a
// test, which holds for objects that come from make.
class CWaveStream : public IInputStream {
public:
    // Kept for the life of the stream so that clone can build another from it. The factory is a
    // plain pointer that the stream does not own.
    struct Params {
        IKPLClassFactory* factory = nullptr;
        shared_ptr<IInputStream> samples;
        uint64_t dataLength = 0;
        int32_t format = 0, rate = 0, channels = 0, bits = 0;
    };

    // Null without samples, for values the header cannot hold, or when no user stream is made. The
    // header comes first, so it is ready before anything can read.
    static shared_ptr<CWaveStream> make(const Params& p) {
        if (!p.samples) return nullptr;
        shared_ptr<CWaveStream> s = makeObject<CWaveStream>(p);
        if (!s->m_handler.generateHeader(p.format, p.rate, p.channels, p.bits)) return nullptr;
        s->m_user = IInputStream::createFromUserStream(p.factory, &WavAudioStreamHandler::ReadStreamFunc,
                                                       &s->m_handler);
        return s->m_user ? s : nullptr;
    }

    explicit CWaveStream(const Params& p) : m_params(p), m_handler(p.samples, p.dataLength) {}
    ~CWaveStream() override {
        // The user stream reads the handler: it goes first.
        m_user = nullptr;
    }

    // For 1001 data bytes 44 + 1001 + 1 = 1046, which is the RIFF length 1038 plus its first 8
    // bytes. Right only once the header has been generated.
    uint64_t length() const { return m_handler.getHeaderLength() + m_params.dataLength + (m_params.dataLength & 1); }

    CClassID getClassID() const override { return kWaveStreamID; }
    bool init(const CClassParams&) override { return false; }
    // The samples are cloned, so the two streams do not move each other's position. The clone
    // starts at its own header, and false means it could not be built.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        Params p = m_params;
        if (factory) p.factory = factory;
        p.samples = IInputStream::cloneStream(m_params.samples, p.factory);
        out = make(p);
        return bool(out);
    }

    void open() override {
        // Opening an open stream must not rewind it under a reader in the middle of the data.
        if (m_user->isOpen()) return;
        m_handler.rewind();
        m_user->open();
    }
    void close() override {
        m_user->close();
        m_params.samples->close();
    }
    bool isOpen() const override { return m_user->isOpen(); }
    int64_t getPos() const override { return m_user->getPos(); }
    int32_t read(void* buffer, uint32_t length) override { return m_user->read(buffer, length); }
    bool atEnd() override { return m_user->atEnd(); }

private:
    Params m_params;
    WavAudioStreamHandler m_handler;
    shared_ptr<IInputStream> m_user;
};

}  // namespace

// waveLength may be null, and is left untouched when no stream is made.
shared_ptr<IInputStream> makeWaveStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& samples,
                                        uint64_t dataLength, int32_t audioFormat, int32_t samplesPerSecond,
                                        int32_t channels, int32_t bitsPerSample, uint64_t* waveLength) {
    CWaveStream::Params p;
    p.factory = factory;
    p.samples = samples;
    p.dataLength = dataLength;
    p.format = audioFormat;
    p.rate = samplesPerSecond;
    p.channels = channels;
    p.bits = bitsPerSample;
    shared_ptr<CWaveStream> s = CWaveStream::make(p);
    if (s && waveLength) *waveLength = s->length();
    return s;
}

// --- The parser ---------------------------------------------------------------------

bool WavAudioStreamParser::parse(ISession* session, const shared_ptr<IInputStream>& wave) {
    if (!session || !wave || m_samples) return false;
    if (!wave->tryOpen()) return false;
    // Closes the stream on every way out, including errors thrown by the streams or the store.
    struct Closer {
        IInputStream* s;
        ~Closer() { s->close(); }
    } closer{wave.get()};

    uint8_t head[12];
    if (!wave->completeRead(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    const uint32_t riffLength = le32(head + 4);
    if (riffLength <= 12) return false;
    // The chunks after "WAVE": offsets below are from file byte 12.
    const uint64_t chunks = uint64_t(riffLength) - 4;
    // 32 is the 24 bytes of the "fmt " chunk plus the 8 that open "data"; it also keeps the
    // subtraction for rest from going below zero.
    if (chunks < 32) return false;
    uint8_t fmt[32];
    if (!wave->completeRead(fmt, sizeof fmt)) return false;
    if (std::memcmp(fmt, "fmt ", 4) != 0 || le32(fmt + 4) != 16) return false;
    switch (le16(fmt + 8)) {
    case 1: m_audioFormat = 1; break;
    case 6: m_audioFormat = 3; break;
    case 7: m_audioFormat = 4; break;
    default: return false;
    }
    // These members are set before the last checks, so a refused stream can leave values in them.
    // Only a non-null sample stream shows success.
    m_channels = le16(fmt + 10);
    m_sampleRate = le32(fmt + 12);
    if (le16(fmt + 20) == 0) return false;  // block align
    m_bitsPerSample = le16(fmt + 22);
    if (std::memcmp(fmt + 24, "data", 4) != 0) return false;
    const uint64_t dataLength = le32(fmt + 28);
    // For 1001 samples bytes the RIFF length is 1038, so chunks is 1034 and 1033 fits; the one
    // byte left over is the pad.
    if (dataLength + 32 > chunks) return false;

    shared_ptr<IKPLTempStore> store = session->getTempStore();
    if (!store) return false;
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) return false;
    writer->open();
    // Blocks of whole 32-bit samples, so no sample is cut between blocks.
    const uint32_t width = m_bitsPerSample == 16 ? 2 : m_bitsPerSample == 32 ? 4 : 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[65536]);
    for (uint64_t left = dataLength; left > 0;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(left, 65536));
        if (!wave->completeRead(block.get(), n)) return false;
        swapSamples(block.get(), n, width);
        if (!writer->completeWrite(block.get(), n)) return false;
        left -= n;
    }
    // Whatever the RIFF length counts beyond the samples must be there too.
    const uint64_t rest = chunks - 32 - dataLength;
    // A stream that ends before its RIFF length is refused even when all the samples were read.
    if (rest && wave->skip(int64_t(rest)) != int64_t(rest)) return false;
    writer->close();
    // Handed over last, after the writer is closed, so a failure at any earlier step leaves
    // getSampleStream null.
    m_samples = std::move(reader);
    return true;
}

}  // namespace KPL
