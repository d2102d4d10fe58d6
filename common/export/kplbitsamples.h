// Packed bit samples: readers and writers of rows of 1- to 16-bit samples
// (the most significant bit of each byte first, 16-bit samples high byte
// first) and the depth scalers.
#pragma once

#include <cstdint>

#include "kplrcobject.h"

namespace KPL {

class IBitSampleReader : public virtual IRCObject {
public:
    // False when the depth (1 to 16) is not supported.
    static bool create(uint32_t bitsPerSample, shared_ptr<IBitSampleReader>& out);
    // Points at a packed row and rewinds.
    virtual void setBuffer(const uint8_t* row) = 0;
    // The next sample, right-aligned at its own depth (not rescaled).
    virtual void readSample(uint16_t& value) = 0;
    virtual void readSamples(uint16_t* values, uint32_t count) = 0;
    virtual void skipSamples(uint32_t count) = 0;
};

class IBitSampleWriter : public virtual IRCObject {
public:
    static bool create(uint32_t bitsPerSample, shared_ptr<IBitSampleWriter>& out);
    // Points at an output row, rewinds and clears the pending bits.
    virtual void setBuffer(uint8_t* row) = 0;
    // Packs the low bits-per-sample bits of the value.
    virtual void writeSample(uint16_t value) = 0;
    virtual void writeSamples(const uint16_t* values, uint32_t count) = 0;
    // Stores a partly filled last byte, its remaining low bits zero.
    virtual void flush() = 0;
};

// Rescales 16-bit samples from one depth's full scale to another's: 1 to n
// gives 0 or 2^n - 1; n to 1 gives 1 for any value but 0; 8 to 16 is v * 257,
// 16 to 8 is v >> 8; other narrowing (or equal) depths shift right; other
// widening multiplies by (2^to - 1) / (2^from - 1) with rounding.
class IBitScaler : public virtual IRCObject {
public:
    // False for depths outside 1 to 16 and for 1 to 1.
    static bool create(uint32_t fromBits, uint32_t toBits, shared_ptr<IBitScaler>& out);
    // in and out may be the same array.
    virtual void scale(const uint16_t* in, uint16_t* out, uint32_t count) = 0;
};

// Converts whole packed rows; exists only for 1 to 8 bits: one byte a source
// bit (most significant first), 0 to 0 and 1 to 255.
class IRawBitScaler : public virtual IRCObject {
public:
    static bool create(uint32_t fromBits, uint32_t toBits, shared_ptr<IRawBitScaler>& out);
    // Writes exactly min(destinationLength, 8 * sourceLength) bytes.
    virtual void convert(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                         uint32_t destinationLength) = 0;
};

}  // namespace KPL
