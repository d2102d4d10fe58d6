// RIFF/WAVE audio: the header written in front of raw samples, and the
// reader of WAVE data that sound annotations carry. Neither is shared
// between threads.
#pragma once

#include <cstdint>
#include <memory>

#include "kplsession.h"
#include "kplstream.h"

namespace KPL {

// Serves a 44-byte RIFF/WAVE header followed by raw big-endian samples as
// one stream: 16- and 32-bit samples come out little-endian whatever sizes
// the source reads in, 8-bit ones as they are, and a zero pad byte follows
// an odd data length. At most the data length is taken from the source.
class WavAudioStreamHandler {
public:
    WavAudioStreamHandler(shared_ptr<IInputStream> samples, uint64_t dataLength);

    // Builds the header; false for an unknown format (warning "IDOMAudioFile:
    // unknown audio format\n"), or values that no header can hold (no
    // channel, more than 65535, a depth or rate that overflows its field, a
    // data length beyond 4 GiB).
    bool generateHeader(int32_t audioFormat, int32_t samplesPerSecond, int32_t channels, int32_t bitsPerSample);
    uint32_t getHeaderLength() const { return m_headerLength; }
    // Back to the start of the header; the source is opened again.
    void rewind();

    // The read callback of a user stream (IInputStream::UserReadFn) over a
    // handler: 0 with the bytes produced, -1 when the source fails or the
    // depth is none of 8, 16 and 32 (warning "IDOMAudioFile: unhandled bits
    // per sample value\n").
    static int ReadStreamFunc(void* handler, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd);

private:
    int read(uint8_t* out, uint32_t size, uint32_t* produced, bool* atEnd);
    void writeBuf(const void* bytes, uint32_t length);
    void put16(uint32_t v);
    void put32(uint32_t v);
    // Reads the next source bytes into whole samples; false on a failure.
    bool refill();

    static constexpr uint32_t kHeaderCapacity = 128;
    static constexpr uint32_t kWork = 4096;

    uint8_t m_header[kHeaderCapacity] = {};
    uint32_t m_writePos = 0;
    uint32_t m_readPos = 0;
    uint32_t m_headerLength = 0;
    bool m_overflowReported = false;

    shared_ptr<IInputStream> m_source;
    uint64_t m_dataLength;
    uint64_t m_taken = 0;  // sample bytes read from the source
    int32_t m_bits = 0;
    bool m_pad = false;
    bool m_padGiven = false;
    bool m_sourceEnded = false;
    bool m_end = false;
    // An incomplete sample left by a source read, and whole samples swapped
    // and waiting to be served.
    uint8_t m_carry[4] = {};
    uint32_t m_carryLength = 0;
    std::unique_ptr<uint8_t[]> m_pending;
    uint32_t m_pendingPos = 0;
    uint32_t m_pendingLength = 0;
};

// A WAVE stream presented as the stream of its samples the other way round
// (big-endian, in the session's temporary store). It accepts exactly the
// layout the handler writes: "RIFF", "WAVE", a 16-byte "fmt " chunk of
// format tag 1 (PCM), 6 (A-law) or 7 (mu-law) and a non-zero block align,
// then the "data" chunk, whose length must fit in the RIFF length, which
// the stream must hold. Anything else is refused (false, no samples).
class WavAudioStreamParser {
public:
    // False without session or stream, for a stream that does not open, a
    // layout it does not accept, or when samples were parsed already. Errors
    // of the streams and of the temporary store pass through.
    bool parse(ISession* session, const shared_ptr<IInputStream>& wave);

    // The audio format (1 PCM, 3 A-law, 4 mu-law; 0 before a parse).
    int32_t getAudioFormat() const { return m_audioFormat; }
    uint32_t getSampleRate() const { return m_sampleRate; }
    int32_t getChannels() const { return m_channels; }
    int32_t getBitsPerSample() const { return m_bitsPerSample; }
    // Null until a parse succeeded.
    shared_ptr<IRAInputStream> getSampleStream() const { return m_samples; }

private:
    int32_t m_audioFormat = 0;
    uint32_t m_sampleRate = 0;
    int32_t m_channels = -1;
    int32_t m_bitsPerSample = -1;
    shared_ptr<IRAInputStream> m_samples;
};

// The stream of a WAVE file over raw samples, read afresh from the start of
// the header at every open; clones read clones of the samples. Null when
// the header cannot be generated.
shared_ptr<IInputStream> makeWaveStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& samples,
                                        uint64_t dataLength, int32_t audioFormat, int32_t samplesPerSecond,
                                        int32_t channels, int32_t bitsPerSample, uint64_t* waveLength);

}  // namespace KPL
