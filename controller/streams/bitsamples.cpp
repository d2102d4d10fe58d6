// Packed-sample readers and writers and the depth scalers.
#include <cmath>

#include "kplbitsamples.h"

namespace KPL {

namespace {

// Any depth from 1 to 16; 8 and 16 take whole bytes.
class CBitSampleReader : public virtual IBitSampleReader {
public:
    // The shift is done in 32 bits, so 16 bits still fit: the mask is 15 for 4 bits and 65535 for
    // 16.
    explicit CBitSampleReader(uint32_t bits) : m_bits(bits), m_mask(uint32_t((1u << bits) - 1)) {}

    // The row is borrowed and its length is not known here, so the caller must not ask for more
    // samples than it holds.
    void setBuffer(const uint8_t* row) override {
        m_row = row;
        m_bit = 0;
    }
    void readSample(uint16_t& value) override { value = next(); }
    void readSamples(uint16_t* values, uint32_t count) override {
        // At 8 bits each step moves m_bit by a multiple of 8, so the position is on a byte
        // boundary and plain copying works.
        if (m_bits == 8) {
            const uint8_t* p = m_row + m_bit / 8;
            for (uint32_t i = 0; i < count; ++i) values[i] = p[i];
            m_bit += uint64_t(count) * 8;
            return;
        }
        for (uint32_t i = 0; i < count; ++i) values[i] = next();
    }
    // Widened before multiplying, so a large count does not wrap at 32 bits.
    void skipSamples(uint32_t count) override { m_bit += uint64_t(count) * m_bits; }

private:
    // Takes one sample, most significant bit first, and moves on by m_bits. No padding is skipped:
    // a new row starts with setBuffer.
    uint16_t next() {
        uint32_t v;
        const uint8_t* p = m_row + m_bit / 8;
        const uint32_t shift = uint32_t(m_bit % 8);
        if (m_bits == 16) {
            // High byte first. Steps of 16 keep shift at 0, so two bytes are enough.
            v = (uint32_t(p[0]) << 8) | p[1];
        } else if (m_bits == 8) {
            v = p[0];
        } else if (shift + m_bits <= 8) {
            // For 2 bits at shift 2 in byte 0x30, the byte moves right by 4 and the mask leaves 3.
            v = (p[0] >> (8 - shift - m_bits)) & m_mask;
        } else {
            // Crosses into the next byte(s): at most three bytes for 16 bits.
            uint32_t window = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
            // The third byte is touched just when the sample reaches it, so the last sample of a
            // row causes no read beyond the row. For 12 bits at shift 4 in 0x12 0x34, the window
            // 0x123400 moves right by 8 and the mask leaves 0x234.
            if (shift + m_bits > 16) window |= p[2];
            v = (window >> (24 - shift - m_bits)) & m_mask;
        }
        m_bit += m_bits;
        return uint16_t(v);
    }

    uint32_t m_bits;
    uint32_t m_mask;
    const uint8_t* m_row = nullptr;
    uint64_t m_bit = 0;
};

class CBitSampleWriter : public virtual IBitSampleWriter {
public:
    explicit CBitSampleWriter(uint32_t bits) : m_bits(bits), m_mask(uint32_t((1u << bits) - 1)) {}

