#include "kplbitreverse.h"

#include <cstring>

namespace KPL {

namespace {

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
        t[b] = uint8_t(r);
    }
    return t;
}

}  // namespace

extern const std::array<uint8_t, 256> kBitReverseTable = makeTable();

void reverseBufferBits(uint8_t* buffer, uint32_t count) noexcept {
    if (!buffer) return;
    uint8_t* p = buffer;
    // A word of zeros or of ones is its own reversal: runs of either (the
    // white and black of bilevel data) cost one comparison per four bytes.
    for (uint32_t words = count / 4; words > 0; --words, p += 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if (w == 0 || w == 0xFFFFFFFFu) continue;
        p[0] = kBitReverseTable[p[0]];
        p[1] = kBitReverseTable[p[1]];
        p[2] = kBitReverseTable[p[2]];
        p[3] = kBitReverseTable[p[3]];
    }
    for (uint32_t rest = count % 4; rest > 0; --rest, ++p) *p = kBitReverseTable[*p];
}

}  // namespace KPL
