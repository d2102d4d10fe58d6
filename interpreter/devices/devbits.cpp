// Bit-run helpers of the image devices.
#include "devbits.h"

#include <cstdint>
#include <cstring>

namespace {

bool bitAt(const uint8_t* row, int32_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }

// The first position in [from, width) whose bit equals `want`, else width;
// whole bytes of the other value are skipped at once.
int32_t scanForward(const uint8_t* row, int32_t from, int32_t width, bool want) {
    const uint8_t skip = want ? 0x00 : 0xFF;
    const uint64_t skipWord = want ? 0 : ~uint64_t(0);
    int32_t i = from;
    while (i < width) {
        if ((i & 63) == 0 && i + 64 <= width) {
            uint64_t w;
            std::memcpy(&w, row + (i >> 3), 8);
            if (w == skipWord) {
                i += 64;
                continue;
            }
        }
        if ((i & 7) == 0 && i + 8 <= width && row[i >> 3] == skip) {
            i += 8;
            continue;
        }
        if (bitAt(row, i) == want) return i;
        ++i;
    }
    return width;
}

}  // namespace

int maskFindNextRun(const uint8_t* row, int32_t* start, int32_t* position, int forward, int32_t width) {
    if (!row || width <= 0) return 0;
    int32_t p = *position;
    if (forward) {
        if (p < 0) p = 0;
        if (p >= width) return 0;
        const int32_t s = scanForward(row, p, width, true);
        if (s >= width) {
            *position = width;
            return 0;
        }
        *start = s;
        *position = scanForward(row, s, width, false);
        return 1;
    }
    // Backward: *position is one past the last bit to look at.
    if (p > width) p = width;
    int32_t e = p;
    while (e > 0 && !bitAt(row, e - 1)) --e;
    if (e == 0) {
        *position = 0;
        return 0;
    }
    int32_t s = e - 1;
    while (s > 0 && bitAt(row, s - 1)) --s;
    *start = s;
    *position = s;
    return 1;
}

void bitsSetRun(uint8_t* row, int32_t start, int32_t end, int set) {
    if (!row || start >= end) return;
    if (start < 0) start = 0;
    for (int32_t i = start; i < end;) {
        const int32_t byte = i >> 3, bit = i & 7;
        const int32_t n = end - i < 8 - bit ? end - i : 8 - bit;
        const auto bits = uint8_t((0xFFu >> bit) & ~(0xFFu >> (bit + n)));
        if (set)
            row[byte] |= bits;
        else
            row[byte] &= uint8_t(~bits);
        i += n;
    }
}