    // Bits still pending from the previous row are dropped here, so flush must come first.
    void setBuffer(uint8_t* row) override {
        m_row = row;
        m_byte = 0;
        m_acc = 0;
        m_pending = 0;
    }
    void writeSample(uint16_t value) override {
        if (m_bits == 8 && m_pending == 0) {
            m_row[m_byte++] = uint8_t(value);
            return;
        }
        if (m_bits == 16 && m_pending == 0) {
            m_row[m_byte++] = uint8_t(value >> 8);
            m_row[m_byte++] = uint8_t(value);
            return;
        }
        // Bits gather at the low end and leave from the top. With 4 bits, 0xA then 0xB makes 0xAB,
        // which goes out as one byte. At most 7 waiting bits plus 15 new ones are held, well
        // within 32.
        m_acc = (m_acc << m_bits) | (uint32_t(value) & m_mask);
        m_pending += m_bits;
        while (m_pending >= 8) {
            m_pending -= 8;
            m_row[m_byte++] = uint8_t(m_acc >> m_pending);
        }
        m_acc &= (1u << m_pending) - 1;
    }
    void writeSamples(const uint16_t* values, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) writeSample(values[i]);
    }
    void flush() override {
        if (m_pending > 0) {
            // The last partial byte is filled with zero bits on the right: samples 1, 0, 1 of one
            // bit give 0xA0. The next sample starts a new byte.
            m_row[m_byte++] = uint8_t(m_acc << (8 - m_pending));
            m_acc = 0;
            m_pending = 0;
        }
    }

private:
    uint32_t m_bits;
    uint32_t m_mask;
    uint8_t* m_row = nullptr;
    size_t m_byte = 0;
    uint32_t m_acc = 0;
    uint32_t m_pending = 0;
};

class CBitScaler : public virtual IBitScaler {
public:
    CBitScaler(uint32_t from, uint32_t to) : m_from(from), m_to(to) {
        // The ratio of the two largest values, 255 / 15 = 17 for 4 to 8 bits. Just the last branch
        // of scale uses it.
        double k = double((1u << to) - 1) / double((1u << from) - 1);
        m_factor = float(k);
    }
    void scale(const uint16_t* in, uint16_t* out, uint32_t count) override {
        const uint16_t top = uint16_t((1u << m_to) - 1);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = in[i];
            uint32_t r;
            if (m_from == 1) {
                r = v ? top : 0;
            } else if (m_to == 1) {
                // A nonzero sample becomes 1, however small; there is no halfway threshold.
                r = v ? 1 : 0;
            } else if (m_from == 8 && m_to == 16) {
                // 257 is 65535 / 255, so the result is exact and repeats the byte: 0x12 becomes
                // 0x1212.
                r = v * 257;
            } else if (m_from == 16 && m_to == 8) {
                r = v >> 8;
            } else if (m_to <= m_from) {
                // Narrowing keeps the high bits. Equal depths shift by 0 and so copy.
                r = v >> (m_from - m_to);
            } else {
                // Adding 0.5 rounds to nearest: from 5 to 8 bits, 16 gives 131.6 and so 132. The
                // cap holds for inputs above the source depth too.
                r = uint32_t(float(v) * m_factor + 0.5f);
                if (r > top) r = top;
            }
            out[i] = uint16_t(r);
        }
    }

private:
    uint32_t m_from, m_to;
    float m_factor;
};

class CRawBitScaler : public virtual IRawBitScaler {
public:
    void convert(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                 uint32_t destinationLength) override {
        // Counted in 64 bits, since eight times a 32-bit length can overflow. The shorter side
        // sets the count, and destination bytes past it stay untouched.
        uint64_t n = uint64_t(sourceLength) * 8;
        if (n > destinationLength) n = destinationLength;
        for (uint64_t i = 0; i < n; ++i) destination[i] = (source[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
    }
};

bool validDepth(uint32_t bits) { return bits >= 1 && bits <= 16; }

}  // namespace

bool IBitSampleReader::create(uint32_t bitsPerSample, shared_ptr<IBitSampleReader>& out) {
    out.reset();
    if (!validDepth(bitsPerSample)) return false;
    out = makeObject<CBitSampleReader>(bitsPerSample);
    return bool(out);
}

bool IBitSampleWriter::create(uint32_t bitsPerSample, shared_ptr<IBitSampleWriter>& out) {
    out.reset();
    if (!validDepth(bitsPerSample)) return false;
    out = makeObject<CBitSampleWriter>(bitsPerSample);
    return bool(out);
}

bool IBitScaler::create(uint32_t fromBits, uint32_t toBits, shared_ptr<IBitScaler>& out) {
    out.reset();
    // Other equal depths are accepted and copy their samples. On refusal out is already null.
    if (!validDepth(fromBits) || !validDepth(toBits) || (fromBits == 1 && toBits == 1)) return false;
    out = makeObject<CBitScaler>(fromBits, toBits);
    return bool(out);
}

bool IRawBitScaler::create(uint32_t fromBits, uint32_t toBits, shared_ptr<IRawBitScaler>& out) {
    out.reset();
    if (fromBits != 1 || toBits != 8) return false;
    out = makeObject<CRawBitScaler>();
    return bool(out);
}

}  // namespace KPL
