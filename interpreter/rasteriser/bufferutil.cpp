// Small byte utilities: bit order and nibble order of 1-bit and 4-bit rows,
// inverted bytes, and numbers clamped to the unit range.
#include <cstring>

#include "band.h"
#include "vmcore.h"

namespace {

// The table is filled once during static initialisation: bit k of the index lands at bit 7 - k, so
// 0x01 gives 0x80 and 0x06 gives 0x60.
struct ReverseTable {
    uint8_t t[256];
    ReverseTable() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int k = 0; k < 8; ++k) r |= ((i >> k) & 1) << (7 - k);
            t[i] = uint8_t(r);
        }
    }
};
const ReverseTable kReverse;

// convert must map 0x00 to 0x00 and 0xff to 0xff, because whole words of zeros or ones are skipped
// without calling it. The last length % 4 bytes go through convert one at a time.
template <typename Convert>
void convertGroups(uint8_t* bytes, size_t length, Convert convert) {
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        if (w == 0 || w == ~0u) continue;  // unchanged by either conversion
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = convert(bytes[i + k]);
    }
    for (; i < length; ++i) bytes[i] = convert(bytes[i]);
}

}  // namespace

void bufferReverseBits(uint8_t* bytes, size_t length) {
    convertGroups(bytes, length, [](uint8_t b) { return kReverse.t[b]; });
}

void bufferSwapNibbles(uint8_t* bytes, size_t length) {
    convertGroups(bytes, length, [](uint8_t b) { return uint8_t(b << 4 | b >> 4); });
}

namespace {

// The word is loaded completely before it is stored, so from and to may be the same address, as in
// bufferInvertBytes.
inline void invertWord(const uint8_t* from, uint8_t* to) {
    uint32_t w;
    std::memcpy(&w, from, 4);
    w = ~w;
    std::memcpy(to, &w, 4);
}

// words 32-bit words: single ones until their count is a multiple of 4, then four at a time.
inline void invertWords(const uint8_t* from, uint8_t* to, size_t words) {
    for (; words & 3; --words, from += 4, to += 4) invertWord(from, to);
    for (; words; words -= 4, from += 16, to += 16) {
        invertWord(from, to);
        invertWord(from + 4, to + 4);
        invertWord(from + 8, to + 8);
        invertWord(from + 12, to + 12);
    }
}

}  // namespace

void bufferInvertBytes(uint8_t* bytes, size_t length) {
    size_t i = 0;
    if (length > 3) {
        // At most three bytes are needed to reach a 4-byte boundary, so the length > 3 test keeps
        // this loop inside the buffer.
        for (; uintptr_t(bytes + i) & 3; ++i) bytes[i] = uint8_t(~bytes[i]);
        const size_t words = (length - i) / 4;
        invertWords(bytes + i, bytes + i, words);
        i += words * 4;
    }
    for (; i < length; ++i) bytes[i] = uint8_t(~bytes[i]);
}

void bufferCopyInverted(const uint8_t* source, uint8_t* destination, size_t length) {
    size_t i = 0;
    if (!(uintptr_t(source) & 3) && !(uintptr_t(destination) & 3)) {
        const size_t words = length / 4;
        invertWords(source, destination, words);
        i = words * 4;
    } else {
        // The strict comparison leaves one to four bytes for the tail: with length 8, one word is
        // inverted here and four bytes below. It also keeps i from passing length, so the unsigned
        // subtraction cannot wrap.
        for (; length - i > 4; i += 4) invertWord(source + i, destination + i);
    }
    for (; i < length; ++i) destination[i] = uint8_t(~source[i]);
}

int objNumberToUnit(VmContext*, VmValue value, float* out) {
    float v;
    // A value that yields no float returns 0 and leaves *out unwritten.
    if (!objGetFloat(value, &v)) return 0;
    *out = !(v > 0) ? 0.0f : v > 1 ? 1.0f : v;  // NaN to 0
    return 1;
}
