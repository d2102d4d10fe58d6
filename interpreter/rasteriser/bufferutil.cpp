// Small byte utilities: bit order and nibble order of 1-bit and 4-bit rows,
// inverted bytes, and numbers clamped to the unit range.
#include <cstring>

#include "band.h"
#include "vmcore.h"

namespace {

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

void bufferInvertBytes(uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(~bytes[i]);
}

void bufferCopyInverted(const uint8_t* source, uint8_t* destination, size_t length) {
    for (size_t i = 0; i < length; ++i) destination[i] = uint8_t(~source[i]);
}

int objNumberToUnit(VmContext*, VmValue value, float* out) {
    float v;
    if (!objGetFloat(value, &v)) return 0;
    *out = !(v > 0) ? 0.0f : v > 1 ? 1.0f : v;  // NaN to 0
    return 1;
}
